// Access control lists and special files: the list mechanism of the object
// data stream on top of the platform's list call, the list's size and
// checksum for the attribute block, and the special-file mechanism with the
// creation of devices and pipes on restore.
#include "filesys/fioacl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "runtime/bvtmem.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "unixware/psacl.h"
#include "unixware/pserrno.h"

namespace {

// Null until fioSetHlViewProvider runs. Until then viewOf answers RC_INVALID_PARM, so opening,
// reading and writing a list all fail with that code.
fioHlViewFn gHlView = nullptr;
// Read and advanced only in ACLOpen; the number serves to match the trace lines of one handle.
u32 nextACLSeqNum = 0;

bool traceFileopsOrGeneral() { return Trace[TR_FILEOPS] || Trace[TR_GENERAL]; }

bool isSymlinkBlock(const attrib* a)
{
    return a != nullptr && (a->type & ATTRIB_TYPE_CLASS_MASK) == ATTRIB_TYPE_SYMLINK;
}

// Fills the view before anything can fail: the descriptor starts at -1 because 0 is a valid
// descriptor and aclCall would use it instead of the name.
int viewOf(HlHandle* hl, fioHlView* out)
{
    std::memset(out, 0, sizeof *out);
    out->fd = -1;
    if (gHlView == nullptr || hl == nullptr)
        return RC_INVALID_PARM;
    return gHlView(hl, out);
}

// Gives the handle back only while it carries the open mark; null or a foreign mark gives null,
// which the callers turn into RC_BAD_HANDLE.
ACLHandle* checked(void* handle)
{
    ACLHandle* h = static_cast<ACLHandle*>(handle);
    return (h != nullptr && h->magic == ACL_HANDLE_MAGIC) ? h : nullptr;
}

bool isUnsupported(int err) { return err == EOPNOTSUPP || err == ENOTSUP; }

// The list call on the view's object: its descriptor when one is open, else
// its name (a link at the end followed only when the block is no link).
int aclCall(const fioHlView& v, int cmd, int n, psAclEntry* entries)
{
    if (v.fd >= 0)
        return psFAcl(v.fd, cmd, n, entries);
    return psAcl(v.name, cmd, n, entries, isSymlinkBlock(v.attr) ? PS_ACL_NOFOLLOW : PS_ACL_FOLLOW);
}

} // namespace

// The read test shared by ACLOpen, which then looks at the list size, and ACLRead, which refuses a
// handle whose object is open in another mode.
int fioIsReadMode(u16 mode)
{
    return (mode == FIO_MODE_READ || mode == FIO_MODE_READ_LOCKED || mode == FIO_MODE_READ_MFS ||
            mode == FIO_MODE_READ_DM)
               ? 1
               : 0;
}

// Replaces the provider for all handles at once, as the handles keep no copy of it. Must be set
// before ACLOpen; psGetACLAttrib and fioClearAclFd work without it.
void fioSetHlViewProvider(fioHlViewFn fn) { gHlView = fn; }

// ---- The mechanism ----

int ACLOpen(FileSpec*, const attrib*, u16 mode, u64* length, void** handle, HlHandle* hl)
{
    *handle = nullptr;
    fioHlView v;
    int rc = viewOf(hl, &v);
    if (rc != RC_OK)
        return rc;
    if (fioIsReadMode(mode)) {
        // The size is the one psGetACLAttrib stored in the attribute block, not a fresh count;
        // without a block it counts as 0.
        u64 size = v.attr ? v.attr->aclSize : 0;
        if (length != nullptr)
            *length = size;
        // Success with a null handle: there is no list to read. The caller must test the handle,
        // since ACLRead and ACLClose answer RC_BAD_HANDLE for null.
        if (size == 0)
            return RC_OK;
    }
    ACLHandle* h = static_cast<ACLHandle*>(BVT_MALLOC(sizeof(ACLHandle)));
    if (h == nullptr)
        return RC_NO_MEMORY;
    h->magic = ACL_HANDLE_MAGIC;
    h->seqNum = nextACLSeqNum++;
    h->flags = 0;
    // Only the pointer is kept. Each later call asks for a new view through it, so the HlHandle
    // must outlive this handle.
    h->hl = hl;
    if (Trace[TR_FILEOPS]) {
        bool reading = mode == FIO_MODE_READ || mode == FIO_MODE_READ_LOCKED || mode == FIO_MODE_READ_MFS;
        trPrintf(TR_POS, "ACLOpen: Opening %s for %s...\n", v.name, reading ? "reading" : "writing");
        trPrintf(TR_POS, "ACLOpen:   file successfully opened: seqNum = %ld\n", (long)h->seqNum);
    }
    *handle = h;
    return psACLOpen();
}

