// DELETE ARCHIVE of bvtc run as a process against the stand-in: without
// the question, with the question answered no and yes through a pipe, on a
// node the server forbids to delete, and with the deletion refused by the
// server, whose failure is the exit status.
// test-label: server
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/cli/restkit.h"

namespace {

using restkit::BvtcRun;
using restkit::has;
using restkit::shown;

constexpr u32 VERB_END_TXN = 19;
constexpr u32 REASON_ABORT = 1;

class BvtcDeleteArchive : public restkit::BvtcFixture {
protected:
    void SetUp() override
    {
        BvtcFixture::SetUp();
        if (HasFatalFailure())
            return;
        sample_ = makeSample();
        BvtcRun r = bvtc({"archive", sample_ + "/*", "-description=kept"});
        ASSERT_EQ(r.status, 0) << shown(r);
    }
    // 1 when RETRIEVE still finds the archive copies.
    bool archived()
    {
        std::string dest = path("check" + std::to_string(++checks_));
        BvtcRun r = bvtc({"retrieve", sample_ + "/*", dest + "/"});
        EXPECT_EQ(r.status, 0) << shown(r);
        return access((dest + "/sample/a.txt").c_str(), F_OK) == 0;
    }
    BvtcRun deleteArchive(const std::string& input, bool noPrompt = false)
    {
        std::vector<std::string> args = {"delete", "archive", sample_ + "/*"};
        if (noPrompt)
            args.push_back("-noprompt");
        return bvtc(args, input);
    }
    std::string sample_;
    int checks_ = 0;
};

TEST_F(BvtcDeleteArchive, TheQuestionAnsweredNoDeletesNothingYesDeletes)
{
    BvtcRun no = deleteArchive("n\n");
    EXPECT_EQ(no.status, 0) << shown(no);
    EXPECT_TRUE(has(no.out, "GRZ1074I")) << shown(no);
    EXPECT_TRUE(archived());

    BvtcRun eof = deleteArchive("");
    EXPECT_EQ(eof.status, 0) << shown(eof);
    EXPECT_TRUE(has(eof.out, "GRZ1074I")) << shown(eof);
    EXPECT_TRUE(archived());

    BvtcRun yes = deleteArchive("y\n");
    EXPECT_EQ(yes.status, 0) << shown(yes);
    EXPECT_TRUE(has(yes.out, "Delete archive processing finished.")) << shown(yes);
    EXPECT_FALSE(archived());
}

TEST_F(BvtcDeleteArchive, NoPromptDeletesWithoutAsking)
{
    BvtcRun r = deleteArchive("", true);
    EXPECT_EQ(r.status, 0) << shown(r);
    EXPECT_FALSE(has(r.out, "Do you want to go on")) << shown(r);
    EXPECT_FALSE(archived());
    // Nothing is left to list.
    BvtcRun again = deleteArchive("", true);
    EXPECT_EQ(again.status, 0) << shown(again);
    EXPECT_TRUE(has(again.err, "GRZ1092E")) << shown(again);
}

TEST_F(BvtcDeleteArchive, ADeletionTheServerRefusesIsTheExitStatus)
{
    standin::Fault abort;
    abort.kind = standin::FaultKind::Abort;
    abort.arg = REASON_ABORT;
    srv_->setFault(VERB_END_TXN, abort);
    BvtcRun r = deleteArchive("", true);
    srv_->clearFaults();
    EXPECT_NE(r.status, 0) << shown(r);
    EXPECT_TRUE(has(r.out, "Delete archive processing finished with failures.")) << shown(r);
    EXPECT_TRUE(archived());
}

class BvtcDeleteArchiveForbidden : public BvtcDeleteArchive {
protected:
    void configure(standin::StandInConfig& config) override { config.archiveDelete = false; }
};

TEST_F(BvtcDeleteArchiveForbidden, TheServerForbidsTheNodeToDelete)
{
    BvtcRun r = deleteArchive("y\n", true);
    EXPECT_EQ(r.status, 1) << shown(r);
    EXPECT_TRUE(has(r.err, "GRZ1127E")) << shown(r);
    EXPECT_TRUE(archived());
}

} // namespace
