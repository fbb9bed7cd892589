// The session through the trusted agent against the storage-server
// stand-in: sign-on with the password from the password file, verbs through
// the session's buffer and through the small verb buffer, close and
// terminate; the agent's death while the client waits; the refused request
// code; a second initialise while the agent runs; the checks of the agent
// program before any fork; and the control block's semaphore word.
// test-label: server
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "protocol/cusignon.h"
#include "protocol/cutxn.h"
#include "protocol/pwcrypt.h"
#include "protocol/pwfile.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "protocol/tca.h"
#include "runtime/bvtmem.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "testserver/standin.h"
#include "tests/support/agentinstall.h"
#include "tests/support/testcore.h"
#include "tests/support/testhooks.h"
#include "unixware/psshm.h"
#include "unixware/pstcp.h"
#include "tests/support/testfiles.h"

#ifndef BVT_TEST_BVTTCA_DIR
#error "the build defines BVT_TEST_BVTTCA_DIR"
#endif

namespace {

using namespace std::chrono_literals;
using standin::LogDir;
using standin::NodeEntry;
using standin::StandIn;
using standin::StandInConfig;
using standin::VerbLogEntry;

// The directory macro is joined to the name with no separator, so the build must define it with a
// trailing slash.
const std::string kAgent = std::string(BVT_TEST_BVTTCA_DIR) + "bvttca";

class TcaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip ends SetUp here but TearDown still runs, so it can meet srv_ and opts_ while they
        // are null.
        if (geteuid() != 0)
            GTEST_SKIP() << "the agent program must be set-user-id root, which only root can arrange";
        // A copy of the test build, set-user-id in a directory only root may enter.
        ASSERT_TRUE(install_.make(kAgent, 0700));
        ASSERT_TRUE(core_.start("tca_test"));
        pwDir_ = core_.dir() + "/pw";
        ASSERT_EQ(mkdir(pwDir_.c_str(), 0700), 0);
        // The system information outlives the test. Its directory string is freed before it is
        // replaced, so the value put there must be a heap copy; the next test's SetUp frees the
        // one set here.
        SystemInfo* si = kxGetSystemInfo();
        BVT_FREE(si->programDir);
        si->programDir = BVT_STRDUP(install_.dir().c_str());
        // The call hands back the waits that were in force, and TearDown puts them back.
        waits_ = tcpSetTestWaits(TcpTestWaits{200, 1});

        // Allocated with calloc because TearDown releases it with free; the block is zeroed before
        // the defaults are applied.
        opts_ = static_cast<optionBlock*>(std::calloc(1, sizeof(optionBlock)));
        optDefaultsCtx ctx{};
        ASSERT_EQ(optSetBlockDefaults(opts_, 1, &ctx), 0);
        opts_->commMethod = 1;
        opts_->passwordAccess = 1;
        std::snprintf(opts_->tcpServerAddr, sizeof opts_->tcpServerAddr, "127.0.0.1");
        std::snprintf(opts_->machineName, sizeof opts_->machineName, "NODE1");
        std::snprintf(opts_->kx_pw, sizeof opts_->kx_pw, "%s", pwDir_.c_str());
        std::snprintf(opts_->serverName, sizeof opts_->serverName, "SRV1");
        std::snprintf(opts_->error_log, sizeof opts_->error_log, "%s", core_.errorLog().c_str());
        std::snprintf(opts_->kx_dir, sizeof opts_->kx_dir, "%s", BVT_TEST_INSTALL_DIR);

