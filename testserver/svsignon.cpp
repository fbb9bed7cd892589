// The stand-in's sign-on verbs: Identify, SignOn, SignOnEnhanced, the
// SignOnAuth exchange checked on the server's side, AuthResult, and the
// password verbs VerUpd and OpenReg inside the transaction handlers'
// BeginTxn and EndTxn (a refused change makes that EndTxn an abort). It
// keeps the nodes and administrators of the configuration as its own table,
// which password changes and registrations alter while the server runs.
//
// What a sign-on gets (SignOnResp result): 3 for a node the table does not
// have (and for a registration that is not possible); 2 for an expired
// password unless the client signs on to change it (kinds 3 and 8); else 0,
// or the configured scripted result. The exchange under the node password
// follows the client's protocol: the client sends E_K(S, C) with K made
// from the password, the server answers E_S(C, R), the client E_S(R).
//
// The cipher is the stand-in's own DES (testserver/svdes.h): nothing of the
// client's verb or cipher code is used, and never the core's tracked
// allocator, which the client's thread uses without a lock. Passwords, keys
// and challenges never go into the verb log.
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/util.h"
#include "testserver/standin.h"
#include "testserver/svadmin.h"
#include "testserver/svdes.h"
#include "testserver/svclock.h"
#include "testserver/svhandlers.h"
#include "testserver/svoptset.h"
#include "testserver/svtxn.h"

namespace standin {

namespace {

// Verb codes and layouts, as the server reads and writes them.
constexpr u32 VB_AUTHRESULT = 17;
constexpr u32 VB_SIGNONRESP = 28;
constexpr u32 VB_IDENTIFYRESP = 30;
constexpr u32 VB_SIGNONERESP = 31;
constexpr u32 VB_VERUPD = 218;
constexpr u32 VB_OPENREG = 221;

// Lengths of the fixed part of each verb, with the field offsets used below counted from the start
// of the verb. A variable field takes four bytes there, so VerUpd with fields at 4 and 8 ends at
// 12, and SignOnEnhanced with 16 reserved bytes from 17 ends at 33.
constexpr size_t IDENTIFYRESP_LEN = 45;
constexpr size_t SIGNON_LEN = 42;
constexpr size_t SIGNON_CLIENT_MAP = 26;
constexpr size_t SIGNONENHANCED_LEN = 33;
constexpr size_t SIGNONERESP_LEN = 29;
constexpr size_t SIGNONRESP_LEN = 18;
constexpr size_t SIGNONAUTH_LEN = 8;
constexpr size_t AUTHRESULT_LEN = 12;
constexpr size_t VERUPD_LEN = 12;
constexpr size_t OPENREG_LEN = 12;
constexpr size_t EVENT_VECTOR_LEN = 125;
constexpr size_t MAX_NAME = 64;
constexpr size_t MAX_PASSWORD = 64;
constexpr size_t MAX_CONTACT = 255;

constexpr u8 CLIENT_NODE = 0x66;
constexpr u8 CLIENT_ADMIN = 0x67;
constexpr u8 TYPE_ADMIN = 1;
constexpr u8 TYPE_NODE = 2;
// Sign-on kinds that change the checks. Kind 2 needs a name the table does not have, while 3 and 8
// let an expired password through so that it can be changed.
constexpr u8 KIND_OPEN_REG = 2;
constexpr u8 KIND_NODE_UPDATE = 3;
constexpr u8 KIND_ADMIN_UPDATE = 8;
constexpr u8 RESULT_OK = 0;
constexpr u8 RESULT_EXPIRED = 2;
constexpr u8 RESULT_NOT_REGISTERED = 3;
// Counts as a good sign-on although it is not 0: answerSignOn goes on to the exchange or to
// AuthResult just as it does for RESULT_OK.
constexpr u8 RESULT_NO_RESUME = 19;
constexpr u8 AUTH_EXCHANGE = 1;
// Byte 16 of SignOnEnhanced.
constexpr u8 ENHANCED_CLIENT_KIND = 1;
// The EndTxn reason of a VerUpd whose current password is wrong, and of an
// OpenReg for a name that is taken.
constexpr u8 REASON_WRONG_PASSWORD = 137;
constexpr u8 REASON_NOT_ALLOWED = 106;
constexpr size_t BLOCK = SV_DES_BLOCK;

// Where a connection stands in the sign-on. Each handler checks the phase under the lock and
// rejects a verb that comes at the wrong point. The longest path runs Start, Identified,
// AwaitEnhanced, AwaitAuth1, AwaitAuth2, SignedOn; administrators skip AwaitEnhanced, and without
// the exchange both AwaitAuth phases are skipped.
enum class Phase {
    Start,        // Identify expected
    Identified,   // SignOn expected
    AwaitEnhanced,
    AwaitAuth1,   // the client's E_K(S, C)
    AwaitAuth2,   // the client's E_S(R)
    SignedOn,
    Refused,      // only SignOff makes sense now
};

// What the handlers remember of one connection between verbs. Kind, type and node come from SignOn
// and are needed again by the later steps, whose verbs do not carry them.
struct ConnState {
    Phase phase = Phase::Start;
    u8 kind = 0;
    u8 type = 0;
    std::string node;
    // Set when the exchange succeeded, not by every good sign-on. VerUpd uses it to decide whether
    // its fields arrive enciphered under sessionKey or in clear.
    bool authenticated = false;
    u8 sessionKey[BLOCK] = {};
    // The server's random R, kept from the first SignOnAuth until the second is compared with it,
    // then wiped.
    u8 challenge[BLOCK] = {};
};

// State shared by all connections, guarded by mutex. The handlers parse their verb first and take
// the lock before they touch anything here.
struct SignOnState {
    std::mutex mutex;
    std::vector<NodeEntry> nodes;
    // Sign-ons that passed the table's checks, counted over all connections. The count selects the
    // entry of the configured signOnResults.
    u64 goodSignOns = 0;
    std::map<int, ConnState> conns;

