// FileSpec, the system's name of one stored or local object
// (file space, directory part `hl`, object part `ll`, their delimiters, the
// server's file-space number, the NetWare target-service fields, name spaces,
// the composed names cached on demand, the alternate and rename names); the
// volume record that the local-path parser fills; and the case bitmap that
// gives an upper-cased name its mixed case back.
//
// Memory. Every FileSpec lives in a memory pool together with all its texts:
//  - fmNewFileSpec and fmFileSpecDup make a new pool that the spec owns;
//  - fmCopyFileSpec makes the copy in the source's pool, fmMPNewFileSpec and
//    fmMPCopyFileSpec in the pool the caller gives.
// fmDeleteFileSpec destroys the spec's pool, and with it every spec and text
// in that pool: of a pair made by fmCopyFileSpec delete one, never both. A
// spec made in a caller's pool lives exactly as long as that pool.
//
// Texts. After creation every text field holds a text, never null (a null
// argument becomes an empty text). An empty text may be the constant shared
// by all pools, so a field is written in place only when it holds at least
// one character. The cached composed names may be null until first composed;
// a stale cached name stays in the pool until the pool is destroyed.
//
// A spec belongs to one thread at a time; nothing here locks.
#pragma once

#include "runtime/bvttypes.h"

struct CorrCEntry; // local file-space entry (file-space tables), not owned
struct MountEntry; // mount-point chain (mount table), not owned

// Delimiters and name spaces.
constexpr char FM_DIR_DELIMITER = '/';
constexpr char FM_SRV_DELIMITER = '\\';
constexpr u16 FM_TSA_LOCAL = 9;       // local target service: delimiters never change
constexpr u16 FM_TSA_SERVER_FS = 0;   // full path begins with server and file space
constexpr u16 FM_TSA_DIRECTORY = 6;   // full path begins with server and "DIRECTORY:"
constexpr u32 FM_NS_MAC = 1;          // ':' delimited, "::" volume delimiter
constexpr u32 FM_NS_LOCAL = 2;        // the name space this platform reports
constexpr u32 FM_NS_ROOT = 7;         // the file space's root object (empty path, the delimiter as name)
constexpr u32 FM_NS_NDS = 8;          // '.' delimited, components in reverse order
constexpr int FM_POOL_BLOCK_KB = 4;   // block-size argument of a spec's own pool
constexpr int FM_VOL_POOL_BLOCK_KB = 1;
constexpr u32 FM_MSG_NO_POOL = 1075;  // catalog message: the pool cannot be created
constexpr size_t FM_VOL_DELIM_SIZE = 3; // volume delimiter: at most 2 characters

// Name-part codes of fmConCat.
constexpr int FM_PART_FS = 0;
constexpr int FM_PART_HL = 1;
constexpr int FM_PART_LL = 2;
constexpr int FM_PART_ALT_PATH = 5;
constexpr int FM_PART_ALT_FILE = 6;

struct FileSpec {
    int pool;              // the pool that holds the record and its texts
    u32 fsID;              // the server's number of the file space, 0: none yet
    char* aggrName;        // aggregate name (fmSetAggrName only)
    char* fs;              // file-space name
    char* hl;              // directory part, beginning with the delimiter
    char* ll;              // the delimiter and the object's own name
    char dirDelimiter;     // joins the parts, '/'
    char volDelimiter[FM_VOL_DELIM_SIZE]; // "/" at creation
    char dirDelimiterStr[2]; // the directory delimiter as a text
    char srvDelimiter;     // joins server and file space, '\\'
    char srvDelimiterStr[2];
    char* volume;          // NetWare volume name
    char* serverName;      // NetWare server name
    char* targetService;   // NetWare target service agent
    u32 connection;        // NetWare connection number
    u16 tsaType;           // FM_TSA_LOCAL at creation
    u32 nameSpace;         // name space of the name as written locally
    char* fullName;        // cache of fmGetFullName, or null
    char* ntwFullName;     // cache of fmGetNTWFullName, or null
    char* fullPath;        // cache of fmGetFullPath, or null
    u32 fullNameValid;
    u32 fullPathValid;
    u32 ntwNameValid;
    u32 isDestination;     // 1: the spec names a restore destination
    u32 isNDS;             // 1 after fmSetDelimiters for FM_NS_NDS
    void* nwRemoteSrv;     // NetWare remote-server record, carried only, not owned
    CorrCEntry* corrEntry; // not owned
    MountEntry* mountEntries; // not owned
    char driveLetter;      // upper-case letter, 0 for none
    u32 fsIsUncName;
    u32 fsIsLocal;
    u32 fnIsRoot;          // set by fmGetFullName and fmGetFullPath
    u32 existingTarget;    // set by the write-access check when the object exists
    u64 existingTargetSize; // meaningful only while existingTarget is 1
    u32 longNameInfo;
    u32 serverNameSpace;   // name space of the name as stored on the server
    char* altPathName;     // alternate hl (fmSwapAltName)
    char* altFileName;     // alternate ll
    u32 useAltName;
    u32 doRename;
    char* newPathName;     // rename target hl
    char* newFileName;     // rename target ll
    u32 renameToNameSpace;
};
static_assert(sizeof(void*) == 8, "the file specification is laid out for 64-bit");
static_assert(sizeof(FileSpec) == 256, "64-bit layout of the file specification");

