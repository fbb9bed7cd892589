// The session-establishment verbs: Identify and IdentifyResp, SignOn,
// SignOnEnhanced, SignOnEResp, SignOnResp, the SignOnAuth exchange and
// AuthResult, Ping, the administrator sign-on pair, VerUpd and OpenReg; and
// the masking of their secret fields for byte dumps.
//
// Every received verb is read through the bounds-checked verb reader, so a
// field the server describes outside the verb gives 136 and is never read.
// Passwords appear in traces only as "****"; the verb buffer's copy of a
// password is wiped once the verb is handed to the transport.
#include "protocol/cusignon.h"

#include <algorithm>
#include <cstring>

#include "protocol/crypt.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/pwfile.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/verbreader.h"
#include "runtime/bvtmem.h"
#include "runtime/date.h"
#include "runtime/nls.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// Catalog messages of the verbs.
constexpr int MSG_AUTHRESULT_RECV = 20410;
constexpr int MSG_AUTHRESULT_WRONG_VERB = 20411;
constexpr int MSG_AUTH_REFUSED = 20412;
constexpr int MSG_VERUPD_SEND = 20413;
constexpr int MSG_IDENTIFY_SEND = 20414;
constexpr int MSG_SIGNON_VALUES = 20415;
constexpr int MSG_IDENTIFYRESP_RECV = 20416;
constexpr int MSG_IDENTIFYRESP_WRONG_VERB = 20417;
constexpr int MSG_IDENTIFY_SERVER = 20418;
constexpr int MSG_IDENTIFY_LEVEL = 20419;
constexpr int MSG_IDENTIFY_DATE = 20420;
constexpr int MSG_IDENTIFY_CODESET = 20421;
constexpr int MSG_SIGNON_ADMIN_CHARS = 20422;
constexpr int MSG_PING_WRONG_VERB = 20423;
constexpr int MSG_SIGNON_ADMIN_MODE = 20424;
constexpr int MSG_IDENTIFY_TRACE = 20425;
constexpr int MSG_SIGNON_KIND = 20426;
// Shared by cuSignOn and cuSignOnEnhanced, so this message alone does not tell which of the two
// verbs failed to go out.
constexpr int MSG_SIGNON_SEND = 20427;
constexpr int MSG_SIGNONAUTH_SEND = 20428;
constexpr int MSG_SIGNONAUTH_TRACE = 20429;
// This and the wrong-verb message below serve both cuSignOnResp and cuSignOnEResp; the verb code
// logged with the latter is the code received, not the one awaited.
constexpr int MSG_SIGNONRESP_RECV = 20430;
constexpr int MSG_SIGNONRESP_WRONG_VERB = 20431;
constexpr int MSG_SIGNONRESP_AUTH = 20432;
constexpr int MSG_SIGNONRESP_DELETE = 20433;
constexpr int MSG_SIGNONRESP_LIMITS = 20434;
constexpr int MSG_SIGNONRESP_TEXT = 20435;
constexpr int MSG_SIGNON_REFUSED = 20436;
constexpr int MSG_VERUPD_TRACE = 20437;
constexpr int MSG_SIGNON_FUNC_MAP = 20438;
constexpr int MSG_IDENTIFY_NAME_MEMORY = 20443;
constexpr int MSG_IDENTIFY_TEXT_MEMORY = 20444;
constexpr int MSG_SIGNONRESP_MEMORY = 20445;
constexpr int MSG_OPENREG_TRACE = 20130;
constexpr int MSG_OPENREG_BEGINTXN = 20131;
constexpr int MSG_OPENREG_SEND = 20133;
constexpr int MSG_OPENREG_ENDTXN = 20134;
constexpr int MSG_ENHANCED_LEVEL = 22300;
constexpr int MSG_ENHANCED_DESCRIPTION = 22301;

// Shown in place of a password in traces.
constexpr const char* PASSWORD_MASK = "****";

// The functions here build outgoing verbs and receive replies in this one buffer of the session. A
// receive therefore overwrites the verb just sent, and a pointer a reader hands out into a
// received verb is good only until the buffer is used again.
u8* verbBuffer(SessionObject* sess) { return sess->sessGetBufferP(sess); }

// Writes the length as 16 bits, so the caller must have kept the total within that range; a larger
// one would be cut silently. The builders with a variable area call it last, when the total is
// known, because they first clear the fixed part, which includes the header.
void putHeader(u8* verb, u32 length, u32 code)
{
    SetTwo(verb, (u16)length);
    verb[offsetof(VerbHeader, verbCode)] = (u8)code;
    verb[offsetof(VerbHeader, magic)] = VB_MAGIC;
}

// A pair is two 16-bit words, the offset and then the length. The offset counts from the start of
// the variable area, not from the start of the verb, and both values are cut to 16 bits without a
// check.
void putPair(u8* verb, u32 pairOff, u32 offset, u32 length)
{
    SetTwo(verb + pairOff, (u16)offset);
    SetTwo(verb + pairOff + 2, (u16)length);
}

// The value is the one cuIdentifyResp stored, so the Identify exchange has to be finished before a
// verb with converted texts is built or read.
u8 serverCodeset(SessionObject* sess) { return sess->sessGetUint8(sess, SESS_SERVER_CODESET); }

// The vote of the server's EndTxn as an rc: its reason when it aborted. An
// abort without a reason is still a failure.
int serverVote(u8 vote, u8 reason)
{
    if (vote != CU_VOTE_ABORT)
        return 0;
    return reason != 0 ? reason : RC_PROTOCOL_ERROR;
}

// ---- Receiving ----

// Receives one verb into the verb buffer and opens a reader on it with the
// fixed part of fixedLen bytes. A receive failure is logged with recvMsg
// and returned; another verb code (or one too short for its fixed part) is
// logged with wrongMsg and the dump, 136.
int receiveVerb(SessionObject* sess, u32 code, u32 fixedLen, int recvMsg, int wrongMsg, VerbReader* r)
{
    u8* verb = verbBuffer(sess);
    int rc = sess->sessRecvVerb(sess, verb);
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_VERBINFO, recvMsg, rc);
        return rc;
    }
    u32 got = cuVerbCode(verb);
    // The code is compared first, so the reader is not opened with the fixed length of a different
    // verb.
    if (got != code || vrOpen(r, verb, sessGetVerbBufferSize(sess), fixedLen) != 0) {
        trNlsLogPrintf(TR_POS, TR_VERBINFO, wrongMsg, got);
        trLogVerb(TR_POS, TR_VERBINFO, verb);
        return RC_PROTOCOL_ERROR;
    }
    return 0;
}

