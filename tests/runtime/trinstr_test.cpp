// Trace instrumentation: the client-level, engine and programming-interface
// samples charge the right sections, and the summary and verbose lines come
// out as the staff reading them expect.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "runtime/trace.h"
#include "runtime/trinstr.h"

namespace {

// The times start at -1, so a section missing from the summary can't pass for an idle one:
// rows["X"] on an absent name inserts this default, whose count of 0 looks idle but whose total
// fails the comparison with 0.0.
struct SectionRow {
    double total = -1; // seconds
    // milliseconds, unlike total
    double average = -1;
    unsigned count = 0;
};

// Summary rows by section name (blanks trimmed).
std::map<std::string, SectionRow> summaryRows(const std::string& text)
{
    std::map<std::string, SectionRow> rows;
    // The name takes exactly 14 characters and at least two blanks follow it. A whole number must
    // close the row, so the verbose lines, which end in a time with three decimals, are not taken
    // for rows.
    std::regex row(R"(([A-Za-z/ ]{14})  +(\d+\.\d{3}) +(\d+\.\d) +(\d+)\n)");
    for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it) {
        std::string name = (*it)[1];
        // For an all-blank name find_last_not_of gives npos, and npos + 1 wraps to 0, which leaves
        // an empty name.
        name.erase(name.find_last_not_of(' ') + 1);
        // A repeated name overwrites the earlier row, so rows.size() counts distinct sections, not
        // lines.
        rows[name] = {std::stod((*it)[2]), std::stod((*it)[3]), (unsigned)std::stoul((*it)[4])};
    }
    return rows;
}

class InstrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        delete_TraceObject();
        ASSERT_EQ(new_TraceObject(), 0);
        char name[512];
        // The process id keeps test processes that run side by side out of each other's file.
        std::snprintf(name, sizeof name, "%strinstr_test.%d.trc", testing::TempDir().c_str(), (int)getpid());
        file = name;
        ASSERT_EQ(trBegin(file.c_str()), 0);
        trEnable("INSTR_CLIENT INSTR_CLIENT_DETAIL INSTR_API");
        // With both off, the file holds the bare text the patterns below expect; a test that wants
        // stamps turns them back on itself.
        Trace[TR_TIMESTAMP] = Trace[TR_PREFIX] = 0;
        // Taken last, so that whatever the start of the trace has put in the file is excluded from
        // written().
        opening = contents().size();
    }
    void TearDown() override
    {
        trClose();
        delete_TraceObject();
        unlink(file.c_str());
    }
    // Opens the file anew on each call, while the trace may still have it open, so a test sees
    // only what has already reached the file.
    std::string contents() const
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Needs the file to be at least as long as in SetUp; substr throws if it has shrunk below
    // opening.
    std::string written() const { return contents().substr(opening); }

    std::string file;
    size_t opening = 0;
};

constexpr useconds_t kStep = 30000; // 30 ms between samples

