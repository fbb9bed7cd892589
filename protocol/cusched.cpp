// Schedule verbs: builds CSQryPending, CSStartOp, CSResults and
// CSQrySchedules in the session's verb buffer, reads CSQryPendResp,
// CSQrySchedResp, ConfirmResp and CSPrompt through the bounds-checked verb
// reader, and prepares a session for the server's contact.
#include "protocol/cusched.h"

#include <climits>
#include <cstring>

#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/verbreader.h"
#include "runtime/psargs.h"
#include "runtime/bvtmem.h"
#include "runtime/nlmsg.h"
#include "runtime/nls.h"
#include "runtime/optblock.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// Indexed by the action code from the wire, so the order is fixed: code 0 gives "Incremental" and
// code 6 "Command". cuDecodeSchedResp refuses a code above CU_SCHED_ACTION_MAX before it indexes
// here. These are fixed English words for the record's actionName; the listing takes its wording
// from the catalog through actionMsgs instead.
const char* const srvCmdList[CU_SCHED_ACTION_MAX + 1] = {"Incremental", "Selective", "Archive", "Restore",
                                                         "Retrieve",    "Macro",     "Command"};

namespace {

// Catalog messages: error-log entries (class SESSION, with the rc or the
// verb code) and VERBINFO traces.
constexpr int MSG_QRYPEND_NODE = 20392;
constexpr int MSG_QRYPEND_ADDRESS = 20393;
constexpr int MSG_RESULTS_NAMES = 20399;
constexpr int MSG_RESULTS_VALUES = 20400;
constexpr int MSG_RESULTS_CONFIRM = 20401;
constexpr int MSG_STARTOP_NAMES = 20403;
constexpr int MSG_STARTOP_WINDOW = 20404;
constexpr int MSG_STARTOP_CONFIRM = 20405;
constexpr int MSG_PROMPT_NODE = 20406;
constexpr int MSG_PROMPT_RESULT = 20407;
constexpr int MSG_INBOUND_FAILED = 20408;
constexpr int MSG_INBOUND_READY = 20409;
constexpr int MSG_GETCMD_SEND = 20446;
constexpr int MSG_GETCMD_RECV = 20447;
constexpr int MSG_QRYPEND_SEND = 20448;
constexpr int MSG_PENDRESP_RECV = 20449;
constexpr int MSG_PENDRESP_VERB = 20450;
constexpr int MSG_RESULTS_SEND = 20451;
constexpr int MSG_RESULTS_RECV = 20452;
constexpr int MSG_RESULTS_VERB = 20453;
constexpr int MSG_STARTOP_SEND = 20454;
constexpr int MSG_STARTOP_RECV = 20455;
constexpr int MSG_STARTOP_VERB = 20456;
constexpr int MSG_PROMPT_RECV = 20457;
constexpr int MSG_PROMPT_VERB = 20458;
constexpr int MSG_QRYSCHED_SEND = 20459;
constexpr int MSG_SCHEDRESP_RECV = 20460;
constexpr int MSG_SCHEDRESP_REASON = 20461;
constexpr int MSG_SCHEDRESP_VERB = 20462;

// Catalog texts of the actions in the listing, by action code.
constexpr int MSG_ACTION_INCREMENTAL = 11041;
constexpr int MSG_ACTION_SELECTIVE = 11042;
constexpr int MSG_ACTION_ARCHIVE = 11043;
constexpr int MSG_ACTION_RESTORE = 11139;
constexpr int MSG_ACTION_RETRIEVE = 11140;
constexpr int MSG_ACTION_MACRO = 11169;
constexpr int MSG_ACTION_COMMAND = 11170;
// Runs parallel to srvCmdList: an action added to one table must take the same position in the
// other. cuReceiveScheds checks the code's range before it indexes.
constexpr int actionMsgs[CU_SCHED_ACTION_MAX + 1] = {MSG_ACTION_INCREMENTAL, MSG_ACTION_SELECTIVE,
                                                     MSG_ACTION_ARCHIVE,     MSG_ACTION_RESTORE,
                                                     MSG_ACTION_RETRIEVE,    MSG_ACTION_MACRO,
                                                     MSG_ACTION_COMMAND};

// The part of a record the verbs own: from its name to its end.
constexpr size_t REC_BODY = offsetof(SchedRecord, schedName);
// The same boundary for a listing entry. The decoders copy from this offset to the end, so members
// placed before it keep the caller's values, and a member the verb fills must be declared after
// it.
constexpr size_t ENTRY_BODY = offsetof(SchedQryEntry, name);

// Turns null into an empty text, so callers can pass optional strings on to a %s or to vwAddText
// without a check of their own.
const char* show(const char* text) { return text != nullptr ? text : ""; }

const char* nodeName(SessionObject* sess) { return show(sess->sessGetString(sess, SESS_NODE_NAME)); }

// Copies at most size - 1 bytes of text into out, never splitting a
// multi-byte character, and terminates it (catalog texts in a fixed slot).
void copyWhole(char* out, size_t size, const char* text)
{
    // Measures first and copies once, so out is written only after the cut is known. size must be
    // at least 1, because size - 1 is unsigned and one byte is needed for the terminator.
    NlsInfoObject* nls = nlsInfo();
    size_t n = 0;
    while (text[n] != '\0') {
        // Without a national-language object each byte counts as one character.
        int step = nls != nullptr ? nls->CharSize(text + n) : 1;
        // A reported size below 1 would leave n where it is and the loop would never end, so the
        // step is at least one byte.
        if (step < 1)
            step = 1;
        // The whole character must fit in front of the terminator. With size 4 and two-byte
        // characters, the first brings n to 2; the second would need 4 bytes where 3 are
        // available, so the loop stops and out gets 2 bytes and the terminator.
        if (n + (size_t)step > size - 1)
            break;
        n += (size_t)step;
    }
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// Reads a text field into out and converts it to the client's code set.
int getText(VerbReader* r, u32 codeSet, char* out, size_t outSize)
{
    // A failed read returns before the conversion. The decoders call this on temporaries, so a
    // half-read text does not reach the caller's record.
    if (int rc = vrGetVarText(r, out, outSize))
        return rc;
    // The conversion works in place, and its length comes from strlen: bytes behind a zero byte
    // inside the field are not converted.
    Cvt2ClientCS(codeSet, reinterpret_cast<u8*>(out), (u32)std::strlen(out));
    return 0;
}

// A wire override of 0xFFFF reads as CU_SCHED_NO_OVERRIDE.
i16 override16(u16 v) { return (i16)v; }

// Each verb is built in the same buffer that most replies are received into, so starting one
// overwrites the verb last received. Whatever is still needed from that verb must have been copied
// out before.
int openVerb(SessionObject* sess, VerbWriter* w, u32 fixedLen)
{
    return vwOpen(w, sess->sessGetBufferP(sess), sessGetVerbBufferSize(sess), fixedLen);
}

// The messages of one report verb (CSStartOp or CSResults).
struct ReportMsgs {
    // caller names the sending function in the plain-text log lines; send and recv are logged with
    // an rc, verb goes to cuUnexpectedVerb, and confirm traces the server's answer. The callers
    // fill this struct by position, so the order of the members matters.
    const char* caller;
    int send;
    int recv;
    int verb;
    int confirm;
};

// Sends the report built in the session's verb buffer and reads the server's
// ConfirmResp into a buffer of its own, as large as the session's verb
// buffer, so that any verb the server sends fits it.
int sendReport(SessionObject* sess, const ReportMsgs& m)
{
    if (int rc = sess->sessSendVerb(sess, sess->sessGetBufferP(sess))) {
        trNlsLogPrintf(TR_POS, TR_SESSION, m.send, rc);
        return rc;
    }
    // From here on the report has gone out. A later error, RC_NO_MEMORY included, does not mean
    // that the server failed to get it.
    u32 size = sessGetVerbBufferSize(sess);
    u8* reply = static_cast<u8*>(BVT_MALLOC((long)size));
    if (reply == nullptr) {
        trLogPrintf(TR_POS, TR_SESSION, "%s(): no memory for the server's reply.\n", m.caller);
        return RC_NO_MEMORY;
    }
    // All outcomes after the allocation set rc and fall through to the single BVT_FREE below. An
    // early return added in between would leak the reply buffer.
    int rc = sess->sessRecvVerb(sess, reply);
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_SESSION, m.recv, rc);
    } else if (cuVerbCode(reply) != VB_CONFIRMRESP) {
        rc = cuUnexpectedVerb(reply, m.verb);
    } else {
        VerbReader r;
        u8 answer = 0;
        // The reader checks the verb against the fixed length before the reply byte is fetched,
        // and the chain stops at the first failing step. The reader then still holds the reason
        // that cuMalformedVerb reports.
        if (vrOpen(&r, reply, size, CU_CONFIRMRESP_LEN) != 0 || vrSeek(&r, CU_CONFIRMRESP_REPLY) != 0 ||
            vrGetU8(&r, &answer) != 0) {
            rc = cuMalformedVerb(m.caller, &r);
        } else {
            trNlsTracePoint(TR_POS, TR_VERBINFO, m.confirm,
                            answer == CU_REPLY_GO_ON ? "Confirm=Yes" : "Confirm=No");
            // Anything but CU_REPLY_GO_ON counts as a refusal, so an unknown reply value is never
            // taken for consent.
            rc = answer == CU_REPLY_GO_ON ? 0 : RC_SCHED_NOT_CONFIRMED;
        }
    }
    BVT_FREE(reply);
    return rc;
}

