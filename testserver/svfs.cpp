// The stand-in's file-space and access-rule verbs: FSQry, FSAdd, FSUpd,
// FSDel, AuthDef, AuthQry and AuthDel over a store of file spaces and rules
// per node, with the scripted abort reasons and the server's clock. Verbs are
// read with the stand-in's own reader (testserver/svverb.h).
#include "testserver/svfs.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "testserver/standin.h"
#include "testserver/svclock.h"
#include "testserver/svhandlers.h"
#include "testserver/svtxn.h"

namespace standin {

namespace {

// Codes and layouts as the stand-in reads them (offsets from the first
// header byte; each "pair" is a u16 offset and u16 length).
constexpr u32 VB_AUTHDEL = 3;
constexpr u32 VB_AUTHQRY = 4;
constexpr u32 VB_FSADD = 176;
constexpr u32 VB_FSUPD = 177;
constexpr u32 VB_FSDEL = 178;
constexpr u32 VB_FSQRY = 179;
constexpr u32 VB_FSQRYRESP = 180;
constexpr u32 VB_AUTHDEF = 193;
constexpr u32 VB_AUTHQRYRESP = 194;

// Each _LEN is the size of a verb's fixed part, where its last fixed field or pair ends. In FSQry
// the pairs at 4 and 8 take four bytes each, so the fixed part ends at 12.
constexpr size_t FSQRY_LEN = 12, FSQRY_NODE = 4, FSQRY_PATTERN = 8;
// Occupancy and capacity are u64 fields, so 19 + 8 = 27 and 27 + 8 = 35, the fixed length. A
// changed offset moves all that follow it.
constexpr size_t FSADD_LEN = 35, FSADD_NAME = 4, FSADD_TYPE = 8, FSADD_INFO = 12, FSADD_DELIM = 16,
                 FSADD_RESERVED = 17, FSADD_OCCUPANCY = 19, FSADD_CAPACITY = 27;
constexpr size_t FSUPD_LEN = 39, FSUPD_FSID = 4, FSUPD_FLAGS = 8, FSUPD_NAME = 10, FSUPD_TYPE = 14,
                 FSUPD_INFO = 18, FSUPD_DELIM = 22, FSUPD_OCCUPANCY = 23, FSUPD_CAPACITY = 31;
// No pairs here: the u32 number at 4 and the one byte at 8 make up the whole verb, so onFsDel asks
// for exactly 9 bytes.
constexpr size_t FSDEL_LEN = 9, FSDEL_FSID = 4, FSDEL_REPOSITORY = 8;
constexpr size_t AUTHDEF_LEN = 25, AUTHDEF_TYPE = 4, AUTHDEF_NODE = 5, AUTHDEF_OWNER = 9, AUTHDEF_FSID = 13,
                 AUTHDEF_HL = 17, AUTHDEF_LL = 21;
constexpr size_t AUTHDEL_LEN = 8, AUTHDEL_ID = 4;
// The two dates take seven bytes each (23 to 29 and 30 to 36), the size svDate builds, which puts
// occupancy at 37.
constexpr size_t FSQRYRESP_LEN = 53, FSQRYRESP_NAME = 4, FSQRYRESP_FSID = 8, FSQRYRESP_TYPE = 12,
                 FSQRYRESP_INFO = 16, FSQRYRESP_DELIM = 20, FSQRYRESP_RESERVED = 21, FSQRYRESP_START = 23,
                 FSQRYRESP_COMPLETE = 30, FSQRYRESP_OCCUPANCY = 37, FSQRYRESP_CAPACITY = 45;
constexpr size_t AUTHQRYRESP_LEN = 29, AUTHQRYRESP_ID = 4, AUTHQRYRESP_TYPE = 8, AUTHQRYRESP_NODE = 9,
                 AUTHQRYRESP_OWNER = 13, AUTHQRYRESP_FSID = 17, AUTHQRYRESP_HL = 21, AUTHQRYRESP_LL = 25;

// FSUpd flags.
constexpr u16 F_NAME = 1, F_TYPE = 2, F_INFO = 4, F_BACKSTART = 8, F_BACKCOMPLETE = 16, F_OCCUPANCY = 32,
              F_CAPACITY = 64, F_DELIM = 128;
// Valid FSDel repositories and access-rule types.
constexpr u8 REPOSITORIES[] = {1, 10, 11, 12, 13};
// The two types onAuthDef takes. FsScript::grants uses 0 as its "either type" value, so 0 must not
// become a type of its own.
constexpr u8 ACCESS_ARCHIVE = 10, ACCESS_BACKUP = 11;

// Wildcard bytes of the wire.
constexpr u8 WIRE_ANY_RUN = 0x18, WIRE_ANY_ONE = 0x19;

// Limits of what the stand-in takes (a longer field is malformed).
constexpr size_t MAX_NAME = 1024;
// Also the limit for the owner field of AuthDef. The summaries read nodes and owners with the
// wider MAX_NAME, so that a field the handler refuses for its length can still be shown in the
// log.
constexpr size_t MAX_NODE = 64;
constexpr size_t MAX_INFO = 512; // the programming interface's 12-byte header and 500 bytes

// Guards the map alone; what is inside an FsScript is guarded by that script's own mutex_.
std::mutex g_scriptsMutex;
// Keyed by the server's address. The handlers share ownership of the script, so replacing an entry
// here does not pull the script from under handlers that still hold it.
std::map<const StandIn*, std::shared_ptr<FsScript>> g_scripts;

// Texts for the log: wildcards shown as '*' and '?', other unprintable
// bytes as \xNN.
std::string shown(const std::string& s)
{
    // Indexed by half a byte. The loop takes its bytes as unsigned char, since a negative char
    // from 0x80 up would give a negative index.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (c == WIRE_ANY_RUN)
            out += '*';
        else if (c == WIRE_ANY_ONE)
            out += '?';
        else if (c >= 0x20 && c < 0x7F)
            out += (char)c;
        else {
            // Two digits, high half first: byte 0x9c gives index 9 and then 12, written as \x9c.
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    // The quotes make an empty name visible in the log as ''.
    return "'" + out + "'";
}

// The wire's pattern match over bytes.
bool matches(const std::string& pattern, const std::string& name)
{
    // Greedy match that needs no recursion. star is the place of the last run wildcard in the
    // pattern (npos while there is none), mark the place in the name up to which that run reaches.
    // Going back to the last run is enough, because the pattern before it has already matched with
    // the shortest runs.
    size_t p = 0, n = 0, star = std::string::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && ((u8)pattern[p] == WIRE_ANY_ONE || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && (u8)pattern[p] == WIRE_ANY_RUN) {
            // The run starts out empty: p steps past the wildcard while n stays, and mark
            // remembers where to widen it from.
            star = p++;
            mark = n;
        } else if (star != std::string::npos) {
            // A mismatch after a run: let the run take one more byte and try the rest of the
            // pattern again. With 0x18 'b' against "abb", the run takes "a", 'b' matches the
            // second byte, the pattern is then used up too early, and the run widens to "ab" so
            // that 'b' matches the last byte.
            p = star + 1;
            n = ++mark;
        } else {
            // With no run to widen the mismatch is final. An empty pattern ends here for any name
            // that is not empty.
            return false;
        }
    }
    // The name is used up; what is left of the pattern may only be runs, since a run can match
    // nothing while any other byte needs a partner.
    while (p < pattern.size() && (u8)pattern[p] == WIRE_ANY_RUN)
        ++p;
    return p == pattern.size();
}

std::string nodeOf(FsScript& script, Session& s)
{
    // The result is the key under which the handlers find the session's own file spaces and rules,
    // so a session without a node name works on the default node's entries.
    return s.state.node.empty() ? script.defaultNode() : s.state.node;
}

// The answer the client's EndTxn will get for an update refused with reason.
void refuseAtEndTxn(StandIn& server, Session& s, const Verb& v, u8 reason)
{
    // Nothing is sent to the client at this point; the log line is the only immediate trace of the
    // refusal.
    s.note(std::string(verbName(v.code)) + " refused with reason " + std::to_string(reason));
    txnScript(server).queueEndTxn(ENDTXN_VOTE_ABORT, reason);
}

// A scripted abort of an update: refused at EndTxn with its reason; true
// when the update is then not applied either.
bool refusedUnapplied(StandIn& server, Session& s, const Verb& v, const FsScript::Abort& a)
{
    // Reason 0 means that no abort is scripted for this verb.
    if (a.reason != 0)
        refuseAtEndTxn(server, s, v, a.reason);
    // An abort marked as applied returns false although its refusal is already queued. The caller
    // then changes the store as usual, and must not queue a second refusal when it finds no
    // target; hence the tests for a.reason == 0 after the lookups.
    return a.reason != 0 && !a.applied;
}

// A scripted abort of a query: answered at once by an aborting EndTxn that
// closes the transaction; true when it was.
bool answeredWithAbort(StandIn& server, FsScript& script, Session& s, const Verb& v, const char* name)
{
    // Asked only after the handler has checked the verb, so a malformed query is rejected even
    // while an abort is scripted for it.
    FsScript::Abort a = script.abortFor(v.code);
    if (a.reason == 0)
        return false;
    s.note(std::string(name) + " answered with reason " + std::to_string(a.reason));
    s.send(endTxnVerb(ENDTXN_VOTE_ABORT, a.reason));
    // The query's transaction ends with this answer, so a further verb that needs one is rejected
    // until a transaction is open again.
    txnScript(server).setOpen(s.id(), false);
    return true;
}

// Removes the first entry of list that pred picks; false when none does.
template <typename T, typename Pred>
bool eraseFirst(std::vector<T>& list, Pred pred)
{
    // Stops at the first hit and leaves the order of the remaining entries as it was, which is the
    // order the queries answer in.
    auto it = std::find_if(list.begin(), list.end(), pred);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

// Verbs that must arrive inside the client's transaction.
bool inTransaction(StandIn& server, Session& s, const Verb& v, HandlerResult& out)
{
    // out is written only on the way to a false result. Callers hand in a placeholder and return
    // it only when this function says false.
    if (v.extended) {
        out = s.reject(v, "an extended header");
        return false;
    }
    if (!txnScript(server).open(s.id())) {
        out = s.reject(v, "outside a transaction");
        return false;
    }
    return true;
}

// Ends a query's reply list and its transaction.
void endList(StandIn& server, Session& s, bool any)
{
    // A query that finds nothing is not a commit with an empty list: it ends in an abort with the
    // no-match reason, and no response verb comes before it.
    if (any)
        s.send(endTxnVerb(ENDTXN_VOTE_COMMIT, 0));
    else
        s.send(endTxnVerb(ENDTXN_VOTE_ABORT, SV_REASON_NO_MATCH));
    txnScript(server).setOpen(s.id(), false);
}

// Builds one answer of an FSQry list. The three texts go in through their pairs, everything else
// at its fixed offset, and finish() yields the bytes to send.
std::vector<u8> fsQryResp(const SvFileSpace& fs)
{
    VerbBuilder b(VB_FSQRYRESP, FSQRYRESP_LEN);
    b.var(FSQRYRESP_NAME, fs.name);
    b.u32At(FSQRYRESP_FSID, fs.fsID);
    b.var(FSQRYRESP_TYPE, fs.type);
    b.var(FSQRYRESP_INFO, fs.info.data(), fs.info.size());
    b.u8At(FSQRYRESP_DELIM, fs.delimiter);
    // Handed back as FSAdd delivered it; FSUpd has no field that could change it.
    b.u16At(FSQRYRESP_RESERVED, fs.reserved);
    b.bytesAt(FSQRYRESP_START, fs.backStart.data(), fs.backStart.size());
    b.bytesAt(FSQRYRESP_COMPLETE, fs.backComplete.data(), fs.backComplete.size());
    b.u64At(FSQRYRESP_OCCUPANCY, fs.occupancy);
    b.u64At(FSQRYRESP_CAPACITY, fs.capacity);
    return b.finish();
}

// One answer of an AuthQry list. The rule's number goes first, as the client needs it to name the
// rule in an AuthDel.
std::vector<u8> authQryResp(const SvAccessRule& rule)
{
    VerbBuilder b(VB_AUTHQRYRESP, AUTHQRYRESP_LEN);
    b.u32At(AUTHQRYRESP_ID, rule.id);
    b.u8At(AUTHQRYRESP_TYPE, rule.type);
    b.var(AUTHQRYRESP_NODE, rule.node);
    b.var(AUTHQRYRESP_OWNER, rule.owner);
    b.u32At(AUTHQRYRESP_FSID, rule.fsID);
    b.var(AUTHQRYRESP_HL, rule.hl);
    b.var(AUTHQRYRESP_LL, rule.ll);
    return b.finish();
}

// ---- Handlers ----

// The text rules of the queries and rules: a node name upper-cased (in the
// server's code set), wildcards in pattern fields encoded
// (0x18, 0x19), never the characters themselves. "" when they hold, else
// the reason.
std::string nodeAndPatterns(const Session& s, const std::string& node, std::initializer_list<std::string> patterns)
{
    // An empty node passes, which FSQry relies on: there it stands for the session's own node.
    if (hasLowerCase(node, s.ebcdic()))
        return "node name '" + node + "' is not upper-case";
    for (const std::string& p : patterns)
        if (hasWildcardChar(p))
            return "pattern '" + p + "' holds a wildcard character unencoded";
    return "";
}

HandlerResult onFsQry(StandIn& server, FsScript& script, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!inTransaction(server, s, v, bad))
        return bad;
    // All fields are read and the layout of the pairs is checked before anything is looked up, so
    // a rejected query has no effect on the transaction's scripted answers.
    VerbReader r(v, FSQRY_LEN);
    std::string node, pattern;
    if (!r.varText(FSQRY_NODE, MAX_NODE, node) || !r.varText(FSQRY_PATTERN, MAX_NAME, pattern) ||
        !r.layout({FSQRY_NODE, FSQRY_PATTERN}))
        return s.reject(v, r.error());
    if (std::string why = nodeAndPatterns(s, node, {pattern}); !why.empty())
        return s.reject(v, why);
    if (answeredWithAbort(server, script, s, v, "FSQry"))
        return HandlerResult::Continue;
    // Kept apart from node, since it is both the default for an empty node and the asker whose
    // rights are tested below.
    const std::string own = nodeOf(script, s);
    if (node.empty())
        node = own;
    // Matching entries are copied out, so that the rule check and the sending work on the copy
    // after withStore has returned. The rule check takes the script's mutex_ itself.
    std::vector<SvFileSpace> found = script.withStore([&](FsScript::Store& st) {
        std::vector<SvFileSpace> out;
        for (const SvFileSpace& fs : st.fileSpaces[node])
            if (matches(pattern, fs.name))
                out.push_back(fs);
        return out;
    });
    // Another node's file spaces: only those its rules grant this node.
    if (node != own)
        std::erase_if(found, [&](const SvFileSpace& fs) {
            // Kind 0 accepts rules of either type, and the null names leave hl and ll out of the
            // test: one rule that covers some part of the file space is enough to list it.
            return !script.grants(node, own, s.state.owner, 0, fs.fsID, nullptr, nullptr);
        });
    // A send that fails closes the connection at once, without the closing EndTxn.
    for (const SvFileSpace& fs : found)
        if (!s.send(fsQryResp(fs)))
            return HandlerResult::Close;
    // Counted after the rule filter, so another node's file spaces without a grant look to the
    // client just like ones that do not exist.
    endList(server, s, !found.empty());
    return HandlerResult::Continue;
}

HandlerResult onFsAdd(StandIn& server, FsScript& script, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!inTransaction(server, s, v, bad))
        return bad;
    VerbReader r(v, FSADD_LEN);
    // The verb has no field for a file-space number; addFileSpace assigns one when fsID is 0.
    SvFileSpace fs;
    if (!r.varText(FSADD_NAME, MAX_NAME, fs.name) || !r.varText(FSADD_TYPE, MAX_NAME, fs.type) ||
        !r.varBytes(FSADD_INFO, MAX_INFO, fs.info) || !r.u8At(FSADD_DELIM, fs.delimiter) ||
        !r.u16At(FSADD_RESERVED, fs.reserved) || !r.u64At(FSADD_OCCUPANCY, fs.occupancy) ||
        !r.u64At(FSADD_CAPACITY, fs.capacity) || !r.layout({FSADD_NAME, FSADD_TYPE, FSADD_INFO}))
        return s.reject(v, r.error());
    if (fs.name.empty())
        return s.reject(v, "an empty file-space name");
    // Only one refusal is queued: a scripted reason takes precedence over the one for an existing
    // name.
    FsScript::Abort a = script.abortFor(v.code);
    std::string node = nodeOf(script, s);
    bool exists = script.fileSpace(node, fs.name).has_value();
    if (a.reason != 0)
        refuseAtEndTxn(server, s, v, a.reason);
    else if (exists)
        refuseAtEndTxn(server, s, v, SV_REASON_FS_EXISTS);
    // A new name is stored when no abort is scripted, or when the scripted one is marked as
    // applied; in the second case the client still sees its EndTxn aborted. A name that exists is
    // never stored twice by this path.
    if ((a.reason == 0 || a.applied) && !exists) {
        // The number goes only to the log here. A client learns it from a later FSQry.
        u32 id = script.addFileSpace(node, fs);
        s.note("file space " + shown(fs.name) + " of node " + shown(node) + " registered as " + std::to_string(id));
    }
    return HandlerResult::Continue;
}

HandlerResult onFsUpd(StandIn& server, FsScript& script, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!inTransaction(server, s, v, bad))
        return bad;
    VerbReader r(v, FSUPD_LEN);
    u32 fsID = 0;
    u16 flags = 0;
    u8 delim = 0;
    u64 occupancy = 0, capacity = 0;
    std::string name, type;
    std::vector<u8> info;
    // Every field is read and must be well formed, even those whose flag is not set.
    if (!r.u32At(FSUPD_FSID, fsID) || !r.u16At(FSUPD_FLAGS, flags) || !r.varText(FSUPD_NAME, MAX_NAME, name) ||
        !r.varText(FSUPD_TYPE, MAX_NAME, type) || !r.varBytes(FSUPD_INFO, MAX_INFO, info) ||
        !r.u8At(FSUPD_DELIM, delim) || !r.u64At(FSUPD_OCCUPANCY, occupancy) ||
        !r.u64At(FSUPD_CAPACITY, capacity) || !r.layout({FSUPD_NAME, FSUPD_TYPE, FSUPD_INFO}))
        return s.reject(v, r.error());
    if (fsID == 0)
        return s.reject(v, "file-space number 0");
    FsScript::Abort a = script.abortFor(v.code);
    if (refusedUnapplied(server, s, v, a))
        return HandlerResult::Continue;
    std::string node = nodeOf(script, s);
    // Read before withStore, because now() takes the script's mutex_. An update that sets both
    // dates gives them the same time, and that time is the server's, as the verb carries none.
    SvDate stamp = script.now();
    // Looks only among the session's own node's file spaces, so the number of another node's file
    // space counts as not found.
    bool found = script.withStore([&](FsScript::Store& st) {
        for (SvFileSpace& fs : st.fileSpaces[node]) {
            if (fs.fsID != fsID)
                continue;
            // Each flag releases one field and the others keep their value. Flags 40 (8 + 32)
            // stamp the backup start and set the occupancy, and leave the name, type and capacity
            // alone.
            if (flags & F_NAME)
                fs.name = name;
            if (flags & F_TYPE)
                fs.type = type;
            if (flags & F_INFO)
                fs.info = info;
            if (flags & F_BACKSTART)
                fs.backStart = stamp;
            if (flags & F_BACKCOMPLETE)
                fs.backComplete = stamp;
            if (flags & F_OCCUPANCY)
                fs.occupancy = occupancy;
            if (flags & F_CAPACITY)
                fs.capacity = capacity;
            if (flags & F_DELIM)
                fs.delimiter = delim;
            return true;
        }
        return false;
    });
    // With a scripted reason the refusal is already queued by refusedUnapplied; a second one would
    // be an answer too many.
    if (!found && a.reason == 0)
        refuseAtEndTxn(server, s, v, SV_REASON_NO_MATCH);
    return HandlerResult::Continue;
}

