// The query of one directory's newest version against the stand-in: the
// newest version wins, the to date filters, equal dates keep the first reply,
// a missing directory gives the server's reason, archive queries, and an
// unknown class sends nothing; whether an archive description is free.
// test-label: server
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/highlev.h"
#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "protocol/attrnet.h"
#include "protocol/cuobj.h"
#include "protocol/cuqry.h"
#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "tests/filesys/fstestkit.h"
#include "testserver/svobj.h"
#include "testserver/svstore.h"

namespace {

// The year is held as two bytes, high byte first: 2003 is 0x07D3 and becomes 0x07, 0xD3. Fields
// that are not passed stay zero through the empty initializer.
nfDate dateOf(u16 year, u8 month, u8 day, u8 hour = 0)
{
    nfDate d{};
    d.year[0] = (u8)(year >> 8);
    d.year[1] = (u8)year;
    d.month = month;
    d.day = day;
    d.hour = hour;
    return d;
}

// Each stored version has an inode that no other has, so the inode a query returns tells whose
// attributes were delivered. Ids and inodes do not rise together (id 1 has 30, id 2 has 10), so a
// mix-up between the two versions shows.
class HighLev : public fstest::StandInFixture {
protected:
    void SetUp() override
    {
        StandInFixture::SetUp();
        // A failed assertion in the base SetUp leaves only that function. Without this test the
        // code below would go on to use a server and a store that may not exist.
        if (HasFatalFailure())
            return;
        home_ = store().addFileSpace(fstest::NODE, standin::SvFileSpace{0, "/home", "EXT4", {}, '/', 0, 0, 0, {}, {}});
        // /home/user: three backup versions, the newest active.
        put(1, false, "/", "user", true, dateOf(2003, 5, 1), 30);
        put(2, false, "/", "user", false, dateOf(2001, 1, 1), 10);
        put(3, false, "/", "user", false, dateOf(2002, 1, 1), 20);
        // /home/same: two versions of one second.
        put(4, false, "/", "same", false, dateOf(2002, 2, 2), 40);
        put(5, false, "/", "same", true, dateOf(2002, 2, 2), 50);
        // /home/user/docs archived twice.
        put(6, true, "/user/", "docs", true, dateOf(2004, 1, 1), 60, "first");
        put(7, true, "/user/", "docs", true, dateOf(2005, 1, 1), 70, "second");
        // Drops what the sign-on left in the log, so that received() lists just the verbs a test
        // causes.
        clearLog();
    }
    void TearDown() override
    {
        // The to date is not part of the session or of a query's arguments. If a test left it set,
        // it would filter the queries of the next one.
        hlResettoDate();
        StandInFixture::TearDown();
    }

    void put(u64 id, bool archive, const char* hl, const char* ll, bool active, nfDate ins, u32 inode,
             const char* description = "")
    {
        auto txn = standin::objStore(*srv_).begin();
        ASSERT_NE(txn, nullptr);
        standin::StoredObject o;
        o.id = id;
        o.archive = archive;
        o.active = active;
        o.fsID = home_;
        o.type = CU_OBJ_DIR;
        o.hl = hl;
        o.ll = ll;
        o.description = description;
        o.copyGroup = o.mgmtClass = 1;
        attrib a{};
        a.format = ATTRIB_FORMAT_THIS_PLATFORM;
        a.source = ATTRIB_SOURCE_LOCAL;
        a.type = ATTRIB_TYPE_DIR;
        a.inode = inode;
        // The record is made in two steps, the common head and then the platform part at
        // NETATTRIB_HEAD_LEN. It gets its full length first because both steps write into it by
        // address.
        o.objInfo.assign(NETATTRIB_LEN, 0);
        AttribToNet(o.objInfo.data(), &a);
        AttribDepToNetDep(o.objInfo.data() + NETATTRIB_HEAD_LEN, &a);
        std::memcpy(o.insDate, &ins, sizeof ins);
        ASSERT_TRUE(txn->put(o)) << txn->error();
        ASSERT_TRUE(txn->commit()) << txn->error();
    }

    struct Result {
        int rc;
        u64 objId;
        u32 inode;
        std::string names;
    };
    Result query(u8 cls, const char* hl, const char* ll, u8 state = CU_STATE_ANY, const char* description = "*")
    {
        FileSpec* spec = fmNewFileSpec("/home", hl, ll);
        fmSetfsID(spec, home_);
        attrib a{};
        ServerAttrib s;
        // A pattern that is neither zero nor a valid id: if the query left the server attributes
        // untouched, objId would come back as a large number instead of 0. The inode is reported
        // only for a version that was found, and the names are copied before the spec is deleted.
        std::memset(&s, 0xAA, sizeof s);
        Result r;
        r.rc = hlQryOneObj(sess_, cls, spec, state, fstest::NODE, gStrOSAnyMatch, 1, &a, &s, description);
        r.objId = s.objId;
        r.inode = s.objId != 0 ? a.inode : 0;
        r.names = std::string(spec->hl) + "|" + spec->ll;
        fmDeleteFileSpec(spec);
        return r;
    }

