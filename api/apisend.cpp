// Sending object data: the insert verb of a bound object, its data stream
// in data verbs (plain or LZW), Confirms under the transaction's timer, and
// the end of the object.
#include "api/apisend.h"

#include <algorithm>
#include <cstring>

#include "api/apiinit.h"
#include "api/apitxn.h"
#include "engine/confirm.h"
#include "filesys/ctable.h"
#include "filesys/fmfspec.h"
#include "protocol/cuobj.h"
#include "protocol/cutxn.h"
#include "protocol/lzw.h"
#include "protocol/policy.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/bvtmem.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "runtime/trinstr.h"
#include "runtime/util.h"

namespace {

// The lead counts as stream data: UncompressedObjSend copies it in front of the caller's first
// bytes, and CompressedObjSend passes it to the compressor ahead of them. Its 10 bytes go into
// inputBytes but not into the taken count that the caller gets back.
constexpr u8 LEAD[API_LEAD_LEN] = {0x02, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr u8 COMPRESSION_PLAIN = 0;
constexpr u8 COMPRESSION_LZW = 2;
constexpr u16 COMPRESS_BITS = 12;
constexpr u8 RULE_COMPRESS = 1;
// Under this rule the client's compression option decides. Under RULE_COMPRESS the option is not
// looked at, and any other rule value leaves the object plain.
constexpr u8 RULE_CLIENT_DECIDES = 3;
constexpr u16 MOUNT_PROMPT = 1;
constexpr u16 MOUNT_NO_PROMPT = 2;
constexpr u16 KIND_BACKUP_FILE = 1, KIND_BACKUP_DIR = 2, KIND_ARCHIVE_FILE = 6, KIND_ARCHIVE_DIR = 29;
constexpr int TRACE_NAME_PART = 100;

// bvtSendObj casts sendBuff to ArchiveSendData on the strength of this test, so a further archive
// send type has to be added here as well as in ParmSyntaxCheck and bvtBindMC.
bool isArchive(u32 sendType) { return sendType == BVT_SEND_ARCHIVE || sendType == BVT_SEND_ARCHIVE_MOUNTWAIT; }

u64 sizeEstimate(const ObjectAttributes& a) { return (static_cast<u64>(a.sizeEstimateHi) << 32) | a.sizeEstimateLo; }

// bvtEndTxn reads this mark and turns a commit vote into an abort. Nothing resets it during the
// transaction; the next one starts at 0 because InitTxnInfo allocates a zeroed record.
void markFailed(SessionBlock* sb)
{
    if (sb->txnInfo != nullptr)
        sb->txnInfo->objectFailed = 1;
}

// Data area geometry of the session's data verbs.
struct VerbGeometry {
    u32 header;
    u32 room;
    bool extended;
};

// Worked out anew in each send call from the session's state. The room is cut to what the verb
// buffer holds behind the header: a 16,384-byte buffer with a 4-byte header gives 16,380 data
// bytes, not 32,764.
VerbGeometry geometry(SessionObject* sess)
{
    VerbGeometry g{};
    g.extended = sess->sessGetBool(sess, SESS_EXTENDED_VERBS) != 0;
    g.header = g.extended ? VB_EXT_HDR_LEN : VB_HDR_LEN;
    g.room = g.extended ? API_EXT_DATA_VERB_ROOM : API_DATA_VERB_ROOM;
    g.room = std::min(g.room, sessGetVerbBufferSize(sess) - g.header);
    return g;
}

// A Confirm first when the transaction's timer has popped. 0 or the rc.
int confirmIfDue(SessionBlock* sb, const char* who)
{
    // Without a transaction record or confirm settings there is no timer to ask, and the data verb
    // goes out directly.
    ConfirmSettings* cs = sb->txnInfo != nullptr ? sb->txnInfo->confirm : nullptr;
    if (cs == nullptr || !kxHasTxnConfirmTimerPopped(cs))
        return 0;
    if (Trace[TR_API])
        trPrintf(TR_POS, "%s: issue cuConfirm.\n", who);
    if (int rc = cuConfirm(sb->sess)) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "%s: cuConfirm rc = %d\n", who, rc);
        return rc;
    }
    // Counted and restarted only once the Confirm has succeeded, so the next interval runs from
    // this Confirm and not from the old start.
    kxIncrNumberOfConfirmsDone(cs);
    kxStartTxnConfirmTimer(cs);
    return 0;
}

