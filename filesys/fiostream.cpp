// Object data stream: the stream's writer (fioRead) and reader (fioWrite)
// over the block mechanisms of sdbVector, the handle-level open of the
// object, the file-data mechanism with sparse writing, and the open-file
// registry.
#include "filesys/fiostream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "filesys/fiomutex.h"
#include "filesys/fmfspec.h"
#include "runtime/bvtmem.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/psmutex.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "unixware/pserrno.h"

namespace {

// Catalog messages of this module.
constexpr int MSG_READ_BAD_HANDLE = 20524;
constexpr int MSG_READ_FAILED = 20525;       // name, code
constexpr int MSG_WRITE_BAD_HANDLE = 20526;
constexpr int MSG_BAD_VERSION = 20527;       // name, version (error log)
constexpr int MSG_CLOSE_MECH_FAILED = 20528; // block type, name, code
constexpr int MSG_WRITE_FAILED = 20529;      // block type, name, code
constexpr int MSG_GOTO_BAD_HANDLE = 20530;
constexpr int MSG_GOTO_START = 20531;        // name
constexpr int MSG_CLOSE_BAD_HANDLE = 20532;

// An existing target below this size may be overwritten in place.
constexpr u64 IN_PLACE_LIMIT = 1000000;
// Files are created with this mode; the final one follows their data.
constexpr mode_t CREATE_MODE = S_IRUSR | S_IWUSR;
// Cleared from an existing target before its data is replaced (HlOpen) and put back with the final
// mode when the stream closes; SPECIAL_BITS adds the sticky bit, which may stay set while the data
// is written.
constexpr mode_t SET_ID_BITS = S_ISUID | S_ISGID;
constexpr mode_t SPECIAL_BITS = S_ISUID | S_ISGID | S_ISVTX;

// Both counters number handles for the trace lines; nothing in this code looks a handle up by its
// number, so a wrap to 0 changes no result.
u32 nextHLSeqNum = 0;
u32 nextSeqNum = 0;

bool traceOn(int a, int b) { return Trace[a] || Trace[b]; }

// Accepts null and gives 0 for it, which fioOpenFd relies on: it asks for the kind before it has
// checked the block pointer.
u16 kindOf(const attrib* a) { return a ? (u16)(a->type & ATTRIB_TYPE_KIND_MASK) : 0; }

// Regular file or special file: the objects that have a file-data row.
bool isFileKind(u16 kind) { return kind == ATTRIB_TYPE_FILE || kind == ATTRIB_TYPE_SPECIAL; }

// Gate of fioOpen and HlOpen. FIO_MODE_REPLACE_RO passes here, but both functions turn it into
// FIO_MODE_REPLACE before a handle is filled, so no handle carries it and the other mode tests
// need not list it.
bool validMode(u16 mode)
{
    switch (mode) {
    case FIO_MODE_READ:
    case FIO_MODE_REPLACE:
    case FIO_MODE_CREATE:
    case FIO_MODE_READ_LOCKED:
    case FIO_MODE_READ_MFS:
    case FIO_MODE_WRITE_MFS:
    case FIO_MODE_REPLACE_RO:
    case FIO_MODE_READ_DM:
    case FIO_MODE_WRITE_DM:
        return true;
    default:
        return false;
    }
}

bool isStreamWriteMode(u16 mode)
{
    return mode == FIO_MODE_REPLACE || mode == FIO_MODE_CREATE || mode == FIO_MODE_WRITE_MFS ||
           mode == FIO_MODE_WRITE_DM;
}

// The modes in which a restored object gets its final attributes.
bool isRestoreMode(u16 mode) { return mode == FIO_MODE_REPLACE || mode == FIO_MODE_CREATE; }

// Without an option block the answer is 0, and fioOpen refuses the two MFS modes for a value of 0
// or less, so 0 works as "no device". The descriptor belongs to the options, not to the stream.
i32 mfsDevFd()
{
    const optionBlock* opt = optGetThreadOptionP();
    return opt ? opt->mfsDevFd : 0;
}

bool sparseWanted()
{
    const optionBlock* opt = optGetThreadOptionP();
    return opt != nullptr && opt->doSparseFile == 1;
}

void putBE32(u8* p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// Each byte is widened to u32 before the shift: a u8 would be promoted to a signed int, and a
// first byte of 0x80 or more shifted by 24 would run into the sign bit. The bytes 00 00 01 02 give
// 258.
u32 getBE32(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | (u32)p[3]; }

const char* sizeText(u64 v, char* buf, size_t size) { return I64toCh(v, buf, size, 10); }

// ---- The open-file registry ----

struct RegEntry {
    std::string name;
    // An entry belongs to a thread. The same thread may register a name several times, each open
    // adding an entry and each close taking one away.
    psThread_t owner;
};
// Tested only when a name is about to be entered. Leaving goes by HL_FLAG_REGISTERED on the
// handle, so switching the registry off while files are open does not strand their entries.
bool gRegistryActive = false;
// Made at the first registration, under fioMutex, and kept from then on; every access to it goes
// through that mutex.
std::vector<RegEntry>* gRegistry = nullptr;

bool registryMode(u16 mode)
{
    return mode == FIO_MODE_REPLACE || mode == FIO_MODE_CREATE || mode == FIO_MODE_READ_LOCKED;
}

// 0 and the name registered, or RC_ACCESS_DENIED when another thread has it.
int registryEnter(const char* name)
{
    // The search and the insertion happen under one hold of the mutex. Were it released between
    // them, two threads could both find the name free and both enter it.
    psMutexLock(&fioMutex);
    if (gRegistry == nullptr)
        gRegistry = new std::vector<RegEntry>();
    psThread_t self = psThreadSelf();
    for (const RegEntry& e : *gRegistry) {
        // Names are compared as text, so two different spellings of one file count as two files.
        // An entry of the calling thread itself is no conflict.
        if (e.name == name && !psThreadEqual(e.owner, self)) {
            psMutexUnlock(&fioMutex);
            if (Trace[TR_FILEOPS])
                trPrintf(TR_POS, "HlOpen: file %s locked by another thread.\n", name);
            return RC_ACCESS_DENIED;
        }
    }
    gRegistry->push_back(RegEntry{name, self});
    psMutexUnlock(&fioMutex);
    return RC_OK;
}

// Takes out the entry that matches both the name and the calling thread, so the close has to run
// on the thread that did the open. A name without such an entry is ignored.
void registryLeave(const char* name)
{
    psMutexLock(&fioMutex);
    if (gRegistry != nullptr) {
        psThread_t self = psThreadSelf();
        for (auto it = gRegistry->begin(); it != gRegistry->end(); ++it) {
            if (it->name == name && psThreadEqual(it->owner, self)) {
                // One entry per close: a thread that has the name open twice keeps its other
                // entry. Erasing invalidates the iterator, so the loop must end here.
                gRegistry->erase(it);
                break;
            }
        }
    }
    psMutexUnlock(&fioMutex);
}

// ---- Handle checks ----

HlHandle* checkedHl(HlHandle* hl) { return (hl != nullptr && hl->magic == HL_HANDLE_MAGIC) ? hl : nullptr; }

FileHandle* checkedFile(void* handle)
{
    FileHandle* f = static_cast<FileHandle*>(handle);
    return (f != nullptr && f->magic == FILE_HANDLE_MAGIC) ? f : nullptr;
}

bool validFio(const FioHandle* h) { return h != nullptr && h->magic == FIO_HANDLE_MAGIC; }

// Null here means "size and flags unknown". The file-data functions then take the size as 0, look
// for no holes and write without sparse handling.
const attrib* hlAttr(const HlHandle* hl) { return (hl->flags & HL_FLAG_NO_ATTRIB) ? nullptr : &hl->attr; }

// ---- Final attributes of a restored object ----

timespec atimeToSet(const attrib* a)
{
    // Starts as zero seconds and nanoseconds. For an old-format block the nanosecond field becomes
    // UTIME_NOW, which makes the kernel set the current time and ignore the seconds; otherwise the
    // block's access time goes in as whole seconds.
    timespec t{};
    if (a->flags & ATTRIB_FLAG_OLD_FORMAT)
        t.tv_nsec = UTIME_NOW;
    else
        t.tv_sec = (time_t)a->atime;
    return t;
}

// Root may give the object to anyone; another user passes only when the block names that user as
// owner, where the call can at most change the group. Otherwise the object stays with the user who
// made it and the chown is not tried.
bool mayChown(const attrib* a)
{
    uid_t euid = geteuid();
    return euid == 0 || euid == (uid_t)a->uid;
}

// Prints errno as it stands, so it has to come straight after the call that failed, before
// anything else can change it.
void traceSetFailure(const char* name, const char* call)
{
    if (traceOn(TR_GENERAL, TR_FILEOPS))
        trPrintf(TR_POS, "FileClose: %s failed for %s, errno = %d\n", call, name, errno);
}

// Owner, mode and times once the data is complete (a directory: once its
// list is set), on the descriptor when there is one, else by name without
// following a link (a special file). The owner goes first (a change of owner
// clears set-id bits), then the mode, then the times. With a list written,
// the list already carries owner and permission bits (the group bits of the
// mode are the list's mask: a chmod would rewrite it); only the set-id and
// sticky bits, which a list cannot hold, are added. Without one, a list the
// object inherited when it was made goes before the mode is set. Failures
// are traced only.
void setFinalAttributes(HlHandle* hl)
{
    const attrib* a = &hl->attr;
    const char* name = hl->name;
    bool listWritten = (hl->flags & HL_FLAG_ACL_WRITTEN) != 0;
    struct stat st;
    if (hl->fd >= 0) {
        if (!listWritten) {
            // Removed before the chmod below, because with an access control list in place the
            // group bits of the mode would set the list's mask instead of the group's own
            // permission.
            if (fioClearAclFd(hl->fd) != RC_OK)
                traceSetFailure(name, "ACL_SET");
            if (mayChown(a) && fchown(hl->fd, (uid_t)a->uid, (gid_t)a->gid) != 0)
                traceSetFailure(name, "chown");
            if (fchmod(hl->fd, (mode_t)a->mode & 07777) != 0)
                traceSetFailure(name, "chmod");
        } else if (((mode_t)a->mode & SPECIAL_BITS) != 0 && fstat(hl->fd, &st) == 0) {
            // The current permission bits are read back and kept. With 0640 on the file and 06755
            // in the block, the call sets 0640 | 06000 = 06640, so the permissions that came from
            // the list survive.
            if (fchmod(hl->fd, (st.st_mode & 0777) | ((mode_t)a->mode & SPECIAL_BITS)) != 0)
                traceSetFailure(name, "chmod");
        }
        // The times go last, and FileClose has already cut the file to its length: a later write
        // or truncation would replace the restored modification time with the current one. A
        // failure of an earlier step does not keep this one from running.
        timespec times[2] = {atimeToSet(a), {(time_t)a->mtime, 0}};
        if (futimens(hl->fd, times) != 0)
            traceSetFailure(name, "utime");
        return;
    }
    if (!listWritten) {
        if (mayChown(a) && fchownat(AT_FDCWD, name, (uid_t)a->uid, (gid_t)a->gid, AT_SYMLINK_NOFOLLOW) != 0)
            traceSetFailure(name, "chown");
        if (fchmodat(AT_FDCWD, name, (mode_t)a->mode & 07777, AT_SYMLINK_NOFOLLOW) != 0)
            traceSetFailure(name, "chmod");
    } else if (((mode_t)a->mode & SPECIAL_BITS) != 0 && fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               !S_ISLNK(st.st_mode)) {
        if (fchmodat(AT_FDCWD, name, (st.st_mode & 0777) | ((mode_t)a->mode & SPECIAL_BITS),
                     AT_SYMLINK_NOFOLLOW) != 0)
            traceSetFailure(name, "chmod");
    }
    timespec times[2] = {atimeToSet(a), {(time_t)a->mtime, 0}};
    if (utimensat(AT_FDCWD, name, times, AT_SYMLINK_NOFOLLOW) != 0)
        traceSetFailure(name, "utime");
}

// ---- Low-level transfers ----

// Writes all n bytes; *done (when given) gets the bytes written, also when
// a write fails part way (a retry goes on from there).
int writeAll(int fd, const u8* p, size_t n, size_t* done = nullptr)
{
    // Set before the first write, so a caller reads a valid count even when that write fails.
    if (done)
        *done = 0;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            // A call interrupted before it wrote anything is repeated with the same pointer and
            // count. Other errors end the loop, and a code that says no more than "system error"
            // is narrowed to the write I/O code.
            if (errno == EINTR)
                continue;
            int rc = TransErrno((u32)errno, "write");
            return rc == PS_RC_SYSTEM_ERROR ? FIO_RC_WRITE_IO_ERROR : rc;
        }
        // A write that takes 0 bytes without an error would make this loop run for ever, so it
        // counts as an I/O error.
        if (w == 0)
            return FIO_RC_WRITE_IO_ERROR;
        p += w;
        n -= (size_t)w;
        if (done)
            *done += (size_t)w;
    }
    return RC_OK;
}

