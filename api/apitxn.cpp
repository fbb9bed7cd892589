// Transactions, binding and deletion of the programming interface, and the
// checks of caller names and attributes shared with the send calls.
#include "api/apitxn.h"

#include <cstring>

#include "api/apiget.h"
#include "api/apiinit.h"
#include "api/apisend.h"
#include "engine/confirm.h"
#include "filesys/ctable.h"
#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "protocol/attrnet.h"
#include "protocol/cuobj.h"
#include "protocol/cutxn.h"
#include "protocol/mcbind.h"
#include "protocol/policy.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/bvtmem.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "runtime/trinstr.h"
#include "runtime/util.h"

namespace {

constexpr u8 SERVER_FUNC_COMM_TIMEOUT = 6; // server function-map bit: the time-out is told
constexpr i32 ALLOW_WILDCARDS = 1;
// These limits leave one byte for the terminator. strnlen over the full field returns the field
// size when no terminator is found, which lies above the limit, so a single comparison catches
// overlong and unterminated fields.
constexpr size_t API_FS_MAX = API_FS_SIZE - 1;
constexpr size_t API_HL_MAX = API_HL_SIZE - 1;
constexpr size_t API_LL_MAX = API_LL_SIZE - 1;
constexpr int TRACE_NAME_PART = 100;

// strlen needs terminated text, so callers have to check the field's length first, as
// ParmSyntaxCheck does.
bool isWild(const char* text) { return clmAnyWildCards(text, static_cast<u32>(std::strlen(text))) != 0; }

// Copies a text of the policy set into a field of API_MC_NAME_SIZE bytes.
void copyName(char* field, const char* text)
{
    // Null text gives an empty field, and longer text is cut to API_MC_NAME_SIZE - 1 characters.
    // The test of n keeps a null pointer away from memcpy.
    size_t n = text != nullptr ? strnlen(text, API_MC_NAME_SIZE - 1) : 0;
    if (n > 0)
        std::memcpy(field, text, n);
    field[n] = '\0';
}

// Also takes a group whose texts were only partly allocated, which is how bvtBindMC uses it after
// a failed allocation.
void freeGroup(LastBindGroup* g)
{
    if (g == nullptr)
        return;
    AN_FREE(g->name);
    AN_FREE(g->destination);
    AN_FREE(g);
}

} // namespace

// ---- Checks ----

int apiCheckNameFields(const ObjectName* name)
{
    // Each strnlen stops at the end of its field, so an unterminated name is reported as too long
    // and not read past its end.
    if (strnlen(name->fs, API_FS_SIZE) > API_FS_MAX)
        return API_RC_FS_TOO_LONG;
    if (strnlen(name->hl, API_HL_SIZE) > API_HL_MAX)
        return API_RC_HL_TOO_LONG;
    if (strnlen(name->ll, API_LL_SIZE) > API_LL_MAX)
        return API_RC_LL_TOO_LONG;
    return 0;
}

// A null owner is accepted. Besides the length limit, a text that fills the whole field is
// refused, since it has no terminator there.
int apiCheckOwner(const char* owner, size_t size)
{
    if (owner == nullptr)
        return 0;
    size_t n = strnlen(owner, size);
    return n > API_OWNER_MAX || n == size ? API_RC_OWNER_TOO_LONG : 0;
}

// Looks only at the first character of each part, so it does not depend on the length checks. An
// empty fs or ll fails, because its terminator is not a slash; hl may be empty or begin with a
// wildcard, and whether wildcards are allowed is for ParmSyntaxCheck to decide.
int checkDirDel(const ObjectName* name)
{
    if (name->fs[0] != '/')
        return API_RC_BAD_FS;
    if (name->hl[0] != '\0' && name->hl[0] != '/' && name->hl[0] != '*' && name->hl[0] != '?')
        return API_RC_BAD_HL;
    if (name->ll[0] != '/')
        return API_RC_BAD_LL;
    return 0;
}

