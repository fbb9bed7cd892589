// The object verbs and query readers against the storage-server stand-in on
// a loopback port, each inside a transaction: a file's attributes read from
// the file system travel in BackIns and come back from BackQry and
// BackActiveQry unchanged; updates, rebinds, renames and deletes change what
// the server lists; archives are inserted, listed by description, updated
// and deleted. The stand-in reads every verb with its own decoder.
// test-label: server
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "protocol/attrnet.h"
#include "protocol/cuobj.h"
#include "protocol/cuqry.h"
#include "protocol/cutxn.h"
#include "protocol/session.h"
#include "runtime/optblock.h"
#include "testserver/standin.h"
#include "testserver/svobj.h"
#include "testserver/svclock.h"
#include "tests/support/testcore.h"
#include "tests/support/testopts.h"
#include "tests/support/testsignon.h"
#include "unixware/pstcp.h"
#include "tests/support/testspec.h"

namespace {

using standin::StandIn;
using standin::StoredObject;

// The file space name is always "/", and objects are told apart by fsID instead. The strings let
// callers build names from dir_.
Spec makeSpec(const std::string& hl, const std::string& ll, u32 fsID)
{
    Spec s(fmNewFileSpec("/", hl.c_str(), ll.c_str()));
    fmSetfsID(s.get(), fsID);
    return s;
}

// The three values differ, so a class and a group swapped on the way to the server or back would
// fail the comparisons.
constexpr u32 FS = 5, CLASS = 11, GROUP = 21;

// One object of a listing.
struct Listed {
    u32 fsID = 0;
    // The description is filled for archive listings and left empty for backups.
    std::string hl, ll, desc;
    attrib a{};
    ServerAttrib sa{};
};

// Each test gets its own server, options and signed-on session. Changes go through inTxn and
// listings through list; the expected results come from the local file or from the server's own
// store.
class CuObjServerTest : public ::testing::Test {
protected:
    // The order matters: the server picks up its port in start, the options and the session need
    // that port, and the verbs need a session that is initialised and signed on.
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("cuobjsrv_test"));
        dir_ = core_.dir();
        // The call returns the waits that were in force, which TearDown puts back so that later
        // tests do not inherit these.
        waits_ = tcpSetTestWaits(TcpTestWaits{200, 1});
        srv_ = std::make_unique<StandIn>(testStandInConfig());
        std::string error;
        ASSERT_TRUE(srv_->start(&error)) << error;

