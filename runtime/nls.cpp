// The national-language information object: locale set-up, code page,
// date and time formats, and the two sets of string operations (single-byte
// on bytes, multi-byte on the characters of the locale's code set).
//
// The multi-byte set decodes with the locale's conversion one character at a
// time and maps a byte that is no valid character to a character of its own
// (NLS_RAW_BYTE_BASE + byte), which encodes back to that byte: file names
// with bytes the locale cannot read pass through every operation unchanged.
// Operations work on the whole text, most of them decoding as they go; the
// few that need a wide copy of an operand (StrStr, the sets of StrSpn,
// StrcSpn, StrpBrk and the delimiters of StrTok) keep it on the stack up to
// NLS_MB_WIDE_CHARS bytes of operand and take a heap buffer beyond.
#include "runtime/nls.h"

#include <cctype>
#include <clocale>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <iconv.h>
#include <langinfo.h>

#include "runtime/bvtmem.h"
#include "runtime/nlsglobal.h"

namespace {

// psEnvInit, psNlsInit, psNlsTerm and nlsInit work on this object directly, whatever pointer a
// caller holds. It has static storage, so destroying it releases only the conversion state.
NlsInfoObject s_nls;      // the process's object
NlsInfoObject s_fallback; // single-byte C-locale object used before start-up
// Both choices are kept outside the object, so the memset in newNlsInfoObject does not reset them.
// setDateFmt and setTimeFmt read them each time they run.
int s_dateFormat = 0;     // DATEFORMAT as the option layer last applied it
int s_timeFormat = 0;     // TIMEFORMAT

constexpr char DEFAULT_DATE_FMT[] = "%m/%d/%Y";
constexpr char DEFAULT_TIME_FMT[] = "%H:%M:%S";
constexpr char DEFAULT_THOUSAND_SEP = ',';
constexpr char DEFAULT_DECIMAL_CHAR = '.';
// copyWholeChars writes a NUL behind the bytes it copies, so one byte of the field is held back
// for it.
constexpr size_t MAX_AMPM_BYTES = NLS_AMPM_SIZE - 1;
constexpr size_t ISSPACE_MAX_BYTES = 6; // bytes IsSpace examines at most
constexpr int MAX_CHAR_BYTES = 4;       // bytes of a character, for StrnCpy's limit

// Copies src into a field of size bytes, cutting it to size - 1 bytes.
void copyField(char* dst, size_t size, const char* src)
{
    // A null src counts as empty, and memcpy is then skipped. size must be at least 1, because
    // size - 1 would wrap at 0. The cut counts bytes and can split a character; copyWholeChars is
    // the variant that does not.
    size_t n = src ? std::strlen(src) : 0;
    if (n >= size)
        n = size - 1;
    if (n)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// The ctype functions are defined only for EOF and the values of an unsigned char. The single-byte
// classification functions check their int argument here before passing it on.
bool validByte(int ch) { return ch >= 0 && ch <= UCHAR_MAX; }

// ---- Decoding helpers of the multi-byte set ----

// Bytes of the character at p (>= 1), 0 at the NUL.
int charLen(const char* p)
{
    // Offering MB_LEN_MAX bytes is no claim that so many exist: nlsDecodeChar stops at the NUL by
    // itself, so the text has to be NUL-terminated. An undecodable byte counts as length 1, which
    // keeps loops built on this moving forward.
    wchar_t wc;
    return nlsDecodeChar(p, MB_LEN_MAX, &wc);
}

// The wide form of a text for one call: on the stack for a text of up to
// NLS_MB_WIDE_CHARS bytes, else on the heap. ok() is false only when
// the heap buffer could not be had; the text is then empty.
class WideText {
public:
    explicit WideText(const char* text)
    {
        buf_ = local_;
        if (!text)
            return;
        size_t bytes = std::strlen(text);
        // Each decoding step uses at least one byte, so a text of NLS_MB_WIDE_CHARS bytes yields
        // at most that many characters and still leaves the last element of local_ for the
        // terminator.
        if (bytes > NLS_MB_WIDE_CHARS) { // characters never outnumber bytes
            heap_ = static_cast<wchar_t*>(BVT_MALLOC((long)((bytes + 1) * sizeof(wchar_t))));
            if (!heap_) {
                ok_ = false;
                // Leaves a terminated empty text behind, so data() stays readable. Callers still
                // have to ask ok(), since an empty set or text would otherwise pass for a real
                // answer.
                local_[0] = 0;
                return;
            }
            buf_ = heap_;
        }
        const char* p = text;
        const char* end = text + bytes;
        wchar_t wc;
        int n;
        // The count of remaining bytes reaches 0 at the end, where nlsDecodeChar returns 0 and
        // ends the loop. One element is stored per decoded character, so an index into buf_ is
        // also a character index into the source; psMBCSStrStr depends on that.
        while ((n = nlsDecodeChar(p, (size_t)(end - p), &wc)) > 0) {
            buf_[len_++] = wc;
            p += n;
        }
        buf_[len_] = 0;
    }
    ~WideText()
    {
        // Only heap_ is owned. buf_ may point at local_ and must not be freed.
        if (heap_)
            BVT_FREE(heap_);
    }
    // A copied buf_ would still point into the other object's local_, and a copied heap_ would be
    // freed twice.
    WideText(const WideText&) = delete;
    WideText& operator=(const WideText&) = delete;

    const wchar_t* data() const { return buf_; }
    size_t size() const { return len_; }
    bool ok() const { return ok_; }
    // wcschr also finds the terminator when asked for 0, so without the first test the end of a
    // text would count as a member of every set.
    bool contains(wchar_t wc) const { return wc != 0 && std::wcschr(buf_, wc) != nullptr; }

private:
    wchar_t local_[NLS_MB_WIDE_CHARS + 1];
    wchar_t* heap_ = nullptr;
    wchar_t* buf_;
    size_t len_ = 0;
    bool ok_ = true;
};

// Address of the character with index chars in text (or its NUL).
char* advanceChars(const char* text, size_t chars)
{
    const char* p = text;
    int n;
    // Stops at the NUL even when characters are still to be counted, so a count beyond the text
    // gives the address of its terminator. psMBCSStrnCat uses this to append a source shorter than
    // n.
    while (chars > 0 && (n = charLen(p)) > 0) {
        p += n;
        --chars;
    }
    return const_cast<char*>(p);
}

// The character the one byte ch stands for.
wchar_t byteChar(int ch)
{
    // Decoded alone, the lead byte of a longer character is incomplete and becomes a raw-byte
    // character. In UTF-8, 0xC3 gives NLS_RAW_BYTE_BASE + 0xC3, which matches only a stray 0xC3 in
    // a text and never the start of a valid character. A ch of 0 gives 0.
    char one[2] = {(char)ch, 0};
    wchar_t wc = 0;
    nlsDecodeChar(one, 1, &wc);
    return wc;
}

// Case mapping in place, one character at a time; a mapped character that
// would need more bytes than the original keeps the original, so the text
// never grows.
char* mbMapCase(char* text, wint_t (*map)(wint_t))
{
    if (!text)
        return text;
    // src reads and dst writes in the same buffer. dst never passes src because no character is
    // written with more bytes than it was read with, so unread text is not overwritten.
    char* src = text;
    char* dst = text;
    wchar_t wc;
    int n;
    while ((n = nlsDecodeChar(src, MB_LEN_MAX, &wc)) > 0) {
        char enc[MB_LEN_MAX];
        int m = -1;
        // Characters standing for raw bytes skip the mapping. m then stays -1 and the byte is
        // copied as it was.
        if ((unsigned)wc < (unsigned)NLS_RAW_BYTE_BASE || (unsigned)wc > (unsigned)NLS_RAW_BYTE_BASE + 0xFF)
            m = nlsEncodeChar((wchar_t)map((wint_t)wc), enc);
        // m is -1 when the mapped character has no encoding in the locale. A 2-byte character
        // whose mapping takes 3 bytes keeps its old form; one whose mapping takes 1 byte is
        // replaced, and dst falls one byte behind src. Both copies use memmove because the ranges
        // can then overlap.
        if (m > 0 && m <= n) {
            std::memmove(dst, enc, (size_t)m);
            dst += m;
        } else {
            std::memmove(dst, src, (size_t)n);
            dst += n;
        }
        src += n;
    }
    *dst = '\0';
    return text;
}

// ---- Library functions of the single-byte set, with the slots' types ----

size_t libStrLen(const char* t) { return std::strlen(t); }
// These wrappers hand their pointers straight to the C library, so a null pointer is not allowed
// here, while many functions of the multi-byte set accept one.
char* libStrCat(char* d, const char* s) { return std::strcat(d, s); }
char* libStrnCat(char* d, const char* s, size_t n) { return std::strncat(d, s, n); }
char* libStrCpy(char* d, const char* s) { return std::strcpy(d, s); }
// n counts bytes here but characters in psMBCSStrnCpy. strncpy fills the rest of the n bytes with
// NULs and writes no NUL when src has n bytes or more.
char* libStrnCpy(char* d, const char* s, size_t n) { return std::strncpy(d, s, n); }
int libStrCmp(const char* a, const char* b) { return std::strcmp(a, b); }
int libStrnCmp(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }
// C++ overloads strchr, strrchr, strpbrk and strstr on const, while a slot has one signature that
// takes const text and returns a plain pointer; hence the casts.
char* libStrChr(const char* t, int c) { return const_cast<char*>(std::strchr(t, c)); }
char* libStrrChr(const char* t, int c) { return const_cast<char*>(std::strrchr(t, c)); }
size_t libStrSpn(const char* t, const char* s) { return std::strspn(t, s); }
size_t libStrcSpn(const char* t, const char* s) { return std::strcspn(t, s); }
char* libStrpBrk(const char* t, const char* s) { return const_cast<char*>(std::strpbrk(t, s)); }
char* libStrStr(const char* t, const char* s) { return const_cast<char*>(std::strstr(t, s)); }
char* libStrTok(char* t, const char* d) { return std::strtok(t, d); }

// Both branches assign the same slots. A slot added to only one of them would keep its former
// value, or the null left by newNlsInfoObject, for the other kind. Any kind other than
// NLS_KIND_MBCS gets the single-byte set.
void installSet(NlsInfoObject* o, u32 kind)
{
    if (kind == NLS_KIND_MBCS) {
        // StrLen counts bytes in this set too, just as StrLenInByte does; only StrLenInChar counts
        // characters.
        o->StrLen = psMBCSStrLen;
        o->StrLenInByte = psMBCSStrLenInByte;
        o->StrLenInChar = psMBCSStrLenInChar;
        o->StrIsEmpty = psMBCSStrIsEmpty;
        o->StrCat = psMBCSStrCat;
        o->StrnCat = psMBCSStrnCat;
        o->StrCpy = psMBCSStrCpy;
        o->StrnCpy = psMBCSStrnCpy;
        o->StrCmp = psMBCSStrCmp;
        o->StrnCmp = psMBCSStrnCmp;
        o->StrChr = psMBCSStrChr;
        o->StrrChr = psMBCSStrrChr;
        o->StrSpn = psMBCSStrSpn;
        o->StrcSpn = psMBCSStrcSpn;
        o->StrpBrk = psMBCSStrpBrk;
        o->StrStr = psMBCSStrStr;
        o->StrTok = psMBCSStrTok;
        o->StrDup = psMBCSStrDup;
        o->StriCmp = psMBCSStriCmp;
        o->NlsStrUpper = psMBCSStrUpper;
        o->NlsStrLower = psMBCSStrLower;
        o->CharAdv = psMBCSCharAdv;
        o->CharBack = psMBCSCharBack;
        o->CharSize = psMBCSCharSize;
        o->IsSpace = psMBCSIsSpace;
        o->IsSBCSStr = psMBCSIsSBCSStr;
        o->InitCS = psMBCSInitCS;
        o->CSSpace = psMBCSCSSpace;
        o->GetcType = psMBCSGetcType;
        o->IsAlpha = psMBCSIsAlpha;
        o->IsLower = psMBCSIsLower;
        o->IsUpper = psMBCSIsUpper;
        o->ToLower = psMBCSToLower;
        o->ToUpper = psMBCSToUpper;
    } else {
        o->StrLen = libStrLen;
        o->StrLenInByte = libStrLen;
        o->StrLenInChar = libStrLen;
        o->StrIsEmpty = psSBCSStrIsEmpty;
        o->StrCat = libStrCat;
        o->StrnCat = libStrnCat;
        o->StrCpy = libStrCpy;
        o->StrnCpy = libStrnCpy;
        o->StrCmp = libStrCmp;
        o->StrnCmp = libStrnCmp;
        // The two single-byte kinds differ in these two slots alone. The library versions find the
        // terminator of an empty text when asked for 0 and accept no null; the psSBCS versions
        // return null for an empty or null text.
        if (kind == NLS_KIND_SBCS_LIBCHR) {
            o->StrChr = libStrChr;
            o->StrrChr = libStrrChr;
        } else {
            o->StrChr = psSBCSStrChr;
            o->StrrChr = psSBCSStrrChr;
        }
        o->StrSpn = libStrSpn;
        o->StrcSpn = libStrcSpn;
        o->StrpBrk = libStrpBrk;
        o->StrStr = libStrStr;
        o->StrTok = libStrTok;
        o->StrDup = psSBCSStrDup;
        o->StriCmp = psSBCSStriCmp;
        o->NlsStrUpper = psSBCSStrUpper;
        o->NlsStrLower = psSBCSStrLower;
        o->CharAdv = psSBCSCharAdv;
        o->CharBack = psSBCSCharBack;
        o->CharSize = psSBCSCharSize;
        o->IsSpace = psSBCSIsSpace;
        o->IsSBCSStr = psSBCSIsSBCSStr;
        o->InitCS = psSBCSInitCS;
        o->CSSpace = psSBCSCSSpace;
        o->GetcType = psSBCSGetcType;
        o->IsAlpha = psSBCSIsAlpha;
        o->IsLower = psSBCSIsLower;
        o->IsUpper = psSBCSIsUpper;
        o->ToLower = psSBCSToLower;
        o->ToUpper = psSBCSToUpper;
    }
}

// Stores the two function pointers only. The format fields are filled when a caller runs the
// setters through them.
void installFormatSetters(NlsInfoObject* o)
{
    o->setDateFmt = setDateFmt;
    o->setTimeFmt = setTimeFmt;
}

// One separator byte from the locale's text: the default when it is empty,
// replacement when it is a character of more than one byte (the field holds
// one byte; a lone lead byte would corrupt every number printed).
char separatorFrom(const char* text, char dflt, char replacement)
{
    // charLen looks at the first character in the current locale, so setlocale must have run
    // before. In a UTF-8 locale a no-break space as thousands separator takes 2 bytes, and
    // psEnvInit then gets the ' ' it passes as replacement.
    if (!text || !*text)
        return dflt;
    if (charLen(text) > 1)
        return replacement;
    return text[0];
}

// Copies at most maxBytes bytes of whole characters of src into dst.
void copyWholeChars(char* dst, const char* src, size_t maxBytes)
{
    // dst needs maxBytes + 1 bytes. With maxBytes 4 and a text of 3-byte characters, the first
    // brings used to 3, the second would need 6, and so one character is copied.
    size_t used = 0;
    int n;
    while (src && (n = charLen(src + used)) > 0 && used + (size_t)n <= maxBytes)
        used += (size_t)n;
    if (used)
        std::memcpy(dst, src, used);
    dst[used] = '\0';
}

// Format check shared by the date and time rules: scans directives, each a
// '%' and an accepted letter followed by at most one separator, and records
// the letters (at most maxLetters). Returns the count.
int scanDirectives(const char* text, const char* letters, int maxLetters, char* found)
{
    int count = 0;
    const char* p = text;
    // The test for '\0' is needed because strchr finds the terminator of letters too, so a lone
    // '%' at the end would otherwise pass as a directive.
    while (count < maxLetters && p[0] == '%' && p[1] != '\0' && std::strchr(letters, p[1])) {
        found[count++] = p[1];
        p += 2;
        // One byte is skipped here whatever it is. "%m/%d/%Y" gives m, d and Y with count 3, while
        // in "%m%d%Y" the second '%' is taken as the separator and the scan ends with count 1.
        if (*p != '\0')
            ++p; // the separator
    }
    return count;
}

} // namespace

// ---- Object lifecycle and locale set-up ----

NlsInfoObject* nlsInfo()
{
    NlsInfoObject* o = getNlsGlobalObjectHandle()->nls;
    if (o)
        return o;
    // The initialiser of a function-local static runs once, even when several threads arrive
    // together. Later calls get the same filled object, and as soon as the global object has its
    // own nls pointer that one is returned instead.
    static NlsInfoObject* fallback = [] {
        NlsInfoObject* f = &s_fallback;
        f->csKind = NLS_KIND_SBCS;
        copyField(f->localeName, sizeof f->localeName, "C");
        copyField(f->codeSetName, sizeof f->codeSetName, "646");
        copyField(f->language, sizeof f->language, "C");
        f->codePage = NLS_CP_ASCII;
        f->thousandSep = DEFAULT_THOUSAND_SEP;
        f->decimalChar = f->decimalCopy = DEFAULT_DECIMAL_CHAR;
        copyField(f->dateFmt, sizeof f->dateFmt, DEFAULT_DATE_FMT);
        copyField(f->timeFmt, sizeof f->timeFmt, DEFAULT_TIME_FMT);
        // Index 2 lies behind the '%' and the letter of the first directive: "%m/%d/%Y" gives '/'.
        f->dateSep = DEFAULT_DATE_FMT[2];
        f->timeSep = DEFAULT_TIME_FMT[2];
        installFormatSetters(f);
        installSet(f, NLS_KIND_SBCS);
        return f;
    }();
    return fallback;
}

NlsInfoObject* newNlsInfoObject()
{
    // Has to come before the memset, which would wipe the only pointer to the conversion state and
    // its open descriptors.
    psNlsTerm(); // a state left by an earlier object is not leaked
    std::memset(&s_nls, 0, sizeof s_nls);
    return &s_nls;
}

// psEnvInit must run first: it stores the code set name from which psNlsInit chooses the code
// page, and it returns the kind that installSet needs. Both helpers fill s_nls, so object is
// expected to be the pointer from newNlsInfoObject.
int initNlsInfoObject(NlsInfoObject* object)
{
    if (object) {
        object->csKind = psEnvInit();
        installFormatSetters(object);
        installSet(object, object->csKind);
    }
    psNlsInit();
    return 0;
}

void destroyNlsInfoObject(NlsInfoObject* object)
{
    if (object && object->convState)
        psNlsTerm();
}

// Reinstalls the operations for the kind already stored in the object, without looking at the
// environment again.
void nlsInit() { installSet(&s_nls, s_nls.csKind); }

char* nlsMapCodeSetName(const char* platformName, char* out, size_t outSize)
{
    if (!out || outSize == 0)
        return out;
    const char* name = platformName ? platformName : "";
    char mapped[NLS_NAME_SIZE];
    size_t len = std::strlen(name);
    if (std::strncmp(name, "ISO-8859-", 9) == 0 && len < sizeof mapped) {
        // System V spells the ISO 8859 parts without the first hyphen.
        std::memcpy(mapped, "ISO", 3);
        // Copies from the second digit group's left edge on, NUL included: "ISO-8859-1" has length
        // 10, so 7 bytes, "8859-1" and its NUL, go behind "ISO" and give "ISO8859-1". That is the
        // spelling psNlsInit compares with.
        std::memcpy(mapped + 3, name + 4, len - 4 + 1);
        name = mapped;
    } else if (std::strcmp(name, "ANSI_X3.4-1968") == 0) {
        name = "646"; // ISO 646, the 7-bit set
    } else if (len >= 3 && std::strcmp(name + len - 3, "850") == 0) {
        // Only the last three characters are compared, so "CP850" and "IBM850" both end up as the
        // one name that psNlsInit recognises.
        name = "NUV-850"; // the PC multilingual Latin 1 set under any prefix
    }
    copyField(out, outSize, name);
    return out;
}

// Reads the locale of the environment into s_nls and returns the kind of operation set it needs;
// the caller stores that kind and installs the set. setlocale has to come first, because
// localeconv, nl_langinfo, MB_CUR_MAX and charLen all answer for the locale in force. If the
// environment names a locale that is not available, setlocale changes nothing and the earlier
// locale is read.
u32 psEnvInit()
{
    NlsInfoObject* o = &s_nls;
    std::setlocale(LC_ALL, "");

    const struct lconv* lc = std::localeconv();
    // The C locale has an empty thousands separator and so gets ','. A separator of several bytes
    // becomes a blank here, but a decimal point of several bytes becomes '.', since a blank would
    // break a number in two.
    o->thousandSep = separatorFrom(lc ? lc->thousands_sep : nullptr, DEFAULT_THOUSAND_SEP, ' ');
    o->decimalChar = separatorFrom(lc ? lc->decimal_point : nullptr, DEFAULT_DECIMAL_CHAR,
                                   DEFAULT_DECIMAL_CHAR);
    o->decimalCopy = o->decimalChar;

    nlsMapCodeSetName(nl_langinfo(CODESET), o->codeSetName, sizeof o->codeSetName);
    // With a null second argument setlocale only reports the current name and changes nothing.
    const char* locale = std::setlocale(LC_MESSAGES, nullptr);
    copyField(o->localeName, sizeof o->localeName, (locale && *locale) ? locale : "C");

    copyField(o->language, sizeof o->language, o->localeName);
    // "de_DE.UTF-8" becomes "de_DE". The comparisons below need the whole string to match, so a
    // name with an '@' modifier and no dot is left as it is and matches none of them.
    if (char* dot = std::strchr(o->language, '.'))
        *dot = '\0';
    if (std::strcmp(o->language, "ja") == 0)
        copyField(o->language, sizeof o->language, "ja_JP");
    else if (std::strcmp(o->language, "zh") == 0)
        copyField(o->language, sizeof o->language, "zh_CN");

    // Matching is case-sensitive, and a hit selects the multi-byte set without asking MB_CUR_MAX.
    static const char* const multiByteLanguages[] = {"ja_JP", "zh_CN", "zh_TW", "ko_KR", "Ja_JP", "Zh_TW"};
    for (const char* lang : multiByteLanguages) {
        if (std::strcmp(o->language, lang) == 0)
            return NLS_KIND_MBCS;
    }
    // Has to stay ahead of the MB_CUR_MAX test, which would choose the multi-byte set whenever
    // this locale's code set has characters of more than one byte.
    if (std::strcmp(o->language, "Zh_CN") == 0)
        return NLS_KIND_SBCS_LIBCHR;
    // Any other locale whose code set has characters of more than one byte
    // (UTF-8 above all, whatever the language) takes the multi-byte set, so
    // that lengths, cuts and patterns count characters, not bytes.
    if (MB_CUR_MAX > 1)
        return NLS_KIND_MBCS;
    return NLS_KIND_SBCS;
}

// Derives the code page from the code set name that psEnvInit stored; names other than the two
// tested, UTF-8 among them, get NLS_CP_ASCII. Returns -1 when there is no memory for the
// conversion state, with the code page already set.
int psNlsInit()
{
    NlsInfoObject* o = &s_nls;
    if (std::strcmp(o->codeSetName, "ISO8859-1") == 0)
        o->codePage = NLS_CP_LATIN1;
    else if (std::strcmp(o->codeSetName, "NUV-850") == 0)
        o->codePage = NLS_CP_PC_LATIN1;
    else
        o->codePage = NLS_CP_ASCII;

    // A state that exists is kept, so a repeated call does not lose descriptors that are already
    // open.
    if (!o->convState) {
        o->convState = static_cast<NlsConvState*>(BVT_MALLOC((long)sizeof(NlsConvState)));
        if (!o->convState)
            return -1;
        // All bits set equals (iconv_t)-1, the value iconv_open returns on failure, and marks a
        // slot with no open descriptor. psNlsTerm tests for it before closing.
        for (void*& cd : o->convState->cd)
            cd = reinterpret_cast<void*>(~(uintptr_t)0);
    }
    return 0;
}

// May be called repeatedly: the pointer is cleared after the release, so a second call finds
// nothing to do. The descriptors must be closed before the block holding them is freed.
int psNlsTerm()
{
    NlsInfoObject* o = &s_nls;
    if (o->convState) {
        for (void*& cd : o->convState->cd) {
            if (cd != nullptr && cd != reinterpret_cast<void*>(~(uintptr_t)0))
                iconv_close(static_cast<iconv_t>(cd));
        }
        BVT_FREE(o->convState);
        o->convState = nullptr;
    }
    return 0;
}

// ---- Date and time formats ----

void nlsSetDateTimeOptions(int dateFormat, int timeFormat)
{
    // The values are stored without a range check, and existing format strings do not change until
    // setDateFmt and setTimeFmt run again.
    s_dateFormat = dateFormat;
    s_timeFormat = timeFormat;
}

void nlsGetDateTimeOptions(int* dateFormat, int* timeFormat)
{
    if (dateFormat)
        *dateFormat = s_dateFormat;
    if (timeFormat)
        *timeFormat = s_timeFormat;
}

void setDateFmt(NlsInfoObject* object)
{
    if (!object)
        return;
    // Entry 0 is a placeholder, because choice 0 takes the locale's format. Choice 4, for example,
    // gives "%d.%m.%Y" and the separator '.'.
    static const char* const fixed[] = {nullptr, "%m/%d/%Y", "%d-%m-%Y", "%Y-%m-%d", "%d.%m.%Y", "%Y.%m.%d"};
    int choice = s_dateFormat;
    if (choice == 0) {
        const char* localeFmt = nl_langinfo(D_FMT);
        copyField(object->dateFmt, sizeof object->dateFmt,
                  validateDateFmtStr(localeFmt) ? localeFmt : DEFAULT_DATE_FMT);
    } else if (choice > 0 && choice < (int)(sizeof fixed / sizeof fixed[0])) {
        copyField(object->dateFmt, sizeof object->dateFmt, fixed[choice]);
    }
    // Every format set above starts with '%' and a letter, so index 2 is its first separator. A
    // choice outside the table leaves dateFmt alone, and the separator is then read again from the
    // old format.
    object->dateSep = object->dateFmt[2];
}

void setTimeFmt(NlsInfoObject* object)
{
    if (!object)
        return;
    static const char* const fixed[] = {nullptr, "%H:%M:%S", "%H,%M,%S", "%H.%M.%S", "%I:%M:%S%p"};
    constexpr int TWELVE_HOUR_CHOICE = 4;
    // Cleared first, so markers from an earlier 12-hour setting do not remain. This also happens
    // for a choice outside the table, which leaves timeFmt unchanged.
    object->amStr[0] = '\0';
    object->pmStr[0] = '\0';
    int choice = s_timeFormat;
    if (choice == 0) {
        const char* localeFmt = nl_langinfo(T_FMT);
        if (validateTimeFmtStr(localeFmt)) {
            // Copied before nl_langinfo is called again, since a later call may overwrite the text
            // localeFmt points to.
            copyField(object->timeFmt, sizeof object->timeFmt, localeFmt);
            copyWholeChars(object->amStr, nl_langinfo(AM_STR), MAX_AMPM_BYTES);
            copyWholeChars(object->pmStr, nl_langinfo(PM_STR), MAX_AMPM_BYTES);
        } else {
            copyField(object->timeFmt, sizeof object->timeFmt, DEFAULT_TIME_FMT);
        }
    } else if (choice > 0 && choice < (int)(sizeof fixed / sizeof fixed[0])) {
        copyField(object->timeFmt, sizeof object->timeFmt, fixed[choice]);
        // The fixed 12-hour format uses the English markers whatever the locale; only choice 0
        // takes the locale's own.
        if (choice == TWELVE_HOUR_CHOICE) {
            copyField(object->amStr, sizeof object->amStr, "AM");
            copyField(object->pmStr, sizeof object->pmStr, "PM");
        }
    }
    object->timeSep = object->timeFmt[2];
}

// Accepts a format with month, day and year once each, in any order. The length limit guarantees
// that copyField will not cut an accepted format.
int validateDateFmtStr(const char* text)
{
    if (!text || std::strlen(text) >= NLS_FMT_SIZE)
        return 0;
    char found[3];
    int count = scanDirectives(text, "mdyY", 3, found);
    // Must come before the loop, which reads all three elements of found; with fewer directives
    // some of them were never written.
    if (count != 3)
        return 0;
    int m = 0, d = 0, y = 0;
    for (char c : found) {
        if (c == 'm')
            ++m;
        else if (c == 'd')
            ++d;
        else
            ++y; // y or Y
    }
    // "%d/%d/%Y" also has three directives, but ends with d 2 and m 0 and is refused.
    return (m == 1 && d == 1 && y == 1) ? 1 : 0;
}

// Accepts one hour (H or I), one minute and one second in any order, with p allowed only in fourth
// place after a 12-hour hour. "%I:%M:%S %p" passes and "%H:%M:%S %p" does not. A shorthand such as
// "%T" yields no directives at all, so setTimeFmt falls back to its default.
int validateTimeFmtStr(const char* text)
{
    if (!text || std::strlen(text) >= NLS_FMT_SIZE)
        return 0;
    char found[4];
    int count = scanDirectives(text, "HIMSp", 4, found);
    bool h = false, i = false, m = false, s = false, p = false;
    for (int k = 0; k < count; ++k) {
        switch (found[k]) {
        case 'H':
            if (h || i)
                return 0;
            h = true;
            break;
        case 'I':
            if (h || i)
                return 0;
            i = true;
            break;
        case 'M':
            if (m)
                return 0;
            m = true;
            break;
        case 'S':
            if (s)
                return 0;
            s = true;
            break;
        case 'p':
            // k counts from 0, so 3 is the fourth directive.
            if (k != 3 || !i)
                return 0;
            p = true;
            break;
        }
    }
    if (!(h || i) || !m || !s)
        return 0;
    return (count < 4 || p) ? 1 : 0;
}

// ---- UCS-2 through the object's code page ----

int psLocalToUcs(const u8* in, u32 inBytes, u8* out, u32 outSize, u32* outBytes)
{
    // The code page is looked up at each call. Before start-up nlsInfo gives the fallback object,
    // so the conversion then works with NLS_CP_ASCII; psUcsToLocal behaves the same way.
    return nlsLocalToUcs(nlsInfo()->codePage, in, inBytes, out, outSize, outBytes);
}

int psUcsToLocal(const u8* in, u32 inBytes, u8* out, u32 outSize, u32* outBytes)
{
    return nlsUcsToLocal(nlsInfo()->codePage, in, inBytes, out, outSize, outBytes);
}

// ---- Character decoding ----

int nlsDecodeChar(const char* p, size_t avail, wchar_t* wc)
{
    // A result of 0 means the end: a NUL, no bytes available or a null pointer. Otherwise the
    // result is at least 1, and the loops over text rely on that to end and to advance.
    if (!p || avail == 0 || *p == '\0') {
        *wc = 0;
        return 0;
    }
    size_t limit = avail < (size_t)MB_CUR_MAX ? avail : (size_t)MB_CUR_MAX;
    // Keeps mbrtowc from reading past the NUL when a text ends inside a character. limit is at
    // least 1 here, since the first byte is known not to be NUL.
    limit = strnlen(p, limit);
    // A fresh state for each call makes the calls independent, so decoding may begin at any
    // character boundary and a bad sequence does not affect what follows.
    std::mbstate_t st{};
    wchar_t out = 0;
    size_t n = std::mbrtowc(&out, p, limit, &st);
    // (size_t)-1 is an invalid sequence and (size_t)-2 an incomplete one. In UTF-8 the byte 0xFF
    // becomes NLS_RAW_BYTE_BASE + 0xFF with length 1; the cast to unsigned char keeps such a byte
    // from being added as a negative number.
    if (n == (size_t)-1 || n == (size_t)-2 || n == 0) {
        *wc = NLS_RAW_BYTE_BASE + (unsigned char)*p;
        return 1;
    }
    *wc = out;
    return (int)n;
}

int nlsEncodeChar(wchar_t wc, char* out)
{
    // Reverses the raw-byte mapping of nlsDecodeChar. The range has to be tested before wcrtomb,
    // which would not give the original byte back.
    if ((unsigned)wc >= (unsigned)NLS_RAW_BYTE_BASE && (unsigned)wc <= (unsigned)NLS_RAW_BYTE_BASE + 0xFF) {
        out[0] = (char)(wc - NLS_RAW_BYTE_BASE);
        return 1;
    }
    std::mbstate_t st{};
    // out must have room for the longest character; mbMapCase passes MB_LEN_MAX bytes. No NUL is
    // added behind the bytes.
    size_t n = std::wcrtomb(out, wc, &st);
    return n == (size_t)-1 ? -1 : (int)n;
}

// ---- Single-byte set ----

int psSBCSStrIsEmpty(const char* text) { return (!text || !*text) ? 1 : 0; }

char* psSBCSStrChr(const char* text, int ch)
{
    // An empty text gives null even for ch 0, where strchr would return the address of the
    // terminator.
    if (!text || !*text)
        return nullptr;
    return const_cast<char*>(std::strchr(text, ch));
}

char* psSBCSStrrChr(const char* text, int ch)
{
    if (!text || !*text)
        return nullptr;
    return const_cast<char*>(std::strrchr(text, ch));
}

// The copy belongs to the caller and comes from BVT_MALLOC, so it is released with BVT_FREE. Null
// is returned for a null text and when memory runs out. psMBCSStrDup shares this code, as copying
// bytes needs no decoding.
char* psSBCSStrDup(const char* text)
{
    if (!text)
        return nullptr;
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(BVT_MALLOC((long)n));
    if (copy)
        std::memcpy(copy, text, n);
    return copy;
}

int psSBCSStriCmp(const char* a, const char* b)
{
    if (!a || !b)
        return (a == b) ? 0 : (a ? 1 : -1); // null sorts first
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        // Folding to upper case decides where the characters between 'Z' and 'a' sort: in ASCII
        // '_' (95) comes after 'B' (66), so "a_" is greater than "ab". psMBCSStriCmp folds to
        // lower case and orders the two the other way round.
        int cx = std::toupper(*x);
        int cy = std::toupper(*y);
        if (cx != cy || *x == 0 || *y == 0)
            return cx - cy;
    }
}

