// The option object: construction and destruction, the keyword-table object
// and the keyword lookup, client type and valid mode, the validation filter
// chain with its source marks, and the option error record.
#include "runtime/optobj.h"

#include <cstring>

#include "runtime/bvtmem.h"
#include "runtime/nls.h"
#include "runtime/optcb.h"
#include "runtime/optfile.h"
#include "runtime/optinclexcl.h"
#include "runtime/optrules.h"
#include "runtime/optserver.h"
#include "runtime/util.h"

// Builds, configures and tears down the option object, and takes option statements through a chain
// of checks to the callback of their table row. A text statement is split into keyword and value,
// the keyword becomes an id by abbreviation lookup, and the row of that id decides by platform,
// source and client type whether the callback runs. The private data carries the state these steps
// share: mode, client type, row index and the source marks left by applied options. Construction
// does not set the process-wide pointer below, but destruction clears it when it points to the
// object being freed.
optionObject* optionObjectP = nullptr;

namespace {

// Client-type bits by index; indexes 5 and 6 are not in bit order.
constexpr u16 kClientTypeBits[OPT_CLIENT_TYPE_COUNT] = {
    CLIENT_BACKUP, CLIENT_ADMIN, CLIENT_GUIBACKUP, CLIENT_GUIADMIN, CLIENT_GUISCHED,
    CLIENT_API,    CLIENT_SPACEMGT, CLIENT_DICAD, CLIENT_DIAGENT,
};
// Runs parallel to kClientTypeBits: one index selects both the bit and the name, so a change of
// order in one table must be made in the other.
constexpr const char* kClientTypeNames[OPT_CLIENT_TYPE_COUNT] = {
    "ctCLBackup", "ctCLAdmin", "ctGUIBackup", "ctGUIAdmin", "ctGUISched",
    "ctCLAPI",    "ctCLSpaceMGT", "DICAD", "DIAGENT",
};

// Any valid-mode value with one of these bits, or VALID_ANY, is a source.
constexpr u32 kValidModeBits = 0x1F;

// Mask written for a secret value in the error record.
constexpr const char* kSecretMask = "********";

// False during construction until the block is attached, so whatever tests this can run only after
// optionsP is set.
bool complete(const optionObject* obj)
{
    return obj != nullptr && obj->privData != nullptr && obj->optionsP != nullptr;
}

// Copies src into dst of dstSize bytes, at most dstSize - 1 bytes and never
// inside a character; always terminated.
void boundedCopy(char* dst, size_t dstSize, const char* src)
{
    if (dst == nullptr || dstSize == 0)
        return;
    size_t used = 0;
    if (src != nullptr) {
        const NlsInfoObject* n = nlsInfo();
        while (src[used] != '\0') {
            // Steps by whole characters, so a multi-byte character is either copied entirely or
            // left out. A reported size below 1 counts as 1, otherwise the loop would never
            // advance.
            int step = n->CharSize(src + used);
            if (step < 1)
                step = 1;
            // The comparison is >= to keep one byte for the terminator. With dstSize 8 and 6 bytes
            // used, a two-byte character gives 6 + 2 >= 8 and is dropped; the terminator then goes
            // to index 6.
            if (used + (size_t)step >= dstSize)
                break;
            used += (size_t)step;
        }
        std::memcpy(dst, src, used);
    }
    dst[used] = '\0';
}

// The first row in table order whose keyword accepts the token as an abbreviation wins, so the
// order of the table settles a token that fits several keywords. OPT_LASTENTRY is both the id of
// the end row and the answer for no match or a null token.
u16 firstMatch(const char* token)
{
    if (token == nullptr)
        return OPT_LASTENTRY;
    for (const optSharedOptionEntry& k : optSharedOptionTable) {
        if (k.id == OPT_LASTENTRY)
            break;
        if (Abbrev(token, k.keyword, k.minAbbrev))
            return k.id;
    }
    return OPT_LASTENTRY;
}

} // namespace

// Measures the first blank-delimited word without copying it, so that a caller can compare it with
// a buffer size beforehand. Leading blanks are not counted: "  abc 1" gives 3. Null or blank text
// gives 0.
size_t optTokenBytes(const char* text)
{
    if (text == nullptr)
        return 0;
    const NlsInfoObject* n = nlsInfo();
    auto step = [n](const char* p) { return n->CharSize(p) > 0 ? n->CharSize(p) : 1; };
    const char* p = text;
    while (*p && n->IsSpace(p))
        p += step(p);
    const char* start = p;
    while (*p && !n->IsSpace(p))
        p += step(p);
    return (size_t)(p - start);
}

