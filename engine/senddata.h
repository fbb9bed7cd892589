// Object sender: puts one queued object of the transaction list on the wire
// inside an open transaction. An object goes out as its insert verb
// (BackIns or ArchIns) with the wire attribute record, followed by its data
// in Data verbs (ExtendedData verbs on a session with extended verbs), or as
// the attribute-update verb BackUpd. File data is read through the object
// data stream straight into the session verb buffer, LZW-compressed when the
// object asks for it (falling back to plain data when compression would make
// it larger), interleaved with Confirm verbs when the confirm timer has
// expired, and reported as progress (event 67). After the data the file's
// attributes are read again, and the open descriptor's modification and
// change times are compared, to the nanosecond, with those it had when it
// was opened: a file that changed while it was sent gives SD_RC_CHANGED
// (153) and its fresh attributes. A progress reply other than EVR_GO_ON
// stops the send with that reply; a reply of 0 stops it with
// EVR_UNKNOWN_EVENT (131), since no raise point accepts it.
//
// Data framing (all numbers big-endian):
//   Data verb          4-byte header (length, code 7, 0xA5), at most
//                      SD_DATA_VERB_SIZE payload bytes;
//   ExtendedData verb  12-byte header (0, 0, 8, 0xA5, code 256, length), at
//                      most sdDataVerbSize() payload bytes.
//   File objects: the first payload byte of an object's first data verb is
//   the compression byte, SD_PLAIN (0) or SD_COMPRESSED (2); the rest of the
//   payloads is the object data stream, or its LZW compression (12-bit
//   codes, behind the compressor's own stream header).
//   Symbolic links: one Data verb (4-byte header whatever the session)
//   whose payload is the link text, without compression byte.
//   Nothing marks the end of an object's data; an object whose size
//   estimate is 0 gets no data verb.
//
// Everything runs on the caller's thread. The session verb buffer is written
// in place, so no other verb may be built while an object is being sent.
#pragma once

#include "engine/evcb.h"
#include "filesys/fioattr.h"
#include "runtime/bvttypes.h"

struct SessionObject;
struct FileSpec;
struct FioHandle;
struct ConfirmSettings;
struct idObject;

// ---- Object kinds the sender handles (the transaction list's numbering) ----
constexpr u32 SD_KIND_FILE = 1;
constexpr u32 SD_KIND_DIR = 2;
constexpr u32 SD_KIND_SYMLINK = 4;
constexpr u32 SD_KIND_ARCH_FILE = 6;
constexpr u32 SD_KIND_ATTR_UPDATE = 9;
constexpr u32 SD_KIND_SPACE_MGMT = 21;
constexpr u32 SD_KIND_FILE_ALT = 23;  // a backed-up file, as kind 1
constexpr u32 SD_KIND_MIGR_A = 24;    // ArchIns when MIGRATESERVER differs from SERVERNAME
constexpr u32 SD_KIND_ARCH_DELETE_AFTER = 25;
constexpr u32 SD_KIND_SPACE_MGMT_2 = 26;
constexpr u32 SD_KIND_OTHER = 27;
constexpr u32 SD_KIND_MIGR_B = 28;    // as kind 24
constexpr u32 SD_KIND_ARCH_DIR = 29;
constexpr u32 SD_KIND_MOUNT_POINT = 30; // AFS or DFS mount point
constexpr u32 SD_KIND_ARCH_SYMLINK = 31;
constexpr u32 SD_KIND_ARCH_SYMLINK_DELETE_AFTER = 32;

// ---- Return codes of the sender ----
constexpr int SD_RC_VANISHED = 152;        // the object was gone when read again, or its link text unreadable
constexpr int SD_RC_CHANGED = 153;         // the file changed while it was sent
constexpr int SD_RC_NO_COMPRESSOR = 154;   // the compressor or its buffer could not be had
constexpr int SD_RC_COMPRESSION_GREW = 155; // compression made the object larger (COMPRESSALWAYS off)

// ---- Framing ----
constexpr u8 SD_PLAIN = 0;      // compression byte: plain stream follows
constexpr u8 SD_COMPRESSED = 2; // compression byte: LZW stream follows
constexpr u32 SD_DATA_VERB_SIZE = 32764;       // payload of a Data verb
constexpr u32 SD_EXT_DATA_VERB_SIZE = 65536;   // payload of an ExtendedData verb
constexpr u32 SD_EXT_DATA_VERB_LIMIT = 1048565; // SENDVERBSIZE x 1,024 must stay below this
// Input read for the compressor at a time.
constexpr u32 SD_COMPRESS_INPUT = 32764;
constexpr u32 SD_EXT_COMPRESS_INPUT = 1048564;
// Longest full name of a link or mount point, and the longest link text.
constexpr u32 SD_LINK_NAME_MAX = 1343;
constexpr u32 SD_LINK_TEXT_MAX = 1344;
// Directory part of a mount point's name.
constexpr u32 SD_MOUNT_DIR_MAX = 767;
// Owner text: 64 characters and a terminator.
constexpr u32 SD_OWNER_SIZE = 65;
constexpr const char* SD_DEFAULT_ARCHIVE_OWNER = "root";

// Size estimate: rounding unit and the growth after the server asked for it.
constexpr u64 SD_ESTIMATE_UNIT = 1024;
constexpr u64 SD_ESTIMATE_GROW_FILE = 102400;
constexpr u64 SD_ESTIMATE_GROW_LINK = 1024;