// Timeline: 30 ms Client, 60 ms Network Send, 30 ms Client again. Client therefore gets 60 ms in
// two charges and the send 60 ms in one.
TEST_F(InstrTest, ClientSamplesChargeClientNetworkAndServer)
{
    trPrintInstr(INSTR_ENTRY);
    usleep(kStep);
    trPrintInstr(INSTR_BEFORE_SEND);
    usleep(2 * kStep);
    trPrintInstr(INSTR_AFTER_SEND);
    usleep(kStep);
    trPrintInstr(INSTR_EXIT);
    std::string out = written();
    std::map<std::string, SectionRow> rows = summaryRows(out);
    ASSERT_EQ(rows.size(), 4u) << out;
    EXPECT_EQ(rows["Client"].count, 2u);
    // Lower bounds sit 1 ms under the slept time (30 + 30 = 60 ms here) to allow for rounding; the
    // upper bound is loose because a busy machine can stretch a sleep.
    EXPECT_GE(rows["Client"].total, 0.059) << "up to sample 1 and from 2 to 5";
    EXPECT_LT(rows["Client"].total, 0.5);
    EXPECT_EQ(rows["Network Send"].count, 1u);
    EXPECT_GE(rows["Network Send"].total, 0.059);
    // The total is printed to 1 ms and the average to 0.1 ms, so the two can differ by rounding;
    // hence the tolerance of 1.0.
    EXPECT_NEAR(rows["Network Send"].average, rows["Network Send"].total * 1000, 1.0) << "one sample: the average is the total";
    for (const char* idle : {"Server", "Network Recv"}) {
        EXPECT_EQ(rows[idle].count, 0u) << idle;
        EXPECT_EQ(rows[idle].total, 0.0) << idle;
        EXPECT_EQ(rows[idle].average, 0.0) << idle;
    }
    const std::string dash = "\n" + std::string(66, '-') + "\n";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m,
                                  std::regex(dash + R"(\n\nFinal Instrumentation statistics\n\nElapsed time: +(\d+\.\d{3}) sec\n)"
                                                    R"(\nSection      Total Time\(sec\)  Average Time\(msec\)  Frequency used\n)" +
                                             dash)))
        << out;
    // The four sleeps add up to 30 + 60 + 30 = 120 ms, again less 1 ms.
    EXPECT_GE(std::stod(m[1]), 0.119);
    EXPECT_EQ(out.rfind(dash), out.size() - dash.size()) << "the summary ends with the dash line";
    EXPECT_EQ(out.find("Times (sec)"), std::string::npos) << "no verbose lines without INSTR_VERBOSE";
    // The first dash line found must be the one directly before the heading.
    EXPECT_EQ(out.find(dash), out.find("\n\nFinal") - dash.size()) << "nothing before the summary";
}

TEST_F(InstrTest, WrongStateIsOneStampedRecord)
{
    Trace[TR_TIMESTAMP] = 1;
    trPrintInstr(6);
    trPrintInstrDetail(20);
    trPrintInstrAPI(-1);
    // The year is either four digits or two digits padded with two blanks, so the stamp keeps its
    // width.
    std::string date = R"(\d\d/\d\d/\d\d(\d\d|  ) \d\d:\d\d:\d\d\.\d{4} : )";
    // regex_match must cover the whole text, so any additional record fails too. The state prints
    // as unsigned: -1 becomes 4294967295.
    EXPECT_TRUE(std::regex_match(written(), std::regex(date + "wrong state: 6 for trace INSTR_CLIENT\n" + date +
                                                       "wrong state: 20 for trace INSTR_CLIENT_DETAIL\n" + date +
                                                       "wrong state: 4294967295 for trace INSTR_API\n")))
        << written();
}

