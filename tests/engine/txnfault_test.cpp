// The fault matrix of the transaction list: a backup run (new files with
// several data verbs and a Confirm each, an attribute update, an expiration
// and a rebind over three transactions), an archive run and an
// archive-delete run, each with the connection dropped at every client verb
// of the run, once before the stand-in handles the verb and once after it
// handled it (the committing EndTxn included). Every run reopens the
// session and completes; the store then holds what a run without a fault
// leaves, each end state once, no item is reported failed and event 65
// comes once per item.
// test-label: server
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/engine/txnkit.h"
#include "testserver/svstore.h"

namespace {

using namespace txnkit;
using When = standin::FaultPlan::When;

// What the store holds, without ids, keys and dates.
using Summary = std::vector<std::tuple<bool, bool, u32, u8, std::string, std::string, u32, u32, std::vector<u8>,
                                       std::string, size_t>>;

class TxnFaultMatrix : public TxnFixture {
protected:
    TxnFaultMatrix() : TxnFixture("txnfault_test") {}

    Summary summary()
    {
        Summary out;
        for (const standin::StoredObject& o : standin::objStore(*srv_).objects(true))
            out.emplace_back(o.archive, o.active, o.fsID, o.type, o.hl, o.ll, o.mgmtClass, o.copyGroup, o.objInfo,
                             o.description, o.data.size());
        std::sort(out.begin(), out.end());
        return out;
    }
    void restore(const std::vector<standin::StoredObject>& objects)
    {
        standin::objStore(*srv_).clear();
        auto t = standin::objStore(*srv_).begin();
        ASSERT_NE(t, nullptr);
        for (const standin::StoredObject& o : objects)
            ASSERT_TRUE(t->put(o));
        ASSERT_TRUE(t->commit());
    }

    struct Run {
        const char* what;
        u32 type;
        u16 maxItems;
        size_t items;
        std::function<void()> queue; // queues the run's items into list_
    };

