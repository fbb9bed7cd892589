// The stand-in's archive and backup object verbs, the data verbs that carry
// an inserted object's data, and the queries over its SQLite object store.
// The layouts are the stand-in's own reading of the protocol (offsets from
// the first header byte).
#include "testserver/svobj.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include "testserver/standin.h"
#include "testserver/svclock.h"
#include "testserver/svfs.h"
#include "testserver/svhandlers.h"
#include "testserver/svtxn.h"

namespace standin {

namespace {

// Client verbs.
constexpr u32 VB_DATA = 7;
constexpr u32 VB_CONFIRM = 9;
constexpr u32 VB_ARCHDESCQRY = 69;
constexpr u32 VB_ARCHQRY = 70;
constexpr u32 VB_BACKQRY = 71;
constexpr u32 VB_BACKACTIVEQRY = 96;
constexpr u32 VB_ARCHDEL = 136;
constexpr u32 VB_ARCHINS = 137;
constexpr u32 VB_ARCHUPD = 138;
constexpr u32 VB_BACKDEL = 140;
constexpr u32 VB_BACKINS = 141;
constexpr u32 VB_BACKREBIND = 144;
constexpr u32 VB_BACKUPD = 145;
constexpr u32 VB_BACKRENAME = 150;
// Server replies.
constexpr u32 VB_ARCHQRYRESP = 13;
constexpr u32 VB_BACKQRYRESP = 14;
constexpr u32 VB_ARCHDESCQRYRESP = 15;
constexpr u32 VB_BACKACTIVEQRYRESP = 97;
constexpr u32 VB_BACKQRYRESPENH2 = 89;
constexpr u32 VB_ARCHQRYRESPENH2 = 195;
// The first three words of the restore-order key the enhanced replies carry
// (the store keeps the last two).
constexpr u32 KEY_HEAD[3] = {0x0A0A0A0A, 0x0B0B0B0B, 0x0C0C0C0C};
// Update flags: 1 owner, 2 object information, 4 description (archives).
constexpr u16 UPD_OWNER = 1, UPD_OBJINFO = 2, UPD_DESCR = 4;
constexpr u8 ACCESS_ARCHIVE = 10, ACCESS_BACKUP = 11;

// Object types.
constexpr u8 CU_TYPE_FILE = 1, CU_TYPE_DIR = 2;
// The name block of the object verbs; the queries carry it 4 bytes later.
constexpr size_t FSID = 4, TYPE = 8, HL = 9, LL = 13;
constexpr size_t QRY = 4;
constexpr u8 TYPE_ANY = 255;
constexpr u8 STATE_ACTIVE = 1, STATE_INACTIVE = 2;
constexpr u8 REASON_NO_MATCH = 2;
constexpr u8 REASON_STORE_FAILED = 1; // the store could not commit
constexpr u8 REASON_NO_ACTIVE = SV_REASON_NO_ACTIVE_VERSION;
constexpr u8 REASON_NO_CLASS = SV_REASON_NO_SUCH_CLASS;
constexpr u8 MEDIA_FIXED = 0x10;
constexpr size_t FIELD_MAX = 0xFFFF;
// The data of the object being received is gathered up to this many bytes,
// then appended as one chunk, so the stand-in's own buffer stays small.
constexpr size_t DATA_FLUSH_BYTES = SV_CHUNK_BYTES;

std::mutex g_storesMutex;
std::map<const StandIn*, std::shared_ptr<SvStore>> g_stores;

// Updates need an open transaction.
bool inTxn(TxnScript& txn, Session& s, const Verb& v, HandlerResult& out)
{
    if (!txn.open(s.id())) {
        out = s.reject(v, "update outside a transaction");
        return false;
    }
    return true;
}

// A pair (0, 0): the field was not given.
bool given(VerbReader& r, size_t pairOff)
{
    u16 off = 0, len = 0;
    return r.u16At(pairOff, off) && r.u16At(pairOff + 2, len) && (off != 0 || len != 0);
}

struct Names {
    u32 fsID = 0;
    u8 type = 0;
    std::string hl, ll;
};

bool readNames(VerbReader& r, size_t base, Names& n)
{
    return r.u32At(base + FSID, n.fsID) && r.u8At(base + TYPE, n.type) && r.varText(base + HL, FIELD_MAX, n.hl) &&
           r.varText(base + LL, FIELD_MAX, n.ll);
}

constexpr char DELIMITER = '/';

// The rules of an object's names: a file-space number (never 0), an object
// type of the table (file or directory; any only in queries), and for those
// types the delimiter between the parts at the end of the high-level field
// (the low-level field starts behind it).
bool checkNames(VerbReader& r, const Names& n, bool query)
{
    if (n.fsID == 0)
        return r.refuse("file-space number 0");
    if (n.type != CU_TYPE_FILE && n.type != CU_TYPE_DIR && !(query && n.type == TYPE_ANY))
        return r.refuse("object type " + std::to_string(n.type));
    if (n.hl.empty() || n.hl.back() != DELIMITER || (!n.ll.empty() && n.ll.front() == DELIMITER))
        return r.refuse("the delimiter does not end the high-level name ('" + n.hl + "' + '" + n.ll + "')");
    return true;
}

// The head of an object's attribute record (NetAttrib) as the stand-in
// reads it: version 6 in bytes 0 and 1 (a file client's record), or version
// 5 with format 12, file-system kind 0xFF and 2 in bytes 5 to 7 (an
// application's object through the programming interface); the platform
// part at offset 20 (byte 2) with its length in bytes 3-4 inside the
// record, byte 19 zero.
constexpr u8 ATTR_VERSION = 6;
constexpr u8 ATTR_VERSION_API = 5;
constexpr u8 ATTR_API_FORMAT = 12;
constexpr u8 ATTR_API_FS_KIND = 0xFF;
constexpr u8 ATTR_API_MARK = 2;
constexpr size_t ATTR_HEAD_LEN = 20;
constexpr size_t ATTR_RESERVED = 19;

bool checkAttributes(VerbReader& r, const std::vector<u8>& rec)
{
    if (rec.size() < ATTR_HEAD_LEN)
        return r.refuse("attribute record of " + std::to_string(rec.size()) + " bytes, shorter than its head");
    const bool fileRecord = rec[0] == ATTR_VERSION && rec[1] == ATTR_VERSION;
    const bool apiRecord = rec[0] == ATTR_VERSION_API && rec[1] == ATTR_VERSION_API && rec[5] == ATTR_API_FORMAT &&
                           rec[6] == ATTR_API_FS_KIND && rec[7] == ATTR_API_MARK;
    if (!fileRecord && !apiRecord)
        return r.refuse("attribute record version " + std::to_string(rec[0]) + "." + std::to_string(rec[1]));
    size_t platformLen = (size_t)rec[3] << 8 | rec[4];
    if (rec[2] != ATTR_HEAD_LEN || ATTR_HEAD_LEN + platformLen > rec.size() || rec[ATTR_RESERVED] != 0)
        return r.refuse("attribute record head: platform part at " + std::to_string(rec[2]) + ", " +
                        std::to_string(platformLen) + " bytes, reserved byte " + std::to_string(rec[ATTR_RESERVED]));
    return true;
}

// A pattern field carries its wildcards encoded (0x18, 0x19), never as the
// characters themselves.
bool encodedPattern(VerbReader& r, const std::string& text, const char* field)
{
    if (hasWildcardChar(text))
        return r.refuse(std::string(field) + " pattern '" + text + "' holds a wildcard character unencoded");
    return true;
}

// Node names travel upper-cased, in the server's code set.
bool upperNode(VerbReader& r, const Session& s, const std::string& node)
{
    if (hasLowerCase(node, s.ebcdic()))
        return r.refuse("node name '" + node + "' is not upper-case");
    return true;
}

std::string describe(const Names& n)
{
    return "fs " + std::to_string(n.fsID) + " type " + std::to_string(n.type) + " '" + n.hl + "' + '" + n.ll + "'";
}

// ---- Updates ----

// The SQLite transaction of the server transaction open on this connection.
// Each connection has a thread of its own, so a connection that ends with
// its transaction open rolls it back when its thread ends.
//
// The object the connection's data verbs append to is the one inserted
// last, for as long as nothing but data verbs and Confirm followed its
// insert verb: dataVerb is the number of the last verb that kept it open
// (Session::State::verbsIn), so any other verb in between ends it.
// A name whose versions the transaction changed; their limits are applied
// at its commit.
struct Touched {
    u32 fsID;
    u8 type;
    std::string hl, ll;
};

struct Pending {
    std::shared_ptr<SvStore> store;
    std::unique_ptr<SvTxn> txn;
    u8 refusal = 0;           // not 0: the transaction is answered with an abort of this reason
    u64 discardVerb = 0;      // a refused insert: its data verbs are read and dropped
    std::vector<Touched> touched;
    u64 dataId = 0;           // 0: no object takes data
    u64 dataVerb = 0;
    std::vector<u8> dataBuf;  // its data not yet written to the store
    u64 dataBytes = 0;        // all its data so far
    u64 dataVerbs = 0;
};
thread_local Pending t_pending;

void dropPending()
{
    t_pending.txn.reset(); // rolls back while its store is surely alive
    t_pending = Pending{};
}

// Writes the buffered data of the object taking data into its row.
bool flushData()
{
    if (t_pending.dataBuf.empty())
        return true;
    bool ok = t_pending.txn->appendData(t_pending.dataId, t_pending.dataBuf.data(), t_pending.dataBuf.size());
    t_pending.dataBuf.clear();
    return ok;
}

// Ends the object taking data, its data written to the store. False (the
// transaction's error() tells why) when the store failed; the caller rolls
// back.
bool endData(Session& s)
{
    if (t_pending.dataId == 0)
        return true;
    bool ok = flushData();
    if (t_pending.dataVerbs != 0)
        s.note("object " + std::to_string(t_pending.dataId) + ": " + std::to_string(t_pending.dataBytes) +
               " data bytes in " + std::to_string(t_pending.dataVerbs) + " data verbs");
    t_pending.dataId = 0;
    t_pending.dataVerb = 0;
    t_pending.dataBytes = 0;
    t_pending.dataVerbs = 0;
    return ok;
}

// True while the verb being answered directly follows the insert verb or a
// verb that kept its object taking data.
bool dataFollows(Session& s)
{
    return t_pending.txn && t_pending.dataId != 0 && s.state.verbsIn == t_pending.dataVerb + 1;
}

// The open transaction's SQLite transaction, begun with its first update;
// nullptr (the connection to be closed, out set) when none can be begun.
SvTxn* pendingTxn(const std::shared_ptr<SvStore>& store, Session& s, const Verb& v, HandlerResult& out)
{
    if (t_pending.txn && t_pending.store == store)
        return t_pending.txn.get();
    dropPending();
    std::unique_ptr<SvTxn> t = store->begin();
    if (!t) {
        out = s.reject(v, "the object store cannot begin a transaction: " + store->error());
        return nullptr;
    }
    t_pending.store = store;
    t_pending.txn = std::move(t);
    return t_pending.txn.get();
}

// A change SQLite failed: the transaction is rolled back and the connection
// ends, as a server ends it on an internal error.
HandlerResult storeFailed(SvTxn& t, Session& s, const Verb& v)
{
    std::string why = t.error();
    dropPending();
    return s.reject(v, "the object store failed: " + why);
}

// Every object verb first ends the object that took data; false
// (the connection to be closed, out set) when its data could not be stored.
bool dataEnded(Session& s, const Verb& v, HandlerResult& out)
{
    if (t_pending.dataId == 0)
        return true;
    if (endData(s))
        return true;
    out = storeFailed(*t_pending.txn, s, v);
    return false;
}

// The name of the management class of that id in the policy set of the node
// whose file space it is (the connection's node when no node has that file
// space); empty when the configuration names no such class.
std::string nodeOf(StandIn& server, u32 fsID)
{
    return fsScript(server).withStore([fsID](FsScript::Store& st) {
        for (const auto& [name, spaces] : st.fileSpaces)
            for (const SvFileSpace& fs : spaces)
                if (fs.fsID == fsID)
                    return name;
        return std::string();
    });
}

std::string className(StandIn& server, Session& s, u32 fsID, u32 id)
{
    std::string node = nodeOf(server, fsID);
    if (node.empty())
        node = s.state.node;
    if (const SvPolicySet* set = s.config().findPolicySet(node))
        for (const SvMgmtClass& mc : set->classes)
            if (mc.id == id)
                return mc.name;
    return std::string();
}

using StorePtr = std::shared_ptr<SvStore>;

// The policy set of the node whose file space it is (the connection's node
// when no node has it, or node when given).
const SvPolicySet* policyOf(StandIn& server, u32 fsID, const std::string& fallbackNode)
{
    std::string node = nodeOf(server, fsID);
    if (node.empty())
        node = fallbackNode;
    return server.config().findPolicySet(node);
}

const SvMgmtClass* classIn(const SvPolicySet* set, u32 id)
{
    if (set != nullptr)
        for (const SvMgmtClass& mc : set->classes)
            if (mc.id == id)
                return &mc;
    return nullptr;
}

// A node with a policy set takes only its classes and their copy groups.
bool classRefused(StandIn& server, Session& s, u32 fsID, u32 mgmtClass, const u32* copyGroup, bool archive)
{
    const SvPolicySet* set = policyOf(server, fsID, s.state.node);
    if (set == nullptr)
        return false;
    const SvMgmtClass* mc = classIn(set, mgmtClass);
    if (mc == nullptr)
        return true;
    if (copyGroup == nullptr)
        return false;
    return archive ? !mc->hasArchive || mc->archive.id != *copyGroup : !mc->hasBackup || mc->backup.id != *copyGroup;
}

// The change of an update verb found nothing to change: the transaction
// is refused.
void refuse(Session& s, u8 reason, const std::string& why)
{
    if (t_pending.refusal == 0)
        t_pending.refusal = reason;
    s.note("refused with reason " + std::to_string(reason) + ": " + why);
}

void touch(u32 fsID, u8 type, const std::string& hl, const std::string& ll)
{
    t_pending.touched.push_back(Touched{fsID, type, hl, ll});
}

HandlerResult onIns(StandIn& server, const StorePtr& store, TxnScript& txn, bool archive, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!inTxn(txn, s, v, bad) || !dataEnded(s, v, bad))
        return bad;
    // ArchIns: 47 bytes, description at 29, record at 33, size at 37, flag
    // at 46. BackIns: 43 bytes, record at 29, size at 33, flag at 42.
    VerbReader r(v, archive ? 47 : 43);
    Names n;
    StoredObject o;
    const size_t rec = archive ? 33 : 29, size = archive ? 37 : 33, flag = archive ? 46 : 42;
    if (!readNames(r, 0, n) || !r.u32At(17, o.copyGroup) || !r.u32At(21, o.mgmtClass) ||
        !r.varText(25, FIELD_MAX, o.owner) || (archive && !r.varText(29, FIELD_MAX, o.description)) ||
        !r.varBytes(rec, FIELD_MAX, o.objInfo) || !r.u64At(size, o.size) || !r.u8At(flag, o.flag) ||
        !(archive ? r.layout({HL, LL, 25, 29, rec}) : r.layout({HL, LL, 25, rec})) || !r.reserved(flag - 1, 1) ||
        !checkNames(r, n, false) || !checkAttributes(r, o.objInfo))
        return s.reject(v, r.error());
    if (o.copyGroup == 0 || o.mgmtClass == 0)
        return s.reject(v, "zero copy group or class");
    SvTxn* t = pendingTxn(store, s, v, bad);
    if (!t)
        return bad;
    u16 limit = s.config().maxTxnObjects;
    if (t->inserted() >= limit) {
        dropPending();
        return s.reject(v, "more than " + std::to_string(limit) + " objects in one transaction");
    }
    if (classRefused(server, s, n.fsID, o.mgmtClass, &o.copyGroup, archive)) {
        refuse(s, REASON_NO_CLASS,
               "class " + std::to_string(o.mgmtClass) + " group " + std::to_string(o.copyGroup) + " of " + describe(n));
        t_pending.dataId = 0;
        t_pending.discardVerb = s.state.verbsIn;
        return HandlerResult::Continue;
    }
    o.archive = archive;
    o.fsID = n.fsID;
    o.type = n.type;
    o.hl = n.hl;
    o.ll = n.ll;
    o.mgmtName = className(server, s, o.fsID, o.mgmtClass);
    u64 id = t->insert(o);
    if (id == 0)
        return storeFailed(*t, s, v);
    t_pending.dataId = id;
    t_pending.dataVerb = s.state.verbsIn;
    if (!archive)
        touch(o.fsID, o.type, o.hl, o.ll);
    s.note(std::string(archive ? "archived " : "backed up ") + describe(n) + " as " + std::to_string(id));
    return HandlerResult::Continue;
}

// Data and ExtendedData: the bytes behind the header belong to the object
// just inserted.
HandlerResult onData(Session& s, const Verb& v)
{
    if (t_pending.discardVerb != 0 && s.state.verbsIn == t_pending.discardVerb + 1) {
        t_pending.discardVerb = s.state.verbsIn;
        return HandlerResult::Continue;
    }
    if (!dataFollows(s))
        return s.reject(v, "a data verb without an object just inserted");
    const u8* p = v.bytes.data() + v.headerLen();
    size_t n = v.length() - v.headerLen();
    t_pending.dataBuf.insert(t_pending.dataBuf.end(), p, p + n);
    t_pending.dataBytes += n;
    ++t_pending.dataVerbs;
    t_pending.dataVerb = s.state.verbsIn;
    if (t_pending.dataBuf.size() >= DATA_FLUSH_BYTES && !flushData())
        return storeFailed(*t_pending.txn, s, v);
    return HandlerResult::Continue;
}

// Confirm over the transaction handlers' own (the same check and scripted
// reply): a client keeps its session alive with it while it sends an
// object's data, so the object goes on taking the data verbs behind it.
HandlerResult onConfirm(TxnScript& txn, Session& s, const Verb& v)
{
    if (v.extended || v.length() != VERB_HDR_LEN)
        return s.reject(v, "length " + std::to_string(v.length()) + " instead of " + std::to_string(VERB_HDR_LEN));
    if (dataFollows(s))
        t_pending.dataVerb = s.state.verbsIn;
    if (t_pending.discardVerb != 0 && s.state.verbsIn == t_pending.discardVerb + 1)
        t_pending.discardVerb = s.state.verbsIn;
    s.send(txn.confirmResp());
    return HandlerResult::Continue;
}

HandlerResult onArchUpd(const StorePtr& store, TxnScript& txn, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!inTxn(txn, s, v, bad) || !dataEnded(s, v, bad))
        return bad;
    VerbReader r(v, 26);
    u64 id = 0;
    u16 flags = 0;
    std::string owner, desc;
    std::vector<u8> info;
    bool hasOwner = given(r, 14), hasInfo = given(r, 18), hasDesc = given(r, 22);
    if (!r.u64At(4, id) || !r.u16At(12, flags) || !r.varText(14, FIELD_MAX, owner) ||
        !r.varBytes(18, FIELD_MAX, info) || !r.varText(22, FIELD_MAX, desc) || !r.layout({14, 18, 22}) ||
        (hasInfo && !checkAttributes(r, info)))
        return s.reject(v, r.error());
    if (flags == 0 || (flags & ~(UPD_OWNER | UPD_OBJINFO | UPD_DESCR)) != 0)
        return s.reject(v, "ArchUpd flags " + std::to_string(flags));
    hasOwner = hasOwner && (flags & UPD_OWNER);
    hasInfo = hasInfo && (flags & UPD_OBJINFO);
    hasDesc = hasDesc && (flags & UPD_DESCR);
    SvTxn* t = pendingTxn(store, s, v, bad);
    if (!t)
        return bad;
    int changed = 0;
    if (!t->updateArchive(id, hasOwner ? &owner : nullptr, hasInfo ? &info : nullptr, hasDesc ? &desc : nullptr,
                          changed))
        return storeFailed(*t, s, v);
    s.note("ArchUpd " + std::to_string(id) + " flags " + std::to_string(flags) +
           (changed ? "" : ": no such object"));
    return HandlerResult::Continue;
}

