// The stand-in's schedule verbs: CSQryPending answered from the scripted
// pending schedules, CSStartOp and CSResults recorded and confirmed,
// CSQrySchedules answered from the scripted lists, and the server's prompt
// of a client in server-prompted mode. Verbs are read and built with the
// stand-in's own code (testserver/svverb.h).
#include "testserver/svsched.h"
#include "testserver/svclock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "testserver/standin.h"
#include "testserver/svhandlers.h"
#include "testserver/svtxn.h"
#include "testserver/svverb.h"

namespace standin {

namespace {

// Layouts as the stand-in reads and writes them (offsets from the first
// header byte).
constexpr size_t QRYPENDING_LEN = 20;
// Each variable field is named by a four-byte pair in the fixed part, so the next field starts
// four bytes on: node at 4, the mode at 8, address at 12, port at 16, and the fixed part ends at
// 20.
constexpr size_t QRYPENDING_NODE = 4;
constexpr size_t QRYPENDING_MODE = 8;
constexpr size_t QRYPENDING_ADDRESS = 12;
constexpr size_t QRYPENDING_PORT = 16;
constexpr u32 MODE_POLLING = 0;
constexpr u32 MODE_PROMPTED = 1;

constexpr size_t QRYPENDRESP_LEN = 49;
// The name pair starts at 8 here, not at 4 as in the client's query; csQryPendRespVerb sets
// nothing at bytes 4 to 7.
constexpr size_t QRYPENDRESP_NAME = 8;
constexpr size_t QRYPENDRESP_WINDOW = 12;
// The window before it takes seven bytes (12 to 18), so the numbers from here on sit at odd
// offsets and must be written by offset, not through an aligned struct.
constexpr size_t QRYPENDRESP_MINUTES = 19;
constexpr size_t QRYPENDRESP_SECOND = 23;
constexpr size_t QRYPENDRESP_ACTION = 27;
constexpr size_t QRYPENDRESP_OPTIONS = 31;
constexpr size_t QRYPENDRESP_OBJECTS = 35;
constexpr size_t QRYPENDRESP_RETRIES = 39;
constexpr size_t QRYPENDRESP_RETRYPERIOD = 41;
constexpr size_t QRYPENDRESP_QUERYPERIOD = 43;
constexpr size_t QRYPENDRESP_MODE = 45;

// The two reports share their first 19 bytes, which lets onReport read both; CSResults adds a u16
// at 19 and a u32 at 21, which makes 25.
constexpr size_t STARTOP_LEN = 19;
constexpr size_t RESULTS_LEN = 25;
constexpr size_t REPORT_NODE = 4;
constexpr size_t REPORT_SCHEDULE = 8;
constexpr size_t REPORT_WINDOW = 12;
constexpr size_t RESULTS_SUCCESS = 19;
constexpr size_t RESULTS_RESULT = 21;

constexpr size_t QRYSCHEDULES_LEN = 8;
constexpr size_t QRYSCHEDULES_NODE = 4;

constexpr size_t QRYSCHEDRESP_LEN = 61;
constexpr size_t QRYSCHEDRESP_NAME = 8;
constexpr size_t QRYSCHEDRESP_DESC = 12;
constexpr size_t QRYSCHEDRESP_MINUTES = 16;
constexpr size_t QRYSCHEDRESP_ACTION = 20;
constexpr size_t QRYSCHEDRESP_OPTIONS = 24;
constexpr size_t QRYSCHEDRESP_OBJECTS = 28;
constexpr size_t QRYSCHEDRESP_VALUE = 32;
constexpr size_t QRYSCHEDRESP_DURATION = 34;
constexpr size_t QRYSCHEDRESP_DURATIONUNIT = 38;
constexpr size_t QRYSCHEDRESP_PERIOD = 42;
constexpr size_t QRYSCHEDRESP_PERIODUNIT = 46;
constexpr size_t QRYSCHEDRESP_DAYOFWEEK = 50;
constexpr size_t QRYSCHEDRESP_NEXT = 54;

constexpr size_t PROMPT_LEN = 8;
constexpr size_t PROMPT_NODE = 4;

constexpr u32 CONFIRMRESP = 10;
constexpr size_t CONFIRMRESP_LEN = 5;
constexpr size_t CONFIRMRESP_REPLY = 4;

// Year as u16, then month, day, hour, minute and second in one byte each.
constexpr size_t DATE_LEN = 7;
constexpr size_t MAX_NODE = 64;
constexpr size_t MAX_SCHEDULE = 30;
constexpr size_t MAX_ADDRESS = 64;
constexpr size_t MAX_PORT = 34;
constexpr u8 REASON_NO_MATCH = 2;
// The stand-in's own prompts: how often the clock is looked at, and how long
// the client may take to read the prompt and close.
constexpr int PROMPT_POLL_MS = 2;
constexpr int PROMPT_WAIT_MS = 5000;

// Guards the map only; each SchedScript has its own mutex for what it holds.
std::mutex g_scriptsMutex;
std::map<const StandIn*, std::shared_ptr<SchedScript>> g_scripts;

// A fixed-size verb must be exactly its fixed part plus its variable area,
// which the pairs must cover without gaps.
bool exactArea(VerbReader& r, std::initializer_list<size_t> pairs, const Verb& v, std::string& why)
{
    size_t sum = 0;
    for (size_t pair : pairs) {
        const u8* d = nullptr;
        size_t n = 0;
        if (!r.var(pair, d, n)) {
            why = r.error();
            return false;
        }
        sum += n;
    }
    // Only the lengths are compared: fields of 5, 4 and 2 bytes in an area of 12 sum to 11 and are
    // refused, since one byte belongs to no field.
    if (sum != r.varAreaLen()) {
        why = "variable area of " + std::to_string(r.varAreaLen()) + " bytes, fields of " + std::to_string(sum);
        return false;
    }
    // Checked last, so a verb with a length fault as well is reported for its lengths.
    if (v.extended) {
        why = "an extended header";
        return false;
    }
    return true;
}

// Sends the verbs that replace an answer; false when none were set.
bool sendReplacement(SchedScript& script, Session& s, const Verb& v, HandlerResult& out)
{
    std::vector<std::vector<u8>> verbs;
    // One set of verbs is used up per call. On false, out is left untouched and the caller goes on
    // to build its normal answer.
    if (!script.takeReplacement(v.code, verbs))
        return false;
    s.note(std::string(verbName(v.code)) + " answered with " + std::to_string(verbs.size()) + " scripted verbs");
    // Set before the loop because a set may be empty: then nothing is sent and the connection
    // stays open, which is how a test scripts a silent server.
    out = HandlerResult::Continue;
    for (const auto& verb : verbs)
        if (!s.send(verb)) {
            out = HandlerResult::Close;
            break;
        }
    return true;
}

// Contacts the client of a prompted query once the window at start has
// opened on the stand-in's clock; gives up when the stand-in is gone (alive
// expired), so that no contact reaches a later test's client.
void promptWhenOpen(std::shared_ptr<SchedScript> script, std::weak_ptr<void> alive, SvPendingQuery q,
                    SvDate start)
{
    // The thread is detached, so everything it needs is captured by value. It holds the script
    // strongly but alive only weakly; a strong hold would keep alive from ever expiring while the
    // window stays shut.
    std::thread([script, alive, q, start] {
        // Asking reached() also moves a scaled clock forward, so the window can open without any
        // verb arriving. With a clock nobody moves, the loop ends only when alive expires.
        while (!alive.expired() && !script->reached(start))
            std::this_thread::sleep_for(std::chrono::milliseconds(PROMPT_POLL_MS));
        // The loop ends for either of two reasons; this tells them apart.
        if (alive.expired())
            return;
        // A failed contact goes unreported, as no caller is left to take the text.
        std::string error;
        promptClient(q, q.node, PROMPT_WAIT_MS, error);
    }).detach();
}

// Checks come first, then the query is recorded, then the answer is chosen: scripted verbs, else
// the node's queue, else the fixed pending schedule. So queries() holds only queries that passed
// the checks, and a query is already there when its answer reaches the client.
HandlerResult onQryPending(const std::shared_ptr<SchedScript>& shared, const std::weak_ptr<void>& alive, Session& s,
                           const Verb& v)
{
    SchedScript& script = *shared;
    VerbReader r(v, QRYPENDING_LEN);
    SvPendingQuery q;
    std::string why;
    if (!r.varText(QRYPENDING_NODE, MAX_NODE, q.node) || !r.u32At(QRYPENDING_MODE, q.mode) ||
        !r.varText(QRYPENDING_ADDRESS, MAX_ADDRESS, q.address) || !r.varText(QRYPENDING_PORT, MAX_PORT, q.port))
        return s.reject(v, r.error());
    if (!exactArea(r, {QRYPENDING_NODE, QRYPENDING_ADDRESS, QRYPENDING_PORT}, v, why))
        return s.reject(v, why);
    if (q.node.empty())
        return s.reject(v, "no node name");
    if (hasLowerCase(q.node, s.ebcdic()))
        return s.reject(v, "node name '" + q.node + "' is not upper-case");
    if (q.mode == MODE_PROMPTED && (q.address.empty() || q.port.empty()))
        return s.reject(v, "a prompted query without the client's address or port");
    // The raw bytes of both pairs (12 to 19) are tested rather than the texts read from them, so
    // an empty field with a non-zero offset is refused too.
    if (q.mode == MODE_POLLING) {
        const u8* pairs = nullptr;
        if (!r.bytesAt(QRYPENDING_ADDRESS, 8, pairs))
            return s.reject(v, r.error());
        for (size_t i = 0; i < 8; ++i)
            if (pairs[i] != 0)
                return s.reject(v, "a polling query with address or port fields");
    }
    // Any mode other than 0 and 1 has skipped both mode checks above and is caught here.
    if (q.mode != MODE_POLLING && q.mode != MODE_PROMPTED)
        return s.reject(v, "mode " + std::to_string(q.mode));
    q.conn = s.id();
    // Copies are taken because q is moved into the script below, while the queue lookup and the
    // prompt still need its values.
    std::string node = q.node;
    SvPendingQuery query = q;
    script.addQuery(std::move(q));
    HandlerResult out;
    // Scripted verbs go out before the queue is asked, so such a query does not mark the queue's
    // head as offered.
    if (sendReplacement(script, s, v, out))
        return out;
    SvPendingSchedule p;
    // True also for a queue that has run empty, with a blank schedule in p. The fixed pending
    // schedule is therefore used only for nodes that never had a queue.
    bool queued = script.offerQueued(node, p);
    if (!queued)
        p = script.pendingFor(node);
    // An empty name means nothing is offered, and 0 minutes means the window is already open, so
    // in neither case is there an opening to wait for. Each query that passes starts a waiting
    // thread of its own.
    if (queued && query.mode == MODE_PROMPTED && script.promptAtWindow() && !p.name.empty() && p.minutesToStart > 0)
        promptWhenOpen(shared, alive, query, p.startWindow);
    return s.send(csQryPendRespVerb(p)) ? HandlerResult::Continue : HandlerResult::Close;
}

// Serves CSStartOp and CSResults alike. The queue judges the report before scripted verbs are
// looked for, so a report moves the queue on even when its normal answer is replaced.
HandlerResult onReport(SchedScript& script, Session& s, const Verb& v)
{
    bool results = v.code == SV_CSRESULTS;
    VerbReader r(v, results ? RESULTS_LEN : STARTOP_LEN);
    SvSchedReport rep;
    rep.code = v.code;
    const u8* window = nullptr;
    std::string why;
    // The last two fields exist only in CSResults; for CSStartOp they keep the values
    // SvSchedReport starts with.
    if (!r.varText(REPORT_NODE, MAX_NODE, rep.node) || !r.varText(REPORT_SCHEDULE, MAX_SCHEDULE, rep.schedule) ||
        !r.bytesAt(REPORT_WINDOW, DATE_LEN, window) ||
        (results && (!r.u16At(RESULTS_SUCCESS, rep.success) || !r.u32At(RESULTS_RESULT, rep.result))))
        return s.reject(v, r.error());
    if (!exactArea(r, {REPORT_NODE, REPORT_SCHEDULE}, v, why))
        return s.reject(v, why);
    // The schedule name comes first in the variable area.
    const u8* name = nullptr;
    size_t n = 0;
    r.var(REPORT_SCHEDULE, name, n);
    // An empty name has no position to check.
    if (n > 0 && name != r.varArea())
        return s.reject(v, "the schedule name is not first in the variable area");
    if (hasLowerCase(rep.node, s.ebcdic()) || hasLowerCase(rep.schedule, s.ebcdic()))
        return s.reject(v, "node or schedule name is not upper-case ('" + rep.node + "', '" + rep.schedule + "')");
    std::memcpy(rep.startWindow.data(), window, DATE_LEN);
    rep.conn = s.id();
    u8 reply = script.judgeReport(rep);
    if (reply != script.confirmReply())
        s.note(std::string(verbName(v.code)) + " for '" + rep.schedule + "' refused by the schedule queue");
    // Refused reports are kept as well, so reports() shows what the client sent, not what was
    // accepted.
    script.addReport(std::move(rep));
    HandlerResult out;
    if (sendReplacement(script, s, v, out))
        return out;
    std::vector<u8> resp = VerbBuilder(CONFIRMRESP, CONFIRMRESP_LEN).u8At(CONFIRMRESP_REPLY, reply).finish();
    return s.send(resp) ? HandlerResult::Continue : HandlerResult::Close;
}

// Unlike the other two handlers this one needs an open transaction. An empty node name is not
// refused here; it is looked up like any other.
HandlerResult onQrySchedules(StandIn& server, SchedScript& script, Session& s, const Verb& v)
{
    TxnScript& txn = txnScript(server);
    if (!txn.open(s.id()))
        return s.reject(v, "CSQrySchedules outside a transaction");
    VerbReader r(v, QRYSCHEDULES_LEN);
    std::string node, why;
    if (!r.varText(QRYSCHEDULES_NODE, MAX_NODE, node))
        return s.reject(v, r.error());
    if (!exactArea(r, {QRYSCHEDULES_NODE}, v, why))
        return s.reject(v, why);
    if (hasLowerCase(node, s.ebcdic()))
        return s.reject(v, "node name '" + node + "' is not upper-case");
    // The answer ends the query's transaction.
    txn.setOpen(s.id(), false);
    HandlerResult out;
    // The transaction is closed by now, so scripted verbs end it too, whether or not there is an
    // EndTxn among them.
    if (sendReplacement(script, s, v, out))
        return out;
    // A copy, so the sends below run without the script's lock and a test may change the list
    // meanwhile.
    std::vector<SvSchedule> list = script.schedulesFor(node);
    for (const SvSchedule& sc : list)
        if (!s.send(csQrySchedRespVerb(sc)))
            return HandlerResult::Close;
    // An empty list is answered by the abort alone, with reason 2; otherwise the commit follows
    // the last schedule.
    s.send(list.empty() ? endTxnVerb(ENDTXN_VOTE_ABORT, REASON_NO_MATCH) : endTxnVerb(ENDTXN_VOTE_COMMIT, 0));
    return HandlerResult::Continue;
}

std::string text(const u8* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Summaries check only that the fields can be read, so a verb the handler would refuse for its
// content still gets a description; a layout fault becomes text.
std::string qryPendingSummary(const Verb& v)
{
    VerbReader r(v, QRYPENDING_LEN);
    std::string node, address, port;
    u32 mode = 0;
    if (!r.varText(QRYPENDING_NODE, MAX_NODE, node) || !r.u32At(QRYPENDING_MODE, mode) ||
        !r.varText(QRYPENDING_ADDRESS, MAX_ADDRESS, address) || !r.varText(QRYPENDING_PORT, MAX_PORT, port))
        return "unreadable: " + r.error();
    return "node '" + node + "' mode " + std::to_string(mode) +
           (mode == MODE_PROMPTED ? " address '" + address + "' port '" + port + "'" : std::string());
}

std::string reportSummary(const Verb& v)
{
    bool results = v.code == SV_CSRESULTS;
    VerbReader r(v, results ? RESULTS_LEN : STARTOP_LEN);
    std::string node, schedule;
    u16 success = 0;
    u32 result = 0;
    if (!r.varText(REPORT_NODE, MAX_NODE, node) || !r.varText(REPORT_SCHEDULE, MAX_SCHEDULE, schedule) ||
        (results && (!r.u16At(RESULTS_SUCCESS, success) || !r.u32At(RESULTS_RESULT, result))))
        return "unreadable: " + r.error();
    std::string out = "node '" + node + "' schedule '" + schedule + "'";
    if (results)
        out += " success " + std::to_string(success) + " result " + std::to_string(result);
    return out;
}

// Serves verbs whose summary is a single field; the caller gives the fixed length and the pair's
// offset, and no maximum length applies.
std::string nameSummary(const Verb& v, size_t fixedLen, size_t pair)
{
    VerbReader r(v, fixedLen);
    const u8* d = nullptr;
    size_t n = 0;
    if (!r.var(pair, d, n))
        return "unreadable: " + r.error();
    return "'" + text(d, n) + "'";
}

} // namespace

// ---- Coding ----

std::vector<u8> csQryPendRespVerb(const SvPendingSchedule& p)
{
    // A blank schedule is coded the same way: a client with nothing pending gets a whole response
    // with an empty name, not a different verb.
    VerbBuilder b(SV_CSQRYPENDRESP, QRYPENDRESP_LEN);
    b.var(QRYPENDRESP_NAME, p.name);
    b.bytesAt(QRYPENDRESP_WINDOW, p.startWindow.data(), DATE_LEN);
    b.u32At(QRYPENDRESP_MINUTES, p.minutesToStart);
    b.u32At(QRYPENDRESP_SECOND, p.second);
    b.u32At(QRYPENDRESP_ACTION, p.action);
    b.var(QRYPENDRESP_OPTIONS, p.options);
    b.var(QRYPENDRESP_OBJECTS, p.objects);
    b.u16At(QRYPENDRESP_RETRIES, p.maxCmdRetries);
    b.u16At(QRYPENDRESP_RETRYPERIOD, p.retryPeriod);
    b.u16At(QRYPENDRESP_QUERYPERIOD, p.querySchedPeriod);
    b.u32At(QRYPENDRESP_MODE, p.schedMode);
    return b.finish();
}

std::vector<u8> csQrySchedRespVerb(const SvSchedule& s)
{
    VerbBuilder b(SV_CSQRYSCHEDRESP, QRYSCHEDRESP_LEN);
    b.var(QRYSCHEDRESP_NAME, s.name);
    b.var(QRYSCHEDRESP_DESC, s.description);
    b.u32At(QRYSCHEDRESP_MINUTES, s.minutes);
    b.u32At(QRYSCHEDRESP_ACTION, s.action);
    b.var(QRYSCHEDRESP_OPTIONS, s.options);
    b.var(QRYSCHEDRESP_OBJECTS, s.objects);
    b.u16At(QRYSCHEDRESP_VALUE, s.value);
    b.u32At(QRYSCHEDRESP_DURATION, s.duration);
    b.u32At(QRYSCHEDRESP_DURATIONUNIT, s.durationUnit);
    b.u32At(QRYSCHEDRESP_PERIOD, s.period);
    b.u32At(QRYSCHEDRESP_PERIODUNIT, s.periodUnit);
    b.u32At(QRYSCHEDRESP_DAYOFWEEK, s.dayOfWeek);
    b.bytesAt(QRYSCHEDRESP_NEXT, s.nextStart.data(), DATE_LEN);
    return b.finish();
}

std::vector<u8> csPromptVerb(const std::string& node)
{
    return VerbBuilder(SV_CSPROMPT, PROMPT_LEN).var(PROMPT_NODE, node).finish();
}

// ---- SchedScript ----

void SchedScript::setPending(const std::string& node, SvPendingSchedule p)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // One per node, the latest call winning. It is not used up by being offered: pendingFor hands
    // out a copy each time.
    pending_[node] = std::move(p);
}

void SchedScript::setSchedules(const std::string& node, std::vector<SvSchedule> list)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lists_[node] = std::move(list);
}

