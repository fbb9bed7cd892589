// The routines the core calls by name, as the administrative client
// supplies them: its login callback and its yield hook.
#include "admin/admlogin.h"
#include "runtime/hooks.h"

int gsLoginCallback(u16 request, void* record) { return admLoginCallback(request, record); }

// The administrative client's yield hook does nothing.
void SwitchProcess(u32) {}
