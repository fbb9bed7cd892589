// The help-file compiler and the help file's reader: the compiled texts read
// back equal the source, builds are byte-identical, a hand-made file pins
// the layout (a type-3 record before a type-1 one), the compiler's
// refusals, damaged files refused with 1111 or 1097 without a read outside
// the tables or the file, and a topic for every word of the command grammar.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/bvchelp.h"
#include "cli/clcparse.h"
#include "cli/grzhelp.h"
#include "cli/hlpgen.h"
#include "runtime/bvtmem.h"
#include "runtime/optobj.h"
#include "tests/cli/clitestkit.h"
#include "tests/support/testcore.h"

using clitest::has;
using clitest::withConsole;

namespace {

// Both paths are fixed when the tests are built: the help source in the source tree and the
// compiled file in the test installation.
const std::string kSource = std::string(BVT_SOURCE_DIR) + "/cli/help/en_US.txt";
const std::string kBuilt = std::string(BVT_TEST_INSTALL_DIR) + "/en_US/bvtc.hlp";

std::string readFile(const std::string& path)
{
    // Binary mode keeps every byte, which the byte-for-byte comparisons need. A file that cannot
    // be opened reads as an empty string, so callers check for content first.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

// A topic as the source gives it, to be held against what the reader returns.
struct SourceTopic {
    std::string title;
    std::vector<std::string> lines;
};

// The source read plainly, as a person reads it: comments out, a topic per
// mark, trailing empty lines dropped.
std::vector<SourceTopic> readTopics(const std::string& text)
{
    // Deliberately separate from the compiler's own parsing, so that the compiled file is checked
    // against a second reading of the source. Lines before the first topic are skipped here,
    // whereas the compiler refuses them.
    std::vector<SourceTopic> topics;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("#", 0) == 0)
            continue;
        if (line.rfind("@topic ", 0) == 0)
            topics.push_back({line.substr(7), {}});
        else if (!topics.empty())
            topics.back().lines.push_back(line);
    }
    for (SourceTopic& t : topics)
        while (!t.lines.empty() && t.lines.back().empty())
            t.lines.pop_back();
    return topics;
}

std::string trimmed(std::string s)
{
    // Titles and lines are padded with blanks in the file, so blanks at the end of a source line
    // cannot be told from padding. Comparisons therefore trim both sides.
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// A help file loaded into the reader for the life of the object.
class Loaded {
public:
    // The reader's functions take no handle and work on whatever was loaded last, so only one of
    // these objects should exist at a time.
    explicit Loaded(const std::string& bytes)
    {
        file_ = std::tmpfile();
        std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::fflush(file_);
        ok_ = retrieve_toc(file_) == 1;
    }
    ~Loaded()
    {
        // The reader is unloaded while the file it was given is still open; only then is the file
        // closed.
        grzHelpUnload();
        std::fclose(file_);
    }
    bool ok() const { return ok_; }
    // The topic of link key tocIndex, line by line with the padding removed.
    bool topic(u32 tocIndex, std::vector<std::string>& lines) const
    {
        u32 n = 0;
        // The text comes back as one block of n lines, each exactly w characters wide, with no
        // newline or terminator between them. Line i starts at i * w, computed as size_t so that a
        // long topic cannot overflow 32 bits. The block belongs to the caller.
        char* text = GetHelpText(tocIndex, &n);
        if (text == nullptr)
            return false;
        const u32 w = grzLineWidth();
        lines.clear();
        for (u32 i = 0; i < n; ++i)
            lines.push_back(trimmed(std::string(text + (size_t)i * w, w)));
        BVT_FREE(text);
        return true;
    }

private:
    FILE* file_ = nullptr;
    bool ok_ = false;
};

std::string compileOrFail(const std::string& source, u16 width = HLP_LINE_WIDTH, u32 recordLines = HLP_RECORD_LINES)
{
    std::string out, error;
    // EXPECT is used because a function that returns a value cannot use ASSERT. After a refusal
    // the test goes on with an empty file.
    EXPECT_TRUE(hlpCompile(source, "test.txt", width, recordLines, out, error)) << error;
    return out;
}

// The reader allocates through the core's tracked allocator.
class HelpFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(core_.start("hlpfile")); }
    void TearDown() override { core_.stop(); }
    TestCore core_;
};