HandlerResult onFsDel(StandIn& server, FsScript& script, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!inTransaction(server, s, v, bad))
        return bad;
    // The verb has no variable part, so a longer one is as wrong as a shorter one.
    if (v.length() != FSDEL_LEN)
        return s.reject(v, "length " + std::to_string(v.length()) + " instead of " + std::to_string(FSDEL_LEN));
    VerbReader r(v, FSDEL_LEN);
    u32 fsID = 0;
    u8 repository = 0;
    if (!r.u32At(FSDEL_FSID, fsID) || !r.u8At(FSDEL_REPOSITORY, repository))
        return s.reject(v, r.error());
    if (fsID == 0)
        return s.reject(v, "file-space number 0");
    if (std::find(std::begin(REPOSITORIES), std::end(REPOSITORIES), repository) == std::end(REPOSITORIES))
        return s.reject(v, "repository " + std::to_string(repository));
    FsScript::Abort a = script.abortFor(v.code);
    if (refusedUnapplied(server, s, v, a))
        return HandlerResult::Continue;
    std::string node = nodeOf(script, s);
    bool found = script.withStore([&](FsScript::Store& st) {
        // Numbers are compared within the session's own node only, as in FSUpd.
        return eraseFirst(st.fileSpaces[node], [&](const SvFileSpace& fs) { return fs.fsID == fsID; });
    });
    if (!found && a.reason == 0)
        refuseAtEndTxn(server, s, v, SV_REASON_NO_MATCH);
    return HandlerResult::Continue;
}

