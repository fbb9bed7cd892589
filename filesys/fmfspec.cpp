// FileSpec records, volume records and case bitmaps: creation and copies
// inside memory pools, setters that keep the cached composed names honest,
// the composition of full names and paths, and the name-space conversions.
// All text handling goes through the locale's string operations.
#include "filesys/fmfspec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runtime/bvtmem.h"
#include "runtime/mempool.h"
#include "runtime/nlmsg.h"
#include "runtime/nls.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// Cached names a change makes stale.
enum : unsigned {
    // These are bits, so one setter can mark several cached names at once; makeStale tests them
    // one by one.
    STALE_NAME = 1,
    STALE_PATH = 2,
    STALE_NTW = 4,
    STALE_ALL = STALE_NAME | STALE_PATH | STALE_NTW,
};

// Null until fmSetParseLocalFS installs a parser. While it is null, fmParseUncName gives 0 and
// leaves the spec unchanged.
fmParseLocalFSFn g_parseLocalFS = nullptr;

// A pool for a new spec or volume record; on failure the process ends, as the
// caller cannot go on without one. The catalog message is printed; before
// the message object exists (or without the catalog) its identifier still is.
int createPoolOrExit(int kb)
{
    int pool = mpCreate(kb);
    if (pool == -1) {
        if (nlfprintf(stderr, FM_MSG_NO_POOL) == 0)
            std::fprintf(stderr, "GRZ%04u\n", FM_MSG_NO_POOL);
        std::exit(-1);
    }
    return pool;
}

// Null and the empty text count as the same thing, so the composing code needs no separate null
// tests.
bool isEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// Copy of text in pool; an empty text for null. Null when the pool has no room.
char* poolCopy(int pool, const char* text) { return mpStrDup(pool, text ? text : ""); }

// The texts joined into one new pool text; EmptyString when all are empty.
char* joinInPool(int pool, std::initializer_list<const char*> parts)
{
    // Works in two passes: the first adds up the lengths, the second copies. Both skip null parts,
    // so the copied bytes match the size allocated.
    NlsInfoObject* nls = nlsInfo();
    size_t total = 0;
    for (const char* p : parts)
        if (p)
            total += nls->StrLen(p);
    // The shared EmptyString is not pool memory, so a caller that changes the result in place must
    // leave an empty one alone.
    if (total == 0)
        return EmptyString;
    // mpAlloc takes a signed 32-bit size; a larger total would turn negative in the cast below.
    // The caller sees the same null as for a pool without room.
    if (total + 1 > (size_t)INT32_MAX)
        return nullptr;
    char* out = static_cast<char*>(mpAlloc(pool, (i32)(total + 1)));
    if (!out)
        return nullptr;
    char* at = out;
    for (const char* p : parts) {
        if (!p)
            continue;
        size_t n = nls->StrLen(p);
        std::memcpy(at, p, n);
        at += n;
    }
    *at = '\0';
    return out;
}

// Clears the valid flags and leaves the old cached texts in the pool. The next fmGetFullName,
// fmGetFullPath or fmGetNTWFullName composes a new text instead of returning the old one.
void makeStale(FileSpec* spec, unsigned which)
{
    if (which & STALE_NAME)
        spec->fullNameValid = 0;
    if (which & STALE_PATH)
        spec->fullPathValid = 0;
    if (which & STALE_NTW)
        spec->ntwNameValid = 0;
}

// Replaces *field by copy, a pool copy of its new text; the old text stays
// when there was no room for the copy (a null copy).
int installText(FileSpec* spec, char** field, char* copy, unsigned stale)
{
    // Tested before anything is changed, so after a failure the field and the cached names still
    // agree with one another.
    if (!copy)
        return RC_NO_MEMORY;
    *field = copy;
    makeStale(spec, stale);
    return 0;
}

// Replaces *field by a pool copy of text; the old text stays when there is no room.
int setText(int pool, FileSpec* spec, char** field, const char* text, unsigned stale)
{
    // The copy is made before the field is replaced and the old text is not freed, so text may
    // point into the very field being set.
    return installText(spec, field, poolCopy(pool, text), stale);
}

// Replaces every single-byte character of text found in set by to; characters
// of more bytes are stepped over whole, so no trailing byte is touched.
void replaceChars(char* text, const char* set, char to)
{
    if (isEmpty(text))
        return;
    NlsInfoObject* nls = nlsInfo();
    for (char* p = text; *p;) {
        // The size decides whether the byte may be compared at all. In Shift JIS, for example, the
        // second byte of some characters is 0x5C, the code of a backslash, and must not be taken
        // for a delimiter.
        int size = nls->CharSize(p);
        if (size <= 1) {
            // The loop has already ruled out NUL, which strchr would otherwise find at the end of
            // set.
            if (std::strchr(set, *p))
                *p = to;
            ++p;
        } else {
            // The test of *p stops at the terminator when the text ends in the middle of a
            // character.
            for (int i = 0; i < size && *p; ++i)
                ++p;
        }
    }
}

// Sets a delimiter character and its one-character text.
void setDelimiter(char* delimiter, char* text, char ch)
{
    *delimiter = ch;
    // The text needs room for two bytes: the character and its terminator. Both forms are kept
    // because comparisons and joins need a string while searches need a char.
    text[0] = ch;
    text[1] = '\0';
}

