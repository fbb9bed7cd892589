// The storage-server stand-in, seen from a raw socket client: framing of
// normal and extended verbs, Ping and SignOff, every injected fault, the
// answer to malformed client verbs, the verb log, concurrent connections,
// limits, and the bvtstandin program. The test frames and parses verbs with
// its own byte code so that a misreading in the stand-in shows up here.
// test-label: server
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testserver/standin.h"
#include "tests/support/testfiles.h"
#include "tests/support/standinnode.h"
#include "tests/testserver/rawclient.h"
#include "tests/testserver/rawsignon.h"

// Drives a live server over real sockets and compares what comes back, byte for byte, with
// expectations written out by hand. A socket test starts a server through the fixture, signs a
// client on, sends raw bytes, reads the reply, and then searches the verb log under that
// connection's number. A test may start a second server with another configuration, which replaces
// the first. The fault and malformed-verb tests run one fixed sequence over a table of rows. The
// program tests spawn a child process, take its port from its first output line, and check its
// exit status and output.
extern char** environ;

namespace {

using namespace standin;
using Bytes = std::vector<u8>;
using namespace std::chrono_literals;

// ---- The test's own framing ----

Bytes verb(u8 code, const Bytes& body = {})
{
    // The length counts the 4 header bytes as well, so verb(24) is 00 04 18 A5 and a 2-byte body
    // gives length 6. The field has 16 bits, so a body may hold at most 65531 bytes; longer ones
    // need extVerb.
    size_t len = 4 + body.size();
    Bytes b{(u8)(len >> 8), (u8)len, code, 0xA5};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Most significant byte first: 256 becomes 00 00 01 00.
Bytes be32(u32 v) { return {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v}; }

// An extended verb; junk goes into the 16-bit length that receivers ignore.
Bytes extVerb(u32 type, const Bytes& body, u16 junk = 0)
{
    // Code 8 in the short header marks the extended form. The real type and a 32-bit length
    // follow, and that length includes all 12 header bytes, so a 1-byte body gives 13.
    Bytes b{(u8)(junk >> 8), (u8)junk, 8, 0xA5};
    Bytes t = be32(type), l = be32((u32)(12 + body.size()));
    b.insert(b.end(), t.begin(), t.end());
    b.insert(b.end(), l.begin(), l.end());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Inverse of be32. The caller must make sure that off + 3 lies inside b; there is no check here.
u32 rd32(const Bytes& b, size_t off)
{
    return ((u32)b[off] << 24) | ((u32)b[off + 1] << 16) | ((u32)b[off + 2] << 8) | b[off + 3];
}

// The i / 251 term keeps the sequence from simply repeating every 256 bytes: index 0 gives 0, but
// index 256 gives 1792 + 1, which is 1 as a byte. A block moved by 256 bytes therefore shows up in
// a comparison.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (u8)(i * 7 + i / 251);
    return b;
}

// ---- Fixture ----

class StandInTest : public ::testing::Test {
protected:
    // The server with the test node added to config.
    void startServer(StandInConfig config = {})
    {
        // The node must go in before the configuration is moved into the server, because connect()
        // signs on with it.
        addTestNode(config);
        // On a second call this assignment destroys the previous server before the new one starts,
        // so clients and connection numbers from before belong to a server that is gone.
        srv_ = std::make_unique<StandIn>(std::move(config));
        std::string error;
        ASSERT_TRUE(srv_->start(&error)) << error;
        ASSERT_NE(srv_->port(), 0);
    }
    void SetUp() override { startServer(); }

    StandIn& srv() { return *srv_; }
    // A connection signed on as the test node.
    std::unique_ptr<RawClient> connect()
    {
        // The checks here are EXPECT, not ASSERT, because ASSERT can only be used in functions
        // returning void. After a failed sign-on the caller still gets a client, and the test goes
        // on with a recorded failure.
        auto c = connectUnsigned();
        EXPECT_TRUE(rawsignon::signOn(*c)) << "the sign-on is answered";
        return c;
    }
    std::unique_ptr<RawClient> connectUnsigned()
    {
        // The port is asked for on each call, so after a restart new clients reach the new server.
        auto c = std::make_unique<RawClient>(srv_->port());
        EXPECT_TRUE(c->ok());
        return c;
    }
    // Waits for a note of this connection that contains text.
    bool noted(int conn, const std::string& text, std::chrono::milliseconds timeout = 5s)
    {
        // Waiting, rather than looking once, allows for a note that is logged after the client has
        // already seen its socket close. The connection number keeps notes of other clients from
        // matching.
        return srv_->log().waitFor(
            [&](const VerbLogEntry& e) {
                return e.dir == LogDir::Note && e.conn == conn && e.summary.find(text) != std::string::npos;
            },
            timeout);
    }
    // The connection number the stand-in gave the newest connection.
    int lastConn()
    {
        // The wait below is satisfied by any connection's note, including an older one. Call this
        // only after the newest connection has been answered or closed, when its own note can be
        // expected in the log. The last match in log order wins, and 0 means that none was found.
        int id = 0;
        srv_->log().waitFor([](const VerbLogEntry& e) { return e.summary.rfind("connection from", 0) == 0; }, 5s);
        for (const auto& e : srv_->log().entries())
            if (e.dir == LogDir::Note && e.summary.rfind("connection from", 0) == 0)
                id = e.conn;
        return id;
    }
    // The server still serves: a fresh connection gets its Ping back.
    void expectServing()
    {
        // Uses a new signed-on connection, so accepting, signing on and answering must all still
        // work, not just an old session.
        auto c = connect();
        ASSERT_TRUE(c->send(verb(24)));
        EXPECT_EQ(c->readVerb(), verb(24));
    }

    std::unique_ptr<StandIn> srv_;
};

// ---- Verb coding ----

TEST(StandInVerb, NamesComeFromTheVerbTable)
{
    // Codes 0, 2, 38 and 69 are gaps in the numbering and 257 lies past the last name. Code 8 has
    // no name either, since in a header it only announces the extended form.
    struct Case {
        u32 code;
        const char* name;
    } cases[] = {{3, "AuthDel"},     {20, "SignOff"},   {24, "Ping"},      {29, "Identify"},
                 {241, "AdmCmdResp"}, {256, "ExtendedData"}, {0, "(Unknown)"}, {2, "(Unknown)"},
                 {8, "(Unknown)"},    {38, "(Unknown)"}, {69, "(Unknown)"}, {257, "(Unknown)"}};
    for (const auto& c : cases)
        EXPECT_STREQ(verbName(c.code), c.name) << c.code;
    // Counting the names over the whole range catches an entry added or lost outside the sampled
    // cases. A deliberate change to the table has to change the 102 as well.
    int named = 0;
    for (u32 code = 0; code < 1000; ++code)
        named += std::strcmp(verbName(code), "(Unknown)") != 0;
    EXPECT_EQ(named, 102);
    u32 code = 0;
    // The lookup ignores case: the table's spelling has capitals, and "signonresp" still finds 28.
    EXPECT_TRUE(verbCodeByName("signonresp", code));
    EXPECT_EQ(code, 28u);
    EXPECT_FALSE(verbCodeByName("Pong", code));
}

TEST(StandInVerb, BuilderLaysOutFixedPartVariableAreaAndHeaderLast)
{
    // Fixed part 18: pairs at 4, 8 and 12, bytes at 16 and 17.
    Bytes v = VerbBuilder(26, 18).u8At(16, 0x66).var(4, "NODE").var(8, "").var(12, "AB").u8At(17, 9).finish();
    // Each pair is an offset and a length, with offsets counted from the end of the fixed part,
    // not from the start of the verb. "NODE" is (0, 4), the empty string records the current
    // position as (4, 0), and "AB" follows as (4, 2).
    Bytes want = {0x00, 0x18, 26, 0xA5, // length 18 + 6
                  0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x02,
                  0x66, 9, 'N', 'O', 'D', 'E', 'A', 'B'};
    EXPECT_EQ(v, want);

    // Absent optional field stays (0, 0); a u64 goes high word first.
    Bytes w = VerbBuilder(145, 16).u64At(8, 0x0000000100000002ull).finish();
    // Bytes 4 to 7 were not set and remain zero. This differs from var() with an empty string,
    // which stores the offset reached so far.
    EXPECT_EQ(w, (Bytes{0, 16, 145, 0xA5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}));

    // A code above 255 takes the extended header; its 16-bit length is 0.
    Bytes x = VerbBuilder(256, 12).append("abc", 3).finish();
    // The 32-bit length is 12 header bytes plus 3 appended ones, 15. The type 256 sits in the four
    // bytes before it.
    EXPECT_EQ(x, (Bytes{0, 0, 8, 0xA5, 0, 0, 1, 0, 0, 0, 0, 15, 'a', 'b', 'c'}));

    EXPECT_THROW(VerbBuilder(24, 6).u16At(5, 1), std::logic_error);   // past the fixed part
    EXPECT_THROW(VerbBuilder(24, 6).u8At(2, 1), std::logic_error);    // inside the header
    EXPECT_THROW(VerbBuilder(24, 3), std::logic_error);               // shorter than a header
    // 4 + 70000 does not fit the 16-bit length, and code 7 is not above 255, so the builder has to
    // throw instead of writing a length cut down to 16 bits.
    EXPECT_THROW(VerbBuilder(7, 4).append(Bytes(70000).data(), 70000).finish(), std::logic_error);
}

TEST(StandInVerb, ReaderKeepsEveryFieldInsideTheVerb)
{
    // Fixed part 12 with pairs at 4 and 8; variable area "ABCDE".
    auto make = [](u16 off1, u16 len1, u16 off2, u16 len2) {
        // The verb has 17 bytes: 4 of header, 8 for the two pairs and 5 letters. With a fixed part
        // of 12, the variable area is exactly those 5 letters.
        Bytes b = verb(70, {(u8)(off1 >> 8), (u8)off1, (u8)(len1 >> 8), (u8)len1, (u8)(off2 >> 8), (u8)off2,
                            (u8)(len2 >> 8), (u8)len2, 'A', 'B', 'C', 'D', 'E'});
        Verb v;
        v.code = 70;
        v.bytes = b;
        return v;
    };
    // A field is good when offset plus length is at most 5. Offset 5 with length 0 just passes, 1
    // with 5 ends at 6 and fails, and offset 6 fails even though it would read nothing.
    struct Case {
        const char* what;
        u16 off, len;
        bool good;
        const char* text;
    } cases[] = {
        {"whole area", 0, 5, true, "ABCDE"},  {"empty at the end", 5, 0, true, ""},
        {"inside", 1, 3, true, "BCD"},        {"one past the end", 1, 5, false, nullptr},
        {"offset past end", 6, 0, false, nullptr}, {"largest values", 0xFFFF, 0xFFFF, false, nullptr},
    };
    for (const auto& c : cases) {
        Verb v = make(c.off, c.len, 0, 1);
        VerbReader r(v, 12);
        // The marker text shows that a failed read leaves the caller's string as it was.
        std::string text = "untouched";
        EXPECT_EQ(r.varText(4, 64, text), c.good) << c.what;
        EXPECT_EQ(r.ok(), c.good) << c.what;
        EXPECT_EQ(text, c.good ? c.text : "untouched") << c.what;
        // The first failure stays; later reads fail too.
        std::string second;
        // The second pair is (0, 1), which is valid by itself and reads "A". If it fails, the
        // cause can only be the error remembered from the first read.
        EXPECT_EQ(r.varText(8, 64, second), c.good) << c.what;
    }

    Verb v = make(0, 5, 0, 1);
    {
        VerbReader r(v, 12);
        std::string t;
        EXPECT_FALSE(r.varText(4, 4, t)); // longer than the caller allows
    }
    {
        VerbReader r(v, 12);
        u32 word = 0;
        // Four bytes from offset 10 would end at 14, past the fixed part of 12, although the verb
        // itself has 17 bytes.
        EXPECT_FALSE(r.u32At(10, word)); // crosses the end of the fixed part
        EXPECT_NE(r.error().find("fixed part"), std::string::npos);
    }
    {
        // A 17-byte verb cannot hold a fixed part of 40, so the reader has failed before anything
        // is read. The area length must then be 0, not the wrapped result of 17 - 40 in unsigned
        // arithmetic.
        VerbReader r(v, 40); // verb shorter than the layout's fixed part
        u8 b = 0;
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.u8At(4, b));
        EXPECT_EQ(r.varAreaLen(), 0u);
    }
}

TEST(StandInVerb, HeaderChecks)
{
    // The rows sit on the edges of the ranges. For the short form 4 is the smallest length and 3
    // fails; for the extended form 12 is the smallest and 11 fails. With the limit of 4096 used
    // below, 4097 (0x1001) is the first length refused.
    struct Case {
        Bytes header;
        HeaderCheck want;
        u32 code, length;
    } cases[] = {
        {{0, 4, 24, 0xA5}, HeaderCheck::Ok, 24, 4},
        {{0, 4, 24, 0x5A}, HeaderCheck::BadMagic, 0, 0},
        {{0, 3, 24, 0xA5}, HeaderCheck::TooShort, 24, 3},
        {{0x10, 1, 7, 0xA5}, HeaderCheck::TooLong, 7, 4097},
        {{0, 0, 8, 0xA5, 0, 0, 1, 0, 0, 0, 0, 12}, HeaderCheck::Ok, 256, 12},
        {{0, 0, 8, 0xA5, 0, 0, 1, 0, 0, 0, 0, 11}, HeaderCheck::TooShort, 256, 11},
        {{0, 0, 8, 0xA5, 0, 0, 1, 0, 0, 0, 0x10, 1}, HeaderCheck::TooLong, 256, 4097},
    };
    for (const auto& c : cases) {
        VerbHeaderInfo info;
        // The third byte decides how much to read: 12 bytes when it is 8, otherwise 4.
        EXPECT_EQ(headerLenFor(c.header.data()), c.header.size());
        EXPECT_EQ(decodeHeader(c.header.data(), 4096, info), c.want);
        // Code and length are filled in even when the length is refused, so that the verb can
        // still be named in a note. With a wrong magic byte the row's zeros are only fillers and
        // are not compared.
        if (c.want != HeaderCheck::BadMagic) {
            EXPECT_EQ(info.code, c.code);
            EXPECT_EQ(info.length, c.length);
        }
    }
}

// ---- Configuration ----

TEST(StandInConfig, LinesSetTheRecord)
{
    StandInConfig c;
    std::string err;
    // The lines build up a single record, so their order matters: the second "node ALPHA" line
    // must find the entry made by "node alpha". Both spellings of a verb, name and number, appear
    // in the fault lines.
    const char* lines[] = {
        "# comment",
        "",
        "port 1600",
        "servername \"TEST SERVER\"",
        "serverlevel 5.2.3.4",
        "codeset ebcdic",
        "funcmap 000102030405060708090a0b0c0d0e0f",
        "node alpha secret",
        "admin boss bosspw",
        "node ALPHA newsecret",
        "openregistration yes",
        "compression no",
        "maxtxnobjects 1000",
        "maxverblength 70000",
        "idletimeout 30",
        "fault Ping delay 250 times 2",
        "fault 29 reply IdentifyResp 0102",
        "fault EndTxn abort 7",
        "fault signoff truncate",
    };
    for (const char* l : lines)
        ASSERT_TRUE(configApplyLine(c, l, err)) << l << ": " << err;
    EXPECT_EQ(c.port, 1600);
    EXPECT_EQ(c.serverName, "TEST SERVER");
    EXPECT_EQ(c.version, 5);
    EXPECT_EQ(c.sublevel, 4);
    EXPECT_EQ(c.codeSet, SV_CODESET_EBCDIC);
    EXPECT_EQ(c.funcMap[15], 0x0f);
    // Three lines named nodes or admins, but node names are matched without regard to case, so the
    // second ALPHA changed the first one's password and added nothing.
    ASSERT_EQ(c.nodes.size(), 2u);
    ASSERT_NE(c.findNode("ALPHA"), nullptr);
    EXPECT_EQ(c.findNode("ALPHA")->password, "newsecret");
    EXPECT_TRUE(c.findNode("BOSS")->admin);
    EXPECT_TRUE(c.openRegistration);
    // "no" is stored as 2, not as 0, so this field must not be tested as a boolean.
    EXPECT_EQ(c.compression, 2);
    EXPECT_EQ(c.maxTxnObjects, 1000);
    EXPECT_EQ(c.maxVerbLength, 70000u);
    EXPECT_EQ(c.idleTimeout, 30u);
    ASSERT_EQ(c.faults.size(), 4u);
    EXPECT_EQ(c.faults[0].code, 24u);
    EXPECT_EQ(c.faults[0].fault.kind, FaultKind::Delay);
    EXPECT_EQ(c.faults[0].fault.arg, 250u);
    EXPECT_EQ(c.faults[0].fault.times, 2u);
    EXPECT_EQ(c.faults[1].fault.kind, FaultKind::ReplyVerb);
    // The reply verb was given by name and is stored by code, and its hexadecimal text "0102" has
    // become two bytes.
    EXPECT_EQ(c.faults[1].fault.arg, 30u);
    EXPECT_EQ(c.faults[1].fault.body, (Bytes{1, 2}));
    EXPECT_EQ(c.faults[2].fault.kind, FaultKind::Abort);
    EXPECT_EQ(c.faults[3].fault.kind, FaultKind::Truncate);
    // The line gave no count, so the default applies.
    EXPECT_EQ(c.faults[3].fault.arg, FAULT_TRUNCATE_BYTES);
}

TEST(StandInConfig, ClassesWithoutAnIdAreNumberedFromOne)
{
    StandInConfig c;
    SvPolicySet set;
    // Ids 1 and 3 are taken and stay where they are. The three zeros get the lowest free numbers
    // in order: 2, then 4, then 5, which gives 2, 1, 4, 3, 5.
    for (u32 id : {0u, 1u, 0u, 3u, 0u}) {
        SvMgmtClass mc;
        mc.id = id;
        set.classes.push_back(mc);
    }
    c.policySets.push_back(set);
    std::vector<u32> ids;
    const StandInConfig numbered = numberClasses(c);
    for (const SvMgmtClass& mc : numbered.policySets[0].classes)
        ids.push_back(mc.id);
    EXPECT_EQ(ids, (std::vector<u32>{2, 1, 4, 3, 5}));
}

TEST(StandInConfig, BadLinesAreRefusedWithoutShowingTheirValues)
{
    // The marker word s3cret stands where a password could end up by mistake: as a surplus word,
    // after an unknown keyword, and inside an unclosed quote. An error message may name the
    // keyword but must not quote that text.
    const char* lines[] = {
        "node onlyname",          "node a b c s3cret",      "port 70000",       "port x",
        "serverlevel 1.2.3",      "funcmap 0102",           "codeset latin",    "fault Pong drop",
        "fault Ping explode",     "fault Ping delay",       "fault Ping drop 3", "fault Ping abort 300",
        "fault Ping reply 30 zz", "maxverblength 4",        "frobnicate s3cret", "servertext \"s3cret",
    };
    for (const char* l : lines) {
        // A new record for each line keeps an earlier line from influencing the result.
        StandInConfig c;
        std::string err;
        EXPECT_FALSE(configApplyLine(c, l, err)) << l;
        EXPECT_FALSE(err.empty()) << l;
        EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    }
}

// ---- Serving ----

TEST_F(StandInTest, PingIsEchoedAndLoggedBothWays)
{
    auto c = connect();
    // Three Pings in one write: each is answered, in order.
    Bytes three = verb(24);
    three.insert(three.end(), three.begin(), three.end());
    three.insert(three.end(), three.begin(), three.begin() + 4);
    ASSERT_TRUE(c->send(three));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c->readVerb(), verb(24)) << i;
    int id = lastConn();
    ASSERT_GT(id, 0);

