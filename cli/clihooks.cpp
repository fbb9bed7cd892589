// The routines the core calls by name, as the backup-archive client
// supplies them: its login callback and its yield hook. Linked only into
// the client program, never into the library of its modules.
#include "cli/clilogin.h"
#include "runtime/hooks.h"

int gsLoginCallback(u16 request, void* record) { return cliLoginCallback(request, record); }

// The client's yield hook does nothing.
void SwitchProcess(u32) {}
