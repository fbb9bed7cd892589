// The archive and backup object verbs: one builder per verb, each laying the
// verb out in the session's verb buffer through the bounded verb writer and
// sending it. No builder reads a reply.
#include "protocol/cuobj.h"

#include <cstring>
#include <string>

#include "filesys/fmfspec.h"
#include "protocol/cuverb.h"
#include "protocol/session.h"
#include "runtime/nls.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// Error-log messages of a failed send (one numeric insert, the rc).
constexpr int MSG_ARCHDEL_SEND_FAILED = 20055;
constexpr int MSG_ARCHINS_SEND_FAILED = 20061;
constexpr int MSG_ARCHQRY_SEND_FAILED = 20063;
constexpr int MSG_BACKACTIVEQRY_SEND_FAILED = 20082;
constexpr int MSG_BACKDEL_SEND_FAILED = 20084;
constexpr int MSG_BACKINS_SEND_FAILED = 20090;
constexpr int MSG_BACKQRY_SEND_FAILED = 20092;
constexpr int MSG_BACKREBIND_SEND_FAILED = 20096;
constexpr int MSG_UPD_SEND_FAILED = 20099; // ArchUpd and BackUpd

// ArchIns and BackIns.
constexpr u32 INS_COPYGROUP = 17;
constexpr u32 INS_MGMTCLASS = 21;
constexpr u32 INS_OWNER = 25;
constexpr u32 ARCHINS_DESC = 29;
constexpr u32 ARCHINS_OBJINFO = 33;
constexpr u32 ARCHINS_SIZE = 37;
constexpr u32 ARCHINS_FLAG = 46;
constexpr u32 BACKINS_OBJINFO = 29;
constexpr u32 BACKINS_SIZE = 33;
constexpr u32 BACKINS_FLAG = 42;
// ArchDel and ArchUpd.
constexpr u32 ARCH_OBJID = 4;
constexpr u32 ARCHUPD_FLAGS = 12;
constexpr u32 ARCHUPD_OWNER = 14;
constexpr u32 ARCHUPD_OBJINFO = 18;
constexpr u32 ARCHUPD_DESC = 22;
// BackUpd, BackRebind, BackDel: the copy group follows the name block.
constexpr u32 BACK_COPYGROUP = 17;
constexpr u32 BACKUPD_FLAGS = 21;
constexpr u32 BACKUPD_OWNER = 23;
constexpr u32 BACKUPD_OBJINFO = 27;
constexpr u32 BACKREBIND_MGMTCLASS = 21;
constexpr u32 BACKRENAME_NEW_HL = 17;
constexpr u32 BACKRENAME_NEW_LL = 21;
// The queries.
constexpr u32 QRY_NODE = 4;
constexpr u32 QRY_FILTER_B = 21;
constexpr u32 QRY_FILTER_A = 25;
constexpr u32 QRY_OWNER = 29;
constexpr u32 ARCHQRY_FLAG = 33;
constexpr u32 ARCHQRY_INS_LOW = 34;
constexpr u32 ARCHQRY_INS_HIGH = 41;
constexpr u32 ARCHQRY_EXP_LOW = 48;
constexpr u32 ARCHQRY_EXP_HIGH = 55;
constexpr u32 ARCHQRY_DESC = 62;
constexpr u32 BACKQRY_STATE = 33;
constexpr u32 BACKQRY_FLAG = 35;
constexpr u32 BACKQRY_PIT = 36;
constexpr u32 ARCHDESCQRY_NODE = 4;
constexpr u32 ARCHDESCQRY_DESC = 8;
constexpr u32 ARCHDESCQRY_OWNER = 12;
constexpr u32 ARCHDESCQRY_INS_LOW = 16;
constexpr u32 ARCHDESCQRY_INS_HIGH = 23;

// Object types whose separator travels at the end of the high-level name.
bool movesDelimiter(u8 type)
{
    return type == CU_OBJ_FILE || type == CU_OBJ_DIR || type == CU_OBJ_ANY;
}

