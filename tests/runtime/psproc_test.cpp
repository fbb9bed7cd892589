// Tests of the process services: system information, privilege record and
// user-id switching, password-file placement, the shell-command runner,
// delays, keyboard polling and the no-op operations.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "runtime/bvtmem.h"
#include "runtime/psproc.h"
#include "runtime/pssys.h"
#include "unixware/pschild.h"
#include "unixware/pswhoami.h"

namespace {

// Sets up the memory statics before the first test runs, because the tests free records with
// BVT_FREE and call services that allocate them.
class MemEnv : public ::testing::Environment {
    void SetUp() override { bvtInitMemStatics(); }
};
// Registered during static initialisation, ahead of the test run. The framework takes ownership of
// the object and deletes it.
const auto* g_memEnv = ::testing::AddGlobalTestEnvironment(new MemEnv);

// Two ordinary user ids that need not exist in the user database.
constexpr uid_t kUser = 54321;
constexpr uid_t kOwner = 54322;

using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Runs body in a forked child; body's result becomes the exit code.
// Returns the child's wait status.
int inChild(const std::function<int()>& body)
{
    // A fork keeps changes of user id or standard input away from the test process. The child
    // leaves through _exit, so it runs no exit handlers and does not flush stdio buffers inherited
    // from the parent. Only the low eight bits of the body's result survive as exit code.
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::string selfExe()
{
    char exe[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the returned length. A
    // failure gives an empty string.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, (size_t)n) : std::string();
}

// A scratch directory that ordinary users can look into.
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        std::string tmpl = std::string(::testing::TempDir()) + "psprocXXXXXX";
        if (mkdtemp(tmpl.data()))
            path = tmpl;
        // mkdtemp creates the directory with mode 0700, which would keep a child running as kUser
        // from looking up the program files inside.
        chmod(path.c_str(), 0755);
    }
    ~ScratchDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        (void)!system(cmd.c_str());
    }
    std::string file(const char* name, uid_t owner, mode_t mode) const
    {
        std::string p = path + "/" + name;
        // The mode given here is provisional, as the umask may reduce it; the chmod below sets the
        // final one. The owner's number also serves as group id, which is why the record tests
        // expect savedFilegid to equal the owner.
        int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0700);
        close(fd);
        (void)!chown(p.c_str(), owner, owner);
        chmod(p.c_str(), mode); // after chown, which clears the set-user-id bit
        return p;
    }
};

// Puts the global block back to its state before first use. psUnInitialization has to come first:
// it lets go of the program directory and the privilege record through pointers that the memset
// then wipes out.
void resetSystemInfo()
{
    psUnInitialization();
    bIsInitialized = 0;
    GlobalSystemInfoP = nullptr;
    std::memset(&gosSystemInfo, 0, sizeof gosSystemInfo);
}

} // namespace

// ---- System information ----

TEST(PsSystemInfo, PlatformTextIsCutToNineCharacters)
{
    // The text is "UW7 ", the release, a blank and the version, cut after nine characters. Release
    // 6.1.0-18-amd64 leaves room for just 6.1.0, while 5.4 leaves room for the blank and one
    // character of the version. Two empty inputs still give both blanks.
    struct Case {
        const char* release;
        const char* version;
        const char* text;
    } cases[] = {
        {"4.2MP", "7.1.1", "UW7 4.2MP"},
        {"6.1.0-18-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1", "UW7 6.1.0"},
        {"5.4", "x", "UW7 5.4 x"},
        {"", "", "UW7  "},
    };
    for (const Case& c : cases) {
        char out[PS_PLATFORM_TEXT_SIZE];
        // Filling with a visible character proves that the formatter zeroes the whole rest of the
        // buffer and does not just end the text with one NUL.
        std::memset(out, 'Z', sizeof out);
        psFormatPlatformText(out, c.release, c.version);
        EXPECT_STREQ(out, c.text) << c.release;
        for (size_t i = strlen(c.text); i < sizeof out; ++i)
            EXPECT_EQ(out[i], '\0') << c.release << " byte " << i;
    }
}

