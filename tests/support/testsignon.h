// The sign-on of test sessions to the stand-in: the node the stand-in knows
// (tests/support/standinnode.h, added to its configuration before it
// starts) and the client's own sign-on (Identify, SignOn and their answers)
// after the connection is open, so that every test session runs with the
// function map, code set and sign-on answer the stand-in gave it.
#pragma once

#include "protocol/session.h"
#include "tests/support/standinnode.h"

// Opens an initialised session and signs it on through its own
// negotiation; 0 or the first failing step's code.
inline int openAndSignOn(SessionObject* sess)
{
    if (int rc = sess->sessOpen(sess))
        return rc;
    return sess->NegotiateSession(sess);
}
