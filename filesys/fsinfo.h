// File-system information: the mount list built from the platform's mount
// table and the virtual mount points of the options, the iterator over its
// file spaces by class, the file-system information record, the chain of
// mount entries that the attribute read uses to recognise mount points, and
// the stat helper client through which every stat and statvfs of the file
// layer goes, so that a hung network file system costs at most NFSTIMEOUT
// seconds per call.
//
// The stat helper client's state is process-wide and unguarded; the process
// runs it from one thread. A forked child never uses its parent's helper.
#pragma once

#include <sys/statvfs.h>
#include <sys/types.h>

#include "filesys/fmfspec.h"
#include "runtime/bvttypes.h"
#include "unixware/bvtstatblk.h"
#include "unixware/psmount.h"

// Sizes of the names the records hold, with their terminators.
constexpr size_t FS_NAME_SIZE = PS_MOUNT_POINT_SIZE; // 768
constexpr size_t FS_TYPE_SIZE = PS_FS_TYPE_SIZE;     // 32

// File-system classes (a bit mask) and the class of an excluded entry.
constexpr u32 FS_CLASS_LOCAL = PS_FS_LOCAL;
constexpr u32 FS_CLASS_REMOTE = PS_FS_REMOTE;
constexpr u32 FS_CLASS_REMOVABLE = PS_FS_REMOVABLE;
constexpr u32 FS_CLASS_EXCLUDED = 256;
constexpr u32 FS_CLASS_ANY = 65535;

// NFSTIMEOUT of a process that has no option object (a tool run without the
// client's start-up): the option's default.
constexpr i32 FS_DEFAULT_NFSTIMEOUT = 10;

// Pools of the mount lists (block-size arguments in KB).
constexpr int FS_LIST_POOL_KB = 500;
constexpr int FS_TEMP_POOL_KB = 100;

// Catalog message traced by GetFSList for each name it lists.
constexpr u32 FS_MSG_LISTED = 21851;

// One file system of the mount list, in the list's pool.
struct MntListEntry {
    struct statvfs64 vfs;        // all zero when statvfs64 failed
    char mountPoint[FS_NAME_SIZE];
    u32 isVirtual;               // 1: a virtual mount point from the options
    u32 excluded;                // 1: not to be processed
    char type[FS_TYPE_SIZE];     // type name from the mount table
};
static_assert(sizeof(MntListEntry) == sizeof(struct statvfs64) + FS_NAME_SIZE + 8 + FS_TYPE_SIZE,
              "64-bit layout of the mount-list entry");

// File-system information of one path.
struct FsInfo {
    u8 delimiter;           // '/'
    u16 reserved;           // 0
    u64 fsCapacity;         // bytes: total blocks x fragment size
    u64 fsOccupancy;        // bytes: (total - available to unprivileged users) x fragment size
    double fsGUICapacity;   // capacity in KB, plus 0.5
    u32 blockSize;          // fragment size
    u32 fsPercntUsed;       // occupancy as a percentage of capacity
    u8 driveLetter;         // none on this platform: 0
    u32 isLabelled;         // 1 on this platform
    u32 isNamed;            // 1 on this platform
    u32 isDrive;            // 0 on this platform
    u32 isRemote;
    u32 isRemovable;
    char uncName[FS_NAME_SIZE]; // never set on this platform
    char fsName[FS_NAME_SIZE];  // the path the record describes
    char fsType[FS_TYPE_SIZE];  // type name, upper case
    u64 inode;              // st_ino of the path
    u64 device;             // st_dev of the path
    u32 fsKind;             // 0 on this platform; its low byte is the attribute block's kind
    u32 isVirtual;          // set by the iterator
    u32 byName;             // 0, set by the iterator
    u32 isCluster;          // 0
    u32 isClusterDisk;      // 0
};
static_assert(offsetof(FsInfo, fsCapacity) == 8 && offsetof(FsInfo, uncName) == 64 &&
                  offsetof(FsInfo, inode) == 64 + 2 * FS_NAME_SIZE + FS_TYPE_SIZE,
              "64-bit layout of the file-system information");
static_assert(sizeof(FsInfo) == 1672, "64-bit layout of the file-system information");

// One mount point for the mount-point test of the attribute read, in the
// caller's pool.
struct MountEntry {
    MountEntry* next;
    u64 inode;
    u64 device;
    u32 reserved;
    u32 isVirtual;
    u32 isRemote;
    u32 byName;             // always 0 here
    char fsName[FS_NAME_SIZE];
};
static_assert(sizeof(MountEntry) == 40 + FS_NAME_SIZE, "64-bit layout of the mount entry");

// Private data of the iterator.
struct FileSpaceListPriv {
    u32 classMask;
    u32 nextIndex;
    u32 count;              // entries of list
    int pool;               // holds list and entries
    MntListEntry** list;    // null-terminated, or null
};

struct FileSpaceList {
    // 0 with the FileSpec's file space set to the next file system of the
    // class mask and info filled; RC_FINISHED (121) when none is left;
    // RC_NO_MEMORY when the file space cannot be stored.
    int (*fsGetNextFileSpace)(FileSpaceList* list, FsInfo* info, FileSpec* spec);
    FileSpaceListPriv* priv;
};

