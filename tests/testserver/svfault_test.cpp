// The stand-in's fault plan against a signed-on client session: drops at the
// n-th verb of a code, of all verbs and of one connection, before the verb
// is handled and after it (its answer never sent), and the transaction
// after a Confirm the server declined.
// test-label: server
#include <gtest/gtest.h>

#include <string>

#include "protocol/cusignon.h"
#include "protocol/cutxn.h"
#include "tests/protocol/sessionkit.h"
#include "testserver/svfault.h"
#include "testserver/svtxn.h"

namespace {

constexpr u32 VB_PING = 24;

using When = standin::FaultPlan::When;

class SvFaultTest : public StandInSessionFixture {
protected:
    SvFaultTest() : StandInSessionFixture("svfault_test") {}
    void SetUp() override
    {
        StandInSessionFixture::SetUp();
        if (!HasFatalFailure())
            openSession(false);
    }
    standin::FaultPlan& plan() { return standin::faultPlan(*srv_); }
    bool logHas(const std::string& text)
    {
        for (const standin::VerbLogEntry& e : srv_->log().entries())
            if (e.summary.find(text) != std::string::npos)
                return true;
        return false;
    }
    size_t answers(u32 code)
    {
        size_t n = 0;
        for (const standin::VerbLogEntry& e : srv_->log().entries())
            n += e.dir == standin::LogDir::Out && e.code == code;
        return n;
    }
};

TEST_F(SvFaultTest, DropAtTheNthVerbOfACodeBeforeOrAfterHandling)
{
    for (When when : {When::Before, When::After}) {
        SCOPED_TRACE(when == When::Before ? "before" : "after");
        if (!sess_->sessIsSignedOn(sess_))
            openSession(false);
        EXPECT_EQ(cuPing(sess_), 0); // every verb of the sign-on seen
        srv_->log().clear();
        plan().clear();
        EXPECT_EQ(plan().verbsSeen(), 0u);
        plan().dropAtVerbOfCode(VB_PING, 2, when);
        EXPECT_EQ(cuPing(sess_), 0);
        EXPECT_LT(cuPing(sess_), 0);
        EXPECT_EQ(plan().dropsDone(), 1u);
        EXPECT_EQ(plan().verbsSeen(), 2u);
        // Handled before the drop: the second Ping was answered in the log
        // only when it went before, never on the wire.
        EXPECT_EQ(answers(VB_PING), 1u);
        EXPECT_TRUE(logHas(when == When::Before ? "before handling" : "instead of answering"));
    }
}

TEST_F(SvFaultTest, DropAtTheNthVerbOverAllAndOfOneConnection)
{
    // A Ping answered first: every verb of the sign-on has been seen.
    EXPECT_EQ(cuPing(sess_), 0);
    plan().dropAtVerb(2, When::Before);
    EXPECT_EQ(cuPing(sess_), 0);
    EXPECT_LT(cuPing(sess_), 0);

    openSession(false);
    EXPECT_EQ(cuPing(sess_), 0);
    const int conn = plan().lastConnection();
    const u64 seen = plan().lastConnectionVerbs();
    plan().dropAtVerbOfConnection(conn + 1, seen + 1, When::Before); // another connection: never strikes
    plan().dropAtVerbOfConnection(conn, seen + 2, When::Before);
    EXPECT_EQ(cuPing(sess_), 0);
    EXPECT_LT(cuPing(sess_), 0);
}

TEST_F(SvFaultTest, DeclinedConfirmEndsTheTransactionsData)
{
    standin::txnScript(*srv_).setConfirmReply(CU_REPLY_STOP);
    ASSERT_EQ(cuBeginTxn(sess_), 0);
    EXPECT_EQ(cuConfirm(sess_), 157);
    u8 vote = CU_VOTE_COMMIT, reason = 0;
    ASSERT_EQ(cuEndTxn(sess_, &vote, &reason), 0);
    EXPECT_EQ(vote, CU_VOTE_ABORT); // whatever the client voted
    EXPECT_EQ(reason, 0);

    // A scripted commit still commits.
    standin::txnScript(*srv_).queueEndTxn(CU_VOTE_COMMIT, 0);
    ASSERT_EQ(cuBeginTxn(sess_), 0);
    EXPECT_EQ(cuConfirm(sess_), 157);
    vote = CU_VOTE_COMMIT;
    ASSERT_EQ(cuEndTxn(sess_, &vote, &reason), 0);
    EXPECT_EQ(vote, CU_VOTE_COMMIT);

    // A data verb after the declined Confirm ends the connection.
    ASSERT_EQ(cuBeginTxn(sess_), 0);
    EXPECT_EQ(cuConfirm(sess_), 157);
    u8 data[5] = {0, 5, 7, 0xA5, 0};
    EXPECT_EQ(sess_->sessSendVerb(sess_, data), 0);
    EXPECT_LT(cuPing(sess_), 0);
    EXPECT_TRUE(logHas("declined a Confirm; closing"));
}

} // namespace
