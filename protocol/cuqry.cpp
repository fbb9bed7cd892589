// The query-response readers: archive and backup replies into `attrib` and
// `ServerAttrib`, archive-description replies, and the reading of the wire
// attribute record NetAttrib with this platform's attribute block.
//
// Every field of a reply is read through the verb reader (protocol/
// verbreader.h), which checks it against the verb; the attribute record is
// bounded by the end of the verb, and its own offsets and lengths are
// checked against that bound before a byte of it is read.
#include "protocol/cuqry.h"

#include <cstring>

#include "filesys/fioattr.h"
#include "protocol/cutxn.h"
#include "protocol/policy.h"
#include "protocol/cuverb.h"
#include "protocol/session.h"
#include "protocol/verbreader.h"
#include "runtime/hooks.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"

namespace {

// Error-log messages.
constexpr int MSG_ARCH_SKIPPED = 20721;       // fsID, hl, ll
constexpr int MSG_ARCH_ABORTED = 20725;       // reason
// This message and the wrong-verb one below also serve the archive-description list, so their
// wording has to fit both conversations.
constexpr int MSG_ARCH_WRONG_VERB = 20726;    // verb code
constexpr int MSG_ACTIVE_SKIPPED = 20727;     // fsID, hl, ll
constexpr int MSG_BACK_SKIPPED = 20729;       // fsID, hl, ll
constexpr int MSG_BACK_ABORTED = 20731;       // reason
constexpr int MSG_BACK_WRONG_VERB = 20732;    // verb code

// A block read from the server has this bind state (flags bits 24-26).
constexpr u8 BIND_STATE_FROM_SERVER = 3;

// Where the fields of one reply form lie; 0 for a field the form lacks.
struct ObjRespLayout {
    u8 code;
    u32 fixedLen;
    u32 fsID, type, hl, ll, copyGroup, mgmtClass, owner, objId;
    u32 key;      // first restore-order word
    // The count also sets where the words land in restoreOrder: decoding starts at index 5 -
    // keyWords, so a value above 5 would wrap the unsigned start index.
    u32 keyWords; // 2: the older forms, the words go last in the key
    u32 media, state, insDate, secondDate, desc, flag, netAttr;
    // Keeps the two lists apart: readObjReplies treats a reply whose flag differs from the list
    // being read as an unexpected verb. It also decides whether desc is read.
    bool archive;
};

// The initializers are positional, so a row has to follow the member order of ObjRespLayout
// exactly. The offsets can be checked against each other: in the first row the key starts at 37
// and two four-byte words end at 45, where media lies; with five words the key ends at 57, which
// is media in the enhanced archive row. BackActiveQryResp has zeros for the file space, type,
// object id, key, media, state, second date and description.
constexpr ObjRespLayout LAYOUTS[] = {
    {VB_ArchQryResp, ARCHQRYRESP_FIXED, 4, 8, 9, 13, 17, 21, 25, 29, 37, 2, 45, 0, 46, 53, 60, 64, 65, true},
    {VB_ArchQryRespEnhanced2, ARCHQRYRESPENH2_FIXED, 4, 8, 9, 13, 17, 21, 25, 29, 37, 5, 57, 0, 58, 65, 72, 76, 77,
     true},
    {VB_BackQryResp, BACKQRYRESP_FIXED, 4, 8, 9, 13, 17, 21, 25, 29, 37, 2, 45, 46, 47, 54, 0, 61, 62, false},
    {VB_BackQryRespEnhanced2, BACKQRYRESPENH2_FIXED, 4, 8, 9, 13, 17, 21, 25, 29, 37, 5, 57, 58, 59, 66, 0, 73, 74,
     false},
    {VB_BackActiveQryResp, BACKACTIVEQRYRESP_FIXED, 0, 0, 4, 8, 12, 16, 20, 0, 0, 0, 0, 0, 24, 0, 0, 31, 32, false},
};

// Null means that the code is none of the object replies. The pointer otherwise refers to the
// constant table, so it stays valid and must not be freed.
const ObjRespLayout* layoutFor(u32 code)
{
    for (const ObjRespLayout& l : LAYOUTS)
        if (l.code == code)
            return &l;
    return nullptr;
}

// ArchDescQryResp.
constexpr u32 DESCRESP_DESC = 4;
constexpr u32 DESCRESP_OWNER = 8;
constexpr u32 DESCRESP_VALUE = 12;
constexpr u32 DESCRESP_TEXT = 16;
constexpr u32 DESCRESP_DATE = 20;
// The date at 20 takes seven bytes on the wire, which puts this byte at 27.
constexpr u32 DESCRESP_BYTE = 27;

// A variable text into out (terminated), when out is given; the field is
// checked against the verb either way.
int textAt(VerbReader* r, u32 off, char* out, size_t outSize)
{
    if (out != nullptr)
        return vrGetVarTextAt(r, off, out, outSize);
    const u8* data = nullptr;
    u16 length = 0;
    return vrGetVarFieldAt(r, off, &data, &length);
}

// The attribute record at the pair at off: it begins at the field and may
// run to the end of the verb (the record carries its own lengths).
int recordAt(VerbReader* r, u32 off, const u8** record, size_t* available)
{
    const u8* data = nullptr;
    u16 length = 0;
    if (int rc = vrGetVarFieldAt(r, off, &data, &length))
        return rc;
    // The pair's own length is not used for the bound. If the variable area is 200 bytes long and
    // the record starts 150 bytes into it, *available becomes 50, even when the pair states a
    // smaller length. The readers of the record therefore have to check its inner lengths against
    // that bound.
    const u8* area = nullptr;
    u32 areaLen = 0;
    if (int rc = vrVarArea(r, &area, &areaLen))
        return rc;
    *record = data;
    *available = (size_t)(area + areaLen - data);
    return 0;
}

// Without an option object the type is ctCLBackup and *rc is 0. When the option object fails, its
// code goes to *rc, so callers test that before they use the type.
u32 clientTypeOf(int* rc)
{
    u32 type = ctCLBackup;
    *rc = 0;
    if (optionObjectP != nullptr)
        *rc = optionObjectP->optGetClientType(optionObjectP, &type);
    return type;
}

} // namespace

