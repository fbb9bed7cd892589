// The no-query restore: the request, the passes over the server's stream and
// the per-object decisions.
#include "engine/noqryres.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "filesys/fioattr.h"
#include "filesys/fiostream.h"
#include "filesys/fmfspec.h"
#include "protocol/curst.h"
#include "protocol/policy.h"
#include "protocol/cutxn.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/hooks.h"
#include "runtime/nlmsg.h"
#include "runtime/optblock.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

constexpr i32 MSG_MODE_QUIET = 0;
constexpr u32 SYMLINK_TEXT_MAX = 4096;

u16 kindOf(const attrib& a) { return (u16)(a.type & ATTRIB_TYPE_KIND_MASK); }
bool isSymlink(const attrib& a) { return (a.type & ATTRIB_TYPE_CLASS_MASK) == ATTRIB_TYPE_SYMLINK; }
bool isHardLinked(const attrib& a) { return (a.type & ATTRIB_TYPE_HARDLINKED) != 0; }

// Test switch read by HandleMapRestoreRC: when on, codes that would end the pass drop the current
// object instead.
bool continueRestore() { return trTestVec[TST_CONTINUERESTORE].on != 0; }

// Gives null when there is no session, so callers have to test the result before reading an
// option.
const optionBlock* optionsOf(RestoreObj* obj)
{
    return obj->session != nullptr ? obj->session->sessGetOptions(obj->session) : nullptr;
}

// The server may ask about volumes only if the options are known, tape prompting is on and
// messages are not quiet. If one of these is missing, no answer is promised.
u32 mediaWaitChoice(RestoreObj* obj)
{
    const optionBlock* o = optionsOf(obj);
    return o != nullptr && o->tapePrompt && o->msgMode != MSG_MODE_QUIET ? RM_MEDIA_ANSWER : RM_MEDIA_NO_ANSWER;
}

// Copies a name whole or not at all. A buffer of 10 takes 9 characters and the terminator; a name
// of 10 gives false and leaves the buffer as it was, so callers that ignore the result keep the
// earlier text.
bool copyName(char* out, size_t size, const std::string& in)
{
    if (in.size() >= size)
        return false;
    std::memcpy(out, in.c_str(), in.size() + 1);
    return true;
}

// Releases the target, which data owns, and empties the relative path with it. A second call does
// nothing more, so it can be used on every way out of an object.
void clearTarget(RestData* data)
{
    if (data->target != nullptr)
        fmDeleteFileSpec(data->target);
    // (the information block's destination goes with it: see rcForgetObject)
    data->target = nullptr;
    data->rel[0] = '\0';
}

// Fills the event block with pointers into data and its target, not copies. The block therefore
// follows later changes of data's name buffers, but its destination fields are tied to the target
// set at this moment and have to be filled again for the next object.
void setupCallBack(RestoreObj* obj, RestSpec* spec, RestData* data)
{
    RestNotifyInfo& info = obj->sink.info;
    info.fsID = spec->source ? spec->source->fsID : 0;
    info.srcHl = data->hl;
    info.srcLl = data->ll;
    info.destFs = data->target ? data->target->fs : nullptr;
    info.destHl = data->target ? data->target->hl : nullptr;
    info.destLl = data->target ? data->target->ll : nullptr;
    info.attrP = &data->attr;
    info.destDiffers = spec->destination != nullptr ? 1 : 0;
    info.destSpec = data->target;
    info.sessP = obj->session;
}

// The local object at the target, not following a link; false when none.
bool localAttrib(RestoreObj* obj, const RestData* data, attrib* out)
{
    struct stat st;
    bool found = rcStatBeneath(&obj->base, data->rel, &st) != 0;
    if (found) {
        std::memset(out, 0, sizeof *out);
        CopyStatToAttrib(out, &st, GetFileType((u32)st.st_mode));
    }
    return found;
}

// The object completed: recorded for restart skipping and hard links, event 3.
int objectDone(RestoreObj* obj, RestData* data)
{
    // A later member that was itself linked is not noted again, so the partner stays the member
    // whose data was written. handleHardLink relies on hardLinkFlag still being set when it gets
    // here.
    rmNoteCompleted(obj, data->fullName);
    if (isHardLinked(data->attr) && !data->hardLinkFlag)
        rmNoteHardLink(obj, obj->sink.info.fsID, &data->attr, data->rel);
    return rcRaiseEvent(&obj->sink, REST_EVT_OBJ_DONE, 0);
}

// BackInsNorm, Data and EndObjData of a symbolic link.
int handleSymLinkStart(RestoreObj* obj, RestSpec* spec, RestData* data)
{
    // Starts a symbolic link. Its text normally comes with the first data verb, so
    // firstDataPending is left set for handleSymLinkData. A link of size 0 has no text to wait for
    // and is made and completed here.
    int reply = rcRaiseEvent(&obj->sink, REST_EVT_OBJ_BEGIN, 0);
    if (reply != EVR_GO_ON)
        return reply;
    attrib local;
    if (spec->replaceMode == RM_MODE_NEW && localAttrib(obj, data, &local)) {
        int rc = rcHandleFileExistsCallBack(obj, spec, data);
        if (rc == RC_STOPPED)
            return rc;
        // The existing object is kept. Closing the object makes RestoreFiles ignore the link's
        // data, and the result is RC_OK because a kept object is no error.
        if (rc != RC_OK) {
            data->objectOpen = 0;
            return RC_OK;
        }
    }
    data->firstDataPending = 1;
    if (data->attr.size == 0) {
        data->firstDataPending = 0;
        int rc = rcMakeSymlink(obj, data, "");
        data->objectOpen = 0;
        if (rc != RC_OK) {
            int r = rcReportFailed(obj, data, rc);
            return r == EVR_GO_ON ? RC_OK : r;
        }
        return objectDone(obj, data) == EVR_STOP ? RC_STOPPED : RC_OK;
    }
    return RC_OK;
}

