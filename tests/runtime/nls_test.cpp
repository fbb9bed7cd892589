// Locale set-up, code page, date and time formats, both string operation
// sets and the UCS-2 table conversions. Locales other than C, C.UTF-8 and
// POSIX are compiled with localedef into a temporary directory that LOCPATH
// points at; tests that need one are skipped when it cannot be built.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "runtime/bvtmem.h"
#include "runtime/nls.h"
#include "runtime/nlsglobal.h"

namespace {

// A locale source of our own: en_US with a 12-hour time format, long AM and
// PM texts, a date format with '.' and the numeric separators of de_DE.
const char* const TWELVE_HOUR_SOURCE = R"(comment_char %
escape_char /
LC_IDENTIFICATION
copy "en_US"
END LC_IDENTIFICATION
LC_CTYPE
copy "en_US"
END LC_CTYPE
LC_COLLATE
copy "en_US"
END LC_COLLATE
LC_MONETARY
copy "en_US"
END LC_MONETARY
LC_NUMERIC
copy "de_DE"
END LC_NUMERIC
LC_TIME
abday "Sun";"Mon";"Tue";"Wed";"Thu";"Fri";"Sat"
day "Sunday";"Monday";"Tuesday";"Wednesday";"Thursday";"Friday";"Saturday"
abmon "Jan";"Feb";"Mar";"Apr";"May";"Jun";"Jul";"Aug";"Sep";"Oct";"Nov";"Dec"
mon "January";"February";"March";"April";"May";"June";"July";"August";"September";"October";"November";"December"
d_t_fmt "%a %d %b %Y %r %Z"
d_fmt "%d.%m.%y"
t_fmt "%I:%M:%S %p"
am_pm "morning";"evening"
t_fmt_ampm "%I:%M:%S %p"
END LC_TIME
LC_MESSAGES
copy "en_US"
END LC_MESSAGES
LC_PAPER
copy "en_US"
END LC_PAPER
LC_NAME
copy "en_US"
END LC_NAME
LC_ADDRESS
copy "en_US"
END LC_ADDRESS
LC_TELEPHONE
copy "en_US"
END LC_TELEPHONE
LC_MEASUREMENT
copy "en_US"
END LC_MEASUREMENT
)";

// Compiled locales of this test process, removed at exit.
class LocaleStore {
public:
    // The function-local static is built on first use and destroyed at exit, so one temporary
    // directory and its compiled locales serve all tests of the process.
    static LocaleStore& instance()
    {
        static LocaleStore store;
        return store;
    }

    // Compiles input (a locale source name or a file) with charmap as name.
    // Returns "" when the locale is usable, else why not.
    std::string build(const std::string& name, const std::string& input, const std::string& charmap)
    {
        // The result is cached by name alone, failures included: a locale that could not be built
        // is not tried again, and a second call with the same name but another input or charmap
        // gets the first answer.
        auto known = results_.find(name);
        if (known != results_.end())
            return known->second;
        std::string why;
        // dir_ is empty when the constructor could not create its directory; without this check
        // the output path would start at the root directory.
        if (dir_.empty()) {
            why = "no temporary directory";
        } else if (std::system("command -v localedef >/dev/null 2>&1") != 0) {
            why = "localedef is not installed";
        } else {
            // The single quotes keep the shell from splitting a path that contains blanks. The
            // output argument holds a slash, so localedef writes a directory of that path rather
            // than adding to the system's locale archive.
            std::string cmd = "localedef -i '" + input + "' -f '" + charmap + "' '" + dir_ + "/" + name +
                              "' >/dev/null 2>&1";
            // The exit status goes into the message but does not decide the result, since
            // localedef can return non-zero for mere warnings and still write its output. The
            // presence of the LC_CTYPE file decides instead.
            int rc = std::system(cmd.c_str());
            struct stat st;
            if (::stat((dir_ + "/" + name + "/LC_CTYPE").c_str(), &st) != 0)
                why = "localedef could not build " + input + " " + charmap + " (rc " + std::to_string(rc) +
                      "; locale sources missing?)";
        }
        results_[name] = why;
        return why;
    }

    // Another name for a built locale.
    std::string alias(const std::string& alias, const std::string& name, const std::string& input,
                      const std::string& charmap)
    {
        // The target has to be built first, and its reason for failure is passed on unchanged. The
        // link itself is not cached but made anew on each call.
        std::string why = build(name, input, charmap);
        if (!why.empty())
            return why;
        // An earlier call may have left a link of this name, and symlink fails when the path
        // exists, so the old one is removed first. A failing unlink just means that there was
        // none.
        std::string link = dir_ + "/" + alias;
        ::unlink(link.c_str());
        // The link's target is the bare name, which is resolved relative to the directory holding
        // the link, so it reaches the compiled locale next to it.
        if (::symlink(name.c_str(), link.c_str()) != 0)
            return "cannot link " + alias;
        return "";
    }

    std::string writeSource(const std::string& file, const char* text)
    {
        std::string path = dir_ + "/" + file;
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before localedef gets to read it. An existing file is overwritten.
        std::ofstream(path) << text;
        return path;
    }

