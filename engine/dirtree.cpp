// The directory tree: path look-up with its level hints and path cache,
// directory and file insertion, examination, the post-order walk, the
// sub-directory enumeration and the helpers over a tree. See engine/dirtree.h.
#include "engine/dirtree.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "filesys/fmfspec.h"
#include "runtime/mempool.h"
#include "runtime/nls.h"
#include "runtime/trace.h"

// Holds directories and their files as chains sorted by cmpNames, in memory taken from pools and
// given back as a whole. Insertions, examinations, walks and file searches reach their directory
// through privFindDir, which follows the path one component at a time and remembers its last
// position, both per level and as a whole path. dtStrtExam sets the cursors that dtGetNext
// advances, so it has to come first, and dtFindFile moves the same file cursor. caseSensitive and
// the position of dtGetSubDir are shared by all trees of the process, so two enumerations cannot
// be interleaved.
int caseSensitive = 1;

namespace {

constexpr int FIND = 1;
constexpr int CREATE = 2;

// Both insertion and look-up order names by this one function; a search that stops early at a
// greater name is right only while the two agree.
int cmpNames(const char* a, const char* b)
{
    NlsInfoObject* nls = nlsInfo();
    return caseSensitive ? nls->StrCmp(a, b) : nls->StriCmp(a, b);
}

// The name an alternate-name look-up compares: the object's alternate name,
// or its own name when it has none (always on this platform).
const char* altNameOf(const DirNode* n)
{
    const char* alt = fioGetAltName();
    return (alt != nullptr && *alt != '\0') ? alt : n->name;
}

// Splits a path into its components, each beginning with the path's first
// character (its delimiter); empty components are dropped.
void splitPath(const char* path, std::vector<std::string>& out)
{
    out.clear();
    char delim = path[0];
    const char* p = path;
    while (*p != '\0') {
        const char* q = p + 1;
        while (*q != '\0' && *q != delim)
            ++q;
        // A component keeps its leading delimiter, so joining node names gives a path again.
        // "/a//b/" yields "/a" and "/b": the lone delimiters are one character long and are
        // dropped.
        if (q - p > 1)
            out.emplace_back(p, (size_t)(q - p));
        p = q;
    }
}

// The name lies behind the fixed part in the same allocation. The zeroing supplies its terminator,
// the empty links and hints, and hasAttrib 0, which marks a directory so far known only as
// somebody's parent.
DirNode* newNode(DirTree* t, const char* name, size_t len)
{
    size_t size = offsetof(DirNode, name) + len + 1;
    auto* n = static_cast<DirNode*>(mpAlloc(t->nodePool, (i32)size));
    if (n == nullptr)
        return nullptr;
    std::memset(n, 0, size);
    std::memcpy(n->name, name, len);
    return n;
}

// The three fields describe one look-up and are dropped together. The path text itself stays in
// the node pool until the tree goes.
void clearCache(DirTree* t)
{
    t->lastPath = nullptr;
    t->lastParent = nullptr;
    t->cachedNode = nullptr;
}

// Appends a matched name to altPath; false when it does not fit.
bool appendAlt(DirTree* t, const char* name)
{
    size_t have = std::strlen(t->altPath), add = std::strlen(name);
    if (have + add + 1 > sizeof t->altPath)
        return false;
    std::memcpy(t->altPath + have, name, add + 1);
    return true;
}

// Looks the path up level by level from the root. 0 with *out the node;
// DT_RC_NOT_FOUND in find mode when a component is missing (nothing
// changes); RC_NO_MEMORY when a node cannot be made; DT_RC_PATH_TOO_LONG when
// the matched alternate names do not fit altPath.
int privFindDir(DirTree* t, const char* path, DirNode** out, int mode, bool useCache)
{
    // A path of a single character, such as "/", means the root just as null and the empty string
    // do.
    if (path == nullptr || path[0] == '\0' || path[1] == '\0') {
        clearCache(t);
        t->altPath[0] = '\0';
        *out = t->root;
        return 0;
    }
    const bool alt = t->useAltName != 0;
    if (alt) {
        t->altPath[0] = '\0';
        // A cache hit returns before the levels are walked, which would leave altPath without the
        // matched names.
        useCache = false;
    }
    const char delim = path[0];
    // After a look-up of "/a/b/c" a request for "/a/b" is answered with the remembered parent,
    // without walking. The cache is left as it is, still describing "/a/b/c".
    if (useCache && t->lastPath != nullptr && t->lastParent != nullptr) {
        const char* cut = std::strrchr(t->lastPath, delim);
        if (cut != nullptr) {
            std::string parent(t->lastPath, (size_t)(cut - t->lastPath));
            if (cmpNames(parent.c_str(), path) == 0) {
                *out = t->lastParent;
                return 0;
            }
        }
    }

    thread_local std::vector<std::string> parts;
    splitPath(path, parts);
    if (parts.empty()) {
        clearCache(t);
        *out = t->root;
        return 0;
    }

    // P is the directory whose children are being searched. Within a level pred is the node to
    // insert after, and pred equal to P means the head of the chain.
    DirNode* P = t->root;
    DirNode* parentOfLast = t->root;
    bool hint = true;
    for (const std::string& comp : parts) {
        const char* c = comp.c_str();
        DirNode* F = P->firstChild;
        DirNode* found = nullptr;
        DirNode* pred = P;
        DirNode* start = F;
        DirNode* stop = nullptr;
        bool decided = false;

        // A level's hints are kept in its first child. In a level "/b", "/d", "/f" where "/d" was
        // found last, "/c" is sought only before "/d" and "/e" only after it. Names arriving in
        // sorted order therefore rarely need a scan from the start.
        if (F != nullptr && !alt && hint && F->hintLastFoundName != nullptr) {
            int r = cmpNames(c, F->hintLastFoundName);
            if (r < 0) {
                stop = F->hintLastFound;
            } else if (r == 0) {
                found = F->hintLastFound;
                pred = F->hintLastFoundPrev;
                decided = true;
            } else if (F->hintLastFound == F->hintGreatest) {
                // The name is beyond the greatest one, so it cannot exist and belongs at the end;
                // no scan is needed.
                pred = F->hintGreatest;
                decided = true;
                hint = false;
            } else {
                pred = F->hintLastFound;
                start = pred->next;
                // The greatest node is unknown after an insertion at the head; the scan then
                // simply runs from the last found node to the end of the chain.
                if (F->hintGreatest != nullptr) {
                    int g = cmpNames(c, F->hintGreatestName);
                    if (g < 0) {
                        stop = F->hintGreatest;
                    } else {
                        if (g == 0) {
                            found = F->hintGreatest;
                            // When a node has been found, pred serves only to fill the last-found
                            // hint; it decides the position only for a node that is about to be
                            // created.
                            pred = F->hintGreatestPrev;
                        } else {
                            pred = F->hintGreatest;
                        }
                        decided = true;
                        hint = false;
                    }
                }
            }
        }
        if (!decided) {
            for (DirNode* n = start; n != nullptr && n != stop; n = n->next) {
                int r = cmpNames(c, alt ? altNameOf(n) : n->name);
                if (r == 0) {
                    found = n;
                    break;
                }
                // The chain is sorted by own names, so the first greater name proves the component
                // absent. Alternate names need not follow that order, and their search has to see
                // the whole level.
                if (r < 0 && !alt)
                    break;
                pred = n;
                hint = false;
            }
        }
        if (found != nullptr && alt && !appendAlt(t, found->name))
            return DT_RC_PATH_TOO_LONG;

        DirNode* node = found;
        if (node == nullptr) {
            // In find mode the hints of the levels already passed have moved on, but no node has
            // been added and the path cache is untouched.
            if (mode != CREATE)
                return DT_RC_NOT_FOUND;
            if (alt) {
                // The alternate-name search went past the sorted position:
                // place the new node by its own name so the level stays sorted.
                pred = P;
                for (DirNode* n = F; n != nullptr && cmpNames(c, n->name) > 0; n = n->next)
                    pred = n;
            }
            node = newNode(t, c, comp.size());
            if (node == nullptr) {
                trNlsLogPrintf(TR_POS, TR_DIRDETAIL, DT_MSG_NO_NODE, path);
                return RC_NO_MEMORY;
            }
            if (pred == P) {
                node->next = P->firstChild;
                P->firstChild = node;
            } else {
                node->next = pred->next;
                pred->next = node;
            }
            if (F == nullptr) {
                node->hintGreatest = node;
                node->hintGreatestPrev = P;
                node->hintGreatestName = node->name;
            } else if (pred != P && node->next == nullptr) {
                F->hintGreatest = node;
                F->hintGreatestPrev = pred;
                F->hintGreatestName = node->name;
            }
            if (alt && !appendAlt(t, node->name))
                return DT_RC_PATH_TOO_LONG;
        }
        // Read again because an insertion at the head has replaced F as the holder of the hints.
        // The new head starts without a greatest node and gets one when a name is next appended at
        // the end.
        DirNode* first = P->firstChild;
        first->hintLastFound = node;
        first->hintLastFoundPrev = (node == first) ? P : pred;
        first->hintLastFoundName = node->name;
        parentOfLast = P;
        P = node;
    }
    // The copy comes from the node pool, so it survives a change of the file pool. If it fails,
    // all three fields become null and the look-up itself still succeeds. Without useCache an
    // earlier entry stays usable, since nodes are never removed.
    if (useCache) {
        t->lastPath = mpStrDup(t->nodePool, path);
        t->lastParent = t->lastPath != nullptr ? parentOfLast : nullptr;
        t->cachedNode = t->lastPath != nullptr ? P : nullptr;
    }
    *out = P;
    return 0;
}

// The directory of an exact-path cache hit, or null.
DirNode* cachedDir(DirTree* t, const char* path)
{
    if (t->lastPath != nullptr && t->cachedNode != nullptr && path != nullptr &&
        cmpNames(t->lastPath, path) == 0)
        return t->cachedNode;
    return nullptr;
}

// ---- Enumeration state (one enumeration per process) ----

struct EnumState {
    DirTree* tree = nullptr;
    std::vector<DirNode*> stack;  // current node of each level from the root; null: level used up
    std::vector<size_t> lens;     // path length before the level's node name
    std::string path;             // names of the current nodes above the top level
    std::string outPath;          // the parent path handed out last
};
EnumState gEnum;

} // namespace

