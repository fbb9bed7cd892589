// Text and integer utilities: 64-bit arithmetic and conversions, big-endian
// fields, tokens, keyword abbreviations, yes/no words, case conversion,
// decimal text with the locale's separators, the byte dump, the password-file
// name hash, the access-list checksum and the wildcard matcher.
#include "runtime/util.h"

#include <cctype>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "runtime/bvtmem.h"
#include "runtime/date.h"
#include "runtime/nlmsg.h"
#include "runtime/nls.h"

namespace {

// Catalog number of the default archive description ("Archive Date: %s").
constexpr u32 MSG_UT_ARCH_DESCRIPTION = 11174;

// Bytes of the character at p as the locale's CharSize gives them, never
// less than 1 (an invalid byte or a NUL is stepped over as one byte).
int charStep(const NlsInfoObject* n, const char* p)
{
    // The character must lie in terminated text, since no length is passed. Buffers without a
    // terminator go through boundedCharStep.
    int s = n->CharSize(p);
    return s > 0 ? s : 1;
}

// The same for a buffer that need not be terminated: looks at no more than
// remaining bytes.
int boundedCharStep(const NlsInfoObject* n, const char* p, u32 remaining)
{
    // Only the multibyte kind needs decoding; for the other kinds every character counts as one
    // byte.
    if (n->csKind != NLS_KIND_MBCS)
        return 1;
    size_t limit = remaining < (u32)MB_CUR_MAX ? remaining : (size_t)MB_CUR_MAX;
    // A fresh conversion state for each character means that nothing carries over from an earlier
    // invalid or cut sequence.
    std::mbstate_t st{};
    size_t s = std::mbrlen(p, limit, &st);
    // mbrlen gives 0 for a NUL, -1 for an invalid sequence and -2 for one cut off by the limit.
    // All three become one byte, so the callers' loops always advance and never pass the end.
    if (s == 0 || s == (size_t)-1 || s == (size_t)-2)
        return 1;
    return (int)s;
}

// Returns a pointer into the same text, at the first non-blank character or at the terminating
// NUL.
char* skipBlanks(const NlsInfoObject* n, char* p)
{
    while (*p && n->IsSpace(p))
        p += charStep(n, p);
    return p;
}

// Works in place and keeps the length. Only one-byte letters change, multibyte characters are
// stepped over whole, and a NUL inside the length does not stop the walk.
void changeCase(char* buffer, u32 length, bool upper)
{
    if (!buffer)
        return;
    const NlsInfoObject* n = nlsInfo();
    u32 i = 0;
    while (i < length) {
        int step = boundedCharStep(n, buffer + i, length - i);
        if (step == 1) {
            // The character functions need a value in the unsigned char range; a negative char
            // passed directly would be undefined.
            unsigned char c = (unsigned char)buffer[i];
            if (std::isalpha(c))
                buffer[i] = (char)(upper ? std::toupper(c) : std::tolower(c));
        }
        i += (u32)step;
    }
}

// Table entry of the most-significant-bit-first CRC-32 (0x04C11DB7) for byte n.
constexpr u32 msbCrcEntry(u32 n)
{
    // The byte starts in the top eight bits and is shifted out to the left. For n = 1 the set bit
    // reaches bit 31 after seven shifts, and the eighth replaces it with the polynomial, giving
    // 0x04C11DB7.
    u32 c = n << 24;
    for (int i = 0; i < 8; ++i)
        c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
    return c;
}

// Two tables of 16 entries, one per nibble, stand in for one of 256. CRC entries combine by
// exclusive or, so the entry of a byte is its low-nibble entry xor its high-nibble entry;
// utGenerateHashedName departs from this from 0x80 on.
struct HashTables {
    u32 lo[16];
    u32 hi[16];
};

constexpr HashTables makeHashTables()
{
    HashTables t{};
    for (u32 n = 0; n < 16; ++n) {
        t.lo[n] = msbCrcEntry(n);
        t.hi[n] = msbCrcEntry(n * 16);
    }
    return t;
}

constexpr HashTables hashTables = makeHashTables();

struct ChecksumTable {
    u32 v[256];
};

// Builds the least-significant-bit-first table at compile time: bits leave on the right, so the
// polynomial appears in its reversed form.
constexpr ChecksumTable makeChecksumTable()
{
    ChecksumTable t{};
    for (u32 n = 0; n < 256; ++n) {
        u32 c = n;
        for (int i = 0; i < 8; ++i)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
        t.v[n] = c;
    }
    return t;
}

constexpr ChecksumTable checksum_table = makeChecksumTable();
// These two checks stop the build if a polynomial or a shift direction is changed, because names
// and checksums computed earlier would no longer agree.
static_assert(checksum_table.v[1] == 0x77073096u, "reflected CRC-32 table");
static_assert(hashTables.lo[1] == 0x04C11DB7u, "CRC-32 table");

constexpr size_t HASH_AREA = 64; // bytes of the name that are hashed

// PrintStr shows a dot for each byte that fails this test, which keeps control characters out of
// the output. The classification follows the current locale.
bool shownAsChar(unsigned char c)
{
    return std::isalpha(c) || std::isdigit(c) || std::ispunct(c) || c == ' ';
}

// True when every character of the first length bytes (up to a NUL) is one
// byte long.
bool wholeSingleByte(const NlsInfoObject* n, const char* p, i32 length)
{
    if (n->csKind != NLS_KIND_MBCS)
        return true;
    for (i32 i = 0; i < length && p[i]; ++i) {
        size_t limit = (u32)(length - i) < (u32)MB_CUR_MAX ? (size_t)(length - i) : (size_t)MB_CUR_MAX;
        std::mbstate_t st{};
        // An invalid or incomplete sequence also differs from 1, so such text counts as not
        // single-byte.
        if (std::mbrlen(p + i, limit, &st) != 1)
            return false;
    }
    return true;
}

// Returns the digit's value from 0 to 15, or -1 for a character that is not hexadecimal; both
// cases of the letters are accepted.
char hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return (char)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (char)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return (char)(c - 'A' + 10);
    return -1;
}

