// The directory tree `DirTree`: the in-memory image of one file space that the
// engines build and walk. Directory nodes are kept in ascending name order at
// every level, each directory holds an ascending list of its files with their
// attribute blocks, and a directory may hold its own attributes and the
// server's record of it.
//
// Memory. Everything of a tree (record, nodes, files, server records, cached
// path copies) comes from memory pools and is released at once by dtDestroy;
// nothing is freed one by one. Texts and attribute blocks handed to the calls
// are copied; the caller keeps its own.
//
// Names are compared with the national-language table's StrCmp while the
// module's compare mode is case-sensitive (the initial mode) and with its
// StriCmp while it is case-insensitive (dtSetCompare). Every name of a node
// begins with its delimiter: the path /usr/local gives the nodes /usr and
// /local; the root's name is empty. A path of at most one character is the
// root.
//
// Input normally arrives sorted (server query replies, directory listings):
// appending at the end of a file list and after the greatest sibling of a
// level, and the look-up of the same directory as last time, take constant
// time. Input in any other order is placed correctly. No walk recurses, so
// neither deep nor wide trees exhaust the stack, and no path is limited in
// length except where noted.
//
// One caller at a time: the look-up cache, the examination cursors and the
// sub-directory enumeration are shared state, not reentrant.
#pragma once

#include <cstddef>

#include "filesys/fioattr.h"
#include "protocol/cuqry.h"
#include "runtime/bvttypes.h"

struct FileSpec;

// ---- Records ----

// One file of a directory's list; from the tree's filePool with room for the
// name.
struct FileNode {
    FileNode* next;
    attrib attr;
    char name[]; // the low-level name as given, with its leading delimiter
};

// One directory.
struct DirNode {
    DirNode* next;       // next sibling (greater name)
    DirNode* firstChild; // first subdirectory (smallest name)
    // Hints of a level, kept in its current first child only: the greatest
    // sibling and its predecessor, the sibling found or created last and its
    // predecessor (the parent when that sibling is the first).
    DirNode* hintGreatest;
    DirNode* hintGreatestPrev;
    DirNode* hintLastFound;
    DirNode* hintLastFoundPrev;
    const char* hintLastFoundName;
    const char* hintGreatestName;
    FileNode* fileHead;
    FileNode* fileTail;
    attrib attr;                // the directory's attributes when hasAttrib is 1
    ServerAttrib* serverAttrib; // the server's record of the directory, or null
    u32 hasAttrib : 1;
    char name[]; // the path component with its leading delimiter; "" for the root
};

// Size of the alternate-name path buffer (matched names in alternate-name
// mode).
constexpr size_t DT_ALT_PATH_SIZE = 772;

struct DirTree {
    DirNode* root;
    int filePool;           // file nodes, server records
    int nodePool;           // directory nodes, cached path copies
    int ownPool;            // the pool dtCreate made; dtDestroy destroys it
    DirNode* cachedNode;    // directory of the last look-up with the cache
    DirNode* dirCursor;     // directory cursor of an examination
    FileNode* fileCursor;   // file cursor of an examination or dtFindFile
    DirNode* fileCursorDir; // the directory fileCursor belongs to
    char* lastPath;         // pool copy of the last path looked up with the cache, or null
    DirNode* lastParent;    // the node under which the last component of lastPath was found
    u32 treeId;             // shown in traces
    char* fsName;           // copy of the file-space name, or null
    u32 useAltName;         // 1: look-ups compare alternate names
    char altPath[DT_ALT_PATH_SIZE]; // names matched by the last alternate-name look-up
};

// ---- Constants ----

constexpr int DT_POOL_BLOCK_KB = 32;

// dtGetNext kinds.
constexpr int DT_KIND_DIR = 1;
constexpr int DT_KIND_FILE = 2;

// Compare modes of dtSetCompare.
constexpr int DT_COMPARE_SENSITIVE = 1;
constexpr int DT_COMPARE_INSENSITIVE = 2;

// Results of the module.
constexpr int DT_RC_HAS_ATTRIB = 1;     // dtInsDir: the directory has attributes already
constexpr int DT_RC_NO_MEMORY = -1;     // dtInsDir, dtInsFile: a file node or record failed
constexpr int DT_RC_NOT_FOUND = 1;      // look-up in find mode: no such directory
constexpr int DT_RC_MISSING_DIR = 105;  // dtFindMissingDir
constexpr int DT_RC_PATH_TOO_LONG = 128; // the matched alternate names do not fit altPath

// Catalog messages (trace and error log).
constexpr u32 DT_MSG_CREATED = 20464;
constexpr u32 DT_MSG_NO_POOL = 20465;
constexpr u32 DT_MSG_NO_TREE = 20466;
constexpr u32 DT_MSG_NO_ROOT = 20467;
constexpr u32 DT_MSG_NO_NAME = 20468;
constexpr u32 DT_MSG_INSERT = 20469;
constexpr u32 DT_MSG_EXAM = 20471;
constexpr u32 DT_MSG_BAD_KIND = 20472;
constexpr u32 DT_MSG_DESTROYED = 20473;
constexpr u32 DT_MSG_WALK = 20474;
constexpr u32 DT_MSG_NO_ENUM_BUFFER = 20475;
constexpr u32 DT_MSG_CASE_SENSITIVE = 20476;
constexpr u32 DT_MSG_CASE_INSENSITIVE = 20477;
constexpr u32 DT_MSG_BAD_COMPARE = 20478;
constexpr u32 DT_MSG_NO_NODE = 20480;
constexpr u32 DT_MSG_COMPARE = 22140;

