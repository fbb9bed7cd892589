// The routines the core calls by name, as the programming interface's
// library supplies them: its login callback and its yield hook.
#include "api/apilogin.h"
#include "runtime/hooks.h"

int gsLoginCallback(u16 request, void* record) { return apiLoginCallback(request, record); }

// The interface's yield hook does nothing.
void SwitchProcess(u32) {}