// The DirTree record lives in the pool it describes, so destroying that pool releases everything
// at once and is the whole clean-up on failure. Running out of memory for the file space name is
// only logged: the tree is returned with a null fsName.
DirTree* dtCreate(u32 treeId, const char* fsName)
{
    int pool = mpCreate(DT_POOL_BLOCK_KB);
    if (pool < 0) {
        trNlsLogPrintf(TR_POS, TR_DIRDETAIL, DT_MSG_NO_POOL);
        return nullptr;
    }
    auto* t = static_cast<DirTree*>(mpAlloc(pool, (i32)sizeof(DirTree)));
    if (t == nullptr) {
        trNlsLogPrintf(TR_POS, TR_DIRDETAIL, DT_MSG_NO_TREE);
        mpDestroy(pool);
        return nullptr;
    }
    std::memset(t, 0, sizeof *t);
    // One pool serves every purpose until dtChgMemPool redirects filePool.
    t->filePool = t->nodePool = t->ownPool = pool;
    t->treeId = treeId;
    t->root = newNode(t, "", 0);
    if (t->root == nullptr) {
        trNlsLogPrintf(TR_POS, TR_DIRDETAIL, DT_MSG_NO_ROOT);
        mpDestroy(pool);
        return nullptr;
    }
    if (fsName != nullptr) {
        t->fsName = mpStrDup(pool, fsName);
        if (t->fsName == nullptr)
            trNlsLogPrintf(TR_POS, TR_DIRDETAIL, DT_MSG_NO_NAME, fsName);
    }
    if (Trace[TR_DIRDETAIL])
        trNlsPrintf(TR_POS, DT_MSG_CREATED, treeId);
    return t;
}

