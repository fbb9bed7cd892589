// The one bounds-checked reader of verbs that come from the network: the
// check of a verb header (magic byte, claimed length against the header's
// own size and the receiver's limit) and a cursor over a verb body with
// getters for the fixed part and for the offset-and-length pairs of the
// variable area. Every verb parser is a straight sequence of these calls:
//
//     VerbReader r;
//     if ((rc = vrOpen(&r, buf, bufLen, FIXED_LEN)) != 0) return rc;
//     if ((rc = vrSeek(&r, 4)) != 0 || (rc = vrGetU16(&r, &a)) != 0 ||
//         (rc = vrGetVarText(&r, name, sizeof name)) != 0) return rc;
//
// Every call returns 0 or RC_PROTOCOL_ERROR (136) and checks the room left
// before it reads, so no parser can read outside the verb. On failure the
// outputs are left untouched; the failure is sticky (every later call on the
// same reader fails too) and the first reason stays in VerbReader::error for
// the trace. The reader only points into the caller's buffer, which must
// outlive it; it copies nothing unless asked to.
//
// Offsets are counted from the verb's first header byte, as the verb layouts
// give them. The fixed part runs from the end of the header to fixedLen; the
// variable area is everything behind it up to the verb's length, and a pair
// (big-endian u16 offset from the start of the variable area, u16 length)
// must lie wholly inside it.
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"
#include "runtime/date.h"

// ---- Header check ----

enum VerbHeaderCheck : int {
    VH_OK = 0,
    VH_INCOMPLETE = 1, // fewer bytes than the header needs
    VH_BAD_MAGIC = 2,  // byte 3 is not the magic byte
    VH_TOO_SHORT = 3,  // claimed length below the header's own size
    VH_TOO_LONG = 4,   // claimed length above the receiver's limit
};

struct VerbHeaderInfo {
    u32 type;      // the code byte, or the u32 type of an extended header
    u32 length;    // total length of the verb, header included
    u32 headerLen; // 4, or 12 for an extended header
};

// Size of the header whose first four bytes are at first: 12 when the code
// byte announces an extended header, else 4.
u32 vrHeaderLen(const u8* first);
// Checks the header at hdr, of which avail bytes are present, against the
// receiver's limit maxLength. Fills out only on VH_OK.
VerbHeaderCheck vrCheckHeader(const u8* hdr, size_t avail, u32 maxLength, VerbHeaderInfo* out);
// Text of a check result for log lines.
const char* vrHeaderCheckText(VerbHeaderCheck check);

// ---- Body reader ----

struct VerbReader {
    const u8* verb;    // the verb's first header byte
    u32 length;        // total length, checked against the buffer
    u32 headerLen;
    u32 type;
    u32 fixedLen;      // end of the fixed part, start of the variable area
    u32 pos;           // cursor, in the fixed part
    const char* error; // first failure, null while none
};

// Checks the header of the verb at buf (bufLen bytes present) and that the
// verb holds its fixed part of fixedLen bytes (counted from the first header
// byte; at least the header's size). The cursor is put behind the header.
int vrOpen(VerbReader* r, const u8* buf, size_t bufLen, u32 fixedLen);

// Fixed-part getters at the cursor; each advances it past the field.
int vrGetU8(VerbReader* r, u8* out);
int vrGetU16(VerbReader* r, u16* out);       // big-endian
int vrGetU32(VerbReader* r, u32* out);       // big-endian
int vrGetU64(VerbReader* r, u64* out);       // two big-endian words, high first
int vrGetDate(VerbReader* r, nfDate* out);   // 7 raw bytes
// Points *out at n bytes of the fixed part (not copied).
int vrGetBytes(VerbReader* r, u32 n, const u8** out);
int vrCopyBytes(VerbReader* r, void* out, u32 n);
int vrSkip(VerbReader* r, u32 n);
// Moves the cursor to offset off (header size to fixedLen).
int vrSeek(VerbReader* r, u32 off);
// The getters above at offset off: the cursor is moved there first (a seek
// outside the fixed part fails like vrSeek).
int vrGetU8At(VerbReader* r, u32 off, u8* out);
int vrGetU32At(VerbReader* r, u32 off, u32* out);
int vrGetU64At(VerbReader* r, u32 off, u64* out);
int vrGetDateAt(VerbReader* r, u32 off, nfDate* out);
// Bytes of the fixed part behind the cursor (0 after a failure).
u32 vrRemaining(const VerbReader* r);

// Variable fields. Each reads the 4-byte pair at the cursor (and advances
// past it) and checks that offset + length lies inside the variable area.
// vrGetVarField points *data at the field (not copied); a field of length 0
// gives a pointer that must not be read. vrGetVarText copies the field into
// out and terminates it; a field that does not fit outSize - 1 bytes fails.
int vrGetVarField(VerbReader* r, const u8** data, u16* length);
int vrGetVarText(VerbReader* r, char* out, size_t outSize);
// The same for the pair at offset off.
int vrGetVarFieldAt(VerbReader* r, u32 off, const u8** data, u16* length);
int vrGetVarTextAt(VerbReader* r, u32 off, char* out, size_t outSize);
// The whole variable area (the body of a data verb when fixedLen is the
// header size). Fails only after an earlier failure.
int vrVarArea(VerbReader* r, const u8** data, u32* length);
