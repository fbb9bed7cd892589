// File-space tables: the client table of local file systems (CorrCTable)
// and the server table of a node's file spaces (CorrSTable), their entries
// in the table's pool, the reload through the file-space query and the
// registration through fsCheckAdd.
#include "filesys/ctable.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "filesys/fmfspec.h"
#include "filesys/fmparse.h"
#include "filesys/fsinfo.h"
#include "protocol/cufs.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "runtime/bvtmem.h"
#include "runtime/date.h"
#include "runtime/llist.h"
#include "runtime/mempool.h"
#include "runtime/nlmsg.h"
#include "runtime/nls.h"
#include "runtime/optaccess.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"

namespace {

// Catalog messages.
constexpr int MSG_NAME_UNLABELLED = 11308; // names of file systems without a usable name
constexpr int MSG_NAME_UNNAMED = 11309;
constexpr int MSG_NAME_DRIVE = 11310;
constexpr int MSG_QRY_FAILED = 20617;      // error log
constexpr int MSG_ADD_FAILED = 20618;      // error log
constexpr int MSG_LOADING = 20619;         // FS trace
constexpr int MSG_ENTRY_ADDED = 20622;     // FS trace
constexpr int MSG_LIST_FAILED = 20623;     // error log
constexpr int MSG_NO_KEY = 20630;          // error log

const char* const NO_HANDLE_TEXT = "Corr Table Handle is NULL\n";

// Frees a tracked allocation that may be null (the allocator logs a null).
void freeIf(void* p)
{
    if (p != nullptr)
        BVT_FREE(p);
}

// Turns a null text into an empty string, so a null result can only mean that the pool had no
// memory. ctAddCEntry relies on this when it checks its texts after copying them.
char* poolCopy(int pool, const char* text) { return mpStrDup(pool, text != nullptr ? text : ""); }

// Returns true when the list is missing, after logging it, so that the find functions can return
// null instead of dereferencing a table without its private part.
bool noList(LinkedList* list)
{
    if (list != nullptr)
        return false;
    trLogPrintf(TR_POS, TR_FS, "%s", NO_HANDLE_TEXT);
    return true;
}

// The option is read from the calling thread's option object; a thread without one, or one without
// an option block, counts as not being a cluster node.
bool clusterNodeOption()
{
    const optionObject* obj = optGetThreadOptionObjectP();
    return obj != nullptr && obj->optionsP != nullptr && obj->optionsP->bClusterNode;
}

// ---- Client table operations ----

CorrCEntry* cEntryOf(LinkedList* list, LLNode* node)
{
    // A null node gives a null entry, so the end of a list walk can be passed straight through.
    return node != nullptr ? static_cast<CorrCEntry*>(list->llGetData(list, node)) : nullptr;
}

// Walks the local file systems of the classes in classMask and adds an entry for each. It does not
// empty the table first, and on an error the entries added so far stay in it. One FileSpec serves
// the whole walk: each step fills it and ctAddCEntry copies its texts into the pool, so it can be
// deleted at the end.
int ccGetTable(CorrCTable* t, u16 classMask)
{
    FileSpec* spec = fmNewFileSpec(nullptr, nullptr, nullptr);
    if (spec == nullptr)
        return RC_NO_MEMORY;
    FileSpaceList* fsl = new_FileSpaceList(classMask);
    if (fsl == nullptr) {
        fmDeleteFileSpec(spec);
        return RC_NO_MEMORY;
    }
    int rc = 0;
    for (;;) {
        FsInfo info;
        // Cleared for each file system so that no field of the previous one carries over into the
        // next entry.
        std::memset(&info, 0, sizeof info);
        rc = fsl->fsGetNextFileSpace(fsl, &info, spec);
        if (rc != 0)
            break;
        rc = ctAddCEntry(t, spec, &info, nullptr);
        if (rc != 0)
            break;
    }
    delete_FileSpaceList(fsl);
    fmDeleteFileSpec(spec);
    // RC_FINISHED is the normal end of the enumeration and becomes 0; any other code that ended
    // the loop goes to the caller, whether it came from the enumeration or from ctAddCEntry.
    return rc == RC_FINISHED ? 0 : rc;
}

// Entries and their texts live in the pool, so entry pointers a caller still holds are dead after
// this. Unlike csRemTable it makes no new pool: with pool at -1, ctAddCEntry refuses further
// entries. lastID is left as it is, so an old corrCID is not given out again.
int ccRemTable(CorrCTable* t)
{
    CorrCTablePriv* p = t->priv;
    if (p->pool != -1)
        mpDestroy(p->pool);
    p->pool = -1;
    p->list->llDeleteAllItems(p->list);
    return 0;
}

// The keys have a fixed precedence. A nonzero corrCID decides alone, even if a name or path is
// also given. Otherwise the whole table is searched by name first and only then by access path, so
// a name match in the last entry wins over a path match in the first. Names and paths are compared
// byte for byte, and among equals the entry added first is returned.
CorrCEntry* ccFindItem(CorrCTable* t, u32 corrCID, const char* name, const char* accessPath)
{
    LinkedList* list = t->priv != nullptr ? t->priv->list : nullptr;
    if (noList(list) || list->llIsEmpty(list))
        return nullptr;
    if (corrCID == 0 && name == nullptr && accessPath == nullptr) {
        trNlsLogPrintf(TR_POS, TR_FS, MSG_NO_KEY);
        return nullptr;
    }
    // A corrCID is looked up, not taken on trust, so an identity kept past
    // the table's ctRemTable finds nothing.
    for (LLNode* n = list->llGetNextItem(list, nullptr); n != nullptr; n = list->llGetNextItem(list, n)) {
        CorrCEntry* e = cEntryOf(list, n);
        if (corrCID != 0 ? e->corrCID == corrCID : name != nullptr && std::strcmp(e->fsName, name) == 0)
            return e;
    }
    // A corrCID that was not found ends the search here; falling back to the path could return a
    // different file system than the one asked for.
    if (corrCID != 0 || accessPath == nullptr)
        return nullptr;
    for (LLNode* n = list->llGetNextItem(list, nullptr); n != nullptr; n = list->llGetNextItem(list, n)) {
        CorrCEntry* e = cEntryOf(list, n);
        if (std::strcmp(e->accessPath, accessPath) == 0)
            return e;
    }
    return nullptr;
}

// Finds the entry whose access path equals spec->fs, or examines the file system and adds it.
// ctAddCEntry stores spec->fs as the access path, so a second call with the same path ends in the
// loop and neither examines the file system again nor adds a duplicate. On failure corrCID is left
// untouched.
int ccCheckAddFileSpace(CorrCTable* t, FileSpec* spec, u32* corrCID)
{
    LinkedList* list = t->priv->list;
    for (LLNode* n = list->llGetNextItem(list, nullptr); n != nullptr; n = list->llGetNextItem(list, n)) {
        CorrCEntry* e = cEntryOf(list, n);
        if (std::strcmp(e->accessPath, spec->fs) == 0) {
            if (corrCID != nullptr)
                *corrCID = e->corrCID;
            return 0;
        }
    }
    FsInfo info;
    std::memset(&info, 0, sizeof info);
    if (fioStatFS(spec, &info) != 0)
        return CT_RC_NOT_EXAMINED;
    return ctAddCEntry(t, spec, &info, corrCID);
}

u32 ccGetNumEntries(CorrCTable* t) { return t->priv->list->llGetNumItems(t->priv->list); }

// Decides whether an entry belongs to the classes in filter. On a cluster node only local cluster
// disks qualify, so a filter of CT_CLASS_REMOTE alone yields nothing there. Elsewhere cluster
// disks are left out of the local class, and an entry that is both remote and removable passes if
// either class is asked for.
bool passesFilter(const CorrCEntry* e, u16 filter)
{
    if (clusterNodeOption())
        return (filter & CT_CLASS_LOCAL) && !e->isRemote && !e->isRemovable && e->isClusterDisk;
    return ((filter & CT_CLASS_LOCAL) && !e->isRemote && !e->isRemovable && !e->isClusterDisk) ||
           ((filter & CT_CLASS_REMOTE) && e->isRemote) || ((filter & CT_CLASS_REMOVABLE) && e->isRemovable);
}

// A null prev starts at the top. Otherwise the walk goes on from the list node stored in prev,
// which must therefore still be in the table. Entries that fail the filter are stepped over, so
// null means that no further entry matches, not that the table is empty.
CorrCEntry* ccGetNextItem(CorrCTable* t, CorrCEntry* prev, u16 filter)
{
    LinkedList* list = t->priv->list;
    LLNode* n = list->llGetNextItem(list, prev != nullptr ? prev->node : nullptr);
    for (; n != nullptr; n = list->llGetNextItem(list, n)) {
        CorrCEntry* e = cEntryOf(list, n);
        if (passesFilter(e, filter))
            return e;
    }
    return nullptr;
}

// The accessors from here on accept a null entry and answer 0 or null, so the result of ctFindItem
// can be passed in unchecked. The texts they return belong to the table's pool and last only until
// the table is emptied or deleted.
u32 ccGetcorrCID(CorrCTable*, CorrCEntry* e) { return e != nullptr ? e->corrCID : 0; }
const char* ccGetFilespaceName(CorrCTable*, CorrCEntry* e) { return e != nullptr ? e->fsName : nullptr; }
const char* ccGetFilespaceAccess(CorrCTable*, CorrCEntry* e) { return e != nullptr ? e->accessPath : nullptr; }
const char* ccGetFilespaceType(CorrCTable*, CorrCEntry* e) { return e != nullptr ? e->fsType : nullptr; }

// Writes three bytes to out. Without an entry or a drive letter the first of them is the
// terminator, so out reads as an empty string, not as ":".
u8 ccGetDriveLetter(CorrCTable*, CorrCEntry* e, char* out)
{
    u8 letter = e != nullptr ? e->driveLetter : 0;
    out[0] = (char)letter;
    out[1] = ':';
    out[2] = '\0';
    return letter;
}

u32 ccGetAssociatedFsID(CorrCTable*, CorrCEntry* e) { return e != nullptr ? e->assocFsID : 0; }

// Records the server's file-space ID in the local entry only; nothing is sent. The entry is handed
// back as given, null included.
CorrCEntry* ccSetAssociatedFsID(CorrCTable*, CorrCEntry* e, u32 fsID)
{
    if (e != nullptr)
        e->assocFsID = fsID;
    return e;
}

u32 ccIsClusterDisk(CorrCTable*, CorrCEntry* e) { return e != nullptr ? e->isClusterDisk : 0; }

// ---- Server table operations ----

CorrSEntry* sEntryOf(LinkedList* list, LLNode* node)
{
    return node != nullptr ? static_cast<CorrSEntry*>(list->llGetData(list, node)) : nullptr;
}

// Returns the first entry with this ID. csCheckAddFileSpace uses it to keep an ID from being
// entered twice.
CorrSEntry* findByID(LinkedList* list, u32 fsID)
{
    for (LLNode* n = list->llGetNextItem(list, nullptr); n != nullptr; n = list->llGetNextItem(list, n)) {
        CorrSEntry* e = sEntryOf(list, n);
        if (e->fsID == fsID)
            return e;
    }
    return nullptr;
}

// Empties the table but keeps it usable: the session and node stay and a fresh pool replaces the
// old one. The list is emptied first because its items point into the pool. If no new pool can be
// made, pool is -1 and ctAddSEntry reports RC_NO_MEMORY.
int csRemTable(CorrSTable* t)
{
    CorrSTablePriv* p = t->priv;
    p->list->llDeleteAllItems(p->list);
    if (p->pool != -1)
        mpDestroy(p->pool);
    p->pool = mpCreate(CT_POOL_KB);
    return 0;
}

// Loads every file space of the node whose type is supported here. The outcome is all or nothing:
// an error in the reply list or a failed add empties the table again, so a caller never works with
// a partial list. The session must be free for a new query, since the replies are read to their
// end in this call.
int csGetTable(CorrSTable* t)
{
    CorrSTablePriv* p = t->priv;
    SessionObject* sess = p->sess;
    // A reload starts from an empty table, otherwise each file space would be listed twice. Entry
    // pointers from the earlier load become invalid here, even if the query below then fails.
    if (!p->list->llIsEmpty(p->list))
        csRemTable(t);
    if (int rc = cuFSQry(sess, p->node, gStrOSAnyMatch)) {
        trNlsLogPrintf(TR_POS, TR_FS, MSG_QRY_FAILED, rc);
        return rc;
    }
    if (Trace[TR_FS])
        trNlsPrintf(TR_POS, MSG_LOADING, p->node != nullptr ? p->node : "(own node)");
    for (;;) {
        // A new cleared record for each reply, so that a field the reply does not set cannot keep
        // the previous file space's value.
        FileSpaceRecBuf buf;
        FileSpaceRec* rec = fsRecClear(&buf);
        u16 infoLength = 0;
        int rc = cuGetFSQryResp(sess, rec->name, &rec->fsID, rec->type, rec->info, &infoLength, &rec->delimiter,
                                &rec->reserved, &rec->backStart, &rec->backComplete);
        // A node without file spaces is not an error: the no-match answer leaves an empty table
        // and returns 0.
        if (rc == RC_FINISHED || rc == RC_ABORT_NO_MATCH)
            return 0;
        if (rc != 0) {
            csRemTable(t);
            trNlsLogPrintf(TR_POS, TR_FS, MSG_LIST_FAILED, rc);
            return rc;
        }
        // File spaces of an unsupported type are not entered, so ctFindItem does not find them
        // although the server has them.
        if (!fsIsFSTypeSupported((char)rec->delimiter, rec->type))
            continue;
        if (ctAddSEntry(t, rec) != 0) {
            trNlsLogPrintf(TR_POS, TR_FS, MSG_ADD_FAILED, rec->name);
            csRemTable(t);
            // The rest of the list is read and dropped, so that the session
            // is in step for its next verb.
            cuFlushServerStream(sess);
            return RC_NO_MEMORY;
        }
    }
}

// Looks the file space up on the server, or registers it, through fsCheckAdd and then brings the
// local table in line with the answer. A name that does not fit the record is refused before
// anything is sent. A no-match abort is translated to CT_RC_NOT_REGISTERED; other codes pass
// through unchanged.
int csCheckAddFileSpace(CorrSTable* t, const char* name, u8 driveNumber, u32* fsID, FileSpec* spec)
{
    CorrSTablePriv* p = t->priv;
    FileSpaceRecBuf buf;
    FileSpaceRec* rec = fsRecClear(&buf);
    int rc = 0;
    // The comparison is >= because the terminator needs a byte too: a name of FS_REC_NAME_SIZE - 1
    // bytes is the longest that the strcpy below can take.
    if (name == nullptr || std::strlen(name) >= FS_REC_NAME_SIZE) {
        rc = RC_TEXT_TOO_LONG;
    } else {
        std::strcpy(rec->name, name);
        rec->driveNumber = driveNumber;
        rec->delimiter = (u8)spec->dirDelimiter;
        rc = fsCheckAdd(p->sess, rec, spec);
    }
    if (rc == 0) {
        CorrSEntry* old = findByID(p->list, rec->fsID);
        // For a file space registered just now, an entry that already carries its ID describes an
        // earlier one and is replaced. For one the server already knew, an existing entry is kept,
        // so pointers to it stay valid, and only a missing one is added.
        if (rec->newlyRegistered) {
            if (old != nullptr)
                p->list->llDeleteItem(p->list, old->node);
            rc = ctAddSEntry(t, rec);
        } else if (old == nullptr) {
            rc = ctAddSEntry(t, rec);
        }
    } else if (rc == RC_ABORT_NO_MATCH) {
        rc = CT_RC_NOT_REGISTERED;
    }
    // Written on failure as well, so the return code must be checked before the ID is used.
    if (fsID != nullptr)
        *fsID = rec->fsID;
    return rc;
}

u32 csGetNumEntries(CorrSTable* t) { return t->priv->list->llGetNumItems(t->priv->list); }

CorrSEntry* csGetNextItem(CorrSTable* t, CorrSEntry* prev)
{
    LinkedList* list = t->priv->list;
    return sEntryOf(list, list->llGetNextItem(list, prev != nullptr ? prev->node : nullptr));
}

// A nonzero fsID decides alone and the name is then ignored; with fsID 0 a name is required. An
// empty table returns null before the keys are even looked at.
CorrSEntry* csFindItem(CorrSTable* t, u32 fsID, const char* name)
{
    LinkedList* list = t->priv != nullptr ? t->priv->list : nullptr;
    if (noList(list) || list->llIsEmpty(list))
        return nullptr;
    if (fsID != 0)
        return findByID(list, fsID);
    if (name == nullptr) {
        trNlsLogPrintf(TR_POS, TR_FS, MSG_NO_KEY);
        return nullptr;
    }
    // Letter case is ignored only where the platform's file systems ignore it, and not for the
    // programming interface, whose names must match exactly.
    bool ignoreCase = psIsFSCaseInsensitive() && optAccessClientType() != ctCLAPI;
    NlsInfoObject* nls = nlsInfo();
    for (LLNode* n = list->llGetNextItem(list, nullptr); n != nullptr; n = list->llGetNextItem(list, n)) {
        CorrSEntry* e = sEntryOf(list, n);
        if ((ignoreCase ? nls->StriCmp(e->fsName, name) : std::strcmp(e->fsName, name)) == 0)
            return e;
    }
    return nullptr;
}

u32 csGetfsID(CorrSTable*, CorrSEntry* e) { return e != nullptr ? e->fsID : 0; }
const char* csGetFilespaceName(CorrSTable*, CorrSEntry* e) { return e != nullptr ? e->fsName : nullptr; }
const char* csGetFsAccess(CorrSTable*, CorrSEntry* e) { return e != nullptr ? e->accessName : nullptr; }
const char* csGetFilespaceType(CorrSTable*, CorrSEntry* e) { return e != nullptr ? e->fsType : nullptr; }

// The letter is computed from the drive byte in the file-space info, as an offset from
// CT_DRIVE_BASE. A null entry or a zero byte therefore gives CT_DRIVE_BASE itself, not an empty
// string as the client table's version does. out needs three bytes.
u8 csGetDriveLetter(CorrSTable*, CorrSEntry* e, char* out)
{
    u8 letter = (u8)((e != nullptr ? e->fsInfo[FS_INFO_DRIVE_BYTE] : 0) + CT_DRIVE_BASE);
    out[0] = (char)letter;
    out[1] = ':';
    out[2] = '\0';
    return letter;
}

nfDate csGetBackStartDate(CorrSTable*, CorrSEntry* e) { return e != nullptr ? e->backStart : nfDate{}; }
nfDate csGetBackCompleteDate(CorrSTable*, CorrSEntry* e) { return e != nullptr ? e->backComplete : nfDate{}; }

// qsort passes pointers to the array's elements, which are themselves entry pointers, hence the
// double indirection. The order is by byte value, so upper and lower case sort apart.
int SortOnFilespace(const void* a, const void* b)
{
    const CorrSEntry* x = *static_cast<CorrSEntry* const*>(a);
    const CorrSEntry* y = *static_cast<CorrSEntry* const*>(b);
    return std::strcmp(x->fsName, y->fsName);
}

// Builds an array of the entries sorted by name; the table's own order does not change. The caller
// owns the array, but the entries still belong to the table, so the array is useless once the
// table is emptied or reloaded. Null means either an empty table or no memory, and ctGetNumEntries
// gives the array's length.
CorrSEntry** csMakeIndexArray(CorrSTable* t)
{
    LinkedList* list = t->priv->list;
    u32 count = list->llGetNumItems(list);
    if (count == 0)
        return nullptr;
    CorrSEntry** array = static_cast<CorrSEntry**>(BVT_MALLOC((long)(count * sizeof(CorrSEntry*))));
    if (array == nullptr)
        return nullptr;
    u32 i = 0;
    for (LLNode* n = list->llGetNextItem(list, nullptr); n != nullptr && i < count; n = list->llGetNextItem(list, n))
        array[i++] = sEntryOf(list, n);
    std::qsort(array, i, sizeof *array, SortOnFilespace);
    return array;
}

// Bytes of the first maxChars characters of text (stepping over multi-byte
// characters whole).
size_t prefixBytes(const char* text, u32 maxChars)
{
    NlsInfoObject* nls = nlsInfo();
    size_t at = 0;
    for (u32 chars = 0; text[at] != '\0' && chars < maxChars; ++chars) {
        int size = nls->CharSize(text + at);
        // An invalid character counts as one byte; with a size of 0 or less the offset would stand
        // still and the same byte would be counted again.
        if (size < 1)
            size = 1;
        // The terminator is tested for each byte, so a multi-byte character cut off at the end of
        // the text does not lead past it.
        for (int i = 0; i < size && text[at] != '\0'; ++i)
            ++at;
    }
    return at;
}

// Releases a table's entry list with its items and the pool of their texts;
// either may be missing.
void releaseListAndPool(LinkedList* list, int pool)
{
    if (list != nullptr) {
        list->llDeleteAllItems(list);
        delete_LinkedList(list);
    }
    if (pool != -1)
        mpDestroy(pool);
}

} // namespace

