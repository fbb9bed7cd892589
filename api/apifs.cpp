// File spaces and access rules of the programming interface: bvtRegisterFS,
// bvtUpdateFS and bvtDeleteFS over the handle's table of the node's file
// spaces, and bvtSetAccess, bvtQueryAccess and bvtDeleteAccess over the
// server's access rules. None of them changes the handle's state.
//
// Every text a caller hands in is checked against its limit before anything
// is sent; a text over its limit is refused, never cut.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "api/apihandle.h"
#include "api/apiinit.h"
#include "api/apiqry.h"
#include "api/apitxn.h"
#include "filesys/buaccess.h"
#include "filesys/ctable.h"
#include "filesys/fmfspec.h"
#include "protocol/cufs.h"
#include "protocol/cutxn.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/bvtmem.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

constexpr int API_RC_NO_FS_NAME = 2027;
constexpr int API_RC_INFO_TOO_LONG = 2106;
constexpr int API_RC_NO_UPDATE_ACTION = 2012;
constexpr int API_RC_FS_NOT_KNOWN = 2060;
constexpr int API_RC_BAD_REPOSITORY = 2015;
constexpr int API_RC_VALIDATION_FAILED = 2111;
// The action bits bvtUpdateFS accepts. It refuses a request only when none of these bits is set;
// bits outside the mask are dropped before the action word is sent, so an unknown bit beside a
// known one is no error.
constexpr u16 FS_UPDATE_ACTIONS = CU_FSUPD_F_TYPE | CU_FSUPD_F_INFO | CU_FSUPD_F_BACKSTART |
                                  CU_FSUPD_F_BACKCOMPLETE | CU_FSUPD_F_OCCUPANCY | CU_FSUPD_F_CAPACITY;
// Counts characters without the prefix or the terminating zero. A registered type thus fills at
// most 4 + 27 + 1 = 32 bytes, which is exactly the size of the type buffers in bvtRegisterFS and
// bvtUpdateFS.
constexpr size_t FS_TYPE_MAX = 27;
constexpr size_t NODE_MAX = BVT_NODE_SIZE - 1;
// Capacity steps of the rule array. With 12 rules on the server, the array starts at 10 records
// and grows to 15 when the eleventh rule arrives.
constexpr u16 RULES_FIRST = 10;
constexpr u16 RULES_MORE = 5;
// Most characters printed of each text in bvtSetAccess's entry record. That record is written
// before the texts are checked, and the precision keeps the print from reading further into an
// overlong one.
constexpr int TRACE_NAME_PART = 100;

// The header this library puts before a registered file space's information.
constexpr u8 API_FSINFO_HEADER[12] = {0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x00, 0x03, 0x0C, 0xFF, 0x02};
// Its sizeof counts the terminating zero, so a buffer of this size plus FS_TYPE_MAX holds the
// longest type with no further byte for the end.
constexpr char API_TYPE_PREFIX[] = "API:";

// Joins the halves in which callers pass 64-bit sizes: hi 1 and lo 5 give 4294967301. The cast
// must come before the shift, since shifting a 32-bit value by 32 is undefined.
u64 join64(u32 hi, u32 lo) { return (static_cast<u64>(hi) << 32) | lo; }

// "API:" and the caller's type (checked not to be over 27 characters).
void registeredType(char* out, const char* type)
{
    // Neither copy is bounded here. The caller must have passed the type through checkType and
    // must supply at least sizeof API_TYPE_PREFIX + FS_TYPE_MAX bytes. A null type leaves just the
    // prefix.
    std::strcpy(out, API_TYPE_PREFIX);
    if (type != nullptr)
        std::strcat(out, type);
}

// Must run before registeredType, which relies on this limit. A null type is accepted, as a type
// is optional.
int checkType(const char* type)
{
    // Looking one character past the limit is enough to tell 27 from more, and at most 28 bytes of
    // the caller's text are read even if it has no end.
    return type != nullptr && strnlen(type, FS_TYPE_MAX + 1) > FS_TYPE_MAX ? BVT_RC_FSTYPE_TOO_LONG : 0;
}