// Type-word class (bits 3 to 5) of an AFS or DFS mount point.
constexpr u16 SD_TYPE_AFS_DFS_MOUNT = 0x28;
// Mode file-type bits.
constexpr u32 SD_MODE_TYPE_MASK = 0170000;
constexpr u32 SD_MODE_SYMLINK = 0120000;

// File-system kinds with mount-point texts.
constexpr u8 SD_FS_AFS = 4;
constexpr u8 SD_FS_DFS = 7;

// ---- The object to send ----
// What the sender needs of one queued object. The transaction list fills it
// from its item for each send and takes bytesSent and rawBytes back. attr
// points at the item's own attribute block: the sender rewrites it for a
// mount point (sent as a symbolic link) and replaces it with the fresh
// attributes when it returns SD_RC_CHANGED.
struct SdObject {
    u32 kind;                // SD_KIND_*
    FileSpec* spec;          // the object's name (the list's copy; the sender may swap its alternate names)
    attrib* attr;            // the item's attribute block, see above
    const char* description; // archive description of the ArchIns kinds; null sends it empty
    u8 compress;             // SD_COMPRESSED to compress the file data, else 0
    u8 mountWait;            // flag byte of the insert verb
    u32 growEstimate;        // 1: enlarge the size estimate (the server ran short of room)
    u64 bytesSent;           // out: bytes of data payload put on the wire in this send
    u64 rawBytes;            // out: bytes read from the object in this send
};

// ---- The sender ----

// Sends the object (see the file comment). compressAlways: COMPRESSALWAYS,
// keep compressing however large the result. nameCache (may be null) gives
// the owner's name of a backup object. cs may be null (no Confirms). Sets
// obj->bytesSent and obj->rawBytes. 0; SD_RC_*; RC_UNEXPECTED for a kind the
// sender does not handle; a callback reply other than EVR_GO_ON (131 for a
// reply of 0); the code of
// a failing verb, attribute read or stream operation.
int sdSendObj(SessionObject* sess, SdObject* obj, BackupEventCallback callback, void* callbackData,
              ConfirmSettings* cs, u32 compressAlways, idObject* nameCache);

// The size estimate the insert verb carries (TST_NODATA makes a file's 0).
u64 sdSizeEstimate(u32 kind, const attrib* a, u32 growEstimate);
// Largest payload of one data verb on a session with or without extended
// verbs (TST_SENDVERBSIZE sets the extended one).
u32 sdDataVerbSize(u32 extendedVerbs);

// Opens the file's data stream, sends it plainly or compressed, closes it
// and reads the attributes again. a is the block the object was sent with;
// on SD_RC_CHANGED it holds the fresh attributes (kept fields as
// SaveAttrState). followLinks: the re-read follows a link at the name.
int SendFileData(SessionObject* sess, FileSpec* spec, attrib* a, u8 compress, u32 compressAlways,
                 const BackupEventSink* sink, u32 followLinks, u64 estimate, u64* rawBytes, u64* bytesSent, u32 kind,
                 ConfirmSettings* cs);
// Sends the open stream plainly: 0 at the end of the stream, else the
// failing code or reply. *bytesSent counts payload bytes.
int UncompressedFileSend(SessionObject* sess, FioHandle* h, u8* verbBuffer, const BackupEventSink* sink,
                         u64* bytesSent, u32 dataVerbSize, ConfirmSettings* cs);
// Sends the open stream LZW-compressed behind compression byte
// compressionState. SD_RC_COMPRESSION_GREW when the output outgrows the
// input and compressAlways is 0 (*bytesSent 0 when that showed before the
// first data verb); SD_RC_NO_COMPRESSOR; else as UncompressedFileSend.
int CompressedFileSend(SessionObject* sess, FioHandle* h, u8* verbBuffer, u8 compressionState, u32 compressAlways,
                       const BackupEventSink* sink, u64* rawBytes, u64* bytesSent, u32 dataVerbSize,
                       ConfirmSettings* cs);
// Sends the link text of the spec's object in one Data verb. SD_RC_VANISHED
// when the link cannot be read; RC_TEXT_TOO_LONG for a name longer than
// SD_LINK_NAME_MAX or a link text longer than SD_LINK_TEXT_MAX (never cut).
int SendSymData(SessionObject* sess, FileSpec* spec, const BackupEventSink* sink, u64* bytesSent);
// Sends the mount-point text of an AFS or DFS mount point; this platform
// has none, so nothing is sent and the result is 0 (RC_TEXT_TOO_LONG for an
// over-long name).
int SendMntData(SessionObject* sess, FileSpec* spec, const BackupEventSink* sink, u64* bytesSent, u8 fsKind);

// ---- Attribute state across a fresh read ----

// The fields of a block that a fresh reading of the object must not change:
// the bound class, class id, copy-group id and the transfer word, the low
// 24 bits of the flag word (the insert date), the bind state and the sparse
// flag.
struct SdSavedAttr {
    void* boundClass;
    u32 classId;
    u32 copyGroupId;
    u32 transfer;
    u8 insertDate[7];
    u8 flags; // only ATTRIB_FLAG_BIND_MASK and ATTRIB_FLAG_SPARSE are put back
};
void SaveAttrState(SdSavedAttr* saved, const attrib* a);
void RestoreAttrState(attrib* a, const SdSavedAttr* saved);