// A text field of the reader, converted to the client's code set, into a
// fresh tracked buffer of its length plus one. Null without memory (rc 102)
// or when the field does not lie inside the verb (rc 136).
char* receivedText(SessionObject* sess, VerbReader* r, int* rc)
{
    const u8* data = nullptr;
    u16 len = 0;
    if ((*rc = vrGetVarField(r, &data, &len)) != 0)
        return nullptr;
    // The length comes from a 16-bit field, so widening it before adding one keeps 65535 from
    // wrapping to 0.
    char* text = static_cast<char*>(BVT_MALLOC((long)len + 1));
    if (text == nullptr) {
        *rc = RC_NO_MEMORY;
        return nullptr;
    }
    if (len > 0)
        std::memcpy(text, data, len);
    // The terminator goes behind the bytes before the conversion, which is given len only and so
    // leaves the terminator out of its range.
    text[len] = '\0';
    Cvt2ClientCS(serverCodeset(sess), reinterpret_cast<u8*>(text), len);
    return text;
}

// Two digits per byte, high half first: the byte 0x3F becomes "3F". The output needs 2 * n + 1
// bytes, which is how the callers size their map texts.
void hexText(const u8* bytes, size_t n, char* out)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

const char* yesNo(u8 v) { return v == 1 ? "Yes" : "No"; }
// Unlike yesNo, this keeps a third state apart: 1 is "Yes", 2 is "No", and every other value, 0
// included, shows as "CD".
const char* yesNoClient(u8 v) { return v == 1 ? "Yes" : v == 2 ? "No" : "CD"; }

// Counts at most limit + 1 characters, so a result above limit means too long and the scan never
// runs further. With limit 5, "abc" gives 3 and "abcdefgh" gives 6. Null counts as an empty text.
size_t boundedLen(const char* text, size_t limit)
{
    if (text == nullptr)
        return 0;
    size_t n = 0;
    while (n <= limit && text[n] != '\0')
        ++n;
    return n;
}

// Appends length bytes to the variable area at *cursor (offset from the
// area's start) and writes the pair; the caller checked the room.
u8* appendField(u8* verb, u32 fixedLen, u32 pairOff, u32* cursor, const void* data, u32 length)
{
    u8* at = verb + fixedLen + *cursor;
    if (length > 0)
        std::memcpy(at, data, length);
    putPair(verb, pairOff, *cursor, length);
    *cursor += length;
    return at;
}

} // namespace

// ---- Sign-on kinds ----

const char* cuSignOnKindText(u8 kind)
{
    switch (kind) {
    case SIGNON_KIND_OPEN_REG:
        return "ZEVO Open Registration";
    case SIGNON_KIND_NODE_UPDATE:
        return "ZEVO Node Update Verifier";
    case SIGNON_KIND_BACKUP:
        return "ZEVO Backup Client General";
    case SIGNON_KIND_SCHEDULED:
        return "ZEVO Scheduled General";
    case SIGNON_KIND_ADMIN_CONSOLE:
        return "ZEVO Admin Console";
    case SIGNON_KIND_ADMIN:
        return "ZEVO Admin General";
    case SIGNON_KIND_ADMIN_UPDATE:
        return "ZEVO Admin Update Verifier";
    case SIGNON_KIND_ADMIN_MOUNT:
        return "ZEVO Admin Mount";
    default:
        return "Unknown";
    }
}

// ---- Identify ----

int cuIdentify(SessionObject* sess)
{
    u8* verb = verbBuffer(sess);
    putHeader(verb, VB_HDR_LEN, VB_IDENTIFY);
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_IDENTIFY_TRACE);
    int rc = sess->sessSendVerb(sess, verb);
    if (rc != 0)
        trNlsLogPrintf(TR_POS, TR_VERBINFO, MSG_IDENTIFY_SEND, rc);
    return rc;
}

// Values go into the session as they are read, so a failure part way leaves the earlier ones
// changed: a bad name field, for instance, returns 136 with the code set and date already stored.
// A caller must not take the session's server values as complete unless the rc is 0.
int cuIdentifyResp(SessionObject* sess)
{
    VerbReader r;
    int rc = receiveVerb(sess, VB_IDENTIFY_RESP, IDR_FIXED_LEN, MSG_IDENTIFYRESP_RECV,
                         MSG_IDENTIFYRESP_WRONG_VERB, &r);
    if (rc != 0)
        return rc;
    // The code set first: the texts behind it are converted with it.
    u8 serverByte = 0, codeset = 0;
    nfDate date{};
    vrGetU8(&r, &serverByte);
    vrGetU8(&r, &codeset);
    vrGetDate(&r, &date);
    sess->sessSetUint8(sess, SESS_IDENTIFY_BYTE4, serverByte);
    sess->sessSetUint8(sess, SESS_SERVER_CODESET, codeset);
    // With the test setting on, the date is shifted before it is stored, so the session and the
    // trace below both show the shifted date rather than the one received.
    if (trTestVec[TST_BUMPDAYS].on)
        dateIncr(&date, trTestVec[TST_BUMPDAYS].value, &date);
    sess->sessSetDate(sess, SESS_SERVER_DATE, date);

    char* name = receivedText(sess, &r, &rc);
    if (name == nullptr) {
        if (rc == RC_NO_MEMORY)
            trNlsLogPrintf(TR_POS, TR_VERBINFO, MSG_IDENTIFY_NAME_MEMORY);
        return rc;
    }
    sess->sessSetString(sess, SESS_SERVER_NAME, name);
    // The local copy is released right after sessSetString; the trace at the end reads the name
    // back from the session instead.
    BVT_FREE(name);
    char* text = receivedText(sess, &r, &rc);
    if (text == nullptr) {
        if (rc == RC_NO_MEMORY)
            trNlsLogPrintf(TR_POS, TR_VERBINFO, MSG_IDENTIFY_TEXT_MEMORY);
        return rc;
    }
    sess->sessSetString(sess, SESS_SERVER_INFO, text);
    BVT_FREE(text);

    u16 level[4] = {};
    const u8* map = nullptr;
    for (u16& l : level)
        vrGetU16(&r, &l);
    // The level words and the map are stored only after this read succeeds, so the session never
    // gets a new level together with an old function map.
    if ((rc = vrGetBytes(&r, SESS_FUNC_MAP_SIZE, &map)) != 0)
        return rc;
    sess->sessSetServerLevel(sess, level[0], level[1], level[2], level[3]);
    sess->sessCopyFuncMap(sess, map);

    if (Trace[TR_VERBINFO]) {
        char dateText[DATE_TIME_TEXT_SIZE];
        char mapText[2 * SESS_FUNC_MAP_SIZE + 1];
        hexText(map, SESS_FUNC_MAP_SIZE, mapText);
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_IDENTIFY_SERVER, sess->sessGetString(sess, SESS_SERVER_NAME),
                        sess->sessGetString(sess, SESS_SERVER_INFO));
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_IDENTIFY_LEVEL, (unsigned)level[0], (unsigned)level[1],
                        (unsigned)level[2], (unsigned)level[3]);
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_IDENTIFY_DATE, dateNfDateToString(&date, dateText));
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_IDENTIFY_CODESET,
                        codeset == CU_CODESET_ASCII    ? "ASCII"
                        : codeset == CU_CODESET_EBCDIC ? "EBCDIC"
                                                    : "????",
                        mapText);
    }
    return 0;
}

