// Communication method table and comm_mutex.
#include "protocol/commglobal.h"

commGlobalEntry commGlobalFunctionTable[COMM_METHOD_COUNT + 1][2];
psMutex_t comm_mutex;

void commInitGlobalFuncTable()
{
    for (int m = 1; m <= COMM_METHOD_COUNT; ++m)
        for (int i = 0; i < 2; ++i)
            commGlobalFunctionTable[m][i] = commGlobalEntry{nullptr, 0};
}

int commInstallGlobalFuncs(int method, commGlobalFn init, commGlobalFn term)
{
    if (method < 1 || method > COMM_METHOD_COUNT)
        return RC_INVALID_PARM;
    commGlobalEntry* row = commGlobalFunctionTable[method];
    if (row[0].fn != nullptr)
        return 0;
    row[0] = commGlobalEntry{init, 0};
    row[1] = commGlobalEntry{term, 0};
    return 1;
}

int commCallGlobalFunc(int method, int which)
{
    if (method < 1 || method > COMM_METHOD_COUNT || which < 0 || which > 1)
        return RC_INVALID_PARM;
    commGlobalEntry& e = commGlobalFunctionTable[method][which];
    if (e.fn == nullptr || e.hasRun)
        return 0;
    e.hasRun = 1;
    return e.fn(method);
}

static int callLocked(int method, int which)
{
    psMutexLock(&comm_mutex);
    int rc = commCallGlobalFunc(method, which);
    psMutexUnlock(&comm_mutex);
    return rc;
}

int commInit(int method) { return callLocked(method, 0); }
int commTerminate(int method) { return callLocked(method, 1); }

int commGlobalTerminate()
{
    int rc = 0;
    for (int m = 1; m <= COMM_METHOD_COUNT; ++m)
        rc = commTerminate(m);
    return rc;
}

void commMutexInit() { psMutexInit(&comm_mutex, nullptr); }
void commMutexDestroy() { psMutexDestroy(&comm_mutex); }