    const std::string& dir() const { return dir_; }

private:
    LocaleStore()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer; the
        // string's own storage serves as one.
        std::string tmpl = (std::filesystem::temp_directory_path() / "nlstest.XXXXXX").string();
        // The path is stored after success alone, so an empty dir_ tells build() and the
        // destructor that there is no directory.
        if (::mkdtemp(tmpl.data()))
            dir_ = tmpl;
    }
    ~LocaleStore()
    {
        if (!dir_.empty()) {
            // The error_code overload reports a failed deletion through ec instead of throwing,
            // which a destructor must not do.
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    // Also the value LOCPATH is given; empty when the directory could not be created.
    std::string dir_;
    // Maps a locale name to the outcome of its build: "" for usable, otherwise the reason that the
    // skipped tests print.
    std::map<std::string, std::string> results_;
};

// LC_ALL outranks the single LC_ variables, and those outrank LANG. With all of them unset, a test
// can choose every category through LANG alone, and with nothing set the locale is "C". LOCPATH is
// not in the list and keeps the value useLocale gave it.
void clearLocaleEnvironment()
{
    static const char* const vars[] = {"LC_ALL",      "LC_CTYPE",   "LC_NUMERIC", "LC_TIME",
                                       "LC_COLLATE",  "LC_MONETARY", "LC_MESSAGES", "LC_PAPER",
                                       "LC_NAME",     "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT",
                                       "LC_IDENTIFICATION", "LANGUAGE", "LANG"};
    for (const char* v : vars)
        ::unsetenv(v);
}

// Each test starts from the environment's defaults and ends back in "C".
class NlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clearLocaleEnvironment();
        // The options are held outside the info object, so values left from another test would
        // change which formats setDateFmt and setTimeFmt pick.
        nlsSetDateTimeOptions(0, 0);
    }
    // The environment, the process locale and the date and time options outlive a test. Left as
    // they are, they would reach later tests, among them the plain TEST cases, which have no
    // fixture and expect the "C" locale.
    void TearDown() override
    {
        destroyNlsGlobalObject();
        clearLocaleEnvironment();
        std::setlocale(LC_ALL, "C");
        nlsSetDateTimeOptions(0, 0);
    }

    // Builds the locale and selects it through LANG. "" or why not.
    std::string useLocale(const std::string& lang, const std::string& built, const std::string& input,
                          const std::string& charmap)
    {
        // Call this before create(), because the object takes its locale from the environment.
        // When lang differs from built, LANG gets the name of a link: "ja" for instance leads to
        // the directory ja_JP.UTF-8, so the name handling can be tested apart from the locale
        // data.
        LocaleStore& store = LocaleStore::instance();
        std::string why = lang == built ? store.build(built, input, charmap)
                                        : store.alias(lang, built, input, charmap);
        if (!why.empty())
            return why;
        ::setenv("LOCPATH", store.dir().c_str(), 1);
        ::setenv("LANG", lang.c_str(), 1);
        return "";
    }

    // The compiled locale is the same for every caller; lang changes just the name under which it
    // is selected. The source is written before useLocale runs, since localedef reads it on the
    // first build.
    std::string useTwelveHourLocale(const std::string& lang = "xx_XX.ISO8859-1")
    {
        std::string src = LocaleStore::instance().writeSource("twelve_hour.src", TWELVE_HOUR_SOURCE);
        return useLocale(lang, "xx_XX.ISO8859-1", src, "ISO-8859-1");
    }

    // Passes no callbacks. The returned object belongs to the global object and is released by
    // destroyNlsGlobalObject, which TearDown calls, so a test must not free it or use it after
    // that.
    NlsInfoObject* create() { return newNlsGlobalObject(nullptr)->nls; }
};

// The 36 slots as plain pointers, in order.
void slotAddresses(const NlsInfoObject* o, const void* out[NLS_SLOT_COUNT])
{
    // Copies the function pointers as raw memory. This relies on StrLen being the first slot, on
    // the slots following each other without other fields between them, and on function and data
    // pointers having the same size. Moving a field into that range would break it.
    std::memcpy(out, &o->StrLen, NLS_SLOT_COUNT * sizeof(void*));
}

// ---- Locale set-up ----

TEST_F(NlsTest, EmptyEnvironmentGivesCLocaleDefaults)
{
    NlsInfoObject* o = create();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(getNlsGlobalObjectHandle()->nls, o);
    EXPECT_EQ(nlsInfo(), o);
    EXPECT_STREQ(o->localeName, "C");
    EXPECT_STREQ(o->language, "C");
    // The C locale's code set is called ANSI_X3.4-1968 by the platform; nlsMapCodeSetName turns
    // that into "646".
    EXPECT_STREQ(o->codeSetName, "646");
    EXPECT_EQ(o->csKind, NLS_KIND_SBCS);
    EXPECT_EQ(o->codePage, NLS_CP_ASCII);
    EXPECT_EQ(o->thousandSep, ',');
    EXPECT_EQ(o->decimalChar, '.');
    EXPECT_EQ(o->decimalCopy, '.');
    EXPECT_NE(o->convState, nullptr);

    const void* slots[NLS_SLOT_COUNT];
    slotAddresses(o, slots);
    for (int i = 0; i < NLS_SLOT_COUNT; ++i)
        EXPECT_NE(slots[i], nullptr) << "slot " << NLS_FIRST_SLOT + i;
    // Comparing addresses shows which operation set was installed, which the results of calls on
    // plain ASCII text could not tell apart.
    EXPECT_EQ(o->StrChr, &psSBCSStrChr);
    EXPECT_EQ(o->StriCmp, &psSBCSStriCmp);
    EXPECT_EQ(o->setDateFmt, &setDateFmt);
    EXPECT_EQ(o->setTimeFmt, &setTimeFmt);
}

TEST_F(NlsTest, GlobalObjectCopiesCallbacksAndReleasesInfoObject)
{
    // The array is zeroed and one entry filled, so the checks on entries 6 and 0 show that both
    // set and null callbacks are carried over.
    NlsOutputFn callbacks[NL_SEVERITY_COUNT] = {};
    callbacks[6] = [](const char*) { return 0; };
    NlsGlobalObject* g = newNlsGlobalObject(callbacks);
    EXPECT_EQ(g, getNlsGlobalObjectHandle());
    EXPECT_EQ(g, &nlsGlobalObject);
    EXPECT_EQ(g->callbacks[6], callbacks[6]);
    EXPECT_EQ(g->callbacks[0], nullptr);
    ASSERT_NE(g->nls, nullptr);

    destroyNlsGlobalObject();
    // g may still be read here because it points to nlsGlobalObject, a global that stays;
    // destroying releases just the info object behind it.
    EXPECT_EQ(g->nls, nullptr);
    // Before (or after) the object exists, text helpers get a C-locale
    // single-byte object rather than a null one.
    NlsInfoObject* fallback = nlsInfo();
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->csKind, NLS_KIND_SBCS);
    EXPECT_EQ(fallback->thousandSep, ',');
    EXPECT_EQ(fallback->StrLen("abc"), 3u);
    // This is the default with a four-digit year, unlike the "%m/%d/%y" that setDateFmt takes from
    // the C locale when the option is 0.
    EXPECT_STREQ(fallback->dateFmt, "%m/%d/%Y");
}

// The short name "ja" is a link to the UTF-8 locale. It must yield the language ja_JP while
// localeName keeps the name as given in LANG.
TEST_F(NlsTest, JapaneseLocaleNamesInstallTheMultiByteSet)
{
    struct Case {
        const char* lang;
        const char* language;
    } cases[] = {{"ja", "ja_JP"}, {"ja_JP.UTF-8", "ja_JP"}};
    for (const Case& c : cases) {
        // GTEST_SKIP returns from the function it stands in, so useLocale hands back the reason
        // and each test body does the skipping itself.
        std::string why = useLocale(c.lang, "ja_JP.UTF-8", "ja_JP", "UTF-8");
        if (!why.empty())
            GTEST_SKIP() << why;
        NlsInfoObject* o = create();
        EXPECT_STREQ(o->localeName, c.lang);
        EXPECT_STREQ(o->language, c.language) << c.lang;
        EXPECT_STREQ(o->codeSetName, "UTF-8");
        EXPECT_EQ(o->csKind, NLS_KIND_MBCS) << c.lang;
        // UTF-8 has no code page of its own here, so it falls back to 367, the same value as plain
        // ASCII.
        EXPECT_EQ(o->codePage, NLS_CP_ASCII);
        EXPECT_EQ(o->StrLen, &psMBCSStrLen);
        EXPECT_EQ(o->StriCmp, &psMBCSStriCmp);
        EXPECT_EQ(o->CharAdv, &psMBCSCharAdv);
        EXPECT_EQ(o->StrLenInChar("\xe6\x97\xa5\xe6\x9c\xac"), 2u); // two characters
        // The locale's date and time formats hold multi-byte text and are
        // too long: the defaults are used.
        o->setDateFmt(o);
        o->setTimeFmt(o);
        EXPECT_STREQ(o->dateFmt, "%m/%d/%Y");
        EXPECT_STREQ(o->timeFmt, "%H:%M:%S");
        EXPECT_STREQ(o->amStr, "");
        // The next pass needs a fresh object for its own locale name. After the last pass TearDown
        // destroys once more, so destroying has to accept that there is no object.
        destroyNlsGlobalObject();
    }
}