// ---- SignOn ----

int cuSignOn(SessionObject* sess)
{
    optionBlock* opts = sess->sessGetOptions(sess);
    u8 sessionType = sess->sessGetUint8(sess, SESS_SESSION_TYPE);
    // Stands when there is no option object, so the owner is then settled by the else branch
    // below.
    u32 clientType = ctCLBackup;
    if (optionObjectP != nullptr)
        optGetClientType(optionObjectP, &clientType);

    // The owner: the programming interface's own when it prompts; else none,
    // or the real user's login name when this process may not keep the
    // password file and no node name was configured.
    char owner[SESS_NAME_SIZE] = {};
    if (clientType == ctCLAPI && opts != nullptr && opts->passwordAccess == 0) {
        const char* o = sess->sessGetString(sess, SESS_OWNER);
        if (o != nullptr)
            std::snprintf(owner, sizeof owner, "%s", o);
    } else {
        if (psGetpswdA() == 0 && (opts == nullptr || opts->virtualMachine == 0))
            psGetOwner(owner, sizeof owner);
        // The session's owner is replaced here by what was just settled, which is an empty text
        // when no login name was taken. Only the first branch leaves the stored owner alone.
        sess->sessSetString(sess, SESS_OWNER, owner);
    }

    const char* platform = sess->sessGetString(sess, SESS_CLIENT_PLATFORM);
    const char* node = sess->sessGetString(sess, SESS_NODE_NAME);
    const char* language = sess->sessGetString(sess, SESS_LANGUAGE);
    // The session may have no value for these; an empty text keeps strlen and the copies below
    // valid and sends a pair of length 0.
    platform = platform ? platform : "";
    node = node ? node : "";
    language = language ? language : "";
    // The order platform, node, owner, language is the order in which the fields are appended
    // below; lens is used by index, so both must change together.
    size_t lens[4] = {std::strlen(platform), std::strlen(node), std::strlen(owner), std::strlen(language)};
    size_t total = SON_FIXED_LEN;
    for (size_t l : lens) {
        // Each length is checked on its own before it is added, so the sum cannot wrap and the
        // later casts to u32 lose nothing.
        if (l > VB_MAX_NORMAL_LEN)
            return RC_TEXT_TOO_LONG;
        total += l;
    }
    // This is the room check that appendField relies on. It covers both the largest normal verb
    // and the session's actual buffer, and it runs before the first byte is written.
    if (total > VB_MAX_NORMAL_LEN || total > sessGetVerbBufferSize(sess))
        return RC_TEXT_TOO_LONG;

    u8* verb = verbBuffer(sess);
    // Clears only the fixed part, so a byte that is not set below goes out as 0 instead of as a
    // remnant of the previous verb. The variable area needs no clearing because the fields fill it
    // without gaps up to the total length.
    std::memset(verb, 0, SON_FIXED_LEN);
    u32 codeset = serverCodeset(sess);
    verb[SON_CLIENT_KIND] = sessionType == SESS_TYPE_ADMIN ? SON_KIND_ADMIN : SON_KIND_NODE;
    u8 kind = sess->sessGetUint8(sess, SESS_SIGNON_KIND);
    verb[SON_SIGNON_KIND] = kind;
    verb[SON_SESSION_TYPE] = sessionType;
    verb[SON_MODE] = sess->sessGetUint8(sess, SESS_SIGNON_MODE);
    u32 cursor = 0;
    u8* f = appendField(verb, SON_FIXED_LEN, SON_PLATFORM, &cursor, platform, (u32)lens[0]);
    Cvt2ServerCS(codeset, f, (u32)lens[0]);
    f = appendField(verb, SON_FIXED_LEN, SON_NODE, &cursor, node, (u32)lens[1]);
    // Upper-casing has to come before the conversion: it works on characters of the client's code
    // set, and the same letters can have other codes once converted.
    MemUpper(reinterpret_cast<char*>(f), (u32)lens[1]);
    Cvt2ServerCS(codeset, f, (u32)lens[1]);
    f = appendField(verb, SON_FIXED_LEN, SON_OWNER, &cursor, owner, (u32)lens[2]);
    Cvt2ServerCS(codeset, f, (u32)lens[2]);
    f = appendField(verb, SON_FIXED_LEN, SON_LANGUAGE, &cursor, language, (u32)lens[3]);
    Cvt2ServerCS(codeset, f, (u32)lens[3]);

    verb[SON_CHAR1] = (u8)sess->sessGetChar(sess, SESS_MATCH_ALL_CHAR);
    verb[SON_CHAR2] = (u8)sess->sessGetChar(sess, SESS_MATCH_ONE_CHAR);
    // The call covers two bytes starting at SON_CHAR1, so it reaches the second character only as
    // long as SON_CHAR2 is the byte right behind it. For a session that is not an administrator's,
    // both characters go out unconverted.
    if (sessionType == SESS_TYPE_ADMIN)
        Cvt2ServerCS(codeset, verb + SON_CHAR1, 2);

    // The map sent, not the session's own, loses the bits the server cannot take.
    u8* map = verb + SON_FUNC_MAP;
    // The map is binary although it is fetched through the string getter. It can hold zero bytes,
    // so it is copied by its fixed size and never by string length.
    std::memcpy(map, sess->sessGetString(sess, SESS_CLIENT_FUNC_MAP), SESS_FUNC_MAP_SIZE);
    // A bit number splits into a byte index and a mask index: bit 13, for example, would be entry
    // 5 of the mask table applied to byte 1. Without this step the server would be told of a
    // function that its own map says it cannot handle.
    if (!sess->sessTestFuncMap(sess, FUNC_BIT_CLIENT_MAP_6))
        map[FUNC_BIT_ENHANCED / 8] &= (u8)~bvtMaskTable[FUNC_BIT_ENHANCED % 8];
    if (!sess->sessGetBool(sess, SESS_EXTENDED_VERBS))
        map[FUNC_BIT_CLIENT_EXTENDED / 8] &= (u8)~bvtMaskTable[FUNC_BIT_CLIENT_EXTENDED % 8];
    putHeader(verb, (u32)total, VB_SIGNON);

    if (Trace[TR_VERBINFO]) {
        char mapText[2 * SESS_FUNC_MAP_SIZE + 1];
        hexText(map, SESS_FUNC_MAP_SIZE, mapText);
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_SIGNON_KIND, cuSignOnKindText(kind));
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_SIGNON_VALUES, sessionType == SESS_TYPE_ADMIN ? "Admin" : "Node",
                        node, owner, platform, language);
        if (sessionType == SESS_TYPE_ADMIN) {
            trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_SIGNON_ADMIN_CHARS,
                            (int)sess->sessGetChar(sess, SESS_MATCH_ALL_CHAR),
                            (int)sess->sessGetChar(sess, SESS_MATCH_ONE_CHAR));
            trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_SIGNON_ADMIN_MODE, verb[SON_MODE] == 1 ? "Default" : "???");
        }
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_SIGNON_FUNC_MAP, mapText);
    }
    int rc = sess->sessSendVerb(sess, verb);
    if (rc != 0)
        trNlsLogPrintf(TR_POS, TR_VERBINFO, MSG_SIGNON_SEND, rc);
    return rc;
}

