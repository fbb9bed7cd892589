// What the engines hand to the object and restore verbs: the writer of the
// wire attribute record NetAttrib (its 20-byte head and the 77-byte platform
// attribute block of this platform), the no-query restore's option record
// OptionsInfo, the restart options block that travels with a no-query
// restore request and comes back in the restartable-restore query, and
// RestartEntry, one restartable restore of the restart list.
//
// Every wire layout here is big-endian and byte-exact; the offsets are named
// below so that the readers of the same records use the same numbers.
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct attrib;
struct optionBlock;

// ---- NetAttrib, as this client writes it ----

constexpr u8 NETATTRIB_VERSION = 6;          // bytes 0 and 1
constexpr u32 NETATTRIB_HEAD_LEN = 20;       // also the platform part's offset (byte 2)
constexpr u32 NETATTRIB_PLATFORM_LEN = 77;   // bytes 3-4
constexpr u32 NETATTRIB_LEN = NETATTRIB_HEAD_LEN + NETATTRIB_PLATFORM_LEN;

// Offsets in the head.
constexpr u32 NA_VERSION = 0;
constexpr u32 NA_VERSION2 = 1;
constexpr u32 NA_PLATFORM_OFFSET = 2;
constexpr u32 NA_PLATFORM_LENGTH = 3; // u16
constexpr u32 NA_FORMAT = 5;
constexpr u32 NA_FS_KIND = 6;
// File-system kind of the objects the programming interface stores.
constexpr u8 NA_FS_KIND_API = 0xFF;
constexpr u32 NA_SOURCE = 7;
constexpr u32 NA_SIZE_HIGH = 8;       // u32
constexpr u32 NA_SIZE_LOW = 12;       // u32
constexpr u32 NA_TYPE = 16;           // u16
constexpr u32 NA_FLAGS = 18;
constexpr u32 NA_RESERVED = 19;       // zero

// Transfer flags of byte 18. This writer never sets NA_FLAG_BIT29 (the
// reader accepts it from other writers).
constexpr u8 NA_FLAG_BIT29 = 0x01;        // attrib flags bit 29
constexpr u8 NA_FLAG_BIT30 = 0x02;        // attrib flags bit 30
constexpr u8 NA_FLAG_SPARSE = 0x04;       // attrib flags bit 31
constexpr u8 NA_FLAG_TRANSFER01 = 0x18;   // transfer word bits 0-1
constexpr u32 NA_FLAG_TRANSFER01_SHIFT = 3;
constexpr u8 NA_FLAG_TRANSFER2 = 0x20;    // transfer word bit 2

// Offsets in the platform attribute block (u32 fields unless noted).
constexpr u32 PB_VERSION = 0; // u8
constexpr u32 PB_INODE = 1;
constexpr u32 PB_MODE = 5;
constexpr u32 PB_UID = 9;
constexpr u32 PB_GID = 13;
constexpr u32 PB_MTIME = 17;
constexpr u32 PB_CTIME = 21;
constexpr u32 PB_ACL_SIZE = 25;
constexpr u32 PB_ATIME = 29;
constexpr u32 PB_ALLOC_UNITS = 33; // the low word only
constexpr u32 PB_RESERVED = 37;    // 28 bytes, the seven reserved words in host byte order
constexpr u32 PB_RESERVED_LEN = 28;
constexpr u32 PB_ACL_CHECKSUM = 65;
constexpr u32 PB_MAJOR = 69;
constexpr u32 PB_MINOR = 73;

// Writes the 20-byte head of a version-6 record for a into out (zeroed
// first): versions, platform offset and length, format, file-system kind,
// source, size as two words, type word and the transfer flags.
void AttribToNet(u8* out, const attrib* a);
// Writes the platform part behind the head (transCliAttribDep); returns its
// length, NETATTRIB_PLATFORM_LEN.
u32 AttribDepToNetDep(u8* out, const attrib* a);
// Writes the 77-byte platform attribute block of a into wire; returns 77.
u32 transCliAttribDep(u8* wire, const attrib* a);

// ---- Flag byte of ArchIns and BackIns ----

// The transaction list sends an object again with flag 2 after the backup
// callback's media-wait question; otherwise the entry's own 0 or 1.
constexpr u8 INS_FLAG_RESENT_AFTER_MEDIA_WAIT = 2;

// ---- OptionsInfo ----