// The fixed fields both report verbs share: the schedule name (first in the
// variable area), the node name and the start window as received.
void reportFields(VerbWriter* w, SessionObject* sess, const SchedRecord* rec)
{
    // The name is cut to the schedule-name size on a character boundary, which keeps half a
    // multi-byte character out of the verb.
    char name[CU_SCHED_NAME_SIZE];
    copyWhole(name, sizeof name, rec->schedName);
    // The order of these calls decides the order of the texts in the variable area; the offsets
    // CU_CSREPORT_* only say where each text's descriptor sits in the fixed part.
    vwAddText(w, sess, CU_CSREPORT_SCHEDULE, name, CU_TEXT_NODE, 0);
    vwAddText(w, sess, CU_CSREPORT_NODE, nodeName(sess), CU_TEXT_NODE, 0);
    vwSetDate(w, CU_CSREPORT_WINDOW, &rec->startWindow);
}

} // namespace

// ---- Decoders ----

int cuDecodeSchedResp(const u8* verb, size_t len, u32 codeSet, SchedRecord* rec)
{
    // Everything is decoded into a zeroed temporary. A malformed verb therefore leaves rec as it
    // was, and fields that are not read come out as zero.
    SchedRecord tmp;
    std::memset(&tmp, 0, sizeof tmp);
    u16 retries = 0, retryPeriod = 0, queryPeriod = 0;
    u32 action = 0;
    VerbReader r;
    // After the one seek to the name, each read continues where the previous one ended, so this
    // order is the layout of the verb and must not be rearranged. A text too long for its slot
    // fails the chain just as a field outside the verb does.
    if (vrOpen(&r, verb, len, CU_CSQRYPENDRESP_LEN) != 0 || vrSeek(&r, CU_CSQRYPENDRESP_NAME) != 0 ||
        getText(&r, codeSet, tmp.schedName, sizeof tmp.schedName) != 0 || vrGetDate(&r, &tmp.startWindow) != 0 ||
        vrGetU32(&r, &tmp.minutesToStart) != 0 || vrGetU32(&r, &tmp.secondValue) != 0 ||
        vrGetU32(&r, &action) != 0 || getText(&r, codeSet, tmp.options, sizeof tmp.options) != 0 ||
        getText(&r, codeSet, tmp.objects, sizeof tmp.objects) != 0 || vrGetU16(&r, &retries) != 0 ||
        vrGetU16(&r, &retryPeriod) != 0 || vrGetU16(&r, &queryPeriod) != 0 || vrGetU32(&r, &tmp.schedMode) != 0)
        return cuMalformedVerb("RecvSchedResp", &r);
    // The field's length, which a zero byte inside the name would hide from strlen.
    tmp.schedNameLen = (i16)GetTwo(verb + CU_CSQRYPENDRESP_NAME + offsetof(VerbVarField, length));
    // An unknown action still hands back the name, its length, the start window and the two minute
    // values, so the caller can tell which schedule was meant. Options, objects and mode are
    // cleared again; the action name and the three overrides have not been set yet and stay zero.
    if (action > CU_SCHED_ACTION_MAX) {
        // Partly filled: what precedes the action in the record.
        std::memset(tmp.options, 0, sizeof tmp.options);
        std::memset(tmp.objects, 0, sizeof tmp.objects);
        tmp.schedMode = 0;
        // Copies from schedName onwards, so members in front of it keep what the caller stored
        // there.
        std::memcpy(reinterpret_cast<u8*>(rec) + REC_BODY, reinterpret_cast<u8*>(&tmp) + REC_BODY,
                    sizeof tmp - REC_BODY);
        trLogPrintf(TR_POS, TR_SESSION, "RecvSchedResp(): the pending schedule '%s' has the action code %u.\n",
                    tmp.schedName, (unsigned)action);
        return RC_SCHED_BAD_ACTION;
    }
    // The code has passed the range check, so the index is valid. The added 1 takes the terminator
    // along.
    std::memcpy(tmp.actionName, srvCmdList[action], std::strlen(srvCmdList[action]) + 1);
    // The wire value is unsigned and the record's is signed: 3 stays 3, while 0xFFFF becomes -1,
    // which means the server overrides nothing.
    tmp.maxCmdRetries = override16(retries);
    tmp.retryPeriod = override16(retryPeriod);
    tmp.querySchedPeriod = override16(queryPeriod);
    // The only point where a good reply reaches rec: all fields arrive together or none do.
    std::memcpy(reinterpret_cast<u8*>(rec) + REC_BODY, reinterpret_cast<u8*>(&tmp) + REC_BODY,
                sizeof tmp - REC_BODY);
    return 0;
}

