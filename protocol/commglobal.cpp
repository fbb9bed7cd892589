// Communication method table and comm_mutex: the one-time global start and
// stop of each method, shared by every communication object of the process.
#include "protocol/commglobal.h"

// Methods index the table by their own number, so row 0 stays unused and the extra row makes 13 a
// valid index. The install and call functions below take no lock themselves; commLoad and
// callLocked hold comm_mutex around them.
commGlobalEntry commGlobalFunctionTable[COMM_METHOD_COUNT + 1][2];
psMutex_t comm_mutex;

void commInitGlobalFuncTable()
{
    for (int m = 1; m <= COMM_METHOD_COUNT; ++m)
        for (int i = 0; i < 2; ++i)
            commGlobalFunctionTable[m][i] = commGlobalEntry{nullptr, 0};
}

static bool inRange(int method, int which)
{
    return method >= 1 && method <= COMM_METHOD_COUNT && (which == COMM_GLOBAL_INIT || which == COMM_GLOBAL_TERM);
}

int commInstallGlobalFunc(int method, int which, commGlobalFn fn)
{
    if (!inRange(method, which) || fn == nullptr)
        return 0;
    commGlobalEntry& e = commGlobalFunctionTable[method][which];
    if (e.fn != nullptr)
        return 0;
    // The flag starts clear, so the new entry can run once.
    e = commGlobalEntry{fn, 0};
    return 1;
}

int commInstallGlobalFuncs(int method, commGlobalFn init, commGlobalFn term)
{
    commInstallGlobalFunc(method, COMM_GLOBAL_TERM, term);
    return commInstallGlobalFunc(method, COMM_GLOBAL_INIT, init);
}

int commCallGlobalFunc(int method, int which)
{
    if (!inRange(method, which))
        return 0;
    commGlobalEntry& e = commGlobalFunctionTable[method][which];
    if (e.fn == nullptr || e.hasRun)
        return 0;
    // The flag is set before the call, so an entry that fails is not run again: a second call
    // returns 0, not the earlier error.
    e.hasRun = 1;
    return e.fn(method);
}

static int callLocked(int method, int which)
{
    // The mutex stays held while the entry runs, so a session open in another thread waits until
    // it has finished.
    psMutexLock(&comm_mutex);
    int rc = commCallGlobalFunc(method, which);
    psMutexUnlock(&comm_mutex);
    return rc;
}

int commInit(int method) { return callLocked(method, COMM_GLOBAL_INIT); }
int commTerminate(int method) { return callLocked(method, COMM_GLOBAL_TERM); }

int commGlobalTerminate()
{
    int rc = 0;
    for (int m = 1; m <= COMM_METHOD_COUNT; ++m)
        rc = commTerminate(m);
    return rc;
}

void commMutexInit() { psMutexInit(&comm_mutex, nullptr); }
void commMutexDestroy() { psMutexDestroy(&comm_mutex); }