TEST_F(HelpFile, TextsReadBackEqualTheSourceAndLongTopicsAreChained)
{
    std::string source = readFile(kSource);
    std::vector<SourceTopic> topics = readTopics(source);
    // Guards against a source that was not found or not split into topics, in which case the loop
    // below would check nothing.
    ASSERT_GT(topics.size(), 40u);
    Loaded help(compileOrFail(source));
    ASSERT_TRUE(help.ok());
    // Link 0 is not a topic, so there is one link more than topics and topic i is found under link
    // i + 1.
    EXPECT_EQ(grzLinkCount(), topics.size() + 1);
    EXPECT_EQ(grzLineWidth(), HLP_LINE_WIDTH);
    EXPECT_EQ(CountButtons(), topics.size());
    int chained = 0;
    for (u32 i = 0; i < topics.size(); ++i) {
        const HelpLinkRecord* link = grzLinkRecord(i + 1);
        ASSERT_NE(link, nullptr);
        // The link's key is the index of the topic's first TOC record. That record's next field
        // leads to the continuation, and 0 there means that the topic ends.
        const HelpTocRecord* head = grzTocRecord(link->key);
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->type, HLP_TYPE_INDEX);
        EXPECT_EQ(trimmed(head->title), topics[i].title);
        std::vector<std::string> lines;
        ASSERT_TRUE(help.topic(link->key, lines)) << topics[i].title;
        std::vector<std::string> want;
        for (const std::string& l : topics[i].lines)
            want.push_back(trimmed(l));
        EXPECT_EQ(lines, want) << topics[i].title;
        if (head->next != 0)
            ++chained;
    }
    EXPECT_GE(chained, 2) << "the real texts use the continuation chain";
}

TEST_F(HelpFile, BuildsAreByteIdenticalAndTheBuildsFileIsCurrent)
{
    // mkdtemp writes the final name into this array, so it has to be writable and cannot be a
    // string literal pointer.
    char tmpl[] = "/tmp/hlpgenXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    for (const char* name : {"/a.hlp", "/b.hlp"}) {
        // Runs the compiler as a program, twice. The result is then compared with its twin, with
        // the installed file and with hlpCompile called directly, so a difference shows which way
        // of building strays.
        std::string cmd = std::string(BVT_TEST_HLPGEN) + " " + kSource + " " + dir + name;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    std::string a = readFile(dir + "/a.hlp"), b = readFile(dir + "/b.hlp");
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, readFile(kBuilt)) << "the installed help file is the compiled source";
    EXPECT_EQ(a, compileOrFail(readFile(kSource)));
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Big-endian fields and titles, written as the file's layout gives them.
struct Bytes {
    // The functions append to s and return the object, so a record can be written as one chain.
    std::string s;
    // High byte first, whatever the machine's own order: 0x1234 is stored as 0x12, 0x34.
    Bytes& u16(unsigned v)
    {
        s += (char)(v >> 8);
        s += (char)(v & 0xFF);
        return *this;
    }
    Bytes& u32(unsigned v) { return u16(v >> 16).u16(v & 0xFFFF); }
    Bytes& title(std::string t)
    {
        // resize pads a short title with blanks and would cut a long one, so the field always has
        // its full size.
        t.resize(HLP_TITLE_SIZE, ' ');
        s += t;
        return *this;
    }
    // A TOC record.
    Bytes& toc(unsigned type, unsigned next, unsigned offset, unsigned lines, const std::string& t)
    {
        // 2 + 2 + 4 + 4 bytes of numbers and 48 of title make the 60 bytes of a record.
        return u16(type).u16(next).u32(offset).u32(lines).title(t);
    }
};

// Header L=3 T=4 W=4; links for Beta (TOC 1) and Gamma (TOC 2); TOC 0 is a
// type-3 record "Alpha" before them, TOC 3 Beta's continuation.
std::string handMadeFile()
{
    // The six-byte header takes the place of link 0, which is why L is 3 for two links. Four TOC
    // records follow, so the text starts at 18 + 240 = 258.
    const unsigned text = 6 * 3 + 60 * 4;
    Bytes f;
    f.u16(3).u16(4).u16(4);
    f.u16(0).u16(1).u16(1);
    f.u16(0).u16(2).u16(2);
    f.toc(3, 0, text + 0, 1, "Alpha");
    // Beta's first two lines lie at text + 4, but its third comes after Gamma's line, at text +
    // 16. Only a reader that follows next to TOC 3 gets all three; reading straight on would
    // return Gamma's text.
    f.toc(1, 3, text + 4, 2, "Beta");
    f.toc(1, 0, text + 12, 1, "Gamma");
    f.toc(2, 0, text + 16, 1, "");
    return f.s + "aaaab1  b2  g1  b3  ";
}