void SchedScript::setConfirmReply(u8 reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    confirmReply_ = reply;
}

void SchedScript::replaceNextAnswer(u32 trigger, std::vector<std::vector<u8>> verbs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Sets for the same trigger, the code of the client's verb, line up and are used in the order
    // they were added, one per verb received.
    replacements_[trigger].push_back(std::move(verbs));
}

std::vector<SvPendingQuery> SchedScript::queries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returned as a copy, since connection threads may append as soon as the lock is released.
    return queries_;
}

std::vector<SvSchedReport> SchedScript::reports() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

SvPendingSchedule SchedScript::pendingFor(const std::string& node) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(node);
    // An unknown node gets a blank schedule, whose coding tells the client that nothing is
    // pending.
    return it != pending_.end() ? it->second : SvPendingSchedule{};
}

std::vector<SvSchedule> SchedScript::schedulesFor(const std::string& node) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lists_.find(node);
    return it != lists_.end() ? it->second : std::vector<SvSchedule>{};
}

u8 SchedScript::confirmReply() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return confirmReply_;
}

bool SchedScript::takeReplacement(u32 trigger, std::vector<std::vector<u8>>& verbs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = replacements_.find(trigger);
    // The deque stays in the map after its last set is taken, so an empty one counts as none.
    if (it == replacements_.end() || it->second.empty())
        return false;
    verbs = std::move(it->second.front());
    it->second.pop_front();
    return true;
}

