// A started core, the storage-server stand-in (with the test node) and a
// session signed on to it
// with the standard or the large verb buffer, for tests of verb streams that
// need a real connection. A test configures the stand-in (configure) before
// it starts, opens the session itself (openSession) and may open it again
// with the other buffer size; closeSession waits until the stand-in has
// ended the connection, so that its log is complete.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "tests/support/testcore.h"
#include "tests/support/testopts.h"
#include "tests/support/testsignon.h"
#include "testserver/svfs.h"
#include "testserver/standin.h"
#include "testserver/svlog.h"
#include "unixware/pstcp.h"

class StandInSessionFixture : public ::testing::Test {
protected:
    explicit StandInSessionFixture(const char* name) : name_(name) {}

    void SetUp() override
    {
        ASSERT_TRUE(core_.start(name_));
        waits_ = tcpSetTestWaits(TcpTestWaits{200, 1});
        standin::StandInConfig config;
        addTestNode(config);
        configure(config);
        srv_ = std::make_unique<standin::StandIn>(config);
        std::string error;
        ASSERT_TRUE(srv_->start(&error)) << error;
    }
    void TearDown() override
    {
        closeSession();
        if (srv_)
            srv_->stop();
        srv_.reset();
        tcpSetTestWaits(waits_);
        core_.stop();
    }
    // The stand-in's configuration before it starts.
    virtual void configure(standin::StandInConfig&) {}

    // A signed-on session; large: the large verb buffer and extended verbs.
    void openSession(bool large)
    {
        closeSession();
        opts_ = newTestOptions(srv_->port());
        ASSERT_NE(opts_, nullptr);
        opts_->useExtendedDataVerb = large ? 1 : 0;
        sess_ = new_SessionObject(opts_);
        ASSERT_NE(sess_, nullptr);
        sess_->sessFillSCBstartUp(sess_, "127.0.0.1", srv_->port(), "NODE1", 1, large ? 1 : 0, "en_US");
        ASSERT_EQ(sess_->sessInit(sess_), 0);
        ASSERT_EQ(openAndSignOn(sess_), 0);
        ASSERT_TRUE(sess_->sessIsSignedOn(sess_));
        ASSERT_EQ(sess_->sessGetBool(sess_, SESS_EXTENDED_VERBS) != 0, large);
    }
    void closeSession()
    {
        if (sess_ != nullptr) {
            if (sess_->sessIsSignedOn(sess_))
                sess_->sessClose(sess_);
            delete_SessionObject(sess_);
            waitForNoConnection();
        }
        sess_ = nullptr;
        std::free(opts_);
        opts_ = nullptr;
    }
    // Client verbs of the code the stand-in received.
    size_t verbsIn(u32 code)
    {
        size_t n = 0;
        for (const standin::VerbLogEntry& e : srv_->log().entries())
            n += e.dir == standin::LogDir::In && e.code == code;
        return n;
    }
    void waitForNoConnection()
    {
        for (int i = 0; i < 500 && srv_->activeConnections() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const char* name_;
    TestCore core_;
    std::unique_ptr<standin::StandIn> srv_;
    optionBlock* opts_ = nullptr;
    SessionObject* sess_ = nullptr;
    TcpTestWaits waits_{};
};

// The stand-in's configuration: the node's policy set with one management
// class.
inline void addPolicyClass(standin::StandInConfig& config, const char* node, const char* className, u32 classId,
                           u32 groupId = 0)
{
    standin::SvPolicySet set;
    set.node = node;
    standin::SvMgmtClass mc;
    mc.name = className;
    mc.id = classId;
    if (groupId != 0) {
        mc.hasBackup = mc.hasArchive = true;
        mc.backup.id = mc.archive.id = groupId;
    }
    set.classes.push_back(mc);
    config.policySets.push_back(set);
}

// A file space of the node among the stand-in's.
inline void addNodeFileSpace(standin::StandIn& server, const char* node, u32 fsID, const char* name)
{
    standin::SvFileSpace fs;
    fs.fsID = fsID;
    fs.name = name;
    standin::fsScript(server).addFileSpace(node, fs);
}
