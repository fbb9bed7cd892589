// The policy object of a session: the node's policy set (management classes
// with their backup and archive copy groups, the default class) fetched with
// the PSQry verb and parsed from the item stream of PSQryResp into a memory
// pool of its own; the lookups of classes by name and by id; and the
// management classes that the options name (ARCHMC, DIRMC, the directory
// archive class and the class of every INCLUDE statement), resolved after
// each query of the session's own node. The binding of objects to classes
// (protocol/mcbind.h) reads these results.
//
// The session creates the object over its option block and deletes it with
// the session; every other module reaches it through sessGetPolicy and calls
// its operations through the slots.
//
// Lifetime: every class pointer handed out, also those stored in the option
// block's override records and include entries, stays valid until the next
// query of the same kind (own node or other node) or delete_PolicyObject,
// whichever comes first. Each query of the own node first sets the classes
// stored in the option block to null, so a failed query leaves no pointer
// into a discarded set there. delete_PolicyObject does not touch the option
// block (it may be gone by then).
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct SessionObject;
struct optionBlock;
struct optMCOverride;
struct OptInclExcl;
struct OptDirExcl;

// ---- Return codes of the policy query ----
constexpr int PSQ_RC_TWO_BACKUP_GROUPS = 181;  // a class with two backup copy groups
constexpr int PSQ_RC_TWO_ARCHIVE_GROUPS = 182; // a class with two archive copy groups
constexpr int PSQ_RC_NO_DEFAULT_CLASS = 183;   // no class carries the default class name
constexpr int PSQ_RC_NO_ARCHMC = 187;          // the ARCHMC class does not exist
constexpr int PSQ_RC_NO_POLICY = 188;          // the server has no policy for the node
constexpr int PSQ_RC_NO_DIRMC = 189;           // the DIRMC class does not exist
constexpr int PSQ_RC_DIRMC_NO_BACKUP = 190;    // the DIRMC class has no backup copy group

// ---- Kinds of the option-block references ----
// Kinds 1 to 5 are the include-exclude lists by the numbers of
// runtime/optinclexcl.h (OPT_LIST_*); 6 to 8 the class overrides.
constexpr u8 PSQ_KIND_ARCHMC = 6;     // archMC (ARCHMC)
constexpr u8 PSQ_KIND_DIRMC = 7;      // dirMC (DIRMC, the backup directory class)
constexpr u8 PSQ_KIND_DIRARCHMC = 8;  // dirArchMC (the archive directory class)

// ---- Policy items ----
// The data of PSQryResp is a sequence of items: u16 length of the item with
// its 4-byte head, u16 code, the value (integers big-endian, texts not
// terminated). A class item holds its attribute and copy-group items; a
// copy-group item holds its attribute items. Other codes are passed over at
// every level.
constexpr u32 PSQ_ITEM_HEAD_LEN = 4;
constexpr u16 PSQ_ITEM_DOMAIN = 2010;      // text
constexpr u16 PSQ_ITEM_SET_NAME = 2020;    // text
constexpr u16 PSQ_ITEM_ACTIVATED = 2030;   // 7-byte nfDate
constexpr u16 PSQ_ITEM_DEFAULT_NAME = 2040; // text; must precede the classes
constexpr u16 PSQ_ITEM_DEFAULT_ID = 2050;  // u32
constexpr u16 PSQ_ITEM_GRACE_ID = 2060;    // u32
constexpr u16 PSQ_ITEM_GRACE_2070 = 2070;  // u16
constexpr u16 PSQ_ITEM_GRACE_2080 = 2080;  // u16
constexpr u16 PSQ_ITEM_CLASS = 3000;       // a management class
constexpr u16 PSQ_ITEM_MC_NAME = 3010;     // text
constexpr u16 PSQ_ITEM_MC_ID = 3020;       // u32
constexpr u16 PSQ_ITEM_MC_DESC = 3030;     // text
constexpr u16 PSQ_ITEM_MC_SPACEMGMT = 3040; // u8
constexpr u16 PSQ_ITEM_MC_3050 = 3050;     // u16
constexpr u16 PSQ_ITEM_MC_3060 = 3060;     // u8 flag
constexpr u16 PSQ_ITEM_MC_3070 = 3070;     // text
constexpr u16 PSQ_ITEM_BACKUP_GROUP = 4000;
constexpr u16 PSQ_ITEM_ARCHIVE_GROUP = 4001;
constexpr u16 PSQ_ITEM_CG_NAME = 4010;     // text
constexpr u16 PSQ_ITEM_CG_ID = 4020;       // u32
constexpr u16 PSQ_ITEM_CG_4030 = 4030;     // u16, both kinds
constexpr u16 PSQ_ITEM_CG_4040 = 4040;     // u16, backup groups
constexpr u16 PSQ_ITEM_CG_4050 = 4050;
constexpr u16 PSQ_ITEM_CG_4060 = 4060;
constexpr u16 PSQ_ITEM_CG_4070 = 4070;
constexpr u16 PSQ_ITEM_CG_4080 = 4080;     // u16, archive groups
constexpr u16 PSQ_ITEM_CG_SERIAL = 4090;   // u8
constexpr u16 PSQ_ITEM_CG_MODE = 4100;     // u8
constexpr u16 PSQ_ITEM_CG_DEST = 4110;     // text

