// The one control block of the backup-archive client: the state every
// command reads and writes (session, parsed command, operands, client-only
// option flags, dates, macro-file stack, console facts), its defaults, and
// the sleep callback the scheduler's waits call with it.
#pragma once

#include <cstdio>

#include "runtime/bvttypes.h"
#include "runtime/date.h"
#include "runtime/timer.h"

struct CorrSTable;
struct SessionObject;
struct LineEditor;
struct SchedObj;

// Sizes of the control block's buffers, each with its NUL.
constexpr size_t BVTC_CMDLINE_SIZE = 2048;
constexpr size_t BVTC_DESCRIPTION_SIZE = 256;
constexpr size_t BVTC_DESCRIPTION_MAX = 254; // characters kept of a DESCRIPTION value
constexpr size_t BVTC_NAME_SIZE = 65;        // FROMNODE, FROMOWNER
constexpr int BVTC_MAX_MACRO_DEPTH = 10;

// Values of preservePath.
constexpr u16 BVTC_PP_NONE = 0;
constexpr u16 BVTC_PP_PARTIAL = 1;
constexpr u16 BVTC_PP_COMPLETE = 2;
constexpr u16 BVTC_PP_NOBASE = 3;

// Values of traceStatusSel.
constexpr char BVTC_TRSEL_ALL = 'g';
constexpr char BVTC_TRSEL_ENABLED = 'e';
constexpr char BVTC_TRSEL_DISABLED = 'f';

constexpr u32 BVTC_STATUS_WORD_DEFAULT = 8;

struct bvtcCB {
    CorrSTable* corrSTable;    // the node's server file-space table
    u32 loopMode;              // 1 while the interactive loop runs
    u32 noScrollPrompt;        // the user declined further scroll prompts for this command
    u32 verbose;               // message mode VERBOSE; recomputed by every successful parse
    u32 cmdRunning;            // 1 while a command runs
    u32 allSucceeded;          // cleared by the backup callback when an object fails
    u32 initialised;           // 1 once the message catalog is open
    SessionObject* session;    // the process's one server session
    u32 command;               // CMD_* of the parsed line; 0 none
    u32 subCommand;            // SUBCMD_*; 0 none
    u32 statusWord;            // the backup progress status block keeps its address
    LineEditor* editor;        // null until started
    u32 cleanedUp;             // 1 after either shut-down ran
    u32 canPrintInCleanUp;
    u16 preservePath;          // BVTC_PP_*
    char** operands;           // pointers into cmdLine; the array is a tracked allocation
    char description[BVTC_DESCRIPTION_SIZE];
    i32 operandCount;          // operands in use
    i32 operandSlots;          // slots allocated (grown 20 at a time)
    FILE* macroFiles[BVTC_MAX_MACRO_DEPTH];
    FILE* input;               // standard input or the top macro file
    i32 macroDepth;            // open macro files, 0 to BVTC_MAX_MACRO_DEPTH
    char cmdLine[BVTC_CMDLINE_SIZE];
    nfDate fromDate, toDate, pitDate;
    char fromNode[BVTC_NAME_SIZE];
    char fromOwner[BVTC_NAME_SIZE];
    u32 inactive, dirsOnly, filesOnly, latest, pick;
    u32 restartRestore;
    u32 detail;
    char traceStatusSel;       // BVTC_TRSEL_*
    u32 fromDateGiven, toDateGiven, pitDateGiven;
    u32 ifNewer, deleteFiles, incrByDate, volInformation, noPrompt;
    SchedObj* schedObj;        // while SCHEDULE runs, else null
    kxSleepCallback sleepCallback;
    void* sleepData;
    u32 stdoutRedirected;
    u32 screenRows, screenCols;
};

// The process's control block, zero at load time.
extern bvtcCB bvtcCb;

// Defaults of the control block; the console facts come from the console
// layer, the sleep callback is clcSleepCallbackFunc with cb as its data.
void InitBvtcCB(bvtcCB* cb);

// The scheduler's sleep callback (kxSleepCallback; context: the control
// block). Countdown display and Q-key poll only while verbose is on and
// standard output is not redirected; the one-second wait between passes in
// any case. KX_SLEEP_STOP when Q or q was pressed at a poll or the program
// was asked to stop (kxStopRequested), else
// KX_SLEEP_CONTINUE.
int clcSleepCallbackFunc(i16 code, timerObject* timer, void* cb);

// Messages of the sleep countdown.
constexpr u32 CLC_MSG_SLEEP_BEGINS = 11073;
constexpr u32 CLC_MSG_SLEEP_LEFT = 11074; // inserts: hours, minutes, seconds
constexpr u32 CLC_MSG_SLEEP_ENDED = 11347;
