// The transaction list: queueing with the flush triggers and refusals, the
// sparse-tree step, and the flush that turns the queued items into server
// transactions with commit, abort, retry and session recovery (see
// engine/txnlist.h).
#include "engine/txnlist.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/confirm.h"
#include "engine/dirtree.h"
#include "engine/highlev.h"
#include "engine/senddata.h"
#include "filesys/fiostream.h"
#include "filesys/fmfspec.h"
#include "protocol/cuobj.h"
#include "protocol/cuqry.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/mcbind.h"
#include "protocol/policy.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/bvtmem.h"
#include "runtime/idcache.h"
#include "runtime/mempool.h"
#include "runtime/optaccess.h"
#include "runtime/optblock.h"
#include "runtime/trace.h"

namespace {

// Block-size argument of the list's pools.
constexpr i32 TL_POOL_BLOCK = 4;
// The insert verb's mount-wait flag: the server waits for a mount (2) or
// tells the client first (1).
constexpr u32 TL_MOUNT_SERVER_WAITS = 2;
constexpr u32 TL_MOUNT_CLIENT_ASKED = 1;
// Copy serialization dynamic (any value the policy layer does not name).
constexpr u8 TL_SERIAL_DYNAMIC = 4;
// Long-name information that makes an object count with the renames.
constexpr u32 TL_LONGNAME_A = 2;
constexpr u32 TL_LONGNAME_B = 4;
// Client type of the space-management client.
constexpr u32 TL_SPACE_MGMT_CLIENT = 6;
// Server function bits.
constexpr u8 TL_FUNC_ENHANCED = 6;
constexpr u8 TL_FUNC_ARCHIVE_DIR_QUERY = 9;
// Server compression rule (session byte 20).
constexpr u8 TL_COMPRESS_CLIENT_DECIDES = 3;
constexpr u8 TL_COMPRESS_ALWAYS = 1;
// Media-wait modes and replies.
constexpr u32 TL_MEDIA_ASK = EVR_MOUNT_WAIT_ASK;
constexpr u32 TL_MEDIA_WAIT = EVR_MOUNT_WAIT;
// Abort reason of the client's own abort vote.
constexpr u8 TL_REASON_CLIENT = 3;
// Name space whose archived directories are queued after the sparse step.
constexpr u32 TL_NS_KEEP_ARCH_DIR = 7;
// Type word of a directory the server refused with reason 4.
constexpr u16 TL_TYPE_REASON4_DIR = 10;
// Bound of the lines read for the ENDTXN test flag.
constexpr int TL_ENDTXN_LINE = 43;
// Space-management bits of the attribute block's second flag word.
constexpr u32 TL_SPACE_BITS = 0x03;
// Fewest committed objects from which reason 11 compares with the average.
constexpr u32 TL_SPACE_AVERAGE_FROM = 3;

// Catalog messages of the error log.
constexpr int TL_MSG_REASON25 = 20267;
constexpr int TL_MSG_REASON25_SENT = 20268;
constexpr int TL_MSG_REASON25_STOP = 20269;
constexpr int TL_MSG_REASON24 = 20270;
constexpr int TL_MSG_REASON24_STOP = 20271;
constexpr int TL_MSG_REASON_OTHER = 20272;

// The sparse-tree step's buffers (module state: one list at a time).
char g_sparsePath[TL_SPARSE_PATH_SIZE];
char g_sparseName[TL_SPARSE_NAME_SIZE];

// Hands the record to the callback and gives back its reply. The list does not interpret the reply
// here: each caller tests for the replies it accepts at its own point, and some look for EVR_STOP
// alone.
int raise(TxnList* list, int event, void* record) { return baRaiseEvent(&list->sink, event, record); }

// Callers run tlAbort first, so when the callback hears of the failure the list is already empty
// and has no transaction open. The code also stays in abortRecord, which tlAbort does not clear.
int abandonEvent(TxnList* list, int rc)
{
    list->abortRecord = BackAbandonRecord{0, 0, (u32)rc};
    return baRaiseAbandon(&list->sink, rc);
}

// Gives an empty string instead of null, because the result goes straight into the message
// arguments of the error log.
const char* nameOf(TxnItem* item)
{
    const char* name = item->spec != nullptr ? fmGetFullName(item->spec) : nullptr;
    return name != nullptr ? name : "";
}

optionBlock* opts(TxnList* list) { return list->sess->sessGetOptions(list->sess); }

const MgmtClass* classOf(const attrib* a) { return static_cast<const MgmtClass*>(a->boundClass); }

// Null both for an object without a bound class and for a class without a backup group. Callers
// treat the two alike: the item is refused, or its serialization stays 0.
const BackupCopyGroup* backupGroup(const attrib* a)
{
    const MgmtClass* mc = classOf(a);
    return mc != nullptr ? mc->backupGroup : nullptr;
}

const ArchiveCopyGroup* archiveGroup(const attrib* a)
{
    const MgmtClass* mc = classOf(a);
    return mc != nullptr ? mc->archiveGroup : nullptr;
}

// These kinds count with their size estimate against the byte limit and take part in the
// destination test. Another kind queued through queueBackup, such as a directory, has estimate 0
// and triggers neither.
bool isBackupDataKind(u32 kind)
{
    return kind == TL_KIND_FILE || kind == TL_KIND_SYMLINK || kind == TL_KIND_FILE_ALT || kind == TL_KIND_MOUNT_POINT;
}

bool isArchiveKind(u32 kind)
{
    switch (kind) {
    case TL_KIND_ARCH_FILE:
    case TL_KIND_ARCH_DELETE_AFTER:
    case TL_KIND_ARCH_DIR:
    case TL_KIND_ARCH_SYMLINK:
    case TL_KIND_ARCH_SYMLINK_DELETE_AFTER:
    case TL_KIND_MIGR_A:
    case TL_KIND_MIGR_B:
        return true;
    default:
        return false;
    }
}

// Kinds whose committed sends enter the list's statistics.
bool isStatisticsKind(u32 kind)
{
    switch (kind) {
    case TL_KIND_FILE:
    case TL_KIND_DIR:
    case TL_KIND_ARCH_FILE:
    case TL_KIND_FILE_ALT:
    case TL_KIND_MIGR_A:
    case TL_KIND_ARCH_DELETE_AFTER:
    case TL_KIND_MIGR_B:
    case TL_KIND_ARCH_DIR:
        return true;
    default:
        return false;
    }
}

// Takes the serialization from the backup or archive copy group, depending on the kind. A kind
// named in neither branch, such as a mount point, or an object without the group, gets 0, which
// the retry test in PrivFlush2 handles like shared static.
u8 serializationOf(u32 kind, const attrib* a)
{
    u8 s = 0;
    if (kind == TL_KIND_FILE || kind == TL_KIND_DIR || kind == TL_KIND_SYMLINK || kind == TL_KIND_FILE_ALT) {
        if (const BackupCopyGroup* g = backupGroup(a))
            s = g->serialization;
    } else if (kind == TL_KIND_ARCH_FILE || kind == TL_KIND_MIGR_A || kind == TL_KIND_ARCH_DELETE_AFTER ||
               kind == TL_KIND_MIGR_B || kind == TL_KIND_ARCH_DIR) {
        if (const ArchiveCopyGroup* g = archiveGroup(a))
            s = g->serialization;
    }
    // A directory must not fail because its entries changed during the send, so shared static
    // becomes shared dynamic: once the retries are used up the last send is accepted instead of
    // being reported as failed.
    if (kind == TL_KIND_DIR && s == CG_SERIAL_SHARED_STATIC)
        s = CG_SERIAL_SHARED_DYNAMIC;
    return s;
}

// The type word holds the kind and the class in separate bits. An entry with the directory kind
// but the symbolic-link class is a link, so objTypeOf gives it the file type in delete, rebind and
// query verbs.
bool isDirNotLink(const attrib* a)
{
    return (a->type & ATTRIB_TYPE_KIND_MASK) == ATTRIB_TYPE_DIR &&
           (a->type & ATTRIB_TYPE_CLASS_MASK) != ATTRIB_TYPE_SYMLINK;
}

// Object type of the delete, rebind and query verbs of an item.
u8 objTypeOf(const TxnItem* item)
{
    // Directory kinds settle the type by themselves. Expire, rebind, attribute update and archive
    // delete can concern either sort of object, so for them the attribute block decides.
    if (item->kind == TL_KIND_DIR || item->kind == TL_KIND_ARCH_DIR)
        return CU_OBJ_DIR;
    if (item->kind == TL_KIND_EXPIRE || item->kind == TL_KIND_REBIND || item->kind == TL_KIND_ATTR_UPDATE ||
        item->kind == TL_KIND_ARCH_DELETE)
        return isDirNotLink(&item->attr) ? CU_OBJ_DIR : CU_OBJ_FILE;
    return CU_OBJ_FILE;
}

// A negative option value counts as 0, because the result is compared unsigned: cast directly, -1
// would become 4,294,967,295 and the limit on changed sends would never be reached.
u32 changingRetries(TxnList* list)
{
    i32 n = opts(list)->maxRetries;
    return n < 0 ? 0u : (u32)n;
}

// The server's rule goes before the client's option. With rule 3 the option decides, with rule 1
// the data is compressed even if the option is off, and with any other rule it is sent plain even
// if the option is on.
u8 compressStateFor(SessionObject* sess, u32 compressionOption)
{
    u8 rule = sess->sessGetUint8(sess, SESS_COMPRESSION);
    if (rule == TL_COMPRESS_CLIENT_DECIDES)
        return compressionOption ? SD_COMPRESSED : 0;
    return rule == TL_COMPRESS_ALWAYS ? SD_COMPRESSED : 0;
}

// ---- Sparse trees ----

void destroySparseTrees(TxnList* list)
{
    // The nodes live in the sparse pool, so the trees they point to are destroyed while the nodes
    // can still be read, and the pool goes last. The handle is then -1, which makes a second call
    // harmless and lets sparseTreeOf start afresh.
    for (TlSparseNode* n = list->sparseList; n != nullptr; n = n->next)
        dtDestroy(n->tree);
    list->sparseList = nullptr;
    if (list->sparsePool >= 0)
        mpDestroy(list->sparsePool);
    list->sparsePool = -1;
}

// Keeps one tree for each file space, found by fsID and created at first use together with the
// pool. A null result means that memory ran out.
DirTree* sparseTreeOf(TxnList* list, const FileSpec* spec)
{
    for (TlSparseNode* n = list->sparseList; n != nullptr; n = n->next)
        if (n->fsID == spec->fsID)
            return n->tree;
    if (list->sparsePool < 0 && (list->sparsePool = mpCreate(TL_POOL_BLOCK)) < 0)
        return nullptr;
    auto* node = static_cast<TlSparseNode*>(mpAlloc(list->sparsePool, (i32)sizeof(TlSparseNode)));
    if (node == nullptr)
        return nullptr;
    node->fsID = spec->fsID;
    node->tree = dtCreate(spec->fsID, spec->fs);
    if (node->tree == nullptr)
        return nullptr;
    // The node is linked in only after its tree exists, so destroySparseTrees and the search above
    // never meet a node without a tree. A node whose tree could not be created just stays in the
    // pool until the pool is destroyed.
    node->next = list->sparseList;
    list->sparseList = node;
    return node->tree;
}

// Owner check of a selective backup: 1 allowed, 0 refused.
int AuthToBackup(TxnList* list, SessionObject* sess, const TxnItem* item)
{
    const char* owner = sess->sessGetString(sess, SESS_OWNER);
    // A session without an owner name may send anybody's objects. With an owner set, the object
    // passes when it belongs to the user running the process.
    if (owner == nullptr || owner[0] == '\0' || item->attr.uid == (u32)getuid())
        return 1;
    if ((item->attr.fsKind == SD_FS_AFS || item->attr.fsKind == SD_FS_DFS) &&
        (item->attr.type & ATTRIB_TYPE_CLASS_MASK) == SD_TYPE_AFS_DFS_MOUNT)
        return 1;
    // Only a DFS object has an owner name to compare on this platform; any
    // other object's name stays empty and differs from a set owner.
    char name[SD_OWNER_SIZE] = {};
    (void)list;
    if (std::strcmp(name, owner) != 0) {
        if (Trace[TR_TXN])
            trPrintf(TR_POS, "AuthToBackup(): object owner '%s' is not the session owner '%s'.\n", name, owner);
        return 0;
    }
    return 1;
}

// The count test: 1 when the list is full.
int CheckTxnListCount(TxnList* list, const FileSpec* spec)
{
    // An object with long-name information also counts itself and the renames already queued. With
    // maxItems 10, 6 items and 3 renames, an ordinary object still fits (6 < 10), while a
    // long-name object gives 6 + 1 + 3 = 10 and forces a flush.
    u32 n = list->itemCount;
    if (spec != nullptr && (spec->longNameInfo == TL_LONGNAME_A || spec->longNameInfo == TL_LONGNAME_B))
        n = list->itemCount + 1u + list->renameCount;
    return n >= list->maxItems ? 1 : 0;
}

int PrivFlush(TxnList* list);

// A flush; on failure the list is abandoned and event 71 raised. who names
// the flush in the trace.
int flushOrAbandon(TxnList* list, const char* who)
{
    // PrivFlush can return with the transaction still open and items still queued. tlAbort then
    // closes the transaction with an abort vote and empties the list, so after a failure nothing
    // of it is left to send again.
    int rc = PrivFlush(list);
    if (rc != 0) {
        tlAbort(list);
        if (Trace[TR_TXN])
            trPrintf(TR_POS, "%s: the flush failed, rc=%d.\n", who, rc);
        abandonEvent(list, rc);
    }
    return rc;
}

// A flush before queueing.
int flushBeforeQueue(TxnList* list) { return flushOrAbandon(list, "Txn list, before queueing"); }

// Used when a pool copy fails while queueing. The whole list is given up, including the items
// queued earlier, and the caller just passes the code on.
int fillFailed(TxnList* list)
{
    tlAbort(list);
    abandonEvent(list, RC_NO_MEMORY);
    return RC_NO_MEMORY;
}

// Chooses whether the server waits for a mount by itself or asks the client first. A
// space-management delete has the server wait, the space-management data kinds follow the
// tapePrompt option, and everything else follows the list's verbose setting.
u32 mountWaitFor(TxnList* list, u32 kind)
{
    if (kind == TL_KIND_SPACE_MGMT_DELETE)
        return TL_MOUNT_SERVER_WAITS;
    if (kind == TL_KIND_SPACE_MGMT || kind == TL_KIND_SPACE_MGMT_2)
        return opts(list)->tapePrompt == 0 ? TL_MOUNT_SERVER_WAITS : TL_MOUNT_CLIENT_ASKED;
    return list->verbose == 0 ? TL_MOUNT_SERVER_WAITS : TL_MOUNT_CLIENT_ASKED;
}

// Fills the next slot; null when a copy fails (the caller abandons).
TxnItem* fillItem(TxnList* list, u32 kind, const FileSpec* spec, const attrib* attr, const char* description)
{
    // Without an item array, without a pool or with a full array there is no slot. The caller
    // treats this like a failed copy, so tlInitialzeEx and tlInit must both have run before
    // anything is queued.
    if (list->items == nullptr || list->pool < 0 || list->itemCount >= list->maxItems)
        return nullptr;
    // The slot is filled but not yet counted. The caller raises itemCount once the object is
    // accepted, so the slot of a refused object is overwritten by the next fill, and the memset
    // removes what it left there.
    TxnItem* item = &list->items[list->itemCount];
    std::memset(item, 0, sizeof *item);
    item->kind = kind;
    // Name and description are copied into the list's pool because the item outlives the call that
    // queues it. They stay valid until the pool is destroyed after a flush, by tlInit or by an
    // abort.
    item->spec = fmMPCopyFileSpec(list->pool, spec);
    if (item->spec == nullptr)
        return nullptr;
    item->attr = *attr;
    if (description != nullptr && (item->description = mpStrDup(list->pool, description)) == nullptr)
        return nullptr;
    u64 estimate = fioApproxSize(attr);
    // Deletes and rebinds carry no data to compress. For the rest the estimate must exceed
    // TL_COMPRESS_MIN_SIZE, so an object of exactly that size goes plain.
    if (kind != TL_KIND_ARCH_DELETE && kind != TL_KIND_REBIND && kind != TL_KIND_SPACE_MGMT_DELETE)
        item->compress = estimate > TL_COMPRESS_MIN_SIZE ? list->compressState : 0;
    item->mountWait = mountWaitFor(list, kind);
    item->serialization = serializationOf(kind, attr);
    return item;
}

// Event 66 for a refused item: 0 when the callback goes on, else its reply
// after abandoning the list.
int refuse(TxnList* list, TxnItem* item, int rc)
{
    // The item has not been counted, so a reply to go on leaves the list as it was before this
    // object. The queueing call then returns 0 although nothing was queued; the event is how the
    // caller learns of the refusal.
    item->rc = rc;
    int reply = raise(list, BACK_EVT_FAILED, item);
    if (reply == EVR_GO_ON)
        return 0;
    tlAbort(list);
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "Txn list: refused object, the callback replied %d.\n", reply);
    return reply;
}