    u32 home_ = 0;
};

TEST_F(HighLev, NewestCountingVersionOfADirectory)
{
    nfDate mid = dateOf(2002, 6, 1), early = dateOf(2000, 1, 1), exact = dateOf(2001, 1, 1);
    struct Case {
        const char* what;
        u8 cls;
        const char* ll;
        u8 state;
        const nfDate* to;
        int rc;
        u64 objId;
        u32 inode;
    } cases[] = {
        {"newest of any state", HL_CLASS_BACKUP, "/user", CU_STATE_ANY, nullptr, 0, 1, 30},
        {"active only", HL_CLASS_BACKUP, "/user", CU_STATE_ACTIVE, nullptr, 0, 1, 30},
        {"inactive only", HL_CLASS_BACKUP, "/user", CU_STATE_INACTIVE, nullptr, 0, 3, 20},
        {"to date between versions", HL_CLASS_BACKUP, "/user", CU_STATE_ANY, &mid, 0, 3, 20},
        {"to date equal to an insert date", HL_CLASS_BACKUP, "/user", CU_STATE_ANY, &exact, 0, 2, 10},
        {"to date before every version", HL_CLASS_BACKUP, "/user", CU_STATE_ANY, &early, 0, 0, 0},
        {"equal dates: the first reply", HL_CLASS_BACKUP, "/same", CU_STATE_ANY, nullptr, 0, 4, 40},
        {"no such directory", HL_CLASS_BACKUP, "/none", CU_STATE_ANY, nullptr, 2, 0, 0},
    };
    // The to date includes its own day: 2001-01-01 still finds version 2, inserted on that date,
    // while 2002-06-01 passes over version 1 of 2003 and takes version 3. A date before every
    // version gives return code 0 with objId 0, unlike a missing directory, which gives 2.
    for (const Case& c : cases) {
        if (c.to != nullptr)
            hlSettoDate(c.to);
        else
            hlResettoDate();
        Result r = query(c.cls, "", c.ll, c.state);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(r.objId, c.objId) << c.what;
        EXPECT_EQ(r.inode, c.inode) << c.what;
    }
    hlResettoDate();
    // One query for each case, also where nothing is found, so no case is answered without the
    // server or asked twice.
    EXPECT_EQ(received(), std::vector<std::string>(std::size(cases), "BackQry"));
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(HighLev, AllZeroServerAttributesWhenNothingCounts)
{
    nfDate early = dateOf(1990, 1, 1);
    hlSettoDate(&early);
    FileSpec* spec = fmNewFileSpec("/home", "", "/user");
    fmSetfsID(spec, home_);
    attrib a{};
    ServerAttrib s;
    std::memset(&s, 0xAA, sizeof s);
    EXPECT_EQ(hlQryOneObj(sess_, HL_CLASS_BACKUP, spec, CU_STATE_ANY, fstest::NODE, gStrOSAnyMatch, 1, &a, &s, ""),
              0);
    ServerAttrib zero;
    std::memset(&zero, 0, sizeof zero);
    // The whole structure is compared, not just the id, so none of the 0xAA bytes may remain when
    // the function reports success without a version.
    EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
    fmDeleteFileSpec(spec);
}

TEST_F(HighLev, ArchiveQueriesAndTheNamesOfTheReply)
{
    Result r = query(HL_CLASS_ARCHIVE, "/user", "/docs");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.objId, 7u);
    EXPECT_EQ(r.inode, 70u);
    EXPECT_EQ(r.names, "/user|/docs");
    // The helper's default description "*" admits both archive copies and the one of 2005 wins.
    // With "first" only version 6 is left, although it is the older one.
    r = query(HL_CLASS_ARCHIVE, "/user", "/docs", CU_STATE_ANY, "first");
    EXPECT_EQ(r.objId, 6u);
    // A pattern query takes the names of the version found.
    r = query(HL_CLASS_BACKUP, "", "/us*");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.objId, 1u);
    EXPECT_EQ(r.names, "|/user");
    EXPECT_EQ(received(), (std::vector<std::string>{"ArchQry", "ArchQry", "BackQry"}));

    clearLog();
    // A class that is neither backup nor archive is no error: the call returns 0 and the empty log
    // shows that nothing was sent.
    EXPECT_EQ(query(7, "", "/user").rc, 0);
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(HighLev, WhetherAnArchiveDescriptionIsFree)
{
    u32 unique = 9;
    // Must run before the function map is set below. Without the function the call sends nothing,
    // yet it still overwrites the 9 with 0, so the caller is never left with an old answer.
    EXPECT_EQ(hlIsDescriptionUnique(sess_, "first", fstest::NODE, "", 1, &unique), HL_RC_NO_FUNCTION);
    EXPECT_EQ(unique, 0u);
    EXPECT_TRUE(received().empty());

    u8 map[SESS_FUNC_MAP_SIZE] = {};
    // Turns on a single function: the byte is the function number divided by 8 and the bit within
    // it is the remainder, taken from the mask table.
    map[HL_FUNC_DESC_QUERY / 8] = bvtMaskTable[HL_FUNC_DESC_QUERY % 8];
    sess_->sessCopyFuncMap(sess_, map);
    struct Case {
        const char* pattern;
        u32 unique;
    } cases[] = {{"first", 0}, {"sec*", 0}, {"third", 1}};
    // The stored descriptions are "first" and "second". The pattern "sec*" matches the latter and
    // so counts as taken, while "third" matches neither and is free.
    for (const Case& c : cases) {
        unique = 9;
        EXPECT_EQ(hlIsDescriptionUnique(sess_, c.pattern, fstest::NODE, "", 1, &unique), 0) << c.pattern;
        EXPECT_EQ(unique, c.unique) << c.pattern;
    }
    EXPECT_TRUE(pingRoundTrip());
}

} // namespace
