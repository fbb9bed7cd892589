// Command grammar and parser of the backup-archive client: the command and
// subcommand tables with the options each allows, the parse of one command
// line into the control block (command, subcommand, operands, client-only
// option flags and dates; every other option applied to the option block),
// the line reader of the interactive loop and of macro files, the joiner of
// the program's arguments, the MACRO command and the four options kept
// across loop commands.
//
// Operands point into the control block's cmdLine and stay valid until the
// next line is parsed.
#pragma once

#include "cli/bvtccb.h"
#include "filesys/fmparse.h"
#include "runtime/bvttypes.h"
#include "runtime/psargs.h"

// Command codes.
constexpr u32 CMD_ARCHIVE = 1;
constexpr u32 CMD_HELP = 2;
constexpr u32 CMD_INCREMENTAL = 3;
constexpr u32 CMD_RESTORE = 4;
constexpr u32 CMD_RETRIEVE = 5;
constexpr u32 CMD_SELECTIVE = 6;
constexpr u32 CMD_QUERY = 7;
constexpr u32 CMD_LOOP = 9;
constexpr u32 CMD_DELETE = 10;
constexpr u32 CMD_SET = 11;
constexpr u32 CMD_SCHEDULE = 12;
constexpr u32 CMD_MACRO = 24;
constexpr u32 CMD_CANCEL = 32;
constexpr u32 CMD_RESTART = 33;
constexpr u32 CMD_ESCAPE = 98; // a line whose first token begins with ESC
constexpr u32 CMD_QUIT = 99;

// Subcommand codes.
constexpr u32 SUBCMD_ACCESS = 1;
constexpr u32 SUBCMD_ARCHIVE = 2;
constexpr u32 SUBCMD_BACKUP = 3;
constexpr u32 SUBCMD_FILESPACE = 4;
constexpr u32 SUBCMD_MGMTCLASS = 5;
constexpr u32 SUBCMD_OPTIONS = 6;
constexpr u32 SUBCMD_PASSWORD = 7;
constexpr u32 SUBCMD_RESTORE = 8;
constexpr u32 SUBCMD_SCHEDULE = 9;
constexpr u32 SUBCMD_TRACESTATUS = 10;
constexpr u32 SUBCMD_SESSION = 11;
constexpr u32 SUBCMD_DEVELOPERS = 12;
constexpr u32 SUBCMD_INCLEXCL = 13;
constexpr u32 SUBCMD_TSA = 14;

constexpr char CLC_ESC = 27;

// One row of the command table or a subcommand table.
struct CmdTableEntry {
    const char* keyword;
    u32 minimum;       // shortest accepted abbreviation
    u32 code;
    const u16* opts;   // 0-terminated option ids allowed, or null
};

extern const CmdTableEntry cmdTable[];
extern const u32 cmdTableRows;
extern const CmdTableEntry qrysubcmdtab[];
extern const u32 qrysubcmdtabRows;
extern const CmdTableEntry delsubcmdtab[];
extern const u32 delsubcmdtabRows;
extern const CmdTableEntry setsubcmdtab[];
extern const u32 setsubcmdtabRows;
extern const CmdTableEntry cancelsubcmdtab[];
extern const u32 cancelsubcmdtabRows;
extern const CmdTableEntry restartsubcmdtab[];
extern const u32 restartsubcmdtabRows;

// Pre-scan table of start-up: OPTFILE, USELARGEBUFFERS, LARGECOMMBUFFERS,
// TRACEMAX, TRACEFILE, CLUSTERNODE, NODENAME; the value slots are tracked
// copies the caller frees.
constexpr int CLC_LOCAL_OPTIONS = 7;
extern PreScanRow clcLocalOptions[CLC_LOCAL_OPTIONS + 1];

// The secrets of the client's command lines: the value of a PASSWORD option
// (abbreviated to 3 letters at least, after "-") and the operands of SET
// PASSWORD. They are wiped from the program's arguments, masked wherever a
// line is echoed or traced, and kept out of the line editor's history.
extern const PsSecretRule clcSecretRule;