int recordDestination(TxnList* list, const char* destination)
{
    // The first object with data fixes the destination for the whole transaction, and later calls
    // change nothing. If the first file goes to pool A, a later file whose copy group names pool B
    // makes the queueing call flush first; the flush clears the destination and B is recorded.
    if (destination == nullptr || list->destination != nullptr)
        return 0;
    list->destination = mpStrDup(list->pool, destination);
    return list->destination != nullptr ? 0 : fillFailed(list);
}

// The sparse-tree step on a copy in a pool of its own. For an archived
// directory the directory itself is the deepest one handled.
int sparseStep(TxnList* list, u32 kind, const FileSpec* spec, const attrib* attr, u8 cls, const char* description)
{
    int tmp = mpCreate(TL_POOL_BLOCK);
    if (tmp < 0)
        return RC_NO_MEMORY;
    FileSpec* copy = fmMPCopyFileSpec(tmp, spec);
    int rc = copy == nullptr ? RC_NO_MEMORY : 0;
    if (rc == 0 && kind == TL_KIND_ARCH_DIR) {
        // Moves the directory's own name into the path part: hl "/a" and ll "/b" become path
        // "/a/b" with an empty file name. The sparse-tree step works on the path part, so it now
        // covers the directory itself and not just its parents.
        std::string path = std::string(copy->hl != nullptr ? copy->hl : "") + (copy->ll != nullptr ? copy->ll : "");
        if (fmSetPathName(copy, path.c_str()) != 0 || fmSetFileName(copy, "") != 0)
            rc = RC_NO_MEMORY;
    }
    if (rc == 0)
        rc = tlSolveSparseTree(list, list->sess, copy, cls, description);
    // A directory queued for backup is one the server will have: the sparse
    // tree learns it, so that its own entries do not send it a second time
    // while its transaction is still open.
    if (rc == 0 && kind == TL_KIND_DIR && attr != nullptr) {
        // Path and name are joined as for an archived directory, so "/a" and "/b" are entered as
        // "/a/b". Only a lack of memory counts as a failure here; a directory the tree already
        // knows is fine.
        DirTree* tree = sparseTreeOf(list, spec);
        std::string path = std::string(spec->hl != nullptr ? spec->hl : "") + (spec->ll != nullptr ? spec->ll : "");
        if (tree == nullptr || dtInsDir(tree, path.c_str(), attr, nullptr) == DT_RC_NO_MEMORY)
            rc = RC_NO_MEMORY;
    }
    mpDestroy(tmp);
    if (rc != 0) {
        tlAbort(list);
        abandonEvent(list, rc);
    }
    return rc;
}

