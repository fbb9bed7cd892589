// National-language information: what the locale says about text (single- or
// multi-byte code set, names, code page, separators, date and time formats)
// and the table of string operations through which all text handling runs.
//
// One process-wide NlsInfoObject exists. It is created and filled at core
// start-up by the message object's constructor (newNlsGlobalObject,
// runtime/nlsglobal.h); callers reach it through
// getNlsGlobalObjectHandle()->nls, or nlsInfo() below, and call the wanted
// operation slot, e.g. nlsInfo()->StrLen(text). Callers never choose the set:
// the single-byte set (kinds 1 and 4) works on bytes, the multi-byte set
// (kind 3) works on characters of the locale's code set.
//
// All texts are NUL-terminated byte strings in the locale's code set. The
// multi-byte set never loses a byte: a byte that is no valid character of the
// code set is carried through every operation as a character of its own.
#pragma once

#include <cstddef>
#include <cwchar>

#include "runtime/bvttypes.h"

// Code-set kinds.
constexpr u32 NLS_KIND_SBCS = 1;        // single-byte set
constexpr u32 NLS_KIND_MBCS = 3;        // multi-byte set
constexpr u32 NLS_KIND_SBCS_LIBCHR = 4; // single-byte set, library strchr/strrchr

// Code pages of the UCS-2 tables.
constexpr u32 NLS_CP_ASCII = 367;
constexpr u32 NLS_CP_PC = 437;
constexpr u32 NLS_CP_LATIN1 = 819;
constexpr u32 NLS_CP_PC_LATIN1 = 850;

// Field sizes of the object.
constexpr size_t NLS_NAME_SIZE = 20; // names hold at most 19 bytes and a NUL
constexpr size_t NLS_FMT_SIZE = 12;  // formats of 12 characters or more are refused
constexpr size_t NLS_AMPM_SIZE = 6;  // at most 5 bytes and a NUL

// Wide characters a multi-byte operation keeps on its stack for the wide copy
// of an operand; an operand of more bytes takes a heap buffer for the call,
// so no text is ever cut.
constexpr size_t NLS_MB_WIDE_CHARS = 2048;

// A byte that is no valid character of the locale's code set decodes to
// NLS_RAW_BYTE_BASE + byte (a UTF-16 low surrogate, which no locale decodes
// to) and encodes back to that same byte.
constexpr wchar_t NLS_RAW_BYTE_BASE = 0xDC00;

// Results of the UCS-2 table conversions.
constexpr int NLS_CONV_OK = 0;
constexpr int NLS_CONV_UNKNOWN_CP = -1;
constexpr int NLS_CONV_UNMAPPABLE = -2;
constexpr int NLS_CONV_NO_ROOM = -3; // output would pass outSize

// Conversion state: four conversion descriptors, never opened on this
// platform (the UCS-2 tables do the work). A descriptor that is not open
// holds all bits set.
constexpr int NLS_CONV_DESCRIPTORS = 4;
struct NlsConvState {
    void* cd[NLS_CONV_DESCRIPTORS]; // iconv descriptors
};

struct NlsInfoObject {
    u32 csKind;                    // NLS_KIND_*
    char localeName[NLS_NAME_SIZE]; // LC_MESSAGES locale, "C" when none
    char codeSetName[NLS_NAME_SIZE]; // locale code set, System V spelling
    u32 codePage;                  // 819, 850 or 367
    char language[NLS_NAME_SIZE];  // locale name up to its first '.'
    char dateSep;
    char timeSep;
    char thousandSep;
    char decimalChar;
    char decimalCopy; // set together with decimalChar
    char dateFmt[NLS_FMT_SIZE]; // strftime notation
    char timeFmt[NLS_FMT_SIZE];
    char amStr[NLS_AMPM_SIZE];
    char pmStr[NLS_AMPM_SIZE];
    NlsConvState* convState; // released by psNlsTerm

