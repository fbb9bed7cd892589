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
#include "engine/highlev.h"
#include "engine/senddata.h"
#include "protocol/cutxn.h"
#include "protocol/sessdata.h"
#include "tests/engine/txnkit.h"
#include "testserver/svstore.h"

namespace {

using namespace txnkit;

// The tests share what the base fixture holds: the server srv_, the session sess_, the event
// recorder ev_ and the current list list_. newList starts a list for a case, but the store, the
// verb log and the recorded events live on, so the looping tests clear the ones they count before
// the next case.
class TxnListTest : public TxnFixture {
protected:
    TxnListTest() : TxnFixture("txnlist_test") {}
};

// ---- Flush triggers ----

TEST_F(TxnListTest, FlushTriggers)
{
    // The four files have the same size, so the one estimate taken below from /a stands for any of
    // them in the byte-limit cases.
    for (const char* n : {"a", "b", "c", "d"})
        writeFile(std::string("/d/") + n, 3000);
    // The limits in the table are built from the estimate the engine itself computes, not from the
    // file size. The estimate is larger than the 3000 data bytes, so a limit written as a multiple
    // of 3000 would put the boundary in the wrong place.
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
    // With three items allowed, A, B and C wait until tlEnd, giving 0 and then 1 transaction; D
    // finds the list full, so the three go out first and D follows at the end, giving 1 and then
    // 2. For bytes, A and B add up to exactly 2e and stay together, while a limit of 2e - 1 sends
    // A before B is queued. With e - 1 even A alone is too large, yet it is accepted and goes by
    // itself.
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
        // Seeding runs after the store was cleared and before the list starts. File objects need
        // no row, so just the attribute-update case puts one in, with the copy group and class the
        // update will name.
        for (const Obj& o : c.objs)
            if (o.kind == TL_KIND_ATTR_UPDATE) {
                // The server updates only a name that has an active version.
                standin::StoredObject b;
                b.id = 999;
                b.fsID = FS;
                b.type = 1;
                b.hl = "/d/";
                b.ll = o.name;
                b.copyGroup = GROUP_OF(o.mc);
                b.mgmtClass = o.mc;
                std::unique_ptr<standin::SvTxn> t = standin::objStore(*srv_).begin();
                ASSERT_TRUE(t && t->put(b) && t->commit());
            }
        newList(TL_TYPE_INCREMENTAL, c.maxItems, c.byteLimit);
        for (const Obj& o : c.objs)
            EXPECT_EQ(backFile(o.name, o.mc, o.kind), 0);
        // This count has to be read before tlEnd, which sends whatever is still queued and so
        // would hide whether queuing itself caused a flush.
        EXPECT_EQ(verbsIn(V_BEGINTXN), c.transactionsQueued);
        EXPECT_EQ(tlEnd(list_), 0);
        EXPECT_EQ(verbsIn(V_BEGINTXN), c.transactionsAfterEnd);
        // However the objects were split into transactions, every one of them must be committed
        // once and none refused.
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
    // Each change is applied after the attributes were bound, so it spoils exactly one property of
    // an otherwise usable object. The two cases without a backup group change nothing: the
    // management class alone causes the refusal, and the code is 184 for both list types.
    const std::vector<Case> cases = {
        {"another owner", TL_TYPE_SELECTIVE, MC_STATIC, [](attrib& a) { a.uid = (u32)getuid() + 1; }, 175},
        {"excluded", TL_TYPE_SELECTIVE, MC_STATIC, [](attrib& a) { a.flags &= (u8)~ATTRIB_FLAG_BIND_MASK; }, 185},
        {"no backup group, selective", TL_TYPE_SELECTIVE, MC_NOBACKUP, [](attrib&) {}, 184},
        {"no backup group, incremental", TL_TYPE_INCREMENTAL, MC_NOBACKUP, [](attrib&) {}, 184},
    };
    // The session owner stays set for the whole loop and is emptied again before the archive part,
    // which therefore runs without one.
    sess_->sessSetString(sess_, SESS_OWNER, "somebody");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every refusal is tried with both replies, because the reply to event 66 decides whether
        // the objects already queued survive.
        for (int reply : {EVR_GO_ON, EVR_STOP}) {
            ev_.log.clear();
            srv_->log().clear();
            newList(c.type);
            ASSERT_EQ(backFile("g"), 0); // queued before, sent only when the list goes on
            Spec s = spec("/d", "/f");
            attrib a = bound(s.get(), c.mc);
            c.change(a);
            // The reply is given to event 66 alone; other events get 0 and so take their normal
            // course. The value is captured by copy, since the handler is stored in ev_ and called
            // later from within the list.
            ev_.reply = [reply](int event, void*) { return event == BACK_EVT_FAILED ? reply : 0; };
            // A refusal that is answered with go on is not an error for the caller: the call
            // returns 0 and the object is just left out. Stop comes back as the result of the call
            // itself.
            EXPECT_EQ(tlBackObj(list_, TL_KIND_FILE, s.get(), &a), reply == EVR_GO_ON ? 0 : EVR_STOP);
            EXPECT_EQ(ev_.rcs(BACK_EVT_FAILED, "/f"), std::vector<int>{c.rc});
            // After a stop the list was already emptied, so tlEnd has nothing left to send and
            // still returns 0. The verb count below tells the two outcomes apart: one BackIns for
            // /g, or none.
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
    // Clearing the copy group after binding gives an object that has its class but nowhere to go,
    // which is the refusal wanted here. The default answer of the recorder lets the list go on, so
    // the call returns 0 for refused objects too.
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
    // The limit is two and a half estimates. /g and the refused /f add up to 2e and fit; /h would
    // bring the sum to 3e, so the list is flushed before it. If /f were not counted, /g and /h
    // would come to 2e and no transaction would have begun before tlEnd.
    newList(TL_TYPE_ARCHIVE, 20, 2 * e + e / 2);
    EXPECT_EQ(archive("/g", false), 0);
    EXPECT_EQ(archive("/f", true), 0);
    EXPECT_EQ(ev_.rcs(BACK_EVT_FAILED, "/f"), std::vector<int>{186});
    EXPECT_EQ(archive("/h", false), 0);
    EXPECT_EQ(verbsIn(V_BEGINTXN), 1u); // the refused object's bytes made the list full
    EXPECT_EQ(tlEnd(list_), 0);
    // Two inserts, for /g and /h: the refused file took up room in the limit but was not sent.
    EXPECT_EQ(verbsIn(V_ARCHINS), 2u);
}

// ---- Sparse tree ----

TEST_F(TxnListTest, SparseTreeSendsTheMissingParentsFirst)
{
    // mkdir creates one level at a time, so the three directories are made from the top down.
    ASSERT_EQ(mkdir((src_ + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((src_ + "/a/b").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((src_ + "/a/b/c").c_str(), 0700), 0);
    writeFile("/a/b/c/f", 500);
    // The server has /a/b/c but neither /a nor /a/b.
    {
        // This first list runs without the sparse-tree step, so /c is stored by itself and its
        // parents stay unknown to the server, which is the gap the second list has to fill.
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
    // Both lists keep the order of the events, because the order is what is tested: a parent has
    // to be sent before what lies below it.
    std::vector<std::string> examined, sent;
    for (const Rec& r : ev_.log) {
        if (r.event == BACK_EVT_EXAMINED)
            examined.push_back(r.name);
        if (r.event == BACK_EVT_SEND)
            sent.push_back(r.name);
    }
    // Event records for examined directories carry the full path, those for sends just the last
    // part, hence "/a/b" here and "/b" below. /a/b/c appears in neither, as the server already has
    // it.
    EXPECT_EQ(examined, (std::vector<std::string>{"/a", "/a/b"}));
    EXPECT_EQ(sent, (std::vector<std::string>{"/a", "/b", "/f"}));
    EXPECT_EQ(stored("/a").size(), 1u);
    EXPECT_EQ(stored("/b").size(), 1u);
    EXPECT_EQ(stored("/c").size(), 1u);
    EXPECT_EQ(stored("/f").size(), 1u);

    // A version the point in time leaves out counts as missing: /a/b/c goes
    // too. The query finds nothing and still ends without an abort.
    standin::objStore(*srv_).clear();
    ev_.log.clear();
    nfDate before{};
    dateSetMinusInfinite(&before);
    before.year[1] = 1; // after minus infinity, before every stored version
    // The date is set outside any list and applies to the lists that follow, so it has to be taken
    // back with hlResettoDate once this part is done.
    hlSettoDate(&before);
    newList(TL_TYPE_SELECTIVE);
    tlSetSparseTree(list_, 1);
    {
        // The directory is stored again with the step switched off, so that its parents do not go
        // along. tlFlush sends it without ending the list, which lets the same list continue with
        // the step switched on.
        standin::objStore(*srv_).clear();
        Spec c = spec("/a/b", "/c");
        attrib ca = bound(c.get(), MC_STATIC);
        tlSetSparseTree(list_, 0);
        ASSERT_EQ(tlBackObj(list_, TL_KIND_DIR, c.get(), &ca), 0);
        ASSERT_EQ(tlFlush(list_), 0);
        tlSetSparseTree(list_, 1);
    }
    ev_.log.clear();
    ASSERT_EQ(tlBackObj(list_, TL_KIND_FILE, f.get(), &fa), 0);
    ASSERT_EQ(tlEnd(list_), 0);
    hlResettoDate();
    // The three are /a, /a/b and /a/b/c. The stored version of the last is later than the date, so
    // it is not found, the directory is sent again, and the store ends up with two versions of /c.
    EXPECT_EQ(ev_.count(BACK_EVT_EXAMINED), 3);
    EXPECT_EQ(stored("/c").size(), 2u);

    // A path longer than the step's buffer ends the step, nothing written
    // past it.
    ev_.log.clear();
    newList(TL_TYPE_SELECTIVE);
    tlSetSparseTree(list_, 1);
    // A slash at every hundredth character, starting with the first, keeps each directory name at
    // 99 characters or fewer. The path is then too long as a whole, not because of one long name.
    std::string deep(TL_SPARSE_PATH_SIZE + 10, 'x');
    for (size_t i = 0; i < deep.size(); i += 100)
        deep[i] = '/';
    Spec longSpec = spec(deep, "/f");
    // The attributes of the earlier real file are used again, since nothing exists at this path to
    // read them from. The step must end with an error before anything is queued for sending.
    EXPECT_EQ(tlBackObj(list_, TL_KIND_FILE, longSpec.get(), &fa), FIO_RC_PATH_TOO_LONG);
    // Abandoning concerns the list and not one object, so its event is recorded under an empty
    // name.
    EXPECT_EQ(ev_.rcs(BACK_EVT_ABANDONED, ""), std::vector<int>{FIO_RC_PATH_TOO_LONG});
}

// ---- Server aborts ----

TEST_F(TxnListTest, ServerAbortsByReason)
{
    struct Case {
        const char* what;
        u8 reason;
        std::vector<size_t> sizes; // one file each, queued in order
        u8 verbose;
        u32 tapePrompt;
        // The replies cover both kinds of event 70, the question and the later notice. A case that
        // expects a question and then a commit needs two entries, one without a question needs a
        // single one.
        std::vector<int> mediaReplies; // replies to the events 70, in order
        u16 maxItems;
        int aborts;                    // EndTxn verbs answered with the abort
        int endRc;
        int committed;
        std::vector<int> failed;       // rc of each event 66
        size_t transactions;
    };
    // Compared with the 1000-byte file this one is large. Both stop the run with 11 when nothing
    // was committed before, but the large one is also reported as failed.
    const size_t big = 400000;
    // The transaction column counts the aborted attempts too. Reason 2 with three objects gives 4:
    // the shared transaction and then one for each object. For reason 12 with a limit of one item,
    // four objects make four transactions; when verbose, the first three are reported as failed
    // and the fourth stops the run without an event 66, while the quiet run reports all four and
    // returns 0.
    const std::vector<Case> cases = {
        {"0: sent again", 0, {1000}, 4, 0, {}, 20, 1, 0, 1, {}, 2},
        {"3 after a commit vote stops", 3, {1000, 1000}, 4, 0, {}, 20, 1, 3, 0, {}, 1},
        {"2, one sent: fails", 2, {1000}, 4, 0, {}, 20, 1, 0, 0, {2}, 1},
        {"2, three sent: each again alone", 2, {1000, 1000, 1000}, 4, 0, {}, 20, 1, 0, 3, {}, 4},
        {"4, one sent: fails", 4, {1000}, 4, 0, {}, 20, 1, 0, 0, {4}, 1},
        {"9, ask, 908", 9, {1000}, 4, 1, {908, 140}, 20, 1, 0, 1, {}, 2},
        {"9, ask, 909", 9, {1000}, 4, 1, {909, 140}, 20, 1, 0, 1, {}, 2},
        {"9, no question", 9, {1000}, 4, 0, {140}, 20, 1, 0, 1, {}, 2},
        {"9, 912 skips", 9, {1000}, 4, 1, {912}, 20, 1, 0, 0, {159}, 1},
        {"9, 101 stops", 9, {1000}, 4, 1, {101}, 20, 1, 101, 0, {}, 1},
        {"9, 910 is no reply here", 9, {1000}, 4, 1, {910}, 20, 1, 131, 0, {}, 1},
        {"9, 911 is no reply here", 9, {1000}, 4, 1, {911}, 20, 1, 131, 0, {}, 1},
        {"9, second reply 910", 9, {1000}, 4, 1, {908, 910}, 20, 1, 131, 0, {}, 1},
        {"11 quiet", 11, {1000}, 0, 0, {}, 20, 1, 0, 0, {11}, 1},
        {"12 quiet", 12, {1000}, 0, 0, {}, 20, 1, 0, 0, {12}, 1},
        {"11 verbose, small object stops", 11, {1000}, 4, 0, {}, 20, 1, 11, 0, {}, 1},
        {"11 verbose, large object fails", 11, {big}, 4, 0, {}, 20, 1, 11, 0, {11}, 1},
        {"12 verbose fails", 12, {1000}, 4, 0, {}, 20, 1, 0, 0, {12}, 1},
        {"12 verbose, the fourth stops", 12, {1000, 1000, 1000, 1000}, 4, 0, {}, 1, 4, 12, 0, {12, 12, 12}, 4},
        {"12 quiet never stops", 12, {1000, 1000, 1000, 1000}, 0, 0, {}, 1, 4, 0, 0, {12, 12, 12, 12}, 4},
        {"13: larger estimate, sent again", 13, {1000}, 4, 0, {}, 20, 1, 0, 1, {}, 2},
        {"24 stops", 24, {1000}, 4, 0, {}, 20, 1, 24, 0, {}, 1},
        {"25 stops", 25, {1000}, 4, 0, {}, 20, 1, 25, 0, {}, 1},
        {"unknown reason stops", 40, {1000}, 4, 0, {}, 20, 1, 40, 0, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::objStore(*srv_).clear();
        srv_->log().clear();
        ev_.log.clear();
        opts_->tapePrompt = c.tapePrompt;
        newList(TL_TYPE_INCREMENTAL, c.maxItems, 1u << 30, c.verbose);
        // One abort is queued for each EndTxn that is to fail. When the queue is used up the
        // server votes as usual, which is why an object that is sent again can commit.
        for (int i = 0; i < c.aborts; ++i)
            standin::txnScript(*srv_).queueEndTxn(CU_VOTE_ABORT, c.reason);
        size_t media = 0;
        // Events 70 take the replies in order, and any beyond the table get 0. The counter is
        // compared with the table's length later, so a question that was not asked shows up as
        // well as one too many.
        ev_.reply = [&](int event, void*) {
            if (event != BACK_EVT_MEDIA_WAIT)
                return 0;
            return media < c.mediaReplies.size() ? c.mediaReplies[media++] : 0;
        };
        int rc = 0;
        // With a limit of one item, queuing o1 already sends o0, so an abort can be handled inside
        // backFile. The loop therefore ends at the first error, and tlEnd is called only if every
        // object was queued.
        for (size_t i = 0; i < c.sizes.size() && rc == 0; ++i) {
            std::string name = "o" + std::to_string(i);
            writeFile("/d/" + name, c.sizes[i]);
            rc = backFile(name);
        }
        if (rc == 0)
            rc = tlEnd(list_);
        EXPECT_EQ(rc, c.endRc);
        EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED), c.committed);
        std::vector<int> failed;
        for (const Rec& r : ev_.log)
            if (r.event == BACK_EVT_FAILED)
                failed.push_back(r.rc);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(verbsIn(V_BEGINTXN), c.transactions);
        EXPECT_EQ(media, c.mediaReplies.size());
        // For event 70 the recorded code tells a question from a notice. The question has to come
        // first when prompting is on, and the notice has to be the last one before a commit.
        std::vector<int> mediaRcs;
        for (const Rec& r : ev_.log)
            if (r.event == BACK_EVT_MEDIA_WAIT)
                mediaRcs.push_back(r.rc);
        if (c.reason == 9 && c.tapePrompt) {
            ASSERT_FALSE(mediaRcs.empty());
            EXPECT_EQ(mediaRcs.front(), (int)BACK_MEDIA_QUESTION);
        }
        if (c.reason == 9 && c.committed == 1) {
            EXPECT_EQ(mediaRcs.back(), (int)BACK_MEDIA_NOTICE);
            std::vector<standin::StoredObject> o = stored("/o0");
            ASSERT_EQ(o.size(), 1u);
            EXPECT_EQ(o[0].flag, 2); // the server waits for the mount
        }
        // The last argument of sdSizeEstimate selects the estimate for a repeated send. The stored
        // size must equal that one and exceed the first, which shows that the object was not just
        // sent again with the same figure.
        if (c.reason == 13) {
            std::vector<standin::StoredObject> o = stored("/o0");
            ASSERT_EQ(o.size(), 1u);
            Spec s = spec("/d", "/o0");
            attrib a = bound(s.get(), MC_STATIC);
            EXPECT_EQ(o[0].size, sdSizeEstimate(TL_KIND_FILE, &a, 1));
            EXPECT_GT(o[0].size, sdSizeEstimate(TL_KIND_FILE, &a, 0));
        }
        // These reasons end the run, and the error log must name the reason. The search takes in
        // the whole file, so lines from other cases do not matter.
        if (c.reason == 24 || c.reason == 25 || c.reason == 40) {
            std::ifstream log(core_.errorLog());
            std::string text((std::istreambuf_iterator<char>(log)), {});
            EXPECT_NE(text.find("with reason " + std::to_string(c.reason)), std::string::npos) << text;
        }
        // The script is emptied so that an abort a failed case left unused cannot hit the next
        // one.
        standin::txnScript(*srv_).reset();
        ev_.reply = nullptr;
    }
}

// Three files of 5000 bytes commit first and set the average. A fourth of 8000 lies above it and
// is reported as failed with 11; one of 100 lies below it and gets no event 66. The run ends with
// 11 either way, so the event is the sole difference.
TEST_F(TxnListTest, StorageSpaceAbortAfterThreeCommitsComparesWithTheAverage)
{
    for (size_t size : {8000, 100}) {
        const bool fails = size == 8000;
        SCOPED_TRACE(fails ? "at least the average: the object fails" : "below the average: the run stops");
        standin::objStore(*srv_).clear();
        ev_.log.clear();
        newList(TL_TYPE_INCREMENTAL, 1);
        // The abort is tied to the name o3 and not to the next EndTxn, so the first three
        // transactions commit undisturbed.
        standin::txnScript(*srv_).queueEndTxnFor("o3", CU_VOTE_ABORT, 11);
        int rc = 0;
        for (int i = 0; i < 4 && rc == 0; ++i) {
            writeFile("/d/o" + std::to_string(i), i < 3 ? 5000 : size);
            rc = backFile("o" + std::to_string(i));
        }
        // Queuing o3 sends o2, and o3 itself waits until tlEnd. The abort can therefore not show
        // up in the loop.
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(tlEnd(list_), 11);
        EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED), 3);
        EXPECT_EQ(ev_.rcs(BACK_EVT_FAILED, "/o3"), fails ? std::vector<int>{11} : std::vector<int>{});
        EXPECT_EQ(ev_.rcs(BACK_EVT_ABANDONED, ""), std::vector<int>{11});
        standin::txnScript(*srv_).reset();
    }
}

// ---- Serialization ----

TEST_F(TxnListTest, FilesThatChangeWhileSentBySerialization)
{
    struct Case {
        const char* what;
        u32 type;
        u32 mc;
        size_t sends;     // sends of the changing file
        bool committed;   // its last send stands
        size_t otherSends; // sends of the file queued before it
    };
    // /p shares the first transaction with /s. When that one fails, /p is sent once more, so its
    // count is 2 even where /s takes five sends: the later attempts do not take it along. With
    // dynamic the change is accepted at once and /p goes out a single time. Shared dynamic also
    // sends five times but keeps the last copy, where shared static gives up.
    const std::vector<Case> cases = {
        {"static", TL_TYPE_INCREMENTAL, MC_STATIC, 1, false, 2},
        {"shared static", TL_TYPE_INCREMENTAL, MC_SHSTATIC, 5, false, 2},
        {"shared dynamic", TL_TYPE_INCREMENTAL, MC_SHDYNAMIC, 5, true, 2},
        {"dynamic", TL_TYPE_INCREMENTAL, MC_DYNAMIC, 1, true, 1},
        {"no copy group: bounded as shared static", TL_TYPE_ARCHIVE, MC_NOBACKUP, 5, false, 2},
    };
    writeFile("/d/p", 500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::objStore(*srv_).clear();
        srv_->log().clear();
        ev_.log.clear();
        // The file is written anew because the handler below has made it longer in the case
        // before.
        writeFile("/d/s", 2000);
        newList(c.type);
        ASSERT_EQ(backFile("p", MC_STATIC), 0);
        ASSERT_EQ(backFile("s", c.mc), 0);
        const std::string path = src_ + "/d/s";
        // The progress record is not asked for a name here, so the handler remembers the object of
        // the latest send event and relates the progress events that follow to it.
        const char* current = nullptr;
        ev_.reply = [&](int event, void* record) {
            if (event == BACK_EVT_SEND)
                current = static_cast<TxnItem*>(record)->spec->ll;
            if (event == BACK_EVT_PROGRESS && current != nullptr && std::string(current) == "/s" &&
                static_cast<BackProgressBlock*>(record)->phase == BACK_PHASE_DATA_SENT) {
                // The temporary stream is closed at the end of the statement, so the added bytes
                // are in the file before the engine goes on. This runs after the data of every
                // send of /s, so each attempt meets a new change.
                std::ofstream(path, std::ios::app) << "more";
            }
            return 0;
        };
        EXPECT_EQ(tlEnd(list_), 0);
        EXPECT_EQ((size_t)ev_.count(BACK_EVT_SEND, "/s"), c.sends);
        // Taking shared static as an example, five sends of /s and two of /p must reach the server
        // as seven BackIns verbs.
        EXPECT_EQ(verbsIn(V_BACKINS), c.sends + c.otherSends); // sends counted at the stand-in
        EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED, "/s"), c.committed ? 1 : 0);
        EXPECT_EQ(ev_.rcs(BACK_EVT_FAILED, "/s"), c.committed ? std::vector<int>{} : std::vector<int>{153});
        EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED, "/p"), 1);
        // Although /p may have been sent twice, one active version remains, since the first
        // transaction did not commit it.
        EXPECT_EQ(activeVersions("/p"), 1u);
        ev_.reply = nullptr;
    }
}