    // Filtering on code 24 leaves out the verbs of the sign-on, so exactly three received and
    // three sent Pings remain.
    std::vector<VerbLogEntry> mine;
    for (const auto& e : srv().log().entries())
        if (e.conn == id && e.dir != LogDir::Note && e.code == 24)
            mine.push_back(e);
    ASSERT_EQ(mine.size(), 6u);
    for (size_t i = 0; i < mine.size(); ++i) {
        // Strict alternation shows that each Ping is answered before the next is logged as
        // received, even though all three arrived together.
        EXPECT_EQ(mine[i].dir, i % 2 == 0 ? LogDir::In : LogDir::Out);
        EXPECT_EQ(mine[i].code, 24u);
        EXPECT_EQ(mine[i].name, "Ping");
        EXPECT_EQ(mine[i].length, 4u);
    }
    EXPECT_EQ(mine[0].text(), "#" + std::to_string(id) + " C>S Ping(24) len=4");
    EXPECT_EQ(mine[1].text(), "#" + std::to_string(id) + " S>C Ping(24) len=4");
    EXPECT_LT(mine[0].seq, mine[1].seq);
}

TEST_F(StandInTest, ConnectionsThatHaveNotSignedOnGetNothingButTheSignOn)
{
    StandInConfig config;
    config.authentication = 1; // the sign-on is complete only after SignOnAuth
    startServer(config);
    // The verbs in "before" bring the session to a certain point, and the last verb is one that
    // point does not allow. An answered SignOn is not yet a completed one: with authentication on,
    // and for an unknown node, the session stays closed to other verbs.
    struct Case {
        const char* what;
        std::vector<Bytes> before; // verbs sent first, each answered
        Bytes verb;
        const char* note;
    } cases[] = {
        {"Ping first", {}, verb(24), "Ping(24) before a completed sign-on; closing"},
        {"BeginTxn after Identify", {verb(29)}, verb(18), "BeginTxn(18) before a completed sign-on"},
        {"a query while the exchange is due",
         {verb(29), rawsignon::signOnVerb()},
         verb(71),
         "BackQry(71) before a completed sign-on"},
        {"data without a sign-on", {}, verb(7, {0, 1, 2}), "Data(7) before a completed sign-on"},
        {"a node the server does not know", {verb(29), rawsignon::signOnVerb("NOBODY")}, verb(24),
         "Ping(24) before a completed sign-on"},
        {"SignOn before Identify", {}, rawsignon::signOnVerb(), "SignOn out of sequence"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = connectUnsigned();
        // Reading each answer before sending on makes sure the server has finished that step, so
        // the refusal can only concern the last verb.
        for (const Bytes& b : k.before) {
            ASSERT_TRUE(c->send(b));
            EXPECT_FALSE(c->readVerb().empty());
        }
        ASSERT_TRUE(c->send(k.verb));
        c->shutdownWrite();
        EXPECT_TRUE(c->closedByPeer());
        EXPECT_TRUE(noted(lastConn(), k.note));
    }
    // A connection that completes its sign-on is served.
    startServer();
    expectServing();
}

TEST_F(StandInTest, SignOffEndsTheConnection)
{
    auto c = connect();
    ASSERT_TRUE(c->send(verb(20)));
    EXPECT_TRUE(c->closedByPeer());
    int id = lastConn();
    EXPECT_TRUE(noted(id, "SignOff"));
    EXPECT_TRUE(noted(id, "connection closed"));
    // The client can see the close before the server has taken the connection off its count, so
    // this polls for up to 200 times 10 ms, 2 seconds.
    for (int i = 0; i < 200 && srv().activeConnections() != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(srv().activeConnections(), 0u);
}

TEST_F(StandInTest, ExtendedVerbsAreFramedByTheirTwelveByteHeader)
{
    // An echo of ExtendedData, written through the stand-in's builder.
    srv().setHandler(
        VB_EXTENDED_DATA,
        [](Session& s, const Verb& v) {
            // The builder's fixed part is only the 12-byte header. The body is copied from behind
            // the header of the received verb, which gives a reply of the same length. The second
            // callback supplies the text that the log adds to the verb's line.
            VerbBuilder b(VB_EXTENDED_DATA, VERB_EXT_HDR_LEN);
            b.append(v.bytes.data() + v.headerLen(), v.length() - v.headerLen());
            s.send(b.finish());
            return HandlerResult::Continue;
        },
        [](const Verb& v) { return "data " + std::to_string(v.length() - v.headerLen()); });
    auto c = connect();
    // The total of 70000 bytes is more than 16 bits can express, so only the extended length can
    // describe this verb.
    Bytes body = pattern(70000 - 12);
    // The 16-bit length in front says 4: a receiver that used it would
    // misframe everything after.
    ASSERT_TRUE(c->send(extVerb(256, body, 4)));
    // The Ping checks alignment: its echo comes back intact only if the server took exactly 70000
    // bytes for the verb in front of it.
    ASSERT_TRUE(c->send(verb(24)));
    Bytes back = c->readVerb();
    ASSERT_EQ(back.size(), 70000u);
    EXPECT_EQ(back[2], 8);
    EXPECT_EQ(back[3], 0xA5);
    EXPECT_EQ(rd32(back, 4), 256u);
    EXPECT_EQ(rd32(back, 8), 70000u);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), back.begin() + 12));
    EXPECT_EQ(c->readVerb(), verb(24));

    int id = lastConn();
    EXPECT_TRUE(srv().log().waitFor(
        [&](const VerbLogEntry& e) {
            return e.conn == id && e.dir == LogDir::In && e.code == 256 && e.length == 70000 &&
                   e.text().find("ExtendedData(256) len=70000 data 69988") != std::string::npos;
        },
        5s));
}

