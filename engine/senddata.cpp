// Object sender: the insert or update verb of one queued object and its
// data in Data or ExtendedData verbs, plain or LZW-compressed, with Confirms
// and progress events between them and the change check after them (see
// engine/senddata.h).
#include "engine/senddata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "engine/confirm.h"
#include "filesys/fiostream.h"
#include "filesys/fmfspec.h"
#include "protocol/attrnet.h"
#include "protocol/cuobj.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/lzw.h"
#include "protocol/policy.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/bvtmem.h"
#include "runtime/idcache.h"
#include "runtime/optblock.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// Catalog texts of the sender's trace and error-log lines.
constexpr int MSG_REREAD_FAILED = 21700;
constexpr int MSG_OPEN_FAILED = 21705;
constexpr int MSG_CHECK_FAILED = 21706;
constexpr int MSG_COMPRESSION_RESULT = 21707;
constexpr int MSG_SHRANK = 21709;
constexpr int MSG_INPUT_READ_FAILED = 21710;
constexpr int MSG_PLAIN_REPLY = 21711;
constexpr int MSG_COMPRESSED_CONFIRM_FAILED = 21712;
constexpr int MSG_NEXT_READ_FAILED = 21713;
constexpr int MSG_GREW_FIRST = 21714;
constexpr int MSG_GREW = 21715;
constexpr int MSG_PLAIN_CONFIRM_FAILED = 21718;
constexpr int MSG_LINK_UNREADABLE = 21719;

// The compressor's widest code on the wire.
constexpr u16 SD_LZW_BITS = 12;

// Archive kinds get the session's owner name instead of the file's user and take their
// serialization from the archive copy group. The two MIGR kinds count here too, although sdSendObj
// may still insert them as backups. A new archive kind has to be added here and in isFileKind or
// isLinkKind.
bool isArchiveKind(u32 kind)
{
    switch (kind) {
    case SD_KIND_ARCH_FILE:
    case SD_KIND_MIGR_A:
    case SD_KIND_ARCH_DELETE_AFTER:
    case SD_KIND_MIGR_B:
    case SD_KIND_ARCH_DIR:
    case SD_KIND_ARCH_SYMLINK:
    case SD_KIND_ARCH_SYMLINK_DELETE_AFTER:
        return true;
    default:
        return false;
    }
}

// Kinds whose data comes from opening the object and reading it. sdSendObj refuses a kind that is
// in neither this list nor isLinkKind and is not the attribute update, so a kind missing here is
// never sent.
bool isFileKind(u32 kind)
{
    switch (kind) {
    case SD_KIND_FILE:
    case SD_KIND_DIR:
    case SD_KIND_ARCH_FILE:
    case SD_KIND_SPACE_MGMT:
    case SD_KIND_FILE_ALT:
    case SD_KIND_MIGR_A:
    case SD_KIND_ARCH_DELETE_AFTER:
    case SD_KIND_MIGR_B:
    case SD_KIND_ARCH_DIR:
        return true;
    default:
        return false;
    }
}

// Kinds sent as a name and a short text rather than as file contents. The archive symlink kinds
// are also in isArchiveKind, so the two tests overlap and neither replaces the other.
bool isLinkKind(u32 kind)
{
    return kind == SD_KIND_SYMLINK || kind == SD_KIND_MOUNT_POINT || kind == SD_KIND_ARCH_SYMLINK ||
           kind == SD_KIND_ARCH_SYMLINK_DELETE_AFTER;
}

u16 typeClass(u16 type)
{
    return type & ATTRIB_TYPE_CLASS_MASK;
}

// Object type of the update and rename verbs: a directory for an ordinary
// directory, a file for everything else.
u8 updateObjType(const attrib* a)
{
    // Both halves of the type word must match: a directory whose class is not ordinary, such as
    // one reached through a symbolic link, goes out as a file.
    return (a->type & ATTRIB_TYPE_KIND_MASK) == ATTRIB_TYPE_DIR && typeClass(a->type) == ATTRIB_TYPE_ORDINARY
               ? CU_OBJ_DIR
               : CU_OBJ_FILE;
}

// Copy-group serialization of the object's bound class (0 without class or group).
u8 serializationOf(u32 kind, const attrib* a)
{
    // boundClass is an untyped pointer in attrib and must point to a MgmtClass or be null. The
    // object's kind picks which of its two copy groups counts; kinds in neither group, such as
    // space management, get 0.
    const auto* mc = static_cast<const MgmtClass*>(a->boundClass);
    if (mc == nullptr)
        return 0;
    switch (kind) {
    case SD_KIND_FILE:
    case SD_KIND_DIR:
    case SD_KIND_SYMLINK:
    case 8:
    case SD_KIND_ATTR_UPDATE:
    case SD_KIND_FILE_ALT:
    case SD_KIND_MOUNT_POINT:
        return mc->backupGroup != nullptr ? mc->backupGroup->serialization : 0;
    default:
        if (isArchiveKind(kind))
            return mc->archiveGroup != nullptr ? mc->archiveGroup->serialization : 0;
        return 0;
    }
}

