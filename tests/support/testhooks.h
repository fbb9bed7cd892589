// Test-side control of the deliverable hooks (see runtime/hooks.h).
#pragma once

#include "runtime/hooks.h"

typedef int (*TestLoginFn)(u16 request, void* record);

// Number of SwitchProcess calls since the program started.
unsigned long testYieldCount();
// Replace the login callback's behaviour; null restores "answer 0".
void testSetLoginCallback(TestLoginFn fn);