// Copies at most two bytes of a volume delimiter, never splitting a character.
void setVolDelimiterText(char* out, const char* text)
{
    // Cleared first, so a null or empty delimiter leaves an empty text and not the previous one.
    out[0] = '\0';
    if (isEmpty(text))
        return;
    NlsInfoObject* nls = nlsInfo();
    size_t used = 0;
    for (const char* p = text; *p;) {
        int size = nls->CharSize(p);
        // A size below 1 would keep p where it is and loop for ever, so it counts as one byte.
        if (size < 1)
            size = 1;
        // A character that does not fit whole ends the copy. After one single-byte character a
        // two-byte one would make 1 + 2 = 3 bytes, over the limit of 2, and is dropped; "::" fits
        // exactly.
        if (used + (size_t)size > FM_VOL_DELIM_SIZE - 1)
            break;
        std::memcpy(out + used, p, (size_t)size);
        used += (size_t)size;
        p += size;
    }
    out[used] = '\0';
}

// Delimiters of a name space, for spec and volume record alike.
struct NameSpaceDelimiters {
    char dir;
    const char* vol;
    u32 nds;
};

// The vol member points at a string literal, so the returned struct stays valid without an owner.
// Every name space other than the two tested gets '/' and ":".
NameSpaceDelimiters delimitersOf(u32 nameSpace)
{
    if (nameSpace == FM_NS_MAC)
        return {':', "::", 0};
    if (nameSpace == FM_NS_NDS)
        return {'.', ".", 1};
    return {'/', ":", 0};
}

// Sets the directory and volume delimiters and the NDS mark of a file spec
// or a volume record from the name space; false, with nothing set, for a
// local one (its delimiters stay as they are).
template <class Spec>
bool setNameSpaceDelimiters(Spec* x, u32 nameSpace)
{
    // New specs and volume records start as FM_TSA_LOCAL, so the tsaType has to be set before the
    // delimiters or the call has no effect.
    if (x->tsaType == FM_TSA_LOCAL)
        return false;
    NameSpaceDelimiters d = delimitersOf(nameSpace);
    setDelimiter(&x->dirDelimiter, x->dirDelimiterStr, d.dir);
    setVolDelimiterText(x->volDelimiter, d.vol);
    x->isNDS = d.nds;
    return true;
}

// Whether a composed name starts with the file-space prefix, and that prefix.
bool prefixUsed(const FileSpec* spec)
{
    NlsInfoObject* nls = nlsInfo();
    const char* d = spec->dirDelimiterStr;
    // False when fs is just the delimiter and hl already starts with it. With fs "/" and hl
    // "/home" the prefix would give "//home"; with an empty hl the prefix is still used.
    return !(nls->StrCmp(spec->fs, d) == 0 && nls->StrnCmp(spec->hl, d, 1) == 0);
}

// The result may point into driveText, so the caller's buffer must live until the text has been
// joined.
const char* prefixOf(const FileSpec* spec, char driveText[3])
{
    if (spec->fsIsLocal && spec->driveLetter) {
        // Three bytes are exactly enough: for the letter C they hold 'C', ':' and the terminator.
        std::snprintf(driveText, 3, "%c:", spec->driveLetter);
        return driveText;
    }
    return spec->fs;
}

// The copy shared by fmFileSpecDup (whole) and the copies inside a pool
// (valid caches only, no existing-target flag). Every text is copied into
// pool, since some operations write texts in place.
FileSpec* copySpec(int pool, const FileSpec* src, bool whole)
{
    // The record is copied member by member first, then its texts are replaced by copies. The
    // pointers corrEntry, mountEntries and nwRemoteSrv are not followed, so source and copy refer
    // to the same objects. On a failure the part already allocated stays in the pool.
    FileSpec* dst = static_cast<FileSpec*>(mpAlloc(pool, (i32)sizeof(FileSpec)));
    if (!dst)
        return nullptr;
    *dst = *src;
    // The assignment above brought the source's pool number along. Left as it was,
    // fmDeleteFileSpec on a duplicate would destroy the source's pool.
    dst->pool = pool;
    char** texts[] = {&dst->aggrName, &dst->fs, &dst->hl, &dst->ll, &dst->volume, &dst->serverName,
                      &dst->targetService, &dst->altPathName, &dst->altFileName, &dst->newPathName,
                      &dst->newFileName};
    // Until its turn here a field still points at the source's text. A null text becomes an empty
    // one, so the copy has text in all of these fields.
    for (char** t : texts) {
        *t = poolCopy(pool, *t);
        if (!*t)
            return nullptr;
    }
    if (!whole) {
        // A pointer dropped here is not duplicated below, which saves pool room for a text that
        // would have to be composed again anyway.
        if (!dst->fullNameValid)
            dst->fullName = nullptr;
        if (!dst->fullPathValid)
            dst->fullPath = nullptr;
        if (!dst->ntwNameValid)
            dst->ntwFullName = nullptr;
        // The flag and the size are reset together, so the copy carries no finding about a target
        // that was made for the source.
        dst->existingTarget = 0;
        dst->existingTargetSize = 0;
    }
    // Unlike the texts above, a null cache stays null. The getters test the pointer as well as the
    // valid flag, so null simply means not composed yet.
    char** caches[] = {&dst->fullName, &dst->fullPath, &dst->ntwFullName};
    for (char** c : caches) {
        if (*c && !(*c = mpStrDup(pool, *c)))
            return nullptr;
    }
    return dst;
}

