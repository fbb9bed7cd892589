// File-space and access-rule verbs: builds FSAdd, FSUpd, FSDel, FSQry,
// AuthDef, AuthDel and AuthQry in the session's verb buffer and reads
// FSQryResp and AuthQryResp through the bounds-checked verb reader.
#include "protocol/cufs.h"

#include <climits>
#include <cstring>
#include <string>

#include "filesys/fmfspec.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/verbreader.h"
#include "runtime/nls.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// Each request is written into the session's one verb buffer, closed by finishVerb and then sent
// along one of two paths. Updates go through runUpdate, which wraps the verb in a transaction and
// returns the server's abort reason as the result. Queries go through runQuery, which leaves the
// transaction open; the caller then calls the matching reader once per reply until it returns
// nonzero, the server's EndTxn ending the list. File-space queries also share a process-wide flag
// that tells an empty list from a finished one. slashHack is the count of delimiter bytes moved
// between an access rule's two name fields on writing and moved back on reading.
const u32 slashHack = 1;

namespace {

// Catalog messages: error-log entries (written under class SESSION with the
// rc) and VERBINFO traces.
constexpr int MSG_AUTHDEF_ENTRY = 20064;
constexpr int MSG_AUTHDEF_BEGIN = 20065;
constexpr int MSG_AUTHDEF_LENGTH = 20066;
constexpr int MSG_AUTHDEF_SEND = 20067;
constexpr int MSG_AUTHDEF_END = 20068;
constexpr int MSG_AUTHDEL_BEGIN = 20069;
constexpr int MSG_AUTHDEL_ENTRY = 20070;
constexpr int MSG_AUTHDEL_SEND = 20071;
constexpr int MSG_AUTHDEL_END = 20072;
constexpr int MSG_AUTHQRY_BEGIN = 20073;
constexpr int MSG_AUTHQRY_ENTRY = 20074;
constexpr int MSG_AUTHQRY_SEND = 20075;
constexpr int MSG_AUTHQRY_LENGTH = 20076;
constexpr int MSG_AUTHRESP_RECV = 20077;
constexpr int MSG_AUTHRESP_REASON = 20078;
constexpr int MSG_AUTHRESP_VERB = 20079;
constexpr int MSG_AUTHRESP_TRACE = 20080;
constexpr int MSG_FSADD_ENTRY = 20105;
constexpr int MSG_FSADD_LENGTH = 20106;
constexpr int MSG_FSADD_BEGIN = 20107;
constexpr int MSG_FSADD_SEND = 20109;
constexpr int MSG_FSADD_END = 20110;
constexpr int MSG_FSDEL_BEGIN = 20111;
constexpr int MSG_FSDEL_ENTRY = 20112;
constexpr int MSG_FSDEL_SEND = 20113;
constexpr int MSG_FSDEL_END = 20114;
constexpr int MSG_FSQRY_BEGIN = 20115;
constexpr int MSG_FSQRY_ENTRY = 20116;
constexpr int MSG_FSQRY_SEND = 20117;
constexpr int MSG_FSRESP_RECV = 20119;
constexpr int MSG_FSRESP_REASON = 20120; // shared with the restore-query reader
constexpr int MSG_FSRESP_VERB = 20121;
constexpr int MSG_FSRESP_NAME = 20122;
constexpr int MSG_FSRESP_TYPE = 20123;
constexpr int MSG_FSUPD_BEGIN = 20124;
constexpr int MSG_FSUPD_SEND = 20125;
constexpr int MSG_FSUPD_END = 20126;
constexpr int MSG_FSRESP_DATES = 20132;
constexpr int MSG_FSUPD_ENTRY = 20146;
constexpr int MSG_FSUPD_LENGTH = 20147;

// Whether a FSQryResp came since the last cuFSQry: one query at a time per process.
bool gotOneGoodFSResp = false;

// The error-log entries of one update verb.
struct UpdateMsgs {
    // Each number is logged with the rc of the step that failed: cuBeginTxn, the send of the verb,
    // or cuEndTxn. An abort voted by the server uses none of them.
    int begin;
    int send;
    int end;
};

// Replaces null by an empty text, because std::string, strlen and the %s of a trace all need a
// real pointer.
const char* show(const char* text) { return text != nullptr ? text : ""; }

// Builds a verb in the session's verb buffer.
int openVerb(SessionObject* sess, VerbWriter* w, u32 fixedLen)
{
    // Sending and receiving use this same buffer, so starting a verb makes pointers into an
    // earlier reply stale.
    return vwOpen(w, sess->sessGetBufferP(sess), sessGetVerbBufferSize(sess), fixedLen);
}

// Finishes the verb and traces its length.
int finishVerb(VerbWriter* w, u8 code, int lengthMsg)
{
    // The callers check no return code but this one while a verb is built, so a nonzero result
    // here must keep the verb from being sent.
    u32 length = 0;
    if (int rc = vwFinish(w, code, &length))
        return rc;
    // A lengthMsg of 0 means the verb has no length message and nothing is traced.
    if (lengthMsg != 0)
        trNlsTracePoint(TR_POS, TR_VERBINFO, lengthMsg, (unsigned)length);
    return 0;
}

// BeginTxn, the verb already built in the session's verb buffer, EndTxn with
// a commit vote. The server's abort gives its reason; an abort without a
// reason is a protocol error, so that it cannot pass for success.
int runUpdate(SessionObject* sess, const UpdateMsgs& m)
{
    // The finished verb already waits in the session's verb buffer while the transaction is
    // opened, so cuBeginTxn must leave that buffer alone.
    if (int rc = cuBeginTxn(sess)) {
        trNlsLogPrintf(TR_POS, TR_SESSION, m.begin, rc);
        return rc;
    }
    if (int rc = sess->sessSendVerb(sess, sess->sessGetBufferP(sess))) {
        trNlsLogPrintf(TR_POS, TR_SESSION, m.send, rc);
        return rc;
    }
    // The vote goes in as commit and is looked at again after the call, when CU_VOTE_ABORT means
    // that the server refused the update.
    u8 vote = CU_VOTE_COMMIT, reason = 0;
    if (int rc = cuEndTxn(sess, &vote, &reason)) {
        trNlsLogPrintf(TR_POS, TR_SESSION, m.end, rc);
        return rc;
    }
    if (vote != CU_VOTE_ABORT)
        return 0;
    if (reason == 0) {
        trLogPrintf(TR_POS, TR_SESSION, "The server aborted the transaction without a reason.\n");
        return RC_PROTOCOL_ERROR;
    }
    // The reason byte itself becomes the return code, so a caller sees a value from 1 to 255 here;
    // 0 was turned into RC_PROTOCOL_ERROR above.
    return reason;
}

// BeginTxn and the query verb built in the session's verb buffer.
int runQuery(SessionObject* sess, int beginMsg, int sendMsg)
{
    // No EndTxn is sent on this path. The transaction stays open while the replies are read, and
    // the reader meets the server's EndTxn as the last verb of the list.
    if (int rc = cuBeginTxn(sess)) {
        trNlsLogPrintf(TR_POS, TR_SESSION, beginMsg, rc);
        return rc;
    }
    if (int rc = sess->sessSendVerb(sess, sess->sessGetBufferP(sess))) {
        trNlsLogPrintf(TR_POS, TR_SESSION, sendMsg, rc);
        return rc;
    }
    return 0;
}

// Turns the wire's wildcard bytes back into '*' and '?', character by
// character so that the bytes of a multi-byte character are left alone.
void decodeWildcards(char* text, u32 length)
{
    // One byte replaces one byte, so the text keeps its length and callers may go on using the
    // size they had before the call.
    NlsInfoObject* nls = nlsInfo();
    u32 left = length;
    char* p = text;
    while (left > 0) {
        char ch[MB_LEN_MAX + 1];
        // At most MB_LEN_MAX bytes are copied and then terminated, so CharSize sees a bounded text
        // even when the caller's has no terminator. With 3 bytes left, ch holds those 3 and a
        // zero.
        u32 look = left < (u32)MB_LEN_MAX ? left : (u32)MB_LEN_MAX;
        std::memcpy(ch, p, look);
        ch[look] = '\0';
        int size = nls->CharSize(ch);
        // A size of 0 or less would leave p where it is and the loop would not end, so such a byte
        // is stepped over as a single character.
        if (size < 1)
            size = 1;
        // A character that claims more bytes than are left is cut off at the end of the text. It
        // is left as it is, since stepping over it would wrap left below zero.
        if ((u32)size > left)
            break;
        if (size == 1) {
            // The cast to u8 keeps the comparison right for byte values above 0x7F on platforms
            // where char is signed.
            if ((u8)*p == CU_WIRE_MATCH_ALL)
                *p = '*';
            else if ((u8)*p == CU_WIRE_MATCH_ONE)
                *p = '?';
        }
        p += size;
        left -= (u32)size;
    }
}

// Copies at most size - 1 bytes of text into out (size bytes) and terminates it.
void copyCut(char* out, u32 size, const char* text, u32 length)
{
    // size must be at least 1, since size - 1 is unsigned. With size 48 and a text of 60 bytes, 47
    // bytes are copied and out[47] is the terminator; a text of 5 bytes is copied whole. The cut
    // counts bytes, not characters.
    u32 n = length < size - 1 ? length : size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

const char* repositoryName(u8 repository)
{
    switch (repository) {
    case CU_REPOS_ALL: return "ALL";
    case CU_REPOS_ARCHIVE: return "ARCHIVE";
    case CU_REPOS_BACKUP: return "BACKUP";
    case CU_REPOS_ANYMATCH: return "ANYMATCH";
    case CU_REPOS_DISASTERBACKUP: return "DISASTERBACKUP";
    default: return "???";
    }
}

// Reads the next verb of a reply list into the session's verb buffer.
int recvListVerb(SessionObject* sess, int recvMsg, u8** verb)
{
    // The verb handed back is the session's own buffer, so pointers taken from it hold only until
    // the next verb is received or built. On a failed receive *verb is not set.
    u8* buf = sess->sessGetBufferP(sess);
    if (int rc = sess->sessRecvVerb(sess, buf)) {
        trNlsLogPrintf(TR_POS, TR_SESSION, recvMsg, rc);
        return rc;
    }
    *verb = buf;
    return 0;
}

} // namespace

// ---- File spaces ----

int cuFSAdd(SessionObject* sess, const char* name, const char* type, const u8* info, u16 infoLength,
            u8 delimiter, u16 reserved, u64 capacity, u64 occupancy)
{
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_FSADD_ENTRY, show(name), show(type), (unsigned)delimiter);
    // Platforms whose file-system flags are set take the type in lower case;
    // the caller's text is left as it is and the copy changed.
    std::string typeText = show(type);
    // One flag equal to 1 is enough for the lower case. The trace above was written before this,
    // so it shows the type as the caller gave it.
    const SystemInfo* si = kxGetSystemInfo();
    if (si->fsFlag1 == 1 || si->fsFlag2 == 1)
        StrLower(typeText.data());
    VerbWriter w;
    openVerb(sess, &w, CU_FSADD_LEN);
    vwAddText(&w, sess, CU_FSADD_NAME, show(name), CU_TEXT_FSVERB, 0);
    vwAddText(&w, sess, CU_FSADD_TYPE, typeText.c_str(), CU_TEXT_FSVERB, 0);
    // A null info is sent as a field of length 0, whatever infoLength says.
    vwAddVar(&w, CU_FSADD_INFO, info, info != nullptr ? infoLength : 0, nullptr);
    vwSetU8(&w, CU_FSADD_DELIM, delimiter);
    vwSetU16(&w, CU_FSADD_RESERVED, reserved);
    vwSetU64(&w, CU_FSADD_OCCUPANCY, occupancy);
    vwSetU64(&w, CU_FSADD_CAPACITY, capacity);
    if (int rc = finishVerb(&w, VB_FSADD, MSG_FSADD_LENGTH))
        return rc;
    return runUpdate(sess, {MSG_FSADD_BEGIN, MSG_FSADD_SEND, MSG_FSADD_END});
}

