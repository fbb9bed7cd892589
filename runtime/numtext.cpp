// Number texts: decimal texts with the locale's separators, byte counts in
// KB to PB, transfer rates and times of day.
#include "runtime/numtext.h"

#include <cstdio>
#include <cstring>

#include "runtime/date.h"
#include "runtime/nls.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

constexpr u64 KB = 1024;
constexpr u64 MB = KB * KB;
constexpr u64 GB = MB * KB;
constexpr u64 TB = GB * KB;
constexpr u64 PB = TB * KB;

// Size of the number part of a size text, and its hundredths.
constexpr u8 MEGKB_NUMBER_SIZE = 17;
constexpr u8 HUNDREDTHS = 2;

// Work area of the transfer-rate text.
constexpr int XFER_WORK_SIZE = 79;
constexpr double MICROS_PER_SECOND = 1000000.0;

// Room for "%d" of any 32-bit value.
constexpr size_t INT_TEXT_SIZE = 16;

} // namespace

// Fields are zero-padded to two digits and not range-checked. The caller's buffer must hold
// NUM_TIME_TEXT_SIZE bytes, as no size is passed in.
char* numFormatNfTimeToString(const nfDate* date, char* out)
{
    const char sep = nlsInfo()->timeSep;
    std::snprintf(out, NUM_TIME_TEXT_SIZE, "%02d%c%02d%c%02d", date->hour, sep, date->minute, sep, date->second);
    return out;
}

// Prints the value as plain digits and leaves sign, grouping and decimals to numStrFormat. The
// value counts units of the last decimal place: 12345 with decimals 2 stands for 123.45. The
// result points into out, not necessarily at its start.
char* numFormatInt32ToString(i32 value, char* out, u8 size, u8 decimals)
{
    if (!out || size < 2)
        return nullptr;
    char digits[INT_TEXT_SIZE];
    std::snprintf(digits, sizeof digits, "%ld", (long)value);
    return numStrFormat(digits, out, size, decimals);
}

char* numFormatUint32ToString(u32 value, char* out, u8 size, u8 decimals)
{
    if (!out || size < 2)
        return nullptr;
    char digits[INT_TEXT_SIZE];
    std::snprintf(digits, sizeof digits, "%lu", (unsigned long)value);
    return numStrFormat(digits, out, size, decimals);
}

// Fills out from its end backwards, so the text is right-aligned and the returned pointer is its
// first character; the bytes before it are blanks. On failure it returns null and, when out has
// room, leaves the error code in out[0].
char* numStrFormat(const char* digits, char* out, u8 size, u8 decimals)
{
    u8 err = 0;
    size_t len = 0;
    if (!digits) {
        err |= NUM_ERR_NO_DIGITS;
    } else {
        // The scan stops one byte past the limit, enough to tell an overlong text from one of
        // exactly NUM_MAX_DIGITS.
        len = strnlen(digits, NUM_MAX_DIGITS + 1);
        if (len > NUM_MAX_DIGITS)
            err |= NUM_ERR_TOO_LONG;
    }
    if (size < 2)
        err |= NUM_ERR_SMALL;
    if (err || !out) {
        // Error bits are or-ed together, so one byte can report several causes.
        if (out && size >= 1)
            out[0] = (char)err;
        return nullptr;
    }

    std::memset(out, ' ', size - 1u);
    out[size - 1] = '\0';
    const bool negative = digits[0] == '-';
    const char* d = digits + (negative ? 1 : 0);
    const size_t given = len - (negative ? 1 : 0);
    // Zeros go in front until there is at least one integer digit.
    const size_t count = (decimals > 0 && given < (size_t)decimals + 1) ? (size_t)decimals + 1 : given;
    // "5" with decimals 2 gives count 3 and one integer digit, hence 0.05. "-1234567" with
    // decimals 2 gives five integer digits, one group separator and a length of 10: -12,345.67.
    const size_t intDigits = count - (decimals > 0 ? decimals : 0);
    const size_t groups = intDigits > 0 ? (intDigits - 1) / 3 : 0;
    const size_t length = count + (decimals > 0 ? 1 : 0) + groups + (negative ? 1 : 0);
    if (length > (size_t)size - 1) {
        out[0] = (char)NUM_ERR_NO_ROOM;
        return nullptr;
    }

    const NlsInfoObject* nls = nlsInfo();
    char* p = out + size - 1;
    for (size_t i = 0; i < count; ++i) {
        if (decimals > 0 && i == decimals)
            *--p = nls->decimalChar;
        // Wraps around for i below decimals; the test of i in the next condition keeps that value
        // from being used.
        size_t intIndex = i - (decimals > 0 ? decimals : 0);
        if (i >= decimals && intIndex > 0 && intIndex % 3 == 0)
            *--p = nls->thousandSep;
        *--p = i < given ? d[given - 1 - i] : '0';
    }
    if (negative)
        *--p = '-';
    return p;
}

