// The option-set conversation (OptQry, OptQryResp and the server's EndTxn)
// with the bounded walk over its items, and the event-log verb EventLog.
#include "protocol/cuoptset.h"

#include <cstdarg>
#include <cstring>

#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/verbreader.h"
#include "runtime/bvtmem.h"
#include "runtime/nlmsg.h"
#include "runtime/optids.h"
#include "runtime/optobj.h"
#include "runtime/opttable.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// Catalog messages of the option-set query (shared with the policy query).
constexpr int MSG_BEGINTXN_FAILED = 20135;
constexpr int MSG_QUERY_SEND_FAILED = 20137;

// Shown in the trace in place of a secret value.
constexpr const char* kSecretMask = "********";

// The include and exclude statements an INCLEXCL item may carry.
constexpr u16 kInclExclIds[] = {
    OPT_INCLUDE,      OPT_INCLUDE_FILE,        OPT_EXCLUDE,           OPT_EXCLUDE_BACKUP,
    OPT_EXCLUDE_DIR,  OPT_EXCLUDE_FILE,        OPT_EXCLUDE_FILE_BACKUP, OPT_EXCLUDE_FILE_SPACEMGMT,
    OPT_EXCLUDE_FS,   OPT_EXCLUDE_SPACEMGMT,
};

bool isInclExcl(u16 id)
{
    for (u16 k : kInclExclIds)
        if (k == id)
            return true;
    return false;
}

bool secretOption(optionObject* obj, u16 id)
{
    const OptionTableEntry* row = optGetRow(obj, id);
    return row != nullptr && (row->flags & OPT_ROW_SECRET) != 0;
}

// Checks the structure of a whole block before anything of it is applied:
// every item's head lies inside the block, and every length advances and
// stays inside it. 0 or 136.
int checkBlock(const u8* block, u16 length)
{
    u32 pos = 0;
    while (pos < length) {
        u16 id = 0, itemLength = 0;
        u8 force = 0;
        const u8* text = nullptr;
        if (GetItemFields(block + pos, length - pos, &id, &itemLength, &force, &text) != 0) {
            trLogPrintf(TR_POS, TR_CONFIG,
                        "optSendQuery(): malformed option-set item at byte %u of a %u-byte block; the block is refused.\n",
                        (unsigned)pos, (unsigned)length);
            return RC_PROTOCOL_ERROR;
        }
        pos += itemLength;
    }
    return 0;
}

// Applies every item of a block that checkBlock accepted.
void applyBlock(optionObject* obj, u32 codeSet, const u8* block, u16 length)
{
    char text[CU_OPTITEM_TEXT_SIZE];
    u32 pos = 0;
    while (pos < length) {
        u16 id = 0, itemLength = 0;
        u8 force = 0;
        const u8* value = nullptr;
        if (GetItemFields(block + pos, length - pos, &id, &itemLength, &force, &value) != 0)
            return; // checkBlock passed the block: cannot happen
        pos += itemLength;
        const u32 textLength = itemLength - CU_OPTITEM_HEAD;
        if (textLength >= sizeof text || std::memchr(value, '\0', textLength) != nullptr) {
            // Cutting the value could change what it means (an exclude
            // pattern cut short excludes more): the item is left out.
            trLogPrintf(TR_POS, TR_CONFIG,
                        "optSendQuery(): option %u of the server's option set is skipped: its %u-byte value %s.\n",
                        (unsigned)id, (unsigned)textLength,
                        textLength >= sizeof text ? "is too long" : "holds a zero byte");
            continue;
        }
        if (textLength > 0)
            std::memcpy(text, value, textLength);
        text[textLength] = '\0';
        Cvt2ClientCS(codeSet, reinterpret_cast<u8*>(text), textLength);

        u16 applyId = ConvertInclExcl(id, text);
        if (applyId == 0)
            continue;
        const char* shown = secretOption(obj, applyId) ? kSecretMask : text;
        if (Trace[TR_CONFIG])
            trPrintf(TR_POS, "calling optApplyServerOption(): item(%d) string(%s) force(%d)\n", (int)applyId, shown,
                     (int)force);
        int rc = obj->optApplyServerOption(obj, applyId, text, force);
        if (Trace[TR_CONFIG])
            trPrintf(TR_POS, "apply server option: rc(%d) item(%d) string(%s) force(%d)\n", rc, (int)applyId, shown,
                     (int)force);
    }
}

