// High-level queries: the to date, the query of one directory's newest
// server version and the archive-description checks. See engine/highlev.h.
#include "engine/highlev.h"

#include <cstring>
#include <string>

#include "engine/dirtree.h"
#include "filesys/fioattr.h"
#include "filesys/fiodir.h"
#include "filesys/fmfspec.h"
#include "protocol/cuobj.h"
#include "protocol/cuqry.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/session.h"
#include "runtime/hooks.h"
#include "runtime/llist.h"
#include "runtime/mempool.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// Read afresh for every reply in hlQryOneObj and hlGetFirstServSubDir, so changing the date while
// a query runs changes the filter halfway. Null lets every version count.
const nfDate* toDate = nullptr;

} // namespace

void hlSettoDate(const nfDate* date) { toDate = date; }

void hlResettoDate() { toDate = nullptr; }

const nfDate* hlGettoDate() { return toDate; }

// Keeps a running best in a single pass: sattr holds the newest counting version so far, and
// bestHl and bestLl hold its names. The buffers are static, so calls must not overlap.
int hlQryOneObj(SessionObject* sess, u8 qryClass, FileSpec* spec, u8 state, const char* node, const char* owner,
                u8 flag, attrib* attr, ServerAttrib* sattr, const char* description)
{
    if (sess == nullptr || spec == nullptr || attr == nullptr || sattr == nullptr)
        return RC_INVALID_PARM;
    // An unknown class opens no transaction that nothing would close.
    if (qryClass != HL_CLASS_BACKUP && qryClass != HL_CLASS_ARCHIVE)
        return 0;
    if (int rc = cuBeginTxn(sess); rc != 0)
        return rc;
    nfDate low, high;
    dateSetMinusInfinite(&low);
    dateSetPlusInfinite(&high);
    // state and flag reach only the backup query, description only the archive query. An error
    // returned up to here leaves attr and sattr as the caller had them, so sattr means something
    // only after a later return.
    int rc = qryClass == HL_CLASS_BACKUP
                 ? cuBackQry(sess, node, spec, CU_OBJ_DIR, 0, 0, owner, state, flag, &low)
                 : cuArchQry(sess, node, spec, CU_OBJ_DIR, 0, 0, owner, 2, &low, &high, &low, &high, description);
    if (rc != 0)
        return rc;

    // The zeroed insertion date is the starting value for the comparison in the loop.
    std::memset(sattr, 0, sizeof *sattr);
    static char hl[CU_HL_SIZE], ll[CU_LL_SIZE];
    // Each reply overwrites hl and ll, so the names of the best version need a pair of their own.
    static char bestHl[CU_HL_SIZE], bestLl[CU_LL_SIZE];
    bool found = false;
    for (;;) {
        u32 fsID = 0;
        attrib a{};
        ServerAttrib s{};
        rc = qryClass == HL_CLASS_BACKUP
                 ? cuGetBackQryResp(sess, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &s)
                 : cuGetArchQryResp(sess, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &s, nullptr, 0);
        if (rc != 0)
            break;
        // A version inserted exactly at the to date still counts; only later ones are dropped.
        if (toDate != nullptr && dateCmp(&s.insDate, toDate) > 0)
            continue;
        // Strictly greater, so of two replies with equal dates the first one stays.
        if (std::memcmp(&s.insDate, &sattr->insDate, sizeof(nfDate)) > 0) {
            *attr = a;
            *sattr = s;
            std::memcpy(bestHl, hl, sizeof hl);
            std::memcpy(bestLl, ll, sizeof ll);
            found = true;
        }
    }
    // Replies still queued after a malformed one would otherwise be read as the answer to the next
    // query.
    if (rc == RC_PROTOCOL_ERROR)
        cuFlushServerStream(sess);
    // Any end but the regular one goes to the caller, even when earlier replies have already
    // filled attr and sattr.
    if (rc != RC_FINISHED)
        return rc;
    // spec is renamed only after a complete list, so a query that fails midway leaves the caller's
    // names alone.
    if (found && (fmSetPathName(spec, bestHl) != 0 || fmSetFileName(spec, bestLl) != 0))
        return RC_NO_MEMORY;
    return 0;
}