// A spec at its creation values in pool.
FileSpec* newSpecIn(int pool, const char* aggrName, const char* fs, const char* hl, const char* ll)
{
    FileSpec* spec = static_cast<FileSpec*>(mpAlloc(pool, (i32)sizeof(FileSpec)));
    if (!spec)
        return nullptr;
    // Zeroing makes the three cached names invalid and null and clears the flags; what follows
    // sets the values that must not be zero.
    std::memset(spec, 0, sizeof *spec);
    spec->pool = pool;
    setDelimiter(&spec->dirDelimiter, spec->dirDelimiterStr, FM_DIR_DELIMITER);
    setDelimiter(&spec->srvDelimiter, spec->srvDelimiterStr, FM_SRV_DELIMITER);
    setVolDelimiterText(spec->volDelimiter, "/");
    // While the spec is local, fmSetDelimiters leaves the delimiters set above as they are.
    spec->tsaType = FM_TSA_LOCAL;
    char** texts[] = {&spec->aggrName, &spec->fs, &spec->hl, &spec->ll, &spec->volume, &spec->serverName,
                      &spec->targetService, &spec->altPathName, &spec->altFileName, &spec->newPathName,
                      &spec->newFileName};
    // Runs parallel to texts: both have eleven entries in the same order, and a field added to one
    // needs its value at the same place in the other. The null entries become empty texts.
    const char* values[] = {aggrName, fs, hl, ll, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
        *texts[i] = poolCopy(pool, values[i]);
        if (!*texts[i])
            return nullptr;
    }
    return spec;
}

// The first length bytes of text (fewer at an earlier NUL) as a pool text.
char* poolCopyN(int pool, const char* text, u32 length)
{
    // The result is EmptyString here and not pool text, so code that edits a field in place has to
    // check first that it holds something.
    if (!text || length == 0)
        return EmptyString;
    // Reads at most length bytes, so text need not be terminated: "/dir/file" with length 4 gives
    // "/dir".
    size_t n = strnlen(text, length);
    if (n == 0)
        return EmptyString;
    // Same limit as in joinInPool: the size has to fit mpAlloc's signed 32-bit argument.
    if (n + 1 > (size_t)INT32_MAX)
        return nullptr;
    char* out = static_cast<char*>(mpAlloc(pool, (i32)(n + 1)));
    if (!out)
        return nullptr;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return out;
}

// Appends by building a new text from the old one and the addition. With altParts false the two
// alternate parts are accepted but nothing is appended to them.
int conCatIn(int pool, FileSpec* spec, const char* text, int part, bool altParts)
{
    char** field = nullptr;
    switch (part) {
    case FM_PART_FS: field = &spec->fs; break;
    case FM_PART_HL: field = &spec->hl; break;
    case FM_PART_LL: field = &spec->ll; break;
    case FM_PART_ALT_PATH: field = altParts ? &spec->altPathName : nullptr; break;
    case FM_PART_ALT_FILE: field = altParts ? &spec->altFileName : nullptr; break;
    // An unknown part leaves field null: nothing is appended and the result is still 0.
    default: break;
    }
    // The full path is composed without ll, so appending to ll leaves a cached path valid.
    unsigned stale = (part == FM_PART_FS || part == FM_PART_HL || part == FM_PART_ALT_PATH)
                         ? STALE_ALL
                         : (STALE_NAME | STALE_NTW);
    if (field) {
        // The old text is not extended in place, so pointers to it stay readable while the pool
        // lives, and a failed join leaves the field as it was.
        char* joined = joinInPool(pool, {*field, text});
        if (!joined)
            return RC_NO_MEMORY;
        *field = joined;
    }
    makeStale(spec, stale);
    return 0;
}

} // namespace

// ---- Creation, copies, release ----

FileSpec* fmNewFileSpec(const char* fs, const char* hl, const char* ll)
{
    // The spec gets a pool of its own. Setters do not free the texts they replace, so a spec that
    // is changed often keeps growing until fmDeleteFileSpec.
    int pool = createPoolOrExit(FM_POOL_BLOCK_KB);
    FileSpec* spec = newSpecIn(pool, nullptr, fs, hl, ll);
    // No spec exists to carry the pool number, so the pool has to be destroyed here or it would be
    // lost.
    if (!spec)
        mpDestroy(pool);
    return spec;
}

// Destroys the whole pool: the record, its texts and any name a getter returned. A spec made in a
// shared pool by fmMPNewFileSpec, fmMPCopyFileSpec or fmCopyFileSpec must not be released this way
// unless everything in that pool may go.
void fmDeleteFileSpec(FileSpec* spec)
{
    if (spec)
        mpDestroy(spec->pool);
}

FileSpec* fmFileSpecDup(const FileSpec* spec)
{
    if (!spec)
        return nullptr;
    int pool = createPoolOrExit(FM_POOL_BLOCK_KB);
    // A whole copy also takes over cached texts that are stale, together with their cleared flags,
    // and the existing-target values.
    FileSpec* dup = copySpec(pool, spec, true);
    if (!dup)
        mpDestroy(pool);
    return dup;
}

// The copy lives in the source's pool and ends with it; deleting either of the two with
// fmDeleteFileSpec releases both.
FileSpec* fmCopyFileSpec(const FileSpec* spec)
{
    if (!spec)
        return nullptr;
    return copySpec(spec->pool, spec, false);
}

// The caller owns the pool, and the spec is released when the caller destroys it. Null when the
// pool has no room; the pool is left standing.
FileSpec* fmMPNewFileSpec(int pool, const char* aggrName, const char* fs, const char* hl, const char* ll)
{
    return newSpecIn(pool, aggrName, fs, hl, ll);
}

FileSpec* fmMPCopyFileSpec(int pool, const FileSpec* spec)
{
    // The value -1 is what mpCreate gives on failure, so the result of a failed creation can be
    // passed straight in.
    if (pool == -1 || !spec)
        return nullptr;
    return copySpec(pool, spec, false);
}

// ---- Setters ----

int fmSetFileSpace(FileSpec* spec, const char* fs) { return setText(spec->pool, spec, &spec->fs, fs, STALE_ALL); }
int fmSetPathName(FileSpec* spec, const char* hl) { return setText(spec->pool, spec, &spec->hl, hl, STALE_ALL); }
// The full path does not contain ll, so just the two names that do are marked.
int fmSetFileName(FileSpec* spec, const char* ll)
{
    return setText(spec->pool, spec, &spec->ll, ll, STALE_NAME | STALE_NTW);
}

