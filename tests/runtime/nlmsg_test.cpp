// Message catalog and print family: catalog open and its fall-backs, the
// message cache, plain and ordered inserts, each print function and where
// its output goes, reply characters, the programming-interface text and the
// event-log items.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "runtime/errlog.h"
#include "runtime/nlmsg.h"
#include "runtime/trace.h"
#include "tests/runtime/nltestkit.h"

using namespace nltest;

namespace {

// Runs the message layer against small catalogs built in a scratch directory: the generator turns
// this source into en_US, while malformedLines goes unchecked into xx_XX. A test initialises the
// layer, prints by message number and then looks where the text went: a buffer, the callbacks'
// g_received lists by severity, a captured stream or a log file. GetMsg keeps records in a cache,
// so tests that switch catalogs flush it first, or a number used before would still show its old
// text. The last part calls nlLogPrintf and takes the binary event items apart again with items().
const char* const TEST_SOURCE = R"(5 I args=s "Info %s.\n"
6 T args=s "Text %s"
7 W args=d "Warn %d.\n"
8 E args=s "Error %s.\n"
9 L args=- "Logged body\n"
10 Z args=- "Trace body\n"
12345 E args=d "Five %d.\n"
20 I args=s,s "A=%2$s B=%1$s"
21 I args=*,d,s,lu,f "[%4$.1f|%3$lu|%2$s|%1$*d]"
22 I reply="YN\n" args=s "Replace '%s'? "
23 E args=s,d "File '%s' not found, rc %d."
24 T args=s,d "%s and %d"
25 I args=*,d,ld,lu,c,f,s "w%*d l%ld u%lu c%c f%5.2f s%s"
26 I args=s "%s"
27 I args=s,s "%2$s%1$s"
28 T args=s,lld,d "%3$d %1$s %2$lld"
29 T args=s "%s"
11025 T args=s "Countdown %s\n"
)";

// Catalog texts the generator would refuse: each must be read as missing.
std::string malformedLines()
{
    const std::string z(1, '\x10'); // a zero byte, as the catalog stores it
    const std::string two("\x02"), one("\x01");
    // An ordered text has a zero marker where a plain one has the second blank after its
    // identifier; the block behind it starts with the number of inserts.
    auto ordered = [&](const char* id, const std::string& block) { return std::string(id) + " " + z + block; };
    // The description of one text insert: two zero bytes, then the fragment "%s" with its
    // terminator.
    const std::string textDesc = z + z + "%s" + z;
    std::string s;
    // These two letters fail differently: Q is reported on standard output when printed, while M
    // makes the message silently missing.
    s += rawLine(30, "GRZ0030Q  unknown severity");
    s += rawLine(31, "GRZ0031M  missing marker");
    // Order bytes 0 and 2: the 2 is out of range.
    s += rawLine(32, ordered("GRZ0032E", two + z + two + textDesc + textDesc + "a" + z + "b" + z + "c" + z));
    // Order bytes 1 and 1: one insert is never filled.
    s += rawLine(33, ordered("GRZ0033E", two + one + one + textDesc + textDesc + "a" + z + "b" + z + "c" + z));
    // A text value with a %d fragment.
    s += rawLine(34, ordered("GRZ0034E", one + z + z + z + "%d" + z + "a" + z + "b" + z));
    // The last piece is never terminated.
    s += rawLine(35, ordered("GRZ0035E", one + z + textDesc + "a" + z + "b"));
    // With %n printf would write to memory through an argument, so a text that holds one must not
    // reach the formatter in whatever spelling.
    s += rawLine(36, "GRZ0036E  stores %n here");
    // The C library's own flag and length modifiers, and a position, in front of an n.
    s += rawLine(39, "GRZ0039E  %s stores %In here");
    s += rawLine(40, "GRZ0040E  stores %hhn here");
    s += rawLine(41, "GRZ0041E  stores %1$n here");
    s += rawLine(42, "GRZ0042E  stores %Zn here");
    s += rawLine(43, "GRZ0043E  stores %'-*.*qn here");
    // The identifier has two digits where at least four are needed.
    s += rawLine(37, "GRZ37E  short identifier");
    // 31 inserts: more than the slots.
    s += rawLine(38, ordered("GRZ0038E", "\x1f"));
    return s;
}

class NlMsg : public MessageTest {
protected:
    void SetUp() override
    {
        MessageTest::SetUp();
        buildCatalog(dir_.path(), "en_US", TEST_SOURCE);
        // The malformed texts go into a second catalog (a locale of their own).
        buildRawCatalog(dir_.path(), "xx_XX", rawHeader() + malformedLines());
    }
    // The default capacity of 10 records is also what the cache tests count on.
    int initTest(const char* errorLog = nullptr, u32 capacity = 10) { return init(dir_.path(), errorLog, capacity); }
    std::string fmt(u32 msgNo, ...)
    {
        char buf[NL_MSG_BUFFER_SIZE];
        // Starts as an empty text, so the result is defined even if nothing is written to it.
        buf[0] = '\0';
        va_list args;
        va_start(args, msgNo);
        nlvsprintf(buf, msgNo, args);
        va_end(args);
        return buf;
    }
    ScratchDir dir_;
};