int dtDestroy(DirTree* tree)
{
    if (tree == nullptr)
        return RC_INVALID_PARM;
    if (Trace[TR_DIRDETAIL])
        trNlsPrintf(TR_POS, DT_MSG_DESTROYED, tree->treeId);
    // An unfinished enumeration of this tree holds pointers into the pool about to go; after the
    // reset, a further call with a null tree reports RC_FINISHED.
    if (gEnum.tree == tree)
        gEnum = EnumState{};
    // A pool put in place by dtChgMemPool is not destroyed here and remains its supplier's to
    // release.
    mpDestroy(tree->ownPool);
    return 0;
}

// Parents missing on the way are created without attributes and can receive theirs in a later
// call. Once a directory has attributes, its attr stays as first inserted and only the server
// record can still change.
int dtInsDir(DirTree* tree, const char* path, const attrib* attr, const ServerAttrib* sattr)
{
    if (tree == nullptr)
        return RC_INVALID_PARM;
    DirNode* n = nullptr;
    int rc = privFindDir(tree, path, &n, CREATE, true);
    if (rc != 0)
        return rc;
    if (n->hasAttrib) {
        if (sattr == nullptr)
            return DT_RC_HAS_ATTRIB;
        if (n->serverAttrib == nullptr) {
            n->serverAttrib = static_cast<ServerAttrib*>(mpAlloc(tree->filePool, (i32)sizeof(ServerAttrib)));
            if (n->serverAttrib == nullptr)
                return DT_RC_NO_MEMORY;
            *n->serverAttrib = *sattr;
        } else if (std::memcmp(&sattr->insDate, &n->serverAttrib->insDate, sizeof(nfDate)) > 0) {
            *n->serverAttrib = *sattr;
        }
        return 0;
    }
    // The server record is copied before the node is marked, so a failed allocation leaves
    // hasAttrib at 0 and the call can be repeated.
    if (sattr != nullptr) {
        auto* copy = static_cast<ServerAttrib*>(mpAlloc(tree->filePool, (i32)sizeof(ServerAttrib)));
        if (copy == nullptr)
            return DT_RC_NO_MEMORY;
        *copy = *sattr;
        n->serverAttrib = copy;
    } else {
        n->serverAttrib = nullptr;
    }
    if (attr != nullptr) {
        n->attr = *attr;
        n->hasAttrib = 1;
    } else {
        n->hasAttrib = 0;
    }
    return 0;
}