// After a refused verb or block: the rest of the reply stream is read and
// discarded up to the server's EndTxn, so the next verb the session reads is
// the answer to its next request. Nothing is read when the refused verb was
// the EndTxn itself. The refusal stays the result; a failing drain is traced.
int refuseAndDrain(SessionObject* sess, int rc)
{
    // A header the session could not read has closed the session already.
    if (!sess->sessIsSignedOn(sess))
        return rc;
    u8* buf = sess->sessGetBufferP(sess);
    if (cuVerbCode(buf) == VB_ENDTXN)
        return rc;
    if (cuVerbCode(buf) == VB_CONFIRM) {
        // The server waits for an answer before it goes on.
        if (int crc = cuConfirmResp(sess, CU_REPLY_STOP)) {
            if (Trace[TR_CONFIG])
                trPrintf(TR_POS, "optSendQuery(): ConfirmResp failed, rc = %d\n", crc);
            return rc;
        }
    }
    int drc = cuFlushServerStream(sess);
    if (drc != 0 && Trace[TR_CONFIG])
        trPrintf(TR_POS, "optSendQuery(): the rest of the reply could not be drained, rc = %d\n", drc);
    return rc;
}

int logEvent(u8 flags, SessionObject* sess, u16 msgNo, va_list args)
{
    const bool wanted = sess != nullptr && sess->sessTestFuncMap(sess, CU_FUNC_OPTION_SET) == 1 &&
                        sess->sessTestEventVector(sess, msgNo) == 1;
    if (!wanted)
        flags = (u8)(flags & ~NL_EVT_ITEMS);
    if (Trace[TR_EVENT])
        trPrintf(TR_POS, "cuLogEvent(): message %u, flags 0x%02x%s\n", (unsigned)msgNo, (unsigned)flags,
                 (flags & NL_EVT_ITEMS) ? ", to the server" : "");

    u8* formatted = static_cast<u8*>(BVT_MALLOC(CU_EVENT_FORMAT_SIZE));
    if (formatted == nullptr)
        return RC_NO_MEMORY;
    NlEventRecord event{};
    event.msgNo = msgNo;
    event.flags = flags;
    const u16 length = nlLogPrintf(&event, formatted, CU_EVENT_FORMAT_SIZE, args);
    if (length == 0 || event.textLength > length) {
        BVT_FREE(formatted);
        return CU_RC_EVENT_EMPTY;
    }
    const u16 itemsLength = (u16)(length - event.textLength);
    if (Trace[TR_EVENT])
        trPrintf(TR_POS, "cuLogEvent(): %u bytes of insert items, %u bytes of text, severity %u, %u inserts\n",
                 (unsigned)itemsLength, (unsigned)event.textLength, (unsigned)event.severity,
                 (unsigned)event.insertCount);

    if (length > CU_EVENTLOG_VAR_MAX) {
        char ident[CU_MSG_IDENT_LEN + 1] = {};
        const size_t n = event.textLength < CU_MSG_IDENT_LEN ? event.textLength : CU_MSG_IDENT_LEN;
        std::memcpy(ident, formatted + itemsLength, n);
        BVT_FREE(formatted);
        if (Trace[TR_EVENT])
            trPrintf(TR_POS, "cuLogEvent(): message %s is %u bytes long, more than %u\n", ident, (unsigned)length,
                     (unsigned)CU_EVENTLOG_VAR_MAX);
        if (msgNo != CU_MSG_EVENT_TOO_LONG)
            cuLogEvent(flags, sess, CU_MSG_EVENT_TOO_LONG, ident);
        return CU_RC_EVENT_TOO_LONG;
    }

    int rc = 0;
    if (flags & NL_EVT_ITEMS) {
        constexpr u32 verbSize = CU_EVENTLOG_FIXED + CU_EVENTLOG_VAR_MAX;
        u8* verb = static_cast<u8*>(BVT_MALLOC(verbSize));
        if (verb == nullptr) {
            rc = RC_NO_MEMORY;
        } else {
            VerbWriter w;
            vwOpen(&w, verb, verbSize, CU_EVENTLOG_FIXED);
            vwSetU16(&w, CU_EVENTLOG_MSGNO, msgNo);
            vwSetU8(&w, CU_EVENTLOG_SEVERITY, event.severity);
            vwSetU16(&w, CU_EVENTLOG_INSERTS_N, event.insertCount);
            vwSetU8(&w, CU_EVENTLOG_CODESET, CU_CODESET_ASCII);
            vwAddVar(&w, CU_EVENTLOG_INSERTS, formatted, itemsLength, nullptr);
            vwAddVar(&w, CU_EVENTLOG_TEXT, formatted + itemsLength, event.textLength, nullptr);
            rc = vwFinish(&w, VB_EVENTLOG, nullptr);
            if (rc != 0) {
                BVT_FREE(verb);
            } else if (flags & CU_EVT_CACHE) {
                rc = sess->sessCacheEvent(sess, verb); // the cache owns the verb now
            } else {
                rc = sess->sessSendVerb(sess, verb);
                BVT_FREE(verb);
            }
            if (Trace[TR_EVENT])
                trPrintf(TR_POS, "cuLogEvent(): EventLog %s, rc = %d\n", (flags & CU_EVT_CACHE) ? "cached" : "sent",
                         rc);
        }
    }
    BVT_FREE(formatted);
    return rc;
}

} // namespace