        cfg_.serverName = "STANDIN";
        // expired() is asked here, before the test body runs, so a test chooses an expired node
        // through its name and not through a call.
        cfg_.nodes = {NodeEntry{"NODE1", "secret", false, expired(), ""}};
        cfg_.authentication = 1;
        std::string error;
        srv_ = AgentInstall::startStandIn(cfg_, &error);
        ASSERT_TRUE(srv_) << error;
        opts_->tcpPortNum = srv_->port();
        ASSERT_TRUE(install_.writeSystemOptions(AgentInstall::stanza("SRV1", srv_->port(), pwDir_)));
        writePasswordFile("secret");
        // From here on new_SessionObject builds sessions that go through the agent, until
        // filePassword() or TearDown clears the flag.
        tcaSetForceAgent(1);
    }
    void TearDown() override
    {
        tcaSetForceAgent(0);
        // The session goes before the option block is freed, because deleting it can copy options
        // from the control block back into opts_.
        delete_SessionObject(sess_);
        sess_ = nullptr;
        if (srv_)
            srv_->stop();
        srv_.reset();
        std::free(opts_);
        tcpSetTestWaits(waits_);
        core_.stop();
        install_.remove();
    }

    // A test whose name ends in "Expired" gets a node whose password has expired.
    static bool expired()
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The length test keeps size() - 7 from wrapping below zero, which would make compare
        // throw. For a name ending in "WhenExpired" the last seven characters are "Expired" and
        // the result is true.
        return name.size() > 7 && name.compare(name.size() - 7, 7, "Expired") == 0;
    }
    // The password the file holds, read by a session of this process.
    std::string filePassword()
    {
        // The flag is cleared only around the construction, since that is where the kind of
        // session is chosen. It is left at 1 whatever it was before, so this is for use after
        // SetUp.
        tcaSetForceAgent(0);
        SessionObject* s = new_SessionObject(opts_);
        tcaSetForceAgent(1);
        EXPECT_NE(s, nullptr);
        // The password is copied into a string before the session that holds it is deleted.
        std::string pw = psReadPswdFile(s) == 0 ? s->sessGetPasswordAddr(s) : "(unreadable)";
        delete_SessionObject(s);
        return pw;
    }
    // The node's password file, written by a session of this process.
    void writePasswordFile(const char* password)
    {
        // Uses the force flag as it stands: SetUp calls this before the flag is set, the file
        // ownership test afterwards.
        SessionObject* s = new_SessionObject(opts_);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->sessGetpswdFIp(s), nullptr);
        s->sessSetPassword(s, password);
        EXPECT_EQ(psWritePswdFile(s), 0);
        delete_SessionObject(s);
    }
    // Overwrites sess_ without deleting an earlier session, so a test that needs a second one must
    // delete the first. A failure here does not stop the test; callers must check for null.
    SessionObject* agentSession()
    {
        sess_ = new_SessionObject(opts_);
        EXPECT_NE(sess_, nullptr);
        return sess_;
    }
    // A session signed on through the agent.
    SessionObject* signedOn()
    {
        SessionObject* s = agentSession();
        if (s == nullptr)
            return nullptr;
        // These checks are not fatal: a session whose sign-on failed is still returned, with the
        // failure recorded.
        EXPECT_EQ(Logon(s), 0);
        EXPECT_TRUE(s->sessIsSignedOn(s));
        return s;
    }
    size_t received(u32 code)
    {
        size_t n = 0;
        for (const VerbLogEntry& e : srv_->log().entries())
            if (e.dir == LogDir::In && e.code == code)
                ++n;
        return n;
    }
    // Looks the block up through sess_ on each call, so it may be used only while sess_ holds a
    // live session.
    TcaControlBlock* block() { return tcaGetBlock(sess_); }

    AgentInstall install_;
    TestCore core_;
    StandInConfig cfg_;
    std::string pwDir_;
    std::unique_ptr<StandIn> srv_;
    optionBlock* opts_ = nullptr;
    SessionObject* sess_ = nullptr;
    TcpTestWaits waits_{};
};