HandlerResult onBackUpd(const StorePtr& store, TxnScript& txn, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!inTxn(txn, s, v, bad) || !dataEnded(s, v, bad))
        return bad;
    VerbReader r(v, 31);
    Names n;
    u32 copyGroup = 0;
    u16 flags = 0;
    std::string owner;
    std::vector<u8> info;
    bool hasOwner = given(r, 23), hasInfo = given(r, 27);
    if (!readNames(r, 0, n) || !r.u32At(17, copyGroup) || !r.u16At(21, flags) || !r.varText(23, FIELD_MAX, owner) ||
        !r.varBytes(27, FIELD_MAX, info) || !r.layout({HL, LL, 23, 27}) || !checkNames(r, n, false) ||
        (hasInfo && !checkAttributes(r, info)))
        return s.reject(v, r.error());
    if (copyGroup == 0)
        return s.reject(v, "zero copy group");
    if (flags == 0 || (flags & ~(UPD_OWNER | UPD_OBJINFO)) != 0)
        return s.reject(v, "BackUpd flags " + std::to_string(flags));
    hasOwner = hasOwner && (flags & UPD_OWNER);
    hasInfo = hasInfo && (flags & UPD_OBJINFO);
    SvTxn* t = pendingTxn(store, s, v, bad);
    if (!t)
        return bad;
    int changed = 0;
    if (!t->updateBackup(n.fsID, n.type, n.hl, n.ll, hasOwner ? &owner : nullptr, hasInfo ? &info : nullptr,
                         changed))
        return storeFailed(*t, s, v);
    if (changed == 0)
        refuse(s, REASON_NO_ACTIVE, "BackUpd of " + describe(n) + " without an active version");
    s.note("BackUpd " + describe(n) + " flags " + std::to_string(flags));
    return HandlerResult::Continue;
}

