// The stand-in's transaction verbs as a test scripts them: what its EndTxn
// answers vote, what it replies to Confirm, and reply streams that it sends
// in answer to a client verb (the streams the client's drains discard).
//
// The handlers themselves (installTxnHandlers, testserver/svhandlers.h):
// BeginTxn and BeginTxnEnhanced open a transaction of the connection (a
// second one while one is open, a body of the wrong length or non-zero
// reserved bytes end the connection as malformed); EndTxn closes it and is
// answered with the next scripted vote, or by default with the client's own
// vote and reason (a commit is answered with a commit); Confirm is answered
// with ConfirmResp carrying the scripted reply; the client's replies inside
// a stream (ConfirmResp, ConfirmRespNum, MediaMountResp, EndTxnResp) are
// checked, logged with their fields and otherwise not answered.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/bvttypes.h"

namespace standin {

class StandIn;
class Session;
struct Verb;
enum class HandlerResult;

// Thread-safe: a test sets it while the connection threads read it.
class TxnScript {
public:
    // The vote and reason of the server's answer to the next EndTxn; queued
    // answers are used oldest first, one per EndTxn.
    void queueEndTxn(u8 vote, u8 reason);
    // The reply byte of ConfirmResp (1 by default) and bytes of padding
    // behind it (0 by default: the 5-byte verb; more makes it over-long).
    void setConfirmReply(u8 reply, size_t extraBytes = 0);
    // The answer to the EndTxn of the transaction that changed an object of
    // that low-level name (the field as it travels and as the store keeps
    // it); one EndTxn each, used before the answers of queueEndTxn.
    void queueEndTxnFor(const std::string& ll, u8 vote, u8 reason);
    // Called at EndTxn with the names the transaction changed: a tied answer
    // for one of them becomes the next answer. True when there is a next
    // answer (tied or queued).
    bool armEndTxn(const std::vector<std::string>& names);
    // Back to the defaults.
    void reset();

    struct EndTxnAnswer {
        u8 vote;
        u8 reason;
    };
    // The answer to a client EndTxn of vote and reason (takes a queued one).
    EndTxnAnswer nextEndTxn(u8 vote, u8 reason);
    std::vector<u8> confirmResp();

    // Open transactions, by connection id.
    bool open(int conn);
    void setOpen(int conn, bool open);

private:
    std::mutex mutex_;
    std::deque<EndTxnAnswer> endTxn_;
    struct Tied {
        std::string ll;
        EndTxnAnswer answer;
    };
    std::vector<Tied> tied_;
    u8 confirmReply_ = 1;
    size_t confirmExtra_ = 0;
    std::vector<int> open_;
};

// The checks of a client EndTxn (its length, vote and reason, an open
// transaction of the connection); when they hold, the transaction is closed
// and answer is the scripted answer to it. False with out set to the
// refusal when one fails.
bool takeEndTxn(TxnScript& script, Session& s, const Verb& v, TxnScript::EndTxnAnswer& answer, HandlerResult& out);

// The script of the server's transaction handlers. The server must have been
// constructed (the constructor installs the handlers).
TxnScript& txnScript(StandIn& server);

// Answers each client verb of code trigger by sending verbs, in order, and
// going on with the next client verb; the client's answers to verbs inside
// the stream reach their own handlers afterwards.
void scriptStream(StandIn& server, u32 trigger, std::vector<std::vector<u8>> verbs);

} // namespace standin
