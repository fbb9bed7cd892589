// Error log and schedule log: stamped appends, the fall-back to the current
// directory, the once-only open-failure report, pruning by age (with the
// save file and undated lines), the refusal of symbolic links, and the
// text-file copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/date.h"
#include "runtime/errlog.h"
#include "runtime/nlmsg.h"
#include "runtime/trace.h"
#include "tests/runtime/nltestkit.h"
#include "tests/support/testhooks.h"

using namespace nltest;

namespace {

// "date time" stamp of the moment days ago, as the log writes it.
std::string stampDaysAgo(int days)
{
    // Goes back in steps of 24 hours and formats through dateFmt, so the stamp follows the
    // DATEFORMAT in force and can be read back when the log is pruned.
    time_t when = std::time(nullptr) - (time_t)days * 86400;
    struct tm tm;
    localtime_r(&when, &tm);
    nfDate d;
    dateConvert(&tm, &d);
    char date[DATE_TEXT_SIZE + 4] = {}, time[DATE_TEXT_SIZE + 4] = {};
    dateFmt(&d, date, time);
    return std::string(date) + " " + time;
}

// Splits at newlines and drops them. A final newline adds no empty line, while text after the last
// newline still counts as a line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Sorted because directory_iterator returns entries in no fixed order, and the result is compared
// with a fixed list.
std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(dir))
        names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test its own directory with paths for both logs. The base fixture is set up first,
// then the options, then init receives the error log path. Neither log is created here, so tests
// can put a file, a link or nothing at those paths.
class ErrLog : public MessageTest {
protected:
    void SetUp() override
    {
        MessageTest::SetUp();
        log_ = dir_ / "error.log";
        sched_ = dir_ / "sched.log";
        // Keeps all lines by default, so pruning happens only in tests that choose another
        // retention.
        setOptions(ctCLBackup, OPT_ERRLOG_KEEP_ALL, 'D', sched_);
        ASSERT_EQ(init(BVT_TEST_INSTALL_DIR, log_.c_str()), 0);
        // Several tests change into the scratch directory. TearDown goes back to this one before
        // dir_ is destroyed.
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        cwd_ = cwd;
    }
    void TearDown() override
    {
        ASSERT_EQ(::chdir(cwd_.c_str()), 0);
        // Trace is global, so a flag switched on by one test would otherwise stay on for those
        // that follow.
        std::memset(Trace, 0, sizeof Trace);
        MessageTest::TearDown();
    }
    ScratchDir dir_;
    std::string log_, sched_, cwd_;
};

