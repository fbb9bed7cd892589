// The session object: creation and deletion with its pool, session data,
// verb buffer and communication object; the slot table; the state check of
// the life-cycle and verb operations; init, open, close and terminate; and
// the framing of verbs on the wire (send, receive with the header check,
// flush).
//
// Every failed transfer sets the error flag and closes the session (slot 5)
// before it returns, so a caller finds the session in sInit (or sTRANSERR
// after a state error). A received verb is never read past the verb buffer:
// its header is checked (magic, length against the header's size and the
// buffer) before a body byte is read.
#include "protocol/session.h"
#include "protocol/signon.h"

#include <sys/time.h>

#include <cstring>

#include "protocol/commobj.h"
#include "protocol/policy.h"
#include "protocol/pwfile.h"
#include "protocol/sessdata.h"
#include "protocol/tca.h"
#include "protocol/verbreader.h"
#include "runtime/bvtmem.h"
#include "runtime/llist.h"
#include "runtime/mempool.h"
#include "runtime/optblock.h"
#include "runtime/pssys.h"
#include "runtime/timer.h"
#include "runtime/trace.h"
#include "runtime/trinstr.h"
#include "runtime/util.h"
#include "unixware/pstcp.h"

namespace {

// Pool sizes in kilobytes: room for the session data, the verb buffer, the
// communication object and the texts, plus the pool's own margin.
constexpr u32 SESS_POOL_KB = 75;
// Has to grow together with SESS_LARGE_VERB_BUFFER_SIZE. Both pool sizes leave the same room
// beside the verb buffer: 1067 - 1024 and 75 - 32 are each 43 KB, less the 8 extra bytes of the
// buffer.
constexpr u32 SESS_LARGE_POOL_KB = 1067;

// Catalog messages of the session layer.
constexpr int MSG_INIT_START = 20001;
constexpr int MSG_INIT_END = 20006;
constexpr int MSG_OPEN_STATE = 20007;
constexpr int MSG_OPEN_START = 20009;
constexpr int MSG_OPEN_FAILED = 20010;
constexpr int MSG_OPENED = 20012;
constexpr int MSG_SIGNED_ON = 20022;
constexpr int MSG_RECV_STATE = 20023;
constexpr int MSG_RECV_HEADER_FAILED = 20024;
constexpr int MSG_RECV_BODY_FAILED = 20025;
constexpr int MSG_SEND_STATE = 20027;
constexpr int MSG_SEND_FAILED = 20028;
constexpr int MSG_FLUSH_STATE = 20030;
constexpr int MSG_FLUSH_FAILED = 20031;
constexpr int MSG_FLUSHED = 20032;
constexpr int MSG_CLOSE_STATE = 20033;
constexpr int MSG_SIGNOFF = 20034;
constexpr int MSG_CLOSE_FAILED = 20035;
constexpr int MSG_CLOSED = 20036;
constexpr int MSG_TERMINATE_STATE = 20037;
constexpr int MSG_TERMINATE_START = 20038;
constexpr int MSG_TERMINATE_END = 20040;
// Takes three texts: the operation, the old state and the new state.
constexpr int MSG_TRANSITION = 20051;
constexpr int MSG_INIT_STATE = 20052;
constexpr int MSG_RECV_COMM = 20761;
constexpr int MSG_RECV = 20762;
constexpr int MSG_RECV_HEADER_TRACE = 20763;
constexpr int MSG_RECV_BODY_TRACE = 20764;
constexpr int MSG_RECEIVED = 20765;
constexpr int MSG_SENDING = 20768;
constexpr int MSG_SENT_COMM = 20770;
constexpr int MSG_SENT = 20771;
constexpr int MSG_SEND_FAILED_COMM = 20772;
constexpr int MSG_SEND_FAILED_TRACE = 20773;

// The communication object's value that is the peer's address text.
constexpr u8 COMM_VALUE_PEER_ADDRESS = 3;


// The state for the tables: a state word outside 0 to 4 (attribute 32 can
// store any byte) counts as sTRANSERR, which only an init leaves.
u32 curState(const SessionObject* sess)
{
    // The clamp keeps the result usable as an index into sessTransition and sessStateNames, which
    // have five entries per row; a stored 9, for example, is read as 4.
    u32 s = sess->priv->state;
    return s < SESS_STATE_COUNT ? s : (u32)sTRANSERR;
}

// Refused transitions always go to the log, allowed ones only to the trace and only while session
// tracing is on. Both states index the name table, so they must be below SESS_STATE_COUNT.
void printTransition(const char* op, u32 from, u32 to, bool error)
{
    if (error)
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_TRANSITION, op, sessStateNames[from], sessStateNames[to]);
    else if (Trace[TR_SESSION])
        trNlsTracePoint(TR_POS, TR_SESSION, MSG_TRANSITION, op, sessStateNames[from], sessStateNames[to]);
}