    // Matches the name exactly and keeps nodes and administrators apart, so one name can exist as
    // both. Call it with the lock held and drop the pointer before unlocking: a registration
    // appends to the vector and can move its entries.
    NodeEntry* find(const std::string& name, bool admin)
    {
        for (auto& n : nodes)
            if (n.name == name && n.admin == admin)
                return &n;
        return nullptr;
    }
};

// ---- Text and code set ----

std::string upper(std::string s)
{
    // Changes the ASCII letters a to z and nothing else, whatever the locale. Text from the wire
    // must therefore go through fromWire before it comes here.
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return s;
}

const u8* asciiToEbcdic()
{
    // Inverts ebcdictoascii once, on first use; the initialization of a local static is
    // thread-safe. If several EBCDIC codes share one target, the highest code wins, because later
    // passes overwrite earlier ones.
    static const auto table = [] {
        std::vector<u8> t(256);
        for (int e = 0; e < 256; ++e)
            t[ebcdictoascii[e]] = (u8)e;
        return t;
    }();
    return table.data();
}

// A text as the server's code set carries it, and back.
std::string toWire(const StandInConfig& c, std::string s)
{
    // Replaces byte for byte, so the length stays the same. With any other code set the text
    // passes unchanged.
    if (c.codeSet == SV_CODESET_EBCDIC)
        for (char& ch : s)
            ch = (char)asciiToEbcdic()[(u8)ch];
    return s;
}

std::string fromWire(const StandInConfig& c, std::string s)
{
    if (c.codeSet == SV_CODESET_EBCDIC)
        for (char& ch : s)
            ch = (char)ebcdictoascii[(u8)ch];
    return s;
}

// ---- DES in CBC mode with the fixed vector, and the password key ----

// The protocol's CBC under key with the fixed vector, by the stand-in's own
// DES (testserver/svdes.h).
void cbc(const u8 key[BLOCK], u8* data, size_t n, bool encipher) { svDesCbc(key, SV_DES_IV, data, n, encipher); }

// The key of a password: the text upper-cased in the server's code set,
// zero-filled to whole blocks, enciphered under the utility key; the last
// cipher block.
void passwordKey(const StandInConfig& c, const std::string& password, u8 key[BLOCK])
{
    std::string text = toWire(c, upper(password));
    // Rounds up to whole blocks of 8: 8 characters give 8 bytes, 9 give 16. An empty password
    // gives 0, so the next step makes it one block of zeros; otherwise there would be no last
    // cipher block to take.
    std::vector<u8> buf((text.size() + BLOCK - 1) / BLOCK * BLOCK, 0);
    if (buf.empty())
        buf.resize(BLOCK, 0);
    std::memcpy(buf.data(), text.data(), text.size());
    cbc(SV_DES_UTIL_KEY, buf.data(), buf.size(), true);
    // In CBC each cipher block depends on the ones before it, so the last block depends on the
    // whole password and not just on its final characters.
    std::memcpy(key, buf.data() + buf.size() - BLOCK, BLOCK);
    utWipe(buf.data(), buf.size());
    utWipe(text.data(), text.size());
}

void randomBytes(u8* out, size_t n)
{
    size_t done = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // continues from what it already has. Other errors throw, so a challenge is never left partly
    // filled.
    while (done < n) {
        ssize_t k = getrandom(out + done, n - done, 0);
        if (k > 0)
            done += (size_t)k;
        else if (errno != EINTR)
            throw std::runtime_error("getrandom failed");
    }
}

// ---- Answers ----

// The server's date is its clock's (testserver/svclock.h).
std::vector<u8> authResultVerb(const SvDate& date, bool accepted)
{
    return VerbBuilder(VB_AUTHRESULT, AUTHRESULT_LEN)
        .bytesAt(4, date.data(), date.size())
        .u8At(11, accepted ? 1 : 0)
        .finish();
}

class SignOnHandlers {
public:
    // Copies the configured nodes into a table of its own, so password changes and registrations
    // leave the configuration untouched. The two scripts are held by reference and must outlive
    // this object.
    SignOnHandlers(const StandInConfig& config, TxnScript& txn, OptSetScript& optSet, std::shared_ptr<SvClock> clock)
        : txn_(txn), optSet_(optSet), clock_(std::move(clock))
    {
        state_.nodes = config.nodes;
    }

