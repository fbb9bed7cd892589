// The restore handle, the restore specification and the restart list.
#include "engine/restmisc.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/dirtree.h"
#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "filesys/fmparse.h"
#include "protocol/cutxn.h"
#include "protocol/lzw.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/bvtmem.h"
#include "runtime/hashtab.h"
#include "runtime/idcache.h"
#include "runtime/mempool.h"
#include "runtime/optblock.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// Sets up and tears down what a restore run works with, and remembers which objects it finished.
// The handle owns the list storage, data buffer, directory tree, base and completed set; a
// specification owns its two file specifications. Settings flow one way: defaults, then the
// caller's options, then rmInitFinalSpec, which derives the object selector and the existing path
// length that rmBasePath reads when the base is opened. The completed set outlives the restore
// list, because rmDestroyMemPool leaves it alone. The restart functions read restartable restores
// from the server and turn one entry back into a specification.
struct RcCompletedSet {
    // The match is exact, so a lookup must spell the name just as it was given to rmNoteCompleted.
    std::unordered_set<std::string> names;
    std::map<std::string, std::string> hardLinks; // identity -> path beneath the base
};

namespace {

constexpr int FOLLOWSYMBOLIC_YES = 1;

// Copies at most outSize - 1 bytes and terminates the result; a null in gives an empty string.
// With outSize 4, "abcdef" becomes "abc", so a caller that must not shorten a name checks its
// length first, as addRestartItem does.
void copyText(char* out, size_t outSize, const char* in)
{
    if (outSize == 0)
        return;
    size_t n = in ? std::strlen(in) : 0;
    if (n >= outSize)
        n = outSize - 1;
    if (n)
        std::memcpy(out, in, n);
    out[n] = '\0';
}

// A date whose bytes are all zero counts as not given; rmInitRestartObjs uses this to decide
// whether a point in time applies.
bool isMinusInfinity(const nfDate& d)
{
    static const nfDate zero{};
    return std::memcmp(&d, &zero, sizeof d) == 0;
}

} // namespace

// The record starts zeroed, so only fields that must start with another value are set one by one.
// Returns null when the record, the expansion, the data buffer or the completed set cannot be had,
// after releasing what was already made. sess may be null: the standard buffer size is used then.
RestoreObj* new_RestoreObj(SessionObject* sess, u32 restoreType, RestoreEventCallback callback, void* callbackData)
{
    auto* obj = static_cast<RestoreObj*>(BVT_CALLOC(1, (long)sizeof(RestoreObj)));
    if (obj == nullptr)
        return nullptr;
    // Pool handles from 0 upwards count as real, so "no pool" has to be stored explicitly; a
    // zeroed field would look like a pool to destroy.
    obj->pool = -1;
    obj->activeState = RM_STATE_ACTIVE;
    obj->objectSelector = RM_SELECT_BOTH;
    obj->session = sess;
    obj->restoreType = restoreType;
    obj->sink.callback = callback;
    obj->sink.callbackData = callbackData;
    obj->base.fd = -1;
    obj->base.lastFd = -1;
    obj->expansion = cmNewExpansion();
    if (obj->expansion == nullptr) {
        BVT_FREE(obj);
        return nullptr;
    }
    bool extended = sess != nullptr && sess->sessGetBool(sess, SESS_EXTENDED_VERBS) != 0;
    obj->dataBufferSize = extended ? RM_BUFFER_EXTENDED : RM_BUFFER_STANDARD;
    obj->dataBuffer = static_cast<u8*>(BVT_MALLOC((long)obj->dataBufferSize));
    obj->completed = new (std::nothrow) RcCompletedSet;
    // Either of the two allocations may have succeeded, so both are released before the record
    // that holds them.
    if (obj->dataBuffer == nullptr || obj->completed == nullptr) {
        cmDeleteExpansion(obj->expansion);
        BVT_FREE(obj->dataBuffer);
        delete obj->completed;
        BVT_FREE(obj);
        return nullptr;
    }
    const optionBlock* opts = sess != nullptr ? sess->sessGetOptions(sess) : nullptr;
    obj->mediaWaitMode = rcInitMediaWaitMode(opts);
    obj->nameCache = new_idObject();
    rcInitNotifyInfo(&obj->sink, sess, 0);
    return obj;
}

