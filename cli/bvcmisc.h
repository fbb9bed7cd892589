// Top-level handlers of the DELETE and RESTART commands and the paged
// display through which listings print their rows, with its scroll prompt;
// and the numbered listing of the server's restartable restores.
//
// The paged display shows a row whole, in pieces of the screen width counted
// in characters of the locale's code set; a piece never ends inside a
// multi-byte character.
#pragma once

#include "runtime/bvttypes.h"

struct RestartList;

// Results of the paged display besides 0.
constexpr int BVC_DISPLAY_STOPPED = 101; // the user stopped the listing at the scroll prompt
constexpr int BVC_DISPLAY_EMPTY = 999;   // an empty text: nothing printed

// DELETE: ARCHIVE runs BvcDeleteArchive with the session; ACCESS and
// FILESPACE answer "not available yet" (-1); any other subcommand 1.
int BvcDeleteTop();
// RESTART RESTORE: sets the control block's restart flag, makes the command
// RESTORE and runs BvcRestore with the session. Another subcommand: 1.
int BvcRestartTop();

// Shows one listing row on standard output as plain text (never as a
// format), after the page header when *lineCount is 0, asking the scroll
// prompt where it is due. kind is passed on to CheckPrompt. 0; 101 when the
// user stopped the listing; 999 for an empty text.
int BvcDisplayResp(const char* text, u32 kind, i32* lineCount);
// The scroll prompt: nothing (0) when SCROLLPROMPT is off, the prompts were
// switched off for this command, or fewer than SCROLLLINES lines were
// counted. Else prompt 11320: its first reply (and end of input) gives 101,
// its second switches the prompts off for this command (11322); the line
// counter restarts at 0.
int CheckPrompt(i32* lineCount, u32* promptShown, u32* noMorePrompts, u32 kind);

// The entries of list, numbered from 1, through the paged display (kind 3).
// The last display result; 101 ends the listing early.
int BvcPrintRestQryResp(RestartList* list);

// The display kind of the restartable-restore listing.
constexpr u32 BVC_KIND_RESTARTABLE = 3;

// Messages.
constexpr u32 BVC_MSG_SCROLL_PROMPT = 11320;
constexpr u32 BVC_MSG_NO_MORE_PROMPTS = 11322;
constexpr u32 BVC_MSG_RESTART_HEADER = 11560;
constexpr u32 BVC_MSG_RESTART_NUMBER = 11561;
constexpr u32 BVC_MSG_RESTART_DATE = 11562;
constexpr u32 BVC_MSG_RESTART_OWNER = 11563;
constexpr u32 BVC_MSG_RESTART_SOURCE = 11564;
constexpr u32 BVC_MSG_RESTART_DEST = 11565;
constexpr u32 BVC_MSG_RESTART_NO_DEST = 11566;