        opts_ = newTestOptions(srv_->port());
        ASSERT_NE(opts_, nullptr);
        sess_ = new_SessionObject(opts_);
        ASSERT_NE(sess_, nullptr);
        sess_->sessFillSCBstartUp(sess_, "127.0.0.1", srv_->port(), "NODE1", 1, 0, "en_US");
        ASSERT_EQ(sess_->sessInit(sess_), 0);
        ASSERT_EQ(openAndSignOn(sess_), 0);
        sess_->sessSetServerLevel(sess_, 5, 1, 0, 0);
    }
    // Undoes SetUp in reverse: the session goes first, while its server is still running and the
    // options it was built with still exist.
    void TearDown() override
    {
        delete_SessionObject(sess_);
        srv_->stop();
        srv_.reset();
        std::free(opts_);
        tcpSetTestWaits(waits_);
        core_.stop();
    }

    // One update unit: BeginTxn, the verbs, EndTxn committed by the server.
    template <typename Fn> void inTxn(Fn verbs)
    {
        ASSERT_EQ(cuBeginTxn(sess_), 0);
        // An ASSERT failing inside the lambda leaves just the lambda, so the transaction is still
        // ended below.
        verbs();
        // cuEndTxn receives both by address. The vote is read again afterwards, since the call can
        // return 0 although the server did not commit.
        u8 vote = CU_VOTE_COMMIT, reason = 0;
        ASSERT_EQ(cuEndTxn(sess_, &vote, &reason), 0);
        EXPECT_EQ(vote, CU_VOTE_COMMIT);
    }

    // Reads a whole listing; rc is the reader's last result.
    std::vector<Listed> list(bool archive, int* rc)
    {
        std::vector<Listed> out;
        // Reads one object per round until the reader returns nonzero. RC_FINISHED is the normal
        // end, and the caller decides whether another code was expected.
        for (;;) {
            Listed l;
            char hl[CU_HL_SIZE], ll[CU_LL_SIZE], desc[256];
            *rc = archive ? cuGetArchQryResp(sess_, &l.fsID, hl, sizeof hl, ll, sizeof ll, &l.a, &l.sa, desc,
                                             sizeof desc)
                          : cuGetBackQryResp(sess_, &l.fsID, hl, sizeof hl, ll, sizeof ll, &l.a, &l.sa);
            if (*rc != 0)
                return out;
            l.hl = hl;
            l.ll = ll;
            // The backup reader is not given the desc buffer, so its contents are unset in that
            // case and must not be read.
            l.desc = archive ? desc : "";
            out.push_back(l);
        }
    }
    std::vector<Listed> backQry(const char* ll, u8 state, int expectRc = RC_FINISHED)
    {
        // A query opens a transaction of its own, but here the listing is read to its end instead
        // of calling cuEndTxn. When nothing matches, the tests expect the code 2 in place of
        // RC_FINISHED.
        Spec pattern = makeSpec(dir_, ll, FS);
        EXPECT_EQ(cuBeginTxn(sess_), 0);
        EXPECT_EQ(cuBackQry(sess_, "node1", pattern.get(), CU_OBJ_ANY, 0, 0, "", state, 1, nullptr), 0);
        int rc = 0;
        std::vector<Listed> out = list(false, &rc);
        EXPECT_EQ(rc, expectRc);
        return out;
    }

    // The attribute record of a file, as the engines build it.
    std::vector<u8> recordOf(const std::string& name, attrib* a)
    {
        // The file must exist by now, because its attributes are read from disk. They are also
        // left in *a for the caller to compare with.
        Spec s = makeSpec(dir_, "/" + name, FS);
        EXPECT_EQ(fioGetAttrib(s.get(), a, 0), 0);
        std::vector<u8> rec(NETATTRIB_LEN);
        AttribToNet(rec.data(), a);
        // The record has two parts written by separate calls: the head at offset 0 and the
        // platform-dependent part right behind it.
        AttribDepToNetDep(rec.data() + NETATTRIB_HEAD_LEN, a);
        return rec;
    }

    // Looks straight into the server's store, without the protocol, so what was sent can be
    // checked apart from the query readers.
    std::vector<StoredObject> stored() { return standin::objStore(*srv_).objects(); }

    TestCore core_;
    std::string dir_; // the scratch directory, which holds the files backed up
    std::unique_ptr<StandIn> srv_;
    optionBlock* opts_ = nullptr;
    SessionObject* sess_ = nullptr;
    TcpTestWaits waits_{};
};

TEST_F(CuObjServerTest, BackedUpAttributesComeBackFromTheQueries)
{
    // The temporary stream closes at the end of this statement, so the data is in the file before
    // recordOf reads the attributes.
    std::ofstream(dir_ + "/b.txt") << "some data";
    attrib a{};
    std::vector<u8> rec = recordOf("b.txt", &a);
    Spec spec = makeSpec(dir_, "/b.txt", FS);
    // 5368709123, or 0x1 and 0x40000003 as two words. It differs on purpose from the real file
    // size, 9 bytes, which travels inside the record: the store must show the first and the
    // queried attributes the second.
    u64 bigSize = (5ULL << 30) + 3; // the size the verb carries, above 4 GiB
    inTxn([&] {
        ASSERT_EQ(cuBackIns(sess_, spec.get(), CU_OBJ_FILE, CLASS, GROUP, "root", rec.data(), (u16)rec.size(),
                            bigSize, 0),
                  0);
    });
    std::vector<StoredObject> objs = stored();
    ASSERT_EQ(objs.size(), 1u);
    EXPECT_EQ(objs[0].hl, dir_ + "/"); // the separator travels at the end of the high-level name
    EXPECT_EQ(objs[0].ll, "b.txt");
    EXPECT_EQ(objs[0].size, bigSize);
    EXPECT_EQ(objs[0].objInfo, rec);

    std::vector<Listed> got = backQry("/*", CU_STATE_ACTIVE);
    ASSERT_EQ(got.size(), 1u);
    const Listed& l = got[0];
    EXPECT_EQ(l.fsID, FS);
    // The reader undoes the move of the separator: stored as dir_ + "/" and "b.txt", the name
    // comes back as dir_ and "/b.txt".
    EXPECT_EQ(l.hl, dir_);
    EXPECT_EQ(l.ll, "/b.txt");
    EXPECT_EQ(l.sa.state, SA_STATE_ACTIVE);
    EXPECT_EQ(l.sa.objId, objs[0].id);
    // Seven bytes is the whole date. This is the first object stored, and it carries the starting
    // time of the server's own clock, so the check does not depend on the real time.
    EXPECT_EQ(std::memcmp(&l.sa.insDate, standin::SV_CLOCK_START.data(), 7), 0);
    EXPECT_EQ(l.a.classId, CLASS);
    EXPECT_EQ(l.a.copyGroupId, GROUP);
    EXPECT_EQ(l.a.size, a.size);
    EXPECT_EQ(l.a.type, a.type);
    // The platform part is compared as raw bytes, so a field lost or altered in either conversion
    // shows up even if no check names it.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const u8*>(&l.a) + ATTRIB_PLATFORM_OFFSET,
                          reinterpret_cast<const u8*>(&a) + ATTRIB_PLATFORM_OFFSET, ATTRIB_PLATFORM_BYTES),
              0)
        << "owner, mode, times, inode and the rest come back as read";
    EXPECT_EQ(fioCmpAttribs(&l.a, &a), ATTRIBS_EQUAL);

    // The active list of the file space.
    ASSERT_EQ(cuBeginTxn(sess_), 0);
    ASSERT_EQ(cuBackActiveQry(sess_, FS, CU_OBJ_ANY), 0);
    int rc = 0;
    got = list(false, &rc);
    EXPECT_EQ(rc, RC_FINISHED);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ll, "/b.txt");
    // This listing gives no object id, whereas the backup query above returned the stored one.
    EXPECT_EQ(got[0].sa.objId, 0u);
}