void SchedScript::addQuery(SvPendingQuery q)
{
    std::lock_guard<std::mutex> lock(mutex_);
    queries_.push_back(std::move(q));
}

void SchedScript::addReport(SvSchedReport r)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(std::move(r));
}

// ---- The queue of pending schedules ----

namespace {

// Seconds since the day numbers' epoch (bytes 4 to 6: hour, minute, second).
i64 secondsOf(const SvDate& d) { return svDayNumber(d) * 86400 + d[4] * 3600 + d[5] * 60 + d[6]; }

} // namespace

void SchedScript::setClock(std::shared_ptr<SvClock> clock)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

void SchedScript::setClockScale(u32 msPerSecond)
{
    std::lock_guard<std::mutex> lock(mutex_);
    msPerSecond_ = msPerSecond;
    lastSync_ = std::chrono::steady_clock::now();
    carriedMs_ = 0;
}

// Needs mutex_ held. Turns the real time since the last call into whole clock seconds and carries
// the rest: at 10 ms per second, 25 ms advance the clock by 2 seconds and leave 5 ms.
void SchedScript::syncClock()
{
    if (msPerSecond_ == 0 || clock_ == nullptr)
        return;
    auto now = std::chrono::steady_clock::now();
    carriedMs_ += std::chrono::duration<double, std::milli>(now - lastSync_).count();
    lastSync_ = now;
    u32 seconds = (u32)(carriedMs_ / msPerSecond_);
    if (seconds > 0) {
        // Without the carried remainder, frequent calls, such as the prompt thread's every 2 ms,
        // would each round down to 0 and the clock would never move.
        carriedMs_ -= (double)seconds * msPerSecond_;
        clock_->advance(0, seconds);
    }
}

