// The restore verbs (ObjRtrv, NoQueryRestore, VB_RestoreQry, CancelRestore),
// the reader of the restartable-restore replies and the reader of the two
// restore streams. Builders lay their verb out with the bounded verb writer;
// every verb from the server is read with the bounds-checked verb reader.
#include "protocol/curst.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "filesys/fmfspec.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/session.h"
#include "protocol/verbreader.h"
#include "runtime/trace.h"
#include "runtime/trinstr.h"
#include "runtime/util.h"

namespace {

// Error-log messages (one numeric insert: the rc, the reason, the verb code).
constexpr int MSG_OBJRTRV_SEND_FAILED = 20129;
constexpr int MSG_NOQRYRESTORE_SEND_FAILED = 22181;
constexpr int MSG_RESTQRY_SEND_FAILED = 22227;
constexpr int MSG_RESTQRY_ABORTED = 20120;
constexpr int MSG_RESTQRY_WRONG_VERB = 20732;

// ObjRtrv.
constexpr u32 OR_REPOSITORY = 4;
constexpr u32 OR_FLAG = 5;
constexpr u32 OR_LIST = 6;

// NoQueryRestore.
constexpr u32 NQR_NODE = 4;
// Offsets count from the start of the verb and the fields are packed without alignment. The
// distance to the next constant gives a field's width: the node pair takes bytes 4 to 7, the owner
// pair 13 to 16, the point-in-time date the seven bytes 17 to 23.
constexpr u32 NQR_FSID = 8;
constexpr u32 NQR_SELECTOR = 12;
constexpr u32 NQR_OWNER = 13;
constexpr u32 NQR_PIT = 17;
constexpr u32 NQR_OPTION3 = 24;
constexpr u32 NQR_OPTION2 = 25;
constexpr u32 NQR_OPTION4 = 26;
constexpr u32 NQR_MOUNTWAIT = 27;
constexpr u32 NQR_NAME_PAIRS = 28;
constexpr u32 NQR_NAMES_OFFSET = 30;
constexpr u32 NQR_OPTION1 = 32;
constexpr u32 NQR_RESTART = 33;
constexpr u32 NQR_BYTELIMIT = 34;
constexpr u32 NQR_CONFIRMSIZE = 38;
constexpr u32 NQR_BLOCK = 42;
// One pair is the high-level and the low-level pattern that cuNoQryRestore appends one after the
// other; the count and the two addNamePattern calls must stay in step.
constexpr u16 NQR_ONE_NAME_PAIR = 1;
constexpr u32 NQR_NAME_LEN_BYTES = 2; // the u16 in front of each pattern of the name list

// VB_RestoreQry and VB_RestoreQryResp.
constexpr u32 RQ_NODE = 4;
constexpr u32 RQ_OWNER = 8;
constexpr u32 RQR_NODE = 4;
// The reply has its own offsets: a restore date sits in front of the point in time, so the option
// bytes start at 31 here and at 24 in the request. Bytes 8 to 11, 35 to 38 and 40 are not read by
// the decoder.
constexpr u32 RQR_SELECTOR = 12;
constexpr u32 RQR_OWNER = 13;
constexpr u32 RQR_RESTORE_DATE = 17;
constexpr u32 RQR_PIT = 24;
constexpr u32 RQR_OPTION3 = 31;
constexpr u32 RQR_OPTION2 = 32;
constexpr u32 RQR_OPTION4 = 33;
constexpr u32 RQR_MOUNTWAIT = 34;
constexpr u32 RQR_OPTION1 = 39;
constexpr u32 RQR_BYTELIMIT = 41;
constexpr u32 RQR_CONFIRMSIZE = 45;
constexpr u32 RQR_BLOCK = 49;
constexpr u32 RQR_RESTORE_ID = 53;

// CancelRestore.
constexpr u32 CR_RESTORE_ID = 4;
constexpr u32 CR_RESTORE_DATE = 8;

// The stream verbs.
constexpr u32 OD_OBJID = 4; // BeginObjData and EndObjData: u32 high, u32 low
constexpr u32 OD_STATUS = 12;
constexpr u32 MED_STATUS = 8;
constexpr u32 BIN_HL = 22;
constexpr u32 BIN_LL = 26;
constexpr u32 BIN_MGMTCLASS = 34;
constexpr u32 BIN_NETATTRIB = 42;
constexpr u32 MM_VOLUME1 = 4;
constexpr u32 MM_VOLUME2 = 8;
constexpr u32 MM_HL = 12;
constexpr u32 MM_LL = 16;
constexpr u32 ENQR_CODE = 4;

// Appends n bytes to the variable area without a pair of their own (the
// name list of NoQueryRestore). *placed receives the copy's address.
int appendRaw(VerbWriter* w, const void* data, u32 n, u8** placed)
{
    // The first error sticks in the writer, so callers can append several pieces in a row and
    // leave the check to the end.
    if (w->rc != 0)
        return w->rc;
    // The sum is taken in 64 bits because it could wrap in 32: an end of 100 plus 0xFFFFFFF0 bytes
    // would come out as 84 and pass. Both the buffer's capacity and the protocol's longest verb
    // limit the result.
    if ((u64)w->end + n > w->capacity || (u64)w->end + n > CU_MAX_VERB_LEN) {
        w->rc = RC_TEXT_TOO_LONG;
        w->error = "the name list does not fit the verb";
        return w->rc;
    }
    u8* at = w->verb + w->end;
    // memcpy may not be given a null pointer even for zero bytes, so an empty piece skips it;
    // *placed still receives the current end.
    if (n > 0)
        std::memcpy(at, data, n);
    w->end += n;
    if (placed != nullptr)
        *placed = at;
    return 0;
}

// One pattern of the name list: its big-endian length, then its bytes,
// wildcard-encoded (object names are never converted).
void addNamePattern(VerbWriter* w, SessionObject* sess, const std::string& pattern)
{
    // The check comes before the cast to u16 below, which would otherwise write a pattern of
    // 0x10005 bytes with a length of 5. An error already in the writer is kept, since it came
    // first.
    if (pattern.size() > 0xFFFF) {
        if (w->rc == 0) {
            w->rc = RC_TEXT_TOO_LONG;
            w->error = "a name pattern longer than its 16-bit length";
        }
        return;
    }
    u8 len[NQR_NAME_LEN_BYTES];
    SetTwo(len, (u16)pattern.size());
    u8* placed = nullptr;
    // The text is prepared in place on the copy inside the verb, so the caller's string stays as
    // it was. The length in front of it is already written by then, so the preparation has to keep
    // the number of bytes. If either append fails, placed is still null and must not be used.
    if (appendRaw(w, len, sizeof len, nullptr) == 0 && appendRaw(w, pattern.data(), (u32)pattern.size(), &placed) == 0)
        cuPrepareText(sess, placed, (u32)pattern.size(), CU_TEXT_OBJNAME, CU_TEXT_PATTERN);
}

// Writes the header and sends the verb, with the detail instrumentation
// around the send when traceInstr is set. A verb the writer could not build
// is not sent. A failing send is logged with catalog message msgNo.
int finishAndSend(VerbWriter* w, SessionObject* sess, u8 code, const char* caller, int msgNo, bool traceInstr)
{
    u32 length = 0;
    // Errors from the builders' unchecked vwSet, vwAdd and appendRaw calls surface here, before
    // anything reaches the session.
    if (int rc = vwFinish(w, code, &length)) {
        trLogPrintf(TR_POS, TR_VERBINFO, "%s(): verb not built, rc %d: %s.\n", caller, rc,
                    w->error != nullptr ? w->error : "");
        return rc;
    }
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "%s(): sending %s, %u bytes.\n", caller, SessVerbType(code), (unsigned)length);
    if (traceInstr && Trace[TR_INSTR_CLIENT_DETAIL])
        trPrintInstrDetail(INSTR_DETAIL_BEFORE_DATA_VERB);
    // The send's rc is looked at only after the second instrumentation call, so a failing send
    // still closes the interval opened before it.
    int rc = sess->sessSendVerb(sess, w->verb);
    if (traceInstr && Trace[TR_INSTR_CLIENT_DETAIL])
        trPrintInstrDetail(INSTR_DETAIL_AFTER_DATA_VERB);
    // A msgNo of 0 means that the caller writes its own log line, as cuCancelRestore does.
    if (rc != 0 && msgNo != 0)
        trNlsLogPrintf(TR_POS, TR_VERBINFO, msgNo, rc);
    return rc;
}

