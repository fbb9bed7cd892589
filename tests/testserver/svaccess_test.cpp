// Another node's data through the stand-in: FSQry, BackQry and ArchQry for
// a node other than the signed-on one answer only what that node's access
// rules grant the asking node and the owner it signed on with (nothing
// granted: reason 2), and AuthDel of another node's rule is refused with
// reason 2. Raw verbs in the test's own byte code.
// test-label: server
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testserver/standin.h"
#include "testserver/svfs.h"
#include "testserver/svobj.h"
#include "tests/support/standinnode.h"
#include "tests/testserver/rawbuild.h"
#include "tests/testserver/rawclient.h"
#include "tests/testserver/rawsignon.h"

namespace {

using namespace standin;
using rawbuild::Build;
using Bytes = std::vector<u8>;

constexpr u8 AUTHDEL = 3, ARCHQRY = 70, BACKQRY = 71, BEGINTXN = 18, ENDTXN = 19, FSQRY = 179;
constexpr u8 VOTE_COMMIT = 1;
constexpr u8 NOTHING = 2; // the reason of a query that matched nothing
constexpr char ANY = 0x18;
constexpr u32 FS_D = 3, FS_E = 5;

Bytes beginTxn() { return Build(BEGINTXN, 4).done(); }
Bytes endTxn() { return Build(ENDTXN, 6).u8at(4, VOTE_COMMIT).done(); }
Bytes fsQry(const std::string& node) { return Build(FSQRY, 12).var(4, node).var(8, std::string(1, ANY)).done(); }
Bytes backQry(const std::string& node, u32 fsID, const std::string& hl)
{
    return Build(BACKQRY, 43).var(4, node).u32at(8, fsID).u8at(12, 255).var(13, hl).var(17, std::string(1, ANY))
        .var(29, std::string(1, ANY)).u8at(33, 255).u8at(35, 1).done();
}
Bytes archQry(const std::string& node, u32 fsID, const std::string& hl)
{
    return Build(ARCHQRY, 67).var(4, node).u32at(8, fsID).u8at(12, 255).var(13, hl).var(17, std::string(1, ANY))
        .var(29, std::string(1, ANY)).var(62, "").done();
}

class SvAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        StandInConfig config;
        for (const char* node : {"NODE1", "NODEA", "NODEB", "NODEC"})
            addTestNode(config, node);
        srv_ = std::make_unique<StandIn>(config);
        ASSERT_TRUE(srv_->start());
        FsScript& fs = fsScript(*srv_);
        SvFileSpace d, e;
        d.fsID = FS_D;
        d.name = "/d";
        e.fsID = FS_E;
        e.name = "/e";
        fs.addFileSpace("NODE1", d);
        fs.addFileSpace("NODE1", e);
        auto txn = objStore(*srv_).begin();
        ASSERT_TRUE(txn);
        u64 id = 0;
        for (auto [archive, fsID, hl] : {std::tuple{false, FS_D, "/d/"}, {false, FS_E, "/x/"}, {true, FS_D, "/d/"}}) {
            StoredObject o;
            o.id = ++id;
            o.archive = archive;
            o.fsID = fsID;
            o.type = 1;
            o.hl = hl;
            o.ll = "f";
            o.copyGroup = o.mgmtClass = 1;
            ASSERT_TRUE(txn->put(o)) << txn->error();
        }
        ASSERT_TRUE(txn->commit());
        // NODEA, any owner: the backups of /d; NODEB's owner bob: every archive.
        backupRule_ = addRule(11, "NODEA", std::string(1, ANY), FS_D, "/d/");
        addRule(10, "NODEB", "bob", 0, std::string{ANY, '/'});
    }
    u32 addRule(u8 type, const std::string& node, const std::string& owner, u32 fsID, const std::string& hl)
    {
        return fsScript(*srv_).addRule("NODE1", SvAccessRule{0, type, node, owner, fsID, hl, std::string(1, ANY)});
    }
    std::unique_ptr<RawClient> as(const std::string& node, const std::string& owner)
    {
        auto c = std::make_unique<RawClient>(srv_->port());
        EXPECT_TRUE(rawsignon::signOn(*c, node, false, owner)) << node;
        return c;
    }
    // The replies to a query, and the reason of its closing EndTxn (0: commit).
    static std::pair<size_t, int> ask(RawClient& c, const Bytes& query)
    {
        EXPECT_TRUE(c.send(beginTxn()));
        EXPECT_TRUE(c.send(query));
        size_t replies = 0;
        for (;;) {
            Bytes v = c.readVerb();
            if (v.size() < 4)
                return {replies, -1};
            if (v[2] == ENDTXN)
                return {replies, v.size() >= 6 && v[4] == VOTE_COMMIT ? 0 : v.at(5)};
            ++replies;
        }
    }

    std::unique_ptr<StandIn> srv_;
    u32 backupRule_ = 0;
};

TEST_F(SvAccess, QueriesForAnotherNodeAnswerOnlyWhatItsRulesGrantTheAskingNodeAndOwner)
{
    struct Case {
        const char* asker;
        const char* owner;
        Bytes query;
        size_t replies;
        int reason;
    } cases[] = {
        {"NODEA", "", fsQry("NODE1"), 1, 0},             // the rule's file space only
        {"NODEB", "bob", fsQry("NODE1"), 2, 0},          // file space 0: all of them
        {"NODEB", "ann", fsQry("NODE1"), 0, NOTHING},    // another owner
        {"NODEC", "", fsQry("NODE1"), 0, NOTHING},       // no rule names the node
        {"NODEA", "", backQry("NODE1", FS_D, "/d/"), 1, 0},
        {"NODEA", "", backQry("NODE1", FS_E, "/x/"), 0, NOTHING},
        {"NODEB", "bob", backQry("NODE1", FS_D, "/d/"), 0, NOTHING}, // an archive rule only
        {"NODEB", "bob", archQry("NODE1", FS_D, "/d/"), 1, 0},
        {"NODEB", "ann", archQry("NODE1", FS_D, "/d/"), 0, NOTHING},
        {"NODEA", "", archQry("NODE1", FS_D, "/d/"), 0, NOTHING},
        {"NODE1", "", backQry("NODE1", FS_E, "/x/"), 1, 0},          // its own node: everything
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(n++) + ": " + c.asker + " owner '" + c.owner + "'");
        auto client = as(c.asker, c.owner);
        auto [replies, reason] = ask(*client, c.query);
        EXPECT_EQ(replies, c.replies);
        EXPECT_EQ(reason, c.reason);
    }
}

TEST_F(SvAccess, AnotherNodesRuleCannotBeDeleted)
{
    auto c = as("NODEA", "");
    ASSERT_TRUE(c->send(beginTxn()));
    ASSERT_TRUE(c->send(Build(AUTHDEL, 8).u32at(4, backupRule_).done()));
    ASSERT_TRUE(c->send(endTxn()));
    Bytes answer = c->readVerb();
    ASSERT_GE(answer.size(), 6u);
    EXPECT_EQ(answer[2], ENDTXN);
    EXPECT_EQ(answer[5], NOTHING);
    EXPECT_EQ(fsScript(*srv_).rules("NODE1").size(), 2u);
}

} // namespace
