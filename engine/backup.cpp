// The backup object and the drivers: the server's listing into the directory
// tree, the local walk one directory level at a time, the base directory,
// the root object and the ends of the transaction list (see engine/backup.h).
#include "engine/backup.h"

#include <strings.h>
#include <sys/time.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/dirtree.h"
#include "engine/txnlist.h"
#include "filesys/fiodir.h"
#include "filesys/fmfspec.h"
#include "filesys/fmparse.h"
#include "engine/highlev.h"
#include "protocol/cuobj.h"
#include "protocol/cuqry.h"
#include "protocol/cusignon.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/mcbind.h"
#include "protocol/policy.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/bvtmem.h"
#include "runtime/hooks.h"
#include "runtime/idcache.h"
#include "runtime/mempool.h"
#include "runtime/optblock.h"
#include "runtime/timer.h"
#include "runtime/trace.h"
#include "runtime/trinstr.h"
#include "runtime/util.h"

namespace {

// Size handed to mpCreate for each pool made here. The walk keeps one directory pool per open
// level, so raising it multiplies with the depth of the tree.
constexpr i32 BA_POOL_KB = 32;
// Room for 4096 characters and the terminating null; baReadBackReplies allocates two buffers of
// this size and reuses them for each reply.
constexpr size_t BA_NAME_BUF = 4096 + 1;
// Server function bit: the server checks the owner of directories itself.
constexpr u8 BA_FUNC_OWNER_CHECK = 6;
// Long-name information values.
constexpr u32 BA_LONGNAME_LOCAL = 1, BA_LONGNAME_A = 2, BA_LONGNAME_RENAMED = 3, BA_LONGNAME_B = 4;
// Name spaces of the root and schema objects.
constexpr u32 BA_NS_ROOT = 7, BA_NS_NO_ROOT = 8, BA_NS_NDS = 6, BA_NS_SCHEMA = 10;
// Compared in ProcRoot with both the client's own name space and the spec's server name space, to
// see whether the root's name differs between the two.
constexpr u32 BA_NS_PLATFORM_OTHER = 1;
// The listing's flag of the BackQry verb.
constexpr u8 BA_QRY_FLAG = 2;
// Catalog messages of the error log.
constexpr int BA_MSG_BEGIN_FAILED = 21803;
constexpr int BA_MSG_QUERY_FAILED = 21804;
constexpr int BA_MSG_LIST_STOPPED = 21805;
constexpr int BA_MSG_CANNOT_LIST = 21808;
// What FillDirTree lists (the object types of the query verbs).
constexpr int BA_FILL_FILES = CU_OBJ_FILE;
// These two equal the object types of the query verbs, which is why FillDirTree2 can cast kind to
// u8 and put it into a query unchanged.
constexpr int BA_FILL_DIRS = CU_OBJ_DIR;

// Turns a null string into an empty one, so that spec members can go straight into std::string,
// strlen and %s, none of which accepts null.
const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }
bool traced(int cls) { return Trace[cls] != 0; }
PolicyObject* policyOf(BackupObj* obj) { return obj->sess->sessGetPolicy(obj->sess); }
optionBlock* optsOf(BackupObj* obj) { return obj->sess->sessGetOptions(obj->sess); }

// Pools a level of the walk owns, released on every way out.
struct Pool {
    // A negative handle means that no pool could be made. Users test it before allocating, and the
    // destructor leaves such a handle alone.
    int handle = mpCreate(BA_POOL_KB);
    ~Pool()
    {
        if (handle >= 0)
            mpDestroy(handle);
    }
    // Frees the memory before the scope ends. The handle goes to -1 so that the destructor does
    // not destroy the same pool again; pointers into the pool are dead from here.
    void release()
    {
        if (handle >= 0)
            mpDestroy(handle);
        handle = -1;
    }
};

// The spec's FileSpec replaced for a while and put back on every way out.
struct SpecSwap {
    BackupSpec* spec;
    FileSpec* saved;
    // The old pointer is saved before the body overwrites it. The swap must end before the pool
    // holding the temporary FileSpec does, so declare it after that pool: destruction then runs in
    // the right order.
    SpecSwap(BackupSpec* s, FileSpec* f) : spec(s), saved(s->fileSpec) { s->fileSpec = f; }
    ~SpecSwap() { spec->fileSpec = saved; }
};

// Makes the transaction list with the callback and callback data found in the sink at this moment,
// so both must be set beforehand. obj->txnList is assigned only after the list is fully set up; on
// failure it keeps its former value and the half-made list is deleted.
int newList(BackupObj* obj)
{
    optionBlock* o = optsOf(obj);
    TxnList* list = tlNewTransaction(obj->sess, obj->sink.callback, 0, obj->sink.callbackData);
    if (list == nullptr)
        return RC_NO_MEMORY;
    // The number of objects per transaction comes from the session, while the byte limit and
    // message mode come from the options.
    u16 maxItems = obj->sess->sessGetUint16(obj->sess, SESS_MAX_TXN_OBJECTS);
    if (tlInitialzeEx(list, o->maxTxnByteLimit, maxItems, (u8)o->msgMode) != 0) {
        tlDeleteTransaction(list);
        return RC_NO_MEMORY;
    }
    obj->txnList = list;
    return 0;
}

// True for a path such as "/" and false for "" or "/home". The second character is read only after
// the first has matched, so an empty string is not overrun.
bool isDelimiterOnly(const FileSpec* s) { return s->hl != nullptr && s->hl[0] == s->dirDelimiter && s->hl[1] == '\0'; }

// The directory a level's FileSpec names: its path, the delimiter alone
// being the root.
std::string levelPath(const FileSpec* s) { return isDelimiterOnly(s) ? std::string() : std::string(orEmpty(s->hl)); }

// Compares the bytes with an all-zero date, the form serverVersion takes as "no such object on the
// server".
bool zeroDate(const nfDate& d)
{
    static const nfDate zero{};
    return std::memcmp(&d, &zero, sizeof zero) == 0;
}

} // namespace

// ---- The object ----

BackupObj* baNewBackupObj(SessionObject* sess, BackupEventCallback callback, void* callbackData)
{
    if (sess == nullptr)
        return nullptr;
    // The block is zeroed, so pattern, tree and txnList start out null and the counters at 0.
    // baSetPattern and the tree clean-up rely on that when they free or test these members.
    auto* obj = static_cast<BackupObj*>(BVT_CALLOC(1, sizeof(BackupObj)));
    if (obj == nullptr)
        return nullptr;
    obj->sess = sess;
    obj->sink.callback = callback;
    obj->sink.callbackData = callbackData;
    // The sink has to be filled in before this call, because the new list takes its callback from
    // there.
    if (newList(obj) != 0) {
        BVT_FREE(obj);
        return nullptr;
    }
    return obj;
}

// Accepts null. The session is not owned and stays open; the directory tree is not released here
// because TreeOwner destroys it at the end of the incremental run that created it.
void baDeleteBackupObj(BackupObj* obj)
{
    if (obj == nullptr)
        return;
    BVT_FREE(obj->pattern);
    tlDeleteTransaction(obj->txnList);
    BVT_FREE(obj);
}

