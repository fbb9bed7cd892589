// The access-control-list call of this platform: psAcl counts, reads and sets
// the access control list of an object as a list of 12-byte entries (type,
// user or group id, permission bits). The kernel keeps POSIX ACLs in the
// extended attributes system.posix_acl_access and system.posix_acl_default;
// this layer reads and writes those attributes itself (no ACL library) and
// translates each entry to and from the 12-byte form.
//
// The entries travel to the server inside the object data stream exactly as
// this layer returns them, so the entry-type codes below are part of the
// stored data and must never change:
//   PS_ACL_USER_OBJ   0x01  owner            (id PS_ACL_NO_ID)
//   PS_ACL_USER       0x02  a named user     (id: the uid)
//   PS_ACL_GROUP_OBJ  0x04  owning group     (id PS_ACL_NO_ID)
//   PS_ACL_GROUP      0x08  a named group    (id: the gid)
//   PS_ACL_CLASS_OBJ  0x10  the mask entry   (id PS_ACL_NO_ID)
//   PS_ACL_OTHER_OBJ  0x20  everybody else   (id PS_ACL_NO_ID)
// An entry of a directory's default list (the list that new objects inside it
// inherit) has PS_ACL_DEFAULT or-ed into its type. The access codes are the
// kernel's own tag values. Permission bits: 4 read, 2 write, 1 execute. The
// entry is in host byte order; its last two bytes are alignment and are
// written as 0.
//
// What counts as a list: an object whose permissions are fully described by
// its mode bits (no named entries, no mask, no default list) has no list:
// PS_ACL_CNT gives 0 for it, whatever the kernel keeps. An object with a
// default list but only base access entries reports the three base entries
// built from its mode, then the default entries. Access entries always come
// first, in the kernel's order, then the default entries.
//
// Errors: -1 with errno.
//   EOPNOTSUPP (== ENOTSUP here)  the file system keeps no ACLs. Counting and
//                                 reading on such a file system give 0
//                                 entries instead; only PS_ACL_SET reports it.
//   ENOSPC   PS_ACL_GET with room for fewer entries than the list has
//   EINVAL   a bad command, count, entry type or permission; an ACL the
//            kernel refuses
//   others   from the stat and extended-attribute calls (ENOENT, EACCES,
//            ELOOP, EPERM, ...)
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "runtime/bvttypes.h"

// Commands, with the numbers of the classic call.
constexpr int PS_ACL_GET = 1;
constexpr int PS_ACL_SET = 2;
constexpr int PS_ACL_CNT = 3;

// Entry types (see above).
constexpr u32 PS_ACL_USER_OBJ = 0x01;
constexpr u32 PS_ACL_USER = 0x02;
constexpr u32 PS_ACL_GROUP_OBJ = 0x04;
constexpr u32 PS_ACL_GROUP = 0x08;
constexpr u32 PS_ACL_CLASS_OBJ = 0x10;
constexpr u32 PS_ACL_OTHER_OBJ = 0x20;
constexpr u32 PS_ACL_DEFAULT = 0x10000;

// Permission bits of an entry.
constexpr u16 PS_ACL_READ = 4;
constexpr u16 PS_ACL_WRITE = 2;
constexpr u16 PS_ACL_EXECUTE = 1;
constexpr u16 PS_ACL_PERM_MASK = 7;

// The id of an entry that names no user or group.
constexpr u32 PS_ACL_NO_ID = 0xFFFFFFFFu;

// Most entries one list may hold (the stream carries a list in one block of
// at most 64,512 bytes).
constexpr int PS_ACL_MAX_ENTRIES = 5376;

// One entry, 12 bytes in host byte order.
struct psAclEntry {
    u32 a_type;
    u32 a_id;
    u16 a_perm;
    u16 a_pad; // alignment, 0
};
static_assert(sizeof(psAclEntry) == 12, "the 12-byte entry travels in the object data stream");
static_assert(offsetof(psAclEntry, a_id) == 4 && offsetof(psAclEntry, a_perm) == 8, "entry layout");
constexpr u32 PS_ACL_ENTRY_SIZE = sizeof(psAclEntry);

// Flags of psAcl.
constexpr int PS_ACL_FOLLOW = 0;   // a symbolic link at the end of path is followed
constexpr int PS_ACL_NOFOLLOW = 1; // the object is path itself: a symbolic link has no list

// The call on a name.
//   PS_ACL_CNT: entries of the list (0: none); buf is not used.
//   PS_ACL_GET: the list into buf (room for nentries); the number of entries.
//   PS_ACL_SET: replaces the list by nentries entries of buf (any order; the
//     access entries must hold the owner, group and other entries, and the
//     mask when named entries are present); a directory's default list is
//     replaced by the default entries given, or removed when none are. 0.
int psAcl(const char* path, int cmd, int nentries, psAclEntry* buf, int flags);
// The same on an open descriptor (never a symbolic link).
int psFAcl(int fd, int cmd, int nentries, psAclEntry* buf);

// ---- The system calls beneath, replaceable by tests ----
// Each takes a name with its no-follow flag, or a descriptor (fd >= 0, name
// then ignored), and behaves as the extended-attribute or stat call it names
// (-1 with errno on failure).
struct psAclSysOps {
    ssize_t (*getxattr)(const char* path, int fd, int nofollow, const char* attr, void* value, size_t size);
    int (*setxattr)(const char* path, int fd, int nofollow, const char* attr, const void* value, size_t size);
    int (*removexattr)(const char* path, int fd, int nofollow, const char* attr);
    int (*stat)(const char* path, int fd, int nofollow, struct stat* out);
};
// The platform's calls.
const psAclSysOps* psAclDefaultSysOps();
// Installs ops (copied); null restores the platform's calls.
void psAclSetSysOps(const psAclSysOps* ops);