// Writes the header of a data verb of dataLen bytes in the verb buffer and sends it.
int sendDataVerb(SessionBlock* sb, const VerbGeometry& g, u32 dataLen, const char* who)
{
    if (int rc = confirmIfDue(sb, who))
        return rc;
    u8* buf = sb->sess->sessGetBufferP(sb->sess);
    const u32 total = g.header + dataLen;
    if (g.extended) {
        // A two-byte length ends at 65,535, which an extended verb can exceed. The short length is
        // therefore 0, and the verb's real code and total length follow as four-byte fields at
        // bytes 4 and 8.
        SetTwo(buf, 0);
        buf[2] = VB_CODE_EXTENDED;
        buf[3] = VB_MAGIC;
        SetFour(buf + 4, VB_EXTENDED_DATA);
        SetFour(buf + 8, total);
    } else {
        // The cast loses nothing: at most 32,764 data bytes and the four header bytes written here
        // make 32,768.
        SetTwo(buf, static_cast<u16>(total));
        buf[2] = static_cast<u8>(VB_DATA);
        buf[3] = VB_MAGIC;
    }
    if (Trace[TR_API_DETAIL])
        trPrintf(TR_POS, "%s: Sending a %u byte DataVerb.\n", who, total);
    return sb->sess->sessSendVerb(sb->sess, buf);
}

// Cuts the caller's bytes into verbs and sends each at once, so nothing is left over for
// bvtEndSendObj to flush. With a room of 32,764, a first call with 40,000 bytes sends 1 + 10 +
// 32,753 bytes in one verb and the remaining 7,247 in a second. With len 0 the loop does not run,
// and neither the compression byte nor the lead is written.
int UncompressedObjSend(SessionBlock* sb, const u8* bytes, u32 len, u32* taken)
{
    SendInfo* si = sb->sendInfo;
    const VerbGeometry g = geometry(sb->sess);
    u8* area = sb->sess->sessGetBufferP(sb->sess) + g.header;
    while (len > 0) {
        u32 fill = 0;
        // The compression byte stands once at the front of the object, not in each verb. It is no
        // part of the stream, so inputBytes leaves it out.
        if (si->pendingFlag) {
            area[fill++] = COMPRESSION_PLAIN;
            si->pendingFlag = 0;
        }
        if (!si->leadWritten) {
            std::memcpy(area + fill, LEAD, API_LEAD_LEN);
            fill += API_LEAD_LEN;
            si->inputBytes += API_LEAD_LEN;
            si->leadWritten = 1;
        }
        const u32 n = std::min(g.room - fill, len);
        std::memcpy(area + fill, bytes, n);
        fill += n;
        bytes += n;
        len -= n;
        *taken += n;
        si->inputBytes += n;
        // The bytes of this verb are already in taken when the send fails, so after an error the
        // count does not tell how much arrived.
        if (int rc = sendDataVerb(sb, g, fill, "UncompressedObjSend"))
            return rc;
    }
    return 0;
}