int dtInsFile(DirTree* tree, const char* path, const char* name, const attrib* attr)
{
    if (tree == nullptr || name == nullptr || attr == nullptr)
        return RC_INVALID_PARM;
    if (Trace[TR_DIRDETAIL])
        trNlsPrintf(TR_POS, DT_MSG_INSERT, path != nullptr ? path : "", name);
    DirNode* dir = cachedDir(tree, path);
    if (dir == nullptr) {
        // Emptying the cache keeps privFindDir from taking its parent shortcut, which would return
        // without recording this path. Recording it lets the next file of the same directory skip
        // the look-up.
        clearCache(tree);
        int rc = privFindDir(tree, path, &dir, CREATE, true);
        if (rc != 0)
            return rc;
    }

    FileNode* before = nullptr; // insert after this node (null: at the head)
    // A name greater than the tail is appended after one comparison, so sorted input never scans
    // the list. An empty directory has no tail and takes the same branch, with the position left
    // null.
    if (dir->fileTail != nullptr && cmpNames(name, dir->fileTail->name) <= 0) {
        FileNode* prev = nullptr;
        FileNode* n = dir->fileHead;
        int r = 1;
        while (n != nullptr && (r = cmpNames(n->name, name)) < 0) {
            prev = n;
            n = n->next;
        }
        // Inserting a name twice keeps one node and replaces its attributes.
        if (n != nullptr && r == 0) {
            n->attr = *attr;
            return 0;
        }
        before = prev;
    } else {
        before = dir->fileTail;
    }
    size_t len = std::strlen(name);
    size_t size = offsetof(FileNode, name) + len + 1;
    auto* f = static_cast<FileNode*>(mpAlloc(tree->filePool, (i32)size));
    if (f == nullptr)
        return DT_RC_NO_MEMORY;
    f->attr = *attr;
    std::memcpy(f->name, name, len + 1);
    if (before == nullptr) {
        f->next = dir->fileHead;
        dir->fileHead = f;
    } else {
        f->next = before->next;
        before->next = f;
    }
    if (f->next == nullptr)
        dir->fileTail = f;
    return 0;
}