int cuDecodeSchedQryResp(const u8* verb, size_t len, u32 codeSet, SchedQryEntry* entry, u32* action)
{
    // Works like cuDecodeSchedResp, through a zeroed temporary and one copy at the end. The action
    // code is handed out unchecked: the caller must compare it with CU_SCHED_ACTION_MAX before
    // using it as an index.
    SchedQryEntry tmp;
    std::memset(&tmp, 0, sizeof tmp);
    u32 code = 0;
    VerbReader r;
    // Again one seek and then reads in wire order. The action code goes into a local because the
    // entry itself carries only the action's text, which cuReceiveScheds fills in.
    if (vrOpen(&r, verb, len, CU_CSQRYSCHEDRESP_LEN) != 0 || vrSeek(&r, CU_CSQRYSCHEDRESP_NAME) != 0 ||
        getText(&r, codeSet, tmp.name, sizeof tmp.name) != 0 ||
        getText(&r, codeSet, tmp.description, sizeof tmp.description) != 0 || vrGetU32(&r, &tmp.minutes) != 0 ||
        vrGetU32(&r, &code) != 0 || getText(&r, codeSet, tmp.options, sizeof tmp.options) != 0 ||
        getText(&r, codeSet, tmp.objects, sizeof tmp.objects) != 0 || vrGetU16(&r, &tmp.value) != 0 ||
        vrGetU32(&r, &tmp.duration) != 0 || vrGetU32(&r, &tmp.durationUnit) != 0 ||
        vrGetU32(&r, &tmp.period) != 0 || vrGetU32(&r, &tmp.periodUnit) != 0 || vrGetU32(&r, &tmp.dayOfWeek) != 0 ||
        vrGetDate(&r, &tmp.nextStart) != 0)
        return cuMalformedVerb("cuReceiveScheds", &r);
    std::memcpy(reinterpret_cast<u8*>(entry) + ENTRY_BODY, reinterpret_cast<u8*>(&tmp) + ENTRY_BODY,
                sizeof tmp - ENTRY_BODY);
    *action = code;
    return 0;
}