// The header and the caller's bytes; the length sent.
u16 withHeader(u8* out, const char* info, u16 infoLen)
{
    // The output must have room for the header and infoLen bytes; both callers size their buffer
    // for their own maximum and refuse a greater length first. With infoLen 0 the info pointer is
    // not touched, so it may be null.
    std::memcpy(out, API_FSINFO_HEADER, sizeof API_FSINFO_HEADER);
    if (infoLen > 0)
        std::memcpy(out + sizeof API_FSINFO_HEADER, info, infoLen);
    // The header counts as part of the information: 100 bytes from the caller are sent as 112.
    return static_cast<u16>(infoLen + sizeof API_FSINFO_HEADER);
}

// Reads the registration back: the replies for the name up to the closing
// EndTxn, so that the session is in step whatever the server sends.
int readBack(SessionObject* sess, const char* name)
{
    // The query names the session's own node, so what is read back is the file space just added
    // under it.
    int rc = cuFSQry(sess, sess->sessGetString(sess, SESS_NODE_NAME), name);
    if (rc != 0) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtRegisterFS: cuFSQry rc = %d\n", rc);
        return rc;
    }
    auto* reply = static_cast<ApiFsReply*>(BVT_CALLOC(1, sizeof(ApiFsReply)));
    if (reply == nullptr) {
        // The query has already been sent, so its replies are on their way even though there is no
        // buffer to read them into. Leaving them would make the next request on this session read
        // the wrong answers.
        cuFlushServerStream(sess); // the session stays in step
        return RC_NO_MEMORY;
    }
    u32 ended = 0;
    // The first result is kept apart from the last because it tells whether the name was found,
    // while the last tells how the exchange ended. A good run gives 0 first and RC_FINISHED last;
    // if the first reply already ends the exchange, both are the same.
    int first = apicuGetFSQryResp(sess, reply, &ended);
    int last = first;
    while (!ended)
        last = apicuGetFSQryResp(sess, reply, &ended);
    BVT_FREE(reply);
    // The trace condition is wider than the failure condition. A first result of 0 that also ended
    // the exchange leaves last at 0: that is traced, yet the function still returns 0.
    if (first != 0 || last != RC_FINISHED) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "RegisterFS: apicuGetFSQryResp rc = %d\n", first != 0 ? first : last);
        // The first error wins over a later one, because the replies after it were read just to
        // reach the end of the exchange.
        if (first != 0)
            return first;
        if (last != 0 && last != RC_FINISHED)
            return last;
    }
    return 0;
}

} // namespace

