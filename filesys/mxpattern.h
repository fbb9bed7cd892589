// Include-exclude pattern compiler and matcher: the special-character block
// chosen by platform type, the compiled pattern byte code (MxPattern), its
// compiler, the matcher that tests full object names against it, and the
// display that turns a compiled pattern back into text.
//
// The option layer compiles each statement's pattern once; the file layer
// matches names against it many times per directory. All state lives in the
// caller's buffers and in the matcher's own retry stack, so every routine may
// run on several threads at once.
//
// Text that depends on the code set (character size, string length) goes
// through the locale's string operations (runtime/nls.h).
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"

// ---- Return codes of this module ----
constexpr int MX_RC_BUFFER_TOO_SMALL = 146;  // compile output or display text does not fit
constexpr int MX_RC_PATTERN_INCOMPLETE = 147; // ends inside a class, after an escape or range, or after "..."
constexpr int MX_RC_LEVELS_NOT_FOLLOWED = 148; // "..." not followed by the directory delimiter
constexpr int MX_RC_LEVELS_NOT_PRECEDED = 149; // "..." does not follow the directory delimiter
constexpr int MX_RC_MULTIBYTE_IN_CLASS = 176; // a multi-byte character inside a class
// RC_INVALID_PARM (109, runtime/bvttypes.h): a platform type outside the
// table, an operation code outside the table, a damaged compiled pattern or
// a missing argument.

// ---- Special characters ----

// Platform types of mxSetSpecialChars. Every caller in this system uses
// MX_PLATFORM_UNIX.
constexpr i32 MX_PLATFORM_UNIX = 12;

// The characters that play the pattern roles. 16 bytes; passed by value.
struct MxSpecialChars {
    u8 onechar;     // wildcard for one character
    u8 anychars;    // wildcard for any string inside one directory level
    u8 dirsep;      // directory delimiter, 0 for none
    u8 drivesep;    // drive separator, 0 for none
    u8 openclass;   // opens a character class
    u8 range;       // range inside a class
    u8 closeclass;  // closes a class
    u8 literal;     // escape inside a class
    u8 maybedir;    // three of it (four for MX_COMPILE_DFS) form the any-levels wildcard
    u8 uncfirst;    // first character of a UNC name
    u8 uncsecond;   // second character of a UNC name
    u8 unused;      // never set
    u32 leading_dirsep; // non-zero: a pattern not beginning with dirsep matches at any level
};
static_assert(sizeof(MxSpecialChars) == 16, "special-character block is 16 bytes");
static_assert(offsetof(MxSpecialChars, maybedir) == 8 && offsetof(MxSpecialChars, uncfirst) == 9 &&
                  offsetof(MxSpecialChars, leading_dirsep) == 12,
              "special-character block layout");

// Fills the block for a platform type: 11 and 21 ('%', '*', no delimiter,
// leading_dirsep unchanged), 12 and 23 ('?', '*', '/'), 13, 14 and 22 ('?',
// '*', '\\', drive ':'), 18 ('?', '*', ':'), 20 ('?', '*', '/', drive ':').
// Returns 0, or 109 for another type or a null block, which is then left as
// it was. Byte 11 is never written.
int mxSetSpecialChars(i32 platformType, MxSpecialChars* out);

// ---- Compiled pattern ----

// A compiled pattern is a byte sequence: the header below, then the
// operations, each a code byte followed by its operands, the last one
// MX_OP_END. It is held as bytes (MxPattern) so that it may be copied to any
// address; 16- and 32-bit fields are in the machine's byte order and are
// read and written without alignment. It never holds more than
// MX_PATTERN_MAX_BYTES bytes, so that every count fits its 16-bit field.
typedef u8 MxPattern;

struct MxPatternHeader {
    u16 minLength; // a name needs at least this many bytes
    u16 openCount; // any-string and any-levels operations: the retry stack's depth
    u32 length;    // bytes of the whole compiled pattern, header and end code included
};
constexpr size_t MX_HEADER_BYTES = 8;
static_assert(sizeof(MxPatternHeader) == MX_HEADER_BYTES, "compiled pattern header");
constexpr size_t MX_PATTERN_MAX_BYTES = 65535;

// Operation codes.
constexpr u8 MX_OP_END = 0;      // the end of the name
constexpr u8 MX_OP_LEVELS = 4;   // zero or more whole directory levels
constexpr u8 MX_OP_ANY = 8;      // zero or more characters inside one level
constexpr u8 MX_OP_PREFIX = 16;  // drive or UNC prefix; never compiled, never matches
constexpr u8 MX_OP_ONE = 32;     // one character, never the delimiter
constexpr u8 MX_OP_CLASS = 64;   // followed by a 32-byte member bitmap
constexpr u8 MX_OP_LITERAL = 128; // followed by a u16 length n and n bytes
constexpr size_t MX_CLASS_BYTES = 32; // bit (c % 8) of byte (c / 8) for member byte c
constexpr size_t MX_LITERAL_HEAD = 3; // code and length

// The option layer's compile buffer.
constexpr i32 MX_COMPILE_BUFFER_SIZE = 2048;

// Compile modes (mxCompile's platform type).
constexpr u8 MX_COMPILE_PLAIN = 0; // this system
constexpr u8 MX_COMPILE_DFS = 7;   // four maybedir form the any-levels wildcard

// Reads the header of a compiled pattern (any address).
MxPatternHeader mxPatternHeader(const MxPattern* pattern);

// Compiles the NUL-terminated pattern text into out (outSize bytes; at most
// MX_PATTERN_MAX_BYTES of it are used). *used (may be null) receives the
// bytes of the compiled pattern, header and end code included, or 0 on
// failure. No byte is written at or past out + outSize. Returns 0, 146 (does
// not fit), 147, 148, 149, 176, or 109 for a null pattern or out. A failed
// compilation leaves out's contents undefined.
int mxCompile(const char* pattern, MxPattern* out, i32 outSize, u32* used, MxSpecialChars chars,
              u8 platformType);

// 1 when the whole NUL-terminated name (a full object name) matches the
// compiled pattern, else 0. A pattern that reads past its own length, holds
// more open operations than its header says, or holds an operation the
// matcher does not know never matches; the fault is written to the error
// log. So is a retry stack that cannot be allocated (a small one lives in
// the matcher itself; a larger one is a tracked allocation, taken only once
// an open operation is reached): the name is then taken as not matching.
// Time is polynomial in the name's length whatever the pattern holds (failed
// retry points are remembered and never tried twice). Names shorter than the
// minimum length, and names that do not end with a pattern's final literal
// run, are refused before any backtracking.
int mxMatch(const MxPattern* pattern, const char* name, MxSpecialChars chars);

// Writes the compiled pattern as text with this platform's characters ("..."
// any levels, '*', '?', '#' for a prefix operation, a class as '[' and its
// member bytes in ascending order and ']') and a terminating NUL into out
// (outSize bytes). Returns 0, 146 when the text does not fit, 109 for an
// operation code outside the table, a damaged pattern or a null argument.
int mxDisplayPattern(const MxPattern* pattern, char* out, i32 outSize);

// Test only: called with the byte count before the matcher allocates a
// retry stack too large for its own area; returning true makes that
// allocation fail. Null removes it.
typedef bool (*MxTestAllocHook)(size_t bytes);
void mxTestSetAllocHook(MxTestAllocHook hook);
