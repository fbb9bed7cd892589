// The incremental comparison and object dispatch: one directory level's
// local list walked against the server's entries of the same level in the
// directory tree, a decision per name (send, update the attributes, rebind,
// expire, or nothing) and the object kind it becomes in the transaction
// list. Selective backup, archive and the incremental by date walk the local
// list alone. See engine/backup.h.
#include <cstring>
#include <string>

#include "engine/backup.h"
#include "engine/dirtree.h"
#include "engine/txnlist.h"
#include "filesys/fiodir.h"
#include "filesys/fmfspec.h"
#include "protocol/cuobj.h"
#include "protocol/cuqry.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/policy.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/hooks.h"
#include "runtime/idcache.h"
#include "runtime/mempool.h"
#include "runtime/optblock.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// Server function bit: the server checks the owner of directories itself.
constexpr u8 BA_FUNC_OWNER_CHECK = 6;
// Kind bits of entries of the AFS/DFS mount kind.
constexpr u16 BA_TYPE_FOREIGN_MOUNT = 0x28;
// Kind bits of an object the listing could not resolve.
constexpr u16 BA_TYPE_UNRESOLVED = 0x30;
// Name spaces whose objects are always sent again when both sides have them.
constexpr u32 BA_NS_ALWAYS_A = 6, BA_NS_ALWAYS_B = 8, BA_NS_ALWAYS_C = 9;
// Result code of the event-66 record of an object the selective walk passes over.
constexpr i32 BA_RC_NOT_ELIGIBLE = 118;
// A queue result that passes silently (a lost session handled by the list).
constexpr int BA_RC_QUIET = 814;
// Pool of a directory's server list (32 KB blocks).
constexpr i32 BA_DIR_POOL_KB = 32;

// boundClass is an untyped pointer in the attributes. This cast is valid while whoever filled them
// stored a MgmtClass there, or null for no class.
MgmtClass* classOf(const attrib* a) { return static_cast<MgmtClass*>(a->boundClass); }
// Gives null both when no class is bound and when the bound class has no backup copy group.
// Callers treat the two cases alike: such an object is not sent for backup.
BackupCopyGroup* backupGroupOf(const attrib* a)
{
    MgmtClass* mc = classOf(a);
    return mc != nullptr ? mc->backupGroup : nullptr;
}
PolicyObject* policyOf(BackupObj* obj) { return obj->sess->sessGetPolicy(obj->sess); }
const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

// The spec's directory part joined with its name.
std::string joined(const FileSpec* s) { return std::string(orEmpty(s->hl)) + orEmpty(s->ll); }

bool traced(int cls) { return Trace[cls] != 0; }

} // namespace

// Matches one name against the object's pattern, giving 0 when either is missing. With caseFlag 0
// the upper-cased copy of the name is compared and the pattern is used as it stands, so the
// pattern has to be in upper case already for a caseless match.
int IsMatch(BackupObj* obj, const char* name, int caseFlag)
{
    if (obj->pattern == nullptr || name == nullptr)
        return 0;
    std::string text(name);
    if (caseFlag == 0)
        for (char& c : text)
            c = (char)std::toupper((unsigned char)c);
    return Match(text.data(), (u32)text.size(), obj->pattern, obj->patternLength);
}