// The state check of the life-cycle and verb operations. 0 with *next set,
// or 136 after the state became sTRANSERR (logged unless it already was).
int stateCheck(SessionObject* sess, SessEvent ev, const char* op, int stateMsg, u32* next)
{
    u32 cur = curState(sess);
    // The row is the event and the column the current state: an open in sInit gives sOpened, while
    // an open in sSignedOn gives sTRANSERR and is refused.
    u32 to = sessTransition[ev][cur];
    if (to != sTRANSERR) {
        *next = to;
        // The state itself is not changed on success. The caller stores the new one through
        // storeState once its work has gone far enough, so an operation that fails in between does
        // not advance the session.
        return 0;
    }
    if (cur == sTRANSERR) {
        // Looks redundant, but curState also reports sTRANSERR for an out-of-range word; this
        // store replaces such a word by the proper value.
        sess->priv->state = sTRANSERR;
        return RC_PROTOCOL_ERROR;
    }
    trNlsLogPrintf(TR_POS, TR_SESSION, stateMsg, sessStateNames[cur]);
    printTransition(op, cur, sTRANSERR, true);
    sess->priv->state = sTRANSERR;
    return RC_PROTOCOL_ERROR;
}

// The old state has to be read before the store, since the transition trace shows both.
void storeState(SessionObject* sess, const char* op, u32 next)
{
    u32 cur = curState(sess);
    sess->priv->state = next;
    printTransition(op, cur, next, false);
}

// The routine is optional; without one the phase is dropped.
void feedback(SessionObject* sess, u32 phase)
{
    if (sess->feedback != nullptr)
        sess->feedback(phase, sess->feedbackArg);
}

// Stamps the start of a wait on the peer and raises the waiting flag. Nothing here ends the wait:
// the transfer operation or failTransfer must clear the flag again. With noWaitTiming set, neither
// the time nor the flag is touched.
void startWait(SessionObject* sess)
{
    SessPrivData* d = sess->priv;
    if (d->noWaitTiming)
        return;
    struct timeval now;
    GetTod(&now);
    d->waitStartSec = now.tv_sec;
    d->waitStartUsec = now.tv_usec;
    d->waiting = 1;
}

// The session data holds the communication object as an offset from poolBase, not as a pointer, so
// the address is worked out at each use.
commObj* comm(SessionObject* sess)
{
    return static_cast<commObj*>(sessPoolAddr(sess, sess->priv->commObjOff));
}

// Fails a transfer: error flag, close through slot 5, the rc.
int failTransfer(SessionObject* sess, int rc)
{
    sess->priv->waiting = 0;
    // Must be set before the close. sessClose sends a SignOff only while the flag is clear, so
    // without it the close would write to the connection that just failed and could come back
    // here.
    sess->priv->errorFlag = 1;
    // The result of the close is dropped on purpose of the interface: the caller gets the rc of
    // the transfer that failed.
    sess->sessClose(sess);
    return rc;
}

// A header the receiver refuses: logged, then handled as a failed transfer.
int badHeader(SessionObject* sess, const u8* hdr)
{
    // Only the four common header bytes are logged. For an extended header the real length lies
    // further on, so the length shown here is not the one that was checked.
    trLogPrintf(TR_POS, TR_SESSION, "sessRecvVerb(): Invalid verb received.\n");
    trLogPrintf(TR_POS, TR_SESSION, "sessRecvVerb(): length=%04x, verb=%02x,magic=%02x\n", GetTwo(hdr), hdr[2],
                hdr[3]);
    return failTransfer(sess, RC_PROTOCOL_ERROR);
}

void releaseParts(SessionObject* sess, int pool)
{
    // Copes with a half-built session: the object, its data and the pool are tested separately.
    // The policy object and event cache are reached through pointers kept in the pool, so they
    // must be deleted before the pool is destroyed.
    if (sess != nullptr) {
        if (sess->priv != nullptr) {
            // Deletes ownPolicy and not policy, because sessSetPolicy may have put a caller's
            // object in the latter.
            delete_PolicyObject(sess->priv->ownPolicy);
            delete_LinkedList(sess->priv->eventCache);
        }
        BVT_FREE(sess);
    }
    // Handle 0 is valid; only negative values mean that no pool exists.
    if (pool >= 0)
        mpDestroy(pool);
}

} // namespace

