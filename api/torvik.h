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
#define BVT_RC_NO_MORE 121            /* a query has no more records */
#define BVT_RC_UNKNOWN_OBJINFO 122    /* a reply's object information has a form the library does not know */
#define BVT_RC_PROTOCOL 136           /* a reply the library refuses (malformed, or a text longer than its field) */
#define BVT_RC_NO_BUFFER 2009         /* a DataBlk without a buffer */
#define BVT_RC_BUFFER_TOO_SMALL 2210  /* a buffer shorter than the record asked for */
#define BVT_RC_MC_NOT_FOUND 2025      /* a class not in the policy, or a class name over 30 characters */
#define BVT_RC_FS_REGISTERED 2062     /* the file space is registered already */
#define BVT_RC_FSTYPE_TOO_LONG 2107   /* a file-space type of more than 27 characters */
#define BVT_RC_BAD_ACCESS_TYPE 2110   /* an access type other than backup or archive */
#define BVT_RC_NO_BACKUP_MATCH 2112   /* no backup version matches the rule's pattern */
#define BVT_RC_NO_ARCHIVE_MATCH 2113  /* no archive copy matches the rule's pattern */
#define BVT_RC_BAD_RULE_NODE 2114     /* an empty rule node, one over 64 characters, or a pattern refused */
#define BVT_RC_MSG_TOO_LONG 2120      /* an event message of more than 1,024 characters */
#define BVT_RC_NOT_PWFILE_USER 2300   /* the process may not use the password file itself */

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

/* ---- Queries ---- */
#define BVT_QUERY_ARCHIVE 0
#define BVT_QUERY_BACKUP 1
#define BVT_QUERY_ACTIVE_BACKUP 2
#define BVT_QUERY_FILESPACE 3
#define BVT_QUERY_MGMTCLASS 4

#define BVT_STATE_ACTIVE 1
#define BVT_STATE_INACTIVE 2
#define BVT_STATE_ANY 255

#define BVT_OBJINFO_SIZE 256   /* object information: at most 255 bytes */
#define BVT_DESCR_SIZE 256     /* description: at most 255 characters */
#define BVT_FSTYPE_SIZE 33
#define BVT_FSINFO_SIZE 502    /* file-space information in a reply */
#define BVT_FSINFO_REG_MAX 480 /* file-space information of a registration */
#define BVT_FSINFO_UPD_MAX 500 /* file-space information of an update */
#define BVT_MC_DESCR_SIZE 257
#define BVT_NODE_SIZE 65

/* Query records: read by bvtBeginQuery only; the caller keeps them. */
typedef struct ArchiveQuery {
    uint16_t version;      /* 1 */
    ObjectName* objName;   /* the name pattern; '*' and '?' are wildcards */
    char* owner;           /* may be null or empty */
    BvtDate insDateLowerBound; /* year 0: minus infinity */
    BvtDate insDateUpperBound; /* year 65535: plus infinity */
    BvtDate expDateLowerBound;
    BvtDate expDateUpperBound;
    char* descr;           /* description pattern; may be null */
} ArchiveQuery;

typedef struct BackupQuery {
    uint16_t version;      /* 1 or 2 */
    ObjectName* objName;
    char* owner;
    uint8_t objState;      /* BVT_STATE_* */
    BvtDate pitDate;       /* version 2: point in time; year 0 or a later year than now: none */
} BackupQuery;

typedef struct ActiveBackupQuery {
    uint16_t version;      /* 1 */
    ObjectName* objName;   /* the file space and object type are sent */
} ActiveBackupQuery;

typedef struct FileSpaceQuery {
    uint16_t version;      /* 1 */
    char* fsName;          /* pattern */
} FileSpaceQuery;

/* The class query upper-cases the caller's class name in place. */
typedef struct MgmtClassQuery {
    uint16_t version;      /* 1 */
    char* mcName;          /* empty or null: every class; at most 30 characters */
    uint32_t detail;       /* 1 detailed records, other values brief */
} MgmtClassQuery;