// Hands one piece of stream input (null at the end of the stream) to the
// compressor and sends every full output area.
int compressPiece(SessionBlock* sb, const VerbGeometry& g, const u8* in, u32 inLen, bool& warned)
{
    SendInfo* si = sb->sendInfo;
    // The null pointer marks the end of the stream, not a length of zero.
    const bool ending = in == nullptr;
    const u32 compressAlways = sb->options->optionsP->compressal;
    u8* buf = sb->sess->sessGetBufferP(sb->sess);
    // The whole piece is counted before the compressor has used it, so the growth tests below
    // compare the output with all input handed over so far. After the lead and a piece of 500
    // bytes the count is 510; an output total of 520 then ends in API_RC_COMPRESSION_GREW unless
    // compressal is set.
    si->inputBytes += inLen;
    for (;;) {
        // An area opened here stays open across calls, and the next piece goes on filling it.
        // Until the first verb is out, pendingFlag also serves as a number: the area starts one
        // byte later and is one byte shorter, which keeps a place for the compression byte. A room
        // of 32,764 thus gives the compressor 32,763.
        if (si->outArea == nullptr) {
            si->outArea = buf + g.header + si->pendingFlag;
            si->outRoom = g.room - si->pendingFlag;
        }
        u32 produced = 0, status = 0;
        int rc = cmCompressData(si->comp, in, inLen, si->outArea, si->outRoom, &produced, &status);
        if (rc == RC_FINISHED)
            return 0;
        if (rc != 0)
            return rc;
        // The piece is used up. Output that does not fill the area yet stays in the verb buffer,
        // with outArea still set, until a later piece or the end of the stream completes it.
        if (status == CM_STATUS_NEED_INPUT) {
            if (ending)
                continue; // the compressor goes on ending the stream
            return 0;
        }
        if (status != CM_STATUS_OUTPUT_READY || produced == 0)
            continue;
        u32 fill = produced;
        // pendingFlag is still set here, so no data verb of this object has gone out yet. This
        // output alone is compared with the input, and the reserved byte is filled in afterwards.
        if (si->pendingFlag) {
            if (si->inputBytes < produced) {
                if (Trace[TR_API])
                    trPrintf(TR_POS, "File grew while compressing BEFORE first buffer sent to server.\n");
                if (!compressAlways) {
                    if (Trace[TR_API])
                        trPrintf(TR_POS, "COMPRESSALways=NO: return error code\n");
                    return API_RC_COMPRESSION_GREW;
                }
                if (Trace[TR_API])
                    trPrintf(TR_POS, "COMPRESSALways=YES: Continuing compressed file send\n");
            }
            buf[g.header] = si->obj->compression & 0xFF;
            ++fill;
            si->pendingFlag = 0;
        }
        // The total leaves out the compression byte, so that byte cannot tip the growth test. The
        // test runs again for every output, since a stream that shrank at first can still grow
        // later.
        si->outputBytes += produced;
        if (si->outputBytes > si->inputBytes) {
            if (!compressAlways) {
                if (Trace[TR_API])
                    trPrintf(TR_POS, "File grew while compressing AFTER data has been sent to server.\n"
                                     "COMPRESSALways=NO: return error code\n");
                return API_RC_COMPRESSION_GREW;
            }
            if (!warned && Trace[TR_API])
                trPrintf(TR_POS, "File grew while compressing AFTER data has been sent to server.\n"
                                 "COMPRESSALways=YES: Continuing file send\n");
            // The flag belongs to CompressedObjSend, so the message is traced at most once per
            // send call and not once per verb.
            warned = true;
        }
        // Clearing the pointer makes the next turn open a fresh area with the full room. The
        // finished bytes remain in the verb buffer for the send that follows.
        si->outArea = nullptr;
        if (int rc2 = sendDataVerb(sb, g, fill, "CompressedObjSend"))
            return rc2;
    }
}

// bytes null with len 0 at the end of the object: the compressor ends the
// stream (only when the stream has begun).
int CompressedObjSend(SessionBlock* sb, const u8* bytes, u32 len, u32* taken, bool end)
{
    SendInfo* si = sb->sendInfo;
    const VerbGeometry g = geometry(sb->sess);
    // The compressor is created with the first bytes and kept in the send record, because one
    // compressed stream spans all data calls of the object. apiFreeSendRecord releases it.
    if (si->comp == nullptr) {
        if (len == 0)
            return 0; // nothing of the stream exists yet
        si->comp = cmNewCompression();
        if (si->comp == nullptr)
            return API_RC_NO_COMPRESSOR;
        if (int rc = cmInitCompress(si->comp, COMPRESS_BITS))
            return rc == RC_NO_MEMORY ? API_RC_NO_COMPRESSOR : rc;
    }
    bool warned = false;
    if (len > 0) {
        // The lead goes through the compressor as a piece of its own, so the server finds it
        // inside the compressed stream. The flag also tells the end step below whether there is a
        // stream to finish.
        if (!si->leadWritten) {
            si->leadWritten = 1;
            if (int rc = compressPiece(sb, g, LEAD, API_LEAD_LEN, warned))
                return rc;
        }
        // taken grows by the whole length once the piece has been accepted, and not at all when it
        // fails; UncompressedObjSend counts verb by verb instead.
        if (int rc = compressPiece(sb, g, bytes, len, warned))
            return rc;
        *taken += len;
    }
    if (end && si->leadWritten)
        return compressPiece(sb, g, nullptr, 0, warned);
    return 0;
}