// Supplies a reason only when the reader has none, so the first and more exact one survives for
// the log line.
int failReader(VerbReader* r, const char* why)
{
    if (r->error == nullptr)
        r->error = why;
    return RC_PROTOCOL_ERROR;
}

// Whether the code belongs to the stream (and its kind).
CuRestVerbKind kindOf(u32 code, CuStream stream)
{
    // These codes mean the same in both streams and are settled first. What remains depends on the
    // stream: a BeginObjData is CU_RV_BEGINOBJDATA in the query stream but CU_RV_OTHER in the
    // other one, and a MediaMount the reverse.
    switch (code) {
    case VB_DATA:
    case VB_EXTENDED_DATA:
        return CU_RV_DATA;
    case VB_CONFIRM:
        return CU_RV_CONFIRM;
    case VB_ENDTXN:
        return CU_RV_ENDTXN;
    case VB_EndObjData:
        return CU_RV_ENDOBJDATA;
    default:
        break;
    }
    // Each path returns from this block, so the switch below it serves only the no-query stream. A
    // code that belongs to the other stream is no error here; the caller sees CU_RV_OTHER.
    if (stream == CU_STREAM_QUERY) {
        switch (code) {
        case VB_BeginObjData:
            return CU_RV_BEGINOBJDATA;
        case VB_MigrBeginData:
            return CU_RV_MIGRBEGINDATA;
        case VB_MigrEndData:
            return CU_RV_MIGRENDDATA;
        default:
            return CU_RV_OTHER;
        }
    }
    switch (code) {
    case VB_BEGINTXN:
        return CU_RV_BEGINTXN;
    case VB_BackInsNorm:
        return CU_RV_BACKINSNORM;
    case VB_MEDIAMOUNT:
        return CU_RV_MEDIAMOUNT;
    case VB_ENDNOQUERYRESTORE:
        return CU_RV_ENDNOQUERYRESTORE;
    default:
        return CU_RV_OTHER;
    }
}

