// test-label: options
// Options files and environment: the directories from BVT_DIR, BVT_LOG and
// the programming interface's variables (and what a set-user-id process
// ignores), where the user options file comes from, comment and keyword
// rules, over-long lines refused whole, a failing PASSWORD line masked, the
// system options file with its global part and stanzas, include-exclude
// files read at their INCLEXCL line, the start-up order in which the command
// line overrides the files, errors collected instead of stopping, the
// report of a failed read and the option manager.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/optcb.h"
#include "runtime/optfile.h"
#include "runtime/optinclexcl.h"
#include "runtime/optobj.h"
#include "runtime/util.h"
#include "tests/runtime/nltestkit.h"
#include "tests/support/testhooks.h"
#include "unixware/psmount.h"
#include "unixware/pswhoami.h"

namespace {

// An ASSERT that fails returns from the test body at once, so the objects are held in a unique_ptr
// whose deleter calls delete_optionObject. An explicit delete at the end of a test would be
// skipped on that path.
struct ObjDeleter {
    void operator()(optionObject* o) const { delete_optionObject(o); }
};
using ObjPtr = std::unique_ptr<optionObject, ObjDeleter>;
// Does the same for error records. The reset in process also goes through it, so the record of the
// previous read is released when the next one starts.
struct ErrDeleter {
    void operator()(optError* e) const { delete_optError(e); }
};
using ErrPtr = std::unique_ptr<optError, ErrDeleter>;

// SetUp, TearDown and the environment table clear exactly these names. A test that sets a further
// variable must add it here, or the value stays in the process and reaches the tests that run
// after it.
constexpr const char* kEnvNames[] = {"BVT_DIR", "BVT_CONFIG", "BVT_LOG", "BVTI_DIR", "BVTI_CONFIG", "BVTI_LOG"};

// Plain functions, because psSetSetUidProbe is handed a function to call. A result of 1 makes the
// code under test behave as in a set-user-id process, 0 as in an ordinary one.
int secureProbe() { return 1; }
int ordinaryProbe() { return 0; }

// Walks the list from its head and keeps the order, so a comparison checks the sequence of the
// entries as well as their presence. A null head gives an empty vector.
std::vector<std::string> patterns(const OptInclExcl* e)
{
    std::vector<std::string> out;
    for (; e != nullptr; e = e->next)
        out.push_back(e->pattern);
    return out;
}
using Texts = std::vector<std::string>;

// Fixture for the tests below. Each test creates its own option objects; what they share is the
// scratch directory, the error record of the latest read, the messages collected by the base class
// and the hooks that SetUp installs.
class OptFiles : public nltest::MessageTest {
protected:
    void SetUp() override
    {
        nltest::MessageTest::SetUp();
        ASSERT_EQ(init(BVT_TEST_INSTALL_DIR, (scratch_ / "bvterror.log").c_str()), 0);
        // Cleared so that variables from the shell that started the tests cannot change which
        // directories or files an option object picks.
        for (const char* n : kEnvNames)
            ::unsetenv(n);
        // Fixes the answer to the set-user-id question, so the results do not depend on how the
        // test program itself was installed or started.
        psSetSetUidProbe(ordinaryProbe);
        // A mount table with the root file system alone makes the local-domain expansion the same
        // on each machine. A test that needs more file systems writes this file again.
        nltest::writeFile(scratch_ / "mounts", "/dev/vda / ext4 rw 0 0\n");
        psSetMountTablePath((scratch_ / "mounts").c_str());
        // The file layer's stat calls (the local-domain expansion) go
        // direct, not through the stat helper.
        ASSERT_NE(optionObjectP, nullptr);
        optionObjectP->optionsP->NFStimeout = 0;
    }
    // The environment and the two hooks belong to the process, not to the fixture, so they are
    // taken back here before the base class cleans up.
    void TearDown() override
    {
        for (const char* n : kEnvNames)
            ::unsetenv(n);
        psSetSetUidProbe(nullptr);
        psSetMountTablePath(nullptr);
        nltest::MessageTest::TearDown();
    }

    // Returns the full path, so a test can write a file and pass it to process in one expression.
    // Using a name a second time replaces what a later read of that path sees.
    std::string file(const std::string& name, const std::string& text)
    {
        nltest::writeFile(scratch_ / name, text);
        return scratch_ / name;
    }
    // optProcessOptions with a heap buffer of exactly OPT_FILE_NAME_SIZE
    // bytes (a write past it shows in the sanitizer build); name receives
    // what the buffer holds afterwards.
    int process(optionObject* o, u32 mode, const std::string& given, u8 mark = OPT_SRC_FILE,
                std::string* name = nullptr)
    {
        auto buf = std::make_unique<char[]>(OPT_FILE_NAME_SIZE);
        // The copy is unchecked, so given must be shorter than OPT_FILE_NAME_SIZE. An empty string
        // leaves the choice of the file to the code under test.
        std::strcpy(buf.get(), given.c_str());
        // A fresh record for each read keeps a line number or token from an earlier failure from
        // satisfying the checks of this one.
        err_.reset(new_optError());
        int rc = o->optProcessOptions(o, mode, buf.get(), mark, err_.get());
        if (name)
            *name = buf.get();
        return rc;
    }
    // Counts the messages that begin with the identifier, for example "GRZ1036" for 1036. It is a
    // prefix match, so a shorter number would also count longer ones that start with the same
    // digits; the numbers used here have four digits each.
    int printed(u32 msgNo)
    {
        const std::string id = "GRZ" + std::to_string(msgNo);
        int n = 0;
        for (auto& texts : nltest::g_received)
            for (const std::string& t : texts)
                n += t.compare(0, id.size(), id) == 0;
        return n;
    }
    // Looks for a piece of text anywhere in the messages received so far. Tests also use it to
    // prove that something was not printed, which means something only while the messages of the
    // read in question are still held.
    bool anyPrintedHolds(const std::string& what)
    {
        for (auto& texts : nltest::g_received)
            for (const std::string& t : texts)
                if (t.find(what) != std::string::npos)
                    return true;
        return false;
    }
    // Empties the collected texts but keeps the outer container. Tables call it before each row,
    // because printed counts since the last clearing and would otherwise add up over the rows.
    void forgetMessages()
    {
        for (auto& texts : nltest::g_received)
            texts.clear();
    }
    // Returns the source bits recorded for an option. The variable starts at 0, so an entry the
    // getter does not fill in shows as having no source.
    u8 mark(optionObject* o, u16 id)
    {
        u8 m = 0;
        o->optGetSourceEntry(o, id, &m);
        return m;
    }