int dtStrtExam(DirTree* tree, const char* path)
{
    if (tree == nullptr)
        return 0;
    if (Trace[TR_DIRDETAIL])
        trNlsPrintf(TR_POS, DT_MSG_EXAM, path != nullptr ? path : "");
    // A null path examines the root itself: dtGetNext then gives one directory with an empty name
    // and no files. Any other path gives the contents of the directory it names.
    if (path == nullptr) {
        tree->dirCursor = tree->root;
        tree->fileCursor = nullptr;
        tree->fileCursorDir = nullptr;
        return 1;
    }
    DirNode* n = nullptr;
    if (privFindDir(tree, path, &n, FIND, true) != 0) {
        // Clearing the cursors makes dtGetNext report an end at once instead of continuing an
        // earlier examination.
        tree->dirCursor = nullptr;
        tree->fileCursor = nullptr;
        tree->fileCursorDir = nullptr;
        return 0;
    }
    tree->dirCursor = n->firstChild;
    tree->fileCursor = n->fileHead;
    tree->fileCursorDir = n;
    return 1;
}

namespace {
void clearFilesBelow(DirNode* n)
{
    // Iterative over the siblings, recursive only into children: the depth
    // of the tree, not its width, bounds the stack.
    for (; n != nullptr; n = n->next) {
        n->fileHead = nullptr;
        n->fileTail = nullptr;
        clearFilesBelow(n->firstChild);
    }
}
} // namespace

// Detaches the file lists while the directories stay: all lists for a null path, otherwise that of
// the named directory alone, not those below it. No memory is released, so this has to run before
// a separate file pool is destroyed or reused.
void dtClearFiles(DirTree* tree, const char* path)
{
    if (tree == nullptr)
        return;
    tree->fileCursor = nullptr;
    tree->fileCursorDir = nullptr;
    if (path == nullptr) {
        tree->root->fileHead = nullptr;
        tree->root->fileTail = nullptr;
        clearFilesBelow(tree->root->firstChild);
        return;
    }
    DirNode* n = nullptr;
    if (privFindDir(tree, path, &n, FIND, true) == 0) {
        n->fileHead = nullptr;
        n->fileTail = nullptr;
    }
}

// The cursor moves on before the name is returned, and the name points into the tree, not to a
// copy. A directory known only as a parent delivers zeroed attributes.
const char* dtGetNext(DirTree* tree, int kind, attrib* attr)
{
    if (tree == nullptr)
        return nullptr;
    if (kind == DT_KIND_DIR) {
        DirNode* n = tree->dirCursor;
        if (n == nullptr)
            return nullptr;
        if (attr != nullptr)
            *attr = n->attr;
        tree->dirCursor = n->next;
        return n->name;
    }
    if (kind == DT_KIND_FILE) {
        FileNode* f = tree->fileCursor;
        if (f == nullptr)
            return nullptr;
        if (attr != nullptr)
            *attr = f->attr;
        tree->fileCursor = f->next;
        return f->name;
    }
    trNlsLogPrintf(TR_POS, TR_DIRDETAIL, DT_MSG_BAD_KIND, kind);
    return nullptr;
}

namespace {

// The FileSpec handed to walk callbacks: a copy of the caller's in a pool of
// its own, made again once the texts set into it pass a bound, so a walk of
// any size holds a bounded amount of memory.
struct WalkSpec {
    const FileSpec* source;
    FileSpec* spec = nullptr;
    size_t used = 0;
    static constexpr size_t RENEW_BYTES = 256 * 1024;

