// Directory listing: one directory read into two lists, the ordinary
// subdirectories to descend into and the other objects, each entry
// (DirEntNode) carrying its attribute block and, for a backup or archive, its
// management-class binding; the exclude.dir rules, mount points and the
// unreadable-object flag applied on the way; both lists sorted by name under
// the process-wide case state. The same scanner describes a single named
// object in the same entry form.
//
// Entries are read with fdopendir/readdir on a descriptor of the directory
// and fstatat on that descriptor, so a name is looked up once, relative to
// the directory, whatever the depth of its path. The directory itself is
// opened without following a symbolic link at the end of its path unless the
// scan follows links (FIO_SCAN_FOLLOW): a directory swapped for a link
// between two listings is refused like any object that is no directory
// (RC_ACCESS_DENIED) rather than listed through the link.
//
// What a caller may rely on:
//  - Every object of a readable directory is in the lists unless a rule
//    leaves it out (exclude.dir, a mount point, an ordinary directory when no
//    directory list is wanted): an object whose attributes cannot be read
//    (vanished, access denied, stale network handle) is listed with
//    DIRENT_FLAG_UNREADABLE, the first entry of the directory like any other.
//    A listing never comes back empty with 0 because one entry failed.
//  - Files of any size are listed with their full size.
//  - A subdirectory on a device that no mount point of the mount table has
//    (a nested subvolume) is listed as a directory of the file system it is
//    in, after the mount table has been read again once in the listing.
//  - Entries live in the caller's pools; destroying the two pools releases
//    the lists. The FileSpec is only read.
//
// The case state is process-wide and unguarded; one listing runs on the
// caller's thread and calls the yield hook SwitchProcess once for every
// entry it examines (and the sort once before each merge step).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>

#include "filesys/fioattr.h"
#include "runtime/bvttypes.h"

struct FileSpec;
struct MountEntry;
struct PolicyObject;

// A pool handle that names no pool.
constexpr int MEMPOOL_INVALID = -1;

// Scan flags.
constexpr u8 FIO_SCAN_DIRS = 1;    // return ordinary subdirectories
constexpr u8 FIO_SCAN_OBJECTS = 2; // return every other object
constexpr u8 FIO_SCAN_FOLLOW = 4;  // follow symbolic links

// The list-contents flag.
constexpr int FIO_LIST_OBJECT = 0;   // describe the one object the FileSpec names
constexpr int FIO_LIST_CONTENTS = 1; // read the directory's entries

// Bind function that lists without binding files (directories are bound
// whatever the function); the others are those of protocol/mcbind.h.
constexpr u32 FIO_BIND_NONE = 10;

// Flags of an entry.
constexpr u8 DIRENT_FLAG_UNREADABLE = 0x01; // attributes could not be read; the block is as far as filled

// Answers of fioCheckDirExclude.
constexpr int FIO_DIR_EXCLUDED = 0;
constexpr int FIO_DIR_NOT_EXCLUDED = 3;

// Answers and arguments of fioSetCompare.
constexpr int FIO_COMPARE_SENSITIVE = 1;
constexpr int FIO_COMPARE_INSENSITIVE = 2;

// Catalog messages of this module.
constexpr u32 FIO_MSG_CANNOT_LIST = 20521;       // path: cannot be read or does not exist
constexpr u32 FIO_MSG_CASE_SENSITIVE = 22120;
constexpr u32 FIO_MSG_CASE_INSENSITIVE = 22121;
constexpr u32 FIO_MSG_CASE_UNKNOWN = 22122;      // the value given

// One entry of a list, in the list's pool with room for exactly its name.
struct DirEntNode {
    DirEntNode* next;  // null at the end of the list
    attrib attributes;
    u8 flags;          // DIRENT_FLAG_*
    char name[];       // the delimiter, the object's name and a terminating zero
                       // (a single object: the FileSpec's low-level name)
};
static_assert(offsetof(DirEntNode, attributes) == 8 && offsetof(DirEntNode, flags) == 8 + sizeof(attrib) &&
                  offsetof(DirEntNode, name) == 9 + sizeof(attrib),
              "64-bit layout of the directory entry");
// Bytes of an entry whose name (delimiter included) is nameLength bytes.
constexpr size_t fioDirEntSize(size_t nameLength) { return offsetof(DirEntNode, name) + nameLength + 1; }

// Scan state, from the tracked allocator (fioScanBegin to fioScanEnd).
struct FioScanState {
    char* path;            // the caller's buffer: the directory path, then each entry's full path
    size_t pathCapacity;   // bytes of the buffer
    size_t appendOffset;   // where an entry's delimiter and name go
    u8 scanFlags;          // FIO_SCAN_*
    int listContents;      // FIO_LIST_CONTENTS or FIO_LIST_OBJECT
    int firstCall;         // 1 until the first fioScanDirEntry
    void* callerValue;     // kept, never read
    DIR* stream;           // the open directory stream, null before the first read
    int dirFd;             // its descriptor, -1 when none
    u32 gotEntry;          // 1 when the last read described an object (whatever its code)
    u32 dirDeviceKnown;    // 1 when dirDevice holds the listed directory's st_dev
    u64 dirDevice;
    MountEntry* mounts;    // the mount chain in use: the FileSpec's, or the one read again
    int workPool;          // holds a chain read again and aclSpec; MEMPOOL_INVALID until needed
    u32 mountsReread;      // 1 once the mount table was read again in this scan
    u8 fsKind;             // file-system kind of every entry (the FileSpec's)
    char delimiter;        // the FileSpec's directory delimiter
    FileSpec* aclSpec;     // names an entry for the access-control-list read (in workPool), or null
};

