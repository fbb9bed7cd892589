// File-system information and the stat helper client: the mount list and its
// iterator, the information record, the mount-entry chain, the list of mount
// points by class, and bvtNFSsyscalls with the helper program it starts,
// waits for under NFSTIMEOUT and stops.
#include "filesys/fsinfo.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/bvtmem.h"
#include "runtime/mempool.h"
#include "runtime/nls.h"
#include "runtime/optcb.h"
#include "runtime/optinclexcl.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "unixware/pschild.h"
#include "unixware/pserrno.h"
#include "unixware/pswhoami.h"

// Measures file systems through a child process, so that a hung one blocks the child and not the
// caller, and builds its lists on top of that. GetMountList turns the mount table and the virtual
// mount points into pool entries; fsGetNextFileSpace and GetFSList filter them by class, and
// fillFsInfo measures one path. bvtNFSsyscalls passes each request through a shared block guarded
// by the BUSY and SPARE semaphores. The client's state lives in g_helper, where pid, block and ids
// must stay in step: inherited state is dropped first, ended children are drained next, and only
// then is a helper started or used.
extern char** environ;

namespace {

// ---- Option values ----
// Read from the option object at every use: nothing here keeps a copy.

const optionBlock* processOptions()
{
    const optionObject* obj = optGetThreadOptionObjectP();
    return obj ? obj->optionsP : nullptr;
}

i32 fsOptNfsTimeout()
{
    const optionBlock* block = processOptions();
    return block ? block->NFStimeout : FS_DEFAULT_NFSTIMEOUT;
}

// The VIRTUALMOUNTPOINT list, in option order; null when there is none.
const DomainEntry* fsOptVirtualMountPoints()
{
    const optionBlock* block = processOptions();
    return block ? block->fileSpaceList : nullptr;
}

// The EXCLUDE.FS check, through the option object's operation.
int fsOptCheckFsExclude(const char* mountPoint)
{
    optionObject* obj = optGetThreadOptionObjectP();
    // The operation is optional: an option object that does not supply it excludes nothing, the
    // same as no option object.
    if (obj && obj->optCheckFsExclude)
        return obj->optCheckFsExclude(obj, mountPoint);
    return OPT_FS_NOT_EXCLUDED;
}

fsPoolAllocFn g_entryAlloc = nullptr;

void* allocMountEntry(int pool, i32 size) { return g_entryAlloc ? g_entryAlloc(pool, size) : mpAlloc(pool, size); }

// Cuts text to size - 1 bytes and terminates it, with null giving an empty name. Callers that must
// not work with a cut path check its length beforehand.
void copyName(char* out, size_t size, const char* text) { std::snprintf(out, size, "%s", text ? text : ""); }

// ---- Stat helper client state ----

struct HelperState {
    pid_t pid = -1;          // the running helper, -1 when none
    pid_t ownerPid = 0;      // the process that made block and helper
    i32 shmId = -1;
    i32 semId = -1;
    BvtStatBlock* block = nullptr;
    u32 gaveUp = 0;          // once set, the helper is never started again
};

// The parts do not end together: when a helper dies, bvtDeadChild clears only pid, and the block
// and semaphores stay until bvtcleanUpShared removes them. That clean-up leaves ownerPid and
// gaveUp as they are.
HelperState g_helper;

constexpr const char* kProgramName = "bvtstat";
constexpr const char* kDefaultInstallDir = "/usr/zevo/";
// Longest slice of a wait: a helper that ends while we wait is noticed within it.
constexpr long kWaitSliceNs = 1000000000L;

bool traceStatCalls() { return Trace[TR_GENERAL] || Trace[TR_FILEOPS] || Trace[TR_FS]; }

const char* operationName(i32 op)
{
    switch (op) {
    case BVT_OP_STATVFS64: return "statfs";
    case BVT_OP_STATVFS: return "statvfs";
    case BVT_OP_STAT: return "stat";
    case BVT_OP_LSTAT: return "lstat";
    case BVT_OP_FULLSTAT: return "fullstat";
    default: return "unknown";
    }
}

// The record must be of the type that belongs to op, since it is cast without a check.
// BVT_OP_FULLSTAT has no direct counterpart here and fails with EINVAL like an unknown operation.
int directCall(const char* path, void* record, i32 op)
{
    switch (op) {
    case BVT_OP_STATVFS64: return statvfs64(path, static_cast<struct statvfs64*>(record));
    case BVT_OP_STATVFS: return statvfs(path, static_cast<struct statvfs*>(record));
    case BVT_OP_STAT: return stat(path, static_cast<struct stat*>(record));
    case BVT_OP_LSTAT: return lstat(path, static_cast<struct stat*>(record));
    default:
        errno = EINVAL;
        return -1;
    }
}

int setSemaphore(i32 semId, int number, int value)
{
    bvtSemun arg;
    arg.val = value;
    // SETVAL stores the value whatever it was before, so a count left over from an earlier
    // exchange does not matter, and it wakes processes waiting for that value.
    return semctl(semId, number, SETVAL, arg);
}

// A forked child inherits its parent's block and helper but must never talk
// to them: it forgets both (detaching its copy of the block) and starts its
// own helper when it needs one.
void forgetInheritedHelper()
{
    if (g_helper.ownerPid == 0 || g_helper.ownerPid == getpid())
        return;
    // Only detached, not removed: the segment, the semaphore set and the helper still serve the
    // parent, so a removal or a signal from here would break the parent's calls.
    if (g_helper.block)
        shmdt(g_helper.block);
    // The decision to give up outlives the reset, so a child of a process that could not start the
    // helper makes its calls directly without trying again.
    u32 gaveUp = g_helper.gaveUp;
    g_helper = HelperState();
    g_helper.gaveUp = gaveUp;
}

// Told by the child registry, outside signal context, when a child ends.
void bvtDeadChild(pid_t pid, int, void*)
{
    // The end of a helper that was already stopped or replaced does not match the current pid and
    // leaves the running one alone.
    if (pid > 0 && pid == g_helper.pid)
        g_helper.pid = -1;
}

bool isProgram(const char* path)
{
    // Calls stat directly, since this runs while the helper is being started and going through
    // bvtNFSsyscalls would come back here. Execute permission is not tested; a failing execve is
    // reported through the block instead.
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool startHelper(i32 seconds)
{
    // A helper that ended by itself leaves its block and semaphore set behind. They are removed
    // before establishShrMem overwrites the ids, or they would stay in the system with nobody
    // knowing them.
    bvtcleanUpShared();
    char path[PATH_MAX];
    if (GetProgramPath(path, sizeof path) != 0 || !isProgram(path)) {
        if (Trace[TR_FS])
            trPrintf(TR_POS, "bvtstat is not available; stat calls are made directly.\n");
        g_helper.gaveUp = 1;
        return false;
    }
    // Both functions clean up after themselves when they fail, so there is nothing to release on
    // this path.
    if (establishShrMem() != 0 || forkBvtstat(path) != 0) {
        g_helper.gaveUp = 1;
        return false;
    }
    // The start uses the same wait as a call: establishShrMem sets BUSY to 1, and the wait ends
    // when it drops to 0. A failed execve also sets it to 0, but with result -1, so the return
    // code alone does not prove a working helper.
    int rc = WaitForstatFS(g_helper.block, seconds);
    psChildDrain();
    i32 result = g_helper.block->result;
    if (rc != 0 || g_helper.pid == -1 || result != 0) {
        if (result == -1)
            trLogPrintf(TR_POS, TR_FS, "Unexpected error invoking bvtstat, errno = %d.\n",
                        g_helper.block->errnoValue);
        else if (rc != 0 && errno == EAGAIN)
            trLogPrintf(TR_POS, TR_FS, "bvtstat did not start within %d seconds.\n", (int)seconds);
        g_helper.gaveUp = 1;
        // Comes after the log lines because they read errnoValue from the block, which this call
        // detaches.
        bvtcleanUpShared();
        return false;
    }
    return true;
}

struct timespec monotonicNow()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// ---- Mount list ----

// Whether mountPoint (of length n) is a leading directory of path.
bool isParentMount(const char* mountPoint, size_t n, const char* path)
{
    // The length test rejects a path equal to the mount point and makes path[n] readable below.
    if (n == 0 || std::strlen(path) <= n || std::memcmp(path, mountPoint, n) != 0)
        return false;
    // The byte after the prefix must be a slash: "/home" is a parent of "/home/a", where path[5]
    // is '/', but not of "/homework", where it is 'w'. The root already ends in its slash, so
    // every longer path starting with it qualifies.
    return (n == 1 && mountPoint[0] == '/') || path[n] == '/';
}

MntListEntry* newListEntry(int pool)
{
    MntListEntry* e = static_cast<MntListEntry*>(mpAlloc(pool, (i32)sizeof(MntListEntry)));
    if (e)
        std::memset(e, 0, sizeof *e);
    return e;
}

void logTooLong(const char* what, const char* name)
{
    trLogPrintf(TR_POS, TR_FS, "%s of %zu bytes is longer than %zu bytes and is left out: %.96s...\n", what,
                std::strlen(name), FS_NAME_SIZE - 1, name);
}

// Fills info for path; type is the file system's type name when the caller
// knows it, else it is taken from the mount table.
int fillFsInfo(const char* path, const char* type, FsInfo* info)
{
    const char* p = (path && *path) ? path : "/";
    if (Trace[TR_GENERAL] || Trace[TR_FSPS])
        trPrintf(TR_POS, "GetFSInfo for path %s\n", p);
    // Refused before any call is made, because copyName would cut the name and the record would
    // then describe another path.
    if (std::strlen(p) >= FS_NAME_SIZE)
        return TransErrno(ENAMETOOLONG, "fioGetFS:statfs");
    struct statvfs64 vfs;
    std::memset(&vfs, 0, sizeof vfs);
    if (bvtNFSsyscalls(p, (i32)sizeof vfs, &vfs, BVT_OP_STATVFS64) != 0)
        return TransErrno((u32)errno, "fioGetFS:statfs");
    struct stat st;
    std::memset(&st, 0, sizeof st);
    if (bvtNFSsyscalls(p, 0, &st, BVT_OP_STAT) != 0)
        return TransErrno((u32)errno, "fioGetFS:stat");
    // Nothing below can fail and info has not been written yet, so a failing call above leaves the
    // caller's record unchanged.
    char tableType[FS_TYPE_SIZE] = "";
    if (!type) {
        psMountTypeOf(p, tableType, sizeof tableType);
        type = tableType;
    }
    // f_blocks and f_bavail count units of f_frsize; f_bsize stands in only when the file system
    // reports no fragment size.
    u64 fragment = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    u64 blocks = vfs.f_blocks;
    // Blocks kept back for privileged users count as used, because f_bavail leaves them out. With
    // 1000 blocks, 300 available and a fragment of 4096, used is 700: capacity 4096000 bytes,
    // occupancy 2867200 bytes and fsGUICapacity 4000.5. The comparison keeps the unsigned
    // subtraction from wrapping when f_bavail exceeds the total.
    u64 used = blocks > vfs.f_bavail ? blocks - vfs.f_bavail : 0;
    // isVirtual, byName and uncName are not touched here. The iterator sets the first two before
    // it calls this function, so clearing the whole record at this point would lose them.
    info->delimiter = '/';
    info->reserved = 0;
    info->fsCapacity = blocks * fragment;
    info->fsOccupancy = used * fragment;
    info->fsGUICapacity = (double)info->fsCapacity / 1024.0 + 0.5;
    info->blockSize = (u32)fragment;
    info->fsPercntUsed = Percent64(info->fsOccupancy, info->fsCapacity);
    info->driveLetter = 0;
    info->isLabelled = 1;
    info->isNamed = 1;
    info->isDrive = 0;
    copyName(info->fsName, sizeof info->fsName, p);
    // The class is looked up with the type name as the mount table spells it; only the stored copy
    // is changed to upper case afterwards.
    DetermineMntTypeFS(type, info->fsType, &info->isRemote, &info->isRemovable);
    StrUpper(info->fsType);
    info->inode = (u64)st.st_ino;
    info->device = (u64)st.st_dev;
    info->fsKind = 0;
    info->isCluster = 0;
    info->isClusterDisk = 0;
    if (Trace[TR_FSPS]) {
        char cap[32], occ[32];
        I64toCh(info->fsCapacity, cap, sizeof cap, 10);
        I64toCh(info->fsOccupancy, occ, sizeof occ, 10);
        trPrintf(TR_POS,
                 "\n\tfsCapacity     = %s\n\tfsOccupancy    = %s\n\tfsGUICapacity  = %8.2f\n\tfsPercntUsed   = %d\n"
                 "\tRemote: %s, Removable: %s, Type: %s.\n",
                 cap, occ, info->fsGUICapacity, (int)info->fsPercntUsed, info->isRemote ? "true" : "false",
                 info->isRemovable ? "true" : "false", info->fsType);
    }
    return 0;
}

// The iterator and its private data in one tracked allocation.
struct FileSpaceListBox {
    FileSpaceList object;
    FileSpaceListPriv priv;
};

} // namespace

void fsSetMountEntryAlloc(fsPoolAllocFn fn) { g_entryAlloc = fn; }

// ---- Mount list and iterator ----

u32 GetMountList(FileSpaceListPriv* priv)
{
    // Reset first, so that each early return of 0 leaves priv without a list. Entries allocated up
    // to then stay in the pool and go when the caller destroys it.
    priv->list = nullptr;
    priv->count = 0;
    priv->nextIndex = 0;
    std::vector<psMountRecord> table;
    std::vector<std::string> virtuals; // copies: the option layer owns its list
    try {
        if (psReadMountTable(table) != 0 || table.empty())
            return 0;
        for (const DomainEntry* d = fsOptVirtualMountPoints(); d != nullptr; d = d->next) {
            const char* v = d->name;
            if (Trace[TR_FSPS])
                trPrintf(TR_POS, "Virtual mount point \"%s\".\n", v);
            // The limit is 767 bytes. A longer name is skipped rather than cut, since a cut one
            // would name a different directory.
            if (std::strlen(v) > FS_NAME_SIZE - 1) {
                logTooLong("Virtual mount point", v);
                continue;
            }
            virtuals.push_back(v);
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    size_t total = table.size() + virtuals.size();
    // The pool takes a signed 32-bit size, so the array with its terminating null must fit in
    // INT32_MAX bytes before the cast below.
    if ((total + 1) > (size_t)INT32_MAX / sizeof(MntListEntry*))
        return 0;
    MntListEntry** list = static_cast<MntListEntry**>(mpAlloc(priv->pool, (i32)((total + 1) * sizeof(MntListEntry*))));
    if (!list)
        return 0;
    u32 count = 0;
    for (const psMountRecord& rec : table) {
        MntListEntry* e = newListEntry(priv->pool);
        // One missing entry gives up the whole list, so a caller never takes a partial list for a
        // complete one.
        if (!e)
            return 0;
        const char* mp = rec.mountPoint.c_str();
        // The same time-out path as every other statistics call: a hung
        // network file system must not hang the list.
        if (bvtNFSsyscalls(mp, (i32)sizeof e->vfs, &e->vfs, BVT_OP_STATVFS64) != 0)
            std::memset(&e->vfs, 0, sizeof e->vfs);
        copyName(e->mountPoint, sizeof e->mountPoint, mp);
        copyName(e->type, sizeof e->type, rec.type.c_str());
        e->isVirtual = 0;
        // An excluded file system stays in the list with its flag set. It can then still be found
        // below as the parent of a virtual mount point and lend it its sizes and type.
        if (fsOptCheckFsExclude(mp) == OPT_FS_NOT_EXCLUDED) {
            e->excluded = 0;
            if (Trace[TR_FSPS])
                trPrintf(TR_POS, "Adding FS: \"%s\".\n", mp);
        } else {
            e->excluded = 1;
            if (Trace[TR_FSPS])
                trPrintf(TR_POS, "Excluding FS: \"%s\".\n", mp);
        }
        list[count++] = e;
    }
    // Fixes the search range to entries from the mount table, so one virtual mount point is never
    // taken as the parent of another.
    u32 tableCount = count;
    // An empty table has already returned, so list[0] exists and parent is never null.
    const MntListEntry* parent = list[0];
    for (const std::string& name : virtuals) {
        const char* v = name.c_str();
        // The file system the virtual mount point lies in: the longest table
        // mount point that is a leading directory of it.
        const MntListEntry* best = nullptr;
        size_t bestLen = 0;
        for (u32 i = 0; i < tableCount; ++i) {
            size_t n = std::strlen(list[i]->mountPoint);
            // For "/home/a/b" with "/" and "/home" mounted, both are parents, with lengths 1 and
            // 5, and "/home" wins as the longer one whatever the table order.
            if (n > bestLen && isParentMount(list[i]->mountPoint, n, v)) {
                best = list[i];
                bestLen = n;
            }
        }
        if (best)
            parent = best;
        MntListEntry* e = newListEntry(priv->pool);
        if (!e)
            return 0;
        // Only the size figures are taken over; the other statvfs fields of a virtual entry stay
        // zero from newListEntry.
        e->vfs.f_bsize = parent->vfs.f_bsize;
        e->vfs.f_frsize = parent->vfs.f_frsize;
        e->vfs.f_blocks = parent->vfs.f_blocks;
        e->vfs.f_bfree = parent->vfs.f_bfree;
        e->vfs.f_bavail = parent->vfs.f_bavail;
        copyName(e->mountPoint, sizeof e->mountPoint, v);
        copyName(e->type, sizeof e->type, parent->type); // classed as the file system it lies in
        e->isVirtual = 1;
        e->excluded = 0;
        if (Trace[TR_FSPS])
            trPrintf(TR_POS, "Adding virtual mount point: \"%s\" in \"%s\".\n", v, parent->mountPoint);
        list[count++] = e;
    }
    list[count] = nullptr;
    // Published only when complete and terminated, so priv never shows a half-built list.
    priv->list = list;
    priv->count = count;
    return count;
}

u32 DetermineMntType(MntListEntry* entry)
{
    if (entry->excluded)
        return FS_CLASS_EXCLUDED;
    u32 cls = psFsTypeClass(entry->type);
    // A pseudo type still returns its own class on this call and FS_CLASS_EXCLUDED from the next
    // one on. The class alone therefore does not tell whether the entry has just been marked,
    // which is why GetNextFSName looks at the flag too.
    if (psFsTypeExcluded(entry->type))
        entry->excluded = 1;
    return cls;
}

void DetermineMntTypeFS(const char* baseType, char* typeOut, u32* remote, u32* removable)
{
    copyName(typeOut, FS_TYPE_SIZE, baseType);
    u32 cls = psFsTypeClass(baseType ? baseType : "");
    *remote = cls == FS_CLASS_REMOTE ? 1 : 0;
    *removable = cls == FS_CLASS_REMOVABLE ? 1 : 0;
}

int GetNextFSName(FileSpaceListPriv* priv, char* nameOut, FsInfo* info)
{
    while (priv->list && priv->nextIndex < priv->count) {
        // The index moves on before the entry is judged, so after a return of 0 the chosen entry
        // is at nextIndex - 1. fsGetNextFileSpace relies on this.
        MntListEntry* e = priv->list[priv->nextIndex++];
        u32 cls = DetermineMntType(e);
        // The mask alone would not keep excluded entries out: FS_CLASS_ANY is 65535 and contains
        // the bit of FS_CLASS_EXCLUDED, 256.
        if ((cls & priv->classMask) && !e->excluded) {
            copyName(nameOut, FS_NAME_SIZE, e->mountPoint);
            info->isVirtual = e->isVirtual;
            return 0;
        }
    }
    return RC_FINISHED;
}

int GetFSInfo(const char* path, FsInfo* info) { return fillFsInfo(path, nullptr, info); }

int fioStatFS(FileSpec* spec, FsInfo* info) { return GetFSInfo(spec->fs, info); }

FileSpaceList* new_FileSpaceList(u32 classMask)
{
    FileSpaceListBox* box = static_cast<FileSpaceListBox*>(BVT_CALLOC(1, (long)sizeof(FileSpaceListBox)));
    if (!box)
        return nullptr;
    box->object.fsGetNextFileSpace = fsGetNextFileSpace;
    box->object.priv = &box->priv;
    box->priv.classMask = classMask;
    box->priv.pool = mpCreate(FS_LIST_POOL_KB);
    if (box->priv.pool == -1) {
        BVT_FREE(box);
        return nullptr;
    }
    // The list is a snapshot taken now, with one statistics call per mounted file system. Later
    // mounts do not appear, but the figures handed out are read again at each step of the
    // iteration.
    u32 n = GetMountList(&box->priv);
    if (Trace[TR_FS] || Trace[TR_GENERAL])
        trPrintf(TR_POS, "new_FileSpaceList number of fs: %d.\n", (int)n);
    if (n == 0) {
        mpDestroy(box->priv.pool);
        BVT_FREE(box);
        return nullptr;
    }
    return &box->object;
}

void delete_FileSpaceList(FileSpaceList* list)
{
    if (!list)
        return;
    // Releases the list and its entries. It must precede the free below, because priv lies in the
    // same allocation as the object.
    mpDestroy(list->priv->pool);
    BVT_FREE(list); // the object is the first member of its box
}

int fsGetNextFileSpace(FileSpaceList* list, FsInfo* info, FileSpec* spec)
{
    FileSpaceListPriv* priv = list->priv;
    info->byName = 0;
    char name[FS_NAME_SIZE];
    while (GetNextFSName(priv, name, info) == 0) {
        const MntListEntry* e = priv->list[priv->nextIndex - 1];
        // Passing the entry's type saves a mount-table lookup and gives a virtual mount point the
        // type of its parent file system.
        if (fillFsInfo(name, e->type, info) != 0)
            continue; // a file system that cannot be read is passed over
        int rc = fmSetFileSpace(spec, name);
        // The iterator is already past this entry, so a call after such a failure goes on with the
        // next one.
        if (rc != 0)
            return rc;
        if (Trace[TR_FS])
            trPrintf(TR_POS, "fsGetNextFileSpace: Returning info about fs %s.\n", name);
        return 0;
    }
    return RC_FINISHED;
}

int fsGetMountEntries(MountEntry** chainOut, int pool)
{
    *chainOut = nullptr;
    // The iterator needs a FileSpec to store each file space in; the names for the chain are taken
    // from info, so this one is thrown away at the end.
    FileSpec* spec = fmNewFileSpec(nullptr, nullptr, nullptr);
    if (!spec)
        return RC_NO_MEMORY;
    FileSpaceList* list = new_FileSpaceList(FS_CLASS_ANY);
    if (!list) {
        fmDeleteFileSpec(spec);
        return RC_NO_MEMORY;
    }
    MountEntry* head = nullptr;
    // Points at the link to fill next, head at first and then the last entry's next. Appending
    // needs no walk and the chain keeps the iteration order.
    MountEntry** tail = &head;
    FsInfo info;
    int rc;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        rc = list->fsGetNextFileSpace(list, &info, spec);
        if (rc != 0)
            break;
        MountEntry* me = static_cast<MountEntry*>(allocMountEntry(pool, (i32)sizeof(MountEntry)));
        if (!me) {
            rc = RC_NO_MEMORY; // a short chain would hide mount points
            break;
        }
        // Also sets next to null, so the chain is terminated after each append.
        std::memset(me, 0, sizeof *me);
        me->inode = info.inode;
        me->device = info.device;
        me->isVirtual = info.isVirtual;
        me->isRemote = info.isRemote;
        me->byName = info.byName;
        copyName(me->fsName, sizeof me->fsName, info.fsName);
        *tail = me;
        tail = &me->next;
    }
    // The chain lives in the caller's pool and holds copies of the names, so destroying the
    // iterator's pool does not affect it.
    delete_FileSpaceList(list);
    fmDeleteFileSpec(spec);
    if (rc == RC_FINISHED) {
        *chainOut = head;
        return 0;
    }
    return rc;
}

char** GetFSList(u32 classMask)
{
    FileSpaceListPriv priv = {};
    priv.classMask = classMask;
    priv.pool = mpCreate(FS_TEMP_POOL_KB);
    if (priv.pool == -1)
        return nullptr;
    u32 n = GetMountList(&priv);
    char** names = n ? static_cast<char**>(BVT_CALLOC((unsigned long)n + 1, (long)sizeof(char*))) : nullptr;
    u32 k = 0;
    // Tells running out of memory apart from an empty mount list, where no array is asked for.
    bool failed = n != 0 && names == nullptr;
    for (u32 i = 0; names && i < n; ++i) {
        MntListEntry* e = priv.list[i];
        u32 cls = DetermineMntType(e);
        if (cls == FS_CLASS_EXCLUDED || !(cls & classMask))
            continue;
        // Copied out because the entries vanish with the temporary pool below.
        names[k] = BVT_STRDUP(e->mountPoint);
        if (!names[k]) {
            failed = true;
            break;
        }
        if (Trace[TR_FSPS])
            trNlsPrintf(TR_POS, (int)FS_MSG_LISTED, e->mountPoint, cls);
        ++k;
    }
    mpDestroy(priv.pool);
    if (failed || k == 0) {
        // k counts only the names that were copied, so this frees exactly those, both after a
        // failed copy and when nothing matched.
        for (u32 i = 0; i < k; ++i)
            BVT_FREE(names[i]);
        if (names)
            BVT_FREE(names);
        return nullptr;
    }
    names[k] = nullptr;
    return names;
}

int fsIsFSTypeSupported(char delimiter, const char* type)
{
    static const char* const kUnsupported[] = {"NTWFS",    "NTW:MAC",  "NTW:NFS",   "NTW:FTAM",
                                               "NTW:LONG", "NWBINDRY", "NWDIRECT",  "NovellSMS",
                                               "NWDOSTSA", "NWOS2TSA", "NDS"};
    if (delimiter != 0 && delimiter != '/')
        return 0;
    // Names are compared exactly, including case, and a null type matches none of them, so it
    // counts as supported.
    for (const char* t : kUnsupported)
        if (type && std::strcmp(type, t) == 0)
            return 0;
    return 1;
}

// ---- Stat helper client ----

int bvtNFSsyscalls(const char* path, i32 argument, void* record, i32 operation)
{
    if (traceStatCalls())
        trPrintf(TR_POS, "bvtNFSsyscall %s for path %s\n", operationName(operation), path);
    // Comes before any look at pid: right after a fork the copied state still names the parent's
    // helper, and using it would mix two processes' requests in one block.
    forgetInheritedHelper();
    if (g_helper.pid != -1)
        psChildDrain(); // a helper that ended since the last call is restarted now
    i32 seconds = fsOptNfsTimeout();
    if (seconds >= 1 && g_helper.pid == -1 && !g_helper.gaveUp)
        startHelper(seconds);
    size_t length = std::strlen(path);
    // A time-out below 1 switches the helper off, and a failed start leaves pid at -1; both end in
    // a direct call, which has no time limit. Past this test the path fits the block with its
    // terminator.
    if (seconds < 1 || g_helper.pid == -1 || bvtStatRecordSize(operation) == 0 || length >= BVT_STAT_PATH_SIZE)
        return directCall(path, record, operation); // a path too long for the block is never cut

    BvtStatBlock* block = g_helper.block;
    std::memcpy(block->path, path, length + 1);
    block->operation = operation;
    block->argument = argument;
    block->errnoValue = 0;
    // Preset to failure, so the call counts as successful only if the helper has stored a result.
    block->result = -1;
    // BUSY is raised before SPARE is cleared. In the other order the helper could take the request
    // and finish it first, and raising BUSY afterwards would wipe out its answer and leave the
    // caller waiting for the full time-out.
    if (setSemaphore(g_helper.semId, BVT_SEM_BUSY, 1) != 0 || setSemaphore(g_helper.semId, BVT_SEM_SPARE, 0) != 0) {
        bvtcleanUpShared();
        return directCall(path, record, operation);
    }
    if (WaitForstatFS(block, seconds) == 0) {
        i32 result = block->result;
        int err = block->errnoValue;
        // The caller's record is written only on success; after a failed call it keeps its former
        // contents.
        if (result == 0)
            std::memcpy(record, block->record, bvtStatRecordSize(operation));
        errno = err;
        return result;
    }
    if (traceStatCalls()) {
        if (errno == EAGAIN)
            trPrintf(TR_POS, "stat system call timed out.\n");
        else
            trPrintf(TR_POS, "bvtstat ended while serving the call.\n");
    }
    // A late answer must not be taken for the answer to a later request, so the helper is stopped
    // and its block given up. gaveUp stays clear, which lets the next call start a new helper.
    bvtcleanUpShared();
    // Set after the clean-up, whose system calls may change errno.
    errno = ESTALE;
    return -1;
}

int GetProgramPath(char* out, size_t size)
{
    std::string dir;
    if (psIsSetUidProcess()) {
        // A user must not choose the program a privileged process runs: it
        // comes from the install directory of the running executable.
        char* exe = nullptr;
        if (psWhoAmI("", &exe) != 0 || !exe)
            return -1;
        dir = exe;
        BVT_FREE(exe);
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos)
            return -1;
        // Keeps the slash: an executable "/opt/x/bin/prog" gives "/opt/x/bin/", and the helper is
        // then "/opt/x/bin/bvtstat".
        dir.resize(slash + 1);
    } else {
        const char* env = getenv("BVT_DIR");
        dir = (env && *env) ? env : kDefaultInstallDir;
        if (dir.back() != '/')
            dir += '/';
    }
    std::string path = dir + kProgramName;
    if (Trace[TR_FS])
        trPrintf(TR_POS, "search path for bvtstat is %s.\n", path.c_str());
    // The terminator counts as well. A path that does not fit is an error, since a cut one could
    // name another file.
    if (path.size() + 1 > size)
        return -1;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return 0;
}

int establishShrMem()
{
    // IPC_PRIVATE makes a new segment each time, so its id has to be handed to the helper as an
    // argument. Mode 0600 limits it to the same user.
    int shmId = shmget(IPC_PRIVATE, BVT_STAT_BLOCK_SIZE, IPC_CREAT | IPC_EXCL | 0600);
    if (shmId < 0) {
        trLogPrintf(TR_POS, TR_FS, "Unable to allocate shared memory block, errno = %d.\n", errno);
        return -1;
    }
    void* addr = shmat(shmId, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        trLogPrintf(TR_POS, TR_FS, "Unable to attach shared memory block, errno = %d.\n", errno);
        shmctl(shmId, IPC_RMID, nullptr);
        return -1;
    }
    BvtStatBlock* block = static_cast<BvtStatBlock*>(addr);
    std::memset(block, 0, sizeof *block);
    block->semId = -1;
    // Recorded as soon as the block exists, so that bvtcleanUpShared can undo the later steps.
    // Without the right ownerPid it would regard the block as inherited and only detach it.
    g_helper.ownerPid = getpid();
    g_helper.shmId = shmId;
    g_helper.block = block;
    int semId = semget(IPC_PRIVATE, BVT_STAT_SEMAPHORES, IPC_CREAT | 0600);
    if (semId < 0) {
        trLogPrintf(TR_POS, TR_FS, "Unable to allocate semaphores, errno = %d.\n", errno);
        bvtcleanUpShared();
        return -1;
    }
    // The helper is given only the segment's id on its command line and finds the semaphore set
    // through the block.
    block->semId = semId;
    g_helper.semId = semId;
    // An operation value of 0 waits until the semaphore is zero and does not change it.
    block->waitDoneOp = {BVT_SEM_BUSY, 0, 0};
    block->waitSpareOp = {BVT_SEM_SPARE, 0, 0};
    if (setSemaphore(semId, BVT_SEM_BUSY, 1) != 0 || setSemaphore(semId, BVT_SEM_SPARE, 0) != 0) {
        trLogPrintf(TR_POS, TR_FS, "Unable to initialize semaphores, errno = %d.\n", errno);
        bvtcleanUpShared();
        return -1;
    }
    return 0;
}

int forkBvtstat(const char* path)
{
    // Everything the child needs is made before fork: between fork and exec
    // it only makes system calls.
    char idText[16];
    std::snprintf(idText, sizeof idText, "%d", (int)g_helper.shmId);
    char* argv[] = {const_cast<char*>(path), idText, nullptr};
    // A privileged process hands its user's environment to no program it
    // runs; the helper reads none.
    static char* emptyEnv[] = {nullptr};
    char** env = psIsSetUidProcess() ? emptyEnv : environ;
    long maxFd = sysconf(_SC_OPEN_MAX);
    BvtStatBlock* block = g_helper.block;
    i32 semId = g_helper.semId;
    // Reserved before the fork, so that no child is started which the registry has no room to
    // watch.
    int slot = psChildReserve();
    pid_t pid = slot < 0 ? -1 : fork();
    if (pid < 0) {
        // Saved at once, because the calls that follow may change errno before it is logged.
        int err = slot < 0 ? EAGAIN : errno;
        psChildCancel(slot);
        trLogPrintf(TR_POS, TR_FS, "Unable to create child process for bvtstat, errno = %d.\n", err);
        bvtcleanUpShared();
        return -1;
    }
    if (pid == 0) {
        sigset_t none;
        // The signal mask survives execve. If the client had SIGTERM blocked, the helper would
        // inherit that and could not be stopped.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGTERM, &dfl, nullptr); // the client stops the helper with SIGTERM
        // A helper hung on a dead file system must not hold the client's
        // files and connections open.
        if (close_range(3, ~0U, 0) != 0)
            for (long fd = 3; fd < maxFd; ++fd)
                close((int)fd);
        execve(path, argv, env);
        // The parent reads the error from the block and writes the log line.
        block->errnoValue = errno;
        block->result = -1;
        // Releases the parent's wait at once instead of letting it run into the time-out. It
        // follows the two stores, so the parent finds them complete.
        setSemaphore(semId, BVT_SEM_BUSY, 0);
        // Unlike exit, it runs none of the exit handlers inherited from the client and does not
        // flush its copied stdio buffers a second time.
        _exit(255);
    }
    // Stored before the registry is armed, because bvtDeadChild compares against it; an end
    // reported earlier would go unnoticed.
    g_helper.pid = pid;
    psChildArm(slot, pid, bvtDeadChild, nullptr);
    return 0;
}

int WaitForstatFS(BvtStatBlock* block, i32 seconds)
{
    // The block's waitDoneOp, taken from private memory: the block is shared.
    (void)block;
    struct sembuf waitDone = {BVT_SEM_BUSY, 0, 0};
    // The monotonic clock keeps a change of the system time from stretching or shortening the
    // wait.
    struct timespec deadline = monotonicNow();
    deadline.tv_sec += seconds > 0 ? seconds : 0;
    for (;;) {
        struct timespec now = monotonicNow();
        // With the deadline at 15 s + 200000000 ns and now at 14 s + 900000000 ns, this is
        // 1000000000 - 700000000 = 300000000 ns. That is below a full slice, so the next wait
        // lasts just those 0.3 s.
        long long left = (long long)(deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
        if (left <= 0) {
            errno = EAGAIN;
            return -1;
        }
        long long sliceNs = left < kWaitSliceNs ? left : kWaitSliceNs;
        struct timespec slice = {(time_t)(sliceNs / 1000000000LL), (long)(sliceNs % 1000000000LL)};
        if (semtimedop(g_helper.semId, &waitDone, 1, &slice) == 0)
            return 0;
        int err = errno;
        // EAGAIN means the slice is over and EINTR that a signal came in; both lead to the check
        // of the helper and another round. Other errors, such as a removed semaphore set, end the
        // wait.
        if (err != EAGAIN && err != EINTR) {
            errno = err;
            return -1;
        }
        psChildDrain();
        if (g_helper.pid == -1) {
            errno = ECHILD;
            return -1;
        }
    }
}

void bvtcleanUpShared()
{
    // In a forked child this drops the inherited state, so nothing below can stop the parent's
    // helper or remove its block.
    forgetInheritedHelper();
    if (g_helper.pid > 0) {
        kill(g_helper.pid, SIGTERM);
        g_helper.pid = -1;
        psChildDrain(); // reaps it when it is already gone; the registry reaps it later otherwise
    }
    if (g_helper.semId != -1)
        semctl(g_helper.semId, 0, IPC_RMID);
    if (g_helper.block)
        shmdt(g_helper.block);
    // Marks the segment for removal; the system frees it once the last process, possibly a helper
    // still hanging, has detached.
    if (g_helper.shmId != -1)
        shmctl(g_helper.shmId, IPC_RMID, nullptr);
    // With the ids reset, a second call finds nothing to do, so failure paths and the clean-up at
    // exit may both call this.
    g_helper.semId = -1;
    g_helper.shmId = -1;
    g_helper.block = nullptr;
}

void bvtStatGetClientInfo(BvtStatClientInfo* out)
{
    // Copies the state as last recorded, without draining ended children or dropping inherited
    // state. A helper that has just died can still be shown, and so can the parent's helper in a
    // child that has made no call yet.
    out->helperPid = g_helper.pid;
    out->shmId = g_helper.shmId;
    out->semId = g_helper.semId;
    out->gaveUp = g_helper.gaveUp;
}