// ---- Client types ----

u16 optClientTypeBit(u32 index) { return index < OPT_CLIENT_TYPE_COUNT ? kClientTypeBits[index] : 0; }

const char* optClientTypeName(u32 index) { return index < OPT_CLIENT_TYPE_COUNT ? kClientTypeNames[index] : "?"; }

// ---- Keyword-table object ----

optSharedTable* new_optSharedTable()
{
    auto* table = static_cast<optSharedTable*>(BVT_CALLOC(1, sizeof(optSharedTable)));
    if (table == nullptr)
        return nullptr;
    // One slot for each id below OPT_ID_LIMIT; ids without a keyword stay null. The table owns
    // this array but not the entries, which point into optSharedOptionTable.
    table->idIndex =
        static_cast<const optSharedOptionEntry**>(BVT_CALLOC(OPT_ID_LIMIT, sizeof(const optSharedOptionEntry*)));
    if (table->idIndex == nullptr) {
        BVT_FREE(table);
        return nullptr;
    }
    // In table order: of two keywords with one id, the later is indexed.
    for (const optSharedOptionEntry& k : optSharedOptionTable)
        if (k.id < OPT_ID_LIMIT)
            table->idIndex[k.id] = &k;

    table->new_optSharedTable = new_optSharedTable;
    table->delete_optSharedTable = delete_optSharedTable;
    table->optSTStringToId = optSTStringToId;
    table->optSTGetEntry = optSTGetEntry;
    table->optSTGetKeyWord = optSTGetKeyWord;
    table->optSTGetMinLen = optSTGetMinLen;
    table->optSTGetAdministered = optSTGetAdministered;
    table->optSTAbbrev = optSTAbbrev;
    return table;
}

void delete_optSharedTable(optSharedTable* table)
{
    if (table == nullptr)
        return;
    if (table->idIndex != nullptr)
        BVT_FREE(table->idIndex);
    BVT_FREE(table);
}

// Works without the table object, since the search runs over the static keyword table; idIndex
// serves only lookups by id.
u16 optSTStringToId(optSharedTable*, const char* token) { return firstMatch(token); }

// Null covers a missing table, an id from OPT_LASTENTRY upwards and an id that no keyword has. The
// accessors below rely on this and turn it into null or 0.
const optSharedOptionEntry* optSTGetEntry(optSharedTable* table, u16 id)
{
    if (table == nullptr || table->idIndex == nullptr || id >= OPT_LASTENTRY)
        return nullptr;
    return table->idIndex[id];
}

const char* optSTGetKeyWord(optSharedTable* table, u16 id)
{
    const optSharedOptionEntry* e = optSTGetEntry(table, id);
    return e ? e->keyword : nullptr;
}

u16 optSTGetMinLen(optSharedTable* table, u16 id)
{
    const optSharedOptionEntry* e = optSTGetEntry(table, id);
    return e ? e->minAbbrev : 0;
}

u16 optSTGetAdministered(optSharedTable* table, u16 id)
{
    const optSharedOptionEntry* e = optSTGetEntry(table, id);
    return e ? e->administered : 0;
}

// Tests the token against the keyword of this one id, so it can succeed where optSTStringToId
// returns another id that comes earlier in the table.
int optSTAbbrev(optSharedTable* table, const char* token, u16 id)
{
    const optSharedOptionEntry* e = optSTGetEntry(table, id);
    return e ? Abbrev(token, e->keyword, e->minAbbrev) : 0;
}

u16 optGetOptionId(const char* token) { return firstMatch(token); }

// ---- Option error record ----

optError* new_optError()
{
    auto* err = static_cast<optError*>(BVT_CALLOC(1, sizeof(optError)));
    if (err != nullptr)
        optErrorReset(err);
    return err;
}

void delete_optError(optError* err)
{
    if (err != nullptr)
        BVT_FREE(err);
}

void optErrorReset(optError* err)
{
    if (err == nullptr)
        return;
    // This wipes the function pointers along with the data, so they have to be set again each
    // time; new_optError relies on that to fill a fresh record.
    std::memset(err, 0, sizeof *err);
    err->new_optError = new_optError;
    err->delete_optError = delete_optError;
    err->optErrorReset = optErrorReset;
    err->optErrorLog = optErrorLog;
}

