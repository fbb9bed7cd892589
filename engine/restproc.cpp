// Restore list building and processing (the query road).
#include "engine/restproc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/noqryres.h"
#include "engine/txnlist.h"
#include "filesys/fioattr.h"
#include "filesys/fiostream.h"
#include "filesys/fmfspec.h"
#include "protocol/cuobj.h"
#include "protocol/curst.h"
#include "protocol/cutxn.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/bvtmem.h"
#include "runtime/hashtab.h"
#include "runtime/hooks.h"
#include "runtime/mempool.h"
#include "runtime/optblock.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// Builds the list of objects to restore from the server's answers, then requests their data and
// writes it beneath the open base. For a restore, considerObject filters each answer and hands the
// survivors to rpAdd; entries, names and hard-link groups share the handle's pool. rpDoIt sorts
// the list, marks superseded versions done, and sends batches through ProcessBatchList or single
// entries through ProcessFile. The done flag ties the stages together, since requests leave out
// entries that carry it. busy blocks additions during processing, and rpDoIt and rpDoArDel give up
// the list when they finish.
constexpr i32 POOL_KB = 52;
constexpr u32 NAME_BUCKETS = 499;
constexpr i32 MSG_MODE_QUIET = 0;

// index counts in the order of insertion. Sorting restList moves the entries without updating it,
// so additions have to be complete before the list is sorted.
struct HardLinkGroup {
    HardLinkGroup* next;
    u32 index; // slot of the group's first member
};

bool isSymlink(const attrib& a) { return (a.type & ATTRIB_TYPE_CLASS_MASK) == ATTRIB_TYPE_SYMLINK; }
u16 kindOf(const attrib& a) { return (u16)(a.type & ATTRIB_TYPE_KIND_MASK); }

const optionBlock* optionsOf(RestoreObj* obj)
{
    return obj->session != nullptr ? obj->session->sessGetOptions(obj->session) : nullptr;
}

bool hasWildcard(const char* s) { return s != nullptr && std::strpbrk(s, "*?") != nullptr; }

// Points the shared event block at one entry without copying: names and attributes stay in the
// pool, and target stays the caller's. rcForgetObject therefore has to run before either is freed.
// target is null for events raised when no local target is at hand.
void fillCallback(RestoreObj* obj, RestSpec* spec, RestListEntry* e, FileSpec* target)
{
    RestNotifyInfo& info = obj->sink.info;
    info.fsID = e->fsID;
    info.srcHl = const_cast<char*>(e->serverHl);
    info.srcLl = const_cast<char*>(e->serverLl);
    info.destFs = const_cast<char*>(e->destFs);
    info.destHl = const_cast<char*>(e->destHl);
    info.destLl = const_cast<char*>(e->destLl);
    info.attrP = &e->attr;
    info.replaceMode = spec->replaceOption;
    info.sessP = obj->session;
    info.destDiffers = e->redirected;
    info.destSpec = target;
    info.allowSkipVolume = 0;
    info.mountFlag = 1;
    info.volumeName1 = info.volumeName2 = const_cast<char*>(REST_NO_VOLUME);
}

// Copies the destination, or else the source, and replaces its file space, path, name and fsID
// with the entry's, so that the other settings of the original carry over. The caller deletes the
// result; null means that a copy or a name could not be set.
FileSpec* getDestFileSpec(RestSpec* spec, const RestListEntry* e)
{
    const FileSpec* like = spec->destination ? spec->destination : spec->source;
    FileSpec* t = like ? fmFileSpecDup(like) : fmNewFileSpec(e->destFs, e->destHl, e->destLl);
    if (t == nullptr)
        return nullptr;
    if (fmSetFileSpace(t, e->destFs) != RC_OK || fmSetPathName(t, e->destHl) != RC_OK ||
        fmSetFileName(t, e->destLl) != RC_OK) {
        fmDeleteFileSpec(t);
        return nullptr;
    }
    fmSetfsID(t, e->fsID);
    return t;
}

// The target of an entry beneath the base into data (rel, target, attr).
int prepareTarget(RestoreObj* obj, RestSpec* spec, RestData* data, RestListEntry* e)
{
    // One RestData serves all the objects of a stream, so the target of the previous object goes
    // first.
    if (data->target)
        fmDeleteFileSpec(data->target);
    data->target = getDestFileSpec(spec, e);
    if (data->target == nullptr)
        return RC_NO_MEMORY;
    const char* full = fmGetFullName(data->target);
    // Failures from here on leave data->target set; callers clean up with dropTarget.
    if (full == nullptr)
        return RC_NO_MEMORY;
    data->attr = e->attr;
    std::snprintf(data->hl, sizeof data->hl, "%s", e->serverHl);
    std::snprintf(data->ll, sizeof data->ll, "%s", e->serverLl);
    std::snprintf(data->fullName, sizeof data->fullName, "%s%s", e->serverHl, e->serverLl);
    fillCallback(obj, spec, e, data->target);
    int rc = rcResolveBeneath(obj->base.path, full, data->rel, sizeof data->rel);
    // An empty rel stands for the base itself. Only a directory may map onto it; a file there
    // would have no name beneath the base.
    if (rc == RC_OK && data->rel[0] == '\0' && kindOf(e->attr) != ATTRIB_TYPE_DIR)
        rc = RC_TARGET_REFUSED;
    return rc;
}

// With obj given, the event block is cleared before the target is deleted, because fillCallback
// may have stored its address there. Emptying rel and nulling target lets a later call or an end
// verb see that no target is left.
void dropTarget(RestData* data, RestoreObj* obj = nullptr)
{
    if (obj != nullptr)
        rcForgetObject(obj);
    if (data->target)
        fmDeleteFileSpec(data->target);
    data->target = nullptr;
    data->rel[0] = '\0';
}

// Looks beneath the open base and not at the full path, so rel must have been resolved first.
bool localExists(RestoreObj* obj, const RestData* data)
{
    struct stat st;
    return rcStatBeneath(&obj->base, data->rel, &st) != 0;
}

// Sends BeginTxn and ObjRtrv for the entries.
int requestObjects(RestoreObj* obj, RestListEntry** batch, u32 count)
{
    std::vector<u64> ids;
    for (u32 i = 0; i < count; ++i)
        if (!batch[i]->done) // a repeated request leaves out what came already
            ids.push_back(batch[i]->objId);
    // Checked before BeginTxn, so no transaction is started for an empty request. restoreEntries
    // takes this RC_FINISHED as success.
    if (ids.empty())
        return RC_FINISHED;
    int rc = cuBeginTxn(obj->session);
    if (rc != RC_OK)
        return rc;
    u8 repos = obj->restoreType == RM_TYPE_RETRIEVE ? CU_REPOS_ARCHIVE : CU_REPOS_BACKUP;
    // The first entry decides the mount flag for the whole request. After a mount wait ProcessFile
    // sets mountWait on its entry and asks for that one alone, so the repeated request is the one
    // that waits.
    u8 flag = batch[0]->mountWait ? CU_RTRV_MOUNT_WAIT : CU_RTRV_MOUNT_REPORT;
    return cuObjRtrv(obj->session, ids.data(), (u16)ids.size(), repos, flag);
}

