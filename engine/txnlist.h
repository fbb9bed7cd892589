// The transaction list `TxnList`: collects the objects a backup, archive or
// archive-delete run decided to send and groups them into server
// transactions. Queueing an object that would break the server's limits (the
// objects per transaction, TXNBYTELIMIT) or change the storage destination
// first flushes what the list holds: the flush opens a transaction, sends
// every queued object through the object sender (engine/senddata.h) or its
// delete or rebind verb, ends the transaction with EndTxn and acts on the
// server's vote, resending, failing or stopping object by object. Every step
// is reported to the event callback (engine/evcb.h). Before an object is
// queued the sparse-tree step may first back up or archive the parent
// directories the server lacks.
//
// A lost session is reopened (ReopenSess) and the flush starts again with
// the items that are neither committed nor reported: a committed item is
// never sent again. The items of a transaction whose commit vote went out
// but whose answer never came (in doubt) are each checked with the server
// before they go again; what the server holds already counts as committed.
//
// One list per backup object or archive-delete run; it runs on the caller's
// thread and is not reentrant. The sparse-tree buffers are module state, so
// one list at a time may run the sparse-tree step.
#pragma once

#include <cstddef>

#include "engine/evcb.h"
#include "filesys/fioattr.h"
#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct SessionObject;
struct FileSpec;
struct ConfirmSettings;
struct idObject;
struct DirTree;

// ---- Object kinds ----
constexpr u32 TL_KIND_FILE = 1;
constexpr u32 TL_KIND_DIR = 2;
constexpr u32 TL_KIND_SYMLINK = 4;
constexpr u32 TL_KIND_EXPIRE = 5;
constexpr u32 TL_KIND_ARCH_FILE = 6;
constexpr u32 TL_KIND_ARCH_DELETE = 7;
constexpr u32 TL_KIND_REBIND = 8;
constexpr u32 TL_KIND_ATTR_UPDATE = 9;
constexpr u32 TL_KIND_SPACE_MGMT = 21;
constexpr u32 TL_KIND_SPACE_MGMT_DELETE = 22;
constexpr u32 TL_KIND_FILE_ALT = 23;
constexpr u32 TL_KIND_MIGR_A = 24;
constexpr u32 TL_KIND_ARCH_DELETE_AFTER = 25;
constexpr u32 TL_KIND_SPACE_MGMT_2 = 26;
constexpr u32 TL_KIND_OTHER = 27;
constexpr u32 TL_KIND_MIGR_B = 28;
constexpr u32 TL_KIND_ARCH_DIR = 29;
constexpr u32 TL_KIND_MOUNT_POINT = 30;
constexpr u32 TL_KIND_ARCH_SYMLINK = 31;
constexpr u32 TL_KIND_ARCH_SYMLINK_DELETE_AFTER = 32;

// ---- Transaction types ----
constexpr u32 TL_TYPE_INCREMENTAL = 1;
constexpr u32 TL_TYPE_SELECTIVE = 2;
constexpr u32 TL_TYPE_ARCHIVE = 3;
constexpr u32 TL_TYPE_ARCHIVE_DELETE = 5;
constexpr u32 TL_TYPE_SPACE_MGMT = 6;

// ---- Item state bits ----
constexpr u32 TL_PENDING = 0x01;
constexpr u32 TL_DONE = 0x02;
constexpr u32 TL_FIRST = 0x04;
constexpr u32 TL_ALONE = 0x08;
constexpr u32 TL_FAILED = 0x10;
constexpr u32 TL_STOP = 0x40; // next-state result: stop with the stop code
constexpr u32 TL_SENT = 0x80;

// ---- Return codes ----
constexpr int TL_RC_NOT_OWNER = 175;
constexpr int TL_RC_NO_BACKUP_GROUP = 184;
constexpr int TL_RC_EXCLUDED = 185;
constexpr int TL_RC_NO_ARCHIVE_GROUP = 186;
constexpr int TL_RC_DECLINED = 157;   // the server declined a Confirm or did not commit
constexpr int TL_RC_SKIPPED = 159;
constexpr int TL_RC_BAD_KIND = 131;
constexpr int TL_RC_NO_REOPEN = 500;
constexpr int TL_RC_WAIT = 907;       // media wait: send again after the mount
constexpr int TL_RC_NO_SPACE = 11;

// Sparse-tree classes.
constexpr u8 TL_SPARSE_ARCHIVE = 10;
constexpr u8 TL_SPARSE_BACKUP = 11;

// Longest server path the sparse-tree step handles (file space, path and
// name as the file layer allows them), and its longest name.
constexpr size_t TL_SPARSE_PATH_SIZE = 4096 + 1024 + 1;
constexpr size_t TL_SPARSE_NAME_SIZE = 1024 + 1;

// Most sends of an item that do not end in 153 before it fails.
constexpr i32 TL_MAX_RETRIES = 4;
// Storage-space aborts without a commit in between before the run stops.
constexpr u32 TL_SPACE_ABORT_LIMIT = 3;
constexpr u64 TL_SPACE_SMALL_OBJECT = 307200;
constexpr u64 TL_COMPRESS_MIN_SIZE = 1024;