// ---- Catalog open ----

TEST_F(NlMsg, LocaleCOpensEnUsAtOnce)
{
    ASSERT_EQ(initTest(), 0);
    EXPECT_STREQ(language_, "en_US");
    EXPECT_STREQ(nlsGlobalObject.msgLocale, "en_US");
    EXPECT_EQ(fmt(5, "x"), "GRZ0005I Info x.\n");
}

TEST_F(NlMsg, TestFlagsAndClientTypeSetTheCodePageFlags)
{
    // The repository flag is on unless TST_ANSINLSREPOS is set. The display flag depends on the
    // client type, off for ctCLAPI and on for the others shown; the test flags override that, and
    // TST_OEMDISPLAY wins when both display flags are set.
    struct {
        std::vector<int> flags;
        u32 clientType;
        u32 oemLogMsgs, oemRepository, oemDisplay;
    } cases[] = {
        {{}, ctCLBackup, 0, 1, 1},
        {{}, ctCLAdmin, 0, 1, 1},
        {{}, ctCLAPI, 0, 1, 0},
        {{TST_OEMDISPLAY}, ctCLAPI, 0, 1, 1},
        {{TST_ANSIDISPLAY}, ctCLBackup, 0, 1, 0},
        {{TST_OEMDISPLAY, TST_ANSIDISPLAY}, ctCLBackup, 0, 1, 1},
        {{TST_OEMLOGMSGS}, ctCLBackup, 1, 1, 1},
        {{TST_ANSINLSREPOS}, ctCLBackup, 0, 0, 1},
    };
    for (const auto& c : cases) {
        // The test flags are global, so those of the previous case are cleared before this case
        // sets its own.
        for (TestFlagEntry& e : trTestVec)
            e = {};
        for (int f : c.flags)
            trTestVec[f].on = 1;
        setOptions(c.clientType);
        ASSERT_EQ(initTest(), 0); // a second call recomputes the flags too
        EXPECT_EQ(nlsGlobalObject.oemLogMsgs, c.oemLogMsgs) << c.flags.size() << " flags, type " << c.clientType;
        EXPECT_EQ(nlsGlobalObject.oemRepository, c.oemRepository) << c.flags.size() << " flags, type " << c.clientType;
        EXPECT_EQ(nlsGlobalObject.oemDisplay, c.oemDisplay) << c.flags.size() << " flags, type " << c.clientType;
    }
    for (TestFlagEntry& e : trTestVec)
        e = {};
}

TEST_F(NlMsg, UnknownLocaleFallsBackThroughItsBaseToEnUs)
{
    ::setenv("LC_ALL", "C.utf8", 1);
    // The scratch directory has catalogs for en_US and xx_XX alone, so with C.utf8 the open can
    // succeed just by falling back.
    ASSERT_EQ(initTest(), 0);
    EXPECT_STREQ(language_, "en_US");
    EXPECT_STREQ(nlsGlobalObject.msgLocale, "en_US");
    EXPECT_EQ(fmt(6, "y"), "Text y");
}

TEST_F(NlMsg, OpenCatTriesLocaleSearchPathThenTheWidenedLocale)
{
    ScratchDir other;
    buildCatalog(other.path(), "fr_FR", "6 T args=s \"fr %s\"\n");
    buildCatalog(other.path(), "de_DE", "6 T args=s \"de %s\"\n");
    // This folder is no locale; it is reached through NLSPATH, where %N stands for the catalog
    // name.
    buildCatalog(other.path(), "nls", "6 T args=s \"search path %s\"\n");
    ASSERT_EQ(initTest(), 0);
    struct Case {
        const char* locale;
        // Appended to the scratch path to form NLSPATH; null removes the variable, so that the
        // locale alone decides.
        const char* nlspath;
        const char* expected;
    } cases[] = {
        {"fr", nullptr, "fr x"},                    // two letters widened
        {"de_DE.ISO8859-1", nullptr, "de x"},       // cut at the '.'
        {"de_DE", nullptr, "de x"},                 // as it stands
        {"sv", "/nls/%N", "search path x"},         // the platform's search path first
    };
    for (const Case& c : cases) {
        if (c.nlspath)
            ::setenv("NLSPATH", (other.path() + c.nlspath).c_str(), 1);
        else
            ::unsetenv("NLSPATH");
        // All cases print message 6. Without the flush, the cached text of the previous case would
        // be returned.
        FlushNLSCache();
        ASSERT_EQ(openCat(other.path().c_str(), c.locale), 0) << c.locale;
        EXPECT_EQ(fmt(6, "x"), c.expected) << c.locale;
    }
    ::unsetenv("NLSPATH");
    EXPECT_EQ(openCat(other.path().c_str(), "pt"), 2);
    // After a failure language_ holds the last path tried, which shows that "pt" was widened to
    // pt_BR.
    EXPECT_EQ(std::string(language_), other.path() + "/pt_BR/" + NL_CATALOG_NAME);
}