HandlerResult onRebind(StandIn& server, const StorePtr& store, TxnScript& txn, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!inTxn(txn, s, v, bad) || !dataEnded(s, v, bad))
        return bad;
    VerbReader r(v, 25);
    Names n;
    u32 copyGroup = 0, mgmtClass = 0;
    if (!readNames(r, 0, n) || !r.u32At(17, copyGroup) || !r.u32At(21, mgmtClass) || !r.layout({HL, LL}) ||
        !checkNames(r, n, false))
        return s.reject(v, r.error());
    if (copyGroup == 0 || mgmtClass == 0)
        return s.reject(v, "zero copy group or class");
    SvTxn* t = pendingTxn(store, s, v, bad);
    if (!t)
        return bad;
    int changed = 0;
    if (classRefused(server, s, n.fsID, mgmtClass, nullptr, false)) {
        refuse(s, REASON_NO_CLASS, "BackRebind of " + describe(n) + " to class " + std::to_string(mgmtClass));
        return HandlerResult::Continue;
    }
    if (!t->rebind(n.fsID, n.type, n.hl, n.ll, mgmtClass, changed))
        return storeFailed(*t, s, v);
    if (changed == 0)
        refuse(s, REASON_NO_ACTIVE, "BackRebind of " + describe(n) + " without an active version");
    touch(n.fsID, n.type, n.hl, n.ll);
    s.note("BackRebind " + describe(n) + " to class " + std::to_string(mgmtClass));
    return HandlerResult::Continue;
}