// Joins the three parts into one path for the policy binding. "/data", "/" and "/file" become
// "/data/file", because prev carries over from part to part and doubled slashes collapse at the
// joints too. On RC_TEXT_TOO_LONG the output has no terminator and must not be used.
int getFullPath(char* out, size_t outSize, const ObjectName* name)
{
    if (out == nullptr || outSize == 0)
        return RC_INVALID_PARM;
    const char* parts[] = {name->fs, name->hl, name->ll};
    const size_t sizes[] = {API_FS_SIZE, API_HL_SIZE, API_LL_SIZE};
    size_t len = 0;
    char prev = '\0';
    for (int i = 0; i < 3; ++i) {
        size_t n = strnlen(parts[i], sizes[i]);
        for (size_t k = 0; k < n; ++k) {
            char c = parts[i][k];
            if (c == '/' && prev == '/')
                continue; // a run of '/' becomes one
            // Keeps the last byte for the terminator: with outSize 4, three characters fit and the
            // fourth returns the error.
            if (len + 1 >= outSize)
                return RC_TEXT_TOO_LONG;
            out[len++] = c;
            prev = c;
        }
    }
    out[len] = '\0';
    if (len == 0 || out[0] != '/')
        return API_RC_BAD_FULLPATH;
    // A trailing slash is dropped, but a path that consists of "/" alone keeps it.
    if (len >= 2 && out[len - 1] == '/')
        out[--len] = '\0';
    return 0;
}

// Returns the first violation found, so the order of the tests decides which code the caller sees:
// the name parts, then the attributes, then the rules of the send type.
int ParmSyntaxCheck(const ObjectName* name, const ObjectAttributes* attr, const char* description, u32 sendType,
                     const optionBlock* options)
{
    if (name == nullptr)
        return API_RC_NO_NAME;
    if (strnlen(name->fs, API_FS_SIZE) > API_FS_MAX)
        return API_RC_FS_TOO_LONG;
    // Scanning for wildcards uses strlen, so each part is scanned only after its length test has
    // shown that it is terminated.
    if (isWild(name->fs))
        return API_RC_WILDCARD;
    if (strnlen(name->hl, API_HL_SIZE) > API_HL_MAX)
        return API_RC_HL_TOO_LONG;
    // hl is the one part that may contain wildcards, and only when the option says so; null
    // options count as not allowed.
    if (isWild(name->hl) && !(options != nullptr && options->allowWildcardCh == ALLOW_WILDCARDS))
        return API_RC_WILDCARD;
    if (strnlen(name->ll, API_LL_SIZE) > API_LL_MAX)
        return API_RC_LL_TOO_LONG;
    if (int rc = checkDirDel(name))
        return rc;
    if (isWild(name->ll))
        return API_RC_WILDCARD;
    if (attr == nullptr)
        return API_RC_NO_ATTRIBUTES;
    if (attr->version != 1 && attr->version != 2)
        return API_RC_BAD_VERSION;
    if (int rc = apiCheckOwner(attr->owner, sizeof attr->owner))
        return rc;
    if (attr->objInfoLength > API_OBJINFO_MAX)
        return API_RC_OBJINFO_TOO_LONG;
    switch (sendType) {
    case BVT_SEND_ARCHIVE:
    case BVT_SEND_ARCHIVE_MOUNTWAIT:
        if (name->objType != API_OBJ_FILE && name->objType != API_OBJ_DIRECTORY)
            return API_RC_BAD_OBJTYPE;
        // The scan stops one character past the limit, enough to tell a description that is too
        // long without reading the rest of it.
        if (description != nullptr && strnlen(description, API_DESCR_MAX + 1) > API_DESCR_MAX)
            return API_RC_DESCR_TOO_LONG;
        return 0;
    case BVT_SEND_BACKUP:
    case BVT_SEND_BACKUP_MOUNTWAIT:
        if (name->objType != API_OBJ_FILE && name->objType != API_OBJ_DIRECTORY)
            return API_RC_BAD_OBJTYPE;
        return 0;
    default: return API_RC_BAD_SENDTYPE;
    }
}