char* numFormatUint64ToString(u64 value, char* out, u8 size) { return itoca64(value, out, size); }

// Scales to the largest unit that fits and cuts, not rounds, to hundredths: 1536 bytes give 150,
// shown as "1.50 KB". The result points past the leading blanks in out.
char* numFormatUint64ToMegKB(u64 bytes, char* out, u8 width)
{
    char number[MEGKB_NUMBER_SIZE];
    const char* text;
    const char* unit = "";
    if (bytes < KB) {
        text = numFormatUint32ToString((u32)bytes, number, sizeof number, 0);
    } else {
        u32 hundredths;
        if (bytes < MB) {
            hundredths = (u32)(bytes * 100 / KB);
            unit = " KB";
        } else if (bytes < GB) {
            hundredths = (u32)(bytes * 100 / MB);
            unit = " MB";
        } else if (bytes < TB) {
            double gigabytes = Div64byU32(bytes, (u32)GB);
            if (Trace[TR_TXN])
                trPrintf(TR_POS, "total number of bytes after Div64byU32() = %8.2f\n", gigabytes);
            hundredths = (u32)(gigabytes * 100);
            unit = " GB";
        } else if (bytes < PB) {
            hundredths = (u32)(bytes * 100 / TB); // below 2^57: no overflow
            unit = " TB";
        } else {
            // Whole and fractional petabytes are scaled separately because bytes * 100 could pass
            // 64 bits. The largest input gives 1638399, which fits u32.
            hundredths = (u32)(bytes / PB * 100 + bytes % PB * 100 / PB);
            unit = " PB";
        }
        text = numFormatUint32ToString(hundredths, number, sizeof number, HUNDREDTHS);
    }
    // text points into the local number buffer, so it must be copied to out before returning.
    std::snprintf(out, (size_t)width + NUM_MEGKB_EXTRA, "%*s%s", (int)width, text ? text : "", unit);
    while (*out == ' ')
        ++out;
    return out;
}

// Keeps the leading blanks and returns snprintf's count. Plain byte counts end in a blank where
// the others have their unit letter, so columns line up.
int numFormatUint32ToMegKB(u32 bytes, char* out, u8 width)
{
    const size_t room = (size_t)width + NUM_MEGKB_EXTRA;
    if (bytes < KB)
        return std::snprintf(out, room, "%*lu ", (int)width, (unsigned long)bytes);
    if (bytes < MB)
        return std::snprintf(out, room, "%*.1fK", (int)width, bytes / (double)KB);
    if (bytes >= GB)
        return std::snprintf(out, room, "%*.1fG", (int)width, bytes / (double)GB);
    return std::snprintf(out, room, "%*.1fM", (int)width, bytes / (double)MB);
}

// Works in hundredths of KB per second: 2048 bytes in 500000 microseconds are 2 KB in 0.5 s, hence
// 400.
void numCalcXferRate(u64 bytes, double microseconds, char* out)
{
    const double seconds = microseconds / MICROS_PER_SECOND;
    const double kilobytes = (double)bytes / (double)KB;
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "xferTime/1000000 = %8.2f, Kbytes = %8.2f\n", seconds, kilobytes);
    const double rate = seconds != 0 ? kilobytes / seconds * 100 : 0;
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "kilobytes / xferTime * 100 = %8.2f\n", rate);
    // A negative time (clock set back) or a rate past 64 bits has no text.
    constexpr double U64_LIMIT = 18446744073709551616.0;
    // Limits come before the cast, since converting an out-of-range double to u64 is undefined.
    // The negated test also turns NaN into 0.
    const u64 hundredths = !(rate > 0) ? 0 : rate >= U64_LIMIT ? UINT64_MAX : (u64)rate;
    char work[XFER_WORK_SIZE];
    const char* text = i64toca(hundredths, work, sizeof work, HUNDREDTHS);
    std::snprintf(out, NUM_XFER_RATE_SIZE, "%s", text ? text : "");
}

// Returns KB per second unscaled; unlike the text form, a negative time gives a negative rate.
double numCalcOnlyXferRate(u64 bytes, double microseconds)
{
    const double seconds = microseconds / MICROS_PER_SECOND;
    if (seconds == 0)
        return 0;
    return (double)bytes / (double)KB / seconds;
}
