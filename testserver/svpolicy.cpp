// The stand-in's policy-set query: PSQry, inside the transaction the
// client's BeginTxn opened, is answered with the node's policy set from the
// configuration, encoded as the item stream of one PSQryResp, and a
// committing EndTxn that closes the transaction; a node without a set gets
// EndTxn abort reason 2. Also the items encoder the tests use to build
// replies of their own.
#include <stdexcept>
#include <string>

#include "testserver/standin.h"
#include "testserver/svhandlers.h"
#include "testserver/svtxn.h"

namespace standin {

namespace {

constexpr u32 VB_PSQRY = 160;
constexpr u32 VB_PSQRYRESP = 161;
// Both verbs: the header and one pair at offset 4.
constexpr size_t PSQ_FIXED_LEN = 8;
// PSQ_FIELD is where the offset and length pair of the one variable field sits, the node name in
// PSQry and the item stream in PSQryResp. With the pair in bytes 4 to 7, the variable area starts
// at byte 8, which is PSQ_FIXED_LEN.
constexpr size_t PSQ_FIELD = 4;
constexpr size_t SV_NODE_NAME_MAX = 64;
constexpr u8 REASON_NO_MATCH = 2;
constexpr size_t ITEM_HEAD_LEN = 4;
constexpr size_t ITEM_MAX_LEN = 0xFFFF;

// Item codes as the server writes them.
enum ItemCode : u16 {
    IT_DOMAIN = 2010,
    IT_SET_NAME = 2020,
    IT_ACTIVATED = 2030,
    IT_DEFAULT_NAME = 2040,
    IT_DEFAULT_ID = 2050,
    IT_GRACE_ID = 2060,
    IT_GRACE_2070 = 2070,
    IT_GRACE_2080 = 2080,
    IT_CLASS = 3000,
    IT_MC_NAME = 3010,
    IT_MC_ID = 3020,
    IT_MC_DESC = 3030,
    IT_MC_SPACEMGMT = 3040,
    IT_MC_3050 = 3050,
    IT_MC_3060 = 3060,
    IT_MC_3070 = 3070,
    IT_BACKUP_GROUP = 4000,
    IT_ARCHIVE_GROUP = 4001,
    IT_CG_NAME = 4010,
    IT_CG_ID = 4020,
    IT_CG_4030 = 4030,
    IT_CG_4040 = 4040,
    IT_CG_4080 = 4080,
    IT_CG_SERIAL = 4090,
    IT_CG_MODE = 4100,
    IT_CG_DEST = 4110,
};

class Items {
public:
    Items& raw(u16 code, const void* data, size_t n)
    {
        // The u16 length in front counts its own 4-byte head, so an item carries at most 65,531
        // payload bytes. One byte more would make 65,536, which wraps to 0 in the cast below.
        if (n + ITEM_HEAD_LEN > ITEM_MAX_LEN)
            throw std::logic_error("policy item too long");
        put16((u16)(n + ITEM_HEAD_LEN));
        put16(code);
        const u8* p = static_cast<const u8*>(data);
        bytes_.insert(bytes_.end(), p, p + n);
        return *this;
    }
    Items& text(u16 code, const std::string& t) { return raw(code, t.data(), t.size()); }
    Items& u8v(u16 code, u8 v) { return raw(code, &v, 1); }
    Items& u16v(u16 code, u16 v)
    {
        u8 b[2] = {(u8)(v >> 8), (u8)v};
        return raw(code, b, 2);
    }
    Items& u32v(u16 code, u32 v)
    {
        u8 b[4] = {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v};
        return raw(code, b, 4);
    }
    // The inner items become the payload of one outer item, copied as they are now, so inner must
    // be finished first. It must also be another object, because raw() grows bytes_ before it
    // copies the payload. The 65,531-byte limit applies to the inner items taken together.
    Items& nested(u16 code, const Items& inner) { return raw(code, inner.bytes_.data(), inner.bytes_.size()); }
    const std::vector<u8>& bytes() const { return bytes_; }

private:
    void put16(u16 v)
    {
        bytes_.push_back((u8)(v >> 8));
        bytes_.push_back((u8)v);
    }
    std::vector<u8> bytes_;
};

Items groupItems(const SvCopyGroup& g, bool backup)
{
    Items it;
    it.text(IT_CG_NAME, g.name).u32v(IT_CG_ID, g.id).u16v(IT_CG_4030, g.v4030);
    if (backup) {
        // The code follows from the index: values 0 to 3 go out as 4040, 4050, 4060 and 4070. An
        // index of 4 would give 4080, the code the archive branch uses for its own value.
        for (size_t i = 0; i < g.backupValues.size(); ++i)
            it.u16v((u16)(IT_CG_4040 + 10 * i), g.backupValues[i]);
    } else {
        it.u16v(IT_CG_4080, g.v4080);
    }
    it.u8v(IT_CG_SERIAL, g.serialization).u8v(IT_CG_MODE, g.mode).text(IT_CG_DEST, g.destination);
    return it;
}

HandlerResult onPSQry(TxnScript& txn, Session& s, const Verb& v)
{
    VerbReader r(v, PSQ_FIXED_LEN);
    std::string node;
    if (!r.varText(PSQ_FIELD, SV_NODE_NAME_MAX, node) || !r.layout({PSQ_FIELD}))
        return s.reject(v, "PSQry: " + r.error());
    if (hasLowerCase(node, s.ebcdic()))
        return s.reject(v, "node name '" + node + "' is not upper-case");
    // A rejected query leaves the open flag as it was. Past this check the flag is cleared once
    // for both outcomes, before an answer goes out, so a second PSQry needs a new BeginTxn.
    if (!txn.open(s.id()))
        return s.reject(v, "PSQry outside a transaction");
    // The server's EndTxn below ends the transaction.
    txn.setOpen(s.id(), false);
    const SvPolicySet* ps = s.config().findPolicySet(node);
    if (ps == nullptr) {
        s.note("PSQry: no policy set for node '" + node + "'");
        s.send(endTxnVerb(ENDTXN_VOTE_ABORT, REASON_NO_MATCH));
        return HandlerResult::Continue;
    }
    std::vector<u8> items = encodePolicyItems(*ps);
    if (!s.send(VerbBuilder(VB_PSQRYRESP, PSQ_FIXED_LEN).var(PSQ_FIELD, items.data(), items.size()).finish()))
        return HandlerResult::Close;
    s.send(endTxnVerb(ENDTXN_VOTE_COMMIT, 0));
    return HandlerResult::Continue;
}

std::string psqrySummary(const Verb& v)
{
    VerbReader r(v, PSQ_FIXED_LEN);
    std::string node;
    // The limit here is the verb size and not the 64 bytes onPSQry() accepts, so the summary can
    // still show an overlong name that the handler refuses.
    if (!r.varText(PSQ_FIELD, VERB_MAX_NORMAL_LEN, node))
        return "unreadable: " + r.error();
    return "node '" + node + "'";
}

std::string psqryRespSummary(const Verb& v)
{
    VerbReader r(v, PSQ_FIXED_LEN);
    const u8* data = nullptr;
    size_t n = 0;
    if (!r.var(PSQ_FIELD, data, n))
        return "unreadable: " + r.error();
    return "items " + std::to_string(n) + " bytes";
}

} // namespace

std::vector<u8> encodePolicyItems(const SvPolicySet& ps)
{
    Items it;
    it.text(IT_DOMAIN, ps.domain)
        .text(IT_SET_NAME, ps.setName)
        .raw(IT_ACTIVATED, ps.activated.data(), ps.activated.size())
        .text(IT_DEFAULT_NAME, ps.defaultClass)
        .u32v(IT_DEFAULT_ID, ps.defaultId)
        .u32v(IT_GRACE_ID, ps.graceId)
        .u16v(IT_GRACE_2070, ps.grace2070)
        .u16v(IT_GRACE_2080, ps.grace2080);
    // Classes keep their configured order. A class is built in a stream of its own because its
    // length stands in front of it and is known only once its groups are in.
    for (const SvMgmtClass& mc : ps.classes) {
        Items c;
        c.text(IT_MC_NAME, mc.name)
            .u32v(IT_MC_ID, mc.id)
            .text(IT_MC_DESC, mc.description)
            .u8v(IT_MC_SPACEMGMT, mc.spaceMgmt)
            .u16v(IT_MC_3050, mc.v3050)
            .u8v(IT_MC_3060, mc.flag3060);
        // This text is left out when empty, while the other texts go out as a bare 4-byte item
        // with length 4.
        if (!mc.text3070.empty())
            c.text(IT_MC_3070, mc.text3070);
        if (mc.hasBackup)
            c.nested(IT_BACKUP_GROUP, groupItems(mc.backup, true));
        if (mc.hasArchive)
            c.nested(IT_ARCHIVE_GROUP, groupItems(mc.archive, false));
        it.nested(IT_CLASS, c);
    }
    return it.bytes();
}

const SvPolicySet* StandInConfig::findPolicySet(std::string_view node) const
{
    // The comparison is exact, case included, and the first match in configured order wins. The
    // pointer refers into policySets, so it holds only while that container is unchanged.
    for (const SvPolicySet& ps : policySets)
        if (ps.node == node)
            return &ps;
    return nullptr;
}

void installPolicyHandlers(StandIn& server)
{
    // The handler keeps this pointer for later calls, so the transaction script has to outlive the
    // installed handler.
    TxnScript* txn = &txnScript(server);
    server.setHandler(
        VB_PSQRY, [txn](Session& s, const Verb& v) { return onPSQry(*txn, s, v); }, psqrySummary);
    server.setSummarizer(VB_PSQRYRESP, psqryRespSummary);
}

} // namespace standin