char* psSBCSStrUpper(char* text)
{
    if (text) {
        // Read as unsigned char because isalpha and toupper must not be given the negative values
        // that a plain char can hold.
        for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p) {
            if (std::isalpha(*p))
                *p = (unsigned char)std::toupper(*p);
        }
    }
    return text;
}

char* psSBCSStrLower(char* text)
{
    if (text) {
        for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p) {
            if (std::isalpha(*p))
                *p = (unsigned char)std::tolower(*p);
        }
    }
    return text;
}

char* psSBCSCharAdv(const char* p)
{
    if (!p)
        return nullptr;
    // Stays on the NUL, so repeated calls cannot run past the end of the text.
    return const_cast<char*>(*p ? p + 1 : p);
}

char* psSBCSCharBack(const char* start, const char* p)
{
    if (!start || !p)
        return nullptr;
    // Stays at start. p must not lie before start, since only equality is tested.
    return const_cast<char*>(p == start ? p : p - 1);
}

int psSBCSCharSize(const char*) { return 1; }

int psSBCSIsSpace(const char* p) { return p ? (std::isspace((unsigned char)*p) ? 1 : 0) : 0; }

int psSBCSIsSBCSStr(const char*) { return 1; }
int psSBCSInitCS() { return 0; }
int psSBCSCSSpace() { return -1; }
int psSBCSGetcType() { return 0; }
// A ch outside 0 to 255 belongs to no class and gives 0; the two mapping functions below return
// such a value unchanged.
int psSBCSIsAlpha(int ch) { return validByte(ch) && std::isalpha(ch) ? 1 : 0; }
int psSBCSIsLower(int ch) { return validByte(ch) && std::islower(ch) ? 1 : 0; }
int psSBCSIsUpper(int ch) { return validByte(ch) && std::isupper(ch) ? 1 : 0; }
int psSBCSToLower(int ch) { return validByte(ch) ? std::tolower(ch) : ch; }
int psSBCSToUpper(int ch) { return validByte(ch) ? std::toupper(ch) : ch; }

