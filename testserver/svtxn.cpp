// The stand-in's transaction verbs: BeginTxn, BeginTxnEnhanced, EndTxn with
// its scripted vote, Confirm with its scripted reply, the client's replies
// inside server streams, and scripted reply streams. Verbs are read with the
// stand-in's own reader (testserver/svverb.h).
#include "testserver/svtxn.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "testserver/standin.h"
#include "testserver/svhandlers.h"

namespace standin {

namespace {

// Codes and layouts as the stand-in reads them.
constexpr u32 VB_CONFIRM = 9;
constexpr u32 VB_CONFIRMRESP = 10;
constexpr u32 VB_BEGINTXN = 18;
constexpr u32 VB_ENDTXNRESP = 84;
constexpr u32 VB_CONFIRMRESPNUM = 86;
constexpr u32 VB_MEDIAMOUNTRESP = 88;
constexpr u32 VB_BEGINTXNENHANCED = 196;

// Every length and offset here counts from the first byte of the verb, the 4-byte header included.
// ConfirmRespNum, for example, has its reply at byte 4 and a two-byte count at bytes 5 and 6,
// which makes 7.
constexpr size_t CONFIRMRESP_LEN = 5;     // 4 reply
constexpr size_t CONFIRMRESPNUM_LEN = 7;  // 4 reply, 5 u16 count
constexpr size_t MEDIAMOUNTRESP_LEN = 5;  // 4 reply
constexpr size_t BEGINTXNENH_LEN = 20;    // 4 u64 byte count, 12-19 reserved
constexpr size_t BEGINTXNENH_COUNT = 4;
constexpr size_t BEGINTXNENH_RESERVED = 12;
constexpr size_t REPLY_AT = 4;
constexpr size_t COUNT_AT = 5;

// One script per server, found by the server's address. The installer puts
// a fresh one in place, so a server built where an old one stood starts
// from the defaults.
std::mutex g_scriptsMutex;
// The mutex above covers only this map. The contents of a script are guarded by the script's own
// mutex, so a test can change one while connection threads look others up.
std::map<const StandIn*, std::shared_ptr<TxnScript>> g_scripts;

// The result is a shared pointer copied under the lock, so the script stays alive for the caller
// even if the map entry is replaced a moment later. Null means that no handlers were installed for
// this address.
std::shared_ptr<TxnScript> scriptOf(const StandIn& server)
{
    std::lock_guard<std::mutex> lock(g_scriptsMutex);
    auto it = g_scripts.find(&server);
    return it != g_scripts.end() ? it->second : nullptr;
}

// A verb of exactly its fixed length.
bool exactLength(Session& s, const Verb& v, size_t len, HandlerResult& out)
{
    // An extended verb is refused even when its length happens to match, because the fixed offsets
    // above assume the short header.
    if (v.extended || v.length() != len) {
        out = s.reject(v, "length " + std::to_string(v.length()) + " instead of " + std::to_string(len));
        return false;
    }
    return true;
}

// Serves both ConfirmResp and MediaMountResp, which share one layout. A short verb is described
// instead of read: with 4 bytes the text is "unreadable: verb of 4 bytes shorter than its fixed
// part of 5".
std::string replySummary(const Verb& v)
{
    VerbReader r(v, CONFIRMRESP_LEN);
    u8 reply = 0;
    if (!r.u8At(REPLY_AT, reply))
        return "unreadable: " + r.error();
    return "reply " + std::to_string(reply);
}

std::string replyNumSummary(const Verb& v)
{
    VerbReader r(v, CONFIRMRESPNUM_LEN);
    u8 reply = 0;
    u16 count = 0;
    if (!r.u8At(REPLY_AT, reply) || !r.u16At(COUNT_AT, count))
        return "unreadable: " + r.error();
    return "reply " + std::to_string(reply) + " count " + std::to_string(count);
}

// Only the byte count is described. The reserved bytes are left to onBegin, which refuses the verb
// if one of them is not zero.
std::string beginEnhancedSummary(const Verb& v)
{
    VerbReader r(v, BEGINTXNENH_LEN);
    u64 count = 0;
    if (!r.u64At(BEGINTXNENH_COUNT, count))
        return "unreadable: " + r.error();
    return "bytes " + std::to_string(count);
}

std::string endTxnRespSummary(const Verb& v)
{
    VerbReader r(v, ENDTXN_LEN);
    u8 vote = 0, reason = 0;
    if (!r.u8At(ENDTXN_VOTE, vote) || !r.u8At(ENDTXN_REASON, reason))
        return "unreadable: " + r.error();
    return "vote " + std::to_string(vote) + " reason " + std::to_string(reason);
}

// Handles both begin verbs and tells them apart by code, since only the enhanced one has a body.
// All body checks come before the open state is touched, so a refused verb opens nothing. No
// answer is sent.
HandlerResult onBegin(TxnScript& script, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (v.code == VB_BEGINTXN) {
        if (!exactLength(s, v, VERB_HDR_LEN, bad))
            return bad;
    } else {
        if (!exactLength(s, v, BEGINTXNENH_LEN, bad))
            return bad;
        VerbReader r(v, BEGINTXNENH_LEN);
        const u8* reserved = nullptr;
        if (!r.bytesAt(BEGINTXNENH_RESERVED, BEGINTXNENH_LEN - BEGINTXNENH_RESERVED, reserved))
            return s.reject(v, r.error());
        if (std::any_of(reserved, reserved + (BEGINTXNENH_LEN - BEGINTXNENH_RESERVED), [](u8 b) { return b != 0; }))
            return s.reject(v, "reserved bytes 12-19 are not zero");
    }
    // The state is kept per connection id, so transactions on different connections don't hinder
    // each other.
    if (script.open(s.id()))
        return s.reject(v, "a transaction is already open");
    script.setOpen(s.id(), true);
    s.note("transaction opened");
    return HandlerResult::Continue;
}

// takeEndTxn does the checks, closes the transaction and picks the answer. The vote sent is the
// script's, so a client's commit can be answered with an abort if one is queued.
HandlerResult onEndTxn(TxnScript& script, Session& s, const Verb& v)
{
    HandlerResult bad{};
    TxnScript::EndTxnAnswer a{};
    if (!takeEndTxn(script, s, v, a, bad))
        return bad;
    s.send(endTxnVerb(a.vote, a.reason));
    return HandlerResult::Continue;
}

// Needs no open transaction and changes no state; the reply comes from the script as it stands at
// that moment.
HandlerResult onConfirm(TxnScript& script, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!exactLength(s, v, VERB_HDR_LEN, bad))
        return bad;
    s.send(script.confirmResp());
    return HandlerResult::Continue;
}

// A client reply inside a stream: checked and logged, not answered.
HandlerResult onReply(size_t length, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!exactLength(s, v, length, bad))
        return bad;
    return HandlerResult::Continue;
}

} // namespace

