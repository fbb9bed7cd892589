// The administrative command verbs and the text primitives of the command
// loop: tokens, comments and quotes, the AdmCmd verb (enciphered under the
// session key when the session is authenticated), the AdmCmdResp verb read
// through the bounds-checked verb reader, and the response stream that runs
// across as many AdmCmdResp verbs as the server sends.
#include <cctype>
#include <cstring>

#include "admin/kxadm.h"
#include "protocol/crypt.h"
#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/verbreader.h"
#include "runtime/nlmsg.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

constexpr u32 MSG_TRACE_ADMCMD = 20701;
constexpr u32 MSG_TRACE_ADMCMD_FLAGS = 20702;
constexpr u32 MSG_LOG_SEND = 20705;
constexpr u32 MSG_LOG_RECV = 20707;
constexpr u32 MSG_LOG_WRONG_VERB = 20708;
constexpr u32 MSG_FAILED = 8001;
constexpr u32 MSG_REPLY_LOST = 8064;
// Width of one piece of the command text in the verb trace.
constexpr size_t TRACE_PIECE = 80;

bool isQuote(char c) { return c == '\'' || c == '"'; }

} // namespace

// Copies the n-th token of text, counted from 1, into out, which holds max bytes with the
// terminator. A quoted token keeps its quotes, and a quote also ends the word before it: a'b c'd
// gives a, 'b c' and d. When there is no such token, out is the empty string.
char* GetAToken(char* out, const char* text, i32 n, i32 max)
{
    if (out == nullptr || max <= 0)
        return out;
    out[0] = '\0';
    if (text == nullptr)
        return out;
    const char* p = text;
    for (i32 k = 1;; ++k) {
        // The cast matters: isspace on a negative char is undefined.
        while (*p != '\0' && std::isspace((unsigned char)*p))
            ++p;
        if (*p == '\0')
            return out;
        const char* start = p;
        bool closed = true;
        if (isQuote(*p)) {
            char q = *p++;
            while (*p != '\0' && *p != q)
                ++p;
            if (*p == q)
                ++p;
            else
                closed = false;
        } else {
            while (*p != '\0' && !std::isspace((unsigned char)*p) && !std::iscntrl((unsigned char)*p) && !isQuote(*p))
                ++p;
            // Without this step p would stay on the same character for each later k; the character
            // still counts as one token.
            if (p == start) // a control character alone: skip it
                ++p;
        }
        if (k == n) {
            // A quoted token with no closing quote is reported as no token, so out stays empty.
            if (!closed)
                return out;
            size_t len = (size_t)(p - start);
            // A token that is too long is cut, leaving one byte for the terminator.
            if (len > (size_t)max - 1)
                len = (size_t)max - 1;
            std::memcpy(out, start, len);
            out[len] = '\0';
            return out;
        }
    }
}

int ParseString(char* out, const char* text)
{
    size_t w = 0;
    char quote = 0;
    bool comment = false;
    for (size_t r = 0; text[r] != '\0'; ++r) {
        char c = text[r];
        if (comment) {
            if (c == '*' && text[r + 1] == '/') {
                comment = false;
                ++r;
            }
            continue;
        }
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (isQuote(c)) {
            quote = c;
        } else if (admLoop.macrolevel > 0 && c == '/' && text[r + 1] == '*') {
            comment = true;
            ++r;
            continue;
        }
        out[w++] = c;
    }
    out[w] = '\0';
    if (quote != 0)
        return -1;
    if (comment)
        return -2;
    return (int)w;
}