// Shows that the code set decides here and not the language: en_US is no Japanese locale and still
// gets the multi-byte set because its code set is UTF-8.
TEST_F(NlsTest, AUtf8LocaleOfAnyLanguageInstallsTheMultiByteSet)
{
    std::string why = useLocale("en_US.UTF-8", "en_US.UTF-8", "en_US", "UTF-8");
    if (!why.empty())
        GTEST_SKIP() << why;
    NlsInfoObject* o = create();
    EXPECT_STREQ(o->language, "en_US");
    EXPECT_EQ(o->csKind, NLS_KIND_MBCS);
    EXPECT_EQ(o->StrLen, &psMBCSStrLen);
    // "caf\u00e9": four characters in five bytes, and the last one is one step.
    const char* cafe = "caf\xc3\xa9";
    EXPECT_EQ(o->StrLenInChar(cafe), 4u);
    EXPECT_EQ(o->CharAdv(cafe + 3), cafe + 5);
    destroyNlsGlobalObject();
}

TEST_F(NlsTest, ZhCNIsKindFourWithLibraryStrChr)
{
    // LANG holds "Zh_CN" with a capital Z, a link to the compiled zh_CN.UTF-8. The name wins over
    // the code set: a UTF-8 locale would otherwise get the multi-byte kind, as the en_US test
    // shows.
    std::string why = useLocale("Zh_CN", "zh_CN.UTF-8", "zh_CN", "UTF-8");
    if (!why.empty())
        GTEST_SKIP() << why;
    NlsInfoObject* o = create();
    EXPECT_STREQ(o->language, "Zh_CN");
    EXPECT_EQ(o->csKind, NLS_KIND_SBCS_LIBCHR);
    EXPECT_EQ(o->StrLen("ab"), 2u);
    const char* empty = "";
    // Library strchr finds the terminator of an empty text; kind 1 gives null.
    EXPECT_EQ(o->StrChr(empty, '\0'), empty);
    EXPECT_EQ(o->StrrChr(empty, '\0'), empty);
    EXPECT_EQ(psSBCSStrChr(empty, '\0'), nullptr);
    EXPECT_EQ(psSBCSStrrChr(empty, '\0'), nullptr);
    EXPECT_EQ(o->StriCmp, &psSBCSStriCmp); // otherwise the single-byte set
}

TEST_F(NlsTest, Latin1LocaleGivesCodePage819AndItsSeparatorsAndFormats)
{
    std::string why = useTwelveHourLocale();
    if (!why.empty())
        GTEST_SKIP() << why;
    NlsInfoObject* o = create();
    EXPECT_STREQ(o->localeName, "xx_XX.ISO8859-1");
    EXPECT_STREQ(o->language, "xx_XX");
    // The platform reports ISO-8859-1; the stored name has lost the first hyphen, and code page
    // 819 is chosen from that spelling.
    EXPECT_STREQ(o->codeSetName, "ISO8859-1");
    EXPECT_EQ(o->codePage, NLS_CP_LATIN1);
    EXPECT_EQ(o->csKind, NLS_KIND_SBCS);
    EXPECT_EQ(o->thousandSep, '.');
    EXPECT_EQ(o->decimalChar, ',');
    EXPECT_EQ(o->decimalCopy, ',');

    o->setDateFmt(o);
    EXPECT_STREQ(o->dateFmt, "%d.%m.%y");
    EXPECT_EQ(o->dateSep, '.');
    o->setTimeFmt(o);
    // At 11 characters this is the longest length that the time format check accepts; a second
    // blank before %p would make it 12 and invalid.
    EXPECT_STREQ(o->timeFmt, "%I:%M:%S %p");
    EXPECT_EQ(o->timeSep, ':');
    EXPECT_STREQ(o->amStr, "morni"); // cut to 5 characters
    EXPECT_STREQ(o->pmStr, "eveni");

    // The single-byte set's case change follows the locale's letters.
    char text[] = "caf\xe9";
    // 0xE9 and 0xC9 are the small and capital e with acute in ISO 8859-1. In the "C" locale 0xE9
    // is no letter and would stay, so the result also shows that create() put the chosen locale
    // into force.
    o->NlsStrUpper(text);
    EXPECT_STREQ(text, "CAF\xc9");
}

TEST_F(NlsTest, LongLocaleNameIsCutTo19Characters)
{
    // The name has 37 characters: 15 up to the '@' and 22 from there on. The stored copy ends
    // after 19, giving "xx_XX.ISO8859-1@ave", while the locale itself is selected by the full name
    // through the link.
    const std::string lang = "xx_XX.ISO8859-1@averyverylongmodifier";
    std::string why = useTwelveHourLocale(lang);
    if (!why.empty())
        GTEST_SKIP() << why;
    NlsInfoObject* o = create();
    EXPECT_EQ(std::string(o->localeName), lang.substr(0, NLS_NAME_SIZE - 1));
    EXPECT_STREQ(o->language, "xx_XX");
}

TEST(NlsCodeSet, PlatformNamesAreSpelledAsThisSystemKeysOnThem)
{
    struct Case {
        const char* platform;
        const char* expected;
    } cases[] = {
        {"ISO-8859-1", "ISO8859-1"},
        {"ISO-8859-15", "ISO8859-15"},
        {"ANSI_X3.4-1968", "646"},
        {"CP850", "NUV-850"},
        {"UTF-8", "UTF-8"},
        {"EUC-JP", "EUC-JP"},
        {"", ""},
        {"A-CODE-SET-NAME-OF-MORE-THAN-20", "A-CODE-SET-NAME-OF-"},
    };
    for (const Case& c : cases) {
        char out[NLS_NAME_SIZE];
        // The buffer is filled with a non-zero character so that a missing terminator shows up as
        // extra text in the comparison. The last row has to fit 19 characters and the NUL.
        std::memset(out, 'Z', sizeof out);
        EXPECT_STREQ(nlsMapCodeSetName(c.platform, out, sizeof out), c.expected) << c.platform;
    }
}

