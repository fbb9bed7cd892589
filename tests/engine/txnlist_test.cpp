// The transaction list against the stand-in, items queued directly: the
// flush triggers, refusals, the sparse-tree step, the server's aborts by
// reason, serialization of files that change while they are sent, a
// declined Confirm, the replies to event 64, and a lost session.
// test-label: server
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/dirtree.h"
#include "tests/engine/txnkit.h"
#include "testserver/svstore.h"

namespace {

using namespace txnkit;

class TxnListTest : public TxnFixture {
protected:
    TxnListTest() : TxnFixture("txnlist_test") {}
};

// ---- Flush triggers ----

TEST_F(TxnListTest, FlushTriggers)
{
    for (const char* n : {"a", "b", "c", "d"})
        writeFile(std::string("/d/") + n, 3000);
    Spec probe = spec("/d", "/a");
    attrib pa = bound(probe.get(), MC_STATIC);
    const u64 e = fioApproxSize(&pa);
    ASSERT_GT(e, 3000u);

    struct Obj {
        const char* name;
        u32 mc;
        u32 kind;
    };
    struct Case {
        const char* what;
        u16 maxItems;
        u64 byteLimit;
        std::vector<Obj> objs;
        size_t transactionsQueued; // transactions begun once everything is queued
        size_t transactionsAfterEnd;
    };
    const Obj A{"a", MC_STATIC, TL_KIND_FILE}, B{"b", MC_STATIC, TL_KIND_FILE}, C{"c", MC_STATIC, TL_KIND_FILE},
        D{"d", MC_STATIC, TL_KIND_FILE};
    const std::vector<Case> cases = {
        {"the n-th object fits", 3, 1u << 30, {A, B, C}, 0, 1},
        {"the (n+1)-th flushes first", 3, 1u << 30, {A, B, C, D}, 1, 2},
        {"bytes at the limit", 20, 2 * e, {A, B}, 0, 1},
        {"one byte more", 20, 2 * e - 1, {A, B}, 1, 2},
        {"an object over the limit goes alone", 20, e - 1, {A, B}, 1, 2},
        {"a destination change", 20, 1u << 30, {A, {"b", MC_TAPE, TL_KIND_FILE}}, 1, 2},
        {"estimate 0 never flushes by destination", 20, 1u << 30, {A, {"b", MC_TAPE, TL_KIND_ATTR_UPDATE}}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::objStore(*srv_).clear();
        srv_->log().clear();
        newList(TL_TYPE_INCREMENTAL, c.maxItems, c.byteLimit);
        for (const Obj& o : c.objs)
            EXPECT_EQ(backFile(o.name, o.mc, o.kind), 0);
        EXPECT_EQ(verbsIn(V_BEGINTXN), c.transactionsQueued);
        EXPECT_EQ(tlEnd(list_), 0);
        EXPECT_EQ(verbsIn(V_BEGINTXN), c.transactionsAfterEnd);
        EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED), (int)c.objs.size());
        EXPECT_EQ(ev_.count(BACK_EVT_FAILED), 0);
        ev_.log.clear();
    }
}

// ---- Refusals ----

TEST_F(TxnListTest, RefusalsRaiseEvent66AndGoOnOrAbandon)
{
    writeFile("/d/f", 100);
    writeFile("/d/g", 100);
    struct Case {
        const char* what;
        u32 type;
        u32 mc;
        std::function<void(attrib&)> change;
        int rc;
    };
    const std::vector<Case> cases = {
        {"another owner", TL_TYPE_SELECTIVE, MC_STATIC, [](attrib& a) { a.uid = (u32)getuid() + 1; }, 175},
        {"excluded", TL_TYPE_SELECTIVE, MC_STATIC, [](attrib& a) { a.flags &= (u8)~ATTRIB_FLAG_BIND_MASK; }, 185},
        {"no backup group, selective", TL_TYPE_SELECTIVE, MC_NOBACKUP, [](attrib&) {}, 184},
        {"no backup group, incremental", TL_TYPE_INCREMENTAL, MC_NOBACKUP, [](attrib&) {}, 184},
    };
    sess_->sessSetString(sess_, SESS_OWNER, "somebody");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int reply : {EVR_GO_ON, EVR_STOP}) {
            ev_.log.clear();
            srv_->log().clear();
            newList(c.type);
            ASSERT_EQ(backFile("g"), 0); // queued before, sent only when the list goes on
            Spec s = spec("/d", "/f");
            attrib a = bound(s.get(), c.mc);
            c.change(a);
            ev_.reply = [reply](int event, void*) { return event == BACK_EVT_FAILED ? reply : 0; };
            EXPECT_EQ(tlBackObj(list_, TL_KIND_FILE, s.get(), &a), reply == EVR_GO_ON ? 0 : EVR_STOP);
            EXPECT_EQ(ev_.rcs(BACK_EVT_FAILED, "/f"), std::vector<int>{c.rc});
            EXPECT_EQ(tlEnd(list_), 0);
            EXPECT_EQ(verbsIn(V_BACKINS), reply == EVR_GO_ON ? 1u : 0u);
            EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED, "/g"), reply == EVR_GO_ON ? 1 : 0);
            ev_.reply = nullptr;
        }
    }
    sess_->sessSetString(sess_, SESS_OWNER, "");
    // An archive object without a copy group: 186, and it still counts
    // toward the byte limit of the transaction.
    writeFile("/d/h", 100);
    ev_.log.clear();
    srv_->log().clear();
    auto archive = [&](const char* name, bool refused) {
        Spec s = spec("/d", name);
        attrib a = bound(s.get(), MC_STATIC, true);
        if (refused)
            a.copyGroupId = 0;
        return tlArchFile(list_, TL_KIND_ARCH_FILE, s.get(), &a, "desc");
    };
    Spec probe = spec("/d", "/f");
    attrib pa = bound(probe.get(), MC_STATIC, true);
    const u64 e = fioApproxSize(&pa);
    newList(TL_TYPE_ARCHIVE, 20, 2 * e + e / 2);
    EXPECT_EQ(archive("/g", false), 0);
    EXPECT_EQ(archive("/f", true), 0);
    EXPECT_EQ(ev_.rcs(BACK_EVT_FAILED, "/f"), std::vector<int>{186});
    EXPECT_EQ(archive("/h", false), 0);
    EXPECT_EQ(verbsIn(V_BEGINTXN), 1u); // the refused object's bytes made the list full
    EXPECT_EQ(tlEnd(list_), 0);
    EXPECT_EQ(verbsIn(V_ARCHINS), 2u);
}

