// Signal handler installation for the core and the deliverables.
#pragma once

typedef void (*psSigHandler)(int);

// Installs handler for sig with an empty mask and no flags (so an interrupted
// system call is not restarted). SIG_IGN and SIG_DFL may be passed. Returns
// the sigaction result (0, or -1 with errno). SIGCHLD belongs to the child
// registry (unixware/pschild.h); installing another handler for it there
// stops the registry from following its children until its next use.
int pkInstallSignalHandler(int sig, psSigHandler handler);
