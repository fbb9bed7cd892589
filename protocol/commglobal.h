// Process-wide part of the communication layer: the method table that holds
// each communication method's one-time global initialisation and
// termination, and comm_mutex, which serialises those calls and every
// session open. Core start-up clears the table and creates the mutex; core
// clean-up runs every installed terminate entry once and destroys it.
#pragma once

#include "runtime/bvttypes.h"
#include "runtime/psmutex.h"

constexpr int COMM_METHOD_COUNT = 13; // methods 1 to 13

typedef int (*commGlobalFn)(int method);

struct commGlobalEntry {
    commGlobalFn fn; // null while not installed
    int hasRun;      // 1 once the entry ran since it was installed
};

// Row m (1..13): entry 0 the method's init, entry 1 its terminate.
extern commGlobalEntry commGlobalFunctionTable[COMM_METHOD_COUNT + 1][2];
extern psMutex_t comm_mutex;

// Clears both entries of methods 1 to 13.
void commInitGlobalFuncTable();
constexpr int COMM_GLOBAL_INIT = 0;
constexpr int COMM_GLOBAL_TERM = 1;

// Installs entry which (COMM_GLOBAL_INIT or COMM_GLOBAL_TERM) of a method:
// 1 when the entry was empty and now holds fn, 0 when it was already taken
// (the first installer wins) or the method or entry is out of range.
int commInstallGlobalFunc(int method, int which, commGlobalFn fn);
// Both entries, the terminate entry first, as a method's first load does.
// Returns what installing the init entry returned.
int commInstallGlobalFuncs(int method, commGlobalFn init, commGlobalFn term);
// Runs entry which of a method once: when it holds a function whose has-run
// flag is clear, sets the flag, calls it with the method and returns its rc;
// otherwise (not installed, already ran, out of range) 0.
int commCallGlobalFunc(int method, int which);
// commCallGlobalFunc under comm_mutex.
int commInit(int method);
int commTerminate(int method);
// Terminates methods 1 to 13 in ascending order; the rc of the last call.
int commGlobalTerminate();
void commMutexInit();
void commMutexDestroy();
