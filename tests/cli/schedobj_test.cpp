// Schedule-log pruning (by age over a table of logs, the save file, the
// permissions, links and failures that leave the log as it was) and the
// schedule displays (interval, day and date texts, one listing entry, the
// pending schedule, and the listing against the stand-in).
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/schedobj.h"
#include "protocol/cusched.h"
#include "protocol/signon.h"
#include "runtime/date.h"
#include "runtime/nlsglobal.h"
#include "tests/filesys/fstestkit.h"
#include "tests/support/testfiles.h"
#include "tests/support/testhooks.h"
#include "testserver/svsched.h"

namespace {

namespace fs = std::filesystem;

// Filled by capture() and emptied by the OutputCapture constructor. It is a global because
// capture() receives nothing but the text. A test that makes several calls clears it between them,
// so that an expectation sees the output of one call.
std::string g_out; // everything the catalog printed

int capture(const char* text)
{
    g_out += text;
    return 0;
}

// Routes every severity's output into g_out while alive.
class OutputCapture {
public:
    // The table is saved before it is overwritten. A second capture made while one is alive would
    // save capture() itself as the old entry, so nested captures have to end in reverse order.
    OutputCapture()
    {
        std::memcpy(saved_, nlsGlobalObject.callbacks, sizeof saved_);
        for (auto& cb : nlsGlobalObject.callbacks)
            cb = capture;
        g_out.clear();
    }
    // Puts the saved callbacks back but leaves g_out alone, so the caught text can still be read
    // afterwards.
    ~OutputCapture() { std::memcpy(nlsGlobalObject.callbacks, saved_, sizeof saved_); }

private:
    NlsOutputFn saved_[NL_SEVERITY_COUNT];
};

// "date time " stamp of the moment days ago, as the schedule log writes it.
std::string stampDaysAgo(int days)
{
    // Counts days as 86400 seconds, so 9 days is 777600 seconds back; across a daylight saving
    // change the local hour shifts by one. The cast makes the product a time_t rather than an int.
    time_t when = std::time(nullptr) - (time_t)days * 86400;
    struct tm tm;
    localtime_r(&when, &tm);
    nfDate d;
    dateConvert(&tm, &d);
    char date[DATE_TEXT_SIZE] = {}, time[DATE_TEXT_SIZE] = {};
    // The stamp comes from the runtime's own formatter, so the tests do not fix the layout of date
    // and time themselves.
    dateFmt(&d, date, time);
    return std::string(date) + " " + time + " ";
}

void writeFile(const std::string& path, const std::string& text)
{
    // Mode "w" empties an existing file and follows a symbolic link at the path. A test that put a
    // link at the log's name must remove it before writing the log again.
    FILE* f = std::fopen(path.c_str(), "w");
    // A failed assertion here returns from this helper alone; the calling test goes on.
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

class SchedLogPrune : public fstest::CoreFixture {
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function only, so it has to be asked
        // for here before dir_ and the options are used.
        if (HasFatalFailure())
            return;
        // Must be set before setRetention(), which copies this path into the options.
        log_ = dir_ + "/sched.log";
        setRetention(5, OPT_DISPOSITION_DELETE);
        out_.emplace();
    }
    void TearDown() override
    {
        // The callbacks are restored before the base class tears down. Left to the member's
        // destructor, that would happen only after TearDown had finished.
        out_.reset();
        CoreFixture::TearDown();
    }
    // Writes straight into the current option block, so a test can change the retention between
    // two runs without parsing options. The log's name is set each time as well, cut off if it
    // exceeds the field.
    void setRetention(u16 days, u32 disposition)
    {
        optionBlock* b = optionObjectP->optionsP;
        b->schedLogRetDays = days;
        b->schedLogDisposition = disposition;
        std::snprintf(b->schedLogName, sizeof b->schedLogName, "%s", log_.c_str());
    }
    // The temporary file and the save file are both expected in the log's own directory.
    std::string temp() const { return dir_ + "/" + SCHEDLOG_TEMP_FILE; }
    std::string save() const { return dir_ + "/" + SCHEDLOG_SAVE_FILE; }

    std::string log_;
    // Optional, so that the capture starts and ends inside SetUp and TearDown instead of living as
    // long as the fixture object.
    std::optional<OutputCapture> out_;
};

// One line of a log: its age in days (-1: no stamp), its text with its
// end, and whether pruning keeps it.
struct LogLine {
    int age;
    std::string text;
    bool kept;
};

// The log's text and the part pruning keeps, built in one pass from the
// same stamps, so that the clock passing a second between the two cannot
// make them differ.
struct LogTexts {
    std::string all, kept;
};
// Each stamp is made once and the finished line goes to both texts. With {9, "a\n", false} and {0,
// "b\n", true}, all holds both stamped lines and kept holds the second one, byte for byte the
// same.
LogTexts joined(const std::vector<LogLine>& lines)
{
    LogTexts out;
    for (const LogLine& l : lines) {
        // Age 0 still gets a stamp, that of the present moment; a negative age leaves it out.
        std::string line = (l.age >= 0 ? stampDaysAgo(l.age) : "") + l.text;
        out.all += line;
        if (l.kept)
            out.kept += line;
    }
    return out;
}

TEST_F(SchedLogPrune, LinesAreKeptByAge)
{
    const std::string longText(1500, 'x');
    std::vector<LogLine> huge;
    for (int i = 0; i < 20000; ++i)
        huge.push_back({i < 10000 ? 9 : 2, "line " + std::to_string(i) + "\n", i >= 10000});
    huge.push_back({9, longText + "\n", false}); // old and long: all its pieces go
    huge.push_back({0, longText + "\n", true});  // new and long: all its pieces stay
    // A line exactly as old as the retention is pruned: age 5 with 5 days, age 1 with 1 day. An
    // undated line ahead of any dated one is kept, but does not cause later lines to be kept: in
    // "undated first" the old line and its undated follower still go, 2 of 4.
    const struct {
        const char* what;
        u16 days;
        std::vector<LogLine> lines;
        // Counted in whole lines, so a line of 1500 characters adds one, not one per piece.
        unsigned long read, pruned;
    } cases[] = {
        {"empty", 5, {}, 0, 0},
        {"all old", 5, {{9, "a\n", false}, {-1, "  a more\n", false}, {5, "b\n", false}}, 3, 3},
        {"all new", 5, {{4, "a\n", true}, {-1, "  a more\n", true}, {0, "b\n", true}}, 3, 0},
        // Once a dated line is kept, every undated line after it is kept,
        // also one that follows a later old line.
        {"mixed", 5,
         {{9, "a\n", false}, {-1, "  a more\n", false}, {1, "b\n", true}, {8, "c\n", false}, {-1, "  c more\n", true}},
         5, 3},
        {"retention 1", 1, {{1, "yesterday\n", false}, {0, "today\n", true}}, 2, 1},
        {"undated first", 5,
         {{-1, "foreign stamp\n", true}, {9, "old\n", false}, {-1, "  old more\n", false}, {0, "new\n", true}}, 4,
         2},
        {"no final newline", 5, {{9, "old\n", false}, {0, "last", true}}, 2, 1},
        {"plus sign is no date", 5, {{9, "old\n", false}, {-1, "+1 looks like today plus one\n", false}}, 2, 2},
        {"huge", 5, huge, 20002, 10001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setRetention(c.days, OPT_DISPOSITION_DELETE);
        LogTexts texts = joined(c.lines);
        writeFile(log_, texts.all);
        // Needed for the count check below: "retention 1" and "no final newline" both expect 2
        // read and 1 pruned, so the text of the earlier case would satisfy the later one.
        g_out.clear();
        // The counter runs on across cases, so only its growth during this run is compared.
        unsigned long yields = testYieldCount();
        ASSERT_EQ(PruneScheduleLog(), 0) << g_out;
        EXPECT_EQ(readFile(log_), texts.kept);
        EXPECT_NE(g_out.find(std::to_string(c.read) + " lines read, " + std::to_string(c.pruned) + " lines pruned"),
                  std::string::npos)
            << g_out;
        EXPECT_GE(testYieldCount() - yields, c.read) << "a yield after every line";
        EXPECT_FALSE(fs::exists(temp()));
        EXPECT_FALSE(fs::exists(save()));
    }
}

TEST_F(SchedLogPrune, MessagesAndPermissionsOfARun)
{
    writeFile(log_, stampDaysAgo(9) + "old\n" + stampDaysAgo(0) + "new\n");
    // Group read without any access for others is unlikely to come from default creation modes, so
    // finding 0640 afterwards shows that the mode was carried over to the pruned log.
    ASSERT_EQ(::chmod(log_.c_str(), 0640), 0);
    ASSERT_EQ(PruneScheduleLog(), 0);
    struct stat st;
    ASSERT_EQ(::stat(log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    char date[DATE_TEXT_SIZE] = {}, time[DATE_TEXT_SIZE] = {};
    nfDate now;
    dateLocal(&now);
    dateFmt(&now, date, time);
    // Compares the text up to the date, and below the text after the stamp. The time between them
    // is left out, since the clock may have moved on since the run.
    EXPECT_EQ(g_out.substr(0, g_out.find(date)),
              "GRZ1483I Pruning of the schedule log has started.\nSchedule log pruned at ");
    EXPECT_NE(g_out.find(": 2 lines read, 1 lines pruned.\nGRZ1484I Pruning of the schedule log has finished.\n"),
              std::string::npos)
        << g_out;
}

TEST_F(SchedLogPrune, SavedLinesAreAppendedAndAnEmptySaveFileGoes)
{
    setRetention(5, OPT_DISPOSITION_SAVE);
    // A dated line with an undated follower: both are pruned together and must reach the save file
    // unchanged, stamp included.
    const std::string old = stampDaysAgo(9) + "old\n" + "  old more\n";
    const std::string kept = stampDaysAgo(0) + "new\n";
    writeFile(log_, old + kept);
    // Existing content must stay in front of the newly pruned lines, which rules out a save file
    // that is written afresh.
    writeFile(save(), "earlier pruned line\n");
    ASSERT_EQ(PruneScheduleLog(), 0);
    EXPECT_EQ(readFile(save()), "earlier pruned line\n" + old);
    EXPECT_EQ(readFile(log_), kept);
    EXPECT_NE(g_out.find("GRZ1488I Pruned lines of the schedule log are saved in '" + save() + "'."),
              std::string::npos)
        << g_out;

    // Nothing pruned and no save file before: none is left behind.
    fs::remove(save());
    // The log now holds just the new line, so this second run has nothing to prune although the
    // disposition is still to save.
    ASSERT_EQ(PruneScheduleLog(), 0);
    EXPECT_FALSE(fs::exists(save()));
    EXPECT_EQ(readFile(log_), kept);
}

TEST_F(SchedLogPrune, NothingIsDoneForKeepAllOrALogThatIsNoFile)
{
    const std::string text = stampDaysAgo(400) + "very old\n";
    writeFile(log_, text);
    // At 400 days the line would go under any retention used in the other tests; here the setting
    // alone keeps it.
    setRetention(OPT_RETENTION_NEVER, OPT_DISPOSITION_SAVE);
    EXPECT_EQ(PruneScheduleLog(), 0);
    EXPECT_EQ(readFile(log_), text);
    EXPECT_EQ(g_out, "") << "the log is never read";

    fs::remove(log_);
    // A directory at the log's name is passed over quietly with result 0, whereas a missing log is
    // a failure with -1, as the next test shows.
    fs::create_directory(log_);
    setRetention(5, OPT_DISPOSITION_SAVE);
    EXPECT_EQ(PruneScheduleLog(), 0);
    EXPECT_TRUE(fs::is_directory(log_));
    EXPECT_EQ(g_out, "");
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_FALSE(fs::exists(save()));
}

// Each case leaves the log exactly as it was, prints 1485 and returns -1.
TEST_F(SchedLogPrune, FailuresLeaveTheLogAsItWas)
{
    const std::string text = stampDaysAgo(9) + "old\n" + stampDaysAgo(0) + "new\n";
    const std::string outside = dir_ + "/outside";
    struct Case {
        const char* what;
        u32 disposition;
        // Runs after the log has been written and the options set, so it can remove or replace the
        // log; tidy runs after the checks and undoes it for the next case.
        std::function<void()> arrange;
        std::function<void()> tidy;
    };
    const Case cases[] = {
        {"no log", OPT_DISPOSITION_DELETE, [&] { fs::remove(log_); }, [] {}},
        {"a link at the log's name", OPT_DISPOSITION_DELETE,
         [&] {
             // The target holds a line old enough to prune, so a run that followed the link would
             // alter it and the check in tidy would notice.
             writeFile(outside, text);
             fs::remove(log_);
             fs::create_symlink(outside, log_);
         },
         [&] {
             EXPECT_TRUE(fs::is_symlink(log_));
             EXPECT_EQ(readFile(outside), text);
             fs::remove(log_);
         }},
        {"the temporary file cannot be made", OPT_DISPOSITION_DELETE,
         [&] {
             fs::create_directory(temp());
             // The file inside keeps the directory from being removed by a plain remove, so the
             // temporary file cannot take its place.
             writeFile(temp() + "/x", "");
         },
         [&] { fs::remove_all(temp()); }},
        {"a link at the save file", OPT_DISPOSITION_SAVE,
         [&] {
             writeFile(outside, "untouched\n");
             fs::create_symlink(outside, save());
         },
         [&] {
             EXPECT_EQ(readFile(outside), "untouched\n");
             fs::remove(save());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, because the cases without a log or with a link leave none
        // behind.
        writeFile(log_, text);
        setRetention(5, c.disposition);
        c.arrange();
        // symlink_status looks at the name itself and does not follow a link. The result is false
        // just for the case that removes the log.
        const bool hadLog = fs::exists(fs::symlink_status(log_));
        g_out.clear();
        EXPECT_EQ(PruneScheduleLog(), -1);
        EXPECT_NE(g_out.find("GRZ1485E The schedule log could not be pruned; it is left as it was.\n"),
                  std::string::npos)
            << g_out;
        // For a link, the target's content is checked in tidy instead.
        if (hadLog && !fs::is_symlink(log_)) {
            EXPECT_EQ(readFile(log_), text);
        }
        // In the third case the directory was put there by the test and stays until tidy; in the
        // others nothing may remain at that name, not even a dangling link.
        if (!fs::is_directory(temp())) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(temp())));
        }
        c.tidy();
        // Does nothing when the case made no such file.
        fs::remove(outside);
    }
}

TEST_F(SchedLogPrune, AnOldTemporaryFileOrLinkIsReplacedNotFollowed)
{
    const std::string outside = dir_ + "/outside";
    writeFile(outside, "not ours\n");
    // Opening the temporary name for writing without removing the link first would overwrite the
    // outside file.
    fs::create_symlink(outside, temp());
    const std::string kept = stampDaysAgo(0) + "new\n";
    writeFile(log_, stampDaysAgo(9) + "old\n" + kept);
    ASSERT_EQ(PruneScheduleLog(), 0) << g_out;
    EXPECT_EQ(readFile(outside), "not ours\n");
    EXPECT_EQ(readFile(log_), kept);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp())));
}