void optErrorLog(optError*) {}

// A null token empties the field, because boundedCopy terminates the buffer even without a source.
void optErrorSetToken(optError* err, const char* token)
{
    if (err != nullptr)
        boundedCopy(err->token, sizeof err->token, token);
}

void optErrorSetFile(optError* err, const char* fileName)
{
    if (err != nullptr)
        boundedCopy(err->fileName, sizeof err->fileName, fileName);
}

void optErrorSetLine(optError* err, u32 lineNumber, const char* lineText, const char* keyword)
{
    if (err == nullptr)
        return;
    err->lineNumber = lineNumber;
    // The lookup works on an upper-cased copy, so the caller's keyword stays as it was written.
    char upper[OPT_TOKEN_SIZE];
    boundedCopy(upper, sizeof upper, keyword);
    StrUpper(upper);
    u16 id = optGetOptionId(upper);
    const OptionTableEntry* row = nullptr;
    // No option object is passed in here, so its idIndex cannot be used and the rows are searched
    // directly.
    for (const OptionTableEntry& r : optionTable)
        if (r.id == id) {
            row = &r;
            break;
        }
    if (row != nullptr && (row->flags & OPT_ROW_SECRET)) {
        // The line holds a secret: keep the keyword, never the value.
        char masked[OPT_ERROR_TEXT_SIZE];
        // Leaves room for what is appended. The mask has 8 characters, so the limit is the buffer
        // size N less 9 and at most N - 10 bytes of keyword are copied; blank, mask and terminator
        // add 10 and fill N exactly.
        boundedCopy(masked, sizeof masked - std::strlen(kSecretMask) - 1, keyword);
        std::strcat(masked, " ");
        std::strcat(masked, kSecretMask);
        boundedCopy(err->lineText, sizeof err->lineText, masked);
    } else {
        boundedCopy(err->lineText, sizeof err->lineText, lineText);
    }
}

// ---- Construction and destruction ----

optionObject* new_optionObject(u32 clientTypeIndex, optionBlock* block)
{
    // Zeroed memory lets delete_optionObject tell from the null pointers how far a failed
    // construction got, so each error path below can simply call it.
    auto* obj = static_cast<optionObject*>(BVT_CALLOC(1, sizeof(optionObject)));
    if (obj == nullptr)
        return nullptr;
    obj->shTabP = new_optSharedTable();
    obj->privData = static_cast<optPrivData*>(BVT_CALLOC(1, sizeof(optPrivData)));
    if (obj->shTabP == nullptr || obj->privData == nullptr) {
        delete_optionObject(obj);
        return nullptr;
    }

    optPrivData* pd = obj->privData;
    // An index outside the client type table makes the whole construction fail, not just this
    // setting.
    if (optSetClientType(obj, clientTypeIndex) != RC_OK) {
        delete_optionObject(obj);
        return nullptr;
    }
    pd->validMode = OPT_VALID_MODE_INITIAL;
    pd->environment = OPT_ENVIRONMENT_WORD;
    pd->currentSourceMark = OPT_SRC_NONE_GIVEN;
    pd->rowCount = optOptTableEntries;
    // One byte of OPT_SRC_* bits per option id; 0 means that no source has applied the option yet.
    pd->sourceMarks = static_cast<u8*>(BVT_CALLOC(OPT_ID_LIMIT, sizeof(u8)));
    // Gives the validation its row by id without a search. An id that has no row stays null, and
    // of two rows with one id the later is kept.
    pd->idIndex = static_cast<const OptionTableEntry**>(BVT_CALLOC(OPT_ID_LIMIT, sizeof(const OptionTableEntry*)));
    if (pd->sourceMarks == nullptr || pd->idIndex == nullptr) {
        delete_optionObject(obj);
        return nullptr;
    }
    for (const OptionTableEntry& r : optionTable)
        if (r.id < OPT_ID_LIMIT)
            pd->idIndex[r.id] = &r;

    optResetMethods(obj);

    if (block == nullptr) {
        obj->optionsP = static_cast<optionBlock*>(BVT_CALLOC(1, sizeof(optionBlock)));
        if (obj->optionsP == nullptr) {
            delete_optionObject(obj);
            return nullptr;
        }
        // Records ownership: only with 1 do optSetOptionDefaults and delete_optionObject release
        // what the block holds.
        pd->optionsAllocated = 1;
    } else {
        // The caller's block may hold anything: it is not ours to release.
        obj->optionsP = block;
        pd->optionsAllocated = 0;
    }

    // Has to come after the block and its ownership flag are set: the defaults refuse an object
    // without a block, and the flag decides whether old contents are freed first. For a new block
    // of our own that release finds only null pointers.
    if (optSetOptionDefaults(obj, 1) != RC_OK) {
        delete_optionObject(obj);
        return nullptr;
    }
    return obj;
}