int cuDecodeSchedPrompt(const u8* verb, size_t len, u32 codeSet, char* node, size_t nodeSize)
{
    // The name is taken as a pointer and a length rather than through getText, so that an overlong
    // name can be told apart from a malformed verb.
    const u8* data = nullptr;
    u16 n = 0;
    VerbReader r;
    if (vrOpen(&r, verb, len, CU_CSPROMPT_LEN) != 0 || vrSeek(&r, CU_CSPROMPT_NODE) != 0 ||
        vrGetVarField(&r, &data, &n) != 0)
        return cuMalformedVerb("cuRecvSchedPing", &r);
    // The terminator needs a byte too, so n may be at most nodeSize - 1: with a buffer of 65
    // bytes, 64 fit and 65 are refused. Such a name cannot be this node's, hence the answer "other
    // node" and not a protocol error.
    if (n >= nodeSize) {
        trLogPrintf(TR_POS, TR_SESSION,
                    "cuRecvSchedPing(): the server's prompt names a node of %u bytes, longer than any node name.\n",
                    (unsigned)n);
        return RC_SCHED_OTHER_NODE;
    }
    // An empty name is accepted and gives an empty string, which the comparison in cuRecvSchedPing
    // then judges.
    if (n > 0)
        std::memcpy(node, data, n);
    node[n] = '\0';
    Cvt2ClientCS(codeSet, reinterpret_cast<u8*>(node), n);
    return 0;
}

