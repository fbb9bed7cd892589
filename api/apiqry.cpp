// Queries of the programming interface: the four server queries and the
// class query, the reply records they deliver, and the interface's readers
// of the reply verbs.
#include "api/apiqry.h"

#include <cstdint>
#include <cstring>

#include "api/apiinit.h"
#include "api/apitxn.h"
#include "filesys/ctable.h"
#include "filesys/fmfspec.h"
#include "protocol/cufs.h"
#include "protocol/cuobj.h"
#include "protocol/cuqry.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/policy.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "protocol/verbreader.h"
#include "runtime/bvtmem.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "runtime/trinstr.h"
#include "runtime/util.h"

namespace {

// Year 0 in a lower bound and 65535 in an upper bound stand for an open end; wireBound turns them
// into infinite dates.
constexpr u16 INFINITE_YEAR_LOW = 0;
constexpr u16 INFINITE_YEAR_HIGH = 65535;
// The one abort reason that apiEndOfReplies returns without a trace line, as a query that finds
// nothing is an ordinary outcome.
constexpr u8 REASON_NO_MATCH = 2;
constexpr u8 ENDTXN_VOTE_ABORT = 2;
constexpr u8 NETATTR_API_V3 = 3;
constexpr u8 NETATTR_API_V5 = 5;
constexpr u8 NETATTR_API_FORM = 2;   // byte 7 of a version-5 record the library writes
// In a version-3 record the data length is at byte 2 and the data start at byte 4. In a version-5
// record the length is at byte 3, the size estimate at bytes 8 to 15 and the data start at byte
// 20.
constexpr size_t NETATTR_V3_HEAD = 4;
constexpr size_t NETATTR_V5_HEAD = 20;
constexpr size_t API_FSINFO_HEADER_LEN = 12;
constexpr size_t OTHER_FSINFO_HEADER_LEN = 8;
// Only the first seven bytes of either header are compared; the rest of the header is dropped
// unread.
constexpr size_t FSINFO_MARK_LEN = 7;
constexpr u8 API_FSINFO_MARK = 0x33;
constexpr size_t API_TYPE_PREFIX_LEN = 4; // "API:"

// The context of an active-backup query: what the reply verb does not carry.
struct ActiveQueryContext {
    // Copied when the query begins, so the fetches do not depend on the caller's name record still
    // being there.
    char fs[BVT_FS_SIZE];
    u8 objType;
};

// The cursor of a class query. It walks either the single name or the list, whose end is a null
// pointer; done is set together with the last record, so that the following call can report the
// end.
struct ClassQueryContext {
    u32 detail;
    u32 done;
    char name[32];
    char** list; // null when one class was named
    u16 index;
};

void freeContext(QueryInfo* q)
{
    if (q->context == nullptr)
        return;
    // The type tells what the context is, so it must still be that of the query which made the
    // context. Code that attaches a context therefore sets the type with it, and InitQueryInfo
    // resets the type only after this call.
    if (q->type == BVT_QUERY_MGMTCLASS) {
        auto* c = static_cast<ClassQueryContext*>(q->context);
        AN_FREE(c->list);
    }
    BVT_FREE(q->context);
    q->context = nullptr;
}

// A text of a verb field into a field of size bytes, converted from the
// server's code set. 136 when it does not fit.
int copyText(char* out, size_t size, const u8* data, size_t len, u8 codeSet)
{
    // One byte of the field is kept for the terminator. A text that does not fit is refused rather
    // than cut, and nothing has been written then.
    if (len > size - 1)
        return RC_PROTOCOL_ERROR;
    if (len > 0)
        std::memcpy(out, data, len);
    out[len] = '\0';
    // The conversion runs in place over the copied bytes, so the verb itself stays as it was
    // received.
    Cvt2ClientCS(codeSet, reinterpret_cast<u8*>(out), static_cast<u32>(len));
    return 0;
}

int bvtDateOf(const nfDate& d, BvtDate* out)
{
    Date2BvtDate(out, reinterpret_cast<const u8*>(&d));
    return 0;
}

} // namespace

// ---- Readers ----

int ApiNetToAttrib(const u8* record, size_t recordLen, u16* infoLen, u8* info, u64* sizeEstimate)
{
    if (recordLen < 1)
        return CU_RC_UNKNOWN_RECORD;
    size_t head = 0, len = 0;
    u64 size = 0;
    // This layout carries no size estimate, so the caller gets 0 for it.
    if (static_cast<i8>(record[0]) == NETATTR_API_V3) {
        if (recordLen < NETATTR_V3_HEAD)
            return RC_PROTOCOL_ERROR;
        len = GetTwo(record + 2);
        head = NETATTR_V3_HEAD;
    } else if (static_cast<i8>(record[0]) == NETATTR_API_V5 && recordLen >= 8 && record[7] == NETATTR_API_FORM) {
        if (recordLen < NETATTR_V5_HEAD)
            return RC_PROTOCOL_ERROR;
        len = GetTwo(record + 3);
        size = pkSet64(GetFour(record + 8), GetFour(record + 12));
        head = NETATTR_V5_HEAD;
    } else {
        // A layout not known here has its own code, distinct from RC_PROTOCOL_ERROR for a known
        // layout that is damaged; apicuGetObjQryResp traces the two differently.
        return CU_RC_UNKNOWN_RECORD;
    }
    // The length comes from the record, so it is held against both the caller's field and the
    // bytes really there. Version 3 with length 5 needs 4 + 5 = 9 bytes; with 8 it is refused, as
    // 5 > 8 - 4. The subtraction cannot wrap, because each branch has checked the head first.
    if (len > API_OBJINFO_MAX || len > recordLen - head)
        return RC_PROTOCOL_ERROR;
    if (len > 0)
        std::memcpy(info, record + head, len);
    *infoLen = static_cast<u16>(len);
    *sizeEstimate = size;
    return 0;
}