    ~WalkSpec() { fmDeleteFileSpec(spec); }
    // The same FileSpec is filled again by the next call, so a callback must not keep the pointer.
    // used adds up the texts set, each with its terminator, and the copy is renewed once they
    // exceed 256 KB.
    FileSpec* name(const std::string& dir, const char* name)
    {
        if (spec == nullptr || used > RENEW_BYTES) {
            fmDeleteFileSpec(spec);
            spec = fmFileSpecDup(source);
            used = 0;
            if (spec == nullptr)
                return nullptr;
        }
        if (fmSetPathName(spec, dir.c_str()) != 0 || fmSetFileName(spec, name) != 0)
            return nullptr;
        used += dir.size() + std::strlen(name) + 2;
        return spec;
    }
};

} // namespace

// Reports a directory's files, then everything in its subdirectories, and each subdirectory after
// its own contents. The starting directory itself is not reported. A starting path absent from the
// tree is an empty walk with result 0, and a non-zero reply of the callback ends the walk and is
// returned.
int dtWalk(DirTree* tree, const FileSpec* spec, dtWalkCallback callback, void* data)
{
    if (tree == nullptr || spec == nullptr || callback == nullptr)
        return RC_INVALID_PARM;
    std::string path = std::string(spec->hl != nullptr ? spec->hl : "") + (spec->ll != nullptr ? spec->ll : "");
    if (Trace[TR_DIRDETAIL])
        trNlsPrintf(TR_POS, DT_MSG_WALK, spec->fs != nullptr ? spec->fs : "", path.c_str());
    DirNode* top = nullptr;
    if (privFindDir(tree, path.c_str(), &top, FIND, false) != 0)
        return 0;
    // Node names bring their own delimiter, so a start path of "/" would turn the child "/a" into
    // "//a".
    if (top == tree->root)
        path.clear();

    WalkSpec ws{spec};
    struct Frame {
        DirNode* dir;
        DirNode* child; // the next subdirectory to descend into
        size_t pathLen; // length of path up to and including dir's name
    };
    std::vector<Frame> stack;
    auto enter = [&](DirNode* d) -> int {
        for (FileNode* f = d->fileHead; f != nullptr; f = f->next) {
            FileSpec* s = ws.name(path, f->name);
            if (s == nullptr)
                return RC_NO_MEMORY;
            if (int rc = callback(data, s, &f->attr); rc != 0)
                return rc;
        }
        stack.push_back(Frame{d, d->firstChild, path.size()});
        return 0;
    };
    if (int rc = enter(top); rc != 0)
        return rc;
    while (!stack.empty()) {
        Frame& fr = stack.back();
        if (fr.child != nullptr) {
            DirNode* c = fr.child;
            // Advanced before enter is called, because enter pushes onto the stack and may move
            // its storage, leaving fr dangling.
            fr.child = c->next;
            // Cuts off the name of the sibling visited before, including whatever was appended
            // below it.
            path.resize(fr.pathLen);
            path += c->name;
            if (int rc = enter(c); rc != 0)
                return rc;
            continue;
        }
        DirNode* done = fr.dir;
        stack.pop_back();
        if (stack.empty())
            break;
        path.resize(stack.back().pathLen);
        // Directories that exist only as parents of something inserted have no attributes to
        // report and are passed over.
        if (done->hasAttrib) {
            FileSpec* s = ws.name(path, done->name);
            if (s == nullptr)
                return RC_NO_MEMORY;
            if (int rc = callback(data, s, &done->attr); rc != 0)
                return rc;
        }
    }
    return 0;
}