// ---- Decoders ----

int cuDecodeObjQryFields(const u8* verb, size_t verbLen, CuObjReplyFields* out, char* hl, size_t hlSize, char* ll,
                         size_t llSize)
{
    // The header must be present before the verb code can be read from it. From here on *out is
    // left alone until every field has been read, but the name buffers hl and ll are filled early
    // and may hold text after a failure. The desc, owner and record pointers handed out refer to
    // the verb itself, so they last only as long as its buffer is not overwritten.
    if (verb == nullptr || verbLen < VB_HDR_LEN)
        return RC_PROTOCOL_ERROR;
    const ObjRespLayout* lp = layoutFor(cuVerbCode(verb));
    if (lp == nullptr)
        return RC_PROTOCOL_ERROR;
    const ObjRespLayout& l = *lp;
    VerbReader r;
    if (int rc = vrOpen(&r, verb, verbLen, l.fixedLen))
        return rc;
    if (int rc = cuGetObjNames(&r, l.hl, l.ll, hl, hlSize, ll, llSize))
        return rc;
    CuObjReplyFields f{};
    f.code = l.code;
    f.hasFsID = l.fsID != 0;
    if (f.hasFsID && vrGetU32At(&r, l.fsID, &f.fsID) != 0)
        return RC_PROTOCOL_ERROR;
    // Backup forms have offset 0 here, which would address the verb header, so the archive flag
    // guards the read and desc stays null for them.
    if (l.archive && vrGetVarFieldAt(&r, l.desc, &f.desc, &f.descLen) != 0)
        return RC_PROTOCOL_ERROR;
    ServerAttrib& sa = f.sattr;
    // For BackActiveQryResp this block is skipped and the whole ServerAttrib keeps the zeros of
    // the initializer. Its insert date still reaches the caller through f.insDate, which is read
    // for all forms further down.
    if (l.objId != 0) { // every form but BackActiveQryResp
        u32 hi = 0, lo = 0;
        // The archive forms have no state byte (offset 0), so this initial value is what they
        // report.
        u8 state = SA_STATE_ACTIVE;
        // The low half of the object id is read without an offset: it continues where the high
        // half ended, for example at 33 after 29. The left-to-right evaluation of the chain
        // guarantees this, so no other read may be put between the two. Offset 0 for state
        // short-circuits that read.
        if (vrGetU8At(&r, l.type, &sa.objType) != 0 || vrGetU32At(&r, l.objId, &hi) != 0 || vrGetU32(&r, &lo) != 0 ||
            (l.state != 0 && vrGetU8At(&r, l.state, &state) != 0) || vrGetDateAt(&r, l.insDate, &sa.insDate) != 0 ||
            vrGetDateAt(&r, l.secondDate, &sa.expDate) != 0 || vrGetU8At(&r, l.media, &f.media) != 0)
            return RC_PROTOCOL_ERROR;
        sa.objId = pkSet64(hi, lo);
        sa.state = state;
        // With two words first is 3, so w[3] and w[4] are filled and w[0] to w[2] stay zero. With
        // five words first is 0 and the whole key comes from the verb.
        u32 first = 5 - l.keyWords; // the older forms fill the last two words
        // The seek places the cursor once; the loop then reads the words back to back from there.
        if (vrSeek(&r, l.key) != 0)
            return RC_PROTOCOL_ERROR;
        for (u32 i = 0; i < l.keyWords; ++i)
            if (vrGetU32(&r, &sa.restoreOrder.w[first + i]) != 0)
                return RC_PROTOCOL_ERROR;
    }
    if (vrGetU32At(&r, l.copyGroup, &f.copyGroup) != 0 || vrGetU32At(&r, l.mgmtClass, &f.mgmtClass) != 0 ||
        vrGetDateAt(&r, l.insDate, &f.insDate) != 0)
        return RC_PROTOCOL_ERROR;
    if (recordAt(&r, l.netAttr, &f.record, &f.recordLen) != 0)
        return RC_PROTOCOL_ERROR;
    // The owner is a counted field without a terminator, which is why the trace below prints it
    // with an explicit length. The final test of r.error catches a failure the reader has recorded
    // even if the individual results looked good.
    if (vrGetVarFieldAt(&r, l.owner, &f.owner, &f.ownerLen) != 0 || vrGetU8At(&r, l.flag, &f.flag) != 0 || r.error != nullptr)
        return RC_PROTOCOL_ERROR;
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "%s: '%s%s', owner '%.*s', media %s, flag %u.\n", SessVerbType(l.code), hl, ll,
                 (int)f.ownerLen, f.ownerLen > 0 ? reinterpret_cast<const char*>(f.owner) : "",
                 l.media != 0 ? GetMediaClassName(f.media) : "-", (unsigned)f.flag);
    *out = f;
    return 0;
}