// Records appended before a failure stay in list, and their memory stays in pool. The caller
// therefore releases both whatever the result.
int hlQryUniqueArchDescr(SessionObject* sess, LinkedList* list, int pool, const char* pattern, const char* node,
                         const char* owner, u32 cont)
{
    if (sess == nullptr || list == nullptr)
        return RC_INVALID_PARM;
    // Tested before the transaction is opened, so a server without the function is sent nothing
    // and no transaction is left behind.
    if (!sess->sessTestFuncMap(sess, HL_FUNC_DESC_QUERY))
        return HL_RC_NO_FUNCTION;
    if (int rc = cuBeginTxn(sess); rc != 0)
        return rc;
    nfDate low, high;
    dateSetMinusInfinite(&low);
    dateSetPlusInfinite(&high);
    if (int rc = cuArchDescQry(sess, node, owner, &low, &high, pattern); rc != 0)
        return rc;
    // Reused for each reply, which is why the texts are duplicated into the pool before the next
    // read.
    static char desc[CU_HL_SIZE], who[CU_NAME_SIZE], text[CU_HL_SIZE];
    u32 count = 0;
    for (;;) {
        ArchDescRecord r{};
        int rc = cuGetArchDescQryResp(sess, desc, sizeof desc, who, sizeof who, &r.value, text, sizeof text,
                                      &r.date, &r.byteValue, cont);
        // Code 2, nothing matched, is a success with an empty list; hlIsDescriptionUnique relies
        // on that to recognise a free description.
        if (rc == RC_FINISHED || rc == 2)
            return 0;
        if (rc != 0) {
            if (rc == RC_PROTOCOL_ERROR)
                cuFlushServerStream(sess);
            return rc;
        }
        auto* rec = static_cast<ArchDescRecord*>(mpAlloc(pool, (i32)sizeof(ArchDescRecord)));
        if (rec != nullptr) {
            *rec = r;
            rec->description = mpStrDup(pool, desc);
            rec->owner = mpStrDup(pool, who);
            rec->text = mpStrDup(pool, text);
        }
        // One test covers all allocations; rec comes first so that its fields are read only when
        // it exists. A partly built record is not freed here but goes with the pool.
        if (rec == nullptr || rec->description == nullptr || rec->owner == nullptr || rec->text == nullptr ||
            list->llInsertAtBottom(list, rec) == nullptr) {
            cuFlushServerStream(sess);
            return RC_NO_MEMORY;
        }
        if (++count % 50 == 0)
            SwitchProcess(0);
    }
}

// Collects the matches in a pool and list of its own and looks only at whether the list stayed
// empty. The result is set to 0 first, so every failure reads as not unique.
int hlIsDescriptionUnique(SessionObject* sess, const char* pattern, const char* node, const char* owner, u32 cont,
                          u32* unique)
{
    if (unique == nullptr)
        return RC_INVALID_PARM;
    *unique = 0;
    if (sess == nullptr)
        return RC_INVALID_PARM;
    if (!sess->sessTestFuncMap(sess, HL_FUNC_DESC_QUERY))
        return HL_RC_NO_FUNCTION;
    int pool = mpCreate(1);
    // A null list stands for either failure, and the pool number then tells whether there is a
    // pool to destroy.
    LinkedList* list = pool < 0 ? nullptr : new_LinkedList(nullptr);
    if (list == nullptr) {
        if (pool >= 0)
            mpDestroy(pool);
        return RC_NO_MEMORY;
    }
    int rc = hlQryUniqueArchDescr(sess, list, pool, pattern, node, owner, cont);
    // The list is also empty when the query failed early, so the count proves something only with
    // rc 0.
    if (rc == 0 && list->llGetNumItems(list) == 0)
        *unique = 1;
    // The list goes first because its items point to records in the pool.
    delete_LinkedList(list);
    mpDestroy(pool);
    return rc;
}

