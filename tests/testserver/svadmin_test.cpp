// The stand-in's administrative sessions seen from a real administrator's
// sign-on through the session layer: a well-formed AdmCmd is answered and
// logged with its flags, deciphered under the session key; malformed ones,
// and AdmCmd on a console session, end the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "protocol/cusignon.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/util.h"
#include "tests/support/testcore.h"
#include "tests/support/testopts.h"
#include "testserver/standin.h"
#include "testserver/svadmin.h"
#include "unixware/pstcp.h"

using namespace standin;

namespace {

class SvAdminTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("svadmin_test"));
        waits_ = tcpSetTestWaits(TcpTestWaits{200, 1}); // a closed peer is seen at once
        StandInConfig cfg;
        cfg.nodes.push_back(NodeEntry{"BOSS", "PW", true, false, ""});
        cfg.authentication = 1;
        srv_ = std::make_unique<StandIn>(cfg);
        ASSERT_TRUE(srv_->start());
    }
    void TearDown() override
    {
        // The session goes first, then the options it was created with, then the server. A test
        // that has already released the session leaves a null pointer, which is skipped here, and
        // free() accepts null as well.
        if (sess_ != nullptr)
            delete_SessionObject(sess_);
        std::free(opts_);
        srv_->stop();
        tcpSetTestWaits(waits_);
        core_.stop();
    }
    // A signed-on administrative session of the kind.
    void signOn(u8 kind)
    {
        opts_ = newTestOptions(srv_->port());
        std::snprintf(opts_->machineName, sizeof opts_->machineName, "BOSS");
        std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "PW");
        sess_ = new_SessionObject(opts_);
        ASSERT_NE(sess_, nullptr);
        // The session type, kind and match characters have to be set before CheckSession(), which
        // carries out the sign-on with them.
        sess_->sessSetUint8(sess_, SESS_SESSION_TYPE, SESS_TYPE_ADMIN);
        sess_->sessSetUint8(sess_, SESS_SIGNON_KIND, kind);
        sess_->sessFillSCBadmin(sess_, '*', '?', 1);
        ASSERT_EQ(CheckSession(sess_, 0), 0);
        ASSERT_EQ(sess_->sessGetUint8(sess_, SESS_AUTHENTICATED), 1);
    }
    // Sends an AdmCmd laid out by hand; text enciphered as the client does.
    int send(const std::string& text, u16 offset, u16 lengthField, u8 commit, u8 confirm, int extra = 0)
    {
        // The session's own buffer serves for the command and then for the reply, so after a
        // successful send() a caller reads the answer from the same place.
        u8* v = sess_->sessGetBufferP(sess_);
        std::memset(v, 0, 10);
        // The offset and length are stored as the caller gives them, without a check against the
        // text, so that a case can make them disagree with it.
        SetTwo(v + 4, offset);
        SetTwo(v + 6, lengthField);
        v[8] = commit;
        v[9] = confirm;
        std::memcpy(v + 10, text.data(), text.size());
        // Only the text is enciphered and the ten bytes in front of it stay readable. For "query
        // text" the verb is 10 + 10 = 20 bytes long.
        svEncipher(v + 10, text.size());
        SetTwo(v, (u16)(10 + text.size() + extra));
        v[2] = 0xF0;
        v[3] = 0xA5;
        // A refusal may show up when sending or when receiving. Either gives a nonzero result, and
        // the tests do not distinguish them.
        if (int rc = sess_->sessSendVerb(sess_, v))
            return rc;
        return sess_->sessRecvVerb(sess_, v);
    }
    void svEncipher(u8* data, size_t n);
    bool closedWith(const std::string& why)
    {
        // The log is polled up to 500 times with 10 ms between, about 5 seconds, because the
        // client can notice the end of the connection before the reason is logged.
        for (int i = 0; i < 500; ++i) {
            for (const VerbLogEntry& e : srv_->log().entries())
                if (e.summary.find(why) != std::string::npos)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TestCore core_;
    std::unique_ptr<StandIn> srv_;
    optionBlock* opts_ = nullptr;
    SessionObject* sess_ = nullptr;
    TcpTestWaits waits_{};
};

} // namespace

