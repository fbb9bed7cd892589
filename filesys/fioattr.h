// File attributes and access checks: the attribute block `attrib` of an
// object, reading it from the file system (fioGetAttrib), the comparison the
// incremental backup decides with (fioCmpAttribs), putting owner, mode and
// times back on a restored object, the access checks of the restore, deleting
// objects, creating the missing directories of a path and rewriting the
// global-root prefixes.
//
// Owner, mode and times are always set without following a symbolic link at
// the end of the name (or on an open descriptor), so a restore run by root
// cannot be turned onto another file by a planted link. Reading attributes
// follows links only when the caller asks for it.
//
// Sizes are kept in full (64 bits): files of any size are read, compared and
// set. The inode number is kept as it travels to the server, its low 32 bits.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct FileSpec;
struct CorrCEntry;
struct MountEntry;

// ---- The attribute block ----

constexpr u8 ATTRIB_FORMAT_THIS_PLATFORM = 12;
constexpr u8 ATTRIB_SOURCE_LOCAL = 1;
constexpr u8 ATTRIB_PLATFORM_VERSION = 2;
constexpr int ATTRIB_RESERVED_WORDS = 7;
// Unit of the allocated-units field.
constexpr u64 ATTRIB_ALLOC_UNIT = 1024;

struct attrib {
    u8 format;        // ATTRIB_FORMAT_THIS_PLATFORM for this platform's objects
    u8 fsKind;        // file-system kind (low byte of the local file-space entry's kind word)
    u8 source;        // ATTRIB_SOURCE_LOCAL when read here; a server record's value otherwise
    u64 size;         // bytes; 0 for special files
    u16 type;         // type word, ATTRIB_TYPE_* below
    void* boundClass; // management class the object is bound to (not owned)
    u32 classId;
    u32 copyGroupId;
    u8 insertDate[7]; // nfDate of the server's version; zero in a local read
    u8 flags;         // ATTRIB_FLAG_* (the system numbers them as bits 24-31)
    u32 transfer;     // bits 0-2 carried to and from the server unchanged
    // From here on: the platform part that travels in the platform attribute
    // block (all but `reserved` and the high word of allocUnits).
    u8 version;       // ATTRIB_PLATFORM_VERSION
    u32 inode;        // low 32 bits of st_ino, as it travels
    u32 mode;         // st_mode: permission and file-type bits
    u32 uid;
    u32 gid;
    u32 mtime;        // seconds since 1970
    u32 ctime;
    u32 aclSize;      // bytes of the access control list (entries x 12), 0 without one
    u32 reserved;     // cleared by every read
    u32 atime;
    u64 allocUnits;   // allocated size in units of ATTRIB_ALLOC_UNIT bytes
    u32 reservedWords[ATTRIB_RESERVED_WORDS]; // carried unchanged, host byte order
    u32 aclChecksum;  // CheckSumBuff of the normalised list, 0 without one
    u32 major;        // of st_rdev
    u32 minor;
};
static_assert(sizeof(void*) == 8, "the attribute block is laid out for 64-bit");
static_assert(offsetof(attrib, size) == 8 && offsetof(attrib, type) == 16 && offsetof(attrib, boundClass) == 24,
              "64-bit layout of the attribute block");
static_assert(offsetof(attrib, insertDate) == 40 && offsetof(attrib, flags) == 47 && offsetof(attrib, transfer) == 48,
              "the flags byte follows the insert date");
static_assert(offsetof(attrib, version) == 52 && offsetof(attrib, inode) == 56 && offsetof(attrib, atime) == 88 &&
                  offsetof(attrib, allocUnits) == 96 && offsetof(attrib, reservedWords) == 104 &&
                  offsetof(attrib, aclChecksum) == 132 && offsetof(attrib, minor) == 140,
              "64-bit layout of the platform part");
static_assert(sizeof(attrib) == 144, "64-bit layout of the attribute block");
// The platform part: from the version byte to the end of the block (what a
// reader of another platform's record clears).
constexpr size_t ATTRIB_PLATFORM_OFFSET = offsetof(attrib, version);
constexpr size_t ATTRIB_PLATFORM_BYTES = sizeof(attrib) - ATTRIB_PLATFORM_OFFSET;

