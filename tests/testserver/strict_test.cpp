// The stand-in is as strict as the verb layouts allow: a table of malformed
// variants of each kind of verb the client sends, at least one per rule,
// sent raw over a signed-on connection (or inside the sign-on for its own
// verbs). Each variant ends the connection with its reason in the stand-in's
// log; the correct form beside it is served. The verbs are built with the
// test's own byte code.
// test-label: server
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "testserver/standin.h"
#include "testserver/svfs.h"
#include "testserver/svoptset.h"
#include "tests/support/standinnode.h"
#include "tests/testserver/rawbuild.h"
#include "tests/testserver/rawclient.h"
#include "tests/testserver/rawsignon.h"

namespace {

using namespace standin;
using Bytes = std::vector<u8>;
using rawbuild::Build;
using namespace std::chrono_literals;

// Verb codes.
constexpr u8 DATA = 7, BEGINTXN = 18, PING = 24, EXTENDED = 8, BACKQRY = 71, BACKDEL = 140, BACKINS = 141,
             BACKREBIND = 144, PSQRY = 160, OPTQRY = 162, FSQRY = 179, AUTHDEF = 193, EVENTLOG = 224;
// The test node's own file space: start() registers this number for NODE1, and the builders put it
// in their verbs unless a case is about the number itself.
constexpr u32 FS = 3;
constexpr char ANY = 0x18; // the encoded '*'

// The bare four-byte head, with no fields. Most cases for a signed-on session send it first, so
// that the refusal comes from the variant under test and not from a missing transaction.
Bytes beginTxn() { return Build(BEGINTXN, 4).done(); }
Bytes ping() { return Build(PING, 4).done(); }

// An attribute record: the 20-byte head of version 6 (platform part at 20,
// its length in bytes 3-4, byte 19 zero) and a platform part.
std::string attrRecord(u8 version = 6, u8 platformAt = 20)
{
    std::string rec(20, '\0');
    // Both version bytes take the argument, which is why the case built with attrRecord(5) looks
    // for "version 5.5" in the reason.
    rec[0] = rec[1] = (char)version;
    rec[2] = (char)platformAt;
    // The low byte of the length in bytes 3-4. It counts the four characters of "plat" appended
    // below, so the two must change together.
    rec[4] = 4;
    return rec + "plat";
}

// BackIns of /d/f as the client lays it out: the delimiter at the end of the
// high-level field.
struct Ins {
    u8 type = 1;
    std::string hl = "/d/", ll = "f";
    u32 copyGroup = 1, mgmtClass = 2;
    std::string rec = attrRecord();
    u8 reserved = 0;
    bool swapNames = false; // the low-level name placed first
    std::string trailing;   // bytes behind the last field
};
// The order of the var calls decides which name comes first in the variable part, while the
// descriptors stay at 9 and 13. Swapping the calls therefore breaks the order of the fields and
// nothing else.
Bytes backIns(const Ins& i)
{
    Build b(BACKINS, 43);
    b.u32at(4, FS).u8at(8, i.type);
    if (i.swapNames)
        b.var(13, i.ll).var(9, i.hl);
    else
        b.var(9, i.hl).var(13, i.ll);
    b.u32at(17, i.copyGroup).u32at(21, i.mgmtClass).var(25, "").var(29, i.rec).u8at(41, i.reserved);
    // Raw bytes added here belong to no descriptor, so the verb becomes longer than its 43 fixed
    // bytes plus the lengths of its fields.
    return b.raw(i.trailing).done();
}

// Like Ins, the default values make a query that is served, and each case spoils one of them.
struct Qry {
    std::string node = "NODE1";
    u32 fsID = FS;
    std::string ll = std::string(1, ANY);
    u8 reserved = 0;
    size_t gap = 0;        // junk bytes before the first field
    bool ownerBeyond = false;
};
Bytes backQry(const Qry& q)
{
    Build b(BACKQRY, 43);
    b.raw(std::string(q.gap, 'x'));
    // With a gap the node's descriptor is written by hand and points behind the junk. It is right
    // about where the name lies, yet with a gap of 1 the first field starts at 1 instead of 0,
    // which is the fault the case wants reported.
    if (q.gap)
        b.pair(4, (u16)q.gap, (u16)q.node.size()).raw(q.node);
    else
        b.var(4, q.node);
    b.u32at(8, q.fsID).u8at(12, 255).var(13, "/d/").var(17, q.ll);
    // The offset is the true end of the fields placed so far: with the defaults 0 + 5 ("NODE1") +
    // 3 ("/d/") + 1 (the pattern) = 9. Only the length of 200, with no such bytes behind it,
    // reaches outside the verb. The 3 must follow any change of the high-level name above.
    if (q.ownerBeyond)
        b.pair(29, (u16)(q.gap + q.node.size() + 3 + q.ll.size()), 200);
    else
        b.var(29, std::string(1, ANY));
    return b.u8at(33, 255).u8at(34, q.reserved).u8at(35, 1).done();
}

Bytes backRebind(u32 mgmtClass)
{
    return Build(BACKREBIND, 25).u32at(4, FS).u8at(8, 1).var(9, "/d/").var(13, "f").u32at(17, 1).u32at(21, mgmtClass)
        .done();
}

Bytes backDel(u32 copyGroup)
{
    return Build(BACKDEL, 21).u32at(4, FS).u8at(8, 1).var(9, "/d/").var(13, "f").u32at(17, copyGroup).done();
}

// The pattern travels as given, with no encoding here. A caller who wants a wildcard has to pass
// ANY, and a plain '*' is the refused variant.
Bytes fsQry(const std::string& pattern)
{
    return Build(FSQRY, 12).var(4, "NODE1").var(8, pattern).done();
}

Bytes psQry(const std::string& node) { return Build(PSQRY, 8).var(4, node).done(); }

// Byte 5 lies within the reserved range 4-15, so the value 1 breaks the rule and 0 gives the
// correct form. The expected reason names the whole range, not the byte.
Bytes optQry(u8 reservedByte) { return Build(OPTQRY, 16).u8at(5, reservedByte).done(); }

// The defaults form a complete rule. The kinds 10 and 11 are used in served verbs and 9 in a
// refused one. For file space 0 the names must be those of authDefAll(), since a path such as
// "/d/" is refused there.
Bytes authDef(const std::string& node, u32 fsID, u8 kind = 11, const std::string& hl = "/d/")
{
    return Build(AUTHDEF, 25).u8at(4, kind).var(5, node).var(9, std::string(1, ANY)).u32at(13, fsID).var(17, hl)
        .var(21, std::string(1, ANY))
        .done();
}
// A rule for everything: file space 0, hl "*" and ll "/*" as they travel.
Bytes authDefAll() { return authDef("NODE2", 0, 11, std::string{ANY, '/'}); }
// Another node's file space (the test node's is FS).
constexpr u32 OTHER_FS = 4;

// The single message number that start() has the server ask for. The refused variant is the next
// number, 14002.
constexpr u16 ASKED_EVENT = 14001;
Bytes eventLog(u16 msgNo)
{
    return Build(EVENTLOG, 30).u16at(4, msgNo).u8at(6, 'I').u8at(9, 21).pair(10, 0, 0).var(14, "GRZ4001I done").done();
}

// The length field of 7 covers the four-byte head and three bytes of payload. The verb is refused
// directly behind BeginTxn and served directly behind a BackIns.
Bytes dataVerb() { return Bytes{0, 7, DATA, 0xA5, 0, 'a', 'b'}; }

// A Ping with the 12-byte extended header.
Bytes extendedPing() { return Bytes{0, 0, EXTENDED, 0xA5, 0, 0, 0, PING, 0, 0, 0, 12}; }

// SignOn of the test node with changes.
Bytes signOn(const std::string& node, u8 type = rawsignon::TYPE_NODE)
{
    Bytes v = rawsignon::signOnVerb(node);
    // The type is patched into the finished verb, so everything else stays as the plain sign-on
    // has it.
    v[10] = type;
    return v;
}

// ---- The table ----

enum class Stage {
    SignedOn,   // signed on as the test node
    // The sign-on stops here so that the case can send its own SignOn as the next verb.
    Identified, // Identify answered, nothing more
    Enhanced,   // the server has function bit 6 and asked for ASKED_EVENT; signed on with SignOnEnhanced
    // As Identified, but the server's map has bit 6, so a SignOnEnhanced behind the SignOn is in
    // sequence and is judged by its contents.
    EnhancedIdentified,
    NoExtended, // signed on to a server whose function map lacks the extended-verb bit
};

// One row of the table. The bad and the good verbs go over separate connections to the same
// server. In a bad list the last verb is the one that breaks the rule, and those before it only
// bring the session to that point.
struct Case {
    const char* rule;
    const char* what;
    Stage setup;
    std::vector<Bytes> bad, good;
    // It is searched for as a substring, so a row gives just the part of the reason that tells its
    // rule from the others.
    const char* note; // in the stand-in's reason
};

// GoogleTest finds this function by its name and uses it to print the parameter, which would
// otherwise appear as a dump of bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.rule << ": " << c.what; }

// Builds the variants from the accepted defaults and pairs each with its correct form. A row's
// position becomes part of its test name through caseName(), so a row inserted in the middle
// renumbers those behind it.
std::vector<Case> cases()
{
    Ins longer, swapped, reserved, kind, version, head, noGroup, shift;
    longer.trailing = "z";
    swapped.swapNames = true;
    reserved.reserved = 1;
    kind.type = 7;
    version.rec = attrRecord(5);
    // Only the head claims that the platform part starts at 21. The part itself still lies at 20,
    // and its length is unchanged.
    head.rec = attrRecord(6, 21);
    noGroup.copyGroup = 0;
    // The two names still join to "/d/f", as the default "/d/" and "f" do. Only the split between
    // them moves, so this tests where the delimiter belongs and not the path.
    shift.hl = "/d";
    shift.ll = "/f";
    Qry gap, beyond, qReserved, fs0, lower, literal;
    gap.gap = 1;
    beyond.ownerBeyond = true;
    qReserved.reserved = 1;
    fs0.fsID = 0;
    lower.node = "node1";
    // The printable asterisk, 0x2A, in place of the encoded ANY, 0x18.
    literal.ll = "*";
    const Bytes txn = beginTxn();
    return {
        {"length", "a byte behind the last field", Stage::SignedOn, {txn, backIns(longer)}, {txn, backIns({})},
         "is not the fixed part of 43 bytes plus"},
        {"order", "the low-level name before the high-level one", Stage::SignedOn, {txn, backIns(swapped)},
         {txn, backIns({})}, "out of order or a gap"},
        {"gap", "a byte before the first field", Stage::SignedOn, {txn, backQry(gap)}, {txn, backQry({})},
         "starts at 1, not at 0"},
        {"outside", "the owner field beyond the verb", Stage::SignedOn, {txn, backQry(beyond)}, {txn, backQry({})},
         "beyond the verb's"},
        {"reserved", "BackIns byte 41", Stage::SignedOn, {txn, backIns(reserved)}, {txn, backIns({})},
         "reserved byte 41 is not zero"},
        {"reserved", "BackQry byte 34", Stage::SignedOn, {txn, backQry(qReserved)}, {txn, backQry({})},
         "reserved byte 34 is not zero"},
        {"reserved", "OptQry byte 5", Stage::Enhanced, {txn, optQry(1)}, {txn, optQry(0)},
         "reserved bytes 4-15 are not zero"},
        {"reserved", "SignOnEnhanced's tail", Stage::EnhancedIdentified,
         {signOn("NODE1"), [] {
              Bytes v = rawsignon::signOnEnhancedVerb();
              v[20] = 1;
              return v;
          }()},
         {signOn("NODE1"), rawsignon::signOnEnhancedVerb()}, "reserved byte 20 is not zero"},
        {"table", "object type 7", Stage::SignedOn, {txn, backIns(kind)}, {txn, backIns({})}, "object type 7"},
        {"table", "attribute record of version 5 without the interface's head", Stage::SignedOn, {txn, backIns(version)}, {txn, backIns({})},
         "attribute record version 5.5"},
        {"table", "attribute record with its platform part at 21", Stage::SignedOn, {txn, backIns(head)},
         {txn, backIns({})}, "attribute record head"},
        {"table", "BackIns copy group 0", Stage::SignedOn, {txn, backIns(noGroup)}, {txn, backIns({})},
         "zero copy group or class"},
        {"table", "BackRebind class 0", Stage::SignedOn, {txn, backRebind(0)}, {txn, backRebind(2)},
         "zero copy group or class"},
        {"table", "BackDel copy group 0", Stage::SignedOn, {txn, backDel(0)}, {txn, backDel(1)}, "zero copy group"},
        {"table", "BackQry file space 0", Stage::SignedOn, {txn, backQry(fs0)}, {txn, backQry({})},
         "file-space number 0"},
        {"table", "SignOn session type 3", Stage::Identified, {signOn("NODE1", 3)}, {signOn("NODE1")},
         "session type 3"},
        {"table", "SignOnEnhanced client kind 2", Stage::EnhancedIdentified,
         {signOn("NODE1"), rawsignon::signOnEnhancedVerb("UW7 test", 2)},
         {signOn("NODE1"), rawsignon::signOnEnhancedVerb()}, "client kind 2"},
        {"text", "SignOn node in lower case", Stage::Identified, {signOn("node1")}, {signOn("NODE1")},
         "node name 'node1' is not upper-case"},
        {"text", "BackQry node in lower case", Stage::SignedOn, {txn, backQry(lower)}, {txn, backQry({})},
         "node name 'node1' is not upper-case"},
        {"text", "PSQry node in lower case", Stage::SignedOn, {txn, psQry("node1")}, {txn, psQry("NODE1")},
         "node name 'node1' is not upper-case"},
        {"text", "AuthDef node pattern in lower case", Stage::SignedOn, {txn, authDef("node2", FS)},
         {txn, authDef("NODE2", FS)}, "node name 'node2' is not upper-case"},
        {"table", "AuthDef kind 9", Stage::SignedOn, {txn, authDef("NODE2", FS, 9)}, {txn, authDef("NODE2", FS, 10)},
         "access type 9"},
        {"text", "AuthDef with an empty node pattern", Stage::SignedOn, {txn, authDef("", FS)},
         {txn, authDef("NODE2", FS)}, "an empty node pattern"},
        {"table", "AuthDef of another node's file space", Stage::SignedOn, {txn, authDef("NODE2", OTHER_FS)},
         {txn, authDef("NODE2", FS)}, "file space 4 is not one of node"},
        {"table", "AuthDef of file space 0 with a path", Stage::SignedOn, {txn, authDef("NODE2", 0)},
         {txn, authDefAll()}, "file-space number 0 with names other than"},
        {"text", "the delimiter left at the front of the low-level name", Stage::SignedOn, {txn, backIns(shift)},
         {txn, backIns({})}, "the delimiter does not end the high-level name"},
        {"text", "a literal '*' in a BackQry pattern", Stage::SignedOn, {txn, backQry(literal)}, {txn, backQry({})},
         "holds a wildcard character unencoded"},
        {"text", "a literal '*' in an FSQry pattern", Stage::SignedOn, {txn, fsQry("/d*")},
         {txn, fsQry("/d" + std::string(1, ANY))}, "holds a wildcard character unencoded"},
        {"function map", "an extended verb the map does not allow", Stage::NoExtended, {extendedPing()}, {ping()},
         "which the server's function map does not allow"},
        {"function map", "OptQry of a server without bit 6", Stage::SignedOn, {txn, optQry(0)},
         {txn, backQry({})}, "OptQry, which the server's function map (bit 6) does not offer"},
        {"function map", "SignOnEnhanced to a server without bit 6", Stage::Identified,
         {signOn("NODE1"), rawsignon::signOnEnhancedVerb()}, {signOn("NODE1")}, "SignOnEnhanced out of sequence"},
        {"function map", "a client map offering bit 6 to a server without bit 4", Stage::Identified,
         {[] {
             Bytes v = signOn("NODE1");
             v[26] = 0x02; // bit 6
             return v;
         }()},
         {signOn("NODE1")}, "the client's function map offers bit 6 or 7"},
        {"order", "BackQry without BeginTxn", Stage::SignedOn, {backQry({})}, {txn, backQry({})},
         "a query without its BeginTxn"},
        {"order", "BackIns without BeginTxn", Stage::SignedOn, {backIns({})}, {txn, backIns({})},
         "update outside a transaction"},
        {"order", "PSQry without BeginTxn", Stage::SignedOn, {psQry("NODE1")}, {txn, psQry("NODE1")},
         "PSQry outside a transaction"},
        {"order", "FSQry without BeginTxn", Stage::SignedOn, {fsQry(std::string(1, ANY))},
         {txn, fsQry(std::string(1, ANY))}, "outside a transaction"},
        {"order", "Data without its object", Stage::SignedOn, {txn, dataVerb()}, {txn, backIns({}), dataVerb()},
         "a data verb without an object just inserted"},
        {"order", "a second BeginTxn", Stage::SignedOn, {txn, txn}, {txn}, "a transaction is already open"},
        {"event log", "a message the server did not ask for", Stage::Enhanced, {eventLog(ASKED_EVENT + 1)},
         {eventLog(ASKED_EVENT)}, "which the server did not ask for"},
    };
}

class StrictVerbs : public ::testing::TestWithParam<Case> {
protected:
    void start(Stage setup)
    {
        StandInConfig config;
        addTestNode(config);
        // Bits of the map count from the high end of the byte: bit 0 is 0x80, so bit 5 is 0x04 and
        // bit 6 is 0x02. The map must be changed before the StandIn is constructed from the
        // configuration.
        if (setup == Stage::NoExtended)
            config.funcMap[0] &= (u8)~0x04; // bit 5
        if (setup == Stage::Enhanced || setup == Stage::EnhancedIdentified)
            config.funcMap[0] |= 0x02; // bit 6
        srv_ = std::make_unique<StandIn>(config);
        ASSERT_TRUE(srv_->start());
        optSetScript(*srv_).wantEvents({ASKED_EVENT});
        // Both file spaces exist on the server, but 4 belongs to NODE2. The AuthDef case with
        // OTHER_FS therefore names a known number that is not the test node's.
        SvFileSpace own, other;
        own.fsID = FS;
        own.name = "/d";
        other.fsID = OTHER_FS;
        other.name = "/o";
        fsScript(*srv_).addFileSpace("NODE1", own);
        fsScript(*srv_).addFileSpace("NODE2", other);
    }
    std::unique_ptr<RawClient> connect(Stage setup)
    {
        auto c = std::make_unique<RawClient>(srv_->port());
        EXPECT_TRUE(c->ok());
        if (setup == Stage::Identified || setup == Stage::EnhancedIdentified) {
            EXPECT_TRUE(c->send(rawsignon::identifyVerb()));
            // at() throws when the reply is too short to hold a verb code, so a lost connection
            // fails the test and does not read past the end.
            EXPECT_EQ(c->readVerb().at(2), rawsignon::IDENTIFYRESP);
        } else {
            EXPECT_TRUE(rawsignon::signOn(*c, "NODE1", setup == Stage::Enhanced)) << "the sign-on is answered";
        }
        return c;
    }
    // True when the stand-in ends the connection (whatever it answered first).
    static bool ended(RawClient& c)
    {
        // Replies to the verbs before the variant, such as those that open the transaction, may
        // still arrive and are discarded until the end of the stream. A read that brings neither
        // bytes nor the end within its 5 seconds means that the connection was kept.
        for (;;) {
            RawClient::Read r = c.read(65536, 5s);
            if (r.eof)
                return true;
            if (r.bytes.empty())
                return false;
        }
    }
    // True when a Ping behind the verbs comes back: they were served.
    static bool served(RawClient& c)
    {
        if (!c.send(ping()))
            return false;
        // Replies to the case's own verbs come first and are skipped. An empty result means that
        // nothing more can be read, so the verbs were not all served.
        for (;;) {
            Bytes v = c.readVerb();
            if (v.empty())
                return false;
            if (v.size() == 4 && v[2] == PING)
                return true;
        }
    }
    bool noted(int conn, const std::string& text)
    {
        // The reason may reach the log after the client has seen the connection end, hence the
        // wait. Matching the connection number keeps a note about another connection from passing
        // the check.
        return srv_->log().waitFor(
            [&](const VerbLogEntry& e) {
                return e.dir == LogDir::Note && e.conn == conn && e.summary.find(text) != std::string::npos;
            },
            5s);
    }
    // The number of the newest connection in the log, or 0 when there is none. It must be called
    // after connect() and before the next connection is opened, or it names the wrong one.
    int lastConn()
    {
        int id = 0;
        for (const auto& e : srv_->log().entries())
            if (e.dir == LogDir::Note && e.summary.rfind("connection from", 0) == 0)
                id = e.conn;
        return id;
    }

