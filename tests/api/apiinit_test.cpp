// Set-up, initialisation and termination of the programming interface
// against the stand-in: sign-on with the kept password and a wrong one, the
// options string, the set-up rules, the session information and several
// handles in multi-thread mode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "api/apiinit.h"
#include "api/apiopt.h"
#include "api/apilogin.h"
#include "runtime/optobj.h"
#include "runtime/psmutex.h"
#include "tests/support/testhooks.h"
#include "testserver/standin.h"

namespace {

class ApiInitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testSetLoginCallback(apiLoginCallback);
        char tmpl[512];
        // mkdtemp overwrites the six X in place, so the template must be a writable array.
        // TempDir() already ends in a separator, hence no slash before "apiinit".
        std::snprintf(tmpl, sizeof tmpl, "%sapiinit.XXXXXX", testing::TempDir().c_str());
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The install directory: the built catalog and a system options file.
        ASSERT_EQ(symlink(BVT_TEST_INSTALL_DIR "/en_US", (dir_ + "/en_US").c_str()), 0);
        setenv("LC_ALL", "C", 1);
        setenv("BVTI_DIR", dir_.c_str(), 1);
        // A BVTI_CONFIG inherited from the calling shell could point the tests at another options
        // file.
        unsetenv("BVTI_CONFIG");
        setenv("BVTI_LOG", dir_.c_str(), 1);