// Moving the offset past the end does not lengthen the file; the length follows with the next
// write behind the gap or with the ftruncate in FileClose, which is why writeSparse records a
// pending hole.
int seekBy(int fd, off_t n)
{
    if (lseek(fd, n, SEEK_CUR) < 0)
        return TransErrno((u32)errno, "lseek");
    return RC_OK;
}

// Compares eight bytes at a time and then the rest singly: 19 bytes take two words and three
// bytes. An empty range counts as zero, and IsItSparse rejects length 0 before it comes here.
bool allZero(const u8* p, u32 n)
{
    while (n >= 8) {
        u64 w;
        // Copied into a word instead of read through a cast pointer, since p can have any
        // alignment inside the caller's buffer.
        std::memcpy(&w, p, 8);
        if (w != 0)
            return false;
        p += 8;
        n -= 8;
    }
    while (n > 0) {
        if (*p++ != 0)
            return false;
        n--;
    }
    return true;
}

} // namespace

// ---- The mechanism table ----

const SdbVectorRow sdbVector[SDB_VECTOR_ROWS] = {
    {SDB_TYPE_ACL, SDB_APPLIES_ALL, SDB_KIND_BUFFERED, SDB_KIND_BUFFERED, ACLOpen, ACLClose, ACLRead, ACLWrite},
    {SDB_TYPE_FILE_DATA, SDB_APPLIES_FILES, SDB_KIND_STREAMED, SDB_KIND_STREAMED, FileOpen, FileClose, FileRead,
     FileWrite},
    {SDB_TYPE_EOF, SDB_APPLIES_ALL, SDB_KIND_END, SDB_KIND_END, nullptr, nullptr, nullptr, nullptr},
    {SDB_TYPE_TERMINATOR, SDB_APPLIES_ALL, SDB_KIND_SKIP, SDB_KIND_SKIP, nullptr, nullptr, nullptr, nullptr},
};

// An unknown type ends at the terminator row, so the result is a valid index in each case. That
// row is of the skip kind: fioWrite takes the bytes of such a block and writes none of them, and
// the stream goes on with the next block.
int SearchVector(u32 sdbType)
{
    int i = 0;
    for (; sdbVector[i].sdbType != SDB_TYPE_TERMINATOR; i++)
        if (sdbVector[i].sdbType == sdbType)
            return i;
    return i;
}

// ---- Data-management hooks ----

int bvtFileOpen(void*, int, void** devHandle)
{
    *devHandle = nullptr;
    // Success with no device handle. The callers treat -1 as failure and then read errno, so an
    // implementation has to set errno before it answers -1.
    return 0;
}

int bvtFileRead(void*, int, u8*, u32, u32* bytesRead)
{
    *bytesRead = 0;
    // Success with 0 bytes. fioRead takes a streamed read of 0 bytes as the end of the data and
    // closes the row, so this answer ends the block instead of looping.
    return 0;
}

int bvtFileWrite(void*, int, const u8*, u32, int, u32* written)
{
    *written = 0;
    return 0;
}

int bvtFileClose(void*, int) { return 0; }

// ---- The open-file registry ----

void fioSetRegistryActive(int on) { gRegistryActive = on != 0; }

// ---- The handle-level open ----

int HlGetView(HlHandle* hl, fioHlView* out)
{
    // Name and attribute pointers in the view point into the handle and are valid until HlClose.
    if (checkedHl(hl) == nullptr)
        return RC_BAD_HANDLE;
    out->name = hl->name;
    out->openMode = hl->openMode;
    out->attr = hlAttr(hl);
    out->fd = hl->fd;
    // A pointer, not a copy: a flag set through the view lands in the handle itself, where
    // setFinalAttributes tests HL_FLAG_ACL_WRITTEN to decide whether the mode may be written over.
    out->flags = &hl->flags;
    return RC_OK;
}