int apiDecodeObjQryResp(const u8* verb, size_t verbLen, bool archive, u8 serverCodeSet, ApiObjReply* out)
{
    if (verb == nullptr || verbLen < VB_HDR_LEN)
        return RC_PROTOCOL_ERROR;
    const u32 code = cuVerbCode(verb);
    // A backup reply inside an archive query, or the reverse, is refused: the verb must belong to
    // the query that was begun.
    const bool ok = archive ? (code == VB_ArchQryResp || code == VB_ArchQryRespEnhanced2)
                            : (code == VB_BackQryResp || code == VB_BackQryRespEnhanced2 ||
                               code == VB_BackActiveQryResp);
    if (!ok)
        return RC_PROTOCOL_ERROR;
    CuObjReplyFields f{};
    // The two name parts are written straight into the output record; the owner, the description
    // and the object information come back as pointers with lengths and are checked and copied
    // below.
    if (int rc = cuDecodeObjQryFields(verb, verbLen, &f, out->hl, sizeof out->hl, out->ll, sizeof out->ll))
        return rc;
    if (int rc = copyText(out->owner, sizeof out->owner, f.owner, f.ownerLen, serverCodeSet))
        return rc;
    out->descr[0] = '\0';
    // Only archive replies have a description; for the other kinds the field is left as the empty
    // text.
    if (archive && f.descLen > API_DESCR_MAX)
        return RC_PROTOCOL_ERROR;
    if (archive && f.descLen > 0)
        std::memcpy(out->descr, f.desc, f.descLen);
    out->descr[archive ? f.descLen : 0] = '\0';
    out->code = f.code;
    out->fsID = f.fsID;
    out->objType = f.sattr.objType;
    out->objId = f.sattr.objId;
    out->state = f.sattr.state;
    out->media = f.media;
    for (int i = 0; i < 5; ++i)
        out->restoreOrder[i] = f.sattr.restoreOrder.w[i];
    out->insDate = f.insDate;
    out->secondDate = f.sattr.expDate;
    out->mgmtClass = f.mgmtClass;
    out->copyGroup = f.copyGroup;
    // Done last on purpose of order: when the record's layout is unknown, all other fields of out
    // are already filled, and apicuGetObjQryResp names the object from them in its trace.
    return ApiNetToAttrib(f.record, f.recordLen, &out->objInfoLen, out->objInfo, &out->sizeEstimate);
}

int apiDecodeFSQryResp(const u8* verb, size_t verbLen, u8 serverCodeSet, ApiFsReply* out)
{
    if (verb == nullptr || verbLen < VB_HDR_LEN || cuVerbCode(verb) != VB_FSQRYRESP)
        return RC_PROTOCOL_ERROR;
    VerbReader r;
    // The verb is tested against the length of its fixed part before a field is read.
    if (int rc = vrOpen(&r, verb, verbLen, CU_FSQRYRESP_LEN))
        return rc;
    const u8 *name = nullptr, *type = nullptr, *info = nullptr;
    u16 nameLen = 0, typeLen = 0, infoLen = 0;
    // The chain stops at the first read that fails, and a single code covers all of them. The
    // name, type and information are held as pointer and length until everything has been read,
    // then checked against their fields.
    if (vrSeek(&r, CU_FSQRYRESP_NAME) || vrGetVarField(&r, &name, &nameLen) || vrGetU32(&r, &out->fsID) ||
        vrGetVarField(&r, &type, &typeLen) || vrGetVarField(&r, &info, &infoLen) ||
        vrSeek(&r, CU_FSQRYRESP_START) || vrGetDate(&r, &out->backStart) || vrGetDate(&r, &out->backComplete) ||
        vrGetU64(&r, &out->occupancy) || vrGetU64(&r, &out->capacity))
        return RC_PROTOCOL_ERROR;
    // The information is not text: it is neither converted nor terminated, so it may fill its
    // field to the last byte.
    if (copyText(out->name, sizeof out->name, name, nameLen, serverCodeSet) ||
        copyText(out->type, sizeof out->type, type, typeLen, serverCodeSet) || infoLen > sizeof out->info)
        return RC_PROTOCOL_ERROR;
    if (infoLen > 0)
        std::memcpy(out->info, info, infoLen);
    out->infoLen = infoLen;
    return 0;
}

int apiEndOfReplies(const u8* buf, u32 bufLen, const char* caller)
{
    u8 vote = 0, reason = 0;
    if (int rc = cuReadEndTxn(buf, bufLen, &vote, &reason))
        return rc;
    // Any vote other than abort is the normal end of the replies. With an abort the server's
    // reason becomes the return code, so a query without a match ends with 2.
    if (vote != ENDTXN_VOTE_ABORT)
        return RC_FINISHED;
    if (reason != REASON_NO_MATCH && Trace[TR_API])
        trPrintf(TR_POS, "%s: Server aborted txn, reason = %u\n", caller, static_cast<unsigned>(reason));
    return reason != 0 ? reason : RC_PROTOCOL_ERROR; // an abort without a reason is no answer
}

namespace {

// Receives one verb; an EndTxn ends the stream.
int recvReply(SessionObject* sess, const char* caller, u32* ended, u8** verb, u32* verbSize, bool* isEnd, int* endRc)
{
    *ended = 0;
    *isEnd = false;
    // The verb stays in the session's buffer and is not copied here; the callers decode it into
    // their own record before they receive again.
    u8* buf = sess->sessGetBufferP(sess);
    // A failed receive also ends the stream, so later fetches do not read from it and bvtEndQuery
    // does not try to flush it.
    if (int rc = sess->sessRecvVerb(sess, buf)) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "%s: sessP->sessRecvVerb rc = %d\n", caller, rc);
        *ended = 1;
        return rc;
    }
    *verb = buf;
    *verbSize = sessGetVerbBufferSize(sess);
    // The end of the stream is told through isEnd and endRc; the return value is kept for failed
    // receives. The callers test them in that order.
    if (cuVerbCode(buf) == VB_ENDTXN) {
        *ended = 1;
        *isEnd = true;
        *endRc = apiEndOfReplies(buf, *verbSize, caller);
    }
    return 0;
}

} // namespace

int apicuGetObjQryResp(SessionObject* sess, bool archive, ApiObjReply* out, u32* ended)
{
    const char* caller = archive ? "cuGetArchQryResp" : "cuGetBackQryResp";
    u8* verb = nullptr;
    u32 size = 0;
    bool isEnd = false;
    int endRc = 0;
    if (int rc = recvReply(sess, caller, ended, &verb, &size, &isEnd, &endRc))
        return rc;
    if (isEnd)
        return endRc;
    // A reply that cannot be decoded leaves ended at 0: the stream goes on behind it, and
    // bvtEndQuery still has to flush the rest.
    int rc = apiDecodeObjQryResp(verb, size, archive, sess->sessGetUint8(sess, SESS_SERVER_CODESET), out);
    if (rc == CU_RC_UNKNOWN_RECORD && Trace[TR_API])
        trPrintf(TR_POS, "%s: unknown objInfo header format:%lx,%s,%s\n", caller,
                 static_cast<unsigned long>(out->fsID), out->hl, out->ll);
    else if (rc == RC_PROTOCOL_ERROR && Trace[TR_API])
        trPrintf(TR_POS, "%s: reply %s refused\n", caller, SessVerbType(cuVerbCode(verb)));
    return rc;
}

