// The stand-in's fault plan and its verb hooks (see testserver/svfault.h).
#include "testserver/svfault.h"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "testserver/standin.h"
#include "testserver/svhandlers.h"
#include "testserver/svtxn.h"
#include "testserver/svverb.h"

namespace standin {

namespace {

// Client verbs the hooks watch.
constexpr u32 VB_DATA = 7;
constexpr u32 VB_EXTENDED_DATA = 256;
constexpr u32 VB_CONFIRMRESP = 10;
constexpr u32 VB_BEGINTXN = 18;
constexpr u32 VB_BEGINTXNENHANCED = 196;
constexpr u32 VB_ARCHINS = 137;
constexpr u32 VB_BACKDEL = 140;
constexpr u32 VB_BACKINS = 141;
constexpr u32 VB_BACKREBIND = 144;
constexpr u32 VB_BACKUPD = 145;
constexpr u32 VB_BACKRENAME = 150;
// The low-level name's pair in the name block of the object verbs.
constexpr size_t NAME_LL = 13;
// The largest value of a 16-bit length, so the length limit turns away no name whose length fits
// in 16 bits.
constexpr size_t FIELD_MAX = 0xFFFF;
constexpr size_t REPLY_AT = 4;
constexpr u8 REPLY_DECLINED = 2;
constexpr u8 DECLINED_REASON = 0;

// Guards the map only; each plan has its own mutex for its rules and counters.
std::mutex g_plansMutex;
// Keyed by the server's address. The plan is shared with the verb hook, which keeps it alive
// independently of this map.
std::map<const StandIn*, std::shared_ptr<FaultPlan>> g_plans;

// Fixed length of the object verbs that carry a name block; 0 for others.
size_t nameVerbFixedLen(u32 code)
{
    // The 0 for other verbs is what txnRules uses to tell that a verb has no name to collect.
    switch (code) {
    case VB_ARCHINS:
        return 47;
    case VB_BACKINS:
        return 43;
    case VB_BACKDEL:
        return 21;
    case VB_BACKREBIND:
    case VB_BACKRENAME:
        return 25;
    case VB_BACKUPD:
        return 31;
    default:
        return 0;
    }
}

// The transaction rules; false when the verb is refused.
bool txnRules(StandIn& server, Session& s, Verb& v)
{
    auto& st = s.state;
    if (v.code == VB_BEGINTXN || v.code == VB_BEGINTXNENHANCED) {
        // A new transaction starts without the decline flag and names of the one before, even if
        // that one never reached its EndTxn.
        st.confirmDeclined = false;
        st.txnNames.clear();
        return true;
    }
    // Once a Confirm was declined, data and insert verbs end the session. The other verbs still
    // pass, so the client can send its EndTxn.
    if (st.confirmDeclined && (v.code == VB_DATA || v.code == VB_EXTENDED_DATA || v.code == VB_ARCHINS ||
                               v.code == VB_BACKINS)) {
        s.note("refused " + std::string(verbName(v.code)) + ": the transaction declined a Confirm; closing");
        return false;
    }
    // The low-level names are gathered in the order of arrival for the EndTxn script. A name that
    // cannot be read is left out, but the verb itself still goes on.
    if (size_t fixed = nameVerbFixedLen(v.code); fixed != 0 && !v.extended) {
        VerbReader r(v, fixed);
        std::string ll;
        if (r.varText(NAME_LL, FIELD_MAX, ll))
            st.txnNames.push_back(ll);
        return true;
    }
    if (v.code == VB_ENDTXN && !v.extended && v.length() == ENDTXN_LEN) {
        // Called for each well-formed EndTxn, declined or not. When it returns true the client's
        // vote is left as it is, so the script takes precedence over the forced abort.
        bool answerDue = txnScript(server).armEndTxn(st.txnNames);
        if (st.confirmDeclined && !answerDue) {
            // Tested before the vote is overwritten: a client that already votes abort keeps its
            // own reason, and only a vote turned into an abort gets the declined one.
            if (v.bytes[ENDTXN_VOTE] != ENDTXN_VOTE_ABORT)
                v.bytes[ENDTXN_REASON] = DECLINED_REASON;
            v.bytes[ENDTXN_VOTE] = ENDTXN_VOTE_ABORT;
            s.note("the transaction declined a Confirm: EndTxn answered with an abort");
        }
        st.confirmDeclined = false;
        st.txnNames.clear();
    }
    return true;
}

} // namespace

// ---- FaultPlan ----

void FaultPlan::dropAtVerbOfCode(u32 code, u64 nth, When when)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The current count is stored as the base, so nth counts from the moment the rule is added:
    // with 5 such verbs seen and nth 2, the seventh is hit. An nth of 0 never matches.
    rules_.push_back({Rule::Count::Code, code, 0, nth, codeCount(code), when});
}

