// test-label: server
// The server's option set and the event-log verb against the storage-server
// stand-in: option sets in one or several blocks applied in order, INCLEXCL
// items turned into their statements, an empty value, an EBCDIC server, a
// node without a set, a second set replacing the first one's include and
// exclude statements; hostile replies (items that do not advance or run
// past their block, a pair outside the verb, an unexpected verb, a Confirm,
// an abort without reason) refused with 136 and the rest of the stream
// drained so the next exchange works; values that do not fit the work
// buffer skipped, never cut. EventLog records as the stand-in decodes them,
// the event cache, the 3,000-byte limit with message 14999 in its place, and
// the cases in which nothing is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filesys/mxpattern.h"
#include "protocol/cuoptset.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/optaccess.h"
#include "runtime/optids.h"
#include "runtime/optinclexcl.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "testserver/standin.h"
#include "testserver/svoptset.h"
#include "testserver/svverb.h"
#include "tests/runtime/nltestkit.h"
#include "unixware/pstcp.h"
#include "tests/support/testbytes.h"
#include "tests/support/testsignon.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<u8>;
using standin::EventRecord;
using standin::LogDir;
using standin::NodeOptionSet;
using standin::OptSetItem;
using standin::StandIn;
using standin::VerbLogEntry;

constexpr u8 PING = 24;

// Event messages of the test catalog, beside the real catalog's texts.
constexpr u16 MSG_SCHEDULE_DONE = 14771; // I: schedule name, code
constexpr u16 MSG_NOT_SENT = 14772;      // W: object name
constexpr u16 MSG_MISSING = 14770;       // not in the catalog
// Appended to the text of the real message source. The leading newline keeps the first test line
// from running into the source's last line. The args lists declare the insert types, so a
// cuLogEvent call for 14771 has to pass a string and then an integer.
constexpr const char* kTestMessages = "\n# ---- test messages ----\n"
                                      "14771 I args=s,d \"Schedule '%s' completed with code %d.\\n\"\n"
                                      "14772 W args=s \"Object %s was not sent.\\n\"\n";

// Encodes one item as raw bytes, without a verb around it, so the hostile cases can overwrite its
// length field. That field is the first two bytes and counts the head as well as the value.
Bytes item(u16 id, const std::string& value, bool forced = false)
{
    return standin::optSetItemBytes(id, forced, value);
}

std::vector<std::string> patterns(const OptInclExcl* e)
{
    std::vector<std::string> out;
    for (; e != nullptr; e = e->next)
        out.push_back(e->pattern);
    return out;
}

// Directory excludes hold a compiled pattern, which is turned back into text for comparison. A
// null entry or a pattern that cannot be displayed gives "?", so the comparison fails instead of
// the test crashing.
std::string readable(const OptDirExcl* e)
{
    char out[1024] = "";
    if (e == nullptr || mxDisplayPattern(e->compiled, out, sizeof out) != 0)
        return "?";
    return out;
}