TEST_F(NlMsg, NoCatalogReports610WithTheLastPathTried)
{
    ScratchDir empty;
    EXPECT_EQ(init(empty.path()), RC_CATALOG_NOT_OPEN);
    std::string path = empty.path() + "/en_US/" + NL_CATALOG_NAME;
    ASSERT_EQ(g_received[NL_SEV_E].size(), 1u);
    // With no catalog open this text cannot come from one, so it has to be part of the program. It
    // must reach the callback all the same.
    EXPECT_EQ(g_received[NL_SEV_E][0], "GRZ0101E NLInit: Unable to open message repository '" + path + "'.\n");
    EXPECT_STREQ(nlsGlobalObject.msgLocale, "en_US");
    EXPECT_EQ(nlprintf(5, "x"), 0);
    EXPECT_TRUE(g_received[NL_SEV_I].empty());
}

TEST_F(NlMsg, NothingPrintsBeforeInitOrAfterTerm)
{
    EXPECT_EQ(nlprintf(5, "x"), 0);
    ASSERT_EQ(initTest(), 0);
    // The result counts the body alone: "Info x.\n" is 8 characters, and the identifier in front
    // is left out.
    EXPECT_EQ(nlprintf(5, "x"), 8);
    nlterm();
    // Message 5 is still cached from the call before. Flushing makes sure that the next print
    // depends on the closed catalog.
    FlushNLSCache();
    EXPECT_EQ(nlprintf(5, "x"), 0);
    // A later nlinit opens the catalog again.
    ASSERT_EQ(initTest(), 0);
    EXPECT_EQ(nlprintf(5, "x"), 8);
    EXPECT_EQ(g_received[NL_SEV_I].size(), 2u);
}

TEST_F(NlMsg, RealCatalogIsBuiltForEnUsAndGerman)
{
    ASSERT_EQ(init(BVT_TEST_INSTALL_DIR), 0);
    // The arguments go in as option, file, line and text, while both languages place them
    // differently: English starts with the file, German with the option. The call is the same for
    // both.
    EXPECT_EQ(fmt(1036, "TOKEN", "dsm.opt", 7, "TOKEN x"),
              "GRZ1036E Options file 'dsm.opt', line 7: the option 'TOKEN' is not valid.\n    TOKEN x\n");
    FlushNLSCache();
    ASSERT_EQ(openCat(BVT_TEST_INSTALL_DIR, "de_DE"), 0);
    EXPECT_EQ(fmt(1036, "TOKEN", "dsm.opt", 7, "TOKEN x"),
              "GRZ1036E Die Option 'TOKEN' in Zeile 7 der Optionsdatei 'dsm.opt' ist ungültig.\n    TOKEN x\n");
    // Messages without a German text keep the English one.
    EXPECT_EQ(fmt(1824), "GRZ1824E The trace destination is longer than 768 characters.\n");
}

// ---- Cache ----

std::vector<u16> cacheOrder(const NlsInstanceData* d)
{
    std::vector<u16> order;
    // The records form a ring, so the walk ends when it is back at the head, and the loop tests at
    // its end because it also starts there. An empty cache has a null head and gives an empty
    // list.
    if (const NlMsgRecord* r = d->cacheHead) {
        do {
            order.push_back(r->msgNo);
            r = r->next;
        } while (r != d->cacheHead);
    }
    return order;
}

TEST_F(NlMsg, CacheKeepsTheMostRecentlyUsedUpToItsCapacity)
{
    std::string src;
    for (int n = 100; n <= 111; ++n)
        src += std::to_string(n) + " T args=- \"m" + std::to_string(n) + "\"\n";
    ScratchDir cat;
    buildCatalog(cat.path(), "en_US", src);
    ASSERT_EQ(init(cat.path()), 0);
    for (int n = 100; n < 110; ++n)
        ASSERT_NE(GetMsg(n), nullptr);
    // The most recently used record is at the head, so the order is the reverse of the requests.
    EXPECT_EQ(cacheOrder(data()), (std::vector<u16>{109, 108, 107, 106, 105, 104, 103, 102, 101, 100}));
    // A cached message becomes the most recently used; the eleventh
    // distinct one evicts the least recently used.
    ASSERT_NE(GetMsg(100), nullptr);
    // Message 100 was just moved to the front, which leaves 101 as the oldest. So 110 pushes out
    // 101, and 102 becomes the last.
    ASSERT_NE(GetMsg(110), nullptr);
    EXPECT_EQ(cacheOrder(data()), (std::vector<u16>{110, 100, 109, 108, 107, 106, 105, 104, 103, 102}));
    // A missing message changes nothing.
    EXPECT_EQ(GetMsg(999), nullptr);
    EXPECT_EQ(cacheOrder(data()).size(), 10u);
    // The links run both ways.
    const NlMsgRecord* h = data()->cacheHead;
    // In a ring the record before the head is the least recently used one, the next to be evicted.
    EXPECT_EQ(h->prev->msgNo, 102);
    EXPECT_EQ(h->next->prev, h);
}

