// The process-wide SIGCHLD handler and its registry of followed children.
//
// Several owners start child processes (the shell-command runner, the stat
// helper client, the trusted agent's client). None of them installs its own
// SIGCHLD handler; each registers its child here. The handler reaps exactly
// the registered children (waitpid on each registered id, without blocking)
// and never collects a child it does not know, so an owner that waits for its
// own unregistered child keeps it. The handler only reaps and records; owners
// are told outside the handler, by psChildDrain.
//
// The table is fixed-size and lock-free; every call may be made from any
// thread. The handler is installed (again, should another have replaced it)
// whenever a slot is reserved.
#pragma once

#include <sys/types.h>

// Called by psChildDrain, outside signal context, once per ended child:
// status is the wait status, or -1 when the child was collected elsewhere
// (an owner's own waitpid, or SIGCHLD set to be ignored).
typedef void (*psChildEndFn)(pid_t pid, int status, void* arg);

// Number of children the registry can follow at once.
constexpr int PS_CHILD_SLOTS = 32;

// Reserves a slot before fork, so a child once started is always followed.
// Returns the slot, or -1 when the table is full.
int psChildReserve();
// Gives a reserved slot its child. fn may be null: the child is then only
// reaped, and nobody is told. A child that has already ended is reaped here.
void psChildArm(int slot, pid_t pid, psChildEndFn fn, void* arg);
// Returns a reserved slot unused (the fork failed).
void psChildCancel(int slot);
// Reserve and arm in one step for a child already started: 0, or -1 when the
// table is full (the child is then not followed).
int psChildRegister(pid_t pid, psChildEndFn fn, void* arg);

// Reaps whatever registered child has ended (should a signal have been missed),
// then tells the owner of every reaped child. Returns the number told.
int psChildDrain();
// Number of registered children not yet reaped.
int psChildFollowed();
