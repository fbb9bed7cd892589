// The mount table of this platform and the classes of its file-system types.
//
// The table is the kernel's list of mounted file systems (/proc/self/mounts,
// one "source mount-point type options freq pass" line per mount, blanks in a
// field written as octal escapes). It is read in one pass into a list, so a
// caller that counts and then fills works on one and the same table. Linux's
// statvfs carries no type name, so the type of a file system always comes
// from here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/bvttypes.h"

// A mount point is kept whole up to PS_MOUNT_POINT_SIZE - 1 bytes (the size
// of the records that hold it); a longer one is left out of the table.
constexpr size_t PS_MOUNT_POINT_SIZE = 768;
// A type name is kept up to PS_FS_TYPE_SIZE - 1 bytes.
constexpr size_t PS_FS_TYPE_SIZE = 32;

// File-system classes (a bit mask).
constexpr u32 PS_FS_LOCAL = 1;
constexpr u32 PS_FS_REMOTE = 2;
constexpr u32 PS_FS_REMOVABLE = 4;

struct psMountRecord {
    std::string mountPoint;
    std::string type;
};

// Reads the table into out (replacing its contents), in table order. When a
// mount point occurs more than once the last mount wins: only its last
// entry is kept, at that entry's place. A mount point longer than
// PS_MOUNT_POINT_SIZE - 1 bytes is left out with an error-log line (class FS).
// Returns 0; -1 when the table cannot be opened (errno set); RC_NO_MEMORY.
int psReadMountTable(std::vector<psMountRecord>& out);

// The file the table is read from: /proc/self/mounts, or the file a test
// names (null restores the default). The text is copied.
void psSetMountTablePath(const char* path);
const char* psGetMountTablePath();

// Class of a file-system type: local (ext2, ext3, ext4, xfs, btrfs, tmpfs,
// vfat, msdos, exfat, overlay), remote (nfs, nfs4, cifs, smb3), removable
// (iso9660, udf); every other type counts as remote.
u32 psFsTypeClass(const char* type);
// 1 for the kernel's pseudo file systems (proc, sysfs, devtmpfs, devpts,
// cgroup, ...), which are never processed; else 0.
int psFsTypeExcluded(const char* type);

// The type of the file system that holds path, by the table entry with the
// longest mount point that is path itself or a leading directory of it.
// Writes at most size bytes with the terminator. 0, or -1 when the table
// cannot be read or no entry covers path (typeOut is then empty).
int psMountTypeOf(const char* path, char* typeOut, size_t size);