// Core, a catalog built from the real message source and the test
// messages, an error log, the trace object, the process's option object,
// the stand-in and a session opened to it.
class OptSetTest : public ::testing::Test {
protected:
    // The steps build on each other: the core first, then the option object, the catalog and error
    // log, the trace object, the server, and last the session, which needs the server's port. A
    // failed ASSERT returns at once and the test body is not run.
    void SetUp() override
    {
        ::setenv("LC_ALL", "C", 1);
        ::unsetenv("NLSPATH");
        errorLog_ = scratch_ / "error.log";
        ASSERT_EQ(kxCoreInit(), 0);
        obj_ = new_optionObject(ctCLBackup, nullptr);
        ASSERT_NE(obj_, nullptr);
        // Code under test that goes through the process-wide pointer must see the same option
        // object that the tests inspect through block().
        optionObjectP = obj_;
        OptAccessValues v{};
        v.clientType = ctCLBackup;
        v.errorLogRetDays = OPT_ERRLOG_KEEP_ALL;
        optAccessSet(&v);
        std::string source = nltest::readFile(std::string(BVT_SOURCE_DIR) + "/runtime/messages/bvtclient.msgs");
        ASSERT_FALSE(source.empty());
        nltest::buildCatalog(scratch_ / "cat", "en_US", source + kTestMessages);
        ASSERT_EQ(nlinit(language_, 10, errorLog_.c_str(), (scratch_ / "cat").c_str()), 0);
        ASSERT_EQ(new_TraceObject(), 0);
        // The call returns the waits that were in force. They are kept in waits_ so that TearDown
        // can put them back and later tests are not affected.
        waits_ = tcpSetTestWaits(TcpTestWaits{200, 1});

        // The server keeps an event log and takes the enhanced sign-on
        // (function bit 6); it refuses event records it did not ask for.
        standin::StandInConfig config = testStandInConfig();
        // The function map is a bit string: the quotient picks the byte and the remainder picks
        // the mask. Bit 6, for example, is mask 6 of byte 0. The bit is ORed in so the rest of the
        // test configuration's map stays as it was.
        config.funcMap[CU_FUNC_OPTION_SET / 8] |= bvtMaskTable[CU_FUNC_OPTION_SET % 8];
        srv_ = std::make_unique<StandIn>(config);
        std::string error;
        ASSERT_TRUE(srv_->start(&error)) << error;
        optionBlock* b = obj_->optionsP;
        b->commMethod = 1;
        // The port is read after start() has succeeded, and open() uses the same value.
        b->tcpPortNum = srv_->port();
        std::snprintf(b->tcpServerAddr, sizeof b->tcpServerAddr, "127.0.0.1");
        open();
    }
    // Takes things down roughly in reverse. The session goes first, while its server is still
    // running, and the core goes last, after the objects that were created on top of it.
    void TearDown() override
    {
        delete_SessionObject(sess_);
        sess_ = nullptr;
        srv_->stop();
        srv_.reset();
        tcpSetTestWaits(waits_);
        trClose();
        delete_TraceObject();
        nlterm();
        optAccessSet(nullptr);
        delete_optionObject(obj_);
        kxCoreCleanUp();
    }

    // The ASSERTs leave only this helper, not its caller. That is enough in SetUp because the call
    // is its last statement and gtest skips the test body after a fatal failure.
    void open()
    {
        sess_ = new_SessionObject(obj_->optionsP);
        ASSERT_NE(sess_, nullptr);
        // The start-up values have to be filled in before sessInit, and sessInit has to succeed
        // before the sign-on.
        sess_->sessFillSCBstartUp(sess_, "127.0.0.1", srv_->port(), "NODE1", 1, 0, "en_US");
        ASSERT_EQ(sess_->sessInit(sess_), 0);
        ASSERT_EQ(openAndSignOn(sess_), 0);
        ASSERT_TRUE(sess_->sessIsSignedOn(sess_));
    }

    standin::OptSetScript& script() { return standin::optSetScript(*srv_); }
    void serve(std::vector<OptSetItem> items, size_t perVerb = 0, std::vector<Bytes> rawBlocks = {})
    {
        NodeOptionSet set;
        set.items = std::move(items);
        set.itemsPerVerb = perVerb;
        set.rawBlocks = std::move(rawBlocks);
        script().setOptionSet("", std::move(set));
    }
    // Scripts the complete reply verb by verb. Nothing is added to it, so the list must itself
    // contain the EndTxn that closes the exchange.
    void serveVerbs(std::vector<Bytes> verbs)
    {
        NodeOptionSet set;
        set.replyVerbs = std::move(verbs);
        script().setOptionSet("", std::move(set));
    }
    // Applies one statement marked as coming from the option file. Its mark differs from the two
    // server marks, so freeing the server's options leaves it in place.
    int fromFile(const char* text) { return optValidateOptionStr(obj_, text, 1, OPT_SRC_FILE); }
    u8 mark(u16 id)
    {
        // The preset 0xEE is neither 0 nor one of the expected marks. If the lookup writes
        // nothing, a test that expects 0 fails instead of passing by accident.
        u8 m = 0xEE;
        optGetSourceEntry(obj_, id, &m);
        return m;
    }
    optionBlock* block() { return obj_->optionsP; }