        standin::StandInConfig cfg;
        cfg.authentication = 1;
        cfg.nodes = {standin::NodeEntry{"NODE1", "secret", false, false, ""},
                     standin::NodeEntry{"NODE2", "other", false, false, ""}};
        for (const char* node : {"NODE1", "NODE2"}) {
            standin::SvPolicySet ps;
            ps.node = node;
            ps.defaultClass = "STANDARD";
            ps.defaultId = 1;
            standin::SvMgmtClass mc;
            mc.name = "STANDARD";
            mc.id = 1;
            ps.classes = {mc};
            cfg.policySets.push_back(ps);
        }
        // The option layer takes ports 1000 to 32767 only.
        for (u16 port = static_cast<u16>(20000 + getpid() % 10000), tries = 0; tries < 50; ++port, ++tries) {
            cfg.port = port;
            srv_ = std::make_unique<standin::StandIn>(cfg);
            if (srv_->start())
                break;
            srv_.reset();
        }
        // Ends SetUp here on failure, since writeSystemFile reads the port through srv_.
        ASSERT_TRUE(srv_);
        writeSystemFile("");
    }
    void TearDown() override
    {
        // TearDown also runs after a SetUp that failed early, when there may be no server.
        if (srv_)
            srv_->stop();
        testSetLoginCallback(nullptr);
        // A non-fatal check, so that the directory is removed even when state was left behind.
        EXPECT_EQ(optionObjectP, nullptr) << "the process state is torn down";
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Replaces the whole file. The extra text lands below TCPPORT in the same server entry and
    // must bring its own line end. A test that needs another setting calls this before its first
    // bvtInit.
    void writeSystemFile(const std::string& extra)
    {
        std::ofstream f(dir_ + "/bvt.sys");
        f << "SERVERNAME STANDIN\n  COMMMETHOD TCPIP\n  TCPSERVERADDRESS 127.0.0.1\n  TCPPORT " << srv_->port()
          << "\n" << extra;
    }
    // A log that does not exist reads as an empty string, so a test for absent text also has to
    // show that some expected text is present.
    std::string errorLog() const
    {
        std::ifstream f(dir_ + "/bvierror.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    std::string dir_;
    std::unique_ptr<standin::StandIn> srv_;
    VerRelLev ver_{3, 1, 8};
};

// Follows one handle from sign-on to termination. The node is passed as "node1" and must come back
// as "NODE1", both in the options and in the session information.
TEST_F(ApiInitTest, InitSignsOnAndTerminateTearsDown)
{
    u32 h = 0;
    ASSERT_EQ(bvtInit(&h, &ver_, "node1", nullptr, "secret", "TESTAPP", nullptr, "-FROMOWNER=ann"), 0);
    EXPECT_NE(h, 0u);
    ASSERT_NE(optionObjectP, nullptr);
    EXPECT_STREQ(optionObjectP->optionsP->fromOwner, "ann");
    EXPECT_STREQ(optionObjectP->optionsP->machineName, "NODE1");

    SessionInfo info{};
    info.version = 2;
    ASSERT_EQ(bvtQuerySessInfo(h, &info), 0);
    EXPECT_STREQ(info.id, "NODE1");
    EXPECT_STREQ(info.nodeType, "TESTAPP");
    EXPECT_STREQ(info.serverName, "STANDIN");
    EXPECT_EQ(info.serverPort, srv_->port());
    EXPECT_EQ(info.serverVer, 3);
    EXPECT_EQ(info.fsdelim, '/');
    EXPECT_STREQ(info.domainName, "STANDARD");
    EXPECT_STREQ(info.dfltMCName, "STANDARD");
    EXPECT_EQ(info.maxObjPerTxn, 256);
    // With one handle open, h + 1 is a number that was not given out.
    EXPECT_EQ(bvtQuerySessInfo(h + 1, &info), API_RC_BAD_HANDLE);

    u32 second = 0;
    EXPECT_EQ(bvtInit(&second, &ver_, "node1", nullptr, "secret", nullptr, nullptr, nullptr), API_RC_BAD_SEQUENCE)
        << "one implicitly set-up handle at a time";
    EXPECT_EQ(second, 0u);

    EXPECT_EQ(bvtTerminate(h), 0);
    EXPECT_EQ(optionObjectP, nullptr);
    EXPECT_EQ(bvtQuerySessInfo(h, &info), API_RC_BAD_HANDLE);
}

// Whichever stage refuses the call, whether the argument checks, the options string or the server,
// bvtInit has to undo what it had built up: no handle, no option object and no anchor.
TEST_F(ApiInitTest, FailedInitLeavesNoHandleAndNoProcessState)
{
    // Must outlive the table below, which keeps just the pointer from c_str().
    const std::string longPassword(65, 'p');
    struct Case {
        const char* what;
        const char* node;
        const char* password;
        const char* options;
        int rc;
    } cases[] = {
        {"wrong password", "node1", "wrong", nullptr, RC_BAD_PASSWORD},
        {"password of 65 characters", "node1", longPassword.c_str(), nullptr, API_RC_PASSWORD_TOO_LONG},
        {"node of 65 characters", "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN", "secret", nullptr,
         OPT_RC_BAD_VALUE},
        {"refused options string", "node1", "secret", "-FASTQUERYBACKUP=maybe", OPT_RC_BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at 77 so that the zero found afterwards proves that bvtInit wrote it.
        u32 h = 77;
        EXPECT_EQ(bvtInit(&h, &ver_, c.node, nullptr, c.password, nullptr, nullptr, c.options), c.rc);
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(optionObjectP, nullptr);
        EXPECT_EQ(globalAnchor, nullptr);
    }
}

// With PASSWORDACCESS GENERATE a node name and an owner name are each refused with a code of their
// own. Neither call opens a handle, so there is nothing to terminate, and the check in TearDown
// covers what the refusals leave behind.
TEST_F(ApiInitTest, GeneratedPasswordsRefuseNodeAndOwner)
{
    writeSystemFile("  PASSWORDACCESS GENERATE\n");
    u32 h = 0;
    EXPECT_EQ(bvtInit(&h, &ver_, "node1", nullptr, "secret", nullptr, nullptr, nullptr), API_RC_NODE_WITH_GENERATE);
    EXPECT_EQ(bvtInit(&h, &ver_, nullptr, "ann", "secret", nullptr, nullptr, nullptr), API_RC_OWNER_WITH_GENERATE);
    EXPECT_EQ(h, 0u);
}

TEST_F(ApiInitTest, MissingSystemOptionsFileIsReported)
{
    std::remove((dir_ + "/bvt.sys").c_str());
    u32 h = 0;
    EXPECT_EQ(bvtInit(&h, &ver_, "node1", nullptr, "secret", nullptr, nullptr, nullptr), API_RC_NO_SYSTEM_OPTIONS);
    const std::string log = errorLog();
    EXPECT_NE(log.find("bvt.sys"), std::string::npos) << log;
    EXPECT_NE(log.find("system options file is missing"), std::string::npos) << log;
}

// The empty FROMNODE value makes the string fail, while the password stands in the same text that
// an error record could quote. Finding "OPTIONS STRING" first shows that a record was written at
// all.
TEST_F(ApiInitTest, OptionsStringErrorNeverLogsThePassword)
{
    u32 h = 0;
    EXPECT_EQ(bvtInit(&h, &ver_, "node1", nullptr, "secret", nullptr, nullptr, "-PASSWORD=Hush1secret -FROMNODE="),
              OPT_RC_BAD_VALUE);
    const std::string log = errorLog();
    EXPECT_NE(log.find("OPTIONS STRING"), std::string::npos) << log;
    EXPECT_EQ(log.find("Hush1secret"), std::string::npos) << log;
}

// After an explicit set-up the process state belongs to the caller: several handles may be open at
// once, and the state outlives the last of them until bvtCleanUp.
TEST_F(ApiInitTest, SetUpRulesAndSeveralHandlesInMultiThreadMode)
{
    ASSERT_EQ(bvtSetUp(1, nullptr), 0);
    EXPECT_EQ(bvtSetUp(1, nullptr), API_RC_BAD_SEQUENCE);
    EXPECT_EQ(bIsSingleThread, 0);

    u32 a = 0, b = 0;
    // FROMNODE goes to the first handle only; the process options are checked below to be still
    // without it.
    ASSERT_EQ(bvtInit(&a, &ver_, "node1", nullptr, "secret", nullptr, nullptr, "-FROMNODE=NODE2"), 0);
    ASSERT_EQ(bvtInit(&b, &ver_, "node2", nullptr, "other", nullptr, nullptr, nullptr), 0);
    EXPECT_NE(a, b);

    SessionInfo ia{}, ib{};
    ASSERT_EQ(bvtQuerySessInfo(a, &ia), 0);
    ASSERT_EQ(bvtQuerySessInfo(b, &ib), 0);
    EXPECT_STREQ(ia.id, "NODE1");
    EXPECT_STREQ(ib.id, "NODE2");
    EXPECT_STREQ(optionObjectP->optionsP->fromNode, "") << "a handle's options string stays its own";

    // The refused clean-up must leave everything in place, as both handles are still terminated
    // normally after it.
    EXPECT_EQ(bvtCleanUp(1), API_RC_BAD_SEQUENCE) << "handles are open";
    ASSERT_NE(optionObjectP, nullptr);
    EXPECT_EQ(bvtTerminate(a), 0);
    EXPECT_EQ(bvtTerminate(b), 0);
    EXPECT_NE(optionObjectP, nullptr) << "an explicit set-up ends only with bvtCleanUp";
    EXPECT_EQ(bvtCleanUp(1), 0);
    EXPECT_EQ(bIsSingleThread, 1);
}

// Without a set-up bvtQueryCliOptions makes one and ends it within the call. While a handle is
// open it is refused, and the options are read through the handle with bvtQuerySessOptions
// instead.
TEST_F(ApiInitTest, OptionQueriesOfTheProcessAndOfAHandle)
{
    ApiOptions o{};
    ASSERT_EQ(bvtQueryCliOptions(&o), 0);
    EXPECT_EQ(optionObjectP, nullptr) << "the implicit set-up ends within the call";
    EXPECT_STREQ(o.serverName, "STANDIN");
    EXPECT_EQ(o.commMethod, 1);
    EXPECT_STREQ(o.serverAddress, "127.0.0.1");
    EXPECT_STREQ(o.dsmiDir, dir_.c_str());

    u32 h = 0;
    ASSERT_EQ(bvtInit(&h, &ver_, "node1", nullptr, "secret", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(bvtQueryCliOptions(&o), API_RC_BAD_SEQUENCE) << "a handle is open";
    ApiOptions s{};
    ASSERT_EQ(bvtQuerySessOptions(h, &s), 0);
    EXPECT_STREQ(s.nodeName, "NODE1");
    EXPECT_EQ(s.passwordAccess, 0u);
    EXPECT_EQ(bvtTerminate(h), 0);
}

// Each row has one bad argument; where the new password is at fault the old one is the right one,
// so the code can come from nothing else. The last call shows that the refusals leave the handle
// usable for termination.
TEST_F(ApiInitTest, ChangePasswordRefusalsComeBeforeTheServer)
{
    u32 h = 0;
    ASSERT_EQ(bvtInit(&h, &ver_, "node1", nullptr, "secret", nullptr, nullptr, nullptr), 0);
    const std::string tooLong(65, 'x');
    struct Case {
        const char* oldPw;
        const char* newPw;
        int rc;
    } cases[] = {
        {nullptr, "new1", API_RC_OLD_PASSWORD_MISSING},
        {"secret", "", API_RC_NEW_PASSWORD_MISSING},
        {tooLong.c_str(), "new1", API_RC_PASSWORD_TOO_LONG},
        {"secret", tooLong.c_str(), API_RC_PASSWORD_TOO_LONG},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bvtChangePW(h, c.oldPw, c.newPw), c.rc);
    EXPECT_EQ(bvtTerminate(h), 0);
}

TEST_F(ApiInitTest, ExpiredPasswordKeepsTheHandleForTerminate)
{
    // The replacement server must come up on the port that bvt.sys already names. The old one is
    // therefore stopped first, and its configuration is reused with only NODE1 marked as expired.
    srv_->stop();
    standin::StandInConfig cfg = srv_->config();
    cfg.nodes[0].expired = true;
    srv_ = std::make_unique<standin::StandIn>(cfg);
    ASSERT_TRUE(srv_->start());
    u32 h = 0;
    // Unlike the failures tested above, this return code comes with a handle, which the caller
    // still has to terminate.
    EXPECT_EQ(bvtInit(&h, &ver_, "node1", nullptr, "secret", nullptr, nullptr, nullptr), RC_PASSWORD_EXPIRED);
    EXPECT_NE(h, 0u) << "the handle stays open";
    ApiOptions o{};
    EXPECT_EQ(bvtQuerySessOptions(h, &o), 0) << "in the idle state";
    EXPECT_EQ(bvtTerminate(h), 0);
}

TEST_F(ApiInitTest, TheTraceShowsTheCallsButNoPassword)
{
    const std::string trace = dir_ + "/api.trace";
    const std::string options = "-TRACEFILE=" + trace + " -TRACEFLAGS=API -PASSWORD=Hush2secret";
    u32 h = 0;
    ASSERT_EQ(bvtInit(&h, &ver_, "node1", nullptr, "secret", nullptr, nullptr, options.c_str()), 0);
    EXPECT_EQ(bvtChangePW(h, "secret", ""), API_RC_NEW_PASSWORD_MISSING);
    EXPECT_EQ(bvtTerminate(h), 0);
    std::ifstream f(trace);
    const std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_NE(text.find("bvtInit: node parm = node1."), std::string::npos) << text;
    EXPECT_NE(text.find("bvtChangePW EXIT: rc = >2030<."), std::string::npos) << text;
    // One search covers the password given to bvtInit, the one given to bvtChangePW and
    // "Hush2secret" from the options string, since that contains "secret" too.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST(ApiVersion, IsThreeOneEight)
{
    VerRelLev v{};
    bvtQueryApiVersion(&v);
    EXPECT_EQ(v.version, 3);
    EXPECT_EQ(v.release, 1);
    EXPECT_EQ(v.level, 8);
}

} // namespace
