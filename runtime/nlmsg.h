// Message catalog and message printing: the numbered messages of the
// catalog "bvtclientV3.cat" (set 1), read through a small most-recently-used
// cache, filled in with the caller's insert values (printf-style, or with
// the inserts reordered for the language) and printed through the message
// object's per-severity output callbacks, the error log (severity W and
// above) and, in scheduler mode, the schedule log.
//
// The state lives in the instance data behind the process-wide message
// object (runtime/nlsglobal.h). Every printing and formatting function holds
// nls_mutex from the lookup until its output is done; the logs are written
// inside it.
//
// Buffers: every formatted message is at most NL_MSG_BUFFER_SIZE bytes with
// its NUL; a caller's buffer for nlsprintf, nlvsprintf, nlMessage and
// nlapimsg must hold NL_MSG_BUFFER_SIZE bytes. Longer texts are cut at a
// character boundary.
//
// Return values: the printing and formatting functions return the length of
// the formatted body (the 9 characters of identifier and separator of the
// severities K to S not counted), and 0 with nothing produced when the
// message is missing or the message object has no instance data.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <nl_types.h>

#include "runtime/bvttypes.h"
#include "runtime/nlsglobal.h"
#include "runtime/psmutex.h"

constexpr const char* NL_CATALOG_NAME = "bvtclientV3.cat";
constexpr int NL_CATALOG_SET = 1;
constexpr size_t NL_MSG_BUFFER_SIZE = 3072;  // output buffer, insert scratch, callers' buffers
constexpr int NL_MAX_INSERTS = 30;
constexpr size_t NL_RESPONSE_SIZE = 8;       // reply characters: at most 7 and a NUL
constexpr size_t NL_PATH_SIZE = 772;         // catalog path buffer
constexpr size_t NL_LANGUAGE_FIELD_SIZE = 769; // the caller's LANGUAGE field
constexpr u32 NL_PREFIX_LENGTH = 9;          // "GRZnnnnX" and the separator
constexpr u32 NL_DEFAULT_CACHE_CAPACITY = 10;
constexpr const char* NL_MISSING_TEXT = "?????";
constexpr u8 NL_ORDERED_MARK = 0x10; // format byte of an ordered message; stands for 0 in its block
constexpr u8 NL_REPLY_MARK = 0x12;   // starts the reply characters

// Severity numbers, by letter Z T R K I W E S L.
enum NlSeverity : u8 {
    NL_SEV_Z = 0,
    NL_SEV_T = 1,
    NL_SEV_R = 2,
    NL_SEV_K = 3,
    NL_SEV_I = 4,
    NL_SEV_W = 5,
    NL_SEV_E = 6,
    NL_SEV_S = 7,
    NL_SEV_L = 8
};
constexpr const char* NL_SEVERITY_LETTERS = "ZTRKIWESL";
constexpr char NL_MISSING_LETTER = 'M';

// One cached message, allocated in one piece with room for its text.
struct NlMsgRecord {
    NlMsgRecord* next;  // cache ring; never null inside the ring
    NlMsgRecord* prev;
    u16 msgNo;
    u8 severity;
    char response[NL_RESPONSE_SIZE];
    u32 textLength;     // bytes of text (an ordered block holds zero bytes)
    char text[1];       // stored text, NUL-terminated
};
static_assert(offsetof(NlMsgRecord, text) == 32, "64-bit layout");

struct NlsInstanceData {
    NlMsgRecord* cacheHead;   // most recently used record, null when empty
    FILE* errorLogStream;     // open only while a line is appended
    FILE* schedLogStream;
    char* msgPath;            // caller's LANGUAGE field (NL_LANGUAGE_FIELD_SIZE bytes)
    char outBuffer[NL_MSG_BUFFER_SIZE];
    u32 cacheCapacity;
    char* errorLogName;       // tracked copy; null when none
    u32 loggingOn;            // 0 suppresses both logs
    char insertScratch[NL_MSG_BUFFER_SIZE];
    char* inserts[NL_MAX_INSERTS];
    nl_catd catalog;          // (nl_catd)-1 while none is open
    u32 initialised;
    u32 openFailureReported;  // error log: GRZ0110E shown once
    u32 pruneConsidered;      // error log: pruning considered on the first append
    u32 schedLineStart;       // schedule log: the next text begins a line
};
static_assert(sizeof(NlsInstanceData) == 6464, "64-bit layout");

extern psMutex_t nls_mutex;

// ---- Object and start-up ----

// Creates the zeroed instance data (logging on, a line start pending, no
// catalog) and initialises nls_mutex; called by newNlsGlobalObject. Null
// when memory runs out.
NlsInstanceData* nlNewInstanceData();
// Flushes the cache, closes a catalog still open, frees the error-log name
// and the instance data, forgets it and destroys nls_mutex; called by
// destroyNlsGlobalObject.
void nlDestroyInstanceData();

// Opens the catalog for the LC_MESSAGES locale of the environment: under
// installDir/<locale>, then through the platform's catalog search path
// (NLSPATH), then under installDir/<locale cut at '.' or a two-letter
// language widened>, and at last the same for "en_US" ("C" goes to "en_US"
// at once). languageField: the caller's LANGUAGE field
// (NL_LANGUAGE_FIELD_SIZE bytes), which receives the locale name, or after a
// failed open the last path tried. A second call only updates the field,
// the capacity and the error-log name. 0, or RC_CATALOG_NOT_OPEN (610) after
// GRZ0101E went to the severity-E callback (standard output when null).
int nlinit(char* languageField, u32 cacheCapacity, const char* errorLogName, const char* installDir);
// nlinit for a program that may take no catalog path from its environment:
// opens exactly catalogFile (an absolute path, no search path, no
// fall-back) and takes locale as the message locale; the C library's locale
// is left as the program set it. Nothing is printed on failure: the field
// receives the path and the result is RC_CATALOG_NOT_OPEN.
int nlinitCatalogFile(char* languageField, u32 cacheCapacity, const char* errorLogName, const char* locale,
                      const char* catalogFile);
