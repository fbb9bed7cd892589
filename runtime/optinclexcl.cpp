// Include-exclude lists: compiling statements into entries, linking them
// newest first, the file-system exclusion test and the removal by source.
#include "runtime/optinclexcl.h"

#include <cstring>

#include "runtime/bvtmem.h"
#include "runtime/optobj.h"
#include "runtime/optrules.h"
#include "runtime/trace.h"

namespace {

// Catalog message traced (class CONFIG) when an entry cannot be allocated.
constexpr int kMsgNoEntryMemory = 21318;

bool complete(const optionObject* obj)
{
    return obj != nullptr && obj->privData != nullptr && obj->optionsP != nullptr;
}

// DFS mode: an include-exclude file read for the distributed file system on
// a platform that has one. Never on this platform (no ENV_DFS).
bool dfsMode(const optPrivData* pd)
{
    return (pd->environment & ENV_DFS) != 0 && (pd->validMode & VALID_DFSINCLEXCL) != 0;
}

// Every caller of this system reads options with the Unix special
// characters; a pattern compiled before an options file filled them (a
// direct caller of the add operations) gets them too, never a zeroed set.
void ensureSpecialChars(optPrivData* pd)
{
    if (pd->gotSpecChars)
        return;
    mxSetSpecialChars(MX_PLATFORM_UNIX, &pd->specialChars);
    pd->gotSpecChars = 1;
}

// A compiled pattern in a tracked compile buffer of MX_COMPILE_BUFFER_SIZE bytes.
struct Compiled {
    MxPattern* buffer = nullptr;
    u32 used = 0;
    ~Compiled()
    {
        if (buffer != nullptr)
            BVT_FREE(buffer);
    }
};

// Compiles pattern for obj: 0, 102, or the mapped code of a compile error
// (logged).
int compile(optionObject* obj, const char* pattern, bool knowsMultiByte, Compiled* out)
{
    optPrivData* pd = obj->privData;
    out->buffer = static_cast<MxPattern*>(BVT_MALLOC(MX_COMPILE_BUFFER_SIZE));
    if (out->buffer == nullptr)
        return RC_NO_MEMORY;
    ensureSpecialChars(pd);
    const u8 platform = dfsMode(pd) ? MX_COMPILE_DFS : MX_COMPILE_PLAIN;
    int rc = mxCompile(pattern, out->buffer, MX_COMPILE_BUFFER_SIZE, &out->used, pd->specialChars, platform);
    if (rc == RC_OK)
        return RC_OK;
    trLogPrintf(TR_POS, TR_CONFIG, "Pattern compilation failed, mxCompile rc= %d\n", rc);
    const int mapped = optMapPatternRc(rc, knowsMultiByte);
    if (mapped == OPT_RC_PATTERN && rc != MX_RC_BUFFER_TOO_SMALL)
        trLogPrintf(TR_POS, TR_CONFIG, "Unknown error from mxCompile, rc = %d\n", rc);
    return mapped;
}

void noEntryMemory()
{
    if (Trace[TR_CONFIG])
        trNlsPrintf(TR_POS, kMsgNoEntryMemory);
}

void freeInclExcl(OptInclExcl* e)
{
    if (e->mcName != nullptr)
        BVT_FREE(e->mcName);
    if (e->pattern != nullptr)
        BVT_FREE(e->pattern);
    BVT_FREE(e);
}

void freeDirExcl(OptDirExcl* e)
{
    if (e->pattern != nullptr)
        BVT_FREE(e->pattern);
    BVT_FREE(e);
}

// Unlinks and frees the entries of a list whose mark shares a bit with mask.
template <class Entry, class FreeFn> void dropMarked(Entry** head, u8 mask, FreeFn freeEntry)
{
    Entry** link = head;
    while (*link != nullptr) {
        Entry* e = *link;
        if (e->sourceMark & mask) {
            *link = e->next;
            freeEntry(e);
        } else {
            link = &e->next;
        }
    }
}

} // namespace

int optMapPatternRc(int mxRc, bool knowsMultiByte)
{
    switch (mxRc) {
    case RC_OK:
        return RC_OK;
    case MX_RC_BUFFER_TOO_SMALL:
        return OPT_RC_PATTERN;
    case MX_RC_PATTERN_INCOMPLETE:
        return OPT_RC_PATTERN_CLASS;
    case MX_RC_LEVELS_NOT_FOLLOWED:
    case MX_RC_LEVELS_NOT_PRECEDED:
        return mxRc;
    case MX_RC_MULTIBYTE_IN_CLASS:
        return knowsMultiByte ? mxRc : OPT_RC_PATTERN;
    default:
        return OPT_RC_PATTERN;
    }
}

int optAddIncludeExcludeEntry(optionObject* obj, u32 apply, const char* pattern, u8 type, u8 function)
{
    if (!complete(obj) || pattern == nullptr)
        return RC_INVALID_PARM;
    pattern = optAddNWServerName(obj, pattern);
    Compiled c;
    if (int rc = compile(obj, pattern, true, &c))
        return rc;
    if (apply == 0)
        return RC_OK;

    optionBlock* b = obj->optionsP;
    OptInclExcl** head = dfsMode(obj->privData) ? &b->dfsFileInExList : &b->fileInExList;
    // A statement already in the list (same type, function and text) is
    // dropped, so repeating it neither grows the list nor changes the class
    // name it was first given.
    for (const OptInclExcl* e = *head; e != nullptr; e = e->next)
        if (e->type == type && e->function == function && std::strcmp(e->pattern, pattern) == 0)
            return RC_OK;

    auto* entry = static_cast<OptInclExcl*>(BVT_CALLOC(1, (long)(sizeof(OptInclExcl) + c.used)));
    if (entry == nullptr) {
        noEntryMemory();
        return RC_NO_MEMORY;
    }
    entry->pattern = BVT_STRDUP(pattern);
    if (entry->pattern == nullptr) {
        freeInclExcl(entry);
        noEntryMemory();
        return RC_NO_MEMORY;
    }
    entry->type = type;
    entry->function = function;
    entry->compiled = reinterpret_cast<MxPattern*>(entry + 1);
    entry->compiledBytes = c.used;
    std::memcpy(entry->compiled, c.buffer, c.used);
    entry->next = *head;
    *head = entry;
    return RC_OK;
}

