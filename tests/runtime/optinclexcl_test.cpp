// test-label: options
// The include-exclude lists: statements enter their lists newest first with
// their marks, lines and class names, repeated include-exclude statements
// are dropped, a check stores nothing, the pattern compiler's codes are
// mapped (and logged), the file-system exclusion matches EXCLUDE.FS
// patterns, and entries are removed by source mark keeping the others in order.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nls.h"
#include "runtime/nlsglobal.h"
#include "runtime/optcb.h"
#include "runtime/optinclexcl.h"
#include "runtime/optobj.h"
#include "tests/runtime/nltestkit.h"

namespace {

// Releases through delete_optionObject, the counterpart of new_optionObject, so a test that leaves
// early through an ASSERT still gives its object back.
struct ObjDeleter {
    void operator()(optionObject* o) const { delete_optionObject(o); }
};
using ObjPtr = std::unique_ptr<optionObject, ObjDeleter>;

// Passing null for the block makes the object allocate its own option block, which then goes away
// with the object.
ObjPtr makeObj() { return ObjPtr(new_optionObject(ctCLBackup, nullptr)); }

// "KEYWORD value" through the row's callback (the value rule), as the
// options-file readers call it after the filters.
int run(optionObject* o, const std::string& line, u8 mark = OPT_SRC_FILE, u32 lineNo = 7, u32 apply = 1)
{
    // Splits at the first blank and leaves that blank on the value: "EXCLUDE /a" gives the keyword
    // "EXCLUDE" and the value " /a". Without a blank the whole line is the keyword and the value
    // is empty.
    size_t blank = line.find(' ');
    std::string keyword = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : line.substr(blank);
    // The callback gets this buffer as writable storage, so it has the full OPT_TOKEN_SIZE and not
    // just the keyword's length. The unbounded copy below relies on the keywords in these tests
    // being shorter than that.
    auto kw = std::make_unique<char[]>(OPT_TOKEN_SIZE);
    std::strcpy(kw.get(), keyword.c_str());
    const OptionTableEntry* row = optGetRow(o, optGetOptionId(kw.get()));
    // ADD_FAILURE is used because an ASSERT cannot return from a function with a result. The -1
    // then also fails the caller's comparison with RC_OK.
    if (row == nullptr) {
        ADD_FAILURE() << "no row for " << keyword;
        return -1;
    }
    // The row holds a callback id, not a pointer, and optCallBackFor turns it into the function.
    // Calling it directly means no valid mode or client type has to be set first.
    return optCallBackFor(row->callback)(o, value.c_str(), kw.get(), lineNo, row, apply, mark);
}

// A flat copy of one list entry, for comparing with a literal table. The pattern is copied, but
// mcName still points into the entry, so an IE must not be used after its object is deleted or the
// entry removed.
struct IE {
    std::string pattern;
    u32 type;
    u32 function;
    const char* mcName; // null: none stored
    u8 mark;
    u32 line;
};

// Copies from the head, so index 0 is the newest statement. Building a std::string from a null
// pattern is undefined, so this suits the file list, whose entries keep their text, and not the
// directory list, whose entries have a null pattern.
std::vector<IE> inclExcl(const OptInclExcl* e)
{
    std::vector<IE> out;
    for (; e != nullptr; e = e->next)
        out.push_back({e->pattern, e->type, e->function, e->mcName, e->sourceMark, e->lineNumber});
    return out;
}

size_t count(const OptDirExcl* e)
{
    size_t n = 0;
    for (; e != nullptr; e = e->next)
        ++n;
    return n;
}

// Gives the marks head first. With no pattern text kept in these entries, the mark is what tells
// one from another.
std::vector<u8> marks(const OptDirExcl* e)
{
    std::vector<u8> out;
    for (; e != nullptr; e = e->next)
        out.push_back(e->sourceMark);
    return out;
}

// Gives 1 for a match and 0 for none. The special characters come from the object's private data,
// so the caller has to pass the object that owns the pattern.
int matches(optionObject* o, const MxPattern* p, const char* name)
{
    return mxMatch(p, name, o->privData->specialChars);
}

// Runs nine statements and reads the lists back. Six of them go to the file list but leave five
// entries, because a repeat counts as one only when pattern, type and function all agree.
TEST(InclExclLists, StatementsEnterTheirListsNewestFirst)
{
    ObjPtr o = makeObj();
    struct Step {
        const char* line;
        u8 mark;
        u32 lineNo;
    } steps[] = {
        {"INCLUDE /home/.../* mc1", OPT_SRC_FILE, 1},
        {"EXCLUDE /home/*.o", OPT_SRC_FILE, 2},
        {"INCLUDE /home/.../* OTHERMC", OPT_SRC_FILE, 3}, // same pattern: dropped, mc1 stays
        {"EXCLUDE /home/.../*", OPT_SRC_SERVER, 4},       // same pattern, other type: kept
        {"EXCLUDE.BACKUP /home/.../*", OPT_SRC_FILE, 5},  // other function: kept
        {"INCLUDE /data/*", OPT_SRC_APPL, 6},             // no class: empty name
        {"EXCLUDE.DIR /tmp", OPT_SRC_FILE, 7},
        {"EXCLUDE.DIR /tmp", OPT_SRC_SERVER, 8}, // identical directory excludes are both kept
        {"EXCLUDE.FS /mnt/*", OPT_SRC_FILE, 9},
    };
    // Stops at the first statement that fails, since one missing entry would shift each later
    // position in the comparison.
    for (const Step& s : steps)
        ASSERT_EQ(run(o.get(), s.line, s.mark, s.lineNo), RC_OK) << s.line;

    const optionBlock* b = o->optionsP;
    std::vector<IE> got = inclExcl(b->fileInExList);
    // The lines run 6, 5, 4, 2, 1: the reverse of the input, with 3 missing because it was
    // dropped. The class mc1 is stored in upper case. An INCLUDE without a class stores an empty
    // name, while an EXCLUDE stores no name at all.
    std::vector<IE> want = {
        {"/data/*", OPT_IE_INCLUDE, OPT_IE_FUNC_ALL, "", OPT_SRC_APPL, 6},
        {"/home/.../*", OPT_IE_EXCLUDE, OPT_IE_FUNC_BACKUP, nullptr, OPT_SRC_FILE, 5},
        {"/home/.../*", OPT_IE_EXCLUDE, OPT_IE_FUNC_ALL, nullptr, OPT_SRC_SERVER, 4},
        {"/home/*.o", OPT_IE_EXCLUDE, OPT_IE_FUNC_ALL, nullptr, OPT_SRC_FILE, 2},
        {"/home/.../*", OPT_IE_INCLUDE, OPT_IE_FUNC_ALL, "MC1", OPT_SRC_FILE, 1},
    };
    // Has to be an ASSERT: the loop indexes got by the size of want and would read past its end if
    // entries were missing.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].pattern, want[i].pattern);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].function, want[i].function);
        if (want[i].mcName == nullptr)
            EXPECT_EQ(got[i].mcName, nullptr);
        else
            EXPECT_STREQ(got[i].mcName, want[i].mcName);
        EXPECT_EQ(got[i].mark, want[i].mark);
        EXPECT_EQ(got[i].line, want[i].line);
    }
    // Still 1 after several stored statements, so this is a flag and not a count.
    EXPECT_EQ(o->privData->hitInclExcl, 1u);

