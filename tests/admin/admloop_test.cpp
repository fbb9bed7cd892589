// The command loop of bvtadmc, interactive with redirected standard input
// and from macro files: continuations, comments, the line and command
// limits, "=", macro parameters, commit and rollback, confirmation,
// redirection, and lost or broken replies. What the loop sent is read from
// the stand-in's command log.
#include "tests/admin/admkit.h"

using namespace admtest;
using namespace standin;

class AdmLoopTest : public AdmFixture {
protected:
    // The commands the stand-in received, with their commit flags.
    std::vector<std::string> sentWithCommit()
    {
        std::vector<std::string> out;
        for (const AdmLogEntry& e : script().log())
            out.push_back(e.text + (e.commit ? " [c]" : ""));
        return out;
    }
    size_t signOns()
    {
        size_t n = 0;
        for (const VerbLogEntry& e : srv_->log().entries())
            if (e.dir == LogDir::Note && has(e.summary, "SignOn: administrator"))
                ++n;
        return n;
    }
    std::string macro(const std::string& name, const std::string& text)
    {
        writeFile(dir_ + "/" + name, text);
        return name;
    }
};

using Strings = std::vector<std::string>;

TEST_F(AdmLoopTest, ContinuationsJoinLinesAndQuotedTextsAcrossThem)
{
    ProcRun r = run({}, "query -\nvalues\ndefine 'abc' \\\n'def'\nquery -\n\nquery text\n");
    EXPECT_EQ(r.status, 3) << r.out;
    // "define ..." and "query" alone are unknown to the server: each is
    // followed by the rollback.
    EXPECT_EQ(commands(), (Strings{"query values", "define 'abcdef'", "ROLLBACK", "query", "ROLLBACK", "query text"}));
}

TEST_F(AdmLoopTest, CommentsAreStrippedOnlyInMacros)
{
    macro("m.mac", "query /* a comment */ text\nquery /* open\n");
    ProcRun r = run({}, "query /* x */ text\nmacro m.mac\n");
    EXPECT_TRUE(has(r.out, "GRZ8027E")) << r.out;
    Strings c = commands();
    // At the terminal the comment is part of the command (which the server
    // does not know, so a rollback follows). In the macro it is left out
    // (its blanks stay: macro lines are not rebuilt), and the line with an
    // open comment is dropped.
    EXPECT_EQ(c, (Strings{"query /* x */ text", "ROLLBACK", "query  text", "COMMIT"}));
}

TEST_F(AdmLoopTest, LinesOver256AndCommandsOver1500AreRefusedWhole)
{
    std::string longLine = "query " + std::string(300, 'x');
    std::string piece(200, 'y');
    std::string continued;
    for (int i = 0; i < 8; ++i)
        continued += "query" + piece + " -\n";
    continued += "end\n";
    ProcRun r = run({}, longLine + "\nquery text\n" + continued + "query values\n");
    EXPECT_TRUE(has(r.out, "GRZ8026E")) << r.out;
    EXPECT_TRUE(has(r.out, "GRZ8028E")) << r.out;
    // Neither the refused line's rest nor the long command's pieces run.
    EXPECT_EQ(commands(), (Strings{"query text", "query values"}));
}

TEST_F(AdmLoopTest, EqualsRepeatsTheLastCommandSent)
{
    run({}, "=\nquery text\n=\nbogus\n=\n");
    // After a failure the last command sent is the rollback.
    EXPECT_EQ(commands(), (Strings{"query text", "query text", "bogus", "ROLLBACK", "ROLLBACK"}));
}

TEST_F(AdmLoopTest, MacroParametersAndOneCommitAtTheOutermostEnd)
{
    macro("inner.mac", "query %1\n");
    macro("outer.mac", "query %1 %2 x%3y\nmacro inner.mac %2\n");
    script().setReply("QUERY A B XY", admrec::end(0, 0));
    script().setReply("QUERY B", admrec::end(0, 0));
    ProcRun r = run({}, "macro outer.mac a b\nquery text\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sentWithCommit(), (Strings{"query a b xy", "query b", "COMMIT [c]", "query text [c]"}));
}

TEST_F(AdmLoopTest, ASubstitutionOver1500IsRefusedWith13)
{
    std::string line = "query ";
    for (int i = 0; i < 100; ++i)
        line += "%1";
    macro("m.mac", line + "\n");
    ProcRun r = run({}, "macro m.mac 01234567890123456789\n");
    EXPECT_TRUE(has(r.out, "GRZ8030E")) << r.out;
    EXPECT_EQ(r.status, 13) << r.out;
    EXPECT_EQ(commands(), (Strings{"ROLLBACK"}));
}

TEST_F(AdmLoopTest, AFailureInAMacroRollsBackAndEndsEveryMacro)
{
    macro("m.mac", "query text\nbogus\nquery values\n");
    ProcRun r = run({}, "macro m.mac\nquery text\n");
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(has(r.out, "GRZ8001E")) << r.out;
    EXPECT_TRUE(has(r.out, "GRZ8029E")) << r.out;
    // The rollback is sent inside the macro, before the macros are ended.
    EXPECT_EQ(sentWithCommit(), (Strings{"query text", "bogus", "ROLLBACK", "query text [c]"}));
}

TEST_F(AdmLoopTest, ItemCommitCommitsEachCommandAndGoesOnAfterAFailure)
{
    macro("m.mac", "query text\nbogus\nquery values\n");
    ProcRun r = run({"-itemcommit"}, "macro m.mac\n");
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_FALSE(has(r.out, "GRZ8029E")) << r.out;
    EXPECT_EQ(sentWithCommit(), (Strings{"query text [c]", "bogus [c]", "ROLLBACK [c]", "query values [c]"}));
}

TEST_F(AdmLoopTest, AMacroEndingInAContinuationIsNotCommitted)
{
    macro("m.mac", "query text\nquery -\n");
    ProcRun r = run({}, "macro m.mac\n");
    EXPECT_TRUE(has(r.out, "GRZ8024E")) << r.out;
    EXPECT_EQ(sentWithCommit(), (Strings{"query text"}));
}

TEST_F(AdmLoopTest, ConfirmationYesNoAndEndOfInput)
{
    struct Case {
        const char* input;
        Strings sent;
    } cases[] = {
        {"delete x\nmaybe\nyes\n", {"delete x/1", "delete x/0"}},
        {"delete x\nno\nquery text\n", {"delete x/1", "query text/1"}},
        {"delete x\n", {"delete x/1"}}, // end of input is the no answer, then the run ends
    };
    size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        ProcRun r = run({}, c.input);
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<AdmLogEntry> log = script().log();
        Strings got;
        for (size_t i = before; i < log.size(); ++i)
            got.push_back(log[i].text + "/" + std::to_string(log[i].confirm));
        before = log.size();
        EXPECT_EQ(got, c.sent);
    }
    // No question with the confirmation option off.
    run({"-noconfirm"}, "delete y\n");
    EXPECT_EQ(script().log().back().confirm, 0);
}