// ---- Client table ----

CorrCTable* new_CorrCTable()
{
    CorrCTable* t = static_cast<CorrCTable*>(BVT_CALLOC(1, (long)sizeof(CorrCTable)));
    if (t == nullptr)
        return nullptr;
    CorrCTablePriv* p = static_cast<CorrCTablePriv*>(BVT_CALLOC(1, (long)sizeof(CorrCTablePriv)));
    // Each allocation is tried only if the one before it succeeded, so pool == -1 below stands for
    // a failure at any step and a single branch can undo them all.
    LinkedList* list = p != nullptr ? new_LinkedList(nullptr) : nullptr;
    int pool = list != nullptr ? mpCreate(CT_POOL_KB) : -1;
    if (pool == -1) {
        delete_LinkedList(list);
        freeIf(p);
        BVT_FREE(t);
        return nullptr;
    }
    p->list = list;
    p->pool = pool;
    t->priv = p;
    t->ctGetTable = ccGetTable;
    t->ctRemTable = ccRemTable;
    t->ctCheckAddFileSpace = ccCheckAddFileSpace;
    t->ctGetNumEntries = ccGetNumEntries;
    t->ctGetNextItem = ccGetNextItem;
    t->ctFindItem = ccFindItem;
    t->ctGetcorrCID = ccGetcorrCID;
    t->ctGetFilespaceName = ccGetFilespaceName;
    t->ctGetFilespaceAccess = ccGetFilespaceAccess;
    t->ctGetFilespaceType = ccGetFilespaceType;
    t->ctGetDriveLetter = ccGetDriveLetter;
    t->ctGetAssociatedFsID = ccGetAssociatedFsID;
    t->ctSetAssociatedFsID = ccSetAssociatedFsID;
    t->ctIsClusterDisk = ccIsClusterDisk;
    return t;
}