// Sends the client's level and its platform description. The level words are constants written one
// after the other, two bytes each, from SOE_LEVEL on.
int cuSignOnEnhanced(SessionObject* sess)
{
    if (Trace[TR_ENTER])
        trPrintf(TR_POS, "Enter function: cuSignOnEhanched\n");
    const char* description = kxGetSystemInfo()->platform;
    // The length is bounded by the size of the platform text, so a text that fills its array
    // without a terminator is not read past its end. The same bound keeps the trace copy below
    // within its buffer and leaves its last zero byte in place.
    u32 len = (u32)strnlen(description, PS_PLATFORM_TEXT_SIZE);
    u8* verb = verbBuffer(sess);
    std::memset(verb, 0, SOE_FIXED_LEN);
    SetTwo(verb + SOE_LEVEL, SOE_CLIENT_VERSION);
    SetTwo(verb + SOE_LEVEL + 2, SOE_CLIENT_RELEASE);
    SetTwo(verb + SOE_LEVEL + 4, SOE_CLIENT_LEVEL);
    SetTwo(verb + SOE_LEVEL + 6, SOE_CLIENT_SUBLEVEL);
    verb[SOE_CLIENT_KIND] = SOE_CLIENT_KIND_VALUE;
    u32 cursor = 0;
    u8* f = appendField(verb, SOE_FIXED_LEN, SOE_DESCRIPTION, &cursor, description, len);
    Cvt2ServerCS(serverCodeset(sess), f, len);
    putHeader(verb, SOE_FIXED_LEN + len, VB_SIGNON_ENHANCED);
    if (Trace[TR_VERBINFO]) {
        char text[PS_PLATFORM_TEXT_SIZE + 1] = {};
        std::memcpy(text, description, len);
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_ENHANCED_LEVEL, (unsigned)SOE_CLIENT_VERSION,
                        (unsigned)SOE_CLIENT_RELEASE, (unsigned)SOE_CLIENT_LEVEL, (unsigned)SOE_CLIENT_SUBLEVEL);
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_ENHANCED_DESCRIPTION, text, (unsigned)SOE_CLIENT_KIND_VALUE);
    }
    int rc = sess->sessSendVerb(sess, verb);
    if (rc != 0)
        trNlsLogPrintf(TR_POS, TR_VERBINFO, MSG_SIGNON_SEND, rc);
    return rc;
}

// The result byte is judged before anything else is read, so a refused sign-on leaves the session
// unchanged. cuSignOnResp works the other way round and stores its values first.
int cuSignOnEResp(SessionObject* sess)
{
    VerbReader r;
    int rc = receiveVerb(sess, VB_SIGNON_E_RESP, SOER_FIXED_LEN, MSG_SIGNONRESP_RECV, MSG_SIGNONRESP_WRONG_VERB, &r);
    if (rc != 0)
        return rc;
    u8 result = 0;
    vrGetU8(&r, &result);
    if (result != SIGNON_RESULT_OK) {
        trNlsLogPrintf(TR_POS, TR_VERBINFO, MSG_SIGNON_REFUSED, SIGNON_RC_BASE + result);
        // A server result is moved up by SIGNON_RC_BASE, which keeps a refusal apart from a plain
        // server code in the rc: result 3 comes back as SIGNON_RC_BASE + 3.
        return SIGNON_RC_BASE + result;
    }
    const u8* events = nullptr;
    u16 eventsLen = 0;
    u32 timeout = 0;
    // Both reads must succeed before the session is touched, so the event vector and the timeout
    // change together or not at all.
    if ((rc = vrGetVarField(&r, &events, &eventsLen)) != 0 || (rc = vrGetU32(&r, &timeout)) != 0)
        return rc;
    sess->sessSetEventVector(sess, events, eventsLen);
    sess->sessFillSCBsignonE(sess, timeout);
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "cuSignOnResp: ... etc.\n");
    return 0;
}