struct VolSpec {
    int pool;
    u32 reserved;          // 0
    char* fsName;          // file-space name
    char dirDelimiter;
    char volDelimiter[FM_VOL_DELIM_SIZE];
    char dirDelimiterStr[2];
    char* volumeName;
    char* server;
    char* agent;
    u32 connection;
    u16 tsaType;
    u32 nameSpace;
    u32 isNDS;
    u32 fsIsUncName;
    u32 fsIsLocal;
    char driveLetter;
};
static_assert(sizeof(VolSpec) == 80, "64-bit layout of the volume record");

// ---- Creation, copies, release ----

// New spec in a new pool (block-size argument 4), fields at their creation
// values, the three names copied (null: empty). When the pool cannot be
// created, catalog message 1075 goes to standard error and the process exits
// with status -1. Null when the record or a text cannot be allocated.
FileSpec* fmNewFileSpec(const char* fs, const char* hl, const char* ll);
// Destroys the spec's pool (every spec and text in it); null is ignored.
void fmDeleteFileSpec(FileSpec* spec);
// Independent deep copy in a new pool: every text copied (a null cache stays
// null), caches with their valid flags, the existing-target flag and size;
// correlation entry, mount entries and NetWare remote server are shared.
// Pool failure as for fmNewFileSpec; null when a copy fails.
FileSpec* fmFileSpecDup(const FileSpec* spec);
// Copy inside the source's pool: its lifetime is the source's. Caches are
// taken only while valid; the existing-target flag is 0 in the copy. Null for
// a null source or when the pool has no room.
FileSpec* fmCopyFileSpec(const FileSpec* spec);
// As fmNewFileSpec, inside the caller's pool (the spec's pool field names it),
// with an aggregate name. Null when the pool has no room.
FileSpec* fmMPNewFileSpec(int pool, const char* aggrName, const char* fs, const char* hl, const char* ll);
// The copy of fmCopyFileSpec made inside pool; null for pool -1 or a null spec.
FileSpec* fmMPCopyFileSpec(int pool, const FileSpec* spec);

// ---- Setters ----
// Text setters copy their argument into the spec's pool (null: empty text)
// and return 0, or RC_NO_MEMORY (102) when the pool has no room; the field
// then keeps its old text and no cached name changes. The others return 0.
// Which cached names each makes stale is listed beside it.

int fmSetFileSpace(FileSpec* spec, const char* fs);    // all three
int fmSetPathName(FileSpec* spec, const char* hl);     // all three
int fmSetFileName(FileSpec* spec, const char* ll);     // full name, NetWare name
// hl / ll from the first length bytes of text (up to a NUL before them; null:
// empty); all three.
int fmzSetPathName(FileSpec* spec, const char* text, u32 length);
int fmzSetFileName(FileSpec* spec, const char* text, u32 length);
int fmSetVolume(FileSpec* spec, const char* volume);    // NetWare name
int fmSetNTWServer(FileSpec* spec, const char* server); // NetWare name
int fmSetNTWAgent(FileSpec* spec, const char* agent);   // NetWare name
int fmSetAggrName(FileSpec* spec, const char* name);    // none
// Pool variants: the copy goes into the given pool.
int fmMPSetAggrName(int pool, FileSpec* spec, const char* name);
int fmMPSetFileSpace(int pool, FileSpec* spec, const char* fs);
int fmMPSetPathName(int pool, FileSpec* spec, const char* hl);
int fmMPSetFileName(int pool, FileSpec* spec, const char* ll);
int fmMPSetVolume(int pool, FileSpec* spec, const char* volume);
int fmMPSetNTWServer(int pool, FileSpec* spec, const char* server);
int fmMPSetNTWAgent(int pool, FileSpec* spec, const char* agent);