// Registers one file space in a fixed order: check the arguments, look the name up in the node's
// table, send the add, read the registration back, then fetch the table again. Error returns leave
// without anFinishStateMachine; success and the already registered case both call it.
extern "C" int bvtRegisterFS(u32 handle, FileSpaceRegistration* fs)
{
    static const char* const kName = "bvtRegisterFS";
    // The arguments are traced before they are checked, so each use of fs in this record needs its
    // own null test. When the entry call itself fails, the function returns without anTraceExit.
    if (int rc = anTraceEntry(TR_POS, TR_API, kName,
                              "%s ENTRY: bvtHandle=%d fsname:'%s' occ = %lu-%lu, cap = %lu-%lu, Drive:'%c' "
                              "fsInfoLen = %u fsInfo: %p\n",
                              kName, static_cast<int>(handle),
                              fs != nullptr && fs->fsName != nullptr ? fs->fsName : "",
                              fs != nullptr ? static_cast<unsigned long>(fs->occupancyHi) : 0ul,
                              fs != nullptr ? static_cast<unsigned long>(fs->occupancyLo) : 0ul,
                              fs != nullptr ? static_cast<unsigned long>(fs->capacityHi) : 0ul,
                              fs != nullptr ? static_cast<unsigned long>(fs->capacityLo) : 0ul, '/',
                              fs != nullptr ? static_cast<unsigned>(fs->fsInfoLength) : 0u,
                              fs != nullptr ? static_cast<const void*>(fs->fsInfo) : nullptr))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evRegisterFS))
        return anTraceExit(TR_POS, kName, rc);
    SessionBlock* sb = anchor->sessBlock;
    SessionObject* sess = sb->sess;
    if (int rc = CheckSession(sess, 1))
        return anTraceExit(TR_POS, kName, rc);
    if (fs == nullptr)
        return anTraceExit(TR_POS, kName, RC_INVALID_PARM);
    if (fs->version != 1)
        return anTraceExit(TR_POS, kName, API_RC_BAD_VERSION);
    // The tests on the name build on each other: null and empty first, so that the first character
    // can be read, then the leading slash, then the length, so that the search for pattern
    // characters runs over a text known to end.
    if (fs->fsName == nullptr || fs->fsName[0] == '\0')
        return anTraceExit(TR_POS, kName, API_RC_NO_FS_NAME);
    if (fs->fsName[0] != '/')
        return anTraceExit(TR_POS, kName, API_RC_BAD_FS);
    if (strnlen(fs->fsName, API_FS_SIZE) > API_FS_SIZE - 1)
        return anTraceExit(TR_POS, kName, API_RC_FS_TOO_LONG);
    // A pattern would register one name and read back others.
    if (std::strpbrk(fs->fsName, "*?") != nullptr)
        return anTraceExit(TR_POS, kName, API_RC_WILDCARD);
    // Done here because registeredType below copies the type without a limit of its own.
    if (int rc = checkType(fs->fsType))
        return anTraceExit(TR_POS, kName, rc);
    // Keeps the copy in withHeader inside the info buffer, which is sized for exactly this maximum
    // plus the header.
    if (fs->fsInfoLength > BVT_FSINFO_REG_MAX)
        return anTraceExit(TR_POS, kName, API_RC_INFO_TOO_LONG);
    // The table must be present before the lookup below, which uses sb->fsTable without a null
    // test.
    if (int rc = GetMyFSTable(sb))
        return anTraceExit(TR_POS, kName, rc);
    // A name already in the table is answered locally and nothing is sent. The caller gets
    // BVT_RC_FS_REGISTERED rather than 0, so it can tell an existing file space from a new one;
    // the stored type, information and sizes stay as they were.
    if (sb->fsTable->ctFindItem(sb->fsTable, 0, fs->fsName) != nullptr) {
        anFinishStateMachine(anchor);
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtRegisterFS: complete for fsName = %s, rc=%d\n", fs->fsName, BVT_RC_FS_REGISTERED);
        return anTraceExit(TR_POS, kName, BVT_RC_FS_REGISTERED);
    }
    u8 info[sizeof API_FSINFO_HEADER + BVT_FSINFO_REG_MAX];
    const u16 infoLen = withHeader(info, fs->fsInfo, fs->fsInfoLength);
    char type[sizeof API_TYPE_PREFIX + FS_TYPE_MAX];
    registeredType(type, fs->fsType);
    int rc = cuFSAdd(sess, fs->fsName, type, info, infoLen, API_DELIMITER, 0, join64(fs->capacityHi, fs->capacityLo),
                     join64(fs->occupancyHi, fs->occupancyLo));
    if (rc != 0) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtRegisterFS: cuFSAdd rc = %d\n", rc);
        return anTraceExit(TR_POS, kName, rc);
    }
    if ((rc = readBack(sess, fs->fsName)) != 0)
        return anTraceExit(TR_POS, kName, rc);
    // The table loaded before the add does not know the new file space. It is fetched again so
    // that later calls on this handle, such as bvtUpdateFS and bvtDeleteFS, can find the name and
    // its number.
    if ((rc = GetMyFSTable(sb)) != 0) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtRegisterFS: fsGetTable rc = %d\n", rc);
        return anTraceExit(TR_POS, kName, rc);
    }
    anFinishStateMachine(anchor);
    if (Trace[TR_API]) {
        trPrintf(TR_POS, "bvtRegisterFS: complete for fsName = %s, rc=%d\n", fs->fsName, 0);
        trPrintf(TR_POS, "bvtRegisterFS: occ = %lu-%lu, cap = %lu-%lu, fsInfoLen = %u.\n",
                 static_cast<unsigned long>(fs->occupancyHi), static_cast<unsigned long>(fs->occupancyLo),
                 static_cast<unsigned long>(fs->capacityHi), static_cast<unsigned long>(fs->capacityLo),
                 static_cast<unsigned>(fs->fsInfoLength));
    }
    return anTraceExit(TR_POS, kName, 0);
}

