// The restore writer.
#include "engine/restcore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filesys/fiostream.h"
#include "filesys/fmfspec.h"
#include "protocol/lzw.h"
#include "runtime/trace.h"
#include "unixware/pserrno.h"

namespace {

// Takes the payload of each data verb, expands it when needed and writes it to a target opened
// beneath the base, calling the client's restore callback for progress, events and dialogues. The
// first verb of an object makes rcWriteFile open the target, later verbs only add bytes, and
// rcFinishObject flushes the expander, closes the handle and renames. RestData carries the
// object's state between these calls: handle, place and flags. Dialogue replies change
// spec->replaceMode, which rcOpenForRestore reads on the next try. A failure goes through
// rcAbandonObject, which drops the handle, removes what was made and closes the directory.
u16 kindOf(const attrib& a) { return (u16)(a.type & ATTRIB_TYPE_KIND_MASK); }

double microsBetween(const timeval& from, const timeval& to)
{
    return (double)(to.tv_sec - from.tv_sec) * 1e6 + (double)(to.tv_usec - from.tv_usec);
}

// Owner, mode and times of an object made at name in dirFd (not through a
// link at the name).
void setAttribAt(int dirFd, const char* name, const attrib& a)
{
    // The owner is set before the mode because chown may clear the set-user-ID and set-group-ID
    // bits, which the chmod then puts back. A failure is only traced, so the object still counts
    // as restored.
    if ((geteuid() == 0 || geteuid() == a.uid) &&
        fchownat(dirFd, name, (uid_t)a.uid, (gid_t)a.gid, AT_SYMLINK_NOFOLLOW) != 0 && Trace[TR_FILEOPS])
        trPrintf(TR_POS, "restore: chown %s failed\n", name);
    if (fchmodat(dirFd, name, (mode_t)a.mode & 07777, 0) != 0 && Trace[TR_FILEOPS])
        trPrintf(TR_POS, "restore: chmod %s failed\n", name);
    timespec t[2] = {{(time_t)a.atime, 0}, {(time_t)a.mtime, 0}};
    // A zero mtime means that no times are known, and the object keeps those its creation gave it.
    if (a.mtime != 0)
        (void)utimensat(dirFd, name, t, AT_SYMLINK_NOFOLLOW);
}

const char* nameOf(const RestData* d) { return d->fullName[0] ? d->fullName : d->rel; }

// Puts saved times back on the directory rel beneath the base.
void putTimesBack(RestoreObj* obj, const char* rel, const attrib& a)
{
    if (!obj->baseOpen || a.mtime == 0)
        return;
    int fd = -1;
    // Opened without create: a directory that has gone meanwhile is not made again just to receive
    // times.
    if (rcOpenDirBeneath(&obj->base, rel, 0, &fd) != RC_OK)
        return;
    timespec t[2] = {{(time_t)a.atime, 0}, {(time_t)a.mtime, 0}};
    (void)futimens(fd, t);
    close(fd);
}

void parentOf(const char* rel, char* out)
{
    // "a/b/c" gives "a/b", and "c" gives "", which is the base itself.
    const char* slash = std::strrchr(rel, '/');
    size_t n = slash ? (size_t)(slash - rel) : 0;
    std::memcpy(out, rel, n);
    out[n] = '\0';
}

// Hands n bytes of the object's stream to the file layer, resuming on the
// open handle after a retry with what it did not take.
int writeBytes(RestoreObj* obj, RestSpec* spec, RestData* data, const u8* p, u32 n)
{
    if (data->handle == nullptr)
        return RC_OK; // special files: the bytes are taken unwritten
    while (n > 0) {
        u32 taken = 0;
        int rc = fioWrite(data->handle, p, n, &taken);
        // Keeps n from wrapping below zero in the subtraction further down, should the file layer
        // claim more than it was given.
        if (taken > n)
            taken = n;
        data->bytesTaken = taken;
        if (taken > 0)
            data->dataBegun = 1;
        // The position moves on before rc is looked at, so a retry resumes behind the bytes
        // already taken. With n 1000 and a full disk after 400 bytes, the next turn offers the
        // remaining 600 on the same handle.
        p += taken;
        n -= taken;
        if (rc == RC_OK) {
            // Success with nothing taken would otherwise repeat this loop forever.
            if (n > 0 && taken == 0)
                return FIO_RC_WRITE_IO_ERROR; // no progress without a reason
            continue;
        }
        int reply;
        if (rc == RC_DISK_FULL) {
            reply = rcHandleDiskFullCallBack(obj, spec, data);
            if (reply == RC_DISK_FULL || reply == RC_RETRY)
                continue;
            return reply;
        }
        if (rc == RC_ACCESS_DENIED) {
            reply = rcHandleAccessCallBack(obj, spec, data);
            if (reply == RC_RETRY)
                continue;
            return reply;
        }
        return rc;
    }
    return RC_OK;
}

// The expander over the current input (none at the end of the data).
int expandBytes(RestoreObj* obj, RestSpec* spec, RestData* data, const u8* in, u32 inLen)
{
    ExpansionObj* x = obj->expansion;
    // Each turn passes the same in and inLen, so the loop relies on the expander keeping its own
    // place in the input. One input buffer may fill dataBuffer several times, and each filling is
    // written before the next call reuses the buffer.
    for (;;) {
        u32 produced = 0, status = 0;
        int rc = x->cmExpandData(x, in, inLen, obj->dataBuffer, obj->dataBufferSize, &produced, &status);
        data->produced = produced;
        data->expansionStatus = status;
        if (rc != RC_OK)
            return rc;
        if (status != CM_STATUS_OUTPUT_READY)
            return RC_OK;
        int reply = rcRaiseProgress(&obj->sink, produced, 0, REST_DATA_EXPANDED);
        // rcWriteFile treats both codes alike: the object is dropped and RC_SKIPPED goes back to
        // the caller.
        if (reply == RC_SKIPPED)
            reply = RC_SKIP_FILE;
        if (reply != EVR_GO_ON)
            return reply;
        rc = writeBytes(obj, spec, data, obj->dataBuffer, produced);
        if (rc != RC_OK)
            return rc;
    }
}

} // namespace