TEST_F(NlMsg, CacheCapacityComesFromInit)
{
    ASSERT_EQ(initTest(nullptr, 2), 0);
    GetMsg(5);
    GetMsg(6);
    GetMsg(7);
    // With room for two records, the third request evicts message 5.
    EXPECT_EQ(cacheOrder(data()), (std::vector<u16>{7, 6}));
}

TEST_F(NlMsg, RecordAddedTwiceEndsTheProcess)
{
    ASSERT_EQ(initTest(), 0);
    // GetMsg has already put this record in the cache, so adding it again would link it into the
    // ring twice.
    NlMsgRecord* r = GetMsg(5);
    ASSERT_NE(r, nullptr);
    EXPECT_DEATH(AddList(r), "cache corrupted");
}

// ---- Texts and inserts ----

TEST_F(NlMsg, SeverityDecidesWhetherTheIdentifierIsPrinted)
{
    ASSERT_EQ(initTest(), 0);
    struct Case {
        u32 msgNo;
        std::string text;
        // The value returned by nlsprintf, which leaves out the identifier even where it is
        // printed: 8 for "Info x.\n". Severities T, L and Z print no identifier at all.
        int bodyLength;
    } cases[] = {
        {5, "GRZ0005I Info x.\n", 8},
        {6, "Text x", 6},
        {9, "Logged body\n", 12},
        {10, "Trace body\n", 11},
        {12345, "GRZ2345E Five 3.\n", 8}, // five digits print as four
    };
    for (const Case& c : cases) {
        char buf[NL_MSG_BUFFER_SIZE];
        // Message 12345 takes a %d and must be given an int. The others take a text or nothing,
        // and printf ignores a surplus argument.
        int n = c.msgNo == 12345 ? nlsprintf(buf, c.msgNo, 3) : nlsprintf(buf, c.msgNo, "x");
        EXPECT_EQ(buf, c.text) << c.msgNo;
        EXPECT_EQ(n, c.bodyLength) << c.msgNo;
    }
}

// Arguments are passed in the order of their numbers, with a width just before its value: 5 and 42
// print as "   42" at the end of message 21. Its 2.25 lies exactly halfway and prints as 2.2,
// since the C library rounds such a tie to the even digit.
TEST_F(NlMsg, OrderedInsertsAreFilledByTheirOrderBytes)
{
    ASSERT_EQ(initTest(), 0);
    // Order bytes 1, 0: the first argument fills the second insert.
    EXPECT_EQ(fmt(20, "first", "second"), "GRZ0020I A=second B=first");
    // Widths travel with their value; long and double values.
    EXPECT_EQ(fmt(21, 5, 42, "txt", 7UL, 2.25), "GRZ0021I [2.2|7|txt|   42]");
    // The text shows argument 3 first. The second must be read as a 64-bit value, since 2^40 would
    // be lost in 32 bits and the arguments behind it would shift.
    EXPECT_EQ(fmt(28, "s", 1LL << 40, -3), "-3 s 1099511627776");
    // The converted block is formatted again from the cache.
    EXPECT_EQ(fmt(20, "1", "2"), "GRZ0020I A=2 B=1");
}

TEST_F(NlMsg, MalformedCatalogTextsCountAsMissing)
{
    ASSERT_EQ(initTest(), 0);
    FlushNLSCache();
    ASSERT_EQ(openCat(dir_.path().c_str(), "xx_XX"), 0);
    testing::internal::CaptureStdout();
    for (u32 n : {31u, 32u, 33u, 34u, 35u, 36u, 37u, 38u, 39u, 40u, 41u, 42u, 43u}) {
        // The buffer starts with another text, so the check proves that the missing text was
        // written, not just left there.
        char buf[NL_MSG_BUFFER_SIZE] = "untouched";
        EXPECT_EQ(nlMessage(n, buf, "a", "b"), -1) << n;
        EXPECT_STREQ(buf, NL_MISSING_TEXT) << n;
    }
    // Nothing is printed for these texts; a missing message shows in the result and the buffer
    // alone.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // An unknown severity letter is reported.
    testing::internal::CaptureStdout();
    EXPECT_EQ(nlprintf(30), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error determining severity.\n");
    // None of the refused texts may stay in the cache, where a later request would find it.
    EXPECT_EQ(data()->cacheHead, nullptr);
    // A reply mark inside the identifier is none: the reply characters are
    // those behind the body.
    NlMsgRecord* r = nlRecordFromText(44, "G\x12Z00044E  text\x12YN");
    // \x12 introduces the reply characters. The one inside the identifier has to stay there as
    // text, while the five digits 00044 are cut to 0044 as usual.
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->response, "YN");
    EXPECT_STREQ(r->text, "G\x12Z0044E  text");
    // This record was made directly and not through GetMsg, so the test frees it itself.
    BVT_FREE(r);
}

