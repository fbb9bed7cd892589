// Verb body conventions shared by every client verb: the offset-and-length
// pair VerbVarField, a bounded writer that lays out a verb's fixed part and
// variable area and writes the header last, the transformation of texts by
// their role (upper-casing, wildcard encoding, conversion to and from the
// server's code set), the reading of role texts through the bounds-checked
// verb reader, and the handling of a verb the caller may not receive now.
//
// Writers lay the variable fields out one after another without gaps, in the
// order the caller adds them; each pair's offset counts from the start of the
// variable area. A text that is given but empty gets the pair (offset of the
// next free byte, 0); a field that is not given at all keeps (0, 0), which is
// what the zeroed fixed part holds. Reserved bytes of the fixed part stay
// zero because the writer clears the whole fixed part when it opens.
//
// Readers never index a received verb themselves: they use protocol/verbreader.h,
// and the helpers here add only the role's conversion on top of it.
#pragma once

#include <cstddef>

#include "protocol/verbreader.h"
#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct SessionObject;

// ---- Variable fields ----

// Locates one variable field: big-endian offset from the start of the
// variable area, then big-endian length.
struct VerbVarField {
    u8 offset[2];
    u8 length[2];
};
static_assert(sizeof(VerbVarField) == 4, "wire layout of a variable-field pair");

// ---- Server code sets (session attribute 10) ----

constexpr u8 CU_CODESET_ASCII = 21;
constexpr u8 CU_CODESET_EBCDIC = 22; // the only code set that is converted

// Wildcard bytes of a pattern on the wire (the same bytes the name matcher
// takes, MATCH_ANY_RUN and MATCH_ANY_ONE in runtime/util.h).
constexpr u8 CU_WIRE_MATCH_ALL = 0x18;
constexpr u8 CU_WIRE_MATCH_ONE = 0x19;

// The match-anything and match-one texts of this platform. An empty owner
// pattern is sent as gStrOSAnyMatch so that it matches every owner.
extern const char* gStrOSAnyMatch;   // "*"
extern const char* gStrOSExactMatch; // "?"

// Repository bytes of the object, restore and file-space verbs.
constexpr u8 CU_REPOS_ALL = 1;
constexpr u8 CU_REPOS_ARCHIVE = 10;
constexpr u8 CU_REPOS_BACKUP = 11;
constexpr u8 CU_REPOS_ANYMATCH = 12;
constexpr u8 CU_REPOS_DISASTERBACKUP = 13;

// Reason of a server abort that only says nothing matched; list readers treat
// it like an empty list and do not log it.
constexpr int RC_ABORT_NO_MATCH = 2;

// ---- Utilities (no session) ----

// Replaces each single-byte '*' by 0x18 and '?' by 0x19 in the first length
// bytes of text, stepping over multi-byte characters whole (the locale's
// character-size operation). A length of 0 or below does nothing; a
// character that would run past length ends the walk.
void EncodePattern(u8* text, i32 length);
// For code set 22 replaces every byte of buffer except 0x18 and 0x19 by its
// entry of asciitoebcdic (to the server) or ebcdictoascii (to the client);
// any other code set leaves the buffer as it is.
void Cvt2ServerCS(u32 serverCodeSet, u8* buffer, u32 length);
void Cvt2ClientCS(u32 serverCodeSet, u8* buffer, u32 length);
// 0: object names are never converted.
u32 cuNeedObjNameCharConvert(SessionObject* sess);
// The server code set of the session (attribute 10).
u32 cuServerCodeSet(SessionObject* sess);

// ---- Texts by role ----

enum CuTextRole : u32 {
    CU_TEXT_NODE,        // node, administrator, schedule names: upper-cased and converted
    CU_TEXT_OWNER,       // owner names: converted
    CU_TEXT_OBJNAME,     // file-space, high-level and low-level names of objects: never converted
    CU_TEXT_DESCRIPTION, // archive descriptions: never converted
    CU_TEXT_RAW,         // attribute records, restart block, event texts: copied unchanged
    // Names and types in the file-space verbs (FSAdd, FSUpd, FSQry and the
    // FSQryResp reader): unlike object names these are converted to and from
    // the server's code set, as those verbs require.
    CU_TEXT_FSVERB,
};
// Flag of cuPrepareText and vwAddText: the text is a pattern (queries), so
// its wildcards are encoded. Has no effect on CU_TEXT_RAW.
constexpr u32 CU_TEXT_PATTERN = 1;

// Applies the role's writer transformations in place to text already copied
// into a verb: upper-casing, then wildcard encoding (with CU_TEXT_PATTERN),
// then conversion to the server code set.
void cuPrepareText(SessionObject* sess, u8* text, u32 length, CuTextRole role, u32 flags);
// The reader's reverse: conversion to the client code set for the roles that
// are converted (node, owner, file-space verbs); others are left as they are.
void cuRestoreText(SessionObject* sess, u8* text, u32 length, CuTextRole role);