// ---- Creation and deletion ----

SessionObject* new_SessionObject(optionBlock* options)
{
    if (options == nullptr)
        return nullptr;
    bool large = options->useExtendedDataVerb != 0;
    // A shared pool is requested only with passwordAccess set, and then if psGetpswdA returns 0 or
    // the agent is forced. sessNewpswdFI later looks at the resulting shmId when it decides
    // whether the agent is needed.
    bool shared = (psGetpswdA() == 0 || tcaGetForceAgent()) && options->passwordAccess != 0;
    int pool = psCreateSessionPool(large ? SESS_LARGE_POOL_KB : SESS_POOL_KB, shared ? 1 : 0);
    if (pool < 0)
        return nullptr;

    // The object comes from the heap and not from the pool. It must be zeroed: if the next
    // allocation fails, releaseParts relies on a null priv to skip the parts that do not exist
    // yet.
    auto* sess = static_cast<SessionObject*>(BVT_CALLOC(1, sizeof(SessionObject)));
    auto* priv = static_cast<SessPrivData*>(mpAlloc(pool, (i32)sizeof(SessPrivData)));
    if (sess == nullptr || priv == nullptr) {
        releaseParts(sess, pool);
        return nullptr;
    }
    sessPtrsInit(sess);
    // The pool base and priv must be in place before the setters and offset helpers below are
    // called, as they work on the session data and on offsets from this base.
    sess->poolBase = static_cast<u8*>(mpGetShmPoolAddr(pool));
    sess->priv = priv;
    // Must precede the first field store. The zeros also serve as "not set" marks, which the check
    // of clientPlatformOff further down depends on.
    std::memset(priv, 0, sizeof *priv);
    priv->poolHandle = pool;
    priv->shmId = mpGetShmPoolID(pool);

    priv->eventCache = new_LinkedList(StandardFreeDestructor);
    priv->state = sUninit;
    priv->options = options;
    priv->ownPolicy = new_PolicyObject(options);
    priv->policy = priv->ownPolicy;
    priv->signonKind = SESS_DEFAULT_SIGNON_KIND;
    priv->sessionType = SESS_DEFAULT_SESSION_TYPE;
    sessSetString(sess, SESS_CLIENT_PLATFORM, SESS_DEFAULT_CLIENT_PLATFORM);
    sessSetClientCapabilities(sess);

    u32 bufSize = large ? SESS_LARGE_VERB_BUFFER_SIZE : SESS_VERB_BUFFER_SIZE;
    void* buffer = mpAlloc(pool, (i32)bufSize);
    commObj* co = commNewCommMethod(pool, sess);
    // sessSetString returns nothing, so its success is read from the offset it should have filled:
    // still 0 means the platform text was not stored. The other parts are tested by pointer, and
    // one failure gives up the whole session.
    if (priv->eventCache == nullptr || priv->ownPolicy == nullptr || priv->clientPlatformOff == 0 ||
        buffer == nullptr || co == nullptr) {
        releaseParts(sess, pool);
        return nullptr;
    }
    priv->verbBufferOff = sessPoolOffset(sess, buffer);
    priv->verbBufferSize = bufSize;
    priv->commObjOff = sessPoolOffset(sess, co);

    // Comes last because it builds on the finished session data and may replace operation slots.
    // newTcaObj starts out null, so it is called only if the agent set-up has installed it.
    if (options->passwordAccess == 1) {
        sess->sessNewpswdFI(sess);
        if (priv->agentNeeded && sess->newTcaObj != nullptr)
            sess->newTcaObj(sess);
    }
    return sess;
}

void delete_SessionObject(SessionObject* sess)
{
    if (sess == nullptr)
        return;
    // Runs first, while the object, its data and the pool still exist. This function does not call
    // sessClose itself, so an open session should be closed beforehand.
    tcaReleaseSession(sess);
    int pool = sess->priv->poolHandle;
    releaseParts(sess, pool);
}

