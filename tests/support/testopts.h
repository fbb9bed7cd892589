// The option block of a test session: every default set, the TCP/IP method,
// no password access, and the stand-in's loopback address and port.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "runtime/optblock.h"

// A block from calloc (the caller frees it with std::free); null when it
// cannot be made. port 0 leaves the default port.
inline optionBlock* newTestOptions(u32 port = 0)
{
    auto* opts = static_cast<optionBlock*>(std::calloc(1, sizeof(optionBlock)));
    optDefaultsCtx ctx{};
    if (opts == nullptr || optSetBlockDefaults(opts, 1, &ctx) != 0) {
        std::free(opts);
        return nullptr;
    }
    opts->commMethod = 1;
    opts->passwordAccess = 0;
    if (port != 0)
        opts->tcpPortNum = port;
    std::snprintf(opts->tcpServerAddr, sizeof opts->tcpServerAddr, "127.0.0.1");
    return opts;
}
