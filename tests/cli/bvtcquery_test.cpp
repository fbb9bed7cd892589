// QUERY of bvtc run as a process against the stand-in (a real sign-on each
// time): the rows of backup versions and archive copies, sizes of objects
// stored through the programming interface, the date limits, the refusals,
// the scroll prompt in the loop, the paged display on a pseudo-terminal of
// a known width, the management classes, the restartable restores, the
// schedules and the local listings.
// test-label: server
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "cli/bvcmisc.h"
#include "filesys/fioattr.h"
#include "protocol/attrnet.h"
#include "runtime/nls.h"
#include "runtime/nlsglobal.h"
#include "testserver/svsched.h"
#include "tests/cli/clitestkit.h"
#include "tests/cli/ptykit.h"
#include "tests/cli/restkit.h"
#include "tests/support/testcore.h"

namespace {

using clitest::characters;
using clitest::lines;
using restkit::BvtcRun;
using restkit::count;
using restkit::has;
using restkit::shown;

constexpr u32 FS = 7;
constexpr const char* FSNAME = "/fs7";

// The wire attribute record of a file of size bytes; api: stored through
// the programming interface (source byte 2).
std::vector<u8> attrRecord(u64 size, bool api)
{
    attrib a{};
    a.format = ATTRIB_FORMAT_THIS_PLATFORM;
    a.fsKind = api ? NA_FS_KIND_API : 0;
    a.source = api ? 2 : ATTRIB_SOURCE_LOCAL;
    a.size = size;
    a.type = ATTRIB_TYPE_FILE | ATTRIB_TYPE_ORDINARY;
    a.version = ATTRIB_PLATFORM_VERSION;
    a.mode = 0100644;
    std::vector<u8> rec(NETATTRIB_LEN);
    AttribToNet(rec.data(), &a);
    AttribDepToNetDep(rec.data() + NETATTRIB_HEAD_LEN, &a);
    return rec;
}

standin::SvDate date(u16 year, u8 month, u8 day)
{
    return {(u8)(year >> 8), (u8)year, month, day, 12, 0, 0};
}

// The one line that holds part; empty when none or several do.
std::string lineWith(const std::string& text, const std::string& part)
{
    std::string found;
    int n = 0;
    for (const std::string& l : lines(text))
        if (has(l, part)) {
            found = l;
            ++n;
        }
    return n == 1 ? found : std::string();
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class BvtcQuery : public restkit::BvtcFixture {
protected:
    std::string node() const { return config_.nodes.at(0).name; }

    // One version in file space 7, named "/fs7" + hl + ll.
    void put(u64 id, bool archive, const std::string& hl, const std::string& ll, u64 size, bool api = false,
             bool active = true, standin::SvDate ins = date(2024, 3, 1), standin::SvDate expires = {},
             const std::string& description = "")
    {
        standin::SvStoredObject o;
        o.id = id;
        o.repository = archive ? 10 : 11;
        o.node = node();
        o.owner = "";
        o.fsID = FS;
        o.hl = hl;
        o.ll = ll;
        o.active = active;
        o.insDate = ins;
        // Archive copies: the expiration date; inactive backups: when they stopped being active.
        o.deactivated = expires;
        o.attrRecord = attrRecord(size, api);
        o.description = description;
        store().addObject(o);
    }
    // A restartable restore of the node for the source name.
    void restartable(const std::string& source)
    {
        standin::SvRestartable rr;
        rr.node = node();
        rr.owner = "root";
        rr.fsID = FS;
        rr.hlPattern = source + "/";
        rr.llPattern = "*";
        rr.restoreDate = date(2024, 3, 1);
        RestartOptionsBlock block{};
        ASSERT_EQ(RestartOptionsBlockBuild(&block, 0, 0, 1, (source + "/*").c_str(), nullptr, 0), 0);
        rr.block.assign(block.bytes, block.bytes + block.length);
        store().addRestartable(rr);
    }
    void fileSpace()
    {
        // A file space of the node first, so every object below lands in it.
        standin::SvFileSpace fs;
        fs.fsID = FS;
        fs.name = FSNAME;
        standin::fsScript(*srv_).addFileSpace(node(), fs);
    }
};

// ---- Rows ----

TEST_F(BvtcQuery, EveryRowFormatAndTheScaledSizesOfProgrammingInterfaceObjects)
{
    fileSpace();
    struct Row {
        const char* name;
        u64 size;
        bool api;
        bool active;
        const char* size17; // the 17 characters of the size column
    } rows[] = {
        {"/plain", 1234567, false, true, "        1,234,567"},
        {"/old", 42, false, false, "               42"},
        {"/small", 99614720, true, true, "API  99,614,720 B"},
        {"/kilo", 1500000000, true, true, "API   1,500,000 K"},
        {"/mega", (1ull << 40) + 1, true, true, "API   1,099,511 M"},
        {"/giga", (1ull << 46) + 1, true, true, "API      70,368 G"},
        {"/tera", (1ull << 56) + 1, true, true, "API      72,057 T"},
        {"/unknown32", 4294967295ull, true, true, "API     UNKNOWN  "},
        {"/unknown64", ~0ull, true, true, "API     UNKNOWN  "},
    };
    u64 id = 1;
    for (const Row& r : rows) {
        put(id, false, "/dir", r.name, r.size, r.api, r.active);
        put(id + 100, true, "/dir", r.name, r.size, r.api, true, date(2024, 3, 1), date(2030, 6, 1), "kept");
        ++id;
    }
    put(200, true, "/dir", "/forever", 5, false, true, date(2024, 3, 1), {0xFF, 0xFF, 0, 0, 0, 0, 0}, "always");

    BvtcRun backup = bvtc({"query", "backup", std::string(FSNAME) + "/dir/*", "-inactive"});
    ASSERT_EQ(backup.status, 0) << shown(backup);
    EXPECT_TRUE(has(backup.out, "Backup Date - Time")) << shown(backup);
    BvtcRun archive = bvtc({"query", "archive", std::string(FSNAME) + "/dir/*"});
    ASSERT_EQ(archive.status, 0) << shown(archive);
    EXPECT_TRUE(has(archive.out, "Archive Date - Time")) << shown(archive);

    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string full = std::string(FSNAME) + "/dir" + r.name;
        std::string b = lineWith(backup.out, full);
        ASSERT_FALSE(b.empty()) << shown(backup);
        EXPECT_EQ(b.substr(0, 19), std::string(r.size17) + "  ") << b;
        EXPECT_TRUE(endsWith(b, std::string(r.active ? "  A  " : "  I  ") + full)) << b;
        std::string a = lineWith(archive.out, full + " ");
        ASSERT_FALSE(a.empty()) << shown(archive);
        EXPECT_EQ(a.substr(0, 19), std::string(r.size17) + "  ") << a;
        EXPECT_TRUE(endsWith(a, " kept")) << a;
        EXPECT_FALSE(has(a, "(none)")) << a;
    }
    // A copy that never expires shows the never-expires text in place of a date.
    EXPECT_TRUE(endsWith(lineWith(archive.out, "/dir/forever"), "/fs7/dir/forever (none) always")) << archive.out;

    // Without -inactive only the active versions.
    BvtcRun active = bvtc({"query", "backup", std::string(FSNAME) + "/dir/*"});
    ASSERT_EQ(active.status, 0) << shown(active);
    EXPECT_TRUE(has(active.out, "/fs7/dir/plain")) << shown(active);
    EXPECT_FALSE(has(active.out, "/fs7/dir/old")) << shown(active);
}

// ---- Date limits and refusals ----

TEST_F(BvtcQuery, BackupsAreFilteredByDateHereArchivesByTheServer)
{
    fileSpace();
    const standin::SvDate dates[] = {date(2024, 1, 10), date(2024, 3, 1), date(2024, 5, 20)};
    const char* names[] = {"/jan", "/mar", "/may"};
    for (u64 i = 0; i < 3; ++i) {
        put(i + 1, false, "/d", names[i], 10, false, true, dates[i]);
        put(i + 11, true, "/d", names[i], 10, false, true, dates[i], date(2030, 1, 1), "x");
    }
    const std::vector<std::string> limits = {"-fromdate=02/01/2024", "-todate=04/01/2024"};
    for (const char* kind : {"backup", "archive"}) {
        SCOPED_TRACE(kind);
        std::vector<std::string> args = {"query", kind, std::string(FSNAME) + "/d/*"};
        args.insert(args.end(), limits.begin(), limits.end());
        srv_->log().clear();
        BvtcRun r = bvtc(args);
        ASSERT_EQ(r.status, 0) << shown(r);
        EXPECT_FALSE(has(r.out, "/fs7/d/jan")) << shown(r);
        EXPECT_TRUE(has(r.out, "/fs7/d/mar")) << shown(r);
        EXPECT_FALSE(has(r.out, "/fs7/d/may")) << shown(r);
        // Backups: the server answers all three and the client leaves two
        // out; archives: the range travels in the query and the server
        // answers one.
        std::string answered;
        for (const standin::VerbLogEntry& e : srv_->log().entries())
            if (e.dir == standin::LogDir::Note && has(e.summary, "Qry node "))
                answered = e.summary;
        EXPECT_TRUE(endsWith(answered, std::string(kind) == "backup" ? ": 3" : ": 1")) << answered;
    }
}

TEST_F(BvtcQuery, RefusalsAndNothingFound)
{
    fileSpace();
    put(1, false, "/d", "/a", 10);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {"no operand", {"query", "backup"}, "GRZ1079E"},
        {"no operand, archive", {"query", "archive"}, "GRZ1079E"},
        {"nothing matches", {"query", "backup", std::string(FSNAME) + "/d/zz*"}, "GRZ1092E"},
        {"no archive", {"query", "archive", std::string(FSNAME) + "/d/*"}, "GRZ1092E"},
        {"unknown file space", {"query", "backup", "{/nofs}/x"}, "GRZ1084E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BvtcRun r = bvtc(c.args);
        EXPECT_TRUE(has(r.err, c.err)) << shown(r);
        EXPECT_FALSE(has(r.out, "/fs7/d/a")) << shown(r);
    }
    // Nothing found is no failure; a refused operand is.
    EXPECT_EQ(bvtc({"query", "backup", std::string(FSNAME) + "/d/zz*"}).status, 0);
    EXPECT_NE(bvtc({"query", "backup"}).status, 0);
}

class BvtcQueryNoPit : public BvtcQuery {
protected:
    void configure(standin::StandInConfig& c) override { c.funcMap[6 / 8] &= (u8) ~(0x80 >> (6 % 8)); }
};

TEST_F(BvtcQueryNoPit, PointInTimeWithoutTheServerFunctionIsRefused)
{
    fileSpace();
    put(1, false, "/d", "/a", 10);
    srv_->log().clear();
    BvtcRun r = bvtc({"query", "backup", std::string(FSNAME) + "/d/*", "-pitdate=04/01/2024"});
    EXPECT_NE(r.status, 0) << shown(r);
    EXPECT_TRUE(has(r.err, "GRZ1093E")) << shown(r);
    EXPECT_FALSE(sentVerb("BackQry")) << "nothing is asked";
    BvtcRun plain = bvtc({"query", "backup", std::string(FSNAME) + "/d/*"});
    EXPECT_EQ(plain.status, 0) << shown(plain);
    EXPECT_TRUE(has(plain.out, "/fs7/d/a")) << shown(plain);
}

// ---- The scroll prompt ----

TEST_F(BvtcQuery, TheScrollPromptStopsAListingAndTheLoopGoesOn)
{
    fileSpace();
    for (u64 i = 1; i <= 12; ++i)
        put(i, false, "/d", "/f" + std::to_string(100 + i), 10);
    restkit::writeAll(path("client/bvt.opt"),
                      "PASSWORD " + config_.nodes.at(0).password + "\nSCROLLPROMPT YES\nSCROLLLINES 5\n", 0600);
    const std::string q = "query backup " + std::string(FSNAME) + "/d/*\n";
    // The first listing goes on without further prompts after 'c'; the
    // second stops at its first prompt; the third command still works.
    BvtcRun r = bvtc({"loop"}, q + "c\n" + q + "q\n" + "query backup " + FSNAME + "/d/f112\nquit\n");
    ASSERT_EQ(r.status, 0) << shown(r);
    EXPECT_EQ(count(r.out, "Press Enter to go on"), 2u) << shown(r);
    EXPECT_EQ(count(r.out, "No further prompts for this command."), 1u) << shown(r);
    EXPECT_EQ(count(r.out, "/fs7/d/f101"), 2u) << shown(r);
    EXPECT_EQ(count(r.out, "/fs7/d/f112"), 2u) << "whole first listing, then the last command" << shown(r);
    EXPECT_EQ(count(r.out, "/fs7/d/f106"), 1u) << "the stopped listing shows only its first page" << shown(r);
    EXPECT_EQ(count(r.out, "The listing was stopped; the rest of the server's reply is being read."), 1u) << shown(r);
    const size_t ended = r.out.find("The listing has ended; the next command can be given.");
    ASSERT_NE(ended, std::string::npos) << shown(r);
    EXPECT_LT(ended, r.out.rfind("/fs7/d/f112")) << shown(r);
}

TEST_F(BvtcQuery, NoMorePromptsHoldsForTheWholeRestartableListing)
{
    for (int i = 0; i < 4; ++i)
        restartable("/fs7/d" + std::to_string(i));
    restkit::writeAll(path("client/bvt.opt"),
                      "PASSWORD " + config_.nodes.at(0).password + "\nSCROLLPROMPT YES\nSCROLLLINES 5\n", 0600);
    BvtcRun r = bvtc({"query", "restore"}, "c\n");
    EXPECT_EQ(r.status, 0) << shown(r);
    EXPECT_EQ(count(r.out, "Press Enter to go on"), 1u) << shown(r);
    EXPECT_EQ(count(r.out, "Owner:"), 4u) << shown(r);
    EXPECT_TRUE(has(r.out, "  4.")) << shown(r);
}

// ---- The paged display on a terminal ----

TEST_F(BvtcQuery, RowsAreSplitAtTheTerminalWidthInWholeCharacters)
{
    fileSpace();
    // The fixed part of a backup row (size, date, time, class, state) is 57
    // characters, "/fs7/w/" 7 more; the name fills the rest. The listing
    // comes in the byte order of the names.
    const size_t FIXED = 57 + 7;
    std::string twoByte;
    for (size_t i = 0; i < 160 - FIXED; ++i)
        twoByte += "\xc3\xa9";
    struct Case {
        const char* name;
        std::string ll;           // behind "/fs7/w/"
        std::vector<long> pieces; // characters per line shown
    } cases[] = {
        {"percent signs", "%s%d%%%n", {(long)FIXED + 8}},
        {"160 characters", std::string(160 - FIXED, 'a'), {79, 79, 2}},
        {"158 characters", std::string(158 - FIXED, 'b'), {79, 79, 0}},
        {"two-byte characters, 160 of them", twoByte, {79, 79, 2}},
    };
    u64 id = 1;
    for (const Case& c : cases)
        put(id++, false, "/w", "/" + c.ll, 1);
    ptytest::PtySetup setup;
    setup.rows = 200; // no page fills
    setup.cols = 80;  // the width is one less
    setup.env = {{"LC_ALL", "C.UTF-8"}};
    ptytest::PtyRun run = ptytest::runOnPty(setup, "", [&]() -> int {
        execBvtc({"query", "backup", std::string(FSNAME) + "/w/*"});
    });
    ASSERT_EQ(run.result, 0) << run.screen;
    std::vector<std::string> screen = ptytest::screenLines(run.screen);
    // Where each row begins: its size column.
    std::vector<size_t> starts;
    for (size_t i = 0; i < screen.size(); ++i)
        if (screen[i].rfind(std::string(16, ' ') + "1  ", 0) == 0)
            starts.push_back(i);
    ASSERT_EQ(starts.size(), 4u) << run.screen;
    struct Locale {
        Locale() { std::setlocale(LC_CTYPE, "C.UTF-8"); }
        ~Locale() { std::setlocale(LC_CTYPE, "C"); }
    } utf8;
    std::mbstate_t st{};
    ASSERT_EQ(std::mbrlen("\xc3\xa9", 2, &st), 2u) << "no UTF-8 locale here";
    for (size_t r = 0; r < 4; ++r) {
        const Case& c = cases[r];
        SCOPED_TRACE(c.name);
        ASSERT_LE(starts[r] + c.pieces.size(), screen.size());
        std::string joined;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const std::string& l = screen[starts[r] + i];
            EXPECT_EQ(characters(l), c.pieces[i]) << "line " << i << ": " << l;
            joined += l;
        }
        EXPECT_TRUE(endsWith(joined, "  A  /fs7/w/" + c.ll)) << joined;
    }
}

