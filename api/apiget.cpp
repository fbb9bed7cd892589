// Getting object data: the request verb (ObjRtrv, ObjRtrvPartial), the
// stream reader that finds an object and hands its bytes to the caller's
// buffers with the lead and block headers stripped and compressed data
// expanded, and the five get calls.
#include "api/apiget.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "protocol/cutxn.h"
#include "protocol/lzw.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "protocol/verbreader.h"
#include "runtime/bvtmem.h"
#include "runtime/trace.h"
#include "runtime/trinstr.h"
#include "runtime/util.h"

namespace {

constexpr u8 STREAM_VERSION = 2;
// One byte that is not interpreted here, then the block's data length as two four-byte halves (1 +
// 4 + 4).
constexpr u32 BLOCK_HEADER_LEN = 9;
constexpr u16 EXPAND_BITS = 16;
constexpr u8 REPOS_BACKUP = 11;
constexpr u8 REPOS_ARCHIVE = 10;
constexpr u8 WIRE_MOUNT_WAIT = 2;
constexpr u8 WIRE_NO_MOUNT_WAIT = 1;
constexpr u8 SERVER_FUNC_PARTIAL = 3;
constexpr int MSG_OBJRTRV_SEND_FAILED = 20129;

void defaultPause() { sleep(1); }
// Process-wide hook that whileMountWait calls between two tries; it runs in the caller's thread,
// so the default blocks the API call for a second each time.
void (*g_mountWaitPause)() = defaultPause;

// The verb in buf: its code, header length and payload (behind the header).
struct VerbView {
    // The payload pointer belongs to the receive buffer and holds only until the next verb is
    // received into it.
    u32 code;
    u32 headerLen;
    u32 length;
    const u8* payload;
    u32 payloadLen;
};

// The header length is taken from the verb itself, so normal and extended headers go through the
// same path. The view is filled completely only when 0 is returned.
int viewVerb(const GetSource* src, VerbView* v)
{
    VerbReader r;
    if (int rc = vrOpen(&r, src->buf, src->bufSize, vrHeaderLen(src->buf)))
        return rc;
    v->code = r.type;
    v->headerLen = r.headerLen;
    v->length = r.length;
    return vrVarArea(&r, &v->payload, &v->payloadLen);
}

// An EndTxn of the stream: 121 for a commit or reason 5, 9 (stream kept)
// while the server waits for a volume under mount wait, else the reason.
int endTxn(GetInfo* g, const GetSource* src)
{
    u8 vote = 0, reason = 0;
    if (int rc = cuReadEndTxn(src->buf, src->bufSize, &vote, &reason))
        return rc;
    // This test must come before streamOpen is cleared: with the flag still set, a repeated search
    // or read goes on receiving, and bvtEndGetData still flushes the stream.
    if (vote == CU_VOTE_ABORT && reason == API_RC_MOUNT_WAIT && g->mountWait)
        return API_RC_MOUNT_WAIT; // the stream goes on once the volume is there
    g->streamOpen = 0;
    if (vote != CU_VOTE_ABORT)
        return RC_FINISHED;
    if (Trace[TR_API])
        trPrintf(TR_POS, "Server aborted transaction. Reason code: %d\n", reason);
    if (reason == API_REASON_NO_MATCH)
        return RC_FINISHED;
    // An abort without a reason must not come out as 0, which callers take for success. Vote abort
    // with reason 0 gives RC_PROTOCOL_ERROR, with reason 5 RC_FINISHED, and with any other reason
    // the number itself.
    return reason != 0 ? reason : RC_PROTOCOL_ERROR;
}

int unexpected(const GetSource* src)
{
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "get: unexpected verb in the object stream\n");
    trLogVerb(TR_POS, TR_TXN, src->buf);
    return RC_UNEXPECTED;
}

int confirm(const GetSource* src)
{
    int rc = src->confirmResp(src->ctx);
    if (rc != 0 && (Trace[TR_GENERAL] || Trace[TR_TXN]))
        trPrintf(TR_POS, "get: the reply to Confirm failed, rc = %d\n", rc);
    return 0; // the stream goes on; a lost session shows at the next receive
}