TEST_F(NlMsg, FormattedTextsAreBoundedByTheirBuffers)
{
    ASSERT_EQ(initTest(), 0);
    std::string big(5000, 'x');
    // The 16 extra bytes hold '#' and show whether a function writes behind the size it is meant
    // to keep to.
    char buf[NL_MSG_BUFFER_SIZE + 16];
    std::memset(buf, '#', sizeof buf);
    int n = nlsprintf(buf, 26, big.c_str());
    // The body gets what remains after the terminator and the identifier prefix; the result again
    // counts the body alone.
    EXPECT_EQ(n, (int)(NL_MSG_BUFFER_SIZE - 1 - NL_PREFIX_LENGTH));
    EXPECT_EQ(std::strlen(buf), NL_MSG_BUFFER_SIZE - 1);
    EXPECT_EQ(buf[NL_MSG_BUFFER_SIZE], '#');
    // Ordered: the inserts share the scratch area; the result still fits.
    std::memset(buf, '#', sizeof buf);
    // Two inserts of 5000 characters each are more than the scratch area and the result can hold,
    // so both limits are met in one call.
    n = nlsprintf(buf, 27, big.c_str(), big.c_str());
    EXPECT_EQ(std::strlen(buf), NL_MSG_BUFFER_SIZE - 1);
    EXPECT_EQ(buf[NL_MSG_BUFFER_SIZE], '#');
    // A cut never leaves half a character: build a text of 2-byte characters.
    ::setenv("LC_ALL", "C.utf8", 1);
    // Takes the UTF-8 locale from the environment, so that the C library knows where a multi-byte
    // character ends.
    std::setlocale(LC_ALL, "");
    std::string umlauts;
    while (umlauts.size() < 4000)
        umlauts += "\xc3\xa4";
    n = nlsprintf(buf, 29, umlauts.c_str()); // no identifier: 3,071 bytes of room, odd
    // 3071 bytes hold 1535 whole characters, 3070 bytes; the odd byte left over stays unused
    // instead of taking half a character.
    EXPECT_EQ(n, (int)NL_MSG_BUFFER_SIZE - 2) << "cut inside a character";
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, "C");
}

// ---- Where the output goes ----

class NlMsgLogs : public NlMsg {
protected:
    void SetUp() override
    {
        // The base class builds the catalogs that initTest opens below, so it has to run first.
        NlMsg::SetUp();
        errorLog_ = logs_ / "error.log";
        schedLog_ = logs_ / "sched.log";
        setOptions(ctCLBackup, OPT_ERRLOG_KEEP_ALL, 'D', schedLog_);
        ASSERT_EQ(initTest(errorLog_.c_str()), 0);
    }
    // The logs have a directory of their own, in which neither file exists before a message is
    // written. Tests use that to show that nothing was logged.
    ScratchDir logs_;
    std::string errorLog_, schedLog_;
};

TEST_F(NlMsgLogs, NlprintfGoesToTheCallbackAndWarningsAlsoToTheErrorLog)
{
    EXPECT_EQ(nlprintf(5, "info"), 11);
    EXPECT_EQ(nlprintf(7, 3), 8);
    ASSERT_EQ(g_received[NL_SEV_I].size(), 1u);
    EXPECT_EQ(g_received[NL_SEV_I][0], "GRZ0005I Info info.\n");
    ASSERT_EQ(g_received[NL_SEV_W].size(), 1u);
    std::string log = readFile(errorLog_);
    EXPECT_EQ(log.find("Info info"), std::string::npos);
    EXPECT_NE(log.find(" GRZ0007W Warn 3.\n"), std::string::npos);
    EXPECT_FALSE(exists(schedLog_));
}

TEST_F(NlMsgLogs, SchedulerModeCopiesEveryMessageToTheScheduleLog)
{
    nlsGlobalObject.schedLogMode = 1;
    nlprintf(5, "one");
    nlprintf(6, "two\n");
    char buf[NL_MSG_BUFFER_SIZE];
    // nlsprintf just fills a buffer, so schedule mode does not copy its text to the log.
    nlsprintf(buf, 5, "not logged");
    nlprintf(11025, "5 minutes"); // never in the schedule log
    std::string sched = readFile(schedLog_);
    EXPECT_NE(sched.find("GRZ0005I Info one.\n"), std::string::npos);
    EXPECT_NE(sched.find(" Text two\n"), std::string::npos);
    EXPECT_EQ(sched.find("not logged"), std::string::npos);
    EXPECT_EQ(sched.find("Countdown"), std::string::npos);
    // The countdown message is kept from the schedule log but is still displayed through the
    // callback.
    EXPECT_EQ(g_received[NL_SEV_T].back(), "Countdown 5 minutes\n");
}

TEST_F(NlMsgLogs, ProgrammingInterfacePrintsNothingButStillLogs)
{
    // Changes the client type to the programming interface after the fixture has already
    // initialised the layer.
    setOptions(ctCLAPI, OPT_ERRLOG_KEEP_ALL, 'D', schedLog_);
    // The result is the body length, 11, although nothing is displayed; a caller cannot tell from
    // it that the output was held back.
    EXPECT_EQ(nlprintf(8, "api"), 11);
    EXPECT_TRUE(g_received[NL_SEV_E].empty());
    EXPECT_NE(readFile(errorLog_).find("GRZ0008E Error api.\n"), std::string::npos);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    nlfprintf(stdout, 5, "x");
    nlfprintf(stderr, 5, "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Only the standard streams are silenced for this client type; another file is still written.
    FILE* f = std::tmpfile();
    EXPECT_EQ(nlfprintf(f, 5, "file"), 11);
    std::rewind(f);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "GRZ0005I Info file.\n");
    std::fclose(f);
}