// The text and the settings are stored before the result is judged, so after a refusal the caller
// can still find the server's text under SESS_SIGNON_TEXT.
int cuSignOnResp(SessionObject* sess)
{
    VerbReader r;
    int rc = receiveVerb(sess, VB_SIGNON_RESP, SOR_FIXED_LEN, MSG_SIGNONRESP_RECV, MSG_SIGNONRESP_WRONG_VERB, &r);
    if (rc != 0)
        return rc;
    char* text = receivedText(sess, &r, &rc);
    if (text == nullptr) {
        if (rc == RC_NO_MEMORY)
            trNlsLogPrintf(TR_POS, TR_VERBINFO, MSG_SIGNONRESP_MEMORY);
        return rc;
    }
    sess->sessSetString(sess, SESS_SIGNON_TEXT, text);
    BVT_FREE(text);
    u8 result = 0, registration = 0, compression = 0, byte11 = 0, archiveDelete = 0, backupDelete = 0, byte14 = 0,
       auth = 0;
    u16 maxObjects = 0;
    // These reads must follow the order of the bytes in the verb, since the reader simply moves on
    // from one field to the next. Swapping two of them would swap their meaning without any error.
    vrGetU8(&r, &result);
    vrGetU8(&r, &registration);
    vrGetU8(&r, &compression);
    vrGetU8(&r, &byte11);
    vrGetU8(&r, &archiveDelete);
    vrGetU8(&r, &backupDelete);
    vrGetU8(&r, &byte14);
    vrGetU8(&r, &auth);
    if ((rc = vrGetU16(&r, &maxObjects)) != 0)
        return rc;
    sess->sessFillSCBsignon(sess, registration, compression, byte11, archiveDelete, backupDelete, byte14, auth,
                            maxObjects);
    if (Trace[TR_VERBINFO]) {
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_SIGNONRESP_AUTH, auth == 1 ? "On" : "Off",
                        registration == 1 ? "Open" : "Closed", yesNoClient(compression));
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_SIGNONRESP_DELETE, yesNo(archiveDelete), yesNo(backupDelete),
                        yesNo(byte14));
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_SIGNONRESP_LIMITS, yesNoClient(byte11), (unsigned)maxObjects);
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_SIGNONRESP_TEXT, sess->sessGetString(sess, SESS_SIGNON_TEXT),
                        (unsigned)result);
    }
    // Done for every complete reply, whether the server accepted or not, because it stands before
    // the result is tested.
    sess->sessFillSCBlastCall(sess, 0, 0, 0);
    if (result == SIGNON_RESULT_OK)
        return 0;
    // This result counts as a successful sign-on. The only difference to the caller is the flag in
    // the session, so code that cares about it has to read SESS_NO_RESUME; the rc is 0 in both
    // cases.
    if (result == SIGNON_RESULT_NO_RESUME) {
        sess->sessSetBool(sess, SESS_NO_RESUME, 1);
        return 0;
    }
    trNlsLogPrintf(TR_POS, TR_VERBINFO, MSG_SIGNON_REFUSED, SIGNON_RC_BASE + result);
    return SIGNON_RC_BASE + result;
}

// ---- Authentication ----

int cuSignOnAuth(SessionObject* sess, const u8* data, u32 length)
{
    if (length > SOA_MAX_DATA || (length > 0 && data == nullptr))
        return RC_TEXT_TOO_LONG;
    u8* verb = verbBuffer(sess);
    std::memset(verb, 0, SOA_FIXED_LEN);
    u32 cursor = 0;
    appendField(verb, SOA_FIXED_LEN, SOA_DATA, &cursor, data, length);
    putHeader(verb, SOA_FIXED_LEN + length, VB_SIGNON_AUTH);
    // Only the length is traced, never the data.
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_SIGNONAUTH_TRACE, length);
    int rc = sess->sessSendVerb(sess, verb);
    // Wiped before the rc is looked at, so the data is cleared from the buffer after a failed send
    // as well.
    utWipe(verb + SOA_FIXED_LEN, length);
    if (rc != 0)
        trNlsLogPrintf(TR_POS, TR_VERBINFO, MSG_SIGNONAUTH_SEND, rc);
    return rc;
}

// The buffer must have room for SOA_MAX_DATA bytes, as its size is not passed in. Both buffer and
// *length are written only when the result is 0; a verb without data is a success with *length 0.
int cuGetSignOnAuth(SessionObject* sess, u8* buffer, u32* length)
{
    u8* verb = verbBuffer(sess);
    int rc = sess->sessRecvVerb(sess, verb);
    if (rc != 0) {
        trLogPrintf(TR_POS, TR_VERBINFO, "cuGetSignOnAuth: Error %d reading SignOnAuth verb from server.\n", rc);
        return rc;
    }
    VerbReader r;
    if (verb[offsetof(VerbHeader, verbCode)] != VB_SIGNON_AUTH) {
        trLogPrintf(TR_POS, TR_VERBINFO, "cuGetSignOnAuth: Out of sequence verb received. Verb # %hd: ",
                    (short)verb[offsetof(VerbHeader, verbCode)]);
        trLogVerb(TR_POS, TR_VERBINFO, verb);
        return RC_PROTOCOL_ERROR;
    }
    const u8* data = nullptr;
    u16 len = 0;
    if ((rc = vrOpen(&r, verb, sessGetVerbBufferSize(sess), SOA_FIXED_LEN)) != 0 ||
        (rc = vrGetVarField(&r, &data, &len)) != 0)
        return rc;
    // The reader has only shown that the field lies inside the verb. A verb can hold more than the
    // caller's buffer, so this separate limit has to stand before the copy.
    if (len > SOA_MAX_DATA)
        return RC_PROTOCOL_ERROR;
    if (len > 0)
        std::memcpy(buffer, data, len);
    *length = len;
    return 0;
}

