// Access-rule validation against the stand-in: the operand "*", unknown
// file spaces, matching and non-matching names for backup and archive
// rules, the access node and owner the query carries, the programming
// interface's own spec, and a failing query.
// test-label: server
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filesys/buaccess.h"
#include "filesys/ctable.h"
#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "protocol/attrnet.h"
#include "protocol/cufs.h"
#include "protocol/cuobj.h"
#include "protocol/cuqry.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/optobj.h"
#include "tests/filesys/fstestkit.h"
#include "testserver/svfs.h"
#include "testserver/svobj.h"
#include "testserver/svstore.h"

namespace {

using Names = std::vector<std::string>;

// Every test starts from the same small store: one file space for each of two nodes, with backup
// and archive objects of different owners. Validation reads it through the session, while the
// helpers write to it directly.
class BuAccess : public fstest::ServerTableFixture {
protected:
    void SetUp() override
    {
        ServerTableFixture::SetUp();
        // A failed assertion in the base SetUp leaves just that function, so it has to be asked
        // for here before the store is used.
        if (HasFatalFailure())
            return;
        // /home belongs to the session's own node and /data to NODE2. A path below /data is
        // therefore unknown until a test changes the access node.
        home_ = store().addFileSpace(fstest::NODE, standin::SvFileSpace{0, "/home", "EXT4", {}, '/', 0, 0, 0, {}, {}});
        data_ = store().addFileSpace("NODE2", standin::SvFileSpace{0, "/data", "EXT4", {}, '/', 0, 0, 0, {}, {}});
        sess_->sessSetString(sess_, SESS_ACCESS_NODE, fstest::NODE);
        sess_->sessSetString(sess_, SESS_ACCESS_OWNER, "");
        // On the wire the delimiter between the parts ends the high-level name.
        put(false, home_, "/user/", "a.txt", "alice", false); // inactive backup only
        put(false, home_, "/", "top.txt", "alice", true);
        put(true, home_, "/user/", "arch.txt", "bob", true);
        put(false, data_, "/", "d.bin", "carol", true);
        // Writing the objects and setting up the session may leave entries, so the log is emptied
        // for the tests that compare the verbs received.
        clearLog();
    }
    // The spec made by the last validation belongs to the fixture. It is deleted here, or by the
    // next call of validate.
    void TearDown() override
    {
        if (spec_ != nullptr)
            fmDeleteFileSpec(spec_);
        ServerTableFixture::TearDown();
    }

    // The function returns nothing because the fatal assertions inside it need that. The
    // attributes are stored in network form, fixed head first and system-dependent part after it,
    // as the query's reply hands them back to the client.
    void put(bool archive, u32 fsID, const char* hl, const char* ll, const char* owner, bool active)
    {
        standin::ObjStore& objects = standin::objStore(*srv_);
        auto txn = objects.begin();
        ASSERT_NE(txn, nullptr);
        standin::StoredObject o;
        o.archive = archive;
        o.fsID = fsID;
        o.type = 1;
        o.hl = hl;
        o.ll = ll;
        o.owner = owner;
        o.copyGroup = o.mgmtClass = 1;
        attrib a{};
        o.objInfo.assign(NETATTRIB_LEN, 0);
        AttribToNet(o.objInfo.data(), &a);
        AttribDepToNetDep(o.objInfo.data() + NETATTRIB_HEAD_LEN, &a);
        ASSERT_NE(txn->insert(o), 0u) << txn->error();
        // An object is inserted as active and then deactivated within the same transaction, which
        // leaves a name with no active version.
        if (!active) {
            int changed = 0;
            ASSERT_TRUE(txn->deactivate(fsID, 1, hl, ll, changed));
        }
        ASSERT_TRUE(txn->commit()) << txn->error();
    }

    // Each call starts with a null spec, so what spec_ holds afterwards comes from this operand
    // alone, and a null left there shows that parsing failed.
    int validate(u8 kind, const char* operand)
    {
        if (spec_ != nullptr)
            fmDeleteFileSpec(spec_);
        spec_ = nullptr;
        return buValidateAccess(sess_, kind, &spec_, table_, operand);
    }
    std::string shown() const
    {
        return spec_ == nullptr ? "(none)"
                                : std::string(spec_->fs) + "|" + spec_->hl + "|" + spec_->ll + "|" +
                                      std::to_string(spec_->fsID);
    }