    // Operation slots 30 to 65, in this order.
    size_t (*StrLen)(const char* text);        // 30 byte length
    size_t (*StrLenInByte)(const char* text);  // 31 byte length
    size_t (*StrLenInChar)(const char* text);  // 32 characters
    int (*StrIsEmpty)(const char* text);       // 33 1 for null or ""
    char* (*StrCat)(char* dst, const char* src);                 // 34
    char* (*StrnCat)(char* dst, const char* src, size_t n);      // 35 n characters
    char* (*StrCpy)(char* dst, const char* src);                 // 36
    char* (*StrnCpy)(char* dst, const char* src, size_t n);      // 37 n characters
    int (*StrCmp)(const char* a, const char* b);                 // 38
    int (*StrnCmp)(const char* a, const char* b, size_t n);      // 39 n characters
    char* (*StrChr)(const char* text, int ch);                   // 40
    char* (*StrrChr)(const char* text, int ch);                  // 41
    size_t (*StrSpn)(const char* text, const char* set);         // 42 characters
    size_t (*StrcSpn)(const char* text, const char* set);        // 43 characters
    char* (*StrpBrk)(const char* text, const char* set);         // 44
    char* (*StrStr)(const char* text, const char* sub);          // 45
    char* (*StrTok)(char* text, const char* delimiters);         // 46 one caller at a time
    char* (*StrDup)(const char* text);                           // 47 tracked copy, bvtFree it
    int (*StriCmp)(const char* a, const char* b);                // 48 case-insensitive
    char* (*NlsStrUpper)(char* text);                            // 49 in place, returns text
    char* (*NlsStrLower)(char* text);                            // 50 in place, returns text
    char* (*CharAdv)(const char* p);                             // 51 next character
    char* (*CharBack)(const char* start, const char* p);         // 52 previous character
    int (*CharSize)(const char* p);                              // 53 bytes of the character
    int (*IsSpace)(const char* p);                               // 54 character at p is white space
    int (*IsSBCSStr)(const char* text);                          // 55 every character one byte
    int (*InitCS)();                                             // 56 0
    int (*CSSpace)();                                            // 57 -1
    int (*GetcType)();                                           // 58 0
    void (*setDateFmt)(NlsInfoObject* object);                   // 59
    void (*setTimeFmt)(NlsInfoObject* object);                   // 60
    int (*IsAlpha)(int ch);                                      // 61 ch is 0..255
    int (*IsLower)(int ch);                                      // 62
    int (*IsUpper)(int ch);                                      // 63
    int (*ToLower)(int ch);                                      // 64
    int (*ToUpper)(int ch);                                      // 65
};

constexpr int NLS_FIRST_SLOT = 30;
constexpr int NLS_SLOT_COUNT = 36;
static_assert(offsetof(NlsInfoObject, ToUpper) - offsetof(NlsInfoObject, StrLen) ==
                  (NLS_SLOT_COUNT - 1) * sizeof(void*),
              "operation slots are contiguous");
static_assert(offsetof(NlsInfoObject, StrLen) == 120, "64-bit layout of the head");
static_assert(sizeof(NlsInfoObject) == 120 + NLS_SLOT_COUNT * sizeof(void*), "64-bit layout");

// The object of the process: getNlsGlobalObjectHandle()->nls once the message
// object exists; before that a fixed single-byte object with the C locale's
// values (kind 1, code page 367, separators ',' and '.', formats
// "%m/%d/%Y" and "%H:%M:%S"), so that text helpers work at any time.
NlsInfoObject* nlsInfo();

// Object lifecycle.
// Clears the static object and returns it.
NlsInfoObject* newNlsInfoObject();
// Locale set-up (psEnvInit), installs the operation set of the kind and the
// format setters, then psNlsInit. For a null object only psNlsInit. Returns 0.
int initNlsInfoObject(NlsInfoObject* object);
// Releases the conversion state (psNlsTerm) when the object has one.
void destroyNlsInfoObject(NlsInfoObject* object);
// Installs the operation set of the static object's kind again. Not called
// within the system.
void nlsInit();

// Selects the whole locale from the environment (setlocale LC_ALL ""), fills
// the static object's names and separators and returns the kind:
// 3 for the languages ja_JP, zh_CN, zh_TW, ko_KR, Ja_JP, Zh_TW; 4 for Zh_CN;
// else 1 (exact, case-sensitive).
u32 psEnvInit();
// Allocates the conversion state when there is none and sets the code page
// from the code-set name: 819 for "ISO8859-1", 850 for "NUV-850", else 367.
// 0, or -1 when the state cannot be allocated (the object stays usable).
int psNlsInit();
// Closes every open descriptor and frees the state. 0.
int psNlsTerm();

// The platform's name of the locale's code set (nl_langinfo CODESET) in the
// spelling this system keys on: "ISO-8859-n" becomes "ISO8859-n",
// "ANSI_X3.4-1968" becomes "646", a PC Latin 1 set (any name ending in
// "850") becomes "NUV-850"; any other name is kept. Writes at most outSize
// bytes including the NUL (longer names are cut); returns out.
char* nlsMapCodeSetName(const char* platformName, char* out, size_t outSize);

// DATEFORMAT and TIMEFORMAT values read by setDateFmt and setTimeFmt. The
// option layer sets them whenever it applies either option; until then both
// are 0 (the locale's formats).
void nlsSetDateTimeOptions(int dateFormat, int timeFormat);
void nlsGetDateTimeOptions(int* dateFormat, int* timeFormat);

// Date format by DATEFORMAT: 0 the locale's D_FMT when valid, else
// "%m/%d/%Y"; 1 "%m/%d/%Y", 2 "%d-%m-%Y", 3 "%Y-%m-%d", 4 "%d.%m.%Y",
// 5 "%Y.%m.%d"; another value keeps the format. Then dateSep := the
// format's third character. Nothing for a null object.
void setDateFmt(NlsInfoObject* object);
// Time format by TIMEFORMAT, AM and PM emptied first: 0 the locale's T_FMT
// when valid, with the locale's AM and PM texts (at most 5 bytes, cut at a
// character boundary), else "%H:%M:%S"; 1 "%H:%M:%S", 2 "%H,%M,%S",
// 3 "%H.%M.%S", 4 "%I:%M:%S%p" with "AM" and "PM"; another value keeps the
// format. Then timeSep := the format's third character.
void setTimeFmt(NlsInfoObject* object);
// 1 when the text is a date format of three directives %m, %d and one of
// %y/%Y, each followed by at most one separator character; else 0.
int validateDateFmtStr(const char* text);
// 1 when the text is a time format of %H or %I, %M and %S (and %p as a fourth
// directive after %I), each followed by at most one separator; else 0.
int validateTimeFmtStr(const char* text);