// Reads the query-restore stream of a request for the entries of batch.
int receiveAndProcessVerbs(RestoreObj* obj, RestSpec* spec, RestData* data, RestListEntry** batch, u32 count,
                           RestListEntry** current)
{
    SessionObject* sess = obj->session;
    auto v = std::make_unique<CuRestVerb>();
    *current = nullptr;
    for (;;) {
        // The two time stamps enclose the wait for the verb, which keeps receiving time apart from
        // the time spent writing.
        gettimeofday(&data->receiveStarted, nullptr);
        int rc = cuGetRestoreVerb(sess, CU_STREAM_QUERY, v.get());
        gettimeofday(&data->receivedAt, nullptr);
        if (rc != RC_OK)
            return rc;
        data->verbLength = v->length;
        switch (v->kind) {
        case CU_RV_DATA:
            // Data of an object refused at its start still arrives. With objectOpen 0 it is read
            // and dropped, which keeps the stream in step.
            if (data->objectOpen) {
                data->payload = v->data;
                data->payloadLen = v->dataLen;
                rc = rcWriteFile(obj, spec, data);
                if (rc != RC_OK && rc != RC_STOPPED)
                    rc = RC_OK; // reported; the rest of the object's data is discarded
            }
            break;
        case CU_RV_CONFIRM:
            rc = cuConfirmResp(sess, CU_REPLY_GO_ON);
            break;
        case CU_RV_BEGINOBJDATA: {
            RestListEntry* e = nullptr;
            // Objects are matched by id, so the order of their arrival does not matter. Done
            // entries are passed over: a second delivery of the same id is a protocol error unless
            // another open entry of the batch carries that id.
            for (u32 i = 0; i < count && e == nullptr; ++i)
                if (!batch[i]->done && batch[i]->objId == v->objId)
                    e = batch[i];
            if (e == nullptr)
                return RC_PROTOCOL_ERROR; // an object not requested
            *current = e;
            // An object still open from an earlier begin verb is given up before the state is
            // reset for the new one.
            rcAbandonObject(data);
            data->errorReported = 0;
            data->dataBegun = 0;
            data->compressed = 0;
            rc = prepareTarget(obj, spec, data, e);
            // A refused target costs one object and not the stream: it is reported and marked
            // done, and its target is dropped. The end verb later recognises the null target and
            // skips it.
            if (rc != RC_OK) {
                rcReportFailed(obj, data, rc);
                data->objectOpen = 0;
                e->done = 1;
                dropTarget(data);
                rc = RC_OK;
                break;
            }
            rcSetupParentFileSpec(obj, data);
            data->objectOpen = 1;
            data->firstDataPending = 1;
            if (obj->restoreType == RM_TYPE_RESTORE && isSymlink(e->attr))
                return RC_RETRY;
            break;
        }
        case CU_RV_MIGRBEGINDATA:
            data->objectOpen = 1;
            data->firstDataPending = 1;
            break;
        case CU_RV_ENDOBJDATA:
        case CU_RV_MIGRENDDATA: {
            // The end must name the object that was begun. This check applies to the plain end
            // verb only.
            if (v->kind == CU_RV_ENDOBJDATA && (*current == nullptr || (*current)->objId != v->objId))
                return RC_PROTOCOL_ERROR;
            // The entry is not marked done, so a repeated request asks for it again once the mount
            // question is settled.
            if (v->status == CU_OBJDATA_MOUNT_NEEDED) {
                rcAbandonObject(data);
                dropTarget(data);
                return RC_MOUNT_NEEDED;
            }
            if (data->target == nullptr)
                break; // refused at its start
            // The entry counts as done even when rc tells of a failure, so later requests leave it
            // out.
            rc = ProcessEndObjDataVerb(obj, spec, data, v->status);
            if (*current)
                (*current)->done = 1;
            break;
        }
        case CU_RV_ENDTXN:
            rcAbandonObject(data);
            // The server's reason becomes the return code. With reason 5 the current entry is also
            // marked done, so a following pass does not ask for it again.
            if (v->vote == CU_VOTE_ABORT) {
                if (v->reason == 5 && *current)
                    (*current)->done = 1;
                return v->reason;
            }
            return RC_OK;
        default:
            trLogPrintf(TR_POS, TR_GENERAL, "unexpected verb %u in the restore stream\n", v->code);
            return RC_UNEXPECTED;
        }
        if (rc != RC_OK)
            return rc;
    }
}

// One request and its stream; a failed stream is drained.
int restoreEntries(RestoreObj* obj, RestSpec* spec, RestListEntry** batch, u32 count)
{
    auto data = std::make_unique<RestData>();
    rcSetupRestData(obj, spec, data.get());
    gettimeofday(&data->requestStarted, nullptr);
    int rc = requestObjects(obj, batch, count);
    RestListEntry* current = nullptr;
    if (rc == RC_FINISHED) {
        rc = RC_OK; // nothing left to ask for
    } else if (rc == RC_OK) {
        rc = receiveAndProcessVerbs(obj, spec, data.get(), batch, count, &current);
        // A positive code means that the session still works but verbs may be waiting; they are
        // read off so that the next request starts on a clean stream. Negative codes are left
        // alone, because repeated() treats them as a lost session. If draining fails, its code
        // replaces the first one.
        if (rc != RC_OK && rc > 0) {
            int f = cuFlushServerStream(obj->session);
            if (f != RC_OK && f != RC_FINISHED)
                rc = f;
        }
    }
    // The cleanup runs on every path, also when nothing was requested or the stream broke off
    // inside an object.
    rcAbandonObject(data.get());
    rcReleaseParent(obj, data.get());
    dropTarget(data.get(), obj);
    return rc;
}

// Turns a mount report into RC_MOUNT_WAITED (ask again), RC_SKIP_FILE (leave the object out) or a
// stop or other reply passed on. The mode is stored in the handle: after EVR_MOUNT_WAIT or
// EVR_MOUNT_SKIP_ALL later mounts are handled without the mount question, while after
// EVR_MOUNT_WAIT_ASK or EVR_MOUNT_SKIP it is put again.
int mediaWait(RestoreObj* obj, int rc)
{
    int mode = obj->mediaWaitMode;
    if (mode == EVR_MOUNT_WAIT_ASK || mode == EVR_MOUNT_SKIP)
        mode = rcRaiseEvent(&obj->sink, REST_EVT_MOUNT, rc);
    if (mode == EVR_MOUNT_SKIP_VOLUME)
        mode = EVR_MOUNT_SKIP; // no volume skipping on this road
    int result;
    switch (mode) {
    case EVR_STOP:
        result = RC_STOPPED;
        break;
    case EVR_MOUNT_SKIP:
    case EVR_MOUNT_SKIP_ALL: {
        int r = rcRaiseEvent(&obj->sink, REST_EVT_OBJ_FAILED, RC_SKIPPED);
        result = r == EVR_GO_ON ? RC_SKIP_FILE : r;
        break;
    }
    case EVR_MOUNT_WAIT_ASK:
    case EVR_MOUNT_WAIT: {
        int r = rcRaiseEvent(&obj->sink, REST_EVT_MOUNT_WAIT, rc);
        result = r == EVR_GO_ON ? RC_MOUNT_WAITED : r;
        break;
    }
    // An unknown reply counts as waiting, and the next mount asks again.
    default:
        mode = EVR_MOUNT_WAIT_ASK;
        result = RC_MOUNT_WAITED;
        break;
    }
    obj->mediaWaitMode = mode;
    return result;
}

// Repeats a request while it answers 143 or 907 or the session was lost and
// reopened; bounded.
template <typename Fn> int repeated(RestoreObj* obj, RestSpec* spec, Fn fn)
{
    int rc = RC_OK;
    // When the passes run out, the last code is returned and may still be RC_RETRY.
    for (int tries = 0; tries < NQR_MAX_IDLE_PASSES; ++tries) {
        rc = fn();
        // ProcessFile may have raised the replace mode for one file. Deriving it again from the
        // option after each pass ends that: with RM_REPLACE_PROMPT a single "replace" gives mode 1
        // for that attempt, and this call sets it back to 0.
        rcSetOverWrite(spec);
        if (rc < 0) {
            int lost = rc;
            // Any negative code is taken as a lost session. If reopening fails, the caller gets
            // the original code and not the one from the attempt to reopen.
            if (ReopenSess(obj->session, rcHandleReopenCallBack, &obj->sink) != RC_OK)
                return lost;
            continue;
        }
        if (rc != RC_RETRY && rc != RC_MOUNT_WAITED)
            return rc;
    }
    return rc;
}

// The order follows the current locale, and a null text sorts like an empty one.
int cmpText(const char* a, const char* b) { return std::strcoll(a ? a : "", b ? b : ""); }

} // namespace

// ---- Building ----

int SameLink(const RestListEntry* e, const attrib* a, u32 fsID)
{
    // Compares the same values that linkIdentity in restmisc.cpp puts in its key. The inode alone
    // would not do: the file space and the other attributes must agree as well.
    const attrib& b = e->attr;
    return b.inode == a->inode && b.mode == a->mode && b.uid == a->uid && b.gid == a->gid && b.mtime == a->mtime &&
                   b.aclSize == a->aclSize && b.aclChecksum == a->aclChecksum && b.size == a->size &&
                   e->fsID == fsID
               ? 1
               : 0;
}

