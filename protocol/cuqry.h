// The readers of the server's replies to the archive and backup queries
// (one call, one object version: its names, file-space number, attribute
// block `attrib` and server-side facts `ServerAttrib`), the reader of the
// archive-description replies, and the reading of the two attribute formats
// that travel inside them: the wire attribute record `NetAttrib` (versions 1,
// 2, 5 and 6) and this platform's 77-byte attribute block (and the older
// 28-byte one). The writer of the current forms is protocol/attrnet.h.
//
// Everything read from the server goes through the bounds-checked verb
// reader: every offset and length is checked against the verb received and
// every copy against the caller's buffer, whose capacity the caller passes.
// A reply that breaks either (a field outside the verb, a record shorter than
// its own lengths say, a name longer than its buffer) is refused with
// RC_PROTOCOL_ERROR (136) and nothing is read outside the verb or written
// outside a buffer. On any result other than 0 the outputs hold no object.
//
// Sizes are read in full: a version-5 or -6 record carries the size as two
// 32-bit words, and files of any size come back with their real size.
//
// The callers send BeginTxn and the query first (protocol/cuobj.h) and call
// the reader until it returns something other than 0; when they stop early
// they drain the stream with cuFlushServerStream (protocol/cutxn.h).
#pragma once

#include <cstddef>

#include "protocol/attrnet.h"
#include "runtime/bvttypes.h"
#include "runtime/date.h"
#include "runtime/util.h"

struct SessionObject;
struct attrib;

// ---- Reply verbs ----
constexpr u8 VB_ArchQryResp = 13;
constexpr u8 VB_BackQryResp = 14;
constexpr u8 VB_ArchDescQryResp = 15;
constexpr u8 VB_BackQryRespEnhanced2 = 89;
constexpr u8 VB_BackActiveQryResp = 97;
constexpr u8 VB_ArchQryRespEnhanced2 = 195;

constexpr u32 ARCHQRYRESP_FIXED = 69;
constexpr u32 ARCHQRYRESPENH2_FIXED = 97;
constexpr u32 BACKQRYRESP_FIXED = 66;
constexpr u32 BACKQRYRESPENH2_FIXED = 94;
constexpr u32 BACKACTIVEQRYRESP_FIXED = 36;
constexpr u32 ARCHDESCQRYRESP_FIXED = 44;

// ---- Return codes of this module ----
constexpr int CU_RC_UNKNOWN_RECORD = 122; // NetAttrib of a version the reader does not know
constexpr int CU_RC_LIST_STOPPED = 907;   // the description list ended after the caller stopped it
constexpr int CU_RC_NOT_TRANSLATED = 922; // attributes of another platform are not translated

// The caller's buffers, by the protocol's limits (each plus the terminator).
constexpr size_t CU_HL_SIZE = 1024 + 1;
constexpr size_t CU_LL_SIZE = 256 + 1;
constexpr size_t CU_NAME_SIZE = 64 + 1; // node and owner names

// ---- ServerAttrib ----

// The server-side facts of one object version.
struct ServerAttrib {
    u64 objId;       // the server's id of the version (0 after BackActiveQryResp)
    u8 state;        // 1 active, other values inactive; archive replies 1; BackActiveQryResp 0
    nfDate insDate;  // when the version was stored
    nfDate expDate;  // archive: expiration date; backup: deactivation date
    u8 objType;      // 1 file, 2 directory, other values aggregate
    Uint160 restoreOrder; // the server's media position; older replies: 0, 0, 0, w1, w2
};

// Object states of ServerAttrib.
constexpr u8 SA_STATE_ACTIVE = 1;

// ---- NetAttrib, the wire attribute record ----
// The head of versions 5 and 6 and this platform's 77-byte block are laid
// out (and named, NA_* and PB_*) by their writer in protocol/attrnet.h; the
// reader adds the older forms.

constexpr u8 NETATTR_V1 = 1;
constexpr u8 NETATTR_V2 = 2;
constexpr u8 NETATTR_V5 = 5;
constexpr u8 NETATTR_V6 = NETATTRIB_VERSION;
// Versions 1 and 2: a 10-byte head, then the platform part.
constexpr size_t NETATTR_OLD_HEAD_LEN = 10;
constexpr size_t NETATTR_OLD_PLAT_LEN = 1; // u8
constexpr size_t NETATTR_OLD_FORMAT = 2;
constexpr size_t NETATTR_OLD_FSKIND = 3;
constexpr size_t NETATTR_OLD_SIZE = 4;     // u32, the low word
constexpr size_t NETATTR_OLD_TYPE = 8;
// Source byte values.
constexpr u8 NETATTR_SOURCE_LOCAL = 1;
constexpr u8 NETATTR_SOURCE_OTHER = 2;

// A platform block of version 1 ends before the device numbers.
constexpr size_t PB_V1_LEN = PB_MAJOR;
// The older platform block: seven big-endian words (inode, mode, uid, gid,
// mtime, ctime, ACL size).
constexpr size_t PB_OLD_LEN = 28;

// ---- Readers ----