// Changes attributes of a file space that is already registered. The name is used just to find the
// entry in the table; the server is told the entry's number, and the name itself is not sent as a
// new one.
extern "C" int bvtUpdateFS(u32 handle, const char* fsName, FileSpaceUpdate* upd, u32 fsUpdAct)
{
    static const char* const kName = "bvtUpdateFS";
    if (int rc = anTraceEntry(TR_POS, TR_API, kName,
                              "%s ENTRY: bvtHandle=%d fsUpdAct='0x%X'fsname:'%s' occ = %lu-%lu, cap = %lu-%lu, "
                              "Drive:'%c' fsInfoLen = %u fsInfo: %p\n",
                              kName, static_cast<int>(handle), fsUpdAct, fsName != nullptr ? fsName : "",
                              upd != nullptr ? static_cast<unsigned long>(upd->occupancyHi) : 0ul,
                              upd != nullptr ? static_cast<unsigned long>(upd->occupancyLo) : 0ul,
                              upd != nullptr ? static_cast<unsigned long>(upd->capacityHi) : 0ul,
                              upd != nullptr ? static_cast<unsigned long>(upd->capacityLo) : 0ul, '/',
                              upd != nullptr ? static_cast<unsigned>(upd->fsInfoLength) : 0u,
                              upd != nullptr ? static_cast<const void*>(upd->fsInfo) : nullptr))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evUpdateFS))
        return anTraceExit(TR_POS, kName, rc);
    SessionBlock* sb = anchor->sessBlock;
    SessionObject* sess = sb->sess;
    if (int rc = CheckSession(sess, 1))
        return anTraceExit(TR_POS, kName, rc);
    if (upd == nullptr || fsName == nullptr)
        return anTraceExit(TR_POS, kName, RC_INVALID_PARM);
    if (upd->version != 1)
        return anTraceExit(TR_POS, kName, API_RC_BAD_VERSION);
    // Tests the masked bits, not the whole word: a value made up of unknown bits alone is refused
    // just like 0.
    if ((fsUpdAct & FS_UPDATE_ACTIONS) == 0)
        return anTraceExit(TR_POS, kName, API_RC_NO_UPDATE_ACTION);
    // Checked even when the type bit is not set, because the type is copied into a fixed buffer in
    // either case.
    if (int rc = checkType(upd->fsType))
        return anTraceExit(TR_POS, kName, rc);
    // The information fields count only when their bit is set. Without it, an overlong
    // fsInfoLength is ignored instead of refused, and neither the pointer nor the length is used
    // beyond the trace.
    const bool withInfo = (fsUpdAct & CU_FSUPD_F_INFO) != 0;
    if (withInfo && upd->fsInfoLength > BVT_FSINFO_UPD_MAX)
        return anTraceExit(TR_POS, kName, API_RC_INFO_TOO_LONG);
    if (int rc = GetMyFSTable(sb))
        return anTraceExit(TR_POS, kName, rc);
    CorrSTable* t = sb->fsTable;
    CorrSEntry* e = t->ctFindItem(t, 0, fsName);
    if (e == nullptr)
        return anTraceExit(TR_POS, kName, API_RC_FS_NOT_REGISTERED);
    u8 info[sizeof API_FSINFO_HEADER + BVT_FSINFO_UPD_MAX];
    // Without the information bit this builds the header alone, and the call below then passes
    // null and 0 instead of it. Otherwise a 12-byte header would be offered as new information.
    const u16 infoLen = withHeader(info, withInfo ? upd->fsInfo : nullptr, withInfo ? upd->fsInfoLength : 0);
    char type[sizeof API_TYPE_PREFIX + FS_TYPE_MAX];
    registeredType(type, upd->fsType);
    const u64 capacity = join64(upd->capacityHi, upd->capacityLo);
    const u64 occupancy = join64(upd->occupancyHi, upd->occupancyLo);
    // Type, capacity and occupancy are handed over whatever bits are set; the masked action word
    // goes with them. The narrowing to u16 loses nothing, since the mask itself is a u16.
    int rc = cuFSUpd(sess, t->ctGetfsID(t, e), static_cast<u16>(fsUpdAct & FS_UPDATE_ACTIONS), nullptr, type,
                     withInfo ? info : nullptr, withInfo ? infoLen : 0, &capacity, &occupancy, nullptr);
    if (rc != 0) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtUpdateFS: cuFSUpd rc = %d\n", rc);
        return anTraceExit(TR_POS, kName, rc);
    }
    return anTraceExit(TR_POS, kName, anFinishStateMachine(anchor));
}