// The body of one stream verb into out (cleared by the caller, code and
// length set). The reader keeps the reason of a 136.
int decodeBody(VerbReader* r, const u8* verb, size_t verbLen, CuRestVerb* out)
{
    // Each case opens the reader with the fixed length its verb must have before it reads a field.
    // A new kind needs a case here as well as in kindOf, or its verbs are refused by the last
    // line.
    switch (out->kind) {
    case CU_RV_OTHER:
    case CU_RV_CONFIRM:
    case CU_RV_BEGINTXN:
    case CU_RV_MIGRBEGINDATA:
        // No field of these verbs is used, so no fixed part is demanded of them.
        return vrOpen(r, verb, verbLen, 0);
    case CU_RV_DATA: {
        int rc = vrOpen(r, verb, verbLen, 0);
        // The data is not copied: out->data points into the verb, so it has to be used up before
        // the buffer receives the next one.
        if (rc == 0)
            rc = vrVarArea(r, &out->data, &out->dataLen);
        return rc;
    }
    case CU_RV_ENDTXN: {
        int rc = vrOpen(r, verb, verbLen, CU_ENDTXN_LEN);
        if (rc == 0)
            rc = vrGetU8At(r, CU_ENDTXN_VOTE, &out->vote);
        // This read has no offset of its own; it takes the byte after the vote, so it has to
        // follow the read of the vote directly.
        if (rc == 0)
            rc = vrGetU8(r, &out->reason);
        return rc;
    }
    case CU_RV_BEGINOBJDATA: {
        int rc = vrOpen(r, verb, verbLen, BEGINOBJDATA_FIXED);
        return rc != 0 ? rc : vrGetU64At(r, OD_OBJID, &out->objId);
    }
    case CU_RV_ENDOBJDATA: {
        int rc = vrOpen(r, verb, verbLen, ENDOBJDATA_FIXED);
        if (rc == 0)
            rc = vrGetU64At(r, OD_OBJID, &out->objId);
        if (rc == 0)
            rc = vrGetU8At(r, OD_STATUS, &out->status);
        return rc;
    }
    case CU_RV_MIGRENDDATA: {
        int rc = vrOpen(r, verb, verbLen, MIGRENDDATA_FIXED);
        return rc != 0 ? rc : vrGetU8At(r, MED_STATUS, &out->status);
    }
    case CU_RV_ENDNOQUERYRESTORE: {
        int rc = vrOpen(r, verb, verbLen, ENDNOQUERYRESTORE_FIXED);
        return rc != 0 ? rc : vrGetU8At(r, ENQR_CODE, &out->serverCode);
    }
    case CU_RV_MEDIAMOUNT: {
        int rc = vrOpen(r, verb, verbLen, MEDIAMOUNT_FIXED);
        if (rc == 0)
            rc = vrGetVarTextAt(r, MM_VOLUME1, out->volume1, sizeof out->volume1);
        if (rc == 0)
            rc = vrGetVarTextAt(r, MM_VOLUME2, out->volume2, sizeof out->volume2);
        if (rc == 0)
            rc = cuGetObjNames(r, MM_HL, MM_LL, out->hl, sizeof out->hl, out->ll, sizeof out->ll);
        return rc;
    }
    case CU_RV_BACKINSNORM: {
        int rc = vrOpen(r, verb, verbLen, BACKINSNORM_FIXED);
        if (rc == 0)
            rc = cuGetObjNames(r, BIN_HL, BIN_LL, out->hl, sizeof out->hl, out->ll, sizeof out->ll);
        if (rc == 0)
            rc = vrGetVarTextAt(r, BIN_MGMTCLASS, out->mgmtClass, sizeof out->mgmtClass);
        // Only the record's offset counts: it carries its own lengths, and
        // the record reader keeps them inside the verb.
        const u8* record = nullptr;
        // The field's length is fetched because the reader delivers it with the offset, and is
        // then ignored.
        u16 fieldLen = 0;
        if (rc == 0)
            rc = vrGetVarFieldAt(r, BIN_NETATTRIB, &record, &fieldLen);
        const u8* area = nullptr;
        u32 areaLen = 0;
        if (rc == 0)
            rc = vrVarArea(r, &area, &areaLen);
        // The subtraction below needs both pointers set, so every earlier failure has to leave
        // here.
        if (rc != 0)
            return rc;
        out->netAttrib = record;
        // The record is taken to reach to the end of the variable area. With an area that starts
        // at byte 60 and holds 200 bytes, a record at byte 180 gets 260 - 180 = 80 bytes.
        out->netAttribLen = (u32)(area + areaLen - record);
        rc = NetToAttrib(&out->attr, record, out->netAttribLen);
        // NetToAttrib does not know the verb reader, so a refused record gets its reason here.
        // Other codes, such as CU_RC_UNKNOWN_RECORD, pass through with the names and the
        // management class already filled in.
        return rc == RC_PROTOCOL_ERROR ? failReader(r, "malformed attribute record") : rc;
    }
    }
    return failReader(r, "unknown kind");
}

