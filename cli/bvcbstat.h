// Backup progress of the command-line client: the backup engine's event
// callback for INCREMENTAL, SELECTIVE, ARCHIVE and DELETE ARCHIVE. It prints
// the object lines and the spinner, counts into the run statistics, holds
// the volume-mount dialogue, deletes local files once their archive
// transaction is committed (DELETEFILES), and lets the user stop with Q Q.
// A stop request (kxStopRequested) is answered with 101 on every event, so
// the engine ends and no reopen of a lost session follows.
#pragma once

#include "cli/bvcstats.h"
#include "runtime/bvttypes.h"

struct SessionObject;
struct timerObject;

// The callback data, one per command on the command's stack.
struct cgBackupStatus {
    bvtcStatRec* statVar;
    u64 objectSize;     // size of the object in hand (event 64)
    u64 progressBytes;  // its bytes counted for the spinner
    u8 verbose;         // message mode VERBOSE at creation
    u32 stdoutRedirected;
    u32 mountReply;     // last reply of the mount dialogue
    u32 failedCount;    // objects reported failed by this command
    timerObject* spinnerTimer;
    u16 spinnerIndex;   // next of the four spinner styles
    u32 screenRows, screenCols;
    timerObject* keyTimer;
    u32* allSucceededP; // the control block's allSucceeded
    SessionObject* session;
    u32 perfEnabled;    // test flag PERFMON
    PerformanceCounterData perfData;
};

// Seconds between spinner redraws and between looks at the keyboard.
constexpr u32 CG_TIMER_SECONDS = 3;
constexpr int CG_PROGRESS_STYLES = 4;
extern const char progressStyles[CG_PROGRESS_STYLES][20];
// Adds bytes to the object's progress and, when the spinner's timer has
// popped, shows the percentage (at most 99) in the next spinner style and
// steps back over it.
void cgProgressTick(timerObject* spinner, u16* spinnerIndex, u64* progressBytes, u64 bytes, u64 objectSize);

// Fills the block from the option block and the control block; both
// timers made. Null is ignored.
void cgInitBackupStatus(cgBackupStatus* status);
// Destroys the timers and the performance record. Null is ignored.
void cgCleanupBackupStatus(cgBackupStatus* status);
// The BackupEventCallback: the event's handler, then the quit key.
int BackNotifyFunc(int event, void* record, void* status);

// Messages of the progress lines.
constexpr u32 CG_MSG_RETRY = 11123;
constexpr u32 CG_MSG_SIZE_NAME = 11167;
constexpr u32 CG_MSG_DELETED = 11137;
constexpr u32 CG_MSG_EXCLUDED = 1115;
constexpr u32 CG_MSG_FAILED = 1228;
constexpr u32 CG_MSG_NOT_OWNER = 1136;
constexpr u32 CG_MSG_CHANGED = 14037;
constexpr u32 CG_MSG_TXN_ENDED = 1312;
constexpr u32 CG_MSG_SENT = 11119;
constexpr u32 CG_MSG_VANISHED = 11116;
constexpr u32 CG_MSG_CHANGED_SENT = 11117;
constexpr u32 CG_MSG_GREW = 11118;
constexpr u32 CG_MSG_SEND_FAILED = 11122;
constexpr u32 CG_MSG_MOUNT_WAIT = 1114;
constexpr u32 CG_MSG_PROCESSED = 1898;
constexpr u32 CG_MSG_QUIT_AGAIN = 11350;
constexpr u32 CG_PROCESSED_EVERY = 500;