// Flag bits of the flags byte, with the system's numbering.
constexpr u8 ATTRIB_FLAG_BIND_MASK = 0x07;   // bits 24-26: bind state
constexpr u8 ATTRIB_FLAG_OLD_FORMAT = 0x08;  // bit 27: from an old-format server record
// Bit 28: a directory listing left the access control list unread (aclSize
// and aclChecksum 0); fioCompleteAcl reads it. Local only, never sent.
constexpr u8 ATTRIB_FLAG_ACL_UNREAD = 0x10;
constexpr u8 ATTRIB_FLAG_BIT29 = 0x20;       // bits 29, 30: carried to and from the server
constexpr u8 ATTRIB_FLAG_BIT30 = 0x40;
constexpr u8 ATTRIB_FLAG_SPARSE = 0x80;      // bit 31: fewer bytes allocated than the size

// The type word.
constexpr u16 ATTRIB_TYPE_KIND_MASK = 0x0007;   // bits 0-2
constexpr u16 ATTRIB_TYPE_FILE = 1;
constexpr u16 ATTRIB_TYPE_DIR = 2;
constexpr u16 ATTRIB_TYPE_SPECIAL = 4;          // FIFO, character or block device
constexpr u16 ATTRIB_TYPE_OTHER = 6;            // socket and the like; unreadable objects
constexpr u16 ATTRIB_TYPE_CLASS_MASK = 0x0038;  // bits 3-5
constexpr u16 ATTRIB_TYPE_ORDINARY = 8;
constexpr u16 ATTRIB_TYPE_SYMLINK = 16;
constexpr u16 ATTRIB_TYPE_LOCAL_MOUNT = 24;     // root of a local mounted file system
constexpr u16 ATTRIB_TYPE_REMOTE_MOUNT = 32;    // root of a remote one, or an unknown device
constexpr u16 ATTRIB_TYPE_LINK_LOOP = 48;       // set by the directory listing
constexpr u16 ATTRIB_TYPE_PROCESSABLE = 0x240;  // bits 6 and 9: files, directories, special files
constexpr u16 ATTRIB_TYPE_UNPROCESSABLE = 0x80; // bit 7: every other kind
constexpr u16 ATTRIB_TYPE_HARDLINKED = 0x100;   // bit 8
// The type word of an object whose attributes cannot be read (134).
constexpr u16 ATTRIB_TYPE_UNREADABLE = ATTRIB_TYPE_OTHER | ATTRIB_TYPE_UNPROCESSABLE;
// A symbolic link read without following it: 17 (with the processable bits).
constexpr u16 ATTRIB_TYPE_LINK_NOFOLLOW = ATTRIB_TYPE_FILE | ATTRIB_TYPE_SYMLINK;

// ---- Return codes of this module ----
constexpr int FIO_RC_PATH_NOT_FOUND = 105; // a level of the path is missing (other platforms)
constexpr int FIO_RC_NO_DELIMITER = 124;  // no delimiter left in a path
constexpr int FIO_RC_NOT_A_DIR = 126;     // a level of a path is not a directory
constexpr int FIO_RC_PATH_TOO_LONG = 128;
constexpr int FIO_RC_MKDIR_REFUSED = 167; // creating a directory was refused for lack of permission
constexpr int FIO_RC_READ_ONLY_ROOT = 907; // the object is read-only and the caller is root

// Results of fioCmpAttribs.
constexpr int ATTRIBS_BACKUP = 1;  // send the object again, data and all
constexpr int ATTRIBS_UPDATE = -1; // send the attributes again, without the data
constexpr int ATTRIBS_EQUAL = 0;

// Which time fioAttrToNfdate converts.
constexpr int FIO_DATE_MTIME = 1;
constexpr int FIO_DATE_MINUS_INFINITY = 2;
constexpr int FIO_DATE_ATIME = 3;

// Access modes of fioCheckFileAccess (those of access(2); 2 is special).
constexpr int FIO_ACCESS_EXISTS = 0;
constexpr int FIO_ACCESS_WRITE = 2;
constexpr int FIO_ACCESS_READ = 4;

// Longest full path fioMkDirPath works on.
constexpr size_t FIO_MKDIR_PATH_MAX = 768;

// ---- Reading attributes ----