TEST_F(NlMsgLogs, FormattingFunctionsFillBuffersAndLogWarnings)
{
    char buf[NL_MSG_BUFFER_SIZE];
    // nlsprintf returns the length of the body, 9 here, and 0 for a missing message, whereas
    // nlMessage returns 0 for success and -1 for a missing one.
    EXPECT_EQ(nlsprintf(buf, 8, "s"), 9);
    EXPECT_STREQ(buf, "GRZ0008E Error s.\n");
    EXPECT_EQ(nlMessage(5, buf, "m"), 0);
    EXPECT_STREQ(buf, "GRZ0005I Info m.\n");
    EXPECT_EQ(nlMessage(4242, buf), -1);
    EXPECT_STREQ(buf, "?????");
    EXPECT_STREQ(nlmessage(6, "t"), "Text t");
    EXPECT_STREQ(nlmessage(4242), "?????");
    EXPECT_EQ(nlsprintf(buf, 4242), 0);
    // Formatting into a buffer reaches no callback, although the E message is written to the error
    // log.
    for (const auto& v : g_received)
        EXPECT_TRUE(v.empty());
    std::string log = readFile(errorLog_);
    EXPECT_NE(log.find("GRZ0008E Error s.\n"), std::string::npos);
    EXPECT_EQ(log.find("Info"), std::string::npos);
}

TEST_F(NlMsgLogs, NullCallbackPrintsToStandardOutputAndNlcprintfToStandardError)
{
    // Without a callback for its severity, a message goes to standard output instead of being
    // lost.
    nlsGlobalObject.callbacks[NL_SEV_I] = nullptr;
    testing::internal::CaptureStdout();
    nlprintf(5, "out");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GRZ0005I Info out.\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(nlcprintf(8, "err"), 11);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "GRZ0008E Error err.\n");
    EXPECT_FALSE(exists(errorLog_)); // nlcprintf logs nothing
}

TEST_F(NlMsgLogs, ResponseCharactersOfAPrompt)
{
    // Filled beforehand, so that an old reply left behind would show in the checks.
    char reply[NL_RESPONSE_SIZE] = "zzzzzzz";
    EXPECT_EQ(nlresponse(22, reply), 0);
    EXPECT_STREQ(reply, "YN\n");
    // A message without reply characters is no error: it gives 0 and an empty text. Just a missing
    // message gives -1.
    EXPECT_EQ(nlresponse(5, reply), 0);
    EXPECT_STREQ(reply, "");
    EXPECT_EQ(nlresponse(4242, reply), -1);
    // The reply characters are not part of the text.
    EXPECT_EQ(fmt(22, "f"), "GRZ0022I Replace 'f'? ");
}

// ---- Programming-interface text ----

TEST_F(NlMsg, ApiTextDropsInsertMarkers)
{
    // The inserts are dropped with the quotes around them, and the blanks close up: "File '%s' not
    // found, rc %d." becomes "File not found, rc.". Texts printed without an identifier get
    // GRZ0000X instead, and the %% of message 43 disappears as well.
    std::string src = "40 E args=s,d \"File '%s' not found, rc %d.\"\n"
                      "41 T args=- \"No identifier  here\"\n"
                      "42 I args=s,s \"Two %2$s and %1$s.\"\n"
                      "43 T args=- \"ends 100%%\"\n";
    ScratchDir cat;
    buildCatalog(cat.path(), "en_US", src);
    // Raw texts that put a marker at the very end, where looking for the character behind it could
    // run past the terminator.
    buildRawCatalog(cat.path(), "yy_YY", rawHeader() + rawLine(44, "GRZ0044E  quote at end '%") +
                                            rawLine(45, "GRZ0045E  at end @") + rawLine(46, "GRZ0046E  ''x'@ab"));
    ASSERT_EQ(init(cat.path()), 0);
    struct Case {
        u32 msgNo;
        const char* expected;
    } cases[] = {
        {40, "GRZ0040E File not found, rc."},
        {41, "GRZ0000X No identifier here"},
        {42, "GRZ0042I Two and."},
        {43, "GRZ0000X ends 100"},
    };
    char buf[NL_MSG_BUFFER_SIZE];
    for (const Case& c : cases) {
        nlapimsg(c.msgNo, buf);
        EXPECT_STREQ(buf, c.expected) << c.msgNo;
    }
    // Markers at the very end never read past the stored text.
    FlushNLSCache();
    ASSERT_EQ(openCat(cat.path().c_str(), "yy_YY"), 0);
    nlapimsg(44, buf);
    EXPECT_STREQ(buf, "GRZ0044E quote at end ");
    nlapimsg(45, buf);
    EXPECT_STREQ(buf, "GRZ0045E at end ");
    nlapimsg(46, buf);
    // The quotes vanish, and the @ takes the two letters behind it along, which leaves the x.
    EXPECT_STREQ(buf, "GRZ0046E x");
    std::strcpy(buf, "kept");
    nlapimsg(4242, buf);
    EXPECT_STREQ(buf, "kept");
}