// Deletes a file space's data in the chosen repository, addressing it by its number in the table.
// The table has to be loaded already: unlike bvtRegisterFS and bvtUpdateFS, this call does not
// fetch it before the lookup.
extern "C" int bvtDeleteFS(u32 handle, const char* fsName, u8 repository)
{
    static const char* const kName = "bvtDeleteFS";
    if (int rc = anTraceEntry(TR_POS, TR_API, kName, "%s ENTRY: bvtHandle=%d fsname:'%s'repository=%d\n", kName,
                              static_cast<int>(handle), fsName != nullptr ? fsName : "",
                              static_cast<int>(repository)))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evDeleteFS))
        return anTraceExit(TR_POS, kName, rc);
    // Refused before the session is checked or anything is sent, so a caller without this right
    // causes no traffic.
    if (!psGetpswdA())
        return anTraceExit(TR_POS, kName, BVT_RC_NOT_PWFILE_USER);
    SessionBlock* sb = anchor->sessBlock;
    SessionObject* sess = sb->sess;
    if (int rc = CheckSession(sess, 1))
        return anTraceExit(TR_POS, kName, rc);
    if (repository != BVT_REPOS_ALL && repository != BVT_REPOS_ARCHIVE && repository != BVT_REPOS_BACKUP)
        return anTraceExit(TR_POS, kName, API_RC_BAD_REPOSITORY);
    CorrSTable* t = sb->fsTable;
    // A missing table, a null name and an unknown name all end in the same return code,
    // API_RC_FS_NOT_KNOWN.
    CorrSEntry* e = t != nullptr && fsName != nullptr ? t->ctFindItem(t, 0, fsName) : nullptr;
    if (e == nullptr)
        return anTraceExit(TR_POS, kName, API_RC_FS_NOT_KNOWN);
    int rc = cuFSDel(sess, t->ctGetfsID(t, e), repository);
    if (rc != 0) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtDeleteFS: cuFSDel rc = %d\n", rc);
        return anTraceExit(TR_POS, kName, rc);
    }
    // The entry looked up above may no longer match the server after the deletion, so the table is
    // fetched again. If that fails, the call reports the error although the deletion itself has
    // been done.
    if ((rc = t->ctGetTable(t)) != 0) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtDeleteFS: fsGetTable rc = %d\n", rc);
        return anTraceExit(TR_POS, kName, rc);
    }
    anFinishStateMachine(anchor);
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtDeleteFS: complete for fsName = %s\n", fsName);
    return anTraceExit(TR_POS, kName, 0);
}

// ---- Access rules ----

namespace {

// Turns the result of buValidateAccess into a return code of this interface. The kind matters in
// one case: no matching object gives a different code for backup and for archive. A value not
// listed falls to BVT_RC_BAD_RULE_NODE.
int mapValidation(int v, u8 kind)
{
    switch (v) {
    case BU_ACCESS_VALID: return 0;
    case BU_ACCESS_NO_FILESPACE: return API_RC_FS_NOT_IN_TABLE;
    case BU_ACCESS_NO_MATCH: return kind == CU_ACCESS_BACKUP ? BVT_RC_NO_BACKUP_MATCH : BVT_RC_NO_ARCHIVE_MATCH;
    case BU_ACCESS_QUERY_FAILED: return API_RC_VALIDATION_FAILED;
    default: return BVT_RC_BAD_RULE_NODE;
    }
}

// The rule's FileSpec: everything for an empty file-space part, else the
// name's parts with the table's number (124 for a file space not in it).
int ruleSpec(SessionBlock* sb, const ObjectName* name, FileSpec** spec, char* operand, size_t operandSize)
{
    *spec = nullptr;
    if (name->fs[0] == '\0') {
        std::strcpy(operand, "*"); // the validation completes the spec of everything
        *spec = fmNewFileSpec("", "", "");
        return *spec != nullptr ? 0 : RC_NO_MEMORY;
    }
    CorrSTable* t = sb->fsTable;
    // The table is used as it stands and is not fetched here; having none counts as the file space
    // not being in it.
    CorrSEntry* e = t != nullptr ? t->ctFindItem(t, 0, name->fs) : nullptr;
    if (e == nullptr)
        return API_RC_FS_NOT_IN_TABLE;
    std::snprintf(operand, operandSize, "%s%s%s", name->fs, name->hl, name->ll);
    *spec = fmNewFileSpec(name->fs, name->hl, name->ll);
    if (*spec == nullptr)
        return RC_NO_MEMORY;
    (*spec)->fsID = t->ctGetfsID(t, e);
    return 0;
}

} // namespace