// For text that is part of a longer one: at most length bytes are taken, and a zero length or a
// null text sets an empty path.
int fmzSetPathName(FileSpec* spec, const char* text, u32 length)
{
    return installText(spec, &spec->hl, poolCopyN(spec->pool, text, length), STALE_ALL);
}

int fmzSetFileName(FileSpec* spec, const char* text, u32 length)
{
    return installText(spec, &spec->ll, poolCopyN(spec->pool, text, length), STALE_ALL);
}

int fmSetVolume(FileSpec* spec, const char* v) { return setText(spec->pool, spec, &spec->volume, v, STALE_NTW); }
int fmSetNTWServer(FileSpec* spec, const char* s)
{
    return setText(spec->pool, spec, &spec->serverName, s, STALE_NTW);
}
int fmSetNTWAgent(FileSpec* spec, const char* a)
{
    return setText(spec->pool, spec, &spec->targetService, a, STALE_NTW);
}
// No composed name contains aggrName, so nothing becomes stale.
int fmSetAggrName(FileSpec* spec, const char* n) { return setText(spec->pool, spec, &spec->aggrName, n, 0); }

// The setters with a pool argument put the text there and not into spec->pool, so that pool has to
// live as long as the spec uses the field.
int fmMPSetAggrName(int pool, FileSpec* spec, const char* n) { return setText(pool, spec, &spec->aggrName, n, 0); }
int fmMPSetFileSpace(int pool, FileSpec* spec, const char* fs)
{
    return setText(pool, spec, &spec->fs, fs, STALE_ALL);
}
int fmMPSetPathName(int pool, FileSpec* spec, const char* hl)
{
    return setText(pool, spec, &spec->hl, hl, STALE_ALL);
}
int fmMPSetFileName(int pool, FileSpec* spec, const char* ll)
{
    return setText(pool, spec, &spec->ll, ll, STALE_NAME | STALE_NTW);
}
int fmMPSetVolume(int pool, FileSpec* spec, const char* v) { return setText(pool, spec, &spec->volume, v, STALE_NTW); }
int fmMPSetNTWServer(int pool, FileSpec* spec, const char* s)
{
    return setText(pool, spec, &spec->serverName, s, STALE_NTW);
}
int fmMPSetNTWAgent(int pool, FileSpec* spec, const char* a)
{
    return setText(pool, spec, &spec->targetService, a, STALE_NTW);
}

int fmSetDirDelimiter(FileSpec* spec, char delimiter)
{
    setDelimiter(&spec->dirDelimiter, spec->dirDelimiterStr, delimiter);
    makeStale(spec, STALE_ALL);
    return 0;
}

int fmSetSrvDelimiter(FileSpec* spec, char delimiter)
{
    setDelimiter(&spec->srvDelimiter, spec->srvDelimiterStr, delimiter);
    makeStale(spec, STALE_ALL);
    return 0;
}

// A delimiter too long for the field is cut at a character boundary and the result is still 0.
int fmSetVolDelimiter(FileSpec* spec, const char* delimiter)
{
    setVolDelimiterText(spec->volDelimiter, delimiter);
    makeStale(spec, STALE_ALL);
    return 0;
}

// A local spec is left untouched, which also counts as success.
int fmSetDelimiters(FileSpec* spec, u32 nameSpace)
{
    if (!setNameSpaceDelimiters(spec, nameSpace))
        return 0;
    // Looks at the name space still recorded in the spec, so fmSetNameSpace has to come after this
    // call; called before, it would hide that the names were written with ':'.
    if (nameSpace != FM_NS_MAC && nameSpace != FM_NS_NDS && spec->nameSpace == FM_NS_MAC) {
        // A name written in the ':' name space is turned into a '/' name.
        char* ll = spec->ll;
        // Drops a ':' that stands before another separator, which would otherwise give two
        // slashes: ":/ab" becomes "/ab" and not "//ab". The length of the old text, 4 here, moves
        // the three remaining characters and the terminator.
        if (ll[0] == ':' && (ll[1] == '\\' || ll[1] == '/'))
            std::memmove(ll, ll + 1, std::strlen(ll)); // ll holds text: in place is allowed
        // Edits the texts in place: "dir:sub" becomes "dir/sub". Empty texts are passed over, so
        // the shared EmptyString is not written.
        replaceChars(spec->hl, "\\:", '/');
        replaceChars(spec->ll, "\\:", '/');
    }
    makeStale(spec, STALE_ALL);
    return 0;
}

