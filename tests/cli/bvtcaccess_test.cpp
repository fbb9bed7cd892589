// SET ACCESS, QUERY ACCESS and DELETE ACCESS of bvtc run as a process
// against the stand-in, signed on as the node that owns the data (NODE1) or
// as the node it grants access to (NODEA): the rule a SET ACCESS sends and
// what it lets the other node see, its refusals and their messages, every
// form of a listed rule, and the deletion prompt's replies.
// test-label: server
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cli/restkit.h"
#include "testserver/svfs.h"

namespace {

using restkit::BvtcRun;
using restkit::has;
using restkit::shown;

constexpr const char* NODEA = "NODEA";
// The verb numbers select entries of the server's log through summaries, and name the verbs whose
// failure a test provokes.
constexpr u32 VB_AUTHDEF = 193;
constexpr u32 VB_AUTHDEL = 3;
constexpr u32 VB_BACKQRY = 71;
constexpr char ANY = 0x18; // the wire's '*'

// Adds a second node and a backed-up sample to the common client fixture.
class BvtcAccess : public restkit::BvtcFixture {
protected:
    void configure(standin::StandInConfig& config) override
    {
        // NODEA gets the password of the first node, so the same client option file signs on
        // either node and asNode has to change just the name.
        config.nodes.push_back(standin::NodeEntry{NODEA, config.nodes.at(0).password, false, false, ""});
        // A policy set belongs to one node, so NODEA gets a copy of the first one under its own
        // name.
        standin::SvPolicySet set = config.policySets.at(0);
        set.node = NODEA;
        config.policySets.push_back(set);
    }
    void SetUp() override
    {
        BvtcFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function alone; without this check
        // the backup would run against a half-built fixture.
        if (HasFatalFailure())
            return;
        sample_ = makeSample();
        // The client has not been switched to another node yet, so the sample is stored as the
        // data of NODE1.
        BvtcRun r = bvtc({"selective", sample_ + "/*"});
        ASSERT_EQ(r.status, 0) << shown(r);
    }
    // Signs the next runs on as node.
    void asNode(const std::string& node) { writeSysFile("", node); }
    std::string node1() const { return config_.nodes.at(0).name; }
    standin::FsScript& fs() { return standin::fsScript(*srv_); }
    // A rule of NODE1 laid out as the wire carries it.
    u32 addRule(u8 type, const std::string& node, const std::string& owner, u32 fsID, const std::string& hl,
                const std::string& ll)
    {
        // The rule goes in with number 0 and the call returns the number it was given, which tests
        // later compare with ruleIds.
        return fs().addRule(node1(), standin::SvAccessRule{0, type, node, owner, fsID, hl, ll});
    }
    // Returns the numbers of the remaining rules in the server's order, so a comparison shows
    // which rules were deleted and not just how many.
    std::vector<u32> ruleIds()
    {
        std::vector<u32> ids;
        for (const standin::SvAccessRule& r : fs().rules(node1()))
            ids.push_back(r.id);
        return ids;
    }

