// test-label: options
// The per-option callbacks with good and bad values: environment references
// (a value that would be cut is refused), DOMAIN with its special words,
// duplicates and the yield hook, the ALL-LOCAL expansion and the test for
// explicitly named file systems, the mount-point options against a scratch
// tree and a test mount table, FSTYPES, USERS and GROUPS with the user check
// (all of a user's groups), node names by source, retention and schedule
// runs at their 16-bit limits, trace and test flags, the other-platform
// values and the language table.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filesys/fsinfo.h"
#include "runtime/optcb.h"
#include "runtime/optinclexcl.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "tests/runtime/nltestkit.h"
#include "tests/support/testhooks.h"
#include "unixware/psmount.h"

namespace {

struct ObjDeleter {
    void operator()(optionObject* o) const { delete_optionObject(o); }
};
using ObjPtr = std::unique_ptr<optionObject, ObjDeleter>;

ObjPtr makeObj() { return ObjPtr(new_optionObject(ctCLBackup, nullptr)); }

// "KEYWORD value" through the row's callback itself. The keyword buffer is
// exactly OPT_TOKEN_SIZE bytes on the heap, so a write past it shows in the
// sanitizer build.
int run(optionObject* o, const std::string& line, u32 apply = 1)
{
    size_t blank = line.find(' ');
    std::string keyword = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : line.substr(blank);
    auto kw = std::make_unique<char[]>(OPT_TOKEN_SIZE);
    std::strcpy(kw.get(), keyword.c_str());
    const OptionTableEntry* row = optGetRow(o, optGetOptionId(kw.get()));
    if (row == nullptr) {
        ADD_FAILURE() << "no row for " << keyword;
        return -1;
    }
    return optCallBackFor(row->callback)(o, value.c_str(), kw.get(), 3, row, apply, OPT_SRC_FILE);
}

std::vector<std::string> names(const DomainEntry* e)
{
    std::vector<std::string> out;
    for (; e != nullptr; e = e->next)
        out.push_back(e->name);
    return out;
}
using Names = std::vector<std::string>;

// Messages go through the real catalog to recording callbacks; the error
// log is a scratch file.
class CallBacks : public nltest::MessageTest {
protected:
    void SetUp() override
    {
        nltest::MessageTest::SetUp();
        ASSERT_EQ(init(BVT_TEST_INSTALL_DIR, (scratch_ / "bvterror.log").c_str()), 0);
        char* real = ::realpath(scratch_.path().c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        root_ = real;
        std::free(real);
        // The attribute reads of the mount-point checks stat directly.
        setOptions(ctCLBackup);
        ASSERT_NE(optionObjectP, nullptr);
        optionObjectP->optionsP->NFStimeout = 0;
    }
    void TearDown() override
    {
        psSetMountTablePath(nullptr);
        nltest::MessageTest::TearDown();
    }

    // Messages of a catalog number printed since the last call.
    int printed(u32 msgNo)
    {
        const std::string id = "GRZ" + std::to_string(msgNo);
        int n = 0;
        for (auto& texts : nltest::g_received) {
            for (const std::string& t : texts)
                n += t.compare(0, id.size(), id) == 0;
        }
        return n;
    }
    void forgetMessages()
    {
        for (auto& texts : nltest::g_received)
            texts.clear();
    }
    void mountTable(const std::string& text)
    {
        const std::string path = root_ + "/mounts";
        nltest::writeFile(path, text);
        psSetMountTablePath(path.c_str());
    }
    std::string path(const std::string& name) const { return root_ + "/" + name; }

    nltest::ScratchDir scratch_;
    std::string root_;
};

// ---- Environment references ----

TEST_F(CallBacks, EnvironmentReferences)
{
    const std::string longValue(1020, 'v');
    ::setenv("BVT_T_DIR", "/srv/data", 1);
    ::setenv("BVT_T_EMPTY", "", 1);
    ::setenv("BVT_T_LONG", longValue.c_str(), 1);
    ::unsetenv("BVT_T_UNSET");
    struct Case {
        std::string value;
        int rc;
        std::string out;
        u32 msg; // printed once, 0 for none
    } cases[] = {
        {"${BVT_T_DIR}/x", 0, "/srv/data/x", 0},
        {"/a/${BVT_T_DIR}${BVT_T_DIR}", 0, "/a//srv/data/srv/data", 0},
        {"a$bc", 0, "abc", 0},
        {"$$HOME", 0, "$HOME", 0},
        {"cost$", 0, "cost", 0},
        {"${BVT_T_EMPTY}z", 0, "z", 0},
        {"${BVT_T_LONG}abc", 0, longValue + "abc", 0}, // 1,023 characters: fits exactly
        {"${BVT_T_UNSET}/x", 144, "", 1044},
        {"${}", 144, "", 1044},
        {"/x/${BVT_T_DIR", 400, "", 1045},
        {"abcd${BVT_T_LONG}", 400, "", 1046}, // would be cut: refused
        {std::string(1024, 'l'), 400, "", 0},  // the text itself does not fit
    };
    ObjPtr o = makeObj();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 40));
        forgetMessages();
        char out[OPT_ENV_VALUE_SIZE];
        EXPECT_EQ(optGetEnvString(o.get(), c.value.c_str(), out, sizeof out), c.rc);
        EXPECT_EQ(out, c.out);
        for (u32 m : {1044u, 1045u, 1046u})
            EXPECT_EQ(printed(m), m == c.msg ? 1 : 0) << m;
    }
    // A smaller output is honoured too.
    char small[8];
    EXPECT_EQ(optGetEnvString(o.get(), "${BVT_T_DIR}", small, sizeof small), OPT_RC_BAD_VALUE);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(optGetEnvString(nullptr, "x", small, sizeof small), RC_INVALID_PARM);

    // Through DOMAIN: a value that would be cut fails the statement and
    // stores nothing, so the reader reports the line.
    EXPECT_EQ(run(o.get(), "DOMAIN abcd${BVT_T_LONG}"), OPT_RC_BAD_VALUE);
    EXPECT_EQ(o->optionsP->domainList, nullptr);
    ::unsetenv("BVT_T_DIR");
    ::unsetenv("BVT_T_EMPTY");
    ::unsetenv("BVT_T_LONG");
}