// Accepts null. The list and pool go before the private block that holds them, and every entry
// pointer taken from the table is invalid afterwards.
void delete_CorrCTable(CorrCTable* t)
{
    if (t == nullptr)
        return;
    CorrCTablePriv* p = t->priv;
    if (p != nullptr) {
        releaseListAndPool(p->list, p->pool);
        BVT_FREE(p);
    }
    BVT_FREE(t);
}

// Copies what info and spec say about a file system into a new entry, gives it the next corrCID
// and links it to spec. The entry joins the list only after all its texts were copied, so a failed
// call leaves no half-filled entry in the table; what it took from the pool is released with the
// pool. The caller's corrCID is written only on success.
int ctAddCEntry(CorrCTable* t, FileSpec* spec, const FsInfo* info, u32* corrCID)
{
    CorrCTablePriv* p = t->priv;
    if (p->pool == -1)
        return RC_NO_MEMORY; // after ctRemTable
    CorrCEntry* e = static_cast<CorrCEntry*>(mpAlloc(p->pool, (i32)sizeof(CorrCEntry)));
    if (e == nullptr)
        return RC_NO_MEMORY;
    std::memset(e, 0, sizeof *e);
    char text[NL_MSG_BUFFER_SIZE];
    const char* name = text;
    // The label is used only if the file system has one. Otherwise a catalog text stands in, for a
    // drive one containing its letter, so fsName is not unique and such entries are better found
    // by corrCID or access path.
    if (info->isNamed) {
        if (info->isLabelled)
            name = info->fsName;
        else
            nlMessage(MSG_NAME_UNLABELLED, text);
    } else if (info->isDrive) {
        nlMessage(MSG_NAME_DRIVE, text, (int)info->driveLetter);
    } else {
        nlMessage(MSG_NAME_UNNAMED, text);
    }
    e->fsName = poolCopy(p->pool, name);
    e->fsType = poolCopy(p->pool, info->fsType);
    e->dirDelimiter = info->delimiter;
    e->reserved = info->reserved;
    e->driveLetter = info->driveLetter;
    e->fsCapacity = info->fsCapacity;
    e->fsOccupancy = info->fsOccupancy;
    e->fsGUICapacity = info->fsGUICapacity;
    e->blockSize = info->blockSize;
    e->fsPercntUsed = info->fsPercntUsed;
    e->isRemote = info->isRemote;
    e->isRemovable = info->isRemovable;
    e->isNamed = info->isNamed;
    e->isLabelled = info->isLabelled;
    e->isDrive = info->isDrive;
    e->isVirtual = info->isVirtual;
    e->mountInode = info->inode;
    e->fsKind = info->fsKind;
    e->accessPath = poolCopy(p->pool, spec->fs);
    e->serverName = poolCopy(p->pool, spec->serverName);
    e->agentName = poolCopy(p->pool, spec->targetService);
    e->isCluster = info->isCluster;
    e->isClusterDisk = info->isClusterDisk;
    // Without a label uncName stays null from the memset, which is why the check below demands it
    // only for labelled file systems.
    if (info->isLabelled)
        e->uncName = poolCopy(p->pool, info->uncName);
    bool texts = e->fsName != nullptr && e->fsType != nullptr && e->accessPath != nullptr &&
                 e->serverName != nullptr && e->agentName != nullptr && (!info->isLabelled || e->uncName != nullptr);
    if (!texts)
        return RC_NO_MEMORY;
    // Counting up before use makes the first identity 1, which keeps 0 free to mean "no corrCID"
    // in ccFindItem and ccGetcorrCID.
    e->corrCID = ++p->lastID;
    e->node = p->list->llInsertAtBottom(p->list, e);
    if (e->node == nullptr)
        return RC_NO_MEMORY;
    if (corrCID != nullptr)
        *corrCID = e->corrCID;
    fmSetCorrEntry(spec, e);
    // Marks labels that are used more than once. If file systems at /a and /b both carry the label
    // "data", adding /b sets dupName on both entries, so either one shows that its name is
    // ambiguous. An entry with the same access path is the same file system and is not marked.
    if (info->isLabelled) {
        LinkedList* list = p->list;
        for (LLNode* n = list->llGetNextItem(list, nullptr); n != nullptr; n = list->llGetNextItem(list, n)) {
            CorrCEntry* other = cEntryOf(list, n);
            if (other != e && strStrCmpFS(other->fsName, e->fsName) == 0 &&
                strStrCmpFS(other->accessPath, e->accessPath) != 0) {
                other->dupName = 1;
                e->dupName = 1;
            }
        }
    }
    return 0;
}

