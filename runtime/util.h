// Text and integer utilities shared by the whole system: unsigned 64-bit
// arithmetic and its two-word form, the 160-bit restore-order key,
// big-endian fields, token scanning and keyword abbreviation, yes/no words,
// case conversion that steps over multi-byte characters, decimal text with
// the locale's separators, a byte dump for the trace, the password-file name
// hash, the access-list checksum and the name-filter wildcard matcher.
//
// Text helpers go through the locale's string operations (runtime/nls.h).
// Every helper that writes into a caller's buffer takes the buffer's size
// and never writes past it.
#pragma once

#include <cstddef>
#include <cstdio>

#include "runtime/bvttypes.h"

// ---- 64-bit values (unsigned) ----

// The programming interface's form of a 64-bit value.
struct Uint64Pair {
    u32 hi;
    u32 lo;
};

// Restore-order key: five words kept in the order given.
struct Uint160 {
    u32 w[5];
};

u64 Incr64(u64 a, u32 b);
u64 Decr64(u64 a, u32 b);
u64 Add64(u64 a, u64 b);
u64 Sub64(u64 a, u64 b);
u64 Mul64(u64 a, u64 b); // low 64 bits of the product
// a / b and *remainder = a % b; both 0 when a or b is 0. remainder may be null.
u64 Div64(u64 a, u64 b, u64* remainder);
// a / b as a double; 0.0 when either is 0.
double Div64byU32(u64 a, u32 b);
// 100 when whole is 0; 0 when part is 0; else part * 100 / whole (exact for
// any values; a result above UINT32_MAX is given as UINT32_MAX).
u32 Percent64(u64 part, u64 whole);
// Text of value in base 8 ("%llo"), 10 ("%llu") or 16 ("%llX") into out of
// outSize bytes. Returns out; null for another base, a null or empty out, or
// a text that does not fit (out then holds it cut at outSize - 1 bytes).
char* I64toCh(u64 value, char* out, size_t outSize, u16 base);
// The value read in the same formats; 0 for another base or unreadable text.
u64 ChtoI64(const char* text, u16 base);
u64 pkMake64(u32 lo);
u64 pkSet64(u32 hi, u32 lo);
u32 pkGet64Hi(u64 v);
u32 pkGet64Lo(u64 v);
Uint160 Set160(u32 w0, u32 w1, u32 w2, u32 w3, u32 w4);
Uint160 Make160(u32 x); // 0, 0, 0, 0, x

// ---- Big-endian fields; any address ----

void SetTwo(u8* p, u16 v);
u16 GetTwo(const u8* p);
void SetFour(u8* p, u32 v);
u32 GetFour(const u8* p);

// ---- Text ----

// Skips blanks, copies the token (up to the next blank or the end) into out
// of outSize bytes and leaves *cursor behind the token. A token longer than
// outSize - 1 bytes is cut at a character boundary; the cursor still moves
// behind the whole token.
void GetToken(char** cursor, char* out, size_t outSize);
// As GetToken, with single or double quotes around a token that holds
// blanks. 0; RC_UNCLOSED_QUOTE (177) for an unclosed quote or a quote inside
// an unquoted token; RC_TEXT_TOO_LONG (113) when the token was cut to fit
// out (the cursor is behind the whole token). *cursor is left behind what was
// consumed.
int GetQuotedToken(char** cursor, char* out, size_t outSize);
// 1 when token is a permitted abbreviation of keyword: non-empty, a prefix
// of it (case-sensitive), and at least minimum bytes long or the whole keyword.
int Abbrev(const char* token, const char* keyword, u32 minimum);

// Yes and no words of option values, in the order they are tried.
extern const char* const yesToggles[];
extern const size_t yesToggleCount;
extern const char* const noToggles[];
extern const size_t noToggleCount;
constexpr int UT_TOGGLE_NEITHER = -9999;
// Upper-cases word in place and returns yesValue or noValue for a yes or no
// word, UT_TOGGLE_NEITHER for anything else (or a null word).
int utilParseToggle(char* word, int yesValue, int noValue);
int utIsEmptyString(const char* text);
// 1 when "*" or "?" occurs within the first length bytes.
int clmAnyWildCards(const char* text, u32 length);