class PagedDisplayKit : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(core_.start("bvtcquery_display")); }
    void TearDown() override { core_.stop(); }
    TestCore core_;
};

TEST_F(PagedDisplayKit, ARowOfThreeThousandCharactersIsShownWhole)
{
    // Output to a file: pieces of 800 characters.
    std::string row;
    for (int i = 0; i < 3000; ++i)
        row += (char)('a' + i % 26);
    row[1500] = '%';
    i32 count = 0;
    int rc = -1;
    ConsoleRun run = clitest::withConsole("", [&] { rc = BvcDisplayResp(row.c_str(), 0, &count); });
    EXPECT_EQ(rc, 0);
    std::vector<std::string> shownLines = lines(run.out);
    ASSERT_EQ(shownLines.size(), 4u);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(shownLines[3].size(), 600u);
    EXPECT_EQ(shownLines[0] + shownLines[1] + shownLines[2] + shownLines[3], row);
}

// ---- Management classes ----

class BvtcQueryClasses : public BvtcQuery {
protected:
    void configure(standin::StandInConfig& c) override
    {
        standin::SvPolicySet& ps = c.policySets.at(0);
        standin::SvMgmtClass unlimited = ps.classes.at(0);
        unlimited.name = "UNLIMITED";
        unlimited.id = 0;
        unlimited.description = "keeps everything";
        unlimited.hasBackup = unlimited.hasArchive = true;
        unlimited.backup.name = unlimited.archive.name = "UNLIMITED";
        unlimited.backup.id = unlimited.archive.id = 0;
        unlimited.backup.v4030 = 3;
        unlimited.backup.backupValues = {10000, 10000, 10000, 10000};
        unlimited.archive.v4080 = 10000;
        unlimited.backup.destination = "BPOOL";
        unlimited.archive.destination = "APOOL";
        standin::SvMgmtClass archiveOnly = unlimited;
        archiveOnly.name = "ARCHONLY";
        archiveOnly.description = "archive only";
        archiveOnly.hasBackup = false;
        archiveOnly.archive.v4080 = 365;
        archiveOnly.archive.serialization = 2;
        archiveOnly.archive.mode = 2;
        standin::SvMgmtClass backupOnly = unlimited;
        backupOnly.name = "BACKONLY";
        backupOnly.description = "backup only";
        backupOnly.hasArchive = false;
        backupOnly.backup.backupValues = {2, 1, 30, 60};
        ps.classes.push_back(unlimited);
        ps.classes.push_back(archiveOnly);
        ps.classes.push_back(backupOnly);
    }
    // The lines from the class's name line to the next class.
    static std::string section(const std::string& out, const std::string& name)
    {
        size_t at = out.find("Management class name : " + name + "\n");
        if (at == std::string::npos)
            return "";
        size_t end = out.find("Management class name : ", at + 1);
        return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
};

TEST_F(BvtcQueryClasses, DetailShowsTheCopyGroupsTheNoLimitTextAndMissingGroups)
{
    BvtcRun brief = bvtc({"query", "mgmtclass"});
    ASSERT_EQ(brief.status, 0) << shown(brief);
    EXPECT_TRUE(has(brief.out, "Policy domain name")) << shown(brief);
    EXPECT_TRUE(has(brief.out, "Description           : keeps everything")) << shown(brief);
    EXPECT_FALSE(has(brief.out, "Copy group name")) << "the groups only with -detail\n" << shown(brief);

    BvtcRun r = bvtc({"query", "mgmtclass", "-detail"});
    ASSERT_EQ(r.status, 0) << shown(r);
    std::string unlimited = section(r.out, "UNLIMITED"), archOnly = section(r.out, "ARCHONLY"),
                backOnly = section(r.out, "BACKONLY");
    ASSERT_FALSE(unlimited.empty()) << shown(r);
    ASSERT_FALSE(archOnly.empty()) << shown(r);
    ASSERT_FALSE(backOnly.empty()) << shown(r);
    // Four backup limits and the archive retention, each at 10000.
    EXPECT_EQ(count(unlimited, ": No limit\n"), 5u) << unlimited;
    EXPECT_TRUE(has(unlimited, "Copy frequency               : 3 day(s)")) << unlimited;
    EXPECT_TRUE(has(unlimited, "Copy destination             : BPOOL")) << unlimited;
    EXPECT_TRUE(has(unlimited, "Copy destination             : APOOL")) << unlimited;

    EXPECT_FALSE(has(archOnly, "Copy type                    : Backup")) << archOnly;
    EXPECT_EQ(count(archOnly, "Copy group name"), 1u) << archOnly;
    EXPECT_TRUE(has(archOnly, "Days an archive copy is kept : 365")) << archOnly;
    EXPECT_TRUE(has(archOnly, "Copy serialization           : Shared static")) << archOnly;
    EXPECT_TRUE(has(archOnly, "Copy mode                    : Absolute")) << archOnly;

    EXPECT_FALSE(has(backOnly, "Copy type                    : Archive")) << backOnly;
    EXPECT_EQ(count(backOnly, "Copy group name"), 1u) << backOnly;
    EXPECT_TRUE(has(backOnly, "Versions while the file exists: 2\n")) << backOnly;
    EXPECT_TRUE(has(backOnly, "Days the only version is kept: 60\n")) << backOnly;
    EXPECT_FALSE(has(backOnly, "No limit")) << backOnly;
}

// ---- Restartable restores and schedules ----

TEST_F(BvtcQuery, RestartableRestoresAreListedOrNoneIsSaid)
{
    BvtcRun none = bvtc({"query", "restore"});
    EXPECT_EQ(none.status, 121) << shown(none);
    EXPECT_TRUE(has(none.out, "The server holds no restartable restore for this node.")) << shown(none);
    EXPECT_FALSE(has(none.out, "Owner:")) << shown(none);

    restartable("/fs7/d");
    BvtcRun one = bvtc({"query", "restore"});
    EXPECT_EQ(one.status, 0) << shown(one);
    EXPECT_TRUE(has(one.out, "Restartable restores:")) << shown(one);
    EXPECT_TRUE(has(one.out, "  1.")) << shown(one);
    EXPECT_TRUE(has(one.out, "Owner:       root")) << shown(one);
    EXPECT_TRUE(has(one.out, "Source:      /fs7/d/*")) << shown(one);
}

TEST_F(BvtcQuery, SchedulesOfTheNodeAreListed)
{
    standin::SvSchedule s;
    s.name = "NIGHTLY";
    s.description = "every night";
    s.action = 1;
    s.duration = 1;
    s.durationUnit = 1;
    s.period = 1;
    s.periodUnit = 2;
    s.nextStart = date(2030, 1, 1);
    standin::schedScript(*srv_).setSchedules(node(), {s});
    BvtcRun r = bvtc({"query", "schedule"});
    EXPECT_EQ(r.status, 0) << shown(r);
    EXPECT_TRUE(has(r.out, "NIGHTLY")) << shown(r);
    EXPECT_TRUE(has(r.out, "every night")) << shown(r);
}

// ---- Local listings, each after a sign-on ----

TEST_F(BvtcQuery, LocalListingsSignOnFirstAndShowNoPassword)
{
    const std::string password = config_.nodes.at(0).password;
    writeSysFile("  EXCLUDE /tmp/.../*.o\n");
    const std::string plain = "PASSWORD " + password + "\n";
    // With a trace file the option dumps go there, and the trace status
    // lists the classes.
    const std::string traced = plain + "TRACEFILE " + path("trace.out") + "\nTRACEFLAGS GENERAL\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool trace;
        std::string shows;
    } cases[] = {
        {"session", {"query", "session"}, false, "STANDIN"},
        {"options", {"query", "options"}, false, "servername STANDIN"},
        {"options into the trace", {"query", "options"}, true, "servername STANDIN"},
        {"inclexcl", {"query", "inclexcl"}, false, "/tmp/.../*.o"},
        {"tracestatus", {"query", "tracestatus"}, true, "GENERAL"},
        {"tsa", {"query", "tsa"}, false, "No TSA information"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restkit::writeAll(path("client/bvt.opt"), c.trace ? traced : plain, 0600);
        unlink(path("trace.out").c_str());
        srv_->log().clear();
        BvtcRun r = bvtc(c.args);
        std::string trace = restkit::readAll(path("trace.out"));
        EXPECT_EQ(r.status, 0) << shown(r);
        EXPECT_TRUE(has(r.out + trace, c.shows)) << shown(r) << trace;
        EXPECT_FALSE(has(r.out + r.err + trace, password)) << shown(r);
        EXPECT_TRUE(sentVerb("SignOn") || sentVerb("SignOnEnhanced")) << "signed on first";
    }
}

// ---- The hidden credits ----

TEST_F(BvtcQuery, TheCreditsArePrintedOnceWithoutATerminalAndEndOnAKeyOnOne)
{
    // Standard input a pipe whose writer stays open: a program waiting for
    // a key would never end.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string out = path("credits.out");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        setpgid(0, 0);
        execBvtc({"query", "developers"});
    }
    close(fds[0]);
    int status = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "QUERY DEVELOPERS waited with standard input a pipe";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fds[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text = restkit::readAll(out);
    EXPECT_EQ(count(text, "The backup-archive client"), 1u) << text;

    // On a terminal in the foreground it scrolls until a key other than
    // '+' or '-' comes.
    ptytest::PtyRun run = ptytest::runOnPty(ptytest::PtySetup{}, "+-x", [&]() -> int {
        execBvtc({"query", "developers"});
    });
    EXPECT_EQ(run.result, 0) << run.screen;
    EXPECT_TRUE(has(run.screen, "The backup-archive client")) << run.screen;
}

} // namespace