// Null info, delimiter, occupancy or capacity means that the field is not written into the verb at
// all. flags is sent just as given and is not worked out from which pointers are null, so the
// caller has to keep the two in step.
int cuFSUpd(SessionObject* sess, u32 fsID, u16 flags, const char* name, const char* type, const u8* info,
            u16 infoLength, const u64* capacity, const u64* occupancy, const u8* delimiter)
{
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_FSUPD_ENTRY, (unsigned)fsID, (unsigned)flags);
    VerbWriter w;
    openVerb(sess, &w, CU_FSUPD_LEN);
    vwSetU32(&w, CU_FSUPD_FSID, fsID);
    vwSetU16(&w, CU_FSUPD_FLAGS, flags);
    vwAddText(&w, sess, CU_FSUPD_NAME, name, CU_TEXT_FSVERB, 0);
    vwAddText(&w, sess, CU_FSUPD_TYPE, type, CU_TEXT_FSVERB, 0);
    if (info != nullptr)
        vwAddVar(&w, CU_FSUPD_INFO, info, infoLength, nullptr);
    if (delimiter != nullptr)
        vwSetU8(&w, CU_FSUPD_DELIM, *delimiter);
    if (occupancy != nullptr)
        vwSetU64(&w, CU_FSUPD_OCCUPANCY, *occupancy);
    if (capacity != nullptr)
        vwSetU64(&w, CU_FSUPD_CAPACITY, *capacity);
    if (int rc = finishVerb(&w, VB_FSUPD, MSG_FSUPD_LENGTH))
        return rc;
    return runUpdate(sess, {MSG_FSUPD_BEGIN, MSG_FSUPD_SEND, MSG_FSUPD_END});
}