// Releases what the block holds but not the block itself. Every pointer is nulled after its
// release, so the block can be filled again or passed here a second time without a double free.
void optFreeOptions(optionBlock* b)
{
    if (b == nullptr)
        return;
    optFreeInclExclList(b->fileInExList);
    optFreeInclExclList(b->dfsFileInExList);
    optFreeDirExclList(b->dirExList);
    optFreeDirExclList(b->fsExList);
    optFreeDirExclList(b->dfsDirExList);
    optFreeDomainList(b->domainList);
    optFreeDomainList(b->fileSpaceList);
    optFreeDomainList(b->automountList);
    optFreeFsNameList(b->fsnameList);
    optFreeErrorList(b->errorList);
    optFreeNwPasswordsInterim(b->nwPasswords);
    b->fileInExList = b->dfsFileInExList = nullptr;
    b->dirExList = b->fsExList = b->dfsDirExList = nullptr;
    b->domainList = b->fileSpaceList = b->automountList = nullptr;
    b->fsnameList = nullptr;
    b->errorList = nullptr;
    b->nwPasswords = nullptr;

    // Holds the addresses of the text pointers, not their values, so that the loop can null the
    // members in the block as well. A new owned text member must be added here, or it leaks at
    // every reset.
    char** texts[] = {
        &b->dfsInclExcl,       &b->groups,           &b->users,
        &b->inclExcl,          &b->archMC.mcName,    &b->dirMC.mcName,
        &b->dirArchMC.mcName,  &b->FSTypes[0],       &b->FSTypes[1],
        &b->FSTypes[2],        &b->regBackupRootDir, &b->regSaveRootDir,
        &b->eventBackupRootDir, &b->eventRestoreRootDir,
    };
    // The FSTypes elements are listed one by one above; a changed count stops the build until that
    // list is brought into line.
    static_assert(OPT_FSTYPES_COUNT == 3);
    for (char** t : texts) {
        if (*t != nullptr)
            BVT_FREE(*t);
        *t = nullptr;
    }
}

// Accepts null, a partly constructed object and a complete one. A block supplied by the caller is
// only detached and remains the caller's to release.
void delete_optionObject(optionObject* obj)
{
    if (obj == nullptr || obj->privData == nullptr) {
        // An object whose construction failed before its private data existed.
        if (obj != nullptr) {
            delete_optSharedTable(obj->shTabP);
            BVT_FREE(obj);
        }
        return;
    }
    optPrivData* pd = obj->privData;
    if (pd->idIndex != nullptr)
        BVT_FREE(pd->idIndex);
    if (pd->sourceMarks != nullptr)
        BVT_FREE(pd->sourceMarks);
    if (pd->optionsAllocated && obj->optionsP != nullptr) {
        optFreeOptions(obj->optionsP);
        BVT_FREE(obj->optionsP);
    }
    obj->optionsP = nullptr;
    delete_optSharedTable(obj->shTabP);
    // Without this, optGetThreadOptionP and optGetThreadOptionObjectP would go on handing out a
    // freed object.
    if (optionObjectP == obj)
        optionObjectP = nullptr;
    BVT_FREE(pd);
    BVT_FREE(obj);
}

// ---- Simple operations ----

int optGetClientType(optionObject* obj, u32* out)
{
    if (obj == nullptr || obj->privData == nullptr || out == nullptr)
        return RC_INVALID_PARM;
    *out = obj->privData->clitype;
    return RC_OK;
}

// Sets index and bit together so that they agree; a bad index changes neither.
int optSetClientType(optionObject* obj, u32 index)
{
    if (obj == nullptr || obj->privData == nullptr || index >= OPT_CLIENT_TYPE_COUNT)
        return RC_INVALID_PARM;
    obj->privData->clitype = index;
    obj->privData->clientType = kClientTypeBits[index];
    return RC_OK;
}