// Any result other than AR_ACCEPTED becomes RC_BAD_PASSWORD; the server's own value appears only
// in the log line. The date is stored only after acceptance, so a refusal leaves the previous one
// in the session.
int cuGetAuthResult(SessionObject* sess)
{
    VerbReader r;
    int rc = receiveVerb(sess, VB_AUTH_RESULT, AR_FIXED_LEN, MSG_AUTHRESULT_RECV, MSG_AUTHRESULT_WRONG_VERB, &r);
    if (rc != 0)
        return rc;
    nfDate date{};
    u8 result = 0;
    vrGetDate(&r, &date);
    vrGetU8(&r, &result);
    if (result != AR_ACCEPTED) {
        trNlsLogPrintf(TR_POS, TR_VERBINFO, MSG_AUTH_REFUSED, (unsigned)result);
        return RC_BAD_PASSWORD;
    }
    sess->sessSetDate(sess, SESS_AUTH_DATE, date);
    return 0;
}

// ---- Ping ----

int cuPing(SessionObject* sess)
{
    u8* verb = verbBuffer(sess);
    putHeader(verb, VB_HDR_LEN, VB_PING);
    if (int rc = sess->sessSendVerb(sess, verb))
        return rc;
    if (int rc = sess->sessRecvVerb(sess, verb))
        return rc;
    if (verb[offsetof(VerbHeader, verbCode)] != VB_PING || vrHeaderLen(verb) != VB_HDR_LEN) {
        trNlsLogPrintf(TR_POS, TR_VERBINFO, MSG_PING_WRONG_VERB, (unsigned)verb[offsetof(VerbHeader, verbCode)]);
        trLogVerb(TR_POS, TR_VERBINFO, verb);
        return RC_PROTOCOL_ERROR;
    }
    return 0;
}

// ---- Administrator sign-on ----

int cuSignOnAsAdmin(SessionObject* sess, char* adminName, u8* password, u16 length)
{
    size_t nameLen = boundedLen(adminName, CU_PASSWORD_MAX);
    if (nameLen > SESS_NAME_SIZE - 1 || length > CU_PASSWORD_MAX || (length > 0 && password == nullptr))
        return RC_TEXT_TOO_LONG;
    CryptObj* crypt = nullptr;
    // The cipher is obtained before the verb is built, so running out of memory leaves no
    // half-built password in the buffer. An empty password needs none, and crypt then stays null
    // and unused.
    if (length > 0 && (crypt = new_CryptObj()) == nullptr)
        return RC_NO_MEMORY;
    u32 codeset = serverCodeset(sess);
    u8* verb = verbBuffer(sess);
    std::memset(verb, 0, SOAA_FIXED_LEN);
    u32 cursor = 0;
    u8* f = appendField(verb, SOAA_FIXED_LEN, SOAA_NAME, &cursor, adminName, (u32)nameLen);
    MemUpper(reinterpret_cast<char*>(f), (u32)nameLen);
    Cvt2ServerCS(codeset, f, (u32)nameLen);
    f = appendField(verb, SOAA_FIXED_LEN, SOAA_PASSWORD, &cursor, password, length);
    if (length > 0) {
        // The order matters: converting after the enciphering would change the enciphered bytes,
        // and the password could no longer be recovered from them. The session key must already be
        // in place when this runs.
        Cvt2ServerCS(codeset, f, length);
        crypt->desCipherData(crypt, DES_ENCIPHER, sess->sessGetSessKey(sess), desFixedIV.b, f, length);
        delete_CryptObj(crypt);
    }
    putHeader(verb, SOAA_FIXED_LEN + cursor, VB_SIGNON_AS_ADMIN);
    int rc = sess->sessSendVerb(sess, verb);
    // The cursor is the length of the whole variable area, so this clears the name together with
    // the password.
    utWipe(verb + SOAA_FIXED_LEN, cursor);
    if (rc != 0)
        trLogPrintf(TR_POS, TR_VERBINFO, "cuSignOnAsAdmin: Error %d sending SignOnAsAdmin verb to server.\n", rc);
    return rc;
}

// The word and the authentication flag are stored even when the server refuses, and only then is
// the result turned into the rc. The code and the fixed length are tested in one condition, so a
// verb that is too short is logged as out of sequence too.
int cuSignOnAsAdminResp(SessionObject* sess)
{
    u8* verb = verbBuffer(sess);
    int rc = sess->sessRecvVerb(sess, verb);
    if (rc != 0) {
        trLogPrintf(TR_POS, TR_VERBINFO, "cuSignOnAsAdminResp: Error %d reading SignOnAsAdmin response from server.\n",
                    rc);
        return rc;
    }
    VerbReader r;
    if (verb[offsetof(VerbHeader, verbCode)] != VB_SIGNON_AS_ADMIN_RESP ||
        vrOpen(&r, verb, sessGetVerbBufferSize(sess), SOAAR_FIXED_LEN) != 0) {
        trLogPrintf(TR_POS, TR_VERBINFO, "cuSignOnAsAdminResp: Out of sequence verb received. Verb # %hd: ",
                    (short)verb[offsetof(VerbHeader, verbCode)]);
        trLogVerb(TR_POS, TR_VERBINFO, verb);
        return RC_PROTOCOL_ERROR;
    }
    u16 word = 0;
    u8 auth = 0, result = 0;
    vrGetU16(&r, &word);
    vrGetU8(&r, &auth);
    vrGetU8(&r, &result);
    sess->sessSetUint16(sess, SESS_ADMIN_RESP_WORD, word);
    sess->sessSetUint8(sess, SESS_AUTH_REQUIRED, auth);
    return result != 0 ? SIGNON_RC_BASE + result : 0;
}

// ---- Password verbs ----