// Sends the caller's bytes of data (null: nothing) as the object's next
// stream bytes; data->numBytes receives the bytes taken.
int sendDataOnly(SessionBlock* sb, DataBlk* data, bool end)
{
    SendInfo* si = sb->sendInfo;
    u32 taken = 0;
    int rc = 0;
    const u8* bytes = data != nullptr ? reinterpret_cast<const u8*>(data->bufferPtr) : nullptr;
    u32 len = data != nullptr && bytes != nullptr ? data->bufferLen : 0;
    // The choice was fixed by sendObject before the first byte, so one object never mixes plain
    // and compressed data. The end flag matters only to the compressor, as the plain path holds
    // nothing back.
    if (si->obj->compression == COMPRESSION_PLAIN)
        rc = UncompressedObjSend(sb, bytes, len, &taken);
    else
        rc = CompressedObjSend(sb, bytes, len, &taken, end);
    // Both counts are set on failure too, so the caller finds the bytes taken up to the error.
    si->obj->taken = taken;
    if (data != nullptr)
        data->numBytes = taken;
    return rc;
}

// Lets version 2 attributes replace the management class that bvtBindMC chose. The result is
// written into lastBind, where apiSendObj takes the class and group ids and sendObject the
// destination, so neither needs to know of the override. A null or empty class name leaves the
// binding alone.
int CheckMcOverride(SessionBlock* sb, u32 sendType, const ObjectAttributes* attr)
{
    if (attr->version != 2 || attr->mcNameP == nullptr || attr->mcNameP[0] == '\0')
        return 0;
    // This bound is what lets the strcpy below fit: the name has at most API_MC_NAME_SIZE - 1
    // characters, which leaves room for the terminator.
    if (strnlen(attr->mcNameP, API_MC_NAME_SIZE) > API_MC_NAME_SIZE - 1)
        return API_RC_BAD_MC_OVERRIDE;
    char upper[API_MC_NAME_SIZE];
    std::strcpy(upper, attr->mcNameP);
    for (char* p = upper; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    PolicyObject* policy = sb->sess->sessGetPolicy(sb->sess);
    MgmtClass* mc = policy != nullptr ? policy->psqGetMC(policy, upper, 0) : nullptr;
    if (mc == nullptr) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "Mgmt class (%s) not found\n", upper);
        return API_RC_BAD_MC_OVERRIDE;
    }
    u32 id = 0;
    const char* name = nullptr;
    const char* dest = nullptr;
    // The send type picks which copy group of the class is used. A missing class or group returns
    // before lastBind is touched, so a refused override leaves the earlier binding as it was.
    if (sendType == BVT_SEND_BACKUP || sendType == BVT_SEND_BACKUP_MOUNTWAIT) {
        if (mc->backupGroup == nullptr || mc->backupGroup->name == nullptr)
            return API_RC_NO_BACKUP_CG;
        id = mc->backupGroup->id;
        name = mc->backupGroup->name;
        dest = mc->backupGroup->destination;
    } else if (isArchive(sendType)) {
        if (mc->archiveGroup == nullptr || mc->archiveGroup->name == nullptr)
            return API_RC_NO_ARCHIVE_CG;
        id = mc->archiveGroup->id;
        name = mc->archiveGroup->name;
        dest = mc->archiveGroup->destination;
    } else
        return API_RC_BAD_SENDTYPE;
    LastBind* b = sb->lastBind;
    // bvtBindMC leaves the group null when the bound class has no copy group for the send type. An
    // override can supply one, and then the record has to be built here.
    if (b->group == nullptr) {
        b->group = static_cast<LastBindGroup*>(BVT_CALLOC(1, sizeof(LastBindGroup)));
        if (b->group == nullptr)
            return RC_NO_MEMORY;
        b->group->name = static_cast<char*>(BVT_CALLOC(1, API_MC_NAME_SIZE));
        b->group->destination = static_cast<char*>(BVT_CALLOC(1, API_MC_NAME_SIZE));
        if (b->group->name == nullptr || b->group->destination == nullptr)
            return RC_NO_MEMORY;
    }
    auto copy = [](char* field, const char* text) {
        size_t n = text != nullptr ? strnlen(text, API_MC_NAME_SIZE - 1) : 0;
        std::memcpy(field, text != nullptr ? text : "", n);
        field[n] = '\0';
    };
    b->mcId = mc->id;
    copy(b->mcName, mc->name);
    b->group->id = id;
    copy(b->group->name, name);
    copy(b->group->destination, dest);
    return 0;
}

