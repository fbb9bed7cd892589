// Number texts for statistics and progress output: decimal texts with the
// locale's thousands and decimal separators, sizes in KB to PB, transfer
// rates and times of day.
//
// Separators come from the locale object (nlsInfo(), runtime/nls.h).
#pragma once

#include "runtime/bvttypes.h"

struct nfDate;

// numStrFormat error bits, left in out[0] with a null result.
constexpr u8 NUM_ERR_NO_DIGITS = 1; // digits is null
constexpr u8 NUM_ERR_TOO_LONG = 2;  // digits longer than NUM_MAX_DIGITS
constexpr u8 NUM_ERR_SMALL = 4;     // size below 2
constexpr u8 NUM_ERR_NO_ROOM = 16;  // the text does not fit
constexpr size_t NUM_MAX_DIGITS = 34;

// Bytes of out for numFormatNfTimeToString.
constexpr size_t NUM_TIME_TEXT_SIZE = 12;
// numFormatUint64ToMegKB and numFormatUint32ToMegKB need out of at least
// width + NUM_MEGKB_EXTRA bytes.
constexpr size_t NUM_MEGKB_EXTRA = 24;
// Bytes of out for numCalcXferRate.
constexpr size_t NUM_XFER_RATE_SIZE = 32;

// hour, minute and second as "HH:MM:SS" with the locale's time separator.
// out holds NUM_TIME_TEXT_SIZE bytes. Returns out.
char* numFormatNfTimeToString(const nfDate* date, char* out);

// The value formatted by numStrFormat into out of size bytes with decimals
// digits after the decimal separator. Returns the first character within
// out, or null (out null, size below 2, or no room).
char* numFormatInt32ToString(i32 value, char* out, u8 size, u8 decimals);
char* numFormatUint32ToString(u32 value, char* out, u8 size, u8 decimals);

// Right-aligns a decimal text (an optional "-", then digits) in out: blanks
// in front, out[size - 1] the terminator, the last decimals digits behind
// the decimal separator (zeros put in front as needed) and the thousands
// separator between groups of three in the integer part. Returns the first
// character, or null with NUM_ERR_* bits in out[0] (when out has a byte).
// Never writes outside the size bytes of out.
char* numStrFormat(const char* digits, char* out, u8 size, u8 decimals);

// Digits with thousands separators at the start of out; out, or null when
// the text and its terminator do not fit in size bytes.
char* numFormatUint64ToString(u64 value, char* out, u8 size);

// A byte count as text right-aligned in width with its unit: below 1 KB the
// plain number, else KB, MB, GB, TB or PB with two decimals (truncated).
// Returns the first non-blank character of out.
char* numFormatUint64ToMegKB(u64 bytes, char* out, u8 width);
// Short form: "%*lu ", or one decimal and K, M or G. Returns the length.
int numFormatUint32ToMegKB(u32 bytes, char* out, u8 width);

// The rate in KB per second with two decimals (0 when the time is 0) into
// out of NUM_XFER_RATE_SIZE bytes.
void numCalcXferRate(u64 bytes, double microseconds, char* out);
// KB per second; 0 when the time is 0.
double numCalcOnlyXferRate(u64 bytes, double microseconds);
