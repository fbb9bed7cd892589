// test-label: options
// Server option sets applied to the option object: who may set what (an
// option the server does not administer, a local setting that wins over an
// unforced value, forced values and the forced flag, the options every set
// may set, unknown ids, an option of another platform), and the option
// display as a user sees it in the trace: the short and long forms, the
// values' words, the password left out of every dump, the include-exclude
// listing and the debug prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/optcb.h"
#include "runtime/optinclexcl.h"
#include "runtime/optobj.h"
#include "runtime/optserver.h"
#include "runtime/trace.h"
#include "tests/runtime/nltestkit.h"

namespace {

struct ObjDeleter {
    void operator()(optionObject* o) const { delete_optionObject(o); }
};
using ObjPtr = std::unique_ptr<optionObject, ObjDeleter>;

constexpr const char* kPassword = "SECRETPW77";

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool hasLine(const std::string& text, const std::string& line)
{
    for (const std::string& l : lines(text))
        if (l == line)
            return true;
    return false;
}

std::vector<std::string> patterns(const OptInclExcl* e)
{
    std::vector<std::string> out;
    for (; e != nullptr; e = e->next)
        out.push_back(e->pattern);
    return out;
}

// A fresh option object for the command-line client, the real catalog and
// a trace object whose output goes to a scratch file the test reads back.
class OptServer : public nltest::MessageTest {
protected:
    void SetUp() override
    {
        nltest::MessageTest::SetUp();
        ASSERT_EQ(init(BVT_TEST_INSTALL_DIR, (scratch_ / "bvterror.log").c_str()), 0);
        ASSERT_EQ(new_TraceObject(), 0);
        trReset();
        trStopTracing();
        traceFile_ = std::tmpfile();
        ASSERT_NE(traceFile_, nullptr);
        trSet(traceFile_);
        obj_.reset(new_optionObject(ctCLBackup, nullptr));
        ASSERT_NE(obj_, nullptr);
    }
    void TearDown() override
    {
        obj_.reset();
        trReset();
        trSet(stderr);
        delete_TraceObject();
        if (traceFile_ != nullptr)
            std::fclose(traceFile_);
        nltest::MessageTest::TearDown();
    }

    // Everything traced since the last call.
    std::string traced()
    {
        std::fflush(traceFile_);
        long end = std::ftell(traceFile_);
        std::string out;
        if (end > read_) {
            out.resize((size_t)(end - read_));
            std::fseek(traceFile_, read_, SEEK_SET);
            size_t got = std::fread(out.data(), 1, out.size(), traceFile_);
            out.resize(got);
            std::fseek(traceFile_, end, SEEK_SET);
        }
        read_ = end;
        return out;
    }

    int fromFile(const char* text) { return optValidateOptionStr(obj_.get(), text, 1, OPT_SRC_FILE); }
    int server(u16 id, const char* value, u32 forced = 0)
    {
        return obj_->optApplyServerOption(obj_.get(), id, value, forced);
    }
    u8 mark(u16 id)
    {
        u8 m = 0xEE;
        EXPECT_EQ(optGetSourceEntry(obj_.get(), id, &m), 1);
        return m;
    }
    optionBlock* block() { return obj_->optionsP; }