HandlerResult onRename(const StorePtr& store, TxnScript& txn, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!inTxn(txn, s, v, bad) || !dataEnded(s, v, bad))
        return bad;
    VerbReader r(v, 25);
    Names n;
    std::string newHl, newLl;
    if (!readNames(r, 0, n) || !r.varText(17, FIELD_MAX, newHl) || !r.varText(21, FIELD_MAX, newLl) ||
        !r.layout({HL, LL, 17, 21}) || !checkNames(r, n, false) ||
        !checkNames(r, Names{n.fsID, n.type, newHl, newLl}, false))
        return s.reject(v, r.error());
    SvTxn* t = pendingTxn(store, s, v, bad);
    if (!t)
        return bad;
    int changed = 0;
    if (!t->rename(n.fsID, n.type, n.hl, n.ll, newHl, newLl, changed))
        return storeFailed(*t, s, v);
    s.note("BackRename " + describe(n) + " to '" + newHl + "' + '" + newLl + "'");
    return HandlerResult::Continue;
}

HandlerResult onBackDel(const StorePtr& store, TxnScript& txn, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!inTxn(txn, s, v, bad) || !dataEnded(s, v, bad))
        return bad;
    VerbReader r(v, 21);
    Names n;
    u32 copyGroup = 0;
    if (!readNames(r, 0, n) || !r.u32At(17, copyGroup) || !r.layout({HL, LL}) || !checkNames(r, n, false))
        return s.reject(v, r.error());
    if (copyGroup == 0)
        return s.reject(v, "zero copy group");
    SvTxn* t = pendingTxn(store, s, v, bad);
    if (!t)
        return bad;
    int changed = 0;
    if (!t->deactivate(n.fsID, n.type, n.hl, n.ll, changed))
        return storeFailed(*t, s, v);
    if (changed == 0)
        refuse(s, REASON_NO_ACTIVE, "BackDel of " + describe(n) + " without an active version");
    touch(n.fsID, n.type, n.hl, n.ll);
    s.note("BackDel " + describe(n));
    return HandlerResult::Continue;
}