int queueBackup(TxnList* list, u32 kind, FileSpec* spec, attrib* attr, u32 value)
{
    if (list == nullptr || spec == nullptr || attr == nullptr)
        return RC_INVALID_PARM;
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "tlBackObj(): kind %u '%s' '%s' '%s', %u queued, class %u, group %u.\n", (unsigned)kind,
                 spec->fs ? spec->fs : "", spec->hl ? spec->hl : "", spec->ll ? spec->ll : "",
                 (unsigned)list->itemCount, (unsigned)attr->classId, (unsigned)attr->copyGroupId);
    // Runs before the limit tests because it may itself queue parent directories, or flush, and so
    // change itemCount and queuedBytes. An expire goes out as a delete verb and needs no parents
    // on the server.
    if (list->sparseTree && kind != TL_KIND_EXPIRE) {
        if (int rc = sparseStep(list, kind, spec, attr, TL_SPARSE_BACKUP, nullptr); rc != 0)
            return rc;
    }
    u64 estimate = isBackupDataKind(kind) ? fioApproxSize(attr) : 0;
    const BackupCopyGroup* group = backupGroup(attr);
    bool destinationChanges = estimate != 0 && list->destination != nullptr && group != nullptr &&
                              group->destination != nullptr &&
                              std::strcmp(group->destination, list->destination) != 0;
    // The flush comes before the object is added, so the queued items go out without it. An object
    // larger than byteLimit by itself is still accepted: the flush empties the list, or finds it
    // empty already, and the object is queued as its first item.
    if (list->queuedBytes + estimate > list->byteLimit || CheckTxnListCount(list, spec) || destinationChanges) {
        if (int rc = flushBeforeQueue(list); rc != 0)
            return rc;
    }
    TxnItem* item = fillItem(list, kind, spec, attr, nullptr);
    if (item == nullptr)
        return fillFailed(list);
    item->auxValue = value;
    u8 bindState = attr->flags & ATTRIB_FLAG_BIND_MASK;
    // A selective backup names its objects directly, so each one is checked for owner, exclusion
    // and copy group, and the first test that fails gives the code in event 66. For a directory
    // just the exclusion is tested.
    if (list->txnType == TL_TYPE_SELECTIVE && isBackupDataKind(kind)) {
        if (!AuthToBackup(list, list->sess, item))
            return refuse(list, item, TL_RC_NOT_OWNER);
        if (bindState == 0)
            return refuse(list, item, TL_RC_EXCLUDED);
        if (group == nullptr)
            return refuse(list, item, TL_RC_NO_BACKUP_GROUP);
    } else if (list->txnType == TL_TYPE_SELECTIVE && kind == TL_KIND_DIR) {
        if (bindState == 0)
            return refuse(list, item, TL_RC_EXCLUDED);
    } else if (list->txnType == TL_TYPE_INCREMENTAL && group == nullptr) {
        // In an incremental backup an object of any kind without a backup copy group is refused.
        // Other transaction types reach the count below without such a test.
        return refuse(list, item, TL_RC_NO_BACKUP_GROUP);
    }
    // From here the object belongs to the list. Every refusal above returned before this point, so
    // itemCount, renameCount and queuedBytes cover accepted objects alone.
    list->itemCount++;
    if (list->txnType == TL_TYPE_INCREMENTAL && spec->doRename == 1)
        list->renameCount++;
    list->queuedBytes += estimate;
    if (estimate != 0 && group != nullptr)
        return recordDestination(list, group->destination);
    return 0;
}

// ---- Sending one item ----

int sendIt(TxnList* list, TxnItem* item)
{
    // Both counters start again with each send, so an object sent three times enters the
    // statistics with the bytes of its last send and not with the sum.
    item->bytesSent = 0;
    item->rawBytes = 0;
    SessionObject* sess = list->sess;
    int rc = 0;
    auto object = [&]() {
        SdObject obj{};
        obj.kind = item->kind;
        obj.spec = item->spec;
        obj.attr = &item->attr;
        obj.description = item->description;
        obj.compress = item->compress;
        obj.mountWait = (u8)item->mountWait;
        obj.growEstimate = item->growEstimate;
        int r = sdSendObj(sess, &obj, list->sink.callback, list->sink.callbackData, list->confirm,
                          list->compressAlways, list->nameCache);
        // Taken back even when the send failed, since PrivFlush2 adds the bytes that went out to
        // the pass total before it looks at the result.
        item->bytesSent = obj.bytesSent;
        item->rawBytes = obj.rawBytes;
        return r;
    };
    switch (item->kind) {
    case TL_KIND_FILE:
    case TL_KIND_DIR:
    case TL_KIND_SYMLINK:
    case TL_KIND_ARCH_FILE:
    case TL_KIND_ATTR_UPDATE:
    case TL_KIND_FILE_ALT:
    case TL_KIND_MIGR_A:
    case TL_KIND_ARCH_DELETE_AFTER:
    case TL_KIND_SPACE_MGMT_2:
    case TL_KIND_OTHER:
    case TL_KIND_MIGR_B:
    case TL_KIND_ARCH_DIR:
    case TL_KIND_MOUNT_POINT:
    case TL_KIND_ARCH_SYMLINK:
    case TL_KIND_ARCH_SYMLINK_DELETE_AFTER:
        rc = object();
        break;
    case TL_KIND_EXPIRE:
        rc = cuBackDel(sess, item->spec, objTypeOf(item), item->attr.copyGroupId);
        break;
    case TL_KIND_ARCH_DELETE:
        rc = cuArchDel(sess, item->archiveObjId);
        break;
    case TL_KIND_REBIND:
        rc = cuBackRebind(sess, item->spec, objTypeOf(item), item->attr.copyGroupId, item->newClass);
        break;
    case TL_KIND_SPACE_MGMT:
        // With either space bit set in the transfer word nothing is put on the wire, yet the item
        // counts as sent and can be committed like the others.
        rc = (item->attr.transfer & TL_SPACE_BITS) != 0 ? 0 : object();
        break;
    default:
        if (Trace[TR_TXN])
            trPrintf(TR_POS, "PrivFlush - Invalid kind %d\n", (int)item->kind);
        rc = TL_RC_BAD_KIND;
        break;
    }
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "sendIt(): kind %u sent, rc=%d.\n", (unsigned)item->kind, rc);
    return rc;
}

// ---- Next states ----

u32 findNextState(TxnItem* item, int* stop)
{
    *stop = 0;
    // Decides what becomes of an item whose send failed. A code left in stop ends the whole flush;
    // the state returned otherwise replaces the item's state after the client's abort vote.
    int rc = item->rc;
    if (rc < 0) {
        if (Trace[TR_TXN])
            trPrintf(TR_POS, "findNextState(): the session was lost, rc=%d.\n", rc);
        *stop = rc;
        return TL_STOP;
    }
    // The first group ends the list, among them 154 when no compressor could be had. The second
    // fails just this item. A code in neither, such as 152 or 153, falls to the default and is
    // tried again in a new transaction.
    switch (rc) {
    case 101: case 102: case 113: case 114: case 115: case 131: case 136: case 154: case 156: case 500:
        *stop = rc;
        return TL_STOP;
    case 104: case 106: case 118: case 159: case 192: case 800: case 802: case 803:
        return TL_FAILED;
    case SD_RC_COMPRESSION_GREW:
        // The next send goes out plain, so the same object cannot fail for this reason again.
        // TL_FIRST puts it at the head of a transaction.
        item->compress = 0;
        return TL_PENDING | TL_FIRST;
    case TL_RC_DECLINED:
        return TL_PENDING;
    default:
        return TL_PENDING | TL_FIRST;
    }
}

// 907 wait for the mount, 144 skip, 101 stop, 131 not a reply this event
// takes (the list is abandoned).
int HandleMediaWaitCallBack(TxnList* list, TxnItem* item)
{
    // Remembered before the question below sets mediaWaitAsked. When the question is answered with
    // a wait, the notice still follows in the same call; later items of the same server abort find
    // the flag set and wait without a second notice.
    bool askedOnEntry = list->mediaWaitAsked != 0;
    if (list->mediaWaitMode == TL_MEDIA_ASK && !list->mediaWaitAsked) {
        item->rc = (i32)BACK_MEDIA_QUESTION;
        // The reply becomes the list's mode and outlives this call. After EVR_MOUNT_SKIP_ALL the
        // later items that need a mount are skipped without another question.
        list->mediaWaitMode = (u32)raise(list, BACK_EVT_MEDIA_WAIT, item);
        list->mediaWaitAsked = 1;
    }
    int result = TL_RC_WAIT;
    switch (list->mediaWaitMode) {
    case EVR_STOP:
        result = EVR_STOP;
        break;
    case EVR_MOUNT_SKIP_ALL:
        result = EVR_SKIP_FILE;
        break;
    case TL_MEDIA_ASK:
    case TL_MEDIA_WAIT:
        if (!askedOnEntry) {
            item->rc = (i32)BACK_MEDIA_NOTICE;
            int reply = raise(list, BACK_EVT_MEDIA_WAIT, item);
            list->mediaWaitAsked = 1;
            if (reply == EVR_GO_ON)
                result = TL_RC_WAIT;
            else if (reply == EVR_STOP)
                result = EVR_STOP;
            else if (reply == EVR_MOUNT_SKIP_ALL) {
                list->mediaWaitMode = EVR_MOUNT_SKIP_ALL;
                result = EVR_SKIP_FILE;
            } else if (reply == EVR_MOUNT_SKIP || reply == EVR_MOUNT_SKIP_VOLUME)
                result = TL_RC_BAD_KIND;
            else
                result = TL_RC_WAIT;
        }
        break;
    case EVR_MOUNT_SKIP:
    case EVR_MOUNT_SKIP_VOLUME:
        // Replies of the restore's mount question, not of this event.
        list->mediaWaitMode = TL_MEDIA_ASK;
        result = TL_RC_BAD_KIND;
        break;
    default:
        // Any other reply counts as a wait for this item, and the mode goes back to asking, so the
        // next server abort that needs a mount raises the question again.
        list->mediaWaitMode = TL_MEDIA_ASK;
        result = TL_RC_WAIT;
        break;
    }
    return result;
}