// ---- Declined Confirm ----

TEST_F(TxnListTest, DeclinedConfirm)
{
    writeFile("/d/big", 200000);
    for (bool serverCommits : {false, true}) {
        SCOPED_TRACE(serverCommits ? "the server commits the cut object" : "the server aborts");
        standin::objStore(*srv_).clear();
        srv_->log().clear();
        ev_.log.clear();
        newList(TL_TYPE_INCREMENTAL);
        ASSERT_EQ(backFile("big"), 0);
        standin::txnScript(*srv_).setConfirmReply(CU_REPLY_STOP);
        // Without this entry the transaction of the declined object is aborted. With it the server
        // commits what it has received so far, and a cut version stays in the store.
        if (serverCommits)
            standin::txnScript(*srv_).queueEndTxnFor("big", CU_VOTE_COMMIT, 0);
        int sends = 0;
        // The starting value matches neither expected count, so the check also fails if the second
        // send does not happen.
        size_t storedAtResend = 99;
        ev_.reply = [&](int event, void* record) {
            // Some events pass another kind of record, so item may be read only after event has
            // been compared, as the test for the sent event below does.
            auto* item = static_cast<TxnItem*>(record);
            if (event == BACK_EVT_SEND) {
                confirmDue(); // a Confirm before the second data verb
                if (++sends == 2)
                    storedAtResend = stored("/big").size();
            }
            // The answer is switched as soon as the cut send is reported. If it stayed at stop,
            // the next attempt would be declined as well.
            if (event == BACK_EVT_SENT && item->rc == TL_RC_DECLINED)
                standin::txnScript(*srv_).setConfirmReply(CU_REPLY_GO_ON);
            return 0;
        };
        EXPECT_EQ(tlEnd(list_), 0);
        EXPECT_EQ(sends, 2);
        EXPECT_EQ(ev_.rcs(BACK_EVT_SENT, "/big"), (std::vector<int>{TL_RC_DECLINED, 0}));
        EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED, "/big"), 1); // none for the cut send
        EXPECT_EQ(ev_.count(BACK_EVT_FAILED), 0);
        // Taken at the start of the second send, this count shows what the first one left behind:
        // the cut version if the server committed, otherwise nothing.
        EXPECT_EQ(storedAtResend, serverCommits ? 1u : 0u);
        std::vector<standin::StoredObject> versions = stored("/big");
        ASSERT_EQ(versions.size(), serverCommits ? 2u : 1u);
        EXPECT_EQ(activeVersions("/big"), 1u);
        for (const standin::StoredObject& o : versions) {
            // The size tells the whole object from the cut one. The active version holds more than
            // the 200000 bytes of the file, the inactive one fewer, so the complete copy has
            // replaced the cut one.
            size_t bytes = standin::objStore(*srv_).data(o.id).size();
            if (o.active)
                EXPECT_GT(bytes, 200000u);
            else
                EXPECT_LT(bytes, 200000u);
        }
        EXPECT_GE(verbsIn(V_CONFIRM), 1u);
        ev_.reply = nullptr;
        standin::txnScript(*srv_).reset();
    }
}

