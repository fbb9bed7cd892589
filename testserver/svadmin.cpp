// The stand-in's administrative sessions (see svadmin.h).
#include "testserver/svadmin.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

#include "runtime/util.h"
#include "testserver/standin.h"
#include "testserver/svdes.h"
#include "testserver/svhandlers.h"
#include "testserver/svverb.h"

namespace standin {

namespace {

constexpr u32 VB_ADMCMD = 240;
constexpr u32 VB_ADMCMDRESP = 241;
constexpr u32 VB_WRONG_RESP = 242;
// The fixed part is ten bytes: the reference to the text starts at 4, and the two flag bytes at 8
// and 9 close it.
constexpr size_t ADMCMD_LEN = 10;
constexpr size_t ADMCMD_TEXT = 4;
constexpr size_t ADMCMD_COMMIT = 8;
constexpr size_t ADMCMD_CONFIRM = 9;
constexpr size_t ADMCMD_TEXT_MAX = 1500;
// Record bytes an AdmCmdResp carries at most.
constexpr size_t RESP_MAX = VERB_MAX_NORMAL_LEN - VERB_HDR_LEN;

// adminSignOnCheck accepts these four kinds, but only KIND_ADMIN may send commands; console and
// mount sessions just receive a stream.
constexpr u8 KIND_CONSOLE = 6;
constexpr u8 KIND_ADMIN = 7;
constexpr u8 KIND_ADMIN_UPDATE = 8;
constexpr u8 KIND_MOUNT = 10;
constexpr u8 ADMIN_MODE = 1;
constexpr u8 TYPE_ADMIN = 1;
constexpr u8 RC_CONFIRM = 1;
constexpr u8 RC_UNKNOWN = 3;
constexpr u8 UNKNOWN_KIND = 77;

// Guards the map only. What a script holds is guarded by the script's own mutex, so tests can
// change it while connections are being served.
std::mutex g_mutex;
// Keyed by the address of the server's configuration, because a Session exposes that but not its
// StandIn. Both config() calls must therefore yield the same object.
std::map<const StandInConfig*, std::shared_ptr<AdminScript>> g_scripts;

// Returns a shared pointer, so the script outlives the lock and a replacement in the map; null
// when no handlers were installed for this configuration.
std::shared_ptr<AdminScript> scriptFor(const StandInConfig* c)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_scripts.find(c);
    return it != g_scripts.end() ? it->second : nullptr;
}

// High byte first, whatever the host's byte order: 1234 goes out as 04 D2.
void put16(std::vector<u8>& v, u16 x)
{
    v.push_back((u8)(x >> 8));
    v.push_back((u8)x);
}

void put32(std::vector<u8>& v, u32 x)
{
    put16(v, (u16)(x >> 16));
    put16(v, (u16)x);
}

// Changes only ASCII a to z, independent of the locale, so other bytes in a command stay as they
// came.
std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return s;
}