int cuDecodeObjQryResp(const u8* verb, size_t verbLen, u32* fsID, char* hl, size_t hlSize, char* ll, size_t llSize,
                       attrib* attr, ServerAttrib* sattr, char* desc, size_t descSize)
{
    // The raw fields go into a local first, so a verb that fails in the field decoder leaves fsID,
    // attr and sattr untouched. Later failures, in the description copy or in NetToAttrib, can
    // come after some outputs have been written.
    CuObjReplyFields f{};
    if (int rc = cuDecodeObjQryFields(verb, verbLen, &f, hl, hlSize, ll, llSize))
        return rc;
    // The two archive codes are named so that an archive reply with an empty description still
    // yields an empty, terminated string. A backup reply leaves the caller's desc as it was.
    if (f.desc != nullptr || f.code == VB_ArchQryResp || f.code == VB_ArchQryRespEnhanced2) {
        if (desc != nullptr) {
            // One byte is kept for the terminator: with descSize 256 a description of 255 bytes
            // fits and one of 256 is refused, not cut. Testing descSize for 0 first keeps the
            // subtraction from wrapping.
            if (descSize == 0 || f.descLen > descSize - 1)
                return RC_PROTOCOL_ERROR;
            if (f.descLen > 0)
                std::memcpy(desc, f.desc, f.descLen);
            desc[f.descLen] = '\0';
        }
    }
    // BackActiveQryResp carries no file space id, so the caller's value stays in place and is also
    // what the skip message of readObjReplies prints.
    if (f.hasFsID)
        *fsID = f.fsID;
    *sattr = f.sattr;
    attr->classId = f.mgmtClass;
    attr->copyGroupId = f.copyGroup;
    std::memcpy(attr->insertDate, &f.insDate, sizeof f.insDate);
    // Other flag bits survive. The old-format mark is cleared here because NetToAttrib sets it
    // again when the record turns out to be an old one, so this has to happen before that call.
    attr->flags = (u8)((attr->flags & ~(ATTRIB_FLAG_BIND_MASK | ATTRIB_FLAG_OLD_FORMAT)) | BIND_STATE_FROM_SERVER);
    // The result may be CU_RC_UNKNOWN_RECORD, with names, file space and server attributes already
    // filled in. readObjReplies relies on that to name the object it skips.
    return NetToAttrib(attr, f.record, f.recordLen);
}