// Appends one object, creating pool, name table and slot array on the first call. The names and
// attributes are copied, so the caller may delete target afterwards. A further member of a known
// hard-link group is chained to the group's first entry instead of taking a slot, so RC_OK does
// not mean that entryCount grew.
int rpAdd(RestoreObj* obj, RestSpec* spec, u32 fsID, const char* serverHl, const char* serverLl,
          const FileSpec* target, const attrib* attr, const ServerAttrib* sattr)
{
    if (obj->busy)
        return RP_RC_LIST_BUSY;
    if (obj->pool < 0) {
        obj->pool = mpCreate(POOL_KB);
        if (obj->pool < 0)
            return RC_NO_MEMORY;
        obj->nameTable = hsCreateHashTable(NAME_BUCKETS);
        obj->restList = static_cast<RestListEntry**>(BVT_CALLOC(RP_SLOTS_STEP, (long)sizeof(RestListEntry*)));
        if (obj->nameTable == nullptr || obj->restList == nullptr) {
            rmDestroyMemPool(obj);
            return RC_NO_MEMORY;
        }
        obj->slotCount = RP_SLOTS_STEP;
        obj->entryCount = 0;
        obj->hardLinkMembers = 0;
    }
    auto fail = [&] {
        rmDestroyMemPool(obj); // one failed addition drops the whole list
        return RC_NO_MEMORY;
    };
    // Members are counted although they use no slot, so the array may grow early but is never too
    // small. With 10 slots, 8 entries and 2 members it grows while two slots are still free.
    if (obj->slotCount == obj->entryCount + obj->hardLinkMembers) {
        auto* grown = static_cast<RestListEntry**>(
            BVT_REALLOC(obj->restList, (long)((obj->slotCount + RP_SLOTS_STEP) * sizeof(RestListEntry*))));
        if (grown == nullptr)
            return fail();
        obj->restList = grown;
        obj->slotCount += RP_SLOTS_STEP;
    }
    auto* e = static_cast<RestListEntry*>(mpAlloc(obj->pool, (i32)sizeof(RestListEntry)));
    if (e == nullptr)
        return fail();
    std::memset(e, 0, sizeof *e);
    u32 inserted = 0;
    e->objId = sattr->objId;
    e->restoreOrder = sattr->restoreOrder;
    e->insDate = sattr->insDate;
    e->attr = *attr;
    e->fsID = fsID;
    // Paths and file-space names tend to recur and go through the name table; last components are
    // duplicated for each entry. All of these texts live in the pool, so entries free nothing of
    // their own.
    e->serverHl = hsHashName(obj->nameTable, obj->pool, serverHl, &inserted);
    e->serverLl = mpStrDup(obj->pool, serverLl);
    e->destFs = hsHashName(obj->nameTable, obj->pool, target->fs, &inserted);
    e->destHl = hsHashName(obj->nameTable, obj->pool, target->hl, &inserted);
    e->destLl = mpStrDup(obj->pool, target->ll);
    if (!e->serverHl || !e->serverLl || !e->destFs || !e->destHl || !e->destLl)
        return fail();
    e->connection = target->connection;
    e->tsaType = (u8)target->tsaType;
    e->nameSpace = (u8)target->nameSpace;
    const optionBlock* o = optionsOf(obj);
    e->mountWait = o != nullptr && o->msgMode == MSG_MODE_QUIET ? 1 : 0;
    e->active = sattr->state == SA_STATE_ACTIVE ? 1 : 0;
    e->redirected = spec->destination != nullptr ? 1 : 0;
    if (attr->type & ATTRIB_TYPE_HARDLINKED) {
        for (auto* g = static_cast<HardLinkGroup*>(obj->hardLinkGroups); g != nullptr; g = g->next) {
            RestListEntry* first = obj->restList[g->index];
            if (SameLink(first, attr, fsID)) {
                // The new member goes directly behind the first entry: after A, adding B and then
                // C gives A, C, B. The head stays the entry that holds the slot.
                e->nextMember = first->nextMember;
                first->nextMember = e;
                ++obj->hardLinkMembers;
                return RC_OK;
            }
        }
        auto* g = static_cast<HardLinkGroup*>(mpAlloc(obj->pool, (i32)sizeof(HardLinkGroup)));
        if (g == nullptr)
            return fail();
        // Read before entryCount is raised below, so it is the slot that e is about to take.
        g->index = obj->entryCount;
        g->next = static_cast<HardLinkGroup*>(obj->hardLinkGroups);
        obj->hardLinkGroups = g;
    }
    obj->restList[obj->entryCount++] = e;
    return RC_OK;
}

namespace {

// The PRESERVEPATH mapping the answers of a listing are placed with; an
// operand without wildcards and SUBDIR keeps only the complete mapping and
// sets the single-object flag.
RestSpec listingMapping(RestSpec* spec)
{
    // The copy is shallow: its source and destination still belong to spec, so it must not be
    // destroyed. The mapping is changed in the copy alone, while singleObject is set in the
    // caller's specification, where considerObject looks at it.
    RestSpec mapping = *spec;
    if (spec->destination && !spec->wildcard && !spec->subdirs) {
        mapping.mappingType = spec->mappingType == RM_MAP_COMPLETE ? RM_MAP_COMPLETE : RM_MAP_NONE;
        spec->singleObject = 1;
    }
    if (!spec->destination && !spec->wildcard && !spec->subdirs)
        spec->singleObject = 1;
    return mapping;
}

// One answer of a listing (or one object the caller knows): the date
// filters, the confinement of its names and target, IFNEWER and REPLACE no,
// directories the mapping does not need; the rest is added. 0 (added or
// left out), RC_STOPPED (a notice answered 101), or the rc of the addition.
int considerObject(RestoreObj* obj, RestSpec* spec, RestSpec* mapping, const char* prefix, u32 kind, u32 above,
                   u32 fsID, const char* hl, const char* ll, const attrib& a, const ServerAttrib& s)
{
    // Only backup answers are filtered here, because cuBackQry is not given these dates; archive
    // queries send them to the server. Both limits are inclusive: an object dated exactly fromDate
    // or toDate stays.
    if (kind == 0 && ((spec->fromDateGiven && dateCmp(&s.insDate, &spec->fromDate) < 0) ||
                      (spec->toDateGiven && dateCmp(&s.insDate, &spec->toDate) > 0)))
        return RC_OK;
    FileSpec* target = SetDestination(mapping, hl, ll);
    if (target == nullptr)
        return RC_NO_MEMORY;
    auto data = std::make_unique<RestData>();
    std::snprintf(data->hl, sizeof data->hl, "%s", hl);
    std::snprintf(data->ll, sizeof data->ll, "%s", ll);
    data->attr = a;
    // The event block now points into data, a local of this call, so the exits below run
    // rcForgetObject before it goes out of scope.
    obj->sink.info.srcHl = data->hl;
    obj->sink.info.srcLl = data->ll;
    obj->sink.info.attrP = &data->attr;
    const char* full = fmGetFullName(target);
    // The first failing test gives the reason: the path's length, then whether the server name
    // lies under the source prefix (or above it, for the directories that hold the source), then
    // the resolution beneath the base.
    int refused = std::strlen(hl) >= RD_HL_SIZE ? RC_TARGET_TOO_LONG
                  : !(above ? rcServerNameAbove(prefix, hl, ll)
                            : rcServerNameUnder(prefix, hl, ll))
                      ? RC_TARGET_REFUSED
                  : full == nullptr ? RC_NO_MEMORY
                                    : rcResolveBeneath(obj->base.path, full, data->rel, sizeof data->rel);
    // A refused object is reported and left out with RC_OK, so one bad name does not end the
    // listing.
    if (refused != RC_OK) {
        rcRaiseEvent(&obj->sink, REST_EVT_OBJ_FAILED, refused);
        rcForgetObject(obj);
        fmDeleteFileSpec(target);
        return RC_OK;
    }
    u16 k = kindOf(a);
    bool fileLike = k == ATTRIB_TYPE_FILE || k == ATTRIB_TYPE_SPECIAL || (a.type & ATTRIB_TYPE_HARDLINKED);
    if (fileLike && (spec->ifNewer || spec->replaceOption == RM_REPLACE_NO) && localExists(obj, data.get())) {
        attrib local{};
        fioGetAttrib(target, &local, obj->restoreType == RM_TYPE_RETRIEVE ? 1 : 0);
        // IFNEWER decides alone when it is set: the object stays only if fioCmpforNewer finds it
        // newer than the local one. Otherwise REPLACE NO leaves out regular files only; special
        // files and other hard-linked objects are listed even if the target exists.
        bool leaveOut = spec->ifNewer ? !fioCmpforNewer(&a, &local) : k == ATTRIB_TYPE_FILE;
        if (leaveOut) {
            // The block carries the left-out mark during the event; the user's option is put back
            // straight after it.
            obj->sink.info.replaceMode = spec->ifNewer ? REST_REPLACE_LEFT_OUT : spec->replaceOption;
            obj->sink.info.destSpec = target;
            int reply = rcRaiseEvent(&obj->sink, REST_EVT_FILE_EXISTS, 0);
            obj->sink.info.replaceMode = spec->replaceOption;
            rcForgetObject(obj);
            fmDeleteFileSpec(target);
            return reply == EVR_STOP ? RC_STOPPED : RC_OK;
        }
    }
    if (k == ATTRIB_TYPE_DIR && !rcIsDirectoryNeeded(spec, spec->destination, target, hl, ll)) {
        rcForgetObject(obj);
        fmDeleteFileSpec(target);
        return RC_OK;
    }
    int rc = rpAdd(obj, spec, fsID, hl, ll, target, &a, &s);
    rcForgetObject(obj);
    fmDeleteFileSpec(target);
    if (rc != RC_OK)
        return rc;
    // Directory-tree mode: the directories the objects lie in, and a
    // listed directory with its attributes, so that only the others are
    // asked for afterwards.
    if (spec->dirTreeMode && obj->dirTree != nullptr && !(spec->destination && spec->singleObject)) {
        // DT_RC_HAS_ATTRIB means that the directory is already known with its attributes, which is
        // as good as an insertion. The parent path is entered without attributes, and
        // AddRemainingDirs later asks for those that still have none.
        int t = dtInsDir(obj->dirTree, hl, nullptr, nullptr);
        if (t == RC_OK || t == DT_RC_HAS_ATTRIB) {
            std::string self = std::string(hl) + ll;
            t = k == ATTRIB_TYPE_DIR ? dtInsDir(obj->dirTree, self.c_str(), &a, &s) : RC_OK;
        }
        if (t != RC_OK && t != DT_RC_HAS_ATTRIB)
            return RC_NO_MEMORY;
    }
    spec->listed = 1;
    return RC_OK;
}

} // namespace