    // The compiled patterns are the statements' own.
    EXPECT_EQ(matches(o.get(), b->fileInExList->compiled, "/data/x"), 1);
    EXPECT_EQ(matches(o.get(), b->fileInExList->compiled, "/home/x"), 0);
    EXPECT_EQ(matches(o.get(), b->fileInExList->next->compiled, "/home/a/b/c"), 1);
    // The size kept in the entry has to agree with the length the compiled pattern records in its
    // own header.
    EXPECT_EQ(mxPatternHeader(b->fileInExList->compiled).length, b->fileInExList->compiledBytes);

    // Directory and file-system excludes keep neither text nor line here.
    EXPECT_EQ(marks(b->dirExList), (std::vector<u8>{OPT_SRC_SERVER, OPT_SRC_FILE}));
    EXPECT_EQ(b->dirExList->pattern, nullptr);
    EXPECT_EQ(b->dirExList->lineNumber, 0u);
    EXPECT_EQ(matches(o.get(), b->dirExList->compiled, "/tmp"), 1);
    EXPECT_EQ(count(b->fsExList), 1u);
    // The DFS lists stay empty on this platform.
    EXPECT_EQ(b->dfsFileInExList, nullptr);
    EXPECT_EQ(b->dfsDirExList, nullptr);
}