// Resets the slots to the local operations and clears the feedback routine. Calling it on a
// session in use therefore drops that routine, the password-file routine and agent slots installed
// since; poolBase and priv are left alone.
void sessPtrsInit(SessionObject* s)
{
    s->sessInit = sessInit;
    s->sessOpen = sessOpen;
    s->sessRecvVerb = sessRecvVerb;
    s->sessSendVerb = sessSendVerb;
    s->sessFlushVerb = sessFlushVerb;
    s->sessClose = sessClose;
    s->sessTerminate = sessTerminate;
    s->sessCacheEvent = sessCacheEvent;
    s->sessFlushEvent = sessFlushEvent;
    s->GetPassword = GetPassword;
    // Both password slots start with the same routine. sessNewpswdFI may replace slot 9, while
    // this one keeps the prompt for it to fall back on.
    s->GetPasswordPrompt = GetPassword;
    s->NegotiateSession = NegotiateSession;
    s->PasswordExpiredGenerate = PasswordExpiredGenerate;
    s->reopenHandler = nullptr;
    s->sessGetChar = sessGetChar;
    s->sessGetString = sessGetString;
    s->sessGetCharP = sessGetCharP;
    s->sessGetBool = sessGetBool;
    s->sessGetUint8 = sessGetUint8;
    s->sessGetUint16 = sessGetUint16;
    s->sessGetUint32 = sessGetUint32;
    s->sessGetDate = sessGetDate;
    s->sessGetVoid = sessGetVoid;
    s->sessGetSessKey = sessGetSessKey;
    s->sessGetServerPort = sessGetServerPort;
    s->sessGetBufferP = sessGetBufferP;
    s->sessGetClientUseP = sessGetClientUseP;
    s->sessGetCommt = sessGetCommt;
    s->sessGetCommAddrString = sessGetCommAddrString;
    s->sessSetOpenState = sessSetOpenState;
    s->sessSetClientUseP = sessSetClientUseP;
    s->sessSetString = sessSetString;
    s->sessSetBool = sessSetBool;
    s->sessSetUint8 = sessSetUint8;
    s->sessSetUint16 = sessSetUint16;
    s->sessSetUint32 = sessSetUint32;
    s->sessSetDate = sessSetDate;
    s->sessSetVoid = sessSetVoid;
    s->sessSetCommFuncVecIndx = sessSetCommFuncVecIndx;
    s->sessSetSessKey = sessSetSessKey;
    s->sessGetServerLevel = sessGetServerLevel;
    s->sessSetServerLevel = sessSetServerLevel;
    s->sessSetEventVector = sessSetEventVector;
    s->sessTestEventVector = sessTestEventVector;
    s->sessCopyFuncMap = sessCopyFuncMap;
    s->sessTestFuncMap = sessTestFuncMap;
    s->sessResetClientFuncMap = sessResetClientFuncMap;
    s->sessGetPasswordAddr = sessGetPasswordAddr;
    s->sessSetPassword = sessSetPassword;
    s->sessClearPassword = sessClearPassword;
    s->sessNewpswdFI = sessNewpswdFI;
    s->sessGetpswdFIp = sessGetpswdFIp;
    s->sessSetFeedBackRtn = sessSetFeedBackRtn;
    s->feedback = nullptr;
    s->feedbackArg = nullptr;
    s->sessTcpShutDown = sessTcpShutDown;
    s->sessFillSCBstartUp = sessFillSCBstartUp;
    s->sessFillSCBadmin = sessFillSCBadmin;
    s->sessFillSCBsignon = sessFillSCBsignon;
    s->sessFillSCBsignonE = sessFillSCBsignonE;
    s->sessFillSCBlastCall = sessFillSCBlastCall;
    s->sessIsOpened = sessIsOpened;
    s->sessIsInit = sessIsInit;
    s->sessIsSignedOn = sessIsSignedOn;
    s->sessIsUninit = sessIsUninit;
    s->sessIsTransErr = sessIsTransErr;
    s->sessGetPolicy = sessGetPolicy;
    s->sessSetPolicy = sessSetPolicy;
    s->SessVerbType = SessVerbType;
    s->SessSetVBXlate = SessSetVBXlate;
    s->sessGetOptions = sessGetOptions;
    s->newTcaObj = nullptr;
}

// ---- Life cycle ----