TEST_F(TcaTest, SessionThroughTheAgentSignsOnExchangesVerbsAndEnds)
{
    SessionObject* s = agentSession();
    ASSERT_NE(s, nullptr);
    // The two function pointers show that the force flag took effect and this is a session through
    // the agent.
    ASSERT_EQ(s->sessInit, TcaSessInit);
    ASSERT_EQ(s->NegotiateSession, TcaSessNegotiate);
    ASSERT_NE(block(), nullptr);
    // The options live in the control block now.
    EXPECT_EQ(s->sessGetOptions(s), &block()->options);
    EXPECT_STREQ(s->sessGetOptions(s)->machineName, "NODE1");

    ASSERT_EQ(Logon(s), 0);
    EXPECT_TRUE(s->sessIsSignedOn(s));
    EXPECT_EQ(s->sessGetUint8(s, SESS_AUTHENTICATED), 1);
    EXPECT_STREQ(s->sessGetString(s, SESS_SERVER_NAME), "STANDIN");
    EXPECT_EQ(received(VB_SIGNON), 1u);
    // The password the agent read from the file never stands in the pool.
    EXPECT_STREQ(s->sessGetPasswordAddr(s), "");
    // Kept in a local for the check after Disconnect. Signal 0 delivers nothing and only asks
    // whether the process exists.
    pid_t agent = block()->agentPid;
    EXPECT_GT(agent, 0);
    EXPECT_EQ(kill(agent, 0), 0);

    // Verbs through the session's buffer.
    EXPECT_EQ(cuPing(s), 0);
    EXPECT_EQ(cuBeginTxn(s), 0);
    u8 vote = CU_VOTE_COMMIT, reason = 0;
    EXPECT_EQ(cuEndTxn(s, &vote, &reason), 0);
    EXPECT_EQ(vote, CU_VOTE_COMMIT);
    // And through the small verb buffer, from and into private memory.
    u8 ping[VB_HDR_LEN] = {0, VB_HDR_LEN, (u8)VB_PING, VB_MAGIC};
    // The header is the length in two bytes, then the code, then the magic byte. The array is on
    // the stack, outside the control block, which is what sends it by way of the small buffer.
    EXPECT_EQ(s->sessSendVerb(s, ping), 0);
    EXPECT_EQ(block()->smallBuffer, 1u);
    EXPECT_EQ(s->sessFlushVerb(s), 0);
    u8 answer[TCA_SMALL_VERB_SIZE] = {};
    EXPECT_EQ(s->sessRecvVerb(s, answer), 0);
    EXPECT_EQ(answer[2], (u8)VB_PING);
    EXPECT_EQ(GetTwo(answer), VB_HDR_LEN);
    // One ping came from cuPing and one from the hand-built verb.
    EXPECT_EQ(received(VB_PING), 2u);

    EXPECT_EQ(Logoff(s), 0);
    // SignOff has no answer: the stand-in logs it in its own time.
    for (int i = 0; i < 500 && received(VB_SIGNOFF) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    // The loop above waits at most 500 times 10 ms, five seconds; a sign-off logged later than
    // that fails here.
    EXPECT_EQ(received(VB_SIGNOFF), 1u);
    EXPECT_EQ(Disconnect(s), 0);
    EXPECT_EQ(block()->semId, 0);
    // A child that has ended but was not waited for still answers signal 0 with success, so a
    // failure proves that it was reaped too.
    EXPECT_NE(kill(agent, 0), 0); // ended and reaped
    std::string log = readFile(core_.errorLog());
    EXPECT_FALSE(contains(log, "SECRET")) << log;
    // The agent failure messages begin with "TCA ", as in "TCA signalled, return = 9.", so none
    // may appear after an orderly end.
    EXPECT_FALSE(contains(log, "TCA ")) << log;
}

TEST_F(TcaTest, PasswordIsGeneratedIntoTheFileByTheAgentWhenExpired)
{
    SessionObject* s = agentSession();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(Logon(s), 0);
    EXPECT_TRUE(s->sessIsSignedOn(s));
    EXPECT_EQ(received(VB_VER_UPD), 1u);
    std::string now = filePassword();
    EXPECT_NE(now, "SECRET");
    EXPECT_EQ(now.size(), (size_t)PSWD_GEN_LEN) << now;
    // The new password went from the agent to the file only.
    EXPECT_STREQ(s->sessGetPasswordAddr(s), "");
    EXPECT_FALSE(contains(readFile(core_.errorLog()), now));
    EXPECT_EQ(cuPing(s), 0);
}

TEST_F(TcaTest, AgentTracesIntoTheClientsTraceWithoutAPasswordWhenExpired)
{
    std::string traceFile = core_.dir() + "/trace.out";
    ASSERT_EQ(trBegin(traceFile.c_str()), 0);
    trEnable("ALL -MEMDETAIL -MEMORY"); // the transport's byte dumps included
    SessionObject* s = agentSession();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(Logon(s), 0);
    EXPECT_EQ(cuPing(s), 0);
    EXPECT_EQ(Logoff(s), 0);
    EXPECT_EQ(Disconnect(s), 0);
    // Closed before filePassword() reads the new password in this process, so that read cannot
    // write to the trace under test.
    trClose();
    std::string trace = readFile(traceFile);
    EXPECT_TRUE(contains(trace, "TCAsess: Waking up TCA process.")) << trace;
    EXPECT_TRUE(contains(trace, "TCA: Waking up client process.")) << trace;
    EXPECT_TRUE(contains(trace, std::string("TCA: BUILDDATE:") + tcaBuildDate())) << trace;
    std::string now = filePassword();
    // Fatal, because a search for an empty or unreadable password would say nothing about the
    // trace.
    ASSERT_EQ(now.size(), (size_t)PSWD_GEN_LEN);
    for (const std::string& secret : {std::string("SECRET"), std::string("secret"), now})
        EXPECT_FALSE(contains(trace, secret)) << secret;
}

TEST_F(TcaTest, PasswordFileRootDoesNotOwnAloneIsReportedAndNotRead)
{
    const std::string file = pwDir_ + "/SRV1";
    // Each case breaks one rule alone: the first has a foreign owner with a private mode, the
    // second has root as owner but the group write bit, 020 in 0620.
    struct Case {
        const char* what;
        uid_t uid;
        mode_t mode;
    } cases[] = {
        {"owned by another user", 65534, 0600},
        {"writable by its group", 0, 0620},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writePasswordFile("secret");
        ASSERT_EQ(chown(file.c_str(), c.uid, 0), 0);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        const std::string bytes = readFile(file);
        SessionObject* s = agentSession();
        ASSERT_NE(s, nullptr);
        EXPECT_NE(Logon(s), 0);
        EXPECT_EQ(received(VB_SIGNON_AUTH), 0u); // no password went out
        // The next round makes a new session, so this one is deleted here and sess_ cleared for
        // TearDown.
        delete_SessionObject(s);
        sess_ = nullptr;
        struct stat st;
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(readFile(file), bytes);
        EXPECT_TRUE(contains(readFile(core_.errorLog()), "is not owned by root or may be written by others"));
        // Without this the count of sign-on verbs in the next round would include those of this
        // one.
        srv_->log().clear();
    }
}

TEST_F(TcaTest, AgentThatEndsAtItsStartIsReportedWith294)
{
    std::string dir = core_.dir() + "/prog/";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string path = dir + "bvttca";
    std::ofstream(path) << "#!/bin/sh\nexit 138\n";
    // The set-user-id bit and execute bits let the script pass the program check, so the failure
    // comes from the started program and not from the check.
    ASSERT_EQ(chmod(path.c_str(), 04755), 0);
    SystemInfo* si = kxGetSystemInfo();
    BVT_FREE(si->programDir);
    si->programDir = BVT_STRDUP(dir.c_str());
    SessionObject* s = agentSession();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Logon(s), TCA_RC_AGENT_DEAD);
    EXPECT_EQ(block()->agentExited, 1u);
    // For an agent that exited, result holds its exit status; for one killed by a signal it holds
    // the signal number.
    EXPECT_EQ(block()->result, 138);
    std::string log = readFile(core_.errorLog());
    EXPECT_TRUE(contains(log, "TCA exited during initialization, return = 138.")) << log;
    EXPECT_TRUE(contains(log, std::string("Calling program build date ") + tcaBuildDate() + " " + tcaBuildTime() +
                                  " - check the bvttca date."))
        << log;
    // The dead agent's session must have left the register, although the object itself lives on
    // until TearDown.
    for (SessionObject* e : sessPRegister)
        EXPECT_NE(e, s);
    EXPECT_EQ(s->sessInit(s), TCA_RC_AGENT_DEAD);
}

