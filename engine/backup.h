// The backup engine's entry points: the backup object `BackupObj` (one per
// backup or archive command, with its event callback and its transaction
// list), the operand's specification `BackupSpec`, and the drivers of a full
// incremental (baIncremental), an incremental by date (baPartIncremental)
// and a selective backup or archive (baSelective). A driver lists what the
// server holds into a directory tree (engine/dirtree.h), walks the local file
// system one directory level at a time, compares each level's local and
// server lists (the comparison below) and hands the objects it decided on to
// the transaction list (engine/txnlist.h), which it ends, or abandons when
// any step fails (no transaction is left open behind a failed driver).
//
// Every object looked at is reported with event 68; a reply other than 140
// ends the driver with that reply. The engine prints nothing.
//
// One driver at a time per process (the directory tree's cursors and the
// transaction list's sparse-tree buffers are module state); the engine runs
// on the caller's thread.
#pragma once

#include <cstddef>
#include <functional>

#include "engine/evcb.h"
#include "filesys/fioattr.h"
#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct SessionObject;
struct FileSpec;
struct TxnList;
struct DirTree;
struct DirEntNode;

struct BackupObj {
    SessionObject* sess;
    BackupEventSink sink;    // the callback and its data
    TxnList* txnList;
    u16 examinedSincePing;   // objects reported with event 68 since the last Ping
    DirTree* tree;           // the server tree of the file space being processed, or null
    char* pattern;           // encoded name pattern (EncodePattern), or null
    u32 patternLength;
};

// Operations of a BackupSpec.
constexpr u32 BA_OP_INCREMENTAL = 0;
constexpr u32 BA_OP_BY_DATE = 1;
constexpr u32 BA_OP_SELECTIVE = 2;
constexpr u32 BA_OP_ARCHIVE = 3;

// List modes.
constexpr u8 BA_LIST_WHOLE_SPACE = 1; // every active file of the file space in one query
constexpr u8 BA_LIST_PER_DIR = 2;     // one query per directory

// The sixteen words of one operand, filled by the command before each
// driver call (defaults from baInitDefaultSpec).
struct BackupSpec {
    FileSpec* fileSpec;      // 0: the operand
    u32 operation;           // 1: BA_OP_*
    u32 wholeDir;            // 2: the operand names a directory's whole contents
    u32 wildcard;            // 3: the file name holds wildcards
    u32 subdirs;             // 4: descend into subdirectories
    u32 rootObjects;         // 5: also the file space's root object
    u32 dirsOnly;            // 6: DIRSONLY
    u32 filesOnly;           // 7: FILESONLY
    u32 sparseTree;          // 8: missing parents are sent first (1)
    const char* description; // 9: archive description, or null
    u32 deleteAfter;         // 10: DELETEFILES
    u32 processed;           // 11: set by the engine
    u32 wholeFs;             // 12: the operand is a whole file space
    u32 noPath;              // 13: the operand has no directory part
    u8 listMode;             // 14: BA_LIST_* (2)
    void* commandData;       // 15: the command's own; never read or written here
};

// Return codes of the drivers besides the shared ones.
constexpr int BA_RC_NOT_A_DIR = 105;        // the base of the operand is no directory
constexpr int BA_RC_PATH_TOO_LONG = 128;    // a path would pass BA_MAX_PATH
constexpr int BA_RC_WILDCARD_DESC = 924;    // an archive description with wildcards
constexpr int BA_RC_NOTHING_QUEUED = 140;   // the comparison queued nothing (type not backed up)
// Longest directory path (directory part and name) the walk descends into.
constexpr size_t BA_MAX_PATH = 768;
// Objects reported as examined between two Pings.
constexpr u16 BA_PING_EVERY = 500;
// Server replies between two progress events while listing.
constexpr u32 BA_PROGRESS_EVERY = 100;
// Reopens of the session within one server listing before it gives up.
constexpr int BA_MAX_LIST_REOPENS = 5;

// ---- The object ----

