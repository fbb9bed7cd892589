// The password file through a session: the information built in the
// session's pool, the file written and read back, rewritten on a password
// change with mode 0600 whatever the umask and with the owner it is to have,
// short and damaged files, planted links and other non-files at the path,
// the directory made when missing, the server-name completion, the slot
// routine with its fall-back to asking, the clean-up, mailing without a
// shell, and no password in the trace or the error log.
#include <gtest/gtest.h>

#include "tests/support/testcore.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/pwcrypt.h"
#include "protocol/pwfile.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/optaccess.h"
#include "runtime/optblock.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "tests/support/testfiles.h"
#include "unixware/pschild.h"

namespace {

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The routine the slot falls back on: answers with g_askRc, storing g_askPswd.
int g_askCalls = 0;
int g_askRc = 0;
const char* g_askPswd = "ASKED";
int askRoutine(SessionObject* sess)
{
    ++g_askCalls;
    if (g_askRc == 0)
        sess->sessSetPassword(sess, g_askPswd);
    return g_askRc;
}

// Core, catalog with an error log, a trace file with every class on, an
// option block whose PASSWORDDIR is a scratch directory, and a session
// carrying the password-file information.
class PswdFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("pwfile_test"));
        dir_ = core_.dir();
        errorLog_ = core_.errorLog();
        pwDir_ = dir_ + "/pw";
        ASSERT_EQ(mkdir(pwDir_.c_str(), 0700), 0);
        traceFile_ = dir_ + "/trace.out";
        ASSERT_EQ(trBegin(traceFile_.c_str()), 0);
        trEnable("ALL -MEMDETAIL"); // the memory dumps go to the screen

        opts_ = static_cast<optionBlock*>(std::calloc(1, sizeof(optionBlock)));
        optDefaultsCtx ctx{};
        ASSERT_EQ(optSetBlockDefaults(opts_, 1, &ctx), 0);
        opts_->passwordAccess = 0; // the test builds the information itself
        std::snprintf(opts_->kx_pw, sizeof opts_->kx_pw, "%s", pwDir_.c_str());
        std::snprintf(opts_->serverName, sizeof opts_->serverName, "SRV1");
        savedAuthorized_ = kxGetSystemInfo()->extP ? kxGetSystemInfo()->extP->pswdAuthorized : 0;
        g_askCalls = 0;
        g_askRc = 0;
    }
    void TearDown() override
    {
        if (kxGetSystemInfo()->extP)
            kxGetSystemInfo()->extP->pswdAuthorized = savedAuthorized_;
        delete_SessionObject(sess_);
        sess_ = nullptr;
        std::free(opts_);
        core_.stop();
    }

    // A session with the information the core's set-up builds.
    SessionObject* session()
    {
        sess_ = new_SessionObject(opts_);
        EXPECT_NE(sess_, nullptr);
        if (!sess_)
            return nullptr;
        fi_ = psSetUpPswdFI(sess_, sess_->priv->poolHandle);
        EXPECT_NE(fi_, nullptr);
        sess_->priv->pswdFIOff = sessPoolOffset(sess_, fi_);
        return sess_;
    }
    // A session whose information is made by the constructor directly.
    SessionObject* sessionWith(const std::string& path, u32 setOwner = 0, u32 uid = 0, u32 gid = 0,
                               const char* mail = "")
    {
        sess_ = new_SessionObject(opts_);
        EXPECT_NE(sess_, nullptr);
        u8 key[8];
        EXPECT_EQ(psSetUpDesKey(key), 0);
        fi_ = pswdFIconstructor(sess_, sess_->priv->poolHandle, path.c_str(), mail, key, 0, setOwner, uid, gid);
        EXPECT_NE(fi_, nullptr);
        sess_->priv->pswdFIOff = sessPoolOffset(sess_, fi_);
        return sess_;
    }

    std::string path()
    {
        char* p = nullptr;
        pswdFGetPswdFileName(sess_, &p);
        return p ? p : "";
    }
    void setPassword(const char* p)
    {
        sess_->sessClearPassword(sess_);
        sess_->sessSetPassword(sess_, p);
    }
    std::string password() { return sess_->sessGetPasswordAddr(sess_); }
    std::string header() { return std::string("Client password file. Do not edit or copy this file.\n"); }
    // Records of text under this machine's file key.
    std::string records(const std::string& text)
    {
        CryptObj* c = new_CryptObj();
        u8 out[PSWD_FILE_MAX_PSWD * 2 * PSWD_REC_SIZE];
        size_t len = 0;
        EXPECT_EQ(pswdFEncodeRecords(c, fi_->fileKey, text.data(), text.size(), out, sizeof out, &len), 0);
        delete_CryptObj(c);
        return std::string(reinterpret_cast<char*>(out), len);
    }
    std::string errorLog() { return readFile(errorLog_); }
    std::string traceText()
    {
        fflush(trGet());
        return readFile(traceFile_);
    }

    std::string dir_, pwDir_, errorLog_, traceFile_;
    TestCore core_;
    optionBlock* opts_ = nullptr;
    SessionObject* sess_ = nullptr;
    pswdFI* fi_ = nullptr;
    u32 savedAuthorized_ = 0;
};