HandlerResult onAuthDef(StandIn& server, FsScript& script, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!inTransaction(server, s, v, bad))
        return bad;
    VerbReader r(v, AUTHDEF_LEN);
    SvAccessRule rule;
    if (!r.u8At(AUTHDEF_TYPE, rule.type) || !r.varText(AUTHDEF_NODE, MAX_NODE, rule.node) ||
        !r.varText(AUTHDEF_OWNER, MAX_NODE, rule.owner) || !r.u32At(AUTHDEF_FSID, rule.fsID) ||
        !r.varText(AUTHDEF_HL, MAX_NAME, rule.hl) || !r.varText(AUTHDEF_LL, MAX_NAME, rule.ll) ||
        !r.layout({AUTHDEF_NODE, AUTHDEF_OWNER, AUTHDEF_HL, AUTHDEF_LL}))
        return s.reject(v, r.error());
    // The node is passed twice: it must be upper-case like a name and may hold encoded wildcards
    // like a pattern.
    if (std::string why = nodeAndPatterns(s, rule.node, {rule.node, rule.owner, rule.hl, rule.ll}); !why.empty())
        return s.reject(v, why);
    if (rule.type != ACCESS_ARCHIVE && rule.type != ACCESS_BACKUP)
        return s.reject(v, "access type " + std::to_string(rule.type));
    if (rule.node.empty())
        return s.reject(v, "an empty node pattern");
    std::string node = nodeOf(script, s);
    // File-space number 0 is a rule for everything (the operand "*"): hl
    // "*" and ll "/*", as the fields carry them; any other number must be
    // one of the node's own file spaces.
    if (rule.fsID == 0) {
        // By the bytes, hl must be 0x18 followed by '/', and ll the single byte 0x18. The second
        // string needs the round brackets: with braces, 1 and 0x18 would become two characters.
        if (rule.hl != std::string{(char)WIRE_ANY_RUN, '/'} || rule.ll != std::string(1, (char)WIRE_ANY_RUN))
            return s.reject(v, "file-space number 0 with names other than those of a rule for everything");
    } else {
        // The file space must be registered before a rule can name it. A wrong number is a
        // rejected verb here, not an abort at EndTxn.
        std::vector<SvFileSpace> own = script.fileSpaces(node);
        if (std::none_of(own.begin(), own.end(), [&](const SvFileSpace& fs) { return fs.fsID == rule.fsID; }))
            return s.reject(v, "file space " + std::to_string(rule.fsID) + " is not one of node " + shown(node) + "'s");
    }
    FsScript::Abort a = script.abortFor(v.code);
    if (refusedUnapplied(server, s, v, a))
        return HandlerResult::Continue;
    // addRule sets the rule's number, as AuthDef carries none.
    u32 id = script.addRule(node, rule);
    s.note("access rule " + std::to_string(id) + " of node " + shown(node) + " defined");
    return HandlerResult::Continue;
}