// Space-management technique (item 3040); other values are shown as
// "Not supported - old server".
constexpr u8 MC_SPACEMGMT_AUTO = 1;
constexpr u8 MC_SPACEMGMT_SELECTIVE = 2;
constexpr u8 MC_SPACEMGMT_NONE = 3;
// Copy serialization (item 4090); any other value is Dynamic.
constexpr u8 CG_SERIAL_STATIC = 1;
constexpr u8 CG_SERIAL_SHARED_STATIC = 2;
constexpr u8 CG_SERIAL_SHARED_DYNAMIC = 3;
// Copy mode (item 4100); any value other than 1 is shown as Absolute.
constexpr u8 CG_MODE_MODIFIED = 1;
constexpr u8 CG_MODE_ABSOLUTE = 2;

// Names of the classes the set makes itself.
constexpr const char* PSQ_DEFAULT_NAME = "DEFAULT";
constexpr const char* PSQ_UNKNOWN_NAME = "<Unknown>";
constexpr const char* PSQ_GRACE_NAME = "<Grace Period>";
constexpr u16 PSQ_MIN_NAME_LEN = 14; // the length of "<Grace Period>"

// Server function-map bit that changes the choice of the archive directory class.
constexpr u8 PSQ_FUNCMAP_ARCHDIR_BIT = 9;

// ---- The policy set ----
// Every record and text lives in the set's pool; the values of items whose
// meaning the server defines (2070, 2080, 3050, 3060, 3070, 4030 to 4080)
// are kept and shown as they came.

// What the server's copy-group values mean (the engines and the stand-in
// read them so): 4030 the backup frequency in days (the least age of the
// server's version before an incremental sends the object again); 4040 the
// versions kept while the file exists; 4050 the versions kept after it was
// deleted; 4060 the days an inactive version is kept; 4070 the days the
// last version of a deleted file is kept; 4080 the days an archive copy is
// kept. CG_NO_LIMIT (10000) is no limit.
constexpr u16 CG_NO_LIMIT = 10000;

struct BackupCopyGroup {
    char* name;          // 4010
    u32 id;              // 4020
    u16 v4030, v4040, v4050, v4060, v4070; // frequency, versions, retention (above)
    u8 serialization;    // 4090, CG_SERIAL_*
    u8 mode;             // 4100, CG_MODE_*
    char* destination;   // 4110
    BackupCopyGroup* next;
};

struct ArchiveCopyGroup {
    char* name;          // 4010
    u32 id;              // 4020
    u16 v4030;
    u16 v4080;           // days an archive copy is kept
    u8 serialization;    // 4090
    u8 mode;             // 4100
    char* destination;   // 4110
    ArchiveCopyGroup* next;
};

struct MgmtClass {
    BackupCopyGroup* backupGroup;   // null when the class has none
    ArchiveCopyGroup* archiveGroup; // null when the class has none
    u32 id;              // 3020
    char* name;          // 3010; null when the server sent none
    char* description;   // 3030
    u8 spaceMgmt;        // 3040, MC_SPACEMGMT_*
    u16 v3050;
    u32 flag3060;        // 1 when the item's byte is 1, else 0
    char* text3070;      // null when not sent
    MgmtClass* next;
};