// Drops leading and trailing spaces and reduces inner runs to one: "  QUERY   TEXT " becomes
// "QUERY TEXT". Tabs are kept.
std::string squeeze(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// False when s is shorter than p. An empty p matches any s, so a fault set with an empty prefix
// strikes whichever command comes.
bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// ---- The built-in commands ----

std::vector<u8> queryText()
{
    using namespace admrec;
    std::vector<u8> r = text("Server status:~everything is running.");
    add(r, none());
    add(r, textBlock("A text block of the server."));
    add(r, text("~"));
    add(r, terminalText("To the terminal only.~"));
    add(r, message(42, "7", "GRV0123I The server is ready."));
    add(r, end(0, 0));
    return r;
}

// Two rows of nine columns. Values carry no column number, so they must follow the order of the
// header, and the skip column still needs its empty value. The aggregates differ in size, two
// members and then one, and the count in the end record is the number of rows.
std::vector<u8> queryValues()
{
    using namespace admrec;
    std::vector<u8> r = tableHeader("Values", {{8, VT_STRING, "Name"},
                                               {6, VT_UNSIGNED, "Count"},
                                               {6, VT_INTEGER, "Delta"},
                                               {6, VT_FLOAT, "Rate"},
                                               {10, VT_DATE, "Day"},
                                               {8, VT_TIME, "Hour"},
                                               {19, VT_DATETIME, "When"},
                                               {2, VT_SKIP, "Gap"},
                                               {8, VT_AGGREGATE, "Pair"}});
    add(r, stringValue("alpha"));
    add(r, unsignedValue(1234));
    add(r, integerValue(-5));
    add(r, floatValue("12.5", 2));
    add(r, dateValue(VT_DATE, 2024, 2, 29, 0, 0, 0));
    add(r, dateValue(VT_TIME, 0, 0, 0, 13, 45, 30));
    add(r, dateValue(VT_DATETIME, 2024, 2, 29, 13, 45, 30));
    add(r, skipValue());
    add(r, aggregate({stringValue("a"), unsignedValue(2)}));
    add(r, stringValue("beta"));
    add(r, unsignedValue(7));
    add(r, integerValue(3));
    add(r, floatValue("0.25", 1));
    add(r, dateValue(VT_DATE, 2025, 1, 1, 0, 0, 0));
    add(r, dateValue(VT_TIME, 0, 0, 0, 0, 0, 1));
    add(r, dateValue(VT_DATETIME, 2025, 1, 1, 0, 0, 1));
    add(r, skipValue());
    add(r, aggregate({stringValue("b")}));
    add(r, tableEnd());
    add(r, end(0, 2));
    return r;
}

// One row whose six columns are 300 wide each, 1800 in total, while the values themselves stay
// short.
std::vector<u8> queryWide()
{
    using namespace admrec;
    std::vector<Column> cols;
    for (int i = 0; i < 6; ++i)
        cols.push_back({300, VT_STRING, "Column " + std::to_string(i + 1)});
    std::vector<u8> r = tableHeader("Wide", cols);
    for (int i = 0; i < 6; ++i)
        add(r, stringValue("value " + std::to_string(i + 1)));
    add(r, tableEnd());
    add(r, end(0, 1));
    return r;
}

// The integer declares five bytes where integerValue writes four. Five bytes really follow, so the
// records after it still start where the lengths say and only the integer's size is wrong.
std::vector<u8> badLength()
{
    using namespace admrec;
    std::vector<u8> r = tableHeader("Bad", {{6, VT_INTEGER, "N"}});
    add(r, valueHeader(VT_INTEGER, 5));
    r.insert(r.end(), {0, 0, 0, 0, 1});
    add(r, tableEnd());
    add(r, end(0, 1));
    return r;
}

class AdminHandlers {
public:
    explicit AdminHandlers(std::shared_ptr<AdminScript> script) : script_(std::move(script)) {}
    HandlerResult admCmd(Session& s, const Verb& v);

private:
    bool sendReply(Session& s, const std::vector<u8>& records, u32 code);
    std::shared_ptr<AdminScript> script_;
};

// Cuts the record stream at the scripted offsets and wherever a verb would exceed RESP_MAX. Cuts
// ignore record borders, so a record may span two verbs. With 100 bytes and offsets 30, 30 and
// 200, the verbs carry 0 to 29 and 30 to 99. An empty stream sends nothing and counts as success.
bool AdminHandlers::sendReply(Session& s, const std::vector<u8>& records, u32 code)
{
    std::vector<size_t> cuts = script_->splits();
    size_t at = 0;
    size_t cut = 0;
    while (at < records.size()) {
        size_t next = records.size();
        // Passes over offsets already reached, which covers zero, duplicates and values out of
        // ascending order. Without this an offset equal to the position would give an empty verb
        // and the loop would not advance.
        while (cut < cuts.size() && cuts[cut] <= at)
            ++cut;
        if (cut < cuts.size() && cuts[cut] < next)
            next = cuts[cut];
        next = std::min(next, at + RESP_MAX);
        VerbBuilder b(code, VERB_HDR_LEN);
        b.append(records.data() + at, next - at);
        if (!s.send(b.finish()))
            return false;
        at = next;
    }
    return true;
}

// Returns Close when the verb is rejected, a send fails, an unconfirmed HALT is carried out or the
// script drops the connection; otherwise the session goes on to its next command.
HandlerResult AdminHandlers::admCmd(Session& s, const Verb& v)
{
    if (s.state.sessionType != TYPE_ADMIN || s.state.signOnKind != KIND_ADMIN)
        return s.reject(v, "AdmCmd outside an administrative command session");
    VerbReader r(v, ADMCMD_LEN);
    u8 commit = 0, confirm = 0;
    std::vector<u8> bytes;
    if (!r.u8At(ADMCMD_COMMIT, commit) || !r.u8At(ADMCMD_CONFIRM, confirm) ||
        !r.varBytes(ADMCMD_TEXT, ADMCMD_TEXT_MAX, bytes) || !r.layout({ADMCMD_TEXT}))
        return s.reject(v, r.error());
    if (commit > 1 || confirm > 1)
        return s.reject(v, "AdmCmd flags " + std::to_string(commit) + " and " + std::to_string(confirm));
    // Decryption works in place and must precede the code-set conversion, since the table has to
    // see the plain EBCDIC bytes.
    if (s.state.authenticated && !bytes.empty())
        svDesCbc(s.state.sessionKey.data(), SV_DES_IV, bytes.data(), bytes.size(), false);
    std::string textIn(bytes.begin(), bytes.end());
    if (s.config().codeSet == SV_CODESET_EBCDIC)
        for (char& c : textIn)
            c = (char)ebcdictoascii[(u8)c];
    utWipe(bytes.data(), bytes.size());
    // Recorded before a reply is chosen, so commands that end the session also appear in the log.
    // The text keeps its original case and spacing.
    script_->record({s.id(), textIn, commit, confirm});
    s.note("AdmCmd: '" + textIn + "', commit " + std::to_string(commit) + ", confirm " + std::to_string(confirm));

    std::string cmd = squeeze(upper(textIn));
    std::vector<u8> reply;
    // Looked up here but applied after the reply is built, so it strikes scripted replies too. A
    // built-in HALT that closes the session returns before the fault is applied.
    AdmFault fault = script_->fault(cmd);
    // The empty branch is intended: reply() has filled the records, and a scripted reply takes
    // precedence over a built-in command of the same name.
    if (script_->reply(cmd, reply)) {
    } else if (cmd == "COMMIT" || cmd == "ROLLBACK") {
        reply = admrec::end(0, 0);
    } else if ((cmd == "HALT" || startsWith(cmd, "HALT ")) && confirm == 1) {
        reply = admrec::end(RC_CONFIRM, 0);
    } else if (cmd == "HALT" || startsWith(cmd, "HALT ")) {
        s.note("AdmCmd: the session ends without a reply");
        return HandlerResult::Close;
    } else if (cmd == "QUERY TEXT") {
        reply = queryText();
    } else if (cmd == "QUERY VALUES") {
        reply = queryValues();
    } else if (cmd == "QUERY WIDE") {
        reply = queryWide();
    } else if (startsWith(cmd, "DELETE")) {
        if (confirm == 1) {
            reply = admrec::end(RC_CONFIRM, 0);
        } else {
            reply = admrec::text("Deleted.");
            admrec::add(reply, admrec::end(0, 0));
        }
    } else {
        reply = admrec::message(1, "1", "GRV2017E Command '" + textIn + "' is not known.");
        admrec::add(reply, admrec::end(RC_UNKNOWN, 0));
    }
    switch (fault) {
    case AdmFault::None:
        break;
    case AdmFault::UnknownKind:
        // The extra byte stands where the reader expects the kind of the first record; the proper
        // records follow it unchanged.
        reply.insert(reply.begin(), UNKNOWN_KIND);
        break;
    case AdmFault::BadLength:
        // Replaces the whole reply, whatever the command was.
        reply = badLength();
        break;
    case AdmFault::WrongVerb:
        s.note("AdmCmd: the reply goes out in the wrong verb, as scripted");
        return sendReply(s, reply, VB_WRONG_RESP) ? HandlerResult::Continue : HandlerResult::Close;
    case AdmFault::DropMidReply:
        // Half the bytes, rounded down, which usually ends inside a record: a lone end record of 7
        // bytes leaves 3. The result of the send does not matter, as the connection closes either
        // way.
        reply.resize(reply.size() / 2);
        sendReply(s, reply, VB_ADMCMDRESP);
        s.note("AdmCmd: the connection ends in the middle of the reply, as scripted");
        return HandlerResult::Close;
    }
    return sendReply(s, reply, VB_ADMCMDRESP) ? HandlerResult::Continue : HandlerResult::Close;
}

} // namespace