// Writes the header of a data verb carrying payload bytes behind it.
void setDataHeader(u8* verb, u32 hdrLen, u32 payload)
{
    // The extended header is 12 bytes: two zero bytes, code, magic, a four-byte verb type and a
    // four-byte total length. The length includes the header itself, so 1000 payload bytes are
    // written as 1012.
    if (hdrLen == VB_EXT_HDR_LEN) {
        SetTwo(verb, 0);
        verb[2] = VB_CODE_EXTENDED;
        verb[3] = VB_MAGIC;
        SetFour(verb + 4, VB_EXTENDED_DATA);
        SetFour(verb + 8, hdrLen + payload);
    } else {
        // The short header holds the length in 16 bits, so header and payload together must not
        // exceed 65535 bytes; a larger sum would be cut by the cast.
        cuSetHeader(verb, (u16)(hdrLen + payload), (u8)VB_DATA);
    }
}

// SendFileData picks the verb size from the same session flag, so header form and payload size
// belong together. Payload is placed this many bytes into the buffer, which lets the header be
// written in front of it without moving data.
u32 headerLen(SessionObject* sess)
{
    return sess->sessGetBool(sess, SESS_EXTENDED_VERBS) != 0 ? VB_EXT_HDR_LEN : VB_HDR_LEN;
}

// What the sender does on a progress event's reply: 0 goes on (140); a
// reply of 0, which no raise point accepts, stops with 131 as an unknown
// event's reply does; every other reply stops with itself.
int progressStop(int reply)
{
    if (reply == EVR_GO_ON)
        return 0;
    return reply == 0 ? EVR_UNKNOWN_EVENT : reply;
}

// Sends the verb in the buffer and raises event 67 (phase 16) for it. The
// send's rc is returned; the callback's reply goes to *reply only when the
// send succeeded, so that a reply can never be read as a send's code.
int sendDataVerb(SessionObject* sess, u8* verb, u32 length, const BackupEventSink* sink, u8 dataKind, int* reply)
{
    // Only the send is timed; the event reports the duration in microseconds. A failed send raises
    // no event and leaves *reply as the caller set it.
    auto start = std::chrono::steady_clock::now();
    if (int rc = sess->sessSendVerb(sess, verb))
        return rc;
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    *reply = baRaiseProgress(sink, BACK_PHASE_DATA_SENT, length, us, dataKind);
    return 0;
}