// Change the case of single-byte letters in place; a character of more than
// one byte is stepped over whole.
void MemLower(char* buffer, u32 length);
void MemUpper(char* buffer, u32 length);
char* StrLower(char* text);
char* StrUpper(char* text);

// Not called within the system.
// Compares n hexadecimal digits by value (another character counts 255): -1, 0, 1.
int HexCmp(const char* a, const char* b, u32 n);
// Value of a text of at most 15 hexadecimal digits; -1 for an empty text,
// any other character or a longer text.
i64 Hex2Int(const char* text);
// Difference of the first differing characters after upper-casing; 0 when
// equal. A null text sorts first.
int stricmp(const char* a, const char* b);
// 0 when both lengths and all bytes are equal, else non-zero.
int clmMemCmpN(const void* a, u32 lengthA, const void* b, u32 lengthB);
// Counted text: a length byte and at most 255 bytes, cut to outSize.
void utCopyCtoPstr(u8* out, size_t outSize, const char* text);
// The counted bytes, terminated, cut to outSize - 1 bytes.
void utCopyPtoCstr(char* out, size_t outSize, const u8* counted);

// ---- Numbers as text ----

// "%lu" into out of outSize bytes; null when it does not fit (out then holds
// the text cut at outSize - 1 bytes) or out is null or empty.
char* ul2a(char* out, size_t outSize, u32 value);
// Decimal text with the locale's separators, right-aligned in size - 1
// characters (blanks in front), with decimals digits after the decimal
// separator; thousands separators in the integer part. Returns the first
// character of the number within out; null for a null out, a size below 2 or
// a text that does not fit (out is then untouched).
char* itoca(u32 value, char* out, i32 size, i32 decimals);
char* i64toca(u64 value, char* out, i32 size, i32 decimals);
// Decimal digits with thousands separators at the start of out, terminated;
// out, or null when the text and its NUL do not fit in size bytes.
char* itoca64(u64 value, char* out, u32 size);
// The default description of an archive: catalog message 11174 with
// today's date in the locale's date format (no time), into out of outSize
// bytes, cut at a character boundary when longer. Returns out; null for a
// null or empty out, or when the message is missing (out then holds "").
char* GenDefaultArchDescription(char* out, size_t outSize);

// ---- Other ----

// Byte dump modes of PrintStr.
constexpr u32 PS_MODE_EBCDIC = 0; // translated from EBCDIC, shown or '.'
constexpr u32 PS_MODE_CHAR = 1;   // shown or '.'
constexpr u32 PS_MODE_HEX = 2;    // "%.2X" each
constexpr u32 PS_MODE_HEX_GROUPED = 3; // groups of four, eight groups a line
constexpr u32 PS_MODE_TEXT = 4;   // as 1 for single-byte text, else as 2
// Writes length bytes of buffer to stream in mode; returns length.
int PrintStr(FILE* stream, const void* buffer, i32 length, u32 mode);

// EBCDIC to ASCII (the inverse of the server code set's ASCII to EBCDIC map);
// the printable ASCII it yields are those of EBCDIC code page 1047.
extern const u8 ebcdictoascii[256];

// Clears n bytes of a secret (a password, a key) so that the compiler
// cannot drop the clearing as a dead store.
void utWipe(void* p, size_t n);

// Name of a server's password file: 8 decimal digits and a NUL in out.
void utGenerateHashedName(const char* name, char out[9]);
// Reflected CRC-32 (0xEDB88320), starting at 0, no final inversion. 0.
int CheckSumBuff(const void* buffer, u32 length, u32* sum);

// Name-filter wildcards: any run of characters (also none), any one character.
constexpr char MATCH_ANY_RUN = 0x18;
constexpr char MATCH_ANY_ONE = 0x19;
// 1 when string (sLen bytes) matches pattern (pLen bytes), else 0; also 0
// when working memory cannot be had. Time is at most proportional to the
// product of the lengths.
int Match(const char* string, u32 sLen, const char* pattern, u32 pLen);

// Installs handler for signal with an empty mask and SA_NOCLDSTOP;
// returns the sigaction result.
int install_sig_handler(int signal, void (*handler)(int));
// Random step: *seed * 16807 (signed 32-bit, wrapping) modulo
// 2,147,483,647 (the remainder keeps the product's sign); stored in *seed
// and returned. Not called within the system.
i32 RandInt(i32* seed);