int handleSymLinkData(RestoreObj* obj, RestSpec*, RestData* data)
{
    if (!data->firstDataPending)
        return RC_OK; // later data of the link is ignored
    data->firstDataPending = 0;
    u32 n = data->payloadLen;
    // The text needs room for a terminator, so 4095 bytes are accepted and 4096 are refused. A
    // refused link is closed and reported, and the stream goes on unless the reply says otherwise.
    if (n >= SYMLINK_TEXT_MAX) {
        data->objectOpen = 0;
        int r = rcReportFailed(obj, data, RC_TARGET_TOO_LONG);
        return r == EVR_GO_ON ? RC_OK : r;
    }
    char text[SYMLINK_TEXT_MAX];
    std::memcpy(text, data->payload, n);
    text[n] = '\0';
    int rc = rcMakeSymlink(obj, data, text);
    if (rc != RC_OK) {
        data->objectOpen = 0;
        int r = rcReportFailed(obj, data, rc);
        return r == EVR_GO_ON ? RC_OK : r;
    }
    return RC_OK;
}

int handleSymLinkEnd(RestoreObj* obj, RestData* data, u8 status)
{
    // An object already closed was completed, kept or reported earlier, so its end has nothing
    // left to do.
    if (!data->objectOpen)
        return RC_OK;
    data->objectOpen = 0;
    // An end that says no data came is an error only if no link was made. When the text did
    // arrive, the object is completed below as usual.
    if (status == CU_OBJDATA_NO_DATA) {
        if (!data->symlinkMade) {
            int r = rcReportFailed(obj, data, RC_BAD_STREAM);
            return r == EVR_GO_ON ? RC_OK : r;
        }
    } else if (status != 0) {
        return status;
    }
    if (!data->symlinkMade)
        return RC_OK;
    int reply = objectDone(obj, data);
    return reply == EVR_GO_ON ? RC_OK : reply;
}

// Links a hard-link member to its partner restored earlier in the run.
int handleHardLink(RestoreObj* obj, RestSpec* spec, RestData* data)
{
    // The member maps to the very path its partner was restored to, so there is nothing to link
    // and no event is raised.
    if (std::strcmp(data->rel, data->partnerRel) == 0)
        return RC_OK;
    int rc = rcPlaceOpenDir(&obj->base, data->rel, &data->place);
    if (rc == RC_OK && data->place.existed && spec->replaceMode == RM_MODE_NEW) {
        // Without prompting, the existing file is kept and the event merely informs, its reply
        // being ignored. With prompting, the reply decides whether the link may replace the file.
        if (spec->replaceOption != RM_REPLACE_PROMPT) {
            rcRaiseEvent(&obj->sink, REST_EVT_FILE_EXISTS, 0);
            rcPlaceClose(&data->place);
            return RC_OK;
        }
        int reply = rcRaiseEvent(&obj->sink, REST_EVT_FILE_EXISTS, RC_ALREADY_EXISTS);
        // The two replies for all objects change the spec, so later objects in this run follow
        // them without another question. The event block's replaceMode is kept in step.
        if (reply == EVR_ALL) {
            spec->replaceOption = RM_REPLACE_YES;
            spec->replaceMode = RM_MODE_REPLACE;
            obj->sink.info.replaceMode = RM_REPLACE_YES;
        } else if (reply == EVR_SKIP_ALL) {
            spec->replaceOption = RM_REPLACE_NO;
            spec->replaceMode = RM_MODE_NEW;
            obj->sink.info.replaceMode = 0;
        }
        // Apart from the two replies that allow replacing, the file stays. A stop ends the
        // restore, and the rest give RC_OK.
        if (reply != EVR_REPLACE && reply != EVR_ALL) {
            rcPlaceClose(&data->place);
            return reply == EVR_STOP ? RC_STOPPED : RC_OK;
        }
    }
    // The link is prepared first and committed only if that worked. The place is closed in either
    // case, also after a failed open.
    if (rc == RC_OK)
        rc = rcPlaceMakeHardLink(&data->place, &obj->base, data->partnerRel, 1);
    if (rc == RC_OK)
        rc = rcPlaceCommit(&data->place);
    rcPlaceClose(&data->place);
    if (rc != RC_OK) {
        if (Trace[TR_GENERAL])
            trPrintf(TR_POS, "restore: link of '%s' to '%s' failed: rc %d\n", data->rel, data->partnerRel, rc);
        trNlsLogPrintf(TR_POS, TR_GENERAL, MSG_NQR_LINK_FAILED, rc, data->rel, data->partnerRel);
        int r = rcReportFailed(obj, data, rc);
        return r == EVR_GO_ON ? RC_OK : r;
    }
    // The begin event comes after the link exists, since there is no data phase to announce. The
    // object is recorded as completed only if the reply lets it go on.
    int reply = rcRaiseEvent(&obj->sink, REST_EVT_OBJ_BEGIN, 0);
    if (reply == EVR_GO_ON)
        reply = objectDone(obj, data);
    return reply == EVR_GO_ON ? RC_OK : reply;
}