// Widens only the bits that the validation tests. The index stays, so optGetClientType still
// reports the type set before.
int optSetClientTypeAny(optionObject* obj)
{
    if (obj == nullptr || obj->privData == nullptr)
        return RC_INVALID_PARM;
    obj->privData->clientType = CLIENT_ANY;
    return RC_OK;
}

int optGetEnvironmentType(optionObject* obj, u32* out)
{
    if (obj == nullptr || obj->privData == nullptr || out == nullptr)
        return RC_INVALID_PARM;
    *out = obj->privData->environment;
    return RC_OK;
}

int optGetValidMode(optionObject* obj, u32* out)
{
    if (obj == nullptr || obj->privData == nullptr || out == nullptr)
        return RC_INVALID_PARM;
    *out = obj->privData->validMode;
    return RC_OK;
}

int optSetValidMode(optionObject* obj, u32 mode)
{
    if (obj == nullptr || obj->privData == nullptr)
        return RC_INVALID_PARM;
    // One known bit is enough, and further bits are stored with it: 0x21 passes because 0x21 &
    // 0x1F is 1. A mode of 0 passes only if VALID_ANY itself has that value.
    if (mode != VALID_ANY && (mode & kValidModeBits) == 0)
        return RC_INVALID_PARM;
    obj->privData->validMode = mode;
    return RC_OK;
}

optionBlock* optGetOptionP(optionObject* obj) { return obj ? obj->optionsP : nullptr; }

// Tests the block although it returns the table, so the result is null while no block is attached.
optSharedTable* optGetShTabP(optionObject* obj) { return (obj && obj->optionsP) ? obj->shTabP : nullptr; }

u32 optRefreshLocal(optionObject* obj) { return (obj && obj->privData) ? obj->privData->refreshLocal : 0; }

// From here on optValidateOption accepts a cluster node statement without applying it.
// optSetOptionDefaults passes the flag on and does not clear it, so it outlasts a re-read of the
// options.
void optSetPreparsedClusterNode(optionObject* obj)
{
    if (obj && obj->privData)
        obj->privData->preparsedClusterNode = 1;
}

void optSetPreparsedNodename(optionObject* obj)
{
    if (obj && obj->privData)
        obj->privData->preparsedNodename = 1;
}

int optSetOptionDefaults(optionObject* obj, u32 full)
{
    // With a block supplied by the caller nothing is freed before the defaults overwrite it, so
    // its owner must release any contents beforehand.
    if (!complete(obj))
        return RC_INVALID_PARM;
    optPrivData* pd = obj->privData;
    // The defaults null every list head and text pointer; release what an
    // own block holds first so a re-read leaks nothing.
    if (pd->optionsAllocated)
        optFreeOptions(obj->optionsP);
    // The domain list starts again empty: forget where its explicitly named
    // entries ended, so no later expansion cuts the list that is read next.
    pd->LastNotAllLocal = nullptr;
    pd->refreshLocal = 0;
    pd->gotAllLocal = 0;
    optDefaultsCtx ctx{obj, pd->clientType, pd->preparsedNodename, pd->preparsedClusterNode};
    // Only the value 1 asks for the full defaults; any other value is passed on as 0.
    return optSetBlockDefaults(obj->optionsP, full == 1 ? 1 : 0, &ctx);
}

int optIsOptServerForced(optionObject* obj, u16 id, u32* out)
{
    // Cleared before the checks, so a caller that ignores the return code reads "not forced" on
    // failure.
    if (out != nullptr)
        *out = 0;
    if (obj == nullptr || obj->privData == nullptr || obj->privData->sourceMarks == nullptr || out == nullptr)
        return RC_INVALID_PARM;
    if (id >= OPT_LASTENTRY)
        return OPT_RC_BAD_VALUE;
    *out = (obj->privData->sourceMarks[id] & OPT_SRC_SRVFRCE) ? 1 : 0;
    return RC_OK;
}

// Returns 1 for success and 0 for failure, the reverse of the RC_OK convention around it, and
// leaves the output untouched on failure.
int optGetSourceEntry(optionObject* obj, u16 id, u8* out)
{
    if (obj == nullptr || obj->privData == nullptr || obj->privData->sourceMarks == nullptr || out == nullptr ||
        id >= OPT_LASTENTRY)
        return 0;
    *out = obj->privData->sourceMarks[id];
    return 1;
}

