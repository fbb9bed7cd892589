// The option object: the process's parsed client options. It owns (or uses a
// caller's) option block, the keyword-table object through which keywords
// resolve to option ids, the per-option source marks and the bookkeeping that
// decides which options may come from which source and client type.
//
// Every option reaches the block through the validation below: the keyword
// resolves to an id, the id to its option-table row, three filters
// (platform, source, client type) decide whether the row applies, and the
// row's callback checks and stores the value. A stored value or-s the caller's
// source mark into the option's mark.
//
// The process's object is optionObjectP, created once at start-up and
// deleted at the end; the programming interface may create one per handle.
// The object holds no lock: one thread uses it.
#pragma once

#include <cstdio>

#include "filesys/mxpattern.h"
#include "runtime/bvttypes.h"
#include "runtime/optblock.h"
#include "runtime/optids.h"
#include "runtime/opttable.h"

// ---- Return codes of the option layer ----
constexpr int OPT_RC_OPTFILE = 292;          // the keyword is OPTFILE; the caller reads that file
constexpr int OPT_RC_BAD_VALUE = 400;        // the value breaks its rule, or the source may not set it
constexpr int OPT_RC_BAD_QUOTE = 402;        // an unclosed quote, or a quote inside an unquoted token
constexpr int OPT_RC_USER_ALLOWED = 403;     // the user may run the client
constexpr int OPT_RC_USER_REFUSED = 404;     // the user may not run the client
constexpr int OPT_RC_NO_SERVER_ADDRESS = 405;
constexpr int OPT_RC_CANNOT_OPEN = 406;      // an options file cannot be opened
constexpr int OPT_RC_BAD_NODE_NAME = 407;    // a character not allowed in a node name
constexpr int OPT_RC_SAME_NODE_NAME = 408;   // a virtual node name equal to the node name in force
constexpr int OPT_RC_NO_STANZA = 409;
constexpr int OPT_RC_NOT_GLOBAL = 410;
constexpr int OPT_RC_PATTERN = 411;          // an include-exclude pattern cannot be compiled
constexpr int OPT_RC_PATTERN_CLASS = 412;
constexpr int OPT_RC_NOT_ADMINISTERED = 417; // the server sent an option it may not administer
constexpr int OPT_RC_LOCALLY_SET = 418;      // the server sent, unforced, an option set locally
constexpr int OPT_RC_NO_IE_FILE = 420;       // an include-exclude file cannot be opened
constexpr int OPT_RC_CLUSTER_CONFLICT = 421;
constexpr int OPT_RC_NO_CLUSTER = 422;

// ---- Client types: the index given to new_optionObject and optSetClientType ----
enum optClientTypeIndex : u32 {
    ctCLBackup = 0,   // backup-archive command-line client
    ctCLAdmin = 1,    // administrative client
    ctGUIBackup = 2,
    ctGUIAdmin = 3,
    ctGUISched = 4,
    ctCLAPI = 5,      // programming interface
    ctCLSpaceMGT = 6, // space management
    ctDICAD = 7,
    ctDIAGENT = 8,
};
constexpr u32 OPT_CLIENT_TYPE_COUNT = 9;
// The client-type bit of an index (indexes 5 and 6 map to 0x40 and 0x20);
// 0 for an index outside 0 to 8.
u16 optClientTypeBit(u32 index);
// The index's name as the debug prints show it ("?" outside 0 to 8).
const char* optClientTypeName(u32 index);

// ---- Source marks: one byte per option id, or-ed on every successful store ----
constexpr u8 OPT_SRC_DEFAULT = 0;
constexpr u8 OPT_SRC_FILE = 1;     // options files and include-exclude files
constexpr u8 OPT_SRC_SERVER = 2;   // an option set sent by the server
constexpr u8 OPT_SRC_SRVFRCE = 4;  // an option the server's set forces
constexpr u8 OPT_SRC_APPL = 8;     // command line or calling program
constexpr u8 OPT_SRC_EDITOR = 16;
constexpr u8 OPT_SRC_UPD_USR = 32;
constexpr u8 OPT_SRC_UPD_SYS = 64;
// Current source mark of the private data when none was given: the
// options-file readers then use OPT_SRC_FILE.
constexpr u8 OPT_SRC_NONE_GIVEN = 128;

// Valid mode after construction.
constexpr u32 OPT_VALID_MODE_INITIAL = VALID_COMBINED;
// Environment word of this build.
constexpr u32 OPT_ENVIRONMENT_WORD = ENV_THIS_BUILD;