// ---- TxnScript ----

void TxnScript::queueEndTxn(u8 vote, u8 reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    endTxn_.push_back({vote, reason});
}

void TxnScript::setConfirmReply(u8 reply, size_t extraBytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    confirmReply_ = reply;
    confirmExtra_ = extraBytes;
}

void TxnScript::queueEndTxnFor(const std::string& ll, u8 vote, u8 reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries stay in the order they were queued. Two entries for the same name are both kept and
    // serve two separate EndTxns.
    tied_.push_back({ll, {vote, reason}});
}

bool TxnScript::armEndTxn(const std::vector<std::string>& names)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The search follows the order of tied_, not that of names, and moves one entry at most. With
    // A queued and X tied, a transaction that changed X leaves X, A in endTxn_: nextEndTxn gives X
    // now and A to the following EndTxn. The loop has to stop after erase, which invalidates the
    // iterator.
    for (auto it = tied_.begin(); it != tied_.end(); ++it) {
        if (std::find(names.begin(), names.end(), it->ll) != names.end()) {
            endTxn_.push_front(it->answer);
            tied_.erase(it);
            break;
        }
    }
    return !endTxn_.empty();
}

// The list of open transactions is left alone, because it mirrors what the connections have done
// and not what a test scripted. A transaction open across a reset can still be ended.
void TxnScript::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    endTxn_.clear();
    tied_.clear();
    confirmReply_ = 1;
    confirmExtra_ = 0;
}

// One queue serves all connections, so a queued answer goes to whichever EndTxn arrives first.
// With an empty queue the client's own vote and reason come back.
TxnScript::EndTxnAnswer TxnScript::nextEndTxn(u8 vote, u8 reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (endTxn_.empty())
        return {vote, reason};
    EndTxnAnswer a = endTxn_.front();
    endTxn_.pop_front();
    return a;
}

std::vector<u8> TxnScript::confirmResp()
{
    std::lock_guard<std::mutex> lock(mutex_);
    VerbBuilder b(VB_CONFIRMRESP, CONFIRMRESP_LEN);
    b.u8At(REPLY_AT, confirmReply_);
    // The padding goes behind the fixed part and finish() counts it in the length field, so the
    // verb is over-long but still correctly framed: 3 extra bytes give a length of 8.
    std::vector<u8> pad(confirmExtra_, 0xEE);
    b.append(pad.data(), pad.size());
    return b.finish();
}