// The comparison ends at the terminator, so stray bytes behind it in the caller's fields do not
// matter. The object type counts too: a file and a directory of the same name need separate binds.
bool sameName(const ObjectName* a, const ObjectName* b)
{
    return std::strncmp(a->fs, b->fs, API_FS_SIZE) == 0 && std::strncmp(a->hl, b->hl, API_HL_SIZE) == 0 &&
           std::strncmp(a->ll, b->ll, API_LL_SIZE) == 0 && a->objType == b->objType;
}

// The insert verb, then the bytes that came along.
int apiSendObj(SessionBlock* sb, DataBlk* data)
{
    SendInfo* si = sb->sendInfo;
    ApiObjRecord* o = si->obj;
    SessionObject* sess = sb->sess;
    const LastBind* b = sb->lastBind;
    if ((o->kind == KIND_BACKUP_DIR || o->kind == KIND_ARCHIVE_DIR) && Trace[TR_API])
        trPrintf(TR_POS, "bvtSendObj: Sending Directory '%s%s%s'\n", o->spec->fs, o->spec->hl, o->spec->ll);
    const u16 infoLen = o->attr.objInfoLength;
    // One buffer takes the fixed attribute part with the application's object information behind
    // it. It belongs to the send record, so the error returns below need not free it.
    si->netAttrib = static_cast<u8*>(BVT_MALLOC(API_NETATTRIB_LEN + infoLen));
    if (si->netAttrib == nullptr)
        return RC_NO_MEMORY;
    si->netAttribLen = ApiAttribToNet(si->netAttrib, infoLen, sizeEstimate(o->attr));
    if (infoLen > 0 && o->attr.objInfo != nullptr)
        std::memcpy(si->netAttrib + si->netAttribLen, o->attr.objInfo, infoLen);
    si->netAttribLen += infoLen;
    // Id 0 stands for a bind without a copy group. A file to be archived never gets here in that
    // state, because sendObject refuses it first.
    const u32 cg = b->group != nullptr ? b->group->id : 0;
    const char* owner = o->attr.owner[0] != '\0' ? o->attr.owner : nullptr;
    int rc = 0;
    if (o->kind == KIND_ARCHIVE_FILE || o->kind == KIND_ARCHIVE_DIR)
        rc = cuArchIns(sess, o->spec, o->objType, b->mcId, cg, owner, o->description, si->netAttrib,
                       static_cast<u16>(si->netAttribLen), sizeEstimate(o->attr), static_cast<u8>(o->mountFlag));
    else
        rc = cuBackIns(sess, o->spec, o->objType, b->mcId, cg, owner, si->netAttrib,
                       static_cast<u16>(si->netAttribLen), sizeEstimate(o->attr), static_cast<u8>(o->mountFlag));
    if (rc != 0)
        return rc;
    // The size estimate decides whether data follows the insert verb at once. With an estimate of
    // 0, bytes passed along are not sent and the taken count is 0.
    if (sizeEstimate(o->attr) != 0 && data != nullptr && data->bufferLen > 0) {
        rc = sendDataOnly(sb, data, false);
        if (rc != 0)
            markFailed(sb); // the insert went out: the transaction must not commit
        return rc;
    }
    o->taken = 0;
    return 0;
}

