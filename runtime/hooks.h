// Routines the core calls by name and each deliverable supplies for itself:
// the yield hook of long loops and the login callback of the session layer.
// The core library defines neither; a program that links the core must.
#pragma once

#include "runtime/bvttypes.h"

// Yield hook: called between the steps of the core's long loops.
void SwitchProcess(u32 arg);

// Login callback: answers the session layer's requests (log on, password,
// new password, expired password, open registration, messages, logged on,
// connection information). Returns 0 or the dialog's return code.
int gsLoginCallback(u16 request, void* record);
