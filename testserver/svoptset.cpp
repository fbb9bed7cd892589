// The stand-in's option-set and event-log verbs: OptQry answered from the
// scripted option sets, EventLog decoded and stored, and the event vector
// of the messages the server wants. Verbs are read and built with the
// stand-in's own code (testserver/svverb.h).
#include "testserver/svoptset.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "runtime/util.h"
#include "testserver/standin.h"
#include "testserver/svhandlers.h"
#include "testserver/svtxn.h"

namespace standin {

namespace {


// Codes and layouts as the stand-in reads and writes them.
constexpr u32 VB_OPTQRY = 162;
constexpr u32 VB_OPTQRYRESP = 163;
constexpr u32 VB_EVENTLOG = 224;

constexpr size_t OPTQRY_LEN = 16; // 4-15 reserved
constexpr size_t OPTQRYRESP_FIXED = 20;
constexpr size_t OPTQRYRESP_ITEMS = 4; // pair; 8-19 unused
// The length in the head counts the head itself, so an item with a 3-byte value carries length 8
// and the shortest legal item has length 5.
constexpr size_t ITEM_HEAD = 5;        // u16 length, u16 id, u8 force
constexpr size_t ITEM_LENGTH = 0;
constexpr size_t ITEM_ID = 2;
constexpr size_t ITEM_FORCE = 4;
constexpr u8 ITEM_FORCED = 1;

constexpr size_t EVENTLOG_FIXED = 30;
constexpr size_t EVENTLOG_MSGNO = 4;
constexpr size_t EVENTLOG_SEVERITY = 6;
constexpr size_t EVENTLOG_COUNT = 7;
constexpr size_t EVENTLOG_CODESET = 9;
constexpr size_t EVENTLOG_INSERTS = 10;
constexpr size_t EVENTLOG_TEXT = 14;
constexpr size_t EVENTLOG_RESERVED = 18;
// Limit on the insert items and the text taken together, not on each.
constexpr size_t EVENTLOG_VAR_MAX = 3000;
constexpr u8 EVENT_CODESET_ASCII = 21;

// Insert items: u16 length (head included), u16 kind, big-endian data.
constexpr size_t INSERT_HEAD = 4;
constexpr u16 INSERT_CHAR = 1, INSERT_SHORT = 2, INSERT_LONG = 3, INSERT_TEXT = 5;

// The password option: its value never reaches the verb log.
constexpr u16 OPTION_PASSWORD = 302;

// Reason of the server's abort when it holds no set for the node.
constexpr u8 REASON_NO_MATCH = 2;

// Guards the map only; the contents of a script are guarded by that script's own mutex.
std::mutex g_scriptsMutex;
std::map<const StandIn*, std::shared_ptr<OptSetScript>> g_scripts;

// Hands out a share of the script, so the lock need cover only the lookup. Null means the
// installer has not run for this server.
std::shared_ptr<OptSetScript> scriptOf(const StandIn& server)
{
    std::lock_guard<std::mutex> lock(g_scriptsMutex);
    auto it = g_scripts.find(&server);
    return it != g_scripts.end() ? it->second : nullptr;
}

// Bytes outside printable ASCII become dots, which keeps a log entry on one line: the bytes 0x41
// 0x00 0x42 come out as 'A.B'.
std::string quoted(const u8* p, size_t n)
{
    std::string out = "'";
    for (size_t i = 0; i < n; ++i)
        out += (p[i] >= 0x20 && p[i] < 0x7F) ? (char)p[i] : '.';
    return out + "'";
}

// The items of one stream as the log shows them; a malformed stream says
// where it breaks.
std::string itemsSummary(const u8* p, size_t n)
{
    std::string out;
    size_t pos = 0, count = 0;
    while (pos < n) {
        // Must come before the two reads below, which would otherwise run past the end of the
        // stream.
        if (n - pos < ITEM_HEAD)
            return out + " [item head cut at byte " + std::to_string(pos) + "]";
        u16 len = GetTwo(p + pos + ITEM_LENGTH);
        u16 id = GetTwo(p + pos + ITEM_ID);
        // A length below 5 would make the value size computed below wrap around, and a length of 0
        // would never advance the loop. The second test keeps the value inside the stream.
        if (len < ITEM_HEAD || len > n - pos)
            return out + " [bad item length " + std::to_string(len) + " at byte " + std::to_string(pos) + "]";
        // An exclamation mark shows a forced item. The password mask has a fixed width, so not
        // even the length of the value shows in the log.
        out += " " + std::to_string(id) + (p[pos + ITEM_FORCE] == ITEM_FORCED ? "!" : "") + "=" +
               (id == OPTION_PASSWORD ? std::string("'********'") : quoted(p + pos + ITEM_HEAD, len - ITEM_HEAD));
        pos += len;
        ++count;
    }
    return std::to_string(count) + " items:" + out;
}

std::string optQryRespSummary(const Verb& v)
{
    VerbReader r(v, OPTQRYRESP_FIXED);
    const u8* data = nullptr;
    size_t n = 0;
    if (!r.var(OPTQRYRESP_ITEMS, data, n))
        return "unreadable: " + r.error();
    return itemsSummary(data, n);
}

// Uses the same decoder as the handler, so the log calls a record malformed exactly when the
// decoder refuses it.
std::string eventLogSummary(const Verb& v)
{
    EventRecord e;
    std::string why;
    if (!decodeEventLog(v, e, why))
        return "malformed: " + why;
    return "message " + std::to_string(e.msgNo) + " severity " + std::to_string(e.severity) + ", " +
           std::to_string(e.inserts.size()) + " insert items: " +
           quoted(reinterpret_cast<const u8*>(e.text.data()), e.text.size());
}

// Checks the form of the verb first, then the transaction, then the function map; a failed check
// rejects the verb before the transaction is marked closed. After that the reply is an abort, a
// fully scripted list of verbs, or items and raw blocks closed by a committing EndTxn.
HandlerResult onOptQry(StandIn& server, OptSetScript& script, Session& s, const Verb& v)
{
    if (v.extended || v.length() != OPTQRY_LEN)
        return s.reject(v, "length " + std::to_string(v.length()) + " instead of " + std::to_string(OPTQRY_LEN));
    VerbReader r(v, OPTQRY_LEN);
    const u8* reserved = nullptr;
    if (!r.bytesAt(VERB_HDR_LEN, OPTQRY_LEN - VERB_HDR_LEN, reserved))
        return s.reject(v, r.error());
    if (std::any_of(reserved, reserved + (OPTQRY_LEN - VERB_HDR_LEN), [](u8 b) { return b != 0; }))
        return s.reject(v, "reserved bytes 4-15 are not zero");
    TxnScript& txn = txnScript(server);
    if (!txn.open(s.id()))
        return s.reject(v, "OptQry outside a transaction");
    if (!funcBit(s.config().funcMap.data(), FUNC_ENHANCED))
        return s.reject(v, "OptQry, which the server's function map (bit 6) does not offer");
    // The server's EndTxn below ends the query's transaction.
    txn.setOpen(s.id(), false);

    NodeOptionSet set;
    // The set is copied out under the script's lock, so the sends below work on a private copy and
    // a test may change the script meanwhile.
    if (!script.optionSetFor(s.state.node, set)) {
        s.note("OptQry: no option set for node '" + s.state.node + "'");
        s.send(endTxnVerb(ENDTXN_VOTE_ABORT, REASON_NO_MATCH));
        return HandlerResult::Continue;
    }
    // Scripted reply verbs replace the whole answer: items and raw blocks are ignored and no
    // EndTxn is added here, so the list must hold its own if the client is to receive one.
    if (!set.replyVerbs.empty()) {
        for (const auto& verb : set.replyVerbs)
            if (!s.send(verb))
                return HandlerResult::Close;
        return HandlerResult::Continue;
    }
    // Zero items per verb means all of them in one verb; the lower bound of 1 keeps the step of
    // the loop from being zero. Five items at 2 per verb go out as 2, 2 and 1. A set without items
    // sends no item verb, only the raw blocks and the EndTxn.
    const size_t per = set.itemsPerVerb == 0 ? std::max<size_t>(set.items.size(), 1) : set.itemsPerVerb;
    for (size_t i = 0; i < set.items.size(); i += per) {
        std::vector<u8> stream;
        for (size_t j = i; j < std::min(i + per, set.items.size()); ++j) {
            const OptSetItem& item = set.items[j];
            std::vector<u8> bytes = optSetItemBytes(item.id, item.forced, item.value);
            stream.insert(stream.end(), bytes.begin(), bytes.end());
        }
        if (!s.send(optQryRespVerb(stream)))
            return HandlerResult::Close;
    }
    // Raw blocks go out as item streams without any check of their contents, so a script can send
    // streams that the item encoder would not produce.
    for (const auto& raw : set.rawBlocks)
        if (!s.send(optQryRespVerb(raw)))
            return HandlerResult::Close;
    s.send(endTxnVerb(ENDTXN_VOTE_COMMIT, 0));
    return HandlerResult::Continue;
}

// Stores the record and sends nothing back on success. Unlike OptQry it does not ask for an open
// transaction.
HandlerResult onEventLog(OptSetScript& script, Session& s, const Verb& v)
{
    EventRecord e;
    std::string why;
    if (!decodeEventLog(v, e, why))
        return s.reject(v, why);
    // Only messages the server asked for in the event vector of its sign-on
    // answer, which it gives only with function bit 6.
    std::vector<u8> asked = script.eventVector();
    // Bit offset of the message in the vector, highest bit of each byte first. Offset 10 is byte
    // 1, mask 0x20. For a number below the first one the subtraction wraps, and the range tests
    // below refuse it.
    unsigned bit = (unsigned)e.msgNo - SV_EVENT_FIRST;
    // The order matters: the range tests stand before the vector is indexed, so a number outside
    // it never reads past its end.
    if (!funcBit(s.config().funcMap.data(), FUNC_ENHANCED) || e.msgNo < SV_EVENT_FIRST ||
        bit >= asked.size() * 8 || !(asked[bit / 8] & (0x80 >> (bit % 8))))
        return s.reject(v, "an event record for message " + std::to_string(e.msgNo) + ", which the server did not ask for");
    // The decoder sees only the verb, so the connection is filled in here, before the record is
    // moved into the script.
    e.conn = s.id();
    script.addEvent(std::move(e));
    return HandlerResult::Continue;
}

} // namespace

// ---- Coding ----

std::vector<u8> optSetItemBytes(u16 id, bool forced, std::string_view value)
{
    // The 16-bit length also counts the 5 head bytes, which leaves 65530 bytes for the value; a
    // longer one would be cut silently by the cast below.
    if (value.size() > 0xFFFF - ITEM_HEAD)
        throw std::logic_error("option-set item value too long for its 16-bit length");
    std::vector<u8> item(ITEM_HEAD);
    SetTwo(&item[ITEM_LENGTH], (u16)(ITEM_HEAD + value.size()));
    SetTwo(&item[ITEM_ID], id);
    item[ITEM_FORCE] = forced ? ITEM_FORCED : 0;
    item.insert(item.end(), value.begin(), value.end());
    return item;
}

std::vector<u8> optQryRespVerb(const std::vector<u8>& stream)
{
    return VerbBuilder(VB_OPTQRYRESP, OPTQRYRESP_FIXED).var(OPTQRYRESP_ITEMS, stream.data(), stream.size()).finish();
}

// Builds the record in a local and moves it to the output only at the very end, so on failure the
// caller's record is untouched and the reason says what was wrong.
bool decodeEventLog(const Verb& verb, EventRecord& out, std::string& why)
{
    VerbReader r(verb, EVENTLOG_FIXED);
    EventRecord e;
    const u8* reserved = nullptr;
    const u8* items = nullptr;
    const u8* text = nullptr;
    size_t itemsLen = 0, textLen = 0;
    if (!r.u16At(EVENTLOG_MSGNO, e.msgNo) || !r.u8At(EVENTLOG_SEVERITY, e.severity) ||
        !r.u16At(EVENTLOG_COUNT, e.insertCount) || !r.u8At(EVENTLOG_CODESET, e.codeSet) ||
        !r.bytesAt(EVENTLOG_RESERVED, EVENTLOG_FIXED - EVENTLOG_RESERVED, reserved) ||
        !r.var(EVENTLOG_INSERTS, items, itemsLen) || !r.var(EVENTLOG_TEXT, text, textLen)) {
        why = r.error();
        return false;
    }
    if (std::any_of(reserved, reserved + (EVENTLOG_FIXED - EVENTLOG_RESERVED), [](u8 b) { return b != 0; })) {
        why = "reserved bytes 18-29 are not zero";
        return false;
    }
    if (e.codeSet != EVENT_CODESET_ASCII) {
        why = "code set " + std::to_string(e.codeSet) + " instead of 21";
        return false;
    }
    // The items must start the variable area, the text must follow directly, and nothing may be
    // left over: 12 bytes of items and 20 of text need the text at offset 12 and an area of 32
    // bytes. An empty part is excused from the position test, as its pointer says nothing.
    const u8* area = r.varArea();
    if ((itemsLen > 0 && items != area) || (textLen > 0 && text != area + itemsLen) ||
        r.varAreaLen() != itemsLen + textLen) {
        why = "the variable area is not the insert items followed by the text";
        return false;
    }
    if (r.varAreaLen() > EVENTLOG_VAR_MAX) {
        why = "variable area of " + std::to_string(r.varAreaLen()) + " bytes";
        return false;
    }
    size_t pos = 0;
    while (pos < itemsLen) {
        if (itemsLen - pos < INSERT_HEAD) {
            why = "insert item head cut at byte " + std::to_string(pos);
            return false;
        }
        size_t len = GetTwo(items + pos);
        EventInsert ins;
        ins.kind = GetTwo(items + pos + 2);
        if (len < INSERT_HEAD || len > itemsLen - pos) {
            why = "insert item of length " + std::to_string(len) + " at byte " + std::to_string(pos);
            return false;
        }
        const u8* data = items + pos + INSERT_HEAD;
        const size_t dataLen = len - INSERT_HEAD;
        // The data size the kind demands: 1, 2 or 4 bytes for the numeric kinds, whatever is there
        // for text. An unknown kind passes only as a bare head and is still recorded.
        size_t want = 0;
        switch (ins.kind) {
        case INSERT_CHAR:
            want = 1;
            break;
        case INSERT_SHORT:
            want = 2;
            break;
        case INSERT_LONG:
            want = 4;
            break;
        case INSERT_TEXT:
            want = dataLen;
            ins.text.assign(reinterpret_cast<const char*>(data), dataLen);
            break;
        default:
            want = 0;
            break;
        }
        if (dataLen != want) {
            why = "insert item of kind " + std::to_string(ins.kind) + " with " + std::to_string(dataLen) + " bytes";
            return false;
        }
        // The numeric reads rely on the size check above, which guarantees that their bytes are
        // present.
        if (ins.kind == INSERT_CHAR)
            ins.number = data[0];
        else if (ins.kind == INSERT_SHORT)
            ins.number = GetTwo(data);
        else if (ins.kind == INSERT_LONG)
            ins.number = GetFour(data);
        e.inserts.push_back(std::move(ins));
        pos += len;
    }
    // The count in the verb is an upper bound: fewer items than counted are accepted, more are
    // refused.
    if (e.inserts.size() > e.insertCount) {
        why = std::to_string(e.inserts.size()) + " insert items, " + std::to_string(e.insertCount) + " counted";
        return false;
    }
    e.text.assign(reinterpret_cast<const char*>(text), textLen);
    out = std::move(e);
    return true;
}

// ---- OptSetScript ----

void OptSetScript::setOptionSet(const std::string& node, NodeOptionSet set)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sets_[node] = std::move(set);
}