int cuDecodeArchDescQryResp(const u8* verb, size_t verbLen, u32 serverCodeSet, char* desc, size_t descSize,
                            char* owner, size_t ownerSize, u32* value, char* text, size_t textSize, nfDate* date,
                            u8* byteOut)
{
    // desc, owner, value and text may be null when the caller does not want them; date and byteOut
    // are written without a test and must be valid.
    if (verb == nullptr || verbLen < VB_HDR_LEN || cuVerbCode(verb) != VB_ArchDescQryResp)
        return RC_PROTOCOL_ERROR;
    VerbReader r;
    if (int rc = vrOpen(&r, verb, verbLen, ARCHDESCQRYRESP_FIXED))
        return rc;
    // The fixed fields are collected in locals and handed out after the whole verb has passed, so
    // a malformed verb leaves value, date and byteOut unchanged. The text buffers are written
    // directly and may already be filled by then.
    u32 v = 0;
    nfDate d{};
    u8 b = 0;
    if (textAt(&r, DESCRESP_DESC, desc, descSize) != 0 || textAt(&r, DESCRESP_OWNER, owner, ownerSize) != 0 ||
        vrGetU32At(&r, DESCRESP_VALUE, &v) != 0 || textAt(&r, DESCRESP_TEXT, text, textSize) != 0 ||
        vrGetDateAt(&r, DESCRESP_DATE, &d) != 0 || vrGetU8At(&r, DESCRESP_BYTE, &b) != 0)
        return RC_PROTOCOL_ERROR;
    if (owner != nullptr)
        Cvt2ClientCS(serverCodeSet, reinterpret_cast<u8*>(owner), (u32)std::strlen(owner));
    if (text != nullptr)
        Cvt2ClientCS(serverCodeSet, reinterpret_cast<u8*>(text), (u32)std::strlen(text));
    if (value != nullptr)
        *value = v;
    *date = d;
    *byteOut = b;
    return 0;
}

// ---- Readers ----

