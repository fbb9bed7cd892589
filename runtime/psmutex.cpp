// Mutex wrappers and thread mode: no-ops while single-threaded, platform
// mutexes of the ordinary type otherwise.
#include "runtime/psmutex.h"

#include <sched.h>

int bIsSingleThread = 1;

// Locks taken through the wrappers and not yet released by this thread; a
// fatal path uses it to avoid taking a lock its own thread already holds.
static thread_local int t_heldCoreLocks = 0;

int psHeldCoreLocks() { return t_heldCoreLocks; }

int psMutexInit(psMutex_t* m, const int* arg)
{
    if (bIsSingleThread)
        return 0;
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return rc;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL);
    if (arg != nullptr)
        pthread_mutexattr_setpshared(&attr, *arg);
    rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

int psMutexDestroy(psMutex_t* m) { return bIsSingleThread ? 0 : pthread_mutex_destroy(m); }
int psMutexLock(psMutex_t* m)
{
    int rc = bIsSingleThread ? 0 : pthread_mutex_lock(m);
    if (rc == 0)
        ++t_heldCoreLocks;
    return rc;
}

int psMutexUnlock(psMutex_t* m)
{
    int rc = bIsSingleThread ? 0 : pthread_mutex_unlock(m);
    if (rc == 0 && t_heldCoreLocks > 0)
        --t_heldCoreLocks;
    return rc;
}
int psMutexTrylock(psMutex_t*) { return 0; }

int psSetThreadMode(int multi)
{
    bIsSingleThread = multi ? 0 : 1;
    return 0;
}

psThread_t psThreadSelf() { return pthread_self(); }
int psThreadEqual(psThread_t a, psThread_t b) { return pthread_equal(a, b) ? 1 : 0; }
void psThreadYield() { sched_yield(); }