// Defines a rule that lets another node and owner reach this node's objects. The rule is first
// tried against the server with buValidateAccess and sent by cuAuthDef only if that succeeds, so a
// rule that matches nothing is reported instead of stored.
extern "C" int bvtSetAccess(u32 handle, u32 accessType, ObjectName* objName, const char* node, const char* owner)
{
    static const char* const kName = "bvtSetAccess";
    const int w = TRACE_NAME_PART;
    if (int rc = anTraceEntry(TR_POS, TR_API, kName,
                              "%s ENTRY: bvtHandle=%d accessType=%d objNameP: '%.*s%.*s%.*s', node: '%.*s' owner: "
                              "'%.*s'\n",
                              kName, static_cast<int>(handle), static_cast<int>(accessType), w,
                              objName != nullptr ? objName->fs : "", w, objName != nullptr ? objName->hl : "", w,
                              objName != nullptr ? objName->ll : "", w, node != nullptr ? node : "", w,
                              owner != nullptr ? owner : ""))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evSetAccess))
        return anTraceExit(TR_POS, kName, rc);
    // Everything the call can refuse by itself is refused before the session is used.
    if (accessType != BVT_ACCESS_BACKUP && accessType != BVT_ACCESS_ARCHIVE)
        return anTraceExit(TR_POS, kName, BVT_RC_BAD_ACCESS_TYPE);
    if (objName == nullptr)
        return anTraceExit(TR_POS, kName, API_RC_NO_NAME);
    // Runs before any other use of the name parts, as the later steps treat them as texts of
    // limited length.
    if (int rc = apiCheckNameFields(objName))
        return anTraceExit(TR_POS, kName, rc);
    // An empty file-space part means everything, and ruleSpec then ignores the other two parts, so
    // their delimiters are not checked.
    if (objName->fs[0] != '\0')
        if (int rc = checkDirDel(objName))
            return anTraceExit(TR_POS, kName, rc);
    // The node name must have 1 to NODE_MAX characters. The bounded length search stops one past
    // the limit, so the text is not read further than needed to refuse it.
    if (node == nullptr || node[0] == '\0' || strnlen(node, NODE_MAX + 1) > NODE_MAX)
        return anTraceExit(TR_POS, kName, BVT_RC_BAD_RULE_NODE);
    if (int rc = apiCheckOwner(owner, API_OWNER_MAX + 2))
        return anTraceExit(TR_POS, kName, rc);
    // "root" stands for every owner; the caller's text is not written.
    const char* ruleOwner = owner == nullptr || std::strcmp(owner, "root") == 0 ? "" : owner;
    // From here on the protocol's constant is used, not the caller's. The type was checked above
    // to be one of two values, so whatever is not backup is archive.
    const u8 kind = accessType == BVT_ACCESS_BACKUP ? CU_ACCESS_BACKUP : CU_ACCESS_ARCHIVE;
    SessionBlock* sb = anchor->sessBlock;
    SessionObject* sess = sb->sess;
    if (int rc = CheckSession(sess, 1))
        return anTraceExit(TR_POS, kName, rc);
    // This function owns the spec that ruleSpec makes and has to delete it on each way out after
    // that, including the failures of validation and definition.
    FileSpec* spec = nullptr;
    char operand[API_FULLPATH_SIZE];
    if (int rc = ruleSpec(sb, objName, &spec, operand, sizeof operand)) {
        fmDeleteFileSpec(spec);
        return anTraceExit(TR_POS, kName, rc);
    }
    // The spec is passed by address because validation may change which object it points to. The
    // steps after this must use the pointer as it is left, not a copy taken earlier.
    int rc = mapValidation(buValidateAccess(sess, kind, &spec, sb->fsTable, operand), kind);
    if (rc != 0) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtSetAccess: buValidateAccess rc = %d\n", rc);
        fmDeleteFileSpec(spec);
        return anTraceExit(TR_POS, kName, rc);
    }
    // The definition is sent whether or not tracing is on; just the trace lines depend on the
    // flag. They print fields of the spec, so it can be deleted only after them, and the return
    // code is tested after the deletion.
    if ((rc = cuAuthDef(sess, kind, node, ruleOwner, spec)) != 0 && Trace[TR_API]) {
        trPrintf(TR_POS, "bvtSetAccess: cuAuthDef rc = %d\n", rc);
        trPrintf(TR_POS, "fs ='%s' hl='%s' ll='%s'\n", spec->fs, spec->hl, spec->ll);
        trPrintf(TR_POS, "node='%s' owner='%s'\n", node, ruleOwner);
    }
    fmDeleteFileSpec(spec);
    if (rc != 0)
        return anTraceExit(TR_POS, kName, rc);
    anFinishStateMachine(anchor);
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtSetAccess: completed. \n");
    return anTraceExit(TR_POS, kName, 0);
}

