// The message source and the catalogs built from it: every entry is well
// formed and declares the argument types its text takes; every message
// number the code passes to the print family exists, with as many inserts as
// the entry declares; and the built catalogs hold exactly the texts of the
// source, each readable by the message layer.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <nl_types.h>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "runtime/messages/msgsource.h"
#include "runtime/nlmsg.h"
#include "tests/runtime/nltestkit.h"

namespace {

// Reads the message source with the msgsrc functions and holds it against three things: its own
// rules, the program's code and the built catalogs. For the code it uses a small text scanner
// instead of a compiler: stripComments removes comments, callArgs splits a call into arguments,
// and scanUses turns both into a list of Use records with a message number and an insert count.
// The entries' declared arguments are the common measure, compared first with the text and then
// with the calls. The catalog test applies a language's overlay to the base entries and reads the
// result both through catgets and through GetMsg.
const std::string SOURCE_DIR = BVT_SOURCE_DIR;
// Built from SOURCE_DIR and therefore defined after it: constants of one file are initialised in
// the order in which they stand.
const std::string MSG_DIR = SOURCE_DIR + "/runtime/messages";

std::vector<msgsrc::Entry> readOrFail(const std::string& path)
{
    std::vector<msgsrc::Entry> entries;
    std::string error;
    // A check that does not return is needed here, since the function has a result. After a
    // failure the caller gets whatever was read and goes on with it.
    EXPECT_TRUE(msgsrc::readSource(path, entries, error)) << error;
    return entries;
}

// ---- The source ----

TEST(MessageSource, EveryEntryIsWellFormed)
{
    auto entries = readOrFail(MSG_DIR + "/bvtclient.msgs");
    ASSERT_FALSE(entries.empty());
    const std::regex idForm("GRZ[0-9]{4,5}[ZTRKIWESL]");
    for (const auto& e : entries) {
        std::string id = msgsrc::identifier(e);
        EXPECT_TRUE(std::regex_match(id, idForm)) << id;
        // Three letters, at least four digits and the severity letter: 9999 gives 8 characters,
        // 10000 gives 9.
        EXPECT_EQ(id.size(), e.number < 10000 ? 8u : 9u) << id;
        // The letter the message layer finds is the entry's severity.
        size_t p = 4;
        // The scan starts behind the first digit, at index 4, and stops at the first character
        // that is no digit: index 7 for four digits, 8 for five.
        while (p < id.size() && std::isdigit((unsigned char)id[p]))
            ++p;
        EXPECT_EQ(id[p], e.severity) << id;
        // The argument types found in the text must equal the ones the entry declares, because
        // calls are later checked against the declaration alone.
        EXPECT_EQ(e.analysis.args, e.declaredArgs) << e.number;
        // A %p would be sent to the server's event log as a text pointer.
        EXPECT_EQ(e.text.find("%p"), std::string::npos) << e.number;
        EXPECT_LE(e.reply.size(), msgsrc::MAX_REPLY_CHARS) << e.number;
    }
}

TEST(MessageSource, OverlaysKeepTheirOriginalsArguments)
{
    auto base = readOrFail(MSG_DIR + "/bvtclient.msgs");
    // Whatever .msgs file lies beside the base counts as an overlay, so a new language is checked
    // without a change here.
    for (const auto& f : std::filesystem::directory_iterator(MSG_DIR)) {
        std::string name = f.path().filename().string();
        if (name == "bvtclient.msgs" || f.path().extension() != ".msgs")
            continue;
        auto overlay = readOrFail(f.path().string());
        // Each overlay is applied to a fresh copy of the base; otherwise the second would be
        // checked against texts the first had replaced.
        auto merged = base;
        std::string error;
        EXPECT_TRUE(msgsrc::applyOverlay(merged, overlay, error)) << name << ": " << error;
    }
}

TEST(MessageSource, TextAnalysis)
{
    // The expected types follow what a variadic call passes: %x counts as u, %hd as d, %e and %g
    // as f, and a width or precision given by * is an argument of its own, listed before its
    // value. Fifteen numbered inserts are accepted and sixteen refused.
    struct Case {
        const char* text;
        const char* args; // "" for none, null when refused
        bool ordered;
    } cases[] = {
        {"plain text 100%%", "", false},
        {"%s is %d (%u, %x, %c)", "s,d,u,u,c", false},
        {"%-10.*s|%*d", "*,s,*,d", false},
        {"%ld %lu %lld %llu %zu %zd %hd", "ld,lu,lld,llu,zu,zd,d", false},
        {"%5.2f %e %g %lf", "f,f,f,f", false},
        {"%2$s before %1$d", "d,s", true},
        {"%1$*d then %2$s", "*,d,s", true},
        {"%p", nullptr, false},
        {"%n", nullptr, false},
        {"%Lf", nullptr, false},
        {"%F", nullptr, false},
        {"%ls", nullptr, false},
        {"%1$s and %s", nullptr, false},  // mixed
        {"%2$s", nullptr, false},          // argument 1 unused
        {"%1$s %1$s", nullptr, false},     // used twice
        {"%1$*2$d", nullptr, false},       // numbered width
        {"ends in %", nullptr, false},
        {"has \x10 byte", nullptr, false},
        {"%1$d%2$d%3$d%4$d%5$d%6$d%7$d%8$d%9$d%10$d%11$d%12$d%13$d%14$d%15$d", "d,d,d,d,d,d,d,d,d,d,d,d,d,d,d", true},
        {"%1$d%2$d%3$d%4$d%5$d%6$d%7$d%8$d%9$d%10$d%11$d%12$d%13$d%14$d%15$d%16$d", nullptr, true},
    };
    for (const Case& c : cases) {
        msgsrc::Analysis a;
        std::string error;
        bool ok = msgsrc::analyseText(c.text, a, error);
        // A null list means that the text must be refused; the ordered column is then not looked
        // at.
        if (!c.args) {
            EXPECT_FALSE(ok) << c.text;
            continue;
        }
        ASSERT_TRUE(ok) << c.text << ": " << error;
        std::string got;
        // Joins the types with commas, so "%s is %d" gives "s,d" and a text without inserts gives
        // an empty string, as the table writes them.
        for (const auto& t : a.args)
            got += (got.empty() ? "" : ",") + t;
        EXPECT_EQ(got, c.args) << c.text;
        EXPECT_EQ(a.ordered, c.ordered) << c.text;
    }
}

TEST(MessageSource, DeclaredArgumentsMustMatchTheText)
{
    nltest::ScratchDir dir;
    struct Case {
        const char* source;
        // A part of the expected error text. It makes sure that the source is refused for the
        // intended reason and not for some other slip in the line.
        const char* reason;
    } cases[] = {
        {"10 E args=s \"%d\"\n", "but the text takes d"},
        {"10 E args=- \"%s\"\n", "but the text takes s"},
        {"10 Q args=- \"x\"\n", "severity"},
        {"10 M args=- \"x\"\n", "severity"},
        {"70000 E args=- \"x\"\n", "outside 1 to 65535"},
        {"10 E args=- \"x\"\n10 E args=- \"y\"\n", "given twice"},
        {"10 E reply=\"12345678\" args=- \"x\"\n", "1 to 7"},
        {"10 E args=q \"x\"\n", "args="},
        {"10 E args=- \"x\n", "unclosed"},
    };
    for (const Case& c : cases) {
        // The same file is written anew for each case. Its name is checked in the error below,
        // which has to lead to the place in the source.
        std::string path = dir / "t.msgs";
        nltest::writeFile(path, c.source);
        std::vector<msgsrc::Entry> entries;
        std::string error;
        EXPECT_FALSE(msgsrc::readSource(path, entries, error)) << c.source;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.source << " -> " << error;
        EXPECT_NE(error.find("t.msgs:"), std::string::npos) << error;
    }
}

// ---- Message numbers used by the code ----

struct Use {
    unsigned number;
    int inserts; // -1 when not countable (va_list forms, named constants)
    // The file and the call as found, so that a failure can be traced to its place.
    std::string where;
};

// Removes comments, keeping string literals and line count.
std::string stripComments(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Literals are copied whole before comment marks are looked for, so the slashes in "a//b"
        // do not start a comment.
        if (s[i] == '"' || s[i] == '\'') {
            char q = s[i];
            out += s[i++];
            while (i < s.size() && s[i] != q) {
                // Copies the backslash here and the character behind it below, so an escaped quote
                // does not end the literal.
                if (s[i] == '\\' && i + 1 < s.size())
                    out += s[i++];
                out += s[i++];
            }
            if (i < s.size())
                out += s[i];
        } else if (s.compare(i, 2, "//") == 0) {
            while (i < s.size() && s[i] != '\n')
                ++i;
            if (i < s.size())
                out += '\n';
        } else if (s.compare(i, 2, "/*") == 0) {
            size_t end = s.find("*/", i + 2);
            // A comment that is not closed drops the rest of the text.
            if (end == std::string::npos)
                break;
            for (size_t k = i; k < end; ++k)
                if (s[k] == '\n')
                    out += '\n';
            // Leaves i on the closing slash; the loop's own step then moves past it.
            i = end + 1;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The top-level arguments of the call whose '(' is at open.
std::vector<std::string> callArgs(const std::string& s, size_t open)
{
    std::vector<std::string> args;
    std::string cur;
    int depth = 0;
    // Starts on the opening parenthesis itself, which raises depth from 0 to 1 and is not copied
    // into the first argument.
    for (size_t i = open; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"' || c == '\'') {
            char q = c;
            cur += s[i++];
            while (i < s.size() && s[i] != q) {
                // An escaped character is copied together with its backslash, so a \" inside a
                // literal does not end it.
                if (s[i] == '\\')
                    cur += s[i++];
                cur += s[i++];
            }
            cur += q;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') {
            if (depth++ == 0)
                continue;
        } else if (c == ')' || c == ']' || c == '}') {
            // The bracket that closes the call ends the last argument. A call without arguments
            // therefore gives one empty string, not an empty list.
            if (--depth == 0) {
                args.push_back(cur);
                return args;
            }
        } else if (c == ',' && depth == 1) {
            args.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    // The text ended before the call was closed. The empty list makes scanUses pass over the call.
    return {};
}

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\n");
    size_t e = s.find_last_not_of(" \t\n");
    // When nothing but blanks is found, both searches fail, so testing b is enough to avoid a
    // wrong substr.
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Calls of the print family with a literal message number or a named
// constant of the same file, and every named message constant (MSG_... or
// kMsg... = number), whatever passes it on.
std::vector<Use> scanUses(const std::string& text, const std::string& where)
{
    struct Fn {
        const char* name;
        int msgIndex;     // argument index of the number
        // The number of inserts is the argument count less this index: nlMessage(1035, out,
        // "file") has 3 - 2 = 1.
        int firstInsert;  // argument index of the first insert; -1: none countable
    };
    static const Fn fns[] = {
        {"nlprintf", 0, 1},  {"nlfprintf", 1, 2}, {"nlsprintf", 1, 2}, {"nlcprintf", 0, 1},
        {"nlMessage", 0, 2}, {"nlmessage", 0, 1}, {"nlvsprintf", 1, -1}, {"nlresponse", 0, -1},
        {"nlapimsg", 0, -1}, {"trNlsPrintf", 2, 3}, {"trNlsLogPrintf", 3, 4},
    };
    std::vector<Use> uses;
    std::string s = stripComments(text);
    std::map<std::string, unsigned> constants;
    static const std::regex constRe("\\b((?:MSG_|kMsg)[A-Za-z0-9_]+)\\s*=\\s*([0-9]{4,5})\\b");
    // Constants are gathered before the calls, so a call can name one that is defined further
    // down. Each is also a use by itself, without an insert count, because it may be handed on in
    // a way the scanner cannot follow.
    for (auto it = std::sregex_iterator(s.begin(), s.end(), constRe); it != std::sregex_iterator(); ++it) {
        constants[(*it)[1]] = (unsigned)std::stoul((*it)[2]);
        uses.push_back({(unsigned)std::stoul((*it)[2]), -1, where + ": " + it->str()});
    }
    // The names here must match those in fns. A name that stood in this pattern alone would leave
    // fn null in the loop below.
    static const std::regex callRe("\\b(nlprintf|nlfprintf|nlsprintf|nlcprintf|nlMessage|nlmessage|nlvsprintf|"
                                   "nlresponse|nlapimsg|trNlsPrintf|trNlsLogPrintf)\\s*\\(");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), callRe); it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1];
        // The match ends with the parenthesis, so its last character is where callArgs has to
        // start.
        size_t open = (size_t)it->position(0) + it->length(0) - 1;
        auto args = callArgs(s, open);
        const Fn* fn = nullptr;
        for (const Fn& f : fns)
            if (name == f.name)
                fn = &f;
        int shift = 0;
        // TR_POS stands for the two position arguments.
        if (!args.empty() && trim(args[0]) == "TR_POS" && fn->msgIndex >= 2)
            shift = 1;
        // With TR_POS the indexes move down by one: in trNlsLogPrintf(TR_POS, TR_ERROR, 21153,
        // handle) the number is at 3 - 1 = 2, and 4 - (4 - 1) = 1 insert follows.
        int idx = fn->msgIndex - shift;
        if (idx < 0 || idx >= (int)args.size())
            continue;
        std::string arg = trim(args[idx]);
        unsigned number;
        // Accepts plain digits or a known constant. Declarations of the print functions match the
        // pattern too, but drop out here because their parameter is neither.
        if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos)
            number = (unsigned)std::stoul(arg);
        else if (constants.count(arg))
            number = constants[arg];
        else
            continue; // a variable: the number is not known here
        int inserts = fn->firstInsert < 0 ? -1 : (int)args.size() - (fn->firstInsert - shift);
        uses.push_back({number, inserts, where + ": " + name + "(" + arg + ")"});
    }
    return uses;
}