// Prepares the object for another run with different callback data. The list was created with the
// old data, so it is replaced rather than changed. If the new one cannot be made, txnList stays
// null and the object must not be used for a backup. The pattern is kept; the drivers set their
// own where they need one.
int baResetBAObj(BackupObj* obj, void* callbackData)
{
    if (obj == nullptr)
        return RC_INVALID_PARM;
    obj->examinedSincePing = 0;
    obj->tree = nullptr;
    tlDeleteTransaction(obj->txnList);
    obj->txnList = nullptr;
    obj->sink.callbackData = callbackData;
    return newList(obj);
}

void* baGetCallbackDataP(BackupObj* obj) { return obj != nullptr ? obj->sink.callbackData : nullptr; }

// The settings go to the current list. baResetBAObj puts a new list in its place, so they have to
// be given again after a reset.
void baSetCompressStates(BackupObj* obj, u8 compressionOption, u32 compressAlways)
{
    if (obj != nullptr)
        tlSetCompressStates(obj->txnList, compressionOption, compressAlways);
}

// Members not named here start at zero, so a caller switches on subdirectories, wildcards or root
// objects itself. The FileSpec is referenced, not copied, and must outlive the returned spec.
BackupSpec baInitDefaultSpec(FileSpec* spec, u32 operation)
{
    BackupSpec s{};
    s.fileSpec = spec;
    s.operation = operation;
    s.sparseTree = 1;
    s.listMode = BA_LIST_PER_DIR;
    return s;
}

// Replaces the object's match pattern. The old one is freed first, so text must not point into it;
// if memory runs out the object is left with no pattern and length 0. A null text gives an empty
// pattern.
int baSetPattern(BackupObj* obj, const char* text)
{
    BVT_FREE(obj->pattern);
    obj->pattern = nullptr;
    obj->patternLength = 0;
    size_t n = std::strlen(orEmpty(text));
    obj->pattern = static_cast<char*>(BVT_MALLOC(n + 1));
    if (obj->pattern == nullptr)
        return RC_NO_MEMORY;
    std::memcpy(obj->pattern, orEmpty(text), n + 1);
    EncodePattern(reinterpret_cast<u8*>(obj->pattern), (i32)n);
    // Measured again because EncodePattern rewrites the text in place and the encoded form need
    // not have the original length n.
    obj->patternLength = (u32)std::strlen(obj->pattern);
    return 0;
}

// Counts one examined object and keeps the session alive during long stretches in which nothing is
// sent. With a null spec no event is raised and only the count moves on. A reply other than
// EVR_GO_ON comes back as the return code, before the object is counted.
int baExamined(BackupObj* obj, FileSpec* spec, const attrib* attr)
{
    if (spec != nullptr) {
        int reply = baRaiseExamined(&obj->sink, spec, attr);
        if (reply != EVR_GO_ON)
            return reply;
    }
    // The counter is raised before the test, so BA_PING_EVERY calls pass quietly and the next one
    // pings and starts again from 0.
    if (++obj->examinedSincePing > BA_PING_EVERY) {
        obj->examinedSincePing = 0;
        if (int rc = cuPing(obj->sess); rc != 0)
            return rc;
    }
    return 0;
}

// Reads the answers of a query already sent and hands each to take. A nonzero result from take or
// from the progress event ends the loop and becomes the return code; the caller sees 0 only when
// the server's list was read to its end.
int baReadBackReplies(BackupObj* obj, u32 fsID, bool progressFirst,
                      const std::function<int(const char* hl, const char* ll, const attrib& a)>& take)
{
    SessionObject* sess = obj->sess;
    std::vector<char> hl(BA_NAME_BUF), ll(BA_NAME_BUF);
    for (u32 count = 0;; ++count) {
        // Progress comes at reply 0 only if progressFirst asks for it, and then at each multiple
        // of BA_PROGRESS_EVERY. With an interval of 100 that would be replies 100, 200 and so on.
        if ((count % BA_PROGRESS_EVERY == 0 && (count != 0 || progressFirst))) {
            int reply = baRaiseProgress(&obj->sink, BACK_PHASE_READ, 0, 0, 0);
            if (reply != EVR_GO_ON) {
                trNlsLogPrintf(TR_POS, TR_INCR, BA_MSG_LIST_STOPPED, reply);
                // The server is still sending the rest of the answer. Leaving without emptying the
                // stream would make the next verb read stale replies; the same holds where take
                // fails below.
                cuFlushServerStream(sess);
                return reply;
            }
        }
        attrib a{};
        ServerAttrib sa{};
        // Set afresh for each reply, since the call receives its address and may overwrite it.
        u32 replyFs = fsID;
        int rc = cuGetBackQryResp(sess, &replyFs, hl.data(), hl.size(), ll.data(), ll.size(), &a, &sa);
        // Both codes mean that nothing more follows: the list has ended or nothing matched.
        // Neither is an error for the callers.
        if (rc == RC_FINISHED || rc == 2)
            return 0;
        if (rc != 0)
            return rc;
        if ((rc = take(hl.data(), ll.data(), a)) != 0) {
            cuFlushServerStream(sess);
            return rc;
        }
        SwitchProcess(0);
    }
}