int fmSetfsID(FileSpec* spec, u32 fsID) { spec->fsID = fsID; return 0; }
int fmSetConnection(FileSpec* spec, u32 connection) { spec->connection = connection; return 0; }
int fmSetTsaType(FileSpec* spec, u16 tsaType) { spec->tsaType = tsaType; return 0; }
int fmSetnwremoteSrv(FileSpec* spec, void* remoteServer) { spec->nwRemoteSrv = remoteServer; return 0; }
int fmSetNameSpace(FileSpec* spec, u32 nameSpace) { spec->nameSpace = nameSpace; return 0; }
int fmSetLocalNameSpace(FileSpec* spec, u32 nameSpace) { return fmSetNameSpace(spec, nameSpace); }
int fmSetServerNameSpace(FileSpec* spec, u32 nameSpace) { spec->serverNameSpace = nameSpace; return 0; }
int fmSetRenameToNameSpace(FileSpec* spec, u32 nameSpace) { spec->renameToNameSpace = nameSpace; return 0; }
// Keeps the pointer as given, so the entry has to outlive its use through this spec and its
// copies.
int fmSetCorrEntry(FileSpec* spec, CorrCEntry* entry) { spec->corrEntry = entry; return 0; }
int fmSetMountEntry(FileSpec* spec, MountEntry* chain) { spec->mountEntries = chain; return 0; }
int fmSetDriveLetter(FileSpec* spec, char letter)
{
    // The cast to u8 keeps a letter above 127 from reaching ToUpper as a negative value.
    spec->driveLetter = (char)nlsInfo()->ToUpper((u8)letter);
    return 0;
}
int fmSetFsIsUncName(FileSpec* spec, u32 flag) { spec->fsIsUncName = flag; return 0; }
int fmSetFsIsLocal(FileSpec* spec, u32 flag) { spec->fsIsLocal = flag; return 0; }
int fmSetFnIsRoot(FileSpec* spec, u32 flag) { spec->fnIsRoot = flag; return 0; }
int fmSetLongNameInfo(FileSpec* spec, u32 info) { spec->longNameInfo = info; return 0; }
// The composed names are built from hl and ll, so alternate texts affect them only after
// fmSwapAltName, which marks the caches itself.
int fmSetAltPathName(FileSpec* spec, const char* n) { return setText(spec->pool, spec, &spec->altPathName, n, 0); }
int fmSetAltFileName(FileSpec* spec, const char* n) { return setText(spec->pool, spec, &spec->altFileName, n, 0); }
int fmSetUseAltName(FileSpec* spec, u32 flag) { spec->useAltName = flag; return 0; }
int fmSetDoRename(FileSpec* spec, u32 flag) { spec->doRename = flag; return 0; }
int fmSetNewPathName(FileSpec* spec, const char* n) { return setText(spec->pool, spec, &spec->newPathName, n, 0); }
int fmSetNewFileName(FileSpec* spec, const char* n) { return setText(spec->pool, spec, &spec->newFileName, n, 0); }

// ---- Appending ----

int fmConCat(FileSpec* spec, const char* text, int part) { return conCatIn(spec->pool, spec, text, part, true); }

// Differs from fmConCat in two ways: the new text goes into the given pool, and the alternate
// parts are ignored with result 0.
int fmMPConCat(int pool, FileSpec* spec, const char* text, int part)
{
    return conCatIn(pool, spec, text, part, false);
}

// ---- Composed names ----

bool fmHasWildcards(FileSpec* spec)
{
    // Composes and caches the full name when needed, which is why the spec is not const. When the
    // name cannot be composed the answer is false.
    const char* full = fmGetFullName(spec);
    return full != nullptr && clmAnyWildCards(full, (u32)std::strlen(full)) != 0;
}

bool fmLowLevelIsAll(const FileSpec* spec)
{
    const char* ll = spec->ll != nullptr ? spec->ll : "";
    return ll[0] == spec->dirDelimiter && std::strcmp(ll + 1, "*") == 0;
}

bool fmNoPathOrName(const FileSpec* spec)
{
    return (spec->hl == nullptr || spec->hl[0] == '\0') && (spec->ll == nullptr || spec->ll[0] == '\0');
}

const char* fmGetFullName(FileSpec* spec)
{
    // The returned text belongs to the spec's pool and must not be freed by the caller. A later
    // change to the spec makes it outdated, not invalid.
    if (spec->fullNameValid && spec->fullName)
        return spec->fullName;
    NlsInfoObject* nls = nlsInfo();
    const char* d = spec->dirDelimiterStr;
    char drive[3];
    const char* start = prefixUsed(spec) ? prefixOf(spec, drive) : "";
    char* name;
    // With fs "/home", hl "/u" and ll "/f" this joins to "/home/u/f". With fs "/" and hl "/etc"
    // the prefix was dropped, so start is empty and this branch gives "/etc" plus ll. The branches
    // below handle a start that is the bare delimiter: an empty hl with ll "/f" gives "/f", and
    // nothing at all gives "/".
    if (nls->StrCmp(start, d) != 0)
        name = joinInPool(spec->pool, {start, spec->hl, spec->ll});
    else if (isEmpty(spec->hl) && !isEmpty(spec->ll))
        name = joinInPool(spec->pool, {spec->ll});
    else if (!isEmpty(spec->hl))
        name = joinInPool(spec->pool, {spec->hl, spec->ll});
    else
        name = joinInPool(spec->pool, {d});
    if (!name)
        return nullptr;
    // Reverses the fresh text before it is stored, so a failure here does not leave a cached name
    // in the wrong order.
    if (spec->nameSpace == FM_NS_NDS && fmNDSReverse(name) != 0)
        return nullptr;
    spec->fullName = name;
    spec->fullNameValid = 1;
    // A side effect of composing: the spec counts as root when hl and ll have at most one
    // character each, as with an empty hl and ll "/". A cached return above skips this.
    spec->fnIsRoot = (nls->StrLenInChar(spec->hl) <= 1 && nls->StrLenInChar(spec->ll) <= 1) ? 1 : 0;
    return name;
}