void rcSetupRestData(RestoreObj* obj, RestSpec* spec, RestData* data)
{
    std::memset(data, 0, sizeof *data);
    // Must follow the memset: a zeroed place would hold descriptor 0, which is a real one, where
    // -1 stands for not open.
    rcPlaceInit(&data->place);
    data->restartSkipping = spec->restart;
    obj->sink.info.replaceMode = spec->replaceOption;
    obj->sink.info.sessP = obj->session;
}

void rcForgetObject(RestoreObj* obj)
{
    // Only the references are cleared; nothing they point to is released here.
    RestNotifyInfo& info = obj->sink.info;
    info.srcHl = info.srcLl = info.destFs = info.destHl = info.destLl = nullptr;
    info.attrP = nullptr;
    info.destSpec = nullptr;
}

int rcReportFailed(RestoreObj* obj, RestData* data, int rc)
{
    // EVR_GO_ON here lets callers keep their own code, since they return the reply only when it
    // differs from EVR_GO_ON. The flag is set before the event is raised, so one failure cannot
    // raise it twice.
    if (data->errorReported)
        return EVR_GO_ON;
    data->errorReported = 1;
    if (Trace[TR_GENERAL])
        trPrintf(TR_POS, "restore: '%s' failed: rc %d\n", nameOf(data), rc);
    return rcRaiseEvent(&obj->sink, REST_EVT_OBJ_FAILED, rc);
}

int rcCloseFileHandle(RestData* data)
{
    if (data->handle == nullptr)
        return RC_OK;
    int rc = fioClose(data->handle);
    // Cleared even when the close failed, so that a following rcAbandonObject does not use the
    // handle again.
    data->handle = nullptr;
    return rc;
}

void rcAbandonObject(RestData* data)
{
    // Given up: a directory that was there keeps its owner, mode and times.
    if (data->handle != nullptr)
        (void)fioAbandon(data->handle);
    data->handle = nullptr;
    // The discard works in the place's directory, so it has to come before the close of that
    // directory.
    rcPlaceDiscard(&data->place);
    rcPlaceClose(&data->place);
}