/* Reply records: the caller sets version before bvtGetNextQObj; fields the
 * library does not fill keep the caller's bytes. Version 1 records end
 * where the version 2 fields begin. */
typedef struct ArchiveQueryReply {
    uint16_t version;              /* 1 or 2 */
    ObjectName objName;
    uint32_t copyGroup;
    char mcName[BVT_MC_NAME_SIZE];
    char owner[BVT_OWNER_SIZE];
    ObjectId objId;
    ObjectId reserved;             /* version 1: the last two words of the restore-order key */
    uint8_t mediaClass;
    BvtDate insDate;
    BvtDate expDate;
    char descr[BVT_DESCR_SIZE];
    uint16_t objInfolen;
    char objInfo[BVT_OBJINFO_SIZE];
    uint32_t restoreOrderExt[5];   /* version 2 */
    uint32_t sizeEstimateHi;       /* version 2 */
    uint32_t sizeEstimateLo;
} ArchiveQueryReply;
#define BVT_ARCHIVE_REPLY_V1_SIZE 2960
#define BVT_ARCHIVE_REPLY_V2_SIZE 2988

typedef struct BackupQueryReply {
    uint16_t version;              /* 1 or 2 */
    ObjectName objName;
    uint32_t copyGroup;
    char mcName[BVT_MC_NAME_SIZE];
    char owner[BVT_OWNER_SIZE];
    ObjectId objId;
    ObjectId reserved;             /* version 1: the last two words of the restore-order key */
    uint8_t mediaClass;
    uint8_t objState;              /* BVT_STATE_ACTIVE or BVT_STATE_INACTIVE */
    BvtDate insDate;
    BvtDate expDate;               /* deactivation date */
    uint16_t objInfolen;
    char objInfo[BVT_OBJINFO_SIZE];
    uint32_t restoreOrderExt[5];   /* version 2 */
    uint32_t sizeEstimateHi;
    uint32_t sizeEstimateLo;
} BackupQueryReply;
#define BVT_BACKUP_REPLY_V1_SIZE 2704
#define BVT_BACKUP_REPLY_V2_SIZE 2732

/* fs and objType are the query's. */
typedef struct ActiveBackupQueryReply {
    uint16_t version;              /* 1 */
    ObjectName objName;
    uint32_t copyGroup;
    char mcName[BVT_MC_NAME_SIZE];
    char owner[BVT_OWNER_SIZE];
    BvtDate insDate;
    uint16_t objInfolen;
    char objInfo[BVT_OBJINFO_SIZE];
} ActiveBackupQueryReply;
#define BVT_ACTIVE_REPLY_SIZE 2680

typedef struct FileSpaceQueryReply {
    uint16_t version;              /* 1 or 2 */
    char fsName[BVT_FS_SIZE];
    char fsType[BVT_FSTYPE_SIZE];  /* version 1: as registered; version 2: as the server keeps it */
    uint32_t occupancyHi;
    uint32_t occupancyLo;
    uint32_t capacityHi;
    uint32_t capacityLo;
    uint16_t fsInfoLength;
    char fsInfo[BVT_FSINFO_SIZE];
    BvtDate backStartDate;         /* version 2 */
    BvtDate backCompleteDate;      /* version 2 */
} FileSpaceQueryReply;
#define BVT_FS_REPLY_V1_SIZE 1580
#define BVT_FS_REPLY_V2_SIZE 1596

typedef struct ArchiveCopyGroupDetail {
    char cgName[BVT_MC_NAME_SIZE];
    uint16_t frequency;            /* policy item 4030 */
    uint16_t retainVers;           /* policy item 4080 */
    uint8_t copySer;               /* 4090 */
    uint8_t copyMode;              /* 4100 */
    char destName[BVT_MC_NAME_SIZE];
} ArchiveCopyGroupDetail;