// ApiWrite: strips the lead and block headers from n source bytes and
// copies the rest into the caller's buffer. *used: bytes of src taken.
// 0 when all were taken, 2200 when the buffer filled first, 150 for a
// stream version other than 2.
int apiWrite(GetInfo* g, DataBlk* d, const u8* src, u32 n, u32* used)
{
    u32 pos = 0;
    while (pos < n) {
        if (!g->leadSeen) {
            g->streamVersion = src[pos++];
            if (g->streamVersion != STREAM_VERSION) {
                if (Trace[TR_API])
                    trPrintf(TR_POS, "ApiWrite: unknown structured data type (%d)\n", g->streamVersion);
                *used = pos;
                return RC_BAD_STREAM;
            }
            g->leadSeen = 1;
            continue;
        }
        if (!g->blockKnown) {
            // A header may be split between two inputs. If only 4 bytes are left in this one,
            // headerCount stays at 4 and the next call takes the other 5 before the length is
            // worked out.
            u32 take = std::min<u32>(BLOCK_HEADER_LEN - g->headerCount, n - pos);
            std::memcpy(g->header + g->headerCount, src + pos, take);
            g->headerCount = static_cast<u16>(g->headerCount + take);
            pos += take;
            if (g->headerCount == BLOCK_HEADER_LEN) {
                // The high half comes first: halves of 0 and 512 give 512 bytes, halves of 1 and 0
                // give 4294967296. A block of length 0 leaves blockKnown at 0, so the following
                // byte is read as the start of another header.
                g->remaining = (static_cast<u64>(GetFour(g->header + 1)) << 32) | GetFour(g->header + 5);
                g->blockKnown = g->remaining != 0 ? 1 : 0;
                g->headerCount = 0;
            }
            continue;
        }
        // The room is tested only when a data byte is waiting. Lead and headers are therefore
        // consumed even with a full buffer, and data that ends exactly at the buffer's end returns
        // 0, not 2200.
        const u32 room = d->bufferLen - d->numBytes;
        if (room == 0) {
            *used = pos;
            return API_RC_MORE_DATA;
        }
        u64 avail = std::min<u64>(n - pos, g->remaining);
        // The copy is bounded by input, block and buffer. With 1000 bytes of input, 300 left in
        // the block and room for 200, it takes 200, keeps remaining at 100, and the next round
        // returns API_RC_MORE_DATA.
        u32 take = static_cast<u32>(std::min<u64>(avail, room));
        std::memcpy(d->bufferPtr + d->numBytes, src + pos, take);
        d->numBytes += take;
        pos += take;
        g->remaining -= take;
        if (g->remaining == 0)
            g->blockKnown = 0; // the next byte begins a new block header
    }
    *used = pos;
    return 0;
}

// Delivers pending bytes of a source (src + *pos up to len).
int deliver(GetInfo* g, DataBlk* d, const u8* src, u32 len, u32* pos)
{
    u32 used = 0;
    int rc = apiWrite(g, d, src + *pos, len - *pos, &used);
    *pos += used;
    return rc;
}

// On failure, whatever was allocated stays in GetInfo; apiGetRead sees the error code and releases
// it through apiGetReleaseObject.
int startExpander(GetInfo* g, const GetSource* src)
{
    if (Trace[TR_API])
        trPrintf(TR_POS, "Expanding file while restoring\n");
    g->exp = cmNewExpansion();
    g->outSize = src->extended ? API_EXT_EXPAND_BUFFER : API_EXPAND_BUFFER;
    g->outBuf = static_cast<u8*>(BVT_CALLOC(1, g->outSize));
    if (g->exp == nullptr || g->outBuf == nullptr)
        return RC_NO_MEMORY;
    return cmInitExpand(g->exp, EXPAND_BITS);
}

