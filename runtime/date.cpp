// Calendar services: the nfDate record, its comparison and day arithmetic,
// parsing of user-typed dates and times in the locale's formats, formatting
// through the locale's formats and the locale's month-name list.
//
// Day arithmetic counts days from January 1 of year 0 in 64-bit integers
// (Gregorian rule throughout), so no sum of a day of year and an increment
// can wrap; results past year DATE_YEAR_MAX are refused.
#include "runtime/date.h"

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "runtime/llist.h"
#include "runtime/nls.h"
#include "runtime/psmutex.h"
#include "runtime/util.h"

namespace {

// Cumulative days before each month; the last entry is the year's length.
const u16 sofar[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr int MONTHS = 12;
constexpr u8 MAX_MONTH_DAY = 31;

int isLeap(u64 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from January 1 of year 0 to January 1 of year (year 0 is a leap year).
u64 daysBeforeYear(u64 year) { return 365 * year + (year + 3) / 4 - (year + 99) / 100 + (year + 399) / 400; }

bool validMonth(const nfDate* d) { return d->month >= 1 && d->month <= MONTHS; }

bool isInfinite(const nfDate* d)
{
    u16 y = dateGetYear(d);
    return (y == DATE_YEAR_MINUS_INFINITE || y == DATE_YEAR_PLUS_INFINITE) && d->month == 0 && d->day == 0 &&
           d->hour == 0 && d->minute == 0 && d->second == 0;
}

// Day of year from 1 for a valid month; the day byte is not checked against
// the month's length.
u64 dayOfYear(const nfDate* d) { return (u64)sofar[isLeap(dateGetYear(d))][d->month - 1] + d->day; }

// ---- Reading numbers as sscanf's %d does ----

// Saturation bound: far beyond every valid field, far below overflow.
constexpr long SCAN_LIMIT = 1000000000L;

// Skips white space, reads an optional sign and at least one digit.
bool scanNumber(const char*& p, long& value)
{
    const char* q = p;
    while (*q && std::isspace((unsigned char)*q))
        ++q;
    bool negative = false;
    if (*q == '-' || *q == '+')
        negative = *q++ == '-';
    if (!std::isdigit((unsigned char)*q))
        return false;
    long v = 0;
    while (std::isdigit((unsigned char)*q)) {
        if (v < SCAN_LIMIT)
            v = v * 10 + (*q - '0');
        ++q;
    }
    value = negative ? -v : v;
    p = q;
    return true;
}

// A blank separator matches any run of white space, as in a scanf format.
bool matchSeparator(const char*& p, char sep)
{
    if (std::isspace((unsigned char)sep)) {
        while (*p && std::isspace((unsigned char)*p))
            ++p;
        return true;
    }
    if (*p != sep || sep == '\0')
        return false;
    ++p;
    return true;
}

bool onlyBlanks(const char* p)
{
    while (*p && std::isspace((unsigned char)*p))
        ++p;
    return *p == '\0';
}

// The first count conversion letters of a strftime format ("%%" is none).
int conversions(const char* format, char* letters, int count)
{
    int n = 0;
    for (const char* p = format; *p && n < count; ++p) {
        if (*p != '%' || p[1] == '\0')
            continue;
        ++p;
        if (*p != '%')
            letters[n++] = *p;
    }
    return n;
}

// Text field as sscanf's "%5s" reads it: white space skipped, then at most
// AMPM_FIELD bytes up to the next white space. Returns the position after it.
constexpr size_t AMPM_FIELD = NLS_AMPM_SIZE - 1;
const char* scanAmPm(const char* p, char out[NLS_AMPM_SIZE])
{
    while (*p && std::isspace((unsigned char)*p))
        ++p;
    size_t n = 0;
    while (*p && !std::isspace((unsigned char)*p) && n < AMPM_FIELD)
        out[n++] = *p++;
    out[n] = '\0';
    return p;
}

} // namespace

u16 dateGetYear(const nfDate* date) { return GetTwo(date->year); }

void dateSetYear(nfDate* date, u16 year) { SetTwo(date->year, year); }

// ---- Current time and conversion ----

void dateLocal(nfDate* out)
{
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    dateConvert(&t, out);
}

void dateConvert(const struct tm* tm, nfDate* out)
{
    dateSetYear(out, (u16)(tm->tm_year + 1900));
    out->month = (u8)(tm->tm_mon + 1);
    out->day = (u8)tm->tm_mday;
    out->hour = (u8)tm->tm_hour;
    out->minute = (u8)tm->tm_min;
    out->second = (u8)tm->tm_sec;
}

void dateNfdateToKxdate(const nfDate* in, kxDate* out)
{
    out->year = dateGetYear(in);
    out->month = in->month;
    out->day = in->day;
    out->hour = in->hour;
    out->minute = in->minute;
    out->second = in->second;
}

void dateKxdateToNfdate(const kxDate* in, nfDate* out)
{
    dateSetYear(out, in->year);
    out->month = in->month;
    out->day = in->day;
    out->hour = in->hour;
    out->minute = in->minute;
    out->second = in->second;
}

int dateSetMinusInfinite(nfDate* date)
{
    std::memset(date, 0, sizeof *date);
    dateSetYear(date, DATE_YEAR_MINUS_INFINITE);
    return 0;
}

void dateSetPlusInfinite(nfDate* date)
{
    std::memset(date, 0, sizeof *date);
    dateSetYear(date, DATE_YEAR_PLUS_INFINITE);
}

// ---- Comparison and day arithmetic ----

int dateCmp(const nfDate* a, const nfDate* b)
{
    u16 ya = dateGetYear(a), yb = dateGetYear(b);
    if (ya != yb)
        return ya > yb ? 1 : -1;
    int c = std::memcmp(&a->month, &b->month, sizeof *a - sizeof a->year);
    return (c > 0) - (c < 0);
}

int dateIncr(const nfDate* in, u32 days, nfDate* out)
{
    if (isInfinite(in)) {
        *out = *in;
        return DATE_RC_OK;
    }
    if (!validMonth(in) || in->day < 1 || in->day > MAX_MONTH_DAY)
        return DATE_RC_INVALID;
    // Days from January 1 of year 0, counted from 0.
    const u64 index = daysBeforeYear(dateGetYear(in)) + dayOfYear(in) - 1 + days;
    constexpr u64 DAYS_PER_400_YEARS = 146097;
    u64 year = index * 400 / DAYS_PER_400_YEARS;
    while (year > 0 && daysBeforeYear(year) > index)
        --year;
    while (daysBeforeYear(year + 1) <= index)
        ++year;
    if (year > DATE_YEAR_MAX)
        return DATE_RC_INVALID;
    const u64 doy = index - daysBeforeYear(year) + 1;
    const u16* cum = sofar[isLeap(year)];
    int m = 1;
    while (cum[m] < doy)
        ++m;
    out->day = (u8)(doy - cum[m - 1]);
    out->month = (u8)m;
    out->hour = in->hour;
    out->minute = in->minute;
    out->second = in->second;
    dateSetYear(out, (u16)year);
    return DATE_RC_OK;
}

u32 dateSub(const nfDate* later, const nfDate* earlier)
{
    auto dayNumber = [](const nfDate* d) -> u64 {
        return validMonth(d) ? daysBeforeYear(dateGetYear(d)) + dayOfYear(d) : 0;
    };
    u64 l = dayNumber(later), e = dayNumber(earlier);
    return e > l ? 0 : (u32)(l - e);
}

// ---- Parsing ----

int dateParse(const char* text, nfDate* out)
{
    if (!text || !out)
        return DATE_RC_INVALID;
    if (text[0] == '+') {
        // Today plus a count of days: digits only, blanks around them.
        const char* p = text + 1;
        while (*p && std::isspace((unsigned char)*p))
            ++p;
        if (!std::isdigit((unsigned char)*p))
            return DATE_RC_INVALID;
        u64 days = 0;
        while (std::isdigit((unsigned char)*p)) {
            days = days * 10 + (u64)(*p++ - '0');
            if (days > UINT32_MAX)
                return DATE_RC_INVALID;
        }
        if (!onlyBlanks(p))
            return DATE_RC_INVALID;
        nfDate today;
        dateLocal(&today);
        return dateIncr(&today, (u32)days, out);
    }
    return strpDate(text, nlsInfo()->dateFmt, out);
}

int timeParse(const char* text, nfDate* out) { return strpTime(text, nlsInfo()->timeFmt, out); }

int strpDate(const char* text, const char* format, nfDate* out)
{
    if (!text || !format || !out)
        return DATE_RC_INVALID;
    enum { YEAR, MONTH, DAY, FIELDS };
    char letters[FIELDS];
    if (conversions(format, letters, FIELDS) != FIELDS)
        return DATE_RC_INVALID;
    int position[FIELDS] = {-1, -1, -1};
    for (int i = 0; i < FIELDS; ++i) {
        int field = (letters[i] == 'Y' || letters[i] == 'y') ? YEAR
                    : letters[i] == 'm'                      ? MONTH
                    : letters[i] == 'd'                      ? DAY
                                                             : -1;
        if (field < 0 || position[field] >= 0)
            return DATE_RC_INVALID;
        position[field] = i;
    }

    const char sep = nlsInfo()->dateSep;
    long v[FIELDS];
    const char* p = text;
    if (!scanNumber(p, v[0]) || !matchSeparator(p, sep) || !scanNumber(p, v[1]) || !matchSeparator(p, sep) ||
        !scanNumber(p, v[2]))
        return DATE_RC_INVALID;
    long year = v[position[YEAR]], month = v[position[MONTH]], day = v[position[DAY]];

    // Two-digit years: 0-89 this century, 90-99 the last one.
    constexpr long CENTURY_PIVOT = 90;
    constexpr long FIRST_FULL_YEAR = 1990;
    if (year < 0 || (year >= 100 && year < FIRST_FULL_YEAR) || year > DATE_YEAR_MAX)
        return DATE_RC_INVALID;
    if (month < 1 || month > MONTHS)
        return DATE_RC_INVALID;
    if (year < CENTURY_PIVOT)
        year += 2000;
    else if (year < 100)
        year += 1900;
    const u16* cum = sofar[isLeap((u64)year)];
    if (day < 1 || day > cum[month] - cum[month - 1])
        return DATE_RC_INVALID;

    dateSetYear(out, (u16)year);
    out->month = (u8)month;
    out->day = (u8)day;
    return DATE_RC_OK;
}

int strpTime(const char* text, const char* format, nfDate* out)
{
    if (!text || !format || !out)
        return DATE_RC_INVALID;
    enum { HOUR, MINUTE, SECOND, NUMBERS };
    constexpr int FORMAT_FIELDS = 4;
    char letters[FORMAT_FIELDS];
    int n = conversions(format, letters, FORMAT_FIELDS);
    int order[NUMBERS]; // field of each number in the text
    int numbers = 0;
    bool twelveHour = false, hasAmPm = false;
    int seen[NUMBERS] = {0, 0, 0};
    for (int i = 0; i < n; ++i) {
        int field;
        switch (letters[i]) {
        case 'I': twelveHour = true; field = HOUR; break;
        case 'H': field = HOUR; break;
        case 'M': field = MINUTE; break;
        case 'S': field = SECOND; break;
        case 'p': hasAmPm = true; continue;
        default: return DATE_RC_INVALID;
        }
        if (seen[field]++)
            return DATE_RC_INVALID;
        order[numbers++] = field;
    }
    if (numbers != NUMBERS)
        return DATE_RC_INVALID;

    const char sep = nlsInfo()->timeSep;
    long v[NUMBERS] = {0, 0, 0};
    int read = 0;
    const char* p = text;
    const char* end = text; // behind the last number read
    while (read < NUMBERS) {
        if (read > 0 && !matchSeparator(p, sep))
            break;
        if (!scanNumber(p, v[read]))
            break;
        ++read;
        end = p;
    }

    char ampm[NLS_AMPM_SIZE] = "";
    long value[NUMBERS] = {0, 0, 0};
    int count = read;
    if (read == NUMBERS) {
        for (int i = 0; i < NUMBERS; ++i)
            value[order[i]] = v[i];
        if (hasAmPm) {
            scanAmPm(end, ampm);
            if (ampm[0])
                ++count;
        }
    } else if (read == 1 || (read == 2 && order[0] == HOUR && order[1] == MINUTE)) {
        // A short time: hour alone, or hour and minute; the rest is 0.
        const char* rest = end;
        if (twelveHour && hasAmPm)
            rest = scanAmPm(rest, ampm);
        if (onlyBlanks(rest)) {
            value[HOUR] = v[0];
            value[MINUTE] = read == 2 ? v[1] : 0;
            count = NUMBERS + (ampm[0] ? 1 : 0);
        }
    }

    if (count != (twelveHour ? NUMBERS + 1 : NUMBERS))
        return DATE_RC_INVALID;
    constexpr long NOON = 12;
    long hour = value[HOUR];
    if (twelveHour ? (hour < 1 || hour > NOON) : (hour < 0 || hour > 23))
        return DATE_RC_INVALID;
    if (value[MINUTE] < 0 || value[MINUTE] > 59 || value[SECOND] < 0 || value[SECOND] > 59)
        return DATE_RC_INVALID;
    if (twelveHour) {
        const NlsInfoObject* nls = nlsInfo();
        if (nls->amStr[0] && nls->StriCmp(ampm, nls->amStr) == 0) {
            if (hour == NOON)
                hour = 0; // 12 AM is midnight
        } else if (nls->pmStr[0] && nls->StriCmp(ampm, nls->pmStr) == 0) {
            if (hour < NOON)
                hour += NOON;
        } else {
            return DATE_RC_INVALID;
        }
    }

    out->hour = (u8)hour;
    out->minute = (u8)value[MINUTE];
    out->second = (u8)value[SECOND];
    return DATE_RC_OK;
}

// ---- Formatting ----

int psDateFormat(const nfDate* date, char* dateOut, char* timeOut)
{
    struct tm t {};
    t.tm_year = dateGetYear(date) - 1900;
    t.tm_mon = date->month - 1;
    t.tm_mday = date->day;
    t.tm_hour = date->hour;
    t.tm_min = date->minute;
    t.tm_sec = date->second;
    t.tm_isdst = 1;
    const NlsInfoObject* nls = nlsInfo();
    int rc = DATE_RC_OK;

    // strftime reports 0 both for an empty format and for a text that does
    // not fit; only the second is a failure.
    auto format = [&](char* out, const char* fmt) -> size_t {
        char work[DATE_TEXT_SIZE];
        size_t len = std::strftime(work, sizeof work, fmt, &t);
        if (len == 0 && fmt[0] != '\0')
            rc = DATE_RC_INVALID;
        std::memcpy(out, work, len);
        out[len] = '\0';
        return len;
    };
    if (dateOut) {
        constexpr size_t SHORT_DATE = 8;
        size_t len = format(dateOut, nls->dateFmt);
        if (len > 0 && len <= SHORT_DATE)
            std::memcpy(dateOut + len, "  ", 3);
    }
    if (timeOut)
        format(timeOut, nls->timeFmt);
    return rc;
}

int dateFmt(const nfDate* date, char* dateOut, char* timeOut) { return psDateFormat(date, dateOut, timeOut); }

char* dateNfDateToString(const nfDate* date, char* out)
{
    char d[DATE_TEXT_SIZE] = "", t[DATE_TEXT_SIZE] = "";
    psDateFormat(date, d, t);
    std::snprintf(out, DATE_TIME_TEXT_SIZE, "%s %s", d, t);
    return out;
}

char* dateTimeToString(const time_t* when, char* out)
{
    struct tm t {};
    if (!localtime_r(when, &t)) {
        out[0] = '\0';
        return out;
    }
    nfDate d;
    dateConvert(&t, &d);
    return dateNfDateToString(&d, out);
}

// ---- Month names ----

LinkedList* dateNlsMonthLL()
{
    static psMutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    static char names[MONTHS][DATE_MONTH_NAME_SIZE];
    static LinkedList* list = nullptr;

    psMutexLock(&lock);
    std::setlocale(LC_TIME, "");
    if (!list) {
        LinkedList* l = new_LinkedList(nullptr);
        time_t now = time(nullptr);
        struct tm t {};
        localtime_r(&now, &t);
        for (int m = 0; l && m < MONTHS; ++m) {
            t.tm_mon = m;
            if (std::strftime(names[m], DATE_MONTH_NAME_SIZE, "%B", &t) == 0)
                names[m][0] = '\0';
            if (!l->llInsertAtBottom(l, names[m])) {
                delete_LinkedList(l);
                l = nullptr;
            }
        }
        list = l;
    }
    psMutexUnlock(&lock);
    return list;
}