TEST(MessageUses, ScannerFindsLiteralNumbersAndCountsInserts)
{
    // The snippet mixes uses with two lines that must be ignored: a call inside a comment, and one
    // whose number is a variable. The commas in f(a, b) and "x,y" must not add inserts, which
    // leaves 2 for message 1044.
    std::string code = R"(
        // nlprintf(1111, a); in a comment is no use
        n = nlprintf(1823, name);
        nlfprintf(stderr, 1044, f(a, b), "x,y");
        nlsprintf(buf, number, a);
        trNlsLogPrintf(TR_POS, TR_ERROR, 21153, handle);
        nlMessage(1035, out, "file");
        enum { MSG_MP_CREATED = 21151 };
        constexpr u32 kMsgInUse = 11341;
        nlprintf(kMsgInUse, name, extra);
    )";
    auto uses = scanUses(code, "snippet");
    // A multimap, because 11341 occurs twice. Entries with the same key keep the order of
    // insertion, so the constant's -1 comes before the call's 2.
    std::multimap<unsigned, int> got;
    for (const Use& u : uses)
        got.insert({u.number, u.inserts});
    EXPECT_EQ(got, (std::multimap<unsigned, int>{
                       {1823, 1}, {1044, 2}, {21153, 1}, {1035, 1}, {21151, -1}, {11341, -1}, {11341, 2}}));
}