// ---- Multi-byte set ----

size_t psMBCSStrLen(const char* text) { return text ? std::strlen(text) : 0; }
size_t psMBCSStrLenInByte(const char* text) { return text ? std::strlen(text) : 0; }

size_t psMBCSStrLenInChar(const char* text)
{
    size_t chars = 0;
    if (text) {
        // Advances by whole characters: in UTF-8 a 2-byte letter followed by "ab" is 4 bytes long
        // and counts as 3. A byte the locale cannot read counts as one character.
        for (int n; (n = charLen(text)) > 0; text += n)
            ++chars;
    }
    return chars;
}

int psMBCSStrIsEmpty(const char* text) { return (!text || !*text) ? 1 : 0; }

char* psMBCSStrCat(char* dst, const char* src)
{
    if (!dst)
        return nullptr;
    if (!src)
        return dst;
    return std::strcat(dst, src);
}

char* psMBCSStrnCat(char* dst, const char* src, size_t n)
{
    if (!dst || !src)
        return dst;
    char* end = dst + std::strlen(dst);
    // n counts characters, so the byte count has to be worked out first: with n 2, a 2-byte letter
    // and an 'a' make 3 bytes. dst needs room for these and the NUL behind its present text.
    size_t bytes = (size_t)(advanceChars(src, n) - src);
    std::memmove(end, src, bytes);
    end[bytes] = '\0';
    return dst;
}