// Keeps code and length of a verb whose body was refused, clears the rest.
void keepHeaderOnly(CuRestVerb* out)
{
    // Both values are saved first because the memset wipes them too. The kind becomes CU_RV_OTHER
    // so that no caller goes on to use fields of the refused body.
    u32 code = out->code, length = out->length;
    std::memset(out, 0, sizeof *out);
    out->kind = CU_RV_OTHER;
    out->code = code;
    out->length = length;
}

} // namespace

// ---- ObjRtrv ----

const char* cuRepositoryName(u8 repository)
{
    // An unknown value gives a printable text instead of null, so the result can go straight into
    // a trace format.
    switch (repository) {
    case CU_REPOS_ALL:
        return "ALL";
    case CU_REPOS_ARCHIVE:
        return "ARCHIVE";
    case CU_REPOS_BACKUP:
        return "BACKUP";
    case CU_REPOS_ANYMATCH:
        return "ANYMATCH";
    case CU_REPOS_DISASTERBACKUP:
        return "DISASTERBACKUP";
    default:
        return "???";
    }
}

u32 cuObjRtrvMaxIds(SessionObject* sess)
{
    // The room is the smaller of the session's buffer and the protocol's longest verb. A room
    // below the fixed part is answered with 0, as the unsigned subtraction would wrap to a huge
    // count. The division drops a partial entry: room for two ids and one more byte gives 2.
    u32 room = std::min<u32>(sessGetVerbBufferSize(sess), CU_MAX_VERB_LEN);
    return room < OBJRTRV_FIXED ? 0 : (room - OBJRTRV_FIXED) / OBJRTRV_ID_LEN;
}

// Sends the request only and reads no reply. All ids go in one verb, so a caller with more than
// cuObjRtrvMaxIds has to split its list.
int cuObjRtrv(SessionObject* sess, const u64* ids, u16 count, u8 repository, u8 flag)
{
    if (sess == nullptr || ids == nullptr || count == 0)
        return RC_INVALID_PARM;
    u32 most = cuObjRtrvMaxIds(sess);
    if (count > most) {
        // The whole list goes in one verb; a longer one would overrun the
        // verb buffer or wrap the 16-bit length.
        trLogPrintf(TR_POS, TR_VERBINFO,
                    "cuObjRtrv(): %u object ids do not fit one ObjRtrv verb (at most %u); nothing is sent.\n",
                    (unsigned)count, (unsigned)most);
        return RC_INVALID_PARM;
    }
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "cuObjRtrv(): %u objects, repository %s, flag %u.\n", (unsigned)count,
                 cuRepositoryName(repository), (unsigned)flag);
    // Each id travels as two 32-bit words, high word first: 0x0000000100000002 becomes the words 1
    // and 2.
    std::vector<u8> list((size_t)count * OBJRTRV_ID_LEN);
    for (u32 i = 0; i < count; ++i) {
        SetFour(&list[i * OBJRTRV_ID_LEN], pkGet64Hi(ids[i]));
        SetFour(&list[i * OBJRTRV_ID_LEN + 4], pkGet64Lo(ids[i]));
    }
    VerbWriter w;
    cuOpenVerb(&w, sess, OBJRTRV_FIXED);
    vwSetU8(&w, OR_REPOSITORY, repository);
    vwSetU8(&w, OR_FLAG, flag);
    vwAddVar(&w, OR_LIST, list.data(), (u32)list.size(), nullptr);
    return finishAndSend(&w, sess, VB_ObjRtrv, "cuObjRtrv", MSG_OBJRTRV_SEND_FAILED, true);
}

