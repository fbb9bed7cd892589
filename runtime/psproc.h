// Process services of the scheduler and the terminal: running a shell
// command, polling the keyboard, short delays and whole-second sleeps.
#pragma once

#include <sys/time.h>

#include "runtime/bvttypes.h"

// psCmdExecute results besides the command's wait status.
constexpr int PS_CMD_FORK_FAILED = 901; // the child process could not be made
constexpr int PS_CMD_EXEC_FAILED = 902; // the child's exit code when sh cannot run
                                        // (the wait status carries its low 8 bits)

// Runs command through /bin/sh -c in a child process (SIGUSR1 at its default
// action there). With wait, returns the child's wait status once that child
// has ended (other children are left alone), or -1 when it cannot be waited
// for; without wait, returns 0 at once and the child is reaped by the
// process-wide SIGCHLD registry. PS_CMD_FORK_FAILED, with a perror line, when
// the child cannot be started.
int psCmdExecute(const char* command, int wait);

// Reads one key without waiting, only when this process is in the foreground
// process group of its terminal and the terminal settings of standard input
// can be read; the settings are restored at once. 1 with the key in *out,
// else 0 (the terminal untouched).
int psKeyhit(char* out);
// Waits for a key, polling once a second.
unsigned char psGetkey();

// Waits microseconds (below one second) on a one-shot real-time interval
// timer. When the timer is refused (1,000,000 and more, or the platform says
// no) it sleeps the interval instead. Returns -1, as the pause it stands for;
// 0 or fewer microseconds return at once. The SIGALRM action is restored.
int psDelay(i32 microseconds);
// Sleeps whole seconds.
void psSuspendCPU(u32 seconds);

// Starts the one-shot timer of psDelay (tests replace it); null restores the
// platform's setitimer(ITIMER_REAL).
typedef int (*psDelayTimerFn)(const struct itimerval* value);
void psSetDelayTimer(psDelayTimerFn fn);
