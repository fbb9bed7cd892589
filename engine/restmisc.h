// The restore engine's shared records: the handle RestoreObj, the restore
// specification RestSpec and the list of the node's restartable restores
// (RestartList). A command creates one RestoreObj (new_RestoreObj), fills a
// RestSpec in three steps (rmInitDefaultSpec, its own option transfer,
// rmInitFinalSpec), hands both to the list builder and processor or to the
// no-query restore, and frees them (rmDestroyRestSpec, delete_RestoreObj).
// Everything runs on the caller's thread.
#pragma once

#include <cstddef>

#include "engine/evcb.h"
#include "engine/rctarget.h"
#include "protocol/attrnet.h"
#include "protocol/cuqry.h"
#include "protocol/curst.h"
#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct SessionObject;
struct FileSpec;
struct hsTable;
struct ExpansionObj;
struct DirTree;
struct idObject;
struct CorrSTable;
struct LinkedList;
struct RestListEntry;
struct RcCompletedSet;

// Restore types.
constexpr u32 RM_TYPE_RESTORE = 0;  // backup versions (also DELETE ARCHIVE)
constexpr u32 RM_TYPE_RETRIEVE = 1; // archive copies
// Active states.
constexpr u32 RM_STATE_ACTIVE = 1;
constexpr u32 RM_STATE_ANY = 255;
// Object-type selectors (sent as the queries' object type).
constexpr u32 RM_SELECT_FILES = 1;
constexpr u32 RM_SELECT_DIRS = 2;
constexpr u32 RM_SELECT_BOTH = 255;
// Kinds of a specification.
constexpr u32 RM_KIND_RESTORE = 0;
constexpr u32 RM_KIND_RETRIEVE = 1;
constexpr u32 RM_KIND_DELETE_ARCHIVE = 2;
// Replace options (REPLACE) and replace modes.
constexpr u8 RM_REPLACE_PROMPT = 1;
constexpr u8 RM_REPLACE_YES = 2;
constexpr u8 RM_REPLACE_NO = 3;
constexpr u8 RM_REPLACE_ALL = 4;
constexpr u8 RM_MODE_NEW = 0;     // an existing target is not overwritten (108)
constexpr u8 RM_MODE_REPLACE = 1; // replace a writable target
constexpr u8 RM_MODE_REPLACE_RO = 2; // replace even a read-only one
// Media-wait choices of the specification.
constexpr u32 RM_MEDIA_ANSWER = 1;
constexpr u32 RM_MEDIA_NO_ANSWER = 2;
// PRESERVEPATH mapping types.
constexpr u32 RM_MAP_NONE = 0;
constexpr u32 RM_MAP_SUBTREE = 1;
constexpr u32 RM_MAP_COMPLETE = 2;
constexpr u32 RM_MAP_NOBASE = 3;

// Data buffer of the writer.
constexpr u32 RM_BUFFER_EXTENDED = 1048564;
constexpr u32 RM_BUFFER_STANDARD = 32768;
constexpr size_t RM_VOLUME_SIZE = 101;
constexpr size_t RM_DESCRIPTION_SIZE = 255;
constexpr size_t RM_NAME_SIZE = 65;
constexpr size_t RM_FSTEXT_SIZE = 1027;

struct RestoreObj {
    SessionObject* session;
    u32 restoreType;    // RM_TYPE_*
    u32 activeState;    // RM_STATE_*
    u32 objectSelector; // RM_SELECT_*
    RestListEntry** restList;
    hsTable* nameTable;
    RestoreEventSink sink; // callback, its data and the information block
    void* pickList;
    void* hardLinkGroups;
    u32 busy;
    u32 entryCount;
    u32 slotCount;
    u32 pickCount;
    u32 hardLinkMembers;
    int pool;           // -1 when none
    ExpansionObj* expansion;
    u8* dataBuffer;
    u32 dataBufferSize;
    DirTree* dirTree;
    u32 dataUnavailable;
    int mediaWaitMode;  // EVR_MOUNT_WAIT_ASK, EVR_MOUNT_WAIT or the last mount reply
    char skippedVolume1[RM_VOLUME_SIZE];
    char skippedVolume2[RM_VOLUME_SIZE];
    idObject* nameCache;
    // The confinement of the run: every object is written beneath this base
    // (opened at the first object, closed with the object).
    RcBase base;
    u32 baseOpen;
    // Full names of the objects this run completed: after a reconnect they
    // are skipped, wherever the server resumes.
    RcCompletedSet* completed;
};