// Closes an object that must not be written and reports why. With objectOpen at 0, RestoreFiles
// passes over the data verbs that still follow for it.
void refuseObject(RestoreObj* obj, RestData* data, int rc)
{
    data->objectOpen = 0;
    clearTarget(data);
    if (Trace[TR_GENERAL])
        trPrintf(TR_POS, "restore: '%s%s' refused: rc %d\n", data->hl, data->ll, rc);
    rcReportFailed(obj, data, rc);
}

} // namespace

// Builds the local target for a server object; the caller owns the result. Null means no source
// spec or a failed allocation or copy, and a partly built spec is released first. Without a
// destination the object keeps its own path and name.
FileSpec* SetDestination(const RestSpec* spec, const char* hl, const char* ll)
{
    const FileSpec* src = spec->source;
    if (src == nullptr)
        return nullptr;
    FileSpec* t;
    if (spec->destination == nullptr) {
        t = fmFileSpecDup(src);
        if (t == nullptr || fmSetPathName(t, hl) != RC_OK || fmSetFileName(t, ll) != RC_OK) {
            if (t)
                fmDeleteFileSpec(t);
            return nullptr;
        }
        return t;
    }
    const FileSpec* d = spec->destination;
    std::string path = d->hl ? d->hl : "";
    // One trailing slash goes, because the parts appended below bring their own. "/tmp/" becomes
    // "/tmp", and "/" becomes empty.
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    std::string server = hl;
    std::string srcHl = src->hl ? src->hl : "";
    if (*ll != '\0') {
        // Take source "/home/a", object path "/home/a/b" and destination "/tmp/". The complete
        // mapping gives "/tmp/home/a/b", the subtree mapping keeps the source's last directory and
        // gives "/tmp/a/b", and the mapping without base gives "/tmp/b".
        switch (spec->mappingType) {
        case RM_MAP_COMPLETE:
            path += server;
            break;
        case RM_MAP_SUBTREE: {
            size_t at = srcHl.rfind('/');
            if (at == std::string::npos)
                at = 0;
            // The length tests keep substr within the string: a server path no longer than the
            // part to be cut adds nothing.
            if (at < server.size())
                path += server.substr(at);
            break;
        }
        case RM_MAP_NOBASE:
            if (srcHl.size() < server.size())
                path += server.substr(srcHl.size());
            break;
        default:
            break;
        }
    }
    // A destination naming a file takes its own name (a single object).
    const char* name = (d->ll != nullptr && d->ll[0] != '\0') ? d->ll : ll;
    t = fmFileSpecDup(d);
    if (t == nullptr || fmSetPathName(t, path.c_str()) != RC_OK || fmSetFileName(t, name) != RC_OK) {
        if (t)
            fmDeleteFileSpec(t);
        return nullptr;
    }
    return t;
}

// Turns the restore's settings into the form the request carries. spec->mediaWaitChoice must be
// set before, as nqrNoQryRestore does, because it decides what the server is told about volume
// waits.
int InitOptionsInfo(RestoreObj* obj, RestSpec* spec, OptionsInfo* out, u8 restoreOption2)
{
    u8 selector = obj->objectSelector == RM_SELECT_BOTH ? OI_SELECT_BOTH : (u8)obj->objectSelector;
    u8 mount = spec->mediaWaitChoice == RM_MEDIA_ANSWER ? OI_MOUNT_WAIT_ANSWER : OI_MOUNT_WAIT_NONE;
    OptionsInfoFill(out, selector, mount, restoreOption2, spec->pitGiven ? &spec->pitDate : nullptr, optionsOf(obj));
    return RC_OK;
}

int buildOptionsInfo(RestoreObj*, RestSpec* spec, RestartOptionsBlock* block)
{
    std::string source = spec->source ? fmGetFullName(spec->source) : "";
    std::string dest;
    if (spec->destination != nullptr) {
        dest = fmGetFullName(spec->destination);
        const char* dll = spec->destination->ll;
        // A destination that has a path but no file name gets a trailing slash, so "/tmp/out" is
        // sent as "/tmp/out/" and reads as a directory. One that already ends in a slash is left
        // alone.
        if (spec->destination->hl && spec->destination->hl[0] && (dll == nullptr || dll[0] == '\0') &&
            (dest.empty() || dest.back() != '/'))
            dest += '/';
    }
    return RestartOptionsBlockBuild(block, (u8)spec->mappingType, spec->replaceOption, spec->subdirs ? 1 : 0,
                                    source.c_str(), dest.empty() ? nullptr : dest.c_str(), spec->ifNewer ? 1 : 0);
}