// The wide form of the first bytes of a text (stops at a NUL); from the
// tracked allocator, null when it cannot be had.
wchar_t* widen(const char* text, u32 bytes, size_t* chars)
{
    // One wide character uses at least one byte of input, so bytes + 1 places hold the text and
    // its terminator. The caller releases the block with BVT_FREE.
    wchar_t* w = static_cast<wchar_t*>(BVT_MALLOC((long)(((size_t)bytes + 1) * sizeof(wchar_t))));
    if (!w)
        return nullptr;
    size_t count = 0;
    u32 i = 0;
    int n;
    // Decoding ends at the first result that is not positive, and the characters decoded before it
    // are kept.
    while (i < bytes && (n = nlsDecodeChar(text + i, bytes - i, &w[count])) > 0) {
        i += (u32)n;
        ++count;
    }
    w[count] = 0;
    *chars = count;
    return w;
}

// Writes the number right-aligned in out, fills the front with blanks and returns a pointer to its
// first digit, which need not be out itself. The last decimals digits form the fraction: 1234567
// with 2 decimals becomes 12,345.67 where the separators are comma and point.
char* formatDecimal(u64 value, char* out, i32 size, i32 decimals)
{
    if (!out || size < 2)
        return nullptr;
    const NlsInfoObject* n = nlsInfo();
    i64 fraction = decimals > 0 ? decimals : 0;
    u64 intPart = value;
    // Stops once the integer part is 0, so a very large number of decimals does not cost a long
    // loop before the size check.
    for (i64 i = 0; i < fraction && intPart; ++i)
        intPart /= 10;
    i64 intDigits = 1;
    for (u64 v = intPart; v >= 10; v /= 10)
        ++intDigits;
    // One separator for each full group of three after the first digit. For 12,345.67 that is 5 +
    // 1 + 3 = 9, so size must be at least 10 with the terminator.
    i64 length = intDigits + (intDigits - 1) / 3 + (fraction > 0 ? fraction + 1 : 0);
    if (length > (i64)size - 1)
        return nullptr;

    char* p = out + size - 1;
    *p = '\0';
    u64 v = value;
    // Digits are produced from the right, and missing ones become zeros: 5 with 2 decimals gives
    // 0.05.
    for (i64 i = 0; i < fraction; ++i) {
        *--p = (char)('0' + v % 10);
        v /= 10;
    }
    if (fraction > 0)
        *--p = n->decimalChar;
    int digits = 0;
    // Runs at least once, so an integer part of zero still prints its 0, as the length computed
    // above assumes.
    do {
        if (digits > 0 && digits % 3 == 0)
            *--p = n->thousandSep;
        *--p = (char)('0' + v % 10);
        v /= 10;
        ++digits;
    } while (v);
    std::memset(out, ' ', (size_t)(p - out));
    return p;
}

} // namespace