u32 DetermineAbortMetric(TxnList* list, TxnItem* item, u8 reason, int* stop)
{
    *stop = 0;
    // Reached when the refused object was the only one sent. Without verbose it alone fails, with
    // the server's reason, and the list goes on.
    if (list->verbose == 0) {
        item->rc = reason;
        return TL_FAILED;
    }
    // commitItem takes one off this counter for each committed item, so the limit is reached by
    // refusals that are not offset by commits. Then the flush stops instead of failing object
    // after object.
    if (list->spaceAbortCounter >= TL_SPACE_ABORT_LIMIT) {
        *stop = reason;
        return TL_STOP;
    }
    list->spaceAbortCounter++;
    if (reason != TL_RC_NO_SPACE) {
        item->rc = reason;
        return TL_FAILED;
    }
    // Decides whether the object is too big for the room left or the room itself is gone. With 4
    // objects and 400 MB committed the average is 100 MB: an object of 150 MB fails alone, while
    // one of 20 MB stops the list. Below three commits a fixed size is used instead, which also
    // keeps the divisor from being 0.
    bool fails;
    if (list->objectsCommitted < TL_SPACE_AVERAGE_FROM)
        fails = item->attr.size > TL_SPACE_SMALL_OBJECT;
    else
        fails = item->attr.size >= list->bytesSent / list->objectsCommitted;
    if (!fails) {
        *stop = reason;
        return TL_STOP;
    }
    item->rc = TL_RC_NO_SPACE;
    // The list goes on after this failure, but tlEnd must still report the lack of space.
    // endResult survives the flushes in between and is cleared by tlEnd or tlAbort.
    list->endResult = TL_RC_NO_SPACE;
    return TL_FAILED;
}

u32 findAbortState(TxnList* list, TxnItem* item, u8 reason, int sent, int* stop)
{
    *stop = 0;
    // Maps the server's abort reason to the item's next state, given how many objects the
    // transaction held. It is called for each sent item, so one reason can lead to different
    // states within a transaction.
    switch (reason) {
    case 0:
    case 15:
        return TL_PENDING;
    case 1: case 3: case 5: case 7: case 14: case 16: case 17: case 18: case 29: case 30: case 38:
        *stop = reason;
        return TL_STOP;
    case 4:
        // Done when this was the only object sent, which ties the refusal to it. The item fails
        // just below, so the failure event shows the new type word.
        if (sent == 1 && (item->attr.type & ATTRIB_TYPE_KIND_MASK) == ATTRIB_TYPE_DIR &&
            (item->attr.type & ATTRIB_TYPE_CLASS_MASK) == ATTRIB_TYPE_SYMLINK)
            item->attr.type = TL_TYPE_REASON4_DIR;
        [[fallthrough]];
    case 2:
    case 8:
    case 10:
        // With several objects in the transaction the reason does not tell which one caused it.
        // Each is marked TL_ALONE, which closes an open transaction before the item, so the
        // server's next refusal can be tied to it. An object that was sent by itself is the cause
        // and fails.
        if (sent > 1)
            return TL_PENDING | TL_ALONE;
        item->rc = reason;
        return TL_FAILED;
    case 9: {
        if (sent > 1 && list->resendAlone)
            return TL_PENDING | TL_ALONE;
        int r = HandleMediaWaitCallBack(list, item);
        if (r == TL_RC_WAIT) {
            // The resend tells the server to wait for the mount itself, so that it need not abort
            // again in order to ask.
            item->mountWait = TL_MOUNT_SERVER_WAITS;
            return list->resendAlone ? (TL_PENDING | TL_ALONE) : TL_PENDING;
        }
        if (r == EVR_SKIP_FILE) {
            item->rc = TL_RC_SKIPPED;
            return TL_FAILED;
        }
        // tlAbort empties the list but keeps the item array, so the caller can still store the
        // returned state in this item. A second tlAbort further up finds no open transaction and
        // no pool and does little more than reset fields.
        tlAbort(list);
        *stop = r;
        return TL_STOP;
    }
    case 11:
    case 12:
        if (sent > 1)
            return TL_PENDING | TL_ALONE;
        return DetermineAbortMetric(list, item, reason, stop);
    case 13:
        // sdSendObj then puts a larger size estimate in the insert verb, so the server can reserve
        // more room when the object is sent again.
        item->growEstimate = 1;
        return TL_PENDING;
    case 24:
        trNlsLogPrintf(TR_POS, TR_TXN, TL_MSG_REASON24, nameOf(item));
        trNlsLogPrintf(TR_POS, TR_TXN, TL_MSG_REASON24_STOP);
        *stop = reason;
        return TL_STOP;
    case 25:
        trNlsLogPrintf(TR_POS, TR_TXN, TL_MSG_REASON25, nameOf(item));
        trNlsLogPrintf(TR_POS, TR_TXN, TL_MSG_REASON25_SENT, sent);
        trNlsLogPrintf(TR_POS, TR_TXN, TL_MSG_REASON25_STOP);
        *stop = reason;
        return TL_STOP;
    default:
        trNlsLogPrintf(TR_POS, TR_TXN, TL_MSG_REASON_OTHER, (int)reason, nameOf(item));
        *stop = reason;
        return TL_STOP;
    }
}

// ---- Committed items ----

// Event 65 and the statistics of a committed item. 0, or 101 when the
// callback stops (the list is then abandoned).
int commitItem(TxnList* list, TxnItem* item, u32* remaining)
{
    // Marked done before any callback runs, so a flush that restarts after a reopen skips the item
    // and neither sends nor counts it twice.
    item->state = TL_DONE;
    item->inDoubt = 0;
    if (*remaining > 0)
        --*remaining;
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "Txn list: kind %u committed.\n", (unsigned)item->kind);
    if (isStatisticsKind(item->kind)) {
        if (item->bytesSent > list->largestObject)
            list->largestObject = item->bytesSent;
        if (item->bytesSent < list->smallestObject)
            list->smallestObject = item->bytesSent;
        list->bytesSent += item->bytesSent;
        list->rawBytes += item->rawBytes;
        list->objectsCommitted++;
    }
    // Every committed kind lowers the counter, also those left out of the statistics above.
    // DetermineAbortMetric therefore stops the list after a run of refusals rather than after a
    // few scattered over a long backup.
    if (list->spaceAbortCounter != 0)
        list->spaceAbortCounter--;
    if (list->txnType == TL_TYPE_SPACE_MGMT && list->spaceMgmtCallback != nullptr)
        list->spaceMgmtCallback(BACK_EVT_COMMITTED, item, list->sink.callbackData);
    if (raise(list, BACK_EVT_COMMITTED, item) == EVR_STOP) {
        tlAbort(list);
        return EVR_STOP;
    }
    return 0;
}

// Ends a server query stream read with the given reader result: 0 at its
// end (121, or 2 when nothing matched), else the code after draining a
// malformed stream.
int queryEnd(SessionObject* sess, int rc)
{
    if (rc == RC_FINISHED || rc == 2)
        return 0;
    // The rest of a malformed stream is read away, so that the next verb does not take leftover
    // answers for its own.
    if (rc == RC_PROTOCOL_ERROR)
        cuFlushServerStream(sess);
    return rc;
}

// Whether the server holds what an in-doubt item sent (*held 1 yes, 0 no).
// 0, or the code of the query (negative: the session was lost).
int heldByServer(TxnList* list, TxnItem* item, int* held)
{
    *held = 0;
    SessionObject* sess = list->sess;
    const char* node = opts(list)->machineName;
    if (int rc = cuBeginTxn(sess); rc != 0)
        return rc;
    // Static because of their size, and overwritten by each call and each answer. Nothing may keep
    // a pointer into them.
    static char hl[CU_HL_SIZE], ll[CU_LL_SIZE], desc[CU_HL_SIZE];
    int rc = 0;
    if (isArchiveKind(item->kind) || item->kind == TL_KIND_ARCH_DELETE) {
        nfDate low, high;
        dateSetMinusInfinite(&low);
        dateSetPlusInfinite(&high);
        // An archive delete is looked up by object id, so the description must not narrow its
        // query. Other kinds ask for their own description.
        const char* pattern = item->kind == TL_KIND_ARCH_DELETE ? nullptr : item->description;
        rc = cuArchQry(sess, node, item->spec, objTypeOf(item), 0, 0, "", 2, &low, &high, &low, &high, pattern);
        if (rc != 0)
            return rc;
        bool idSeen = false;
        for (;;) {
            u32 fsID = 0;
            attrib a{};
            ServerAttrib s{};
            rc = cuGetArchQryResp(sess, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &s, desc, sizeof desc);
            if (rc != 0)
                break;
            if (item->kind == TL_KIND_ARCH_DELETE) {
                // The loop reads to the end of the stream even after a match, because the
                // remaining answers must be taken from the session before another verb can be
                // sent.
                idSeen = idSeen || s.objId == item->archiveObjId;
            } else if (std::strcmp(desc, item->description != nullptr ? item->description : "") == 0 &&
                       fioCmpAttribs(&item->attr, &a) == ATTRIBS_EQUAL &&
                       dateCmp(&s.insDate, &item->sentServerDate) >= 0) {
                *held = 1;
            }
        }
        // A delete took effect when its object id no longer appears. The value is also set when
        // the stream broke off, but the caller looks at it only after a result of 0.
        if (item->kind == TL_KIND_ARCH_DELETE)
            *held = idSeen ? 0 : 1;
    } else {
        rc = cuBackQry(sess, node, item->spec, objTypeOf(item), 0, 0, "", CU_STATE_ACTIVE, 1, nullptr);
        if (rc != 0)
            return rc;
        bool active = false;
        for (;;) {
            u32 fsID = 0;
            attrib a{};
            ServerAttrib s{};
            rc = cuGetBackQryResp(sess, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &s);
            if (rc != 0)
                break;
            if (s.state != SA_STATE_ACTIVE)
                continue;
            active = true;
            // A rebind sends no new version, so it is recognised by the class of the active one.
            // For the other kinds the active version must have the attributes that were sent.
            if (item->kind == TL_KIND_REBIND ? a.classId == item->newClass
                                             : fioCmpAttribs(&item->attr, &a) == ATTRIBS_EQUAL)
                *held = 1;
        }
        // An expire succeeded when no active version is left, so finding nothing is the good
        // result here.
        if (item->kind == TL_KIND_EXPIRE)
            *held = active ? 0 : 1;
    }
    rc = queryEnd(sess, rc);
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "Txn list: in-doubt kind %u checked with the server: %s (rc=%d).\n",
                 (unsigned)item->kind, *held ? "committed" : "not committed", rc);
    return rc;
}