// Replaces the error-log name by a copy; ignored for a null name or before
// the message object exists.
void nlResetErrorLogName(const char* name);
// Frees the error-log name, forgets the schedule-log stream, closes the
// catalog and clears the initialised flag. The cache survives.
void nlterm();
// Does nothing; 0.
int nlsTerm();

// ---- Printing and formatting (msgNo: catalog number; then its inserts) ----

// Schedule log in scheduler mode, error log for W and above, then the
// severity's callback (standard output when null), except in the
// programming interface, which prints nothing.
int nlprintf(u32 msgNo, ...);
// The logs as nlprintf, then the stream; in the programming interface
// nothing is written to standard output or standard error.
int nlfprintf(FILE* stream, u32 msgNo, ...);
// Into buffer (NL_MSG_BUFFER_SIZE bytes); W and above also to the error log.
int nlsprintf(char* buffer, u32 msgNo, ...);
int nlvsprintf(char* buffer, u32 msgNo, va_list args);
// As nlsprintf; 0, or -1 with "?????" in buffer when the message is missing.
int nlMessage(u32 msgNo, char* buffer, ...);
// The object's output buffer holding the text ("?????" when missing), valid
// until the next message; null without instance data.
char* nlmessage(u32 msgNo, ...);
// Copies the reply characters (at most 7 and a NUL) into buffer; 0, or -1
// when the message is missing.
int nlresponse(u32 msgNo, char* buffer);
// The message text without its insert markers, with "GRZ0000X" in front
// when it has no identifier, into buffer (NL_MSG_BUFFER_SIZE bytes); nothing
// happens when the message is missing.
void nlapimsg(u32 msgNo, char* buffer);
// Formats and writes to standard error, without any log.
int nlcprintf(u32 msgNo, ...);

// Event record of nlLogPrintf.
struct NlEventRecord {
    u16 msgNo;        // in
    u16 textLength;   // out: text length with the identifier prefix
    u8 severity;      // out: event severity (flag NL_EVT_ITEMS)
    u8 insertCount;   // out (flag NL_EVT_ITEMS)
    u8 flags;         // in: NL_EVT_*
};
constexpr u8 NL_EVT_NEWLINE = 0x01;  // newline on the printed and logged copies
constexpr u8 NL_EVT_STDOUT = 0x02;
constexpr u8 NL_EVT_ERRORLOG = 0x04;
constexpr u8 NL_EVT_ITEMS = 0x08;    // binary insert items in front of the text
constexpr u8 NL_EVT_CALLBACK = 0x20;

// Event severities sent with an event.
constexpr u8 NL_EVTSEV_OTHER = 0;
constexpr u8 NL_EVTSEV_INFO = 2;
constexpr u8 NL_EVTSEV_WARNING = 3;
constexpr u8 NL_EVTSEV_ERROR = 4;
constexpr u8 NL_EVTSEV_SEVERE = 5;
constexpr u8 NL_EVTSEV_TEXT = 7;

// Formats a message for the server's event log into buffer (room bytes):
// the insert items (with NL_EVT_ITEMS) then the text without NUL. Returns
// the bytes placed, 0 when the message is missing ("?????" in the output
// buffer) or items and text do not fit in room (nothing is printed then).
u16 nlLogPrintf(NlEventRecord* event, u8* buffer, u16 room, va_list args);

// Insert item kinds (big-endian data behind a 4-byte head: u16 total
// length, u16 kind).
constexpr i16 NL_ITEM_CHAR = 1;
constexpr i16 NL_ITEM_SHORT = 2;
constexpr i16 NL_ITEM_LONG = 3;
constexpr i16 NL_ITEM_TEXT = 5;
constexpr u32 NL_ITEM_HEAD = 4;
// Appends one item at *cursor and advances it; limit is the end of the
// caller's buffer. number carries kinds 1 to 3, text kind 5 (null: empty);
// another kind writes a bare head. 0, or -1 when the item does not fit
// (nothing written).
int nlInsertItem(u8** cursor, const u8* limit, i16 kind, u32 number, const char* text);

// ---- Not called within the system ----
// Copies the LC_MESSAGES locale name into the object ("en_US" for "C").
void nlsGetLocale();
// Sets the logging switch (0 suppresses both logs).
void SetMsgLoggingMode(u32 value);

// ---- Cache and catalog (internal; named for the tests) ----
// 0 when a catalog was opened for the locale, 2 when none.
int openCat(const char* installDir, const char* locale);
// Record of msgNo, read and cached when needed; null when missing.
// nls_mutex held by the caller.
NlMsgRecord* GetMsg(u32 msgNo);
NlMsgRecord* ReadMsg(u32 msgNo);
NlMsgRecord* mbcsReadMsg(u32 msgNo);
// The record of message msgNo from its catalog text t, checked as
// mbcsReadMsg checks what the catalog gives; null for a text that counts as
// missing. The record is the caller's until it enters the cache (AddList).
NlMsgRecord* nlRecordFromText(u32 msgNo, const char* t);
void AddList(NlMsgRecord* record);
void DeleteList(NlMsgRecord* record);
void FlushNLSCache();
// Formats a stored body (format byte first, bodyLength bytes) into out
// (outSize bytes). 0x10 bytes become zero bytes in place; an ordered block
// that is not well formed produces nothing. Returns the length of out.
u32 nlOrderInsert(char* out, size_t outSize, char* body, size_t bodyLength, va_list args);
// Code-page conversion hook for message texts; does nothing here.
void psOEMToAnsi();