namespace {

// The work buffer of the rule array: a u16 capacity, two pad bytes, the records.
struct RuleArray {
    u16 capacity;
    u16 pad;
    // Declared with one element but used as the start of a longer run: the allocation decides how
    // many records there are, and capacity records it. Do not take sizeof of the struct as the
    // size of the buffer.
    AccessRule rules[1];
};
// The offset excludes the one declared record, so the head plus n records is the exact size for n,
// with nothing counted twice.
constexpr size_t RULES_HEAD = offsetof(RuleArray, rules);

// Gives a zeroed array, or null when memory is short. The caller stores it in the session block's
// work buffer, which then owns it.
RuleArray* newRules(u16 capacity)
{
    auto* a = static_cast<RuleArray*>(BVT_CALLOC(1, RULES_HEAD + capacity * sizeof(AccessRule)));
    if (a != nullptr)
        a->capacity = capacity;
    return a;
}

// One rule from the reader's fields into the record.
void fillRule(SessionBlock* sb, AccessRule* r, u32 id, u8 kind, const char* node, const char* owner,
              const FileSpec* spec)
{
    // Needed for records added by growing the array, since reallocation leaves the new part unset.
    // It also makes each name part that is not filled below an empty text.
    std::memset(r, 0, sizeof *r);
    r->version = 1;
    std::strcpy(r->node, node);
    // A rule without owner: sent empty, which the protocol writes as any owner.
    const bool anyOwner = owner[0] == '\0' || std::strcmp(owner, "*") == 0;
    // The reverse of what bvtSetAccess does: there "root" is sent as an empty owner, here an empty
    // or "*" owner is shown as "root". A rule set for "root" therefore reads back as "root".
    std::strcpy(r->owner, anyOwner ? "root" : owner);
    const char* hl = spec->hl != nullptr ? spec->hl : "";
    const char* ll = spec->ll != nullptr ? spec->ll : "";
    // A rule for everything arrives with file-space number 0, no high-level part and "/" as
    // low-level part. Its name is left empty, the same form in which bvtSetAccess accepts such a
    // rule.
    const bool everything = spec->fsID == 0 && hl[0] == '\0' && std::strcmp(ll, "/") == 0;
    if (!everything) {
        CorrSTable* t = sb->fsTable;
        // The rule carries just the file space's number, so the name comes from the table. If the
        // table is missing or lacks the number, the name stays empty while the other parts are
        // still filled.
        CorrSEntry* e = spec->fsID != 0 && t != nullptr ? t->ctFindItem(t, spec->fsID, nullptr) : nullptr;
        if (e != nullptr)
            std::snprintf(r->objName.fs, sizeof r->objName.fs, "%s", t->ctGetFilespaceName(t, e));
        // A high-level part of only "/" is left out, because the low-level part brings its own
        // slash: "/home", "/" and "/a" would otherwise join to "/home//a" instead of "/home/a".
        if (spec->fsID != 0 && std::strcmp(hl, "/") != 0)
            std::snprintf(r->objName.hl, sizeof r->objName.hl, "%s", hl);
        std::snprintf(r->objName.ll, sizeof r->objName.ll, "%s", ll);
    }
    r->objName.objType = BVT_OBJ_ANY;
    r->accessType = kind == CU_ACCESS_BACKUP ? BVT_ACCESS_BACKUP : BVT_ACCESS_ARCHIVE;
    r->ruleNumber = id;
}

} // namespace

