/* The public interface of libtorvik, the client programming interface:
 * the records an application shares with the library and the exported
 * calls. Valid C (C11) and C++. Records are laid out for 64-bit Linux and
 * pinned by the static assertions below; every text field holds its text
 * and a terminator within the field.
 *
 * Return codes: 0 success; the codes named below; others as the calls'
 * comments say. A negative code means the session to the server was lost.
 */
#ifndef TORVIK_H
#define TORVIK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define BVT_STATIC_ASSERT(cond, text) static_assert(cond, text)
extern "C" {
#else
#define BVT_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* ---- Return codes an application meets most ---- */
#define BVT_RC_OK 0
#define BVT_RC_FINISHED 121           /* object complete; no more objects */
#define BVT_RC_COMPRESSION_GREW 155   /* compression made the object larger (COMPRESSALWAYS no) */
#define BVT_RC_CONFIRM_REFUSED 157    /* the server declined a Confirm */
#define BVT_RC_MORE_DATA 2200         /* the buffer is full; more of the object follows */
#define BVT_RC_TXN_ABORTED 2302       /* the transaction was aborted; the reason says why */
#define BVT_RC_NOT_BOUND 2301         /* the object is not the one last bound */
#define BVT_RC_OWNER_TOO_LONG 2106    /* an owner of more than 64 characters, or not terminated in its field */

/* ---- Field sizes ---- */
#define BVT_FS_SIZE 1025   /* file-space name: at most 1,024 characters */
#define BVT_HL_SIZE 1025   /* high-level name: at most 1,024 characters */
#define BVT_LL_SIZE 257    /* low-level name: at most 256 characters */
#define BVT_OWNER_SIZE 65  /* owner: at most 64 characters */
#define BVT_MC_NAME_SIZE 31
#define BVT_ENV_TEXT_SIZE 1280
#define BVT_ENV_LOGNAME_MAX 1024

/* Object types. */
#define BVT_OBJ_FILE 1
#define BVT_OBJ_DIRECTORY 2
#define BVT_OBJ_ANY 255

/* Send types: backup or archive (2 and 3: the same, always without a mount prompt). */
#define BVT_SEND_BACKUP 0
#define BVT_SEND_ARCHIVE 1
#define BVT_SEND_BACKUP_MOUNTWAIT 2
#define BVT_SEND_ARCHIVE_MOUNTWAIT 3

/* Votes of bvtEndTxn. */
#define BVT_VOTE_COMMIT 1
#define BVT_VOTE_ABORT 2

/* Delete types of bvtDeleteObj. */
#define BVT_DT_ARCHIVE 0
#define BVT_DT_BACKUP 1

/* Get types of bvtBeginGetData. */
#define BVT_GET_BACKUP 0
#define BVT_GET_ARCHIVE 1

#define BVT_DATABLK_VERSION 1
#define BVT_GETLIST_VERSION 1
#define BVT_GETLIST_POR_VERSION 3 /* with byte ranges */
#define BVT_GETLIST_MAX 4080
#define BVT_GETLIST_POR_MAX 1300

/* An object's name: fs, hl and ll joined without separators form its
 * path; fs begins with '/', a non-empty hl begins with '/', ll with '/'. */
typedef struct ObjectName {
    char fs[BVT_FS_SIZE];
    char hl[BVT_HL_SIZE];
    char ll[BVT_LL_SIZE];
    uint8_t objType; /* BVT_OBJ_* */
} ObjectName;

/* The server's 64-bit object id, high word first. */
typedef struct ObjectId {
    uint32_t hi;
    uint32_t lo;
} ObjectId;

/* The caller's data buffer: a send reads numBytes bytes from it, a get
 * fills it and sets numBytes. The caller owns the buffer. */
typedef struct DataBlk {
    uint16_t version; /* BVT_DATABLK_VERSION */
    uint32_t bufferLen;
    uint32_t numBytes;
    char* bufferPtr;
} DataBlk;

/* The interface's date: year in host byte order. Year 0 with all other
 * fields 0 is minus infinity, year 65535 plus infinity. */
typedef struct BvtDate {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
} BvtDate;

typedef struct VerRelLev {
    uint16_t version;
    uint16_t release;
    uint16_t level;
} VerRelLev;

/* Argument of bvtSetUp; every text may be empty (then not used). */
typedef struct ApiEnvironment {
    uint16_t version; /* 2 or more: errorLogName is read */
    char bvtiDir[BVT_ENV_TEXT_SIZE];
    char bvtiConfig[BVT_ENV_TEXT_SIZE];
    char bvtiLog[BVT_ENV_TEXT_SIZE];
    char** argv;
    char errorLogName[BVT_ENV_LOGNAME_MAX + 1];
} ApiEnvironment;

/* Filled by bvtQuerySessInfo; the caller sets version first. */
typedef struct SessionInfo {
    uint16_t version;
    char serverHost[66];
    uint16_t serverPort;
    BvtDate serverDate;
    char serverType[34];
    uint16_t serverVer;
    uint16_t serverRel;
    uint16_t serverLev;
    uint16_t serverSubLev;
    char nodeType[17];
    char fsdelim;
    char hldelim;
    uint8_t compression;
    uint8_t archDel;
    uint8_t backDel;
    uint8_t unfilled[6];
    uint16_t maxObjPerTxn;
    char id[65];
    char owner[65];
    char confFile[1280];
    uint8_t opNoTrace;
    char domainName[31];
    char policySetName[32];
    BvtDate polActDate;
    char dfltMCName[32];
    uint16_t gpBackRetn;
    uint16_t gpArchRetn;
    char serverName[65]; /* version 2 or more */
} SessionInfo;

/* Filled by bvtQuerySessOptions and bvtQueryCliOptions. */
typedef struct ApiOptions {
    char dsmiDir[BVT_ENV_TEXT_SIZE];
    char dsmiConfig[BVT_ENV_TEXT_SIZE];
    char serverName[66];
    uint16_t commMethod;
    char serverAddress[1024];
    char nodeName[68];
    uint32_t compression;
    uint32_t compressalways;
    uint32_t passwordAccess; /* 1 generate, 0 prompt */
} ApiOptions;

/* The caller's attributes of an object it sends. */
typedef struct ObjectAttributes {
    uint16_t version;             /* 1 or 2 */
    char owner[BVT_OWNER_SIZE];   /* empty: the default owner */
    uint32_t sizeEstimateHi;      /* bytes the object will hold */
    uint32_t sizeEstimateLo;
    uint32_t objCompressed;       /* 1: the application's data is compressed already */
    uint16_t objInfoLength;       /* at most 255 */
    char* objInfo;                /* opaque bytes stored with the object */
    char* mcNameP;                /* version 2: a class that overrides the bound one (may be null) */
} ObjectAttributes;

/* Filled by bvtBindMC. */
typedef struct BindResult {
    uint16_t version; /* 1 */
    char mcName[BVT_MC_NAME_SIZE];
    uint32_t backup_cg_exists;
    uint32_t archive_cg_exists;
    char backup_copy_dest[BVT_MC_NAME_SIZE];
    char archive_copy_dest[BVT_MC_NAME_SIZE];
} BindResult;

/* The delete information of bvtDeleteObj, by value, version first. */
typedef struct BackupDeleteInfo {
    uint16_t version;      /* 1 */
    ObjectName* objNameP;
    uint32_t copyGroup;    /* not 0 */
} BackupDeleteInfo;

typedef struct ArchiveDeleteInfo {
    uint16_t version;      /* 1 */
    ObjectId objId;
} ArchiveDeleteInfo;

typedef union DeleteInfo {
    BackupDeleteInfo backInfo;  /* BVT_DT_BACKUP */
    ArchiveDeleteInfo archInfo; /* BVT_DT_ARCHIVE */
} DeleteInfo;

/* The sendBuff of bvtSendObj for archives. */
typedef struct ArchiveSendData {
    uint16_t version;  /* 1 */
    char* descr;       /* at most 255 characters; may be null */
} ArchiveSendData;

/* A byte range of one object, in bytes of the application's own data; all
 * of offset and length zero asks for the whole object. Suits only objects
 * stored uncompressed. */
typedef struct PartialObjectRange {
    uint32_t reserved; /* neither checked nor sent */
    uint32_t offsetHi;
    uint32_t offsetLo;
    uint32_t lengthHi;
    uint32_t lengthLo;
} PartialObjectRange;

/* The caller's list for bvtBeginGetData. */
typedef struct GetList {
    uint16_t version;               /* 1, 2 or BVT_GETLIST_POR_VERSION */
    uint32_t numObjId;
    ObjectId* objId;
    PartialObjectRange* partialObjData; /* version 3: one per id */
} GetList;

BVT_STATIC_ASSERT(sizeof(void*) == 8, "the records are laid out for 64-bit");
BVT_STATIC_ASSERT(sizeof(ObjectName) == 2308 && offsetof(ObjectName, hl) == 1025 &&
                      offsetof(ObjectName, ll) == 2050 && offsetof(ObjectName, objType) == 2307,
                  "ObjectName layout");
BVT_STATIC_ASSERT(sizeof(ObjectId) == 8 && offsetof(ObjectId, lo) == 4, "ObjectId layout");
BVT_STATIC_ASSERT(sizeof(DataBlk) == 24 && offsetof(DataBlk, bufferLen) == 4 && offsetof(DataBlk, numBytes) == 8 &&
                      offsetof(DataBlk, bufferPtr) == 16,
                  "DataBlk layout");
BVT_STATIC_ASSERT(sizeof(BvtDate) == 8 && offsetof(BvtDate, month) == 2 && offsetof(BvtDate, second) == 6,
                  "BvtDate layout");
BVT_STATIC_ASSERT(sizeof(VerRelLev) == 6, "VerRelLev layout");
BVT_STATIC_ASSERT(offsetof(SessionInfo, serverPort) == 68 && offsetof(SessionInfo, serverDate) == 70 &&
                      offsetof(SessionInfo, maxObjPerTxn) == 148 && offsetof(SessionInfo, confFile) == 280 &&
                      offsetof(SessionInfo, polActDate) == 1624 && offsetof(SessionInfo, serverName) == 1668 &&
                      sizeof(SessionInfo) == 1734,
                  "SessionInfo layout");
BVT_STATIC_ASSERT(offsetof(ApiOptions, commMethod) == 2626 && offsetof(ApiOptions, serverAddress) == 2628 &&
                      offsetof(ApiOptions, compression) == 3720 && sizeof(ApiOptions) == 3732,
                  "ApiOptions layout");
BVT_STATIC_ASSERT(offsetof(ObjectAttributes, owner) == 2 && offsetof(ObjectAttributes, sizeEstimateHi) == 68 &&
                      offsetof(ObjectAttributes, objCompressed) == 76 &&
                      offsetof(ObjectAttributes, objInfoLength) == 80 && offsetof(ObjectAttributes, objInfo) == 88 &&
                      offsetof(ObjectAttributes, mcNameP) == 96 && sizeof(ObjectAttributes) == 104,
                  "ObjectAttributes layout");
BVT_STATIC_ASSERT(offsetof(BindResult, mcName) == 2 && offsetof(BindResult, backup_cg_exists) == 36 &&
                      offsetof(BindResult, archive_cg_exists) == 40 && offsetof(BindResult, backup_copy_dest) == 44 &&
                      offsetof(BindResult, archive_copy_dest) == 75 && sizeof(BindResult) == 108,
                  "BindResult layout");
BVT_STATIC_ASSERT(offsetof(BackupDeleteInfo, objNameP) == 8 && offsetof(BackupDeleteInfo, copyGroup) == 16 &&
                      sizeof(BackupDeleteInfo) == 24 && offsetof(ArchiveDeleteInfo, objId) == 4 &&
                      sizeof(ArchiveDeleteInfo) == 12 && sizeof(DeleteInfo) == 24,
                  "delete information layout");
BVT_STATIC_ASSERT(offsetof(ArchiveSendData, descr) == 8 && sizeof(ArchiveSendData) == 16, "ArchiveSendData layout");
BVT_STATIC_ASSERT(sizeof(PartialObjectRange) == 20 && offsetof(PartialObjectRange, lengthLo) == 16,
                  "PartialObjectRange layout");
BVT_STATIC_ASSERT(offsetof(GetList, numObjId) == 4 && offsetof(GetList, objId) == 8 &&
                      offsetof(GetList, partialObjData) == 16 && sizeof(GetList) == 24,
                  "GetList layout");

/* ---- Dates ---- */
/* From the 7 wire bytes (big-endian year, month, day, hour, minute, second). */
void Date2BvtDate(BvtDate* out, const uint8_t* wire);
/* Into the 7 wire bytes; the reverse of Date2BvtDate. */
void BvtDate2Date(uint8_t* wire, const BvtDate* in);

/* ---- Set-up, sessions and termination ---- */
int bvtSetUp(int mtFlag, ApiEnvironment* env);
/* *handle receives the new handle (0 after any failure except 52). Every
 * text may be null; an owner over 64 characters gives BVT_RC_OWNER_TOO_LONG. */
int bvtInit(uint32_t* handle, VerRelLev* callerVersion, const char* node, const char* owner, const char* password,
            const char* applicationType, const char* configFile, const char* options);
int bvtTerminate(uint32_t handle);
int bvtCleanUp(int mtFlag);
void bvtQueryApiVersion(VerRelLev* out);
int bvtQuerySessInfo(uint32_t handle, SessionInfo* info);
int bvtQuerySessOptions(uint32_t handle, ApiOptions* out);
int bvtQueryCliOptions(ApiOptions* out);
int bvtChangePW(uint32_t handle, const char* oldPassword, const char* newPassword);

/* ---- Transactions ---- */
int bvtBeginTxn(uint32_t handle);
/* vote BVT_VOTE_COMMIT or BVT_VOTE_ABORT. BVT_RC_TXN_ABORTED when the
 * transaction was aborted (by the server, by the caller's own abort vote,
 * or because an object failed after its insert went out), the reason in
 * *reason. */
int bvtEndTxn(uint32_t handle, uint8_t vote, uint16_t* reason);
/* 185 excluded, 184 no backup copy group, 186 no archive copy group. */
int bvtBindMC(uint32_t handle, ObjectName* objName, uint32_t sendType, BindResult* result);
int bvtDeleteObj(uint32_t handle, uint32_t delType, DeleteInfo info);

/* ---- Sending ---- */
int bvtSendObj(uint32_t handle, uint32_t sendType, void* sendBuff, ObjectName* objName, ObjectAttributes* attr,
               DataBlk* data);
int bvtSendData(uint32_t handle, DataBlk* data);
int bvtEndSendObj(uint32_t handle);

/* ---- Getting ---- */
int bvtBeginGetData(uint32_t handle, uint32_t mountWait, uint32_t getType, GetList* list);
/* BVT_RC_MORE_DATA or BVT_RC_FINISHED; an id missing or already passed
 * gives BVT_RC_FINISHED and no bytes. */
int bvtGetObj(uint32_t handle, ObjectId* id, DataBlk* data);
int bvtGetData(uint32_t handle, DataBlk* data);
int bvtEndGetObj(uint32_t handle);
int bvtEndGetData(uint32_t handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TORVIK_H */