int fmSetDirDelimiter(FileSpec* spec, char delimiter); // all three
int fmSetSrvDelimiter(FileSpec* spec, char delimiter); // all three
// At most 2 characters are kept; all three.
int fmSetVolDelimiter(FileSpec* spec, const char* delimiter);
// Delimiters of a name space: FM_NS_MAC ':' and "::"; FM_NS_NDS '.' and "."
// with the NDS flag; any other '/' and ":", and then a name written in
// FM_NS_MAC (the spec's own name space) becomes a '/' name: ll loses a
// leading ':' before '\' or '/', every '\' and ':' of hl and ll becomes '/'.
// Nothing at all for FM_TSA_LOCAL. All three names stale.
int fmSetDelimiters(FileSpec* spec, u32 nameSpace);
int fmSetfsID(FileSpec* spec, u32 fsID);
int fmSetConnection(FileSpec* spec, u32 connection);
int fmSetTsaType(FileSpec* spec, u16 tsaType);
int fmSetnwremoteSrv(FileSpec* spec, void* remoteServer);
int fmSetNameSpace(FileSpec* spec, u32 nameSpace);
int fmSetLocalNameSpace(FileSpec* spec, u32 nameSpace); // the same field
int fmSetServerNameSpace(FileSpec* spec, u32 nameSpace);
int fmSetRenameToNameSpace(FileSpec* spec, u32 nameSpace);
int fmSetCorrEntry(FileSpec* spec, CorrCEntry* entry);
int fmSetMountEntry(FileSpec* spec, MountEntry* chain);
int fmSetDriveLetter(FileSpec* spec, char letter); // upper-cased
int fmSetFsIsUncName(FileSpec* spec, u32 flag);
int fmSetFsIsLocal(FileSpec* spec, u32 flag);
int fmSetFnIsRoot(FileSpec* spec, u32 flag);
int fmSetLongNameInfo(FileSpec* spec, u32 info);
int fmSetAltPathName(FileSpec* spec, const char* name); // text setter
int fmSetAltFileName(FileSpec* spec, const char* name); // text setter
int fmSetUseAltName(FileSpec* spec, u32 flag);
int fmSetDoRename(FileSpec* spec, u32 flag);
int fmSetNewPathName(FileSpec* spec, const char* name); // text setter
int fmSetNewFileName(FileSpec* spec, const char* name); // text setter

// ---- Appending ----

// Appends text to one part (FM_PART_*); another part code changes no text.
// FS, HL and ALT_PATH make all three names stale, the others the full name
// and the NetWare name. 0, or RC_NO_MEMORY with the part unchanged.
int fmConCat(FileSpec* spec, const char* text, int part);
// The same for FS, HL and LL with the new text in the given pool.
int fmMPConCat(int pool, FileSpec* spec, const char* text, int part);

// ---- Composed names ----
// Each returns its cached text while valid, else composes, caches and marks
// it valid; null (flag left 0) when the pool has no room. The text is the
// spec's: valid until the pool is destroyed, never to be written.

const char* fmGetFullName(FileSpec* spec);    // file space, hl and ll
const char* fmGetFullPath(FileSpec* spec);    // file space and hl
const char* fmGetNTWFullName(FileSpec* spec); // server, "\\", file space, hl, ll

// ---- Other operations ----

// Reverses the order of the '.'-separated components of text in place; text
// in front of the first '.' is dropped ('.CN=a.OU=b' gives '.OU=b.CN=a'), a
// text without '.' is unchanged. 0, RC_NO_MEMORY when the scratch copy
// fails; a null text gives 0.
int fmNDSReverse(char* text);
// The last component of hl becomes ll ('/a/b': hl '/a', ll '/b'); nothing
// when hl holds no delimiter. All three names stale. 0 or RC_NO_MEMORY.
int fmMoveHLtoLL(FileSpec* spec);
// Exchanges hl and ll with the alternate path and file names; all three stale.
int fmSwapAltName(FileSpec* spec);
// Number of occurrences of ch in text (0 for null).
u32 fmCountDelimiters(const char* text, char ch);
// The occurrence number n + 1 of ch within text (a pointer into text), or an
// empty text when text holds fewer.
const char* fmDirectoryAtCount(const char* text, u32 n, char ch);
// Replaces every byte equal to from among the first length bytes by to. 0.
int fmConvertCharacter(char* text, u32 length, char from, char to);
// Writes the spec's main fields to the trace (the caller tests the class).
void fmPrintFileSpec(const FileSpec* spec);
// Upper-cases fs, hl and ll in place; the caches are left as they are.
void fmUpperCaseFullName(FileSpec* spec);

