// The routines the core calls by name, as the trusted agent supplies them:
// its login callback, which holds no dialogue, and its yield hook.
#include "runtime/hooks.h"
#include "runtime/trace.h"

// The agent serves no user: every login request is answered with 0 and
// nothing is filled in.
int gsLoginCallback(u16 request, void*)
{
    if (Trace[TR_TRUSTED])
        trPrintf(TR_POS, "TCA: login request %u answered without a dialogue.\n", (unsigned)request);
    return 0;
}

// The agent's yield hook does nothing.
void SwitchProcess(u32) {}