int ACLRead(void* handle, u8* buffer, u32 length, u32* bytesRead)
{
    *bytesRead = 0;
    ACLHandle* h = checked(handle);
    if (h == nullptr)
        return RC_BAD_HANDLE;
    fioHlView v;
    int rc = viewOf(h->hl, &v);
    if (rc != RC_OK)
        return rc;
    if (!fioIsReadMode(v.openMode))
        return RC_ACCESS_DENIED;
    if (Trace[TR_FILEOPS])
        trPrintf(TR_POS, "ACLRead: Reading up to %u bytes of ACL data seqNum = %ld...\n", length, (long)h->seqNum);
    // The list is delivered in one piece. The first successful read sets the flag, and later calls
    // return RC_OK with 0 bytes, which ends the stream. A failed read leaves the flag clear, so it
    // can be tried again.
    if (!(h->flags & ACL_HANDLE_READ)) {
        rc = psACLRead(h, buffer, length, bytesRead);
        if (rc != RC_OK)
            return rc;
        h->flags |= ACL_HANDLE_READ;
    }
    if (Trace[TR_FILEOPS])
        trPrintf(TR_POS, "ACLRead:   <--- read %u bytes\n", *bytesRead);
    return RC_OK;
}

// Counts the entries, fetches them into an aligned work array and copies them out. The handle's
// mark is not tested here; ACLRead does that first.
int psACLRead(void* handle, u8* buffer, u32 length, u32* bytesRead)
{
    *bytesRead = 0;
    ACLHandle* h = static_cast<ACLHandle*>(handle);
    fioHlView v;
    int rc = viewOf(h->hl, &v);
    if (rc != RC_OK)
        return rc;
    int count = aclCall(v, PS_ACL_CNT, 0, nullptr);
    if (count < 1) {
        if (count == 0)
            return RC_OK;
        int err = errno;
        rc = TransErrno((u32)err, "ACL-CNT");
        if (traceFileopsOrGeneral())
            trPrintf(TR_POS, "ACLRead: got an error, errno=%d, retCode=%d\n", err, rc);
        return rc;
    }
    // Whole entries only: with room for 4 and a half entries and a list of 6, fit is 4 and 4 are
    // asked for, so the copy below cannot pass the end of the buffer.
    u32 fit = length / PS_ACL_ENTRY_SIZE;
    int asked = (u32)count > fit ? (int)fit : count;
    // The caller's buffer need not be aligned for the entries.
    psAclEntry* entries = static_cast<psAclEntry*>(BVT_MALLOC((long)(asked > 0 ? asked : 1) * PS_ACL_ENTRY_SIZE));
    if (entries == nullptr)
        return RC_NO_MEMORY;
    int got = aclCall(v, PS_ACL_GET, asked, entries);
    if (got == asked) {
        // The padding is cleared as in psGetACLAttrib, so the bytes sent match the ones its
        // checksum was taken over.
        for (int i = 0; i < got; i++)
            entries[i].a_pad = 0;
        std::memcpy(buffer, entries, (size_t)got * PS_ACL_ENTRY_SIZE);
        *bytesRead = (u32)got * PS_ACL_ENTRY_SIZE;
        BVT_FREE(entries);
        return RC_OK;
    }
    // A short count is no failed call and leaves errno without meaning, so ENOSPC stands in for
    // it. errno is saved before the free, which may change it.
    int err = got < 0 ? errno : ENOSPC;
    BVT_FREE(entries);
    rc = TransErrno((u32)err, "ACL-GET");
    if (traceFileopsOrGeneral())
        trPrintf(TR_POS, "ACLRead: got an error, errno=%d, retCode=%d\n", err, rc);
    return rc;
}