    // A Ping round trip: the code of the verb that came back.
    u32 ping()
    {
        // A bare four-byte header: length 4 in two bytes, the code, and the 0xA5 marker. A failed
        // send or receive returns 0, which can't be mistaken for PING. If an earlier exchange left
        // a verb unread, that verb is received here and its code gives the mismatch away.
        u8 verb[4] = {0, 4, PING, 0xA5};
        if (sess_->sessSendVerb(sess_, verb) != 0)
            return 0;
        u8* buf = sess_->sessGetBufferP(sess_);
        if (sess_->sessRecvVerb(sess_, buf) != 0)
            return 0;
        return cuVerbCode(buf);
    }
    size_t received(u32 code, LogDir dir = LogDir::In)
    {
        size_t n = 0;
        for (const VerbLogEntry& e : srv_->log().entries())
            if (e.dir == dir && e.code == code)
                ++n;
        return n;
    }
    // The server asks for the given messages and keeps event logs.
    void wantEvents(const std::vector<u16>& msgNos, bool funcBit = true)
    {
        // The session is already signed on when a test calls this, so the vector and the function
        // map are put into the session directly instead of arriving with a sign-on.
        script().wantEvents(msgNos);
        std::vector<u8> vec = script().eventVector();
        sess_->sessSetEventVector(sess_, vec.data(), (u16)vec.size());
        // Starts from an all-zero map, so without funcBit the session sees a server that offers
        // none of these functions, including the event log.
        u8 map[SESS_FUNC_MAP_SIZE] = {};
        if (funcBit)
            map[CU_FUNC_OPTION_SET / 8] = bvtMaskTable[CU_FUNC_OPTION_SET % 8];
        sess_->sessCopyFuncMap(sess_, map);
    }
    // Reads the file anew at each call, so entries written since the last call are included.
    std::string errorLog() { return nltest::readFile(errorLog_); }

    nltest::ScratchDir scratch_;
    std::string errorLog_;
    char language_[NL_LANGUAGE_FIELD_SIZE] = {};
    optionObject* obj_ = nullptr;
    std::unique_ptr<StandIn> srv_;
    SessionObject* sess_ = nullptr;
    TcpTestWaits waits_{};
};

// ---- Option sets ----

TEST_F(OptSetTest, ItemsOfSeveralBlocksAreAppliedInOrder)
{
    // Two items per verb spread the five over three reply verbs (2 + 2 + 1). The two COMPRESSION
    // items fall into different verbs, so the result "no" shows that order is kept across blocks
    // and not just inside one.
    serve({{OPT_SCHEDMODE, "PROMPTED", true}, {OPT_COMPRESSION, "yes"}, {OPT_COMPRESSION, "no"},
           {OPT_SCROLLLINES, "40"}, {OPT_COMMMETHOD, "TCPIP", true}},
          2);
    EXPECT_EQ(optSendQuery(sess_), 0);
    EXPECT_EQ(block()->schedMode, 2);
    // The forced flag of the item decides the mark: SRVFRCE here, plain SERVER for COMPRESSION,
    // which was sent without it.
    EXPECT_EQ(mark(OPT_SCHEDMODE), OPT_SRC_SRVFRCE);
    EXPECT_EQ(block()->compression, 0u) << "the later item wins";
    EXPECT_EQ(mark(OPT_COMPRESSION), OPT_SRC_SERVER);
    EXPECT_EQ(block()->ScrollLines, 40);
    EXPECT_EQ(mark(OPT_COMMMETHOD), 0) << "not administered: left as it was";
    EXPECT_EQ(received(standin::VB_ENDTXN, LogDir::Out), 1u);
    EXPECT_EQ(received(163, LogDir::Out), 3u);
    EXPECT_EQ(received(18), 1u);
    EXPECT_EQ(received(162), 1u);
    EXPECT_EQ(ping(), PING);
}

