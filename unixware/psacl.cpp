// The access-control-list call of this platform on top of the kernel's POSIX
// ACL extended attributes: reading and writing their little-endian form and
// translating it to and from the 12-byte entries of the object data stream.
#include "unixware/psacl.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

namespace {

constexpr const char* kAccessAttr = "system.posix_acl_access";
constexpr const char* kDefaultAttr = "system.posix_acl_default";

// The kernel's extended-attribute form: a 4-byte version word, then 8-byte
// entries (tag u16, permissions u16, id u32), all little-endian.
constexpr u32 kXattrVersion = 2;
constexpr size_t kXattrHeader = 4;
constexpr size_t kXattrEntry = 8;
// An attribute with exactly PS_ACL_MAX_ENTRIES entries is the largest readAttr accepts. The limit
// holds for the access and the default list separately.
constexpr size_t kXattrMaxBytes = kXattrHeader + kXattrEntry * PS_ACL_MAX_ENTRIES;

// A descriptor of 0 or more wins over path and nofollow; both are looked at only when fd is
// negative. The other three wrappers choose the same way.
ssize_t sysGetxattr(const char* path, int fd, int nofollow, const char* attr, void* value, size_t size)
{
    if (fd >= 0)
        return fgetxattr(fd, attr, value, size);
    return nofollow ? lgetxattr(path, attr, value, size) : getxattr(path, attr, value, size);
}

int sysSetxattr(const char* path, int fd, int nofollow, const char* attr, const void* value, size_t size)
{
    if (fd >= 0)
        return fsetxattr(fd, attr, value, size, 0);
    // Flags 0 lets the call create the attribute or replace an existing one, so callers need not
    // know whether a list was there.
    return nofollow ? lsetxattr(path, attr, value, size, 0) : setxattr(path, attr, value, size, 0);
}

int sysRemovexattr(const char* path, int fd, int nofollow, const char* attr)
{
    if (fd >= 0)
        return fremovexattr(fd, attr);
    return nofollow ? lremovexattr(path, attr) : removexattr(path, attr);
}

// With nofollow this is lstat, which is how readList and setList come to see a symbolic link
// instead of its target.
int sysStat(const char* path, int fd, int nofollow, struct stat* out)
{
    if (fd >= 0)
        return fstat(fd, out);
    return nofollow ? lstat(path, out) : stat(path, out);
}

constexpr psAclSysOps kPlatformOps = {sysGetxattr, sysSetxattr, sysRemovexattr, sysStat};
// The table behind every system call made here. It is shared by all callers and read afresh at
// each call, so replacing it during an operation would mix two tables within that operation.
psAclSysOps gOps = kPlatformOps;

// What an operation works on: an open descriptor, or a path when fd is negative. The path is
// borrowed and must stay valid until the operation returns.
struct Target {
    const char* path;
    int fd;
    int nofollow;
};

bool isUnsupported(int err) { return err == EOPNOTSUPP || err == ENOTSUP; }

u16 getLe16(const u8* p) { return (u16)(p[0] | (p[1] << 8)); }
// Each byte is widened to u32 before the shift, so a high byte of 0x80 or more never shifts into
// the sign bit of an int.
u32 getLe32(const u8* p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }
void setLe16(u8* p, u16 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
void setLe32(u8* p, u32 v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (u8)(v >> (8 * i));
}

// Only these two tags carry a meaningful id; for the others readAttr and encode put PS_ACL_NO_ID
// in its place.
bool isNamed(u32 tag) { return tag == PS_ACL_USER || tag == PS_ACL_GROUP; }
// Expects the tag without PS_ACL_DEFAULT; with that bit set no tag matches.
bool isKnownTag(u32 tag)
{
    return tag == PS_ACL_USER_OBJ || tag == PS_ACL_USER || tag == PS_ACL_GROUP_OBJ || tag == PS_ACL_GROUP ||
           tag == PS_ACL_CLASS_OBJ || tag == PS_ACL_OTHER_OBJ;
}

// Reads one attribute into out (entries with typeBits or-ed in). 0 with the
// entries, 0 with none when the attribute is absent or the file system keeps
// no ACLs (*unsupported then set), -1 with errno otherwise. A value the
// kernel should never give (bad version, ragged length, unknown tag) is EIO.
int readAttr(const Target& t, const char* attr, u32 typeBits, std::vector<psAclEntry>& out, bool* unsupported)
{
    std::vector<u8> raw;
    for (int attempt = 0; attempt < 4; attempt++) {
        // A null buffer of size 0 asks only for the length, so that raw can be sized for the real
        // read below.
        ssize_t need = gOps.getxattr(t.path, t.fd, t.nofollow, attr, nullptr, 0);
        if (need < 0) {
            if (errno == ENODATA)
                return 0;
            if (isUnsupported(errno)) {
                *unsupported = true;
                return 0;
            }
            return -1;
        }
        // Checked before the resize, so the reported length cannot make the buffer grow beyond the
        // largest list handled here.
        if ((size_t)need > kXattrMaxBytes) {
            errno = E2BIG;
            return -1;
        }
        raw.resize((size_t)need);
        ssize_t got = gOps.getxattr(t.path, t.fd, t.nofollow, attr, raw.data(), raw.size());
        if (got >= 0) {
            // The value may have shrunk since its length was asked, so only the bytes really read
            // are kept.
            raw.resize((size_t)got);
            break;
        }
        if (errno == ENODATA)
            return 0;
        if (errno != ERANGE) // the list grew between the two calls: ask again
            return -1;
        // Leaves with errno still ERANGE after the fourth try; falling out of the loop would parse
        // a buffer that was never filled.
        if (attempt == 3)
            return -1;
    }
    // The length test comes first because getLe32 needs four bytes. Three entries give 4 + 3 * 8 =
    // 28 bytes, and (28 - 4) % 8 is 0; 30 bytes would leave 6 over and fail.
    if (raw.size() < kXattrHeader || (raw.size() - kXattrHeader) % kXattrEntry != 0 ||
        getLe32(raw.data()) != kXattrVersion) {
        errno = EIO;
        return -1;
    }
    for (size_t off = kXattrHeader; off < raw.size(); off += kXattrEntry) {
        psAclEntry e{};
        e.a_type = getLe16(raw.data() + off);
        e.a_perm = (u16)(getLe16(raw.data() + off + 2) & PS_ACL_PERM_MASK);
        e.a_id = isNamed(e.a_type) ? getLe32(raw.data() + off + 4) : PS_ACL_NO_ID;
        if (!isKnownTag(e.a_type)) {
            errno = EIO;
            return -1;
        }
        // Or-ed in last, since isNamed and isKnownTag above compare the bare tag.
        e.a_type |= typeBits;
        out.push_back(e);
    }
    return 0;
}

// An access list that says no more than the mode bits.
bool isMinimal(const std::vector<psAclEntry>& access)
{
    for (const psAclEntry& e : access)
        if (e.a_type != PS_ACL_USER_OBJ && e.a_type != PS_ACL_GROUP_OBJ && e.a_type != PS_ACL_OTHER_OBJ)
            return false;
    return true;
}

// The whole list as this layer reports it (see the header).
int readList(const Target& t, std::vector<psAclEntry>& out)
{
    out.clear();
    struct stat st;
    if (gOps.stat(t.path, t.fd, t.nofollow, &st) != 0)
        return -1;
    if (S_ISLNK(st.st_mode))
        return 0; // a symbolic link itself never has a list
    bool unsupported = false;
    std::vector<psAclEntry> access, def;
    if (readAttr(t, kAccessAttr, 0, access, &unsupported) != 0)
        return -1;
    if (unsupported)
        return 0;
    if (S_ISDIR(st.st_mode) && readAttr(t, kDefaultAttr, PS_ACL_DEFAULT, def, &unsupported) != 0)
        return -1;
    // Reports no entries when the mode bits already say everything. A default list prevents this,
    // and the access entries are then reported even if minimal.
    if (def.empty() && isMinimal(access))
        return 0;
    // Only a default list exists, so the access part is made up from the mode: 0750 gives owner 7,
    // group 5 and others 0.
    if (access.empty()) {
        access.push_back({PS_ACL_USER_OBJ, PS_ACL_NO_ID, (u16)((st.st_mode >> 6) & 7), 0});
        access.push_back({PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, (u16)((st.st_mode >> 3) & 7), 0});
        access.push_back({PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, (u16)(st.st_mode & 7), 0});
    }
    out = std::move(access);
    out.insert(out.end(), def.begin(), def.end());
    return 0;
}

// Kernel form of one list, sorted by type and then id as the kernel wants.
std::vector<u8> encode(std::vector<psAclEntry> list)
{
    // The list is the function's own copy, so sorting leaves the caller's order alone. Ids are
    // compared only between entries of the same named tag; other ties keep their given order.
    std::stable_sort(list.begin(), list.end(), [](const psAclEntry& a, const psAclEntry& b) {
        u32 ta = a.a_type & ~PS_ACL_DEFAULT, tb = b.a_type & ~PS_ACL_DEFAULT;
        if (ta != tb)
            return ta < tb;
        return isNamed(ta) && a.a_id < b.a_id;
    });
    std::vector<u8> raw(kXattrHeader + kXattrEntry * list.size());
    setLe32(raw.data(), kXattrVersion);
    size_t off = kXattrHeader;
    for (const psAclEntry& e : list) {
        u32 tag = e.a_type & ~PS_ACL_DEFAULT;
        setLe16(raw.data() + off, (u16)tag);
        setLe16(raw.data() + off + 2, e.a_perm);
        // Whatever id the caller gave an unnamed entry is dropped here.
        setLe32(raw.data() + off + 4, isNamed(tag) ? e.a_id : PS_ACL_NO_ID);
        off += kXattrEntry;
    }
    return raw;
}

int setList(const Target& t, int nentries, const psAclEntry* buf)
{
    std::vector<psAclEntry> access, def;
    for (int i = 0; i < nentries; i++) {
        psAclEntry e = buf[i];
        u32 flag = e.a_type & PS_ACL_DEFAULT;
        // The whole list is checked before the first system call, so an invalid entry changes
        // nothing on the object. Stray permission bits are refused here, whereas readAttr masks
        // them off.
        if (!isKnownTag(e.a_type & ~PS_ACL_DEFAULT) || (e.a_perm & ~PS_ACL_PERM_MASK) != 0) {
            errno = EINVAL;
            return -1;
        }
        (flag ? def : access).push_back(e);
    }
    struct stat st;
    // The mode is needed twice: to refuse links, and to know whether there can be a default list
    // to remove.
    if (gOps.stat(t.path, t.fd, t.nofollow, &st) != 0)
        return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = EOPNOTSUPP; // a symbolic link keeps no list
        return -1;
    }
    if (!access.empty()) {
        std::vector<u8> raw = encode(access);
        if (gOps.setxattr(t.path, t.fd, t.nofollow, kAccessAttr, raw.data(), raw.size()) != 0)
            return -1;
    }
    if (!def.empty()) {
        std::vector<u8> raw = encode(def);
        if (gOps.setxattr(t.path, t.fd, t.nofollow, kDefaultAttr, raw.data(), raw.size()) != 0)
            return -1;
    } else if (S_ISDIR(st.st_mode)) {
        // The list given replaces the whole list, the default part too.
        if (gOps.removexattr(t.path, t.fd, t.nofollow, kDefaultAttr) != 0 && errno != ENODATA &&
            !isUnsupported(errno))
            return -1;
    }
    return 0;
}

// Common body of psAcl and psFAcl. The vectors used below may throw, and the handler turns that
// into -1 with ENOMEM so that bad_alloc does not reach the caller.
int call(const Target& t, int cmd, int nentries, psAclEntry* buf)
{
    try {
        switch (cmd) {
        case PS_ACL_CNT: {
            std::vector<psAclEntry> list;
            if (readList(t, list) != 0)
                return -1;
            return (int)list.size();
        }
        case PS_ACL_GET: {
            if (nentries < 0 || (nentries > 0 && buf == nullptr)) {
                errno = EINVAL;
                return -1;
            }
            std::vector<psAclEntry> list;
            if (readList(t, list) != 0)
                return -1;
            // Nothing is copied unless the whole list fits: five entries into room for four give
            // ENOSPC and leave buf untouched. PS_ACL_CNT tells the room needed.
            if (list.size() > (size_t)nentries) {
                errno = ENOSPC;
                return -1;
            }
            std::copy(list.begin(), list.end(), buf);
            return (int)list.size();
        }
        case PS_ACL_SET:
            if (nentries < 0 || nentries > PS_ACL_MAX_ENTRIES || (nentries > 0 && buf == nullptr)) {
                errno = EINVAL;
                return -1;
            }
            return setList(t, nentries, buf);
        default:
            errno = EINVAL;
            return -1;
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

} // namespace

int psAcl(const char* path, int cmd, int nentries, psAclEntry* buf, int flags)
{
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // The -1 selects the path calls. flags is compared as a whole value, so anything other than
    // exactly PS_ACL_NOFOLLOW follows links.
    return call(Target{path, -1, flags == PS_ACL_NOFOLLOW ? 1 : 0}, cmd, nentries, buf);
}

int psFAcl(int fd, int cmd, int nentries, psAclEntry* buf)
{
    // Needed because a negative fd would make the wrappers fall back to the empty path.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return call(Target{"", fd, 0}, cmd, nentries, buf);
}

const psAclSysOps* psAclDefaultSysOps() { return &kPlatformOps; }

// Copies the table, so the caller's may go away afterwards; null restores the platform's calls.
void psAclSetSysOps(const psAclSysOps* ops) { gOps = ops ? *ops : kPlatformOps; }
