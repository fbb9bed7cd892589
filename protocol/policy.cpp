// The policy object: creation and slots, the PSQry exchange and the reader
// of its reply, the parser of the policy item stream into a PolicySet in a
// pool of its own, the class lookups, the resolution of the classes that the
// options name, and the POLICY trace of a whole set.
//
// Every item walk checks each item's head and length against the bytes left
// in its enclosing list before it reads a value byte, and every item advances
// the walk by at least its 4-byte head, so neither a hostile length nor a
// zero length can make a walk read outside the verb or stand still. A
// malformed item ends the walk with 136 and the set is discarded.
#include "protocol/policy.h"

#include <algorithm>
#include <cstring>

#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/verbreader.h"
#include "runtime/bvtmem.h"
#include "runtime/date.h"
#include "runtime/mempool.h"
#include "runtime/nls.h"
#include "runtime/optblock.h"
#include "runtime/optinclexcl.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// ---- Verbs of this exchange ----

constexpr u8 VB_PSQRY = 160;
constexpr u8 VB_PSQRYRESP = 161;

// PSQry and PSQryResp: the header, then one VerbVarField (offset 4).
constexpr u32 PSQ_VERB_FIELD = 4;
// The 4-byte header plus the 4 bytes of the field itself. The node name or the item stream lies
// behind it, so this is also the least length a PSQryResp must have.
constexpr u32 PSQ_VERB_FIXED_LEN = 8;
// The abort reason that says the server has no policy for the node.
constexpr u8 PSQ_REASON_NO_POLICY = 2;

// Longest node name that PSQry carries (the session's name fields).
constexpr size_t PSQ_NODE_NAME_MAX = SESS_NAME_SIZE - 1;
// Block size of a set's pool, in kilobytes.
constexpr i32 PSQ_POOL_KB = 1;

// ---- Catalog messages ----

constexpr int MSG_BEGINTXN_FAILED = 20135;
constexpr int MSG_PSQRY = 20136;
constexpr int MSG_PSQRY_SEND_FAILED = 20137;
constexpr int MSG_SECOND_RESPONSE = 20139;
constexpr int MSG_QUERY_ABORTED = 20140;
constexpr int MSG_UNEXPECTED_VERB = 20141;
constexpr int MSG_RECEIVE_FAILED = 20142;
constexpr int MSG_RESPONSE_READ = 20143;
constexpr int MSG_SET_RECEIVED = 20301;
constexpr int MSG_NO_DIR_CLASS = 20302;
constexpr int MSG_DIR_CLASS = 20303;
constexpr int MSG_DIRMC_UNUSABLE = 20305;
constexpr int MSG_INCLUDE_NO_CLASS = 20306;
constexpr int MSG_NO_MEMORY = 20307;
constexpr int MSG_TWO_BACKUP_GROUPS = 20308;
constexpr int MSG_TWO_ARCHIVE_GROUPS = 20309;
constexpr int MSG_DUMP_SET = 20310;
constexpr int MSG_DUMP_CLASS = 20311;
constexpr int MSG_DUMP_BACKUP_GROUP = 20312;
constexpr int MSG_DUMP_ARCHIVE_GROUP = 20313;

// Reads and discards the rest of a reply stream after the reader refused a
// verb of it, so the session stays in step: nothing more when that verb was
// the EndTxn; a server Confirm gets ConfirmResp 2 (stop) first.
void drainAfter(SessionObject* sess, u32 lastCode)
{
    if (lastCode == VB_ENDTXN)
        return;
    // When the ConfirmResp cannot be sent, nothing more is read. The failure is dropped because
    // the callers already return 136 for the verb that brought them here.
    if (lastCode == VB_CONFIRM && cuConfirmResp(sess, CU_REPLY_STOP) != 0)
        return;
    cuFlushServerStream(sess);
}

// ---- Items ----

// The head of the item at item, of which room bytes lie inside its list:
// 0, or 136 when the head or the whole item does not fit, or when the item
// is shorter than its own head (it would not advance the walk).
int GetItemFields(const u8* item, size_t room, u16* code, u16* length, const u8** value)
{
    // The head is measured before GetTwo touches it. One to three bytes left over at the end of a
    // list are therefore refused as malformed, not ignored as padding.
    if (room < PSQ_ITEM_HEAD_LEN)
        return RC_PROTOCOL_ERROR;
    u16 len = GetTwo(item);
    // The length counts the head as well. A length of 4 is an item with an empty value and is
    // accepted; 3 is refused, and so is 12 when 11 bytes are left.
    if (len < PSQ_ITEM_HEAD_LEN || len > room)
        return RC_PROTOCOL_ERROR;
    *code = GetTwo(item + 2);
    *length = len;
    *value = item + PSQ_ITEM_HEAD_LEN;
    return 0;
}

// Logs the refusal and returns the code to pass on. The walks nest (set, class, copy group) and
// each outer walk hands an inner rc up unchanged, so one bad item gives one log line, written
// where it was found.
int malformed(const char* where, u32 code, size_t length)
{
    trLogPrintf(TR_POS, TR_POLICY, "%s: malformed policy item (code %u, %zu bytes); the policy set is refused.\n",
                where, code, length);
    return RC_PROTOCOL_ERROR;
}

// Calls onItem(code, value, valueLength) for each item of the list
// [data, data + length) until the end or the first non-zero rc.
template <class F>
int walkItems(const char* where, const u8* data, size_t length, F&& onItem)
{
    size_t pos = 0;
    // In a list of 10 bytes, an item of length 6 moves pos to 6, an item of length 4 then moves it
    // to 10 and the walk ends with 0. If the second length were 5, it would exceed the 4 bytes
    // left and the list would be refused. An empty list is valid and never calls onItem, so data
    // may be null when length is 0.
    while (pos < length) {
        u16 code = 0, len = 0;
        const u8* value = nullptr;
        // The item code is reported as 0 when fewer than 4 bytes are left, since reading it would
        // go past the end of the list.
        if (GetItemFields(data + pos, length - pos, &code, &len, &value) != 0)
            return malformed(where, length - pos >= 4 ? GetTwo(data + pos + 2) : 0, length - pos);
        if (int rc = onItem(code, value, (u32)(len - PSQ_ITEM_HEAD_LEN)))
            return rc;
        pos += len;
    }
    return 0;
}

