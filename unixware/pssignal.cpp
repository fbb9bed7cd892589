// Signal handler installation: one sigaction call with the core's settings.
#include "unixware/pssignal.h"

#include <csignal>

int pkInstallSignalHandler(int sig, psSigHandler handler)
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    return sigaction(sig, &sa, nullptr);
}
