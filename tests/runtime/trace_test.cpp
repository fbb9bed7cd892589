// Trace facility: classes and aggregates, test flags, records with their
// prefixes, the destinations (standard output, console, plain and wrapping
// trace file), the refusals of files the trace must not touch, and errno.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/nlmsg.h"
#include "runtime/nlsglobal.h"
#include "runtime/optaccess.h"
#include "runtime/trace.h"
#include "tests/support/testfiles.h"

namespace {

// Replaces any old content. The stream is flushed and closed when the function returns, so the
// trace code finds the whole content on disk.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Reads the global flags directly, so a comparison with the returned set also catches classes that
// were switched on by mistake, not just those a test thinks of.
std::set<int> classesOn()
{
    std::set<int> on;
    for (int c = 0; c < TR_CLASS_COUNT; ++c)
        if (Trace[c])
            on.insert(c);
    return on;
}

// The end offset the header of a wrapping trace file names.
long headerEnd(const std::string& file) { return std::strtol(file.substr(TR_WRAP_END_AT, TR_WRAP_END_LEN).c_str(), nullptr, 10); }

// A trace object with the destination standard error, the built catalog
// and an error log in a fresh directory.
class TraceTest : public ::testing::Test {
protected:
    // The locale and the options are in place before nlinit loads the messages. An object left by
    // an earlier test is deleted first, because new_TraceObject keeps an existing one and its
    // state would leak into this test.
    void SetUp() override
    {
        char tmpl[512];
        std::snprintf(tmpl, sizeof tmpl, "%strace_test.XXXXXX", testing::TempDir().c_str());
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        errorLog = path("error.log");
        setenv("LC_ALL", "C", 1);
        newNlsGlobalObject(nullptr);
        OptAccessValues v{};
        v.clientType = ctCLBackup;
        v.errorLogRetDays = OPT_ERRLOG_KEEP_ALL;
        optAccessSet(&v);
        ASSERT_EQ(nlinit(language, 10, errorLog.c_str(), BVT_TEST_INSTALL_DIR), 0);
        delete_TraceObject();
        ASSERT_EQ(new_TraceObject(), 0);
        trReset();
    }
    // The console callback goes first: its context can be a local of the test body, which is gone
    // by now, and trClose would still call it. The directory goes last, after the trace file in it
    // has been closed.
    void TearDown() override
    {
        trInstallConsoleCallback(nullptr, nullptr);
        trClose();
        delete_TraceObject();
        nlterm();
        destroyNlsGlobalObject();
        optAccessSet(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        std::system(cmd.c_str());
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    // Opens a plain trace file with only the given classes on.
    std::string openPlain(const char* name)
    {
        std::string p = path(name);
        // trBegin writes its own opening records, so the file is not empty when this returns.
        // Callers take its size afterwards and compare only what follows. A failed open is
        // reported, yet the path is still returned.
        EXPECT_EQ(trBegin(p.c_str()), 0);
        return p;
    }
    // Everything written after the destination's own opening records.
    static std::string afterOpening(const std::string& file, size_t openingLen) { return file.substr(openingLen); }

    std::string dir;
    std::string errorLog;
    char language[NL_LANGUAGE_FIELD_SIZE] = {};
};

// ---- Classes and aggregates ----

TEST_F(TraceTest, EveryClassIsFoundByNameAndPrintedByCode)
{
    // A set drops duplicates, so two classes sharing a name would leave fewer names than classes.
    std::set<std::string> names;
    for (int c = 0; c < TR_CLASS_COUNT; ++c) {
        const TraceClassRow& r = ClassTable[c];
        // A row's position must equal its code, since the tests and the lookups by class constant
        // index the table directly.
        EXPECT_EQ(r.code, c);
        EXPECT_EQ(FindSimple(r.name, ClassTable), c) << r.name;
        EXPECT_STREQ(FindClassByCode(c, ClassTable), r.name);
        names.insert(r.name);
    }
    EXPECT_EQ(names.size(), (size_t)TR_CLASS_COUNT);
    EXPECT_STREQ(ClassTable[TR_INSTR_CLIENT_DETAIL].name, "INSTR_CLIENT_DETAIL");
    EXPECT_STREQ(ClassTable[TR_95REGISTRY].name, "95REGISTRY");
    EXPECT_STREQ(FindClassByCode(TR_CLASS_COUNT, ClassTable), "UNKNOWN");
    EXPECT_EQ(FindSimple("comm", ClassTable), -1) << "the lists are upper-cased before the lookup";
    EXPECT_EQ(FindAggregate("SERVICE", AggrTable), 6);
    EXPECT_EQ(FindAggregate("COMM", AggrTable), -1);

    std::set<int> comm;
    for (const TraceClassRow& r : ClassTable)
        if (r.comm)
            comm.insert(r.code);
    EXPECT_EQ(comm, (std::set<int>{TR_COMM, TR_COMMDETAIL, TR_COMMFULL, TR_HTRMCOMM, TR_HTRMERROR, TR_KELMOR}));
}

TEST_F(TraceTest, ClassListsApplyAggregatesRemovalsAndAll)
{
    // The first enable after a reset adds these two classes by itself, so nearly every expected
    // set below contains them.
    const std::set<int> stamps = {TR_TIMESTAMP, TR_PREFIX};
    std::set<int> service;
    for (int c = 0; c < TR_CLASS_COUNT; ++c)
        service.insert(c);
    // SERVICE is every class but these ten, which are the detail, memory and instrumentation
    // classes together with NLS.
    for (int c : {TR_NLS, TR_COMMDETAIL, TR_COMMFULL, TR_DIRDETAIL, TR_MEMORY, TR_MEMDETAIL, TR_INSTR, TR_INSTR_CLIENT,
                  TR_INSTR_VERBOSE, TR_INSTR_CLIENT_DETAIL})
        service.erase(c);
    std::set<int> develop = service;
    // DEVELOP ends without TIMESTAMP although the first enable adds it, so the group itself takes
    // that stamp off. "-DEVELOP" does the same and leaves only PREFIX.
    develop.erase(TR_TIMESTAMP);
    auto with = [&](std::set<int> extra) {
        extra.insert(stamps.begin(), stamps.end());
        return extra;
    };
    // Names are applied from left to right, in either case, with blanks or tabs between them:
    // "COMM SESSION -COMM" leaves SESSION. ALLCOMM does not bring in COMMDETAIL or COMMFULL,
    // although both rows carry the comm mark.
    struct Case {
        const char* list;
        std::set<int> on;
    } cases[] = {
        {"SERVICE", service},
        {"DEVELOP", develop},
        {"ALL -ALL", stamps},
        {"ALL", with({})}, // placeholder, checked below
        {"allcomm session", with({TR_COMM, TR_HTRMCOMM, TR_KELMOR, TR_HTRMERROR, TR_SESSION})},
        {"ALLCOMM -ALLCOMM VERBINFO", with({TR_VERBINFO})},
        {"ALLPROC", with({TR_INCR, TR_TXN, TR_POLICY, TR_DIROPS, TR_FILEOPS, TR_FIOATTRIBS, TR_SESSION, TR_VERBINFO,
                          TR_SESSVERB, TR_VERBADMIN})},
        {"PERFORM", with({TR_CONFIG, TR_STATS, TR_INSTR_CLIENT_DETAIL})},
        {"OPTIONS NETWARE", with({TR_CONFIG, TR_SMSDEBUG})},
        {"INSTR ALL", with({})}, // placeholder, checked below
        {"-DEVELOP", {TR_PREFIX}},
        {"  COMM\t SESSION  -COMM ", with({TR_SESSION})},
        {"", stamps},
    };
    std::set<int> all;
    for (int c = 0; c < TR_CLASS_COUNT; ++c)
        if (c != TR_INSTR && c != TR_INSTR_CLIENT && c != TR_INSTR_VERBOSE && c != TR_INSTR_CLIENT_DETAIL)
            all.insert(c);
    // The indexes 3 and 9 are the rows "ALL" and "INSTR ALL"; they must be moved along when a row
    // is inserted above them. In row 9 INSTR stands before ALL and is still expected to be off at
    // the end.
    cases[3].on = all;
    cases[9].on = all; // ALL never switches the instrumentation on
    for (const Case& c : cases) {
        // The reset makes each list a first enable again, with the stamps added and nothing left
        // over from the previous row.
        trReset();
        EXPECT_EQ(trEnable(c.list), 0) << c.list;
        EXPECT_EQ(classesOn(), c.on) << c.list;
    }
}

TEST_F(TraceTest, UnknownNameStopsTheListAndFails)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(trEnable("COMM FOO SESSION"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("GRZ1823E 'FOO' is neither a trace class nor a group of trace classes.\n"), std::string::npos)
        << out;
    // The -1 does not undo anything: COMM, which stood before the unknown name, stays on and
    // tracing has started.
    EXPECT_EQ(Trace[TR_COMM], 1);
    EXPECT_EQ(Trace[TR_SESSION], 0) << "names after the unknown one are not applied";
    EXPECT_EQ(trGetTraceState(), 1);
    EXPECT_EQ(trIsCommTracingEnabled(), 1);
}

TEST_F(TraceTest, EnableKeepsTheCommunicationFlagAndSequence)
{
    // A fresh object is needed here because the fixture has already called trReset.
    delete_TraceObject();
    ASSERT_EQ(new_TraceObject(), 0);
    EXPECT_EQ(classesOn(), std::set<int>{}) << "a new object has every class off";
    EXPECT_EQ(trGetTraceState(), 0);
    // The sequence number is compared relative to this value, since earlier tests in the process
    // may have advanced it.
    u16 seq = trGetSeqNum();
    EXPECT_EQ(trEnable("KELMOR"), 0);
    EXPECT_EQ(classesOn(), (std::set<int>{TR_KELMOR, TR_TIMESTAMP, TR_PREFIX})) << "first enable adds the stamps";
    EXPECT_EQ(trIsCommTracingEnabled(), 1);
    EXPECT_EQ(trGetTraceState(), 1);
    EXPECT_EQ(trEnable("-KELMOR -TIMESTAMP GENERAL"), 0);
    EXPECT_EQ(classesOn(), (std::set<int>{TR_GENERAL, TR_PREFIX})) << "only the first enable adds them";
    // KELMOR was the only communication class on, so removing it must also drop the communication
    // flag, not leave it from the first enable.
    EXPECT_EQ(trIsCommTracingEnabled(), 0);
    // Each of the two trEnable calls has advanced the number by one, and trReset below adds
    // another. The cast keeps the comparison right when the sum passes 65535.
    EXPECT_EQ(trGetSeqNum(), (u16)(seq + 2));
    trReset();
    EXPECT_EQ(trGetSeqNum(), (u16)(seq + 3));
    trSetSeqNum(65535);
    trReset();
    EXPECT_EQ(trGetSeqNum(), 0) << "the 16-bit sequence wraps";

    trStopTracing();
    EXPECT_EQ(trGetTraceState(), 0);
    EXPECT_EQ(Trace[TR_PREFIX], 1) << "stopping keeps the class flags";
    trStartTracing();
    EXPECT_EQ(trGetTraceState(), 1);
    trInstrDetailReset();
}

TEST_F(TraceTest, SecondObjectKeepsTheFirstAndDeleteClearsTheFlags)
{
    TraceObject* first = getGlobalTraceObject();
    trEnable("COMM");
    trStopTracing();
    EXPECT_EQ(new_TraceObject(), 0);
    EXPECT_EQ(getGlobalTraceObject(), first);
    EXPECT_EQ(trGetTraceState(), 0) << "nothing changed";
    EXPECT_EQ(isTraceInitialized(), 1);

    // One delete is enough although new_TraceObject was called a second time, so the calls are not
    // counted.
    delete_TraceObject();
    EXPECT_EQ(getGlobalTraceObject(), nullptr);
    EXPECT_EQ(isTraceInitialized(), 0);
    EXPECT_EQ(classesOn(), std::set<int>{});
    ASSERT_EQ(new_TraceObject(), 0);
    TraceObject* t = getGlobalTraceObject();
    EXPECT_EQ(t->clockRestart, 1u);
    EXPECT_EQ(t->firstEnable, 1u);
    EXPECT_EQ(t->stdoutAllowed, 1u);
    EXPECT_EQ(t->outKind, (u32)TR_OUT_NONE);
    EXPECT_EQ(trGet(), nullptr);
    // The creating thread counts as the last writer from the start, which is why its first record
    // under TID is not announced as a new thread.
    EXPECT_EQ(t->lastTid, (u32)gettid());
}

// ---- Test flags ----

TEST_F(TraceTest, TestFlagsTakeNamesAndValues)
{
    // The first call of the process clears every entry.
    trTestVec[TST_RC2FILE] = {1, 9};
    u16 seq = trGetSeqNum();
    // The value follows the colon, and a flag without one gets 0. The whole list counts as one
    // change of the sequence number, not one for each flag.
    EXPECT_EQ(trProcTestFlags("BUMPDAYS:5 NODATA"), 0);
    EXPECT_EQ(trTestVec[TST_RC2FILE].on, 0);
    EXPECT_EQ(trTestVec[TST_BUMPDAYS].on, 1);
    EXPECT_EQ(trTestVec[TST_BUMPDAYS].value, 5u);
    EXPECT_EQ(trTestVec[TST_NODATA].on, 1);
    EXPECT_EQ(trTestVec[TST_NODATA].value, 0u);
    EXPECT_EQ(trGetSeqNum(), (u16)(seq + 1));

    EXPECT_EQ(trProcTestFlags("returnrc:17 sendverbsize:256"), 0);
    EXPECT_EQ(trTestVec[TST_RETURNRC].value, 17u);
    EXPECT_EQ(trTestVec[TST_SENDVERBSIZE].value, 256u);
    EXPECT_EQ(trTestVec[TST_BUMPDAYS].value, 5u) << "later lists add to the earlier ones";

    EXPECT_EQ(trProcTestFlags("ALL:3"), 0);
    EXPECT_EQ(trTestVec[TST_NONE].on, 0) << "ALL leaves entry 0";
    for (int c = 1; c < TST_FLAG_COUNT; ++c) {
        EXPECT_EQ(trTestVec[c].on, 1) << c;
        EXPECT_EQ(trTestVec[c].value, 3u) << c;
    }

    testing::internal::CaptureStderr();
    seq = trGetSeqNum();
    // Flags before the unknown name are still applied, so NODATA changes from 3 to 1, but a failed
    // list leaves the sequence number alone.
    EXPECT_EQ(trProcTestFlags("NODATA:1 NOSUCH:4"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Trace flag: 'NOSUCH' not a valid trace flag\n");
    EXPECT_EQ(trTestVec[TST_NODATA].value, 1u);
    EXPECT_EQ(trGetSeqNum(), seq);

    // The table: 48 rows, RETURNRC twice, no name for code 36.
    std::multiset<int> codes;
    for (const TestClassRow& r : TestClassTable)
        codes.insert(r.code);
    EXPECT_EQ(codes.size(), 48u);
    EXPECT_EQ(codes.count(TST_RETURNRC), 2u);
    EXPECT_EQ(codes.count(36), 0u);
    EXPECT_STREQ(TestClassTable[47].name, "LONGNAME");
}

// ---- Records ----

TEST_F(TraceTest, RecordsCarryTheirOptionalPrefixes)
{
    std::string p = openPlain("plain.trc");
    size_t opening = readFile(p).size();
    // The locale's date format; a date of 8 characters is padded with two blanks.
    const std::string date = R"(\d\d/\d\d/\d\d(\d\d|  ) \d\d:\d\d:\d\d\.0\d{3} )";
    // The position is the file name without its directories and the line number, padded on the
    // left with blanks that \s* takes up.
    const std::string pos = R"(trace_test\.cpp\(\s*\d+\): )";
    struct Case {
        std::vector<int> classes;
        std::string pattern;
    } cases[] = {
        {{}, "text 1\n"},
        {{TR_TIMESTAMP}, date + ": text 1\n"},
        {{TR_PID}, R"(\[\d{6,}\] : text 1\n)"},
        {{TR_TID}, R"(\[\d+\] : text 1\n)"},
        {{TR_PREFIX}, pos + "text 1\n"},
        {{TR_TIMESTAMP, TR_PID, TR_TID, TR_PREFIX}, date + R"(\[\d{6,}\] \[\d+\] : )" + pos + "text 1\n"},
    };
    for (const Case& c : cases) {
        trReset();
        trBegin(p.c_str());
        // Each round reopens the same file and appends new opening records to it, so the starting
        // point has to be measured again.
        opening = readFile(p).size();
        // The stamps are cleared only after trBegin, so that just the classes of this row can add
        // a prefix.
        Trace[TR_TIMESTAMP] = Trace[TR_PREFIX] = 0;
        for (int cls : c.classes)
            Trace[cls] = 1;
        trPrintf(TR_POS, "text %d\n", 1);
        std::string got = afterOpening(readFile(p), opening);
        // regex_match must cover the whole text, so a prefix that should not be there fails the
        // case as well.
        EXPECT_TRUE(std::regex_match(got, std::regex(c.pattern))) << got;
    }
}

TEST_F(TraceTest, AnotherThreadIsAnnouncedOnceUnderTid)
{
    std::string p = openPlain("threads.trc");
    size_t opening = readFile(p).size();
    Trace[TR_TIMESTAMP] = Trace[TR_PREFIX] = 0;
    Trace[TR_TID] = 1;
    trPrintf(TR_POS, "main\n");
    // The thread is joined before the file is read, so both of its records are complete. Only the
    // first of them may be preceded by the announcement.
    std::thread([] {
        trPrintf(TR_POS, "worker\n");
        trPrintf(TR_POS, "worker again\n");
    }).join();
    std::string got = afterOpening(readFile(p), opening);
    // This line goes into the pattern as it is, which works because none of its characters has a
    // special meaning in a regular expression. The announcement itself carries no thread prefix.
    std::string line = "\n" + std::string(29, ' ') + "New thread        0================>\n";
    EXPECT_TRUE(std::regex_match(got, std::regex(R"(\[\d+\] : main\n)" + line + R"(\[\d+\] : worker\n\[\d+\] : worker again\n)")))
        << got;
}

TEST_F(TraceTest, RecordTextIsCutToTheRecordBuffer)
{
    std::string p = openPlain("long.trc");
    size_t opening = readFile(p).size();
    Trace[TR_TIMESTAMP] = Trace[TR_PREFIX] = 0;
    std::string big(TR_RECORD_SIZE + 1000, 'x');
    trPrintf(TR_POS, "%s", big.c_str());
    // One byte of the buffer is kept for the terminating zero, and no newline is added to a record
    // that was cut.
    EXPECT_EQ(afterOpening(readFile(p), opening), std::string(TR_RECORD_SIZE - 1, 'x'));
}

TEST_F(TraceTest, InstrAddsTheElapsedTimeLine)
{
    std::string p = openPlain("time.trc");
    size_t opening = readFile(p).size();
    Trace[TR_TIMESTAMP] = Trace[TR_PREFIX] = 0;
    Trace[TR_INSTR] = 1;
    trPrintf(TR_POS, "one\n");
    usleep(20000);
    trPrintf(TR_POS, "two\n");
    std::string got = afterOpening(readFile(p), opening);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got, m,
                                 std::regex(R"(Time:     0\.000 sec  Diff:       0\.0 msec,\none\n)"
                                            R"(Time: +(\d+\.\d{3}) sec  Diff: +(\d+\.\d) msec,\ntwo\n)")))
        << got;
    // The pause is at least 20 ms; the limits of 0.019 s and 19.0 ms allow 1 ms for rounding and
    // clock differences.
    EXPECT_GE(std::stod(m[1]), 0.019);
    EXPECT_GE(std::stod(m[2]), 19.0);
    trInstrReset();
    trPrintTime(0);
    // The search starts behind the text already checked, because the very first line of the test
    // also shows zero times and would match.
    EXPECT_NE(readFile(p).find("Time:     0.000 sec  Diff:       0.0 msec,\n", opening + got.size()), std::string::npos)
        << "the clock restarted";
}

TEST_F(TraceTest, WritersKeepErrno)
{
    std::string p = openPlain("errno.trc");
    // With the classes on, the writers really format and write, instead of returning early without
    // touching errno.
    trEnable("ALL");
    struct {
        const char* what;
        void (*call)();
    } calls[] = {
        {"trPrintf", [] { trPrintf(TR_POS, "x\n"); }},
        {"trLogPrintf", [] { trLogPrintf(TR_POS, TR_GENERAL | TR_CLASS_LOG_BIT, "x\n"); }},
        {"trNlsPrintf", [] { trNlsPrintf(TR_POS, 11285); }},
        {"trNlsLogPrintf", [] { trNlsLogPrintf(TR_POS, TR_GENERAL, 20279, 1.0, 2.0); }},
        {"trPrintStr", [] { trPrintStr("abc", 3, 2); }},
        {"trQuery", [] { trQuery(); }},
        {"trEnable", [] { trEnable("NOSUCHCLASS"); }},
        {"trBegin", [] { trBegin("/nonexistent-dir/x.trc"); }},
        {"trPrintTime", [] { trPrintTime(0); }},
    };
    testing::internal::CaptureStdout();
    for (const auto& c : calls) {
        // The value is set again before each call, so one writer that changes errno is named alone
        // and does not fail those after it. The trBegin row meets a real open error inside and
        // must still restore EBADF.
        errno = EBADF;
        c.call();
        EXPECT_EQ(errno, EBADF) << c.what;
    }
    testing::internal::GetCapturedStdout();
}

// ---- Destinations ----

TEST_F(TraceTest, StandardDestinationsPrintOnStandardOutput)
{
    trEnable("GENERAL");
    Trace[TR_TIMESTAMP] = Trace[TR_PREFIX] = 0;
    // No callback is installed, so "console" gets the same kind as an empty destination. Despite
    // its name, TR_OUT_STDERR prints on standard output as long as a trace object exists.
    struct Case {
        const char* dest;
        u32 kind;
    } cases[] = {{"STDOUT", TR_OUT_STDOUT}, {"console", TR_OUT_STDERR}, {"", TR_OUT_STDERR}};
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(trBegin(c.dest), 0);
        trPrintf(TR_POS, "to %s\n", c.dest);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(getGlobalTraceObject()->outKind, c.kind) << c.dest;
        EXPECT_STREQ(trGetTraceFileName(), "");
        EXPECT_NE(out.find(std::string("to ") + c.dest + "\n"), std::string::npos) << c.dest << ": " << out;
    }

    // The programming interface: standard output is not allowed.
    trSetNoStdout();
    trBegin("STDOUT");
    testing::internal::CaptureStdout();
    trPrintf(TR_POS, "hidden\n");
    EXPECT_EQ(trCanOutPut(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(TraceTest, LowerCaseStdoutNamesAFile)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The destination is a relative name, so the test moves into its own directory to keep the
    // file out of the caller's, and moves back before TearDown removes that directory.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(trBegin("stdout"), 0);
    EXPECT_EQ(getGlobalTraceObject()->outKind, (u32)TR_OUT_FILE);
    EXPECT_STREQ(trGetTraceFileName(), "stdout");
    trClose();
    EXPECT_EQ(chdir(cwd), 0);
    struct stat st;
    EXPECT_EQ(stat(path("stdout").c_str(), &st), 0);
    // With the common umask of 022 a plain create would give 0644, so 0666 has to be set
    // explicitly.
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "the trace file's permissions";
}

// A nonzero openResult makes the callback refuse the open; the answer to every other kind of call
// is 0.
struct ConsoleLog {
    std::vector<std::pair<u32, std::string>> calls;
    int openResult = 0;
};

int consoleFn(u32 kind, const char* text, void* ctx)
{
    ConsoleLog* log = static_cast<ConsoleLog*>(ctx);
    // A std::string must not be built from a null pointer, so a call without text is logged as an
    // empty one.
    log->calls.emplace_back(kind, text ? text : "");
    return kind == TR_CONSOLE_OPEN ? log->openResult : 0;
}

TEST_F(TraceTest, ConsoleCallbackTakesTheRecords)
{
    ConsoleLog log;
    trInstallConsoleCallback(consoleFn, &log);
    testing::internal::CaptureStdout();
    EXPECT_EQ(trBegin("Console"), 0);
    trEnable("GENERAL");
    Trace[TR_PREFIX] = 0;
    trPrintf(TR_POS, "hello\n");
    trPrintStr("AB", 2, 2);
    trClose();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing printed while the console is active";
    ASSERT_GE(log.calls.size(), 5u);
    EXPECT_EQ(log.calls.front().first, TR_CONSOLE_OPEN);
    EXPECT_EQ(log.calls.back().first, TR_CONSOLE_CLOSE);
    size_t n = log.calls.size();
    // Counted from the back: n - 1 is the close, n - 2 the dump, n - 3 the text and n - 4 its
    // stamp, which arrives as a call of its own because TIMESTAMP is still on.
    EXPECT_EQ(log.calls[n - 4].first, TR_CONSOLE_TEXT);
    EXPECT_TRUE(std::regex_match(log.calls[n - 4].second, std::regex(R"(.* : )"))) << "the stamp first";
    EXPECT_EQ(log.calls[n - 3].second, "hello\n");
    // On a file, mode 2 takes two characters for each byte; the console gets the two bytes
    // unchanged.
    EXPECT_EQ(log.calls[n - 2].second, "AB") << "a dump goes raw";
    EXPECT_EQ(getGlobalTraceObject()->consoleActive, 0u);

    // A console that refuses the open leaves the trace on standard output.
    log.calls.clear();
    log.openResult = 1;
    testing::internal::CaptureStdout();
    trBegin("CONSOLE");
    trEnable("GENERAL");
    trPrintf(TR_POS, "printed\n");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("printed\n"), std::string::npos);
    // Only the refused open was logged: neither a record nor a close follows on a console that is
    // not active.
    EXPECT_EQ(log.calls.size(), 1u);
}

TEST_F(TraceTest, DestinationsThatCannotBeUsed)
{
    std::string p = openPlain("kept.trc");
    testing::internal::CaptureStdout();
    std::string tooLong(TR_DEST_MAX + 1, 'a');
    // The length is checked before the current destination is given up, so after both failures the
    // trace still writes to kept.trc.
    EXPECT_EQ(trBegin(tooLong.c_str()), -1);
    std::string longName = dir + "/" + std::string(TR_FILE_NAME_SIZE, 'n');
    EXPECT_EQ(trBegin(longName.c_str()), -1);
    EXPECT_EQ(getGlobalTraceObject()->outKind, (u32)TR_OUT_FILE) << "nothing changes";
    EXPECT_EQ(trGetTraceFileName(), p);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "GRZ1824E The trace destination is longer than 768 characters.\n"
                   "GRZ1824E The trace destination is longer than 768 characters.\n");

    testing::internal::CaptureStdout();
    // Unlike a name that is too long, a file that cannot be opened is no failure for the caller:
    // the result is 0, the trace falls back to the standard stream and the file name is cleared.
    EXPECT_EQ(trBegin((dir + "/missing/x.trc").c_str()), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("GRZ1826E The trace file '" + dir + "/missing/x.trc' could not be opened"), std::string::npos)
        << out;
    EXPECT_EQ(getGlobalTraceObject()->outKind, (u32)TR_OUT_STDERR);
    EXPECT_STREQ(trGetTraceFileName(), "");

    testing::internal::CaptureStdout();
    EXPECT_EQ(trBegin(("\"" + dir + "/unclosed").c_str()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(getGlobalTraceObject()->outKind, (u32)TR_OUT_STDERR);
    EXPECT_NE(access((dir + "/unclosed").c_str(), F_OK), 0) << "no file made of an unclosed quote";
}

TEST_F(TraceTest, QuotedDestinationHoldsBlanks)
{
    // The quotes are not part of the name, and whatever follows the closing quote is dropped.
    std::string dest = "'" + dir + "/my trace.trc' ignored";
    EXPECT_EQ(trBegin(dest.c_str()), 0);
    EXPECT_EQ(trGetTraceFileName(), dir + "/my trace.trc");
    trEnable("GENERAL");
    trPrintf(TR_POS, "inside\n");
    EXPECT_NE(readFile(dir + "/my trace.trc").find("inside\n"), std::string::npos);
}

TEST_F(TraceTest, PlainFileIsAppendedTo)
{
    std::string p = path("append.trc");
    writeFile(p, "older lines\n");
    trBegin(p.c_str());
    trEnable("GENERAL");
    trPrintf(TR_POS, "newer\n");
    trClose();
    std::string f = readFile(p);
    // rfind with position 0 can match only at the very start, which makes it a "begins with" test.
    EXPECT_EQ(f.rfind("older lines\n", 0), 0u);
    EXPECT_EQ(f.substr(f.size() - 6), "newer\n");
    // The end marker belongs to wrapping files; a plain file must not get one, as later appends
    // would leave it in the middle.
    EXPECT_EQ(f.find("end of data"), std::string::npos);
}

TEST_F(TraceTest, FailedWriteFallsBackToStandardError)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    testing::internal::CaptureStdout();
    errno = EINTR;
    // The device opens normally but every write to it fails with a full disk, so the opening
    // records inside trBegin already meet the error. The caller still gets 0, and errno as it was.
    EXPECT_EQ(trBegin("/dev/full"), 0);
    EXPECT_EQ(errno, EINTR);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("GRZ1830E Writing to the trace file '/dev/full' failed"), std::string::npos) << out;
    EXPECT_EQ(getGlobalTraceObject()->outKind, (u32)TR_OUT_STDERR);
    EXPECT_STREQ(trGetTraceFileName(), "");
}

TEST_F(TraceTest, SymbolicLinkAsTraceFileEndsTheProcess)
{
    std::string target = path("target.txt");
    std::string link = path("link.trc");
    writeFile(target, "precious\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The call runs in a child process, since it ends with exit code 1. What it did to the file
    // system, removing the link and writing the error log, is checked here in the parent
    // afterwards.
    EXPECT_EXIT(trBegin(link.c_str()), testing::ExitedWithCode(1), "");
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link was removed";
    EXPECT_EQ(readFile(target), "precious\n") << "nothing written through the link";
    std::string log = readFile(errorLog);
    EXPECT_NE(log.find(" Error writing to trace file '" + link + "' - file is a symbolic link to '" + target + "'\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" Deleting symlink " + link + "\n"), std::string::npos) << log;
}

// ---- Wrapping trace file ----

class WrapTest : public TraceTest {
protected:
    // This is also the smallest maximum a stored header may name; a file with a lower one is
    // recreated.
    static constexpr u32 kMax = 10240;
    // A record of exactly n bytes (without stamps).
    static void record(size_t n, char fill)
    {
        // The newline makes up the nth byte. n must be at least 1, because n - 1 is unsigned and
        // would wrap around for 0.
        std::string text(n - 1, fill);
        trPrintf(TR_POS, "%s\n", text.c_str());
    }
    void openWrapping(const std::string& p, u32 max = kMax)
    {
        // The maximum is set before trBegin so that the file gets its header from the beginning.
        // The stamps go off only afterwards: the opening records carry them, while every later
        // record has exactly the size the test asks for.
        trMaxLen((i32)max);
        ASSERT_EQ(trBegin(p.c_str()), 0);
        Trace[TR_GENERAL] = 1;
        Trace[TR_TIMESTAMP] = Trace[TR_PREFIX] = 0;
    }
    // The newest record ends at the header's offset, where the end marker stands.
    static void expectConsistent(const std::string& f, u32 max = kMax)
    {
        // The assertion guards the substr calls below, which throw when their start lies beyond
        // the end of the string.
        ASSERT_GE(f.size(), (size_t)TR_WRAP_HEADER_LEN);
        EXPECT_EQ(f.substr(0, 12), "ZEVO trace  ");
        EXPECT_TRUE(std::regex_match(f.substr(TR_WRAP_END_AT, TR_WRAP_END_LEN), std::regex(R"(\d+ *)")));
        char maxField[16];
        // The maximum is left-justified in ten columns and followed by a newline, 11 characters in
        // all: "10240" and five blanks for the default.
        std::snprintf(maxField, sizeof maxField, "%-10lu\n", (unsigned long)max);
        EXPECT_EQ(f.substr(TR_WRAP_MAX_AT, 11), maxField);
        long end = headerEnd(f);
        EXPECT_EQ(f.substr(end, 14), TR_WRAP_END_MARK) << "end " << end;
        EXPECT_LE(f.size(), (size_t)max);
    }
};

TEST_F(WrapTest, NewFileGetsTheHeaderAndWrapsInPlace)
{
    std::string p = path("wrap.trc");
    // Tracing is stopped on purpose, to show that trBegin starts it again.
    trStopTracing();
    openWrapping(p);
    EXPECT_EQ(trGetTraceState(), 1);
    std::string f = readFile(p);
    ASSERT_GE(f.size(), 35u);
    EXPECT_EQ(f.substr(24, 11), "10240     \n");
    expectConsistent(f);

    // Records of 1000 bytes until the next one would pass the maximum.
    long before = headerEnd(f);
    int n = 0;
    // This repeats the writer's own rule: a record goes in only while old end + size + slack stays
    // within the maximum. At most ten records of 1000 bytes fit into 10240, so the fill letters
    // never get near 'Z'.
    while (before + 1000 + TR_WRAP_SLACK <= (long)kMax) {
        record(1000, (char)('a' + n++));
        long end = headerEnd(readFile(p));
        EXPECT_EQ(end, before + 1000);
        before = end;
    }
    // This is the first record that no longer fits. It must go to the restart offset, and its 999
    // letters and the newline move the end to 36 + 1000 = 1036.
    record(1000, 'Z');
    f = readFile(p);
    expectConsistent(f);
    EXPECT_EQ(headerEnd(f), TR_WRAP_RESTART + 1000) << "the record after the wrap starts at 36";
    EXPECT_EQ(f.substr(TR_WRAP_RESTART, 999), std::string(999, 'Z'));
    EXPECT_EQ(f.size(), (size_t)kMax) << "the tail was padded to the maximum";
    EXPECT_EQ(f.substr(before, kMax - before), std::string(kMax - before, ' ')) << "blanks from the old end";

    // Closing writes the close mark at the end offset.
    trClose();
    f = readFile(p);
    // The close mark overwrites what stands at the end offset, so closing does not make the file
    // longer.
    EXPECT_EQ(f.substr(TR_WRAP_RESTART + 1000, 21), TR_WRAP_CLOSE_MARK);
    EXPECT_EQ(f.size(), (size_t)kMax);
}

TEST_F(WrapTest, ReopeningContinuesOrRecreates)
{
    std::string p = path("reopen.trc");
    openWrapping(p);
    record(500, 'q');
    long end = headerEnd(readFile(p));
    trClose();

    // Same maximum: writing continues after the newest record.
    openWrapping(p);
    std::string f = readFile(p);
    // The record filled the 500 bytes before the old end, the last of them being its newline, so
    // 499 letters are compared.
    EXPECT_EQ(f.substr(end - 500, 499), std::string(499, 'q')) << "old records kept";
    // The opening records of the second trBegin are written behind the old end and move it on.
    EXPECT_GT(headerEnd(f), end);
    expectConsistent(f);
    trClose();

    // A larger maximum also continues, and the header takes it.
    openWrapping(p, 2 * kMax);
    f = readFile(p);
    EXPECT_NE(f.find(std::string(499, 'q')), std::string::npos);
    expectConsistent(f, 2 * kMax);
    trClose();

    // A smaller maximum than the stored one recreates the file.
    openWrapping(p, kMax);
    f = readFile(p);
    EXPECT_EQ(f.find(std::string(499, 'q')), std::string::npos);
    expectConsistent(f);
    trClose();

    // So does a stored maximum below 10,240.
    std::string small = "ZEVO trace  35          5000      \nold record\n";
    // The header is 12 + 12 + 11 = 35 bytes long, so its end field of 35 points right behind it;
    // the stored maximum of 5000 is what is too small.
    writeFile(p, small);
    openWrapping(p);
    f = readFile(p);
    EXPECT_EQ(f.find("old record"), std::string::npos);
    expectConsistent(f);
}

TEST_F(WrapTest, StoredEndOffsetIsCheckedBeforeUse)
{
    // The file has 35 header bytes, 40 letters and 4 more, 79 in all. 60 lies within it and is
    // accepted; 999999 lies behind its end, "12x" is no number and 20 falls inside the header, so
    // writing then starts right after the header.
    struct Case {
        const char* endField;
        bool trusted;
    } cases[] = {{"60          ", true}, {"999999      ", false}, {"12x         ", false}, {"20          ", false}};
    for (const Case& c : cases) {
        std::string p = path("offset.trc");
        std::string body = std::string("ZEVO trace  ") + c.endField + "10240     \n" + std::string(40, 'r') + "\nend";
        writeFile(p, body);
        openWrapping(p);
        std::string f = readFile(p);
        expectConsistent(f);
        // The destination's opening records begin where writing continues.
        long start = c.trusted ? 60 : TR_WRAP_HEADER_LEN;
        EXPECT_NE(f.substr(start, 3), "rrr") << c.endField;
        if (c.trusted) {
            // 60 - 35 = 25 letters stand before the accepted offset and must survive.
            EXPECT_EQ(f.substr(TR_WRAP_HEADER_LEN, 25), std::string(25, 'r')) << c.endField;
        }
        trClose();
        // All rows use the same name, so the file is removed to keep one row's header away from
        // the next.
        unlink(p.c_str());
    }
}

TEST_F(WrapTest, ForeignFileIsNeverOverwritten)
{
    // Non-empty files that existed before and are no trace files: refused
    // whether they are within or above the maximum.
    for (size_t size : {(size_t)100, (size_t)kMax * 2}) {
        std::string p = path("foreign.txt");
        std::string content(size, 'd');
        writeFile(p, content);
        testing::internal::CaptureStdout();
        trMaxLen((i32)kMax);
        // A refusal is reported like a failed open: a message on standard output, the result 0 and
        // the fallback destination, with the file's content unchanged.
        EXPECT_EQ(trBegin(p.c_str()), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("GRZ1826E"), std::string::npos) << out;
        EXPECT_EQ(getGlobalTraceObject()->outKind, (u32)TR_OUT_STDERR);
        EXPECT_EQ(readFile(p), content) << size;
        trReset();
    }

    // An empty file is converted.
    std::string empty = path("empty.trc");
    writeFile(empty, "");
    openWrapping(empty);
    expectConsistent(readFile(empty));
    trClose();

    // A plain file made earlier by this process (TRACEFILE, then TRACEMAX)
    // is converted too.
    std::string mine = path("mine.trc");
    trBegin(mine.c_str());
    trEnable("GENERAL");
    EXPECT_GT(readFile(mine).size(), 0u);
    // The file already has content and no header, which would be refused at an open. It is
    // accepted here because this process opened it as its trace file, and the destination stays a
    // file throughout.
    trMaxLen((i32)kMax);
    EXPECT_EQ(getGlobalTraceObject()->outKind, (u32)TR_OUT_FILE);
    Trace[TR_TIMESTAMP] = Trace[TR_PREFIX] = 0;
    record(100, 'm');
    std::string f = readFile(mine);
    expectConsistent(f);
    EXPECT_NE(f.find(std::string(99, 'm')), std::string::npos);
}

// The trusted agent's way: a byte copy of the object used in place in
// another process, with its own stream on a copy of the descriptor. Records
// of both processes follow each other in the wrapping file.
TEST_F(WrapTest, CopyOfTheObjectTracesInAnotherProcess)
{
    std::string p = path("shared.trc");
    openWrapping(p);
    record(100, 'p');
    // The buffer needs the alignment of TraceObject because the child uses it in place as an
    // object, not just as bytes.
    alignas(TraceObject) unsigned char shared[sizeof(TraceObject)];
    std::memcpy(shared, getGlobalTraceObject(), sizeof shared);
    int fd = fileno(trGet());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        traceObj = reinterpret_cast<TraceObject*>(shared);
        trRouteErrToFile(nullptr);
        // The child needs a stream of its own, as the stream pointer belongs to the parent's
        // library state. "r+" allows the header to be read and rewritten without truncating the
        // file.
        trSet(fdopen(dup(fd), "r+"));
        record(200, 'c');
        // _exit skips the exit handlers and the flushing of buffers inherited from the parent,
        // which would otherwise be written twice. The exit code is the only way the child's result
        // reaches the test.
        _exit(traceObj->outKind == TR_OUT_FILE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // This process knows nothing of the child's record, so 'q' lands behind it only if the writing
    // position is taken from the file and not from what the object remembered.
    record(50, 'q');
    std::string f = readFile(p);
    expectConsistent(f);
    size_t c = f.find(std::string(199, 'c') + "\n");
    ASSERT_NE(c, std::string::npos) << "the other process's record is kept";
    EXPECT_LT(f.find(std::string(99, 'p')), c);
    // The child's record is 199 letters and a newline, so the next one must begin exactly 200
    // bytes after it, without a gap or overlap.
    EXPECT_EQ(f.find(std::string(49, 'q') + "\n"), c + 200) << "and the next record follows it";
}

TEST_F(WrapTest, DumpsReserveTheirRoom)
{
    std::string p = path("dump.trc");
    openWrapping(p);
    long start = headerEnd(readFile(p));
    const char bytes[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF"; // 42 bytes
    // Mode 2 takes two characters per byte, 84 for 42 bytes. Mode 3 adds 41 / 4 = 10 and 41 / 32 =
    // 1, giving 95; counting from 41 leaves out a break after the last byte. Mode 1 writes the 42
    // bytes alone.
    struct Case {
        u32 mode;
        long size;
    } cases[] = {{2, 84}, {3, 84 + 41 / 4 + 41 / 32}, {1, 42}};
    for (const Case& c : cases) {
        // The result is the number of bytes handed in, not the number of characters the mode made
        // of them.
        EXPECT_EQ(trPrintStr(bytes, 42, c.mode), 42);
        std::string f = readFile(p);
        EXPECT_EQ(headerEnd(f), start + c.size) << c.mode;
        start = headerEnd(f);
    }
    record(10, 'e');
    expectConsistent(readFile(p));
}

TEST_F(TraceTest, QueryAndStatusListTheClasses)
{
    std::string p = openPlain("query.trc");
    trEnable("COMM SESSION");
    // The two stamps are classes as well and would show up in the lists, and in front of the text,
    // if they stayed on.
    Trace[TR_TIMESTAMP] = Trace[TR_PREFIX] = 0;
    size_t opening = readFile(p).size();
    trQuery();
    std::string q = afterOpening(readFile(p), opening);
    EXPECT_EQ(q, "Trace classes on:\n  COMM, SESSION\n\nTrace output goes to the file '" + p + "'.\n");

    testing::internal::CaptureStdout();
    trStatus('e');
    std::string on = testing::internal::GetCapturedStdout();
    EXPECT_EQ(on, "Trace classes that are on:\n          COMM\n          SESSION\n");
    testing::internal::CaptureStdout();
    trStatus('f');
    std::string off = testing::internal::GetCapturedStdout();
    EXPECT_NE(off.find("          HTRMCOMM\n"), std::string::npos);
    // The ten blanks are needed in the search: without them the line of HTRMCOMM, which ends in
    // the same letters, would match.
    EXPECT_EQ(off.find("          COMM\n"), std::string::npos);
    testing::internal::CaptureStdout();
    trStatus('g');
    std::string all = testing::internal::GetCapturedStdout();
    EXPECT_EQ(all.rfind("State of every trace class:\nHTRMCOMM             off        HTRMERROR            off\n"
                        "ADMIN                off        API                  off\n",
                        0),
              0u)
        << all;
    EXPECT_NE(all.find("\nAUDIT                off        COMM                 on \n"), std::string::npos) << all;
    EXPECT_EQ(all.substr(all.size() - 2), "\n\n");
    testing::internal::CaptureStdout();
    // A letter other than the known ones prints nothing at all, not even a heading.
    trStatus('x');
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    trReset();
    // The first enable adds both stamps before the list is applied, so taking them off here leaves
    // no class on; the query must still be written.
    trEnable("-PREFIX -TIMESTAMP");
    trBegin(p.c_str());
    opening = readFile(p).size();
    trQuery();
    q = afterOpening(readFile(p), opening);
    EXPECT_EQ(q, "Trace classes on:No trace class is on.\n");
}

TEST_F(TraceTest, MemoryHookTracesAndLogsWithoutTheAllocator)
{
    std::string p = openPlain("mem.trc");
    size_t opening = readFile(p).size();
    Trace[TR_TIMESTAMP] = Trace[TR_PREFIX] = 0;
    // Without the log bit a text is only traced, and with its class off it goes nowhere. With the
    // bit, as in the next call, it reaches the error log even though its class is off.
    trMemLogHook(TR_MEMDETAIL, "detail off\n");
    trMemLogHook(TR_MEMORY | TR_CLASS_LOG_BIT, "refused off\n");
    Trace[TR_MEMDETAIL] = 1;
    trMemLogHook(TR_MEMDETAIL, "detail on\n");
    // ERROR alone is enough for a text with the log bit to be traced as well: MEMORY itself stays
    // off throughout.
    Trace[TR_ERROR] = 1;
    trMemLogHook(TR_MEMORY | TR_CLASS_LOG_BIT, "refused on\n");
    EXPECT_EQ(afterOpening(readFile(p), opening), "detail on\nrefused on\n");
    std::string log = readFile(errorLog);
    EXPECT_NE(log.find(" refused off\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" refused on\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("detail"), std::string::npos) << "trace lines stay out of the error log";
}

TEST_F(TraceTest, LoggingWritersReachTheErrorLog)
{
    std::string p = openPlain("log.trc");
    size_t opening = readFile(p).size();
    Trace[TR_TIMESTAMP] = Trace[TR_PREFIX] = 0;
    // Always logged; traced only when ERROR or the class is on.
    trLogPrintf(TR_POS, TR_SESSION | TR_CLASS_LOG_BIT, "quiet %d\n", 1);
    Trace[TR_PREFIX] = 1;
    Trace[TR_SESSION] = 1;
    // This has to stand directly above the call, as the expected position is computed from the
    // next line's number; nothing may be put between the two.
    int line = __LINE__ + 1;
    trLogPrintf(TR_POS, TR_SESSION | TR_CLASS_LOG_BIT, "loud %d\n", 2);
    char pos[64];
    std::snprintf(pos, sizeof pos, "trace_test.cpp(%4d): ", line);
    std::string log = readFile(errorLog);
    // Only date and time stand before the text, because PREFIX was off for the first call; the
    // second one carries its position in the log too.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\S+ +\S+ quiet 1\n)"))) << log;
    EXPECT_NE(log.find(std::string(" ") + pos + "loud 2\n"), std::string::npos) << "the log text has the position";
    EXPECT_EQ(afterOpening(readFile(p), opening), std::string(pos) + "loud 2\n");

    // Catalog texts of 10000 and above go to the log, those below only to
    // the trace and the route stream.
    Trace[TR_PREFIX] = 0;
    FILE* route = std::tmpfile();
    trRouteErrToFile(route);
    EXPECT_EQ(getGlobalTraceObject()->routeSet, 1u);
    int n = trNlsLogPrintf(TR_POS, TR_SESSION, 20279, 1.5, 2.0);
    EXPECT_EQ(n, (int)std::strlen("Time:     1.500 sec  Diff:       2.0 msec,\n"));
    EXPECT_NE(readFile(errorLog).find(" Time:     1.500 sec  Diff:       2.0 msec,\n"), std::string::npos);
    const std::string tooLong = "GRZ1824E The trace destination is longer than 768 characters.\n";
    n = trNlsLogPrintf(TR_POS, TR_SESSION, 1824);
    EXPECT_EQ(n, (int)tooLong.size());
    // A stream that was just written to must be repositioned before it is read. The first line
    // read is already the 1824 text, so 20279 was not sent to this stream.
    std::rewind(route);
    char routed[128] = {};
    EXPECT_NE(std::fgets(routed, sizeof routed, route), nullptr);
    EXPECT_EQ(routed, tooLong);
    // The trace must let go of the stream before it is closed, or later messages would be written
    // to a closed one.
    trRouteErrToFile(nullptr);
    std::fclose(route);
    log = readFile(errorLog);
    // The same position from the front and from the back means that there is no second copy.
    EXPECT_EQ(log.find("GRZ1824E"), log.rfind("GRZ1824E")) << "logged once, by the message layer (severity E)";
    std::string traced = afterOpening(readFile(p), opening);
    EXPECT_NE(traced.find("Time:     1.500 sec  Diff:       2.0 msec,\n" + tooLong), std::string::npos) << traced;

    // A failed append is returned negated; a text is never used as a format.
    std::string sub = path("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The error log's name now belongs to a directory, so opening it for appending must fail.
    nlResetErrorLogName(sub.c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(trNlsLogPrintf(TR_POS, TR_SESSION, 20279, 1.0, 1.0), -RC_ERRLOG_NOT_OPEN);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(chdir(cwd), 0);
    trLogPrintf(TR_POS, TR_SESSION, "%s", "100%s %n\n");
    EXPECT_NE(readFile(p).find("100%s %n\n"), std::string::npos);

    // A message the catalog does not hold writes nothing.
    size_t size = readFile(p).size();
    EXPECT_EQ(trNlsPrintf(TR_POS, 19999, 1), 0);
    EXPECT_EQ(trNlsLogPrintf(TR_POS, TR_SESSION, 29999, 1), 0);
    EXPECT_EQ(readFile(p).size(), size);
}

TEST_F(TraceTest, FileDestinationRecordsItsOpening)
{
    trMaxLen(20 * 1024);
    std::string p = path("opening.trc");
    ASSERT_EQ(trBegin(p.c_str()), 0);
    std::string f = readFile(p);
    std::string date = R"(\d\d/\d\d/\d\d(\d\d|  ))";
    std::string stamp = date + R"( \d\d:\d\d:\d\d\.\d{4} : )";
    // The end offset varies with the length of the path, so any 12 digits or blanks are taken; the
    // maximum is exact, 20 * 1024 = 20480. Four stamped records follow in a fixed order, and the
    // end marker is the last thing in the file.
    EXPECT_TRUE(std::regex_match(f, std::regex("ZEVO trace  [0-9 ]{12}20480     \n" + stamp + "Trace output goes to the file '" + p +
                                               "'\\.\n" + stamp + "Largest trace file size: 20 KB\\.\n" + stamp +
                                               "Trace file opened on " + date + " at \\d\\d:\\d\\d:\\d\\d\\.\n" + stamp +
                                               "Client version 3, release 1, level 0\\.8 \n\nend of data\n\n")))
        << f;
}

TEST(TraceBeforeSetUp, RecordsGoToStandardError)
{
    // This test does not use the fixture and removes any object left over, since only without one
    // does a record go to standard error, and without prefixes.
    delete_TraceObject();
    Trace[TR_GENERAL] = 1;
    testing::internal::CaptureStderr();
    trPrintf(TR_POS, "early %d\n", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "early 7\n");
    // The flags are global and outlive the test, so the one set here is switched off again.
    Trace[TR_GENERAL] = 0;
    EXPECT_EQ(trCanOutPut(), 0);
    EXPECT_EQ(trGet(), nullptr);
}

} // namespace
