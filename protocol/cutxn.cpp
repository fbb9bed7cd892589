// Transaction-frame verbs: BeginTxn, BeginTxnEnhanced, EndTxn, Confirm and
// the replies, the stream drains and the end-of-list rule.
#include "protocol/cutxn.h"

#include <cstdio>
#include <cstring>

#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/verbreader.h"
#include "runtime/bvtmem.h"
#include "runtime/hooks.h"
#include "runtime/optblock.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// Catalog messages of the transaction verbs.
constexpr int MSG_CONFIRM_SEND_FAILED = 20101;
constexpr int MSG_CONFIRM_RECV_FAILED = 20102;
constexpr int MSG_CONFIRM_WRONG_VERB = 20103;
constexpr int MSG_ENDTXN_WRONG_VERB = 20441;

// Sends a frame verb of the caller's small buffer, tracing it.
int sendFrame(SessionObject* sess, const u8* verb, const char* name)
{
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "%s(): sending %u bytes.\n", name, (unsigned)GetTwo(verb));
    int rc = sess->sessSendVerb(sess, verb);
    if (rc != 0 && Trace[TR_VERBINFO])
        trPrintf(TR_POS, "%s(): send failed, rc = %d.\n", name, rc);
    return rc;
}

// Sends a one-byte reply verb (length bytes, the reply at replyOff), tracing
// the reply under the caller's name.
int sendReply(SessionObject* sess, u16 length, u32 replyOff, u8 code, u8 reply, const char* name)
{
    u8 verb[CU_SMALL_VERB_SIZE];
    verb[replyOff] = reply;
    cuSetHeader(verb, length, code);
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "%s(): reply %u.\n", name, (unsigned)reply);
    return sendFrame(sess, verb, name);
}

// Receives one verb for a caller's small buffer of outSize bytes without
// touching the session's verb buffer. The verb is read whole (the stream
// stays in step) into scratch memory of the session buffer's size, then
// copied. A verb longer than outSize is a protocol error: the session sets
// its error flag and closes, as it does for a verb it cannot read, and
// *overLong is set. 0, 136, RC_NO_MEMORY or the receive rc.
int recvSmall(SessionObject* sess, u8* out, u32 outSize, const char* name, bool* overLong)
{
    *overLong = false;
    u32 size = sessGetVerbBufferSize(sess);
    u8* scratch = static_cast<u8*>(BVT_MALLOC(size));
    if (scratch == nullptr)
        return RC_NO_MEMORY;
    int rc = sess->sessRecvVerb(sess, scratch);
    if (rc == 0) {
        VerbHeaderInfo info{};
        if (vrCheckHeader(scratch, vrHeaderLen(scratch), outSize, &info) == VH_OK) {
            std::memcpy(out, scratch, info.length);
        } else {
            u32 length = scratch[2] == VB_CODE_EXTENDED ? GetFour(scratch + offsetof(ExtendedVerbHeader, extLength))
                                                        : GetTwo(scratch);
            trLogPrintf(TR_POS, TR_SESSION,
                        "%s(): the reply (verb %u, %u bytes) is longer than the %u bytes it may have; "
                        "the session is closed.\n",
                        name, (unsigned)cuVerbCode(scratch), (unsigned)length, (unsigned)outSize);
            trLogVerb(TR_POS, TR_VERBINFO, scratch);
            sess->sessSetUint8(sess, SESS_ERROR, 1);
            sess->sessClose(sess);
            *overLong = true;
            rc = RC_PROTOCOL_ERROR;
        }
    }
    BVT_FREE(scratch);
    return rc;
}

// Vote and reason of the EndTxn in buf; the reader keeps the reason of a failure.
int parseEndTxn(VerbReader* r, const u8* buf, u32 bufLen, u8* vote, u8* reason)
{
    u8 v = 0, why = 0;
    int rc = vrOpen(r, buf, bufLen, CU_ENDTXN_LEN);
    if (rc == 0)
        rc = vrSeek(r, CU_ENDTXN_VOTE);
    if (rc == 0)
        rc = vrGetU8(r, &v);
    if (rc == 0)
        rc = vrGetU8(r, &why);
    if (rc != 0)
        return rc;
    *vote = v;
    *reason = why;
    return 0;
}