// Sorts a result into one that costs a single object and one that ends the pass. 0 lets the stream
// go on; any other value makes RestoreFiles leave its loop.
int HandleMapRestoreRC(RestoreObj* obj, RestData* data, int rc)
{
    switch (rc) {
    case 0:
        return 0;
    case -250: case 104: case 105: case 106: case 107: case 108: case 109: case 110: case 116: case 117:
    case 118: case 119: case 122: case 126: case 128: case 129: case 130: case 137: case 150: case 164:
    case 165: case 166: case 167: case 172: case 264: case 935:
    case RC_SKIP_FILE: case RC_SKIPPED:
        // errorReported keeps an object from being reported twice when the failing step has
        // already done so. The report comes before the target is released, as the event block
        // points into it.
        if (!data->errorReported)
            rcReportFailed(obj, data, rc);
        rcAbandonObject(data);
        data->objectOpen = 0;
        clearTarget(data);
        return 0;
    default:
        if (continueRestore()) {
            rcAbandonObject(data);
            data->objectOpen = 0;
            clearTarget(data);
            return 0;
        }
        return rc;
    }
}

// Opens the next object of the stream: state reset, names checked, target worked out, existing
// file considered, then set up as link, hard-link member or file. Refused and left-out objects
// return RC_OK with objectOpen at 0, so their data verbs are read and dropped. A nonzero result
// goes through HandleMapRestoreRC.
int ProcessInsNormVerb(RestoreObj* obj, RestSpec* spec, RestData* data, const CuRestVerb* v)
{
    // An object still open from before is given up first. The flags below are set for every
    // object, since one left over would be taken for this object's state.
    rcAbandonObject(data);
    clearTarget(data);
    data->objectOpen = 1;
    data->firstDataPending = 0;
    data->skipped = 0;
    data->errorReported = 0;
    data->hardLinkFlag = 0;
    data->dataBegun = 0;
    data->symlinkMade = 0;
    data->compressed = 0;
    rcSetOverWrite(spec);
    data->attr = v->attr;
    // The verb's class as the session's policy knows it (the other node's
    // set where the session holds one).
    PolicyObject* policy = obj->session->sessGetPolicy(obj->session);
    data->attr.boundClass = policy != nullptr ? policy->psqGetMC(policy, v->mgmtClass, 1) : nullptr;
    std::string hl = v->hl, ll = v->ll;
    // The names are copied whole or the object is refused, as a shortened name could point at
    // another file. The buffers are emptied so that the report does not show a mix of old and new
    // names.
    bool fits = copyName(data->hl, sizeof data->hl, hl) && copyName(data->ll, sizeof data->ll, ll) &&
                copyName(data->fullName, sizeof data->fullName, hl + ll);
    if (!fits) {
        data->hl[0] = data->ll[0] = data->fullName[0] = '\0';
        refuseObject(obj, data, RC_TARGET_TOO_LONG);
        return RC_OK;
    }
    // After a reconnect the server may send objects again that this run has already finished. They
    // are recognised by full name, before any target is made, and their end verb is ignored
    // because the target is null.
    if (data->restartSkipping && rmWasCompleted(obj, data->fullName)) {
        data->objectOpen = 0; // completed before the break: not written again
        return RC_OK;
    }
    // Remembered before the object is written, so if the pass breaks off, the restart point names
    // the object that was in progress.
    copyName(data->restartPoint, sizeof data->restartPoint, data->fullName);

    // Only names under the requested source, beneath the base.
    char prefix[RC_REL_MAX + 1];
    int rc = rcSourcePrefix(spec->source && spec->source->hl ? spec->source->hl : "", prefix, sizeof prefix);
    // The server chooses the names, so each is checked twice: here against the requested source,
    // and below, once mapped, against the base directory. A failure of either refuses this object
    // and lets the stream go on.
    if (rc == RC_OK && !rcServerNameUnder(prefix, data->hl, data->ll))
        rc = RC_TARGET_REFUSED;
    if (rc == RC_OK) {
        data->target = SetDestination(spec, data->hl, data->ll);
        if (data->target == nullptr)
            rc = RC_NO_MEMORY;
    }
    const char* full = rc == RC_OK ? fmGetFullName(data->target) : nullptr;
    if (rc == RC_OK && full == nullptr)
        rc = RC_NO_MEMORY;
    if (rc == RC_OK)
        rc = rcResolveBeneath(obj->base.path, full, data->rel, sizeof data->rel);
    // An empty relative path means the base directory itself. A directory may map to it; anything
    // else would have to replace the base and is refused.
    if (rc == RC_OK && data->rel[0] == '\0' && kindOf(data->attr) != ATTRIB_TYPE_DIR)
        rc = RC_TARGET_REFUSED;
    setupCallBack(obj, spec, data);
    if (rc != RC_OK) {
        refuseObject(obj, data, rc);
        return RC_OK;
    }

    u16 kind = kindOf(data->attr);
    bool fileLike = kind == ATTRIB_TYPE_FILE || kind == ATTRIB_TYPE_SPECIAL || isHardLinked(data->attr);
    attrib local;
    if (fileLike && !isSymlink(data->attr) && data->objectOpen) {
        bool exists = localAttrib(obj, data, &local);
        // This test comes before the replace question, so a local file that the server's version
        // does not beat is left alone without asking.
        if (spec->ifNewer && exists && !fioCmpforNewer(&data->attr, &local)) {
            data->objectOpen = 0;
            data->skipped = 1;
            // The event block shows the special value during this one event and then gets the real
            // replace option back, so that later events are not affected.
            obj->sink.info.replaceMode = REST_REPLACE_LEFT_OUT;
            int reply = rcRaiseEvent(&obj->sink, REST_EVT_FILE_EXISTS, RC_SKIP_FILE);
            obj->sink.info.replaceMode = spec->replaceOption;
            clearTarget(data);
            return reply == EVR_STOP ? RC_STOPPED : RC_OK;
        }
        if (exists && spec->replaceMode == RM_MODE_NEW) {
            rc = rcHandleFileExistsCallBack(obj, spec, data);
            if (rc == RC_STOPPED)
                return rc;
            if (rc != RC_OK) {
                data->objectOpen = 0;
                clearTarget(data);
                return RC_OK; // the user chose to keep the file
            }
        }
    }
    // A directory that is not needed is closed without an error, unless directories alone are
    // being restored. The target stays until the end verb, where ProcessEndObjDataVerb releases
    // it.
    if (kind == ATTRIB_TYPE_DIR && data->objectOpen &&
        !rcIsDirectoryNeeded(spec, spec->destination, data->target, data->hl, data->ll) && !spec->dirsOnly)
        data->objectOpen = 0;
    if (!data->objectOpen)
        return RC_OK;
    rcSetupParentFileSpec(obj, data);
    if (isSymlink(data->attr))
        return handleSymLinkStart(obj, spec, data);
    // A partner already restored in this run means the data need not be written again. The object
    // is closed so that its data is dropped, and the flag makes ProcessEndObjDataVerb create the
    // link. The first member finds no partner and is written as a normal file.
    if (isHardLinked(data->attr) &&
        rmFindHardLink(obj, obj->sink.info.fsID, &data->attr, data->partnerRel, sizeof data->partnerRel)) {
        data->hardLinkFlag = 1;
        data->objectOpen = 0; // linked at its end
        return RC_OK;
    }
    data->firstDataPending = 1;
    return RC_OK;
}