namespace {

// ---- The server's listing ----

// onlyDir, when not null, keeps the replies of that one directory: a
// directory part with wildcards is a pattern to the server, which answers
// with the files of every directory it matches, and those must not land in
// the lists of other directories (nor in nodes of a pool that goes with this
// level).
int readListing(BackupObj* obj, int kind, const FileSpec* q, const char* onlyDir = nullptr)
{
    u32 count = 0;
    int rc = baReadBackReplies(obj, q->fsID, false, [&](const char* hl, const char* ll, const attrib& a) {
        ++count;
        // A reply for another directory is passed over with 0, so that reading goes on. It has
        // already been counted, so the traced total is of replies received, not of entries
        // inserted.
        if (onlyDir != nullptr && strStrCmpFS(hl, onlyDir) != 0)
            return 0;
        int r = 0;
        if (kind == BA_FILL_DIRS) {
            // The first character of ll is stepped over unless ll is empty: "/.Schema" is compared
            // from ".Schema" on, in either case of letters. The schema object has its own step in
            // ProcNDSSchema and must not be treated as a directory.
            if (q->nameSpace == BA_NS_NDS && strcasecmp(ll + (ll[0] != '\0'), ".Schema") == 0)
                return 0;
            // The tree keys directories by full path, and ll brings its own delimiter: "/home" and
            // "/ann" give "/home/ann".
            std::string path = std::string(hl) + ll;
            r = dtInsDir(obj->tree, path.c_str(), &a, nullptr);
        } else {
            r = dtInsFile(obj->tree, hl, ll, &a);
        }
        // A memory shortage alone stops the listing. The incremental driver recognises this code
        // and falls back to one query per directory; other results of the insertion are ignored.
        return r == DT_RC_NO_MEMORY || r == RC_NO_MEMORY ? RC_NO_MEMORY : 0;
    });
    if (rc == 0 && traced(TR_INCR))
        trPrintf(TR_POS, "FillDirTree(): %u %s listed.\n", (unsigned)count,
                 kind == BA_FILL_DIRS ? "sub-directory" : "file");
    return rc;
}

// Sends one listing query, or two for directories with subdirectories, and puts the answers into
// obj->tree. It works on a pool copy of the FileSpec, so the caller's names stay as they are, but
// spec->listMode may be changed for the caller to see.
int FillDirTree2(BackupObj* obj, int kind, BackupSpec* spec)
{
    SessionObject* sess = obj->sess;
    const char* owner = sess->sessGetString(sess, SESS_OWNER);
    const bool noOwner = owner == nullptr || owner[0] == '\0';
    // Without an owner setting the query asks for objects of any owner. The same is done for
    // directories when the server checks their owner itself.
    if (noOwner || (sess->sessTestFuncMap(sess, BA_FUNC_OWNER_CHECK) && kind == BA_FILL_DIRS))
        owner = gStrOSAnyMatch;
    if (int rc = cuBeginTxn(sess); rc != 0) {
        trNlsLogPrintf(TR_POS, TR_TXN, BA_MSG_BEGIN_FAILED, rc);
        return rc;
    }
    Pool pool;
    FileSpec* q = pool.handle >= 0 ? fmMPCopyFileSpec(pool.handle, spec->fileSpec) : nullptr;
    if (q == nullptr)
        return RC_NO_MEMORY;
    // The root is queried with an empty path. A lone delimiter would otherwise be doubled when the
    // pattern for deeper directories is appended.
    if (isDelimiterOnly(q) && fmMPSetPathName(pool.handle, q, "") != 0)
        return RC_NO_MEMORY;
    if (traced(TR_FILEOPS) || traced(TR_DIROPS) || traced(TR_DIRDETAIL))
        trPrintf(TR_POS, "FillDirTree: Building list with known %s...\n",
                 kind == BA_FILL_FILES ? "files" : "directories");
    const char* node = optsOf(obj)->machineName;
    int rc = 0;
    // One query for the whole space is possible only if no owner restricts it and the spec covers
    // the whole file space. Directories are then fetched at once even in per-directory mode; files
    // only if whole-space mode was asked for.
    if (noOwner && spec->wholeFs &&
        (spec->listMode == BA_LIST_WHOLE_SPACE || (spec->listMode == BA_LIST_PER_DIR && kind == BA_FILL_DIRS))) {
        rc = cuBackActiveQry(sess, q->fsID, (u8)kind);
    } else {
        // Records that the whole-space query was not usable. incrementalDriver looks at listMode
        // after the directory listing and then skips its bulk file listing, leaving the files to
        // be fetched level by level.
        spec->listMode = BA_LIST_PER_DIR;
        std::string any = std::string(1, q->dirDelimiter) + gStrOSAnyMatch;
        if (spec->wildcard && fmMPSetFileName(pool.handle, q, any.c_str()) != 0)
            return RC_NO_MEMORY;
        if (kind == BA_FILL_DIRS && spec->subdirs) {
            rc = cuBackQry(sess, node, q, CU_OBJ_DIR, 0, 0, owner, CU_STATE_ACTIVE, BA_QRY_FLAG, nullptr);
            if (rc == 0)
                rc = readListing(obj, BA_FILL_DIRS, q);
            // Each query needs a transaction of its own, so one is begun again after the first
            // answer has been read to its end.
            if (rc == 0)
                rc = cuBeginTxn(sess);
            std::string deeper = std::string(orEmpty(q->hl)) + any;
            if (rc == 0 &&
                (fmMPSetPathName(pool.handle, q, deeper.c_str()) != 0 || fmMPSetFileName(pool.handle, q, any.c_str()) != 0))
                return RC_NO_MEMORY;
            if (rc != 0)
                return rc;
        }
        rc = cuBackQry(sess, node, q, (u8)kind, 0, 0, owner, CU_STATE_ACTIVE, BA_QRY_FLAG, nullptr);
    }
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_TXN, BA_MSG_QUERY_FAILED, rc);
        return rc;
    }
    const char* hl = orEmpty(q->hl);
    // Only a per-directory file listing whose path contains wildcard characters needs its replies
    // narrowed to the literal path. A directory really named "/a*" would otherwise also bring in
    // the files of "/ab".
    const bool oneDir = kind == BA_FILL_FILES && spec->listMode == BA_LIST_PER_DIR &&
                        clmAnyWildCards(hl, (u32)std::strlen(hl)) != 0;
    return readListing(obj, kind, q, oneDir ? hl : nullptr);
}

// Repeats the listing after a negative code, the kind treated here as a session failure, once the
// session has been reopened. At most BA_MAX_LIST_REOPENS repeats are made; codes of 0 and above
// are returned at once.
int FillDirTree(BackupObj* obj, int kind, BackupSpec* spec)
{
    int rc = FillDirTree2(obj, kind, spec);
    // Kept because a session that cannot be recovered is reported with the code of the first
    // failure, not with that of a later attempt.
    const int first = rc;
    for (int reopens = 0; rc < 0 && reopens < BA_MAX_LIST_REOPENS; ++reopens) {
        int r = ReopenSess(obj->sess, tlHandleReopenCallBack, &obj->sink);
        if (r == RC_SESSION_LOST)
            return first;
        if (r != 0)
            return rc;
        rc = FillDirTree2(obj, kind, spec);
    }
    return rc;
}

// ---- Filters ----

typedef int (*EntryFilter)(BackupObj* obj, const attrib* a);

// Filters answer 0 to keep an entry and EVR_SKIP_FILE to drop it. This one keeps entries of the
// ordinary class that also have bit 0x40 set in their type.
int DirFilter(BackupObj* obj, const attrib* a)
{
    (void)obj;
    return (a->type & ATTRIB_TYPE_CLASS_MASK) == ATTRIB_TYPE_ORDINARY && (a->type & 0x40) != 0 ? 0 : EVR_SKIP_FILE;
}

// Applies three tests in turn: the owner set for the session, the exclusion found when the entry
// was bound, and the object type. An entry must pass each of them to stay in the list.
int FileFilter(BackupObj* obj, const attrib* a)
{
    SessionObject* sess = obj->sess;
    const u16 cls = a->type & ATTRIB_TYPE_CLASS_MASK;
    const char* owner = sess->sessGetString(sess, SESS_OWNER);
    // Owners are compared by name, so the numeric id is resolved first. If there is no id table or
    // the id has no name, the entry counts as someone else's and is dropped. Class 0x28 is exempt
    // from this test.
    if (owner != nullptr && owner[0] != '\0' && cls != 0x28) {
        char name[ID_NAME_SIZE] = {};
        idObject* ids = tlGetIdObject(obj->txnList);
        if (ids == nullptr || ids->idObjGetName(ids, a->uid, name, sizeof name, ID_KIND_USER) != 0 ||
            std::strcmp(name, owner) != 0)
            return EVR_SKIP_FILE;
    }
    if ((a->flags & ATTRIB_FLAG_BIND_MASK) == PB_STATE_EXCLUDED)
        return EVR_SKIP_FILE;
    // Bits 6 to 11 are masked out before the comparison, so a type with 0x0100 set is judged like
    // the same type without it.
    const u16 plain = a->type & (u16)~0x0FC0u;
    if (plain == (ATTRIB_TYPE_ORDINARY | ATTRIB_TYPE_FILE) || (a->type & ATTRIB_TYPE_KIND_MASK) == ATTRIB_TYPE_SPECIAL ||
        cls == ATTRIB_TYPE_SYMLINK || cls == 0x28)
        return 0;
    return EVR_SKIP_FILE;
}