typedef struct BackupCopyGroupDetail {
    char cgName[BVT_MC_NAME_SIZE];
    uint16_t frequency;            /* policy item 4030 */
    uint16_t verDataExst;          /* 4040 */
    uint16_t verDataDltd;          /* 4050 */
    uint16_t retXtraVers;          /* 4060 */
    uint16_t retOnlyVers;          /* 4070 */
    uint8_t copySer;               /* 4090 */
    uint8_t copyMode;              /* 4100 */
    char destName[BVT_MC_NAME_SIZE];
} BackupCopyGroupDetail;

typedef struct MgmtClassQueryReply {
    uint16_t version;              /* 1 */
    char mcName[BVT_MC_NAME_SIZE];
    char mcDescription[BVT_MC_DESCR_SIZE];
    ArchiveCopyGroupDetail archDet; /* detailed records only */
    BackupCopyGroupDetail backupDet;
} MgmtClassQueryReply;
#define BVT_MC_BRIEF_SIZE 290
#define BVT_MC_DETAIL_SIZE 436

/* ---- File spaces and access rules ---- */
typedef struct FileSpaceRegistration {
    uint16_t version;      /* 1 */
    char* fsName;          /* begins with '/'; no '*' or '?' */
    char* fsType;          /* at most 27 characters */
    uint32_t occupancyHi;
    uint32_t occupancyLo;
    uint32_t capacityHi;
    uint32_t capacityLo;
    uint16_t fsInfoLength; /* at most BVT_FSINFO_REG_MAX */
    char fsInfo[BVT_FSINFO_UPD_MAX];
} FileSpaceRegistration;

/* fsUpdAct of bvtUpdateFS: any of these, at least one. */
#define BVT_FSUPD_TYPE 2
#define BVT_FSUPD_INFO 4
#define BVT_FSUPD_BACKSTART 8
#define BVT_FSUPD_BACKCOMPLETE 16
#define BVT_FSUPD_OCCUPANCY 32
#define BVT_FSUPD_CAPACITY 64

typedef struct FileSpaceUpdate {
    uint16_t version;      /* 1 */
    char* fsType;          /* at most 27 characters */
    uint32_t occupancyHi;
    uint32_t occupancyLo;
    uint32_t capacityHi;
    uint32_t capacityLo;
    uint16_t fsInfoLength; /* at most BVT_FSINFO_UPD_MAX */
    char fsInfo[BVT_FSINFO_UPD_MAX];
} FileSpaceUpdate;

/* Repositories of bvtDeleteFS. */
#define BVT_REPOS_ALL 1
#define BVT_REPOS_ARCHIVE 10
#define BVT_REPOS_BACKUP 11

/* Access types of bvtSetAccess and AccessRule. */
#define BVT_ACCESS_BACKUP 0
#define BVT_ACCESS_ARCHIVE 1

typedef struct AccessRule {
    uint16_t version;      /* 1 */
    char node[BVT_NODE_SIZE];
    char owner[BVT_OWNER_SIZE]; /* "root" for a rule without owner */
    ObjectName objName;    /* objType BVT_OBJ_ANY */
    uint32_t accessType;   /* BVT_ACCESS_* */
    uint32_t ruleNumber;   /* as bvtDeleteAccess takes it */
} AccessRule;

/* bvtUpdateObj's objUpdAct. */
#define BVT_UPD_OWNER 1
#define BVT_UPD_OBJINFO 2
#define BVT_UPD_DESCR 4     /* archive only */

/* ---- Messages and event logging ---- */
#define BVT_LOG_SERVER 0
#define BVT_LOG_LOCAL 1
#define BVT_LOG_BOTH 2
#define BVT_EVENT_MSG_MAX 1024

typedef struct LogEventInfo {
    char* message;         /* at most BVT_EVENT_MSG_MAX characters */
    uint32_t logType;      /* BVT_LOG_*; any other value: both */
} LogEventInfo;

/* The most bvtRCMsg writes, terminator included: the message identifier, a
 * blank and a catalog message formatted with the code in place of its
 * identifier. A longer text is cut at a character boundary. */
#define BVT_RCMSG_SIZE 3081