// Chooses the open flags from mode, kind and target, registers the name, opens or creates the
// object and then builds the handle. On a failure *out stays null, a descriptor opened here is
// closed and the name leaves the registry. existingSize may be null.
int HlOpen(FileSpec* spec, const attrib* a, u16 mode, void* hookValue, u64* existingSize, HlHandle** out)
{
    *out = nullptr;
    if (!validMode(mode))
        return RC_INVALID_PARM;
    if (mode == FIO_MODE_REPLACE_RO)
        mode = FIO_MODE_REPLACE;
    // The list mechanism reads its handle-level open through this view.
    fioSetHlViewProvider(HlGetView);
    const char* name = fmGetFullName(spec);
    if (name == nullptr)
        return RC_NO_MEMORY;
    bool reading = fioIsReadMode(mode) != 0;
    if (a == nullptr) {
        if (Trace[TR_FILEOPS])
            trPrintf(TR_POS, "HlOpen: Received a NULL attrib pointer\n");
        return RC_INVALID_PARM;
    }
    u16 kind = kindOf(a);
    // Refused for a restore before the registry or the target is touched. A socket of the special
    // kind is refused for reading further down as well.
    if (!reading && S_ISSOCK((mode_t)a->mode))
        return FIO_RC_SOCKET_FILE; // a socket cannot be made
    // For a read this is the size in the attribute block; for a write it is the size recorded in
    // the spec for the target being replaced, or 0 without a target.
    u64 existing = reading ? a->size : (spec->existingTarget ? spec->existingTargetSize : 0);
    if (existingSize != nullptr)
        *existingSize = existing;

    // What open(2) gets. Writes never follow a link at the end of the name
    // and never wait for a pipe; a file is created with CREATE_MODE.
    constexpr int WRITE_EXTRA = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    u32 hlFlags = 0;
    bool replaceName = false; // a link or non-file at the name of a regular file goes first
    if (mode == FIO_MODE_REPLACE && kind == ATTRIB_TYPE_FILE) {
        struct stat st;
        // lstat looks at the name itself, so a symbolic link is seen as a link. A link, pipe or
        // device is unlinked later; a directory is left alone and the open for writing then fails
        // on it.
        if (lstat(name, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            replaceName = true;
            existing = 0;
            // O_EXCL makes the open fail if something takes the name again between the unlink and
            // the open.
            flags = O_WRONLY | O_CREAT | O_EXCL | WRITE_EXTRA;
        } else if (!spec->existingTarget || (a->flags & ATTRIB_FLAG_SPARSE)) {
            // With no recorded target, or with sparse data, the file starts empty. Old content
            // left in place would otherwise show through the pieces that sparse writing skips.
            flags = O_WRONLY | O_CREAT | O_TRUNC | WRITE_EXTRA;
        } else if (a->size >= existing && existing < IN_PLACE_LIMIT && smIsFileResident(name)) {
            // O_CREAT only guards against the file vanishing since the check.
            flags = O_WRONLY | O_CREAT | WRITE_EXTRA;
            // Reached when the new data is at least as long as the old and the old file is below
            // the limit: 400000 old bytes and 500000 new ones are overwritten in place, 500000 old
            // and 400000 new are truncated first. The stream may still bring less than the block's
            // size, so FileClose compares the real count.
            hlFlags |= HL_FLAG_IN_PLACE;
        } else {
            flags = O_WRONLY | O_CREAT | O_TRUNC | WRITE_EXTRA;
        }
    } else if (mode == FIO_MODE_REPLACE) {
        flags = O_WRONLY | O_CREAT | O_TRUNC | WRITE_EXTRA;
    } else if (mode == FIO_MODE_CREATE) {
        // An existing name makes the open fail, which also covers a file that appears after
        // fioOpen's own existence check.
        flags = O_WRONLY | O_CREAT | O_EXCL | WRITE_EXTRA;
    } else if (mode == FIO_MODE_WRITE_MFS || mode == FIO_MODE_WRITE_DM) {
        // Recorded in the handle but not used for an open: in these modes the descriptor comes
        // from the thread's options.
        flags = O_WRONLY;
    }
    if (Trace[TR_FILEOPS]) {
        trPrintf(TR_POS, "HlOpen: Opening %s for %s...\n", name, reading ? "reading" : "writing");
        if (!reading)
            trPrintf(TR_POS, "HlOpen: File will%s be truncated.\n", (hlFlags & HL_FLAG_IN_PLACE) ? " not" : "");
    }

    bool registered = false;
    // Registered before anything is unlinked, created or truncated, so a second thread is turned
    // away while the file is still untouched.
    if (gRegistryActive && registryMode(mode)) {
        int rc = registryEnter(name);
        if (rc != RC_OK)
            return rc;
        registered = true;
    }
    // Every error return from here on goes through this function, or the name would stay
    // registered with no handle to release it and other threads would be refused from then on.
    auto fail = [&](int rc) {
        if (registered)
            registryLeave(name);
        return rc;
    };

    int fd = -1;
    u32 special = 0;
    void* devHandle = nullptr;
    // A special object is not opened in any mode, so its handle keeps fd at -1. For a restore it
    // is created here and its attributes are later set by name.
    if (kind == ATTRIB_TYPE_SPECIAL) {
        special = 1;
        if (S_ISSOCK((mode_t)a->mode))
            return fail(FIO_RC_SOCKET_FILE);
        // Making a node fails when the name exists, so the old object goes first. A name that is
        // already gone is what is wanted, hence no error for ENOENT.
        if (mode == FIO_MODE_REPLACE && unlink(name) != 0 && errno != ENOENT)
            return fail(TransErrno((u32)errno, "unlink"));
        if (mode == FIO_MODE_REPLACE || mode == FIO_MODE_CREATE) {
            // Created owner-only; the final mode follows at the close.
            attrib made = *a;
            // Clears the twelve permission and special bits and keeps the type bits, which tell
            // what to make: a pipe with mode 0644 is created as a pipe with 0600.
            made.mode = (a->mode & ~07777u) | CREATE_MODE;
            int rc = psMakeSpecialFile(name, &made);
            if (rc != RC_OK)
                return fail(rc);
        }
    } else if (kind == ATTRIB_TYPE_DIR && (mode == FIO_MODE_REPLACE || mode == FIO_MODE_CREATE)) {
        // Directories are not opened for a restore.
    } else if (mode == FIO_MODE_READ_MFS || mode == FIO_MODE_WRITE_MFS) {
        // A borrowed descriptor. HlClose and the out-of-memory path below leave it open, because
        // its owner goes on using it.
        fd = mfsDevFd();
        // The device is shared, so a read starts by going back to offset 0. A failed seek is
        // traced and the open continues.
        if (mode == FIO_MODE_READ_MFS && lseek(fd, 0, SEEK_SET) < 0 && traceOn(TR_SM, TR_SMVERBOSE))
            trPrintf(TR_POS, "HLOpen cannot seek(1): %s\n", std::strerror(errno));
    } else if (mode == FIO_MODE_READ_DM || mode == FIO_MODE_WRITE_DM) {
        fd = mfsDevFd();
        if (bvtFileOpen(hookValue, fd, &devHandle) == -1)
            return fail(TransErrno((u32)errno, "dmiFileOpen"));
    } else {
        if (replaceName && unlink(name) != 0 && errno != ENOENT)
            return fail(TransErrno((u32)errno, "unlink"));
        fd = open(name, flags, CREATE_MODE);
        if (fd < 0)
            return fail(TransErrno((u32)errno, "open"));
        // A read lock over the whole file, since start and length are 0 and length 0 means up to
        // the end. F_SETLK does not wait: a conflicting write lock fails the open at once. It is
        // asked for just on file-system kind 0.
        if (mode == FIO_MODE_READ_LOCKED && a->fsKind == 0) {
            struct flock lk{};
            lk.l_type = F_RDLCK;
            lk.l_whence = SEEK_SET;
            if (fcntl(fd, F_SETLK, &lk) != 0) {
                // Saved first, because close may overwrite errno before it is translated.
                int err = errno;
                close(fd);
                return fail(TransErrno((u32)err, "fcntl"));
            }
        }
        if (!reading) {
            // The check is made on the descriptor, so it is about the very object that will be
            // written, whatever has happened to the name meanwhile. O_NONBLOCK above keeps the
            // open from hanging should that be a pipe.
            struct stat st;
            if (fstat(fd, &st) != 0) {
                int err = errno;
                close(fd);
                return fail(TransErrno((u32)err, "fstat"));
            }
            if (!S_ISREG(st.st_mode)) {
                // Something else took the name since it was looked at.
                close(fd);
                if (traceOn(TR_GENERAL, TR_FILEOPS))
                    trPrintf(TR_POS, "HlOpen: %s is not a regular file\n", name);
                return fail(RC_ACCESS_DENIED);
            }
            // An old version's set-id bits must not stay live while its
            // data is replaced.
            if ((st.st_mode & SET_ID_BITS) != 0 && fchmod(fd, st.st_mode & 01777 & ~SET_ID_BITS) != 0) {
                int err = errno;
                close(fd);
                return fail(TransErrno((u32)err, "fchmod"));
            }
        }
    }

    size_t nameLen = std::strlen(name);
    // Handle and name share one allocation, the name directly behind the structure, so one free
    // releases both and the name lives as long as the handle.
    HlHandle* hl = static_cast<HlHandle*>(BVT_CALLOC(1, (long)(sizeof(HlHandle) + nameLen + 1)));
    if (hl == nullptr) {
        // The four device modes are left out because their descriptor was not opened here.
        if (fd >= 0 && mode != FIO_MODE_READ_MFS && mode != FIO_MODE_WRITE_MFS && mode != FIO_MODE_READ_DM &&
            mode != FIO_MODE_WRITE_DM)
            close(fd);
        return fail(RC_NO_MEMORY);
    }
    hl->magic = HL_HANDLE_MAGIC;
    hl->seqNum = nextHLSeqNum++;
    hl->openMode = mode;
    hl->openFlags = flags;
    hl->existingSize = existing;
    // The block is copied, so the caller's may change or vanish after the open.
    hl->attr = *a;
    hl->flags = hlFlags | (registered ? HL_FLAG_REGISTERED : 0);
    hl->special = special;
    hl->fd = fd;
    hl->devHandle = devHandle;
    hl->hookValue = hookValue;
    hl->name = reinterpret_cast<char*>(hl + 1);
    std::memcpy(hl->name, name, nameLen + 1);
    if (Trace[TR_FILEOPS])
        trPrintf(TR_POS, "HlOpen:    file successfully opened: seqNum = %ld\n", (long)hl->seqNum);
    *out = hl;
    return RC_OK;
}

// Releases the handle whatever the code says: after a failed close the pointer must not be used or
// closed again.
int HlClose(HlHandle* hl)
{
    if (checkedHl(hl) == nullptr)
        return RC_BAD_HANDLE;
    if (Trace[TR_FILEOPS])
        trPrintf(TR_POS, "HlClose: Closing seqNum = %ld\n", (long)hl->seqNum);
    // Errors are kept instead of returned at once, since the registry entry and the memory have to
    // be released in either case.
    int rc = RC_OK;
    u16 mode = hl->openMode;
    if (mode == FIO_MODE_READ_DM || mode == FIO_MODE_WRITE_DM) {
        if (bvtFileClose(hl->devHandle, hl->fd) == -1)
            rc = TransErrno((u32)errno, "dmiFileClose");
    } else if (mode != FIO_MODE_READ_MFS && mode != FIO_MODE_WRITE_MFS && hl->fd >= 0 && !hl->special) {
        if (close(hl->fd) != 0)
            rc = TransErrno((u32)errno, "close");
    }
    // Left after the descriptor is closed, so that another thread cannot enter the name while this
    // one still holds the file.
    if (hl->flags & HL_FLAG_REGISTERED)
        registryLeave(hl->name);
    hl->magic = FIO_HANDLE_CLOSED;
    BVT_FREE(hl);
    return rc;
}

// ---- The file-data mechanism ----

int FileOpen(FileSpec*, const attrib*, u16 mode, u64* length, void** handle, HlHandle* hl)
{
    *handle = nullptr;
    if (checkedHl(hl) == nullptr)
        return RC_BAD_HANDLE;
    bool reading = fioIsReadMode(mode) != 0;
    if (reading) {
        const attrib* a = hlAttr(hl);
        u64 size = a ? a->size : 0;
        // A read reports its size even when it is 0. In that case no handle is made and fioRead
        // passes over the row without a header, so an empty file produces no file-data block;
        // fioClose on the restoring side makes up for that with MakeEmptyFile.
        if (length != nullptr)
            *length = size;
        if (size == 0)
            return RC_OK;
    }
    FileHandle* f = static_cast<FileHandle*>(BVT_CALLOC(1, (long)sizeof(FileHandle)));
    if (f == nullptr)
        return RC_NO_MEMORY;
    f->magic = FILE_HANDLE_MAGIC;
    f->seqNum = nextSeqNum++;
    // Size of the aligned pieces writeSparse tests for zeros; it is used as a divisor there and so
    // must not be 0.
    f->holeGranularity = FIO_HOLE_GRANULARITY;
    f->hl = hl;
    if (hl->special) {
        // Devices and pipes carry no data: their bytes are taken unwritten.
        f->specialHandle = psSpecialOpen();
        if (f->specialHandle == nullptr) {
            BVT_FREE(f);
            return RC_NO_MEMORY;
        }
        f->flags |= FILE_FLAG_SPECIAL;
    }
    if (Trace[TR_FILEOPS]) {
        trPrintf(TR_POS, "FileOpen: Opening %s for %s...\n", hl->name, reading ? "reading" : "writing");
        trPrintf(TR_POS, "FileOpen:    file successfully opened: seqNum = %ld\n", (long)f->seqNum);
    }
    *handle = f;
    return RC_OK;
}

namespace {

// Bytes of a hole at the descriptor's offset of a sparse file, at most
// length, the offset moved past them: the caller delivers them as zeros
// without reading them through the page cache. 0 at data, for a file
// without the sparse flag, or where the file system cannot say.
u32 holeAhead(FileHandle* f, u32 length)
{
    HlHandle* hl = f->hl;
    const attrib* a = hlAttr(hl);
    if (a == nullptr || !(a->flags & ATTRIB_FLAG_SPARSE) || (f->flags & FILE_FLAG_NO_HOLE_SEEK))
        return 0;
    off_t cur = lseek(hl->fd, 0, SEEK_CUR);
    if (cur < 0) {
        // Remembered in the handle, so later reads do not try again. The data stays right without
        // this shortcut, because a plain read delivers the bytes of a hole as zeros.
        f->flags |= FILE_FLAG_NO_HOLE_SEEK;
        return 0;
    }
    // Finds the next data at or after cur and moves the offset there, which is why a seek below
    // puts it back to the place that matches what is returned.
    off_t data = lseek(hl->fd, cur, SEEK_DATA);
    off_t holeEnd;
    if (data >= 0) {
        holeEnd = data;
    } else if (errno == ENXIO) {
        // No data after cur: a hole up to the end of the file.
        struct stat st;
        if (fstat(hl->fd, &st) != 0)
            return 0;
        // At the end of the file this equals cur, the count becomes 0 and the plain read that
        // follows reports the end.
        holeEnd = st.st_size;
    } else {
        f->flags |= FILE_FLAG_NO_HOLE_SEEK;
        return 0;
    }
    // With cur at 4096, the next data at 12288 and length 4096, 8192 zeros lie ahead; they are cut
    // to 4096 and the offset is left at 8192. The next call finds the remaining 4096. At data the
    // count is 0 and the offset returns to cur.
    u64 zeros = holeEnd > cur ? (u64)(holeEnd - cur) : 0;
    if (zeros > length)
        zeros = length;
    if (lseek(hl->fd, cur + (off_t)zeros, SEEK_SET) < 0) {
        f->flags |= FILE_FLAG_NO_HOLE_SEEK;
        return 0;
    }
    return (u32)zeros;
}

} // namespace

int FileRead(void* handle, u8* buffer, u32 length, u32* bytesRead)
{
    *bytesRead = 0;
    // While this test setting is on, its value is returned before the handle is looked at, with 0
    // bytes reported.
    if (trTestVec[TST_RETURNRC].on)
        return (int)trTestVec[TST_RETURNRC].value;
    FileHandle* f = checkedFile(handle);
    if (f == nullptr || checkedHl(f->hl) == nullptr)
        return RC_BAD_HANDLE;
    HlHandle* hl = f->hl;
    // The mode is taken from the handle-level open, so a handle opened for writing cannot be read
    // even though both directions share one handle type.
    if (!fioIsReadMode(hl->openMode))
        return RC_ACCESS_DENIED;
    if (f->flags & FILE_FLAG_SPECIAL)
        return psSpecialRead(f->specialHandle, buffer, length, bytesRead);
    if (hl->openMode == FIO_MODE_READ_DM) {
        int rc = bvtFileRead(hl->devHandle, hl->fd, buffer, length, bytesRead);
        f->bytesTransferred += *bytesRead;
        return rc;
    }
    // Asked before every ordinary read. A call delivers either zeros of a hole or bytes from the
    // file, not both, so it may return less than length in the middle of a file; fioRead simply
    // calls again.
    u32 zeros = holeAhead(f, length);
    if (zeros > 0) {
        std::memset(buffer, 0, zeros);
        *bytesRead = zeros;
        f->bytesTransferred += zeros;
        return RC_OK;
    }
    ssize_t n;
    do
        n = read(hl->fd, buffer, length);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Kept apart from the general translation so that the caller can tell this case by its own
        // code.
        if (errno == ECONNABORTED) {
            if (traceOn(TR_GENERAL, TR_FILEOPS))
                trPrintf(TR_POS, "FileRead: Received file accessed ECONNABORTED: %s\n", hl->name);
            return FIO_RC_CONN_ABORTED;
        }
        int rc = TransErrno((u32)errno, "read");
        return rc == PS_RC_SYSTEM_ERROR ? FIO_RC_READ_IO_ERROR : rc;
    }
    *bytesRead = (u32)n;
    f->bytesTransferred += (u64)n;
    return RC_OK;
}

