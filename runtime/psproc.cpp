// Shell-command runner, keyboard polling, interval-timer delays and sleeps.
#include "runtime/psproc.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "runtime/trace.h"
#include "unixware/pschild.h"

namespace {

// The shell by its absolute path: PATH is the user's and must not pick it.
constexpr const char* kShell = "/bin/sh";

int platformDelayTimer(const struct itimerval* value)
{
    return setitimer(ITIMER_REAL, value, nullptr);
}

psDelayTimerFn g_delayTimer = platformDelayTimer;
volatile sig_atomic_t g_alarmed = 0;

void onDelayAlarm(int) { g_alarmed = 1; }

void sleepMicroseconds(i32 us)
{
    struct timespec ts;
    // 1,500,000 us becomes 1 s and 500,000 * 1000 = 500,000,000 ns, which keeps tv_nsec below the
    // billion that nanosleep refuses.
    ts.tv_sec = us / 1000000;
    ts.tv_nsec = (long)(us % 1000000) * 1000;
    // An interrupted nanosleep writes the time left back into ts, so the next round sleeps only
    // the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

int psCmdExecute(const char* command, int wait)
{
    if (!command)
        command = "";
    int slot = -1;
    // The slot is taken before fork, so a full registry refuses the command before a child exists
    // that has no slot.
    if (!wait) {
        slot = psChildReserve();
        if (slot < 0) {
            trLogPrintf(TR_POS, TR_GENERAL,
                        "psCmdExecute: too many commands running, cannot start '%s'\n", command);
            return PS_CMD_FORK_FAILED;
        }
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("Schedule command fork error ");
        psChildCancel(slot);
        return PS_CMD_FORK_FAILED;
    }
    if (pid == 0) {
        // An ignored signal stays ignored across exec, so the default action is put back by hand
        // before the shell starts.
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGUSR1, &dfl, nullptr);
        execl(kShell, "sh", "-c", command, (char*)nullptr);
        perror(command);
        // _exit leaves the stdio buffers copied from the parent unflushed. The wait status keeps
        // 902 & 255 = 134 as the exit code.
        _exit(PS_CMD_EXEC_FAILED);
    }
    if (!wait) {
        psChildArm(slot, pid, nullptr, nullptr);
        return 0;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

int psKeyhit(char* out)
{
    // Changing terminal settings from the background could stop the process with SIGTTOU. When
    // standard input is no terminal, tcgetpgrp gives -1, which matches no group.
    if (tcgetpgrp(STDIN_FILENO) != getpgrp())
        return 0;
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0)
        return 0;
    struct termios raw = saved;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    // With VMIN and VTIME both zero, read returns at once with 0 bytes when no key is waiting.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return 0;
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (n != 1)
        return 0;
    if (out)
        *out = c;
    return 1;
}

unsigned char psGetkey()
{
    char c = 0;
    while (!psKeyhit(&c))
        sleep(1);
    return (unsigned char)c;
}

int psDelay(i32 microseconds)
{
    if (microseconds <= 0)
        return -1;
    // SIGALRM stays blocked until the wait, so an early alarm cannot be lost.
    sigset_t alarmOnly, oldMask;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarmOnly, &oldMask);
    struct sigaction sa = {}, oldAction;
    sa.sa_handler = onDelayAlarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &oldAction);
    g_alarmed = 0;

    struct itimerval tv = {};
    tv.it_value.tv_usec = microseconds;
    if (g_delayTimer(&tv) == 0) {
        sigset_t waitMask = oldMask;
        // The wait opens SIGALRM even if the caller had it blocked. sigsuspend swaps the mask and
        // sleeps in one step, so an alarm raised after the test of g_alarmed still ends the wait.
        sigdelset(&waitMask, SIGALRM);
        while (!g_alarmed)
            sigsuspend(&waitMask); // other signals (a child's end) do not cut the delay
    } else {
        sleepMicroseconds(microseconds);
    }

    sigaction(SIGALRM, &oldAction, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    return -1;
}

void psSuspendCPU(u32 seconds) { sleep(seconds); }

void psSetDelayTimer(psDelayTimerFn fn) { g_delayTimer = fn ? fn : platformDelayTimer; }