// A non-null tree starts a new enumeration and null continues it. Directories come before their
// children, beginning with the root, whose name is empty and depth 0. The returned name and
// attributes point into the tree.
int dtGetSubDir(DirTree* tree, const char** parentPath, const char** name, attrib** attr, ServerAttrib** sattr,
                u32* depth, u32* lastSibling)
{
    EnumState& e = gEnum;
    try {
        if (tree != nullptr) {
            e = EnumState{};
            e.tree = tree;
            e.stack.push_back(tree->root);
            e.lens.push_back(0);
        }
        if (e.tree == nullptr)
            return RC_FINISHED;
        // A null top means that level is used up. Popping it returns to the parent, whose name is
        // cut from the path before its next sibling takes its place; this repeats while the parent
        // had no further sibling.
        while (!e.stack.empty() && e.stack.back() == nullptr) {
            e.stack.pop_back();
            e.lens.pop_back();
            if (e.stack.empty())
                break;
            e.path.resize(e.lens.back());
            e.stack.back() = e.stack.back()->next;
        }
        if (e.stack.empty()) {
            e = EnumState{};
            return RC_FINISHED;
        }
        DirNode* n = e.stack.back();
        // The caller gets a separate copy because path is extended below for the next call; the
        // pointer holds until that call.
        e.outPath = e.path;
        if (parentPath != nullptr)
            *parentPath = e.outPath.c_str();
        if (name != nullptr)
            *name = n->name;
        if (attr != nullptr)
            *attr = n->hasAttrib ? &n->attr : nullptr;
        // Null attributes tell the caller that the directory is known only as a parent; a server
        // record is withheld in that case too.
        if (sattr != nullptr)
            *sattr = n->hasAttrib ? n->serverAttrib : nullptr;
        if (depth != nullptr)
            *depth = (u32)(e.stack.size() - 1);
        if (lastSibling != nullptr)
            *lastSibling = n->next == nullptr ? 1 : 0;
        e.path += n->name;
        // The children are queued even when there are none; the null is removed at the start of
        // the next call.
        e.stack.push_back(n->firstChild);
        e.lens.push_back(e.path.size());
        return 0;
    } catch (const std::bad_alloc&) {
        trNlsLogPrintf(TR_POS, TR_DIRDETAIL, DT_MSG_NO_ENUM_BUFFER);
        e = EnumState{};
        return RC_NO_MEMORY;
    }
}

int dtFindMissingDir(DirTree* tree, const char* path, char* out, size_t outSize)
{
    // The components are pieces of path, so a buffer longer than path holds every prefix written
    // below.
    if (tree == nullptr || path == nullptr || out == nullptr || outSize <= std::strlen(path))
        return RC_INVALID_PARM;
    out[0] = '\0';
    std::vector<std::string> parts;
    if (path[0] != '\0')
        splitPath(path, parts);
    size_t len = 0;
    DirNode* node = tree->root;
    for (const std::string& comp : parts) {
        std::memcpy(out + len, comp.data(), comp.size());
        len += comp.size();
        out[len] = '\0';
        DirNode* found = nullptr;
        for (DirNode* n = node->firstChild; n != nullptr; n = n->next) {
            if (Trace[TR_DIRDETAIL])
                trNlsPrintf(TR_POS, DT_MSG_COMPARE, comp.c_str(), n->name);
            int r = cmpNames(comp.c_str(), n->name);
            if (r == 0)
                found = n;
            if (r <= 0)
                break;
        }
        // A directory without attributes counts as missing although it has a node. If "/a" has
        // attributes and "/a/b" has none, asking for "/a/b/c" leaves "/a/b" in out. When nothing
        // is missing, out ends up empty.
        if (found == nullptr || !found->hasAttrib)
            return DT_RC_MISSING_DIR;
        node = found;
    }
    out[0] = '\0';
    return 0;
}

// The root is included, so a tree without directories counts 1 and one holding "/a" and "/a/b"
// counts 3.
u32 dtCountSubDirs(DirTree* tree)
{
    if (tree == nullptr)
        return 0;
    u32 count = 0;
    std::vector<DirNode*> pending{tree->root};
    while (!pending.empty()) {
        DirNode* n = pending.back();
        pending.pop_back();
        for (; n != nullptr; n = n->next) {
            ++count;
            if (n->firstChild != nullptr)
                pending.push_back(n->firstChild);
            if (n == tree->root)
                break; // the root has no siblings
        }
    }
    return count;
}