// ---- Lost sessions ----

TEST_F(TxnListTest, ObjectThatKillsTheSessionFailsAfterFiveSends)
{
    writeFile("/d/f", 100);
    writeFile("/d/g", 100);
    newList(TL_TYPE_INCREMENTAL);
    ASSERT_EQ(backFile("f"), 0);
    ASSERT_EQ(backFile("g"), 0);
    // Every BackIns of f ends the connection before the stand-in handles it.
    int fSends = 0;
    // The drop is armed at the send event, before the BackIns goes out, and hits just the next
    // one. Arming it again for each send of /f makes all its attempts fail and leaves /g alone.
    ev_.reply = [&](int event, void* record) {
        auto* item = static_cast<TxnItem*>(record);
        if (event == BACK_EVT_SEND && std::string(item->spec->ll) == "/f") {
            ++fSends;
            standin::faultPlan(*srv_).dropAtVerbOfCode(V_BACKINS, 1, standin::FaultPlan::When::Before);
        }
        return 0;
    };
    EXPECT_EQ(tlEnd(list_), 0);
    EXPECT_EQ(fSends, 5);
    std::vector<int> failed = ev_.rcs(BACK_EVT_FAILED, "/f");
    ASSERT_EQ(failed.size(), 1u);
    // A lost session gives a negative code, whereas the server's abort reasons in the tests above
    // are positive.
    EXPECT_LT(failed[0], 0);
    EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED, "/f"), 0);
    EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED, "/g"), 1);
    // The session is opened again after the fifth loss too, although /f is given up by then,
    // because /g still has to be sent.
    EXPECT_EQ(ev_.count(BACK_EVT_REOPEN_DONE), 5);
    EXPECT_EQ(activeVersions("/g"), 1u);
    EXPECT_TRUE(stored("/f").empty());
}

