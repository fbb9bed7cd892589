// Verb body conventions: the bounded verb writer, texts by role (upper-case,
// wildcard encoding, server code set), the role readers over the verb reader
// and the out-of-sequence and malformed-verb handling.
#include "protocol/cuverb.h"

#include <climits>
#include <cstring>

#include "protocol/session.h"
#include "protocol/sessdata.h"
#include "runtime/nls.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "unixware/pscodepage.h"

// Builds outgoing verbs and interprets texts in received ones. A builder opens a VerbWriter, sets
// fixed fields, appends variable fields and finishes; the writer carries the buffer, the next free
// byte and the first failure from call to call, and the header goes in last. Texts are first
// copied into the verb and then transformed there according to their role, so the caller's string
// stays unchanged. On the receiving side the helpers fetch fields through a VerbReader, undo the
// role's conversion, and turn out-of-sequence or malformed verbs into a logged protocol error.
const char* gStrOSAnyMatch = "*";
const char* gStrOSExactMatch = "?";

namespace {

// Bytes 0x18 and 0x19 pass through unconverted in both directions, so wildcards that EncodePattern
// has already placed survive the table.
void convert(u32 codeSet, u8* buffer, u32 length, const u8* table)
{
    if (codeSet != CU_CODESET_EBCDIC || buffer == nullptr)
        return;
    for (u32 i = 0; i < length; ++i) {
        u8 b = buffer[i];
        if (b != CU_WIRE_MATCH_ALL && b != CU_WIRE_MATCH_ONE)
            buffer[i] = table[b];
    }
}

// Both cuPrepareText and cuRestoreText ask this one predicate, which keeps the two directions in
// step: a role added here is converted on sending and on reading.
bool convertedRole(CuTextRole role)
{
    return role == CU_TEXT_NODE || role == CU_TEXT_OWNER || role == CU_TEXT_FSVERB;
}

// Keeps the first failure only. A later call with another code returns the stored one, so the
// trace in vwFinish names the original cause.
int fail(VerbWriter* w, int rc, const char* why)
{
    if (w->rc == 0) {
        w->rc = rc;
        w->error = why;
    }
    return w->rc;
}

// Room for n bytes at off inside the fixed part, behind the header.
int fixedField(VerbWriter* w, u32 off, u32 n)
{
    if (w->rc != 0)
        return w->rc;
    // The sum is taken in 64 bits because a large off plus n could wrap in 32 and pass. With
    // fixedLen 6, two bytes at offset 4 end at 6 and fit; at offset 5 they end at 7 and fail.
    if (off < VB_HDR_LEN || (u64)off + n > w->fixedLen)
        return fail(w, RC_INVALID_PARM, "field outside the fixed part");
    return 0;
}

} // namespace

// ---- Utilities ----

void EncodePattern(u8* text, i32 length)
{
    if (text == nullptr)
        return;
    NlsInfoObject* nls = nlsInfo();
    i32 left = length;
    u8* p = text;
    while (left > 0) {
        // The character-size operation may look at several bytes and expects
        // a terminated text: it is given a terminated copy of what is left
        // of the field, so it never reads past the field.
        char ch[MB_LEN_MAX + 1];
        i32 look = left < (i32)MB_LEN_MAX ? left : (i32)MB_LEN_MAX;
        std::memcpy(ch, p, (size_t)look);
        ch[look] = '\0';
        int size = nls->CharSize(ch);
        if (size < 1)
            size = 1; // a zero byte or an invalid sequence: one byte on
        if (size > left)
            break;
        // Only whole one-byte characters are candidates. A byte equal to '*' or '?' within a
        // multi-byte character belongs to that character and must stay. For example, "a*b?"
        // becomes 'a', 0x18, 'b', 0x19.
        if (size == 1) {
            if (*p == '*')
                *p = CU_WIRE_MATCH_ALL;
            else if (*p == '?')
                *p = CU_WIRE_MATCH_ONE;
        }
        p += size;
        left -= size;
    }
}

void Cvt2ServerCS(u32 serverCodeSet, u8* buffer, u32 length)
{
    convert(serverCodeSet, buffer, length, asciitoebcdic);
}

void Cvt2ClientCS(u32 serverCodeSet, u8* buffer, u32 length)
{
    convert(serverCodeSet, buffer, length, ebcdictoascii);
}

u32 cuNeedObjNameCharConvert(SessionObject*) { return 0; }

u32 cuServerCodeSet(SessionObject* sess)
{
    // Without a session the answer is the ASCII code set, for which convert changes nothing.
    return sess != nullptr ? sess->sessGetUint8(sess, SESS_SERVER_CODESET) : CU_CODESET_ASCII;
}

// ---- Texts by role ----

void cuPrepareText(SessionObject* sess, u8* text, u32 length, CuTextRole role, u32 flags)
{
    if (text == nullptr || length == 0 || role == CU_TEXT_RAW)
        return;
    if (role == CU_TEXT_NODE)
        MemUpper(reinterpret_cast<char*>(text), length);
    // Encoding has to precede the code set conversion: EncodePattern looks for the client's '*'
    // and '?', which the table could already have replaced.
    if (flags & CU_TEXT_PATTERN)
        EncodePattern(text, (i32)length);
    if (convertedRole(role))
        Cvt2ServerCS(cuServerCodeSet(sess), text, length);
}