namespace {

// VerUpd in the verb buffer from current and new as they are to travel,
// sent inside BeginTxn and EndTxn. cipher: encipher each field in the verb
// under the session key (null: as given). convert: to the server's code set.
int sendVerUpd(SessionObject* sess, const u8* current, u32 currentLen, const u8* next, u32 nextLen, bool convert,
               CryptObj* cipher)
{
    if (int rc = cuBeginTxn(sess))
        return rc;
    u32 codeset = serverCodeset(sess);
    u8* verb = verbBuffer(sess);
    std::memset(verb, 0, VERUPD_FIXED_LEN);
    u32 cursor = 0;
    u8* fields[2];
    fields[0] = appendField(verb, VERUPD_FIXED_LEN, VERUPD_CURRENT, &cursor, current, currentLen);
    fields[1] = appendField(verb, VERUPD_FIXED_LEN, VERUPD_NEW, &cursor, next, nextLen);
    u32 lens[2] = {currentLen, nextLen};
    // Conversion comes before enciphering for the same reason as in cuSignOnAsAdmin. Each field is
    // enciphered separately over its own length, so its pair stays valid.
    for (int i = 0; i < 2; ++i) {
        if (convert)
            Cvt2ServerCS(codeset, fields[i], lens[i]);
        if (cipher != nullptr)
            cipher->desCipherData(cipher, DES_ENCIPHER, sess->sessGetSessKey(sess), desFixedIV.b, fields[i], lens[i]);
    }
    putHeader(verb, VERUPD_FIXED_LEN + cursor, VB_VER_UPD);
    int rc = sess->sessSendVerb(sess, verb);
    utWipe(verb + VERUPD_FIXED_LEN, cursor);
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_VERBINFO, MSG_VERUPD_SEND, rc);
        return rc;
    }
    u8 vote = CU_VOTE_COMMIT, reason = 0;
    // An rc of 0 from cuEndTxn says only that the exchange worked. Whether the server took the new
    // password is in the vote, which serverVote turns into the final rc.
    if ((rc = cuEndTxn(sess, &vote, &reason)) != 0)
        return rc;
    return serverVote(vote, reason);
}

} // namespace

// Both passwords must have 1 to CU_PASSWORD_MAX characters; boundedLen reports an over-long one as
// the maximum plus one, which fails the test. Both are upper-cased in place, so the text behind
// the session's password address and the caller's newPassword are changed even if the send fails
// later.
int cuUpdVerifier(SessionObject* sess, char* newPassword)
{
    char* current = sess->sessGetPasswordAddr(sess);
    size_t curLen = boundedLen(current, CU_PASSWORD_MAX);
    size_t newLen = boundedLen(newPassword, CU_PASSWORD_MAX);
    if (curLen < 1 || curLen > CU_PASSWORD_MAX || newLen < 1 || newLen > CU_PASSWORD_MAX)
        return RC_TEXT_TOO_LONG;
    NlsInfoObject* nls = nlsInfo();
    if (nls != nullptr && nls->NlsStrUpper != nullptr) {
        nls->NlsStrUpper(current);
        nls->NlsStrUpper(newPassword);
    } else {
        StrUpper(current);
        StrUpper(newPassword);
    }
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_VERUPD_TRACE, PASSWORD_MASK, PASSWORD_MASK);
    CryptObj* cipher = nullptr;
    // A cipher is used only in an authenticated session. Otherwise it stays null and sendVerUpd
    // only converts the two fields.
    if (sess->sessGetUint8(sess, SESS_AUTHENTICATED) == 1 && (cipher = new_CryptObj()) == nullptr)
        return RC_NO_MEMORY;
    int rc = sendVerUpd(sess, reinterpret_cast<const u8*>(current), (u32)curLen,
                        reinterpret_cast<const u8*>(newPassword), (u32)newLen, true, cipher);
    delete_CryptObj(cipher);
    return rc;
}

// For fields already in the form in which they are to travel: nothing is upper-cased, converted or
// enciphered. The lengths are explicit, so the fields may contain zero bytes, and unlike in
// cuUpdVerifier an empty field is accepted.
int cuSendVerUpdVerb(SessionObject* sess, u8* current, u16 currentLength, u8* newPassword, u16 newLength)
{
    if (currentLength > CU_PASSWORD_MAX || newLength > CU_PASSWORD_MAX ||
        (currentLength > 0 && current == nullptr) || (newLength > 0 && newPassword == nullptr))
        return RC_TEXT_TOO_LONG;
    return sendVerUpd(sess, current, currentLength, newPassword, newLength, false, nullptr);
}

// The password is required and is upper-cased in the caller's own buffer. The contact is optional:
// null gives length 0 and is sent as an empty field. As with the password change, an rc of 0 means
// that the server also voted to keep the registration.
int cuOpenReg(SessionObject* sess, char* password, char* contact)
{
    size_t pwLen = boundedLen(password, CU_PASSWORD_MAX);
    size_t contactLen = boundedLen(contact, CU_CONTACT_MAX);
    if (pwLen < 1 || pwLen > CU_PASSWORD_MAX || contactLen > CU_CONTACT_MAX)
        return RC_TEXT_TOO_LONG;
    NlsInfoObject* nls = nlsInfo();
    if (nls != nullptr && nls->NlsStrUpper != nullptr)
        nls->NlsStrUpper(password);
    else
        StrUpper(password);
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_OPENREG_TRACE, PASSWORD_MASK, contact ? contact : "");
    int rc = cuBeginTxn(sess);
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_VERBINFO, MSG_OPENREG_BEGINTXN, rc);
        return rc;
    }
    u32 codeset = serverCodeset(sess);
    u8* verb = verbBuffer(sess);
    std::memset(verb, 0, OPENREG_FIXED_LEN);
    u32 cursor = 0;
    u8* f = appendField(verb, OPENREG_FIXED_LEN, OPENREG_PASSWORD, &cursor, password, (u32)pwLen);
    Cvt2ServerCS(codeset, f, (u32)pwLen);
    f = appendField(verb, OPENREG_FIXED_LEN, OPENREG_CONTACT, &cursor, contact, (u32)contactLen);
    Cvt2ServerCS(codeset, f, (u32)contactLen);
    putHeader(verb, OPENREG_FIXED_LEN + cursor, VB_OPEN_REG);
    rc = sess->sessSendVerb(sess, verb);
    // The password was appended first and so starts at offset 0 of the variable area; wiping pwLen
    // bytes covers exactly the password. If the field order changed, this range would have to move
    // with it.
    utWipe(verb + OPENREG_FIXED_LEN, (u32)pwLen);
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_VERBINFO, MSG_OPENREG_SEND, rc);
        return rc;
    }
    u8 vote = CU_VOTE_COMMIT, reason = 0;
    if ((rc = cuEndTxn(sess, &vote, &reason)) != 0) {
        trNlsLogPrintf(TR_POS, TR_VERBINFO, MSG_OPENREG_ENDTXN, rc);
        return rc;
    }
    return serverVote(vote, reason);
}