// Asks on the console for the ENDTXN test flag: the vote and reason to use.
void askEndTxnTest(u8* vote, u8* reason)
{
    const TestFlagEntry& flag = trTestVec[TST_ENDTXN];
    // Runs after the server has ended the transaction, so it changes what the list believes and
    // not what the server did. The list then follows its path for a server abort with the chosen
    // reason.
    if (!flag.on)
        return;
    // A flag value other than 0 is used as the abort reason without asking. With value 0 the
    // console is asked, and anything but a line starting with y leaves vote and reason alone.
    if (flag.value != 0) {
        *vote = CU_VOTE_ABORT;
        *reason = (u8)flag.value;
        return;
    }
    char line[TL_ENDTXN_LINE + 1] = {};
    std::fputs("\nAbort txn? (y/n):", stdout);
    std::fflush(stdout);
    if (std::fgets(line, sizeof line, stdin) == nullptr || (line[0] != 'y' && line[0] != 'Y'))
        return;
    *vote = CU_VOTE_ABORT;
    std::fputs("\n   abortReasonCode:", stdout);
    std::fflush(stdout);
    if (std::fgets(line, sizeof line, stdin) != nullptr)
        *reason = (u8)std::atoi(line);
}

double microsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// One attempt at sending the list. restart: the attempt follows a reopen;
// items already committed or reported stay done, and items in doubt are
// checked with the server first.
int PrivFlush2(TxnList* list, bool restart)
{
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "PrivFlush2(): %u items, %llu bytes queued.\n", (unsigned)list->itemCount,
                 (unsigned long long)list->queuedBytes);
    // Queueing calls may flush an empty list, for instance when the first object alone exceeds the
    // byte limit. Nothing is sent, and pool and destination stay as they are.
    if (list->itemCount == 0)
        return 0;
    SessionObject* sess = list->sess;
    u32 remaining = 0;
    for (u16 i = 0; i < list->itemCount; ++i) {
        TxnItem* item = &list->items[i];
        if (!restart) {
            item->inDoubt = 0;
            item->rc = 0;
        } else if (item->state & TL_DONE) {
            continue; // committed or reported: never sent again
        }
        // After a reopen an item keeps the result of its last send, which
        // says why it fails should it run out of retries.
        item->state = TL_PENDING;
        ++remaining;
    }
    // After a reopen the old transaction is gone with its session. Cleared, the flag makes the
    // first send below begin a new one.
    list->txnOpen = 0;
    if (restart) {
        for (u16 i = 0; i < list->itemCount; ++i) {
            TxnItem* item = &list->items[i];
            if (!item->inDoubt || (item->state & TL_DONE))
                continue;
            int held = 0;
            // Must come before the resend loop: an item the server already holds is committed here
            // and leaves the count, instead of being sent a second time.
            if (int rc = heldByServer(list, item, &held); rc != 0) {
                if (rc < 0)
                    item->retries++; // a check that loses the session costs a send
                return rc;
            }
            item->inDoubt = 0;
            if (held == 1) {
                if (int rc = commitItem(list, item, &remaining); rc != 0)
                    return rc;
            }
        }
    }
    const u32 maxChanged = changingRetries(list);

    // Each pass is at most one transaction. It scans the items from the start, skips those already
    // done, sends pending ones until something ends the transaction, and then handles the vote.
    // Items return for another pass until each is committed, reported as failed or passed over.
    while (remaining != 0) {
        if (Trace[TR_TXN])
            trPrintf(TR_POS, "PrivFlush2(): a transaction pass, %u items left.\n", (unsigned)remaining);
        u8 vote = CU_VOTE_COMMIT, reason = 0;
        bool clientAbort = false;
        int sent = 0;
        u64 passBytes = 0;
        auto start = std::chrono::steady_clock::now();
        kxInitNumberOfConfirmsDone(list->confirm);
        kxStartTxnConfirmTimer(list->confirm);
        if (Trace[TR_CONFIRM])
            trPrintf(TR_POS, "PrivFlush2(): Starting txn Confirm Timer .\n");
        // Index of the item the pass dealt with last. After the end of the transaction it tells
        // which item gets the delayed sent event and, after a client abort, which one takes
        // keptNext.
        int last = -1;
        u32 keptNext = 0;
        u16 i = 0;
        for (; i < list->itemCount; ++i) {
            TxnItem* item = &list->items[i];
            last = i;
            if (Trace[TR_TXN])
                trPrintf(TR_POS, "PrivFlush2(): item %u retries: %d rc: %d state: 0%02o\n", (unsigned)i,
                         (int)item->retries, (int)item->rc, (unsigned)item->state);
            // A failed item carries no TL_PENDING and goes straight to the report step. A done
            // item takes the same way and falls through it without effect, which is how finished
            // items are skipped.
            bool report = !(item->state & TL_PENDING);
            if (!report) {
                if ((item->state & TL_ALONE) && list->txnOpen) {
                    // This item has not been touched, so last must name the one before it, which
                    // is the item the open transaction really sent.
                    last = i - 1;
                    break;
                }
                if (sent > 0) {
                    if (item->state & TL_FIRST)
                        break;
                    // An item sent more than twice already is left out of this transaction and
                    // marked to open one of its own. The scan goes on, so the items behind it are
                    // not held up.
                    if (item->retries > 2) {
                        item->state |= TL_FIRST;
                        continue;
                    }
                }
                // Gives up before another send. With maxRetries 4 a shared static file that
                // changes every time is sent five times; then changedRetries 5 exceeds 4 and it
                // fails. A static file fails after its first changed send, and TL_MAX_RETRIES
                // bounds the other sends of every kind.
                bool changed = item->rc == SD_RC_CHANGED;
                if ((changed && item->serialization == CG_SERIAL_STATIC) ||
                    (changed && (u32)item->changedRetries > maxChanged &&
                     (item->serialization == CG_SERIAL_SHARED_STATIC || item->serialization == 0)) ||
                    item->retries > TL_MAX_RETRIES) {
                    item->state = TL_FAILED;
                    report = true;
                }
            }
            if (!report && list->txnType == TL_TYPE_SPACE_MGMT && list->spaceMgmtCallback != nullptr) {
                int reply = list->spaceMgmtCallback(BACK_EVT_SEND, item, list->sink.callbackData);
                // These four replies end the whole list. Any other reply except EVR_GO_ON fails
                // just this item, with the reply as its result.
                if (reply == 102 || reply == 131 || reply == 810 || reply == 827) {
                    tlAbort(list);
                    return reply;
                }
                if (reply != EVR_GO_ON) {
                    item->rc = reply;
                    item->state = TL_FAILED;
                    report = true;
                }
            }
            if (!report) {
                // The transaction begins with the first item that is really to be sent, so a pass
                // that only reports failures opens none. The timer starts again here, to leave the
                // reporting before it out of the measured time.
                if (!list->txnOpen) {
                    start = std::chrono::steady_clock::now();
                    // The enhanced begin carries the estimate of the whole list, not of what this
                    // pass will manage to send.
                    int rc = list->enhancedBegin ? cuBeginTxnEnhanced(sess, list->queuedBytes) : cuBeginTxn(sess);
                    if (Trace[TR_CONFIRM])
                        trPrintf(TR_POS, "PrivFlush2(): cuBeginTxn(): rc=%d.\n", rc);
                    if (rc > 0) {
                        tlAbort(list);
                        return rc;
                    }
                    list->txnOpen = 1;
                }
                int reply = raise(list, BACK_EVT_SEND, item);
                if (reply == EVR_STOP) {
                    tlAbort(list);
                    return EVR_STOP;
                }
                // The skipped object is reported as failed. The transaction is already open at
                // this point, so the report step ends the pass, and the items behind it go in the
                // next one.
                if (reply == EVR_SKIP_OBJECT) {
                    item->rc = TL_RC_SKIPPED;
                    item->state |= TL_FAILED;
                    report = true;
                } else if (reply != EVR_GO_ON) {
                    // Passed over: neither sent nor reported.
                    item->state = TL_DONE;
                    --remaining;
                    continue;
                }
            }
            if (!report) {
                // Noted before the send, since heldByServer accepts an archived copy as this one
                // only if it was inserted at this date or later.
                item->sentServerDate = sess->sessGetDate(sess, SESS_SERVER_DATE);
                item->rc = sendIt(list, item);
                if (item->rc == EVR_STOP) {
                    tlAbort(list);
                    return EVR_STOP;
                }
                item->state |= TL_SENT;
                // A changed file is acceptable at once with dynamic serialization. With static it
                // is marked failed here; the mark survives the client's abort, and the next pass
                // reports it without sending it again.
                if (item->rc == SD_RC_CHANGED) {
                    if (item->serialization == TL_SERIAL_DYNAMIC)
                        item->rc = 0;
                    else if (item->serialization == CG_SERIAL_STATIC)
                        item->state |= TL_FAILED;
                }
                // Changed sends have their own counter, limited by the user's option. retries
                // counts every other send, also a good one, so an item whose transactions the
                // server keeps aborting gives up in the end too.
                if (item->rc == SD_RC_CHANGED)
                    item->changedRetries++;
                else
                    item->retries++;
                // Shared dynamic tries for a stable copy first and then takes what it has. With
                // maxRetries 4 the fifth changed send is accepted and goes on to the commit like a
                // clean one.
                if (item->rc == SD_RC_CHANGED && (u32)item->changedRetries > maxChanged &&
                    item->serialization == CG_SERIAL_SHARED_DYNAMIC)
                    item->rc = 0;
                ++sent;
                passBytes += item->bytesSent;
                // For a list of one item, or an item sent alone, the event waits until the server
                // has voted, so that it can carry the final result. A failed send is reported
                // right away.
                if (item->rc != 0 || (list->itemCount > 1 && !(item->state & TL_ALONE))) {
                    if (raise(list, BACK_EVT_SENT, item) == EVR_STOP) {
                        tlAbort(list);
                        return EVR_STOP;
                    }
                }
                if (item->rc != 0) {
                    if (Trace[TR_TXN])
                        trPrintf(TR_POS, "PrivFlush2(): the send failed, rc=%d.\n", (int)item->rc);
                    if (list->txnType == TL_TYPE_SPACE_MGMT && list->spaceMgmtCallback != nullptr)
                        list->spaceMgmtCallback(BACK_EVT_FAILED, item, list->sink.callbackData);
                    int stop = 0;
                    keptNext = findNextState(item, &stop);
                    // Leaves the vote at commit, so the objects sent before this one are kept. The
                    // item itself goes back to pending after the commit and is sent again.
                    if (item->rc == TL_RC_DECLINED)
                        break;
                    vote = CU_VOTE_ABORT;
                    reason = TL_REASON_CLIENT;
                    clientAbort = true;
                    // Returns with the transaction still marked open. For a positive code the
                    // caller's tlAbort ends it with an abort vote; for a negative one PrivFlush
                    // drops the flag, reopens the session and starts again.
                    if (stop != 0) {
                        if (Trace[TR_TXN])
                            trPrintf(TR_POS, "PrivFlush2(): stop code %d.\n", stop);
                        return stop;
                    }
                    break;
                }
                continue;
            }
            // Report step.
            if (item->state & TL_FAILED) {
                if (raise(list, BACK_EVT_FAILED, item) == EVR_STOP) {
                    tlAbort(list);
                    return EVR_STOP;
                }
                if (Trace[TR_TXN])
                    trPrintf(TR_POS, "PrivFlush2(): kind %u failed, rc=%d.\n", (unsigned)item->kind, (int)item->rc);
                item->state = TL_DONE;
                --remaining;
                // A failure reported inside an open transaction ends the pass. What was sent
                // before it is put to the vote, and the remaining items follow in the next pass.
                if (list->txnOpen)
                    break;
            }
        }
        if (i == list->itemCount)
            last = list->itemCount - 1;
        if (Trace[TR_CONFIRM])
            trPrintf(TR_POS, "PrivFlush2(): Number of CuConfirms issued this txn: %ld\n",
                     (long)kxGetNumberOfConfirmsDone(list->confirm));
        if (Trace[TR_TXN])
            trPrintf(TR_POS, "PrivFlush2(): transaction open %u, %d sent.\n", (unsigned)list->txnOpen, sent);
        // Nothing was sent, so there is nothing to vote on. The reported items have already been
        // taken off remaining, and the loop ends when none are left.
        if (!list->txnOpen)
            continue;

        if (Trace[TR_TXN])
            trPrintf(TR_POS, "PrivFlush2(): EndTxn vote %u reason %u.\n", (unsigned)vote, (unsigned)reason);
        // Cleared before the verb goes out, so that a tlAbort after any of the returns below does
        // not end the same transaction twice.
        list->txnOpen = 0;
        // cuEndTxn writes the server's answer over vote and reason. The vote the client sent is
        // needed afterwards to tell whether a lost answer leaves the outcome in doubt.
        const u8 voteSent = vote;
        int rc = cuEndTxn(sess, &vote, &reason);
        if (Trace[TR_CONFIRM]) {
            trPrintf(TR_POS, "PrivFlush2(): cuEndTxn(): rc=%d .\n", rc);
            trPrintf(TR_POS, "PrivFlush2(): Number of cuConfirms this txn: %d .\n",
                     (int)kxGetNumberOfConfirmsDone(list->confirm));
        }
        if (rc != 0) {
            // After a commit vote the outcome is unknown: what was sent is
            // checked with the server before it goes again.
            for (u16 k = 0; k < list->itemCount; ++k) {
                TxnItem* item = &list->items[k];
                if (item->state & TL_SENT) {
                    if (list->txnType == TL_TYPE_SPACE_MGMT && list->spaceMgmtCallback != nullptr)
                        list->spaceMgmtCallback(BACK_EVT_FAILED, item, list->sink.callbackData);
                    // After an abort vote nothing can have been committed, so the items may simply
                    // be sent again. After a commit vote heldByServer must settle it first.
                    item->inDoubt = voteSent == CU_VOTE_COMMIT ? 1 : 0;
                    if (item->rc == 0)
                        item->rc = rc; // why it fails should it run out of retries
                }
            }
            if (Trace[TR_TXN])
                trPrintf(TR_POS, "PrivFlush2(): EndTxn failed, rc=%d.\n", rc);
            return rc;
        }
        askEndTxnTest(&vote, &reason);
        double us = microsSince(start);
        if (Trace[TR_TXN])
            trPrintf(TR_POS, "PrivFlush2(): server vote %u reason %u.\n", (unsigned)vote, (unsigned)reason);
        list->progress = BackProgressBlock{};
        list->progress.phase = BACK_PHASE_TXN_ENDED;
        // The record holds the byte count in two 32-bit halves: 5,000,000,000 bytes are sent as
        // high 1 and low 705,032,704.
        list->progress.bytesLow = (u32)passBytes;
        list->progress.bytesHigh = (u32)(passBytes >> 32);
        list->progress.microseconds = us;
        if (raise(list, BACK_EVT_PROGRESS, &list->progress) == EVR_STOP) {
            tlAbort(list);
            return EVR_STOP;
        }
        if (last >= 0) {
            TxnItem* lastItem = &list->items[last];
            // Delivers the sent event that was held back above. An item whose send failed, or that
            // was not sent in this transaction, has either had its event or gets none here.
            if ((list->itemCount == 1 || (lastItem->state & TL_ALONE)) && lastItem->rc == 0 &&
                (lastItem->state & TL_SENT)) {
                lastItem->rc = vote == CU_VOTE_COMMIT ? 0 : TL_RC_DECLINED;
                if (raise(list, BACK_EVT_SENT, lastItem) == EVR_STOP) {
                    tlAbort(list);
                    return EVR_STOP;
                }
            }
        }
        // The item that failed takes the state found by findNextState, unless it is already marked
        // failed. The others lose TL_SENT but stay pending. If items 0 to 2 were sent and item 2
        // had changed, the next pass sends 0 and 1 again and stops before item 2, which then opens
        // the third transaction.
        if (clientAbort) {
            if (last >= 0 && !(list->items[last].state & TL_FAILED))
                list->items[last].state = keptNext;
            for (u16 k = 0; k < list->itemCount; ++k)
                list->items[k].state &= ~TL_SENT;
        } else if (vote == CU_VOTE_COMMIT) {
            for (u16 k = 0; k < list->itemCount; ++k) {
                TxnItem* item = &list->items[k];
                if (!(item->state & TL_SENT))
                    continue;
                if (item->rc == TL_RC_DECLINED) {
                    // The server committed what it had; this send was cut.
                    item->state = TL_PENDING;
                    continue;
                }
                if (int r = commitItem(list, item, &remaining); r != 0)
                    return r;
            }
        } else {
            // Set before the loop because findAbortState reads it for reason 9. Clearing
            // mediaWaitAsked makes each server abort raise the mount question or notice anew, once
            // for all its items.
            list->resendAlone = list->notSpaceMgmtClient == 0 ? 1 : 0;
            list->mediaWaitAsked = 0;
            for (u16 k = 0; k < list->itemCount; ++k) {
                TxnItem* item = &list->items[k];
                if (!(item->state & TL_SENT))
                    continue;
                if (list->txnType == TL_TYPE_SPACE_MGMT && list->spaceMgmtCallback != nullptr)
                    list->spaceMgmtCallback(BACK_EVT_FAILED, item, list->sink.callbackData);
                int stop = 0;
                item->state = findAbortState(list, item, reason, sent, &stop);
                if (stop != 0) {
                    if (Trace[TR_TXN])
                        trPrintf(TR_POS, "PrivFlush2(): stop code %d after the server's abort.\n", stop);
                    return stop;
                }
            }
        }
    }
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "PrivFlush2(): the list is sent.\n");
    // Names, descriptions and the destination all lie in this pool and end with it. tlInit then
    // makes a fresh pool and sets the counts to 0, so the list can be filled again at once.
    if (list->pool >= 0)
        mpDestroy(list->pool);
    list->pool = -1;
    return tlInit(list);
}

