// File-space tables: CorrCTable, the local file systems of the classes a
// backup or archive command asks for, with their sizes, kinds and, once
// known, the server's number of the matching file space; and CorrSTable,
// the file spaces the server keeps for one node, loaded with a file-space
// query, through which a file space is registered or refreshed before a
// backup (filesys/fsreg.h).
//
// Both are objects: a record of operations installed by new_CorrCTable or
// new_CorrSTable, called with the table as first argument, and released by
// delete_CorrCTable or delete_CorrSTable. Entries and their texts live in a
// memory pool of the table and are linked in a list in the order they were
// added; an entry pointer stays valid until the table's ctRemTable or
// delete. A table belongs to one session and one thread.
#pragma once

#include "filesys/fsreg.h"
#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct FileSpec;
struct FsInfo;
struct LinkedList;
struct LLNode;
struct SessionObject;

// Block-size argument of the tables' pools.
constexpr int CT_POOL_KB = 1;

// Class bits of ctGetTable and filter bits of the client's ctGetNextItem.
constexpr u16 CT_CLASS_LOCAL = 1;
constexpr u16 CT_CLASS_REMOTE = 2;
constexpr u16 CT_CLASS_REMOVABLE = 4;
constexpr u16 CT_CLASS_ALL = CT_CLASS_LOCAL | CT_CLASS_REMOTE | CT_CLASS_REMOVABLE;

// Return codes.
constexpr int CT_RC_NOT_EXAMINED = 124;   // the file system cannot be examined
constexpr int CT_RC_NOT_REGISTERED = 162; // the server does not have the file space

// Longest file-space name a server entry keeps (longer ones are cut).
constexpr u32 CT_MAX_SERVER_NAME_CHARS = 1025;
// ctGetDriveLetter's output: letter, ':' and a NUL.
constexpr u32 CT_DRIVE_TEXT_SIZE = 3;
constexpr char CT_DRIVE_BASE = 64; // drive number 1 is 'A'

// ---- Client table ----

// One local file system.
struct CorrCEntry {
    LLNode* node;          // the entry's list node
    u32 corrCID;           // the entry's identity within its table (never 0)
    char* fsName;          // file-space name
    char* fsType;          // file-system type, upper case
    u8 dirDelimiter;
    u16 reserved;          // the FsInfo reserved word
    u8 driveLetter;        // none on this platform: 0
    u64 fsCapacity;
    u64 fsOccupancy;
    double fsGUICapacity;
    u32 blockSize;
    u32 fsPercntUsed;
    u32 isRemote;
    u32 isRemovable;
    u32 isNamed;
    u32 isLabelled;
    u32 dupName;           // 1: another entry has the name with another access path
    u32 isDrive;
    u32 isVirtual;
    u64 mountInode;
    u32 fsKind;            // its low byte is the attribute block's file-system kind
    u32 assocFsID;         // the server's number of the file space, 0 until set
    char* accessPath;      // the file space as the file system knows it
    char* serverName;      // the FileSpec's serverName
    char* agentName;       // the FileSpec's targetService
    u32 isCluster;
    u32 isClusterDisk;
    char* uncName;         // null unless the file system is labelled
};

struct CorrCTablePriv {
    LinkedList* list;
    int pool;              // -1 after ctRemTable
    u32 lastID;            // the last corrCID handed out
};

struct CorrCTable {
    // Adds one entry per local file system of the class mask. 0; RC_NO_MEMORY
    // when the work FileSpec, the file-system list or an entry cannot be made;
    // another code of the file-system iterator.
    int (*ctGetTable)(CorrCTable* table, u16 classMask);
    // Empties the table and destroys its pool: afterwards the table can only
    // be deleted (adding entries gives RC_NO_MEMORY). 0.
    int (*ctRemTable)(CorrCTable* table);
    // The entry whose access path is spec's file space, else a new entry
    // for the file system there: its corrCID into *corrCID (may be null). 0,
    // CT_RC_NOT_EXAMINED or RC_NO_MEMORY.
    int (*ctCheckAddFileSpace)(CorrCTable* table, FileSpec* spec, u32* corrCID);
    u32 (*ctGetNumEntries)(CorrCTable* table);
    // The next entry after prev (null: from the first) that passes the class
    // filter, or null.
    CorrCEntry* (*ctGetNextItem)(CorrCTable* table, CorrCEntry* prev, u16 filter);
    // By corrCID when it is not 0, else by name, else by access path; null
    // when none matches (or for a corrCID the table never gave out).
    CorrCEntry* (*ctFindItem)(CorrCTable* table, u32 corrCID, const char* name, const char* accessPath);
    // Field getters: 0 or null for a null entry.
    u32 (*ctGetcorrCID)(CorrCTable* table, CorrCEntry* entry);
    const char* (*ctGetFilespaceName)(CorrCTable* table, CorrCEntry* entry);
    const char* (*ctGetFilespaceAccess)(CorrCTable* table, CorrCEntry* entry);
    const char* (*ctGetFilespaceType)(CorrCTable* table, CorrCEntry* entry);
    // Writes the letter, ':' and a NUL into out (CT_DRIVE_TEXT_SIZE bytes); the letter.
    u8 (*ctGetDriveLetter)(CorrCTable* table, CorrCEntry* entry, char* out);
    u32 (*ctGetAssociatedFsID)(CorrCTable* table, CorrCEntry* entry);
    CorrCEntry* (*ctSetAssociatedFsID)(CorrCTable* table, CorrCEntry* entry, u32 fsID);
    u32 (*ctIsClusterDisk)(CorrCTable* table, CorrCEntry* entry);