// ---- DOMAIN ----

TEST_F(CallBacks, DomainStatements)
{
    ::setenv("BVT_T_FS", "/srv", 1);
    ::unsetenv("BVT_T_UNSET");
    struct Step {
        const char* line;
        u32 apply;
        int rc;
        Names list; // the domain list afterwards
        u32 gotAllLocal;
    } steps[] = {
        {"DOMAIN /home, /usr", 1, 0, {"/home", "/usr"}, 0},
        {"DOMAIN /usr", 1, 0, {"/home", "/usr"}, 0}, // never entered twice
        {"DOMAIN /opt", 0, 0, {"/home", "/usr"}, 0}, // a check stores nothing
        {"DOMAIN \"/my fs\" ${BVT_T_FS}", 1, 0, {"/home", "/usr", "/my fs", "/srv"}, 0},
        {"DOMAIN all-lofs /lofs", 1, 0, {"/home", "/usr", "/my fs", "/srv"}, 0},
        {"DOMAIN /data ALL-LOCAL", 1, 0, {"/home", "/usr", "/my fs", "/srv", "/data"}, 1},
        {"DOMAIN ${BVT_T_UNSET} /x", 1, 0, {"/home", "/usr", "/my fs", "/srv", "/data"}, 1}, // 1044, emptied
        {"DOMAIN /x ${BVT_T_FS", 1, 400, {"/home", "/usr", "/my fs", "/srv", "/data"}, 1},
        {"DOMAIN \"/open", 1, 402, {"/home", "/usr", "/my fs", "/srv", "/data"}, 1},
        {"DOMAIN", 1, 109, {"/home", "/usr", "/my fs", "/srv", "/data"}, 1},
    };
    ObjPtr o = makeObj();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        EXPECT_EQ(run(o.get(), s.line, s.apply), s.rc);
        EXPECT_EQ(names(o->optionsP->domainList), s.list);
        EXPECT_EQ(o->privData->gotAllLocal, s.gotAllLocal);
    }
    EXPECT_EQ(printed(1044), 1);

    // ALL-LOCAL first: the names after it in the same statement are not
    // entered, and a check sets gotAllLocal as well.
    ObjPtr p = makeObj();
    EXPECT_EQ(run(p.get(), "DOMAIN ALL-LOCAL /data", 0), RC_OK);
    EXPECT_EQ(p->privData->gotAllLocal, 1u);
    EXPECT_EQ(run(p.get(), "DOMAIN ALL-LOCAL /data"), RC_OK);
    EXPECT_EQ(p->optionsP->domainList, nullptr);
    EXPECT_EQ(run(p.get(), "DOMAIN /" + std::string(768, 'n')), OPT_RC_BAD_VALUE); // 769 characters
    EXPECT_EQ(run(p.get(), "DOMAIN /" + std::string(767, 'n')), RC_OK);

    // Through the option object: the statement's mark is recorded.
    ObjPtr q = makeObj();
    EXPECT_EQ(q->optValidateOptionStr(q.get(), "DOMAIN /a,/b", 1, OPT_SRC_APPL), RC_OK);
    u8 mark = 0;
    ASSERT_EQ(q->optGetSourceEntry(q.get(), OPT_DOMAIN, &mark), 1);
    EXPECT_EQ(mark, OPT_SRC_APPL);
    ::unsetenv("BVT_T_FS");
}

