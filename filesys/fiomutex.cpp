// The file layer's registry mutex.
#include "filesys/fiomutex.h"

psMutex_t fioMutex;

void fioMutexInit() { psMutexInit(&fioMutex, nullptr); }
void fioMutexDestroy() { psMutexDestroy(&fioMutex); }