int ACLWrite(void* handle, const u8* buffer, u32 length, u32* taken)
{
    *taken = 0;
    ACLHandle* h = checked(handle);
    if (h == nullptr)
        return RC_BAD_HANDLE;
    fioHlView v;
    int rc = viewOf(h->hl, &v);
    if (rc != RC_OK)
        return rc;
    // In this mode the data is consumed without touching the object; reporting the full length
    // lets the stream go on.
    if (v.openMode == FIO_MODE_WRITE_MFS) {
        if (Trace[TR_FILEOPS])
            trPrintf(TR_POS, "ACLWrite   ---> skipping %hu bytes, recall op\n", (unsigned short)length);
        *taken = length;
        return RC_OK;
    }
    // The list is set on the object with its final owner (never through a link).
    if (v.attr != nullptr && (geteuid() == 0 || geteuid() == (uid_t)v.attr->uid)) {
        if (v.fd >= 0)
            (void)fchown(v.fd, (uid_t)v.attr->uid, (gid_t)v.attr->gid);
        else
            (void)fchownat(AT_FDCWD, v.name, (uid_t)v.attr->uid, (gid_t)v.attr->gid, AT_SYMLINK_NOFOLLOW);
    }
    if (v.openMode != FIO_MODE_REPLACE && v.openMode != FIO_MODE_CREATE)
        return RC_ACCESS_DENIED;
    if (Trace[TR_FILEOPS])
        trPrintf(TR_POS, "ACLWrite: Writing %hu bytes of ACL data to seqNum = %ld...\n", (unsigned short)length,
                 (long)h->seqNum);
    // The buffer must hold the complete list, because each call sets a list made from its own
    // bytes alone.
    rc = psACLWrite(h, buffer, length, taken);
    if (Trace[TR_FILEOPS])
        trPrintf(TR_POS, "ACLWrite   ---> wrote %u bytes\n", *taken);
    return rc;
}

int psACLWrite(void* handle, const u8* buffer, u32 length, u32* taken)
{
    *taken = 0;
    ACLHandle* h = static_cast<ACLHandle*>(handle);
    fioHlView v;
    int rc = viewOf(h->hl, &v);
    if (rc != RC_OK)
        return rc;
    // Checked before any allocation. The upper limit also keeps the entry count within an int. A
    // length of 0 passes and sets a list of no entries.
    if (length % PS_ACL_ENTRY_SIZE != 0 || length > FIO_ACL_BLOCK_MAX) {
        if (traceFileopsOrGeneral())
            trPrintf(TR_POS, "ACLWrite: the list of %u bytes is not made of whole entries\n", length);
        return RC_BAD_STREAM;
    }
    int n = (int)(length / PS_ACL_ENTRY_SIZE);
    psAclEntry* entries = static_cast<psAclEntry*>(BVT_MALLOC((long)(n > 0 ? n : 1) * PS_ACL_ENTRY_SIZE));
    if (entries == nullptr)
        return RC_NO_MEMORY;
    if (length > 0)
        std::memcpy(entries, buffer, length);
    // By name the list is set on the name itself, never on a link's target.
    int result = v.fd >= 0 ? psFAcl(v.fd, PS_ACL_SET, n, entries)
                           : psAcl(v.name, PS_ACL_SET, n, entries, PS_ACL_NOFOLLOW);
    // Saved before the free, which may change errno; it has a meaning only when result is not 0.
    int err = errno;
    BVT_FREE(entries);
    if (result == 0) {
        // Set only when the list really reached the object. The branch below for file systems
        // without lists also returns RC_OK but leaves the flag alone.
        if (v.flags != nullptr)
            *v.flags |= HL_FLAG_ACL_WRITTEN;
        *taken = length;
        return RC_OK;
    }
    if (err == EINVAL || err == ENOSYS || isUnsupported(err)) {
        // No list support here: the list is taken but not set, so owner and
        // mode are still set at the close. EINVAL has no code of its own and
        // leaves its line in the error log; the others are expected.
        if (err == EINVAL)
            (void)TransErrno((u32)err, "ACL_SET");
        if (Trace[TR_FILEOPS])
            trPrintf(TR_POS, "ACLWrite: Tried to write an ACL to a FS that doesn't support them\n");
        *taken = length;
        return RC_OK;
    }
    rc = TransErrno((u32)err, "ACL_SET");
    if (traceFileopsOrGeneral())
        trPrintf(TR_POS, "ACLWrite: got an error, errno=%d, retCode=%d\n", err, rc);
    return rc;
}

