// The option value rules: the rule interpreter optGeneralCallBack, the
// communication-method table, the password setter and the hexadecimal
// conversions. Every store is checked against the field the row names:
// texts against the array's bytes, numbers against the field's type.
#include "runtime/optrules.h"

#include <cctype>
#include <cstring>
#include <limits>

#include "runtime/bvtmem.h"
#include "runtime/nlmsg.h"
#include "runtime/nls.h"
#include "runtime/nlsglobal.h"
#include "runtime/optcb.h"
#include "runtime/optinclexcl.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// clang-format off
extern constexpr optCommMethodEntry optCommMethodTable[OPT_COMM_METHOD_ROWS] = {
    {0, 0x8000ADC, "TCPIP",      3, OPT_COMM_TCPIP, "TCP/IP"},
    {1, 0x10,      "FYXIO",      4, OPT_COMM_FYXIO, "FYXIO"},
    {2, 0,         "TOLVANE",    4, 4,  "TOLVANE (ADM)"},
    {3, 0x80000CC, "SNALU6.2",   3, 6,  "SNA LU6.2"},
    {4, 0,         "QRXCOMM",    3, 10, "QRX APPC Communication"},
    {5, 0x800004C, "IPXSPX",     3, 7,  "IPX/SPX"},
    {6, 0x48,      "NETBIOS",    4, 8,  "NETBIOS"},
    {7, 0x48,      "NAMEDPIPES", 4, 9,  "Named Pipe"},
    {8, 0x8001808, "SHAREDMEM",  5, 11, "Shared Memory"},
    {9, 0,         "",           0, 0,  "INVALID"},
};
// clang-format on

const char* optCommMethodName(u32 value)
{
    // The walk stops one row short of the end, so the closing row is reached only through the
    // fallback below: a value that no method carries, such as 5, is shown as "INVALID".
    for (u32 i = 0; i + 1 < OPT_COMM_METHOD_ROWS; ++i)
        if (optCommMethodTable[i].value == value)
            return optCommMethodTable[i].displayName;
    return optCommMethodTable[OPT_COMM_METHOD_ROWS - 1].displayName;
}