int apicuGetFSQryResp(SessionObject* sess, ApiFsReply* out, u32* ended)
{
    u8* verb = nullptr;
    u32 size = 0;
    bool isEnd = false;
    int endRc = 0;
    if (int rc = recvReply(sess, "cuGetFSQryResp", ended, &verb, &size, &isEnd, &endRc))
        return rc;
    if (isEnd)
        return endRc;
    // As with object replies, a reply refused here does not end the stream.
    return apiDecodeFSQryResp(verb, size, sess->sessGetUint8(sess, SESS_SERVER_CODESET), out);
}

// ---- Records ----

void apiFreeQueryInfo(QueryInfo* q)
{
    if (q == nullptr)
        return;
    // The context goes first, while the type that tells its layout can still be read.
    freeContext(q);
    fmDeleteFileSpec(q->spec);
    AN_FREE(q->reply);
    BVT_FREE(q);
}

void apiQryRegister()
{
    // A function-local static is initialized once, also with several threads, so the release hook
    // is set on the first call and later calls cost only a test.
    static const bool registered = [] {
        anRecordRelease.freeQueryInfo = apiFreeQueryInfo;
        return true;
    }();
    (void)registered;
}

namespace {

int InitQueryInfo(SessionBlock* sb)
{
    // The hook has to be in place before the first record exists, so that whoever releases the
    // session block's records can free this one.
    apiQryRegister();
    // The record is kept from query to query together with its reply buffer. Only the context is
    // dropped here; the file specification is replaced when the next archive or backup query
    // builds its own.
    if (sb->queryInfo == nullptr) {
        sb->queryInfo = static_cast<QueryInfo*>(BVT_CALLOC(1, sizeof(QueryInfo)));
        if (sb->queryInfo == nullptr)
            return RC_NO_MEMORY;
    }
    // Must precede the reset of the type, by which freeContext recognizes a class query and its
    // list.
    freeContext(sb->queryInfo);
    sb->queryInfo->type = 0;
    sb->queryInfo->streamEnded = 0;
    return 0;
}

bool validObjType(u8 t) { return t == API_OBJ_FILE || t == API_OBJ_DIRECTORY || t == API_OBJ_ANY; }

// A query's name: present, each part terminated in its field; traced.
int checkQueryName(const ObjectName* name)
{
    if (name == nullptr)
        return API_RC_NO_NAME;
    // The trace below prints the parts as C strings, so it must wait until this check has found
    // each of them terminated.
    if (int rc = apiCheckNameFields(name))
        return rc;
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtBeginQuery: function started fs= >%s< hl= >%s< ll= >%s<\n", name->fs, name->hl,
                 name->ll);
    return 0;
}

// The archive and backup queries' node, owner and FileSpec.
int CommonQueryActions(SessionBlock* sb, bool backup, const ObjectName* name, const char* owner, char* ownerOut,
                       const char** nodeOut)
{
    if (int rc = checkDirDel(name))
        return rc;
    CorrSTable* t = sb->fsTable;
    // The file space is searched by name, with 0 in place of an id. One that is not in the
    // session's table is refused before anything goes to the server.
    CorrSEntry* e = t != nullptr ? t->ctFindItem(t, 0, name->fs) : nullptr;
    if (e == nullptr)
        return API_RC_FS_NOT_IN_TABLE;
    SessionObject* sess = sb->sess;
    const optionBlock* o = sb->options->optionsP;
    // The caller's owner comes first, then the session's. FROMOWNER overrides both, and its value
    // "root" stands for the empty owner: with owner "usr1" and FROMOWNER "root" the query goes out
    // with "".
    const char* chosen = "";
    if (owner != nullptr && owner[0] != '\0')
        chosen = owner;
    else if (const char* s = sess->sessGetString(sess, SESS_OWNER); s != nullptr && s[0] != '\0')
        chosen = s;
    if (o->fromOwner[0] != '\0')
        chosen = std::strcmp(o->fromOwner, "root") == 0 ? "" : o->fromOwner;
    // Checked on the chosen text, since the session's owner and FROMOWNER have not passed the
    // callers' check of the owner argument. The copy into ownerOut relies on it.
    if (std::strlen(chosen) > API_OWNER_MAX)
        return API_RC_OWNER_TOO_LONG;
    std::strcpy(ownerOut, chosen);
    QueryInfo* q = sb->queryInfo;
    // The specification of an earlier query is released before its pointer is replaced; the new
    // one belongs to the query record until the next query or apiFreeQueryInfo.
    fmDeleteFileSpec(q->spec);
    q->spec = fmNewFileSpec(name->fs, name->hl, name->ll);
    if (q->spec == nullptr)
        return RC_NO_MEMORY;
    fmGetFullName(q->spec);
    q->spec->fsID = t->ctGetfsID(t, e);
    *nodeOut = o->fromNode[0] != '\0' ? o->fromNode : o->machineName;
    if (Trace[TR_API])
        trPrintf(TR_POS, backup ? "BeginQueryBackup: node name used = >%s< owner = >%s<\n"
                                : "BeginQueryArchive: node name used = >%s< owner= >%s<\n",
                 *nodeOut, ownerOut);
    return 0;
}

// The query verb failed after its BeginTxn: while the session stands, the
// transaction is ended with an abort vote and the server's EndTxn read, so
// the next call finds the session in step.
int endFailedQuery(SessionObject* sess, int rc)
{
    if (rc < 0)
        return rc; // the session is gone
    u8 vote = ENDTXN_VOTE_ABORT, reason = API_ABORT_REASON_CLIENT;
    // Its result is dropped, so that the caller receives the code of the query that failed and not
    // that of the clean-up.
    cuEndTxn(sess, &vote, &reason);
    return rc;
}

void wireBound(const BvtDate& d, bool low, nfDate* out)
{
    // Each special year counts on its own side only: year 0 in an upper bound, or 65535 in a lower
    // one, is converted like an ordinary date.
    if (low && d.year == INFINITE_YEAR_LOW)
        dateSetMinusInfinite(out);
    else if (!low && d.year == INFINITE_YEAR_HIGH)
        dateSetPlusInfinite(out);
    else
        BvtDate2Date(reinterpret_cast<u8*>(out), &d);
}