int optAddExcludeEntry(optionObject* obj, const char* pattern, int kind)
{
    if (!complete(obj) || pattern == nullptr || (kind != OPT_EXCL_DIR && kind != OPT_EXCL_FS))
        return RC_INVALID_PARM;
    pattern = optAddNWServerName(obj, pattern);
    Compiled c;
    if (int rc = compile(obj, pattern, false, &c))
        return rc;

    optPrivData* pd = obj->privData;
    optionBlock* b = obj->optionsP;
    OptDirExcl** head = kind == OPT_EXCL_FS ? &b->fsExList : dfsMode(pd) ? &b->dfsDirExList : &b->dirExList;
    auto* entry = static_cast<OptDirExcl*>(BVT_CALLOC(1, (long)(sizeof(OptDirExcl) + c.used)));
    if (entry == nullptr) {
        noEntryMemory();
        return RC_NO_MEMORY;
    }
    if (pd->environment & OPT_ENV_KEEP_DIREXCL_TEXT) {
        entry->pattern = BVT_STRDUP(pattern);
        if (entry->pattern == nullptr) {
            freeDirExcl(entry);
            noEntryMemory();
            return RC_NO_MEMORY;
        }
    }
    entry->compiled = reinterpret_cast<MxPattern*>(entry + 1);
    entry->compiledBytes = c.used;
    std::memcpy(entry->compiled, c.buffer, c.used);
    entry->next = *head;
    *head = entry;
    return RC_OK;
}

int optAddDirExcludeEntry(optionObject* obj, const char* pattern) { return optAddExcludeEntry(obj, pattern, OPT_EXCL_DIR); }

int optAddFsExcludeEntry(optionObject* obj, const char* pattern) { return optAddExcludeEntry(obj, pattern, OPT_EXCL_FS); }

int optCheckFsExclude(optionObject* obj, const char* fsName)
{
    if (!complete(obj) || fsName == nullptr)
        return OPT_FS_NOT_EXCLUDED;
    // File names are case-sensitive here, so the name is matched as given
    // and needs no work copy (of any length).
    optPrivData* pd = obj->privData;
    ensureSpecialChars(pd);
    for (const OptDirExcl* e = obj->optionsP->fsExList; e != nullptr; e = e->next)
        if (mxMatch(e->compiled, fsName, pd->specialChars))
            return OPT_FS_EXCLUDED;
    return OPT_FS_NOT_EXCLUDED;
}

void optTypeFreeOptions(optionObject* obj, u8 markMask)
{
    if (!complete(obj))
        return;
    optionBlock* b = obj->optionsP;
    dropMarked(&b->fileInExList, markMask, freeInclExcl);
    dropMarked(&b->dfsFileInExList, markMask, freeInclExcl);
    dropMarked(&b->dirExList, markMask, freeDirExcl);
    dropMarked(&b->dfsDirExList, markMask, freeDirExcl);
    dropMarked(&b->fsExList, markMask, freeDirExcl);
}

int AddIncludeExcludeEntry(const char* pattern, u8 type, u8 function)
{
    optionObject* obj = optionObjectP;
    if (obj == nullptr || obj->optAddIncludeExcludeEntry == nullptr)
        return RC_INVALID_PARM;
    return obj->optAddIncludeExcludeEntry(obj, 1, pattern, type, function);
}

int optStampInclExclEntry(optionObject* obj, OptInclExcl* entry, u8 mark, u32 line, const char* mcName)
{
    if (!complete(obj) || entry == nullptr)
        return RC_INVALID_PARM;
    if (mcName != nullptr) {
        char* copy = BVT_STRDUP(mcName);
        if (copy == nullptr) {
            // An include without its class would bind wrongly: take the
            // entry out again, so the lists are as before the statement.
            optionBlock* b = obj->optionsP;
            for (OptInclExcl** head : {&b->fileInExList, &b->dfsFileInExList})
                for (OptInclExcl** link = head; *link != nullptr; link = &(*link)->next)
                    if (*link == entry) {
                        *link = entry->next;
                        freeInclExcl(entry);
                        return RC_NO_MEMORY;
                    }
            return RC_NO_MEMORY;
        }
        if (entry->mcName != nullptr)
            BVT_FREE(entry->mcName);
        entry->mcName = copy;
    }
    entry->sourceMark = mark;
    entry->lineNumber = line;
    return RC_OK;
}

void optStampDirExclEntry(OptDirExcl* entry, u8 mark)
{
    if (entry != nullptr)
        entry->sourceMark = mark;
}

void optFreeInclExclList(OptInclExcl* head)
{
    while (head != nullptr) {
        OptInclExcl* next = head->next;
        freeInclExcl(head);
        head = next;
    }
}

void optFreeDirExclList(OptDirExcl* head)
{
    while (head != nullptr) {
        OptDirExcl* next = head->next;
        freeDirExcl(head);
        head = next;
    }
}