    // The run without a fault, then with a drop before and after each of
    // its client verbs, each from the same starting store.
    void matrix(const Run& run)
    {
        SCOPED_TRACE(run.what);
        const std::vector<standin::StoredObject> start = standin::objStore(*srv_).objects(true);
        auto once = [&](const char* label) {
            SCOPED_TRACE(label);
            ev_.log.clear();
            newList(run.type, run.maxItems);
            ev_.reply = [this](int event, void*) {
                if (event == BACK_EVT_SEND)
                    confirmDue();
                return 0;
            };
            run.queue();
            EXPECT_EQ(tlEnd(list_), 0);
            ev_.reply = nullptr;
            EXPECT_EQ(ev_.count(BACK_EVT_FAILED), 0);
            EXPECT_EQ((size_t)ev_.count(BACK_EVT_COMMITTED), run.items);
            std::vector<std::string> committed;
            for (const Rec& r : ev_.log)
                if (r.event == BACK_EVT_COMMITTED)
                    committed.push_back(std::to_string(r.kind) + r.name);
            std::sort(committed.begin(), committed.end());
            EXPECT_EQ(std::adjacent_find(committed.begin(), committed.end()), committed.end())
                << "an item committed twice";
        };
        standin::faultPlan(*srv_).clear();
        once("no fault");
        const u64 verbs = standin::faultPlan(*srv_).verbsSeen();
        const Summary expected = summary();
        ASSERT_GT(verbs, 0u);
        for (u64 k = 1; k <= verbs; ++k) {
            for (When when : {When::Before, When::After}) {
                std::string label = "drop " + std::string(when == When::Before ? "before" : "after") + " verb " +
                                    std::to_string(k) + " of " + std::to_string(verbs);
                restore(start);
                standin::faultPlan(*srv_).clear();
                standin::faultPlan(*srv_).dropAtVerb(k, when);
                once(label.c_str());
                EXPECT_EQ(standin::faultPlan(*srv_).dropsDone(), 1u) << label;
                EXPECT_EQ(summary(), expected) << label;
                if (HasFailure())
                    return;
            }
        }
    }
};

TEST_F(TxnFaultMatrix, EveryVerbDroppedBeforeAndAfterItsHandling)
{
    // The server's store before the backup run: the versions to update,
    // expire and rebind, and an archive copy to delete.
    for (const char* n : {"upd", "gone", "rebind"})
        writeFile(std::string("/d/") + n, 300);
    newList(TL_TYPE_INCREMENTAL);
    for (const char* n : {"upd", "gone", "rebind"})
        ASSERT_EQ(backFile(n), 0);
    ASSERT_EQ(tlEnd(list_), 0);
    newList(TL_TYPE_ARCHIVE);
    for (const char* n : {"old1", "old2"}) {
        writeFile(std::string("/d/") + n, 300);
        Spec s = spec("/d", std::string("/") + n);
        attrib a = bound(s.get(), MC_STATIC, true);
        ASSERT_EQ(tlArchFile(list_, TL_KIND_ARCH_FILE, s.get(), &a, "old copy"), 0);
    }
    ASSERT_EQ(tlEnd(list_), 0);
    std::vector<std::pair<std::string, u64>> old;
    for (const standin::StoredObject& o : standin::objStore(*srv_).objects(false))
        if (o.archive)
            old.emplace_back("/" + o.ll, o.id);
    ASSERT_EQ(old.size(), 2u);

    // Local changes the backup run sends.
    for (int i = 1; i <= 4; ++i)
        writeFile("/d/new" + std::to_string(i), 100000); // several data verbs each
    ASSERT_EQ(chmod((src_ + "/d/upd").c_str(), 0640), 0);
    Spec goneSpec = spec("/d", "/gone");
    attrib goneAttr = bound(goneSpec.get(), MC_STATIC);
    ASSERT_EQ(unlink((src_ + "/d/gone").c_str()), 0);

    matrix({"backup run", TL_TYPE_INCREMENTAL, 3, 7, [&] {
                for (int i = 1; i <= 4; ++i)
                    ASSERT_EQ(backFile("new" + std::to_string(i)), 0);
                ASSERT_EQ(backFile("upd", MC_STATIC, TL_KIND_ATTR_UPDATE), 0);
                ASSERT_EQ(tlBackObj(list_, TL_KIND_EXPIRE, goneSpec.get(), &goneAttr), 0);
                Spec r = spec("/d", "/rebind");
                attrib ra = bound(r.get(), MC_STATIC);
                ASSERT_EQ(tlBackRebind(list_, r.get(), &ra, MC_REBOUND), 0);
            }});
    EXPECT_GE(verbsIn(V_CONFIRM), 4u);

    for (int i = 1; i <= 3; ++i)
        writeFile("/d/arch" + std::to_string(i), 40000);
    matrix({"archive run", TL_TYPE_ARCHIVE, 2, 3, [&] {
                for (int i = 1; i <= 3; ++i) {
                    Spec s = spec("/d", "/arch" + std::to_string(i));
                    attrib a = bound(s.get(), MC_STATIC, true);
                    ASSERT_EQ(tlArchFile(list_, TL_KIND_ARCH_FILE, s.get(), &a, "matrix"), 0);
                }
            }});

    matrix({"archive-delete run", TL_TYPE_ARCHIVE_DELETE, 1, 2, [&] {
                for (const auto& [ll, id] : old) {
                    Spec s = spec("/d", ll);
                    attrib a{};
                    a.type = ATTRIB_TYPE_FILE;
                    ASSERT_EQ(tlArchDel(list_, s.get(), &a, id), 0);
                }
            }});
    for (const standin::StoredObject& o : standin::objStore(*srv_).objects(false))
        EXPECT_FALSE(o.archive && o.description == "old copy");
}

} // namespace