// apiBackObj and apiArchObj in one: the checks of the transaction, the
// object record, the compression choice and the send.
int sendObject(SessionBlock* sb, u32 sendType, const char* description, DataBlk* data)
{
    SendInfo* si = sb->sendInfo;
    ApiObjRecord* o = si->obj;
    SessionObject* sess = sb->sess;
    TxnInfo* txn = sb->txnInfo;
    const LastBind* b = sb->lastBind;
    const bool archive = isArchive(sendType);
    const bool file = o->objType == API_OBJ_FILE;
    u64 streamEstimate = 0;
    // The lead counts toward the compression threshold: an estimate of 2,038 makes 2,048 and stays
    // plain, while 2,039 makes 2,049 and may be compressed. A non-zero high half is set straight
    // to the threshold, which is enough to pass. Directories keep 0.
    if (file)
        streamEstimate = o->attr.sizeEstimateHi != 0 ? API_COMPRESS_MIN_ESTIMATE
                                                     : API_LEAD_LEN + static_cast<u64>(o->attr.sizeEstimateLo);
    if (archive && file && b->group == nullptr)
        return API_RC_NO_COPYGROUP;
    // objCount covers finished objects and deletions; the object being sent is added by
    // bvtEndSendObj. With a limit of 256, a send at count 255 passes and the next one is refused.
    if (txn->objCount >= sess->sessGetUint16(sess, SESS_MAX_TXN_OBJECTS))
        return API_RC_TXN_FULL;
    const char* dest = b->group != nullptr ? b->group->destination : "";
    // Objects with a non-zero estimate must share one destination within a transaction. A
    // different one is reported like a full transaction, before anything is sent, so the caller
    // can go on in a new transaction.
    if (sizeEstimate(o->attr) != 0 && txn->destination != nullptr && std::strcmp(txn->destination, dest) != 0)
        return API_RC_TXN_FULL;
    if (archive && description != nullptr) {
        o->description = static_cast<char*>(BVT_MALLOC(std::strlen(description) + 1));
        if (o->description == nullptr)
            return RC_NO_MEMORY;
        std::strcpy(o->description, description);
    }
    // tapePrompt counts only for the plain send types; the mount-wait types get MOUNT_NO_PROMPT
    // whatever the option says.
    if (sendType == BVT_SEND_BACKUP || sendType == BVT_SEND_ARCHIVE)
        o->mountFlag = sb->options->optionsP->tapePrompt == 1 ? MOUNT_PROMPT : MOUNT_NO_PROMPT;
    else
        o->mountFlag = MOUNT_NO_PROMPT;
    o->compression = COMPRESSION_PLAIN;
    // Data that the caller declares compressed stays plain here. The choice has to stand before
    // apiSendObj runs, since that call may already send the first bytes along the chosen path.
    if (o->attr.objCompressed != 1 && streamEstimate >= API_COMPRESS_MIN_ESTIMATE) {
        const u8 rule = sess->sessGetUint8(sess, SESS_COMPRESSION);
        if (rule == RULE_COMPRESS || (rule == RULE_CLIENT_DECIDES && sb->options->optionsP->compression))
            o->compression = COMPRESSION_LZW;
    }
    o->reserved = 0;
    int rc = apiSendObj(sb, data);
    if (Trace[TR_API])
        trPrintf(TR_POS, "%s: ApiSendIt rc = %d\n", archive ? "apiArchObj" : "apiBackObj", rc);
    if (rc != 0)
        return rc;
    if (data != nullptr)
        data->numBytes = o->taken;
    // The first object with a non-zero estimate fixes the destination for the transaction, and
    // only after its send succeeded. A failed one leaves the choice open.
    if (sizeEstimate(o->attr) != 0 && txn->destination == nullptr) {
        txn->destination = static_cast<char*>(BVT_MALLOC(std::strlen(dest) + 1));
        if (txn->destination == nullptr)
            return RC_NO_MEMORY;
        std::strcpy(txn->destination, dest);
    }
    return 0;
}

int ProcessObj(SessionBlock* sb, const ObjectName* name, u32 sendType, const ArchiveSendData* arch,
               ObjectAttributes* attr, DataBlk* data)
{
    SessionObject* sess = sb->sess;
    const char* sessOwner = sess->sessGetString(sess, SESS_OWNER);
    // A session with an owner sends only under that name. An empty owner is filled in within the
    // caller's own structure, ahead of the copy into the object record, so the insert verb carries
    // it; a different owner is refused.
    if (sessOwner != nullptr && sessOwner[0] != '\0') {
        if (attr->owner[0] == '\0') {
            std::snprintf(attr->owner, sizeof attr->owner, "%s", sessOwner);
        } else if (std::strcmp(attr->owner, sessOwner) != 0)
            return API_RC_OWNER_DIFFERS;
    }
    // The file space has to be in the session's table already, because the insert verb refers to
    // it by the id that is set in the spec below.
    CorrSEntry* fs = sb->fsTable != nullptr ? sb->fsTable->ctFindItem(sb->fsTable, 0, name->fs) : nullptr;
    if (fs == nullptr)
        return API_RC_FS_NOT_REGISTERED;
    ApiObjRecord* o = sb->sendInfo->obj;
    o->spec = fmNewFileSpec(name->fs, name->hl, name->ll);
    if (o->spec == nullptr)
        return RC_NO_MEMORY;
    fmSetfsID(o->spec, sb->fsTable->ctGetfsID(sb->fsTable, fs));
    o->objType = name->objType;
    // A shallow copy: the pointers inside still lead to the caller's memory. They are followed
    // only while bvtSendObj runs; later data calls use just the compression and taken fields.
    o->attr = *attr;
    const char* description = nullptr;
    if (isArchive(sendType)) {
        // An error return here leaves the spec in the record, and bvtSendObj frees it together
        // with the rest.
        if (arch == nullptr || arch->version != 1)
            return API_RC_BAD_VERSION;
        o->kind = name->objType == API_OBJ_FILE ? KIND_ARCHIVE_FILE : KIND_ARCHIVE_DIR;
        description = arch->descr;
    } else {
        o->kind = name->objType == API_OBJ_FILE ? KIND_BACKUP_FILE : KIND_BACKUP_DIR;
    }
    int rc = sendObject(sb, sendType, description, data);
    if (rc != 0 && Trace[TR_API])
        trPrintf(TR_POS, "Error %d from ProcessObj of %s file '%s%s%s'\n", rc, isArchive(sendType) ? "Archive" : "Backup",
                 name->fs, name->hl, name->ll);
    return rc;
}