HandlerResult onAuthQry(StandIn& server, FsScript& script, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!inTransaction(server, s, v, bad))
        return bad;
    // The query has no parameters: it lists the rules of the session's own node, so the bare
    // header is the only valid form.
    if (v.length() != VERB_HDR_LEN)
        return s.reject(v, "AuthQry carries a body");
    if (answeredWithAbort(server, script, s, v, "AuthQry"))
        return HandlerResult::Continue;
    std::vector<SvAccessRule> rules = script.rules(nodeOf(script, s));
    for (const SvAccessRule& rule : rules)
        if (!s.send(authQryResp(rule)))
            return HandlerResult::Close;
    endList(server, s, !rules.empty());
    return HandlerResult::Continue;
}

HandlerResult onAuthDel(StandIn& server, FsScript& script, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!inTransaction(server, s, v, bad))
        return bad;
    if (v.length() != AUTHDEL_LEN)
        return s.reject(v, "length " + std::to_string(v.length()) + " instead of " + std::to_string(AUTHDEL_LEN));
    VerbReader r(v, AUTHDEL_LEN);
    u32 id = 0;
    if (!r.u32At(AUTHDEL_ID, id))
        return s.reject(v, r.error());
    FsScript::Abort a = script.abortFor(v.code);
    if (refusedUnapplied(server, s, v, a))
        return HandlerResult::Continue;
    std::string node = nodeOf(script, s);
    // Rule numbers run over all nodes, but the search covers only the session's own. The number of
    // another node's rule is therefore refused as no match and that rule stays.
    bool found = script.withStore([&](FsScript::Store& st) {
        return eraseFirst(st.rules[node], [&](const SvAccessRule& x) { return x.id == id; });
    });
    if (!found && a.reason == 0)
        refuseAtEndTxn(server, s, v, SV_REASON_NO_MATCH);
    return HandlerResult::Continue;
}

