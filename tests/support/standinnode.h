// The node the stand-in's test configurations know, so that test clients
// (sessions and raw sockets alike) can sign on: the stand-in refuses every
// other verb of a connection that has not signed on.
#pragma once

#include "testserver/svconfig.h"

// The node test sessions sign on as, unless a test names its own.
inline constexpr const char TEST_NODE[] = "NODE1";
inline constexpr const char TEST_NODE_PASSWORD[] = "TESTPASS";
// Function-map bit of the stand-in that lets a client keep its extended
// verbs (bit 0 is the high bit of byte 0).
inline constexpr unsigned TEST_FUNC_EXTENDED_VERBS = 5;

// Registers node (when the configuration does not have it yet) and lets the
// stand-in take extended verbs, so that a session with the large verb buffer
// keeps it through the sign-on.
inline void addTestNode(standin::StandInConfig& config, const char* node = TEST_NODE)
{
    if (config.findNode(node) == nullptr)
        config.nodes.push_back(standin::NodeEntry{node, TEST_NODE_PASSWORD, false, false, ""});
    config.funcMap[TEST_FUNC_EXTENDED_VERBS / 8] |= (u8)(0x80 >> (TEST_FUNC_EXTENDED_VERBS % 8));
}

// The stand-in's default configuration with the test node.
inline standin::StandInConfig testStandInConfig(const char* node = TEST_NODE)
{
    standin::StandInConfig config;
    addTestNode(config, node);
    return config;
}