// Unlinks the entries the filter rejects. The link pointer addresses the field that leads to the
// current entry, so the head of the list needs no special case. Removed nodes are not freed, as
// they belong to a pool. Unreadable entries stay in without being put to the filter; eachSubdir
// passes over them later.
int FilterObjList(BackupObj* obj, DirEntNode** list, FileSpec* level, EntryFilter filter)
{
    FileSpec* shown = nullptr;
    for (DirEntNode** link = list; *link != nullptr;) {
        DirEntNode* e = *link;
        if ((e->flags & DIRENT_FLAG_UNREADABLE) != 0 || filter(obj, &e->attributes) == 0) {
            link = &e->next;
            continue;
        }
        // Made at the first rejection only, so a level that drops nothing pays for no copy. The
        // empty file name makes the event show the directory; the copy lives in the level's pool.
        if (shown == nullptr) {
            shown = fmMPCopyFileSpec(level->pool, level);
            if (shown == nullptr || fmSetFileName(shown, "") != 0)
                return RC_NO_MEMORY;
        }
        // Rejected entries still count as examined and may trigger a ping. A nonzero reply ends
        // the filtering with the rest of the list unjudged, so the caller must not go on with it.
        if (int rc = baExamined(obj, shown, &e->attributes); rc != 0)
            return rc;
        *link = e->next;
    }
    return 0;
}

// ---- The level walk ----

// What one level of the walk owns: the directory pool (the subdirectory
// list that drives the descent, the level's FileSpec), the object pool (the
// object list, the FileSpec the listing reads) and the level's names.
struct LevelState {
    // Constructed before the specs are copied into them. If either pool fails, level and listed
    // both stay null, which is what the walks test for.
    Pool dirPool, objPool;
    FileSpec* level = nullptr;
    FileSpec* listed = nullptr;
    std::string path, operandName;
    explicit LevelState(const FileSpec* fs)
    {
        if (dirPool.handle < 0 || objPool.handle < 0)
            return;
        // This copy sits in the directory pool because the descent still needs it after the object
        // pool has been released.
        level = fmMPCopyFileSpec(dirPool.handle, fs);
        listed = fmMPCopyFileSpec(objPool.handle, fs);
        if (level != nullptr) {
            // The path and name are kept as strings of their own, since the walk rewrites both in
            // the level's FileSpec as it moves along.
            path = levelPath(level);
            operandName = orEmpty(level->ll);
        }
    }
};

// Descends into each readable subdirectory in order: the level's FileSpec
// names it (the operand's file name kept) while walk runs. The first
// failure ends it; a path past BA_MAX_PATH gives 128 before anything of that
// directory is touched.
template <typename Walk>
int eachSubdir(DirEntNode* dirs, const std::string& path, FileSpec* level, const std::string& operandName, Walk walk)
{
    for (DirEntNode* d = dirs; d != nullptr; d = d->next) {
        if ((d->flags & DIRENT_FLAG_UNREADABLE) != 0)
            continue;
        // The terminator is not counted: a path of exactly BA_MAX_PATH characters is accepted and
        // one character more is refused.
        if (path.size() + std::strlen(d->name) > BA_MAX_PATH)
            return BA_RC_PATH_TOO_LONG;
        // No delimiter is inserted, so the entry's name must carry it. As the root's path is
        // empty, its child "/etc" becomes "/etc" and not "//etc".
        std::string child = path + d->name;
        if (fmSetPathName(level, child.c_str()) != 0 || fmSetFileName(level, operandName.c_str()) != 0)
            return RC_NO_MEMORY;
        if (int rc = walk(); rc != 0)
            return rc;
    }
    return 0;
}

// depth 0 is the operand's own directory; a directory below it that has
// vanished since its parent was listed is passed over.
int PrivIncrFileSpace(BackupObj* obj, BackupSpec* spec, const nfDate* date, u32 depth)
{
    // Handles one directory completely before going deeper: list, filter, process directories,
    // process files, then recurse. The new level copies its names from the spec, which the level
    // above has just pointed at this directory.
    LevelState st(spec->fileSpec);
    if (st.level == nullptr || st.listed == nullptr)
        return RC_NO_MEMORY;
    // Makes this level's FileSpec the one that ProcList and FillDirTree see. Being declared after
    // st, the swap is undone before the pools holding the FileSpec are destroyed.
    SpecSwap swap(spec, st.level);
    if (traced(TR_INCR))
        trPrintf(TR_POS, "PrivIncrFileSpace(): '%s' '%s'.\n", orEmpty(st.level->fs), st.path.c_str());
    PolicyObject* pol = policyOf(obj);
    DirEntNode* dirs = nullptr;
    DirEntNode* objs = nullptr;
    if (spec->wildcard && fmSetFileName(st.listed, "") != 0)
        return RC_NO_MEMORY;
    int rc = 0;
    // The files are listed by the operand's name, the subdirectories with that name emptied. For
    // an operand such as "/home/a.txt" with subdirectories, a single listing by name would find no
    // directory to descend into.
    if (spec->subdirs && !spec->wholeFs) {
        rc = fioGetDirEntries2(pol, st.dirPool.handle, st.objPool.handle, st.listed, nullptr, &objs, PB_FUNC_INCREMENTAL,
                               (int)spec->wildcard, 1, 1, nullptr);
        if (fmSetFileName(st.listed, "") != 0)
            return RC_NO_MEMORY;
        int rc2 = fioGetDirEntries2(pol, st.dirPool.handle, st.objPool.handle, st.listed, &dirs, nullptr, PB_FUNC_INCREMENTAL,
                                    FIO_LIST_CONTENTS, 1, 1, nullptr);
        rc = rc2;
    } else {
        rc = fioGetDirEntries2(pol, st.dirPool.handle, st.objPool.handle, st.listed, &dirs, &objs, PB_FUNC_INCREMENTAL,
                               (int)spec->wildcard, 1, 1, nullptr);
    }
    // A directory that is gone or may not be read is skipped with 0, so that the rest of the tree
    // is still backed up. A path not found is forgiven only below the operand; at depth 0 it is
    // returned, and the driver aborts.
    if (rc != 0) {
        if (rc != FIO_RC_PATH_NOT_FOUND)
            trNlsLogPrintf(TR_POS, TR_INCR, BA_MSG_CANNOT_LIST, rc, orEmpty(st.level->fs), st.path.c_str());
        if (rc == RC_NOT_FOUND || rc == RC_ACCESS_DENIED || (rc == FIO_RC_PATH_NOT_FOUND && depth > 0))
            return 0;
        return rc;
    }
    if ((rc = FilterObjList(obj, &dirs, st.level, DirFilter)) != 0 ||
        (rc = FilterObjList(obj, &objs, st.level, FileFilter)) != 0)
        return rc;
    const u32 mode = date != nullptr ? BA_MODE_BY_DATE : BA_MODE_INCREMENTAL;
    // The directories are compared before the files and before the descent. The tree's examination
    // must first be set to this path; a run by date has no tree and leaves that out.
    if (!spec->filesOnly) {
        if (mode == BA_MODE_INCREMENTAL)
            dtStrtExam(obj->tree, st.path.c_str());
        if ((rc = ProcList(obj, spec, BA_KIND_DIRS, dirs, date, mode)) != 0)
            return rc;
    }
    if (!spec->dirsOnly) {
        // The directory pass worked through this same FileSpec, so the operand's name is set again
        // before the file query and comparison use it.
        if (fmSetFileName(st.level, st.operandName.c_str()) != 0)
            return RC_NO_MEMORY;
        if (mode == BA_MODE_INCREMENTAL && spec->listMode == BA_LIST_PER_DIR) {
            // This directory's server files live in the object pool for the
            // st.level: the tree's file list is emptied and its pool set back
            // before that pool goes.
            int previous = dtChgMemPool(obj->tree, st.objPool.handle);
            rc = FillDirTree(obj, BA_FILL_FILES, spec);
            if (rc == 0) {
                // The examination starts anew because the files have only now been added to the
                // tree. It must come between the listing and ProcList.
                dtStrtExam(obj->tree, st.path.c_str());
                rc = ProcList(obj, spec, BA_KIND_FILES, objs, nullptr, mode);
            }
            // Run after a failure too, which is why rc is looked at only further down. The order
            // matters: the file list is emptied while its pool still exists, then the former pool
            // is put back for later insertions.
            dtClearFiles(obj->tree, st.path.c_str());
            dtChgMemPool(obj->tree, previous);
        } else {
            if (mode == BA_MODE_INCREMENTAL)
                dtStrtExam(obj->tree, st.path.c_str());
            rc = ProcList(obj, spec, BA_KIND_FILES, objs, date, mode);
        }
        if (rc != 0)
            return rc;
    }
    // The file entries are finished with, so their memory goes before the recursion. A walk ten
    // levels deep then holds ten directory pools but no object pools of the levels above.
    st.objPool.release();
    if (!spec->subdirs)
        return 0;
    // The level below gets depth + 1, which makes a directory that has vanished in the meantime
    // harmless there.
    return eachSubdir(dirs, st.path, st.level, st.operandName, [&] { return PrivIncrFileSpace(obj, spec, date, depth + 1); });
}