// ---- Summaries ----

std::string fsQrySummary(const Verb& v)
{
    // The summaries only read. They skip the layout check and the text rules, so a verb that its
    // handler rejects on those grounds can still be described.
    VerbReader r(v, FSQRY_LEN);
    std::string node, pattern;
    if (!r.varText(FSQRY_NODE, MAX_NAME, node) || !r.varText(FSQRY_PATTERN, MAX_NAME, pattern))
        return "unreadable: " + r.error();
    return "node " + shown(node) + " pattern " + shown(pattern);
}

std::string fsAddSummary(const Verb& v)
{
    VerbReader r(v, FSADD_LEN);
    std::string name, type;
    std::vector<u8> info;
    u8 delim = 0;
    u64 occupancy = 0, capacity = 0;
    if (!r.varText(FSADD_NAME, MAX_NAME, name) || !r.varText(FSADD_TYPE, MAX_NAME, type) ||
        !r.varBytes(FSADD_INFO, MAX_INFO, info) || !r.u8At(FSADD_DELIM, delim) ||
        !r.u64At(FSADD_OCCUPANCY, occupancy) || !r.u64At(FSADD_CAPACITY, capacity))
        return "unreadable: " + r.error();
    return "name " + shown(name) + " type " + shown(type) + " info " + std::to_string(info.size()) +
           " bytes delimiter " + std::to_string(delim) + " occupancy " + std::to_string(occupancy) + " capacity " +
           std::to_string(capacity);
}