// One expander step on the current input (null: the end of the stream).
int expandStep(GetInfo* g, const u8* in, u32 inLen)
{
    u32 produced = 0, status = 0;
    int rc = cmExpandData(g->exp, in, inLen, g->outBuf, g->outSize, &produced, &status);
    g->expStatus = status;
    if (rc == 0) {
        if (status == CM_STATUS_OUTPUT_READY) {
            g->outLen = produced;
            g->outPos = 0;
            // A full output buffer does not mean the input is used up. The next step passes the
            // same pointer and length again, so the expander itself has to keep its place in the
            // input. At the end of the stream there is no input, and readObject repeats the null
            // call until drained is set.
            g->inputPending = in != nullptr ? 1 : 0;
        } else {
            g->inputPending = 0;
        }
        return 0;
    }
    g->inputPending = 0;
    if (rc == RC_FINISHED) {
        g->outLen = produced;
        g->outPos = 0;
        g->drained = 1;
        return 0;
    }
    if (rc == CM_RC_NOT_COMPRESSED) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "Assumed compressed file not compressed\nRestoring file data without expanding\n");
        // From here the object takes the uncompressed branch of readObject. The expander object
        // remains until the release, but the end-of-stream step is skipped because compressed is
        // now 0.
        g->compressed = 0;
        AN_FREE(g->outBuf);
        g->outBuf = nullptr;
        g->outLen = g->outPos = 0;
        g->payloadPos = 0; // the verb's payload goes over as it is
        return 0;
    }
    if (rc == CM_RC_TOO_MANY_BITS && Trace[TR_API])
        trPrintf(TR_POS, "File was compressed with more LZW bits than this\nexpander could handle.\n");
    // 130, corrupt data (150) or any other failure ends the object.
    return rc;
}

// The object's end once its data is all delivered: EndObjData's status.
int objectEnd(GetInfo* g)
{
    apiGetReleaseObject(g);
    if (g->endStatus == 0 || g->endStatus == API_REASON_NO_MATCH)
        return RC_FINISHED;
    if (Trace[TR_API])
        trPrintf(TR_POS, "Server aborted sub-transaction. Reason code: %d\n", g->endStatus);
    return g->endStatus;
}

// Each round does the first thing that is possible: deliver expanded output, expand waiting input,
// deliver raw payload, finish the object, or receive a verb. This order keeps the bytes in
// sequence and ensures a verb is not overwritten before it has been used up. All progress is in
// GetInfo, so after 2200 or a mount wait the next call carries on where this one stopped.
int readObject(GetInfo* g, const GetSource* src, DataBlk* d)
{
    for (;;) {
        int rc = 0;
        if (g->outPos < g->outLen) {
            if ((rc = deliver(g, d, g->outBuf, g->outLen, &g->outPos)) != 0)
                return rc;
            continue;
        }
        if (g->compressed && g->inputPending) {
            if ((rc = expandStep(g, g->payload, g->payloadLen)) != 0)
                return rc;
            continue;
        }
        if (!g->compressed && g->payloadPos < g->payloadLen) {
            if ((rc = deliver(g, d, g->payload, g->payloadLen, &g->payloadPos)) != 0)
                return rc;
            continue;
        }
        if (g->endSeen) {
            // The end verb does not end a compressed object by itself: the expander may still hold
            // data, which null input draws out. Each piece is delivered at the top of the loop
            // before the next is asked for.
            if (g->compressed && g->exp != nullptr && !g->drained) {
                if ((rc = expandStep(g, nullptr, 0)) != 0)
                    return rc;
                continue;
            }
            return objectEnd(g);
        }
        // With the buffer full and nothing pending, the call returns without waiting for the
        // server. An object that exactly fills the buffer therefore gives 2200 first, and
        // RC_FINISHED with no bytes on the next call.
        if (d->numBytes == d->bufferLen)
            return API_RC_MORE_DATA;

        // The old payload lies in the buffer that the receive is about to fill, so the reference
        // is dropped first; a failed receive then leaves no stale bytes to deliver.
        g->payload = nullptr;
        g->payloadLen = g->payloadPos = 0;
        if ((rc = src->recvVerb(src->ctx, src->buf)) != 0) {
            if (Trace[TR_API])
                trPrintf(TR_POS, "sessRecvVerb received rc = %d\n", rc);
            return rc;
        }
        VerbView v{};
        if ((rc = viewVerb(src, &v)) != 0)
            return rc;
        g->pendingCode = v.code;
        switch (v.code) {
        case VB_DATA:
        case VB_EXTENDED_DATA: {
            u32 skip = 0;
            // Only the object's first data verb starts with the compression byte. A first payload
            // of 100 bytes yields 99 bytes of data; clearing firstVerb keeps the following verbs
            // from losing a byte. Any nonzero value means compressed.
            if (g->firstVerb) {
                if (v.payloadLen == 0)
                    return RC_PROTOCOL_ERROR; // the compression byte is missing
                skip = 1;
                g->compressed = static_cast<i8>(v.payload[0]) != 0 ? 1 : 0;
                g->firstVerb = 0;
                if (g->compressed && (rc = startExpander(g, src)) != 0)
                    return rc;
            }
            g->payload = v.payload + skip;
            g->payloadLen = v.payloadLen - skip;
            if (g->compressed)
                g->inputPending = g->payloadLen > 0 ? 1 : 0;
            continue;
        }
        // Partial data carries no compression byte, lead or block header. The state is preset as
        // if both headers had been read and the block were as long as the payload, so apiWrite
        // copies it unchanged. This is done anew for each such verb, because blockKnown falls back
        // to 0 when the payload is used up.
        case VB_PARTIALOBJDATA:
            g->firstVerb = 0;
            g->compressed = 0;
            g->leadSeen = 1;
            g->blockKnown = 1;
            g->headerCount = 0;
            g->remaining = v.payloadLen;
            g->payload = v.payload;
            g->payloadLen = v.payloadLen;
            continue;
        case VB_CONFIRM:
            confirm(src);
            continue;
        // The status byte at offset 12 is only stored here. The loop goes round again so that the
        // expander can be emptied before objectEnd reports the status.
        case VB_ENDOBJDATA: {
            VerbReader r;
            if ((rc = vrOpen(&r, src->buf, src->bufSize, ENDOBJDATA_LEN)) != 0 || (rc = vrSeek(&r, 12)) != 0 ||
                (rc = vrGetU8(&r, &g->endStatus)) != 0)
                return rc;
            g->endSeen = 1;
            continue;
        }
        case VB_ENDTXN:
            return endTxn(g, src);
        default: return unexpected(src);
        }
    }
}

} // namespace