// The option record of a no-query restore request. The restart query gives
// the same fields back, followed by the restore id.
struct OptionsInfo {
    nfDate restoreDate;  // not set by the client; the request does not read it
    nfDate pointInTime;
    u8 objectSelector;   // OI_SELECT_*: what the server selects
    u8 mountWait;        // OI_MOUNT_WAIT_*
    u8 restoreOption1;   // always OI_RESTORE_OPTION1
    u8 restoreOption2;   // 1 with IFNEWER, REPLACE no, or a re-request after a lost session; else 0
    u8 restoreOption3;   // 0
    u8 restoreOption4;   // 0
    u32 txnByteLimit;    // TXNBYTELIMIT in bytes
    u32 confirmFileSize; // CONFIRMFILESIZE in bytes
};
static_assert(offsetof(OptionsInfo, pointInTime) == 7 && offsetof(OptionsInfo, objectSelector) == 14 &&
                  offsetof(OptionsInfo, restoreOption4) == 19 && offsetof(OptionsInfo, txnByteLimit) == 20 &&
                  sizeof(OptionsInfo) == 28,
              "the fields in the order of the restart query's reply");

constexpr u8 OI_SELECT_FILES = 1;
constexpr u8 OI_SELECT_DIRS = 2;
constexpr u8 OI_SELECT_BOTH = 5;
constexpr u8 OI_SELECT_ANY = 255; // the restore specification's "any"; sent as OI_SELECT_BOTH
constexpr u8 OI_MOUNT_WAIT_ANSWER = 1; // the server's mount requests are answered
constexpr u8 OI_MOUNT_WAIT_NONE = 2;
constexpr u8 OI_RESTORE_OPTION1 = 2;

// Fills out for a request: restore date zero, the point in time (minus
// infinity when null), the selector (OI_SELECT_ANY becomes OI_SELECT_BOTH),
// the mount-wait choice, the fixed options, restoreOption2 and the two
// values from the option block (each capped at the largest u32).
void OptionsInfoFill(OptionsInfo* out, u8 selector, u8 mountWait, u8 restoreOption2, const nfDate* pointInTime,
                     const optionBlock* opts);

// ---- Restart options block ----

// Layout, big-endian, no padding: 0 mapping type; 1 replace option; 2
// subdirectories; 3 u16 L1; 5 the source full name with its NUL (L1 bytes);
// 5 + L1 u16 L2; 7 + L1 the destination full name with its NUL (L2 bytes, 0
// without a destination); 7 + L1 + L2 if-newer. 8 + L1 + L2 bytes in all.
constexpr u32 RESTART_BLOCK_SIZE = 2056;
constexpr size_t RESTART_NAME_SIZE = 1025; // a full name and its NUL
constexpr u32 RB_MAPPING = 0;
constexpr u32 RB_REPLACE = 1;
constexpr u32 RB_SUBDIRS = 2;
constexpr u32 RB_SOURCE_LEN = 3;
constexpr u32 RB_FIXED_LEN = 8; // the bytes besides the two names

struct RestartOptionsBlock {
    u8 bytes[RESTART_BLOCK_SIZE];
    u16 length;
};

// Builds the block. destination null or empty: no destination (L2 = 0); a
// destination that is a directory only carries its trailing delimiter in
// the text the caller gives. 0, or RC_TEXT_TOO_LONG when a name is longer
// than RESTART_NAME_SIZE - 1 bytes or the block would not fit its size
// (out->length is then 0).
int RestartOptionsBlockBuild(RestartOptionsBlock* out, u8 mappingType, u8 replaceOption, u8 subdirs,
                             const char* source, const char* destination, u8 ifNewer);

// ---- RestartEntry ----

constexpr size_t RESTART_ID_NAME_SIZE = 65; // node and owner: 64 characters and a NUL
constexpr size_t RESTART_OPTION_BYTES = 6;

// One restartable restore of the restart list; the list allocates it.
struct RestartEntry {
    void* listNode;                     // the entry's node in the list
    char node[RESTART_ID_NAME_SIZE];
    char owner[RESTART_ID_NAME_SIZE];
    nfDate pointInTime;                 // minus infinity when the restore had none
    nfDate restoreDate;                 // when the restore began; CancelRestore sends it back
    u8 optionBytes[RESTART_OPTION_BYTES]; // OptionsInfo's option bytes as the server kept them
    u32 valueA;                         // OptionsInfo's TXNBYTELIMIT as sent
    u32 valueB;                         // OptionsInfo's CONFIRMFILESIZE as sent
    u8 mappingType;                     // from the restart options block
    u8 replaceOption;
    u8 subdirs;
    u8 ifNewer;
    u32 restoreId;                      // the server's id; CancelRestore sends it back
    char sourceName[RESTART_NAME_SIZE];
    char destName[RESTART_NAME_SIZE];   // empty: each object went back where it came from
};

// Takes the fields of a restart options block the server gave back (length
// bytes at block) into entry: mapping type, replace option, subdirectories,
// the two names and if-newer. Every read is checked against length. 0, or
// RC_PROTOCOL_ERROR for a block that ends early or a name that does not fit
// its field (the entry is then left untouched).
int RestartOptionsBlockParse(const u8* block, u32 length, RestartEntry* entry);