int IsItSparse(const u8* buffer, u32 offset, u32 length)
{
    if (!sparseWanted() || length == 0)
        return 0;
    // offset + length must lie inside the buffer; nothing here checks it. The first and last byte
    // are looked at before the whole piece, which settles most non-zero data without a scan.
    const u8* p = buffer + offset;
    if (p[0] != 0 || p[length - 1] != 0)
        return 0;
    return allZero(p, length) ? 1 : 0;
}

namespace {

// Punches out the old data of an in-place overwrite under a zero run
// [off, off + n) that sparse writing skips. 0, or 1 when the run must be
// written instead (the file system punches no holes).
int clearOldData(const FileHandle* f, u64 off, u64 n)
{
    const HlHandle* hl = f->hl;
    // Without an overwrite in place, or past the end of the old file, there is no old data under
    // the run and a seek leaves zeros by itself.
    if (!(hl->flags & HL_FLAG_IN_PLACE) || off >= hl->existingSize)
        return 0;
    // Limited to the old length. With 10000 old bytes and a zero run from 8192 to 16384, the range
    // 8192 to 10000 is punched; the rest was never written. KEEP_SIZE leaves the file length to
    // FileClose.
    u64 end = off + n < hl->existingSize ? off + n : hl->existingSize;
    if (fallocate(hl->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)off, (off_t)(end - off)) == 0)
        return 0;
    if (Trace[TR_FILEOPS])
        trPrintf(TR_POS, "FileWrite: no hole can be punched in %s (errno = %d): zeros are written\n", hl->name,
                 errno);
    return 1;
}

// Sparse writing: pieces aligned to the hole granularity; all-zero pieces
// are skipped with a seek, the others written. Neighbouring pieces of a kind
// go in one call.
int writeSparse(FileHandle* f, const u8* buffer, u32 length, u32* taken)
{
    *taken = 0;
    HlHandle* hl = f->hl;
    const u32 gran = f->holeGranularity;
    // Offset of the buffer's first byte within the object's data. FileWrite adds to
    // bytesTransferred after this function returns, so base stays fixed for the whole call.
    const u64 base = f->bytesTransferred;
    const bool dm = hl->openMode == FIO_MODE_WRITE_DM;
    // The current run of pieces of one kind: [runStart, runStart + runLength).
    u32 runStart = 0, runLength = 0;
    bool runIsZero = false;
    // Sends the collected run out and keeps *taken equal to the bytes settled so far, counted from
    // the start of the buffer. After an error FileWrite can report that count, and a retry
    // continues at the right byte.
    auto flush = [&]() -> int {
        if (runLength == 0)
            return RC_OK;
        int rc;
        bool zero = runIsZero;
        // When the old data cannot be punched out, the run is treated as data from here on:
        // seeking over it would leave the old bytes visible where zeros belong.
        if (zero && !dm && clearOldData(f, base + runStart, runLength) != 0)
            zero = false;
        if (dm) {
            u32 written = 0;
            rc = bvtFileWrite(hl->devHandle, hl->fd, buffer + runStart, runLength, zero ? 1 : 0, &written);
        } else if (zero) {
            rc = seekBy(hl->fd, (off_t)runLength);
        } else {
            size_t done = 0;
            rc = writeAll(hl->fd, buffer + runStart, runLength, &done);
            if (rc != RC_OK)
                *taken = runStart + (u32)done;
        }
        // Set when the last thing done was a skip. The file may then be shorter than its data, and
        // FileClose has to set its length. A written run behind the hole settles that and clears
        // the flag.
        if (zero)
            f->flags |= FILE_FLAG_HOLE_PENDING;
        else
            f->flags &= ~FILE_FLAG_HOLE_PENDING;
        if (rc == RC_OK)
            *taken = runStart + runLength;
        runLength = 0;
        return rc;
    };
    u32 i = 0;
    while (i < length) {
        u32 n;
        if (i == 0) {
            // The first piece runs just to the next boundary. With a granularity of 4096 and base
            // 5000, 5000 % 4096 is 904 and n is 3192, ending at offset 8192; the pieces after it
            // start aligned.
            n = gran - (u32)(base % gran);
            if (n > length)
                n = length;
        } else {
            n = length - i < gran ? length - i : gran;
        }
        // In the same example with 8000 bytes in the buffer, offsets 4096 to 4999 came with an
        // earlier call. If they were written, the 3192 bytes up to 8192 are written too, zero or
        // not. If they were skipped, the hole is pending and the test may extend it.
        bool zero;
        if (i == 0 && !(f->flags & FILE_FLAG_HOLE_PENDING) && n < gran && n < length)
            zero = false; // the head of a piece that was written in part already
        else
            zero = IsItSparse(buffer, i, n) != 0;
        // A change of kind sends the run: two zero pieces followed by three data pieces become one
        // seek and one write.
        if (runLength > 0 && zero != runIsZero) {
            int rc = flush();
            if (rc != RC_OK)
                return rc;
        }
        if (runLength == 0) {
            runStart = i;
            runIsZero = zero;
        }
        runLength += n;
        i += n;
    }
    // The last run is still held when the loop ends and would be lost without this call.
    return flush();
}

} // namespace