const char* fmGetFullPath(FileSpec* spec)
{
    if (spec->fullPathValid && spec->fullPath)
        return spec->fullPath;
    NlsInfoObject* nls = nlsInfo();
    const char* d = spec->dirDelimiterStr;
    bool usePrefix = prefixUsed(spec);
    char drive[3];
    char* start;
    // Two kinds of spec start with the server name and its delimiter; the rest use the plain
    // prefix. The drive text is copied by joinInPool, so the local buffer may end with this call.
    if (spec->tsaType == FM_TSA_SERVER_FS)
        start = joinInPool(spec->pool, {spec->serverName, spec->srvDelimiterStr, usePrefix ? spec->fs : ""});
    else if (spec->tsaType == FM_TSA_DIRECTORY)
        start = joinInPool(spec->pool, {spec->serverName, spec->srvDelimiterStr, "DIRECTORY:"});
    else
        start = joinInPool(spec->pool, {usePrefix ? prefixOf(spec, drive) : ""});
    if (!start)
        return nullptr;
    char* path = start;
    // With fs "/home" and hl "/u" this gives "/home/u". When start is the bare delimiter and hl is
    // empty, neither branch runs and path stays "/".
    if (nls->StrCmp(start, d) != 0)
        path = joinInPool(spec->pool, {start, spec->hl});
    else if (!isEmpty(spec->hl))
        path = joinInPool(spec->pool, {spec->hl});
    if (!path)
        return nullptr;
    spec->fullPath = path;
    spec->fullPathValid = 1;
    // Decided from hl alone, while fmGetFullName also looks at ll, so the field reflects whichever
    // name was composed last.
    spec->fnIsRoot = nls->StrLenInChar(spec->hl) <= 1 ? 1 : 0;
    return path;
}

const char* fmGetNTWFullName(FileSpec* spec)
{
    if (spec->ntwNameValid && spec->ntwFullName)
        return spec->ntwFullName;
    NlsInfoObject* nls = nlsInfo();
    // A file space that is just the delimiter is left out when hl or ll follows, as these supply
    // the separators; with both empty it is kept so that something follows the backslash.
    bool omitFs = nls->StrCmp(spec->fs, spec->dirDelimiterStr) == 0 && (!isEmpty(spec->hl) || !isEmpty(spec->ll));
    char* name = joinInPool(spec->pool, {spec->serverName, "\\", omitFs ? "" : spec->fs, spec->hl, spec->ll});
    if (!name)
        return nullptr;
    // Skips the server name and the one-byte backslash, since dots in the server name do not
    // separate components and must stay in place.
    if (spec->nameSpace == FM_NS_NDS && fmNDSReverse(name + nls->StrLen(spec->serverName) + 1) != 0)
        return nullptr;
    spec->ntwFullName = name;
    spec->ntwNameValid = 1;
    return name;
}

// ---- Other operations ----

int fmNDSReverse(char* text)
{
    if (!text)
        return 0;
    NlsInfoObject* nls = nlsInfo();
    // The text is rebuilt where it stands, so its components have to be read from a separate copy.
    char* copy = BVT_STRDUP(text);
    if (!copy)
        return RC_NO_MEMORY;
    if (nls->StrChr(copy, '.')) {
        // The components are appended in reverse order; the result is never
        // longer than the text, so it fits where the text was.
        text[0] = '\0';
        char* last;
        // Takes the last component off the copy and appends it with its dot. For ".a.b.c" the text
        // grows as ".c", ".c.b", ".c.b.a" while the copy shrinks to nothing. A text without a dot
        // is left as it is.
        while ((last = nls->StrrChr(copy, '.')) != nullptr) {
            nls->StrCat(text, last);
            *last = '\0';
        }
    }
    BVT_FREE(copy);
    return 0;
}

int fmMoveHLtoLL(FileSpec* spec)
{
    NlsInfoObject* nls = nlsInfo();
    if (spec->nameSpace != FM_NS_NDS) {
        char* last = nls->StrrChr(spec->hl, spec->dirDelimiter);
        // With no delimiter in hl there is nothing to move; ll keeps its text and the result is 0.
        if (!last)
            return 0;
        // Copied before hl is cut, because last points into hl: "/a/b" gives ll "/b" and hl "/a".
        // When the pool has no room, hl is still whole.
        char* ll = mpStrDup(spec->pool, last);
        if (!ll)
            return RC_NO_MEMORY;
        spec->ll = ll;
        *last = '\0'; // hl held the delimiter, so it is pool text
        makeStale(spec, STALE_ALL);
        return 0;
    }
    // In this name space the first component is the one that moves. With '.' as the delimiter,
    // ".a.b.c" is reversed to ".c.b.a", its last part ".a" becomes ll, and the rest ".c.b" is
    // reversed back to ".b.c" for hl.
    char* copy = BVT_STRDUP(spec->hl);
    if (!copy)
        return RC_NO_MEMORY;
    int rc = fmNDSReverse(copy);
    char* last = rc == 0 ? nls->StrrChr(copy, spec->dirDelimiter) : nullptr;
    if (last) {
        char* ll = mpStrDup(spec->pool, last);
        *last = '\0';
        if (ll && (rc = fmNDSReverse(copy)) == 0) {
            char* hl = mpStrDup(spec->pool, copy);
            if (hl) {
                // Both texts exist by now, so the spec changes completely or not at all.
                spec->ll = ll;
                spec->hl = hl;
                makeStale(spec, STALE_ALL);
            } else {
                rc = RC_NO_MEMORY;
            }
        } else if (!ll) {
            rc = RC_NO_MEMORY;
        }
    }
    BVT_FREE(copy);
    return rc;
}

// Exchanges the pointers without copying, so it cannot run out of room, and a second call restores
// the first state.
int fmSwapAltName(FileSpec* spec)
{
    char* hl = spec->hl;
    char* ll = spec->ll;
    spec->hl = spec->altPathName;
    spec->ll = spec->altFileName;
    spec->altPathName = hl;
    spec->altFileName = ll;
    makeStale(spec, STALE_ALL);
    return 0;
}

u32 fmCountDelimiters(const char* text, char ch)
{
    if (!text)
        return 0;
    NlsInfoObject* nls = nlsInfo();
    u32 n = 0;
    for (const char* p = nls->StrChr(text, ch); p; p = nls->StrChr(p + 1, ch))
        ++n;
    return n;
}

