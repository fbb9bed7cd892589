// bvtUpdateObj: changes the owner, object information or (archives)
// description of a stored object. It runs a query of its own to find the
// object (its id, and its size estimate when the caller gives none), then a
// transaction with a bind and the update verb.
#include <cstring>

#include "api/apihandle.h"
#include "api/apiinit.h"
#include "api/apitxn.h"
#include "filesys/ctable.h"
#include "filesys/fmfspec.h"
#include "protocol/cuobj.h"
#include "protocol/cuverb.h"
#include "runtime/bvtmem.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"

namespace {

constexpr int API_RC_NO_UPDATE_ACTION = 2012;
// Backup updates allow the bits 1 and 2, so 3 in all. Archive updates also allow the description
// bit 4, so 7.
constexpr u32 BACKUP_UPDATES = BVT_UPD_OWNER | BVT_UPD_OBJINFO;
constexpr u32 ARCHIVE_UPDATES = BVT_UPD_OWNER | BVT_UPD_OBJINFO | BVT_UPD_DESCR;
constexpr int TRACE_NAME_PART = 100;
constexpr int TRACE_DESCR_PART = 20;

// Any other value counts as archive here, even an undefined one, so the answer means something
// only for a send type that ParmSyntaxCheck accepts.
bool isBackup(u32 sendType) { return sendType == BVT_SEND_BACKUP || sendType == BVT_SEND_BACKUP_MOUNTWAIT; }

// The stored object: its id (the last reply's) and size estimate.
struct Found {
    // Only the archive update uses the id. It stays 0 when the query returns no record, and the
    // update verb then goes out with id 0.
    u64 objId = 0;
    u64 sizeEstimate = 0;
    bool any = false;
};

// Runs one complete query and keeps the values of the last record returned. On 0 the query has
// been ended, so the caller can go on to open its transaction.
int findObject(u32 handle, bool backup, const ObjectName* name, Found* f)
{
    // The query records take a non-const name pointer, so they get a local copy instead of the
    // caller's const record.
    ObjectName n = *name;
    int rc = 0;
    if (backup) {
        BackupQuery q{};
        // Version 2 includes pitDate, which stays zeroed: year 0 asks for no point in time.
        q.version = 2;
        q.objName = &n;
        q.owner = const_cast<char*>("");
        q.objState = BVT_STATE_ACTIVE;
        rc = bvtBeginQuery(handle, BVT_QUERY_BACKUP, &q);
    } else {
        ArchiveQuery q{};
        q.version = 1;
        q.objName = &n;
        q.owner = const_cast<char*>("");
        // The lower bounds stay zero, which is minus infinity. The upper bounds need year 65535
        // (plus infinity), since a zero there would also mean minus infinity.
        q.insDateUpperBound.year = 65535;
        q.expDateUpperBound.year = 65535;
        q.descr = const_cast<char*>("*");
        rc = bvtBeginQuery(handle, BVT_QUERY_ARCHIVE, &q);
    }
    if (rc != 0)
        return rc;
    // Version 2 records for both kinds: the archive record of version 1 has
    // no size estimate.
    union {
        BackupQueryReply b;
        ArchiveQueryReply a;
    } rec;
    int last = 0;
    for (;;) {
        // The library leaves fields it does not fill as they were, so without the clearing a value
        // from the previous record could pass for one of this record. The version is wiped too and
        // must be set again each time.
        std::memset(&rec, 0, sizeof rec);
        // The version is the first field of both union members, so this one store serves archive
        // records as well.
        rec.b.version = 2;
        DataBlk d{};
        d.version = BVT_DATABLK_VERSION;
        d.bufferLen = sizeof rec;
        d.bufferPtr = reinterpret_cast<char*>(&rec);
        last = bvtGetNextQObj(handle, &d);
        // Every code but 2200 ends the loop, including 122 and 136, which refuse just a single
        // reply. Those two are returned as errors after the query is ended.
        if (last != BVT_RC_MORE_DATA)
            break;
        const ObjectId id = backup ? rec.b.objId : rec.a.objId;
        const u32 hi = backup ? rec.b.sizeEstimateHi : rec.a.sizeEstimateHi;
        const u32 lo = backup ? rec.b.sizeEstimateLo : rec.a.sizeEstimateLo;
        // The high word comes first: hi 1 and lo 5 give 4294967301.
        f->objId = (static_cast<u64>(id.hi) << 32) | id.lo;
        f->sizeEstimate = (static_cast<u64>(hi) << 32) | lo;
        f->any = true;
    }
    // Runs however the loop ended, because it reads what the server still sends. A failure here
    // takes precedence over the loop's own code.
    if (int rc = bvtEndQuery(handle))
        return rc;
    // Nothing found leaves the verdict to the server.
    return last == BVT_RC_NO_MORE || last == RC_ABORT_NO_MATCH ? 0 : last;
}

// The NetAttrib the update sends: the interface's head and the object
// information. Returns its length.
u16 netAttrib(u8* out, const ObjectAttributes* attr, u64 sizeEstimate)
{
    // The output must hold 20 + 255 = 275 bytes, the size of both callers' buffers. That bound
    // relies on ParmSyntaxCheck having limited objInfoLength to 255.
    u16 len = ApiAttribToNet(out, attr->objInfoLength, sizeEstimate);
    if (attr->objInfoLength > 0)
        std::memcpy(out + len, attr->objInfo, attr->objInfoLength);
    return static_cast<u16>(len + attr->objInfoLength);
}

// Names the object to the server by file space and name, not by id, so the file space must be in
// the session's table. Must run after bvtBindMC, whose last-bind record supplies the copy group.
int UpdateBackup(SessionBlock* sb, const ObjectName* name, const ObjectAttributes* attr, u64 sizeEstimate,
                 u32 act)
{
    CorrSTable* t = sb->fsTable;
    CorrSEntry* e = t != nullptr ? t->ctFindItem(t, 0, name->fs) : nullptr;
    if (e == nullptr)
        return API_RC_FS_NOT_REGISTERED;
    u8 info[API_NETATTRIB_LEN + API_OBJINFO_MAX];
    const u16 infoLen = netAttrib(info, attr, sizeEstimate);
    FileSpec* spec = fmNewFileSpec(name->fs, name->hl, name->ll);
    if (spec == nullptr)
        return RC_NO_MEMORY;
    spec->fsID = t->ctGetfsID(t, e);
    const u32 copyGroup = sb->lastBind != nullptr && sb->lastBind->group != nullptr ? sb->lastBind->group->id : 0;
    // Owner and information are passed as null unless their action bit is set. The cast of act
    // loses nothing, as the accepted bits reach at most 7.
    int rc = cuBackUpd(sb->sess, spec, name->objType, copyGroup, (act & BVT_UPD_OWNER) ? attr->owner : nullptr,
                       (act & BVT_UPD_OBJINFO) ? info : nullptr, (act & BVT_UPD_OBJINFO) ? infoLen : 0,
                       static_cast<u16>(act));
    fmDeleteFileSpec(spec);
    return rc;
}

// Addresses the object by the id findObject returned, so it needs no file-space lookup. With the
// description bit set, a null descr is sent as an empty text.
int UpdateArchive(SessionBlock* sb, const ObjectName* name, const ObjectAttributes* attr, u64 sizeEstimate,
                  u64 objId, const char* descr, u32 act)
{
    u8 info[API_NETATTRIB_LEN + API_OBJINFO_MAX];
    const u16 infoLen = netAttrib(info, attr, sizeEstimate);
    return cuArchUpd(sb->sess, objId, name->objType, (act & BVT_UPD_OWNER) ? attr->owner : nullptr,
                     (act & BVT_UPD_OBJINFO) ? info : nullptr, (act & BVT_UPD_OBJINFO) ? infoLen : 0,
                     (act & BVT_UPD_DESCR) ? (descr != nullptr ? descr : "") : nullptr, static_cast<u16>(act));
}

// Drops the result of bvtEndTxn, because an abort vote itself yields 2302. A bind that failed with
// 185 therefore reaches the caller as 185.
int abortWith(u32 handle, int rc)
{
    u16 reason = 0;
    bvtEndTxn(handle, BVT_VOTE_ABORT, &reason);
    return rc;
}

} // namespace