// The delete runs in a transaction of its own, so a return of 0 means that the server did not vote
// to abort it.
int cuFSDel(SessionObject* sess, u32 fsID, u8 repository)
{
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_FSDEL_ENTRY, (unsigned)fsID, repositoryName(repository));
    VerbWriter w;
    openVerb(sess, &w, CU_FSDEL_LEN);
    vwSetU32(&w, CU_FSDEL_FSID, fsID);
    vwSetU8(&w, CU_FSDEL_REPOSITORY, repository);
    if (int rc = finishVerb(&w, VB_FSDEL, 0))
        return rc;
    return runUpdate(sess, {MSG_FSDEL_BEGIN, MSG_FSDEL_SEND, MSG_FSDEL_END});
}

int cuFSQry(SessionObject* sess, const char* node, const char* pattern)
{
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_FSQRY_ENTRY, node != nullptr ? node : "(own node)", show(pattern));
    // Cleared before anything can fail, so that a reply to an earlier query cannot make this one
    // look as if it had found something.
    gotOneGoodFSResp = false;
    VerbWriter w;
    openVerb(sess, &w, CU_FSQRY_LEN);
    vwAddText(&w, sess, CU_FSQRY_NODE, node, CU_TEXT_NODE, 0);
    vwAddText(&w, sess, CU_FSQRY_PATTERN, show(pattern), CU_TEXT_FSVERB, CU_TEXT_PATTERN);
    if (int rc = finishVerb(&w, VB_FSQRY, 0))
        return rc;
    return runQuery(sess, MSG_FSQRY_BEGIN, MSG_FSQRY_SEND);
}