int InitSendInfo(SessionBlock* sb)
{
    // Drops whatever an earlier object left behind, compressor included, so that its state cannot
    // run into the new stream.
    apiFreeSendInfo(sb);
    auto* si = static_cast<SendInfo*>(BVT_CALLOC(1, sizeof(SendInfo)));
    auto* o = static_cast<ApiObjRecord*>(BVT_CALLOC(1, sizeof(ApiObjRecord)));
    if (si == nullptr || o == nullptr) {
        AN_FREE(si);
        AN_FREE(o);
        return RC_NO_MEMORY;
    }
    // The zeroed allocation provides the rest of the starting state: no lead written, no
    // compressor, no open output area and both byte counts at 0.
    si->pendingFlag = 1;
    si->obj = o;
    sb->sendInfo = si;
    return 0;
}

} // namespace

// Two kinds of pointer are deliberately left alone: outArea lies within the session's verb buffer,
// and the pointers in obj->attr are the caller's.
void apiFreeSendRecord(SendInfo* s)
{
    if (s == nullptr)
        return;
    cmDeleteCompression(s->comp);
    AN_FREE(s->netAttrib);
    if (s->obj != nullptr) {
        if (s->obj->spec != nullptr)
            fmDeleteFileSpec(s->obj->spec);
        AN_FREE(s->obj->description);
        AN_FREE(s->obj);
    }
    AN_FREE(s);
}

// Clearing the pointer makes a repeated call harmless, which matters because bvtEndSendObj and
// apiEndTxn can both reach the same handle.
void apiFreeSendInfo(SessionBlock* sb)
{
    apiFreeSendRecord(sb->sendInfo);
    sb->sendInfo = nullptr;
}

extern "C" int bvtSendObj(u32 handle, u32 sendType, void* sendBuff, ObjectName* name, ObjectAttributes* attr,
                          DataBlk* data)
{
    static const char* const kName = "bvtSendObj";
    const auto* arch = isArchive(sendType) ? static_cast<const ArchiveSendData*>(sendBuff) : nullptr;
    // The entry trace reads fields of name and attr before ParmSyntaxCheck has seen them, hence
    // the null tests. The precisions bound how much of each text is read.
    if (Trace[TR_API] && name != nullptr && attr != nullptr) {
        if (int rc = anTraceEntry(
                TR_POS, TR_API, kName,
                "%s ENTRY: bvtHandle=%d sendType=%d sendBuff: %p objNameP: '%.*s%.*s%.*s', owner: '%.*s', sizeEst = "
                "%lu %lu objCompressed:'%s', objInfoLen= %u, info:'%p' dataBlkPtr: %p\n",
                kName, static_cast<int>(handle), static_cast<int>(sendType), sendBuff, TRACE_NAME_PART, name->fs,
                TRACE_NAME_PART, name->hl, TRACE_NAME_PART, name->ll, static_cast<int>(sizeof attr->owner - 1),
                attr->owner, static_cast<unsigned long>(attr->sizeEstimateHi),
                static_cast<unsigned long>(attr->sizeEstimateLo), attr->objCompressed == 1 ? "True" : "False",
                attr->objInfoLength, static_cast<void*>(attr->objInfo), static_cast<void*>(data)))
            return rc;
    }
    if (data != nullptr && data->version != DATABLK_VERSION) {
        data->numBytes = 0;
        return anTraceExit(TR_POS, kName, API_RC_BAD_VERSION);
    }
    // Zeroed before the first check that can fail, so an early error never leaves an old count in
    // the caller's block.
    if (data != nullptr)
        data->numBytes = 0;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    SessionBlock* sb = anchor->sessBlock;
    const char* description = nullptr;
    if (arch != nullptr && arch->version == 1)
        description = arch->descr;
    // Runs ahead of the state machine, so a refused name or attribute raises no event on the
    // handle.
    if (int rc = ParmSyntaxCheck(name, attr, description, sendType, sb->options->optionsP))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evSendObj))
        return anTraceExit(TR_POS, kName, rc);
    if (Trace[TR_INSTR_API])
        trPrintInstrAPI(3);
    // Has to come before CheckMcOverride, which writes to lastBind without testing it. The send
    // must name the same object as the last bvtBindMC.
    if (sb->lastBind == nullptr || !sameName(sb->lastBind->name, name))
        return anTraceExit(TR_POS, kName, API_RC_NOT_BOUND);
    if (int rc = CheckMcOverride(sb, sendType, attr))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = InitSendInfo(sb))
        return anTraceExit(TR_POS, kName, rc);
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtSendObj: mcName = %s.\n", sb->lastBind->mcName);
    int rc = ProcessObj(sb, name, sendType, arch, attr, data);
    // On success the send record stays in place, and bvtSendData and bvtEndSendObj continue the
    // stream from it.
    if (rc != 0) {
        apiFreeSendInfo(sb);
        return anTraceExit(TR_POS, kName, rc);
    }
    return anTraceExit(TR_POS, kName, anFinishStateMachine(anchor));
}