int GetFiles2RestoreRetrieve(RestoreObj* obj, RestSpec* spec, u32 kind, u32 above)
{
    SessionObject* sess = obj->session;
    char prefix[RC_REL_MAX + 1];
    // The prefix is worked out once, before the first read; considerObject holds each returned
    // name against it.
    int rc = rcSourcePrefix(spec->source->hl, prefix, sizeof prefix);
    if (rc != RC_OK)
        return rc;
    RestSpec mapping = listingMapping(spec);
    auto hl = std::make_unique<char[]>(CU_HL_SIZE);
    auto ll = std::make_unique<char[]>(CU_LL_SIZE);
    u32 count = 0;
    for (;;) {
        // Passed by address, so it starts from the source's fsID for each answer and carries
        // nothing over from the previous one.
        u32 fsID = spec->source->fsID;
        attrib a{};
        ServerAttrib s{};
        rc = kind == 0 ? cuGetBackQryResp(sess, &fsID, hl.get(), CU_HL_SIZE, ll.get(), CU_LL_SIZE, &a, &s)
                       : cuGetArchQryResp(sess, &fsID, hl.get(), CU_HL_SIZE, ll.get(), CU_LL_SIZE, &a, &s, nullptr, 0);
        if (rc == RC_FINISHED)
            return RC_OK;
        if (rc != RC_OK)
            return rc;
        if (++count % RP_LISTING_EVERY == 0) {
            obj->sink.info.objCountLow = count;
            if (rcRaiseEvent(&obj->sink, REST_EVT_LISTING, 0) == EVR_STOP) {
                // Leaving early would leave unread answers in the session, so they are flushed
                // here and on a failed addition below.
                cuFlushServerStream(sess);
                return RC_STOPPED;
            }
        }
        rc = considerObject(obj, spec, &mapping, prefix, kind, above, fsID, hl.get(), ll.get(), a, s);
        if (rc != RC_OK) {
            cuFlushServerStream(sess);
            return rc;
        }
    }
}

namespace {

// The answers of an archive query for DELETE ARCHIVE: every copy is listed
// under its own server names (nothing is written locally, so no target is
// worked out); with PICK directories are left out.
int listArchiveDeletions(RestoreObj* obj, RestSpec* spec)
{
    SessionObject* sess = obj->session;
    auto hl = std::make_unique<char[]>(CU_HL_SIZE);
    auto ll = std::make_unique<char[]>(CU_LL_SIZE);
    for (;;) {
        u32 fsID = spec->source->fsID;
        attrib a{};
        ServerAttrib s{};
        int rc = cuGetArchQryResp(sess, &fsID, hl.get(), CU_HL_SIZE, ll.get(), CU_LL_SIZE, &a, &s, nullptr, 0);
        if (rc == RC_FINISHED)
            return RC_OK;
        if (rc != RC_OK)
            return rc;
        if (spec->pick && kindOf(a) == ATTRIB_TYPE_DIR)
            continue;
        // rpAdd needs a target specification. A copy of the source under the server's own names
        // serves, which makes destFs the source's file space; rpDoArDel reads it from there when
        // it deletes.
        FileSpec* named = fmFileSpecDup(spec->source);
        if (named == nullptr || fmSetPathName(named, hl.get()) != RC_OK || fmSetFileName(named, ll.get()) != RC_OK)
            rc = RC_NO_MEMORY;
        else
            rc = rpAdd(obj, spec, fsID, hl.get(), ll.get(), named, &a, &s);
        if (named)
            fmDeleteFileSpec(named);
        if (rc != RC_OK) {
            cuFlushServerStream(sess);
            return rc;
        }
        spec->listed = 1;
    }
}

} // namespace

// Lists the source itself, then with SUBDIR everything below it, and finally the directories
// needed to hold the result. Finding nothing in one of the two listings is no failure if the other
// found something. A deletion opens no base and goes its own way after the listings.
int rpBuildRestList(RestoreObj* obj, RestSpec* spec)
{
    SessionObject* sess = obj->session;
    if (spec->source == nullptr)
        return RC_INVALID_PARM;
    bool deleting = spec->kind == RM_KIND_DELETE_ARCHIVE;
    int rc = deleting ? RC_OK : rmOpenBase(obj, spec); // a deletion writes nothing locally
    if (rc != RC_OK)
        return rc;
    spec->wildcard = hasWildcard(spec->source->hl) || hasWildcard(spec->source->ll) ? 1 : 0;
    // The tree is used when directories matter and a whole subtree is listed. In the other cases
    // GetTopLevelDir2Restore climbs from the source instead.
    spec->dirTreeMode = !spec->wholeDirectory && !spec->filesOnly && spec->subdirs ? 1 : 0;
    u32 kind = obj->restoreType == RM_TYPE_RETRIEVE || deleting ? 1 : 0;
    nfDate low, high;
    dateSetMinusInfinite(&low);
    dateSetPlusInfinite(&high);
    auto listing = [&](const FileSpec* which) {
        int r = cuBeginTxn(sess);
        if (r != RC_OK)
            return r;
        if (kind == 0)
            r = cuBackQry(sess, spec->fromNode, which, (u8)obj->objectSelector, 0, 0, spec->fromOwner,
                          (u8)obj->activeState, 1, spec->pitGiven ? &spec->pitDate : &low);
        else
            r = cuArchQry(sess, spec->fromNode, which, (u8)obj->objectSelector, 0, 0, spec->fromOwner,
                          spec->kind == RM_KIND_DELETE_ARCHIVE ? 2 : 1, spec->fromDateGiven ? &spec->fromDate : &low,
                          spec->toDateGiven ? &spec->toDate : &high, &low, &high, spec->description);
        if (r != RC_OK)
            return r;
        return deleting ? listArchiveDeletions(obj, spec) : GetFiles2RestoreRetrieve(obj, spec, kind);
    };
    rc = listing(spec->source);
    if (rc != RC_OK && rc != RC_NOTHING_TO_RESTORE)
        return rc;
    bool found = rc != RC_NOTHING_TO_RESTORE;
    // The second query covers the subtree: a source path "/a" becomes "/a/" followed by the
    // any-match text. A deletion limited to directories skips it.
    if (spec->subdirs && !(deleting && spec->dirsOnly)) {
        FileSpec* below = fmFileSpecDup(spec->source);
        if (below == nullptr)
            return RC_NO_MEMORY;
        std::string hl = below->hl ? below->hl : "";
        hl += "/";
        hl += gStrOSAnyMatch;
        fmSetPathName(below, hl.c_str());
        rc = listing(below);
        fmDeleteFileSpec(below);
        if (rc != RC_OK && rc != RC_NOTHING_TO_RESTORE)
            return rc;
        // An empty subtree does not hide what the first listing found.
        if (rc == RC_NOTHING_TO_RESTORE && found)
            rc = RC_OK;
    }
    if (deleting) {
        if (!spec->wholeDirectory || !spec->subdirs)
            return rc;
        // The directory itself goes with its contents.
        FileSpec* dir = fmFileSpecDup(spec->source);
        // The directory object is stored under its parent's path with its own name as the last
        // component, so the source path is moved over by one step before the query.
        if (dir == nullptr || fmMoveHLtoLL(dir) != RC_OK) {
            if (dir)
                fmDeleteFileSpec(dir);
            return RC_NO_MEMORY;
        }
        rc = cuBeginTxn(sess);
        if (rc == RC_OK)
            rc = cuArchQry(sess, spec->fromNode, dir, CU_OBJ_DIR, 0, 0, spec->fromOwner, 1,
                           spec->fromDateGiven ? &spec->fromDate : &low, spec->toDateGiven ? &spec->toDate : &high,
                           &low, &high, spec->description);
        if (rc == RC_OK)
            rc = listArchiveDeletions(obj, spec);
        fmDeleteFileSpec(dir);
        // A directory without an archived object of its own still counts as success here, whatever
        // the earlier listings found.
        return rc == RC_NOTHING_TO_RESTORE ? RC_OK : rc;
    }
    if (spec->volInformation && !spec->filesOnly &&
        (!spec->wholeDirectory || (spec->source->hl != nullptr && spec->source->hl[0] != '\0')))
        (void)GetVolInfo(obj, spec); // the root's attributes are not worth stopping for
    if (rc == RC_OK || rc == RC_NOTHING_TO_RESTORE) {
        int top = RC_OK;
        // In tree mode the source path is entered first, so that AddRemainingDirs asks for it
        // together with the directories collected during the listing.
        if (spec->dirTreeMode) {
            top = GetTopLevelDir(spec->source, obj->dirTree);
            if (top == RC_OK)
                top = AddRemainingDirs(obj, spec, obj->dirTree);
        } else {
            top = GetTopLevelDir2Restore(obj, spec);
        }
        if (top != RC_OK && top != RC_NOTHING_TO_RESTORE)
            return top;
    }
    return rc;
}