TEST(PsSystemInfo, FilledOnceFromUname)
{
    resetSystemInfo();
    SystemInfo* si = kxGetSystemInfo();
    ASSERT_EQ(si, &gosSystemInfo);
    EXPECT_EQ(GlobalSystemInfoP, si);
    EXPECT_EQ(bIsInitialized, 1);
    EXPECT_EQ(si->filled, 1u);
    EXPECT_EQ(si->fsFlag1 | si->fsFlag2 | si->statDirect | si->beFlag, 0u);
    EXPECT_EQ(si->programDir, nullptr);
    EXPECT_EQ(si->argv, nullptr);

    struct utsname un;
    ASSERT_EQ(uname(&un), 0);
    char expect[PS_PLATFORM_TEXT_SIZE];
    // The formatter is tested on its own above, so using it for the expected text checks here that
    // release and version come from uname and are passed in that order.
    psFormatPlatformText(expect, un.release, un.version);
    EXPECT_STREQ(si->platform, expect);
    EXPECT_EQ(std::strncmp(si->platform, "UW7 ", 4), 0);

    // The first call also attaches a zeroed privilege record. Code that installs a record of its
    // own has to free this one first.
    ASSERT_NE(si->extP, nullptr);
    ExtPRecord zero = {};
    EXPECT_EQ(std::memcmp(si->extP, &zero, sizeof zero), 0);

    si->fsFlag1 = 7; // later calls hand back the block as it is
    EXPECT_EQ(kxGetSystemInfo(), si);
    EXPECT_EQ(kxGetSystemInfo()->fsFlag1, 7u);
    resetSystemInfo();
}

TEST(PsSystemInfo, InitializationKeepsTheProgramDirectory)
{
    resetSystemInfo();
    std::string exe = selfExe();
    std::vector<char> arg0(exe.begin(), exe.end());
    arg0.push_back('\0');
    // The block stores this very pointer, as the check on si->argv shows, so the array has to live
    // until the block is reset.
    char* argv[] = {arg0.data(), nullptr};

    ASSERT_EQ(psInitialization(argv), 0);
    SystemInfo* si = kxGetSystemInfo();
    EXPECT_EQ(si->argv, argv);
    ASSERT_NE(si->programDir, nullptr);
    EXPECT_EQ(std::string(si->programDir), exe.substr(0, exe.rfind('/') + 1));
    ASSERT_NE(si->extP, nullptr);
    EXPECT_EQ(si->extP->savedruid, getuid());
    // Root is authorised by its user id alone. An ordinary user would have to own a set-user-id
    // program, which a test binary normally is not.
    EXPECT_EQ(psGetpswdA(), getuid() == 0 ? 1 : 0);

    // Drops the directory and the record but keeps the block, so si stays usable. Without a record
    // the authorisation reads as 0 and setting it has no effect.
    psUnInitialization();
    EXPECT_EQ(si->programDir, nullptr);
    EXPECT_EQ(si->extP, nullptr);
    EXPECT_EQ(psGetpswdA(), 0);
    psSetpswdA(); // needs the record: nothing to set
    EXPECT_EQ(psGetpswdA(), 0);

    char missing[] = "/nonexistent/program";
    char* bad[] = {missing, nullptr};
    EXPECT_EQ(psInitialization(bad), -1);
    resetSystemInfo();
}

// ---- Privilege record ----

namespace {

// Travels through a pipe as raw bytes from child to parent, so it may hold plain data only: the
// path is a fixed array because a std::string's pointer would mean nothing in the other process.
// ok stays 0 unless the child got to the end.
struct PrivResult {
    ExtPRecord rec;
    uid_t euidAfter;
    char path[512];
    int ok;
};

// Builds the record in a child running with the given ids; the parent gets
// the record, the effective id afterwards and the (possibly cut) path.
PrivResult constructAs(uid_t ruid, uid_t euid, const std::string& path)
{
    PrivResult res = {};
    int fds[2];
    if (pipe(fds) != 0)
        return res;
    // The child has ended before the parent reads. That works because one PrivResult fits into the
    // pipe's buffer, so the write does not wait for a reader.
    int status = inChild([&]() {
        close(fds[0]);
        PrivResult r = {};
        // Gives real, effective and saved ids as the kernel would after starting a set-user-id
        // program. The saved id is what later allows a process without root rights to return to
        // the owner's id.
        if (setresuid(ruid, euid, euid) != 0)
            return 2;
        // The constructor cuts the path behind its last slash in place, so it needs a writable,
        // terminated copy.
        std::vector<char> text(path.begin(), path.end());
        text.push_back('\0');
        ExtPRecord* rec = psExtPConstructor(text.data());
        if (!rec)
            return 3;
        r.rec = *rec;
        r.euidAfter = geteuid();
        std::strncpy(r.path, text.data(), sizeof r.path - 1);
        r.ok = 1;
        return write(fds[1], &r, sizeof r) == (ssize_t)sizeof r ? 0 : 4;
    });
    close(fds[1]);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        (void)!read(fds[0], &res, sizeof res);
    close(fds[0]);
    return res;
}

} // namespace