TEST_F(AdmLoopTest, RedirectionWritesAppendsAndAnEscapedMarkIsSent)
{
    std::string file = dir_ + "/out.txt";
    ProcRun r = run({}, "query text > " + file + "\nquery text >> " + file + "\nquery a\\>b\n");
    EXPECT_FALSE(has(r.out, "everything is running")) << r.out;
    std::string text = readFile(file);
    size_t first = text.find("everything is running");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("everything is running", first + 1), std::string::npos) << text;
    // Terminal text is not redirected.
    EXPECT_FALSE(has(text, "To the terminal only")) << text;
    EXPECT_TRUE(has(r.out, "To the terminal only")) << r.out;
    EXPECT_EQ(commands(), (Strings{"query text", "query text", "query a >b", "ROLLBACK"}));

    // A new '>' truncates.
    run({}, "query values > " + file + "\n");
    EXPECT_FALSE(has(readFile(file), "everything is running"));
    EXPECT_TRUE(has(readFile(file), "alpha"));
}

TEST_F(AdmLoopTest, BatchRedirectStillFillsAnExplicitRedirection)
{
    std::string file = dir_ + "/out.txt";
    ProcRun r = run({"-outfile"}, "query text > " + file + "\nquery values\n");
    EXPECT_TRUE(has(readFile(file), "everything is running")) << readFile(file);
    EXPECT_FALSE(has(r.out, "everything is running")) << r.out;
    EXPECT_TRUE(has(r.out, "alpha")) << r.out; // batch output still goes to standard output
}

TEST_F(AdmLoopTest, ALostOrBrokenReplySignsOnAgainInteractively)
{
    script().setFault("DROPPED", AdmFault::DropMidReply);
    script().setFault("GARBLED", AdmFault::BadLength);
    script().setFault("WRONG", AdmFault::WrongVerb);
    script().setFault("ODD", AdmFault::UnknownKind);
    ProcRun r = run({}, "dropped\nquery text\ngarbled\nquery values\nwrong\nodd query text\n");
    EXPECT_TRUE(has(r.out, "GRZ8064E")) << r.out;
    EXPECT_TRUE(has(r.out, "everything is running")) << r.out;
    EXPECT_TRUE(has(r.out, "alpha")) << r.out;
    Strings c = commands();
    EXPECT_EQ(std::count(c.begin(), c.end(), "query text"), 1);
    EXPECT_EQ(std::count(c.begin(), c.end(), "query values"), 1);
    EXPECT_EQ(std::count(c.begin(), c.end(), "odd query text"), 1);
    EXPECT_GE(signOns(), 4u);
    // The largest code by absolute value: 136 over the drop's -50.
    EXPECT_EQ(r.status, 136) << r.out;
}

TEST_F(AdmLoopTest, ABrokenReplyEndsCommandMode)
{
    script().setFault("GARBLED", AdmFault::BadLength);
    ProcRun r = run({"garbled"});
    EXPECT_EQ(r.status, 136) << r.out;
    EXPECT_EQ(commands(), (Strings{"garbled"}));
}

TEST_F(AdmLoopTest, HaltEndsTheRunWithoutAReplyAndQuitEndsIt)
{
    ProcRun r = run({}, "halt\nyes\nquery text\n");
    EXPECT_EQ(r.status, 0) << r.out;
    // The program ends without waiting for a reply: the stand-in may log
    // the last command after the program is gone.
    EXPECT_TRUE(waitForCommands(2));
    EXPECT_EQ(commands(), (Strings{"halt", "halt"}));
    r = run({}, "quit\nquery text\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(commands(), (Strings{"halt", "halt"}));
}
