// Text and integer utilities: 64-bit helpers, big-endian fields, tokens,
// abbreviations, yes/no words, number texts, the default archive
// description, the byte dump, the hashes and the wildcard matcher.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "runtime/nls.h"
#include "runtime/nlsglobal.h"
#include "runtime/util.h"
#include "tests/runtime/nltestkit.h"

namespace {

// ---- 64-bit values ----

TEST(Util64, ArithmeticAndPercent)
{
    // A whole of 0 counts as 100 percent, even for 0 of 0. Results are truncated: UINT64_MAX / 2
    // is 2^63 - 1, a hair under half, so it gives 49 and not 50.
    struct PercentCase {
        u64 part, whole;
        u32 expected;
    } percents[] = {
        {0, 0, 100}, {0, 5, 0}, {1, 3, 33}, {5, 5, 100}, {7, 0, 100}, {3, 2, 150},
        {UINT64_MAX / 2, UINT64_MAX, 49},   // part * 100 needs more than 64 bits
        {UINT64_MAX, 1, UINT32_MAX},        // capped
    };
    for (const PercentCase& c : percents)
        EXPECT_EQ(Percent64(c.part, c.whole), c.expected) << c.part << "/" << c.whole;

    // A zero divisor gives quotient 0 and remainder 0 instead of a trap. In the last row the
    // divisor is 2^31, so the quotient is a shift by 31 and the remainder the low 31 bits.
    struct DivCase {
        u64 a, b, q, r;
    } divs[] = {{7, 0, 0, 0}, {0, 7, 0, 0}, {7, 2, 3, 1}, {UINT64_MAX, 1u << 31, UINT64_MAX >> 31, (1u << 31) - 1}};
    for (const DivCase& c : divs) {
        // Preset to a value no row expects, so a remainder left unwritten is noticed, also where 0
        // is due.
        u64 r = 99;
        EXPECT_EQ(Div64(c.a, c.b, &r), c.q) << c.a << "/" << c.b;
        EXPECT_EQ(r, c.r) << c.a << "%" << c.b;
    }
    // The remainder is optional.
    EXPECT_EQ(Div64(9, 4, nullptr), 2u);
    EXPECT_DOUBLE_EQ(Div64byU32(7, 2), 3.5);
    EXPECT_DOUBLE_EQ(Div64byU32(0, 2), 0.0);
    EXPECT_DOUBLE_EQ(Div64byU32(7, 0), 0.0);

    // The carry and the borrow have to cross from one 32-bit half to the other.
    EXPECT_EQ(Incr64(0xFFFFFFFFu, 1), 0x100000000u);
    EXPECT_EQ(Decr64(0x100000000u, 1), 0xFFFFFFFFu);
    // Sums and differences wrap modulo 2^64: UINT64_MAX + 2 is 1, and 1 - 2 is UINT64_MAX.
    EXPECT_EQ(Add64(UINT64_MAX, 2), 1u);
    EXPECT_EQ(Sub64(1, 2), UINT64_MAX);
    // 2^32 * (2^32 + 1) is 2^64 + 2^32; the 2^64 falls away.
    EXPECT_EQ(Mul64(0x100000000u, 0x100000001u), 0x100000000u); // low 64 bits
    // The high half is the first argument.
    u64 v = pkSet64(0x12345678, 0x9ABCDEF0);
    EXPECT_EQ(v, 0x123456789ABCDEF0u);
    EXPECT_EQ(pkGet64Hi(v), 0x12345678u);
    EXPECT_EQ(pkGet64Lo(v), 0x9ABCDEF0u);
    EXPECT_EQ(pkMake64(5), 5u);
    // Make160 puts its value in the last word, w[4], and clears the other four; Set160 fills the
    // words in argument order.
    Uint160 k = Make160(9);
    Uint160 s = Set160(1, 2, 3, 4, 5);
    EXPECT_EQ(k.w[0] + k.w[1] + k.w[2] + k.w[3], 0u);
    EXPECT_EQ(k.w[4], 9u);
    EXPECT_EQ(s.w[0], 1u);
    EXPECT_EQ(s.w[4], 5u);
}

TEST(Util64, TextInEachBaseAndBack)
{
    // Each row goes both ways. In base 8 the 64 one bits make 22 digits: 21 sevens hold 63 bits
    // and the leading 1 holds the last.
    struct Case {
        u64 value;
        u16 base;
        const char* text;
    } cases[] = {
        {31, 8, "37"}, {31, 10, "31"}, {31, 16, "1F"}, {0, 10, "0"},
        {UINT64_MAX, 10, "18446744073709551615"}, {UINT64_MAX, 16, "FFFFFFFFFFFFFFFF"},
        {UINT64_MAX, 8, "1777777777777777777777"},
    };
    for (const Case& c : cases) {
        char out[32];
        EXPECT_EQ(I64toCh(c.value, out, sizeof out, c.base), out);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(ChtoI64(c.text, c.base), c.value) << c.text;
    }
    char out[32];
    // Only bases 8, 10 and 16 appear among the accepted cases; base 2 is refused in both
    // directions, here with null and below with 0.
    EXPECT_EQ(I64toCh(5, out, sizeof out, 2), nullptr);
    EXPECT_EQ(I64toCh(5, nullptr, 8, 10), nullptr);
    // Lower-case digits are read, although I64toCh writes upper case.
    EXPECT_EQ(ChtoI64("ff", 16), 255u);
    EXPECT_EQ(ChtoI64("101", 2), 0u);
    // Bad input gives 0, the same result as the text "0", so a caller can't tell the two apart by
    // the value.
    EXPECT_EQ(ChtoI64("xyz", 10), 0u);
    EXPECT_EQ(ChtoI64(nullptr, 10), 0u);

    // A text that does not fit is cut at the buffer and reported with null.
    char small[6];
    std::memset(small, 'Z', sizeof small);
    // The size counts the NUL: 4 bytes keep the leading digits "123" and the terminator, and the
    // fifth byte stays as it was.
    EXPECT_EQ(I64toCh(1234567, small, 4, 10), nullptr);
    EXPECT_STREQ(small, "123");
    EXPECT_EQ(small[4], 'Z');
    EXPECT_EQ(ul2a(small, 4, 12345), nullptr);
    EXPECT_EQ(small[4], 'Z');
    // Ten digits of the largest u32 and the NUL; one byte less, as in the last check, and ul2a
    // reports null.
    char big[11];
    EXPECT_STREQ(ul2a(big, sizeof big, 4294967295u), "4294967295");
    EXPECT_EQ(ul2a(big, 10, 4294967295u), nullptr);
}

TEST(UtilBigEndian, FieldsAtOddAddresses)
{
    u8 buf[16] = {};
    // Values with the top bit set show a byte that is sign-extended when the field is put
    // together.
    u16 twos[] = {0xFFFF, 0x8000, 0x1234, 0};
    for (u16 v : twos) {
        SetTwo(buf + 1, v);
        EXPECT_EQ(GetTwo(buf + 1), v);
    }
    // The high byte comes first whatever the byte order of the machine: 0x1234 is stored as 12 34.
    SetTwo(buf + 3, 0x1234);
    EXPECT_EQ(buf[3], 0x12);
    EXPECT_EQ(buf[4], 0x34);

    SetFour(buf + 5, 0x12345678);
    const u8 expected[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(std::memcmp(buf + 5, expected, 4), 0);
    EXPECT_EQ(GetFour(expected), 0x12345678u);
    u32 fours[] = {0xFFFFFFFF, 0x80000000, 1};
    for (u32 v : fours) {
        SetFour(buf + 7, v);
        EXPECT_EQ(GetFour(buf + 7), v);
    }
}

// ---- Tokens ----

TEST(UtilText, GetTokenTakesTheSizeOfOut)
{
    // Leading blanks are skipped, while the blank that ends a token stays in front of the cursor
    // for the next call. The size includes the NUL, so size 1 yields an empty token, yet the
    // cursor still moves past "abc".
    struct Case {
        const char* text;
        size_t size;
        const char* token;
        const char* rest;
    } cases[] = {
        {"  abc def", 16, "abc", " def"},
        {"abc", 16, "abc", ""},
        {"\tx\ty", 16, "x", "\ty"},
        {"   ", 16, "", ""},
        {"", 16, "", ""},
        {"abcdefgh rest", 4, "abc", " rest"}, // cut; the cursor passes the whole token
        {"abc", 1, "", ""},
    };
    for (const Case& c : cases) {
        // GetToken works through a char* cursor, so it gets a writable copy and not the literal.
        std::string text = c.text;
        char* cursor = text.data();
        char out[20];
        // The filler makes a write behind the given size visible: out[c.size] must still be 'Z'
        // afterwards.
        std::memset(out, 'Z', sizeof out);
        GetToken(&cursor, out, c.size);
        EXPECT_STREQ(out, c.token) << c.text;
        EXPECT_STREQ(cursor, c.rest) << c.text;
        EXPECT_EQ(out[c.size], 'Z') << "nothing past out for " << c.text;
    }
}

TEST(UtilText, GetQuotedTokenResultsAndCursor)
{
    // Either quote character opens a token, and the other kind inside it is plain text, as in
    // "it's". A quote in the middle of a bare word ends the token with RC_UNCLOSED_QUOTE and the
    // cursor just behind the quote: ab'c leaves "c". A token that is too long is cut, but the
    // cursor still passes all of it.
    struct Case {
        const char* text;
        size_t size;
        const char* token;
        int rc;
        const char* rest;
    } cases[] = {
        {"'a b'", 16, "a b", 0, ""},
        {"'ab", 16, "ab", RC_UNCLOSED_QUOTE, ""},
        {"ab'c", 16, "ab", RC_UNCLOSED_QUOTE, "c"},
        {"  \"x y\" z", 16, "x y", 0, " z"},
        {"ab cd", 16, "ab", 0, " cd"},
        {"\"it's\"", 16, "it's", 0, ""},
        {"''", 16, "", 0, ""},
        {"   ", 16, "", 0, ""},
        {" '", 16, "", RC_UNCLOSED_QUOTE, ""},
        {"abcdefgh", 4, "abc", RC_TEXT_TOO_LONG, ""},
        {"'abcdef' x", 4, "abc", RC_TEXT_TOO_LONG, " x"},
        {"'abcdef", 4, "abc", RC_UNCLOSED_QUOTE, ""}, // the syntax error wins
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        char* cursor = text.data();
        char out[20];
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(GetQuotedToken(&cursor, out, c.size), c.rc) << c.text;
        EXPECT_STREQ(out, c.token) << c.text;
        EXPECT_STREQ(cursor, c.rest) << c.text;
        EXPECT_EQ(out[c.size], 'Z') << "nothing past out for " << c.text;
    }
}

TEST(UtilText, Abbreviations)
{
    // The comparison is case-sensitive, and an empty or null token fails even with a minimum of 0.
    // A minimum longer than the keyword does not lock out the full word: QUERY passes with 10.
    struct Case {
        const char* token;
        const char* keyword;
        u32 minimum;
        int expected;
    } cases[] = {
        {"Q", "QUERY", 1, 1},     {"Q", "QUERY", 2, 0},  {"QU", "QUERY", 2, 1},
        {"QUERYX", "QUERY", 1, 0}, {"", "QUERY", 0, 0}, {"QUERY", "QUERY", 10, 1},
        {"qu", "QUERY", 1, 0},    {"QX", "QUERY", 1, 0}, {nullptr, "QUERY", 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Abbrev(c.token, c.keyword, c.minimum), c.expected)
            << (c.token ? c.token : "(null)") << " " << c.minimum;
}

TEST(UtilText, ToggleWords)
{
    // Two arbitrary distinct numbers, to show that the result is the caller's own value and not a
    // fixed 1 or 0.
    constexpr int YES = 7, NO = 3;
    for (size_t i = 0; i < yesToggleCount; ++i) {
        // A copy, because utilParseToggle upper-cases its argument in place and the table must
        // stay unchanged.
        std::string w = yesToggles[i];
        EXPECT_EQ(utilParseToggle(w.data(), YES, NO), YES) << yesToggles[i];
    }
    for (size_t i = 0; i < noToggleCount; ++i) {
        std::string w = noToggles[i];
        EXPECT_EQ(utilParseToggle(w.data(), YES, NO), NO) << noToggles[i];
    }
    // The loops above pass for tables of any length, so the sizes are pinned here; adding or
    // removing a word means changing these numbers.
    EXPECT_EQ(yesToggleCount, 19u);
    EXPECT_EQ(noToggleCount, 14u);
    char yes[] = "yes";
    EXPECT_EQ(utilParseToggle(yes, YES, NO), YES);
    EXPECT_STREQ(yes, "YES"); // upper-cased in place
    char off[] = "Of";
    EXPECT_EQ(utilParseToggle(off, YES, NO), NO);
    char maybe[] = "maybe";
    EXPECT_EQ(utilParseToggle(maybe, YES, NO), UT_TOGGLE_NEITHER);
    // Empty and null text are checked against the literal number, so renumbering the result fails
    // here.
    char empty[] = "";
    EXPECT_EQ(utilParseToggle(empty, YES, NO), -9999);
    EXPECT_EQ(utilParseToggle(nullptr, YES, NO), -9999);
}

TEST(UtilText, SmallTextHelpers)
{
    EXPECT_EQ(utIsEmptyString(nullptr), 1);
    EXPECT_EQ(utIsEmptyString(""), 1);
    EXPECT_EQ(utIsEmptyString(" "), 0);
    EXPECT_EQ(clmAnyWildCards("ab*c", 4), 1);
    // Only the first 2 bytes are looked at, and the '*' is the third.
    EXPECT_EQ(clmAnyWildCards("ab*c", 2), 0);
    EXPECT_EQ(clmAnyWildCards("a?", 2), 1);
    EXPECT_EQ(clmAnyWildCards("abc", 100), 0); // stops at the NUL

    // One buffer goes through all four calls, so each expected text builds on the one before: the
    // Mem calls change only the first 2 and then the first 1 of its bytes.
    char text[] = "abc1-z";
    EXPECT_STREQ(StrUpper(text), "ABC1-Z");
    EXPECT_STREQ(StrLower(text), "abc1-z");
    MemUpper(text, 2);
    EXPECT_STREQ(text, "ABc1-z");
    MemLower(text, 1);
    EXPECT_STREQ(text, "aBc1-z");

    // Digits compare by value, so 'a' equals 'A'. The 'x' counts 255 against 0 for '0', hence 1.
    EXPECT_EQ(HexCmp("0a", "0A", 2), 0);
    EXPECT_EQ(HexCmp("09", "0a", 2), -1);
    EXPECT_EQ(HexCmp("fx", "f0", 2), 1); // any other character counts 255
    EXPECT_EQ(Hex2Int("1F"), 31);
    // The result is wider than 32 bits, which keeps eight f digits apart from the -1 that reports
    // an error.
    EXPECT_EQ(Hex2Int("ffffffff"), 0xFFFFFFFFLL);
    EXPECT_EQ(Hex2Int(""), -1);
    EXPECT_EQ(Hex2Int("1G"), -1);
    // Fifteen digits are 60 bits and stay positive in 64; a sixteenth could reach the sign bit and
    // collide with -1.
    EXPECT_EQ(Hex2Int("1234567890ABCDEF"), -1); // more than 15 digits
    EXPECT_EQ(stricmp("abc", "ABC"), 0);
    EXPECT_LT(stricmp("abc", "ABD"), 0);
    EXPECT_GT(stricmp("abcd", "ABC"), 0);
    EXPECT_EQ(clmMemCmpN("ab", 2, "ab", 2), 0);
    // Different lengths are unequal even where the shorter text is a prefix of the other.
    EXPECT_NE(clmMemCmpN("ab", 2, "ab", 1), 0);
    EXPECT_NE(clmMemCmpN("ab", 2, "ac", 2), 0);

    u8 counted[8];
    std::memset(counted, 'Z', sizeof counted);
    // The size covers the count byte but there is no NUL: 4 bytes hold the count 3 and "hel".
    utCopyCtoPstr(counted, 4, "hello");
    EXPECT_EQ(counted[0], 3);
    EXPECT_EQ(std::memcmp(counted + 1, "hel", 3), 0);
    EXPECT_EQ(counted[4], 'Z');
    std::string longText(300, 'x');
    u8 big[300];
    utCopyCtoPstr(big, sizeof big, longText.c_str());
    // The count is a single byte, so the text is cut at 255 although the buffer has room for 299.
    EXPECT_EQ(big[0], 255);
    const u8 pstr[] = {5, 'h', 'e', 'l', 'l', 'o'};
    char cstr[8];
    std::memset(cstr, 'Z', sizeof cstr);
    // In this direction the size covers the NUL and the count is dropped: 4 bytes hold "hel" and
    // the terminator.
    utCopyPtoCstr(cstr, 4, pstr);
    EXPECT_STREQ(cstr, "hel");
    EXPECT_EQ(cstr[4], 'Z');
    utCopyPtoCstr(cstr, sizeof cstr, pstr);
    EXPECT_STREQ(cstr, "hello");
}

// ---- Numbers as text ----

// Sets the separators of the text helpers' locale object for one test.
class SeparatorScope {
public:
    // Saves the old separators before the body replaces them.
    SeparatorScope(char thousands, char decimal) : o_(nlsInfo()), t_(o_->thousandSep), d_(o_->decimalChar)
    {
        o_->thousandSep = thousands;
        o_->decimalChar = decimal;
    }
    // Runs on each way out of a test, including the early return of a failed ASSERT, so later
    // tests get the old separators back.
    ~SeparatorScope()
    {
        o_->thousandSep = t_;
        o_->decimalChar = d_;
    }

private:
    // Must stay declared before t_ and d_: members are initialised in declaration order, and both
    // of those read through o_.
    NlsInfoObject* o_;
    char t_, d_;
};

TEST(UtilNumbers, ItocaRightAlignsWithSeparators)
{
    SeparatorScope seps(',', '.');
    // The size includes the NUL, and the text is padded on the left to fill the rest. Decimals
    // only place the point, so the value counts the smallest unit: 12345 with 2 decimals is
    // 123.45, and 5 becomes 0.05 with zeros filled in.
    struct Case {
        u64 value;
        i32 size, decimals;
        const char* text; // the whole of out (size - 1 characters); null: refused
    } cases[] = {
        {1234567, 11, 0, " 1,234,567"},
        {5, 6, 2, " 0.05"},
        {12345, 8, 2, " 123.45"},
        {0, 3, 0, " 0"},
        {999, 4, 0, "999"},
        {1000, 6, 0, "1,000"},
        {123456, 10, 3, "  123.456"},
        {1234567, 9, 0, nullptr}, // needs 9 characters and the NUL
        {5, 1, 0, nullptr},
        {5, 4, 5, nullptr},
    };
    for (const Case& c : cases) {
        char out[32];
        std::memset(out, 'Z', sizeof out);
        char* r = itoca((u32)c.value, out, c.size, c.decimals);
        // A refusal is tested for an untouched buffer as well as for null: no partial number may
        // be left behind.
        if (!c.text) {
            EXPECT_EQ(r, nullptr) << c.value;
            EXPECT_EQ(out[0], 'Z') << "untouched";
            continue;
        }
        ASSERT_NE(r, nullptr) << c.value;
        EXPECT_STREQ(out, c.text) << c.value;
        // The result points at the first character of the number and not at the padding: "
        // 1,234,567" returns out + 1.
        EXPECT_EQ(r, out + std::strspn(c.text, " ")) << c.value;
        EXPECT_EQ(out[c.size], 'Z') << "nothing past out";
    }
    char out[32];
    EXPECT_EQ(itoca(1, nullptr, 8, 0), nullptr);
    // 20 digits and 6 separators make 26 characters, so 27 bytes leave no room for padding and the
    // result is out itself.
    char* r = i64toca(12345678901234567890ull, out, 27, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "12,345,678,901,234,567,890");
    EXPECT_EQ(r, out);
}

TEST(UtilNumbers, ItocaUsesTheLocaleSeparators)
{
    SeparatorScope seps('.', ',');
    char out[16];
    // The separators are swapped against the tests around this one. The text has 12 characters, so
    // 13 is the smallest size that holds it.
    EXPECT_STREQ(itoca(123456789, out, 13, 2), "1.234.567,89");
    EXPECT_STREQ(itoca64(1234567, out, sizeof out), "1.234.567");
}

TEST(UtilNumbers, Itoca64PlacesTheTextAtTheStart)
{
    SeparatorScope seps(',', '.');
    struct Case {
        // There is no padding here, so r is out itself. The separators count towards the size:
        // 1234 becomes "1,234" and needs 6 bytes, so 5 is refused, and UINT64_MAX fits in 27 bytes
        // but not in 26.
        u64 value;
        u32 size;
        const char* text;
    } cases[] = {
        {1234567, 8, nullptr}, // the separated text needs 10 bytes
        {1234567, 10, "1,234,567"},
        {0, 2, "0"},
        {0, 1, nullptr},
        {123, 4, "123"},
        {1234, 5, nullptr},
        {UINT64_MAX, 27, "18,446,744,073,709,551,615"},
        {UINT64_MAX, 26, nullptr},
    };
    for (const Case& c : cases) {
        char out[32];
        std::memset(out, 'Z', sizeof out);
        char* r = itoca64(c.value, out, c.size);
        if (!c.text) {
            EXPECT_EQ(r, nullptr) << c.value << " in " << c.size;
            continue;
        }
        EXPECT_EQ(r, out);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(out[c.size], 'Z');
    }
    EXPECT_EQ(itoca64(1, nullptr, 8), nullptr);
}

// ---- Byte dump ----

std::string dump(const void* data, i32 length, u32 mode, int* rc = nullptr)
{
    // open_memstream allocates the buffer and the caller has to free it.
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    int r = PrintStr(f, data, length, mode);
    // buf and size are only brought up to date by a flush or close, so the stream is closed before
    // they are read.
    std::fclose(f);
    // Built from the size, so a NUL in the output would not cut the text.
    std::string out(buf, size);
    std::free(buf);
    if (rc)
        *rc = r;
    return out;
}

TEST(UtilDump, PrintStrModes)
{
    // The last two bytes are not printable and come out as '.' in the character modes. The result
    // is the number of bytes given, 5, and not the number of characters written.
    const unsigned char bytes[] = {'A', ' ', 'b', 0x01, 0xFF};
    int rc = 0;
    EXPECT_EQ(dump(bytes, 5, PS_MODE_CHAR, &rc), "A b..");
    EXPECT_EQ(rc, 5);
    EXPECT_EQ(dump(bytes, 5, PS_MODE_TEXT), "A b..");
    EXPECT_EQ(dump(bytes, 5, PS_MODE_HEX), "41206201FF");
    // The two dots differ in origin: 0x00 has no printable form, while 0x4B is the EBCDIC period
    // itself.
    const unsigned char ebcdic[] = {0xC1, 0x81, 0x40, 0xF1, 0x00, 0x4B};
    EXPECT_EQ(dump(ebcdic, 6, PS_MODE_EBCDIC), "Aa 1..");

    unsigned char seq[40];
    for (int i = 0; i < 40; ++i)
        seq[i] = (unsigned char)i;
    // Groups are 4 bytes, and the last one may be shorter.
    EXPECT_EQ(dump(seq, 9, PS_MODE_HEX_GROUPED), "00010203 04050607 08");
    std::string forty = dump(seq, 40, PS_MODE_HEX_GROUPED);
    size_t nl = forty.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(forty.find('\n', nl + 1), std::string::npos);
    // A line holds 32 bytes, so the second begins with byte 0x20. The blank after the eighth group
    // stays in front of the newline, and no newline follows the last line.
    EXPECT_EQ(forty.substr(nl - 1), " \n20212223 24252627");
    EXPECT_EQ(dump(seq, 0, PS_MODE_HEX, &rc), "");
    EXPECT_EQ(rc, 0);
}

TEST(UtilDump, EbcdicTableInvertsTheServerMapping)
{
    // Printable ASCII as EBCDIC code page 1047 places it.
    struct Case {
        u8 ebcdic;
        char ascii;
    } cases[] = {{0x40, ' '}, {0xC1, 'A'}, {0xE9, 'Z'}, {0x81, 'a'}, {0xF0, '0'}, {0xAD, '['},
                 {0xBD, ']'}, {0x5F, '^'}, {0x4F, '|'}, {0xA1, '~'}, {0x79, '`'}, {0x6D, '_'}};
    for (const Case& c : cases)
        EXPECT_EQ(ebcdictoascii[c.ebcdic], (u8)c.ascii) << std::hex << (int)c.ebcdic;
    // 256 inputs that reach all 256 outputs can't share one, so reaching every byte is enough to
    // prove the mapping reversible.
    bool seen[256] = {};
    for (int i = 0; i < 256; ++i)
        seen[ebcdictoascii[i]] = true;
    for (int i = 0; i < 256; ++i)
        EXPECT_TRUE(seen[i]) << "byte " << i << " reached"; // a bijection
}

// ---- Hashes ----

TEST(UtilHash, PasswordFileNames)
{
    // Fixed results: a change to the hash changes the names it produces, and these rows catch it.
    // The name is 8 characters, so out needs 9 bytes.
    struct Case {
        const char* name;
        const char* hashed;
    } cases[] = {{"abc", "39226566"}, {"SERVER1", "56135393"}};
    for (const Case& c : cases) {
        char out[9];
        utGenerateHashedName(c.name, out);
        EXPECT_STREQ(out, c.hashed) << c.name;
    }
    // Only the first 64 bytes count.
    char a[9], b[9];
    // 64 and 70 equal letters differ only behind the cut, so both must give the same name.
    utGenerateHashedName(std::string(64, 'x').c_str(), a);
    utGenerateHashedName(std::string(70, 'x').c_str(), b);
    EXPECT_STREQ(a, "61840732");
    EXPECT_STREQ(a, b);
}

TEST(UtilHash, CheckSumIsReflectedCrcWithoutInversion)
{
    // Preset to a nonzero value to show that the incoming sum is not used as a starting value.
    u32 sum = 1;
    EXPECT_EQ(CheckSumBuff("123456789", 9, &sum), 0);
    EXPECT_EQ(sum, 0x2DFD2D88u);
    // sum still holds the result of the previous call, yet empty input gives 0: each call starts
    // afresh, and a sum can't be continued over several buffers.
    EXPECT_EQ(CheckSumBuff("", 0, &sum), 0);
    EXPECT_EQ(sum, 0u);
}

// ---- Wildcard matcher ----

#define ANY "\x18"
// Both wildcards are string literals, so they paste into the patterns next to them. Escapes are
// resolved before adjacent literals are joined, so ANY "b" is two characters, whereas "\x18b"
// would be read as one escape. [0] gives the single character.
#define ONE "\x19"

// Passes explicit lengths, so neither text depends on a terminating NUL.
int match(const std::string& s, const std::string& p) { return Match(s.data(), (u32)s.size(), p.data(), (u32)p.size()); }

// The matcher's definition, tried split by split.
bool reference(const char* s, size_t n, const char* p, size_t m)
{
    // A used-up pattern matches only a used-up text.
    if (m == 0)
        return n == 0;
    if (p[0] == ANY[0]) {
        // A run of ANY means the same as one, so it is skipped as a whole.
        size_t k = 0;
        while (k < m && p[k] == ANY[0])
            ++k;
        // With nothing behind it, ANY takes whatever is left, including nothing.
        if (k == m)
            return true;
        // Lets ANY swallow the first i characters and tries the rest at each i where the next
        // pattern character fits. The cost explodes with long input, so this is for short texts
        // only.
        for (size_t i = 0; i < n; ++i) {
            if ((s[i] == p[k] || p[k] == ONE[0]) && reference(s + i, n - i, p + k, m - k))
                return true;
        }
        return false;
    }
    // ANY was dealt with above; what remains, ONE included, needs a character to consume.
    if (n == 0)
        return false;
    if (p[0] != ONE[0] && p[0] != s[0])
        return false;
    return reference(s + 1, n - 1, p + 1, m - 1);
}

TEST(UtilMatch, Cases)
{
    // "abcbc" against a, ANY, bc has to give up the first "bc", which leaves text over, and settle
    // on the last. ANY may also match nothing, as in "ab" against a, ANY, ANY, b, ANY.
    struct Case {
        const char* s;
        const char* p;
        int expected;
    } cases[] = {
        {"abc", "a" ANY "b" ANY, 1}, {"ab", "a" ONE ONE, 0}, {"", ANY, 1}, {"", "", 1},
        {"a", "", 0},                {"", ONE, 0},          {"abc", "abc", 1}, {"abc", "ab", 0},
        {"abc", "a" ONE "c", 1},     {"abc", ANY "c", 1},   {"abc", ANY "b", 0},
        {"abc", ANY ANY ANY, 1},     {"abcbc", "a" ANY "bc", 1}, {"ab", "a" ANY ANY "b" ANY, 1},
        {"*", "*", 1},               {"a*", "a?", 0}, // '*' and '?' are ordinary characters
    };
    for (const Case& c : cases)
        EXPECT_EQ(match(c.s, c.p), c.expected) << c.s;
    // Only the given lengths count.
    EXPECT_EQ(Match("abcdef", 3, "abc", 3), 1);
}

TEST(UtilMatch, AgreesWithTheSplitBySplitDefinition)
{
    // The fixed seed gives the same sequence on each run, so a failure can be repeated from the
    // round number in its message.
    std::mt19937 rng(12345);
    // Two letters only, so that partial matches, which force the matcher to back up, are frequent.
    const char sAlpha[] = "ab";
    const char pAlpha[] = {'a', 'b', ANY[0], ONE[0]};
    for (int round = 0; round < 20000; ++round) {
        std::string s, p;
        // Lengths run from 0 to 7 and 0 to 6: empty texts and patterns are covered, and
        // reference() stays fast.
        size_t n = rng() % 8, m = rng() % 7;
        for (size_t i = 0; i < n; ++i)
            s += sAlpha[rng() % 2];
        for (size_t i = 0; i < m; ++i)
            p += pAlpha[rng() % 4];
        ASSERT_EQ(match(s, p), reference(s.data(), n, p.data(), m) ? 1 : 0) << s << " / round " << round;
    }
}

TEST(UtilMatch, ManyRunsAgainstALongTextFinishQuickly)
{
    // The text has no 'b', so the match fails only at the very end of the pattern. A matcher that
    // tries all ways of spreading 25 runs over 10000 letters would not finish; the limit of 250 ms
    // covers this call and the successful one.
    std::string text(10000, 'a');
    std::string pattern;
    for (int i = 0; i < 25; ++i)
        pattern += ANY "a";
    pattern += "b";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(match(text, pattern), 0);
    EXPECT_EQ(match(text + "b", pattern), 1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 250);
}

// ---- Default archive description (the built catalog) ----

class ArchDescription : public nltest::MessageTest {
protected:
    // Today's date in format, taken before and after the call under test so
    // that a run across midnight still matches one of them.
    static std::string today(const char* format)
    {
        time_t now = std::time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        char text[32];
        std::strftime(text, sizeof text, format, &tm);
        return text;
    }
    // Needs the global object, so call it after init(). The separator is taken from the third
    // byte, which means the format has to begin with a two-character item such as %Y: "%Y-%m-%d"
    // gives '-'.
    static void setDateFormat(const char* format)
    {
        NlsInfoObject* o = getNlsGlobalObjectHandle()->nls;
        std::snprintf(o->dateFmt, sizeof o->dateFmt, "%s", format);
        o->dateSep = o->dateFmt[2];
    }
};

TEST_F(ArchDescription, IsTheCatalogTextWithTodaysDateAndNoTime)
{
    ASSERT_EQ(init(BVT_TEST_INSTALL_DIR), 0);
    setDateFormat("%Y-%m-%d");
    std::string before = "Archive Date: " + today("%Y-%m-%d");
    char out[64];
    ASSERT_EQ(GenDefaultArchDescription(out, sizeof out), out);
    std::string after = "Archive Date: " + today("%Y-%m-%d");
    EXPECT_TRUE(out == before || out == after) << out;

    // A short date is padded as every date text is.
    setDateFormat("%d.%m.%y");
    ASSERT_EQ(GenDefaultArchDescription(out, sizeof out), out);
    // Only the length is compared: 8 characters of date and two blanks of padding, whatever the
    // day.
    EXPECT_EQ(std::strlen(out), std::strlen("Archive Date: dd.mm.yy  ")) << out;
}

TEST_F(ArchDescription, NeverWritesPastTheBuffer)
{
    ASSERT_EQ(init(BVT_TEST_INSTALL_DIR), 0);
    char out[16];
    std::memset(out, 'Z', sizeof out);
    // 8 bytes hold "Archive" and the NUL. A cut text still counts as success and returns out, even
    // at size 1, where only the NUL fits; size 0 and a null buffer give null.
    ASSERT_EQ(GenDefaultArchDescription(out, 8), out);
    EXPECT_STREQ(out, "Archive");
    EXPECT_EQ(out[8], 'Z');
    EXPECT_EQ(GenDefaultArchDescription(out, 1), out);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(GenDefaultArchDescription(out, 0), nullptr);
    EXPECT_EQ(GenDefaultArchDescription(nullptr, 8), nullptr);
}

TEST_F(ArchDescription, MissingMessageGivesNullAndAnEmptyText)
{
    // The old content shows that the buffer is emptied on failure and not merely left alone.
    // init() is deliberately absent from this test.
    char out[16] = "old";
    EXPECT_EQ(GenDefaultArchDescription(out, sizeof out), nullptr) << "no catalog opened yet";
    EXPECT_STREQ(out, "");
}

TEST_F(ArchDescription, CutNeverSplitsAMultiByteCharacter)
{
    ASSERT_EQ(init(BVT_TEST_INSTALL_DIR), 0);
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "the C.UTF-8 locale is not installed";
    // Set before nlsInit(), in the same order as in the UtilMultiByte fixture; keep the two steps
    // together.
    getNlsGlobalObjectHandle()->nls->csKind = NLS_KIND_MBCS;
    nlsInit();
    setDateFormat("%Y\xe6\x97\xa5%m"); // year, a 3-byte character, month
    char out[32];
    // "Archive Date: " and the year are 18 bytes; the character does not
    // fit behind them in 20 bytes.
    ASSERT_EQ(GenDefaultArchDescription(out, 20), out);
    EXPECT_EQ(std::strlen(out), 18u) << out;
    // 18 bytes, the 3-byte character and the NUL are exactly 22, so the character now fits whole
    // and the month is cut.
    ASSERT_EQ(GenDefaultArchDescription(out, 22), out);
    EXPECT_EQ(std::strlen(out), 21u) << out;
    EXPECT_STREQ(out + 18, "\xe6\x97\xa5");
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, "C");
}

// ---- Multi-byte text (C.UTF-8 with the multi-byte set installed) ----

class UtilMultiByte : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv("LC_ALL");
        ::setenv("LANG", "C.UTF-8", 1);
        // Created after the environment is set, so that it picks up the locale named by LANG;
        // LC_ALL is removed first because it would override LANG.
        NlsInfoObject* o = newNlsGlobalObject(nullptr)->nls;
        // Without the locale the code set is a different one, and the tests are skipped rather
        // than failed.
        if (std::strcmp(o->codeSetName, "UTF-8") != 0)
            GTEST_SKIP() << "the C.UTF-8 locale is not installed";
        o->csKind = NLS_KIND_MBCS;
        nlsInit();
    }
    // Undoes the object, the variable and the process locale, all of which would otherwise carry
    // over into later tests.
    void TearDown() override
    {
        destroyNlsGlobalObject();
        ::unsetenv("LANG");
        std::setlocale(LC_ALL, "C");
    }
};

