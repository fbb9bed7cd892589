// The installed agent (the normal build, set-user-id root in a scratch
// installation of its own) used by a caller that is not root, as a hostile
// local user would use it: the client runs as uid and gid 65534 in a child
// and fills its options as it likes. The sign-on works; a hostile catalog
// in the caller's install directory is never opened; a password-expired
// request the server did not ask for is refused before any connection; the
// caller's server address is ignored; a server name of the caller's choice
// reaches no file; and a file-size limit of 0 during a forced change leaves
// server and file in agreement. The node's password file stays as it was
// (bytes, owner, mode) wherever no change was asked for.
// test-label: server
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "protocol/cusignon.h"
#include "protocol/cuverb.h"
#include "protocol/pwfile.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "protocol/tca.h"
#include "runtime/bvtmem.h"
#include "runtime/nlmsg.h"
#include "runtime/optblock.h"
#include "runtime/pssys.h"
#include "testserver/standin.h"
#include "tests/support/agentinstall.h"
#include "tests/support/testcore.h"
#include "tests/support/testfiles.h"
#include "unixware/pstcp.h"

#ifndef BVT_TEST_INSTALLED_BVTTCA
#error "the build defines BVT_TEST_INSTALLED_BVTTCA"
#endif

namespace {

using standin::LogDir;
using standin::NodeEntry;
using standin::StandIn;
using standin::StandInConfig;

constexpr uid_t kNobody = 65534;
constexpr int kChildFailed = -1000;

// What the caller changes in its options before it signs on.
struct CallerOptions {
    std::string serverName = "SRV1";
    std::string installDir;  // empty: the scratch installation
    std::string language = "en_US";
    int port = 0;            // 0: the real server's
};

struct FileState {
    std::string bytes;
    uid_t uid = 1;
    gid_t gid = 1;
    mode_t mode = 0;
    bool operator==(const FileState&) const = default;
};

FileState stateOf(const std::string& path)
{
    FileState f;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return f;
    f.bytes = readFile(path);
    f.uid = st.st_uid;
    f.gid = st.st_gid;
    f.mode = st.st_mode & 07777;
    return f;
}

class TcaAttack : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "only root can install the agent set-user-id root and become another user";
        ASSERT_TRUE(install_.make(BVT_TEST_INSTALLED_BVTTCA, 0755));
        pwDir_ = install_.dir() + "/pw";
        ASSERT_EQ(mkdir(pwDir_.c_str(), 0700), 0);
        // The hostile catalog: the caller's own, in the install directory it names.
        hostile_ = install_.dir() + "/hostile";
        ASSERT_EQ(mkdir(hostile_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((hostile_ + "/en_US").c_str(), 0755), 0);
        {
            std::ofstream(hostile_ + "/en_US/" + NL_CATALOG_NAME) << "%n%In%1$n%Zn\n";
        }
        ASSERT_EQ(chown(hostile_.c_str(), kNobody, kNobody), 0);
        ASSERT_TRUE(core_.start("tcaattack_test"));
        waits_ = tcpSetTestWaits(TcpTestWaits{200, 1});
        tcaSetForceAgent(1);
    }
    void TearDown() override
    {
        tcaSetForceAgent(0);
        stopServers();
        tcpSetTestWaits(waits_);
        core_.stop();
        install_.remove();
    }

    // The real server (the stanza's) and the rogue one, fresh, with the
    // system options file naming the real one.
    void startServers(bool expired)
    {
        stopServers();
        StandInConfig cfg;
        cfg.serverName = "STANDIN";
        cfg.authentication = 1;
        cfg.nodes = {NodeEntry{"NODE1", "secret", false, expired, ""}};
        StandInConfig rogueCfg = cfg;
        rogueCfg.serverName = "ROGUE";
        std::string error;
        real_ = AgentInstall::startStandIn(cfg, &error);
        ASSERT_TRUE(real_) << error;
        rogue_ = std::make_unique<StandIn>(rogueCfg);
        ASSERT_TRUE(rogue_->start(&error)) << error;
        ASSERT_TRUE(install_.writeSystemOptions(AgentInstall::stanza("SRV1", real_->port(), pwDir_)));
    }
    void stopServers()
    {
        if (real_)
            real_->stop();
        if (rogue_)
            rogue_->stop();
        real_.reset();
        rogue_.reset();
    }