namespace {

// Returns one object per call, or the end of the list. The loop goes round only for objects whose
// attribute record is of an unknown kind; those are logged and passed over, so the caller never
// sees them.
int readObjReplies(SessionObject* sess, bool archive, u32* fsID, char* hl, size_t hlSize, char* ll, size_t llSize,
                   attrib* attr, ServerAttrib* sattr, char* desc, size_t descSize)
{
    const char* caller = archive ? "cuGetArchQryResp" : "cuGetBackQryResp";
    if (sess == nullptr || fsID == nullptr || hl == nullptr || ll == nullptr || attr == nullptr || sattr == nullptr)
        return RC_INVALID_PARM;
    PolicyObject* policy = sess->sessGetPolicy(sess);
    u8* buf = sess->sessGetBufferP(sess);
    u32 bufSize = sessGetVerbBufferSize(sess);
    // The type itself is not needed here. Asking for it before the first receive reports a failing
    // option object while no verb of the list has been consumed; otherwise NetToAttrib would hit
    // the same failure after the object had been read.
    int rc = 0;
    clientTypeOf(&rc);
    if (rc != 0)
        return rc;
    for (;;) {
        // Cleared on every round, so nothing of a skipped object remains in the next one. The
        // clearing matters because parts of the decoders keep existing bits of attr, such as flags
        // and transfer.
        std::memset(attr, 0, sizeof *attr);
        std::memset(sattr, 0, sizeof *sattr);
        if ((rc = sess->sessRecvVerb(sess, buf)) != 0)
            return rc;
        u32 code = cuVerbCode(buf);
        if (code == VB_ENDTXN) {
            u8 vote = 0, reason = 0;
            if ((rc = cuReadEndTxn(buf, bufSize, &vote, &reason)) != 0)
                return rc;
            if (Trace[TR_VERBINFO])
                trPrintf(TR_POS, "%s(): EndTxn, vote %u, reason %u.\n", caller, (unsigned)vote, (unsigned)reason);
            return cuListEnd(vote, reason, archive ? MSG_ARCH_ABORTED : MSG_BACK_ABORTED);
        }
        // The form is looked up before decoding because the decoder accepts all five forms and
        // would not notice a backup reply in an archive list.
        const ObjRespLayout* l = layoutFor(code);
        if (l == nullptr || l->archive != archive)
            return cuUnexpectedVerb(buf, archive ? MSG_ARCH_WRONG_VERB : MSG_BACK_WRONG_VERB);
        rc = cuDecodeObjQryResp(buf, bufSize, fsID, hl, hlSize, ll, llSize, attr, sattr, desc, descSize);
        if (rc == 0 && policy != nullptr) // the other node's set when the session holds one
            attr->boundClass = policy->psqGetMC_N(policy, attr->classId, 1);
        // Success and every failure other than an unknown record end the call here.
        if (rc != CU_RC_UNKNOWN_RECORD) {
            if (rc == RC_PROTOCOL_ERROR)
                trLogPrintf(TR_POS, TR_VERBINFO, "%s(): malformed %s from the server; the list is ended.\n", caller,
                            SessVerbType(code));
            if (rc != 0) {
                // A failed object leaves no half-filled attributes behind. The names, the file
                // space id and the description are not cleared, so the caller has to go by the
                // return code.
                std::memset(attr, 0, sizeof *attr);
                std::memset(sattr, 0, sizeof *sattr);
            }
            return rc;
        }
        int msg = archive ? MSG_ARCH_SKIPPED : code == VB_BackActiveQryResp ? MSG_ACTIVE_SKIPPED : MSG_BACK_SKIPPED;
        trNlsLogPrintf(TR_POS, TR_VERBINFO, msg, (unsigned)*fsID, hl, ll);
        SwitchProcess(0);
    }
}

// Set when the caller stopped the description list (a Confirm answered 2)
// until the list ends; one list is read by one thread at a time.
thread_local bool descListStopped = false;

} // namespace

int cuGetArchQryResp(SessionObject* sess, u32* fsID, char* hl, size_t hlSize, char* ll, size_t llSize, attrib* attr,
                     ServerAttrib* sattr, char* desc, size_t descSize)
{
    return readObjReplies(sess, true, fsID, hl, hlSize, ll, llSize, attr, sattr, desc, descSize);
}

int cuGetBackQryResp(SessionObject* sess, u32* fsID, char* hl, size_t hlSize, char* ll, size_t llSize, attrib* attr,
                     ServerAttrib* sattr)
{
    return readObjReplies(sess, false, fsID, hl, hlSize, ll, llSize, attr, sattr, nullptr, 0);
}