// Lays out a high-level and a low-level name (pairs at hlPair and llPair).
// For files, directories and "any" the split moves: the high-level field
// takes hl and the first byte of ll (its leading separator), the low-level
// field the rest of ll; the bytes in the variable area are those of hl and
// ll as they are. A query pattern whose low-level part does not begin with
// the separator gets the separator appended to its high-level part instead.
// Patterns are wildcard-encoded after the copy; object names are never
// converted.
void addNames(VerbWriter* w, SessionObject* sess, u32 hlPair, u32 llPair, const char* hl, const char* ll,
              char delimiter, u8 type, bool pattern)
{
    hl = cuOrEmpty(hl);
    ll = cuOrEmpty(ll);
    std::string bytes(hl);
    size_t hlField = bytes.size();
    if (movesDelimiter(type)) {
        if (pattern && ll[0] != delimiter) {
            bytes += delimiter;
            ++hlField;
        } else if (ll[0] != '\0') {
            ++hlField;
        }
    }
    bytes += ll;
    u32 flags = pattern ? CU_TEXT_PATTERN : 0;
    u8* placed = nullptr;
    if (vwAddVar(w, hlPair, bytes.data(), (u32)hlField, &placed) == 0)
        cuPrepareText(sess, placed, (u32)hlField, CU_TEXT_OBJNAME, flags);
    u32 llField = (u32)(bytes.size() - hlField);
    if (vwAddVar(w, llPair, bytes.data() + hlField, llField, &placed) == 0)
        cuPrepareText(sess, placed, llField, CU_TEXT_OBJNAME, flags);
}

// Writes the header and sends the verb. A verb the writer could not build is
// not sent: the writer's rc is returned. A failing send is logged with
// catalog message msgNo and returned.
int finishAndSend(VerbWriter* w, SessionObject* sess, u8 code, const char* caller, int msgNo)
{
    u32 length = 0;
    if (int rc = vwFinish(w, code, &length)) {
        trLogPrintf(TR_POS, TR_VERBINFO, "%s(): verb not built, rc %d: %s.\n", caller, rc,
                    w->error != nullptr ? w->error : "");
        return rc;
    }
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "%s(): sending %s, %u bytes.\n", caller, SessVerbType(code), (unsigned)length);
    int rc = sess->sessSendVerb(sess, w->verb);
    if (rc != 0 && msgNo != 0)
        trNlsLogPrintf(TR_POS, TR_VERBINFO, msgNo, rc);
    return rc;
}

void traceName(const char* caller, u32 fsID, u8 type, const char* hl, const char* ll)
{
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "%s(): fsID %u, type %s, name '%s%s'.\n", caller, (unsigned)fsID, cuObjTypeName(type),
                 cuOrEmpty(hl), cuOrEmpty(ll));
}

// The name block shared by the insert, update, delete and rebind verbs.
void putObject(VerbWriter* w, SessionObject* sess, const FileSpec* spec, u8 type)
{
    vwSetU32(w, OBJ_FSID, spec->fsID);
    vwSetU8(w, OBJ_TYPE, type);
    addNames(w, sess, OBJ_HL, OBJ_LL, spec->hl, spec->ll, spec->dirDelimiter, type, false);
}

// The same for ArchQry and BackQry, behind the node name, with patterns.
void putQueryObject(VerbWriter* w, SessionObject* sess, const char* node, const FileSpec* spec, u8 type)
{
    vwAddText(w, sess, QRY_NODE, cuOrEmpty(node), CU_TEXT_NODE, 0);
    vwSetU32(w, OBJ_FSID + QRY_NAME_SHIFT, spec->fsID);
    vwSetU8(w, OBJ_TYPE + QRY_NAME_SHIFT, type);
    addNames(w, sess, OBJ_HL + QRY_NAME_SHIFT, OBJ_LL + QRY_NAME_SHIFT, spec->hl, spec->ll, spec->dirDelimiter,
             type, true);
}

void putDate(VerbWriter* w, u32 off, const nfDate* date)
{
    if (date != nullptr) // a date not given stays all zero: minus infinity
        vwSetDate(w, off, date);
}

