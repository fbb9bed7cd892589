// The stand-in's fault plan: connection drops at a counted client verb, and
// the transaction rules that need to watch the verbs of a connection.
//
// Counted drops strike once each, at the n-th (from 1) client verb counted
// from the moment the drop was planned: over the verbs of one code on every
// connection, over every verb of every connection, or at the n-th verb of
// one connection (its own count from its sign-on). Before: the connection
// ends with the verb unhandled. After: the verb is handled (a committing
// EndTxn commits) and the connection ends instead of the verb's answer.
//
// Transactions: after the server answered a Confirm with ConfirmResp 2, the
// open transaction takes no further data or insert verb (the connection is
// logged and closed) and its EndTxn is answered with an abort (reason 0),
// whatever the client votes, unless a scripted answer is due. At each
// EndTxn an answer tied to an object the transaction changed
// (TxnScript::queueEndTxnFor, testserver/svtxn.h) becomes the next answer.
#pragma once

#include <mutex>
#include <vector>

#include "runtime/bvttypes.h"

namespace standin {

class StandIn;

class FaultPlan {
public:
    enum class When { Before, After };

    // The n-th verb of the code from now on, over all connections.
    void dropAtVerbOfCode(u32 code, u64 nth, When when);
    // The n-th verb from now on, over all connections.
    void dropAtVerb(u64 nth, When when);
    // The n-th verb of the connection of that id.
    void dropAtVerbOfConnection(int conn, u64 nth, When when);
    // Forgets the planned drops and restarts the counts.
    void clear();
    // Verbs seen since the last clear, over all connections.
    u64 verbsSeen();
    // Drops done since the last clear.
    u64 dropsDone();
    // The connection of the verb seen last, and its count of verbs then.
    int lastConnection();
    u64 lastConnectionVerbs();

    // For the hook: counts the verb and tells whether a drop strikes it.
    enum class Strike { None, Before, After };
    Strike onVerb(int conn, u64 verbOfConn, u32 code);

private:
    struct Rule {
        enum class Count { Code, All, Connection } count;
        u32 code;
        int conn;
        u64 nth;    // Code, All: counted from base; Connection: the connection's own count
        u64 base;   // the count when the rule was planned
        When when;
    };
    std::mutex mutex_;
    std::vector<Rule> rules_;
    u64 all_ = 0;
    std::vector<std::pair<u32, u64>> perCode_;
    u64 drops_ = 0;
    int lastConn_ = 0;
    u64 lastConnVerbs_ = 0;

    u64& codeCount(u32 code);
};

// The plan of a server (installed by its constructor).
FaultPlan& faultPlan(StandIn& server);

} // namespace standin
