/*
 * Checks the conversion of digit strings, integers, times, byte counts and transfer rates to text,
 * comparing exact output, including padding and buffer limits. The expected texts depend on
 * separators held in the shared object that nlsInfo() returns, so the fixture saves them, sets
 * comma and point, and restores them after the test. Tests that need other separators change that
 * object halfway through, after their default cases have run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/date.h"
#include "runtime/nls.h"
#include "runtime/numtext.h"

namespace {

// Sets the locale object's separators for one test and puts them back.
class NumText : public ::testing::Test {
protected:
    // The old values must be read before separators() overwrites them, or TearDown would restore
    // the test's own settings. The time separator is saved but left unchanged.
    void SetUp() override
    {
        NlsInfoObject* n = nlsInfo();
        thousand_ = n->thousandSep;
        decimal_ = n->decimalChar;
        time_ = n->timeSep;
        separators(',', '.');
    }
    // Runs even when a fatal ASSERT ends the test body early, so changed separators don't leak
    // into later tests.
    void TearDown() override
    {
        separators(thousand_, decimal_);
        nlsInfo()->timeSep = time_;
    }
    static void separators(char thousand, char decimal)
    {
        nlsInfo()->thousandSep = thousand;
        nlsInfo()->decimalChar = decimal;
    }

private:
    char thousand_ = 0, decimal_ = 0, time_ = 0;
};

// Held as u64 because TIB and PIB don't fit in 32 bits; products such as 11 * PIB / 4 are then
// computed in 64 bits too.
constexpr u64 KIB = 1024;
constexpr u64 MIB = KIB * KIB;
constexpr u64 GIB = MIB * KIB;
constexpr u64 TIB = GIB * KIB;
constexpr u64 PIB = TIB * KIB;

} // namespace

TEST_F(NumText, StrFormatRightAlignsWithSeparators)
{
    struct Case {
        const char* digits;
        u8 decimals;
        const char* text;
    } cases[] = {
        {"12345", 2, "123.45"},
        {"-5", 2, "-0.05"},
        {"0", 2, "0.00"},
        {"5", 0, "5"},
        {"123", 0, "123"},
        {"123456", 0, "123,456"},
        {"1234567", 0, "1,234,567"},
        {"-1234567", 0, "-1,234,567"},
        {"-123456", 0, "-123,456"},
        {"123456789", 2, "1,234,567.89"},
        {"7", 3, "0.007"},
        {"-", 0, "-"},
    };
    // The result ends at the last byte of the given size, with spaces in front. For "123.45" and
    // size 20, p is out + 13 and the terminator is out[19]. The buffer is larger than the size
    // passed, so the 'X' at out[20] reveals an overrun.
    for (const Case& c : cases) {
        char out[24];
        std::memset(out, 'X', sizeof out);
        const u8 size = 20;
        char* p = numStrFormat(c.digits, out, size, c.decimals);
        ASSERT_NE(p, nullptr) << c.digits;
        EXPECT_STREQ(p, c.text) << c.digits;
        EXPECT_EQ(p + std::strlen(c.text), out + size - 1) << c.digits;
        EXPECT_EQ(std::string(out, p), std::string(p - out, ' ')) << c.digits;
        EXPECT_EQ(out[size], 'X') << c.digits;
    }
    separators('.', ',');
    char out[20];
    EXPECT_STREQ(numStrFormat("123456", out, sizeof out, 2), "1.234,56");
}

// Failure gives a null pointer plus a code in out[0]; codes add up when two causes apply, as with
// null digits and size 1.
TEST_F(NumText, StrFormatReportsErrorsInTheFirstByte)
{
    const char* tooLong = "12345678901234567890123456789012345"; // 35
    struct Case {
        const char* digits;
        u8 size;
        u8 decimals;
        u8 code;
    } cases[] = {
        {nullptr, 20, 0, NUM_ERR_NO_DIGITS},
        {tooLong, 20, 0, NUM_ERR_TOO_LONG},
        {"1", 1, 0, NUM_ERR_SMALL},
        {nullptr, 1, 0, NUM_ERR_NO_DIGITS + NUM_ERR_SMALL},
        {tooLong, 0, 0, NUM_ERR_TOO_LONG + NUM_ERR_SMALL},
        {"12345", 6, 2, NUM_ERR_NO_ROOM}, // "123.45" needs 7 bytes
        {"1234", 5, 0, NUM_ERR_NO_ROOM},  // "1,234"
        {"-5", 5, 2, NUM_ERR_NO_ROOM},    // "-0.05"
    };
    for (const Case& c : cases) {
        char out[24];
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(numStrFormat(c.digits, out, c.size, c.decimals), nullptr);
        if (c.size > 0) {
            EXPECT_EQ((u8)out[0], c.code);
        }
        // Starts at the size passed, so with size 0 the whole buffer must stay untouched, and no
        // code is stored.
        for (size_t i = c.size; i < sizeof out; ++i)
            ASSERT_EQ(out[i], 'X') << "written past size " << (int)c.size;
    }
    char out[8];
    EXPECT_STREQ(numStrFormat("12345", out, 7, 2), "123.45"); // exactly fits
    // Without a buffer there is nowhere to put a code, so the null result is the sole signal.
    EXPECT_EQ(numStrFormat("1234567890123456789012345678901234", nullptr, 7, 0), nullptr);
}

TEST_F(NumText, IntegerTexts)
{
    char out[40];
    // INT32_MIN has no positive counterpart in 32 bits, so this covers the value that a plain
    // negation would overflow on.
    EXPECT_STREQ(numFormatInt32ToString(INT32_MIN, out, 20, 0), "-2,147,483,648");
    EXPECT_STREQ(numFormatInt32ToString(-12345, out, 20, 2), "-123.45");
    EXPECT_STREQ(numFormatUint32ToString(UINT32_MAX, out, 20, 2), "42,949,672.95");
    EXPECT_STREQ(numFormatUint32ToString(0, out, 20, 0), "0");
    EXPECT_EQ(numFormatUint32ToString(1, nullptr, 20, 0), nullptr);
    EXPECT_EQ(numFormatInt32ToString(1, out, 1, 0), nullptr);
    EXPECT_EQ(numFormatUint32ToString(123456, out, 7, 0), nullptr); // "123,456" needs 8

    // Twenty digits and six separators make 26 characters, so 27 bytes is the smallest size that
    // holds the terminator; 26 must fail.
    EXPECT_STREQ(numFormatUint64ToString(UINT64_MAX, out, 27), "18,446,744,073,709,551,615");
    EXPECT_EQ(numFormatUint64ToString(UINT64_MAX, out, 26), nullptr);
    EXPECT_STREQ(numFormatUint64ToString(999, out, 4), "999");

    nfDate d{};
    d.hour = 7;
    d.minute = 5;
    d.second = 9;
    char time[NUM_TIME_TEXT_SIZE];
    EXPECT_STREQ(numFormatNfTimeToString(&d, time), "07:05:09");
    nlsInfo()->timeSep = '.';
    EXPECT_STREQ(numFormatNfTimeToString(&d, time), "07.05.09");
}

TEST_F(NumText, SizesInKBToPB)
{
    struct Case {
        u64 bytes;
        const char* text;
    } cases[] = {
        {0, "0"},
        {1023, "1,023"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {MIB - 1, "1,023.99 KB"},
        {MIB, "1.00 MB"},
        {5 * MIB / 2, "2.50 MB"},
        {GIB - 1, "1,023.99 MB"},
        {GIB, "1.00 GB"},
        {5 * GIB / 4, "1.25 GB"},
        {TIB - 1, "1,023.99 GB"},
        {3 * TIB, "3.00 TB"},
        {3 * TIB / 2, "1.50 TB"},   // the fraction is shown
        {PIB - 1, "1,023.99 TB"},
        {PIB, "1.00 PB"},
        {11 * PIB / 4, "2.75 PB"},
        {UINT64_MAX, "16,383.99 PB"},
    };
    // Fractions are cut, not rounded: MIB - 1 stays "1,023.99 KB" instead of becoming "1,024.00
    // KB". The UINT64_MAX number has nine characters, one more than the width of 8, and must still
    // appear in full.
    for (const Case& c : cases) {
        char out[8 + NUM_MEGKB_EXTRA];
        char* p = numFormatUint64ToMegKB(c.bytes, out, 8);
        EXPECT_STREQ(p, c.text) << c.bytes;
        EXPECT_NE(*p, ' ');
    }
    // The returned pointer skips the padding, so the buffer itself is compared here to see the
    // leading spaces.
    char out[8 + NUM_MEGKB_EXTRA];
    numFormatUint64ToMegKB(1024, out, 8);
    EXPECT_STREQ(out, "    1.00 KB"); // the number right-aligned in the width
    separators('.', ',');
    EXPECT_STREQ(numFormatUint64ToMegKB(3 * TIB / 2 + 5 * MIB / 2 * 1000, out, 8), "1,50 TB");
    EXPECT_STREQ(numFormatUint64ToMegKB(1023 * MIB + MIB / 2, out, 8), "1.023,50 MB");
}

// Plain byte counts end in a space where larger ones have a unit letter, keeping columns aligned.
// Unlike the two-decimal form, this one rounds: UINT32_MAX gives 4.0G.
TEST_F(NumText, ShortSizes)
{
    struct Case {
        u32 bytes;
        const char* text;
    } cases[] = {
        {512, "   512 "},
        {2048, "   2.0K"},
        {3 * MIB, "   3.0M"},
        {(u32)GIB, "   1.0G"},
        {UINT32_MAX, "   4.0G"},
    };
    for (const Case& c : cases) {
        char out[6 + NUM_MEGKB_EXTRA];
        EXPECT_EQ(numFormatUint32ToMegKB(c.bytes, out, 6), (int)std::strlen(c.text));
        EXPECT_STREQ(out, c.text);
    }
}

// Rates are in KB per second, cut to two decimals: 1000 bytes in 3 seconds is 0.3255, shown as
// 0.32. A zero or negative time yields 0.00, and the last case is capped at UINT64_MAX hundredths.
TEST_F(NumText, TransferRates)
{
    struct Case {
        u64 bytes;
        double micros;
        const char* text;
    } cases[] = {
        {MIB, 1e6, "1,024.00"},
        {1536, 1e6, "1.50"},
        {GIB, 5e5, "2,097,152.00"},
        {1000, 3e6, "0.32"},
        {MIB, 0, "0.00"},
        {MIB, -1e6, "0.00"},
        {UINT64_MAX, 1, "184,467,440,737,095,516.15"},
    };
    for (const Case& c : cases) {
        char out[NUM_XFER_RATE_SIZE];
        numCalcXferRate(c.bytes, c.micros, out);
        EXPECT_STREQ(out, c.text) << c.bytes << " / " << c.micros;
    }
    EXPECT_DOUBLE_EQ(numCalcOnlyXferRate(2048, 2e6), 1.0);
    EXPECT_DOUBLE_EQ(numCalcOnlyXferRate(2048, 0), 0.0);
}