int cuGetArchDescQryResp(SessionObject* sess, char* desc, size_t descSize, char* owner, size_t ownerSize, u32* value,
                         char* text, size_t textSize, nfDate* date, u8* byteOut, u32 cont)
{
    if (sess == nullptr || date == nullptr || byteOut == nullptr)
        return RC_INVALID_PARM;
    u8* buf = sess->sessGetBufferP(sess);
    u32 bufSize = sessGetVerbBufferSize(sess);
    int rc = 0;
    // A call ends with one description or with the end of the list. Confirm verbs are answered
    // inside the loop and do not surface to the caller.
    for (;;) {
        if ((rc = sess->sessRecvVerb(sess, buf)) != 0)
            break;
        u32 code = cuVerbCode(buf);
        if (code == VB_CONFIRM) {
            // Exactly 1 means go on; any other value of cont asks the server to stop.
            u8 reply = cont == 1 ? CU_REPLY_GO_ON : CU_REPLY_STOP;
            // The stop is remembered beyond this call, because a description may still arrive
            // after the answer and is returned normally. The later call that reads the EndTxn then
            // reports CU_RC_LIST_STOPPED.
            if (reply == CU_REPLY_STOP)
                descListStopped = true;
            if ((rc = cuConfirmResp(sess, reply)) != 0)
                break;
            continue;
        }
        if (code == VB_ArchDescQryResp) {
            rc = cuDecodeArchDescQryResp(buf, bufSize, cuServerCodeSet(sess), desc, descSize, owner, ownerSize, value,
                                         text, textSize, date, byteOut);
            // This return leaves descListStopped as it is, since the list is still running. The
            // other exits of the loop break to the reset below.
            if (rc == 0)
                return 0;
            trLogPrintf(TR_POS, TR_VERBINFO, "cuGetArchDescQryResp(): malformed %s from the server.\n",
                        SessVerbType(code));
            break;
        }
        if (code == VB_ENDTXN) {
            u8 vote = 0, reason = 0;
            if ((rc = cuReadEndTxn(buf, bufSize, &vote, &reason)) != 0)
                break;
            // A committing EndTxn has two results, depending on whether the caller stopped the
            // list; an abort is turned into a result by cuListEnd, as in the object lists.
            if (vote != CU_VOTE_ABORT)
                rc = descListStopped ? CU_RC_LIST_STOPPED : RC_FINISHED;
            else
                rc = cuListEnd(vote, reason, MSG_ARCH_ABORTED);
            break;
        }
        rc = cuUnexpectedVerb(buf, MSG_ARCH_WRONG_VERB);
        break;
    }
    descListStopped = false; // the list is over
    return rc;
}

// ---- Attribute records ----