int sessInit(SessionObject* sess)
{
    u32 next = 0;
    // Allowed in sUninit and in sTRANSERR, so it is also the way to recover from a state error. A
    // second init in sInit is refused and itself leads to sTRANSERR.
    if (int rc = stateCheck(sess, SESS_EV_INIT, "sessInit", MSG_INIT_STATE, &next))
        return rc;
    trNlsTracePoint(TR_POS, TR_SESSION, MSG_INIT_START);
    SessPrivData* d = sess->priv;
    commObj* co = comm(sess);
    if (setCommInfo(co, sessGetOptions(sess), d->commMethod) != 0 && Trace[TR_SESSION])
        trPrintf(TR_POS, "Error returned from setCommInfo().\n");
    // The communication object gets its own copies before commLoad runs. A later change in the
    // session data does not reach it until it is copied again, as sessClose does with the error
    // flag.
    co->extendedVerbs = d->extendedVerbs;
    co->sessErrorFlag = d->errorFlag;
    int rc = co->commFunc.commLoad(co, d->commMethod);
    // A failed load leaves the state as it was, sUninit or sTRANSERR, and both allow another
    // sessInit.
    if (rc != 0) {
        trLogPrintf(TR_POS, TR_SESSION, "sessInit(): commLoad returned %d.\n", rc);
        d->errorFlag = 1;
        return rc;
    }
    d->errorFlag = 0;
    storeState(sess, "sessInit", next);
    trNlsTracePoint(TR_POS, TR_SESSION, MSG_INIT_END);
    return 0;
}

int sessOpen(SessionObject* sess)
{
    u32 next = 0;
    if (int rc = stateCheck(sess, SESS_EV_OPEN, "sessOpen", MSG_OPEN_STATE, &next))
        return rc;
    trNlsTracePoint(TR_POS, TR_SESSION, MSG_OPEN_START);
    SessPrivData* d = sess->priv;
    commObj* co = comm(sess);
    // Repeated here because a closed session can be opened again without another sessInit. A
    // failure is only traced; the result of commOpen decides.
    if (setCommInfo(co, sessGetOptions(sess), d->commMethod) != 0 && Trace[TR_SESSION])
        trPrintf(TR_POS, "Error returned from setCommInfo().\n");
    int rc = co->commFunc.commOpen(co);
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_OPEN_FAILED, rc);
        // The state is still sInit at this point, so sessClose only reports the idle phase and
        // returns, without a SignOff or commClose. The session can be opened again.
        sess->sessClose(sess);
        return rc;
    }
    storeState(sess, "sessOpen", next);
    trNlsTracePoint(TR_POS, TR_SESSION, MSG_OPENED);
    // The connection is up: signed on at the session level; the sign-on
    // verbs follow through slot 11.
    storeState(sess, "sessOpen", sessTransition[SESS_EV_SIGNEDON][next]);
    trNlsTracePoint(TR_POS, TR_SESSION, MSG_SIGNED_ON);
    // A flag left over from an earlier lost connection would make the next sessClose skip its
    // SignOff, so a successful open clears it.
    d->errorFlag = 0;
    return 0;
}

int sessClose(SessionObject* sess)
{
    u32 next = 0;
    if (int rc = stateCheck(sess, SESS_EV_CLOSE, "sessClose", MSG_CLOSE_STATE, &next))
        return rc;
    feedback(sess, SESS_FEEDBACK_IDLE);
    SessPrivData* d = sess->priv;
    u32 cur = curState(sess);
    // There is no connection to end in these two states. The close succeeds without changing the
    // state, so closing twice is harmless to the state.
    if (cur == sUninit || cur == sInit)
        return 0;
    // With the error flag set the peer gets no SignOff, and the close goes straight to commClose.
    // This is the path taken from failTransfer.
    if (!d->errorFlag) {
        trNlsTracePoint(TR_POS, TR_SESSION, MSG_SIGNOFF);
        // A SignOff is a bare header with no body: length 4, code 20 and the magic byte, on the
        // wire 00 04 14 A5.
        u8 signOff[VB_HDR_LEN];
        SetTwo(signOff, (u16)VB_HDR_LEN);
        signOff[offsetof(VerbHeader, verbCode)] = (u8)VB_SIGNOFF;
        signOff[offsetof(VerbHeader, magic)] = VB_MAGIC;
        // The state must still be the open one here, because the send and the flush run their own
        // state check. If either transfer fails, failTransfer calls sessClose again, and that
        // inner call finishes the close.
        if (sess->sessSendVerb(sess, signOff) == 0)
            sess->sessFlushVerb(sess);
        // A failed SignOff closed the session already (with the error flag set).
        if (curState(sess) != cur)
            return 0;
    }
    // Stored before commClose, so the session is in sInit even if that call fails; the failure
    // then shows only in the rc and the error flag.
    storeState(sess, "sessClose", next);
    commObj* co = comm(sess);
    // Refreshes the copy taken in sessInit, so that commClose sees whether the connection is being
    // ended after an error.
    co->sessErrorFlag = d->errorFlag;
    int rc = co->commFunc.commClose(co);
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_CLOSE_FAILED, rc);
        d->errorFlag = 1;
        return rc;
    }
    trNlsTracePoint(TR_POS, TR_SESSION, MSG_CLOSED);
    return 0;
}