int ACLClose(void* handle)
{
    ACLHandle* h = checked(handle);
    if (h == nullptr)
        return RC_BAD_HANDLE;
    int rc = psACLClose();
    // The mark is replaced before the memory is given back, so the released bytes no longer look
    // like an open handle.
    h->magic = ACL_HANDLE_CLOSED;
    if (Trace[TR_FILEOPS])
        trPrintf(TR_POS, "ACLClose: Closing seqNum = %ld\n", (long)h->seqNum);
    BVT_FREE(h);
    return rc;
}

// Reduces the object's list to what its mode bits say. An object without a list is left untouched.
int fioClearAclFd(int fd)
{
    int count = psFAcl(fd, PS_ACL_CNT, 0, nullptr);
    if (count == 0)
        return RC_OK;
    struct stat st;
    // When the count fails, fstat is not called, so errno still belongs to the failed list call
    // and fits the text chosen.
    if (count < 0 || fstat(fd, &st) != 0)
        return TransErrno((u32)errno, count < 0 ? "ACL_CNT" : "fstat");
    // The three base entries alone make the list the mode bits describe: the
    // kernel then drops the list, and a directory's default list goes too.
    psAclEntry base[3] = {{PS_ACL_USER_OBJ, PS_ACL_NO_ID, (u16)((st.st_mode >> 6) & 7), 0},
                          {PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, (u16)((st.st_mode >> 3) & 7), 0},
                          {PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, (u16)(st.st_mode & 7), 0}};
    // For mode 0750 the entries carry 7, 5 and 0, so access by the mode bits stays as it was. A
    // file system without lists counts as success, there being nothing to clear.
    if (psFAcl(fd, PS_ACL_SET, 3, base) == 0 || isUnsupported(errno))
        return RC_OK;
    int err = errno;
    int rc = TransErrno((u32)err, "ACL_SET");
    if (traceFileopsOrGeneral())
        trPrintf(TR_POS, "fioClearAclFd: got an error, errno=%d, retCode=%d\n", err, rc);
    return rc;
}

int psACLOpen() { return RC_OK; }
int psACLClose() { return RC_OK; }

// ---- Size and checksum ----

int fioGetACL_Attrib(FileSpec* spec, attrib* a) { return psGetACLAttrib(spec, a); }