char* psMBCSStrCpy(char* dst, const char* src)
{
    if (!dst || !src)
        return dst;
    return std::strcpy(dst, src);
}

char* psMBCSStrnCpy(char* dst, const char* src, size_t n)
{
    if (!dst || !src)
        return dst;
    // At most n characters and at most MAX_CHAR_BYTES * n bytes; the NUL
    // when it still fits in that room.
    size_t room = n > SIZE_MAX / MAX_CHAR_BYTES ? SIZE_MAX : n * MAX_CHAR_BYTES;
    size_t used = 0;
    size_t chars = 0;
    int len;
    while (chars < n && (len = charLen(src + used)) > 0 && used + (size_t)len <= room) {
        used += (size_t)len;
        ++chars;
    }
    std::memmove(dst, src, used);
    // For n 2 the room is 8 bytes. Two 3-byte characters use 6 and are followed by a NUL; two
    // 4-byte characters fill all 8 and get none. Unlike strncpy, the rest of the room is not
    // filled with NULs.
    if (used < room)
        dst[used] = '\0';
    return dst;
}

// Compares bytes and accepts no null pointer, unlike psMBCSStrnCmp, which decodes and orders by
// character value.
int psMBCSStrCmp(const char* a, const char* b) { return std::strcmp(a, b); }

