// Message catalog and print family: owns the message object's instance data
// (cache, output buffer, insert scratch, catalog descriptor, error-log
// name) and nls_mutex. See nlmsg.h for what callers may rely on.
#include "runtime/nlmsg.h"

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <langinfo.h>

#include "runtime/bvtmem.h"
#include "runtime/errlog.h"
#include "runtime/nls.h"
#include "runtime/optaccess.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// Reads messages from a catalog, keeps them as checked records in a cache, and formats them for
// printing, caller buffers and the event log. After an init call has opened the catalog, GetMsg
// finds a record in the ring or has ReadMsg build one through nlRecordFromText, and formatRecord
// joins identifier and body. The ring, the shared buffers and the catalog descriptor live in the
// instance data, which must be installed in nlsGlobalObject first. The print and format calls take
// nls_mutex around lookup and formatting; GetMsg and the ring methods leave locking to their
// callers.
psMutex_t nls_mutex;

namespace {

// catgets default: a result equal to it means the message is missing.
const char* const MISSING_DEFAULT = "GRZ1111M Error retrieving message %d from bvtclientV3.cat.\n";
// Built into the program because it is needed exactly when there is no catalog to read it from.
const char* const NO_CATALOG_TEXT = "GRZ0101E NLInit: Unable to open message repository '%s'.\n";
const char* const NO_RECORD_MEMORY_TEXT =
    "GRZ0109E ReadMsg: Insufficient memory for allocation of message structure.\n";
const char* const NO_API_PREFIX = "GRZ0000X";
// The value catopen returns on failure. It is not zero, so zeroed instance data does not yet mean
// "no catalog".
const nl_catd NO_CATALOG = (nl_catd)-1;

char s_spareLanguageField[NL_LANGUAGE_FIELD_SIZE]; // message path when a caller gives none
// Returned by nlmessage when there is no instance data, and so no outBuffer to return.
char s_missingText[] = "?????";
char s_emptyInsert[] = "";

// Null until instance data is installed and again after nlDestroyInstanceData. The message calls
// test it before they take NlsLock, because the mutex is initialised and destroyed together with
// the instance data.
NlsInstanceData* inst() { return nlsGlobalObject.instData; }

// Holds nls_mutex to the end of the scope, so early returns release it too. Copying is deleted
// because a copy would unlock the mutex a second time.
class NlsLock {
public:
    NlsLock() { psMutexLock(&nls_mutex); }
    ~NlsLock() { psMutexUnlock(&nls_mutex); }
    NlsLock(const NlsLock&) = delete;
    NlsLock& operator=(const NlsLock&) = delete;
};

// Ends the process instead of following a broken link, which could read or free unrelated memory.
[[noreturn]] void cacheCorrupted(const char* what)
{
    std::fprintf(stderr, "Message cache corrupted: %s\n", what);
    std::abort();
}

// Cuts src to size - 1 bytes and ends the field with a zero; a null src gives an empty field. The
// cut counts bytes, not characters: "en_US" in a 4-byte field becomes "en_". The two areas must
// not overlap, because memcpy does the copying.
void copyField(char* dst, size_t size, const char* src)
{
    if (!dst || size == 0)
        return;
    size_t n = src ? std::strlen(src) : 0;
    if (n >= size)
        n = size - 1;
    if (n)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Gives the text to the severity's output callback, or standard output.
void emit(u8 severity, const char* text)
{
    NlsOutputFn fn = severity < NL_SEVERITY_COUNT ? nlsGlobalObject.callbacks[severity] : nullptr;
    if (fn)
        fn(text);
    else
        std::fputs(text, stdout);
}

bool hasErrorLogName(const NlsInstanceData* d) { return d->errorLogName && d->errorLogName[0]; }

// Length of text[0..len) without a character cut off at its end.
size_t wholeCharLength(const char* text, size_t len)
{
    // Steps through the text with mbrlen in the current locale's encoding. In UTF-8, a two-byte
    // character after "a" whose second byte was cut off leaves length 1.
    std::mbstate_t st{};
    size_t i = 0;
    while (i < len) {
        size_t n = std::mbrlen(text + i, len - i, &st);
        if (n == (size_t)-2)
            break; // incomplete character at the end
        // An invalid byte counts as one character and resets the state, so that it does not end
        // the scan; a zero byte also has to count as one, or i would stop advancing.
        if (n == (size_t)-1) {
            st = std::mbstate_t{};
            n = 1;
        } else if (n == 0) {
            n = 1;
        }
        i += n;
    }
    return i;
}

// Result length of an snprintf into room bytes, the text cut at a character
// boundary when it did not fit.
size_t fittedLength(char* dst, size_t room, int written)
{
    // Must come first, since with no room even dst[0] is out of bounds. Otherwise written is the
    // length the whole text would have had: with room 10 and written 25 the buffer holds 9 bytes,
    // and these are then cut back to whole characters.
    if (room == 0)
        return 0;
    if (written < 0) {
        dst[0] = '\0';
        return 0;
    }
    if ((size_t)written < room)
        return (size_t)written;
    size_t len = wholeCharLength(dst, room - 1);
    dst[len] = '\0';
    return len;
}

// ---- Ordered-insert block ----

struct OrderedBlock {
    int n;
    // order is indexed by argument position, the other arrays by the insert's place in the text:
    // order[j] is the insert that takes the j-th argument group.
    u8 order[NL_MAX_INSERTS];
    u8 widthArgs[NL_MAX_INSERTS];
    u8 kind[NL_MAX_INSERTS];
    bool longLong[NL_MAX_INSERTS];
    // Fragments and pieces point into the parsed body, so the body must outlive the block and stay
    // unchanged while it is in use.
    const char* fragment[NL_MAX_INSERTS];
    const char* piece[NL_MAX_INSERTS + 1];
};

// These numbers are stored in the catalog as the valueKind of each insert, so they must agree with
// the ones the catalog generator writes.
enum ValueKind : u8 { VK_TEXT = 0, VK_INT = 1, VK_LONG = 2, VK_DOUBLE = 3 };

// A fragment formats exactly one value of its kind with widthArgs '*'
// arguments in front; anything else would read arguments of other types.
bool fragmentFits(const char* f, u8 widthArgs, u8 kind, bool* longLong)
{
    if (*f != '%')
        return false;
    ++f;
    // The test for the end comes first because strchr also finds the terminating zero of its set,
    // which would carry f past the end of the fragment.
    while (*f && std::strchr("-+ #0'", *f))
        ++f;
    int stars = 0;
    auto widthOrPrecision = [&]() {
        if (*f == '*') {
            ++stars;
            ++f;
        } else {
            while (std::isdigit((unsigned char)*f))
                ++f;
        }
    };
    widthOrPrecision();
    if (*f == '.') {
        ++f;
        widthOrPrecision();
    }
    char len[3] = {};
    int nl = 0;
    while (nl < 2 && (*f == 'h' || *f == 'l' || *f == 'z'))
        len[nl++] = *f++;
    char conv = *f;
    if (conv == '\0')
        return false;
    ++f;
    // The length modifier decides which type must be fetched: h and hh arguments arrive as int, l
    // and z are read as long, ll as long long. "%hhd" therefore passes as VK_INT, while "%ld"
    // passes only as VK_LONG.
    bool shortOrNone = nl == 0 || (nl == 1 && len[0] == 'h') || (nl == 2 && len[0] == 'h' && len[1] == 'h');
    bool longSized = (nl == 1 && (len[0] == 'l' || len[0] == 'z')) || (nl == 2 && len[0] == 'l' && len[1] == 'l');
    bool integer = std::strchr("diouxX", conv) != nullptr;
    bool ok;
    switch (kind) {
    case VK_TEXT:
        ok = conv == 's' && nl == 0;
        break;
    case VK_INT:
        ok = (integer && shortOrNone) || (conv == 'c' && nl == 0);
        break;
    case VK_LONG:
        ok = integer && longSized;
        break;
    case VK_DOUBLE:
        ok = std::strchr("eEfgG", conv) && (nl == 0 || (nl == 1 && len[0] == 'l'));
        break;
    default:
        ok = false;
    }
    if (!ok || stars != widthArgs)
        return false;
    *longLong = nl == 2 && len[0] == 'l';
    // The rest may only hold literal text and "%%".
    for (; *f; ++f) {
        if (*f == '%') {
            if (f[1] != '%')
                return false;
            ++f;
        }
    }
    return true;
}

// Reads the block behind the format byte of body (len bytes, zero bytes
// already restored). false for any count, order byte, descriptor or text
// that is out of range or not terminated within len. The fragments are
// checked against their descriptors unless the block was checked before
// (a cached record is checked once, when it is read).
bool parseOrdered(const char* body, size_t len, OrderedBlock* b, bool checked = false)
{
    // Index 0 is the format byte, so reading starts behind it, at the insert count.
    size_t i = 1;
    if (i >= len)
        return false;
    int n = (u8)body[i++];
    if (n > NL_MAX_INSERTS || i + (size_t)n > len)
        return false;
    b->n = n;
    bool used[NL_MAX_INSERTS] = {};
    for (int j = 0; j < n; ++j) {
        u8 o = (u8)body[i++];
        // Each order byte must name a different insert below n, which makes order a permutation.
        // With a repeated byte one insert would be formatted twice and another would keep whatever
        // its slot in d->inserts held before.
        if (o >= n || used[o])
            return false;
        used[o] = true;
        b->order[j] = o;
    }
    // Hands out the string at i and moves i behind its terminator. The search is bounded by len,
    // so later strlen and snprintf calls on the string stay inside the body.
    auto text = [&](const char** out) {
        const void* end = std::memchr(body + i, '\0', len - i);
        if (!end)
            return false;
        *out = body + i;
        i = (size_t)((const char*)end - body) + 1;
        return true;
    };
    for (int k = 0; k < n; ++k) {
        if (i + 2 > len)
            return false;
        b->widthArgs[k] = (u8)body[i++];
        b->kind[k] = (u8)body[i++];
        if (b->widthArgs[k] > 2 || b->kind[k] > VK_DOUBLE || i >= len || !text(&b->fragment[k]))
            return false;
        // Long values need the fragment's own length modifier.
        if (checked && b->kind[k] != VK_LONG)
            b->longLong[k] = false;
        else if (!fragmentFits(b->fragment[k], b->widthArgs[k], b->kind[k], &b->longLong[k]))
            return false;
    }
    // There is one piece more than there are inserts, for the text before the first and after the
    // last. An empty piece is a lone zero byte.
    for (int k = 0; k <= n; ++k) {
        if (i >= len || !text(&b->piece[k]))
            return false;
    }
    return true;
}

template <typename T>
int formatOne(char* dst, size_t room, const char* fragment, int widthArgs, const int* widths, T value)
{
    // T has to be the type that was fetched with va_arg, because the value goes on through
    // variable arguments again. printf wants the '*' values in front of the value; parseOrdered
    // allows at most two, so the default case is the one with two.
    switch (widthArgs) {
    case 0:
        return std::snprintf(dst, room, fragment, value);
    case 1:
        return std::snprintf(dst, room, fragment, widths[0], value);
    default:
        return std::snprintf(dst, room, fragment, widths[0], widths[1], value);
    }
}

u32 formatOrdered(char* out, size_t outSize, const OrderedBlock& b, va_list args)
{
    // Works in two passes, since arguments can be fetched only in the caller's order. For "%2$s
    // %1$d" with 7 and "abc", order is 1, 0: "7" goes to scratch offset 0 as insert 1, then "abc"
    // to offset 2 as insert 0. The second pass joins pieces and inserts in text order to "abc 7".
    NlsInstanceData* d = inst();
    char* scratch = d->insertScratch;
    size_t used = 0;
    for (int j = 0; j < b.n; ++j) {
        int k = b.order[j];
        int widths[2] = {0, 0};
        for (int a = 0; a < b.widthArgs[k]; ++a)
            widths[a] = va_arg(args, int);
        char* dst = scratch + used;
        size_t room = NL_MSG_BUFFER_SIZE - used;
        int written;
        switch (b.kind[k]) {
        case VK_TEXT:
            written = formatOne(dst, room, b.fragment[k], b.widthArgs[k], widths, va_arg(args, const char*));
            break;
        case VK_INT:
            written = formatOne(dst, room, b.fragment[k], b.widthArgs[k], widths, va_arg(args, int));
            break;
        case VK_LONG:
            if (b.longLong[k])
                written = formatOne(dst, room, b.fragment[k], b.widthArgs[k], widths, va_arg(args, long long));
            else
                written = formatOne(dst, room, b.fragment[k], b.widthArgs[k], widths, va_arg(args, long));
            break;
        default:
            written = formatOne(dst, room, b.fragment[k], b.widthArgs[k], widths, va_arg(args, double));
            break;
        }
        // With the scratch area full the insert becomes empty, but its arguments were already
        // fetched above; skipping them would make the inserts that follow read the wrong ones.
        // used cannot pass the buffer size, since a result takes at most room bytes with its
        // terminator.
        if (room <= 1) {
            d->inserts[k] = s_emptyInsert;
            continue;
        }
        size_t len = fittedLength(dst, room, written);
        d->inserts[k] = dst;
        used += len + 1;
    }
    size_t o = 0;
    bool cut = false;
    // Keeps one byte of out free for the terminator. The first text that does not fit is shortened
    // and sets cut, which ends the joining; the result is then trimmed to whole characters.
    auto append = [&](const char* s) {
        size_t n = std::strlen(s);
        if (o + n >= outSize) {
            n = outSize - 1 - o;
            cut = true;
        }
        std::memcpy(out + o, s, n);
        o += n;
    };
    for (int k = 0; k <= b.n && !cut; ++k) {
        append(b.piece[k]);
        if (k < b.n && !cut)
            append(d->inserts[k]);
    }
    if (cut)
        o = wholeCharLength(out, o);
    out[o] = '\0';
    return (u32)o;
}

// The body formatter behind nlOrderInsert. checked: the body is a cached
// record's, converted and checked when it was read.
u32 insertBody(char* out, size_t outSize, char* body, size_t bodyLength, va_list args, bool checked)
{
    if (!out || outSize == 0)
        return 0;
    out[0] = '\0';
    if (!body || bodyLength == 0)
        return 0;
    // Changes the caller's body in place. This also turns the format byte of an ordered body into
    // 0, which the next test uses to tell ordered from plain.
    if (!checked) {
        for (size_t i = 0; i < bodyLength; ++i) {
            if ((u8)body[i] == NL_ORDERED_MARK)
                body[i] = '\0';
        }
    }
    if (body[0] != '\0') {
        int written = std::vsnprintf(out, outSize, body + 1, args);
        return (u32)fittedLength(out, outSize, written);
    }
    OrderedBlock b;
    // Ordered formatting needs the instance data for its scratch area. Without it, or with a block
    // that cannot be parsed, out stays empty and the result is 0.
    if (!inst() || !parseOrdered(body, bodyLength, &b, checked))
        return 0;
    return formatOrdered(out, outSize, b, args);
}

// ---- Records ----

bool isPrefixed(u8 severity) { return severity >= NL_SEV_K && severity <= NL_SEV_S; }

// A plain format may not store through a pointer. Each conversion is read
// the way the C library reads it, so that no flag or length modifier it
// knows can hide an n: an argument position ("N$"), the flags (with the
// library's I and '), a width and a precision (digits, or '*' with its own
// optional position), the length modifiers (hh h l ll L q j z Z t), then the
// conversion letter. A message with any n conversion is refused.
bool plainFormatSafe(const char* f)
{
    auto skipDigits = [](const char* p) {
        while (std::isdigit((unsigned char)*p))
            ++p;
        return p;
    };
    // A '*' or digits, each '*' with an optional "N$".
    auto skipField = [&](const char* p) {
        if (*p != '*')
            return skipDigits(p);
        ++p;
        const char* q = skipDigits(p);
        return q != p && *q == '$' ? q + 1 : p;
    };
    for (const char* p = std::strchr(f, '%'); p; p = std::strchr(p, '%')) {
        ++p;
        if (*p == '%') {
            ++p;
            continue;
        }
        // Digits behind the % are an argument position only with a '$' after them. In "%12d" p
        // stays on the 1, and skipField reads 12 as the width.
        if (const char* q = skipDigits(p); q != p && *q == '$')
            p = q + 1;
        while (*p && std::strchr("-+ #0'I", *p))
            ++p;
        p = skipField(p);
        if (*p == '.')
            p = skipField(p + 1);
        while (*p && std::strchr("hlLqjzZt", *p))
            ++p;
        // By now p has passed everything that may stand before the letter: in "%-*.3ln" the flag,
        // the '*', the precision and the l are skipped, which leaves the n to be found.
        if (*p == 'n')
            return false;
    }
    return true;
}

// Body of the record: the stored text from the format byte on.
char* recordBody(NlMsgRecord* r) { return r->text + (isPrefixed(r->severity) ? NL_PREFIX_LENGTH : 0); }
size_t recordBodyLength(const NlMsgRecord* r)
{
    // Takes off the same prefix that recordBody skips, so the two have to change together.
    return r->textLength - (isPrefixed(r->severity) ? NL_PREFIX_LENGTH : 0);
}

// Builds the message of r into out: identifier and separator for K to S,
// then the body. Returns the body length; *total is the whole length.
u32 formatRecord(NlMsgRecord* r, char* out, size_t outSize, va_list args, u32* total)
{
    u32 start = 0;
    if (isPrefixed(r->severity)) {
        // The identifier and separator are copied and not used as a format. insertBody ends the
        // text with a zero even when it formats nothing, so out holds a complete string in that
        // case too.
        std::memcpy(out, r->text, NL_PREFIX_LENGTH);
        start = NL_PREFIX_LENGTH;
    }
    u32 body = insertBody(out + start, outSize - start, recordBody(r), recordBodyLength(r), args, true);
    *total = start + body;
    return body;
}

// The logs of a printed or formatted text: the schedule log in scheduler
// mode (when asked), the error log for W and above.
void logCopies(u8 severity, const char* text, bool schedule)
{
    if (schedule && nlsGlobalObject.schedLogMode)
        LogSchedMsg(text);
    if (severity >= NL_SEV_W && hasErrorLogName(inst()))
        LogMsg(text);
}

int printMessage(FILE* stream, bool toCallback, bool logged, u32 msgNo, va_list args)
{
    NlsInstanceData* d = inst();
    if (!d)
        return 0;
    NlsLock lock;
    NlMsgRecord* r = GetMsg(msgNo);
    if (!r)
        return 0;
    u32 total;
    // outBuffer is shared by the message calls, so the lock stays held until the text has reached
    // the logs and the output.
    u32 body = formatRecord(r, d->outBuffer, NL_MSG_BUFFER_SIZE, args, &total);
    if (logged)
        logCopies(r->severity, d->outBuffer, true);
    // For client type ctCLAPI the callback is not used, and a logged message does not go to stdout
    // or stderr. Other streams still get the text, and so does stderr for nlcprintf, which passes
    // logged as false.
    bool api = optAccessClientType() == ctCLAPI;
    if (toCallback) {
        if (!api)
            emit(r->severity, d->outBuffer);
    } else if (stream && !(api && logged && (stream == stdout || stream == stderr))) {
        std::fputs(d->outBuffer, stream);
    }
    // The length leaves out the identifier and separator; a missing message gives 0 and prints
    // nothing.
    return (int)body;
}

// Formats into buffer; W and above also to the error log. -1 when missing.
int formatInto(char* buffer, u32 msgNo, va_list args, u32* body)
{
    NlsInstanceData* d = inst();
    *body = 0;
    if (!d || !buffer)
        return -1;
    NlsLock lock;
    NlMsgRecord* r = GetMsg(msgNo);
    if (!r)
        return -1;
    // The limit passed on is NL_MSG_BUFFER_SIZE, whatever the real size of buffer, so callers must
    // supply at least that much room.
    u32 total;
    *body = formatRecord(r, buffer, NL_MSG_BUFFER_SIZE, args, &total);
    logCopies(r->severity, buffer, false);
    return 0;
}

// Second locale of the catalog search: cut at the first '.', or a
// two-letter language widened to its usual territory.
void secondLocale(const char* locale, char* out, size_t size)
{
    static const char* const widened[][2] = {
        {"Ja", "Ja_JP"}, {"Zh", "Zh_CN"}, {"de", "de_DE"}, {"en", "en_US"}, {"es", "es_ES"}, {"fr", "fr_FR"},
        {"it", "it_IT"}, {"ja", "ja_JP"}, {"ko", "ko_KR"}, {"pt", "pt_BR"}, {"sv", "sv_SE"}, {"zh", "zh_CN"}};
    // "de_DE.UTF-8" becomes "de_DE" and "de" becomes "de_DE". A name cut at the dot is not
    // widened, so "de.UTF-8" gives "de"; "fr_CA" comes out unchanged.
    copyField(out, size, locale);
    if (char* dot = std::strchr(out, '.')) {
        *dot = '\0';
        return;
    }
    if (std::strlen(out) == 2) {
        for (const auto& row : widened) {
            if (std::strcmp(out, row[0]) == 0) {
                copyField(out, size, row[1]);
                return;
            }
        }
    }
}

// installDir/locale/catalog into path; false when it does not fit (the
// path is then not tried: a cut path could name another file).
bool catalogPath(char* path, const char* installDir, const char* locale)
{
    int n = std::snprintf(path, NL_PATH_SIZE, "%s/%s/%s", installDir ? installDir : "", locale, NL_CATALOG_NAME);
    return n > 0 && (size_t)n < NL_PATH_SIZE;
}

bool tryOpen(NlsInstanceData* d, const char* name)
{
    // catopen opens a name with a slash as a path and looks up other names along its search path.
    // On failure d->catalog keeps its value, so callers close and reset the old catalog first.
    nl_catd c = catopen(name, NL_CAT_LOCALE);
    if (c == NO_CATALOG)
        return false;
    d->catalog = c;
    return true;
}

// First byte of a locale separator; dflt when empty, replacement when it is
// a character of several bytes (the field holds one byte).
char separatorOf(const char* text, char dflt, char replacement)
{
    if (!text || !*text)
        return dflt;
    // mblen measures by the current locale's encoding. A thousands separator that takes three
    // bytes in UTF-8, such as a narrow no-break space, becomes a plain blank instead of its first
    // byte.
    if (std::mblen(text, MB_CUR_MAX) > 1)
        return replacement;
    return text[0];
}

} // namespace

// ---- Object and start-up ----

NlsInstanceData* nlNewInstanceData()
{
    auto* d = static_cast<NlsInstanceData*>(BVT_CALLOC(1, (long)sizeof(NlsInstanceData)));
    if (!d)
        return nullptr;
    d->loggingOn = 1;
    d->schedLineStart = 1;
    // Zero would look like an open descriptor and be passed to catclose, so the closed state has
    // to be set explicitly after the zeroed allocation.
    d->catalog = NO_CATALOG;
    psMutexInit(&nls_mutex, nullptr);
    return d;
}

// The order matters: FlushNLSCache finds the ring through the instance data, so it must run before
// that is freed, and the mutex goes last. No other thread may be inside a message call, as the
// lock is not taken here.
void nlDestroyInstanceData()
{
    NlsInstanceData* d = inst();
    if (!d)
        return;
    FlushNLSCache();
    if (d->catalog != NO_CATALOG)
        catclose(d->catalog);
    if (d->errorLogName)
        BVT_FREE(d->errorLogName);
    BVT_FREE(d);
    nlsGlobalObject.instData = nullptr;
    psMutexDestroy(&nls_mutex);
}

namespace {

// The common start of nlinit and nlinitCatalogFile: the code-page flags,
// the language field, the capacity and the error-log name. False when the
// layer was initialised before (only these were updated).
bool beginInit(NlsInstanceData* d, char*& languageField, u32 cacheCapacity, const char* errorLogName)
{
    NlsGlobalObject* g = &nlsGlobalObject;
    bool oemDisplay;
    // The test flags override the client type, and TST_OEMDISPLAY wins when both display flags are
    // on.
    if (trTestVec[TST_OEMDISPLAY].on)
        oemDisplay = true;
    else if (trTestVec[TST_ANSIDISPLAY].on)
        oemDisplay = false;
    else
        oemDisplay = optAccessClientType() <= ctCLAdmin;
    g->oemLogMsgs = trTestVec[TST_OEMLOGMSGS].on ? 1 : 0;
    g->oemRepository = trTestVec[TST_ANSINLSREPOS].on ? 0 : 1;
    g->oemDisplay = oemDisplay ? 1 : 0;

    // languageField is a reference, so the caller's own pointer is replaced and its later copies
    // have a place to go. d->msgPath keeps this pointer, and openCat writes through it, so a
    // caller's field must stay valid as long as the instance data may use it.
    if (!languageField)
        languageField = s_spareLanguageField;
    d->msgPath = languageField;
    d->cacheCapacity = cacheCapacity;
    // A null name leaves the present error-log name as it is.
    nlResetErrorLogName(errorLogName);
    return !d->initialised;
}

// The locale's separators and code set once the C library's locale is set.
void takeLocale()
{
    NlsGlobalObject* g = &nlsGlobalObject;
    if (g->nls) {
        // localeconv, mblen and nl_langinfo all answer for the current locale, so setlocale must
        // have run before this.
        const struct lconv* lc = std::localeconv();
        g->nls->thousandSep = separatorOf(lc ? lc->thousands_sep : nullptr, ',', ' ');
        g->nls->decimalChar = separatorOf(lc ? lc->decimal_point : nullptr, '.', '.');
        g->nls->decimalCopy = g->nls->decimalChar;
    }
    copyField(g->codeSetName, sizeof g->codeSetName, nl_langinfo(CODESET));
}

void endInit(NlsInstanceData* d)
{
    NlsGlobalObject* g = &nlsGlobalObject;
    if (g->nls) {
        g->nls->setDateFmt(g->nls);
        g->nls->setTimeFmt(g->nls);
    }
    // Set only after a catalog was opened, so a failed init can be tried again in full, while a
    // later call after success just updates the settings made in beginInit.
    d->initialised = 1;
}

} // namespace

// Takes the locale from the environment and tries its catalog, then en_US. The locale "C" goes
// straight to en_US. When that fails too, the built-in error text is emitted and
// RC_CATALOG_NOT_OPEN returned.
int nlinit(char* languageField, u32 cacheCapacity, const char* errorLogName, const char* installDir)
{
    NlsGlobalObject* g = &nlsGlobalObject;
    NlsInstanceData* d = inst();
    if (!d)
        return RC_CATALOG_NOT_OPEN;
    if (!beginInit(d, languageField, cacheCapacity, errorLogName))
        return 0;

    std::setlocale(LC_ALL, "");
    takeLocale();
    const char* reported = std::setlocale(LC_MESSAGES, nullptr);
    char locale[NL_LANGUAGE_FIELD_SIZE];
    // Copied because a later setlocale call may overwrite the string that setlocale returned.
    copyField(locale, sizeof locale, (reported && *reported) ? reported : "C");
    copyField(g->msgLocale, sizeof g->msgLocale, locale);
    copyField(languageField, NL_LANGUAGE_FIELD_SIZE, locale);

    bool opened = std::strcmp(locale, "C") != 0 && openCat(installDir, locale) == 0;
    if (!opened) {
        copyField(g->msgLocale, sizeof g->msgLocale, "en_US");
        // A failed openCat has left the path it tried in the language field, so the field is set
        // again. If en_US fails as well, the field, and with it d->msgPath, again holds a path,
        // which the error text below shows.
        copyField(languageField, NL_LANGUAGE_FIELD_SIZE, "en_US");
        if (openCat(installDir, "en_US") != 0) {
            std::snprintf(d->outBuffer, NL_MSG_BUFFER_SIZE, NO_CATALOG_TEXT, d->msgPath);
            emit(NL_SEV_E, d->outBuffer);
            return RC_CATALOG_NOT_OPEN;
        }
    }
    endInit(d);
    return 0;
}

int nlinitCatalogFile(char* languageField, u32 cacheCapacity, const char* errorLogName, const char* locale,
                      const char* catalogFile)
{
    NlsGlobalObject* g = &nlsGlobalObject;
    NlsInstanceData* d = inst();
    if (!d || !locale || !catalogFile || catalogFile[0] != '/')
        return RC_CATALOG_NOT_OPEN;
    if (!beginInit(d, languageField, cacheCapacity, errorLogName))
        return 0;
    // Unlike nlinit this does not call setlocale: separators and code set come from the locale the
    // process already has, and the locale argument is just recorded as a name.
    takeLocale();
    copyField(g->msgLocale, sizeof g->msgLocale, locale);
    copyField(languageField, NL_LANGUAGE_FIELD_SIZE, locale);
    if (d->catalog != NO_CATALOG) {
        catclose(d->catalog);
        d->catalog = NO_CATALOG;
    }
    if (!tryOpen(d, catalogFile)) {
        // On failure the field names the file that could not be opened, cut to the field's size.
        // There is no fallback to another catalog.
        copyField(languageField, NL_LANGUAGE_FIELD_SIZE, catalogFile);
        return RC_CATALOG_NOT_OPEN;
    }
    endInit(d);
    return 0;
}

void nlResetErrorLogName(const char* name)
{
    NlsInstanceData* d = inst();
    if (!name || !d)
        return;
    NlsInfoObject* nls = nlsGlobalObject.nls;
    // The copy is made before the old name is freed, so name may be the stored name itself. If the
    // copy fails, the name becomes null and hasErrorLogName turns off the error-log copies.
    char* copy = nls ? nls->StrDup(name) : BVT_STRDUP(name);
    if (d->errorLogName)
        BVT_FREE(d->errorLogName);
    d->errorLogName = copy;
}

// Undoes the init but keeps the instance data and the mutex, so that nlinit can run again. The
// freed and closed members are reset, because nlDestroyInstanceData would otherwise release them a
// second time.
void nlterm()
{
    NlsInstanceData* d = inst();
    if (!d)
        return;
    if (d->errorLogName)
        BVT_FREE(d->errorLogName);
    d->errorLogName = nullptr;
    d->schedLogStream = nullptr;
    d->initialised = 0;
    if (d->catalog != NO_CATALOG)
        catclose(d->catalog);
    d->catalog = NO_CATALOG;
}

int nlsTerm() { return 0; }

// ---- Catalog and cache ----

int openCat(const char* installDir, const char* locale)
{
    NlsInstanceData* d = inst();
    if (!d || !locale)
        return 2;
    // The old catalog is closed before the search, so a failed call leaves no catalog open. The
    // tries run from exact to general: the locale's own directory, the platform's search path,
    // then the directory of the shortened or widened locale.
    if (d->catalog != NO_CATALOG) {
        catclose(d->catalog);
        d->catalog = NO_CATALOG;
    }
    char path[NL_PATH_SIZE];
    if (catalogPath(path, installDir, locale) && tryOpen(d, path))
        return 0;
    if (tryOpen(d, NL_CATALOG_NAME)) // the platform's catalog search path
        return 0;
    char second[NL_LANGUAGE_FIELD_SIZE];
    secondLocale(locale, second, sizeof second);
    if (catalogPath(path, installDir, second) && tryOpen(d, path))
        return 0;
    // Records the last path built, the one for the second locale, so that nlinit can name it in
    // its error text.
    copyField(d->msgPath ? d->msgPath : s_spareLanguageField, NL_LANGUAGE_FIELD_SIZE, path);
    return 2;
}

// Puts r at the head of a circular list, where the head's prev is the tail. That lets GetMsg reach
// the least recently used record without a walk. A single record links to itself, so null links
// mean "not in the ring".
void AddList(NlMsgRecord* r)
{
    NlsInstanceData* d = inst();
    if (r->next || r->prev)
        cacheCorrupted("a record is added while it is linked");
    NlMsgRecord* head = d->cacheHead;
    if (!head) {
        r->next = r->prev = r;
    } else {
        NlMsgRecord* tail = head->prev;
        if (!tail)
            cacheCorrupted("null link in the ring");
        r->next = head;
        r->prev = tail;
        tail->next = r;
        head->prev = r;
    }
    d->cacheHead = r;
}

// Unlinks r without freeing it; that is left to the caller. Clearing both links matters, because
// AddList aborts on a record that still has them set. If r was the head, the next record becomes
// the head.
void DeleteList(NlMsgRecord* r)
{
    NlsInstanceData* d = inst();
    if (!r->next || !r->prev)
        cacheCorrupted("null link in the ring");
    if (r->next == r) {
        d->cacheHead = nullptr;
    } else {
        r->prev->next = r->next;
        r->next->prev = r->prev;
        if (d->cacheHead == r)
            d->cacheHead = r->next;
    }
    r->next = r->prev = nullptr;
}

void FlushNLSCache()
{
    NlsInstanceData* d = inst();
    if (!d)
        return;
    // DeleteList moves cacheHead on, and sets it to null with the last record, which ends the
    // loop.
    while (NlMsgRecord* r = d->cacheHead) {
        DeleteList(r);
        BVT_FREE(r);
    }
}

void psOEMToAnsi() {}

NlMsgRecord* mbcsReadMsg(u32 msgNo)
{
    NlsInstanceData* d = inst();
    if (!d || d->catalog == NO_CATALOG)
        return nullptr;
    const char* t = catgets(d->catalog, NL_CATALOG_SET, (int)msgNo, MISSING_DEFAULT);
    // catgets returns its default argument when the message is missing. The text is compared as
    // well as the pointer, so an equal text from elsewhere also counts as missing.
    if (!t || t == MISSING_DEFAULT || std::strcmp(t, MISSING_DEFAULT) == 0)
        return nullptr;
    return nlRecordFromText(msgNo, t);
}

// Splits a catalog text into identifier, body and reply, and keeps a checked copy. "GRZ0042E
// text" has its letter at index 7, the separator at 8 and the format byte at 9. The caller owns
// the returned record and frees it with BVT_FREE; null means the message is to be treated as
// missing.
NlMsgRecord* nlRecordFromText(u32 msgNo, const char* t)
{
    NlsInstanceData* d = inst();
    if (!d || !t)
        return nullptr;
    size_t len = std::strlen(t);
    // The severity letter follows the identifier's digits.
    size_t p = 4;
    while (p < len && std::isdigit((unsigned char)t[p]))
        ++p;
    char letter = p < len ? t[p] : '\0';
    if (letter == NL_MISSING_LETTER)
        return nullptr;
    // The letter is tested first because strchr would find a zero at the end of the set and so
    // give a severity for a text that ends too early. The position in NL_SEVERITY_LETTERS is the
    // severity number.
    const char* found = letter ? std::strchr(NL_SEVERITY_LETTERS, letter) : nullptr;
    if (!found) {
        std::fputs("Error determining severity.\n", stdout);
        return nullptr;
    }
    u8 severity = (u8)(found - NL_SEVERITY_LETTERS);
    size_t digits = p - 3;
    // The digit scan began at index 4, so index 3 is checked here. The last condition demands a
    // separator and at least one byte behind it.
    if ((digits != 4 && digits != 5) || !std::isdigit((unsigned char)t[3]) || p + 2 >= len) {
        if (Trace[TR_NLS])
            trPrintf(TR_POS, "Message %u has no readable identifier.\n", msgNo);
        return nullptr;
    }
    // Stored text: from the identifier on (a fifth digit dropped) for K to
    // S, else from the format byte on; the reply characters come off.
    const char* from = isPrefixed(severity) ? t : t + p + 2;
    size_t fromLen = len - (size_t)(from - t);
    // The reply characters follow the body: a mark inside the identifier
    // or the separator is not one (the stored text always keeps them).
    const char* afterId = t + p + 2;
    const char* reply = static_cast<const char*>(std::memchr(afterId, NL_REPLY_MARK, len - (size_t)(afterId - t)));
    size_t keep = reply ? (size_t)(reply - from) : fromLen;
    bool dropDigit = isPrefixed(severity) && digits == 5;
    size_t storedLen = keep - (dropDigit ? 1 : 0);

    auto* r = static_cast<NlMsgRecord*>(BVT_MALLOC((long)(offsetof(NlMsgRecord, text) + storedLen + 1)));
    if (!r) {
        copyField(d->outBuffer, NL_MSG_BUFFER_SIZE, NO_RECORD_MEMORY_TEXT);
        emit(NL_SEV_E, d->outBuffer);
        if (Trace[TR_NLS])
            trPrintf(TR_POS, "%s", NO_RECORD_MEMORY_TEXT);
        return nullptr;
    }
    r->next = r->prev = nullptr;
    r->msgNo = (u16)msgNo;
    r->severity = severity;
    std::memset(r->response, 0, sizeof r->response);
    if (reply)
        copyField(r->response, sizeof r->response, reply + 1);
    // Prefixed records need an identifier of fixed length for recordBody to find the body. For
    // "GRZ12345E" the bytes up to index 2 are kept and index 3 is left out, which stores
    // "GRZ2345E", one byte less than keep.
    if (dropDigit) {
        std::memcpy(r->text, from, 3);
        std::memcpy(r->text + 3, from + 4, keep - 4);
    } else {
        std::memcpy(r->text, from, keep);
    }
    r->text[storedLen] = '\0';
    r->textLength = (u32)storedLen;

    char* body = recordBody(r);
    size_t bodyLen = recordBodyLength(r);
    bool usable;
    if ((u8)body[0] == NL_ORDERED_MARK) {
        // Done once, when the record is built: cached records are then formatted with checked set
        // to true, which skips this conversion and most of the fragment checks.
        for (size_t i = 0; i < bodyLen; ++i) {
            if ((u8)body[i] == NL_ORDERED_MARK)
                body[i] = '\0';
        }
        OrderedBlock b;
        usable = parseOrdered(body, bodyLen, &b);
    } else {
        usable = plainFormatSafe(body + 1);
    }
    if (!usable) {
        if (Trace[TR_NLS])
            trPrintf(TR_POS, "Message %u has a malformed body; it is treated as missing.\n", msgNo);
        BVT_FREE(r);
        return nullptr;
    }
    return r;
}

NlMsgRecord* ReadMsg(u32 msgNo)
{
    NlMsgRecord* r = mbcsReadMsg(msgNo);
    if (r && nlsGlobalObject.oemRepository == 1)
        psOEMToAnsi();
    return r;
}

// The caller must hold nls_mutex and keep it while using the record, because a later miss may free
// it. A hit moves the record to the head, so the tail is the one used longest ago.
NlMsgRecord* GetMsg(u32 msgNo)
{
    NlsInstanceData* d = inst();
    if (!d)
        return nullptr;
    if (Trace[TR_NLS])
        trPrintf(TR_POS, "Searching for message number: %d\n", (int)msgNo);
    // Records hold the number in 16 bits; 65537 would be stored as 1 and could later be found as
    // message 1.
    if (msgNo > 0xFFFF)
        return nullptr;
    u32 count = 0;
    if (NlMsgRecord* r = d->cacheHead) {
        do {
            if (!r->next || !r->prev)
                cacheCorrupted("null link in the ring");
            if (r->msgNo == msgNo) {
                if (r != d->cacheHead) {
                    DeleteList(r);
                    AddList(r);
                }
                if (Trace[TR_NLS])
                    trPrintf(TR_POS, "Found message: %d in cache.\n", (int)msgNo);
                return r;
            }
            ++count;
            r = r->next;
        } while (r != d->cacheHead);
    }
    NlMsgRecord* fresh = ReadMsg(msgNo);
    if (!fresh)
        return nullptr;
    // The new record was read before this, so a missing message pushes nothing out. With capacity
    // 3 and three records cached, the tail goes and the count stays 3; with capacity 0 the ring
    // still holds the one record just read.
    if (count >= d->cacheCapacity && d->cacheHead) {
        NlMsgRecord* tail = d->cacheHead->prev;
        if (Trace[TR_NLS])
            trPrintf(TR_POS, "Deleting message: %d from the cache.\n", (int)tail->msgNo);
        DeleteList(tail);
        BVT_FREE(tail);
    }
    if (Trace[TR_NLS])
        trPrintf(TR_POS, "Adding message: %d to the cache.\n", (int)msgNo);
    AddList(fresh);
    return fresh;
}

u32 nlOrderInsert(char* out, size_t outSize, char* body, size_t bodyLength, va_list args)
{
    // The body is taken as unconverted, so its 0x10 bytes are changed to zeros in the caller's
    // memory. A second call with the same body still works, since its format byte is then already
    // 0.
    return insertBody(out, outSize, body, bodyLength, args, false);
}

// ---- Printing and formatting ----

int nlprintf(u32 msgNo, ...)
{
    va_list args;
    va_start(args, msgNo);
    // Goes to the severity's callback, or to standard output without one, and to the logs.
    int n = printMessage(nullptr, true, true, msgNo, args);
    va_end(args);
    return n;
}

int nlfprintf(FILE* stream, u32 msgNo, ...)
{
    va_list args;
    va_start(args, msgNo);
    // A null stream prints nothing, but the log copies are still made.
    int n = printMessage(stream, false, true, msgNo, args);
    va_end(args);
    return n;
}

int nlcprintf(u32 msgNo, ...)
{
    va_list args;
    va_start(args, msgNo);
    // Writes to stderr without log copies, for API clients as well.
    int n = printMessage(stderr, false, false, msgNo, args);
    va_end(args);
    return n;
}

int nlvsprintf(char* buffer, u32 msgNo, va_list args)
{
    u32 body;
    // For a missing message the buffer is left untouched and the result is 0; otherwise the result
    // is the body length without the identifier.
    formatInto(buffer, msgNo, args, &body);
    return (int)body;
}

int nlsprintf(char* buffer, u32 msgNo, ...)
{
    va_list args;
    va_start(args, msgNo);
    int n = nlvsprintf(buffer, msgNo, args);
    va_end(args);
    return n;
}

int nlMessage(u32 msgNo, char* buffer, ...)
{
    va_list args;
    va_start(args, buffer);
    u32 body;
    int rc = formatInto(buffer, msgNo, args, &body);
    va_end(args);
    // Unlike nlsprintf, a missing message still leaves a text in the buffer, and the return code
    // tells the two cases apart.
    if (rc != 0 && buffer)
        copyField(buffer, NL_MSG_BUFFER_SIZE, NL_MISSING_TEXT);
    return rc;
}

char* nlmessage(u32 msgNo, ...)
{
    NlsInstanceData* d = inst();
    if (!d)
        return s_missingText;
    va_list args;
    va_start(args, msgNo);
    u32 body;
    // The lock is taken inside; the buffer is the object's own.
    if (formatInto(d->outBuffer, msgNo, args, &body) != 0)
        copyField(d->outBuffer, NL_MSG_BUFFER_SIZE, NL_MISSING_TEXT);
    va_end(args);
    // The result is the object's shared buffer: it must not be freed, and the next message that is
    // printed or formatted there overwrites it.
    return d->outBuffer;
}

int nlresponse(u32 msgNo, char* buffer)
{
    if (!inst() || !buffer)
        return -1;
    NlsLock lock;
    NlMsgRecord* r = GetMsg(msgNo);
    if (!r)
        return -1;
    // A message without reply characters gives an empty string and still returns 0; -1 means that
    // the message could not be read.
    copyField(buffer, NL_RESPONSE_SIZE, r->response);
    return 0;
}

void nlapimsg(u32 msgNo, char* buffer)
{
    if (!inst() || !buffer)
        return;
    NlsLock lock;
    NlMsgRecord* r = GetMsg(msgNo);
    if (!r)
        return;
    // Works on the stored text without any arguments: directives and control bytes are dropped,
    // including the marks of an ordered block. A missing message leaves the buffer unchanged.
    const char* s = r->text;
    size_t n = r->textLength;
    const size_t cap = NL_MSG_BUFFER_SIZE - 1;
    size_t o = 0;
    bool hasId = false;
    // A K to S record begins with its identifier. Other records begin at the format byte, so an
    // identifier written in the text itself sits a little further in; without one, the fixed
    // prefix goes in front.
    for (size_t at = 0; at < 3 && at + 3 <= n; ++at)
        hasId = hasId || std::memcmp(s + at, "GRZ", 3) == 0;
    if (!hasId) {
        std::memcpy(buffer, NO_API_PREFIX, 8);
        o = 8;
    }
    size_t i = 0;
    while (i < n) {
        unsigned char c = (unsigned char)s[i];
        bool nextIs = i + 1 < n;
        if (c < 0x20 || c == 0x7f) {
            i += 1;
            continue;
        }
        // Drops a quoted directive such as '%s' with both quotes. The skips are fixed byte counts
        // and may carry i past n, which ends the loop.
        if (c == '\'' && nextIs && s[i + 1] == '%') {
            i += 4;
            continue;
        }
        if (c == '\'' && nextIs && s[i + 1] == '@') {
            i += 6;
            continue;
        }
        if (c == '@') {
            i += 4;
            continue;
        }
        if (c == '%') {
            i += 2;
            continue;
        }
        // Closes the gap a dropped directive leaves: in "file '%s' not found" the blank behind the
        // directive replaces the one before it, giving "file not found". A full stop takes the
        // blank's place in the same way.
        if (o > 0 && buffer[o - 1] == ' ' && (c == '.' || c == ' '))
            --o;
        if (c == '\'' && nextIs && s[i + 1] == '\'') {
            i += 2;
            continue;
        }
        if (o < cap)
            buffer[o++] = (char)c;
        ++i;
    }
    buffer[o] = '\0';
}

// ---- Event log ----

int nlInsertItem(u8** cursor, const u8* limit, i16 kind, u32 number, const char* text)
{
    // Writes one item, its length and kind followed by the data, and moves the cursor behind it.
    // When it does not fit, -1 is returned and neither buffer nor cursor changes. The length
    // counts the head too and has to fit in 16 bits.
    u8* p = *cursor;
    size_t dataLen;
    switch (kind) {
    case NL_ITEM_CHAR: dataLen = 1; break;
    case NL_ITEM_SHORT: dataLen = 2; break;
    case NL_ITEM_LONG: dataLen = 4; break;
    case NL_ITEM_TEXT: dataLen = text ? std::strlen(text) : 0; break;
    default: dataLen = 0; break;
    }
    if (!p || p > limit || (size_t)(limit - p) < NL_ITEM_HEAD + dataLen || NL_ITEM_HEAD + dataLen > 0xFFFF)
        return -1;
    SetTwo(p, (u16)(NL_ITEM_HEAD + dataLen));
    SetTwo(p + 2, (u16)kind);
    u8* data = p + NL_ITEM_HEAD;
    switch (kind) {
    case NL_ITEM_CHAR: data[0] = (u8)number; break;
    case NL_ITEM_SHORT: SetTwo(data, (u16)number); break;
    case NL_ITEM_LONG: SetFour(data, number); break;
    case NL_ITEM_TEXT: if (dataLen) std::memcpy(data, text, dataLen); break;
    // An unknown kind still gets an item, consisting of the head alone, and counts as success.
    default:
        if (Trace[TR_EVENT])
            trPrintf(TR_POS, "nlInsertItem: unsupported type %d\n", (int)kind);
        break;
    }
    *cursor = p + NL_ITEM_HEAD + dataLen;
    return 0;
}

namespace {

u8 eventSeverity(u8 severity)
{
    switch (severity) {
    case NL_SEV_T: return NL_EVTSEV_TEXT;
    case NL_SEV_I: return NL_EVTSEV_INFO;
    case NL_SEV_W: return NL_EVTSEV_WARNING;
    case NL_SEV_E: return NL_EVTSEV_ERROR;
    case NL_SEV_S: return NL_EVTSEV_SEVERE;
    default: return NL_EVTSEV_OTHER;
    }
}

// Items of a plain body from the arguments. Widths ('*') and length
// modifiers consume their arguments as printf does; the item kinds are
// those the server expects. false when an item does not fit.
bool plainItems(const char* f, va_list args, u8** cursor, const u8* limit, u32* count)
{
    static const char* const CONVERSIONS = "cdeEfgGiopsuxX";
    for (const char* p = std::strchr(f, '%'); p; p = std::strchr(p, '%')) {
        ++p;
        if (*p == '%') {
            ++p;
            continue;
        }
        int longs = 0;
        bool sizeT = false, intMax = false, ptrDiff = false, longDouble = false;
        // Skips flags, digits and length modifiers up to the conversion letter, noting what
        // decides the argument's type. Each '*' fetches its int here, in front of the value, as
        // printf does. An h needs no note, since short values arrive as int.
        while (*p && !std::strchr(CONVERSIONS, *p)) {
            switch (*p) {
            case '*': (void)va_arg(args, int); break;
            case 'l': ++longs; break;
            case 'z': sizeT = true; break;
            case 'j': intMax = true; break;
            case 't': ptrDiff = true; break;
            case 'L': longDouble = true; break;
            default: break;
            }
            ++p;
        }
        if (!*p)
            return true;
        char conv = *p++;
        // Counted before the item is written, so the count also includes an item that does not fit
        // and floating-point values, which produce no item.
        ++*count;
        int rc = 0;
        switch (conv) {
        case 'd':
        case 'i':
        case 'o':
        case 'x':
        case 'X':
        case 'u': {
            u64 v;
            if (longs >= 2)
                v = (u64)va_arg(args, long long);
            else if (longs == 1)
                v = (u64)va_arg(args, long);
            else if (sizeT)
                v = (u64)va_arg(args, size_t);
            else if (intMax)
                v = (u64)va_arg(args, intmax_t);
            else if (ptrDiff)
                v = (u64)va_arg(args, ptrdiff_t);
            else
                v = (u64)(u32)va_arg(args, int);
            // A u value keeps its low 16 bits, so 70000 is stored as 4464; the other integer
            // conversions keep the low 32 bits.
            rc = conv == 'u' ? nlInsertItem(cursor, limit, NL_ITEM_SHORT, (u32)(v & 0xFFFF), nullptr)
                             : nlInsertItem(cursor, limit, NL_ITEM_LONG, (u32)v, nullptr);
            break;
        }
        case 'c':
            rc = nlInsertItem(cursor, limit, NL_ITEM_CHAR, (u32)(va_arg(args, int) & 0xFF), nullptr);
            break;
        case 's':
        case 'p':
            rc = nlInsertItem(cursor, limit, NL_ITEM_TEXT, 0, va_arg(args, const char*));
            break;
        default:
            // The value is fetched although no item is written, because the arguments after it
            // would otherwise be read from the wrong place.
            if (longDouble)
                (void)va_arg(args, long double);
            else
                (void)va_arg(args, double);
            break;
        }
        if (rc != 0)
            return false;
    }
    return true;
}

bool orderedItems(const OrderedBlock& b, va_list args, u8** cursor, const u8* limit, u32* count)
{
    *count += (u32)b.n;
    // Items come out in the caller's argument order, not in the order in which the text shows
    // them.
    for (int j = 0; j < b.n; ++j) {
        int k = b.order[j];
        for (int a = 0; a < b.widthArgs[k]; ++a)
            (void)va_arg(args, int);
        int rc = 0;
        switch (b.kind[k]) {
        case VK_TEXT:
            rc = nlInsertItem(cursor, limit, NL_ITEM_TEXT, 0, va_arg(args, const char*));
            break;
        case VK_INT:
            rc = nlInsertItem(cursor, limit, NL_ITEM_LONG, (u32)va_arg(args, int), nullptr);
            break;
        case VK_LONG:
            if (b.longLong[k])
                rc = nlInsertItem(cursor, limit, NL_ITEM_LONG, (u32)va_arg(args, long long), nullptr);
            else
                rc = nlInsertItem(cursor, limit, NL_ITEM_LONG, (u32)va_arg(args, long), nullptr);
            break;
        default:
            std::fputs("found fdouble\n", stdout);
            (void)va_arg(args, double);
            break;
        }
        if (rc != 0)
            return false;
    }
    return true;
}

} // namespace

u16 nlLogPrintf(NlEventRecord* event, u8* buffer, u16 room, va_list args)
{
    NlsInstanceData* d = inst();
    if (!d || !event)
        return 0;
    if (Trace[TR_ENTER])
        trPrintf(TR_POS, "nlLogPrintf(): message %u, flags 0x%x, room %u\n", (unsigned)event->msgNo,
                 (unsigned)event->flags, (unsigned)room);
    NlsLock lock;
    event->textLength = 0;
    event->severity = 0;
    event->insertCount = 0;
    NlMsgRecord* r = GetMsg(event->msgNo);
    if (!r) {
        copyField(d->outBuffer, NL_MSG_BUFFER_SIZE, NL_MISSING_TEXT);
        return 0;
    }
    va_list itemArgs;
    // The arguments are read twice, once for the text and once for the items. The copy has to be
    // made before formatRecord, which uses up args.
    va_copy(itemArgs, args);
    u32 total;
    formatRecord(r, d->outBuffer, NL_MSG_BUFFER_SIZE, args, &total);
    event->textLength = (u16)total;

    u8* cursor = buffer;
    const u8* limit = buffer ? buffer + room : nullptr;
    bool fits = buffer != nullptr;
    if (fits && (event->flags & NL_EVT_ITEMS)) {
        event->severity = eventSeverity(r->severity);
        u32 count = 0;
        char* body = recordBody(r);
        if (body[0] != '\0') {
            fits = plainItems(body + 1, itemArgs, &cursor, limit, &count);
        } else {
            OrderedBlock b;
            fits = parseOrdered(body, recordBodyLength(r), &b, true) && orderedItems(b, itemArgs, &cursor, limit, &count);
        }
        event->insertCount = (u8)(count > 0xFF ? 0xFF : count);
        if (Trace[TR_EVENT])
            trPrintf(TR_POS, "nlLogPrintf(): %u inserts, %ld bytes of items\n", count,
                     (long)(cursor - buffer));
    }
    va_end(itemArgs);
    // The text follows the items without a terminator, and both must fit in room. If they do not,
    // the result is 0 and the outputs below are skipped, although event->textLength already holds
    // the length of the text.
    size_t avail = fits ? (size_t)(limit - cursor) : 0;
    if (!fits || avail < total) {
        if (Trace[TR_ERROR])
            trPrintf(TR_POS, "nlLogPrintf(): msgSize(%d) greater than avail(%d); returning.\n", (int)total,
                     (int)avail);
        return 0;
    }
    std::memcpy(cursor, d->outBuffer, total);
    cursor += total;
    if (Trace[TR_TEST])
        trPrintf(TR_POS, "nlLogPrintf(): %s\n", d->outBuffer);

    // Added after the copy into the caller's buffer, so the event text has no newline while the
    // outputs below do. The size test leaves room for the newline and the terminator.
    if ((event->flags & NL_EVT_NEWLINE) && total + 1 < NL_MSG_BUFFER_SIZE) {
        d->outBuffer[total] = '\n';
        d->outBuffer[total + 1] = '\0';
    }
    if (event->flags & NL_EVT_STDOUT)
        std::fputs(d->outBuffer, stdout);
    if (event->flags & NL_EVT_ERRORLOG)
        LogMsg(d->outBuffer);
    if (nlsGlobalObject.schedLogMode)
        LogSchedMsg(d->outBuffer);
    if (event->flags & NL_EVT_CALLBACK)
        emit(r->severity, d->outBuffer);
    return (u16)(cursor - buffer);
}

// ---- Not called within the system ----

void nlsGetLocale()
{
    // Asks for the current name without changing the locale. "C" or no name gives en_US, the same
    // fallback that nlinit uses.
    const char* name = std::setlocale(LC_MESSAGES, nullptr);
    if (!name || !*name || std::strcmp(name, "C") == 0)
        name = "en_US";
    copyField(nlsGlobalObject.msgLocale, sizeof nlsGlobalObject.msgLocale, name);
}

void SetMsgLoggingMode(u32 value)
{
    if (NlsInstanceData* d = inst())
        d->loggingOn = value;
}