TEST_F(CuObjServerTest, UpdatesRebindsRenamesAndDeletes)
{
    std::ofstream(dir_ + "/f") << "x";
    attrib a{};
    std::vector<u8> rec = recordOf("f", &a);
    Spec spec = makeSpec(dir_, "/f", FS);
    inTxn([&] {
        ASSERT_EQ(cuBackIns(sess_, spec.get(), CU_OBJ_FILE, CLASS, GROUP, "root", rec.data(), (u16)rec.size(), 1, 0),
                  0);
    });
    attrib changed = a;
    // Octal for a regular file with read and write for the owner alone. The file on disk is left
    // as it is; the change exists in the second record only.
    changed.mode = 0100600;
    std::vector<u8> rec2(NETATTRIB_LEN);
    AttribToNet(rec2.data(), &changed);
    AttribDepToNetDep(rec2.data() + NETATTRIB_HEAD_LEN, &changed);
    inTxn([&] {
        // The null owner goes out as an empty pair, and the flag names the attributes as the field
        // to change.
        ASSERT_EQ(cuBackUpd(sess_, spec.get(), CU_OBJ_FILE, GROUP, nullptr, rec2.data(), (u16)rec2.size(),
                            CU_UPD_ATTRIBUTES),
                  0);
        ASSERT_EQ(cuBackRebind(sess_, spec.get(), CU_OBJ_FILE, GROUP, CLASS + 1), 0);
    });
    std::vector<Listed> got = backQry("/f", CU_STATE_ACTIVE);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].a.mode, 0100600u);
    // The mode comes from the new record and the class, 12, from the rebind, so both verbs of the
    // one transaction took effect.
    EXPECT_EQ(got[0].a.classId, CLASS + 1);
    EXPECT_EQ(stored()[0].owner, "root") << "an owner not given stays";

    inTxn([&] {
        // The high-level name stays the same and "/f" becomes "/g". The two pairs must differ
        // somewhere, or the call would return 0 without sending.
        ASSERT_EQ(cuBackRename(sess_, FS, CU_OBJ_FILE, dir_.c_str(), "/f", dir_.c_str(), "/g"), 0);
    });
    // Asking for any state also rules out an inactive version left behind under the old name.
    EXPECT_TRUE(backQry("/f", CU_STATE_ANY, 2).empty()) << "nothing matched";
    got = backQry("/g", CU_STATE_ACTIVE);
    ASSERT_EQ(got.size(), 1u);

    Spec g = makeSpec(dir_, "/g", FS);
    inTxn([&] { ASSERT_EQ(cuBackDel(sess_, g.get(), CU_OBJ_FILE, GROUP), 0); });
    EXPECT_TRUE(backQry("/*", CU_STATE_ACTIVE, 2).empty());
    // A delete does not remove the object: the active listing is now empty, and the same entry,
    // still named "/g", turns up as inactive.
    got = backQry("/*", CU_STATE_INACTIVE);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ll, "/g");
    EXPECT_NE(got[0].sa.state, SA_STATE_ACTIVE);
}