// ---- Event log ----

u16 logPrintf(NlEventRecord* ev, u8* buf, u16 room, ...)
{
    va_list args;
    va_start(args, room);
    u16 n = nlLogPrintf(ev, buf, room, args);
    va_end(args);
    return n;
}

struct Item {
    // Counts the 4 bytes of length and kind as well, so an item without data has length 4.
    u16 length;
    u16 kind;
    std::string data;
};

std::vector<Item> items(const u8* p, size_t bytes)
{
    std::vector<Item> out;
    size_t i = 0;
    while (i + 4 <= bytes) {
        Item it;
        // Both fields are stored with the high byte first: the bytes 0 and 5 give a length of 5.
        it.length = (u16)(p[i] << 8 | p[i + 1]);
        it.kind = (u16)(p[i + 2] << 8 | p[i + 3]);
        // A length below 4 would make the data size wrap around, and 0 would keep the loop in
        // place; a length beyond the end would read past the items. The walk stops at the first
        // such item.
        if (it.length < 4 || i + it.length > bytes)
            break;
        it.data.assign((const char*)p + i + 4, it.length - 4);
        out.push_back(it);
        i += it.length;
    }
    return out;
}

TEST_F(NlMsg, EventItemsForAPlainBody)
{
    ASSERT_EQ(initTest(), 0);
    u8 buf[256];
    NlEventRecord ev{};
    ev.msgNo = 24;
    ev.flags = NL_EVT_ITEMS;
    u16 n = logPrintf(&ev, buf, sizeof buf, "abc", 258);
    std::string text = "abc and 258";
    EXPECT_EQ(ev.insertCount, 2);
    EXPECT_EQ(ev.severity, NL_EVTSEV_TEXT);
    EXPECT_EQ(ev.textLength, text.size());
    // "abc" takes 4 + 3 = 7 bytes, the number 4 + 4 = 8, and the text of 11 characters follows, 26
    // bytes in all.
    ASSERT_EQ(n, 7 + 8 + text.size());
    auto it = items(buf, 15);
    ASSERT_EQ(it.size(), 2u);
    EXPECT_EQ(it[0].kind, NL_ITEM_TEXT);
    EXPECT_EQ(it[0].data, "abc");
    EXPECT_EQ(it[1].kind, NL_ITEM_LONG);
    // 258 is 0x0102, stored in four bytes with the high byte first.
    EXPECT_EQ(it[1].data, std::string("\0\0\x01\x02", 4));
    EXPECT_EQ(std::string((const char*)buf + 15, text.size()), text);
}

TEST_F(NlMsg, EventItemsConsumeWidthsAndLongArguments)
{
    ASSERT_EQ(initTest(), 0);
    u8 buf[512];
    NlEventRecord ev{};
    ev.msgNo = 25;
    ev.flags = NL_EVT_ITEMS;
    // "w%*d l%ld u%lu c%c f%5.2f s%s"
    u16 n = logPrintf(&ev, buf, sizeof buf, 4, 7, 0x1122334455L, 0x10002UL, 'q', 1.5, "end");
    ASSERT_GT(n, 0);
    // Six inserts but five items: the double is counted and appears in the text, yet gets no item.
    // The width 4 is taken from the arguments without being counted.
    EXPECT_EQ(ev.insertCount, 6);
    EXPECT_EQ(ev.severity, NL_EVTSEV_INFO);
    // The text lies behind the items, so the total less the text length is where the items end.
    auto it = items(buf, n - ev.textLength);
    ASSERT_EQ(it.size(), 5u);
    EXPECT_EQ(it[0].data, std::string("\0\0\0\x07", 4));
    // The item keeps 0x22334455 of 0x1122334455, while the text below shows the whole number,
    // 73588229205.
    EXPECT_EQ(it[1].data, std::string("\x22\x33\x44\x55", 4)); // low 32 bits
    EXPECT_EQ(it[2].kind, NL_ITEM_SHORT);
    EXPECT_EQ(it[2].data, std::string("\0\x02", 2));           // low 16 bits
    EXPECT_EQ(it[3].kind, NL_ITEM_CHAR);
    EXPECT_EQ(it[3].data, "q");
    EXPECT_EQ(it[4].data, "end");
    EXPECT_EQ(std::string((const char*)buf + n - ev.textLength, ev.textLength),
              "GRZ0025I w   7 l73588229205 u65538 cq f 1.50 send");
}

TEST_F(NlMsg, EventItemsOfAnOrderedBodyFollowTheArguments)
{
    ASSERT_EQ(initTest(), 0);
    u8 buf[256];
    NlEventRecord ev{};
    ev.msgNo = 21;
    ev.flags = NL_EVT_ITEMS;
    testing::internal::CaptureStdout();
    u16 n = logPrintf(&ev, buf, sizeof buf, 5, 42, "txt", 7UL, 2.25);
    // The double of an ordered body gets no item; this line on standard output is the trace it
    // leaves.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "found fdouble\n");
    ASSERT_GT(n, 0);
    EXPECT_EQ(ev.insertCount, 4);
    auto it = items(buf, n - ev.textLength);
    // The items come in argument order, 42, "txt" and 7, although the text shows them the other
    // way round. The %lu value fills four bytes here, but two in a plain body.
    ASSERT_EQ(it.size(), 3u);
    EXPECT_EQ(it[0].data, std::string("\0\0\0\x2a", 4));
    EXPECT_EQ(it[1].data, "txt");
    EXPECT_EQ(it[2].data, std::string("\0\0\0\x07", 4));
}