// One row of the fault table. The count inside the fault does not matter, since the test sets it
// to 1 itself.
struct FaultCase {
    const char* name;
    Fault fault;
    Bytes reply;      // what the raw client reads, exactly
    bool closes;      // the connection ends after it
    const char* note; // in the log
};

// GoogleTest finds this overload by argument type and shows the row's name in failure messages, in
// place of a dump of the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class StandInFaultTest : public StandInTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(StandInFaultTest, StrikesOncePingAndIsSeenByTheClient)
{
    const FaultCase& fc = GetParam();
    Fault f = fc.fault;
    // A count of 0 would strike every Ping, and the normal answer checked at the end could not
    // come.
    f.times = 1;
    srv().setFault(VB_PING, f);
    auto c = connect();
    // Taken after the sign-on, so that only the Ping's round trip is measured against the delay.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->send(verb(24)));
    RawClient::Read r = c->read(fc.reply.size());
    auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.bytes, fc.reply);
    if (fc.closes) {
        EXPECT_TRUE(c->closedByPeer());
    } else {
        // A short further read catches surplus bytes, which would otherwise be taken for the start
        // of the next answer.
        EXPECT_TRUE(c->read(1, 100ms).bytes.empty()); // nothing more
    }
    if (f.kind == FaultKind::Delay) {
        EXPECT_GE(elapsed, std::chrono::milliseconds(f.arg));
    }
    EXPECT_TRUE(noted(lastConn(), fc.note));
    if (!fc.closes) {
        // Struck once: the next Ping is answered normally.
        ASSERT_TRUE(c->send(verb(24)));
        EXPECT_EQ(c->readVerb(), verb(24));
    }
}