int PrivFlush(TxnList* list)
{
    // A negative code means the session was lost. The loop reopens it and repeats the attempt with
    // restart set, until the list is sent, the code is no longer negative, or the reopen itself
    // gives a final code.
    int first = PrivFlush2(list, false);
    int rc = first;
    while (rc < 0) {
        list->txnOpen = 0;
        int r = ReopenSess(list->sess, tlHandleReopenCallBack, &list->sink);
        rc = r == 0 ? PrivFlush2(list, true) : r;
    }
    // When the session is not to be reopened, the caller gets the code of the first loss, which
    // says what went wrong, rather than the refusal to reconnect.
    if (rc == TL_RC_NO_REOPEN) {
        tlAbort(list);
        return first;
    }
    return rc;
}

void traceStatistics(TxnList* list)
{
    if (!Trace[TR_TXN] || list->objectsCommitted == 0)
        return;
    trPrintf(TR_POS, "Txn list statistics: largest %llu, smallest %llu, raw %llu, sent %llu bytes, %u objects.\n",
             (unsigned long long)list->largestObject, (unsigned long long)list->smallestObject,
             (unsigned long long)list->rawBytes, (unsigned long long)list->bytesSent,
             (unsigned)list->objectsCommitted);
    if (list->objectsCommitted > 1)
        trPrintf(TR_POS, "Txn list statistics: %llu bytes per object.\n",
                 (unsigned long long)(list->bytesSent / list->objectsCommitted));
    // Above 100 raw bytes the inner division cannot give 0. With 1,000 raw and 400 sent bytes it
    // is 400 / 10 = 40, so 60% was saved. The sum is signed because data that grew gives a
    // negative saving.
    if (list->rawBytes > 100)
        trPrintf(TR_POS, "Txn list statistics: compression saved %lld%%.\n",
                 (long long)(100 - (long long)(list->bytesSent / (list->rawBytes / 100))));
    trPrintf(TR_POS, "Txn list statistics: space-abort counter %u.\n", (unsigned)list->spaceAbortCounter);
}

void clearStatistics(TxnList* list)
{
    list->largestObject = 0;
    // Starts high so that the first committed object below this size becomes the smallest.
    list->smallestObject = 0x7FFFFFFF;
    list->bytesSent = 0;
    list->rawBytes = 0;
    list->objectsCommitted = 0;
    list->spaceAbortCounter = 0;
}

} // namespace

// ---- Life ----

