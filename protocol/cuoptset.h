// The server's option set and the event-log verb. This module owns the
// conversation OptQry / OptQryResp / EndTxn, the walk over the option-set
// items and their application through the option object
// (optApplyServerOption, runtime/optserver.h), and EventLog, which carries a
// catalog message with its insert items to the server's activity log when
// the server has asked for that message.
//
// Every item walk is bounded by its block: an item whose head does not fit,
// whose length is below its head or that runs past the block is malformed.
// A malformed block is refused whole (none of its items is applied), the
// walk ends with 136, and the rest of the server's reply stream is drained,
// so the session stays in step for the next verb.
#pragma once

#include "runtime/bvttypes.h"

struct SessionObject;

// ---- Verb codes ----

constexpr u8 VB_OPTQRY = 162;
constexpr u8 VB_OPTQRYRESP = 163;
constexpr u8 VB_EVENTLOG = 224;

// Bit of the server's function map: the server keeps option sets for its
// nodes and an event log. CheckSession fetches the option set only then,
// and cuLogEvent sends events only then.
constexpr u8 CU_FUNC_OPTION_SET = 6;

// ---- OptQry (client): length 16, bytes 4-15 reserved (zero) ----

constexpr u16 CU_OPTQRY_LEN = 16;

// ---- OptQryResp (server): fixed part 20, the item stream at pair 4 ----

constexpr u32 CU_OPTQRYRESP_FIXED = 20;
constexpr u32 CU_OPTQRYRESP_ITEMS = 4;

// One option-set item, back to back in the stream, integers big-endian.
constexpr u32 CU_OPTITEM_LENGTH = 0; // u16 item length, head included
constexpr u32 CU_OPTITEM_ID = 2;     // u16 option id
constexpr u32 CU_OPTITEM_FORCE = 4;  // u8 1 the server forces the value
constexpr u32 CU_OPTITEM_HEAD = 5;   // the value text follows, without terminator
// Work buffer of one item's text: at most 1,023 characters and the terminator.
constexpr size_t CU_OPTITEM_TEXT_SIZE = 1024;

// ---- EventLog (client): fixed part 30, offsets from the first header byte ----

constexpr u32 CU_EVENTLOG_FIXED = 30;
constexpr u32 CU_EVENTLOG_MSGNO = 4;     // u16 message number
constexpr u32 CU_EVENTLOG_SEVERITY = 6;  // u8 event severity (NL_EVTSEV_*)
constexpr u32 CU_EVENTLOG_INSERTS_N = 7; // u16 number of inserts
constexpr u32 CU_EVENTLOG_CODESET = 9;   // u8 code set of the texts, always ASCII
constexpr u32 CU_EVENTLOG_INSERTS = 10;  // pair: the insert items, offset 0
constexpr u32 CU_EVENTLOG_TEXT = 14;     // pair: the message text, behind the items
// Bytes 18-29 are reserved (zero).
// The most bytes of items and text one EventLog carries.
constexpr u32 CU_EVENTLOG_VAR_MAX = 3000;
// The buffer a message is formatted into before it is measured.
constexpr u16 CU_EVENT_FORMAT_SIZE = 6144;

// Event flags of cuLogEvent beyond the formatter's own (runtime/nlmsg.h):
// NL_EVT_ITEMS (8) also means "to the server", and this one queues the verb
// in the session's event cache instead of sending it.
constexpr u8 CU_EVT_CACHE = 0x10;
// The flags of the client's event callbacks.
constexpr u8 CU_EVT_CALLBACK_FLAGS = 31;

// Results of cuLogEvent.
constexpr int CU_RC_EVENT_EMPTY = 616;    // the message is missing or formats to nothing
constexpr int CU_RC_EVENT_TOO_LONG = 623; // items and text above CU_EVENTLOG_VAR_MAX
// Logged in place of a message that is too long, with the first one's
// identifier ("GRZ", four digits and the severity letter) as its insert.
constexpr u16 CU_MSG_EVENT_TOO_LONG = 14999;
constexpr size_t CU_MSG_IDENT_LEN = 8;

// ---- Option set ----

// BeginTxn, then OptQry from the session's verb buffer. 0, or the rc of
// BeginTxn or of the send (each written to the error log).
int cuOptQry(SessionObject* sess);
// Reads one verb of the server's reply. *stream and *length are cleared
// first. 140 with one block of items (pointing into the session's verb
// buffer, valid until the next receive); 0 at the server's committing
// EndTxn; the reason at an abort (136 for an abort with reason 0, which
// would otherwise pass for a whole option set); 136 for another verb or a
// malformed one; or the receive rc.
int cuGetOptQryResp(SessionObject* sess, u8** stream, u16* length);
// Fetches the server's option set and applies every item to the calling
// thread's option object (optGetThreadOptionObjectP). An item the option
// object refuses (not administered, set locally, a bad value) is left as it
// was; an item whose text does not fit CU_OPTITEM_TEXT_SIZE or holds a zero
// byte is skipped and written to the error log (a cut value could widen an
// exclude). Returns 0 when the whole set was read (also when it was empty);
// 109 without an option object; the rc of cuOptQry; the rc of the reply's
// end (2, RC_ABORT_NO_MATCH, when the server holds no set for the node);
// 136 for a malformed block or an unexpected verb, after the rest of the
// stream was drained; or the receive rc. Called by CheckSession after it
// has removed the server's earlier include-exclude entries
// (optTypeFreeOptions with mask OPT_SRC_SERVER | OPT_SRC_SRVFRCE).
int optSendQuery(SessionObject* sess);
// Reads the head of the item at item, of which avail bytes belong to the
// block. 0; 136 when the head does not fit in avail, the length is below
// the head or runs past avail (the outputs are then untouched). *text points
// at the value text of *itemLength - CU_OPTITEM_HEAD bytes.
int GetItemFields(const u8* item, u32 avail, u16* id, u16* itemLength, u8* force, const u8** text);
// An INCLEXCL item (id 222) holds "KEYWORD value" of an include or exclude
// statement: for one of the ten include and exclude keywords (abbreviations
// as the keyword table allows) text is replaced by the value and that
// option's id returned; for anything else 0 (drop the item). Other ids come
// back unchanged with text untouched. text is terminated and is only ever
// shortened.
u16 ConvertInclExcl(u16 id, char* text);

// ---- Event log ----

// Formats catalog message msgNo with its insert values and, when the server
// wants it (a session with function-map bit CU_FUNC_OPTION_SET whose event
// vector has the message), sends it as EventLog, or queues it in the
// session's event cache with CU_EVT_CACHE (the cache takes the verb; the
// session's event flush sends it). The formatter prints and logs as the
// flags say whether or not anything is sent. Returns 0 when nothing was
// sent; the send rc or the cache's result; 616 for a message that is
// missing or empty; 623 when items and text exceed CU_EVENTLOG_VAR_MAX (then
// message 14999 with the message's identifier goes in its place, with the
// same flags); RC_NO_MEMORY when a buffer cannot be had.
// msgNo is a catalog number (16 bits); it is passed as u32 because the
// parameter before the variable arguments must not undergo promotion.
int cuLogEvent(u8 flags, SessionObject* sess, u32 msgNo, ...);