void FaultPlan::dropAtVerb(u64 nth, When when)
{
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back({Rule::Count::All, 0, 0, nth, all_, when});
}

void FaultPlan::dropAtVerbOfConnection(int conn, u64 nth, When when)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The base is unused here: nth counts from the connection's first verb, so a rule added after
    // that verb has passed does not fire for it.
    rules_.push_back({Rule::Count::Connection, 0, conn, nth, 0, when});
}

void FaultPlan::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Rules and counters have to go together, because a rule's base refers to the old counts. The
    // last connection and its verb count are kept.
    rules_.clear();
    all_ = 0;
    perCode_.clear();
    drops_ = 0;
}

u64 FaultPlan::verbsSeen()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return all_;
}

u64 FaultPlan::dropsDone()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return drops_;
}

int FaultPlan::lastConnection()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastConn_;
}

u64 FaultPlan::lastConnectionVerbs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastConnVerbs_;
}

// The caller must hold mutex_. A code not seen before is entered with 0, so a rule may be added
// before its verb has ever arrived.
u64& FaultPlan::codeCount(u32 code)
{
    for (auto& [c, n] : perCode_)
        if (c == code)
            return n;
    perCode_.emplace_back(code, 0);
    return perCode_.back().second;
}

FaultPlan::Strike FaultPlan::onVerb(int conn, u64 verbOfConn, u32 code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++all_;
    lastConn_ = conn;
    lastConnVerbs_ = verbOfConn;
    u64 ofCode = ++codeCount(code);
    // The counters are raised before this search, so the present verb counts itself. The first due
    // rule in the order of adding decides the result, and at most one is used up per verb.
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        bool hit = false;
        switch (it->count) {
        case Rule::Count::Code:
            hit = it->code == code && ofCode - it->base == it->nth;
            break;
        case Rule::Count::All:
            hit = all_ - it->base == it->nth;
            break;
        case Rule::Count::Connection:
            hit = it->conn == conn && verbOfConn == it->nth;
            break;
        }
        if (hit) {
            // Copied first, because erasing the rule makes the iterator invalid.
            When when = it->when;
            rules_.erase(it);
            ++drops_;
            return when == When::Before ? Strike::Before : Strike::After;
        }
    }
    return Strike::None;
}

// Needs installFaultHooks to have run for this server; asking earlier is a programming error and
// throws.
FaultPlan& faultPlan(StandIn& server)
{
    std::lock_guard<std::mutex> lock(g_plansMutex);
    auto it = g_plans.find(&server);
    if (it == g_plans.end())
        throw std::logic_error("the stand-in has no fault plan");
    return *it->second;
}

// ---- Installer ----

void installFaultHooks(StandIn& server)
{
    auto plan = std::make_shared<FaultPlan>();
    {
        std::lock_guard<std::mutex> lock(g_plansMutex);
        g_plans[&server] = plan;
    }
    StandIn* srv = &server;
    server.setVerbHooks(
        [plan, srv](Session& s, Verb& v) {
            // The plan is asked first, so it also counts verbs that txnRules then refuses. A drop
            // before the verb leaves the transaction state untouched, while a drop of the answer
            // still lets the rules run and can itself give way to a refusal.
            FaultPlan::Strike strike = plan->onVerb(s.id(), s.state.verbsIn, v.code);
            if (strike == FaultPlan::Strike::Before)
                return VerbHookResult::DropBefore;
            if (!txnRules(*srv, s, v))
                return VerbHookResult::Refuse;
            return strike == FaultPlan::Strike::After ? VerbHookResult::DropAnswer : VerbHookResult::Go;
        },
        [](Session& s, const std::vector<u8>& verb) {
            // The length is checked before the reply byte is read. The flag set here is what makes
            // txnRules refuse further data and turn the EndTxn into an abort.
            if (verb.size() > REPLY_AT && verb[VH_CODE] == VB_CONFIRMRESP && verb[REPLY_AT] == REPLY_DECLINED) {
                s.state.confirmDeclined = true;
                s.note("Confirm declined: the transaction takes no more data");
            }
        });
}

} // namespace standin