// Modification and change times of the open object's descriptor, to the
// nanosecond; false for a stream without a descriptor (a special file).
bool openStamps(const FioHandle* h, timespec* mtime, timespec* ctime)
{
    struct stat st{};
    // fstat asks the open descriptor, so the times belong to the object being read even if its
    // name has meanwhile been given to another file.
    if (h->hl == nullptr || h->hl->fd < 0 || fstat(h->hl->fd, &st) != 0)
        return false;
    *mtime = st.st_mtim;
    *ctime = st.st_ctim;
    return true;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Confirm when the transaction timer has expired. 0 or cuConfirm's code.
int confirmIfDue(SessionObject* sess, ConfirmSettings* cs, const char* caller, int failMsg, bool logFailure)
{
    // With the timer still running this costs no network traffic, so the send loops can call it
    // after each verb or read.
    if (!kxHasTxnConfirmTimerPopped(cs))
        return 0;
    if (Trace[TR_CONFIRM])
        trPrintf(TR_POS, "%s(): Txn Confirm Timer Pop.\n", caller);
    // The count goes up before the Confirm is sent, so a failed Confirm is counted as well.
    kxIncrNumberOfConfirmsDone(cs);
    int rc = cuConfirm(sess);
    if (Trace[TR_CONFIRM])
        trPrintf(TR_POS, "%s(): cuConfirm: rc=%d.\n", caller, rc);
    if (rc != 0) {
        if (logFailure)
            trNlsLogPrintf(TR_POS, TR_TXN, failMsg, rc);
        else
            trNlsTracePoint(TR_POS, TR_TXN, failMsg, rc);
        return rc;
    }
    if (Trace[TR_CONFIRM])
        trPrintf(TR_POS, "%s(): Restarting txn confirm timer.\n", caller);
    // The timer restarts only after a successful Confirm; on failure the function has already
    // returned and the caller ends the send.
    kxStartTxnConfirmTimer(cs);
    return 0;
}

// Gives the trace calls a printable string when no full name can be built, since a null pointer
// must not reach a %s.
const char* nameOf(FileSpec* spec)
{
    const char* n = fmGetFullName(spec);
    return n != nullptr ? n : "";
}

// Sends text (length bytes, already behind a 4-byte header in the verb
// buffer) as one Data verb.
int sendTextVerb(SessionObject* sess, u8* verb, u32 length, const BackupEventSink* sink, u64* bytesSent)
{
    // Uses the short header even in a session with extended verbs, so the caller must have put the
    // text exactly VB_HDR_LEN bytes into the buffer. The byte count covers header and text, unlike
    // the file senders, which count payload only.
    u32 total = VB_HDR_LEN + length;
    setDataHeader(verb, VB_HDR_LEN, length);
    *bytesSent = total;
    int reply = EVR_GO_ON;
    if (int rc = sendDataVerb(sess, verb, total, sink, BACK_DATA_PLAIN, &reply))
        return rc;
    return progressStop(reply);
}

// The session's owner name for an archive object, "root" when none.
void archiveOwner(SessionObject* sess, char* owner)
{
    const char* o = sess->sessGetString(sess, SESS_OWNER);
    if (o == nullptr || *o == '\0')
        o = SD_DEFAULT_ARCHIVE_OWNER;
    // strncpy writes no terminator when the name fills the space, so the last byte is set by hand;
    // longer names are cut to SD_OWNER_SIZE - 1 characters.
    std::strncpy(owner, o, SD_OWNER_SIZE - 1);
    owner[SD_OWNER_SIZE - 1] = '\0';
}

// Class and copy group come from obj->attr, not from the sender's working copy, while info was
// built from the working copy. The description travels only with an archive insert.
int insert(SessionObject* sess, SdObject* obj, bool archive, u8 objType, const char* owner, const u8* info,
           u16 infoLen, u64 estimate)
{
    const attrib* a = obj->attr;
    if (archive)
        return cuArchIns(sess, obj->spec, objType, a->classId, a->copyGroupId, owner, obj->description, info, infoLen,
                         estimate, obj->mountWait);
    return cuBackIns(sess, obj->spec, objType, a->classId, a->copyGroupId, owner, info, infoLen, estimate,
                     obj->mountWait);
}

// Does nothing unless the specification asks for a rename. fileObject says that the caller has
// already put the local name back after the insert, so the alternate name must be swapped in again
// here; the other callers pass false because the swap made before their verb is still in force.
int renameStep(SessionObject* sess, SdObject* obj, const attrib* a, bool fileObject)
{
    FileSpec* spec = obj->spec;
    if (spec->doRename != 1)
        return 0;
    if (fileObject && spec->useAltName == 1)
        fmSwapAltName(spec);
    return cuBackRename(sess, spec->fsID, updateObjType(a), spec->hl, spec->ll, spec->newPathName,
                        spec->newFileName);
}

} // namespace

// Keeps the policy binding and transfer state of an attrib across a fioGetAttrib that refills the
// record from the file system. Pair it with RestoreAttrState around each such reread.
void SaveAttrState(SdSavedAttr* saved, const attrib* a)
{
    saved->boundClass = a->boundClass;
    saved->classId = a->classId;
    saved->copyGroupId = a->copyGroupId;
    saved->transfer = a->transfer;
    std::memcpy(saved->insertDate, a->insertDate, sizeof saved->insertDate);
    saved->flags = a->flags;
}

void RestoreAttrState(attrib* a, const SdSavedAttr* saved)
{
    // Only the binding bits and the sparse bit come back from the saved flags; the other bits keep
    // what the reread found, so a real change in them stays visible.
    constexpr u8 kept = ATTRIB_FLAG_BIND_MASK | ATTRIB_FLAG_SPARSE;
    a->boundClass = saved->boundClass;
    a->classId = saved->classId;
    a->copyGroupId = saved->copyGroupId;
    a->transfer = saved->transfer;
    std::memcpy(a->insertDate, saved->insertDate, sizeof saved->insertDate);
    a->flags = (u8)((a->flags & ~kept) | (saved->flags & kept));
}

u64 sdSizeEstimate(u32 kind, const attrib* a, u32 growEstimate)
{
    // A link's estimate is its text length, neither rounded nor affected by the no-data test flag.
    if (isLinkKind(kind))
        return a->size + (growEstimate ? SD_ESTIMATE_GROW_LINK : 0);
    u64 e = fioApproxSize(a);
    if (e != 0) {
        // Rounds size + 1 up to a whole unit; the extra byte leaves room for the marker byte that
        // leads the data. With a unit of 4096, a size of 4095 gives 4096 and a size of 4096 gives
        // 8192.
        e = (e + 1 + SD_ESTIMATE_UNIT - 1) / SD_ESTIMATE_UNIT * SD_ESTIMATE_UNIT;
        if (growEstimate)
            e += SD_ESTIMATE_GROW_FILE;
    }
    // An estimate of 0 does more than inform the server: sdSendObj then skips SendFileData, so
    // neither an empty file nor one sent under this test flag has a data verb.
    if (trTestVec[TST_NODATA].on)
        e = 0;
    return e;
}

