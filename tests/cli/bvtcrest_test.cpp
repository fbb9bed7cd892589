// RESTORE, RETRIEVE and RESTART RESTORE of bvtc run as a process against
// the stand-in: the road each option set takes, the replace dialogue
// answered through a pipe, the refusals and their exit statuses, the
// restart of a restore whose connection was lost for good, retrieve by
// description, and what QUIET prints.
// test-label: server
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/restkit.h"
#include "testserver/svfs.h"
#include "unixware/psacl.h"
#include "tests/support/testacl.h"

namespace {

using restkit::has;
using restkit::BvtcRun;
using restkit::shown;

class BvtcRestore : public restkit::BvtcFixture {
protected:
    void SetUp() override
    {
        BvtcFixture::SetUp();
        if (HasFatalFailure())
            return;
        sample_ = path("sample");
        ASSERT_EQ(mkdir(sample_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((sample_ + "/docs").c_str(), 0750), 0);
        restkit::writeAll(sample_ + "/docs/a.txt", "alpha\n");
        restkit::writeAll(sample_ + "/docs/b.txt", std::string(70000, 'b'), 0600);
        restkit::writeAll(sample_ + "/c.txt", "gamma\n", 0640);
        ASSERT_EQ(symlink("docs/a.txt", (sample_ + "/link").c_str()), 0);
    }
    void backUp()
    {
        BvtcRun r = bvtc({"incremental", sample_ + "/", "-subdir=yes"});
        ASSERT_EQ(r.status, 0) << shown(r);
    }
    std::string sample_;
};

TEST_F(BvtcRestore, EachOptionSetTakesItsRoadAndAllGiveTheSameBytes)
{
    backUp();
    struct Case {
        std::vector<std::string> options;
        bool noQuery;
    } cases[] = {
        {{}, true},
        {{"-latest"}, false},
        {{"-inactive"}, false},
        {{"-fromdate=01/01/2000"}, false},
        {{"-todate=12/31/2099"}, false},
        {{"-pitdate=12/31/2099"}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string dest = path("out" + std::to_string(++n));
        SCOPED_TRACE(dest);
        srv_->log().clear();
        std::vector<std::string> args = {"restore", sample_ + "/*", dest + "/", "-subdir=yes"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        BvtcRun r = bvtc(args);
        ASSERT_EQ(r.status, 0) << shown(r);
        EXPECT_EQ(sentVerb("NoQueryRestore"), c.noQuery);
        EXPECT_EQ(sentVerb("ObjRtrv"), !c.noQuery);
        if (!c.noQuery) {
            EXPECT_TRUE(sentVerb("BackQry") || sentVerb("BackActiveQry")) << shown(r);
        }
        // Restored under another name: both names are shown.
        EXPECT_TRUE(has(r.out, " --> " + dest)) << shown(r);
        EXPECT_EQ(restkit::differences(sample_, dest + "/sample"), "");
    }
}

TEST_F(BvtcRestore, ADirectoriesOnlyRestoreSaysSoAndWritesNoFile)
{
    backUp();
    std::string dest = path("dirs");
    BvtcRun r = bvtc({"restore", sample_ + "/*", dest + "/", "-subdir=yes", "-dirsonly"});
    ASSERT_EQ(r.status, 0) << shown(r);
    EXPECT_TRUE(sentVerb("NoQueryRestore")) << shown(r);
    EXPECT_TRUE(has(r.out, "The directories are restored.")) << shown(r);
    EXPECT_TRUE(std::filesystem::is_directory(dest + "/sample/docs")) << shown(r);
    EXPECT_FALSE(std::filesystem::exists(dest + "/sample/docs/a.txt")) << shown(r);
}

TEST_F(BvtcRestore, InPlaceTheRepliesThroughAPipeDecidePerFile)
{
    backUp();
    // Every file changes locally; what the replies replace comes back.
    const std::vector<std::string> files = {"/c.txt", "/docs/a.txt", "/docs/b.txt"};
    auto spoil = [&] {
        for (const std::string& f : files) {
            std::string p = sample_ + f;
            chmod(p.c_str(), 0600);
            restkit::writeAll(p, "local " + f);
        }
    };
    auto restored = [&](const std::string& f) { return restkit::readAll(sample_ + f) != "local " + f; };
    auto restoreInPlace = [&](const std::string& replace, const std::string& input) {
        return bvtc({"restore", sample_ + "/*", "-subdir=yes", "-replace=" + replace}, input);
    };

    struct Case {
        const char* name;
        std::string input;
        int restoredFiles; // how many of the three come back
        bool stops;
    } cases[] = {
        {"replace each", "1\n1\n1\n1\n", 3, false},
        {"replace all", "2\n", 3, false},
        {"skip each", "3\n3\n3\n3\n", 0, false},
        {"skip all", "4\n", 0, false},
        {"stop", "6\n", 0, true},
        {"end of input", "", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spoil();
        BvtcRun r = restoreInPlace("prompt", c.input);
        int back = 0;
        for (const std::string& f : files)
            back += restored(f) ? 1 : 0;
        EXPECT_EQ(back, c.restoredFiles) << shown(r);
        if (c.stops) {
            EXPECT_NE(r.status, 0) << shown(r);
            EXPECT_EQ(restkit::count(r.out, "Your choice (1-4, 6)"), 1u) << shown(r);
        } else {
            EXPECT_EQ(r.status, 0) << shown(r);
        }
        if (std::string(c.name) == "skip all") {
            // Asked once; the later existing files are reported as left.
            EXPECT_EQ(restkit::count(r.out, "Your choice (1-4, 6)"), 1u) << shown(r);
            EXPECT_EQ(restkit::count(r.out, "exists; it is left as it is."), 3u) << shown(r);
        }
    }
    spoil();
    BvtcRun no = restoreInPlace("no", "");
    EXPECT_EQ(no.status, 0) << shown(no);
    for (const std::string& f : files)
        EXPECT_FALSE(restored(f)) << f;
    EXPECT_FALSE(has(no.out, "Your choice")) << shown(no);
    // Without a destination the object lines name the server's name only.
    BvtcRun all = restoreInPlace("all", "");
    EXPECT_EQ(all.status, 0) << shown(all);
    for (const std::string& f : files)
        EXPECT_TRUE(restored(f)) << f;
    EXPECT_FALSE(has(all.out, " --> ")) << shown(all);
}

TEST_F(BvtcRestore, RefusalsAndResultsGiveTheirMessagesAndStatuses)
{
    backUp();
    // A file space of its own, named whole by its mount point.
    standin::SvFileSpace fs;
    fs.fsID = 77;
    fs.name = "/wholefs";
    standin::fsScript(*srv_).addFileSpace(config_.nodes.at(0).name, fs);
    struct Case {
        std::vector<std::string> args;
        const char* message;
        int status;
    } cases[] = {
        {{"restore", sample_ + "/*", "-fromnode=OTHERNODE"}, "GRZ1906E", 255},
        {{"restore", "/wholefs"}, "GRZ1081E", 255},
        {{"restore", sample_ + "/nothing*", path("none") + "/"}, "GRZ1092E", 0},
        {{"restart", "restore"}, "no restartable restore", 121},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        BvtcRun r = bvtc(c.args);
        EXPECT_EQ(r.status, c.status) << shown(r);
        EXPECT_TRUE(has(r.out + r.err, c.message)) << shown(r);
    }
}

TEST_F(BvtcRestore, RetrieveWithoutDescriptionMatchesEveryDescription)
{
    BvtcRun a = bvtc({"archive", sample_ + "/c.txt", "-description=first"});
    ASSERT_EQ(a.status, 0) << shown(a);
    BvtcRun b = bvtc({"archive", sample_ + "/docs/a.txt", "-description=second"});
    ASSERT_EQ(b.status, 0) << shown(b);

    BvtcRun one = bvtc({"retrieve", sample_ + "/*", path("r1") + "/", "-subdir=yes", "-description=first"});
    ASSERT_EQ(one.status, 0) << shown(one);
    EXPECT_EQ(restkit::readAll(path("r1/sample/c.txt")), "gamma\n");
    EXPECT_NE(access(path("r1/sample/docs/a.txt").c_str(), F_OK), 0);

    BvtcRun all = bvtc({"retrieve", sample_ + "/*", path("r2") + "/", "-subdir=yes"});
    ASSERT_EQ(all.status, 0) << shown(all);
    EXPECT_EQ(restkit::readAll(path("r2/sample/c.txt")), "gamma\n");
    EXPECT_EQ(restkit::readAll(path("r2/sample/docs/a.txt")), "alpha\n");
    EXPECT_TRUE(has(all.out, "Retrieving")) << shown(all);
}

TEST_F(BvtcRestore, QuietShowsFailuresAndEveryFiftiethCountAFileGetsNoSpinner)
{
    std::string many = path("many");
    ASSERT_EQ(mkdir(many.c_str(), 0755), 0);
    for (int i = 0; i < 120; ++i)
        restkit::writeAll(many + "/f" + std::to_string(i), std::to_string(i));
    BvtcRun b = bvtc({"selective", many + "/*"});
    ASSERT_EQ(b.status, 0) << shown(b);

    // One object cannot be written: a directory with contents stands at its name.
    ASSERT_EQ(mkdir(path("q").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("q/many").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("q/many/f7").c_str(), 0755), 0);
    restkit::writeAll(path("q/many/f7/inside"), "x");
    BvtcRun quiet = bvtc({"restore", many + "/*", path("q") + "/", "-quiet", "-replace=all"});
    EXPECT_TRUE(has(quiet.out, "[Failed]")) << shown(quiet);
    EXPECT_TRUE(has(quiet.out, "Restored 50 objects")) << shown(quiet);
    EXPECT_TRUE(has(quiet.out, "Restored 100 objects")) << shown(quiet);
    EXPECT_FALSE(has(quiet.out, "Restoring")) << shown(quiet);
    EXPECT_FALSE(has(quiet.out, "[Done]")) << shown(quiet);

    BvtcRun verbose = bvtc({"restore", many + "/*", path("v") + "/"});
    ASSERT_EQ(verbose.status, 0) << shown(verbose);
    EXPECT_EQ(restkit::count(verbose.out, "[Done]"), 120u) << shown(verbose);
    EXPECT_FALSE(has(verbose.out, "\b")) << "no spinner into a file";
}

// A directory backed up with a list for another user and a default list,
// removed and restored, comes back with both lists, its owner, mode and
// times; a file inside it that had no list gets none from the default list;
// a link planted at the directory's name is not written through.
TEST_F(BvtcRestore, ADirectoryComesBackWithItsListsAndNoLinkAtItsNameIsFollowed)
{
    const std::string shared = sample_ + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    std::vector<psAclEntry> entries = {{PS_ACL_USER_OBJ, PS_ACL_NO_ID, 7, 0},
                                       {PS_ACL_USER, 2468, 5, 0},
                                       {PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 5, 0},
                                       {PS_ACL_CLASS_OBJ, PS_ACL_NO_ID, 5, 0},
                                       {PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 0, 0}};
    for (size_t i = 0, n = entries.size(); i < n; ++i) {
        psAclEntry e = entries[i];
        e.a_type |= PS_ACL_DEFAULT;
        e.a_perm = e.a_type == (PS_ACL_USER | PS_ACL_DEFAULT) ? 6 : e.a_perm;
        entries.push_back(e);
    }
    if (psAcl(shared.c_str(), PS_ACL_SET, (int)entries.size(), entries.data(), PS_ACL_NOFOLLOW) != 0)
        GTEST_SKIP() << "the test directory's file system keeps no ACLs (errno " << errno << ")";
    // Made after the default list, the file inherits it; the list is taken
    // away again, so the file is backed up without one.
    restkit::writeAll(shared + "/d.txt", "delta\n", 0640);
    ASSERT_FALSE(listOf(shared + "/d.txt").empty());
    psAclEntry base[3] = {{PS_ACL_USER_OBJ, PS_ACL_NO_ID, 6, 0},
                          {PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 4, 0},
                          {PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 0, 0}};
    ASSERT_EQ(psAcl((shared + "/d.txt").c_str(), PS_ACL_SET, 3, base, PS_ACL_NOFOLLOW), 0);
    ASSERT_TRUE(listOf(shared + "/d.txt").empty());
    ASSERT_EQ(chmod(shared.c_str(), 02750), 0); // the group bits are the mask
    if (geteuid() == 0) {
        ASSERT_EQ(chown(shared.c_str(), 4242, 4343), 0);
    }
    timespec times[2] = {{1100000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, shared.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    const std::vector<psAclEntry> before = listOf(shared);
    ASSERT_EQ(before.size(), 10u);
    struct stat was;
    ASSERT_EQ(lstat(shared.c_str(), &was), 0);
    backUp();

    // Both restore roads: the no-query restore and the query with its list.
    struct stat now;
    for (const char* road : {"-subdir=yes", "-latest"}) {
        SCOPED_TRACE(road);
        std::filesystem::remove_all(shared);
        BvtcRun r = bvtc({"restore", sample_ + "/*", "-subdir=yes", "-replace=all", road});
        ASSERT_EQ(r.status, 0) << shown(r);
        EXPECT_TRUE(sameBytes(listOf(shared), before)) << shown(r);
        ASSERT_EQ(lstat(shared.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode, was.st_mode);
        EXPECT_EQ(now.st_uid, was.st_uid);
        EXPECT_EQ(now.st_gid, was.st_gid);
        EXPECT_EQ(now.st_mtime, was.st_mtime);
        EXPECT_EQ(restkit::readAll(shared + "/d.txt"), "delta\n");
        EXPECT_TRUE(listOf(shared + "/d.txt").empty());
        ASSERT_EQ(lstat((shared + "/d.txt").c_str(), &now), 0);
        EXPECT_EQ(now.st_mode & 07777, 0640u);
    }

    // A link at the directory's name: its target keeps its mode, owner,
    // times and (no) list, and nothing is made in it.
    std::filesystem::remove_all(shared);
    const std::string elsewhere = path("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, elsewhere.c_str(), times, 0), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), shared.c_str()), 0);
    struct stat other;
    ASSERT_EQ(stat(elsewhere.c_str(), &other), 0);
    BvtcRun linked = bvtc({"restore", sample_ + "/*", "-subdir=yes", "-replace=all"});
    ASSERT_EQ(lstat(shared.c_str(), &now), 0);
    EXPECT_TRUE(S_ISLNK(now.st_mode)) << shown(linked);
    ASSERT_EQ(stat(elsewhere.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode, other.st_mode) << shown(linked);
    EXPECT_EQ(now.st_uid, other.st_uid);
    EXPECT_EQ(now.st_mtime, other.st_mtime);
    EXPECT_TRUE(listOf(elsewhere).empty()) << shown(linked);
    EXPECT_NE(access((elsewhere + "/d.txt").c_str(), F_OK), 0) << shown(linked);
    EXPECT_TRUE(has(linked.out, "[Failed]")) << shown(linked);
}

// A restore whose connection drops and cannot be reopened stays on the
// server as restartable; RESTART RESTORE lists it and completes it.
class BvtcRestart : public BvtcRestore {
protected:
    void SetUp() override
    {
        BvtcRestore::SetUp();
        if (HasFatalFailure())
            return;
        writeSysFile("  COMMRESTARTDURATION 0\n  COMMRESTARTINTERVAL 0\n");
    }
};

TEST_F(BvtcRestart, TheMenuListsTheRestoreAndItsNumberCompletesIt)
{
    backUp();
    standin::SvStreamSettings drop;
    drop.dropAfterObjects = 2;
    drop.dropStreams = 1;
    store().setSettings(drop);
    std::string dest = path("back");
    BvtcRun first = bvtc({"restore", sample_ + "/*", dest + "/", "-subdir=yes", "-pitdate=12/31/2099"});
    EXPECT_NE(first.status, 0) << shown(first);
    ASSERT_EQ(store().restartables().size(), 1u) << shown(first);
    // The point in time went to the server in the request.
    const standin::SvRestartable kept = store().restartables().at(0);
    EXPECT_EQ(kept.pointInTime[0] * 256 + kept.pointInTime[1], 2099);
    store().setSettings(standin::SvStreamSettings{});

    BvtcRun quit = bvtc({"restart", "restore"}, "q\n");
    EXPECT_EQ(quit.status, 101) << shown(quit);
    EXPECT_TRUE(has(quit.out, "Restartable restores:")) << shown(quit);
    EXPECT_TRUE(has(quit.out, "  1.")) << shown(quit);
    EXPECT_TRUE(has(quit.out, "GRZ1074I")) << shown(quit);

    BvtcRun eof = bvtc({"restart", "restore"}, "");
    EXPECT_EQ(eof.status, 101) << shown(eof);
    EXPECT_TRUE(has(eof.out, "GRZ1074I")) << shown(eof);
    ASSERT_EQ(store().restartables().size(), 1u);

    BvtcRun done = bvtc({"restart", "restore"}, "7\n1\n");
    EXPECT_EQ(done.status, 0) << shown(done);
    EXPECT_TRUE(has(done.out, "GRZ1511E")) << shown(done);
    EXPECT_EQ(restkit::count(done.out, "Enter the number of the restore to restart"), 2u) << shown(done);
    EXPECT_EQ(restkit::differences(sample_, dest + "/sample"), "") << shown(first) << shown(done);
    EXPECT_TRUE(store().restartables().empty());
}

} // namespace