void OptSetScript::clearOptionSets()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sets_.clear();
}

// Tries the node's own set first, then one shared fallback entry. When neither exists it returns
// false and leaves the output as it was.
bool OptSetScript::optionSetFor(const std::string& node, NodeOptionSet& out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sets_.find(node);
    if (it == sets_.end())
        it = sets_.find("");
    if (it == sets_.end())
        return false;
    out = it->second;
    return true;
}

// Each call replaces the whole vector rather than adding to it, and numbers outside its range are
// dropped without an error. The vector is built before the lock is taken, so readers see either
// the old or the new one.
void OptSetScript::wantEvents(const std::vector<u16>& msgNos)
{
    std::vector<u8> v(SV_EVENT_VECTOR_LEN, 0);
    for (u16 m : msgNos) {
        if (m < SV_EVENT_FIRST || m >= SV_EVENT_FIRST + SV_EVENT_VECTOR_LEN * 8)
            continue;
        unsigned bit = m - SV_EVENT_FIRST;
        v[bit / 8] |= (u8)(0x80 >> (bit % 8));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    vector_ = std::move(v);
}

std::vector<u8> OptSetScript::eventVector() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Until a vector is set, the answer is all zeros at full length, which asks for no message, so
    // every event record is then rejected.
    return vector_.empty() ? std::vector<u8>(SV_EVENT_VECTOR_LEN, 0) : vector_;
}