u32 sdDataVerbSize(u32 extendedVerbs)
{
    if (!extendedVerbs)
        return SD_DATA_VERB_SIZE;
    const TestFlagEntry& f = trTestVec[TST_SENDVERBSIZE];
    // Multiplied in 64 bits so that a large test value cannot wrap to a small size before the
    // limit is checked. The value is in KB: 64 gives 65536 bytes.
    u64 size = (u64)f.value * 1024;
    // A value of 0 would leave no room for data; it keeps the default.
    if (f.on && size != 0 && size < SD_EXT_DATA_VERB_LIMIT)
        return (u32)size;
    return SD_EXT_DATA_VERB_SIZE;
}

// Sends the stream from its current position until the read ends. The result is payload only,
// without headers but with the marker byte. verb must have room for the header plus dataVerbSize
// bytes.
int UncompressedFileSend(SessionObject* sess, FioHandle* h, u8* verb, const BackupEventSink* sink, u64* bytesSent,
                         u32 dataVerbSize, ConfirmSettings* cs)
{
    const u32 hdr = headerLen(sess);
    *bytesSent = 0;
    u32 got = 0;
    // The first read is one byte shorter and lands one byte further on, leaving room for the
    // marker. With dataVerbSize 1000 and full reads, 2500 bytes go out as 1000, 1000 and 501, so
    // *bytesSent ends at 2501.
    int rc = fioRead(h, verb + hdr + 1, dataVerbSize - 1, &got);
    // At end of file on the first read nothing is sent, not even the marker, and the object counts
    // as sent.
    if (rc == RC_FINISHED)
        return 0;
    if (rc != 0)
        return rc;
    verb[hdr] = SD_PLAIN;
    u32 part = got + 1;
    // The count is raised before the send, so after a failure it includes the verb that did not go
    // out.
    for (;;) {
        *bytesSent += part;
        setDataHeader(verb, hdr, part);
        int reply = EVR_GO_ON;
        if ((rc = sendDataVerb(sess, verb, hdr + part, sink, BACK_DATA_PLAIN, &reply)) != 0)
            return rc;
        if (reply != EVR_GO_ON) {
            trNlsTracePoint(TR_POS, TR_TXN, MSG_PLAIN_REPLY, reply);
            return progressStop(reply);
        }
        if ((rc = confirmIfDue(sess, cs, "UncompressedFileSend", MSG_PLAIN_CONFIRM_FAILED, false)) != 0)
            return rc;
        // Later reads fill the whole payload area, because only the first verb carries a marker.
        // The read overwrites the previous payload, so it must follow the send.
        rc = fioRead(h, verb + hdr, dataVerbSize, &got);
        if (rc == RC_FINISHED || (rc == 0 && got == 0))
            return 0;
        if (rc != 0)
            return rc;
        part = got;
    }
}

