// The sign-on texts both command-line clients show for the session layer's
// login requests: the messages by sub-code they have in common (request 6)
// and the lines that greet a completed sign-on (request 7). Each client's
// login reply calls these and handles its own sub-codes itself.
#pragma once

#include "protocol/signon.h"
#include "runtime/bvttypes.h"

// Message sub-codes the session layer does not raise itself but that the
// clients' dialogues show the same way.
constexpr u16 LOGIN_MSG_REFUSED = 11;
constexpr u16 LOGIN_MSG_ENDED = 12;

// Shows on standard error the message of sub-codes 1, 2, 4, 5, 6, 11 and 12;
// false (nothing shown) for any other sub-code.
bool loginShowCommonMessage(const LoginMessageRecord* rec);

// The session-start lines of a completed sign-on (first 1) on standard
// output: server, its level, a compression rule the server forces, the
// server's and the authentication date. Nothing for another kind. Without
// compressionRule the line on the server's compression rule is left out.
void loginShowLoggedOn(const LoginLoggedOnRecord* rec, bool compressionRule = true);