// Fills only the fixed part and returns its length; apiSendObj appends the object information at
// that offset and must have allocated room for both. infoLen is merely recorded here.
u16 ApiAttribToNet(u8* out, u16 infoLen, u64 sizeEstimate)
{
    std::memset(out, 0, API_NETATTRIB_LEN);
    out[0] = 5;
    out[1] = 5;
    out[2] = API_NETATTRIB_LEN;
    SetTwo(out + 3, infoLen);
    out[5] = 12;
    out[6] = NA_FS_KIND_API;
    out[7] = 2;
    // The 64-bit estimate goes out as high and low halves. 5,368,709,120 bytes, for example, give
    // a high half of 1 and a low half of 1,073,741,824.
    SetFour(out + 8, static_cast<u32>(sizeEstimate >> 32));
    SetFour(out + 12, static_cast<u32>(sizeEstimate));
    SetTwo(out + 16, 1);
    return API_NETATTRIB_LEN;
}

// ---- Records ----

void apiFreeLastBind(LastBind* b)
{
    if (b == nullptr)
        return;
    AN_FREE(b->name);
    AN_FREE(b->mcName);
    freeGroup(b->group);
    AN_FREE(b);
}

void apiTxnRegister()
{
    // Once per process, also when several threads sign on at the same time.
    static const bool registered = [] {
        // These hooks let a holder of anRecordRelease free the records without calling this module
        // by name. The send hook takes the record itself, hence apiFreeSendRecord and not
        // apiFreeSendInfo, which works on the session block.
        anRecordRelease.freeLastBind = apiFreeLastBind;
        anRecordRelease.freeSendInfo = apiFreeSendRecord;
        anRecordRelease.freeGetInfo = apiFreeGetInfo;
        return true;
    }();
    (void)registered;
}

// Releases the local records only; no verb is sent. An object that was never ended goes with its
// transaction, while lastBind is kept. A second call finds null pointers and changes nothing.
int apiEndTxn(Anchor* anchor)
{
    SessionBlock* sb = anchor->sessBlock;
    apiFreeSendInfo(sb);
    if (TxnInfo* t = sb->txnInfo) {
        kxDestroyConfirmSettings(t->confirm);
        AN_FREE(t->destination);
        AN_FREE(t);
        sb->txnInfo = nullptr;
    }
    return 0;
}

namespace {

int InitTxnInfo(Anchor* anchor)
{
    SessionBlock* sb = anchor->sessBlock;
    SessionObject* sess = sb->sess;
    apiEndTxn(anchor); // nothing is left of an earlier transaction
    auto* t = static_cast<TxnInfo*>(BVT_CALLOC(1, sizeof(TxnInfo)));
    if (t == nullptr)
        return RC_NO_MEMORY;
    // When the server does not report its time-out, the field keeps the 0 of the zeroed
    // allocation, and the confirm settings are built from that.
    if (sess->sessTestFuncMap(sess, SERVER_FUNC_COMM_TIMEOUT))
        t->commTimeout = sess->sessGetUint32(sess, SESS_SERVER_COMM_TIMEOUT);
    t->confirm = kxCreateConfirmSettings(sb->options->optionsP->compression, t->commTimeout,
                                         sess->sessGetBool(sess, SESS_EXTENDED_VERBS));
    kxSetupConfirmThresholds(t->confirm);
    // The timer starts with the transaction, and confirmIfDue asks it before each data verb.
    kxStartTxnConfirmTimer(t->confirm);
    sb->txnInfo = t;
    return 0;
}

} // namespace

// ---- The calls ----