TEST_F(NlsTest, CodePageFollowsTheCodeSetName)
{
    NlsInfoObject* o = create();
    struct Case {
        const char* codeSet;
        u32 codePage;
    } cases[] = {{"ISO8859-1", 819}, {"NUV-850", 850}, {"UTF-8", 367}, {"ISO8859-15", 367}, {"646", 367}};
    for (const Case& c : cases) {
        // The name is put straight into the object, which stands in for a locale of that code set.
        // psNlsInit takes no argument and derives the code page from the global object's name;
        // names it has no page for end up at 367.
        std::strcpy(o->codeSetName, c.codeSet);
        EXPECT_EQ(psNlsInit(), 0);
        EXPECT_EQ(o->codePage, c.codePage) << c.codeSet;
    }
    EXPECT_EQ(psNlsTerm(), 0);
    // psNlsTerm clears the pointer after releasing the conversion state, which is what makes the
    // second call harmless.
    EXPECT_EQ(o->convState, nullptr);
    EXPECT_EQ(psNlsTerm(), 0); // nothing left to release
}

// ---- Date and time formats ----

TEST_F(NlsTest, DateFormatOptionChoosesTheFormatAndSeparator)
{
    // One object goes through all rows, so their order matters: the rows for 9 and -1 expect the
    // format that the row for 5 left behind.
    NlsInfoObject* o = create();
    struct Case {
        int option;
        const char* format;
        char sep;
    } cases[] = {
        {1, "%m/%d/%Y", '/'}, {2, "%d-%m-%Y", '-'}, {3, "%Y-%m-%d", '-'},
        {4, "%d.%m.%Y", '.'}, {5, "%Y.%m.%d", '.'},
        {9, "%Y.%m.%d", '.'},  // an unknown value keeps the format
        {-1, "%Y.%m.%d", '.'},
        {0, "%m/%d/%y", '/'},  // the C locale's own format is valid
    };
    for (const Case& c : cases) {
        nlsSetDateTimeOptions(c.option, 0);
        o->setDateFmt(o);
        EXPECT_STREQ(o->dateFmt, c.format) << c.option;
        EXPECT_EQ(o->dateSep, c.sep) << c.option;
    }
    // Both start at a value that no row uses, so a getter that writes nothing would be noticed.
    // The zeros expected are those of the last row.
    int d = -5, t = -5;
    nlsGetDateTimeOptions(&d, &t);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(t, 0);
}

TEST_F(NlsTest, TimeFormatOptionChoosesFormatAmPmAndSeparator)
{
    // The rows build on each other. Option 4 comes first to fill in AM and PM, so that option 1
    // can show them being emptied, and the row for 7 relies on the format set by option 3.
    NlsInfoObject* o = create();
    struct Case {
        int option;
        const char* format;
        const char* am;
        const char* pm;
        char sep;
    } cases[] = {
        {4, "%I:%M:%S%p", "AM", "PM", ':'},
        {1, "%H:%M:%S", "", "", ':'}, // AM and PM are emptied first
        {2, "%H,%M,%S", "", "", ','},
        {3, "%H.%M.%S", "", "", '.'},
        {7, "%H.%M.%S", "", "", '.'}, // an unknown value keeps the format
        {0, "%H:%M:%S", "AM", "PM", ':'}, // the C locale's format and texts
    };
    for (const Case& c : cases) {
        nlsSetDateTimeOptions(0, c.option);
        o->setTimeFmt(o);
        EXPECT_STREQ(o->timeFmt, c.format) << c.option;
        EXPECT_STREQ(o->amStr, c.am) << c.option;
        EXPECT_STREQ(o->pmStr, c.pm) << c.option;
        EXPECT_EQ(o->timeSep, c.sep) << c.option;
    }
    // The info object is passed as an argument in these two functions, so a null one has to be
    // handled there.
    setDateFmt(nullptr); // no object: nothing happens
    setTimeFmt(nullptr);
}