// Reads the object named by the spec's full name into out, following a
// symbolic link at its end when follow is 1. out is always usable: cleared,
// source 1, and type word ATTRIB_TYPE_UNREADABLE when the object cannot be
// read. 0; RC_ACCESS_DENIED for names the client must not touch
// (psGetFileAccess); the TransErrno code of a failing stat; the code of the
// access-list read; RC_NO_MEMORY when the spec's name cannot be composed.
int fioGetAttrib(FileSpec* spec, attrib* out, int follow);
// Fills out from a stat record with the given type word: size (0 for special
// files), times, mode, inode, owner, device numbers, allocated units from
// st_blocks and the sparse flag (set for a regular file with fewer bytes
// allocated than its size, cleared otherwise); clears the old-format flag.
void CopyStatToAttrib(attrib* out, const struct stat* st, u16 type);
// Low bits of the type word for an st_mode (symbolic link: ATTRIB_TYPE_SYMLINK).
u16 GetFileType(u32 mode);
// The type word whose kind and class are set, with the processable mark (a
// file, directory or special kind; the unprocessable mark otherwise) and the
// hard-link mark (an ordinary or special file with more than one link).
u16 fioMarkFileType(u16 type, u64 links);
// What fioWalkMounts returns when no entry of the chain has the device.
constexpr u16 FIO_MOUNT_DEVICE_UNKNOWN = 0;
// The class bits a mount-point chain gives the directory fullName with the
// stat record st: a local or remote mount point (by name, or by device and
// inode), ordinary when an entry has its device, else
// FIO_MOUNT_DEVICE_UNKNOWN.
u16 fioWalkMounts(const MountEntry* m, const char* fullName, const struct stat& st);
// The type word of an object from its stat record: the link itself when a
// symbolic link is not followed, else its kind with the class dirClass()
// gives a directory (ordinary for any other kind); then the marks above.
template <class DirClass>
u16 fioTypeOfStat(const struct stat& st, bool follow, DirClass dirClass)
{
    u16 type;
    if (!follow && S_ISLNK(st.st_mode)) {
        type = ATTRIB_TYPE_LINK_NOFOLLOW;
    } else {
        u16 low = GetFileType((u32)st.st_mode);
        type = low == ATTRIB_TYPE_DIR ? (u16)(low | dirClass()) : (u16)(low | ATTRIB_TYPE_ORDINARY);
    }
    return fioMarkFileType(type, (u64)st.st_nlink);
}
// A failed stat of name with errno err: out is marked unreadable, the error
// is traced under the caller's name who (not for a missing object), and the
// TransErrno code of the stat or lstat is returned.
int fioStatFailed(attrib* out, int err, const char* who, const char* name, bool follow);
// 0, or RC_ACCESS_DENIED for "/proc", names below "/proc/" and names below
// "/system/processor/".
int psGetFileAccess(const char* fullName);

// The file-system kind of a local file-space entry. The default source is
// the file-space tables' ctGetFsKind (the low byte of the entry's kind word,
// 0 for every file system of this platform); a program or test may replace
// it (null restores the default).
typedef u8 (*fioFsKindFn)(const CorrCEntry* entry);
void fioSetFsKindSource(fioFsKindFn fn);
// The file-system kind fioGetAttrib gives an object of the spec: from its
// local file-space entry through the source above, 0 without one.
u8 fioFsKindOf(const FileSpec* spec);

// ---- Comparing ----

// old: the block the server holds; now: the one just read. ATTRIBS_BACKUP,
// ATTRIBS_UPDATE or ATTRIBS_EQUAL (see the source for the order of tests).
// A block whose access control list is unread (ATTRIB_FLAG_ACL_UNREAD)
// compares its list as equal to the other block's while both describe the
// object in the same status (same inode and status-change time: any change
// of a list sets the status-change time); otherwise the caller reads the
// list first (fioAclWanted, fioCompleteAcl), or the lists count as
// different.
int fioCmpAttribs(const attrib* old, const attrib* now);
// 1 when old or now left the list unread and fioCmpAttribs needs it: the
// object's inode or status-change time differ, so the list may have
// changed. Else 0.
int fioAclWanted(const attrib* old, const attrib* now);
// Reads the size and checksum of the list of the object spec names into a
// block that left them unread (fioGetACL_Attrib) and clears the flag; a
// block with the list read is left as it is. 0 or the read's code.
int fioCompleteAcl(FileSpec* spec, attrib* a);
// With a date: 1 when now's mtime (local time) is later than it; without one:
// 1 when fioCmpAttribs is not ATTRIBS_EQUAL. Else 0.
int fioCmpRoot(const attrib* old, const attrib* now, const nfDate* date);
// 1 when a's mtime, or else a's ctime, is later than b's (signed 32-bit).
int fioCmpforNewer(const attrib* a, const attrib* b);
// which FIO_DATE_MTIME or FIO_DATE_ATIME: that time in local time;
// FIO_DATE_MINUS_INFINITY: minus infinity; other values leave out untouched. 0.
int fioAttrToNfdate(const attrib* a, nfDate* out, int which);
// True for every size: files of any size are handled.
bool fioIsFilesizeSupported(const attrib* a);