TEST_F(HelpFile, HandMadeFilePinsTheLayout)
{
    Loaded help(handMadeFile());
    ASSERT_TRUE(help.ok());
    EXPECT_EQ(grzLinkCount(), 3);
    EXPECT_EQ(grzTocCount(), 4);
    EXPECT_EQ(grzLineWidth(), 4);
    // Alpha has no link and is not counted here, yet it takes menu place 0 and pushes Beta to
    // place 1. TOC 3 is only a continuation, so no place 3 exists.
    EXPECT_EQ(CountButtons(), 2u);
    EXPECT_EQ(get_menu_item(0), 0) << "the type-3 record takes the first place";
    EXPECT_EQ(get_menu_item(1), 1);
    EXPECT_EQ(get_menu_item(3), HLP_NO_ENTRY);
    // GetLinkIndex goes from a TOC record back to its link: TOC 2 is reached by link 2, while TOC
    // 0 has none and gives -1.
    EXPECT_EQ(GetLinkIndex(2), 2);
    EXPECT_EQ(GetLinkIndex(0), -1);
    std::vector<std::string> lines;
    ASSERT_TRUE(help.topic(1, lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"b1", "b2", "b3"}));
    EXPECT_FALSE(help.topic(0, lines)) << "no link record has key 0";
    EXPECT_STREQ(trimmed(grzTocRecord(2)->title).c_str(), "Gamma");

    // The compiler writes the same layout for the same texts (with one
    // type-1 topic in the place of the type-3 record).
    std::string compiled = compileOrFail("@topic Beta\nb1\nb2\nb3\n@topic Gamma\ng1\n", 4, 2);
    // The compiler puts a continuation right behind its head, so Beta is TOC 0 and 1 and Gamma is
    // TOC 2. With four bytes a line the texts start at 0, 8 and 12 after 18 + 180 = 198.
    const unsigned text = 6 * 3 + 60 * 3;
    Bytes want;
    want.u16(3).u16(3).u16(4);
    want.u16(0).u16(0).u16(0);
    want.u16(0).u16(2).u16(2);
    want.toc(1, 1, text + 0, 2, "Beta");
    want.toc(2, 0, text + 8, 1, "");
    want.toc(1, 0, text + 12, 1, "Gamma");
    want.s += "b1  b2  b3  g1  ";
    EXPECT_EQ(compiled, want.s);
}

TEST_F(HelpFile, RefusesWhatTheFileCannotHoldOrShow)
{
    // One link per topic plus the header's place makes 65536, one more than a 16-bit count can
    // hold.
    std::string manyTopics;
    for (int i = 0; i < 65535; ++i)
        manyTopics += "@topic T" + std::to_string(i) + "\nx\n";
    // 65600 lines of 65535 characters come to 4299096000 bytes, beyond the 4294967296 that a
    // 32-bit offset can address.
    std::string hugeText = "@topic Big\n";
    for (int i = 0; i < 65600; ++i)
        hugeText += "x\n";
    // Each reason is a fragment the error text must contain. The duplicate title differs only by a
    // trailing blank, which does not make it a new title. The 8-bit literal is split because the
    // "e" would otherwise be read as part of the hex escape.
    struct {
        const char* name;
        std::string source;
        u16 width;
        const char* reason;
    } cases[] = {
        {"wide line", "@topic A\n" + std::string(77, 'x') + "\n", HLP_LINE_WIDTH, "wider than 76"},
        {"long title", "@topic " + std::string(49, 'T') + "\nx\n", HLP_LINE_WIDTH, "longer than 48"},
        {"tab", "@topic A\n\tx\n", HLP_LINE_WIDTH, "printable ASCII"},
        {"8-bit byte", "@topic A\nstra\xc3\x9f" "e\n", HLP_LINE_WIDTH, "printable ASCII"},
        {"carriage return", "@topic A\nx\r\n", HLP_LINE_WIDTH, "printable ASCII"},
        {"duplicate title", "@topic A\nx\n@topic A \ny\n", HLP_LINE_WIDTH, "given twice"},
        {"empty title", "@topic  \nx\n", HLP_LINE_WIDTH, "without a title"},
        {"topic without text", "@topic A\n\n\n@topic B\nx\n", HLP_LINE_WIDTH, "has no text"},
        {"no topic", "# only a comment\n\n", HLP_LINE_WIDTH, "no topic"},
        {"text before a topic", "stray\n@topic A\nx\n", HLP_LINE_WIDTH, "before the first topic"},
        {"too many topics", manyTopics, HLP_LINE_WIDTH, "16-bit"},
        {"too large for 32-bit offsets", hugeText, 65535, "32-bit"},
    };
    for (const auto& c : cases) {
        // The old content of out shows that a refusal clears it, so a caller cannot mistake an
        // earlier result for a compiled file.
        std::string out = "stale", error;
        EXPECT_FALSE(hlpCompile(c.source, "t.txt", c.width, HLP_RECORD_LINES, out, error)) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_TRUE(has(error, c.reason)) << c.name << ": " << error;
        EXPECT_EQ(error.rfind("t.txt:", 0), 0u) << c.name << ": " << error;
    }
    // The counterpart of the 77-character case above: together they fix the limit at exactly 76.
    std::string out, error;
    EXPECT_TRUE(hlpCompile("@topic A\n" + std::string(76, 'x') + "\n", "t.txt", HLP_LINE_WIDTH, HLP_RECORD_LINES,
                           out, error))
        << "a line of exactly the width is taken: " << error;
}