TEST_F(OptSetTest, InclExclItemsBecomeTheirStatementsAndAnEmptyValueIsApplied)
{
    // Three of these items hold no include or exclude statement: another option's keyword, blanks
    // only, and a word that merely begins with "exclude". They are passed over and the query still
    // returns 0.
    serve({{OPT_INCLEXCL, "exclude.dir /scratch"},
           {OPT_INCLEXCL, "INCLUDE /home/* MGMT"},
           {OPT_INCLEXCL, "domain /x"},
           {OPT_INCLEXCL, "   "},
           {OPT_INCLEXCL, "excludefoo /y"},
           {OPT_BOOKS, ""}});
    EXPECT_EQ(optSendQuery(sess_), 0);
    ASSERT_NE(block()->dirExList, nullptr);
    EXPECT_EQ(readable(block()->dirExList), "/scratch");
    EXPECT_EQ(block()->dirExList->sourceMark, OPT_SRC_SERVER);
    EXPECT_EQ(block()->dirExList->next, nullptr);
    ASSERT_EQ(patterns(block()->fileInExList), (std::vector<std::string>{"/home/*"}));
    EXPECT_STREQ(block()->fileInExList->mcName, "MGMT");
    EXPECT_EQ(block()->domainList, nullptr) << "an INCLEXCL item carries only include and exclude statements";
    // The converted statements are stored under their own options, so INCLEXCL itself never gets a
    // source mark.
    EXPECT_EQ(mark(OPT_INCLEXCL), 0);
    // The mark is the real proof here, because booksCmd would also read as empty if the item had
    // been skipped.
    EXPECT_EQ(mark(OPT_BOOKS), OPT_SRC_SERVER);
    EXPECT_STREQ(block()->booksCmd, "");
}

TEST_F(OptSetTest, ANodeWithoutASetGivesNoMatchAndTextsOfAnEbcdicServerAreConverted)
{
    // No set has been served yet, so the server aborts with its no-match reason. That is a normal
    // answer, and the Ping shows the session can still be used.
    EXPECT_EQ(optSendQuery(sess_), RC_ABORT_NO_MATCH);
    EXPECT_EQ(ping(), PING);

    // Only the session's view of the server's code set changes; the connection stays the same. The
    // value's bytes are EBCDIC and must be converted before the option parser sees them, otherwise
    // they would match no keyword.
    sess_->sessSetUint8(sess_, SESS_SERVER_CODESET, CU_CODESET_EBCDIC);
    serve({{OPT_SCHEDMODE, "\xD7\xD9\xD6\xD4\xD7\xE3\xC5\xC4", true}}); // PROMPTED
    EXPECT_EQ(optSendQuery(sess_), 0);
    EXPECT_EQ(block()->schedMode, 2);
}

TEST_F(OptSetTest, ASecondSetReplacesTheFirstSetsStatements)
{
    ASSERT_EQ(fromFile("EXCLUDE /local/*"), 0);
    ASSERT_EQ(fromFile("INCLUDE /local/keep"), 0);
    // The directory exclude is forced and the other two items are not, so the set leaves
    // statements under both server marks.
    serve({{OPT_EXCLUDE, "/one/*"}, {OPT_INCLEXCL, "include /one/keep"}, {OPT_EXCLUDE_DIR, "/one/tmp", true}});
    ASSERT_EQ(optSendQuery(sess_), 0);
    // The server's statements arrived after the local ones and therefore stand in front of them,
    // the newest at the head.
    EXPECT_EQ(patterns(block()->fileInExList),
              (std::vector<std::string>{"/one/keep", "/one/*", "/local/keep", "/local/*"}));
    EXPECT_EQ(readable(block()->dirExList), "/one/tmp");

    // As the session check does before each set: the server's statements go.
    serve({{OPT_EXCLUDE, "/two/*"}});
    // Both marks are needed in the mask: with SERVER alone the forced /one/tmp would survive and
    // dirExList would not be empty below. Without this call the second set would be added to the
    // first.
    obj_->optTypeFreeOptions(obj_, OPT_SRC_SERVER | OPT_SRC_SRVFRCE);
    ASSERT_EQ(optSendQuery(sess_), 0);
    EXPECT_EQ(patterns(block()->fileInExList), (std::vector<std::string>{"/two/*", "/local/keep", "/local/*"}));
    EXPECT_EQ(block()->dirExList, nullptr);
}

