// Engine event callbacks: the contract between the backup and restore
// engines and whoever drives them. The engines print, prompt and count
// nothing; they report every step to one callback, registered with the
// engine handle, and ask it every question that needs a person. This module
// owns the callback types, the event numbers, the records of the backup
// events, the restore engine's information block RestNotifyInfo, the reply
// codes, and the helpers through which every raise point calls a callback.
//
// Null-callback rule: a handle may carry no callback (DELETE ARCHIVE builds
// its restore list without one). The raise helpers then call nothing and
// return EVR_GO_ON (140), so every raise point proceeds as on that reply.
//
// Calls are synchronous, on the engine's (the caller's) thread, one at a
// time; a callback may block as long as it likes. Records handed to a
// callback belong to the engine and are valid only during the call.
#pragma once

#include <cstddef>

#include "filesys/fioattr.h"
#include "runtime/bvttypes.h"

struct FileSpec;
struct SessionObject;
struct optionBlock;
struct RestNotifyInfo;

// ---- Callback types ----

// Backup engine (backup, archive, archive deletion): event 64 to 83, the
// event's record, the registered data; returns the reply.
typedef int (*BackupEventCallback)(int event, void* record, void* callbackData);

// Restore engine (restore and retrieve, by query or without): event 1 to 24,
// the handle's information block, the registered data, the rc that led to
// the event (else 0), and for event 10 only the bytes of this step (low and
// high word), the microseconds it took and the data kind (REST_DATA_*);
// those are 0 for every other event. Returns the reply.
typedef int (*RestoreEventCallback)(int event, RestNotifyInfo* info, void* callbackData, int rc, u32 bytesLow,
                                    u32 bytesHigh, double microseconds, u32 dataKind);

// ---- Backup events ----

constexpr int BACK_EVT_FIRST = 64;
constexpr int BACK_EVT_SEND = 64;         // object about to be sent (TxnItem)
constexpr int BACK_EVT_COMMITTED = 65;    // its transaction committed (TxnItem)
constexpr int BACK_EVT_FAILED = 66;       // failed or refused; result code says why (TxnItem)
constexpr int BACK_EVT_PROGRESS = 67;     // BackProgressBlock
constexpr int BACK_EVT_EXAMINED = 68;     // BackExaminedRecord
constexpr int BACK_EVT_SENT = 69;         // data sent; result code tells how (TxnItem)
constexpr int BACK_EVT_MEDIA_WAIT = 70;   // volume mount: result code BACK_MEDIA_* (TxnItem)
constexpr int BACK_EVT_ABANDONED = 71;    // BackAbandonRecord; reply not read
constexpr int BACK_EVT_REOPEN_LOST = 72;  // re-open stages 1 to 5: BackReopenRecord
constexpr int BACK_EVT_REOPEN_WAIT = 73;
constexpr int BACK_EVT_REOPEN_UNUSABLE = 80;
constexpr int BACK_EVT_REOPEN_DONE = 81;
constexpr int BACK_EVT_REOPEN_GIVEN_UP = 82;
constexpr int BACK_EVT_SYSTEM_DRIVE = 83; // BackStatusRecord
constexpr int BACK_EVT_LAST = 83;
// 74 to 79 are never raised.

// Result codes of the TxnItem for event 70.
constexpr u32 BACK_MEDIA_QUESTION = 0;
constexpr u32 BACK_MEDIA_NOTICE = 1; // the engine now waits

// Phases of BackProgressBlock.
constexpr u32 BACK_PHASE_DATA_SENT = 16; // object data sent in a data verb
constexpr u32 BACK_PHASE_TXN_ENDED = 17; // a transaction ended
constexpr u32 BACK_PHASE_READ = 18;      // data read, or a server listing received
// Data kinds of BackProgressBlock.
constexpr u8 BACK_DATA_PLAIN = 1;
constexpr u8 BACK_DATA_INTO_COMPRESSOR = 2;
constexpr u8 BACK_DATA_COMPRESSED = 3;

// Phases of BackStatusRecord (system-drive preparation).
constexpr u32 BACK_STATUS_PREPARING = 4;
constexpr u32 BACK_STATUS_PREPARED = 5;
constexpr u32 BACK_STATUS_FAILED = 6;

// ---- Records of the backup events ----
// The TxnItem of the transaction list (events 64, 65, 66, 69, 70) begins
// with the four fields of BackExaminedRecord, in this order; the callbacks
// read that head through either record.

struct BackExaminedRecord {
    u32 kind;       // BACK_EXAMINED_KIND
    u32 retryCount; // 0
    FileSpec* spec; // the object examined (the engine's)
    attrib attr;    // its attribute block
};
constexpr u32 BACK_EXAMINED_KIND = 1;
static_assert(offsetof(BackExaminedRecord, retryCount) == 4 && offsetof(BackExaminedRecord, spec) == 8 &&
                  offsetof(BackExaminedRecord, attr) == 16,
              "head of the examined-object record and of TxnItem");

