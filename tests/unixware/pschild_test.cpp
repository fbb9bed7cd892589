// Tests of the SIGCHLD registry and of signal handler installation.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "unixware/pschild.h"
#include "unixware/pssignal.h"

namespace {

// Passed as the callback's argument by address, so it has to outlive the drain that reports the
// child. calls starts at 0 and doubles as the "not told yet" flag; a second report would show as
// 2.
struct Told {
    int calls = 0;
    pid_t pid = 0;
    int status = 0;
};

void record(pid_t pid, int status, void* arg)
{
    Told* t = static_cast<Told*>(arg);
    ++t->calls;
    t->pid = pid;
    t->status = status;
}

pid_t childExiting(int code)
{
    // The child leaves through _exit, so it neither runs the test program's exit handlers nor
    // flushes stdio buffers copied from the parent.
    pid_t pid = fork();
    if (pid == 0)
        _exit(code);
    return pid;
}

// Waits until the child has ended, without collecting it.
void awaitEnd(pid_t pid)
{
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT), 0);
}

// Drains until told is called or five seconds have passed.
bool drainUntilTold(const Told& told)
{
    for (int i = 0; i < 500 && told.calls == 0; ++i) {
        psChildDrain();
        if (told.calls == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return told.calls != 0;
}

// Polls without draining, so the count has to fall through the signal handler alone. Gives up
// after 500 rounds of 10 ms, about five seconds.
bool awaitFollowed(int n)
{
    for (int i = 0; i < 500; ++i) {
        if (psChildFollowed() == n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST(PsChild, ReapsRegisteredChildAndLeavesUnknownOne)
{
    pid_t stranger = childExiting(7);
    ASSERT_GT(stranger, 0);
    awaitEnd(stranger);

    Told told;
    pid_t mine = childExiting(3);
    ASSERT_GT(mine, 0);
    ASSERT_EQ(psChildRegister(mine, record, &told), 0);
    ASSERT_TRUE(drainUntilTold(told));
    EXPECT_EQ(told.calls, 1);
    EXPECT_EQ(told.pid, mine);
    ASSERT_TRUE(WIFEXITED(told.status));
    EXPECT_EQ(WEXITSTATUS(told.status), 3);
    EXPECT_EQ(psChildDrain(), 0); // told once only

    // The handler has run (our child was reaped) and must have left the stranger.
    int status = 0;
    // With WNOHANG the pid comes back only while the ended child is still uncollected; had the
    // handler waited for any child, this would be -1.
    ASSERT_EQ(waitpid(stranger, &status, WNOHANG), stranger);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(PsChild, ChildEndedBeforeArmingIsReaped)
{
    int slot = psChildReserve();
    ASSERT_GE(slot, 0);
    pid_t pid = childExiting(5);
    ASSERT_GT(pid, 0);
    awaitEnd(pid); // its SIGCHLD came while nobody followed it
    Told told;
    psChildArm(slot, pid, record, &told);
    // Nothing is followed any more right after arming, yet the report is still pending: the next
    // drain delivers it and returns 1.
    EXPECT_EQ(psChildFollowed(), 0);
    EXPECT_EQ(psChildDrain(), 1);
    EXPECT_EQ(told.pid, pid);
    EXPECT_EQ(WEXITSTATUS(told.status), 5);
}

TEST(PsChild, ReapOnlyChildFreesItsSlotEvenAfterHandlerWasReplaced)
{
    pkInstallSignalHandler(SIGCHLD, SIG_DFL); // another owner took SIGCHLD
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        // The child must drop its own copy of the write end, or its read would never see end of
        // file when the parent closes fds[1].
        close(fds[1]);
        (void)!read(fds[0], &c, 1);
        _exit(0);
    }
    close(fds[0]);
    ASSERT_EQ(psChildRegister(pid, nullptr, nullptr), 0); // takes SIGCHLD back
    EXPECT_EQ(psChildFollowed(), 1);
    close(fds[1]); // the child ends now, after it was armed
    EXPECT_TRUE(awaitFollowed(0));
    EXPECT_EQ(psChildDrain(), 0); // nobody to tell
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1); // already collected
}

TEST(PsChild, ChildCollectedElsewhereIsReportedWithStatusMinusOne)
{
    Told told;
    // Waiting for a process that is no child fails, so there is no wait status to pass on. The
    // entry is still reported once, with -1 in its place.
    ASSERT_EQ(psChildRegister(1, record, &told), 0); // not our child
    EXPECT_EQ(psChildDrain(), 1);
    EXPECT_EQ(told.pid, 1);
    EXPECT_EQ(told.status, -1);
}

TEST(PsChild, FullTableRefusesAndCancelGivesSlotsBack)
{
    int slots[PS_CHILD_SLOTS];
    // Reserving every slot succeeds only if the earlier tests gave all of theirs back.
    for (int& s : slots) {
        s = psChildReserve();
        ASSERT_GE(s, 0);
    }
    EXPECT_EQ(psChildReserve(), -1);
    EXPECT_EQ(psChildRegister(getpid(), nullptr, nullptr), -1);
    for (int s : slots)
        psChildCancel(s);
    int again = psChildReserve();
    EXPECT_GE(again, 0);
    psChildCancel(again);
    EXPECT_EQ(psChildFollowed(), 0);
}

namespace {
volatile sig_atomic_t g_caught = 0;
void onUsr2(int) { g_caught = g_caught + 1; }
} // namespace

TEST(PkInstallSignalHandler, EmptyMaskNoFlagsAndIgnore)
{
    ASSERT_EQ(pkInstallSignalHandler(SIGUSR2, onUsr2), 0);
    struct sigaction cur;
    ASSERT_EQ(sigaction(SIGUSR2, nullptr, &cur), 0);
    EXPECT_EQ(cur.sa_handler, onUsr2);
    // Only these four flags are compared because the C library may set others of its own, such as
    // SA_RESTORER.
    EXPECT_EQ(cur.sa_flags & (SA_RESTART | SA_RESETHAND | SA_NODEFER | SA_SIGINFO), 0);
    EXPECT_EQ(sigismember(&cur.sa_mask, SIGINT), 0);
    raise(SIGUSR2);
    EXPECT_EQ(g_caught, 1);

    ASSERT_EQ(pkInstallSignalHandler(SIGUSR2, SIG_IGN), 0);
    raise(SIGUSR2);
    EXPECT_EQ(g_caught, 1);
    // SIGKILL can't be caught, so the installation has to report failure.
    EXPECT_EQ(pkInstallSignalHandler(SIGKILL, onUsr2), -1);
    pkInstallSignalHandler(SIGUSR2, SIG_DFL);
}