// Counts from zero: in "/a/b/c" with '/', n 0 gives the whole text, 1 gives "/b/c" and 3 gives an
// empty text. The result points into text or at a literal, so it is not to be freed.
const char* fmDirectoryAtCount(const char* text, u32 n, char ch)
{
    if (!text)
        return "";
    NlsInfoObject* nls = nlsInfo();
    const char* p = nls->StrChr(text, ch);
    for (u32 i = 0; p && i < n; ++i)
        p = nls->StrChr(p + 1, ch);
    return p ? p : "";
}

// Goes by length and not by a terminator, comparing single bytes without regard to longer
// characters, so length must not exceed the buffer.
int fmConvertCharacter(char* text, u32 length, char from, char to)
{
    for (u32 i = 0; text && i < length; ++i)
        if (text[i] == from)
            text[i] = to;
    return 0;
}

void fmPrintFileSpec(const FileSpec* spec)
{
    trPrintf(TR_POS,
             "FileSpec\n"
             "fsID          %d\n"
             "fs            %s\n"
             "hl            %s\n"
             "ll            %s\n"
             "volume        %s\n"
             "serverName    %s\n"
             "targetService %s\n"
             "connection    %d\n"
             "tsaType       %d\n",
             (int)spec->fsID, spec->fs, spec->hl, spec->ll, spec->volume, spec->serverName, spec->targetService,
             (int)spec->connection, (int)spec->tsaType);
}

void fmUpperCaseFullName(FileSpec* spec)
{
    NlsInfoObject* nls = nlsInfo();
    // Empty texts are skipped because a field may point at the shared EmptyString, which is not
    // this spec's to change.
    for (char* t : {spec->fs, spec->hl, spec->ll})
        if (!isEmpty(t))
            nls->NlsStrUpper(t);
}

void fmSetParseLocalFS(fmParseLocalFSFn parser) { g_parseLocalFS = parser; }

int fmParseUncName(FileSpec* spec)
{
    // A volume that is already set is taken as the sign that the name was parsed before, so
    // repeated calls cost nothing.
    if (!isEmpty(spec->volume) || !g_parseLocalFS)
        return 0;
    // A temporary record that receives the parser's results; it has its own pool and is deleted at
    // the end whatever happens.
    VolSpec* vol = fmNewVolSpec(nullptr);
    if (!vol)
        return RC_NO_MEMORY;
    // Both output buffers have the size of the input with its terminator, so the parser may not
    // write a longer text to either. Their contents are dropped; the results are taken from vol.
    size_t size = std::strlen(spec->fs) + 1;
    char* fsOut = static_cast<char*>(BVT_MALLOC((long)size));
    char* restOut = static_cast<char*>(BVT_MALLOC((long)size));
    // Preset for the case that either buffer could not be allocated; otherwise the setters replace
    // it.
    int rc = RC_NO_MEMORY;
    if (fsOut && restOut) {
        fsOut[0] = restOut[0] = '\0';
        g_parseLocalFS(spec->fs, fsOut, restOut, vol);
        // The setters copy the texts into the spec's pool, which is necessary because vol's pool
        // is destroyed below. The first failure stops the chain, and fields set before it keep
        // their new values.
        rc = fmSetFileSpace(spec, vol->fsName);
        if (rc == 0)
            rc = fmSetNTWServer(spec, vol->server);
        if (rc == 0)
            rc = fmSetVolume(spec, vol->volumeName);
        if (rc == 0) {
            // Taken over after the texts have succeeded, so a failure leaves the old drive letter
            // and flags.
            spec->driveLetter = vol->driveLetter;
            spec->fsIsUncName = vol->fsIsUncName;
            spec->fsIsLocal = vol->fsIsLocal;
        }
    }
    if (fsOut)
        BVT_FREE(fsOut);
    if (restOut)
        BVT_FREE(restOut);
    fmDeleteVolSpec(vol);
    return rc;
}

// ---- Volume record ----

VolSpec* fmNewVolSpec(const char* fsName)
{
    // As with a file spec, the record and its texts share one pool, and a failure to create it
    // ends the process.
    int pool = createPoolOrExit(FM_VOL_POOL_BLOCK_KB);
    VolSpec* vol = static_cast<VolSpec*>(mpAlloc(pool, (i32)sizeof(VolSpec)));
    if (!vol) {
        mpDestroy(pool);
        return nullptr;
    }
    std::memset(vol, 0, sizeof *vol);
    vol->pool = pool;
    setDelimiter(&vol->dirDelimiter, vol->dirDelimiterStr, FM_DIR_DELIMITER);
    setVolDelimiterText(vol->volDelimiter, "/");
    // Keeps fmSetVolDelimiters from changing the delimiters until fmSetVolTsaType gives another
    // type.
    vol->tsaType = FM_TSA_LOCAL;
    vol->fsName = poolCopy(pool, fsName);
    vol->volumeName = poolCopy(pool, nullptr);
    vol->server = poolCopy(pool, nullptr);
    vol->agent = poolCopy(pool, nullptr);
    if (!vol->fsName) {
        mpDestroy(pool);
        return nullptr;
    }
    return vol;
}

void fmDeleteVolSpec(VolSpec* vol)
{
    if (vol)
        mpDestroy(vol->pool);
}

// The counterpart of setText for volume records, which have no cached names to mark. The replaced
// text stays in the pool until fmDeleteVolSpec.
static int setVolText(VolSpec* vol, char** field, const char* text)
{
    char* copy = poolCopy(vol->pool, text);
    if (!copy)
        return RC_NO_MEMORY;
    *field = copy;
    return 0;
}