TEST_F(OptSetTest, AValueTooLongForTheWorkBufferIsSkippedNeverCut)
{
    // One byte less than the buffer is the longest value that fits, as the last byte is needed for
    // the terminating zero.
    const std::string fits(CU_OPTITEM_TEXT_SIZE - 1, 'b');
    const std::string tooLong(CU_OPTITEM_TEXT_SIZE, 'c');
    serve({{OPT_BOOKS, fits}, {OPT_SCROLLLINES, "33"}});
    ASSERT_EQ(optSendQuery(sess_), 0);
    EXPECT_EQ(std::string(block()->booksCmd), fits);

    // The explicit length 10 keeps the zero byte and "tail" in the string (5 + 1 + 4); a plain
    // literal would end at "short". The SCROLLLINES item behind the two skipped values shows that
    // the rest of the block is still applied.
    serve({{OPT_BOOKS, tooLong}, {OPT_BOOKS, std::string("short\0tail", 10)}, {OPT_SCROLLLINES, "44"}});
    ASSERT_EQ(optSendQuery(sess_), 0);
    EXPECT_EQ(std::string(block()->booksCmd), fits) << "neither a cut nor a cut-at-zero value is stored";
    EXPECT_EQ(block()->ScrollLines, 44);
    EXPECT_NE(errorLog().find("is too long"), std::string::npos) << errorLog();
    EXPECT_NE(errorLog().find("holds a zero byte"), std::string::npos);
}

TEST_F(OptSetTest, MalformedItemsRefuseTheirBlockAndTheStreamIsDrained)
{
    const Bytes good = item(OPT_COMPRESSION, "yes");
    Bytes shortLength = item(OPT_SCROLLLINES, "55");
    SetTwo(shortLength.data(), 3); // below the head: would not advance
    Bytes zeroLength = item(OPT_SCROLLLINES, "55");
    // A reader that trusted this length would stay on the same item forever.
    SetTwo(zeroLength.data(), 0);
    Bytes pastEnd = item(OPT_SCROLLLINES, "55");
    // The item is far shorter than 200 bytes and stands at the end of its block, so its claimed
    // end lies outside.
    SetTwo(pastEnd.data(), 200);
    // Three bytes claiming a length of nine: the block ends in the middle of the item's head.
    const Bytes cutHead = {0, 9, 0};
    struct Case {
        const char* what;
        Bytes block;
    };
    // In the case with the good item first, compression must still stay 0. A block therefore has
    // to be checked as a whole before any of its items is applied; applying while walking would
    // fail this case.
    const Case cases[] = {
        {"length below the head", shortLength},
        {"length zero", zeroLength},
        {"length past the block", pastEnd},
        {"head cut by the block's end", cutHead},
        {"a good item before a bad one", cat({good, pastEnd})},
        {"a good item after a bad one", cat({shortLength, good})},
    };
    for (const Case& c : cases) {
        // The bad block comes between two good ones; the later one must be
        // drained, not applied.
        serve({{OPT_SCHEDMODE, "PROMPTED", true}}, 0, {c.block, item(OPT_TAPEPROMPT, "yes")});
        // Reset for each case, so the value 2 below must come from this round's first block and
        // not from the round before.
        block()->schedMode = 1;
        EXPECT_EQ(optSendQuery(sess_), RC_PROTOCOL_ERROR) << c.what;
        EXPECT_EQ(block()->schedMode, 2) << c.what << ": the block before was applied";
        EXPECT_EQ(block()->compression, 0u) << c.what << ": nothing of the bad block is applied";
        // The malformed items ask for 55, so the unchanged 20 shows that the value was not taken.
        EXPECT_EQ(block()->ScrollLines, 20) << c.what;
        EXPECT_EQ(block()->tapePrompt, 0u) << c.what << ": the block after was drained";
        EXPECT_TRUE(sess_->sessIsSignedOn(sess_)) << c.what;
        EXPECT_EQ(ping(), PING) << c.what << ": the session is in step";
    }
    EXPECT_NE(errorLog().find("malformed option-set item"), std::string::npos);
}