// Reads raw blocks into a buffer of its own and lets the compressor write straight into the verb
// buffer behind the header. The compressor's status drives the loop: it asks for input, hands over
// output or reports its end. *rawBytes counts bytes read, *bytesSent the compressed payload with
// the marker.
int CompressedFileSend(SessionObject* sess, FioHandle* h, u8* verb, u8 compressionState, u32 compressAlways,
                       const BackupEventSink* sink, u64* rawBytes, u64* bytesSent, u32 dataVerbSize,
                       ConfirmSettings* cs)
{
    const u32 hdr = headerLen(sess);
    const u32 inSize = hdr == VB_EXT_HDR_LEN ? SD_EXT_COMPRESS_INPUT : SD_COMPRESS_INPUT;
    *rawBytes = 0;
    *bytesSent = 0;
    bool first = true;

    CompressionObj* comp = cmNewCompression();
    if (comp == nullptr)
        return SD_RC_NO_COMPRESSOR;
    u8* in = nullptr;
    int rc = comp->cmInitCompress(comp, SD_LZW_BITS);
    // Too little memory for the compressor's tables or for the input buffer gives the same code as
    // a missing compressor, so callers have one case to handle.
    if (rc == RC_NO_MEMORY)
        rc = SD_RC_NO_COMPRESSOR;
    if (rc == 0 && (in = static_cast<u8*>(BVT_MALLOC(inSize))) == nullptr)
        rc = SD_RC_NO_COMPRESSOR;

    u32 inLen = 0;
    if (rc == 0) {
        rc = fioRead(h, in, inSize, &inLen);
        if (rc == RC_FINISHED) {
            // An empty file is no error: the loop starts with no input, which makes the compressor
            // finish its stream.
            inLen = 0;
            rc = 0;
        } else if (rc != 0) {
            trNlsTracePoint(TR_POS, TR_TXN, MSG_INPUT_READ_FAILED, rc);
        }
    }
    if (rc == 0) {
        rc = progressStop(baRaiseProgress(sink, BACK_PHASE_READ, inLen, 0, BACK_DATA_INTO_COMPRESSOR));
        *rawBytes = inLen;
    }
    while (rc == 0) {
        // Until a verb has gone out, output starts one byte later and may be one byte shorter, to
        // leave the marker's place free.
        u32 lead = first ? 1 : 0;
        u32 produced = 0, status = 0;
        int crc = comp->cmCompressData(comp, inLen != 0 ? in : nullptr, inLen, verb + hdr + lead,
                                       dataVerbSize - lead, &produced, &status);
        if (crc != 0) {
            // The compressor's end of stream; any other code is a failure.
            rc = crc == RC_FINISHED ? 0 : crc;
            break;
        }
        // in and inLen stay unchanged until the compressor asks for more, so one block can yield
        // several verbs. The buffer must not be refilled at any other point.
        if (status == CM_STATUS_NEED_INPUT) {
            rc = fioRead(h, in, inSize, &inLen);
            if (rc == RC_FINISHED) {
                inLen = 0; // an empty input makes the compressor flush
                rc = 0;
                continue;
            }
            if (rc != 0) {
                trNlsTracePoint(TR_POS, TR_TXN, MSG_NEXT_READ_FAILED, rc);
                break;
            }
            *rawBytes += inLen;
            rc = progressStop(baRaiseProgress(sink, BACK_PHASE_READ, inLen, 0, BACK_DATA_INTO_COMPRESSOR));
            if (rc != 0)
                break;
            // Confirms are tied to reads here, not to sends, so the timer is also checked while
            // well-compressing data produces no verb. A failure ends the loop through its
            // condition.
            rc = confirmIfDue(sess, cs, "CompressedFileSend", MSG_COMPRESSED_CONFIRM_FAILED, true);
            continue;
        }
        if (status != CM_STATUS_OUTPUT_READY || produced == 0)
            continue;
        if (first) {
            // The first output is compared with the input read so far: 520 bytes from 500 stop the
            // send unless compression is forced. *bytesSent is still 0 on this exit, which
            // SendFileData needs to see before it starts again without compression.
            if (produced > *rawBytes && !compressAlways) {
                trNlsTracePoint(TR_POS, TR_TXN, MSG_GREW_FIRST, (unsigned long long)*rawBytes,
                                (unsigned long long)produced);
                rc = SD_RC_COMPRESSION_GREW;
                break;
            }
            verb[hdr] = compressionState;
        }
        u32 payload = produced + lead;
        *bytesSent += payload;
        // From here the running totals are compared, with the marker and the pending verb
        // included, before that verb is sent.
        if (*bytesSent > *rawBytes && !compressAlways) {
            trNlsTracePoint(TR_POS, TR_TXN, MSG_GREW, (unsigned long long)*rawBytes,
                            (unsigned long long)*bytesSent);
            rc = SD_RC_COMPRESSION_GREW;
            break;
        }
        first = false;
        setDataHeader(verb, hdr, payload);
        int reply = EVR_GO_ON;
        rc = sendDataVerb(sess, verb, hdr + payload, sink, BACK_DATA_COMPRESSED, &reply);
        if (rc == 0)
            rc = progressStop(reply);
    }
    // After the compressor exists, the code leaves the loop by break or by rc and never returns
    // early, so buffer and compressor are released here on each path. A new return above would
    // leak both.
    BVT_FREE(in);
    cmDeleteCompression(comp);
    return rc;
}

