// The restore verbs and the readers of the server's restore streams:
// ObjRtrv (the data of a list of object versions by id, for the query-based
// restore and retrieve), NoQueryRestore (the whole selection handed to the
// server, which then picks and streams the objects), VB_RestoreQry with the
// reader of its VB_RestoreQryResp replies (the node's restartable restores)
// and CancelRestore (removes one of them).
//
// After ObjRtrv the server sends the query-restore stream: per object
// BeginObjData, its data verbs and EndObjData with a status, Confirm now and
// then, and EndTxn at the end. After NoQueryRestore it sends the no-query
// stream: per object BackInsNorm (names, class and attribute record), its
// data verbs and EndObjData; between objects MediaMount, Confirm, BeginTxn
// and EndTxn; and EndNoQueryRestore with the server's result code at the end.
// cuGetRestoreVerb reads one verb of either stream and hands it back decoded;
// what to answer (ConfirmResp, ConfirmRespNum, MediaMountResp, EndTxnResp,
// all in protocol/cutxn.h) and what to do with the data is the restore
// engine's.
//
// Every verb from the server is read through the bounds-checked verb reader
// (protocol/verbreader.h): a field outside the verb, a verb shorter than its
// fixed part, or a name longer than the buffer it goes into is refused with
// RC_PROTOCOL_ERROR (136), written to the error log, and nothing is read
// outside the verb or written outside a buffer. Pointers handed back (data,
// attribute record, restart options block) point into the session's verb
// buffer and are valid until the next verb is received; the caller copies
// what it keeps.
//
// The senders build their verb in the session's verb buffer, send it through
// the session's send slot and return 0 or the send rc (also written to the
// error log); RC_INVALID_PARM (109) without sending for a missing argument or
// an id list longer than one verb holds; RC_TEXT_TOO_LONG (113) without
// sending when the texts do not fit the verb.
#pragma once

#include <cstddef>

#include "filesys/fioattr.h"
#include "protocol/attrnet.h"
#include "protocol/cuqry.h"
#include "protocol/cuverb.h"
#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct SessionObject;
struct FileSpec;

// ---- Verb codes ----
constexpr u8 VB_MigrBeginData = 56;
constexpr u8 VB_MigrEndData = 57;
constexpr u8 VB_ObjRtrv = 72;
constexpr u8 VB_BeginObjData = 80;
constexpr u8 VB_EndObjData = 81;
constexpr u8 VB_NoQueryRestore = 83;
constexpr u8 VB_RestoreQry = 98;
constexpr u8 VB_RestoreQryResp = 99;
constexpr u8 VB_CancelRestore = 100;
constexpr u8 VB_BackInsNorm = 143;
// EndNoQueryRestore (85) and MediaMount (87) are named in protocol/cutxn.h.

// ---- Fixed-part lengths (header included) ----
constexpr u32 OBJRTRV_FIXED = 10;
constexpr u32 NOQUERYRESTORE_FIXED = 58;
constexpr u32 RESTOREQRY_FIXED = 20;
constexpr u32 RESTOREQRYRESP_FIXED = 65;
constexpr u32 CANCELRESTORE_LEN = 26;
// The stream verbs, with the fields read (offsets from the first header
// byte; pairs are offset-and-length pairs into the variable area).
constexpr u32 BEGINOBJDATA_FIXED = 12;      // 4 u32 object id high, 8 low
constexpr u32 ENDOBJDATA_FIXED = 13;        // 4 object id, 12 u8 status
constexpr u32 MIGRENDDATA_FIXED = 9;        // 8 u8 status
constexpr u32 BACKINSNORM_FIXED = 66;       // pairs: 22 hl, 26 ll, 34 class name, 42 attribute record
constexpr u32 MEDIAMOUNT_FIXED = 36;        // pairs: 4 volume 1, 8 volume 2, 12 hl, 16 ll
constexpr u32 ENDNOQUERYRESTORE_FIXED = 5;  // 4 u8 the server's code

// ---- ObjRtrv ----

// Repository byte: CU_REPOS_* (protocol/cuverb.h); CU_REPOS_ARCHIVE for a
// retrieve, CU_REPOS_BACKUP for a restore.
// Mount-wait byte of ObjRtrv (the flag).
constexpr u8 CU_RTRV_MOUNT_REPORT = 1; // the server reports that a volume must be mounted
constexpr u8 CU_RTRV_MOUNT_WAIT = 2;   // the server waits for the volume