bool badObjInfo(const u8* objInfo, u16 objInfoLen)
{
    return objInfo == nullptr && objInfoLen > 0;
}

// The head of a verb on one backup object (BackDel, BackUpd, BackRebind):
// traced, opened, the name block and the copy group.
void openBackObject(VerbWriter* w, SessionObject* sess, const char* caller, u32 fixedLen, const FileSpec* spec,
                    u8 objType, u32 copyGroup)
{
    traceName(caller, spec->fsID, objType, spec->hl, spec->ll);
    cuOpenVerb(w, sess, fixedLen);
    putObject(w, sess, spec, objType);
    vwSetU32(w, BACK_COPYGROUP, copyGroup);
}

} // namespace

const char* cuObjTypeName(u8 type)
{
    switch (type) {
    case CU_OBJ_FILE:
        return "FILE";
    case CU_OBJ_DIR:
        return "DIR";
    default:
        return "AGGR";
    }
}

// ---- Deletes ----

int cuArchDel(SessionObject* sess, u64 objId)
{
    if (sess == nullptr)
        return RC_INVALID_PARM;
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "cuArchDel(): object id %u.%u.\n", (unsigned)pkGet64Hi(objId), (unsigned)pkGet64Lo(objId));
    VerbWriter w;
    cuOpenVerb(&w, sess, ARCHDEL_LEN);
    vwSetU64(&w, ARCH_OBJID, objId);
    return finishAndSend(&w, sess, VB_ArchDel, "cuArchDel", MSG_ARCHDEL_SEND_FAILED);
}

int cuBackDel(SessionObject* sess, const FileSpec* spec, u8 objType, u32 copyGroup)
{
    if (sess == nullptr || spec == nullptr || spec->fsID == 0 || copyGroup == 0)
        return RC_INVALID_PARM;
    VerbWriter w;
    openBackObject(&w, sess, "cuBackDel", BACKDEL_FIXED, spec, objType, copyGroup);
    return finishAndSend(&w, sess, VB_BackDel, "cuBackDel", MSG_BACKDEL_SEND_FAILED);
}

// ---- Inserts ----

namespace {

// The checks of an insert's arguments.
bool badInsert(SessionObject* sess, const FileSpec* spec, u32 mgmtClass, u32 copyGroup, const u8* objInfo,
               u16 objInfoLen)
{
    return sess == nullptr || spec == nullptr || spec->fsID == 0 || mgmtClass == 0 || copyGroup == 0 ||
           badObjInfo(objInfo, objInfoLen);
}

// The part ArchIns and BackIns share: traced, opened, the name block, the
// copy group, the management class and the owner.
void openInsert(VerbWriter* w, SessionObject* sess, const char* caller, u32 fixedLen, const FileSpec* spec,
                u8 objType, u32 mgmtClass, u32 copyGroup, const char* owner)
{
    traceName(caller, spec->fsID, objType, spec->hl, spec->ll);
    cuOpenVerb(w, sess, fixedLen);
    putObject(w, sess, spec, objType);
    vwSetU32(w, INS_COPYGROUP, copyGroup);
    vwSetU32(w, INS_MGMTCLASS, mgmtClass);
    vwAddText(w, sess, INS_OWNER, cuOrEmpty(owner), CU_TEXT_OWNER, 0);
}

} // namespace

int cuArchIns(SessionObject* sess, const FileSpec* spec, u8 objType, u32 mgmtClass, u32 copyGroup,
              const char* owner, const char* description, const u8* objInfo, u16 objInfoLen, u64 size, u8 flag)
{
    if (badInsert(sess, spec, mgmtClass, copyGroup, objInfo, objInfoLen))
        return RC_INVALID_PARM;
    VerbWriter w;
    openInsert(&w, sess, "cuArchIns", ARCHINS_FIXED, spec, objType, mgmtClass, copyGroup, owner);
    vwAddText(&w, sess, ARCHINS_DESC, cuOrEmpty(description), CU_TEXT_DESCRIPTION, 0);
    vwAddVar(&w, ARCHINS_OBJINFO, objInfo, objInfoLen, nullptr);
    vwSetU64(&w, ARCHINS_SIZE, size);
    vwSetU8(&w, ARCHINS_FLAG, flag);
    return finishAndSend(&w, sess, VB_ArchIns, "cuArchIns", MSG_ARCHINS_SEND_FAILED);
}