HandlerResult onArchDel(const StorePtr& store, TxnScript& txn, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!inTxn(txn, s, v, bad) || !dataEnded(s, v, bad))
        return bad;
    if (v.extended || v.length() != 12)
        return s.reject(v, "ArchDel of " + std::to_string(v.length()) + " bytes");
    VerbReader r(v, 12);
    u64 id = 0;
    if (!r.u64At(4, id))
        return s.reject(v, r.error());
    SvTxn* t = pendingTxn(store, s, v, bad);
    if (!t)
        return bad;
    int changed = 0;
    if (!t->removeArchive(id, changed))
        return storeFailed(*t, s, v);
    s.note("ArchDel " + std::to_string(id) + (changed ? "" : ": no such object"));
    return HandlerResult::Continue;
}

// ---- Version limits and retention ----

struct BackupLimits {
    u16 exist = SV_NO_LIMIT;     // 4040: versions kept while the file exists
    u16 deleted = SV_NO_LIMIT;   // 4050: versions kept after it was deleted
    u16 extraDays = SV_NO_LIMIT; // 4060: days an inactive version is kept
    u16 onlyDays = SV_NO_LIMIT;  // 4070: days the last version of a deleted file is kept
};

BackupLimits limitsOf(StandIn& server, const std::string& node, const StoredObject& o)
{
    const SvMgmtClass* mc = classIn(policyOf(server, o.fsID, node), o.mgmtClass);
    if (mc == nullptr || !mc->hasBackup)
        return {};
    const auto& b = mc->backup.backupValues;
    return {b[0], b[1], b[2], b[3]};
}

bool past(u16 limitDays, const u8 since[SV_DATE_LEN], const SvDate& now)
{
    return limitDays != SV_NO_LIMIT && svDaysBetween(svDateFromBytes(since), now) >= (i64)limitDays;
}

// The ids of the versions of one name (v, by id) that its limits remove.
std::vector<u64> expiredVersions(StandIn& server, const std::string& node, const std::vector<StoredObject>& v,
                                 const SvDate& now)
{
    std::vector<u64> out;
    if (v.empty())
        return out;
    const StoredObject* active = nullptr;
    std::vector<const StoredObject*> inactive;
    for (const StoredObject& o : v) {
        if (o.active)
            active = &o;
        else
            inactive.push_back(&o);
    }
    // Newest first: the one deactivated last, then the one inserted last.
    std::sort(inactive.begin(), inactive.end(), [](const StoredObject* a, const StoredObject* b) {
        int c = std::memcmp(a->expDate, b->expDate, SV_DATE_LEN);
        return c != 0 ? c > 0 : a->id > b->id;
    });
    BackupLimits lim = limitsOf(server, node, active != nullptr ? *active : *inactive.front());
    const u32 keep = active != nullptr ? (lim.exist == SV_NO_LIMIT ? SV_NO_LIMIT : (lim.exist > 0 ? lim.exist - 1u : 0u))
                                       : lim.deleted;
    for (size_t i = 0; i < inactive.size(); ++i) {
        const u16 days = active == nullptr && i == 0 ? lim.onlyDays : lim.extraDays;
        if ((keep != SV_NO_LIMIT && i >= keep) || past(days, inactive[i]->expDate, now))
            out.push_back(inactive[i]->id);
    }
    return out;
}

// At a commit: the limits of every name the transaction changed.
bool applyLimits(StandIn& server, SvTxn& t, Session& s)
{
    const SvDate now = svClock(server).now();
    std::set<std::tuple<u32, u8, std::string, std::string>> done;
    for (const Touched& n : t_pending.touched) {
        if (!done.insert({n.fsID, n.type, n.hl, n.ll}).second)
            continue;
        for (u64 id : expiredVersions(server, s.state.node, t.versions(n.fsID, n.type, n.hl, n.ll), now)) {
            int changed = 0;
            if (!t.remove(id, changed))
                return false;
            s.note("version " + std::to_string(id) + " of '" + n.hl + "' + '" + n.ll + "' expired");
        }
    }
    return true;
}