// ---- Pending schedule ----

int SendSchedQuery(SessionObject* sess, u16 mode, const char* port, const char* address)
{
    // Any mode other than CU_SCHED_MODE_PROMPTED is sent as polling, and port and address are then
    // ignored, in the trace as well as in the verb.
    bool prompted = mode == CU_SCHED_MODE_PROMPTED;
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_QRYPEND_NODE, nodeName(sess));
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_QRYPEND_ADDRESS, prompted ? show(port) : "",
                    prompted ? show(address) : "");
    VerbWriter w;
    openVerb(sess, &w, CU_CSQRYPENDING_LEN);
    vwAddText(&w, sess, CU_CSQRYPENDING_NODE, nodeName(sess), CU_TEXT_NODE, 0);
    vwSetU32(&w, CU_CSQRYPENDING_MODE, prompted ? CU_CSQRYPENDING_PROMPTED : CU_CSQRYPENDING_POLLING);
    if (prompted) {
        // Only a prompted query carries these two. A null address or port goes out as an empty
        // text.
        vwAddText(&w, sess, CU_CSQRYPENDING_ADDRESS, show(address), CU_TEXT_NODE, 0);
        vwAddText(&w, sess, CU_CSQRYPENDING_PORT, show(port), CU_TEXT_NODE, 0);
    }
    int rc = vwFinish(&w, VB_CSQRYPENDING, nullptr);
    // A verb that could not be finished is not sent. Both failures end in the same log entry, told
    // apart by the rc.
    if (rc == 0)
        rc = sess->sessSendVerb(sess, sess->sessGetBufferP(sess));
    if (rc != 0)
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_QRYPEND_SEND, rc);
    return rc;
}

