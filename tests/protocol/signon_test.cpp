// Sign-on and logon against the storage-server stand-in: the password from
// the options, the password file and the login callback; authentication off
// and on, with the challenge-response checked by the stand-in; SignOnEnhanced
// offered or not; a wrong password; an expired password changed through the
// callback, generated into the password file, and the file kept when the
// change fails for any reason but a refused password; the password change;
// open registration; a server that drops the connection at each step of
// the sign-on; the reopen of a lost session (reopened, refused, down until
// COMMRESTARTDURATION ends); CheckSession after a failed Ping; malformed
// server answers; no password in the trace or the error log; the masking
// of secret verb fields for byte dumps; the programming interface's and the
// administrative client's login replies; and 1,000 sign-on and sign-off
// cycles without a leaked descriptor or tracked block.
// test-label: server
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/admlogin.h"
#include "api/apilogin.h"
#include "protocol/commobj.h"
#include "protocol/cuoptset.h"
#include "protocol/crypt.h"
#include "protocol/cusignon.h"
#include "protocol/policy.h"
#include "protocol/pwfile.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/bvtmem_internal.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/optaccess.h"
#include "runtime/optblock.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "testserver/standin.h"
#include "testserver/svoptset.h"
#include "tests/support/testcore.h"
#include "tests/support/testopts.h"
#include "tests/support/testhooks.h"
#include "tests/support/testpty.h"
#include "unixware/pstcp.h"
#include "tests/support/testfiles.h"

namespace {

using namespace std::chrono_literals;
using standin::Fault;
using standin::FaultKind;
using standin::HandlerResult;
using standin::LogDir;
using standin::NodeEntry;
using standin::StandIn;
using standin::StandInConfig;
using standin::VerbBuilder;
using standin::VerbLogEntry;

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Any failure of
// the call, not only a missing entry, gives false.
bool fileExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Counts the entries of /proc/self/fd. The directory stream opened here has a descriptor of its
// own in that list, so the figure is one higher than without the call. Compare two results with
// each other and do not read one as an absolute number. It gives 0 when the directory cannot be
// opened.
size_t openDescriptors()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        // The entries "." and ".." are no descriptors; the names of the others are plain numbers,
        // so testing the first character is enough.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// Runs the allocator's own check first and then reads its total. The cycle test takes the figure
// before and after its loop and wants the two equal.
long trackedBytes()
{
    bvtCheckMemory();
    return bvtMemGetStats().totalAlloced;
}

// ---- The scripted login callback ----

struct LoginCall {
    u16 request;
    // Stays 0 for requests other than the message request, because scriptedLogin fills it in that
    // one branch.
    u16 subCode; // request 6
};

// What scriptedLogin answers and what it has seen. A test sets the answers before the call and
// reads calls, connInfo and wrongFileName after it.
struct LoginScript {
    std::vector<std::string> passwords; // answers to request 3, in order; then 137
    // One cursor for requests 2, 3 and 4: a password given out as the answer to request 3 is not
    // given again as the current password of a change dialogue.
    size_t nextPassword = 0;
    std::string logonPassword;          // request 1 fills the password when set
    std::string newPassword;            // requests 2 and 4
    std::string regPassword = "REGPW";  // request 5
    std::string contact = "Jo at the desk";
    int regRc = 0;
    // When not 0, request 2 returns it at once and leaves the record unfilled, as a user who gives
    // up the dialogue would.
    int expiredRc = 0;
    std::vector<LoginCall> calls;
    std::vector<std::string> connInfo;
    std::string wrongFileName;          // sub-code 14's file name

    // A sub of 0 means that the sub-code does not matter, so count(LOGIN_REQ_MESSAGE) takes in
    // messages of every sub-code.
    size_t count(u16 request, u16 sub = 0) const
    {
        size_t n = 0;
        for (const auto& c : calls)
            if (c.request == request && (sub == 0 || c.subCode == sub))
                ++n;
        return n;
    }
};
// The callback receives just a request number and a record, with no pointer of the test's own, so
// the script has to be global. SetUp replaces it, and tests that loop over cases assign a fresh
// one wherever counts must start again at 0.
LoginScript g_script;

// The field must have room for LOGIN_TEXT_SIZE bytes with the terminator; longer text is cut to
// fit.
void put(char* field, const std::string& text) { std::snprintf(field, LOGIN_TEXT_SIZE, "%s", text.c_str()); }

// Answers a login request from g_script. The call is recorded at the end, after the switch, so
// requests without a branch of their own, such as the logged-on report, and requests answered with
// an error show up in calls too.
int scriptedLogin(u16 request, void* record)
{
    LoginScript& s = g_script;
    LoginCall call{request, 0};
    int rc = 0;
    switch (request) {
    case LOGIN_REQ_LOGON: {
        auto* r = static_cast<LoginLogonRecord*>(record);
        EXPECT_EQ(r->nodeNameCapacity, 64);
        EXPECT_EQ(r->passwordCapacity, 64);
        // An empty script password leaves the field untouched, so that the client has to find the
        // password elsewhere.
        if (!s.logonPassword.empty())
            put(r->password, s.logonPassword);
        break;
    }
    case LOGIN_REQ_PASSWORD: {
        auto* r = static_cast<LoginPasswordRecord*>(record);
        // With the list used up the answer is RC_BAD_PASSWORD, so a test that is asked more often
        // than it planned ends with an error instead of going round again.
        if (s.nextPassword < s.passwords.size())
            put(r->password, s.passwords[s.nextPassword++]);
        else
            rc = RC_BAD_PASSWORD;
        break;
    }
    case LOGIN_REQ_PASSWORD_EXPIRED:
    case LOGIN_REQ_NEW_PASSWORD: {
        auto* r = static_cast<LoginPasswordChangeRecord*>(record);
        if (request == LOGIN_REQ_PASSWORD_EXPIRED && s.expiredRc != 0) {
            rc = s.expiredRc;
            break;
        }
        // A field the caller has already filled is respected and uses up no script entry. This way
        // a test can pass a password to NewPassword itself and leave the script's value out of
        // play.
        if (r->current[0] == '\0' && s.nextPassword < s.passwords.size())
            put(r->current, s.passwords[s.nextPassword++]);
        if (r->newPassword[0] == '\0')
            put(r->newPassword, s.newPassword);
        break;
    }
    case LOGIN_REQ_OPEN_REGISTRATION: {
        auto* r = static_cast<LoginOpenRegRecord*>(record);
        put(r->password, s.regPassword);
        if (r->contact != nullptr)
            std::snprintf(r->contact, (size_t)r->contactCapacity + 1, "%s", s.contact.c_str());
        rc = s.regRc;
        break;
    }
    case LOGIN_REQ_MESSAGE: {
        auto* r = static_cast<LoginMessageRecord*>(record);
        call.subCode = r->subCode;
        if (r->subCode == LOGIN_MSG_FILE_NOT_WRITTEN && r->fileName)
            s.wrongFileName = r->fileName;
        break;
    }
    case LOGIN_REQ_CONNECTION_INFO: {
        auto* r = static_cast<LoginConnInfoRecord*>(record);
        // Cleared for each report, so connInfo holds the latest one and its indexes match those of
        // the record's text array.
        s.connInfo.clear();
        // Making a std::string from a null pointer is undefined, so a missing text is kept as
        // "(null)", which also tells it apart from an empty one.
        for (const char* t : r->text)
            s.connInfo.push_back(t ? t : "(null)");
        break;
    }
    default:
        break;
    }
    s.calls.push_back(call);
    return rc;
}

// Reopen callback: records the stages; stops the wait when told to.
struct ReopenLog {
    // stages and texts grow together, one entry per callback, so texts[i] belongs to stages[i].
    std::vector<u32> stages;
    std::vector<std::string> texts;
    int stopAtWait = -1; // stop at this stage-2 call (0-based) with 101
    size_t waits() const
    {
        size_t n = 0;
        for (u32 s : stages)
            n += s == REOPEN_STAGE_WAITING;
        return n;
    }
};

// The stage is pushed before the limit is tested, so waits() already counts the present call. With
// stopAtWait 4 the first four waiting calls give 1 to 4 and go on; the fifth gives 5, which is
// above 4, and returns 101.
int reopenCallback(SessionObject*, u32 stage, void* data, char* text)
{
    auto* log = static_cast<ReopenLog*>(data);
    log->stages.push_back(stage);
    log->texts.push_back(text ? text : "");
    if (stage == REOPEN_STAGE_WAITING && log->stopAtWait >= 0 && (int)log->waits() > log->stopAtWait)
        return 101;
    return REOPEN_GO_ON;
}

// ---- Fixture ----

// Core, catalog with an error log, trace object, an option block for the
// stand-in and a scripted login callback. The stand-in starts with
// start() once a test has set its configuration.
class SignOnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The core comes first, because the directory and the error log used below are its own. A
        // fatal failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(core_.start("signon_test"));
        dir_ = core_.dir();
        pwDir_ = dir_ + "/pw";
        ASSERT_EQ(mkdir(pwDir_.c_str(), 0700), 0);
        errorLog_ = core_.errorLog();
        traceFile_ = dir_ + "/trace.out";
        // The previous settings are kept in waits_ and reopenSecond_ for TearDown to put back, so
        // that later tests in the same process do not run with the shortened times.
        waits_ = tcpSetTestWaits(TcpTestWaits{200, 1});
        reopenSecond_ = scSetReopenTestSecond(20);

        opts_ = newTestOptions();
        ASSERT_NE(opts_, nullptr);
        // A limit of one minute with an attempt every second. At the test second of 20
        // milliseconds set above, the whole minute passes in about 1.2 seconds.
        opts_->commRestartDuration = 1;
        opts_->commRestartInterval = 1;
        std::snprintf(opts_->machineName, sizeof opts_->machineName, "NODE1");
        std::snprintf(opts_->kx_pw, sizeof opts_->kx_pw, "%s", pwDir_.c_str());
        std::snprintf(opts_->serverName, sizeof opts_->serverName, "SRV1");

