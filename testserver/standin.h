// The storage-server stand-in: a loopback TCP server that speaks the verb
// protocol to the client for tests and for the program bvtstandin. It owns
// the listening socket, one thread per client connection with its dispatch
// loop, the table of verb handlers, the injected faults and the verb log.
//
// Use: StandIn srv(config); srv.start(); connect to srv.port(); ...;
// srv.stop(). Handlers for further verbs are added with setHandler(); the
// dispatch loop itself does not change for them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testserver/svconfig.h"
#include "testserver/svlog.h"
#include "testserver/svverb.h"

namespace standin {

class StandInImpl;
struct Connection;

// What the dispatch loop does after a handler.
enum class HandlerResult {
    Continue, // read the next verb
    Close,    // end the connection, as a real server ends it
};

// One client connection as its handlers see it. It lives on the
// connection's thread; a handler must not keep it beyond its call.
class Session {
public:
    int id() const;
    const StandInConfig& config() const;
    // The server's code set is EBCDIC (22): texts arrive converted to it.
    bool ebcdic() const { return config().codeSet == SV_CODESET_EBCDIC; }

    // Logs the verb (decoded) and writes it to the client. A fault pending
    // for the verb being answered strikes the first verb sent. False when
    // the connection has failed; the loop then ends it.
    bool send(const std::vector<u8>& verb);
    // A line in the verb log for this connection.
    void note(const std::string& text);
    // Logs a malformed client verb with the reason and returns Close: the
    // answer a real server gives to a verb it cannot read.
    HandlerResult reject(const Verb& verb, const std::string& why);
    // Sleeps, waking early when the server stops; false when it stops.
    bool pause(std::chrono::milliseconds time);

    // Protocol state of this connection; later verbs add their fields.
    struct State {
        bool signedOn = false;
        std::string node;
        // The owner the SignOn named, as its bytes came (empty: the root user).
        std::string owner;
        // The sign-on's session type and kind, and the session key of an
        // authenticated session (testserver/svsignon.cpp).
        u8 sessionType = 0;
        u8 signOnKind = 0;
        bool authenticated = false;
        std::array<u8, 8> sessionKey{};
        u64 verbsIn = 0; // verbs received so far, the one being answered included
        // Set by the fault plan (testserver/svfault.h): the answer to the verb
        // being handled is not sent, the connection ends after the handler.
        bool dropAnswer = false;
        // The server answered a Confirm of the open transaction with 2.
        bool confirmDeclined = false;
        // Low-level names of the objects the open transaction changed.
        std::vector<std::string> txnNames;
    } state;

private:
    friend class StandInImpl;
    Session(StandInImpl& server, Connection& conn) : server_(server), conn_(conn) {}

    StandInImpl& server_;
    Connection& conn_;
};

// A handler answers one verb. It may throw std::exception for a fault of
// its own; the loop logs that and ends the connection.
using VerbHandler = std::function<HandlerResult(Session&, const Verb&)>;
// Decoded summary of a verb of one code for the log (both directions). It
// reads through VerbReader and never shows a password or key.
using VerbSummarizer = std::function<std::string(const Verb&)>;
// Hooks of the fault plan (testserver/svfault.h): before is called for each
// client verb before any fault or handler (it may rewrite the verb), sent
// for each verb the server is about to send.
enum class VerbHookResult {
    Go,          // handle the verb
    DropBefore,  // end the connection without handling it
    Refuse,      // end the connection (the hook has logged why)
    DropAnswer,  // handle it, send none of its answer, end the connection
};
using VerbHook = std::function<VerbHookResult(Session&, Verb&)>;
using SendHook = std::function<void(Session&, const std::vector<u8>&)>;

class StandIn {
public:
    explicit StandIn(StandInConfig config = {});
    ~StandIn(); // stops the server
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // Binds the configured address and port (0: the system chooses), opens
    // the log file when one is configured and starts accepting. False, with
    // error set when given, when it cannot.
    bool start(std::string* error = nullptr);
    // Closes the listening socket and every connection and joins their
    // threads. Safe to call more than once.
    void stop();

    u16 port() const;
    const StandInConfig& config() const;
    size_t activeConnections() const;

    // The handler (and optionally the summariser) for a verb code; replaces
    // an earlier one. Allowed while the server runs.
    void setHandler(u32 code, VerbHandler handler, VerbSummarizer summary = {});
    void setSummarizer(u32 code, VerbSummarizer summary);

    // Faults on verbs of a code from the client; a later one for the same
    // code replaces the earlier. Allowed while the server runs.
    void setFault(u32 code, Fault fault);
    void clearFault(u32 code);
    void clearFaults();
    // The fault plan's hooks; replaces earlier ones.
    void setVerbHooks(VerbHook before, SendHook sent);

    VerbLog& log();

private:
    std::unique_ptr<StandInImpl> impl_;
};

} // namespace standin