    FileSpec* spec_ = nullptr;
    u32 home_ = 0, data_ = 0;
};

TEST_F(BuAccess, OutcomesOfOperands)
{
    struct Case {
        u8 kind;
        const char* operand;
        int rc;
        const char* spec; // "" : not checked
        Names verbs;      // what reached the server beside the table's reload
    } cases[] = {
        {CU_ACCESS_BACKUP, "*", BU_ACCESS_VALID, "|*|/*|0", {}},
        {CU_ACCESS_BACKUP, "{/nowhere}/x", BU_ACCESS_NO_FILESPACE, "", {"FSQry"}},
        {CU_ACCESS_BACKUP, "/data/d.bin", BU_ACCESS_NO_FILESPACE, "", {"FSQry"}},
        {CU_ACCESS_BACKUP, "/home/user/a.txt", BU_ACCESS_VALID, "", {"FSQry", "BackQry"}},
        {CU_ACCESS_BACKUP, "/home/user/*", BU_ACCESS_VALID, "", {"FSQry", "BackQry"}},
        {CU_ACCESS_BACKUP, "/home/user/b.txt", BU_ACCESS_NO_MATCH, "", {"FSQry", "BackQry"}},
        {CU_ACCESS_BACKUP, "/home/user/arch.txt", BU_ACCESS_NO_MATCH, "", {"FSQry", "BackQry"}},
        {CU_ACCESS_ARCHIVE, "/home/user/arch.txt", BU_ACCESS_VALID, "", {"FSQry", "ArchQry"}},
        {CU_ACCESS_ARCHIVE, "/home/user/a.txt", BU_ACCESS_NO_MATCH, "", {"FSQry", "ArchQry"}},
        {CU_ACCESS_BACKUP, "{/home}", BU_ACCESS_VALID, "/home||/*", {"FSQry", "BackQry"}},
        {CU_ACCESS_BACKUP, "{/home/x", BU_ACCESS_BAD_OPERAND, "(none)", {}},
    };
    // The cases show where validation ends. "*" and the operand with the unclosed brace send
    // nothing, an unknown file space ends after the table's reload, and the others go on to the
    // query of their kind. An inactive backup is enough for a match, but an archive does not
    // satisfy a backup rule, nor the reverse.
    for (const Case& c : cases) {
        clearLog();
        EXPECT_EQ(validate(c.kind, c.operand), c.rc) << c.operand;
        if (std::strlen(c.spec) != 0) {
            EXPECT_EQ(shown().substr(0, std::strlen(c.spec)), c.spec) << c.operand;
        }
        EXPECT_EQ(received(), c.verbs) << c.operand;
    }
    // An answered ping shows that no reply of an earlier query was left unread.
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(BuAccess, TheQueryCarriesTheAccessNodeAndOwner)
{
    // NODE2 lets this node see its backups (the server applies its rules).
    standin::fsScript(*srv_).withStore([](standin::FsScript::Store& st) {
        standin::SvAccessRule rule;
        rule.id = st.nextRuleID++;
        rule.type = CU_ACCESS_BACKUP;
        rule.node = fstest::NODE;
        rule.hl = "\x18";
        rule.ll = "\x18";
        // The rule is filed under the node that grants access, and its node field names the one
        // that receives it.
        st.rules["NODE2"].push_back(rule);
        return 0;
    });
    sess_->sessSetString(sess_, SESS_ACCESS_NODE, "NODE2");
    EXPECT_EQ(validate(CU_ACCESS_BACKUP, "/data/d.bin"), BU_ACCESS_VALID);
    EXPECT_EQ(spec_->fsID, data_);
    bool noted = false;
    for (const standin::VerbLogEntry& e : srv_->log().entries())
        noted = noted || (e.dir == standin::LogDir::Note && e.summary.find("BackQry node NODE2") != std::string::npos);
    EXPECT_TRUE(noted) << "the query names the access node";

    sess_->sessSetString(sess_, SESS_ACCESS_NODE, fstest::NODE);
    // The object top.txt belongs to alice. The same operand is valid with her as access owner and
    // finds nothing with bob.
    sess_->sessSetString(sess_, SESS_ACCESS_OWNER, "alice");
    EXPECT_EQ(validate(CU_ACCESS_BACKUP, "/home/top.txt"), BU_ACCESS_VALID);
    sess_->sessSetString(sess_, SESS_ACCESS_OWNER, "bob");
    EXPECT_EQ(validate(CU_ACCESS_BACKUP, "/home/top.txt"), BU_ACCESS_NO_MATCH);
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(BuAccess, TheProgrammingInterfaceChecksAndCompletesItsOwnSpec)
{
    // The client type is an option outside the fixture, so the old value is kept and put back at
    // the end for the tests that follow.
    u32 oldType = ctCLBackup;
    optionObjectP->optGetClientType(optionObjectP, &oldType);
    ASSERT_EQ(optionObjectP->optSetClientType(optionObjectP, ctCLAPI), 0);

    FileSpec* own = fmNewFileSpec("/home", "", "");
    ASSERT_NE(own, nullptr);
    // The spec has no file space number yet. This interface gets no lookup by name, so the call is
    // refused until fmSetfsID supplies the number.
    EXPECT_EQ(buValidateAccess(sess_, CU_ACCESS_BACKUP, &own, table_, "/home"), BU_ACCESS_NO_FILESPACE);
    fmSetfsID(own, home_);
    EXPECT_EQ(buValidateAccess(sess_, CU_ACCESS_BACKUP, &own, table_, "/home"), BU_ACCESS_VALID);
    EXPECT_STREQ(own->ll, "/*") << "an empty low-level part names everything";
    // The log covers both calls so far, so the refused one sent nothing.
    EXPECT_EQ(received(), (Names{"BackQry"})) << "nothing parsed, no table reload";
    EXPECT_EQ(buValidateAccess(sess_, CU_ACCESS_BACKUP, &own, table_, "*"), BU_ACCESS_VALID);
    EXPECT_STREQ(own->hl, "*");
    EXPECT_EQ(own->fsID, 0u);
    fmDeleteFileSpec(own);
    // For this client type the spec has to come from the caller. A null one is refused although
    // the operand would be a usable path.
    FileSpec* none = nullptr;
    EXPECT_EQ(buValidateAccess(sess_, CU_ACCESS_BACKUP, &none, table_, "/home"), BU_ACCESS_BAD_OPERAND);

    optionObjectP->optSetClientType(optionObjectP, oldType);
}

// A reply the validation cannot read fails it, and the rest of the list is
// read and dropped: the session is in step for its next verb.
TEST_F(BuAccess, AMalformedOrStrayReplyIsDrainedAndTheSessionStaysInStep)
{
    struct Case {
        const char* what;
        std::vector<u8> reply;
    } cases[] = {
        {"a reply shorter than its fixed part", {0, 6, VB_BackQryResp, 0xA5, 0, 0}},
        {"a verb of another list", {0, 4, VB_FSQRYRESP, 0xA5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        srv_->setHandler(VB_BackQry, [&](standin::Session& s, const standin::Verb&) {
            s.send(c.reply);
            s.send(standin::endTxnVerb(standin::ENDTXN_VOTE_COMMIT, 0));
            standin::txnScript(*srv_).setOpen(s.id(), false);
            return standin::HandlerResult::Continue;
        });
        EXPECT_EQ(validate(CU_ACCESS_BACKUP, "/home/top.txt"), BU_ACCESS_QUERY_FAILED);
        EXPECT_TRUE(pingRoundTrip()) << "the list's EndTxn was drained";
    }
}

// A query that cannot be sent fails the validation.
int (*realSend)(SessionObject*, const u8*) = nullptr;
// Just the backup query is refused. Other verbs go through, so the file space lookup before it
// still works and the failure comes from the query.
int refuseQueries(SessionObject* sess, const u8* verb)
{
    return cuVerbCode(verb) == VB_BackQry ? -50 : realSend(sess, verb);
}

TEST_F(BuAccess, AQueryThatCannotBeSentFails)
{
    // The real function has to be saved before the replacement is put in, because refuseQueries
    // calls it for the verbs it lets through. It is put back afterwards so that teardown uses an
    // unchanged session.
    realSend = sess_->sessSendVerb;
    sess_->sessSendVerb = refuseQueries;
    EXPECT_EQ(validate(CU_ACCESS_BACKUP, "/home/top.txt"), BU_ACCESS_QUERY_FAILED);
    sess_->sessSendVerb = realSend;
}

} // namespace
