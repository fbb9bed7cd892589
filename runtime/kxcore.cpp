// Core start-up and clean-up, in the fixed order every module relies on:
// the allocator first (everything allocates from it) and last.
#include "runtime/kxcore.h"

#include <csignal>

#include "filesys/fiomutex.h"
#include "protocol/commglobal.h"
#include "runtime/bvtmem.h"
#include "runtime/bvttypes.h"
#include "runtime/mempool.h"
#include "runtime/nlsglobal.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"

static_assert(BVTMEM_ERRLOG == TR_CLASS_LOG_BIT, "the allocator marks error-log lines as the trace reads them");

int kxCoreInit()
{
    bvtInitMemStatics();
    // From here on the allocator's refusal lines go to the error log and,
    // while their class is on, to the trace.
    bvtSetMemLogHook(trMemLogHook);
    mpPoolInit();
    commInitGlobalFuncTable();
    commMutexInit();
    fioMutexInit();
    psbmMutexInit();
    if (newNlsGlobalObject(nullptr) == nullptr)
        return RC_NO_MEMORY;
    return 0;
}

int kxCoreCleanUp()
{
    commGlobalTerminate();
    destroyNlsGlobalObject();
    commMutexDestroy();
    fioMutexDestroy();
    psbmMutexDestroy();
    mpDestroyAll();
    // The program directory and the privilege record are tracked blocks:
    // forget them before all tracked memory goes, so that a later core
    // start never reads them freed.
    psUnInitialization();
    bvtFreeMemoryList();
    return 0;
}

namespace {
volatile sig_atomic_t g_stopRequested = 0;
} // namespace

void kxRequestStop() { g_stopRequested = 1; }

int kxStopRequested() { return g_stopRequested != 0 ? 1 : 0; }

void kxClearStop() { g_stopRequested = 0; }
