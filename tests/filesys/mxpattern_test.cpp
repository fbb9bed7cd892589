// Include-exclude patterns: the special-character table, compilation with its
// error codes and buffer limits, matching (checked against a plain
// backtracking reference and against fnmatch where the two agree), damaged
// compiled patterns, a retry stack that cannot be allocated, hostile
// patterns, the display, and multi-byte names in a ja_JP.UTF-8 locale
// (skipped when localedef cannot build one).
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "filesys/mxpattern.h"
#include "runtime/nls.h"
#include "runtime/nlsglobal.h"
#include "runtime/trace.h"

namespace {

MxSpecialChars charsOf(i32 type)
{
    MxSpecialChars sc{};
    EXPECT_EQ(mxSetSpecialChars(type, &sc), 0) << type;
    return sc;
}

const MxSpecialChars& unixChars()
{
    static const MxSpecialChars sc = charsOf(MX_PLATFORM_UNIX);
    return sc;
}

struct Compiled {
    int rc = -1;
    std::vector<u8> bytes; // exactly the bytes used
};

Compiled compile(const std::string& text, const MxSpecialChars& sc = unixChars(), u8 mode = MX_COMPILE_PLAIN,
                 i32 size = MX_COMPILE_BUFFER_SIZE)
{
    Compiled c;
    std::vector<u8> buf(size > 0 ? (size_t)size : 1);
    u32 used = 12345;
    c.rc = mxCompile(text.c_str(), buf.data(), size, &used, sc, mode);
    if (c.rc == 0) {
        EXPECT_EQ(used, mxPatternHeader(buf.data()).length) << text;
        c.bytes.assign(buf.begin(), buf.begin() + used);
    } else {
        EXPECT_EQ(used, 0u) << text;
    }
    return c;
}

std::string display(const Compiled& c)
{
    char out[1024];
    int rc = mxDisplayPattern(c.bytes.data(), out, sizeof out);
    return rc == 0 ? std::string(out) : "rc " + std::to_string(rc);
}

int match(const std::string& pattern, const std::string& name, const MxSpecialChars& sc = unixChars(),
          u8 mode = MX_COMPILE_PLAIN)
{
    Compiled c = compile(pattern, sc, mode);
    EXPECT_EQ(c.rc, 0) << pattern;
    if (c.rc != 0)
        return -1;
    return mxMatch(c.bytes.data(), name.c_str(), sc);
}

// A compiled pattern assembled by hand, for codes the compiler never writes.
std::vector<u8> handPattern(const std::vector<u8>& ops, u16 minLength, u16 openCount)
{
    std::vector<u8> p(MX_HEADER_BYTES + ops.size());
    std::copy(ops.begin(), ops.end(), p.begin() + MX_HEADER_BYTES);
    MxPatternHeader h{minLength, openCount, (u32)p.size()};
    std::memcpy(p.data(), &h, sizeof h);
    return p;
}

// Captures what the module writes to the error log (its trace copy, which
// goes to standard error while GENERAL is traced).
class LogCapture {
public:
    LogCapture()
    {
        saved_ = Trace[TR_GENERAL];
        Trace[TR_GENERAL] = 1;
        testing::internal::CaptureStderr();
    }
    std::string take()
    {
        std::string s = testing::internal::GetCapturedStderr();
        Trace[TR_GENERAL] = saved_;
        done_ = true;
        return s;
    }
    ~LogCapture()
    {
        if (!done_)
            take();
    }

private:
    u8 saved_ = 0;
    bool done_ = false;
};

// ---- Special characters ----

TEST(MxSpecialChars, FilledByPlatformType)
{
    struct Case {
        i32 type;
        char onechar, dirsep, drivesep, maybedir;
        u32 leading; // 77: left as it was
    } cases[] = {
        {11, '%', 0, 0, 0, 77},       {21, '%', 0, 0, 0, 77},       {12, '?', '/', 0, '.', 1},
        {13, '?', '\\', ':', '.', 1}, {14, '?', '\\', ':', '.', 1}, {22, '?', '\\', ':', '.', 1},
        {18, '?', ':', 0, '.', 0},    {20, '?', '/', ':', '.', 1},  {23, '?', '/', 0, '.', 0},
    };
    for (const Case& c : cases) {
        MxSpecialChars sc;
        std::memset(&sc, 0x5a, sizeof sc);
        sc.leading_dirsep = 77;
        ASSERT_EQ(mxSetSpecialChars(c.type, &sc), 0) << c.type;
        EXPECT_EQ(sc.onechar, (u8)c.onechar) << c.type;
        EXPECT_EQ(sc.anychars, '*') << c.type;
        EXPECT_EQ(sc.dirsep, (u8)c.dirsep) << c.type;
        EXPECT_EQ(sc.drivesep, (u8)c.drivesep) << c.type;
        EXPECT_EQ(sc.maybedir, (u8)c.maybedir) << c.type;
        EXPECT_EQ(sc.leading_dirsep, c.leading) << c.type;
        EXPECT_EQ(sc.openclass, '[');
        EXPECT_EQ(sc.range, '-');
        EXPECT_EQ(sc.closeclass, ']');
        EXPECT_EQ(sc.literal, '\\');
        EXPECT_EQ(sc.uncfirst, '\\');
        EXPECT_EQ(sc.uncsecond, '\\');
        EXPECT_EQ(sc.unused, 0x5a) << "byte 11 is never set";
    }
    for (i32 type : {15, 16, 17, 19, 10, 24, 0, -12}) {
        MxSpecialChars sc;
        std::memset(&sc, 0x5a, sizeof sc);
        EXPECT_EQ(mxSetSpecialChars(type, &sc), RC_INVALID_PARM) << type;
        for (size_t k = 0; k < sizeof sc; ++k)
            EXPECT_EQ(reinterpret_cast<const u8*>(&sc)[k], 0x5a) << type;
    }
    EXPECT_EQ(mxSetSpecialChars(12, nullptr), RC_INVALID_PARM);
}

// ---- Compilation ----

TEST(MxCompile, ErrorCodes)
{
    struct Case {
        const char* pattern;
        int rc;
    } cases[] = {
        {"/...x", MX_RC_LEVELS_NOT_FOLLOWED},
        {"/....", MX_RC_LEVELS_NOT_FOLLOWED},
        {"a...", MX_RC_LEVELS_NOT_PRECEDED},
        {"/a...", MX_RC_LEVELS_NOT_PRECEDED},
        {"/*.../x", MX_RC_LEVELS_NOT_PRECEDED},
        {"/?.../x", MX_RC_LEVELS_NOT_PRECEDED},
        {"/.../...x", MX_RC_LEVELS_NOT_FOLLOWED},
        // A class whose last bitmap byte has the delimiter's value is no delimiter.
        {"/[\xf8\xf9\xfa\xfb\xfd].../x", MX_RC_LEVELS_NOT_PRECEDED},
        {"/...", MX_RC_PATTERN_INCOMPLETE},
        {"/x/...", MX_RC_PATTERN_INCOMPLETE},
        {"/[a-", MX_RC_PATTERN_INCOMPLETE},
        {"/[a", MX_RC_PATTERN_INCOMPLETE},
        {"/[", MX_RC_PATTERN_INCOMPLETE},
        {"/[]", MX_RC_PATTERN_INCOMPLETE}, // ']' right after '[' is a member
        {"/[\\", MX_RC_PATTERN_INCOMPLETE},
        {"/[a-\\", MX_RC_PATTERN_INCOMPLETE},
        {"/[a-]", MX_RC_PATTERN_INCOMPLETE}, // ']' is the range's upper end
        {"/.../x", 0},
        {"/.../.../x", 0},
        {".../x", 0}, // with the leading prefix the wildcard follows its delimiter
        {"/a..b", 0},
        {"", 0},
        {"/[]a]", 0},
        {"/x\\", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compile(c.pattern).rc, c.rc) << c.pattern;

    u8 buf[64];
    EXPECT_EQ(mxCompile(nullptr, buf, sizeof buf, nullptr, unixChars(), 0), RC_INVALID_PARM);
    EXPECT_EQ(mxCompile("/x", nullptr, 64, nullptr, unixChars(), 0), RC_INVALID_PARM);
}

TEST(MxCompile, HeaderCounts)
{
    struct Case {
        const char* pattern;
        u16 minLength, openCount;
    } cases[] = {
        {"*.o", 2, 2},        // prefix: one any-levels, then the any-string
        {"/.../core", 5, 1},  // the delimiter before "..." serves after it too
        {"/.../.../x", 2, 2},
        {"/x?", 3, 0},
        {"/[ab]", 2, 0},
        {"/tmp/*", 5, 1},
        {".../x", 1, 2},
        {"", 0, 1},
    };
    for (const Case& c : cases) {
        Compiled p = compile(c.pattern);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        MxPatternHeader h = mxPatternHeader(p.bytes.data());
        EXPECT_EQ(h.minLength, c.minLength) << c.pattern;
        EXPECT_EQ(h.openCount, c.openCount) << c.pattern;
        EXPECT_EQ(p.bytes.back(), MX_OP_END) << c.pattern;
    }
}

// The compiler counts each byte before writing it: a buffer one byte short
// of what a pattern needs gives 146 and nothing is written past it.
TEST(MxCompile, BufferTooSmallNeverWrittenPast)
{
    for (const char* text : {"", "a", "/x", "*.o", "/.../core", "/[a-z]*", "/tmp/*[a]?x"}) {
        EXPECT_EQ(compile(text, unixChars(), 0, 4).rc, MX_RC_BUFFER_TOO_SMALL) << text;
        u32 need = (u32)compile(text).bytes.size();
        for (u32 size = 0; size <= need; ++size) {
            std::vector<u8> buf(size + 16, 0xee);
            u32 used = 0;
            int rc = mxCompile(text, buf.data(), (i32)size, &used, unixChars(), 0);
            EXPECT_EQ(rc, size < need ? MX_RC_BUFFER_TOO_SMALL : 0) << text << " size " << size;
            for (size_t k = size; k < buf.size(); ++k)
                ASSERT_EQ(buf[k], 0xee) << text << " size " << size << " byte " << k;
        }
    }
    EXPECT_EQ(compile("/x", unixChars(), 0, -5).rc, MX_RC_BUFFER_TOO_SMALL);

    // Every count is a 16-bit field: a pattern that would pass 65,535 bytes
    // is refused, however large the buffer.
    std::string longest = "/" + std::string(MX_PATTERN_MAX_BYTES - MX_HEADER_BYTES - MX_LITERAL_HEAD - 2, 'a');
    Compiled fits = compile(longest, unixChars(), 0, 100000);
    ASSERT_EQ(fits.rc, 0);
    EXPECT_EQ(fits.bytes.size(), MX_PATTERN_MAX_BYTES);
    EXPECT_EQ(mxMatch(fits.bytes.data(), longest.c_str(), unixChars()), 1);
    EXPECT_EQ(compile(longest + "a", unixChars(), 0, 100000).rc, MX_RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(compile(longest + "*", unixChars(), 0, 100000).rc, MX_RC_BUFFER_TOO_SMALL);
}

TEST(MxCompile, DriveSeparatorSets)
{
    MxSpecialChars drive = charsOf(13);
    struct Case {
        const char* pattern;
        const char* shown; // with this platform's characters
    } cases[] = {
        {"c:foo", "c:\\...\\foo"},  // levels inserted after the drive
        {"c:\\foo", "c:\\foo"},
        {"\\foo", "*:\\foo"},       // a delimiter before any drive: any drive
        {"*.o", "*:\\...\\*.o"},    // no drive at all: any drive, any level
        {"c:", "c:\\...\\"},
    };
    for (const Case& c : cases) {
        Compiled p = compile(c.pattern, drive);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        EXPECT_EQ(display(p), c.shown) << c.pattern;
    }
    EXPECT_EQ(match("c:foo", "c:\\x\\foo", drive), 1);
    EXPECT_EQ(match("c:foo", "c:\\foo", drive), 1);
    EXPECT_EQ(match("*.o", "d:\\src\\a.o", drive), 1);
    EXPECT_EQ(match("\\foo", "d:\\x\\foo", drive), 0);
    // A class never takes the drive separator either.
    EXPECT_EQ(match("c:\\[:a]", "c:\\:", drive), 0);
}

// ---- Matching ----

TEST(MxMatch, Table)
{
    struct Case {
        const char* pattern;
        const char* name;
        int expected;
    } cases[] = {
        {"*.o", "/src/a.o", 1},   {"*.o", "/a.o", 1},       {"*.o", "/src/a.o/b", 0},
        {"*.o", "a.o", 0},        {"*.o", "/.o", 1},        {"*.o", "/a.c", 0},
        {"/tmp/*", "/tmp/x", 1},  {"/tmp/*", "/tmp/x/y", 0}, {"/tmp/*", "/tmp/", 1},
        {"/tmp/*", "/tmp", 0},    {"/tmp/*[a]", "/tmp/x/a", 0}, {"/tmp/*[a]", "/tmp/xa", 1},
        {"/tmp/*[a]", "/tmp/a", 1},
        {"/.../core", "/core", 1}, {"/.../core", "/a/b/core", 1}, {"/.../core", "/a/core/x", 0},
        {"/.../core", "/acore", 0}, {"/.../core", "/a/bcore", 0}, {"/.../core", "//core", 1},
        {"/.../x", "/ab/x", 1},   {"/.../x", "/xx", 0},      {"/.../*", "/", 1},
        {"/.../*", "/a/b", 1},
        {"/usr/.../lib/*.so", "/usr/lib/a.so", 1}, {"/usr/.../lib/*.so", "/usr/x/y/lib/a.so", 1},
        {"/usr/.../lib/*.so", "/usr/lib/x/a.so", 0},
        {"/.../.../x", "/x", 1},  {"/.../.../x", "/a/b/c/x", 1},
        {"core", "/core", 1},     {"core", "/x/core", 1},    {"core", "/xcore", 0},
        {"/[a-c]", "/a", 1},      {"/[a-c]", "/b", 1},       {"/[a-c]", "/c", 1},
        {"/[a-c]", "/d", 0},      {"/[a-c]", "/ab", 0},
        {"/[]a]", "/]", 1},       {"/[]a]", "/a", 1},        {"/[-a]", "/-", 1},
        {"/[-a]", "/a", 1},       {"/[a-c-f]", "/e", 1},     {"/[a-c-f]", "/-", 0},
        {"/[\\-x]", "/-", 1},     {"/[\\-x]", "/x", 1},      {"/[\\-x]", "/a", 0},
        {"/[a-\\]]", "/a", 1},    {"/[a-\\]]", "/]", 0},     {"/[!a]", "/!", 1},
        {"/[!a]", "/b", 0},       {"/[c-a]", "/c", 1},       {"/[c-a]", "/b", 0},
        {"/[/]", "//", 0},        {"/a[/]b", "/a/b", 0},     {"/*[/]", "/a/", 0},
        {"/x?", "/x", 0},         {"/x?", "/x/", 0},         {"/x?", "/xy", 1},
        {"/x*?", "/xy", 1},       {"/x*?", "/x", 0},         {"/x*?", "/x/", 0},
        {"/a*b*c", "/abc", 1},    {"/a*b*c", "/aXbYc", 1},   {"/a*b*c", "/ab/c", 0},
        {"/a*b*c", "/acb", 0},    {"/*/*.c", "/d/f.c", 1},   {"/*/*.c", "/d/e/f.c", 0},
        {"/a\\b", "/a\\b", 1},    {"/a..b", "/a..b", 1},     {"/**x", "/abx", 1},
        {"/*", "/", 1},           {"", "/", 1},              {"", "/a/b", 0},        {"", "/a/", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(match(c.pattern, c.name), c.expected) << c.pattern << " ~ " << c.name;
}

TEST(MxMatch, WithoutLeadingDelimiterRule)
{
    MxSpecialChars sc = charsOf(23); // '/' delimiter, leading_dirsep 0
    EXPECT_EQ(match("*.o", "a.o", sc), 1);
    EXPECT_EQ(match("*.o", "/a.o", sc), 0);
    // "..." as the very first characters needs no delimiter before it.
    EXPECT_EQ(match(".../x", "/x", sc), 1);
    EXPECT_EQ(match(".../x", "a/b/x", sc), 1);
    EXPECT_EQ(match(".../x", "x", sc), 0);
    EXPECT_EQ(mxPatternHeader(compile(".../x", sc).bytes.data()).minLength, 2);
}

TEST(MxMatch, FourDotMode)
{
    EXPECT_EQ(match("/..../x", "/a/b/x", unixChars(), MX_COMPILE_DFS), 1);
    EXPECT_EQ(match("/.../x", "/.../x", unixChars(), MX_COMPILE_DFS), 1); // three dots are literal
    EXPECT_EQ(match("/.../x", "/a/x", unixChars(), MX_COMPILE_DFS), 0);
    Compiled atEnd = compile("/....", unixChars(), MX_COMPILE_DFS);
    ASSERT_EQ(atEnd.rc, 0);
    EXPECT_EQ(display(atEnd), "/...");
    // Nothing after the wildcard is a pairing the matcher has no candidate
    // for: no match, and the error log says so.
    LogCapture log;
    EXPECT_EQ(mxMatch(atEnd.bytes.data(), "/a", unixChars()), 0);
    EXPECT_NE(log.take().find("matchto: We cannot be here (in matchto)"), std::string::npos);
}

// The Part's matcher, literally: a plain backtracking walk that tries every
// candidate of every open operation in order, with no memory of failures.
// Single-byte names only.
struct Reference {
    const u8* pat;
    const std::string& name;
    u8 dirsep;

    bool run(size_t pc, size_t pos) const
    {
        size_t n = name.size();
        switch (pat[pc]) {
        case MX_OP_END:
            return pos == n;
        case MX_OP_LITERAL: {
            size_t len = (size_t)pat[pc + 1] | ((size_t)pat[pc + 2] << 8);
            if (n - pos < len || std::memcmp(name.data() + pos, pat + pc + 3, len) != 0)
                return false;
            return run(pc + 3 + len, pos + len);
        }
        case MX_OP_CLASS: {
            if (pos >= n)
                return false;
            u8 c = (u8)name[pos];
            return ((pat[pc + 1 + c / 8] >> (c % 8)) & 1) && run(pc + 33, pos + 1);
        }
        case MX_OP_ONE:
            return pos < n && (u8)name[pos] != dirsep && run(pc + 1, pos + 1);
        case MX_OP_ANY:
        case MX_OP_LEVELS: {
            u8 op = pat[pc];
            size_t after = pc + 1;
            size_t p = (op == MX_OP_LEVELS && pos > 0) ? pos - 1 : pos;
            for (;; ++p) {
                bool ok;
                u8 next = pat[after];
                if (next == MX_OP_END)
                    ok = op == MX_OP_ANY && p == n;
                else if (next == MX_OP_LITERAL)
                    ok = p < n && (u8)name[p] == pat[after + 3];
                else if (next == MX_OP_CLASS)
                    ok = op == MX_OP_ANY && p < n && (u8)name[p] != dirsep &&
                         ((pat[after + 1 + (u8)name[p] / 8] >> ((u8)name[p] % 8)) & 1);
                else
                    ok = op == MX_OP_ANY;
                if (ok && run(after, p))
                    return true;
                if (p == n || (op == MX_OP_ANY && (u8)name[p] == dirsep))
                    return false;
            }
        }
        default:
            return false;
        }
    }
};

// Random patterns and names over a small alphabet: the matcher (which
// remembers failed retry points) agrees with the plain reference, and, for
// patterns without "..." that begin with the delimiter, with fnmatch under
// FNM_PATHNAME, whose '*', '?' and classes mean the same there.
TEST(MxMatch, AgreesWithReferenceAndFnmatch)
{
    const char* patternTokens[] = {"/", "/", "a", "b", ".", "*", "*", "?", "[ab]", "[a-b.]", "/.../", "ab"};
    const char* nameTokens[] = {"/", "a", "b", ".", "ab"};
    std::mt19937 rng(20240611);
    int compared = 0;
    int fnmatched = 0;
    int matched = 0;
    for (int round = 0; round < 5000; ++round) {
        // Mostly short names; some long enough that the remembered span
        // ends of one operation cross 64-bit words.
        bool longNames = round % 5 == 0;
        std::string pattern = (rng() % 4 == 0) ? "" : "/";
        for (int k = (int)(rng() % (longNames ? 5 : 7)); k >= 0; --k)
            pattern += patternTokens[rng() % std::size(patternTokens)];
        Compiled c = compile(pattern);
        if (c.rc != 0)
            continue;
        for (int j = 0; j < 25; ++j) {
            std::string name = "/";
            for (int k = longNames ? 40 + (int)(rng() % 60) : (int)(rng() % 9); k > 0; --k)
                name += nameTokens[rng() % std::size(nameTokens)];
            int got = mxMatch(c.bytes.data(), name.c_str(), unixChars());
            Reference ref{c.bytes.data(), name, '/'};
            int want = ref.run(MX_HEADER_BYTES, 0) ? 1 : 0;
            ASSERT_EQ(got, want) << pattern << " ~ " << name;
            ++compared;
            matched += got;
            if (pattern[0] == '/' && pattern.find("...") == std::string::npos) {
                int fn = fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0 ? 1 : 0;
                ASSERT_EQ(got, fn) << pattern << " ~ " << name << " (fnmatch)";
                ++fnmatched;
            }
        }
    }
    EXPECT_GT(compared, 20000);
    EXPECT_GT(fnmatched, 5000);
    EXPECT_GT(matched, 1000);
}

// Many '*' or "..." against long names that almost match: a plain
// backtracking walk takes time exponential in the number of wildcards; the
// matcher stays polynomial and gives the same results.
TEST(MxMatch, HostilePatternsStayFast)
{
    std::string stars = "/";
    for (int k = 0; k < 24; ++k)
        stars += "*a";
    std::string flat = "/" + std::string(4000, 'a');
    std::string levels = "/"; // "/.../a/.../a/ ... /b"
    for (int k = 0; k < 12; ++k)
        levels += ".../a/";
    levels += "b";
    std::string deep;
    for (int k = 0; k < 1500; ++k)
        deep += "/a";
    struct Case {
        std::string pattern, name;
        int expected;
    } cases[] = {
        {stars + "b", flat, 0},
        {stars + "b", flat + "b", 1},
        // The name ends as the pattern does, or the pattern ends in '*':
        // only the walk itself can tell.
        {stars + "?b", flat + "/b", 0},
        {stars + "b*", flat, 0},
        {stars + "b*", flat + "bc", 1},
        {levels, deep, 0},
        {levels, deep + "/b", 1},
        {levels + "*", deep + "/c", 0},
        {levels + "*", deep + "/bc", 1},
        {levels, deep + "/a/ab", 0},
    };
    auto begin = std::chrono::steady_clock::now();
    for (const Case& c : cases)
        EXPECT_EQ(match(c.pattern, c.name), c.expected) << c.pattern.substr(0, 20);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(seconds, 10.0);
}

// The allocation hook sees the retry stacks too large for the matcher's own
// area: many open operations, or long names.
size_t g_allocs = 0;
bool g_failAllocs = false;
bool countingHook(size_t)
{
    ++g_allocs;
    return g_failAllocs;
}

class MxMatchAlloc : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_allocs = 0;
        g_failAllocs = false;
        mxTestSetAllocHook(countingHook);
    }
    void TearDown() override { mxTestSetAllocHook(nullptr); }
};

// A name shorter than the minimum length is refused before any retry stack
// is taken; so is one that fails before the first open operation.
TEST_F(MxMatchAlloc, RetryStackOnlyWhenAnOpenOperationIsReached)
{
    std::string many = "/tmp/";
    for (int k = 0; k < 40; ++k)
        many += "*a";
    Compiled p = compile(many);
    ASSERT_EQ(mxPatternHeader(p.bytes.data()).minLength, 45);
    EXPECT_EQ(mxMatch(p.bytes.data(), "/tmp/aaaa", unixChars()), 0);
    EXPECT_EQ(mxMatch(p.bytes.data(), ("/usr/" + std::string(60, 'a')).c_str(), unixChars()), 0);
    EXPECT_EQ(g_allocs, 0u);
    EXPECT_EQ(mxMatch(p.bytes.data(), ("/tmp/" + std::string(60, 'a')).c_str(), unixChars()), 1);
    EXPECT_EQ(g_allocs, 1u);
    EXPECT_EQ(match("*.o", "/src/a.o"), 1);
    EXPECT_EQ(g_allocs, 1u) << "a small retry stack takes no allocation";
}

// A retry stack that cannot be had makes the name not match, and the error
// log says which name was given up, so a rule that stopped applying is seen.
TEST_F(MxMatchAlloc, NoMemoryMeansNoMatchAndALogLine)
{
    Compiled p = compile("*.o");
    std::string name = "/src/" + std::string(5000, 'x') + ".o";
    g_failAllocs = true;
    LogCapture log;
    EXPECT_EQ(mxMatch(p.bytes.data(), name.c_str(), unixChars()), 0);
    std::string text = log.take();
    EXPECT_EQ(g_allocs, 1u);
    EXPECT_NE(text.find("retry stack"), std::string::npos) << text;
    EXPECT_NE(text.find(name), std::string::npos) << text.substr(0, 200);
    g_failAllocs = false;
    EXPECT_EQ(mxMatch(p.bytes.data(), name.c_str(), unixChars()), 1);
}

// Compiled patterns that do not hold what the compiler writes never match;
// nothing past the length in the header is read (each copy below is exactly
// that long, so the sanitizer build sees any read past it).
TEST(MxMatch, DamagedPatternsNeverMatchNorReadPast)
{
    Compiled good = compile("/abc*x");
    ASSERT_EQ(good.rc, 0);
    ASSERT_EQ(mxMatch(good.bytes.data(), "/abcyyx", unixChars()), 1);

    struct Case {
        const char* what;
        std::vector<u8> bytes;
        const char* logged;
    };
    std::vector<Case> cases;
    for (u32 cut : {9u, 10u, 11u, 13u, 14u, 15u}) { // inside the run, before the end code
        std::vector<u8> b(good.bytes.begin(), good.bytes.begin() + cut);
        MxPatternHeader h = mxPatternHeader(b.data());
        h.length = cut;
        std::memcpy(b.data(), &h, sizeof h);
        cases.push_back({"cut", b, "damaged"});
    }
    {
        std::vector<u8> b = good.bytes;
        MxPatternHeader h = mxPatternHeader(b.data());
        h.openCount = 0;
        std::memcpy(b.data(), &h, sizeof h);
        cases.push_back({"open count too small", b, "damaged"});
    }
    cases.push_back({"header only", handPattern({}, 0, 0), "damaged"});
    cases.push_back({"unknown code", handPattern({MX_OP_LITERAL, 1, 0, '/', 2, MX_OP_END}, 1, 0),
                     "mxCompile: We cannot be here -- flagbyte = 02"});
    cases.push_back({"prefix code", handPattern({MX_OP_PREFIX, MX_OP_END}, 0, 0),
                     "mxCompile: We cannot be here -- flagbyte = 10"});
    cases.push_back({"empty run after any", handPattern({MX_OP_ANY, MX_OP_LITERAL, 0, 0, MX_OP_END}, 0, 1),
                     "damaged"});
    for (const Case& c : cases) {
        std::vector<u8> exact(c.bytes); // capacity == size
        LogCapture log;
        EXPECT_EQ(mxMatch(exact.data(), "/abcyyx", unixChars()), 0) << c.what;
        EXPECT_NE(log.take().find(c.logged), std::string::npos) << c.what;
    }
    EXPECT_EQ(mxMatch(nullptr, "/a", unixChars()), 0);
    EXPECT_EQ(mxMatch(good.bytes.data(), nullptr, unixChars()), 0);
}

// ---- Display ----

TEST(MxDisplayPattern, Table)
{
    struct Case {
        const char* pattern;
        const char* shown;
    } cases[] = {
        {"/[c-a]", "/[c]"},
        {"/[ba]", "/[ab]"},
        {"*.o", "/.../*.o"},
        {"/.../*.o", "/.../*.o"},
        {"/[a-c-f]", "/[abcdef]"},
        {"/[]a]", "/[]a]"},
        {"/[-a]", "/[-a]"},
        {"/[\\]]", "/[]]"},
        {"/[/]x", "/[]x"},
        {"/x?*", "/x?*"},
        {"/a\\b", "/a\\b"},
        {"/[\xfd-\xff]", "/[\xfd\xfe\xff]"},
        {"/[\xfe-\xff-a]", "/[\xfe\xff]"}, // after a range up to 255 nothing is above it
        {"/[\xff-\xff]", "/[\xff]"},
    };
    for (const Case& c : cases) {
        Compiled p = compile(c.pattern);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        EXPECT_EQ(display(p), c.shown) << c.pattern;
    }

    std::vector<u8> prefix = handPattern({MX_OP_PREFIX, MX_OP_LITERAL, 1, 0, '/', MX_OP_END}, 1, 0);
    char out[16];
    EXPECT_EQ(mxDisplayPattern(prefix.data(), out, sizeof out), 0);
    EXPECT_STREQ(out, "#/");
    EXPECT_EQ(mxDisplayPattern(handPattern({9, MX_OP_END}, 0, 0).data(), out, sizeof out), RC_INVALID_PARM);
    EXPECT_EQ(mxDisplayPattern(handPattern({MX_OP_ANY}, 0, 1).data(), out, sizeof out), RC_INVALID_PARM);
    EXPECT_EQ(mxDisplayPattern(handPattern({MX_OP_LITERAL, 9, 0, 'a', MX_OP_END}, 0, 0).data(), out, sizeof out),
              RC_INVALID_PARM);
    EXPECT_EQ(mxDisplayPattern(nullptr, out, sizeof out), RC_INVALID_PARM);
}

TEST(MxDisplayPattern, TextBufferTooSmall)
{
    Compiled p = compile("*.o"); // "/.../*.o" and a NUL: 9 bytes
    for (i32 size = 0; size <= 9; ++size) {
        char out[16];
        std::memset(out, 'z', sizeof out);
        EXPECT_EQ(mxDisplayPattern(p.bytes.data(), out, size), size < 9 ? MX_RC_BUFFER_TOO_SMALL : 0) << size;
        for (size_t k = (size_t)size; k < sizeof out; ++k)
            ASSERT_EQ(out[k], 'z') << size;
    }
}

// ---- Multi-byte names ----

// ja_JP.UTF-8 built with localedef into a temporary directory; LANG selects
// it when the locale object is created.
class MxMultiByte : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mxtest.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            why_ = "no temporary directory";
            return;
        }
        dir_ = tmpl;
        std::string cmd = "localedef -i ja_JP -f UTF-8 '" + dir_ + "/ja_JP.UTF-8' >/dev/null 2>&1";
        int rc = std::system(cmd.c_str());
        struct stat st;
        if (::stat((dir_ + "/ja_JP.UTF-8/LC_CTYPE").c_str(), &st) != 0)
            why_ = "localedef could not build ja_JP.UTF-8 (rc " + std::to_string(rc) + ")";
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    void SetUp() override
    {
        if (!why_.empty())
            GTEST_SKIP() << why_;
        ::setenv("LOCPATH", dir_.c_str(), 1);
        ::unsetenv("LC_ALL");
        ::setenv("LANG", "ja_JP.UTF-8", 1);
        NlsInfoObject* nls = newNlsGlobalObject(nullptr)->nls;
        if (!nls || nls->csKind != NLS_KIND_MBCS)
            GTEST_SKIP() << "the locale object did not take the multi-byte set";
    }
    void TearDown() override
    {
        destroyNlsGlobalObject();
        ::unsetenv("LANG");
        ::unsetenv("LOCPATH");
        std::setlocale(LC_ALL, "C");
    }
    static std::string dir_;
    static std::string why_;
};
std::string MxMultiByte::dir_;
std::string MxMultiByte::why_;

#define NI "\xe6\x97\xa5"  // U+65E5, three bytes
#define HON "\xe6\x9c\xac" // U+672C, three bytes

TEST_F(MxMultiByte, OneCharacterTakesAWholeCharacter)
{
    struct Case {
        const char* pattern;
        const char* name;
        int expected;
    } cases[] = {
        {"/?", "/" NI, 1},          {"/??", "/" NI, 0},          {"/?" HON, "/" NI HON, 1},
        {"/*" HON, "/" NI HON, 1},  {"/" NI "*", "/" NI HON, 1}, {"/*?", "/" NI, 1},
        {"/*" NI, "/" HON, 0},      {NI "*", "/a/" NI "x", 1},   {"/?", "/\xff", 1},
        {"/?x", "/\xe6x", 1},       {"/.../" HON, "/" NI "/" HON, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(match(c.pattern, c.name), c.expected) << c.pattern << " ~ " << c.name;
    Compiled p = compile("/" NI "?" HON);
    EXPECT_EQ(display(p), "/" NI "?" HON);
    EXPECT_EQ(mxPatternHeader(p.bytes.data()).minLength, 8);
}

TEST_F(MxMultiByte, MultiByteCharacterInClassIsRefused)
{
    for (const char* pattern : {"/[" NI "]", "/[a" NI "]", "/[a-" NI "]", "/[\\" NI "]"})
        EXPECT_EQ(compile(pattern).rc, MX_RC_MULTIBYTE_IN_CLASS) << pattern;
    EXPECT_EQ(compile("/[ab]" NI).rc, 0);
}

// In a single-byte locale the same bytes are three characters.
TEST(MxSingleByte, MultiByteTextIsBytes)
{
    EXPECT_EQ(match("/?", "/" NI), 0);
    EXPECT_EQ(match("/???", "/" NI), 1);
    EXPECT_EQ(compile("/[" NI "]").rc, 0);
}

} // namespace