TEST_F(PswdFileTest, SetUpBuildsTheInformationInTheSessionPool)
{
    std::snprintf(opts_->mailprog, sizeof opts_->mailprog, "/usr/bin/mail root");
    ASSERT_NE(session(), nullptr);
    EXPECT_EQ(path(), pwDir_ + "/SRV1");
    char* mail = static_cast<char*>(sessPoolAddr(sess_, fi_->mailProgOff));
    ASSERT_NE(mail, nullptr);
    EXPECT_STREQ(mail, "/usr/bin/mail root");
    u8 key[8];
    ASSERT_EQ(psSetUpDesKey(key), 0);
    EXPECT_EQ(std::memcmp(fi_->fileKey, key, 8), 0);
    EXPECT_EQ(fi_->pathRoom, path().size() + PSWD_NAME_ROOM + 1);
    EXPECT_EQ(fi_->writePswd | fi_->mailPswd, 0u);
    // The object and its texts lie in the pool, past the session data, and
    // the texts are named by offsets from the pool base.
    EXPECT_GT(sessPoolOffset(sess_, fi_), sessPoolOffset(sess_, sess_->priv));
    EXPECT_GT(fi_->pathOff, sessPoolOffset(sess_, fi_));
    EXPECT_GT(fi_->mailProgOff, sessPoolOffset(sess_, fi_));

    pswdFIsetWritePswd(fi_);
    pswdFIsetMailPswd(fi_);
    EXPECT_EQ(fi_->writePswd & fi_->mailPswd, 1u);
    pswdFIresetMailPswd(fi_);
    EXPECT_EQ(fi_->mailPswd, 0u);
    EXPECT_EQ(pswdFIgetneedTA(nullptr), 0u);
    pswdFIsetWritePswd(nullptr); // ignored
}

TEST_F(PswdFileTest, SetUpWithoutMailProgramKeepsNone)
{
    ASSERT_NE(session(), nullptr);
    EXPECT_EQ(fi_->mailProgOff, 0);
    EXPECT_EQ(psMailPswd(sess_), -1) << "nothing to run";
}