int FileWrite(void* handle, const u8* buffer, u32 length, u32* taken)
{
    *taken = 0;
    if (trTestVec[TST_RETURNRC].on)
        return (int)trTestVec[TST_RETURNRC].value;
    FileHandle* f = checkedFile(handle);
    if (f == nullptr || checkedHl(f->hl) == nullptr)
        return RC_BAD_HANDLE;
    if (f->flags & FILE_FLAG_SPECIAL)
        return psSpecialWrite(f->specialHandle, buffer, length, taken);
    HlHandle* hl = f->hl;
    if (!isStreamWriteMode(hl->openMode))
        return RC_ACCESS_DENIED;
    if (length == 0)
        return RC_OK;
    const attrib* a = hlAttr(hl);
    // Needs the thread's option and a block marked sparse or old-format. A file whose block says
    // neither is written in full, zeros included.
    bool sparse = a != nullptr && sparseWanted() && (a->flags & (ATTRIB_FLAG_SPARSE | ATTRIB_FLAG_OLD_FORMAT));
    int rc;
    u32 done = 0;
    if (sparse) {
        rc = writeSparse(f, buffer, length, &done);
    } else if (hl->openMode == FIO_MODE_WRITE_DM) {
        u32 written = 0;
        rc = bvtFileWrite(hl->devHandle, hl->fd, buffer, length, 0, &written);
    } else {
        size_t n = 0;
        rc = writeAll(hl->fd, buffer, length, &n);
        done = (u32)n;
        // A plain write ends at real data, so no hole is left at the end of the file.
        f->flags &= ~FILE_FLAG_HOLE_PENDING;
    }
    if (rc != RC_OK) {
        // What reached the file counts: a retry goes on after it.
        f->bytesTransferred += done;
        *taken = done;
        return rc;
    }
    // Counts skipped zeros as well as written bytes, so it equals the position within the object's
    // data. writeSparse aligns its pieces by it and FileClose compares it with the old length.
    f->bytesTransferred += length;
    *taken = length;
    return RC_OK;
}

int FileClose(void* handle)
{
    FileHandle* f = checkedFile(handle);
    if (f == nullptr)
        return RC_BAD_HANDLE;
    // May be null when the handle underneath is no longer valid; the file steps are then passed
    // over and just the mechanism's own memory is released.
    HlHandle* hl = checkedHl(f->hl);
    int rc = RC_OK;
    if (f->flags & FILE_FLAG_SPECIAL)
        psSpecialClose(&f->specialHandle);
    if (hl != nullptr && isStreamWriteMode(hl->openMode) && hl->fd >= 0 && !(f->flags & FILE_FLAG_SPECIAL) &&
        hl->openMode != FIO_MODE_WRITE_DM) {
        // The file ends where its data ends: old bytes past it (an overwrite
        // in place) and a hole at its end (sparse writing) are both settled
        // by cutting the file at the current offset.
        bool longer = (hl->flags & HL_FLAG_IN_PLACE) && hl->existingSize > f->bytesTransferred;
        if (longer && Trace[TR_FILEOPS]) {
            char got[32], had[32];
            trPrintf(TR_POS, "FileClose: Bytes recieved %s does not match file size %s for file %s.\n",
                     sizeText(f->bytesTransferred, got, sizeof got), sizeText(hl->existingSize, had, sizeof had),
                     hl->name);
        }
        if (longer || (f->flags & FILE_FLAG_HOLE_PENDING)) {
            // The offset is the true end of the data, since writes and skips both advance it.
            // After 6000 bytes over an old file of 9000 the cut is at 6000; after a final skip to
            // 8192 the same call lengthens the file to 8192.
            off_t end = lseek(hl->fd, 0, SEEK_CUR);
            if (end < 0) {
                rc = TransErrno((u32)errno, "lseek");
            } else if (ftruncate(hl->fd, end) != 0) {
                rc = TransErrno((u32)errno, "ftruncate");
                if (rc == PS_RC_SYSTEM_ERROR)
                    rc = FIO_RC_WRITE_IO_ERROR;
            }
        }
    }
    // Comes after the cut, because truncating changes the modification time. fioClose sets
    // HL_FLAG_INCOMPLETE before it closes the row, so a partial object does not receive its final
    // owner and mode here.
    if (rc == RC_OK && hl != nullptr && isRestoreMode(hl->openMode) && !(hl->flags & HL_FLAG_NO_ATTRIB) &&
        !(hl->flags & HL_FLAG_INCOMPLETE))
        setFinalAttributes(hl);
    f->magic = FIO_HANDLE_CLOSED;
    BVT_FREE(f);
    return rc;
}

// ---- The stream ----

u64 fioApproxSize(const attrib* a)
{
    // An estimate: a list is counted with one block header, while fioRead puts a header before
    // every buffered piece it delivers. An object with neither data nor a list gives 0, without
    // even the main header; a directory's size is not counted.
    u64 total = 0;
    if ((a->type & ATTRIB_TYPE_KIND_MASK) != ATTRIB_TYPE_DIR && a->size != 0)
        total += a->size + FIO_BLOCK_HEADER_SIZE;
    if (a->aclSize != 0)
        total += (u64)a->aclSize + FIO_BLOCK_HEADER_SIZE;
    if (total != 0)
        total += FIO_MAIN_HEADER_SIZE;
    return total;
}

// Checks access and target by mode, prepares a read-only target if asked to, then allocates the
// handle and opens the object. It keeps the spec pointer, so the spec has to outlive the handle.
// Whatever step fails, *out is null and nothing is left for the caller to close.
int fioOpen(FileSpec* spec, const attrib* a, u16 mode, void* hookValue, FioHandle** out)
{
    *out = nullptr;
    if (!validMode(mode))
        return RC_INVALID_PARM;
    attrib attr{};
    bool noAttr = false;
    int rc;
    if (mode == FIO_MODE_READ || mode == FIO_MODE_READ_LOCKED) {
        if (a == nullptr) {
            // A caller without a block gets one read here, and its size is the one the stream will
            // announce.
            rc = fioGetAttrib(spec, &attr, 1);
            if (rc != RC_OK)
                return rc;
            a = &attr;
        }
        rc = fioCheckFileAccess(spec, FIO_ACCESS_READ);
        if (rc != RC_OK)
            return rc;
    }
    if (a == nullptr) {
        if (!fioIsReadMode(mode))
            return RC_INVALID_PARM; // a restore needs the object's block
        noAttr = true;
    } else {
        attr = *a;
    }
    u16 kind = kindOf(&attr);
    if (mode == FIO_MODE_REPLACE && isFileKind(kind)) {
        rc = fioCheckFileAccess(spec, FIO_ACCESS_WRITE);
        // Both refusals come back as one code. Others, such as the target not existing, are not
        // errors at this point, since the open will create it.
        if (rc == RC_ACCESS_DENIED || rc == FIO_RC_READ_ONLY_ROOT)
            return RC_ACCESS_DENIED;
        if (rc == RC_NO_MEMORY)
            return rc;
    }
    if (mode == FIO_MODE_CREATE) {
        fmSetLocalNameSpace(spec, FM_NS_LOCAL);
        if (isFileKind(kind) && fioCheckFileAccess(spec, FIO_ACCESS_EXISTS) == RC_OK)
            return RC_ALREADY_EXISTS;
    }
    // 0 is what mfsDevFd gives without options, so it is refused here although it is a valid
    // descriptor number.
    if ((mode == FIO_MODE_READ_MFS || mode == FIO_MODE_WRITE_MFS) && mfsDevFd() <= 0)
        return RC_INVALID_PARM;
    // Together these are the undo record: once madeWritable is set, every failing return below has
    // to put the attributes in old back on the target, or a failed restore would leave a read-only
    // file writable.
    bool madeWritable = false;
    attrib old{};
    if (mode == FIO_MODE_REPLACE_RO) {
        // Changed after the FIO_MODE_REPLACE check above, which would have refused the read-only
        // target this mode is there to replace.
        mode = FIO_MODE_REPLACE;
        if (isFileKind(kind)) {
            rc = fioCheckFileAccess(spec, FIO_ACCESS_WRITE);
            if (rc == RC_ACCESS_DENIED || rc == FIO_RC_READ_ONLY_ROOT) {
                // The attributes are read before they are reset; if they cannot be read, the
                // target is left as it is because nothing could be put back.
                if (fioGetAttrib(spec, &old, 0) != RC_OK || fioResetAttrib(spec) != RC_OK)
                    return RC_ACCESS_DENIED;
                madeWritable = true;
                // Now writable: record the target and its size.
                if (fioCheckFileAccess(spec, FIO_ACCESS_WRITE) != RC_OK) {
                    FIOChgAttrib(spec, &old);
                    return RC_ACCESS_DENIED;
                }
            }
        }
    }

    FioHandle* h = static_cast<FioHandle*>(BVT_CALLOC(1, (long)sizeof(FioHandle)));
    if (h == nullptr) {
        if (madeWritable)
            FIOChgAttrib(spec, &old);
        return RC_NO_MEMORY;
    }
    h->magic = FIO_HANDLE_MAGIC;
    h->openMode = mode;
    h->attr = attr;
    // FIO_FLAG_NO_DATA starts set and fioWrite clears it when it opens the file-data row. If it is
    // still set at the close of a restore, no data came and fioClose finishes the file as an empty
    // one.
    h->flags = (noAttr ? FIO_FLAG_NO_ATTRIB : 0) | FIO_FLAG_NO_DATA;
    h->row = SDB_ROW_ACL;
    h->hdrSize = FIO_BLOCK_HEADER_SIZE;
    h->hookValue = hookValue;
    h->spec = spec;

    const attrib* given = noAttr ? nullptr : &h->attr;
    rc = HlOpen(spec, given, mode, hookValue, nullptr, &h->hl);
    bool missingDir = false;
    // Not found in these modes is taken as a missing directory. The path is made through a
    // duplicate of the spec and the open is tried once more; if making it fails, the first
    // RC_NOT_FOUND is what the caller gets.
    if (rc == RC_NOT_FOUND && (mode == FIO_MODE_REPLACE || mode == FIO_MODE_CREATE)) {
        missingDir = true;
        FileSpec* copy = fmFileSpecDup(spec);
        int mk = copy ? fioMkDirPath(copy, nullptr) : RC_NO_MEMORY;
        if (copy)
            fmDeleteFileSpec(copy);
        if (mk == RC_OK)
            rc = HlOpen(spec, given, mode, hookValue, nullptr, &h->hl);
    }
    if (rc != RC_OK) {
        // If the directory itself was missing there is no target whose attributes could be put
        // back.
        if (madeWritable && !missingDir)
            FIOChgAttrib(spec, &old);
        h->magic = FIO_HANDLE_CLOSED;
        BVT_FREE(h);
        return rc;
    }
    if (noAttr)
        h->hl->flags |= HL_FLAG_NO_ATTRIB;
    h->flags |= FIO_FLAG_HL_OPEN;
    *out = h;
    return RC_OK;
}