TEST(PsExtP, RecordStatesFromRealUserAndProgramFile)
{
    // Taking on other user ids and giving files to other owners both need root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to play other users";
    ScratchDir dir;
    struct Case {
        const char* what;
        uid_t ruid;
        uid_t owner;
        mode_t mode;
        // Authorised are root and a user who owns the set-user-id program being run. needSwitchUID
        // is set just for a user other than root running somebody else's set-user-id program, for
        // example user 54321 with a file of 54322 and mode 04755. Root with that same file gets
        // setFileUID 1 but no switch.
        u32 setFileUID, pswdAuthorized, needSwitchUID;
    } cases[] = {
        {"root, set-uid program of another user", 0, kOwner, 04755, 1, 1, 0},
        {"root, plain program", 0, kOwner, 0755, 0, 1, 0},
        {"user, plain program", kUser, kOwner, 0755, 0, 0, 0},
        {"user, own set-uid program", kUser, kUser, 04755, 1, 1, 0},
        {"user, set-uid program of another user", kUser, kOwner, 04755, 1, 0, 1},
        {"user, set-uid program of root", kUser, 0, 04755, 1, 0, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string prog = dir.file(("prog" + std::to_string(n++)).c_str(), c.owner, c.mode);
        // A set-user-id start runs with the owner's effective id.
        uid_t euid = (c.mode & S_ISUID) ? c.owner : c.ruid;
        PrivResult r = constructAs(c.ruid, euid, prog);
        ASSERT_EQ(r.ok, 1) << c.what;
        EXPECT_EQ(r.rec.savedruid, c.ruid) << c.what;
        EXPECT_EQ(r.rec.savedFileuid, c.owner) << c.what;
        EXPECT_EQ(r.rec.savedFilegid, c.owner) << c.what;
        EXPECT_EQ(r.rec.switchCount, 0u) << c.what;
        EXPECT_EQ(r.rec.setFileUID, c.setFileUID) << c.what;
        EXPECT_EQ(r.rec.pswdAuthorized, c.pswdAuthorized) << c.what;
        EXPECT_EQ(r.rec.needSwitchUID, c.needSwitchUID) << c.what;
        EXPECT_EQ(r.euidAfter, c.ruid) << c.what << ": must run as the real user";
        EXPECT_EQ(std::string(r.path), dir.path + "/") << c.what;
    }
}

TEST(PsExtP, PathThatIsNoRegularFileTakesTheEffectiveIds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to play other users";
    ScratchDir dir;
    // A directory exists but is no regular file, so its owner and mode are not used. The effective
    // id takes the owner's place, and setFileUID tells whether it differs from the real id: 0 and
    // 0 give 0, 54321 and 54322 give 1.
    PrivResult asRoot = constructAs(0, 0, dir.path);
    ASSERT_EQ(asRoot.ok, 1);
    EXPECT_EQ(asRoot.rec.pswdAuthorized, 1u);
    EXPECT_EQ(asRoot.rec.setFileUID, 0u);
    EXPECT_EQ(std::string(asRoot.path), dir.path); // not cut

    PrivResult setUid = constructAs(kUser, kOwner, dir.path);
    ASSERT_EQ(setUid.ok, 1);
    EXPECT_EQ(setUid.rec.savedruid, kUser);
    EXPECT_EQ(setUid.rec.savedFileuid, kOwner);
    EXPECT_EQ(setUid.rec.setFileUID, 1u);
    EXPECT_EQ(setUid.rec.pswdAuthorized, 0u);
    EXPECT_EQ(setUid.rec.needSwitchUID, 0u);
    EXPECT_EQ(setUid.euidAfter, kOwner); // no id changed

    // With no path at all, just the real user id is filled in.
    char empty[] = "";
    ExtPRecord* rec = psExtPConstructor(empty);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->savedruid, getuid());
    EXPECT_EQ(rec->savedFileuid | rec->setFileUID | rec->pswdAuthorized | rec->needSwitchUID, 0u);
    BVT_FREE(rec);
}

