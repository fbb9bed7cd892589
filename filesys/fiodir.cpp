// Directory listing: the scanner that reads a directory's entries on its
// descriptor (or describes one named object), the attribute read of an entry
// with the mount-point test and the access-control-list size (left unread
// for the entries of a directory, see readAttrib), and the listing
// that turns the entries into the sorted directory and object lists with the
// exclude.dir rules and the management-class binding.
#include "filesys/fiodir.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "filesys/fioacl.h"
#include "filesys/fmfspec.h"
#include "filesys/fsinfo.h"
#include "filesys/mxpattern.h"
#include "protocol/mcbind.h"
#include "protocol/policy.h"
#include "runtime/bvtmem.h"
#include "runtime/hooks.h"
#include "runtime/llist.h"
#include "runtime/mempool.h"
#include "runtime/nls.h"
#include "runtime/optblock.h"
#include "runtime/optinclexcl.h"
#include "runtime/optobj.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "unixware/pserrno.h"

namespace {

int gCaseSensitive = 1;
fioDirStatFn gStatHook = nullptr;

// ARCHSYMLINKASFILE yes.
constexpr i32 OPT_ARCHSYMLINK_YES = 1;
// Block size (KB) of a scan's own pool: a mount chain read again and the
// names of objects whose access control lists are read.
constexpr int SCAN_POOL_KB = 16;

u16 kindOf(u16 type) { return type & ATTRIB_TYPE_KIND_MASK; }
u16 classOf(u16 type) { return type & ATTRIB_TYPE_CLASS_MASK; }
bool isOrdinaryDir(u16 type) { return kindOf(type) == ATTRIB_TYPE_DIR && classOf(type) == ATTRIB_TYPE_ORDINARY; }

int statAt(int dirFd, const char* name, struct stat* st, int flags)
{
    return gStatHook ? gStatHook(dirFd, name, st, flags) : fstatat(dirFd, name, st, flags);
}

bool isDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// ---- Access-control-list presence ----
// Most objects have no list. Reading the list through the platform layer
// costs a stat and an extended-attribute read by full path for every entry;
// one read of the attribute relative to the directory's descriptor tells
// whether there can be a list at all, and only then is the list read in
// full. getxattrat has no wrapper in the C library here and its headers may
// lack its number, which every architecture shares.
#ifdef SYS_getxattrat
constexpr long SYS_GETXATTRAT = SYS_getxattrat;
#else
constexpr long SYS_GETXATTRAT = 464;
#endif
// The kernel's struct xattr_args.
struct XattrArgs {
    u64 value;
    u32 size;
    u32 flags;
};
static_assert(sizeof(XattrArgs) == 16, "the kernel's xattr_args");
constexpr const char* ACL_ACCESS_ATTR = "system.posix_acl_access";
constexpr const char* ACL_DEFAULT_ATTR = "system.posix_acl_default";

// false once the kernel has refused getxattrat (too old, or a filter): the
// attribute is then read by full path.
bool gXattrAt = true;

long probeAttr(int dirFd, const char* name, const char* fullName, bool follow, const char* attr)
{
    if (gXattrAt) {
        XattrArgs args{0, 0, 0};
        long r = syscall(SYS_GETXATTRAT, dirFd, name, follow ? 0 : AT_SYMLINK_NOFOLLOW, attr, &args, sizeof args);
        if (r >= 0 || (errno != ENOSYS && errno != EPERM))
            return r;
        gXattrAt = false;
    }
    return follow ? (long)getxattr(fullName, attr, nullptr, 0) : (long)lgetxattr(fullName, attr, nullptr, 0);
}

// False when the object certainly has no list (no list attribute, or a file
// system that keeps none); true when the list must be read (an attribute
// is there, or the probe failed and the full read is to report why).
bool aclMayExist(int dirFd, const char* name, const char* fullName, bool follow, bool directory)
{
    const char* attrs[2] = {ACL_ACCESS_ATTR, ACL_DEFAULT_ATTR};
    for (int i = 0; i < (directory ? 2 : 1); i++) {
        if (probeAttr(dirFd, name, fullName, follow, attrs[i]) >= 0)
            return true;
        if (errno == EOPNOTSUPP || errno == ENOTSUP)
            return false;
        if (errno != ENODATA)
            return true;
    }
    return false;
}

// ---- The scan's own pool ----

int scanPool(FioScanState* s)
{
    if (s->workPool == MEMPOOL_INVALID)
        s->workPool = mpCreate(SCAN_POOL_KB);
    return s->workPool;
}

// Size and checksum of the list of the object at the path buffer.
int readAcl(FioScanState* s, int dirFd, const char* name, bool follow, bool directory, attrib* out)
{
    if (!aclMayExist(dirFd, name, s->path, follow, directory))
        return RC_OK;
    if (s->aclSpec == nullptr) {
        int pool = scanPool(s);
        if (pool == MEMPOOL_INVALID)
            return RC_NO_MEMORY;
        s->aclSpec = fmMPNewFileSpec(pool, nullptr, "", "", "");
        if (s->aclSpec == nullptr)
            return RC_NO_MEMORY;
    }
    // With an empty file space and directory part the full name is the
    // low-level name: the entry's full path.
    if (fmSetFileName(s->aclSpec, s->path) != RC_OK)
        return RC_NO_MEMORY;
    return fioGetACL_Attrib(s->aclSpec, out);
}

// ---- Mount-point test ----

void traceUnknownDevice(const char* fullName, const struct stat& st, const char* why)
{
    if (Trace[TR_FILEOPS])
        trPrintf(TR_POS,
                 "fioScanDirEntry: no mount point has the device %llu of '%s' (%s); it is listed as a directory "
                 "of the file system it is in\n",
                 (unsigned long long)st.st_dev, fullName, why);
}

// Class bits of a directory. A device the chain does not know is either a
// file system mounted since the chain was read, whose root is to be left
// out, or one the mount table never shows (a nested subvolume), whose
// directories belong to the file system they are in. A directory on the
// listed directory's own device is in that file system. Otherwise the
// mount table is read again, once per scan, and a device it still does not
// know is taken as part of the file system the directory is in.
u16 classifyDirectory(FioScanState* s, const struct stat& st)
{
    if (s->mounts == nullptr)
        return ATTRIB_TYPE_ORDINARY;
    u16 cls = fioWalkMounts(s->mounts, s->path, st);
    if (cls != FIO_MOUNT_DEVICE_UNKNOWN)
        return cls;
    if (s->dirDeviceKnown && (u64)st.st_dev == s->dirDevice) {
        traceUnknownDevice(s->path, st, "the device of the listed directory");
        return ATTRIB_TYPE_ORDINARY;
    }
    if (!s->mountsReread) {
        s->mountsReread = 1;
        int pool = scanPool(s);
        MountEntry* chain = nullptr;
        int rc = pool == MEMPOOL_INVALID ? RC_NO_MEMORY : fsGetMountEntries(&chain, pool);
        if (rc == RC_OK && chain != nullptr) {
            s->mounts = chain;
            cls = fioWalkMounts(chain, s->path, st);
            if (cls != FIO_MOUNT_DEVICE_UNKNOWN)
                return cls;
        } else if (Trace[TR_FILEOPS]) {
            trPrintf(TR_POS, "fioScanDirEntry: the mount table could not be read again, rc = %d\n", rc);
        }
    }
    traceUnknownDevice(s->path, st, "mount table read again");
    return ATTRIB_TYPE_ORDINARY;
}

// ---- Attribute read of one object ----

// The attribute block of the object name relative to dirFd (AT_FDCWD with
// the full name for a single object), whose full name is in the path
// buffer: fioGetAttrib's block, read on the directory's descriptor. With
// deferAcl the access control list is left unread (ATTRIB_FLAG_ACL_UNREAD):
// the comparison needs it only for an object whose status changed, and
// reading it costs an extra call for every entry.
int readAttrib(FioScanState* s, int dirFd, const char* name, bool follow, bool deferAcl, attrib* out)
{
    std::memset(out, 0, sizeof *out);
    out->source = ATTRIB_SOURCE_LOCAL;
    const char* fullName = s->path;
    if (psGetFileAccess(fullName) != RC_OK) {
        out->type = ATTRIB_TYPE_UNREADABLE;
        return RC_ACCESS_DENIED;
    }
    struct stat st;
    if (statAt(dirFd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return fioStatFailed(out, errno, "fioScanDirEntry", fullName, follow);

    u16 type = fioTypeOfStat(st, follow, [&] { return classifyDirectory(s, st); });
    u16 low = kindOf(type);

    CopyStatToAttrib(out, &st, type);
    out->format = ATTRIB_FORMAT_THIS_PLATFORM;
    out->fsKind = s->fsKind;
    out->version = ATTRIB_PLATFORM_VERSION;
    // A symbolic link itself never has a list.
    if (classOf(type) != ATTRIB_TYPE_SYMLINK && deferAcl) {
        out->flags |= ATTRIB_FLAG_ACL_UNREAD;
    } else if (classOf(type) != ATTRIB_TYPE_SYMLINK) {
        int rc = readAcl(s, dirFd, name, follow, low == ATTRIB_TYPE_DIR, out);
        if (rc != RC_OK)
            return rc;
    }
    if (Trace[TR_FILEOPS]) {
        char size[32];
        trPrintf(TR_POS, "fioScanDirEntry: type: %o size: %s for %s\n", out->type,
                 I64toCh(out->size, size, sizeof size, 10), fullName);
    }
    return RC_OK;
}

// ---- Opening the directory ----

int openDirectory(FioScanState* s)
{
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!(s->scanFlags & FIO_SCAN_FOLLOW))
        flags |= O_NOFOLLOW;
    int fd = open(s->path, flags);
    if (fd < 0) {
        int err = errno;
        return err == ENOENT ? FIO_RC_PATH_NOT_FOUND : TransErrno((u32)err, "opendir");
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        close(fd);
        return TransErrno((u32)err, "fdopendir");
    }
    s->stream = dir;
    s->dirFd = fd;
    struct stat st;
    if (statAt(fd, "", &st, AT_EMPTY_PATH) == 0) {
        s->dirDevice = (u64)st.st_dev;
        s->dirDeviceKnown = 1;
    }
    return RC_OK;
}

void clearEntry(DirEntNode* work)
{
    std::memset(work, 0, offsetof(DirEntNode, name));
    work->name[0] = '\0';
}

int scanSingleObject(FileSpec* spec, DirEntNode* work, size_t* size, FioScanState* s)
{
    if (!s->firstCall)
        return RC_FINISHED;
    s->firstCall = 0;
    SwitchProcess(0);
    clearEntry(work);
    size_t len = std::strlen(spec->ll);
    std::memcpy(work->name, spec->ll, len + 1);
    *size = fioDirEntSize(len);
    s->gotEntry = 1;
    bool follow = (s->scanFlags & FIO_SCAN_FOLLOW) != 0;
    int rc = readAttrib(s, AT_FDCWD, s->path, follow, false, &work->attributes);
    if (rc == RC_NOT_FOUND && follow)
        rc = readAttrib(s, AT_FDCWD, s->path, false, false, &work->attributes);
    if (rc != RC_OK)
        return rc;
    if (isOrdinaryDir(work->attributes.type) && s->scanFlags == 0) {
        s->gotEntry = 0;
        return RC_FINISHED;
    }
    return RC_OK;
}

int scanDirectory(DirEntNode* work, size_t* size, FioScanState* s)
{
    if (s->firstCall) {
        s->firstCall = 0;
        int rc = openDirectory(s);
        if (rc != RC_OK)
            return rc;
    }
    if (s->stream == nullptr)
        return RC_FINISHED;
    bool follow = (s->scanFlags & FIO_SCAN_FOLLOW) != 0;
    for (;;) {
        errno = 0;
        struct dirent* de = readdir(s->stream);
        if (de == nullptr)
            return errno != 0 ? TransErrno((u32)errno, "readdir") : RC_FINISHED;
        const char* name = de->d_name;
        if (name[0] == '\0' || isDotOrDotDot(name))
            continue;
        SwitchProcess(0);
        size_t len = std::strlen(name);
        if (s->appendOffset + len + 2 > s->pathCapacity || len > NAME_MAX)
            return PS_RC_NAME_TOO_LONG;
        s->path[s->appendOffset] = s->delimiter;
        std::memcpy(s->path + s->appendOffset + 1, name, len + 1);
        clearEntry(work);
        work->name[0] = s->delimiter;
        std::memcpy(work->name + 1, name, len + 1);
        *size = fioDirEntSize(len + 1);
        s->gotEntry = 1;

        int rc = readAttrib(s, s->dirFd, name, follow, true, &work->attributes);
        if (rc == RC_NOT_FOUND && follow)
            rc = readAttrib(s, s->dirFd, name, false, true, &work->attributes);
        if (rc != RC_OK)
            return rc;
        bool wanted = isOrdinaryDir(work->attributes.type) ? (s->scanFlags & FIO_SCAN_DIRS) != 0
                                                            : (s->scanFlags & FIO_SCAN_OBJECTS) != 0;
        if (wanted)
            return RC_OK;
        s->gotEntry = 0;
    }
}

// ---- The listing ----

// Codes of an entry whose attributes cannot be read: listed with the flag.
bool isUnreadable(int rc)
{
    return rc == RC_NOT_FOUND || rc == RC_ACCESS_DENIED || rc == RC_STALE_HANDLE || rc == RC_FILE_TOO_LARGE;
}
// Codes with which the listing goes on.
bool goesOn(int rc) { return rc == RC_OK || rc == RC_SYMLINK_LOOP || isUnreadable(rc); }

bool archiveFollowsLinks()
{
    const optionBlock* opts = optGetThreadOptionP();
    return opts == nullptr || opts->archSymLinkAsFile == OPT_ARCHSYMLINK_YES;
}

// The sort's comparison: CmpDirEntNode with the string operation it would
// choose, chosen once per sort (context) rather than once per comparison.
typedef int (*NameCmpFn)(const char* a, const char* b);
int compareNodes(void* a, void* b, void* context)
{
    NameCmpFn cmp = reinterpret_cast<NameCmpFn>(context);
    return cmp(static_cast<const DirEntNode*>(a)->name, static_cast<const DirEntNode*>(b)->name);
}

DirEntNode* sortList(DirEntNode* head)
{
    if (head == nullptr)
        return nullptr;
    NlsInfoObject* nls = nlsInfo();
    NameCmpFn cmp = gCaseSensitive == 1 ? nls->StrCmp : nls->StriCmp;
    return static_cast<DirEntNode*>(sortBinMerge(head, compareNodes, reinterpret_cast<void*>(cmp)));
}

// One list being built.
struct ListOut {
    DirEntNode** head;
    DirEntNode* tail;
    int pool;
};

int append(ListOut& list, const DirEntNode* work, size_t size)
{
    return InsertNodeInList(list.pool, list.head, &list.tail, work, size);
}

// A path buffer with room for the base, a delimiter, the longest entry name
// (or the low-level name) and a terminating zero, and a work entry for that
// name. Both tracked allocations.
struct ScanBuffers {
    char* path = nullptr;
    size_t capacity = 0;
    size_t length = 0;
    DirEntNode* work = nullptr;

    int make(const char* base, const char* ll)
    {
        length = std::strlen(base);
        size_t nameRoom = std::max((size_t)NAME_MAX + 1, std::strlen(ll));
        capacity = length + nameRoom + 2;
        path = static_cast<char*>(BVT_MALLOC((long)capacity));
        work = static_cast<DirEntNode*>(BVT_MALLOC((long)fioDirEntSize(nameRoom)));
        if (path == nullptr || work == nullptr)
            return RC_NO_MEMORY;
        std::memcpy(path, base, length + 1);
        return RC_OK;
    }
    ~ScanBuffers()
    {
        if (path != nullptr)
            BVT_FREE(path);
        if (work != nullptr)
            BVT_FREE(work);
    }
};

} // namespace

// ---- Scanner ----

int fioScanBegin(FileSpec* spec, int listContents, char* path, size_t pathCapacity, size_t pathLength, u8 scanFlags,
                 void* callerValue, FioScanState** out)
{
    *out = nullptr;
    FioScanState* s = static_cast<FioScanState*>(BVT_CALLOC(1, sizeof(FioScanState)));
    if (s == nullptr)
        return RC_NO_MEMORY;
    s->path = path;
    s->pathCapacity = pathCapacity;
    s->delimiter = spec->dirDelimiter;
    // Names are appended after the directory path, or in place of a path
    // that is the delimiter alone.
    bool root = pathLength == 1 && path[0] == s->delimiter;
    s->appendOffset = root ? 0 : pathLength;
    s->scanFlags = scanFlags;
    s->listContents = listContents;
    s->firstCall = 1;
    s->callerValue = callerValue;
    s->stream = nullptr;
    s->dirFd = -1;
    s->mounts = spec->mountEntries;
    s->workPool = MEMPOOL_INVALID;
    s->fsKind = fioFsKindOf(spec);
    s->aclSpec = nullptr;
    *out = s;
    return RC_OK;
}

int fioScanDirEntry(FileSpec* spec, DirEntNode* work, size_t* size, FioScanState* s)
{
    s->gotEntry = 0;
    if (s->listContents == FIO_LIST_OBJECT)
        return scanSingleObject(spec, work, size, s);
    return scanDirectory(work, size, s);
}

void fioScanEnd(FioScanState* s)
{
    if (s == nullptr)
        return;
    if (s->stream != nullptr)
        closedir(s->stream); // closes the descriptor too
    if (s->workPool != MEMPOOL_INVALID)
        mpDestroy(s->workPool); // the re-read chain and aclSpec with it
    BVT_FREE(s);
}

// ---- Parts of the listing ----

int fioCheckDirExclude(PolicyObject* policy, const char* path, u8 fsKind)
{
    static const MxSpecialChars chars = [] {
        MxSpecialChars c{};
        mxSetSpecialChars(MX_PLATFORM_UNIX, &c);
        return c;
    }();
    const SystemInfo* info = kxGetSystemInfo();
    u8 kind = OPT_LIST_DIREXCL;
    if (fsKind == PB_FSKIND_DFS && (info->fsFlag1 == 1 || info->fsFlag2 == 1))
        kind = OPT_LIST_DFS_DIREXCL;
    for (const OptDirExcl* e = policy->psqGetOptDirExcl(policy, kind); e != nullptr; e = e->next)
        if (e->compiled != nullptr && mxMatch(e->compiled, path, chars) == 1)
            return FIO_DIR_EXCLUDED;
    return FIO_DIR_NOT_EXCLUDED;
}

int InsertNodeInList(int pool, DirEntNode** head, DirEntNode** tail, const DirEntNode* work, size_t size)
{
    assert(pool != MEMPOOL_INVALID && "memPool != MEMPOOL_INVALID");
    DirEntNode* node = static_cast<DirEntNode*>(mpAlloc(pool, (i32)size));
    if (node == nullptr)
        return RC_NO_MEMORY;
    std::memcpy(node, work, size);
    node->next = nullptr;
    if (*tail != nullptr)
        (*tail)->next = node;
    else
        *head = node;
    *tail = node;
    return RC_OK;
}

int CmpDirEntNode(const DirEntNode* a, const DirEntNode* b)
{
    NlsInfoObject* nls = nlsInfo();
    return gCaseSensitive == 1 ? nls->StrCmp(a->name, b->name) : nls->StriCmp(a->name, b->name);
}

int GetCaseSensitiveState() { return gCaseSensitive; }
void SetCaseSensitiveState(int state) { gCaseSensitive = state; }

int fioSetCompare(int mode)
{
    int previous = gCaseSensitive == 1 ? FIO_COMPARE_SENSITIVE : FIO_COMPARE_INSENSITIVE;
    if (mode == FIO_COMPARE_SENSITIVE) {
        gCaseSensitive = 1;
        trNlsTracePoint(TR_POS, TR_FILEOPS, FIO_MSG_CASE_SENSITIVE);
    } else if (mode == FIO_COMPARE_INSENSITIVE) {
        gCaseSensitive = 0;
        trNlsTracePoint(TR_POS, TR_FILEOPS, FIO_MSG_CASE_INSENSITIVE);
    } else {
        trNlsTracePoint(TR_POS, TR_FILEOPS, FIO_MSG_CASE_UNKNOWN, mode);
    }
    return previous;
}

void fioSetDirStatHook(fioDirStatFn fn) { gStatHook = fn; }
void fioSetDirXattrAt(int on) { gXattrAt = on != 0; }

// ---- Listing ----

int fioGetDirEntries2(PolicyObject* policy, int memPoolDir, int memPoolObj, FileSpec* spec, DirEntNode** dirHead,
                      DirEntNode** objHead, u32 bindFunction, int listContents, int sortObjects, int sortDirs,
                      void* callerValue)
{
    bool wantDirs = dirHead != nullptr, wantObjs = objHead != nullptr;
    bool mixed = wantDirs && wantObjs && dirHead == objHead;
    if (wantDirs) {
        assert(memPoolDir != MEMPOOL_INVALID && "memPoolDir != MEMPOOL_INVALID");
        *dirHead = nullptr;
    }
    if (wantObjs) {
        assert(memPoolObj != MEMPOOL_INVALID && "memPoolObj != MEMPOOL_INVALID");
        *objHead = nullptr;
    }
    u8 scanFlags = (u8)((wantDirs ? FIO_SCAN_DIRS : 0) | (wantObjs ? FIO_SCAN_OBJECTS : 0));
    bool archive = bindFunction == PB_FUNC_ARCHIVE;
    if (archive && archiveFollowsLinks())
        scanFlags |= FIO_SCAN_FOLLOW;

    const char* base = listContents == FIO_LIST_OBJECT ? fmGetFullName(spec) : fmGetFullPath(spec);
    if (base == nullptr)
        return RC_NO_MEMORY;
    ScanBuffers buf;
    if (buf.make(base, spec->ll) != RC_OK)
        return RC_NO_MEMORY;
    FioScanState* scan = nullptr;
    if (fioScanBegin(spec, listContents, buf.path, buf.capacity, buf.length, scanFlags, callerValue, &scan) != RC_OK)
        return RC_NO_MEMORY;

    // In a mixed list every entry goes through the object list's head.
    ListOut dirs{dirHead, nullptr, memPoolDir};
    ListOut objs{objHead, nullptr, memPoolObj};
    DirEntNode* work = buf.work;
    size_t size = 0;
    int rc = fioScanDirEntry(spec, work, &size, scan);
    // A single object that cannot be read, or a directory that cannot be
    // opened, ends the listing at once. An unreadable first entry of a
    // directory is listed like any later one: an empty listing would make
    // the server's copies of the whole directory expire.
    bool cannotList = (rc == RC_ACCESS_DENIED || rc == RC_NOT_FOUND) &&
                      (listContents == FIO_LIST_OBJECT || !scan->gotEntry);
    if (cannotList)
        trNlsTracePoint(TR_POS, TR_FILEOPS, FIO_MSG_CANNOT_LIST, buf.path);

    while (!cannotList && scan->gotEntry && goesOn(rc)) {
        attrib& a = work->attributes;
        const char* fullName = buf.path;
        bool keep = true;
        if (kindOf(a.type) == ATTRIB_TYPE_DIR && !archive &&
            fioCheckDirExclude(policy, fullName, a.fsKind) == FIO_DIR_EXCLUDED)
            keep = false;
        else if (fioDfsIsPathMountPoint(fullName))
            keep = false;

        int appendRc = RC_OK;
        if (keep && isUnreadable(rc)) {
            work->flags |= DIRENT_FLAG_UNREADABLE;
            if (wantObjs && !archive)
                appendRc = append(objs, work, size);
            if (appendRc == RC_OK && wantDirs && !mixed)
                appendRc = append(dirs, work, size);
        } else if (keep) {
            if (rc == RC_SYMLINK_LOOP)
                a.type = (u16)((a.type & ~ATTRIB_TYPE_CLASS_MASK) | ATTRIB_TYPE_LINK_LOOP);
            work->flags &= (u8)~DIRENT_FLAG_UNREADABLE;
            u16 cls = classOf(a.type);
            if (isOrdinaryDir(a.type)) {
                if (wantDirs) {
                    pbDirBindWithName(policy, fullName, &a, bindFunction);
                    appendRc = append(mixed ? objs : dirs, work, size);
                }
            } else if (cls == ATTRIB_TYPE_LOCAL_MOUNT || cls == ATTRIB_TYPE_REMOTE_MOUNT) {
                // the root of another file system: never descended into from here
            } else if (wantObjs) {
                if (bindFunction != FIO_BIND_NONE)
                    pbFileBind(policy, fullName, &a, bindFunction);
                appendRc = append(objs, work, size);
            }
        }
        if (appendRc != RC_OK) {
            fioScanEnd(scan);
            return RC_NO_MEMORY;
        }
        rc = fioScanDirEntry(spec, work, &size, scan);
    }
    fioScanEnd(scan);
    if (rc == RC_FINISHED)
        rc = RC_OK;
    if (rc != RC_OK)
        return rc;

    if (mixed) {
        if (sortObjects == 1 || sortDirs == 1)
            *objHead = sortList(*objHead);
        return RC_OK;
    }
    if (wantObjs && sortObjects == 1)
        *objHead = sortList(*objHead);
    if (wantDirs && sortDirs == 1)
        *dirHead = sortList(*dirHead);
    return RC_OK;
}

int fioDoSubdirsExist(FileSpec* spec, int anyObject)
{
    const char* base = fmGetFullPath(spec);
    if (base == nullptr)
        return 0;
    if (*base == '\0')
        base = spec->dirDelimiterStr;
    ScanBuffers buf;
    if (buf.make(base, "") != RC_OK)
        return 0;
    FioScanState* scan = nullptr;
    u8 flags = anyObject == 1 ? (u8)(FIO_SCAN_DIRS | FIO_SCAN_OBJECTS) : FIO_SCAN_DIRS;
    if (fioScanBegin(spec, FIO_LIST_CONTENTS, buf.path, buf.capacity, buf.length, flags, nullptr, &scan) != RC_OK)
        return 0;
    int found = 0;
    size_t size = 0;
    for (;;) {
        int rc = fioScanDirEntry(spec, buf.work, &size, scan);
        if (rc == RC_OK || (scan->gotEntry && anyObject == 1)) {
            found = 1;
            break;
        }
        // An object whose attributes cannot be read may or may not be a
        // directory; the next one is looked at.
        if (!scan->gotEntry)
            break;
    }
    fioScanEnd(scan);
    return found;
}