namespace {

constexpr int BAD = OPT_RC_BAD_VALUE;

// NUMBERFORMAT: thousands separator and decimal character of formats 1 to 6.
constexpr char kNumberSeparators[6][2] = {
    {',', '.'}, {',', ','}, {' ', ','}, {' ', '.'}, {'.', ','}, {'\'', ','},
};
// Formats run from 0 to this maximum for dates and times. Zero is within range there, and it is
// also what a token without a leading digit reads as.
constexpr int kDateFormatMax = 5;
constexpr int kTimeFormatMax = 4;
constexpr int kNumberFormatMin = 1;
constexpr int kNumberFormatMax = 6;
constexpr u32 kKilobyte = 1024;
// DTESPEED steps.
constexpr u16 kBaud9600 = 9600, kBaud19200 = 19200, kBaud38400 = 38400;
// A comma of a phone number dials a pause of eight slashes.
constexpr const char* kPhonePause = "////////";
// Width of the PLVSNAME field (blank-padded, no terminator).
constexpr size_t kPlvNameWidth = 8;
// The SLIP spelling of COMMMETHOD, which means TCP/IP over a serial line.
constexpr const char* kSlipKeyword = "SLIP";
// Equal to the full length of the word, so SLIP cannot be abbreviated: "SLI" is not taken for it.
constexpr u32 kSlipMin = 4;
// Messages of a refused ERRORLOGNAME: the refused name, the name in use.
constexpr u32 kMsgErrorLogNameRefused = 11340;
constexpr u32 kMsgErrorLogInUse = 11341;
// ERRORLOGNAME and OPTFILE longest text.
constexpr size_t kPathMax = OPT_TOKEN_SIZE - 1;

// Guards the public entry points. The rules behind them use the block and the private data without
// testing them again, so a new entry point needs this test too.
bool complete(const optionObject* obj)
{
    return obj != nullptr && obj->privData != nullptr && obj->optionsP != nullptr;
}

// The first token of value into the keyword buffer; 400 when it does not fit.
// *rest (when given) is left behind the token.
int takeToken(const char* value, char* buf, const char** rest = nullptr)
{
    // The length is tested before the copy because a cut token could still look like a valid
    // value. A token of 1,023 bytes fits with its terminator; one of 1,024 is refused. The buffer
    // is emptied then, so the keyword it held on entry is not mistaken for a value.
    if (optTokenBytes(value) >= OPT_TOKEN_SIZE) {
        buf[0] = '\0';
        return BAD;
    }
    char* cursor = const_cast<char*>(value); // GetToken only advances the cursor
    GetToken(&cursor, buf, OPT_TOKEN_SIZE);
    if (rest != nullptr)
        *rest = cursor;
    return RC_OK;
}

// The next quoted token at *cursor into buf of size bytes: 402 for a quoting
// failure, 400 when it does not fit.
int takeQuoted(const char** cursor, char* buf, size_t size)
{
    char* c = const_cast<char*>(*cursor);
    // The caller's cursor moves on whatever the result, so a second call reads what follows the
    // first token. Codes other than the two translated below are passed back unchanged.
    int rc = GetQuotedToken(&c, buf, size);
    *cursor = c;
    if (rc == RC_UNCLOSED_QUOTE)
        return OPT_RC_BAD_QUOTE;
    if (rc == RC_TEXT_TOO_LONG)
        return BAD;
    return rc;
}

// A non-empty token of decimal digits only, read without wrapping. False for
// anything else, also for a number beyond 64 bits.
bool readDigits(const char* token, u64* out)
{
    if (token == nullptr || *token == '\0')
        return false;
    u64 v = 0;
    for (const char* p = token; *p; ++p) {
        // Signs, blanks and decimal points all end here: "-5" and "+5" are refused, while "007"
        // reads as 7.
        if (*p < '0' || *p > '9')
            return false;
        u64 d = (u64)(*p - '0');
        // Tested before the multiplication, since unsigned arithmetic would wrap silently. With v
        // at 1844674407370955161 a next digit of 5 gives exactly the 64-bit maximum and passes;
        // for 6 the limit drops to 1844674407370955160 and the number is refused.
        if (v > (std::numeric_limits<u64>::max() - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

bool isPrefixOf(const char* token, const char* word, u32 minimum) { return Abbrev(token, word, minimum) == 1; }

// Largest value a numeric field of this type holds (0 for non-numeric types).
u64 fieldMax(optValueType held)
{
    switch (held) {
    case kxInt8Type: return (u64)std::numeric_limits<i8>::max();
    case kxUint8Type: return std::numeric_limits<u8>::max();
    case kxInt16Type: return (u64)std::numeric_limits<i16>::max();
    case kxUint16Type: return std::numeric_limits<u16>::max();
    case kxInt32Type: return (u64)std::numeric_limits<i32>::max();
    case kxUint32Type: return std::numeric_limits<u32>::max();
    case kxUint64Type: return std::numeric_limits<u64>::max();
    default: return 0;
    }
}

// The limit comes from the type of the block's field (place.held), not from row->type, which the
// rules use to choose their branch. The two are separate columns of the row, so both must be right
// when a row is added.
bool numberFits(const OptionTableEntry* row, u64 v)
{
    return row->place.offset != OPT_NO_FIELD && v <= fieldMax(row->place.held);
}

// Stores a number the caller has checked with numberFits.
void putNumber(optionBlock* b, const OptionTableEntry* row, u64 v)
{
    // The value is narrowed first and copied with the field's own width, so neighbouring fields of
    // the block stay untouched. The narrowing loses nothing because numberFits has already bounded
    // the value.
    void* f = optFieldAddr(b, row);
    switch (row->place.held) {
    case kxInt8Type: { i8 x = (i8)v; std::memcpy(f, &x, sizeof x); break; }
    case kxUint8Type: { u8 x = (u8)v; std::memcpy(f, &x, sizeof x); break; }
    case kxInt16Type: { i16 x = (i16)v; std::memcpy(f, &x, sizeof x); break; }
    case kxUint16Type: { u16 x = (u16)v; std::memcpy(f, &x, sizeof x); break; }
    case kxInt32Type: { i32 x = (i32)v; std::memcpy(f, &x, sizeof x); break; }
    case kxUint32Type: { u32 x = (u32)v; std::memcpy(f, &x, sizeof x); break; }
    case kxUint64Type: std::memcpy(f, &v, sizeof v); break;
    default: break;
    }
}

// Checks and, when applying, stores a number: 400 when it does not fit the field.
int storeNumber(optionBlock* b, const OptionTableEntry* row, u64 v, u32 apply)
{
    // The fit is tested before apply is looked at, so a check-only call refuses the same numbers
    // as a real store.
    if (!numberFits(row, v))
        return BAD;
    if (apply == 1)
        putNumber(b, row, v);
    return RC_OK;
}

// True when a terminated text of len bytes fits the row's field.
bool textFits(const OptionTableEntry* row, size_t len)
{
    // An array needs room for the terminator as well: one of 8 bytes takes a text of at most 7. A
    // text pointer has no such limit, since its copy is allocated to measure.
    if (row->place.offset == OPT_NO_FIELD)
        return false;
    if (row->place.held == charPtrType)
        return true;
    return row->place.held == charType && len + 1 <= row->place.bytes;
}

// Stores a text in the row's field: a character array receives a terminated
// copy (the caller checked textFits), a text pointer an allocated copy that
// replaces the old one. 0 or 102.
int putText(optionBlock* b, const OptionTableEntry* row, const char* text)
{
    void* f = optFieldAddr(b, row);
    if (row->place.held == charPtrType) {
        // The new copy is made before the old text is released. When memory runs out the option
        // keeps its former value, and the slot is not left pointing at freed memory.
        char* copy = BVT_STRDUP(text);
        if (copy == nullptr)
            return RC_NO_MEMORY;
        char** slot = static_cast<char**>(f);
        if (*slot != nullptr)
            BVT_FREE(*slot);
        *slot = copy;
        return RC_OK;
    }
    size_t len = std::strlen(text);
    std::memcpy(f, text, len);
    static_cast<char*>(f)[len] = '\0';
    return RC_OK;
}

// A character-array row states a size and a text-pointer row states 0. Any other pairing is
// treated as a row that cannot hold text, and the rules that ask refuse it with 400.
bool isTextType(const OptionTableEntry* row)
{
    return (row->type == charType && row->size != 0) || (row->type == charPtrType && row->size == 0);
}

// Advances by whole characters, so the second byte of a multibyte character is not tested as if it
// were a blank. A character size of 0 or less counts as one byte, which keeps the loop moving.
const char* skipSpace(const char* p)
{
    const NlsInfoObject* n = nlsInfo();
    while (*p && n->IsSpace(p))
        p += n->CharSize(p) > 0 ? n->CharSize(p) : 1;
    return p;
}

// ---- Rules ----

int ruleNoneFn(optionBlock* b, const char* value, const OptionTableEntry* row, u32 apply)
{
    if (row->type != charPtrType || row->size != 0)
        return BAD;
    const char* start = skipSpace(value);
    // A value of nothing but white space is accepted and leaves the text stored earlier in place.
    if (*start == '\0')
        return RC_OK;
    // The end of the last character that is not white space.
    const NlsInfoObject* n = nlsInfo();
    const char* end = start;
    // Only trailing white space is dropped. For "  a b  " the end mark moves behind "a", stays
    // there over the inner blank, moves behind "b" and then stops, so "a b" is stored.
    for (const char* p = start; *p;) {
        int step = n->CharSize(p) > 0 ? n->CharSize(p) : 1;
        if (!n->IsSpace(p))
            end = p + step;
        p += step;
    }
    if (apply != 1)
        return RC_OK;
    size_t len = (size_t)(end - start);
    // The value is not terminated at the trimmed end, so the copy is made by length rather than
    // with BVT_STRDUP. As in putText, the old text is released only once the new one exists.
    auto* copy = static_cast<char*>(BVT_MALLOC((long)len + 1));
    if (copy == nullptr)
        return RC_NO_MEMORY;
    std::memcpy(copy, start, len);
    copy[len] = '\0';
    char** slot = static_cast<char**>(optFieldAddr(b, row));
    if (*slot != nullptr)
        BVT_FREE(*slot);
    *slot = copy;
    return RC_OK;
}

// A 32-bit row stores the number the toggle parser returns, while a boolean row reduces it to 1 or
// 0 by comparing it with p1. So p1 and p2 are stored values in the first case and only markers in
// the second.
int ruleToggleFn(optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply)
{
    if (int rc = takeToken(value, kw))
        return rc;
    int v = utilParseToggle(kw, (int)row->p1, (int)row->p2); // upper-cases kw
    if (row->type == kxInt32Type) {
        if (v == UT_TOGGLE_NEITHER) {
            // Only a replace row knows answers beyond the toggle pair. The first letter alone
            // decides, in upper case because the parser has converted the buffer: P stores 1 and A
            // stores 4.
            if (row->transform != transformReplace)
                return BAD;
            if (kw[0] == 'P')
                v = 1; // prompt
            else if (kw[0] == 'A')
                v = 4; // all
            else
                return BAD;
        }
        // A negative toggle value turns into a huge unsigned number here, so the fit test refuses
        // it.
        return storeNumber(b, row, (u64)v, apply);
    }
    if (row->type == kxBoolType) {
        if (v == UT_TOGGLE_NEITHER)
            return BAD;
        return storeNumber(b, row, v == row->p1 ? 1 : 0, apply);
    }
    return BAD;
}

// Despite the rule's name, each of the three transforms below replaces the plain text store with a
// number of its own; only the remaining rows reach the text check at the end.
int ruleNotNullFn(optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply)
{
    switch (row->transform) {
    case transformQuietVerbose:
        if (row->type != kxInt32Type)
            return BAD;
        // The value text is not read: giving the keyword is enough, and the row's p1 says what to
        // store.
        return storeNumber(b, row, (u64)row->p1, apply);
    case transformSchedCompleteAction: {
        if (int rc = takeToken(value, kw))
            return rc;
        StrUpper(kw);
        u64 v;
        // One letter is enough for QUIT, but SHUTDOWN needs four: "SHUT" stores 2 and "SHU" is
        // refused.
        if (isPrefixOf(kw, "QUIT", 1))
            v = 1;
        else if (isPrefixOf(kw, "SHUTDOWN", 4))
            v = 2;
        else
            return BAD;
        return storeNumber(b, row, v, apply);
    }
    case transformSchedMode: {
        if (int rc = takeToken(value, kw))
            return rc;
        StrUpper(kw);
        u64 v;
        // Both words begin with P, so two letters are needed to tell them apart: "PO" stores 1,
        // "PR" stores 2 and "P" alone is refused.
        if (isPrefixOf(kw, "POLLING", 2))
            v = 1;
        else if (isPrefixOf(kw, "PROMPTED", 2))
            v = 2;
        else
            return BAD;
        return storeNumber(b, row, v, apply);
    }
    default:
        break;
    }
    // The token is kept in the case it was typed, unlike the keyword-like values above, which are
    // compared in upper case.
    if (int rc = takeToken(value, kw))
        return rc;
    size_t len = std::strlen(kw);
    // A token longer than the field takes is refused, not cut.
    if (len == 0 || (i64)len > row->p2 || !textFits(row, len))
        return BAD;
    return apply == 1 ? putText(b, row, kw) : RC_OK;
}

// The row's transform settles how the token is laid out in the field, after one length test
// against p1 and p2 that is common to all of them. An empty token passes that test only when p1 is
// 0 or less.
int ruleStringLengthFn(optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply,
                       u32 environment)
{
    if (!isTextType(row))
        return BAD;
    if (int rc = takeToken(value, kw))
        return rc;
    const i64 len = (i64)nlsInfo()->StrLen(kw);
    if (len < row->p1 || len > row->p2)
        return BAD;
    char* f = static_cast<char*>(optFieldAddr(b, row));
    switch (row->transform) {
    case transformNone:
    case transformModeName:
    case transformNoUpper:
        if (!textFits(row, (size_t)len))
            return BAD;
        if (apply != 1)
            return RC_OK;
        // Plain rows are upper-cased and no-upper rows are kept as typed. A mode name is
        // upper-cased unless the environment word has the ENV_KWEL bit. This happens only on a
        // store, so a check leaves the token's case alone.
        if (row->transform == transformNone || (row->transform == transformModeName && !(environment & ENV_KWEL)))
            StrUpper(kw);
        return putText(b, row, kw);
    case transformPlvServerName:
        // The field is blank-padded to eight bytes without a terminator: "abc" becomes "ABC" and
        // five blanks. Code that reads it must go by the fixed width and not use string functions.
        if (row->place.held != charType || row->place.bytes < kPlvNameWidth || (size_t)len > kPlvNameWidth)
            return BAD;
        if (apply == 1) {
            StrUpper(kw);
            std::memset(f, ' ', kPlvNameWidth);
            std::memcpy(f, kw, (size_t)len); // no terminator: the field is exactly the name
        }
        return RC_OK;
    case transformFullSpace:
        // This layout is padded to p2 bytes and then terminated, so the array must hold p2 + 1.
        // With p2 at 8, "abc" becomes "abc", five blanks and a terminator at index 8. The case is
        // kept.
        if (row->place.held != charType || row->p2 < 0 || (u64)row->p2 + 1 > row->place.bytes)
            return BAD;
        if (apply == 1) {
            std::memset(f, ' ', (size_t)row->p2);
            std::memcpy(f, kw, (size_t)len);
            f[row->p2] = '\0';
        }
        return RC_OK;
    default:
        return RC_OK; // other transforms store nothing
    }
}

// A 16-bit row stores its number whatever its transform says; only the wider types look at the
// transform.
int ruleIsDigitFn(optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply)
{
    if (row->type != kxUint16Type && row->type != kxInt32Type && row->type != kxUint64Type)
        return BAD;
    if (int rc = takeToken(value, kw))
        return rc;
    u64 n;
    if (!readDigits(kw, &n))
        return BAD;
    if (row->type == kxUint16Type || row->transform == transformNone)
        return storeNumber(b, row, n, apply);
    if (row->transform != transformFileSize)
        return RC_OK; // stores nothing
    // (n + 1) KB; what a 32-bit confirm size cannot carry is refused.
    if (n >= std::numeric_limits<u32>::max() / kKilobyte)
        return BAD;
    u64 bytes = (n + 1) * kKilobyte;
    if (bytes > std::numeric_limits<u32>::max())
        return BAD;
    return storeNumber(b, row, bytes, apply);
}

// Only a lower bound comes from the row; the upper one is the field's own maximum. A p1 of 0 or
// less sets no lower bound and is kept out of the unsigned comparison, where a negative would turn
// huge.
int ruleMinimumFn(optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply)
{
    if (int rc = takeToken(value, kw))
        return rc;
    u64 n;
    if (!readDigits(kw, &n) || row->type != kxInt32Type)
        return BAD;
    if (row->p1 > 0 && n < (u64)row->p1)
        return BAD;
    return storeNumber(b, row, n, apply);
}

// Is n within p1..p2 taken at the field's range?
bool inRange(const OptionTableEntry* row, u64 n)
{
    // The upper bound is the smaller of p2 and the field's maximum: with p2 at 100000 and an
    // unsigned 16-bit field it is 65535. A negative p2 allows no number at all.
    u64 hi = fieldMax(row->place.held);
    if (row->p2 >= 0 && (u64)row->p2 < hi)
        hi = (u64)row->p2;
    u64 lo = row->p1 > 0 ? (u64)row->p1 : 0;
    return row->p2 >= 0 && n >= lo && n <= hi;
}

// The range applies to the number as typed, before any scaling, so p1 and p2 of a kilobyte row are
// in kilobytes. The scaled result is then tested a second time, against the field, by storeNumber.
int ruleMinMaxFn(optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply)
{
    if (int rc = takeToken(value, kw))
        return rc;
    u64 n;
    if (!readDigits(kw, &n))
        return BAD;
    switch (row->type) {
    case kxInt16Type:
    case kxUint16Type:
    case kxInt32Type:
    case kxUint32Type:
    case kxUint64Type:
        break;
    default:
        return BAD;
    }
    if (!inRange(row, n))
        return BAD;
    switch (row->type) {
    case kxInt16Type:
        return storeNumber(b, row, n, apply);
    case kxUint16Type:
        if (row->transform == transformNone)
            return storeNumber(b, row, n, apply);
        // The speed is rounded down to one of three steps: 14400 stores 9600, 19200 stores itself
        // and 57600 stores 38400. A number below 9600 that the row's range lets through becomes
        // 9600.
        if (row->transform == transformBaudRate)
            return storeNumber(b, row, n < kBaud19200 ? kBaud9600 : n < kBaud38400 ? kBaud19200 : kBaud38400, apply);
        return RC_OK; // stores nothing
    case kxInt32Type:
        // In a signed 32-bit field 2097151 KB is the most that can be stored, as 2147482624 bytes;
        // 2097152 KB would be 2147483648 and is refused.
        if (row->transform == transformKilobyteToByte || row->transform == transformTcpWindowSize)
            return storeNumber(b, row, n * kKilobyte, apply); // n is at most INT32_MAX: no wrap in 64 bits
        return storeNumber(b, row, n, apply);
    default: // u32 and u64: byte sizes stay exact; a product beyond the field is refused
        if (row->transform == transformKilobyteToByte) {
            // A 64-bit field can admit numbers whose product wraps, and storeNumber would then see
            // a small, plausible value. The test therefore has to come before the multiplication.
            if (n > std::numeric_limits<u64>::max() / kKilobyte)
                return BAD;
            return storeNumber(b, row, n * kKilobyte, apply);
        }
        return storeNumber(b, row, n, apply);
    }
}

// Works like the minimum and maximum rule except that 0 passes whatever the bounds are. With p1 at
// 10 and p2 at 100, 0 is taken while 5 and 101 are refused; with a negative p2 only 0 is left.
int ruleDefMinMaxFn(optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply)
{
    if (int rc = takeToken(value, kw))
        return rc;
    u64 n;
    if (!readDigits(kw, &n))
        return BAD;
    if (n != 0 && (row->p1 > 0 && n < (u64)row->p1))
        return BAD;
    if (n != 0 && (row->p2 < 0 || n > (u64)row->p2))
        return BAD;
    if (row->type == kxUint16Type)
        return storeNumber(b, row, n, apply);
    if (row->type != kxInt32Type)
        return BAD;
    if (row->transform != transformTraceFileLength)
        return storeNumber(b, row, n, apply);
    if (n > std::numeric_limits<u64>::max() / kKilobyte)
        return BAD;
    u64 bytes = n * kKilobyte;
    // The store runs first so that a length too large for the field is refused before the trace is
    // told of it.
    if (int rc = storeNumber(b, row, bytes, apply))
        return rc;
    // The trace takes over the new limit at once, but only on a real store. A length of 0 is
    // stored without calling trMaxLen.
    if (apply == 1 && bytes > 0)
        trMaxLen((i32)bytes);
    return RC_OK;
}

int ruleQuotedStringLengthFn(optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply)
{
    if (!isTextType(row))
        return BAD;
    // Both options of a pair share one wait flag, and the option id decides its value: the two ids
    // with the extra N clear it and the other two set it. The option given last therefore decides
    // for its pair.
    if (row->transform == transformScheduleCmd && apply == 1) {
        switch (row->id) {
        case OPT_POSTNSCHEDULECMD: b->waitforPostCmd = 0; break;
        case OPT_POSTSCHEDULECMD: b->waitforPostCmd = 1; break;
        case OPT_PRENSCHEDULECMD: b->waitforPreCmd = 0; break;
        case OPT_PRESCHEDULECMD: b->waitforPreCmd = 1; break;
        default: break;
        }
    }
    const char* cursor = value;
    if (int rc = takeQuoted(&cursor, kw, OPT_TOKEN_SIZE))
        return rc;
    const size_t len = std::strlen(kw);
    if ((i64)len < row->p1 || (i64)len > row->p2)
        return BAD;

    // Handled apart from other texts because an empty quoted command has a meaning of its own. It
    // gets this far only if the row's p1 is 0 or less.
    if (row->transform == transformScheduleCmd) {
        if (len == 0) {
            if (apply == 1)
                b->blockCmd = 1; // the command stored before stays
            return RC_OK;
        }
        if (!textFits(row, len))
            return BAD;
        return apply == 1 ? putText(b, row, kw) : RC_OK;
    }
    if (row->transform == transformPhoneNumber) {
        // Blanks dropped, each comma a pause; refused when it outgrows the field.
        char rebuilt[OPT_PHONE_MAX + 1];
        // "9, 555" becomes "9////////555": the blank goes and the comma grows to eight bytes, 12
        // bytes in all. The p1 and p2 test above saw the text as typed, so the rebuilt length
        // needs its own limit.
        size_t used = 0;
        for (const char* p = kw; *p; ++p) {
            if (*p == ' ')
                continue;
            const char* piece = *p == ',' ? kPhonePause : nullptr;
            size_t pieceLen = piece ? std::strlen(piece) : 1;
            // Tested before every copy, which keeps the last byte of the buffer free for the
            // terminator.
            if (used + pieceLen > OPT_PHONE_MAX)
                return BAD;
            std::memcpy(rebuilt + used, piece ? piece : p, pieceLen);
            used += pieceLen;
        }
        rebuilt[used] = '\0';
        if (!textFits(row, used))
            return BAD;
        return apply == 1 ? putText(b, row, rebuilt) : RC_OK;
    }
    if (!textFits(row, len))
        return BAD;
    return apply == 1 ? putText(b, row, kw) : RC_OK;
}

// Stores a single byte without a terminator, which is why the row must state size 0, where a text
// array states its length. Only the token's first character counts; the rest is ignored.
int ruleAlphaNumericFn(optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply)
{
    if (row->type != charType || row->size != 0 || row->place.held != charType)
        return BAD;
    if (int rc = takeToken(value, kw))
        return rc;
    // Made unsigned so that a byte above 127 does not reach the letter test as a negative number.
    // The zero test covers an empty value, which is refused.
    unsigned char c = (unsigned char)kw[0];
    if (c == 0 || !(nlsInfo()->IsAlpha(c) || (c >= '0' && c <= '9')))
        return BAD;
    if (apply == 1)
        *static_cast<char*>(optFieldAddr(b, row)) = (char)c;
    return RC_OK;
}

// The value is the whole rest of the text, so blanks within or behind the path belong to it.
// Quotes are not removed: a quoted path begins with the quote and is refused. An empty value is
// accepted and changes nothing.
int ruleAbsolutePathFn(optionBlock* b, const char* value, const OptionTableEntry* row, u32 apply)
{
    const char* p = skipSpace(value);
    if (*p == '\0')
        return RC_OK;
    if (*p != '/')
        return BAD;
    size_t len = std::strlen(p);
    // A path longer than the field takes is refused, not cut.
    if ((i64)len > row->p2 || !textFits(row, len))
        return BAD;
    return apply == 1 ? putText(b, row, p) : RC_OK;
}

// The first letter decides, in either case: T stores 0 and P stores 1.
int ruleDialModeFn(optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply)
{
    if (row->type != kxUint16Type)
        return BAD;
    if (int rc = takeToken(value, kw))
        return rc;
    StrUpper(kw);
    if (kw[0] != 'T' && kw[0] != 'P')
        return BAD;
    if (row->transform != transformDialMode)
        return RC_OK;
    return storeNumber(b, row, kw[0] == 'T' ? 0 : 1, apply);
}

int ruleCommMethodFn(optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply,
                     u32 environment)
{
    if (int rc = takeToken(value, kw))
        return rc;
    StrUpper(kw);
    bool slip = false;
    // The table has no SLIP row, so the word is turned into the TCP/IP keyword before the search
    // and remembered in a flag. The token buffer then holds "TCPIP", which is also what the caller
    // finds in it afterwards.
    if (isPrefixOf(kw, kSlipKeyword, kSlipMin)) {
        std::strcpy(kw, optCommMethodTable[0].keyword);
        slip = true;
    }
    for (u32 i = 0; i + 1 < OPT_COMM_METHOD_ROWS; ++i) {
        const optCommMethodEntry& m = optCommMethodTable[i];
        if (!isPrefixOf(kw, m.keyword, m.minAbbrev))
            continue;
        // The first row whose keyword matches settles the outcome, so no later row is tried when
        // its platform mask fails. TOLVANE and QRXCOMM have a mask of 0 and are refused in every
        // environment.
        if ((m.envMask & environment) == 0)
            return BAD; // a method of another platform
        // What is stored is the row's value and not its position: NETBIOS is row 6 but stores 8.
        // The SLIP flag is set only after this store has succeeded.
        if (int rc = storeNumber(b, row, m.value, apply))
            return rc;
        if (apply == 1 && slip)
            b->tcpOverSLIP = 1;
        return RC_OK;
    }
    return BAD;
}

// Reads a number for the format options: a token that does not begin with a
// digit reads as 0; one of digits is its value; digits followed by anything
// else are refused (-1).
i64 formatNumber(const char* token)
{
    if (token[0] < '0' || token[0] > '9')
        return 0;
    u64 n;
    // Digits followed by something else, as in "3x", and numbers above the signed 32-bit range
    // give -1. That lies below the lower limit of all three formats, so the caller's range test
    // refuses it.
    if (!readDigits(token, &n) || n > (u64)std::numeric_limits<i32>::max())
        return -1;
    return (i64)n;
}

// A format takes effect in two places: the option block, and the language object that formats
// output. A check-only call leaves each case before the second part, so nothing visible changes.
int ruleFormatFn(optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply)
{
    if (int rc = takeToken(value, kw))
        return rc;
    const i64 n = formatNumber(kw);
    NlsInfoObject* nls = nlsInfo();
    NlsGlobalObject* msg = getNlsGlobalObjectHandle();
    switch (row->transform) {
    case transformDateFormat:
        if (n < 0 || n > kDateFormatMax)
            return BAD;
        if (int rc = storeNumber(b, row, (u64)n, apply); rc != RC_OK || apply != 1)
            return rc;
        // The block must already hold the new format, since this call reads both formats from it.
        // Passing both keeps the time format as it was.
        nlsSetDateTimeOptions(b->date_format, b->time_format);
        // The slot may be empty; the format is then recorded without a call to it.
        if (nls->setDateFmt)
            nls->setDateFmt(nls);
        msg->dateFormatSet = 1;
        return RC_OK;
    case transformTimeFormat:
        if (n < 0 || n > kTimeFormatMax)
            return BAD;
        if (int rc = storeNumber(b, row, (u64)n, apply); rc != RC_OK || apply != 1)
            return rc;
        nlsSetDateTimeOptions(b->date_format, b->time_format);
        if (nls->setTimeFmt)
            nls->setTimeFmt(nls);
        msg->timeFormatSet = 1;
        return RC_OK;
    case transformNumberFormat:
        // Zero is out of range here, so a token that does not begin with a digit is refused,
        // although the date and time options accept it as format 0.
        if (n < kNumberFormatMin || n > kNumberFormatMax)
            return BAD;
        if (int rc = storeNumber(b, row, (u64)n, apply); rc != RC_OK || apply != 1)
            return rc;
        // The table starts at format 1, hence the subtraction. Format 5 gives a point between
        // thousands and a comma for decimals. The copy of the decimal character has to change
        // along with the original.
        nls->thousandSep = kNumberSeparators[n - 1][0];
        nls->decimalChar = kNumberSeparators[n - 1][1];
        nls->decimalCopy = nls->decimalChar;
        msg->numberFormatSet = 1;
        return RC_OK;
    default:
        return BAD;
    }
}

// IPXSERVERADDRESS (10 bytes) and IPXSOCKET (2 bytes) from hexadecimal text
// of exactly p2 characters.
int ruleIpxFn(optionObject* obj, optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply,
              bool address)
{
    if (row->type != charType || row->p2 <= 0 || row->size != (u32)row->p2)
        return BAD;
    if (int rc = takeToken(value, kw))
        return rc;
    StrUpper(kw);
    const size_t len = std::strlen(kw);
    if ((i64)len != row->p2 || row->transform != transformNone)
        return BAD;
    // A token has at most 1,023 characters, which is 511 full pairs, so half the token size is
    // enough whatever length the row asks for.
    u8 bytes[OPT_TOKEN_SIZE / 2];
    // Each pair of characters gives one byte, the first being the high half: "4001" becomes 0x40
    // and 0x01. A single character that is not hexadecimal refuses the whole value before anything
    // is stored.
    for (size_t i = 0; i < len / 2; ++i) {
        u32 error = 0;
        bytes[i] = opthcpairtouc(obj, kw[2 * i], kw[2 * i + 1], &error);
        if (error)
            return BAD;
    }
    if (len % 2 != 0)
        return BAD;
    if (apply != 1)
        return RC_OK;
    if (address) {
        // The address is split across two fields, the network part first. Their combined size is
        // compared with the converted bytes so that neither copy reads beyond what was converted.
        if (len / 2 != sizeof b->ipxServerNet + sizeof b->ipxServerNode)
            return BAD;
        std::memcpy(b->ipxServerNet, bytes, sizeof b->ipxServerNet);
        std::memcpy(b->ipxServerNode, bytes + sizeof b->ipxServerNet, sizeof b->ipxServerNode);
    } else {
        if (len / 2 != 2)
            return BAD;
        b->ipxServerSock0 = bytes[0];
        b->ipxServerSock1 = bytes[1];
    }
    return RC_OK;
}

// Takes the rest of the text with its case and inner blanks, dropping only the blanks in front.
// Unlike the path rule it stores an empty value too, which clears the command.
int ruleHostCommandFn(optionBlock* b, const char* value, const OptionTableEntry* row, u32 apply)
{
    if (row->type != charType)
        return BAD;
    const char* p = skipSpace(value);
    size_t len = std::strlen(p);
    if ((i64)len > row->p2 || !textFits(row, len))
        return BAD;
    return apply == 1 ? putText(b, row, p) : RC_OK;
}

// The number is in kilobytes and the field in bytes: 32, if below the maximum, is stored as 32768.
// Zero is refused. The maximum itself stores a named constant instead of the product.
int ruleTcpBufferSizeFn(optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply)
{
    if (int rc = takeToken(value, kw))
        return rc;
    u64 n;
    if (!readDigits(kw, &n) || n == 0 || n > OPT_TCPBUFF_MAX_KB)
        return BAD;
    return storeNumber(b, row, n == OPT_TCPBUFF_MAX_KB ? OPT_TCPBUFF_MAX_BYTES : n * kKilobyte, apply);
}

int rulePasswordAccessFn(optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply)
{
    if (int rc = takeToken(value, kw))
        return rc;
    StrUpper(kw);
    u64 v;
    if (isPrefixOf(kw, "PROMPT", 1))
        v = 0;
    else if (isPrefixOf(kw, "GENERATE", 1))
        v = b->virtualMachine == 1 ? 0 : 1; // no stored password for a virtual node name
    else
        return BAD;
    return storeNumber(b, row, v, apply);
}

// Adds through the object's operation slots, then finds the new entry by comparing list heads
// before and after. This works only while the add functions put new entries at the head of a list.
int ruleIncludeExcludeFn(optionObject* obj, optionBlock* b, const char* value, char* kw, u32 line,
                         const OptionTableEntry* row, u32 apply, u8 mark)
{
    const char* cursor = value;
    if (int rc = takeQuoted(&cursor, kw, OPT_TOKEN_SIZE))
        return rc;
    if (nlsInfo()->StrLen(kw) > OPT_PATTERN_MAX)
        return BAD;
    // A check ends here, before any list is touched.
    if (apply == 0)
        return RC_OK;

    if (row->id == OPT_EXCLUDE_DIR || row->id == OPT_EXCLUDE_FS) {
        OptDirExcl** head = row->id == OPT_EXCLUDE_DIR ? &b->dirExList : &b->fsExList;
        OptDirExcl* before = *head;
        OptDirExcl* dfsBefore = b->dfsDirExList;
        auto add = row->id == OPT_EXCLUDE_DIR ? obj->optAddDirExcludeEntry : obj->optAddFsExcludeEntry;
        if (add == nullptr)
            return RC_INVALID_PARM;
        if (int rc = add(obj, kw))
            return rc;
        // The add function may have used the row's own list or the DFS one, so both heads are
        // compared. If neither moved, no entry was added; stamping the head anyway would overwrite
        // the mark of an older statement.
        if (*head != before)
            optStampDirExclEntry(*head, mark);
        else if (b->dfsDirExList != dfsBefore)
            optStampDirExclEntry(b->dfsDirExList, mark);
        return RC_OK;
    }

    // The class name of an include is read before the add, so a quoting
    // failure leaves no entry without it.
    const bool include = row->p1 == 1;
    // Stays empty for an exclude, for which no class name is read and null is passed on below.
    char mcName[OPT_TOKEN_SIZE] = {};
    if (include) {
        if (int rc = takeQuoted(&cursor, mcName, sizeof mcName))
            return rc;
        StrUpper(mcName);
    }
    if (obj->optAddIncludeExcludeEntry == nullptr)
        return RC_INVALID_PARM;
    // Both heads are saved before the add, because its return code does not tell which list grew
    // or whether one grew at all.
    OptInclExcl* before = b->fileInExList;
    OptInclExcl* dfsBefore = b->dfsFileInExList;
    if (int rc = obj->optAddIncludeExcludeEntry(obj, apply, kw, (u8)row->p1, (u8)row->p2))
        return rc;
    OptInclExcl* added = b->fileInExList != before ? b->fileInExList
                         : b->dfsFileInExList != dfsBefore ? b->dfsFileInExList
                                                           : nullptr;
    if (added == nullptr)
        return RC_OK; // dropped as a duplicate: no entry changes
    if (int rc = optStampInclExclEntry(obj, added, mark, line, include ? mcName : nullptr))
        return rc;
    // Reached only when an entry was added and stamped. Duplicates, failures and the directory and
    // file-system excludes have returned before this.
    obj->privData->hitInclExcl = 1;
    return RC_OK;
}

// The words are tested in the order given, so the minimum lengths must keep them apart. "Yes" does
// not imply 1: the file-system rule passes ALL as the first word with the value 0.
int ruleKeywordFn(optionBlock* b, const char* value, char* kw, const OptionTableEntry* row, u32 apply,
                  const char* yesWord, u32 yesMin, u64 yesValue, const char* noWord, u32 noMin, u64 noValue)
{
    if (int rc = takeToken(value, kw))
        return rc;
    StrUpper(kw);
    u64 v;
    if (isPrefixOf(kw, yesWord, yesMin))
        v = yesValue;
    else if (isPrefixOf(kw, noWord, noMin))
        v = noValue;
    else
        return BAD;
    return storeNumber(b, row, v, apply);
}

int ruleErrorLogNameFn(optionBlock* b, const char* value, char* kw, u32 apply)
{
    const char* cursor = value;
    int rc = takeQuoted(&cursor, kw, OPT_TOKEN_SIZE);
    // An unclosed quote is the one failure passed back to the caller. The other bad names are
    // reported and answered with 0, so an unusable log name does not stop the rest of the options.
    if (rc == OPT_RC_BAD_QUOTE)
        return rc;
    if (rc != RC_OK || kw[0] == '\0' || std::strlen(kw) > kPathMax) {
        // Reported and passed over: the error log in force stays.
        nlprintf(kMsgErrorLogNameRefused, rc == RC_OK ? kw : "");
        nlprintf(kMsgErrorLogInUse, b->error_log);
        return RC_OK;
    }
    if (apply != 1)
        return RC_OK;
    static_assert(sizeof b->error_log > kPathMax);
    // The copy includes the terminator and has to precede the reset, which is given the block's
    // field and not the token buffer. The assertion above it guarantees the room.
    std::memcpy(b->error_log, kw, std::strlen(kw) + 1);
    nlResetErrorLogName(b->error_log);
    return RC_OK;
}

int ruleOptFileFn(optionBlock* b, const char* value, char* kw)
{
    const char* cursor = value;
    if (int rc = takeQuoted(&cursor, kw, OPT_TOKEN_SIZE))
        return rc;
    // Tested before the copy, so an empty name leaves the file name already in the block alone.
    if (kw[0] == '\0')
        return BAD;
    static_assert(sizeof b->optFileName > kPathMax);
    std::memcpy(b->optFileName, kw, std::strlen(kw) + 1); // also when only checking
    return RC_OK;
}

} // namespace

// Makes the tests common to all rules and hands over to one function per rule. The keyword buffer
// becomes the rule's token buffer, so the keyword is lost once a rule has read its token; rules
// identify the option by its row instead.
int optGeneralCallBack(optionObject* obj, const char* value, char* keyword, u32 line, const OptionTableEntry* row,
                       u32 apply, u8 mark)
{
    if (!complete(obj) || row == nullptr || keyword == nullptr)
        return RC_INVALID_PARM;
    if (row->rule >= ruleLast)
        return BAD;
    // Every rule but the two that only compute stores into its row's field.
    if (row->place.offset == OPT_NO_FIELD && row->rule != ruleFunction && row->rule != rulePlvServerName)
        return BAD;
    // Spares the rules a null test. A missing value then acts like an empty one: the number rules
    // refuse it, while the rules for free text and paths accept it and store nothing.
    if (value == nullptr)
        value = "";
    optionBlock* b = obj->optionsP;
    // Taken from the object and not from the build constant, so the platform tests in the rules
    // follow what the private data says.
    const u32 env = obj->privData->environment;

    switch (row->rule) {
    case ruleNone: return ruleNoneFn(b, value, row, apply);
    case ruleToggle: return ruleToggleFn(b, value, keyword, row, apply);
    case ruleNotNull: return ruleNotNullFn(b, value, keyword, row, apply);
    case ruleStringLength: return ruleStringLengthFn(b, value, keyword, row, apply, env);
    case ruleIsDigit: return ruleIsDigitFn(b, value, keyword, row, apply);
    case ruleMinimum: return ruleMinimumFn(b, value, keyword, row, apply);
    case ruleMinMax: return ruleMinMaxFn(b, value, keyword, row, apply);
    case ruleDefMinMax: return ruleDefMinMaxFn(b, value, keyword, row, apply);
    case ruleQuotedStringLength: return ruleQuotedStringLengthFn(b, value, keyword, row, apply);
    case ruleAlphaNumeric: return ruleAlphaNumericFn(b, value, keyword, row, apply);
    case ruleAbsolutePath: return ruleAbsolutePathFn(b, value, row, apply);
    case ruleFunction: return BAD;
    case ruleDialMode: return ruleDialModeFn(b, value, keyword, row, apply);
    case ruleCommMethod: return ruleCommMethodFn(b, value, keyword, row, apply, env);
    case ruleFormat: return ruleFormatFn(b, value, keyword, row, apply);
    case ruleIpxAddress: return ruleIpxFn(obj, b, value, keyword, row, apply, true);
    case ruleIpxSocket: return ruleIpxFn(obj, b, value, keyword, row, apply, false);
    case ruleHostCommand: return ruleHostCommandFn(b, value, row, apply);
    case ruleTcpBufferSize: return ruleTcpBufferSizeFn(b, value, keyword, row, apply);
    case rulePasswordAccess: return rulePasswordAccessFn(b, value, keyword, row, apply);
    case ruleIncludeExclude: return ruleIncludeExcludeFn(obj, b, value, keyword, line, row, apply, mark);
    case ruleShortOptForm:
        // Both words begin with S, so two letters are needed: "SH" stores 1 and "ST" stores 0.
        return ruleKeywordFn(b, value, keyword, row, apply, "SHORT", 2, 1, "STANDARD", 2, 0);
    case rulePlvServerName: return BAD;
    case ruleFileSysInfo: return ruleKeywordFn(b, value, keyword, row, apply, "ALL", 1, 0, "LOCAL", 1, 1);
    case ruleErrorLogName: return ruleErrorLogNameFn(b, value, keyword, apply);
    case ruleOptFile: return ruleOptFileFn(b, value, keyword);
    default: return BAD;
    }
}

// Upper-cases the caller's own buffer in place, then copies as much as the field holds. The caller
// must therefore pass writable memory and will find the text changed.
void optSetVerifier(optionObject* obj, char* password)
{
    if (!complete(obj) || password == nullptr)
        return;
    StrUpper(password);
    char* dst = obj->optionsP->curVerifier;
    const size_t room = sizeof obj->optionsP->curVerifier - 1;
    const NlsInfoObject* n = nlsInfo();
    size_t used = 0;
    while (password[used] != '\0') {
        int step = n->CharSize(password + used) > 0 ? n->CharSize(password + used) : 1;
        // Stops at a character boundary: a two-byte character that would start in the last free
        // byte is left out whole, not split. One byte was set aside for the terminator.
        if (used + (size_t)step > room)
            break;
        used += (size_t)step;
    }
    std::memcpy(dst, password, used);
    dst[used] = '\0';
}

// The error flag is only set here and not cleared, so the caller clears it first and can use one
// flag for several calls. A bad character returns 0, the same as the digit "0"; only the flag
// tells them apart.
u8 opthctouc(optionObject*, char ch, u32* error)
{
    if (ch >= '0' && ch <= '9')
        return (u8)(ch - '0');
    if (ch >= 'a' && ch <= 'f')
        return (u8)(ch - 'a' + 10);
    if (ch >= 'A' && ch <= 'F')
        return (u8)(ch - 'A' + 10);
    if (error != nullptr)
        *error = 1;
    return 0;
}

// Collects the errors of both digits in a local flag and reports once. The pair "A" and "3" gives
// 10 * 16 + 3 = 163. With either digit bad the result is 0, and the caller's flag is left
// untouched on success.
u8 opthcpairtouc(optionObject* obj, char high, char low, u32* error)
{
    u32 e = 0;
    u8 h = opthctouc(obj, high, &e);
    u8 l = opthctouc(obj, low, &e);
    if (e) {
        if (error != nullptr)
            *error = 1;
        return 0;
    }
    return (u8)((h << 4) | l);
}

// Hands back the pointer it was given, without a copy, so the result lives only as long as the
// caller's text.
const char* optAddNWServerName(optionObject*, const char* pattern) { return pattern; }