// ---- Access checks ----

// FIO_ACCESS_WRITE: may the object be replaced. When its owner-write bit is
// set the spec records the existing target and its size and the result is 0;
// otherwise FIO_RC_READ_ONLY_ROOT for a real user id of 0, else
// RC_ACCESS_DENIED. Other modes: access(2). A failing call gives
// RC_ACCESS_DENIED for EACCES and RC_NOT_FOUND for any other error.
int fioCheckFileAccess(FileSpec* spec, int mode);

// ---- Putting attributes back ----

// Sets owner and group (only when the effective user id is 0 or the block's
// uid; a failure ends the operation), then the mode, then access and
// modification times (the access time is now for a block from an old-format
// record). Never follows a symbolic link at the end of the name: a link
// itself keeps no mode here, so a name that is a link gets owner and times
// only. Failures are traced; the result is always 0. A null block does nothing.
int FIOChgAttrib(FileSpec* spec, const attrib* a);
// The same on an open descriptor (fchown, fchmod, futimens). 0, or the
// TransErrno code of the first failing call.
int fioChgAttribFd(int fd, const attrib* a);
// Only the times, as FIOChgAttrib sets them; an mtime of 0 sets nothing.
// Always 0.
int FIOChgUtime(FileSpec* spec, const attrib* a);
// chmod 0600 on an existing object (not through a link at the end of the
// name); 0 or the TransErrno code.
int fioResetAttrib(FileSpec* spec);

// ---- Deleting and creating ----

// Unlinks anything but a directory (a directory is left and 0 returned); the
// attribute read without following links fails first when it fails.
int fioDelete(FileSpec* spec);
// mkdir with 0777 (the umask applies); 0 or the TransErrno code.
int fioMakeDirectory(const char* path);
// Creates the missing directories of the spec's full path. 0; 128 for a path
// longer than FIO_MKDIR_PATH_MAX; 124, 126, 167 or the code of a failing
// level. failedPath (at least FIO_MKDIR_PATH_MAX + 1 bytes), when given,
// receives the path at which it failed.
int fioMkDirPath(FileSpec* spec, char* failedPath);
// Builds path whose deepest level is missing, parents first (a level that
// exists counts as a failure). 0, -1, or mkdir's -1.
int fioBuildPath(char* path);
// Rewrites a leading "/.:" or "/:/" to the real directory of "/.:/" or
// "/:/" into out (outSize bytes); otherwise out is left untouched. 0.
int fioFileSpaceExpand(const char* path, char* out, size_t outSize);
// Order of a against b: StrCmp when caseMode is 1, else StriCmp; a missing b
// gives -1 when a is present, a missing a gives 1.
int fioCmpObjectName(const void* unused, const char* b, const char* a, const void* unused2, const void* unused3,
                     const void* unused4, int caseMode);
// When the object does not exist (fioCheckFileAccess mode 0 gives
// RC_NOT_FOUND), creates its directory path (a directory's own name
// included). 0 or the code of fioMkDirPath.
int fioMkRestorePath(FileSpec* spec, const attrib* a);
// 1 when stat fails and lstat succeeds: a link that leads nowhere.
int fioIsSymlinkToNowhere(const char* name);

// ---- Platform hooks with fixed results ----
int fioPathCase();      // 0: paths keep their case
u32 fioGetNameSpace();  // 2, the Unix name space
const char* fioGetAltName(); // "": no alternate names
int fioDfsIsPathMountPoint(const char* path); // 0
// 1: every file is resident (traced with FILEOPS).
int smIsFileResident(const char* name);

// Trace lines of one block (class FIOATTRIBS is tested by the caller).
void fioTraceAttrib(const char* label, const attrib* a);
