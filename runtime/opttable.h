// The option table and the keyword table: the client's whole option
// vocabulary as constant data. The option table has one row per option id:
// where its value is stored in the option block, of which type, on which
// platforms, from which sources and for which client types it may be set, and
// which rule, transform and callback check it. The keyword table has one row
// per keyword: the id it names, how far it may be abbreviated and whether the
// server may administer the option. Nothing changes either table at run time;
// the option object reads them through its id indexes and the first-match
// walk of the keyword table, whose order is therefore part of the data.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "runtime/bvttypes.h"
#include "runtime/optblock.h"
#include "runtime/optids.h"

// ---- Environment mask bits (the platforms an option row applies to) ----
constexpr u32 ENV_ANY = 0xFFFFFFFF;
constexpr u32 ENV_DOS = 0x2;
constexpr u32 ENV_NETWARE = 0x4;
constexpr u32 ENV_OLM = 0x8;
constexpr u32 ENV_THIS_PLATFORM = 0x10;
constexpr u32 ENV_WIN = 0x20;
constexpr u32 ENV_WINNT = 0x40;
constexpr u32 ENV_QARN = 0x80;
constexpr u32 ENV_MACOS = 0x200;
constexpr u32 ENV_ZORM = 0x400;
constexpr u32 ENV_RBS = 0x10000;
constexpr u32 ENV_RBSGUI = 0x20000;
constexpr u32 ENV_MBCS = 0x40000;
constexpr u32 ENV_SPACEMGT = 0x80000;
constexpr u32 ENV_OLM_MBCS = 1u << 20; // the message language follows the locale
constexpr u32 ENV_HVZ_32BIT = 1u << 21;
constexpr u32 ENV_SINIX = 1u << 22;
constexpr u32 ENV_PLEXA = 1u << 23;
constexpr u32 ENV_SLOW_GETCWD = 1u << 24;
constexpr u32 ENV_LARGEBUFFERS = 1u << 26;
constexpr u32 ENV_KWEL = 1u << 27;
constexpr u32 ENV_AFSACL = 1u << 28;
constexpr u32 ENV_DFS = 1u << 29; // the distributed file system of the DFS options (no printed name)

// The environment word of this build. A row applies when its mask is ENV_ANY
// or shares a bit with it; a row that does not apply is accepted and ignored.
constexpr u32 ENV_THIS_BUILD = ENV_THIS_PLATFORM | ENV_OLM_MBCS | ENV_LARGEBUFFERS;
static_assert(ENV_THIS_BUILD == 0x04100010);

// ---- Client-type bits (which client types may set an option) ----
constexpr u16 CLIENT_BACKUP = 0x001;    // backup-archive command-line client
constexpr u16 CLIENT_ADMIN = 0x002;     // administrative client
constexpr u16 CLIENT_GUIBACKUP = 0x004;
constexpr u16 CLIENT_GUIADMIN = 0x008;
constexpr u16 CLIENT_GUISCHED = 0x010;
constexpr u16 CLIENT_SPACEMGT = 0x020;
constexpr u16 CLIENT_API = 0x040;       // programming interface
constexpr u16 CLIENT_DICAD = 0x080;
constexpr u16 CLIENT_DIAGENT = 0x100;
constexpr u16 CLIENT_ANY = 0xFFFF;

// ---- Valid-mode bits (the sources that may set an option) ----
constexpr u16 VALID_NONE = 0;          // no source may set it through the option object
constexpr u16 VALID_COMBINED = 1;      // combined options file
constexpr u16 VALID_SYSTEM = 2;        // system options file
constexpr u16 VALID_USER = 4;          // user options file and command line
constexpr u16 VALID_INCLEXCL = 8;      // include-exclude file
constexpr u16 VALID_DFSINCLEXCL = 16;  // DFS include-exclude file
constexpr u16 VALID_ANY = 255;         // 255 and above: every source