        cfg_.serverName = "STANDIN";
        // The node that the tests reach as cfg_.nodes[0] to mark it expired or to change its
        // password. Its name matches machineName above, so an unchanged option block signs on as a
        // known node.
        cfg_.nodes = {NodeEntry{"NODE1", "secret", false, false, ""}};
        cfg_.authentication = 1;
        g_script = LoginScript{};
        testSetLoginCallback(scriptedLogin);
    }
    void TearDown() override
    {
        testSetLoginCallback(nullptr);
        // Tests that delete their session themselves set sess_ to null afterwards, so that it is
        // not deleted a second time here. The session goes before the option block it was made
        // from is freed.
        delete_SessionObject(sess_);
        sess_ = nullptr;
        // Null when the test ended before start().
        if (srv_)
            srv_->stop();
        srv_.reset();
        std::free(opts_);
        tcpSetTestWaits(waits_);
        scSetReopenTestSecond(reopenSecond_);
        // The privilege record is tracked memory, which the core's clean-up
        // releases: the next test's core builds a fresh one.
        psUnInitialization();
        bIsInitialized = 0;
        core_.stop();
    }

    // Installs a fresh set of option values. All but the client type and the error-log retention
    // are zero from the braces.
    void setClientType(u32 type)
    {
        optAccessSet(nullptr);
        OptAccessValues v{};
        v.clientType = type;
        v.errorLogRetDays = OPT_ERRLOG_KEEP_ALL;
        optAccessSet(&v);
    }
    // The right sits in the process's system information and not in the session or the option
    // block, so it can be set before or after session(). A failed ASSERT leaves this helper only;
    // the test itself runs on.
    void setAuthorized(bool yes)
    {
        ASSERT_NE(kxGetSystemInfo()->extP, nullptr);
        kxGetSystemInfo()->extP->pswdAuthorized = yes ? 1 : 0;
    }
    void start()
    {
        srv_ = std::make_unique<StandIn>(cfg_);
        std::string error;
        ASSERT_TRUE(srv_->start(&error)) << error;
        opts_->tcpPortNum = srv_->port();
    }
    // A session with the sign-on operations in its slots, as the session
    // object installs them.
    SessionObject* session()
    {
        // Overwrites sess_ without deleting what it held. A test that wants another session
        // deletes the old one first.
        sess_ = new_SessionObject(opts_);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do
        // not compile in a function that returns one.
        EXPECT_NE(sess_, nullptr);
        if (sess_ == nullptr)
            return nullptr;
        // With a password file the slot already holds pswdFGetPassword and keeps it, so that the
        // file is read first. Otherwise the password comes from GetPassword. The prompt slot below
        // gets GetPassword in both cases.
        if (sess_->GetPassword != pswdFGetPassword)
            sess_->GetPassword = GetPassword;
        sess_->GetPasswordPrompt = GetPassword;
        sess_->NegotiateSession = NegotiateSession;
        sess_->PasswordExpiredGenerate = PasswordExpiredGenerate;
        // Null when the session works without a password file.
        if (pswdFI* fi = sess_->sessGetpswdFIp(sess_))
            pswdFISetGetVer(fi, GetPassword);
        return sess_;
    }
    // A session with a password file that holds password.
    SessionObject* sessionWithFile(const std::string& password)
    {
        // Must be set before session(), since the session takes its options when it is made; the
        // next check wants its password-file record to be there.
        opts_->passwordAccess = 1;
        SessionObject* s = session();
        EXPECT_NE(s->sessGetpswdFIp(s), nullptr);
        s->sessSetPassword(s, password.c_str());
        EXPECT_EQ(psWritePswdFile(s), 0);
        // The session forgets the password once it is written, so that a later Logon can get it
        // only from the file.
        s->sessClearPassword(s);
        return s;
    }
    // Needs a live sess_. The path is copied into the result, which therefore stays usable after
    // the session is deleted; a missing name gives an empty string.
    std::string passwordFile()
    {
        char* path = nullptr;
        pswdFGetPswdFileName(sess_, &path);
        return path ? path : "";
    }
    // The password the file holds now, read through a fresh session.
    std::string filePassword()
    {
        // A separate session does the reading, so that the password does not end up in sess_ and
        // change what the test goes on to check. What comes back is in upper case: a file written
        // with "secret" reads as "SECRET".
        std::string path = passwordFile();
        SessionObject* other = new_SessionObject(opts_);
        EXPECT_NE(other, nullptr);
        pswdFI* fi = other->sessGetpswdFIp(other);
        EXPECT_NE(fi, nullptr);
        char* otherPath = nullptr;
        pswdFGetPswdFileName(other, &otherPath);
        // Writes the path of sess_ over the one in the fresh session's own buffer, so that both
        // certainly mean the same file. pathRoom is the size of that buffer.
        std::snprintf(otherPath, fi->pathRoom, "%s", path.c_str());
        // The password is copied before the session that owns it is deleted. A failed read gives a
        // text of 12 characters that matches no expected password.
        std::string pw = psReadPswdFile(other) == 0 ? other->sessGetPasswordAddr(other) : "(unreadable)";
        delete_SessionObject(other);
        return pw;
    }

    u32 state() { return sess_->sessGetUint8(sess_, SESS_STATE); }
    // The direction is needed besides the code, because SignOnAuth travels both ways under one
    // code.
    size_t count(LogDir dir, u32 code)
    {
        size_t n = 0;
        for (const VerbLogEntry& e : srv_->log().entries())
            if (e.dir == dir && e.code == code)
                ++n;
        return n;
    }
    size_t received(u32 code) { return count(LogDir::In, code); }
    // Matches any part of a note, so a test can look for a short piece such as "kind 2" without
    // the whole wording.
    size_t noted(const std::string& text)
    {
        size_t n = 0;
        for (const VerbLogEntry& e : srv_->log().entries())
            if (e.dir == LogDir::Note && contains(e.summary, text))
                ++n;
        return n;
    }
    // "C>S Identify" and "S>C IdentifyResp" lines of every verb, in order.
    std::vector<std::string> verbs()
    {
        std::vector<std::string> out;
        for (const VerbLogEntry& e : srv_->log().entries())
            if (e.dir != LogDir::Note)
                out.push_back((e.dir == LogDir::In ? "C>S " : "S>C ") + e.name);
        return out;
    }
    bool allConnectionsClosed()
    {
        for (int i = 0; i < 500 && srv_->activeConnections() > 0; ++i)
            std::this_thread::sleep_for(10ms);
        return srv_->activeConnections() == 0;
    }
    std::string errorLog() { return readFile(errorLog_); }

    TestCore core_;
    std::string dir_, pwDir_, errorLog_, traceFile_;
    StandInConfig cfg_;
    std::unique_ptr<StandIn> srv_;
    optionBlock* opts_ = nullptr;
    SessionObject* sess_ = nullptr;
    TcpTestWaits waits_{};
    // Replaced in SetUp by the value in force before. The default is what TearDown would set if
    // SetUp ended early.
    u32 reopenSecond_ = 1000;
};

// Function-map byte with bit n set (bit 0 the high bit of byte 0).
void setFuncBit(std::array<u8, 16>& map, unsigned bit) { map[bit / 8] |= (u8)(0x80 >> (bit % 8)); }

// ---- Sign-on ----