// UCS-2 tables of 256 units indexed by byte; 0xFFFF marks a byte that is not
// mappable. Null for another code page.
const u16* nlsGetUCSTable(u32 codePage);
// Each input byte becomes its table unit (2 bytes, host order). *outBytes
// counts the bytes written. NLS_CONV_* result; stops at the first unmappable
// byte (-2) or when outSize would be passed (-3).
int nlsLocalToUcs(u32 codePage, const u8* in, u32 inBytes, u8* out, u32 outSize, u32* outBytes);
// Each 2-byte unit (host order, inBytes / 2 of them) becomes one byte; the
// output is NUL-terminated and *outBytes counts the bytes before the NUL.
// Refused (-2): 0xFFFF, units below 0x20, 0x7F; for 367 every unit from 0x80
// up; for 819 0x80 to 0x9F and every unit above 0xFF; for 437 and 850 a unit
// from 0x80 up that is not in the table's upper half. -3 when the bytes and
// the NUL would pass outSize.
int nlsUcsToLocal(u32 codePage, const u8* in, u32 inBytes, u8* out, u32 outSize, u32* outBytes);
// The same with the object's code page. Not called within the system.
int psLocalToUcs(const u8* in, u32 inBytes, u8* out, u32 outSize, u32* outBytes);
int psUcsToLocal(const u8* in, u32 inBytes, u8* out, u32 outSize, u32* outBytes);

// Decodes the character at p, looking at no more than avail bytes and never
// past a NUL. Returns the bytes it takes (1 and NLS_RAW_BYTE_BASE + byte for
// a byte that is no valid character), 0 at the NUL (*wc = 0).
int nlsDecodeChar(const char* p, size_t avail, wchar_t* wc);
// Encodes one character as nlsDecodeChar gave it; out holds MB_LEN_MAX bytes.
// Returns the bytes written, -1 when the code set cannot hold it.
int nlsEncodeChar(wchar_t wc, char* out);

// The two operation sets. Callers go through the slots; these are named so
// that each set can be exercised on its own.
int psSBCSStrIsEmpty(const char* text);
char* psSBCSStrChr(const char* text, int ch);
char* psSBCSStrrChr(const char* text, int ch);
char* psSBCSStrDup(const char* text);
int psSBCSStriCmp(const char* a, const char* b);
char* psSBCSStrUpper(char* text);
char* psSBCSStrLower(char* text);
char* psSBCSCharAdv(const char* p);
char* psSBCSCharBack(const char* start, const char* p);
int psSBCSCharSize(const char* p);
int psSBCSIsSpace(const char* p);
int psSBCSIsSBCSStr(const char* text);
int psSBCSInitCS();
int psSBCSCSSpace();
int psSBCSGetcType();
int psSBCSIsAlpha(int ch);
int psSBCSIsLower(int ch);
int psSBCSIsUpper(int ch);
int psSBCSToLower(int ch);
int psSBCSToUpper(int ch);

size_t psMBCSStrLen(const char* text);
size_t psMBCSStrLenInByte(const char* text);
size_t psMBCSStrLenInChar(const char* text);
int psMBCSStrIsEmpty(const char* text);
char* psMBCSStrCat(char* dst, const char* src);
char* psMBCSStrnCat(char* dst, const char* src, size_t n);
char* psMBCSStrCpy(char* dst, const char* src);
char* psMBCSStrnCpy(char* dst, const char* src, size_t n);
int psMBCSStrCmp(const char* a, const char* b);
int psMBCSStrnCmp(const char* a, const char* b, size_t n);
char* psMBCSStrChr(const char* text, int ch);
char* psMBCSStrrChr(const char* text, int ch);
size_t psMBCSStrSpn(const char* text, const char* set);
size_t psMBCSStrcSpn(const char* text, const char* set);
char* psMBCSStrpBrk(const char* text, const char* set);
char* psMBCSStrStr(const char* text, const char* sub);
char* psMBCSStrTok(char* text, const char* delimiters);
char* psMBCSStrDup(const char* text);
int psMBCSStriCmp(const char* a, const char* b);
char* psMBCSStrUpper(char* text);
char* psMBCSStrLower(char* text);
char* psMBCSCharAdv(const char* p);
char* psMBCSCharBack(const char* start, const char* p);
int psMBCSCharSize(const char* p);
int psMBCSIsSpace(const char* p);
int psMBCSIsSBCSStr(const char* text);
int psMBCSInitCS();
int psMBCSCSSpace();
int psMBCSGetcType();
int psMBCSIsAlpha(int ch);
int psMBCSIsLower(int ch);
int psMBCSIsUpper(int ch);
int psMBCSToLower(int ch);
int psMBCSToUpper(int ch);