// Stores the size and checksum of the object's list. The size later decides in ACLOpen whether a
// list is read at all.
int psGetACLAttrib(FileSpec* spec, attrib* a)
{
    // Cleared first, so every early return, with or without an error, leaves a block that
    // describes no list.
    a->aclSize = 0;
    a->aclChecksum = 0;
    const char* name = fmGetFullName(spec);
    if (name == nullptr)
        return RC_NO_MEMORY;
    bool link = isSymlinkBlock(a);
    int flags = link ? PS_ACL_NOFOLLOW : PS_ACL_FOLLOW;
    // A list that grows between counting and reading is counted again.
    for (int attempt = 0;; attempt++) {
        int count = psAcl(name, PS_ACL_CNT, 0, nullptr, flags);
        if (count == 0)
            return RC_OK;
        if (count < 0) {
            int err = errno;
            // A link that is gone or cannot be resolved counts as having no list, so the object is
            // not failed for it.
            if (link && (err == ENOENT || err == ELOOP))
                return RC_OK;
            int rc = TransErrno((u32)err, "ACL_CNT");
            if (traceFileopsOrGeneral())
                trPrintf(TR_POS, "psGetACLAttrib: got an error, errno=%d, retCode=%d\n", err, rc);
            return rc;
        }
        u32 bytes = (u32)count * PS_ACL_ENTRY_SIZE;
        psAclEntry* entries = static_cast<psAclEntry*>(BVT_MALLOC((long)bytes));
        if (entries == nullptr)
            return RC_NO_MEMORY;
        int got = psAcl(name, PS_ACL_GET, count, entries, flags);
        if (got < 0) {
            int err = errno;
            BVT_FREE(entries);
            // Attempts 0 and 1 start over with a new count; the third ENOSPC is reported as an
            // error, so a list that keeps changing cannot hold the loop forever.
            if (err == ENOSPC && attempt < 2)
                continue;
            int rc = TransErrno((u32)err, "ACL_GET");
            if (traceFileopsOrGeneral())
                trPrintf(TR_POS, "psGetACLAttrib: got an error, errno=%d, retCode=%d\n", err, rc);
            return rc;
        }
        // Equal lists give equal checksums whatever their alignment bytes held.
        for (int i = 0; i < got; i++)
            entries[i].a_pad = 0;
        // Taken from the entries received, not those counted: if 5 were counted and 4 came back,
        // size and checksum cover 4.
        bytes = (u32)got * PS_ACL_ENTRY_SIZE;
        u32 sum = 0;
        CheckSumBuff(entries, bytes, &sum);
        BVT_FREE(entries);
        a->aclSize = bytes;
        // A list that became empty after the count is stored like a missing one, with size and
        // checksum 0.
        a->aclChecksum = got > 0 ? sum : 0;
        return RC_OK;
    }
}

// ---- Special files ----

namespace {
// The handle is a mere token: the read and write functions below ignore it, and its content is
// never set.
constexpr long SPECIAL_HANDLE_BYTES = 4;
}

// Null means no memory. The block belongs to the caller until psSpecialClose.
void* psSpecialOpen() { return BVT_MALLOC(SPECIAL_HANDLE_BYTES); }

// Reports the whole request as done and leaves the buffer as it was; a special file has no content
// to deliver.
int psSpecialRead(void*, u8*, u32 length, u32* bytes)
{
    *bytes = length;
    return RC_OK;
}

// Takes all the bytes and drops them, so the stream moves on.
int psSpecialWrite(void*, const u8*, u32 length, u32* bytes)
{
    *bytes = length;
    return RC_OK;
}

// Clears the caller's pointer after the free, so a second close through the same variable does
// nothing.
void psSpecialClose(void** specialHandle)
{
    if (specialHandle != nullptr && *specialHandle != nullptr) {
        BVT_FREE(*specialHandle);
        *specialHandle = nullptr;
    }
}

// The answer is 0 for every file; neither the FileSpec nor the mode is looked at.
int psIsSpecialFile(FileSpec*, u16, int* flag)
{
    *flag = 0;
    return RC_OK;
}

// Makes a pipe or device from the mode and device numbers of the attribute block. A socket gets
// its own code, so the caller can tell it from a type that is invalid here, such as a directory.
int psMakeSpecialFile(const char* name, const attrib* a)
{
    mode_t type = (mode_t)a->mode & S_IFMT;
    if (type == S_IFSOCK)
        return FIO_RC_SOCKET_FILE;
    if (type != S_IFIFO && type != S_IFCHR && type != S_IFBLK)
        return RC_INVALID_PARM;
    // A pipe has no device number. The permission bits given to mknodat below are still reduced by
    // the process's umask, so the exact mode may have to be set afterwards.
    dev_t dev = type == S_IFIFO ? 0 : makedev(a->major, a->minor);
    // mknod creates the name itself: an existing name, a dangling link among
    // them, gives EEXIST and nothing is made elsewhere.
    if (mknodat(AT_FDCWD, name, type | ((mode_t)a->mode & 07777), dev) != 0)
        return TransErrno((u32)errno, "mknod");
    return RC_OK;
}
