// Return-code messages of the backup-archive client: one table from the
// return codes of the core, the session layer and the engines to numbered
// catalog messages, shown on standard output, written to the error log and,
// when the server asked for the message, sent to its event log; and the
// report of an options-file or command-line error found at start-up.
//
// Both functions only report: neither changes state nor decides what the
// caller does next, and neither fails.
#pragma once

#include "runtime/bvttypes.h"

struct SessionObject;

// Room of the local copy of the object name (characters, without the NUL);
// a longer name is cut there.
constexpr size_t BVC_OBJNAME_CAPACITY = 1024;

// Message of a return code the table does not name; its inserts are the
// object name, insert2, insert3 and the return code.
constexpr u16 BVC_MSG_UNKNOWN_RC = 14014;

// Reports rc. session may be null (nothing then goes to the server).
// objectName is the first insert of most messages (null: empty); insert2 and
// insert3 further inserts (null: empty). queue non-zero queues the server's
// copy in the session's event cache instead of sending it. srcFile and line
// name the caller for the trace only. The codes 0, 121, 144 and 159 report
// nothing.
void ProcessError2(i32 rc, SessionObject* session, const char* objectName, const char* insert2,
                   const char* insert3, int queue, const char* srcFile, u16 line);

// Reports a failed pass over an options file or the command line on
// standard error, between two frame lines, from the fields of the option
// error record. Any pointer may be null (an empty text).
void ReportOptionError(i32 rc, u32 lineNumber, const char* token, const char* lineText, const char* fileName);