// Null restores the default pause. The setting applies to the waits of all sessions, not to one
// handle.
void apiSetMountWaitPause(void (*pause)()) { g_mountWaitPause = pause != nullptr ? pause : defaultPause; }

// Moves forward through the stream until the BeginObjData of the wanted object, leaving its data
// verbs for apiGetRead. Objects passed over are lost: with A, B, C in the stream, asking for C
// drops A and B, and asking for A afterwards runs on to the EndTxn. A closed stream gives
// RC_FINISHED without a receive.
int apiGetSearch(GetInfo* g, const GetSource* src, const ObjectId* id)
{
    if (!g->streamOpen)
        return RC_FINISHED;
    for (;;) {
        if (int rc = src->recvVerb(src->ctx, src->buf)) {
            if (Trace[TR_API])
                trPrintf(TR_POS, "sessRecvVerb received rc = %d\n", rc);
            return rc;
        }
        VerbView v{};
        if (int rc = viewVerb(src, &v))
            return rc;
        switch (v.code) {
        case VB_BEGINOBJDATA: {
            VerbReader r;
            u32 hi = 0, lo = 0;
            if (int rc = vrOpen(&r, src->buf, src->bufSize, BEGINOBJDATA_LEN); rc != 0 || vrGetU32(&r, &hi) != 0 ||
                                                                                vrGetU32(&r, &lo) != 0)
                return RC_PROTOCOL_ERROR;
            if (hi == id->hi && lo == id->lo)
                return 0;
            continue;
        }
        // This also discards what is left of an object the caller stopped reading early.
        case VB_DATA:
        case VB_EXTENDED_DATA:
        case VB_ENDOBJDATA: continue; // of an object not asked for
        case VB_CONFIRM: confirm(src); continue;
        case VB_ENDTXN: return endTxn(g, src);
        default: return unexpected(src);
        }
    }
}

// Frees only the expander and its output buffer and clears both pointers, so it may be called
// repeatedly. The stream flags and doneRc stay, and the GetInfo remains usable.
void apiGetReleaseObject(GetInfo* g)
{
    if (g->exp != nullptr) {
        cmDeleteExpansion(g->exp);
        g->exp = nullptr;
    }
    AN_FREE(g->outBuf);
    g->outBuf = nullptr;
    g->outLen = g->outPos = 0;
}

void apiGetInitObject(GetInfo* g)
{
    // The release must come before the memset, which would otherwise wipe the only pointers to the
    // expander and its buffer. streamOpen and mountWait belong to the whole transaction, not to
    // the object, and are carried across.
    apiGetReleaseObject(g);
    const u32 open = g->streamOpen, wait = g->mountWait;
    std::memset(g, 0, sizeof *g);
    g->streamOpen = open;
    g->mountWait = wait;
    g->firstVerb = 1;
    g->expStatus = 1;
}