// ---- Displays ----

class SchedDisplay : public fstest::CoreFixture {
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        out_.emplace();
    }
    void TearDown() override
    {
        out_.reset();
        CoreFixture::TearDown();
    }
    std::optional<OutputCapture> out_;
};

TEST_F(SchedDisplay, IntervalDayAndDateTexts)
{
    char text[SCHED_SHOW_TEXT_SIZE];
    // Trailing blanks belong to the expected texts, as the comparison is exact. The singular is
    // used for 1 alone: 0 and -1 take the plural. Units 7 and 8 show no number, and 9 lies past
    // the known units.
    const struct {
        i32 value;
        u32 unit;
        const char* shown;
    } intervals[] = {
        {1, 0, "1 Second "}, {2, 0, "2 Seconds "}, {1, 1, "1 Minute "}, {1, 2, "1 Hour "},
        {1, 3, "1 Day  "},   {2, 3, "2 Days "},    {1, 4, "1 Week  "},  {0, 5, "0 Months "},
        {1, 6, "1 Year  "},  {-1, 6, "-1 Years "}, {3, 7, "Indefinite"}, {1, 8, "Onetime"},
        {1, 9, "(Unknown unit 9)"},
    };
    for (const auto& c : intervals)
        EXPECT_STREQ(showInterval(c.value, c.unit, 1, text), c.shown) << c.value << " " << c.unit;

    // Days run from 0 for Sunday to 6 for Saturday; 7 and -1 test the values just outside that
    // range.
    const struct {
        i32 code;
        const char* shown;
    } days[] = {
        {0, "Sunday"}, {1, "Monday"}, {6, "Saturday"}, {99, "Any"}, {100, "Weekday"},
        {101, "Weekend"}, {7, "(Unknown day)"}, {-1, "(Unknown day)"},
    };
    for (const auto& c : days)
        EXPECT_STREQ(showDayOfWeek(c.code, text), c.shown) << c.code;

    nfDate d{};
    for (u16 year : {DATE_YEAR_MINUS_INFINITE, DATE_YEAR_PLUS_INFINITE}) {
        dateSetYear(&d, year);
        EXPECT_STREQ(CsShowDate(d, text), "(none)") << year;
    }
    dateSetYear(&d, 2024);
    d.month = 3;
    d.day = 5;
    d.hour = 7;
    d.minute = 8;
    // Seconds are dropped, not rounded: 07:08:59 is shown as 07:08.
    d.second = 59;
    EXPECT_STREQ(CsShowDate(d, text), "03/05/2024 07:08");
    EXPECT_EQ(g_out, "") << "the texts are returned, not printed";
}