// NI and HON are one character of three bytes each, written as literals so that they paste into
// longer texts.
#define NI "\xe6\x97\xa5"
#define HON "\xe6\x9c\xac"
// A blank of three bytes, which has to separate tokens like an ordinary one.
#define IDEO_SPACE "\xe3\x80\x80"

TEST_F(UtilMultiByte, TokensNeverSplitACharacter)
{
    std::string text = NI HON " x";
    char* cursor = text.data();
    char out[8];
    std::memset(out, 'Z', sizeof out);
    // Five bytes leave room for 4 bytes of text: NI and a first byte of HON. The cut falls back to
    // the 3 bytes of NI, while the cursor still passes the whole token.
    GetToken(&cursor, out, 5); // room for one 3-byte character
    EXPECT_STREQ(out, NI);
    EXPECT_STREQ(cursor, " x");

    std::string spaced = NI IDEO_SPACE HON;
    cursor = spaced.data();
    GetToken(&cursor, out, sizeof out);
    EXPECT_STREQ(out, NI);
    // The cursor stands on the wide blank, so this call has to skip it as a leading blank to reach
    // HON.
    GetToken(&cursor, out, sizeof out);
    EXPECT_STREQ(out, HON);

    std::string quoted = "'" NI HON "'";
    cursor = quoted.data();
    // The same cut inside quotes is reported, and the cursor ends up behind the closing quote.
    EXPECT_EQ(GetQuotedToken(&cursor, out, 5), RC_TEXT_TOO_LONG);
    EXPECT_STREQ(out, NI);
    EXPECT_STREQ(cursor, "");
}