// Needs mutex_ held, and may advance the clock, which is why its callers are not const. Without a
// clock the time stands still at SV_CLOCK_START.
SvDate SchedScript::nowLocked()
{
    syncClock();
    return clock_ != nullptr ? clock_->now() : SV_CLOCK_START;
}

// Needs mutex_ held. The end is exclusive: a window from 10:00:00 lasting 60 minutes is dropped at
// 11:00:00. Only the front is tested, so a closed entry behind an open one stays until it comes to
// the front. A started entry is dropped like any other.
void SchedScript::dropClosed(std::deque<Queued>& queue, const SvDate& now)
{
    while (!queue.empty() && secondsOf(now) >= secondsOf(queue.front().q.windowStart) +
                                                    (i64)queue.front().q.durationMinutes * 60)
        queue.pop_front();
}

void SchedScript::queueSchedule(const std::string& node, SvQueuedSchedule q)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The first call for a node puts it under the queue for good: from then on offerQueued and
    // judgeReport answer from the queue, even once it is empty.
    queues_[node].push_back(Queued{std::move(q)});
}

bool SchedScript::offerQueued(const std::string& node, SvPendingSchedule& out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(node);
    if (it == queues_.end())
        return false;
    SvDate now = nowLocked();
    dropClosed(it->second, now);
    // Still true: the node has a queue, and the caller must not fall back to the fixed pending
    // schedule.
    if (it->second.empty()) {
        out = SvPendingSchedule{};
        return true;
    }
    Queued& head = it->second.front();
    // Remembered because judgeReport refuses reports on a schedule the client was never given. The
    // head stays in place, so repeated queries get the same one until its result comes or its
    // window closes.
    head.offered = true;
    out = head.q.schedule;
    out.startWindow = head.q.windowStart;
    i64 left = secondsOf(head.q.windowStart) - secondsOf(now);
    // Rounded up: 61 seconds left give 2 minutes, 60 give 1, and 1 gives 1. So 0 means exactly
    // that the window has opened, which onQryPending relies on when deciding about a prompt.
    out.minutesToStart = left <= 0 ? 0 : (u32)((left + 59) / 60);
    return true;
}