TEST(InclExclLists, CheckCompilesButStoresNothing)
{
    ObjPtr o = makeObj();
    // The second argument is the apply flag. With 0 the pattern is still compiled, which is why
    // the unclosed class in the next call is reported although neither call adds an entry.
    EXPECT_EQ(o->optAddIncludeExcludeEntry(o.get(), 0, "/a/*", OPT_IE_EXCLUDE, OPT_IE_FUNC_ALL), RC_OK);
    EXPECT_EQ(o->optAddIncludeExcludeEntry(o.get(), 0, "/a/[b", OPT_IE_EXCLUDE, OPT_IE_FUNC_ALL),
              OPT_RC_PATTERN_CLASS);
    EXPECT_EQ(o->optionsP->fileInExList, nullptr);
    // Through the value rule a check covers quoting and length only.
    EXPECT_EQ(run(o.get(), "INCLUDE /a/* MC", OPT_SRC_FILE, 1, 0), RC_OK);
    EXPECT_EQ(o->optionsP->fileInExList, nullptr);
    // The flag follows stored statements, so a successful check must not raise it.
    EXPECT_EQ(o->privData->hitInclExcl, 0u);
}

TEST(InclExclLists, PatternErrorsAreMappedByList)
{
    // The text is only 281 characters with its slash. It is the compiled form that outgrows the
    // buffer, so a limit on the length of the text would not catch this case.
    std::string classes; // 70 classes need more than the 2,048-byte compile buffer
    for (int i = 0; i < 70; ++i)
        classes += "[ab]";
    struct Case {
        std::string pattern;
        int inclExcl; // optAddIncludeExcludeEntry
        int excl;     // optAddDirExcludeEntry and optAddFsExcludeEntry
    } cases[] = {
        {"/a/[bc", OPT_RC_PATTERN_CLASS, OPT_RC_PATTERN_CLASS}, // 147
        {"/a/...x", MX_RC_LEVELS_NOT_FOLLOWED, MX_RC_LEVELS_NOT_FOLLOWED},
        {"/a.../x", MX_RC_LEVELS_NOT_PRECEDED, MX_RC_LEVELS_NOT_PRECEDED},
        {"/" + classes, OPT_RC_PATTERN, OPT_RC_PATTERN}, // 146: does not fit the compile buffer
        {"/a/[bc]*", RC_OK, RC_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        ObjPtr o = makeObj();
        EXPECT_EQ(o->optAddIncludeExcludeEntry(o.get(), 1, c.pattern.c_str(), OPT_IE_EXCLUDE, OPT_IE_FUNC_ALL),
                  c.inclExcl);
        EXPECT_EQ(o->optAddDirExcludeEntry(o.get(), c.pattern.c_str()), c.excl);
        EXPECT_EQ(o->optAddFsExcludeEntry(o.get(), c.pattern.c_str()), c.excl);
        // The expected count comes from the exclude code and serves the file list too, which works
        // because both columns agree in each of these rows. A row where they differ would need its
        // own count for the file list.
        const size_t stored = c.excl == RC_OK ? 1 : 0;
        EXPECT_EQ(o->optionsP->fileInExList != nullptr, stored == 1);
        EXPECT_EQ(count(o->optionsP->dirExList), stored);
        EXPECT_EQ(count(o->optionsP->fsExList), stored);
    }

    // The mapping itself, code by code.
    struct Map {
        // The two columns differ just for MX_RC_MULTIBYTE_IN_CLASS: 176 is passed on for the
        // include-exclude list and becomes 411 for the exclude lists. A code the mapping does not
        // know, such as 12345, becomes 411 in both.
        int mx;
        int inclExcl;
        int excl;
    } maps[] = {
        {RC_OK, RC_OK, RC_OK},
        {MX_RC_BUFFER_TOO_SMALL, 411, 411},
        {MX_RC_PATTERN_INCOMPLETE, 412, 412},
        {MX_RC_LEVELS_NOT_FOLLOWED, 148, 148},
        {MX_RC_LEVELS_NOT_PRECEDED, 149, 149},
        {MX_RC_MULTIBYTE_IN_CLASS, 176, 411},
        {RC_INVALID_PARM, 411, 411},
        {12345, 411, 411},
    };
    for (const Map& m : maps) {
        EXPECT_EQ(optMapPatternRc(m.mx, true), m.inclExcl) << m.mx;
        EXPECT_EQ(optMapPatternRc(m.mx, false), m.excl) << m.mx;
    }
}

// The compile failures go to the error log; a code the exclude lists do not
// know gets a second line.
class InclExclLog : public nltest::MessageTest {};

TEST_F(InclExclLog, CompileFailuresAreWrittenToTheErrorLog)
{
    nltest::ScratchDir dir;
    const std::string log = dir / "bvterror.log";
    // The log path has to be set before the failing add, so that its message lands in the scratch
    // file read below.
    ASSERT_EQ(init(BVT_TEST_INSTALL_DIR, log.c_str()), 0);
    ObjPtr o = makeObj();
    EXPECT_EQ(o->optAddDirExcludeEntry(o.get(), "/a/[b"), OPT_RC_PATTERN_CLASS);
    std::string text = nltest::readFile(log);
    // The log shows the compiler's own code, 147, while the caller gets the mapped
    // OPT_RC_PATTERN_CLASS. Since 147 has a mapping of its own, the second line must be absent.
    EXPECT_NE(text.find("Pattern compilation failed, mxCompile rc= 147"), std::string::npos) << text;
    EXPECT_EQ(text.find("Unknown error from mxCompile"), std::string::npos) << text;
}

// A multi-byte character inside a class: the include-exclude list passes
// the compiler's code on, the exclude lists make it 411 (and log it as unknown).
class InclExclMultiByte : public nltest::MessageTest {
protected:
    // ja_JP.UTF-8 built with localedef into a temporary directory.
    static void SetUpTestSuite()
    {
        // Built once for the whole suite. A failure is noted in why_ instead of being asserted, so
        // a machine without the locale tools skips the test. mkdtemp replaces the X characters in
        // place and so needs the string's writable data.
        std::string tmpl = testing::TempDir() + "iemb.XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) {
            why_ = "no temporary directory";
            return;
        }
        // Set only once the directory exists. TearDownTestSuite deletes whatever dir_ names, so it
        // must stay empty when mkdtemp fails.
        dir_ = tmpl;
        std::string cmd = "localedef -i ja_JP -f UTF-8 '" + dir_ + "/ja_JP.UTF-8' >/dev/null 2>&1";
        (void)std::system(cmd.c_str());
        // Success is judged by the LC_CTYPE file being there, because the exit status of localedef
        // is discarded.
        if (!nltest::exists(dir_ + "/ja_JP.UTF-8/LC_CTYPE"))
            why_ = "localedef could not build ja_JP.UTF-8";
    }
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ignored);
    }
    void SetUp() override
    {
        nltest::MessageTest::SetUp();
        // A skip in SetUp keeps the test body from running, but TearDown still runs and must cope
        // with an environment that was never changed.
        if (!why_.empty())
            GTEST_SKIP() << why_;
        ::setenv("LOCPATH", dir_.c_str(), 1);
        ::unsetenv("LC_ALL");
        ::setenv("LANG", "ja_JP.UTF-8", 1);
        // The environment has to be in place before the new locale object is made. LC_ALL is
        // cleared above because it would override LANG, and the old object goes first so that the
        // new one starts from these settings.
        destroyNlsGlobalObject();
        NlsInfoObject* nls = newNlsGlobalObject(nltest::recordingCallbacks)->nls;
        if (nls == nullptr || nls->csKind != NLS_KIND_MBCS)
            GTEST_SKIP() << "the locale object did not take the multi-byte set";
    }
    void TearDown() override
    {
        nltest::MessageTest::TearDown();
        ::unsetenv("LANG");
        ::unsetenv("LOCPATH");
        // Returns the process to the "C" locale, so tests that run later do not see multi-byte
        // text.
        std::setlocale(LC_ALL, "C");
    }
    // Static because the suite-level functions have no fixture object, and inline so that no
    // definition outside the class is needed. An empty why_ means the locale is ready.
    static inline std::string dir_;
    static inline std::string why_;
};