// ---- Value types: what the row's field holds ----
enum optValueType : u32 {
    kxInt8Type = 0,
    kxUint8Type = 1,
    kxInt16Type = 2,
    kxUint16Type = 3,
    kxInt32Type = 4,
    kxUint32Type = 5,
    kxBoolType = 6,    // a 32-bit word holding 1 or 0
    charType = 7,      // a character array of the row's size, or one character when the size is 0
    uCharType = 8,
    charPtrType = 9,   // pointer to an allocated text (an array of the row's size when it is not 0)
    OptInclExclPtrType = 10,
    FSnameEntryPtrType = 11,
    DomainEntryPtrType = 12,
    OptDirExclPtrType = 13,
    enumType = 14,
    OptionErrorNodePtrType = 15,
    pmMgmtClassPtrType = 16,
    nwPasswordEntryPtrType = 17,
    kxUint64Type = 18, // byte sizes that can exceed 32 bits
    optValueTypeCount = 19
};

// ---- Rules: how the rule interpreter checks a value (parameters p1, p2) ----
enum optRule : u32 {
    ruleNone = 0,
    ruleToggle = 1,         // p1 stored for a yes word, p2 for a no word
    ruleNotNull = 2,        // p1 the value stored, or p2 the most characters copied
    ruleStringLength = 3,   // length p1..p2
    ruleIsDigit = 4,
    ruleMinimum = 5,        // at least p1
    ruleMinMax = 6,         // p1..p2
    ruleDefMinMax = 7,      // 0 or p1..p2
    ruleQuotedStringLength = 8, // byte length p1..p2
    ruleAlphaNumeric = 9,
    ruleAbsolutePath = 10,  // length p1..p2
    ruleFunction = 11,      // the row's callback decides alone
    ruleDialMode = 12,
    ruleCommMethod = 13,
    ruleFormat = 14,
    ruleIpxAddress = 15,    // exact length p2
    ruleIpxSocket = 16,     // exact length p2
    ruleHostCommand = 17,   // length p1..p2
    ruleTcpBufferSize = 18,
    rulePasswordAccess = 19,
    ruleIncludeExclude = 20, // p1 type (1 include, 2 exclude, 0 directory or file system), p2 function
    ruleShortOptForm = 21,
    rulePlvServerName = 22,
    ruleFileSysInfo = 23,
    ruleErrorLogName = 24,
    ruleOptFile = 25,
    ruleLast = 26           // the terminator row
};

// ---- Transforms: how a checked value is converted before it is stored ----
enum optTransform : u32 {
    transformNone = 0,
    transformBaudRate = 1,
    transformDialMode = 2,
    transformFileSize = 3,
    transformKilobyteToByte = 4,
    transformModeName = 5,
    transformFullSpace = 6,
    transformTcpWindowSize = 7,
    transformReplace = 8,
    transformScheduleCmd = 9,
    transformNoUpper = 10,
    transformTraceFileLength = 11,
    transformDateFormat = 12,
    transformNumberFormat = 13,
    transformTimeFormat = 14,
    transformPhoneNumber = 15,
    transformQuietVerbose = 16,
    transformSchedCompleteAction = 17,
    transformSchedMode = 18,
    transformTestFlag = 19,
    transformTraceFlag = 20,
    transformTraceFile = 21,
    transformErrorLog = 22,
    transformPlvServerName = 23,
    transformNwIgnoreCompressBit = 24,
    transformLast = 25
};

// ---- Callbacks: the function that checks and stores a row's value ----
// The option object maps each id to its function.
enum optCallBackId : u32 {
    optcbGeneral = 0,     // optGeneralCallBack, the rule interpreter
    optcbDomain,          // optDomainCallBack
    optcbMountPoint,      // optMountPointCallBack
    optcbFsType,          // optFsTypeCallBack
    optcbUserGroup,       // optUserGroupCallBack
    optcbMachineName,     // optMachineNameCallBack
    optcbLogRetention,    // optLogRetentionCallBack
    optcbSchedRuns,       // optSchedRunsCallBack
    optcbFlag,            // optFlagCallBack
    optcbLanguage,        // optLanguageCallBack
    optcbHVZLSACP,        // optHVZLSACPCallBack
    optcbRevokeAccess,    // optRevokeAccessCallBack
    optcbMatchChar,       // optMatchCharCallBack
    optcbNWUser,          // optNWUserCallBack
    optCallBackCount
};

