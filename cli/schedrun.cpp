// The client scheduler: its object, the state machine of queries, sleeps,
// runs and reports, the prompted wait on the acceptor, the pre- and
// post-schedule commands and the timer file.
#include "cli/schedrun.h"

#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/clcparse.h"
#include "cli/schedobj.h"
#include "filesys/fmparse.h"
#include "protocol/acceptor.h"
#include "protocol/cuoptset.h"
#include "protocol/cusignon.h"
#include "protocol/session.h"
#include "protocol/sessdata.h"
#include "protocol/signon.h"
#include "runtime/bvtmem.h"
#include "runtime/date.h"
#include "runtime/errlog.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/optblock.h"
#include "runtime/optcb.h"
#include "runtime/optobj.h"
#include "runtime/psargs.h"
#include "runtime/psproc.h"
#include "runtime/trace.h"

namespace {

constexpr u32 MSG_QUERYING = 11235;
constexpr u32 MSG_SLEEP_RETRY = 11236;
constexpr u32 MSG_SLEEP_EXECUTE = 11237;
constexpr u32 MSG_EXECUTING = 11238;
constexpr u32 MSG_SLEEP_REFRESH = 11239;
constexpr u32 MSG_CMD_RETRY_WAIT = 11240;
constexpr u32 MSG_CMD_RETRYING = 11241;
constexpr u32 MSG_RESULT_RETRY_WAIT = 11242;
constexpr u32 MSG_RESULT_RETRYING = 11243;
constexpr u32 MSG_WAIT_ONE_MINUTE = 11244;
constexpr u32 MSG_WAIT_MINUTES = 11245;
constexpr u32 MSG_NOTHING_PENDING = 11246;
constexpr u32 MSG_SCHED_SUCCEEDED = 11266;
constexpr u32 MSG_SENDING_RESULTS = 11267;
constexpr u32 MSG_WAIT_ONE_HOUR = 11268;
constexpr u32 MSG_WAIT_HOURS = 11269;
constexpr u32 MSG_AND_ONE_MINUTE = 11270;
constexpr u32 MSG_AND_MINUTES = 11271;
constexpr u32 MSG_AND_NO_MINUTES = 11272;
constexpr u32 MSG_STOPPED = 11276;
constexpr u32 MSG_OS_CMD = 11282;
constexpr u32 MSG_OS_CMD_STATUS = 11283;
constexpr u32 MSG_RESULTS_SENT = 11333;
constexpr u32 MSG_PROMPT_NEEDS_TCP = 11334;
constexpr u32 MSG_USING_POLLING = 11335;
constexpr u32 MSG_MODE_POLL_BAD = 11336;
constexpr u32 MSG_MODE_PROMPT_BAD = 11337;
constexpr u32 MSG_WAITING_FOR_SERVER = 11338;
constexpr u32 MSG_PASSWORD_EXPIRED = 11344;
constexpr u32 MSG_QUERY_BEGINS_LOG = 11430;
constexpr u32 MSG_QUERY_ENDS_LOG = 11431;
constexpr u32 MSG_SESSION_REOPENED = 14900;
constexpr u32 MSG_SCHED_FAILED = 1512;
constexpr u32 MSG_REFRESH_FAILED = 1806;
constexpr u32 MSG_UNKNOWN_ACTION = 1813;
constexpr u32 MSG_START_FAILED = 1814;
constexpr u32 MSG_START_REFUSED = 1815;
constexpr u32 MSG_BAD_SCHEDMODE = 1816;
constexpr u32 MSG_SERVER_PROMPTED = 1819;
constexpr u32 MSG_NO_OPERAND = 1820;
constexpr u32 MSG_CMD_NOT_STARTED = 1821;
constexpr u32 MSG_BAD_VALUE = 1038;
constexpr u32 MSG_OVERRIDE_REFUSED = 22310;
constexpr u32 MSG_LISTEN_FAILING = 22311;
constexpr u32 MSG_LISTEN_AGAIN = 22312;

constexpr const char* ACTION_COMMAND = "Command";
// The options text of a schedule holds options only: each begins with this.
constexpr char OPTION_PREFIX = '-';
// Seconds between attempts to listen again in prompted mode.
constexpr u32 LISTEN_RETRY_SECONDS = 5;
// Characters of the timer file's first line that are read.
constexpr size_t TIMER_FIRST_LINE = 9;
constexpr u8 EVENT_TO_SERVER = 8;
constexpr i16 SCHED_OVERRIDE_MAX = 9999;

// Real milliseconds in one scheduler second. At 1000 schedSleep passes the wait to bvtSleep; any
// other value, set through schedSetTestSecond, selects the scaled loop in schedSleep.
u32 g_secondMs = 1000;
// A test build's failure of the local file-system refresh (0: none).
int g_localFsFailure = 0;
// Shortest round of a scaled sleep, in real milliseconds.
constexpr double SCHED_MIN_ROUND_MS = 20;

// Scheduler seconds as real milliseconds.
double nowMs()
{
    // The monotonic clock is not moved when the system time is set, so a clock change neither
    // shortens nor prolongs a sleep. 2 seconds and 500000000 nanoseconds give 2500.0.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// bvtSleep at the scheduler's second: the same events, with each round
// lasting at most one scheduler second.
int schedSleep(SchedState* st, u32 seconds)
{
    if (g_secondMs == 1000)
        return bvtSleep(seconds, st->sleepCallback, st->sleepData);
    kxSleepCallback cb = st->sleepCallback;
    timerObject* timer = kxCreateTimer();
    if (timer != nullptr)
        kxStartTimer(timer, seconds);
    // The end is fixed once, so delays in single rounds do not add up. With a scheduler second of
    // 10 ms, 60 seconds end after 600 ms, and the callback is polled about every 20 ms, the
    // shortest round.
    double end = nowMs() + (double)seconds * g_secondMs;
    if (cb != nullptr)
        cb(KX_SLEEP_START, timer, st->sleepData);
    int result = 1;
    for (;;) {
        if (cb != nullptr && cb(KX_SLEEP_POLL, timer, st->sleepData) == KX_SLEEP_STOP) {
            result = 0;
            break;
        }
        double left = end - nowMs();
        // A sleep of 0 seconds has no end of its own: only KX_SLEEP_STOP from the callback leaves
        // the loop. The poll comes before this test, so a stop that arrives as the time runs out
        // still gives 0.
        if (seconds > 0 && left <= 0)
            break;
        if (cb != nullptr)
            cb(KX_SLEEP_SHOW, timer, st->sleepData);
        // A round lasts a scheduler second, but never less than a few real
        // milliseconds: the end stays exact, only the polling is coarser.
        double round = g_secondMs < SCHED_MIN_ROUND_MS ? SCHED_MIN_ROUND_MS : (double)g_secondMs;
        double step = seconds == 0 || left > round ? round : left;
        // Splits milliseconds into whole seconds and nanoseconds: 1500 becomes 1 second and
        // 500000000 nanoseconds. The second field must stay below one full second, or nanosleep
        // rejects the value.
        timespec ts{(time_t)(step / 1000), (long)((step - (double)(time_t)(step / 1000) * 1000) * 1e6)};
        nanosleep(&ts, nullptr);
    }
    if (cb != nullptr)
        cb(result == 1 ? KX_SLEEP_RAN_OUT : KX_SLEEP_STOPPED, timer, st->sleepData);
    kxDestroyTimer(timer);
    return result;
}

// The options text as it may be shown and logged: secrets masked.
void masked(const char* text, char* out, size_t size) { psMaskSecrets(text, &clcSecretRule, out, size); }

SchedState* stateOf(SchedObj* obj) { return obj->state; }

optionBlock* optionsOf(SchedState* st) { return st->session->sessGetOptions(st->session); }

void copySettings(SchedState* st)
{
    // Negative options become 0 before they are narrowed; a plain cast to u16 would turn -1 into
    // 65535.
    const optionBlock* o = optionsOf(st);
    st->querySchedPeriod = (u16)(o->querySchedPeriod < 0 ? 0 : o->querySchedPeriod);
    st->maxCmdRetries = (u16)(o->maxCmdRetries < 0 ? 0 : o->maxCmdRetries);
    st->retryPeriod = (u16)(o->retryPeriod < 0 ? 0 : o->retryPeriod);
}

// Signed on: closed with SignOff (unless the error flag is set); a session
// opened for the server's contact is closed the same way; then terminated.
void CloseSchedSession(SchedState*, SessionObject* sess)
{
    // Each step asks the session for its state first, so callers may use this without knowing how
    // far the session got, for instance after a CheckSession that failed halfway.
    if (sess->sessIsSignedOn(sess) || sess->sessIsOpened(sess))
        sess->sessClose(sess);
    if (sess->sessIsInit(sess))
        sess->sessTerminate(sess);
}

// Announces a wait and carries it out; 1 when the time ran out, 0 when the callback stopped it. 90
// minutes print the one-hour message and then 11271 with 30, and sleep 5400 seconds. A wait that
// is meant to end needs at least one minute, because a sleep of 0 seconds lasts until it is
// stopped.
int NightyNight(SchedState* st, u32 minutes)
{
    if (minutes >= 60) {
        u32 hours = minutes / 60, rest = minutes % 60;
        if (hours == 1)
            nlprintf(MSG_WAIT_ONE_HOUR);
        else
            nlprintf(MSG_WAIT_HOURS, hours);
        if (rest == 0)
            nlprintf(MSG_AND_NO_MINUTES);
        else if (rest == 1)
            nlprintf(MSG_AND_ONE_MINUTE);
        else
            nlprintf(MSG_AND_MINUTES, rest);
    } else if (minutes == 1) {
        nlprintf(MSG_WAIT_ONE_MINUTE);
    } else {
        nlprintf(MSG_WAIT_MINUTES, minutes);
    }
    // The wait may last hours, and without the flush the message could sit in the output buffer
    // until it is over.
    std::fflush(stdout);
    return schedSleep(st, minutes * 60);
}

void ProcessGetSchedErr(SchedState*, int rc)
{
    // The query's own refusals (an unknown action, a mode the server does
    // not agree to) were told already; the general 1029 would misname them.
    if (rc == RC_SCHED_BAD_ACTION || rc == RC_SCHED_SERVER_PROMPTED || rc == RC_SCHED_MODE_POLL_BAD ||
        rc == RC_SCHED_MODE_PROMPT_BAD)
        return;
    u32 msg;
    // Codes 51 to 59 and 61 to 63 lie in step with their messages, so 52 gives 1352. From 64 on
    // the order differs (64 gives 1365, 65 gives 1364), which is why those are listed one by one.
    // Codes without an entry, such as 60 and 68, fall through to 1029.
    if (rc >= 51 && rc <= 59)
        msg = 1300 + (u32)rc;
    else if (rc >= 61 && rc <= 63)
        msg = 1300 + (u32)rc;
    else if (rc == 64)
        msg = 1365;
    else if (rc == 65)
        msg = 1364;
    else if (rc == 66)
        msg = 1366;
    else if (rc == 67)
        msg = 1368;
    else if (rc == 69)
        msg = 1369;
    else if (rc == 70)
        msg = 1367;
    else if (rc == 174)
        msg = 1023;
    else if (rc == RC_COMM_FAILED)
        msg = 1017;
    else
        msg = 1029;
    nlfprintf(stderr, msg, "");
    std::fflush(stderr);
}

// Stops the listening, if it is open, before the acceptor is deleted. The pointer is cleared
// afterwards, so a second call does nothing.
void endAcceptor(SchedState* st)
{
    if (st->acceptor == nullptr)
        return;
    if (st->acceptor->priv.listeningOpen)
        st->acceptor->acceptorTerm(st->acceptor);
    delete_AcceptorObj(st->acceptor);
    st->acceptor = nullptr;
}

// Records the wanted mode in lastSchedMode and the mode that can really be used in modeInUse.
// Anything that prevents prompted mode ends in polling, so the scheduler can go on in every case.
// Only a failed acceptor gives a non-zero result, and both callers go on without looking at it.
int InitSchedulerMode(SchedObj* obj, optionBlock* opts)
{
    SchedState* st = stateOf(obj);
    st->lastSchedMode = (u32)opts->schedMode;
    if (opts->schedMode != CU_SCHED_MODE_PROMPTED) {
        endAcceptor(st);
        if (opts->schedMode != CU_SCHED_MODE_POLLING) {
            nlprintf(MSG_BAD_SCHEDMODE);
            nlprintf(MSG_USING_POLLING);
        }
        st->modeInUse = CU_SCHED_MODE_POLLING;
        return 0;
    }
    u16 method = (u16)(opts->commMethod & 0xFFFF);
    if (method != COMM_TCPIP && method != COMM_FYXIO) {
        nlprintf(MSG_PROMPT_NEEDS_TCP);
        nlprintf(MSG_USING_POLLING);
        st->modeInUse = CU_SCHED_MODE_POLLING;
        return 0;
    }
    // An acceptor from an earlier call must be gone before the new one starts to listen, since
    // both take their settings from the same kind of option block.
    endAcceptor(st);
    st->acceptor = new_AcceptorObj(nullptr, nullptr, method, 0, opts);
    int rc = st->acceptor != nullptr ? st->acceptor->acceptorInit(st->acceptor, nullptr) : RC_NO_MEMORY;
    if (rc != 0) {
        delete_AcceptorObj(st->acceptor);
        st->acceptor = nullptr;
        nlprintf(MSG_USING_POLLING);
        st->modeInUse = CU_SCHED_MODE_POLLING;
        return rc;
    }
    st->modeInUse = CU_SCHED_MODE_PROMPTED;
    char value[ACCEPTOR_VALUE_SIZE] = "";
    // Address and port are read only after acceptorInit has succeeded. They are kept as text in
    // the state because QueryPendingSchedule passes them to cuGetSchedCmd with each query.
    st->acceptor->acceptorGetValue(st->acceptor, ACCEPTOR_VALUE_ADDRESS, value);
    std::snprintf(st->clientAddress, sizeof st->clientAddress, "%s", value);
    value[0] = '\0';
    st->acceptor->acceptorGetValue(st->acceptor, ACCEPTOR_VALUE_PORT, value);
    std::snprintf(st->listenPort, sizeof st->listenPort, "%.*s", (int)(sizeof st->listenPort - 1), value);
    return 0;
}

void logSchedText(u32 msg)
{
    char text[NL_MSG_BUFFER_SIZE];
    nlsprintf(text, msg);
    LogSchedMsg(text);
}

// Makes one query: checks the session, fetches the server's option set, adjusts the mode to it,
// and only then asks for the schedule. The option set must come first because the mode in use goes
// into the request.
int QueryPendingSchedule(SchedObj* obj)
{
    SchedState* st = stateOf(obj);
    SessionObject* sess = st->session;
    int rc = CheckSession(sess, 0);
    if (rc != 0) {
        if (Trace[TR_SESSION])
            trPrintf(TR_POS, "QueryPendingSchedule: session check failed, rc = %d\n", rc);
        return rc;
    }
    if (sess->sessTestFuncMap(sess, CU_FUNC_OPTION_SET)) {
        rc = optSendQuery(sess);
        // A result of 2 from the option query is not treated as a failure; any other non-zero code
        // ends the query before a schedule is requested.
        if (rc == 2)
            rc = 0;
        if (rc != 0) {
            trLogPrintf(TR_POS, TR_GENERAL, "QueryPendingSchedule: the server's option set failed, rc = %d\n", rc);
            return rc;
        }
    }
    optionBlock* opts = optionsOf(st);
    // The second comparison prevents endless repeats. If prompted mode was wanted but polling had
    // to be used, the option differs from modeInUse at every query; since it equals lastSchedMode,
    // the set-up and its messages are not run again until the option itself changes.
    if ((u32)opts->schedMode != st->modeInUse && (u32)opts->schedMode != st->lastSchedMode)
        InitSchedulerMode(obj, opts);
    st->lastSchedMode = (u32)opts->schedMode;

    logSchedText(MSG_QUERY_BEGINS_LOG);
    rc = cuGetSchedCmd(sess, &st->rec, st->modeInUse, st->listenPort, st->clientAddress);
    if (rc == 0) {
        schedApplyOverride("MAXCMDRETRIES", st->rec.maxCmdRetries, &st->maxCmdRetries);
        schedApplyOverride("RETRYPERIOD", st->rec.retryPeriod, &st->retryPeriod);
        schedApplyOverride("QUERYSCHEDPERIOD", st->rec.querySchedPeriod, &st->querySchedPeriod);
        // Polling accepts 0 and 1 from the server, prompted mode 0 and 2; a 3 received while
        // polling has its own error code. modeAgreed changes only on agreement. The overrides
        // above are already applied by then and stay in force even when the mode is refused.
        u32 mode = st->rec.schedMode;
        if (st->modeInUse == CU_SCHED_MODE_POLLING) {
            if (mode == 0 || mode == 1)
                st->modeAgreed = CU_SCHED_MODE_POLLING;
            else
                rc = mode == 3 ? RC_SCHED_SERVER_PROMPTED : RC_SCHED_MODE_POLL_BAD;
        } else {
            if (mode == 0 || mode == 2)
                st->modeAgreed = CU_SCHED_MODE_PROMPTED;
            else
                rc = RC_SCHED_MODE_PROMPT_BAD;
        }
    }
    logSchedText(MSG_QUERY_ENDS_LOG);
    if (rc != 0 && Trace[TR_GENERAL])
        trPrintf(TR_POS, "QueryPendingSchedule: rc = %d\n", rc);
    return rc;
}

// Runs the query, tells its outcome and chooses the next state. The result is non-zero only when
// the scheduler has to stop; other failures are told here and return 0 with a retry sleep as the
// next state.
int HandleQueryState(SchedObj* obj, u32* next)
{
    SchedState* st = stateOf(obj);
    nlprintf(MSG_QUERYING);
    std::fflush(stdout);
    int rc = QueryPendingSchedule(obj);
    if (rc == 0) {
        if (st->rec.schedNameLen > 0)
            DisplayCmd((int)st->state, &st->rec);
        else
            nlprintf(MSG_NOTHING_PENDING);
    } else if (rc == 52) {
        nlprintf(MSG_PASSWORD_EXPIRED);
    } else if (rc == RC_SCHED_SERVER_PROMPTED) {
        nlprintf(MSG_SERVER_PROMPTED);
    } else if (rc == RC_SCHED_MODE_POLL_BAD) {
        nlprintf(MSG_MODE_POLL_BAD);
    } else if (rc == RC_SCHED_MODE_PROMPT_BAD) {
        nlprintf(MSG_MODE_PROMPT_BAD);
    } else if (rc == RC_SCHED_BAD_ACTION) {
        // Not run; the query is made again after RETRYPERIOD, and the server
        // offers its next schedule once this one's window has closed.
        nlfprintf(stderr, MSG_UNKNOWN_ACTION, st->rec.schedName);
        std::fflush(stderr);
    }
    // These three codes end the scheduler instead of leading to a retry. The code travels through
    // DoState and becomes the result of Scheduler.
    if (rc == 52 || rc == 53 || rc == 137) {
        ProcessGetSchedErr(st, rc);
        st->running = 0;
        *next = SCHED_STOP;
        return rc;
    }
    if (rc != 0) {
        ProcessGetSchedErr(st, rc);
        // The session is not held open over the retry wait; CheckSession sets it up again for the
        // next query.
        CloseSchedSession(st, st->session);
        st->minutesToSleep = st->retryPeriod;
        *next = SCHED_SLEEP_RETRY;
        return 0;
    }
    // The overrides just applied are in the option block and the state.
    copySettings(st);
    // The option is in hours, the sleeps are in minutes. With 12 hours the period is 720: a
    // schedule due in 90 minutes is slept for and then run without another query, while one due in
    // 800 minutes leads to a sleep of 720 and a new query.
    u32 period = (u32)st->querySchedPeriod * 60;
    bool pending = st->rec.schedNameLen > 0;
    if ((pending && st->rec.minutesToStart == 0) || (pending && st->executeNow)) {
        // The flag stands for one run only. Left set, it would make the next pending schedule
        // start before its time. The session stays open on this path, and DoCommand goes on with
        // it.
        st->executeNow = 0;
        *next = SCHED_EXECUTE;
    } else if (st->modeAgreed == CU_SCHED_MODE_PROMPTED) {
        *next = SCHED_WAIT_FOR_SERVER;
    } else {
        CloseSchedSession(st, st->session);
        if (pending && st->rec.minutesToStart <= period) {
            st->minutesToSleep = st->rec.minutesToStart;
            // With an external timer the process does not sleep. It leaves the minutes and the
            // schedule in the timer file and stops, and executeNow decides whether writeTimerFile
            // adds EXECUTE to the first line.
            if (st->externalTimer) {
                st->executeNow = 1;
                *next = SCHED_WRITE_SLEEP;
            } else {
                *next = SCHED_SLEEP_EXECUTE;
            }
        } else {
            st->minutesToSleep = period;
            if (st->externalTimer) {
                st->executeNow = 0;
                *next = SCHED_WRITE_SLEEP;
            } else {
                *next = SCHED_SLEEP_REFRESH;
            }
        }
    }
    return 0;
}

// Sleeping states: the message, then the wait; the timer stays only while a
// wait is going on, which with blocking sleeps never outlasts the call.
void sleepState(SchedState* st, u32 msg, u32 after, u32* next)
{
    nlprintf(msg);
    std::fflush(stdout);
    // A stopped wait gives 0, which both ends the loop in Scheduler and selects SCHED_STOP instead
    // of the state that would follow the sleep.
    st->running = (u32)NightyNight(st, st->minutesToSleep);
    *next = st->running ? after : SCHED_STOP;
}

int osCmdExecute(SchedState*, const char* command, int wait)
{
    int status = psCmdExecute(command, wait);
    if (status == PS_CMD_FORK_FAILED) {
        nlprintf(MSG_CMD_NOT_STARTED, command);
        return 0;
    }
    return status;
}

void runScheduleCommand(SchedState* st, const char* command, int wait)
{
    if (command == nullptr || command[0] == '\0')
        return;
    nlprintf(MSG_OS_CMD, command);
    // Flushed before the command starts, so that this line comes ahead of the command's own output
    // when both go to the same file.
    std::fflush(stdout);
    int status = osCmdExecute(st, command, wait);
    if (wait)
        nlprintf(MSG_OS_CMD_STATUS, status);
}

// The pre- or post-schedule command: the schedule's own when it brought one,
// else the waited-for option, else the not-waited-for one.
void prePostCommand(SchedState* st, bool pre)
{
    optionBlock* o = optionsOf(st);
    // Tested before the choice below, so it holds back the schedule's own commands as well as
    // those from the options.
    if (o->blockCmd)
        return;
    // The S_ fields describe the current schedule only. takeScheduleCommands has to fill them
    // before the first call for that schedule.
    if (pre ? o->S_PreCmd : o->S_PostCmd) {
        runScheduleCommand(st, pre ? o->S_preScheduleCmd : o->S_postScheduleCmd,
                           (int)(pre ? o->S_waitforPreCmd : o->S_waitforPostCmd));
        return;
    }
    const char* waited = pre ? o->preScheduleCmd : o->postScheduleCmd;
    if (waited[0] != '\0')
        runScheduleCommand(st, waited, 1);
    else
        runScheduleCommand(st, pre ? o->preNScheduleCmd : o->postNScheduleCmd, 0);
}

// The schedule's own pre- and post-schedule commands from its options.
void takeScheduleCommands(SchedState* st, const char* line)
{
    optionBlock* o = optionsOf(st);
    // Cleared for every schedule, or the commands of the previous one would run again.
    o->S_PreCmd = o->S_PostCmd = 0;
    char* preN = nullptr;
    char* pre = nullptr;
    char* postN = nullptr;
    char* post = nullptr;
    PreScanRow rows[] = {{"PRENSCHEDULECMD", &preN, 4},
                         {"PRESCHEDULECMD", &pre, 4},
                         {"POSTNSCHEDULECMD", &postN, 5},
                         {"POSTSCHEDULECMD", &post, 5},
                         {nullptr, nullptr, 0}};
    // Leaves an allocated string in the pointer of each option it finds; the four are freed at the
    // end of this function. The commands are therefore copied to the state's buffers, to which
    // InitScheduler has pointed the option block.
    clPreScan(rows, line);
    o->S_waitforPreCmd = o->waitforPreCmd;
    o->S_waitforPostCmd = o->waitforPostCmd;
    if (pre != nullptr || preN != nullptr) {
        o->S_PreCmd = 1;
        // When the schedule names both forms, the waited-for one wins and the other is ignored.
        o->S_waitforPreCmd = pre != nullptr ? 1 : 0;
        std::snprintf(st->preCmd, sizeof st->preCmd, "%s", pre != nullptr ? pre : preN);
    }
    if (post != nullptr || postN != nullptr) {
        o->S_PostCmd = 1;
        o->S_waitforPostCmd = post != nullptr ? 1 : 0;
        std::snprintf(st->postCmd, sizeof st->postCmd, "%s", post != nullptr ? post : postN);
    }
    for (char* v : {preN, pre, postN, post})
        if (v != nullptr)
            BVT_FREE(v);
}

// Tells the result and sends it until the server takes it. Lost sessions are tried again without
// limit, with a wait of querySchedPeriod hours in between. 1 means that the scheduler goes on,
// also when the report was given up; 0 means that the wait was stopped.
int ReportResults(SchedState* st, SessionObject* sess, i16 result)
{
    const char* name = st->rec.schedName;
    if (result != 0)
        nlprintf(MSG_SCHED_FAILED, name, (int)result);
    else
        nlprintf(MSG_SCHED_SUCCEEDED, name);
    nlprintf(MSG_SENDING_RESULTS, name);
    std::fflush(stdout);
    int running = 1;
    for (;;) {
        int rc = CheckSession(sess, 0);
        // Widened with its sign first: a result of -1 is passed as 4294967295, not as 65535.
        if (rc == 0)
            rc = cuSendSchedResult(sess, &st->rec, (u32)(i32)result);
        if (rc == 0)
            break;
        // A refusal or a reply that cannot be read would come again: the
        // report is given up and the scheduler goes on.
        if (rc == RC_SCHED_NOT_CONFIRMED || rc == 136) {
            trLogPrintf(TR_POS, TR_GENERAL, "ReportResults: the result of '%s' was not taken, rc = %d\n", name, rc);
            CloseSchedSession(st, sess);
            return 1;
        }
        CloseSchedSession(st, sess);
        nlprintf(MSG_RESULT_RETRY_WAIT, name);
        if (NightyNight(st, (u32)st->querySchedPeriod * 60) == 0) {
            running = 0;
            break;
        }
        nlprintf(MSG_RESULT_RETRYING, name);
    }
    CloseSchedSession(st, sess);
    if (running)
        nlprintf(MSG_RESULTS_SENT, name);
    return running;
}

// Checks the session and reports the start; 0, or the failure already told
// (1814 and 1815) and the session closed.
int reportStart(SchedState* st, SessionObject* sess)
{
    // Only sends the start. The callers run CheckSession themselves beforehand, because they treat
    // a session that cannot be opened differently from a refused start.
    int rc = cuSendStartOp(sess, &st->rec);
    if (rc != 0) {
        CloseSchedSession(st, sess);
        nlprintf(MSG_START_FAILED, st->rec.schedName);
        nlprintf(MSG_START_REFUSED);
    }
    return rc;
}

// Closes the session for the length of the wait, so the caller must check it again before the next
// attempt. *running becomes 0 when the wait was stopped, which ends the caller's loop.
void retryWait(SchedState* st, SessionObject* sess, u32* running)
{
    CloseSchedSession(st, sess);
    nlprintf(MSG_CMD_RETRY_WAIT);
    *running = (u32)NightyNight(st, st->retryPeriod);
    if (*running)
        nlprintf(MSG_CMD_RETRYING, st->rec.schedName);
}

// Runs the schedule in st->rec from the check of its options to the report of its result. The
// return value becomes st->running: 1 lets the scheduler go on, even after a failed or refused
// schedule, and 0 stops it.
int DoCommand(SchedState* st)
{
    SessionObject* sess = st->session;
    int retries = st->maxCmdRetries;
    int result = 1;
    u32 running = 1;
    const SchedRecord& rec = st->rec;
    bool osCommand = std::strcmp(rec.actionName, ACTION_COMMAND) == 0;

    const char* optText = rec.options;
    while (*optText == ' ' || *optText == '\t')
        ++optText;
    char line[SCHED_CMDLINE_SIZE];
    // The objects of an operating-system command are the command itself. They are left out of the
    // line, so that the scan for pre- and post-schedule commands does not take parts of that
    // command for client options.
    std::snprintf(line, sizeof line, "%s %s %s", rec.actionName, optText, osCommand ? "" : rec.objects);
    // Leading blanks are already skipped, so " -subdir=yes" passes while "myfile -subdir=yes" is
    // refused: text without the prefix would reach the command as an operand. The refused schedule
    // is reported with result 4 and nothing is run.
    if (optText[0] != '\0' && optText[0] != OPTION_PREFIX) {
        char shown[CU_SCHED_TEXT_SIZE];
        masked(optText, shown, sizeof shown);
        nlprintf(MSG_BAD_VALUE, shown);
        nlprintf(MSG_NO_OPERAND, shown);
        // A result is only taken for a started schedule: the start is
        // reported first, and a refused start skips the schedule.
        if (CheckSession(sess, 0) == 0 && reportStart(st, sess) != 0)
            return 1;
        return ReportResults(st, sess, 4);
    }
    if (rec.objects[0] == '\0' && optRefreshLocal(optionObjectP)) {
        int rc = g_localFsFailure != 0 ? g_localFsFailure : optionObjectP->optGetLocalFS(optionObjectP);
        if (rc == 1)
            rc = RC_NO_MEMORY; // the refresh's code for memory that ran out
        if (rc != 0) {
            // The scheduler stops, with the code as its result.
            nlfprintf(stderr, MSG_REFRESH_FAILED, rc);
            std::fflush(stderr);
            // Returning 0 clears st->running, and DoState then hands lastResult on, so that
            // Scheduler returns the code of the refresh.
            st->lastResult = rc;
            return 0;
        }
    }
    takeScheduleCommands(st, line);
    prePostCommand(st, true);

    if (!osCommand) {
        // With maxCmdRetries 2 and a command that keeps failing there are three attempts and two
        // waits: retries is 2, 1 and 0 at the attempts, the last one does not wait, and -1 ends
        // the loop. A session that cannot be opened uses up an attempt like a failed command.
        // Results 0 and 4 count as done and are not repeated.
        do {
            int rc = CheckSession(sess, 0);
            if (rc != 0) {
                result = rc;
                if (retries > 0)
                    retryWait(st, sess, &running);
            } else {
                if (reportStart(st, sess) != 0)
                    return (int)running;
                result = st->runCmd(line, st->runCmdData);
                // The reopen handler signed on as an ordinary client.
                if (sess->sessGetUint8(sess, SESS_SIGNON_KIND) == SIGNON_KIND_BACKUP) {
                    CloseSchedSession(st, sess);
                    sess->sessSetUint8(sess, SESS_SIGNON_KIND, SIGNON_KIND_SCHEDULED);
                }
                if (result != 0 && result != 4 && retries > 0 && !kxStopRequested())
                    retryWait(st, sess, &running);
            }
            --retries;
        } while (result != 0 && result != 4 && retries >= 0 && running && !kxStopRequested());
    } else if (rec.objects[0] != '\0' && !optionsOf(st)->blockCmd) {
        int rc = CheckSession(sess, 0);
        if (rc != 0 && retries > 0)
            retryWait(st, sess, &running);
        else if (rc == 0 && reportStart(st, sess) != 0)
            return (int)running;
        if (running) {
            nlprintf(MSG_OS_CMD, rec.objects);
            std::fflush(stdout);
            int status = osCmdExecute(st, rec.objects, 1);
            nlprintf(MSG_OS_CMD_STATUS, status);
            result = 0;
        }
    } else {
        result = 0;
    }
    prePostCommand(st, false);
    // Asked after the post-schedule command, which therefore runs even when the scheduler is
    // stopping. A stopped run sends no result to the server.
    if (!running || kxStopRequested())
        return 0;
    return ReportResults(st, sess, (i16)result);
}

// Value 1 ends the scheduler after a completed schedule and 2 closes its session; with other
// values nothing is done.
void CheckForCompleteAction(SchedState* st)
{
    const optionBlock* o = optionsOf(st);
    if (o->schedCompleteAction == 1)
        st->running = 0;
    else if (o->schedCompleteAction == 2)
        CloseSchedSession(st, st->session);
}

// Takes its outcome from DoCommand through st->running and itself returns 0. The log is pruned
// after each run, successful or not, and a failed pruning does not stop the scheduler. The
// complete action is considered only if the run did not already stop it.
int ExecuteSchedule(SchedObj* obj)
{
    SchedState* st = stateOf(obj);
    nlprintf(MSG_EXECUTING);
    std::fflush(stdout);
    st->running = (u32)DoCommand(st);
    PruneScheduleLog();
    if (st->running)
        CheckForCompleteAction(st);
    return 0;
}

// Blocks until the server makes a contact that cuRecvSchedPing accepts, then returns with the
// session closed, so the query that follows opens its own. Other contacts are traced and the wait
// goes on; a stop clears st->running.
void WaitForServerTap(SchedState* st)
{
    SessionObject* sess = st->session;
    CloseSchedSession(st, sess);
    for (;;) {
        int rc = cuInboundInit(sess);
        if (rc == 0)
            rc = st->acceptor->acceptOne(st->acceptor, sess->sessGetCommt(sess));
        // Repairs a failed listener: ends it, waits LISTEN_RETRY_SECONDS, listens again and
        // prepares the session anew before the next accept. It repeats for as long as the
        // communication error lasts, and a stopped sleep is turned into RC_COMM_USER_QUIT so that
        // the common exit below handles it.
        while (rc == RC_COMM_FAILED && !kxStopRequested()) {
            if (!st->listenFailing) {
                char text[NL_MSG_BUFFER_SIZE];
                nlsprintf(text, MSG_LISTEN_FAILING);
                st->listenFailing = 1;
            }
            if (st->acceptor->priv.listeningOpen)
                st->acceptor->acceptorTerm(st->acceptor);
            if (schedSleep(st, LISTEN_RETRY_SECONDS) == 0) {
                rc = RC_COMM_USER_QUIT;
                break;
            }
            rc = st->acceptor->acceptorInit(st->acceptor, nullptr);
            if (rc == 0)
                rc = cuInboundInit(sess);
            if (rc == 0)
                rc = st->acceptor->acceptOne(st->acceptor, sess->sessGetCommt(sess));
        }
        if (rc != RC_COMM_FAILED && rc != RC_COMM_USER_QUIT && st->listenFailing) {
            char text[NL_MSG_BUFFER_SIZE];
            nlsprintf(text, MSG_LISTEN_AGAIN);
            st->listenFailing = 0;
        }
        if (rc == RC_COMM_USER_QUIT || kxStopRequested()) {
            st->running = 0;
            CloseSchedSession(st, sess);
            return;
        }
        int ping = rc;
        if (rc == 0) {
            LogSchedMsg("TCP/IP accepted connection from server.\n");
            sess->sessSetOpenState(sess);
            ping = cuRecvSchedPing(sess);
        }
        // Set even after a good ping: with the error flag on, closing does not sign off. This
        // connection served only for the server's contact and no client sign-on took place on it.
        sess->sessSetUint8(sess, SESS_ERROR, 1);
        CloseSchedSession(st, sess);
        if (ping == 0) {
            CloseSchedSession(st, sess);
            return;
        }
        trLogPrintf(TR_POS, TR_GENERAL, "WaitForServerTap: contact refused, rc = %d\n", ping);
    }
}

// Writes the minutes first, then name, action, objects, options and start window on lines of their
// own. For a schedule due in 90 minutes the first line is "90 EXECUTE"; for a mere refresh it is
// the number alone. Secrets in the options are masked, as on the screen.
void writeTimerFile(SchedState* st)
{
    FILE* f = std::fopen(st->timerFile, "w");
    if (f == nullptr)
        return;
    char date[DATE_TEXT_SIZE] = "", time[DATE_TEXT_SIZE] = "";
    dateFmt(&st->rec.startWindow, date, time);
    char options[CU_SCHED_TEXT_SIZE];
    masked(st->rec.options, options, sizeof options);
    std::fprintf(f, "%lu%s\n%s\n%s\n%s\n%s\n%s %s\n", (unsigned long)st->minutesToSleep,
                 st->executeNow ? " EXECUTE" : "", st->rec.schedName, st->rec.actionName, st->rec.objects, options,
                 date, time);
    std::fclose(f);
}

// Performs one step: acts on the current state and stores the one that follows. The result is
// non-zero only for a query that ends the scheduler or for the code that DoCommand left in
// lastResult.
int DoState(SchedObj* obj)
{
    SchedState* st = stateOf(obj);
    u32 next = st->state;
    int rc = 0;
    switch (st->state) {
    case SCHED_SLEEP_REFRESH:
        sleepState(st, MSG_SLEEP_REFRESH, SCHED_QUERY, &next);
        break;
    case SCHED_SLEEP_EXECUTE:
        sleepState(st, MSG_SLEEP_EXECUTE, SCHED_EXECUTE, &next);
        break;
    case SCHED_SLEEP_RETRY:
        sleepState(st, MSG_SLEEP_RETRY, SCHED_QUERY, &next);
        break;
    case SCHED_QUERY:
        rc = HandleQueryState(obj, &next);
        break;
    case SCHED_EXECUTE:
        if (st->running)
            ExecuteSchedule(obj);
        rc = st->lastResult;
        next = SCHED_QUERY;
        break;
    case SCHED_WAIT_FOR_SERVER:
        nlprintf(MSG_WAITING_FOR_SERVER);
        std::fflush(stdout);
        WaitForServerTap(st);
        next = SCHED_QUERY;
        break;
    case SCHED_WRITE_SLEEP:
        writeTimerFile(st);
        next = SCHED_STOP;
        break;
    case SCHED_STOP:
    default:
        st->running = 0;
        break;
    }
    // A stop request wins over whatever the step decided. The following state is still stored, but
    // the loop in Scheduler does not enter it.
    if (kxStopRequested())
        st->running = 0;
    st->state = next;
    return rc;
}

// Repeats DoState until a step clears st->running and returns the result of the last step.
// InitScheduler has to run first, since it sets the starting state, the settings and the mode.
int Scheduler(SchedObj* obj)
{
    SchedState* st = stateOf(obj);
    int rc = 0;
    while (st->running)
        rc = obj->DoState(obj);
    nlprintf(MSG_STOPPED);
    std::fflush(stdout);
    return rc;
}

int InitScheduler(SchedObj* obj)
{
    SchedState* st = stateOf(obj);
    SessionObject* sess = st->session;
    optionBlock* o = optionsOf(st);
    o->tapePrompt = 0;
    copySettings(st);
    // The option block now points into the scheduler's state, so the state must live as long as
    // these pointers are used. delete_SchedObj takes them back before it frees the state.
    o->S_preScheduleCmd = st->preCmd;
    o->S_postScheduleCmd = st->postCmd;
    sess->sessSetUint8(sess, SESS_SIGNON_KIND, SIGNON_KIND_SCHEDULED);
    // This is how ReopenSchedSessionHandler, which is given only the session, finds its scheduler
    // again.
    sess->sessSetVoid(sess, SESS_CALLER_DATA, obj);
    sess->reopenHandler = ReopenSchedSessionHandler;
    InitSchedulerMode(obj, o);
    st->state = SCHED_QUERY;
    return 0;
}

SchedRecord* GetCurrentSchedule(SchedObj* obj) { return &stateOf(obj)->rec; }

void UseImmediateSleeps(SchedObj* obj, u32 flag) { stateOf(obj)->blockingSleep = flag; }

void UseExternalTimer(SchedObj* obj, const char* fileName)
{
    SchedState* st = stateOf(obj);
    st->externalTimer = 1;
    if (st->timerFile != nullptr)
        BVT_FREE(st->timerFile);
    // The name is copied, so the caller keeps its own string. If the copy cannot be allocated, the
    // external timer is switched off again and the scheduler sleeps in the process instead.
    size_t n = std::strlen(fileName) + 1;
    st->timerFile = static_cast<char*>(BVT_MALLOC((long)n));
    if (st->timerFile == nullptr) {
        st->externalTimer = 0;
        return;
    }
    std::memcpy(st->timerFile, fileName, n);
    st->executeNow = 0;
    if (FILE* f = std::fopen(fileName, "r")) {
        char first[TIMER_FIRST_LINE + 1] = "";
        if (std::fgets(first, sizeof first, f) != nullptr) {
            char token[TIMER_FIRST_LINE + 1] = "";
            // The width in the format must stay equal to TIMER_FIRST_LINE, as token has room for
            // just that many characters and the terminating zero. The word is raised to capitals,
            // so "execute" counts as well.
            if (std::sscanf(first, "%9s", token) == 1) {
                for (char* c = token; *c; ++c)
                    *c = (char)std::toupper((unsigned char)*c);
                if (std::strcmp(token, "EXECUTE") == 0)
                    st->executeNow = 1;
            }
        }
        std::fclose(f);
    }
}

} // namespace

// A negative value means that the schedule brings no override and changes nothing. An accepted
// value goes to the option block as well as to *target, because copySettings later reloads the
// state from the block and would undo a change made to the state alone. 0 is returned only for a
// refused value.
int schedApplyOverride(const char* keyword, i16 value, u16* target)
{
    if (value < 0)
        return 1;
    // The options' own ranges: MAXCMDRETRIES 0 to 9999, the two periods 1
    // to 9999 (a period of 0 would wait for ever).
    bool retries = std::strcmp(keyword, "MAXCMDRETRIES") == 0;
    // 0 is accepted for MAXCMDRETRIES but refused for RETRYPERIOD and QUERYSCHEDPERIOD, and 10000
    // is refused for all three. A refused value leaves the earlier setting in force.
    if (value > SCHED_OVERRIDE_MAX || (!retries && value < 1)) {
        char line[NL_MSG_BUFFER_SIZE];
        nlsprintf(line, MSG_OVERRIDE_REFUSED, keyword, (int)value);
        return 0;
    }
    optionBlock* o = optionObjectP != nullptr ? optGetOptionP(optionObjectP) : nullptr;
    if (o != nullptr) {
        if (retries)
            o->maxCmdRetries = value;
        else if (std::strcmp(keyword, "RETRYPERIOD") == 0)
            o->retryPeriod = value;
        else
            o->querySchedPeriod = value;
    }
    *target = (u16)value;
    return 1;
}

// Gets a lost session going again while a scheduled command runs. It first signs on as before and
// reports the start once more; if that is refused, it signs on as an ordinary client so that the
// command can still finish. 0 tells the caller to go on, and a session without a scheduler is left
// alone.
int ReopenSchedSessionHandler(SessionObject* sess)
{
    SchedObj* obj = static_cast<SchedObj*>(sess->sessGetVoid(sess, SESS_CALLER_DATA));
    if (obj == nullptr)
        return 0;
    SchedState* st = obj->state;
    int rc = CheckSession(sess, 0);
    if (rc != 0)
        return rc;
    if (cuSendStartOp(sess, &st->rec) == 0)
        return 0;
    CloseSchedSession(st, sess);
    // DoCommand looks for this kind after the command, closes the session and restores the
    // scheduled kind, so the result is sent under a scheduled sign-on.
    sess->sessSetUint8(sess, SESS_SIGNON_KIND, SIGNON_KIND_BACKUP);
    rc = OpenSess(sess);
    if (rc == 0) {
        cuLogEvent(EVENT_TO_SERVER, sess, MSG_SESSION_REOPENED, st->rec.schedName);
        sess->sessFlushVerb(sess);
        return 0;
    }
    // The ordinary sign-on failed too, so the kind is put back and a later attempt signs on as
    // scheduled again.
    sess->sessSetUint8(sess, SESS_SIGNON_KIND, SIGNON_KIND_SCHEDULED);
    return rc;
}

// Builds the object and its state from zeroed memory, so what is not set here starts as 0 or null.
// Null is returned, and nothing is left allocated, when either allocation fails. The session and
// both data pointers are borrowed and must outlive the object.
SchedObj* new_SchedObj(SessionObject* sess, SchedRunCmdFn runCmd, void* runCmdData, kxSleepCallback sleepCallback,
                       void* sleepData)
{
    SchedObj* obj = static_cast<SchedObj*>(BVT_CALLOC(1, sizeof(SchedObj)));
    if (obj == nullptr)
        return nullptr;
    SchedState* st = static_cast<SchedState*>(BVT_CALLOC(1, sizeof(SchedState)));
    if (st == nullptr) {
        BVT_FREE(obj);
        return nullptr;
    }
    obj->InitScheduler = InitScheduler;
    obj->Scheduler = Scheduler;
    obj->DoState = DoState;
    obj->ExecuteSchedule = ExecuteSchedule;
    obj->QueryPendingSchedule = QueryPendingSchedule;
    obj->GetCurrentSchedule = GetCurrentSchedule;
    obj->UseImmediateSleeps = UseImmediateSleeps;
    obj->UseExternalTimer = UseExternalTimer;
    obj->QuerySchedules = QuerySchedules;
    obj->state = st;
    st->running = 1;
    st->blockingSleep = 1;
    st->session = sess;
    st->runCmd = runCmd;
    st->runCmdData = runCmdData;
    st->sleepCallback = sleepCallback;
    st->sleepData = sleepData;
    st->self = obj;
    return obj;
}

void delete_SchedObj(SchedObj* obj)
{
    if (obj == nullptr)
        return;
    SchedState* st = obj->state;
    if (st != nullptr) {
        if (st->timerFile != nullptr)
            BVT_FREE(st->timerFile);
        endAcceptor(st);
        if (st->session != nullptr) {
            SessionObject* sess = st->session;
            // Only what still belongs to this scheduler is detached; a handler or caller data that
            // someone else has set on the session since then stays.
            if (sess->reopenHandler == ReopenSchedSessionHandler)
                sess->reopenHandler = nullptr;
            if (sess->sessGetVoid(sess, SESS_CALLER_DATA) == obj)
                sess->sessSetVoid(sess, SESS_CALLER_DATA, nullptr);
            optionBlock* o = sess->sessGetOptions(sess);
            // These pointers lead into st, which is freed below, and would dangle in an option
            // block that outlives the scheduler. The session itself is not closed or freed here.
            if (o != nullptr && o->S_preScheduleCmd == st->preCmd) {
                o->S_preScheduleCmd = nullptr;
                o->S_postScheduleCmd = nullptr;
            }
        }
        BVT_FREE(st);
    }
    BVT_FREE(obj);
}

// Returns the former value so that a test can put it back; 0 restores the normal second of 1000
// ms.
u32 schedSetTestSecond(u32 milliseconds)
{
    u32 before = g_secondMs;
    g_secondMs = milliseconds == 0 ? 1000 : milliseconds;
    return before;
}

// While rc is not 0, DoCommand takes it as the outcome of the refresh and does not call
// optGetLocalFS; 0 turns the real refresh on again.
void schedSetTestLocalFsFailure(int rc) { g_localFsFailure = rc; }