// One archive reply (ArchQryResp or ArchQryRespEnhanced2). hl and ll receive
// the object's high-level name (without the separator that travels at its
// end) and low-level name (beginning with it); desc, when given, the
// description. The bound class of the attrib is the class of its id in the
// session's policy object (the other node's set when the session holds one;
// null while the session has no policy object).
// 0 one object; 121 end of the list; the server's reason when it aborted the
// list (reason 2, nothing matched, is not logged); 136 for another verb or a
// malformed reply; RC_INVALID_PARM for a missing output; the option object's
// failure; the receive rc. A reply whose attribute record has a version the
// reader does not know is logged and skipped.
int cuGetArchQryResp(SessionObject* sess, u32* fsID, char* hl, size_t hlSize, char* ll, size_t llSize, attrib* attr,
                     ServerAttrib* sattr, char* desc, size_t descSize);
// As cuGetArchQryResp for BackQryResp, BackQryRespEnhanced2 and
// BackActiveQryResp; after a BackActiveQryResp the ServerAttrib is all zero
// and *fsID keeps its value.
int cuGetBackQryResp(SessionObject* sess, u32* fsID, char* hl, size_t hlSize, char* ll, size_t llSize, attrib* attr,
                     ServerAttrib* sattr);
// One archive description (ArchDescQryResp). Each output that is given (not
// null) receives its field: the description as it is, owner and text in the
// client code set, the value; date and byteOut are always written.
// A server Confirm is answered with ConfirmResp 1 while cont is 1, else with
// 2, and the next verb is read. 0 one description; 121 end of the list;
// CU_RC_LIST_STOPPED when the list ended after a Confirm was answered 2; the
// server's reason; 136; the send or receive rc.
int cuGetArchDescQryResp(SessionObject* sess, char* desc, size_t descSize, char* owner, size_t ownerSize, u32* value,
                         char* text, size_t textSize, nfDate* date, u8* byteOut, u32 cont);

// ---- Decoders (no session) ----
// The readers above call these on the verb the session received; they are
// open for tests and the fuzz target. verb holds verbLen bytes (at least the
// verb's length).

// The fields of one archive or backup reply of any of the five codes, as
// they travel: the pointers lie inside the verb decoded. fsID, the
// ServerAttrib and media are not filled for BackActiveQryResp (hasFsID 0);
// desc only for the archive forms. record is the NetAttrib field, recordLen
// the bytes from it to the end of the verb.
struct CuObjReplyFields {
    u8 code;
    bool hasFsID;
    u32 fsID;
    ServerAttrib sattr;
    u8 media;
    u8 flag;
    u32 copyGroup;
    u32 mgmtClass;
    nfDate insDate;
    const u8* owner;
    u16 ownerLen;
    const u8* desc;
    u16 descLen;
    const u8* record;
    size_t recordLen;
};
// Decodes the fields of one reply; hl and ll as for cuGetArchQryResp. 0 or
// 136 (a field outside the verb, a name longer than its buffer, another verb).
int cuDecodeObjQryFields(const u8* verb, size_t verbLen, CuObjReplyFields* out, char* hl, size_t hlSize, char* ll,
                         size_t llSize);
// Decodes one archive or backup reply of any of the five codes into the
// outputs, which the caller has cleared; the bound class is not set. 0;
// CU_RC_UNKNOWN_RECORD when everything but the attribute record was read
// (names and fsID are set for the log line); 136; the option object's
// failure.
int cuDecodeObjQryResp(const u8* verb, size_t verbLen, u32* fsID, char* hl, size_t hlSize, char* ll, size_t llSize,
                       attrib* attr, ServerAttrib* sattr, char* desc, size_t descSize);
// Decodes one ArchDescQryResp; owner and text are converted from
// serverCodeSet. 0 or 136.
int cuDecodeArchDescQryResp(const u8* verb, size_t verbLen, u32 serverCodeSet, char* desc, size_t descSize,
                            char* owner, size_t ownerSize, u32* value, char* text, size_t textSize, nfDate* date,
                            u8* byteOut);

// ---- Attribute records ----

// Reads the NetAttrib record of recordLen bytes into out (format, kind,
// source, size, type word, transfer flags, then the platform part). Versions
// 5 and 6 are taken when the source byte is 1, or 2 for any client but the
// graphical backup client; 1 and 2 set the old-format flag and clear flags
// bits 29-31 and the transfer bits. 0; CU_RC_UNKNOWN_RECORD for any other
// version; 136 when the record is shorter than its head or its platform part
// lies outside it or is too short for its form; the option object's failure.
// Without an option object the client type is the command-line client's.
int NetToAttrib(attrib* out, const u8* record, size_t recordLen);
// The platform part of a record: this platform's block for format 12
// (transSrvAttribDep), any other format is not translated (its platform
// fields are cleared). 0 or 136.
int NetDepToAttribDep(const u8* record, size_t recordLen, attrib* out, const u8* part, size_t partLen);
// Fills the platform fields of out from this platform's block: the 77-byte
// block for a version-5 or -6 record of source 1, else the older 28-byte
// block (which sets the old-format flag and computes the allocated units
// from the size). record holds at least the head of its version. 0, or 136
// when the part is too short for its form.
int transSrvAttribDep(const u8* record, size_t recordLen, attrib* out, const u8* part, size_t partLen);
// Clears the platform fields of out (from the version byte to the end) and
// returns CU_RC_NOT_TRANSLATED: attributes of another platform are not
// translated.
int psCrossClientCnvtAttribs(attrib* out, const u8* part, size_t partLen, u64 size, u8 format, u8 version);

// Name of a media class for traces: "fixed", "library", "network", "shelf",
// "offsite", "unavailable", "UNKNOWN".
const char* GetMediaClassName(u8 mediaClass);