// Accepts null. The session is only borrowed and stays open; everything freed here belongs to the
// handle.
void delete_RestoreObj(RestoreObj* obj)
{
    if (obj == nullptr)
        return;
    BVT_FREE(obj->pickList);
    rmDestroyMemPool(obj);
    if (obj->expansion)
        cmDeleteExpansion(obj->expansion);
    BVT_FREE(obj->dataBuffer);
    if (obj->dirTree)
        dtDestroy(obj->dirTree);
    if (obj->nameCache)
        delete_idObject(obj->nameCache);
    // The base is closed only if rmOpenBase got as far as setting the flag.
    if (obj->baseOpen)
        rcCloseBase(&obj->base);
    delete obj->completed;
    BVT_FREE(obj);
}

void rmSetactiveState(RestoreObj* obj, u32 state) { obj->activeState = state; }
void rmSetrpType(RestoreObj* obj, u32 type) { obj->restoreType = type; }
void rmSetCallback(RestoreObj* obj, RestoreEventCallback callback) { obj->sink.callback = callback; }

void rmDestroyMemPool(RestoreObj* obj)
{
    // The entries live in the pool: the list goes with it, never left
    // pointing into freed memory.
    BVT_FREE(obj->restList);
    // Fields go back to their state before the first rpAdd, so a second call finds no table or
    // pool to destroy. That matters because rpAdd's failure path, rpAbort and delete_RestoreObj
    // all come through here.
    obj->restList = nullptr;
    obj->entryCount = obj->slotCount = obj->hardLinkMembers = 0;
    if (obj->nameTable) {
        hsDestroyTable(obj->nameTable);
        obj->nameTable = nullptr;
    }
    if (obj->pool >= 0)
        mpDestroy(obj->pool);
    obj->pool = -1;
    // The group nodes were allocated in the pool, so the chain is dropped without freeing its
    // nodes.
    obj->hardLinkGroups = nullptr;
}

int rmWasCompleted(const RestoreObj* obj, const char* fullName)
{
    return obj->completed != nullptr && obj->completed->names.count(fullName) != 0 ? 1 : 0;
}

// Noting a name twice changes nothing. The catch turns a failed allocation into a return code,
// since callers work with codes and not exceptions.
int rmNoteCompleted(RestoreObj* obj, const char* fullName)
{
    try {
        obj->completed->names.insert(fullName);
    } catch (...) {
        return RC_NO_MEMORY;
    }
    return RC_OK;
}

size_t rmCompletedCount(const RestoreObj* obj) { return obj->completed ? obj->completed->names.size() : 0; }

namespace {

// Builds the text key of a hard-link group from the same nine values that SameLink compares; a
// value added to one belongs in the other too. The buffer is ample: eight 32-bit numbers of up to
// 10 digits, one 64-bit number of up to 20, eight colons and the terminator make 109 bytes.
std::string linkIdentity(u32 fsID, const attrib* a)
{
    char key[160];
    std::snprintf(key, sizeof key, "%u:%u:%u:%u:%u:%u:%u:%u:%llu", fsID, a->inode, a->mode, a->uid, a->gid, a->mtime,
                  a->aclSize, a->aclChecksum, (unsigned long long)a->size);
    return key;
}

} // namespace

// Returns 0 for an unknown group and also for a stored path that does not fit with its terminator:
// a path of 10 characters needs size 11. partnerRel is left untouched then, so test the result
// before reading it.
int rmFindHardLink(const RestoreObj* obj, u32 fsID, const attrib* a, char* partnerRel, size_t size)
{
    if (obj->completed == nullptr)
        return 0;
    auto it = obj->completed->hardLinks.find(linkIdentity(fsID, a));
    if (it == obj->completed->hardLinks.end() || it->second.size() >= size)
        return 0;
    std::memcpy(partnerRel, it->second.c_str(), it->second.size() + 1);
    return 1;
}

// emplace keeps an existing key, so the first path noted for a group stays its partner and later
// members do not replace it.
int rmNoteHardLink(RestoreObj* obj, u32 fsID, const attrib* a, const char* rel)
{
    try {
        obj->completed->hardLinks.emplace(linkIdentity(fsID, a), rel);
    } catch (...) {
        return RC_NO_MEMORY;
    }
    return RC_OK;
}

// ---- The specification ----