void cuRestoreText(SessionObject* sess, u8* text, u32 length, CuTextRole role)
{
    if (text != nullptr && length > 0 && convertedRole(role))
        Cvt2ClientCS(cuServerCodeSet(sess), text, length);
}

// Converts without consulting a role, so the caller decides that the text is one that needs it.
void cuCvtFsTextToServer(SessionObject* sess, u8* text, u32 length)
{
    Cvt2ServerCS(cuServerCodeSet(sess), text, length);
}

void cuCvtFsTextToClient(SessionObject* sess, u8* text, u32 length)
{
    Cvt2ClientCS(cuServerCodeSet(sess), text, length);
}

// ---- Writing ----

int vwOpen(VerbWriter* w, u8* buf, u32 capacity, u32 fixedLen)
{
    // Clearing the writer also resets rc, so a writer can be reused after a failure. If the check
    // below fails, verb stays null, which vwFinish tests for.
    std::memset(w, 0, sizeof *w);
    if (buf == nullptr || fixedLen < VB_HDR_LEN || fixedLen > capacity || fixedLen > CU_MAX_VERB_LEN)
        return fail(w, RC_INVALID_PARM, "fixed part does not fit the buffer");
    w->verb = buf;
    w->capacity = capacity;
    w->fixedLen = fixedLen;
    w->end = fixedLen;
    std::memset(buf, 0, fixedLen);
    return 0;
}

int vwSetU8(VerbWriter* w, u32 off, u8 v)
{
    if (int rc = fixedField(w, off, 1))
        return rc;
    w->verb[off] = v;
    return 0;
}

int vwSetU16(VerbWriter* w, u32 off, u16 v)
{
    if (int rc = fixedField(w, off, 2))
        return rc;
    SetTwo(w->verb + off, v);
    return 0;
}

int vwSetU32(VerbWriter* w, u32 off, u32 v)
{
    if (int rc = fixedField(w, off, 4))
        return rc;
    SetFour(w->verb + off, v);
    return 0;
}

int vwSetU64(VerbWriter* w, u32 off, u64 v)
{
    if (int rc = fixedField(w, off, 8))
        return rc;
    // All eight bytes were checked together, so the halves are never written singly. The value
    // 0x100000002 puts 1 at off and 2 at off + 4.
    SetFour(w->verb + off, pkGet64Hi(v));
    SetFour(w->verb + off + 4, pkGet64Lo(v));
    return 0;
}

int vwSetDate(VerbWriter* w, u32 off, const nfDate* date)
{
    return vwSetBytes(w, off, date, sizeof(nfDate));
}

int vwSetBytes(VerbWriter* w, u32 off, const void* data, u32 n)
{
    if (int rc = fixedField(w, off, n))
        return rc;
    // Zero bytes are accepted even with a null pointer; the field then keeps its present content.
    if (n > 0) {
        if (data == nullptr)
            return fail(w, RC_INVALID_PARM, "no bytes given for a fixed field");
        std::memcpy(w->verb + off, data, n);
    }
    return 0;
}

int vwAddVar(VerbWriter* w, u32 pairOff, const void* data, u32 n, u8** placed)
{
    if (int rc = fixedField(w, pairOff, sizeof(VerbVarField)))
        return rc;
    if (n > 0 && data == nullptr)
        return fail(w, RC_INVALID_PARM, "no bytes given for a variable field");
    u64 newEnd = (u64)w->end + n;
    // Both limits are checked before anything is written, so a field that does not fit leaves the
    // verb and its pair as they were. The 65535 limit also makes the 16-bit casts below lossless.
    if (newEnd > w->capacity || newEnd > CU_MAX_VERB_LEN)
        return fail(w, RC_TEXT_TOO_LONG, "variable field does not fit the verb");
    u8* at = w->verb + w->end;
    // memmove allows the source to overlap the destination, as when the data already lies in the
    // same buffer.
    if (n > 0)
        std::memmove(at, data, n);
    // The offset is relative to the variable area, not the verb. With fixedLen 20 and end 25, a
    // 3-byte field gets the pair (5, 3) and end becomes 28.
    SetTwo(w->verb + pairOff, (u16)(w->end - w->fixedLen));
    SetTwo(w->verb + pairOff + 2, (u16)n);
    w->end = (u32)newEnd;
    if (placed != nullptr)
        *placed = at;
    return 0;
}