/* ---- The DES cipher of short texts: for compatibility, not protection ---- */
#define BVT_VERIFIER_MAX 64
#define BVT_CIPHER_SIZE 65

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

BVT_STATIC_ASSERT(sizeof(ArchiveQuery) == 64 && offsetof(ArchiveQuery, insDateLowerBound) == 24 &&
                      offsetof(ArchiveQuery, descr) == 56,
                  "ArchiveQuery layout");
BVT_STATIC_ASSERT(sizeof(BackupQuery) == 40 && offsetof(BackupQuery, objState) == 24 &&
                      offsetof(BackupQuery, pitDate) == 26,
                  "BackupQuery layout");
BVT_STATIC_ASSERT(sizeof(ActiveBackupQuery) == 16 && sizeof(FileSpaceQuery) == 16 && sizeof(MgmtClassQuery) == 24 &&
                      offsetof(MgmtClassQuery, detail) == 16,
                  "query layouts");
BVT_STATIC_ASSERT(offsetof(ArchiveQueryReply, objName) == 2 && offsetof(ArchiveQueryReply, copyGroup) == 2312 &&
                      offsetof(ArchiveQueryReply, mcName) == 2316 && offsetof(ArchiveQueryReply, owner) == 2347 &&
                      offsetof(ArchiveQueryReply, objId) == 2412 && offsetof(ArchiveQueryReply, reserved) == 2420 &&
                      offsetof(ArchiveQueryReply, mediaClass) == 2428 && offsetof(ArchiveQueryReply, insDate) == 2430 &&
                      offsetof(ArchiveQueryReply, descr) == 2446 && offsetof(ArchiveQueryReply, objInfolen) == 2702 &&
                      offsetof(ArchiveQueryReply, restoreOrderExt) == BVT_ARCHIVE_REPLY_V1_SIZE &&
                      sizeof(ArchiveQueryReply) == BVT_ARCHIVE_REPLY_V2_SIZE,
                  "ArchiveQueryReply layout");
BVT_STATIC_ASSERT(offsetof(BackupQueryReply, objState) == 2429 && offsetof(BackupQueryReply, insDate) == 2430 &&
                      offsetof(BackupQueryReply, objInfolen) == 2446 &&
                      offsetof(BackupQueryReply, restoreOrderExt) == BVT_BACKUP_REPLY_V1_SIZE &&
                      sizeof(BackupQueryReply) == BVT_BACKUP_REPLY_V2_SIZE,
                  "BackupQueryReply layout");
BVT_STATIC_ASSERT(offsetof(ActiveBackupQueryReply, copyGroup) == 2312 && offsetof(ActiveBackupQueryReply, insDate) == 2412 &&
                      offsetof(ActiveBackupQueryReply, objInfolen) == 2420 &&
                      sizeof(ActiveBackupQueryReply) == BVT_ACTIVE_REPLY_SIZE,
                  "ActiveBackupQueryReply layout");
BVT_STATIC_ASSERT(offsetof(FileSpaceQueryReply, fsType) == 1027 && offsetof(FileSpaceQueryReply, occupancyHi) == 1060 &&
                      offsetof(FileSpaceQueryReply, fsInfoLength) == 1076 &&
                      offsetof(FileSpaceQueryReply, backStartDate) == BVT_FS_REPLY_V1_SIZE &&
                      sizeof(FileSpaceQueryReply) == BVT_FS_REPLY_V2_SIZE,
                  "FileSpaceQueryReply layout");
BVT_STATIC_ASSERT(offsetof(MgmtClassQueryReply, archDet) == BVT_MC_BRIEF_SIZE &&
                      offsetof(ArchiveCopyGroupDetail, frequency) == 32 && sizeof(ArchiveCopyGroupDetail) == 70 &&
                      offsetof(MgmtClassQueryReply, backupDet) == 360 &&
                      offsetof(BackupCopyGroupDetail, copySer) == 42 && sizeof(BackupCopyGroupDetail) == 76 &&
                      sizeof(MgmtClassQueryReply) == BVT_MC_DETAIL_SIZE,
                  "MgmtClassQueryReply layout");