TxnList* tlNewTransaction(SessionObject* sess, BackupEventCallback callback, u32 sparseTree, void* callbackData)
{
    if (sess == nullptr)
        return nullptr;
    // The zeroed block has neither an item array nor a pool yet. tlInitialzeEx and tlInit must
    // follow before the first object is queued.
    auto* list = static_cast<TxnList*>(BVT_CALLOC(1, sizeof(TxnList)));
    if (list == nullptr)
        return nullptr;
    list->sess = sess;
    list->sink = BackupEventSink{callback, callbackData};
    list->txnType = TL_TYPE_INCREMENTAL;
    // Pool handles from 0 up are valid, so the zero from the allocation would look like a real
    // pool. -1 marks that there is none.
    list->pool = -1;
    list->sparsePool = -1;
    list->smallestObject = 0x7FFFFFFF;
    optionBlock* o = sess->sessGetOptions(sess);
    u32 compression = o != nullptr ? o->compression : 0;
    list->compressState = compressStateFor(sess, compression);
    list->compressAlways = o != nullptr ? o->compressal : 0;
    list->sparseTree = sparseTree;
    list->mediaWaitMode = (o != nullptr && o->tapePrompt) ? TL_MEDIA_ASK : TL_MEDIA_WAIT;
    // Without this server function the begin stays plain, the server timeout is 0, and
    // notSpaceMgmtClient stays 0, so objects caught in a mount abort are sent again one by one.
    if (sess->sessTestFuncMap(sess, TL_FUNC_ENHANCED)) {
        list->notSpaceMgmtClient = optAccessClientType() != TL_SPACE_MGMT_CLIENT ? 1 : 0;
        list->enhancedBegin = 1;
        list->serverTimeout = sess->sessGetUint32(sess, SESS_SERVER_COMM_TIMEOUT);
    }
    // Must come after the function test above, which fills in the server timeout the confirm
    // settings are made from.
    list->confirm =
        kxCreateConfirmSettings(compression, list->serverTimeout, sess->sessGetBool(sess, SESS_EXTENDED_VERBS));
    kxSetupConfirmThresholds(list->confirm);
    list->nameCache = new_idObject();
    return list;
}

int tlInitialzeEx(TxnList* list, u64 byteLimit, u16 maxItems, u8 verbose)
{
    if (list == nullptr)
        return RC_INVALID_PARM;
    list->byteLimit = byteLimit;
    // At least one slot, since with maxItems 0 no object would ever fit and fillItem would refuse
    // each one.
    list->maxItems = maxItems != 0 ? maxItems : 1;
    list->verbose = verbose;
    // The old array goes with whatever it holds while itemCount stays as it is, so call this only
    // when nothing is queued.
    BVT_FREE(list->items);
    list->items = static_cast<TxnItem*>(BVT_CALLOC(list->maxItems, sizeof(TxnItem)));
    return list->items != nullptr ? 0 : RC_NO_MEMORY;
}

int tlInit(TxnList* list)
{
    if (list == nullptr)
        return RC_INVALID_PARM;
    // Destroying the pool frees all copies of the queued items at once. destination and
    // spaceMgmtFs pointed into it as well, which is why they are set to null below. Item array,
    // sparse trees and statistics are kept.
    if (list->pool >= 0)
        mpDestroy(list->pool);
    list->pool = mpCreate(TL_POOL_BLOCK);
    list->itemCount = 0;
    list->renameCount = 0;
    list->queuedBytes = 0;
    list->destination = nullptr;
    list->spaceMgmtFs = nullptr;
    list->txnOpen = 0;
    return list->pool >= 0 ? 0 : RC_NO_MEMORY;
}

void tlDeleteTransaction(TxnList* list)
{
    if (list == nullptr)
        return;
    // Nothing is flushed and no transaction is ended here: items still queued are dropped without
    // an event. Call tlEnd or tlAbort first if their fate matters.
    destroySparseTrees(list);
    if (list->pool >= 0)
        mpDestroy(list->pool);
    BVT_FREE(list->items);
    kxDestroyConfirmSettings(list->confirm);
    delete_idObject(list->nameCache);
    BVT_FREE(list);
}

void tlSetTxnType(TxnList* list, u8 type)
{
    if (list != nullptr)
        list->txnType = type;
}

void tlSetSparseTree(TxnList* list, u32 on)
{
    if (list != nullptr)
        list->sparseTree = on;
}

void tlSetCompressStates(TxnList* list, u8 compressionOption, u32 compressAlways)
{
    if (list == nullptr)
        return;
    // Affects objects queued from now on, as each item took its compression state when it was
    // queued. compressAlways is read at the send and so also covers items already waiting.
    list->compressState = compressStateFor(list->sess, compressionOption);
    list->compressAlways = compressAlways;
}

idObject* tlGetIdObject(TxnList* list) { return list != nullptr ? list->nameCache : nullptr; }

SessionObject* tlGetSessP(TxnList* list) { return list != nullptr ? list->sess : nullptr; }

u32* tlGetbmLL(TxnList* list) { return list != nullptr ? &list->spareWord : nullptr; }

int tlDestroyMP(TxnList* list)
{
    if (list != nullptr && list->pool >= 0) {
        // Frees the names of the queued items too. Nothing can be queued until tlInit has made a
        // new pool.
        mpDestroy(list->pool);
        list->pool = -1;
    }
    return 0;
}

int tlRegMigrCB(TxnList* list, BackupEventCallback callback)
{
    // Set the transaction type first: for any type but space management the callback is ignored
    // and the result is still 0. tlEnd and tlAbort drop the callback, so it must be registered
    // again afterwards.
    if (list == nullptr || list->pool < 0)
        return RC_NO_MEMORY;
    if (list->txnType == TL_TYPE_SPACE_MGMT)
        list->spaceMgmtCallback = callback;
    return 0;
}

// ---- Queueing ----

int tlBackObj(TxnList* list, u32 kind, FileSpec* spec, attrib* attr) { return queueBackup(list, kind, spec, attr, 0); }

int tlBackUpdAttr(TxnList* list, u32 kind, FileSpec* spec, attrib* attr, u32 value)
{
    if (list == nullptr)
        return RC_INVALID_PARM;
    u16 renames = list->renameCount;
    int rc = queueBackup(list, kind, spec, attr, value);
    // queueBackup counts renames for incremental lists alone. This adds them for the remaining
    // types except selective, so CheckTxnListCount sees them too.
    if (rc == 0 && list->txnType != TL_TYPE_SELECTIVE && list->txnType != TL_TYPE_INCREMENTAL &&
        list->renameCount == renames && spec->doRename == 1)
        list->renameCount++;
    return rc;
}

int tlArchFile(TxnList* list, u32 kind, FileSpec* spec, attrib* attr, const char* description)
{
    if (list == nullptr || spec == nullptr || attr == nullptr)
        return RC_INVALID_PARM;
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "tlArchFile(): kind %u '%s' '%s' '%s', %u queued.\n", (unsigned)kind, spec->fs ? spec->fs : "",
                 spec->hl ? spec->hl : "", spec->ll ? spec->ll : "", (unsigned)list->itemCount);
    if (list->sparseTree) {
        if (int rc = sparseStep(list, kind, spec, nullptr, TL_SPARSE_ARCHIVE, description); rc != 0)
            return rc;
        // With sparse trees the step above has already dealt with the directory itself and queued
        // it if the server lacked it. Queueing it here again would send it twice, except in the
        // one name space that wants it.
        if (kind == TL_KIND_ARCH_DIR && spec->nameSpace != TL_NS_KEEP_ARCH_DIR)
            return 0;
    }
    u64 estimate = fioApproxSize(attr);
    const ArchiveCopyGroup* group = archiveGroup(attr);
    bool destinationChanges = estimate != 0 && list->destination != nullptr && group != nullptr &&
                              group->destination != nullptr &&
                              std::strcmp(group->destination, list->destination) != 0;
    if (list->queuedBytes + estimate > list->byteLimit || CheckTxnListCount(list, spec) || destinationChanges) {
        if (int rc = flushBeforeQueue(list); rc != 0)
            return rc;
    }
    list->queuedBytes += estimate;
    TxnItem* item = fillItem(list, kind, spec, attr, description);
    if (item == nullptr)
        return fillFailed(list);
    if (attr->copyGroupId == 0) {
        if (Trace[TR_TXN])
            trPrintf(TR_POS, "tlArchFile(): no archive copy group.\n");
        return refuse(list, item, TL_RC_NO_ARCHIVE_GROUP);
    }
    list->itemCount++;
    if (estimate != 0 && group != nullptr)
        return recordDestination(list, group->destination);
    return 0;
}

namespace {

// tlArchDel and tlBackRebind: a flush when the list is full, then one item
// without data.
TxnItem* queuePlain(TxnList* list, u32 kind, FileSpec* spec, attrib* attr, int* rc)
{
    *rc = 0;
    // These items carry no data, so they add nothing to queuedBytes and do not touch the
    // destination. The flush comes before the slot is filled, so the returned item stays valid for
    // the caller to complete.
    if (list->queuedBytes > list->byteLimit || CheckTxnListCount(list, spec)) {
        if ((*rc = flushBeforeQueue(list)) != 0)
            return nullptr;
    }
    TxnItem* item = fillItem(list, kind, spec, attr, nullptr);
    if (item == nullptr) {
        *rc = fillFailed(list);
        return nullptr;
    }
    list->itemCount++;
    return item;
}

} // namespace

int tlArchDel(TxnList* list, FileSpec* spec, attrib* attr, u64 archiveObjectId)
{
    if (list == nullptr || spec == nullptr || attr == nullptr)
        return RC_INVALID_PARM;
    int rc = 0;
    if (TxnItem* item = queuePlain(list, TL_KIND_ARCH_DELETE, spec, attr, &rc))
        item->archiveObjId = archiveObjectId;
    return rc;
}

int tlBackRebind(TxnList* list, FileSpec* spec, attrib* attr, u32 newClass)
{
    if (list == nullptr || spec == nullptr || attr == nullptr)
        return RC_INVALID_PARM;
    int rc = 0;
    if (TxnItem* item = queuePlain(list, TL_KIND_REBIND, spec, attr, &rc)) {
        item->newClass = newClass;
        if (spec->doRename == 1)
            list->renameCount++;
    }
    return rc;
}