TEST_F(TxnListTest, CommittedItemsAreNotSentAgainAfterAReopen)
{
    writeFile("/d/f", 100);
    writeFile("/d/g", 100);
    newList(TL_TYPE_INCREMENTAL);
    ASSERT_EQ(backFile("f"), 0);
    ASSERT_EQ(backFile("g"), 0);
    // Reason 2 sends each again alone: f commits in a transaction of its
    // own, then the session is lost at the BackIns of g.
    standin::txnScript(*srv_).queueEndTxn(CU_VOTE_ABORT, 2);
    // Counting the BackIns verbs: 1 and 2 are /f and /g in the shared transaction, 3 is /f alone,
    // which commits, and 4 is /g alone, which loses the session. After the reopen a fifth one
    // sends /g again. That gives two sends of /f and three of /g.
    standin::faultPlan(*srv_).dropAtVerbOfCode(V_BACKINS, 4, standin::FaultPlan::When::Before);
    EXPECT_EQ(tlEnd(list_), 0);
    EXPECT_EQ(ev_.count(BACK_EVT_SEND, "/f"), 2);
    EXPECT_EQ(ev_.count(BACK_EVT_SEND, "/g"), 3);
    EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED, "/f"), 1);
    EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED, "/g"), 1);
    EXPECT_EQ(activeVersions("/f"), 1u);
    EXPECT_EQ(stored("/f").size(), 1u);
    EXPECT_EQ(stored("/g").size(), 1u);
}