int psMBCSStrnCmp(const char* a, const char* b, size_t n)
{
    if (!a || !b)
        return (a == b) ? 0 : (a ? -1 : 1); // null sorts last
    wchar_t wa, wb;
    for (size_t i = 0; i < n; ++i) {
        int la = nlsDecodeChar(a, MB_LEN_MAX, &wa);
        int lb = nlsDecodeChar(b, MB_LEN_MAX, &wb);
        if (wa != wb)
            return wa < wb ? -1 : 1;
        // Reached only when both characters are equal, so 0 means that both texts end here. A text
        // that ends earlier was already sorted first by the comparison above.
        if (wa == 0)
            return 0;
        a += la;
        b += lb;
    }
    return 0;
}

char* psMBCSStrChr(const char* text, int ch)
{
    if (!text || !*text)
        return nullptr;
    wchar_t target = byteChar(ch);
    if (target == 0)
        return nullptr;
    wchar_t wc;
    // Stepping by characters keeps a trailing byte from being mistaken for ch. In Shift-JIS, for
    // example, 0x5C can be the second byte of a character, where strchr would report a backslash.
    for (int n; (n = nlsDecodeChar(text, MB_LEN_MAX, &wc)) > 0; text += n) {
        if (wc == target)
            return const_cast<char*>(text);
    }
    return nullptr;
}