// ---- NoQueryRestore ----

int cuNoQryRestore(SessionObject* sess, const FileSpec* spec, const char* node, const char* owner,
                   const OptionsInfo* options, u32 restart, const u8* block, u16 blockLen, const nfDate* pointInTime)
{
    // A null block is accepted as long as its length is 0, meaning that there is no block to send.
    if (sess == nullptr || spec == nullptr || options == nullptr || (block == nullptr && blockLen > 0))
        return RC_INVALID_PARM;
    char delim = spec->dirDelimiter;
    std::string hl = cuOrEmpty(spec->hl);
    const char* ll = cuOrEmpty(spec->ll);
    if (hl.empty() || hl.back() != '*')
        hl += delim;
    // The low-level name loses its leading delimiter, since the high-level pattern carries it:
    // "/file" becomes "file". The test for a zero delimiter matters with an empty name, whose
    // first character is the terminator; without it the two would match and ll + 1 would point
    // past the string.
    std::string llPattern = ll[0] == delim && delim != '\0' ? ll + 1 : ll;
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "cuNoQryRestore(): fsID %u, names '%s' '%s', restart %u, selector %u, mount wait %u.\n",
                 (unsigned)spec->fsID, hl.c_str(), llPattern.c_str(), (unsigned)restart,
                 (unsigned)options->objectSelector, (unsigned)options->mountWait);

    VerbWriter w;
    cuOpenVerb(&w, sess, NOQUERYRESTORE_FIXED);
    vwAddText(&w, sess, NQR_NODE, cuOrEmpty(node), CU_TEXT_NODE, 0);
    vwSetU32(&w, NQR_FSID, spec->fsID);
    vwAddText(&w, sess, NQR_OWNER, owner, CU_TEXT_OWNER, CU_TEXT_PATTERN);
    vwSetU8(&w, NQR_SELECTOR, options->objectSelector);
    vwSetU8(&w, NQR_MOUNTWAIT, options->mountWait);
    vwSetU8(&w, NQR_OPTION1, options->restoreOption1);
    vwSetU8(&w, NQR_OPTION2, options->restoreOption2);
    vwSetU8(&w, NQR_OPTION3, options->restoreOption3);
    vwSetU8(&w, NQR_OPTION4, options->restoreOption4);
    vwSetU32(&w, NQR_BYTELIMIT, options->txnByteLimit);
    vwSetU32(&w, NQR_CONFIRMSIZE, options->confirmFileSize);
    vwSetU16(&w, NQR_NAME_PAIRS, NQR_ONE_NAME_PAIR);
    // Any restart value other than CU_NQR_RESTART is sent as 0.
    vwSetU8(&w, NQR_RESTART, restart == CU_NQR_RESTART ? 1 : 0);
    if (pointInTime != nullptr) // minus infinity (all zero) otherwise
        vwSetDate(&w, NQR_PIT, pointInTime);
    // The offset counts from the end of the fixed part and must be taken after node and owner are
    // added and before the first pattern: if those two took 8 bytes, it is 8. After a writer error
    // the end means nothing, so it is left out.
    if (w.rc == 0)
        vwSetU16(&w, NQR_NAMES_OFFSET, (u16)(w.end - w.fixedLen));
    // The one offset above leads to both patterns, so they must lie back to back, high-level
    // first, with nothing added between them. "/home/" and "file" take 2 + 6 + 2 + 4 = 14 bytes.
    // The block has an offset and length of its own and can follow them.
    addNamePattern(&w, sess, hl);
    addNamePattern(&w, sess, llPattern);
    vwAddVar(&w, NQR_BLOCK, block, blockLen, nullptr);
    return finishAndSend(&w, sess, VB_NoQueryRestore, "cuNoQryRestore", MSG_NOQRYRESTORE_SEND_FAILED, true);
}

// ---- Restartable restores ----