TEST_F(TxnListTest, TransactionInDoubtIsCheckedPerItem)
{
    writeFile("/d/f", 100);
    writeFile("/d/g", 100);
    // The client sees the same thing both times, an EndTxn without an answer. Dropped after
    // handling, the server has stored both files; dropped before, it has stored neither.
    for (auto when : {standin::FaultPlan::When::After, standin::FaultPlan::When::Before}) {
        const bool committed = when == standin::FaultPlan::When::After;
        SCOPED_TRACE(committed ? "committed, unanswered" : "dropped before the commit");
        standin::objStore(*srv_).clear();
        srv_->log().clear();
        ev_.log.clear();
        newList(TL_TYPE_INCREMENTAL);
        ASSERT_EQ(backFile("f"), 0);
        ASSERT_EQ(backFile("g"), 0);
        standin::faultPlan(*srv_).dropAtVerbOfCode(V_ENDTXN, 1, when);
        EXPECT_EQ(tlEnd(list_), 0);
        EXPECT_EQ(verbsIn(71), 2u); // one BackQry per item after the reopen
        // If the check finds the objects, the two sends made so far are enough. If not, both files
        // go out again, which makes four. Either way one version of each is stored, so nothing is
        // doubled.
        EXPECT_EQ(verbsIn(V_BACKINS), committed ? 2u : 4u);
        for (const char* n : {"/f", "/g"}) {
            EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED, n), 1);
            EXPECT_EQ(stored(n).size(), 1u);
        }
        EXPECT_EQ(ev_.count(BACK_EVT_FAILED), 0);
    }
    // A check that loses the session counts as a send.
    standin::objStore(*srv_).clear();
    ev_.log.clear();
    newList(TL_TYPE_INCREMENTAL);
    ASSERT_EQ(backFile("f"), 0);
    // Both drops are armed before tlEnd: the first leaves the transaction in doubt, the second
    // ends the new session while the check is running.
    standin::faultPlan(*srv_).dropAtVerbOfCode(V_ENDTXN, 1, standin::FaultPlan::When::Before);
    standin::faultPlan(*srv_).dropAtVerbOfCode(71, 1, standin::FaultPlan::When::Before);
    // A value of -1 would show that the commit event did not come. The count is taken inside the
    // handler, while the record passed to it is at hand.
    int retries = -1;
    ev_.reply = [&](int event, void* record) {
        if (event == BACK_EVT_COMMITTED)
            retries = static_cast<TxnItem*>(record)->retries;
        return 0;
    };
    EXPECT_EQ(tlEnd(list_), 0);
    EXPECT_EQ(retries, 3); // two sends and the lost check
    ev_.reply = nullptr;
}

