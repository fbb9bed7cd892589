// The scheduler end to end: the test copy of bvtc runs SCHEDULE against the
// stand-in, whose pending schedules follow its clock at the client's test
// scale (one scheduler second = a few milliseconds, so a minute passes in a
// fraction of a second). Every run signs on for real.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/standinnode.h"
#include "tests/support/testfiles.h"
#include "testserver/standin.h"
#include "testserver/svclock.h"
#include "testserver/svfault.h"
#include "testserver/svsched.h"
#include "testserver/svverb.h"

namespace fs = std::filesystem;
using namespace standin;

namespace {

// Milliseconds of one scheduler second, for the client and the stand-in.
constexpr int SCALE_MS = 2;
// The scale of the tests whose window opens a minute after the first query.
constexpr int SLOW_SCALE_MS = 25;
constexpr const char* PASSWORD_TEXT = "TESTPASS";
// A node the stand-in does not know.
constexpr const char* UNKNOWN_NODE = "NOBODY";

struct SchedRun {
    int status = -1; // exit status, or -1 when it did not end
    std::string out, err;
};

class SchedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/bvtcschedXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/client/en_US");
        fs::copy_file(std::string(BVT_TEST_INSTALL_DIR) + "/en_US/bvtclientV3.cat",
                      dir_ + "/client/en_US/bvtclientV3.cat");
        fs::create_directories(dir_ + "/data/sub");
        std::ofstream(dir_ + "/data/a.txt") << "alpha\n";
        std::ofstream(dir_ + "/data/sub/b.txt") << "beta\n";
        startServer();
    }
    // The stand-in, with scripted sign-on results (svconfig.h) when given.
    void startServer(const std::vector<u8>& signOnResults = {})
    {
        server_.reset();
        // TCPPORT takes 1000 to 32767: a port of that range, another when taken.
        std::string error;
        for (int i = 0; i < 50; ++i) {
            StandInConfig config = testStandInConfig();
            config.authentication = 1;
            SvPolicySet set;
            set.node = TEST_NODE;
            set.defaultClass = "STANDARD";
            set.defaultId = 1;
            SvMgmtClass mc;
            mc.name = "STANDARD";
            mc.id = 1;
            mc.hasBackup = mc.hasArchive = true;
            mc.backup.id = mc.archive.id = 1;
            set.classes.push_back(mc);
            config.policySets.push_back(set);
            config.signOnResults = signOnResults;
            config.port = (u16)(20000 + (getpid() * 7 + i * 131) % 12000);
            server_ = std::make_unique<StandIn>(config);
            if (server_->start(&error))
                break;
            server_.reset();
        }
        ASSERT_NE(server_, nullptr) << error;
        script().setClockScale(SCALE_MS);
        writeOptions("");
    }
    void TearDown() override
    {
        server_.reset();
        fs::remove_all(dir_);
    }

    SchedScript& script() { return schedScript(*server_); }
    SvDate now() { return svClock(*server_).now(); }

    // The system options file with extra lines; the password stays in the
    // user options file.
    void writeOptions(const std::string& extra, bool passwordInFile = true, const std::string& node = TEST_NODE)
    {
        std::ofstream sys(dir_ + "/client/bvt.sys");
        sys << "SERVERNAME STANDIN\n  COMMMETHOD TCPIP\n  TCPSERVERADDRESS 127.0.0.1\n  TCPPORT "
            << server_->port() << "\n  NODENAME " << node << "\n  SCHEDLOGNAME " << dir_
            << "/sched.log\n  ERRORLOGNAME " << dir_ << "/error.log\n  QUERYSCHEDPERIOD 1\n  RETRYPERIOD 1\n"
            << "  MAXCMDRETRIES 1\n"
            << extra;
        std::ofstream opt(dir_ + "/client/bvt.opt");
        if (passwordInFile)
            opt << "PASSWORD " << PASSWORD_TEXT << "\n";
    }

    // Queues a schedule whose window opens in minutes on the stand-in's clock
    // and stays open a day: longer than any test, also under load.
    void queue(const std::string& name, u32 action, const std::string& objects, const std::string& options,
               i64 minutes = 0, SvPendingSchedule extra = {})
    {
        SvQueuedSchedule q;
        q.schedule = extra;
        q.schedule.name = name;
        q.schedule.action = action;
        q.schedule.objects = objects;
        q.schedule.options = options;
        q.windowStart = svDateAdd(now(), 0, minutes * 60);
        q.durationMinutes = 24 * 60;
        script().queueSchedule(TEST_NODE, q);
    }

    // Starts bvtc schedule; done(output so far) says when to send SIGTERM
    // (null: wait for the program to end on its own).
    SchedRun run(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& done = nullptr,
            int limitMs = 20000, const std::string& input = "")
    {
        std::string inPath = dir_ + "/in.txt";
        std::ofstream(inPath) << input;
        SchedRun r;
        std::string outPath = dir_ + "/out.txt", errPath = dir_ + "/err.txt";
        fs::remove(outPath);
        fs::remove(errPath);
        pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            return r;
        }
        if (pid == 0) {
            int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int in = open(inPath.c_str(), O_RDONLY);
            dup2(o, 1);
            dup2(e, 2);
            dup2(in, 0);
            setenv("BVT_DIR", (dir_ + "/client").c_str(), 1);
            setenv("BVT_CONFIG", (dir_ + "/client/bvt.opt").c_str(), 1);
            setenv("BVT_LOG", dir_.c_str(), 1);
            setenv("BVTC_TEST_SECOND_MS", std::to_string(scaleMs_).c_str(), 1);
            for (const auto& [name, value] : env_)
                setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(BVT_TEST_BVTC)};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(BVT_TEST_BVTC, argv.data());
            _exit(127);
        }
        auto start = std::chrono::steady_clock::now();
        bool signalled = false;
        std::chrono::steady_clock::time_point signalAt{};
        for (;;) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                if (signalled)
                    stopMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    signalAt)
                                  .count();
                break;
            }
            auto elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed > std::chrono::milliseconds(limitMs)) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            if (!signalled && done && done(readFile(outPath) + readFile(errPath))) {
                kill(pid, SIGTERM);
                signalled = true;
                signalAt = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        r.out = readFile(outPath);
        r.err = readFile(errPath);
        return r;
    }

    // The n-th appearance of text in output (0 when absent).
    static size_t count(const std::string& text, const std::string& part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    std::vector<SvSchedReport> reportsOf(u32 code)
    {
        std::vector<SvSchedReport> out;
        for (const SvSchedReport& r : script().reports())
            if (r.code == code)
                out.push_back(r);
        return out;
    }

    std::string dir_;
    std::unique_ptr<StandIn> server_;
    long stopMs_ = -1;
    int scaleMs_ = SCALE_MS;
    std::vector<std::pair<std::string, std::string>> env_; // more environment for the client
};