extern "C" int bvtSendData(u32 handle, DataBlk* data)
{
    static const char* const kName = "bvtSendData";
    // This check comes before the entry trace, so it returns without an exit trace.
    if (data != nullptr && data->version != DATABLK_VERSION) {
        data->numBytes = 0;
        return API_RC_BAD_VERSION;
    }
    if (int rc = anTraceEntry(TR_POS, TR_API_DETAIL, kName, "%s ENTRY: bvtHandle=%d dataBlkPtr: %p\n", kName,
                              static_cast<int>(handle), static_cast<void*>(data)))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evSendData))
        return anTraceExit(TR_POS, kName, rc);
    SessionBlock* sb = anchor->sessBlock;
    // A null block is accepted: it sends nothing, and the call only passes through the state
    // machine.
    if (data != nullptr) {
        if (Trace[TR_API_DETAIL])
            trPrintf(TR_POS, "bvtSendData: DataBlk Len = %lu.\n", static_cast<unsigned long>(data->bufferLen));
        if (int rc = sendDataOnly(sb, data, false)) {
            markFailed(sb);
            return anTraceExit(TR_POS, kName, rc);
        }
    }
    int rc = anFinishStateMachine(anchor);
    // This call can run many times per object, so a successful exit is traced only when both trace
    // classes are on.
    if (rc != 0 || (Trace[TR_API] && Trace[TR_API_DETAIL]))
        return anTraceExit(TR_POS, kName, rc);
    return rc;
}

extern "C" int bvtEndSendObj(u32 handle)
{
    static const char* const kName = "bvtEndSendObj";
    if (Trace[TR_INSTR_API])
        trPrintInstrAPI(4);
    if (int rc = anTraceEntry(TR_POS, TR_API, kName, "%s ENTRY: bvtHandle=%d\n", kName, static_cast<int>(handle)))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evEndSendObj))
        return anTraceExit(TR_POS, kName, rc);
    SessionBlock* sb = anchor->sessBlock;
    // The object counts toward the transaction's limit even when the end of its stream fails
    // below.
    if (sb->txnInfo != nullptr)
        ++sb->txnInfo->objCount;
    // An empty block has a null bufferPtr, so sendDataOnly passes no bytes on. With the end flag
    // set, a compressed stream is finished and its last output sent.
    DataBlk none{};
    none.version = DATABLK_VERSION;
    int rc = sb->sendInfo != nullptr ? sendDataOnly(sb, &none, true) : 0;
    if (rc != 0)
        markFailed(sb);
    // Runs after a failure as well, so no half-sent object remains on the handle. The caller gets
    // the result of the stream's end, not that of the state machine.
    apiFreeSendInfo(sb);
    anFinishStateMachine(anchor);
    return anTraceExit(TR_POS, kName, rc);
}