optionBlock* optGetThreadOptionP() { return optionObjectP ? optionObjectP->optionsP : nullptr; }

optionObject* optGetThreadOptionObjectP() { return optionObjectP; }

const OptionTableEntry* optGetRow(optionObject* obj, u16 id)
{
    if (obj == nullptr || obj->privData == nullptr || obj->privData->idIndex == nullptr || id >= OPT_ID_LIMIT)
        return nullptr;
    return obj->privData->idIndex[id];
}

const OptionTableEntry* optGetOptionTableEntryP(optionObject* obj, const char* keyword)
{
    // The keyword may be abbreviated, as in a statement. Null means either that no keyword matches
    // or that the matched id has no row.
    u16 id = optGetOptionId(keyword);
    return id == OPT_LASTENTRY ? nullptr : optGetRow(obj, id);
}

// ---- Validation ----

int optValidateOption2(optionObject* obj, const char* value, char* keyword, u32 line, u32 apply, u8 mark, u16 id)
{
    if (!complete(obj) || obj->privData->idIndex == nullptr || obj->privData->sourceMarks == nullptr ||
        id >= OPT_LASTENTRY)
        return RC_INVALID_PARM;
    const optPrivData* pd = obj->privData;
    // The order of the filters below shows in the result. A row that fails both platform and
    // source is ignored with RC_OK, while one that fails both source and client type is refused
    // with OPT_RC_BAD_VALUE.
    const OptionTableEntry* row = pd->idIndex[id];
    if (row == nullptr)
        return RC_INVALID_PARM;

    // Not for this platform: accepted and ignored.
    if (row->envMask != ENV_ANY && (row->envMask & pd->environment) == 0)
        return RC_OK;
    // Not from this source.
    if (row->validMask < VALID_ANY && (row->validMask & pd->validMode) == 0)
        return OPT_RC_BAD_VALUE;
    // Not for this client type: accepted and ignored.
    if (row->clientMask < CLIENT_ANY && (row->clientMask & pd->clientType) == 0)
        return RC_OK;

    optCallBackFn cb = optCallBackFor(row->callback);
    if (cb == nullptr)
        return RC_INVALID_PARM;
    // A missing value reaches the callback as an empty string, so callbacks need no null test for
    // it.
    int rc = cb(obj, value ? value : "", keyword, line, row, apply, mark);
    // Marks accumulate: an option applied from two sources carries the bits of both. A trial run
    // with another apply value, a rejected value or a statement filtered out above leaves the
    // marks unchanged.
    if (rc == RC_OK && apply == 1)
        obj->privData->sourceMarks[id] |= mark;
    return rc;
}

int optValidateOption(optionObject* obj, const char* value, char* keyword, u32 line, u32 apply, u8 mark)
{
    if (!complete(obj))
        return RC_INVALID_PARM;
    if (keyword == nullptr || keyword[0] == '\0')
        return OPT_RC_BAD_VALUE;
    // An unknown keyword yields OPT_LASTENTRY, which optValidateOption2 refuses with
    // RC_INVALID_PARM; an empty keyword has already been refused with OPT_RC_BAD_VALUE.
    u16 id = optGetOptionId(keyword);
    // Answered with a code of its own before any filter or callback, leaving the option to the
    // caller.
    if (id == OPT_OPTFILE)
        return OPT_RC_OPTFILE;
    // A node name or cluster option given on the command line wins over
    // every options file.
    if ((id == OPT_CLUSTERNODE && obj->privData->preparsedClusterNode) ||
        (id == OPT_NODENAME && obj->privData->preparsedNodename))
        return RC_OK;
    return optValidateOption2(obj, value, keyword, line, apply, mark, id);
}

int optValidateOptionStr(optionObject* obj, const char* text, u32 apply, u8 mark)
{
    if (!complete(obj))
        return RC_INVALID_PARM;
    if (text == nullptr)
        return OPT_RC_BAD_VALUE;
    // A keyword that does not fit the buffer names no option: refuse it
    // rather than look up a cut one.
    if (optTokenBytes(text) >= OPT_TOKEN_SIZE)
        return OPT_RC_BAD_VALUE;
    char keyword[OPT_TOKEN_SIZE] = {};
    char* cursor = const_cast<char*>(text); // GetToken only advances the cursor
    // Afterwards the cursor stands behind the keyword, and the rest of the text is passed on as
    // the value. The line number 0 stands for a statement that comes from no file line.
    GetToken(&cursor, keyword, sizeof keyword);
    return optValidateOption(obj, cursor, keyword, 0, apply, mark);
}