extern "C" int bvtBeginTxn(u32 handle)
{
    static const char* const kName = "bvtBeginTxn";
    if (int rc = anTraceEntry(TR_POS, TR_API, kName, "%s ENTRY: bvtHandle=%d\n", kName, static_cast<int>(handle)))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evBeginTxn))
        return anTraceExit(TR_POS, kName, rc);
    if (Trace[TR_INSTR_API])
        trPrintInstrAPI(1);
    SessionObject* sess = anchor->sessBlock->sess;
    if (int rc = CheckSession(sess, 1))
        return anTraceExit(TR_POS, kName, rc);
    // The record is built before the server hears of the transaction, so running out of memory
    // here leaves no transaction open there. If cuBeginTxn fails, the record is taken down again.
    if (int rc = InitTxnInfo(anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = cuBeginTxn(sess)) {
        apiEndTxn(anchor);
        return anTraceExit(TR_POS, kName, rc);
    }
    return anTraceExit(TR_POS, kName, anFinishStateMachine(anchor));
}

extern "C" int bvtEndTxn(u32 handle, u8 vote, u16* reason)
{
    static const char* const kName = "bvtEndTxn";
    if (int rc = anTraceEntry(TR_POS, TR_API, kName, "%s ENTRY: bvtHandle=%d vote=%d\n", kName,
                              static_cast<int>(handle), vote))
        return rc;
    if (Trace[TR_INSTR_API])
        trPrintInstrAPI(2);
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    // The vote and reason for the server are copies, because cuEndTxn gets their addresses and the
    // values are read again after the call.
    u16 event = 0;
    u8 wireVote = vote;
    u8 wireReason = 0;
    if (vote == BVT_VOTE_COMMIT)
        event = evEndTxnCommit;
    else if (vote == BVT_VOTE_ABORT) {
        event = evEndTxnAbort;
        wireReason = API_ABORT_REASON_CLIENT;
    } else
        return anTraceExit(TR_POS, kName, API_RC_BAD_VOTE);
    // The event follows the caller's vote, even where a failed object makes the vote sent to the
    // server an abort. An unknown vote has already returned, without raising an event.
    if (int rc = anRunStateMachine(anchor, event))
        return anTraceExit(TR_POS, kName, rc);
    SessionBlock* sb = anchor->sessBlock;
    // An object that failed after its insert went out would be stored cut
    // short by a commit: such a transaction is aborted as an own abort is.
    if (vote == BVT_VOTE_COMMIT && sb->txnInfo != nullptr && sb->txnInfo->objectFailed) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtEndTxn: an object of the transaction failed; the transaction is aborted\n");
        wireVote = BVT_VOTE_ABORT;
        wireReason = API_ABORT_REASON_CLIENT;
    }
    int rc = cuEndTxn(sb->sess, &wireVote, &wireReason);
    // After a transaction is aborted for a failed object, the caller can see a reason here
    // although it voted to commit.
    if (reason != nullptr)
        *reason = wireReason;
    if ((rc != 0 || wireReason != 0) && Trace[TR_API])
        trPrintf(TR_POS, "cuEndTxn: rc = %d, reason code = %d\n", rc, wireReason);
    // A call that worked still returns API_RC_TXN_ABORTED when the vote stands at abort
    // afterwards, so a caller's own abort is reported this way too. A real error code takes
    // precedence.
    if (rc == 0 && wireVote == BVT_VOTE_ABORT)
        rc = API_RC_TXN_ABORTED;
    // The records are released whatever cuEndTxn returned, so the next transaction does not
    // inherit the object count, destination or failure mark.
    int endRc = apiEndTxn(anchor);
    if (rc == 0)
        rc = endRc;
    anFinishStateMachine(anchor);
    return anTraceExit(TR_POS, kName, rc);
}