int rcOpenForRestore(RestoreObj* obj, RestSpec* spec, RestData* data)
{
    if (!obj->baseOpen)
        return RC_INVALID_PARM;
    u16 kind = kindOf(data->attr);
    if (kind == ATTRIB_TYPE_DIR) {
        // Made (or found) and opened beneath the base without following a
        // link; its list and then its owner, mode and times go on this
        // descriptor, before anything is restored into it.
        int fd = -1;
        int rc = rcOpenDirBeneath(&obj->base, data->rel, 1, &fd);
        if (rc == RC_OK)
            rc = fioOpenFd(data->target, &data->attr, fd, &data->handle);
        return rc;
    }
    int rc = rcPlaceOpenDir(&obj->base, data->rel, &data->place);
    if (rc != RC_OK)
        return rc;
    // The name is examined before anything is made, and a link there counts as existing. Replacing
    // by rename needs write permission on the directory, not on the old file, so a read-only
    // original would be replaced unasked if its owner write bit were not tested here. Root is
    // exempt from that test.
    struct stat st;
    bool exists = fstatat(data->place.dirFd, data->place.name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && spec->replaceMode == RM_MODE_NEW)
        return RC_ALREADY_EXISTS;
    // Replacing a writable file only: a read-only one needs the reply that
    // allows replacing read-only files (replace mode 2).
    if (exists && spec->replaceMode == RM_MODE_REPLACE && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR) &&
        geteuid() != 0)
        return RC_ACCESS_DENIED;
    // Passed on so that RM_MODE_NEW also holds against an object that appears between the look
    // above and the creation.
    int mayReplace = spec->replaceMode != RM_MODE_NEW;
    if (kind == ATTRIB_TYPE_SPECIAL) {
        rc = rcPlaceMakeSpecial(&data->place, &data->attr, mayReplace);
        // The attributes go on while the object may still have its temporary name, so a replaced
        // name never shows it without them. No handle is opened, which is why writeBytes accepts
        // data for such an object without writing it.
        if (rc == RC_OK)
            setAttribAt(data->place.dirFd, data->place.state == RC_PLACE_TEMP ? data->place.temp : data->place.name,
                        data->attr);
        return rc;
    }
    int fd = -1;
    rc = rcPlaceCreateFile(&data->place, mayReplace, &fd);
    if (rc != RC_OK)
        return rc;
    rc = fioOpenFd(data->target, &data->attr, fd, &data->handle);
    // Removes the file just created; its directory stays open until the caller abandons the
    // object.
    if (rc != RC_OK)
        rcPlaceDiscard(&data->place);
    return rc;
}

int rcWriteFile(RestoreObj* obj, RestSpec* spec, RestData* data)
{
    int rc;
    if (data->firstDataPending) {
        // Stays 0 until the open has succeeded, so that rcFinishObject does not try to flush an
        // object that was never opened.
        data->objectOpen = 0;
        int reply = rcRaiseProgress(&obj->sink, 0, 0, REST_DATA_START);
        if (reply != EVR_GO_ON)
            return reply;
        // The begin event is raised again for each new try. An access retry has set
        // RM_MODE_REPLACE_RO by then, which gets past the read-only test in rcOpenForRestore.
        do {
            reply = rcRaiseEvent(&obj->sink, REST_EVT_OBJ_BEGIN, 0);
            if (reply != EVR_GO_ON)
                return reply;
            rc = rcOpenForRestore(obj, spec, data);
            switch (rc) {
            case RC_ACCESS_DENIED:
            case 120:
                rc = rcHandleAccessCallBack(obj, spec, data);
                break;
            case RC_DISK_FULL:
            case RC_FILE_TOO_LARGE:
                rc = rcHandleDiskFullCallBack(obj, spec, data);
                break;
            default:
                break;
            }
            // Closes the directory and removes leftovers of the failed try before the place is
            // filled anew.
            if (rc == RC_RETRY)
                rcAbandonObject(data);
        } while (rc == RC_RETRY);
        rcSetOverWrite(spec);
        // A failed open is returned without event 4; errorReported tells the caller whether a
        // dialogue has already dealt with it.
        if (rc != RC_OK) {
            if (rc == RC_SKIP_FILE)
                data->skipped = 1;
            rcAbandonObject(data);
            return rc;
        }
        data->errorReported = 0;
        data->objectOpen = 1;
        // The object's first payload byte is a flag, not content: nonzero means that the rest is
        // compressed. From a first payload of 100 bytes starting with 1, 99 go to the expander.
        // Later verbs have no such byte, so the offset is cleared once the first one is through.
        data->dataOffset = 1;
        data->compressed = data->payloadLen > 0 && data->payload[0] != 0 ? 1 : 0;
        if (data->compressed) {
            rc = obj->expansion->cmInitExpand(obj->expansion, CM_EXPAND_MAX_BITS);
            if (rc != RC_OK && rc != EVR_GO_ON) {
                data->objectOpen = 0;
                rcAbandonObject(data);
                int r = rcReportFailed(obj, data, rc);
                return r == EVR_GO_ON ? rc : r;
            }
        }
        data->endOfData = 0;
        data->firstDataPending = 0;
    }

    const u8* in = data->payload;
    u32 inLen = data->payloadLen;
    if (data->dataOffset > 0) {
        // Limited to inLen so that an empty first payload leaves a length of 0 instead of
        // wrapping.
        u32 skip = inLen < (u32)data->dataOffset ? inLen : (u32)data->dataOffset;
        in += skip;
        inLen -= skip;
    }
    // The final flush brings no new verb, so it reports no received bytes.
    if (!data->endOfData) {
        data->receiveTime = microsBetween(data->receiveStarted, data->receivedAt);
        int reply = rcRaiseProgress(&obj->sink, data->verbLength, data->receiveTime,
                                    data->compressed ? REST_DATA_COMPRESSED : REST_DATA_PLAIN);
        if (reply != EVR_GO_ON)
            return reply;
    }
    if (data->compressed)
        rc = expandBytes(obj, spec, data, data->endOfData ? nullptr : in, data->endOfData ? 0 : inLen);
    else
        rc = data->endOfData ? RC_OK : writeBytes(obj, spec, data, in, inLen);
    data->dataOffset = 0;
    if (rc == RC_FINISHED)
        rc = RC_OK;
    if (rc == RC_OK)
        return RC_OK;
    // From here the object is over. It is abandoned before the event is raised, so the client
    // hears of the failure when the cleanup has been done. A reply other than EVR_GO_ON takes the
    // place of the code.
    data->objectOpen = 0;
    if (rc == RC_SKIP_FILE || rc == RC_SKIPPED) {
        rcAbandonObject(data);
        int reply = rcReportFailed(obj, data, RC_SKIPPED);
        return reply == EVR_GO_ON ? RC_SKIPPED : reply;
    }
    // A stop raises no failure event.
    if (rc == RC_STOPPED) {
        rcAbandonObject(data);
        return rc;
    }
    // Any other failure (129, 130 and a corrupt stream among them) ends the
    // object: nothing more of it is written, plain or expanded.
    rcAbandonObject(data);
    int reply = rcReportFailed(obj, data, rc);
    return reply == EVR_GO_ON ? rc : reply;
}

