// The RESTORE, RETRIEVE and RESTART RESTORE commands of the command-line
// client. RESTORE takes the no-query road, in which the server selects and
// streams the objects, whenever the server can and no option asks for a
// listing; otherwise, and for RETRIEVE always, it builds a restore list and
// processes it. RESTART RESTORE lets the user choose one of the server's
// restartable restores and resumes it. Both hand RestNotifyFunc to the
// engine.
//
// Results: 0 done (also when nothing matched); -1 a refused operand or
// option, or a failure before the engine ran; 1 the session check failed;
// 102 no memory for the restart list; 121 no restartable restore exists;
// 101 the user quit the restart menu; 500 the session was lost after the
// pick list; otherwise the engine's return code.
#pragma once

#include "runtime/bvttypes.h"

struct SessionObject;
struct RestSpec;
struct RestartList;
struct RestartEntry;

int BvcRestore(SessionObject* sess);
int BvcRetrieve(SessionObject* sess);
// Copies the command's options from the control block into spec; fsName is
// the operand's file-space text.
void InitRestSpec(RestSpec* spec, const char* fsName);
// The numbered menu of list's entries and the question (11328 for kind 1,
// the cancel menu; 11327 otherwise). 0 with *entry set; 101 when the user
// quits (1074), also at end of standard input; -1 when the chosen entry
// cannot be fetched. Any other reply: 1511 and the question again.
int ChooseRestartSession(RestartList* list, RestartEntry** entry, u32 kind);
// Fills list with the server's restartable restores of the session's access
// node and owner. 0; 121 after message 11046 when there are none; another
// failure's code.
int BvcGetRestartList(SessionObject* sess, RestartList* list);

constexpr u32 BVC_RESTART_MENU_CANCEL = 1;

// Results.
constexpr int BVC_RC_NO_RESTARTABLE = 121;
constexpr int BVC_RC_USER_QUIT = 101;
constexpr int BVC_RC_SESSION_LOST = 500;

// Messages.
constexpr u32 BVC_MSG_RESTORE_HEAD = 11151;
constexpr u32 BVC_MSG_RETRIEVE_HEAD = 11152;
constexpr u32 BVC_MSG_NO_RESTARTABLE = 11046;
constexpr u32 BVC_MSG_RESTART_ASK = 11327;
constexpr u32 BVC_MSG_CANCEL_ASK = 11328;
constexpr u32 BVC_MSG_BAD_NUMBER = 1511;
constexpr u32 BVC_MSG_STOPPED = 1074;