int BeginQueryArchive(SessionBlock* sb, const ArchiveQuery* q)
{
    // The version is tested before other fields, because it says which fields the caller's record
    // has.
    if (q->version != 1)
        return API_RC_BAD_VERSION;
    if (int rc = checkQueryName(q->objName))
        return rc;
    const ObjectName* n = q->objName;
    if (!validObjType(n->objType))
        return API_RC_BAD_OBJTYPE;
    if (int rc = apiCheckOwner(q->owner, API_OWNER_MAX + 2))
        return rc;
    // A null description is allowed and passed on as it is. The length test reads at most one byte
    // past the limit.
    if (q->descr != nullptr && strnlen(q->descr, API_DESCR_MAX + 1) > API_DESCR_MAX)
        return API_RC_DESCR_TOO_LONG;
    nfDate insLow{}, insHigh{}, expLow{}, expHigh{};
    wireBound(q->insDateLowerBound, true, &insLow);
    wireBound(q->insDateUpperBound, false, &insHigh);
    wireBound(q->expDateLowerBound, true, &expLow);
    wireBound(q->expDateUpperBound, false, &expHigh);
    char owner[BVT_OWNER_SIZE];
    const char* node = nullptr;
    if (int rc = CommonQueryActions(sb, false, n, q->owner, owner, &node))
        return rc;
    SessionObject* sess = sb->sess;
    // All checks that need no server are finished before the transaction begins, so their returns
    // have nothing to undo. From here on a failure must go through endFailedQuery.
    if (int rc = cuBeginTxn(sess))
        return rc;
    if (int rc = cuArchQry(sess, node, sb->queryInfo->spec, n->objType, 0, 0, owner, 1, &insLow, &insHigh, &expLow,
                           &expHigh, q->descr))
        return endFailedQuery(sess, rc);
    return 0;
}

int BeginQueryBackup(SessionBlock* sb, const BackupQuery* q)
{
    if (q->version != 1 && q->version != 2)
        return API_RC_BAD_VERSION;
    if (int rc = checkQueryName(q->objName))
        return rc;
    const ObjectName* n = q->objName;
    if (q->objState != BVT_STATE_ACTIVE && q->objState != BVT_STATE_INACTIVE && q->objState != BVT_STATE_ANY)
        return API_RC_BAD_STATE_FILTER;
    if (!validObjType(n->objType))
        return API_RC_BAD_OBJTYPE;
    if (int rc = apiCheckOwner(q->owner, API_OWNER_MAX + 2))
        return rc;
    nfDate pit{};
    // Minus infinity is what the server gets when no point in time applies: in a version-1 record,
    // for year 0, or for a year after the current one.
    dateSetMinusInfinite(&pit);
    // pitDate is read only when the record says version 2, since a version-1 record does not have
    // to contain it.
    if (q->version == 2 && q->pitDate.year != 0) {
        nfDate now{};
        dateLocal(&now);
        // Only the years are compared: if the current year is 2001, a date in 2002 is ignored,
        // while a later day of 2001 is sent.
        if (q->pitDate.year <= dateGetYear(&now))
            BvtDate2Date(reinterpret_cast<u8*>(&pit), &q->pitDate);
    }
    char owner[BVT_OWNER_SIZE];
    const char* node = nullptr;
    if (int rc = CommonQueryActions(sb, true, n, q->owner, owner, &node))
        return rc;
    SessionObject* sess = sb->sess;
    if (int rc = cuBeginTxn(sess))
        return rc;
    // The object state filter and the point in time travel together in the verb.
    if (int rc = cuBackQry(sess, node, sb->queryInfo->spec, n->objType, 0, 0, owner, q->objState, 1, &pit))
        return endFailedQuery(sess, rc);
    return 0;
}

int BeginActiveQueryBackup(SessionBlock* sb, const ActiveBackupQuery* q)
{
    if (q->version != 1)
        return API_RC_BAD_VERSION;
    if (int rc = checkQueryName(q->objName))
        return rc;
    const ObjectName* n = q->objName;
    SessionObject* sess = sb->sess;
    // This query is refused for a session that has an owner name; it has no owner argument by
    // which its result could be narrowed.
    if (const char* s = sess->sessGetString(sess, SESS_OWNER); s != nullptr && s[0] != '\0')
        return API_RC_CHANGE_NOT_ALLOWED;
    if (!validObjType(n->objType))
        return API_RC_BAD_OBJTYPE;
    if (int rc = checkDirDel(n))
        return rc;
    auto* ctx = static_cast<ActiveQueryContext*>(BVT_CALLOC(1, sizeof(ActiveQueryContext)));
    if (ctx == nullptr)
        return RC_NO_MEMORY;
    // The source is known to be terminated, as checkQueryName has tested the name fields.
    std::strcpy(ctx->fs, n->fs);
    ctx->objType = n->objType;
    // From here the context belongs to the query record. The error returns below therefore do not
    // free it: the next InitQueryInfo or apiFreeQueryInfo does.
    sb->queryInfo->context = ctx;
    sb->queryInfo->type = BVT_QUERY_ACTIVE_BACKUP; // so that the context is released as what it is
    CorrSTable* t = sb->fsTable;
    CorrSEntry* e = t != nullptr ? t->ctFindItem(t, 0, n->fs) : nullptr;
    if (e == nullptr)
        return API_RC_FS_NOT_IN_TABLE;
    if (int rc = cuBeginTxn(sess))
        return rc;
    // The verb carries just the file space's id and the object type. No file specification is
    // built, which is why this function does not use CommonQueryActions.
    if (int rc = cuBackActiveQry(sess, t->ctGetfsID(t, e), n->objType))
        return endFailedQuery(sess, rc);
    return 0;
}

int beginQueryFS(SessionBlock* sb, const FileSpaceQuery* q)
{
    if (q->version != 1)
        return API_RC_BAD_VERSION;
    if (q->fsName == nullptr)
        return RC_INVALID_PARM;
    // The count reaches API_FS_SIZE only when no terminator lies within that many bytes, so the
    // longest accepted name has API_FS_SIZE - 1.
    if (strnlen(q->fsName, API_FS_SIZE) > API_FS_SIZE - 1)
        return API_RC_FS_TOO_LONG;
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtBeginQuery: function started fsName= >%s< \n", q->fsName);
    SessionObject* sess = sb->sess;
    const char* fromNode = sb->options->optionsP->fromNode;
    const char* node = sess->sessGetString(sess, SESS_NODE_NAME);
    // FROMNODE does two things: it is recorded in the session as the access node, and it replaces
    // the session's node name in the query.
    if (fromNode[0] != '\0') {
        sess->sessSetString(sess, SESS_ACCESS_NODE, fromNode);
        node = fromNode;
    }
    // No transaction is begun here, unlike in the object queries, so a failure has none to end and
    // the code goes back directly.
    int rc = cuFSQry(sess, node, q->fsName);
    if (rc != 0 && Trace[TR_API])
        trPrintf(TR_POS, "beginQueryFS: cuFSQry rc = %d\n", rc);
    return rc;
}

