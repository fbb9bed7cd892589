// Core start-up and clean-up, in the fixed order every module relies on:
// the allocator first (everything allocates from it) and last.
#include "runtime/kxcore.h"

#include "filesys/fiomutex.h"
#include "protocol/commglobal.h"
#include "runtime/bvtmem.h"
#include "runtime/bvttypes.h"
#include "runtime/mempool.h"
#include "runtime/nlsglobal.h"
#include "runtime/pssys.h"

int kxCoreInit()
{
    bvtInitMemStatics();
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
    bvtFreeMemoryList();
    return 0;
}
