// SIGCHLD registry: a fixed table of followed children, the one process-wide
// SIGCHLD handler that reaps them, and the drain that tells their owners.
//
// Signal safety: the handler touches only the table's atomics and plain
// fields of slots it owns through a state change, and calls only waitpid.
// One sweep runs at a time; a sweep that is asked for while another runs is
// left to that one, which sweeps again before it stops (kick counter).
#include "unixware/pschild.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace {

enum SlotState : int {
    SLOT_FREE = 0,
    SLOT_RESERVED, // taken before fork, no child yet
    SLOT_ARMED,    // child registered, not yet ended
    SLOT_BUSY,     // being reaped by the sweep
    SLOT_REAPED,   // ended and collected; owner not told yet
    SLOT_TELLING,  // drain is telling the owner
};

struct ChildSlot {
    std::atomic<int> state{SLOT_FREE};
    pid_t pid = 0;
    int status = 0;
    psChildEndFn fn = nullptr;
    void* arg = nullptr;
};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");
static_assert(std::atomic<unsigned>::is_always_lock_free, "the handler needs lock-free atomics");

ChildSlot g_slots[PS_CHILD_SLOTS];
std::atomic<int> g_sweeping{0};
std::atomic<unsigned> g_kicks{0};

void sweepOnce()
{
    for (ChildSlot& s : g_slots) {
        int expect = SLOT_ARMED;
        if (!s.state.compare_exchange_strong(expect, SLOT_BUSY))
            continue;
        int st = 0;
        pid_t r = waitpid(s.pid, &st, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR)) {
            s.state.store(SLOT_ARMED);
            continue;
        }
        // Ended, or no longer ours to collect (ECHILD): either way it is over.
        s.status = r == s.pid ? st : -1;
        s.state.store(s.fn ? SLOT_REAPED : SLOT_FREE);
    }
}

// Signal-safe: reaps every registered child that has ended.
void reapRegistered()
{
    int savedErrno = errno;
    g_kicks.fetch_add(1);
    for (;;) {
        if (g_sweeping.exchange(1) != 0)
            break; // the running sweep sees our kick and goes round again
        unsigned seen = g_kicks.load();
        sweepOnce();
        g_sweeping.store(0);
        if (g_kicks.load() == seen)
            break;
    }
    errno = savedErrno;
}

void onSigchld(int) { reapRegistered(); }

void installHandler()
{
    struct sigaction cur = {};
    if (sigaction(SIGCHLD, nullptr, &cur) == 0 && !(cur.sa_flags & SA_SIGINFO) &&
        cur.sa_handler == onSigchld)
        return;
    struct sigaction sa = {};
    sa.sa_handler = onSigchld;
    sigemptyset(&sa.sa_mask);
    // Restart interrupted calls: a child's end must not break the owner's I/O.
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
}

} // namespace

int psChildReserve()
{
    installHandler();
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < PS_CHILD_SLOTS; ++i) {
            int expect = SLOT_FREE;
            if (g_slots[i].state.compare_exchange_strong(expect, SLOT_RESERVED))
                return i;
        }
        psChildDrain(); // slots of children already told about become free
    }
    return -1;
}

void psChildArm(int slot, pid_t pid, psChildEndFn fn, void* arg)
{
    if (slot < 0 || slot >= PS_CHILD_SLOTS || g_slots[slot].state.load() != SLOT_RESERVED)
        return;
    ChildSlot& s = g_slots[slot];
    s.pid = pid;
    s.status = 0;
    s.fn = fn;
    s.arg = arg;
    s.state.store(SLOT_ARMED);
    // The child may have ended before it was armed; its signal found nothing.
    reapRegistered();
}

void psChildCancel(int slot)
{
    if (slot < 0 || slot >= PS_CHILD_SLOTS)
        return;
    int expect = SLOT_RESERVED;
    g_slots[slot].state.compare_exchange_strong(expect, SLOT_FREE);
}

int psChildRegister(pid_t pid, psChildEndFn fn, void* arg)
{
    int slot = psChildReserve();
    if (slot < 0)
        return -1;
    psChildArm(slot, pid, fn, arg);
    return 0;
}

int psChildDrain()
{
    reapRegistered();
    int told = 0;
    for (ChildSlot& s : g_slots) {
        int expect = SLOT_REAPED;
        if (!s.state.compare_exchange_strong(expect, SLOT_TELLING))
            continue;
        pid_t pid = s.pid;
        int status = s.status;
        psChildEndFn fn = s.fn;
        void* arg = s.arg;
        s.state.store(SLOT_FREE);
        if (fn)
            fn(pid, status, arg);
        ++told;
    }
    return told;
}

int psChildFollowed()
{
    int n = 0;
    for (ChildSlot& s : g_slots) {
        int st = s.state.load();
        if (st == SLOT_ARMED || st == SLOT_BUSY)
            ++n;
    }
    return n;
}
