// Include-exclude lists of the option block: the entries that include and
// exclude statements become, each holding its pattern compiled once, the
// five lists they enter (newest statement first), the file-system exclusion
// test, and the removal of the entries a source (the server's option set)
// put there.
//
// The lists belong to the option block of one option object and are changed
// only while options are read, on the program's one thread. The entries are
// tracked allocations owned by the block; a consumer (policy object, binding,
// directory listing, mount table) reads them and never frees them.
#pragma once

#include "filesys/mxpattern.h"
#include "runtime/bvttypes.h"
#include "runtime/optblock.h"

struct optionObject;

// The lists by the number under which the policy object hands them out.
constexpr u8 OPT_LIST_INCLEXCL = 1;     // fileInExList
constexpr u8 OPT_LIST_DIREXCL = 2;      // dirExList
constexpr u8 OPT_LIST_FSEXCL = 3;       // fsExList
constexpr u8 OPT_LIST_DFS_INCLEXCL = 4; // dfsFileInExList
constexpr u8 OPT_LIST_DFS_DIREXCL = 5;  // dfsDirExList

// Statement types and functions of the include-exclude list (lists 1 and 4).
constexpr u8 OPT_IE_INCLUDE = 1;
constexpr u8 OPT_IE_EXCLUDE = 2;
constexpr u8 OPT_IE_FUNC_ALL = 1;
constexpr u8 OPT_IE_FUNC_ARCHIVE = 2;
constexpr u8 OPT_IE_FUNC_BACKUP = 3;
constexpr u8 OPT_IE_FUNC_SPACEMGMT = 4;
constexpr u8 OPT_IE_FUNC_5 = 5; // known to the binding only

// Kinds of optAddExcludeEntry.
constexpr int OPT_EXCL_FS = 0;
constexpr int OPT_EXCL_DIR = 1;

// Answers of optCheckFsExclude.
constexpr int OPT_FS_EXCLUDED = 0;
constexpr int OPT_FS_NOT_EXCLUDED = 3;

// Environment bit under which directory and file-system exclude entries keep
// their line number and pattern text (not this platform).
constexpr u32 OPT_ENV_KEEP_DIREXCL_TEXT = 1u << 17;

// Include-exclude entry (lists 1 and 4). One tracked allocation holds the
// record and, right behind it, the compiled pattern; the class name and the
// pattern text are tracked allocations of their own.
struct OptInclExcl {
    OptInclExcl* next;
    char* mcName;         // upper-cased class name ("" when none was given); null for excludes
    MgmtClass* mc;        // set by the policy object from mcName; not owned
    u32 lineNumber;       // line of the statement
    u32 type;             // OPT_IE_INCLUDE or OPT_IE_EXCLUDE
    u32 function;         // OPT_IE_FUNC_*
    u8 sourceMark;        // OPT_SRC_* the statement came from
    char* pattern;        // the statement's pattern as read
    MxPattern* compiled;  // points into this allocation; compiledBytes long
    u32 compiledBytes;
};

// Directory- and file-system-exclude entry (lists 2, 3 and 5). One tracked
// allocation with the compiled pattern behind the record.
struct OptDirExcl {
    OptDirExcl* next;
    u32 lineNumber;       // 0 unless the environment has OPT_ENV_KEEP_DIREXCL_TEXT
    u8 sourceMark;
    char* pattern;        // null unless the environment has OPT_ENV_KEEP_DIREXCL_TEXT
    MxPattern* compiled;
    u32 compiledBytes;
};

// ---- Operations of the option object ----

// Slot 24. Compiles the pattern with the object's special characters; with
// apply 0 nothing more happens. With apply 1 the entry goes to the head of
// list 1 (list 4 in DFS mode) unless an entry of the same type, function and
// pattern text is there already, in which case nothing changes and the
// result is still 0. Returns 0; 102 (no memory, lists unchanged); 109
// (missing object, private data, block or pattern); 411, 412, 148, 149, 176
// (the pattern does not compile; written to the error log).
int optAddIncludeExcludeEntry(optionObject* obj, u32 apply, const char* pattern, u8 type, u8 function);
// Slots 32 and 33: optAddExcludeEntry with OPT_EXCL_DIR and OPT_EXCL_FS.
int optAddDirExcludeEntry(optionObject* obj, const char* pattern);
int optAddFsExcludeEntry(optionObject* obj, const char* pattern);
// Compiles the pattern and links a new entry at the head of list 2 (list 5
// in DFS mode) for OPT_EXCL_DIR, list 3 for OPT_EXCL_FS; identical
// statements are all kept. Returns 0, 102, 109, 148, 149, 411 (also for a
// multi-byte character in a class) or 412.
int optAddExcludeEntry(optionObject* obj, const char* pattern, int kind);
// Slot 34: OPT_FS_EXCLUDED when an EXCLUDE.FS pattern matches the name,
// else OPT_FS_NOT_EXCLUDED (also for a missing object or name). Names of any
// length are tested whole.
int optCheckFsExclude(optionObject* obj, const char* fsName);
// Slot 39: unlinks and frees every entry of the five lists whose source mark
// shares a bit with the mask; the other entries keep their order.
void optTypeFreeOptions(optionObject* obj, u8 markMask);
// Slot 24 on the process's option object with apply 1; 109 without one.
int AddIncludeExcludeEntry(const char* pattern, u8 type, u8 function);

// ---- Filled in by the value rule after an add ----

// Stamps the entry that an add with apply 1 has just put at the head of its
// list: source mark, line number and, for an include (mcName not null), a
// copy of the class name. 0; 109 for a missing object or entry; 102 when the
// name cannot be copied, in which case the entry is unlinked and freed, so
// the lists are as before the add.
int optStampInclExclEntry(optionObject* obj, OptInclExcl* entry, u8 mark, u32 line, const char* mcName);
// Stamps a directory- or file-system-exclude entry with its source mark.
void optStampDirExclEntry(OptDirExcl* entry, u8 mark);

// ---- Release (the block's owner) ----

// Free every entry of a list with what each entry holds; null is ignored.
void optFreeInclExclList(OptInclExcl* head);
void optFreeDirExclList(OptDirExcl* head);

// ---- Error mapping ----

// The option layer's code for a code of mxCompile. knowsMultiByte: the
// include-exclude list passes 176 on; the exclude lists make it 411. Codes
// the mapping does not know are 411 as well.
int optMapPatternRc(int mxRc, bool knowsMultiByte);