// Finishes the object at its end verb: an empty file, the completion of a written one, a hard
// link, or a failure. On every way out the object is abandoned and its target released, so the
// next object starts clean and a second end verb finds no target.
int ProcessEndObjDataVerb(RestoreObj* obj, RestSpec* spec, RestData* data, u8 status)
{
    int rc = RC_OK;
    if (data->objectOpen) {
        if (status == CU_OBJDATA_COMPLETE || status == CU_OBJDATA_NO_DATA) {
            if (data->firstDataPending) {
                // No data came for the object.
                if (status == CU_OBJDATA_NO_DATA && fioApproxSize(&data->attr) != 0) {
                    rc = RC_BAD_STREAM; // its data is missing: nothing is made
                } else {
                    data->firstDataPending = 0;
                    rc = rcCreateZeroLengthFile(obj, spec, data);
                    if (rc == EVR_GO_ON) {
                        int reply = objectDone(obj, data);
                        rc = reply == EVR_GO_ON ? RC_OK : reply;
                    } else if (rc != RC_STOPPED && rc != RC_OK) {
                        int r = rcReportFailed(obj, data, rc);
                        rc = r == EVR_GO_ON ? RC_OK : r;
                    }
                }
            } else if (status == CU_OBJDATA_NO_DATA) {
                // Data had begun and the server then says it cannot deliver it. What was written
                // so far is given up below.
                rc = RC_BAD_STREAM; // the data was cut: never restored incomplete
            } else {
                rc = rcFinishObject(obj, spec, data);
                if (rc == RC_OK) {
                    int reply = objectDone(obj, data);
                    rc = reply == EVR_GO_ON ? RC_OK : reply;
                } else {
                    rc = RC_OK; // reported by the writer
                }
            }
        } else {
            // Any other status is passed on as a result code, and HandleMapRestoreRC decides
            // whether it costs the object or the pass.
            rc = status;
        }
        if (rc == RC_BAD_STREAM) {
            int r = rcReportFailed(obj, data, rc);
            rcAbandonObject(data);
            rc = r == EVR_GO_ON ? RC_OK : r;
        }
        data->objectOpen = 0;
    } else if (!data->skipped && data->hardLinkFlag && data->target != nullptr) {
        // The flag is cleared after the call, not before, because objectDone inside it uses the
        // flag to avoid noting this member as a new partner.
        rc = handleHardLink(obj, spec, data);
        data->hardLinkFlag = 0;
    }
    rcAbandonObject(data);
    clearTarget(data);
    return rc;
}

