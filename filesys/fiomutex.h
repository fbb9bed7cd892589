// fioMutex guards the open-file registry of the file layer; the core
// start-up creates it and the core clean-up destroys it.
#pragma once

#include "runtime/psmutex.h"

extern psMutex_t fioMutex;

void fioMutexInit();
void fioMutexDestroy();