// One queued object; also the record of backup events 64, 65, 66, 69, 70.
// It begins with the head of BackExaminedRecord.
struct TxnItem {
    u32 kind;
    i32 retries;        // sends that did not end in 153
    FileSpec* spec;     // copy in the list's pool
    attrib attr;        // copy of the caller's block
    u32 auxValue;
    u32 newClass;       // rebind: the new management class
    i32 rc;             // result of the last send, or why it failed
    u64 bytesSent;
    u64 rawBytes;
    char* description;  // archive description (pool), else null
    u64 archiveObjId;   // kind 7
    u8 compress;
    u32 state;          // TL_* bits
    u32 mountWait;      // 1 or 2, the insert verb's flag byte
    i32 changedRetries; // sends that ended in 153
    u8 serialization;   // copy-group serialization, 0 none
    u32 growEstimate;
    // Kept across a reopen: the item was in a transaction whose commit vote
    // went out unanswered, and the server date of the session it went on.
    u32 inDoubt;
    nfDate sentServerDate;
};
static_assert(offsetof(TxnItem, kind) == offsetof(BackExaminedRecord, kind) &&
                  offsetof(TxnItem, retries) == offsetof(BackExaminedRecord, retryCount) &&
                  offsetof(TxnItem, spec) == offsetof(BackExaminedRecord, spec) &&
                  offsetof(TxnItem, attr) == offsetof(BackExaminedRecord, attr),
              "the item begins with the examined-object record");

// One sparse tree per file space.
struct TlSparseNode {
    TlSparseNode* next;
    u32 fsID;
    DirTree* tree;
};

struct TxnList {
    SessionObject* sess;
    BackupEventSink sink;             // the event callback and its data
    BackupEventCallback spaceMgmtCallback;
    u32 txnType;
    BackAbandonRecord abortRecord;
    BackProgressBlock progress;
    TxnItem* items;
    u16 itemCount;
    u16 renameCount;
    u64 queuedBytes;
    int pool;
    char* destination;
    char* spaceMgmtFs;
    u32 txnOpen;
    u64 byteLimit;
    u16 maxItems;
    u8 verbose;
    u8 compressState;
    u32 compressAlways;
    u64 largestObject;
    u64 smallestObject;
    u32 spaceAbortCounter;
    u64 bytesSent;
    u32 objectsCommitted;
    u64 rawBytes;
    u32 endResult;
    u32 serverTimeout;
    u32 notSpaceMgmtClient;
    u32 resendAlone;
    u32 enhancedBegin;
    u32 mediaWaitMode;
    u32 mediaWaitAsked;
    ConfirmSettings* confirm;
    u32 sparseTree;
    TlSparseNode* sparseList;
    int sparsePool;
    idObject* nameCache;
    u32 spareWord;
};

// ---- Life ----
TxnList* tlNewTransaction(SessionObject* sess, BackupEventCallback callback, u32 sparseTree, void* callbackData);
// The byte limit, the most items a transaction may hold and the QUIET (0)
// or VERBOSE setting; allocates the item array. 0 or RC_NO_MEMORY.
int tlInitialzeEx(TxnList* list, u64 byteLimit, u16 maxItems, u8 verbose);
int tlInit(TxnList* list);
void tlDeleteTransaction(TxnList* list);
void tlSetTxnType(TxnList* list, u8 type);
void tlSetSparseTree(TxnList* list, u32 on);
void tlSetCompressStates(TxnList* list, u8 compressionOption, u32 compressAlways);
idObject* tlGetIdObject(TxnList* list);
SessionObject* tlGetSessP(TxnList* list);
u32* tlGetbmLL(TxnList* list);
int tlDestroyMP(TxnList* list);
int tlRegMigrCB(TxnList* list, BackupEventCallback callback);

// ---- Queueing ----
int tlBackObj(TxnList* list, u32 kind, FileSpec* spec, attrib* attr);
int tlBackUpdAttr(TxnList* list, u32 kind, FileSpec* spec, attrib* attr, u32 value);
int tlArchFile(TxnList* list, u32 kind, FileSpec* spec, attrib* attr, const char* description);
int tlArchDel(TxnList* list, FileSpec* spec, attrib* attr, u64 archiveObjectId);
int tlBackRebind(TxnList* list, FileSpec* spec, attrib* attr, u32 newClass);
int tlMigrObj(TxnList* list, u32 kind, FileSpec* spec, attrib* attr, u32 value, u32* rcOut);
int tlMigrDel(TxnList* list, FileSpec* spec, attrib* attr);

// ---- Sparse tree ----
// While the list's sparse-tree setting is on: every parent directory of
// spec's path that the list's sparse tree of the file space does not hold
// yet is read, and queued (cls TL_SPARSE_BACKUP: backed up; TL_SPARSE_ARCHIVE:
// archived with the description) unless the server has it. 0 or a code.
int tlSolveSparseTree(TxnList* list, SessionObject* sess, FileSpec* spec, u8 cls, const char* description);

// ---- Flushing ----
int tlFlush(TxnList* list);
int tlEnd(TxnList* list);
void tlAbort(TxnList* list);