int rcFinishObject(RestoreObj* obj, RestSpec* spec, RestData* data)
{
    int rc = RC_OK;
    // Only an expander can still hold output at the end; plain data was written as it came.
    // firstDataPending must be clear, or rcWriteFile would open the target again instead of
    // flushing.
    if (data->objectOpen && data->compressed && !data->firstDataPending) {
        data->endOfData = 1;
        rc = rcWriteFile(obj, spec, data);
        data->endOfData = 0;
        if (rc != RC_OK)
            return rc; // reported, and the object dropped
    }
    // A directory gets its owner, mode and times at this close, after its list.
    rc = rcCloseFileHandle(data);
    // The rename waits for a successful close because a close can still report a write error. If
    // either fails, the original stays.
    if (rc == RC_OK)
        rc = rcPlaceCommit(&data->place);
    data->objectOpen = 0;
    if (rc != RC_OK) {
        rcAbandonObject(data);
        int reply = rcReportFailed(obj, data, rc);
        return reply == EVR_GO_ON ? rc : reply;
    }
    rcPlaceClose(&data->place);
    return RC_OK;
}

int rcCreateZeroLengthFile(RestoreObj* obj, RestSpec* spec, RestData* data)
{
    // Raised once, outside the loop, so a retry here does not repeat it as rcWriteFile does.
    int reply = rcRaiseEvent(&obj->sink, REST_EVT_OBJ_BEGIN, 0);
    if (reply != EVR_GO_ON)
        return reply;
    int rc;
    do {
        rc = rcOpenForRestore(obj, spec, data);
        if (rc == RC_ACCESS_DENIED) {
            rc = rcHandleAccessCallBack(obj, spec, data);
            if (rc == RC_RETRY)
                rcAbandonObject(data);
        }
    } while (rc == RC_RETRY);
    rcSetOverWrite(spec);
    if (rc == RC_OK) {
        data->objectOpen = 1;
        // Clears what an earlier compressed object may have left, or rcFinishObject would flush
        // the expander into this one.
        data->compressed = 0;
        rc = rcFinishObject(obj, spec, data);
        if (rc != RC_OK)
            return rc;
    } else {
        rcAbandonObject(data);
        return rc;
    }
    // Making the object changed its directory's mtime. The parent stays held, so its times can be
    // put back again after later objects.
    if (!spec->pick || obj->restoreType == RM_TYPE_RETRIEVE)
        if (data->parentHeld)
            putTimesBack(obj, data->parentRel, data->parentAttr);
    return EVR_GO_ON;
}