BVT_STATIC_ASSERT(offsetof(FileSpaceRegistration, fsType) == 16 && offsetof(FileSpaceRegistration, occupancyHi) == 24 &&
                      offsetof(FileSpaceRegistration, fsInfoLength) == 40 &&
                      offsetof(FileSpaceRegistration, fsInfo) == 42 && sizeof(FileSpaceRegistration) == 544,
                  "FileSpaceRegistration layout");
BVT_STATIC_ASSERT(offsetof(FileSpaceUpdate, fsType) == 8 && offsetof(FileSpaceUpdate, fsInfoLength) == 32 &&
                      offsetof(FileSpaceUpdate, fsInfo) == 34 && sizeof(FileSpaceUpdate) == 536,
                  "FileSpaceUpdate layout");
BVT_STATIC_ASSERT(offsetof(AccessRule, owner) == 67 && offsetof(AccessRule, objName) == 132 &&
                      offsetof(AccessRule, accessType) == 2440 && sizeof(AccessRule) == 2448,
                  "AccessRule layout");
BVT_STATIC_ASSERT(offsetof(LogEventInfo, logType) == 8 && sizeof(LogEventInfo) == 16, "LogEventInfo layout");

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

/* ---- Queries ----
 * bvtBeginQuery: queryType BVT_QUERY_*, queryData the type's record.
 * bvtGetNextQObj: data->bufferPtr holds the reply record, its first u16
 * the record version; BVT_RC_MORE_DATA one record (numBytes its size),
 * BVT_RC_NO_MORE no more (also on every later call). 122 and 136 refuse one
 * reply; the next call reads the next. bvtEndQuery reads what the server
 * still sends. */
int bvtBeginQuery(uint32_t handle, uint32_t queryType, void* queryData);
int bvtGetNextQObj(uint32_t handle, DataBlk* data);
int bvtEndQuery(uint32_t handle);

/* ---- File spaces and access rules ---- */
int bvtRegisterFS(uint32_t handle, FileSpaceRegistration* fs);
int bvtUpdateFS(uint32_t handle, const char* fsName, FileSpaceUpdate* upd, uint32_t fsUpdAct);
int bvtDeleteFS(uint32_t handle, const char* fsName, uint8_t repository);
int bvtSetAccess(uint32_t handle, uint32_t accessType, ObjectName* objName, const char* node, const char* owner);
/* *rules points into the handle's own array, valid until the next
 * bvtQueryAccess on the handle or its end. */
int bvtQueryAccess(uint32_t handle, AccessRule** rules, uint16_t* count);
int bvtDeleteAccess(uint32_t handle, uint32_t ruleNum);

/* Changes the owner, object information or description (archive) of a
 * stored object; runs its own query and transaction. */
int bvtUpdateObj(uint32_t handle, uint32_t sendType, const char* descr, ObjectName* objName, ObjectAttributes* attr,
                 uint32_t objUpdAct);

/* ---- Messages, event log, trace ---- */
/* msg: at least BVT_RCMSG_SIZE bytes. Works before any set-up. */
int bvtRCMsg(uint32_t handle, int16_t rc, char* msg);
int bvtLogEvent(uint32_t handle, LogEventInfo* info);
int bvtTrace(uint32_t handle, const char* text);

/* ---- DES of short texts (compatibility, not protection) ----
 * bvtEncryptEx: a text of 1 to 64 characters into 64 enciphered bytes and
 * a zero; another length clears all 65 bytes (and writes an error-log line).
 * bvtDecryptEx: 64 bytes back into the text (65 bytes). bvtCreateDesKeyEx:
 * the same text always gives the same 8-byte key. */
void bvtEncryptEx(const uint8_t key[8], const char* text, uint8_t out[BVT_CIPHER_SIZE]);
void bvtDecryptEx(const uint8_t key[8], const uint8_t in[64], char out[BVT_CIPHER_SIZE]);
void bvtCreateDesKeyEx(uint8_t key[8], const char* text);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TORVIK_H */