// Waits until the output holds part count times.
auto seen(const std::string& part, size_t times = 1)
{
    return [part, times](const std::string& text) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n >= times;
    };
}

TEST_F(SchedTest, PollingIncrementalInAMinuteRunsReportsAndQueriesAgainThenStopsOnSigterm)
{
    // A minute at this scale outlasts the client's start-up, also under the
    // sanitizers, so the window still lies ahead at the first query.
    scaleMs_ = SLOW_SCALE_MS;
    script().setClockScale(SLOW_SCALE_MS);
    queue("NIGHTLY", 0, dir_ + "/data/", "-subdir=yes", 1);
    SchedRun r = run({"schedule"}, seen("Querying the server for the next scheduled event.", 2));
    std::string o = r.out;
    // Query, the pending schedule, the countdown, the run, the reports.
    size_t q = o.find("Querying the server for the next scheduled event.");
    size_t shown = o.find("Schedule Name:         NIGHTLY");
    size_t wait = o.find("Waiting for the start window");
    size_t exec = o.find("Executing the scheduled command now.");
    size_t ok = o.find("The scheduled event 'NIGHTLY' completed successfully.");
    size_t sending = o.find("Sending the results of the scheduled event 'NIGHTLY'.");
    size_t sent = o.find("were sent to the server");
    size_t again = o.find("Querying the server", sent == std::string::npos ? 0 : sent);
    ASSERT_NE(q, std::string::npos) << o << r.err;
    ASSERT_NE(shown, std::string::npos) << o;
    EXPECT_NE(o.find("Action:                Incremental"), std::string::npos) << o;
    ASSERT_NE(wait, std::string::npos) << o;
    EXPECT_NE(o.find("Time remaining until the wait ends: 1 minute."), std::string::npos) << o;
    ASSERT_NE(exec, std::string::npos) << o;
    ASSERT_NE(ok, std::string::npos) << o << r.err;
    ASSERT_NE(sending, std::string::npos) << o;
    ASSERT_NE(sent, std::string::npos) << o;
    ASSERT_NE(again, std::string::npos) << o;
    EXPECT_TRUE(q < shown && shown < wait && wait < exec && exec < ok && ok < sending && sending < sent);
    // The start and the result went to the server, the result 0.
    auto starts = reportsOf(SV_CSSTARTOP), results = reportsOf(SV_CSRESULTS);
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].schedule, "NIGHTLY");
    EXPECT_EQ(results[0].result, 0u);
    EXPECT_EQ(results[0].success, 1u);
    // The stop flag reaches the sleep: 11159 and status 255 at once.
    EXPECT_EQ(r.status, 255) << o << r.err;
    EXPECT_NE(r.err.find("The program was interrupted"), std::string::npos) << r.err;
    EXPECT_GE(stopMs_, 0);
    EXPECT_LT(stopMs_, 1000);
    // Everything printed also went to the schedule log.
    std::string log = readFile(dir_ + "/sched.log");
    EXPECT_NE(log.find("completed successfully"), std::string::npos);
    EXPECT_NE(log.find("Executing scheduled command now (schedule NIGHTLY, window start"), std::string::npos) << log;
    EXPECT_NE(log.find("End of the statistics (schedule NIGHTLY"), std::string::npos);
}

