// Schedule verbs, client side: the pending-schedule query (CSQryPending and
// its reply CSQryPendResp), the reports of a scheduled operation's start
// (CSStartOp) and end (CSResults) that the server confirms with ConfirmResp,
// the schedule listing (CSQrySchedules answered by CSQrySchedResp records
// closed by EndTxn), the server's contact verb CSPrompt on a connection the
// server opened, and the preparation of a session for that connection.
//
// Every function takes the session first and returns 0 or an rc: a send or
// receive rc passes through unchanged after its error-log line (negative: the
// connection is gone); 136 for a verb the caller may not receive now or whose
// body the bounds-checked verb reader refuses; the module's own codes below.
//
// Texts sent (node and schedule names, the prompted mode's address and port)
// are upper-cased and converted to the server's code set; texts received are
// converted to the client's code set and terminated. A received text longer
// than its slot in the records is refused as malformed (136), never cut: a
// cut schedule name would be reported back as another schedule, and a cut
// objects text would run another command.
//
// The decoders (cuDecode...) read one verb that is already in memory and
// need no session; the session functions use them, and so does the fuzz
// target.
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct SessionObject;

// ---- Verb codes ----

constexpr u8 VB_CSQRYPENDING = 32;
constexpr u8 VB_CSQRYPENDRESP = 33;
constexpr u8 VB_CSSTARTOP = 34;
constexpr u8 VB_CSRESULTS = 35;
constexpr u8 VB_CSQRYSCHEDULES = 36;
constexpr u8 VB_CSQRYSCHEDRESP = 37;
constexpr u8 VB_CSPROMPT = 38;

// ---- Layouts (offsets from the first header byte; "pair" is a VerbVarField) ----

constexpr u32 CU_CSQRYPENDING_LEN = 20;
constexpr u32 CU_CSQRYPENDING_NODE = 4;    // pair
constexpr u32 CU_CSQRYPENDING_MODE = 8;    // u32: 1 server-prompted, 0 polling
constexpr u32 CU_CSQRYPENDING_ADDRESS = 12; // pair (prompted mode only)
constexpr u32 CU_CSQRYPENDING_PORT = 16;   // pair (prompted mode only)

constexpr u32 CU_CSQRYPENDRESP_LEN = 49;     // bytes 4-7 are not read
constexpr u32 CU_CSQRYPENDRESP_NAME = 8;     // pair; length 0: nothing pending
constexpr u32 CU_CSQRYPENDRESP_WINDOW = 12;  // nfDate
constexpr u32 CU_CSQRYPENDRESP_MINUTES = 19; // u32
constexpr u32 CU_CSQRYPENDRESP_SECOND = 23;  // u32, kept, not used
constexpr u32 CU_CSQRYPENDRESP_ACTION = 27;  // u32
constexpr u32 CU_CSQRYPENDRESP_OPTIONS = 31; // pair
constexpr u32 CU_CSQRYPENDRESP_OBJECTS = 35; // pair
constexpr u32 CU_CSQRYPENDRESP_RETRIES = 39; // u16 MAXCMDRETRIES override
constexpr u32 CU_CSQRYPENDRESP_RETRYPERIOD = 41; // u16 RETRYPERIOD override
constexpr u32 CU_CSQRYPENDRESP_QUERYPERIOD = 43; // u16 QUERYSCHEDPERIOD override
constexpr u32 CU_CSQRYPENDRESP_MODE = 45;    // u32 the server's schedule mode

// CSStartOp and CSResults share their first fields; the variable area holds
// the schedule name first, then the node name.
constexpr u32 CU_CSSTARTOP_LEN = 19;
constexpr u32 CU_CSRESULTS_LEN = 25;
constexpr u32 CU_CSREPORT_NODE = 4;     // pair
constexpr u32 CU_CSREPORT_SCHEDULE = 8; // pair
constexpr u32 CU_CSREPORT_WINDOW = 12;  // nfDate, as received
constexpr u32 CU_CSRESULTS_SUCCESS = 19; // u16: 1 when the result is 0, else 0
constexpr u32 CU_CSRESULTS_RESULT = 21;  // u32

constexpr u32 CU_CSQRYSCHEDULES_LEN = 8;
constexpr u32 CU_CSQRYSCHEDULES_NODE = 4; // pair