// Chooses the transaction list kind from the class and kind bits of the local type and queues the
// object. A result of 0 does not prove that something was queued, since a directory passed over by
// the owner check gives 0 too. BA_RC_NOTHING_QUEUED is no failure, and ProcList turns it into 0.
int BackupObjToServer(BackupObj* obj, FileSpec* spec, attrib* serverAttr, attrib* localAttr)
{
    (void)serverAttr;
    SessionObject* sess = obj->sess;
    const u16 type = localAttr->type;
    const u16 cls = type & ATTRIB_TYPE_CLASS_MASK;
    const u16 kind = type & ATTRIB_TYPE_KIND_MASK;
    const char* owner = sess->sessGetString(sess, SESS_OWNER);
    // When the session has an owner name and the server does not do this check, a directory is
    // sent only if its user id resolves to that same name. An id that cannot be resolved counts as
    // another owner. Files, symbolic links and foreign mounts skip the test.
    if (!sess->sessTestFuncMap(sess, BA_FUNC_OWNER_CHECK) && owner != nullptr && owner[0] != '\0' &&
        kind == ATTRIB_TYPE_DIR && cls != ATTRIB_TYPE_SYMLINK && cls != BA_TYPE_FOREIGN_MOUNT) {
        char name[ID_NAME_SIZE] = {};
        idObject* ids = tlGetIdObject(obj->txnList);
        if (ids == nullptr || ids->idObjGetName(ids, localAttr->uid, name, sizeof name, ID_KIND_USER) != 0 ||
            std::strcmp(name, owner) != 0)
            return 0;
    }
    switch (cls) {
    case ATTRIB_TYPE_ORDINARY:
        if (kind == ATTRIB_TYPE_FILE || kind == ATTRIB_TYPE_SPECIAL)
            return tlBackObj(obj->txnList, TL_KIND_FILE, spec, localAttr);
        if (kind == ATTRIB_TYPE_DIR)
            return tlBackObj(obj->txnList, TL_KIND_DIR, spec, localAttr);
        break;
    case ATTRIB_TYPE_SYMLINK:
        return tlBackObj(obj->txnList, TL_KIND_SYMLINK, spec, localAttr);
    case BA_TYPE_FOREIGN_MOUNT:
        return tlBackObj(obj->txnList, TL_KIND_MOUNT_POINT, spec, localAttr);
    case ATTRIB_TYPE_LOCAL_MOUNT:
    case ATTRIB_TYPE_REMOTE_MOUNT: {
        // A mount point goes into the list as a plain directory, but success is reported as
        // BA_RC_NOTHING_QUEUED. CompareIncr accepts that code just like 0 when it decides whether
        // to rebind.
        int rc = tlBackObj(obj->txnList, TL_KIND_DIR, spec, localAttr);
        return rc == 0 ? BA_RC_NOTHING_QUEUED : rc;
    }
    default:
        break;
    }
    if (traced(TR_INCR))
        trPrintf(TR_POS, "BackupObjToServer(): '%s' '%s' '%s' of type 0x%x is not backed up.\n", orEmpty(spec->fs),
                 orEmpty(spec->hl), orEmpty(spec->ll), (unsigned)type);
    return BA_RC_NOTHING_QUEUED;
}

// Queues the expiration of one server entry. An entry whose class has no backup copy group is
// first rebound to a usable class, and serverAttr is changed in place to match, so the caller's
// copy shows the new class afterwards. An entry with class id 0 is left alone and counts as
// success.
int baDeleteObjOnServer(BackupObj* obj, FileSpec* spec, attrib* serverAttr)
{
    if (serverAttr->classId == 0)
        return 0;
    if (backupGroupOf(serverAttr) == nullptr) {
        PolicyObject* pol = policyOf(obj);
        MgmtClass* target = nullptr;
        // Directories try the class of the directory override first. Other objects, and
        // directories without an override, use the class that the policy returns for an empty
        // name.
        if ((serverAttr->type & ATTRIB_TYPE_KIND_MASK) == ATTRIB_TYPE_DIR) {
            optMCOverride* dirMC = pol->psqGetOverRideMC(pol, PSQ_KIND_DIRMC);
            if (dirMC != nullptr && dirMC->mcP != nullptr)
                target = dirMC->mcP;
        }
        if (target == nullptr)
            target = pol->psqGetMC(pol, "", 0);
        u32 newClass = 0;
        // If the chosen class has no backup copy group either, the default id of the policy set is
        // used. Without a policy set the id stays 0.
        if (target != nullptr && target->backupGroup != nullptr) {
            newClass = target->id;
            serverAttr->copyGroupId = target->backupGroup->id;
        } else if (PolicySet* set = pol->psqGetPolHdr(pol, 0)) {
            newClass = set->defaultId;
        }
        // The expiration goes under the class it is bound to now, so that the
        // list does not refuse it for want of a backup copy group.
        serverAttr->classId = newClass;
        serverAttr->boundClass = pol->psqGetMC_N(pol, newClass, 0);
        // The rebind must be queued before the expiration, and a failure here returns without
        // expiring anything.
        if (int rc = tlBackRebind(obj->txnList, spec, serverAttr, newClass); rc != 0)
            return rc;
    }
    return tlBackObj(obj->txnList, TL_KIND_EXPIRE, spec, serverAttr);
}