struct BackProgressBlock {
    u32 phase;     // BACK_PHASE_*
    u32 reserved;  // 0
    u32 bytesLow;  // bytes of this step
    u32 bytesHigh;
    double microseconds; // time this step took
    u8 dataKind;   // BACK_DATA_*
};
static_assert(offsetof(BackProgressBlock, bytesLow) == 8 && offsetof(BackProgressBlock, microseconds) == 16 &&
                  offsetof(BackProgressBlock, dataKind) == 24 && sizeof(BackProgressBlock) == 32,
              "64-bit layout of the progress block");

struct BackAbandonRecord {
    u32 reserved1; // 0
    u32 reserved2; // 0
    u32 rc;        // the code with which the transaction list gave up
};
static_assert(sizeof(BackAbandonRecord) == 12, "abandon record");

// Only timeText is defined; it points to the stage's text (for event 73 the
// remaining wait time), owned by the re-open loop and valid during the call.
struct BackReopenRecord {
    u32 reserved[3]; // 0
    const char* timeText;
};
static_assert(offsetof(BackReopenRecord, timeText) == 16, "64-bit layout of the reopen record");

struct BackStatusRecord {
    u32 one;   // 1
    u32 zero;  // 0
    u32 phase; // BACK_STATUS_*
};
static_assert(sizeof(BackStatusRecord) == 12, "status record");

// ---- Restore events ----

constexpr int REST_EVT_NONE = 0;
constexpr int REST_EVT_FIRST = 1;
constexpr int REST_EVT_START = 1;         // processing starts, once per run
constexpr int REST_EVT_OBJ_BEGIN = 2;     // object about to be written
constexpr int REST_EVT_OBJ_DONE = 3;      // object written completely
constexpr int REST_EVT_OBJ_FAILED = 4;    // rc: the failure (159 skipped by a mount reply)
constexpr int REST_EVT_FILE_EXISTS = 5;   // question (replaceMode 1, rc 108) or notice (0)
constexpr int REST_EVT_DISK_FULL = 6;     // rc 111
constexpr int REST_EVT_ACCESS_DENIED = 7; // rc 106
constexpr int REST_EVT_MOUNT = 8;         // the server needs a volume mounted
constexpr int REST_EVT_END = 9;           // rc: the result of the run; reply not read
constexpr int REST_EVT_PROGRESS = 10;     // bytes, time and data kind
constexpr int REST_EVT_NO_DATA = 11;      // rc 14
constexpr int REST_EVT_READ_ONLY = 12;    // never raised by these engines
constexpr int REST_EVT_DIR_DONE = 13;     // never raised by these engines
constexpr int REST_EVT_TOO_LARGE = 14;    // larger than the destination supports
constexpr int REST_EVT_MOUNT_WAIT = 15;   // the engine now waits for the mount
constexpr int REST_EVT_NQR_ACCEPTED = 16; // waiting for the server's data
constexpr int REST_EVT_NO_RESTART = 17;   // rc 37: the restore cannot be restarted
constexpr int REST_EVT_LISTING = 18;      // another 1,000 objects found
constexpr int REST_EVT_EMPTY_LINK = 19;   // symbolic link with an empty target
constexpr int REST_EVT_REOPEN_LOST = 20;  // re-open stages 1 to 5
constexpr int REST_EVT_REOPEN_WAIT = 21;
constexpr int REST_EVT_REOPEN_UNUSABLE = 22;
constexpr int REST_EVT_REOPEN_DONE = 23;
constexpr int REST_EVT_REOPEN_GIVEN_UP = 24;
constexpr int REST_EVT_LAST = 24;

// Data kinds of event 10.
constexpr u32 REST_DATA_START = 0;      // start of an object's data
constexpr u32 REST_DATA_PLAIN = 1;      // plain data received and written
constexpr u32 REST_DATA_EXPANDED = 2;   // data written after expansion
constexpr u32 REST_DATA_COMPRESSED = 3; // compressed data received; also a mount wait (0 bytes)

// replaceMode values of RestNotifyInfo.
constexpr u32 REST_REPLACE_ASK = 1;         // raise event 5 as a question
constexpr u32 REST_REPLACE_LEFT_OUT = 3;    // event 5 as the list builder's notice

// Volume text of RestNotifyInfo where the server names no volume.
constexpr const char* REST_NO_VOLUME = "N/A";

// One per restore handle, zeroed with it and refilled for each object
// before an event about it. The texts and the spec belong to the engine.
struct RestNotifyInfo {
    u32 fsID;          // server file-space number
    char* srcHl;       // name on the server: path and name
    char* srcLl;
    char* destFs;      // name written under: file space, path, name
    char* destHl;
    char* destLl;
    attrib* attrP;     // the object's attribute block
    u32 objCountLow;   // event 18: objects found so far
    u32 objCountHigh;
    u32 replaceMode;   // REST_REPLACE_ASK: ask; replace-all / skip-all replies change it
    u32 skipAllDenied; // 1 after reply 905 to event 7
    u32 allowSkipVolume; // 1 in the no-query restore (reply 911 allowed)
    u32 mountFlag;     // always 1
    char* volumeName1; // volumes of a mount request, REST_NO_VOLUME when none
    char* volumeName2;
    SessionObject* sessP; // the restore's session
    char* reopenText;  // events 20 to 24, during the call only: the remaining wait time
    u32 destDiffers;   // 1 when written under another name than stored under
    FileSpec* destSpec; // the specification being written (events 5 and 7)
};