int dtDirPath(DirTree* tree, char** out)
{
    if (tree == nullptr || out == nullptr)
        return RC_INVALID_PARM;
    *out = tree->useAltName ? tree->altPath : tree->lastPath;
    return 0;
}

int dtSetUseAltName(DirTree* tree, u32 flag)
{
    if (tree == nullptr)
        return RC_INVALID_PARM;
    tree->useAltName = flag;
    return 0;
}

// Affects files and directories' server records inserted from now on, so the given pool must live
// as long as those are read. The previous pool is returned for restoring; the tree must not be
// null.
int dtChgMemPool(DirTree* tree, int pool)
{
    int previous = tree->filePool;
    tree->filePool = pool;
    return previous;
}

void dtPrintDirTree(DirTree* tree)
{
    if (tree == nullptr)
        return;
    struct Item {
        DirNode* node;
        u32 depth;
    };
    std::vector<Item> pending{{tree->root, 0}};
    std::string line;
    while (!pending.empty()) {
        Item it = pending.back();
        pending.pop_back();
        // The sibling is pushed before the child, so the child is popped first and each directory
        // is printed directly above its contents.
        if (it.node->next != nullptr && it.node != tree->root)
            pending.push_back({it.node->next, it.depth});
        if (it.node->firstChild != nullptr)
            pending.push_back({it.node->firstChild, it.depth + 1});
        line.assign(3 * it.depth, ' ');
        line += it.node->name;
        trPrintf(TR_POS, "%s\n", line.c_str());
    }
}

// Applies to every tree in the process. Change it only while no filled tree is in use: chains
// built under the other order are not sorted again, and searches that stop early could miss names.
// An unknown mode is logged and changes nothing.
int dtSetCompare(int mode)
{
    int previous = caseSensitive ? DT_COMPARE_SENSITIVE : DT_COMPARE_INSENSITIVE;
    if (mode == DT_COMPARE_SENSITIVE) {
        caseSensitive = 1;
        if (Trace[TR_DIRDETAIL])
            trNlsPrintf(TR_POS, DT_MSG_CASE_SENSITIVE);
    } else if (mode == DT_COMPARE_INSENSITIVE) {
        caseSensitive = 0;
        if (Trace[TR_DIRDETAIL])
            trNlsPrintf(TR_POS, DT_MSG_CASE_INSENSITIVE);
    } else {
        trNlsLogPrintf(TR_POS, TR_DIRDETAIL, DT_MSG_BAD_COMPARE, mode);
    }
    return previous;
}

int dtFindFile(DirTree* tree, const char* path, const char* name, attrib* attr, int useCache)
{
    if (tree == nullptr || name == nullptr)
        return 0;
    DirNode* dir = cachedDir(tree, path);
    bool cached = dir != nullptr;
    if (dir == nullptr && privFindDir(tree, path, &dir, FIND, useCache != 0) != 0)
        return 0;
    FileNode* f = dir->fileHead;
    // Requests in ascending order resume at the last hit, since everything before it is smaller.
    // An equal or smaller name starts again from the head.
    if (cached && tree->fileCursor != nullptr && tree->fileCursorDir == dir &&
        cmpNames(name, tree->fileCursor->name) > 0)
        f = tree->fileCursor;
    for (; f != nullptr; f = f->next) {
        int r = cmpNames(f->name, name);
        if (r == 0) {
            if (attr != nullptr)
                *attr = f->attr;
            // This is also dtGetNext's cursor: a hit during an examination makes the next file
            // delivered the one just found. A miss leaves it where it was.
            tree->fileCursor = f;
            tree->fileCursorDir = dir;
            return 1;
        }
    }
    return 0;
}

// Forgets the positions but not the path cache, so the next dtFindFile may still skip the
// directory look-up but scans the files from the head.
void dtInitFindFile(DirTree* tree)
{
    if (tree == nullptr)
        return;
    tree->dirCursor = nullptr;
    tree->fileCursor = nullptr;
    tree->fileCursorDir = nullptr;
}
