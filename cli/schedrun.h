// The client scheduler of the command-line client (SCHEDULE): asks the
// server for the node's next scheduled operation (polling every
// QUERYSCHEDPERIOD hours, or prompted: listening until the server calls),
// waits for its start window, runs it as a client command line through the
// program's run-command callback or as an operating-system command, runs the
// pre- and post-schedule commands, reports start and result to the server
// and starts again. It can hand the waiting to an external timer through a
// timer file.
//
// What the server sends is taken as data: the scheduled command line is run
// as given, never read from standard input; it may not start the
// interactive loop; its options may not move the scheduler's session to
// another node or server; the server's overrides of MAXCMDRETRIES,
// RETRYPERIOD and QUERYSCHEDPERIOD go through their options' rules. A
// PASSWORD option in a scheduled line is shown as "****" wherever the line
// is shown or logged.
#pragma once

#include "protocol/cusched.h"
#include "runtime/bvttypes.h"
#include "runtime/timer.h"

struct SessionObject;
struct AcceptorObj;
struct SchedObj;
struct optionBlock;

// The run-command callback: 0 and 4 are success.
typedef int (*SchedRunCmdFn)(char* line, void* data);

enum SchedStateCode : u32 {
    SCHED_NONE = 0,
    SCHED_SLEEP_REFRESH = 1,
    SCHED_SLEEP_EXECUTE = 2,
    SCHED_SLEEP_RETRY = 3,
    SCHED_QUERY = 4,
    SCHED_EXECUTE = 5,
    SCHED_WAIT_FOR_SERVER = 6,
    SCHED_WRITE_SLEEP = 7,
    SCHED_STOP = 8
};

// Results of the mode check of a query.
constexpr int RC_SCHED_SERVER_PROMPTED = 303; // polling client, server mode 3
constexpr int RC_SCHED_MODE_POLL_BAD = 304;   // polling client, another server mode
constexpr int RC_SCHED_MODE_PROMPT_BAD = 305; // prompted client, server mode not 0 or 2

constexpr size_t SCHED_CMD_BUFFER_SIZE = 1025;
constexpr size_t SCHED_CMDLINE_SIZE = 2048;
constexpr size_t SCHED_ADDRESS_SIZE = 65;
constexpr size_t SCHED_PORT_SIZE = 35;

struct SchedState {
    u32 state;
    SchedRecord rec;
    u16 modeInUse;   // CU_SCHED_MODE_POLLING or CU_SCHED_MODE_PROMPTED
    u16 modeAgreed;
    u32 lastSchedMode;
    u16 maxCmdRetries;
    u16 retryPeriod;      // minutes
    u16 querySchedPeriod; // hours
    u32 running;
    u32 minutesToSleep;
    timerObject* sleepTimer;
    u32 blockingSleep;
    u32 externalTimer;
    char* timerFile; // owned
    u32 executeNow;
    SessionObject* session;
    SchedRunCmdFn runCmd;
    void* runCmdData;
    kxSleepCallback sleepCallback;
    void* sleepData;
    char clientAddress[SCHED_ADDRESS_SIZE];
    char listenPort[SCHED_PORT_SIZE];
    AcceptorObj* acceptor; // owned
    char preCmd[SCHED_CMD_BUFFER_SIZE];
    char postCmd[SCHED_CMD_BUFFER_SIZE];
    SchedObj* self;
    int lastResult;       // result of the last step
    u32 listenFailing;    // prompted mode: a run of listening failures is going on
};

struct SchedObj {
    /* 0 */ int (*InitScheduler)(SchedObj* obj);
    /* 1 */ int (*Scheduler)(SchedObj* obj);
    /* 2 */ int (*DoState)(SchedObj* obj);
    /* 3 */ int (*ExecuteSchedule)(SchedObj* obj);
    /* 4 */ int (*QueryPendingSchedule)(SchedObj* obj);
    /* 5 */ SchedRecord* (*GetCurrentSchedule)(SchedObj* obj);
    /* 6 */ void (*UseImmediateSleeps)(SchedObj* obj, u32 flag);
    /* 7 */ void (*UseExternalTimer)(SchedObj* obj, const char* fileName);
    /* 8 */ int (*QuerySchedules)(SessionObject* sess);
    SchedState* state;
};

// New scheduler object over the session, or null when memory is short.
SchedObj* new_SchedObj(SessionObject* sess, SchedRunCmdFn runCmd, void* runCmdData, kxSleepCallback sleepCallback,
                       void* sleepData);
// Frees the timer-file name, ends and deletes the acceptor, frees the object.
void delete_SchedObj(SchedObj* obj);

// Installed in the session's reopen slot while the scheduler runs.
int ReopenSchedSessionHandler(SessionObject* sess);

// Applies one server override (MAXCMDRETRIES, RETRYPERIOD or
// QUERYSCHEDPERIOD) through the option's own rules. A negative value is no
// override (1, nothing changed); a value the option refuses is logged to the
// error log and the value in force kept (0); else applied to the option
// block and *target (1).
int schedApplyOverride(const char* keyword, i16 value, u16* target);

// ---- Test-only ----
// The length of one scheduler second in milliseconds, for every wait of the
// scheduler (its sleeps and the acceptor's pause); 1000 unless a test build
// of the program shortens it. Returns the length in force before.
u32 schedSetTestSecond(u32 milliseconds);
// Makes every refresh of the local file-system list before a scheduled
// command fail with rc (0: the real refresh runs).
void schedSetTestLocalFsFailure(int rc);