// Only the low byte is the answer: a stored 0x0102 gives 2. A null entry gives 0.
u8 ctGetFsKind(const CorrCEntry* entry) { return entry != nullptr ? (u8)(entry->fsKind & 0xFF) : 0; }

// ---- Server table ----

CorrSTable* new_CorrSTable(SessionObject* sess, const char* node)
{
    CorrSTable* t = static_cast<CorrSTable*>(BVT_CALLOC(1, (long)sizeof(CorrSTable)));
    if (t == nullptr)
        return nullptr;
    CorrSTablePriv* p = static_cast<CorrSTablePriv*>(BVT_CALLOC(1, (long)sizeof(CorrSTablePriv)));
    LinkedList* list = p != nullptr ? new_LinkedList(nullptr) : nullptr;
    char* copy = list != nullptr && node != nullptr ? BVT_STRDUP(node) : nullptr;
    // A null node is valid and means the session's own node, so a null copy counts as a failure
    // only when a name was given.
    int pool = list != nullptr && (node == nullptr || copy != nullptr) ? mpCreate(CT_POOL_KB) : -1;
    if (pool == -1) {
        freeIf(copy);
        delete_LinkedList(list);
        freeIf(p);
        BVT_FREE(t);
        return nullptr;
    }
    p->list = list;
    p->pool = pool;
    p->sess = sess;
    p->node = copy;
    t->priv = p;
    t->ctGetTable = csGetTable;
    t->ctRemTable = csRemTable;
    t->ctCheckAddFileSpace = csCheckAddFileSpace;
    t->ctGetNumEntries = csGetNumEntries;
    t->ctGetNextItem = csGetNextItem;
    t->ctFindItem = csFindItem;
    t->ctGetfsID = csGetfsID;
    t->ctGetFilespaceName = csGetFilespaceName;
    t->ctGetFsAccess = csGetFsAccess;
    t->ctGetFilespaceType = csGetFilespaceType;
    t->ctGetDriveLetter = csGetDriveLetter;
    t->ctGetBackStartDate = csGetBackStartDate;
    t->ctGetBackCompleteDate = csGetBackCompleteDate;
    t->ctMakeIndexArray = csMakeIndexArray;
    return t;
}

