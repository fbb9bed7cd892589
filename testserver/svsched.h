// The stand-in's schedules as a test fills and reads them: the pending
// schedule and the schedule list of each node, the ConfirmResp answer to the
// client's reports, whole reply verbs that replace an answer (malformed or
// unexpected ones), and what the client sent: its pending-schedule queries
// (mode, address and port) and its start and result reports.
//
// The handlers themselves (installSchedHandlers, testserver/svhandlers.h):
//  - CSQryPending: answered with one CSQryPendResp carrying the pending
//    schedule of the node the verb names, or an empty name when none is set.
//    A prompted query must carry an address and a port, a polling one
//    neither; anything else ends the connection as malformed. With prompts
//    at the window on, the stand-in contacts a prompted client when the
//    window of the schedule it offered opens.
//  - CSStartOp, CSResults: recorded and answered with ConfirmResp (reply 1
//    unless the test set another).
//  - CSQrySchedules (inside a transaction): one CSQrySchedResp per schedule
//    of the node, then EndTxn: a commit after at least one, else an abort
//    with reason 2 (nothing matched). The query ends the transaction.
// Texts are kept and sent as bytes (the client's code set in these tests).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/bvttypes.h"
#include "testserver/svfs.h" // SvDate

namespace standin {

class StandIn;
class SvClock;

// Codes of the schedule verbs as the stand-in knows them.
constexpr u32 SV_CSQRYPENDING = 32;
constexpr u32 SV_CSQRYPENDRESP = 33;
constexpr u32 SV_CSSTARTOP = 34;
constexpr u32 SV_CSRESULTS = 35;
constexpr u32 SV_CSQRYSCHEDULES = 36;
constexpr u32 SV_CSQRYSCHEDRESP = 37;
constexpr u32 SV_CSPROMPT = 38;

// No server override (u16 on the wire).
constexpr u16 SV_NO_OVERRIDE = 0xFFFF;

struct SvPendingSchedule {
    std::string name; // empty: nothing pending
    SvDate startWindow{};
    u32 minutesToStart = 0;
    u32 second = 0; // bytes 23-26
    u32 action = 0;
    std::string options;
    std::string objects;
    u16 maxCmdRetries = SV_NO_OVERRIDE;
    u16 retryPeriod = SV_NO_OVERRIDE;
    u16 querySchedPeriod = SV_NO_OVERRIDE;
    u32 schedMode = 0;
};

struct SvSchedule {
    std::string name; // empty: a record the client skips
    std::string description;
    u32 minutes = 0;
    u32 action = 0;
    std::string options;
    std::string objects;
    u16 value = 0;
    u32 duration = 0, durationUnit = 0, period = 0, periodUnit = 0, dayOfWeek = 0;
    SvDate nextStart{};
};

// One schedule of a node's queue: its window opens at windowStart on the
// stand-in's clock and stays open durationMinutes. The schedule's own
// startWindow and minutesToStart are computed at each query.
struct SvQueuedSchedule {
    SvPendingSchedule schedule;
    SvDate windowStart{};
    u32 durationMinutes = 60;
};

// The ConfirmResp reply byte that refuses a report.
constexpr u8 SV_CONFIRM_NO = 2;

// A CSQryPending as received.
struct SvPendingQuery {
    int conn = 0;
    std::string node;
    u32 mode = 0; // 1 prompted, 0 polling
    std::string address;
    std::string port;
};

// A CSStartOp or CSResults as received.
struct SvSchedReport {
    int conn = 0;
    u32 code = 0; // SV_CSSTARTOP or SV_CSRESULTS
    std::string node;
    std::string schedule;
    SvDate startWindow{};
    u16 success = 0; // CSResults only
    u32 result = 0;  // CSResults only
};

// CSQryPendResp and CSQrySchedResp as the stand-in builds them.
std::vector<u8> csQryPendRespVerb(const SvPendingSchedule& p);
std::vector<u8> csQrySchedRespVerb(const SvSchedule& s);
// CSPrompt naming node.
std::vector<u8> csPromptVerb(const std::string& node);

// Thread-safe: a test sets it while the connection threads use it.
class SchedScript {
public:
    void setPending(const std::string& node, SvPendingSchedule p);
    void setSchedules(const std::string& node, std::vector<SvSchedule> list);
    // The reply byte of the ConfirmResp that answers every report.
    void setConfirmReply(u8 reply);
    // Pending schedules of a node as a queue on the stand-in's clock: a query
    // offers the first whose window has not closed (minutes to its window
    // from the clock, 0 once it is open); the next is offered once the
    // offered one's result came or its window closed. Reports are then
    // strict: CSStartOp only for the offered schedule inside its window,
    // CSResults only after its start and once; any other is answered no.
    void queueSchedule(const std::string& node, SvQueuedSchedule q);
    // Moves the stand-in's clock on with real time, one second for every
    // msPerSecond milliseconds, as the client's test scale runs (0: the clock
    // moves only when a test moves it).
    void setClockScale(u32 msPerSecond);
    // Prompted mode: once on, a prompted query answered with a queued
    // schedule whose window lies ahead makes the stand-in contact the client
    // (CSPrompt for the node, at the query's address and port) when the
    // window opens on its clock. Off at the start.
    void setPromptAtWindow(bool on);
    // Whole verbs sent in place of the next answer to a verb of code trigger
    // (for CSQrySchedules they replace the records and the end).
    void replaceNextAnswer(u32 trigger, std::vector<std::vector<u8>> verbs);

