// The access-control-list mechanism of the object data stream: one block on
// the read side, the list set on restore (descriptor or name, never through
// a link), the accepted failures that leave owner and mode to the close, and
// the special-file mechanism with the creation of pipes and devices.
#include "filesys/fioacl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filesys/fioattr.h"
#include "runtime/bvtmem.h"
#include "runtime/trace.h"
#include "unixware/psacl.h"
#include "tests/support/testacl.h"

namespace {

// The test's handle-level open: just the view the mechanism asks for.
struct TestHl {
    // The fields are what a test varies: fd -1 stands for no open file, withAttr false makes the
    // view carry no attributes, and flags is where the mechanism reports back.
    std::string name;
    u16 mode = 0;
    int fd = -1;
    bool withAttr = true;
    attrib attr{};
    u32 flags = 0;
};

// Turns the opaque handle back into the TestHl that asHl disguised. Name, attributes and flags are
// handed out as pointers into it, so it must outlive the mechanism's handle, whereas the mode is
// copied at each call.
int testView(HlHandle* hl, fioHlView* out)
{
    TestHl* t = reinterpret_cast<TestHl*>(hl);
    out->name = t->name.c_str();
    out->openMode = t->mode;
    out->attr = t->withAttr ? &t->attr : nullptr;
    out->fd = t->fd;
    out->flags = &t->flags;
    return 0;
}

HlHandle* asHl(TestHl* t) { return reinterpret_cast<HlHandle*>(t); }

// Five entries of 12 bytes, 60 in all, which is the size the tests expect. As permission bits they
// give 0640: 6 for the owner, 4 from the class entry for the group and 0 for others.
const std::vector<psAclEntry> kList = {{PS_ACL_USER_OBJ, PS_ACL_NO_ID, 6, 0},
                                       {PS_ACL_USER, 2468, 4, 0},
                                       {PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 4, 0},
                                       {PS_ACL_CLASS_OBJ, PS_ACL_NO_ID, 4, 0},
                                       {PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 0, 0}};

// A global, because the replacement below is a plain function pointer and cannot carry a value of
// its own.
int errnoToFail = 0;
int failingSet(const char*, int, int, const char*, const void*, size_t)
{
    errno = errnoToFail;
    return -1;
}

// Runs fn in a child process that has given up its rights, so the test process keeps its own. The
// result travels as the exit status, which holds only values from 0 to 255; 99 means the rights
// could not be dropped and 100 that the child did not exit normally.
int asOrdinaryUser(int (*fn)(const std::string&), const std::string& arg)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the user id is no longer root's, the process may not change
        // its group ids any more.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(99);
        // _exit ends the child without running the exit handlers and buffered output it inherited
        // from the test program.
        _exit(fn(arg));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

class FioAclTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fioSetHlViewProvider(testView);
        std::string tmpl = (std::filesystem::temp_directory_path() / "fioacl_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // mkdtemp creates the directory with mode 0700; the child that runs as an ordinary user
        // has to pass through it.
        chmod(dir.c_str(), 0755);
        source = dir + "/source";
        target = dir + "/target";
        touch(source, 0640);
        touch(target, 0600);
        std::vector<psAclEntry> list = kList;
        // Serves two ends: it finds out whether this file system keeps lists, and it gives source
        // the list that the read test expects.
        aclSupported = psAcl(source.c_str(), PS_ACL_SET, 5, list.data(), PS_ACL_NOFOLLOW) == 0;
    }
    // The replaced system calls and the view provider outlast a single test, so both are taken
    // back here, also when a test stopped early at an ASSERT.
    void TearDown() override
    {
        psAclSetSysOps(nullptr);
        fioSetHlViewProvider(nullptr);
        // Set as the last step of startTrace, so the trace is closed here only if it was fully
        // started.
        if (traceOn) {
            trClose();
            delete_TraceObject();
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static void touch(const std::string& p, mode_t mode)
    {
        int fd = open(p.c_str(), O_CREAT | O_WRONLY, mode);
        ASSERT_GE(fd, 0);
        close(fd);
        // The mode given to open is narrowed by the umask, so it is set again to get exactly the
        // bits asked for.
        chmod(p.c_str(), mode);
    }
    // A handle-level open of name in mode, with a block of the given list size.
    static TestHl hlFor(const std::string& name, u16 mode, u32 aclSize, int fd = -1)
    {
        TestHl t;
        t.name = name;
        t.mode = mode;
        t.fd = fd;
        // The read side announces this as the length of its block; write-side tests pass 0.
        t.attr.aclSize = aclSize;
        t.attr.type = 1 | 8 | 0x240;
        // The caller's own ids by default, so that setting the owner also succeeds without root.
        t.attr.uid = geteuid();
        t.attr.gid = getegid();
        return t;
    }
    // Opens, writes the bytes and closes a write-side mechanism.
    static int writeList(TestHl& t, const std::vector<psAclEntry>& list, u32* taken, u32 length = 0)
    {
        // Gives back the result of the write; open and close are checked here and have to succeed
        // even when the write is refused. A length of 0 means the whole list, and another value
        // sends a cut block.
        void* h = nullptr;
        EXPECT_EQ(ACLOpen(nullptr, &t.attr, t.mode, nullptr, &h, asHl(&t)), 0);
        EXPECT_NE(h, nullptr);
        if (length == 0)
            length = (u32)(list.size() * sizeof(psAclEntry));
        int rc = ACLWrite(h, reinterpret_cast<const u8*>(list.data()), length, taken);
        EXPECT_EQ(ACLClose(h), 0);
        return rc;
    }
    void startTrace()
    {
        traceFile = dir + "/trace.out";
        // A trace object may already exist, so it is dropped and the test starts with a fresh one.
        delete_TraceObject();
        ASSERT_EQ(new_TraceObject(), 0);
        ASSERT_EQ(trBegin(traceFile.c_str()), 0);
        ASSERT_EQ(trEnable("ERROR"), 0);
        traceOn = true;
    }
    // Closes the trace first so that everything written is in the file. Tracing is off afterwards,
    // and a test that goes on must call trBegin and trEnable again.
    std::string traceText()
    {
        trClose();
        std::ifstream in(traceFile);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir, source, target, traceFile;
    bool aclSupported = false;
    bool traceOn = false;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test body itself.
#define SKIP_WITHOUT_ACLS()                                                                                       \
    if (!aclSupported)                                                                                            \
    GTEST_SKIP() << "the temporary directory's file system keeps no ACLs"

TEST_F(FioAclTest, ReadSideMakesOneBlock)
{
    SKIP_WITHOUT_ACLS();
    TestHl hl = hlFor(source, FIO_MODE_READ, 60);
    u64 length = 0;
    void* h = nullptr;
    ASSERT_EQ(ACLOpen(nullptr, &hl.attr, FIO_MODE_READ, &length, &h, asHl(&hl)), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(length, 60u);
    std::vector<u8> buffer(FIO_ACL_BLOCK_MAX);
    u32 got = 0;
    ASSERT_EQ(ACLRead(h, buffer.data(), (u32)buffer.size(), &got), 0);
    ASSERT_EQ(got, 60u);
    EXPECT_EQ(std::memcmp(buffer.data(), kList.data(), 60), 0);
    ASSERT_EQ(ACLRead(h, buffer.data(), (u32)buffer.size(), &got), 0);
    EXPECT_EQ(got, 0u); // the whole list came in the first read
    EXPECT_EQ(ACLClose(h), 0);

    // The descriptor of the open file is used when there is one.
    int fd = open(source.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The name does not exist, so a read that succeeds can only have gone through the descriptor.
    TestHl byFd = hlFor(dir + "/no-such-name", FIO_MODE_READ_LOCKED, 60, fd);
    ASSERT_EQ(ACLOpen(nullptr, nullptr, FIO_MODE_READ_LOCKED, &length, &h, asHl(&byFd)), 0);
    ASSERT_EQ(ACLRead(h, buffer.data(), (u32)buffer.size(), &got), 0);
    EXPECT_EQ(got, 60u);
    EXPECT_EQ(ACLClose(h), 0);
    close(fd);

    // A buffer too small for the list: the translated error of the read.
    ASSERT_EQ(ACLOpen(nullptr, nullptr, FIO_MODE_READ, &length, &h, asHl(&hl)), 0);
    // 24 bytes hold two of the five entries. The list is not delivered in part: the read fails and
    // reports 0 bytes.
    EXPECT_NE(ACLRead(h, buffer.data(), 24, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ACLClose(h), 0);
}

TEST_F(FioAclTest, HandlesAndModes)
{
    // No list: no handle, and the row has nothing to deliver.
    TestHl none = hlFor(target, FIO_MODE_READ, 0);
    u64 length = 99;
    // Handle and length start with values that are plainly wrong, so the null and the 0 below show
    // that the open sets both when there is no list.
    void* h = reinterpret_cast<void*>(1);
    EXPECT_EQ(ACLOpen(nullptr, nullptr, FIO_MODE_READ, &length, &h, asHl(&none)), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(length, 0u);
    // A view without attributes is treated like a list size of 0, not as an error.
    none.withAttr = false;
    EXPECT_EQ(ACLOpen(nullptr, nullptr, FIO_MODE_READ_MFS, &length, &h, asHl(&none)), 0);
    EXPECT_EQ(h, nullptr);

    // A handle used against its open mode.
    TestHl writer = hlFor(target, FIO_MODE_REPLACE, 0);
    ASSERT_EQ(ACLOpen(nullptr, nullptr, FIO_MODE_REPLACE, nullptr, &h, asHl(&writer)), 0);
    u8 buffer[64];
    u32 n = 7;
    EXPECT_EQ(ACLRead(h, buffer, sizeof buffer, &n), RC_ACCESS_DENIED);
    EXPECT_EQ(n, 0u);
    // The mode changes after the open and the write is still refused. Since the view only holds a
    // copy of the mode, the mechanism must ask for the view again on each transfer.
    writer.mode = FIO_MODE_READ;
    EXPECT_EQ(ACLWrite(h, buffer, 12, &n), RC_ACCESS_DENIED);
    EXPECT_EQ(ACLClose(h), 0);

    // Bad handles.
    ACLHandle fake{};
    EXPECT_EQ(ACLRead(&fake, buffer, sizeof buffer, &n), RC_BAD_HANDLE);
    EXPECT_EQ(ACLWrite(&fake, buffer, 12, &n), RC_BAD_HANDLE);
    EXPECT_EQ(ACLClose(&fake), RC_BAD_HANDLE);
    EXPECT_EQ(ACLClose(nullptr), RC_BAD_HANDLE);

    // Without a provider of the handle-level view nothing can be done.
    fioSetHlViewProvider(nullptr);
    EXPECT_EQ(ACLOpen(nullptr, nullptr, FIO_MODE_REPLACE, nullptr, &h, asHl(&writer)), RC_INVALID_PARM);
    // The variable still held the closed handle from above; the failed open clears it, so nobody
    // can use it by mistake.
    EXPECT_EQ(h, nullptr);
}

TEST_F(FioAclTest, RestoreSetsListOwnerFirst)
{
    SKIP_WITHOUT_ACLS();
    // Onto an open file, as the stream's write side has it.
    int fd = open(target.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    TestHl hl = hlFor(target, FIO_MODE_CREATE, 0, fd);
    // Only root may give a file to someone else. Otherwise the ids stay the caller's own, and the
    // owner checks below hold without a change.
    if (geteuid() == 0) {
        hl.attr.uid = 4321;
        hl.attr.gid = 8765;
    }
    u32 taken = 0;
    EXPECT_EQ(writeList(hl, kList, &taken), 0);
    close(fd);
    EXPECT_EQ(taken, 60u);
    // The flag travels back through the view's pointer and tells the close that owner and mode are
    // already done.
    EXPECT_NE(hl.flags & HL_FLAG_ACL_WRITTEN, 0u);
    EXPECT_TRUE(sameBytes(listOf(target), kList));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, hl.attr.uid);
    EXPECT_EQ(st.st_gid, hl.attr.gid);
    // The file was created with 0600. The list alone turns it into 0640, with the group digit
    // coming from the class entry.
    EXPECT_EQ(st.st_mode & 0777, 0640u); // the list carries the permission bits

    // A directory with a default list, by name.
    std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::vector<psAclEntry> dirList = {{PS_ACL_USER_OBJ, PS_ACL_NO_ID, 7, 0},
                                       {PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 5, 0},
                                       {PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 1, 0},
                                       {PS_ACL_DEFAULT | PS_ACL_USER_OBJ, PS_ACL_NO_ID, 7, 0},
                                       {PS_ACL_DEFAULT | PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 5, 0},
                                       {PS_ACL_DEFAULT | PS_ACL_USER, 1357, 7, 0},
                                       {PS_ACL_DEFAULT | PS_ACL_CLASS_OBJ, PS_ACL_NO_ID, 7, 0},
                                       {PS_ACL_DEFAULT | PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 0, 0}};
    TestHl dhl = hlFor(sub, FIO_MODE_REPLACE, 0);
    // Replaces the 1 that hlFor sets for a file; the other bits stay the same.
    dhl.attr.type = 2 | 8 | 0x240;
    EXPECT_EQ(writeList(dhl, dirList, &taken), 0);
    // Eight entries of 12 bytes, 96 in all; access and default entries travel together in one
    // block.
    EXPECT_EQ(taken, dirList.size() * 12);
    std::vector<psAclEntry> back = listOf(sub);
    ASSERT_EQ(back.size(), dirList.size());
    // The list was sent with the default group entry at index 4 and the user 1357 at 5; it comes
    // back with the two exchanged.
    EXPECT_EQ(back[5].a_type, PS_ACL_DEFAULT | PS_ACL_GROUP_OBJ); // the kernel's order
    EXPECT_EQ(back[4].a_id, 1357u);
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    // The three access entries 7, 5 and 1 replace the 0700 from mkdir. The default entries apply
    // to files created inside later and leave these bits alone.
    EXPECT_EQ(st.st_mode & 0777, 0751u);
}

TEST_F(FioAclTest, PlantedLinkGetsNoList)
{
    SKIP_WITHOUT_ACLS();
    std::string link = dir + "/restored";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    struct stat before;
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    // No descriptor is passed, so the mechanism has to work by name and meets the link.
    TestHl hl = hlFor(link, FIO_MODE_REPLACE, 0);
    if (geteuid() == 0) {
        hl.attr.uid = 4321;
        hl.attr.gid = 8765;
    }
    u32 taken = 0;
    // The link is not an error for the stream: all 60 bytes count as taken, so the restore goes
    // on, and the clear flag is the sign that no list was set.
    EXPECT_EQ(writeList(hl, kList, &taken), 0);
    EXPECT_EQ(taken, 60u);
    EXPECT_EQ(hl.flags & HL_FLAG_ACL_WRITTEN, 0u); // owner and mode are left to the close
    EXPECT_TRUE(listOf(target).empty());
    struct stat after;
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(FioAclTest, AcceptedAndRefusedLists)
{
    // Needed for the logged column, since the error lines are looked for in the trace file.
    startTrace();
    struct Case {
        const char* what;
        int err;       // injected below the list call; 0: the real call
        int rc;
        bool logged;   // an unexpected-error line in the error log
    } cases[] = {
        {"file system without lists", EOPNOTSUPP, 0, false},
        {"no list call", ENOSYS, 0, false},
        {"list refused as invalid", EINVAL, 0, true},
        {"permission", EPERM, RC_ACCESS_DENIED, false},
        {"disk full", ENOSPC, 111, false},
    };
    for (const Case& c : cases) {
        errnoToFail = c.err;
        // A copy of the real calls with just the setting one replaced, so everything else still
        // works on the actual file.
        psAclSysOps ops = *psAclDefaultSysOps();
        ops.setxattr = failingSet;
        psAclSetSysOps(&ops);
        TestHl hl = hlFor(target, FIO_MODE_REPLACE, 0);
        u32 taken = 99;
        EXPECT_EQ(writeList(hl, kList, &taken), c.rc) << c.what;
        // An accepted failure consumes the whole block, while a refused one reports 0 bytes; the
        // preset 99 shows that the count is written both times.
        EXPECT_EQ(taken, c.rc == 0 ? 60u : 0u) << c.what;
        EXPECT_EQ(hl.flags & HL_FLAG_ACL_WRITTEN, 0u) << c.what;
        std::string text = traceText();
        EXPECT_EQ(text.find("Unexpected error") != std::string::npos, c.logged) << c.what << "\n" << text;
        // traceText closed the trace, so it is opened again for the next case. Cutting the file to
        // nothing afterwards keeps one case's error line from being found in the next.
        ASSERT_EQ(trBegin(traceFile.c_str()), 0);
        ASSERT_EQ(trEnable("ERROR"), 0);
        std::filesystem::resize_file(traceFile, 0);
    }
    psAclSetSysOps(nullptr);

    // A recall takes the bytes and sets nothing.
    TestHl recall = hlFor(target, FIO_MODE_WRITE_MFS, 0);
    u32 taken = 0;
    EXPECT_EQ(writeList(recall, kList, &taken), 0);
    EXPECT_EQ(taken, 60u);
    EXPECT_EQ(recall.flags, 0u);
    EXPECT_TRUE(listOf(target).empty());

    // A block that is not whole entries is refused.
    TestHl ragged = hlFor(target, FIO_MODE_REPLACE, 0);
    // 59 bytes are four whole entries, 48 bytes, and 11 bytes of a fifth. Nothing is taken, not
    // even the whole ones.
    EXPECT_EQ(writeList(ragged, kList, &taken, 59), RC_BAD_STREAM);
    EXPECT_EQ(taken, 0u);
}

// Builds its own attributes because asOrdinaryUser passes nothing but a name; the return code
// becomes the child's exit status.
int mkfifoAsUser(const std::string& name)
{
    attrib a{};
    a.mode = S_IFIFO | 0600;
    return psMakeSpecialFile(name.c_str(), &a);
}

int mknodAsUser(const std::string& name)
{
    attrib a{};
    a.mode = S_IFCHR | 0600;
    // Major 1 and minor 3 are the null device on Linux, a harmless one to create.
    a.major = 1;
    a.minor = 3;
    return psMakeSpecialFile(name.c_str(), &a);
}

TEST_F(FioAclTest, SpecialFiles)
{
    attrib fifo{};
    fifo.mode = S_IFIFO | 0640;
    std::string p = dir + "/pipe";
    EXPECT_EQ(psMakeSpecialFile(p.c_str(), &fifo), 0);
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(psMakeSpecialFile(p.c_str(), &fifo), RC_ALREADY_EXISTS);

    // A link at the name is never followed: nothing appears at its target.
    std::string link = dir + "/link", away = dir + "/away";
    // The link points to a name that does not exist, so a creation that followed it would succeed
    // and leave a pipe at away.
    ASSERT_EQ(symlink(away.c_str(), link.c_str()), 0);
    EXPECT_EQ(psMakeSpecialFile(link.c_str(), &fifo), RC_ALREADY_EXISTS);
    EXPECT_NE(lstat(away.c_str(), &st), 0);

    attrib dev{};
    dev.mode = S_IFCHR | 0600;
    dev.major = 1;
    dev.minor = 3;
    std::string d = dir + "/null";
    // Making a device needs root, and so does switching to another user, so both parts are left
    // out otherwise.
    if (geteuid() == 0) {
        EXPECT_EQ(psMakeSpecialFile(d.c_str(), &dev), 0);
        ASSERT_EQ(lstat(d.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(major(st.st_rdev), 1u);
        EXPECT_EQ(minor(st.st_rdev), 3u);
        // An ordinary user may make pipes but not devices.
        std::string open = dir + "/open";
        ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
        // mkdir's mode is subject to the umask; without this the ordinary user might not be able
        // to write here, and the refusal below would prove nothing about devices.
        ASSERT_EQ(chmod(open.c_str(), 0777), 0);
        EXPECT_EQ(asOrdinaryUser(mknodAsUser, open + "/dev"), RC_ACCESS_DENIED);
        EXPECT_EQ(asOrdinaryUser(mkfifoAsUser, open + "/fifo"), 0);
        ASSERT_EQ(lstat((open + "/fifo").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        // The owner confirms that the child really ran as the other user when it made the pipe.
        EXPECT_EQ(st.st_uid, 65534u);
    }
    attrib sock{};
    sock.mode = S_IFSOCK | 0600;
    // A socket gets a code of its own, unlike a regular file, which counts as a wrong parameter
    // because it is no special file at all.
    EXPECT_EQ(psMakeSpecialFile((dir + "/sock").c_str(), &sock), FIO_RC_SOCKET_FILE);
    attrib file{};
    file.mode = S_IFREG | 0600;
    EXPECT_EQ(psMakeSpecialFile((dir + "/file").c_str(), &file), RC_INVALID_PARM);

    // The dummy mechanism transfers nothing and reports everything.
    void* h = psSpecialOpen();
    ASSERT_NE(h, nullptr);
    u8 buffer[16];
    u32 n = 0;
    EXPECT_EQ(psSpecialWrite(h, buffer, 16, &n), 0);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(psSpecialRead(h, buffer, 5, &n), 0);
    EXPECT_EQ(n, 5u);
    // Takes the address of the handle so that it can set the caller's variable to null.
    psSpecialClose(&h);
    EXPECT_EQ(h, nullptr);
    int flag = 7;
    // The preset 7 shows that the flag is written, and a null name is accepted in this mode.
    EXPECT_EQ(psIsSpecialFile(nullptr, FIO_MODE_READ, &flag), 0);
    EXPECT_EQ(flag, 0);
}
} // namespace