// Where a row's value lives in the option block: byte offset, byte size and
// the type the field's declaration gives it. offset is OPT_NO_FIELD for rows
// that store nothing.
struct optPlace {
    u32 offset;
    u32 bytes;
    optValueType held;
};
constexpr u32 OPT_NO_FIELD = 0xFFFFFFFF;

// Row flags.
constexpr u32 OPT_ROW_SECRET = 0x1; // the value is a secret: never traced, logged or shown

// One row of the option table.
struct OptionTableEntry {
    u16 id;
    optPlace place;
    optValueType type;
    u32 size;        // character arrays: the field's byte size, terminator included; FSTYPES: entries; else 0
    u32 envMask;
    u16 clientMask;
    u16 validMask;
    optRule rule;
    i64 p1;          // rule parameters, exact (a u32 maximum is not folded into 32 signed bits)
    i64 p2;
    optTransform transform;
    optCallBackId callback;
    u32 flags;
};

// One row of the keyword table.
struct optSharedOptionEntry {
    const char* keyword; // upper case
    u16 minAbbrev;       // shortest abbreviation accepted
    u16 id;
    u16 administered;    // 1: the server's option set may change the option
};

// Both tables have 213 rows, the last being the terminator (id 999).
constexpr u32 optOptTableEntries = 213;
constexpr u32 OPT_KEYWORD_TABLE_ENTRIES = 213;

extern const OptionTableEntry optionTable[optOptTableEntries];
extern const optSharedOptionEntry optSharedOptionTable[OPT_KEYWORD_TABLE_ENTRIES];

// Names of the enumerators as the debug prints show them ("?" when out of range).
const char* optValueTypeName(u32 type);
const char* optRuleName(u32 rule);
const char* optTransformName(u32 transform);
const char* optCallBackName(u32 callback);

// Address of the row's field in the block, or null when the row stores nothing.
inline void* optFieldAddr(optionBlock* block, const OptionTableEntry* row)
{
    if (block == nullptr || row == nullptr || row->place.offset == OPT_NO_FIELD)
        return nullptr;
    return reinterpret_cast<char*>(block) + row->place.offset;
}

// ---- Building rows: the field's type is taken from its declaration ----
template <class T> constexpr optValueType optHeldType()
{
    using E = std::remove_extent_t<T>; // arrays are described by their element
    if constexpr (std::is_same_v<E, i8>) return kxInt8Type;
    else if constexpr (std::is_same_v<E, u8>) return kxUint8Type;
    else if constexpr (std::is_same_v<E, i16>) return kxInt16Type;
    else if constexpr (std::is_same_v<E, u16>) return kxUint16Type;
    else if constexpr (std::is_same_v<E, i32>) return kxInt32Type;
    else if constexpr (std::is_same_v<E, u32>) return kxUint32Type; // also optBool
    else if constexpr (std::is_same_v<E, u64>) return kxUint64Type;
    else if constexpr (std::is_same_v<E, char>) return charType;
    else if constexpr (std::is_same_v<E, char*>) return charPtrType;
    else if constexpr (std::is_same_v<E, OptInclExcl*>) return OptInclExclPtrType;
    else if constexpr (std::is_same_v<E, FSnameEntry*>) return FSnameEntryPtrType;
    else if constexpr (std::is_same_v<E, DomainEntry*>) return DomainEntryPtrType;
    else if constexpr (std::is_same_v<E, OptDirExcl*>) return OptDirExclPtrType;
    else if constexpr (std::is_same_v<E, OptionErrorNode*>) return OptionErrorNodePtrType;
    else if constexpr (std::is_same_v<E, MgmtClass*>) return pmMgmtClassPtrType;
    else if constexpr (std::is_same_v<E, nwPasswordEntry*>) return nwPasswordEntryPtrType;
    else static_assert(!sizeof(T), "option block field of a type the option table cannot describe");
}

#define OPT_AT(field)                                                                                    \
    optPlace{static_cast<u32>(offsetof(optionBlock, field)),                                             \
             static_cast<u32>(sizeof(std::declval<optionBlock&>().field)),                               \
             optHeldType<decltype(std::declval<optionBlock&>().field)>()}
#define OPT_NOWHERE optPlace{OPT_NO_FIELD, 0, kxInt32Type}