int RecvSchedResp(SessionObject* sess, SchedRecord* rec)
{
    u8* buf = sess->sessGetBufferP(sess);
    if (int rc = sess->sessRecvVerb(sess, buf)) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_PENDRESP_RECV, rc);
        return rc;
    }
    if (cuVerbCode(buf) != VB_CSQRYPENDRESP)
        return cuUnexpectedVerb(buf, MSG_PENDRESP_VERB);
    // The decoder gets the size of the buffer, not of the verb; the reader takes the verb's own
    // length from its header and checks it against this limit.
    int rc = cuDecodeSchedResp(buf, sessGetVerbBufferSize(sess), cuServerCodeSet(sess), rec);
    if (rc == 0 && Trace[TR_VERBINFO]) {
        // A password among the schedule's options never reaches the trace.
        static const PsSecretRule passwordOption = {"PASSWORD", 3, "-", nullptr, 0, nullptr, 0, 0, 0};
        // The masking writes into a copy, so the record keeps the full options for whoever runs
        // the schedule.
        char options[CU_SCHED_TEXT_SIZE];
        psMaskSecrets(rec->options, &passwordOption, options, sizeof options);
        char window[DATE_TIME_TEXT_SIZE];
        trPrintf(TR_POS,
                 "RecvSchedResp(): schedule '%s' (%d), window %s in %u minutes, action %s, options '%s', "
                 "objects '%s', overrides %d %d %d, mode %u.\n",
                 rec->schedName, (int)rec->schedNameLen, dateNfDateToString(&rec->startWindow, window),
                 (unsigned)rec->minutesToStart, rec->actionName, options, rec->objects,
                 (int)rec->maxCmdRetries, (int)rec->retryPeriod, (int)rec->querySchedPeriod,
                 (unsigned)rec->schedMode);
    }
    return rc;
}

// One complete exchange: the query goes out and its reply is read from the same session buffer, so
// no other verb may be exchanged in between. With RC_SCHED_BAD_ACTION the record is partly filled;
// with the other failures it is unchanged.
int cuGetSchedCmd(SessionObject* sess, SchedRecord* rec, u16 mode, const char* port, const char* address)
{
    if (int rc = SendSchedQuery(sess, mode, port, address)) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_GETCMD_SEND, rc);
        return rc;
    }
    int rc = RecvSchedResp(sess, rec);
    if (rc != 0)
        trNlsTracePoint(TR_POS, TR_SESSION, MSG_GETCMD_RECV, rc);
    return rc;
}

// ---- Reports ----

int cuSendStartOp(SessionObject* sess, SchedRecord* rec)
{
    // The record should be the one RecvSchedResp filled: its name and start window are what tell
    // the server which run has begun.
    char window[DATE_TIME_TEXT_SIZE];
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_STARTOP_NAMES, nodeName(sess), rec->schedName);
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_STARTOP_WINDOW, dateNfDateToString(&rec->startWindow, window));
    VerbWriter w;
    openVerb(sess, &w, CU_CSSTARTOP_LEN);
    reportFields(&w, sess, rec);
    // When the verb cannot be completed, nothing is sent and the send message is logged with the
    // writer's rc.
    if (int rc = vwFinish(&w, VB_CSSTARTOP, nullptr)) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_STARTOP_SEND, rc);
        return rc;
    }
    return sendReport(sess, {"cuSendStartOp", MSG_STARTOP_SEND, MSG_STARTOP_RECV, MSG_STARTOP_VERB,
                             MSG_STARTOP_CONFIRM});
}

int cuSendSchedResult(SessionObject* sess, SchedRecord* rec, u32 result)
{
    char window[DATE_TIME_TEXT_SIZE];
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_RESULTS_NAMES, nodeName(sess), rec->schedName);
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_RESULTS_VALUES, dateNfDateToString(&rec->startWindow, window),
                    (unsigned)result);
    VerbWriter w;
    openVerb(sess, &w, CU_CSRESULTS_LEN);
    reportFields(&w, sess, rec);
    // The flag is derived from the result, so the two fields cannot disagree: result 0 sends 1 and
    // 0, result 4 sends 0 and 4.
    vwSetU16(&w, CU_CSRESULTS_SUCCESS, result == 0 ? 1 : 0);
    vwSetU32(&w, CU_CSRESULTS_RESULT, result);
    if (int rc = vwFinish(&w, VB_CSRESULTS, nullptr)) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_RESULTS_SEND, rc);
        return rc;
    }
    return sendReport(sess, {"cuSendSchedResult", MSG_RESULTS_SEND, MSG_RESULTS_RECV, MSG_RESULTS_VERB,
                             MSG_RESULTS_CONFIRM});
}