// ---- Record encoder ----

namespace admrec {

// The two must be different vectors, since inserting a vector's own range into itself is
// undefined.
void add(std::vector<u8>& a, const std::vector<u8>& b) { a.insert(a.end(), b.begin(), b.end()); }

namespace {
// Layout: kind, 16-bit length, bytes. The string must not exceed 65535 bytes, or the length field
// would no longer describe it.
std::vector<u8> textRecord(u8 kind, const std::string& s)
{
    std::vector<u8> r{kind};
    put16(r, (u16)s.size());
    r.insert(r.end(), s.begin(), s.end());
    return r;
}
} // namespace

std::vector<u8> text(const std::string& s) { return textRecord(1, s); }
std::vector<u8> terminalText(const std::string& s) { return textRecord(4, s); }

std::vector<u8> textBlock(const std::string& s)
{
    std::vector<u8> r{3};
    // The size counts the kind byte already there, so ten zero bytes follow it and the length
    // starts at offset 11.
    r.resize(1 + 10, 0);
    put16(r, (u16)s.size());
    r.insert(r.end(), s.begin(), s.end());
    return r;
}

std::vector<u8> none() { return {0}; }

// The number stands at 5, the table of nine offset and length pairs at 16, and the item area at
// 52. Offsets count from the start of that area. For the message in queryText, item 2 is at 0 with
// length 1 and item 9 at 1 with length 29.
std::vector<u8> message(u32 number, const std::string& item2, const std::string& item9)
{
    std::vector<u8> r{5};
    r.resize(1 + 4, 0);
    put32(r, number);
    r.resize(16, 0);
    // Items 1 to 9: only 2 and 9 are filled; item 2 first in the area.
    for (int i = 1; i <= 9; ++i) {
        u16 off = 0, len = 0;
        if (i == 2)
            len = (u16)item2.size();
        if (i == 9) {
            off = (u16)item2.size();
            len = (u16)item9.size();
        }
        // Unused items point to the end of the area with length 0, so their offsets stay within
        // bounds; in the queryText example that is 30.
        if (i != 2 && i != 9)
            off = (u16)(item2.size() + item9.size());
        put16(r, off);
        put16(r, len);
    }
    r.insert(r.end(), item2.begin(), item2.end());
    r.insert(r.end(), item9.begin(), item9.end());
    return r;
}

// Always 7 bytes: end(0, 2) gives 255, two zero bytes, then 0 0 0 2.
std::vector<u8> end(u16 rc, u32 count)
{
    std::vector<u8> r{255};
    put16(r, rc);
    put32(r, count);
    return r;
}

// Gives the number of columns but not of rows; the values follow directly and tableEnd() closes
// them. A column {8, VT_STRING, "Name"} takes 9 bytes: width, type, heading length and heading.
std::vector<u8> tableHeader(const std::string& title, const std::vector<Column>& cols)
{
    std::vector<u8> r{2};
    put16(r, (u16)cols.size());
    put16(r, (u16)title.size());
    r.insert(r.end(), title.begin(), title.end());
    for (const Column& c : cols) {
        put16(r, c.width);
        r.push_back(c.type);
        put16(r, (u16)c.heading.size());
        r.insert(r.end(), c.heading.begin(), c.heading.end());
    }
    return r;
}

// Six bytes before each value. The length counts only the data after the header, and the caller
// must append exactly that many bytes.
std::vector<u8> valueHeader(u8 type, u16 length, u8 scale)
{
    std::vector<u8> r{type, 0, 0, scale};
    put16(r, length);
    return r;
}

std::vector<u8> stringValue(const std::string& s)
{
    std::vector<u8> r = valueHeader(VT_STRING, (u16)s.size());
    r.insert(r.end(), s.begin(), s.end());
    return r;
}

std::vector<u8> unsignedValue(u32 v)
{
    std::vector<u8> r = valueHeader(VT_UNSIGNED, 4);
    put32(r, v);
    return r;
}

// Sent in two's complement: -5 becomes FF FF FF FB.
std::vector<u8> integerValue(i32 v)
{
    std::vector<u8> r = valueHeader(VT_INTEGER, 4);
    put32(r, (u32)v);
    return r;
}

// The number travels as its decimal text. The scale is passed on as given and not checked against
// the digits: "12.5" goes out with scale 2.
std::vector<u8> floatValue(const std::string& decimal, u8 scale)
{
    std::vector<u8> r = valueHeader(VT_FLOAT, (u16)decimal.size(), scale);
    r.insert(r.end(), decimal.begin(), decimal.end());
    return r;
}

// Date, time and datetime share the same 7 bytes, so callers pass 0 for the parts a type does not
// use. 29 February 2024 starts 07 E8 02 1D.
std::vector<u8> dateValue(u8 type, u16 year, u8 month, u8 day, u8 hour, u8 minute, u8 second)
{
    std::vector<u8> r = valueHeader(type, 7);
    put16(r, year);
    r.insert(r.end(), {month, day, hour, minute, second});
    return r;
}

std::vector<u8> skipValue() { return valueHeader(VT_SKIP, 0); }

// The header's length is 0, so a reader finds the end by the closing VT_AGG_END value and not by
// size. Members are complete values with headers of their own.
std::vector<u8> aggregate(const std::vector<std::vector<u8>>& members)
{
    std::vector<u8> r = valueHeader(VT_AGGREGATE, 0);
    for (const auto& m : members)
        add(r, m);
    add(r, valueHeader(VT_AGG_END, 0));
    return r;
}

std::vector<u8> tableEnd() { return valueHeader(VT_TABLE_END, 0); }

} // namespace admrec