// ---- Dialogues ----

int rcHandleFileExistsCallBack(RestoreObj* obj, RestSpec* spec, RestData* data)
{
    obj->sink.info.destSpec = data->target;
    int reply = rcRaiseEvent(&obj->sink, REST_EVT_FILE_EXISTS, RC_ALREADY_EXISTS);
    switch (reply) {
    case EVR_STOP:
        data->objectOpen = 0;
        return RC_STOPPED;
    case EVR_REPLACE:
        spec->replaceMode = RM_MODE_REPLACE;
        data->objectOpen = 1;
        return RC_OK;
    // Unlike EVR_REPLACE, this also changes replaceOption and the information block, so the answer
    // outlasts the current object.
    case EVR_ALL:
        data->objectOpen = 1;
        spec->replaceMode = RM_MODE_REPLACE;
        spec->replaceOption = RM_REPLACE_YES;
        obj->sink.info.replaceMode = RM_REPLACE_YES;
        return RC_OK;
    case EVR_SKIP_ALL:
        spec->replaceOption = RM_REPLACE_NO;
        spec->replaceMode = RM_MODE_NEW;
        obj->sink.info.replaceMode = 0;
        data->skipped = 1;
        data->objectOpen = 0;
        return RC_SKIPPED;
    case EVR_KEEP:
        data->skipped = 1;
        data->objectOpen = 0;
        return RC_SKIPPED;
    // An unknown reply leaves the existing file alone.
    default:
        data->objectOpen = 0;
        return RC_SKIPPED;
    }
}

int rcHandleAccessCallBack(RestoreObj* obj, RestSpec* spec, RestData* data)
{
    obj->sink.info.destSpec = data->target;
    int reply = rcRaiseEvent(&obj->sink, REST_EVT_ACCESS_DENIED, RC_ACCESS_DENIED);
    switch (reply) {
    case EVR_STOP:
        data->objectOpen = 0;
        return RC_STOPPED;
    case EVR_GO_ON:
    case EVR_SKIP_FILE:
        data->objectOpen = 0;
        data->errorReported = 1; // the user was told and chose to skip
        return RC_SKIPPED;
    // The mode must rise before the retry, or the read-only test in rcOpenForRestore would deny it
    // again.
    case EVR_RETRY:
        spec->replaceMode = RM_MODE_REPLACE_RO;
        return RC_RETRY;
    case EVR_ALL:
        spec->replaceOption = RM_REPLACE_ALL;
        spec->replaceMode = RM_MODE_REPLACE_RO;
        return RC_RETRY;
    case EVR_SKIP_ALL:
        obj->sink.info.skipAllDenied = 1;
        spec->replaceMode = RM_MODE_NEW;
        data->objectOpen = 0;
        data->errorReported = 1;
        return RC_SKIPPED;
    default:
        return reply;
    }
}

int rcHandleDiskFullCallBack(RestoreObj* obj, RestSpec*, RestData* data)
{
    obj->sink.info.destSpec = data->target;
    int reply = rcRaiseEvent(&obj->sink, REST_EVT_DISK_FULL, RC_DISK_FULL);
    switch (reply) {
    case EVR_STOP:
        data->objectOpen = 0;
        return RC_STOPPED;
    // Handed back unchanged, because the caller decides whether to go on with the open handle.
    case RC_DISK_FULL:
    case EVR_RETRY:
        return reply;
    case EVR_SKIP_FILE:
        data->objectOpen = 0;
        data->errorReported = 1;
        return RC_SKIPPED;
    default:
        data->objectOpen = 0;
        // Counts the dialogue as the report, so rcWriteFile drops the object without raising event
        // 4 as well.
        data->errorReported = 1;
        return RC_SKIP_FILE;
    }
}

// ---- Which directories are made ----