// Handles the server's notice that a volume has to be mounted. The choice made is kept in
// mediaWaitMode, so later notices may be settled without asking. If the session promised answers,
// the server waits for one, and every case below has to send it.
int HandleMediaWaitCallBack(RestoreObj* obj, RestSpec*, RestData* data, const CuRestVerb* v)
{
    SessionObject* sess = obj->session;
    bool answer = sess->sessGetBool(sess, SESS_MEDIA_WAIT) != 0;
    std::string full = std::string(v->hl) + v->ll;
    char vol1[RM_VOLUME_SIZE], vol2[RM_VOLUME_SIZE];
    // A volume name that does not fit is shown as empty rather than cut short.
    if (!copyName(vol1, sizeof vol1, v->volume1))
        vol1[0] = '\0';
    if (!copyName(vol2, sizeof vol2, v->volume2))
        vol2[0] = '\0';
    obj->sink.info.volumeName1 = vol1;
    obj->sink.info.volumeName2 = vol2;
    copyName(data->hl, sizeof data->hl, v->hl);
    copyName(data->ll, sizeof data->ll, v->ll);
    // The object behind this volume was finished before the connection broke, so the mount is
    // declined without asking the user.
    if (data->restartSkipping && rmWasCompleted(obj, full.c_str())) {
        int rc = answer ? cuMediaMountResp(sess, CU_MOUNT_SKIP) : RC_OK;
        obj->sink.info.volumeName1 = obj->sink.info.volumeName2 = const_cast<char*>(REST_NO_VOLUME);
        return rc;
    }
    copyName(data->restartPoint, sizeof data->restartPoint, full);
    int mode = obj->mediaWaitMode;
    // A choice to skip one volume holds while the same pair of volumes comes up. If either name
    // differs, the question is asked again.
    if (mode == EVR_MOUNT_SKIP_VOLUME &&
        !(std::strcmp(vol1, obj->skippedVolume1) == 0 && std::strcmp(vol2, obj->skippedVolume2) == 0))
        mode = EVR_MOUNT_WAIT_ASK;
    // Skipping a single object is not remembered as an answer for the next notice, so it leads to
    // a new question just as the asking mode does. If no answer is expected, no event is raised
    // and the stored mode is used.
    if ((mode == EVR_MOUNT_WAIT_ASK || mode == EVR_MOUNT_SKIP) && answer) {
        mode = rcRaiseEvent(&obj->sink, REST_EVT_MOUNT, 0);
        if (mode == EVR_MOUNT_SKIP_VOLUME) {
            copyName(obj->skippedVolume1, sizeof obj->skippedVolume1, vol1);
            copyName(obj->skippedVolume2, sizeof obj->skippedVolume2, vol2);
        }
    }
    int rc = RC_OK;
    switch (mode) {
    case EVR_STOP:
        if (answer)
            rc = cuMediaMountResp(sess, CU_MOUNT_STOP);
        rc = rc != RC_OK ? rc : RC_STOPPED;
        break;
    case EVR_MOUNT_WAIT:
        if (answer) {
            // Waiting without further questions: the server is told so and the session flag goes
            // off, so later notices are handled with answer false.
            rc = cuMediaMountResp(sess, CU_MOUNT_NO_WAIT);
            sess->sessSetBool(sess, SESS_MEDIA_WAIT, 0);
        }
        if (rc == RC_OK)
            rc = rcRaiseEvent(&obj->sink, REST_EVT_MOUNT_WAIT, 0);
        break;
    case EVR_MOUNT_SKIP:
    case EVR_MOUNT_SKIP_VOLUME:
    case EVR_MOUNT_SKIP_ALL:
        if (answer)
            rc = cuMediaMountResp(sess, CU_MOUNT_SKIP);
        if (rc == RC_OK) {
            // The flag may still be set from an earlier object, so it is cleared before this skip
            // is reported.
            data->errorReported = 0;
            rcReportFailed(obj, data, RC_SKIPPED);
            rcRaiseProgress(&obj->sink, 0, 0, REST_DATA_COMPRESSED);
        }
        break;
    default:
        // 908 and every reply the contract does not know: wait for the
        // volume (the server is always answered).
        mode = EVR_MOUNT_WAIT_ASK;
        if (answer)
            rc = cuMediaMountResp(sess, CU_MOUNT_WAIT);
        if (rc == RC_OK)
            rc = rcRaiseEvent(&obj->sink, REST_EVT_MOUNT_WAIT, 0);
        break;
    }
    // Storing the mode after the switch means an unknown reply is kept as the asking mode, and the
    // next notice asks again.
    obj->mediaWaitMode = mode;
    // The event block was pointing at the two local buffers, which end with this function. It must
    // be set back on every way out.
    obj->sink.info.volumeName1 = obj->sink.info.volumeName2 = const_cast<char*>(REST_NO_VOLUME);
    return rc == EVR_GO_ON ? RC_OK : rc;
}