// ---- Script ----

void AdminScript::setReply(const std::string& command, std::vector<u8> records)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Normalised just as admCmd normalises a command, so the lookup can compare for equality.
    // Earlier replies stay in the list, but the newest wins.
    replies_.emplace_back(squeeze(upper(command)), std::move(records));
}

void AdminScript::setSplits(std::vector<size_t> offsets)
{
    std::lock_guard<std::mutex> lock(mutex_);
    splits_ = std::move(offsets);
}

// The prefix loses its trailing space, so "HALT " also matches HALTED. Setting AdmFault::None for
// a prefix cancels an earlier fault on it, because the search stops at the newest match.
void AdminScript::setFault(const std::string& prefix, AdmFault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.emplace_back(squeeze(upper(prefix)), fault);
}

void AdminScript::setConsoleStream(std::vector<u8> records)
{
    std::lock_guard<std::mutex> lock(mutex_);
    console_ = std::move(records);
}

void AdminScript::setMountStream(std::vector<u8> records)
{
    std::lock_guard<std::mutex> lock(mutex_);
    mount_ = std::move(records);
}

std::vector<AdmLogEntry> AdminScript::log() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::vector<std::string> AdminScript::texts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : log_)
        out.push_back(e.text);
    return out;
}

// Needs the whole command to match, unlike fault(), and leaves out untouched when nothing does.
bool AdminScript::reply(const std::string& command, std::vector<u8>& out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = replies_.rbegin(); it != replies_.rend(); ++it)
        if (it->first == command) {
            out = it->second;
            return true;
        }
    return false;
}