// ---- 64-bit values ----

u64 Incr64(u64 a, u32 b) { return a + b; }
// Unsigned arithmetic wraps modulo 2 to the 64th: taking 1 from 0 gives the largest value. The
// caller must compare first where that matters.
u64 Decr64(u64 a, u32 b) { return a - b; }
u64 Add64(u64 a, u64 b) { return a + b; }
u64 Sub64(u64 a, u64 b) { return a - b; }
u64 Mul64(u64 a, u64 b) { return a * b; }

// A zero divisor does not trap but gives quotient 0 and remainder 0, so the caller cannot tell it
// from 0 divided by something. remainder may be null.
u64 Div64(u64 a, u64 b, u64* remainder)
{
    u64 q = 0, r = 0;
    if (a != 0 && b != 0) {
        q = a / b;
        r = a % b;
    }
    if (remainder)
        *remainder = r;
    return q;
}

double Div64byU32(u64 a, u32 b)
{
    if (a == 0 || b == 0)
        return 0.0;
    return (double)a / (double)b;
}

// Rounds down, so 2 of 3 gives 66. A whole of 0 counts as complete and gives 100, even when part
// is 0 too, and a result too large for 32 bits is held at the maximum.
u32 Percent64(u64 part, u64 whole)
{
    if (whole == 0)
        return 100;
    if (part == 0)
        return 0;
    // The product is taken in 128 bits so that large parts do not wrap.
    unsigned __int128 q = (unsigned __int128)part * 100u / whole;
    return q > UINT32_MAX ? UINT32_MAX : (u32)q;
}

// Accepts bases 8, 10 and 16 and writes no prefix; hexadecimal letters are upper case. Returns
// null for another base, a missing buffer or text that does not fit.
char* I64toCh(u64 value, char* out, size_t outSize, u16 base)
{
    const char* fmt;
    switch (base) {
    case 8:
        fmt = "%" PRIo64;
        break;
    case 10:
        fmt = "%" PRIu64;
        break;
    case 16:
        fmt = "%" PRIX64;
        break;
    default:
        return nullptr;
    }
    if (!out || outSize == 0)
        return nullptr;
    int n = std::snprintf(out, outSize, fmt, value);
    return (n < 0 || (size_t)n >= outSize) ? nullptr : out;
}

// Returns 0 for a null text, another base or text without a leading number, so failure looks the
// same as a real zero. Characters after the number are ignored: "12ab" in base 10 gives 12.
u64 ChtoI64(const char* text, u16 base)
{
    const char* fmt;
    switch (base) {
    case 8:
        fmt = "%" SCNo64;
        break;
    case 10:
        fmt = "%" SCNu64;
        break;
    case 16:
        fmt = "%" SCNx64;
        break;
    default:
        return 0;
    }
    u64 v = 0;
    if (!text || std::sscanf(text, fmt, &v) != 1)
        return 0;
    return v;
}

u64 pkMake64(u32 lo) { return lo; }
u64 pkSet64(u32 hi, u32 lo) { return ((u64)hi << 32) | lo; }
u32 pkGet64Hi(u64 v) { return (u32)(v >> 32); }
u32 pkGet64Lo(u64 v) { return (u32)v; }
Uint160 Set160(u32 w0, u32 w1, u32 w2, u32 w3, u32 w4) { return Uint160{{w0, w1, w2, w3, w4}}; }
Uint160 Make160(u32 x) { return Set160(0, 0, 0, 0, x); }

// ---- Big-endian fields ----