int SendFileData(SessionObject* sess, FileSpec* spec, attrib* a, u8 compress, u32 compressAlways,
                 const BackupEventSink* sink, u32 followLinks, u64 /*estimate*/, u64* rawBytes, u64* bytesSent,
                 u32 kind, ConfirmSettings* cs)
{
    *rawBytes = 0;
    *bytesSent = 0;
    const u8 serial = serializationOf(kind, a);
    // The kind is asked before the serialization: space management has its own read mode, and only
    // static serialization opens the file locked. Shared static reads normally and relies on the
    // change check at the end.
    u16 mode = kind == SD_KIND_SPACE_MGMT ? FIO_MODE_READ_MFS
               : serial == CG_SERIAL_STATIC ? FIO_MODE_READ_LOCKED
                                            : FIO_MODE_READ;
    FioHandle* h = nullptr;
    int rc = fioOpen(spec, a, mode, nullptr, &h);
    if (rc != 0) {
        trNlsTracePoint(TR_POS, TR_TXN, MSG_OPEN_FAILED, nameOf(spec), rc);
        return rc;
    }
    // The descriptor's times to the nanosecond, now and after the last read:
    // a file rewritten in place within the same second at the same size
    // shows only there.
    timespec mtimeBefore{}, ctimeBefore{};
    const bool stamped = openStamps(h, &mtimeBefore, &ctimeBefore);
    const u32 dvs = sdDataVerbSize(sess->sessGetBool(sess, SESS_EXTENDED_VERBS));
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "SendFileData(): DataVerbSize is %d Byte, %d KByte.\n", (int)dvs, (int)(dvs / 1024));
    // The session owns this buffer; it is borrowed for building verbs and must not be freed here.
    u8* verb = sess->sessGetBufferP(sess);
    if (compress == 0) {
        rc = UncompressedFileSend(sess, h, verb, sink, bytesSent, dvs, cs);
        *rawBytes = *bytesSent;
    } else {
        rc = CompressedFileSend(sess, h, verb, compress, compressAlways, sink, rawBytes, bytesSent, dvs, cs);
        if (rc == SD_RC_COMPRESSION_GREW && *bytesSent == 0) {
            // Nothing went out yet: send the object plainly from its start.
            rc = fioGotoStart(h);
            if (rc == 0) {
                rc = UncompressedFileSend(sess, h, verb, sink, bytesSent, dvs, cs);
                *rawBytes = *bytesSent;
            }
        }
    }
    // The result of the close is dropped here so that the send's own failure is the one reported.
    if (rc != 0) {
        fioClose(h);
        return rc;
    }
    timespec mtimeAfter{}, ctimeAfter{};
    // Must run before fioClose, since it needs the descriptor. If either stamp could not be taken,
    // rewritten stays false and the attribute comparison alone decides.
    const bool rewritten = stamped && openStamps(h, &mtimeAfter, &ctimeAfter) &&
                           (!sameTime(mtimeBefore, mtimeAfter) || !sameTime(ctimeBefore, ctimeAfter));
    if ((rc = fioClose(h)) != 0)
        return rc;

    // Did the file change while it was sent?
    attrib fresh = *a;
    SdSavedAttr saved;
    SaveAttrState(&saved, a);
    // Links must be followed exactly as when a was filled; otherwise a link would be compared with
    // its target and look changed.
    rc = fioGetAttrib(spec, &fresh, followLinks ? 1 : 0);
    // Puts the binding back before the comparison, because fresh may replace *a below and must not
    // lose the management class.
    RestoreAttrState(&fresh, &saved);
    if (rc != 0) {
        trNlsTracePoint(TR_POS, TR_TXN, MSG_CHECK_FAILED, nameOf(spec), rc);
        return rc == RC_NOT_FOUND ? SD_RC_VANISHED : rc;
    }
    if (Trace[TR_TXN]) {
        // Percentage saved: 1000 raw and 400 sent give 60. When more was sent than read the
        // unsigned result wraps, and the signed cast in the print turns it back: 1000 and 1500
        // show -50. An empty object would divide by zero, hence the test.
        u64 saving = *rawBytes != 0 ? 100 - *bytesSent * 100 / *rawBytes : 0;
        trNlsPrintf(TR_POS, MSG_COMPRESSION_RESULT, nameOf(spec), (unsigned long long)*rawBytes,
                    (unsigned long long)*bytesSent, (long long)saving);
    }
    // Either sign of change is enough, the descriptor's times or the attributes, but an AFS or DFS
    // mount class before or after excludes the object from the check.
    if ((rewritten || fioCmpAttribs(a, &fresh) != ATTRIBS_EQUAL) && typeClass(a->type) != SD_TYPE_AFS_DFS_MOUNT &&
        typeClass(fresh.type) != SD_TYPE_AFS_DFS_MOUNT) {
        if (serial == CG_SERIAL_SHARED_STATIC && fresh.size < a->size)
            trNlsTracePoint(TR_POS, TR_TXN, MSG_SHRANK, nameOf(spec), (unsigned long long)a->size,
                            (unsigned long long)fresh.size);
        *a = fresh;
        // The data has already gone out at this point. The code tells the caller that it may not
        // match one state of the file, and *a now holds the newer attributes.
        return SD_RC_CHANGED;
    }
    return 0;
}