#include "protocol/crypt.h"

void SvAdminTest::svEncipher(u8* data, size_t n)
{
    // Works in place and keeps the length, which the verb's length fields take from the plain
    // text.
    CryptObj* c = new_CryptObj();
    c->desCipherData(c, DES_ENCIPHER, sess_->sessGetSessKey(sess_), desFixedIV.b, data, (u32)n);
    delete_CryptObj(c);
}

TEST_F(SvAdminTest, AWellFormedCommandIsAnsweredAndLoggedWithItsFlags)
{
    signOn(SIGNON_KIND_ADMIN);
    ASSERT_EQ(send("query text", 0, 10, 0, 1), 0);
    EXPECT_EQ(sess_->sessGetBufferP(sess_)[2], 0xF1);
    std::vector<AdmLogEntry> log = adminScript(*srv_).log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "query text");
    EXPECT_EQ(log[0].commit, 0);
    EXPECT_EQ(log[0].confirm, 1);
}

TEST_F(SvAdminTest, MalformedCommandsEndTheConnection)
{
    // Each row breaks one rule. In the second the length says 3 for four characters, while in the
    // last 1501 matches the text exactly and only its size is too great.
    struct Case {
        const char* name;
        std::string text;
        u16 offset, length;
        u8 commit, confirm;
        const char* why;
    } cases[] = {
        {"offset not 0", "abc", 1, 3, 1, 0, "malformed AdmCmd"},
        {"length not the rest", "abcd", 0, 3, 1, 0, "malformed AdmCmd"},
        {"commit flag 2", "abc", 0, 3, 2, 0, "AdmCmd flags 2"},
        {"text over 1500", std::string(1501, 'a'), 0, 1501, 1, 0, "malformed AdmCmd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signOn(SIGNON_KIND_ADMIN);
        EXPECT_NE(send(c.text, c.offset, c.length, c.commit, c.confirm), 0);
        EXPECT_TRUE(closedWith(c.why));
        // The connection is spent after a refusal, so the next row signs on anew. The pointers are
        // cleared because TearDown() releases whatever they still hold.
        delete_SessionObject(sess_);
        sess_ = nullptr;
        std::free(opts_);
        opts_ = nullptr;
        // Three rows expect the same words, "malformed AdmCmd". Without clearing the log, an
        // earlier row's entry would satisfy the check of a later one.
        srv_->log().clear();
    }
}

TEST_F(SvAdminTest, AConsoleSessionGetsItsStreamAndMayNotSendCommands)
{
    signOn(SIGNON_KIND_ADMIN_CONSOLE);
    u8* v = sess_->sessGetBufferP(sess_);
    // The stream arrives without a command and has to be read first. Otherwise the receive inside
    // send() would take it for the answer and return 0.
    ASSERT_EQ(sess_->sessRecvVerb(sess_, v), 0);
    EXPECT_EQ(v[2], 0xF1); // the console stream
    EXPECT_NE(send("query text", 0, 10, 1, 0), 0);
    EXPECT_TRUE(closedWith("AdmCmd outside an administrative command session"));
}

TEST_F(SvAdminTest, AnAdministratorsSignOnWithoutItsMatchCharactersIsRefused)
{
    opts_ = newTestOptions(srv_->port());
    std::snprintf(opts_->machineName, sizeof opts_->machineName, "BOSS");
    std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "PW");
    sess_ = new_SessionObject(opts_);
    sess_->sessSetUint8(sess_, SESS_SESSION_TYPE, SESS_TYPE_ADMIN);
    sess_->sessSetUint8(sess_, SESS_SIGNON_KIND, SIGNON_KIND_ADMIN);
    // The sign-on differs from signOn() in leaving out sessFillSCBadmin(), so it fails before any
    // command is sent.
    EXPECT_NE(CheckSession(sess_, 0), 0);
    EXPECT_TRUE(closedWith("administrative sign-on mode 0"));
}
