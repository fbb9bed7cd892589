// The administrative client's replies to the session layer's login
// requests: the dialogues on the terminal for the administrator's name, the
// password, a new and an expired password, the messages the session asks
// it to show and the particulars of a new session. The client's own login
// callback (admin/admhooks.cpp) forwards every request here.
//
// Passwords are read from the controlling terminal with its echo off
// (clUtReadPassword) and only while this process is in the terminal's
// foreground process group; they are never shown, logged or traced. The new
// password and the expired-password dialogue are the command-line client's
// (cli/clilogin.h), with this client's password prompt.
#pragma once

#include "protocol/signon.h"
#include "runtime/bvttypes.h"

// Reading a password from the terminal failed (catalog message 1839).
constexpr int ADM_RC_READ_FAILED = 173;

// Results: request 1 (log on) 0, after asking for the name when the
// record's name is empty; 2 (password expired) and 4 (new password) 0 or the
// dialogue's rc; 3 (password) 0 with a password read, 137 when it was empty
// or no prompt is possible, 173 when reading failed; 5 (open registration)
// 0 at once, so that an administrative sign-on refused with result 3 ends
// with 53; 6 (message) and 7 (logged on) 0 after printing; 8 and any other 0.
int admLoginCallback(u16 request, void* record);

// Request 3's dialogue: the password into buffer (capacity + 1 bytes), at
// most capacity characters, upper-cased. 0; 137 when this process cannot
// prompt (nothing printed) or the password is empty; 173 when the terminal
// could not be read (message 1839 shown).
int admDoPassword(const char* node, char* buffer, u16 capacity);