int vwAddText(VerbWriter* w, SessionObject* sess, u32 pairOff, const char* text, CuTextRole role, u32 flags)
{
    bool pattern = (flags & CU_TEXT_PATTERN) != 0;
    if (role == CU_TEXT_OWNER && pattern && (text == nullptr || *text == '\0'))
        text = gStrOSAnyMatch;
    // The pair offset is still checked for an absent text, so a wrong offset fails here too.
    // Nothing is written: the pair keeps the zeros from vwOpen.
    if (text == nullptr)
        return w->rc != 0 ? w->rc : fixedField(w, pairOff, sizeof(VerbVarField));
    size_t n = std::strlen(text);
    // Tested before the cast to u32, which could otherwise shorten a huge length to one that seems
    // to fit.
    if (n > CU_MAX_VERB_LEN)
        return fail(w, RC_TEXT_TOO_LONG, "text does not fit the verb");
    u8* placed = nullptr;
    if (int rc = vwAddVar(w, pairOff, text, (u32)n, &placed))
        return rc;
    cuPrepareText(sess, placed, (u32)n, role, flags);
    return 0;
}

int vwFinish(VerbWriter* w, u8 code, u32* length)
{
    if (w->rc != 0) {
        // The verb pointer is null when vwOpen itself refused the buffer.
        if (w->verb != nullptr)
            SetTwo(w->verb, 0);
        if (Trace[TR_VERBINFO])
            trPrintf(TR_POS, "vwFinish(): verb %u not built: %s.\n", (unsigned)code, w->error);
        return w->rc;
    }
    cuSetHeader(w->verb, (u16)w->end, code);
    if (length != nullptr)
        *length = w->end;
    return 0;
}

// Touches only the header bytes, so the body may be filled in before or after this call.
void cuSetHeader(u8* verb, u16 length, u8 code)
{
    SetTwo(verb + offsetof(VerbHeader, length), length);
    verb[offsetof(VerbHeader, verbCode)] = code;
    verb[offsetof(VerbHeader, magic)] = VB_MAGIC;
}

// ---- Reading ----

u32 cuVerbCode(const u8* verb)
{
    if (verb[offsetof(VerbHeader, verbCode)] == VB_CODE_EXTENDED)
        return GetFour(verb + offsetof(ExtendedVerbHeader, type));
    return verb[offsetof(VerbHeader, verbCode)];
}

int cuOpenVerb(VerbWriter* w, SessionObject* sess, u32 fixedLen)
{
    // The session receives verbs into this same buffer, so opening a writer overwrites the start
    // of a verb still held there. Take what is needed from it first.
    return vwOpen(w, sess->sessGetBufferP(sess), sessGetVerbBufferSize(sess), fixedLen);
}

int cuGetObjNames(VerbReader* r, u32 hlOff, u32 llOff, char* hl, size_t hlSize, char* ll, size_t llSize)
{
    const u8* hd = nullptr;
    const u8* ld = nullptr;
    u16 hn = 0, ln = 0;
    if (int rc = vrGetVarFieldAt(r, hlOff, &hd, &hn))
        return rc;
    if (int rc = vrGetVarFieldAt(r, llOff, &ld, &ln))
        return rc;
    // The last byte of a non-empty high-level field moves, whatever its value. "/home/" and
    // "a.txt" give hl "/home" and ll "/a.txt": hlLen is 6 - 1 = 5 and llLen is 1 + 5 = 6.
    size_t moved = hn > 0 ? 1 : 0;
    size_t hlLen = hn - moved;
    size_t llLen = moved + ln;
    // The zero tests come first because size - 1 would wrap for a zero size. Both names are
    // checked before either is copied, so a failure leaves both outputs untouched.
    if (hlSize == 0 || hlLen > hlSize - 1 || llSize == 0 || llLen > llSize - 1) {
        if (r->error == nullptr)
            r->error = "object name longer than its buffer";
        return RC_PROTOCOL_ERROR;
    }
    if (hlLen > 0)
        std::memcpy(hl, hd, hlLen);
    hl[hlLen] = '\0';
    if (moved)
        ll[0] = (char)hd[hn - 1];
    if (ln > 0)
        std::memcpy(ll + moved, ld, ln);
    ll[llLen] = '\0';
    return 0;
}

int cuGetVarText(VerbReader* r, SessionObject* sess, CuTextRole role, char* out, size_t outSize)
{
    if (int rc = vrGetVarText(r, out, outSize))
        return rc;
    // The pair just read (behind the cursor) gives the copy's length, which
    // a zero byte inside the text would hide from strlen.
    u16 length = GetTwo(r->verb + r->pos - sizeof(VerbVarField) + offsetof(VerbVarField, length));
    cuRestoreText(sess, reinterpret_cast<u8*>(out), length, role);
    return 0;
}

// Only reports the verb: it neither receives another one nor closes the session, so what follows
// is up to the caller.
int cuUnexpectedVerb(const u8* verb, int msgNo)
{
    trNlsLogPrintf(TR_POS, TR_SESSION, msgNo, (unsigned)cuVerbCode(verb));
    trLogVerb(TR_POS, TR_VERBINFO, verb);
    return RC_PROTOCOL_ERROR;
}

int cuMalformedVerb(const char* caller, const VerbReader* r)
{
    trLogPrintf(TR_POS, TR_SESSION, "%s(): malformed verb %u from the server: %s.\n", caller, (unsigned)r->type,
                r->error != nullptr ? r->error : "unreadable");
    return RC_PROTOCOL_ERROR;
}
