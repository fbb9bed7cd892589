// Return-code messages: the table from return codes to catalog messages,
// the inserts the messages get, the codes that report nothing or report on
// standard error only, and the report of option errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/bvcutil.h"
#include "runtime/nlmsg.h"
#include "tests/cli/clitestkit.h"
#include "tests/support/testcore.h"

using clitest::has;
using clitest::withConsole;

namespace {

// Drives ProcessError2 and ReportOptionError with chosen codes and looks at three places: standard
// output, standard error and the growth of the error log. Most checks compare message numbers
// pulled out of the text by shownMessages, so the wording of the catalog can change freely. Where
// inserts matter, the expected text is built with nlmessage from the same catalog. The log
// accumulates within a test, so each step remembers its contents beforehand and examines what was
// added.
class ReturnCodes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(core_.start("bvcutil")); }
    void TearDown() override { core_.stop(); }

    // Returns the whole log as text. If the file does not exist yet, nothing is read and the
    // result is an empty string, which serves as a valid starting point.
    std::string errorLog() const
    {
        std::ifstream f(core_.errorLog());
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    TestCore core_;
};

// The message layer shows a five-digit number without its first digit.
int shownAs(int msg) { return msg % 10000; }

// The numbers of the identifiers ("GRZ", the digits, the severity letter)
// in text, in order.
std::vector<int> shownMessages(const std::string& text)
{
    // An identifier counts when at least one digit follows the prefix and an uppercase letter
    // follows the digits: GRZ1084E gives 1084, while a bare GRZ or GRZ12 before a space gives
    // nothing. Repeated messages are kept, so a code reported twice fails the comparison.
    std::vector<int> out;
    for (size_t p = text.find("GRZ"); p != std::string::npos; p = text.find("GRZ", p + 3)) {
        size_t q = p + 3;
        int n = 0;
        while (q < text.size() && text[q] >= '0' && text[q] <= '9')
            n = n * 10 + (text[q++] - '0');
        if (q > p + 3 && q < text.size() && text[q] >= 'A' && text[q] <= 'Z')
            out.push_back(n);
    }
    return out;
}

// Builds the expected pairs of return code and message number independently of the code under
// test. Runs with a constant offset are written as loops and the rest as paired lists. A new
// return code needs an entry here as well.
std::vector<std::pair<int, int>> expectedTable()
{
    std::vector<std::pair<int, int>> t;
    // Pairs the two lists by position. They must have the same length, because the message
    // iterator moves on once for each code without looking for its end.
    auto add = [&](std::initializer_list<int> rcs, std::initializer_list<int> msgs) {
        auto m = msgs.begin();
        for (int rc : rcs)
            t.push_back({rc, *m++});
    };
    // Code 1 maps to 1301 and 23 to 1323. Code 19 is left out here and appears among the unnamed
    // codes at the end.
    for (int rc = 1; rc <= 23; ++rc)
        if (rc != 19)
            t.push_back({rc, 1300 + rc});
    add({24, 25, 26, 27, 29, 30, 32, 38}, {1238, 1237, 1326, 1353, 1329, 1362, 1248, 1330});
    // The same offset holds from 51, message 1351, to 63, message 1363, with 60 as the gap.
    for (int rc = 51; rc <= 63; ++rc)
        if (rc != 60)
            t.push_back({rc, 1300 + rc});
    add({64, 65, 66, 67, 69, 70}, {1365, 1364, 1366, 1368, 1369, 1367});
    add({101, 102, 104, 105, 106, 107, 108, 110}, {1074, 1030, 14005, 14006, 14007, 14011, 14012, 14013});
    // Two codes may share a message: 111 and 117 both lead to 14009.
    add({111, 112, 113, 114, 115, 116, 117}, {14009, 14008, 1234, 14034, 14015, 14016, 14009});
    add({118, 119, 120, 122, 124, 125}, {14017, 14018, 14019, 14020, 14000, 1221});
    // Code 126 gives 14029 and 130 gives 14033.
    for (int rc = 126; rc <= 130; ++rc)
        t.push_back({rc, 14029 + rc - 126});
    add({131, 132, 133, 136, 137, 138}, {1028, 1220, 14001, 1026, 1025, 1501});
    add({152, 153, 154, 155, 156, 158}, {11116, 11117, 1225, 11118, 1000, 14004});
    add({160, 161, 162, 163, 164, 165, 166, 167}, {1500, 1502, 14021, 14022, 14023, 14024, 14025, 14028});
    add({171, 173, 174, 178, 179}, {14010, 1116, 1023, 1265, 1266});
    add({184, 185, 186, 187, 188, 189, 190, 191, 192}, {1105, 1115, 1104, 1103, 1096, 1128, 1129, 1267, 1268});
    add({210, 211, 255, 264, 265, 266, 267, 268, 269}, {1410, 1411, 1412, 1056, 14036, 1058, 1448, 1449, 1150});
    add({292, 294, 295, 297, 298, 500, 600, 601}, {1504, 1505, 1506, 1508, 1509, 1029, 14003, 14002});
    add({816, 821, 828, 924, 935}, {1807, 1269, 1260, 1904, 14042});
    add({-50, -51, -52, -53, -54, -55}, {1017, 1031, 1032, 1033, 1034, 1024});
    add({-151, -152, -153, -155, -158, -159, -160, -161, -190}, {1010, 1011, 1012, 1014, 1018, 1019, 1020, 1021, 1865});
    // The codes run downwards while the messages run upwards: -201 gives 1842 and -213 gives 1854.
    for (int rc = -201; rc >= -213; --rc)
        t.push_back({rc, 1842 + (-201 - rc)});
    add({-214, -215, -216, -218, -219}, {1857, 1856, 1858, 1859, 1860});
    add({-220, -221, -222, -226, -227, -254}, {1296, 1297, 1298, 1861, 1299, 1092});
    // Here -300 gives 1400 and -304 gives 1404.
    for (int rc = -300; rc >= -304; --rc)
        t.push_back({rc, 1400 + (-300 - rc)});
    add({-305, -306, -307, -401, -402}, {1048, 1047, 1049, 1452, 1453});
    add({-406, -407, -408, -409, -410, -411, -412, -413, -414},
        {1450, 1464, 1460, 1461, 1462, 1463, 1456, 1459, 1451});
    add({-415, -416, -417, -418, -419, -420, -421, -422}, {1458, 1457, 1465, 1467, 1468, 1470, 1471, 1466});
    add({-450, -451, -452}, {1473, 1474, 1475});
    // Codes the table does not name.
    for (int rc : {19, 28, 60, 103, 300, -1, -49, -56, -200, -1000, 999999})
        t.push_back({rc, BVC_MSG_UNKNOWN_RC});
    return t;
}