TEST_F(OptSetTest, MalformedAndUnexpectedVerbsAreRefusedAndTheStreamIsDrained)
{
    const Bytes good = standin::optQryRespVerb(item(OPT_TAPEPROMPT, "yes"));
    Bytes pairOutside = standin::optQryRespVerb(item(OPT_COMPRESSION, "yes"));
    // The verb header takes four bytes. The pair for the items follows with a two-byte offset and
    // a two-byte length, and it is the length that is overwritten.
    SetTwo(pairOutside.data() + 4 + 2, 200); // the items' length runs past the verb
    Bytes shortVerb = standin::VerbBuilder(163, 8).finish(); // no room for the fixed part
    // Vote 1 commits and vote 2 aborts. An abort carries its reason in the second argument.
    const Bytes commit = standin::endTxnVerb(1, 0);
    const Bytes other = standin::headerOnlyVerb(99);
    const Bytes confirm = standin::headerOnlyVerb(9);
    struct Case {
        const char* what;
        std::vector<Bytes> verbs;
        int rc;
    };
    // After a bad verb the client must read on to the EndTxn, hence good and commit behind it. An
    // abort or a short EndTxn already ends the exchange, so nothing follows there. An abort's own
    // reason becomes the return code (7), while reason 0 can't be passed on, as it would look like
    // success.
    const Case cases[] = {
        {"a pair outside the verb", {pairOutside, good, commit}, RC_PROTOCOL_ERROR},
        {"a reply shorter than its fixed part", {shortVerb, good, commit}, RC_PROTOCOL_ERROR},
        {"another verb in the stream", {other, good, commit}, RC_PROTOCOL_ERROR},
        {"a Confirm in the stream", {confirm, good, commit}, RC_PROTOCOL_ERROR},
        {"an abort without a reason", {standin::endTxnVerb(2, 0)}, RC_PROTOCOL_ERROR},
        {"an abort with a reason", {standin::endTxnVerb(2, 7)}, 7},
        {"an EndTxn too short to read", {standin::headerOnlyVerb(19)}, RC_PROTOCOL_ERROR},
    };
    for (const Case& c : cases) {
        serveVerbs(c.verbs);
        EXPECT_EQ(optSendQuery(sess_), c.rc) << c.what;
        EXPECT_EQ(block()->compression, 0u) << c.what;
        EXPECT_EQ(block()->tapePrompt, 0u) << c.what << ": drained, not applied";
        EXPECT_EQ(ping(), PING) << c.what << ": the session is in step";
    }
    // The Confirm was answered with "stop" before the drain.
    bool stopped = false;
    for (const VerbLogEntry& e : srv_->log().entries())
        if (e.dir == LogDir::In && e.code == 10 && e.summary == "reply 2")
            stopped = true;
    EXPECT_TRUE(stopped);
}