struct PolicySet {
    char* domainName;     // 2010
    char* setName;        // 2020
    char* defaultName;    // 2040
    u32 defaultId;        // 2050
    u32 graceId;          // 2060
    u16 grace2070;
    u16 grace2080;
    nfDate activated;     // 2030, copied raw
    u16 classCount;
    u16 longestName;      // at least PSQ_MIN_NAME_LEN
    u32 hasBackupGroup;   // 1 when any class has a backup copy group
    u32 hasArchiveGroup;  // 1 when any class has an archive copy group
    MgmtClass* classes;   // the class parsed last first
    MgmtClass* defaultMC; // copy of the default class named "DEFAULT", not in the list
    MgmtClass* unknownMC; // id 0, "<Unknown>", no groups
    MgmtClass* graceMC;   // the grace-period id, "<Grace Period>", no groups
    int pool;             // the pool that holds the whole set
};

// ---- The object ----

struct PolicyPrivData;

// 15 operation slots in this order, then the private data. Installed by
// polPtrsInit; callers go through the slots.
struct PolicyObject {
    /* 0 */ int (*psqSendQuery)(PolicyObject* policy, SessionObject* sess, const char* node);
    /* 1 */ void (*psqEnableQuery)(PolicyObject* policy);
    /* 2 */ void (*psqDisableQuery)(PolicyObject* policy);
    /* 3 */ MgmtClass* (*psqGetMC)(PolicyObject* policy, const char* name, u32 other);
    /* 4 */ MgmtClass* (*psqGetMC_N)(PolicyObject* policy, u32 id, u32 other);
    /* 5 */ const char* (*psqGetMCName)(PolicyObject* policy, u32 id, u32 other);
    /* 6 */ PolicySet* (*psqGetPolHdr)(PolicyObject* policy, u32 other);
    /* 7 */ char** (*psqGetMCList)(PolicyObject* policy, u32 other);
    /* 8 */ void (*psqSetOverRideMC)(PolicyObject* policy, u8 kind, optMCOverride* record);
    /* 9 */ optMCOverride* (*psqGetOverRideMC)(PolicyObject* policy, u8 kind);
    /* 10 */ void (*psqSetOptInclExcl)(PolicyObject* policy, u8 kind, OptInclExcl** head);
    /* 11 */ OptInclExcl* (*psqGetOptInclExcl)(PolicyObject* policy, u8 kind);
    /* 12 */ void (*psqSetOptDirExcl)(PolicyObject* policy, u8 kind, OptDirExcl** head);
    /* 13 */ OptDirExcl* (*psqGetOptDirExcl)(PolicyObject* policy, u8 kind);
    /* 14 */ void (*psqPolicyObjectUpdate)(PolicyObject* policy, optionBlock* options);
    PolicyPrivData* priv;
};
constexpr int PSQ_SLOT_COUNT = 15;
static_assert(offsetof(PolicyObject, priv) == PSQ_SLOT_COUNT * sizeof(void*), "15 slots, then the private data");

// Private data, fields in order. The references point into the option block
// (null when the block has no such field or none was given).
struct PolicyPrivData {
    u32 queryEnabled;         // 1 at creation
    PolicySet* own;           // the set of the session's node
    PolicySet* other;         // the set of another node, when one was queried
    OptInclExcl** inclExcl;   // kind 1: fileInExList
    OptDirExcl** dirExcl;     // kind 2: dirExList
    OptDirExcl** fsExcl;      // kind 3: fsExList
    OptInclExcl** dfsInclExcl; // kind 4: dfsFileInExList
    OptDirExcl** dfsDirExcl;  // kind 5: dfsDirExList
    optMCOverride* archMC;    // kind 6
    optMCOverride* dirMC;     // kind 7
    optMCOverride* dirArchMC; // kind 8
};

// New object over the option block (which must outlive it, or be handed
// over again with psqPolicyObjectUpdate). Null when the object or its
// private data cannot be allocated; then nothing is left behind.
PolicyObject* new_PolicyObject(optionBlock* options);
// Destroys the pools of both sets and frees the object; null is ignored.
void delete_PolicyObject(PolicyObject* policy);
// Installs the 15 slots.
void polPtrsInit(PolicyObject* policy);

