/*
 * Checks the packed date type: conversions, ordering, day arithmetic, parsing and formatting.
 * Dates are built by small helpers and compared mostly as text, so that a failed check prints a
 * readable date. Most tests walk a table of cases and seed the output with a recognisable date,
 * which shows what a call wrote and what it left alone. Parsing and formatting depend on format
 * strings held in one shared locale object, so those tests run in a fixture that selects the
 * formats first and restores them at the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/date.h"
#include "runtime/llist.h"
#include "runtime/nls.h"

namespace {

// Builds a date with midnight as the default time. The year goes through dateSetYear because it is
// stored as big-endian bytes; the other fields are single bytes. Every field is assigned, since r
// starts out uninitialised.
nfDate mk(u16 y, u8 mo, u8 d, u8 h = 0, u8 mi = 0, u8 s = 0)
{
    nfDate r;
    dateSetYear(&r, y);
    r.month = mo;
    r.day = d;
    r.hour = h;
    r.minute = mi;
    r.second = s;
    return r;
}

// Gives the text form used in comparisons and failure messages. %04u sets only a minimum width, so
// year 1 prints as 0001 while 65535 prints with all five digits. The longest possible text is 25
// characters, well inside the buffer.
std::string show(const nfDate& d)
{
    char b[40];
    std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", dateGetYear(&d), d.month, d.day, d.hour, d.minute,
                  d.second);
    return b;
}

nfDate minusInf()
{
    nfDate d;
    dateSetMinusInfinite(&d);
    return d;
}

nfDate plusInf()
{
    nfDate d;
    dateSetPlusInfinite(&d);
    return d;
}

// Selects the locale object's formats as the DATEFORMAT and TIMEFORMAT
// options do, and puts the defaults back afterwards.
class DateFormats : public ::testing::Test {
protected:
    // Stores the two option numbers, then has the locale object set up its format strings from
    // them. The object is passed to its own function pointers explicitly, in C style. Tests must
    // call this before they parse or format.
    void use(int dateFormat, int timeFormat)
    {
        nlsSetDateTimeOptions(dateFormat, timeFormat);
        NlsInfoObject* n = nlsInfo();
        n->setDateFmt(n);
        n->setTimeFmt(n);
    }
    // Runs after failed assertions too, so the formats one test selects, or writes straight into
    // the locale object, do not carry over into the next.
    void TearDown() override { use(1, 1); }
};

} // namespace

TEST(NfDate, WireLayoutHasBigEndianYear)
{
    nfDate d = mk(2000, 12, 31, 23, 59, 58);
    // 2000 is 0x07D0, so the high byte 0x07 comes first whatever the byte order of the host.
    const u8 expect[7] = {0x07, 0xD0, 12, 31, 23, 59, 58};
    EXPECT_EQ(std::memcmp(&d, expect, sizeof expect), 0);

    kxDate k;
    dateNfdateToKxdate(&d, &k);
    EXPECT_EQ(k.year, 2000);
    nfDate back;
    dateKxdateToNfdate(&k, &back);
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0);

    // struct tm counts years from 1900 and months from 0, so 124 and 1 mean February 2024.
    struct tm t {};
    t.tm_year = 124;
    t.tm_mon = 1;
    t.tm_mday = 29;
    t.tm_hour = 6;
    t.tm_min = 7;
    t.tm_sec = 8;
    dateConvert(&t, &d);
    EXPECT_EQ(show(d), "2024-02-29 06:07:08");
}

TEST(NfDate, InfinitiesAreMarkedByYearAlone)
{
    // Starts with every field nonzero, so the zeros expected below show that the setter clears
    // month, day and time as well as the year.
    nfDate d = mk(1999, 1, 2, 3, 4, 5);
    EXPECT_EQ(dateSetMinusInfinite(&d), 0);
    EXPECT_EQ(show(d), "0000-00-00 00:00:00");
    dateSetPlusInfinite(&d);
    EXPECT_EQ(show(d), "65535-00-00 00:00:00");
}

TEST(NfDate, CompareOrdersInfinitiesAroundEveryDate)
{
    // Year 0 and year 65535 with zeros elsewhere are the two infinities. An ordinary date in year
    // 0 must still sort after minus infinity, and the last second of 65534 before plus infinity.
    struct Case {
        nfDate a, b;
        int sign;
    } cases[] = {
        {minusInf(), mk(1, 1, 1), -1},
        {minusInf(), mk(0, 1, 1), -1},
        {mk(65534, 12, 31, 23, 59, 59), plusInf(), -1},
        {plusInf(), mk(2000, 1, 1), 1},
        {minusInf(), plusInf(), -1},
        {minusInf(), minusInf(), 0},
        {mk(2000, 1, 1), mk(1999, 12, 31, 23, 59, 59), 1}, // year decides first
        {mk(2000, 3, 1), mk(2000, 2, 29), 1},
        {mk(2000, 3, 1, 0, 0, 1), mk(2000, 3, 1, 0, 0, 2), -1},
        {mk(2000, 3, 1, 10, 0, 0), mk(2000, 3, 1, 9, 59, 59), 1},
        {mk(2000, 3, 1, 10), mk(2000, 3, 1, 10), 0},
    };
    // Each pair is compared both ways round, so swapping the arguments must flip the sign. The
    // result has to be exactly -1, 0 or 1, not just negative or positive.
    for (const Case& c : cases) {
        EXPECT_EQ(dateCmp(&c.a, &c.b), c.sign) << show(c.a) << " vs " << show(c.b);
        EXPECT_EQ(dateCmp(&c.b, &c.a), -c.sign) << show(c.b) << " vs " << show(c.a);
    }
}

TEST(NfDate, IncrementCrossesYearEndsAndLeapDays)
{
    // Leap years follow the Gregorian rule: 2000 has a 29 February, 1900 and 2100 do not.
    // 2000-02-29 is day 60, and 60 + 365 = 425; taking off the 366 days of 2000 leaves day 59 of
    // 2001, 28 February. For 1999-12-31 plus 65200 the running day is 365 + 65200 = 65565, just
    // above the 16-bit limit of 65535. The time of day is carried over unchanged.
    struct Case {
        nfDate in;
        u32 days;
        const char* out;
    } cases[] = {
        {mk(1999, 12, 31, 13, 14, 15), 1, "2000-01-01 13:14:15"},
        {mk(2000, 2, 28), 1, "2000-02-29 00:00:00"},
        {mk(1900, 2, 28), 1, "1900-03-01 00:00:00"},
        {mk(2100, 2, 28), 1, "2100-03-01 00:00:00"},
        {mk(2004, 2, 28), 1, "2004-02-29 00:00:00"},
        {mk(2000, 12, 31), 1, "2001-01-01 00:00:00"}, // day 366 of a leap year
        {mk(2000, 2, 29), 365, "2001-02-28 00:00:00"},
        {mk(2000, 1, 1), 0, "2000-01-01 00:00:00"},
        // Beyond 16 bits of day of year.
        {mk(1999, 12, 31), 65200, "2178-07-05 00:00:00"},
        {mk(2000, 1, 1, 1, 2, 3), 100000, "2273-10-16 01:02:03"},
        {mk(65534, 12, 30), 1, "65534-12-31 00:00:00"},
    };
    for (const Case& c : cases) {
        nfDate out = mk(1, 1, 1);
        EXPECT_EQ(dateIncr(&c.in, c.days, &out), DATE_RC_OK) << show(c.in) << " + " << c.days;
        EXPECT_EQ(show(out), c.out) << show(c.in) << " + " << c.days;
    }
    // Input and output may be the same object. 31 days of January and 29 of February make up the
    // 60.
    nfDate same = mk(1999, 12, 31);
    ASSERT_EQ(dateIncr(&same, 60, &same), DATE_RC_OK);
    EXPECT_EQ(show(same), "2000-02-29 00:00:00");
}

TEST(NfDate, IncrementAndSubtractAgreeOverLargeSpans)
{
    const nfDate start = mk(1990, 3, 15);
    // Includes the values on both sides of the 16-bit boundary. The largest span, roughly 62,970
    // years, ends near the year 64960, still below the reserved year 65535.
    for (u32 days : {1u, 365u, 65535u, 65536u, 200000u, 1000000u, 23000000u}) {
        nfDate out;
        ASSERT_EQ(dateIncr(&start, days, &out), DATE_RC_OK) << days;
        EXPECT_EQ(dateSub(&out, &start), days) << show(out);
    }
}

TEST(NfDate, IncrementPastTheLastYearOrOfABadDateIsRefused)
{
    const nfDate keep = mk(1, 2, 3, 4, 5, 6);
    // With UINT32_MAX, adding the day of the year in 32 bits would wrap: 1 January is day 1, and 1
    // + 4294967295 gives 0. Such a sum must be refused rather than come out as an early date.
    struct Case {
        nfDate in;
        u32 days;
    } cases[] = {
        {mk(65534, 12, 31), 1},
        {mk(2000, 1, 1), 23300000}, // about year 65793
        {mk(2000, 1, 1), UINT32_MAX},
        {mk(65534, 1, 1, 9, 9, 9), UINT32_MAX},
        {mk(2000, 0, 1), 1},  // no month
        {mk(2000, 13, 1), 1},
        {mk(2000, 1, 0), 1},  // no day
    };
    for (const Case& c : cases) {
        nfDate out = keep;
        EXPECT_EQ(dateIncr(&c.in, c.days, &out), DATE_RC_INVALID) << show(c.in) << " + " << c.days;
        // A refused call leaves the output exactly as it was, time included.
        EXPECT_EQ(show(out), show(keep));
    }
    // Infinite dates stay infinite.
    for (nfDate inf : {minusInf(), plusInf()}) {
        nfDate out = keep;
        EXPECT_EQ(dateIncr(&inf, 1000, &out), DATE_RC_OK);
        EXPECT_EQ(dateCmp(&out, &inf), 0);
    }
}

TEST(NfDate, SubtractCountsWholeDays)
{
    // Only calendar days count, so two times on the same day are 0 apart. The result is unsigned,
    // and an earlier date that is really the later one gives 0 instead of a negative count. From
    // 2000 to 2200 there are 200 * 365 = 73000 days plus 49 leap days, as 2100 has none.
    struct Case {
        nfDate later, earlier;
        u32 days;
    } cases[] = {
        {mk(2000, 3, 1), mk(2000, 2, 1), 29},
        {mk(2000, 2, 1), mk(2000, 3, 1), 0},
        {mk(1900, 3, 1), mk(1900, 2, 1), 28},
        {mk(2000, 3, 1, 0, 0, 0), mk(2000, 3, 1, 23, 59, 59), 0},
        {mk(2001, 1, 1), mk(1999, 12, 31), 367},
        {mk(2200, 1, 1), mk(2000, 1, 1), 73049}, // more than 16 bits
    };
    for (const Case& c : cases)
        EXPECT_EQ(dateSub(&c.later, &c.earlier), c.days) << show(c.later) << " - " << show(c.earlier);
}

TEST_F(DateFormats, StrpDateUnderSeveralFormats)
{
    // Two-digit years fall in a window: 95 means 1995, but 89 means 2089. Years written in full
    // are refused before 1990, as 1985 and 1989 show, and so is 65535, which is reserved for plus
    // infinity. Blanks before a number are accepted.
    struct Case {
        int dateFormat; // DATEFORMAT
        const char* text;
        const char* out; // null: refused
    } cases[] = {
        {1, "2/30/00", nullptr},
        {1, "12/31/89", "2089-12-31"},
        {1, "12/31/95", "1995-12-31"},
        {1, "1/1/1985", nullptr},
        {1, "1/1/1990", "1990-01-01"},
        {1, "1/1/99", "1999-01-01"},
        {1, "1/1/100", nullptr},
        {1, "2/29/2000", "2000-02-29"},
        {1, "2/29/2100", nullptr},
        {1, "2/29/04", "2004-02-29"},
        {1, "4/31/2000", nullptr},
        {1, "13/1/2000", nullptr},
        {1, "0/1/2000", nullptr},
        {1, "1/0/2000", nullptr},
        {1, "1/1/-5", nullptr},
        {1, " 1/ 2/2003", "2003-01-02"},
        {1, "12/31/65534", "65534-12-31"},
        {1, "12/31/65535", nullptr},
        {1, "12/31/99999999999", nullptr},
        {1, "12/31", nullptr},
        {1, "12-31-2000", nullptr},
        {1, "", nullptr},
        {1, "today", nullptr},
        {4, "31.12.2000", "2000-12-31"},
        {4, "1.2.03", "2003-02-01"},
        {4, "29.02.2001", nullptr},
        {4, "12/31/2000", nullptr},
        {3, "2000-02-29", "2000-02-29"},
        {3, "00-01-02", "2000-01-02"},
        {3, "2000-13-01", nullptr},
        {3, "1989-01-01", nullptr},
    };
    for (const Case& c : cases) {
        use(c.dateFormat, 1);
        // The odd time of day shows that parsing a date touches only year, month and day. On
        // refusal even these keep their old values.
        nfDate out = mk(1, 1, 1, 11, 22, 33);
        int rc = strpDate(c.text, nlsInfo()->dateFmt, &out);
        if (c.out) {
            EXPECT_EQ(rc, DATE_RC_OK) << c.text;
            EXPECT_EQ(show(out), std::string(c.out) + " 11:22:33") << c.text;
        } else {
            EXPECT_EQ(rc, DATE_RC_INVALID) << c.text;
            EXPECT_EQ(show(out), "0001-01-01 11:22:33") << c.text;
        }
        // dateParse reads the same text with the same format.
        nfDate viaParse = mk(1, 1, 1, 11, 22, 33);
        EXPECT_EQ(dateParse(c.text, &viaParse), rc) << c.text;
        EXPECT_EQ(show(viaParse), show(out)) << c.text;
    }
    // A format has to supply year, month and day. The second one names the month twice and no day,
    // so it is refused although the text matches its separators.
    nfDate out;
    EXPECT_EQ(strpDate("1/2/2000", "%H/%M/%S", &out), DATE_RC_INVALID); // no date fields
    EXPECT_EQ(strpDate("1/2/2000", "%m/%m/%Y", &out), DATE_RC_INVALID);
}

TEST_F(DateFormats, PlusOffsetIsTodayPlusDays)
{
    use(1, 1);
    for (const char* text : {"+0", "+1", "+ 30", "+365 ", "+100000"}) {
        // The clock is read on both sides of the call, so the day that dateParse took as today
        // must be one of these two or lie between them.
        nfDate before, after, out = mk(1, 1, 1);
        dateLocal(&before);
        ASSERT_EQ(dateParse(text, &out), DATE_RC_OK) << text;
        dateLocal(&after);
        // strtoul skips leading blanks and stops at the first non-digit, so "+ 30" and "+365 "
        // yield the offsets expected here.
        u32 days = (u32)std::strtoul(text + 1, nullptr, 10);
        // Across midnight the offset may count from either day.
        u32 fromBefore = dateSub(&out, &before), fromAfter = dateSub(&out, &after);
        EXPECT_TRUE(fromBefore == days || fromAfter == days) << text;
        // Today's time is kept.
        EXPECT_GE(dateCmp(&out, &before), 0) << text;
    }
    // 4294967296 is one more than 32 bits hold and would wrap to 0, meaning today. 30000000 fits
    // but leads about 82,000 years ahead, past the last valid year. The minus in "+-1" needs its
    // own refusal, since strtoul itself accepts a sign.
    for (const char* text : {"+", "+x", "+-1", "+1x", "+1 2", "+1.5", "+4294967296", "+99999999999999999999",
                             "+30000000"}) {
        nfDate out = mk(1, 2, 3, 4, 5, 6);
        EXPECT_EQ(dateParse(text, &out), DATE_RC_INVALID) << text;
        EXPECT_EQ(show(out), "0001-02-03 04:05:06") << text;
    }
}

TEST_F(DateFormats, StrpTimeUnder24And12HourClocks)
{
    // Missing minutes and seconds count as zero. On the 12-hour clock the AM or PM mark is
    // required and the hour runs from 1 to 12: 12 AM becomes 0, 12 PM stays 12, and 1 pm becomes
    // 13.
    struct Case {
        int timeFormat; // TIMEFORMAT
        const char* text;
        const char* out; // null: refused
    } cases[] = {
        {1, "7", "07:00:00"},
        {1, "7:30", "07:30:00"},
        {1, "7:30  ", "07:30:00"},
        {1, "07:30:15", "07:30:15"},
        {1, "0:0:0", "00:00:00"},
        {1, "23:59:59", "23:59:59"},
        {1, "24:00:00", nullptr},
        {1, "12:60:00", nullptr},
        {1, "12:00:60", nullptr},
        {1, "-1:00:00", nullptr},
        {1, "7:", nullptr},
        {1, "7 x", nullptr},
        {1, "7.30", nullptr},
        {1, "", nullptr},
        {1, "noon", nullptr},
        {3, "7.30", "07:30:00"},
        {3, "23.01.02", "23:01:02"},
        {4, "12:00:00 PM", "12:00:00"},
        {4, "12:00:00 AM", "00:00:00"}, // midnight
        {4, "1:00:00 pm", "13:00:00"},
        {4, "11:59:59pm", "23:59:59"},
        {4, "1:00:00am", "01:00:00"},
        {4, "7 PM", "19:00:00"},
        {4, "7:30 am", "07:30:00"},
        {4, "7:30am", "07:30:00"},
        {4, "7", nullptr},
        {4, "1:00:00", nullptr},
        {4, "1:00:00 XM", nullptr},
        {4, "1:00:00 PMPMPM", nullptr},
        {4, "13:00:00 PM", nullptr},
        {4, "0:00:00 AM", nullptr},
        {4, "7 PM x", nullptr},
    };
    for (const Case& c : cases) {
        use(1, c.timeFormat);
        nfDate out = mk(2001, 2, 3, 9, 9, 9);
        int rc = timeParse(c.text, &out);
        char expect[40];
        // The date part must survive in both outcomes; a refused text also leaves the 09:09:09
        // seeded above.
        std::snprintf(expect, sizeof expect, "2001-02-03 %s", c.out ? c.out : "09:09:09");
        EXPECT_EQ(rc, c.out ? DATE_RC_OK : DATE_RC_INVALID) << c.text << " format " << c.timeFormat;
        EXPECT_EQ(show(out), expect) << c.text << " format " << c.timeFormat;
    }
}

TEST_F(DateFormats, FormatPadsShortDatesAndBoundsItsBuffers)
{
    use(1, 1);
    const nfDate d = mk(2000, 1, 2, 13, 5, 9);
    char date[DATE_TEXT_SIZE], time[DATE_TEXT_SIZE];
    EXPECT_EQ(dateFmt(&d, date, time), DATE_RC_OK);
    EXPECT_STREQ(date, "01/02/2000"); // 10 characters: no padding
    EXPECT_STREQ(time, "13:05:09");

    char both[DATE_TIME_TEXT_SIZE];
    EXPECT_EQ(dateNfDateToString(&d, both), both);
    EXPECT_STREQ(both, "01/02/2000 13:05:09");

    use(1, 4);
    // Either output may be null when only the other text is wanted.
    EXPECT_EQ(dateFmt(&d, nullptr, time), DATE_RC_OK);
    EXPECT_STREQ(time, "01:05:09PM");

    NlsInfoObject* n = nlsInfo();
    // Overwrites the format in the locale object directly, to get a date shorter than the ten
    // characters to which dates are padded.
    std::strcpy(n->dateFmt, "%m/%d/%y");
    EXPECT_EQ(dateFmt(&d, date, nullptr), DATE_RC_OK);
    EXPECT_STREQ(date, "01/02/00  "); // 8 characters: two blanks appended
    EXPECT_EQ(dateNfDateToString(&d, both), both);
    // Three blanks in the middle: two pad the date and one separates it from the time.
    EXPECT_STREQ(both, "01/02/00   01:05:09PM");

    // Texts that do not fit in 12 bytes are written empty, and never past
    // the 12 bytes.
    std::strcpy(n->dateFmt, "%d %B %Y");
    std::strcpy(n->timeFmt, "%H-%M-%S-%H-%M");
    // The eight extra bytes after each text act as a guard zone. The time alone needs 14
    // characters, "23-59-59-23-59", so an unbounded write would overwrite some of the X marks.
    char guardedDate[DATE_TEXT_SIZE + 8], guardedTime[DATE_TEXT_SIZE + 8];
    std::memset(guardedDate, 'X', sizeof guardedDate);
    std::memset(guardedTime, 'X', sizeof guardedTime);
    const nfDate late = mk(2000, 12, 31, 23, 59, 59);
    EXPECT_EQ(dateFmt(&late, guardedDate, guardedTime), DATE_RC_INVALID);
    EXPECT_STREQ(guardedDate, "");
    EXPECT_STREQ(guardedTime, "");
    for (size_t i = DATE_TEXT_SIZE; i < sizeof guardedDate; ++i) {
        EXPECT_EQ(guardedDate[i], 'X');
        EXPECT_EQ(guardedTime[i], 'X');
    }
}

TEST(NfDate, MonthNamesAreBuiltOnce)
{
    LinkedList* l = dateNlsMonthLL();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->llGetNumItems(l), 12u);
    for (u32 m = 0; m < 12; ++m) {
        // strftime supplies the expected name in the locale now in force, so the test does not
        // depend on English month names. Items are indexed from 0, like tm_mon.
        struct tm t {};
        t.tm_mon = (int)m;
        t.tm_mday = 1;
        char expect[DATE_MONTH_NAME_SIZE];
        std::strftime(expect, sizeof expect, "%B", &t);
        EXPECT_STREQ(static_cast<const char*>(l->llGetData(l, l->llGetItemAt(l, m))), expect);
    }
    // A second call must hand back the same list and must not append another twelve names.
    EXPECT_EQ(dateNlsMonthLL(), l);
    EXPECT_EQ(l->llGetNumItems(l), 12u);
}