char* psMBCSStrrChr(const char* text, int ch)
{
    if (!text || !*text)
        return nullptr;
    wchar_t target = byteChar(ch);
    if (target == 0)
        return nullptr;
    // The scan goes forward and remembers the latest hit, because a character boundary cannot be
    // found reliably when reading backwards in every code set.
    const char* last = nullptr;
    wchar_t wc;
    for (int n; (n = nlsDecodeChar(text, MB_LEN_MAX, &wc)) > 0; text += n) {
        if (wc == target)
            last = text;
    }
    return const_cast<char*>(last);
}

// The result is a number of characters, not bytes, and must not be added to the text pointer: two
// 2-byte letters from the set followed by 'x' give 2, while 'x' stands at byte 4. It is also 0
// when the set needs a heap buffer and none can be had.
size_t psMBCSStrSpn(const char* text, const char* set)
{
    if (!text || !set)
        return 0;
    WideText ws(set);
    if (!ws.ok())
        return 0;
    size_t chars = 0;
    wchar_t wc;
    for (int n; (n = nlsDecodeChar(text, MB_LEN_MAX, &wc)) > 0 && ws.contains(wc); text += n)
        ++chars;
    return chars;
}

size_t psMBCSStrcSpn(const char* text, const char* set)
{
    if (!text || !set)
        return 0;
    WideText ws(set);
    if (!ws.ok())
        return 0;
    // Counts characters, as in psMBCSStrSpn. When nothing from the set occurs, the result is the
    // length of the text in characters.
    size_t chars = 0;
    wchar_t wc;
    for (int n; (n = nlsDecodeChar(text, MB_LEN_MAX, &wc)) > 0 && !ws.contains(wc); text += n)
        ++chars;
    return chars;
}