int sessTerminate(SessionObject* sess)
{
    u32 next = 0;
    // Allowed only in sUninit and sInit. An open session has to be closed first; otherwise the
    // call is refused and the state becomes sTRANSERR.
    if (int rc = stateCheck(sess, SESS_EV_TERMINATE, "sessTerminate", MSG_TERMINATE_STATE, &next))
        return rc;
    trNlsTracePoint(TR_POS, TR_SESSION, MSG_TERMINATE_START);
    trNlsTracePoint(TR_POS, TR_SESSION, MSG_TERMINATE_END);
    // Only the state and the reopen count change. The pool, verb buffer and communication object
    // stay until delete_SessionObject, so sessInit can follow.
    storeState(sess, "sessTerminate", next);
    sess->priv->reopenCount = 0;
    return 0;
}

// ---- Verbs ----

int sessSendVerb(SessionObject* sess, const u8* verb)
{
    u32 next = 0;
    if (int rc = stateCheck(sess, SESS_EV_VERBIO, "sessSendVerb", MSG_SEND_STATE, &next))
        return rc;
    SessPrivData* d = sess->priv;
    // The verb's own header gives how much to write: a header the receiver
    // would refuse is refused here before a byte goes out.
    VerbHeaderInfo info{};
    // Tells the header check how many bytes it may look at: 12 if the code byte is 8, otherwise 4,
    // and 0 for a null verb. The caller must supply a complete header of that kind.
    size_t avail = verb != nullptr && verb[2] == VB_CODE_EXTENDED ? VB_EXT_HDR_LEN : VB_HDR_LEN;
    VerbHeaderCheck check = vrCheckHeader(verb, verb != nullptr ? avail : 0, d->verbBufferSize, &info);
    if (check != VH_OK) {
        trLogPrintf(TR_POS, TR_SESSION, "sessSendVerb(): verb not sent: %s.\n", vrHeaderCheckText(check));
        // Nothing was written, so the connection is still in step: unlike a failed write, this
        // leaves the state and error flag alone and does not close the session.
        return RC_PROTOCOL_ERROR;
    }
    feedback(sess, SESS_FEEDBACK_SENDING);
    startWait(sess);
    if (Trace[TR_INSTR_CLIENT])
        trPrintInstr(INSTR_BEFORE_SEND);
    if (Trace[TR_SESSVERB])
        trNlsTracePoint(TR_POS, TR_SESSVERB, MSG_SENDING, info.length, info.type, sess->SessVerbType(info.type));
    commObj* co = comm(sess);
    // The transport may hold the bytes back, so a caller that now expects an answer has to call
    // sessFlushVerb before it receives.
    int rc = co->commFunc.commWrite(co, verb, info.length);
    if (Trace[TR_INSTR_CLIENT])
        trPrintInstr(INSTR_AFTER_SEND);
    d->waiting = 0;
    if (rc != 0) {
        if (trIsCommTracingEnabled())
            trNlsTracePoint(TR_POS, TR_SESSVERB, MSG_SEND_FAILED_COMM);
        trNlsTracePoint(TR_POS, TR_SESSVERB, MSG_SEND_FAILED_TRACE);
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_SEND_FAILED, rc);
        // Returns without storing next: the close has already moved the session to its new state,
        // and storing the value computed at entry would mark it as connected again.
        return failTransfer(sess, rc);
    }
    if (trIsCommTracingEnabled())
        trNlsTracePoint(TR_POS, TR_SESSVERB, MSG_SENT_COMM);
    else
        trNlsTracePoint(TR_POS, TR_SESSVERB, MSG_SENT);
    feedback(sess, SESS_FEEDBACK_IDLE);
    // Verb I/O keeps the current state in the states that allow it, so this store changes nothing
    // and serves the transition trace.
    storeState(sess, "sessSendVerb", next);
    return 0;
}