TEST_F(OptSetTest, ItemFieldsAndInclExclConversionAtTheirEdges)
{
    const Bytes it = item(OPT_SCHEDMODE, "PROMPTED", true);
    u16 id = 0, len = 0;
    u8 force = 0;
    const u8* text = nullptr;
    // The length handed back counts the whole item, head included, and the text pointer points
    // into the caller's bytes just behind the head.
    ASSERT_EQ(GetItemFields(it.data(), (u32)it.size(), &id, &len, &force, &text), 0);
    EXPECT_EQ(id, OPT_SCHEDMODE);
    EXPECT_EQ(len, it.size());
    EXPECT_EQ(force, 1);
    EXPECT_EQ(text, it.data() + CU_OPTITEM_HEAD);
    // One byte less than the item claims must be refused, as must four bytes, which do not even
    // hold a full head.
    EXPECT_EQ(GetItemFields(it.data(), (u32)it.size() - 1, &id, &len, &force, &text), RC_PROTOCOL_ERROR);
    EXPECT_EQ(GetItemFields(it.data(), 4, &id, &len, &force, &text), RC_PROTOCOL_ERROR);

    struct Case {
        u16 id;
        const char* in;
        u16 out;
        const char* rest;
    };
    // The keyword is matched without regard to case and after leading blanks. It is cut from the
    // buffer while the blank behind it stays. An INCLEXCL text without such a keyword gives 0 and
    // is left unchanged, and an item of another option passes through untouched.
    const Case cases[] = {
        {OPT_INCLEXCL, "exclude.dir /tmp/x", OPT_EXCLUDE_DIR, " /tmp/x"},
        {OPT_INCLEXCL, "  Exclude.FS /mnt", OPT_EXCLUDE_FS, " /mnt"},
        {OPT_INCLEXCL, "include.file /a b", OPT_INCLUDE_FILE, " /a b"},
        {OPT_INCLEXCL, "exclude", OPT_EXCLUDE, ""},
        {OPT_INCLEXCL, "schedmode prompted", 0, "schedmode prompted"},
        {OPT_INCLEXCL, "", 0, ""},
        {OPT_SCHEDMODE, "exclude /x", OPT_SCHEDMODE, "exclude /x"},
    };
    for (const Case& c : cases) {
        // ConvertInclExcl edits the text in place, so each case needs its own writable copy.
        char buf[CU_OPTITEM_TEXT_SIZE];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(ConvertInclExcl(c.id, buf), c.out) << c.in;
        EXPECT_STREQ(buf, c.rest) << c.in;
    }
}

// ---- Event log ----

TEST_F(OptSetTest, AWantedEventReachesTheServerWithItsInserts)
{
    wantEvents({MSG_SCHEDULE_DONE});
    EXPECT_EQ(cuLogEvent(NL_EVT_ITEMS, sess_, MSG_SCHEDULE_DONE, "DAILY", 4), 0);
    ASSERT_EQ(sess_->sessFlushVerb(sess_), 0);
    ASSERT_TRUE(script().waitForEvents(1, 5s));
    EventRecord e = script().events().at(0);
    EXPECT_EQ(e.msgNo, MSG_SCHEDULE_DONE);
    EXPECT_EQ(e.severity, NL_EVTSEV_INFO);
    EXPECT_EQ(e.insertCount, 2);
    EXPECT_EQ(e.codeSet, CU_CODESET_ASCII);
    ASSERT_EQ(e.inserts.size(), 2u);
    EXPECT_EQ(e.inserts[0].kind, NL_ITEM_TEXT);
    EXPECT_EQ(e.inserts[0].text, "DAILY");
    EXPECT_EQ(e.inserts[1].kind, NL_ITEM_LONG);
    EXPECT_EQ(e.inserts[1].number, 4u);
    // rfind from position 0 is a starts-with test. Message 14771 shows as GRZ4771I: the prefix,
    // the last four digits and the severity letter.
    EXPECT_EQ(e.text.rfind("GRZ4771I", 0), 0u) << e.text;
    EXPECT_NE(e.text.find("Schedule 'DAILY' completed with code 4."), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find('\0'), std::string::npos);
    EXPECT_EQ(ping(), PING);
}