// Lifts the source and client type filters for one statement by widening mode and client bits,
// then puts them back whatever the result. The platform filter still applies, as do the early
// answers of optValidateOption.
int optValidateAnyOptionStr(optionObject* obj, const char* text, u32 apply, u8 mark)
{
    if (obj == nullptr || obj->privData == nullptr)
        return RC_INVALID_PARM;
    optPrivData* pd = obj->privData;
    const u32 savedMode = pd->validMode;
    const u32 savedIndex = pd->clitype;
    const u32 savedBits = pd->clientType; // restored as it was, also when it was CLIENT_ANY

    optSetClientTypeAny(obj);
    int rc = optSetValidMode(obj, VALID_ANY);
    if (rc == RC_OK) {
        rc = optValidateOptionStr(obj, text, apply, mark);
        pd->validMode = savedMode;
    }
    // Written directly instead of through optSetClientType, which would derive the bits from the
    // index and so lose a CLIENT_ANY that was in force before the call.
    pd->clitype = savedIndex;
    pd->clientType = savedBits;
    return rc;
}

// ---- Slots ----

void optResetMethods(optionObject* obj)
{
    // Touches nothing but the function pointers, so it can be repeated on an object in use without
    // losing options, marks or modes. A new slot must be filled here, or it stays null from the
    // zeroed allocation.
    if (obj == nullptr)
        return;
    obj->new_optionObject = new_optionObject;
    obj->delete_optionObject = delete_optionObject;
    obj->optGetClientType = optGetClientType;
    obj->optSetClientType = optSetClientType;
    obj->optSetClientTypeAny = optSetClientTypeAny;
    obj->optGetEnvironmentType = optGetEnvironmentType;
    obj->optGetValidMode = optGetValidMode;
    obj->optSetValidMode = optSetValidMode;
    obj->optGetOptionP = optGetOptionP;
    obj->optGetShTabP = optGetShTabP;
    // No function stands behind this slot, so it must not be called.
    obj->slot10 = nullptr;
    obj->optEnvVarInit = optEnvVarInit;
    obj->optNwEnvVarInit = optNwEnvVarInit;
    obj->optDisplay = optDisplay;
    obj->optDispInclExclList = optDispInclExclList;
    obj->optPrintToScreen = optPrintToScreen;
    obj->optValidateOptionStr = optValidateOptionStr;
    obj->optValidateAnyOptionStr = optValidateAnyOptionStr;
    obj->optValidateOption = optValidateOption;
    obj->optSetVerifier = optSetVerifier;
    obj->optSetOptionDefaults = optSetOptionDefaults;
    obj->optOpenUserOptionFile = optOpenUserOptionFile;
    obj->optOpenSystemOptionFile = optOpenSystemOptionFile;
    obj->optProcessOptions = optProcessOptions;
    obj->optAddIncludeExcludeEntry = optAddIncludeExcludeEntry;
    obj->optGetLocalFS = optGetLocalFS;
    obj->optPrintPrivateData = optPrintPrivateData;
    obj->optPrintOptions = optPrintOptions;
    obj->optIsOptServerForced = optIsOptServerForced;
    obj->optApplyServerOption = optApplyServerOption;
    obj->optResetMethods = optResetMethods;
    obj->optGetSourceEntry = optGetSourceEntry;
    obj->optAddDirExcludeEntry = optAddDirExcludeEntry;
    obj->optAddFsExcludeEntry = optAddFsExcludeEntry;
    obj->optCheckFsExclude = optCheckFsExclude;
    obj->optCheckNodeName = optCheckNodeName;
    obj->optCheckUser = optCheckUser;
    obj->optFSNotAllLocal = optFSNotAllLocal;
    obj->optRefreshLocal = optRefreshLocal;
    obj->optTypeFreeOptions = optTypeFreeOptions;
    obj->optSetPreparsedClusterNode = optSetPreparsedClusterNode;
    obj->optSetPreparsedNodename = optSetPreparsedNodename;
}