TEST_F(PswdFileTest, PasswordWrittenAndReadBackForEveryLength)
{
    ASSERT_NE(session(), nullptr);
    const std::string cases[] = {"", "A", "SEVEN77", "EIGHT888", "NINE99999", "SIXTEEN_CHARS_16",
                                 std::string(64, 'Z')};
    for (const std::string& pw : cases) {
        SCOPED_TRACE(pw.size());
        setPassword(pw.c_str());
        ASSERT_EQ(psWritePswdFile(sess_), 0);
        std::string data = readFile(path());
        ASSERT_EQ(data.size(), header().size() + pswdFRecordsSize(pw.size()));
        EXPECT_EQ(data.substr(0, header().size()), header());
        EXPECT_EQ(data.substr(header().size()), records(pw)) << "records as the codec lays them out";
        struct stat st;
        ASSERT_EQ(lstat(path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        sess_->sessClearPassword(sess_);
        ASSERT_EQ(pswdFGetPassword(sess_), 0);
        EXPECT_EQ(password(), pw);
        EXPECT_EQ(sess_->sessGetBool(sess_, SESS_PASSWORD_FROM_FILE), 1u);
    }
    EXPECT_EQ(listDir(pwDir_), std::vector<std::string>{"SRV1"}) << "no temporary file is left";
}

TEST_F(PswdFileTest, PasswordChangeRewritesTheFileAt0600WhateverTheUmask)
{
    ASSERT_NE(session(), nullptr);
    setPassword("OLDPASS1");
    ASSERT_EQ(psWritePswdFile(sess_), 0);
    for (mode_t mask : {(mode_t)0, (mode_t)0277}) {
        mode_t old = umask(mask);
        setPassword("NEWPASSWORD2");
        pswdFIsetWritePswd(fi_);
        int rc = pswdFCleanUp(sess_);
        umask(old);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(fi_->writePswd, 0u);
        EXPECT_EQ(password(), "NEWPASSWORD2") << "a password that did not come from the file stays";
        struct stat st;
        ASSERT_EQ(lstat(path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
    }
    sess_->sessClearPassword(sess_);
    ASSERT_EQ(pswdFGetPassword(sess_), 0);
    EXPECT_EQ(password(), "NEWPASSWORD2");
    EXPECT_EQ(listDir(pwDir_), std::vector<std::string>{"SRV1"});

    // Neither flag: nothing is written, but the password from the file goes.
    std::string before = readFile(path());
    setPassword("SOMETHINGELSE");
    sess_->sessSetBool(sess_, SESS_PASSWORD_FROM_FILE, 1);
    EXPECT_EQ(pswdFCleanUp(sess_), 0);
    EXPECT_EQ(readFile(path()), before);
    EXPECT_EQ(password(), "");
    EXPECT_EQ(sess_->sessGetBool(sess_, SESS_PASSWORD_FROM_FILE), 0u);
}

TEST_F(PswdFileTest, FileGetsTheOwnerItIsToHave)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file another owner needs root";
    const std::string p = pwDir_ + "/OWNED";
    ASSERT_NE(sessionWith(p, 1, 4242, 4343), nullptr);
    setPassword("OWNEDPW");
    ASSERT_EQ(psWritePswdFile(sess_), 0);
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Without the set-owner flag the file stays the writer's.
    delete_SessionObject(sess_);
    ASSERT_NE(sessionWith(p, 0, 4242, 4343), nullptr);
    setPassword("OWNEDPW");
    ASSERT_EQ(psWritePswdFile(sess_), 0);
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(PswdFileTest, ShortOrDamagedFileYieldsWhatStoodBeforeTheDamage)
{
    ASSERT_NE(session(), nullptr);
    const std::string full64 = std::string(64, 'Q');
    const std::string good = records("GOODPASSWORD");
    struct Case {
        const char* name;
        std::string data;
        std::string expect;
    } cases[] = {
        {"empty file", "", ""},
        {"header without newline", "no newline at all", ""},
        {"header only", header(), ""},
        {"any header line", "whatever\n" + good, "GOODPASSWORD"},
        {"count byte not 1 to 8", header() + "9" + good.substr(1), ""},
        {"count byte 0", header() + "0" + good.substr(1), ""},
        {"damage after the first record", header() + good.substr(0, 9) + "X" + good.substr(10), "GOODPASS"},
        {"last record cut short", header() + good.substr(0, good.size() - 1), "GOODPASS"},
        {"more than 64 bytes", header() + records(full64) + records("EXTRA"), full64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path(), c.data);
        setPassword("STALE");
        EXPECT_EQ(psReadPswdFile(sess_), 0);
        EXPECT_EQ(password(), c.expect);
    }
}

TEST_F(PswdFileTest, MissingFileAsksOnlyWhenThisProcessMayWriteTheFile)
{
    ASSERT_NE(session(), nullptr);
    pswdFISetGetVer(fi_, askRoutine);
    ExtPRecord* rec = kxGetSystemInfo()->extP;
    ASSERT_NE(rec, nullptr);

    rec->pswdAuthorized = 0;
    EXPECT_EQ(pswdFGetPassword(sess_), PSWD_RC_NO_FILE);
    EXPECT_EQ(g_askCalls, 0);

    rec->pswdAuthorized = 1;
    g_askRc = RC_BAD_PASSWORD;
    EXPECT_EQ(pswdFGetPassword(sess_), RC_BAD_PASSWORD);
    EXPECT_EQ(fi_->writePswd, 0u);
    g_askRc = 0;
    EXPECT_EQ(pswdFGetPassword(sess_), 0);
    EXPECT_EQ(g_askCalls, 2);
    EXPECT_EQ(password(), "ASKED");
    EXPECT_EQ(fi_->writePswd, 1u) << "an asked password is stored at the clean-up";
    EXPECT_EQ(sess_->sessGetBool(sess_, SESS_PASSWORD_FROM_FILE), 0u);

    // A session that holds a password reads nothing.
    EXPECT_EQ(pswdFGetPassword(sess_), 0);
    EXPECT_EQ(g_askCalls, 2);
    EXPECT_EQ(pswdFCleanUp(sess_), 0);
    sess_->sessClearPassword(sess_);
    EXPECT_EQ(pswdFGetPassword(sess_), 0);
    EXPECT_EQ(password(), "ASKED");
    EXPECT_EQ(sess_->sessGetBool(sess_, SESS_PASSWORD_FROM_FILE), 1u);
}

TEST_F(PswdFileTest, PlantedLinkIsNeverFollowed)
{
    ASSERT_NE(session(), nullptr);
    // The link points at a good password file of this machine.
    const std::string target = dir_ + "/elsewhere";
    setPassword("TARGETPW");
    ASSERT_EQ(psWritePswdFile(sess_), 0);
    ASSERT_EQ(rename(path().c_str(), target.c_str()), 0);
    const std::string targetData = readFile(target);
    ASSERT_EQ(symlink(target.c_str(), path().c_str()), 0);

    setPassword("");
    EXPECT_EQ(psReadPswdFile(sess_), PSWD_RC_NO_FILE) << "read as a missing file";

    setPassword("MYPASSWD");
    ASSERT_EQ(psWritePswdFile(sess_), 0);
    struct stat st;
    ASSERT_EQ(lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced";
    EXPECT_EQ(readFile(target), targetData) << "its target was not written";
    sess_->sessClearPassword(sess_);
    EXPECT_EQ(psReadPswdFile(sess_), 0);
    EXPECT_EQ(password(), "MYPASSWD");

    // Removing the file removes a link, never what it points at.
    ASSERT_EQ(unlink(path().c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), path().c_str()), 0);
    EXPECT_EQ(psDeletePasswordFile(sess_), 0);
    EXPECT_NE(lstat(path().c_str(), &st), 0);
    EXPECT_EQ(readFile(target), targetData);
    EXPECT_EQ(psDeletePasswordFile(sess_), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PswdFileTest, OtherThingsAtThePathAreNoFile)
{
    ASSERT_NE(session(), nullptr);
    // A FIFO is not opened for reading (nor waited on).
    ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
    EXPECT_EQ(psReadPswdFile(sess_), PSWD_RC_NO_FILE);
    ASSERT_EQ(unlink(path().c_str()), 0);

    // A directory cannot be read nor replaced: 1834, nothing left behind.
    ASSERT_EQ(mkdir(path().c_str(), 0700), 0);
    EXPECT_EQ(psReadPswdFile(sess_), PSWD_RC_NO_FILE);
    setPassword("DIRPW");
    EXPECT_EQ(psWritePswdFile(sess_), -1);
    EXPECT_TRUE(contains(errorLog(), "GRZ1834E The password file cannot be written at '" + path() + "'."))
        << errorLog();
    EXPECT_EQ(listDir(pwDir_), std::vector<std::string>{"SRV1"});
}

TEST_F(PswdFileTest, MissingDirectoryIsMadeWithItsParents)
{
    std::string deep = dir_ + "/a/b/c";
    std::snprintf(opts_->kx_pw, sizeof opts_->kx_pw, "%s", deep.c_str());
    ASSERT_NE(session(), nullptr);
    setPassword("DEEPPW");
    ASSERT_EQ(psWritePswdFile(sess_), 0);
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
    sess_->sessClearPassword(sess_);
    EXPECT_EQ(psReadPswdFile(sess_), 0);
    EXPECT_EQ(password(), "DEEPPW");

    // A directory that cannot be made: 1834 with the directory.
    delete_SessionObject(sess_);
    writeFile(dir_ + "/plain", "x");
    ASSERT_NE(sessionWith(dir_ + "/plain/sub/SRV1"), nullptr);
    setPassword("NOPE");
    EXPECT_EQ(psWritePswdFile(sess_), -1);
    EXPECT_TRUE(contains(errorLog(), "GRZ1834E The password file cannot be written at '" + dir_ + "/plain/sub'."))
        << errorLog();
}

TEST_F(PswdFileTest, ServerNameCompletesAPathEndingInSlash)
{
    opts_->serverName[0] = '\0';
    ASSERT_NE(session(), nullptr);
    EXPECT_EQ(path(), pwDir_ + "/");
    setPassword("EARLY");
    EXPECT_EQ(psWritePswdFile(sess_), -1) << "no file name before the server named itself";

    sess_->sessSetString(sess_, SESS_SERVER_NAME, "abc");
    pswdFAddserverName(sess_);
    EXPECT_EQ(path(), pwDir_ + "/39226566.PWD");
    sess_->sessSetString(sess_, SESS_SERVER_NAME, "SERVER1");
    pswdFAddserverName(sess_);
    EXPECT_EQ(path(), pwDir_ + "/39226566.PWD") << "a completed path stays";
    EXPECT_TRUE(contains(traceText(), "Hashing abc to a long."));

    ASSERT_EQ(psWritePswdFile(sess_), 0);
    EXPECT_EQ(listDir(pwDir_), std::vector<std::string>{"39226566.PWD"});

    // A path named by SERVERNAME is never completed.
    delete_SessionObject(sess_);
    std::snprintf(opts_->serverName, sizeof opts_->serverName, "SRV1");
    ASSERT_NE(session(), nullptr);
    sess_->sessSetString(sess_, SESS_SERVER_NAME, "abc");
    pswdFAddserverName(sess_);
    EXPECT_EQ(path(), pwDir_ + "/SRV1");
}

// ---- Mailing ----

class PswdMailTest : public PswdFileTest {
protected:
    // A mail program that records its arguments and what it read.
    std::string mailer(int exitCode)
    {
        std::string script = dir_ + "/mailer.sh";
        writeFile(script, "#!/bin/sh\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + dir_ + "/args\"\n"
                          "cat > \"" + dir_ + "/body\"\n"
                          "exit " + std::to_string(exitCode) + "\n");
        chmod(script.c_str(), 0755);
        return script;
    }
    // Waits until the child is gone altogether: reaped by the child
    // registry, not left behind as a zombie. False after five seconds.
    static bool reaped(pid_t pid)
    {
        for (int i = 0; i < 500; ++i) {
            psChildDrain();
            if (kill(pid, 0) != 0 && errno == ESRCH)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(PswdMailTest, PasswordGoesOnStandardInputOfTheProgramRunWithoutAShell)
{
    std::string cmd = mailer(0) + " -s subj;touch\t" + dir_ + "/pwned  $(id) root";
    ASSERT_NE(sessionWith(pwDir_ + "/12345678.PWD", 0, 0, 0, cmd.c_str()), nullptr);
    setPassword("MAILEDPW");
    int pid = psMailPswd(sess_);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(reaped(pid)) << "the registry reaps the mailing child; no zombie is left";

    EXPECT_EQ(readFile(dir_ + "/args"), "-s\nsubj;touch\n" + dir_ + "/pwned\n$(id)\nroot\n")
        << "split at blanks, nothing interpreted";
    EXPECT_NE(access((dir_ + "/pwned").c_str(), F_OK), 0);
    EXPECT_EQ(readFile(dir_ + "/body"),
              "A new password was generated for the password file /12345678.PWD.\nThe new password is: MAILEDPW\n");
    EXPECT_EQ(password(), "MAILEDPW") << "the parent's session keeps its password";
}

TEST_F(PswdMailTest, MailFailuresAreLoggedByTheChild)
{
    std::string failing = mailer(3);
    ASSERT_NE(sessionWith(pwDir_ + "/SRV1", 0, 0, 0, failing.c_str()), nullptr);
    setPassword("FAILPW");
    EXPECT_TRUE(reaped(psMailPswd(sess_)));
    EXPECT_TRUE(contains(errorLog(), "GRZ1836E The mail program '" + failing + "' ended with status 768"))
        << errorLog();

    delete_SessionObject(sess_);
    std::string missing = dir_ + "/no-such-mailer -x";
    ASSERT_NE(sessionWith(pwDir_ + "/SRV1", 0, 0, 0, missing.c_str()), nullptr);
    setPassword("FAILPW");
    EXPECT_TRUE(reaped(psMailPswd(sess_)));
    EXPECT_TRUE(contains(errorLog(), "GRZ1832E The mail program '" + missing + "' could not be started"))
        << errorLog();
}

TEST_F(PswdMailTest, CleanUpWritesAndMailsAGeneratedPassword)
{
    std::string cmd = mailer(0);
    ASSERT_NE(sessionWith(pwDir_ + "/SRV1", 0, 0, 0, cmd.c_str()), nullptr);
    char generated[PSWD_GEN_LEN + 1];
    ASSERT_EQ(pswdFGeneratePswd(generated), 0);
    setPassword(generated);
    pswdFIsetWritePswd(fi_);
    pswdFIsetMailPswd(fi_);
    EXPECT_EQ(pswdFCleanUp(sess_), 0);
    EXPECT_EQ(fi_->writePswd | fi_->mailPswd, 0u);
    // The mailing child ends after the program it ran: once the registry
    // follows no child, the body is complete.
    for (int i = 0; i < 500 && (psChildDrain(), psChildFollowed() > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(psChildFollowed(), 0);
    EXPECT_TRUE(contains(readFile(dir_ + "/body"), std::string("The new password is: ") + generated));
    sess_->sessClearPassword(sess_);
    EXPECT_EQ(psReadPswdFile(sess_), 0);
    EXPECT_EQ(password(), generated);
}

TEST_F(PswdMailTest, NoPasswordInTheTraceOrTheErrorLog)
{
    std::string cmd = mailer(5);
    opts_->serverName[0] = '\0';
    std::snprintf(opts_->mailprog, sizeof opts_->mailprog, "%s", cmd.c_str());
    ASSERT_NE(session(), nullptr);
    const char* secret = "SECRETPW42";
    setPassword(secret);
    EXPECT_EQ(psWritePswdFile(sess_), -1); // no name yet: logged
    sess_->sessSetString(sess_, SESS_SERVER_NAME, "SRV9");
    pswdFAddserverName(sess_);
    ASSERT_EQ(psWritePswdFile(sess_), 0);
    sess_->sessClearPassword(sess_);
    ASSERT_EQ(pswdFGetPassword(sess_), 0);
    ASSERT_EQ(password(), secret);
    EXPECT_TRUE(reaped(psMailPswd(sess_))); // fails with status 5: logged
    EXPECT_EQ(pswdFCleanUp(sess_), 0);

    std::string trace = traceText();
    std::string log = errorLog();
    EXPECT_TRUE(contains(trace, "Reading password from file")) << "the trace was on";
    EXPECT_TRUE(contains(trace, "Mailing new password."));
    EXPECT_TRUE(contains(log, "GRZ1834E"));
    EXPECT_TRUE(contains(log, "GRZ1836E"));
    EXPECT_FALSE(contains(trace, secret));
    EXPECT_FALSE(contains(log, secret));
}

// ---- Platform helpers ----

TEST(PswdPlatform, OwnerIsTheRealUsersName)
{
    char out[PS_OWNER_SIZE];
    ASSERT_EQ(psGetOwner(out, sizeof out), 0);
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(out, pw->pw_name);
    EXPECT_EQ(psGetOwner(nullptr, 8), RC_INVALID_PARM);
}

// In a new session with a terminal of its own: the foreground group may
// prompt, a background group and a process without a terminal may not.
TEST(PswdPlatform, OnlyTheForegroundProcessGroupMayPrompt)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        if (psCanPrompt() != RC_BAD_PASSWORD)
            code |= 1;
        setsid();
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            _exit(64);
        int slave = open(ptsname(master), O_RDWR); // becomes the controlling terminal
        if (slave < 0)
            _exit(65);
        dup2(slave, STDIN_FILENO);
        if (psCanPrompt() != 0)
            code |= 2;
        pid_t bg = fork();
        if (bg == 0) {
            setpgid(0, 0);
            _exit(psCanPrompt() == RC_BAD_PASSWORD ? 0 : 1);
        }
        int st = 0;
        waitpid(bg, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            code |= 4;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1: no terminal, 2: foreground, 4: background";
}

} // namespace