// The option block's message mode (msgMode) of VERBOSE; QUIET is 0.
constexpr i32 CLC_MSG_MODE_VERBOSE = 4;

// Limits.
constexpr size_t CLC_TOKEN_SIZE = 1024; // a token or an option value, with its NUL
constexpr u32 CLC_MAX_TRANSFER_OPERANDS = 20;
constexpr u32 CLC_MAX_RESTORE_OPERANDS = 2;
constexpr u32 CLC_MAX_SET_ACCESS_OPERANDS = 5;
constexpr u32 CLC_MAX_SET_PASSWORD_OPERANDS = 3;

// Results of clcParseCmdLine besides RC_OK, RC_NO_MEMORY and a value check's code.
constexpr int CLC_RC_BLANK_OR_CONFLICT = 1;
constexpr int CLC_RC_BAD_OPTION = 400;
constexpr int CLC_RC_ERROR = -1;

// Results of argSetup.
constexpr int ARG_LINE_READY = 0;
constexpr int ARG_LINE_BLANK = 1;
constexpr int ARG_LINE_TOO_LONG = 2; // refused with 1107; the whole line was read
constexpr int ARG_MACRO_ENDED = -1;

// Parses one command line into bvtcCb. Input: in loop mode or while a macro
// file is open the next line read by argSetup; in schedule-log mode argv[0]
// whole; else, when cmdLine is still empty, the program's arguments joined.
// With a pre-scan table only its options are found (clPreScan's result).
// 0 parsed (or a macro file ended), 1 blank line or conflicting options,
// 102 no memory, 400 bad option, -1 any other error, or the code of a
// failed value check. Every failure has printed its message.
int clcParseCmdLine(int argc, char** argv, PreScanRow* table);

// Command code of word, 0 when none; *row the table row (unchanged when
// none). A word beginning with ESC gives CMD_ESCAPE; SCHEDULE gives 0 while
// a command runs.
u32 ParseCommand(const char* word, u32* row);
// Code of the first row whose keyword the upper-cased word abbreviates with
// at least the row's minimum, *row its index; 0 and row -1 when none.
u32 ParseSubCommand(const char* word, const CmdTableEntry* table, u32 rows, i32* row);

// Reads the next line into buffer (BVTC_CMDLINE_SIZE bytes) from the
// current input. ARG_LINE_READY, ARG_LINE_BLANK, ARG_LINE_TOO_LONG, or
// ARG_MACRO_ENDED when a macro file ended (it is closed and popped). At the
// end of standard input outside macro files the process ends with status 0
// after the orderly clean-up hook (clcSetEndOfInputHook).
int argSetup(char* buffer);
typedef void (*clcEndOfInputHook)();
// Called by argSetup at the end of standard input before it exits; the main
// program installs its orderly clean-up here. Null: none.
void clcSetEndOfInputHook(clcEndOfInputHook hook);

// Joins argv[1] to argv[argc-1] into buffer (size bytes), each followed by
// a blank; arguments holding a blank or tab are quoted. A PASSWORD option's
// argument is cut at its '=' in argv. 0, or -1 when the joined line does not
// fit (buffer empty).
int remakeCmdLine(int argc, char** argv, char* buffer, size_t size);

// The MACRO command: opens the file named by the first operand and makes it
// the current input. 0, or -1 (1145 nesting deeper than 10, 1079 no name,
// 1146 not opened).
int BvcMacro();

// 1 writes the saved REPLACE, SUBDIR, SCROLLPROMPT and SCROLLLINES into the
// option block; any other value saves them from it.
constexpr int CLC_PERSIST_RESTORE = 1;
constexpr int CLC_PERSIST_SAVE = 0;
void SetPersistentOptionBlock(int restore);
// Forgets the saved values, so the next full parse saves them anew (start
// of a program run; tests).
void clcResetPersistentOptions();

// Session check made before a transfer operand is added: CheckSession when
// a session exists; on success the persistent options are saved. Parsing
// goes on either way.
void clcParseCheckSession();
