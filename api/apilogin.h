// The programming interface's replies to the session layer's login
// requests. The interface never prompts: it answers from what the
// application gave its handle. The library's own login callback
// (api/apihooks.cpp) forwards every request here.
#pragma once

#include "protocol/signon.h"
#include "runtime/bvttypes.h"

// What the login replies read of a handle's anchor: the password the
// handle's set-up kept (empty: none). The handle's anchor begins with this
// record, and the interface sets the session's client-use pointer to the
// anchor, so the records' client-use pointer points at it.
struct apiLoginAnchor {
    char password[LOGIN_TEXT_SIZE];
};

// Requests 1 (log on) and 3 (password) copy the kept password into the
// record's password field (cut to its capacity); request 1 without one gives
// 0, request 3 without one 137. Request 2 (password expired) gives 52, which
// the session returns to the application; 5 (open registration) gives 53;
// every other request 0.
int apiLoginCallback(u16 request, void* record);