struct RestSpec {
    FileSpec* source;
    FileSpec* destination;
    u32 kind;              // RM_KIND_*
    u8 replaceOption;      // RM_REPLACE_*
    u8 replaceMode;        // RM_MODE_*
    u32 mediaWaitChoice;   // RM_MEDIA_*
    u32 subdirs;
    u32 volInformation;
    u32 wholeFileSpace;
    u32 pick;
    u32 latest;
    u32 noQuery;
    u32 inactive;
    u32 filesOnly;
    u32 dirsOnly;
    u8 displaySelector;
    u32 detail;
    u32 ifNewer;
    u32 restart;
    u32 followLinks;
    u32 wildcard;
    u32 wholeDirectory;
    u32 fromDateGiven;
    u32 toDateGiven;
    u32 pitGiven;
    nfDate fromDate;
    nfDate toDate;
    nfDate pitDate;
    u32 mappingType;       // RM_MAP_*
    u32 listed;
    u32 singleObject;
    u32 dirTreeMode;
    u32 existingDestLength;
    char description[RM_DESCRIPTION_SIZE];
    char fromNode[RM_NAME_SIZE];
    char fromOwner[RM_NAME_SIZE];
    char fsText[RM_FSTEXT_SIZE];
};

// ---- The handle ----

RestoreObj* new_RestoreObj(SessionObject* sess, u32 restoreType, RestoreEventCallback callback, void* callbackData);
void delete_RestoreObj(RestoreObj* obj);
void rmSetactiveState(RestoreObj* obj, u32 state);
void rmSetrpType(RestoreObj* obj, u32 type);
void rmSetCallback(RestoreObj* obj, RestoreEventCallback callback);
// Frees the name table, the pool (pool -1) and with them the restore list
// (its entries live in the pool).
void rmDestroyMemPool(RestoreObj* obj);

// 1 when the run already completed the object of that full name; the
// engine records each object it completes.
int rmWasCompleted(const RestoreObj* obj, const char* fullName);
int rmNoteCompleted(RestoreObj* obj, const char* fullName);
size_t rmCompletedCount(const RestoreObj* obj);
// Hard-link groups of the run: the first restored member of the group that
// a (fsID, inode, mode, owner, group, mtime, list size and checksum, size)
// belongs to, by its path beneath the base. 1 when found (partnerRel set).
int rmFindHardLink(const RestoreObj* obj, u32 fsID, const attrib* a, char* partnerRel, size_t size);
int rmNoteHardLink(RestoreObj* obj, u32 fsID, const attrib* a, const char* rel);

// ---- The specification ----

// 0, or RC_NO_MEMORY when the source (also a null source) or a given
// destination cannot be copied; the other fields are filled all the same.
int rmInitDefaultSpec(RestoreObj* obj, RestSpec* spec, const FileSpec* source, const FileSpec* destination, u32 kind);
// Derives the engine settings. 0 or RC_NO_MEMORY.
int rmInitFinalSpec(RestoreObj* obj, RestSpec* spec);
void rmDestroyRestSpec(RestSpec* spec);
// 1 when the directory path of destination (or source) exists; *length the
// length of the high-level path that exists.
int DoesTargetPathExist(const FileSpec* source, const FileSpec* destination, u32* length);

// The base the run writes beneath (the destination directory, or the
// existing part of the source's path), into out. 0 or RC_TARGET_TOO_LONG.
int rmBasePath(const RestSpec* spec, char* out, size_t outSize);
// Opens the run's base when it is not open yet (a destination is made).
int rmOpenBase(RestoreObj* obj, const RestSpec* spec);

// ---- Restartable restores ----

struct RestartList {
    u16 (*GetNumEntries)(RestartList* list);
    RestartEntry* (*GetItemAt)(RestartList* list, u16 index);
    RestartEntry* (*AddRestartItem)(RestartList* list, const RestartRespInfo* info, const u8* block, u16 blockLen,
                                    const char* node, const char* owner);
    void* priv;
};

RestartList* new_RestartList();
void delete_RestartList(RestartList* list);
// 0 with entries, 2 when the server has none (121 or its reason 2 at the
// first read), -1 when an entry could not be added, the rc of a failed
// BeginTxn or query, or any other code the first read gives.
int rmGetRestartList(SessionObject* sess, const char* node, const char* owner, RestartList* list);
// 0, or 133 when the entry's source no longer names a file space of the node.
int rmInitRestartObjs(RestoreObj* obj, RestSpec* spec, const RestartEntry* entry, CorrSTable* table);
constexpr int RM_RC_NO_FILESPACE = 133;

// The replace mode of the replace option: 2 -> 1, 4 -> 2, else 0.
void rcSetOverWrite(RestSpec* spec);