// The final code of an object is kept in doneRc, so calls after the end or after an error return
// it again without touching the stream, which may already be at the next object. 2200 is not kept,
// nor is a mount wait when waiting was asked for, since reading goes on after them.
int apiGetRead(GetInfo* g, const GetSource* src, DataBlk* data)
{
    if (g->doneRc != 0)
        return g->doneRc;
    int rc = readObject(g, src, data);
    if (rc != API_RC_MORE_DATA && !(rc == API_RC_MOUNT_WAIT && g->mountWait))
        g->doneRc = rc;
    // After 2200 or a mount wait the expander is still needed for the rest of the object. On an
    // error it is freed at once, because doneRc prevents further reading.
    if (rc != API_RC_MORE_DATA && rc != RC_FINISHED && rc != API_RC_MOUNT_WAIT)
        apiGetReleaseObject(g);
    return rc;
}

void apiFreeGetInfo(GetInfo* g)
{
    if (g == nullptr)
        return;
    apiGetReleaseObject(g);
    AN_FREE(g);
}

// ---- The calls ----

namespace {

// The two adapters below give the stream reader its callbacks; ctx must be the SessionObject that
// sourceOf stored.
int sessRecv(void* ctx, u8* buf)
{
    auto* sess = static_cast<SessionObject*>(ctx);
    return sess->sessRecvVerb(sess, buf);
}

int sessConfirm(void* ctx) { return cuConfirmResp(static_cast<SessionObject*>(ctx), CU_REPLY_GO_ON); }

// Built afresh for each API call. The buffer is borrowed from the session, the same one ApiObjRtrv
// builds its request in, and is not freed here.
GetSource sourceOf(SessionObject* sess)
{
    GetSource s{};
    s.recvVerb = sessRecv;
    s.confirmResp = sessConfirm;
    s.ctx = sess;
    s.buf = sess->sessGetBufferP(sess);
    s.bufSize = sessGetVerbBufferSize(sess);
    s.extended = sess->sessGetBool(sess, SESS_EXTENDED_VERBS);
    return s;
}

const char* repositoryName(u8 r)
{
    switch (r) {
    case 11: return "BACKUP";
    case 10: return "ARCHIVE";
    case 13: return "DISASTERBACKUP";
    case 12: return "ANYMATCH";
    case 1: return "ALL";
    default: return "???";
    }
}

// Builds the request in the session's own buffer: the fixed part, then one entry per object. An
// entry starts with the 8-byte object id; with ranges, 8 bytes of offset and 8 of length follow.
// The ranges array must have as many elements as ids.
int ApiObjRtrv(SessionObject* sess, const ObjectId* ids, u32 count, u8 repository, u32 mountWait,
               const PartialObjectRange* ranges)
{
    if (ranges != nullptr && !sess->sessTestFuncMap(sess, SERVER_FUNC_PARTIAL)) {
        trNlsLogPrintf(TR_POS, TR_API, MSG_OBJRTRV_SEND_FAILED, API_RC_NO_PARTIAL);
        return API_RC_NO_PARTIAL;
    }
    if (Trace[TR_API])
        trPrintf(TR_POS, "ObjRtrv: %u objects from %s, mount wait %s\n", count, repositoryName(repository),
                 mountWait == 1 ? "true" : "false");
    const u32 entry = ranges != nullptr ? OBJRTRVPARTIAL_ENTRY : OBJRTRV_ENTRY;
    const u32 total = OBJRTRV_FIXED + entry * count;
    // The total goes into a two-byte length field and must also fit the session's buffer, so it is
    // checked before the first byte is written.
    if (total > VB_MAX_NORMAL_LEN || total > sessGetVerbBufferSize(sess))
        return RC_TEXT_TOO_LONG;
    u8* buf = sess->sessGetBufferP(sess);
    std::memset(buf, 0, OBJRTRV_FIXED);
    SetTwo(buf, static_cast<u16>(total));
    buf[2] = ranges != nullptr ? VB_OBJRTRVPARTIAL : VB_OBJRTRV;
    buf[3] = VB_MAGIC;
    buf[4] = repository;
    buf[5] = mountWait != 0 ? WIRE_MOUNT_WAIT : WIRE_NO_MOUNT_WAIT;
    SetTwo(buf + 6, 0);
    SetTwo(buf + 8, static_cast<u16>(entry * count));
    u8* p = buf + OBJRTRV_FIXED;
    for (u32 i = 0; i < count; ++i, p += entry) {
        SetFour(p, ids[i].hi);
        SetFour(p + 4, ids[i].lo);
        if (ranges == nullptr)
            continue;
        const PartialObjectRange& r = ranges[i];
        // The offset is joined to 64 bits so that a carry from the addition reaches the high half.
        // A range of offset 0 and length 100 is sent with offset API_LEAD_OFFSET and length 100; a
        // range whose four fields are all zero is sent as zeros, without the shift.
        u64 off = (static_cast<u64>(r.offsetHi) << 32) | r.offsetLo;
        if (r.offsetHi != 0 || r.offsetLo != 0 || r.lengthHi != 0 || r.lengthLo != 0)
            off += API_LEAD_OFFSET; // the compression byte and the lead come first in the stored object
        SetFour(p + 8, static_cast<u32>(off >> 32));
        SetFour(p + 12, static_cast<u32>(off));
        SetFour(p + 16, r.lengthHi);
        SetFour(p + 20, r.lengthLo);
    }
    // Not flushed: the first receive of the stream sends it on.
    int rc = sess->sessSendVerb(sess, buf);
    if (rc != 0)
        trNlsLogPrintf(TR_POS, TR_API, MSG_OBJRTRV_SEND_FAILED, rc);
    return rc;
}

// While the server waits for a volume under mount wait, the read is
// repeated, a pause apart, at most API_MOUNT_WAIT_TRIES times.
template <typename Fn>
int whileMountWait(const GetInfo* g, Fn fn)
{
    int rc = fn();
    for (u32 tries = 0; rc == API_RC_MOUNT_WAIT && g->mountWait && tries < API_MOUNT_WAIT_TRIES; ++tries) {
        g_mountWaitPause();
        rc = fn();
    }
    return rc;
}

} // namespace