TEST_F(CallBacks, DomainEntriesCallTheYieldHookAtEachStep)
{
    ObjPtr o = makeObj();
    DomainEntry* head = nullptr;
    EXPECT_EQ(optAddDomainEntry(o.get(), "/a", &head), 1);
    EXPECT_EQ(optAddDomainEntry(o.get(), "/b", &head), 1);
    EXPECT_EQ(optAddDomainEntry(o.get(), "/c", &head), 1);
    unsigned long before = testYieldCount();
    EXPECT_EQ(optAddDomainEntry(o.get(), "/c", &head), 1); // found at the third step
    EXPECT_EQ(testYieldCount() - before, 3u);
    before = testYieldCount();
    EXPECT_EQ(optAddDomainEntry(o.get(), "/d", &head), 1); // walks all three, then appends
    EXPECT_EQ(testYieldCount() - before, 3u);
    EXPECT_EQ(names(head), (Names{"/a", "/b", "/c", "/d"}));
    EXPECT_EQ(optAddDomainEntry(o.get(), "/A", &head), 1); // exact comparison
    EXPECT_EQ(names(head).size(), 5u);
    EXPECT_EQ(optAddDomainEntry(o.get(), nullptr, &head), 0);
    optFreeDomainList(head);
}

// ---- ALL-LOCAL expansion ----

// What the system options file reader does at its end when ALL-LOCAL was named.
int expandAtEndOfSystemFile(optionObject* o)
{
    DomainEntry* last = nullptr;
    for (DomainEntry* e = o->optionsP->domainList; e != nullptr; e = e->next)
        last = e;
    o->privData->LastNotAllLocal = last;
    int rc = o->optGetLocalFS(o);
    o->privData->refreshLocal = 1;
    return rc;
}

TEST_F(CallBacks, AllLocalExpansionAndExplicitNames)
{
    mountTable("/dev/vda / ext4 rw 0 0\n"
               "tmpfs /tmp tmpfs rw 0 0\n"
               "/dev/vdb /home ext4 rw 0 0\n"
               "/dev/vdc /vrm ext4 rw 0 0\n"
               "proc /proc proc rw 0 0\n"
               "srv:/x /net nfs rw 0 0\n");
    ObjPtr o = makeObj();
    ASSERT_EQ(run(o.get(), "DOMAIN /data ALL-LOCAL"), RC_OK);
    o->privData->GetAllLocal = 1;
    ASSERT_EQ(expandAtEndOfSystemFile(o.get()), RC_OK);
    EXPECT_EQ(names(o->optionsP->domainList), (Names{"/data", "/", "/home"})); // no /tmp, /vrm, remote, pseudo
    EXPECT_EQ(o->privData->GetAllLocal, 0u);
    EXPECT_EQ(o->optRefreshLocal(o.get()), 1u);
    EXPECT_EQ(o->optFSNotAllLocal(o.get(), "/data"), 1);
    EXPECT_EQ(o->optFSNotAllLocal(o.get(), "/home"), 0);
    EXPECT_EQ(o->optFSNotAllLocal(o.get(), "/nowhere"), 0);

    // A refresh takes back what the last expansion added and reflects the
    // mount table of now.
    mountTable("/dev/vda / ext4 rw 0 0\n/dev/vde /srv xfs rw 0 0\n");
    ASSERT_EQ(o->optGetLocalFS(o.get()), RC_OK);
    EXPECT_EQ(names(o->optionsP->domainList), (Names{"/data", "/", "/srv"}));
    // A refresh when the table lists nothing local keeps the explicit names.
    mountTable("srv:/x /net nfs rw 0 0\n");
    ASSERT_EQ(o->optGetLocalFS(o.get()), RC_OK);
    EXPECT_EQ(names(o->optionsP->domainList), (Names{"/data"}));
    ASSERT_EQ(o->optGetLocalFS(o.get()), RC_OK);
    EXPECT_EQ(names(o->optionsP->domainList), (Names{"/data"}));

    // A re-read starts the domain bookkeeping afresh: nothing the new list
    // holds is taken for an expansion's entry.
    ASSERT_EQ(o->optSetOptionDefaults(o.get(), 0), RC_OK);
    EXPECT_EQ(o->privData->LastNotAllLocal, nullptr);
    EXPECT_EQ(o->optRefreshLocal(o.get()), 0u);
    ASSERT_EQ(run(o.get(), "DOMAIN /only"), RC_OK);
    mountTable("/dev/vda / ext4 rw 0 0\n");
    ASSERT_EQ(o->optGetLocalFS(o.get()), RC_OK);
    EXPECT_EQ(names(o->optionsP->domainList), (Names{"/only", "/"}));
}