int sessRecvVerb(SessionObject* sess, u8* buffer)
{
    u32 next = 0;
    if (int rc = stateCheck(sess, SESS_EV_VERBIO, "sessRecvVerb", MSG_RECV_STATE, &next))
        return rc;
    SessPrivData* d = sess->priv;
    commObj* co = comm(sess);
    startWait(sess);
    if (Trace[TR_INSTR_CLIENT])
        trPrintInstr(INSTR_BEFORE_RECV);
    if (trIsCommTracingEnabled())
        trNlsTracePoint(TR_POS, TR_SESSVERB, MSG_RECV_COMM);
    else
        trNlsTracePoint(TR_POS, TR_SESSVERB, MSG_RECV);
    feedback(sess, SESS_FEEDBACK_RECEIVING);

    // The length of the verb is not known yet, so just the four bytes common to both header forms
    // are read.
    int rc = co->commFunc.commRead(co, buffer, VB_HDR_LEN);
    if (rc == 0 && Trace[TR_SESSION])
        trPrintf(TR_POS, "sessRecvVerb(): length=%04x, verb=%02x, magic=%02x\n", GetTwo(buffer), buffer[2],
                 buffer[3]);
    // Tested before the code byte is used. Without the magic byte the stream is out of step, and a
    // chance code of 8 would make the next step wait for eight more bytes.
    if (rc == 0 && buffer[offsetof(VerbHeader, magic)] != VB_MAGIC)
        return badHeader(sess, buffer);
    // Reads the remaining 12 - 4 = 8 bytes, the type and the long length, directly behind the
    // first four.
    if (rc == 0 && buffer[offsetof(VerbHeader, verbCode)] == VB_CODE_EXTENDED)
        rc = co->commFunc.commRead(co, buffer + VB_HDR_LEN, VB_EXT_HDR_LEN - VB_HDR_LEN);
    if (rc != 0) {
        if (trIsCommTracingEnabled())
            trNlsTracePoint(TR_POS, TR_SESSVERB, MSG_RECV);
        trNlsTracePoint(TR_POS, TR_SESSVERB, MSG_RECV_HEADER_TRACE);
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_RECV_HEADER_FAILED, rc);
        return failTransfer(sess, rc);
    }
    VerbHeaderInfo info{};
    // This must pass before the body read, which trusts info.length. The limit is the size of the
    // session's own verb buffer, 32776 bytes for the normal one, even if the caller passes a
    // different buffer; that one must be at least as large.
    if (vrCheckHeader(buffer, vrHeaderLen(buffer), d->verbBufferSize, &info) != VH_OK)
        return badHeader(sess, buffer);
    // A bare header such as SignOff has no body and skips the read, leaving rc at 0. A normal verb
    // of length 10 reads 6 bytes at offset 4; an extended one of length 100 reads 88 at offset 12.
    if (info.length > info.headerLen)
        rc = co->commFunc.commRead(co, buffer + info.headerLen, info.length - info.headerLen);
    if (Trace[TR_INSTR_CLIENT])
        trPrintInstr(INSTR_AFTER_RECV);
    d->waiting = 0;
    if (rc != 0) {
        if (trIsCommTracingEnabled())
            trNlsTracePoint(TR_POS, TR_SESSVERB, MSG_RECV);
        trNlsTracePoint(TR_POS, TR_SESSVERB, MSG_RECV_BODY_TRACE);
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_RECV_BODY_FAILED, rc);
        // Part of the body may already be in the buffer, so its contents must not be used after an
        // error. The rest of the verb cannot be skipped reliably, hence the close.
        return failTransfer(sess, rc);
    }
    if (Trace[TR_SESSVERB])
        trNlsTracePoint(TR_POS, TR_SESSVERB, MSG_RECEIVED, info.length, info.type, sess->SessVerbType(info.type));
    feedback(sess, SESS_FEEDBACK_IDLE);
    storeState(sess, "sessRecvVerb", next);
    return 0;
}

int sessFlushVerb(SessionObject* sess)
{
    u32 next = 0;
    if (int rc = stateCheck(sess, SESS_EV_VERBIO, "sessFlushVerb", MSG_FLUSH_STATE, &next))
        return rc;
    feedback(sess, SESS_FEEDBACK_SENDING);
    startWait(sess);
    commObj* co = comm(sess);
    // Pushes out what earlier commWrite calls may have left in the transport. On failure the
    // waiting flag is cleared by failTransfer, on success just below.
    int rc = co->commFunc.commFlush(co);
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_FLUSH_FAILED, rc);
        return failTransfer(sess, rc);
    }
    sess->priv->waiting = 0;
    trNlsTracePoint(TR_POS, TR_SESSION, MSG_FLUSHED);
    feedback(sess, SESS_FEEDBACK_IDLE);
    storeState(sess, "sessFlushVerb", next);
    return 0;
}