TEST_F(CuObjServerTest, ArchivesAreListedUpdatedAndDeleted)
{
    std::ofstream(dir_ + "/a1") << "1";
    attrib a{};
    std::vector<u8> rec = recordOf("a1", &a);
    Spec spec = makeSpec(dir_, "/a1", FS);
    inTxn([&] {
        ASSERT_EQ(cuArchIns(sess_, spec.get(), CU_OBJ_FILE, CLASS, GROUP, nullptr, "yearly 2024", rec.data(),
                            (u16)rec.size(), 1, 0),
                  0);
        // Same name, class and group as the first archive. Both are kept side by side, so the
        // description or the object id is needed to tell them apart.
        ASSERT_EQ(cuArchIns(sess_, spec.get(), CU_OBJ_FILE, CLASS, GROUP, nullptr, "monthly", rec.data(),
                            (u16)rec.size(), 1, 0),
                  0);
    });

    auto archQry = [&](const char* desc, int expectRc) {
        Spec pattern = makeSpec(dir_, "/*", FS);
        nfDate low{}, high{};
        // Year 0xFFFF makes the upper bound as late as the date format allows, and the zeroed low
        // date leaves the range open below. The same pair serves for the insert and the expiry
        // dates.
        dateSetYear(&high, 0xFFFF);
        EXPECT_EQ(cuBeginTxn(sess_), 0);
        EXPECT_EQ(cuArchQry(sess_, "node1", pattern.get(), CU_OBJ_ANY, 0, 0, nullptr, 2, &low, &high, &low, &high,
                            desc),
                  0);
        int rc = 0;
        std::vector<Listed> out = list(true, &rc);
        EXPECT_EQ(rc, expectRc);
        return out;
    };
    // The pattern matches "yearly 2024" but not "monthly", although both archives have the name
    // "/a1".
    std::vector<Listed> got = archQry("yearly*", RC_FINISHED);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].desc, "yearly 2024");
    EXPECT_EQ(got[0].hl, dir_);
    EXPECT_EQ(got[0].ll, "/a1");
    EXPECT_EQ(got[0].sa.state, SA_STATE_ACTIVE);

    // The distinct descriptions.
    ASSERT_EQ(cuBeginTxn(sess_), 0);
    ASSERT_EQ(cuArchDescQry(sess_, "node1", nullptr, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> descs;
    for (;;) {
        char desc[256];
        nfDate date{};
        u8 b = 0;
        // One description is returned per call. The outputs this test does not need are passed as
        // null with size 0.
        int rc = cuGetArchDescQryResp(sess_, desc, sizeof desc, nullptr, 0, nullptr, nullptr, 0, &date, &b, 1);
        if (rc != 0) {
            EXPECT_EQ(rc, RC_FINISHED);
            break;
        }
        descs.push_back(desc);
    }
    // "monthly" comes first although it was inserted second, so the list does not follow the order
    // of insertion.
    EXPECT_EQ(descs, (std::vector<std::string>{"monthly", "yearly 2024"}));

    // A new description, then the archive is deleted.
    u64 id = got[0].sa.objId;
    inTxn([&] { ASSERT_EQ(cuArchUpd(sess_, id, CU_OBJ_FILE, nullptr, nullptr, 0, "kept", 4), 0); }); // 4: the description
    got = archQry("kept", RC_FINISHED);
    ASSERT_EQ(got.size(), 1u);
    // The update changes the description in place: the archive is found under "kept" with its old
    // id, which the delete below can therefore still use.
    EXPECT_EQ(got[0].sa.objId, id);
    inTxn([&] { ASSERT_EQ(cuArchDel(sess_, id), 0); });
    EXPECT_TRUE(archQry("kept", 2).empty());
    // Two archives were stored under one name and one was deleted by its id, so the "monthly" one
    // must still be listed.
    EXPECT_EQ(archQry("", RC_FINISHED).size(), 1u);
}

} // namespace