TEST_F(ErrLog, EachAppendIsOneStampedLine)
{
    // Takes the date and the blank after it but not the time, so the comparison holds when a
    // second passes between this call and the append.
    std::string before = stampDaysAgo(0).substr(0, DATE_TEXT_SIZE - 1);
    EXPECT_EQ(LogMsg("first"), 0);
    // This text brings its own newline. The log must not add another, hence the search for an
    // empty line below.
    EXPECT_EQ(LogMsg("second\n"), 0);
    auto l = lines(readFile(log_));
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].compare(0, before.size(), before), 0) << l[0];
    EXPECT_EQ(l[0].substr(l[0].size() - 6), " first");
    EXPECT_EQ(l[1].substr(l[1].size() - 7), " second");
    EXPECT_EQ(readFile(log_).find("\n\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(log_.c_str(), &st), 0);
    // The exact mode matters: with the common umask of 022, a plain create would leave 0644 and
    // other users could not append.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(ErrLog, NothingIsWrittenWithoutNameOptionsOrLogging)
{
    // Logging switched off and missing options both count as success with nothing written, while a
    // missing file name is an error of its own. The name is dropped last because the first two
    // cases must be silent even though a name is set.
    SetMsgLoggingMode(0);
    EXPECT_EQ(LogMsg("off"), 0);
    SetMsgLoggingMode(1);
    optAccessSet(nullptr);
    EXPECT_EQ(LogMsg("no options"), 0);
    EXPECT_FALSE(exists(log_));
    setOptions(ctCLBackup);
    nlterm(); // forgets the name
    EXPECT_EQ(LogMsg("no name"), RC_ERRLOG_NO_NAME);
}

TEST_F(ErrLog, AnUnusableDirectoryFallsBackToTheCurrentOne)
{
    // The fall-back uses only the file name, in the current directory. Changing into the scratch
    // directory first makes fallback.log land there.
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    nlResetErrorLogName((dir_ / "missing-dir/fallback.log").c_str());
    EXPECT_EQ(LogMsg("here"), 0);
    EXPECT_NE(readFile(dir_ / "fallback.log").find(" here\n"), std::string::npos);
}

TEST_F(ErrLog, AnUnopenableLogIsReportedOnce)
{
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    // A directory cannot be opened for writing, so with this in place both the configured path and
    // the fall-back fail.
    ASSERT_EQ(::mkdir((dir_ / "blocked.log").c_str(), 0755), 0); // the fall-back is a directory
    nlResetErrorLogName((dir_ / "missing-dir/blocked.log").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(LogMsg("a"), RC_ERRLOG_NOT_OPEN);
    EXPECT_EQ(LogMsg("b"), RC_ERRLOG_NOT_OPEN);
    std::string err = testing::internal::GetCapturedStderr();
    // Both calls return the error, but only the first sends a message. It names the fall-back
    // 'blocked.log', the last file tried, and not the configured path.
    ASSERT_EQ(g_received[NL_SEV_E].size(), 1u);
    EXPECT_EQ(g_received[NL_SEV_E][0], "\nGRZ0110E LogMsg: Unable to open error log file 'blocked.log' for output.\n");
    // rfind with position 0 is a prefix test: the text on standard error has to begin with
    // "LogMsg: ".
    EXPECT_EQ(err.rfind("LogMsg: ", 0), 0u) << err;
}

TEST_F(ErrLog, ProgrammingInterfaceReportsWithoutTheSystemError)
{
    // Same failure as in the test before, but under the programming interface nothing may reach
    // the standard error of the calling program.
    setOptions(ctCLAPI);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    ASSERT_EQ(::mkdir((dir_ / "blocked.log").c_str(), 0755), 0);
    nlResetErrorLogName((dir_ / "missing-dir/blocked.log").c_str());
    // The API's severity-E callback is LogMsg itself: no recursion.
    nlsGlobalObject.callbacks[NL_SEV_E] = LogMsg;
    testing::internal::CaptureStderr();
    EXPECT_EQ(LogMsg("a"), RC_ERRLOG_NOT_OPEN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- Pruning ----

class ErrLogPrune : public ErrLog {
protected:
    // Lines dated 10, 6, 3 and 1 days ago, each followed by a continuation.
    std::string agedLog()
    {
        std::string s;
        for (int days : {10, 6, 3, 1})
            s += stampDaysAgo(days) + " dated " + std::to_string(days) + "\n  continued " + std::to_string(days) + "\n";
        return s;
    }
    // Reduces a log to a short text that does not depend on the current date. The line just
    // appended is left out and stamps are cut off, so a dated line and its continuation become
    // "dated 3|continued 3".
    std::string kept(const std::string& log)
    {
        std::string out;
        for (const auto& l : lines(log)) {
            if (l.find(" now") != std::string::npos)
                continue;
            // npos is the largest size_t, so min picks the earliest word found. A line with none
            // of the words is kept whole and therefore shows up as a mismatch.
            size_t at = std::string::npos;
            for (const char* word : {"dated", "continued", "other format", "its continuation"})
                at = std::min(at, l.find(word));
            out += (out.empty() ? "" : "|") + (at == std::string::npos ? l : l.substr(at));
        }
        return out;
    }
};

TEST_F(ErrLogPrune, OldLinesAndTheirContinuationsArePruned)
{
    // With five days of retention, the lines from 10 and 6 days ago go to the save file and those
    // from 3 and 1 days ago stay. The append itself triggers the pruning.
    setOptions(ctCLBackup, 5, OPT_ERRLOG_SAVE, sched_);
    writeFile(log_, agedLog());
    EXPECT_EQ(LogMsg("now"), 0);
    EXPECT_EQ(kept(readFile(log_)), "dated 3|continued 3|dated 1|continued 1");
    EXPECT_EQ(kept(readFile(dir_ / ERRLOG_SAVE_FILE)), "dated 10|continued 10|dated 6|continued 6");
    // No temporary file is left behind.
    EXPECT_EQ(filesIn(dir_.path()), (std::vector<std::string>{ERRLOG_SAVE_FILE, "error.log"}));
    // Pruning happens once per process.
    writeFile(log_, agedLog());
    EXPECT_EQ(LogMsg("now"), 0);
    EXPECT_NE(readFile(log_).find("dated 10"), std::string::npos);
}

TEST_F(ErrLogPrune, UndatedLinesBeforeTheFirstDateAreKept)
{
    // Stamps of another DATEFORMAT cannot be read: such lines stay.
    setOptions(ctCLBackup, 5, 'D', sched_);
    writeFile(log_, "2001-02-03 10:00:00 other format\n  its continuation\n" + agedLog());
    EXPECT_EQ(LogMsg("now"), 0);
    // The 2001 line is far older than five days but stays, since its age cannot be read. Pruning
    // starts to decide at the first readable stamp, and the lines from 10 and 6 days ago go.
    EXPECT_EQ(kept(readFile(log_)), "other format|its continuation|dated 3|continued 3|dated 1|continued 1");
    EXPECT_FALSE(exists(dir_ / ERRLOG_SAVE_FILE));
}

TEST_F(ErrLogPrune, RetentionTenThousandNeverPrunes)
{
    // The fixture's keep-all retention applies here. The trace flag makes the reason for not
    // pruning visible on standard error, which tells a deliberate skip from a pruning run that
    // found nothing old.
    Trace[TR_GENERAL] = 1;
    writeFile(log_, agedLog());
    testing::internal::CaptureStderr();
    EXPECT_EQ(LogMsg("now"), 0);
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("Error log not pruned: errorlogret set to no pruning\n"), std::string::npos);
    EXPECT_EQ(kept(readFile(log_)), kept(agedLog()));
}

TEST_F(ErrLogPrune, AnEmptySaveFileIsRemoved)
{
    // The oldest line is 10 days old, so 30 days of retention moves nothing and the save file
    // would be empty.
    setOptions(ctCLBackup, 30, OPT_ERRLOG_SAVE, sched_);
    writeFile(log_, agedLog());
    EXPECT_EQ(LogMsg("now"), 0);
    EXPECT_FALSE(exists(dir_ / ERRLOG_SAVE_FILE));
    EXPECT_EQ(kept(readFile(log_)), kept(agedLog()));
}

TEST_F(ErrLogPrune, ALinkAtTheSaveFileStopsPruningAndIsNotFollowed)
{
    setOptions(ctCLBackup, 5, OPT_ERRLOG_SAVE, sched_);
    writeFile(log_, agedLog());
    writeFile(dir_ / "victim", "keep me");
    // The save file's path now leads to another file. Writing through it would damage victim, and
    // pruning without a place to save would lose lines, so the log has to stay complete.
    ASSERT_EQ(::symlink((dir_ / "victim").c_str(), (dir_ / ERRLOG_SAVE_FILE).c_str()), 0);
    EXPECT_EQ(LogMsg("now"), 0);
    EXPECT_EQ(readFile(dir_ / "victim"), "keep me");
    EXPECT_NE(readFile(log_).find("dated 10"), std::string::npos);
}

// ---- Symbolic links at the logs ----

using ErrLogDeathTest = ErrLog;

TEST_F(ErrLogDeathTest, ALinkAtTheErrorLogIsReplacedAndEndsTheProcess)
{
    writeFile(dir_ / "target", "untouched");
    ASSERT_EQ(::symlink((dir_ / "target").c_str(), log_.c_str()), 0);
    // The call runs in a child process, so its exit does not end the test run. Its changes to the
    // files remain and are checked below; the pattern is matched against the child's standard
    // error.
    EXPECT_EXIT(LogMsg("x"), testing::ExitedWithCode(1), "error log .* - file is a symbolic link to");
    struct stat st;
    // lstat looks at the path itself. stat would follow a link that was still there and report its
    // target as a regular file.
    ASSERT_EQ(::lstat(log_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::string text = readFile(log_);
    // The new regular file starts its life with the explanation, including where the link pointed.
    EXPECT_NE(text.find("Error writing to error log '" + log_ + "' - file is a symbolic link to '" +
                        (dir_ / "target") + "'\n"),
              std::string::npos);
    EXPECT_NE(text.find("Recreating symlink " + log_ + " as regular file\n"), std::string::npos);
    EXPECT_EQ(readFile(dir_ / "target"), "untouched");
}

TEST_F(ErrLogDeathTest, ALinkAtTheScheduleLogIsReplacedAndEndsTheProcess)
{
    writeFile(dir_ / "target", "untouched");
    ASSERT_EQ(::symlink((dir_ / "target").c_str(), sched_.c_str()), 0);
    // Without a callback the texts go to standard output.
    nlsGlobalObject.callbacks[NL_SEV_E] = nullptr;
    // The empty pattern matches whatever the child wrote to standard error; here the exit code and
    // the files left behind are what count.
    EXPECT_EXIT(
        {
            LogSchedMsg("x");
            std::fflush(stdout);
        },
        testing::ExitedWithCode(1), "");
    struct stat st;
    ASSERT_EQ(::lstat(sched_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::string text = readFile(sched_);
    EXPECT_NE(text.find("Error writing to schedule log '" + sched_ + "' - file is a symbolic link to"),
              std::string::npos);
    EXPECT_NE(text.find("Recreating symlink " + sched_ + " as regular file\n"), std::string::npos);
    // The replacement is noted in the error log too, not just in the new schedule log.
    EXPECT_NE(readFile(log_).find("Recreating symlink " + sched_), std::string::npos);
    EXPECT_EQ(readFile(dir_ / "target"), "untouched");
}

// ---- Schedule log ----

TEST_F(ErrLog, ScheduleLogStampsLineStartsOnly)
{
    // The first text has no newline, so the second continues the same line and gets no stamp.
    // Three calls therefore make two lines, the first ending in " first second".
    EXPECT_EQ(LogSchedMsg("first "), 0);
    EXPECT_EQ(LogSchedMsg("second\n"), 0);
    EXPECT_EQ(LogSchedMsg("third\n"), 0);
    auto l = lines(readFile(sched_));
    ASSERT_EQ(l.size(), 2u);
    std::string stamp = stampDaysAgo(0).substr(0, DATE_TEXT_SIZE - 1);
    EXPECT_EQ(l[0].compare(0, stamp.size(), stamp), 0);
    EXPECT_EQ(l[0].substr(l[0].size() - 13), " first second");
    EXPECT_EQ(l[1].substr(l[1].size() - 6), " third");
    struct stat st;
    ASSERT_EQ(::stat(sched_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(ErrLog, ScheduleLogOpenFailureIsReportedEveryTime)
{
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    // Blocks the fall-back name with a directory, as the error log tests do.
    ASSERT_EQ(::mkdir((dir_ / "s.log").c_str(), 0755), 0);
    setOptions(ctCLBackup, OPT_ERRLOG_KEEP_ALL, 'D', dir_ / "missing-dir/s.log");
    EXPECT_EQ(LogSchedMsg("a\n"), 1);
    EXPECT_EQ(LogSchedMsg("b\n"), 1);
    // Unlike the error log, which reports its open failure once, each failed call sends its own
    // message.
    ASSERT_EQ(g_received[NL_SEV_E].size(), 2u);
    EXPECT_EQ(g_received[NL_SEV_E][1], "GRZ0118E LogSchedMsg: Unable to open schedule log file 's.log' for output.\n");
}

// ---- Text-file copy ----

TEST_F(ErrLog, CopyFileCopiesLineByLineAndNeverThroughALink)
{
    std::string longLine(1200, 'y');
    std::string content = "one\n" + longLine + "\nlast without newline";
    writeFile(dir_ / "src", content);
    // The old destination holds 5000 bytes and the new content 1225, so without truncation a tail
    // of z characters would remain.
    writeFile(dir_ / "dst", std::string(5000, 'z'));
    // The counter keeps running across calls, so only the difference belongs to this copy.
    unsigned long yields = testYieldCount();
    EXPECT_EQ(pkCopyFile((dir_ / "src").c_str(), (dir_ / "dst").c_str()), 1);
    EXPECT_EQ(readFile(dir_ / "dst"), content);
    EXPECT_EQ(testYieldCount() - yields, 5u); // "one", three pieces of the long line, the last
    // The result is 1 for a finished copy and 0 for a failure, here a source that does not exist.
    EXPECT_EQ(pkCopyFile((dir_ / "none").c_str(), (dir_ / "dst2").c_str()), 0);
    writeFile(dir_ / "target", "untouched");
    ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / "link").c_str()), 0);
    // A link at the destination makes the copy fail, and the file behind it keeps its content.
    EXPECT_EQ(pkCopyFile((dir_ / "src").c_str(), (dir_ / "link").c_str()), 0);
    EXPECT_EQ(readFile(dir_ / "target"), "untouched");
    EXPECT_EQ(pkLocateFile(), 0);
}

} // namespace