// Each object id takes this many bytes of the list.
constexpr u32 OBJRTRV_ID_LEN = 8;

// Trace name of a repository byte: "ALL", "ARCHIVE", "BACKUP", "ANYMATCH",
// "DISASTERBACKUP", "???" for any other value.
const char* cuRepositoryName(u8 repository);
// The most ids one ObjRtrv holds in the session's verb buffer: 4,095 with
// the standard buffer, 8,190 with the large one (the 16-bit verb length).
u32 cuObjRtrvMaxIds(SessionObject* sess);

// Asks for the data of count object versions, in list order. repository and
// flag go out as given. A count of 0, a null list or more ids than
// cuObjRtrvMaxIds allows is refused with 109 and nothing is sent.
int cuObjRtrv(SessionObject* sess, const u64* ids, u16 count, u8 repository, u8 flag);

// ---- NoQueryRestore ----

constexpr u32 CU_NQR_RESTART = 1; // the restart argument: the request continues an interrupted restore

// Sends the request for every object the server finds under spec (fsID, the
// high-level and low-level names as patterns, the directory delimiter) for
// node (upper-cased) and owner (null or empty: every owner). options gives
// the selector, mount-wait choice, the four restore options and the two
// values (its restore date is not read); pointInTime null is sent as minus
// infinity. block (blockLen bytes, may be 0) is copied unchanged. The name
// patterns: the high-level name with the delimiter appended unless it ends in
// '*' (an empty one: the delimiter alone); the low-level name without a
// leading delimiter; both wildcard-encoded, never converted.
int cuNoQryRestore(SessionObject* sess, const FileSpec* spec, const char* node, const char* owner,
                   const OptionsInfo* options, u32 restart, const u8* block, u16 blockLen, const nfDate* pointInTime);

// ---- Restartable restores ----

// One restartable restore as VB_RestoreQryResp gives it: the option record
// as the request sent it, its restore date being the date the restore began
// (CancelRestore sends it back), then the server's restore id.
struct RestartRespInfo {
    OptionsInfo options;
    u32 restoreId;
};
static_assert(offsetof(RestartRespInfo, options) == 0 && offsetof(RestartRespInfo, restoreId) == sizeof(OptionsInfo) &&
                  sizeof(RestartRespInfo) == 32,
              "the option record's fields, then the restore id");

// Asks for the restartable restores of node (upper-cased) and owner (null or
// empty: every owner). The caller sends BeginTxn first and reads the replies
// with cuGetRestQryResp until it returns non-zero.
int cuRestQry(SessionObject* sess, const char* node, const char* owner);

// Reads one reply. node and owner receive the names (terminated, in the
// client code set; an owner the server gives as the encoded match-anything
// byte comes back as gStrOSAnyMatch); *block and *blockLen the restart
// options block inside the session's verb buffer. 0 one restartable restore;
// 121 end of the list; the server's reason when it ends the list with an
// abort (2, nothing to list, is not logged); 136 for another verb or a
// malformed reply (a name longer than its buffer among them); 109 for a
// missing output; the receive rc. The outputs are written only for 0.
int cuGetRestQryResp(SessionObject* sess, char* node, size_t nodeSize, char* owner, size_t ownerSize,
                     RestartRespInfo* info, const u8** block, u16* blockLen);

// Removes the restartable restore of entry (its restore id and restore date)
// in a transaction of its own. 0; the server's reason when it refuses; 136
// when the server aborts without a reason or answers with another verb; the
// rc of the failing step.
int cuCancelRestore(SessionObject* sess, const RestartEntry* entry);

// ---- The restore streams ----

// Which stream is being read: the verbs that belong to it differ.
enum CuStream : u32 {
    CU_STREAM_QUERY = 1,   // after ObjRtrv
    CU_STREAM_NOQUERY = 2, // after NoQueryRestore
};

// Status byte of EndObjData (MigrEndData uses the same values).
constexpr u8 CU_OBJDATA_COMPLETE = 0;
constexpr u8 CU_OBJDATA_NO_DATA = 5;      // no (more) data for the object
constexpr u8 CU_OBJDATA_MOUNT_NEEDED = 9; // query stream: a volume must be mounted first