// Reads one stream to its end verb, an error or a stop, and hands each verb to its handler. Each
// handler's result goes through HandleMapRestoreRC, so losing one object does not end the pass. On
// failure restartPoint receives the object last begun; on success it stays unchanged.
int RestoreFiles(RestoreObj* obj, RestSpec* spec, char* restartPoint, u32 reconnected)
{
    SessionObject* sess = obj->session;
    auto data = std::make_unique<RestData>();
    rcSetupRestData(obj, spec, data.get());
    // Completed objects are looked up only in a pass after a reconnect. In a first pass every
    // object is processed.
    data->restartSkipping = reconnected;
    copyName(data->restartPoint, sizeof data->restartPoint, restartPoint);
    auto v = std::make_unique<CuRestVerb>();
    const optionBlock* opts = optionsOf(obj);
    u16 confirmCount = opts ? opts->confirmBtwDataVerb : 0;
    bool ended = false;
    int rc = RC_OK;
    while (!ended) {
        gettimeofday(&data->receiveStarted, nullptr);
        rc = cuGetRestoreVerb(sess, CU_STREAM_NOQUERY, v.get());
        gettimeofday(&data->receivedAt, nullptr);
        data->verbCode = v->code;
        data->verbLength = v->length;
        // The bad record costs one object. Reading goes on with the next verb, and without the old
        // target the end verb that follows has nothing to act on.
        if (rc == CU_RC_UNKNOWN_RECORD || (rc == RC_PROTOCOL_ERROR && v->code == VB_BackInsNorm)) {
            // An object whose record or names cannot be taken: refused, the
            // stream goes on (its data verbs find no object open).
            rcAbandonObject(data.get());
            clearTarget(data.get());
            data->errorReported = 0;
            data->hl[0] = data->ll[0] = '\0';
            if (rc == CU_RC_UNKNOWN_RECORD)
                trNlsLogPrintf(TR_POS, TR_GENERAL, MSG_NQR_UNKNOWN_RECORD, (int)obj->sink.info.fsID, v->hl, v->ll);
            refuseObject(obj, data.get(), rc);
            continue;
        }
        if (rc != RC_OK)
            break;
        switch (v->kind) {
        case CU_RV_DATA:
            data->payload = v->data;
            data->payloadLen = v->dataLen;
            if (data->objectOpen && isSymlink(data->attr))
                rc = handleSymLinkData(obj, spec, data.get());
            else if (data->objectOpen)
                rc = rcWriteFile(obj, spec, data.get());
            else
                SwitchProcess(0);
            break;
        case CU_RV_CONFIRM:
            // The reply tells the server whether the object is still wanted: one that was refused,
            // kept or closed answers as not open.
            rc = cuConfirmRespNum(sess, data->objectOpen ? CU_REPLY_GO_ON : CU_REPLY_NOT_OPEN, confirmCount);
            break;
        case CU_RV_BEGINTXN:
            break;
        case CU_RV_ENDTXN:
            if (v->vote == CU_VOTE_ABORT && Trace[TR_GENERAL])
                trPrintf(TR_POS, "RestoreFiles(): EndTxn abort, reason %u\n", v->reason);
            sess->sessFlushEvent(sess);
            rc = cuEndTxnResp(sess, CU_VOTE_COMMIT, 0);
            break;
        case CU_RV_ENDOBJDATA:
            // Refused, left-out and already completed objects have no target any more, so their
            // end verb is passed over.
            if (data->target == nullptr)
                break;
            if (isSymlink(data->attr)) {
                rc = handleSymLinkEnd(obj, data.get(), v->status);
                clearTarget(data.get());
            } else {
                rc = ProcessEndObjDataVerb(obj, spec, data.get(), v->status);
            }
            break;
        case CU_RV_ENDNOQUERYRESTORE:
            ended = true;
            // The server's final code becomes the result as it is. It skips the mapping below,
            // which could turn the outcome of the whole restore into a lost object.
            rc = v->serverCode;
            break;
        case CU_RV_MEDIAMOUNT:
            rc = HandleMediaWaitCallBack(obj, spec, data.get(), v.get());
            break;
        case CU_RV_BACKINSNORM:
            rc = ProcessInsNormVerb(obj, spec, data.get(), v.get());
            break;
        default:
            trNlsLogPrintf(TR_POS, TR_GENERAL, MSG_NQR_UNEXPECTED_VERB, (int)v->code);
            rc = RC_UNEXPECTED;
            break;
        }
        if (rc != RC_OK && !ended) {
            rc = HandleMapRestoreRC(obj, data.get(), rc);
            if (rc != RC_OK)
                break;
        }
    }
    if (rc != RC_OK)
        copyName(restartPoint, RD_RESTART_SIZE, data->restartPoint);
    // If the loop stopped before the end verb, the rest of the stream is still on its way and is
    // cleared out. After a negative code this is left out; nqrNoQryRestore treats those as a lost
    // session and reopens it.
    if (!ended && rc >= 0)
        (void)cuFlushServer(sess);
    rcAbandonObject(data.get());
    if (rc == RC_DATA_UNAVAILABLE)
        rcRaiseEvent(&obj->sink, REST_EVT_NO_DATA, RC_DATA_UNAVAILABLE);
    rcReleaseParent(obj, data.get());
    clearTarget(data.get());
    rcForgetObject(obj);
    return rc;
}