// Adds one object whose attributes the caller already holds, so no query is sent for the object
// itself; only its missing parent directories are asked for. The same filters apply as for a
// listed answer, so RC_OK may also mean that it was left out.
int rpBuildOneFile(RestoreObj* obj, RestSpec* spec, const attrib* attr, const ServerAttrib* sattr, u32 kind)
{
    if (spec->source == nullptr || spec->source->hl == nullptr || spec->source->ll == nullptr)
        return RC_INVALID_PARM;
    int rc = rmOpenBase(obj, spec);
    if (rc != RC_OK)
        return rc;
    spec->wildcard = hasWildcard(spec->source->hl) || hasWildcard(spec->source->ll) ? 1 : 0;
    char prefix[RC_REL_MAX + 1];
    rc = rcSourcePrefix(spec->source->hl, prefix, sizeof prefix);
    if (rc != RC_OK)
        return rc;
    RestSpec mapping = listingMapping(spec);
    rc = considerObject(obj, spec, &mapping, prefix, kind, 0, spec->source->fsID, spec->source->hl, spec->source->ll,
                        *attr, *sattr);
    if (rc != RC_OK)
        return rc;
    int top = GetTopLevelDir2Restore(obj, spec);
    return top == RC_NOTHING_TO_RESTORE ? RC_OK : top;
}

namespace {

// BeginTxn and a query for the directory object named by dir (backup: the
// active state and the point-in-time date; archive: the date and
// description filters), then its answers. above: dir holds the source.
int queryDirectory(RestoreObj* obj, RestSpec* spec, u32 kind, const FileSpec* dir, u32 above)
{
    SessionObject* sess = obj->session;
    nfDate low, high;
    dateSetMinusInfinite(&low);
    dateSetPlusInfinite(&high);
    int rc = cuBeginTxn(sess);
    if (rc != RC_OK)
        return rc;
    rc = kind == 0 ? cuBackQry(sess, spec->fromNode, dir, CU_OBJ_DIR, 0, 0, spec->fromOwner, (u8)obj->activeState, 1,
                               spec->pitGiven ? &spec->pitDate : &low)
                   : cuArchQry(sess, spec->fromNode, dir, CU_OBJ_DIR, 0, 0, spec->fromOwner, 1,
                               spec->fromDateGiven ? &spec->fromDate : &low, spec->toDateGiven ? &spec->toDate : &high,
                               &low, &high, spec->description);
    if (rc != RC_OK)
        return rc;
    return GetFiles2RestoreRetrieve(obj, spec, kind, above);
}

// Whether the mapping needs the directory hl + ll and its target is missing
// beneath the base (a target outside it, or the base itself, counts as
// there).
void directoryWanted(RestoreObj* obj, RestSpec* spec, const char* hl, const char* ll, bool* needed, bool* missing)
{
    *needed = *missing = false;
    // If no target can be built, both answers stay false and the callers send no query for that
    // directory.
    FileSpec* target = SetDestination(spec, hl, ll);
    if (target == nullptr)
        return;
    *needed = rcIsDirectoryNeeded(spec, spec->destination, target, hl, ll) != 0;
    auto probe = std::make_unique<RestData>();
    const char* full = fmGetFullName(target);
    *missing = full != nullptr && rcResolveBeneath(obj->base.path, full, probe->rel, sizeof probe->rel) == RC_OK &&
               probe->rel[0] != '\0' && !localExists(obj, probe.get());
    fmDeleteFileSpec(target);
}

u32 queryKind(const RestoreObj* obj) { return obj->restoreType == RM_TYPE_RETRIEVE ? 1 : 0; }

} // namespace

// Climbs from the source's directory towards the root and lists the directories that the mapping
// needs and that do not exist locally. A path with wildcards names no single directory, so nothing
// is climbed then.
int GetTopLevelDir2Restore(RestoreObj* obj, RestSpec* spec)
{
    if (spec->filesOnly || spec->source->hl == nullptr || spec->source->hl[0] == '\0' ||
        hasWildcard(spec->source->hl))
        return RC_OK;
    FileSpec* up = fmFileSpecDup(spec->source);
    if (up == nullptr)
        return RC_NO_MEMORY;
    int rc = RC_OK;
    // For "/a/b" the passes look at "/b" in "/a" and then at "/a" in the empty path; with no slash
    // left the loop ends. It relies on fmMoveHLtoLL shortening hl each time.
    while (rc == RC_OK && up->hl != nullptr && std::strchr(up->hl, '/') != nullptr) {
        if (fmMoveHLtoLL(up) != RC_OK) {
            rc = RC_NO_MEMORY;
            break;
        }
        bool needed, missing;
        directoryWanted(obj, spec, up->hl, up->ll, &needed, &missing);
        // The climb ends at the first directory that the mapping does not need. One that is needed
        // but already exists is just passed over, since a higher one may still be missing.
        if (!needed)
            break;
        if (!missing)
            continue;
        rc = queryDirectory(obj, spec, queryKind(obj), up, 1);
        // A directory that the server does not hold is no error; the climb goes on.
        if (rc == RC_NOTHING_TO_RESTORE || rc == RC_FINISHED)
            rc = RC_OK;
    }
    fmDeleteFileSpec(up);
    return rc;
}

int GetTopLevelDir(const FileSpec* source, DirTree* tree)
{
    if (tree == nullptr || source->hl == nullptr || source->hl[0] == '\0')
        return RC_OK;
    // The path goes in without attributes, which marks it for AddRemainingDirs. If they are known
    // already, that is fine too.
    int rc = dtInsDir(tree, source->hl, nullptr, nullptr);
    return rc == DT_RC_HAS_ATTRIB ? RC_OK : rc;
}

int AddRemainingDirs(RestoreObj* obj, RestSpec* spec, DirTree* tree)
{
    if (tree == nullptr || spec->filesOnly)
        return RC_OK;
    char prefix[RC_REL_MAX + 1];
    int rc = rcSourcePrefix(spec->source->hl, prefix, sizeof prefix);
    if (rc != RC_OK)
        return rc;
    FileSpec* dir = fmFileSpecDup(spec->source);
    if (dir == nullptr)
        return RC_NO_MEMORY;
    // The enumeration's texts live until its next call; the directories
    // without attributes are collected first, so that reading the answers
    // (which enters them into the tree) does not disturb it.
    std::vector<std::pair<std::string, std::string>> bare;
    const char *parent = nullptr, *name = nullptr;
    attrib* attr = nullptr;
    for (int e = dtGetSubDir(tree, &parent, &name, &attr, nullptr, nullptr, nullptr); e == RC_OK;
         e = dtGetSubDir(nullptr, &parent, &name, &attr, nullptr, nullptr, nullptr)) {
        // Directories that came with attributes were listed already, and an entry without a name
        // cannot be asked for.
        if (attr == nullptr && name != nullptr && name[0] != '\0')
            bare.emplace_back(parent ? parent : "", name);
    }
    for (const auto& [hl, ll] : bare) {
        if (fmSetPathName(dir, hl.c_str()) != RC_OK || fmSetFileName(dir, ll.c_str()) != RC_OK) {
            rc = RC_NO_MEMORY;
            break;
        }
        bool needed, missing;
        directoryWanted(obj, spec, hl.c_str(), ll.c_str(), &needed, &missing);
        if (!needed || !missing)
            continue;
        // The last argument tells which name test applies to the answers: 0 for a directory under
        // the source prefix, 1 for one that lies above it. With the wrong value considerObject
        // would refuse the answer.
        rc = queryDirectory(obj, spec, queryKind(obj), dir, rcServerNameUnder(prefix, hl.c_str(), ll.c_str()) ? 0 : 1);
        if (rc == RC_NOTHING_TO_RESTORE || rc == RC_FINISHED)
            rc = RC_OK;
        if (rc != RC_OK)
            break;
    }
    fmDeleteFileSpec(dir);
    return rc;
}