// Takes the server's EndTxn out of the session's verb buffer.
int takeEndTxn(SessionObject* sess, const char* name, u8* vote, u8* reason)
{
    const u8* buf = sess->sessGetBufferP(sess);
    if (cuVerbCode(buf) != VB_ENDTXN)
        return cuUnexpectedVerb(buf, MSG_ENDTXN_WRONG_VERB);
    VerbReader r;
    u8 v = 0, why = 0;
    if (parseEndTxn(&r, buf, sessGetVerbBufferSize(sess), &v, &why) != 0)
        return cuMalformedVerb(name, &r);
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "%s(): server's EndTxn: vote %u, reason %u.\n", name, (unsigned)v, (unsigned)why);
    *vote = v;
    *reason = why;
    return 0;
}

// The busy delay of ENDTXNWAIT: a counting loop of that many iterations,
// then standard output is flushed. The counter is volatile so the loop is
// not optimised away.
void endTxnWait(SessionObject* sess)
{
    optionBlock* opts = sess->sessGetOptions(sess);
    if (opts == nullptr || opts->endTxnWait <= 0)
        return;
    volatile i32 counter = 0;
    for (i32 i = 0; i < opts->endTxnWait; ++i)
        counter = i;
    (void)counter;
    std::fflush(stdout);
}

} // namespace

// ---- Transaction verbs ----

int cuBeginTxn(SessionObject* sess)
{
    u8 verb[CU_SMALL_VERB_SIZE];
    cuSetHeader(verb, CU_BEGINTXN_LEN, VB_BEGINTXN);
    return sendFrame(sess, verb, "cuBeginTxn");
}

int cuBeginTxnEnhanced(SessionObject* sess, u64 byteCount)
{
    u8 verb[CU_BEGINTXNENHANCED_LEN];
    std::memset(verb, 0, sizeof verb);
    SetFour(verb + CU_BEGINTXNENHANCED_HIGH, pkGet64Hi(byteCount));
    SetFour(verb + CU_BEGINTXNENHANCED_LOW, pkGet64Lo(byteCount));
    cuSetHeader(verb, CU_BEGINTXNENHANCED_LEN, VB_BEGINTXNENHANCED);
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "cuBeginTxnEnhanced(): byte count %llu.\n", (unsigned long long)byteCount);
    return sendFrame(sess, verb, "cuBeginTxnEnhanced");
}

int cuEndTxn(SessionObject* sess, u8* vote, u8* reason)
{
    u8* buf = sess->sessGetBufferP(sess);
    std::memset(buf, 0, CU_ENDTXN_LEN);
    buf[CU_ENDTXN_VOTE] = *vote;
    buf[CU_ENDTXN_REASON] = *reason;
    cuSetHeader(buf, CU_ENDTXN_LEN, VB_ENDTXN);
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "cuEndTxn(): client's EndTxn: vote %u, reason %u.\n", (unsigned)*vote, (unsigned)*reason);
    if (int rc = sendFrame(sess, buf, "cuEndTxn"))
        return rc;
    endTxnWait(sess);
    return cuGetEndTxn(sess, vote, reason);
}

int cuGetEndTxn(SessionObject* sess, u8* vote, u8* reason)
{
    u8* buf = sess->sessGetBufferP(sess);
    if (int rc = sess->sessRecvVerb(sess, buf)) {
        if (Trace[TR_VERBINFO])
            trPrintf(TR_POS, "cuGetEndTxn(): receive failed, rc = %d.\n", rc);
        return rc;
    }
    return takeEndTxn(sess, "cuGetEndTxn", vote, reason);
}

int cuConfirm(SessionObject* sess)
{
    u8 verb[CU_SMALL_VERB_SIZE];
    cuSetHeader(verb, CU_CONFIRM_LEN, VB_CONFIRM);
    if (int rc = sendFrame(sess, verb, "cuConfirm")) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_CONFIRM_SEND_FAILED, rc);
        return rc;
    }
    bool overLong = false;
    if (int rc = recvSmall(sess, verb, sizeof verb, "cuConfirm", &overLong)) {
        if (!overLong)
            trNlsLogPrintf(TR_POS, TR_SESSION, MSG_CONFIRM_RECV_FAILED, rc);
        return rc;
    }
    if (cuVerbCode(verb) != VB_CONFIRMRESP)
        return cuUnexpectedVerb(verb, MSG_CONFIRM_WRONG_VERB);
    VerbReader r;
    u8 reply = 0;
    if (vrOpen(&r, verb, sizeof verb, CU_CONFIRMRESP_LEN) != 0 || vrSeek(&r, CU_CONFIRMRESP_REPLY) != 0 ||
        vrGetU8(&r, &reply) != 0)
        return cuMalformedVerb("cuConfirm", &r);
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "cuConfirm(): server's reply %u.\n", (unsigned)reply);
    return reply == CU_REPLY_GO_ON ? 0 : RC_CONFIRM_REFUSED;
}

