// Restore progress of the command-line client: the restore engine's event
// callback for RESTORE, RETRIEVE and RESTART RESTORE. It prints the object
// lines and the spinner, counts into the run statistics, holds the
// dialogues for an existing file, denied access, a full disk, a volume
// mount and a restore that cannot be restarted, logs the objects that fail,
// and lets the user stop with Q Q.
//
// The dialogues read their replies from standard input (CheckResp), so a
// pipe can answer them; end of standard input answers stop (101) at every
// one of them, so the engine writes nothing more and the file in hand keeps
// its original. A stop request (kxStopRequested) is answered with 101 on
// every event.
#pragma once

#include "cli/bvcstats.h"
#include "runtime/bvttypes.h"

struct RestNotifyInfo;
struct timerObject;

// Room of the operation's name (with its NUL).
constexpr size_t CG_OPERATION_TEXT_SIZE = 40;

// The callback data, one per command on the command's stack; the driver
// clears it to zero, then calls cgInitRestoreStatus.
struct cgRestoreStatus {
    char operationText[CG_OPERATION_TEXT_SIZE]; // 11139 RESTORE, 11140 otherwise (event 1)
    u64 objectSize;      // size of the object in hand (event 2)
    u64 progressBytes;   // its bytes counted for the spinner
    u16 spinnerIndex;    // next of the four spinner styles
    timerObject* spinnerTimer; // made at event 1
    timerObject* keyTimer;     // made at the first event when verbose
    u8 verbose;          // message mode VERBOSE
    u32 perfEnabled;     // test flag PERFMON
    PerformanceCounterData perfData;
};

// Sets verbose from the option block, and the performance record when
// PERFMON is set. Null is ignored.
void cgInitRestoreStatus(cgRestoreStatus* status);
// Destroys what the block still holds (timers, performance record); the
// driver calls it on every path after the engine. Null is ignored.
void cgCleanupRestoreStatus(cgRestoreStatus* status);
// The RestoreEventCallback.
int RestNotifyFunc(int event, RestNotifyInfo* info, void* status, int rc, u32 bytesLow, u32 bytesHigh,
                   double microseconds, u32 dataKind);

// Every this many restored objects the count is shown, whatever the mode.
constexpr u64 CG_RESTORED_EVERY = 50;
// Seconds of the spinner timer and of the key timer after an object began;
// the key timer's first interval.
constexpr u32 CG_REST_TIMER_SECONDS = 3;
constexpr u32 CG_REST_KEY_FIRST_SECONDS = 1;

// Messages of the restore progress and dialogues.
constexpr u32 CG_MSG_OP_RESTORE = 11139;
constexpr u32 CG_MSG_OP_RETRIEVE = 11140;
constexpr u32 CG_MSG_VERB_RESTORE = 11141;
constexpr u32 CG_MSG_VERB_RETRIEVE = 11142;
constexpr u32 CG_MSG_OBJECT = 11171;        // verb, size, server name (3)
constexpr u32 CG_MSG_OBJECT_TO = 11172;     // verb, size, server name (3), destination name (3)
constexpr u32 CG_MSG_RESTORED = 11120;
constexpr u32 CG_MSG_COUNT_RESTORED = 1896;
constexpr u32 CG_MSG_COUNT_RETRIEVED = 1897;
constexpr u32 CG_MSG_MOUNT_SKIPPED = 11550;
constexpr u32 CG_MSG_REST_FAILED = 11122;
constexpr u32 CG_MSG_QUESTION = 11400;
constexpr u32 CG_MSG_FILE_EXISTS = 11502;
constexpr u32 CG_MSG_DIR_EXISTS = 11503;
constexpr u32 CG_MSG_CHOOSE = 11401;
constexpr u32 CG_MSG_CH_REPLACE = 11404;
constexpr u32 CG_MSG_CH_REPLACE_ALL = 11405;
constexpr u32 CG_MSG_CH_SKIP = 11406;
constexpr u32 CG_MSG_CH_SKIP_ALL = 11408;
constexpr u32 CG_MSG_CH_RETRY = 11402;
constexpr u32 CG_MSG_CH_RETRY_ALL = 11403;
constexpr u32 CG_MSG_CH_SKIP_ALL_DENIED = 11407;
constexpr u32 CG_MSG_CH_RETRY_DISK = 11409;
constexpr u32 CG_MSG_CH_STOP = 11410;
constexpr u32 CG_MSG_PROMPT_CHOICE = 11422; // five replies
constexpr u32 CG_MSG_PROMPT_DISK = 11420;   // three replies
constexpr u32 CG_MSG_FILE_KEPT = 11134;
constexpr u32 CG_MSG_DIR_KEPT = 11136;
constexpr u32 CG_MSG_ACCESS_DENIED = 11500;
constexpr u32 CG_MSG_LOG_DENIED = 14007;
constexpr u32 CG_MSG_DISK_FULL = 11501;
constexpr u32 CG_MSG_LOG_DISK_FULL = 14009;
constexpr u32 CG_MSG_OP_DONE = 11160;
constexpr u32 CG_MSG_OP_FAILED = 11161;
constexpr u32 CG_MSG_NO_DATA = 14035;
constexpr u32 CG_MSG_DIR_RESTORED = 11146;
constexpr u32 CG_MSG_TOO_LARGE = 14026;
constexpr u32 CG_MSG_MOUNT_WAITS = 11121;
constexpr u32 CG_MSG_WAIT_FOR_DATA = 1247;
constexpr u32 CG_MSG_NO_RESTART = 1249;
constexpr u32 CG_MSG_NO_RESTART_ASK = 1250;
constexpr u32 CG_MSG_LISTED = 1899;
constexpr u32 CG_MSG_EMPTY_LINK = 1805;
constexpr u32 CG_MSG_UNKNOWN_REST_EVENT = 14027;