    HandlerResult identify(Session& s, const Verb& v);
    HandlerResult signOn(Session& s, const Verb& v);
    HandlerResult enhanced(Session& s, const Verb& v);
    HandlerResult signOnAuth(Session& s, const Verb& v);
    HandlerResult verUpd(Session& s, const Verb& v);
    HandlerResult openReg(Session& s, const Verb& v);

private:
    // Creates the entry in phase Start on a connection's first use. Call it with the lock held.
    // The reference stays valid while other connections add theirs, since a map does not move its
    // elements.
    ConnState& conn(Session& s) { return state_.conns[s.id()]; }
    HandlerResult answerSignOn(Session& s, ConnState& c);

    SignOnState state_;
    TxnScript& txn_;       // the transaction handlers' state: open transactions, EndTxn votes
    OptSetScript& optSet_; // the event vector of the sign-on answer
    std::shared_ptr<SvClock> clock_;
};

HandlerResult SignOnHandlers::identify(Session& s, const Verb& v)
{
    // The verb must end with its header.
    if (v.length() != v.headerLen())
        return s.reject(v, "Identify carries a body");
    const StandInConfig& cfg = s.config();
    std::lock_guard<std::mutex> lock(state_.mutex);
    ConnState& c = conn(s);
    if (c.phase != Phase::Start)
        return s.reject(v, "Identify out of sequence");
    c.phase = Phase::Identified;
    auto date = clock_->now();
    s.send(VerbBuilder(VB_IDENTIFYRESP, IDENTIFYRESP_LEN)
               .u8At(4, cfg.serverByte)
               .u8At(5, cfg.codeSet)
               .bytesAt(6, date.data(), date.size())
               .var(13, toWire(cfg, cfg.serverName))
               .var(17, toWire(cfg, cfg.serverText))
               .u16At(21, cfg.version)
               .u16At(23, cfg.release)
               .u16At(25, cfg.level)
               .u16At(27, cfg.sublevel)
               .bytesAt(29, cfg.funcMap.data(), cfg.funcMap.size())
               .finish());
    return HandlerResult::Continue;
}

HandlerResult SignOnHandlers::signOn(Session& s, const Verb& v)
{
    const StandInConfig& cfg = s.config();
    VerbReader r(v, SIGNON_LEN);
    u8 clientKind = 0, kind = 0, type = 0;
    std::string platform, node, owner, language;
    if (!r.u8At(4, clientKind) || !r.varText(5, 255, platform) || !r.u8At(9, kind) || !r.u8At(10, type) ||
        !r.varText(11, MAX_NAME, node) || !r.varText(15, MAX_NAME, owner) || !r.varText(20, 1024, language) ||
        !r.layout({5, 11, 15, 20}))
        return s.reject(v, r.error());
    // The checks from here to the lock use just the verb and the configuration, so a malformed
    // SignOn is rejected before any connection state changes.
    if (type != TYPE_ADMIN && type != TYPE_NODE)
        return s.reject(v, "session type " + std::to_string(type));
    // The client's map as the server's allows it: bit 6 only when the server
    // has bit 4, bit 7 only with extended verbs, which need the server's bit 5.
    const u8* clientMap = nullptr;
    if (!r.bytesAt(SIGNON_CLIENT_MAP, SV_FUNCMAP_BYTES, clientMap))
        return s.reject(v, r.error());
    if ((funcBit(clientMap, FUNC_ENHANCED) && !funcBit(cfg.funcMap.data(), FUNC_CLIENT_MAP_6)) ||
        (funcBit(clientMap, FUNC_CLIENT_EXTENDED) && !funcBit(cfg.funcMap.data(), FUNC_EXTENDED_VERBS)))
        return s.reject(v, "the client's function map offers bit 6 or 7, which the server's map does not allow");
    // The first comparison ties 0x67 to administrators in both directions; the second limits nodes
    // to 0x66. Type 2 with 0x67 fails the first, type 2 with 0x50 passes the first and fails the
    // second.
    if ((type == TYPE_ADMIN) != (clientKind == CLIENT_ADMIN) || (clientKind != CLIENT_ADMIN && clientKind != CLIENT_NODE))
        return s.reject(v, "client kind byte " + std::to_string(clientKind) + " does not match session type " +
                               std::to_string(type));
    node = fromWire(cfg, node);
    // Names are looked up exactly as sent, so a lower-case name is rejected as a protocol error
    // here and does not turn into a "not registered" result later.
    if (upper(node) != node)
        return s.reject(v, "node name '" + node + "' is not upper-case");
    if (type == TYPE_ADMIN) {
        u8 mode = 0, all = 0, one = 0;
        if (!r.u8At(19, mode) || !r.u8At(24, all) || !r.u8At(25, one))
            return s.reject(v, r.error());
        // The two bytes are characters in the server's code set and are converted before the
        // check. Building the string from a list keeps both even when one is zero, so chars[0] and
        // chars[1] exist.
        std::string chars = fromWire(cfg, std::string{(char)all, (char)one});
        std::string why = adminSignOnCheck(kind, mode, chars[0], chars[1]);
        if (!why.empty())
            return s.reject(v, why);
    }
    std::lock_guard<std::mutex> lock(state_.mutex);
    ConnState& c = conn(s);
    if (c.phase != Phase::Identified)
        return s.reject(v, "SignOn out of sequence");
    c.kind = kind;
    c.type = type;
    c.node = node;
    // The session learns the name before the result is known, so a filled node does not mean a
    // successful sign-on; signedOn does. The owner stays in the server's code set, while the node
    // has been converted.
    s.state.node = node;
    s.state.owner = owner;
    s.note("SignOn: " + std::string(type == TYPE_ADMIN ? "administrator " : "node ") + node + ", kind " +
           std::to_string(kind) + ", owner '" + fromWire(cfg, owner) + "', platform '" + fromWire(cfg, platform) +
           "'");
    // With this bit in the server's map a node must send SignOnEnhanced next, and SignOn gets no
    // answer yet. Administrators are answered at once.
    bool enhanced = type == TYPE_NODE && funcBit(cfg.funcMap.data(), FUNC_ENHANCED);
    if (enhanced) {
        c.phase = Phase::AwaitEnhanced;
        return HandlerResult::Continue;
    }
    return answerSignOn(s, c);
}

HandlerResult SignOnHandlers::enhanced(Session& s, const Verb& v)
{
    const StandInConfig& cfg = s.config();
    VerbReader r(v, SIGNONENHANCED_LEN);
    u16 version = 0, release = 0, level = 0, sublevel = 0;
    u8 clientKind = 0;
    std::string description;
    if (!r.u16At(4, version) || !r.u16At(6, release) || !r.u16At(8, level) || !r.u16At(10, sublevel) ||
        !r.varText(12, 255, description) || !r.u8At(16, clientKind) || !r.layout({12}) || !r.reserved(17, 16))
        return s.reject(v, r.error());
    if (clientKind != ENHANCED_CLIENT_KIND)
        return s.reject(v, "client kind " + std::to_string(clientKind));
    std::lock_guard<std::mutex> lock(state_.mutex);
    ConnState& c = conn(s);
    if (c.phase != Phase::AwaitEnhanced)
        return s.reject(v, "SignOnEnhanced out of sequence");
    s.note("SignOnEnhanced: client " + std::to_string(version) + "." + std::to_string(release) + "." +
           std::to_string(level) + "." + std::to_string(sublevel) + " on '" + fromWire(cfg, description) + "'");
    std::vector<u8> events = optSet_.eventVector();
    // Brings the event vector to exactly 125 bytes, adding zeros or cutting off the end.
    events.resize(EVENT_VECTOR_LEN, 0);
    s.send(VerbBuilder(VB_SIGNONERESP, SIGNONERESP_LEN)
               .u8At(4, RESULT_OK)
               .var(5, events.data(), events.size())
               .u32At(9, cfg.commTimeout)
               .finish());
    // The SignOnResp held back by signOn follows the enhanced answer directly. The lock is still
    // held, as answerSignOn requires; it must not lock again, because the mutex is not recursive.
    return answerSignOn(s, c);
}

// SignOnResp (and AuthResult when no exchange follows). Called with the lock held.
HandlerResult SignOnHandlers::answerSignOn(Session& s, ConnState& c)
{
    const StandInConfig& cfg = s.config();
    NodeEntry* entry = state_.find(c.node, c.type == TYPE_ADMIN);
    u8 result = RESULT_OK;
    if (c.kind == KIND_OPEN_REG) {
        // Registration turns the lookup around: a name already in the table is the failure. It
        // also needs open registration enabled and a node session.
        if (entry != nullptr || !cfg.openRegistration || c.type != TYPE_NODE)
            result = RESULT_NOT_REGISTERED;
    } else if (entry == nullptr) {
        result = RESULT_NOT_REGISTERED;
    } else if (entry->expired && c.kind != KIND_NODE_UPDATE && c.kind != KIND_ADMIN_UPDATE) {
        result = RESULT_EXPIRED;
    }
    if (result == RESULT_OK) {
        // Sign-ons refused by the table do not use up a scripted result. With signOnResults {0,
        // 19} the first accepted sign-on gets 0, the second 19, and later ones 0 because the list
        // has run out.
        u64 n = ++state_.goodSignOns;
        if (n <= cfg.signOnResults.size() && cfg.signOnResults[n - 1] != RESULT_OK)
            result = cfg.signOnResults[n - 1];
    }
    bool good = result == RESULT_OK || result == RESULT_NO_RESUME;
    // A registering node has no stored password to make a key from, so the exchange is off for it
    // whatever the configuration says.
    u8 auth = c.kind == KIND_OPEN_REG ? 0 : cfg.authentication;
    s.note("SignOnResp: result " + std::to_string(result) + ", authentication " + std::to_string(auth));
    // The yes/no bytes use two codings: openRegistration is sent as 1 or 0, archiveDelete and
    // backupDelete as 1 or 2.
    s.send(VerbBuilder(VB_SIGNONRESP, SIGNONRESP_LEN)
               .var(4, toWire(cfg, good ? "Signed on" : "Refused"))
               .u8At(8, result)
               .u8At(9, cfg.openRegistration ? 1 : 0)
               .u8At(10, cfg.compression)
               .u8At(12, cfg.archiveDelete ? 1 : 2)
               .u8At(13, cfg.backupDelete ? 1 : 2)
               .u8At(15, auth)
               .u16At(16, cfg.maxTxnObjects)
               .finish());
    // The connection stays open after a refusal, but the Refused phase makes the other sign-on
    // handlers reject what follows.
    if (!good) {
        c.phase = Phase::Refused;
        return HandlerResult::Continue;
    }
    if (auth == AUTH_EXCHANGE) {
        c.phase = Phase::AwaitAuth1;
        return HandlerResult::Continue;
    }
    c.phase = Phase::SignedOn;
    s.state.signedOn = true;
    s.state.sessionType = c.type;
    s.state.signOnKind = c.kind;
    // A registration sign-on gets no AuthResult, since no password has been accepted; its
    // SignOnResp is the last answer here.
    if (c.kind != KIND_OPEN_REG)
        s.send(authResultVerb(clock_->now(), true));
    if (c.type == TYPE_ADMIN)
        adminSignedOn(s);
    return HandlerResult::Continue;
}

HandlerResult SignOnHandlers::signOnAuth(Session& s, const Verb& v)
{
    const StandInConfig& cfg = s.config();
    VerbReader r(v, SIGNONAUTH_LEN);
    std::vector<u8> data;
    if (!r.varBytes(4, 64, data) || !r.layout({4}))
        return s.reject(v, r.error());
    std::lock_guard<std::mutex> lock(state_.mutex);
    ConnState& c = conn(s);
    if (c.phase != Phase::AwaitAuth1 && c.phase != Phase::AwaitAuth2)
        return s.reject(v, "SignOnAuth out of sequence");
    bool first = c.phase == Phase::AwaitAuth1;
    // authDropAt 1 drops at the first step and 2 at the second; other values never match. The test
    // comes before the size checks and the deciphering, so the step gets no answer.
    if (cfg.authDropAt == (first ? 1 : 2)) {
        s.note(std::string("SignOnAuth: dropping the connection at the ") + (first ? "first" : "second") +
               " step, as configured");
        return HandlerResult::Close;
    }
    if (first) {
        if (data.size() != 2 * BLOCK)
            return s.reject(v, "the first SignOnAuth carries " + std::to_string(data.size()) + " bytes, not 16");
        NodeEntry* entry = state_.find(c.node, c.type == TYPE_ADMIN);
        // The table is looked up again because the lock was released after SignOnResp.
        if (entry == nullptr)
            return s.reject(v, "SignOnAuth for a node that is gone");
        u8 key[BLOCK];
        passwordKey(cfg, entry->password, key);
        // Deciphering gives S in the first block and C in the second. A client with another
        // password yields a wrong S here, which shows up only when its second answer is compared.
        cbc(key, data.data(), data.size(), false);
        utWipe(key, sizeof key);
        std::memcpy(c.sessionKey, data.data(), BLOCK);
        randomBytes(c.challenge, BLOCK);
        // Answer: the client's challenge given back, then the server's own.
        u8 answer[2 * BLOCK];
        // Returning C under S shows the client that the server could read its message and so has
        // the password key. R is the challenge the client must return in turn.
        std::memcpy(answer, data.data() + BLOCK, BLOCK);
        std::memcpy(answer + BLOCK, c.challenge, BLOCK);
        cbc(c.sessionKey, answer, sizeof answer, true);
        // The buffer now holds the session key and the client's challenge in clear.
        utWipe(data.data(), data.size());
        c.phase = Phase::AwaitAuth2;
        s.send(VerbBuilder(VB_SIGNONAUTH, SIGNONAUTH_LEN).var(4, answer, sizeof answer).finish());
        return HandlerResult::Continue;
    }
    if (data.size() != BLOCK)
        return s.reject(v, "the second SignOnAuth carries " + std::to_string(data.size()) + " bytes, not 8");
    cbc(c.sessionKey, data.data(), data.size(), false);
    // The client sent R enciphered under S, so a match proves that it knows S.
    bool ok = std::memcmp(data.data(), c.challenge, BLOCK) == 0;
    utWipe(data.data(), data.size());
    utWipe(c.challenge, sizeof c.challenge);
    s.note(ok ? "SignOnAuth: the client answered the challenge" : "SignOnAuth: wrong answer to the challenge");
    if (ok) {
        c.phase = Phase::SignedOn;
        c.authenticated = true;
        s.state.signedOn = true;
        s.state.sessionType = c.type;
        s.state.signOnKind = c.kind;
        s.state.authenticated = true;
        // The session gets its own copy of the key, while ConnState keeps one for VerUpd.
        std::memcpy(s.state.sessionKey.data(), c.sessionKey, BLOCK);
    } else {
        c.phase = Phase::Refused;
    }
    // AuthResult is sent in both cases, with byte 11 as 1 or 0. For an administrator it goes out
    // before adminSignedOn runs.
    s.send(authResultVerb(clock_->now(), ok));
    if (ok && c.type == TYPE_ADMIN)
        adminSignedOn(s);
    return HandlerResult::Continue;
}

HandlerResult SignOnHandlers::verUpd(Session& s, const Verb& v)
{
    const StandInConfig& cfg = s.config();
    VerbReader r(v, VERUPD_LEN);
    std::vector<u8> current, next;
    if (!r.varBytes(4, MAX_PASSWORD, current) || !r.varBytes(8, MAX_PASSWORD, next) || !r.layout({4, 8}))
        return s.reject(v, r.error());
    std::lock_guard<std::mutex> lock(state_.mutex);
    ConnState& c = conn(s);
    // Both are needed: the transaction gives a refusal an EndTxn to be reported in, and the phase
    // ensures the node or administrator has been accepted.
    if (!txn_.open(s.id()) || c.phase != Phase::SignedOn)
        return s.reject(v, "VerUpd outside a transaction of a signed-on session");
    // After an exchange both fields come enciphered under the session key, each as its own CBC
    // run. Without one they are used as they came.
    if (c.authenticated) {
        cbc(c.sessionKey, current.data(), current.size(), false);
        cbc(c.sessionKey, next.data(), next.size(), false);
    }
    std::string cur = fromWire(cfg, std::string(current.begin(), current.end()));
    std::string nxt = fromWire(cfg, std::string(next.begin(), next.end()));
    utWipe(current.data(), current.size());
    utWipe(next.data(), next.size());
    NodeEntry* entry = state_.find(c.node, c.type == TYPE_ADMIN);
    // The stored password may be in mixed case, but the client must send it in upper case: stored
    // "Secret" matches "SECRET" and not "Secret". An empty new password is refused with the same
    // reason.
    if (entry == nullptr || upper(entry->password) != cur || nxt.empty()) {
        s.note("VerUpd: the current password of " + c.node + " is wrong; the change is refused");
        // VerUpd has no answer of its own. The queued vote makes the EndTxn of this transaction an
        // abort, and the table stays as it was.
        txn_.queueEndTxn(ENDTXN_VOTE_ABORT, REASON_WRONG_PASSWORD);
    } else {
        // Takes effect at once, without waiting for EndTxn, and clears the expiry so that the next
        // sign-on of an ordinary kind is let in.
        entry->password = nxt;
        entry->expired = false;
        s.note(std::string("VerUpd: the password of ") + c.node + " is changed" +
               (c.authenticated ? "" : " (it came in clear)"));
    }
    utWipe(cur.data(), cur.size());
    utWipe(nxt.data(), nxt.size());
    return HandlerResult::Continue;
}

HandlerResult SignOnHandlers::openReg(Session& s, const Verb& v)
{
    const StandInConfig& cfg = s.config();
    VerbReader r(v, OPENREG_LEN);
    std::vector<u8> password;
    std::string contact;
    if (!r.varBytes(4, MAX_PASSWORD, password) || !r.varText(8, MAX_CONTACT, contact) || !r.layout({4, 8}))
        return s.reject(v, r.error());
    std::lock_guard<std::mutex> lock(state_.mutex);
    ConnState& c = conn(s);
    if (!txn_.open(s.id()) || c.phase != Phase::SignedOn || c.kind != KIND_OPEN_REG)
        return s.reject(v, "OpenReg outside the transaction of a registration sign-on");
    // The password is not deciphered, because a registration sign-on never runs the exchange and
    // so has no session key.
    std::string pw = fromWire(cfg, std::string(password.begin(), password.end()));
    utWipe(password.data(), password.size());
    // The name was free at sign-on, but another connection may have registered it since, so it is
    // checked again under the lock that also covers the insertion.
    if (state_.find(c.node, false) != nullptr || pw.empty()) {
        s.note("OpenReg: " + c.node + " cannot be registered");
        txn_.queueEndTxn(ENDTXN_VOTE_ABORT, REASON_NOT_ALLOWED);
    } else {
        state_.nodes.push_back(NodeEntry{c.node, pw, false, false, fromWire(cfg, contact)});
        s.note("OpenReg: node " + c.node + " is registered, contact '" + fromWire(cfg, contact) + "'");
    }
    utWipe(pw.data(), pw.size());
    return HandlerResult::Continue;
}

// Log summaries that show no secret: the lengths of the secret fields only.
std::string secretSummary(const Verb& v, size_t fixedLen, size_t pairs)
{
    VerbReader r(v, fixedLen);
    std::string out;
    // Variable fields are read at offsets 4, 8 and so on. VerUpd asks for two, its passwords;
    // OpenReg for one, so its contact is not listed. A field that cannot be read ends the summary
    // with the reader's error.
    for (size_t i = 0; i < pairs; ++i) {
        const u8* data = nullptr;
        size_t n = 0;
        if (!r.var(4 + 4 * i, data, n))
            return "unreadable: " + r.error();
        out += (i ? ", " : "") + std::string("field of ") + std::to_string(n) + " bytes";
    }
    return out;
}

} // namespace

void installSignOnHandlers(StandIn& server)
{
    // One handler object serves all connections. Each lambda holds a shared pointer to it, so it
    // lives as long as any of the installed handlers does.
    auto h = std::make_shared<SignOnHandlers>(server.config(), txnScript(server), optSetScript(server),
                                              svClockShared(server));
    server.setHandler(VB_IDENTIFY, [h](Session& s, const Verb& v) { return h->identify(s, v); });
    server.setHandler(VB_SIGNON, [h](Session& s, const Verb& v) { return h->signOn(s, v); });
    server.setHandler(VB_SIGNONENHANCED, [h](Session& s, const Verb& v) { return h->enhanced(s, v); });
    // The verbs that carry secrets get a second function for the log, which reports field lengths
    // in place of the contents.
    server.setHandler(
        VB_SIGNONAUTH, [h](Session& s, const Verb& v) { return h->signOnAuth(s, v); },
        [](const Verb& v) { return secretSummary(v, SIGNONAUTH_LEN, 1); });
    server.setHandler(
        VB_VERUPD, [h](Session& s, const Verb& v) { return h->verUpd(s, v); },
        [](const Verb& v) { return secretSummary(v, VERUPD_LEN, 2); });
    server.setHandler(
        VB_OPENREG, [h](Session& s, const Verb& v) { return h->openReg(s, v); },
        [](const Verb& v) { return secretSummary(v, OPENREG_LEN, 1); });
}

} // namespace standin
