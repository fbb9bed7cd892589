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
// Installs a method's global entries (the method's first load). Returns 1
// when the init entry was installed by this call, else 0 (already there);
// 109 for a method outside 1..13.
int commInstallGlobalFuncs(int method, commGlobalFn init, commGlobalFn term);
// Runs entry which (0 init, 1 terminate) of a method once: an entry that
// is not installed or already ran gives 0. Returns the entry's rc.
int commCallGlobalFunc(int method, int which);
// commCallGlobalFunc under comm_mutex.
int commInit(int method);
int commTerminate(int method);
// Terminates methods 1 to 13 in ascending order; the rc of the last call.
int commGlobalTerminate();
void commMutexInit();
void commMutexDestroy();