TEST(MessageUses, EveryNumberTheCodeUsesIsInTheSource)
{
    auto entries = readOrFail(MSG_DIR + "/bvtclient.msgs");
    // Holds pointers into entries, which must therefore stay unchanged while the map is in use.
    std::map<unsigned, const msgsrc::Entry*> byNumber;
    for (const auto& e : entries)
        byNumber[e.number] = &e;
    size_t scanned = 0;
    for (const char* folder : {"runtime", "protocol", "filesys", "unixware"}) {
        std::filesystem::path dir = SOURCE_DIR + "/" + folder;
        if (!std::filesystem::exists(dir))
            continue;
        for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
            std::string ext = f.path().extension().string();
            if (ext != ".cpp" && ext != ".h")
                continue;
            ++scanned;
            for (const Use& u : scanUses(nltest::readFile(f.path().string()), f.path().filename().string())) {
                auto it = byNumber.find(u.number);
                if (it == byNumber.end()) {
                    // Reports and goes on, so one run lists all the unknown numbers.
                    ADD_FAILURE() << u.where << " uses message " << u.number << ", which is not in bvtclient.msgs";
                    continue;
                }
                if (u.inserts >= 0) {
                    EXPECT_EQ((size_t)u.inserts, it->second->declaredArgs.size())
                        << u.where << " passes " << u.inserts << " inserts to message " << u.number;
                }
            }
        }
    }
    // Without this, a wrong source directory would find no files and the test would pass unseen.
    EXPECT_GT(scanned, 0u);
}