int cuBackIns(SessionObject* sess, const FileSpec* spec, u8 objType, u32 mgmtClass, u32 copyGroup,
              const char* owner, const u8* objInfo, u16 objInfoLen, u64 size, u8 flag)
{
    if (badInsert(sess, spec, mgmtClass, copyGroup, objInfo, objInfoLen))
        return RC_INVALID_PARM;
    VerbWriter w;
    openInsert(&w, sess, "cuBackIns", BACKINS_FIXED, spec, objType, mgmtClass, copyGroup, owner);
    vwAddVar(&w, BACKINS_OBJINFO, objInfo, objInfoLen, nullptr);
    vwSetU64(&w, BACKINS_SIZE, size);
    vwSetU8(&w, BACKINS_FLAG, flag);
    return finishAndSend(&w, sess, VB_BackIns, "cuBackIns", MSG_BACKINS_SEND_FAILED);
}

// ---- Updates ----

int cuArchUpd(SessionObject* sess, u64 objId, u8 objType, const char* owner, const u8* objInfo, u16 objInfoLen,
              const char* description, u16 updFlags)
{
    if (sess == nullptr)
        return RC_INVALID_PARM;
    u16 version = 0, release = 0, level = 0, sublevel = 0;
    sess->sessGetServerLevel(sess, &version, &release, &level, &sublevel);
    u16 serverLevel = (u16)(version * 1000 + release * 100 + level * 10 + sublevel);
    if (serverLevel < CU_ARCHUPD_MIN_LEVEL) {
        if (Trace[TR_VERBINFO])
            trPrintf(TR_POS, "cuArchUpd(): server level %u is below %u; nothing sent.\n", (unsigned)serverLevel,
                     (unsigned)CU_ARCHUPD_MIN_LEVEL);
        return CU_RC_SERVER_TOO_OLD;
    }
    if (badObjInfo(objInfo, objInfoLen))
        return RC_INVALID_PARM;
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "cuArchUpd(): object id %u.%u, type %s, flags 0x%04x.\n", (unsigned)pkGet64Hi(objId),
                 (unsigned)pkGet64Lo(objId), cuObjTypeName(objType), (unsigned)updFlags);
    VerbWriter w;
    cuOpenVerb(&w, sess, ARCHUPD_FIXED);
    vwSetU64(&w, ARCH_OBJID, objId);
    vwSetU16(&w, ARCHUPD_FLAGS, updFlags);
    vwAddText(&w, sess, ARCHUPD_OWNER, owner, CU_TEXT_OWNER, 0); // null: the pair stays (0, 0)
    if (objInfo != nullptr)
        vwAddVar(&w, ARCHUPD_OBJINFO, objInfo, objInfoLen, nullptr);
    vwAddText(&w, sess, ARCHUPD_DESC, description, CU_TEXT_DESCRIPTION, CU_TEXT_PATTERN);
    return finishAndSend(&w, sess, VB_ArchUpd, "cuArchUpd", MSG_UPD_SEND_FAILED);
}

int cuBackUpd(SessionObject* sess, const FileSpec* spec, u8 objType, u32 copyGroup, const char* owner,
              const u8* objInfo, u16 objInfoLen, u16 updFlags)
{
    if (sess == nullptr || spec == nullptr || spec->fsID == 0 || copyGroup == 0 || badObjInfo(objInfo, objInfoLen))
        return RC_INVALID_PARM;
    VerbWriter w;
    openBackObject(&w, sess, "cuBackUpd", BACKUPD_FIXED, spec, objType, copyGroup);
    vwSetU16(&w, BACKUPD_FLAGS, updFlags);
    vwAddText(&w, sess, BACKUPD_OWNER, owner, CU_TEXT_OWNER, 0);
    if (objInfo != nullptr)
        vwAddVar(&w, BACKUPD_OBJINFO, objInfo, objInfoLen, nullptr);
    return finishAndSend(&w, sess, VB_BackUpd, "cuBackUpd", MSG_UPD_SEND_FAILED);
}

