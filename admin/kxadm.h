// The administrative client bvtadmc: its run settings and loop state, the
// start-up, options and exit (kxadm.cpp), the command loop with macros and
// redirection (kxadmloop.cpp), the administrative command verbs and the
// reading of the response stream (kxadmverb.cpp), and the response records
// with the output formatter (kxadmfmt.cpp).
//
// One thread. The session object lives for the whole run; the loop closes
// it and signs on again after a lost connection or a broken reply. The
// password given on the command line is moved into the option block and
// wiped from the argument vector before any options file is read.
#pragma once

#include <cstdio>

#include "runtime/bvttypes.h"

struct SessionObject;
struct LineEditor;

// Run modes.
constexpr i32 ADM_MODE_COMMAND = 0;
constexpr i32 ADM_MODE_INTERACTIVE = 1;
constexpr i32 ADM_MODE_CONSOLE = 2;
constexpr i32 ADM_MODE_MOUNT = 3;

// Limits of texts the client assembles.
constexpr size_t ADM_CMD_SIZE = 1500;      // a command holds at most 1,499 characters
constexpr size_t ADM_FILE_NAME_MAX = 100;  // output and redirection file names
constexpr size_t ADM_ARG_MAX = 1000;       // a longer argument is refused
constexpr size_t ADM_LINE_MAX = 256;       // an input line, its line end included
constexpr size_t ADM_LINE_BUFFER = 259;
constexpr size_t ADM_WORD_SIZE = 30;       // the commit and rollback words
constexpr i32 ADM_MACRO_MAX = 10;
constexpr i32 ADM_REDIRECTED_WIDTH = 1545; // output width with a redirection

// AdmCmd and AdmCmdResp.
constexpr u8 VB_ADMCMD = 0xF0;
constexpr u8 VB_ADMCMDRESP = 0xF1;
constexpr u32 ADMCMD_FIXED_LEN = 10;
constexpr u32 ADMCMD_TEXT_PAIR = 4;
constexpr u32 ADMCMD_COMMIT = 8;
constexpr u32 ADMCMD_CONFIRM = 9;

// Return codes of the client's own making.
constexpr int ADM_RC_QUIT = -1;      // the run ends
constexpr int ADM_RC_CONFIRM = 1;    // the server asks for a confirmation
constexpr int ADM_RC_TOO_LONG = 13;  // a substituted or rebuilt command over the limit
constexpr int ADM_RC_MACRO = 16;     // a macro cannot be opened
constexpr int ADM_RC_LAYOUT = 4;     // an aggregate member that needs a continuation
constexpr int ADM_RC_NO_PASSWORD = 137;

// Run settings (one per process).
struct AdmSettings {
    i32 mode = ADM_MODE_INTERACTIVE;
    i32 itemcommit = 0;
    i32 justdoit = 0;
    i32 echoall = 0;
    i32 quietmode = 0;
    i32 fileout = 0;
    char outfile[ADM_FILE_NAME_MAX + 1] = {};
    FILE* outlist = nullptr;
    i32 fileopenrc = 0;
    i32 batchRedirectOutput = 0;
    i32 commadelim = 0;
    i32 tabdelim = 0;
    i32 displayMode = 0;
    char fullcmd[ADM_CMD_SIZE] = {};
    i32 maxrc = 0;
    SessionObject* staticSessP = nullptr;
    LineEditor* editorHandle = nullptr;
    char CommitCmd[ADM_WORD_SIZE] = {};
    char RollbackCmd[ADM_WORD_SIZE] = {};
};
extern AdmSettings adm;

// Loop state (one per process).
struct AdmLoopState {
    FILE* incmds = nullptr; // null: standard input
    i32 macrolevel = 0;
    FILE* inmacro[ADM_MACRO_MAX] = {};
    char* macrocmd[ADM_MACRO_MAX] = {};
    i32 macrorc = 0;
    i32 redirectlevel = -1;
    char redirectfile[ADM_FILE_NAME_MAX + 1] = {};
    FILE* redirectfileout = nullptr;
    char previous[ADM_CMD_SIZE] = {};
    // The unread rest of the last AdmCmdResp verb.
    const u8* respData = nullptr;
    u16 respCount = 0;
    // A reply that could not be read to its end: the session must be signed
    // on again before the next command.
    bool replyBroken = false;
};
extern AdmLoopState admLoop;