// Keyword and token buffers of the option layer. A caller of
// optValidateOption hands a keyword buffer of at least this many bytes; the
// callbacks use it as their token buffer. A token of OPT_TOKEN_SIZE bytes or
// more is refused with 400, never cut.
constexpr size_t OPT_TOKEN_SIZE = 1024;
// Byte length of the first blank-separated token of text (blanks before it
// skipped), so a caller can refuse a token its buffer cannot hold.
size_t optTokenBytes(const char* text);

// Private data of the option object. The option layer's modules (options
// files, callbacks, include-exclude lists, server option sets) read and write
// it; no other module does.
struct optPrivData {
    u32 clitype;              // client-type index 0 to 8
    u32 clientType;           // its bit, or CLIENT_ANY while every client type is accepted
    u32 validMode;            // VALID_* source in force, or VALID_ANY
    u32 environment;          // OPT_ENVIRONMENT_WORD
    u8 currentSourceMark;     // mark the options-file readers attach; OPT_SRC_NONE_GIVEN when none
    u32 optionsAllocated;     // 1: the object allocated its block and frees it
    u32 GetAllLocal;          // a local-file-system expansion is pending
    u32 gotSpecChars;         // specialChars has been filled
    u32 hitInclExcl;          // an include or exclude statement (not EXCLUDE.DIR or .FS) was stored
    MxSpecialChars specialChars; // filled by mxSetSpecialChars
    u32 gotAllLocal;          // a DOMAIN statement named ALL-LOCAL
    DomainEntry* LastNotAllLocal; // last explicitly named domain entry before the expansion
    u32 refreshLocal;         // set after the first ALL-LOCAL expansion
    u32 rowCount;             // optOptTableEntries
    u8* sourceMarks;          // OPT_ID_LIMIT marks, by option id
    const OptionTableEntry** idIndex; // OPT_ID_LIMIT rows, by option id; 999 is the terminator
    u32 nodeNameGiven;        // a NODENAME, MACHINENAME or VIRTUALNODENAME value was stored
    u32 preparsedNodename;    // the node name came from the command line
    u32 preparsedClusterNode; // the cluster node option came from the command line
};

// ---- Keyword-table object ----
struct optSharedTable {
    // Keyword rows by option id. Built in keyword-table order, so where two
    // keywords share an id the later row is indexed; an id without a keyword
    // row has a null entry; entry 999 is the terminator row.
    const optSharedOptionEntry** idIndex;

    optSharedTable* (*new_optSharedTable)();
    void (*delete_optSharedTable)(optSharedTable* table);
    u16 (*optSTStringToId)(optSharedTable* table, const char* token);
    const optSharedOptionEntry* (*optSTGetEntry)(optSharedTable* table, u16 id);
    const char* (*optSTGetKeyWord)(optSharedTable* table, u16 id);
    u16 (*optSTGetMinLen)(optSharedTable* table, u16 id);
    u16 (*optSTGetAdministered)(optSharedTable* table, u16 id);
    int (*optSTAbbrev)(optSharedTable* table, const char* token, u16 id);
};

// Null when memory runs out. The caller deletes it with delete_optSharedTable.
optSharedTable* new_optSharedTable();
void delete_optSharedTable(optSharedTable* table);
// The id of the first keyword row, in table order, that the token
// abbreviates; OPT_LASTENTRY when none (the terminator is never matched).
u16 optSTStringToId(optSharedTable* table, const char* token);
// The indexed row; null for id 999 and above or an id without a keyword row.
const optSharedOptionEntry* optSTGetEntry(optSharedTable* table, u16 id);
const char* optSTGetKeyWord(optSharedTable* table, u16 id); // null without a row
u16 optSTGetMinLen(optSharedTable* table, u16 id);          // 0 without a row
u16 optSTGetAdministered(optSharedTable* table, u16 id);    // 0 without a row
// 1 when the token abbreviates the keyword of the id's indexed row, else 0.
int optSTAbbrev(optSharedTable* table, const char* token, u16 id);

// ---- Option error record: the failing line of an options-file read ----
constexpr size_t OPT_ERROR_TEXT_SIZE = 1024;
struct optError {
    char token[OPT_ERROR_TEXT_SIZE];    // keyword of the failing line (or where validation stopped)
    char lineText[OPT_ERROR_TEXT_SIZE]; // the failing line without its line end
    char fileName[OPT_ERROR_TEXT_SIZE]; // the file being read
    u32 lineNumber;                     // 1 for the first line
    u32 rc;                             // return code of the whole read

    optError* (*new_optError)();
    void (*delete_optError)(optError* err);
    void (*optErrorReset)(optError* err);
    void (*optErrorLog)(optError* err);
};
// A zeroed record with its slots set; null when memory runs out.
optError* new_optError();
void delete_optError(optError* err);
// Clears every field and sets the slots again.
void optErrorReset(optError* err);
// Does nothing.
void optErrorLog(optError* err);
// Bounded setters for the readers. Each copies at most the field's size less
// one byte, cut at a character boundary, and always terminates. The line text
// of an option whose value is a secret (PASSWORD) is recorded as its keyword
// followed by a mask, never with the value.
void optErrorSetToken(optError* err, const char* token);
void optErrorSetFile(optError* err, const char* fileName);
void optErrorSetLine(optError* err, u32 lineNumber, const char* lineText, const char* keyword);