TEST(PsExtP, CountedSwitchOnlyOnFirstEnableAndLastDisable)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to play other users";
    ScratchDir dir;
    std::string prog = dir.file("prog", kOwner, 04755);
    int status = inChild([&]() {
        if (setresuid(kUser, kOwner, kOwner) != 0) // started set-user-id
            return 10;
        std::vector<char> text(prog.begin(), prog.end());
        text.push_back('\0');
        SystemInfo* si = kxGetSystemInfo();
        // kxGetSystemInfo has already attached an empty record. It is replaced because
        // psExtPEnable and psExtPDisable work on the record in the global block, not on one passed
        // to them.
        BVT_FREE(si->extP);
        si->extP = psExtPConstructor(text.data());
        if (!si->extP || si->extP->needSwitchUID != 1 || geteuid() != kUser)
            return 11;
        // The calls return 1 only when the effective id really changes. Two enables take the count
        // to 2 with one switch to kOwner; the first disable lowers it to 1 and stays there, and
        // the second reaches 0 and returns to kUser.
        struct Step {
            int (*op)();
            int result;
            uid_t euid;
            u32 count;
        } steps[] = {
            {psExtPEnable, 1, kOwner, 1},  {psExtPEnable, 0, kOwner, 2},
            {psExtPDisable, 0, kOwner, 1}, {psExtPDisable, 1, kUser, 0},
            {psExtPDisable, 0, kUser, 0}, // unmatched: the count stays at 0
            {psExtPEnable, 1, kOwner, 1},  {psExtPDisable, 1, kUser, 0},
        };
        int i = 0;
        for (const Step& s : steps) {
            // A value set beforehand shows that the calls leave the caller's errno as it was, even
            // when they change ids.
            errno = EXDEV;
            if (s.op() != s.result || errno != EXDEV || geteuid() != s.euid ||
                si->extP->switchCount != s.count)
                return 20 + i;
            // The index is part of the exit code, so a failure names its step: 24 is the unmatched
            // disable, the fifth entry.
            ++i;
        }
        // Without needSwitchUID nothing switches.
        si->extP->needSwitchUID = 0;
        if (psExtPEnable() != 0 || geteuid() != kUser || si->extP->switchCount != 0)
            return 40;
        if (psExtPDisable() != 0)
            return 41;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Password-file placement ----

namespace {

// The probe is a plain function pointer without an argument, so a test sets its answer through
// this variable.
int g_setUid = 0;
int setUidProbe() { return g_setUid; }

// Places password files against a record and program directory that the test controls, by hanging
// its own members into the global system block. It also takes BVT_DIR out of the environment and
// replaces the set-user-id probe, and TearDown puts back what was there.
class PswdPlace : public ::testing::Test {
protected:
    ExtPRecord rec = {};
    char dirText[32] = "/opt/prog/";
    std::string oldBvtDir;
    bool hadBvtDir = false;

    void SetUp() override
    {
        resetSystemInfo();
        SystemInfo* si = kxGetSystemInfo();
        BVT_FREE(si->extP);
        si->extP = &rec;
        si->programDir = dirText;
        const char* v = getenv("BVT_DIR");
        // Remembered apart from the value, because an empty BVT_DIR and one that is not set must
        // be restored differently.
        hadBvtDir = v != nullptr;
        if (v)
            oldBvtDir = v;
        unsetenv("BVT_DIR");
        g_setUid = 0;
        psSetSetUidProbe(setUidProbe);
    }
    void TearDown() override
    {
        // Both pointers lead into this fixture and not to allocated memory, so they are detached
        // before resetSystemInfo releases what the block holds.
        gosSystemInfo.extP = nullptr;
        gosSystemInfo.programDir = nullptr;
        resetSystemInfo();
        psSetSetUidProbe(nullptr);
        if (hadBvtDir)
            setenv("BVT_DIR", oldBvtDir.c_str(), 1);
        else
            unsetenv("BVT_DIR");
    }

    std::string place(const char* pswdDir, const char* server, u32* useTA)
    {
        // The 99 is no valid answer, so a call that failed to write the field would show up in the
        // caller's comparison with 0 or 1.
        PswdFilePlace out = {nullptr, 99};
        EXPECT_EQ(psPlacePswdFile(pswdDir, server, &out), 0);
        std::string path = out.path ? out.path : "<null>";
        // The path is allocated for the caller, who has to free it; the text has been copied into
        // a std::string by then.
        if (out.path)
            BVT_FREE(out.path);
        *useTA = out.useTrustedAgent;
        return path;
    }
};

} // namespace

TEST_F(PswdPlace, DirectoryAndAgentFromRealUserAndProgramFile)
{
    // The program's directory is used only when the file is set-user-id and its owner is not root;
    // otherwise the system directory is. The agent is needed by a user running a plain program, or
    // a root-owned one with the switch pending. In that last case the switch is also cleared,
    // while for another owner's program it stays at 1.
    struct Case {
        const char* what;
        u32 ruid, owner, setFileUID, needSwitch;
        const char* path;
        u32 useTA, needAfter;
    } cases[] = {
        {"root, root's program", 0, 0, 1, 0, "/etc/zevo/SRV", 0, 0},
        {"root, plain program", 0, kOwner, 0, 0, "/etc/zevo/SRV", 0, 0},
        {"root, set-uid of another user", 0, kOwner, 1, 0, "/opt/prog/SRV", 0, 0},
        {"user, plain program", kUser, kOwner, 0, 0, "/etc/zevo/SRV", 1, 0},
        {"user, set-uid of root", kUser, 0, 1, 1, "/etc/zevo/SRV", 1, 0},
        {"user, set-uid of root, no switch", kUser, 0, 1, 0, "/etc/zevo/SRV", 0, 0},
        {"user, set-uid of another user", kUser, kOwner, 1, 1, "/opt/prog/SRV", 0, 1},
        {"user, own set-uid program", kUser, kUser, 1, 0, "/opt/prog/SRV", 0, 0},
    };
    for (const Case& c : cases) {
        // Started afresh for each row, because placing the file may clear needSwitchUID.
        rec = {};
        rec.savedruid = c.ruid;
        rec.savedFileuid = c.owner;
        rec.setFileUID = c.setFileUID;
        rec.needSwitchUID = c.needSwitch;
        u32 useTA = 0;
        EXPECT_EQ(place("", "SRV", &useTA), c.path) << c.what;
        EXPECT_EQ(useTA, c.useTA) << c.what;
        EXPECT_EQ(rec.needSwitchUID, c.needAfter) << c.what;
    }
}

TEST_F(PswdPlace, RootOwnedSetUidProgramLeavesTheSwitchToTheAgent)
{
    rec.savedruid = kUser;
    rec.savedFileuid = 0;
    rec.setFileUID = 1;
    rec.needSwitchUID = 1;
    u32 useTA = 0;
    EXPECT_EQ(place(nullptr, "SERVER1", &useTA), "/etc/zevo/SERVER1");
    EXPECT_EQ(useTA, 1u);
    // The switch is cleared, so sign-on's enable and disable change nothing.
    EXPECT_EQ(psExtPEnable(), 0);
    EXPECT_EQ(psExtPDisable(), 0);
    EXPECT_EQ(rec.switchCount, 0u);
}

TEST_F(PswdPlace, BvtDirPasswordDirAndSlashes)
{
    rec.savedruid = kUser;
    rec.savedFileuid = kOwner;
    rec.setFileUID = 1; // a "kept" row: the starting directory shows
    u32 useTA = 0;
    // PASSWORDDIR wins over BVT_DIR, which wins over the program's directory, and an empty value
    // counts as not given. A slash is added only where one is missing, so /home/u/bvt with and
    // without it give the same path. Without a server name the directory itself is returned.
    struct Case {
        const char* bvtDir;
        const char* pswdDir;
        const char* server;
        const char* path;
    } cases[] = {
        {nullptr, nullptr, "SRV", "/opt/prog/SRV"},
        {"", "", "SRV", "/opt/prog/SRV"},
        {"/home/u/bvt", nullptr, "SRV", "/home/u/bvt/SRV"},
        {"/home/u/bvt/", "", "SRV", "/home/u/bvt/SRV"},
        {"/home/u/bvt", "/var/pw", "SRV", "/var/pw/SRV"},
        {nullptr, "/var/pw/", "", "/var/pw/"},
        {nullptr, nullptr, nullptr, "/opt/prog/"},
    };
    for (const Case& c : cases) {
        if (c.bvtDir)
            setenv("BVT_DIR", c.bvtDir, 1);
        else
            unsetenv("BVT_DIR");
        EXPECT_EQ(place(c.pswdDir, c.server, &useTA), c.path)
            << (c.bvtDir ? c.bvtDir : "-") << " " << (c.pswdDir ? c.pswdDir : "-");
    }
    // PASSWORDDIR replaces even the system directory.
    rec.setFileUID = 0;
    unsetenv("BVT_DIR");
    EXPECT_EQ(place("/var/pw", "SRV", &useTA), "/var/pw/SRV");
    EXPECT_EQ(useTA, 1u);
}

TEST_F(PswdPlace, SetUidProcessIgnoresBvtDir)
{
    rec.savedruid = kUser;
    rec.savedFileuid = kOwner;
    rec.setFileUID = 1;
    setenv("BVT_DIR", "/home/u/evil", 1);
    u32 useTA = 0;
    // A set-user-id process gets its environment from the user who started it, so BVT_DIR is
    // ignored while the probe answers 1. The second call changes nothing but that answer, and the
    // variable counts again.
    g_setUid = 1;
    EXPECT_EQ(place(nullptr, "SRV", &useTA), "/opt/prog/SRV");
    g_setUid = 0;
    EXPECT_EQ(place(nullptr, "SRV", &useTA), "/home/u/evil/SRV");
}

// ---- Shell-command runner ----

TEST(PsCmdExecute, WaitStatusOfTheCommand)
{
    // An ignored signal stays ignored across exec. Unless the runner restores the default, kill
    // -USR1 $$ would have no effect and the shell would exit normally instead of ending by the
    // signal.
    struct sigaction ign = {}, old;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ign, &old); // the child must not inherit this
    // $$ is the shell itself, so the kill rows end the command by a signal and not by an exit
    // code. 127 is the shell's own code for a command it cannot find, and the last row needs real
    // shell parsing of a pipe inside a substitution.
    struct Case {
        const char* command;
        bool exited;
        int value; // exit code or signal
    } cases[] = {
        {"exit 0", true, 0},
        {"exit 3", true, 3},
        {"kill -TERM $$", false, SIGTERM},
        {"kill -USR1 $$", false, SIGUSR1},
        {"/nonexistent/command", true, 127},
        {"test \"$(echo a b | wc -w)\" -eq 2", true, 0},
    };
    for (const Case& c : cases) {
        int st = psCmdExecute(c.command, 1);
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(st)) << c.command;
            EXPECT_EQ(WEXITSTATUS(st), c.value) << c.command;
        } else {
            ASSERT_TRUE(WIFSIGNALED(st)) << c.command;
            EXPECT_EQ(WTERMSIG(st), c.value) << c.command;
        }
    }
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(PsCmdExecute, LeavesOtherOwnersChildrenAlone)
{
    // A child of another owner that nobody registered, already ended...
    pid_t stranger = fork();
    if (stranger == 0)
        _exit(9);
    siginfo_t info;
    // WNOWAIT waits until the child has ended but leaves it to be collected. A runner that waited
    // for just any child would now pick this one up first.
    ASSERT_EQ(waitid(P_PID, (id_t)stranger, &info, WEXITED | WNOWAIT), 0);
    // ...and one registered by its owner, still running through the command.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t other = fork();
    if (other == 0) {
        char ch;
        // The child must close its own copy of the write end, or its read would not see end of
        // file when the parent closes the other.
        close(fds[1]);
        (void)!read(fds[0], &ch, 1);
        _exit(6);
    }
    close(fds[0]);
    int told = 0, toldStatus = 0;
    struct Owner {
        int* told;
        int* status;
    } owner = {&told, &toldStatus};
    // The callback captures nothing, so its results go back through the owner pointer. That
    // structure and both counters have to outlive the registration.
    ASSERT_EQ(psChildRegister(
                  other,
                  [](pid_t, int st, void* arg) {
                      Owner* o = static_cast<Owner*>(arg);
                      ++*o->told;
                      *o->status = st;
                  },
                  &owner),
              0);

    int st = psCmdExecute("exit 4", 1);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 4);
    EXPECT_EQ(psCmdExecute("exit 5", 0), 0); // not waited for: the registry reaps it

    close(fds[1]); // the registered child ends now
    // Two children are still open: the registered one, seen through told, and the unwaited exit 5,
    // seen through psChildFollowed. The loop gives them up to 500 rounds of 10 ms, about five
    // seconds.
    for (int i = 0; i < 500 && (told == 0 || psChildFollowed() != 0); ++i) {
        psChildDrain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(told, 1);
    EXPECT_EQ(WEXITSTATUS(toldStatus), 6);
    EXPECT_EQ(psChildFollowed(), 0);

    int status = 0;
    ASSERT_EQ(waitpid(stranger, &status, WNOHANG), stranger) << "the stranger was reaped";
    EXPECT_EQ(WEXITSTATUS(status), 9);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // nothing else left unreaped
    EXPECT_EQ(errno, ECHILD);
}