// Entries differ only in minutes, the wait shown as "Next Execution". The unit and day codes are
// those of the test above: duration 1 with unit 2 reads "1 Hour ", period 1 with unit 3 reads "1
// Day  ", and day 99 reads "Any".
SchedQryEntry entry(u32 minutes)
{
    SchedQryEntry e{};
    std::strcpy(e.name, "NIGHTLY");
    std::strcpy(e.description, "Every night");
    std::strcpy(e.actionText, "Incremental");
    std::strcpy(e.options, "-subdir=yes");
    std::strcpy(e.objects, "/home");
    e.value = 5;
    e.minutes = minutes;
    e.duration = 1;
    e.durationUnit = 2;
    e.period = 1;
    e.periodUnit = 3;
    e.dayOfWeek = 99;
    dateSetYear(&e.nextStart, 2025);
    e.nextStart.month = 12;
    e.nextStart.day = 31;
    e.nextStart.hour = 23;
    e.nextStart.minute = 5;
    return e;
}

TEST_F(SchedDisplay, OneListingEntry)
{
    // 61 minutes splits into 1 hour and 1 minute, so both parts appear in the singular.
    SchedQryEntry e = entry(61);
    DisplaySched(&e);
    EXPECT_EQ(g_out, "    Schedule Name: NIGHTLY\n"
                     "      Description: Every night\n"
                     "           Action: Incremental\n"
                     "          Options: -subdir=yes\n"
                     "          Objects: /home\n"
                     "         Priority: 5\n"
                     "   Next Execution: 1 Hour and 1 Minute\n"
                     "         Duration: 1 Hour \n"
                     "           Period: 1 Day  \n"
                     "      Day of Week: Any\n"
                     "       Next Start: 12/31/2025 23:05\n");

    // Hours are minutes / 60 and the rest is the remainder: 125 gives 2 and 5. A part that is zero
    // is left out, except that 0 minutes still prints "0 Minutes". Hours are not turned into days,
    // so 6000 stays "100 Hours".
    const struct {
        u32 minutes;
        const char* shown;
    } waits[] = {
        {0, "0 Minutes\n"},          {1, "1 Minute\n"},           {59, "59 Minutes\n"},
        {60, "1 Hour\n"},            {120, "2 Hours\n"},          {121, "2 Hours and 1 Minute\n"},
        {125, "2 Hours and 5 Minutes\n"}, {6000, "100 Hours\n"},
    };
    for (const auto& w : waits) {
        g_out.clear();
        e = entry(w.minutes);
        DisplaySched(&e);
        // The next label is part of the search, so extra text after the wait would be noticed.
        EXPECT_NE(g_out.find("   Next Execution: " + std::string(w.shown) + "         Duration"), std::string::npos)
            << w.minutes << "\n" << g_out;
    }
}