TEST_F(TxnListTest, SessionThatCannotBeReopenedAbandonsTheList)
{
    writeFile("/d/f", 100);
    newList(TL_TYPE_INCREMENTAL);
    ASSERT_EQ(backFile("f"), 0);
    constexpr u32 V_IDENTIFY = 29;
    // The fault is set when the fixture's session is already signed on, so it strikes the attempts
    // to reopen and not the work before them.
    srv_->setFault(V_IDENTIFY, standin::Fault{standin::FaultKind::Drop, 0, {}, 0}); // no sign-on succeeds
    standin::faultPlan(*srv_).dropAtVerbOfCode(V_BACKINS, 1, standin::FaultPlan::When::Before);
    int rc = tlEnd(list_);
    // The fault stays in force until it is cleared, so it is lifted right after the call, before
    // anything else has to sign on.
    srv_->clearFaults();
    EXPECT_LT(rc, 0); // the first result: the session was lost
    EXPECT_EQ(ev_.count(BACK_EVT_REOPEN_GIVEN_UP), 1);
    // The abandon event has to carry the same code that tlEnd returns, and the queue must be empty
    // afterwards.
    EXPECT_EQ(ev_.rcs(BACK_EVT_ABANDONED, ""), std::vector<int>{rc});
    EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED), 0);
    EXPECT_EQ(list_->itemCount, 0u);
}