// ---- Replies ----

constexpr int EVR_GO_ON = 140;             // the ordinary reply to every event
constexpr int EVR_STOP = 101;              // the user quits: the operation ends with 101
constexpr int EVR_UNKNOWN_EVENT = 131;     // the client's backup callback, unknown event
constexpr int EVR_SKIP_OBJECT = 159;       // event 64: skip this object
constexpr int EVR_REPLACE = 141;           // event 5: replace this file
constexpr int EVR_KEEP = 142;              // event 5: skip this file
constexpr int EVR_RETRY = 143;             // events 6, 7: try again; event 17: start anew
constexpr int EVR_SKIP_FILE = 144;         // events 6, 7: skip this file
constexpr int EVR_ALL = 904;               // event 5: replace all; event 7: retry, replace read-only from now on
constexpr int EVR_SKIP_ALL = 905;          // events 5, 7: skip this and every later one of the kind
constexpr int EVR_MOUNT_WAIT_ASK = 908;    // wait for the mount, ask again next time
constexpr int EVR_MOUNT_WAIT = 909;        // wait for the mount, do not ask again
constexpr int EVR_MOUNT_SKIP = 910;        // event 8: skip this object
constexpr int EVR_MOUNT_SKIP_VOLUME = 911; // event 8, no-query restore: skip the volume pair
constexpr int EVR_MOUNT_SKIP_ALL = 912;    // skip this and every later object that needs a mount

// ---- Where a handle keeps its callback ----

// Embedded in BackupObj and in the TxnList it creates; its address is the
// handle that tlHandleReopenCallBack receives.
struct BackupEventSink {
    BackupEventCallback callback; // may be null
    void* callbackData;
};

// Embedded in RestoreObj, so the information block is allocated and zeroed
// with the handle; its address is the handle of rcHandleReopenCallBack.
struct RestoreEventSink {
    RestoreEventCallback callback; // may be null
    void* callbackData;
    RestNotifyInfo info;
};

// ---- Raising events ----
// Each returns the callback's reply, or EVR_GO_ON when the sink or its
// callback is null (nothing is called then).

int baRaiseEvent(const BackupEventSink* sink, int event, void* record);
// Event 67 with a BackProgressBlock built here.
int baRaiseProgress(const BackupEventSink* sink, u32 phase, u64 bytes, double microseconds, u8 dataKind);
// Event 68 with a BackExaminedRecord built here (the attributes are copied).
int baRaiseExamined(const BackupEventSink* sink, FileSpec* spec, const attrib* attr);
// Event 71; the reply is returned but is not to be acted on.
int baRaiseAbandon(const BackupEventSink* sink, int rc);
// Event 83 for a BACK_STATUS_* phase.
int baRaiseStatus(const BackupEventSink* sink, u32 phase);

// Any restore event but 10: info is the sink's block, rc the event's code.
int rcRaiseEvent(RestoreEventSink* sink, int event, int rc);
// Event 10: bytes split into the low and high word.
int rcRaiseProgress(RestoreEventSink* sink, u64 bytes, double microseconds, u32 dataKind);

// Prepares the information block of a new restore handle: the session,
// mount flag 1, the volume texts REST_NO_VOLUME and allowSkipVolume 1 for
// the no-query restore (noQuery non-zero), else 0.
void rcInitNotifyInfo(RestoreEventSink* sink, SessionObject* sess, u32 noQuery);

// The event numbers a callback must know: 64 to 73 and 80 to 83 for backup;
// 1 to 24 for restore.
int baIsBackupEvent(int event);
int rcIsRestoreEvent(int event);

// ---- Session re-open ----
// Stage routines for ReopenSess (protocol/signon.h); handle is the engine's
// sink. Stages 1 to 5 become backup events 72, 73, 80, 81, 82 or restore
// events 20 to 24; the text is the re-open loop's (the remaining wait at
// stage 2). The reply goes back to ReopenSess unchanged: at stages 1 and 2
// anything but 140 ends the re-open with that reply. A null handle, a sink
// without callback or an unknown stage give 140 without a call.
int tlHandleReopenCallBack(SessionObject* sess, u32 stage, void* handle, char* text);
// Also stores text in info.reopenText for the call and clears it after.
int rcHandleReopenCallBack(SessionObject* sess, u32 stage, void* handle, char* text);

// ---- Volume-mount questions ----
// The media-wait mode of an engine run starts as EVR_MOUNT_WAIT_ASK when
// TAPEPROMPT is yes (the restore engine also needs output that is not
// QUIET), else EVR_MOUNT_WAIT; the reply to each question becomes the new
// mode, so 909 and 912 hold for the rest of the operation.
int baInitMediaWaitMode(const optionBlock* opts);
int rcInitMediaWaitMode(const optionBlock* opts);
// 1 while the mode asks the question: 908 for backup; 908 or 910 for restore.
int baMediaWaitAsks(int mode);
int rcMediaWaitAsks(int mode);