void delete_CorrSTable(CorrSTable* t)
{
    if (t == nullptr)
        return;
    CorrSTablePriv* p = t->priv;
    if (p != nullptr) {
        releaseListAndPool(p->list, p->pool);
        freeIf(p->node);
        BVT_FREE(p);
    }
    BVT_FREE(t);
}

// Points the table at another session and node. Entries already loaded stay until the next
// ctGetTable, so until then they still describe the former node. The returned text belongs to the
// table and is freed by the next call or by delete_CorrSTable.
const char* ctTempSetFromNode(CorrSTable* t, SessionObject* sess, const char* node)
{
    CorrSTablePriv* p = t->priv;
    // The copy is made before the old name is freed, so the caller may pass the text the table
    // itself holds.
    char* copy = node != nullptr ? BVT_STRDUP(node) : nullptr;
    freeIf(p->node);
    p->node = copy;
    p->sess = sess;
    return copy;
}

// Copies a server record into a new entry at the end of the list. It does not look for an entry
// with the same fsID; csGetTable avoids duplicates by emptying the table first and
// csCheckAddFileSpace by calling findByID.
int ctAddSEntry(CorrSTable* t, const FileSpaceRec* rec)
{
    CorrSTablePriv* p = t->priv;
    if (p->pool == -1)
        return RC_NO_MEMORY; // no fresh pool could be made
    CorrSEntry* e = static_cast<CorrSEntry*>(mpAlloc(p->pool, (i32)sizeof(CorrSEntry)));
    if (e == nullptr)
        return RC_NO_MEMORY;
    std::memset(e, 0, sizeof *e);
    // The limit is in characters, not bytes, so a long name is cut between characters and its byte
    // length can exceed CT_MAX_SERVER_NAME_CHARS.
    size_t n = prefixBytes(rec->name, CT_MAX_SERVER_NAME_CHARS);
    char* name = static_cast<char*>(mpAlloc(p->pool, (i32)(n + 1)));
    if (name == nullptr)
        return RC_NO_MEMORY;
    std::memcpy(name, rec->name, n);
    name[n] = '\0';
    e->fsID = rec->fsID;
    e->fsName = name;
    // Both fields share one text: on the server side a file space has no access path apart from
    // its name.
    e->accessName = name;
    e->fsType = poolCopy(p->pool, rec->type);
    if (e->fsType == nullptr)
        return RC_NO_MEMORY;
    e->dirDelimiter = rec->delimiter;
    e->reserved = rec->reserved;
    e->backStart = rec->backStart;
    e->backComplete = rec->backComplete;
    // Copied as a block of fixed size, not as a string, because the drive byte is later read at a
    // fixed offset and a zero byte may come before it.
    std::memcpy(e->fsInfo, rec->info, FS_REC_INFO_SIZE);
    e->node = p->list->llInsertAtBottom(p->list, e);
    if (e->node == nullptr)
        return RC_NO_MEMORY;
    if (Trace[TR_FS]) {
        char date[DATE_TEXT_SIZE] = "", time[DATE_TEXT_SIZE] = "";
        dateFmt(&e->backStart, date, time);
        u8 drive = e->fsInfo[FS_INFO_DRIVE_BYTE];
        // A zero drive byte means that there is no drive and is traced as '-'.
        trNlsPrintf(TR_POS, MSG_ENTRY_ADDED, e->fsName, (unsigned)e->fsID, date, time,
                    drive != 0 ? (int)(drive + CT_DRIVE_BASE) : (int)'-');
    }
    return 0;
}