int rmInitDefaultSpec(RestoreObj* obj, RestSpec* spec, const FileSpec* source, const FileSpec* destination, u32 kind)
{
    // The old contents are overwritten unread, so a specification that still owns copies must pass
    // through rmDestroyRestSpec first.
    std::memset(spec, 0, sizeof *spec);
    SessionObject* sess = obj->session;
    if (sess != nullptr) {
        copyText(spec->fromNode, sizeof spec->fromNode, sess->sessGetString(sess, SESS_ACCESS_NODE));
        copyText(spec->fromOwner, sizeof spec->fromOwner, sess->sessGetString(sess, SESS_ACCESS_OWNER));
    }
    spec->wholeFileSpace = 1;
    spec->kind = kind;
    int rc = RC_OK;
    // Copies of their own (a copy inside the caller's pool would take the
    // caller's specification with it when rmDestroyRestSpec deletes it).
    spec->source = source ? fmFileSpecDup(source) : nullptr;
    if (spec->source == nullptr)
        rc = RC_NO_MEMORY;
    if (destination != nullptr) {
        spec->destination = fmFileSpecDup(destination);
        if (spec->destination == nullptr)
            rc = RC_NO_MEMORY;
    }
    return rc;
}

int rmInitFinalSpec(RestoreObj* obj, RestSpec* spec)
{
    // Inactive versions imply latest, and either one widens the active state to any. The list can
    // then hold several versions of a name, and rpDoIt uses latest to keep the newest.
    if (spec->inactive)
        spec->latest = 1;
    obj->activeState = (spec->inactive || spec->latest) ? RM_STATE_ANY : RM_STATE_ACTIVE;
    SessionObject* sess = obj->session;
    const optionBlock* opts = sess != nullptr ? sess->sessGetOptions(sess) : nullptr;
    spec->followLinks = opts != nullptr && opts->followsym == FOLLOWSYMBOLIC_YES ? 1 : 0;
    // Directory objects of an archive are deleted only when a whole directory goes with its
    // subdirectories; other deletions are narrowed to files.
    if (spec->kind == RM_KIND_DELETE_ARCHIVE && !(spec->wholeDirectory && spec->subdirs))
        spec->filesOnly = 1;
    // dirsOnly wins when both flags are set.
    obj->objectSelector = spec->dirsOnly ? RM_SELECT_DIRS : spec->filesOnly ? RM_SELECT_FILES : RM_SELECT_BOTH;
    // The tree is made once per handle; a later call keeps the one already there.
    if (obj->dirTree == nullptr && spec->source != nullptr) {
        obj->dirTree = dtCreate(spec->source->fsID, spec->source->fs);
        if (obj->dirTree == nullptr)
            return RC_NO_MEMORY;
    }
    if (spec->description[0] == '\0')
        copyText(spec->description, sizeof spec->description, gStrOSAnyMatch);
    if (spec->source != nullptr)
        DoesTargetPathExist(spec->source, spec->destination, &spec->existingDestLength);
    return RC_OK;
}

void rmDestroyRestSpec(RestSpec* spec)
{
    if (spec->source)
        fmDeleteFileSpec(spec->source);
    if (spec->destination)
        fmDeleteFileSpec(spec->destination);
    spec->source = nullptr;
    spec->destination = nullptr;
}

// Cuts hl at its last slash until a directory exists. For "/a/b/c" with only "/a" present it tries
// "/a/b/c", "/a/b" and "/a", sets *length to 2 and returns 0; the result is 1 only if the full
// path exists at the first try. *length keeps the caller's value when the copy fails or a missing
// path has no slash.
int DoesTargetPathExist(const FileSpec* source, const FileSpec* destination, u32* length)
{
    FileSpec* copy = fmFileSpecDup(destination ? destination : source);
    if (copy == nullptr)
        return 0;
    fmSetFileName(copy, "");
    std::string hl = copy->hl ? copy->hl : "";
    int result = 0;
    bool first = true;
    for (;;) {
        if (fioCheckFileAccess(copy, FIO_ACCESS_EXISTS) == RC_OK) {
            *length = (u32)hl.size();
            result = first ? 1 : 0;
            break;
        }
        size_t cut = hl.rfind('/');
        if (cut == std::string::npos)
            break;
        *length = 0;
        first = false;
        hl.resize(cut);
        fmSetPathName(copy, hl.c_str());
        if (hl.empty()) {
            if (fioCheckFileAccess(copy, FIO_ACCESS_EXISTS) == RC_OK)
                *length = 0;
            break;
        }
    }
    fmDeleteFileSpec(copy);
    return result;
}