// When the clock moves: every name's limits and every archive copy's
// retention (4080 days from its insert).
void expireAll(StandIn& server, SvStore& store)
{
    const SvDate now = svClock(server).now();
    std::map<std::tuple<u32, u8, std::string, std::string>, std::vector<StoredObject>> names;
    std::vector<u64> gone;
    for (StoredObject& o : store.objects(false)) {
        if (o.archive) {
            const SvMgmtClass* mc = classIn(policyOf(server, o.fsID, ""), o.mgmtClass);
            if (mc != nullptr && mc->hasArchive && past(mc->archive.v4080, o.insDate, now))
                gone.push_back(o.id);
            continue;
        }
        names[{o.fsID, o.type, o.hl, o.ll}].push_back(std::move(o));
    }
    for (const auto& [key, v] : names)
        for (u64 id : expiredVersions(server, "", v, now))
            gone.push_back(id);
    if (gone.empty())
        return;
    std::unique_ptr<SvTxn> t = store.begin();
    if (!t)
        return;
    for (u64 id : gone) {
        int changed = 0;
        if (!t->remove(id, changed))
            return;
    }
    t->commit();
}

// EndTxn over the transaction handlers' own: the same checks and scripted
// answer; a committing answer stores the last object's data and commits the
// SQLite transaction (a failure of either turns the answer into an abort
// with reason 1), any other answer rolls it back.
HandlerResult onEndTxn(StandIn& server, TxnScript& script, Session& s, const Verb& v)
{
    HandlerResult bad{};
    TxnScript::EndTxnAnswer a{};
    if (!takeEndTxn(script, s, v, a, bad))
        return bad;
    if (a.vote == ENDTXN_VOTE_COMMIT && t_pending.refusal != 0)
        a = {ENDTXN_VOTE_ABORT, t_pending.refusal};
    if (t_pending.txn) {
        if (a.vote == ENDTXN_VOTE_COMMIT && !endData(s)) {
            s.note("storing the object data failed: " + t_pending.txn->error());
            a = {ENDTXN_VOTE_ABORT, REASON_STORE_FAILED};
        } else if (a.vote == ENDTXN_VOTE_COMMIT && !applyLimits(server, *t_pending.txn, s)) {
            s.note("the version limits could not be applied: " + t_pending.txn->error());
            a = {ENDTXN_VOTE_ABORT, REASON_STORE_FAILED};
        } else if (a.vote == ENDTXN_VOTE_COMMIT && !t_pending.txn->commit()) {
            s.note("commit failed: " + t_pending.txn->error());
            a = {ENDTXN_VOTE_ABORT, REASON_STORE_FAILED};
        }
        s.note(a.vote == ENDTXN_VOTE_COMMIT ? "transaction committed" : "transaction rolled back");
    }
    dropPending();
    s.send(endTxnVerb(a.vote, a.reason));
    return HandlerResult::Continue;
}

// ---- Queries ----

// Sends the replies, then the EndTxn that ends the list (abort with reason
// 2 when nothing matched) and closes the query's transaction.
HandlerResult endList(TxnScript& txn, Session& s, const std::vector<std::vector<u8>>& replies)
{
    for (const auto& reply : replies)
        if (!s.send(reply))
            return HandlerResult::Close;
    txn.setOpen(s.id(), false);
    s.send(replies.empty() ? endTxnVerb(ENDTXN_VOTE_ABORT, REASON_NO_MATCH) : endTxnVerb(ENDTXN_VOTE_COMMIT, 0));
    return HandlerResult::Continue;
}

// A reply to BackQry or ArchQry. The enhanced forms carry the whole
// restore-order key at 37 (five words) and every field behind it 12 bytes
// later than the older forms, which carry the key's last two words.
std::vector<u8> objQryResp(const StoredObject& o, bool archive, bool enhanced)
{
    constexpr size_t SHIFT = 12;
    const size_t at = enhanced ? SHIFT : 0;
    const u32 code = archive ? (enhanced ? VB_ARCHQRYRESPENH2 : VB_ARCHQRYRESP)
                             : (enhanced ? VB_BACKQRYRESPENH2 : VB_BACKQRYRESP);
    const size_t fixed = archive ? (enhanced ? 97 : 69) : (enhanced ? 94 : 66);
    VerbBuilder b(code, fixed);
    b.u32At(4, o.fsID).u8At(8, o.type).var(9, o.hl).var(13, o.ll).u32At(17, o.copyGroup).u32At(21, o.mgmtClass);
    b.var(25, o.owner).u64At(29, o.id);
    if (enhanced)
        b.u32At(37, KEY_HEAD[0]).u32At(41, KEY_HEAD[1]).u32At(45, KEY_HEAD[2]);
    b.u64At(37 + at, o.restoreKey).u8At(45 + at, MEDIA_FIXED);
    if (archive) {
        b.bytesAt(46 + at, o.insDate, SV_DATE_LEN).bytesAt(53 + at, o.expDate, SV_DATE_LEN);
        b.var(60 + at, o.description).var(65 + at, o.objInfo.data(), o.objInfo.size());
    } else {
        b.u8At(46 + at, o.active ? STATE_ACTIVE : STATE_INACTIVE);
        b.bytesAt(47 + at, o.insDate, SV_DATE_LEN).bytesAt(54 + at, o.expDate, SV_DATE_LEN);
        b.var(62 + at, o.objInfo.data(), o.objInfo.size());
    }
    return b.finish();
}

std::vector<u8> backActiveQryResp(const StoredObject& o)
{
    return VerbBuilder(VB_BACKACTIVEQRYRESP, 36)
        .var(4, o.hl)
        .var(8, o.ll)
        .u32At(12, o.copyGroup)
        .u32At(16, o.mgmtClass)
        .var(20, o.owner)
        .bytesAt(24, o.insDate, SV_DATE_LEN)
        .var(32, o.objInfo.data(), o.objInfo.size())
        .finish();
}

bool readDate(VerbReader& r, size_t at, u8 out[SV_DATE_LEN])
{
    const u8* p = nullptr;
    if (!r.bytesAt(at, SV_DATE_LEN, p))
        return false;
    std::memcpy(out, p, SV_DATE_LEN);
    return true;
}