// ---- Masking for byte dumps ----

int cuVerbCarriesSecret(u32 code)
{
    return code == VB_SIGNON_AUTH || code == VB_SIGNON_AS_ADMIN || code == VB_VER_UPD || code == VB_OPEN_REG;
}

namespace {

// An empty or reversed range masks nothing and adds 0; without that test the unsigned difference
// would wrap to a huge count.
void maskRange(u8* out, u32 from, u32 to, u32* count)
{
    for (u32 i = from; i < to; ++i)
        out[i] = CU_MASK_BYTE;
    *count += to > from ? to - from : 0;
}

// The range [from, to) of the field whose pair sits at pairOff of the verb
// at v (have bytes of its length present); false when the pair is not
// present or the field does not lie inside the verb.
bool fieldRange(const u8* v, u32 have, u32 length, u32 fixedLen, u32 pairOff, u32* from, u32* to)
{
    if (pairOff + 4 > have || pairOff + 4 > fixedLen || length < fixedLen)
        return false;
    *from = fixedLen + GetTwo(v + pairOff);
    *to = *from + GetTwo(v + pairOff + 2);
    return *to <= length;
}

// The secret fields of one verb of code at out, of which have bytes of its
// length are present. A field that cannot be placed masks the whole body.
void maskVerb(u8* out, u32 code, u32 have, u32 length, u32 headerLen, u32* count)
{
    u32 fixedLen = 0;
    u32 pairs[2] = {0, 0};
    int pairCount = 0;
    switch (code) {
    case VB_SIGNON_AUTH:
        fixedLen = SOA_FIXED_LEN;
        pairs[pairCount++] = SOA_DATA;
        break;
    case VB_SIGNON_AS_ADMIN:
        fixedLen = SOAA_FIXED_LEN;
        pairs[pairCount++] = SOAA_PASSWORD;
        break;
    case VB_VER_UPD:
        fixedLen = VERUPD_FIXED_LEN;
        pairs[pairCount++] = VERUPD_CURRENT;
        pairs[pairCount++] = VERUPD_NEW;
        break;
    case VB_OPEN_REG:
        fixedLen = OPENREG_FIXED_LEN;
        pairs[pairCount++] = OPENREG_PASSWORD;
        break;
    default:
        return;
    }
    u32 from[2] = {}, to[2] = {};
    // All ranges are worked out before any byte is masked. If one pair is unusable the whole body
    // is masked and counted once, with no bytes already counted for the other field.
    for (int i = 0; i < pairCount; ++i) {
        if (!fieldRange(out, have, length, fixedLen, pairs[i], &from[i], &to[i])) {
            maskRange(out, std::min(headerLen, have), have, count);
            return;
        }
    }
    // The count is that of the bytes covered, should two fields overlap.
    u32 a[2] = {}, b[2] = {};
    for (int i = 0; i < pairCount; ++i) {
        // Clips each range to the bytes present. With 20 bytes present and a field from 16 to 24,
        // bytes 16 to 19 are masked and 4 is added; a field that starts behind the cut adds
        // nothing.
        a[i] = std::min(from[i], have);
        b[i] = std::min(to[i], have);
        for (u32 k = a[i]; k < b[i]; ++k)
            out[k] = CU_MASK_BYTE;
        *count += b[i] - a[i];
    }
    // Two fields at 10 to 16 and 14 to 20 add 6 each, but share bytes 14 and 15, so 2 is taken off
    // again and the count is 10.
    if (pairCount == 2) {
        u32 lo = std::max(a[0], a[1]), hi = std::min(b[0], b[1]);
        if (hi > lo)
            *count -= hi - lo;
    }
}

} // namespace

// Walks a run of consecutive verbs from header to header and returns the number of bytes masked.
// out must hold n bytes and must not overlap data; null pointers or n of 0 give 0 with nothing
// written.
u32 cuMaskVerbStream(const u8* data, u32 n, u8* out)
{
    if (data == nullptr || out == nullptr || n == 0)
        return 0;
    // Everything is copied first and then masked in the copy, so the headers are read from out and
    // the caller's data is never changed.
    std::memcpy(out, data, n);
    u32 count = 0;
    u32 pos = 0;
    while (pos < n) {
        u32 left = n - pos;
        u8* v = out + pos;
        // The test of left comes first so that the code byte is read only when a complete short
        // header is there. That byte then decides how long the header really is.
        u32 headerLen = left >= VB_HDR_LEN && v[2] == VB_CODE_EXTENDED ? VB_EXT_HDR_LEN : VB_HDR_LEN;
        if (left < headerLen) {
            // A header cut at the end: nothing secret can be in it.
            break;
        }
        VerbHeaderInfo info{};
        if (vrCheckHeader(v, headerLen, 0xFFFFFFFFu, &info) != VH_OK) {
            // Without a valid header the start of the next verb is unknown and later secrets could
            // not be located, so everything from here to the end is masked, the doubtful header
            // included.
            maskRange(out, pos, n, &count);
            break;
        }
        // The last verb may be cut by the end of the data. have is then shorter than its length,
        // maskVerb works on the part that is there, and the step below lands on n and ends the
        // loop.
        u32 have = std::min(left, info.length);
        if (cuVerbCarriesSecret(info.type))
            maskVerb(v, info.type, have, info.length, info.headerLen, &count);
        pos += have;
    }
    return count;
}

// Here the body comes without its header. No attempt is made to locate single fields: for a verb
// that carries a secret all n bytes are masked, and the result is n; any other body is copied
// unchanged and the result is 0.
u32 cuMaskVerbBody(u32 code, const u8* body, u32 n, u8* out)
{
    if (body == nullptr || out == nullptr || n == 0)
        return 0;
    if (!cuVerbCarriesSecret(code)) {
        std::memcpy(out, body, n);
        return 0;
    }
    std::memset(out, CU_MASK_BYTE, n);
    return n;
}
