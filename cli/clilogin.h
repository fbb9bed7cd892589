// The backup-archive client's replies to the session layer's login
// requests: the dialogues on the terminal for the node name, the password,
// a new, an expired and a first password with the contact text, the
// messages the session asks it to show, the particulars of a new session
// and the connection information. The program's login callback
// (cli/clihooks.cpp) forwards every request here.
//
// Prompts go to standard error. Passwords are read from the controlling
// terminal with its echo off (clUtReadPassword) and only while this process
// may prompt (psCanPrompt); they are never shown, logged or traced.
#pragma once

#include "protocol/signon.h"
#include "runtime/bvttypes.h"

// Reading a password from the terminal failed (catalog message 1839 has
// been shown).
constexpr int CLI_RC_READ_FAILED = 173;

// Results: request 1 (log on) 0, after asking for the node name when the
// record's is empty; 2 (password expired), 3 (password), 4 (new password)
// and 5 (open registration) 0, or 137 when no password could be had (no
// prompt possible, an empty password) or 173 when reading failed; 6
// (message), 7 (logged on), 8 (connection information) and any other 0.
int cliLoginCallback(u16 request, void* record);

// The password for node into buffer, which holds capacity + 1 bytes: at
// most capacity characters, upper-cased. 0; 137 when this process cannot
// prompt (nothing printed) or the password is empty; 173 when the terminal
// could not be read (buffer empty).
int DoPassword(const char* node, char* buffer, u16 capacity);
// A new password into buffer (capacity + 1 bytes), asked after the catalog
// prompt promptMsg and confirmed; asked again until both entries agree and
// are not empty. 0; 137 when this process cannot prompt; 173 when the
// terminal could not be read (buffer empty).
int GetNewPassword(char* buffer, u16 capacity, u32 promptMsg);

// A password dialogue as DoPassword is one: the password for node into
// buffer (capacity + 1 bytes); 0, 137 or 173.
typedef int (*PasswordDialog)(const char* node, char* buffer, u16 capacity);
// Request 4 with the given password dialogue for the current password
// (DoNewPassword passes DoPassword; the administrative client its own).
int DoNewPasswordWith(LoginPasswordChangeRecord* rec, PasswordDialog askCurrent);

// The handlers behind cliLoginCallback, by request.
int DoLoginDialog(LoginLogonRecord* rec);
int DoPasswordExpDialog(LoginPasswordChangeRecord* rec);
int DoNewPassword(LoginPasswordChangeRecord* rec);
int DoOpenRegDialog(LoginOpenRegRecord* rec);
int DoLoginSuccessful(const LoginLoggedOnRecord* rec);
int DoConnectionInfo(const LoginConnInfoRecord* rec);
