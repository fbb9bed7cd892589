// Mutex wrappers and thread mode. Every lock of the core goes through these.
// While the process is single-threaded (the default) they do nothing and
// return 0; the programming interface's set-up switches them on before the
// core starts, and its clean-up switches them off after the core has stopped.
// Lock order of the core: pool lock, then nls_mutex, then mem_mutex.
#pragma once

#include <pthread.h>

typedef pthread_mutex_t psMutex_t;
typedef pthread_t psThread_t;

extern int bIsSingleThread;

// Initialise as an ordinary (non-recursive) mutex; arg is passed on as the
// attribute's process-shared setting when non-null (PTHREAD_PROCESS_*).
int psMutexInit(psMutex_t* m, const int* arg);
int psMutexDestroy(psMutex_t* m);
int psMutexLock(psMutex_t* m);
int psMutexUnlock(psMutex_t* m);
// Not used within the system: always 0, does nothing.
int psMutexTrylock(psMutex_t* m);

// Number of core locks the calling thread holds (counted in both modes).
int psHeldCoreLocks();

// multi != 0 switches locking on. Choose before the core starts.
int psSetThreadMode(int multi);

psThread_t psThreadSelf();
int psThreadEqual(psThread_t a, psThread_t b);
void psThreadYield();