// ---- The built catalogs ----

class BuiltCatalog : public nltest::MessageTest {};

TEST_F(BuiltCatalog, HoldsExactlyTheSourceTextsAndEachIsReadable)
{
    auto base = readOrFail(MSG_DIR + "/bvtclient.msgs");
    for (const char* locale : {"en_US", "de_DE"}) {
        // A copy for each language, so the German overlay does not change the base. en_US is the
        // base itself and has no overlay.
        auto entries = base;
        if (std::string(locale) != "en_US") {
            auto overlay = readOrFail(MSG_DIR + "/" + locale + ".msgs");
            std::string error;
            ASSERT_TRUE(msgsrc::applyOverlay(entries, overlay, error)) << error;
        }
        std::string path = std::string(BVT_TEST_INSTALL_DIR) + "/" + locale + "/" + NL_CATALOG_NAME;
        // A name with a slash is taken as a path, so catopen does not search NLSPATH and opens
        // exactly this file.
        nl_catd cat = catopen(path.c_str(), NL_CAT_LOCALE);
        ASSERT_NE(cat, (nl_catd)-1) << path;
        for (const auto& e : entries)
            EXPECT_EQ(catgets(cat, NL_CATALOG_SET, (int)e.number, ""), msgsrc::catalogText(e)) << e.number;
        catclose(cat);

        // The cache is keyed by message number, so records of the previous language would
        // otherwise answer for this one.
        FlushNLSCache();
        // The message layer is initialised in the first round alone; after that openCat switches
        // the language.
        if (!data()->initialised) {
            ASSERT_EQ(init(BVT_TEST_INSTALL_DIR), 0);
        }
        ASSERT_EQ(openCat(BVT_TEST_INSTALL_DIR, locale), 0);
        for (const auto& e : entries) {
            NlMsgRecord* r = GetMsg(e.number);
            ASSERT_NE(r, nullptr) << locale << " " << e.number;
            // The record stores the severity as an index into the letters, so it is translated
            // back for the comparison.
            EXPECT_EQ(NL_SEVERITY_LETTERS[r->severity], e.severity) << e.number;
            EXPECT_STREQ(r->response, e.reply.c_str()) << e.number;
        }
    }
}

} // namespace