int GetVolInfo(RestoreObj* obj, RestSpec* spec)
{
    if (spec->filesOnly)
        return RC_OK;
    FileSpec* root = fmFileSpecDup(spec->source);
    if (root == nullptr)
        return RC_NO_MEMORY;
    // The root is named by an empty path and the file name "/".
    int rc = fmSetPathName(root, "") == RC_OK && fmSetFileName(root, "/") == RC_OK ? RC_OK : RC_NO_MEMORY;
    root->nameSpace = FM_NS_ROOT;
    FileSpec* dest = spec->destination;
    FileSpec* destCopy = nullptr;
    if (rc == RC_OK && dest != nullptr) {
        destCopy = fmFileSpecDup(dest);
        if (destCopy == nullptr)
            rc = RC_NO_MEMORY;
        else
            destCopy->nameSpace = FM_NS_ROOT;
    }
    if (rc == RC_OK) {
        // The listing reads mapping and destination from spec, so both are swapped for this one
        // query. queryDirectory returns here on success and failure alike, and both are put back
        // before the copy is deleted; otherwise spec would keep a pointer to freed memory.
        u32 mapping = spec->mappingType;
        spec->mappingType = RM_MAP_NOBASE;
        spec->destination = destCopy;
        rc = queryDirectory(obj, spec, queryKind(obj), root, 1);
        spec->destination = dest;
        spec->mappingType = mapping;
    }
    if (destCopy)
        fmDeleteFileSpec(destCopy);
    fmDeleteFileSpec(root);
    return rc;
}

// ---- Processing ----

int rpAbort(RestoreObj* obj)
{
    // Refused during processing, since the entries being worked on live in the pool that would be
    // freed.
    if (obj->busy)
        return RP_RC_BUSY;
    rcForgetObject(obj); // the block may point at entries of the pool
    rmDestroyMemPool(obj);
    return RC_OK;
}

// Brings the versions of a name next to each other with the newest in front, but removes nothing;
// MakeUnique, which looks at neighbours only, has to follow.
void rpSortUnique(RestoreObj* obj)
{
    std::stable_sort(obj->restList, obj->restList + obj->entryCount, [](const RestListEntry* a, const RestListEntry* b) {
        if (a->fsID != b->fsID)
            return a->fsID < b->fsID;
        if (int c = cmpText(a->serverHl, b->serverHl))
            return c < 0;
        if (int c = cmpText(a->serverLl, b->serverLl))
            return c < 0;
        return dateCmp(&a->insDate, &b->insDate) > 0; // newest first
    });
}

// Marks surplus versions done instead of removing them, so the slots keep their places. In a list
// sorted by rpSortUnique, mode 0 keeps the newest open version of each name, while mode 1 thins
// out directories only. With three versions of one file, mode 0 marks the last two and mode 1
// none.
void MakeUnique(RestListEntry** list, u32 count, u32 mode)
{
    auto same = [](const RestListEntry* a, const RestListEntry* b) {
        return a->fsID == b->fsID && std::strcmp(a->serverHl, b->serverHl) == 0 &&
               std::strcmp(a->serverLl, b->serverLl) == 0;
    };
    // Chained members have no slot, so they are handled first: a member is marked if the same name
    // occurs earlier in its own chain, the head included.
    for (u32 i = 0; i < count; ++i)
        for (RestListEntry* m = list[i]->nextMember; m != nullptr; m = m->nextMember)
            for (RestListEntry* p = list[i]; p != m; p = p->nextMember)
                if (same(p, m))
                    m->done = 1;
    // i stands at the start of a run of equal names and j walks to its end. Entries already done
    // do not count as the one kept.
    for (u32 i = 0; i < count;) {
        u32 j = i;
        bool kept = false;
        while (j < count && same(list[i], list[j])) {
            RestListEntry* e = list[j];
            if (!e->done) {
                if (!kept)
                    kept = true;
                else if (mode == 0 || kindOf(e->attr) == ATTRIB_TYPE_DIR)
                    e->done = 1;
            }
            ++j;
        }
        i = j;
    }
}

// Compares the five words of the restore order from the first to the last: 0,0,0,1,9 comes before
// 0,0,0,2,1. Entries with equal order keep their sequence, because the sort is stable.
void SortRestList(RestListEntry** list, u32 count)
{
    std::stable_sort(list, list + count, [](const RestListEntry* a, const RestListEntry* b) {
        for (int w = 0; w < 5; ++w)
            if (a->restoreOrder.w[w] != b->restoreOrder.w[w])
                return a->restoreOrder.w[w] < b->restoreOrder.w[w];
        return false;
    });
}

// Directories come first, sorted by name so that a parent precedes its contents; the other objects
// follow in the server's restore order.
void nwSortRestList(RestListEntry** list, u32 count)
{
    RestListEntry** dirsEnd = std::stable_partition(
        list, list + count, [](const RestListEntry* e) { return kindOf(e->attr) == ATTRIB_TYPE_DIR; });
    std::stable_sort(list, dirsEnd, [](const RestListEntry* a, const RestListEntry* b) {
        if (int c = cmpText(a->serverHl, b->serverHl))
            return c < 0;
        return cmpText(a->serverLl, b->serverLl) < 0;
    });
    SortRestList(dirsEnd, (u32)(list + count - dirsEnd));
    // The schema directory goes before every other object.
    for (RestListEntry** p = dirsEnd; p != list;) {
        // Only the directory part is searched, from its end to its start; p is lowered before use
        // because dirsEnd points one past the last directory.
        --p;
        const char* name = (*p)->destLl ? (*p)->destLl : "";
        if (*name == '/')
            ++name;
        if (std::strcmp(name, RP_SCHEMA_NAME) == 0) {
            // Moves the found entry to the front and shifts those before it by one, so their order
            // is kept.
            std::rotate(list, p, p + 1);
            break;
        }
    }
}

// Drops the array and the counts but keeps the pool and its entries. A later rpAdd finds 0 slots
// for 0 entries and grows a new array; the old entries' memory comes back with rmDestroyMemPool.
void rpDestroyRestList(RestoreObj* obj)
{
    BVT_FREE(obj->restList);
    obj->restList = nullptr;
    obj->entryCount = 0;
    obj->slotCount = 0;
    obj->hardLinkMembers = 0;
    obj->hardLinkGroups = nullptr; // the group nodes stay in the pool
}