int cuBackRebind(SessionObject* sess, const FileSpec* spec, u8 objType, u32 copyGroup, u32 newMgmtClass)
{
    if (sess == nullptr || spec == nullptr || spec->fsID == 0 || copyGroup == 0 || newMgmtClass == 0)
        return RC_INVALID_PARM;
    VerbWriter w;
    openBackObject(&w, sess, "cuBackRebind", BACKREBIND_FIXED, spec, objType, copyGroup);
    vwSetU32(&w, BACKREBIND_MGMTCLASS, newMgmtClass);
    return finishAndSend(&w, sess, VB_BackRebind, "cuBackRebind", MSG_BACKREBIND_SEND_FAILED);
}

int cuBackRename(SessionObject* sess, u32 fsID, u8 objType, const char* oldHl, const char* oldLl, const char* newHl,
                 const char* newLl)
{
    oldHl = cuOrEmpty(oldHl);
    oldLl = cuOrEmpty(oldLl);
    newHl = cuOrEmpty(newHl);
    newLl = cuOrEmpty(newLl);
    NlsInfoObject* nls = nlsInfo();
    if (nls->StrCmp(newHl, oldHl) == 0 && nls->StrCmp(newLl, oldLl) == 0) {
        if (Trace[TR_VERBINFO])
            trPrintf(TR_POS, "cuBackRename(): old and new names are equal; nothing sent.\n");
        return 0;
    }
    if (sess == nullptr || fsID == 0)
        return RC_INVALID_PARM;
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "cuBackRename(): fsID %u, type %s, '%s%s' to '%s%s'.\n", (unsigned)fsID,
                 cuObjTypeName(objType), oldHl, oldLl, newHl, newLl);
    // Not patterns: the split moves the first byte of each low-level name,
    // whatever the separator.
    VerbWriter w;
    cuOpenVerb(&w, sess, BACKRENAME_FIXED);
    vwSetU32(&w, OBJ_FSID, fsID);
    vwSetU8(&w, OBJ_TYPE, objType);
    addNames(&w, sess, OBJ_HL, OBJ_LL, oldHl, oldLl, FM_DIR_DELIMITER, objType, false);
    addNames(&w, sess, BACKRENAME_NEW_HL, BACKRENAME_NEW_LL, newHl, newLl, FM_DIR_DELIMITER, objType, false);
    int rc = finishAndSend(&w, sess, VB_BackRename, "cuBackRename", 0);
    if (rc != 0 && w.rc == 0)
        trLogPrintf(TR_POS, TR_VERBINFO, "cuBackRename: Received rc: %d trying to send BackRename verb\n", rc);
    return rc;
}

// ---- Queries ----

namespace {

// The part ArchQry and BackQry share: traced, opened, the node and the name
// block with patterns, the filters and the owner pattern (empty: every owner).
void openQuery(VerbWriter* w, SessionObject* sess, const char* caller, u32 fixedLen, const char* node,
               const FileSpec* spec, u8 objType, u32 filterA, u32 filterB, const char* owner)
{
    traceName(caller, spec->fsID, objType, spec->hl, spec->ll);
    cuOpenVerb(w, sess, fixedLen);
    putQueryObject(w, sess, node, spec, objType);
    vwSetU32(w, QRY_FILTER_B, filterB);
    vwSetU32(w, QRY_FILTER_A, filterA);
    vwAddText(w, sess, QRY_OWNER, owner, CU_TEXT_OWNER, CU_TEXT_PATTERN);
}

} // namespace

