// Test fixtures of the file-space verbs, tables and registration:
//  - StandInFixture: the started core (tests/support/testcore.h),
//    the storage-server stand-in with its file-space store and a session
//    opened to it without a sign-on (the store's default node NODE1 stands
//    for the signed-on node), or left for the test to sign on; helpers to read the error
//    log, list the verbs the stand-in received and check with a Ping round
//    trip that the stream is in step.
//  - ScriptedFixture: the same core and a session object whose send and
//    receive slots are a recorder and a script, so that each verb is checked
//    byte for byte and each reply is exactly the bytes the test gives.
// Statistics of file systems are taken directly (NFSTIMEOUT 0), not through
// the stat helper.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "filesys/ctable.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/optaccess.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "tests/support/testcore.h"
#include "tests/support/testopts.h"
#include "tests/support/testsignon.h"
#include "testserver/standin.h"
#include "testserver/svfs.h"
#include "testserver/svtxn.h"
#include "testserver/svverb.h"
#include "unixware/pstcp.h"
#include "tests/support/testfiles.h"

namespace fstest {

using Bytes = std::vector<u8>;
using namespace std::chrono_literals;

constexpr u8 PING = 24;
constexpr const char* NODE = "NODE1";

using ::readFile;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::string dump(const Bytes& b)
{
    std::string s;
    char t[4];
    for (u8 x : b) {
        std::snprintf(t, sizeof t, "%02X ", x);
        s += t;
    }
    return s;
}

// Core, catalog, error log and trace (tests/support/testcore.h), NFSTIMEOUT
// 0 and an option block for the session.
class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("fstest"));
        dir_ = core_.dir();
        errorLog_ = core_.errorLog();
        ASSERT_NE(optionObjectP, nullptr);
        optionObjectP->optionsP->NFStimeout = 0;
        opts_ = newTestOptions();
        ASSERT_NE(opts_, nullptr);
    }
    void TearDown() override
    {
        delete_SessionObject(sess_);
        sess_ = nullptr;
        std::free(opts_);
        core_.stop();
    }

    std::string errorLog() { return readFile(errorLog_); }

    TestCore core_;
    std::string dir_, errorLog_;
    optionBlock* opts_ = nullptr;
    SessionObject* sess_ = nullptr;
};

// A session opened to the stand-in.
class StandInFixture : public CoreFixture {
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        if (HasFatalFailure())
            return;
        waits_ = tcpSetTestWaits(TcpTestWaits{200, 1});
        standin::StandInConfig config;
        addTestNode(config, NODE);
        configure(config);
        srv_ = std::make_unique<standin::StandIn>(config);
        std::string error;
        ASSERT_TRUE(srv_->start(&error)) << error;
        opts_->tcpPortNum = srv_->port();
        std::snprintf(opts_->tcpServerAddr, sizeof opts_->tcpServerAddr, "127.0.0.1");
        std::snprintf(opts_->machineName, sizeof opts_->machineName, "%s", NODE);
        sess_ = new_SessionObject(opts_);
        ASSERT_NE(sess_, nullptr);
        if (!openSession_)
            return;
        sess_->sessFillSCBstartUp(sess_, "127.0.0.1", srv_->port(), NODE, 1, 0, "en_US");
        ASSERT_EQ(sess_->sessInit(sess_), 0);
        ASSERT_EQ(openAndSignOn(sess_), 0);
        signOnEntries_ = srv_->log().entries().size();
    }
    // The stand-in's configuration before it starts.
    virtual void configure(standin::StandInConfig&) {}
    void TearDown() override
    {
        delete_SessionObject(sess_);
        sess_ = nullptr;
        if (srv_)
            srv_->stop();
        srv_.reset();
        tcpSetTestWaits(waits_);
        CoreFixture::TearDown();
    }

    standin::FsScript& store() { return standin::fsScript(*srv_); }
    // A rule of owner granting NODE everything (file space 0, hl "*", ll
    // "/*" as they travel): the stand-in shows no other node's file spaces
    // and objects without one.
    void grantAll(const std::string& owner)
    {
        store().addRule(owner, standin::SvAccessRule{0, 11, NODE, "", 0, "\x18/", "\x18"});
    }

    // Ping answered by Ping: the stream is in step and the stand-in has
    // handled every verb sent before.
    bool pingRoundTrip()
    {
        u8 verb[4];
        cuSetHeader(verb, 4, PING);
        if (sess_->sessSendVerb(sess_, verb) != 0)
            return false;
        u8* buf = sess_->sessGetBufferP(sess_);
        return sess_->sessRecvVerb(sess_, buf) == 0 && cuVerbCode(buf) == PING;
    }

    // Names of the verbs the stand-in received after the fixture's own
    // sign-on, in order, without the transaction frame (BeginTxn, EndTxn)
    // and Ping.
    std::vector<std::string> received()
    {
        std::vector<std::string> out;
        auto entries = srv_->log().entries();
        for (size_t i = signOnEntries_; i < entries.size(); ++i)
            if (const standin::VerbLogEntry& e = entries[i];
                e.dir == standin::LogDir::In && e.code != VB_BEGINTXN && e.code != VB_ENDTXN && e.code != PING)
                out.push_back(e.name);
        return out;
    }
    // Empties the stand-in's log; received() then counts from its start.
    void clearLog()
    {
        srv_->log().clear();
        signOnEntries_ = 0;
    }
    // Summaries of the verbs of a code the stand-in received.
    std::vector<std::string> summaries(u32 code) { return srv_->log().summaries(code); }

    std::unique_ptr<standin::StandIn> srv_;
    size_t signOnEntries_ = 0; // log entries of the fixture's sign-on
    TcpTestWaits waits_{};
    bool openSession_ = true; // false: the test signs the session on itself
};