// Takes over the descriptor whatever happens: it is closed on every error return, and after
// success fioClose closes it. The caller must not close it in either case.
int fioOpenFd(FileSpec* spec, const attrib* a, int fd, FioHandle** out)
{
    *out = nullptr;
    struct stat st;
    u16 kind = kindOf(a);
    // The block and the open object have to agree: a regular file or a directory in both. Anything
    // else would send data or attributes to an object of the wrong kind.
    if (a == nullptr || fd < 0 || (kind != ATTRIB_TYPE_FILE && kind != ATTRIB_TYPE_DIR) || fstat(fd, &st) != 0 ||
        (kind == ATTRIB_TYPE_FILE ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))) {
        if (fd >= 0)
            close(fd);
        return RC_INVALID_PARM;
    }
    fioSetHlViewProvider(HlGetView);
    const char* name = spec != nullptr ? fmGetFullName(spec) : nullptr;
    if (name == nullptr)
        name = "";
    size_t nameLen = std::strlen(name);
    HlHandle* hl = static_cast<HlHandle*>(BVT_CALLOC(1, (long)(sizeof(HlHandle) + nameLen + 1)));
    FioHandle* h = static_cast<FioHandle*>(BVT_CALLOC(1, (long)sizeof(FioHandle)));
    // Tested together so that a single failed allocation releases the other one as well as the
    // descriptor.
    if (hl == nullptr || h == nullptr) {
        BVT_FREE(hl);
        BVT_FREE(h);
        close(fd);
        return RC_NO_MEMORY;
    }
    hl->magic = HL_HANDLE_MAGIC;
    hl->seqNum = nextHLSeqNum++;
    // Create mode makes the handle writable and gives it final attributes at the close. The flags
    // and existing size stay 0 from the allocation, so nothing is treated as an overwrite in place
    // and no registry entry is expected.
    hl->openMode = FIO_MODE_CREATE;
    hl->openFlags = kind == ATTRIB_TYPE_DIR ? O_RDONLY | O_DIRECTORY : O_WRONLY;
    hl->attr = *a;
    hl->fd = fd;
    hl->name = reinterpret_cast<char*>(hl + 1);
    std::memcpy(hl->name, name, nameLen + 1);
    h->magic = FIO_HANDLE_MAGIC;
    h->openMode = FIO_MODE_CREATE;
    h->attr = *a;
    h->flags = FIO_FLAG_NO_DATA | FIO_FLAG_HL_OPEN;
    h->row = SDB_ROW_ACL;
    h->hdrSize = FIO_BLOCK_HEADER_SIZE;
    h->spec = spec;
    h->hl = hl;
    if (Trace[TR_FILEOPS])
        trPrintf(TR_POS, "fioOpenFd: %s on descriptor %d, seqNum = %ld\n", name, fd, (long)hl->seqNum);
    *out = h;
    return RC_OK;
}

namespace {

bool rowApplies(const SdbVectorRow& r, const FioHandle* h)
{
    u16 kind = kindOf(&h->attr);
    if (r.appliesTo == SDB_APPLIES_FILES)
        return isFileKind(kind);
    if (r.appliesTo == SDB_APPLIES_DIRS)
        return kind == ATTRIB_TYPE_DIR;
    return true;
}

const attrib* attrOf(const FioHandle* h) { return (h->flags & FIO_FLAG_NO_ATTRIB) ? nullptr : &h->attr; }

// The handle-level open can be absent, for example after fioGotoStart failed to reopen; messages
// then show an empty name instead of reading through null.
const char* nameOf(const FioHandle* h) { return h->hl ? h->hl->name : ""; }

// Queues the header of a block of the row's type (with the main header in
// front of the first block); the queue goes out as room allows.
void queueHeader(FioHandle* h, u32 type, u64 length)
{
    // Builds the type byte and the length as eight bytes, high half first, after one version byte
    // for the first block: 10 bytes then, 9 later. A length of 0x140000000 is stored as 1 and
    // 0x40000000. It overwrites hdr, so the previous header must be out, which fioRead ensures by
    // draining it before all other work.
    u32 n = 0;
    if (!(h->flags & FIO_FLAG_MAIN_HDR)) {
        h->hdr[n++] = FIO_STREAM_VERSION;
        h->flags |= FIO_FLAG_MAIN_HDR;
        if (Trace[TR_FILEOPS])
            trPrintf(TR_POS, "fioRead(): dbHdr version set to '%d' on File '%s' .\n", FIO_STREAM_VERSION,
                     nameOf(h));
    }
    h->hdr[n++] = (u8)type;
    putBE32(h->hdr + n, (u32)(length >> 32));
    putBE32(h->hdr + n + 4, (u32)length);
    h->hdrLength = n + 8;
    h->hdrCount = 0;
}

// Closes the current row on the read side and moves to the next one.
int endReadRow(FioHandle* h)
{
    // Used for a normal end, an early end and an empty read. The row number advances even when the
    // close fails, so a further fioRead call goes on with the next row instead of closing this one
    // twice.
    const SdbVectorRow& r = sdbVector[h->row];
    int rc = RC_OK;
    if (h->mech != nullptr && r.close != nullptr)
        rc = r.close(h->mech);
    if (r.readKind == SDB_KIND_STREAMED && h->bytesLeft > 0 && traceOn(TR_GENERAL, TR_FILEOPS))
        trPrintf(TR_POS, "fioRead(): closed mechanism (%d) with %d.%d bytes remaining.\n", h->row,
                 (int)(u32)(h->bytesLeft >> 32), (int)(u32)h->bytesLeft);
    h->mech = nullptr;
    h->bytesLeft = 0;
    h->blockLength = h->blockOffset = 0;
    h->flags &= ~(FIO_FLAG_ROW_OPEN | FIO_FLAG_LAST_READ);
    h->row++;
    return rc;
}

} // namespace

// Each pass of the loop does one step: send queued header bytes, open a row, or move data. All
// progress is kept in the handle, so a buffer of any size works, even one byte, and a header may
// be split between calls. *produced is valid with an error too.
int fioRead(FioHandle* h, u8* buffer, u32 length, u32* produced)
{
    *produced = 0;
    if (!validFio(h)) {
        if (traceOn(TR_GENERAL, TR_FILEOPS))
            trNlsPrintf(TR_POS, MSG_READ_BAD_HANDLE);
        return RC_BAD_HANDLE;
    }
    if (!fioIsReadMode(h->openMode))
        return RC_ACCESS_DENIED;
    u32 done = 0;
    while (done < length) {
        u32 room = length - done;
        // Comes before everything else, so a block's data cannot overtake its header.
        if (h->hdrCount < h->hdrLength) {
            u32 n = h->hdrLength - h->hdrCount;
            if (n > room)
                n = room;
            std::memcpy(buffer + done, h->hdr + h->hdrCount, n);
            h->hdrCount += n;
            done += n;
            continue;
        }
        if (!(h->flags & FIO_FLAG_ROW_OPEN)) {
            const SdbVectorRow& r = sdbVector[h->row];
            // Reaching the end row ends the stream; no block is produced for it.
            if (r.readKind == SDB_KIND_END || r.readKind == SDB_KIND_SKIP) {
                h->flags |= FIO_FLAG_EOF;
                break;
            }
            if (!rowApplies(r, h)) {
                h->row++;
                continue;
            }
            u64 blockLength = 0;
            void* mech = nullptr;
            int rc = r.open(h->spec, attrOf(h), h->openMode, &blockLength, &mech, h->hl);
            if (rc != RC_OK) {
                *produced = done;
                return rc;
            }
            // An object without this kind of data leaves no block in the stream. The mechanism may
            // or may not have made a handle for it, so both cases are handled.
            if (blockLength == 0) {
                if (mech != nullptr)
                    r.close(mech);
                h->row++;
                continue;
            }
            h->mech = mech;
            h->flags |= FIO_FLAG_ROW_OPEN;
            h->flags &= ~FIO_FLAG_LAST_READ;
            h->bytesLeft = blockLength;
            h->blockLength = h->blockOffset = 0;
            // A streamed row knows its length at the open, so its single header can go out now. A
            // buffered row gets a header for each piece, once the piece has been read and its
            // length is known.
            if (r.readKind == SDB_KIND_STREAMED)
                queueHeader(h, r.sdbType, blockLength);
            continue;
        }
        const SdbVectorRow& r = sdbVector[h->row];
        if (r.readKind == SDB_KIND_STREAMED) {
            // Compared as 64-bit values, because bytesLeft can exceed what a u32 holds; the cast
            // is reached only when it is no larger than room.
            u32 want = (u64)room < h->bytesLeft ? room : (u32)h->bytesLeft;
            u32 got = 0;
            int rc = r.read(h->mech, buffer + done, want, &got);
            if (rc != RC_OK && rc != RC_FINISHED) {
                if (traceOn(TR_GENERAL, TR_FILEOPS))
                    trNlsPrintf(TR_POS, MSG_READ_FAILED, nameOf(h), rc);
                *produced = done;
                return rc;
            }
            if (got > want)
                got = want; // a mechanism never reports more than it was given room for
            done += got;
            h->bytesLeft -= got;
            // Ends the row at the announced length, at an early end of the file or when the
            // mechanism says it has finished, whichever comes first. Bytes of a file that has
            // grown since its size was taken are not read.
            if (h->bytesLeft == 0 || got == 0 || rc == RC_FINISHED) {
                rc = endReadRow(h);
                if (rc != RC_OK) {
                    *produced = done;
                    return rc;
                }
            }
            continue;
        }
        // Buffered row: the block goes through the block buffer.
        if (h->blockOffset == h->blockLength) {
            // The mechanism gave its last piece together with RC_FINISHED. The row is closed once
            // that piece has been copied out completely, and the mechanism is not asked again.
            if (h->flags & FIO_FLAG_LAST_READ) {
                int rc = endReadRow(h);
                if (rc != RC_OK) {
                    *produced = done;
                    return rc;
                }
                continue;
            }
            // Allocated when a buffered row first needs it and kept for later pieces; fioClose and
            // fioGotoStart release it.
            if (h->blockBuf == nullptr) {
                h->blockBuf = static_cast<u8*>(BVT_MALLOC((long)FIO_ACL_BLOCK_MAX));
                if (h->blockBuf == nullptr) {
                    *produced = done;
                    return RC_NO_MEMORY;
                }
            }
            u32 got = 0;
            // Reads a whole piece into the handle's own buffer rather than the caller's, since the
            // header in front of it needs its length and the caller's room may be smaller.
            int rc = r.read(h->mech, h->blockBuf, FIO_ACL_BLOCK_MAX, &got);
            if (rc != RC_OK && rc != RC_FINISHED) {
                if (traceOn(TR_GENERAL, TR_FILEOPS))
                    trNlsPrintf(TR_POS, MSG_READ_FAILED, nameOf(h), rc);
                *produced = done;
                return rc;
            }
            if (got > FIO_ACL_BLOCK_MAX)
                got = FIO_ACL_BLOCK_MAX;
            if (got == 0) {
                rc = endReadRow(h);
                if (rc != RC_OK) {
                    *produced = done;
                    return rc;
                }
                continue;
            }
            if (rc == RC_FINISHED)
                h->flags |= FIO_FLAG_LAST_READ;
            h->blockLength = got;
            h->blockOffset = 0;
            queueHeader(h, r.sdbType, got);
            continue;
        }
        u32 n = h->blockLength - h->blockOffset;
        if (n > room)
            n = room;
        std::memcpy(buffer + done, h->blockBuf + h->blockOffset, n);
        h->blockOffset += n;
        done += n;
    }
    *produced = done;
    // The end is reported by a call that produces nothing. The call that delivers the last bytes
    // returns RC_OK, so a caller has to go on until RC_FINISHED. A call with length 0 does not
    // report the end.
    if (done == 0 && length > 0 && (h->flags & FIO_FLAG_EOF))
        return RC_FINISHED;
    return RC_OK;
}