// ---- kxadm.cpp: start-up, options, output routing, sign-on, exit ----

int admMain(int argc, char** argv);
// Upper-cases text in place outside quoted parts.
void UpperCase(char* text);
// 1 when text names the catalog keyword (abbreviated to at least minLength
// characters, with or without a value as takesValue says: 0 none, 1
// required); else 0.
int ValidateParam(const char* text, const char* keyword, u32 minLength, u32 takesValue, u32 maxValueLength);
// The same with the keyword's catalog number.
int ValidateParamMsg(const char* text, u32 keywordMsg, u32 minLength, u32 takesValue, u32 maxValueLength);
int ParseCommandLine(int argc, char** argv);
int ProcessAllOptions(int argc, char** argv);
void OutMsg(u32 msgNo, u32 redirectable, ...);
// out (size bytes) = the administrative command text with the passwords of
// REGISTER NODE, REGISTER ADMIN, UPDATE NODE and UPDATE ADMIN (the second
// operand) shown as "****": what the echo and the trace show of a command.
void admMaskCommand(const char* text, char* out, size_t size);
// Overwrites those passwords in the process's argument list (a command
// given on the command line); what the program parses is its copy.
void admWipeCommandArgs(int argc, char** argv);
void OutText(const char* text, u32 redirectable);
int OpenOutputFile(const char* name);
void DisplayProcessingOptions();
int EstablishServerSession(SessionObject* sess);
void CloseServerSession(SessionObject* sess);
void DisplayErrorMessage(i32 rc);
// The catalog message of a return code (0: none), as DisplayErrorMessage shows it.
u32 admErrorMessage(i32 rc);
[[noreturn]] void ExitClient(SessionObject* sess, i32 rc);
[[noreturn]] void ExitClient2(SessionObject* sess, i32 rc);
// Raises maxrc when rc's absolute value is larger; keeps rc's sign.
void admRaiseMaxrc(i32 rc);
// Ends the run after an interrupt when one was recorded (messages 11281
// and 8035, exit with maxrc); returns when none was.
void admCheckInterrupt();
void ConsoleModeProcessing(SessionObject* sess);
void MountModeProcessing(SessionObject* sess);

// ---- kxadmverb.cpp: tokens, comments, the command verbs, the response stream ----

char* GetAToken(char* out, const char* text, i32 n, i32 max);
// Copies text into out (out may be text itself). Result: the length, -1 for
// an open quote, -2 for an open comment.
int ParseString(char* out, const char* text);
int cuAdmCmd(SessionObject* sess, const char* text, u8 commit, u8 confirm);
int cuGetAdmCmdResp(SessionObject* sess, const u8** data, u16* length);
// The next n bytes of the response stream into out. 0, or the receive's rc
// (-1 when the session could not be signed on again).
int GetResponseBytes(void* ignored, u8* out, i32 n, SessionObject* sess);
// Forgets the unread rest of the response stream.
void admResetResponseStream();

// ---- kxadmfmt.cpp: response records and the formatter ----

// Reads and prints one reply to its end record; its return code, a reading
// error, or 136 for a record that cannot be read (the stream is then
// marked broken).
int ProcessCommandResponse(SessionObject* sess);
// Pads text (a buffer of at least width + 1 bytes) with blanks to width:
// align 1 left, 2 right, else centred.
void AlignText(char* text, i32 width, u8 align);

// ---- kxadmloop.cpp: the command loop ----

void CommandModeProcessing(SessionObject* sess);
int ProcessCommand(SessionObject* sess, char* command, u32 show);
int ProcessMacro(const char* command);
int SendCommandToServer(SessionObject* sess, char* command, u32 show, u32 confirm);