// The module's compare mode: 1 case-sensitive (initially), 0 insensitive.
extern int caseSensitive;

// ---- Calls ----

// A new tree in a new pool of 32 KB blocks (filePool = nodePool = that
// pool), with a zero-filled root and a copy of fsName (null: none). Null when
// the pool, the record or the root cannot be had (logged); a name that cannot
// be copied is logged and the tree has none.
DirTree* dtCreate(u32 treeId, const char* fsName);
// Releases the tree and everything in its own pool. A pool given with
// dtChgMemPool is the caller's and is not destroyed. 0, or RC_INVALID_PARM
// for a null tree.
int dtDestroy(DirTree* tree);

// Makes the directory (and any missing directory above it). When it already
// has attributes: without a server record 1; with one, the record replaces
// the stored one when its insert date is later (or is stored when there is
// none), 0. Otherwise the record is copied (null: cleared) and the attributes
// copied with hasAttrib set (null: hasAttrib cleared), 0. -1 when the record
// cannot be copied; RC_NO_MEMORY (102) or DT_RC_PATH_TOO_LONG from the
// look-up.
int dtInsDir(DirTree* tree, const char* path, const attrib* attr, const ServerAttrib* sattr);
// Puts the file into the directory's list (making the directory when
// needed); an existing file of an equal name takes the new attributes. 0, -1
// when no file node can be had, or a look-up code as for dtInsDir.
int dtInsFile(DirTree* tree, const char* path, const char* name, const attrib* attr);

// Starts an examination of the directory: 1, with the directory cursor at its
// first subdirectory and the file cursor at its first file; without a path
// the directory cursor is the root itself and there is no file cursor. 0 when
// the directory is not in the tree (both cursors cleared).
int dtStrtExam(DirTree* tree, const char* path);
// The next entry of the examination of the kind (DT_KIND_DIR or
// DT_KIND_FILE): its name (tree memory) with its attributes copied into attr
// (when not null), or null at the end. Another kind is logged and gives null.
const char* dtGetNext(DirTree* tree, int kind, attrib* attr);

// Empties the file list of the directory (of every directory when path is
// null) and clears the file cursors; the nodes stay in their pool. A caller
// that put a directory's files into a pool of its own (dtChgMemPool) empties
// the list before it destroys that pool, so that no list keeps a node of a
// destroyed pool.
void dtClearFiles(DirTree* tree, const char* path);

// Called for each entry of a walk with a FileSpec naming it (path and name
// set to the entry's) and its attributes; both are valid only during the
// call. A non-zero result ends the walk.
typedef int (*dtWalkCallback)(void* data, FileSpec* spec, attrib* attr);
// Walks the directory named by spec's path and name, post-order: each file
// of a directory in order, then each subdirectory (its whole subtree, then
// the subdirectory itself when it has attributes). 0 when the directory is
// not in the tree or the walk ends; the callback's first non-zero result;
// RC_NO_MEMORY when no FileSpec can be made for the callback.
int dtWalk(DirTree* tree, const FileSpec* spec, dtWalkCallback callback, void* data);

// Pre-order enumeration of every directory, the root first. A call with a
// tree starts over at its root; a call with null goes on. Each call gives the
// parent path, the node's name, its attributes and server record (both null
// when the node has no attributes), its depth (0 for the root) and whether it
// is the last of its siblings; every pointer stays valid until the next call
// or the tree's destruction. 0; RC_FINISHED (121) at the end (and when the
// enumerated tree was destroyed); RC_NO_MEMORY. Any output may be null.
int dtGetSubDir(DirTree* tree, const char** parentPath, const char** name, attrib** attr, ServerAttrib** sattr,
                u32* depth, u32* lastSibling);

// Walks the path from the root. 0 with out emptied when every component is
// in the tree with attributes; DT_RC_MISSING_DIR with out holding the path up
// to and including the first component that is missing or has no attributes.
// RC_INVALID_PARM when out (outSize bytes) cannot hold the path.
int dtFindMissingDir(DirTree* tree, const char* path, char* out, size_t outSize);

// Number of directory nodes, the root included.
u32 dtCountSubDirs(DirTree* tree);
// *out = the alternate-name path in alternate-name mode, else the last path
// looked up with the cache (null when none). 0.
int dtDirPath(DirTree* tree, char** out);
int dtSetUseAltName(DirTree* tree, u32 flag);
// The given pool becomes filePool; returns the previous one. The caller sets
// the previous pool back before it destroys its own; file nodes made in its
// pool must not be read after that pool is gone.
int dtChgMemPool(DirTree* tree, int pool);
// One trace line per directory, three blanks per level before the name.
void dtPrintDirTree(DirTree* tree);
// DT_COMPARE_SENSITIVE or DT_COMPARE_INSENSITIVE sets the mode; any other
// value is logged and changes nothing. Returns the previous mode.
int dtSetCompare(int mode);

// 1 with the file's attributes copied into attr (when not null) when the
// directory holds the file, else 0. With useCache, consecutive look-ups of
// ascending names in one directory go on from the last one found.
int dtFindFile(DirTree* tree, const char* path, const char* name, attrib* attr, int useCache);
// Clears the examination and dtFindFile cursors.
void dtInitFindFile(DirTree* tree);