TEST_F(CallBacks, AllLocalWithoutExplicitNames)
{
    mountTable("/dev/vda / ext4 rw 0 0\n/dev/vdb /home ext4 rw 0 0\n");
    ObjPtr o = makeObj();
    ASSERT_EQ(run(o.get(), "DOMAIN ALL-LOCAL"), RC_OK);
    ASSERT_EQ(expandAtEndOfSystemFile(o.get()), RC_OK);
    EXPECT_EQ(names(o->optionsP->domainList), (Names{"/", "/home"}));
    for (const char* fs : {"/", "/home", "/data"})
        EXPECT_EQ(o->optFSNotAllLocal(o.get(), fs), 0) << fs;
    // Every entry came from the expansion, so a refresh replaces them all.
    mountTable("/dev/vdc /data ext4 rw 0 0\n");
    ASSERT_EQ(o->optGetLocalFS(o.get()), RC_OK);
    EXPECT_EQ(names(o->optionsP->domainList), (Names{"/data"}));
    EXPECT_EQ(optGetLocalFS(nullptr), RC_INVALID_PARM);
    EXPECT_EQ(optFSNotAllLocal(nullptr, "/"), 0);
}

// ---- Mount points ----

TEST_F(CallBacks, MountPointOptions)
{
    for (const char* d : {"plain", "plain/sub", "remote", "local"})
        ASSERT_EQ(::mkdir(path(d).c_str(), 0755), 0) << d;
    ASSERT_EQ(::symlink(path("plain").c_str(), path("link").c_str()), 0);
    nltest::writeFile(path("file"), "x");
    mountTable("/dev/vda / ext4 rw 0 0\n"
               "srv:/r " + path("remote") + " nfs rw 0 0\n"
               "/dev/vdb " + path("local") + " ext4 rw 0 0\n");
    ::setenv("BVT_T_ROOT", root_.c_str(), 1);

    struct Case {
        std::string line;
        u32 followsym;
        int rc;
        Names fileSpaces;
        Names automounts;
        int refused; // messages 1837
    } cases[] = {
        // FILESPACE and VIRTUALMOUNTPOINT take ordinary directories entered
        // without a symbolic link; mount points pass silently.
        {"FILESPACE " + path("plain") + "," + path("plain"), 2, 0, {path("plain")}, {}, 0},
        {"VIRTUALMOUNTPOINT ${BVT_T_ROOT}/plain/sub", 2, 0, {path("plain/sub")}, {}, 0},
        {"FILESPACE " + path("local") + " " + path("remote"), 2, 0, {}, {}, 0},
        {"FILESPACE " + path("link") + " " + path("link/sub") + " " + path("file") + " " + path("nope"), 2, 0,
         {}, {}, 4},
        {"FILESPACE /proc", 2, 0, {}, {}, 1}, // never touched: access denied
        // With FOLLOWSYMBOLIC the links are taken.
        {"FILESPACE " + path("link") + " " + path("link/sub"), 1, 0, {path("link"), path("link/sub")}, {}, 0},
        // AUTOMOUNT takes the roots of remote file systems only.
        {"AUTOMOUNT " + path("remote") + " " + path("local") + " " + path("plain"), 2, 0, {}, {path("remote")},
         1},
        // Failures of the value itself.
        {"FILESPACE", 2, 109, {}, {}, 0},
        {"FILESPACE \"" + path("plain"), 2, 402, {}, {}, 0},
        {"FILESPACE /" + std::string(768, 'p'), 2, 400, {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        forgetMessages();
        ObjPtr o = makeObj();
        o->optionsP->followsym = (i32)c.followsym;
        EXPECT_EQ(run(o.get(), c.line), c.rc);
        EXPECT_EQ(names(o->optionsP->fileSpaceList), c.fileSpaces);
        EXPECT_EQ(names(o->optionsP->automountList), c.automounts);
        EXPECT_EQ(printed(1837), c.refused);
        // A check looks at the value only.
        ObjPtr p = makeObj();
        forgetMessages();
        EXPECT_EQ(run(p.get(), c.line, 0), c.rc);
        EXPECT_EQ(p->optionsP->fileSpaceList, nullptr);
        EXPECT_EQ(p->optionsP->automountList, nullptr);
        EXPECT_EQ(printed(1837), 0);
    }
    ::unsetenv("BVT_T_ROOT");
}

// ---- FSTYPES, USERS and GROUPS ----

TEST_F(CallBacks, FileSystemTypes)
{
    ObjPtr o = makeObj();
    auto types = [&o]() {
        Names out;
        for (char* t : o->optionsP->FSTypes)
            out.push_back(t ? t : "-");
        return out;
    };
    struct Step {
        std::string line;
        u32 apply;
        int rc;
        Names types;
        u32 filterFS;
    } steps[] = {
        {"FSTYPES nfs,cifs,smb3,xfs", 1, 0, {"NFS", "CIFS", "SMB3"}, 1}, // the fourth is ignored
        {"FSTYPES ext4", 1, 0, {"EXT4", "CIFS", "SMB3"}, 1},             // from the first entry again
        {"FSTYPES * btrfs", 1, 0, {"BTRFS", "CIFS", "SMB3"}, 0},          // "*" takes no entry
        {"FSTYPES a b c " + std::string(31, 'd'), 1, 400, {"A", "B", "C"}, 0},
        {"FSTYPES zfs", 0, 0, {"A", "B", "C"}, 0}, // a check stores nothing
        {"FSTYPES " + std::string(31, 'd'), 0, 400, {"A", "B", "C"}, 0},
        {"FSTYPES " + std::string(30, 'e'), 1, 0, {std::string(30, 'E'), "B", "C"}, 0},
        {"FSTYPES 'nfs", 1, 402, {std::string(30, 'E'), "B", "C"}, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        EXPECT_EQ(run(o.get(), s.line, s.apply), s.rc);
        EXPECT_EQ(types(), s.types);
        EXPECT_EQ(o->optionsP->filterFS, s.filterFS);
    }
}

TEST_F(CallBacks, UsersAndGroupsCollectWholeNames)
{
    ObjPtr o = makeObj();
    EXPECT_EQ(run(o.get(), "USERS   alice  Bob"), RC_OK);
    EXPECT_STREQ(o->optionsP->users, " alice  Bob ");
    EXPECT_EQ(run(o.get(), "USERS \tcarol\tdave"), RC_OK);
    EXPECT_STREQ(o->optionsP->users, " alice  Bob  carol dave ");
    EXPECT_EQ(run(o.get(), "USERS    "), RC_OK); // empty: nothing
    EXPECT_EQ(run(o.get(), "USERS eve", 0), RC_OK); // a check: nothing
    EXPECT_STREQ(o->optionsP->users, " alice  Bob  carol dave ");
    EXPECT_EQ(o->optionsP->groups, nullptr);
    EXPECT_EQ(run(o.get(), "GROUPS staff"), RC_OK);
    EXPECT_STREQ(o->optionsP->groups, " staff ");
}

// Runs fn in a child that has become uid/gid 70000 with supplementary
// groups 70001 to 70020 (no names in the group database, so each is named
// by its number); the child's exit status is fn's result.
int asUserWithManyGroups(int (*fn)())
{
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<gid_t> groups;
        for (gid_t g = 70001; g <= 70020; ++g)
            groups.push_back(g);
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(70000) != 0 || ::setuid(70000) != 0)
            ::_exit(99);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// 0 when every check gives what it should; else the number of the first that did not.
int checkUserCases()
{
    struct Case {
        const char* users;
        const char* groups;
        int rc;
    } cases[] = {
        {nullptr, nullptr, 403},          // no restriction
        {" 70000 ", nullptr, 403},        // the user's own name
        {" 7000 70000x ", nullptr, 404},  // whole names only
        {nullptr, " 70000 ", 403},        // the user's group
        {nullptr, " 70016 ", 403},        // the sixteenth supplementary group
        {nullptr, " staff 70020 ", 403},  // the twentieth: past the first 16
        {nullptr, " 70021 ", 404},
        {" nobody ", " 70099 ", 404},
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        optionObject* o = new_optionObject(ctCLBackup, nullptr);
        if (o == nullptr)
            return 90;
        char kw[OPT_TOKEN_SIZE];
        if (c.users) {
            std::strcpy(kw, "USERS");
            optUserGroupCallBack(o, c.users, kw, 1, optGetRow(o, OPT_USERS), 1, OPT_SRC_FILE);
        }
        if (c.groups) {
            std::strcpy(kw, "GROUPS");
            optUserGroupCallBack(o, c.groups, kw, 1, optGetRow(o, OPT_GROUPS), 1, OPT_SRC_FILE);
        }
        int rc = o->optCheckUser(o);
        delete_optionObject(o);
        if (rc != c.rc)
            return n;
    }
    // A client type USERS and GROUPS do not restrict.
    optionObject* o = new_optionObject(ctCLAPI, nullptr);
    char kw[OPT_TOKEN_SIZE] = "USERS";
    optUserGroupCallBack(o, "nobody", kw, 1, optGetRow(o, OPT_USERS), 1, OPT_SRC_FILE);
    int rc = o->optCheckUser(o);
    delete_optionObject(o);
    return rc == 403 ? 0 : 80;
}

TEST_F(CallBacks, UserCheckLooksAtEveryGroup)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to become a user with many groups";
    EXPECT_EQ(asUserWithManyGroups(checkUserCases), 0);
    // Root may always run the client.
    ObjPtr o = makeObj();
    EXPECT_EQ(run(o.get(), "USERS nobody"), RC_OK);
    EXPECT_EQ(o->optCheckUser(o.get()), OPT_RC_USER_ALLOWED);
    EXPECT_EQ(optCheckUser(nullptr), RC_INVALID_PARM);
}

// ---- Node names ----

TEST_F(CallBacks, NodeNamesBySource)
{
    struct Case {
        std::string line;
        u32 validMode;
        const char* before; // machineName in force
        u32 virtualBefore;
        int rc;
        const char* after;
        u32 virtualAfter;
    } cases[] = {
        {"NODENAME myhost", VALID_COMBINED, "HOST", 0, 0, "MYHOST", 0},
        {"NODENAME " + std::string(64, 'n'), VALID_COMBINED, "HOST", 0, 0, nullptr, 0},
        {"NODENAME " + std::string(65, 'n'), VALID_COMBINED, "HOST", 0, 400, "HOST", 0},
        {"NODENAME", VALID_COMBINED, "HOST", 0, 400, "HOST", 0},
        {"NODENAME my*host", VALID_COMBINED, "HOST", 0, 407, "HOST", 0},
        {"NODENAME my#host", VALID_COMBINED, "HOST", 0, 407, "HOST", 0},
        {"NODENAME my\x01host", VALID_COMBINED, "HOST", 0, 407, "HOST", 0},
        // From the user options file or the command line: a virtual node name.
        {"VIRTUALNODENAME other", VALID_USER, "HOST", 0, 0, "OTHER", 1},
        {"VIRTUALNODENAME host", VALID_USER, "HOST", 0, 408, "HOST", 0}, // refused: nothing changes
        // The system options file does not replace a virtual node name.
        {"MACHINENAME sysname", VALID_SYSTEM, "VIRT", 1, 0, "VIRT", 1},
        {"MACHINENAME sysname", VALID_SYSTEM, "HOST", 0, 0, "SYSNAME", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ObjPtr o = makeObj();
        ASSERT_EQ(o->optSetValidMode(o.get(), c.validMode), RC_OK);
        std::strcpy(o->optionsP->machineName, c.before);
        o->optionsP->virtualMachine = c.virtualBefore;
        EXPECT_EQ(run(o.get(), c.line), c.rc);
        if (c.after != nullptr) {
            EXPECT_STREQ(o->optionsP->machineName, c.after);
        }
        EXPECT_EQ(o->optionsP->virtualMachine, c.virtualAfter);
        EXPECT_EQ(o->privData->nodeNameGiven, c.rc == 0 && std::strcmp(o->optionsP->machineName, c.before) != 0);
    }
    ObjPtr o = makeObj();
    EXPECT_EQ(run(o.get(), "NODENAME other", 0), RC_OK); // a check stores nothing
    EXPECT_EQ(o->privData->nodeNameGiven, 0u);
    EXPECT_EQ(o->optCheckNodeName(o.get(), "A-Z_0.9 x"), 0);
    EXPECT_EQ(o->optCheckNodeName(o.get(), "tab\there"), 1);
    EXPECT_EQ(optCheckNodeName(nullptr, "x"), RC_INVALID_PARM);
}

// ---- Retention and schedule runs ----

TEST_F(CallBacks, RetentionAndRunsFitTheirFields)
{
    struct Case {
        const char* line;
        int rc;
        u16 days;       // errorLogRetDays, schedLogRetDays or scheduledRuns after the line
        u32 disposition; // of the log the line names ('D' for SCHEDRUNS)
    } cases[] = {
        {"ERRORLOGRETENTION 30,S", 0, 30, 'S'},
        {"ERRORLOGRETENTION 30 s", 0, 30, 'S'},
        {"ERRORLOGRETENTION 30,k", 0, 30, 'D'},
        {"ERRORLOGRETENTION N,S", 0, 10000, 'D'}, // never pruned; disposition left
        {"ERRORLOGRETENTION no", 0, 10000, 'D'},
        {"ERRORLOGRETENTION 9999", 0, 9999, 'D'},
        {"ERRORLOGRETENTION 10000", 400, 10000, 'D'},
        {"ERRORLOGRETENTION 65537", 400, 10000, 'D'}, // not 1
        {"ERRORLOGRETENTION 75536", 400, 10000, 'D'}, // not 9,999 below 16 bits
        {"ERRORLOGRETENTION keep", 400, 10000, 'D'},
        {"ERRORLOGRETENTION 3x", 400, 10000, 'D'},
        {"SCHEDLOGRETENTION 7,S", 0, 7, 'S'},
        {"SCHEDLOGRETENTION 65536", 400, 10000, 'D'},
        {"SCHEDRUNS n", 0, 10000, 'D'},
        {"SCHEDRUNS 9999", 0, 9999, 'D'},
        {"SCHEDRUNS 0", 0, 0, 'D'},
        {"SCHEDRUNS 10000", 400, 10000, 'D'},
        {"SCHEDRUNS 65537", 400, 10000, 'D'}, // not 1
        {"SCHEDRUNS -1", 400, 10000, 'D'},
        {"SCHEDRUNS yes", 400, 10000, 'D'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ObjPtr o = makeObj();
        EXPECT_EQ(run(o.get(), c.line), c.rc);
        const optionBlock* b = o->optionsP;
        const std::string line = c.line;
        if (line.rfind("ERRORLOG", 0) == 0) {
            EXPECT_EQ(b->errorLogRetDays, c.days);
            EXPECT_EQ(b->errorLogDisposition, c.disposition);
        } else if (line.rfind("SCHEDLOG", 0) == 0) {
            EXPECT_EQ(b->schedLogRetDays, c.days);
            EXPECT_EQ(b->schedLogDisposition, c.disposition);
        } else {
            EXPECT_EQ(b->scheduledRuns, c.days);
        }
        ObjPtr p = makeObj();
        EXPECT_EQ(run(p.get(), c.line, 0), c.rc); // a check: the same answer, nothing stored
        EXPECT_EQ(p->optionsP->errorLogRetDays, OPT_RETENTION_NEVER);
        EXPECT_EQ(p->optionsP->scheduledRuns, OPT_RETENTION_NEVER);
    }
}

// ---- Trace and test flags ----

TEST_F(CallBacks, TraceAndTestFlags)
{
    ASSERT_EQ(new_TraceObject(), 0);
    ObjPtr o = makeObj();
    EXPECT_EQ(run(o.get(), "TRACEFLAGS config,txn"), RC_OK);
    EXPECT_EQ(Trace[TR_CONFIG], 1);
    EXPECT_EQ(Trace[TR_TXN], 1);
    EXPECT_EQ(run(o.get(), "TRACEFLAGS -txn"), RC_OK);
    EXPECT_EQ(Trace[TR_TXN], 0);
    EXPECT_EQ(run(o.get(), "TRACEFLAGS nosuchclass"), OPT_RC_BAD_VALUE);
    EXPECT_EQ(run(o.get(), "TRACEFLAGS txn", 0), RC_OK); // a check does nothing
    EXPECT_EQ(Trace[TR_TXN], 0);
    EXPECT_EQ(run(o.get(), "TESTFLAGS nodata,bumpdays:3"), RC_OK);
    EXPECT_EQ(trTestVec[TST_NODATA].on, 1);
    EXPECT_EQ(trTestVec[TST_BUMPDAYS].value, 3u);
    EXPECT_EQ(run(o.get(), "TESTFLAGS nosuchflag"), OPT_RC_BAD_VALUE);

    // TRACEFILE opens the trace on the value, unless the command line named one.
    const std::string traceFile = path("trace.out");
    std::strcpy(o->optionsP->traceFileName, "cmdline.trc");
    EXPECT_EQ(run(o.get(), "TRACEFILE " + traceFile), RC_OK);
    EXPECT_FALSE(nltest::exists(traceFile));
    o->optionsP->traceFileName[0] = '\0';
    EXPECT_EQ(run(o.get(), "TRACEFILE " + traceFile), RC_OK);
    EXPECT_TRUE(nltest::exists(traceFile));
    EXPECT_EQ(run(o.get(), "TRACEFILE " + std::string(800, 't')), OPT_RC_BAD_VALUE);
    trClose();
    trReset();
    std::memset(trTestVec, 0, sizeof trTestVec);
    delete_TraceObject();
}

// ---- Other platforms and the language table ----

TEST_F(CallBacks, OtherPlatformValues)
{
    struct Case {
        const char* line;
        int rc;
        u32 lanVault;
        u16 remoteAccess;
    } cases[] = {
        {"HVZLANVAULTACPSUPPORT none", 0, 0, 0xFFFF},
        {"HVZLANVAULTACPSUPPORT lanvault_local", 0, 1, 0xFFFF},
        {"HVZLANVAULTACPSUPPORT All_Local", 0, 2, 0xFFFF},
        {"HVZLANVAULTACPSUPPORT ALL", 0, 3, 0xFFFF},
        {"HVZLANVAULTACPSUPPORT", 400, 0, 0xFFFF},
        {"HVZLANVAULTACPSUPPORT some", 400, 0, 0xFFFF},
        {"REVOKEREMOTEACCESS access", 0, 0, 0xFFFE},
        {"REVOKEREMOTEACCESS none", 0, 0, 0xFFFF},
        {"REVOKEREMOTEACCESS owner", 400, 0, 0xFFFF},
        {"REVOKEREMOTEACCESS", 400, 0, 0xFFFF},
        {"REVOKEREMOTEACCESS 'access", 402, 0, 0xFFFF},
        {"LANGUAGE klingon", 0, 0, 0xFFFF}, // the locale decides: accepted, nothing stored
        {"NWUSER srv:user", 0, 0, 0xFFFF},
        {"MATCHALLCHAR %", 0, 0, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ObjPtr o = makeObj();
        const optionBlock before = *o->optionsP;
        EXPECT_EQ(run(o.get(), c.line), c.rc);
        EXPECT_EQ(o->optionsP->lanVaultAcpSupport, c.lanVault);
        EXPECT_EQ(o->optionsP->remoteAccessClasses, c.remoteAccess);
        EXPECT_EQ(o->optionsP->MatchAllChar, before.MatchAllChar);
        EXPECT_STREQ(o->optionsP->language, before.language);
    }
    ObjPtr o = makeObj();
    EXPECT_EQ(run(o.get(), "REVOKEREMOTEACCESS access", 0), RC_OK);
    EXPECT_EQ(o->optionsP->remoteAccessClasses, 0xFFFF);
}

TEST(LanguageTable, NamesAndAbbreviations)
{
    struct Case {
        const char* name;
        u32 mode;
        int rc;
        const char* abbrev;
    } cases[] = {
        {"German", 0, 0, "deu"},     {"bportuguese", 0, 0, "ptb"}, {"AMENG", 0, 0, "ameng"},
        {"klingon", 1, 0, "ameng"},  {"klingon", 0, 400, ""},      {"deu", 0, 400, ""}, // a name, not an abbreviation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        char out[OPT_LANG_ABBREV_SIZE];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(optLangToken2Abbrev(name.data(), out, c.mode), c.rc);
        EXPECT_STREQ(out, c.abbrev);
    }
    u32 id = 99;
    EXPECT_EQ(optLangAbbrev2Radio("PTB", &id, 0), RC_OK);
    EXPECT_EQ(id, 10u);
    EXPECT_EQ(optLangAbbrev2Radio("japan", &id, 0), RC_OK);
    EXPECT_EQ(id, 6u);
    EXPECT_EQ(optLangAbbrev2Radio("xx", &id, 0), OPT_RC_BAD_VALUE);
    EXPECT_EQ(id, 0u);
    id = 99;
    EXPECT_EQ(optLangAbbrev2Radio("xx", &id, 1), RC_OK);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(optLangToken2Abbrev(nullptr, nullptr, 1), RC_INVALID_PARM);
    EXPECT_EQ(optLangTable[OPT_LANG_COUNT].id, OPT_LANG_COUNT);
    EXPECT_STREQ(optLangTable[OPT_LANG_COUNT].abbrev, "ameng");
}

TEST(CallBackArguments, MissingPiecesGive109)
{
    ObjPtr o = makeObj();
    char kw[OPT_TOKEN_SIZE] = "X";
    const OptionTableEntry* row = optGetRow(o.get(), OPT_DOMAIN);
    for (u32 id = optcbDomain; id < optCallBackCount; ++id) {
        SCOPED_TRACE(optCallBackName(id));
        optCallBackFn fn = optCallBackFor(id);
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(fn(nullptr, "x", kw, 0, row, 1, 1), RC_INVALID_PARM);
        EXPECT_EQ(fn(o.get(), "x", kw, 0, nullptr, 1, 1), RC_INVALID_PARM);
    }
    EXPECT_EQ(optCallBackFor(optCallBackCount), nullptr);
}

} // namespace
