// File attributes and access checks: reads the attribute block of an object,
// compares two blocks for the incremental backup, puts owner, mode and times
// back without following a link at the end of the name, checks access for a
// restore, deletes objects, creates the missing directories of a path and
// rewrites the global-root prefixes.
#include "filesys/fioattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "filesys/ctable.h"
#include "filesys/fioacl.h"
#include "filesys/fmfspec.h"
#include "filesys/fsinfo.h"
#include "runtime/nls.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "unixware/pserrno.h"

namespace {

// Catalog messages of this module.
constexpr int MSG_SET_ATTRIB_FAILED = 21909; // name, call, errno
constexpr int MSG_MKDIR_PATH = 20522;        // full path
constexpr int MSG_MKDIR_FAILED = 20523;      // code, path

// FOLLOWSYMBOLIC yes.
constexpr i32 OPT_FOLLOWSYM_YES = 1;

// The default source of the file system kind. It is named as a function so that gFsKind can point
// at it from the start and fioSetFsKindSource can go back to it when given null.
u8 defaultFsKind(const CorrCEntry* entry) { return ctGetFsKind(entry); }
fioFsKindFn gFsKind = defaultFsKind;

bool traceGeneralOr(int cls) { return Trace[TR_GENERAL] || Trace[cls]; }

u16 kindOf(u16 type) { return type & ATTRIB_TYPE_KIND_MASK; }
u16 classOf(u16 type) { return type & ATTRIB_TYPE_CLASS_MASK; }

// stat or lstat through the stat helper client, so that a hung network file
// system costs at most its time-out.
int statObject(const char* name, int follow, struct stat* st)
{
    // The callers test for a result other than 0 and then read errno at once, so nothing that
    // could change errno may come between this call and their test.
    return bvtNFSsyscalls(name, 0, st, follow ? BVT_OP_STAT : BVT_OP_LSTAT);
}

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Class bits of a directory by the spec's mount-point chain.
u16 classifyDirectory(FileSpec* spec, const char* fullName, const struct stat& st)
{
    const MountEntry* m = spec->mountEntries;
    // Without a mount chain nothing can be told about mount points, so the directory counts as
    // ordinary.
    if (m == nullptr)
        return ATTRIB_TYPE_ORDINARY;
    u16 cls = fioWalkMounts(m, fullName, st);
    // A device that no entry of the chain mentions means the directory lies on some other file
    // system, which is treated as a remote mount.
    return cls != FIO_MOUNT_DEVICE_UNKNOWN ? cls : ATTRIB_TYPE_REMOTE_MOUNT;
}

timespec atimeToSet(const attrib* a)
{
    timespec t{};
    // With UTIME_NOW the kernel takes the current time and ignores tv_sec, so an old-format block
    // never puts its atime back. Other blocks give whole seconds.
    if (a->flags & ATTRIB_FLAG_OLD_FORMAT)
        t.tv_nsec = UTIME_NOW;
    else
        t.tv_sec = (time_t)a->atime;
    return t;
}

void traceSetFailure(const char* name, const char* call, int err)
{
    if (traceGeneralOr(TR_DIROPS))
        trNlsPrintf(TR_POS, MSG_SET_ATTRIB_FAILED, name, call, err);
}

bool mayChown(const attrib* a)
{
    // Only root or the owner named in the block attempts the change. For anyone else the chown is
    // skipped without counting as a failure, and the callers go on to mode and times.
    uid_t euid = geteuid();
    return euid == 0 || euid == (uid_t)a->uid;
}

// Copies text into out (outSize bytes, cut when longer); nothing for a null out.
void copyOut(char* out, size_t outSize, const char* text)
{
    if (out == nullptr || outSize == 0)
        return;
    size_t n = std::strlen(text);
    // One byte stays reserved for the closing zero: with outSize 5, "abcdef" becomes "abcd".
    if (n >= outSize)
        n = outSize - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

} // namespace

void fioSetFsKindSource(fioFsKindFn fn) { gFsKind = fn ? fn : defaultFsKind; }

// An object without a correlation entry has kind 0, and the kind source is not asked.
u8 fioFsKindOf(const FileSpec* spec) { return spec->corrEntry ? gFsKind(spec->corrEntry) : 0; }

// ---- Reading attributes ----

u16 GetFileType(u32 mode)
{
    // Sockets have no case of their own and come out as ATTRIB_TYPE_OTHER.
    switch (mode & S_IFMT) {
    case S_IFIFO:
    case S_IFCHR:
    case S_IFBLK:
        return ATTRIB_TYPE_SPECIAL;
    case S_IFDIR:
        return ATTRIB_TYPE_DIR;
    case S_IFREG:
        return ATTRIB_TYPE_FILE;
    case S_IFLNK:
        return ATTRIB_TYPE_SYMLINK;
    default:
        return ATTRIB_TYPE_OTHER;
    }
}

int psGetFileAccess(const char* fullName)
{
    // "/proc" is compared whole and its contents by the prefix with the slash, so that a name such
    // as "/process" is still let through.
    if (std::strcmp(fullName, "/proc") == 0 || startsWith(fullName, "/proc/") ||
        startsWith(fullName, "/system/processor/"))
        return RC_ACCESS_DENIED;
    return RC_OK;
}

// The first matching entry decides. With one remote entry of device 5 and inode 2, a directory
// with device 5 and inode 2 is a remote mount, one with device 5 and inode 77 is ordinary, and one
// with device 9 gives FIO_MOUNT_DEVICE_UNKNOWN. The last two answers need the walk to reach the
// end of the chain, because a later entry may still match.
u16 fioWalkMounts(const MountEntry* m, const char* fullName, const struct stat& st)
{
    bool deviceKnown = false;
    for (; m != nullptr; m = m->next) {
        // An entry marked byName matches on the name alone and gives a local mount, without
        // looking at isRemote or the device.
        if (m->byName && nlsInfo()->StrCmp(m->fsName, fullName) == 0)
            return ATTRIB_TYPE_LOCAL_MOUNT;
        if (m->device == (u64)st.st_dev) {
            deviceKnown = true;
            if (m->inode == (u64)st.st_ino)
                return m->isRemote == 1 ? ATTRIB_TYPE_REMOTE_MOUNT : ATTRIB_TYPE_LOCAL_MOUNT;
        }
    }
    return deviceKnown ? ATTRIB_TYPE_ORDINARY : FIO_MOUNT_DEVICE_UNKNOWN;
}

u16 fioMarkFileType(u16 type, u64 links)
{
    u16 low = kindOf(type);
    if (low == ATTRIB_TYPE_FILE || low == ATTRIB_TYPE_DIR || low == ATTRIB_TYPE_SPECIAL)
        type |= ATTRIB_TYPE_PROCESSABLE;
    else
        type |= ATTRIB_TYPE_UNPROCESSABLE;
    // Directories are left out because their link count exceeds 1 in normal use: on many file
    // systems each subdirectory adds a link to its parent.
    bool ordinaryFile = low == ATTRIB_TYPE_FILE && classOf(type) == ATTRIB_TYPE_ORDINARY;
    if ((ordinaryFile || low == ATTRIB_TYPE_SPECIAL) && links > 1)
        type |= ATTRIB_TYPE_HARDLINKED;
    return type;
}

int fioStatFailed(attrib* out, int err, const char* who, const char* name, bool follow)
{
    // The caller passes errno as an argument, so the value survives the trace call. ENOENT is not
    // traced, since probing for missing names is normal here, as in the climb of fioMkDirPath.
    out->type = ATTRIB_TYPE_UNREADABLE;
    if (err != ENOENT && traceGeneralOr(TR_FILEOPS))
        trPrintf(TR_POS, "%s: stat error for %s, errno = %d\n", who, name, err);
    return TransErrno((u32)err, follow ? "stat" : "lstat");
}

// The flags are changed bit by bit and the other bits kept, so out->flags must hold a defined
// value before the call; fioGetAttrib clears the whole block first.
void CopyStatToAttrib(attrib* out, const struct stat* st, u16 type)
{
    out->type = type;
    bool special = kindOf(type) == ATTRIB_TYPE_SPECIAL;
    out->size = special ? 0 : (u64)(i64)st->st_size;
    out->mtime = (u32)st->st_mtime;
    out->mode = (u32)st->st_mode;
    out->ctime = (u32)st->st_ctime;
    out->inode = (u32)st->st_ino; // the low 32 bits, as the inode travels and is compared
    out->uid = (u32)st->st_uid;
    out->gid = (u32)st->st_gid;
    out->atime = (u32)st->st_atime;
    out->major = (u32)major(st->st_rdev);
    out->minor = (u32)minor(st->st_rdev);
    // st_blocks counts 512-byte units; the block keeps whole 1,024-byte units.
    u64 allocated = (u64)st->st_blocks * 512;
    // Rounds up to whole units: 9 blocks are 4,608 bytes and give 5 units.
    out->allocUnits = (allocated + ATTRIB_ALLOC_UNIT - 1) / ATTRIB_ALLOC_UNIT;
    // Sparse: fewer bytes allocated than the size says. Only a regular file
    // can be written back with holes; the flag means nothing for others.
    bool regular = kindOf(type) == ATTRIB_TYPE_FILE && classOf(type) != ATTRIB_TYPE_SYMLINK;
    // Because the units are rounded up, a small shortfall does not count: 5,000 bytes in 9 blocks
    // compare as 5,120 and are not sparse, while 10,000 bytes in 8 blocks compare as 4,096 and
    // are.
    if (regular && out->size > 1 && out->allocUnits * ATTRIB_ALLOC_UNIT < out->size)
        out->flags |= ATTRIB_FLAG_SPARSE;
    else
        out->flags &= (u8)~ATTRIB_FLAG_SPARSE;
    out->flags &= (u8)~ATTRIB_FLAG_OLD_FORMAT;
}

int fioGetAttrib(FileSpec* spec, attrib* out, int follow)
{
    std::memset(out, 0, sizeof *out);
    out->source = ATTRIB_SOURCE_LOCAL;
    const char* name = fmGetFullName(spec);
    if (name == nullptr) {
        out->type = ATTRIB_TYPE_UNREADABLE;
        return RC_NO_MEMORY;
    }
    // Checked before the stat, so that a refused name is not touched at all.
    if (psGetFileAccess(name) != RC_OK) {
        out->type = ATTRIB_TYPE_UNREADABLE;
        return RC_ACCESS_DENIED;
    }
    struct stat st;
    if (statObject(name, follow, &st) != 0)
        return fioStatFailed(out, errno, "fioGetAttrib", name, follow);

    // The directory classification is handed over as a callable, so the mount chain is walked only
    // if fioTypeOfStat asks for it. The lambda refers to st and name, which must stay valid during
    // the call.
    u16 type = fioTypeOfStat(st, follow, [&] { return classifyDirectory(spec, name, st); });

    CopyStatToAttrib(out, &st, type);
    out->format = ATTRIB_FORMAT_THIS_PLATFORM;
    out->fsKind = fioFsKindOf(spec);
    out->version = ATTRIB_PLATFORM_VERSION;
    out->aclSize = 0;
    out->aclChecksum = 0;
    out->reserved = 0;

    // Comes last, when the stat fields are already in place. If the list cannot be read, the
    // caller gets the code together with a block whose type, size and times are filled in.
    int rc = fioGetACL_Attrib(spec, out);
    if (rc != RC_OK)
        return rc;
    if (Trace[TR_FILEOPS]) {
        char size[32];
        trPrintf(TR_POS, "fioGetAttrib: type: %o size: %s for %s\n", out->type,
                 I64toCh(out->size, size, sizeof size, 10), name);
    }
    return RC_OK;
}

// ---- Comparing ----

void fioTraceAttrib(const char* label, const attrib* a)
{
    char size[32];
    trPrintf(TR_POS,
             "%s: format %u kind %u source %u size %s type 0x%x flags 0x%02x transfer 0x%x version %u\n",
             label, a->format, a->fsKind, a->source, I64toCh(a->size, size, sizeof size, 10), a->type, a->flags,
             a->transfer, a->version);
    trPrintf(TR_POS,
             "%s: inode %u mode 0%o uid %u gid %u mtime %u ctime %u atime %u acl size %u acl sum 0x%08x "
             "units %llu rdev %u,%u\n",
             label, a->inode, a->mode, a->uid, a->gid, a->mtime, a->ctime, a->atime, a->aclSize, a->aclChecksum,
             (unsigned long long)a->allocUnits, a->major, a->minor);
}

namespace {

// Hands result back unchanged, so that each exit of fioCmpAttribs can trace its reason and return
// in one statement.
int outcome(int result, const char* why)
{
    if (Trace[TR_FIOATTRIBS])
        trPrintf(TR_POS, "fioCmpAttribs: %s: %s\n", why,
                 result == ATTRIBS_BACKUP ? "ATTRIBS_BACKUP"
                 : result == ATTRIBS_UPDATE ? "ATTRIBS_UPDATE"
                                            : "ATTRIBS_EQUAL");
    return result;
}

bool aclUnread(const attrib* a) { return (a->flags & ATTRIB_FLAG_ACL_UNREAD) != 0; }

// Whether two access lists must be taken as different. When both were read, size and checksum
// decide.
bool aclDiffers(const attrib* old, const attrib* now)
{
    // An unread list: unchanged while the status is the same; after a
    // change of status it may differ, and a list not read for it counts
    // as differing (an extra backup rather than a change missed).
    if (aclUnread(old) || aclUnread(now))
        return fioAclWanted(old, now) != 0;
    return old->aclSize != now->aclSize || old->aclChecksum != now->aclChecksum;
}

} // namespace

// The tests that give ATTRIBS_BACKUP stand before those that give ATTRIBS_UPDATE, and the first
// hit returns. A file whose owner and size both changed must give ATTRIBS_BACKUP; with the order
// turned round the new data would be reported as a mere attribute update.
int fioCmpAttribs(const attrib* old, const attrib* now)
{
    if (Trace[TR_FIOATTRIBS]) {
        fioTraceAttrib("fioCmpAttribs old", old);
        fioTraceAttrib("fioCmpAttribs new", now);
    }
    bool oldFormat = (old->flags & ATTRIB_FLAG_OLD_FORMAT) != 0;
    // The old block alone chooses the directory rules. Size and modification time are left out of
    // them, because adding or removing an entry changes a directory's time without changing its
    // own attributes.
    if (kindOf(old->type) == ATTRIB_TYPE_DIR && classOf(old->type) == ATTRIB_TYPE_ORDINARY) {
        if (old->mode != now->mode || old->uid != now->uid || old->gid != now->gid || aclDiffers(old, now))
            return outcome(ATTRIBS_BACKUP, "directory mode, owner or access list differ");
        if (oldFormat)
            return outcome(ATTRIBS_UPDATE, "directory from an old-format record");
        return outcome(ATTRIBS_EQUAL, "directories equal");
    }
    if (old->size != now->size)
        return outcome(ATTRIBS_BACKUP, "size differs");
    // A symbolic link is exempt from the time test, judged by the new block's mode; its size,
    // access list, owner and inode still count.
    if (old->mtime != now->mtime && !S_ISLNK(now->mode))
        return outcome(ATTRIBS_BACKUP, "modification time differs");
    if (aclDiffers(old, now))
        return outcome(ATTRIBS_BACKUP, "access list differs");
    if (old->uid != now->uid || old->gid != now->gid)
        return outcome(ATTRIBS_UPDATE, "owner differs");
    if (old->inode != now->inode || old->mode != now->mode)
        return outcome(ATTRIBS_UPDATE, "inode or mode differs");
    if (oldFormat)
        return outcome(ATTRIBS_UPDATE, "from an old-format record");
    return outcome(ATTRIBS_EQUAL, "equal");
}

// Tells whether a skipped list has to be read before two blocks can be compared. Setting a list
// changes the object's ctime, so the same inode with the same ctime means the list is unchanged.
// With ctime 100 in both blocks the answer is 0; with 100 and 160 it is 1, provided at least one
// list is unread.
int fioAclWanted(const attrib* old, const attrib* now)
{
    if (!aclUnread(old) && !aclUnread(now))
        return 0;
    return old->inode != now->inode || old->ctime != now->ctime ? 1 : 0;
}

int fioCompleteAcl(FileSpec* spec, attrib* a)
{
    if (!aclUnread(a))
        return 0;
    int rc = fioGetACL_Attrib(spec, a);
    // The flag goes only after a successful read. After a failure the list still counts as unread,
    // and aclDiffers keeps to its cautious rule.
    if (rc == 0)
        a->flags &= (u8)~ATTRIB_FLAG_ACL_UNREAD;
    return rc;
}

// The result is 0 in every case. An unknown selector, or a time that localtime_r cannot convert,
// leaves *out as it was, so a caller should initialise it. The date is in local time.
int fioAttrToNfdate(const attrib* a, nfDate* out, int which)
{
    if (which == FIO_DATE_MINUS_INFINITY) {
        dateSetMinusInfinite(out);
        return 0;
    }
    if (which != FIO_DATE_MTIME && which != FIO_DATE_ATIME)
        return 0;
    time_t t = (time_t)(which == FIO_DATE_MTIME ? a->mtime : a->atime);
    struct tm tm;
    if (localtime_r(&t, &tm) != nullptr)
        dateConvert(&tm, out);
    return 0;
}

int fioCmpRoot(const attrib* old, const attrib* now, const nfDate* date)
{
    // When a date is given it decides alone and old is not looked at. An object changed exactly at
    // that date does not count as changed; it has to be later.
    if (date != nullptr) {
        nfDate changed{};
        fioAttrToNfdate(now, &changed, FIO_DATE_MTIME);
        return dateCmp(&changed, date) > 0 ? 1 : 0;
    }
    return fioCmpAttribs(old, now) != ATTRIBS_EQUAL ? 1 : 0;
}

int fioCmpforNewer(const attrib* a, const attrib* b)
{
    // The times are compared as signed values, so 0xFFFFFFFF is -1 and older than 0. Either time
    // being later is enough, so this is no ordering: with mtime 200 and ctime 100 against mtime
    // 100 and ctime 200, both directions give 1.
    if ((i32)a->mtime > (i32)b->mtime)
        return 1;
    if ((i32)a->ctime > (i32)b->ctime)
        return 1;
    return 0;
}

bool fioIsFilesizeSupported(const attrib*) { return true; }

// ---- Access checks ----

int fioCheckFileAccess(FileSpec* spec, int mode)
{
    const char* name = fmGetFullName(spec);
    if (name == nullptr)
        return RC_NO_MEMORY;
    if (mode == FIO_ACCESS_WRITE) {
        struct stat st;
        // Follows a link, since a write through the name would reach the target.
        if (statObject(name, 1, &st) != 0)
            return errno == EACCES ? RC_ACCESS_DENIED : RC_NOT_FOUND;
        // Only the owner's write bit is examined, not whether this user may write. On success the
        // spec also records that a target exists and how large it is.
        if (st.st_mode & S_IWUSR) {
            spec->existingTarget = 1;
            spec->existingTargetSize = (u64)(i64)st.st_size;
            return RC_OK;
        }
        // Root could write despite the missing bit, so it gets a code of its own that the caller
        // can tell from a real refusal.
        return getuid() == 0 ? FIO_RC_READ_ONLY_ROOT : RC_ACCESS_DENIED;
    }
    // The mode goes to access() unchanged, so it must be a value that call understands. access()
    // follows links and checks the real user, not the effective one; a dangling link gives
    // RC_NOT_FOUND.
    if (access(name, mode) == 0)
        return RC_OK;
    return errno == EACCES ? RC_ACCESS_DENIED : RC_NOT_FOUND;
}

// ---- Putting attributes back ----

int FIOChgAttrib(FileSpec* spec, const attrib* a)
{
    if (a == nullptr)
        return 0;
    const char* name = fmGetFullName(spec);
    if (name == nullptr)
        return 0;
    // Owner comes before mode because a chown can clear the set-user-ID and set-group-ID bits,
    // which the chmod below then puts back. A failing step is traced and ends the call, leaving
    // the later attributes alone, yet the result is still 0.
    if (mayChown(a) && fchownat(AT_FDCWD, name, (uid_t)a->uid, (gid_t)a->gid, AT_SYMLINK_NOFOLLOW) != 0) {
        traceSetFailure(name, "chown", errno);
        return 0;
    }
    // A link keeps no mode of its own here. A name that is a link where the
    // block says otherwise fails the no-follow chmod, and the link's target is
    // never touched.
    if (!S_ISLNK(a->mode) && fchmodat(AT_FDCWD, name, (mode_t)(a->mode & 07777), AT_SYMLINK_NOFOLLOW) != 0) {
        traceSetFailure(name, "chmod", errno);
        return 0;
    }
    timespec times[2] = {atimeToSet(a), {(time_t)a->mtime, 0}};
    if (utimensat(AT_FDCWD, name, times, AT_SYMLINK_NOFOLLOW) != 0)
        traceSetFailure(name, "utime", errno);
    return 0;
}

// Works like FIOChgAttrib in the same order, but on an open descriptor, and reports the first
// failing step to the caller instead of only tracing it.
int fioChgAttribFd(int fd, const attrib* a)
{
    if (a == nullptr)
        return 0;
    if (mayChown(a) && fchown(fd, (uid_t)a->uid, (gid_t)a->gid) != 0)
        return TransErrno((u32)errno, "fchown");
    if (fchmod(fd, (mode_t)(a->mode & 07777)) != 0)
        return TransErrno((u32)errno, "fchmod");
    timespec times[2] = {atimeToSet(a), {(time_t)a->mtime, 0}};
    if (futimens(fd, times) != 0)
        return TransErrno((u32)errno, "futimens");
    return 0;
}

int FIOChgUtime(FileSpec* spec, const attrib* a)
{
    // A modification time of 0 is taken as no time at all, and the object keeps both of its times.
    if (a == nullptr || a->mtime == 0)
        return 0;
    const char* name = fmGetFullName(spec);
    if (name == nullptr)
        return 0;
    timespec times[2] = {atimeToSet(a), {(time_t)a->mtime, 0}};
    if (utimensat(AT_FDCWD, name, times, AT_SYMLINK_NOFOLLOW) != 0)
        traceSetFailure(name, "utime", errno);
    return 0;
}

int fioResetAttrib(FileSpec* spec)
{
    const char* name = fmGetFullName(spec);
    if (name == nullptr)
        return RC_NO_MEMORY;
    // Replaces the whole mode with read and write for the owner, so the group and others lose
    // their access and execute bits go too.
    if (fchmodat(AT_FDCWD, name, S_IRUSR | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0)
        return TransErrno((u32)errno, "fioResetAttrib:chmod");
    return 0;
}

// ---- Deleting and creating ----

int fioDelete(FileSpec* spec)
{
    const char* name = fmGetFullName(spec);
    if (name == nullptr)
        return RC_NO_MEMORY;
    if (Trace[TR_FILEOPS])
        trPrintf(TR_POS, "fioDelete: Deleting file '%s'\n", name);
    attrib a;
    // Read without following links, so a link to a directory is not mistaken for the directory,
    // and the unlink below removes the link itself. A failure here, even one in reading the access
    // list, stops the deletion.
    int rc = fioGetAttrib(spec, &a, 0);
    if (rc != RC_OK)
        return rc;
    // A directory is left in place with result 0, so a 0 from this function does not prove that
    // the name is gone.
    if (kindOf(a.type) == ATTRIB_TYPE_DIR) {
        if (Trace[TR_FILEOPS])
            trPrintf(TR_POS, "fioDelete: Tried to delete a directory '%s'.\n", name);
        return 0;
    }
    if (unlink(name) != 0)
        return TransErrno((u32)errno, "unlink");
    return 0;
}

int fioMakeDirectory(const char* path)
{
    if (Trace[TR_ENTER])
        trPrintf(TR_POS, "fioMakeDirectory(%s): Entry.\n", path);
    // The process umask reduces 0777. A directory that already exists is a failure here, so
    // callers must establish first that it is missing.
    if (mkdir(path, 0777) != 0)
        return TransErrno((u32)errno, "fioMakeDirectory:mkdir");
    return 0;
}

// Climbs from the full path until a level can be read, then walks down again creating what is
// missing. For "/home/a/b/c" in file space "/home" with only "/home/a" present, it probes the full
// path, "/home/a/b" and "/home/a", then makes "/home/a/b" and "/home/a/b/c".
int fioMkDirPath(FileSpec* spec, char* failedPath)
{
    const size_t outSize = FIO_MKDIR_PATH_MAX + 1;
    const char* full = fmGetFullPath(spec);
    if (full == nullptr)
        return RC_NO_MEMORY;
    if (Trace[TR_FILEOPS])
        trNlsPrintf(TR_POS, MSG_MKDIR_PATH, full);
    if (spec->fnIsRoot)
        return 0;
    size_t len = std::strlen(full);
    if (len > FIO_MKDIR_PATH_MAX) {
        copyOut(failedPath, outSize, full);
        return FIO_RC_PATH_TOO_LONG;
    }
    NlsInfoObject* nls = nlsInfo();
    // A file space that is just the delimiter counts as length 0, because its one character is
    // also the first of the path that follows: "/a/b" must be passed on whole.
    size_t fsLen = nls->StrCmp(spec->fs, spec->dirDelimiterStr) == 0 ? 0 : std::strlen(spec->fs);
    // The work buffer keeps a second zero after the path, so the end of the
    // full path stays known while levels are cut off.
    char buf[FIO_MKDIR_PATH_MAX + 2];
    std::memcpy(buf, full, len);
    buf[len] = '\0';
    buf[len + 1] = '\0';

    FileSpec* level = fmNewFileSpec(spec->fs, spec->hl, "");
    if (level == nullptr)
        return RC_NO_MEMORY;
    // The probe spec takes over delimiters, name space and mount data, so that its names are built
    // and classified as those of spec are. It belongs to this function, and every exit until the
    // climb is over has to delete it.
    level->connection = spec->connection;
    level->nameSpace = spec->nameSpace;
    level->dirDelimiter = spec->dirDelimiter;
    std::memcpy(level->dirDelimiterStr, spec->dirDelimiterStr, sizeof level->dirDelimiterStr);
    std::memcpy(level->volDelimiter, spec->volDelimiter, sizeof level->volDelimiter);
    level->srvDelimiter = spec->srvDelimiter;
    std::memcpy(level->srvDelimiterStr, spec->srvDelimiterStr, sizeof level->srvDelimiterStr);
    level->driveLetter = spec->driveLetter;
    level->tsaType = spec->tsaType;
    level->fsIsUncName = spec->fsIsUncName;
    level->fsIsLocal = spec->fsIsLocal;
    level->isDestination = spec->isDestination;
    level->corrEntry = spec->corrEntry;
    level->mountEntries = spec->mountEntries;
    if (fmSetVolume(level, spec->volume) != 0 || fmSetNTWServer(level, spec->serverName) != 0) {
        fmDeleteFileSpec(level);
        return RC_NO_MEMORY;
    }
    const optionBlock* opt = optGetThreadOptionP();
    int follow = (opt != nullptr && opt->followsym == OPT_FOLLOWSYM_YES) ? 1 : 0;

    attrib a;
    int rc = fioGetAttrib(level, &a, follow);
    // A refused level is climbed past like a missing one, because a level above it may still be
    // readable.
    while (rc == RC_NOT_FOUND || rc == FIO_RC_PATH_NOT_FOUND || rc == RC_ACCESS_DENIED) {
        char* cut = std::strrchr(buf, spec->dirDelimiter);
        if (cut == nullptr) {
            fmDeleteFileSpec(level);
            return FIO_RC_NO_DELIMITER;
        }
        *cut = '\0';
        // With a file space of length 5, a cut at index 5 leaves just "/home". The climb ends
        // there without probing it, and rc keeps the code of the level below.
        if ((size_t)(cut - buf) <= fsLen)
            break; // the file space itself is taken to exist
        if (fmSetPathName(level, buf + fsLen) != 0) {
            fmDeleteFileSpec(level);
            return RC_NO_MEMORY;
        }
        rc = fioGetAttrib(level, &a, follow);
    }
    fmDeleteFileSpec(level);
    // Missing codes can remain only from the break at the file space, and creation then starts
    // right below it. An access refusal that lasted up to there is returned.
    if (rc != RC_OK && rc != RC_NOT_FOUND && rc != FIO_RC_PATH_NOT_FOUND)
        return rc;
    // The block a describes the level in buf only when rc is RC_OK, so rc has to be tested first.
    if (rc == RC_OK && kindOf(a.type) != ATTRIB_TYPE_DIR) {
        copyOut(failedPath, outSize, buf);
        return FIO_RC_NOT_A_DIR;
    }
    // Putting a delimiter back over a zero uncovers the next level. From "/home/a" (length 7)
    // writing at index 7 gives "/home/a/b", then writing at index 9 gives "/home/a/b/c", whose
    // length 11 equals len and ends the loop. If the full path existed, the loop does not run.
    for (size_t pos = std::strlen(buf); pos < len; pos = std::strlen(buf)) {
        buf[pos] = spec->dirDelimiter;
        rc = fioMakeDirectory(buf);
        if (rc != RC_OK) {
            if (traceGeneralOr(TR_FILEOPS))
                trNlsPrintf(TR_POS, MSG_MKDIR_FAILED, rc, buf);
            copyOut(failedPath, outSize, buf);
            return rc == RC_ACCESS_DENIED ? FIO_RC_MKDIR_REFUSED : rc;
        }
    }
    return 0;
}

// Tries the path itself first and, on failure, builds the parent by recursion and tries once more.
// The string is cut at its last slash during the recursion and restored afterwards, so it must be
// writable. A path that already exists gives -1.
int fioBuildPath(char* path)
{
    if (path == nullptr || *path == '\0')
        return -1;
    if (mkdir(path, 0777) == 0)
        return 0;
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return -1;
    *slash = '\0';
    int rc = fioBuildPath(path);
    *slash = '/';
    if (rc != 0)
        return rc;
    return mkdir(path, 0777);
}

// Leaves out untouched when the path has no such prefix or the prefix cannot be resolved, and
// returns 0 then as well, so the caller must fill out beforehand. The slash after the prefix is
// kept: if "/:/" resolves to "/r", then "/:/x" becomes "/r/x".
int fioFileSpaceExpand(const char* path, char* out, size_t outSize)
{
    const char* prefixDir;
    size_t replaced;
    if (startsWith(path, "/.:")) {
        prefixDir = "/.:/";
        replaced = 3;
    } else if (startsWith(path, "/:/")) {
        prefixDir = "/:/";
        replaced = 2;
    } else {
        return 0;
    }
    // The real directory of the prefix, as the working directory would show
    // it after changing into it; the process's working directory is not
    // changed.
    char real[PATH_MAX];
    if (realpath(prefixDir, real) == nullptr)
        return 0;
    std::snprintf(out, outSize, "%s%s", real, path + replaced);
    return 0;
}

// Note the parameter order: b comes before a, and the result is that of a compared with b. A null
// name sorts after any real one, and two null names are equal.
int fioCmpObjectName(const void*, const char* b, const char* a, const void*, const void*, const void*, int caseMode)
{
    if (a != nullptr && b != nullptr)
        return caseMode == 1 ? nlsInfo()->StrCmp(a, b) : nlsInfo()->StriCmp(a, b);
    if (b == nullptr)
        return a != nullptr ? -1 : 0;
    return 1;
}

int fioMkRestorePath(FileSpec* spec, const attrib* a)
{
    // Only a clear "not found" leads to creation; an object that exists or cannot be reached
    // leaves the path alone.
    if (fioCheckFileAccess(spec, FIO_ACCESS_EXISTS) != RC_NOT_FOUND)
        return 0;
    if (a == nullptr || kindOf(a->type) != ATTRIB_TYPE_DIR)
        return fioMkDirPath(spec, nullptr);
    // For a directory its own name has to be created too. The last name is appended to the
    // high-level part of a copy, so "/a" and "/d" become the path "/a/d", and the caller's spec
    // stays unchanged.
    FileSpec* dir = fmFileSpecDup(spec);
    if (dir == nullptr)
        return RC_NO_MEMORY;
    int rc = fmConCat(dir, spec->ll, FM_PART_HL);
    if (rc == 0)
        rc = fmSetFileName(dir, "");
    if (rc == 0)
        rc = fioMkDirPath(dir, nullptr);
    fmDeleteFileSpec(dir);
    return rc;
}

int fioIsSymlinkToNowhere(const char* name)
{
    struct stat st;
    // A link to nowhere fails when followed but can be read itself. A link that loops also gives
    // 1, while a name that does not exist at all fails both calls and gives 0.
    if (statObject(name, 1, &st) == 0)
        return 0;
    return statObject(name, 0, &st) == 0 ? 1 : 0;
}

// ---- Platform hooks ----

int fioPathCase() { return 0; }
u32 fioGetNameSpace() { return FM_NS_LOCAL; }
// Points to a constant string, which the caller must neither change nor free.
const char* fioGetAltName() { return ""; }
int fioDfsIsPathMountPoint(const char*) { return 0; }

// Every name counts as resident here; the file is not looked at, so a 1 does not show that it
// exists.
int smIsFileResident(const char* name)
{
    if (Trace[TR_FILEOPS])
        trPrintf(TR_POS, "smIsFileResident for %s: %d\n", name, 1);
    return 1;
}