TEST_F(SchedDisplay, PendingSchedule)
{
    SchedRecord rec{};
    std::strcpy(rec.schedName, "DAILY");
    std::strcpy(rec.actionName, "Command");
    std::strcpy(rec.objects, "/bin/true");
    std::strcpy(rec.options, "-opt");
    dateSetYear(&rec.startWindow, 2025);
    rec.startWindow.month = 3;
    rec.startWindow.day = 4;
    rec.startWindow.hour = 22;
    rec.startWindow.minute = 30;
    char date[DATE_TEXT_SIZE] = {}, time[DATE_TEXT_SIZE] = {};
    // The expected window start is built with the same formatter, so the test checks the order
    // "time on date" and not the date layout.
    dateFmt(&rec.startWindow, date, time);
    DisplayCmd(0, &rec);
    const std::string rule = "------------------------------------------------------------\n";
    EXPECT_EQ(g_out, "Next operation scheduled:\n" + rule +
                         "Schedule Name:         DAILY\n"
                         "Action:                Command\n"
                         "Objects:               /bin/true\n"
                         "Options:               -opt\n"
                         "Server Window Start:   " +
                         std::string(time) + " on " + date + "\n" + rule);
}

class SchedListing : public fstest::StandInFixture {
protected:
    void SetUp() override
    {
        // Set ahead of the base SetUp, as a value set after that call could no longer influence
        // it.
        openSession_ = false;
        StandInFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The same password as in the node entry of configure(); the two have to be changed
        // together.
        std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
        out_.emplace();
    }
    void TearDown() override
    {
        out_.reset();
        StandInFixture::TearDown();
    }
    void configure(standin::StandInConfig& config) override
    {
        config.nodes = {standin::NodeEntry{fstest::NODE, "secret", false, false, ""}};
    }
    standin::SchedScript& sched() { return standin::schedScript(*srv_); }
    std::optional<OutputCapture> out_;
};