std::vector<size_t> AdminScript::splits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return splits_;
}

// The newest matching prefix decides, not the longest: a later "QUERY" overrides an earlier "QUERY
// TEXT".
AdmFault AdminScript::fault(const std::string& command) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = faults_.rbegin(); it != faults_.rend(); ++it)
        if (startsWith(command, it->first))
            return it->second;
    return AdmFault::None;
}

// An empty stream counts as not set and is replaced by a line of text and an end record. The
// caller gets a copy, so no lock is held while it is sent.
std::vector<u8> AdminScript::stream(bool mount) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<u8> s = mount ? mount_ : console_;
    if (s.empty()) {
        s = admrec::text(mount ? "Mount requests follow.~" : "Console output follows.~");
        admrec::add(s, admrec::end(0, 0));
    }
    return s;
}

void AdminScript::record(AdmLogEntry entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(std::move(entry));
}

// Throws unless installAdminHandlers ran for this server. The reference is to the script in use at
// the time; installing again puts a new one in its place.
AdminScript& adminScript(StandIn& server)
{
    std::shared_ptr<AdminScript> s = scriptFor(&server.config());
    if (!s)
        throw std::logic_error("the stand-in has no administrative handlers");
    return *s;
}

// Returns the reason for the first check that fails, or an empty string when the sign-on is
// acceptable.
std::string adminSignOnCheck(u8 kind, u8 mode, char matchAll, char matchOne)
{
    // Kind 8 is the administrator's sign-on to change an expired password.
    if (kind != KIND_CONSOLE && kind != KIND_ADMIN && kind != KIND_ADMIN_UPDATE && kind != KIND_MOUNT)
        return "administrative sign-on kind " + std::to_string(kind);
    if (mode != ADMIN_MODE)
        return "administrative sign-on mode " + std::to_string(mode);
    // The cast through u8 keeps characters above 127 from being reported as negative numbers.
    if (matchAll != '*' || matchOne != '?')
        return "administrative match characters " + std::to_string((int)(u8)matchAll) + " and " +
               std::to_string((int)(u8)matchOne);
    return "";
}