TEST(NlsFormatCheck, DateFormats)
{
    // A valid text has three directives, one each for day, month and year, with one character
    // skipped between them. In "%m%d%Y" that skipped character is the '%' before d, so the next
    // step finds a 'd' where it needs a '%'.
    struct Case {
        const char* text;
        int valid;
    } cases[] = {
        {"%m/%d/%Y", 1}, {"%d.%m.%y", 1}, {"%Y-%m-%d", 1}, {"%d/%m/%Y", 1},
        {"%m/%d/%Y-x", 1},   // nothing after the third directive is examined
        {"%e/%m/%Y", 0},      // %e is no date directive
        {"%m/%m/%Y", 0},      // repeated letter
        {"%y/%Y/%d", 0},      // y together with Y
        {"%m%d%Y", 0},        // the separator step swallows the next '%'
        {"%m/%d", 0},         // two directives
        {"%m/%d/%Y_____", 0}, // 12 characters or more
        {"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validateDateFmtStr(c.text), c.valid) << (c.text ? c.text : "(null)");
}

TEST(NlsFormatCheck, TimeFormats)
{
    struct Case {
        const char* text;
        int valid;
    } cases[] = {
        {"%H:%M:%S", 1},   {"%I:%M:%S %p", 1}, {"%I:%M:%S%p", 1}, {"%M:%S:%H", 1},
        {"%S %M %I %p", 1},
        {"%H%M%S", 0},       // one directive, then the scan stops
        {"%H:%M:%S %p", 0},  // %p only with %I
        {"%p %I:%M:%S", 0},  // %p only as the fourth directive
        {"%H:%I:%M", 0},     // H and I exclude each other
        {"%H:%M:%S:%S", 0},  // repeated letter
        {"%H:%M", 0},        // no seconds
        {"%I:%M:%S  %p", 0}, // 12 characters
        {"%T", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validateTimeFmtStr(c.text), c.valid) << (c.text ? c.text : "(null)");
}

// ---- Single-byte set ----

TEST(NlsSingleByte, NullEmptyAndBoundaryRules)
{
    char text[] = "abc";
    EXPECT_EQ(psSBCSStrIsEmpty(nullptr), 1);
    EXPECT_EQ(psSBCSStrIsEmpty(""), 1);
    EXPECT_EQ(psSBCSStrIsEmpty("a"), 0);
    EXPECT_EQ(psSBCSStrChr(nullptr, 'a'), nullptr);
    EXPECT_EQ(psSBCSStrChr("", 'a'), nullptr);
    EXPECT_EQ(psSBCSStrChr(text, 'b'), text + 1);
    EXPECT_EQ(psSBCSStrrChr("abcb", 'x'), nullptr);

    EXPECT_EQ(psSBCSCharAdv(nullptr), nullptr);
    EXPECT_EQ(psSBCSCharAdv(text + 3), text + 3); // at the NUL
    EXPECT_EQ(psSBCSCharAdv(text), text + 1);
    // At the start of the text there is nothing to step back to, so the position is returned
    // unchanged instead of one in front of the buffer.
    EXPECT_EQ(psSBCSCharBack(text, text), text);
    EXPECT_EQ(psSBCSCharBack(text, text + 2), text + 1);
    EXPECT_EQ(psSBCSCharBack(nullptr, text), nullptr);
    EXPECT_EQ(psSBCSCharBack(text, nullptr), nullptr);
    EXPECT_EQ(psSBCSCharSize(text), 1);

    EXPECT_EQ(psSBCSIsSpace(nullptr), 0);
    EXPECT_EQ(psSBCSIsSpace("\t"), 1);
    EXPECT_EQ(psSBCSIsSpace("x"), 0);
    // Passing a negative char to the C classification functions is undefined, so bytes from 0x80
    // up have to be converted to unsigned before the call.
    EXPECT_EQ(psSBCSIsSpace("\xa0"), 0); // taken as unsigned, not a blank in C
    EXPECT_EQ(psSBCSIsAlpha('a'), 1);
    EXPECT_EQ(psSBCSIsUpper('a'), 0);
    EXPECT_EQ(psSBCSIsLower('a'), 1);
    EXPECT_EQ(psSBCSIsAlpha(300), 0); // outside a byte: no letter
    EXPECT_EQ(psSBCSToUpper('q'), 'Q');
    // A value outside the byte range comes back unchanged instead of being used for a lookup.
    EXPECT_EQ(psSBCSToLower(-7), -7);
    EXPECT_EQ(psSBCSInitCS(), 0);
    EXPECT_EQ(psSBCSCSSpace(), -1);
    EXPECT_EQ(psSBCSGetcType(), 0);
    // This set takes each byte as one character and does no decoding, so even the three bytes of a
    // UTF-8 character count as single-byte text.
    EXPECT_EQ(psSBCSIsSBCSStr("\xe6\x97\xa5"), 1);

    char mixed[] = "Ab1-z";
    // Works in place and returns its argument, so the lower-casing that follows starts from
    // "AB1-Z" and not from the original text.
    EXPECT_STREQ(psSBCSStrUpper(mixed), "AB1-Z");
    EXPECT_STREQ(psSBCSStrLower(mixed), "ab1-z");
    EXPECT_EQ(psSBCSStrUpper(nullptr), nullptr);
}

// A null text sorts before any other here, whereas psMBCSStriCmp puts it last. Code that sorts
// with StriCmp therefore depends on which set is installed.
TEST(NlsSingleByte, StriCmpOrdersNullFirstAndComparesUpperCased)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {nullptr, nullptr, 0}, {nullptr, "a", -1}, {"a", nullptr, 1}, {"abc", "ABC", 0},
        {"a", "B", -1},  {"B", "a", 1},  {"ab", "abc", -1}, {"", "", 0},
        {"[", "a", 1},   // upper-cased: '[' (0x5B) after 'A' (0x41)
    };
    for (const Case& c : cases) {
        int r = psSBCSStriCmp(c.a, c.b);
        // Reduces the result to -1, 0 or 1, since the sign is what counts and the size of a
        // difference is not part of the contract.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)");
    }
}

TEST(NlsSingleByte, StrDupIsATrackedCopy)
{
    EXPECT_EQ(psSBCSStrDup(nullptr), nullptr);
    const char* text = "copy me";
    char* copy = psSBCSStrDup(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    // The copy belongs to the caller and comes from the tracked allocator, so it is released with
    // BVT_FREE and not with free or delete.
    BVT_FREE(copy);
}

// ---- Multi-byte set (under the C.UTF-8 locale) ----

#define NI "\xe6\x97\xa5"  // U+65E5, 3 bytes
// The texts are put together from separate literals on purpose. Escapes are translated before
// adjacent literals are joined, so a following "a" or "c" is not taken as a further hex digit of
// the last escape.
#define HON "\xe6\x9c\xac" // U+672C
#define GO "\xe8\xaa\x9e"  // U+8A9E
#define E_ACUTE "\xc3\xa9"
// The capital, U+00C9, has two bytes like the small letter U+00E9, so changing case between them
// leaves the length of a text alone.
#define E_ACUTE_UP "\xc3\x89"
#define IDEO_SPACE "\xe3\x80\x80" // U+3000

// Sets just the process locale and creates no global object: the functions are called directly and
// decode according to LC_CTYPE. Under "C" the UTF-8 bytes would not be read as whole characters. A
// skip in SetUp leaves out the test body, but TearDown still runs.
class NlsMultiByte : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::setlocale(LC_ALL, "C.UTF-8"))
            GTEST_SKIP() << "the C.UTF-8 locale is not installed";
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(NlsMultiByte, LengthsCountCharactersAndKeepInvalidBytes)
{
    // The characters take 1, 2 and 3 bytes: six bytes in all, but three characters. StrLen counts
    // bytes like strlen, and StrLenInChar is the one that decodes.
    const char* text = "a" E_ACUTE NI;
    EXPECT_EQ(psMBCSStrLen(text), 6u);
    EXPECT_EQ(psMBCSStrLenInByte(text), 6u);
    EXPECT_EQ(psMBCSStrLenInChar(text), 3u);
    EXPECT_EQ(psMBCSStrLen(nullptr), 0u);
    EXPECT_EQ(psMBCSStrLenInChar(nullptr), 0u);
    EXPECT_EQ(psMBCSStrLenInChar("a\xff" "b"), 3u); // an invalid byte is one character
    EXPECT_EQ(psMBCSStrIsEmpty(""), 1);
    EXPECT_EQ(psMBCSStrIsEmpty(nullptr), 1);
    EXPECT_EQ(psMBCSStrIsEmpty(NI), 0);
}

TEST_F(NlsMultiByte, SearchesFindWholeCharacters)
{
    // Byte offsets in this text: 'a' 0, '/' 1, the three-byte character 2 to 4, '/' 5, e-acute 6
    // and 7, 'c' 8. Results are byte pointers although the search goes character by character.
    const char* text = "a/" NI "/" E_ACUTE "c";
    EXPECT_EQ(psMBCSStrChr(text, '/'), text + 1);
    EXPECT_EQ(psMBCSStrrChr(text, '/'), text + 5);
    EXPECT_EQ(psMBCSStrChr(text, 'c'), text + 8);
    EXPECT_EQ(psMBCSStrChr(text, 'x'), nullptr);
    // Searching for the terminator finds nothing, unlike the library's strchr, which would return
    // a pointer to it.
    EXPECT_EQ(psMBCSStrChr(text, '\0'), nullptr);
    EXPECT_EQ(psMBCSStrChr("", 'a'), nullptr);
    EXPECT_EQ(psMBCSStrChr(nullptr, 'a'), nullptr);
    // 0xA9 is the second byte of e-acute, not a character of the text.
    EXPECT_EQ(psMBCSStrChr(text, (char)0xa9), nullptr);
    const char* raw = "a\xa9";
    EXPECT_EQ(psMBCSStrChr(raw, (char)0xa9), raw + 1); // a lone byte is found

    // Both span functions return a number of characters. Here it is 2 for six matching bytes, so
    // the result must not be added to a pointer as it stands.
    EXPECT_EQ(psMBCSStrSpn(NI NI "a", NI), 2u);
    EXPECT_EQ(psMBCSStrcSpn("ab" NI "c", HON NI), 2u);
    EXPECT_EQ(psMBCSStrSpn(nullptr, "a"), 0u);
    // A missing set gives 0, not the length of the text that strcspn would return for an empty
    // set.
    EXPECT_EQ(psMBCSStrcSpn("a", nullptr), 0u);
    const char* brk = "ab" NI "c";
    EXPECT_EQ(psMBCSStrpBrk(brk, "x" NI), brk + 2);
    EXPECT_EQ(psMBCSStrpBrk(brk, HON), nullptr);
    EXPECT_EQ(psMBCSStrpBrk(nullptr, "a"), nullptr);
    // The searched pair begins at byte 1 and again at byte 6; the first place is returned.
    const char* hay = "x" E_ACUTE NI E_ACUTE NI;
    EXPECT_EQ(psMBCSStrStr(hay, E_ACUTE NI), hay + 1);
    EXPECT_EQ(psMBCSStrStr(hay, NI "x"), nullptr);
    EXPECT_EQ(psMBCSStrStr(hay, nullptr), nullptr);
    EXPECT_EQ(psMBCSStrStr(hay, ""), hay);
}

TEST_F(NlsMultiByte, CopiesAndAppendsCountCharacters)
{
    char dst[32];
    // With the buffer full of 'Z', the comparison below fails unless the copy writes its own
    // terminator, which strncpy would not do when the limit is reached. The limit of 2 stands for
    // characters, so six bytes and a NUL are written.
    std::memset(dst, 'Z', sizeof dst);
    EXPECT_EQ(psMBCSStrnCpy(dst, NI HON GO, 2), dst);
    EXPECT_STREQ(dst, NI HON);
    std::memset(dst, 'Z', sizeof dst);
    psMBCSStrnCpy(dst, "a\xff" NI, 5); // fewer characters than n: all of them
    EXPECT_STREQ(dst, "a\xff" NI);
    EXPECT_EQ(psMBCSStrnCpy(dst, nullptr, 3), dst);
    EXPECT_EQ(psMBCSStrnCpy(nullptr, "a", 3), nullptr);

    std::strcpy(dst, "a");
    // The limit counts the appended characters: two of them add six bytes to the one already
    // there. The destination needs room for those bytes and the NUL.
    EXPECT_STREQ(psMBCSStrnCat(dst, NI HON GO, 2), "a" NI HON);
    EXPECT_STREQ(psMBCSStrnCat(dst, nullptr, 2), "a" NI HON);
    std::strcpy(dst, "x");
    EXPECT_STREQ(psMBCSStrCat(dst, E_ACUTE), "x" E_ACUTE);
    EXPECT_STREQ(psMBCSStrCat(dst, nullptr), "x" E_ACUTE);
    EXPECT_EQ(psMBCSStrCat(nullptr, "a"), nullptr);
    EXPECT_STREQ(psMBCSStrCpy(dst, NI), NI);
    // A null source leaves the destination as it was, rather than emptying it; the next check
    // reads the earlier text.
    EXPECT_EQ(psMBCSStrCpy(dst, nullptr), dst);
    EXPECT_STREQ(dst, NI);
}

TEST_F(NlsMultiByte, ComparesSortNullLastAndFoldCase)
{
    // Null sorts last here, the reverse of the single-byte set. The direction of folding differs
    // too: lower-cased, '_' (0x5F) comes before 'a' (0x61), but upper-cased it would come after
    // 'A' (0x41).
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } icases[] = {
        {nullptr, nullptr, 0}, {nullptr, "a", 1}, {"a", nullptr, -1},
        {E_ACUTE_UP "t" E_ACUTE, E_ACUTE "T" E_ACUTE_UP, 0},
        {"a", "B", -1}, // the folded characters decide: 'a' < 'b'
        {"B", "a", 1},
        {"_", "a", -1}, // '_' (0x5F) before 'a' (0x61) once folded
        {"ab", "abc", -1}, {NI "a", NI "B", -1}, {"", "", 0},
    };
    for (const Case& c : icases) {
        int r = psMBCSStriCmp(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)");
    }

    // n counts characters. With n = 3 the texts differ in their third character, 'a' against 'b';
    // three bytes would cover just the first character and compare equal.
    struct NCase {
        const char* a;
        const char* b;
        size_t n;
        int sign;
    } ncases[] = {
        {NI HON "a", NI HON "b", 2, 0}, {NI HON "a", NI HON "b", 3, -1}, {"b", "a", 1, 1},
        {nullptr, nullptr, 1, 0},       {nullptr, "a", 1, 1},            {"a", nullptr, 1, -1},
        {"abc", "abd", 0, 0},
    };
    for (const NCase& c : ncases) {
        int r = psMBCSStrnCmp(c.a, c.b, c.n);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "(null)") << " n=" << c.n;
    }
    EXPECT_EQ(psMBCSStrCmp(NI, NI), 0);
}