// ---- Option set ----

int cuOptQry(SessionObject* sess)
{
    if (sess == nullptr)
        return RC_INVALID_PARM;
    if (Trace[TR_ENTER])
        trPrintf(TR_POS, "Entering function: cuOptQry()\n");
    if (int rc = cuBeginTxn(sess)) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_BEGINTXN_FAILED, rc);
        return rc;
    }
    u8* buf = sess->sessGetBufferP(sess);
    VerbWriter w;
    vwOpen(&w, buf, sessGetVerbBufferSize(sess), CU_OPTQRY_LEN);
    if (int rc = vwFinish(&w, VB_OPTQRY, nullptr))
        return rc;
    if (int rc = sess->sessSendVerb(sess, buf)) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_QUERY_SEND_FAILED, rc);
        return rc;
    }
    return 0;
}

int cuGetOptQryResp(SessionObject* sess, u8** stream, u16* length)
{
    if (stream != nullptr)
        *stream = nullptr;
    if (length != nullptr)
        *length = 0;
    if (sess == nullptr || stream == nullptr || length == nullptr)
        return RC_INVALID_PARM;
    u8* buf = sess->sessGetBufferP(sess);
    if (int rc = sess->sessRecvVerb(sess, buf))
        return rc;
    const u32 bufLen = sessGetVerbBufferSize(sess);
    const u32 code = cuVerbCode(buf);
    if (code == VB_OPTQRYRESP) {
        VerbReader r;
        const u8* items = nullptr;
        u16 n = 0;
        if (vrOpen(&r, buf, bufLen, CU_OPTQRYRESP_FIXED) != 0 || vrSeek(&r, CU_OPTQRYRESP_ITEMS) != 0 ||
            vrGetVarField(&r, &items, &n) != 0)
            return cuMalformedVerb("cuGetOptQryResp", &r);
        *stream = const_cast<u8*>(items);
        *length = n;
        return RC_MORE_DATA;
    }
    if (code == VB_ENDTXN) {
        u8 vote = 0, reason = 0;
        if (int rc = cuReadEndTxn(buf, bufLen, &vote, &reason))
            return rc;
        if (vote != CU_VOTE_ABORT)
            return 0;
        if (Trace[TR_CONFIG])
            trPrintf(TR_POS, "cuGetOptQryResp(): the server ended the option set with an abort, reason %u\n",
                     (unsigned)reason);
        return reason != 0 ? reason : RC_PROTOCOL_ERROR;
    }
    trLogPrintf(TR_POS, TR_VERBINFO, "cuGetOptQryResp: Out of sequence verb received; EndTxn wanted\n");
    trLogVerb(TR_POS, TR_VERBINFO, buf);
    return RC_PROTOCOL_ERROR;
}