// Must run after the sign-on has stored its kind in the session state. Other kinds, and servers
// without a script, send nothing here.
void adminSignedOn(Session& s)
{
    if (s.state.signOnKind != KIND_CONSOLE && s.state.signOnKind != KIND_MOUNT)
        return;
    std::shared_ptr<AdminScript> script = scriptFor(&s.config());
    if (!script)
        return;
    std::vector<u8> records = script->stream(s.state.signOnKind == KIND_MOUNT);
    s.note(std::string("AdmCmdResp: the ") + (s.state.signOnKind == KIND_MOUNT ? "mount" : "console") +
           " stream goes out");
    // The stream goes out in a single verb; the scripted splits and RESP_MAX are not applied, so
    // it has to fit into one.
    VerbBuilder b(VB_ADMCMDRESP, VERB_HDR_LEN);
    b.append(records.data(), records.size());
    s.send(b.finish());
}

void installAdminHandlers(StandIn& server)
{
    auto script = std::make_shared<AdminScript>();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_scripts[&server.config()] = script;
    }
    auto h = std::make_shared<AdminHandlers>(script);
    // The lambda's copy of the pointer keeps the handler object, and through it the script, alive
    // as long as the server holds the handler.
    server.setHandler(VB_ADMCMD, [h](Session& s, const Verb& v) { return h->admCmd(s, v); });
}

} // namespace standin