TEST_F(ReturnCodes, EachCodeShowsAndLogsItsMessage)
{
    for (const auto& [rc, msg] : expectedTable()) {
        // The log keeps the messages of the earlier codes, so its old length is needed to cut them
        // off below.
        std::string logBefore = errorLog();
        ConsoleRun run = withConsole("", [&] { ProcessError2(rc, nullptr, "/fs/obj", "", "", 0, "test", 1); });
        // The comparison is with a list of exactly one number, so a missing message and an
        // additional one both fail. For code 104 the message is 14005 and the number shown is
        // 4005.
        EXPECT_EQ(shownMessages(run.out), std::vector<int>{shownAs(msg)}) << "rc " << rc << ": " << run.out;
        EXPECT_EQ(run.err, "") << "rc " << rc;
        EXPECT_EQ(shownMessages(errorLog().substr(logBefore.size())), std::vector<int>{shownAs(msg)})
            << "rc " << rc << " not in the error log";
    }
}

TEST_F(ReturnCodes, SomeCodesReportNothing)
{
    // Zero is success; the other three are nonzero codes that stay silent as well. Inserts are
    // supplied so that silence cannot be due to missing text.
    for (int rc : {0, 121, 144, 159}) {
        std::string logBefore = errorLog();
        ConsoleRun run = withConsole("", [&] { ProcessError2(rc, nullptr, "obj", "a", "b", 1, "test", 2); });
        EXPECT_EQ(run.out + run.err, "") << "rc " << rc;
        EXPECT_EQ(errorLog(), logBefore) << "rc " << rc;
    }
}

TEST_F(ReturnCodes, GatewayAndServerCodesGoToStandardErrorOnly)
{
    // These codes differ from the table in two ways: the message leaves standard output empty, and
    // the error log does not grow.
    const std::pair<int, int> cases[] = {{-150, 1009}, {168, 1503}};
    for (const auto& [rc, msg] : cases) {
        std::string logBefore = errorLog();
        ConsoleRun run = withConsole("", [&] { ProcessError2(rc, nullptr, "obj", nullptr, nullptr, 0, "test", 3); });
        EXPECT_EQ(run.out, "") << "rc " << rc;
        EXPECT_EQ(shownMessages(run.err), std::vector<int>{shownAs(msg)}) << "rc " << rc;
        EXPECT_EQ(errorLog(), logBefore) << "rc " << rc;
    }
}