// ---- Option values ----
// NFSTIMEOUT, the VIRTUALMOUNTPOINT list (the option block's fileSpaceList,
// in option order) and the EXCLUDE.FS check (the option object's
// optCheckFsExclude operation) come from the calling thread's option object
// (optGetThreadOptionObjectP). They are read at every call and every list
// built, so options applied later, such as a server's option set, take
// effect at once. Without an option object NFSTIMEOUT is
// FS_DEFAULT_NFSTIMEOUT, there is no virtual mount point and nothing is
// excluded.

// ---- Mount list and iterator ----

// Builds the mount list into priv (its pool must be set): the mount table's
// entries in table order, then the virtual mount points in option order.
// Returns the number of entries (0: no list, or no memory).
u32 GetMountList(FileSpaceListPriv* priv);
// The next entry whose class meets the mask and which is not excluded: its
// mount point into nameOut (FS_NAME_SIZE bytes), its virtual flag into info.
// 0, or RC_FINISHED.
int GetNextFSName(FileSpaceListPriv* priv, char* nameOut, FsInfo* info);
// FS_CLASS_EXCLUDED for an excluded entry, else the class of its type; an
// entry of a pseudo file-system type is then marked excluded.
u32 DetermineMntType(MntListEntry* entry);
// The classification of a base type name (from the mount table: Linux's
// statvfs has no type name): copies it into typeOut (FS_TYPE_SIZE bytes) and
// sets the remote and removable flags.
void DetermineMntTypeFS(const char* baseType, char* typeOut, u32* remote, u32* removable);

// Information of the file system at path (empty: "/"), through the stat
// helper client. 0, or the TransErrno code of the failing statvfs64 or stat;
// PS_RC_NAME_TOO_LONG for a path of FS_NAME_SIZE bytes or more.
int GetFSInfo(const char* path, FsInfo* info);
// GetFSInfo of the spec's file space.
int fioStatFS(FileSpec* spec, FsInfo* info);

// Iterator over the file systems of a class mask, or null when there is no
// list (no mount table, or no memory).
FileSpaceList* new_FileSpaceList(u32 classMask);
// Destroys the iterator's pool and frees it; null does nothing.
void delete_FileSpaceList(FileSpaceList* list);
int fsGetNextFileSpace(FileSpaceList* list, FsInfo* info, FileSpec* spec);

// The chain of mount entries of every file system, in iteration order, in
// pool. 0 with *chainOut set; RC_NO_MEMORY (and *chainOut null) when the
// scratch spec, the iterator or an entry cannot be made; another code of
// the iterator likewise. Entries made before a failure stay in the pool.
int fsGetMountEntries(MountEntry** chainOut, int pool);
// Allocation of the mount entries (tests make it fail); null restores mpAlloc.
typedef void* (*fsPoolAllocFn)(int pool, i32 size);
void fsSetMountEntryAlloc(fsPoolAllocFn fn);

// Tracked copies of the mount points whose class meets the mask (an
// excluded entry never does), null-terminated in a tracked array; null when
// there is none or memory runs out. The caller frees the names and the array.
char** GetFSList(u32 classMask);

// 1 when a file space of this delimiter (0 or '/') and type can be handled.
int fsIsFSTypeSupported(char delimiter, const char* type);

// ---- Stat helper client ----

// The call of operation (BVT_OP_*) on path with the caller's record of the
// operation's size; argument is the record's size for BVT_OP_STATVFS64, else
// 0. With NFSTIMEOUT of 1 or more the call goes through the helper program;
// a call not answered within NFSTIMEOUT seconds, or whose helper ends while
// serving it, fails with errno ESTALE and stops the helper (the next call
// starts a new one). A path too long for the shared block, or any call while
// no helper can be had, is made directly. Returns the call's result (0 or
// -1 with errno).
int bvtNFSsyscalls(const char* path, i32 argument, void* record, i32 operation);

// The helper's path: the directory of BVT_DIR (else the install directory
// "/usr/zevo/") and "bvtstat". In a set-user-id process BVT_DIR is not read:
// the helper is taken from the directory of the running executable. 0 with
// the path in out (size bytes), or -1.
int GetProgramPath(char* out, size_t size);
// Creates and attaches the shared block and the semaphore set; 0 or -1 (one
// error-log line, nothing left behind).
int establishShrMem();
// Starts the helper at path on the block; 0 or -1 (error-log line, clean-up).
int forkBvtstat(const char* path);
// Waits at most seconds for the helper to answer (semaphore 0 is 0). 0; -1
// with errno EAGAIN after the time-out, ECHILD when the helper has ended,
// another errno when the semaphore set is gone.
int WaitForstatFS(BvtStatBlock* block, i32 seconds);
// Stops a running helper (SIGTERM; the child registry reaps it) and removes
// the block and the semaphore set. Also for the process's clean-up at exit.
void bvtcleanUpShared();

// The client's state, for inspection.
struct BvtStatClientInfo {
    pid_t helperPid; // -1 when none
    i32 shmId;       // -1 when none
    i32 semId;       // -1 when none
    u32 gaveUp;      // 1: the helper is never started again in this process
};
void bvtStatGetClientInfo(BvtStatClientInfo* out);