// Fixed-width values; a value shorter than its width is malformed.
int itemU8(u16 code, const u8* v, u32 n, u8* out)
{
    // Only a value that is too short is refused. Extra bytes behind the expected width are ignored
    // here and in the two wider readers.
    if (n < 1)
        return malformed("policy item", code, n);
    *out = v[0];
    return 0;
}

int itemU16(u16 code, const u8* v, u32 n, u16* out)
{
    if (n < 2)
        return malformed("policy item", code, n);
    *out = GetTwo(v);
    return 0;
}

int itemU32(u16 code, const u8* v, u32 n, u32* out)
{
    // n is the value length without the head: an item of total length 8 gives n = 4 and is read,
    // one of length 7 gives n = 3 and is refused.
    if (n < 4)
        return malformed("policy item", code, n);
    *out = GetFour(v);
    return 0;
}

void* poolZeroed(int pool, size_t size)
{
    void* p = mpAlloc(pool, (i32)size);
    if (p == nullptr) {
        trNlsLogPrintf(TR_POS, TR_POLICY, MSG_NO_MEMORY);
        return nullptr;
    }
    // The zeroing gives a meaning to items the server did not send: text and copy groups stay
    // null, numbers stay 0. The duplicate-group tests, orEmpty and the null checks in the lookups
    // depend on it.
    std::memset(p, 0, size);
    return p;
}