// Sends the request for all objects in one transaction and sets up the GetInfo that the other get
// calls share through the session block. No object data is read here. Only the path that succeeds
// reaches anFinishStateMachine.
extern "C" int bvtBeginGetData(u32 handle, u32 mountWait, u32 getType, GetList* list)
{
    static const char* const kName = "bvtBeginGetData";
    if (int rc = anTraceEntry(TR_POS, TR_API, kName,
                              "%s ENTRY: bvtHandle=%d getType=%d mountWait: %d NumOfObjects=%d\n", kName,
                              static_cast<int>(handle), static_cast<int>(getType), static_cast<int>(mountWait),
                              list != nullptr ? static_cast<int>(list->numObjId) : 0))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (list == nullptr)
        return anTraceExit(TR_POS, kName, API_RC_NO_LIST);
    // The version decides both the limit on the number of ids and whether partialObjData is used;
    // with the other versions that field is ignored.
    const bool ranges = list->version == BVT_GETLIST_POR_VERSION;
    const u32 max = ranges ? BVT_GETLIST_POR_MAX : BVT_GETLIST_MAX;
    if (list->numObjId > max) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtBeginGetData: %snumObjId (%u) exceeds the max (%u).\n",
                     ranges ? "bvtGetListPORVer " : "", list->numObjId, max);
        return anTraceExit(TR_POS, kName, API_RC_TOO_MANY_IDS);
    }
    if (int rc = anRunStateMachine(anchor, evBeginGetData))
        return anTraceExit(TR_POS, kName, rc);
    if (Trace[TR_INSTR_API])
        trPrintInstrAPI(7);
    SessionBlock* sb = anchor->sessBlock;
    SessionObject* sess = sb->sess;
    if (int rc = CheckSession(sess, 1))
        return anTraceExit(TR_POS, kName, rc);
    if (list->version != 1 && list->version != 2 && !ranges)
        return anTraceExit(TR_POS, kName, API_RC_BAD_VERSION);
    if (list->objId == nullptr || list->numObjId == 0 || (ranges && list->partialObjData == nullptr))
        return anTraceExit(TR_POS, kName, API_RC_NO_LIST);
    // Checked before the transaction begins, so that a refusal leaves none open at the server.
    if (ranges && !sess->sessTestFuncMap(sess, SERVER_FUNC_PARTIAL)) {
        trNlsLogPrintf(TR_POS, TR_API, MSG_OBJRTRV_SEND_FAILED, API_RC_NO_PARTIAL);
        return anTraceExit(TR_POS, kName, API_RC_NO_PARTIAL);
    }
    if (int rc = cuBeginTxn(sess)) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtBeginRestore: BeginTxn received rc = %d\n", rc);
        return anTraceExit(TR_POS, kName, rc);
    }
    // Any getType other than BVT_GET_BACKUP is sent as an archive request.
    if (int rc = ApiObjRtrv(sess, list->objId, list->numObjId, getType == BVT_GET_BACKUP ? REPOS_BACKUP : REPOS_ARCHIVE,
                            mountWait, ranges ? list->partialObjData : nullptr)) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtBeginGetData: ApiObjRtrv received rc = %d\n", rc);
        return anTraceExit(TR_POS, kName, rc);
    }
    // Replaces state left from an earlier transaction. The zeroed structure is not yet ready for
    // an object; apiGetInitObject prepares it once bvtGetObj has found one.
    apiFreeGetInfo(sb->getInfo);
    sb->getInfo = static_cast<GetInfo*>(BVT_CALLOC(1, sizeof(GetInfo)));
    if (sb->getInfo == nullptr)
        return anTraceExit(TR_POS, kName, RC_NO_MEMORY);
    sb->getInfo->streamOpen = 1;
    sb->getInfo->mountWait = mountWait != 0 ? 1 : 0;
    return anTraceExit(TR_POS, kName, anFinishStateMachine(anchor));
}