namespace {

// A stream error: reported now and on every later call of the handle.
int badStream(FioHandle* h, const char* why)
{
    // fioClose also reads this flag: the object counts as incomplete, keeps its creation mode and
    // the close returns RC_BAD_STREAM unless an earlier step failed.
    h->flags |= FIO_FLAG_BAD_STREAM;
    if (traceOn(TR_GENERAL, TR_FILEOPS))
        trPrintf(TR_POS, "fioWrite(): File '%s': malformed object data stream: %s\n", nameOf(h), why);
    return RC_BAD_STREAM;
}

int closeWriteRow(FioHandle* h)
{
    if (!(h->flags & FIO_FLAG_ROW_OPEN))
        return RC_OK;
    const SdbVectorRow& r = sdbVector[h->row];
    int rc = r.close ? r.close(h->mech) : RC_OK;
    h->mech = nullptr;
    // Cleared even when the close failed, so that fioClose does not close the same mechanism a
    // second time.
    h->flags &= ~FIO_FLAG_ROW_OPEN;
    if (rc != RC_OK && traceOn(TR_GENERAL, TR_FILEOPS))
        trNlsPrintf(TR_POS, MSG_CLOSE_MECH_FAILED, r.sdbType, nameOf(h), rc);
    return rc;
}

void bytesAfterEnd(u32 count)
{
    trLogPrintf(TR_POS, TR_FILEOPS,
                "fioWrite(): Unrecoverable error: %d Bytes left in receive buffer with a BLOCK_EOF sdb type.\n\n",
                (int)count);
}

// A complete block header: select the row and check the block's length.
int takeHeader(FioHandle* h)
{
    u32 type = h->hdr[0];
    // Version 1 has a length of four bytes, later versions one of eight with the high half first:
    // 00 00 00 01 00 00 00 00 means 4294967296.
    u64 length = h->version == 1 ? (u64)getBE32(h->hdr + 1)
                                 : ((u64)getBE32(h->hdr + 1) << 32) | (u64)getBE32(h->hdr + 5);
    h->hdrCount = 0;
    int row = SearchVector(type);
    // Blocks of the same type in a row keep the mechanism open, so a list may come in several
    // pieces. Another type closes it first, and for file data that close sets the file's length
    // and final attributes.
    if ((h->flags & FIO_FLAG_ROW_OPEN) && row != h->row) {
        int rc = closeWriteRow(h);
        if (rc != RC_OK)
            return rc;
    }
    const SdbVectorRow& r = sdbVector[row];
    // fioWrite copies the block into a buffer of this size without a further check, so this test
    // is what keeps the copy inside it.
    if (r.writeKind == SDB_KIND_BUFFERED && length > FIO_ACL_BLOCK_MAX)
        return badStream(h, "a buffered block is longer than the block buffer");
    if (type == SDB_TYPE_FILE_DATA) {
        if (h->flags & FIO_FLAG_DATA_BLOCK)
            return badStream(h, "a second file-data block");
        // An empty data block is accepted for any object, since it writes nothing.
        if (length > 0 && !(h->flags & FIO_FLAG_NO_ATTRIB) && !isFileKind(kindOf(&h->attr)))
            return badStream(h, "file data for an object without data");
        h->flags |= FIO_FLAG_DATA_BLOCK;
    }
    h->row = row;
    h->bytesLeft = length;
    h->blockOffset = 0;
    h->flags |= FIO_FLAG_BLOCK_HDR;
    if (r.writeKind == SDB_KIND_END) {
        // The end block has no data: whatever follows it is an error.
        h->flags |= FIO_FLAG_EOF;
        h->flags &= ~FIO_FLAG_BLOCK_HDR;
        h->bytesLeft = 0;
    }
    return RC_OK;
}

} // namespace

// The reverse of fioRead: collects each header across calls, then hands the block's bytes to its
// mechanism. *consumed counts what was taken, also with an error, and a caller that retries must
// resume behind those bytes.
int fioWrite(FioHandle* h, const u8* buffer, u32 length, u32* consumed)
{
    *consumed = 0;
    if (!validFio(h)) {
        if (traceOn(TR_GENERAL, TR_FILEOPS))
            trNlsPrintf(TR_POS, MSG_WRITE_BAD_HANDLE);
        return RC_BAD_HANDLE;
    }
    if (!isStreamWriteMode(h->openMode))
        return RC_ACCESS_DENIED;
    if (h->flags & FIO_FLAG_BAD_STREAM)
        return RC_BAD_STREAM;
    if (length == 0)
        return RC_OK;
    if (h->flags & FIO_FLAG_EOF) {
        bytesAfterEnd(length);
        return RC_UNEXPECTED;
    }
    u32 used = 0;
    if (!(h->flags & FIO_FLAG_MAIN_HDR)) {
        // The version byte comes once, at the start of the stream, and settles how long every
        // later block header is.
        u8 version = buffer[used++];
        if (version < FIO_STREAM_VERSION_MIN || version > FIO_STREAM_VERSION_MAX) {
            *consumed = used;
            trNlsLogPrintf(TR_POS, TR_FILEOPS, MSG_BAD_VERSION, nameOf(h), (int)version);
            h->flags |= FIO_FLAG_BAD_STREAM;
            return RC_BAD_STREAM;
        }
        h->version = version;
        h->hdrSize = version == 1 ? FIO_BLOCK_HEADER_SIZE_V1 : FIO_BLOCK_HEADER_SIZE;
        h->flags |= FIO_FLAG_MAIN_HDR;
        if (Trace[TR_FILEOPS])
            trPrintf(TR_POS, "fioWrite(): File '%s': Obtained Data Main Header\n\n   SDB Version = '%02x' \n\n",
                     nameOf(h), version);
    }
    while (used < length) {
        u32 avail = length - used;
        if (!(h->flags & FIO_FLAG_BLOCK_HDR)) {
            // A header can be cut by the end of the caller's buffer. If 3 of 9 bytes arrive now,
            // they wait in hdr and the next call asks for the other 6.
            u32 n = h->hdrSize - h->hdrCount;
            if (n > avail)
                n = avail;
            std::memcpy(h->hdr + h->hdrCount, buffer + used, n);
            h->hdrCount += n;
            used += n;
            if (h->hdrCount < h->hdrSize) {
                if (Trace[TR_FILEOPS])
                    trPrintf(TR_POS, "fioWrite(): Incomplete Data Block Header, returning.\n");
                break;
            }
            int rc = takeHeader(h);
            if (rc != RC_OK) {
                *consumed = used;
                return rc;
            }
            if (h->flags & FIO_FLAG_EOF) {
                *consumed = used;
                if (used < length) {
                    bytesAfterEnd(length - used);
                    return RC_UNEXPECTED;
                }
                return RC_OK;
            }
            // An empty block is over with its header and its row is not opened. For file data
            // FIO_FLAG_NO_DATA therefore stays set, and the close still makes the empty file.
            if (h->bytesLeft == 0)
                h->flags &= ~FIO_FLAG_BLOCK_HDR;
            continue;
        }
        const SdbVectorRow& r = sdbVector[h->row];
        u32 n = (u64)avail < h->bytesLeft ? avail : (u32)h->bytesLeft;
        if (r.writeKind == SDB_KIND_STREAMED || r.writeKind == SDB_KIND_BUFFERED) {
            // Opened with the first data bytes, not with the header. If the open fails, those
            // bytes are not counted as consumed and the block stays current, so the call can be
            // repeated.
            if (!(h->flags & FIO_FLAG_ROW_OPEN)) {
                int rc = r.open(h->spec, attrOf(h), h->openMode, nullptr, &h->mech, h->hl);
                if (rc != RC_OK) {
                    *consumed = used;
                    return rc;
                }
                h->flags |= FIO_FLAG_ROW_OPEN;
                if (r.sdbType == SDB_TYPE_FILE_DATA)
                    h->flags &= ~FIO_FLAG_NO_DATA;
            }
        }
        if (r.writeKind == SDB_KIND_STREAMED) {
            u32 taken = 0;
            int rc = r.write(h->mech, buffer + used, n, &taken);
            if (rc != RC_OK) {
                if (traceOn(TR_GENERAL, TR_FILEOPS))
                    trNlsPrintf(TR_POS, MSG_WRITE_FAILED, r.sdbType, nameOf(h), rc);
                // The bytes the mechanism took before it failed are taken:
                // the caller resumes after them.
                if (taken > n)
                    taken = n;
                used += taken;
                h->bytesLeft -= taken;
                *consumed = used;
                return rc;
            }
            if (taken == 0 || taken > n) {
                *consumed = used;
                return RC_UNEXPECTED; // a mechanism that takes nothing would never finish
            }
            // The mechanism may take less than it was offered; the counters move by what it took
            // and the next pass offers the rest.
            n = taken;
        } else if (r.writeKind == SDB_KIND_BUFFERED) {
            if (h->blockBuf == nullptr) {
                h->blockBuf = static_cast<u8*>(BVT_MALLOC((long)FIO_ACL_BLOCK_MAX));
                if (h->blockBuf == nullptr) {
                    *consumed = used;
                    return RC_NO_MEMORY;
                }
            }
            // takeHeader bounded the block to the buffer.
            std::memcpy(h->blockBuf + h->blockOffset, buffer + used, n);
            h->blockOffset += n;
            // bytesLeft still includes this piece, so equality means the block is now complete.
            // The mechanism gets it in one call, however many pieces it arrived in.
            if (h->bytesLeft == n) {
                u32 taken = 0;
                int rc = r.write(h->mech, h->blockBuf, h->blockOffset, &taken);
                // On a failure the last piece is not taken: a retry hands
                // it over again and it is collected once.
                if (rc != RC_OK) {
                    if (traceOn(TR_GENERAL, TR_FILEOPS))
                        trNlsPrintf(TR_POS, MSG_WRITE_FAILED, r.sdbType, nameOf(h), rc);
                    h->blockOffset -= n;
                    *consumed = used;
                    return rc;
                }
                // A mechanism that took only part of a block is reported as a full disk, and as
                // above the last piece is given back for a retry.
                if (taken < h->blockOffset) {
                    h->blockOffset -= n;
                    *consumed = used;
                    return PS_RC_DISK_FULL;
                }
                h->blockOffset = 0;
            }
        }
        // A skip row takes the bytes without writing them.
        used += n;
        h->bytesLeft -= n;
        if (h->bytesLeft == 0)
            h->flags &= ~FIO_FLAG_BLOCK_HDR;
    }
    *consumed = used;
    return RC_OK;
}