TEST_F(NlsMultiByte, CaseChangeInPlaceNeverGrowsTheText)
{
    // A writable array is needed because the change is made in place. The invalid byte 0xFF stays
    // where it is, and the second call starts from the upper-cased result of the first.
    char text[] = "a" E_ACUTE NI "z\xff";
    EXPECT_STREQ(psMBCSStrUpper(text), "A" E_ACUTE_UP NI "Z\xff");
    EXPECT_STREQ(psMBCSStrLower(text), "a" E_ACUTE NI "z\xff");

    // U+0131 (2 bytes) upper-cases to 'I' (1 byte): the text shrinks.
    char dotless[] = "\xc4\xb1x";
    // The 'x' has to move one byte forward along with the terminator, because the first character
    // now takes one byte instead of two.
    EXPECT_STREQ(psMBCSStrUpper(dotless), "IX");
    // U+0250 (2 bytes) upper-cases to U+2C6F (3 bytes): kept as it is.
    char turned[] = "\xc9\x90" "b";
    // A longer result would overwrite the following character or run past the end of the buffer,
    // so that one character is left alone while the 'b' behind it is still changed.
    EXPECT_STREQ(psMBCSStrUpper(turned), "\xc9\x90" "B");
    EXPECT_EQ(psMBCSStrUpper(nullptr), nullptr);
}