// The expected bytes follow from the 4-byte Ping. A long length of 16 claims 4 + 16 = 20 while
// only the header is sent, and a truncation to 2 leaves 00 04. Both make it impossible for the
// client to find the next verb, so the connection closes. A wrong magic byte keeps the length
// intact and the connection open. The last argument turns the names into test suffixes, so they
// must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StandInFaultTest,
    ::testing::Values(
        FaultCase{"drop", {FaultKind::Drop, 0, {}, 0}, {}, true, "fault drop on Ping(24)"},
        FaultCase{"delay", {FaultKind::Delay, 300, {}, 0}, verb(24), false, "fault delay on Ping(24): 300 ms"},
        FaultCase{"reply", {FaultKind::ReplyVerb, 30, {1, 2}, 0}, verb(30, {1, 2}), false, "answering IdentifyResp(30)"},
        FaultCase{"replyext", {FaultKind::ReplyVerb, 256, {9}, 0}, extVerb(256, {9}), false, "answering ExtendedData"},
        FaultCase{"abort", {FaultKind::Abort, 7, {}, 0}, verb(19, {2, 7}), false, "fault abort on Ping(24): reason 7"},
        FaultCase{"badmagic", {FaultKind::BadMagic, 0, {}, 0}, {0, 4, 24, 0x5A}, false, "fault badmagic"},
        FaultCase{"longlength", {FaultKind::LongLength, 16, {}, 0}, {0, 20, 24, 0xA5}, true, "closing after the malformed"},
        FaultCase{"truncate", {FaultKind::Truncate, 2, {}, 0}, {0, 4}, true, "closing after the malformed"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(StandInTest, FaultsLastTheirCountAndStrikeVerbsWithoutHandlers)
{
    // times 0: every Ping; times 2: two MigrIns (no handler of its own).
    srv().setFault(VB_PING, Fault{FaultKind::ReplyVerb, 9, {}, 0});
    srv().setFault(48, Fault{FaultKind::ReplyVerb, 33, {}, 2});
    auto c = connect();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c->send(verb(24)));
        EXPECT_EQ(c->readVerb(), verb(9)) << i;
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(c->send(verb(48)));
        EXPECT_EQ(c->readVerb(), verb(33)) << i;
    }
    // The third MigrIns reaches the (missing) handler: a real server would
    // not know it either, and ends the session.
    ASSERT_TRUE(c->send(verb(48)));
    EXPECT_TRUE(c->closedByPeer());
    EXPECT_TRUE(noted(lastConn(), "no handler for MigrIns(48)"));

    // The Ping fault has no end of its own, so without this the Ping in expectServing() would be
    // answered with verb 9.
    srv().clearFaults();
    expectServing();

    // A malformed-answer fault on a verb that gets no answer strikes a bare
    // verb of its code.
    srv().setFault(VB_SIGNOFF, Fault{FaultKind::BadMagic, 0, {}, 1});
    auto d = connect();
    ASSERT_TRUE(d->send(verb(20)));
    // Asks for more than the 4 bytes expected, so the read goes on to the end of the stream and
    // one result shows both the exact bytes and the close.
    RawClient::Read r = d->read(16);
    EXPECT_EQ(r.bytes, (Bytes{0, 4, 20, 0x5A}));
    EXPECT_TRUE(r.eof);
}

