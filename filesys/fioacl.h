// Access control lists and special files: the access-control-list mechanism
// of the object data stream (its block of type 0x1B carries the list as the
// platform's 12-byte entries, unixware/psacl.h), the size and checksum of the
// list that the attribute read records for change detection, and the
// special-file mechanism that stands in for the data of devices and pipes,
// with their creation on restore.
//
// Lists are read and set on the stream's open descriptor when it has one,
// else by name without following a symbolic link at its end: a list is never
// set on the target of a link. A file system that keeps no lists is accepted
// silently on both sides: the object has no list, and a list restored onto
// it is taken without being set (owner and mode are then set as usual).
#pragma once

#include "runtime/bvttypes.h"

struct FileSpec;
struct attrib;
struct HlHandle;

// Open modes of the object data stream, as the mechanisms see them.
constexpr u16 FIO_MODE_READ = 1;
constexpr u16 FIO_MODE_REPLACE = 2;
constexpr u16 FIO_MODE_CREATE = 4;
constexpr u16 FIO_MODE_READ_LOCKED = 8;
constexpr u16 FIO_MODE_READ_MFS = 16;
constexpr u16 FIO_MODE_WRITE_MFS = 32; // a recall: the list is not set
constexpr u16 FIO_MODE_REPLACE_RO = 64;
constexpr u16 FIO_MODE_READ_DM = 128;
constexpr u16 FIO_MODE_WRITE_DM = 256;
// 1 for the read modes (1, 8, 16, 128).
int fioIsReadMode(u16 mode);

// SDB type of the access-control-list block.
constexpr u32 SDB_TYPE_ACL = 0x1B;
// Largest list block (5,376 entries of 12 bytes).
constexpr u32 FIO_ACL_BLOCK_MAX = 64512;

// Code of a special file that cannot be made (a socket).
constexpr int FIO_RC_SOCKET_FILE = 172;

// ---- The handle-level open, as the mechanisms see it ----
// The handle-level open (HlHandle) belongs to the object data stream. The
// mechanisms here read what they need of it through a view that the stream
// module supplies: the object's name, the open mode, the attributes and the
// open descriptor, and the handle's flags word, in which ACLWrite sets
// HL_FLAG_ACL_WRITTEN so that the file-data close leaves owner and mode to
// the list.
constexpr u32 HL_FLAG_NO_ATTRIB = 0x1;
constexpr u32 HL_FLAG_ACL_WRITTEN = 0x2;
struct fioHlView {
    const char* name;     // full name of the object
    u16 openMode;         // FIO_MODE_*
    const attrib* attr;   // null when the stream was opened without attributes
    int fd;               // open descriptor, -1 when nothing is open (directories, special files)
    u32* flags;           // the handle's flags word
};
// Fills out for hl; 0, or a code that the mechanism returns. The stream
// module's handle-level open installs its provider (HlGetView,
// filesys/fiostream.h) on every open; a test may install its own. Without a
// provider every mechanism call on a handle-level open gives RC_INVALID_PARM.
typedef int (*fioHlViewFn)(HlHandle* hl, fioHlView* out);
void fioSetHlViewProvider(fioHlViewFn fn);

// ---- The access-control-list mechanism (row 0 of the stream's table) ----
// The mechanism handle; tracked allocator.
constexpr u32 ACL_HANDLE_MAGIC = 0xACACACACu;
constexpr u32 ACL_HANDLE_CLOSED = 0xFFFFFFFFu;
constexpr u32 ACL_HANDLE_READ = 0x1; // the list has been read
struct ACLHandle {
    u32 magic;
    u32 seqNum;
    u32 flags;
    HlHandle* hl;
};

// In the read modes *length receives the list size of the handle-level
// open's attributes; a size of 0 makes no handle (*handle null) and gives 0.
// Otherwise a handle; 0, RC_NO_MEMORY, or the view's code.
int ACLOpen(FileSpec* spec, const attrib* a, u16 mode, u64* length, void** handle, HlHandle* hl);
// The first call reads the whole list into buffer; later calls report 0
// bytes. 0 or a code; RC_BAD_HANDLE, RC_ACCESS_DENIED for a handle-level
// open in a write mode.
int ACLRead(void* handle, u8* buffer, u32 length, u32* bytesRead);
// Sets the list of length bytes (whole entries) on the object after giving
// it the block's owner and group. 0 with *taken = length, or a code with
// *taken = 0 (RC_BAD_HANDLE; RC_ACCESS_DENIED for a read mode; RC_BAD_STREAM
// for a length that is not whole entries or too long; the TransErrno code of
// a refused list).
int ACLWrite(void* handle, const u8* buffer, u32 length, u32* taken);
// 0, or RC_BAD_HANDLE; frees the handle.
int ACLClose(void* handle);

// Removes the access control list of the object open on fd, a directory's
// default list with it, leaving permissions to the mode bits: a restored
// object whose stream carried no list must not keep the one it inherited
// from its directory's default list when it was made. Nothing is done for an
// object without a list or on a file system that keeps none. 0, or the
// TransErrno code of the failing call. The caller sets the mode afterwards.
int fioClearAclFd(int fd);

// ---- Size and checksum for change detection ----
// Fill the block's aclSize (entries x 12) and aclChecksum (CheckSumBuff of
// the entries with their alignment bytes cleared); both 0 without a list.
// 0, RC_NO_MEMORY, or the TransErrno code of a list that cannot be counted or
// read (a symbolic link whose target is missing or loops has no list).
int fioGetACL_Attrib(FileSpec* spec, attrib* a);
int psGetACLAttrib(FileSpec* spec, attrib* a);

// The platform halves of the mechanism (handle as made by ACLOpen).
int psACLRead(void* handle, u8* buffer, u32 length, u32* bytesRead);
int psACLWrite(void* handle, const u8* buffer, u32 length, u32* taken);
int psACLOpen();  // 0: nothing to do here
int psACLClose(); // 0

// ---- Special files ----
// A dummy handle that marks an open special file (tracked allocator); null
// when out of memory.
void* psSpecialOpen();
// Report the whole length as transferred and transfer nothing; 0.
int psSpecialRead(void* handle, u8* buffer, u32 length, u32* bytes);
int psSpecialWrite(void* handle, const u8* buffer, u32 length, u32* bytes);
// Frees the dummy handle held in *specialHandle and clears it.
void psSpecialClose(void** specialHandle);
// *flag = 0: no object goes through the special-file mechanism here. 0.
int psIsSpecialFile(FileSpec* spec, u16 mode, int* flag);
// Creates the special file name with the block's type, permission bits and
// device numbers (mknod; devices need root, FIFOs do not). An existing name,
// a symbolic link among them, is never replaced or followed: RC_ALREADY_EXISTS.
// 0; FIO_RC_SOCKET_FILE for a socket; RC_INVALID_PARM for a block that is no
// special file; else the TransErrno code of mknod.
int psMakeSpecialFile(const char* name, const attrib* a);