// ---- The option object ----
// Operation slots in the order other modules refer to them by number; slot 10
// stays empty. Each takes the object first.
struct optionObject {
    optionBlock* optionsP;
    optSharedTable* shTabP;

    /* 0 */ optionObject* (*new_optionObject)(u32 clientTypeIndex, optionBlock* block);
    /* 1 */ void (*delete_optionObject)(optionObject* obj);
    /* 2 */ int (*optGetClientType)(optionObject* obj, u32* out);
    /* 3 */ int (*optSetClientType)(optionObject* obj, u32 index);
    /* 4 */ int (*optSetClientTypeAny)(optionObject* obj);
    /* 5 */ int (*optGetEnvironmentType)(optionObject* obj, u32* out);
    /* 6 */ int (*optGetValidMode)(optionObject* obj, u32* out);
    /* 7 */ int (*optSetValidMode)(optionObject* obj, u32 mode);
    /* 8 */ optionBlock* (*optGetOptionP)(optionObject* obj);
    /* 9 */ optSharedTable* (*optGetShTabP)(optionObject* obj);
    /* 10 */ void* slot10; // never filled
    /* 11 */ int (*optEnvVarInit)(optionObject* obj);
    /* 12 */ int (*optNwEnvVarInit)(optionObject* obj, char** argv);
    /* 13 */ void (*optDisplay)(optionObject* obj);
    /* 14 */ void (*optDispInclExclList)(optionObject* obj, const char* pattern);
    /* 15 */ void (*optPrintToScreen)(optionObject* obj, u16 id, const char* value, u32 longForm);
    /* 16 */ int (*optValidateOptionStr)(optionObject* obj, const char* text, u32 apply, u8 mark);
    /* 17 */ int (*optValidateAnyOptionStr)(optionObject* obj, const char* text, u32 apply, u8 mark);
    /* 18 */ int (*optValidateOption)(optionObject* obj, const char* value, char* keyword, u32 line, u32 apply,
                                      u8 mark);
    /* 19 */ void (*optSetVerifier)(optionObject* obj, char* password);
    /* 20 */ int (*optSetOptionDefaults)(optionObject* obj, u32 full);
    /* 21 */ FILE* (*optOpenUserOptionFile)(optionObject* obj, char* name, const char* mode);
    /* 22 */ FILE* (*optOpenSystemOptionFile)(optionObject* obj, char* name, const char* mode);
    /* 23 */ int (*optProcessOptions)(optionObject* obj, u32 mode, char* fileName, u8 mark, optError* err);
    /* 24 */ int (*optAddIncludeExcludeEntry)(optionObject* obj, u32 apply, const char* pattern, u8 type,
                                              u8 function);
    /* 25 */ int (*optGetLocalFS)(optionObject* obj);
    /* 26 */ void (*optPrintPrivateData)(optionObject* obj, FILE* stream);
    /* 27 */ void (*optPrintOptions)(optionObject* obj, FILE* stream);
    /* 28 */ int (*optIsOptServerForced)(optionObject* obj, u16 id, u32* out);
    /* 29 */ int (*optApplyServerOption)(optionObject* obj, u16 id, const char* value, u32 forced);
    /* 30 */ void (*optResetMethods)(optionObject* obj);
    /* 31 */ int (*optGetSourceEntry)(optionObject* obj, u16 id, u8* out);
    /* 32 */ int (*optAddDirExcludeEntry)(optionObject* obj, const char* pattern);
    /* 33 */ int (*optAddFsExcludeEntry)(optionObject* obj, const char* pattern);
    /* 34 */ int (*optCheckFsExclude)(optionObject* obj, const char* fsName);
    /* 35 */ int (*optCheckNodeName)(optionObject* obj, const char* name);
    /* 36 */ int (*optCheckUser)(optionObject* obj);
    /* 37 */ int (*optFSNotAllLocal)(optionObject* obj, const char* fsName);
    /* 38 */ u32 (*optRefreshLocal)(optionObject* obj);
    /* 39 */ void (*optTypeFreeOptions)(optionObject* obj, u8 markMask);
    /* 40 */ void (*optSetPreparsedClusterNode)(optionObject* obj);
    /* 41 */ void (*optSetPreparsedNodename)(optionObject* obj);