// A copy of length bytes and a NUL in the pool, converted to the client's
// code set. 0, or 102 when the pool is full.
int CpyStrItem(SessionObject* sess, char** target, int pool, const u8* value, u32 length)
{
    // The extra byte is for the NUL, as the value on the wire is counted and not terminated. An
    // item's length is 16 bits wide, so length + 1 cannot overflow the i32. An item that occurs
    // twice replaces the pointer, and the first copy stays in the pool until the set is destroyed.
    char* copy = static_cast<char*>(mpAlloc(pool, (i32)(length + 1)));
    if (copy == nullptr) {
        trNlsLogPrintf(TR_POS, TR_POLICY, MSG_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    if (length > 0)
        std::memcpy(copy, value, length);
    copy[length] = '\0';
    // Converts in place and passes the length without the NUL. This happens before any comparison,
    // so class names are compared in the client's code set.
    Cvt2ClientCS(cuServerCodeSet(sess), reinterpret_cast<u8*>(copy), length);
    *target = copy;
    return 0;
}

// Makes a class that no server item describes, for the unknown and the grace-period class. It has
// a name and an id but no copy groups, so users of such a class must expect both group pointers to
// be null.
MgmtClass* newClass(int pool, u32 id, const char* name)
{
    auto* mc = static_cast<MgmtClass*>(poolZeroed(pool, sizeof(MgmtClass)));
    if (mc == nullptr)
        return nullptr;
    mc->id = id;
    mc->name = mpStrDup(pool, name);
    return mc->name != nullptr ? mc : nullptr;
}

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// Reads one backup copy group into the class. The group's memory comes from the set's pool, so no
// error path here frees anything: runQuery destroys the whole pool when a non-zero rc reaches it.
int ProcessBCG(SessionObject* sess, const u8* data, u32 length, PolicySet* set, MgmtClass* mc)
{
    if (mc->backupGroup != nullptr) {
        trNlsLogPrintf(TR_POS, TR_POLICY, MSG_TWO_BACKUP_GROUPS, orEmpty(mc->name));
        return PSQ_RC_TWO_BACKUP_GROUPS;
    }
    auto* g = static_cast<BackupCopyGroup*>(poolZeroed(set->pool, sizeof(BackupCopyGroup)));
    if (g == nullptr)
        return RC_NO_MEMORY;
    // Linked before its items are read, so a group with an empty item list still counts as present
    // and a second one is refused.
    mc->backupGroup = g;
    return walkItems("backup copy group", data, length, [&](u16 code, const u8* v, u32 n) -> int {
        switch (code) {
        case PSQ_ITEM_CG_NAME: return CpyStrItem(sess, &g->name, set->pool, v, n);
        case PSQ_ITEM_CG_ID: return itemU32(code, v, n, &g->id);
        case PSQ_ITEM_CG_4030: return itemU16(code, v, n, &g->v4030);
        case PSQ_ITEM_CG_4040: return itemU16(code, v, n, &g->v4040);
        case PSQ_ITEM_CG_4050: return itemU16(code, v, n, &g->v4050);
        case PSQ_ITEM_CG_4060: return itemU16(code, v, n, &g->v4060);
        case PSQ_ITEM_CG_4070: return itemU16(code, v, n, &g->v4070);
        case PSQ_ITEM_CG_SERIAL: return itemU8(code, v, n, &g->serialization);
        case PSQ_ITEM_CG_MODE: return itemU8(code, v, n, &g->mode);
        case PSQ_ITEM_CG_DEST: return CpyStrItem(sess, &g->destination, set->pool, v, n);
        // Unknown item codes are skipped in every one of these walks, so an item this client does
        // not know does not cost it the policy set. Its length has still been checked by the walk.
        default: return 0;
        }
    });
}

// Works like ProcessBCG for the archive group, but with its own set of items: it takes 4080 and
// ignores 4040 to 4070. Those values are the ones the directory class choices compare, 4070 for
// backup and 4080 for archive.
int ProcessACG(SessionObject* sess, const u8* data, u32 length, PolicySet* set, MgmtClass* mc)
{
    if (mc->archiveGroup != nullptr) {
        trNlsLogPrintf(TR_POS, TR_POLICY, MSG_TWO_ARCHIVE_GROUPS, orEmpty(mc->name));
        return PSQ_RC_TWO_ARCHIVE_GROUPS;
    }
    auto* g = static_cast<ArchiveCopyGroup*>(poolZeroed(set->pool, sizeof(ArchiveCopyGroup)));
    if (g == nullptr)
        return RC_NO_MEMORY;
    mc->archiveGroup = g;
    return walkItems("archive copy group", data, length, [&](u16 code, const u8* v, u32 n) -> int {
        switch (code) {
        case PSQ_ITEM_CG_NAME: return CpyStrItem(sess, &g->name, set->pool, v, n);
        case PSQ_ITEM_CG_ID: return itemU32(code, v, n, &g->id);
        case PSQ_ITEM_CG_4030: return itemU16(code, v, n, &g->v4030);
        case PSQ_ITEM_CG_4080: return itemU16(code, v, n, &g->v4080);
        case PSQ_ITEM_CG_SERIAL: return itemU8(code, v, n, &g->serialization);
        case PSQ_ITEM_CG_MODE: return itemU8(code, v, n, &g->mode);
        case PSQ_ITEM_CG_DEST: return CpyStrItem(sess, &g->destination, set->pool, v, n);
        default: return 0;
        }
    });
}

int ProcessMC(SessionObject* sess, const u8* data, u32 length, PolicySet* set)
{
    auto* mc = static_cast<MgmtClass*>(poolZeroed(set->pool, sizeof(MgmtClass)));
    if (mc == nullptr)
        return RC_NO_MEMORY;
    // Each class is put at the head, so the list runs in the reverse order of the reply: classes
    // received as A, B, C are walked as C, B, A. This decides which class counts as the first of
    // equal values in the directory class choices.
    mc->next = set->classes;
    set->classes = mc;
    int rc = walkItems("management class", data, length, [&](u16 code, const u8* v, u32 n) -> int {
        switch (code) {
        case PSQ_ITEM_MC_NAME: {
            if (int r = CpyStrItem(sess, &mc->name, set->pool, v, n))
                return r;
            // Measured on the converted copy, since the conversion or an embedded NUL can make the
            // text differ in length from the item. longestName starts at PSQ_MIN_NAME_LEN, so it
            // never falls below that.
            size_t len = std::strlen(mc->name);
            if (len > set->longestName)
                set->longestName = (u16)std::min<size_t>(len, UINT16_MAX);
            return 0;
        }
        case PSQ_ITEM_MC_ID: return itemU32(code, v, n, &mc->id);
        case PSQ_ITEM_MC_DESC: return CpyStrItem(sess, &mc->description, set->pool, v, n);
        case PSQ_ITEM_MC_SPACEMGMT: return itemU8(code, v, n, &mc->spaceMgmt);
        case PSQ_ITEM_MC_3050: return itemU16(code, v, n, &mc->v3050);
        case PSQ_ITEM_MC_3060: {
            u8 b = 0;
            if (int r = itemU8(code, v, n, &b))
                return r;
            // Normalised to 0 or 1: a received 1 gives 1, and any other value, 2 or 255 for
            // instance, gives 0.
            mc->flag3060 = b == 1 ? 1 : 0;
            return 0;
        }
        case PSQ_ITEM_MC_3070: return CpyStrItem(sess, &mc->text3070, set->pool, v, n);
        case PSQ_ITEM_BACKUP_GROUP: {
            int r = ProcessBCG(sess, v, n, set, mc);
            if (r == 0)
                set->hasBackupGroup = 1;
            return r;
        }
        case PSQ_ITEM_ARCHIVE_GROUP: {
            int r = ProcessACG(sess, v, n, set, mc);
            if (r == 0)
                set->hasArchiveGroup = 1;
            return r;
        }
        default: return 0;
        }
    });
    if (rc != 0)
        return rc;
    // The default class name must have come before the classes.
    if (mc->name != nullptr && set->defaultName != nullptr && std::strcmp(mc->name, set->defaultName) == 0) {
        // The default class exists twice: once in the list under its own name and id, and once
        // here as PSQ_DEFAULT_NAME with the default id. The copy is made after the class walk has
        // ended, so it picks up both finished copy groups. It is kept out of the list, hence the
        // null next pointer.
        auto* copy = static_cast<MgmtClass*>(poolZeroed(set->pool, sizeof(MgmtClass)));
        if (copy == nullptr)
            return RC_NO_MEMORY;
        *copy = *mc; // shares the copy groups
        copy->name = mpStrDup(set->pool, PSQ_DEFAULT_NAME);
        if (copy->name == nullptr) {
            trNlsLogPrintf(TR_POS, TR_POLICY, MSG_NO_MEMORY);
            return RC_NO_MEMORY;
        }
        // Like the default name, the default id must have been read before this class, because the
        // value is copied now and not looked up later.
        copy->id = set->defaultId;
        copy->next = nullptr;
        set->defaultMC = copy;
    }
    return 0;
}

// Steps through the set's items; then the unknown and grace-period classes.
int parseSet(SessionObject* sess, PolicySet* set, const u8* data, u32 length)
{
    int rc = walkItems("policy set", data, length, [&](u16 code, const u8* v, u32 n) -> int {
        switch (code) {
        case PSQ_ITEM_DOMAIN: return CpyStrItem(sess, &set->domainName, set->pool, v, n);
        case PSQ_ITEM_SET_NAME: return CpyStrItem(sess, &set->setName, set->pool, v, n);
        case PSQ_ITEM_ACTIVATED:
            // The date is copied as raw bytes, so the value must hold at least a whole nfDate; a
            // longer value is accepted and its tail ignored.
            if (n < sizeof(nfDate))
                return malformed("policy item", code, n);
            std::memcpy(&set->activated, v, sizeof(nfDate));
            return 0;
        case PSQ_ITEM_DEFAULT_NAME: return CpyStrItem(sess, &set->defaultName, set->pool, v, n);
        case PSQ_ITEM_DEFAULT_ID: return itemU32(code, v, n, &set->defaultId);
        case PSQ_ITEM_GRACE_ID: return itemU32(code, v, n, &set->graceId);
        case PSQ_ITEM_GRACE_2070: return itemU16(code, v, n, &set->grace2070);
        case PSQ_ITEM_GRACE_2080: return itemU16(code, v, n, &set->grace2080);
        case PSQ_ITEM_CLASS: {
            int r = ProcessMC(sess, v, n, set);
            // Counts classes that were read completely and stops at 65535 instead of wrapping to
            // 0.
            if (r == 0 && set->classCount < UINT16_MAX)
                ++set->classCount;
            return r;
        }
        default: return 0;
        }
    });
    if (rc != 0)
        return rc;
    // Made after the walk because the grace-period id is one of the set's items. Neither class is
    // linked into set->classes, so they do not appear in psqGetMCList or in the trace, and a
    // lookup by name does not find them.
    set->unknownMC = newClass(set->pool, 0, PSQ_UNKNOWN_NAME);
    set->graceMC = newClass(set->pool, set->graceId, PSQ_GRACE_NAME);
    if (set->unknownMC == nullptr || set->graceMC == nullptr)
        return RC_NO_MEMORY;
    return 0;
}

// ---- The POLICY trace ----

const char* techniqueText(u8 t)
{
    switch (t) {
    case MC_SPACEMGMT_AUTO: return "Auto";
    case MC_SPACEMGMT_SELECTIVE: return "Selective";
    case MC_SPACEMGMT_NONE: return "None";
    default: return "Not supported - old server";
    }
}

const char* serialText(u8 s)
{
    switch (s) {
    case CG_SERIAL_STATIC: return "Static";
    case CG_SERIAL_SHARED_STATIC: return "Shared Static";
    case CG_SERIAL_SHARED_DYNAMIC: return "Shared Dynamic";
    default: return "Dynamic";
    }
}

// For the trace alone: every mode but Modified is shown as Absolute, whereas chooseBackupDirClass
// tests for Absolute itself.
const char* modeText(u8 m) { return m == CG_MODE_MODIFIED ? "Modified" : "Absolute"; }

void DumpPS(const PolicySet* set)
{
    // Leaves before the dates are formatted and the list is walked, so a query without the POLICY
    // trace does not pay for the dump.
    if (!Trace[TR_POLICY])
        return;
    char dateText[DATE_TEXT_SIZE] = "";
    char timeText[DATE_TEXT_SIZE] = "";
    dateFmt(&set->activated, dateText, timeText);
    trNlsPrintf(TR_POS, MSG_DUMP_SET, orEmpty(set->domainName), orEmpty(set->setName), dateText, timeText,
                orEmpty(set->defaultName), (unsigned)set->defaultId, (unsigned)set->graceId,
                (unsigned)set->grace2070, (unsigned)set->grace2080, (unsigned)set->classCount,
                (unsigned)set->longestName, set->hasBackupGroup ? "True" : "False",
                set->hasArchiveGroup ? "True" : "False");
    for (const MgmtClass* mc = set->classes; mc != nullptr; mc = mc->next) {
        trNlsPrintf(TR_POS, MSG_DUMP_CLASS, orEmpty(mc->name), (unsigned)mc->id, orEmpty(mc->description),
                    techniqueText(mc->spaceMgmt), (unsigned)mc->v3050, mc->flag3060 ? "Yes" : "No",
                    mc->text3070 != nullptr ? mc->text3070 : "<NULL>");
        if (const BackupCopyGroup* g = mc->backupGroup)
            trNlsPrintf(TR_POS, MSG_DUMP_BACKUP_GROUP, orEmpty(g->name), (unsigned)g->id, (unsigned)g->v4030,
                        (unsigned)g->v4040, (unsigned)g->v4050, (unsigned)g->v4060, (unsigned)g->v4070,
                        serialText(g->serialization), modeText(g->mode), orEmpty(g->destination));
        if (const ArchiveCopyGroup* g = mc->archiveGroup)
            trNlsPrintf(TR_POS, MSG_DUMP_ARCHIVE_GROUP, orEmpty(g->name), (unsigned)g->id, (unsigned)g->v4030,
                        (unsigned)g->v4080, serialText(g->serialization), modeText(g->mode),
                        orEmpty(g->destination));
    }
}

// ---- Sets and the option block ----

// The classes of the own set that the option block holds are forgotten
// before that set goes, so the block never keeps a pointer into a destroyed
// pool (a failed query would otherwise leave them behind).
void forgetOwnClasses(PolicyPrivData* d)
{
    for (optMCOverride* o : {d->archMC, d->dirMC, d->dirArchMC})
        if (o != nullptr)
            o->mcP = nullptr;
    // The policy object holds the address of the option block's head pointer, not the first entry.
    // The walk therefore covers the list as it is now, including entries put at its head after the
    // last psqPolicyObjectUpdate.
    for (OptInclExcl** head : {d->inclExcl, d->dfsInclExcl})
        if (head != nullptr)
            for (OptInclExcl* e = *head; e != nullptr; e = e->next)
                e->mc = nullptr;
}

void destroySet(PolicySet** slot)
{
    if (*slot == nullptr)
        return;
    // The set lies in the pool it names, so the pool handle must be read first; after mpDestroy,
    // *slot would point into freed memory. Clearing the slot before that also means it never holds
    // a dead set.
    int pool = (*slot)->pool;
    *slot = nullptr;
    mpDestroy(pool);
}

void traceDirClass(const MgmtClass* mc)
{
    if (!Trace[TR_POLICY] && !Trace[TR_CONFIG])
        return;
    if (mc != nullptr)
        trNlsPrintf(TR_POS, MSG_DIR_CLASS, orEmpty(mc->name));
    else
        trNlsPrintf(TR_POS, MSG_NO_DIR_CLASS);
}

// An empty name counts as not set, like a missing record or a null name.
bool isSet(const optMCOverride* o) { return o != nullptr && o->mcName != nullptr && o->mcName[0] != '\0'; }

// The archive directory class when ARCHMC is not set.
MgmtClass* chooseArchiveDirClass(SessionObject* sess, const PolicySet* set)
{
    // The caller guarantees a default class: runQuery refuses a set without one before it resolves
    // the options. The test of cand->archiveGroup below relies on that.
    MgmtClass* cand = set->defaultMC;
    if (!sess->sessTestFuncMap(sess, PSQ_FUNCMAP_ARCHDIR_BIT)) {
        // The class with the largest 4080 value; the first of equal values stays.
        for (MgmtClass* mc = set->classes; mc != nullptr; mc = mc->next)
            if (mc->archiveGroup != nullptr &&
                (cand->archiveGroup == nullptr || cand->archiveGroup->v4080 < mc->archiveGroup->v4080))
                cand = mc;
        // Starting from the default class, with a 4080 value of 30, and classes of 30, 365 and
        // 365, the first 365 in list order wins. When no class has an archive group, the default
        // class is returned although it has none either.
        return cand;
    }
    // With the function bit the default class wins whatever its 4080 value is, as long as it has
    // an archive group. The search for the smallest value runs only without one, and gives null
    // when no class has an archive group.
    if (cand->archiveGroup != nullptr)
        return cand;
    // The class with the smallest 4080 value among those with an archive group.
    cand = nullptr;
    for (MgmtClass* mc = set->classes; mc != nullptr; mc = mc->next)
        if (mc->archiveGroup != nullptr && (cand == nullptr || mc->archiveGroup->v4080 < cand->archiveGroup->v4080))
            cand = mc;
    return cand;
}

// The backup directory class when DIRMC is not set: the class with a backup
// group whose 4070 value is largest, preferring any mode but Absolute.
MgmtClass* chooseBackupDirClass(const PolicySet* set)
{
    MgmtClass* chosen = nullptr;
    MgmtClass* fallBack = nullptr;
    for (MgmtClass* mc = set->classes; mc != nullptr; mc = mc->next) {
        if (mc->backupGroup == nullptr)
            continue;
        // Compared with chosen only, so an Absolute class never raises the mark for the others.
        // With Modified 30, Absolute 90 and Modified 60, in that order, chosen goes from 30 to 60
        // and the class with 60 is returned.
        if (chosen != nullptr && chosen->backupGroup->v4070 >= mc->backupGroup->v4070)
            continue;
        if (mc->backupGroup->mode == CG_MODE_ABSOLUTE)
            fallBack = mc;
        else
            chosen = mc;
    }
    // fallBack counts only when no class with a backup group has another mode than Absolute. The
    // result is null when no class has a backup group at all.
    return chosen != nullptr ? chosen : fallBack;
}

// Steps 10 to 14 of the query of the own node.
int resolveOptions(PolicyObject* policy, SessionObject* sess, const PolicySet* set)
{
    int result = 0;
    NlsInfoObject* nls = nlsInfo();

    optMCOverride* arch = policy->psqGetOverRideMC(policy, PSQ_KIND_ARCHMC);
    bool archSet = isSet(arch);
    if (archSet) {
        // psqGetMC compares names exactly, so the option's text is raised to upper case first.
        // This changes the option block's own string.
        nls->NlsStrUpper(arch->mcName);
        arch->mcP = policy->psqGetMC(policy, arch->mcName, 0);
        policy->psqSetOverRideMC(policy, PSQ_KIND_ARCHMC, arch);
        // A missing ARCHMC class is remembered but does not stop the work: the directory classes
        // and the INCLUDE statements are still resolved, and the code is returned at the end
        // unless a DIRMC error returns first.
        if (arch->mcP == nullptr)
            result = PSQ_RC_NO_ARCHMC;
    }

    optMCOverride* dirArch = policy->psqGetOverRideMC(policy, PSQ_KIND_DIRARCHMC);
    if (dirArch != nullptr && dirArch->mcName == nullptr) {
        // A set ARCHMC also decides the archive directory class, even when its class was not
        // found; the result is then null and no other class is chosen.
        dirArch->mcP = archSet ? arch->mcP : chooseArchiveDirClass(sess, set);
        traceDirClass(dirArch->mcP);
        policy->psqSetOverRideMC(policy, PSQ_KIND_DIRARCHMC, dirArch);
    }

    optMCOverride* dir = policy->psqGetOverRideMC(policy, PSQ_KIND_DIRMC);
    if (dir != nullptr) {
        if (isSet(dir)) {
            nls->NlsStrUpper(dir->mcName);
            MgmtClass* mc = policy->psqGetMC(policy, dir->mcName, 0);
            if (mc == nullptr || mc->backupGroup == nullptr) {
                trNlsLogPrintf(TR_POS, TR_CONFIG, MSG_DIRMC_UNUSABLE, dir->mcName);
                // Returns before dir->mcP is assigned and before the INCLUDE statements are
                // resolved. They keep the null that forgetOwnClasses gave them, so the caller has
                // to look at the rc.
                return mc == nullptr ? PSQ_RC_NO_DIRMC : PSQ_RC_DIRMC_NO_BACKUP;
            }
            dir->mcP = mc;
        } else {
            dir->mcP = chooseBackupDirClass(set);
        }
        traceDirClass(dir->mcP);
        policy->psqSetOverRideMC(policy, PSQ_KIND_DIRMC, dir);
    }

    for (u8 kind : {OPT_LIST_INCLEXCL, OPT_LIST_DFS_INCLEXCL}) {
        for (OptInclExcl* e = policy->psqGetOptInclExcl(policy, kind); e != nullptr; e = e->next) {
            if (e->type != OPT_IE_INCLUDE)
                continue;
            // An INCLUDE statement without a class name gets the default class here without a
            // message. The message and the replacement below are for a name that the set does not
            // contain.
            MgmtClass* mc = policy->psqGetMC(policy, e->mcName, 0);
            if (mc == nullptr) {
                trNlsLogPrintf(TR_POS, TR_POLICY, MSG_INCLUDE_NO_CLASS, orEmpty(e->mcName), orEmpty(e->pattern));
                mc = set->defaultMC;
            }
            e->mc = mc;
        }
    }
    return result;
}

// The whole query; items and length are used in place of the exchange when
// exchange is false.
int runQuery(PolicyObject* policy, SessionObject* sess, const char* node, bool exchange, const u8* items,
             u32 length)
{
    PolicyPrivData* d = policy->priv;
    // While queries are disabled, the call reports success and leaves both slots as they are. A 0
    // from here therefore does not prove that a set exists.
    if (!d->queryEnabled)
        return 0;
    const optionBlock* opts = sess->sessGetOptions(sess);
    const char* own = opts != nullptr ? opts->machineName : "";
    bool given = node != nullptr && node[0] != '\0';
    // For a node whose own name is A: null, "" and "A" query the own set, and "B" fills the other
    // slot. Only the explicit "A" also drops another node's set; null and "" leave it in place.
    bool other = given && std::strcmp(node, own) != 0;
    const char* target = other ? node : own;
    if (given && !other)
        destroySet(&d->other);
    PolicySet** slot = other ? &d->other : &d->own;
    // Must run before destroySet, while the own set still exists. A query for another node skips
    // it, because the option block refers to classes of the own set only.
    if (!other)
        forgetOwnClasses(d);
    // The old set goes before the new one is asked for, so after a failed query the slot is empty,
    // not filled with the earlier policy.
    destroySet(slot);

    int pool = mpCreate(PSQ_POOL_KB);
    if (pool < 0) {
        trNlsLogPrintf(TR_POS, TR_POLICY, MSG_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    // The set itself is the first allocation of its pool, so one mpDestroy releases the set, its
    // classes, groups and texts together.
    auto* set = static_cast<PolicySet*>(poolZeroed(pool, sizeof(PolicySet)));
    if (set == nullptr) {
        mpDestroy(pool);
        return RC_NO_MEMORY;
    }
    set->pool = pool;
    set->longestName = PSQ_MIN_NAME_LEN;

    int rc = 0;
    if (exchange) {
        const u8* data = nullptr;
        u16 len = 0;
        rc = cuPSQry(sess, target);
        if (rc == 0)
            rc = cuGetPSQryResp(sess, &data, &len);
        // The items still lie in the session's verb buffer. parseSet has to copy what it keeps,
        // and must finish before the session uses that buffer for another verb.
        items = data;
        length = len;
    }
    if (rc == 0)
        rc = parseSet(sess, set, items, length);
    // Catches a reply that is well formed but names no default class, names one that is not among
    // its classes, or carries no items at all. From here on defaultMC can be used without a null
    // check.
    if (rc == 0 && set->defaultMC == nullptr)
        rc = PSQ_RC_NO_DEFAULT_CLASS;
    if (rc != 0) {
        mpDestroy(pool);
        return rc;
    }
    *slot = set;
    trNlsTracePoint(TR_POS, TR_POLICY, MSG_SET_RECEIVED, target);
    DumpPS(set);
    if (other)
        return 0;
    // The set is already in its slot at this point, because resolveOptions finds classes through
    // psqGetMC, which reads the slot. An error from here reports an unusable option; the set stays
    // installed.
    return resolveOptions(policy, sess, set);
}

} // namespace

// ---- Creation ----

PolicyObject* new_PolicyObject(optionBlock* options)
{
    auto* policy = static_cast<PolicyObject*>(BVT_CALLOC(1, sizeof(PolicyObject)));
    if (policy == nullptr)
        return nullptr;
    auto* d = static_cast<PolicyPrivData*>(BVT_CALLOC(1, sizeof(PolicyPrivData)));
    if (d == nullptr) {
        BVT_FREE(policy);
        return nullptr;
    }
    // The function pointers and priv must both be in place before psqPolicyObjectUpdate, which is
    // called through the table and whose setters write to priv.
    polPtrsInit(policy);
    policy->priv = d;
    d->queryEnabled = 1;
    policy->psqPolicyObjectUpdate(policy, options);
    return policy;
}

void delete_PolicyObject(PolicyObject* policy)
{
    if (policy == nullptr)
        return;
    if (policy->priv != nullptr) {
        destroySet(&policy->priv->own);
        destroySet(&policy->priv->other);
        BVT_FREE(policy->priv);
    }
    BVT_FREE(policy);
}

void polPtrsInit(PolicyObject* p)
{
    p->psqSendQuery = psqSendQuery;
    p->psqEnableQuery = psqEnableQuery;
    p->psqDisableQuery = psqDisableQuery;
    p->psqGetMC = psqGetMC;
    p->psqGetMC_N = psqGetMC_N;
    p->psqGetMCName = psqGetMCName;
    p->psqGetPolHdr = psqGetPolHdr;
    p->psqGetMCList = psqGetMCList;
    p->psqSetOverRideMC = psqSetOverRideMC;
    p->psqGetOverRideMC = psqGetOverRideMC;
    p->psqSetOptInclExcl = psqSetOptInclExcl;
    p->psqGetOptInclExcl = psqGetOptInclExcl;
    p->psqSetOptDirExcl = psqSetOptDirExcl;
    p->psqGetOptDirExcl = psqGetOptDirExcl;
    p->psqPolicyObjectUpdate = psqPolicyObjectUpdate;
}

// ---- The query ----

int psqSendQuery(PolicyObject* policy, SessionObject* sess, const char* node)
{
    return runQuery(policy, sess, node, true, nullptr, 0);
}

// Takes an item stream that is already at hand in place of PSQry and its reply. The slots, the
// parsing and the option handling are the same, and the session is still needed for its options,
// code set and function map.
int psqSendQueryFromItems(PolicyObject* policy, SessionObject* sess, const char* node, const u8* items, u32 length)
{
    return runQuery(policy, sess, node, false, items, length);
}

void psqEnableQuery(PolicyObject* policy) { policy->priv->queryEnabled = 1; }
// A flag, not a counter: one psqEnableQuery undoes any number of calls. Sets already received stay
// and can still be looked up.
void psqDisableQuery(PolicyObject* policy) { policy->priv->queryEnabled = 0; }

// ---- Lookups ----

PolicySet* psqGetPolHdr(PolicyObject* policy, u32 other)
{
    PolicyPrivData* d = policy->priv;
    // Asking for the other node's set without having one gives the own set. A caller that must
    // tell them apart cannot do so by testing for null, which means that there is no own set
    // either.
    if (other != 0 && d->other != nullptr)
        return d->other;
    return d->own;
}

// Looks a class up by exact, case-sensitive name. A null or empty name and PSQ_DEFAULT_NAME give
// the default copy, which carries the default id; the default class's real name gives the list
// entry with its own id. Null means that there is no set or no such class.
MgmtClass* psqGetMC(PolicyObject* policy, const char* name, u32 other)
{
    PolicySet* set = psqGetPolHdr(policy, other);
    if (set == nullptr)
        return nullptr;
    if (name == nullptr || name[0] == '\0' || std::strcmp(name, PSQ_DEFAULT_NAME) == 0)
        return set->defaultMC;
    for (MgmtClass* mc = set->classes; mc != nullptr; mc = mc->next)
        if (mc->name != nullptr && std::strcmp(mc->name, name) == 0)
            return mc;
    return nullptr;
}

MgmtClass* psqGetMC_N(PolicyObject* policy, u32 id, u32 other)
{
    PolicySet* set = psqGetPolHdr(policy, other);
    if (set == nullptr)
        return nullptr;
    // Tested before the list, so the default id gives the default copy even if a listed class has
    // the same id.
    if (id == set->defaultId)
        return set->defaultMC;
    if (id == set->graceId)
        return set->graceMC;
    for (MgmtClass* mc = set->classes; mc != nullptr; mc = mc->next)
        if (mc->id == id)
            return mc;
    // An id that the set does not know gives the unknown class, so null is returned only when
    // there is no set. Compare with psqGetMC, which returns null for an unknown name.
    return set->unknownMC;
}

const char* psqGetMCName(PolicyObject* policy, u32 id, u32 other)
{
    PolicySet* set = psqGetPolHdr(policy, other);
    // Answers from the constant without going through the class. With a set present, other ids end
    // in a class name or, for an id the set does not know, in the unknown class's name.
    if (set != nullptr && id == set->graceId)
        return PSQ_GRACE_NAME;
    MgmtClass* mc = psqGetMC_N(policy, id, other);
    return mc != nullptr ? mc->name : nullptr;
}

namespace {
// Orders by the current locale's collation, while psqGetMC compares bytes. The sorted list suits
// display, but a binary search of it with strcmp could miss names.
bool MCCmp(const char* a, const char* b) { return std::strcoll(a, b) < 0; }
} // namespace

// Returns a newly allocated, null-terminated array whose strings still belong to the set's pool:
// the names become invalid with the next query that replaces the set. Without a set the array
// holds just the terminator; null means that memory ran out.
char** psqGetMCList(PolicyObject* policy, u32 other)
{
    PolicySet* set = psqGetPolHdr(policy, other);
    size_t count = 0;
    if (set != nullptr)
        for (const MgmtClass* mc = set->classes; mc != nullptr; mc = mc->next)
            ++count;
    auto** list = static_cast<char**>(BVT_CALLOC(count + 1, sizeof(char*)));
    if (list == nullptr)
        return nullptr;
    size_t n = 0;
    if (set != nullptr)
        for (MgmtClass* mc = set->classes; mc != nullptr; mc = mc->next)
            if (mc->name != nullptr)
                list[n++] = mc->name;
    std::sort(list, list + n, MCCmp);
    return list;
}

// ---- The option-block references ----

void psqSetOverRideMC(PolicyObject* policy, u8 kind, optMCOverride* record)
{
    PolicyPrivData* d = policy->priv;
    switch (kind) {
    case PSQ_KIND_ARCHMC: d->archMC = record; break;
    case PSQ_KIND_DIRMC: d->dirMC = record; break;
    case PSQ_KIND_DIRARCHMC: d->dirArchMC = record; break;
    default: break;
    }
}

optMCOverride* psqGetOverRideMC(PolicyObject* policy, u8 kind)
{
    PolicyPrivData* d = policy->priv;
    switch (kind) {
    case PSQ_KIND_ARCHMC: return d->archMC;
    case PSQ_KIND_DIRMC: return d->dirMC;
    case PSQ_KIND_DIRARCHMC: return d->dirArchMC;
    default: return nullptr;
    }
}

// Stores the address of the list's head pointer, so that block must live as long as the policy
// object refers to it. An unknown kind is ignored.
void psqSetOptInclExcl(PolicyObject* policy, u8 kind, OptInclExcl** head)
{
    PolicyPrivData* d = policy->priv;
    if (kind == OPT_LIST_INCLEXCL)
        d->inclExcl = head;
    else if (kind == OPT_LIST_DFS_INCLEXCL)
        d->dfsInclExcl = head;
}

OptInclExcl* psqGetOptInclExcl(PolicyObject* policy, u8 kind)
{
    PolicyPrivData* d = policy->priv;
    OptInclExcl** head = kind == OPT_LIST_INCLEXCL       ? d->inclExcl
                         : kind == OPT_LIST_DFS_INCLEXCL ? d->dfsInclExcl
                                                         : nullptr;
    return head != nullptr ? *head : nullptr;
}

void psqSetOptDirExcl(PolicyObject* policy, u8 kind, OptDirExcl** head)
{
    PolicyPrivData* d = policy->priv;
    switch (kind) {
    case OPT_LIST_DIREXCL: d->dirExcl = head; break;
    case OPT_LIST_FSEXCL: d->fsExcl = head; break;
    case OPT_LIST_DFS_DIREXCL: d->dfsDirExcl = head; break;
    default: break;
    }
}

OptDirExcl* psqGetOptDirExcl(PolicyObject* policy, u8 kind)
{
    PolicyPrivData* d = policy->priv;
    OptDirExcl** head = nullptr;
    switch (kind) {
    case OPT_LIST_DIREXCL: head = d->dirExcl; break;
    case OPT_LIST_FSEXCL: head = d->fsExcl; break;
    case OPT_LIST_DFS_DIREXCL: head = d->dfsDirExcl; break;
    default: break;
    }
    return head != nullptr ? *head : nullptr;
}

// Points the policy object at another option block, or at none: with a null block all eight
// references become null, and the getters then return null. It copies no option and resolves no
// class; the mcP and mc fields are filled by the next query of the own node.
void psqPolicyObjectUpdate(PolicyObject* policy, optionBlock* b)
{
    policy->psqSetOptInclExcl(policy, OPT_LIST_INCLEXCL, b != nullptr ? &b->fileInExList : nullptr);
    policy->psqSetOptDirExcl(policy, OPT_LIST_DIREXCL, b != nullptr ? &b->dirExList : nullptr);
    policy->psqSetOptDirExcl(policy, OPT_LIST_FSEXCL, b != nullptr ? &b->fsExList : nullptr);
    policy->psqSetOptInclExcl(policy, OPT_LIST_DFS_INCLEXCL, b != nullptr ? &b->dfsFileInExList : nullptr);
    policy->psqSetOptDirExcl(policy, OPT_LIST_DFS_DIREXCL, b != nullptr ? &b->dfsDirExList : nullptr);
    policy->psqSetOverRideMC(policy, PSQ_KIND_ARCHMC, b != nullptr ? &b->archMC : nullptr);
    policy->psqSetOverRideMC(policy, PSQ_KIND_DIRMC, b != nullptr ? &b->dirMC : nullptr);
    policy->psqSetOverRideMC(policy, PSQ_KIND_DIRARCHMC, b != nullptr ? &b->dirArchMC : nullptr);
}

// ---- The verbs ----

int cuPSQry(SessionObject* sess, const char* node)
{
    const char* name = node != nullptr ? node : "";
    size_t n = std::strlen(name);
    // Checked before cuBeginTxn, so a name that is too long leaves no transaction open on the
    // server.
    if (n > PSQ_NODE_NAME_MAX) {
        trLogPrintf(TR_POS, TR_SESSION, "cuPSQry(): a node name of %zu bytes is longer than %zu; nothing is sent.\n",
                    n, PSQ_NODE_NAME_MAX);
        return RC_TEXT_TOO_LONG;
    }
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_PSQRY, name);
    int rc = cuBeginTxn(sess);
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_BEGINTXN_FAILED, rc);
        return rc;
    }
    VerbWriter w{};
    vwOpen(&w, sess->sessGetBufferP(sess), sessGetVerbBufferSize(sess), PSQ_VERB_FIXED_LEN);
    vwAddText(&w, sess, PSQ_VERB_FIELD, name, CU_TEXT_NODE, 0);
    if ((rc = vwFinish(&w, VB_PSQRY, nullptr)) != 0)
        return rc;
    // A return of 0 means only that the verb was sent. The reply has to be read with
    // cuGetPSQryResp before the session is used for anything else.
    rc = sess->sessSendVerb(sess, w.verb);
    if (rc != 0)
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_PSQRY_SEND_FAILED, rc);
    return rc;
}