TEST_F(InstrTest, DetailSamplesChargeSetupStepAndCleanup)
{
    Trace[TR_INSTR_VERBOSE] = 1;
    trPrintInstrDetail(INSTR_DETAIL_ENTRY);
    usleep(kStep);
    trPrintInstrDetail(INSTR_DETAIL_BEFORE_PROCESS_DIRS);
    usleep(2 * kStep);
    trPrintInstrDetail(INSTR_DETAIL_AFTER_PROCESS_DIRS);
    usleep(kStep);
    trPrintInstrDetail(INSTR_DETAIL_EXIT);
    std::string out = written();
    // Leaves the verbose lines out of the rows. If the heading is missing, find gives npos and
    // substr throws, which fails the test.
    std::string summary = out.substr(out.find("Final Detailed Instrumentation statistics"));
    std::map<std::string, SectionRow> rows = summaryRows(summary);
    ASSERT_EQ(rows.size(), 12u) << "sections 1 to 12, not Client:\n" << summary;
    // count() and not [], which would insert the row it looks for.
    EXPECT_EQ(rows.count("Client"), 0u);
    EXPECT_EQ(rows["Client Setup"].count, 1u);
    EXPECT_GE(rows["Client Setup"].total, 0.029);
    EXPECT_LT(rows["Client Setup"].total, 0.059) << "only up to sample 1";
    EXPECT_EQ(rows["Process Dirs"].count, 1u);
    EXPECT_GE(rows["Process Dirs"].total, 0.059);
    EXPECT_EQ(rows["Client Cleanup"].count, 1u);
    EXPECT_GE(rows["Client Cleanup"].total, 0.029);
    EXPECT_LT(rows["Client Cleanup"].total, 0.059) << "from sample 2, where Transaction started";
    EXPECT_EQ(rows["Transaction"].count, 0u);
    EXPECT_EQ(getGlobalTraceObject()->lastDetailState, (u32)INSTR_DETAIL_EXIT);

    // Verbose: the heading, then one line per sample with two blanks in
    // place of the colon.
    EXPECT_EQ(out.find("\nTimes (sec) and difference from previous time (msec):\n"
                       "Sample                   Current   Difference  Updated Section  Updated Time\n"
                       "\n" + std::string(66, '-') + "\nEntry\n"),
              0u)
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\nBefore Process Dirs   +\d+\.\d{3}   +\d+\.\d    Client Setup     +\d+\.\d{3}\n)")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\nExit                  +\d+\.\d{3}   +\d+\.\d    Client Cleanup   +\d+\.\d{3}\n)")))
        << out;
}

// The three samples after the first make three charges: one to In transaction, two to In session.
TEST_F(InstrTest, ProgrammingInterfaceSamplesAndVerboseLines)
{
    Trace[TR_INSTR_VERBOSE] = 1;
    trPrintInstrAPI(INSTR_API_INIT);
    usleep(kStep);
    trPrintInstrAPI(INSTR_API_START_TXN);
    usleep(kStep);
    trPrintInstrAPI(INSTR_API_END_TXN);
    trPrintInstrAPI(INSTR_API_TERMINATE);
    std::string out = written();
    EXPECT_NE(out.find("\nEnter bvtInit\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\nStart txn          : +\d+\.\d{3}   +\d+\.\d    In transaction   +\d+\.\d{3}\n)")))
        << out;
    std::map<std::string, SectionRow> rows = summaryRows(out.substr(out.find("Final Instrumentation statistics")));
    ASSERT_EQ(rows.size(), 6u) << out;
    EXPECT_EQ(rows["In transaction"].count, 1u);
    EXPECT_EQ(rows["In session"].count, 2u);
    // Only one sleep can be relied on here: no pause separates the last two samples, so the charge
    // between them is close to zero.
    EXPECT_GE(rows["In session"].total, 0.029);
}

// While tracing is stopped even the invalid state 99 leaves no record. The second half repeats the
// errno check with output on, where the calls do write to the file.
TEST_F(InstrTest, NothingWhenTheTraceCannotOutputAndErrnoIsKept)
{
    trStopTracing();
    // A value set by hand, so that a call which clears or replaces errno shows up.
    errno = ENOTDIR;
    trPrintInstr(INSTR_ENTRY);
    trPrintInstr(INSTR_EXIT);
    trPrintInstrDetail(INSTR_DETAIL_EXIT);
    trPrintInstrAPI(99);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(written(), "");
    trStartTracing();
    errno = ENOTDIR;
    trPrintInstr(INSTR_ENTRY);
    trPrintInstr(INSTR_EXIT);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_NE(written(), "");
}

TEST_F(InstrTest, ResetRestartsTheSharedClock)
{
    Trace[TR_INSTR] = 1;
    trPrintf(TR_POS, "first\n"); // starts the clock shared with trPrintInstr
    usleep(kStep);
    // Without the reset the second record would show at least the 30 ms just slept; with it, time
    // and difference both start again at zero.
    trInstrReset();
    trPrintf(TR_POS, "second\n");
    EXPECT_NE(written().find("Time:     0.000 sec  Diff:       0.0 msec,\nsecond\n"), std::string::npos) << written();
}

} // namespace