// ---- Browse ----

namespace {

// Null means no browse is open; nextBelow then answers RC_FINISHED, also on repeated calls after
// the end.
DirTree* g_browse = nullptr;

void endBrowse()
{
    if (g_browse)
        dtDestroy(g_browse);
    g_browse = nullptr;
}

// Joins parent and name and tests for a true descendant. With path "/home", "/home/ann" passes
// because a slash follows the first 5 characters; "/homes" fails on the "s", and "/home" itself is
// not longer than path. A trailing slash in path, other than "/" alone, would prevent a match.
bool below(const char* path, const char* parent, const char* name)
{
    size_t pl = std::strlen(path);
    std::string full = std::string(parent ? parent : "") + (name ? name : "");
    if (pl == 0 || (pl == 1 && path[0] == '/'))
        return !full.empty();
    return full.size() > pl && full.compare(0, pl, path) == 0 && full[pl] == '/';
}

// The next directory of the tree below path; the end destroys the tree.
int nextBelow(const char* path, const char** parentPath, const char** name, attrib** attr, ServerAttrib** sattr)
{
    if (g_browse == nullptr)
        return RC_FINISHED;
    for (;;) {
        const char* p = nullptr;
        const char* n = nullptr;
        attrib* a = nullptr;
        ServerAttrib* s = nullptr;
        // The null tree continues the enumeration that firstBelow started.
        int rc = dtGetSubDir(nullptr, &p, &n, &a, &s, nullptr, nullptr);
        if (rc != RC_OK) {
            endBrowse();
            return rc;
        }
        // The enumeration runs over the whole tree and only this test limits it, so the caller
        // must pass the same path on each call of one browse.
        if (!below(path, p, n))
            continue;
        if (parentPath)
            *parentPath = p;
        if (name)
            *name = n;
        if (attr)
            *attr = a;
        if (sattr)
            *sattr = s;
        return RC_OK;
    }
}

int firstBelow(const char* path, const char** parentPath, const char** name, attrib** attr, ServerAttrib** sattr,
               u32* count)
{
    // Counted before anything is handed out, since nextBelow destroys the tree when nothing lies
    // below path. The number covers the whole tree, not just the part below path.
    if (count)
        *count = dtCountSubDirs(g_browse);
    // Starts the enumeration over at the root (the root itself is not handed out).
    int rc = dtGetSubDir(g_browse, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc != RC_OK) {
        endBrowse();
        return rc;
    }
    return nextBelow(path, parentPath, name, attr, sattr);
}

// Walks depth first, inserting each directory before descending into it. path is one string shared
// by all levels: each entry is appended and then cut off again, so "/usr" grows to "/usr/lib" and
// returns to 4 characters. No slash is added, so entry names must bring their own.
int fillLocal(PolicyObject* policy, const char* fsName, std::string& path, int depth)
{
    int pool = mpCreate(8);
    if (pool < 0)
        return RC_NO_MEMORY;
    FileSpec* spec = fmNewFileSpec(fsName, path.c_str(), "");
    if (spec == nullptr) {
        mpDestroy(pool);
        return RC_NO_MEMORY;
    }
    DirEntNode* dirs = nullptr;
    int rc = fioGetDirEntries2(policy, pool, pool, spec, &dirs, nullptr, FIO_BIND_NONE, FIO_LIST_CONTENTS, 0, 1,
                               nullptr);
    fmDeleteFileSpec(spec);
    SwitchProcess(0);
    if (rc != RC_OK) {
        mpDestroy(pool);
        return rc;
    }
    for (DirEntNode* d = dirs; d != nullptr && rc == RC_OK; d = d->next) {
        size_t keep = path.size();
        path += d->name;
        // The limit applies to file space and path together: 768 characters pass, 769 end the
        // whole walk, because this code is not among those passed over below.
        if (std::strlen(fsName) + path.size() > HL_BROWSE_PATH_MAX) {
            rc = FIO_RC_PATH_TOO_LONG;
        } else if (dtInsDir(g_browse, path.c_str(), &d->attributes, nullptr) == -1) {
            rc = RC_NO_MEMORY;
        } else {
            // Forgiveness lies with the parent's loop, so a missing or unreadable directory loses
            // only its own subtree, while the same failure at the file space's root reaches
            // hlGetFirstClntSubDir.
            rc = fillLocal(policy, fsName, path, depth + 1);
            if (rc == FIO_RC_PATH_NOT_FOUND || rc == RC_ACCESS_DENIED)
                rc = RC_OK; // vanished or unreadable below: passed over
            else if (rc != RC_OK)
                trLogPrintf(TR_POS, TR_DIROPS, "hlGetClntSubDir(): %s: rc %d\n", path.c_str(), rc);
        }
        path.resize(keep);
    }
    // The entries just walked live in this level's pool, so it must last until the loop and all
    // deeper levels are done.
    mpDestroy(pool);
    return rc;
}

} // namespace