int BeginQueryMC(SessionBlock* sb, MgmtClassQuery* q)
{
    if (q->version != 1)
        return API_RC_BAD_VERSION;
    // A null name and an empty one both ask for all classes.
    const char* given = q->mcName != nullptr ? q->mcName : "";
    // A name longer than a class name can be is answered as not found, not as a bad argument.
    if (strnlen(given, API_MC_QUERY_MAX + 1) > API_MC_QUERY_MAX)
        return API_RC_MC_NOT_FOUND;
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtBeginQuery: function started mcName= >%s< \n", given);
    auto* c = static_cast<ClassQueryContext*>(BVT_CALLOC(1, sizeof(ClassQueryContext)));
    if (c == nullptr)
        return RC_NO_MEMORY;
    c->detail = q->detail;
    // The caller's own string is raised to upper case in place. given points at the same bytes, so
    // the copy below is in upper case too and matches the policy's names in that form.
    if (q->mcName != nullptr)
        StrUpper(q->mcName);
    std::strcpy(c->name, given);
    if (c->name[0] == '\0') {
        PolicyObject* policy = sb->sess->sessGetPolicy(sb->sess);
        c->list = policy != nullptr ? policy->psqGetMCList(policy, 0) : nullptr;
        if (c->list == nullptr) {
            // Freed by hand because it is not yet attached to the query record; after the
            // assignment below the record owns it.
            BVT_FREE(c);
            if (Trace[TR_API])
                trPrintf(TR_POS, "BeginQueryMC: psqGetMCList no list returned\n");
            return API_RC_NO_POLICY;
        }
    }
    // Type and context are set together, so that freeContext releases the list even if the query
    // goes no further.
    sb->queryInfo->type = BVT_QUERY_MGMTCLASS;
    sb->queryInfo->context = c;
    return 0;
}

void copyField(char* field, size_t size, const char* text)
{
    // A text that is too long is cut to size - 1 bytes, and a null text gives an empty field, so
    // the field ends up terminated in each case.
    size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
    if (n > 0)
        std::memcpy(field, text, n);
    field[n] = '\0';
}

int GetNextMC(SessionBlock* sb, DataBlk* d)
{
    auto* c = static_cast<ClassQueryContext*>(sb->queryInfo->context);
    // bvtEndQuery frees the context, so a fetch after it finds none.
    if (c == nullptr) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "GetNextMC: Save area not set up\n");
        return API_RC_BAD_SEQUENCE;
    }
    // The brief record is the front part of the detailed one: r is filled as one structure and
    // only its first size bytes are copied out.
    const size_t size = c->detail == 1 ? BVT_MC_DETAIL_SIZE : BVT_MC_BRIEF_SIZE;
    if (d->bufferLen < size)
        return API_RC_BUFFER_TOO_SMALL;
    u16 version = 0;
    // Copied byte by byte, as the caller's buffer need not be aligned for a u16.
    std::memcpy(&version, d->bufferPtr, sizeof version);
    if (version != 1)
        return API_RC_BAD_VERSION;
    MgmtClassQueryReply r{};
    r.version = 1;
    const char* name = c->list == nullptr ? c->name : c->list[c->index];
    // A list without entries has a null pointer in first place and so reports the end at once,
    // without a record.
    if (c->done || name == nullptr)
        return RC_FINISHED;
    PolicyObject* policy = sb->sess->sessGetPolicy(sb->sess);
    MgmtClass* mc = policy != nullptr ? policy->psqGetMC(policy, name, 0) : nullptr;
    if (mc == nullptr)
        return API_RC_MC_NOT_FOUND;
    copyField(r.mcName, sizeof r.mcName, mc->name);
    copyField(r.mcDescription, sizeof r.mcDescription, mc->description);
    if (c->detail == 1) {
        // A class without a named copy group leaves that part of the record zero, as r starts out
        // zeroed.
        if (const ArchiveCopyGroup* a = mc->archiveGroup; a != nullptr && a->name != nullptr) {
            copyField(r.archDet.cgName, sizeof r.archDet.cgName, a->name);
            r.archDet.frequency = a->v4030;
            r.archDet.retainVers = a->v4080;
            r.archDet.copySer = a->serialization;
            r.archDet.copyMode = a->mode;
            copyField(r.archDet.destName, sizeof r.archDet.destName, a->destination);
        }
        if (const BackupCopyGroup* b = mc->backupGroup; b != nullptr && b->name != nullptr) {
            copyField(r.backupDet.cgName, sizeof r.backupDet.cgName, b->name);
            r.backupDet.frequency = b->v4030;
            r.backupDet.verDataExst = b->v4040;
            r.backupDet.verDataDltd = b->v4050;
            r.backupDet.retXtraVers = b->v4060;
            r.backupDet.retOnlyVers = b->v4070;
            r.backupDet.copySer = b->serialization;
            r.backupDet.copyMode = b->mode;
            copyField(r.backupDet.destName, sizeof r.backupDet.destName, b->destination);
        }
    }
    // The caller's bytes are replaced as a whole, unlike in the object replies, where unfilled
    // fields keep them.
    std::memcpy(d->bufferPtr, &r, size);
    d->numBytes = static_cast<u32>(size);
    if (Trace[TR_API])
        trPrintf(TR_POS, "GetNextMC: mcName = %s\n", r.mcName);
    // The end is noted ahead of time. With two classes the first call moves index to 1, the second
    // moves it to 2, finds the null pointer and sets done, and the third returns RC_FINISHED. The
    // index thus does not pass the null entry.
    if (c->list == nullptr)
        c->done = 1;
    else if (c->list[++c->index] == nullptr)
        c->done = 1;
    return 0;
}

