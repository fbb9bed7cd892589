// The client's verbs for stored objects: inserting an archive or backup
// version (ArchIns, BackIns), changing its owner, attributes or description
// (ArchUpd, BackUpd), binding a backup version to another management class
// (BackRebind), renaming backed-up objects (BackRename), deleting an archive
// object or a backup version (ArchDel, BackDel), and asking for archive or
// backup versions (ArchQry, ArchDescQry, BackQry, BackActiveQry).
//
// Each operation builds one verb in the session's verb buffer and sends it
// through the session's send slot; none reads a reply (the replies to the
// queries are read by protocol/cuqry.h). The caller wraps them in a
// transaction: BeginTxn before a query; BeginTxn, the update verbs, EndTxn
// for updates.
//
// Texts by role: object names, descriptions of inserts and attribute records
// go out as given; owner names are converted to the server's code set (and
// wildcard-encoded first in queries); node names are upper-cased and
// converted; every pattern is wildcard-encoded. The separator between the
// directory part and the object's own name travels at the end of the
// high-level name (see the source for the rule of each verb).
//
// Every operation returns 0 when the verb went into the session's send
// buffer; the send rc (also written to the error log); RC_INVALID_PARM (109)
// without sending anything for a missing argument or a zero file-space
// number, management class or copy group where the verb needs one;
// RC_TEXT_TOO_LONG (113) without sending anything when the verb would not fit
// the session's verb buffer; and cuArchUpd CU_RC_SERVER_TOO_OLD (58) for a
// server below level 3.1.2.1. The caller's texts and buffers are only read
// during the call.
#pragma once

#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct SessionObject;
struct FileSpec;

// ---- Verb codes ----
constexpr u8 VB_ArchDescQry = 69;
constexpr u8 VB_ArchQry = 70;
constexpr u8 VB_BackQry = 71;
constexpr u8 VB_BackActiveQry = 96;
constexpr u8 VB_ArchDel = 136;
constexpr u8 VB_ArchIns = 137;
constexpr u8 VB_ArchUpd = 138;
constexpr u8 VB_BackDel = 140;
constexpr u8 VB_BackIns = 141;
constexpr u8 VB_BackRebind = 144;
constexpr u8 VB_BackUpd = 145;
constexpr u8 VB_BackRename = 150;

// ---- Fixed-part lengths (header included) ----
constexpr u32 ARCHDEL_LEN = 12;
constexpr u32 ARCHINS_FIXED = 47;
constexpr u32 BACKINS_FIXED = 43;
constexpr u32 ARCHUPD_FIXED = 26;
constexpr u32 BACKUPD_FIXED = 31;
constexpr u32 BACKREBIND_FIXED = 25;
constexpr u32 BACKRENAME_FIXED = 25;
constexpr u32 BACKDEL_FIXED = 21;
constexpr u32 BACKACTIVEQRY_LEN = 9;
constexpr u32 ARCHQRY_FIXED = 67;
constexpr u32 ARCHDESCQRY_FIXED = 46;
constexpr u32 BACKQRY_FIXED = 43;

// The object name block that ArchIns, BackIns, BackDel, BackRebind, BackUpd
// and BackRename share; ArchQry and BackQry carry it four bytes later,
// behind the node name.
constexpr u32 OBJ_FSID = 4;     // u32 the server's file-space number
constexpr u32 OBJ_TYPE = 8;     // u8 object type
constexpr u32 OBJ_HL = 9;       // pair: high-level name
constexpr u32 OBJ_LL = 13;      // pair: low-level name
constexpr u32 QRY_NAME_SHIFT = 4;

// Object types of the object verbs.
constexpr u8 CU_OBJ_FILE = 1;
constexpr u8 CU_OBJ_DIR = 2;
constexpr u8 CU_OBJ_ANY = 255; // queries only

// Object state selector of BackQry.
constexpr u8 CU_STATE_ACTIVE = 1;
constexpr u8 CU_STATE_INACTIVE = 2;
constexpr u8 CU_STATE_ANY = 255;

// The lowest server level (version x 1000 + release x 100 + level x 10 +
// sublevel) that understands ArchUpd.
constexpr u16 CU_ARCHUPD_MIN_LEVEL = 3121;
constexpr int CU_RC_SERVER_TOO_OLD = 58;

// Bits of the update flags of ArchUpd and BackUpd are the caller's; the
// backup engine sends this one with the attribute record.
constexpr u16 CU_UPD_ATTRIBUTES = 2;

// Trace name of an object type: "FILE", "DIR", "AGGR" for any other.
const char* cuObjTypeName(u8 type);

// ---- Deletes ----

int cuArchDel(SessionObject* sess, u64 objId);
// copyGroup: the copy group the version belongs to.
int cuBackDel(SessionObject* sess, const FileSpec* spec, u8 objType, u32 copyGroup);

// ---- Inserts ----

// owner and description may be null (sent empty). objInfo: the object's
// NetAttrib record as built by the caller (objInfoLen bytes, sent as it is).
// size: the object's size in bytes, any value. flag: as the caller gives it.
int cuArchIns(SessionObject* sess, const FileSpec* spec, u8 objType, u32 mgmtClass, u32 copyGroup,
              const char* owner, const char* description, const u8* objInfo, u16 objInfoLen, u64 size, u8 flag);
// owner may be null (sent empty).
int cuBackIns(SessionObject* sess, const FileSpec* spec, u8 objType, u32 mgmtClass, u32 copyGroup,
              const char* owner, const u8* objInfo, u16 objInfoLen, u64 size, u8 flag);

// ---- Updates ----

// Each of owner, objInfo and description goes out only when given (non-null);
// an absent one has the pair (0, 0). objType is not sent. updFlags are sent
// unchanged. The server level is checked first (58 below 3121).
int cuArchUpd(SessionObject* sess, u64 objId, u8 objType, const char* owner, const u8* objInfo, u16 objInfoLen,
              const char* description, u16 updFlags);
// owner and objInfo only when given, as for cuArchUpd.
int cuBackUpd(SessionObject* sess, const FileSpec* spec, u8 objType, u32 copyGroup, const char* owner,
              const u8* objInfo, u16 objInfoLen, u16 updFlags);
int cuBackRebind(SessionObject* sess, const FileSpec* spec, u8 objType, u32 copyGroup, u32 newMgmtClass);
// Sends nothing and returns 0 when both new names equal the old ones.
int cuBackRename(SessionObject* sess, u32 fsID, u8 objType, const char* oldHl, const char* oldLl, const char* newHl,
                 const char* newLl);

// ---- Queries ----

// spec holds the name patterns. filterA goes out at offset 25, filterB at
// 21 (every caller sends 0). An empty or null owner pattern matches every
// owner. The four dates may be null (sent as minus infinity, all zero);
// description null is sent empty.
int cuArchQry(SessionObject* sess, const char* node, const FileSpec* spec, u8 objType, u32 filterA, u32 filterB,
              const char* owner, u8 flag, const nfDate* insLow, const nfDate* insHigh, const nfDate* expLow,
              const nfDate* expHigh, const char* description);
int cuArchDescQry(SessionObject* sess, const char* node, const char* owner, const nfDate* insLow,
                  const nfDate* insHigh, const char* description);
// state: CU_STATE_ACTIVE, CU_STATE_INACTIVE, anything else both.
int cuBackQry(SessionObject* sess, const char* node, const FileSpec* spec, u8 objType, u32 filterA, u32 filterB,
              const char* owner, u8 state, u8 flag, const nfDate* pointInTime);
int cuBackActiveQry(SessionObject* sess, u32 fsID, u8 objType);