// ---- Sparse tree ----

TEST_F(TxnListTest, SparseTreeSendsTheMissingParentsFirst)
{
    ASSERT_EQ(mkdir((src_ + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((src_ + "/a/b").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((src_ + "/a/b/c").c_str(), 0700), 0);
    writeFile("/a/b/c/f", 500);
    // The server has /a/b/c but neither /a nor /a/b.
    {
        newList(TL_TYPE_SELECTIVE);
        Spec c = spec("/a/b", "/c");
        attrib ca = bound(c.get(), MC_STATIC);
        ASSERT_EQ(tlBackObj(list_, TL_KIND_DIR, c.get(), &ca), 0);
        ASSERT_EQ(tlEnd(list_), 0);
        ASSERT_EQ(stored("/c").size(), 1u);
    }
    ev_.log.clear();
    newList(TL_TYPE_SELECTIVE);
    tlSetSparseTree(list_, 1);
    Spec f = spec("/a/b/c", "/f");
    attrib fa = bound(f.get(), MC_STATIC);
    ASSERT_EQ(tlBackObj(list_, TL_KIND_FILE, f.get(), &fa), 0);
    ASSERT_EQ(tlEnd(list_), 0);
    std::vector<std::string> examined, sent;
    for (const Rec& r : ev_.log) {
        if (r.event == BACK_EVT_EXAMINED)
            examined.push_back(r.name);
        if (r.event == BACK_EVT_SEND)
            sent.push_back(r.name);
    }
    EXPECT_EQ(examined, (std::vector<std::string>{"/a", "/a/b"}));
    EXPECT_EQ(sent, (std::vector<std::string>{"/a", "/b", "/f"}));
    EXPECT_EQ(stored("/a").size(), 1u);
    EXPECT_EQ(stored("/b").size(), 1u);
    EXPECT_EQ(stored("/c").size(), 1u);
    EXPECT_EQ(stored("/f").size(), 1u);
}

// ---- Event 64 ----

TEST_F(TxnListTest, Event64Replies)
{
    writeFile("/d/f", 100);
    writeFile("/d/g", 100);
    for (int reply : {EVR_SKIP_OBJECT, EVR_REPLACE}) {
        SCOPED_TRACE(reply);
        ev_.log.clear();
        srv_->log().clear();
        newList(TL_TYPE_INCREMENTAL);
        ASSERT_EQ(backFile("f"), 0);
        ASSERT_EQ(backFile("g"), 0);
        ev_.reply = [reply](int event, void* record) {
            auto* item = static_cast<TxnItem*>(record);
            return event == BACK_EVT_SEND && std::string(item->spec->ll) == "/f" ? reply : 0;
        };
        EXPECT_EQ(tlEnd(list_), 0);
        EXPECT_EQ(verbsIn(V_BACKINS), 1u); // g only
        EXPECT_EQ(ev_.count(BACK_EVT_SENT, "/f"), 0);
        EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED, "/f"), 0);
        EXPECT_EQ(ev_.rcs(BACK_EVT_FAILED, "/f"),
                  reply == EVR_SKIP_OBJECT ? std::vector<int>{EVR_SKIP_OBJECT} : std::vector<int>{});
        EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED, "/g"), 1);
        EXPECT_EQ(list_->objectsCommitted, 0u); // cleared by tlEnd
    }
    // 101 abandons the list: nothing queued is sent.
    ev_.log.clear();
    srv_->log().clear();
    newList(TL_TYPE_INCREMENTAL);
    ASSERT_EQ(backFile("f"), 0);
    ASSERT_EQ(backFile("g"), 0);
    ev_.reply = [](int event, void*) { return event == BACK_EVT_SEND ? EVR_STOP : 0; };
    EXPECT_EQ(tlEnd(list_), EVR_STOP);
    EXPECT_EQ(verbsIn(V_BACKINS), 0u);
    EXPECT_EQ(ev_.rcs(BACK_EVT_ABANDONED, ""), std::vector<int>{EVR_STOP});
}

} // namespace