// The walk for selective backup and archive. It follows the same steps as the incremental walk but
// never consults the server's listing or the tree: what passes the local listing goes to ProcList
// with the operation itself as the mode.
int PrivSelBack(BackupObj* obj, BackupSpec* spec, u32 depth)
{
    LevelState st(spec->fileSpec);
    if (st.level == nullptr || st.listed == nullptr)
        return RC_NO_MEMORY;
    SpecSwap swap(spec, st.level);
    PolicyObject* pol = policyOf(obj);
    // Archive and backup bind entries through different policy functions, so the choice is made
    // once and used for the listings of this level.
    const u32 bind = spec->operation == BA_OP_ARCHIVE ? PB_FUNC_ARCHIVE : PB_FUNC_SELECTIVE;
    DirEntNode* dirs = nullptr;
    DirEntNode* objs = nullptr;
    int rc = 0;
    // Without wildcards the operand is looked up as a single object, and the subdirectories are
    // listed separately with the name emptied. With a wildcard, or without subdirectories, one
    // listing serves for both.
    if (spec->subdirs && !spec->wildcard) {
        rc = fioGetDirEntries2(pol, st.dirPool.handle, st.objPool.handle, st.listed, nullptr, &objs, bind, FIO_LIST_OBJECT, 0,
                               1, nullptr);
        if (fmSetFileName(st.listed, "") != 0)
            return RC_NO_MEMORY;
        rc = fioGetDirEntries2(pol, st.dirPool.handle, st.objPool.handle, st.listed, &dirs, nullptr, bind, FIO_LIST_CONTENTS, 0,
                               1, nullptr);
    } else {
        if (spec->wildcard && fmSetFileName(st.listed, "") != 0)
            return RC_NO_MEMORY;
        rc = fioGetDirEntries2(pol, st.dirPool.handle, st.objPool.handle, st.listed, &dirs, &objs, bind, (int)spec->wildcard,
                               0, 1, nullptr);
    }
    if (rc != 0) {
        if (traced(TR_INCR))
            trNlsPrintf(TR_POS, BA_MSG_CANNOT_LIST, rc, orEmpty(st.level->fs), st.path.c_str());
        // The same tolerance as in the incremental walk: a missing or forbidden directory is
        // skipped, except that a path not found at depth 0 ends the run.
        if (rc == RC_NOT_FOUND || rc == RC_ACCESS_DENIED || (rc == FIO_RC_PATH_NOT_FOUND && depth > 0))
            return 0;
        return rc;
    }
    if (!spec->filesOnly && (rc = ProcList(obj, spec, BA_KIND_DIRS, dirs, nullptr, spec->operation)) != 0)
        return rc;
    if (!spec->dirsOnly) {
        if (fmSetFileName(st.level, st.operandName.c_str()) != 0)
            return RC_NO_MEMORY;
        if ((rc = ProcList(obj, spec, BA_KIND_FILES, objs, nullptr, spec->operation)) != 0)
            return rc;
    }
    st.objPool.release();
    if (!spec->subdirs)
        return 0;
    return eachSubdir(dirs, st.path, st.level, st.operandName, [&] { return PrivSelBack(obj, spec, depth + 1); });
}

// ---- The base directory, the root and the schema object ----

// The server's version of the object q names: 0 with its attributes, 2 when
// the server has none (an empty answer counts as none), or a code.
int serverVersion(BackupObj* obj, u8 cls, FileSpec* q, attrib* a, const char* description)
{
    // Asks for any owner, so an object stored under another owner is found as well. A reply with
    // success but a zero insertion date is turned into 2, which spares callers a second check.
    ServerAttrib sa{};
    int r = hlQryOneObj(obj->sess, cls, q, 1, optsOf(obj)->machineName, gStrOSAnyMatch, 1, a, &sa, description);
    if (r == 0 && zeroDate(sa.insDate))
        r = 2;
    return r;
}

