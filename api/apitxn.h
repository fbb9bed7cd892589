// Transactions of the programming interface: bvtBeginTxn and bvtEndTxn with
// the transaction record (object count, storage destination, confirm
// timer), bvtBindMC with the handle's last-bind record, bvtDeleteObj, and the
// name and attribute checks that binding, deleting and sending share.
//
// Caller records are read within their fields: a name part or owner that is
// not terminated inside its field is refused like one that is too long.
#pragma once

#include "api/apihandle.h"
#include "runtime/bvttypes.h"

struct ConfirmSettings;

// ---- Return codes of this family ----
constexpr int API_RC_NO_NAME = 2000;
constexpr int API_RC_NO_ATTRIBUTES = 2004;
constexpr int API_RC_BAD_OBJTYPE = 2010;
constexpr int API_RC_BAD_VOTE = 2011;
constexpr int API_RC_BAD_FS = 2016;
constexpr int API_RC_BAD_FULLPATH = 2017;
constexpr int API_RC_BAD_LL = 2018;
constexpr int API_RC_OWNER_DIFFERS = 2019;
constexpr int API_RC_BAD_BIND_SENDTYPE = 2020;
constexpr int API_RC_BAD_SENDTYPE = 2022;
constexpr int API_RC_BAD_DELTYPE = 2023;
constexpr int API_RC_BAD_HL = 2028;
constexpr int API_RC_WILDCARD = 2050;
constexpr int API_RC_FS_NOT_REGISTERED = 2061;
constexpr int API_RC_TXN_FULL = 2070; // too many objects, or a second storage destination
constexpr int API_RC_NO_COPYGROUP_ID = 2081;
constexpr int API_RC_DESCR_TOO_LONG = 2100;
constexpr int API_RC_OBJINFO_TOO_LONG = 2101;
constexpr int API_RC_HL_TOO_LONG = 2102;
constexpr int API_RC_FS_TOO_LONG = 2104;
constexpr int API_RC_LL_TOO_LONG = 2105;
constexpr int API_RC_TXN_ABORTED = BVT_RC_TXN_ABORTED;
constexpr int API_RC_EXCLUDED = 185;
constexpr int API_RC_NO_BACKUP_CG = 184;
constexpr int API_RC_NO_ARCHIVE_CG = 186;

constexpr size_t API_FULLPATH_SIZE = API_FS_SIZE + API_HL_SIZE + API_LL_SIZE; // room for the three parts joined
constexpr size_t API_MC_NAME_SIZE = BVT_MC_NAME_SIZE;
constexpr size_t API_DESCR_MAX = 255;
constexpr u16 API_OBJINFO_MAX = 255;
constexpr u8 API_ABORT_REASON_CLIENT = 3; // the reason of the client's own abort vote

// One per handle while a transaction is open (InitTxnInfo .. apiEndTxn).
struct TxnInfo {
    u16 objCount;          // objects deleted or sent in this transaction
    char* destination;     // copy of the first sent object's storage destination, or null
    u32 commTimeout;       // the server's communication time-out in seconds, 0 unknown
    ConfirmSettings* confirm;
    // 1 once an object failed after its insert verb went out: the
    // transaction can then only be aborted (no truncated object is stored).
    u32 objectFailed;
};

// The copy-group part of the last bind.
struct LastBindGroup {
    u32 id;
    char* name;        // the group's first text (API_MC_NAME_SIZE bytes)
    char* destination; // API_MC_NAME_SIZE bytes
};

// The last bvtBindMC of a handle; kept across transactions, freed with the handle.
struct LastBind {
    ObjectName* name;      // copy of the bound name
    u32 mcId;
    char* mcName;          // API_MC_NAME_SIZE bytes
    u32 bindState;         // 0: excluded
    LastBindGroup* group;  // null after a bind without the needed copy group
};

// Frees the transaction and send records of the handle (both may be absent). 0.
int apiEndTxn(Anchor* anchor);
void apiFreeLastBind(LastBind* b);
// Registers the family releasers with the handle registry (idempotent).
void apiTxnRegister();

// 2104, 2102, 2105 for a part not terminated within its field limit; else 0.
int apiCheckNameFields(const ObjectName* name);
// 0, or BVT_RC_OWNER_TOO_LONG for an owner of more than 64 characters in
// its field of size bytes (not terminated in it counts as too long).
int apiCheckOwner(const char* owner, size_t size);
// Name form: 2016 fs, 2028 hl, 2018 ll; else 0. The fields must have been
// checked by apiCheckNameFields.
int checkDirDel(const ObjectName* name);
// Joins the three parts into out (outSize bytes, at least API_FULLPATH_SIZE
// for any name that passed apiCheckNameFields), drops a trailing '/' of a
// path of two or more characters and reduces runs of '/' to one. 109 for a
// null out, 2017 for an empty path or one not beginning with '/', 113 when
// out is too small; else 0.
int getFullPath(char* out, size_t outSize, const ObjectName* name);
// The checks of a send or update, in order: 2000, 2104, 2050, 2102, 2050
// (unless ALLOWWILDCARDCH), 2105, checkDirDel, 2050, 2004, 2065, the owner,
// 2101, 2010, 2100, 2022.
struct ObjectAttributes;
struct optionBlock;
int ParmSyntaxCheck(const ObjectName* name, const ObjectAttributes* attr, const char* description, u32 sendType,
                     const optionBlock* options);
// The 20-byte NetAttrib head of an object the interface sends; returns 20.
u16 ApiAttribToNet(u8* out, u16 infoLen, u64 sizeEstimate);
constexpr u16 API_NETATTRIB_LEN = 20;