TEST_F(OptSetTest, NothingIsSentWithoutASessionOrWhenTheServerDidNotAsk)
{
    // Without a session the message is still formatted and logged.
    EXPECT_EQ(cuLogEvent(NL_EVT_ITEMS | NL_EVT_ERRORLOG, nullptr, MSG_SCHEDULE_DONE, "NOSESS", 1), 0);
    EXPECT_NE(errorLog().find("Schedule 'NOSESS' completed with code 1."), std::string::npos) << errorLog();

    wantEvents({MSG_NOT_SENT}); // asks for another message
    EXPECT_EQ(cuLogEvent(NL_EVT_ITEMS, sess_, MSG_SCHEDULE_DONE, "UNASKED", 2), 0);
    wantEvents({MSG_SCHEDULE_DONE}, false); // asks, but keeps no event log
    EXPECT_EQ(cuLogEvent(NL_EVT_ITEMS, sess_, MSG_SCHEDULE_DONE, "NOFUNC", 3), 0);
    // The function bit is still off here, yet the result is not 0 as in the call before. The
    // missing text is thus noticed before the server's wishes matter.
    EXPECT_EQ(cuLogEvent(NL_EVT_ITEMS, sess_, MSG_MISSING, "x"), CU_RC_EVENT_EMPTY);
    EXPECT_EQ(ping(), PING);
    // Verbs travel in order on one connection, so an EventLog sent earlier would have been logged
    // before the Ping was answered.
    EXPECT_EQ(received(VB_EVENTLOG), 0u);
}

TEST_F(OptSetTest, EventsOfTheCallbacksWaitInTheCacheUntilItIsFlushed)
{
    wantEvents({MSG_SCHEDULE_DONE});
    EXPECT_EQ(cuLogEvent(CU_EVT_CALLBACK_FLAGS, sess_, MSG_SCHEDULE_DONE, "CACHED", 5), 0);
    EXPECT_EQ(ping(), PING);
    EXPECT_EQ(received(VB_EVENTLOG), 0u) << "queued, not sent";
    // Two steps are needed: the first turns the cached events into verbs, the second pushes the
    // send buffer out to the server.
    ASSERT_EQ(sess_->sessFlushEvent(sess_), 0);
    ASSERT_EQ(sess_->sessFlushVerb(sess_), 0);
    ASSERT_TRUE(script().waitForEvents(1, 5s));
    EXPECT_EQ(script().events().at(0).inserts.at(0).text, "CACHED");
}

TEST_F(OptSetTest, AnEventAboveThreeThousandBytesIsReplacedByMessage14999)
{
    wantEvents({MSG_SCHEDULE_DONE, CU_MSG_EVENT_TOO_LONG});
    // Items and text of this message: 55 bytes, twice the name, and the digits of the code.
    const std::string name(1472, 'n');
    // 55 + 2 * 1472 + 1 digit = 3,000 bytes, just within the limit. The code 10 in the next call
    // has two digits and makes it 3,001. The digits count in the text alone, since a number insert
    // has a fixed size.
    EXPECT_EQ(cuLogEvent(NL_EVT_ITEMS, sess_, MSG_SCHEDULE_DONE, name.c_str(), 4), 0);
    EXPECT_EQ(cuLogEvent(NL_EVT_ITEMS, sess_, MSG_SCHEDULE_DONE, name.c_str(), 10), CU_RC_EVENT_TOO_LONG);
    ASSERT_EQ(sess_->sessFlushVerb(sess_), 0);
    ASSERT_TRUE(script().waitForEvents(2, 5s));
    std::vector<EventRecord> events = script().events();
    ASSERT_EQ(events.size(), 2u);

    size_t itemBytes = 0;
    // Recomputes the size from the decoded record: a head for each insert, plus the bytes of a
    // text or four bytes for a number. The message text is added below.
    for (const auto& i : events[0].inserts)
        itemBytes += NL_ITEM_HEAD + (i.kind == NL_ITEM_TEXT ? i.text.size() : i.kind == NL_ITEM_LONG ? 4 : 0);
    EXPECT_EQ(itemBytes + events[0].text.size(), CU_EVENTLOG_VAR_MAX) << "exactly at the limit goes";

    EXPECT_EQ(events[1].msgNo, CU_MSG_EVENT_TOO_LONG);
    EXPECT_EQ(events[1].severity, NL_EVTSEV_ERROR);
    ASSERT_EQ(events[1].inserts.size(), 1u);
    EXPECT_EQ(events[1].inserts[0].text, "GRZ4771I") << "the identifier of the message that did not go";
    EXPECT_NE(events[1].text.find("GRZ4771I"), std::string::npos);
    EXPECT_EQ(ping(), PING);
}

} // namespace
