// Error log and schedule log: two append-only text logs. Each append opens
// the file, writes one stamped text and closes it again, so a log is
// complete even when the process dies. Neither log is ever written through
// a symbolic link: a link found at a log's name is replaced by a regular
// file holding the explanation and the process ends with exit status 1
// after the core clean-up. The error log is pruned once per process, on its
// first append, by the ERRORLOGRETENTION option.
//
// The state (names, flags, logging switch) lives in the message object's
// instance data (runtime/nlmsg.h). The print family calls these inside
// nls_mutex; other callers (trace, allocator, pools, scheduler) without it.
#pragma once

#include "runtime/bvttypes.h"

// Files next to the error log (in its directory).
constexpr const char* ERRLOG_SAVE_FILE = "bvterlog.pru";      // pruned lines, disposition 'S'
constexpr const char* ERRLOG_TEMP_PREFIX = "bvtprune.";       // temporary pruned log, + 6 random characters
constexpr unsigned ERRLOG_FILE_MODE = 0666;                   // both logs, set after each open
constexpr int ERRLOG_READ_PIECE = 512;                        // pieces of at most 511 characters
constexpr long ERRLOG_EMPTY_SAVE_FILE = 8;                    // a save file below this size is removed
constexpr u16 SCHEDLOG_SKIPPED_MSG = 11025;                   // never written to the schedule log

// Appends "date time text" (and a newline unless the text ends with one).
// 0; RC_ERRLOG_NO_NAME (622) without an error-log name; RC_ERRLOG_NOT_OPEN
// (620) when the log cannot be opened or pruning could not read it;
// RC_ERRLOG_WRITE (621) when the write fails. 0 without writing when there
// is no instance data, no option values or the logging switch is off.
int LogMsg(const char* text);
// Appends the text to the schedule log, stamped at each line start. 0, or
// 1 when the log cannot be opened (reported each time). 0 without writing
// when there is no instance data or option values, logging is off, or the
// most recently used message is SCHEDLOG_SKIPPED_MSG.
int LogSchedMsg(const char* text);
// Prunes the error log by ERRORLOGRETENTION; called by LogMsg only. 0, or
// -1 when the log cannot be opened for reading. The log is replaced only
// once the kept lines are safely in a temporary file in its directory.
int ErrorLogPrune();
// Copies a text file line by line (pieces of at most 511 characters),
// calling SwitchProcess after each; the target is created or truncated and
// never written through a symbolic link. 1, or 0 when either file cannot be
// opened or the copy cannot be written completely.
int pkCopyFile(const char* source, const char* target);
// Does nothing; 0.
int pkLocateFile();