// Null when memory runs out or the transaction list cannot be made.
BackupObj* baNewBackupObj(SessionObject* sess, BackupEventCallback callback, void* callbackData);
// Null is ignored.
void baDeleteBackupObj(BackupObj* obj);
// Examined count and tree cleared, a new transaction list, new callback data.
int baResetBAObj(BackupObj* obj, void* callbackData);
void* baGetCallbackDataP(BackupObj* obj);
void baSetCompressStates(BackupObj* obj, u8 compressionOption, u32 compressAlways);
BackupSpec baInitDefaultSpec(FileSpec* spec, u32 operation);

// ---- Drivers ----
// 0; 102; 105; 128; 924; a reply of the callback other than 140; a session,
// verb or transaction code.
int baIncremental(BackupObj* obj, BackupSpec* spec);
int baPartIncremental(BackupObj* obj, BackupSpec* spec, const nfDate* lastIncr);
int baSelective(BackupObj* obj, BackupSpec* spec);

// ---- The comparison (engine/incrcmp.cpp) and what it shares with the drivers ----

// Compare modes of ProcList.
constexpr u32 BA_MODE_INCREMENTAL = 0;
constexpr u32 BA_MODE_BY_DATE = 1;
constexpr u32 BA_MODE_SELECTIVE = 2;
constexpr u32 BA_MODE_ARCHIVE = 3;
// Kinds of ProcList (those of dtGetNext).
constexpr int BA_KIND_DIRS = 1;
constexpr int BA_KIND_FILES = 2;
// Advance codes of one comparison step.
constexpr int BA_ADV_SERVER = 0;
constexpr int BA_ADV_BOTH = 1;
constexpr int BA_ADV_LOCAL = 2;

// Walks one directory's local list against the tree's examination (mode
// incremental; started by the caller) and decides name by name. 0 or the
// first code other than 0.
int ProcList(BackupObj* obj, BackupSpec* spec, int kind, DirEntNode* local, const nfDate* date, u32 mode);
int CompareIncr(BackupObj* obj, BackupSpec* spec, const char* localName, attrib* localAttr, const char* serverName,
                attrib* serverAttr, int compare, int kind, int* advance);
int ComparePartIncr(BackupObj* obj, BackupSpec* spec, const char* localName, attrib* localAttr, int compare,
                    int kind, const nfDate* lastIncr, int* advance);
int CompareSel(BackupObj* obj, BackupSpec* spec, const char* localName, attrib* localAttr, int compare, int kind,
               int* advance);
int IsMatch(BackupObj* obj, const char* name, int caseFlag);
int BackupObjToServer(BackupObj* obj, FileSpec* spec, attrib* serverAttr, attrib* localAttr);
int baDeleteObjOnServer(BackupObj* obj, FileSpec* spec, attrib* serverAttr);
int DeleteDirOnServer(BackupObj* obj, FileSpec* spec, attrib* serverAttr);
// The server's active files of the directory spec names (its path and name
// joined) pushed on *list, entries in pool. 0 or the query's code.
int GetServerDirList(BackupObj* obj, int pool, const FileSpec* spec, DirEntNode** list);

// Reads the replies of a backup query up to the end of the list (121, or
// the server's "nothing matched"), handing each to take (names and
// attributes valid during the call). Event 67 every BA_PROGRESS_EVERY
// replies (and before the first with progressFirst). 0; a reply other than
// 140 or take's non-zero result, the rest of the list drained; the reader's
// code.
int baReadBackReplies(BackupObj* obj, u32 fsID, bool progressFirst,
                      const std::function<int(const char* hl, const char* ll, const attrib& a)>& take);

// Event 68 for the object, the examined count and the Ping after
// BA_PING_EVERY: 0, the callback's reply other than 140, or the Ping's code.
int baExamined(BackupObj* obj, FileSpec* spec, const attrib* attr);
// Sets the pattern to a copy of text, encoded. 0 or RC_NO_MEMORY.
int baSetPattern(BackupObj* obj, const char* text);