TEST_F(TcaTest, OptionsMovedIntoTheBlockGoBackToTheirHeapBlocksWithTheSession)
{
    // Creating the option object overwrites the block with defaults, so the fixture's settings are
    // saved here and put back afterwards.
    optionBlock values = *opts_;
    optionObject* obj = new_optionObject(ctCLBackup, opts_); // applies the defaults
    ASSERT_NE(obj, nullptr);
    *opts_ = values;
    // Must be set before the session is made, since it is this object's pointers that are
    // redirected into the control block.
    optionObjectP = obj;
    optPrivData* heapPriv = obj->privData;
    SessionObject* s = agentSession();
    ASSERT_NE(s, nullptr);
    TcaControlBlock* b = block();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(obj->optionsP, &b->options);
    EXPECT_EQ(obj->privData, &b->optPriv);
    EXPECT_EQ(b->optPriv.clitype, (u32)ctCLBackup);
    // A value changed while the session lives is kept when it goes.
    obj->optionsP->tcpPortNum = 4242;
    delete_SessionObject(s);
    sess_ = nullptr;
    EXPECT_EQ(obj->optionsP, opts_);
    EXPECT_EQ(obj->privData, heapPriv);
    // The 4242 was written through obj->optionsP while that pointed into the control block, so
    // finding it in opts_ shows that the values were copied back and not just the pointer.
    EXPECT_EQ(opts_->tcpPortNum, 4242);
    // The global is cleared before the object it points to is deleted.
    optionObjectP = nullptr;
    delete_optionObject(obj);
}