// Gives one file space per call and 0; any other value ends the list. RC_FINISHED means that at
// least one reply came before the EndTxn, RC_ABORT_NO_MATCH that none did. Each output pointer may
// be null when the caller does not want that value.
int cuGetFSQryResp(SessionObject* sess, char* name, u32* fsID, char* type, u8* info, u16* infoLength,
                   u8* delimiter, u16* reserved, nfDate* backStart, nfDate* backComplete)
{
    u8* buf = nullptr;
    if (int rc = recvListVerb(sess, MSG_FSRESP_RECV, &buf))
        return rc;
    u32 bufLen = sessGetVerbBufferSize(sess);
    u32 code = cuVerbCode(buf);
    if (code == VB_ENDTXN) {
        u8 vote = 0, reason = 0;
        if (cuReadEndTxn(buf, bufLen, &vote, &reason) != 0) {
            trLogPrintf(TR_POS, TR_SESSION, "cuGetFSQryResp(): the server's EndTxn is malformed.\n");
            return RC_PROTOCOL_ERROR;
        }
        // An abort is judged by its reason first; only a list that ended without one is sorted
        // into finished or empty by the flag.
        if (vote == CU_VOTE_ABORT)
            return cuListEnd(vote, reason, MSG_FSRESP_REASON);
        return gotOneGoodFSResp ? RC_FINISHED : RC_ABORT_NO_MATCH;
    }
    if (code != VB_FSQRYRESP)
        return cuUnexpectedVerb(buf, MSG_FSRESP_VERB);

    // Everything is read into locals first, so the caller's outputs change
    // only for a reply that is whole.
    char nameText[CU_FS_NAME_SIZE];
    char work[CU_FS_TYPE_WORK_SIZE];
    const u8* typeData = nullptr;
    const u8* infoData = nullptr;
    u16 typeLen = 0, infoLen = 0, resv = 0;
    u32 id = 0;
    u8 delim = 0;
    nfDate start{}, complete{};
    VerbReader r;
    // After the seek the fields are read one after the other, so the order of these calls must
    // follow the layout of the verb. The chain stops at the first failure, and r is then handed to
    // cuMalformedVerb.
    if (vrOpen(&r, buf, bufLen, CU_FSQRYRESP_LEN) != 0 || vrSeek(&r, CU_FSQRYRESP_NAME) != 0 ||
        cuGetVarText(&r, sess, CU_TEXT_FSVERB, nameText, sizeof nameText) != 0 || vrGetU32(&r, &id) != 0 ||
        vrGetVarField(&r, &typeData, &typeLen) != 0 || vrGetVarField(&r, &infoData, &infoLen) != 0 ||
        vrGetU8(&r, &delim) != 0 || vrGetU16(&r, &resv) != 0 || vrGetDate(&r, &start) != 0 ||
        vrGetDate(&r, &complete) != 0)
        return cuMalformedVerb("cuGetFSQryResp", &r);
    // The type is taken into the work buffer (at most 47 bytes), converted,
    // then copied with the size of the caller's buffer.
    copyCut(work, sizeof work, reinterpret_cast<const char*>(typeData), typeLen);
    // The length is that of the cut text in work, not typeLen, which may be larger than the
    // buffer.
    cuCvtFsTextToClient(sess, reinterpret_cast<u8*>(work), (u32)std::strlen(work));
    // Caps both the copy to the caller and the hex trace, so the caller's info buffer must have
    // room for CU_FS_INFO_SIZE bytes.
    u32 kept = infoLen < CU_FS_INFO_SIZE ? infoLen : CU_FS_INFO_SIZE;

    // The copy is not cut to a caller's size: name must have room for CU_FS_NAME_SIZE bytes, the
    // size of nameText.
    if (name != nullptr)
        std::memcpy(name, nameText, std::strlen(nameText) + 1);
    if (fsID != nullptr)
        *fsID = id;
    if (type != nullptr)
        copyCut(type, CU_FS_TYPE_SIZE, work, (u32)std::strlen(work));
    // Set only after the whole reply was read, so a malformed one does not count as a match.
    gotOneGoodFSResp = true;
    if (info != nullptr) {
        if (infoLength != nullptr)
            *infoLength = infoLen;
        if (kept > 0)
            std::memcpy(info, infoData, kept);
    }
    if (delimiter != nullptr)
        *delimiter = delim;
    if (reserved != nullptr)
        *reserved = resv;
    if (backStart != nullptr)
        *backStart = start;
    if (backComplete != nullptr)
        *backComplete = complete;
    // The trace uses the locals, because the caller's pointers may be null. The test saves the
    // formatting work when the class is off.
    if (Trace[TR_VERBINFO]) {
        char startText[DATE_TIME_TEXT_SIZE], completeText[DATE_TIME_TEXT_SIZE];
        trNlsPrintf(TR_POS, MSG_FSRESP_NAME, nameText, (unsigned)id);
        trNlsPrintf(TR_POS, MSG_FSRESP_TYPE, work, (unsigned)delim, (unsigned)resv, (unsigned)infoLen);
        trNlsPrintf(TR_POS, MSG_FSRESP_DATES, dateNfDateToString(&start, startText),
                    dateNfDateToString(&complete, completeText));
        if (kept > 0) {
            // Each byte takes two digits and a space, so byte i starts at 3 * i: 0A FF fills
            // positions 0 to 5. The last byte still has 4 places, three characters and the
            // terminator.
            char hex[3 * CU_FS_INFO_SIZE + 1] = "";
            for (u32 i = 0; i < kept; ++i)
                std::snprintf(hex + 3 * i, sizeof hex - 3 * i, "%02X ", infoData[i]);
            trPrintf(TR_POS, "    information: %s\n", hex);
        }
    }
    return 0;
}