// Builds the command verb in the session's own buffer and sends it. Returns 0, the send's error,
// or a local code when memory or room runs out before anything is sent.
int cuAdmCmd(SessionObject* sess, const char* text, u8 commit, u8 confirm)
{
    CryptObj* crypt = new_CryptObj();
    if (crypt == nullptr)
        return RC_NO_MEMORY;
    size_t len = std::strlen(text);
    // The first test leaves room for the terminator in the trace copy below, the second keeps the
    // fixed part and the text inside the verb buffer.
    if (len >= ADM_CMD_SIZE || ADMCMD_FIXED_LEN + len > sessGetVerbBufferSize(sess)) {
        delete_CryptObj(crypt);
        return ADM_RC_TOO_LONG;
    }
    if (Trace[TR_VERBINFO]) {
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_TRACE_ADMCMD);
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_TRACE_ADMCMD_FLAGS, commit ? "TRUE" : "FALSE",
                        confirm ? "REQUESTED" : "NONE");
    }
    if (Trace[TR_VERBADMIN]) {
        char shown[ADM_CMD_SIZE];
        // The trace gets the output of admMaskCommand, not the raw command text.
        admMaskCommand(text, shown, sizeof shown);
        size_t shownLen = std::strlen(shown);
        // A text of 200 characters is traced as pieces of 80, 80 and 40.
        for (size_t at = 0; at < shownLen; at += TRACE_PIECE) {
            char piece[TRACE_PIECE + 1];
            size_t n = shownLen - at < TRACE_PIECE ? shownLen - at : TRACE_PIECE;
            std::memcpy(piece, shown + at, n);
            piece[n] = '\0';
            trPrintf(TR_POS, at == 0 ? "cuAdmCmd:  %s\n" : "        +  %s\n", piece);
        }
    }
    u8* verb = sess->sessGetBufferP(sess);
    std::memset(verb, 0, ADMCMD_FIXED_LEN);
    verb[ADMCMD_COMMIT] = commit;
    verb[ADMCMD_CONFIRM] = confirm;
    // The pair holds the text's offset, 0 for the start of the data after the fixed part, and then
    // its length.
    SetTwo(verb + ADMCMD_TEXT_PAIR, 0);
    SetTwo(verb + ADMCMD_TEXT_PAIR + 2, (u16)len);
    u8* data = verb + ADMCMD_FIXED_LEN;
    std::memcpy(data, text, len);
    // The conversion must come before the encipherment, since it works on readable characters;
    // both work in place on len bytes.
    Cvt2ServerCS(sess->sessGetUint8(sess, SESS_SERVER_CODESET), data, (u32)len);
    if (sess->sessGetUint8(sess, SESS_AUTHENTICATED) == 1 && len > 0)
        crypt->desCipherData(crypt, DES_ENCIPHER, sess->sessGetSessKey(sess), desFixedIV.b, data, (u32)len);
    SetTwo(verb, (u16)(ADMCMD_FIXED_LEN + len));
    verb[2] = VB_ADMCMD;
    verb[3] = VB_MAGIC;
    int rc = sess->sessSendVerb(sess, verb);
    if (rc != 0)
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_LOG_SEND, rc);
    delete_CryptObj(crypt);
    return rc;
}

// Receives one response verb and points data at its body inside the session's buffer. Nothing is
// copied, so the pointer holds only until that buffer is used again. On failure data is null and
// length 0.
int cuGetAdmCmdResp(SessionObject* sess, const u8** data, u16* length)
{
    *data = nullptr;
    *length = 0;
    u8* buf = sess->sessGetBufferP(sess);
    int rc = sess->sessRecvVerb(sess, buf);
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_LOG_RECV, rc);
        return rc;
    }
    VerbReader r;
    const u8* body = nullptr;
    u32 n = 0;
    // The order counts: the variable area is read only from a reader that opened, and the type and
    // header length are tested only after both calls succeed.
    if (vrOpen(&r, buf, sessGetVerbBufferSize(sess), VB_HDR_LEN) != 0 || vrVarArea(&r, &body, &n) != 0 ||
        r.type != VB_ADMCMDRESP || r.headerLen != VB_HDR_LEN) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_LOG_WRONG_VERB, (unsigned)buf[2]);
        trLogVerb(TR_POS, TR_SESSION, buf);
        return RC_PROTOCOL_ERROR;
    }
    *data = body;
    *length = (u16)n;
    return 0;
}

// Forgets the unread bytes; there is nothing to free, because respData only points into the
// session's buffer.
void admResetResponseStream()
{
    admLoop.respData = nullptr;
    admLoop.respCount = 0;
}

// Fills out with exactly n bytes, receiving further verbs as needed. With 4 bytes left and n at
// 10, it copies 4, receives a verb of, say, 9 bytes, copies 6 and keeps 3 for the next call. After
// an error out may be partly filled.
int GetResponseBytes(void*, u8* out, i32 n, SessionObject* sess)
{
    while (n > 0) {
        if (admLoop.respCount == 0) {
            const u8* data = nullptr;
            u16 len = 0;
            int rc = cuGetAdmCmdResp(sess, &data, &len);
            if (rc != 0) {
                // Done before the session is closed, so that no later call reads from its buffer.
                admResetResponseStream();
                admCheckInterrupt();
                admRaiseMaxrc(rc);
                DisplayErrorMessage(rc);
                OutMsg(MSG_FAILED, 0, rc);
                OutMsg(MSG_REPLY_LOST, 0);
                CloseServerSession(sess);
                if (adm.mode != ADM_MODE_INTERACTIVE)
                    ExitClient(sess, adm.maxrc);
                admLoop.replyBroken = false;
                if (EstablishServerSession(sess) != 0)
                    return ADM_RC_QUIT;
                // Even with a new session the error is returned, as the rest of this reply was
                // lost with the old one.
                return rc;
            }
            admLoop.respData = data;
            admLoop.respCount = len;
            // Going round again also passes over a verb with an empty body.
            continue;
        }
        i32 k = n < (i32)admLoop.respCount ? n : (i32)admLoop.respCount;
        std::memcpy(out, admLoop.respData, (size_t)k);
        out += k;
        n -= k;
        admLoop.respData += k;
        // k is at most respCount, so the count cannot wrap below 0.
        admLoop.respCount = (u16)(admLoop.respCount - k);
    }
    return 0;
}