    nltest::ScratchDir scratch_;
    ObjPtr obj_;
    FILE* traceFile_ = nullptr;
    long read_ = 0;
};

// ---- Applying one option of a server set ----

TEST_F(OptServer, WhoMaySetWhatFollowsAdministrationLocalSourcesAndForcing)
{
    ASSERT_EQ(fromFile("SCHEDMODE POLLING"), 0);
    ASSERT_EQ(fromFile("TXNBYTELIMIT 2048"), 0);
    struct Case {
        const char* what;
        u16 id;
        const char* value;
        u32 forced;
        int rc;
    };
    const Case cases[] = {
        {"not administered", OPT_COMMMETHOD, "TCPIP", 0, OPT_RC_NOT_ADMINISTERED},
        {"not administered, forced", OPT_COMMMETHOD, "TCPIP", 1, OPT_RC_NOT_ADMINISTERED},
        {"set in the options file, unforced", OPT_SCHEDMODE, "PROMPTED", 0, OPT_RC_LOCALLY_SET},
        {"set in the options file, unforced", OPT_TXNBYTELIMIT, "4096", 0, OPT_RC_LOCALLY_SET},
        {"no keyword row", OPT_ID_422, "x", 1, OPT_RC_BAD_VALUE},
        {"the terminator", OPT_LASTENTRY, "x", 1, OPT_RC_BAD_VALUE},
        {"beyond the tables", 1000, "x", 1, OPT_RC_BAD_VALUE},
        {"administered, value breaks the rule", OPT_COMPRESSION, "sometimes", 0, OPT_RC_BAD_VALUE},
    };
    for (const Case& c : cases) {
        u8 before = mark(c.id < OPT_LASTENTRY ? c.id : 0);
        EXPECT_EQ(server(c.id, c.value, c.forced), c.rc) << c.what << " " << c.id;
        if (c.id < OPT_LASTENTRY) {
            EXPECT_EQ(mark(c.id), before) << c.what;
        }
    }
    EXPECT_EQ(block()->schedMode, 1) << "the local POLLING stays";
    EXPECT_EQ(block()->maxTxnByteLimit, 2048u * 1024);
    EXPECT_EQ(block()->compression, 0u);

    // Forced, the server's value replaces the local one and the option
    // reports itself forced.
    EXPECT_EQ(server(OPT_SCHEDMODE, "PROMPTED", 1), 0);
    EXPECT_EQ(block()->schedMode, 2);
    EXPECT_EQ(mark(OPT_SCHEDMODE), OPT_SRC_FILE | OPT_SRC_SRVFRCE);
    u32 forced = 9;
    EXPECT_EQ(optIsOptServerForced(obj_.get(), OPT_SCHEDMODE, &forced), 0);
    EXPECT_EQ(forced, 1u);

    // Administered and not set locally: an unforced value is taken.
    EXPECT_EQ(server(OPT_COMPRESSION, "yes"), 0);
    EXPECT_EQ(block()->compression, 1u);
    EXPECT_EQ(mark(OPT_COMPRESSION), OPT_SRC_SERVER);
    EXPECT_EQ(optIsOptServerForced(obj_.get(), OPT_COMPRESSION, &forced), 0);
    EXPECT_EQ(forced, 0u);

    EXPECT_EQ(optApplyServerOption(nullptr, OPT_COMPRESSION, "yes", 0), RC_INVALID_PARM);
}

TEST_F(OptServer, EverySetMaySetTheAlwaysForcedOptionsOverLocalOnes)
{
    const u16 always[] = {OPT_DOMAIN,       OPT_EXCLUDE,           OPT_EXCLUDE_BACKUP,
                          OPT_EXCLUDE_DIR,  OPT_EXCLUDE_FILE,      OPT_EXCLUDE_FILE_BACKUP,
                          OPT_EXCLUDE_FILE_SPACEMGMT, OPT_EXCLUDE_FS, OPT_EXCLUDE_SPACEMGMT,
                          OPT_INCLUDE,      OPT_INCLUDE_FILE,      OPT_QUIET,
                          OPT_VERBOSE};
    int count = 0;
    for (u16 id = 0; id < OPT_ID_LIMIT; ++id)
        count += optAlwaysForceOpt(obj_.get(), id);
    EXPECT_EQ(count, 13);
    for (u16 id : always)
        EXPECT_EQ(optAlwaysForceOpt(obj_.get(), id), 1) << id;

    // EXCLUDE is not administered, and the options file has statements of
    // its own: the unforced server statement still goes in, with its mark.
    ASSERT_EQ(fromFile("EXCLUDE /local/*"), 0);
    ASSERT_EQ(fromFile("VERBOSE"), 0);
    EXPECT_EQ(server(OPT_EXCLUDE, "/srv/*"), 0);
    EXPECT_EQ(server(OPT_QUIET, ""), 0);
    EXPECT_EQ(block()->msgMode, 0) << "QUIET from the server wins over the file's VERBOSE";
    const OptInclExcl* head = block()->fileInExList;
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(patterns(head), (std::vector<std::string>{"/srv/*", "/local/*"}));
    EXPECT_EQ(head->sourceMark, OPT_SRC_SERVER);
    EXPECT_EQ(head->next->sourceMark, OPT_SRC_FILE);
    EXPECT_EQ(mark(OPT_EXCLUDE), OPT_SRC_FILE | OPT_SRC_SERVER);

    // A forced statement carries the forced mark; removing the server's
    // marks leaves the file's statement alone.
    EXPECT_EQ(server(OPT_EXCLUDE_DIR, "/srv/tmp", 1), 0);
    ASSERT_NE(block()->dirExList, nullptr);
    EXPECT_EQ(block()->dirExList->sourceMark, OPT_SRC_SRVFRCE);
    obj_->optTypeFreeOptions(obj_.get(), OPT_SRC_SERVER | OPT_SRC_SRVFRCE);
    EXPECT_EQ(patterns(block()->fileInExList), (std::vector<std::string>{"/local/*"}));
    EXPECT_EQ(block()->dirExList, nullptr);
}

TEST_F(OptServer, AnOptionOfAnotherPlatformIsAcceptedAndNothingIsStored)
{
    // RUNASSERVICE is administered but belongs to another platform.
    EXPECT_EQ(server(OPT_RUNASSERVICE, "yes", 1), 0);
    EXPECT_EQ(block()->bRunAsService, 0u);
    EXPECT_EQ(mark(OPT_RUNASSERVICE), 0);
}

TEST_F(OptServer, ThePasswordIsRefusedAndNeverTraced)
{
    Trace[TR_CONFIG] = 1;
    trStartTracing();
    EXPECT_EQ(server(OPT_PASSWORD, kPassword, 1), OPT_RC_NOT_ADMINISTERED);
    EXPECT_EQ(server(OPT_COMPRESSION, "no"), 0);
    Trace[TR_CONFIG] = 0;
    std::string t = traced();
    EXPECT_NE(t.find("validating server option(COMPRESSION) value(no)"), std::string::npos) << t;
    EXPECT_EQ(t.find(kPassword), std::string::npos);
    EXPECT_EQ(block()->curVerifier[0], '\0');
}

// ---- Display ----

TEST_F(OptServer, TheShortDumpShowsEachOptionAsAUserSeesIt)
{
    ASSERT_EQ(fromFile("DOMAIN /home /var"), 0);
    ASSERT_EQ(fromFile("GROUPS staff"), 0);
    ASSERT_EQ(fromFile("REPLACE all"), 0);
    ASSERT_EQ(fromFile("SCHEDMODE PROMPTED"), 0);
    ASSERT_EQ(fromFile(std::string("PASSWORD ").append(kPassword).c_str()), 0);
    ASSERT_STRNE(block()->curVerifier, "");
    obj_->optDisplay(obj_.get());
    std::string t = traced();

    // Keyword lower-cased and right-aligned in 20 columns, then the value.
    EXPECT_TRUE(hasLine(t, "      compressalways Yes")) << t;
    EXPECT_TRUE(hasLine(t, "            mailprog None")) << t;
    EXPECT_TRUE(hasLine(t, "          commmethod TCP/IP")) << t;
    EXPECT_TRUE(hasLine(t, "             tcpport 1500")) << t;
    EXPECT_TRUE(hasLine(t, "           schedmode Prompted")) << t;
    EXPECT_TRUE(hasLine(t, "             replace All")) << t;
    EXPECT_TRUE(hasLine(t, "      passwordaccess Prompt")) << t;
    EXPECT_TRUE(hasLine(t, "               users None")) << t;
    EXPECT_TRUE(hasLine(t, "               dirmc DEFAULT")) << t;
    EXPECT_TRUE(hasLine(t, "             verbose Verbose")) << t;
    EXPECT_TRUE(hasLine(t, "              kx_dir /usr/zevo")) << t;
    EXPECT_TRUE(hasLine(t, "            allLocal No")) << t;
    EXPECT_TRUE(hasLine(t, "          DomainList")) << t;
    EXPECT_TRUE(hasLine(t, "             /home ")) << t;
    EXPECT_TRUE(hasLine(t, "             /var ")) << t;
    std::string groups;
    for (const std::string& l : lines(t))
        if (l.rfind("              groups ", 0) == 0)
            groups = l;
    EXPECT_NE(groups.find("staff"), std::string::npos) << t;

    // The sections in order, each after an empty line but the first; no
    // file-space section without file spaces.
    const char* headers[] = {"##### COMMUNICATIONS OPTIONS #####", "##### SCHEDULE OPTIONS #####",
                             "##### GENERAL OPTIONS #####",        "##### DOMAIN OPTIONS #####",
                             "##### HSM OPTIONS #####",            "##### CAD/DIAGENT OPTIONS #####",
                             "##### PRIVILEGE CLASSES ALLOWED REMOTE CLIENT ACCESS #####"};
    std::vector<std::string> all = lines(t);
    size_t at = 0;
    for (size_t h = 0; h < std::size(headers); ++h) {
        size_t found = at;
        while (found < all.size() && all[found] != headers[h])
            ++found;
        ASSERT_LT(found, all.size()) << headers[h] << "\n" << t;
        if (h == 0)
            EXPECT_EQ(found, 0u);
        else
            EXPECT_EQ(all[found - 1], "") << headers[h];
        at = found + 1;
    }
    EXPECT_EQ(t.find("FILE SPACE"), std::string::npos);
    EXPECT_TRUE(hasLine(t, "   ACCESS")) << t;
    EXPECT_TRUE(hasLine(t, "   SYSTEM")) << t;

    // The password is left out, in any case.
    EXPECT_EQ(t.find(kPassword), std::string::npos);
    EXPECT_EQ(t.find("password "), std::string::npos);
    // Tracing was off before the dump and is off after it.
    EXPECT_EQ(trGetTraceState(), 0);
}

TEST_F(OptServer, TheLongDumpShowsWhoSetEachOption)
{
    ASSERT_EQ(fromFile("COMPRESSION yes"), 0);
    ASSERT_EQ(server(OPT_SCHEDMODE, "PROMPTED", 1), 0);
    ASSERT_EQ(fromFile("REPLACE no"), 0);
    ASSERT_EQ(server(OPT_REPLACE, "yes", 1), OPT_RC_NOT_ADMINISTERED);
    trStartTracing(); // tracing on before the call: the long form
    obj_->optDisplay(obj_.get());
    std::string t = traced();
    EXPECT_TRUE(hasLine(t, "SrvCanOvrRde(Y) Src(0x01=File   )          compression Yes")) << t;
    EXPECT_TRUE(hasLine(t, "SrvCanOvrRde(Y) Src(0x04=SrvFrce)            schedmode Prompted")) << t;
    EXPECT_TRUE(hasLine(t, "SrvCanOvrRde(N) Src(0x00=Default)           commmethod TCP/IP")) << t;
    EXPECT_TRUE(hasLine(t, "SrvCanOvrRde(N) Src(0x01=File   )              replace No")) << t;
    std::vector<std::string> all = lines(t);
    for (size_t i = 1; i < all.size(); ++i)
        if (all[i].rfind("#####", 0) == 0) {
            EXPECT_NE(all[i - 1], "") << "no empty line before " << all[i] << " in the long form";
        }
    if (getenv("SHOW_DUMP"))
        std::printf("%s", t.c_str());
    EXPECT_EQ(trGetTraceState(), 1) << "tracing stays on";
    EXPECT_NE(t.find("##### PRIVILEGE CLASSES"), std::string::npos);

    // One line for an id without a keyword, and the source-mark words.
    obj_->optPrintToScreen(obj_.get(), OPT_ID_422, "v", 1);
    EXPECT_EQ(traced(), "SrvCanOvrRde(N) Src(0x00=Default)                bogus v\n");
    obj_->optPrintToScreen(obj_.get(), OPT_PASSWORD, kPassword, 0);
    EXPECT_EQ(traced(), "");
    EXPECT_STREQ(optSourceMarkWord(OPT_SRC_FILE | OPT_SRC_SERVER), "Multi  ");
    EXPECT_STREQ(optSourceMarkWord(255), "Any    ");
    EXPECT_STREQ(optSourceMarkWord(OPT_SRC_UPD_SYS), "Upd Sys");
}

TEST_F(OptServer, ValueWordsFollowTheStoredValues)
{
    char v[64];
    struct Case {
        const char* line;
        u16 id;
        const char* shown;
    };
    const Case cases[] = {
        {"SCHEDMODE POLLING", OPT_SCHEDMODE, "Polling"},
        {"REPLACE prompt", OPT_REPLACE, "Prompt"},
        {"REPLACE yes", OPT_REPLACE, "Yes"},
        {"REPLACE no", OPT_REPLACE, "No"},
        {"PASSWORDACCESS generate", OPT_PASSWORDACCESS, "Generate"},
        {"QUIET", OPT_VERBOSE, "Quiet"},
        {"FOLLOWSYMBOLIC no", OPT_FOLLOWSYMBOLIC, "No"},
        {"SUBDIR yes", OPT_SUBDIR, "Yes"},
        {"TCPPORT 1600", OPT_TCPPORT, "1600"},
        {"MAILPROG /bin/mailer root", OPT_MAILPROG, "/bin/mailer root"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(fromFile(c.line), 0) << c.line;
        optDisplayValue(obj_.get(), c.id, v, sizeof v);
        EXPECT_STREQ(v, c.shown) << c.line;
    }
    block()->schedMode = 7;
    block()->passwordAccess = 9;
    optDisplayValue(obj_.get(), OPT_SCHEDMODE, v, sizeof v);
    EXPECT_STREQ(v, "???");
    optDisplayValue(obj_.get(), OPT_PASSWORDACCESS, v, sizeof v);
    EXPECT_STREQ(v, "Unknown");
    // Cut to the caller's buffer, never past it.
    char small[5];
    optDisplayValue(obj_.get(), OPT_MAILPROG, small, sizeof small);
    EXPECT_STREQ(small, "/bin");
    // Never the password.
    ASSERT_EQ(fromFile(std::string("PASSWORD ").append(kPassword).c_str()), 0);
    optDisplayValue(obj_.get(), OPT_PASSWORD, v, sizeof v);
    EXPECT_STREQ(v, "");
}

TEST_F(OptServer, TheIncludeExcludeListingShowsTheMatchOrder)
{
    obj_->optDispInclExclList(obj_.get(), "");
    EXPECT_EQ(traced(), "Mode Function  Pattern (match from top down)\n"
                        "---- --------- -----------------------------\n"
                        "No exclude directory statements defined.\n"
                        "No include/exclude statements defined.\n");

    ASSERT_EQ(fromFile("EXCLUDE.DIR /tmp"), 0);
    ASSERT_EQ(fromFile("INCLUDE /home/*"), 0);
    ASSERT_EQ(fromFile("EXCLUDE.BACKUP /home/*.o"), 0);
    obj_->optDispInclExclList(obj_.get(), nullptr);
    EXPECT_EQ(traced(), "Mode Function  Pattern (match from top down)\n"
                        "---- --------- -----------------------------\n"
                        "Excl Directory /tmp\n"
                        "Excl Backup    /home/*.o\n"
                        "Incl All       /home/*\n");

    obj_->optDispInclExclList(obj_.get(), "/data/.../*.c");
    EXPECT_EQ(traced(), "compiled pattern: /DATA/.../*.C\n");
    obj_->optDispInclExclList(obj_.get(), "/data/[abc");
    EXPECT_NE(traced().find("could not be compiled"), std::string::npos);
    EXPECT_EQ(trGetTraceState(), 0);
}

TEST_F(OptServer, TheDebugPrintsMaskThePassword)
{
    ASSERT_EQ(fromFile(std::string("PASSWORD ").append(kPassword).c_str()), 0);
    ASSERT_EQ(fromFile("INCLUDE /home/* MYCLASS"), 0);
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    obj_->optPrintOptions(obj_.get(), f);
    obj_->optPrintPrivateData(obj_.get(), f);
    optPrintTableEntry(f, optGetRow(obj_.get(), OPT_EXCLUDE));
    std::rewind(f);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f))
        out.append(buf, n);
    std::fclose(f);
    EXPECT_EQ(out.find(kPassword), std::string::npos);
    EXPECT_NE(out.find("Client Options: \n"), std::string::npos);
    EXPECT_NE(out.find("  curVerifier: ********\n"), std::string::npos);
    EXPECT_NE(out.find("  kx_dir: \"/usr/zevo\"\n"), std::string::npos);
    EXPECT_NE(out.find("  plvServerName: \""), std::string::npos);
    EXPECT_NE(out.find("class \"MYCLASS\" pattern \"/home/*\""), std::string::npos) << out;
    EXPECT_NE(out.find("optionObject Private Data: \n"), std::string::npos);
    EXPECT_NE(out.find("  clitype: 0 (ctCLBackup)\n"), std::string::npos);
    EXPECT_NE(out.find("Option id 187:"), std::string::npos);
    EXPECT_NE(out.find("rule ruleIncludeExclude (2, 1)"), std::string::npos) << out;
}

} // namespace