int cuRestQry(SessionObject* sess, const char* node, const char* owner)
{
    // Only sends the query. The replies are fetched with cuGetRestQryResp, one per call, until it
    // returns something other than 0.
    if (sess == nullptr)
        return RC_INVALID_PARM;
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "cuRestQry(): node '%s', owner '%s'.\n", cuOrEmpty(node), cuOrEmpty(owner));
    VerbWriter w;
    cuOpenVerb(&w, sess, RESTOREQRY_FIXED);
    vwAddText(&w, sess, RQ_NODE, cuOrEmpty(node), CU_TEXT_NODE, 0);
    vwAddText(&w, sess, RQ_OWNER, owner, CU_TEXT_OWNER, CU_TEXT_PATTERN);
    return finishAndSend(&w, sess, VB_RestoreQry, "cuRestQry", MSG_RESTQRY_SEND_FAILED, false);
}

// Reads all fields into locals and writes the outputs only after every check has passed, so a
// refused reply leaves them untouched. The pointers must not be null; cuGetRestQryResp checks that
// for its callers. *block points into the verb and is null for an empty block.
int cuDecodeRestQryResp(const u8* verb, size_t verbLen, u32 serverCodeSet, char* node, size_t nodeSize, char* owner,
                        size_t ownerSize, RestartRespInfo* info, const u8** block, u16* blockLen)
{
    // The length is tested before the code is read, because a verb shorter than its header may not
    // hold one.
    if (verb == nullptr || verbLen < VB_HDR_LEN || cuVerbCode(verb) != VB_RestoreQryResp)
        return RC_PROTOCOL_ERROR;
    VerbReader r;
    if (vrOpen(&r, verb, verbLen, RESTOREQRYRESP_FIXED) != 0)
        return RC_PROTOCOL_ERROR;
    const u8* nodeData = nullptr;
    const u8* ownerData = nullptr;
    const u8* blockData = nullptr;
    u16 nodeLen = 0, ownerLen = 0, blockSize = 0;
    RestartRespInfo ri{};
    OptionsInfo& o = ri.options;
    if (vrGetVarFieldAt(&r, RQR_NODE, &nodeData, &nodeLen) != 0 || vrGetVarFieldAt(&r, RQR_OWNER, &ownerData, &ownerLen) != 0 ||
        vrGetVarFieldAt(&r, RQR_BLOCK, &blockData, &blockSize) != 0 || vrGetU8At(&r, RQR_SELECTOR, &o.objectSelector) != 0 ||
        vrGetDateAt(&r, RQR_RESTORE_DATE, &o.restoreDate) != 0 || vrGetDateAt(&r, RQR_PIT, &o.pointInTime) != 0 ||
        vrGetU8At(&r, RQR_OPTION3, &o.restoreOption3) != 0 || vrGetU8At(&r, RQR_OPTION2, &o.restoreOption2) != 0 ||
        vrGetU8At(&r, RQR_OPTION4, &o.restoreOption4) != 0 || vrGetU8At(&r, RQR_MOUNTWAIT, &o.mountWait) != 0 ||
        vrGetU8At(&r, RQR_OPTION1, &o.restoreOption1) != 0 || vrGetU32At(&r, RQR_BYTELIMIT, &o.txnByteLimit) != 0 ||
        vrGetU32At(&r, RQR_CONFIRMSIZE, &o.confirmFileSize) != 0 || vrGetU32At(&r, RQR_RESTORE_ID, &ri.restoreId) != 0)
        return RC_PROTOCOL_ERROR;
    // An owner that begins with the wire's match-all byte is delivered as the client's own
    // match-all string. The size check below therefore measures the text that will be written, not
    // the one received.
    bool anyOwner = ownerLen > 0 && ownerData[0] == CU_WIRE_MATCH_ALL;
    size_t ownerOut = anyOwner ? std::strlen(gStrOSAnyMatch) : ownerLen;
    // The zero sizes are tested first, since size - 1 would wrap and let any length through. A
    // buffer of 65 bytes takes a node name of up to 64 and its terminator.
    if (nodeSize == 0 || nodeLen > nodeSize - 1 || ownerSize == 0 || ownerOut > ownerSize - 1)
        return RC_PROTOCOL_ERROR;
    if (nodeLen > 0)
        std::memcpy(node, nodeData, nodeLen);
    node[nodeLen] = '\0';
    // The conversion works in place on the caller's copy, so the received verb keeps its bytes.
    Cvt2ClientCS(serverCodeSet, reinterpret_cast<u8*>(node), nodeLen);
    if (anyOwner) {
        // This string is the client's already and is not converted; the extra byte copies its
        // terminator.
        std::memcpy(owner, gStrOSAnyMatch, ownerOut + 1);
    } else {
        if (ownerLen > 0)
            std::memcpy(owner, ownerData, ownerLen);
        owner[ownerLen] = '\0';
        Cvt2ClientCS(serverCodeSet, reinterpret_cast<u8*>(owner), ownerLen);
    }
    *info = ri;
    *block = blockSize > 0 ? blockData : nullptr;
    *blockLen = blockSize;
    return 0;
}