// Reads the node's access rules into an array held by the session block and gives the caller a
// pointer into it. The caller does not own the array: the next bvtQueryAccess on the handle frees
// it, so records needed longer must be copied.
extern "C" int bvtQueryAccess(u32 handle, AccessRule** rules, u16* count)
{
    static const char* const kName = "bvtQueryAccess";
    // Set before anything can fail, so an error return leaves a count of 0. The rules pointer, in
    // contrast, is written only on success.
    if (count != nullptr)
        *count = 0;
    if (int rc = anTraceEntry(TR_POS, TR_API, kName, "%s ENTRY: bvtHandle=%d\n", kName, static_cast<int>(handle)))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (rules == nullptr || count == nullptr)
        return anTraceExit(TR_POS, kName, RC_INVALID_PARM);
    SessionBlock* sb = anchor->sessBlock;
    SessionObject* sess = sb->sess;
    if (int rc = CheckSession(sess, 1))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evQueryAccess))
        return anTraceExit(TR_POS, kName, rc);
    int rc = cuAuthQry(sess);
    if (rc != 0) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtQueryAccess: cuAuthQry rc = %d\n", rc);
        return anTraceExit(TR_POS, kName, rc);
    }
    // Ends the life of whatever the work buffer held, including rules given out by an earlier
    // call. It happens only after the query was sent, so a call refused before this point leaves
    // the earlier rules in place.
    AN_FREE(sb->workBuffer);
    RuleArray* a = newRules(RULES_FIRST);
    sb->workBuffer = a;
    FileSpec* spec = fmNewFileSpec("", "", "");
    if (a == nullptr || spec == nullptr) {
        fmDeleteFileSpec(spec);
        // The query is already under way, so its replies must be read off before the session can
        // be used again.
        cuFlushServerStream(sess);
        return anTraceExit(TR_POS, kName, RC_NO_MEMORY);
    }
    u16 n = 0;
    char node[CU_AUTH_NAME_SIZE], owner[CU_AUTH_NAME_SIZE];
    u32 id = 0;
    u8 kind = 0;
    // One spec and one pair of name buffers receive reply after reply, so fillRule has to copy the
    // texts rather than keep pointers to them. The loop ends at the first nonzero code, which may
    // be the normal end or an error.
    while ((rc = cuGetAuthQryResp(sess, &id, &kind, node, owner, spec)) == 0) {
        if (n == a->capacity) {
            // Growing may move the block. The local pointer and the work buffer must both be
            // updated before the next record is written, or the session block would keep an
            // address that is no longer valid.
            auto* grown = static_cast<RuleArray*>(
                BVT_REALLOC(a, RULES_HEAD + (a->capacity + RULES_MORE) * sizeof(AccessRule)));
            if (grown == nullptr) {
                // A failed reallocation leaves the old block allocated. It is freed here and the
                // work buffer cleared, so that the AN_FREE of a later query does not free it a
                // second time.
                BVT_FREE(a);
                sb->workBuffer = nullptr;
                fmDeleteFileSpec(spec);
                cuFlushServerStream(sess); // the session stays in step
                return anTraceExit(TR_POS, kName, RC_NO_MEMORY);
            }
            a = grown;
            a->capacity = static_cast<u16>(a->capacity + RULES_MORE);
            sb->workBuffer = a;
        }
        fillRule(sb, &a->rules[n++], id, kind, node, owner, spec);
    }
    fmDeleteFileSpec(spec);
    // Having no rules is not an error: RC_ABORT_NO_MATCH passes like the normal end, and the
    // caller gets 0 with a count of 0. On other codes the records read so far stay in the work
    // buffer but are not handed out.
    if (rc != RC_FINISHED && rc != RC_ABORT_NO_MATCH) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtQueryAccess: cuAuthQryResp rc = %d\n", rc);
        return anTraceExit(TR_POS, kName, rc);
    }
    *rules = a->rules;
    *count = n;
    return anTraceExit(TR_POS, kName, anFinishStateMachine(anchor));
}

// Deletes one rule by its number, the value that bvtQueryAccess puts in ruleNumber. The number is
// not checked here against the rules read earlier; the result of cuAuthDel decides.
extern "C" int bvtDeleteAccess(u32 handle, u32 ruleNum)
{
    static const char* const kName = "bvtDeleteAccess";
    if (int rc = anTraceEntry(TR_POS, TR_API, kName, "%s ENTRY: bvtHandle=%d ruleNum=%d \n", kName,
                              static_cast<int>(handle), static_cast<int>(ruleNum)))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    SessionObject* sess = anchor->sessBlock->sess;
    if (int rc = CheckSession(sess, 1))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evDeleteAccess))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = cuAuthDel(sess, ruleNum)) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "bvtDeleteAccess: cuAuthDel rc = %d\n", rc);
        return anTraceExit(TR_POS, kName, rc);
    }
    return anTraceExit(TR_POS, kName, anFinishStateMachine(anchor));
}