namespace {

int restoreSymLink(RestoreObj* obj, RestSpec* spec, RestListEntry* e)
{
    auto data = std::make_unique<RestData>();
    rcSetupRestData(obj, spec, data.get());
    int rc = prepareTarget(obj, spec, data.get(), e);
    if (rc != RC_OK) {
        dropTarget(data.get(), obj);
        return rc;
    }
    // Asked before any data is requested, so a declined link costs no transfer. A lasting answer
    // changes only the option here; repeated() derives the mode from it after this pass.
    if (spec->replaceMode == RM_MODE_NEW && localExists(obj, data.get())) {
        int reply = rcRaiseEvent(&obj->sink, REST_EVT_FILE_EXISTS, RC_ALREADY_EXISTS);
        if (reply == EVR_ALL) {
            spec->replaceOption = RM_REPLACE_YES;
            obj->sink.info.replaceMode = RM_REPLACE_YES;
        } else if (reply == EVR_SKIP_ALL) {
            spec->replaceOption = RM_REPLACE_NO;
            obj->sink.info.replaceMode = REST_REPLACE_LEFT_OUT;
        }
        // Replies other than "replace" and "all" leave the existing object in place, and apart
        // from a stop this counts as success.
        if (reply != EVR_REPLACE && reply != EVR_ALL) {
            dropTarget(data.get(), obj);
            return reply == EVR_STOP ? RC_STOPPED : RC_OK;
        }
    }
    std::string text;
    // A link with a recorded size of 0 has no data to fetch, so no request is sent.
    if (e->attr.size != 0) {
        RestListEntry* one[1] = {e};
        rc = requestObjects(obj, one, 1);
        auto v = std::make_unique<CuRestVerb>();
        bool first = true;
        while (rc == RC_OK) {
            rc = cuGetRestoreVerb(obj->session, CU_STREAM_QUERY, v.get());
            if (rc != RC_OK)
                break;
            // The link text is taken from the first data verb; further data verbs are read and
            // ignored.
            if (v->kind == CU_RV_DATA && first) {
                text.assign(reinterpret_cast<const char*>(v->data), v->dataLen);
                first = false;
            } else if (v->kind == CU_RV_CONFIRM) {
                // The server waits for this answer before it goes on with the stream.
                rc = cuConfirmResp(obj->session, CU_REPLY_GO_ON);
            } else if (v->kind == CU_RV_ENDOBJDATA && v->status != 0 && v->status != CU_OBJDATA_NO_DATA) {
                rc = v->status;
                cuFlushServerStream(obj->session);
            } else if (v->kind == CU_RV_ENDTXN) {
                if (v->vote == CU_VOTE_ABORT)
                    rc = v->reason;
                break;
            } else if (v->kind != CU_RV_BEGINOBJDATA && v->kind != CU_RV_ENDOBJDATA && v->kind != CU_RV_DATA) {
                rc = RC_UNEXPECTED;
            }
        }
        if (rc != RC_OK) {
            dropTarget(data.get(), obj);
            return rc;
        }
    }
    if (rcRaiseEvent(&obj->sink, REST_EVT_OBJ_BEGIN, 0) == EVR_STOP) {
        dropTarget(data.get(), obj);
        return RC_STOPPED;
    }
    rc = rcMakeSymlink(obj, data.get(), text.c_str());
    if (rc == RC_OK) {
        // Noted under the full server name, so that rmWasCompleted finds it later in the run.
        rmNoteCompleted(obj, data->fullName);
        int reply = rcRaiseEvent(&obj->sink, REST_EVT_OBJ_DONE, 0);
        rc = reply == EVR_GO_ON ? RC_OK : reply;
    }
    dropTarget(data.get(), obj);
    return rc;
}

// Members of a hard-link group after its first entry (rc its result).
int hardLinkRestore(RestoreObj* obj, RestSpec* spec, RestListEntry* first, int rc)
{
    // The first entry can serve as link source only if its own restore gave RC_OK and it is marked
    // done.
    RestListEntry* source = rc == RC_OK && first->done ? first : nullptr;
    for (RestListEntry* m = first->nextMember; m != nullptr; m = m->nextMember) {
        if (m->done)
            continue;
        // Until one member has been restored, each is restored as an object of its own; the first
        // to succeed becomes the source that the rest link to.
        if (source == nullptr) {
            rc = repeated(obj, spec, [&] { return ProcessFile(obj, spec, m); });
            m->done = 1;
            if (rc == RC_OK)
                source = m;
            continue;
        }
        auto data = std::make_unique<RestData>();
        rcSetupRestData(obj, spec, data.get());
        auto src = std::make_unique<RestData>();
        int r = prepareTarget(obj, spec, src.get(), source);
        if (r == RC_OK)
            r = prepareTarget(obj, spec, data.get(), m);
        // A hard link cannot cross file systems, so members with another destination file space,
        // or whose target could not be worked out, are restored through ProcessFile.
        if (r == RC_OK && std::strcmp(m->destFs, source->destFs) == 0) {
            rcSetupParentFileSpec(obj, data.get()); // the link changes its directory's times
            r = rcPlaceOpenDir(&obj->base, data->rel, &data->place);
            // The link is made at the opened place first and takes its final name at the commit,
            // so a failure before that leaves the target name alone.
            if (r == RC_OK)
                r = rcPlaceMakeHardLink(&data->place, &obj->base, src->rel, 1);
            if (r == RC_OK)
                r = rcPlaceCommit(&data->place);
            // Discard and close run after success and failure alike; the place is opened anew for
            // each member.
            rcPlaceDiscard(&data->place);
            rcPlaceClose(&data->place);
            if (r == RC_OK) {
                rcRaiseEvent(&obj->sink, REST_EVT_OBJ_BEGIN, 0);
                rcRaiseEvent(&obj->sink, REST_EVT_OBJ_DONE, 0);
            } else {
                rcRaiseEvent(&obj->sink, REST_EVT_OBJ_FAILED, r); // a link that cannot be made
            }
            rcReleaseParent(obj, data.get());
        } else {
            r = repeated(obj, spec, [&] { return ProcessFile(obj, spec, m); });
        }
        m->done = 1;
        dropTarget(data.get(), obj);
        dropTarget(src.get(), obj);
    }
    return rc;
}

int processOne(RestoreObj* obj, RestSpec* spec, RestListEntry* e)
{
    int rc = repeated(obj, spec, [&] { return ProcessFile(obj, spec, e); });
    bool hasMembers = e->nextMember != nullptr;
    // Set before the call below, because hardLinkRestore tests first->done when it looks for a
    // link source.
    e->done = 1;
    if (hasMembers)
        rc = hardLinkRestore(obj, spec, e, rc);
    return rc;
}

} // namespace

// Adds one object and restores it at once. The list is not freed: the entry stays in the pool,
// marked done, so that later members of its hard-link group can be chained to it.
int rpOneFile(RestoreObj* obj, RestSpec* spec, u32 fsID, const char* serverHl, const char* serverLl,
              const attrib* attr, const ServerAttrib* sattr)
{
    if (obj->busy)
        return RP_RC_BUSY;
    int rc = rmOpenBase(obj, spec);
    if (rc != RC_OK)
        return rc;
    FileSpec* target = SetDestination(spec, serverHl, serverLl);
    if (target == nullptr)
        return RC_NO_MEMORY;
    // The slot that the new entry will get. If entryCount is unchanged after rpAdd, no slot was
    // taken and there is nothing to process at this index.
    u32 at = obj->entryCount;
    rc = rpAdd(obj, spec, fsID, serverHl, serverLl, target, attr, sattr);
    fmDeleteFileSpec(target);
    if (rc != RC_OK)
        return rc;
    if (obj->entryCount == at)
        return RC_OK; // a member of a hard-link group already listed
    obj->busy = 1;
    rc = processOne(obj, spec, obj->restList[at]);
    obj->busy = 0;
    return rc == EVR_GO_ON ? RC_OK : rc;
}

// Runs one attempt for one entry. RC_RETRY asks repeated() to call again; failures that concern
// this object alone end as RC_OK, so that the run goes on; a stop, a protocol error or a negative
// code is passed up.
int ProcessFile(RestoreObj* obj, RestSpec* spec, RestListEntry* e)
{
    int rc;
    if (isSymlink(e->attr)) {
        rc = restoreSymLink(obj, spec, e);
    } else {
        // The file-exists question comes before the data is asked for.
        auto probe = std::make_unique<RestData>();
        rc = prepareTarget(obj, spec, probe.get(), e);
        u16 k = kindOf(e->attr);
        if (rc == RC_OK && spec->replaceMode == RM_MODE_NEW && (k == ATTRIB_TYPE_FILE || k == ATTRIB_TYPE_SPECIAL) &&
            localExists(obj, probe.get())) {
            int reply = rcRaiseEvent(&obj->sink, REST_EVT_FILE_EXISTS, RC_ALREADY_EXISTS);
            switch (reply) {
            case EVR_STOP:
                dropTarget(probe.get(), obj);
                return RC_STOPPED;
            // Changes the mode but not the option, so it holds for this attempt only; the "all"
            // reply below changes both and so holds for the files that follow.
            case EVR_REPLACE:
                spec->replaceMode = RM_MODE_REPLACE;
                break;
            case EVR_KEEP:
                dropTarget(probe.get(), obj);
                return RC_OK;
            case EVR_ALL:
                spec->replaceMode = RM_MODE_REPLACE;
                spec->replaceOption = RM_REPLACE_YES;
                obj->sink.info.replaceMode = RM_REPLACE_YES;
                break;
            case EVR_SKIP_ALL:
                // Later existing files are still asked about by event, but the block then carries
                // the left-out mark, which tells the callback that the answer is already known.
                spec->replaceOption = RM_REPLACE_NO;
                obj->sink.info.replaceMode = REST_REPLACE_LEFT_OUT;
                dropTarget(probe.get(), obj);
                return RC_OK;
            default:
                dropTarget(probe.get(), obj);
                return reply;
            }
        }
        // The probe served the question only; restoreEntries works out the target again in its own
        // RestData.
        dropTarget(probe.get(), obj);
        if (rc != RC_OK) {
            rcRaiseEvent(&obj->sink, REST_EVT_OBJ_FAILED, rc);
            return RC_OK;
        }
        RestListEntry* one[1] = {e};
        rc = restoreEntries(obj, spec, one, 1);
    }
    fillCallback(obj, spec, e, nullptr); // the events below are about this entry
    switch (rc) {
    case RC_OK:
        break;
    case RC_MOUNT_NEEDED:
        rc = mediaWait(obj, rc);
        if (rc == RC_MOUNT_WAITED) {
            // The repeated request is sent with the waiting flag, so the server waits for the
            // volume instead of reporting it again.
            e->mountWait = 1;
            rc = RC_RETRY;
        } else if (rc == RC_SKIP_FILE) {
            rc = RC_OK;
        }
        break;
    case RC_DATA_UNAVAILABLE: {
        int reply = rcRaiseEvent(&obj->sink, REST_EVT_NO_DATA, rc);
        if (reply == EVR_GO_ON) {
            e->mountWait = 0;
            // The count belongs to the handle and runs over all its objects. Up to
            // RP_MAX_UNAVAILABLE of them are passed over; the next one ends the run with
            // RC_DATA_UNAVAILABLE.
            rc = ++obj->dataUnavailable > (u32)RP_MAX_UNAVAILABLE ? RC_DATA_UNAVAILABLE : RC_OK;
        } else {
            rc = reply;
        }
        break;
    }
    case RC_DISK_FULL: {
        int reply = rcRaiseEvent(&obj->sink, REST_EVT_DISK_FULL, rc);
        if (reply != EVR_GO_ON)
            rc = reply;
        break;
    }
    case RC_STOPPED:
    case RC_RETRY:
    case RC_PROTOCOL_ERROR:
        break;
    default:
        if (rc < 0)
            break;
        // Per-object failures were reported where they happened; the run goes on.
        rc = RC_OK;
        break;
    }
    obj->session->sessFlushEvent(obj->session);
    rcForgetObject(obj);
    return rc == RC_SKIP_FILE || rc == EVR_GO_ON ? RC_OK : rc;
}