// ---- Damaged files through the viewer ----

class DamagedHelp : public ::testing::Test {
protected:
    // Builds a small installation inside the core's directory, so that each case can put its own
    // help file where the viewer looks. The core has to run first, since both the directory and
    // the option object come from it.
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("hlpdamage"));
        dir_ = core_.dir() + "/install";
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir_ + "/en_US").c_str(), 0700), 0);
        // The viewer looks in the option block's install directory.
        optionObject* obj = optGetThreadOptionObjectP();
        ASSERT_NE(obj, nullptr);
        std::snprintf(obj->optionsP->kx_dir, sizeof obj->optionsP->kx_dir, "%s", dir_.c_str());
        // The file is only ever written under en_US, so a language set in the caller's environment
        // must not steer the viewer elsewhere.
        unsetenv("LANG");
    }
    void TearDown() override
    {
        // The viewer's help file is dropped while the core still runs, because the reader's memory
        // comes from the core's allocator.
        bvcHelpForget();
        core_.stop();
    }
    // HELP on file bytes with the replies of input: its result and output.
    int help(const std::string& bytes, const std::string& input, std::string& out)
    {
        // Without this the viewer could go on with the file of the previous case instead of
        // loading the new bytes.
        bvcHelpForget();
        writeFile(dir_ + "/en_US/bvtc.hlp", bytes);
        int rc = 99;
        out = withConsole(input, [&] { rc = Help(1); }).out;
        return rc;
    }
    TestCore core_;
    std::string dir_;
};

// Offsets in the compiled two-topic file below (W 8, two lines a record).
constexpr size_t kTocStart = 6 * 3;
// Byte position of a field in a TOC record. Within the record type is at 0, next at 2, the text
// offset at 4 and the line count at 8, so tocField(1, 2) is 18 + 60 + 2 = 80.
size_t tocField(u32 record, size_t field) { return kTocStart + 60 * record + field; }

// Overwrites two bytes in place, high byte first, and leaves the file's length alone.
void put16(std::string& f, size_t at, unsigned v)
{
    f[at] = (char)(v >> 8);
    f[at + 1] = (char)(v & 0xFF);
}

void put32(std::string& f, size_t at, unsigned v)
{
    put16(f, at, v >> 16);
    put16(f, at + 2, v & 0xFFFF);
}

TEST_F(DamagedHelp, DamagedFilesGive1111Or1097)
{
    // Topic 0 "Long" over records 0, 1, 2; topic 1 "Short" in record 3.
    const std::string good = compileOrFail("@topic Long\na\nb\nc\nd\ne\n@topic Short\nz\n", 8, 2);
    // Damage to the header, the links or the table sizes must be found on loading: Help returns -1
    // with 1111 before any input is read. Damage to a later record or to the text shows only when
    // the topic is opened, so the input picks it, Help reports 1097 and still returns 0. There are
    // four TOC records, so a next of 4 is the first invalid one, and the loop case runs 0, 1, 2,
    // 1.
    struct {
        const char* name;
        std::function<void(std::string&)> damage;
        const char* input;
        int rc;
        const char* msg;
    } cases[] = {
        {"intact", [](std::string&) {}, "0\nQ\nQ\n", 0, nullptr},
        {"link count 0", [](std::string& f) { put16(f, 0, 0); }, "", -1, "GRZ1111E"},
        {"line width 0", [](std::string& f) { put16(f, 4, 0); }, "", -1, "GRZ1111E"},
        {"TOC count beyond the file", [](std::string& f) { put16(f, 2, 60000); }, "", -1, "GRZ1111E"},
        {"first text out of range", [](std::string& f) { put16(f, 6 + 4, 4); }, "", -1, "GRZ1111E"},
        {"truncated tables", [](std::string& f) { f.resize(kTocStart + 100); }, "", -1, "GRZ1111E"},
        {"header only", [](std::string& f) { f.resize(3); }, "", -1, "GRZ1111E"},
        {"next out of range", [](std::string& f) { put16(f, tocField(1, 2), 4); }, "0\n", 0, "GRZ1097E"},
        {"next loop", [](std::string& f) { put16(f, tocField(2, 2), 1); }, "0\n", 0, "GRZ1097E"},
        {"huge line count", [](std::string& f) { put32(f, tocField(1, 8), 0xFFFFFFFFu); }, "0\n", 0, "GRZ1097E"},
        {"offset past the end", [](std::string& f) { put32(f, tocField(3, 4), 0xFFFFFFF0u); }, "1\n", 0,
         "GRZ1097E"},
        {"truncated text", [](std::string& f) { f.resize(f.size() - 3); }, "1\n", 0, "GRZ1097E"},
    };
    for (const auto& c : cases) {
        std::string bytes = good;
        c.damage(bytes);
        std::string out;
        EXPECT_EQ(help(bytes, c.input, out), c.rc) << c.name << "\n" << out;
        // The intact file goes through the same path and must print no message of this family,
        // which shows that the other cases fail because of their damage.
        if (c.msg != nullptr)
            EXPECT_TRUE(has(out, c.msg)) << c.name << "\n" << out;
        else
            EXPECT_FALSE(has(out, "GRZ1")) << c.name << "\n" << out;
    }
}