TEST_F(NlsMultiByte, CharacterSteppingAndClasses)
{
    // The first character covers bytes 0 to 2, the 'x' is byte 3 and the NUL byte 4; the offsets
    // below refer to this layout.
    const char* text = NI "x";
    EXPECT_EQ(psMBCSCharAdv(text), text + 3);
    EXPECT_EQ(psMBCSCharAdv(text + 4), text + 4); // at the NUL
    EXPECT_EQ(psMBCSCharAdv(nullptr), nullptr);
    const char* bad = "\xff" "a";
    // An invalid byte is stepped over as one character, so a loop using CharAdv still moves on in
    // broken text.
    EXPECT_EQ(psMBCSCharAdv(bad), bad + 1);

    EXPECT_EQ(psMBCSCharBack(text, text), text);
    EXPECT_EQ(psMBCSCharBack(text + 3, text), text + 3); // start not below p
    EXPECT_EQ(psMBCSCharBack(text, text + 4), text + 3);
    EXPECT_EQ(psMBCSCharBack(text, text + 3), text);
    EXPECT_EQ(psMBCSCharBack(text, text + 2), text); // inside a character
    // With a null start the position itself comes back, while the single-byte set returns null for
    // the same call.
    EXPECT_EQ(psMBCSCharBack(nullptr, text), text);

    EXPECT_EQ(psMBCSCharSize(NI), 3);
    EXPECT_EQ(psMBCSCharSize(E_ACUTE), 2);
    EXPECT_EQ(psMBCSCharSize("a"), 1);
    EXPECT_EQ(psMBCSCharSize(""), 0);
    // The size is -1 for bytes that form no character and 0 at the end of the text, so a caller
    // that walks by this value has to check it first; CharAdv handles both cases itself.
    EXPECT_EQ(psMBCSCharSize("\xff"), -1);
    EXPECT_EQ(psMBCSCharSize("\xe6\x97"), -1); // cut short by the NUL

    EXPECT_EQ(psMBCSIsSpace(" "), 1);
    EXPECT_EQ(psMBCSIsSpace(IDEO_SPACE), 1);
    EXPECT_EQ(psMBCSIsSpace(NI), 0);
    EXPECT_EQ(psMBCSIsSpace(nullptr), 0);

    // Null is not counted as single-byte text, but an empty text is, as it holds no character that
    // takes more than one byte.
    EXPECT_EQ(psMBCSIsSBCSStr(nullptr), 0);
    EXPECT_EQ(psMBCSIsSBCSStr(""), 1);
    EXPECT_EQ(psMBCSIsSBCSStr("abc"), 1);
    EXPECT_EQ(psMBCSIsSBCSStr("ab" NI), 0);
    EXPECT_EQ(psMBCSIsAlpha('a'), 1);
    EXPECT_EQ(psMBCSToUpper('a'), 'A');
}

TEST_F(NlsMultiByte, StrTokReturnsTokensOfTheCallersText)
{
    // Byte offsets: first token 0 to 3, ',' 4, second token 5 to 7, ideographic space 8 to 10, ','
    // 11, third token from 12. The array must be writable, since each token is ended by a NUL put
    // over its delimiter.
    char text[] = NI "a," HON IDEO_SPACE "," GO;
    const char* delims = "," IDEO_SPACE;
    char* t1 = psMBCSStrTok(text, delims);
    // A null text goes on from where the previous call stopped. That position is kept between
    // calls, so the three calls must run in this order and nothing else may tokenise in between.
    char* t2 = psMBCSStrTok(nullptr, delims);
    char* t3 = psMBCSStrTok(nullptr, delims);
    EXPECT_EQ(t1, text);
    EXPECT_STREQ(t1, NI "a");
    EXPECT_EQ(t2, text + 5);
    EXPECT_STREQ(t2, HON);
    EXPECT_EQ(t3, text + 12); // behind a 3-byte and a 1-byte delimiter
    EXPECT_STREQ(t3, GO);
    EXPECT_EQ(psMBCSStrTok(nullptr, delims), nullptr);

    char other[] = ",,";
    EXPECT_EQ(psMBCSStrTok(other, ","), nullptr); // nothing but delimiters
    EXPECT_EQ(psMBCSStrTok(other, ""), nullptr);
    EXPECT_EQ(psMBCSStrTok(other, nullptr), nullptr);
}

TEST_F(NlsMultiByte, TextsBeyond2048CharactersAreHandledWhole)
{
    std::string longText;
    // 2999 characters of three bytes and a final 'x' make 3000 characters in 8998 bytes. The
    // single odd character at the very end shows that no function stops early.
    for (int i = 0; i < 2999; ++i)
        longText += NI;
    longText += "x";
    const char* t = longText.c_str();
    EXPECT_EQ(psMBCSStrLenInChar(t), 3000u);
    // The match starts at the last three-byte character, number 2998 counted from 0, which is byte
    // 8994; the 'x' follows at byte 8997.
    EXPECT_EQ(psMBCSStrStr(t, NI "x"), t + 2998 * 3);
    EXPECT_EQ(psMBCSStrrChr(t, 'x'), t + 2999 * 3);
    std::string other = longText;
    other.back() = 'y';
    EXPECT_LT(psMBCSStriCmp(t, other.c_str()), 0);
    // The texts differ in their last character alone, so a limit of 2999 must give equality and
    // 3000 a difference.
    EXPECT_EQ(psMBCSStrnCmp(t, other.c_str(), 2999), 0);
    EXPECT_LT(psMBCSStrnCmp(t, other.c_str(), 3000), 0);

    // Room for 2500 characters of three bytes plus 8 spare bytes, all 'Z'. A strlen of 7500 shows
    // that the terminator was written right behind the last copied character.
    std::string copy(3 * 2500 + 8, 'Z');
    psMBCSStrnCpy(copy.data(), t, 2500);
    EXPECT_EQ(std::strlen(copy.c_str()), 3u * 2500);
    EXPECT_EQ(std::memcmp(copy.data(), t, 3 * 2500), 0);

    std::string upper = longText;
    // Changing the string's own storage is allowed here because the text does not get longer.
    psMBCSStrUpper(upper.data());
    EXPECT_EQ(upper.substr(0, upper.size() - 1), longText.substr(0, longText.size() - 1));
    EXPECT_EQ(upper.back(), 'X');
}

TEST_F(NlsMultiByte, StrDupIsATrackedCopy)
{
    EXPECT_EQ(psMBCSStrDup(nullptr), nullptr);
    char* copy = psMBCSStrDup(NI "\xff");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, NI "\xff");
    BVT_FREE(copy);
}

// ---- UCS-2 tables and conversions ----

std::string units(std::initializer_list<u16> list)
{
    std::string out;
    for (u16 u : list)
        out.append(reinterpret_cast<const char*>(&u), sizeof u);
    // The units are appended in the byte order of the machine, so the expected texts match
    // conversions that read and write native 16-bit values.
    return out;
}