    nltest::ScratchDir scratch_;
    // Holds the record of the latest process call. A test must look at it before it calls process
    // again, because that call replaces it.
    ErrPtr err_;
};

// ---- Environment ----

TEST_F(OptFiles, EnvironmentGivesTheDirectories)
{
    // At 801 characters this is more than the directory fields take. A value that does not fit is
    // dropped as a whole: as BVT_DIR it gives way to /usr/zevo, as BVT_LOG to the install
    // directory.
    const std::string tooLong = "/" + std::string(800, 'd');
    // Each row sets env, copies preset into the block and then runs optEnvVarInit. With BVT_DIR
    // "/opt/x/" the trailing slash goes, the language file becomes "/opt/x/bvcameng.txt" and,
    // without BVT_LOG, the log directory is "/opt/x" too. The root "/" is kept, which is why its
    // joined names begin with two slashes. A preset error log name is put in lower case and joined
    // to the log directory, while a preset absolute path is left as it is.
    struct Case {
        const char* what;
        u32 clientType;
        std::map<std::string, std::string> env;
        std::map<std::string, std::string> preset; // kx_dir, kx_log, kx_config, error_log
        const char* kxDir;
        const char* language;
        const char* kxLog;
        const char* errorLog;
        const char* kxConfig;
    } cases[] = {
        {"nothing set", ctCLBackup, {}, {}, "/usr/zevo", "/usr/zevo/bvcameng.txt", "", "bvterror.log", ""},
        {"install directory only", ctCLBackup, {{"BVT_DIR", "/opt/x/"}}, {}, "/opt/x", "/opt/x/bvcameng.txt",
         "/opt/x", "/opt/x/bvterror.log", ""},
        {"log directory keeps its case", ctCLBackup, {{"BVT_DIR", "/opt/x"}, {"BVT_LOG", "/var/Log/"}}, {},
         "/opt/x", "/opt/x/bvcameng.txt", "/var/Log", "/var/Log/bvterror.log", ""},
        {"empty install directory", ctCLBackup, {{"BVT_DIR", ""}}, {}, "/usr/zevo", "/usr/zevo/bvcameng.txt", "",
         "bvterror.log", ""},
        {"the root directory stays absolute", ctCLBackup, {{"BVT_DIR", "/"}}, {}, "/", "//bvcameng.txt", "/",
         "//bvterror.log", ""},
        {"the interface's variables are not this client's", ctCLBackup,
         {{"BVTI_DIR", "/api"}, {"BVTI_LOG", "/alog"}, {"BVTI_CONFIG", "/api/x.opt"}}, {}, "/usr/zevo",
         "/usr/zevo/bvcameng.txt", "", "bvterror.log", ""},
        {"a directory too long is not cut", ctCLBackup, {{"BVT_DIR", tooLong}, {"BVT_LOG", "/l"}}, {},
         "/usr/zevo", "/usr/zevo/bvcameng.txt", "/l", "/l/bvterror.log", ""},
        {"a log directory too long falls back", ctCLBackup, {{"BVT_DIR", "/opt/x"}, {"BVT_LOG", tooLong}}, {},
         "/opt/x", "/opt/x/bvcameng.txt", "/opt/x", "/opt/x/bvterror.log", ""},
        {"interface, nothing set", ctCLAPI, {{"BVT_DIR", "/opt/x"}, {"BVT_LOG", "/l"}}, {}, "/usr/zevo",
         "/usr/zevo/bvcameng.txt", "", "bvierror.log", ""},
        {"interface variables and a preset log name", ctCLAPI,
         {{"BVTI_DIR", "/api/"}, {"BVTI_CONFIG", "/api/my.opt"}, {"BVTI_LOG", "/Var/Log/"}},
         {{"error_log", "MyErr.Log"}}, "/api", "/api/bvcameng.txt", "/Var/Log", "/Var/Log/myerr.log",
         "/api/my.opt"},
        {"interface presets win", ctCLAPI,
         {{"BVTI_DIR", "/api"}, {"BVTI_CONFIG", "/api/my.opt"}, {"BVTI_LOG", "/alog"}},
         {{"kx_dir", "/mine/"}, {"kx_config", "/mine/c.opt"}, {"kx_log", "/mylog"}}, "/mine",
         "/mine/bvcameng.txt", "/mylog", "/mylog/bvierror.log", "/mine/c.opt"},
        {"interface: a preset whole path stands", ctCLAPI, {{"BVTI_LOG", "/alog"}}, {{"error_log", "/abs/E.log"}},
         "/usr/zevo", "/usr/zevo/bvcameng.txt", "/alog", "/abs/E.log", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* n : kEnvNames)
            ::unsetenv(n);
        for (const auto& [k, v] : c.env)
            ::setenv(k.c_str(), v.c_str(), 1);
        ObjPtr o(new_optionObject(c.clientType, nullptr));
        optionBlock* b = o->optionsP;
        for (const auto& [k, v] : c.preset) {
            // A key that is none of the three named here falls through to error_log, so a misspelt
            // key in a row would preset the wrong field without any complaint.
            char* field = k == "kx_dir" ? b->kx_dir : k == "kx_log" ? b->kx_log : k == "kx_config" ? b->kx_config
                                                                                                : b->error_log;
            std::strcpy(field, v.c_str());
        }
        ASSERT_EQ(o->optEnvVarInit(o.get()), RC_OK);
        EXPECT_STREQ(b->kx_dir, c.kxDir);
        EXPECT_STREQ(b->language, c.language);
        EXPECT_STREQ(b->kx_log, c.kxLog);
        EXPECT_STREQ(b->error_log, c.errorLog);
        EXPECT_STREQ(b->kx_config, c.kxConfig);
        // A second run gives the same (the programming interface runs it
        // after its caller preset the fields).
        ASSERT_EQ(o->optNwEnvVarInit(o.get(), nullptr), RC_OK);
        // error_log is the field at risk in a second run, because it is built from the log
        // directory and its own earlier content. "/opt/x/bvterror.log" must be recognised as
        // complete and not be joined to "/opt/x" again.
        EXPECT_STREQ(b->error_log, c.errorLog);
    }
    // Called as a free function, since there is no object through which the method pointer could
    // be reached.
    EXPECT_EQ(optEnvVarInit(nullptr), RC_INVALID_PARM);
}

// The planted files are built to give themselves away. The user file would fail on its first line
// and the system file would set a known address, so a successful user read and a system file that
// cannot be opened show that neither was used.
TEST_F(OptFiles, SetUidProcessIgnoresTheDirectoriesItsUserChooses)
{
    // What the user would plant: an install directory with a system options
    // file and a user options file that would fail.
    ::mkdir((scratch_ / "planted").c_str(), 0755);
    file("planted/bvt.sys", "SERVERNAME EVIL\n  TCPSERVERADDRESS evil.example\n");
    const std::string userFile = file("planted/u.opt", "NOT-AN-OPTION x\n");
    ::setenv("BVT_DIR", (scratch_ / "planted").c_str(), 1);
    ::setenv("BVT_CONFIG", userFile.c_str(), 1);
    ::setenv("BVT_LOG", "/var/mylog", 1);
    // Switched before the option object is created, so that the object sees a set-user-id process
    // from its first step on. TearDown removes the probe.
    psSetSetUidProbe(secureProbe);

    char* exe = nullptr;
    // The path of the running program comes back in allocated memory, which the caller releases
    // with BVT_FREE once it has been copied. Cutting it at the last slash gives the directory that
    // must take the place of BVT_DIR.
    ASSERT_EQ(psWhoAmI(nullptr, &exe), 0);
    std::string ownDir(exe);
    BVT_FREE(exe);
    ownDir.erase(ownDir.rfind('/'));

    ObjPtr o(new_optionObject(ctCLBackup, nullptr));
    ASSERT_EQ(o->optEnvVarInit(o.get()), RC_OK);
    EXPECT_EQ(std::string(o->optionsP->kx_dir), ownDir);
    EXPECT_EQ(std::string(o->optionsP->language), ownDir + "/bvcameng.txt");
    EXPECT_STREQ(o->optionsP->kx_log, "/var/mylog"); // the log is written with the user's own rights
    EXPECT_STREQ(o->optionsP->error_log, "/var/mylog/bvterror.log");

    std::string used;
    EXPECT_EQ(process(o.get(), OPT_PROC_USER, "", OPT_SRC_FILE, &used), RC_OK) << err_->lineText;
    EXPECT_EQ(used, OPT_DEFAULT_USER_FILE);
    // There is no bvt.sys beside the test program, so the open fails. The name buffer is filled in
    // even then, which lets the next check see which directory was tried.
    EXPECT_EQ(process(o.get(), OPT_PROC_SYSTEM, "", OPT_SRC_FILE, &used), OPT_RC_CANNOT_OPEN);
    EXPECT_EQ(used, ownDir + "/bvt.sys");
    // Compared in upper case, because that is how a server address from a file is stored.
    EXPECT_STRNE(o->optionsP->tcpServerAddr, "EVIL.EXAMPLE");
}

// ---- User options file ----

TEST_F(OptFiles, UserOptionsFileComesFromTheCallerTheEnvironmentOrTheDefault)
{
    const std::string present = file("present.opt", "TAPEPROMPT yes\n");
    const std::string absent = scratch_ / "absent.opt";
    ::mkdir((scratch_ / "dir.opt").c_str(), 0755);
    // The rows separate two kinds of missing file. One that was named by the caller, the
    // environment or a preset gives OPT_RC_CANNOT_OPEN; a missing default file gives RC_OK, as a
    // client may run without one. In both cases the name tried must be in the buffer and in the
    // error record.
    struct Case {
        const char* what;
        u32 clientType;
        std::string given, config, presetConfig;
        int rc;
        std::string used;
    } cases[] = {
        {"caller's name, missing", ctCLBackup, absent, "", "", OPT_RC_CANNOT_OPEN, absent},
        {"caller's name wins over BVT_CONFIG", ctCLBackup, present, absent, "", RC_OK, present},
        {"BVT_CONFIG, missing", ctCLBackup, "", absent, "", OPT_RC_CANNOT_OPEN, absent},
        {"BVT_CONFIG, present", ctCLBackup, "", present, "", RC_OK, present},
        {"a directory is no options file", ctCLBackup, scratch_ / "dir.opt", "", "", OPT_RC_CANNOT_OPEN,
         scratch_ / "dir.opt"},
        {"interface: preset configuration, missing", ctCLAPI, "", "", absent, OPT_RC_CANNOT_OPEN, absent},
        {"interface: preset configuration", ctCLAPI, "", "", present, RC_OK, present},
        {"interface: BVT_CONFIG is not its variable", ctCLAPI, "", absent, "", RC_OK, OPT_DEFAULT_API_USER_FILE},
        {"default path, missing", ctCLBackup, "", "", "", RC_OK, OPT_DEFAULT_USER_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // rfind with position 0 asks whether the string starts with the given text.
        if (c.used.rfind("/usr/xqp/", 0) == 0 && nltest::exists(c.used))
            continue; // an installed client's file is not this test's
        ::unsetenv("BVT_CONFIG");
        // An empty config means that the variable is absent, not that it is set to an empty value.
        if (!c.config.empty())
            ::setenv("BVT_CONFIG", c.config.c_str(), 1);
        ObjPtr o(new_optionObject(c.clientType, nullptr));
        // optEnvVarInit is not called in this table. BVT_CONFIG therefore has to take effect in
        // the read itself, while the interface rows take their file from kx_config, as if the
        // caller had preset it.
        std::strcpy(o->optionsP->kx_config, c.presetConfig.c_str());
        std::string used;
        EXPECT_EQ(process(o.get(), OPT_PROC_USER, c.given, OPT_SRC_FILE, &used), c.rc);
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(err_->fileName, c.used);
        EXPECT_EQ(err_->rc, (u32)c.rc);
        // Contents are checked only for the file written by this test; the default files are not
        // under its control.
        if (c.rc == RC_OK && c.used == present) {
            EXPECT_EQ(o->optionsP->tapePrompt, 1u);
        }
    }
}

TEST_F(OptFiles, CommentsKeywordsAndLineNumbers)
{
    const std::string path = file("u.opt",
                                  "* a comment\n"
                                  "\n"
                                  "    \t\n"
                                  "   *  tapeprompt yes\n"
                                  "*\n"
                                  "subd yes\n"               // abbreviated, lower case
                                  "REPLACE   all\n"
                                  "Quiet\n"
                                  "*subdir no\n"
                                  "TAPEPROMPT maybe\n"      // line 10 fails
                                  "SUBDIR no\n");
    ObjPtr o(new_optionObject(ctCLBackup, nullptr));
    EXPECT_EQ(process(o.get(), OPT_PROC_USER, path), OPT_RC_BAD_VALUE);
    const optionBlock* b = o->optionsP;
    EXPECT_EQ(b->subdir, 1);
    EXPECT_EQ(b->replace, 4);
    EXPECT_EQ(b->msgMode, 0);
    EXPECT_EQ(b->tapePrompt, 0u);
    EXPECT_EQ(mark(o.get(), OPT_SUBDIR), OPT_SRC_FILE);
    EXPECT_EQ(err_->lineNumber, 10u);
    EXPECT_STREQ(err_->token, "TAPEPROMPT");
    EXPECT_STREQ(err_->lineText, "TAPEPROMPT maybe");
    EXPECT_EQ(err_->fileName, path);
    // The fixed names of a user-file read; the valid mode is the user file's.
    EXPECT_STREQ(b->schedLogName, "bvtsched.log");
    EXPECT_STREQ(b->netbiosName, "ZEVO");
    u32 mode = 0;
    o->optGetValidMode(o.get(), &mode);
    EXPECT_EQ(mode, (u32)VALID_USER);
    // The caller's report of it.
    EXPECT_EQ(reportOptionError((int)err_->rc, err_.get()), OPT_RC_BAD_VALUE);
    // A bad value gives two messages: 1036 says where the line is and 1038 says what is wrong with
    // it.
    EXPECT_EQ(printed(1036), 1);
    EXPECT_EQ(printed(1038), 1);
    EXPECT_TRUE(anyPrintedHolds("TAPEPROMPT maybe"));

    // Options that belong to other sources are refused in the user file.
    for (const char* line : {"INCLEXCL /x/ie.lst", "TCPSERVERADDRESS host", "OPTFILE /x"}) {
        SCOPED_TRACE(line);
        ObjPtr p(new_optionObject(ctCLBackup, nullptr));
        const int rc = process(p.get(), OPT_PROC_USER, file("bad.opt", std::string(line) + "\n"));
        // The loop holds whole lines, so the keyword is matched on its first seven characters.
        // OPTFILE has a return code of its own; the other two are refused like a bad value.
        EXPECT_EQ(rc, std::strncmp(line, "OPTFILE", 7) == 0 ? OPT_RC_OPTFILE : OPT_RC_BAD_VALUE);
        EXPECT_EQ(err_->lineNumber, 1u);
    }
}

TEST_F(OptFiles, HostNameIsTheNodeNameUnlessTheCommandLineGaveOne)
{
    // One byte longer than the size passed to gethostname and filled with zeros, so the name is
    // terminated even when it had to be cut.
    char host[OPT_NAME_SIZE + 1] = {};
    ASSERT_EQ(::gethostname(host, OPT_NAME_SIZE), 0);
    StrUpper(host);
    const std::string path = file("u.opt", "SUBDIR yes\n");
    ObjPtr o(new_optionObject(ctCLBackup, nullptr));
    ASSERT_EQ(process(o.get(), OPT_PROC_USER, path), RC_OK);
    EXPECT_STREQ(o->optionsP->machineName, host);

    ObjPtr p(new_optionObject(ctCLBackup, nullptr));
    ASSERT_EQ(p->optValidateOptionStr(p.get(), "NODENAME fromcli", 1, OPT_SRC_APPL), RC_OK);
    // Marks the node name as given by the pre-scan. The user file read that follows fills in the
    // host name otherwise, so this call has to come before it.
    p->optSetPreparsedNodename(p.get());
    ASSERT_EQ(process(p.get(), OPT_PROC_USER, path), RC_OK);
    EXPECT_STREQ(p->optionsP->machineName, "FROMCLI");

    // For this client type the node name stays empty instead of taking the host name.
    ObjPtr admin(new_optionObject(ctCLAdmin, nullptr));
    ASSERT_EQ(process(admin.get(), OPT_PROC_USER, path), RC_OK);
    EXPECT_STREQ(admin->optionsP->machineName, "");
}

TEST_F(OptFiles, OverLongLinesAreRefusedNeverSplit)
{
    // Five letters and OPT_LINE_MAX - 5 blanks make a line of exactly the longest length allowed;
    // the row with one more blank is the first length to be refused.
    const std::string fits = "QUIET" + std::string(OPT_LINE_MAX - 5, ' ');
    ASSERT_EQ(fits.size(), OPT_LINE_MAX);
    // Were the second line cut at the buffer, its tail would be read as the
    // option line "VERBOSE".
    const std::string splitBait = "COMPRESSALWAYS no" + std::string(OPT_LINE_MAX - 17, ' ') + "VERBOSE";
    struct Case {
        const char* what;
        std::string text;
        int rc;
        u32 line;
        i32 msgMode;
    } cases[] = {
        {"a line that just fits", fits + "\n", RC_OK, 0, 0},
        {"the same without a line end", fits, RC_OK, 0, 0},
        {"one character more", fits + " \n", OPT_RC_BAD_VALUE, 1, 4},
        {"a long line is refused whole", "QUIET\n" + splitBait + "\n", OPT_RC_BAD_VALUE, 2, 0},
        {"a long comment is skipped whole", "*" + std::string(3000, 'c') + " VERBOSE\nQUIET\nSUBDIR maybe\n",
         OPT_RC_BAD_VALUE, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObjPtr o(new_optionObject(ctCLBackup, nullptr));
        EXPECT_EQ(process(o.get(), OPT_PROC_USER, file("long.opt", c.text)), c.rc);
        EXPECT_EQ(o->optionsP->msgMode, c.msgMode);
        // The value must not come from the head of the line either: the refused line starts with
        // "COMPRESSALWAYS no", yet the field keeps its 1.
        EXPECT_EQ(o->optionsP->compressal, 1u); // never set from the tail of a line
        if (c.rc != RC_OK) {
            EXPECT_EQ(err_->lineNumber, c.line);
            // The record keeps at most OPT_LINE_MAX characters of a line that was longer than
            // that.
            EXPECT_LE(std::strlen(err_->lineText), OPT_LINE_MAX);
        }
    }
}

TEST_F(OptFiles, FailingPasswordLineIsMaskedInTheRecord)
{
    // With 76 characters the value is refused in each row, which is what brings the line into the
    // error record. The start "Sesame" is what the checks search for, so even a shortened copy of
    // the value would be found.
    const std::string secret = "Sesame" + std::string(70, 'x'); // longer than a password may be
    const std::string ie = file("ie.lst", "exclude /a/*\npassword " + secret + "\n");
    // The token is the keyword as typed, in upper case, and the masked line is built from it.
    // "pas" therefore gives "PAS ********": the mask has to work for abbreviations too, and for a
    // line refused because of its length before its value is looked at.
    struct Case {
        const char* what;
        u32 mode;
        std::string sysOrUser;
        const char* token;
    } cases[] = {
        {"user file", OPT_PROC_USER, "PASSWORD " + secret + "\n", "PASSWORD"},
        {"abbreviated", OPT_PROC_USER, "pas " + secret + "\n", "PAS"},
        {"over-long", OPT_PROC_USER, "PASSWORD " + secret + std::string(2000, 'y') + "\n", "PASSWORD"},
        {"include-exclude file", OPT_PROC_SYSTEM,
         "SERVERNAME A\n  TCPSERVERADDRESS h\n  INCLEXCL " + ie + "\n", "PASSWORD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetMessages();
        ObjPtr o(new_optionObject(ctCLBackup, nullptr));
        EXPECT_EQ(process(o.get(), c.mode, file("p.opt", c.sysOrUser)), OPT_RC_BAD_VALUE);
        EXPECT_STREQ(err_->token, c.token);
        EXPECT_EQ(std::string(err_->lineText), std::string(c.token) + " ********");
        reportOptionError((int)err_->rc, err_.get());
        EXPECT_EQ(printed(1036), 1);
        EXPECT_FALSE(anyPrintedHolds("Sesame"));
        // Looks through the text fields of the record together, since a value left in the token
        // would escape a check of the line text alone.
        const std::string all = std::string(err_->token) + err_->lineText + err_->fileName;
        EXPECT_EQ(all.find("Sesame"), std::string::npos);
    }
}

// ---- System options file ----

TEST_F(OptFiles, SystemFileStanzas)
{
    const std::string twoStanzas = "* global part\n"
                                   "CHECKTHRESHOLDS 7\n"
                                   "SERVERNAME A\n"
                                   "   TCPSERVERADDRESS a.example\n"
                                   "   TCPPORT 1600\n"
                                   "\n"
                                   "servername b\n"
                                   "   * comment\n"
                                   "   TCPSERVERADDRESS b.example\n";
    // A SERVERNAME given beforehand selects the stanza. Without one, a server named in the global
    // part does, and failing that the first stanza. The migrate server is found separately:
    // DEFAULTSERVER b makes it B, BACKUPSERVER b leaves it at A, the first stanza, and MIGRATES c
    // makes it C although the stanza used is A.
    struct Case {
        const char* what;
        const char* userServer; // SERVERNAME from the user options file or command line
        std::string text;
        int rc;
        const char* serverName;
        const char* address;
        const char* migrate;
        std::string token; // on failure
        u32 line;          // on failure
    } cases[] = {
        {"the stanza SERVERNAME selects", "B", twoStanzas, RC_OK, "B", "B.EXAMPLE", "A", "", 0},
        {"no SERVERNAME: the first stanza", "", twoStanzas, RC_OK, "A", "A.EXAMPLE", "A", "", 0},
        {"the default server", "", "DEFAULTSERVER b\n" + twoStanzas, RC_OK, "B", "B.EXAMPLE", "B", "", 0},
        {"the backup server", "", "BACKUPSERVER b\n" + twoStanzas, RC_OK, "B", "B.EXAMPLE", "A", "", 0},
        {"the archive server", "", "ARCHIVESERVER b\n" + twoStanzas, RC_OK, "B", "B.EXAMPLE", "A", "", 0},
        {"the migrate server", "", "MIGRATES c\n" + twoStanzas, RC_OK, "A", "A.EXAMPLE", "C", "", 0},
        {"a stanza not found", "C", twoStanzas, OPT_RC_NO_STANZA, "C", "", "A", "C", 9},
        {"no stanza at all", "B", "CHECKTHRESHOLDS 7\n", OPT_RC_NO_STANZA, "B", "", "", "B", 1},
        {"not a global option", "", "TCPSERVERADDRESS x\n" + twoStanzas, OPT_RC_NOT_GLOBAL, "", "", "",
         "TCPSERVERADDRESS", 1},
        {"a global option refused", "", "CHECKTHRESHOLDS many\n" + twoStanzas, OPT_RC_BAD_VALUE, "", "", "",
         "CHECKTHRESHOLDS", 1},
        {"an option the system file may not hold", "A", "SERVERNAME A\n  TCPSERVERADDRESS h\n  QUIET\n",
         OPT_RC_BAD_VALUE, "A", "H", "A", "QUIET", 3},
        {"no server address", "", "SERVERNAME A\n  TCPPORT 1600\n", OPT_RC_NO_SERVER_ADDRESS, "A", "", "A", "", 0},
        {"a SERVERNAME without a name", "", "SERVERNAME\n  TCPSERVERADDRESS h\n", OPT_RC_BAD_VALUE, "", "", "", "",
         1},
        {"a server name too long", "B", "SERVERNAME " + std::string(65, 'n') + "\n", OPT_RC_BAD_VALUE, "B", "",
         "", std::string(65, 'N'), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObjPtr o(new_optionObject(ctCLBackup, nullptr));
        if (*c.userServer) {
            const std::string line = std::string("SERVERNAME ") + c.userServer;
            // Has to be in the block before the system file is read, because the read compares the
            // stanza names with it. An empty userServer leaves the choice to the file.
            ASSERT_EQ(o->optValidateOptionStr(o.get(), line.c_str(), 1, OPT_SRC_APPL), RC_OK);
        }
        const std::string path = file("bvt.sys", c.text);
        EXPECT_EQ(process(o.get(), OPT_PROC_SYSTEM, path), c.rc);
        const optionBlock* b = o->optionsP;
        EXPECT_STREQ(b->serverName, c.serverName);
        EXPECT_STREQ(b->tcpServerAddr, c.address);
        EXPECT_STREQ(b->migrateServerName, c.migrate);
        EXPECT_EQ(err_->fileName, path);
        // A missing server address is noticed for the stanza as a whole, so there is no single
        // line or token to check for that code.
        if (c.rc != RC_OK && c.rc != OPT_RC_NO_SERVER_ADDRESS) {
            EXPECT_EQ(err_->token, c.token);
            EXPECT_EQ(err_->lineNumber, c.line);
        }
        u32 mode = 0;
        o->optGetValidMode(o.get(), &mode);
        // The read of the system file must put the valid mode back to the user's, after a failure
        // as well as after success. Otherwise options given later would be checked by the rules of
        // the wrong source.
        EXPECT_EQ(mode, (u32)VALID_USER);
    }
}

TEST_F(OptFiles, SystemFileAtTheInstallDirectoryAndItsLocalDomain)
{
    ::setenv("BVT_DIR", scratch_.path().c_str(), 1);
    file("bvt.sys", "SERVERNAME A\n  TCPSERVERADDRESS a.example\n  USERS joe\n");
    // Replaces the table from SetUp by one with two local file systems, so the expected domain is
    // "/" and "/home" in the order of the table.
    nltest::writeFile(scratch_ / "mounts", "/dev/vda / ext4 rw 0 0\n/dev/vdb /home ext4 rw 0 0\n");
    ObjPtr o(new_optionObject(ctCLBackup, nullptr));
    ASSERT_EQ(o->optEnvVarInit(o.get()), RC_OK);
    std::string used;
    ASSERT_EQ(process(o.get(), OPT_PROC_SYSTEM, "", OPT_SRC_FILE, &used), RC_OK);
    EXPECT_EQ(used, scratch_ / "bvt.sys");
    EXPECT_STREQ(o->optionsP->tcpServerAddr, "A.EXAMPLE");
    // The names are kept with a blank on either side, which allows a whole name to be looked up
    // together with its blanks.
    EXPECT_STREQ(o->optionsP->users, " joe ");
    // No DOMAIN statement: the domain is every local file system.
    std::vector<std::string> domain;
    for (const DomainEntry* e = o->optionsP->domainList; e != nullptr; e = e->next)
        domain.push_back(e->name);
    EXPECT_EQ(domain, (Texts{"/", "/home"}));
    EXPECT_EQ(o->optRefreshLocal(o.get()), 1u);
}

TEST_F(OptFiles, IncludeExcludeFileEntersTheListsAtItsLine)
{
    const std::string ie = file("ie.lst", "include /b/*\n* comment\n\nexclude /b/x\n");
    // The INCLEXCL line stands between two EXCLUDE statements, so the position at which the file's
    // entries enter the list can be seen from their neighbours.
    const std::string sys = "SERVERNAME A\n"
                            "  TCPSERVERADDRESS h\n"
                            "  EXCLUDE /a/*\n"
                            "  INCLEXCL " + ie + "\n"
                            "  EXCLUDE /c/*\n";
    ObjPtr o(new_optionObject(ctCLBackup, nullptr));
    // The counter runs on through the whole process, so only the difference is meaningful. The
    // include-exclude file has four lines, but the comment and the blank line are not validated,
    // which leaves 2.
    const unsigned long yields = testYieldCount();
    ASSERT_EQ(process(o.get(), OPT_PROC_SYSTEM, file("bvt.sys", sys)), RC_OK) << err_->lineText;
    EXPECT_EQ(patterns(o->optionsP->fileInExList), (Texts{"/c/*", "/b/x", "/b/*", "/a/*"})); // newest first
    EXPECT_EQ(testYieldCount() - yields, 2u); // once per validated line of the include-exclude file
    EXPECT_EQ(o->optionsP->fileInExList->next->lineNumber, 4u); // its line in the include-exclude file

    // After such a failure the record must name the include-exclude file and the line within it,
    // not the system file and its INCLEXCL line, so that the user is sent to the right place. A
    // line of 0 means there is no line to check.
    struct Case {
        const char* what;
        std::string ieText; // empty: no such file
        int rc;
        u32 line;
        const char* token;
    } failures[] = {
        {"missing file", "", OPT_RC_NO_IE_FILE, 0, ""},
        {"a statement refused", "include /b/*\nsubdir yes\n", OPT_RC_BAD_VALUE, 2, "SUBDIR"},
        // The token is where the validation stopped: the pattern.
        {"an unclosed class", "exclude /b/[a\n", OPT_RC_PATTERN_CLASS, 1, "/b/[a"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.what);
        forgetMessages();
        // The rows share one path, so the file left by the row before is removed first. Without
        // that, a row for a missing file would depend on its place in the table.
        const std::string iePath = scratch_ / "f.lst";
        ::unlink(iePath.c_str());
        if (!c.ieText.empty())
            nltest::writeFile(iePath, c.ieText);
        ObjPtr p(new_optionObject(ctCLBackup, nullptr));
        EXPECT_EQ(process(p.get(), OPT_PROC_SYSTEM,
                          file("bvt.sys", "SERVERNAME A\n TCPSERVERADDRESS h\n INCLEXCL " + iePath + "\n")),
                  c.rc);
        EXPECT_EQ(err_->fileName, iePath);
        if (c.line != 0) {
            EXPECT_EQ(err_->lineNumber, c.line);
            EXPECT_STREQ(err_->token, c.token);
        }
        reportOptionError(c.rc, err_.get());
        EXPECT_EQ(printed(c.rc == OPT_RC_NO_IE_FILE ? 1838 : 1036), 1);
        EXPECT_TRUE(anyPrintedHolds(iePath));
    }
}

// In this mode one file takes the place of the user and the system options file, so statements
// refused in a plain user file, such as TCPSERVERADDRESS and INCLEXCL, are accepted.
TEST_F(OptFiles, CombinedFileOfTheInterfaceReadsItsIncludeExcludeFileAtOnce)
{
    const std::string ie = file("ie.lst", "exclude /b/*\n");
    const std::string combined = file("api.opt", "TCPSERVERADDRESS h\nINCLEXCL " + ie + "\nEXCLUDE /c/*\nSUBDIR yes\n");
    ::setenv("BVTI_CONFIG", combined.c_str(), 1);
    ObjPtr o(new_optionObject(ctCLAPI, nullptr));
    ASSERT_EQ(o->optEnvVarInit(o.get()), RC_OK);
    std::string used;
    ASSERT_EQ(process(o.get(), OPT_PROC_COMBINED, "", OPT_SRC_APPL, &used), RC_OK) << err_->lineText;
    EXPECT_EQ(used, combined);
    EXPECT_EQ(patterns(o->optionsP->fileInExList), (Texts{"/c/*", "/b/*"}));
    // The mark passed to the read is recorded for the options it sets, even though they come from
    // a file.
    EXPECT_EQ(mark(o.get(), OPT_TCPSERVERADDRESS), OPT_SRC_APPL);
    // A combined file is never optional.
    ::unsetenv("BVTI_CONFIG");
    ObjPtr p(new_optionObject(ctCLAPI, nullptr));
    if (!nltest::exists(OPT_DEFAULT_API_USER_FILE)) {
        // The same missing default path would be accepted by a plain user file read. The check
        // runs only where that file does not exist.
        EXPECT_EQ(process(p.get(), OPT_PROC_COMBINED, ""), OPT_RC_CANNOT_OPEN);
    }
}

// ---- Order at start-up ----

// Runs fn as the user nobody in a child; the child's exit status is fn's result.
int asNobody(int (*fn)(optionObject*), optionObject* o)
{
    // Changing the user cannot be undone in the process, so it happens in a child and the test
    // program keeps its rights.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group comes first: once setuid has given up root, the process may no longer change
        // its group. _exit ends the child without running the exit handlers and destructors it
        // inherited from the test program.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        ::_exit(fn(o));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 98 stands for a child that did not exit normally and 99 for one that could not change its
    // user. Neither is a result of the functions passed here, which return 0 or 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST_F(OptFiles, CommandLineOverridesTheFilesInStartUpOrder)
{
    // The file sets options that the command line also sets, before or after it, and TAPEPROMPT,
    // which the command line leaves alone. SERVERNAME b later picks the second stanza of the
    // system file.
    const std::string user = file("u.opt", "NODENAME filenode\nSUBDIR yes\nTAPEPROMPT yes\nREPLACE no\nSERVERNAME b\n");
    const std::string sys = file("bvt.sys", "SERVERNAME A\n  TCPSERVERADDRESS a\n"
                                            "SERVERNAME B\n  TCPSERVERADDRESS b\n  NODENAME sysnode\n"
                                            "  USERS nobody\n");
    ObjPtr o(new_optionObject(ctCLBackup, nullptr));
    // The pre-scan: node name (and the trace options) from the command line.
    ASSERT_EQ(o->optValidateOptionStr(o.get(), "NODENAME clinode", 1, OPT_SRC_APPL), RC_OK);
    // The node name is needed before the user file is read, so it is protected from then on.
    // Neither "NODENAME filenode" nor the stanza's "NODENAME sysnode" may replace it.
    o->optSetPreparsedNodename(o.get());
    // The user options file.
    ASSERT_EQ(process(o.get(), OPT_PROC_USER, user), RC_OK) << err_->lineText;
    // The rest of the command line.
    ASSERT_EQ(o->optValidateOptionStr(o.get(), "SUBDIR no", 1, OPT_SRC_APPL), RC_OK);
    // SUBDIR and REPLACE win in another way than the node name: they are validated after the user
    // file and simply overwrite its values.
    ASSERT_EQ(o->optValidateOptionStr(o.get(), "REPLACE all", 1, OPT_SRC_APPL), RC_OK);
    // The system options file with the stanza the user options selected.
    ASSERT_EQ(process(o.get(), OPT_PROC_SYSTEM, sys), RC_OK) << err_->lineText;

    const optionBlock* b = o->optionsP;
    EXPECT_STREQ(b->machineName, "CLINODE");
    EXPECT_EQ(b->subdir, 2);      // the command line's
    EXPECT_EQ(b->replace, 4);     // the command line's
    EXPECT_EQ(b->tapePrompt, 1u); // the file's
    EXPECT_STREQ(b->tcpServerAddr, "B");
    // Marks add up. SUBDIR was set by the file and then by the command line, so both bits are
    // there; NODENAME has a single bit because the file's statement did not take effect.
    EXPECT_EQ(mark(o.get(), OPT_SUBDIR), OPT_SRC_FILE | OPT_SRC_APPL);
    EXPECT_EQ(mark(o.get(), OPT_TAPEPROMPT), OPT_SRC_FILE);
    EXPECT_EQ(mark(o.get(), OPT_NODENAME), OPT_SRC_APPL);

    // Then whether the user may run the client: USERS names nobody.
    EXPECT_EQ(o->optCheckUser(o.get()), ::getuid() == 0 ? OPT_RC_USER_ALLOWED : OPT_RC_USER_REFUSED);
    if (::getuid() == 0) {
        EXPECT_EQ(asNobody([](optionObject* p) { return p->optCheckUser(p) == OPT_RC_USER_ALLOWED ? 0 : 1; },
                           o.get()),
                  0);
        ObjPtr q(new_optionObject(ctCLBackup, nullptr));
        // "nobod" is the beginning of the user's name, so a search for a mere part of the text
        // would wrongly let the two match.
        ASSERT_EQ(process(q.get(), OPT_PROC_SYSTEM, file("n.sys", "SERVERNAME A\n TCPSERVERADDRESS a\n USERS nobod\n")),
                  RC_OK);
        EXPECT_EQ(asNobody([](optionObject* p) { return p->optCheckUser(p) == OPT_RC_USER_REFUSED ? 0 : 1; },
                           q.get()),
                  0); // whole names only
    }
}

// REPLACE is set beforehand as a witness: a read that first put the defaults in place would lose
// it, while an update changes nothing but the options named in the file.
TEST_F(OptFiles, UpdateRereadsTheUserFileWithoutDefaults)
{
    ObjPtr o(new_optionObject(ctCLBackup, nullptr));
    ASSERT_EQ(o->optValidateOptionStr(o.get(), "REPLACE all", 1, OPT_SRC_APPL), RC_OK);
    ASSERT_EQ(process(o.get(), OPT_PROC_UPDATE, file("u.opt", "SUBDIR yes\n"), OPT_SRC_UPD_USR), RC_OK);
    EXPECT_EQ(o->optionsP->replace, 4); // no defaults applied
    EXPECT_EQ(o->optionsP->subdir, 1);
    EXPECT_EQ(mark(o.get(), OPT_SUBDIR), OPT_SRC_UPD_USR);
    EXPECT_EQ(process(o.get(), OPT_PROC_UPDATE, file("u.opt", "SUBDIR no\nINCLEXCL /x\n")), OPT_RC_BAD_VALUE);
    // An update that fails is not rolled back. "SUBDIR no" on the first line has already been
    // applied when INCLEXCL on the second line ends the read.
    EXPECT_EQ(o->optionsP->subdir, 2);
    EXPECT_EQ(process(o.get(), OPT_PROC_UPDATE, scratch_ / "none.opt"), OPT_RC_CANNOT_OPEN);
}

TEST_F(OptFiles, ProcessOptionsArgumentsAndSourceMark)
{
    ObjPtr o(new_optionObject(ctCLBackup, nullptr));
    ErrPtr err(new_optError());
    char name[OPT_FILE_NAME_SIZE] = {};
    // The null object, the null error record and a mode outside the known ones are each refused
    // with RC_INVALID_PARM instead of being used.
    EXPECT_EQ(optProcessOptions(nullptr, OPT_PROC_USER, name, 1, err.get()), RC_INVALID_PARM);
    EXPECT_EQ(o->optProcessOptions(o.get(), OPT_PROC_USER, name, 1, nullptr), RC_INVALID_PARM);
    EXPECT_EQ(o->optProcessOptions(o.get(), 4, name, 1, err.get()), RC_INVALID_PARM);
    // No mark given: the file's; the private data's mark is restored.
    const std::string path = file("u.opt", "SUBDIR yes\n");
    EXPECT_EQ(process(o.get(), OPT_PROC_USER, path, OPT_SRC_NONE_GIVEN), RC_OK);
    EXPECT_EQ(mark(o.get(), OPT_SUBDIR), OPT_SRC_FILE);
    // The mark for the options of a read is held in the private data only while it runs. If it
    // stayed there, options set later would be credited to the file.
    EXPECT_EQ(o->privData->currentSourceMark, OPT_SRC_NONE_GIVEN);
    // A null name buffer reads the default path.
    if (!nltest::exists(OPT_DEFAULT_USER_FILE)) {
        EXPECT_EQ(o->optProcessOptions(o.get(), OPT_PROC_USER, nullptr, 1, err.get()), RC_OK);
    }
}

TEST_F(OptFiles, FailuresAreCollectedWhereTheEnvironmentAsks)
{
    ObjPtr o(new_optionObject(ctCLBackup, nullptr));
    // With this bit a bad line is added to the block's errorList and the read goes on to the next
    // line, where it would otherwise stop.
    o->privData->environment |= OPT_ENV_COLLECT_ERRORS;
    const std::string path = file("u.opt", "SUBDIR maybe\nTAPEPROMPT yes\nPASSWORD " + std::string(70, 's') +
                                               "\n" + std::string(1100, 'Q') + "\n");
    // RC_OK does not mean that the file was free of errors here. Three of its four lines fail, and
    // the caller learns of them only from errorList.
    ASSERT_EQ(process(o.get(), OPT_PROC_USER, path), RC_OK);
    EXPECT_EQ(o->optionsP->tapePrompt, 1u);
    struct Got {
        u32 line, rc;
        std::string text;
        bool operator==(const Got&) const = default;
    };
    std::vector<Got> got;
    for (const OptionErrorNode* n = o->optionsP->errorList; n != nullptr; n = n->next)
        got.push_back({n->lineNumber, n->rc, n->lineText});
    EXPECT_EQ(got, (std::vector<Got>{{1, 400, "SUBDIR maybe"},
                                     {3, 400, "PASSWORD ********"},
                                     {4, 400, std::string(OPT_LINE_MAX, 'Q')}}));
    // The list is the block's: a re-read releases it (the sanitizer build
    // sees a leak otherwise).
    ASSERT_EQ(process(o.get(), OPT_PROC_USER, file("v.opt", "SUBDIR yes\n")), RC_OK);
    EXPECT_EQ(o->optionsP->errorList, nullptr);
}

// ---- Report ----

TEST_F(OptFiles, ReportOfAFailedRead)
{
    // Codes that concern one line start with 1036 and return the code itself; the others print a
    // single message of their own, and what they return is not checked. OPT_RC_OPTFILE is the line
    // error without a second message.
    struct Case {
        int rc;
        std::vector<u32> messages;
        bool returnsCode;
    } cases[] = {
        {OPT_RC_CANNOT_OPEN, {1035}, false},    {OPT_RC_NO_STANZA, {1217}, false},
        {OPT_RC_NO_SERVER_ADDRESS, {1218}, false}, {RC_NO_MEMORY, {1098}, false},
        {600, {1131}, false},                   {601, {1130}, false},
        {162, {1251}, false},                   {OPT_RC_NO_IE_FILE, {1838}, false},
        {OPT_RC_CLUSTER_CONFLICT, {1156}, false}, {OPT_RC_NO_CLUSTER, {1155}, false},
        {148, {1036, 1041}, true},              {149, {1036, 1042}, true},
        {OPT_RC_BAD_VALUE, {1036, 1038}, true}, {OPT_RC_BAD_QUOTE, {1036, 1043}, true},
        {OPT_RC_SAME_NODE_NAME, {1036, 1219}, true}, {OPT_RC_NOT_GLOBAL, {1036, 1037}, true},
        {OPT_RC_PATTERN, {1036, 1039}, true},   {OPT_RC_PATTERN_CLASS, {1036, 1040}, true},
        {OPT_RC_OPTFILE, {1036}, true},
    };
    // One filled record serves all rows, so the choice of messages has to follow from the code
    // passed in and not from the record.
    ErrPtr err(new_optError());
    optErrorSetFile(err.get(), "/etc/x.opt");
    optErrorSetToken(err.get(), "SUBDIR");
    optErrorSetLine(err.get(), 7, "SUBDIR maybe", "SUBDIR");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rc);
        forgetMessages();
        const int r = reportOptionError(c.rc, err.get());
        if (c.returnsCode) {
            EXPECT_EQ(r, c.rc);
        }
        for (u32 m : c.messages)
            EXPECT_EQ(printed(m), 1) << m;
        size_t total = 0;
        for (auto& texts : nltest::g_received)
            total += texts.size();
        // Together with the counts above, the total proves that the expected messages came once
        // and that no other came with them.
        EXPECT_EQ(total, c.messages.size());
    }
    forgetMessages();
    reportOptionError(OPT_RC_BAD_VALUE, err.get());
    EXPECT_TRUE(anyPrintedHolds("/etc/x.opt"));
    EXPECT_TRUE(anyPrintedHolds("line 7"));
    EXPECT_EQ(reportOptionError(OPT_RC_BAD_VALUE, nullptr), RC_INVALID_PARM);
}

// ---- Option manager ----

optionObject* g_completed = nullptr;
// Called by the option manager when a read has completed; it keeps the object it was given so the
// test can compare it.
void completed(optionObject* o) { g_completed = o; }

TEST_F(OptFiles, OptionManagerReadsAndReports)
{
    // The count is one past the last client type, so it is the smallest value that must be
    // refused.
    EXPECT_EQ(new_OptionMgrObject(OPT_CLIENT_TYPE_COUNT, nullptr), nullptr);
    ::setenv("BVT_DIR", scratch_.path().c_str(), 1);
    file("bvt.sys", "SERVERNAME A\n  TCPSERVERADDRESS h\n");
    // BVT_DIR has to be set before this point, because the constructor already reads the
    // environment into the new option block.
    OptionMgrObject* m = new_OptionMgrObject(ctCLBackup, completed);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(optionObjectP, nullptr);
    optionBlock* b = m->optmgrReturnOptBlock(m);
    // The manager hands out the block of the global option object itself, not a copy, so b shows
    // the results of the reads below without being fetched again.
    EXPECT_EQ(b, optionObjectP->optionsP);
    EXPECT_EQ(std::string(b->kx_dir), scratch_.path()); // the environment was read

    m->optmgrSetOptFileName(m, file("u.opt", "SUBDIR yes\n").c_str());
    EXPECT_EQ(std::string(m->optmgrGetOptFileName(m)), scratch_ / "u.opt");
    // Cleared first, so that the pointer found afterwards can only come from this read.
    g_completed = nullptr;
    EXPECT_EQ(m->optmgrRead_opt(m, nullptr), RC_OK);
    EXPECT_EQ(g_completed, optionObjectP);
    EXPECT_EQ(b->subdir, 1);
    b->NFStimeout = 0; // the local-domain expansion stats directly
    EXPECT_EQ(m->optmgrRead_sys(m, nullptr), RC_OK);
    EXPECT_STREQ(b->tcpServerAddr, "H");

    forgetMessages();
    m->optmgrSetOptFileName(m, file("u.opt", "SUBDIR maybe\n").c_str());
    // The manager reports the failure itself. The message counted next appears although the test
    // does not call reportOptionError.
    EXPECT_EQ(m->optmgrRead_opt(m, nullptr), OPT_RC_BAD_VALUE);
    EXPECT_EQ(printed(1036), 1);
    // An empty name removes the stored one, and the getter then returns null rather than an empty
    // string.
    m->optmgrSetOptFileName(m, "");
    EXPECT_EQ(m->optmgrGetOptFileName(m), nullptr);

    delete_OptionMgrObject(m);
    // Deleting the manager is not the end of the option object; this call cleans it up and leaves
    // the global pointer null. b belongs to that object and must not be used any more.
    optmgrCleanUpOpt(optionObjectP);
    EXPECT_EQ(optionObjectP, nullptr);
}

} // namespace