TEST_F(DamagedHelp, TypeThreeRecordTakesItsPlaceInTheIndex)
{
    bvcHelpForget();
    writeFile(dir_ + "/en_US/bvtc.hlp", handMadeFile());
    int rc = 9;
    withConsole("", [&] { rc = InitHelp(1); });
    ASSERT_EQ(rc, 0);
    // The count stays at 2 although Alpha has no link. Alpha takes entry 0 and Beta entry 1.
    EXPECT_EQ(bvcHelpEntryCount(), 2u);
    EXPECT_EQ(bvcHelpEntry(0), 0);
    EXPECT_EQ(bvcHelpEntry(1), 1);
}

// ---- The texts keep up with the grammar ----

TEST_F(HelpFile, EveryCommandWordAndSubcommandHasATopic)
{
    // Uses the installed file and not a fresh compilation, so a new command word also fails here
    // when the help file was not rebuilt.
    Loaded help(readFile(kBuilt));
    ASSERT_TRUE(help.ok());
    std::vector<std::string> titles;
    for (u32 i = 1; i < grzLinkCount(); ++i)
        titles.push_back(trimmed(grzTocRecord(grzLinkRecord(i)->key)->title));
    // The words must open the title and end at a blank or at the title's end, so "SET" is found in
    // "SET X" but not in "SETX". A command word is thus also satisfied by the title of one of its
    // subcommands.
    auto hasTopic = [&](const std::string& words) {
        for (const std::string& t : titles)
            if (t.compare(0, words.size(), words) == 0 && (t.size() == words.size() || t[words.size()] == ' '))
                return true;
        return false;
    };
    struct Sub {
        u32 command;
        const CmdTableEntry* table;
        u32 rows;
    } subs[] = {
        {CMD_QUERY, qrysubcmdtab, qrysubcmdtabRows},   {CMD_DELETE, delsubcmdtab, delsubcmdtabRows},
        {CMD_SET, setsubcmdtab, setsubcmdtabRows},     {CMD_CANCEL, cancelsubcmdtab, cancelsubcmdtabRows},
        {CMD_RESTART, restartsubcmdtab, restartsubcmdtabRows},
    };
    // Counts the subcommand tables actually visited. If a command vanished from cmdTable or
    // changed its code, its subcommands would be skipped silently, and the expected 5 catches
    // that.
    int subTables = 0;
    for (u32 r = 0; r < cmdTableRows; ++r) {
        const std::string word = cmdTable[r].keyword;
        EXPECT_TRUE(hasTopic(word)) << "no topic for " << word;
        for (const Sub& s : subs) {
            if (s.command != cmdTable[r].code)
                continue;
            ++subTables;
            for (u32 i = 0; i < s.rows; ++i)
                EXPECT_TRUE(hasTopic(word + " " + s.table[i].keyword)) << "no topic for " << word << " "
                                                                        << s.table[i].keyword;
        }
    }
    EXPECT_EQ(subTables, 5);
    // Topics that belong to no command word, so the walk over the grammar above cannot ask for
    // them.
    for (const char* other : {"The line editor's keys", "The pick list's keys", "The pick list's selection syntax",
                              "Exit statuses", "Options: common to every command"})
        EXPECT_TRUE(hasTopic(other)) << other;
}

} // namespace
