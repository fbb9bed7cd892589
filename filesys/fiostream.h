// Object data stream: the byte stream that carries everything the client
// stores about an object beyond its attribute record. fioRead writes the
// stream from a local object (a one-byte main header, then typed blocks: the
// access control list, then the file's data); fioWrite rebuilds the object
// from the stream as its pieces arrive. Both go through the table of block
// mechanisms sdbVector and the handle-level open (HlOpen, HlClose), which
// decides how the object is opened, created or overwritten. This module also
// owns the file-data mechanism (with sparse writing) and the open-file
// registry.
//
// The stream (all numbers big-endian):
//   byte 0        stream version: 4 when written here; 1 to 4 are read
//   block header  9 bytes (versions 2-4): SDB type, then the data length as
//                 two 32-bit words, high word first; 5 bytes (version 1):
//                 SDB type, then a 32-bit length
//   block data    the length's bytes
//   ...           further blocks until the stream ends (no end block, no
//                 trailer is written; an end block of type 0 is honoured)
// An object with neither a list nor data makes an empty stream: no byte.
//
// What a caller may rely on:
//  - Sizes are 64-bit throughout: files of any size are read and restored.
//    The holes of a file whose block carries the sparse flag are delivered
//    as zeros without being read.
//  - fioRead fills the caller's buffer completely unless the stream ends in
//    it: headers are split across calls when the room runs out, so any
//    buffer of at least one byte makes progress. A caller stops when a call
//    gives RC_FINISHED or produces fewer bytes than it had room for.
//  - fioWrite takes the stream in pieces of any size (headers may be split
//    at any byte). Every length is checked before it is used: a version it
//    does not know, a list block longer than FIO_ACL_BLOCK_MAX, a second
//    file-data block, file data for an object that keeps none, or a stream
//    that ends inside a block (seen at fioClose) give RC_BAD_STREAM.
//  - A restored file is created with mode 0600 and gets its owner, mode and
//    times on its descriptor only after its data is written, so set-user-id,
//    set-group-id and sticky bits are never live on a partial file (and a
//    file whose stream ended short keeps mode 0600). Those bits are set also
//    when an access control list carried the other permission bits.
//  - A restored object ends with exactly the list its stream carried: with
//    none, a list it inherited from the default list of the directory it was
//    made in is removed before its owner and mode are set.
//  - Nothing is ever written through a symbolic link at the target: in the
//    replace modes a link, pipe, device or socket found at the name of a
//    regular file is removed and the file created afresh; opens never follow
//    a link at the end of the name.
//  - An overwrite in place leaves no old byte where the stream has zeros:
//    zero runs that sparse writing skips over old data are punched out (or
//    written), and the file is cut to its final size.
//
// Handles come from the tracked allocator and belong to the caller between
// fioOpen and fioClose; one handle is used by one thread at a time.
#pragma once

#include "filesys/fioacl.h"
#include "filesys/fioattr.h"
#include "runtime/bvttypes.h"

struct FileSpec;

// ---- The stream ----

constexpr u8 FIO_STREAM_VERSION = 4;       // the version this writer puts
constexpr u8 FIO_STREAM_VERSION_MIN = 1;
constexpr u8 FIO_STREAM_VERSION_MAX = 4;
constexpr u32 FIO_BLOCK_HEADER_SIZE = 9;    // versions 2 to 4
constexpr u32 FIO_BLOCK_HEADER_SIZE_V1 = 5; // version 1
constexpr u32 FIO_MAIN_HEADER_SIZE = 1;

// SDB types.
constexpr u32 SDB_TYPE_EOF = 0;        // end block (BLOCK_EOF), no data
constexpr u32 SDB_TYPE_TERMINATOR = 1; // the table's last row: unknown types
constexpr u32 SDB_TYPE_FILE_DATA = 2;
// SDB_TYPE_ACL (0x1B) and FIO_ACL_BLOCK_MAX are in filesys/fioacl.h.

// Return codes of this module.
constexpr int FIO_RC_READ_IO_ERROR = 152;  // a read failed with a system error
constexpr int FIO_RC_WRITE_IO_ERROR = 165; // a write failed with a system error
constexpr int FIO_RC_CONN_ABORTED = 830;   // a read was aborted by the file's server