constexpr u32 CU_CSQRYSCHEDRESP_LEN = 61;    // bytes 4-7 are not read
constexpr u32 CU_CSQRYSCHEDRESP_NAME = 8;    // pair; length 0: the record is skipped
constexpr u32 CU_CSQRYSCHEDRESP_DESC = 12;   // pair
constexpr u32 CU_CSQRYSCHEDRESP_MINUTES = 16; // u32
constexpr u32 CU_CSQRYSCHEDRESP_ACTION = 20; // u32
constexpr u32 CU_CSQRYSCHEDRESP_OPTIONS = 24; // pair
constexpr u32 CU_CSQRYSCHEDRESP_OBJECTS = 28; // pair
constexpr u32 CU_CSQRYSCHEDRESP_VALUE = 32;  // u16
constexpr u32 CU_CSQRYSCHEDRESP_DURATION = 34; // five u32: duration, its unit, period, its unit, day of week
constexpr u32 CU_CSQRYSCHEDRESP_NEXT = 54;   // nfDate

constexpr u32 CU_CSPROMPT_LEN = 8;
constexpr u32 CU_CSPROMPT_NODE = 4; // pair

// ---- Return codes of this module ----

constexpr int RC_SCHED_BAD_ACTION = 302;  // a pending schedule with an action code above 6
constexpr int RC_SCHED_NOT_CONFIRMED = 306; // the server did not confirm CSStartOp or CSResults
constexpr int RC_SCHED_OTHER_NODE = 307;  // the server's contact names another node
// A listed schedule with an action code above 6.
constexpr int RC_SCHED_LIST_BAD_ACTION = -1;

// ---- Actions ----

// Highest action code of the table; codes above are refused.
constexpr u32 CU_SCHED_ACTION_MAX = 6;
// srvCmdList: the action names the pending record takes, by action code:
// "Incremental", "Selective", "Archive", "Restore", "Retrieve", "Macro",
// "Command".
extern const char* const srvCmdList[CU_SCHED_ACTION_MAX + 1];

// Modes of cuGetSchedCmd and of the CSQryPending mode word.
constexpr u16 CU_SCHED_MODE_POLLING = 1;
constexpr u16 CU_SCHED_MODE_PROMPTED = 2;
constexpr u32 CU_CSQRYPENDING_POLLING = 0;
constexpr u32 CU_CSQRYPENDING_PROMPTED = 1;

// ---- Records ----

// Slots of the records: characters and a terminator.
constexpr size_t CU_SCHED_NAME_SIZE = 31;        // pending record: 30 characters
constexpr size_t CU_SCHED_ACTION_SIZE = 14;      // action name or text
constexpr size_t CU_SCHED_TEXT_SIZE = 512;       // options and objects: 511 characters
constexpr size_t CU_SCHED_QRY_NAME_SIZE = 30;    // listing entry: 29 characters
constexpr size_t CU_SCHED_DESC_SIZE = 258;       // listing entry: 257 characters
constexpr size_t CU_SCHED_NODE_SIZE = 65;        // a prompt's node name: 64 characters
constexpr size_t CU_SCHED_HEAD_SIZE = 65;        // the scheduler's bytes before the record's name
constexpr size_t CU_SCHED_QRY_HEAD_SIZE = 64;    // the listing's bytes before the entry's name
// A server override of 0xFFFF on the wire: no override.
constexpr i16 CU_SCHED_NO_OVERRIDE = -1;

// The pending schedule that the scheduler keeps. cuGetSchedCmd fills every
// field behind schedHead (zeroed first) and never touches schedHead.
struct SchedRecord {
    u8 schedHead[CU_SCHED_HEAD_SIZE];  // the scheduler's own; not read or written here
    char schedName[CU_SCHED_NAME_SIZE];
    i16 schedNameLen;                  // 0 or less: nothing is pending
    nfDate startWindow;                // copied raw, sent back raw in CSStartOp and CSResults
    u32 minutesToStart;                // minutes until the start window
    u32 secondValue;                   // the reply's bytes 23-26, kept
    char actionName[CU_SCHED_ACTION_SIZE]; // from srvCmdList
    char options[CU_SCHED_TEXT_SIZE];
    char objects[CU_SCHED_TEXT_SIZE];
    i16 maxCmdRetries;                 // the three server overrides; CU_SCHED_NO_OVERRIDE: none
    i16 retryPeriod;
    i16 querySchedPeriod;
    u32 schedMode;                     // the server's schedule mode for the node
};