// Runs the whole restore as one or more passes of request and stream. A lost session is reopened
// and the pass repeated as a restart, where objects already completed are skipped. A refused
// restart can be followed by one fresh restore if the event's reply asks for it. Passes that
// complete nothing are counted, so the loop ends.
int nqrNoQryRestore(RestoreObj* obj, RestSpec* spec)
{
    SessionObject* sess = obj->session;
    rcInitNotifyInfo(&obj->sink, sess, 1);
    obj->sink.info.replaceMode = spec->replaceOption;
    if (rcRaiseEvent(&obj->sink, REST_EVT_START, 0) == EVR_STOP)
        return RC_STOPPED;
    spec->mediaWaitChoice = mediaWaitChoice(obj);
    sess->sessSetBool(sess, SESS_MEDIA_WAIT, spec->mediaWaitChoice == RM_MEDIA_ANSWER ? 1 : 0);
    u8 option2 = (spec->ifNewer || spec->replaceOption == RM_REPLACE_NO) ? 1 : 0;

    // The pattern: with SUBDIR every directory below the source matches.
    FileSpec* pattern = fmFileSpecDup(spec->source);
    if (pattern == nullptr)
        return RC_NO_MEMORY;
    if (spec->subdirs) {
        std::string hl = pattern->hl ? pattern->hl : "";
        hl += "/";
        hl += gStrOSAnyMatch;
        fmSetPathName(pattern, hl.c_str());
    }
    // The base directory has to be open before any object is placed, since targets are resolved
    // beneath it. Failure ends the restore with the end event, before the server is asked for
    // anything.
    int rc = rmOpenBase(obj, spec);
    if (rc != RC_OK) {
        fmDeleteFileSpec(pattern);
        rcRaiseEvent(&obj->sink, REST_EVT_END, rc);
        return rc;
    }
    char restartPoint[RD_RESTART_SIZE] = "";
    u32 restart = spec->restart ? CU_NQR_RESTART : 0;
    bool restartImpossible = false, freshAfterRefusal = false;
    int idlePasses = 0;
    int lastFailure = RC_OK; // what made the last pass repeat
    rc = RC_OK;
    for (;;) {
        // RC_RETRY is set below only after the session was reopened. The new session needs its
        // media wait flag again, which the user's choice may have switched off in the old one.
        u32 reconnected = rc == RC_RETRY ? 1 : 0;
        if (reconnected) {
            sess->sessSetBool(sess, SESS_MEDIA_WAIT, spec->mediaWaitChoice == RM_MEDIA_ANSWER ? 1 : 0);
            restart = CU_NQR_RESTART;
            option2 = 1;
        } else if (restart && !restartImpossible) {
            restartPoint[0] = '\0';
        } else {
            restart = 0;
            restartPoint[0] = '\0';
            // The refusal is remembered for exactly the pass that starts fresh, and the other flag
            // is cleared so that this pass does not repeat itself.
            freshAfterRefusal = restartImpossible;
            restartImpossible = false;
        }
        OptionsInfo oi{};
        InitOptionsInfo(obj, spec, &oi, option2);
        RestartOptionsBlock block;
        rc = buildOptionsInfo(obj, spec, &block);
        if (rc == RC_OK)
            rc = cuNoQryRestore(sess, pattern, spec->fromNode, spec->fromOwner, &oi, restart, block.bytes,
                                block.length, spec->pitGiven ? &spec->pitDate : nullptr);
        // Taken before the stream is read, so that the pass can be judged by what it added.
        size_t before = rmCompletedCount(obj);
        if (rc == RC_OK) {
            if (rcRaiseEvent(&obj->sink, REST_EVT_NQR_ACCEPTED, 0) == EVR_STOP) {
                rc = RC_STOPPED;
                break;
            }
            rc = RestoreFiles(obj, spec, restartPoint, reconnected);
            // A resumed stream with nothing left after objects were restored
            // is the end of this restore, not an empty one.
            if (reconnected && rc == RC_NOTHING_TO_RESTORE && rmCompletedCount(obj) > 0)
                rc = RC_OK;
        }
        // A negative code or a lost session leads to a reopen. If that fails, its own result
        // becomes the outcome; the original code is kept in lastFailure for the case that
        // repeating never helps.
        if (rc < 0 || rc == RC_SESSION_LOST) {
            int lost = rc;
            lastFailure = lost;
            int r = ReopenSess(sess, rcHandleReopenCallBack, &obj->sink);
            rc = r == RC_OK ? RC_RETRY : (r != 0 ? r : lost);
        }
        if (rc == RC_CANNOT_RESTART) {
            if (freshAfterRefusal)
                break; // a fresh restore refused as well
            int reply = rcRaiseEvent(&obj->sink, REST_EVT_NO_RESTART, RC_CANNOT_RESTART);
            if (reply == EVR_RETRY) {
                // rc stays RC_CANNOT_RESTART here, so the flag alone carries the loop into another
                // pass. With restart at 0, that pass asks for a new restore.
                restartImpossible = true;
                restart = 0;
            } else {
                rc = reply == EVR_GO_ON ? RC_CANNOT_RESTART : reply;
            }
        }
        // Counts passes in a row without progress. If 10 objects were complete before and 12
        // after, the count returns to 0; if it is still 10, it goes up by one. A long restore over
        // a poor connection can therefore repeat as long as it gets further.
        idlePasses = rmCompletedCount(obj) > before ? 0 : idlePasses + 1;
        if (rc != RC_RETRY && !restartImpossible)
            break;
        if (idlePasses >= NQR_MAX_IDLE_PASSES) {
            // RC_RETRY has meaning only inside this loop, so the caller gets the failure that kept
            // causing the repeats, or the refused restart.
            rc = restartImpossible ? RC_CANNOT_RESTART : lastFailure;
            break;
        }
    }
    fmDeleteFileSpec(pattern);
    if (rc != RC_STOPPED && rc != RC_NOTHING_TO_RESTORE) {
        if (obj->objectSelector == RM_SELECT_DIRS)
            nlprintf(MSG_NQR_NO_INSERTS);
        else
            rcRaiseEvent(&obj->sink, REST_EVT_END, rc);
    }
    return rc == EVR_GO_ON ? RC_OK : rc;
}