// ---- The mechanism table ----

// Which objects a row applies to.
constexpr u32 SDB_APPLIES_ALL = 0;
constexpr u32 SDB_APPLIES_FILES = 1; // regular files and special files
constexpr u32 SDB_APPLIES_DIRS = 2;
// How a row moves its block.
constexpr u32 SDB_KIND_END = 0;
constexpr u32 SDB_KIND_SKIP = 1;
constexpr u32 SDB_KIND_STREAMED = 2; // straight between the object and the caller's buffer
constexpr u32 SDB_KIND_BUFFERED = 3; // through the handle's block buffer

struct HlHandle;
// open: on the read side *length (when given) is the number of data bytes
// the mechanism will deliver; 0 makes no handle. read gives 0, RC_FINISHED
// or a code; write gives 0 or a code, *taken the bytes it took (also when it
// failed part way).
typedef int (*sdbOpenFn)(FileSpec* spec, const attrib* a, u16 mode, u64* length, void** handle, HlHandle* hl);
typedef int (*sdbCloseFn)(void* handle);
typedef int (*sdbReadFn)(void* handle, u8* buffer, u32 length, u32* bytesRead);
typedef int (*sdbWriteFn)(void* handle, const u8* buffer, u32 length, u32* taken);

struct SdbVectorRow {
    u32 sdbType;
    u32 appliesTo; // SDB_APPLIES_*
    u32 readKind;  // SDB_KIND_*
    u32 writeKind;
    sdbOpenFn open;
    sdbCloseFn close;
    sdbReadFn read;
    sdbWriteFn write;
};
constexpr int SDB_ROW_ACL = 0;
constexpr int SDB_ROW_FILE_DATA = 1;
constexpr int SDB_ROW_EOF = 2;
constexpr int SDB_ROW_TERMINATOR = 3;
constexpr int SDB_VECTOR_ROWS = 4;
extern const SdbVectorRow sdbVector[SDB_VECTOR_ROWS];

// Index of the first row of the type; the terminator row for every type no
// row has.
int SearchVector(u32 sdbType);

// ---- The handle-level open ----

constexpr u32 HL_HANDLE_MAGIC = 0x11112222u;
constexpr u32 FIO_HANDLE_CLOSED = 0xFFFFFFFFu; // magic of every closed handle
// Flags beside HL_FLAG_NO_ATTRIB and HL_FLAG_ACL_WRITTEN (filesys/fioacl.h).
constexpr u32 HL_FLAG_IN_PLACE = 0x4;   // opened over the existing data without truncation
constexpr u32 HL_FLAG_INCOMPLETE = 0x8; // the stream ended inside a block: no final attributes
constexpr u32 HL_FLAG_REGISTERED = 0x10; // the name is in the open-file registry

struct HlHandle {
    u32 magic;        // HL_HANDLE_MAGIC while open
    u32 seqNum;       // from nextHLSeqNum, for trace lines
    u16 openMode;     // FIO_MODE_*
    int openFlags;    // what open(2) was given
    u64 existingSize; // size of the existing target found by the write check
    attrib attr;      // copy of the object's block (cleared with HL_FLAG_NO_ATTRIB)
    u32 flags;        // HL_FLAG_*
    u32 special;      // 1: a special file; nothing is opened for it
    int fd;           // the open object, -1 when nothing was opened
    void* devHandle;  // of the data-management hooks
    void* hookValue;  // the value fioOpen was given for those hooks
    char* name;       // full name, stored behind the record
};

// Opens the object for the stream. Read modes need the block (109 without
// one) and give its size in *existingSize; the write modes give the size of
// the existing target that the write check recorded in the FileSpec. 0 with
// *out set; 109 for a mode outside the table; 106 for a name another thread
// of the registry has open; FIO_RC_SOCKET_FILE for a socket; the TransErrno
// code of unlink, mknod, open or the read lock; 102.
int HlOpen(FileSpec* spec, const attrib* a, u16 mode, void* hookValue, u64* existingSize, HlHandle** out);
// Closes the descriptor (when one was opened) and frees the handle. 0,
// RC_BAD_HANDLE, or the TransErrno code of close.
int HlClose(HlHandle* hl);