// Reads the entire file space into the tree whatever path is; path only selects what is handed out
// afterwards.
int hlGetFirstClntSubDir(PolicyObject* policy, const char* fsName, const char* path, const char** parentPath,
                         const char** name, u32* count)
{
    if (Trace[TR_DIROPS])
        trPrintf(TR_POS, "hlGetFirstClntSubDir(): %s%s\n", fsName, path);
    endBrowse();
    g_browse = dtCreate(0, fsName);
    if (g_browse == nullptr)
        return RC_NO_MEMORY;
    std::string p;
    int rc = fillLocal(policy, fsName, p, 0);
    if (rc != RC_OK) {
        endBrowse();
        return rc;
    }
    // The file space's root with its attributes, when they can be read.
    if (FileSpec* root = fmNewFileSpec(fsName, "", "/")) {
        root->nameSpace = FM_NS_ROOT;
        attrib a{};
        if (fioGetAttrib(root, &a, 0) == RC_OK && dtInsDir(g_browse, "/", &a, nullptr) == -1)
            rc = RC_NO_MEMORY;
        fmDeleteFileSpec(root);
    }
    if (rc != RC_OK) {
        endBrowse();
        return rc;
    }
    return firstBelow(path, parentPath, name, nullptr, nullptr, count);
}

// path must not be null while a browse is open, since below measures it with strlen;
// hlGetNextServSubDir accepts null.
int hlGetNextClntSubDir(const char* path, const char** parentPath, const char** name, attrib** attr,
                        ServerAttrib** sattr)
{
    return nextBelow(path, parentPath, name, attr, sattr);
}

