// Calendar services: the 7-byte date record nfDate that travels in verbs and
// option values, its comparison and day arithmetic, parsing of dates and
// times typed by the user in the locale's formats, formatting through the
// locale's formats and the list of the locale's month names.
//
// Separators, formats and the AM and PM texts come from the locale object
// (nlsInfo(), runtime/nls.h); DATEFORMAT and TIMEFORMAT select its formats.
#pragma once

#include <ctime>

#include "runtime/bvttypes.h"

struct LinkedList;

// The date record, the same 7 bytes on the wire and in memory. The year is
// big-endian (SetTwo/GetTwo); use dateGetYear/dateSetYear.
struct nfDate {
    u8 year[2];
    u8 month;  // 1-12
    u8 day;    // 1-31
    u8 hour;   // 0-23
    u8 minute; // 0-59
    u8 second; // 0-59
};
static_assert(sizeof(nfDate) == 7, "wire layout of the date record");

// The same fields with a native year.
struct kxDate {
    u16 year;
    u8 month;
    u8 day;
    u8 hour;
    u8 minute;
    u8 second;
};

// Year 0 with every other byte 0 is minus infinity, year 65535 with every
// other byte 0 plus infinity. Real dates stop at the year before.
constexpr u16 DATE_YEAR_MINUS_INFINITE = 0;
constexpr u16 DATE_YEAR_PLUS_INFINITE = 65535;
constexpr u16 DATE_YEAR_MAX = 65534;

// Results of parsing and arithmetic.
constexpr int DATE_RC_OK = 0;
constexpr int DATE_RC_INVALID = 2; // malformed, incomplete or out of range

// Bytes of a date or time text written by dateFmt (terminator included),
// and of the "date time" text of dateNfDateToString.
constexpr size_t DATE_TEXT_SIZE = 12;
constexpr size_t DATE_TIME_TEXT_SIZE = 2 * DATE_TEXT_SIZE;

// Bytes of one month name of dateNlsMonthLL (terminator included).
constexpr size_t DATE_MONTH_NAME_SIZE = 48;

u16 dateGetYear(const nfDate* date);
void dateSetYear(nfDate* date, u16 year);

// The current local date and time.
void dateLocal(nfDate* out);
// year = tm_year + 1900, month = tm_mon + 1, day, hour, minute, second.
void dateConvert(const struct tm* tm, nfDate* out);
// -1, 0 or 1: years first, then month to second bytewise. Minus infinity
// sorts before and plus infinity after every real date.
int dateCmp(const nfDate* a, const nfDate* b);
// out = in plus days; the time bytes are kept; in and out may be the same.
// An infinite date stays as it is. DATE_RC_INVALID, out untouched, when in
// has no valid month or day or the result would pass year DATE_YEAR_MAX.
int dateIncr(const nfDate* in, u32 days, nfDate* out);
// Whole days from earlier to later; 0 when earlier is the later date. A
// date without a valid month counts as day 0 of year 0.
u32 dateSub(const nfDate* later, const nfDate* earlier);

// "+N" (N decimal digits, blanks around allowed) is today plus N days with
// today's time; any other text is read by strpDate with the locale's date
// format. 0 or DATE_RC_INVALID; out is only changed on success.
int dateParse(const char* text, nfDate* out);
// strpTime with the locale's time format: sets hour, minute and second only.
int timeParse(const char* text, nfDate* out);
// Reads three numbers separated by the locale's date separator in the field
// order of format (its first three directives: Y or y year, m month, d day).
// Years 0-89 are 2000-2089, 90-99 are 1990-1999; 100-1989 and years past
// DATE_YEAR_MAX are refused. Sets year, month and day only.
int strpDate(const char* text, const char* format, nfDate* out);
// Reads up to three numbers separated by the locale's time separator in the
// field order of format (its first four directives: H or I hour, I making
// the clock a 12-hour one, M minute, S second, p the AM or PM text after
// the numbers). A single number is the hour; two numbers are hour and
// minute when the format starts with them. Sets hour, minute and second.
int strpTime(const char* text, const char* format, nfDate* out);

// Formats date with the locale's date format into dateOut and with its time
// format into timeOut (either may be null; each holds DATE_TEXT_SIZE bytes).
// A date text of 8 characters or fewer gets two blanks appended. A text that
// does not fit is written empty. 0, or DATE_RC_INVALID when a text was
// written empty for want of room.
int psDateFormat(const nfDate* date, char* dateOut, char* timeOut);
int dateFmt(const nfDate* date, char* dateOut, char* timeOut);
// out (DATE_TIME_TEXT_SIZE bytes) = date text, a blank, time text. Returns out.
char* dateNfDateToString(const nfDate* date, char* out);
// The same for a calendar time in local time.
char* dateTimeToString(const time_t* when, char* out);

// Returns 0.
int dateSetMinusInfinite(nfDate* date);
void dateSetPlusInfinite(nfDate* date);

void dateNfdateToKxdate(const nfDate* in, kxDate* out);
void dateKxdateToNfdate(const kxDate* in, nfDate* out);

// The twelve month names of the locale's time category (set from the
// environment on each call), built on the first call and kept for the
// process; the items are DATE_MONTH_NAME_SIZE-byte texts the list does not
// own. Null when the list cannot be allocated. The caller must not change or
// delete the list.
LinkedList* dateNlsMonthLL();