// One row of the table. The bytes go out unchanged after a normal sign-on, and the note needs to
// be only a part of the logged text.
struct MalformedCase {
    const char* name;
    Bytes bytes;       // what the client sends before it stops writing
    const char* note;  // the stand-in's note
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class StandInMalformedTest : public StandInTest, public ::testing::WithParamInterface<MalformedCase> {
protected:
    // Replaces the base version, so only one server is started. The limit of 1000 lets a header
    // alone exceed it, with no large body to send. Handlers are set after startServer(), because
    // they belong to the server it creates.
    void SetUp() override
    {
        StandInConfig config;
        config.maxVerbLength = 1000;
        startServer(config);
        // A handler that reads two variable fields, as later verbs will.
        srv().setHandler(70, [](Session& s, const Verb& v) {
            VerbReader r(v, 12);
            std::string a, b;
            // Evaluation stops at the first bad field, and the reader's error then names that one
            // in the rejection.
            if (!r.varText(4, 64, a) || !r.varText(8, 64, b))
                return s.reject(v, r.error());
            s.send(headerOnlyVerb(VB_PING));
            return HandlerResult::Continue;
        });
        // A handler with a fault of its own.
        srv().setHandler(71, [](Session& s, const Verb&) {
            // Offset 9 lies outside a fixed part of 4, so the builder throws inside the handler.
            // The exception must cost this one connection and not the server.
            s.send(VerbBuilder(VB_PING, 4).u8At(9, 1).finish());
            return HandlerResult::Continue;
        });
    }
};

TEST_P(StandInMalformedTest, ClosesTheConnectionAndKeepsServing)
{
    const MalformedCase& mc = GetParam();
    {
        auto c = connect();
        ASSERT_TRUE(c->send(mc.bytes));
        // Ends the client's side of the stream. For the cut-off rows this is what tells the server
        // that the rest will not come; otherwise it would go on waiting, for instance with 7 of
        // 100 bytes.
        c->shutdownWrite();
        EXPECT_TRUE(c->closedByPeer()) << mc.name;
        // The connection number is looked up before expectServing() opens another connection,
        // while the newest is still this one.
        EXPECT_TRUE(noted(lastConn(), mc.note)) << mc.name;
    }
    expectServing();
}

// Against the limit of 1000, "overlimit" claims 4096 and "extoverlimit" 1024. In "fieldbeyond" the
// first pair (0, 2) is good and the second, offset 2 and length 9, ends at 11 in a 2-byte area.
// "shortfixed" has 6 bytes where the handler needs 12. "pingbody" and "nohandler" are framed
// correctly and are refused for what they contain.
INSTANTIATE_TEST_SUITE_P(
    Verbs, StandInMalformedTest,
    ::testing::Values(
        MalformedCase{"badmagic", {0, 4, 24, 0x5A}, "bad magic byte (header 00 04 18 5a)"},
        MalformedCase{"shortlength", {0, 3, 24, 0xA5}, "length shorter than the header"},
        MalformedCase{"overlimit", {0x10, 0, 7, 0xA5}, "length above the verb limit"},
        MalformedCase{"extshort", {0, 0, 8, 0xA5, 0, 0, 1, 0, 0, 0, 0, 11}, "length shorter than the header"},
        MalformedCase{"extoverlimit", {0, 0, 8, 0xA5, 0, 0, 1, 0, 0, 0, 4, 0}, "length above the verb limit"},
        MalformedCase{"cutheader", {0, 4}, "inside a verb header (2 of 4 bytes)"},
        MalformedCase{"cutextheader", {0, 0, 8, 0xA5, 0, 0}, "inside an extended verb header (6 of 12"},
        MalformedCase{"cutbody", {0, 100, 7, 0xA5, 1, 2, 3}, "inside Data(7): 7 of 100 bytes"},
        MalformedCase{"pingbody", verb(24, {0, 0}), "malformed Ping(24): Ping carries a body"},
        MalformedCase{"nohandler", verb(2), "no handler for (Unknown)(2)"},
        MalformedCase{"fieldbeyond", verb(70, {0, 0, 0, 2, 0, 2, 0, 9, 'a', 'b'}), "beyond the verb's 2-byte"},
        MalformedCase{"shortfixed", verb(70, {0, 0}), "shorter than its fixed part"},
        MalformedCase{"handlerfault", verb(71), "handler for BackQry(71) failed"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST_F(StandInTest, ServesConcurrentConnections)
{
    constexpr int kClients = 8, kPings = 50;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(connect());
    // All are open at once: answered in reverse order of connecting, which a
    // server handling one connection at a time could not do.
    for (int i = kClients - 1; i >= 0; --i) {
        ASSERT_TRUE(clients[i]->send(verb(24)));
        ASSERT_EQ(clients[i]->readVerb(), verb(24)) << i;
    }
    EXPECT_EQ(srv().activeConnections(), (size_t)kClients);

    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    // Each thread uses only its own client, and the one shared value is atomic. The index is
    // captured by value because the loop changes it while threads are running. Results are counted
    // here and checked after the joins.
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < kPings; ++k)
                if (clients[i]->send(verb(24)) && clients[i]->readVerb() == verb(24))
                    ++good;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good, kClients * kPings);

    std::set<int> conns;
    size_t in = 0;
    for (const auto& e : srv().log().entries())
        if (e.dir == LogDir::In && e.code == VB_PING) {
            ++in;
            conns.insert(e.conn);
        }
    // Each client sent 50 Pings from its thread and one in the reverse round before, so 8 times 51
    // gives 408.
    EXPECT_EQ(in, (size_t)kClients * (kPings + 1));
    EXPECT_EQ(conns.size(), (size_t)kClients);
}

TEST_F(StandInTest, LimitsConnectionsAndIdleTime)
{
    StandInConfig config;
    config.maxConnections = 2;
    config.idleTimeout = 1;
    startServer(config);
    auto a = connect(), b = connect();
    // A round trip on both connections makes sure that they are being served, and counted, before
    // the third one arrives.
    ASSERT_TRUE(a->send(verb(24)));
    ASSERT_EQ(a->readVerb(), verb(24));
    ASSERT_TRUE(b->send(verb(24)));
    ASSERT_EQ(b->readVerb(), verb(24));
    // Unsigned, because the TCP connection itself succeeds and is closed afterwards; connect()
    // would record a failed sign-on.
    auto third = connectUnsigned();
    EXPECT_TRUE(third->closedByPeer());
    EXPECT_TRUE(srv().log().waitFor(
        [](const VerbLogEntry& e) { return e.summary.find("refused: 2 connections open") != std::string::npos; }, 5s));

    // Idle connections are closed after a second without a verb.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(a->closedByPeer());
    EXPECT_TRUE(b->closedByPeer());
    // The idle second began with each client's last verb, some time before t0, so less than a full
    // second may be left here. The bound of 500 ms allows for that and still rules out an
    // immediate close.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_TRUE(srv().log().waitFor(
        [](const VerbLogEntry& e) { return e.summary.find("no verb for 1 seconds") != std::string::npos; }, 5s, 2));
}