// The class name of an id in the session's policy set, into the field when
// the set has that class (else the field keeps the caller's bytes: the
// set's stand-in for unknown ids names no class).
void className(SessionBlock* sb, u32 id, char* field)
{
    PolicyObject* policy = sb->sess->sessGetPolicy(sb->sess);
    if (policy == nullptr)
        return;
    const PolicySet* set = policy->psqGetPolHdr(policy, 0);
    if (set == nullptr || policy->psqGetMC_N(policy, id, 0) == set->unknownMC)
        return;
    if (const char* name = policy->psqGetMCName(policy, id, 0); name != nullptr)
        copyField(field, BVT_MC_NAME_SIZE, name);
}

// The file-space name of the table's entry for fsID into the field, left
// unchanged without one.
void fsNameOf(CorrSTable* t, u32 fsID, char* field)
{
    // Id 0 is not looked up, because for ctFindItem 0 stands for a search by name, and there is no
    // name here.
    CorrSEntry* e = fsID != 0 ? t->ctFindItem(t, fsID, nullptr) : nullptr;
    if (e != nullptr)
        copyField(field, BVT_FS_SIZE, t->ctGetFilespaceName(t, e));
}

// The part shared by the three object records. It leaves objName.fs alone: fillObject takes that
// from the file-space table, the active-backup query from its context.
template <class Rec>
void fillCommon(SessionBlock* sb, const ApiObjReply& a, Rec* rec)
{
    className(sb, a.mgmtClass, rec->mcName);
    rec->copyGroup = a.copyGroup;
    std::strcpy(rec->owner, a.owner);
    std::strcpy(rec->objName.hl, a.hl);
    std::strcpy(rec->objName.ll, a.ll);
    rec->objName.objType = a.objType;
    bvtDateOf(a.insDate, &rec->insDate);
    rec->objInfolen = a.objInfoLen;
    // Only the bytes received are written; the rest of the field keeps what the caller had there,
    // so objInfolen is the one guide to its content.
    if (a.objInfoLen > 0)
        std::memcpy(rec->objInfo, a.objInfo, a.objInfoLen);
}

template <class Rec>
void fillObject(SessionBlock* sb, const ApiObjReply& a, Rec* rec, u16 version)
{
    fsNameOf(sb->fsTable, a.fsID, rec->objName.fs);
    fillCommon(sb, a, rec);
    rec->mediaClass = a.media;
    // The 64-bit id is split into halves: 0x0000000100000002 gives hi 1 and lo 2.
    rec->objId.hi = static_cast<u32>(a.objId >> 32);
    rec->objId.lo = static_cast<u32>(a.objId);
    bvtDateOf(a.secondDate, &rec->expDate);
    // Version 1 has room for the last two of the five restore-order words only, and they go into
    // its reserved field. The version-2 fields must not be touched then, because rec may lie
    // directly in a buffer of the smaller size.
    if (version == 1) {
        rec->reserved.hi = a.restoreOrder[3];
        rec->reserved.lo = a.restoreOrder[4];
    } else {
        std::memcpy(rec->restoreOrderExt, a.restoreOrder, sizeof rec->restoreOrderExt);
        rec->sizeEstimateHi = static_cast<u32>(a.sizeEstimate >> 32);
        rec->sizeEstimateLo = static_cast<u32>(a.sizeEstimate);
    }
}

// Fills a record of the caller's buffer (size bytes of it, the record's
// version) in place when the buffer is aligned for the record, else in a
// copy of the caller's bytes that goes back whole. Either way the fields
// not filled keep the caller's bytes and nothing past size is touched.
template <class Rec, class Fill>
void inRecord(DataBlk* d, size_t size, Fill fill)
{
    if (reinterpret_cast<uintptr_t>(d->bufferPtr) % alignof(Rec) == 0) {
        fill(reinterpret_cast<Rec*>(d->bufferPtr));
        return;
    }
    // Rec is the full structure while size may be that of version 1. The bytes past size are
    // neither read from the caller nor written back.
    Rec rec;
    std::memcpy(&rec, d->bufferPtr, size);
    fill(&rec);
    std::memcpy(d->bufferPtr, &rec, size);
}

// Reads one object reply into the caller's buffer (size bytes of record).
// The record is filled over the caller's bytes.
int objectReply(SessionBlock* sb, QueryInfo* q, DataBlk* d, u16 version, size_t size)
{
    // fillObject looks up the file-space name in this table without a test of its own.
    if (sb->fsTable == nullptr)
        return API_RC_BAD_QUERY_TYPE;
    // Allocated on the first fetch and reused for later ones; apiFreeQueryInfo releases it.
    if (q->reply == nullptr)
        q->reply = static_cast<ApiObjReply*>(BVT_CALLOC(1, sizeof(ApiObjReply)));
    ApiObjReply* a = q->reply;
    if (a == nullptr)
        return RC_NO_MEMORY;
    // The reply is decoded completely into this record first, so a failure leaves the caller's
    // record as it was.
    int rc = apicuGetObjQryResp(sb->sess, q->type == BVT_QUERY_ARCHIVE, a, &q->streamEnded);
    if (rc == 0) {
        if (q->type == BVT_QUERY_ARCHIVE) {
            inRecord<ArchiveQueryReply>(d, size, [&](ArchiveQueryReply* rec) {
                fillObject(sb, *a, rec, version);
                std::strcpy(rec->descr, a->descr);
            });
        } else if (q->type == BVT_QUERY_BACKUP) {
            inRecord<BackupQueryReply>(d, size, [&](BackupQueryReply* rec) {
                fillObject(sb, *a, rec, version);
                rec->objState = a->state;
            });
        } else {
            const auto* ctx = static_cast<const ActiveQueryContext*>(q->context);
            inRecord<ActiveBackupQueryReply>(d, size, [&](ActiveBackupQueryReply* rec) {
                // Has to run before the two lines after it, as it writes the object type of the
                // reply, which is then replaced by the one asked for.
                fillCommon(sb, *a, rec);
                std::strcpy(rec->objName.fs, ctx->fs);
                rec->objName.objType = ctx->objType; // the reply carries neither
            });
        }
        d->numBytes = static_cast<u32>(size);
    } else if (Trace[TR_API]) {
        trPrintf(TR_POS, q->type == BVT_QUERY_ARCHIVE ? "apicuGetArchQryResp: rc= %d\n" : "apicuGetBackQryResp: rc= %d\n",
                 rc);
    }
    return rc;
}

bool allBytes(const u8* p, size_t n, u8 value)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != value)
            return false;
    return true;
}