int rcIsDirectoryNeeded(const RestSpec* spec, const FileSpec* destination, const FileSpec* candidate,
                        const char* serverHl, const char* serverLl)
{
    if (candidate != nullptr && candidate->nameSpace == FM_NS_ROOT)
        return 1;
    const FileSpec* src = spec->source;
    size_t srcHl = src && src->hl ? std::strlen(src->hl) : 0;
    // Only lengths are compared below, so the names must already be known to lie on the source's
    // path. With source hl "/data/proj" (10), "/data/proj" plus "/docs" gives 15 and is needed
    // under any mapping but RM_MAP_NONE. "/data" plus "/proj" gives 10, the source directory
    // itself, which with a destination is needed for RM_MAP_SUBTREE and RM_MAP_COMPLETE but not
    // for RM_MAP_NOBASE.
    size_t serverLen = std::strlen(serverHl) + std::strlen(serverLl);
    if (spec->singleObject) {
        if (destination == nullptr || spec->mappingType == RM_MAP_COMPLETE)
            return 1;
        return src && src->hl && src->ll && std::strcmp(serverHl, src->hl) == 0 && std::strcmp(serverLl, src->ll) == 0
                   ? 1
                   : 0;
    }
    if (spec->mappingType != RM_MAP_NONE) {
        if (serverLen > srcHl || spec->mappingType == RM_MAP_COMPLETE)
            return 1;
        if (destination != nullptr) {
            if (spec->mappingType == RM_MAP_SUBTREE && serverLen == srcHl)
                return 1;
            if (spec->mappingType == RM_MAP_NOBASE)
                return 0;
        }
    } else if (destination != nullptr) {
        return 0;
    }
    if (destination != nullptr)
        return 0;
    size_t candLen = candidate && candidate->hl && candidate->ll
                         ? std::strlen(candidate->hl) + std::strlen(candidate->ll)
                         : serverLen;
    // Without a destination only levels longer than the existing part are made: with
    // existingDestLength 10, "/data/proj" gives 0 and "/data/proj/docs" gives 1.
    return candLen > spec->existingDestLength ? 1 : 0;
}

// ---- Parent directories ----

int rcSetupParentFileSpec(RestoreObj* obj, RestData* data)
{
    char parent[RC_REL_MAX + 1];
    parentOf(data->rel, parent);
    // The times read first are kept for a run of objects in one directory; reading them again
    // would pick up changes made by the restore itself.
    if (data->parentHeld && std::strcmp(parent, data->parentRel) == 0)
        return RC_OK;
    // Must come before parentRel and parentAttr are overwritten, since it puts back the times
    // stored in them.
    rcReleaseParent(obj, data);
    std::memcpy(data->parentRel, parent, std::strlen(parent) + 1);
    std::memset(&data->parentAttr, 0, sizeof data->parentAttr);
    int fd = -1;
    if (obj->baseOpen && rcOpenDirBeneath(&obj->base, parent, 0, &fd) == RC_OK) {
        struct stat st;
        if (fstat(fd, &st) == 0) {
            data->parentAttr.mtime = (u32)st.st_mtime;
            data->parentAttr.atime = (u32)st.st_atime;
        }
        close(fd);
    }
    // Held even when the directory could not be opened. The zeroed mtime then makes putTimesBack
    // do nothing, so a directory made later for this object keeps its new times.
    data->parentHeld = 1;
    return RC_OK;
}

void rcReleaseParent(RestoreObj* obj, RestData* data)
{
    if (data->parentHeld)
        putTimesBack(obj, data->parentRel, data->parentAttr);
    // A second call finds nothing held and does nothing.
    data->parentHeld = 0;
}

int rcMakeSymlink(RestoreObj* obj, RestData* data, const char* text)
{
    int rc = rcPlaceOpenDir(&obj->base, data->rel, &data->place);
    if (rc == RC_OK)
        rc = rcPlaceMakeSymlink(&data->place, text, data->attr.mode, 1); // asked before, when it existed
    // The owner is set before the commit, on whichever name the link has now. A failure here is
    // ignored and the link still counts as made.
    if (rc == RC_OK && geteuid() == 0 && data->attr.uid != 0)
        (void)fchownat(data->place.dirFd, data->place.state == RC_PLACE_TEMP ? data->place.temp : data->place.name,
                       (uid_t)data->attr.uid, (gid_t)data->attr.gid, AT_SYMLINK_NOFOLLOW);
    if (rc == RC_OK)
        rc = rcPlaceCommit(&data->place);
    // Also covers a failed commit; after it the directory is closed on success and failure alike.
    if (rc != RC_OK)
        rcPlaceDiscard(&data->place);
    rcPlaceClose(&data->place);
    if (rc == RC_OK)
        data->symlinkMade = 1;
    return rc;
}
