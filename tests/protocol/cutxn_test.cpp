// Transaction-frame verbs against the storage-server stand-in: commit, the
// client's abort with its reason, the server's abort vote, BeginTxnEnhanced,
// Confirm with each reply and the over-long reply that closes the session,
// verbs that answer out of turn or malformed, the two stream drains with
// their replies, and the end-of-list rule. After each exchange that must
// leave the stream in step, a Ping round trip shows nothing was left behind.
// test-label: server
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/optaccess.h"
#include "runtime/optblock.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "tests/support/testcore.h"
#include "tests/support/testopts.h"
#include "tests/support/testsignon.h"
#include "tests/support/testhooks.h"
#include "testserver/standin.h"
#include "testserver/svtxn.h"
#include "unixware/pstcp.h"
#include "tests/support/testfiles.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<u8>;
using standin::Fault;
using standin::FaultKind;
using standin::HandlerResult;
using standin::LogDir;
using standin::StandIn;
using standin::VerbBuilder;
using standin::VerbLogEntry;

// Answered by an echo handler in SetUp, and used after an exchange to show that no unread bytes
// remain. It also serves as a wrong answer, which the error log then reports as verb type 24.
constexpr u8 PING = 24;
constexpr u8 BACKQRY = 71;         // starts a scripted query reply stream
constexpr u8 NOQUERYRESTORE = 83;  // starts a scripted restore stream
constexpr u8 DATA = 7;
constexpr u8 BACKQRYRESP = 14;

// A server verb of the code with a body of n pattern bytes, built with the
// stand-in's own coding.
Bytes serverVerb(u32 code, size_t n = 0)
{
    Bytes body(n);
    // A pattern that changes from byte to byte: 5, 18, 31 and so on, wrapping at 256, so that
    // index 20 gives 265 - 256 = 9.
    for (size_t i = 0; i < n; ++i)
        body[i] = (u8)(i * 13 + 5);
    // Codes above 0xFF do not fit the one-byte code of the short header, so they take the 12 byte
    // header instead of the 4 byte one. VB_EXTENDED_DATA is sent through here as well as the short
    // verbs.
    VerbBuilder b(code, code > 0xFF ? 12 : 4);
    b.append(body.data(), body.size());
    return b.finish();
}

class TxnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("cutxn_test"));
        dir_ = core_.dir();
        errorLog_ = core_.errorLog();
        // Shortens the transport's waits for the tests. The call returns the former values, which
        // TearDown puts back so that they do not leak into other tests.
        waits_ = tcpSetTestWaits(TcpTestWaits{200, 1});

        srv_ = std::make_unique<StandIn>(testStandInConfig());
        std::string error;
        ASSERT_TRUE(srv_->start(&error)) << error;
        srv_->setHandler(PING, [](standin::Session& s, const standin::Verb& v) {
            s.send(v.bytes);
            return HandlerResult::Continue;
        });

        opts_ = newTestOptions(srv_->port());
        ASSERT_NE(opts_, nullptr);
        sess_ = new_SessionObject(opts_);
        ASSERT_NE(sess_, nullptr);
        sess_->sessFillSCBstartUp(sess_, "127.0.0.1", srv_->port(), "NODE1", 1, 0, "en_US");
        ASSERT_EQ(sess_->sessInit(sess_), 0);
        ASSERT_EQ(openAndSignOn(sess_), 0);
        ASSERT_TRUE(sess_->sessIsSignedOn(sess_));
        srv_->log().clear(); // the tests look at the verbs after the sign-on
    }
    void TearDown() override
    {
        // The session goes first, while the server it may still be connected to is running. The
        // options are freed after the session that was created from them.
        delete_SessionObject(sess_);
        srv_->stop();
        srv_.reset();
        std::free(opts_);
        tcpSetTestWaits(waits_);
        core_.stop();
    }

    standin::TxnScript& script() { return standin::txnScript(*srv_); }

    int sendHeaderOnly(u8 code)
    {
        u8 verb[4];
        cuSetHeader(verb, 4, code);
        return sess_->sessSendVerb(sess_, verb);
    }
    // Ping answered by Ping: the stream is in step and the stand-in has
    // handled every verb sent before.
    bool pingRoundTrip()
    {
        if (sendHeaderOnly(PING) != 0)
            return false;
        // The answer is read into the session's own verb buffer and overwrites what was there. A
        // test that checks the buffer's content must fill it after its last Ping.
        u8* buf = sess_->sessGetBufferP(sess_);
        return sess_->sessRecvVerb(sess_, buf) == 0 && cuVerbCode(buf) == PING && GetTwo(buf) == 4;
    }
    // The client verbs the stand-in received, as "Name len=N summary".
    std::vector<std::string> received()
    {
        std::vector<std::string> out;
        for (const VerbLogEntry& e : srv_->log().entries())
            if (e.dir == LogDir::In && e.code != PING)
                out.push_back(e.name + " len=" + std::to_string(e.length) +
                              (e.summary.empty() ? "" : " " + e.summary));
        return out;
    }
    bool noted(const std::string& text)
    {
        for (const VerbLogEntry& e : srv_->log().entries())
            if (e.dir == LogDir::Note && e.summary.find(text) != std::string::npos)
                return true;
        return false;
    }
    bool connectionClosed()
    {
        return srv_->log().waitFor(
            [](const VerbLogEntry& e) { return e.dir == LogDir::Note && e.summary == "connection closed"; }, 5s);
    }
    std::string errorLog() { return readFile(errorLog_); }

    std::string dir_, errorLog_;
    TestCore core_;
    std::unique_ptr<StandIn> srv_;
    optionBlock* opts_ = nullptr;
    SessionObject* sess_ = nullptr;
    TcpTestWaits waits_{};
};