TEST(NlsUcs, TablesMarkControlsAndFollowTheirCodePages)
{
    const u32 pages[] = {367, 437, 819, 850};
    for (u32 cp : pages) {
        const u16* t = nlsGetUCSTable(cp);
        ASSERT_NE(t, nullptr) << cp;
        // 0xFFFF marks a byte without a character. The control bytes, NUL and 0x7F included, carry
        // the mark in each of the four tables, and the conversions stop on it.
        for (int b = 0; b < 0x20; ++b)
            EXPECT_EQ(t[b], 0xFFFF) << cp << " byte " << b;
        EXPECT_EQ(t[0x7F], 0xFFFF) << cp;
        for (int b = 0x20; b < 0x7F; ++b)
            EXPECT_EQ(t[b], b) << cp;
    }
    EXPECT_EQ(nlsGetUCSTable(1252), nullptr);
    const u16* ascii = nlsGetUCSTable(367);
    const u16* latin1 = nlsGetUCSTable(819);
    for (int b = 0x80; b < 0x100; ++b) {
        EXPECT_EQ(ascii[b], 0xFFFF);
        // Bytes 0x80 to 0x9F are control codes in this page and are marked; from 0xA0 on the
        // Unicode value equals the byte, so 0xE9 gives U+00E9.
        EXPECT_EQ(latin1[b], b < 0xA0 ? 0xFFFF : b);
    }
    const u16* pc = nlsGetUCSTable(437);
    const u16* pcLatin1 = nlsGetUCSTable(850);
    // Byte 0xE6 stands for the Greek mu U+03BC and not for the micro sign U+00B5, which is why
    // U+00B5 has no byte in page 437 in the reverse test.
    EXPECT_EQ(pc[0xE6], 0x03BC);
    EXPECT_EQ(pc[0x80], 0x00C7);
    EXPECT_EQ(pc[0xFF], 0x00A0);
    EXPECT_EQ(pcLatin1[0x82], 0x00E9);
    EXPECT_EQ(pcLatin1[0xD5], 0x0131);
    EXPECT_EQ(pcLatin1[0x9B], 0x00F8);
}

TEST(NlsUcs, LocalToUcs)
{
    struct Case {
        u32 cp;
        // A std::string carries its length, so a row can hold an embedded NUL. That NUL is a
        // control byte and ends the conversion with -2 after the 'a' has been written.
        std::string in;
        int rc;
        std::string out;
    } cases[] = {
        {819, "A\xe9", 0, units({0x41, 0xE9})},
        {819, "A\x85", -2, units({0x41})},
        {367, "\xe9", -2, ""},
        {437, "\xe6", 0, units({0x03BC})},
        {850, "\x82", 0, units({0x00E9})},
        {819, std::string("a\0", 2), -2, units({0x61})},
        {1252, "A", -1, ""},
    };
    for (const Case& c : cases) {
        u8 out[16];
        // Starts at a value no row expects, which shows that the count is set on failure as well:
        // 0 for an unknown page, and the bytes written before the bad character for -2.
        u32 outBytes = 99;
        int rc = nlsLocalToUcs(c.cp, reinterpret_cast<const u8*>(c.in.data()), (u32)c.in.size(), out,
                               sizeof out, &outBytes);
        EXPECT_EQ(rc, c.rc) << c.cp << " " << c.in;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outBytes), c.out) << c.cp << " " << c.in;
    }
    // Never past outSize.
    u8 small[5];
    std::memset(small, 0xEE, sizeof small);
    u32 outBytes = 0;
    // Three characters would need six bytes. With four allowed, two units are written and counted,
    // and the fifth byte of the buffer acts as a guard that has to keep its 0xEE.
    EXPECT_EQ(nlsLocalToUcs(819, reinterpret_cast<const u8*>("abc"), 3, small, 4, &outBytes), NLS_CONV_NO_ROOM);
    EXPECT_EQ(outBytes, 4u);
    EXPECT_EQ(small[4], 0xEE);
}

TEST(NlsUcs, UcsToLocal)
{
    // The 0xFFFF row matters for the reverse lookup: the tables hold that value as their mark,
    // from byte 0 on, so a plain search would find it and return a control byte. It has to be
    // refused like a character the page lacks.
    struct Case {
        u32 cp;
        std::string in;
        int rc;
        std::string out;
    } cases[] = {
        {819, units({0x41, 0xE9}), 0, "A\xe9"},
        {819, units({0x0085}), -2, ""},
        {819, units({0x41, 0x0141}), -2, "A"}, // no byte for U+0141 in 819
        {850, units({0x00E9}), 0, "\x82"},
        {437, units({0x03BC}), 0, "\xe6"},
        {437, units({0x00B5}), -2, ""},
        {367, units({0x00E9}), -2, ""},
        {367, units({0x41, 0x1F}), -2, "A"},
        {850, units({0x7F}), -2, ""},
        {437, units({0xFFFF}), -2, ""},
        {1252, units({0x41}), -1, ""},
    };
    for (const Case& c : cases) {
        u8 out[16];
        std::memset(out, 0xEE, sizeof out);
        u32 outBytes = 99;
        int rc = nlsUcsToLocal(c.cp, reinterpret_cast<const u8*>(c.in.data()), (u32)c.in.size(), out,
                               sizeof out, &outBytes);
        EXPECT_EQ(rc, c.rc) << c.cp;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outBytes), c.out) << c.cp;
        // The output ends with a NUL after each outcome, even for an unknown page, where it is the
        // first byte. The 0xEE fill makes sure that the zero was really written; outBytes does not
        // count it.
        EXPECT_EQ(out[outBytes], 0) << "terminated";
    }
    std::string three = units({0x41, 0x42, 0x43});
    u8 small[4];
    std::memset(small, 0xEE, sizeof small);
    u32 outBytes = 0;
    // Of the three bytes allowed, one is reserved for the terminator, so "AB" fits and 'C' does
    // not. The count is 2, and the fourth byte must stay untouched.
    EXPECT_EQ(nlsUcsToLocal(819, reinterpret_cast<const u8*>(three.data()), 6, small, 3, &outBytes),
              NLS_CONV_NO_ROOM);
    EXPECT_EQ(outBytes, 2u);
    EXPECT_STREQ(reinterpret_cast<char*>(small), "AB");
    EXPECT_EQ(small[3], 0xEE);
}

TEST_F(NlsTest, ObjectConversionsUseItsCodePage)
{
    NlsInfoObject* o = create();
    // The two conversion functions take no page and use the one stored in the global object. Byte
    // 0x82 has a character in page 850 but none in 367 or 819, so the round trip works just when
    // this value is picked up.
    o->codePage = NLS_CP_PC_LATIN1;
    u8 wide[4];
    u32 n = 0;
    ASSERT_EQ(psLocalToUcs(reinterpret_cast<const u8*>("\x82"), 1, wide, sizeof wide, &n), 0);
    u8 back[4];
    // n goes in as the length of the wide text, 2 bytes for one unit, and is then overwritten with
    // the length of the result. It is passed by value first, so using it for both is fine.
    ASSERT_EQ(psUcsToLocal(wide, n, back, sizeof back, &n), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(back), "\x82");
}

} // namespace