// Processes the directory the operand lies in as an object itself. *descend tells the driver
// whether the contents should still be walked; it stays 0 on errors. The caller must have put the
// spec's FileSpec in place, which is swapped here for the duration.
int ProcBase(BackupObj* obj, BackupSpec* spec, const nfDate* date, int* descend)
{
    *descend = 0;
    Pool pool;
    if (pool.handle < 0)
        return RC_NO_MEMORY;
    // The base has to become the named object instead of the path. For "/home/ann" the later steps
    // find "/home" in hl and "/ann" in ll, and joining the two gives the full path again.
    FileSpec* moved = fmMPCopyFileSpec(pool.handle, spec->fileSpec);
    if (moved == nullptr || fmMoveHLtoLL(moved) != 0)
        return RC_NO_MEMORY;
    // A copy of its own for the server query, whose names are read back afterwards, so that the
    // query cannot disturb the spec being compared.
    FileSpec* query = fmMPCopyFileSpec(pool.handle, moved);
    if (query == nullptr)
        return RC_NO_MEMORY;
    SpecSwap swap(spec, moved);
    attrib local{};
    // An incremental whose base no longer exists goes on without a local
    // name: the server's copy, if any, is expired with everything below it.
    bool absent = false;
    if (int r = fioGetAttrib(moved, &local, 1); r != 0) {
        absent = r == RC_NOT_FOUND && spec->operation == BA_OP_INCREMENTAL;
        if (!absent) {
            // An unreadable base is neither sent nor expired; its contents
            // are walked all the same.
            *descend = 1;
            return 0;
        }
    } else if ((local.type & ATTRIB_TYPE_DIR) == 0) {
        return BA_RC_NOT_A_DIR;
    }
    if (spec->operation != BA_OP_ARCHIVE) {
        if (int reply = baRaiseExamined(&obj->sink, moved, &local); reply != EVR_GO_ON)
            return reply;
    }
    // The event has just been raised, or is left out for archive, so only the count and the ping
    // are wanted here.
    if (int rc = baExamined(obj, nullptr, nullptr); rc != 0)
        return rc;
    // An empty name stands for "not present locally" in the code below; it decides the binding and
    // whether null is passed to the comparison.
    const std::string localName = absent ? std::string() : std::string(orEmpty(moved->ll));
    PolicyObject* pol = policyOf(obj);
    int advance = BA_ADV_LOCAL;
    int rc = 0;
    switch (spec->operation) {
    case BA_OP_INCREMENTAL: {
        if (!localName.empty())
            pbDirBind(pol, &local, PB_FUNC_INCREMENTAL);
        attrib server{};
        // Only 0 and 2 are answers about the object. Any other code is a failed query and must not
        // be mistaken for a missing server copy, which would send the base again.
        int found = serverVersion(obj, HL_CLASS_BACKUP, query, &server, nullptr);
        if (found != 0 && found != 2)
            return found;
        std::string serverName;
        if (found == 0) {
            if (localName.empty()) {
                // The server's directories below the base go into the tree,
                // so that the comparison expires the whole subtree. This is
                // done whatever the subdirectories word says: the driver
                // ends after the base without a descent, and nothing else
                // would list them.
                spec->subdirs = 1;
                spec->listMode = BA_LIST_PER_DIR;
                if (int r = FillDirTree(obj, BA_FILL_DIRS, spec); r != 0)
                    return r;
            }
            // The base itself goes into the tree too, next to any subdirectories listed above, so
            // that the comparison finds the server's entry there.
            serverName = orEmpty(query->ll);
            std::string dir = std::string(orEmpty(query->hl)) + serverName;
            int r = dtInsDir(obj->tree, dir.c_str(), &server, nullptr);
            if (r == DT_RC_NO_MEMORY || r == RC_NO_MEMORY)
                return RC_NO_MEMORY;
        }
        // Neither side knows the base, so there is nothing to send or expire and the walk simply
        // goes on.
        if (localName.empty() && serverName.empty()) {
            *descend = 1;
            return 0;
        }
        // A null name tells the comparison which side lacks the object. If only the server has it,
        // advance becomes BA_ADV_SERVER and there is nothing local to descend into.
        rc = CompareIncr(obj, spec, localName.empty() ? nullptr : localName.c_str(), localName.empty() ? nullptr : &local,
                         serverName.empty() ? nullptr : serverName.c_str(), &server, 1, BA_KIND_DIRS, &advance);
        *descend = advance != BA_ADV_SERVER;
        break;
    }
    case BA_OP_BY_DATE:
        if (!localName.empty())
            pbDirBind(pol, &local, PB_FUNC_INCREMENTAL);
        // By date the server is not asked: the local attributes are weighed against the date
        // alone. The absent case cannot arrive here, since it is accepted for full incrementals
        // only.
        rc = ComparePartIncr(obj, spec, localName.c_str(), &local, 1, BA_KIND_DIRS, date, &advance);
        *descend = advance == BA_ADV_LOCAL;
        break;
    default:
        pbDirBind(pol, &local, spec->operation == BA_OP_ARCHIVE ? PB_FUNC_ARCHIVE : PB_FUNC_SELECTIVE);
        rc = CompareSel(obj, spec, localName.c_str(), &local, 1, BA_KIND_DIRS, &advance);
        *descend = advance == BA_ADV_LOCAL;
        break;
    }
    // An unchanged base is a normal outcome for both incremental forms. The test relies on the
    // numeric order of the operation codes, so a new code must not be placed below BA_OP_BY_DATE
    // without checking this line.
    if (rc == BA_RC_NOTHING_QUEUED && spec->operation <= BA_OP_BY_DATE)
        rc = 0;
    return rc;
}

// Backs up the root object of the file space, if there is one. *processed becomes 1 only when
// something was queued for it; finding nothing to do returns 0 with *processed left at 0.
int ProcRoot(BackupObj* obj, FileSpec* fspec, u32* processed, const nfDate* date, u32 operation,
             const char* description)
{
    *processed = 0;
    if (fspec->nameSpace == BA_NS_ROOT || fspec->nameSpace == BA_NS_NO_ROOT)
        return 0;
    Pool pool;
    // The root object is addressed by an empty path and the delimiter as its name, in the name
    // space for roots. The work is done on a copy, so the caller's spec keeps its own names.
    FileSpec* root = pool.handle >= 0 ? fmMPCopyFileSpec(pool.handle, fspec) : nullptr;
    if (root == nullptr || fmSetNameSpace(root, BA_NS_ROOT) != 0 || fmSetPathName(root, "") != 0 ||
        fmSetFileName(root, root->dirDelimiterStr) != 0)
        return RC_NO_MEMORY;
    attrib local{};
    // Having no root object, or no right to read it, is no reason to fail the run.
    if (int rc = fioGetAttrib(root, &local, 0); rc != 0)
        return rc == RC_NOT_FOUND || rc == RC_ACCESS_DENIED ? 0 : rc;
    pbDirBind(policyOf(obj), &local, operation == BA_OP_ARCHIVE ? PB_FUNC_ARCHIVE : PB_FUNC_SELECTIVE);
    if (int rc = baExamined(obj, root, &local); rc != 0)
        return rc;
    int rc = 0;
    switch (operation) {
    case BA_OP_INCREMENTAL: {
        attrib server{};
        // Starting at null and taking the first directory yields the server's root entry, so the
        // tree must be filled before this step. If there is none, server stays zeroed and goes to
        // the comparison that way.
        dtStrtExam(obj->tree, nullptr);
        dtGetNext(obj->tree, DT_KIND_DIR, &server);
        if (fspec->longNameInfo == BA_LONGNAME_A || fspec->longNameInfo == BA_LONGNAME_B) {
            const bool platformOther = fioGetNameSpace() == BA_NS_PLATFORM_OTHER;
            const bool renameOther = fspec->serverNameSpace == BA_NS_PLATFORM_OTHER;
            // Acts when exactly one of the two name spaces has the value 1. With 1 on the client
            // and another value for the server, the object named ":" is deleted and the name is
            // then set back to "/"; in the opposite case the two are exchanged.
            if (platformOther != renameOther) {
                const char* other = platformOther ? ":" : "/";
                const char* own = platformOther ? "/" : ":";
                if (fmSetFileName(root, other) != 0)
                    return RC_NO_MEMORY;
                rc = baDeleteObjOnServer(obj, root, &server);
                // The root's own name is restored before the result of the deletion is looked at,
                // as the send below uses the same FileSpec.
                if (fmSetFileName(root, own) != 0)
                    return RC_NO_MEMORY;
                if (rc != 0)
                    return rc;
            }
        }
        // Sent only if the comparison finds a difference between the server's and the local
        // attributes.
        rc = fioCmpRoot(&server, &local, nullptr) ? BackupObjToServer(obj, root, &server, &local) : BA_RC_NOTHING_QUEUED;
        break;
    }
    case BA_OP_BY_DATE:
        rc = fioCmpRoot(nullptr, &local, date) ? BackupObjToServer(obj, root, nullptr, &local) : BA_RC_NOTHING_QUEUED;
        break;
    case BA_OP_SELECTIVE:
        rc = BackupObjToServer(obj, root, nullptr, &local);
        break;
    // Archive sends the root once per description: if the server already holds one under it,
    // nothing is queued.
    default: {
        attrib server{};
        int found = serverVersion(obj, HL_CLASS_ARCHIVE, root, &server, description);
        // The query received this FileSpec in writable form, so path and name are set again before
        // it is used for archiving.
        if (fmSetPathName(root, "") != 0 || fmSetFileName(root, root->dirDelimiterStr) != 0)
            return RC_NO_MEMORY;
        if (found == 2)
            rc = tlArchFile(obj->txnList, TL_KIND_ARCH_DIR, root, &local, description);
        else
            rc = found == 0 ? BA_RC_NOTHING_QUEUED : found;
        break;
    }
    }
    if (rc == 0)
        *processed = 1;
    return rc == BA_RC_NOTHING_QUEUED ? 0 : rc;
}