int ProcessBatchList(RestoreObj* obj, RestSpec* spec, RestListEntry** batch, u32 count)
{
    int rc = restoreEntries(obj, spec, batch, count);
    if (rc == RC_OK) {
        // The request asked only for the entries that have slots. Their chained members are linked
        // or restored now that the first of each group is there.
        for (u32 i = 0; i < count; ++i)
            if (batch[i]->nextMember != nullptr)
                rc = hardLinkRestore(obj, spec, batch[i], RC_OK);
        return rc;
    }
    // A stop, a lost session or a broken protocol cannot be cured by asking for the objects
    // singly, so these codes go straight up.
    if (rc == RC_STOPPED || rc < 0 || rc == RC_PROTOCOL_ERROR)
        return rc;
    // Any other failure: the batch's objects one at a time.
    for (u32 i = 0; i < count; ++i) {
        // What arrived before the failure is not requested again. Going singly also lets
        // ProcessFile deal with mounts and missing data for each object.
        if (batch[i]->done)
            continue;
        rc = processOne(obj, spec, batch[i]);
        if (rc != RC_OK)
            return rc;
    }
    return RC_OK;
}

// Processes the whole list and then gives it up, on success and failure alike, so entries must not
// be used after the call. An empty list returns at once, without events.
int rpDoIt(RestoreObj* obj, RestSpec* spec)
{
    if (obj->busy)
        return RP_RC_BUSY;
    if (obj->entryCount == 0)
        return RC_OK;
    obj->busy = 1;
    int rc = rmOpenBase(obj, spec);
    if (rc == RC_OK) {
        RestListEntry* first = obj->restList[0];
        fillCallback(obj, spec, first, nullptr);
        if (rcRaiseEvent(&obj->sink, REST_EVT_START, 0) == EVR_STOP)
            rc = RC_STOPPED;
    }
    if (rc == RC_OK) {
        // With latest, one version of each name survives. A retrieve without it keeps all copies
        // of a file, since each is an archive object in its own right, but only one of each
        // directory.
        if (spec->latest) {
            rpSortUnique(obj);
            MakeUnique(obj->restList, obj->entryCount, 0);
        } else if (obj->restoreType == RM_TYPE_RETRIEVE) {
            rpSortUnique(obj);
            MakeUnique(obj->restList, obj->entryCount, 1);
        }
        // The duplicates are marked by now, so the name order is no longer needed and the list can
        // go into processing order. The first entry decides for the whole list.
        if (obj->restList[0]->tsaType == FM_TSA_DIRECTORY)
            nwSortRestList(obj->restList, obj->entryCount);
        else
            SortRestList(obj->restList, obj->entryCount);
        SessionObject* sess = obj->session;
        // The first object of a batch is always taken, so a server that
        // names 0 gets one object per request.
        u32 maxObjects = std::min<u32>(sess->sessGetUint16(sess, SESS_MAX_TXN_OBJECTS), cuObjRtrvMaxIds(sess));
        const optionBlock* o = optionsOf(obj);
        // A limit of 0, or no options at all, means no limit by size.
        u64 byteLimit = o != nullptr && o->maxTxnByteLimit != 0 ? o->maxTxnByteLimit : ~0ull;
        std::vector<RestListEntry*> batch;
        u32 i = 0;
        while (rc == RC_OK && i < obj->entryCount) {
            batch.clear();
            u64 bytes = 0;
            RestListEntry* link = nullptr;
            u32 j = i;
            for (; j < obj->entryCount; ++j) {
                RestListEntry* e = obj->restList[j];
                if (e->done)
                    continue;
                // Links are restored one by one, so the batch ends before a link and the link
                // follows it; the list order is kept.
                if (isSymlink(e->attr)) {
                    link = e;
                    break;
                }
                // With a limit of 100 and sizes 60, 30 and 20, the first two make 90 and form the
                // batch; the third would make 110 and opens the next one. An object of 150 is
                // still taken, alone, because an empty batch accepts anything.
                if (!batch.empty() && (bytes + e->attr.size > byteLimit || batch.size() >= maxObjects))
                    break;
                bytes += e->attr.size;
                batch.push_back(e);
            }
            if (batch.size() == 1)
                rc = processOne(obj, spec, batch[0]);
            else if (batch.size() > 1)
                rc = repeated(obj, spec, [&] { return ProcessBatchList(obj, spec, batch.data(), (u32)batch.size()); });
            // Marked whatever the outcome, so no entry of this batch is picked up again.
            for (RestListEntry* e : batch)
                e->done = 1;
            // The retries were used up in repeated(); the run goes on with the next batch.
            if (rc == RC_RETRY)
                rc = RC_OK;
            // j stands at the first entry not taken, or at the link; past a processed link it has
            // to move one further.
            i = j;
            if (rc == RC_OK && link != nullptr) {
                rc = processOne(obj, spec, link);
                i = j + 1;
            }
            SwitchProcess(0);
        }
    }
    // A user who stopped the run gets no end event; other results are reported with their code.
    if (rc != RC_STOPPED)
        rcRaiseEvent(&obj->sink, REST_EVT_END, rc);
    obj->busy = 0;
    // busy has to be cleared first, or rpAbort would refuse and the list would stay.
    rpAbort(obj);
    return rc == EVR_GO_ON ? RC_OK : rc;
}

// Sends a deletion for each entry that is not done and then gives up the list. Nothing is removed
// locally: entries are named by their server path and identified by objId.
int rpDoArDel(RestoreObj* obj, RestSpec* spec, BackupEventCallback callback, void* callbackData)
{
    if (obj->busy)
        return RP_RC_BUSY;
    if (obj->entryCount == 0)
        return RC_OK;
    obj->busy = 1;
    if (obj->nameTable) { // the names stay in the pool
        hsDestroyTable(obj->nameTable);
        obj->nameTable = nullptr;
    }
    SessionObject* sess = obj->session;
    int rc = RC_OK;
    TxnList* list = tlNewTransaction(sess, callback, 0, callbackData);
    if (list == nullptr) {
        rc = RC_NO_MEMORY;
    } else {
        const optionBlock* o = optionsOf(obj);
        // As in rpDoIt, a limit of 0 or missing options means no limit by size.
        u64 byteLimit = o != nullptr && o->maxTxnByteLimit != 0 ? o->maxTxnByteLimit : ~0ull;
        u8 verbose = o != nullptr && o->msgMode != MSG_MODE_QUIET ? 1 : 0;
        rc = tlInitialzeEx(list, byteLimit, sess->sessGetUint16(sess, SESS_MAX_TXN_OBJECTS), verbose);
        tlSetTxnType(list, (u8)TL_TYPE_ARCHIVE_DELETE);
        if (rc == RC_OK)
            rc = tlInit(list);
    }
    for (u32 i = 0; rc == RC_OK && i < obj->entryCount; ++i) {
        // Members of a hard-link group have no slot of their own, so the chain behind each entry
        // is walked; otherwise their archive copies would stay on the server.
        for (RestListEntry* e = obj->restList[i]; e != nullptr; e = e->nextMember) {
            if (e->done)
                continue;
            // The source serves as a pattern for the other settings; without one a plain
            // specification is made from the entry.
            FileSpec* named = spec->source ? fmFileSpecDup(spec->source)
                                           : fmNewFileSpec(e->destFs, e->serverHl, e->serverLl);
            if (named == nullptr || fmSetFileSpace(named, e->destFs) != RC_OK ||
                fmSetPathName(named, e->serverHl) != RC_OK || fmSetFileName(named, e->serverLl) != RC_OK) {
                rc = RC_NO_MEMORY;
            } else {
                fmSetfsID(named, e->fsID);
                rc = tlArchDel(list, named, &e->attr, e->objId);
            }
            if (named)
                fmDeleteFileSpec(named);
        }
    }
    // The transaction is ended before the pool goes, since tlArchDel was given the addresses of
    // attributes that live there.
    if (rc == RC_OK)
        rc = tlEnd(list);
    obj->busy = 0;
    rpAbort(obj);
    if (list)
        tlDeleteTransaction(list);
    obj->entryCount = 0;
    obj->slotCount = 0;
    return rc;
}