// The local-path parser that fmParseUncName splits the file space with: it
// stores the file space of path in the volume record and its own outputs in
// fsOut and restOut, which each hold strlen(path) + 1 bytes. The operand
// parser installs it; until then fmParseUncName leaves the spec unchanged.
typedef void (*fmParseLocalFSFn)(const char* path, char* fsOut, char* restOut, VolSpec* vol);
void fmSetParseLocalFS(fmParseLocalFSFn parser);
// When the volume is empty, splits the file space with the local-path parser
// and takes file space, server, volume, drive letter, UNC and local flags
// from the volume record. 0 or RC_NO_MEMORY. Only for platforms with UNC
// names; nothing calls it on this one.
int fmParseUncName(FileSpec* spec);

// ---- Volume record ----

// New record in its own pool (block-size argument 1); pool failure as for
// fmNewFileSpec; null when the record cannot be allocated.
VolSpec* fmNewVolSpec(const char* fsName);
void fmDeleteVolSpec(VolSpec* vol); // destroys its pool; null ignored
int fmSetVolFileSpace(VolSpec* vol, const char* fsName); // 0 or RC_NO_MEMORY
int fmSetVolNameSpace(VolSpec* vol, u32 nameSpace);
int fmSetVolumeName(VolSpec* vol, const char* name);     // 0 or RC_NO_MEMORY
int fmSetVolNTWServer(VolSpec* vol, const char* server); // 0 or RC_NO_MEMORY
int fmSetVolNTWAgent(VolSpec* vol, const char* agent);   // 0 or RC_NO_MEMORY
int fmSetVolConnection(VolSpec* vol, u32 connection);
int fmSetVolTsaType(VolSpec* vol, u16 tsaType);
int fmSetVolDriveLetter(VolSpec* vol, char letter); // upper-cased
int fmSetVolFsIsUncName(VolSpec* vol, u32 flag);
int fmSetVolFsIsLocal(VolSpec* vol, u32 flag);
// Delimiters of a name space as fmSetDelimiters sets them (nothing for
// FM_TSA_LOCAL); no name changes.
int fmSetVolDelimiters(VolSpec* vol, u32 nameSpace);
int fmSetVolDirDelimiter(VolSpec* vol, char delimiter);
int fmSetVolVolDelimiter(VolSpec* vol, const char* delimiter);

// ---- Case bitmap ----
// Byte 0 bits 0-1: FM_CASE_MIXED (the letter bits follow) or FM_CASE_LOWER
// (all lower case); 0 means the name is used unchanged. From bit 2 of byte 0
// on, then bits 0-7 of each following byte, one bit per letter in order; a
// set bit marks a letter that was lower case. Characters of two bytes and
// non-letters take no bit.
constexpr u8 FM_CASE_MIXED = 1;
constexpr u8 FM_CASE_LOWER = 2;
constexpr u32 FM_CASE_FIRST_BIT = 2;
// Bytes a bitmap needs for a name of letters letters at most.
constexpr u32 fmCaseBitmapSize(u32 letters) { return (letters + FM_CASE_FIRST_BIT + 7) / 8; }

// Applies a bitmap of bitmapLength bytes to an upper-case name in place. A
// letter whose bit lies beyond the bitmap stays as it is.
void MixCase(char* name, const u8* bitmap, u32 bitmapLength);
// Upper-cases name in place and writes its bitmap into bitmap (bitmapSize
// bytes) and the bytes used into *lengthOut. 0, or RC_TEXT_TOO_LONG when the
// bitmap would need more than bitmapSize bytes (name and bitmap then hold no
// meaning). fmCaseBitmapSize(strlen(name)) bytes always suffice.
int UpperCase(char* name, u8* bitmap, u32 bitmapSize, u32* lengthOut);