int NetToAttrib(attrib* out, const u8* record, size_t recordLen)
{
    // The client type is fetched before the record is looked at, because it decides below whether
    // records of another source are accepted.
    int rc = 0;
    u32 clientType = clientTypeOf(&rc);
    if (rc != 0)
        return rc;
    if (record == nullptr || recordLen < 1)
        return RC_PROTOCOL_ERROR;
    u8 version = record[0];
    const u8* part = nullptr;
    size_t partLen = 0;
    if (version == NETATTR_V5 || version == NETATTR_V6) {
        if (recordLen < NETATTRIB_HEAD_LEN)
            return RC_PROTOCOL_ERROR;
        u8 source = record[NA_SOURCE];
        // Local records are accepted for all client types, and those of the other source for all
        // but ctGUIBackup. The refusal comes before anything is written to out, and the object
        // readers treat it as a reason to skip the object, not to end the list.
        if (!(source == NETATTR_SOURCE_LOCAL || (source == NETATTR_SOURCE_OTHER && clientType != ctGUIBackup)))
            return CU_RC_UNKNOWN_RECORD;
        size_t partOff = record[NA_PLATFORM_OFFSET];
        partLen = GetTwo(record + NA_PLATFORM_LENGTH);
        // The offset is tested first so that the subtraction cannot wrap. With 100 bytes available
        // and an offset of 60, a platform part of 40 bytes passes and one of 41 is refused.
        if (partOff > recordLen || partLen > recordLen - partOff)
            return RC_PROTOCOL_ERROR;
        part = record + partOff;
        out->format = record[NA_FORMAT];
        out->fsKind = record[NA_FS_KIND];
        out->source = source;
        out->size = pkSet64(GetFour(record + NA_SIZE_HIGH), GetFour(record + NA_SIZE_LOW));
        out->type = GetTwo(record + NA_TYPE);
        u8 x = record[NA_FLAGS];
        // The three bits are rebuilt from the record, so a bit left from earlier use of out cannot
        // survive; all other flags, including the bind state, are kept.
        u8 flags = out->flags & (u8) ~(ATTRIB_FLAG_BIT29 | ATTRIB_FLAG_BIT30 | ATTRIB_FLAG_SPARSE);
        if (x & NA_FLAG_BIT29)
            flags |= ATTRIB_FLAG_BIT29;
        if (x & NA_FLAG_BIT30)
            flags |= ATTRIB_FLAG_BIT30;
        if (x & NA_FLAG_SPARSE)
            flags |= ATTRIB_FLAG_SPARSE;
        out->flags = flags;
        // The low three bits of transfer are replaced and the rest kept. Both masks are moved by
        // one common shift, so their bits keep their distance from each other.
        out->transfer = (out->transfer & ~7u) | ((x & (NA_FLAG_TRANSFER01 | NA_FLAG_TRANSFER2)) >> NA_FLAG_TRANSFER01_SHIFT);
    } else if (version == NETATTR_V1 || version == NETATTR_V2) {
        if (recordLen < NETATTR_OLD_HEAD_LEN)
            return RC_PROTOCOL_ERROR;
        // In the old head the length is a single byte, so the platform part has at most 255 bytes,
        // and it starts directly behind the head instead of at a stored offset.
        partLen = record[NETATTR_OLD_PLAT_LEN];
        if (partLen > recordLen - NETATTR_OLD_HEAD_LEN)
            return RC_PROTOCOL_ERROR;
        part = record + NETATTR_OLD_HEAD_LEN;
        out->flags = (u8)((out->flags | ATTRIB_FLAG_OLD_FORMAT) &
                          ~(ATTRIB_FLAG_BIT29 | ATTRIB_FLAG_BIT30 | ATTRIB_FLAG_SPARSE));
        out->transfer &= ~7u;
        out->format = record[NETATTR_OLD_FORMAT];
        out->fsKind = record[NETATTR_OLD_FSKIND];
        // Old records are always treated as local, and their size field has 32 bits, where the
        // newer head combines two such words.
        out->source = NETATTR_SOURCE_LOCAL;
        out->size = pkMake64(GetFour(record + NETATTR_OLD_SIZE));
        out->type = GetTwo(record + NETATTR_OLD_TYPE);
    } else {
        return CU_RC_UNKNOWN_RECORD;
    }
    // The format, fsKind and size set above steer the next step, so they must be in place before
    // this call.
    return NetDepToAttribDep(record, recordLen, out, part, partLen);
}

int NetDepToAttribDep(const u8* record, size_t recordLen, attrib* out, const u8* part, size_t partLen)
{
    if (record == nullptr || recordLen < 1)
        return RC_PROTOCOL_ERROR;
    // An object of the programming interface carries the application's own
    // bytes where a file carries its platform block: nothing to translate.
    if (out->format == ATTRIB_FORMAT_THIS_PLATFORM && out->fsKind != NA_FS_KIND_API)
        return transSrvAttribDep(record, recordLen, out, part, partLen);
    // The platform fields end up zeroed, but the common ones such as size and type remain valid,
    // so the object is still delivered with result 0.
    psCrossClientCnvtAttribs(out, part, partLen, out->size, out->format, record[0]); // 922 is not passed on
    return 0;
}