std::vector<EventRecord> OptSetScript::events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// Counts all records currently stored, not just new arrivals, so it returns true at once if enough
// are there already. Call clearEvents first to wait for fresh ones. False means the time ran out
// with fewer.
bool OptSetScript::waitForEvents(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

void OptSetScript::clearEvents()
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

void OptSetScript::addEvent(EventRecord record)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(record));
    }
    // Notifies after the lock is released, so a woken waiter does not block at once on the mutex.
    changed_.notify_all();
}

// The reference outlives the local share because the map holds another; it stays good as long as
// the server's map entry keeps this script.
OptSetScript& optSetScript(StandIn& server)
{
    std::shared_ptr<OptSetScript> s = scriptOf(server);
    if (!s)
        throw std::logic_error("the stand-in has no option-set handlers");
    return *s;
}

// ---- Installer ----

void installOptSetHandlers(StandIn& server)
{
    // The map and both handlers share this one script, so what a test sets through optSetScript is
    // what the handlers answer from.
    auto script = std::make_shared<OptSetScript>();
    {
        std::lock_guard<std::mutex> lock(g_scriptsMutex);
        g_scripts[&server] = script;
    }
    StandIn* srv = &server;
    // Only this handler needs the server itself, to reach its transaction script. It keeps a plain
    // pointer, so the server must outlive the handler.
    server.setHandler(VB_OPTQRY, [srv, script](Session& s, const Verb& v) { return onOptQry(*srv, *script, s, v); });
    server.setSummarizer(VB_OPTQRYRESP, optQryRespSummary);
    server.setHandler(
        VB_EVENTLOG, [script](Session& s, const Verb& v) { return onEventLog(*script, s, v); }, eventLogSummary);
}

} // namespace standin