std::string fsUpdSummary(const Verb& v)
{
    VerbReader r(v, FSUPD_LEN);
    u32 fsID = 0;
    u16 flags = 0;
    std::string name;
    // Reads only the fields it prints; a fault further on in the verb does not spoil the summary.
    if (!r.u32At(FSUPD_FSID, fsID) || !r.u16At(FSUPD_FLAGS, flags) || !r.varText(FSUPD_NAME, MAX_NAME, name))
        return "unreadable: " + r.error();
    std::string out = "fsID " + std::to_string(fsID) + " flags " + std::to_string(flags);
    // Depends on the name being present, not on its flag, so the log also shows a name that the
    // update will ignore.
    if (!name.empty())
        out += " name " + shown(name);
    return out;
}

std::string fsDelSummary(const Verb& v)
{
    VerbReader r(v, FSDEL_LEN);
    u32 fsID = 0;
    u8 repository = 0;
    if (!r.u32At(FSDEL_FSID, fsID) || !r.u8At(FSDEL_REPOSITORY, repository))
        return "unreadable: " + r.error();
    return "fsID " + std::to_string(fsID) + " repository " + std::to_string(repository);
}

std::string fsQryRespSummary(const Verb& v)
{
    VerbReader r(v, FSQRYRESP_LEN);
    std::string name;
    u32 fsID = 0;
    // 0xFFFF is the largest length a u16 can carry, so no name in an answer is too long to be
    // shown.
    if (!r.varText(FSQRYRESP_NAME, 0xFFFF, name) || !r.u32At(FSQRYRESP_FSID, fsID))
        return "unreadable: " + r.error();
    return "name " + shown(name) + " fsID " + std::to_string(fsID);
}

