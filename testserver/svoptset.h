// The stand-in's option sets and event log as a test scripts and reads
// them: the client option set of each node (option id, value, forced flag),
// the messages the server asks its clients to send to its event log, and the
// EventLog verbs it has received, decoded with the stand-in's own reading of
// the layout and of the insert items.
//
// The handlers themselves (installOptSetHandlers, testserver/svhandlers.h):
// OptQry must follow a BeginTxn and is answered with the node's set as
// OptQryResp verbs and a committing EndTxn, or with EndTxn vote 2 reason 2
// (nothing matched) when the server holds no set for the node; the answer
// ends the transaction. EventLog is checked field by field (a malformed one
// ends the connection, as a real server would) and stored; it is not answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bvttypes.h"

namespace standin {

class StandIn;
struct Verb;

// ---- Option sets ----

struct OptSetItem {
    u16 id = 0;
    std::string value; // sent as it stands (bytes of the server's code set)
    bool forced = false;
};

struct NodeOptionSet {
    std::vector<OptSetItem> items;
    // Items per OptQryResp; 0 puts them all into one.
    size_t itemsPerVerb = 0;
    // Item streams sent as they stand, each in an OptQryResp of its own,
    // behind the built ones: hostile or malformed sets.
    std::vector<std::vector<u8>> rawBlocks;
    // Whole verbs sent as they stand in place of the whole answer, its end
    // included (malformed verbs, an unexpected verb, another end).
    std::vector<std::vector<u8>> replyVerbs;
};

// One item as the server lays it out: u16 length (head included), u16 id,
// u8 force, then the value bytes.
std::vector<u8> optSetItemBytes(u16 id, bool forced, std::string_view value);
// An OptQryResp verb carrying the given item stream.
std::vector<u8> optQryRespVerb(const std::vector<u8>& stream);

// ---- Event log ----

// One insert item: kind 1 (a character), 2 (16 bits), 3 (32 bits) carry
// number; kind 5 carries text; another kind carries nothing.
struct EventInsert {
    u16 kind = 0;
    u32 number = 0;
    std::string text;
};

struct EventRecord {
    int conn = 0;
    u16 msgNo = 0;
    u8 severity = 0;
    u16 insertCount = 0;
    u8 codeSet = 0;
    std::vector<EventInsert> inserts;
    std::string text;
};

// Decodes an EventLog verb: fixed part 30 with reserved bytes 18-29 zero,
// code set 21, the insert items at variable offset 0 and the text right
// behind them, nothing else in the variable area, at most 3,000 bytes, every
// item inside the insert field and no more items than the verb counts.
// False with the reason when the verb breaks any of that.
bool decodeEventLog(const Verb& verb, EventRecord& out, std::string& why);

// Thread-safe: a test sets it while the connection threads use it.
class OptSetScript {
public:
    // The option set of a node (upper case, as signed on). The set of ""
    // serves every node without a set of its own, and connections that
    // never signed on.
    void setOptionSet(const std::string& node, NodeOptionSet set);
    void clearOptionSets();
    // The set for a node; false when the server holds none.
    bool optionSetFor(const std::string& node, NodeOptionSet& out) const;

    // The messages (14000 to 14999) the server asks to receive; others are
    // ignored. The 125-byte event vector of the sign-on answer: bit
    // msgNo - 14000, bit 0 the high bit of byte 0.
    void wantEvents(const std::vector<u16>& msgNos);
    std::vector<u8> eventVector() const;

    // The EventLog verbs received so far, oldest first.
    std::vector<EventRecord> events() const;
    bool waitForEvents(size_t count, std::chrono::milliseconds timeout) const;
    void clearEvents();
    void addEvent(EventRecord record);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, NodeOptionSet> sets_;
    std::vector<u8> vector_;
    std::vector<EventRecord> events_;
};

// The option-set script of the server. The server must have been
// constructed (the constructor installs the handlers).
OptSetScript& optSetScript(StandIn& server);

// Size of the event vector and its first message number.
constexpr size_t SV_EVENT_VECTOR_LEN = 125;
constexpr u16 SV_EVENT_FIRST = 14000;

} // namespace standin