// ---- State tests and the further operations ----

int sessIsOpened(SessionObject* sess) { return sess->priv->state == sOpened ? 1 : 0; }
// These tests compare the stored word itself and do not go through curState.
int sessIsInit(SessionObject* sess) { return sess->priv->state == sInit ? 1 : 0; }
int sessIsSignedOn(SessionObject* sess) { return sess->priv->state == sSignedOn ? 1 : 0; }
int sessIsUninit(SessionObject* sess) { return sess->priv->state == sUninit ? 1 : 0; }
int sessIsTransErr(SessionObject* sess) { return sess->priv->state == sTRANSERR ? 1 : 0; }

// Sets the state directly, past the transition table and its trace, and opens no connection.
void sessSetOpenState(SessionObject* sess)
{
    sess->priv->state = sOpened;
}

optionBlock* sessGetOptions(SessionObject* sess)
{
    SessPrivData* d = sess->priv;
    // Once the option block has been moved into the pool, the offset counts and the plain pointer
    // is no longer consulted.
    if (d->optionsInPool)
        return static_cast<optionBlock*>(sessPoolAddr(sess, d->optionsOff));
    return d->options;
}

PolicyObject* sessGetPolicy(SessionObject* sess)
{
    return sess->priv->policy;
}

void sessSetPolicy(SessionObject* sess, PolicyObject* policy)
{
    // The former pointer is just overwritten. The session's own object stays reachable through
    // ownPolicy and is still released with the session.
    sess->priv->policy = policy;
}

void SessSetVBXlate(SessionObject* sess, sessVerbNameFn fn)
{
    // The send and receive traces call this slot without a null test, so fn must be a real
    // function.
    sess->SessVerbType = fn;
}

void sessSetFeedBackRtn(SessionObject* sess, sessFeedbackFn fn, void* arg)
{
    // A null fn switches feedback off. The argument is handed back unchanged at each call, so what
    // it points to must live as long as the routine is installed.
    sess->feedback = fn;
    sess->feedbackArg = arg;
}

u8* sessGetBufferP(SessionObject* sess)
{
    // Points into the pool, so it is valid only until the session is deleted.
    return static_cast<u8*>(sessPoolAddr(sess, sess->priv->verbBufferOff));
}

u32 sessGetVerbBufferSize(SessionObject* sess)
{
    return sess->priv->verbBufferSize;
}

commObj* sessGetCommt(SessionObject* sess)
{
    return comm(sess);
}

int sessGetCommAddrString(SessionObject* sess, char* out)
{
    commObj* co = comm(sess);
    // No size is passed along, so out must have room for the whole address text.
    return co->commFunc.commGetValue(co, COMM_VALUE_PEER_ADDRESS, out);
}

int sessTcpShutDown(SessionObject* sess)
{
    return psTcpShutDown(comm(sess));
}

int sessNewpswdFI(SessionObject* sess)
{
    SessPrivData* d = sess->priv;
    kxGetSystemInfo();
    pswdFI* fi = psSetUpPswdFI(sess, d->poolHandle);
    // The agent is needed if the file information says so, or if it is forced and the pool has a
    // shared memory id. With a forced agent and shmId -1 the second condition fails and the file
    // information alone decides.
    d->agentNeeded = pswdFIgetneedTA(fi) || (tcaGetForceAgent() && d->shmId >= 0) ? 1 : 0;
    if (d->agentNeeded) {
        // Replaces operation slots with those of the trusted agent; slot 9 is not switched to the
        // password-file routine in this case.
        psPtrsInitTCA(sess);
    } else if (fi != nullptr) {
        // The file's routine asks through the prompting routine when the
        // file holds no password.
        pswdFISetGetVer(fi, sess->GetPasswordPrompt);
        sess->GetPassword = pswdFGetPassword;
    }
    d->pswdFIOff = sessPoolOffset(sess, fi);
    return fi != nullptr ? 0 : RC_NO_MEMORY;
}

pswdFI* sessGetpswdFIp(SessionObject* sess)
{
    return static_cast<pswdFI*>(sessPoolAddr(sess, sess->priv->pswdFIOff));
}