TEST_F(InclExclMultiByte, MultiByteCharacterInClass)
{
    nltest::ScratchDir dir;
    const std::string log = dir / "bvterror.log";
    ASSERT_EQ(init(BVT_TEST_INSTALL_DIR, log.c_str()), 0);
    ObjPtr o = makeObj();
    // In UTF-8 the lead byte e6 opens a three-byte sequence, so the brackets hold one character
    // and not three. Under a single-byte locale the class would be an ordinary one.
    const char* pattern = "/a/[\xe6\x97\xa5]";
    EXPECT_EQ(o->optAddIncludeExcludeEntry(o.get(), 1, pattern, OPT_IE_EXCLUDE, OPT_IE_FUNC_ALL),
              MX_RC_MULTIBYTE_IN_CLASS);
    EXPECT_EQ(o->optAddDirExcludeEntry(o.get(), pattern), OPT_RC_PATTERN);
    EXPECT_EQ(o->optAddFsExcludeEntry(o.get(), pattern), OPT_RC_PATTERN);
    EXPECT_EQ(o->optionsP->fileInExList, nullptr);
    EXPECT_EQ(o->optionsP->dirExList, nullptr);
    std::string text = nltest::readFile(log);
    EXPECT_NE(text.find("Unknown error from mxCompile, rc = 176"), std::string::npos) << text;
}