// Fills one tree from up to four queries, each in its own transaction: the directory itself, its
// direct children, everything deeper and, for archives, the files.
int hlGetFirstServSubDir(SessionObject* sess, u8 qryClass, u32 fsID, u8 state, const char* path,
                         const char** parentPath, const char** name, attrib** attr, u32* count, const char* node,
                         const char* owner, const nfDate* pointInTime)
{
    endBrowse();
    g_browse = dtCreate(fsID, nullptr);
    if (g_browse == nullptr)
        return RC_NO_MEMORY;
    nfDate low, high;
    dateSetMinusInfinite(&low);
    dateSetPlusInfinite(&high);
    std::string base = path ? path : "";
    // Emptied so that appending "/" and the match-all string does not give a double slash.
    if (base == "/")
        base.clear();
    bool anyFound = false;
    // Sends one query and puts its replies into the tree. Code 2 is returned as it is, and the
    // caller below decides whether it matters.
    auto query = [&](const std::string& hl, const std::string& ll, u8 objType) -> int {
        FileSpec* spec = fmNewFileSpec("", hl.c_str(), ll.c_str());
        if (spec == nullptr)
            return RC_NO_MEMORY;
        fmSetfsID(spec, fsID);
        int rc = cuBeginTxn(sess);
        if (rc == RC_OK)
            rc = qryClass == HL_CLASS_BACKUP
                     ? cuBackQry(sess, node, spec, objType, 0, 0, owner, state, objType == CU_OBJ_DIR ? 1 : 2,
                                 pointInTime ? pointInTime : &low)
                     : cuArchQry(sess, node, spec, objType, 0, 0, owner, 2, &low, &high, &low, &high,
                                 gStrOSAnyMatch);
        fmDeleteFileSpec(spec);
        if (rc != RC_OK)
            return rc;
        static char h[CU_HL_SIZE], l[CU_LL_SIZE];
        u32 n = 0;
        for (;;) {
            u32 id = fsID;
            attrib a{};
            ServerAttrib s{};
            rc = qryClass == HL_CLASS_BACKUP ? cuGetBackQryResp(sess, &id, h, sizeof h, l, sizeof l, &a, &s)
                                             : cuGetArchQryResp(sess, &id, h, sizeof h, l, sizeof l, &a, &s, nullptr, 0);
            if (rc == RC_FINISHED)
                return RC_OK;
            if (rc != RC_OK)
                return rc;
            const nfDate* to = hlGettoDate();
            if (to != nullptr && dateCmp(&s.insDate, to) > 0)
                continue;
            // Set only after the to-date filter, so versions that are too new do not count as
            // found.
            anyFound = true;
            // A directory is inserted under its full name with its attributes. A file adds only
            // the directory holding it, without attributes: "/home" and "/a.txt" insert "/home". A
            // file directly under the root has an empty path and adds nothing.
            int ins = (a.type & ATTRIB_TYPE_KIND_MASK) == ATTRIB_TYPE_DIR
                          ? dtInsDir(g_browse, (std::string(h) + l).c_str(), &a, &s)
                          : (h[0] ? dtInsDir(g_browse, h, nullptr, nullptr) : 0);
            if (ins == -1) {
                cuFlushServerStream(sess);
                return RC_NO_MEMORY;
            }
            if (++n % 50 == 0)
                SwitchProcess(0);
        }
    };
    std::string star = gStrOSAnyMatch;
    // The path's own directory object, then everything below it.
    size_t cut = base.rfind('/');
    // Splits at the last slash: "/home/ann" asks for "/ann" in "/home", and "/home" asks for
    // "/home" in the empty path. An empty base asks for the top-level directories at once, so the
    // next query is skipped for it.
    int rc = base.empty() ? query("", "/" + star, CU_OBJ_DIR)
                          : query(base.substr(0, cut == std::string::npos ? 0 : cut),
                                  base.substr(cut == std::string::npos ? 0 : cut), CU_OBJ_DIR);
    if ((rc == RC_OK || rc == 2) && !base.empty())
        rc = query(base, "/" + star, CU_OBJ_DIR);
    if (rc == RC_OK || rc == 2)
        rc = query(base + "/" + star, "/" + star, CU_OBJ_DIR);
    bool fast = qryClass == HL_CLASS_BACKUP;
    // Archive files are queried too, so that a directory known only as the path of an archived
    // file still appears.
    if ((rc == RC_OK || rc == 2) && !fast)
        rc = query(base + "/" + star, "/" + star, CU_OBJ_FILE);
    // rc comes from the last query only. If the first finds the directory and the later ones give
    // 2, anyFound turns the result into success.
    if (rc == 2)
        rc = anyFound ? RC_OK : 2;
    if (rc != RC_OK) {
        endBrowse();
        return rc;
    }
    return firstBelow(base.c_str(), parentPath, name, attr, nullptr, count);
}

int hlGetNextServSubDir(const char* path, const char** parentPath, const char** name, attrib** attr,
                        ServerAttrib** sattr)
{
    // Same normalisation as in hlGetFirstServSubDir, so both calls filter with the same text; a
    // null path becomes the root.
    std::string base = path ? path : "";
    if (base == "/")
        base.clear();
    return nextBelow(base.c_str(), parentPath, name, attr, sattr);
}