// The view of a handle-level open that the list mechanism reads
// (fioSetHlViewProvider); HlOpen installs it. 0 or RC_BAD_HANDLE.
int HlGetView(HlHandle* hl, fioHlView* out);

// The open-file registry: while active, the write modes and the locked read
// refuse a name another thread has open. It belongs to the process anchor
// of the thread manager, which no deliverable creates, so it is inactive
// unless that anchor switches it on.
void fioSetRegistryActive(int on);

// ---- The stream handle ----

constexpr u32 FIO_HANDLE_MAGIC = 0x0F1E2D3Cu;
// Flags of FioHandle.
constexpr u32 FIO_FLAG_NO_ATTRIB = 0x01;
constexpr u32 FIO_FLAG_ROW_OPEN = 0x02;  // the current row's mechanism is open
constexpr u32 FIO_FLAG_HL_OPEN = 0x04;   // the handle-level open is done
constexpr u32 FIO_FLAG_MAIN_HDR = 0x08;  // the main header is done
constexpr u32 FIO_FLAG_BLOCK_HDR = 0x10; // the current block header is done
constexpr u32 FIO_FLAG_NO_DATA = 0x20;   // no file data has been written yet (set at open)
constexpr u32 FIO_FLAG_EOF = 0x40;       // an end block arrived, or the stream was read to its end
constexpr u32 FIO_FLAG_LAST_READ = 0x80; // the buffered row's mechanism reported its end
constexpr u32 FIO_FLAG_DATA_BLOCK = 0x100; // a file-data block header arrived
constexpr u32 FIO_FLAG_BAD_STREAM = 0x200; // the stream was refused: every later fioWrite gives RC_BAD_STREAM
constexpr u32 FIO_FLAG_ABANDONED = 0x400;  // closed by fioAbandon: the object is not finished

struct FioHandle {
    u32 magic;        // FIO_HANDLE_MAGIC while open
    u16 openMode;     // FIO_MODE_* (64 has become 2)
    attrib attr;      // copy of the object's block
    int row;          // current sdbVector row
    u32 flags;        // FIO_FLAG_*
    HlHandle* hl;
    void* mech;       // the current row's mechanism handle
    u64 bytesLeft;    // data bytes still to come in the current block
    u8* blockBuf;     // FIO_ACL_BLOCK_MAX bytes, allocated by the first buffered row
    u32 blockOffset;  // bytes of the block buffer used (delivered, or collected)
    u32 blockLength;  // bytes held in the block buffer (read side)
    u8 hdr[FIO_MAIN_HEADER_SIZE + FIO_BLOCK_HEADER_SIZE]; // headers being collected or delivered
    u32 hdrLength;    // read side: header bytes to deliver
    u8 version;       // from the main header
    u32 hdrSize;      // FIO_BLOCK_HEADER_SIZE or FIO_BLOCK_HEADER_SIZE_V1
    u32 hdrCount;     // header bytes collected (write side) or delivered (read side)
    void* hookValue;
    FileSpec* spec;   // the caller's, not owned
};

// ---- Operations ----