    std::unique_ptr<StandIn> srv_;
};

TEST_P(StrictVerbs, TheVariantIsRefusedAndTheCorrectFormServed)
{
    const Case& c = GetParam();
    start(c.setup);
    {
        // The inner block destroys this client before the good one connects. The second connection
        // then also shows that the refusal ended one session and not the server.
        auto bad = connect(c.setup);
        int id = lastConn();
        for (const Bytes& v : c.bad)
            ASSERT_TRUE(bad->send(v));
        EXPECT_TRUE(ended(*bad)) << "the variant ends the connection";
        EXPECT_TRUE(noted(id, c.note)) << "the reason is logged";
    }
    auto good = connect(c.setup);
    int id = lastConn();
    for (const Bytes& v : c.good)
        ASSERT_TRUE(good->send(v));
    EXPECT_TRUE(served(*good)) << "the correct form is served";
    // The log still holds the closing note of the refused connection, so only notes with the good
    // connection's number count.
    for (const auto& e : srv_->log().entries())
        EXPECT_FALSE(e.conn == id && e.dir == LogDir::Note && e.summary.find("closing") != std::string::npos)
            << e.summary;
}

// GoogleTest wants unique names of letters, digits and underscores. The index makes them unique
// and other characters are dropped, so row 0 becomes "0_abytebehindthelastfield".
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name = std::to_string(info.index) + "_";
    for (const char* p = info.param.what; *p; ++p)
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
            name += *p;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, StrictVerbs, ::testing::ValuesIn(cases()), caseName);

} // namespace