char* psMBCSStrpBrk(const char* text, const char* set)
{
    if (!text || !set)
        return nullptr;
    WideText ws(set);
    if (!ws.ok())
        return nullptr;
    wchar_t wc;
    for (int n; (n = nlsDecodeChar(text, MB_LEN_MAX, &wc)) > 0; text += n) {
        if (ws.contains(wc))
            return const_cast<char*>(text);
    }
    return nullptr;
}

char* psMBCSStrStr(const char* text, const char* sub)
{
    if (!text || !sub)
        return nullptr;
    // Searching the wide forms allows matches only at character boundaries. An empty sub matches
    // at once and gives text itself.
    WideText wt(text);
    WideText wsub(sub);
    if (!wt.ok() || !wsub.ok())
        return nullptr;
    const wchar_t* found = std::wcsstr(wt.data(), wsub.data());
    if (!found)
        return nullptr;
    // The hit is an address in the wide copy. Its index is turned back into an address in the
    // caller's text by stepping over as many characters.
    return advanceChars(text, (size_t)(found - wt.data()));
}

// Splits text in place, and later calls pass null to go on. The position is one static variable,
// so two texts cannot be split in alternation. For ",a,,b" with "," the calls give "a", then "b",
// then null: runs of delimiters produce no empty tokens.
char* psMBCSStrTok(char* text, const char* delimiters)
{
    // Where the next call goes on: the first byte not yet consumed.
    static char* s_next = nullptr;
    if (!delimiters || !*delimiters)
        return nullptr;
    if (text)
        s_next = text;
    if (!s_next)
        return nullptr;
    WideText wd(delimiters);
    // s_next is already set here, so after a failed allocation a further call with null can still
    // carry on from the same place.
    if (!wd.ok())
        return nullptr;
    char* p = s_next;
    wchar_t wc;
    int n;
    while ((n = nlsDecodeChar(p, MB_LEN_MAX, &wc)) > 0 && wd.contains(wc))
        p += n;
    // Only delimiters were left. Clearing the position makes further calls with null return null.
    if (n == 0) {
        s_next = nullptr;
        return nullptr;
    }
    char* token = p;
    while ((n = nlsDecodeChar(p, MB_LEN_MAX, &wc)) > 0 && !wd.contains(wc))
        p += n;
    if (n == 0) {
        s_next = nullptr; // the last token
    } else {
        *p = '\0';        // the delimiter's first byte ends the token
        // Skipping just one byte of a longer delimiter would leave its other bytes to show up as
        // raw characters at the start of the next token.
        s_next = p + n;   // go on behind the whole delimiter
    }
    return token;
}