// ---- Listing ----

// Lists the directory named by the spec's full path (FIO_LIST_CONTENTS), or
// describes the object named by its full name (FIO_LIST_OBJECT), into the
// wanted heads (null: not wanted; the same head twice: one mixed list).
// Each wanted head needs a live pool. bindFunction: PB_FUNC_* or
// FIO_BIND_NONE; exclude.dir rules apply unless it is PB_FUNC_ARCHIVE, and an
// archive follows symbolic links when ARCHSYMLINKASFILE is yes. policy must
// not be null. The object list is sorted when sortObjects is 1, the
// directory list when sortDirs is 1 (a mixed list when either is).
// Returns 0 with the lists; RC_ACCESS_DENIED or RC_NOT_FOUND with empty
// lists when a single object cannot be read or does not exist, or when the
// directory cannot be opened for lack of permission (or is no directory,
// see above); FIO_RC_PATH_NOT_FOUND
// (105) when the directory does not exist; RC_NO_MEMORY; or the code of a
// failing read that ends the listing (the entries made before it stay in
// the lists, unsorted).
int fioGetDirEntries2(PolicyObject* policy, int memPoolDir, int memPoolObj, FileSpec* spec, DirEntNode** dirHead,
                      DirEntNode** objHead, u32 bindFunction, int listContents, int sortObjects, int sortDirs,
                      void* callerValue);

// ---- The scanner ----

// New scan state over the caller's path buffer (pathCapacity bytes), which
// holds the directory path of pathLength bytes (FIO_LIST_CONTENTS), or the
// object's full name (FIO_LIST_OBJECT). The buffer must stay valid until
// fioScanEnd; for a directory it needs room for the path, a delimiter, the
// longest name (NAME_MAX bytes) and a terminating zero, or a longer name is
// reported as PS_RC_NAME_TOO_LONG. 0, or RC_NO_MEMORY with *out null.
int fioScanBegin(FileSpec* spec, int listContents, char* path, size_t pathCapacity, size_t pathLength, u8 scanFlags,
                 void* callerValue, FioScanState** out);
// Reads the next object into work (room for fioDirEntSize(NAME_MAX + 1), or
// for the low-level name) with its size into *size, and its full path into
// the path buffer; calls the yield hook once for every object it reads,
// those the scan flags pass over included. 0; RC_FINISHED at the end (a
// single object: at every later call, and at once for an ordinary
// directory with scan flags 0); the code of the object's
// attribute read (the entry then filled as far as it could be, and returned
// whatever the scan flags); a code of opening or reading the directory
// (state->gotEntry 0): RC_ACCESS_DENIED (also for an object that is no
// directory, a link where the scan does not follow links among them),
// FIO_RC_PATH_NOT_FOUND for a missing directory, or another code. A stale
// network handle (RC_STALE_HANDLE) is reported as such. The entries of a
// directory come with their access control list unread
// (ATTRIB_FLAG_ACL_UNREAD, see fioCmpAttribs and fioCompleteAcl); a single
// object comes with it read.
int fioScanDirEntry(FileSpec* spec, DirEntNode* work, size_t* size, FioScanState* state);
// Closes the stream and frees the state and what it holds; null is ignored.
void fioScanEnd(FioScanState* state);

// ---- Parts of the listing ----

// FIO_DIR_EXCLUDED when an exclude.dir rule (the DFS rules for file-system
// kind 7 on a platform that keeps them) matches the whole path, else
// FIO_DIR_NOT_EXCLUDED.
int fioCheckDirExclude(PolicyObject* policy, const char* path, u8 fsKind);
// Appends a copy of size bytes of work (in pool) after *tail, setting *head
// for the first one. 0, or RC_NO_MEMORY with the list unchanged.
int InsertNodeInList(int pool, DirEntNode** head, DirEntNode** tail, const DirEntNode* work, size_t size);
// Order of the two names, their delimiters included: StrCmp under case
// state 1, else StriCmp.
int CmpDirEntNode(const DirEntNode* a, const DirEntNode* b);

// ---- Case state (initially 1: case-sensitive) ----
int GetCaseSensitiveState();
void SetCaseSensitiveState(int state);
// FIO_COMPARE_SENSITIVE or FIO_COMPARE_INSENSITIVE sets the state; another
// value changes nothing. Traced (FILEOPS). Returns the previous state as
// FIO_COMPARE_SENSITIVE or FIO_COMPARE_INSENSITIVE.
int fioSetCompare(int mode);

// 1 when the directory of the spec's full path ("" stands for "/") has a
// subdirectory (with anyObject 1: any object), else 0.
int fioDoSubdirsExist(FileSpec* spec, int anyObject);

// ---- Test seam ----
// The stat call the scanner makes for each entry (and, with the name "" and
// AT_EMPTY_PATH, for the listed directory itself): fstatat's arguments and
// result. Null restores fstatat.
typedef int (*fioDirStatFn)(int dirFd, const char* name, struct stat* st, int flags);
void fioSetDirStatHook(fioDirStatFn fn);
// Whether an entry's access-control-list attributes are first looked at
// relative to the directory's descriptor (1, the default; a kernel without
// that call makes it 0 by itself) or by full path (0).
void fioSetDirXattrAt(int on);