// Asks the server for the active files of one directory and puts them at the head of *list. Nodes
// and the query's spec come from pool, so the list lives until the caller destroys that pool. The
// caller must set *list beforehand, normally to null, because the first node links to whatever it
// holds.
int GetServerDirList(BackupObj* obj, int pool, const FileSpec* spec, DirEntNode** list)
{
    SessionObject* sess = obj->sess;
    FileSpec* q = fmMPCopyFileSpec(pool, spec);
    if (q == nullptr)
        return RC_NO_MEMORY;
    // A path made of the delimiter alone is queried as an empty path. With '/' as delimiter, "/"
    // becomes "", while "/home" stays as it is.
    if (q->hl != nullptr && q->hl[0] == q->dirDelimiter && q->hl[1] == '\0' && fmMPSetPathName(pool, q, "") != 0)
        return RC_NO_MEMORY;
    if (fmMPSetFileName(pool, q, gStrOSAnyMatch) != 0)
        return RC_NO_MEMORY;
    const char* owner = sess->sessGetString(sess, SESS_OWNER);
    // A session without an owner name asks for the files of every owner.
    if (owner == nullptr || owner[0] == '\0')
        owner = gStrOSAnyMatch;
    if (int rc = cuBeginTxn(sess); rc != 0) {
        if (traced(TR_INCR))
            trPrintf(TR_POS, "GetServerDirList(): cuBeginTxn failed, rc=%d.\n", rc);
        return rc;
    }
    optionBlock* o = sess->sessGetOptions(sess);
    if (int rc = cuBackQry(sess, o->machineName, q, CU_OBJ_FILE, 0, 0, owner, CU_STATE_ACTIVE, 2, nullptr);
        rc != 0) {
        if (traced(TR_INCR))
            trPrintf(TR_POS, "GetServerDirList(): cuBackQry failed, rc=%d.\n", rc);
        return rc;
    }
    u32 count = 0;
    int rc = baReadBackReplies(obj, q->fsID, true, [&](const char*, const char* ll, const attrib& a) {
        size_t len = std::strlen(ll);
        // The name is stored at the end of the node, so the allocation depends on its length. The
        // fixed part before the name is cleared, and the copy takes len + 1 bytes to bring the
        // terminator along.
        auto* node = static_cast<DirEntNode*>(mpAlloc(pool, (i32)fioDirEntSize(len)));
        if (node == nullptr)
            return RC_NO_MEMORY;
        std::memset(node, 0, offsetof(DirEntNode, name));
        node->attributes = a;
        std::memcpy(node->name, ll, len + 1);
        // Nodes are put in front, so the list runs opposite to the order of the replies.
        // DeleteDirOnServer does not depend on the order, but a sorted merge such as ProcList
        // could not use this list directly.
        node->next = *list;
        *list = node;
        ++count;
        return 0;
    });
    if (rc != 0)
        return rc;
    if (traced(TR_INCR))
        trPrintf(TR_POS, "GetServerDirList(): %u files.\n", (unsigned)count);
    return 0;
}

// Expires the files the server holds directly in a directory, then the directory itself.
// Subdirectories are not followed here; CompareIncr reaches them through dtWalk. An error on any
// file stops the work before the directory's own entry is expired.
int DeleteDirOnServer(BackupObj* obj, FileSpec* spec, attrib* serverAttr)
{
    int pool = mpCreate(BA_DIR_POOL_KB);
    if (pool < 0)
        return RC_NO_MEMORY;
    FileSpec* dir = fmMPCopyFileSpec(pool, spec);
    int rc = dir == nullptr ? RC_NO_MEMORY : 0;
    // The directory's own path and name together become the path to search. A spec of "/home" and
    // "/old" turns into path "/home/old" with an empty name, and GetServerDirList then puts the
    // match-all name in.
    if (rc == 0 && (fmMPSetPathName(pool, dir, joined(spec).c_str()) != 0 || fmMPSetFileName(pool, dir, "") != 0))
        rc = RC_NO_MEMORY;
    DirEntNode* files = nullptr;
    if (rc == 0)
        rc = GetServerDirList(obj, pool, dir, &files);
    FileSpec* file = rc == 0 ? fmMPCopyFileSpec(pool, dir) : nullptr;
    if (rc == 0 && file == nullptr)
        rc = RC_NO_MEMORY;
    // One spec is reused for the whole list and only its name changes. The loop condition tests
    // rc, so the first failed expiration ends it.
    for (DirEntNode* e = files; rc == 0 && e != nullptr; e = e->next) {
        if (fmMPSetFileName(pool, file, e->name) != 0) {
            rc = RC_NO_MEMORY;
            break;
        }
        rc = baDeleteObjOnServer(obj, file, &e->attributes);
    }
    // The list and both specs are gone after this. The last call uses the caller's own spec and
    // attributes, which do not come from this pool.
    mpDestroy(pool);
    if (rc != 0)
        return rc;
    return baDeleteObjOnServer(obj, spec, serverAttr);
}