int fmSetVolFileSpace(VolSpec* vol, const char* fsName) { return setVolText(vol, &vol->fsName, fsName); }
int fmSetVolNameSpace(VolSpec* vol, u32 nameSpace) { vol->nameSpace = nameSpace; return 0; }
int fmSetVolumeName(VolSpec* vol, const char* name) { return setVolText(vol, &vol->volumeName, name); }
int fmSetVolNTWServer(VolSpec* vol, const char* server) { return setVolText(vol, &vol->server, server); }
int fmSetVolNTWAgent(VolSpec* vol, const char* agent) { return setVolText(vol, &vol->agent, agent); }
int fmSetVolConnection(VolSpec* vol, u32 connection) { vol->connection = connection; return 0; }
int fmSetVolTsaType(VolSpec* vol, u16 tsaType) { vol->tsaType = tsaType; return 0; }
int fmSetVolDriveLetter(VolSpec* vol, char letter)
{
    vol->driveLetter = (char)nlsInfo()->ToUpper((u8)letter);
    return 0;
}
int fmSetVolFsIsUncName(VolSpec* vol, u32 flag) { vol->fsIsUncName = flag; return 0; }
int fmSetVolFsIsLocal(VolSpec* vol, u32 flag) { vol->fsIsLocal = flag; return 0; }

int fmSetVolDelimiters(VolSpec* vol, u32 nameSpace)
{
    // The result is dropped on purpose: a local record that keeps its delimiters is also a
    // success.
    setNameSpaceDelimiters(vol, nameSpace);
    return 0;
}

int fmSetVolDirDelimiter(VolSpec* vol, char delimiter)
{
    setDelimiter(&vol->dirDelimiter, vol->dirDelimiterStr, delimiter);
    return 0;
}

int fmSetVolVolDelimiter(VolSpec* vol, const char* delimiter)
{
    setVolDelimiterText(vol->volDelimiter, delimiter);
    return 0;
}

// ---- Case bitmap ----

void MixCase(char* name, const u8* bitmap, u32 bitmapLength)
{
    // Undoes UpperCase from its bitmap. Without a bitmap the name stays as it is.
    if (!name || !bitmap || bitmapLength == 0)
        return;
    u8 flags = bitmap[0] & (FM_CASE_MIXED | FM_CASE_LOWER);
    if (flags == FM_CASE_LOWER) {
        StrLower(name);
        return;
    }
    // UpperCase leaves both flags clear for a name with no lower-case letter, and such a name is
    // already right.
    if (flags != FM_CASE_MIXED)
        return;
    NlsInfoObject* nls = nlsInfo();
    u32 byte = 0;
    // The first byte also holds the flags, so its letter bits start at FM_CASE_FIRST_BIT; later
    // bytes use bits 0 to 7. UpperCase must number them the same way.
    u32 bit = FM_CASE_FIRST_BIT;
    for (char* p = name; *p;) {
        int size = nls->CharSize(p);
        // Characters of more bytes have no bit in the map. UpperCase skips them too, which keeps
        // letters and bits in step.
        if (size > 1) {
            for (int i = 0; i < size && *p; ++i)
                ++p;
            continue;
        }
        u8 c = (u8)*p;
        // A letter uses up a bit whichever case it had, while digits and punctuation use none.
        if (nls->IsAlpha(c)) {
            // Letters beyond the end of the bitmap stay in upper case instead of reading past it.
            if (byte < bitmapLength && ((bitmap[byte] >> bit) & 1))
                *p = (char)nls->ToLower(c);
            if (++bit == 8) {
                bit = 0;
                ++byte;
            }
        }
        ++p;
    }
}

int UpperCase(char* name, u8* bitmap, u32 bitmapSize, u32* lengthOut)
{
    // At least one byte is required, because the flags are written even for an empty name.
    if (!name || !bitmap || bitmapSize == 0)
        return RC_TEXT_TOO_LONG;
    NlsInfoObject* nls = nlsInfo();
    bitmap[0] = 0;
    u32 byte = 0;
    u32 bit = FM_CASE_FIRST_BIT;
    u32 upper = 0, lower = 0;
    for (char* p = name; *p;) {
        int size = nls->CharSize(p);
        if (size > 1) {
            for (int i = 0; i < size && *p; ++i)
                ++p;
            continue;
        }
        u8 c = (u8)*p;
        bool isLower = nls->IsLower(c) != 0;
        bool isUpper = !isLower && nls->IsUpper(c) != 0;
        if (isLower || isUpper) {
            // Moving on is put off until another letter comes, so letters that exactly fill a byte
            // do not need the next one. If the bitmap runs out, the letters before this one are
            // already in upper case and *lengthOut is not set.
            if (bit == 8) {
                // The next byte is cleared and used only when a letter needs it.
                if (++byte >= bitmapSize)
                    return RC_TEXT_TOO_LONG;
                bitmap[byte] = 0;
                bit = 0;
            }
            if (isLower) {
                *p = (char)nls->ToUpper(c);
                // A set bit means the letter was lower case. For "aBc1d" the letters a, B, c and d
                // take four bits in a row, of which the first, third and fourth are set, and the
                // name becomes "ABC1D".
                bitmap[byte] |= (u8)(1u << bit);
                ++lower;
            } else {
                ++upper;
            }
            ++bit;
        }
        ++p;
    }
    // All letters were lower case, so the flag alone says enough: it replaces the collected bits,
    // and one byte is sent however long the name is.
    if (upper == 0 && lower > 0) {
        bitmap[0] = FM_CASE_LOWER;
        *lengthOut = 1;
    } else if (upper > 0 && lower == 0) {
        *lengthOut = 1;
    } else {
        // Reached with both cases present or with no letters at all. A name like "12" gets the
        // flag and length 1, and MixCase then finds no letter to change.
        bitmap[0] |= FM_CASE_MIXED;
        *lengthOut = byte + 1;
    }
    return 0;
}