void patternOf(const Names& n, SvQuery& q)
{
    q.fsID = n.fsID;
    q.type = n.type;
    q.hl = n.hl;
    q.ll = n.ll;
}

// The checks every query shares: its own transaction, its variable fields
// laid out in order, the node upper-cased, the names of an object (any type
// allowed) and the patterns encoded.
bool checkQuery(VerbReader& r, TxnScript& txn, const Session& s, const std::string& node, const Names& pattern,
                const std::string& owner, std::initializer_list<size_t> pairs)
{
    if (!txn.open(s.id()))
        return r.refuse("a query without its BeginTxn");
    return r.layout(pairs) && upperNode(r, s, node) && checkNames(r, pattern, true) &&
           encodedPattern(r, pattern.hl, "high-level") && encodedPattern(r, pattern.ll, "low-level") &&
           encodedPattern(r, owner, "owner");
}

bool matches(const char* p, const char* t);

// A query for another node's objects (FROMNODE) sees only that node's
// objects that its access rules grant the connection's node and owner: a
// rule of the query's kind whose node and owner patterns match and whose
// file space (0: any) and name patterns cover the object.
bool granted(StandIn& server, Session& s, const std::string& queried, bool archive, const StoredObject& o)
{
    std::string node = queried;
    for (char& c : node)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The connection's node: the one it signed on as, or the file spaces'
    // default node; a connection of neither is not checked.
    std::string own = s.state.node.empty() ? fsScript(server).defaultNode() : s.state.node;
    for (char& c : own)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (node.empty() || own.empty() || node == own)
        return true;
    // Only that node's objects, and only those its rules grant this node
    // and the owner it signed on with.
    return nodeOf(server, o.fsID) == node &&
           fsScript(server).grants(node, own, s.state.owner, archive ? ACCESS_ARCHIVE : ACCESS_BACKUP, o.fsID, &o.hl,
                                   &o.ll);
}

HandlerResult onBackQry(StandIn& server, const StorePtr& store, TxnScript& txn, Session& s, const Verb& v)
{
    VerbReader r(v, 43);
    std::string node;
    Names pattern;
    SvQuery q;
    if (!r.varText(4, FIELD_MAX, node) || !readNames(r, QRY, pattern) || !r.varText(29, FIELD_MAX, q.owner) ||
        !r.u8At(33, q.state) || !readDate(r, 36, q.pointInTime) || !r.reserved(34, 1) ||
        !checkQuery(r, txn, s, node, pattern, q.owner, {4, QRY + HL, QRY + LL, 29}))
        return s.reject(v, r.error());
    patternOf(pattern, q);
    q.withData = false;
    std::vector<std::vector<u8>> replies;
    const bool enhanced = server.config().enhancedQueryReplies;
    for (const StoredObject& o : store->query(q))
        if (granted(server, s, node, false, o))
            replies.push_back(objQryResp(o, false, enhanced));
    s.note("BackQry node " + node + " " + describe(pattern) + ": " + std::to_string(replies.size()));
    return endList(txn, s, replies);
}

HandlerResult onBackActiveQry(const StorePtr& store, TxnScript& txn, Session& s, const Verb& v)
{
    if (v.extended || v.length() != 9)
        return s.reject(v, "BackActiveQry of " + std::to_string(v.length()) + " bytes");
    VerbReader r(v, 9);
    SvQuery q;
    if (!r.u32At(4, q.fsID) || !r.u8At(8, q.type))
        return s.reject(v, r.error());
    if (!txn.open(s.id()))
        return s.reject(v, "a query without its BeginTxn");
    if (q.fsID == 0 || (q.type != CU_TYPE_FILE && q.type != CU_TYPE_DIR && q.type != TYPE_ANY))
        return s.reject(v, "file space " + std::to_string(q.fsID) + ", object type " + std::to_string(q.type));
    q.byName = false;
    q.state = STATE_ACTIVE;
    q.withData = false;
    std::vector<std::vector<u8>> replies;
    for (const StoredObject& o : store->query(q))
        replies.push_back(backActiveQryResp(o));
    return endList(txn, s, replies);
}

HandlerResult onArchQry(StandIn& server, const StorePtr& store, TxnScript& txn, Session& s, const Verb& v)
{
    VerbReader r(v, 67);
    std::string node;
    Names pattern;
    SvQuery q;
    q.archive = true;
    if (!r.varText(4, FIELD_MAX, node) || !readNames(r, QRY, pattern) || !r.varText(29, FIELD_MAX, q.owner) ||
        !readDate(r, 34, q.insLow) || !readDate(r, 41, q.insHigh) || !readDate(r, 48, q.expLow) ||
        !readDate(r, 55, q.expHigh) || !r.varText(62, FIELD_MAX, q.description) ||
        !checkQuery(r, txn, s, node, pattern, q.owner, {4, QRY + HL, QRY + LL, 29, 62}) ||
        !encodedPattern(r, q.description, "description"))
        return s.reject(v, r.error());
    patternOf(pattern, q);
    q.withData = false;
    std::vector<std::vector<u8>> replies;
    const bool enhanced = server.config().enhancedQueryReplies;
    for (const StoredObject& o : store->query(q))
        if (granted(server, s, node, true, o))
            replies.push_back(objQryResp(o, true, enhanced));
    s.note("ArchQry node " + node + " " + describe(pattern) + ": " + std::to_string(replies.size()));
    return endList(txn, s, replies);
}

bool matches(const char* p, const char* t)
{
    if (*p == '\0')
        return *t == '\0';
    if ((u8)*p == 0x18)
        return matches(p + 1, t) || (*t != '\0' && matches(p, t + 1));
    if (*t == '\0')
        return false;
    return ((u8)*p == 0x19 || *p == *t) && matches(p + 1, t + 1);
}

bool matchOrEmpty(const std::string& pattern, const std::string& text)
{
    return pattern.empty() || matches(pattern.c_str(), text.c_str());
}