namespace {

// The dtWalk callbacks over the server's subtree of a deleted directory.
int walkDelete(void* data, FileSpec* spec, attrib* attr)
{
    return baDeleteObjOnServer(static_cast<BackupObj*>(data), spec, attr);
}
int walkDeleteDir(void* data, FileSpec* spec, attrib* attr)
{
    return DeleteDirOnServer(static_cast<BackupObj*>(data), spec, attr);
}

// The age of the server's version, counted from its insert date to the server's current date.
// Using the server's clock for both keeps a wrong local clock from changing which objects are due.
// The insert date is copied out as bytes into an nfDate.
int ageInDays(BackupObj* obj, const attrib* server)
{
    nfDate now = obj->sess->sessGetDate(obj->sess, SESS_SERVER_DATE);
    nfDate ins{};
    std::memcpy(&ins, server->insertDate, sizeof ins);
    return (int)dateSub(&now, &ins);
}

} // namespace

// Decides one step of the merge between the local list and the server's entries. Equal names are
// compared, a name the server alone has is expired, and a name found only locally is sent.
// *advance tells ProcList which side to move, and is set before the first return of each branch.
// The shared spec's file name is changed to the name being handled.
int CompareIncr(BackupObj* obj, BackupSpec* spec, const char* localName, attrib* localAttr, const char* serverName,
                attrib* serverAttr, int compare, int kind, int* advance)
{
    (void)compare;
    FileSpec* fs = spec->fileSpec;
    int order = fioCmpObjectName(nullptr, serverName, localName, nullptr, nullptr, nullptr, GetCaseSensitiveState());
    if (traced(TR_INCR))
        trPrintf(TR_POS, "CompareIncr(): local '%s' server '%s': %d.\n", orEmpty(localName), orEmpty(serverName),
                 order);
    // The pattern is tested against the name this step is about: the server's when the server's
    // entry is handled alone, otherwise the local one.
    const char* matchName = order > 0 ? serverName : localName;
    int match = spec->wholeFs || IsMatch(obj, matchName, GetCaseSensitiveState()) ? 1 : 0;
    int rc = 0;
    if (order == 0) {
        *advance = BA_ADV_BOTH;
        if (fmSetFileName(fs, localName) != 0)
            return RC_NO_MEMORY;
        // The name exists locally but its attributes could not be had. The server's version is
        // neither expired nor replaced, because an unreadable object must not be taken for a
        // deleted one.
        if (localAttr == nullptr) {
            if (traced(TR_INCR))
                trPrintf(TR_POS, "CompareIncr(): '%s' has no attributes.\n", localName);
            return 0;
        }
        BackupCopyGroup* group = backupGroupOf(localAttr);
        if (group == nullptr) {
            // No backup copy group: the server's version goes to the default
            // class, and is not rebound again below.
            if (serverAttr->classId != 0 && match) {
                PolicyObject* pol = policyOf(obj);
                PolicySet* set = pol->psqGetPolHdr(pol, 0);
                if (set != nullptr)
                    rc = tlBackRebind(obj->txnList, fs, serverAttr, set->defaultId);
            }
            return rc;
        }
        // The listing leaves access control lists unread; the list is read
        // only where the object's status changed, so the comparison sees it.
        if (fioAclWanted(serverAttr, localAttr)) {
            int r = fioCompleteAcl(fs, localAttr);
            if (r != 0 && traced(TR_INCR))
                trPrintf(TR_POS, "CompareIncr(): the access control list of '%s' could not be read, rc=%d.\n",
                         localName, r);
        }
        int changed = fioCmpAttribs(serverAttr, localAttr);
        // In these name spaces the comparison result is overridden, so a due and matching object
        // is sent even when its attributes are equal.
        if (fs->nameSpace == BA_NS_ALWAYS_A || fs->nameSpace == BA_NS_ALWAYS_B || fs->nameSpace == BA_NS_ALWAYS_C)
            changed = ATTRIBS_BACKUP;
        localAttr->copyGroupId = group->id;
        int age = ageInDays(obj, serverAttr);
        int frequency = (int)group->v4030;
        // The copy group's v4030 is the least age in days before another version is sent. With 3,
        // a version inserted 2 days ago is not due and even a changed file waits; at 3 days it is
        // due. With 0, a version stored today is due at once.
        bool due = age >= frequency;
        // A full send needs a matching name and a due version, and then either a change that calls
        // for backup or absolute mode, which sends unchanged objects as well. If only the
        // attributes changed, the update record is queued instead, under the same two conditions.
        if (due && match && (changed == ATTRIBS_BACKUP || group->mode == CG_MODE_ABSOLUTE))
            rc = BackupObjToServer(obj, fs, serverAttr, localAttr);
        else if (changed == ATTRIBS_UPDATE && match && due)
            rc = tlBackObj(obj->txnList, TL_KIND_ATTR_UPDATE, fs, localAttr);
        // The class is corrected whenever the two sides differ, even if the object was not due or
        // had not changed. After a real error from the send it is skipped, so that the first error
        // is the one returned.
        if ((rc == 0 || rc == BA_RC_NOTHING_QUEUED) && match && localAttr->classId != serverAttr->classId) {
            int r = tlBackRebind(obj->txnList, fs, localAttr, localAttr->classId);
            if (r != 0)
                rc = r;
        }
        return rc;
    }
    if (order > 0) {
        *advance = BA_ADV_SERVER;
        if (fmSetFileName(fs, serverName) != 0)
            return RC_NO_MEMORY;
        const bool wholeSpaceList = spec->listMode == BA_LIST_WHOLE_SPACE;
        if (kind == BA_KIND_DIRS) {
            // The subtree is expired before the directory itself, and the walk runs even when the
            // directory's own name does not match. With a whole-space list, walkDelete expires the
            // entries it is handed; otherwise walkDeleteDir also queries the server for the files
            // of a directory, since DeleteDirOnServer does that per directory.
            rc = dtWalk(obj->tree, fs, wholeSpaceList ? walkDelete : walkDeleteDir, obj);
            if (rc == 0 && match)
                rc = wholeSpaceList ? baDeleteObjOnServer(obj, fs, serverAttr)
                                    : DeleteDirOnServer(obj, fs, serverAttr);
        } else if (match) {
            rc = baDeleteObjOnServer(obj, fs, serverAttr);
        }
        return rc;
    }
    *advance = BA_ADV_LOCAL;
    if (fmSetFileName(fs, localName) != 0)
        return RC_NO_MEMORY;
    if (localAttr == nullptr) {
        if (traced(TR_INCR))
            trPrintf(TR_POS, "CompareIncr(): '%s' has no attributes.\n", localName);
        return 0;
    }
    // The server has no active entry here, so no age or change test applies. A matching name is
    // enough to send the object.
    if (match)
        rc = BackupObjToServer(obj, fs, nullptr, localAttr);
    return rc;
}