// ---- The operations behind the slots (call them through the slots) ----

// Queries the policy set of node (the session's own node when node is null,
// empty or equal to the NODENAME option) and, for the own node, resolves the
// classes the options name. 0 at once while the query is disabled. Returns
// 0; 102; 181; 182; 183; 187 (the rest of the options is still applied);
// 188; 189 or 190 (the include statements are then not resolved); 113 for a
// node name longer than 64 bytes (nothing is sent); 136 for an unexpected
// or malformed verb or item; or the rc of the exchange. After any rc but 0
// and 187 no set of that kind exists.
int psqSendQuery(PolicyObject* policy, SessionObject* sess, const char* node);
// The same with items given in place of the server's reply: no verb is sent
// or received. For tests and for replaying a stored reply; items and length
// as cuGetPSQryResp gives them.
int psqSendQueryFromItems(PolicyObject* policy, SessionObject* sess, const char* node, const u8* items,
                          u32 length);
void psqEnableQuery(PolicyObject* policy);
void psqDisableQuery(PolicyObject* policy);
// The set chosen: the other node's when other is not 0 and one exists, else
// the own set. Null without a set.
PolicySet* psqGetPolHdr(PolicyObject* policy, u32 other);
// Null, "" or "DEFAULT": the default class; else the class of exactly that
// name (case-sensitive) or null. Null without a set.
MgmtClass* psqGetMC(PolicyObject* policy, const char* name, u32 other);
// The default class for the default id, the grace-period class for its id,
// the class with that id, else the unknown class; never null while a set
// exists, null without one.
MgmtClass* psqGetMC_N(PolicyObject* policy, u32 id, u32 other);
// "<Grace Period>" for the grace-period id, else the name of psqGetMC_N's
// class (null without a set or for a class the server sent without a name).
const char* psqGetMCName(PolicyObject* policy, u32 id, u32 other);
// A new array (tracked allocator; the caller frees it with bvtFree) of the
// set's class names sorted with the locale's collation and ended by a null
// entry; classes without a name are left out. Without a set the array holds
// the null entry alone. Null when the array cannot be allocated.
char** psqGetMCList(PolicyObject* policy, u32 other);
// Kinds 6 to 8; another kind changes nothing or gives null.
void psqSetOverRideMC(PolicyObject* policy, u8 kind, optMCOverride* record);
optMCOverride* psqGetOverRideMC(PolicyObject* policy, u8 kind);
// Kinds 1 and 4: the head's address is kept; the getter gives the first
// entry of the list (null for an empty list or another kind).
void psqSetOptInclExcl(PolicyObject* policy, u8 kind, OptInclExcl** head);
OptInclExcl* psqGetOptInclExcl(PolicyObject* policy, u8 kind);
// Kinds 2, 3 and 5, the same way.
void psqSetOptDirExcl(PolicyObject* policy, u8 kind, OptDirExcl** head);
OptDirExcl* psqGetOptDirExcl(PolicyObject* policy, u8 kind);
// Points kinds 1 to 8 at the block's fields (all null for a null block).
void psqPolicyObjectUpdate(PolicyObject* policy, optionBlock* options);

// ---- The verbs ----

// Sends BeginTxn and then PSQry with the node name (upper-cased, in the
// server's code set). 0, 113 for a name longer than 64 bytes (nothing
// sent), or the send rc.
int cuPSQry(SessionObject* sess, const char* node);
// Reads the reply up to and including the server's EndTxn into the session's
// verb buffer. On 0, *data points at the item stream inside the verb buffer
// (valid until the next verb is received) and *length is its length; both
// are null and 0 when the server sent no PSQryResp. Returns 0; 188 for an
// abort with reason 2 and the reason for another abort (136 for reason 0);
// 136 for an unexpected, repeated or malformed verb, after which the rest of
// the reply is read and discarded up to its EndTxn so the session stays in
// step; or the receive rc.
int cuGetPSQryResp(SessionObject* sess, const u8** data, u16* length);