// ---- Access rules ----

int cuAuthDef(SessionObject* sess, u8 accessType, const char* nodePattern, const char* ownerPattern,
              const FileSpec* spec)
{
    // spec itself must not be null; a null name inside it is taken as empty.
    const char* hl = show(spec->hl);
    const char* ll = show(spec->ll);
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_AUTHDEF_ENTRY, (unsigned)accessType, show(nodePattern),
                    show(ownerPattern), (unsigned)spec->fsID, hl, ll);
    size_t hlLen = std::strlen(hl), llLen = std::strlen(ll);
    // An empty low-level name has no delimiter to move, and llLen - slashHack below would wrap to
    // a huge length. The check comes before the verb buffer is touched.
    if (llLen < slashHack) {
        trLogPrintf(TR_POS, TR_SESSION, "cuAuthDef(): the low-level name is empty; no rule is sent.\n");
        return RC_INVALID_PARM;
    }
    // The two names lie one after the other in the variable area; the
    // low-level name's delimiter is counted into the high-level field.
    std::string names = std::string(hl) + ll;
    // For "/home" and "/notes" the joined text is "/home/notes"; hlField is 5 + 1 = 6 and covers
    // "/home/", llField is 6 - 1 = 5 and covers "notes". With an empty high-level name the first
    // field is just the delimiter.
    u32 hlField = (u32)(hlLen + slashHack), llField = (u32)(llLen - slashHack);
    VerbWriter w;
    u8* placedHl = nullptr;
    u8* placedLl = nullptr;
    openVerb(sess, &w, CU_AUTHDEF_LEN);
    vwSetU8(&w, CU_AUTHDEF_TYPE, accessType);
    vwAddText(&w, sess, CU_AUTHDEF_NODE, show(nodePattern), CU_TEXT_NODE, CU_TEXT_PATTERN);
    vwAddText(&w, sess, CU_AUTHDEF_OWNER, ownerPattern, CU_TEXT_OWNER, CU_TEXT_PATTERN);
    vwSetU32(&w, CU_AUTHDEF_FSID, spec->fsID);
    vwAddVar(&w, CU_AUTHDEF_HL, names.data(), hlField, &placedHl);
    vwAddVar(&w, CU_AUTHDEF_LL, names.data() + hlField, llField, &placedLl);
    if (int rc = finishVerb(&w, VB_AUTHDEF, MSG_AUTHDEF_LENGTH))
        return rc;
    // The two names were added as raw bytes and are prepared where they lie in the verb. This has
    // to come after finishVerb succeeded, so that the placed pointers are not used for a verb that
    // failed, and before runUpdate sends the buffer.
    cuPrepareText(sess, placedHl, hlField, CU_TEXT_OBJNAME, CU_TEXT_PATTERN);
    cuPrepareText(sess, placedLl, llField, CU_TEXT_OBJNAME, CU_TEXT_PATTERN);
    return runUpdate(sess, {MSG_AUTHDEF_BEGIN, MSG_AUTHDEF_SEND, MSG_AUTHDEF_END});
}