// ---- Listing ----

int cuRequestScheds(SessionObject* sess)
{
    // Only asks. The answers are then read by calling cuReceiveScheds again and again until it
    // returns something other than 0; RC_FINISHED is the normal end.
    VerbWriter w;
    openVerb(sess, &w, CU_CSQRYSCHEDULES_LEN);
    vwAddText(&w, sess, CU_CSQRYSCHEDULES_NODE, nodeName(sess), CU_TEXT_NODE, 0);
    int rc = vwFinish(&w, VB_CSQRYSCHEDULES, nullptr);
    if (rc == 0)
        rc = sess->sessSendVerb(sess, sess->sessGetBufferP(sess));
    if (rc != 0)
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_QRYSCHED_SEND, rc);
    return rc;
}

int cuReceiveScheds(SessionObject* sess, SchedQryEntry* entry)
{
    u8* buf = sess->sessGetBufferP(sess);
    u32 bufLen = sessGetVerbBufferSize(sess);
    // Each call hands back one schedule. The loop goes round again only after a record without a
    // name.
    for (;;) {
        if (int rc = sess->sessRecvVerb(sess, buf)) {
            trNlsLogPrintf(TR_POS, TR_SESSION, MSG_SCHEDRESP_RECV, rc);
            return rc;
        }
        u32 code = cuVerbCode(buf);
        if (code == VB_ENDTXN) {
            u8 vote = 0, reason = 0;
            if (cuReadEndTxn(buf, bufLen, &vote, &reason) != 0) {
                trLogPrintf(TR_POS, TR_SESSION, "cuReceiveScheds(): the server's EndTxn is malformed.\n");
                return RC_PROTOCOL_ERROR;
            }
            // A vote other than abort ends the list whatever its reason says. An abort with
            // RC_ABORT_NO_MATCH means that no schedule matched, which the caller sees as an
            // ordinary, empty list.
            if (vote != CU_VOTE_ABORT || reason == RC_ABORT_NO_MATCH)
                return RC_FINISHED;
            if (reason == 0) {
                // An abort without a reason would read as "one schedule read".
                trLogPrintf(TR_POS, TR_SESSION,
                            "cuReceiveScheds(): the server ended the list with an abort and no reason.\n");
                return RC_PROTOCOL_ERROR;
            }
            // The server's reason becomes the return code, so the caller gets it in place of a
            // general failure.
            trNlsLogPrintf(TR_POS, TR_SESSION, MSG_SCHEDRESP_REASON, (int)reason);
            return reason;
        }
        if (code != VB_CSQRYSCHEDRESP)
            return cuUnexpectedVerb(buf, MSG_SCHEDRESP_VERB);
        // A record without a name is skipped before anything else is read.
        VerbReader r;
        const u8* nameData = nullptr;
        u16 nameLen = 0;
        // This look at the name uses a reader of its own; the decoder below opens another one at
        // the start of the verb, so no position has to be restored.
        if (vrOpen(&r, buf, bufLen, CU_CSQRYSCHEDRESP_LEN) != 0 || vrSeek(&r, CU_CSQRYSCHEDRESP_NAME) != 0 ||
            vrGetVarField(&r, &nameData, &nameLen) != 0)
            return cuMalformedVerb("cuReceiveScheds", &r);
        if (nameLen == 0)
            continue;
        u32 action = 0;
        // A decoding failure has been reported by the decoder, and entry is still as the caller
        // passed it.
        if (int rc = cuDecodeSchedQryResp(buf, bufLen, cuServerCodeSet(sess), entry, &action))
            return rc;
        // The check comes after the decoding, so entry already holds this schedule, without its
        // action text, when the code is refused.
        if (action > CU_SCHED_ACTION_MAX) {
            trLogPrintf(TR_POS, TR_SESSION, "Invalid action in schedule\n");
            return RC_SCHED_LIST_BAD_ACTION;
        }
        char text[NL_MSG_BUFFER_SIZE];
        // The catalog text may be longer than the entry's slot, so it is fetched into a full-size
        // message buffer and then cut on a character boundary.
        nlMessage((u32)actionMsgs[action], text);
        copyWhole(entry->actionText, sizeof entry->actionText, text);
        trTracePoint(TR_POS, TR_VERBINFO, "cuReceiveScheds(): schedule '%s', action %s, objects '%s'.\n",
                     entry->name, entry->actionText, entry->objects);
        return 0;
    }
}