// One schedule of a QUERY SCHEDULE listing. cuReceiveScheds fills every
// field behind entryHead (zeroed first) and never touches entryHead.
struct SchedQryEntry {
    u8 entryHead[CU_SCHED_QRY_HEAD_SIZE]; // the listing's own; not read or written here
    char name[CU_SCHED_QRY_NAME_SIZE];
    char description[CU_SCHED_DESC_SIZE];
    u32 minutes;                          // shown in hours and minutes
    char actionText[CU_SCHED_ACTION_SIZE]; // the catalog text of the action
    char options[CU_SCHED_TEXT_SIZE];
    char objects[CU_SCHED_TEXT_SIZE];
    u16 value;                            // the 16-bit value the listing shows
    u32 duration;
    u32 durationUnit;
    u32 period;
    u32 periodUnit;
    u32 dayOfWeek;                        // day-of-week code
    nfDate nextStart;
};

// ---- Verbs ----

// Asks for the next pending schedule (SendSchedQuery) and reads the reply
// into rec (RecvSchedResp). mode 2 is server-prompted (port and address are
// then sent; null counts as empty), any other mode polling. 0 (also when
// nothing is pending: rec->schedNameLen 0), 136, 302, or a send or receive rc.
int cuGetSchedCmd(SessionObject* sess, SchedRecord* rec, u16 mode, const char* port, const char* address);
// Builds and sends CSQryPending. The send rc; RC_TEXT_TOO_LONG when the
// texts do not fit the verb (nothing is sent).
int SendSchedQuery(SessionObject* sess, u16 mode, const char* port, const char* address);
// Reads one verb, which must be CSQryPendResp, into rec: 0, 136 (rec
// untouched), 302 (name, its length, the window and the two numbers filled,
// the rest zero), or the receive rc.
int RecvSchedResp(SessionObject* sess, SchedRecord* rec);
// Reports the start of the schedule in rec (CSStartOp) and reads the
// server's ConfirmResp: 0 yes, 306 no, 136, RC_NO_MEMORY when the reply
// buffer cannot be had, or a send or receive rc.
int cuSendStartOp(SessionObject* sess, SchedRecord* rec);
// Reports the schedule's result (CSResults) as cuSendStartOp does.
int cuSendSchedResult(SessionObject* sess, SchedRecord* rec, u32 result);
// Sends CSQrySchedules for the session's node; the caller has opened the
// transaction (BeginTxn) and reads the records with cuReceiveScheds.
int cuRequestScheds(SessionObject* sess);
// Reads verbs until one schedule is in entry (0) or the list ends: 121 at
// the server's EndTxn (also an abort with reason 2, nothing matched), the
// server's reason for any other abort, 136, -1 for a schedule with an action
// code above 6, or the receive rc. Records with an empty name are skipped.
int cuReceiveScheds(SessionObject* sess, SchedQryEntry* entry);
// Reads the server's contact verb on a connection the server opened: 0 when
// it names this session's node (compared upper-cased, as node names travel),
// 307 for another node, 136, or the receive rc.
int cuRecvSchedPing(SessionObject* sess);
// Prepares the session for a connection the server opens: brings it back to
// uninitialised when it is not, fills its start-up values from the session's
// options (TCPSERVERADDRESS, TCPPORT, NODENAME, COMMMETHOD, LARGECOMMBUFFERS,
// LANGUAGE) and initialises it. 0, or the rc of the step that failed.
int cuInboundInit(SessionObject* sess);

// ---- Decoders (no session) ----

// CSQryPendResp in verb (len bytes) into rec, texts converted from the
// server code set codeSet. 0, 136 (rec untouched), 302 (rec partly filled).
int cuDecodeSchedResp(const u8* verb, size_t len, u32 codeSet, SchedRecord* rec);
// CSQrySchedResp into entry, all but the action text; *action gets the
// action code. 0, or 136 (entry untouched).
int cuDecodeSchedQryResp(const u8* verb, size_t len, u32 codeSet, SchedQryEntry* entry, u32* action);
// The node name of CSPrompt into node (nodeSize bytes), converted. 0, 136,
// or 307 when the name does not fit (it cannot be any node of this client).
int cuDecodeSchedPrompt(const u8* verb, size_t len, u32 codeSet, char* node, size_t nodeSize);