TEST_F(TxnListTest, EveryEndTxnDroppedFailsTheItemsAfterFiveSends)
{
    writeFile("/d/f", 100);
    writeFile("/d/g", 100);
    newList(TL_TYPE_INCREMENTAL);
    ASSERT_EQ(backFile("f"), 0);
    ASSERT_EQ(backFile("g"), 0);
    // Unlike a drop from the fault plan, which is armed for one verb, this one meets every EndTxn
    // until the faults are cleared.
    srv_->setFault(V_ENDTXN, standin::Fault{standin::FaultKind::Drop, 0, {}, 0});
    EXPECT_EQ(tlEnd(list_), 0);
    srv_->clearFaults();
    // Two files with five sends each give ten. Both take part in every attempt, so they reach the
    // limit together, and each is reported as failed once.
    EXPECT_EQ(verbsIn(V_BACKINS), 10u);
    EXPECT_EQ(ev_.count(BACK_EVT_FAILED, "/f"), 1);
    EXPECT_EQ(ev_.count(BACK_EVT_FAILED, "/g"), 1);
    EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED), 0);
    EXPECT_TRUE(stored("/f").empty());
}

// ---- Event 64 ----

TEST_F(TxnListTest, Event64Replies)
{
    writeFile("/d/f", 100);
    writeFile("/d/g", 100);
    // Both replies keep /f from being sent while /g goes on. They differ in the report: a skip
    // raises event 66 with the reply as its code, a replace raises neither a failure nor a commit.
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
    // The stop is given at the first send event, before any BackIns, so /f is not sent and /g is
    // not reached.
    ev_.reply = [](int event, void*) { return event == BACK_EVT_SEND ? EVR_STOP : 0; };
    EXPECT_EQ(tlEnd(list_), EVR_STOP);
    EXPECT_EQ(verbsIn(V_BACKINS), 0u);
    EXPECT_EQ(ev_.rcs(BACK_EVT_ABANDONED, ""), std::vector<int>{EVR_STOP});
}

} // namespace