// Backs up the schema object of an NDS file space and does nothing for other name spaces. No
// comparison is made, so apart from archive it is sent at each run, whether changed or not.
int ProcNDSSchema(BackupObj* obj, FileSpec* fspec, u32 operation, const char* description)
{
    if (fspec->nameSpace != BA_NS_NDS)
        return 0;
    Pool pool;
    FileSpec* schema = pool.handle >= 0 ? fmMPCopyFileSpec(pool.handle, fspec) : nullptr;
    // The rename name space is set along with the name space itself, so that neither still refers
    // to the one copied from the operand.
    if (schema == nullptr || fmSetNameSpace(schema, BA_NS_SCHEMA) != 0 ||
        fmSetRenameToNameSpace(schema, BA_NS_SCHEMA) != 0 || fmSetPathName(schema, "") != 0 ||
        fmSetFileName(schema, ".Schema") != 0)
        return RC_NO_MEMORY;
    attrib local{};
    if (int rc = fioGetAttrib(schema, &local, 0); rc != 0)
        return rc == RC_NOT_FOUND || rc == RC_ACCESS_DENIED ? 0 : rc;
    pbDirBind(policyOf(obj), &local, operation == BA_OP_ARCHIVE ? PB_FUNC_ARCHIVE : PB_FUNC_SELECTIVE);
    if (int rc = baExamined(obj, schema, &local); rc != 0)
        return rc;
    int rc = operation == BA_OP_ARCHIVE ? tlArchFile(obj->txnList, TL_KIND_ARCH_DIR, schema, &local, description)
                                        : BackupObjToServer(obj, schema, nullptr, &local);
    return rc == BA_RC_NOTHING_QUEUED ? 0 : rc;
}

// No mount entry of this platform is the system drive: nothing to prepare.
int PrepareSystemDrive(BackupSpec* spec, BackupObj* obj)
{
    (void)spec;
    (void)obj;
    return 0;
}

// The driver failed: the list is abandoned, so that a transaction left open
// by an earlier step is ended with an abort vote.
int failed(BackupObj* obj, int rc)
{
    tlAbort(obj->txnList);
    return rc;
}

// Destroys the tree on each way out of the incremental driver and clears the pointer, so the
// object never keeps a dangling one. It is created before the tree and accepts that there may be
// none, as in a run by date.
struct TreeOwner {
    BackupObj* obj;
    ~TreeOwner()
    {
        if (obj->tree != nullptr)
            dtDestroy(obj->tree);
        obj->tree = nullptr;
    }
};

// Has the list look after the directories above the operand. The sparse setting is forced to 1 for
// that call and then put back to the spec's value, whatever the call returned.
int sparseParents(BackupObj* obj, BackupSpec* spec, u8 cls, const char* description)
{
    tlSetSparseTree(obj->txnList, 1);
    int rc = tlSolveSparseTree(obj->txnList, obj->sess, spec->fileSpec, cls, description);
    tlSetSparseTree(obj->txnList, spec->sparseTree);
    return rc;
}

// Common driver of the full incremental (date null) and the one by date. Only the former builds a
// tree of the server's objects. The order is fixed: base directory, parents, directory listing,
// root objects, bulk file listing, then the local walk, which compares against what was listed.
// Errors after tlInit leave through failed().
int incrementalDriver(BackupObj* obj, BackupSpec* spec, const nfDate* date)
{
    if (obj == nullptr || spec == nullptr || spec->fileSpec == nullptr)
        return RC_INVALID_PARM;
    FileSpec* fs = spec->fileSpec;
    const bool byDate = date != nullptr;
    // By date only one of the two long-name values is switched. A full incremental switches both,
    // but not when it covers the whole file space with files and directories alike.
    const bool longName = byDate ? fs->longNameInfo == BA_LONGNAME_A
                                 : (fs->longNameInfo == BA_LONGNAME_A || fs->longNameInfo == BA_LONGNAME_B) &&
                                       !(spec->wholeFs && !spec->filesOnly && !spec->dirsOnly);
    auto applyLongName = [&]() {
        if (longName) {
            fmSetLongNameInfo(fs, BA_LONGNAME_RENAMED);
            fmSetRenameToNameSpace(fs, fs->nameSpace);
        }
    };
    // The moment matters because base is copied just below. A full incremental changes the spec
    // first, so base carries the renamed form; by date the change comes later and base keeps the
    // original values, which ProcRoot then examines.
    if (!byDate)
        applyLongName();
    Pool pool;
    FileSpec* base = pool.handle >= 0 ? fmMPCopyFileSpec(pool.handle, fs) : nullptr;
    if (base == nullptr)
        return RC_NO_MEMORY;
    if (traced(TR_INSTR_CLIENT_DETAIL))
        trPrintInstrDetail(1);
    tlSetTxnType(obj->txnList, TL_TYPE_INCREMENTAL);
    // Returned directly: no transaction has been set up yet, so there is nothing for failed() to
    // abort.
    if (int rc = tlInit(obj->txnList); rc != 0)
        return rc;
    if (int rc = PrepareSystemDrive(spec, obj); rc != 0)
        return failed(obj, rc);
    if (byDate)
        applyLongName();
    TreeOwner owner{obj};
    if (!byDate) {
        obj->tree = dtCreate(fs->fsID, fs->fs);
        if (obj->tree == nullptr)
            return failed(obj, RC_NO_MEMORY);
    }
    // The base counts as an object of its own only if a whole directory was asked for. With a
    // whole file space the walk reaches it anyway, and a files-only or path-less run must not send
    // directories.
    if (spec->wholeDir && !spec->wholeFs && !spec->filesOnly && !spec->noPath) {
        // The pattern is opened up for the base, whose name has nothing to do with the operand's
        // file pattern.
        if (baSetPattern(obj, gStrOSAnyMatch) != 0)
            return failed(obj, RC_NO_MEMORY);
        u32 sparse = spec->sparseTree;
        spec->sparseTree = 1;
        tlSetSparseTree(obj->txnList, 1);
        int descend = 0;
        int rc;
        {
            SpecSwap swap(spec, base);
            rc = ProcBase(obj, spec, date, &descend);
        }
        // Put back on both the spec and the list before rc is examined, so that a failure does not
        // leave the forced value behind.
        spec->sparseTree = sparse;
        tlSetSparseTree(obj->txnList, sparse);
        if (rc != 0)
            return failed(obj, rc);
        // The base exists on the server only and its subtree has been expired with it, so the run
        // is complete and a walk would find nothing to list.
        if (!descend && !byDate)
            return tlEnd(obj->txnList);
        // Completes what was queued for the base before its contents are handled.
        if ((rc = tlFlush(obj->txnList)) != 0)
            return failed(obj, rc);
    }
    if (!spec->wholeFs) {
        if (baSetPattern(obj, gStrOSAnyMatch) != 0)
            return failed(obj, RC_NO_MEMORY);
        if (int rc = sparseParents(obj, spec, TL_SPARSE_BACKUP, nullptr); rc != 0)
            return failed(obj, rc);
        if (byDate) {
            if (int rc = tlFlush(obj->txnList); rc != 0)
                return failed(obj, rc);
        }
    }
    struct timeval started{};
    GetTod(&started);
    // Captures the start time by reference, so the closure must not be used beyond this function.
    auto seconds = [&started]() {
        struct timeval now{};
        GetTod(&now);
        return SubTod(&now, &started);
    };
    const bool timing = traced(TR_INCR);
    if (timing)
        trPrintf(TR_POS, "Incremental of '%s' begins.\n", orEmpty(fs->fs));
    // From here on the operand's own name selects the files; the any-match pattern was meant for
    // the base and the parents. For a whole file space the pattern set earlier stays in force.
    if (!spec->wholeFs && baSetPattern(obj, orEmpty(fs->ll)) != 0)
        return failed(obj, RC_NO_MEMORY);
    // Must precede the root step, which takes the server's root from this tree, and the test of
    // listMode below, which this call may change.
    if (!byDate) {
        if (int rc = FillDirTree(obj, BA_FILL_DIRS, spec); rc != 0)
            return failed(obj, rc);
        if (traced(TR_DIROPS) || traced(TR_DIRDETAIL)) {
            trPrintf(TR_POS, "\nBuilt the following directory tree...\n");
            dtPrintDirTree(obj->tree);
        }
    }
    if (spec->rootObjects) {
        u32 processed = 0;
        int rc = ProcRoot(obj, base, &processed, date, byDate ? BA_OP_BY_DATE : BA_OP_INCREMENTAL, nullptr);
        if (rc == 0)
            rc = ProcNDSSchema(obj, base, byDate ? BA_OP_BY_DATE : BA_OP_INCREMENTAL, nullptr);
        // Noted even if the schema step failed, since the root has been queued by then.
        if (processed)
            spec->processed = 1;
        if (rc != 0)
            return failed(obj, rc);
    }
    if (!byDate && spec->listMode == BA_LIST_WHOLE_SPACE) {
        const bool alt = fs->longNameInfo == BA_LONGNAME_B;
        // Alternative names are turned off while the files are inserted and turned on again before
        // the result is examined, so the fallback below already runs with the usual setting.
        if (alt)
            dtSetUseAltName(obj->tree, 0);
        int rc = FillDirTree(obj, BA_FILL_FILES, spec);
        if (alt)
            dtSetUseAltName(obj->tree, 1);
        if (rc == RC_NO_MEMORY) {
            // Not enough memory for every file of the space: one query per
            // directory from here on, the partial listing's files dropped.
            dtClearFiles(obj->tree, nullptr);
            spec->listMode = BA_LIST_PER_DIR;
        } else if (rc != 0) {
            return failed(obj, rc);
        }
    }
    if (timing)
        trPrintf(TR_POS, "Server listing done after %.3f seconds.\n", seconds());
    int rc = PrivIncrFileSpace(obj, spec, date, 0);
    if (rc != 0)
        return failed(obj, rc);
    // Ends the last transaction. Its result is the result of the run and is returned as it is,
    // without an abort.
    rc = tlEnd(obj->txnList);
    if (timing)
        trPrintf(TR_POS, "Incremental done after %.3f seconds.\n", seconds());
    return rc;
}

} // namespace