int getNextFS(SessionBlock* sb, QueryInfo* q, DataBlk* d, u16 version, size_t size)
{
    auto* a = static_cast<ApiFsReply*>(BVT_CALLOC(1, sizeof(ApiFsReply)));
    if (a == nullptr)
        return RC_NO_MEMORY;
    // The stream-ended flag goes straight into the query record, where bvtGetNextQObj and
    // bvtEndQuery read it.
    int rc = apicuGetFSQryResp(sb->sess, a, &q->streamEnded);
    if (rc != 0) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "getNextFS: apicuGetFSQryResp rc = %d\n", rc);
        BVT_FREE(a);
        return rc;
    }
    // The information's header: this library's (its type has "API:" before
    // it), another client's 8 bytes of zeros, or none (shorter than a header).
    size_t drop = 0;
    bool ours = false;
    // With the mark, 20 bytes lose 12 and leave 8; with seven leading zeros, 12 bytes lose 8 and
    // leave 4; 5 bytes are too short for a header and stay whole. The length tests also keep the
    // subtraction below from wrapping.
    if (a->infoLen >= API_FSINFO_HEADER_LEN && allBytes(a->info, FSINFO_MARK_LEN, API_FSINFO_MARK)) {
        drop = API_FSINFO_HEADER_LEN;
        ours = true;
    } else if (a->infoLen >= OTHER_FSINFO_HEADER_LEN && allBytes(a->info, FSINFO_MARK_LEN, 0)) {
        drop = OTHER_FSINFO_HEADER_LEN;
    }
    const size_t infoLen = a->infoLen - drop;
    if (infoLen > BVT_FSINFO_SIZE) {
        BVT_FREE(a);
        return RC_PROTOCOL_ERROR; // never cut: a cut text says something else
    }
    FileSpaceQueryReply rec;
    // The record starts as the caller's bytes, so fields not set below go back unchanged. Working
    // on a copy also allows a buffer that is not aligned.
    std::memcpy(&rec, d->bufferPtr, size);
    std::strcpy(rec.fsName, a->name);
    const char* type = a->type;
    // Version-1 callers get the type without the prefix: "API:TYPE1" becomes "TYPE1". It is taken
    // off only when the header is this library's; version 2 shows the type as stored.
    if (version == 1 && ours && std::strncmp(type, "API:", API_TYPE_PREFIX_LEN) == 0)
        type += API_TYPE_PREFIX_LEN;
    std::strcpy(rec.fsType, type);
    rec.occupancyHi = static_cast<u32>(a->occupancy >> 32);
    rec.occupancyLo = static_cast<u32>(a->occupancy);
    rec.capacityHi = static_cast<u32>(a->capacity >> 32);
    rec.capacityLo = static_cast<u32>(a->capacity);
    rec.fsInfoLength = static_cast<u16>(infoLen);
    if (infoLen > 0)
        std::memcpy(rec.fsInfo, a->info + drop, infoLen);
    // The two dates exist in version 2 only; for version 1 they lie outside the bytes copied back.
    if (version == 2) {
        bvtDateOf(a->backStart, &rec.backStartDate);
        bvtDateOf(a->backComplete, &rec.backCompleteDate);
    }
    std::memcpy(d->bufferPtr, &rec, size);
    d->numBytes = static_cast<u32>(size);
    if (Trace[TR_API])
        trPrintf(TR_POS, "getNextFS: fsName = %s\n", rec.fsName);
    BVT_FREE(a);
    return 0;
}

// The size of the record version asked for: 0 with *rc set when refused.
size_t recordSize(u32 type, u16 version, u32 bufferLen, int* rc)
{
    // A size left at 0 means the version does not exist for that query. The active-backup query
    // sets only v1, so version 2 is refused for it.
    size_t v1 = 0, v2 = 0;
    switch (type) {
    case BVT_QUERY_ARCHIVE: v1 = BVT_ARCHIVE_REPLY_V1_SIZE, v2 = BVT_ARCHIVE_REPLY_V2_SIZE; break;
    case BVT_QUERY_BACKUP: v1 = BVT_BACKUP_REPLY_V1_SIZE, v2 = BVT_BACKUP_REPLY_V2_SIZE; break;
    case BVT_QUERY_ACTIVE_BACKUP: v1 = BVT_ACTIVE_REPLY_SIZE; break;
    case BVT_QUERY_FILESPACE: v1 = BVT_FS_REPLY_V1_SIZE, v2 = BVT_FS_REPLY_V2_SIZE; break;
    // A class query is not listed, because GetNextMC checks its own sizes and version.
    default: *rc = API_RC_BAD_QUERY_TYPE; return 0;
    }
    if (type == BVT_QUERY_ACTIVE_BACKUP && bufferLen < v1) { // the length is checked before the version
        *rc = API_RC_BUFFER_TOO_SMALL;
        return 0;
    }
    size_t size = version == 1 ? v1 : version == 2 ? v2 : 0;
    if (size == 0) {
        *rc = API_RC_BAD_VERSION;
        return 0;
    }
    if (bufferLen < size) {
        *rc = API_RC_BUFFER_TOO_SMALL;
        return 0;
    }
    *rc = 0;
    return size;
}

const char* queryName(u32 type)
{
    switch (type) {
    case BVT_QUERY_ARCHIVE: return "Archive";
    case BVT_QUERY_BACKUP: return "Backup";
    case BVT_QUERY_ACTIVE_BACKUP: return "Active Backup";
    case BVT_QUERY_FILESPACE: return "Filespace";
    case BVT_QUERY_MGMTCLASS: return "Mgmt Class";
    default: return "???";
    }
}

} // namespace

// ---- The calls ----