int cuConfirmResp(SessionObject* sess, u8 reply)
{
    return sendReply(sess, CU_CONFIRMRESP_LEN, CU_CONFIRMRESP_REPLY, VB_CONFIRMRESP, reply, "cuConfirmResp");
}

int cuConfirmRespNum(SessionObject* sess, u8 reply, u16 count)
{
    u8 verb[CU_SMALL_VERB_SIZE];
    verb[CU_CONFIRMRESPNUM_REPLY] = reply;
    SetTwo(verb + CU_CONFIRMRESPNUM_COUNT, count);
    cuSetHeader(verb, CU_CONFIRMRESPNUM_LEN, VB_CONFIRMRESPNUM);
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "cuConfirmRespNum(): reply %u, count %u.\n", (unsigned)reply, (unsigned)count);
    return sendFrame(sess, verb, "cuConfirmRespNum");
}

int cuMediaMountResp(SessionObject* sess, u8 reply)
{
    return sendReply(sess, CU_MEDIAMOUNTRESP_LEN, CU_MEDIAMOUNTRESP_REPLY, VB_MEDIAMOUNTRESP, reply,
                     "cuMediaMountResp");
}

int cuEndTxnResp(SessionObject* sess, u8 vote, u8 reason)
{
    u8 verb[CU_SMALL_VERB_SIZE];
    verb[CU_ENDTXN_VOTE] = vote;
    verb[CU_ENDTXN_REASON] = reason;
    cuSetHeader(verb, CU_ENDTXN_LEN, VB_ENDTXNRESP);
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "cuEndTxnResp(): vote %u, reason %u.\n", (unsigned)vote, (unsigned)reason);
    return sendFrame(sess, verb, "cuEndTxnResp");
}

// ---- Stream drains ----

int cuFlushServerStream(SessionObject* sess)
{
    if (Trace[TR_SESSION])
        trPrintf(TR_POS, "cuFlushServerStream(): discarding the rest of the reply stream.\n");
    u8* buf = sess->sessGetBufferP(sess);
    for (;;) {
        if (int rc = sess->sessRecvVerb(sess, buf))
            return rc;
        u32 code = cuVerbCode(buf);
        if (code == VB_CONFIRM) {
            if (int rc = cuConfirmResp(sess, CU_REPLY_STOP))
                return rc;
        }
        SwitchProcess(0);
        if (code == VB_ENDTXN)
            return 0;
    }
}

int cuFlushServer(SessionObject* sess)
{
    if (Trace[TR_SESSION])
        trPrintf(TR_POS, "cuFlushServer(): discarding the rest of the restore stream.\n");
    u8* buf = sess->sessGetBufferP(sess);
    for (;;) {
        if (int rc = sess->sessRecvVerb(sess, buf))
            return rc;
        u32 code = cuVerbCode(buf);
        int rc = 0;
        if (code == VB_CONFIRM)
            rc = cuConfirmRespNum(sess, CU_REPLY_STOP, 0);
        else if (code == VB_MEDIAMOUNT && sess->sessGetBool(sess, SESS_MEDIA_WAIT))
            rc = cuMediaMountResp(sess, CU_REPLY_STOP);
        else if (code == VB_ENDTXN)
            rc = cuEndTxnResp(sess, CU_VOTE_ABORT, 0);
        if (rc != 0)
            return rc;
        SwitchProcess(0);
        if (code == VB_ENDNOQUERYRESTORE)
            return 0;
    }
}

// ---- Shared by the list readers ----

int cuReadEndTxn(const u8* buf, u32 bufLen, u8* vote, u8* reason)
{
    VerbReader r;
    return parseEndTxn(&r, buf, bufLen, vote, reason);
}

int cuListEnd(u8 vote, u8 reason, int logMsgNo)
{
    if (vote != CU_VOTE_ABORT)
        return RC_FINISHED;
    if (reason == 0) {
        // An abort without a reason would read as "one record read".
        trLogPrintf(TR_POS, TR_SESSION, "cuListEnd(): the server ended the list with an abort and no reason.\n");
        return RC_PROTOCOL_ERROR;
    }
    if (reason != RC_ABORT_NO_MATCH)
        trNlsLogPrintf(TR_POS, TR_SESSION, logMsgNo, (int)reason);
    return reason;
}