// Reads up to the EndTxn: at most one PSQryResp, then the server's vote. On success *data points
// into the session's verb buffer and is valid only until that buffer is used again; on failure it
// stays null. An EndTxn without a PSQryResp succeeds with null and length 0, which runQuery then
// refuses for want of a default class.
int cuGetPSQryResp(SessionObject* sess, const u8** data, u16* length)
{
    *data = nullptr;
    *length = 0;
    u8* buf = sess->sessGetBufferP(sess);
    u32 bufSize = sessGetVerbBufferSize(sess);
    const u8* items = nullptr;
    u16 itemsLen = 0;
    bool seen = false;
    for (;;) {
        int rc = sess->sessRecvVerb(sess, buf);
        if (rc != 0) {
            trNlsLogPrintf(TR_POS, TR_SESSION, MSG_RECEIVE_FAILED, rc);
            return rc;
        }
        VerbReader head{};
        // Opened with the bare header length first, because the verb's type must be known before
        // its fixed part can be demanded.
        if (vrOpen(&head, buf, bufSize, vrHeaderLen(buf)) != 0)
            return cuMalformedVerb("cuGetPSQryResp", &head);
        u32 code = head.type;

        if (code == VB_PSQRYRESP) {
            // A flag is needed because items stays null after an empty reply; testing items would
            // let a second PSQryResp through.
            if (seen) {
                trNlsLogPrintf(TR_POS, TR_SESSION, MSG_SECOND_RESPONSE);
                drainAfter(sess, code);
                return RC_PROTOCOL_ERROR;
            }
            VerbReader r{};
            const u8* field = nullptr;
            u16 fieldLen = 0;
            // PSQ_VERB_FIXED_LEN includes a header of VB_HDR_LEN bytes. Taking that off and adding
            // the actual header length gives the right minimum for a verb with a longer header
            // too.
            if (vrOpen(&r, buf, bufSize, head.headerLen + PSQ_VERB_FIXED_LEN - VB_HDR_LEN) != 0 ||
                vrGetVarField(&r, &field, &fieldLen) != 0) {
                cuMalformedVerb("cuGetPSQryResp", &r);
                drainAfter(sess, code);
                return RC_PROTOCOL_ERROR;
            }
            seen = true;
            items = fieldLen > 0 ? field : nullptr;
            itemsLen = fieldLen;
            continue;
        }

        if (code == VB_ENDTXN) {
            u8 vote = 0, reason = 0;
            if (cuReadEndTxn(buf, bufSize, &vote, &reason) != 0) {
                trLogPrintf(TR_POS, TR_SESSION, "cuGetPSQryResp(): malformed EndTxn from the server.\n");
                return RC_PROTOCOL_ERROR;
            }
            // The EndTxn lands in the same buffer: one long enough to reach
            // the items would have overwritten them.
            if (items != nullptr && head.length > (u32)(items - buf)) {
                trLogPrintf(TR_POS, TR_SESSION, "cuGetPSQryResp(): an EndTxn of %u bytes overwrote the reply.\n",
                            head.length);
                return RC_PROTOCOL_ERROR;
            }
            if (vote == CU_VOTE_ABORT) {
                trNlsLogPrintf(TR_POS, TR_SESSION, MSG_QUERY_ABORTED, (unsigned)reason);
                if (reason == PSQ_REASON_NO_POLICY)
                    return PSQ_RC_NO_POLICY;
                // A server reason is returned as the rc itself. Reason 0 must be replaced, or the
                // aborted query would look like a success to the caller.
                return reason != 0 ? reason : RC_PROTOCOL_ERROR;
            }
            trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_RESPONSE_READ, (unsigned)itemsLen);
            *data = items;
            *length = itemsLen;
            return 0;
        }

        // Nothing but PSQryResp and EndTxn is accepted in this exchange. A Confirm also ends here:
        // drainAfter answers it with stop and reads the stream to its end, and the query fails.
        cuUnexpectedVerb(buf, MSG_UNEXPECTED_VERB);
        drainAfter(sess, code);
        return RC_PROTOCOL_ERROR;
    }
}