extern "C" int bvtBindMC(u32 handle, ObjectName* name, u32 sendType, BindResult* out)
{
    static const char* const kName = "bvtBindMC";
    // The name parts are traced within their fields.
    if (int rc = anTraceEntry(TR_POS, TR_API, kName,
                              "%s ENTRY: bvtHandle=%d, sendType: >%x< objectName: >%.*s%.*s%.*s<\n", kName,
                              static_cast<int>(handle), sendType, TRACE_NAME_PART,
                              name != nullptr ? name->fs : "", TRACE_NAME_PART, name != nullptr ? name->hl : "",
                              TRACE_NAME_PART, name != nullptr ? name->ll : ""))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    SessionBlock* sb = anchor->sessBlock;
    PolicyObject* policy = sb->sess->sessGetPolicy(sb->sess);
    if (int rc = anRunStateMachine(anchor, evBindMC))
        return anTraceExit(TR_POS, kName, rc);
    if (out == nullptr || name == nullptr)
        return anTraceExit(TR_POS, kName, RC_INVALID_PARM);
    if (out->version != 1)
        return anTraceExit(TR_POS, kName, API_RC_BAD_VERSION);
    // The lengths come first because the later steps rely on terminated fields, both when the path
    // is joined and when the name is copied into lastBind.
    if (int rc = apiCheckNameFields(name))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = checkDirDel(name))
        return anTraceExit(TR_POS, kName, rc);
    char path[API_FULLPATH_SIZE];
    if (int rc = getFullPath(path, sizeof path, name))
        return anTraceExit(TR_POS, kName, rc);
    u32 function = 0;
    bool backup = false;
    // The send type sets the policy function and, through backup, which copy group is looked for
    // below. Mount wait makes no difference to the binding.
    if (sendType == BVT_SEND_BACKUP || sendType == BVT_SEND_BACKUP_MOUNTWAIT) {
        function = PB_FUNC_SELECTIVE;
        backup = true;
    } else if (sendType == BVT_SEND_ARCHIVE || sendType == BVT_SEND_ARCHIVE_MOUNTWAIT)
        function = PB_FUNC_ARCHIVE;
    else
        return anTraceExit(TR_POS, kName, API_RC_BAD_BIND_SENDTYPE);

    attrib a{};
    a.fsKind = NA_FS_KIND_API;
    // A file is bound by its full path, a directory without it. The path is still built for both,
    // so a bad path is refused for directories as well.
    if (name->objType == API_OBJ_FILE)
        pbFileBind(policy, path, &a, function);
    else if (name->objType == API_OBJ_DIRECTORY)
        pbDirBind(policy, &a, function);
    else
        return anTraceExit(TR_POS, kName, API_RC_BAD_OBJTYPE);
    const u32 state = a.flags & ATTRIB_FLAG_BIND_MASK;
    // Exclusion stops only backups; an archive of the same object goes on. This return leaves the
    // previous binding in place, as lastBind has not been touched yet.
    if (backup && state == PB_STATE_EXCLUDED) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtBindMC: object is excluded.\n");
        return anTraceExit(TR_POS, kName, API_RC_EXCLUDED);
    }

    LastBind* b = sb->lastBind;
    if (b == nullptr) {
        b = static_cast<LastBind*>(BVT_CALLOC(1, sizeof(LastBind)));
        if (b == nullptr)
            return anTraceExit(TR_POS, kName, RC_NO_MEMORY);
        b->name = static_cast<ObjectName*>(BVT_CALLOC(1, sizeof(ObjectName)));
        b->mcName = static_cast<char*>(BVT_CALLOC(1, API_MC_NAME_SIZE));
        // The new record is attached to the session block only when both members exist, so other
        // calls do not meet one without a name.
        if (b->name == nullptr || b->mcName == nullptr) {
            apiFreeLastBind(b);
            return anTraceExit(TR_POS, kName, RC_NO_MEMORY);
        }
        sb->lastBind = b;
    }
    // Only the checked parts are copied, each within its field.
    std::memset(b->name, 0, sizeof(ObjectName));
    // The checked lengths stay below the field sizes, so at least one zero from the memset remains
    // behind each part as its terminator.
    std::memcpy(b->name->fs, name->fs, strnlen(name->fs, API_FS_SIZE));
    std::memcpy(b->name->hl, name->hl, strnlen(name->hl, API_HL_SIZE));
    std::memcpy(b->name->ll, name->ll, strnlen(name->ll, API_LL_SIZE));
    b->name->objType = name->objType;
    const auto* mc = static_cast<const MgmtClass*>(a.boundClass);
    b->mcId = mc != nullptr ? a.classId : 0;
    copyName(b->mcName, mc != nullptr ? mc->name : nullptr);
    b->bindState = state;
    // The old group goes before the new one is looked up. If the lookup fails, the record then
    // describes the new name without a group and not with one from an earlier object.
    freeGroup(b->group);
    b->group = nullptr;

    u32 groupId = 0;
    const char* groupName = nullptr;
    const char* groupDest = nullptr;
    if (mc != nullptr && backup && mc->backupGroup != nullptr) {
        groupId = mc->backupGroup->id;
        groupName = mc->backupGroup->name;
        groupDest = mc->backupGroup->destination;
    } else if (mc != nullptr && !backup && mc->archiveGroup != nullptr) {
        groupId = mc->archiveGroup->id;
        groupName = mc->archiveGroup->name;
        groupDest = mc->archiveGroup->destination;
    } else {
        // The name stays bound even though the call fails. bvtSendObj can therefore still take the
        // object, for instance with an override class that has the copy group; a file to be
        // archived without any group is refused there.
        return anTraceExit(TR_POS, kName, backup ? API_RC_NO_BACKUP_CG : API_RC_NO_ARCHIVE_CG);
    }
    // The group is completed in a local pointer and attached last, so a failed allocation leaves
    // the record with a null group and not a partly filled one.
    auto* g = static_cast<LastBindGroup*>(BVT_CALLOC(1, sizeof(LastBindGroup)));
    if (g == nullptr)
        return anTraceExit(TR_POS, kName, RC_NO_MEMORY);
    g->name = static_cast<char*>(BVT_CALLOC(1, API_MC_NAME_SIZE));
    g->destination = static_cast<char*>(BVT_CALLOC(1, API_MC_NAME_SIZE));
    if (g->name == nullptr || g->destination == nullptr) {
        freeGroup(g);
        return anTraceExit(TR_POS, kName, RC_NO_MEMORY);
    }
    g->id = groupId;
    copyName(g->name, groupName);
    copyName(g->destination, groupDest);
    b->group = g;

    copyName(out->mcName, b->mcName);
    // mc cannot be null here, because the lookup above returned in that case. Both flags are set
    // whatever the send type, so the caller learns of either copy group from one bind.
    out->backup_cg_exists = mc->backupGroup != nullptr ? 1 : 0;
    copyName(out->backup_copy_dest, mc->backupGroup != nullptr ? mc->backupGroup->name : nullptr);
    out->archive_cg_exists = mc->archiveGroup != nullptr ? 1 : 0;
    copyName(out->archive_copy_dest, mc->archiveGroup != nullptr ? mc->archiveGroup->name : nullptr);

    int rc = anFinishStateMachine(anchor);
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtBindMC: ended successfully.mcName = %s\n", b->mcName);
    return anTraceExit(TR_POS, kName, rc);
}