// Without a destination the base is the part of the source path that rmInitFinalSpec found to
// exist: "/home/u/x" with an existing length of 5 gives "/home". On failure out is an empty
// string; outSize must be at least 1.
int rmBasePath(const RestSpec* spec, char* out, size_t outSize)
{
    out[0] = '\0';
    FileSpec* where = fmFileSpecDup(spec->destination ? spec->destination : spec->source);
    if (where == nullptr)
        return RC_NO_MEMORY;
    int rc = RC_OK;
    if (spec->destination == nullptr) {
        // The existing part of the source's directory path.
        std::string hl = where->hl ? where->hl : "";
        if (hl.size() > spec->existingDestLength)
            hl.resize(spec->existingDestLength);
        fmSetPathName(where, hl.c_str());
    }
    // A destination that names a file: its directory.
    fmSetFileName(where, "");
    const char* full = fmGetFullName(where);
    if (full == nullptr) {
        rc = RC_NO_MEMORY;
    } else {
        size_t n = std::strlen(full);
        // Trailing slashes are cut, but a lone "/" is kept so that the root stays a usable path.
        while (n > 1 && full[n - 1] == '/')
            --n;
        if (n >= outSize) {
            rc = RC_TARGET_TOO_LONG;
        } else {
            std::memcpy(out, full, n);
            out[n] = '\0';
        }
    }
    fmDeleteFileSpec(where);
    return rc;
}

// The first base opened stays for the life of the handle: later calls return at once, even with
// another specification. A failed open leaves the flag clear, so the next call tries again.
int rmOpenBase(RestoreObj* obj, const RestSpec* spec)
{
    if (obj->baseOpen)
        return RC_OK;
    char path[RC_REL_MAX + 1];
    int rc = rmBasePath(spec, path, sizeof path);
    if (rc != RC_OK)
        return rc;
    rc = rcOpenBase(&obj->base, path, 1);
    if (rc == RC_OK)
        obj->baseOpen = 1;
    if (Trace[TR_GENERAL])
        trPrintf(TR_POS, "rmOpenBase(): base '%s': rc %d\n", path, rc);
    return rc;
}

// Prompting and NO both give RM_MODE_NEW; what to do with an existing target is settled elsewhere
// by the event reply or the option. Calling this again also undoes a mode that ProcessFile raised
// for a single file.
void rcSetOverWrite(RestSpec* spec)
{
    spec->replaceMode = spec->replaceOption == RM_REPLACE_YES   ? RM_MODE_REPLACE
                        : spec->replaceOption == RM_REPLACE_ALL ? RM_MODE_REPLACE_RO
                                                                : RM_MODE_NEW;
}

// ---- Restartable restores ----

namespace {

struct RestartListPriv {
    std::vector<RestartEntry*> entries;
};

RestartListPriv* privOf(RestartList* list) { return static_cast<RestartListPriv*>(list->priv); }

u16 getNumEntries(RestartList* list) { return (u16)privOf(list)->entries.size(); }

// Returns null past the end. The entry still belongs to the list and is freed by
// delete_RestartList.
RestartEntry* getItemAt(RestartList* list, u16 index)
{
    RestartListPriv* p = privOf(list);
    return index < p->entries.size() ? p->entries[index] : nullptr;
}

RestartEntry* addRestartItem(RestartList* list, const RestartRespInfo* info, const u8* block, u16 blockLen,
                             const char* node, const char* owner)
{
    auto* e = static_cast<RestartEntry*>(BVT_CALLOC(1, (long)sizeof(RestartEntry)));
    if (e == nullptr)
        return nullptr;
    e->pointInTime = info->options.pointInTime;
    e->restoreDate = info->options.restoreDate;
    // The positions matter to readers of optionBytes: rmInitRestartObjs takes index 1, mountWait,
    // as the media-wait choice.
    const u8 bytes[RESTART_OPTION_BYTES] = {info->options.objectSelector, info->options.mountWait,
                                            info->options.restoreOption1, info->options.restoreOption2,
                                            info->options.restoreOption3, info->options.restoreOption4};
    std::memcpy(e->optionBytes, bytes, sizeof bytes);
    e->valueA = info->options.txnByteLimit;
    e->valueB = info->options.confirmFileSize;
    e->restoreId = info->restoreId;
    // Names longer than the entry's fields are refused, never cut.
    if (std::strlen(node) >= sizeof e->node || std::strlen(owner) >= sizeof e->owner ||
        RestartOptionsBlockParse(block, blockLen, e) != RC_OK) {
        BVT_FREE(e);
        return nullptr;
    }
    copyText(e->node, sizeof e->node, node);
    copyText(e->owner, sizeof e->owner, owner);
    // The list owns the entry only once push_back has succeeded, so a throw has to free it here.
    try {
        privOf(list)->entries.push_back(e);
    } catch (...) {
        BVT_FREE(e);
        return nullptr;
    }
    e->listNode = e;
    return e;
}

} // namespace