// ---- Delays ----

namespace {
// Takes the place of the timer call and fails like it. No alarm will come, so a delay that waited
// for one would not return.
int refuseTimer(const struct itimerval*)
{
    errno = EINVAL;
    return -1;
}
volatile sig_atomic_t g_ownAlarm = 0;
void ownAlarm(int) { g_ownAlarm = 1; }
} // namespace

TEST(PsDelay, WaitsTheIntervalAndSleepsWhenTheTimerIsRefused)
{
    struct sigaction mine = {}, before;
    mine.sa_handler = ownAlarm;
    sigemptyset(&mine.sa_mask);
    sigaction(SIGALRM, &mine, &before);

    // minMs is the interval in whole milliseconds: 50000 us gives 50, and 1 us rounds down to 0.
    // The whole second is refused because a timer's microsecond field must stay below 1000000, yet
    // the full 1000 ms must still pass. Zero and negative intervals return at once.
    struct Case {
        bool refuse;
        i32 us;
        long minMs;
    } cases[] = {
        {false, 50000, 50},
        {false, 1, 0},
        {true, 200000, 200},    // refused timer: a plain sleep, not a hang
        {false, 1000000, 1000}, // the platform refuses a whole second
        {false, 0, 0},
        {false, -5, 0},
    };
    for (const Case& c : cases) {
        psSetDelayTimer(c.refuse ? refuseTimer : nullptr);
        auto t0 = Clock::now();
        // The result is -1 in every row, so it tells nothing about success.
        EXPECT_EQ(psDelay(c.us), -1);
        long ms = elapsedMs(t0);
        EXPECT_GE(ms, c.minMs) << c.us;
        EXPECT_LT(ms, c.minMs + 1000) << c.us;
    }
    psSetDelayTimer(nullptr);

    struct sigaction after;
    sigaction(SIGALRM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, ownAlarm); // the caller's action is back
    // The alarm that ends a delay must not reach the caller's handler.
    EXPECT_EQ(g_ownAlarm, 0);
    sigaction(SIGALRM, &before, nullptr);
}