// Holds a node with a queue to the order offered, started, result; anything out of step gets
// SV_CONFIRM_NO and leaves the queue as it was. Nodes without a queue get the scripted reply for
// any report.
u8 SchedScript::judgeReport(const SvSchedReport& r)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(r.node);
    if (it == queues_.end())
        return confirmReply_;
    SvDate now = nowLocked();
    std::deque<Queued>& queue = it->second;
    // Only the head can be reported on, so a report naming a later schedule is refused even if
    // that one's window is open.
    if (queue.empty() || !queue.front().offered || queue.front().q.schedule.name != r.schedule)
        return SV_CONFIRM_NO;
    Queued& head = queue.front();
    i64 start = secondsOf(head.q.windowStart), end = start + (i64)head.q.durationMinutes * 60;
    if (r.code == SV_CSSTARTOP) {
        // The opening second counts as inside the window, the closing second does not, matching
        // dropClosed.
        if (secondsOf(now) < start || secondsOf(now) >= end)
            return SV_CONFIRM_NO;
        head.started = true;
        return confirmReply_;
    }
    // A result is not held to the window: one that comes after the end is accepted as long as no
    // query of the node has dropped the schedule meanwhile.
    if (!head.started)
        return SV_CONFIRM_NO;
    // The result came: the next schedule is offered from now on.
    queue.pop_front();
    return confirmReply_;
}