// Positions the stream at the object and, if a usable buffer was given, fills it with the first
// data. The ids should be asked for in the order the server sends them, because the search only
// goes forward.
extern "C" int bvtGetObj(u32 handle, ObjectId* id, DataBlk* data)
{
    static const char* const kName = "bvtGetObj";
    if (int rc = anTraceEntry(TR_POS, TR_API, kName, "%s ENTRY: bvtHandle=%d objId:%lu %lu dataBlkPtr: %p\n", kName,
                              static_cast<int>(handle), id != nullptr ? static_cast<unsigned long>(id->hi) : 0ul,
                              id != nullptr ? static_cast<unsigned long>(id->lo) : 0ul, static_cast<void*>(data)))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evGetObj))
        return anTraceExit(TR_POS, kName, rc);
    if (Trace[TR_INSTR_API])
        trPrintInstrAPI(9);
    if (id == nullptr)
        return anTraceExit(TR_POS, kName, RC_INVALID_PARM);
    // Checked before the stream is read, so that a corrected call finds the object.
    if (data != nullptr && data->version != DATABLK_VERSION)
        return anTraceExit(TR_POS, kName, API_RC_BAD_VERSION);
    if (data != nullptr)
        data->numBytes = 0;
    SessionBlock* sb = anchor->sessBlock;
    GetInfo* g = sb->getInfo;
    if (g == nullptr)
        return anTraceExit(TR_POS, kName, API_RC_BAD_SEQUENCE);
    const GetSource src = sourceOf(sb->sess);
    int rc = whileMountWait(g, [&] { return apiGetSearch(g, &src, id); });
    if (rc != 0)
        return anTraceExit(TR_POS, kName, rc);
    // Only after a successful search, so that a failed one leaves the previous GetInfo state as it
    // was apart from streamOpen.
    apiGetInitObject(g);
    // Without a DataBlk, or with an empty buffer, this code stands: the object is found, nothing
    // has been read, and bvtGetData is to fetch the data.
    rc = API_RC_MORE_DATA;
    if (data != nullptr) {
        if (data->bufferLen > 0 && data->bufferPtr != nullptr)
            rc = whileMountWait(g, [&] {
                g->doneRc = 0;
                return apiGetRead(g, &src, data);
            });
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtGetObj: DataBlk.numBytes = %lu.\n", static_cast<unsigned long>(data->numBytes));
    }
    if (rc != API_RC_MORE_DATA && rc != RC_FINISHED)
        return anTraceExit(TR_POS, kName, rc);
    if (int frc = anFinishStateMachine(anchor))
        return anTraceExit(TR_POS, kName, frc);
    return anTraceExit(TR_POS, kName, rc);
}