// Receives one verb and handles three cases: a reply, the EndTxn that closes the list, or a verb
// that does not belong here. On success *block points into the session's verb buffer, so the
// caller has to copy it before the next receive.
int cuGetRestQryResp(SessionObject* sess, char* node, size_t nodeSize, char* owner, size_t ownerSize,
                     RestartRespInfo* info, const u8** block, u16* blockLen)
{
    if (sess == nullptr || node == nullptr || owner == nullptr || info == nullptr || block == nullptr ||
        blockLen == nullptr)
        return RC_INVALID_PARM;
    u8* buf = sess->sessGetBufferP(sess);
    u32 bufSize = sessGetVerbBufferSize(sess);
    if (int rc = sess->sessRecvVerb(sess, buf))
        return rc;
    u32 code = cuVerbCode(buf);
    if (code == VB_RestoreQryResp) {
        // The buffer's capacity is passed as verbLen, so that the length the verb claims for
        // itself is checked against the memory that exists.
        int rc = cuDecodeRestQryResp(buf, bufSize, cuServerCodeSet(sess), node, nodeSize, owner, ownerSize, info, block,
                                     blockLen);
        if (rc != 0) {
            trLogPrintf(TR_POS, TR_VERBINFO, "cuGetRestQryResp(): malformed %s from the server; the list is ended.\n",
                        SessVerbType(code));
            return rc;
        }
        if (Trace[TR_VERBINFO])
            trPrintf(TR_POS, "cuGetRestQryResp(): restore %u of node '%s', owner '%s', block of %u bytes.\n",
                     (unsigned)info->restoreId, node, owner, (unsigned)*blockLen);
        return 0;
    }
    if (code == VB_ENDTXN) {
        u8 vote = 0, reason = 0;
        if (int rc = cuReadEndTxn(buf, bufSize, &vote, &reason))
            return rc;
        if (Trace[TR_VERBINFO])
            trPrintf(TR_POS, "cuGetRestQryResp(): EndTxn, vote %u, reason %u.\n", (unsigned)vote, (unsigned)reason);
        // The outputs are not written at the end of the list; the caller learns of it from the
        // return code alone.
        return cuListEnd(vote, reason, MSG_RESTQRY_ABORTED);
    }
    return cuUnexpectedVerb(buf, MSG_RESTQRY_WRONG_VERB);
}

// Runs a whole transaction of its own: BeginTxn, CancelRestore, then the server's EndTxn. A
// nonzero result is a failure of one of these steps or the server's reason for the abort.
int cuCancelRestore(SessionObject* sess, const RestartEntry* entry)
{
    if (sess == nullptr || entry == nullptr)
        return RC_INVALID_PARM;
    if (int rc = cuBeginTxn(sess)) {
        trLogPrintf(TR_POS, TR_VERBINFO, "cuCancelRestore: Received rc: %d from cuBeginTxn\n", rc);
        return rc;
    }
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "cuCancelRestore(): restore %u.\n", (unsigned)entry->restoreId);
    VerbWriter w;
    cuOpenVerb(&w, sess, CANCELRESTORE_LEN);
    // The id travels together with the restore's date, both taken from the same entry.
    vwSetU32(&w, CR_RESTORE_ID, entry->restoreId);
    vwSetDate(&w, CR_RESTORE_DATE, &entry->restoreDate);
    if (int rc = finishAndSend(&w, sess, VB_CancelRestore, "cuCancelRestore", 0, false)) {
        trLogPrintf(TR_POS, TR_VERBINFO, "cuCancelRestore: Received rc: %d trying to send CancelRestoreVerb\n", rc);
        return rc;
    }
    u8 vote = 0, reason = 0;
    if (int rc = cuGetEndTxn(sess, &vote, &reason)) {
        trLogPrintf(TR_POS, TR_VERBINFO, "cuCancelRestore: Received rc: %d trying to read a EndTxn verb\n", rc);
        return rc;
    }
    // Every vote other than an abort counts as success, and the reason is then ignored.
    if (vote != CU_VOTE_ABORT)
        return 0;
    if (reason == 0) {
        // An abort without a reason must not read as a removed restore.
        trLogPrintf(TR_POS, TR_VERBINFO, "cuCancelRestore(): the server refused without a reason.\n");
        return RC_PROTOCOL_ERROR;
    }
    // The reason is not 0 here, so an abort cannot be mistaken for success.
    return reason;
}

// ---- The restore streams ----

