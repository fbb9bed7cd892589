// RESTORE, RETRIEVE and DELETE ARCHIVE with PICK, bvtc run as a process on a
// pseudo-terminal of a set window size against the stand-in: the list shows
// its title and one row per version, O processes exactly the marked
// versions, C and the end of input process nothing.
// test-label: server
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/cli/ptykit.h"
#include "tests/cli/restkit.h"

namespace {

using restkit::BvtcRun;
using restkit::has;

constexpr const char* PROMPT = "Your choice: ";

std::string shownPty(const BvtcRun& r) { return "status " + std::to_string(r.status) + "\n--- screen\n" + r.out; }

class BvtcPick : public restkit::BvtcFixture {
protected:
    void SetUp() override
    {
        BvtcFixture::SetUp();
        if (HasFatalFailure())
            return;
        sample_ = path("sample");
        ASSERT_EQ(mkdir(sample_.c_str(), 0755), 0);
        for (const char* f : {"a.txt", "b.txt", "c.txt"})
            restkit::writeAll(sample_ + "/" + f, std::string("data of ") + f + "\n");
    }

    // bvtc with args on a pseudo-terminal of rows x cols with TERM set; each
    // time the pick list's prompt appears the next reply is typed, and the
    // end of input once the replies are used up.
    BvtcRun onPty(const std::vector<std::string>& args, const std::vector<std::string>& replies, unsigned short rows = 24,
                  unsigned short cols = 100)
    {
        BvtcRun run;
        ptytest::PtySetup setup;
        setup.rows = rows;
        setup.cols = cols;
        int master = -1;
        pid_t pid = ptytest::startOnPty(setup, [&]() -> int { execBvtc(args); }, master);
        if (pid < 0)
            return run;
        size_t typed = 0;
        bool exited = false;
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            struct pollfd pfd {master, POLLIN, 0};
            int n = poll(&pfd, 1, 20);
            if (n > 0 && (pfd.revents & POLLIN)) {
                char buf[4096];
                ssize_t got = read(master, buf, sizeof buf);
                if (got > 0)
                    run.out.append(buf, (size_t)got);
                else if (exited)
                    break;
            } else if (n > 0 && (pfd.revents & (POLLHUP | POLLERR))) {
                if (exited)
                    break;
            } else if (n == 0 && exited) {
                break;
            }
            // A reply for each prompt shown, typed once the prompt is there.
            if (!exited && (size_t)restkit::count(run.out, PROMPT) > typed) {
                std::string line = typed < replies.size() ? replies[typed] + "\n" : std::string("\x04");
                if (write(master, line.data(), line.size()) != (ssize_t)line.size())
                    ADD_FAILURE() << "typing failed";
                ++typed;
            }
            if (!exited && waitpid(pid, &status, WNOHANG) == pid)
                exited = true;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "bvtc did not end; screen so far:\n" << run.out;
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
        }
        close(master);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    std::string sample_;
};

// The number of the row whose text ends with name on the last page shown;
// 0 when there is none.
unsigned rowOf(const std::string& screen, const std::string& name)
{
    size_t page = screen.rfind("\x1b[2J");
    std::string last = screen.substr(page == std::string::npos ? 0 : page);
    for (size_t at = last.find(name + "\r\n"); at != std::string::npos; at = last.find(name + "\r\n", at + 1)) {
        size_t start = last.rfind('\n', at);
        std::string line = last.substr(start == std::string::npos ? 0 : start + 1, at - start);
        if (line.size() > 8 && line.compare(6, 4, ". | ") == 0)
            return (unsigned)std::stoul(line.substr(1, 5));
    }
    return 0;
}

// Whether the row of that number is shown marked on the last page.
bool markedOnLastPage(const std::string& screen, unsigned n)
{
    size_t page = screen.rfind("\x1b[2J");
    char row[16];
    std::snprintf(row, sizeof row, "\nx%5u. | ", n);
    return screen.find(row, page == std::string::npos ? 0 : page) != std::string::npos;
}

class BvtcPickRestore : public BvtcPick {
protected:
    void SetUp() override
    {
        BvtcPick::SetUp();
        if (HasFatalFailure())
            return;
        BvtcRun b = bvtc({"incremental", sample_ + "/", "-subdir=yes"});
        ASSERT_EQ(b.status, 0) << restkit::shown(b);
        srv_->log().clear();
    }
    BvtcRun restorePick(const std::vector<std::string>& replies, unsigned short rows = 24, unsigned short cols = 100)
    {
        return onPty({"restore", sample_ + "/*", path("out") + "/", "-pick"}, replies, rows, cols);
    }
    size_t objectsSent() { return restkit::count(verbsText(), "S>C BeginObjData"); }
    std::string verbsText()
    {
        std::string all;
        for (const standin::VerbLogEntry& e : srv_->log().entries())
            all += e.text() + "\n";
        return all;
    }
    bool restored(const std::string& name) { return access(path("out/sample/" + name).c_str(), F_OK) == 0; }
};

TEST_F(BvtcPickRestore, OkRestoresExactlyTheMarkedVersions)
{
    // The first run only reads the rows' numbers and cancels.
    BvtcRun look = restorePick({"C"});
    ASSERT_EQ(look.status, 0) << shownPty(look);
    EXPECT_TRUE(has(look.out, "Restore: mark the backup versions to restore")) << shownPty(look);
    EXPECT_TRUE(has(look.out, "Date       Time              Size  A/I Name")) << shownPty(look);
    unsigned a = rowOf(look.out, "/sample/a.txt"), b = rowOf(look.out, "/sample/b.txt"),
             c = rowOf(look.out, "/sample/c.txt");
    ASSERT_TRUE(a != 0 && b != 0 && c != 0) << shownPty(look);
    EXPECT_TRUE(has(look.out, "            14  A   " + sample_ + "/a.txt")) << shownPty(look);
    EXPECT_EQ(objectsSent(), 0u);

    unsigned dir = rowOf(look.out, "/sample");
    ASSERT_NE(dir, 0u) << shownPty(look);

    // Mark all, unmark the directory, toggle b off, unmark c and mark it
    // again by a range of one: a and c go on.
    std::string bs = std::to_string(b), cs = std::to_string(c);
    BvtcRun r = restorePick({"+", std::to_string(dir) + "-", bs, cs + "-", cs + ":" + cs + "+", "O"});
    ASSERT_EQ(r.status, 0) << shownPty(r);
    EXPECT_TRUE(markedOnLastPage(r.out, a)) << shownPty(r);
    EXPECT_FALSE(markedOnLastPage(r.out, b)) << shownPty(r);
    EXPECT_TRUE(markedOnLastPage(r.out, c)) << shownPty(r);
    EXPECT_FALSE(markedOnLastPage(r.out, dir)) << shownPty(r);
    EXPECT_EQ(objectsSent(), 2u) << verbsText();
    EXPECT_TRUE(restored("a.txt"));
    EXPECT_FALSE(restored("b.txt"));
    EXPECT_TRUE(restored("c.txt"));
    EXPECT_EQ(restkit::readAll(path("out/sample/a.txt")), "data of a.txt\n");
    EXPECT_EQ(restkit::readAll(path("out/sample/c.txt")), "data of c.txt\n");
    EXPECT_TRUE(has(r.out, "Total number of objects restored:             2")) << shownPty(r);
}

TEST_F(BvtcPickRestore, CancelEndOfInputAndASmallScreenRestoreNothing)
{
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        unsigned short rows, cols;
        const char* shows;
    } cases[] = {
        {"C", {"+", "C"}, 24, 100, "Restore: mark the backup versions to restore"},
        {"Q", {"+", "q"}, 24, 100, "Restore: mark the backup versions to restore"},
        {"end of input", {"+"}, 24, 100, "Restore: mark the backup versions to restore"},
        {"15 by 8", {}, 8, 15, "GRZ1828E"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        srv_->log().clear();
        BvtcRun r = restorePick(k.replies, k.rows, k.cols);
        EXPECT_EQ(r.status, 0) << shownPty(r);
        EXPECT_TRUE(has(r.out, k.shows)) << shownPty(r);
        EXPECT_FALSE(has(verbsText(), "ObjRtrv")) << verbsText();
        EXPECT_FALSE(restored("a.txt"));
        EXPECT_FALSE(has(r.out, "Restore processing finished")) << shownPty(r);
    }
}

class BvtcPickArchive : public BvtcPick {
protected:
    void SetUp() override
    {
        BvtcPick::SetUp();
        if (HasFatalFailure())
            return;
        BvtcRun a = bvtc({"archive", sample_ + "/*", "-description=kept"});
        ASSERT_EQ(a.status, 0) << restkit::shown(a);
    }
    // The names RETRIEVE (without the pick list) still finds.
    std::vector<std::string> archived()
    {
        std::string dest = path("check" + std::to_string(++checks_));
        BvtcRun r = bvtc({"retrieve", sample_ + "/*", dest + "/"});
        EXPECT_EQ(r.status, 0) << restkit::shown(r);
        std::vector<std::string> names;
        for (const char* f : {"a.txt", "b.txt", "c.txt"})
            if (access((dest + "/sample/" + f).c_str(), F_OK) == 0)
                names.push_back(f);
        return names;
    }
    int checks_ = 0;
};

TEST_F(BvtcPickArchive, RetrieveFetchesOnlyTheMarkedCopy)
{
    std::vector<std::string> args = {"retrieve", sample_ + "/*", path("got") + "/", "-pick"};
    BvtcRun look = onPty(args, {"C"});
    ASSERT_EQ(look.status, 0) << shownPty(look);
    EXPECT_TRUE(has(look.out, "Retrieve: mark the archive copies to retrieve")) << shownPty(look);
    EXPECT_TRUE(has(look.out, "Date       Time              Size   Name")) << shownPty(look);
    // No A/I column in an archive row.
    EXPECT_TRUE(has(look.out, "            14   " + sample_ + "/b.txt")) << shownPty(look);
    unsigned b = rowOf(look.out, "/sample/b.txt");
    ASSERT_NE(b, 0u) << shownPty(look);

    BvtcRun r = onPty(args, {std::to_string(b) + "+", "O"});
    ASSERT_EQ(r.status, 0) << shownPty(r);
    EXPECT_EQ(restkit::readAll(path("got/sample/b.txt")), "data of b.txt\n");
    EXPECT_NE(access(path("got/sample/a.txt").c_str(), F_OK), 0);
    EXPECT_NE(access(path("got/sample/c.txt").c_str(), F_OK), 0);
}

TEST_F(BvtcPickArchive, DeleteArchiveDeletesOnlyTheMarkedCopies)
{
    std::vector<std::string> args = {"delete", "archive", sample_ + "/*", "-pick", "-noprompt"};
    // Cancelled: nothing is deleted, and no message says so.
    BvtcRun cancel = onPty(args, {"+", "C"});
    EXPECT_EQ(cancel.status, 0) << shownPty(cancel);
    EXPECT_TRUE(has(cancel.out, "Delete archive: mark the archive copies to delete")) << shownPty(cancel);
    EXPECT_FALSE(has(cancel.out, "GRZ1074I")) << shownPty(cancel);
    EXPECT_EQ(archived(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));

    unsigned a = rowOf(cancel.out, "/sample/a.txt"), c = rowOf(cancel.out, "/sample/c.txt");
    ASSERT_TRUE(a != 0 && c != 0) << shownPty(cancel);
    BvtcRun r = onPty(args, {std::to_string(a) + " " + std::to_string(c), "O"});
    EXPECT_EQ(r.status, 0) << shownPty(r);
    EXPECT_TRUE(has(r.out, "Delete archive processing finished.")) << shownPty(r);
    EXPECT_EQ(archived(), (std::vector<std::string>{"b.txt"}));
}

} // namespace