int SendSymData(SessionObject* sess, FileSpec* spec, const BackupEventSink* sink, u64* bytesSent)
{
    *bytesSent = 0;
    const char* name = fmGetFullName(spec);
    if (name == nullptr)
        return RC_NO_MEMORY;
    if (std::strlen(name) > SD_LINK_NAME_MAX)
        return RC_TEXT_TOO_LONG;
    // The link text is read straight to its place behind the header, so it needs no copy.
    u8* verb = sess->sessGetBufferP(sess);
    // One byte more than a link text may have, to see an over-long one.
    ssize_t n = readlink(name, reinterpret_cast<char*>(verb + VB_HDR_LEN), SD_LINK_TEXT_MAX + 1);
    if (n < 0) {
        trNlsTracePoint(TR_POS, TR_TXN, MSG_LINK_UNREADABLE, name, errno);
        return SD_RC_VANISHED;
    }
    // readlink cuts silently and adds no terminator. A result of SD_LINK_TEXT_MAX + 1 therefore
    // means the text is too long, and the length n has to travel with the text from here on.
    if ((u32)n > SD_LINK_TEXT_MAX)
        return RC_TEXT_TOO_LONG;
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "SendSymData(): '%s' -> '%.*s'.\n", name, (int)n, reinterpret_cast<char*>(verb + VB_HDR_LEN));
    return sendTextVerb(sess, verb, (u32)n, sink, bytesSent);
}

int SendMntData(SessionObject* /*sess*/, FileSpec* spec, const BackupEventSink* /*sink*/, u64* bytesSent, u8 fsKind)
{
    *bytesSent = 0;
    const char* name = fmGetFullName(spec);
    if (name == nullptr)
        return RC_NO_MEMORY;
    const char* last = std::strrchr(name, spec->dirDelimiter);
    // Length of the directory part without its last delimiter: /a/bc gives 2, and a name with no
    // delimiter gives 0.
    size_t dirLen = last != nullptr ? (size_t)(last - name) : 0;
    if (std::strlen(name) > SD_LINK_NAME_MAX || dirLen > SD_MOUNT_DIR_MAX)
        return RC_TEXT_TOO_LONG;
    // Neither AFS nor DFS mount points have a text on this platform, so
    // there is nothing to send for either kind.
    (void)fsKind;
    return 0;
}

