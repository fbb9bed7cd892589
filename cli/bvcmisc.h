// Top-level handlers of the QUERY, SET, DELETE, CANCEL and RESTART commands,
// their subcommands, and the paged display through which listings print
// their rows, with its scroll prompt.
//
// The paged display shows a row whole, in pieces of the screen width counted
// in characters of the locale's code set; a piece never ends inside a
// multi-byte character.
#pragma once

#include <string>
#include <vector>

#include "runtime/bvttypes.h"

struct CorrSTable;
struct CorrSEntry;
struct FileSpec;
struct MgmtClass;
struct RestartList;

// Results of the paged display besides 0.
constexpr int BVC_DISPLAY_STOPPED = 101; // the user stopped the listing at the scroll prompt
constexpr int BVC_DISPLAY_EMPTY = 999;   // an empty text: nothing printed

// QUERY: signs on in full (a failure is reported and returned), points the
// session's access node and owner at FROMNODE and FROMOWNER and runs the
// subcommand; an unknown one gives 0.
int BvcQueryTop();
// SET: ACCESS runs SetAccess, PASSWORD SetPassword; any other subcommand 1.
int BvcSetTop();
// CANCEL: checks the session (a failure is reported and returned), points
// the access node at FROMNODE; RESTORE runs CancelRestore, else 1.
int BvcCancelTop();
// DELETE: ACCESS lists the access rules for deletion, ARCHIVE runs
// BvcDeleteArchive with the session, FILESPACE DeleteFilespace; else 1.
int BvcDeleteTop();
// RESTART RESTORE: sets the control block's restart flag, makes the command
// RESTORE and runs BvcRestore with the session. Another subcommand: 1.
int BvcRestartTop();

// Shows one listing row on standard output as plain text (never as a
// format), after the page header when *lineCount is 0, asking the scroll
// prompt where it is due. kind is passed on to CheckPrompt. 0; 101 when the
// user stopped the listing; 999 for an empty text.
int BvcDisplayResp(const char* text, u32 kind, i32* lineCount);
// The byte offsets at which text's characters begin (stepping by the
// locale's code set), followed by text's length: the places where a row may
// be cut into pieces of the screen width. The paged display and the
// file-space table cut their rows there.
std::vector<size_t> BvcCharStarts(const std::string& text);
// The scroll prompt: nothing (0) when SCROLLPROMPT is off, the prompts were
// switched off for this command, or fewer than SCROLLLINES lines were
// counted. Else prompt 11320: its first reply (and end of input) gives 101,
// its second switches the prompts off for this command (11322); the line
// counter restarts at 0.
int CheckPrompt(i32* lineCount, u32* promptShown, u32* noMorePrompts, u32 kind);

// QUERY BACKUP (kind 1) and QUERY ARCHIVE (kind 2) of the first operand.
// 0; 1 when the session fails; -1 for a bad operand or a failed query.
int QueryBA(u32 kind);
// QUERY FILESPACE: the access node's file spaces, sorted by name.
int QueryFilespace();
// The file-space table over entries (the table's name-sorted index array),
// paging itself; 124 when entries is null.
int PrintFilespaceTable(CorrSTable* table, CorrSEntry** entries);
// QUERY MGMTCLASS: the policy set and its classes (with DETAIL their
// copy groups).
int QueryMC();
// One management class; -1 for a null class.
int DisplayMC(MgmtClass* mc);
// QUERY RESTORE: the restartable restores of the access node and owner;
// 121 when there are none.
int QueryRE();
// QUERY SCHEDULE: the server's schedules for the node; 0 or 1.
int QuerySched();
// The hidden subcommand: scrolls the credits until a key other than '+' or
// '-' (which change the speed) is pressed; without a terminal in the
// foreground prints them once. 0.
int QueryDevelopers();
// The access rules of the access node: mode 0 lists them (QUERY ACCESS),
// mode 1 numbers them and deletes the ones the user names (DELETE ACCESS).
int PrintAccess(u32 mode);
// The ending of PrintAccess: 1148 for rc 0 or 101, else rc reported with
// ProcessError2 (which is silent for 121); frees ids (tracked allocation,
// may be null) and spec (may be null). line is the caller's, for the trace.
// Returns rc.
int PrintAccessExit(int rc, u16 line, u32 mode, u32* ids, FileSpec* spec);
// SET ACCESS {BACKUP | ARCHIVE} filespec node [user].
int SetAccess();
// 1 when the last character of text (stepping by the locale's characters)
// is spec's directory delimiter, else 0.
int isADirectory(const char* text, const FileSpec* spec);
// DELETE FILESPACE: the user picks one of the access node's file spaces,
// confirms, and the server deletes it.
int DeleteFilespace();
// CANCEL RESTORE: the user picks one restartable restore, the server
// cancels it; 121 when there are none.
int CancelRestore();

// The entries of list, numbered from 1, through the paged display (kind 3).
// The last display result; 101 ends the listing early.
int BvcPrintRestQryResp(RestartList* list);

// The display kind of the restartable-restore listing.
constexpr u32 BVC_KIND_RESTARTABLE = 3;

// Messages.
constexpr u32 BVC_MSG_SCROLL_PROMPT = 11320;
constexpr u32 BVC_MSG_QUERY_TSA = 11567;
constexpr u32 BVC_MSG_NO_MORE_PROMPTS = 11322;
constexpr u32 BVC_MSG_RESTART_HEADER = 11560;
constexpr u32 BVC_MSG_RESTART_NUMBER = 11561;
constexpr u32 BVC_MSG_RESTART_DATE = 11562;
constexpr u32 BVC_MSG_RESTART_OWNER = 11563;
constexpr u32 BVC_MSG_RESTART_SOURCE = 11564;
constexpr u32 BVC_MSG_RESTART_DEST = 11565;
constexpr u32 BVC_MSG_RESTART_NO_DEST = 11566;