TEST_F(SignOnTest, SignOnVerbSequenceByAuthenticationAndEnhancedSignOn)
{
    // With authentication on, three SignOnAuth verbs come between SignOnResp and AuthResult. With
    // the enhanced sign-on the client sends SignOnEnhanced straight after SignOn without waiting
    // for an answer, and SignOnEResp arrives ahead of SignOnResp.
    struct Case {
        u8 auth;
        bool enhanced;
        std::vector<std::string> verbs;
    } cases[] = {
        {0, false,
         {"C>S Identify", "S>C IdentifyResp", "C>S SignOn", "S>C SignOnResp", "S>C AuthResult"}},
        {1, false,
         {"C>S Identify", "S>C IdentifyResp", "C>S SignOn", "S>C SignOnResp", "C>S SignOnAuth", "S>C SignOnAuth",
          "C>S SignOnAuth", "S>C AuthResult"}},
        {0, true,
         {"C>S Identify", "S>C IdentifyResp", "C>S SignOn", "C>S SignOnEnhanced", "S>C SignOnEResp",
          "S>C SignOnResp", "S>C AuthResult"}},
        {1, true,
         {"C>S Identify", "S>C IdentifyResp", "C>S SignOn", "C>S SignOnEnhanced", "S>C SignOnEResp",
          "S>C SignOnResp", "C>S SignOnAuth", "S>C SignOnAuth", "C>S SignOnAuth", "S>C AuthResult"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("authentication " + std::to_string(c.auth) + (c.enhanced ? ", enhanced" : ""));
        cfg_.authentication = c.auth;
        // cfg_ lives through the whole loop, so the map is emptied before the bit is set;
        // otherwise the third case would leave its bit to any plain case put after it.
        cfg_.funcMap = {};
        if (c.enhanced)
            setFuncBit(cfg_.funcMap, FUNC_BIT_ENHANCED);
        // An arbitrary value that is easy to recognise. The client learns it only through the
        // enhanced sign-on, so the plain cases expect 0.
        cfg_.commTimeout = 77;
        start();
        // The password comes from the options, so request 3 is not made and exactly three callback
        // calls are left to check.
        std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
        SessionObject* s = session();
        ASSERT_EQ(Logon(s), 0);
        EXPECT_TRUE(s->sessIsSignedOn(s));
        EXPECT_EQ(verbs(), c.verbs);
        EXPECT_EQ(s->sessGetUint8(s, SESS_AUTHENTICATED), c.auth);
        EXPECT_EQ(s->sessGetUint8(s, SESS_AUTH_REQUIRED), c.auth);
        EXPECT_EQ(noted("the client answered the challenge"), c.auth == 1 ? 1u : 0u);
        EXPECT_EQ(s->sessGetUint32(s, SESS_SERVER_COMM_TIMEOUT), c.enhanced ? 77u : 0u);
        EXPECT_STREQ(s->sessGetString(s, SESS_SERVER_NAME), "STANDIN");
        EXPECT_STREQ(s->sessGetString(s, SESS_SIGNON_TEXT), "Signed on");
        EXPECT_EQ(s->sessGetUint16(s, SESS_MAX_TXN_OBJECTS), 256);
        // Request 1, then the opening message, then the logged-on report.
        ASSERT_EQ(g_script.calls.size(), 3u);
        EXPECT_EQ(g_script.calls[0].request, LOGIN_REQ_LOGON);
        EXPECT_EQ(g_script.calls[1].subCode, LOGIN_MSG_OPENING);
        EXPECT_EQ(g_script.calls[2].request, LOGIN_REQ_LOGGED_ON);
        EXPECT_EQ(Logoff(s), 0);
        EXPECT_TRUE(s->sessIsInit(s));
        delete_SessionObject(sess_);
        sess_ = nullptr;
        srv_->stop();
        g_script = LoginScript{};
    }
}

TEST_F(SignOnTest, PasswordComesFromTheOptionsTheLogonRecordOrTheCallback)
{
    start();
    // The sources in the order they are tried: the option, then what request 1 filled in, and
    // request 3 only when both are empty. The three cases spell the password "secret", "Secret"
    // and "SECRET", and each is accepted, so case does not matter.
    struct Case {
        const char* name;
        const char* option;
        const char* logon;
        std::vector<std::string> asked;
        size_t requests3;
    } cases[] = {
        {"PASSWORD option", "secret", "", {}, 0},
        {"request 1 fills it", "", "Secret", {}, 0},
        {"request 3 asks", "", "", {"SECRET"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_script = LoginScript{};
        g_script.logonPassword = c.logon;
        g_script.passwords = c.asked;
        std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "%s", c.option);
        SessionObject* s = session();
        ASSERT_EQ(Logon(s), 0);
        EXPECT_EQ(s->sessGetUint8(s, SESS_AUTHENTICATED), 1);
        EXPECT_EQ(g_script.count(LOGIN_REQ_PASSWORD), c.requests3);
        delete_SessionObject(sess_);
        sess_ = nullptr;
    }
}

TEST_F(SignOnTest, PasswordFromThePasswordFile)
{
    start();
    SessionObject* s = sessionWithFile("secret");
    // Shows that session() left the slot for the password file alone; otherwise the test would not
    // exercise the file at all.
    EXPECT_EQ(s->GetPassword, pswdFGetPassword);
    ASSERT_EQ(Logon(s), 0);
    EXPECT_EQ(g_script.count(LOGIN_REQ_PASSWORD), 0u);
    EXPECT_EQ(s->sessGetUint8(s, SESS_AUTHENTICATED), 1);
    // A password read from the file does not stay in the session.
    EXPECT_STREQ(s->sessGetPasswordAddr(s), "");
    EXPECT_EQ(filePassword(), "SECRET");
}

TEST_F(SignOnTest, WrongPasswordIsAskedThreeTimesThenGives137)
{
    start();
    // Four wrong passwords for three attempts: the fourth is never asked for, so it is the
    // client's limit that ends the logon and not the end of the script.
    g_script.passwords = {"wrong1", "wrong2", "wrong3", "wrong4"};
    SessionObject* s = session();
    EXPECT_EQ(Logon(s), RC_BAD_PASSWORD);
    EXPECT_EQ(g_script.count(LOGIN_REQ_MESSAGE, LOGIN_MSG_WRONG_PASSWORD), 3u);
    EXPECT_EQ(g_script.count(LOGIN_REQ_PASSWORD), 3u);
    EXPECT_EQ(noted("wrong answer to the challenge"), 3u);
    // Each attempt is a whole new sign-on from Identify onwards, not a second answer on the same
    // connection.
    EXPECT_EQ(received(VB_IDENTIFY), 3u);
    EXPECT_TRUE(s->sessIsInit(s));
    EXPECT_STREQ(s->sessGetPasswordAddr(s), "");
    EXPECT_TRUE(contains(errorLog(), "Logon: the authentication failed, rc = 137"));
}

TEST_F(SignOnTest, WrongPasswordWithNoRetryEndsAtTheFirst)
{
    start();
    g_script.passwords = {"wrong1", "wrong2"};
    SessionObject* s = session();
    // Set on the session after session() has made it and before Logon. The second script password
    // would be used if the client tried again.
    s->sessSetBool(s, SESS_NO_PASSWORD_RETRY, 1);
    EXPECT_EQ(Logon(s), RC_BAD_PASSWORD);
    EXPECT_EQ(g_script.count(LOGIN_REQ_MESSAGE, LOGIN_MSG_WRONG_PASSWORD), 1u);
    EXPECT_EQ(received(VB_IDENTIFY), 1u);
}

TEST_F(SignOnTest, WrongPasswordInTheFileDeletesItAndAsksWhenAllowed)
{
    start();
    // With this right the client may ask for a password and write the file again; the next test
    // takes it away and gets 137 from the same stale file.
    setAuthorized(true);
    SessionObject* s = sessionWithFile("stale");
    g_script.passwords = {"secret"};
    ASSERT_EQ(Logon(s), 0);
    EXPECT_EQ(g_script.count(LOGIN_REQ_PASSWORD), 1u);
    // The password asked for replaced the stale one in the file.
    EXPECT_EQ(filePassword(), "SECRET");
}

TEST_F(SignOnTest, WrongPasswordInTheFileWithoutTheRightToAskEndsWith137)
{
    start();
    setAuthorized(false);
    SessionObject* s = sessionWithFile("stale");
    // Taken before the logon, because the check below is that the file at this path is gone.
    std::string path = passwordFile();
    EXPECT_EQ(Logon(s), RC_BAD_PASSWORD);
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(g_script.count(LOGIN_REQ_PASSWORD), 0u);
    EXPECT_EQ(g_script.count(LOGIN_REQ_MESSAGE, LOGIN_MSG_WRONG_PASSWORD), 1u);
}

// ---- Expired passwords and the password change ----

TEST_F(SignOnTest, ExpiredPasswordIsChangedThroughTheCallback)
{
    cfg_.nodes[0].expired = true;
    start();
    setAuthorized(true);
    g_script.passwords = {"secret"};
    g_script.newPassword = "fresh1";
    SessionObject* s = session();
    ASSERT_EQ(Logon(s), 0);
    EXPECT_EQ(g_script.count(LOGIN_REQ_PASSWORD_EXPIRED), 1u);
    EXPECT_EQ(g_script.count(LOGIN_REQ_MESSAGE, LOGIN_MSG_CHANGED), 1u);
    EXPECT_EQ(noted("VerUpd: the password of NODE1 is changed"), 1u);
    EXPECT_EQ(received(VB_VER_UPD), 1u);
    EXPECT_STREQ(s->sessGetPasswordAddr(s), "FRESH1");
    EXPECT_EQ(s->sessGetUint8(s, SESS_SIGNON_KIND), SIGNON_KIND_BACKUP);
    // The server now takes the new password and no other.
    Logoff(s);
    // OpenSess signs on with the password held in the session and opens no dialogue, so each rc is
    // the server's verdict on exactly the password set just before.
    s->sessSetPassword(s, "secret");
    EXPECT_EQ(OpenSess(s), RC_BAD_PASSWORD);
    s->sessSetPassword(s, "fresh1");
    EXPECT_EQ(OpenSess(s), 0);
}

TEST_F(SignOnTest, ExpiredPasswordDialogRefusedEndsTheLogon)
{
    cfg_.nodes[0].expired = true;
    start();
    setAuthorized(true);
    g_script.passwords = {"secret"};
    // The callback's own rc comes out of Logon unchanged. The change-failed message is still
    // shown, but no VerUpd goes out.
    g_script.expiredRc = LOGIN_RC_QUIT;
    SessionObject* s = session();
    EXPECT_EQ(Logon(s), LOGIN_RC_QUIT);
    EXPECT_EQ(g_script.count(LOGIN_REQ_MESSAGE, LOGIN_MSG_CHANGE_FAILED), 1u);
    EXPECT_EQ(received(VB_VER_UPD), 0u);
}

TEST_F(SignOnTest, ExpiredPasswordWithAPasswordFileIsGeneratedIntoTheFile)
{
    cfg_.nodes[0].expired = true;
    start();
    SessionObject* s = sessionWithFile("secret");
    ASSERT_EQ(Logon(s), 0);
    EXPECT_EQ(g_script.count(LOGIN_REQ_PASSWORD_EXPIRED), 0u);
    std::string generated = filePassword();
    // Besides the length of the generated password this catches an unreadable file, for which
    // filePassword gives 12 characters.
    ASSERT_EQ(generated.size(), 8u);
    EXPECT_NE(generated, "SECRET");
    EXPECT_EQ(noted("VerUpd: the password of NODE1 is changed"), 1u);
    // The session signed on again with it; so does a new one from the file.
    EXPECT_TRUE(s->sessIsSignedOn(s));
    Logoff(s);
    // With the session's copy gone, OpenSess has to take the generated password from the file, and
    // so proves that the file and the server agree.
    s->sessClearPassword(s);
    EXPECT_EQ(OpenSess(s), 0);
}

TEST_F(SignOnTest, FailedGenerationKeepsTheFileUnlessThePasswordWasRefused)
{
    // A lost connection says nothing about the password, so the file must stay. A refusal proves
    // the stored password wrong, and the file is deleted. In both cases the change itself is never
    // sent.
    struct Case {
        const char* name;
        u8 authDropAt;     // 1: the connection goes during the update sign-on
        const char* file;  // the file's password
        int rc;
        bool fileKept;
    } cases[] = {
        {"connection lost", 1, "secret", RC_COMM_FAILED, true},
        {"password refused", 0, "stale", RC_BAD_PASSWORD, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg_.nodes[0].expired = true;
        cfg_.authDropAt = c.authDropAt;
        start();
        SessionObject* s = sessionWithFile(c.file);
        std::string path = passwordFile();
        EXPECT_EQ(Logon(s), c.rc);
        EXPECT_EQ(fileExists(path), c.fileKept);
        // filePassword can be asked only when there is still a file to read.
        if (c.fileKept) {
            EXPECT_EQ(filePassword(), "SECRET");
        }
        EXPECT_EQ(g_script.count(LOGIN_REQ_MESSAGE, LOGIN_MSG_CHANGE_FAILED), 1u);
        EXPECT_EQ(received(VB_VER_UPD), 0u);
        delete_SessionObject(sess_);
        sess_ = nullptr;
        srv_->stop();
        g_script = LoginScript{};
    }
}

// The new password goes to the disk before the change verb: when it cannot
// be written, no change is sent, the write's rc is the result and the
// file-not-written message is shown; the next sign-on changes it.
TEST_F(SignOnTest, ExpiredPasswordThatCannotBeWrittenIsNeverSent)
{
    cfg_.nodes[0].expired = true;
    start();
    SessionObject* s = sessionWithFile("secret");
    std::string path = passwordFile();
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit drops to 0. The hard limit keeps its value, since a process without
    // privileges could not raise it again afterwards.
    struct rlimit none{0, saved.rlim_max};
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with EFBIG, which the client reports as RC_FILE_TOO_LARGE.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    // Nothing but the logon runs under the limit. The rc is checked after the limit and the
    // handler are back, because an assertion that left the test here would leave the process
    // unable to write any file.
    int rc = Logon(s);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rc, RC_FILE_TOO_LARGE);
    EXPECT_EQ(received(VB_VER_UPD), 0u);
    EXPECT_EQ(g_script.count(LOGIN_REQ_MESSAGE, LOGIN_MSG_FILE_NOT_WRITTEN), 1u);
    EXPECT_EQ(filePassword(), "SECRET");
    // Nothing but the file is left in its directory.
    size_t entries = 0;
    // The password file is alone in its directory, so a second entry would be a temporary file
    // that the failed write left behind.
    for (const auto& e : std::filesystem::directory_iterator(path.substr(0, path.find_last_of('/')))) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);

    // The server never got a change, so the node is still expired and the old password still
    // works. The same session now generates and sends a new one.
    EXPECT_EQ(Logon(s), 0);
    EXPECT_EQ(received(VB_VER_UPD), 1u);
    EXPECT_NE(filePassword(), "SECRET");
}

TEST_F(SignOnTest, NewPasswordChangesItAndStoresItInThePasswordFile)
{
    start();
    setAuthorized(true);
    SessionObject* s = sessionWithFile("secret");
    ASSERT_EQ(Logon(s), 0);
    // Only calls is cleared. nextPassword is still 0, because the logon took the password from the
    // file, so the list set below is used from its first entry.
    g_script.calls.clear();
    // The dialogue of request 4 gives the current password.
    g_script.passwords = {"secret"};
    char next[] = "brand9";
    EXPECT_EQ(NewPassword(s, nullptr, next), 0);
    EXPECT_EQ(g_script.count(LOGIN_REQ_NEW_PASSWORD), 1u);
    EXPECT_EQ(g_script.count(LOGIN_REQ_MESSAGE, LOGIN_MSG_CHANGED), 1u);
    EXPECT_EQ(noted("VerUpd: the password of NODE1 is changed"), 1u);
    EXPECT_EQ(filePassword(), "BRAND9");
    EXPECT_TRUE(s->sessIsSignedOn(s));
    EXPECT_EQ(s->sessGetUint8(s, SESS_SIGNON_KIND), SIGNON_KIND_BACKUP);
    // After the change the client signs on again with the new password it already knows, without
    // asking for it.
    EXPECT_EQ(g_script.count(LOGIN_REQ_PASSWORD), 0u);
}

TEST_F(SignOnTest, NewPasswordRefusedByTheServerIsReportedAsFailed)
{
    cfg_.authentication = 0; // the server checks the current password in VerUpd
    start();
    // Lets the change go ahead without setAuthorized. The next test shows the refusal without this
    // option and the success with it.
    opts_->virtualMachine = 1;
    g_script.passwords = {"secret"};
    SessionObject* s = session();
    ASSERT_EQ(Logon(s), 0);
    g_script.calls.clear();
    char old[] = "notmine";
    char next[] = "brand9";
    // The change fails, the log-on after it works: the result is the failure.
    EXPECT_EQ(NewPassword(s, old, next), 137);
    EXPECT_EQ(g_script.count(LOGIN_REQ_MESSAGE, LOGIN_MSG_CHANGE_FAILED), 1u);
    EXPECT_EQ(noted("the change is refused"), 1u);
    EXPECT_TRUE(s->sessIsSignedOn(s));
}

TEST_F(SignOnTest, NewPasswordWithoutAuthenticationSaysSoAndNeedsTheRight)
{
    cfg_.authentication = 0;
    start();
    g_script.passwords = {"secret"};
    SessionObject* s = session();
    ASSERT_EQ(Logon(s), 0);
    char next[] = "brand9";
    // Refused in the client for want of the right, with the may-not-change message and before any
    // dialogue.
    EXPECT_EQ(NewPassword(s, nullptr, next), RC_BAD_PASSWORD);
    EXPECT_EQ(g_script.count(LOGIN_REQ_MESSAGE, LOGIN_MSG_MAY_NOT_CHANGE), 1u);
    opts_->virtualMachine = 1;
    char old[] = "secret";
    EXPECT_EQ(NewPassword(s, old, next), 0);
    EXPECT_EQ(g_script.count(LOGIN_REQ_MESSAGE, LOGIN_MSG_CHANGED_NO_AUTH), 1u);
    // Without authentication there is no session key from a challenge, so the server reports that
    // the new password reached it in clear.
    EXPECT_EQ(noted("is changed (it came in clear)"), 1u);
}

// ---- Open registration ----

TEST_F(SignOnTest, OpenRegistrationRegistersTheNodeAndSignsOnWithItsPassword)
{
    cfg_.openRegistration = true;
    start();
    setAuthorized(true);
    // A name missing from cfg_.nodes, so the server does not know the node and the client turns to
    // registration.
    std::snprintf(opts_->machineName, sizeof opts_->machineName, "NEWNODE");
    SessionObject* s = session();
    ASSERT_EQ(Logon(s), 0);
    EXPECT_EQ(g_script.count(LOGIN_REQ_OPEN_REGISTRATION), 1u);
    EXPECT_EQ(noted("OpenReg: node NEWNODE is registered, contact 'Jo at the desk'"), 1u);
    // The registration runs over a sign-on of its own, of kind 2. Afterwards the session signs on
    // as an ordinary backup client with the password from request 5.
    EXPECT_EQ(noted("kind 2"), 1u);
    EXPECT_TRUE(s->sessIsSignedOn(s));
    EXPECT_EQ(s->sessGetUint8(s, SESS_AUTHENTICATED), 1);
    EXPECT_EQ(s->sessGetUint8(s, SESS_SIGNON_KIND), SIGNON_KIND_BACKUP);
}

TEST_F(SignOnTest, OpenRegistrationNotPossibleEndsWith53WithoutADialog)
{
    // In each case one condition is missing: the server's consent, a client type that may
    // register, or the right to write the password file. A message of 0 means that the case makes
    // no check on a message.
    struct Case {
        const char* name;
        bool open;
        u32 clientType;
        bool authorized;
        u16 message;
    } cases[] = {
        {"registration closed", false, ctCLBackup, true, 0},
        {"programming interface", true, ctCLAPI, true, 0},
        {"may not write the file", true, ctCLBackup, false, LOGIN_MSG_MAY_NOT_REGISTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg_.openRegistration = c.open;
        start();
        setClientType(c.clientType);
        setAuthorized(c.authorized);
        std::snprintf(opts_->machineName, sizeof opts_->machineName, "NEWNODE");
        SessionObject* s = session();
        EXPECT_EQ(Logon(s), RC_OPEN_REGISTRATION);
        EXPECT_EQ(g_script.count(LOGIN_REQ_OPEN_REGISTRATION), 0u);
        if (c.message != 0) {
            EXPECT_EQ(g_script.count(LOGIN_REQ_MESSAGE, c.message), 1u);
        }
        EXPECT_TRUE(s->sessIsInit(s));
        delete_SessionObject(sess_);
        sess_ = nullptr;
        srv_->stop();
        g_script = LoginScript{};
    }
}

TEST_F(SignOnTest, AdministratorRefusedWithResult3EndsWith53WhenTheDialogSaysSo)
{
    start();
    SessionObject* s = session();
    s->sessSetUint8(s, SESS_SESSION_TYPE, SESS_TYPE_ADMIN);
    s->sessSetUint8(s, SESS_SIGNON_KIND, SIGNON_KIND_ADMIN);
    EXPECT_EQ(Logon(s), RC_OPEN_REGISTRATION);
    EXPECT_EQ(g_script.count(LOGIN_REQ_OPEN_REGISTRATION), 1u);
    EXPECT_EQ(noted("SignOn: administrator NODE1, kind 7"), 1u);
}

// ---- Connection faults during the sign-on ----

TEST_F(SignOnTest, ServerDroppingTheConnectionAtEachStepFailsTheLogon)
{
    // The first three cases use a fault tied to a verb code. The two SignOnAuth verbs share one
    // code, so authDropAt picks the first or the second of them instead.
    struct Case {
        const char* name;
        u32 verb;   // client verb on which the stand-in drops (0: none)
        u8 authDropAt;
    } cases[] = {
        {"Identify", VB_IDENTIFY, 0},
        {"SignOn", VB_SIGNON, 0},
        {"SignOnEnhanced", VB_SIGNON_ENHANCED, 0},
        {"first SignOnAuth", 0, 1},
        {"second SignOnAuth", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg_.funcMap = {};
        setFuncBit(cfg_.funcMap, FUNC_BIT_ENHANCED);
        cfg_.authDropAt = c.authDropAt;
        start();
        if (c.verb != 0)
            srv_->setFault(c.verb, Fault{FaultKind::Drop, 0, {}, 0});
        std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
        SessionObject* s = session();
        EXPECT_EQ(Logon(s), RC_COMM_FAILED);
        EXPECT_TRUE(s->sessIsInit(s));
        // The caller must not be told that it is logged on when the connection fails at any of
        // these steps.
        EXPECT_EQ(g_script.count(LOGIN_REQ_LOGGED_ON), 0u);
        EXPECT_TRUE(allConnectionsClosed());
        delete_SessionObject(sess_);
        sess_ = nullptr;
        srv_->stop();
        g_script = LoginScript{};
    }
}

// ---- Malformed answers ----

// A stand-in handler for a verb code that answers with fixed verbs: the
// next one for each verb received, or all of them at the first when all.
standin::VerbHandler answerWith(std::vector<std::vector<u8>> answers, bool all = false)
{
    // The list and the position are shared, so copies of the handler continue from the same place.
    // With answers A and B and all false, the first verb gets A and the second B; with all true,
    // the first verb gets both. Once the list is used up, verbs go unanswered and the connection
    // stays open.
    auto list = std::make_shared<std::vector<std::vector<u8>>>(std::move(answers));
    auto next = std::make_shared<size_t>(0);
    return [list, next, all](standin::Session& s, const standin::Verb&) {
        do {
            if (*next < list->size())
                s.send((*list)[(*next)++]);
        } while (all && *next < list->size());
        return HandlerResult::Continue;
    };
}

TEST_F(SignOnTest, MalformedAuthenticationAnswersAreRefused)
{
    auto result = [](u8 r) {
        u8 date[7] = {0x07, 0xE8, 1, 2, 3, 4, 5};
        return VerbBuilder(VB_AUTH_RESULT, AR_FIXED_LEN).bytesAt(AR_DATE, date, 7).u8At(AR_RESULT, r).finish();
    };
    std::vector<u8> sixteen(16, 0x5C), eight(8, 0x5C);
    // A data field that claims more bytes than the verb holds.
    std::vector<u8> beyond = VerbBuilder(VB_SIGNON_AUTH, SOA_FIXED_LEN).var(SOA_DATA, sixteen.data(), 16).finish();
    // A variable field starts with a two-byte offset and a two-byte length in the fixed part. This
    // overwrites the length: the field claims 40 bytes while the verb carries 16.
    SetTwo(beyond.data() + SOA_DATA + 2, 40);
    struct Case {
        const char* name;
        std::vector<std::vector<u8>> answers; // to the client's SignOnAuth verbs
        int rc;
        bool errorFlag;
        const char* logged;
    } cases[] = {
        {"short data", {VerbBuilder(VB_SIGNON_AUTH, SOA_FIXED_LEN).var(SOA_DATA, eight.data(), 8).finish()}, 136,
         false, "is not a SignOnAuth verb with 16 bytes"},
        {"data beyond the verb", {beyond}, 136, false, "is not a SignOnAuth verb with 16 bytes"},
        {"another verb", {result(1)}, 136, false, "is not a SignOnAuth verb with 16 bytes"},
        {"challenge not echoed",
         {VerbBuilder(VB_SIGNON_AUTH, SOA_FIXED_LEN).var(SOA_DATA, sixteen.data(), 16).finish(), result(0)}, 137,
         true, "the server refused the authentication (result 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        srv_->setHandler(VB_SIGNON_AUTH, answerWith(c.answers));
        std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
        g_script.passwords = {};
        SessionObject* s = session();
        // Keeps each case to one attempt. A retry after 137 would ask for a password and send
        // SignOnAuth verbs that the handler has no answers left for.
        s->sessSetBool(s, SESS_NO_PASSWORD_RETRY, 1);
        EXPECT_EQ(Logon(s), c.rc);
        EXPECT_TRUE(s->sessIsInit(s));
        EXPECT_EQ(s->sessGetUint8(s, SESS_ERROR), c.errorFlag ? 1 : 0);
        EXPECT_EQ(s->sessGetUint8(s, SESS_AUTHENTICATED), 0);
        EXPECT_TRUE(contains(errorLog(), c.logged)) << errorLog();
        // With the error flag set the close sends no SignOff.
        EXPECT_TRUE(allConnectionsClosed());
        EXPECT_EQ(received(VB_SIGNOFF), c.errorFlag ? 0u : 1u);
        delete_SessionObject(sess_);
        sess_ = nullptr;
        srv_->stop();
        // Three of the cases look for the same text, so the log must go, or an earlier case's line
        // would satisfy a later check.
        std::remove(errorLog_.c_str());
    }
}

TEST_F(SignOnTest, SignOnResponsesAndTheirResults)
{
    auto signOnResp = [](u8 result, u8 auth) {
        return VerbBuilder(VB_SIGNON_RESP, SOR_FIXED_LEN)
            .var(SOR_TEXT, "T")
            .u8At(SOR_RESULT, result)
            .u8At(SOR_AUTH_KIND, auth)
            .finish();
    };
    auto authOk = [] {
        u8 date[7] = {0x07, 0xE8, 6, 7, 8, 9, 10};
        return VerbBuilder(VB_AUTH_RESULT, AR_FIXED_LEN).bytesAt(AR_DATE, date, 7).u8At(AR_RESULT, 1).finish();
    };
    struct Case {
        const char* name;
        // All sent in reply to the one SignOn, since without authentication the client sends
        // nothing between SignOnResp and AuthResult.
        std::vector<std::vector<u8>> answers; // to SignOn
        int rc;
        bool noResume;
        const char* logged;
    } cases[] = {
        {"result 19", {signOnResp(19, 0), authOk()}, 0, true, ""},
        {"result 5", {signOnResp(5, 0)}, 55, false, "The server refused the sign-on, rc = 55"},
        {"authentication kind 2", {signOnResp(0, 2)}, 136, false, "the unknown authentication kind 2"},
        {"SignOnResp cut short", {VerbBuilder(VB_SIGNON_RESP, 10).finish()}, 136, false,
         "cuSignOnResp: out of sequence verb 28"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        srv_->setHandler(VB_SIGNON, answerWith(c.answers, true));
        SessionObject* s = session();
        EXPECT_EQ(Logon(s), c.rc);
        EXPECT_EQ(s->sessGetBool(s, SESS_NO_RESUME), c.noResume ? 1u : 0u);
        if (*c.logged) {
            EXPECT_TRUE(contains(errorLog(), c.logged)) << errorLog();
        }
        if (c.rc == 0) {
            // The month is the third byte of the date, after the two bytes of the year: 07 E8 is
            // 2024, then 6.
            nfDate d = s->sessGetDate(s, SESS_AUTH_DATE);
            EXPECT_EQ(d.month, 6);
        }
        delete_SessionObject(sess_);
        sess_ = nullptr;
        srv_->stop();
        std::remove(errorLog_.c_str());
    }
}

TEST_F(SignOnTest, IdentifyRespInEbcdicArrivesInTheClientsCodeSet)
{
    cfg_.codeSet = standin::SV_CODESET_EBCDIC;
    cfg_.serverName = "EBCDIC SERVER";
    cfg_.version = 5;
    cfg_.sublevel = 9;
    // 0x07E8 is 2024, so this is 29 February 2024, 23:59:58. A leap day close to midnight would
    // show any arithmetic done on the date on its way to the client.
    cfg_.serverDate = {0x07, 0xE8, 2, 29, 23, 59, 58};
    start();
    std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
    SessionObject* s = session();
    // Node name, owner, platform and the password key travel in EBCDIC: the
    // stand-in finds the node and checks the answer to its challenge.
    ASSERT_EQ(Logon(s), 0);
    EXPECT_STREQ(s->sessGetString(s, SESS_SERVER_NAME), "EBCDIC SERVER");
    EXPECT_STREQ(s->sessGetString(s, SESS_SIGNON_TEXT), "Signed on");
    EXPECT_EQ(s->sessGetUint8(s, SESS_SERVER_CODESET), 22);
    u16 v = 0, r = 0, l = 0, sl = 0;
    s->sessGetServerLevel(s, &v, &r, &l, &sl);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(sl, 9);
    nfDate d = s->sessGetDate(s, SESS_SERVER_DATE);
    // The session's date has the layout of the wire, with the high byte of the year first, so
    // seven raw bytes can be compared.
    EXPECT_EQ(std::memcmp(&d, cfg_.serverDate.data(), 7), 0);
    EXPECT_EQ(noted("SignOn: node NODE1, kind 4"), 1u);
}

TEST_F(SignOnTest, SignOnSendsTheAdjustedClientMapAndTheSessionCharacters)
{
    start();
    std::vector<u8> seen;
    // Keeps the raw SignOn and closes the connection. The bytes are stored before the close, so
    // they are there when Logon returns with its error.
    srv_->setHandler(VB_SIGNON, [&seen](standin::Session&, const standin::Verb& v) {
        seen = v.bytes;
        return HandlerResult::Close;
    });
    SessionObject* s = session();
    sessSetClientCapabilities(s);
    // Pretend the client offers bits 6 and 7: the server has neither bit 4
    // nor extended verbs, so both are cleared in what it is sent.
    u8* map = reinterpret_cast<u8*>(s->sessGetString(s, SESS_CLIENT_FUNC_MAP));
    // Bit 0 is the high bit of the byte, so bits 6 and 7 are 0x02 and 0x01, together 0x03. They
    // are added after the call that fills in the client's own map.
    map[0] |= 0x03;
    s->sessFillSCBadmin(s, '*', '?', 1);
    s->sessSetUint8(s, SESS_SESSION_TYPE, SESS_TYPE_ADMIN);
    EXPECT_NE(Logon(s), 0);
    ASSERT_GE(seen.size(), SON_FIXED_LEN);
    EXPECT_EQ(seen[SON_CLIENT_KIND], SON_KIND_ADMIN);
    EXPECT_EQ(seen[SON_FUNC_MAP] & 0x03, 0);
    // The bits are cleared in the verb only. Were the session's map changed instead, a later
    // sign-on to another server would lack them too.
    EXPECT_EQ(map[0] & 0x03, 0x03) << "the session's own map is left alone";
    EXPECT_EQ(seen[SON_CHAR1], '*');
    EXPECT_EQ(seen[SON_CHAR2], '?');
    EXPECT_EQ(seen[SON_MODE], 1);
}

TEST_F(SignOnTest, PingAnsweredWithAnotherVerbGives136AndClosesTheSession)
{
    start();
    std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
    SessionObject* s = session();
    ASSERT_EQ(Logon(s), 0);
    srv_->setFault(VB_PING, Fault{FaultKind::ReplyVerb, 9, {}, 1});
    EXPECT_EQ(cuPing(s), RC_PROTOCOL_ERROR);
    EXPECT_TRUE(contains(errorLog(), "cuPing: out of sequence verb 9"));
    // The fault counts for one verb and cuPing has used it up, so it is set again for the Ping
    // that IsConnected sends. cuPing only reports the error; IsConnected also closes the session.
    srv_->setFault(VB_PING, Fault{FaultKind::ReplyVerb, 9, {}, 1});
    EXPECT_EQ(IsConnected(s), 0);
    EXPECT_TRUE(s->sessIsInit(s));
}

TEST_F(SignOnTest, AdministratorSignOnVerbsCarryTheNameAndTheEncipheredPassword)
{
    start();
    std::vector<u8> seen;
    srv_->setHandler(VB_SIGNON_AS_ADMIN, [&seen](standin::Session& s, const standin::Verb& v) {
        seen = v.bytes;
        s.send(VerbBuilder(VB_SIGNON_AS_ADMIN_RESP, SOAAR_FIXED_LEN)
                   .u16At(SOAAR_WORD, 0x1234)
                   .u8At(SOAAR_AUTH_KIND, 1)
                   .u8At(SOAAR_RESULT, seen.size() > 30 ? 4 : 0)
                   .finish());
        return HandlerResult::Continue;
    });
    std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
    SessionObject* s = session();
    ASSERT_EQ(Logon(s), 0);
    char name[] = "boss";
    u8 pw[] = {'A', 'D', 'M', 'P', 'W'};
    ASSERT_EQ(scSignOnAsAdmin(s, name, pw, sizeof pw), 0);
    EXPECT_EQ(s->sessGetUint16(s, SESS_ADMIN_RESP_WORD), 0x1234);
    EXPECT_EQ(s->sessGetUint8(s, SESS_AUTH_REQUIRED), 1);
    // Behind the fixed part come the 4 bytes of the name and then the password. Enciphering keeps
    // its length of 5, so it is not padded to a full block.
    ASSERT_EQ(seen.size(), SOAA_FIXED_LEN + 4 + sizeof pw);
    EXPECT_EQ(std::string(seen.begin() + SOAA_FIXED_LEN, seen.begin() + SOAA_FIXED_LEN + 4), "BOSS");
    std::vector<u8> field(seen.begin() + SOAA_FIXED_LEN + 4, seen.end());
    EXPECT_NE(std::memcmp(field.data(), pw, sizeof pw), 0) << "the password travels enciphered";
    CryptObj* crypt = new_CryptObj();
    ASSERT_NE(crypt, nullptr);
    // Deciphers in place with the key the sign-on left in the session and the fixed starting
    // vector, as the server has to do it.
    crypt->desCipherData(crypt, DES_DECIPHER, s->sessGetSessKey(s), desFixedIV.b, field.data(), (u32)field.size());
    delete_CryptObj(crypt);
    EXPECT_EQ(std::memcmp(field.data(), pw, sizeof pw), 0);
    // A refusal with result n gives 50 + n.
    u8 longer[] = {'L', 'O', 'N', 'G', 'E', 'R', 'P', 'W', 'X'};
    EXPECT_EQ(scSignOnAsAdmin(s, name, longer, sizeof longer), 54);
}

TEST_F(SignOnTest, PasswordVerbLimitsGive113AndSendNothing)
{
    cfg_.authentication = 0;
    start();
    std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
    SessionObject* s = session();
    ASSERT_EQ(Logon(s), 0);
    size_t before = srv_->log().entries().size();
    // The password is one character longer than the 64 that the login records allow; the contact
    // is 256 characters long.
    std::string longPw(65, 'A'), longContact(256, 'c');
    // An empty current password is refused with the same rc as one that is too long.
    s->sessClearPassword(s);
    char next[] = "new";
    EXPECT_EQ(cuUpdVerifier(s, next), RC_TEXT_TOO_LONG);
    s->sessSetPassword(s, "secret");
    EXPECT_EQ(cuUpdVerifier(s, longPw.data()), RC_TEXT_TOO_LONG);
    char pw[] = "pw";
    EXPECT_EQ(cuOpenReg(s, pw, longContact.data()), RC_TEXT_TOO_LONG);
    char empty[] = "";
    EXPECT_EQ(cuOpenReg(s, empty, nullptr), RC_TEXT_TOO_LONG);
    EXPECT_EQ(cuPing(s), 0);
    // Nothing but the Ping went out.
    auto entries = srv_->log().entries();
    // Two new entries: the Ping and its answer. The Ping also proves that the refused calls left
    // the session usable.
    ASSERT_EQ(entries.size(), before + 2);
    EXPECT_EQ(entries[before].code, VB_PING);
}

TEST_F(SignOnTest, ConnectionInfoOfClosedAndSignedOnSessions)
{
    start();
    std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
    SessionObject* s = session();
    ConnectionInfo(s);
    ASSERT_EQ(g_script.connInfo.size(), 10u);
    // A closed session still reports all ten texts, with the server's part empty, so a caller can
    // read every index in either state.
    EXPECT_EQ(g_script.connInfo[0], "NOT CONNECTED");
    for (int i = 1; i < 6; ++i)
        EXPECT_EQ(g_script.connInfo[i], "") << i;
    ASSERT_EQ(Logon(s), 0);
    ConnectionInfo(s);
    EXPECT_EQ(g_script.connInfo[0], "STANDIN");
    EXPECT_EQ(g_script.connInfo[1], "Storage server stand-in");
    EXPECT_TRUE(contains(g_script.connInfo[2], "Version 3, release 1")) << g_script.connInfo[2];
    EXPECT_EQ(g_script.connInfo[4], "Yes");
    EXPECT_EQ(g_script.connInfo[6], "NODE1");
}

// ---- CheckSession and the reopen of a lost session ----

// The policy set of NODE1 with one class, STANDARD, its default.
standin::SvPolicySet standardPolicySet()
{
    standin::SvPolicySet ps;
    ps.node = "NODE1";
    ps.defaultClass = "STANDARD";
    // Has to match the id of a class in the set, here the one class below.
    ps.defaultId = 1;
    standin::SvMgmtClass mc;
    mc.name = "STANDARD";
    mc.id = 1;
    mc.hasBackup = true;
    mc.backup.name = "STANDARD";
    mc.backup.destination = "BACKUPPOOL";
    ps.classes = {mc};
    return ps;
}

TEST_F(SignOnTest, CheckSessionLogsOnAgainAfterAPingFails)
{
    cfg_.policySets = {standardPolicySet()};
    start();
    std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
    SessionObject* s = session();
    // The session has never been opened, so the check itself does the whole logon.
    EXPECT_EQ(CheckSession(s, 0), 0);
    EXPECT_EQ(received(VB_IDENTIFY), 1u);
    EXPECT_EQ(CheckSession(s, 1), 0); // connected: a Ping, then the session's own policy query
    EXPECT_EQ(received(VB_IDENTIFY), 1u);
    EXPECT_EQ(received(VB_PING), 1u);
    EXPECT_EQ(received(160), 1u); // PSQry
    PolicyObject* own = s->sessGetPolicy(s);
    ASSERT_NE(own, nullptr) << "the session made its policy object";
    EXPECT_NE(own->psqGetPolHdr(own, 0), nullptr);
    // Drops the connection at the next Ping only. The check finds the session dead and signs on
    // again, which the second Identify shows, and still returns 0.
    srv_->setFault(VB_PING, Fault{FaultKind::Drop, 0, {}, 1});
    EXPECT_EQ(CheckSession(s, 0), 0);
    EXPECT_EQ(received(VB_IDENTIFY), 2u);
    EXPECT_TRUE(s->sessIsSignedOn(s));
    // The second log-on of the session asks nothing at the start.
    EXPECT_EQ(g_script.count(LOGIN_REQ_LOGON), 1u);
}

TEST_F(SignOnTest, FullCheckFetchesTheOptionSetAndThePolicyButAPlainOneDoesNot)
{
    setFuncBit(cfg_.funcMap, FUNC_BIT_ENHANCED);
    for (bool withSet : {true, false}) {
        SCOPED_TRACE(withSet ? "policy set held" : "no policy set");
        cfg_.policySets.clear();
        if (withSet)
            cfg_.policySets = {standardPolicySet()};
        start();
        // Only 14001 is asked for, so the test for 14002 shows that the session keeps the server's
        // selection and does not simply say yes to every event.
        standin::optSetScript(*srv_).wantEvents({14001});
        std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
        SessionObject* s = session();
        PolicyObject* policy = new_PolicyObject(opts_);
        ASSERT_NE(policy, nullptr);
        // The session uses a policy object that the test made. The test keeps it and deletes it
        // after the session; compare the test above, where the session makes its own.
        s->sessSetPolicy(s, policy);
        EXPECT_EQ(CheckSession(s, 0), 0);
        EXPECT_EQ(s->sessTestEventVector(s, 14001), 1);
        EXPECT_EQ(s->sessTestEventVector(s, 14002), 0);
        // The check without the full flag signs on but asks for neither options nor policy, so the
        // counts of 1 further down come from the full check.
        EXPECT_EQ(received(VB_OPTQRY), 0u);
        EXPECT_EQ(received(160), 0u); // PSQry
        int rc = CheckSession(s, 1);
        // A server without a set for the node answers OptQry with "nothing
        // matched", which counts as success.
        EXPECT_EQ(received(VB_OPTQRY), 1u);
        EXPECT_EQ(received(160), 1u);
        if (withSet) {
            EXPECT_EQ(rc, 0);
            EXPECT_NE(policy->psqGetPolHdr(policy, 0), nullptr);
            EXPECT_TRUE(s->sessIsSignedOn(s));
        } else {
            // The failed policy query closes the session.
            EXPECT_NE(rc, 0);
            EXPECT_TRUE(s->sessIsInit(s));
        }
        delete_SessionObject(sess_);
        sess_ = nullptr;
        delete_PolicyObject(policy);
        srv_->stop();
    }
}

class ReopenTest : public SignOnTest {
protected:
    // Signed on, then the stand-in drops the connection at a Ping.
    SessionObject* lostSession()
    {
        start();
        std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
        SessionObject* s = session();
        EXPECT_EQ(Logon(s), 0);
        // Set after the logon, for one Ping. cuPing runs into the closed connection, and the
        // session falls back to its initialised state, the state ReopenSess starts from.
        srv_->setFault(VB_PING, Fault{FaultKind::Drop, 0, {}, 1});
        EXPECT_EQ(cuPing(s), RC_COMM_FAILED);
        EXPECT_TRUE(s->sessIsInit(s));
        return s;
    }
    ReopenLog log_;
};

TEST_F(ReopenTest, LostSessionIsReopened)
{
    SessionObject* s = lostSession();
    // The first two reconnections are dropped at once.
    srv_->setFault(VB_IDENTIFY, Fault{FaultKind::Drop, 0, {}, 2});
    EXPECT_EQ(ReopenSess(s, reopenCallback, &log_), 0);
    EXPECT_TRUE(s->sessIsSignedOn(s));
    EXPECT_EQ(s->sessGetUint32(s, SESS_REOPEN_COUNT), 1u);
    EXPECT_EQ(s->sessGetUint16(s, SESS_MAX_TXN_OBJECTS), 256); // the new SignOnResp's limit
    EXPECT_EQ(received(VB_IDENTIFY), 4u);
    // At least the lost report, three waits and the reopened report. texts[1] therefore belongs to
    // the first wait.
    ASSERT_GE(log_.stages.size(), 5u);
    EXPECT_EQ(log_.stages.front(), REOPEN_STAGE_LOST);
    EXPECT_EQ(log_.stages.back(), REOPEN_STAGE_REOPENED);
    EXPECT_EQ(log_.waits(), 3u); // one second of a one-second interval per attempt
    EXPECT_EQ(log_.texts[1], "00:00:00");
    std::string elog = errorLog();
    EXPECT_TRUE(contains(elog, "GRZ1809I"));
    EXPECT_TRUE(contains(elog, "GRZ1810I"));
    EXPECT_EQ(cuPing(s), 0);
}

TEST_F(ReopenTest, ServerRefusingToResumeEndsWith69)
{
    // Results are used up one per sign-on: 0 lets the first logon in, and 19 meets the reopen.
    cfg_.signOnResults = {0, 19};
    SessionObject* s = lostSession();
    EXPECT_EQ(ReopenSess(s, reopenCallback, &log_), RC_RESUME_REFUSED);
    EXPECT_EQ(log_.stages.back(), REOPEN_STAGE_FAILED);
    EXPECT_NE(std::find(log_.stages.begin(), log_.stages.end(), REOPEN_STAGE_RESUME_REFUSED), log_.stages.end());
    EXPECT_TRUE(s->sessIsInit(s));
    // The mark that result 19 left is cleared again, so that it does not stick to a later logon of
    // the same session.
    EXPECT_EQ(s->sessGetBool(s, SESS_NO_RESUME), 0u);
    EXPECT_TRUE(contains(errorLog(), "GRZ1811I"));
}

TEST_F(ReopenTest, ServerDownUntilTheDurationEndsGives500)
{
    SessionObject* s = lostSession();
    srv_->stop();
    opts_->commRestartInterval = 7;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ReopenSess(s, reopenCallback, &log_), RC_SESSION_LOST);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // One minute of 20-millisecond seconds: 1.2 s, attempts every 7 of them.
    EXPECT_GE(secs, 1.1);
    EXPECT_LT(secs, 5.0);
    EXPECT_EQ(log_.stages.back(), REOPEN_STAGE_FAILED);
    // One wait per second would give 60. Sleeps that run long make it fewer, down to 40, and one
    // more may begin just as the minute ends.
    EXPECT_GE(log_.waits(), 40u);
    EXPECT_LE(log_.waits(), 61u);
}

TEST_F(ReopenTest, DurationIsCheckedWhileWaitingAndAZeroIntervalStillWaits)
{
    SessionObject* s = lostSession();
    srv_->stop();
    // An interval far longer than the minute still ends with the minute.
    opts_->commRestartInterval = 3600;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ReopenSess(s, reopenCallback, &log_), RC_SESSION_LOST);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
    // An interval of 0 waits a second per attempt instead of spinning.
    log_ = ReopenLog{};
    opts_->commRestartInterval = 0;
    EXPECT_EQ(ReopenSess(s, reopenCallback, &log_), RC_SESSION_LOST);
    EXPECT_GE(log_.waits(), 40u);
    EXPECT_LE(log_.waits(), 61u);
}

TEST_F(ReopenTest, NoDurationCallbackStopAndWrongPassword)
{
    SessionObject* s = lostSession();
    opts_->commRestartDuration = 0;
    // A duration of 0 switches reopening off: the call fails at once and does not even report the
    // loss to the callback.
    EXPECT_EQ(ReopenSess(s, reopenCallback, &log_), RC_SESSION_LOST);
    EXPECT_TRUE(log_.stages.empty());

    // Without a limit the callback ends the wait.
    opts_->commRestartDuration = REOPEN_NO_LIMIT;
    // A count of 0 keeps the fault until clearFaults, so every attempt fails and only the callback
    // can end the loop.
    srv_->setFault(VB_IDENTIFY, Fault{FaultKind::Drop, 0, {}, 0});
    log_.stopAtWait = 4;
    // The callback's 101 becomes the result, and the failed stage is still reported last.
    EXPECT_EQ(ReopenSess(s, reopenCallback, &log_), 101);
    EXPECT_EQ(log_.waits(), 5u);
    EXPECT_EQ(log_.stages.back(), REOPEN_STAGE_FAILED);

    // A wrong password is not retried.
    srv_->clearFaults();
    log_ = ReopenLog{};
    s->sessSetPassword(s, "wrong");
    EXPECT_EQ(ReopenSess(s, reopenCallback, &log_), RC_BAD_PASSWORD);
    // The first attempt reaches the server and is refused. Waiting longer cannot make the password
    // right, so there is no second.
    EXPECT_EQ(log_.waits(), 1u);
}

// ---- Secrets ----

TEST_F(SignOnTest, NoPasswordReachesTheTraceOrTheErrorLog)
{
    cfg_.authentication = 0; // VerUpd goes in clear, which the trace must not show
    cfg_.openRegistration = true;
    cfg_.nodes[0].password = "Hush1secret";
    start();
    ASSERT_EQ(trBegin(traceFile_.c_str()), 0);
    // Nearly all trace classes are on, so that the check covers as much output as it can.
    trEnable("ALL -MEMDETAIL -MEMORY"); // the transport's byte dumps included
    setAuthorized(true);
    std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "Hush1secret");
    SessionObject* s = session();
    ASSERT_EQ(Logon(s), 0);
    char next[] = "Hush2next";
    char old[] = "Hush1secret";
    EXPECT_EQ(NewPassword(s, old, next), 0);
    delete_SessionObject(sess_);
    sess_ = nullptr;
    std::snprintf(opts_->machineName, sizeof opts_->machineName, "NEWNODE");
    g_script.regPassword = "Hush3reg";
    s = session();
    ASSERT_EQ(Logon(s), 0);
    // Closed before the file is read, so that all of the trace is in it.
    trClose();
    std::string trace = readFile(traceFile_);
    std::string elog = errorLog();
    // An empty trace would pass every search below, so its size and a visible mask are checked
    // first.
    EXPECT_GT(trace.size(), 1000u);
    EXPECT_TRUE(contains(trace, "****"));
    // The byte dumps show verbs in hexadecimal groups: with the blanks
    // between groups taken out, a secret's bytes would read as one run.
    std::string dumped;
    for (char c : trace)
        if (c != ' ' && c != '\t')
            dumped += c;
    for (const char* secret : {"HUSH1SECRET", "Hush1secret", "HUSH2NEXT", "Hush2next", "HUSH3REG", "Hush3reg"}) {
        EXPECT_FALSE(contains(trace, secret)) << secret;
        EXPECT_FALSE(contains(elog, secret)) << secret;
        std::string hex;
        char byte[3];
        // Six characters are enough to recognise a secret, and a short run is less often split by
        // a line end of the dump. "Hush1secret" becomes 487573683173, and "HUSH1SECRET" becomes
        // 485553483153.
        for (const char* p = secret; *p != '\0' && p < secret + 6; ++p) {
            std::snprintf(byte, sizeof byte, "%02X", (unsigned char)*p);
            hex += byte;
        }
        EXPECT_FALSE(contains(dumped, hex)) << secret << " in a byte dump";
    }
    for (const VerbLogEntry& e : srv_->log().entries())
        for (const char* secret : {"HUSH", "Hush"})
            EXPECT_FALSE(contains(e.text(), secret)) << e.text();
}

// A verb of 4 bytes, a header with no body, so there is nothing in it to mask.
std::vector<u8> hdrVerb(u32 code) { return VerbBuilder(code, 4).finish(); }

TEST(SignOnMasking, SecretFieldsOfAVerbStreamAreMasked)
{
    std::vector<u8> stream;
    auto add = [&](const std::vector<u8>& v) { stream.insert(stream.end(), v.begin(), v.end()); };
    add(hdrVerb(VB_PING));
    add(VerbBuilder(VB_VER_UPD, VERUPD_FIXED_LEN).var(VERUPD_CURRENT, "OLDPW").var(VERUPD_NEW, "NEWPW").finish());
    add(VerbBuilder(VB_OPEN_REG, OPENREG_FIXED_LEN).var(OPENREG_PASSWORD, "REGPW").var(OPENREG_CONTACT, "Jo").finish());
    u8 auth[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    add(VerbBuilder(VB_SIGNON_AUTH, SOA_FIXED_LEN).var(SOA_DATA, auth, 16).finish());
    add(VerbBuilder(VB_SIGNON_AS_ADMIN, SOAA_FIXED_LEN).var(SOAA_NAME, "BOSS").var(SOAA_PASSWORD, "ADMPW").finish());
    add(VerbBuilder(VB_DATA, 4).append("PAYLOAD", 7).finish());
    std::vector<u8> out(stream.size());
    // The result is the number of bytes masked: the two passwords of VerUpd, the one of OpenReg,
    // the 16 bytes of SignOnAuth and the administrator's password, 5 + 5 + 5 + 16 + 5 = 36.
    EXPECT_EQ(cuMaskVerbStream(stream.data(), (u32)stream.size(), out.data()), 5u + 5 + 5 + 16 + 5);
    std::string text(out.begin(), out.end());
    for (const char* secret : {"OLDPW", "NEWPW", "REGPW", "ADMPW"})
        EXPECT_FALSE(contains(text, secret)) << secret;
    EXPECT_TRUE(contains(text, "Jo"));
    EXPECT_TRUE(contains(text, "BOSS"));
    EXPECT_TRUE(contains(text, "PAYLOAD"));
    EXPECT_EQ(std::search(out.begin(), out.end(), auth, auth + 16), out.end());
    // Headers and pairs are left as they were.
    for (size_t i = 0; i < stream.size(); ++i)
        if (out[i] != stream[i]) {
            EXPECT_EQ(out[i], CU_MASK_BYTE) << i;
        }
}

TEST(SignOnMasking, CutVerbsLostStreamsAndBadPairsStayMasked)
{
    std::vector<u8> verUpd =
        VerbBuilder(VB_VER_UPD, VERUPD_FIXED_LEN).var(VERUPD_CURRENT, "OLDPW").var(VERUPD_NEW, "NEWPW").finish();
    std::vector<u8> out(verUpd.size());
    // Cut inside the first password.
    u32 cut = VERUPD_FIXED_LEN + 3;
    EXPECT_EQ(cuMaskVerbStream(verUpd.data(), cut, out.data()), 3u);
    EXPECT_EQ(std::string(out.begin() + VERUPD_FIXED_LEN, out.begin() + cut), "***");
    // A pair that reaches beyond the verb masks the whole body.
    std::vector<u8> bad = verUpd;
    // Raises the length of the new password to 200, past the end of the verb. A pair like that
    // cannot tell where the secret lies, so all but the 4 bytes of the header is masked.
    SetTwo(bad.data() + VERUPD_NEW + 2, 200);
    EXPECT_EQ(cuMaskVerbStream(bad.data(), (u32)bad.size(), out.data()), (u32)bad.size() - 4);
    // Bytes that stop looking like verbs are masked from there on.
    std::vector<u8> lost = hdrVerb(VB_PING);
    // Behind the Ping come six bytes that make no verb. The Ping's 4 bytes stay readable and the
    // six are masked.
    lost.insert(lost.end(), {'S', 'E', 'C', 'R', 'E', 'T'});
    out.resize(lost.size());
    EXPECT_EQ(cuMaskVerbStream(lost.data(), (u32)lost.size(), out.data()), 6u);
    EXPECT_EQ(std::string(out.begin() + 4, out.end()), "******");
    // A body read after its header.
    u8 body[5] = {'A', 'B', 'C', 'D', 'E'};
    u8 masked[5];
    // Five bytes are less than the fixed part of OpenReg, so the fields cannot be found and the
    // whole body is masked. For Data nothing is masked, but the bytes are still copied to the
    // output.
    EXPECT_EQ(cuMaskVerbBody(VB_OPEN_REG, body, 5, masked), 5u);
    EXPECT_EQ(std::string(masked, masked + 5), "*****");
    EXPECT_EQ(cuMaskVerbBody(VB_DATA, body, 5, masked), 0u);
    EXPECT_EQ(std::string(masked, masked + 5), "ABCDE");
}

// ---- The stand-in's sign-on settings ----

TEST(SignOnStandInConfig, SignOnKeywordsAreParsed)
{
    StandInConfig c;
    std::string error;
    for (const char* line : {"node alpha s3cret expired", "admin boss pw", "serverdate 20240229235958",
                             "signonresults 0,19,5", "authdrop 2"})
        ASSERT_TRUE(standin::configApplyLine(c, line, error)) << line << ": " << error;
    // The name was given in lower case and is found in upper case. The administrator is found
    // through findNode as well.
    ASSERT_NE(c.findNode("ALPHA"), nullptr);
    EXPECT_TRUE(c.findNode("ALPHA")->expired);
    EXPECT_FALSE(c.findNode("BOSS")->expired);
    EXPECT_EQ(c.serverDate, (std::array<u8, 7>{0x07, 0xE8, 2, 29, 23, 59, 58}));
    EXPECT_EQ(c.signOnResults, (std::vector<u8>{0, 19, 5}));
    EXPECT_EQ(c.authDropAt, 2);
    // In turn: an unknown word after the password, a date without its time, an empty item, a
    // result that does not fit in a byte, and a drop at a third SignOnAuth, where a sign-on has
    // two from the client.
    for (const char* bad : {"node a b stale", "serverdate 2024", "signonresults 1,,2", "signonresults 300",
                            "authdrop 3"}) {
        EXPECT_FALSE(standin::configApplyLine(c, bad, error)) << bad;
        // The message must not repeat the word it rejects, since a node line carries a password.
        EXPECT_FALSE(contains(error, "stale")) << error;
    }
}

// ---- The deliverables' login replies ----

TEST(ApiLogin, RepliesFromTheKeptPassword)
{
    apiLoginAnchor kept{};
    std::snprintf(kept.password, sizeof kept.password, "APIPW");
    // No password kept. Request 1 then leaves the field alone and returns 0, while request 3 has
    // to give an answer and returns 137.
    apiLoginAnchor none{};
    char field[LOGIN_TEXT_SIZE];
    struct Case {
        u16 request;
        apiLoginAnchor* anchor;
        int rc;
        const char* password;
    } cases[] = {
        {LOGIN_REQ_LOGON, &kept, 0, "APIPW"},  {LOGIN_REQ_LOGON, &none, 0, "-"},
        {LOGIN_REQ_PASSWORD, &kept, 0, "APIPW"}, {LOGIN_REQ_PASSWORD, &none, 137, "-"},
    };
    for (const Case& c : cases) {
        // A marker, so that a field the callback did not touch can be told from one it emptied.
        std::snprintf(field, sizeof field, "-");
        int rc;
        if (c.request == LOGIN_REQ_LOGON) {
            LoginLogonRecord rec{};
            rec.password = field;
            rec.passwordCapacity = LOGIN_TEXT_CAPACITY;
            rec.clientUse = c.anchor;
            rc = apiLoginCallback(c.request, &rec);
        } else {
            LoginPasswordRecord rec{};
            rec.password = field;
            rec.passwordCapacity = LOGIN_TEXT_CAPACITY;
            rec.clientUse = c.anchor;
            rc = apiLoginCallback(c.request, &rec);
        }
        EXPECT_EQ(rc, c.rc) << c.request;
        EXPECT_STREQ(field, c.password) << c.request;
    }
    LoginPasswordChangeRecord change{};
    EXPECT_EQ(apiLoginCallback(LOGIN_REQ_PASSWORD_EXPIRED, &change), RC_PASSWORD_EXPIRED);
    LoginOpenRegRecord reg{};
    EXPECT_EQ(apiLoginCallback(LOGIN_REQ_OPEN_REGISTRATION, &reg), RC_OPEN_REGISTRATION);
    LoginMessageRecord msg{};
    for (u16 sub : {1, 2, 4, 5, 6, 7, 10, 13, 14}) {
        msg.subCode = sub;
        EXPECT_EQ(apiLoginCallback(LOGIN_REQ_MESSAGE, &msg), 0);
    }
    EXPECT_EQ(apiLoginCallback(LOGIN_REQ_NEW_PASSWORD, &change), 0);
    // A request number the callback does not know is accepted with 0.
    EXPECT_EQ(apiLoginCallback(99, &msg), 0);
}

// The administrative dialogues run in a child on a pseudo-terminal, the
// child's controlling terminal and foreground group, fed by the parent.
struct PtyRun {
    // Stays -1 when the fork failed or the child was ended by a signal, which no exit status of a
    // dialogue can equal.
    int status = -1;
    std::string output; // what the terminal showed
};

// Input is typed once the child waits at its prompt: when echo is off, or,
// for a prompt that keeps echo on, once the screen shows prompt.
PtyRun runOnPty(const std::string& input, int (*body)(), const char* prompt = nullptr)
{
    PtyRun run;
    int master = -1;
    // forkpty gives the child a session of its own with the pseudo-terminal as its controlling
    // terminal and standard streams. The parent plays the user at the other end.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return run;
    if (pid == 0)
        _exit(body());
    char buf[512];
    if (prompt != nullptr) {
        while (run.output.find(prompt) == std::string::npos) {
            pollfd p{master, POLLIN, 0};
            // Each read waits up to 10 seconds, so a child that never prompts fails the test
            // instead of hanging it.
            ssize_t n = poll(&p, 1, 10000) > 0 ? read(master, buf, sizeof buf) : -1;
            if (n <= 0) {
                ADD_FAILURE() << "no prompt '" << prompt << "' on the screen: " << run.output;
                break;
            }
            run.output.append(buf, (size_t)n);
        }
    } else if (!input.empty() && !waitForEchoOff(master)) {
        ADD_FAILURE() << "the child never switched echo off";
    }
    // The negation uses the result of write, as a cast to void alone does not quiet the warning
    // everywhere.
    if (!input.empty())
        (void)!write(master, input.data(), input.size());
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        // On Linux the read fails with EIO once the child has closed its side, so an error is the
        // normal end here. Reading to the end before waitpid also keeps the child from blocking on
        // a full terminal buffer.
        if (n <= 0)
            break;
        run.output.append(buf, (size_t)n);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    close(master);
    return run;
}

class AdmLoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("admlogin_test"));
        OptAccessValues v{};
        v.clientType = ctCLAdmin;
        v.errorLogRetDays = OPT_ERRLOG_KEEP_ALL;
        optAccessSet(nullptr);
        optAccessSet(&v);
    }
    void TearDown() override { core_.stop(); }
    TestCore core_;
};

// What a child reports back through its exit status: the rc of a request 3
// dialogue, plus 100 when the password read was "Pa55word".
int passwordDialog()
{
    // Starts with another value, so that the comparison shows whether the callback really wrote
    // the password. The comparison is exact: this dialogue does not change the case.
    char field[LOGIN_TEXT_SIZE] = "old";
    LoginPasswordRecord rec{"BOSS", field, LOGIN_TEXT_CAPACITY, nullptr};
    int rc = admLoginCallback(LOGIN_REQ_PASSWORD, &rec);
    return rc + (std::strcmp(field, "Pa55word") == 0 ? 100 : 0);
}

int newPasswordDialog()
{
    // The current password is already known, so the dialogue should ask only for the new one and
    // leave this as it is.
    char current[LOGIN_TEXT_SIZE] = "KNOWN";
    char next[LOGIN_TEXT_SIZE] = "";
    LoginPasswordChangeRecord rec{"BOSS", current, next, LOGIN_TEXT_CAPACITY};
    int rc = admLoginCallback(LOGIN_REQ_NEW_PASSWORD, &rec);
    return rc + (std::strcmp(next, "twice") == 0 && std::strcmp(current, "KNOWN") == 0 ? 100 : 0);
}

int nameDialog()
{
    char name[LOGIN_TEXT_SIZE] = "";
    char pw[LOGIN_TEXT_SIZE] = "";
    LoginLogonRecord rec{};
    rec.nodeName = name;
    rec.nodeNameCapacity = LOGIN_TEXT_CAPACITY;
    rec.password = pw;
    rec.passwordCapacity = LOGIN_TEXT_CAPACITY;
    int rc = admLoginCallback(LOGIN_REQ_LOGON, &rec);
    // The extra 100 also requires an empty password: request 1 asks for the name and leaves the
    // password to request 3.
    return rc + (std::strcmp(name, "ADMINA") == 0 && pw[0] == '\0' ? 100 : 0);
}

TEST_F(AdmLoginTest, PasswordIsReadWithoutEchoOnTheTerminal)
{
    PtyRun run = runOnPty("Pa55word\n", passwordDialog);
    EXPECT_EQ(run.status, 100);
    EXPECT_TRUE(contains(run.output, "Please enter the password for BOSS")) << run.output;
    EXPECT_FALSE(contains(run.output, "Pa55word")) << run.output;

    run = runOnPty("\n", passwordDialog);
    // An empty line is no password. The status is 137 alone, since the field does not hold the
    // expected word.
    EXPECT_EQ(run.status, RC_BAD_PASSWORD);
}

TEST_F(AdmLoginTest, NewPasswordIsAskedUntilBothAgree)
{
    // The lines in order: "one" and "two" differ and bring the first message, two empty lines
    // bring GRZ1051E, and "twice" entered two times is accepted.
    PtyRun run = runOnPty("one\ntwo\n\n\ntwice\ntwice\n", newPasswordDialog);
    EXPECT_EQ(run.status, 100);
    EXPECT_TRUE(contains(run.output, "The two new passwords differ")) << run.output;
    EXPECT_TRUE(contains(run.output, "GRZ1051E")) << run.output;
    EXPECT_FALSE(contains(run.output, "twice")) << run.output;
}

TEST_F(AdmLoginTest, NameIsAskedWhenEmptyAndUpperCased)
{
    // The name is typed with echo on, so runOnPty cannot wait for echo to go off and watches for
    // the prompt text instead.
    PtyRun run = runOnPty("adminA\n", nameDialog, "Please enter your user id");
    EXPECT_EQ(run.status, 100);
    EXPECT_TRUE(contains(run.output, "Please enter your user id")) << run.output;
}

TEST_F(AdmLoginTest, WithoutATerminalNothingIsAskedAndRegistrationIsDeclined)
{
    // This process has no terminal of its own in the test runner, or is not
    // in its foreground: a child with standard input from /dev/null has none.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A new session has no controlling terminal, so the dialogue cannot reach the runner's
        // terminal past the redirected standard input.
        setsid();
        int fd = open("/dev/null", O_RDONLY);
        dup2(fd, STDIN_FILENO);
        // The child leaves without touching gtest; its status is all that the parent checks.
        _exit(passwordDialog());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    // 137 without the added 100: nothing was read.
    EXPECT_EQ(WEXITSTATUS(st), RC_BAD_PASSWORD);

    LoginOpenRegRecord reg{};
    EXPECT_EQ(admLoginCallback(LOGIN_REQ_OPEN_REGISTRATION, &reg), 0);
    LoginConnInfoRecord info{};
    EXPECT_EQ(admLoginCallback(LOGIN_REQ_CONNECTION_INFO, &info), 0);
}

TEST_F(AdmLoginTest, MessagesBySubCode)
{
    struct Case {
        u16 sub;
        const char* shown; // "" nothing
    } cases[] = {
        {1, "GRZ1801E"}, {2, "GRZ1801E"}, {4, "not changed"}, {5, "is changed"},
        {6, "GRZ1144W"}, {10, "GRZ1051E"}, {11, "GRZ1502E"}, {12, "GRZ1503E"}, {3, ""},
        {7, ""},         {8, ""},         {9, ""},         {13, ""}, {14, ""},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        int saved = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        // The pipe's write end now lives on only as standard error. Putting the saved descriptor
        // back closes it, so the read below comes to an end.
        close(fds[1]);
        LoginMessageRecord rec{"BOSS", c.sub, "file"};
        EXPECT_EQ(admLoginCallback(LOGIN_REQ_MESSAGE, &rec), 0);
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::string out;
        char buf[256];
        // Makes sure that the read returns even when the callback wrote nothing or a write end is
        // still open somewhere.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, (size_t)n);
        close(fds[0]);
        if (*c.shown) {
            EXPECT_TRUE(contains(out, c.shown)) << c.sub << ": " << out;
        }
        else
            EXPECT_EQ(out, "") << c.sub;
        // Sub-code 1 shows a second message besides the one in the table.
        if (c.sub == 1) {
            EXPECT_TRUE(contains(out, "GRZ1507E")) << out;
        }
    }
}

// ---- Many cycles ----

TEST_F(SignOnTest, ThousandSignOnAndSignOffCyclesLeakNothing)
{
    cfg_.maxLogEntries = 1000;
    start();
    std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
    SessionObject* s = session();
    // One full cycle before the measurement, so that whatever is set up once at the first logon
    // and then kept is already in the starting figures.
    ASSERT_EQ(Logon(s), 0);
    ASSERT_EQ(Logoff(s), 0);
    ASSERT_TRUE(allConnectionsClosed());
    size_t fds = openDescriptors();
    long bytes = trackedBytes();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(Logon(s), 0) << i;
        ASSERT_EQ(s->sessGetUint8(s, SESS_AUTHENTICATED), 1) << i;
        ASSERT_EQ(Logoff(s), 0) << i;
    }
    ASSERT_TRUE(allConnectionsClosed());
    // Exact equality is possible because both counts include the one descriptor that
    // openDescriptors uses itself. A single descriptor or block lost per cycle would show up a
    // thousandfold.
    EXPECT_EQ(openDescriptors(), fds);
    EXPECT_EQ(trackedBytes(), bytes);
}

} // namespace