std::string authDefSummary(const Verb& v)
{
    VerbReader r(v, AUTHDEF_LEN);
    u8 type = 0;
    u32 fsID = 0;
    std::string node, owner, hl, ll;
    if (!r.u8At(AUTHDEF_TYPE, type) || !r.varText(AUTHDEF_NODE, MAX_NAME, node) ||
        !r.varText(AUTHDEF_OWNER, MAX_NAME, owner) || !r.u32At(AUTHDEF_FSID, fsID) ||
        !r.varText(AUTHDEF_HL, MAX_NAME, hl) || !r.varText(AUTHDEF_LL, MAX_NAME, ll))
        return "unreadable: " + r.error();
    return "type " + std::to_string(type) + " node " + shown(node) + " owner " + shown(owner) + " fsID " +
           std::to_string(fsID) + " hl " + shown(hl) + " ll " + shown(ll);
}

std::string authQryRespSummary(const Verb& v)
{
    VerbReader r(v, AUTHQRYRESP_LEN);
    u32 id = 0;
    std::string node;
    if (!r.u32At(AUTHQRYRESP_ID, id) || !r.varText(AUTHQRYRESP_NODE, 0xFFFF, node))
        return "unreadable: " + r.error();
    return "rule " + std::to_string(id) + " node " + shown(node);
}

std::string authDelSummary(const Verb& v)
{
    VerbReader r(v, AUTHDEL_LEN);
    u32 id = 0;
    if (!r.u32At(AUTHDEL_ID, id))
        return "unreadable: " + r.error();
    return "rule " + std::to_string(id);
}

} // namespace

// ---- FsScript ----

u32 FsScript::addFileSpace(const std::string& node, SvFileSpace fs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A caller may bring its own number; 0 asks for the next free one.
    if (fs.fsID == 0)
        fs.fsID = store_.nextFsID;
    // Keeps the counter above every number added here. If it stands at 3, an assigned 3 moves it
    // to 4, a given 7 moves it to 8, and a given 2 leaves it at 3. It never steps back, so a
    // deleted file space's number is not assigned again before reset().
    store_.nextFsID = std::max(store_.nextFsID, fs.fsID + 1);
    store_.fileSpaces[node].push_back(fs);
    return fs.fsID;
}

std::vector<SvFileSpace> FsScript::fileSpaces(const std::string& node)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // find instead of [], so that asking about an unknown node adds no empty entry. The caller
    // gets a copy it can use without the lock.
    auto it = store_.fileSpaces.find(node);
    return it != store_.fileSpaces.end() ? it->second : std::vector<SvFileSpace>{};
}

std::optional<SvFileSpace> FsScript::fileSpace(const std::string& node, const std::string& name)
{
    // The comparison is exact: wildcard bytes in name have no special meaning here.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = store_.fileSpaces.find(node);
    if (it != store_.fileSpaces.end())
        for (const SvFileSpace& fs : it->second)
            if (fs.name == name)
                return fs;
    return std::nullopt;
}

std::vector<SvAccessRule> FsScript::rules(const std::string& node)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = store_.rules.find(node);
    return it != store_.rules.end() ? it->second : std::vector<SvAccessRule>{};
}