TEST_F(NlMsg, EventTextAndItemsNeverPassTheRoom)
{
    ASSERT_EQ(initTest(), 0);
    std::string longText(300, 'L');
    u8 buf[64];
    NlEventRecord ev{};
    ev.msgNo = 24;
    ev.flags = NL_EVT_ITEMS | NL_EVT_STDOUT;
    for (u16 room : {(u16)0, (u16)10, (u16)40}) {
        // A fill pattern makes writes visible; the loop below checks the bytes from room to the
        // end of the buffer.
        std::memset(buf, 0xEE, sizeof buf);
        testing::internal::CaptureStdout();
        EXPECT_EQ(logPrintf(&ev, buf, room, longText.c_str(), 1), 0) << room;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing printed when it does not fit";
        for (size_t i = room; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], 0xEE) << "room " << room << " byte " << i;
    }
    // The text alone too long for the room.
    ev.flags = 0;
    // "abc and 1" has 9 characters and the room is 5, so the result is 0 instead of a cut text.
    EXPECT_EQ(logPrintf(&ev, buf, 5, "abc", 1), 0);
    // Missing message.
    ev.msgNo = 4242;
    EXPECT_EQ(logPrintf(&ev, buf, sizeof buf), 0);
    EXPECT_STREQ(data()->outBuffer, "?????");
}

TEST_F(NlMsgLogs, EventFlagsChooseTheOutputs)
{
    u8 buf[256];
    NlEventRecord ev{};
    ev.msgNo = 5;
    // Without NL_EVT_ITEMS the buffer receives the text alone, so the result equals the text
    // length.
    ev.flags = NL_EVT_NEWLINE | NL_EVT_STDOUT | NL_EVT_ERRORLOG | NL_EVT_CALLBACK;
    testing::internal::CaptureStdout();
    u16 n = logPrintf(&ev, buf, sizeof buf, "ev");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GRZ0005I Info ev.\n\n");
    EXPECT_EQ(n, ev.textLength);
    // The extra newline goes to standard output, the callback and the error log, but not into the
    // event buffer.
    EXPECT_EQ(std::string((const char*)buf, n), "GRZ0005I Info ev.\n");
    ASSERT_EQ(g_received[NL_SEV_I].size(), 1u);
    EXPECT_EQ(g_received[NL_SEV_I][0], "GRZ0005I Info ev.\n\n");
    EXPECT_NE(readFile(errorLog_).find("GRZ0005I Info ev.\n\n"), std::string::npos);
}

TEST(NlInsertItem, KindsAndRoom)
{
    u8 buf[32];
    u8* cur = buf;
    const u8* end = buf + sizeof buf;
    // A value is cut to the width of its kind: 0x141 becomes the byte 0x41, and 0x12345 below
    // becomes 0x2345.
    ASSERT_EQ(nlInsertItem(&cur, end, NL_ITEM_CHAR, 0x141, nullptr), 0);
    ASSERT_EQ(nlInsertItem(&cur, end, NL_ITEM_SHORT, 0x12345, nullptr), 0);
    ASSERT_EQ(nlInsertItem(&cur, end, NL_ITEM_LONG, 0xA1B2C3D4, nullptr), 0);
    ASSERT_EQ(nlInsertItem(&cur, end, NL_ITEM_TEXT, 0, "hi"), 0);
    // A kind without a data format of its own still gets its header: length 4, kind 9.
    ASSERT_EQ(nlInsertItem(&cur, end, 9, 0, nullptr), 0);
    const u8 expected[] = {0, 5, 0, 1, 0x41, 0, 6, 0, 2, 0x23, 0x45, 0, 8, 0, 3, 0xA1, 0xB2, 0xC3, 0xD4,
                           0, 6, 0, 5, 'h', 'i', 0, 4, 0, 9};
    // The items take 5 + 6 + 8 + 6 + 4 = 29 of the 32 bytes, which leaves fewer than a header
    // needs.
    ASSERT_EQ((size_t)(cur - buf), sizeof expected);
    EXPECT_EQ(std::memcmp(buf, expected, sizeof expected), 0);
    // Three bytes left: no item fits, and nothing is written.
    u8* before = cur;
    EXPECT_EQ(nlInsertItem(&cur, end, NL_ITEM_CHAR, 1, nullptr), -1);
    EXPECT_EQ(nlInsertItem(&cur, end, NL_ITEM_TEXT, 0, "x"), -1);
    // A refused item does not move the cursor, so the items written before it remain a complete
    // sequence.
    EXPECT_EQ(cur, before);
}

} // namespace
