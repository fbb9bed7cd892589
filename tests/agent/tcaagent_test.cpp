// The agent program's refusals, run as the client would run it: wrong
// caller, wrong argument count, a different build, a segment it must not
// trust, a user that is not root; the build-stamp test pair accepted; and
// the agent's end when its client is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/tca.h"
#include "runtime/bvtmem.h"
#include "runtime/optblock.h"
#include "runtime/pssys.h"
#include "tests/support/agentinstall.h"
#include "tests/support/testcore.h"
#include "tests/support/testfiles.h"

#ifndef BVT_TEST_BVTTCA_DIR
#error "the build defines BVT_TEST_BVTTCA_DIR"
#endif

namespace {

using namespace std::chrono_literals;

const std::string kAgent = std::string(BVT_TEST_BVTTCA_DIR) + "bvttca";

struct AgentRun {
    int status = -1; // exit status, or 1000 + signal
    std::string err; // standard error
};

// Runs program with args (argument 0 is the program), optionally as
// another user, and collects its exit status and standard error.
AgentRun runAgent(const std::string& program, const std::vector<std::string>& args, uid_t asUser = 0)
{
    int fds[2];
    AgentRun r;
    if (pipe(fds) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        if (asUser != 0 && setuid(asUser) != 0)
            _exit(99);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(98);
    }
    close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        r.err.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    return r;
}

// A private segment of size bytes with the given mode; removed on scope end.
struct Segment {
    int id = -1;
    Segment(size_t size, int mode) { id = shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | mode); }
    ~Segment()
    {
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }
};

constexpr size_t kPoolBytes = 95 * 1024;

TEST(TcaAgent, RefusesCallersItMustNotServe)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the agent serves only with the effective user root";
    Segment good(kPoolBytes, 0600), small(4096, 0600), open(kPoolBytes, 0644);
    ASSERT_GE(good.id, 0);
    ASSERT_GE(small.id, 0);
    ASSERT_GE(open.id, 0);
    const std::string id = TCA_CLIENT_ID, date = tcaBuildDate(), time = tcaBuildTime();
    auto text = [](long v) { return std::to_string(v); };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {"no arguments", {}, 255, "This program is not for general use."},
        {"wrong identification", {"1", "not the client", "8", date, time}, 255, "TCA: Version 3, Release 1, Level 0.8"},
        {"five arguments", {"1", id, "8", date}, 138, "calling program and bvttca are not compatible"},
        {"seven arguments", {"1", id, "8", date, time, "x"}, 138, "TCA build date             : "},
        {"another build", {"1", id, "8", "Jan 01 1999", "00:00:00"}, 138,
         "calling program build date : Jan 01 1999 00:00:00"},
        {"no such segment, test stamp", {"x", id, "8", TCA_TEST_DATE, TCA_TEST_TIME}, 200, ""},
        {"segment too small", {text(small.id), id, "8", date, time}, 200, ""},
        {"segment open to others", {text(open.id), id, "8", date, time}, 200, ""},
        {"session data outside the segment", {text(good.id), id, text(kPoolBytes), date, time}, 200, ""},
        {"session data of another segment", {text(good.id), id, "64", date, time}, 200, ""},
    };
    for (const Case& c : cases) {
        AgentRun r = runAgent(kAgent, c.args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.what << ": " << r.err;
    }
}

TEST(TcaAgent, RefusesAnEffectiveUserOtherThanRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the agent as another user";
    // A copy of the installed program that is not set-user-id: run as
    // nobody, it has that user's rights only.
    AgentInstall install;
    ASSERT_TRUE(install.make(BVT_TEST_INSTALLED_BVTTCA, 0755));
    ASSERT_EQ(chmod(install.agent().c_str(), 0755), 0);
    AgentRun r = runAgent(install.agent(), {"1", TCA_CLIENT_ID, "8", tcaBuildDate(), tcaBuildTime()}, 65534);
    EXPECT_EQ(r.status, 138) << r.err;
    EXPECT_EQ(r.err, "");
}

// The client: a session through the agent, initialised, then the client is
// killed. With this process as the orphans' reaper, the agent comes back
// here when its client is gone and must end with status 1 at its next check
// of the client; the pool's segment then goes with it.
TEST(TcaAgent, EndsWithStatus1WhenItsClientIsKilledAndLeavesNoSegment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the agent program must be set-user-id root, which only root can arrange";
    AgentInstall install;
    ASSERT_TRUE(install.make(kAgent, 0700));
    ASSERT_TRUE(install.writeSystemOptions("SERVERNAME SRV1\n  TCPSERVERADDRESS 127.0.0.1\n"));
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    setenv("BVTTCA_TEST_ALARM", "1", 1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t client = fork();
    if (client == 0) {
        close(fds[0]);
        TestCore core;
        if (!core.start("tcaagent_test"))
            _exit(10);
        SystemInfo* si = kxGetSystemInfo();
        si->programDir = BVT_STRDUP(install.dir().c_str());
        auto* opts = static_cast<optionBlock*>(std::calloc(1, sizeof(optionBlock)));
        optDefaultsCtx ctx{};
        optSetBlockDefaults(opts, 1, &ctx);
        opts->commMethod = 1;
        opts->passwordAccess = 1;
        std::snprintf(opts->serverName, sizeof opts->serverName, "SRV1");
        std::snprintf(opts->kx_dir, sizeof opts->kx_dir, "%s", BVT_TEST_INSTALL_DIR);
        std::snprintf(opts->kx_pw, sizeof opts->kx_pw, "%s/", core.dir().c_str());
        std::snprintf(opts->error_log, sizeof opts->error_log, "%s", core.errorLog().c_str());
        tcaSetForceAgent(1);
        SessionObject* s = new_SessionObject(opts);
        if (s == nullptr)
            _exit(11);
        s->sessFillSCBstartUp(s, "127.0.0.1", 1500, "NODE1", 1, 0, "");
        if (int rc = s->sessInit(s); rc != 0) {
            std::fprintf(stderr, "the client's initialise gave %d\n", rc);
            _exit(12);
        }
        int ids[3] = {tcaGetBlock(s)->agentPid, tcaGetBlock(s)->semId, s->priv->shmId};
        if (write(fds[1], ids, sizeof ids) != (ssize_t)sizeof ids)
            _exit(12);
        for (;;)
            pause(); // until killed
    }
    close(fds[1]);
    int ids[3] = {};
    ssize_t got = read(fds[0], ids, sizeof ids);
    close(fds[0]);
    pid_t agent = ids[0];
    kill(client, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(client, &st, 0), client);
    ASSERT_TRUE(WIFSIGNALED(st)) << "client status " << st;
    ASSERT_EQ(got, (ssize_t)sizeof ids);
    ASSERT_GT(agent, 0);
    pid_t r = 0;
    for (int i = 0; i < 1000 && (r = waitpid(agent, &st, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    unsetenv("BVTTCA_TEST_ALARM");
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    // The client left its semaphore set behind, but no segment.
    semctl(ids[1], 0, IPC_RMID);
    struct shmid_ds ds;
    EXPECT_NE(shmctl(ids[2], IPC_STAT, &ds), 0);
    ASSERT_EQ(r, agent) << "the agent did not end within 10 seconds";
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), TCA_EXIT_CLIENT_GONE);
}

} // namespace