    std::vector<SvPendingQuery> queries() const;
    std::vector<SvSchedReport> reports() const;

    // Used by the handlers.
    SvPendingSchedule pendingFor(const std::string& node) const;
    std::vector<SvSchedule> schedulesFor(const std::string& node) const;
    u8 confirmReply() const;
    bool takeReplacement(u32 trigger, std::vector<std::vector<u8>>& verbs);
    void addQuery(SvPendingQuery q);
    void addReport(SvSchedReport r);
    void setClock(std::shared_ptr<SvClock> clock);
    // The queued schedule to offer node now (false: no queue, pendingFor holds).
    bool offerQueued(const std::string& node, SvPendingSchedule& out);
    // Checks a report against the node's queue: the reply byte to send.
    u8 judgeReport(const SvSchedReport& r);
    bool promptAtWindow() const;
    // Whether the stand-in's clock has reached start.
    bool reached(const SvDate& start);

private:
    struct Queued {
        SvQueuedSchedule q;
        bool offered = false;
        bool started = false;
    };
    void syncClock(); // with mutex_ held
    SvDate nowLocked();
    void dropClosed(std::deque<Queued>& queue, const SvDate& now);
    std::shared_ptr<SvClock> clock_;
    u32 msPerSecond_ = 0;
    std::chrono::steady_clock::time_point lastSync_{};
    double carriedMs_ = 0;
    std::map<std::string, std::deque<Queued>> queues_;
    mutable std::mutex mutex_;
    std::map<std::string, SvPendingSchedule> pending_;
    std::map<std::string, std::vector<SvSchedule>> lists_;
    u8 confirmReply_ = 1;
    bool promptAtWindow_ = false;
    std::map<u32, std::deque<std::vector<std::vector<u8>>>> replacements_;
    std::vector<SvPendingQuery> queries_;
    std::vector<SvSchedReport> reports_;
};

// The schedule script of the server (the constructor installs the handlers).
SchedScript& schedScript(StandIn& server);

// Contacts a client in server-prompted mode: connects to the address and
// port of a prompted query, sends CSPrompt naming node, and waits until the
// client closes the connection (at most waitMs). False with error set when
// the connection or the send fails.
bool promptClient(const SvPendingQuery& query, const std::string& node, int waitMs, std::string& error);
// As promptClient, with any verb in place of CSPrompt.
bool contactClient(const SvPendingQuery& query, const std::vector<u8>& verb, int waitMs, std::string& error);

} // namespace standin