TEST_F(TcaTest, PrivateVerbOver256BytesIsRefusedWithoutARequest)
{
    SessionObject* s = signedOn();
    ASSERT_NE(s, nullptr);
    // One byte more than the limit of 256, and the length field says so too.
    u8 big[257] = {};
    SetTwo(big, 257);
    big[2] = (u8)VB_PING;
    big[3] = VB_MAGIC;
    // Zeroed so that a request code stored by the send would show up below.
    block()->request = 0;
    EXPECT_EQ(s->sessSendVerb(s, big), TCA_RC_VERB_TOO_LARGE);
    EXPECT_EQ(block()->request, 0u); // no turn was taken
    EXPECT_EQ(cuPing(s), 0);         // the session goes on
}

TEST_F(TcaTest, RefusedRequestCodeGets295AndTheAgentServesOn)
{
    SessionObject* s = signedOn();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(TcaSessReopen(s), TCA_RC_REFUSED);
    // A code the agent does not serve, put straight into the block. The wait then hands over the
    // turn and returns the agent's refusal.
    block()->request = 77;
    EXPECT_EQ(WakeUpTCAandWait(block()), TCA_RC_REFUSED);
    EXPECT_EQ(cuPing(s), 0);
}

TEST_F(TcaTest, InitialiseWhileTheAgentRunsOnlySendsTheInitRequest)
{
    SessionObject* s = signedOn();
    ASSERT_NE(s, nullptr);
    pid_t agent = block()->agentPid;
    int semId = block()->semId;
    // Moves the session out of its signed-on state by hand while the agent and the semaphore set
    // stay, so that the initialise below finds both in place.
    s->sessSetUint8(s, SESS_STATE, sTRANSERR);
    EXPECT_EQ(s->sessInit(s), 0);
    EXPECT_EQ(block()->agentPid, agent);
    EXPECT_EQ(block()->semId, semId);
    EXPECT_TRUE(s->sessIsInit(s));
}

TEST_F(TcaTest, AgentKilledWhileTheClientWaitsGives294AndAQuietClose)
{
    SessionObject* s = signedOn();
    ASSERT_NE(s, nullptr);
    pid_t agent = block()->agentPid;
    // The agent dies while it holds the turn: it is stopped first so that
    // the kill lands while the client waits for the result.
    ASSERT_EQ(kill(agent, SIGSTOP), 0);
    // The kill needs a thread of its own because this one blocks in cuPing. The 100 ms give the
    // ping time to hand over the turn, and SIGKILL ends a stopped process as well.
    std::thread killer([agent] {
        std::this_thread::sleep_for(100ms);
        kill(agent, SIGKILL);
    });
    EXPECT_EQ(cuPing(s), TCA_RC_AGENT_DEAD);
    killer.join();
    EXPECT_EQ(block()->agentDead, 1u);
    EXPECT_EQ(block()->agentSignalled, 1u);
    EXPECT_EQ(block()->result, SIGKILL);
    EXPECT_TRUE(contains(readFile(core_.errorLog()), "TCA signalled, return = 9."));
    for (SessionObject* e : sessPRegister)
        EXPECT_NE(e, s);
    EXPECT_EQ(cuPing(s), TCA_RC_AGENT_DEAD);
    // Close succeeds though no agent is left to answer it.
    EXPECT_EQ(s->sessClose(s), 0);
    EXPECT_TRUE(s->sessIsUninit(s));
    EXPECT_EQ(s->sessGetUint8(s, SESS_ERROR), 1);
}