bool TxnScript::open(int conn)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(open_.begin(), open_.end(), conn) != open_.end();
}

void TxnScript::setOpen(int conn, bool open)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(open_.begin(), open_.end(), conn);
    // A connection is listed at most once, and setting a state it already has changes nothing.
    if (open && it == open_.end())
        open_.push_back(conn);
    else if (!open && it != open_.end())
        open_.erase(it);
}

TxnScript& txnScript(StandIn& server)
{
    // The reference returned below outlives this local pointer because the map and the handlers
    // hold shares of their own.
    std::shared_ptr<TxnScript> s = scriptOf(server);
    if (!s)
        throw std::logic_error("the stand-in has no transaction handlers");
    return *s;
}

void scriptStream(StandIn& server, u32 trigger, std::vector<std::vector<u8>> verbs)
{
    // The list is shared and constant, so copies of the handler use the same verbs and each
    // trigger sends the whole stream again from its start.
    auto stream = std::make_shared<const std::vector<std::vector<u8>>>(std::move(verbs));
    server.setHandler(trigger, [stream](Session& s, const Verb&) {
        for (const auto& v : *stream)
            if (!s.send(v))
                return HandlerResult::Close;
        return HandlerResult::Continue;
    });
}

// ---- Installer ----

void installTxnHandlers(StandIn& server)
{
    auto script = std::make_shared<TxnScript>();
    {
        std::lock_guard<std::mutex> lock(g_scriptsMutex);
        // Assignment replaces an entry left by an earlier server at the same address.
        g_scripts[&server] = script;
    }
    // Each handler holds the script, so it lives as long as they do.
    auto keep = [script](auto fn) { return [script, fn](Session& s, const Verb& v) { return fn(*script, s, v); }; };
    server.setHandler(VB_BEGINTXN, keep(onBegin));
    server.setHandler(VB_BEGINTXNENHANCED, keep(onBegin), beginEnhancedSummary);
    server.setHandler(VB_ENDTXN, keep(onEndTxn));
    server.setHandler(VB_CONFIRM, keep(onConfirm));
    // The reply handlers need no script, since they only check a length that the lambda fixes for
    // each code.
    server.setHandler(
        VB_CONFIRMRESP, [](Session& s, const Verb& v) { return onReply(CONFIRMRESP_LEN, s, v); }, replySummary);
    server.setHandler(
        VB_CONFIRMRESPNUM, [](Session& s, const Verb& v) { return onReply(CONFIRMRESPNUM_LEN, s, v); },
        replyNumSummary);
    server.setHandler(
        VB_MEDIAMOUNTRESP, [](Session& s, const Verb& v) { return onReply(MEDIAMOUNTRESP_LEN, s, v); },
        replySummary);
    server.setHandler(
        VB_ENDTXNRESP, [](Session& s, const Verb& v) { return onReply(ENDTXN_LEN, s, v); }, endTxnRespSummary);
}

// Each refusal leaves the transaction open and the queued answers unused, so a malformed EndTxn
// does not use up a scripted vote. An abort may carry any reason, but a commit must have reason 0.
bool takeEndTxn(TxnScript& script, Session& s, const Verb& v, TxnScript::EndTxnAnswer& answer, HandlerResult& out)
{
    if (!exactLength(s, v, ENDTXN_LEN, out))
        return false;
    VerbReader r(v, ENDTXN_LEN);
    u8 vote = 0, reason = 0;
    if (!r.u8At(ENDTXN_VOTE, vote) || !r.u8At(ENDTXN_REASON, reason))
        out = s.reject(v, r.error());
    else if (vote != ENDTXN_VOTE_COMMIT && vote != ENDTXN_VOTE_ABORT)
        out = s.reject(v, "vote " + std::to_string(vote));
    else if (vote == ENDTXN_VOTE_COMMIT && reason != 0)
        out = s.reject(v, "a commit with reason " + std::to_string(reason));
    else if (!script.open(s.id()))
        out = s.reject(v, "EndTxn without an open transaction");
    else {
        // Reached only when every check has passed. The transaction is closed whatever the
        // scripted answer votes.
        script.setOpen(s.id(), false);
        answer = script.nextEndTxn(vote, reason);
        return true;
    }
    return false;
}

} // namespace standin