void SetTwo(u8* p, u16 v)
{
    // The high byte goes first whatever the host's byte order: 0x1234 is stored as 0x12, 0x34.
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

u16 GetTwo(const u8* p) { return (u16)((p[0] << 8) | p[1]); }

void SetFour(u8* p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// The bytes are widened to u32 before the shift, because a byte of 0x80 or more shifted by 24 as
// an int would reach the sign bit.
u32 GetFour(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

// ---- Text ----

void GetToken(char** cursor, char* out, size_t outSize)
{
    // The output is emptied first, so it is a valid empty text even when there is no cursor to
    // read from.
    if (out && outSize)
        out[0] = '\0';
    if (!cursor || !*cursor)
        return;
    const NlsInfoObject* n = nlsInfo();
    char* p = skipBlanks(n, *cursor);
    size_t used = 0;
    bool full = !out || outSize == 0;
    while (*p && !n->IsSpace(p)) {
        int step = charStep(n, p);
        // Copies whole characters and keeps a place for the terminator. After the first character
        // that does not fit nothing more is copied, so the result is a true prefix, while the
        // cursor still moves past the whole token.
        if (!full && used + (size_t)step < outSize) {
            std::memcpy(out + used, p, (size_t)step);
            used += (size_t)step;
        } else {
            full = true;
        }
        p += step;
    }
    if (out && outSize)
        out[used] = '\0';
    *cursor = p;
}

// Reads a word, or a text in single or double quotes in which blanks and the other kind of quote
// are ordinary characters. The cursor moves in every outcome, and on an error out holds what was
// read so far.
int GetQuotedToken(char** cursor, char* out, size_t outSize)
{
    if (out && outSize)
        out[0] = '\0';
    if (!cursor || !*cursor)
        return RC_OK;
    const NlsInfoObject* n = nlsInfo();
    char* p = skipBlanks(n, *cursor);
    char quote = 0;
    if ((*p == '"' || *p == '\'') && n->CharSize(p) == 1)
        quote = *p++;

    size_t used = 0;
    bool cut = !out || outSize == 0;
    int rc = RC_OK;
    for (;;) {
        if (*p == '\0') {
            rc = quote ? RC_UNCLOSED_QUOTE : RC_OK;
            break;
        }
        if (quote && *p == quote) {
            ++p;
            break;
        }
        if (!quote && n->IsSpace(p))
            break;
        // A quote inside an unquoted word ends it with an error: ab"c yields ab, and the cursor
        // stands at c.
        if (!quote && (*p == '"' || *p == '\'')) {
            ++p;
            rc = RC_UNCLOSED_QUOTE;
            break;
        }
        int step = charStep(n, p);
        if (!cut && used + (size_t)step < outSize) {
            std::memcpy(out + used, p, (size_t)step);
            used += (size_t)step;
        } else {
            cut = true;
        }
        p += step;
    }
    if (out && outSize)
        out[used] = '\0';
    *cursor = p;
    // An unclosed quote takes precedence; the length error is reported only when the token was
    // otherwise well formed.
    if (rc == RC_OK && cut)
        rc = RC_TEXT_TOO_LONG;
    return rc;
}

// The token must be a leading part of the keyword with at least minimum characters, or the whole
// keyword even if that is shorter than minimum. INC matches INCREMENTAL with a minimum of 3 and
// fails with 4. Case counts, so callers convert beforehand if they want it ignored.
int Abbrev(const char* token, const char* keyword, u32 minimum)
{
    if (!token || !keyword)
        return 0;
    const NlsInfoObject* n = nlsInfo();
    size_t t = n->StrLen(token);
    size_t k = n->StrLen(keyword);
    if (t == 0 || t > k)
        return 0;
    if (std::memcmp(token, keyword, t) != 0)
        return 0;
    return (t >= minimum || t == k) ? 1 : 0;
}

// The entries must be upper case because the word is converted before the comparison. This list is
// searched first, so a word put in both would mean yes.
const char* const yesToggles[] = {"YES", "YE", "Y", "YUP", "TRUE", "T", "ON", "YOUBETCHA", "OUI", "SI",
                                  "JA", "1", "COOL", "AFFIRMATIVE", "10-4", "WAY", "EXCELLENT", "BODACIOUS",
                                  "SURE"};
const size_t yesToggleCount = sizeof yesToggles / sizeof yesToggles[0];
const char* const noToggles[] = {"NO",  "N",  "NOPE",   "FALSE",    "F",    "OFF",  "OF",
                                 "NOWAYMAN", "NON", "NEIN", "0", "UNCOOL", "NEGATIVE", "BOGUS"};
const size_t noToggleCount = sizeof noToggles / sizeof noToggles[0];

// The caller's buffer is changed to upper case and must be writable. The whole word has to match
// an entry; abbreviations count only where they are listed.
int utilParseToggle(char* word, int yesValue, int noValue)
{
    if (!word)
        return UT_TOGGLE_NEITHER;
    const NlsInfoObject* n = nlsInfo();
    StrUpper(word);
    for (size_t i = 0; i < yesToggleCount; ++i) {
        if (n->StrCmp(word, yesToggles[i]) == 0)
            return yesValue;
    }
    for (size_t i = 0; i < noToggleCount; ++i) {
        if (n->StrCmp(word, noToggles[i]) == 0)
            return noValue;
    }
    return UT_TOGGLE_NEITHER;
}

int utIsEmptyString(const char* text) { return (!text || !*text) ? 1 : 0; }

// Returns 1 at the first * or ? that is a character of its own. Stepping by whole characters keeps
// a trailing byte of a multibyte character with the same value from being taken for a wildcard.
int clmAnyWildCards(const char* text, u32 length)
{
    if (!text)
        return 0;
    const NlsInfoObject* n = nlsInfo();
    for (u32 i = 0; i < length && text[i];) {
        int step = boundedCharStep(n, text + i, length - i);
        if (step == 1 && (text[i] == '*' || text[i] == '?'))
            return 1;
        i += (u32)step;
    }
    return 0;
}

void MemLower(char* buffer, u32 length) { changeCase(buffer, length, false); }
void MemUpper(char* buffer, u32 length) { changeCase(buffer, length, true); }

char* StrLower(char* text)
{
    if (text)
        changeCase(text, (u32)std::strlen(text), false);
    return text;
}

char* StrUpper(char* text)
{
    if (text)
        changeCase(text, (u32)std::strlen(text), true);
    return text;
}

// Compares digit values, so a and A are equal. A non-hexadecimal character becomes 255 and ranks
// above every digit, and two such characters compare equal even when they differ.
int HexCmp(const char* a, const char* b, u32 n)
{
    for (u32 i = 0; i < n; ++i) {
        int va = (unsigned char)hexValue(a[i]);
        int vb = (unsigned char)hexValue(b[i]);
        if (va != vb)
            return va < vb ? -1 : 1;
    }
    return 0;
}

i64 Hex2Int(const char* text)
{
    // 15 digits use at most 60 bits, which leaves -1 free as the error value.
    constexpr size_t MAX_DIGITS = 15; // the value stays positive in 64 bits
    if (!text || !*text || std::strlen(text) > MAX_DIGITS)
        return -1;
    i64 v = 0;
    for (const char* p = text; *p; ++p) {
        char d = hexValue(*p);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

int stricmp(const char* a, const char* b)
{
    // A null pointer sorts before any text, and two nulls are equal.
    if (!a || !b)
        return (a == b) ? 0 : (a ? 1 : -1);
    for (;; ++a, ++b) {
        int ca = std::toupper((unsigned char)*a);
        int cb = std::toupper((unsigned char)*b);
        // Testing the end of a is enough: if b ends first, the upper-cased characters differ and
        // the loop returns there.
        if (ca != cb || *a == '\0')
            return ca - cb;
    }
}

// An equality test, not an ordering: different lengths give 1 regardless of which is greater.
// Length 0 is answered before memcmp, so the pointers are not used then.
int clmMemCmpN(const void* a, u32 lengthA, const void* b, u32 lengthB)
{
    if (lengthA != lengthB)
        return 1;
    if (lengthA == 0)
        return 0;
    return std::memcmp(a, b, lengthA);
}

// Writes a count byte followed by the text without a terminator. The count byte limits the text to
// 255 bytes and out to outSize - 1: "HELLO" into 4 bytes becomes 3, H, E, L.
void utCopyCtoPstr(u8* out, size_t outSize, const char* text)
{
    constexpr size_t MAX_COUNTED = 255;
    if (!out || outSize == 0)
        return;
    size_t n = text ? std::strlen(text) : 0;
    if (n > MAX_COUNTED)
        n = MAX_COUNTED;
    if (n > outSize - 1)
        n = outSize - 1;
    out[0] = (u8)n;
    if (n)
        std::memcpy(out + 1, text, n);
}

// The reverse of utCopyCtoPstr. The count byte decides the length, the text is cut to leave room
// for the terminator, and a null source gives an empty text.
void utCopyPtoCstr(char* out, size_t outSize, const u8* counted)
{
    if (!out || outSize == 0)
        return;
    size_t n = counted ? counted[0] : 0;
    if (n > outSize - 1)
        n = outSize - 1;
    if (n)
        std::memcpy(out, counted + 1, n);
    out[n] = '\0';
}

// ---- Numbers as text ----

char* ul2a(char* out, size_t outSize, u32 value)
{
    if (!out || outSize == 0)
        return nullptr;
    int n = std::snprintf(out, outSize, "%lu", (unsigned long)value);
    return (n < 0 || (size_t)n >= outSize) ? nullptr : out;
}

char* itoca(u32 value, char* out, i32 size, i32 decimals) { return formatDecimal(value, out, size, decimals); }

char* i64toca(u64 value, char* out, i32 size, i32 decimals) { return formatDecimal(value, out, size, decimals); }

// Unlike i64toca, the text starts at out itself, with no leading blanks, and there is no fraction.
char* itoca64(u64 value, char* out, u32 size)
{
    if (!out)
        return nullptr;
    char digits[24];
    int count = std::snprintf(digits, sizeof digits, "%" PRIu64, value);
    // 1234567 has 7 digits and (7 - 1) / 3 = 2 separators, so 9 characters and a size of at least
    // 10.
    u64 length = (u64)count + (u64)(count - 1) / 3;
    if ((u64)count + 1 > size || length + 1 > size)
        return nullptr;
    const char sep = nlsInfo()->thousandSep;
    char* p = out;
    for (int i = 0; i < count; ++i) {
        // A separator goes before a digit when the number of digits left, including this one, is a
        // multiple of three; the first digit is exempt so that 123 does not begin with one.
        if (i > 0 && (count - i) % 3 == 0)
            *p++ = sep;
        *p++ = digits[i];
    }
    *p = '\0';
    return out;
}

// Builds the text from the message catalog and today's date. Returns null with an empty out when
// the catalog yields no text; a long text is cut at a character boundary and still returned.
char* GenDefaultArchDescription(char* out, size_t outSize)
{
    if (!out || outSize == 0)
        return nullptr;
    out[0] = '\0';
    nfDate today;
    dateLocal(&today);
    char dateText[DATE_TEXT_SIZE] = "";
    dateFmt(&today, dateText, nullptr);
    char text[NL_MSG_BUFFER_SIZE];
    text[0] = '\0';
    nlsprintf(text, MSG_UT_ARCH_DESCRIPTION, dateText);
    if (text[0] == '\0')
        return nullptr;
    // Whole characters only, as many as out holds.
    const NlsInfoObject* n = nlsInfo();
    size_t used = 0;
    for (const char* p = text; *p;) {
        size_t step = (size_t)charStep(n, p);
        if (used + step >= outSize)
            break;
        std::memcpy(out + used, p, step);
        used += step;
        p += step;
    }
    out[used] = '\0';
    return out;
}

// ---- Other ----

const u8 ebcdictoascii[256] = {
    0x00, 0x01, 0x02, 0x03, 0xCF, 0x09, 0xD3, 0x7F, 0xD4, 0xD5, 0xC3, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0xC7, 0xB4, 0x08, 0xC9, 0x18, 0x19, 0xCC, 0xCD, 0x83, 0x1D, 0xD2, 0x1F,
    0x81, 0x82, 0x1C, 0x84, 0x86, 0x0A, 0x17, 0x1B, 0x89, 0x91, 0x92, 0x95, 0xA2, 0x05, 0x06, 0x07,
    0xE0, 0xEE, 0x16, 0xE5, 0xD0, 0x1E, 0xEA, 0x04, 0x8A, 0xF6, 0xC6, 0xC2, 0x14, 0x15, 0xC1, 0x1A,
    0x20, 0xA6, 0xE1, 0x80, 0xEB, 0x90, 0x9F, 0xE2, 0xAB, 0x8B, 0x9B, 0x2E, 0x3C, 0x28, 0x2B, 0x7C,
    0x26, 0xA9, 0xAA, 0x9C, 0xDB, 0xA5, 0x99, 0xE3, 0xA8, 0x9E, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0xDF, 0xDC, 0x9A, 0xDD, 0xDE, 0x98, 0x9D, 0xAC, 0xBA, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0xD7, 0x88, 0x94, 0xB0, 0xB1, 0xB2, 0xFC, 0xD6, 0xFB, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0xF8, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x96, 0xA4, 0xF3, 0xAF, 0xAE, 0xC5,
    0x8C, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x97, 0x87, 0xCE, 0x93, 0xF1, 0xFE,
    0xC8, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xEF, 0xC0, 0xDA, 0x5B, 0xF2, 0xF9,
    0xB5, 0xB6, 0xFD, 0xB7, 0xB8, 0xB9, 0xE6, 0xBB, 0xBC, 0xBD, 0x8D, 0xD9, 0xBF, 0x5D, 0xD8, 0xC4,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xCB, 0xCA, 0xBE, 0xE8, 0xEC, 0xED,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xA1, 0xAD, 0xF5, 0xF4, 0xA3, 0x8F,
    0x5C, 0xE7, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xA0, 0x85, 0x8E, 0xE9, 0xE4, 0xD1,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xB3, 0xF7, 0xF0, 0xFA, 0xA7, 0xFF,};

// Returns length in every case, including bad arguments and an unknown mode, so the result says
// nothing about whether output was written.
int PrintStr(FILE* stream, const void* buffer, i32 length, u32 mode)
{
    if (!stream || !buffer || length <= 0)
        return length;
    const unsigned char* b = static_cast<const unsigned char*>(buffer);
    // Text with any multibyte or invalid character is printed entirely in hexadecimal, since a
    // byte-by-byte display would split characters.
    if (mode == PS_MODE_TEXT && !wholeSingleByte(nlsInfo(), static_cast<const char*>(buffer), length))
        mode = PS_MODE_HEX;
    constexpr i32 GROUP = 4;          // bytes between blanks in mode 3
    constexpr int GROUPS_PER_LINE = 8; // blanks before each line end in mode 3
    int blanks = 0;
    for (i32 i = 0; i < length; ++i) {
        switch (mode) {
        case PS_MODE_EBCDIC: {
            unsigned char c = ebcdictoascii[b[i]];
            std::fputc(shownAsChar(c) ? c : '.', stream);
            break;
        }
        case PS_MODE_CHAR:
        case PS_MODE_TEXT:
            std::fputc(shownAsChar(b[i]) ? b[i] : '.', stream);
            break;
        case PS_MODE_HEX:
            std::fprintf(stream, "%.2X", b[i]);
            break;
        case PS_MODE_HEX_GROUPED:
            // A blank comes before every fourth byte except the first. The eighth blank, ahead of
            // byte 32, is followed by a line end, so a line holds 32 bytes.
            if (i > 0 && i % GROUP == 0) {
                std::fputc(' ', stream);
                if (++blanks % GROUPS_PER_LINE == 0)
                    std::fputc('\n', stream);
            }
            std::fprintf(stream, "%.2X", b[i]);
            break;
        default:
            return length;
        }
    }
    return length;
}

// explicit_bzero is used because a plain memset of memory that is not read again may be removed by
// the optimizer.
void utWipe(void* p, size_t n)
{
    if (p != nullptr && n != 0)
        explicit_bzero(p, n);
}

// Derives a fixed name of eight decimal digits from the name. Only the first 64 bytes count, and
// shorter names are padded with zeros that are hashed as well, so changing the area size would
// change the names.
void utGenerateHashedName(const char* name, char out[9])
{
    u8 area[HASH_AREA] = {};
    if (name)
        std::memcpy(area, name, strnlen(name, HASH_AREA));
    u32 crc = 0xFFFFFFFFu;
    for (u8 b : area) {
        u32 idx = ((crc >> 24) ^ b) & 0xFF;
        // From 0x80 on the high nibble indexes the low table: existing
        // password files are named by this exact value.
        u32 h = idx < 0x80 ? hashTables.hi[idx >> 4] : hashTables.lo[idx >> 4];
        crc = (crc << 8) ^ hashTables.lo[idx & 15] ^ h;
    }
    u32 v = ~crc;
    // Takes the eight lowest decimal digits, lowest first, so 1234567890 would be written as
    // 09876543. The terminator needs the ninth byte of out.
    for (int i = 0; i < 8; ++i) {
        out[i] = (char)('0' + v % 10);
        v /= 10;
    }
    out[8] = '\0';
}

// The sum starts at 0 and is not inverted at the end, unlike the common CRC-32, so values from a
// standard routine do not compare equal. An empty buffer gives 0, and sum may be null.
int CheckSumBuff(const void* buffer, u32 length, u32* sum)
{
    const u8* b = static_cast<const u8*>(buffer);
    u32 s = 0;
    for (u32 i = 0; i < length; ++i)
        s = (s >> 8) ^ checksum_table.v[(s ^ b[i]) & 0xFF];
    if (sum)
        *sum = s;
    return 0;
}

// Both texts are compared as wide characters, so one MATCH_ANY_ONE stands for a whole multibyte
// character. Null counts as empty, an empty pattern matches only an empty string, and failed
// storage gives 0, the same as no match.
int Match(const char* string, u32 sLen, const char* pattern, u32 pLen)
{
    size_t n = 0, m = 0;
    wchar_t* s = widen(string ? string : "", string ? sLen : 0, &n);
    wchar_t* p = widen(pattern ? pattern : "", pattern ? pLen : 0, &m);
    int result = 0;
    if (s && p) {
        if (m == 0) {
            result = n == 0;
        } else {
            // Greedy walk with one resumption point: on a mismatch the last
            // run of MATCH_ANY_RUN takes one more character. This gives the
            // same answers as trying every split recursively, in time
            // proportional to n * m at worst.
            size_t i = 0, j = 0;
            size_t star = SIZE_MAX, resume = 0;
            while (i < n) {
                if (j < m && p[j] == (wchar_t)MATCH_ANY_RUN) {
                    // The run first takes no characters at all; its position and the string
                    // position are kept for a later retry. A newer run replaces the older one,
                    // which never needs to be revisited.
                    star = j++;
                    resume = i;
                } else if (j < m && (p[j] == (wchar_t)MATCH_ANY_ONE || p[j] == s[i])) {
                    ++i;
                    ++j;
                } else if (star != SIZE_MAX) {
                    // For the string abcb and a run followed by b, the first b matches too early.
                    // The walk returns here, lets the run take one more character and finally
                    // matches the last b.
                    j = star + 1;
                    i = ++resume;
                } else {
                    break;
                }
            }
            if (i == n) {
                // The string is used up, so only runs may remain in the pattern, each of them
                // matching nothing.
                while (j < m && p[j] == (wchar_t)MATCH_ANY_RUN)
                    ++j;
                result = j == m;
            }
        }
    }
    if (s)
        BVT_FREE(s);
    if (p)
        BVT_FREE(p);
    return result;
}

int install_sig_handler(int signal, void (*handler)(int))
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART a blocking system call interrupted by the handler may fail with EINTR, so
    // callers have to expect that. SA_NOCLDSTOP matters only for SIGCHLD: stopped children raise
    // no signal.
    sa.sa_flags = SA_NOCLDSTOP;
    return sigaction(signal, &sa, nullptr);
}

i32 RandInt(i32* seed)
{
    constexpr u32 MULTIPLIER = 16807;
    constexpr i32 MODULUS = 2147483647;
    // The product is formed unsigned because signed overflow would be undefined. The result is
    // both stored in seed and returned, so equal seeds give equal sequences, and a seed of 0 stays
    // 0.
    i32 product = (i32)((u32)*seed * MULTIPLIER);
    *seed = product % MODULUS;
    return *seed;
}