// The segment was marked for removal when the first agent attached it; a
// second agent still attaches it while the client holds it.
TEST_F(TcaTest, SessionReinitialisedAfterItsAgentDiedWorks)
{
    SessionObject* s = signedOn();
    ASSERT_NE(s, nullptr);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(s->priv->shmId, IPC_STAT, &ds), 0);
    // Linux sets SHM_DEST in the mode once removal is asked for; the segment itself stays until
    // its last user detaches.
    EXPECT_NE(ds.shm_perm.mode & SHM_DEST, 0);
    pid_t agent = block()->agentPid;
    ASSERT_EQ(kill(agent, SIGKILL), 0);
    // Unlike the test above, the agent is not stopped first, so the kill may land before or during
    // the wait; the code is the same.
    EXPECT_EQ(cuPing(s), TCA_RC_AGENT_DEAD);
    // Close and terminate come first, and only then does Logon start a new agent under the same
    // session object.
    EXPECT_EQ(s->sessClose(s), 0);
    EXPECT_EQ(s->sessTerminate(s), 0);
    ASSERT_EQ(Logon(s), 0);
    EXPECT_NE(block()->agentPid, agent);
    EXPECT_EQ(cuPing(s), 0);
}

TEST_F(TcaTest, AgentProgramIsCheckedBeforeAnyFork)
{
    std::string dir = core_.dir() + "/prog/";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string path = dir + "bvttca";
    struct Case {
        const char* what;
        mode_t mode; // 0: no file
        int rc;
    } cases[] = {
        {"missing", 0, TCA_RC_EXEC_NOT_FOUND},
        {"not set-user-id", 0755, TCA_RC_NOT_TRUSTED},
        {"not executable", 04644, TCA_RC_EXEC_ACCESS},
        {"set-user-id root", 04755, 0},
    };
    SystemInfo* si = kxGetSystemInfo();
    BVT_FREE(si->programDir);
    si->programDir = BVT_STRDUP(dir.c_str());
    SessionObject* s = agentSession();
    ASSERT_NE(s, nullptr);
    for (const Case& c : cases) {
        // Each round starts without the file, so the mode of the round before cannot carry over
        // and "missing" really is missing.
        unlink(path.c_str());
        if (c.mode != 0) {
            std::ofstream(path) << "#!/bin/sh\n";
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        }
        char found[PATH_MAX];
        EXPECT_EQ(GetProgramPath(s, "bvttca", found), c.rc) << c.what;
        // The path is filled in on failure as well, which a caller can use in its message.
        EXPECT_EQ(std::string(found), path) << c.what;
        // The last case passes the check, but its script is no agent, so the session is not
        // initialised with it. In the others, zero ids show that neither semaphores nor a process
        // were made.
        if (c.rc != 0) {
            EXPECT_EQ(s->sessInit(s), c.rc) << c.what;
            EXPECT_EQ(block()->semId, 0) << c.what;
            EXPECT_EQ(block()->agentPid, 0) << c.what;
        }
    }
}

TEST_F(TcaTest, SemaphoreSetIdIsTheWordTheReleaseReads)
{
    // A block in private memory is enough, as the release works from the semId it finds there.
    TcaControlBlock b{};
    b.semId = semget(IPC_PRIVATE, TCA_SEM_COUNT, IPC_CREAT | 0600);
    ASSERT_GE(b.semId, 0);
    pkDeleteSemaphores(&b);
    // A semaphore in a live, fresh set reads 0 on Linux, so a set left behind would fail this; a
    // removed id gives -1 with EINVAL.
    EXPECT_NE(semctl(b.semId, 0, GETVAL), 0);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