// Decides from the local side alone, without the server's entries. It therefore cannot notice
// deletions or changed bindings, and always tells ProcList to move the local list.
int ComparePartIncr(BackupObj* obj, BackupSpec* spec, const char* localName, attrib* localAttr, int compare,
                    int kind, const nfDate* lastIncr, int* advance)
{
    (void)compare;
    (void)kind;
    *advance = BA_ADV_LOCAL;
    FileSpec* fs = spec->fileSpec;
    if (fmSetFileName(fs, localName) != 0)
        return RC_NO_MEMORY;
    if (localAttr == nullptr)
        return 0;
    BackupCopyGroup* group = backupGroupOf(localAttr);
    if (group == nullptr)
        return 0;
    int match = spec->wholeFs || IsMatch(obj, localName, GetCaseSensitiveState()) ? 1 : 0;
    if (!match)
        return 0;
    localAttr->copyGroupId = group->id;
    // Absolute mode sends the object whatever its modification date.
    if (group->mode == CG_MODE_ABSOLUTE)
        return BackupObjToServer(obj, fs, nullptr, localAttr);
    nfDate modified{};
    fioAttrToNfdate(localAttr, &modified, FIO_DATE_MTIME);
    // The modification time must be strictly later than the last incremental; an equal time is
    // skipped. Without a last date everything that got this far is sent.
    bool send = lastIncr == nullptr || dateCmp(&modified, lastIncr) > 0;
    if (traced(TR_INCR))
        trPrintf(TR_POS, "Compare last incr %s %s vs. date of %s %s %s = %s\n", "", "", orEmpty(fs->hl), localName,
                 "", send ? "send" : "skip");
    return send ? BackupObjToServer(obj, fs, nullptr, localAttr) : 0;
}