int baIncremental(BackupObj* obj, BackupSpec* spec) { return incrementalDriver(obj, spec, nullptr); }

int baPartIncremental(BackupObj* obj, BackupSpec* spec, const nfDate* lastIncr)
{
    // A missing date becomes the zero date, earlier than any real one. The driver chooses its mode
    // by whether the pointer is null, so passing null on would start a full incremental instead.
    static const nfDate minusInfinity{};
    return incrementalDriver(obj, spec, lastIncr != nullptr ? lastIncr : &minusInfinity);
}

// Driver for selective backup and archive. It needs no tree and no server listing: after the root
// objects, the base directory and the parents it goes straight to the local walk. spec->operation
// decides between the two forms throughout.
int baSelective(BackupObj* obj, BackupSpec* spec)
{
    if (obj == nullptr || spec == nullptr || spec->fileSpec == nullptr)
        return RC_INVALID_PARM;
    const bool archive = spec->operation == BA_OP_ARCHIVE;
    // Refused before the list is initialised, so no transaction has to be aborted. A null or empty
    // description is accepted.
    if (archive && spec->description != nullptr && spec->description[0] != '\0' &&
        clmAnyWildCards(spec->description, (u32)std::strlen(spec->description)))
        return BA_RC_WILDCARD_DESC;
    if (int rc = tlInit(obj->txnList); rc != 0)
        return rc;
    FileSpec* fs = spec->fileSpec;
    Pool pool;
    // Copied before the long-name values are changed below, so the root and base steps work with
    // the operand's original settings.
    FileSpec* base = pool.handle >= 0 ? fmMPCopyFileSpec(pool.handle, fs) : nullptr;
    if (base == nullptr || baSetPattern(obj, orEmpty(fs->ll)) != 0)
        return failed(obj, RC_NO_MEMORY);
    tlSetTxnType(obj->txnList, archive ? TL_TYPE_ARCHIVE : TL_TYPE_SELECTIVE);
    tlSetSparseTree(obj->txnList, archive ? 1 : spec->sparseTree);
    if (fs->longNameInfo == BA_LONGNAME_A || fs->longNameInfo == BA_LONGNAME_B) {
        if (archive) {
            fmSetLongNameInfo(fs, BA_LONGNAME_LOCAL);
            fmSetServerNameSpace(fs, fs->nameSpace);
        } else {
            fmSetLongNameInfo(fs, BA_LONGNAME_RENAMED);
        }
        fmSetRenameToNameSpace(fs, fs->nameSpace);
    }
    // The root objects come first and are compared with neither date nor tree; the operation alone
    // determines how they are sent.
    if (spec->rootObjects) {
        u32 processed = 0;
        int rc = ProcRoot(obj, base, &processed, nullptr, spec->operation, spec->description);
        if (rc == 0)
            rc = ProcNDSSchema(obj, base, spec->operation, spec->description);
        if (processed)
            spec->processed = 1;
        if (rc != 0)
            return failed(obj, rc);
    }
    // Archive does not send the base this way. The descend result is not used, because a selective
    // run walks the contents in any case.
    if (!archive && spec->wholeDir && !spec->wholeFs && !spec->filesOnly && !spec->noPath) {
        int descend = 0;
        int rc;
        {
            SpecSwap swap(spec, base);
            rc = ProcBase(obj, spec, nullptr, &descend);
        }
        if (rc == 0)
            rc = tlFlush(obj->txnList);
        if (rc != 0)
            return failed(obj, rc);
    }
    // Backup and archive parents are looked up as different classes, and only an archive lookup is
    // narrowed by its description.
    if (int rc = sparseParents(obj, spec, archive ? TL_SPARSE_ARCHIVE : TL_SPARSE_BACKUP,
                               archive ? spec->description : nullptr);
        rc != 0)
        return failed(obj, rc);
    if (int rc = PrivSelBack(obj, spec, 0); rc != 0)
        return failed(obj, rc);
    return tlEnd(obj->txnList);
}
