// High-level queries: the newest backup or archive version of one directory
// on the server (hlQryOneObj), filtered by the point-in-time date that the
// client sets around a restore with a point in time (hlSettoDate,
// hlResettoDate); and whether an archive description is still free
// (hlQryUniqueArchDescr, hlIsDescriptionUnique).
//
// The to date is module state: only the caller's pointer is kept, so the
// date must stay valid until hlResettoDate. One thread.
#pragma once

#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct SessionObject;
struct FileSpec;
struct attrib;
struct ServerAttrib;

// Query classes.
constexpr u8 HL_CLASS_ARCHIVE = 10;
constexpr u8 HL_CLASS_BACKUP = 11;

// Sets the to date (the caller keeps the date valid until the reset).
void hlSettoDate(const nfDate* date);
// Clears the to date.
void hlResettoDate();
// The to date in force, or null.
const nfDate* hlGettoDate();

// Asks the server for the directory versions named by spec (class
// HL_CLASS_BACKUP: BackQry with the object state and flag; HL_CLASS_ARCHIVE:
// ArchQry over all dates with the description pattern) inside a transaction
// and reads every reply. A reply counts when no to date is set or it was
// inserted no later than the to date; of the counting replies the one
// inserted last (the first of equal dates) fills attr and sattr, and its
// names become spec's path and name. sattr is all zero when none counted.
// 0 at the end of the replies, whether a version was found or not (the
// caller tests sattr); the server's reason when it ends the list with an
// abort (2: nothing matched); the send, receive or reader's code (a
// malformed reply drains the rest of the list first); RC_NO_MEMORY when the
// names cannot be set; RC_INVALID_PARM for a missing argument. Another class
// sends nothing and gives 0.
int hlQryOneObj(SessionObject* sess, u8 qryClass, FileSpec* spec, u8 state, const char* node, const char* owner,
                u8 flag, attrib* attr, ServerAttrib* sattr, const char* description);

// ---- Archive descriptions ----

// Server function bit that description queries need.
constexpr u8 HL_FUNC_DESC_QUERY = 6;
constexpr int HL_RC_NO_FUNCTION = 906;

struct LinkedList;

// One archive description of hlQryUniqueArchDescr; the record and its texts
// live in the caller's pool.
struct ArchDescRecord {
    char* description;
    char* owner;
    u32 value;
    char* text;
    nfDate date;
    u8 byteValue;
};

// Appends one record per archive description matching the pattern (all
// dates) to list, records in pool. 0 at the end of the list or when nothing
// matched; HL_RC_NO_FUNCTION when the server cannot answer; RC_NO_MEMORY
// when a record cannot be made (the rest of the reply is drained); the
// query's or reader's code.
int hlQryUniqueArchDescr(SessionObject* sess, LinkedList* list, int pool, const char* pattern, const char* node,
                         const char* owner, u32 cont);
// *unique = 1 when no archive has a description matching the pattern, else
// 0. 0, HL_RC_NO_FUNCTION, RC_NO_MEMORY or the query's code (*unique 0).
int hlIsDescriptionUnique(SessionObject* sess, const char* pattern, const char* node, const char* owner, u32 cont,
                          u32* unique);

// ---- Browse ----
// One browse tree at a time, shared by the local and the server browse: the
// first call builds it and hands out the first directory below path, each
// next call the next one (pre-order); the end (121) or any failure destroys
// the tree. parentPath, name, attr and sattr point into the tree and stay
// valid until the next call. *count is the number of directories in the
// tree, the root included.
struct PolicyObject;
constexpr size_t HL_BROWSE_PATH_MAX = 768;

// The local directories beneath fsName + path (the file space's root with
// its attributes when they can be read). 0; RC_NO_MEMORY (102) when the tree
// cannot be made; 128 for a path longer than HL_BROWSE_PATH_MAX; a listing's
// failure (105 and 106 of a deeper level are passed over); 121 when path has
// no directory below it.
int hlGetFirstClntSubDir(PolicyObject* policy, const char* fsName, const char* path, const char** parentPath,
                         const char** name, u32* count);
int hlGetNextClntSubDir(const char* path, const char** parentPath, const char** name, attrib** attr,
                        ServerAttrib** sattr);
// The server's directories of file space fsID below path (class
// HL_CLASS_BACKUP with state and point in time, or HL_CLASS_ARCHIVE). 0; 2
// when the server has none; RC_NO_MEMORY; a query's code; 121 as above.
int hlGetFirstServSubDir(SessionObject* sess, u8 qryClass, u32 fsID, u8 state, const char* path,
                         const char** parentPath, const char** name, attrib** attr, u32* count, const char* node,
                         const char* owner, const nfDate* pointInTime);
int hlGetNextServSubDir(const char* path, const char** parentPath, const char** name, attrib** attr,
                        ServerAttrib** sattr);