TEST(InclExclLists, FileSystemExclusion)
{
    ObjPtr o = makeObj();
    EXPECT_EQ(o->optCheckFsExclude(o.get(), "/home"), OPT_FS_NOT_EXCLUDED); // empty list
    ASSERT_EQ(run(o.get(), "EXCLUDE.FS /mnt/*"), RC_OK);
    ASSERT_EQ(run(o.get(), "EXCLUDE.FS /export"), RC_OK);
    // 2,005 characters in all, so a name copied into a short fixed buffer or cut before the match
    // would show up here.
    const std::string longName = "/mnt/" + std::string(2000, 'x');
    struct Case {
        std::string name;
        int rc;
    } cases[] = {
        {"/mnt/cdrom", OPT_FS_EXCLUDED},
        {"/export", OPT_FS_EXCLUDED},
        {"/EXPORT", OPT_FS_NOT_EXCLUDED}, // names keep their case here
        {"/home", OPT_FS_NOT_EXCLUDED},
        {"/mnt", OPT_FS_NOT_EXCLUDED},
        {longName, OPT_FS_EXCLUDED}, // tested whole, whatever its length
    };
    for (const Case& c : cases)
        EXPECT_EQ(o->optCheckFsExclude(o.get(), c.name.c_str()), c.rc) << c.name.substr(0, 40);
    // A null object or name gives the "not excluded" answer, not an error code, so callers have
    // two results to handle.
    EXPECT_EQ(optCheckFsExclude(nullptr, "/mnt/x"), OPT_FS_NOT_EXCLUDED);
    EXPECT_EQ(optCheckFsExclude(o.get(), nullptr), OPT_FS_NOT_EXCLUDED);
}