// ---- Server-prompted contact ----

int cuRecvSchedPing(SessionObject* sess)
{
    u8* buf = sess->sessGetBufferP(sess);
    if (int rc = sess->sessRecvVerb(sess, buf)) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_PROMPT_RECV, rc);
        return rc;
    }
    // Only the server's prompt is acceptable here; any other verb is refused before its contents
    // are looked at.
    if (cuVerbCode(buf) != VB_CSPROMPT)
        return cuUnexpectedVerb(buf, MSG_PROMPT_VERB);
    char node[CU_SCHED_NODE_SIZE];
    int rc = cuDecodeSchedPrompt(buf, sessGetVerbBufferSize(sess), cuServerCodeSet(sess), node, sizeof node);
    if (rc == 0) {
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_PROMPT_NODE, node);
        // Node names travel upper-cased; the session's may be in any case.
        char own[CU_SCHED_NODE_SIZE];
        // Upper-casing changes the text in place, so the session's name is copied first and stays
        // as it is.
        copyWhole(own, sizeof own, nodeName(sess));
        MemUpper(own, (u32)std::strlen(own));
        // The received name is folded as well, so the comparison does not depend on how the server
        // wrote it: "Node1" and "NODE1" match. The trace above shows it before folding.
        MemUpper(node, (u32)std::strlen(node));
        if (nlsInfo()->StrCmp(node, own) != 0)
            rc = RC_SCHED_OTHER_NODE;
    }
    // Traces the outcome of a decoded or refused prompt, 0 included. A failed receive or another
    // verb has returned earlier.
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_PROMPT_RESULT, rc);
    return rc;
}

int cuInboundInit(SessionObject* sess)
{
    // Only an uninitialised session (or one in the error state) may be
    // initialised; one the scheduler left opened or initialised is first
    // brought back to uninitialised.
    int rc = 0;
    // The order is close, then terminate, then initialise. Each step needs rc still 0, so a failed
    // close skips the rest and goes straight to the failure branch.
    if (sess->sessIsOpened(sess) || sess->sessIsSignedOn(sess))
        rc = sess->sessClose(sess);
    if (rc == 0 && sess->sessIsInit(sess))
        rc = sess->sessTerminate(sess);
    if (rc == 0) {
        const optionBlock* opts = sess->sessGetOptions(sess);
        // The start-up values must be in place before sessInit runs. Only the low 16 bits of
        // commMethod are passed on: 0x10002 would go out as 2.
        sess->sessFillSCBstartUp(sess, opts->tcpServerAddr, (u32)opts->tcpPortNum, opts->machineName,
                                 (u16)(opts->commMethod & 0xFFFF), opts->useExtendedDataVerb ? 1u : 0u,
                                 opts->language);
        rc = sess->sessInit(sess);
    }
    if (rc != 0) {
        // Clears up a session that is still signed on, for example after a failed close. The
        // results of these two calls are dropped so that the caller gets the rc of the first
        // failure.
        if (sess->sessIsSignedOn(sess)) {
            sess->sessClose(sess);
            sess->sessTerminate(sess);
        }
        trNlsTracePoint(TR_POS, TR_SESSION, MSG_INBOUND_FAILED, rc);
        return rc;
    }
    // The session is now initialised but not opened; this function neither opens it nor signs on.
    trNlsTracePoint(TR_POS, TR_SESSION, MSG_INBOUND_READY);
    return 0;
}