// The server's code in EndNoQueryRestore.
constexpr u8 CU_NQR_DONE = 0;
constexpr u8 CU_NQR_NOTHING_TO_RESTORE = 2;
constexpr u8 CU_NQR_CANNOT_RESTART = 37;

// Replies of MediaMountResp, and the third reply of ConfirmRespNum (besides
// CU_REPLY_GO_ON and CU_REPLY_STOP of protocol/cutxn.h).
constexpr u8 CU_MOUNT_WAIT = 1;
constexpr u8 CU_MOUNT_STOP = 2;
constexpr u8 CU_MOUNT_SKIP = 3;
constexpr u8 CU_MOUNT_NO_WAIT = 4;
constexpr u8 CU_REPLY_NOT_OPEN = 3; // ConfirmRespNum: the current object is not being restored

// Buffers of the names the streams carry (each plus the terminator).
constexpr size_t CU_MCNAME_SIZE = 256 + 1;
constexpr size_t CU_VOLUME_SIZE = 100 + 1;

enum CuRestVerbKind : u32 {
    CU_RV_OTHER = 0,          // a verb that does not belong to the stream; only code and length are set
    CU_RV_DATA,               // Data or ExtendedData: data, dataLen
    CU_RV_CONFIRM,            // the server waits for the caller's reply
    CU_RV_ENDTXN,             // vote, reason
    CU_RV_BEGINOBJDATA,       // query stream: objId
    CU_RV_ENDOBJDATA,         // objId, status
    CU_RV_MIGRBEGINDATA,      // query stream: the current object's data begins
    CU_RV_MIGRENDDATA,        // query stream: status
    CU_RV_BEGINTXN,           // no-query stream
    CU_RV_BACKINSNORM,        // no-query stream: hl, ll, mgmtClass, netAttrib, attr
    CU_RV_MEDIAMOUNT,         // no-query stream: volume1, volume2, hl, ll
    CU_RV_ENDNOQUERYRESTORE,  // no-query stream: serverCode; the stream has ended
};

// One verb of a restore stream, decoded. Only the fields of its kind are
// set; the others are zero or empty.
struct CuRestVerb {
    CuRestVerbKind kind;
    u32 code;          // the verb code (the type of an extended header)
    u32 length;        // total length, header included
    const u8* data;    // CU_RV_DATA: the bytes behind the 4- or 12-byte header
    u32 dataLen;
    u64 objId;
    u8 status;
    u8 vote;
    u8 reason;
    u8 serverCode;
    // Names as the query readers give them: hl without the separator that
    // travels at its end, ll beginning with it.
    char hl[CU_HL_SIZE];
    char ll[CU_LL_SIZE];
    char mgmtClass[CU_MCNAME_SIZE];
    char volume1[CU_VOLUME_SIZE];
    char volume2[CU_VOLUME_SIZE];
    const u8* netAttrib; // the attribute record; it may run to the end of the verb
    u32 netAttribLen;    // bytes from netAttrib to the end of the verb
    attrib attr;         // the record converted (NetToAttrib); the class is the caller's to bind
};

// Reads the next verb of the stream into the session's verb buffer and
// decodes it into out. 0 (also for CU_RV_OTHER, which the caller refuses
// with its own rule); CU_RC_UNKNOWN_RECORD (122) for a BackInsNorm whose
// attribute record has a version this client does not know (everything but
// attr is set; the stream goes on); 136 for a malformed verb (logged; out
// holds only code and length); 109 for a missing argument; the option
// object's failure; the receive rc.
int cuGetRestoreVerb(SessionObject* sess, CuStream stream, CuRestVerb* out);

// ---- Decoders (no session) ----
// The readers above call these on the verb received; they are open for tests
// and the fuzz target. verb holds verbLen bytes (at least the verb's length).

// Decodes one stream verb as cuGetRestoreVerb does; reason, when given,
// receives the reader's explanation of a 136.
int cuDecodeRestoreVerb(const u8* verb, size_t verbLen, CuStream stream, CuRestVerb* out, const char** reason);
// Decodes one VB_RestoreQryResp; the names are converted from
// serverCodeSet. 0 or 136 (outputs untouched).
int cuDecodeRestQryResp(const u8* verb, size_t verbLen, u32 serverCodeSet, char* node, size_t nodeSize, char* owner,
                        size_t ownerSize, RestartRespInfo* info, const u8** block, u16* blockLen);