TEST(InclExclLists, RemovalBySourceMarkKeepsTheOthersInOrder)
{
    ObjPtr o = makeObj();
    const struct {
        const char* line;
        u8 mark;
    } steps[] = {
        {"INCLUDE /f1/*", OPT_SRC_FILE},          {"EXCLUDE /s1/*", OPT_SRC_SERVER},
        {"INCLUDE /f2/*", OPT_SRC_FILE},          {"EXCLUDE /s2/*", OPT_SRC_SRVFRCE},
        {"EXCLUDE /c1/*", OPT_SRC_APPL},          {"EXCLUDE /m/*", OPT_SRC_FILE | OPT_SRC_SERVER},
        {"EXCLUDE.DIR /d1", OPT_SRC_SERVER},      {"EXCLUDE.DIR /d2", OPT_SRC_FILE},
        {"EXCLUDE.DIR /d3", OPT_SRC_SRVFRCE},     {"EXCLUDE.FS /x1", OPT_SRC_FILE},
        {"EXCLUDE.FS /x2", OPT_SRC_SERVER},
    };
    for (const auto& s : steps)
        ASSERT_EQ(run(o.get(), s.line, s.mark), RC_OK) << s.line;

    o->optTypeFreeOptions(o.get(), OPT_SRC_SERVER | OPT_SRC_SRVFRCE);
    std::vector<std::string> left;
    for (const IE& e : inclExcl(o->optionsP->fileInExList))
        left.push_back(e.pattern);
    EXPECT_EQ(left, (std::vector<std::string>{"/c1/*", "/f2/*", "/f1/*"}));
    EXPECT_EQ(marks(o->optionsP->dirExList), (std::vector<u8>{OPT_SRC_FILE}));
    EXPECT_EQ(marks(o->optionsP->fsExList), (std::vector<u8>{OPT_SRC_FILE}));

    // A mask no entry shares removes nothing; one every entry shares removes all.
    o->optTypeFreeOptions(o.get(), OPT_SRC_EDITOR);
    EXPECT_EQ(inclExcl(o->optionsP->fileInExList).size(), 3u);
    o->optTypeFreeOptions(o.get(), OPT_SRC_FILE | OPT_SRC_APPL);
    EXPECT_EQ(o->optionsP->fileInExList, nullptr);
    EXPECT_EQ(o->optionsP->dirExList, nullptr);
    EXPECT_EQ(o->optionsP->fsExList, nullptr);
    // Has no result to compare: the test passes if the call with a null object simply returns.
    optTypeFreeOptions(nullptr, 0xFF);
}

TEST(InclExclLists, ProcessWideAddAndMissingPieces)
{
    ObjPtr o = makeObj();
    // The process-wide pointer is shared with other tests, so it is saved here. It is put back
    // before the next ASSERT, which could otherwise leave it pointing at an object that is about
    // to be deleted.
    optionObject* saved = optionObjectP;
    optionObjectP = nullptr;
    EXPECT_EQ(AddIncludeExcludeEntry("/a/*", OPT_IE_EXCLUDE, OPT_IE_FUNC_ALL), RC_INVALID_PARM);
    optionObjectP = o.get();
    EXPECT_EQ(AddIncludeExcludeEntry("/a/*", OPT_IE_EXCLUDE, OPT_IE_FUNC_ALL), RC_OK);
    optionObjectP = saved;
    ASSERT_NE(o->optionsP->fileInExList, nullptr);
    EXPECT_EQ(o->optionsP->fileInExList->mcName, nullptr);

    EXPECT_EQ(optAddIncludeExcludeEntry(nullptr, 1, "/a", 1, 1), RC_INVALID_PARM);
    EXPECT_EQ(optAddIncludeExcludeEntry(o.get(), 1, nullptr, 1, 1), RC_INVALID_PARM);
    // Object and pattern are valid here, so it is the 7 that is refused.
    EXPECT_EQ(optAddExcludeEntry(o.get(), "/a", 7), RC_INVALID_PARM);
    EXPECT_EQ(optAddDirExcludeEntry(nullptr, "/a"), RC_INVALID_PARM);
    EXPECT_EQ(optStampInclExclEntry(o.get(), nullptr, 1, 1, "MC"), RC_INVALID_PARM);
}

} // namespace