// Entry points of the file-space verbs for their texts, which travel in the
// server's code set although object names do not.
void cuCvtFsTextToServer(SessionObject* sess, u8* text, u32 length);
void cuCvtFsTextToClient(SessionObject* sess, u8* text, u32 length);

// ---- Writing a verb ----

// A verb being built in a caller's buffer. Every call returns 0 or an rc and
// the first failure is sticky (later calls fail the same way and change
// nothing), so a builder is a straight sequence of calls with one check at
// the end, at vwFinish.
struct VerbWriter {
    u8* verb;          // the verb's first header byte
    u32 capacity;      // bytes the buffer holds
    u32 fixedLen;      // header and fixed part
    u32 end;           // next free byte: fixedLen + the variable bytes so far
    int rc;            // first failure, 0 while none
    const char* error; // its reason, for the trace
};

// Largest verb a writer builds: the normal header's 16-bit length.
constexpr u32 CU_MAX_VERB_LEN = 0xFFFF;

// Starts a verb of fixedLen bytes (header included, at least 4) in buf of
// capacity bytes and zeroes the fixed part. RC_INVALID_PARM when the fixed
// part does not fit the buffer or a 16-bit length.
int vwOpen(VerbWriter* w, u8* buf, u32 capacity, u32 fixedLen);

// Fixed-part setters at offsets counted from the first header byte; a field
// outside the fixed part (or inside the header) is RC_INVALID_PARM.
int vwSetU8(VerbWriter* w, u32 off, u8 v);
int vwSetU16(VerbWriter* w, u32 off, u16 v);
int vwSetU32(VerbWriter* w, u32 off, u32 v);
int vwSetU64(VerbWriter* w, u32 off, u64 v); // high word, then low word
int vwSetDate(VerbWriter* w, u32 off, const nfDate* date); // 7 raw bytes
int vwSetBytes(VerbWriter* w, u32 off, const void* data, u32 n);

// Appends n bytes as the variable field whose pair sits at pairOff and fills
// the pair. *placed (may be null) receives the address of the copy in the
// verb, for in-place transformations. RC_TEXT_TOO_LONG when the field does
// not fit the buffer or the 16-bit length; RC_INVALID_PARM for a pair outside
// the fixed part.
int vwAddVar(VerbWriter* w, u32 pairOff, const void* data, u32 n, u8** placed);
// Appends a terminated text by its role (see cuPrepareText); a null text
// leaves the pair (0, 0). With CU_TEXT_PATTERN an empty or null owner text
// is sent as gStrOSAnyMatch.
int vwAddText(VerbWriter* w, SessionObject* sess, u32 pairOff, const char* text, CuTextRole role, u32 flags);
// Writes the header (length, code, magic) and gives the total length in
// *length (may be null). Returns the writer's rc: on failure no header is
// written, so a half-built verb cannot be sent by mistake (its length bytes
// are zero, which the session refuses).
int vwFinish(VerbWriter* w, u8 code, u32* length);

// vwOpen on the session's verb buffer.
int cuOpenVerb(VerbWriter* w, SessionObject* sess, u32 fixedLen);
// The text, or "" for none (an optional text field goes out empty).
inline const char* cuOrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

// A header-only or fixed-size verb in a small buffer of the caller's: writes
// the header for length bytes with the given code (the body is the caller's).
void cuSetHeader(u8* verb, u16 length, u8 code);

// ---- Reading ----

// The verb code of a verb the session received: the code byte, or the type
// of an extended header.
u32 cuVerbCode(const u8* verb);
// Reads the variable text at the reader's cursor into out (terminated) and
// applies the role's reverse conversion. The reader's rc (136 for a field
// outside the verb or longer than outSize - 1).
int cuGetVarText(VerbReader* r, SessionObject* sess, CuTextRole role, char* out, size_t outSize);
// The object names at the pairs hlOff and llOff, as the query and restore
// verbs carry them: the separator the server keeps at the end of the
// high-level field goes to the front of the low-level name. An empty
// high-level field gives an empty hl and the low-level field as it is. 136
// when a name does not fit its buffer (terminated) or a field lies outside
// the verb.
int cuGetObjNames(VerbReader* r, u32 hlOff, u32 llOff, char* hl, size_t hlSize, char* ll, size_t llSize);
// A verb the caller may not receive now: catalog message msgNo (whose one
// insert is an unsigned number, the verb code) into the error log, the verb
// to the trace's verb hook; 136.
int cuUnexpectedVerb(const u8* verb, int msgNo);
// A verb whose body the reader refused: the reason into the error log under
// the caller's name; 136.
int cuMalformedVerb(const char* caller, const VerbReader* r);
