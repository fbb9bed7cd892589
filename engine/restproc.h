// The query road of the restore engine: list building asks the server which
// stored versions match the operand (backup or archive queries), keeps the
// wanted ones in the RestoreObj's restore list with the local name each is
// written under, and groups hard-linked members; list processing removes
// duplicates, sorts the list by the server's media position and asks for the
// objects in batches (ObjRtrv), writing them through the restore writer.
//
// Every name the server lists must lie under the requested source; a name
// that does not, or whose target would not lie beneath the run's base, is
// reported with event 4 and left out. Loops that repeat an object (143, 907,
// a reopened session) stop after NQR_MAX_IDLE_PASSES repeats in a row.
#pragma once

#include "engine/dirtree.h"
#include "engine/evcb.h"
#include "engine/restcore.h"
#include "engine/restmisc.h"
#include "protocol/cuqry.h"
#include "runtime/bvttypes.h"

struct RestListEntry {
    u64 objId;
    Uint160 restoreOrder;
    attrib attr;
    u32 fsID;
    const char* serverHl;   // interned
    const char* serverLl;
    const char* destFs;     // interned
    const char* destHl;     // interned
    const char* destLl;
    u32 connection;
    u8 tsaType;
    u8 nameSpace;
    u32 done;
    u32 mountWait;
    u32 active;
    u32 redirected;
    nfDate insDate;
    RestListEntry* nextMember; // next member of the hard-link group
};

constexpr u32 RP_SLOTS_STEP = 1024;
constexpr u32 RP_LISTING_EVERY = 1000;
constexpr int RP_RC_BUSY = 113;
constexpr int RP_RC_LIST_BUSY = 131;
constexpr int RC_MOUNT_NEEDED = 9;
constexpr int RC_MOUNT_WAITED = 907;
constexpr int RP_MAX_UNAVAILABLE = 20;
// With target-service type FM_TSA_DIRECTORY the directories are restored
// first, the schema directory before all.
constexpr const char* RP_SCHEMA_NAME = ".SCHEMA";

// ---- Building ----

// 0, 101 (stopped at an event), or the rc of a query or an addition.
int rpBuildRestList(RestoreObj* obj, RestSpec* spec);
// Reads the answers of a query already sent. 0, 101 or the rc. above: the
// query names a directory that holds the source (its answers are checked
// to be one).
int GetFiles2RestoreRetrieve(RestoreObj* obj, RestSpec* spec, u32 kind, u32 above = 0);
// The directories above the restore point that the mapping needs and that
// do not exist locally, from the innermost up. 0 or the rc of a query.
int GetTopLevelDir2Restore(RestoreObj* obj, RestSpec* spec);
// Adds one object the caller knows, named by the source specification, with
// the filters of a listing and the directories above it. 0, 101 or the rc.
// kind: 0 backup, 1 archive.
int rpBuildOneFile(RestoreObj* obj, RestSpec* spec, const attrib* attr, const ServerAttrib* sattr, u32 kind);
// Restores one object the caller knows (its server names, attributes and
// server record) through the single-object road, with the file-exists
// question; the entry stays on the list, done. 0, 113 or the rc.
int rpOneFile(RestoreObj* obj, RestSpec* spec, u32 fsID, const char* serverHl, const char* serverLl,
              const attrib* attr, const ServerAttrib* sattr);
// Enters the source's high-level name into the tree. 0 or RC_NO_MEMORY.
int GetTopLevelDir(const FileSpec* source, DirTree* tree);
// Directory-tree mode: each directory of the tree that was not listed
// itself, that the mapping needs and that is missing locally is asked for
// with its attributes. 0 or the rc of a query.
int AddRemainingDirs(RestoreObj* obj, RestSpec* spec, DirTree* tree);
// VOLINFORMATION: the file space's root object, placed as with the no-base
// mapping. The rc of its listing.
int GetVolInfo(RestoreObj* obj, RestSpec* spec);
// Adds one version. 0, RC_NO_MEMORY, RP_RC_LIST_BUSY.
int rpAdd(RestoreObj* obj, RestSpec* spec, u32 fsID, const char* serverHl, const char* serverLl,
          const FileSpec* target, const attrib* attr, const ServerAttrib* sattr);
// 1 when the entry and the object are one hard-link group.
int SameLink(const RestListEntry* entry, const attrib* attr, u32 fsID);

// ---- Processing ----

// 0, 101, 113 or the rc that ended processing.
int rpDoIt(RestoreObj* obj, RestSpec* spec);
// Deletes every listed archive copy (DELETE ARCHIVE) through a transaction
// list of the archive-delete type whose events go to callback. The list is
// gone afterwards. 0, 113 (already being processed), RC_NO_MEMORY, or the rc
// of the transaction list.
int rpDoArDel(RestoreObj* obj, RestSpec* spec, BackupEventCallback callback, void* callbackData);
// 0, or 113 while the list is processed: frees the list, names and pool.
int rpAbort(RestoreObj* obj);
void rpSortUnique(RestoreObj* obj);
void MakeUnique(RestListEntry** list, u32 count, u32 mode);
void SortRestList(RestListEntry** list, u32 count);
// Directories first, by server path and name, the last one named .SCHEMA
// at the very front; the other objects by restore-order key.
void nwSortRestList(RestListEntry** list, u32 count);
// Frees the list array (the entries stay in the pool) and empties the list.
void rpDestroyRestList(RestoreObj* obj);
int ProcessFile(RestoreObj* obj, RestSpec* spec, RestListEntry* entry);
int ProcessBatchList(RestoreObj* obj, RestSpec* spec, RestListEntry** batch, u32 count);