// Delivers the next part of the object that bvtGetObj found. The DataBlk is checked before the
// handle is looked up, so a bad block is refused without a state change. numBytes starts at 0 on
// each call: the buffer is filled from its beginning, and the caller must have used the previous
// part.
extern "C" int bvtGetData(u32 handle, DataBlk* data)
{
    static const char* const kName = "bvtGetData";
    if (int rc = anTraceEntry(TR_POS, TR_API, kName, "%s ENTRY: bvtHandle=%d dataBlkPtr: %p\n", kName,
                              static_cast<int>(handle), static_cast<void*>(data)))
        return rc;
    if (data == nullptr)
        return anTraceExit(TR_POS, kName, API_RC_NO_DATABLK);
    if (data->version != DATABLK_VERSION)
        return anTraceExit(TR_POS, kName, API_RC_BAD_VERSION);
    if (data->bufferLen == 0)
        return anTraceExit(TR_POS, kName, API_RC_ZERO_BUFFER);
    if (data->bufferPtr == nullptr)
        return anTraceExit(TR_POS, kName, API_RC_NO_BUFFER);
    data->numBytes = 0;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evGetData))
        return anTraceExit(TR_POS, kName, rc);
    SessionBlock* sb = anchor->sessBlock;
    GetInfo* g = sb->getInfo;
    if (g == nullptr)
        return anTraceExit(TR_POS, kName, API_RC_BAD_SEQUENCE);
    const GetSource src = sourceOf(sb->sess);
    if (g->doneRc == API_RC_MOUNT_WAIT)
        g->doneRc = 0;
    // Read once, without whileMountWait: a mount wait goes straight back to the caller, who
    // decides when to call again.
    int rc = apiGetRead(g, &src, data);
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtGetData: DataBlk.numBytes = %lu.\n", static_cast<unsigned long>(data->numBytes));
    if (rc != API_RC_MORE_DATA && rc != RC_FINISHED)
        return anTraceExit(TR_POS, kName, rc);
    if (int frc = anFinishStateMachine(anchor))
        return anTraceExit(TR_POS, kName, frc);
    return anTraceExit(TR_POS, kName, rc);
}

// Ends one object but not the transaction. Unread verbs of the object stay in the stream, and the
// search of the next bvtGetObj skips them.
extern "C" int bvtEndGetObj(u32 handle)
{
    static const char* const kName = "bvtEndGetObj";
    if (int rc = anTraceEntry(TR_POS, TR_API, kName, "%s ENTRY: bvtHandle=%d \n", kName, static_cast<int>(handle)))
        return rc;
    if (Trace[TR_INSTR_API])
        trPrintInstrAPI(10);
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evEndGetObj))
        return anTraceExit(TR_POS, kName, rc);
    if (GetInfo* g = anchor->sessBlock->getInfo)
        apiGetReleaseObject(g);
    return anTraceExit(TR_POS, kName, anFinishStateMachine(anchor));
}

// Ends the transaction and gives up the GetInfo, after which a new bvtBeginGetData is needed.
extern "C" int bvtEndGetData(u32 handle)
{
    static const char* const kName = "bvtEndGetData";
    if (int rc = anTraceEntry(TR_POS, TR_API, kName, "%s ENTRY: bvtHandle=%d \n", kName, static_cast<int>(handle)))
        return rc;
    if (Trace[TR_INSTR_API])
        trPrintInstrAPI(8);
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evEndGetData))
        return anTraceExit(TR_POS, kName, rc);
    SessionBlock* sb = anchor->sessBlock;
    int rc = 0;
    if (GetInfo* g = sb->getInfo) {
        // streamOpen is still set if the server's EndTxn has not been read, as when the caller
        // stops before the last object. The rest is then flushed so that it is not taken for the
        // reply to a later request.
        if (g->streamOpen)
            rc = cuFlushServerStream(sb->sess);
        apiFreeGetInfo(g);
        sb->getInfo = nullptr;
    }
    // The state step is finished and the GetInfo freed even when the flush failed; the flush's
    // code is what the caller gets.
    anFinishStateMachine(anchor);
    return anTraceExit(TR_POS, kName, rc);
}