// A session opened to the stand-in and the server's file-space table of the
// session's node over it.
class ServerTableFixture : public StandInFixture {
protected:
    void SetUp() override
    {
        StandInFixture::SetUp();
        if (HasFatalFailure())
            return;
        table_ = new_CorrSTable(sess_, nullptr);
        ASSERT_NE(table_, nullptr);
    }
    void TearDown() override
    {
        delete_CorrSTable(table_);
        table_ = nullptr;
        StandInFixture::TearDown();
    }

    CorrSTable* table_ = nullptr;
};

// A session whose verbs go to a recorder and whose replies come from a script.
class ScriptedFixture : public CoreFixture {
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        if (HasFatalFailure())
            return;
        sess_ = new_SessionObject(opts_);
        ASSERT_NE(sess_, nullptr);
        sess_->sessFillSCBstartUp(sess_, "127.0.0.1", 1, NODE, 1, 0, "en_US");
        sess_->sessSendVerb = record;
        sess_->sessRecvVerb = reply;
        sent().clear();
        replies().clear();
    }

    static std::vector<Bytes>& sent()
    {
        static std::vector<Bytes> v;
        return v;
    }
    static std::deque<Bytes>& replies()
    {
        static std::deque<Bytes> q;
        return q;
    }
    static int record(SessionObject*, const u8* verb)
    {
        sent().emplace_back(verb, verb + GetTwo(verb));
        return 0;
    }
    // The next scripted reply; a lost connection when there is none.
    static int reply(SessionObject* sess, u8* buf)
    {
        if (replies().empty())
            return -50;
        Bytes b = replies().front();
        replies().pop_front();
        EXPECT_LE(b.size(), sessGetVerbBufferSize(sess));
        std::memcpy(buf, b.data(), b.size());
        return 0;
    }

    static Bytes endTxn(u8 vote, u8 reason) { return standin::endTxnVerb(vote, reason); }
    // The verbs sent, without the transaction frame.
    std::vector<Bytes> verbsSent()
    {
        std::vector<Bytes> out;
        for (const Bytes& b : sent())
            if (b.size() >= 4 && b[2] != VB_BEGINTXN && b[2] != VB_ENDTXN)
                out.push_back(b);
        return out;
    }
    std::vector<u8> codesSent()
    {
        std::vector<u8> out;
        for (const Bytes& b : sent())
            out.push_back(b[2]);
        return out;
    }
};

} // namespace fstest