void SchedScript::setPromptAtWindow(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    promptAtWindow_ = on;
}

bool SchedScript::promptAtWindow() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return promptAtWindow_;
}

// Not const, because reading the time may move a scaled clock forward.
bool SchedScript::reached(const SvDate& start)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return secondsOf(nowLocked()) >= secondsOf(start);
}

SchedScript& schedScript(StandIn& server)
{
    std::lock_guard<std::mutex> lock(g_scriptsMutex);
    auto it = g_scripts.find(&server);
    // Nothing is created on demand: a script without handlers would never be consulted, so asking
    // for one is a programming error.
    if (it == g_scripts.end())
        throw std::logic_error("the stand-in has no schedule handlers");
    return *it->second;
}

// ---- The server's prompt ----

bool promptClient(const SvPendingQuery& query, const std::string& node, int waitMs, std::string& error)
{
    // The node in the prompt is given apart from the query, so a test can prompt a client under
    // another name than the one it sent.
    return contactClient(query, csPromptVerb(node), waitMs, error);
}

// Connects to the address and port the client announced, sends the verb and waits for the client
// to close. waitMs applies to that wait only, not to connecting or sending.
bool contactClient(const SvPendingQuery& query, const std::vector<u8>& verb, int waitMs, std::string& error)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Only numeric IPv4 is taken; no name is looked up.
    if (inet_pton(AF_INET, query.address.c_str(), &addr.sin_addr) != 1) {
        error = "address '" + query.address + "' is not a dotted IPv4 address";
        return false;
    }
    char* end = nullptr;
    unsigned long port = std::strtoul(query.port.c_str(), &end, 10);
    // The emptiness test is needed because strtoul leaves end at the terminator for an empty text
    // too. "1501x" stops at the x and is refused, and the upper bound keeps the cast to u16 from
    // cutting the number.
    if (query.port.empty() || *end != '\0' || port == 0 || port > 0xFFFF) {
        error = "port '" + query.port + "' is not a port number";
        return false;
    }
    addr.sin_port = htons((u16)port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The text is made before close, which may overwrite errno.
        error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    size_t sent = 0;
    while (sent < verb.size()) {
        // A send may take only part of the verb, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the client into an error here instead of a SIGPIPE, which would by default end
        // the whole process.
        ssize_t k = ::send(fd, verb.data() + sent, verb.size() - sent, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            error = std::string("send: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        sent += (size_t)k;
    }
    // The client reads the verb and closes its side; anything it sends
    // before that is read and dropped.
    pollfd p{fd, POLLIN, 0};
    u8 sink[256];
    // The wait starts anew after each piece received. Running out of time is no failure, as the
    // verb has been sent in full by then.
    while (::poll(&p, 1, waitMs) > 0) {
        ssize_t k = ::recv(fd, sink, sizeof sink, 0);
        // 0 means the client has closed; an interrupted read goes back to waiting.
        if (k <= 0 && !(k < 0 && errno == EINTR))
            break;
    }
    ::close(fd);
    return true;
}

// ---- Installer ----

void installSchedHandlers(StandIn& server)
{
    auto script = std::make_shared<SchedScript>();
    {
        std::lock_guard<std::mutex> lock(g_scriptsMutex);
        g_scripts[&server] = script;
    }
    // The server's own clock, so moving it also moves the schedule windows.
    script->setClock(svClockShared(server));
    StandIn* srv = &server;
    // Lives as long as the stand-in's handlers: its own prompts end with it.
    auto alive = std::make_shared<int>(0);
    // This handler's copy is the only strong hold on alive once the installer returns;
    // onQryPending receives it as a weak pointer, so the prompt threads see it expire when the
    // handler is destroyed.
    server.setHandler(
        SV_CSQRYPENDING,
        [script, alive](Session& s, const Verb& v) { return onQryPending(script, alive, s, v); }, qryPendingSummary);
    auto report = [script](Session& s, const Verb& v) { return onReport(*script, s, v); };
    server.setHandler(SV_CSSTARTOP, report, reportSummary);
    server.setHandler(SV_CSRESULTS, report, reportSummary);
    server.setHandler(
        SV_CSQRYSCHEDULES, [srv, script](Session& s, const Verb& v) { return onQrySchedules(*srv, *script, s, v); },
        [](const Verb& v) { return nameSummary(v, QRYSCHEDULES_LEN, QRYSCHEDULES_NODE); });
    server.setSummarizer(SV_CSQRYPENDRESP, [](const Verb& v) { return nameSummary(v, QRYPENDRESP_LEN, QRYPENDRESP_NAME); });
    server.setSummarizer(SV_CSQRYSCHEDRESP,
                         [](const Verb& v) { return nameSummary(v, QRYSCHEDRESP_LEN, QRYSCHEDRESP_NAME); });
}

} // namespace standin