// ---- Transactions ----

TEST_F(TxnTest, EndTxnCarriesTheVoteAndReturnsTheServersVote)
{
    struct Case {
        const char* what;
        u8 vote, reason;
        bool scripted;
        u8 serverVote, serverReason;
        i32 endTxnWait;
    } cases[] = {
        {"commit", 1, 0, false, 1, 0, 0},
        {"commit after the busy delay", 1, 0, false, 1, 0, 100000},
        {"client abort with its reason", 2, 9, false, 2, 9, 0},
        {"server aborts the client's commit", 1, 0, true, 2, 13, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        srv_->log().clear();
        if (c.scripted)
            script().queueEndTxn(c.serverVote, c.serverReason);
        opts_->endTxnWait = c.endTxnWait;
        ASSERT_EQ(cuBeginTxn(sess_), 0);
        // Both values go in as the client's vote and come out as the server's, so they are set
        // again for each case.
        u8 vote = c.vote, reason = c.reason;
        EXPECT_EQ(cuEndTxn(sess_, &vote, &reason), 0);
        EXPECT_EQ(vote, c.serverVote);
        EXPECT_EQ(reason, c.serverReason);
        ASSERT_TRUE(pingRoundTrip());
        std::string sent = "EndTxn len=6 vote " + std::to_string(c.vote) + " reason " + std::to_string(c.reason);
        EXPECT_EQ(received(), (std::vector<std::string>{"BeginTxn len=4", sent}));
    }
    EXPECT_TRUE(sess_->sessIsSignedOn(sess_));
}

TEST_F(TxnTest, BeginTxnEnhancedSendsTheByteCountAndZeroReservedBytes)
{
    // The stand-in closes the connection when bytes 12-19 are not zero.
    ASSERT_EQ(cuBeginTxnEnhanced(sess_, pkSet64(1, 2)), 0);
    u8 vote = 1, reason = 0;
    ASSERT_EQ(cuEndTxn(sess_, &vote, &reason), 0);
    EXPECT_EQ(vote, 1);
    EXPECT_EQ(received(), (std::vector<std::string>{"BeginTxnEnhanced len=20 bytes 4294967298",
                                                    "EndTxn len=6 vote 1 reason 0"}));
}

TEST_F(TxnTest, EndTxnAnsweredOutOfTurnOrMalformedIs136AndKeepsTheCallersValues)
{
    // Each fault applies to one answer. The second sends an EndTxn whose body is the vote alone,
    // one byte short of the reason.
    struct Case {
        const char* what;
        Fault fault;
        const char* logged;
    } cases[] = {
        {"Ping instead of EndTxn", {FaultKind::ReplyVerb, PING, {}, 1}, "sent verb type 24 where its EndTxn"},
        {"EndTxn without its reason byte", {FaultKind::ReplyVerb, VB_ENDTXN, {1}, 1}, "malformed verb 19"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        srv_->setFault(VB_ENDTXN, c.fault);
        // Values that neither faulty answer carries, so any write to the caller's variables on the
        // error path would show.
        u8 vote = 2, reason = 4;
        EXPECT_EQ(cuEndTxn(sess_, &vote, &reason), RC_PROTOCOL_ERROR);
        EXPECT_EQ(vote, 2);
        EXPECT_EQ(reason, 4);
        EXPECT_NE(errorLog().find(c.logged), std::string::npos) << errorLog();
        // A wrong or short answer that was read completely leaves the connection usable, so the
        // session stays signed on. An over-long Confirm reply is treated differently further down.
        EXPECT_TRUE(sess_->sessIsSignedOn(sess_));
        EXPECT_TRUE(pingRoundTrip()) << "one verb read, no more";
    }
}

TEST_F(TxnTest, GetEndTxnReadsTheServersVerdictOfAStream)
{
    // The query only starts the stream. cuGetEndTxn sends nothing itself and reads the one verb
    // that comes next, here an abort with reason 7.
    standin::scriptStream(*srv_, BACKQRY, {standin::endTxnVerb(2, 7)});
    ASSERT_EQ(sendHeaderOnly(BACKQRY), 0);
    u8 vote = 0, reason = 0;
    EXPECT_EQ(cuGetEndTxn(sess_, &vote, &reason), 0);
    EXPECT_EQ(vote, 2);
    EXPECT_EQ(reason, 7);

    standin::scriptStream(*srv_, BACKQRY, {serverVerb(BACKQRYRESP, 20)});
    ASSERT_EQ(sendHeaderOnly(BACKQRY), 0);
    // The unexpected verb is consumed and reported, and no search for a later EndTxn follows. The
    // Ping below would otherwise lose its answer.
    EXPECT_EQ(cuGetEndTxn(sess_, &vote, &reason), RC_PROTOCOL_ERROR);
    EXPECT_NE(errorLog().find("sent verb type 14 where its EndTxn"), std::string::npos);
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(TxnTest, TheStandInRefusesAFrameOutOfOrder)
{
    // The stand-in is strict so that a client that frames its transactions
    // wrongly fails its tests: it ends the connection.
    struct Case {
        const char* what;
        bool beginTwice;
        const char* noted;
    } cases[] = {
        {"EndTxn without BeginTxn", false, "EndTxn without an open transaction"},
        {"BeginTxn inside a transaction", true, "a transaction is already open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!sess_->sessIsSignedOn(sess_)) {
            ASSERT_EQ(openAndSignOn(sess_), 0);
        }
        srv_->log().clear();
        if (c.beginTwice) {
            ASSERT_EQ(cuBeginTxn(sess_), 0);
            // Also returns 0, because BeginTxn has no answer. The refusal reaches the client only
            // with the next verb that waits for one, the EndTxn below, as a negative transport
            // code.
            ASSERT_EQ(cuBeginTxn(sess_), 0);
        }
        u8 vote = 1, reason = 0;
        EXPECT_LT(cuEndTxn(sess_, &vote, &reason), 0);
        EXPECT_TRUE(connectionClosed());
        EXPECT_TRUE(noted(c.noted));
    }
}

// ---- Confirm ----

TEST_F(TxnTest, ConfirmReplies)
{
    // The extra bytes follow the 5 of a plain ConfirmResp, so 7 of them give the 12 that are still
    // accepted. Only reply byte 1 is a yes; 2 and an unknown 7 are both refusals.
    struct Case {
        const char* what;
        u8 reply;
        size_t extra;
        int rc;
    } cases[] = {
        {"yes", 1, 0, 0},
        {"no", 2, 0, RC_CONFIRM_REFUSED},
        {"other reply byte", 7, 0, RC_CONFIRM_REFUSED},
        {"twelve bytes still fit", 1, 7, 0},
    };
    // One transaction covers all the cases, since a refused Confirm does not end it.
    ASSERT_EQ(cuBeginTxn(sess_), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script().setConfirmReply(c.reply, c.extra);
        EXPECT_EQ(cuConfirm(sess_), c.rc);
        EXPECT_TRUE(pingRoundTrip());
    }
    // Data assembled in the session's verb buffer survives a Confirm.
    u8* buf = sess_->sessGetBufferP(sess_);
    // Filled after the loop, because the Pings there read into this same buffer.
    std::memset(buf, 0x5A, 64);
    script().setConfirmReply(1, 0);
    EXPECT_EQ(cuConfirm(sess_), 0);
    EXPECT_EQ(Bytes(buf, buf + 64), Bytes(64, 0x5A));
}

TEST_F(TxnTest, AnOverLongConfirmReplyIsAProtocolErrorThatClosesTheSession)
{
    // The replies are 5 + 8 = 13 bytes, one more than fits, and 5 + 2000 = 2005 bytes. The small
    // overrun and the large one must be handled alike.
    struct Case {
        size_t extra;
    } cases[] = {{8}, {2000}};
    for (const Case& c : cases) {
        SCOPED_TRACE("reply of " + std::to_string(5 + c.extra) + " bytes");
        if (!sess_->sessIsSignedOn(sess_)) {
            // The first case left the error flag at 1 and the session closed. The flag is cleared
            // before the session is opened again, so that the check for 1 below speaks for the new
            // case.
            sess_->sessSetUint8(sess_, SESS_ERROR, 0);
            ASSERT_EQ(openAndSignOn(sess_), 0);
        }
        srv_->log().clear();
        u8* buf = sess_->sessGetBufferP(sess_);
        std::memset(buf, 0x5A, 64);
        script().setConfirmReply(1, c.extra);
        EXPECT_EQ(cuConfirm(sess_), RC_PROTOCOL_ERROR);
        // The session is back in the initialised state: closed, but ready for another sign-on. The
        // error flag marks the close as abnormal, which is why no SignOff was sent.
        EXPECT_TRUE(sess_->sessIsInit(sess_));
        EXPECT_EQ(sess_->sessGetUint8(sess_, SESS_ERROR), 1);
        EXPECT_TRUE(connectionClosed());
        EXPECT_EQ(received(), (std::vector<std::string>{"Confirm len=4"})) << "no SignOff after the error";
        EXPECT_NE(errorLog().find("cuConfirm(): the reply (verb 10, " + std::to_string(5 + c.extra) + " bytes)"),
                  std::string::npos);
        EXPECT_EQ(Bytes(buf, buf + 64), Bytes(64, 0x5A)) << "the session's verb buffer is untouched";
    }
}

TEST_F(TxnTest, ConfirmAnsweredOutOfTurnOrMalformedIs136WithoutASecondRead)
{
    struct Case {
        const char* what;
        Fault fault;
        const char* logged;
    } cases[] = {
        {"server aborts mid-transaction", {FaultKind::Abort, 12, {}, 1},
         "answered Confirm with verb type 19 instead of ConfirmResp"},
        {"ConfirmResp without its reply byte", {FaultKind::ReplyVerb, VB_CONFIRMRESP, {}, 1}, "malformed verb 10"},
    };
    ASSERT_EQ(cuBeginTxn(sess_), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        srv_->setFault(VB_CONFIRM, c.fault);
        EXPECT_EQ(cuConfirm(sess_), RC_PROTOCOL_ERROR);
        EXPECT_NE(errorLog().find(c.logged), std::string::npos) << errorLog();
        EXPECT_TRUE(sess_->sessIsSignedOn(sess_));
        // Had cuConfirm tried to read a second verb, it would have waited for one that does not
        // come, or taken bytes that belong to this round trip.
        EXPECT_TRUE(pingRoundTrip());
    }
}

TEST_F(TxnTest, ALostConnectionPassesTheTransportsCodeThrough)
{
    srv_->setFault(VB_CONFIRM, Fault{FaultKind::Drop, 0, {}, 1});
    int rc = cuConfirm(sess_);
    // The exact number is the transport's own, so the test asks only for a negative one and then
    // looks for that same number in the log.
    EXPECT_LT(rc, 0);
    EXPECT_NE(errorLog().find("could not be received, rc = " + std::to_string(rc)), std::string::npos);
    EXPECT_TRUE(sess_->sessIsInit(sess_));
    EXPECT_EQ(sess_->sessGetUint8(sess_, SESS_ERROR), 1);
}

// ---- Drains ----

TEST_F(TxnTest, QueryDrainStopsEachServerConfirmAndEndsAtEndTxn)
{
    // Five verbs, two of them Confirms. The drain must answer a Confirm, as the server waits for
    // it, and reply 2 tells the server to stop. The data between is dropped and the EndTxn ends
    // the drain without an answer.
    standin::scriptStream(*srv_, BACKQRY,
                          {serverVerb(BACKQRYRESP, 40), serverVerb(VB_CONFIRM), serverVerb(BACKQRYRESP, 7),
                           serverVerb(VB_CONFIRM), standin::endTxnVerb(1, 0)});
    ASSERT_EQ(sendHeaderOnly(BACKQRY), 0);
    unsigned long yields = testYieldCount();
    EXPECT_EQ(cuFlushServerStream(sess_), 0);
    // One yield for each of the five verbs read, the closing EndTxn included.
    EXPECT_EQ(testYieldCount() - yields, 5u);
    ASSERT_TRUE(pingRoundTrip()) << "nothing of the stream is left";
    EXPECT_EQ(received(), (std::vector<std::string>{"BackQry len=4", "ConfirmResp len=5 reply 2",
                                                    "ConfirmResp len=5 reply 2"}));
}

TEST_F(TxnTest, RestoreDrainRepliesAndEndsAtEndNoQueryRestore)
{
    for (u32 mediaWait : {1u, 0u}) {
        SCOPED_TRACE("media wait " + std::to_string(mediaWait));
        srv_->log().clear();
        // Decides whether the drain answers a MediaMount. Without the flag the verb is read and
        // dropped, and the expected list below is one entry shorter.
        sess_->sessSetBool(sess_, SESS_MEDIA_WAIT, mediaWait);
        // An EndTxn in the middle does not end this drain, unlike the query drain: it is answered
        // with vote 2 and reading goes on. EndNoQueryRestore is the end. All seven verbs are read
        // in both rounds, whether or not they get an answer.
        standin::scriptStream(*srv_, NOQUERYRESTORE,
                              {serverVerb(DATA, 100), serverVerb(VB_CONFIRM), serverVerb(VB_MEDIAMOUNT, 30),
                               standin::endTxnVerb(1, 0), serverVerb(VB_EXTENDED_DATA, 5000),
                               serverVerb(VB_BEGINTXN), serverVerb(VB_ENDNOQUERYRESTORE, 1)});
        ASSERT_EQ(sendHeaderOnly(NOQUERYRESTORE), 0);
        unsigned long yields = testYieldCount();
        EXPECT_EQ(cuFlushServer(sess_), 0);
        EXPECT_EQ(testYieldCount() - yields, 7u);
        ASSERT_TRUE(pingRoundTrip());
        std::vector<std::string> want = {"NoQueryRestore len=4", "ConfirmRespNum len=7 reply 2 count 0"};
        if (mediaWait)
            want.push_back("MediaMountResp len=5 reply 2");
        want.push_back("EndTxnResp len=6 vote 2 reason 0");
        EXPECT_EQ(received(), want);
    }
}

TEST_F(TxnTest, ADrainEndsWithTheCodeOfALostConnection)
{
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "query drain" : "restore drain");
        if (!sess_->sessIsSignedOn(sess_)) {
            ASSERT_EQ(openAndSignOn(sess_), 0);
        }
        // Sends one complete data verb and then closes. The drain thus gets past its first read
        // and meets the lost connection on the second, where it has to return the code instead of
        // reading on.
        srv_->setHandler(BACKQRY, [](standin::Session& s, const standin::Verb&) {
            s.send(serverVerb(DATA, 10));
            return HandlerResult::Close;
        });
        ASSERT_EQ(sendHeaderOnly(BACKQRY), 0);
        // Both drains can be started by the same query, as the handler sends the same bytes
        // whichever of them is reading.
        int rc = which == 0 ? cuFlushServerStream(sess_) : cuFlushServer(sess_);
        EXPECT_LT(rc, 0);
        EXPECT_TRUE(sess_->sessIsInit(sess_));
    }
}

// ---- End of a list ----

TEST_F(TxnTest, ListEndRule)
{
    constexpr int kLogMsg = 20101; // any catalog message with one int insert
    // The reason counts only with vote 2, so vote 3 with reason 5 is a normal end. With vote 2,
    // reason 2 is returned without a log line, 7 is returned and logged, and 0 becomes a protocol
    // error because it explains nothing.
    struct Case {
        u8 vote, reason;
        int rc;
        bool logged;
    } cases[] = {
        {1, 0, RC_FINISHED, false}, {3, 5, RC_FINISHED, false}, {2, 2, 2, false},
        {2, 7, 7, true},            {2, 0, RC_PROTOCOL_ERROR, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("vote " + std::to_string(c.vote) + " reason " + std::to_string(c.reason));
        // The log only grows, so its size before and after tells whether this one call wrote to
        // it.
        size_t before = errorLog().size();
        EXPECT_EQ(cuListEnd(c.vote, c.reason, kLogMsg), c.rc);
        EXPECT_EQ(errorLog().size() > before, c.logged);
    }
    Bytes endTxn = standin::endTxnVerb(2, 9);
    u8 vote = 0, reason = 0;
    EXPECT_EQ(cuReadEndTxn(endTxn.data(), (u32)endTxn.size(), &vote, &reason), 0);
    EXPECT_EQ(vote, 2);
    EXPECT_EQ(reason, 9);
    // The verb is 6 bytes long, 4 of header and one each for vote and reason. With 5 bytes
    // available the reason would lie outside the buffer, whatever the verb's own length field
    // says.
    EXPECT_EQ(cuReadEndTxn(endTxn.data(), 5, &vote, &reason), RC_PROTOCOL_ERROR) << "buffer shorter than the verb";
}

} // namespace