extern "C" int bvtBeginQuery(u32 handle, u32 queryType, void* queryData)
{
    static const char* const kName = "bvtBeginQuery";
    if (int rc = anTraceEntry(TR_POS, TR_API, kName, "%s ENTRY: bvtHandle=%d queryType: %d \n", kName,
                              static_cast<int>(handle), static_cast<int>(queryType)))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    // The finishing call stands at the very end, so a query that fails to begin leaves this step
    // unfinished.
    if (int rc = anRunStateMachine(anchor, evBeginQuery))
        return anTraceExit(TR_POS, kName, rc);
    if (Trace[TR_INSTR_API])
        trPrintInstrAPI(5);
    SessionBlock* sb = anchor->sessBlock;
    if (int rc = CheckSession(sb->sess, 1))
        return anTraceExit(TR_POS, kName, rc);
    // 2 is what the options string stores for "no". GetMyFSTable then runs ahead of the query,
    // because the object queries look up their file space in that table.
    if (sb->options->optionsP->fastQueryBackup == 2)
        if (int rc = GetMyFSTable(sb))
            return anTraceExit(TR_POS, kName, rc);
    // Drops what the previous query left, so it must come before the begin functions attach a new
    // context.
    if (int rc = InitQueryInfo(sb))
        return anTraceExit(TR_POS, kName, rc);
    // An unknown type with null data passes this test, so that the switch can answer it with the
    // code for a bad query type.
    if (queryData == nullptr && queryType <= BVT_QUERY_MGMTCLASS)
        return anTraceExit(TR_POS, kName, RC_INVALID_PARM);
    int rc = 0;
    switch (queryType) {
    case BVT_QUERY_ARCHIVE: rc = BeginQueryArchive(sb, static_cast<ArchiveQuery*>(queryData)); break;
    case BVT_QUERY_BACKUP: rc = BeginQueryBackup(sb, static_cast<BackupQuery*>(queryData)); break;
    case BVT_QUERY_ACTIVE_BACKUP: rc = BeginActiveQueryBackup(sb, static_cast<ActiveBackupQuery*>(queryData)); break;
    case BVT_QUERY_FILESPACE: rc = beginQueryFS(sb, static_cast<FileSpaceQuery*>(queryData)); break;
    case BVT_QUERY_MGMTCLASS: rc = BeginQueryMC(sb, static_cast<MgmtClassQuery*>(queryData)); break;
    default: rc = API_RC_BAD_QUERY_TYPE; break;
    }
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtBeginQuery for %s\n", queryName(queryType));
    if (rc != 0)
        return anTraceExit(TR_POS, kName, rc);
    // Set only once the query has begun; bvtGetNextQObj chooses the reader and the record size by
    // it.
    sb->queryInfo->type = queryType;
    sb->queryInfo->streamEnded = 0;
    return anTraceExit(TR_POS, kName, anFinishStateMachine(anchor));
}

extern "C" int bvtGetNextQObj(u32 handle, DataBlk* data)
{
    static const char* const kName = "bvtGetNextQObj";
    // This call is made once for each record, so its entry is traced at the detail level only.
    if (Trace[TR_API_DETAIL])
        if (int rc = anTraceEntry(TR_POS, TR_API_DETAIL, kName, "%s ENTRY: bvtHandle=%d dataBlkPtr: %p \n", kName,
                                  static_cast<int>(handle), static_cast<void*>(data)))
            return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return rc;
    if (int rc = anRunStateMachine(anchor, evGetNextQObj))
        return rc;
    if (data == nullptr)
        return API_RC_NO_DATABLK;
    if (data->version != DATABLK_VERSION)
        return API_RC_BAD_VERSION;
    // Cleared once the version has shown that the block has this layout, so a later failure
    // reports no bytes.
    data->numBytes = 0;
    // The record version lies in the caller's buffer: it must be there to be read.
    if (data->bufferPtr == nullptr)
        return API_RC_NO_BUFFER;
    if (data->bufferLen < sizeof(u16))
        return API_RC_BUFFER_TOO_SMALL;
    SessionBlock* sb = anchor->sessBlock;
    QueryInfo* q = sb->queryInfo;
    if (q == nullptr)
        return API_RC_BAD_SEQUENCE;
    u16 version = 0;
    std::memcpy(&version, data->bufferPtr, sizeof version);
    int rc = 0;
    if (q->type == BVT_QUERY_MGMTCLASS) {
        // A class query has no server stream; the flag merely notes that the walk has ended or
        // failed.
        rc = GetNextMC(sb, data);
        if (rc != 0)
            q->streamEnded = 1;
    } else {
        size_t size = recordSize(q->type, version, data->bufferLen, &rc);
        // A wrong version or a short buffer is refused before anything is received, so no reply is
        // lost by it.
        if (size == 0) {
            if (rc == API_RC_BAD_QUERY_TYPE && Trace[TR_API])
                trPrintf(TR_POS, "bvtGetNextQObj: invalid type= %d\n", static_cast<int>(q->type));
            return rc;
        }
        if (Trace[TR_API_DETAIL])
            trPrintf(TR_POS, "bvtGetNextQObj for %s\n", queryName(q->type));
        if (q->streamEnded)
            rc = RC_FINISHED; // the server ended the stream: nothing more to read
        else if (q->type == BVT_QUERY_FILESPACE)
            rc = getNextFS(sb, q, data, version, size);
        else
            rc = objectReply(sb, q, data, version, size);
    }
    // A delivered record is reported as API_RC_ONE_RECORD, so the application does not see 0 from
    // this call.
    if (rc == 0)
        rc = API_RC_ONE_RECORD;
    // Both a record and the end of the query complete the state step; any other code leaves it
    // unfinished.
    if (rc == API_RC_ONE_RECORD || rc == RC_FINISHED)
        anFinishStateMachine(anchor);
    if (Trace[TR_API_DETAIL] && Trace[TR_API])
        anTraceExit(TR_POS, kName, rc);
    return rc;
}

extern "C" int bvtEndQuery(u32 handle)
{
    static const char* const kName = "bvtEndQuery";
    if (int rc = anTraceEntry(TR_POS, TR_API, kName, "%s ENTRY: bvtHandle=%d \n", kName, static_cast<int>(handle)))
        return rc;
    if (Trace[TR_INSTR_API])
        trPrintInstrAPI(6);
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evEndQuery))
        return anTraceExit(TR_POS, kName, rc);
    SessionBlock* sb = anchor->sessBlock;
    QueryInfo* q = sb->queryInfo;
    int rc = 0;
    if (q != nullptr) {
        // Leaves the type in place, which the next test needs. The file specification and the
        // reply buffer stay for a later query.
        freeContext(q);
        // An application may stop early: after 3 of 10 replies the other 7 are still on their way
        // and must be taken off the session before its next request. A class query has sent
        // nothing, so there is nothing to flush.
        if (q->type != BVT_QUERY_MGMTCLASS && !q->streamEnded) {
            rc = cuFlushServerStream(sb->sess);
            // Set whether or not the flush succeeded, so the same stream is not flushed a second
            // time.
            q->streamEnded = 1;
        }
    }
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtEndQuery: completed\n");
    if (rc != 0)
        return anTraceExit(TR_POS, kName, rc);
    return anTraceExit(TR_POS, kName, anFinishStateMachine(anchor));
}