TEST_F(SchedTest, AWindowBeyondTheQueryPeriodLeadsToARefreshSleepAndANewQuery)
{
    // QUERYSCHEDPERIOD 1: the refresh sleep lasts an hour, at the shortest second.
    scaleMs_ = 1;
    script().setClockScale(1);
    queue("LATER", 0, dir_ + "/data/", "", 24 * 60);
    // Stopped once the second query has shown the schedule.
    SchedRun r = run({"schedule"}, seen("Schedule Name:         LATER", 2));
    std::string o = r.out;
    EXPECT_EQ(script().queries().size(), 2u);
    size_t refresh = o.find("Waiting until the schedule is asked for again.");
    size_t hour = o.find("Time remaining until the wait ends: 1 hour.\n", refresh == std::string::npos ? 0 : refresh);
    size_t second = o.find("Querying the server for the next scheduled event.", hour == std::string::npos ? 0 : hour);
    ASSERT_NE(refresh, std::string::npos) << o << r.err;
    ASSERT_NE(hour, std::string::npos) << o;
    ASSERT_NE(second, std::string::npos) << o;
    // The new query finds the schedule still a day ahead and sleeps again.
    EXPECT_NE(o.find("Schedule Name:         LATER", second), std::string::npos) << o;
    EXPECT_EQ(o.find("Executing the scheduled command"), std::string::npos) << o;
    EXPECT_TRUE(reportsOf(SV_CSSTARTOP).empty());
    EXPECT_EQ(r.status, 255);
}