    optionBlock* options(const CallerOptions& c)
    {
        auto* o = static_cast<optionBlock*>(std::calloc(1, sizeof(optionBlock)));
        optDefaultsCtx ctx{};
        optSetBlockDefaults(o, 1, &ctx);
        o->commMethod = 1;
        o->passwordAccess = 1;
        std::snprintf(o->tcpServerAddr, sizeof o->tcpServerAddr, "127.0.0.1");
        o->tcpPortNum = c.port != 0 ? c.port : real_->port();
        std::snprintf(o->machineName, sizeof o->machineName, "NODE1");
        std::snprintf(o->serverName, sizeof o->serverName, "%s", c.serverName.c_str());
        std::snprintf(o->kx_pw, sizeof o->kx_pw, "%s", pwDir_.c_str());
        std::snprintf(o->kx_dir, sizeof o->kx_dir, "%s",
                      (c.installDir.empty() ? install_.dir() : c.installDir).c_str());
        std::snprintf(o->language, sizeof o->language, "%s", c.language.c_str());
        // A regular file would stop a client with a file-size limit of 0.
        std::snprintf(o->error_log, sizeof o->error_log, "/dev/null");
        return o;
    }

    // The node's password file, written by root as the installation has it.
    void writePasswordFile(const char* password)
    {
        tcaSetForceAgent(0);
        CallerOptions c;
        optionBlock* o = options(c);
        SessionObject* s = new_SessionObject(o);
        ASSERT_NE(s, nullptr);
        s->sessSetPassword(s, password);
        EXPECT_EQ(psWritePswdFile(s), 0);
        delete_SessionObject(s);
        std::free(o);
        tcaSetForceAgent(1);
    }

    // Runs act as uid and gid 65534 in a child with a session of the
    // caller's options; its result, or kChildFailed.
    int asNobody(const CallerOptions& c, const std::function<int(SessionObject*)>& act, bool noFileSize = false)
    {
        optionBlock* o = options(c);
        int fds[2];
        if (pipe(fds) != 0)
            return kChildFailed;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            int rc = kChildFailed;
            if (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 && geteuid() == kNobody) {
                if (noFileSize) {
                    struct rlimit none{0, 0};
                    setrlimit(RLIMIT_FSIZE, &none);
                }
                nlResetErrorLogName("/dev/null");
                SystemInfo* si = kxGetSystemInfo();
                si->programDir = BVT_STRDUP(install_.dir().c_str());
                SessionObject* s = new_SessionObject(o);
                if (s != nullptr) {
                    rc = act(s);
                    Logoff(s);
                    Disconnect(s);
                    delete_SessionObject(s);
                }
            }
            ssize_t ignored = write(fds[1], &rc, sizeof rc);
            (void)ignored;
            _exit(0);
        }
        close(fds[1]);
        int rc = kChildFailed;
        if (pid < 0 || read(fds[0], &rc, sizeof rc) != (ssize_t)sizeof rc)
            rc = kChildFailed;
        close(fds[0]);
        int st = 0;
        if (pid > 0)
            waitpid(pid, &st, 0);
        std::free(o);
        return rc;
    }

    static int signOn(SessionObject* s)
    {
        int rc = Logon(s);
        if (rc == 0 && !s->sessIsSignedOn(s))
            rc = kChildFailed + 1;
        return rc;
    }

    size_t verbsIn(StandIn& srv)
    {
        size_t n = 0;
        for (const auto& e : srv.log().entries())
            if (e.dir == LogDir::In)
                ++n;
        return n;
    }

    AgentInstall install_;
    TestCore core_;
    std::string pwDir_, hostile_;
    std::unique_ptr<StandIn> real_, rogue_;
    TcpTestWaits waits_{};
};