// Checks the arguments, finds the object, then opens a transaction, binds, sends the update verb
// and commits. Once the transaction is open, each failure before the commit goes through abortWith
// so that it does not stay open. The bind made here replaces the handle's last-bind record.
extern "C" int bvtUpdateObj(u32 handle, u32 sendType, const char* descr, ObjectName* objName, ObjectAttributes* attr,
                            u32 objUpdAct)
{
    static const char* const kName = "bvtUpdateObj";
    const int w = TRACE_NAME_PART;
    const bool backup = isBackup(sendType);
    // Runs before any argument check, hence the null tests. The precisions also stop the reading
    // of a name part after 100 characters.
    if (int rc = anTraceEntry(
            TR_POS, TR_API, kName,
            "%s ENTRY:bvtHandle=%d, objUpdAct: 0x%x,sendType: '%d' object: '%.*s%.*s%.*s', type: '%s'owner: "
            "'%s',objInfoLen= %u, sizeEst = %lu %lu info:'%p' descr:'%.*s'\n",
            kName, static_cast<int>(handle), objUpdAct, static_cast<int>(sendType), w,
            objName != nullptr ? objName->fs : "", w, objName != nullptr ? objName->hl : "", w,
            objName != nullptr ? objName->ll : "", backup ? "Backup" : "Archive",
            attr != nullptr ? attr->owner : "", attr != nullptr ? static_cast<unsigned>(attr->objInfoLength) : 0u,
            attr != nullptr ? static_cast<unsigned long>(attr->sizeEstimateHi) : 0ul,
            attr != nullptr ? static_cast<unsigned long>(attr->sizeEstimateLo) : 0ul,
            attr != nullptr ? static_cast<const void*>(attr->objInfo) : nullptr, TRACE_DESCR_PART,
            descr != nullptr ? descr : ""))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    SessionBlock* sb = anchor->sessBlock;
    // Must come before findObject and the reads of attr below, which rely on non-null records and
    // terminated name parts.
    if (int rc = ParmSyntaxCheck(objName, attr, descr, sendType, sb->options->optionsP))
        return anTraceExit(TR_POS, kName, rc);
    const u32 allowed = backup ? BACKUP_UPDATES : ARCHIVE_UPDATES;
    // At least one allowed bit and no other: for a backup, 4 fails the first test and 5 the
    // second, while an archive accepts both.
    if ((objUpdAct & allowed) == 0 || (objUpdAct & ~allowed) != 0)
        return anTraceExit(TR_POS, kName, API_RC_NO_UPDATE_ACTION);
    Found found;
    if (int rc = findObject(handle, backup, objName, &found))
        return anTraceExit(TR_POS, kName, rc);
    u64 sizeEstimate = (static_cast<u64>(attr->sizeEstimateHi) << 32) | attr->sizeEstimateLo;
    // Zero counts as no estimate given. The stored object's value then applies, which is itself 0
    // if nothing was found.
    if (sizeEstimate == 0)
        sizeEstimate = found.sizeEstimate;
    if (int rc = bvtBeginTxn(handle))
        return anTraceExit(TR_POS, kName, rc);
    BindResult br{};
    br.version = 1;
    // The mount-wait send types are reduced to the plain ones for the bind.
    if (int rc = bvtBindMC(handle, objName, backup ? BVT_SEND_BACKUP : BVT_SEND_ARCHIVE, &br))
        return anTraceExit(TR_POS, kName, abortWith(handle, rc));
    if (int rc = anRunStateMachine(anchor, evUpdateObj))
        return anTraceExit(TR_POS, kName, abortWith(handle, rc));
    int rc = backup ? UpdateBackup(sb, objName, attr, sizeEstimate, objUpdAct)
                    : UpdateArchive(sb, objName, attr, sizeEstimate, found.objId, descr, objUpdAct);
    if (rc != 0) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtUpdateObj: rc = %d\n", rc);
        return anTraceExit(TR_POS, kName, abortWith(handle, rc));
    }
    if (Trace[TR_API]) {
        trPrintf(TR_POS, "bvtUpdateObj: object = %s %s %s. type = %s\n", objName->fs, objName->hl, objName->ll,
                 backup ? "Backup" : "Archive");
        trPrintf(TR_POS, "bvtUpdateObj: owner =%s, objInfoLen =%u sizeEst = %lu %lu\n", attr->owner,
                 static_cast<unsigned>(attr->objInfoLength), static_cast<unsigned long>(sizeEstimate >> 32),
                 static_cast<unsigned long>(sizeEstimate & 0xFFFFFFFFu));
    }
    anFinishStateMachine(anchor);
    // The reason is not passed on. The update has succeeded only if this commit returns 0; a
    // server abort shows as 2302.
    u16 reason = 0;
    return anTraceExit(TR_POS, kName, bvtEndTxn(handle, BVT_VOTE_COMMIT, &reason));
}