TEST_F(SchedTest, AScheduledListingNeverStopsAtTheScrollPrompt)
{
    std::ofstream(dir_ + "/query.mac") << "query mgmtclass -detail\n";
    queue("LISTING", 5, dir_ + "/query.mac", "");
    writeOptions("  SCHEDCOMPLETEACTION QUIT\n  SCROLLPROMPT YES\n  SCROLLLINES 1\n");
    // A reply waits on standard input: the unattended listing must not take it.
    SchedRun r = run({"schedule"}, nullptr, 20000, "q\n");
    auto results = reportsOf(SV_CSRESULTS);
    ASSERT_EQ(results.size(), 1u) << r.out << r.err;
    EXPECT_EQ(results[0].result, 0u);
    EXPECT_EQ(r.out.find("Press Enter to go on"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(SchedTest, ActionsTheServerMayNotGiveAreRefusedAndTheNextScheduleRuns)
{
    // An options text without "-": 1038, 1820, result 4.
    queue("NODASH", 0, dir_ + "/data/", "INCR");
    // A scheduled line that would move the session: 1808.
    queue("MOVE", 0, dir_ + "/data/", "-tcpserveraddress=10.0.0.1");
    // LOOP through a macro line.
    std::ofstream(dir_ + "/loop.mac") << "loop\n";
    queue("MACLOOP", 5, dir_ + "/loop.mac", "");
    // Macro lines that would read the terminal, and a word that is no
    // command (never the default command): refused, as in the loop.
    struct MacroCase {
        const char* name;
        const char* line;
        u32 result;
        const char* told;
    };
    const MacroCase macros[] = {
        {"MACESCAPE", "\x1b", 1, "may not be 'ESCAPE'"},
        {"MACHELP", "help", 1, "may not be 'HELP'"},
        {"MACWORD", "nosuchword", (u32)-1, "'nosuchword' is not a command."},
    };
    for (const MacroCase& m : macros) {
        std::ofstream(dir_ + "/" + m.name + ".mac") << m.line << "\n";
        queue(m.name, 5, dir_ + "/" + m.name + ".mac", "");
    }
    // The last one quits the scheduler when done.
    queue("LAST", 6, "touch " + dir_ + "/marker", "");
    writeOptions("  SCHEDCOMPLETEACTION QUIT\n");
    // SCHEDCOMPLETEACTION QUIT ends after the first; run until each is done.
    // An answer waits on standard input: no scheduled line may take it.
    std::vector<SchedRun> runs;
    for (int i = 0; i < 7; ++i)
        runs.push_back(run({"schedule"}, nullptr, 20000, "y\nquit\n"));
    auto results = reportsOf(SV_CSRESULTS);
    ASSERT_EQ(results.size(), 7u) << runs[0].out << runs[0].err;
    EXPECT_EQ(results[0].schedule, "NODASH");
    EXPECT_EQ(results[0].result, 4u);
    EXPECT_NE((runs[0].out + runs[0].err).find("The command takes no operand here; 'INCR'"), std::string::npos);
    EXPECT_NE((runs[0].out + runs[0].err).find("The value is not valid for this option"), std::string::npos);
    EXPECT_EQ(results[1].schedule, "MOVE");
    EXPECT_NE(results[1].result, 0u);
    EXPECT_NE(runs[1].err.find("cannot be changed while"), std::string::npos) << runs[1].err;
    EXPECT_EQ(results[2].schedule, "MACLOOP");
    EXPECT_EQ(results[2].result, 1u);
    EXPECT_NE((runs[2].out + runs[2].err).find("may not be 'LOOP'"), std::string::npos) << runs[2].out;
    for (size_t i = 0; i < std::size(macros); ++i) {
        const SchedRun& mr = runs[3 + i];
        EXPECT_EQ(results[3 + i].schedule, macros[i].name);
        EXPECT_EQ(results[3 + i].result, macros[i].result) << macros[i].name;
        EXPECT_NE((mr.out + mr.err).find(macros[i].told), std::string::npos) << mr.out << mr.err;
        EXPECT_EQ(mr.out.find("Do you want to leave the interactive loop?"), std::string::npos) << mr.out;
    }
    EXPECT_EQ(results[6].schedule, "LAST");
    EXPECT_EQ(results[6].result, 0u);
    EXPECT_TRUE(fs::exists(dir_ + "/marker"));
    EXPECT_NE(runs[6].out.find("The command has finished; its status is 0."), std::string::npos) << runs[6].out;
    for (const SchedRun& r : runs)
        EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(SchedTest, AnActionCodeTheClientDoesNotKnowIsRefusedAndTheNextScheduleRuns)
{
    // Its window of two minutes outlasts the client's start-up, also under
    // the sanitizers, at this scale.
    scaleMs_ = SLOW_SCALE_MS;
    script().setClockScale(SLOW_SCALE_MS);
    // An action code above 6: not run and not reported; the query is made
    // again after RETRYPERIOD until its window closes and the next is offered.
    SvQueuedSchedule unknown;
    unknown.schedule.name = "UNKNOWN";
    unknown.schedule.action = 9;
    unknown.schedule.objects = "touch " + dir_ + "/unknown";
    unknown.windowStart = now();
    unknown.durationMinutes = 2;
    script().queueSchedule(TEST_NODE, unknown);
    queue("NEXT", 6, "touch " + dir_ + "/next", "");
    writeOptions("  SCHEDCOMPLETEACTION QUIT\n");
    SchedRun r = run({"schedule"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Queried again each minute until the window closed after two.
    size_t told = count(r.err, "The scheduled event 'UNKNOWN' has an action this client does not know");
    EXPECT_GE(told, 1u) << r.out << r.err;
    EXPECT_LE(told, 3u) << r.err;
    EXPECT_NE(r.out.find("The schedule query failed; it is made again after the retry period."), std::string::npos);
    EXPECT_EQ(r.err.find("cannot be reopened"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ + "/unknown"));
    EXPECT_TRUE(fs::exists(dir_ + "/next")) << r.out << r.err;
    for (const SvSchedReport& rep : script().reports())
        EXPECT_EQ(rep.schedule, "NEXT");
    ASSERT_EQ(reportsOf(SV_CSRESULTS).size(), 1u);
    EXPECT_EQ(reportsOf(SV_CSRESULTS)[0].result, 0u);
}

TEST_F(SchedTest, ServerOverridesGoThroughTheOptionRules)
{
    // The options: MAXCMDRETRIES 1, RETRYPERIOD 1, QUERYSCHEDPERIOD 1.
    struct Case {
        i16 retries, period, queryPeriod;
        bool refused;
        size_t retried;   // retries of the failing command
        const char* wait; // the retry wait's countdown
    };
    const Case cases[] = {
        {-1, -1, -1, false, 1, "wait ends: 1 minute."},    // -1 keeps the options
        {0, -1, -1, false, 0, nullptr},                    // MAXCMDRETRIES 0 applies: no retry
        {-1, 2, -1, false, 1, "wait ends: 2 minutes."},    // RETRYPERIOD 2 applies
        {-1, -1, 0, true, 1, "wait ends: 1 minute."},      // a period of 0 is refused
        {-1, 10000, -1, true, 1, "wait ends: 1 minute."},  // so is 10000; 1 stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.retries) + " " + std::to_string(c.period) + " " +
                     std::to_string(c.queryPeriod));
        SvPendingSchedule extra;
        extra.maxCmdRetries = (u16)c.retries;
        extra.retryPeriod = (u16)c.period;
        extra.querySchedPeriod = (u16)c.queryPeriod;
        // A failing command: a macro that is not there.
        queue("OVR", 5, dir_ + "/none.mac", "", 0, extra);
        writeOptions("  SCHEDCOMPLETEACTION QUIT\n");
        fs::remove(dir_ + "/error.log");
        size_t before = reportsOf(SV_CSRESULTS).size();
        SchedRun r = run({"schedule"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string elog = readFile(dir_ + "/error.log");
        EXPECT_EQ(elog.find("is out of range and refused") != std::string::npos, c.refused) << elog;
        EXPECT_EQ(count(r.out, "Retrying the scheduled event 'OVR' now."), c.retried) << r.out;
        if (c.wait != nullptr) {
            EXPECT_NE(r.out.find(c.wait), std::string::npos) << r.out;
        }
        auto results = reportsOf(SV_CSRESULTS);
        ASSERT_EQ(results.size(), before + 1) << r.out << r.err;
        EXPECT_EQ(results.back().result, (u32)-1);
    }
}

TEST_F(SchedTest, ServerModesThreeAndTwoAreRefusedInPolling)
{
    for (u32 mode : {3u, 2u}) {
        script().setPending(TEST_NODE, SvPendingSchedule{"M", {}, 0, 0, 0, "", "", 0xFFFF, 0xFFFF, 0xFFFF, mode});
        SchedRun r = run({"schedule"}, seen("after the retry period"));
        std::string all = r.out + r.err;
        if (mode == 3)
            EXPECT_NE(all.find("prompted mode (303)"), std::string::npos) << all;
        else
            EXPECT_NE(all.find("not schedule this node in polling mode (304)"), std::string::npos) << all;
    }
}

TEST_F(SchedTest, RefusedStartSkipsTheScheduleWithoutAResult)
{
    queue("REFUSED", 0, dir_ + "/data/", "", 0);
    script().setConfirmReply(SV_CONFIRM_NO);
    SchedRun r = run({"schedule"}, seen("Querying the server for the next scheduled event.", 2));
    EXPECT_NE(r.out.find("The scheduled event 'REFUSED' cannot be started."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("refused the start"), std::string::npos);
    EXPECT_TRUE(reportsOf(SV_CSRESULTS).empty());
}

TEST_F(SchedTest, TimerFileIsWrittenAndExecuteRunsAtOnce)
{
    queue("TIMED", 0, dir_ + "/data/", "-password=" + std::string(PASSWORD_TEXT), 30);
    std::string timer = dir_ + "/timer.txt";
    SchedRun r = run({"schedule", timer, "-password=" + std::string(PASSWORD_TEXT)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string t = readFile(timer);
    EXPECT_NE(t.find(" EXECUTE\nTIMED\nIncremental\n"), std::string::npos) << t;
    // "execute" in any case: the next run executes at once.
    std::ofstream(timer) << "eXeCuTe\n";
    writeOptions("  SCHEDCOMPLETEACTION QUIT\n", false);
    r = run({"schedule", timer, "-password=" + std::string(PASSWORD_TEXT), "-traceflags=all",
             "-tracefile=" + dir_ + "/trace.txt"});
    // With the window open the command runs with its password option, traced.
    svClock(*server_).advance(0, 31 * 60);
    r = run({"schedule", "-password=" + std::string(PASSWORD_TEXT), "-traceflags=all",
             "-tracefile=" + dir_ + "/trace.txt"});
    EXPECT_NE(readFile(dir_ + "/trace.txt").find("Arrived at bvc callback, cmd = Incremental -password=****"),
              std::string::npos);
    EXPECT_EQ(reportsOf(SV_CSRESULTS).size(), 1u) << r.out << r.err;
    EXPECT_NE(r.out.find("Executing the scheduled command now."), std::string::npos) << r.out << r.err;
    // Before its window the strict stand-in refuses the start.
    // One start refused before the window (strict stand-in), one taken in it.
    EXPECT_EQ(reportsOf(SV_CSSTARTOP).size(), 2u);
    // No password in any log or the timer file.
    for (const std::string& f : {std::string("/sched.log"), std::string("/error.log"), std::string("/timer.txt"),
                                  std::string("/trace.txt")})
    {
        std::string t = readFile(dir_ + f);
        size_t at = t.find(PASSWORD_TEXT);
        EXPECT_EQ(at, std::string::npos) << f << t.substr(at == std::string::npos ? 0 : (at > 600 ? at - 600 : 0), 800);
    }
    EXPECT_EQ(r.out.find(PASSWORD_TEXT), std::string::npos) << r.out;
}

TEST_F(SchedTest, PromptedModeRunsOnTheServersContactAndRefusesAnotherNodeOrVerb)
{
    // A minute at this scale outlasts the client's start-up, also under the
    // sanitizers, so the window still lies ahead at the first query.
    scaleMs_ = SLOW_SCALE_MS;
    script().setClockScale(SLOW_SCALE_MS);
    queue("PROMPTED", 6, "true", "", 0);
    // The first query (window open) runs at once; the second waits for the server.
    queue("SECOND", 6, "touch " + dir_ + "/prompted", "", 1);
    std::string prompted = "  SCHEDMODE PROMPTED\n  TCPCLIENTADDRESS 127.0.0.1\n  TCPCLIENTPORT " +
                           std::to_string(server_->port() + 1) + "\n";
    writeOptions(prompted);
    // The stand-in contacts the client for this node when the window opens.
    script().setPromptAtWindow(true);
    std::atomic<bool> stop{false};
    std::thread prompter([this, &stop] {
        // Once the client waits, before the window opens: a contact with
        // another verb than CSPrompt, then a prompt for another node. Each
        // lasts until the client has read it and closed the connection.
        while (!stop && readFile(dir_ + "/out.txt").find("Waiting for the server to contact") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto qs = script().queries();
        if (stop || qs.empty())
            return;
        std::string error;
        contactClient(qs.back(), csQryPendRespVerb(SvPendingSchedule{}), 10000, error);
        promptClient(qs.back(), "OTHERNODE", 10000, error);
    });
    SchedRun r = run({"schedule"}, [this](const std::string&) { return fs::exists(dir_ + "/prompted") && reportsOf(SV_CSRESULTS).size() >= 2; });
    stop = true;
    prompter.join();
    EXPECT_TRUE(fs::exists(dir_ + "/prompted")) << r.out << r.err << readFile(dir_ + "/error.log");
    auto qs = script().queries();
    ASSERT_FALSE(qs.empty());
    EXPECT_EQ(qs[0].mode, 1u);
    EXPECT_EQ(qs[0].address, "127.0.0.1");
    EXPECT_EQ(qs[0].port, std::to_string(server_->port() + 1));
    // The contacts with another verb and for another node were refused and
    // the client waited again.
    std::string elog = readFile(dir_ + "/error.log");
    size_t verb = elog.find("contact refused, rc = 136"), node = elog.find("contact refused, rc = 307");
    EXPECT_NE(verb, std::string::npos) << elog;
    EXPECT_NE(node, std::string::npos) << elog;
    EXPECT_LT(verb, node);
    // SIGTERM in the prompted wait: 11159 and 255 within a second.
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("The program was interrupted"), std::string::npos) << r.err;
    EXPECT_GE(stopMs_, 0);
    EXPECT_LT(stopMs_, 1000);
}

TEST_F(SchedTest, AFailingCommandIsRetriedMaxCmdRetriesTimesAndAMacroStopsAtItsFirstFailure)
{
    // A macro that is not there fails with -1: tried once and retried twice.
    queue("MISSING", 5, dir_ + "/none.mac", "");
    // A macro runs its lines and stops at the first code other than 0 and 4.
    std::ofstream(dir_ + "/two.mac") << "incremental " << dir_ << "/data/\nmacro " << dir_
                                     << "/none.mac\nincremental " << dir_ << "/never/\n";
    queue("TWO", 5, dir_ + "/two.mac", "");
    writeOptions("  SCHEDCOMPLETEACTION QUIT\n  MAXCMDRETRIES 2\n");
    SchedRun r = run({"schedule"});
    EXPECT_EQ(count(r.out, "Retrying the scheduled event 'MISSING' now."), 2u) << r.out;
    EXPECT_EQ(count(r.out, "The scheduled command failed; it is retried after the retry period."), 2u);
    auto results = reportsOf(SV_CSRESULTS);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].result, (u32)-1);
    EXPECT_EQ(results[0].success, 0u);
    writeOptions("  SCHEDCOMPLETEACTION QUIT\n  MAXCMDRETRIES 0\n");
    r = run({"schedule"});
    results = reportsOf(SV_CSRESULTS);
    ASSERT_EQ(results.size(), 2u) << r.out << r.err;
    EXPECT_EQ(results[1].schedule, "TWO");
    EXPECT_EQ(results[1].result, (u32)-1);
    EXPECT_NE(r.out.find("Incremental backup of '" + dir_ + "/data/'"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(dir_ + "/never/"), std::string::npos) << r.out;
}

TEST_F(SchedTest, PreAndPostScheduleCommandsAndTheirBlock)
{
    // PRESCHEDULECMD is waited for and its status shown; POSTNSCHEDULECMD not.
    queue("CMDS", 6, "true", "");
    writeOptions("  SCHEDCOMPLETEACTION QUIT\n  PRESCHEDULECMD \"touch " + dir_ +
                 "/pre\"\n  POSTNSCHEDULECMD \"touch " + dir_ + "/post\"\n");
    SchedRun r = run({"schedule"});
    EXPECT_TRUE(fs::exists(dir_ + "/pre")) << r.out << r.err;
    EXPECT_EQ(count(r.out, "The command has finished; its status is 0."), 2u) << r.out; // pre and the action
    for (int i = 0; i < 200 && !fs::exists(dir_ + "/post"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(fs::exists(dir_ + "/post"));
    // An empty PRESCHEDULECMD blocks every operating-system command.
    fs::remove(dir_ + "/pre");
    queue("BLOCKED", 6, "touch " + dir_ + "/action", "");
    writeOptions("  SCHEDCOMPLETEACTION QUIT\n  PRESCHEDULECMD \"\"\n  POSTSCHEDULECMD \"touch " + dir_ +
                 "/pre\"\n");
    r = run({"schedule"});
    EXPECT_FALSE(fs::exists(dir_ + "/action")) << r.out << r.err;
    EXPECT_FALSE(fs::exists(dir_ + "/pre"));
    EXPECT_EQ(r.out.find("Executing the operating-system command"), std::string::npos) << r.out;
}

TEST_F(SchedTest, ARefusedResultGivesUpThatScheduleAndTheNextRuns)
{
    queue("FIRST", 6, "true", "");
    queue("NEXT", 6, "true", "", 1);
    script().replaceNextAnswer(SV_CSRESULTS, {VerbBuilder(10, 5).u8At(4, SV_CONFIRM_NO).finish()});
    SchedRun r = run({"schedule"}, [this](const std::string&) { return reportsOf(SV_CSRESULTS).size() >= 2; });
    auto results = reportsOf(SV_CSRESULTS);
    ASSERT_GE(results.size(), 2u) << r.out << r.err;
    EXPECT_EQ(results[0].schedule, "FIRST");
    EXPECT_EQ(results[1].schedule, "NEXT");
    EXPECT_EQ(r.out.find("The result of the scheduled event 'FIRST' could not be sent"), std::string::npos);
}

TEST_F(SchedTest, AWrongPasswordEndsTheSchedulerWithItsCode)
{
    queue("ANY", 6, "true", "");
    std::ofstream(dir_ + "/client/bvt.opt") << "PASSWORD WRONGPASS\n";
    SchedRun r = run({"schedule"});
    EXPECT_EQ(r.status, 137) << r.out << r.err;
    EXPECT_NE(r.out.find("The scheduler has stopped."), std::string::npos);
    EXPECT_TRUE(reportsOf(SV_CSSTARTOP).empty());
}

TEST_F(SchedTest, AnExpiredPasswordEndsTheSchedulerWithFiftyTwo)
{
    // PASSWORDACCESS GENERATE with no password file yet: the first sign-on
    // cannot authenticate and the client signs on once more, which the
    // server answers "expired"; the query fails with 52.
    const u8 ok = 0, expired = 2;
    startServer({ok, expired});
    writeOptions("  PASSWORDACCESS GENERATE\n  PASSWORDDIR " + dir_ + "\n");
    SchedRun r = run({"schedule"});
    EXPECT_EQ(r.status, 52) << r.out << r.err;
    EXPECT_NE(r.out.find("The password has expired and must be changed now."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("The password has expired."), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("The scheduler has stopped."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("after the retry period"), std::string::npos) << r.out;
    EXPECT_TRUE(script().queries().empty());
}

TEST_F(SchedTest, QueryFailureFiftyThreeEndsTheSchedulerOthersWaitTheRetryPeriod)
{
    // A node the server does not know: 53 ends the scheduler with its code.
    writeOptions("", true, UNKNOWN_NODE);
    SchedRun r = run({"schedule"});
    EXPECT_EQ(r.status, 53) << r.out << r.err;
    EXPECT_NE(r.err.find("The node is not registered with the server."), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("The scheduler has stopped."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("after the retry period"), std::string::npos) << r.out;
    EXPECT_TRUE(script().queries().empty());
    // A reply to the query that cannot be read: the query is made again
    // after RETRYPERIOD, and the schedule then runs.
    queue("AFTER", 6, "touch " + dir_ + "/after", "");
    script().replaceNextAnswer(SV_CSQRYPENDING, {VerbBuilder(SV_CSQRYPENDRESP, 8).finish()});
    writeOptions("  SCHEDCOMPLETEACTION QUIT\n");
    r = run({"schedule"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t failed = r.out.find("The schedule query failed; it is made again after the retry period.");
    size_t wait = r.out.find("Time remaining until the wait ends: 1 minute.", failed == std::string::npos ? 0 : failed);
    size_t ran = r.out.find("Executing the scheduled command now.", wait == std::string::npos ? 0 : wait);
    EXPECT_NE(failed, std::string::npos) << r.out;
    EXPECT_NE(wait, std::string::npos) << r.out;
    EXPECT_NE(ran, std::string::npos) << r.out;
    EXPECT_EQ(script().queries().size(), 2u);
    EXPECT_TRUE(fs::exists(dir_ + "/after"));
}

TEST_F(SchedTest, AFailedRefreshOfTheLocalFileSystemsStopsTheSchedulerWithItsCode)
{
    // No objects: the list of local file systems is refreshed first (no
    // DOMAIN option, so all local file systems); it fails as memory would.
    queue("ALLLOCAL", 6, "", "");
    env_.push_back({"BVTC_TEST_LOCALFS_RC", "1"});
    SchedRun r = run({"schedule"});
    const std::string told = "could not be refreshed (code 102); the scheduler stops.";
    EXPECT_EQ(r.status, 102) << r.out << r.err;
    EXPECT_NE(r.err.find(told), std::string::npos) << r.err;
    EXPECT_NE(readFile(dir_ + "/sched.log").find(told), std::string::npos);
    EXPECT_NE(r.out.find("The scheduler has stopped."), std::string::npos) << r.out;
    EXPECT_TRUE(reportsOf(SV_CSSTARTOP).empty());
    EXPECT_TRUE(reportsOf(SV_CSRESULTS).empty());
    EXPECT_EQ(script().queries().size(), 1u);
}

TEST_F(SchedTest, ScheduleInTheLoopIsRefusedAndTheLoopGoesOn)
{
    SchedRun r = run({"loop"}, nullptr, 20000, "schedule\nquit\n");
    EXPECT_NE(r.out.find("The scheduler cannot be started from the interactive loop."), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(script().queries().empty());
}

TEST_F(SchedTest, ADropDuringTheBackupReopensTheSessionAndReportsTheStartAgain)
{
    queue("DROPPED", 0, dir_ + "/data/", "-subdir=yes");
    writeOptions("  SCHEDCOMPLETEACTION QUIT\n  COMMRESTARTDURATION 1\n  COMMRESTARTINTERVAL 1\n");
    constexpr u32 backIns = 141;
    faultPlan(*server_).dropAtVerbOfCode(backIns, 1, FaultPlan::When::Before);
    SchedRun r = run({"schedule"});
    EXPECT_EQ(faultPlan(*server_).dropsDone(), 1u);
    EXPECT_EQ(reportsOf(SV_CSSTARTOP).size(), 2u) << r.out << r.err;
    auto results = reportsOf(SV_CSRESULTS);
    ASSERT_EQ(results.size(), 1u) << r.out << r.err;
    EXPECT_EQ(results[0].result, 0u) << r.out;
}

TEST_F(SchedTest, APreCommandOfTheScheduleWithoutWaitingShowsNoStatus)
{
    queue("PREN", 6, "true", "-prenschedulecmd=\"touch " + dir_ + "/pren\"");
    writeOptions("  SCHEDCOMPLETEACTION QUIT\n");
    SchedRun r = run({"schedule"});
    for (int i = 0; i < 200 && !fs::exists(dir_ + "/pren"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(fs::exists(dir_ + "/pren")) << r.out << r.err;
    // Only the action's status is shown.
    EXPECT_EQ(count(r.out, "The command has finished; its status is"), 1u) << r.out;
}

TEST_F(SchedTest, ADropAtTheResultIsRetriedAfterTheQueryPeriod)
{
    // The retry waits QUERYSCHEDPERIOD (an hour): the shortest second.
    scaleMs_ = 1;
    script().setClockScale(1);
    queue("RESULT", 6, "true", "");
    writeOptions("  SCHEDCOMPLETEACTION QUIT\n  COMMRESTARTDURATION 0\n");
    faultPlan(*server_).dropAtVerbOfCode(SV_CSRESULTS, 1, FaultPlan::When::Before);
    SchedRun r = run({"schedule"});
    EXPECT_NE(r.out.find("The result of the scheduled event 'RESULT' could not be sent"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Sending the result of the scheduled event 'RESULT' again."), std::string::npos);
    auto results = reportsOf(SV_CSRESULTS);
    ASSERT_EQ(results.size(), 1u) << r.out << r.err; // the dropped one was never handled
    EXPECT_EQ(results[0].result, 0u);
    EXPECT_EQ(r.status, 0);
}

TEST_F(SchedTest, QDuringASleepAtTheTerminalStopsTheScheduler)
{
    // Nothing pending: the refresh sleep of an hour, with the countdown on
    // the terminal; Q ends it and the scheduler with status 0.
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("BVT_DIR", (dir_ + "/client").c_str(), 1);
        setenv("BVT_CONFIG", (dir_ + "/client/bvt.opt").c_str(), 1);
        setenv("BVT_LOG", dir_.c_str(), 1);
        setenv("BVTC_TEST_SECOND_MS", std::to_string(scaleMs_).c_str(), 1);
        execl(BVT_TEST_BVTC, BVT_TEST_BVTC, "schedule", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string out;
    bool pressed = false;
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) {
            char buf[512];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                out.append(buf, (size_t)n);
        }
        if (!pressed && out.find("Waiting until the schedule is asked for again.") != std::string::npos) {
            ASSERT_EQ(write(master, "q", 1), 1);
            pressed = true;
        }
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            // What the program wrote last is still in the terminal.
            char buf[512];
            ssize_t n;
            while ((n = read(master, buf, sizeof buf)) > 0)
                out.append(buf, (size_t)n);
            break;
        }
    }
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(master);
    EXPECT_TRUE(pressed) << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("The scheduler has stopped."), std::string::npos) << out;
    EXPECT_EQ(script().queries().size(), 1u);
}

TEST(SchedBuild, OnlyTheTestCopyOfBvtcReadsTheScaledSecond)
{
    EXPECT_NE(readFile(BVT_TEST_BVTC).find("BVTC_TEST_SECOND_MS"), std::string::npos);
    EXPECT_EQ(readFile(BVT_TEST_INSTALLED_BVTC).find("BVTC_TEST_SECOND_MS"), std::string::npos);
}

} // namespace