    std::string sample_;
};

TEST_F(BvtcAccess, ABackupRuleLetsTheOtherNodeSeeTheObjectsItDidNotSeeBefore)
{
    asNode(NODEA);
    // The refusal before the grant is the baseline: without it, a server that ignored rules would
    // also pass the second half of the test.
    BvtcRun before = bvtc({"restore", sample_ + "/*", path("before") + "/", "-fromnode=" + node1()});
    EXPECT_NE(before.status, 0) << shown(before);
    EXPECT_TRUE(has(before.err, "GRZ1084E")) << shown(before);
    EXPECT_NE(access(path("before/sample/a.txt").c_str(), F_OK), 0);
    BvtcRun listedBefore = bvtc({"query", "backup", sample_ + "/*", "-fromnode=" + node1()});
    EXPECT_FALSE(has(listedBefore.out, sample_ + "/a.txt")) << shown(listedBefore);

    asNode(node1());
    // The log still holds the verbs of the earlier runs; clearing it leaves those of the SET
    // ACCESS command to be checked.
    srv_->log().clear();
    // The trailing slash makes the operand a directory: the rule sent has the directory as its
    // high-level part and '*' as its low-level part.
    BvtcRun set = bvtc({"set", "access", "b", sample_ + "/", NODEA});
    EXPECT_EQ(set.status, 0) << shown(set);
    EXPECT_TRUE(has(set.out, "GRZ1148I Set Access completed.")) << shown(set);
    // Kind 11, any user, the directory's objects of the file space the backup registered.
    const u32 root = fs().fileSpace(node1(), "/")->fsID;
    EXPECT_EQ(summaries(VB_AUTHDEF), std::vector<std::string>{"type 11 node 'NODEA' owner '*' fsID " +
                                                              std::to_string(root) + " hl '" + sample_ + "/' ll '*'"});

    asNode(NODEA);
    // The target directory differs from the one used before the grant, so the files found can only
    // come from this restore.
    BvtcRun after = bvtc({"restore", sample_ + "/*", path("after") + "/", "-fromnode=" + node1()});
    EXPECT_EQ(after.status, 0) << shown(after);
    EXPECT_EQ(restkit::readAll(path("after/sample/a.txt")), "alpha\n");
    EXPECT_EQ(restkit::readAll(path("after/sample/b.txt")), "beta\n");
    BvtcRun listed = bvtc({"query", "backup", sample_ + "/*", "-fromnode=" + node1()});
    EXPECT_EQ(listed.status, 0) << shown(listed);
    EXPECT_TRUE(has(listed.out, sample_ + "/a.txt")) << shown(listed);
    EXPECT_TRUE(has(listed.out, sample_ + "/b.txt")) << shown(listed);
}

TEST_F(BvtcAccess, SetAccessRefusalsGiveTheirMessagesAndDefineNothing)
{
    struct Case {
        std::vector<std::string> operands; // after SET ACCESS
        bool onError;                      // the message on standard error
        // The cases go from operands refused for their form, through file spaces the server lacks,
        // to objects missing in a known file space. The sample was backed up but never archived,
        // so a.txt exists for the backup kind and is still refused for ARCHIVE.
        std::string message;
    } cases[] = {
        {{"b", sample_ + "/"}, false, "GRZ1140E"},                 // three operands
        {{"x", sample_ + "/", NODEA}, false, "GRZ1140E"},          // neither kind
        {{"backups", sample_ + "/", NODEA}, false, "GRZ1140E"},    // longer than BACKUP
        {{"b", "{/nofs}/x", NODEA}, true, "GRZ1084E No file space on the server holds backup versions that match '{/nofs}/x'"},
        {{"ar", "{/nofs}/x", NODEA}, true, "GRZ1083E No file space on the server matches '{/nofs}/x'"},
        {{"b", sample_ + "/none/", NODEA}, true, "GRZ1084E No file space on the server holds backup versions that match '" + sample_ + "/none/*'"},
        {{"b", sample_ + "/none.txt", NODEA}, true, "GRZ1100E No backup version on the server matches '" + sample_ + "/none.txt'"},
        {{"archive", sample_ + "/a.txt", NODEA}, true, "GRZ1099E No archive copy on the server matches '" + sample_ + "/a.txt'"},
        {{"b", "{/open", NODEA}, true, "GRZ1140E"},                // the operand cannot be parsed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operands[0] + " " + c.operands[1]);
        std::vector<std::string> args = {"set", "access"};
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        BvtcRun r = bvtc(args);
        EXPECT_EQ(r.status, 1) << shown(r);
        // Depending on the case the message is on standard output or standard error, so the stream
        // is checked along with the text.
        EXPECT_TRUE(has(c.onError ? r.err : r.out, c.message)) << shown(r);
        EXPECT_FALSE(has(r.out, "GRZ1148I")) << shown(r);
    }
    // Both the traffic and the store are checked: no definition was sent, and none was kept.
    EXPECT_TRUE(summaries(VB_AUTHDEF).empty());
    EXPECT_TRUE(fs().rules(node1()).empty());

    // The server's query fails, then the server refuses the rule (28).
    standin::Fault abort;
    abort.kind = standin::FaultKind::Abort;
    abort.arg = 9;
    srv_->setFault(VB_BACKQRY, abort);
    BvtcRun failed = bvtc({"set", "access", "b", sample_ + "/", NODEA});
    // The fault is removed at once so that the next command fails for its own reason.
    srv_->clearFaults();
    EXPECT_EQ(failed.status, 1) << shown(failed);
    EXPECT_TRUE(has(failed.err, "GRZ1091E")) << shown(failed);
    fs().setAbort(VB_AUTHDEF, 28);
    // The operand '*' needs no query, so the command gets straight to the definition that the
    // server is set to refuse.
    BvtcRun refused = bvtc({"set", "access", "a", "*", NODEA});
    EXPECT_EQ(refused.status, 1) << shown(refused);
    EXPECT_TRUE(has(refused.out, "GRZ1132E The server refused the Archive access rule for node 'NODEA'.")) << shown(refused);
    EXPECT_TRUE(fs().rules(node1()).empty());
}

TEST_F(BvtcAccess, TheUserGoesAsGivenAnyWithoutOneAndRootAsTheEmptyUser)
{
    // No user and root look the same on the wire, both as '*', so the wire alone cannot tell them
    // apart. The trace shows the difference: '*' for no user and an empty owner for root.
    struct Case {
        std::vector<std::string> user;
        std::string traced; // the owner cuAuthDef was given
        std::string sent;   // the owner field on the wire
    } cases[] = {
        {{}, "*", "'*'"},
        {{"root"}, "", "'*'"}, // the wire's form of the empty owner
        {{"bob"}, "bob", "'bob'"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traced);
        srv_->log().clear();
        // Each run gets its own trace file, so text from an earlier case cannot satisfy the check.
        std::string trace = path("trace" + std::to_string(++n));
        std::vector<std::string> args = {"set", "access", "b", "*", NODEA};
        args.insert(args.end(), c.user.begin(), c.user.end());
        args.insert(args.end(), {"-traceflags=verbinfo", "-tracefile=" + trace});
        BvtcRun r = bvtc(args);
        EXPECT_EQ(r.status, 0) << shown(r);
        EXPECT_TRUE(has(restkit::readAll(trace), "node 'NODEA', owner '" + c.traced + "', file space 0")) << restkit::readAll(trace);
        // The operand "*": a rule for everything, without asking the server.
        EXPECT_EQ(summaries(VB_AUTHDEF),
                  std::vector<std::string>{"type 11 node 'NODEA' owner " + c.sent + " fsID 0 hl '*/' ll '*'"});
        EXPECT_TRUE(summaries(VB_BACKQRY).empty());
    }
}

TEST_F(BvtcAccess, NoRulesListNothingAndAskForNothing)
{
    BvtcRun q = bvtc({"query", "access"});
    EXPECT_EQ(q.status, 0) << shown(q);
    EXPECT_TRUE(has(q.out, "GRZ1148I Query Access completed.")) << shown(q);
    EXPECT_FALSE(has(q.out, "Type     Node")) << shown(q);
    // A reply is supplied although no question is expected; with no rules the command ends without
    // prompting and without the completion message.
    BvtcRun d = bvtc({"delete", "access"}, "1\n");
    EXPECT_FALSE(has(d.out, "Enter the numbers")) << shown(d);
    EXPECT_FALSE(has(d.out, "GRZ1148I")) << shown(d);
}

TEST_F(BvtcAccess, EveryFormOfAListedRule)
{
    standin::SvFileSpace home;
    home.name = "/home";
    const u32 h = fs().addFileSpace(node1(), home);
    const u32 root = fs().fileSpace(node1(), "/")->fsID;
    const std::string any(1, ANY), anyHl = {ANY, '/'};
    addRule(11, "NODEA", "", 0, anyHl, any);                 // everything, the empty owner
    addRule(10, "NODEB", any, h, anyHl, any);                // hl the pattern: not shown
    addRule(11, "NODEC", "bob", h, "//", any);               // hl the root before "/*"
    addRule(11, "NODED", "bob", h, "/user/", any);           // an ordinary path
    addRule(11, "NODEE", "bob", h, "/", "");                 // only the delimiter
    addRule(11, "NODEF", "bob", 999, "/x/", "y");            // a file space the table lacks
    addRule(10, "NODEG", "ann", root, sample_ + "/", any);   // the root file space "/"
    // Type 11 is listed as Backup and type 10 as Archive, the empty owner as root and the wildcard
    // owner as '*'. File space 0 shows the path as a plain '*'. For the root file space the name
    // and the path are joined without a doubled slash.
    const std::vector<std::string> rows = {
        "Backup   NODEA       root        *",
        "Archive  NODEB       *           /home/*",
        "Backup   NODEC       bob         /home/*",
        "Backup   NODED       bob         /home/user/*",
        "Backup   NODEE       bob         /home/",
        "Backup   NODEF       bob         /x/y",
        "Archive  NODEG       ann         " + sample_ + "/*",
    };
    BvtcRun q = bvtc({"query", "access"});
    EXPECT_EQ(q.status, 0) << shown(q);
    std::string listed = "Type     Node        User        Path\n"
                         "-------- ----------  ----------  ----------------------------------------\n";
    for (const std::string& row : rows)
        listed += row + "\n";
    // The header, the rows, a blank line and the completion message are matched as one piece, so
    // an additional row or a changed order fails.
    EXPECT_TRUE(has(q.out, listed + "\nGRZ1148I Query Access completed.\n")) << shown(q);

    // The deletion listing is the same table with a number in front; the reply q leaves without
    // deleting, as the count at the end confirms.
    BvtcRun d = bvtc({"delete", "access"}, "q\n");
    std::string numbered = "No.   Type     Node        User        Path\n"
                           "----  -------- ----------  ----------  ----------------------------------------\n";
    for (size_t i = 0; i < rows.size(); ++i)
        numbered += "  " + std::to_string(i + 1) + "   " + rows[i] + "\n";
    EXPECT_TRUE(has(d.out, numbered)) << shown(d);
    EXPECT_EQ(fs().rules(node1()).size(), rows.size());
}

TEST_F(BvtcAccess, TheDeletionReplyDeletesTheNamedRulesUpToQuit)
{
    // Each reply is typed against a fresh list of seven rules.
    struct Case {
        std::string reply;
        std::vector<int> deleted; // positions in the listing
        std::vector<std::string> shown, notShown;
    } cases[] = {
        {"2,5 q 7\n", {2, 5}, {"GRZ1074I", "GRZ1148I Delete Access completed."}, {"GRZ1137E"}},
        {"\n", {}, {}, {"GRZ1148I", "GRZ1137E", "GRZ1074I"}},
        {"", {}, {"GRZ1116I"}, {"GRZ1148I"}},
        {"0 8 x 3\t4,\n", {3, 4}, {"GRZ1137E '0'", "GRZ1137E '8'", "GRZ1137E 'x'", "GRZ1148I"}, {}},
        {"Quit 1\n", {}, {"GRZ1074I"}, {"GRZ1148I"}},
        // 127 characters are read whole; one more and nothing is deleted.
        {"3" + std::string(126, ' ') + "\n", {3}, {"GRZ1148I"}, {"GRZ1137E"}},
        {"3" + std::string(127, ' ') + "\n", {}, {"GRZ1137E '3"}, {"GRZ1148I"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("reply '" + c.reply + "'");
        // Removes what the previous case left, so positions 1 to 7 refer to the rules added just
        // below.
        fs().withStore([&](standin::FsScript::Store& st) { return st.rules.erase(node1()); });
        std::vector<u32> ids;
        for (int i = 0; i < 7; ++i)
            ids.push_back(addRule(11, "NODE" + std::to_string(i + 1), "", 0, {ANY, '/'}, std::string(1, ANY)));
        BvtcRun r = bvtc({"delete", "access"}, c.reply);
        EXPECT_TRUE(has(r.out, "Enter the numbers of the rules to delete")) << shown(r);
        for (const std::string& m : c.shown)
            EXPECT_TRUE(has(r.out, m)) << m << "\n" << shown(r);
        for (const std::string& m : c.notShown)
            EXPECT_FALSE(has(r.out, m)) << m << "\n" << shown(r);
        std::vector<u32> left;
        // Positions in the listing start at 1 and the vector at 0, hence the added one. What is
        // not named for deletion must remain, in the same order.
        for (size_t i = 0; i < ids.size(); ++i)
            if (std::find(c.deleted.begin(), c.deleted.end(), (int)i + 1) == c.deleted.end())
                left.push_back(ids[i]);
        EXPECT_EQ(ruleIds(), left);
    }
}

TEST_F(BvtcAccess, ALineTooLongDeletesNothingAndTheNextLineRunsAsACommand)
{
    for (int i = 0; i < 3; ++i)
        addRule(11, "NODEA", "", 0, {ANY, '/'}, std::string(1, ANY));
    std::string line;
    // Two characters at a time give exactly 200, beyond the 127 that are read whole. Rule 1
    // exists, so accepting any part of the line would delete it.
    while (line.size() < 200)
        line += "1,";
    BvtcRun r = bvtc({"loop"}, "delete access\n" + line + "\nquery access\nquit\n");
    // The message quotes the first 127 characters. The rest of the line must be dropped too, or it
    // would be taken as the next command instead of the query.
    EXPECT_TRUE(has(r.out, "GRZ1137E '" + line.substr(0, 127) + "' is not")) << shown(r);
    EXPECT_FALSE(has(r.out, "GRZ1148I Delete Access completed.")) << shown(r);
    EXPECT_TRUE(has(r.out, "GRZ1148I Query Access completed.")) << shown(r);
    EXPECT_EQ(ruleIds().size(), 3u);
}

TEST_F(BvtcAccess, StoppingTheListingAtTheScrollPromptAsksForNoDeletion)
{
    // Replaces the whole option file, so the password has to be written again next to the scroll
    // settings.
    restkit::writeAll(path("client/bvt.opt"),
                      "PASSWORD " + config_.nodes.at(0).password + "\nSCROLLPROMPT YES\nSCROLLLINES 3\n", 0600);
    for (int i = 0; i < 7; ++i)
        addRule(11, "NODEA", "", 0, {ANY, '/'}, std::string(1, ANY));
    // The first line answers the scroll prompt. The second would delete rule 1 if a deletion
    // prompt appeared, so the full count at the end shows that it was not read as such a reply.
    BvtcRun r = bvtc({"delete", "access"}, "q\n1\n");
    EXPECT_EQ(r.status, 101) << shown(r);
    // With three lines to a page, the third row is shown and the fourth is not.
    EXPECT_TRUE(has(r.out, "  3   Backup")) << shown(r);
    EXPECT_FALSE(has(r.out, "  4   Backup")) << shown(r);
    EXPECT_TRUE(has(r.out, "The listing was stopped; the rest of the server's reply is being read.")) << shown(r);
    EXPECT_TRUE(has(r.out, "The listing has ended; the next command can be given.")) << shown(r);
    EXPECT_TRUE(has(r.out, "GRZ1148I Delete Access completed.")) << shown(r);
    EXPECT_FALSE(has(r.out, "Enter the numbers")) << shown(r);
    EXPECT_EQ(ruleIds().size(), 7u);
}

TEST_F(BvtcAccess, ADeletionTheServerRefusesEndsTheCommandWithItsCode)
{
    const u32 first = addRule(11, "NODEA", "", 0, {ANY, '/'}, std::string(1, ANY));
    addRule(11, "NODEB", "", 0, {ANY, '/'}, std::string(1, ANY));
    // The refusal applies to deletions alone, so the listing before them works normally.
    fs().setAbort(VB_AUTHDEL, 12);
    BvtcRun r = bvtc({"delete", "access"}, "1 2\n");
    EXPECT_NE(r.status, 0) << shown(r);
    EXPECT_FALSE(has(r.out, "GRZ1148I")) << shown(r);
    // One deletion verb, for the first rule, shows that the command stopped at the refusal and did
    // not try the second number.
    EXPECT_EQ(summaries(VB_AUTHDEL), std::vector<std::string>{"rule " + std::to_string(first)});
    EXPECT_EQ(ruleIds().size(), 2u);
}

} // namespace