TEST(PsDelay, ChildEndingMeanwhileDoesNotCutTheDelay)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Ends 20 ms into a 300 ms delay, so its SIGCHLD arrives in the middle of the wait. The
        // delay has to go on for the rest, and the child must be off the registry's list when it
        // returns.
        usleep(20000);
        _exit(0);
    }
    ASSERT_EQ(psChildRegister(pid, nullptr, nullptr), 0);
    auto t0 = Clock::now();
    psDelay(300000);
    EXPECT_GE(elapsedMs(t0), 300);
    EXPECT_EQ(psChildFollowed(), 0);
}

// ---- Keyboard ----

namespace {

// Compares the settings that reading single keys depends on: the local flags, which include line
// mode and echo, and the minimum count and timeout of a read.
bool sameTerminal(const termios& a, const termios& b)
{
    return a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Runs in the child of forkpty: the terminal's foreground process group.
int keyboardChild(int readyFd)
{
    termios before, after;
    if (tcgetattr(STDIN_FILENO, &before) != 0)
        return 10;
    char key = 0;
    if (psKeyhit(&key) != 0)
        return 11; // nothing typed yet
    tcgetattr(STDIN_FILENO, &after);
    if (!sameTerminal(before, after))
        return 12;
    // The parent types only after this byte, so the poll above is certain to find no key waiting.
    if (write(readyFd, "1", 1) != 1) // type "q" now
        return 13;
    int got = 0;
    for (int i = 0; i < 300 && !got; ++i) {
        got = psKeyhit(&key);
        if (!got)
            usleep(10000);
    }
    if (!got || key != 'q')
        return 14;
    tcgetattr(STDIN_FILENO, &after);
    if (!sameTerminal(before, after))
        return 15;

    if (write(readyFd, "2", 1) != 1) // type "z" now
        return 16;
    // Gives the key time to arrive, so that the background job really has something it must leave
    // alone.
    usleep(200000);
    // A background job must not read nor touch the terminal.
    pid_t bg = fork();
    if (bg == 0) {
        // A process group of its own puts the job in the background of this terminal. Reading
        // there raises SIGTTIN and changing settings SIGTTOU, and both stop a process by default.
        setpgid(0, 0);
        char k = 0;
        _exit(psKeyhit(&k) == 0 ? 0 : 1);
    }
    int st = 0;
    // WUNTRACED reports a stopped job too; without it this call would wait for ever on one. A
    // stopped job is then killed and collected.
    if (waitpid(bg, &st, WUNTRACED) != bg)
        return 17;
    if (WIFSTOPPED(st)) {
        kill(bg, SIGKILL);
        waitpid(bg, &st, 0);
        return 18; // stopped for touching the terminal from the background
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return 19;
    if (psGetkey() != 'z') // still waiting for the foreground
        return 20;
    tcgetattr(STDIN_FILENO, &after);
    return sameTerminal(before, after) ? 0 : 21;
}

} // namespace

TEST(PsKeyhit, ReadsOneKeyInTheForegroundOnly)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    int master = -1;
    // The child gets the new terminal as its standard streams and as its controlling terminal, and
    // the parent plays the keyboard through master.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        _exit(keyboardChild(ready[1]));
    }
    // With this copy closed, a child that fails early brings the reads below to end of file
    // instead of leaving them blocked.
    close(ready[1]);
    char step;
    if (read(ready[0], &step, 1) == 1) {
        EXPECT_EQ(write(master, "q", 1), 1);
    }
    if (read(ready[0], &step, 1) == 1) {
        EXPECT_EQ(write(master, "z", 1), 1);
    }
    // Keep the pty's output side drained until the child ends.
    fcntl(master, F_SETFL, O_NONBLOCK);
    int st = 0;
    for (int i = 0; i < 1000; ++i) {
        char buf[64];
        // The descriptor no longer blocks, so the loop ends as soon as there is nothing to read
        // and goes on to check the child.
        while (read(master, buf, sizeof buf) > 0) {
        }
        if (waitpid(pid, &st, WNOHANG) == pid)
            break;
        usleep(10000);
    }
    close(ready[0]);
    close(master);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(PsKeyhit, NoTerminalGivesNothing)
{
    // Standard input without a terminal: 0, and the key untouched.
    int status = inChild([]() {
        int fd = open("/dev/null", O_RDONLY);
        // Done in the child, so the test process keeps its own standard input.
        dup2(fd, STDIN_FILENO);
        char key = 'x';
        return (psKeyhit(&key) == 0 && key == 'x') ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Operations with nothing to do ----

TEST(PsNoOps, ReturnWhatThePlatformHasNothingFor)
{
    EXPECT_EQ(psPrepareSystemDriveForBackup(), 0);
    EXPECT_EQ(psFileSubsystemInit(), 0);
    EXPECT_EQ(psFileSubsystemTerm(), 0);
    EXPECT_EQ(psIsClusterDisk(), 0);
    EXPECT_EQ(psInitPerformanceCounterData(), 0);
    psReportPerformanceCounterData();
    psCleanupPerformanceCounterData();
    psSignalUnload();
    char dir[16] = "keep/me";
    psGetApiPath(dir);
    EXPECT_STREQ(dir, "keep/me");
    int dummy = 0;
    // One slot more than psVorelInit may clear, all filled with a non-null pointer: the entries
    // must turn null although the call returns -1, and the extra slot reveals a write past the
    // end.
    void* block[PS_VOREL_ENTRY_COUNT + 1];
    for (void*& p : block)
        p = &dummy;
    EXPECT_EQ(psVorelInit(block), -1);
    for (int i = 0; i < PS_VOREL_ENTRY_COUNT; ++i)
        EXPECT_EQ(block[i], nullptr) << i;
    EXPECT_EQ(block[PS_VOREL_ENTRY_COUNT], &dummy); // five words only
    EXPECT_EQ(psVorelTerm(), 0);
    EXPECT_EQ(psbmMutexInit(), 0);
    EXPECT_EQ(psbmMutexDestroy(), 0);
}