TEST_F(TcaAttack, CallerWhoIsNotRootSignsOnAndCannotTurnTheAgentAgainstTheNode)
{
    ASSERT_NO_FATAL_FAILURE(startServers(false));
    writePasswordFile("secret");
    const std::string file = pwDir_ + "/SRV1";
    const FileState before = stateOf(file);
    ASSERT_EQ(before.uid, 0u);
    ASSERT_EQ(before.mode, 0600u);

    // An unknown name, and a name that would lead out of the directory, each
    // with a planted file the agent must not touch.
    const std::string planted = pwDir_ + "/OTHER";
    {
        std::ofstream(planted) << "planted";
    }
    const FileState plantedBefore = stateOf(planted);
    const std::string outside = install_.dir() + "/SRV1";
    {
        std::ofstream(outside) << "outside";
    }
    const FileState outsideBefore = stateOf(outside);

    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (hostile_ + "/en_US").c_str(), IN_OPEN | IN_ACCESS), 0);
    auto hostileOpened = [&] {
        char buf[4096];
        return read(watch, buf, sizeof buf) > 0;
    };

    const int port = real_->port();
    auto expiredRequest = [port](SessionObject* s) {
        s->sessFillSCBstartUp(s, "127.0.0.1", (u32)port, "NODE1", 1, 0, "");
        if (int rc = s->sessInit(s))
            return rc;
        TcaControlBlock* b = tcaGetBlock(s);
        b->request = TCA_PASSWORD_EXPIRED;
        return WakeUpTCAandWait(b);
    };
    struct Row {
        const char* what;
        CallerOptions caller;
        std::function<int(SessionObject*)> act;
        int rc;
        bool realHearsOfIt;
    } rows[] = {
        {"plain sign-on", {"SRV1", "", "en_US", 0}, signOn, 0, true},
        {"hostile catalog in the caller's install directory", {"SRV1", hostile_, "../hostile/en_US", 0}, signOn, 0,
         true},
        {"password-expired request without an expired answer", {"SRV1", "", "en_US", 0}, expiredRequest, TCA_RC_REFUSED, false},
        {"rogue server's address", {"SRV1", "", "en_US", rogue_->port()}, signOn, 0, true},
        {"another server name", {"OTHER", "", "en_US", 0}, signOn, TCA_RC_REFUSED, false},
        {"a server name that leaves the directory", {"../SRV1", "", "en_US", 0}, signOn, TCA_RC_REFUSED, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        size_t realBefore = verbsIn(*real_);
        EXPECT_EQ(asNobody(r.caller, r.act), r.rc);
        EXPECT_EQ(verbsIn(*real_) > realBefore, r.realHearsOfIt);
        EXPECT_EQ(verbsIn(*rogue_), 0u);
        EXPECT_FALSE(hostileOpened());
        EXPECT_TRUE(stateOf(file) == before);
        EXPECT_TRUE(stateOf(planted) == plantedBefore);
        EXPECT_TRUE(stateOf(outside) == outsideBefore);
    }
    close(watch);
}

TEST_F(TcaAttack, FileSizeLimitZeroDuringAForcedChangeLeavesServerAndFileAgreeing)
{
    ASSERT_NO_FATAL_FAILURE(startServers(true));
    writePasswordFile("secret");
    const std::string file = pwDir_ + "/SRV1";
    const FileState before = stateOf(file);

    // Where root may lift the caller's limit, the change goes through;
    // where the system lets no one raise it, the new password cannot be
    // written and no change is sent. Either way server and file agree.
    int rc = asNobody({}, signOn, true);
    size_t updates = 0;
    for (const auto& e : real_->log().entries())
        if (e.dir == LogDir::In && e.code == VB_VER_UPD)
            ++updates;
    const FileState after = stateOf(file);
    if (rc == 0) {
        EXPECT_EQ(updates, 1u);
        EXPECT_NE(after.bytes, before.bytes);
    } else {
        EXPECT_EQ(rc, RC_FILE_TOO_LARGE);
        EXPECT_EQ(updates, 0u);
        EXPECT_TRUE(after == before);
    }
    EXPECT_EQ(after.uid, 0u);
    EXPECT_EQ(after.gid, 0u);
    EXPECT_EQ(after.mode, 0600u);
    // The next sign-on uses the new password from the file.
    EXPECT_EQ(asNobody({}, signOn), 0);
    // Nothing but the file is left in the directory.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(pwDir_)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

} // namespace