TEST_F(UtilMultiByte, MatchAndDumpWorkOnCharacters)
{
    // ONE consumes a whole character and not a byte: NI has three bytes but can't satisfy two
    // ONEs.
    EXPECT_EQ(match(NI HON "x", NI ONE "x"), 1);
    EXPECT_EQ(match(NI HON, ONE ONE), 1);
    EXPECT_EQ(match(NI, ONE ONE), 0);
    EXPECT_EQ(match("a\xff" "b", "a" ONE "b"), 1); // an invalid byte is one character
    // One multi-byte character turns the whole dump to hex, so the plain 'a' comes out as 61 as
    // well.
    EXPECT_EQ(dump(NI "a", 4, PS_MODE_TEXT), "E697A561");   // not single-byte: hex
    EXPECT_EQ(dump("ab", 2, PS_MODE_TEXT), "ab");
    // The length is in bytes: 3 for NI and 1 for the '*'.
    EXPECT_EQ(clmAnyWildCards(NI "*", 4), 1);
}

// ---- Signals and random numbers ----

volatile sig_atomic_t g_signalled = 0;

TEST(UtilOther, SignalHandlerIsInstalledWithNoChildStop)
{
    // A lambda without captures converts to a plain function pointer, as sigaction needs. It only
    // stores to a volatile sig_atomic_t, which a handler may do.
    auto handler = [](int) { g_signalled = 1; };
    ASSERT_EQ(install_sig_handler(SIGUSR1, handler), 0);
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, static_cast<void (*)(int)>(handler));
    EXPECT_TRUE(now.sa_flags & SA_NOCLDSTOP);
    // Without SA_RESTART a blocking call that the signal interrupts can return with EINTR, so
    // callers have to be ready for it.
    EXPECT_FALSE(now.sa_flags & SA_RESTART);
    // raise() returns only after the handler has run, so the flag can be checked at once.
    std::raise(SIGUSR1);
    EXPECT_EQ(g_signalled, 1);
    // Back to the default action, so that the handler does not outlive this test.
    signal(SIGUSR1, SIG_DFL);
}

TEST(UtilOther, RandIntWrapsInSigned32BitArithmetic)
{
    i32 seed = 1;
    // Each value is the one before times 16807, cut to 32 bits and read as signed: 16807 * 16807
    // is 282475249, and the fourth product has its top bit set and so turns negative.
    const i32 sequence[] = {16807, 282475249, 1622647863, -1199696159, 1578110407};
    for (i32 expected : sequence)
        EXPECT_EQ(RandInt(&seed), expected);
    // The seed holds the last value returned, which makes it the only state between calls.
    EXPECT_EQ(seed, 1578110407);
    struct Case {
        i32 seed, next;
    } cases[] = {{-1, -16807}, {2147483647, 2147466841}, {INT32_MIN, -1}, {0, 0}};
    // For 2147483647 the product is 2^31 - 16807 modulo 2^32, which is 2147466841. INT32_MIN is
    // special: the plain product would be INT32_MIN again, but -1 is expected. A seed of 0 stays
    // at 0 for good.
    for (const Case& c : cases) {
        i32 s = c.seed;
        EXPECT_EQ(RandInt(&s), c.next) << c.seed;
    }
}

} // namespace