int cuArchQry(SessionObject* sess, const char* node, const FileSpec* spec, u8 objType, u32 filterA, u32 filterB,
              const char* owner, u8 flag, const nfDate* insLow, const nfDate* insHigh, const nfDate* expLow,
              const nfDate* expHigh, const char* description)
{
    if (sess == nullptr || spec == nullptr || spec->fsID == 0)
        return RC_INVALID_PARM;
    VerbWriter w;
    openQuery(&w, sess, "cuArchQry", ARCHQRY_FIXED, node, spec, objType, filterA, filterB, owner);
    vwSetU8(&w, ARCHQRY_FLAG, flag);
    putDate(&w, ARCHQRY_INS_LOW, insLow);
    putDate(&w, ARCHQRY_INS_HIGH, insHigh);
    putDate(&w, ARCHQRY_EXP_LOW, expLow);
    putDate(&w, ARCHQRY_EXP_HIGH, expHigh);
    vwAddText(&w, sess, ARCHQRY_DESC, cuOrEmpty(description), CU_TEXT_DESCRIPTION, CU_TEXT_PATTERN);
    return finishAndSend(&w, sess, VB_ArchQry, "cuArchQry", MSG_ARCHQRY_SEND_FAILED);
}

int cuArchDescQry(SessionObject* sess, const char* node, const char* owner, const nfDate* insLow,
                  const nfDate* insHigh, const char* description)
{
    if (sess == nullptr)
        return RC_INVALID_PARM;
    if (Trace[TR_VERBINFO])
        trPrintf(TR_POS, "cuArchDescQry(): node '%s', owner '%s', description '%s'.\n", cuOrEmpty(node),
                 cuOrEmpty(owner), cuOrEmpty(description));
    VerbWriter w;
    cuOpenVerb(&w, sess, ARCHDESCQRY_FIXED);
    vwAddText(&w, sess, ARCHDESCQRY_NODE, cuOrEmpty(node), CU_TEXT_NODE, 0);
    vwAddText(&w, sess, ARCHDESCQRY_DESC, cuOrEmpty(description), CU_TEXT_DESCRIPTION, CU_TEXT_PATTERN);
    vwAddText(&w, sess, ARCHDESCQRY_OWNER, owner, CU_TEXT_OWNER, CU_TEXT_PATTERN);
    putDate(&w, ARCHDESCQRY_INS_LOW, insLow);
    putDate(&w, ARCHDESCQRY_INS_HIGH, insHigh);
    int rc = finishAndSend(&w, sess, VB_ArchDescQry, "cuArchDescQry", 0);
    if (rc != 0 && w.rc == 0)
        trLogPrintf(TR_POS, TR_VERBINFO, "cuArchDescQry: Received rc: %d trying to send ArchQry verb\n", rc);
    return rc;
}

int cuBackQry(SessionObject* sess, const char* node, const FileSpec* spec, u8 objType, u32 filterA, u32 filterB,
              const char* owner, u8 state, u8 flag, const nfDate* pointInTime)
{
    if (sess == nullptr || spec == nullptr || spec->fsID == 0)
        return RC_INVALID_PARM;
    VerbWriter w;
    openQuery(&w, sess, "cuBackQry", BACKQRY_FIXED, node, spec, objType, filterA, filterB, owner);
    vwSetU8(&w, BACKQRY_STATE, state);
    vwSetU8(&w, BACKQRY_FLAG, flag);
    putDate(&w, BACKQRY_PIT, pointInTime);
    return finishAndSend(&w, sess, VB_BackQry, "cuBackQry", MSG_BACKQRY_SEND_FAILED);
}

int cuBackActiveQry(SessionObject* sess, u32 fsID, u8 objType)
{
    if (sess == nullptr || fsID == 0)
        return RC_INVALID_PARM;
    traceName("cuBackActiveQry", fsID, objType, "", "");
    VerbWriter w;
    cuOpenVerb(&w, sess, BACKACTIVEQRY_LEN);
    vwSetU32(&w, OBJ_FSID, fsID);
    vwSetU8(&w, OBJ_TYPE, objType);
    return finishAndSend(&w, sess, VB_BackActiveQry, "cuBackActiveQry", MSG_BACKACTIVEQRY_SEND_FAILED);
}