RestartList* new_RestartList()
{
    auto* list = static_cast<RestartList*>(BVT_CALLOC(1, (long)sizeof(RestartList)));
    if (list == nullptr)
        return nullptr;
    list->priv = new (std::nothrow) RestartListPriv;
    if (list->priv == nullptr) {
        BVT_FREE(list);
        return nullptr;
    }
    list->GetNumEntries = getNumEntries;
    list->GetItemAt = getItemAt;
    list->AddRestartItem = addRestartItem;
    return list;
}

void delete_RestartList(RestartList* list)
{
    if (list == nullptr)
        return;
    for (RestartEntry* e : privOf(list)->entries)
        BVT_FREE(e);
    delete privOf(list);
    BVT_FREE(list);
}

int rmGetRestartList(SessionObject* sess, const char* node, const char* owner, RestartList* list)
{
    int rc = cuBeginTxn(sess);
    if (rc != RC_OK)
        return rc;
    rc = cuRestQry(sess, node, owner);
    if (rc != RC_OK)
        return rc;
    bool first = true;
    int result = RC_OK;
    for (;;) {
        char n[RESTART_ID_NAME_SIZE * 2], o[RESTART_ID_NAME_SIZE * 2];
        RestartRespInfo info{};
        const u8* block = nullptr;
        u16 blockLen = 0;
        rc = cuGetRestQryResp(sess, n, sizeof n, o, sizeof o, &info, &block, &blockLen);
        if (rc != RC_OK) {
            // An end code at the first read means there are no entries and is returned as 2; after
            // at least one entry the same code is the normal end.
            if (first)
                return rc == RC_FINISHED || rc == 2 ? 2 : rc;
            // A failed addition, kept in result, takes precedence over a later read error.
            return result == RC_OK && rc != RC_FINISHED && rc != 2 ? rc : result;
        }
        first = false;
        if (result == RC_OK && list->AddRestartItem(list, &info, block, blockLen, n, o) == nullptr)
            result = -1; // the rest of the list is still read, so the session stays in step
    }
}

int rmInitRestartObjs(RestoreObj* obj, RestSpec* spec, const RestartEntry* entry, CorrSTable* table)
{
    copyText(spec->fromNode, sizeof spec->fromNode, entry->node);
    copyText(spec->fromOwner, sizeof spec->fromOwner, entry->owner);
    char fsName[FM_FS_NAME_OUT_SIZE] = "";
    // The new source is parsed before the old one is deleted, so a file space that no longer
    // exists leaves spec->source as it was.
    FileSpec* src = parseRestOperand(entry->sourceName, entry->node, fsName, table, obj->session);
    if (src == nullptr || src->fsID == 0) {
        if (src)
            fmDeleteFileSpec(src);
        return RM_RC_NO_FILESPACE;
    }
    if (spec->source)
        fmDeleteFileSpec(spec->source);
    spec->source = src;
    copyText(spec->fsText, sizeof spec->fsText, fsName);
    // An empty destination name leaves the destination already in the specification in place.
    if (entry->destName[0] != '\0') {
        if (spec->destination)
            fmDeleteFileSpec(spec->destination);
        spec->destination = parseDestOperand(src, entry->destName);
    }
    spec->pitDate = entry->pointInTime;
    spec->pitGiven = isMinusInfinity(entry->pointInTime) ? 0 : 1;
    spec->mappingType = entry->mappingType;
    spec->subdirs = entry->subdirs == 1 ? 1 : 0;
    spec->ifNewer = entry->ifNewer == 1 ? 1 : 0;
    spec->replaceOption = entry->replaceOption;
    // The mode must follow the replace option just taken from the entry.
    rcSetOverWrite(spec);
    spec->mediaWaitChoice = entry->optionBytes[1];
    if (spec->mappingType == RM_MAP_NONE) {
        spec->filesOnly = 1;
        spec->dirsOnly = 0;
    }
    // filesOnly may have changed just above, so the selector is derived again by the same rule as
    // in rmInitFinalSpec.
    obj->objectSelector = spec->dirsOnly ? RM_SELECT_DIRS : spec->filesOnly ? RM_SELECT_FILES : RM_SELECT_BOTH;
    spec->restart = 1;
    SessionObject* sess = obj->session;
    bool answer = spec->mediaWaitChoice == RM_MEDIA_ANSWER;
    if (sess)
        sess->sessSetBool(sess, SESS_MEDIA_WAIT, answer ? 1 : 0);
    obj->mediaWaitMode = answer ? EVR_MOUNT_WAIT_ASK : EVR_MOUNT_WAIT;
    return RC_OK;
}