TEST_F(SchedListing, ListsEveryScheduleOrSaysThereAreNone)
{
    // No schedules have been set yet. An empty list counts as success and prints a message of its
    // own.
    EXPECT_EQ(QuerySchedules(sess_), 0);
    EXPECT_EQ(g_out, "No schedules were found for this node.\n");

    standin::SvSchedule a, b;
    a.name = "NIGHTLY";
    a.action = 0;
    a.minutes = 30;
    b.name = "WEEKLY";
    b.action = 5;
    // Month, day, hour and minute are all different, so two swapped fields would show in the
    // expected "06/07/2025 08:09".
    b.nextStart = standin::svDate(2025, 6, 7, 8, 9, 0);
    sched().setSchedules(fstest::NODE, {a, b});
    // Without this, the message of the first, empty listing would make the last "No schedules"
    // check fail.
    g_out.clear();
    EXPECT_EQ(QuerySchedules(sess_), 0);
    EXPECT_NE(g_out.find("    Schedule Name: NIGHTLY\n      Description: \n           Action: Incremental\n"),
              std::string::npos)
        << g_out;
    EXPECT_NE(g_out.find("    Schedule Name: WEEKLY\n"), std::string::npos) << g_out;
    EXPECT_NE(g_out.find("       Next Start: 06/07/2025 08:09\n"), std::string::npos) << g_out;
    EXPECT_EQ(g_out.find("No schedules"), std::string::npos);
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(SchedListing, AFailedListingGivesMinusOne)
{
    standin::SvSchedule bad;
    bad.name = "BAD";
    // The listing is expected to fail on this action code, unlike 0 and 5 in the test above.
    bad.action = 9;
    sched().setSchedules(fstest::NODE, {bad});
    EXPECT_EQ(QuerySchedules(sess_), -1);
    // A failed listing must not look like an empty one, which returns 0 and prints this message.
    EXPECT_EQ(g_out.find("No schedules"), std::string::npos) << g_out;
}

} // namespace