// Opens a stream on the object. a may be null only in the read modes (the
// attributes are then read, following links). Modes: FIO_MODE_READ,
// FIO_MODE_READ_LOCKED, FIO_MODE_READ_MFS and FIO_MODE_READ_DM read;
// FIO_MODE_REPLACE, FIO_MODE_CREATE, FIO_MODE_REPLACE_RO (made writable
// first), FIO_MODE_WRITE_MFS and FIO_MODE_WRITE_DM write. Missing
// directories of a restored object are created. 0 with *out set; otherwise
// *out is null and the code is one of: the attribute read's or access
// check's code; 106 (not writable); 108 (exists, FIO_MODE_CREATE); 109;
// 102; HlOpen's code.
int fioOpen(FileSpec* spec, const attrib* a, u16 mode, void* hookValue, FioHandle** out);
// Opens a restore stream (FIO_MODE_CREATE) on a regular file the caller has
// just created and opened for writing, or on a directory the caller has made
// or found and opened (O_DIRECTORY, never through a link): fd belongs to the
// handle from here on (closed by fioClose, or here on failure). spec names
// the object for the trace only; the data, the access control list (with a
// directory's default list) and the final attributes go to the descriptor,
// so a caller that made fd beneath a directory it holds open decides alone
// which object is written. A directory's stream takes its list block only
// (file data for it is a malformed stream); fioClose gives the directory its
// owner, mode and times, after the list. 0 with *out set; 109 for a missing
// block or descriptor, a block that is neither a regular file nor a
// directory, or fd of another kind than the block; 102.
int fioOpenFd(FileSpec* spec, const attrib* a, int fd, FioHandle** out);
// Produces up to length bytes of the stream into buffer (*produced). 0, or
// RC_FINISHED when the stream is complete and nothing was produced; 110,
// 106 (not a read handle), or a mechanism's code.
int fioRead(FioHandle* h, u8* buffer, u32 length, u32* produced);
// Takes length bytes of the stream (*consumed, all of them on success; on a
// failure the bytes taken before it, so that a retry goes on with the rest
// on the same handle). 0;
// 110; 106 (not a write handle); RC_BAD_STREAM for a malformed stream;
// RC_UNEXPECTED for bytes after an end block; a mechanism's code.
int fioWrite(FioHandle* h, const u8* buffer, u32 length, u32* consumed);
// Starts the stream again: the next fioRead gives its first byte. 0, 110, or
// the code of closing or reopening the object.
int fioGotoStart(FioHandle* h);
// Finishes the object (creates an empty file that got no data, sets its
// final attributes), closes it and frees the handle. 0, 110, RC_BAD_STREAM
// when the stream ended inside a block, or the first failure of finishing
// and closing the object.
int fioClose(FioHandle* h);
// Closes a restore stream whose object is given up (skipped or failed): the
// object is left as the stream left it, without an empty file made for it,
// its final owner, mode and times, or the removal of an inherited list (a
// directory that was there keeps the owner, mode and times it had). Frees
// the handle. 0, 110, or the first failure of closing the object.
int fioAbandon(FioHandle* h);
// Estimated stream length: the size + 9 for a non-directory with data, the
// list size + 9 with a list, + 1 when anything is sent.
u64 fioApproxSize(const attrib* a);
// Opens and closes the file-data mechanism, so that the file exists and has
// its attributes. 0 or the first failure.
int MakeEmptyFile(FioHandle* h);

// ---- The file-data mechanism (row 1) ----

constexpr u32 FILE_HANDLE_MAGIC = 0x0F1E2D3Cu;
constexpr u16 FIO_HOLE_GRANULARITY = 1024;
constexpr u32 FILE_FLAG_HOLE_PENDING = 0x1; // the last bytes were skipped with a seek
constexpr u32 FILE_FLAG_SPECIAL = 0x2;      // a special file: bytes are taken, not written
constexpr u32 FILE_FLAG_NO_HOLE_SEEK = 0x4; // the file system cannot find holes: read everything

struct FileHandle {
    u32 magic;            // FILE_HANDLE_MAGIC while open
    u32 seqNum;           // from nextSeqNum
    u64 bytesTransferred; // read, or written and skipped
    u32 flags;            // FILE_FLAG_*
    void* specialHandle;  // the special-file mechanism's dummy handle
    u16 holeGranularity;  // FIO_HOLE_GRANULARITY
    HlHandle* hl;
};

int FileOpen(FileSpec* spec, const attrib* a, u16 mode, u64* length, void** handle, HlHandle* hl);
int FileRead(void* handle, u8* buffer, u32 length, u32* bytesRead);
int FileWrite(void* handle, const u8* buffer, u32 length, u32* taken);
int FileClose(void* handle);

// 1 when MAKESPARSEFILE is yes and the length bytes of buffer from offset on
// are all zero; else 0.
int IsItSparse(const u8* buffer, u32 offset, u32 length);

// ---- Data-management hooks (modes 128 and 256) ----
// On this platform each does nothing and gives 0 (no bytes moved).
int bvtFileOpen(void* hookValue, int fd, void** devHandle);
int bvtFileRead(void* devHandle, int fd, u8* buffer, u32 length, u32* bytesRead);
int bvtFileWrite(void* devHandle, int fd, const u8* buffer, u32 length, int hole, u32* written);
int bvtFileClose(void* devHandle, int fd);