int tlMigrObj(TxnList* list, u32 kind, FileSpec* spec, attrib* attr, u32 value, u32* rcOut)
{
    if (list == nullptr || spec == nullptr || attr == nullptr)
        return RC_INVALID_PARM;
    if (list->spaceMgmtFs == nullptr && list->pool >= 0 && spec->fs != nullptr)
        list->spaceMgmtFs = mpStrDup(list->pool, spec->fs);
    int rc = queueBackup(list, kind, spec, attr, value);
    // The same code is given twice, as result and through rcOut. When a parameter is null the call
    // returns earlier and rcOut keeps its old value.
    if (rcOut != nullptr)
        *rcOut = (u32)rc;
    return rc;
}

int tlMigrDel(TxnList* list, FileSpec* spec, attrib* attr)
{
    if (list == nullptr || spec == nullptr || attr == nullptr)
        return RC_INVALID_PARM;
    int rc = 0;
    queuePlain(list, TL_KIND_SPACE_MGMT_DELETE, spec, attr, &rc);
    return rc;
}

// ---- Flushing ----

int tlFlush(TxnList* list)
{
    if (list == nullptr)
        return RC_INVALID_PARM;
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "tlFlush(): %u items.\n", (unsigned)list->itemCount);
    // A good flush leaves the list ready for more objects. The statistics are traced but not
    // cleared, so they add up over all flushes until tlEnd or tlAbort.
    int rc = flushOrAbandon(list, "tlFlush()");
    if (rc != 0)
        return rc;
    traceStatistics(list);
    return 0;
}

int tlEnd(TxnList* list)
{
    if (list == nullptr)
        return RC_INVALID_PARM;
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "tlEnd(): %u items.\n", (unsigned)list->itemCount);
    destroySparseTrees(list);
    int rc = PrivFlush(list);
    // An object that failed for lack of space in any flush since the last end makes the whole list
    // end with that code, even if everything else was committed.
    if (list->endResult == TL_RC_NO_SPACE)
        rc = TL_RC_NO_SPACE;
    if (list->pool >= 0)
        mpDestroy(list->pool);
    // After the end the list has no pool, so tlInit must run before it is used again. Item array,
    // confirm settings and name cache are kept.
    list->pool = -1;
    if (rc != 0) {
        tlAbort(list);
        if (Trace[TR_TXN])
            trPrintf(TR_POS, "tlEnd(): failed, rc=%d.\n", rc);
        abandonEvent(list, rc);
        return rc;
    }
    traceStatistics(list);
    clearStatistics(list);
    list->itemCount = 0;
    list->renameCount = 0;
    list->queuedBytes = 0;
    list->endResult = 0;
    list->spaceMgmtCallback = nullptr;
    return 0;
}

void tlAbort(TxnList* list)
{
    if (list == nullptr)
        return;
    if (Trace[TR_TXN])
        trPrintf(TR_POS, "tlAbort(): %u items abandoned.\n", (unsigned)list->itemCount);
    destroySparseTrees(list);
    // The callback gets the items while their names still exist, so this must come before the pool
    // is destroyed.
    if (list->txnType == TL_TYPE_SPACE_MGMT && list->spaceMgmtCallback != nullptr)
        for (u16 i = 0; i < list->itemCount; ++i)
            list->spaceMgmtCallback(BACK_EVT_FAILED, &list->items[i], list->sink.callbackData);
    if (list->pool >= 0)
        mpDestroy(list->pool);
    list->pool = -1;
    list->itemCount = 0;
    list->renameCount = 0;
    list->queuedBytes = 0;
    list->destination = nullptr;
    list->spaceMgmtFs = nullptr;
    clearStatistics(list);
    list->endResult = 0;
    list->spaceMgmtCallback = nullptr;
    // Ends the transaction with the client's abort vote, so the server keeps nothing of it. A
    // failure of the verb is traced but not returned. With the flag cleared a repeated tlAbort
    // sends no second verb.
    if (list->txnOpen) {
        u8 vote = CU_VOTE_ABORT, reason = TL_REASON_CLIENT;
        int rc = cuEndTxn(list->sess, &vote, &reason);
        if (Trace[TR_CONFIRM]) {
            trPrintf(TR_POS, "tlAbort(): cuEndTxn(): rc=%d .\n", rc);
            trPrintf(TR_POS, "tlAbort(): Number of cuConfirms this txn: %d .\n",
                     (int)kxGetNumberOfConfirmsDone(list->confirm));
        }
        if (rc != 0 && (Trace[TR_TXN] || Trace[TR_GENERAL]))
            trPrintf(TR_POS, "tlAbort(): EndTxn failed, rc=%d.\n", rc);
        list->txnOpen = 0;
    }
}

// ---- Sparse-tree step ----

int tlSolveSparseTree(TxnList* list, SessionObject* sess, FileSpec* spec, u8 cls, const char* description)
{
    if (!list->sparseTree)
        return 0;
    // The copy is renamed for each directory of the walk, so the caller's spec keeps the object's
    // own name.
    FileSpec* copy = fmCopyFileSpec(spec);
    DirTree* tree = copy != nullptr ? sparseTreeOf(list, spec) : nullptr;
    if (tree == nullptr) {
        destroySparseTrees(list);
        return RC_NO_MEMORY;
    }
    const u32 function = cls == TL_SPARSE_ARCHIVE ? 3 : 0;
    const char* fs = spec->fs != nullptr ? spec->fs : "";
    // The buffer holds the file-space name followed by the directory, and dir points just behind
    // the name. Writing through dir thus also yields the full path for the trace. The terminator
    // is copied so that dir starts empty.
    size_t pos = std::strlen(fs);
    if (pos + 1 >= sizeof g_sparsePath)
        return FIO_RC_PATH_TOO_LONG;
    std::memcpy(g_sparsePath, fs, pos + 1);
    char* dir = g_sparsePath + pos;
    const char* objectPath = spec->hl != nullptr ? spec->hl : "";
    for (;;) {
        // Each round asks the tree for a directory of the object's path it does not know yet. The
        // round then enters that directory, so the next call finds another one, and the loop ends
        // when none is missing.
        int rc = dtFindMissingDir(tree, objectPath, dir, sizeof g_sparsePath - pos);
        if (rc == 0)
            break;
        if (rc != DT_RC_MISSING_DIR)
            return rc == RC_INVALID_PARM ? FIO_RC_PATH_TOO_LONG : rc;
        if (fmSetPathName(copy, dir) != 0 || fmSetFileName(copy, "") != 0)
            return RC_NO_MEMORY;
        attrib attrs{};
        // A directory that cannot be read ends the step without an error, so the object itself is
        // still queued.
        if (fioGetAttrib(copy, &attrs, 1) != 0)
            return 0;
        pbDirBind(sess->sessGetPolicy(sess), &attrs, function);
        // Entered whether or not the server turns out to have it. Each directory therefore costs
        // at most one query as long as the tree lives.
        rc = dtInsDir(tree, dir, &attrs, nullptr);
        if (rc == DT_RC_NO_MEMORY) {
            destroySparseTrees(list);
            return RC_NO_MEMORY;
        }
        if (rc != 0 && rc != DT_RC_HAS_ATTRIB)
            return rc;
        if (Trace[TR_DIROPS])
            trPrintf(TR_POS, "tlSolveSparseTree(): directory '%s' added to the sparse tree.\n", g_sparsePath);
        // Splits at the last delimiter, which stays with the name: "/home/data" gives parent
        // "/home" and name "/data", and "/data" gives an empty parent. Without a delimiter the
        // whole text is the name.
        char* cut = std::strrchr(dir, copy->dirDelimiter != 0 ? copy->dirDelimiter : '/');
        if (cut == nullptr)
            cut = dir;
        size_t nameLen = std::strlen(cut);
        if (nameLen + 1 > sizeof g_sparseName)
            return FIO_RC_PATH_TOO_LONG;
        std::memcpy(g_sparseName, cut, nameLen + 1);
        std::string parent(dir, (size_t)(cut - dir));
        if (fmSetPathName(copy, parent.c_str()) != 0 || fmSetFileName(copy, g_sparseName) != 0)
            return RC_NO_MEMORY;
        // 2 means that the server lacks the directory. It is the starting value because an archive
        // on a server without the query function is not asked at all, and the directory is then
        // always queued.
        int found = 2;
        if (cls == TL_SPARSE_BACKUP || sess->sessTestFuncMap(sess, TL_FUNC_ARCHIVE_DIR_QUERY)) {
            attrib serverAttrs{};
            ServerAttrib sattr{};
            found = hlQryOneObj(sess, cls, copy, 1, opts(list)->machineName, gStrOSAnyMatch, 1, &serverAttrs,
                                &sattr, description);
            static const nfDate zeroDate{};
            if (found == 0 && std::memcmp(&sattr.insDate, &zeroDate, sizeof zeroDate) == 0)
                found = 2; // nothing came back: the server lacks it
            if (found != 0 && found != 2) {
                if (found == RC_NO_MEMORY)
                    destroySparseTrees(list);
                return found;
            }
        }
        if (found == 2) {
            // Parent and name are set again, so that the directory is queued under the right name
            // whatever the query left in the copy.
            if (fmSetPathName(copy, parent.c_str()) != 0 || fmSetFileName(copy, g_sparseName) != 0)
                return RC_NO_MEMORY;
            // Switched off while the directory is queued. Otherwise the queueing call would start
            // this step again, and tlArchFile would return without queueing an archived directory.
            // It is switched on again before the result is tested, so a failure does not leave it
            // off.
            list->sparseTree = 0;
            baRaiseExamined(&list->sink, copy, &attrs);
            rc = cls == TL_SPARSE_BACKUP ? tlBackObj(list, TL_KIND_DIR, copy, &attrs)
                                         : tlArchFile(list, TL_KIND_ARCH_DIR, copy, &attrs, description);
            list->sparseTree = 1;
            // A failed queueing has already run tlAbort, which destroys the trees. The loop must
            // not go on, because tree would then point to freed memory.
            if (rc != 0)
                return rc;
            if (Trace[TR_DIROPS])
                trPrintf(TR_POS, "tlSolveSparseTree(): directory '%s' queued.\n", g_sparsePath);
        }
    }
    return 0;
}