int cuDecodeRestoreVerb(const u8* verb, size_t verbLen, CuStream stream, CuRestVerb* out, const char** reason)
{
    // The reason is cleared before any return, so the caller can test it after every result.
    if (reason != nullptr)
        *reason = nullptr;
    if (out == nullptr)
        return RC_INVALID_PARM;
    // Fields that a kind does not carry stay zero, which callers and the trace rely on.
    std::memset(out, 0, sizeof *out);
    VerbReader r;
    VerbHeaderInfo info{};
    // The length is capped at 0xFFFFFFFF instead of merely cast: 0x100000010 bytes would otherwise
    // be taken for 16.
    if (verb == nullptr || verbLen < VB_HDR_LEN ||
        vrCheckHeader(verb, verbLen, verbLen > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)verbLen, &info) != VH_OK) {
        // The reader gives the reason of a header it cannot take.
        vrOpen(&r, verb, verb == nullptr ? 0 : verbLen, 0);
        if (reason != nullptr)
            *reason = r.error;
        return RC_PROTOCOL_ERROR;
    }
    // Code, length and kind are set before the body is decoded: decodeBody picks its case by the
    // kind, and keepHeaderOnly needs the other two when the body is refused.
    out->code = info.type;
    out->length = info.length;
    out->kind = kindOf(info.type, stream);
    int rc = decodeBody(&r, verb, verbLen, out);
    // An error noted in the reader counts even when the decoder returned 0, so a half-read body is
    // not handed out.
    if (rc == RC_PROTOCOL_ERROR || (rc == 0 && r.error != nullptr)) {
        if (reason != nullptr)
            *reason = r.error != nullptr ? r.error : "unreadable";
        keepHeaderOnly(out);
        return RC_PROTOCOL_ERROR;
    }
    // Only the attributes are unusable here. They are cleared, while the names, the management
    // class and the raw record stay, so the caller can still tell which object it was.
    if (rc == CU_RC_UNKNOWN_RECORD) {
        std::memset(&out->attr, 0, sizeof out->attr);
        return rc;
    }
    if (rc != 0) // the option object's failure
        keepHeaderOnly(out);
    return rc;
}

int cuGetRestoreVerb(SessionObject* sess, CuStream stream, CuRestVerb* out)
{
    // The stream is checked here because kindOf takes any value other than CU_STREAM_QUERY for the
    // no-query stream.
    if (sess == nullptr || out == nullptr || (stream != CU_STREAM_QUERY && stream != CU_STREAM_NOQUERY))
        return RC_INVALID_PARM;
    u8* buf = sess->sessGetBufferP(sess);
    if (int rc = sess->sessRecvVerb(sess, buf)) {
        // A failed receive leaves a cleared result, not the previous verb; after RC_INVALID_PARM,
        // by contrast, *out is not touched.
        std::memset(out, 0, sizeof *out);
        return rc;
    }
    const char* why = nullptr;
    int rc = cuDecodeRestoreVerb(buf, sessGetVerbBufferSize(sess), stream, out, &why);
    if (rc == RC_PROTOCOL_ERROR) {
        // The code survives a refused body and can be named here; it is 0 when the header itself
        // was refused.
        trLogPrintf(TR_POS, TR_SESSION, "cuGetRestoreVerb(): malformed verb %u from the server: %s.\n",
                    (unsigned)out->code, why != nullptr ? why : "unreadable");
        trLogVerb(TR_POS, TR_VERBINFO, buf);
        return rc;
    }
    if (Trace[TR_VERBINFO]) {
        switch (out->kind) {
        case CU_RV_BEGINOBJDATA:
        case CU_RV_ENDOBJDATA:
            trPrintf(TR_POS, "cuGetRestoreVerb(): %s, object %u.%u, status %u.\n", SessVerbType(out->code),
                     (unsigned)pkGet64Hi(out->objId), (unsigned)pkGet64Lo(out->objId), (unsigned)out->status);
            break;
        case CU_RV_BACKINSNORM:
        case CU_RV_MEDIAMOUNT:
            trPrintf(TR_POS, "cuGetRestoreVerb(): %s, '%s%s'.\n", SessVerbType(out->code), out->hl, out->ll);
            break;
        case CU_RV_ENDNOQUERYRESTORE:
            trPrintf(TR_POS, "cuGetRestoreVerb(): EndNoQueryRestore, code %u.\n", (unsigned)out->serverCode);
            break;
        // Such a verb is returned with 0, so callers must look at the kind and not only at the
        // return code.
        case CU_RV_OTHER:
            trPrintf(TR_POS, "cuGetRestoreVerb(): verb %u does not belong to the stream.\n", (unsigned)out->code);
            break;
        // The remaining kinds, among them data, Confirm and EndTxn, get no trace line here.
        default:
            break;
        }
    }
    return rc;
}