// Queues a matching local object for selective backup or for archive, with no look at dates or
// copy groups. Objects of a type it does not handle are passed over with 0, so that one of them
// does not end the list.
int CompareSel(BackupObj* obj, BackupSpec* spec, const char* localName, attrib* localAttr, int compare, int kind,
               int* advance)
{
    (void)compare;
    (void)kind;
    *advance = BA_ADV_LOCAL;
    FileSpec* fs = spec->fileSpec;
    // Unlike the incremental walks, wholeFs is not consulted here, so the pattern always has to
    // match.
    if (!IsMatch(obj, localName, GetCaseSensitiveState()))
        return 0;
    if (fmSetFileName(fs, localName) != 0)
        return RC_NO_MEMORY;
    if (localAttr == nullptr)
        return 0;
    const u16 type = localAttr->type;
    const u16 cls = type & ATTRIB_TYPE_CLASS_MASK;
    const bool eligible = (cls == ATTRIB_TYPE_ORDINARY || cls == BA_TYPE_FOREIGN_MOUNT || cls == ATTRIB_TYPE_SYMLINK) &&
                          (type & ATTRIB_TYPE_KIND_MASK) != ATTRIB_TYPE_OTHER &&
                          (type & ATTRIB_TYPE_UNPROCESSABLE) == 0;
    if (!eligible) {
        if (traced(TR_GENERAL))
            trPrintf(TR_POS, "CompareSel(): '%s' of type 0x%x is not processed.\n", localName, (unsigned)type);
        // Of the types passed over, just the unresolved ones are reported to the event sink. The
        // result of that event is dropped, so the callback cannot stop the walk from here.
        if (cls == BA_TYPE_UNRESOLVED) {
            TxnItem rec{};
            rec.kind = BACK_EXAMINED_KIND;
            rec.spec = fs;
            rec.attr = *localAttr;
            rec.rc = BA_RC_NOT_ELIGIBLE;
            (void)baRaiseEvent(&obj->sink, BACK_EVT_FAILED, &rec);
        }
        return 0;
    }
    // Set once an eligible object matched, before it is queued, so it also stays set when queuing
    // fails.
    spec->processed = 1;
    const bool isDir = (type & ATTRIB_TYPE_KIND_MASK) == ATTRIB_TYPE_DIR && cls == ATTRIB_TYPE_ORDINARY;
    int rc = 0;
    if (spec->operation == BA_OP_ARCHIVE) {
        // Directories are tested first and have no delete-after kind, so an archive with
        // deleteAfter still records them as ordinary archived directories. Links and files each
        // choose between a plain and a delete-after kind.
        u32 k = isDir                           ? TL_KIND_ARCH_DIR
                : cls == ATTRIB_TYPE_SYMLINK    ? (spec->deleteAfter ? TL_KIND_ARCH_SYMLINK_DELETE_AFTER
                                                                     : TL_KIND_ARCH_SYMLINK)
                : spec->deleteAfter             ? TL_KIND_ARCH_DELETE_AFTER
                                                : TL_KIND_ARCH_FILE;
        rc = tlArchFile(obj->txnList, k, fs, localAttr, spec->description);
    } else {
        u32 k = cls == ATTRIB_TYPE_SYMLINK          ? TL_KIND_SYMLINK
                : cls == BA_TYPE_FOREIGN_MOUNT      ? TL_KIND_MOUNT_POINT
                : isDir                             ? TL_KIND_DIR
                                                    : TL_KIND_FILE;
        rc = tlBackObj(obj->txnList, k, fs, localAttr);
    }
    if (rc != 0 && rc != BA_RC_QUIET && traced(TR_GENERAL))
        trPrintf(TR_POS, "CompareSel(): %s of '%s' '%s' gave %d.\n",
                 spec->operation == BA_OP_ARCHIVE ? "Archive" : "Backup", orEmpty(fs->hl), localName, rc);
    return rc == BA_RC_QUIET ? 0 : rc;
}