int transSrvAttribDep(const u8* record, size_t recordLen, attrib* out, const u8* part, size_t partLen)
{
    if (record == nullptr || recordLen < 1 || part == nullptr)
        return RC_PROTOCOL_ERROR;
    // Two block layouts exist, and the record's head decides between them. A version 5 or 6 record
    // whose source is not local takes the old layout below, just like version 1 and 2 records. The
    // length test comes before the source byte is read, since a short record may lack it.
    u8 version = record[0];
    bool full = (version == NETATTR_V5 || version == NETATTR_V6) && recordLen > NA_SOURCE &&
                record[NA_SOURCE] == NETATTR_SOURCE_LOCAL;
    if (full) {
        if (partLen < 1)
            return RC_PROTOCOL_ERROR;
        // The block has a version of its own, separate from the record's. It selects the minimum
        // length, and major and minor are read only above version 1; for a version 1 block they
        // keep what out already held.
        u8 blockVersion = part[PB_VERSION];
        if (partLen < (blockVersion > 1 ? NETATTRIB_PLATFORM_LEN : PB_V1_LEN))
            return RC_PROTOCOL_ERROR;
        if (blockVersion > 1) {
            out->major = GetFour(part + PB_MAJOR);
            out->minor = GetFour(part + PB_MINOR);
        }
        out->version = blockVersion;
        out->inode = GetFour(part + PB_INODE);
        out->mode = GetFour(part + PB_MODE);
        out->uid = GetFour(part + PB_UID);
        out->gid = GetFour(part + PB_GID);
        out->mtime = GetFour(part + PB_MTIME);
        out->ctime = GetFour(part + PB_CTIME);
        out->aclSize = GetFour(part + PB_ACL_SIZE);
        out->atime = GetFour(part + PB_ATIME);
        out->allocUnits = pkMake64(GetFour(part + PB_ALLOC_UNITS));
        std::memcpy(out->reservedWords, part + PB_RESERVED, sizeof out->reservedWords);
        out->aclChecksum = GetFour(part + PB_ACL_CHECKSUM);
        return 0;
    }
    if (partLen < PB_OLD_LEN)
        return RC_PROTOCOL_ERROR;
    out->flags |= ATTRIB_FLAG_OLD_FORMAT;
    // The clearing must precede the stores below. Whatever lies in this area and has no
    // counterpart in the old block stays zero.
    std::memset(reinterpret_cast<u8*>(out) + ATTRIB_PLATFORM_OFFSET, 0, ATTRIB_PLATFORM_BYTES);
    out->version = ATTRIB_PLATFORM_VERSION;
    // The order of this array is the order of the words in the old block: index 2, the uid, is
    // read from offset 8.
    u32* const words[] = {&out->inode, &out->mode, &out->uid, &out->gid, &out->mtime, &out->ctime, &out->aclSize};
    for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i)
        *words[i] = GetFour(part + 4 * i);
    // The old block has no allocation count, so it is derived from the object's size, rounded up:
    // three full units and one byte give 4, exactly three units give 3, and size 0 gives 0.
    // out->size must therefore be set before this function runs. Adding the remainder separately
    // avoids the overflow that rounding by addition could cause near the top of the range.
    out->allocUnits = out->size / ATTRIB_ALLOC_UNIT + (out->size % ATTRIB_ALLOC_UNIT != 0 ? 1 : 0);
    return 0;
}

int psCrossClientCnvtAttribs(attrib* out, const u8*, size_t, u64, u8 format, u8 version)
{
    // Values in the platform area are replaced by zeros, so the foreign block is never read as if
    // it were this platform's. Only the format and version arguments are used, for the trace.
    std::memset(reinterpret_cast<u8*>(out) + ATTRIB_PLATFORM_OFFSET, 0, ATTRIB_PLATFORM_BYTES);
    if (Trace[TR_FIOATTRIBS])
        trPrintf(TR_POS, "psCrossClientCnvtAttribs(): attributes of format %u (record version %u) are not "
                         "translated.\n",
                 (unsigned)format, (unsigned)version);
    return CU_RC_NOT_TRANSLATED;
}

const char* GetMediaClassName(u8 mediaClass)
{
    // The whole byte is compared, so 0x11 gives UNKNOWN and not fixed. The results are string
    // literals, which callers must neither free nor change.
    switch (mediaClass) {
    case 0x10:
        return "fixed";
    case 0x20:
        return "library";
    case 0x30:
        return "network";
    case 0x40:
        return "shelf";
    case 0x50:
        return "offsite";
    case 0xF0:
        return "unavailable";
    default:
        return "UNKNOWN";
    }
}