int cuAuthDel(SessionObject* sess, u32 ruleId)
{
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_AUTHDEL_ENTRY, (unsigned)ruleId);
    VerbWriter w;
    openVerb(sess, &w, CU_AUTHDEL_LEN);
    vwSetU32(&w, CU_AUTHDEL_RULEID, ruleId);
    if (int rc = finishVerb(&w, VB_AUTHDEL, 0))
        return rc;
    return runUpdate(sess, {MSG_AUTHDEL_BEGIN, MSG_AUTHDEL_SEND, MSG_AUTHDEL_END});
}

// The verb carries no selection, since no field is set between opening and finishing it. The rules
// are then fetched with cuGetAuthQryResp.
int cuAuthQry(SessionObject* sess)
{
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_AUTHQRY_ENTRY);
    VerbWriter w;
    openVerb(sess, &w, CU_AUTHQRY_LEN);
    if (int rc = finishVerb(&w, VB_AUTHQRY, MSG_AUTHQRY_LENGTH))
        return rc;
    return runQuery(sess, MSG_AUTHQRY_BEGIN, MSG_AUTHQRY_SEND);
}

// Gives one access rule per call and 0. At the server's EndTxn the result is whatever cuListEnd
// makes of the vote and reason; unlike the file-space reader, no flag is kept here.
int cuGetAuthQryResp(SessionObject* sess, u32* ruleId, u8* accessType, char* node, char* owner, FileSpec* spec)
{
    u8* buf = nullptr;
    if (int rc = recvListVerb(sess, MSG_AUTHRESP_RECV, &buf))
        return rc;
    u32 bufLen = sessGetVerbBufferSize(sess);
    u32 code = cuVerbCode(buf);
    if (code == VB_ENDTXN) {
        u8 vote = 0, reason = 0;
        if (cuReadEndTxn(buf, bufLen, &vote, &reason) != 0) {
            trLogPrintf(TR_POS, TR_SESSION, "cuGetAuthQryResp(): the server's EndTxn is malformed.\n");
            return RC_PROTOCOL_ERROR;
        }
        return cuListEnd(vote, reason, MSG_AUTHRESP_REASON);
    }
    if (code != VB_AUTHQRYRESP)
        return cuUnexpectedVerb(buf, MSG_AUTHRESP_VERB);

    char nodeText[CU_AUTH_NAME_SIZE], ownerText[CU_AUTH_NAME_SIZE];
    const u8* hlData = nullptr;
    const u8* llData = nullptr;
    u16 hlLen = 0, llLen = 0;
    u32 id = 0, fsID = 0;
    u8 type = 0;
    VerbReader r;
    if (vrOpen(&r, buf, bufLen, CU_AUTHQRYRESP_LEN) != 0 || vrSeek(&r, CU_AUTHQRYRESP_RULEID) != 0 ||
        vrGetU32(&r, &id) != 0 || vrGetU8(&r, &type) != 0 ||
        cuGetVarText(&r, sess, CU_TEXT_NODE, nodeText, sizeof nodeText) != 0 ||
        cuGetVarText(&r, sess, CU_TEXT_OWNER, ownerText, sizeof ownerText) != 0 || vrGetU32(&r, &fsID) != 0 ||
        vrGetVarField(&r, &hlData, &hlLen) != 0 || vrGetVarField(&r, &llData, &llLen) != 0)
        return cuMalformedVerb("cuGetAuthQryResp", &r);
    // Done on the terminated local copies, so the caller and the trace both see '*' and '?' rather
    // than the wire's bytes.
    decodeWildcards(nodeText, (u32)std::strlen(nodeText));
    decodeWildcards(ownerText, (u32)std::strlen(ownerText));
    // The delimiter the writer moved into the high-level field goes back to
    // the front of the low-level name.
    std::string hl, ll;
    // An empty field has no delimiter to take back, and hlLen - slashHack would wrap. Otherwise
    // "/home/" of 6 bytes splits into hl "/home" and ll "/", and the "notes" appended below makes
    // ll "/notes".
    if (hlLen > 0) {
        hl.assign(reinterpret_cast<const char*>(hlData), hlLen - slashHack);
        ll.assign(reinterpret_cast<const char*>(hlData) + hlLen - slashHack, slashHack);
    }
    if (llLen > 0)
        ll.append(reinterpret_cast<const char*>(llData), llLen);
    // Decoding the joined names, not the raw fields, leaves the receive buffer unchanged; the
    // sizes passed on below still hold.
    decodeWildcards(hl.data(), (u32)hl.size());
    decodeWildcards(ll.data(), (u32)ll.size());

    // Filled before the other outputs because these calls can fail: ruleId, accessType, node and
    // owner are then untouched, though spec may already hold the new file-space number.
    if (spec != nullptr) {
        fmSetfsID(spec, fsID);
        if (int rc = fmzSetPathName(spec, hl.c_str(), (u32)hl.size()))
            return rc;
        if (int rc = fmzSetFileName(spec, ll.c_str(), (u32)ll.size()))
            return rc;
    }
    if (ruleId != nullptr)
        *ruleId = id;
    if (accessType != nullptr)
        *accessType = type;
    // node and owner must each have room for CU_AUTH_NAME_SIZE bytes, as the local texts are
    // copied whole.
    if (node != nullptr)
        std::memcpy(node, nodeText, std::strlen(nodeText) + 1);
    if (owner != nullptr)
        std::memcpy(owner, ownerText, std::strlen(ownerText) + 1);
    // The trace calls every type other than CU_ACCESS_ARCHIVE "Backup"; the caller gets the byte
    // as it came.
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_AUTHRESP_TRACE, (unsigned)id,
                    type == CU_ACCESS_ARCHIVE ? "Archive" : "Backup", nodeText, ownerText, (unsigned)fsID, hl.c_str(),
                    ll.c_str());
    return 0;
}