    CorrCTablePriv* priv;
};

// Null when the object, its private data, its list or its pool cannot be
// made (nothing is left behind).
CorrCTable* new_CorrCTable();
// Empties and frees the table; null is ignored.
void delete_CorrCTable(CorrCTable* table);
// Adds an entry for spec's file system described by info (the step both
// ctGetTable and ctCheckAddFileSpace use): its corrCID into *corrCID (may be
// null) and into spec's correlation entry; a labelled entry marks, and is
// marked by, every entry of the same name with another access path. 0 or
// RC_NO_MEMORY.
int ctAddCEntry(CorrCTable* table, FileSpec* spec, const FsInfo* info, u32* corrCID);
// The attribute block's file-system kind of an entry: the low byte of its
// kind word (0 for null).
u8 ctGetFsKind(const CorrCEntry* entry);

// ---- Server table ----

// One file space of the server.
struct CorrSEntry {
    LLNode* node;
    u32 fsID;
    char* fsName;          // at most CT_MAX_SERVER_NAME_CHARS characters
    char* accessName;      // the same text
    char* fsType;
    u8 dirDelimiter;
    u16 reserved;          // the reserved word of the file-space reply
    nfDate backStart;
    nfDate backComplete;
    u8 fsInfo[FS_REC_INFO_SIZE]; // byte 7: drive number (1 for A)
};

struct CorrSTablePriv {
    LinkedList* list;
    int pool;
    SessionObject* sess;   // not owned
    char* node;            // tracked copy, or null for the session's own node
};

struct CorrSTable {
    // Reloads the table from the server. 0 (also when the node has no file
    // space); RC_NO_MEMORY when an entry cannot be added (the rest of the
    // server's list is read and dropped); the query's code. On failure the
    // table is empty.
    int (*ctGetTable)(CorrSTable* table);
    // Empties the table into a fresh pool. 0.
    int (*ctRemTable)(CorrSTable* table);
    // Registers the file space name (drive number for its information) for
    // spec's file system, or refreshes its statistics, and updates the
    // table; the fsID into *fsID (may be null) whatever the result. 0,
    // CT_RC_NOT_REGISTERED, RC_NO_MEMORY, or the registration's code.
    int (*ctCheckAddFileSpace)(CorrSTable* table, const char* name, u8 driveNumber, u32* fsID, FileSpec* spec);
    u32 (*ctGetNumEntries)(CorrSTable* table);
    CorrSEntry* (*ctGetNextItem)(CorrSTable* table, CorrSEntry* prev);
    // By fsID when it is not 0, else by name; null when none matches.
    CorrSEntry* (*ctFindItem)(CorrSTable* table, u32 fsID, const char* name);
    // Field getters: 0 or null (zero dates) for a null entry.
    u32 (*ctGetfsID)(CorrSTable* table, CorrSEntry* entry);
    const char* (*ctGetFilespaceName)(CorrSTable* table, CorrSEntry* entry);
    const char* (*ctGetFsAccess)(CorrSTable* table, CorrSEntry* entry);
    const char* (*ctGetFilespaceType)(CorrSTable* table, CorrSEntry* entry);
    // Drive number + 64: writes that letter, ':' and a NUL into out
    // (CT_DRIVE_TEXT_SIZE bytes); returns the letter.
    u8 (*ctGetDriveLetter)(CorrSTable* table, CorrSEntry* entry, char* out);
    nfDate (*ctGetBackStartDate)(CorrSTable* table, CorrSEntry* entry);
    nfDate (*ctGetBackCompleteDate)(CorrSTable* table, CorrSEntry* entry);
    // The entries sorted by name (bytewise) in a tracked array the caller
    // frees; null for an empty table or without memory.
    CorrSEntry** (*ctMakeIndexArray)(CorrSTable* table);

    CorrSTablePriv* priv;
};

// A table of node's file spaces (null: the session's own node) on sess.
// Null when the object, its private data, its list, its pool or the node's
// copy cannot be made (nothing is left behind).
CorrSTable* new_CorrSTable(SessionObject* sess, const char* node);
// Empties and frees the table with its node copy; null is ignored.
void delete_CorrSTable(CorrSTable* table);
// Points the table at another session and node (null: the session's own);
// returns the table's new copy of the node name (null for none or without
// memory). The old copy is freed. The entries are left as they are.
const char* ctTempSetFromNode(CorrSTable* table, SessionObject* sess, const char* node);
// Appends an entry for the record (name cut to CT_MAX_SERVER_NAME_CHARS
// characters). 0 or RC_NO_MEMORY.
int ctAddSEntry(CorrSTable* table, const FileSpaceRec* rec);