    optPrivData* privData;
};
constexpr int OPT_OBJECT_SLOTS = 42;
static_assert(offsetof(optionObject, optSetPreparsedNodename) - offsetof(optionObject, new_optionObject) ==
                  (OPT_OBJECT_SLOTS - 1) * sizeof(void*),
              "the operation slots are contiguous and in slot order");
static_assert(offsetof(optionObject, slot10) - offsetof(optionObject, new_optionObject) == 10 * sizeof(void*));

// The process's option object (null until a program creates it).
extern optionObject* optionObjectP;

// Slot 0. Creates an object for the client-type index with the full
// defaults applied. block null: the object allocates its own block and frees
// it (with every list and text it owns) on deletion; else the caller's block
// is used and stays the caller's. Null for an index outside 0 to 8 or when
// memory runs out.
optionObject* new_optionObject(u32 clientTypeIndex, optionBlock* block);
// Slot 1. A null object, or one without private data, is ignored.
void delete_optionObject(optionObject* obj);

// Slots 2 to 9 (0 or 109 unless said otherwise).
int optGetClientType(optionObject* obj, u32* out);
int optSetClientType(optionObject* obj, u32 index); // 109 and nothing changed outside 0 to 8
int optSetClientTypeAny(optionObject* obj);
int optGetEnvironmentType(optionObject* obj, u32* out);
int optGetValidMode(optionObject* obj, u32* out);
int optSetValidMode(optionObject* obj, u32 mode); // 255 or a value with a bit in 0x1F; else 109, mode kept
optionBlock* optGetOptionP(optionObject* obj);     // null without an object
optSharedTable* optGetShTabP(optionObject* obj);   // null when the object has no block

// Slot 16: text is a keyword, blanks and a value. The keyword (case as
// given) goes into a 1,024-byte buffer; 400 when it does not fit. Then
// optValidateOption with line number 0.
int optValidateOptionStr(optionObject* obj, const char* text, u32 apply, u8 mark);
// Slot 17: optValidateOptionStr with every client type and valid mode 255;
// the client type and valid mode in force before are restored whatever the
// result. The platform filter still applies.
int optValidateAnyOptionStr(optionObject* obj, const char* text, u32 apply, u8 mark);
// Slot 18. keyword: the caller's buffer of at least OPT_TOKEN_SIZE bytes,
// holding the upper-cased keyword token; the callbacks reuse it as their
// token buffer, so after a store of a one-token value it holds that token as
// stored. apply 1 stores; 0 only checks. Returns:
//   0 stored, or accepted and ignored (the row does not apply to this
//     platform or client type); OPTFILE gives 292 at once; CLUSTERNODE and
//     NODENAME give 0 and store nothing while their pre-parsed flag is set;
//   109 missing object, private data or block, or a keyword not in the table;
//   400 empty keyword, or a source the row does not accept; else the
//   callback's code.
int optValidateOption(optionObject* obj, const char* value, char* keyword, u32 line, u32 apply, u8 mark);
// The filter chain and the callback for an id already known.
int optValidateOption2(optionObject* obj, const char* value, char* keyword, u32 line, u32 apply, u8 mark,
                       u16 id);
// Slot 20: applies the full (1) or partial (0) defaults. An object that
// allocated its block first releases the lists and texts the block owns, so a
// re-read loses nothing. 0 or 109.
int optSetOptionDefaults(optionObject* obj, u32 full);
// Slot 28: out = 1 when the option's source mark holds OPT_SRC_SRVFRCE, else
// 0 (out is cleared first). 0; 400 for id 999 and above; 109 without object.
int optIsOptServerForced(optionObject* obj, u16 id, u32* out);
// Slot 30: installs all 42 slots, slot 10 left empty.
void optResetMethods(optionObject* obj);
// Slot 31: copies the option's source mark; 1, or 0 for id 999 and above or
// an object without marks.
int optGetSourceEntry(optionObject* obj, u16 id, u8* out);
// Slot 38.
u32 optRefreshLocal(optionObject* obj);
// Slots 40 and 41.
void optSetPreparsedClusterNode(optionObject* obj);
void optSetPreparsedNodename(optionObject* obj);

// Releases every list and allocated text the block owns and nulls their
// heads. Texts and lists a scheduler or the policy layer own are left.
void optFreeOptions(optionBlock* block);

// The same first-match walk as optSTStringToId, over the keyword table.
u16 optGetOptionId(const char* token);
// The option block and object of the calling thread: always optionObjectP's
// here (no thread manager gives a thread its own).
optionBlock* optGetThreadOptionP();
optionObject* optGetThreadOptionObjectP();
// The option-table row of the keyword; null when it is not in the table.
const OptionTableEntry* optGetOptionTableEntryP(optionObject* obj, const char* keyword);
// The row of an id through the object's id index; null without one.
const OptionTableEntry* optGetRow(optionObject* obj, u16 id);