namespace {

// The next server entry of the examination. A directory node the tree made
// only to hold files (the server lists no version of the directory itself)
// is no server entry.
const char* nextServer(DirTree* tree, int kind, attrib* attr)
{
    for (;;) {
        // The cursor is read before dtGetNext, because that call moves on; read afterwards it
        // would describe the following node. Files leave node null and are returned without the
        // hasAttrib test.
        const DirNode* node = kind == BA_KIND_DIRS ? tree->dirCursor : nullptr;
        const char* name = dtGetNext(tree, kind, attr);
        if (name == nullptr || node == nullptr || node->hasAttrib)
            return name;
    }
}

} // namespace

// Merges one directory level. Both sides must come in the order of fioCmpObjectName. With local a,
// c and server b, c, the steps send a, expire b and compare c. If either side were out of order, a
// name present on both could be seen as deleted and as new. Outside incremental mode the server
// side stays empty.
int ProcList(BackupObj* obj, BackupSpec* spec, int kind, DirEntNode* local, const nfDate* date, u32 mode)
{
    attrib serverAttr{};
    const char* server = mode == BA_MODE_INCREMENTAL && obj->tree != nullptr ? nextServer(obj->tree, kind, &serverAttr)
                                                                             : nullptr;
    FileSpec* fs = spec->fileSpec;
    while (local != nullptr || server != nullptr) {
        attrib* localAttr = nullptr;
        // An unreadable entry keeps its place in the list with null attributes. Dropping it would
        // make CompareIncr see the server's copy as deleted.
        if (local != nullptr && (local->flags & DIRENT_FLAG_UNREADABLE) == 0)
            localAttr = &local->attributes;
        const char* name = server != nullptr ? server : local->name;
        // Reported under the name both sides would give it: the smaller one.
        if (server != nullptr && local != nullptr &&
            fioCmpObjectName(nullptr, server, local->name, nullptr, nullptr, nullptr, GetCaseSensitiveState()) < 0)
            name = local->name;
        if (fmSetFileName(fs, name) != 0)
            return RC_NO_MEMORY;
        // Comparing pointers is enough here, since name was set from one of the two sides. An
        // unreadable entry is still reported with whatever attributes its node holds.
        const attrib* shown = name == server ? &serverAttr : (localAttr != nullptr ? localAttr : &local->attributes);
        // The examined event comes before the decision, so a nonzero result from it ends the walk
        // before anything is queued for this name.
        if (int rc = baExamined(obj, fs, shown); rc != 0)
            return rc;
        int advance = BA_ADV_LOCAL;
        int rc = 0;
        const char* localName = local != nullptr ? local->name : nullptr;
        switch (mode) {
        case BA_MODE_INCREMENTAL:
            rc = CompareIncr(obj, spec, localName, localName != nullptr ? localAttr : nullptr, server, &serverAttr, 1,
                             kind, &advance);
            break;
        case BA_MODE_BY_DATE:
            rc = ComparePartIncr(obj, spec, localName, localAttr, 1, kind, date, &advance);
            break;
        default:
            rc = CompareSel(obj, spec, localName, localAttr, 1, kind, &advance);
            break;
        }
        if (rc == BA_RC_NOTHING_QUEUED)
            rc = 0;
        if (rc != 0)
            return rc;
        // Only the side that was handled moves. The other entry stays for the next round, where it
        // meets the next name.
        if (advance == BA_ADV_BOTH || advance == BA_ADV_LOCAL)
            local = local != nullptr ? local->next : nullptr;
        if (advance == BA_ADV_BOTH || advance == BA_ADV_SERVER)
            server = server != nullptr ? nextServer(obj->tree, kind, &serverAttr) : nullptr;
        SwitchProcess(0);
    }
    return 0;
}