TEST_F(ReturnCodes, InsertsOfTheMessages)
{
    struct Case {
        int rc;
        const char* name;
        const char* insert2;
        const char* insert3;
        // Built through the catalog with the expected inserts, so a wrong insert or a wrong order
        // shows up while the wording stays open.
        std::string want;
    };
    // Null inserts appear as empty text, as the -1 case shows. Message 14000 for code 124 takes
    // the name alone, so the other two strings passed must not matter.
    const Case cases[] = {
        // unknown codes and 115 carry the code as the last insert
        {300, "objA", "two", "three", nlmessage(14014, "objA", "two", "three", 300)},
        {-1, "objB", nullptr, nullptr, nlmessage(14014, "objB", "", "", -1)},
        {115, "objC", "x", "y", nlmessage(14015, "objC", "x", "y", 115)},
        // excluded: the root alone shows an empty name, any other name itself
        {185, "/", nullptr, nullptr, nlmessage(1115, "")},
        {185, "/home", nullptr, nullptr, nlmessage(1115, "/home")},
        {124, "fsX", "never", "shown", nlmessage(14000, "fsX")},
    };
    for (const Case& c : cases) {
        ConsoleRun run = withConsole("", [&] { ProcessError2(c.rc, nullptr, c.name, c.insert2, c.insert3, 0, "t", 4); });
        EXPECT_TRUE(has(run.out, c.want)) << "rc " << c.rc << ": " << run.out << " wanted " << c.want;
    }
}

TEST_F(ReturnCodes, LongObjectNameIsCutNotOverrun)
{
    // The name is expected to be longer than BVC_OBJNAME_CAPACITY. The quotes on both sides of the
    // expected text prove that exactly that many characters are kept, neither fewer nor more.
    std::string name(3000, 'n');
    ConsoleRun run = withConsole("", [&] { ProcessError2(104, nullptr, name.c_str(), nullptr, nullptr, 0, "t", 5); });
    EXPECT_TRUE(has(run.out, "'" + std::string(BVC_OBJNAME_CAPACITY, 'n') + "'")) << run.out.size();
}

TEST_F(ReturnCodes, OptionErrorsAreFramedOnStandardError)
{
    struct Case {
        int rc;
        std::vector<int> msgs;
    };
    // An error in an option gives 1036, which locates it, and for some codes a second message with
    // the reason, such as 1038 for 400. Codes 406, 409 and 420 give a single message of their own.
    const Case cases[] = {
        {400, {1036, 1038}}, {406, {1035}}, {412, {1036, 1040}}, {177, {1036}},
        {409, {1217}},       {420, {1838}}, {148, {1036, 1041}},
    };
    // The frame text carries no identifier that shownMessages would pick up, so it does not appear
    // in the expected lists.
    std::string frame = nlmessage(11315);
    for (const Case& c : cases) {
        ConsoleRun run = withConsole("", [&] { ReportOptionError(c.rc, 7, "BADOPT", "BADOPT yes", "client.opt"); });
        EXPECT_EQ(run.out, "") << "rc " << c.rc;
        EXPECT_EQ(shownMessages(run.err), c.msgs) << "rc " << c.rc << ": " << run.err;
        // Without room for two frames, the checks of the beginning and the end could both match
        // the same single frame.
        ASSERT_GE(run.err.size(), 2 * frame.size());
        EXPECT_EQ(run.err.substr(0, frame.size()), frame) << "rc " << c.rc;
        EXPECT_EQ(run.err.substr(run.err.size() - frame.size()), frame) << "rc " << c.rc;
    }
    ConsoleRun bad = withConsole("", [] { ReportOptionError(400, 7, "BADOPT", "BADOPT yes", "client.opt"); });
    // The order of the inserts differs from the order of the arguments: the message takes option,
    // file, line number and text.
    EXPECT_TRUE(has(bad.err, nlmessage(1036, "BADOPT", "client.opt", 7, "BADOPT yes"))) << bad.err;
    // An option file that cannot be named by a line has no option and no text; null pointers are
    // accepted for both and the file name still appears.
    ConsoleRun open = withConsole("", [] { ReportOptionError(406, 0, nullptr, nullptr, "my.opt"); });
    EXPECT_TRUE(has(open.err, "my.opt")) << open.err;
}

} // namespace