int GetItemFields(const u8* item, u32 avail, u16* id, u16* itemLength, u8* force, const u8** text)
{
    if (item == nullptr || avail < CU_OPTITEM_HEAD)
        return RC_PROTOCOL_ERROR;
    const u16 length = GetTwo(item + CU_OPTITEM_LENGTH);
    if (length < CU_OPTITEM_HEAD || length > avail)
        return RC_PROTOCOL_ERROR;
    if (id != nullptr)
        *id = GetTwo(item + CU_OPTITEM_ID);
    if (itemLength != nullptr)
        *itemLength = length;
    if (force != nullptr)
        *force = item[CU_OPTITEM_FORCE];
    if (text != nullptr)
        *text = item + CU_OPTITEM_HEAD;
    return 0;
}

u16 ConvertInclExcl(u16 id, char* text)
{
    if (id != OPT_INCLEXCL || text == nullptr)
        return id;
    // The word is copied out (a longer one is cut and then names no
    // keyword); the cursor stays in text, behind the whole word.
    char word[CU_OPTITEM_TEXT_SIZE] = {};
    char* cursor = text;
    GetToken(&cursor, word, sizeof word);
    if (word[0] == '\0') {
        if (Trace[TR_CONFIG])
            trPrintf(TR_POS, "Illegal syntax found in INCLEXCL option: %s\n", text);
        return 0;
    }
    StrUpper(word);
    const u16 statement = optGetOptionId(word);
    if (!isInclExcl(statement)) {
        if (Trace[TR_CONFIG])
            trPrintf(TR_POS, "Illegal syntax found in INCLEXCL option: %s\n", text);
        return 0;
    }
    // What follows the word, blanks in front kept: the rule skips them.
    std::memmove(text, cursor, std::strlen(cursor) + 1);
    return statement;
}

int optSendQuery(SessionObject* sess)
{
    if (Trace[TR_ENTER])
        trPrintf(TR_POS, "Entering function: optSendQuery()\n");
    optionObject* obj = optGetThreadOptionObjectP();
    if (sess == nullptr || obj == nullptr)
        return RC_INVALID_PARM;
    if (int rc = cuOptQry(sess))
        return rc;
    const u32 codeSet = cuServerCodeSet(sess);
    for (;;) {
        u8* block = nullptr;
        u16 length = 0;
        int rc = cuGetOptQryResp(sess, &block, &length);
        if (rc == RC_PROTOCOL_ERROR)
            return refuseAndDrain(sess, rc);
        if (rc != RC_MORE_DATA)
            return rc;
        if (checkBlock(block, length) != 0)
            return refuseAndDrain(sess, RC_PROTOCOL_ERROR);
        applyBlock(obj, codeSet, block, length);
    }
}

// ---- Event log ----

int cuLogEvent(u8 flags, SessionObject* sess, u32 msgNo, ...)
{
    va_list args;
    va_start(args, msgNo);
    int rc = logEvent(flags, sess, msgNo, args);
    va_end(args);
    return rc;
}