// Drops all progress and opens the object afresh by its name, so the next fioRead starts again
// with the main header. If this fails the handle stays valid but has no open object, and the
// caller still has to give it to fioClose.
int fioGotoStart(FioHandle* h)
{
    if (!validFio(h)) {
        if (traceOn(TR_GENERAL, TR_FILEOPS))
            trNlsPrintf(TR_POS, MSG_GOTO_BAD_HANDLE);
        return RC_BAD_HANDLE;
    }
    if (Trace[TR_FILEOPS])
        trNlsPrintf(TR_POS, MSG_GOTO_START, nameOf(h));
    // The result is ignored, as what this mechanism did so far is being discarded.
    if ((h->flags & FIO_FLAG_ROW_OPEN) && sdbVector[h->row].close != nullptr)
        (void)sdbVector[h->row].close(h->mech);
    h->mech = nullptr;
    h->flags &= ~(FIO_FLAG_ROW_OPEN | FIO_FLAG_MAIN_HDR | FIO_FLAG_BLOCK_HDR | FIO_FLAG_EOF | FIO_FLAG_LAST_READ);
    h->row = SDB_ROW_ACL;
    h->hdrCount = h->hdrLength = 0;
    h->bytesLeft = 0;
    h->blockOffset = h->blockLength = 0;
    if (h->blockBuf != nullptr) {
        BVT_FREE(h->blockBuf);
        h->blockBuf = nullptr;
    }
    if (h->flags & FIO_FLAG_HL_OPEN) {
        // Cleared before the close, because HlClose frees its handle even when it returns an
        // error; fioClose must not see it as open afterwards.
        h->flags &= ~FIO_FLAG_HL_OPEN;
        int rc = HlClose(h->hl);
        h->hl = nullptr;
        if (rc != RC_OK)
            return rc;
    }
    int rc = HlOpen(h->spec, attrOf(h), h->openMode, h->hookValue, nullptr, &h->hl);
    if (rc != RC_OK)
        return rc;
    if (h->flags & FIO_FLAG_NO_ATTRIB)
        h->hl->flags |= HL_FLAG_NO_ATTRIB;
    h->flags |= FIO_FLAG_HL_OPEN;
    return RC_OK;
}

// The file itself exists since HlOpen. Opening and closing the file-data mechanism without a write
// lets FileClose do its work: it cuts the old bytes of an overwrite in place down to length 0 and
// sets the final attributes.
int MakeEmptyFile(FioHandle* h)
{
    void* mech = nullptr;
    int rc = FileOpen(h->spec, attrOf(h), h->openMode, nullptr, &mech, h->hl);
    if (rc != RC_OK)
        return rc;
    return mech != nullptr ? FileClose(mech) : RC_OK;
}

int fioAbandon(FioHandle* h)
{
    if (!validFio(h))
        return fioClose(h); // traces and gives RC_BAD_HANDLE
    // Makes fioClose leave out the final attributes and the empty file, so the object keeps the
    // restricted mode it was created with. A stream that stopped half-way is expected here, hence
    // RC_BAD_STREAM becomes success while other failures are passed on.
    h->flags |= FIO_FLAG_ABANDONED;
    int rc = fioClose(h);
    return rc == RC_BAD_STREAM ? RC_OK : rc;
}

// Works from the inside out: mark a partial object, close the open row, finish an empty file or a
// directory, close the handle-level open, free. After a valid handle was given it is gone whatever
// the result, and the first failure is the one returned.
int fioClose(FioHandle* h)
{
    if (!validFio(h)) {
        if (traceOn(TR_GENERAL, TR_FILEOPS))
            trNlsPrintf(TR_POS, MSG_CLOSE_BAD_HANDLE);
        return RC_BAD_HANDLE;
    }
    bool writing = isStreamWriteMode(h->openMode);
    bool hlOpen = (h->flags & FIO_FLAG_HL_OPEN) != 0 && h->hl != nullptr;
    bool abandoned = (h->flags & FIO_FLAG_ABANDONED) != 0;
    // A stream that stopped inside a block (or its header) left the object
    // partial: it keeps its creation mode and the close says so.
    bool incomplete = writing && (((h->flags & FIO_FLAG_BLOCK_HDR) && h->bytesLeft > 0) ||
                                  (!(h->flags & FIO_FLAG_BLOCK_HDR) && h->hdrCount > 0) ||
                                  (h->flags & FIO_FLAG_BAD_STREAM));
    if (abandoned && hlOpen)
        h->hl->flags |= HL_FLAG_INCOMPLETE; // no final attributes at the file-data close
    // Has to be set before the row is closed below, because FileClose reads it to decide about the
    // final attributes.
    if (incomplete && hlOpen) {
        h->hl->flags |= HL_FLAG_INCOMPLETE;
        if (traceOn(TR_GENERAL, TR_FILEOPS))
            trPrintf(TR_POS, "fioClose(): File '%s': the object data stream ended inside a block.\n", nameOf(h));
    }
    int rc = RC_OK;
    if (h->flags & FIO_FLAG_ROW_OPEN) {
        const SdbVectorRow& r = sdbVector[h->row];
        int crc = r.close ? r.close(h->mech) : RC_OK;
        // On a restore the close settles the file's length: its failure counts.
        if (writing && crc != RC_OK)
            rc = crc;
        h->mech = nullptr;
        h->flags &= ~FIO_FLAG_ROW_OPEN;
    }
    // Runs for a restored file whose stream brought no data, and not after a failed row close. If
    // the stream broke off earlier, the file is still cut to length 0 but gets no final
    // attributes, since the handle is marked.
    if (rc == RC_OK && hlOpen && !abandoned && isRestoreMode(h->openMode) && (h->flags & FIO_FLAG_NO_DATA) &&
        ((h->flags & FIO_FLAG_NO_ATTRIB) || isFileKind(kindOf(&h->attr))))
        rc = MakeEmptyFile(h);
    // A directory open on a descriptor gets its owner, mode and times here,
    // after its list (a file gets them at the close of its data).
    if (rc == RC_OK && hlOpen && !incomplete && !abandoned && isRestoreMode(h->openMode) &&
        !(h->flags & FIO_FLAG_NO_ATTRIB) && kindOf(&h->attr) == ATTRIB_TYPE_DIR && h->hl->fd >= 0)
        setFinalAttributes(h->hl);
    if (hlOpen) {
        int hrc = HlClose(h->hl);
        if (rc == RC_OK)
            rc = hrc;
        h->hl = nullptr;
    }
    // Reported last, so a concrete failure such as a full disk is not hidden behind the general
    // stream error.
    if (rc == RC_OK && incomplete)
        rc = RC_BAD_STREAM;
    h->magic = FIO_HANDLE_CLOSED;
    if (h->blockBuf != nullptr)
        BVT_FREE(h->blockBuf);
    BVT_FREE(h);
    return rc;
}