HandlerResult onArchDescQry(const StorePtr& store, TxnScript& txn, Session& s, const Verb& v)
{
    VerbReader r(v, 46);
    std::string node, desc, owner;
    if (!r.varText(4, FIELD_MAX, node) || !r.varText(8, FIELD_MAX, desc) || !r.varText(12, FIELD_MAX, owner) ||
        !r.layout({4, 8, 12}) || !r.reserved(30, 16) || !upperNode(r, s, node) ||
        !encodedPattern(r, desc, "description") || !encodedPattern(r, owner, "owner"))
        return s.reject(v, r.error());
    if (!txn.open(s.id()))
        return s.reject(v, "a query without its BeginTxn");
    std::map<std::string, StoredObject> found; // by description
    for (const StoredObject& o : store->objects(false))
        if (o.archive && matchOrEmpty(desc, o.description) && matchOrEmpty(owner, o.owner))
            found.emplace(o.description, o);
    std::vector<std::vector<u8>> replies;
    for (const auto& [d, o] : found)
        replies.push_back(VerbBuilder(VB_ARCHDESCQRYRESP, 44)
                              .var(4, d)
                              .var(8, o.owner)
                              .u32At(12, 0)
                              .var(16, "")
                              .bytesAt(20, o.insDate, SV_DATE_LEN)
                              .finish());
    return endList(txn, s, replies);
}

std::string dateText(const u8 d[SV_DATE_LEN])
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u-%u-%u %u:%u:%u", (unsigned)(d[0] << 8 | d[1]), d[2], d[3], d[4], d[5], d[6]);
    return buf;
}

// Summaries of the two queries for the log: the node, owner and the dates
// (none for a verb too short for its fixed part, which its handler refuses).
std::string archQrySummary(const Verb& v)
{
    if (v.length() < 67)
        return "";
    VerbReader r(v, 67);
    std::string node, owner, desc;
    u8 d[4][SV_DATE_LEN] = {};
    if (!r.varText(4, FIELD_MAX, node) || !r.varText(29, FIELD_MAX, owner) || !readDate(r, 34, d[0]) ||
        !readDate(r, 41, d[1]) || !readDate(r, 48, d[2]) || !readDate(r, 55, d[3]) ||
        !r.varText(62, FIELD_MAX, desc))
        return "unreadable: " + r.error();
    return "node " + node + " owner '" + owner + "' ins " + dateText(d[0]) + " .. " + dateText(d[1]) + " exp " +
           dateText(d[2]) + " .. " + dateText(d[3]) + " descr '" + desc + "'";
}

std::string backQrySummary(const Verb& v)
{
    if (v.length() < 43)
        return "";
    VerbReader r(v, 43);
    std::string node, owner;
    u8 state = 0, pit[SV_DATE_LEN] = {};
    if (!r.varText(4, FIELD_MAX, node) || !r.varText(29, FIELD_MAX, owner) || !r.u8At(33, state) ||
        !readDate(r, 36, pit))
        return "unreadable: " + r.error();
    return "node " + node + " owner '" + owner + "' state " + std::to_string(state) + " pit " + dateText(pit);
}

} // namespace

ObjStore& objStore(StandIn& server)
{
    std::lock_guard<std::mutex> lock(g_storesMutex);
    auto it = g_stores.find(&server);
    if (it == g_stores.end())
        throw std::logic_error("the stand-in has no object handlers");
    return *it->second;
}

// ---- Installer ----

void installObjHandlers(StandIn& server)
{
    auto store = std::make_shared<SvStore>(server.config().database);
    store->useClock(svClockShared(server));
    std::weak_ptr<SvStore> weak = store;
    StandIn* owner = &server;
    svClock(server).addListener([owner, weak] {
        if (std::shared_ptr<SvStore> st = weak.lock())
            expireAll(*owner, *st);
    });
    {
        std::lock_guard<std::mutex> lock(g_storesMutex);
        g_stores[&server] = store;
    }
    TxnScript* txn = &txnScript(server);
    auto bind = [store, txn](auto fn) {
        return [store, txn, fn](Session& s, const Verb& v) { return fn(store, *txn, s, v); };
    };
    StandIn* srv = &server;
    server.setHandler(VB_ARCHINS, bind([srv](const StorePtr& st, TxnScript& t, Session& s, const Verb& v) {
                          return onIns(*srv, st, t, true, s, v);
                      }));
    server.setHandler(VB_BACKINS, bind([srv](const StorePtr& st, TxnScript& t, Session& s, const Verb& v) {
                          return onIns(*srv, st, t, false, s, v);
                      }));
    server.setHandler(VB_ARCHUPD, bind(onArchUpd));
    server.setHandler(VB_BACKUPD, bind(onBackUpd));
    server.setHandler(VB_BACKREBIND, bind([srv](const StorePtr& st, TxnScript& t, Session& s, const Verb& v) {
                          return onRebind(*srv, st, t, s, v);
                      }));
    server.setHandler(VB_BACKRENAME, bind(onRename));
    server.setHandler(VB_BACKDEL, bind(onBackDel));
    server.setHandler(VB_ARCHDEL, bind(onArchDel));
    server.setHandler(VB_BACKQRY, bind([srv](const StorePtr& st, TxnScript& t, Session& s, const Verb& v) {
                          return onBackQry(*srv, st, t, s, v);
                      }),
                      backQrySummary);
    server.setHandler(VB_BACKACTIVEQRY, bind(onBackActiveQry));
    server.setHandler(VB_ARCHQRY, bind([srv](const StorePtr& st, TxnScript& t, Session& s, const Verb& v) {
                          return onArchQry(*srv, st, t, s, v);
                      }),
                      archQrySummary);
    server.setHandler(VB_ARCHDESCQRY, bind(onArchDescQry));
    server.setHandler(VB_ENDTXN, [srv, txn](Session& s, const Verb& v) { return onEndTxn(*srv, *txn, s, v); });
    server.setHandler(VB_CONFIRM, [txn](Session& s, const Verb& v) { return onConfirm(*txn, s, v); });
    server.setHandler(VB_DATA, onData);
    server.setHandler(VB_EXTENDED_DATA, onData);
}

} // namespace standin