// delType decides which member of info is read. An archived object is named by its id alone, a
// backup by name, type and copy group. An unknown type is still traced and run through the state
// machine before it is refused.
extern "C" int bvtDeleteObj(u32 handle, u32 delType, DeleteInfo info)
{
    static const char* const kName = "bvtDeleteObj";
    int trc = 0;
    if (delType == BVT_DT_BACKUP) {
        const ObjectName* n = info.backInfo.objNameP;
        trc = anTraceEntry(TR_POS, TR_API, kName,
                           "%s ENTRY: bvtHandle=%d, delType: >%s< objectName: >%.*s%.*s%.*s< copyGroup >%d<\n", kName,
                           static_cast<int>(handle), "dtBackup", TRACE_NAME_PART, n != nullptr ? n->fs : "",
                           TRACE_NAME_PART, n != nullptr ? n->hl : "", TRACE_NAME_PART, n != nullptr ? n->ll : "",
                           static_cast<int>(info.backInfo.copyGroup));
    } else if (delType == BVT_DT_ARCHIVE) {
        trc = anTraceEntry(TR_POS, TR_API, kName, "%s ENTRY: bvtHandle=%d, delType: >%s< objectID:>%lu %lu<\n", kName,
                           static_cast<int>(handle), "dtArchive", static_cast<unsigned long>(info.archInfo.objId.hi),
                           static_cast<unsigned long>(info.archInfo.objId.lo));
    } else {
        trc = anTraceEntry(TR_POS, TR_API, kName, "%s ENTRY: bvtHandle=%d, delType:>%s<\n", kName,
                           static_cast<int>(handle), "INVALID");
    }
    if (trc != 0)
        return trc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evDeleteObj))
        return anTraceExit(TR_POS, kName, rc);
    SessionBlock* sb = anchor->sessBlock;
    int rc = 0;
    if (delType == BVT_DT_ARCHIVE) {
        if (info.archInfo.version != 1)
            return anTraceExit(TR_POS, kName, API_RC_BAD_VERSION);
        // The id arrives as two 32-bit halves and is joined into one 64-bit value for the verb.
        rc = cuArchDel(sb->sess, pkSet64(info.archInfo.objId.hi, info.archInfo.objId.lo));
    } else if (delType == BVT_DT_BACKUP) {
        const ObjectName* n = info.backInfo.objNameP;
        if (info.backInfo.version != 1)
            return anTraceExit(TR_POS, kName, API_RC_BAD_VERSION);
        if (n == nullptr)
            return anTraceExit(TR_POS, kName, API_RC_NO_NAME);
        // The length check has to pass first; the parts go to the table lookup and the file spec
        // as terminated text.
        if ((rc = apiCheckNameFields(n)) != 0 || (rc = checkDirDel(n)) != 0)
            return anTraceExit(TR_POS, kName, rc);
        // As for a send, the file space must be in the session's table, because the request
        // carries its id in the spec.
        CorrSEntry* fs = sb->fsTable != nullptr ? sb->fsTable->ctFindItem(sb->fsTable, 0, n->fs) : nullptr;
        if (fs == nullptr)
            return anTraceExit(TR_POS, kName, API_RC_FS_NOT_REGISTERED);
        if (info.backInfo.copyGroup == 0)
            return anTraceExit(TR_POS, kName, API_RC_NO_COPYGROUP_ID);
        FileSpec* spec = fmNewFileSpec(n->fs, n->hl, n->ll);
        if (spec == nullptr)
            return anTraceExit(TR_POS, kName, RC_NO_MEMORY);
        fmSetfsID(spec, sb->fsTable->ctGetfsID(sb->fsTable, fs));
        rc = cuBackDel(sb->sess, spec, n->objType, info.backInfo.copyGroup);
        // Freed before rc is looked at, so a failed deletion does not leak the spec.
        fmDeleteFileSpec(spec);
    } else {
        return anTraceExit(TR_POS, kName, API_RC_BAD_DELTYPE);
    }
    if (rc != 0)
        return anTraceExit(TR_POS, kName, rc);
    // Only a successful deletion is counted. It uses up the same per-transaction limit that
    // sendObject checks for new objects.
    if (sb->txnInfo != nullptr)
        ++sb->txnInfo->objCount;
    return anTraceExit(TR_POS, kName, anFinishStateMachine(anchor));
}