char* psMBCSStrDup(const char* text) { return psSBCSStrDup(text); }

int psMBCSStriCmp(const char* a, const char* b)
{
    if (!a || !b)
        return (a == b) ? 0 : (a ? -1 : 1); // null sorts last
    wchar_t wa, wb;
    for (;;) {
        int la = nlsDecodeChar(a, MB_LEN_MAX, &wa);
        int lb = nlsDecodeChar(b, MB_LEN_MAX, &wb);
        // Both sides are folded before comparing, and the difference of the folded values is the
        // result. When they are equal the loop goes on until a text ends.
        long fa = (long)std::towlower((wint_t)wa);
        long fb = (long)std::towlower((wint_t)wb);
        if (fa != fb)
            return (int)(fa - fb); // the folded characters decide the order
        if (wa == 0 || wb == 0)
            return 0;
        a += la;
        b += lb;
    }
}

char* psMBCSStrUpper(char* text) { return mbMapCase(text, std::towupper); }
char* psMBCSStrLower(char* text) { return mbMapCase(text, std::towlower); }

char* psMBCSCharAdv(const char* p)
{
    // Returns p itself for null or at the NUL, so a loop may call this repeatedly without leaving
    // the text.
    if (!p || !*p)
        return const_cast<char*>(p);
    return const_cast<char*>(p + charLen(p));
}

char* psMBCSCharBack(const char* start, const char* p)
{
    if (!start || !p)
        return const_cast<char*>(p);
    if (start >= p)
        return const_cast<char*>(start);
    const char* q = start;
    const char* last = start;
    // Decodes forward from start, which must be a character boundary, so the cost grows with the
    // distance to p. If p points inside a character, the start of that character is returned.
    while (q < p) {
        last = q;
        int n = charLen(q);
        // charLen gives 0 at a NUL lying before p; stepping over it by one byte keeps the loop
        // from standing still.
        q += n > 0 ? n : 1;
    }
    return const_cast<char*>(last);
}

int psMBCSCharSize(const char* p)
{
    if (!p || !*p)
        return 0;
    size_t limit = strnlen(p, (size_t)MB_CUR_MAX);
    std::mbstate_t st{};
    size_t n = std::mbrlen(p, limit, &st);
    // An invalid or incomplete character is reported as -1 here, whereas nlsDecodeChar takes it as
    // one raw byte. Code that steps through a text should therefore use CharAdv rather than add
    // this size.
    if (n == (size_t)-1 || n == (size_t)-2)
        return -1;
    return (int)n;
}

int psMBCSIsSpace(const char* p)
{
    if (!p)
        return 0;
    wchar_t wc;
    // At the NUL the decoder returns 0, so the end of a text is not a space.
    if (nlsDecodeChar(p, ISSPACE_MAX_BYTES, &wc) <= 0)
        return 0;
    return std::iswspace((wint_t)wc) ? 1 : 0;
}

int psMBCSIsSBCSStr(const char* text)
{
    if (!text)
        return 0;
    // Advancing by one byte is enough, because the loop leaves at the first character whose size
    // is not 1. An unreadable byte has size -1 and so also gives 0; an empty text gives 1.
    for (; *text; ++text) {
        if (psMBCSCharSize(text) != 1)
            return 0;
    }
    return 1;
}

int psMBCSInitCS() { return 0; }
int psMBCSCSSpace() { return -1; }
int psMBCSGetcType() { return 0; }
// These five take one byte value, not a wide character, so they share the single-byte versions and
// their handling of values outside 0 to 255.
int psMBCSIsAlpha(int ch) { return psSBCSIsAlpha(ch); }
int psMBCSIsLower(int ch) { return psSBCSIsLower(ch); }
int psMBCSIsUpper(int ch) { return psSBCSIsUpper(ch); }
int psMBCSToLower(int ch) { return psSBCSToLower(ch); }
int psMBCSToUpper(int ch) { return psSBCSToUpper(ch); }