// Works on a copy of the attributes, settles owner and wire record, sends the insert or update,
// then the data, then a rename if one is asked for. The first step that fails ends the call with
// its rc. The kind decides at almost each step, so a new kind must be followed through all of
// them.
int sdSendObj(SessionObject* sess, SdObject* obj, BackupEventCallback callback, void* callbackData,
              ConfirmSettings* cs, u32 compressAlways, idObject* nameCache)
{
    if (sess == nullptr || obj == nullptr || obj->spec == nullptr || obj->attr == nullptr)
        return RC_INVALID_PARM;
    const BackupEventSink sink{callback, callbackData};
    const u32 kind = obj->kind;
    obj->bytesSent = 0;
    obj->rawBytes = 0;
    // Without this test an unknown kind would fall through to the file part below and be inserted
    // as a backup file.
    if (!isFileKind(kind) && !isLinkKind(kind) && kind != SD_KIND_ATTR_UPDATE) {
        if (Trace[TR_TXN])
            trPrintf(TR_POS, "sdSendObj(): kind %u is not an object kind.\n", (unsigned)kind);
        return RC_UNEXPECTED;
    }

    // 1. The working copy; a directory's attributes afresh.
    attrib work = *obj->attr;
    int rc;
    if (kind == SD_KIND_DIR && (rc = fioGetAttrib(obj->spec, &work, 0)) != 0)
        return rc;

    // The list a directory listing left unread travels in the attributes.
    if ((rc = fioCompleteAcl(obj->spec, &work)) != 0)
        return rc;

    // 2. Follow links for archived files and directories, and for a
    // directory that is a link.
    u32 follow = 0;
    if (kind == SD_KIND_ARCH_FILE || kind == SD_KIND_ARCH_DELETE_AFTER || kind == SD_KIND_ARCH_DIR ||
        (kind == SD_KIND_DIR && typeClass(work.type) == ATTRIB_TYPE_SYMLINK))
        follow = 1;
    if (follow && kind != SD_KIND_SPACE_MGMT_2) {
        SdSavedAttr saved;
        // The reread replaces the link's attributes with those of its target; the binding made for
        // this object is carried over.
        SaveAttrState(&saved, &work);
        rc = fioGetAttrib(obj->spec, &work, 1);
        RestoreAttrState(&work, &saved);
        if (rc != 0) {
            trNlsTracePoint(TR_POS, TR_TXN, MSG_REREAD_FAILED, nameOf(obj->spec), rc);
            return rc;
        }
    }

    // 3. Owner text.
    char owner[SD_OWNER_SIZE] = "";
    if (isArchiveKind(kind)) {
        archiveOwner(sess, owner);
    } else if (nameCache != nullptr) {
        nameCache->idObjGetName(nameCache, work.uid, owner, sizeof owner, ID_KIND_USER);
    } else {
        GetSingleIDName(work.uid, owner, sizeof owner, ID_KIND_USER);
    }

    // 4. A mount point is stored as a symbolic link owned by the access owner.
    if (kind == SD_KIND_MOUNT_POINT) {
        // Both records are changed: work feeds the wire record built next, and obj->attr leaves
        // the caller with the type that was stored.
        for (attrib* a : {obj->attr, &work}) {
            a->type = (u16)((a->type & ~ATTRIB_TYPE_CLASS_MASK) | ATTRIB_TYPE_SYMLINK);
            a->mode = (a->mode & ~SD_MODE_TYPE_MASK) | SD_MODE_SYMLINK;
        }
        const char* o = sess->sessGetString(sess, SESS_ACCESS_OWNER);
        std::strncpy(owner, o != nullptr ? o : "", sizeof owner - 1);
        owner[sizeof owner - 1] = '\0';
    } else if (!isArchiveKind(kind) && work.fsKind == SD_FS_DFS) {
        GetSingleIDName(work.uid, owner, sizeof owner, ID_KIND_USER);
    }

    // 5. The wire attribute record.
    u8 info[NETATTRIB_LEN];
    // Must come after the owner and mount point steps, which still change work. The platform part
    // is written right behind the fixed head, and infoLen covers only the bytes really used.
    AttribToNet(info, &work);
    const u16 infoLen = (u16)(NETATTRIB_HEAD_LEN + AttribDepToNetDep(info + NETATTRIB_HEAD_LEN, &work));

    // 6. The insert carries the alternate name.
    FileSpec* spec = obj->spec;
    bool swapped = false;
    if (spec->useAltName == 1) {
        fmSwapAltName(spec);
        swapped = true;
    }

    // 7. By kind.
    if (kind == SD_KIND_ATTR_UPDATE) {
        rc = cuBackUpd(sess, spec, updateObjType(&work), work.copyGroupId, nullptr, info, infoLen, CU_UPD_ATTRIBUTES);
        if (rc == 0)
            rc = renameStep(sess, obj, &work, false);
        return rc;
    }
    if (isLinkKind(kind)) {
        const bool archive = kind != SD_KIND_SYMLINK && kind != SD_KIND_MOUNT_POINT;
        u64 estimate = sdSizeEstimate(kind, &work, obj->growEstimate);
        if ((rc = insert(sess, obj, archive, CU_OBJ_FILE, owner, info, infoLen, estimate)) != 0)
            return rc;
        // A link of size 0 has no text to send; the insert alone stores it.
        if (work.size != 0) {
            rc = kind == SD_KIND_MOUNT_POINT ? SendMntData(sess, spec, &sink, &obj->bytesSent, work.fsKind)
                                             : SendSymData(sess, spec, &sink, &obj->bytesSent);
            obj->rawBytes = obj->bytesSent;
        }
        if (rc == 0)
            rc = renameStep(sess, obj, &work, false);
        return rc;
    }

    // 8. File objects.
    u8 objType = (kind == SD_KIND_DIR || kind == SD_KIND_ARCH_DIR) ? CU_OBJ_DIR : CU_OBJ_FILE;
    bool archive = kind == SD_KIND_ARCH_FILE || kind == SD_KIND_ARCH_DELETE_AFTER || kind == SD_KIND_ARCH_DIR;
    if (kind == SD_KIND_MIGR_A || kind == SD_KIND_MIGR_B) {
        // Migration becomes an archive insert only when the migration server differs from the
        // session's server; with equal names, or without options, it is a backup insert.
        const optionBlock* opts = sess->sessGetOptions(sess);
        archive = opts != nullptr && std::strcmp(opts->migrateServerName, opts->serverName) != 0;
    }
    u64 estimate = sdSizeEstimate(kind, &work, obj->growEstimate);
    if ((rc = insert(sess, obj, archive, objType, owner, info, infoLen, estimate)) != 0)
        return rc;
    // The data must be read under the local name, so the swap made for the insert is undone before
    // the file is opened.
    if (swapped)
        fmSwapAltName(spec);
    if (estimate != 0) {
        rc = SendFileData(sess, spec, &work, obj->compress, compressAlways, &sink, follow, estimate, &obj->rawBytes,
                          &obj->bytesSent, kind, cs);
        // The caller gets the attributes found after the read even though the call ends with
        // SD_RC_CHANGED; the rename is not reached then.
        if (rc == SD_RC_CHANGED)
            *obj->attr = work;
        if (rc != 0)
            return rc;
    }
    return renameStep(sess, obj, &work, true);
}