TEST_F(StandInTest, StopEndsOpenConnectionsAndPendingDelays)
{
    // The delay of a minute is far above the 5 seconds allowed for stop(), so the test passes only
    // if stopping cuts the delay short.
    srv().setFault(VB_PING, Fault{FaultKind::Delay, 60000, {}, 0});
    auto idle = connect();
    auto waiting = connect();
    ASSERT_TRUE(waiting->send(verb(24)));
    // Stopping must happen while the delay is running. The note shows that the Ping has reached
    // the fault.
    ASSERT_TRUE(srv().log().waitFor(
        [](const VerbLogEntry& e) { return e.summary.find("fault delay") != std::string::npos; }, 5s));
    auto t0 = std::chrono::steady_clock::now();
    srv().stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(idle->closedByPeer());
    EXPECT_TRUE(waiting->closedByPeer());
    RawClient late(srv().port());
    EXPECT_FALSE(late.ok());
    srv().stop(); // a second stop does nothing
}

// ---- The program ----

class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X characters in the string itself, so afterwards tmpl holds the
        // name of the directory it made.
        std::string tmpl = (std::filesystem::temp_directory_path() / "standin.XXXXXX").string();
        if (::mkdtemp(tmpl.data()))
            path_ = tmpl;
        else
            ADD_FAILURE() << "no temporary directory";
    }
    ~TempDir()
    {
        // The path is empty when no directory was made, and then there is nothing to remove.
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// On Linux this link points to the running test binary, so the result does not depend on the
// working directory. Whether the program exists is left to the caller to check.
std::string programPath()
{
    // The program is built next to the test programs.
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bvtstandin").string();
}

// Owns one child process and the reading ends of two pipes until destruction. It must not be
// copied, since both copies would kill the same child and close the same descriptors.
struct Program {
    pid_t pid = -1;
    int out = -1; // its standard output
    int err = -1; // its standard error

    bool spawn(const std::vector<std::string>& args)
    {
        int o[2], e[2];
        if (pipe(o) != 0 || pipe(e) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // These actions run in the child: the writing ends become its standard output and error,
        // and the reading ends, which belong to the parent, are closed.
        posix_spawn_file_actions_adddup2(&fa, o[1], 1);
        posix_spawn_file_actions_adddup2(&fa, e[1], 2);
        posix_spawn_file_actions_addclose(&fa, o[0]);
        posix_spawn_file_actions_addclose(&fa, e[0]);
        std::vector<char*> argv;
        std::string prog = programPath();
        argv.push_back(prog.data());
        // argv needs writable character pointers, so they point into this copy, which must stay
        // unchanged until the spawn call has returned.
        std::vector<std::string> copy = args;
        for (auto& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
        // The parent closes its writing ends below. If it kept them, the pipes would not report
        // their end when the child exits, and a read would last until its time-out.
        posix_spawn_file_actions_destroy(&fa);
        ::close(o[1]);
        ::close(e[1]);
        out = o[0];
        err = e[0];
        return rc == 0;
    }
    // Reads fd until a line end (or its end), within the time-out.
    static std::string readLine(int fd, std::chrono::milliseconds timeout = 10s)
    {
        // One byte is read at a time so that nothing behind the line end is taken and the next
        // call starts at the next line. On a time-out the part read so far is returned, which
        // looks the same as a complete line.
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // The time left is worked out anew for each byte, so output that trickles in cannot
            // stretch the total wait.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // The test for zero or less comes first, because poll() treats a negative time-out as
            // waiting without limit.
            if (left.count() <= 0 || ::poll(&p, 1, (int)left.count()) <= 0)
                return line;
            char ch;
            if (::read(fd, &ch, 1) != 1 || ch == '\n')
                return line;
            line.push_back(ch);
        }
    }
    // Exit status, or -1 when it did not end within the time-out.
    int wait(std::chrono::milliseconds timeout = 10s)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                // The child has been reaped, so its number may be reused by the system. Clearing
                // it keeps the destructor from killing some other process.
                pid = -1;
                // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    ~Program()
    {
        // Covers a test that failed early or a wait that timed out. The second call reaps the
        // child so that it does not remain as a zombie.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            ::close(out);
        if (err >= 0)
            ::close(err);
    }
};

TEST(StandInProgram, StartsFromAConfigFileListensOnLoopbackAndStopsOnSigterm)
{
    TempDir dir;
    std::string conf = dir.file("standin.conf"), logFile = dir.file("verbs.log");
    {
        // The enclosing block ends the stream's life, which writes the file out completely before
        // the program is started to read it.
        std::ofstream f(conf);
        f << "# stand-in for the program test\n"
             "servername PROGTEST\n"
             "node alpha s3cret\n"
             "fault Identify reply IdentifyResp\n"
             "logfile \""
          << logFile << "\"\n";
    }
    ASSERT_TRUE(std::filesystem::exists(programPath())) << "the bvtstandin program is not built";
    Program p;
    ASSERT_TRUE(p.spawn({"-c", conf}));
    // The line appears once the program is listening, so reading it both waits for the start and
    // yields the port, which the configuration leaves open.
    std::string line = Program::readLine(p.out);
    const std::string head = "bvtstandin: listening on 127.0.0.1 port ";
    // On failure the message adds the first line of the error output, with a short time-out
    // because there may be none.
    ASSERT_EQ(line.rfind(head, 0), 0u) << line << Program::readLine(p.err, 100ms);
    u16 port = (u16)std::stoul(line.substr(head.size()));
    ASSERT_NE(port, 0);

    {
        RawClient c(port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(verb(29)));
        EXPECT_EQ(c.readVerb(), verb(30)); // the configured fault
        // No sign-on has completed: a Ping ends the connection unanswered.
        ASSERT_TRUE(c.send(verb(24)));
        EXPECT_TRUE(c.closedByPeer());
        RawClient idle(port);
        ASSERT_TRUE(idle.ok());
        // Bound to 127.0.0.1 only: another loopback address is refused.
        RawClient other(port, "127.0.0.2");
        EXPECT_FALSE(other.ok());
        EXPECT_EQ(other.connectErrno(), ECONNREFUSED);

        // SIGTERM stops it with a client still connected.
        ASSERT_EQ(kill(p.pid, SIGTERM), 0);
        // Status 0 means that the program handled the signal and ended by itself. Killed by
        // SIGTERM it would have given 128 + 15 = 143.
        EXPECT_EQ(p.wait(), 0);
        EXPECT_TRUE(idle.closedByPeer());
    }
    // What the program wrote stays in the pipe after its exit, so its second line can be read now.
    EXPECT_EQ(Program::readLine(p.out), "bvtstandin: stopped by signal " + std::to_string(SIGTERM));

    // Read only after the program has ended, when nothing more can be added to the log.
    std::string log = readFile(logFile);
    EXPECT_NE(log.find("C>S Ping(24) len=4"), std::string::npos) << log;
    EXPECT_NE(log.find("Ping(24) before a completed sign-on; closing"), std::string::npos) << log;
    EXPECT_NE(log.find("S>C IdentifyResp(30) len=4"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST(StandInProgram, RefusesABadConfigFile)
{
    TempDir dir;
    std::string conf = dir.file("bad.conf");
    {
        std::ofstream f(conf);
        // The second line has one word where a name and a password are needed. That word could be
        // the password, so the message gives file, line number and keyword, and leaves the word
        // out.
        f << "servername X\nnode s3cret\n";
    }
    Program p;
    ASSERT_TRUE(p.spawn({"-c", conf, "-p", "0"}));
    EXPECT_EQ(p.wait(), 1);
    std::string err = Program::readLine(p.err);
    EXPECT_NE(err.find("bad.conf:2: \"node\": needs a name and a password"), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos);

    Program q;
    ASSERT_TRUE(q.spawn({"-x"}));
    // An unknown option ends with 2, which callers can tell from the 1 of a bad configuration
    // file.
    EXPECT_EQ(q.wait(), 2);
}

} // namespace