u32 FsScript::addRule(const std::string& node, SvAccessRule rule)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces whatever number the caller's rule had. One counter serves all nodes, so a number
    // names a single rule in the whole store.
    rule.id = store_.nextRuleID++;
    store_.rules[node].push_back(rule);
    return rule.id;
}

bool FsScript::grants(const std::string& node, const std::string& asker, const std::string& askerOwner, u8 kind,
                      u32 fsID, const std::string* hl, const std::string* ll)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Access to a node's data must be granted: without any rule the answer is no.
    auto it = store_.rules.find(node);
    if (it == store_.rules.end())
        return false;
    for (const SvAccessRule& r : it->second) {
        // Each test rules the entry out. An empty owner in the rule fits any owner and file-space
        // number 0 fits any file space. A rule for node pattern 0x18 with no owner and number 0
        // passes for every asker.
        if ((kind != 0 && r.type != kind) || !matches(r.node, asker) ||
            (!r.owner.empty() && !matches(r.owner, askerOwner)) || (r.fsID != 0 && r.fsID != fsID))
            continue;
        // Names are tested only when both are given, and then both must match the same rule; hl
        // from one rule and ll from another do not add up to a grant.
        if (hl == nullptr || ll == nullptr || (matches(r.hl, *hl) && matches(r.ll, *ll)))
            return true;
    }
    return false;
}

void FsScript::setDefaultNode(const std::string& node)
{
    std::lock_guard<std::mutex> lock(mutex_);
    defaultNode_ = node;
}

std::string FsScript::defaultNode()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return defaultNode_;
}

SvDate FsScript::now()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a clock the time stands still at the start value. The clock runs while mutex_ is
    // held, so it must not call back into this script.
    return clock_ ? clock_() : SV_CLOCK_START;
}

void FsScript::setAbort(u32 code, u8 reason, bool applied)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A scripted abort is not used up by a verb: it strikes each verb of that code until it is
    // removed with reason 0 or by reset().
    if (reason == 0)
        aborts_.erase(code);
    else
        aborts_[code] = {reason, applied};
}

FsScript::Abort FsScript::abortFor(u32 code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = aborts_.find(code);
    return it != aborts_.end() ? it->second : Abort{};
}

void FsScript::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The number counters are part of the store, so numbering starts over as well. The clock is
    // kept, as only the installer sets it.
    store_ = Store{};
    defaultNode_.clear();
    aborts_.clear();
}

FsScript& fsScript(StandIn& server)
{
    std::lock_guard<std::mutex> lock(g_scriptsMutex);
    auto it = g_scripts.find(&server);
    if (it == g_scripts.end())
        throw std::logic_error("the stand-in has no file-space handlers");
    // The reference outlives the lock on the map, and stays valid while the map or a handler owns
    // the script. The script's methods do their own locking.
    return *it->second;
}

SvDate svDate(u16 year, u8 month, u8 day, u8 hour, u8 minute, u8 second)
{
    // The year takes two bytes, high byte first: 2024 is 0x07E8 and becomes 7 and 232. The other
    // parts take one byte each, as plain binary numbers.
    return SvDate{(u8)(year >> 8), (u8)year, month, day, hour, minute, second};
}

// ---- Installer ----

void installFsHandlers(StandIn& server)
{
    auto script = std::make_shared<FsScript>();
    std::shared_ptr<SvClock> clock = svClockShared(server);
    // The clock is held by shared ownership, so it lives as long as the script. It is set before
    // the script enters the map, while no other thread can reach it.
    script->clock_ = [clock] { return clock->now(); };
    {
        std::lock_guard<std::mutex> lock(g_scriptsMutex);
        g_scripts[&server] = script;
    }
    // Each handler holds the script; the server outlives its connections.
    StandIn* srv = &server;
    // Turns a handler with four parameters into the two-parameter form the server calls. Each
    // result carries its own share of the script and a plain pointer to the server.
    auto keep = [script, srv](auto fn) {
        return [script, srv, fn](Session& s, const Verb& v) { return fn(*srv, *script, s, v); };
    };
    server.setHandler(VB_FSQRY, keep(onFsQry), fsQrySummary);
    server.setHandler(VB_FSADD, keep(onFsAdd), fsAddSummary);
    server.setHandler(VB_FSUPD, keep(onFsUpd), fsUpdSummary);
    server.setHandler(VB_FSDEL, keep(onFsDel), fsDelSummary);
    server.setHandler(VB_AUTHDEF, keep(onAuthDef), authDefSummary);
    // No summary function: a valid AuthQry has no fields to show.
    server.setHandler(VB_AUTHQRY, keep(onAuthQry));
    server.setHandler(VB_AUTHDEL, keep(onAuthDel), authDelSummary);
    server.setSummarizer(VB_FSQRYRESP, fsQryRespSummary);
    server.setSummarizer(VB_AUTHQRYRESP, authQryRespSummary);
}

} // namespace standin
