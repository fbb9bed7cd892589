// File attributes: the attribute read of every kind of object (mount points
// by the mount-entry chain), sizes in full and the sparse flag, the
// incremental comparison, putting owner, mode and times back (never through
// a planted link), the access checks, deleting and creating paths.
#include "filesys/fioattr.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filesys/fmfspec.h"
#include "filesys/fsinfo.h"
#include "runtime/mempool.h"
#include "runtime/util.h"
#include "unixware/psacl.h"
#include "tests/support/testspec.h"

namespace {

// A spec whose full name is path: file space "/", the directory and the name.
Spec specFor(const std::string& path)
{
    // The split is at the last slash, and the slash stays with the name: "/tmp/x/file" gives
    // "/tmp/x" and "/file", while "/proc" gives an empty directory part and "/proc". The path must
    // contain a slash, because substr throws when rfind finds none.
    size_t slash = path.rfind('/');
    std::string hl = path.substr(0, slash), ll = path.substr(slash);
    return Spec(fmNewFileSpec("/", hl.c_str(), ll.c_str()));
}

// Runs fn in a child process under an ordinary user id; its exit status.
int asOrdinaryUser(const std::function<int()>& fn)
{
    // A child is used because dropping root in the test process itself could not be undone. The
    // child works on a copy of the caller's memory, so only its exit status comes back: fn's
    // result must fit in 0 to 255. Here 99 means the ids could not be changed and 100 that the
    // child did not exit normally.
    pid_t pid = fork();
    if (pid == 0) {
        // The group ids go first: once the user id is no longer root, the process has lost the
        // right to change its groups.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(99);
        // _exit rather than exit or return, so that the child neither runs the test framework's
        // remaining code nor flushes output buffers it inherited from the parent.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Gives each test a fresh memory pool and an empty scratch directory. Specs held in a test body
// are released before TearDown destroys the pools, an order to keep when a spec is moved into the
// fixture.
class FioAttrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mpPoolInit();
        // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer, and
        // tmpl holds the real name afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "fioattr_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // mkdtemp creates the directory with mode 0700. The tests that switch to an ordinary user
        // must be able to pass through it, or they would be refused here instead of at the object
        // under test.
        chmod(dir.c_str(), 0755);
    }
    void TearDown() override
    {
        // With an error code remove_all reports failure without throwing, so the pools are
        // destroyed even when some of the tree cannot be removed.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        mpDestroyAll();
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void writeFile(const std::string& name, const std::string& data, mode_t mode = 0644)
    {
        // The stream is a temporary that closes at the end of this statement, so the data is
        // written out before the mode changes. The separate chmod gives the exact mode, whatever
        // the umask took away at creation.
        std::ofstream(path(name), std::ios::binary) << data;
        chmod(path(name).c_str(), mode);
    }
    // Reads through a spec that lives just for this call. Inside the fixture the name hides the
    // system call read.
    int read(const std::string& p, attrib* a, int follow)
    {
        Spec s = specFor(p);
        return fioGetAttrib(s.get(), a, follow);
    }
    std::string dir;
};

TEST_F(FioAttrTest, KindsOfObjects)
{
    writeFile("file", "hello");
    ASSERT_EQ(mkdir(path("dir").c_str(), 0750), 0);
    ASSERT_EQ(symlink("file", path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // The second name raises the link count of "file" to two. That is why the rows that reach this
    // file, directly or through the followed link, expect 0x100 in the type word.
    ASSERT_EQ(link(path("file").c_str(), path("hard").c_str()), 0);
    // Creating a device node needs root, so the "tty" row and the device number check below are
    // left out for other users.
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(mknod(path("tty").c_str(), S_IFCHR | 0600, makedev(5, 0)), 0);
    }

    // With follow 0 the row describes the object itself, with 1 what it leads to. "link" therefore
    // appears twice: its own size is 4, the length of the text "file", and its target's is 5, the
    // length of "hello".
    struct Case {
        const char* name;
        int follow;
        u16 type;
        u64 size;
    } cases[] = {
        {"file", 1, 1 | 8 | 0x240 | 0x100, 5}, // two links
        {"dir", 1, 2 | 8 | 0x240, 0},
        {"link", 0, 17 | 0x240, 4},            // the link itself: never hard-linked
        {"link", 1, 1 | 8 | 0x240 | 0x100, 5}, // its target
        {"fifo", 1, 4 | 8 | 0x240, 0},
        {"tty", 1, 4 | 8 | 0x240, 0},
    };
    for (const Case& c : cases) {
        if (std::strcmp(c.name, "tty") == 0 && !root)
            continue;
        attrib a;
        ASSERT_EQ(read(path(c.name), &a, c.follow), 0) << c.name;
        EXPECT_EQ(a.type, c.type) << c.name << " follow " << c.follow;
        // A directory's size depends on the file system, so the 0 in its row is not compared.
        if (c.type != (2 | 8 | 0x240)) {
            EXPECT_EQ(a.size, c.size) << c.name;
        }
        EXPECT_EQ(a.format, ATTRIB_FORMAT_THIS_PLATFORM);
        EXPECT_EQ(a.source, ATTRIB_SOURCE_LOCAL);
        EXPECT_EQ(a.version, ATTRIB_PLATFORM_VERSION);
        struct stat st;
        // The expected values come from the matching system call: stat when the row follows links,
        // lstat when it does not. They are cut to 32 bits because the block holds these fields in
        // that width.
        ASSERT_EQ((c.follow ? stat : lstat)(path(c.name).c_str(), &st), 0);
        EXPECT_EQ(a.mode, (u32)st.st_mode);
        EXPECT_EQ(a.inode, (u32)st.st_ino);
        EXPECT_EQ(a.mtime, (u32)st.st_mtime);
        EXPECT_EQ(a.uid, (u32)st.st_uid);
    }
    if (root) {
        attrib a;
        ASSERT_EQ(read(path("tty"), &a, 1), 0);
        EXPECT_EQ(a.major, 5u);
        EXPECT_EQ(a.minor, 0u);
    }
    // A socket is of no kind the engines process.
    attrib a;
    std::string sock = path("sock");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a short fixed array. A long temporary directory would not fit with its
    // terminating null, and the socket part is then passed over.
    if (sock.size() < sizeof addr.sun_path) {
        std::strcpy(addr.sun_path, sock.c_str());
        ASSERT_EQ(bind(fd, (struct sockaddr*)&addr, sizeof addr), 0);
        ASSERT_EQ(read(sock, &a, 1), 0);
        EXPECT_EQ(a.type, 6 | 8 | 0x80);
    }
    close(fd);
}

TEST_F(FioAttrTest, UnreadableAndRefusedObjects)
{
    attrib a;
    // The block starts out filled with a pattern, so the zero size and mode below prove that a
    // failed read clears the block and does not leave the caller's old bytes in it.
    std::memset(&a, 0x5A, sizeof a);
    EXPECT_EQ(read(path("missing"), &a, 1), RC_NOT_FOUND);
    EXPECT_EQ(a.type, ATTRIB_TYPE_UNREADABLE);
    EXPECT_EQ(a.source, 1);
    EXPECT_EQ(a.size, 0u);
    EXPECT_EQ(a.mode, 0u);

    // These names are refused for what they are, not for their permissions: the attribute read
    // returns the same code as the name check, and it does so even for root.
    for (const char* name : {"/proc", "/proc/1/status", "/system/processor/0"}) {
        EXPECT_EQ(psGetFileAccess(name), RC_ACCESS_DENIED) << name;
        EXPECT_EQ(read(name, &a, 1), RC_ACCESS_DENIED) << name;
        EXPECT_EQ(a.type, ATTRIB_TYPE_UNREADABLE);
    }
    // The refused prefixes match whole path components: "/procx" and "/procfs/a" begin with the
    // letters of "/proc" but are not below it.
    for (const char* name : {"/procx", "/procfs/a", "/", "/system/processorx"})
        EXPECT_EQ(psGetFileAccess(name), 0) << name;

    // Each link points at the other, so following never reaches an object. Without following, the
    // same name is an ordinary readable link.
    ASSERT_EQ(symlink("loop2", path("loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", path("loop2").c_str()), 0);
    EXPECT_EQ(read(path("loop1"), &a, 1), RC_SYMLINK_LOOP);
    EXPECT_EQ(read(path("loop1"), &a, 0), 0);
    EXPECT_EQ(a.type, 17 | 0x240);
}

TEST_F(FioAttrTest, MountPointsByTheChain)
{
    // The chain as the mount table builds it: the temporary directory as a
    // mount point, and one of the machine's real mount points.
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    struct stat here{}, other{};
    ASSERT_EQ(stat(dir.c_str(), &here), 0);
    std::string otherMount;
    {
        // Looks for the first mounted directory on a device other than the scratch directory's,
        // since the chain is matched by device first. Reading the rest of each line brings the
        // stream to the next entry. When the machine has no such mount, otherMount stays empty and
        // the checks that need it are left out.
        std::ifstream mounts("/proc/self/mounts");
        std::string source, point, rest;
        while (mounts >> source >> point && std::getline(mounts, rest)) {
            struct stat st;
            if (point != "/" && point.rfind("/proc", 0) != 0 && stat(point.c_str(), &st) == 0 &&
                S_ISDIR(st.st_mode) && st.st_dev != here.st_dev) {
                otherMount = point;
                other = st;
                break;
            }
        }
    }
    MountEntry tmp{}, real{};
    tmp.device = here.st_dev;
    tmp.inode = here.st_ino;
    if (!otherMount.empty()) {
        real.device = other.st_dev;
        real.inode = other.st_ino;
        real.isRemote = 1;
        tmp.next = &real;
    }
    // Returns just the class bits of the type, for a spec that carries the given chain. The check
    // inside is an EXPECT because an ASSERT returns without a value and does not compile in a
    // function that returns one.
    auto typeOf = [&](const std::string& p, MountEntry* chain) {
        Spec s = specFor(p);
        fmSetMountEntry(s.get(), chain);
        attrib a;
        EXPECT_EQ(fioGetAttrib(s.get(), &a, 1), 0) << p;
        return a.type & ATTRIB_TYPE_CLASS_MASK;
    };
    // Without a chain nothing can be matched, and even a real mount point would have no entry to
    // show it. The next check reads the same directory with an entry for its device and inode and
    // gets a local mount.
    EXPECT_EQ(typeOf(dir, nullptr), ATTRIB_TYPE_ORDINARY);
    EXPECT_EQ(typeOf(dir, &tmp), ATTRIB_TYPE_LOCAL_MOUNT);
    EXPECT_EQ(typeOf(path("sub"), &tmp), ATTRIB_TYPE_ORDINARY); // device known, inode not
    if (!otherMount.empty()) {
        EXPECT_EQ(typeOf(otherMount, &tmp), ATTRIB_TYPE_REMOTE_MOUNT); // the entry's remote flag
        // Only the entry's flag changes between these two reads, so the class follows the entry
        // and not the kind of file system actually mounted there.
        real.isRemote = 0;
        EXPECT_EQ(typeOf(otherMount, &tmp), ATTRIB_TYPE_LOCAL_MOUNT);
        // A device that no entry has.
        tmp.next = nullptr;
        // An unmatched device differs from a matched device with another inode: "sub" above is
        // ordinary, whereas this directory, whose device is in no entry once the chain ends at
        // tmp, counts as a remote mount.
        EXPECT_EQ(typeOf(otherMount, &tmp), ATTRIB_TYPE_REMOTE_MOUNT);
    }
    // An entry matched by name.
    MountEntry byName{};
    // Device and inode stay zero in this entry, so the match can come only from fsName.
    byName.byName = 1;
    std::snprintf(byName.fsName, sizeof byName.fsName, "%s", path("sub").c_str());
    EXPECT_EQ(typeOf(path("sub"), &byName), ATTRIB_TYPE_LOCAL_MOUNT);
}

TEST_F(FioAttrTest, SparseFlagFromAllocatedBlocksAndSizesInFull)
{
    writeFile("dense", std::string(100000, 'x'));
    writeFile("tiny", "a");
    int fd = open(path("holes").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Three bytes written at offset 8388608 give a size of 8388611, while the file system need
    // allocate space just for the end.
    ASSERT_EQ(pwrite(fd, "end", 3, 8 << 20), 3);
    close(fd);
    // 3 GiB, nearly all hole: the size must come back whole.
    const u64 big = 3ull << 30;
    fd = open(path("big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)big), 0);
    // Writing the last byte, at offset 3221225471, keeps the size at 3221225472. That is beyond a
    // signed 32-bit number, so a narrowed size would show.
    ASSERT_EQ(pwrite(fd, "z", 1, (off_t)big - 1), 1);
    close(fd);

    attrib a;
    ASSERT_EQ(read(path("dense"), &a, 1), 0);
    EXPECT_EQ(a.size, 100000u);
    // Allocation is counted in units of 1024 bytes: 100000 bytes need at least 98 units, which
    // cover 100352 bytes. Allocation that covers the size is what keeps the sparse flag off.
    EXPECT_GE(a.allocUnits * 1024, a.size);
    EXPECT_EQ(a.flags & ATTRIB_FLAG_SPARSE, 0);
    ASSERT_EQ(read(path("tiny"), &a, 1), 0);
    EXPECT_EQ(a.flags & ATTRIB_FLAG_SPARSE, 0);
    ASSERT_EQ(read(path("holes"), &a, 1), 0);
    EXPECT_EQ(a.size, (8u << 20) + 3);
    EXPECT_NE(a.flags & ATTRIB_FLAG_SPARSE, 0);
    ASSERT_EQ(read(path("big"), &a, 1), 0);
    EXPECT_EQ(a.size, big);
    EXPECT_NE(a.flags & ATTRIB_FLAG_SPARSE, 0);
    EXPECT_TRUE(fioIsFilesizeSupported(&a));
    // A directory is never marked sparse.
    ASSERT_EQ(read(dir, &a, 1), 0);
    EXPECT_EQ(a.flags & ATTRIB_FLAG_SPARSE, 0);
}

// Works on a stat structure filled by hand, so inode, device and size values that a test machine
// may not offer can be tried without root.
TEST(CopyStatToAttrib, WideFieldsAsTheyTravel)
{
    struct stat st{};
    st.st_ino = 0x1234567890ull; // a 64-bit inode keeps its low 32 bits
    st.st_size = 999;
    st.st_mode = S_IFCHR | 0600;
    // Both numbers are chosen to be too wide for small fields: 300 does not fit in 8 bits and
    // 70000 does not fit in 16.
    st.st_rdev = makedev(300, 70000);
    st.st_blocks = 0;
    attrib a{};
    // The flags are set beforehand to show which ones the copy resets and which it leaves to the
    // caller.
    a.flags = ATTRIB_FLAG_OLD_FORMAT | ATTRIB_FLAG_SPARSE | ATTRIB_FLAG_BIT30;
    CopyStatToAttrib(&a, &st, 4 | 8 | 0x240);
    EXPECT_EQ(a.inode, 0x34567890u);
    EXPECT_EQ(a.size, 0u); // a special file has no size, whatever st_size says
    EXPECT_EQ(a.major, 300u);
    EXPECT_EQ(a.minor, 70000u);
    EXPECT_EQ(a.flags, ATTRIB_FLAG_BIT30); // old-format and sparse cleared, the rest kept
    attrib again = a;
    EXPECT_EQ(fioCmpAttribs(&a, &again), ATTRIBS_EQUAL);

    st.st_mode = S_IFREG | 0644;
    // The same block is filled again, now as a regular file: 8 blocks of 512 bytes are 4096 bytes,
    // hence 4 units, far less than 5 GiB. The sparse flag cleared by the first copy is therefore
    // set by this one.
    st.st_size = 5ll << 30;
    st.st_blocks = 8; // 4 KiB allocated
    CopyStatToAttrib(&a, &st, 1 | 8 | 0x240);
    EXPECT_EQ(a.size, 5ull << 30);
    EXPECT_EQ(a.allocUnits, 4u);
    EXPECT_NE(a.flags & ATTRIB_FLAG_SPARSE, 0);
}

// A plausible regular file for the comparison tests. The compared fields are not zero, so a change
// to one is a change between two real values, and the size is above 4294967296 so that its upper
// half matters. An aclSize of 60 is the size of five list entries, as in the access list test.
// Flags and allocUnits stay zero.
attrib fileBlock()
{
    attrib a{};
    a.format = 12;
    a.source = 1;
    a.version = 2;
    a.type = 1 | 8 | 0x240;
    a.size = 5000000000ull;
    a.mode = S_IFREG | 0644;
    a.uid = 100;
    a.gid = 200;
    a.inode = 77;
    a.mtime = 1000;
    a.ctime = 2000;
    a.atime = 3000;
    a.aclSize = 60;
    a.aclChecksum = 0xABCD;
    return a;
}

TEST(FioCmpAttribs, OutcomesTable)
{
    attrib dirBlock = fileBlock();
    dirBlock.type = 2 | 8 | 0x240;
    dirBlock.mode = S_IFDIR | 0755;
    attrib linkBlock = fileBlock();
    linkBlock.type = 17 | 0x240;
    linkBlock.mode = S_IFLNK | 0777;
    // Same directory, but with mount-point class bits. It shows that the class and not just the
    // kind picks the rule: a later mtime is ignored for an ordinary directory and means a backup
    // here.
    attrib mountDir = dirBlock;
    mountDir.type = 2 | 24 | 0x240;

    // Each row alters a copy of old and names the outcome. For a file, size, mtime or access list
    // mean a backup, while owner, group, mode or inode mean an update of attributes. For an
    // ordinary directory, mode, owner or list mean a backup, and mtime, size and inode are
    // ignored. The size row adds exactly 2 to the power 32, which leaves the low 32 bits equal, so
    // a comparison of those alone would miss it.
    struct Case {
        const char* what;
        attrib old;
        std::function<void(attrib&)> change;
        int want;
    } cases[] = {
        {"file equal", fileBlock(), [](attrib&) {}, ATTRIBS_EQUAL},
        {"file size", fileBlock(), [](attrib& a) { a.size += 1ull << 32; }, ATTRIBS_BACKUP},
        {"file mtime", fileBlock(), [](attrib& a) { a.mtime++; }, ATTRIBS_BACKUP},
        {"file acl size", fileBlock(), [](attrib& a) { a.aclSize = 72; }, ATTRIBS_BACKUP},
        {"file acl sum", fileBlock(), [](attrib& a) { a.aclChecksum++; }, ATTRIBS_BACKUP},
        {"file uid", fileBlock(), [](attrib& a) { a.uid++; }, ATTRIBS_UPDATE},
        {"file gid", fileBlock(), [](attrib& a) { a.gid++; }, ATTRIBS_UPDATE},
        {"file mode (chmod)", fileBlock(), [](attrib& a) { a.mode = S_IFREG | 0600; }, ATTRIBS_UPDATE},
        {"file inode", fileBlock(), [](attrib& a) { a.inode++; }, ATTRIBS_UPDATE},
        {"file ctime only", fileBlock(), [](attrib& a) { a.ctime++; }, ATTRIBS_EQUAL},
        {"file atime only", fileBlock(), [](attrib& a) { a.atime++; }, ATTRIBS_EQUAL},
        {"file allocation only", fileBlock(), [](attrib& a) { a.allocUnits = 9; }, ATTRIBS_EQUAL},
        {"link mtime only", linkBlock, [](attrib& a) { a.mtime++; }, ATTRIBS_EQUAL},
        {"link size", linkBlock, [](attrib& a) { a.size++; }, ATTRIBS_BACKUP},
        {"dir equal", dirBlock, [](attrib&) {}, ATTRIBS_EQUAL},
        {"dir mtime and size", dirBlock, [](attrib& a) { a.mtime++; a.size++; a.inode++; }, ATTRIBS_EQUAL},
        {"dir mode", dirBlock, [](attrib& a) { a.mode = S_IFDIR | 0700; }, ATTRIBS_BACKUP},
        {"dir uid", dirBlock, [](attrib& a) { a.uid++; }, ATTRIBS_BACKUP},
        {"dir acl", dirBlock, [](attrib& a) { a.aclChecksum = 1; }, ATTRIBS_BACKUP},
        {"mount-point dir compares as a file", mountDir, [](attrib& a) { a.mtime++; }, ATTRIBS_BACKUP},
    };
    for (const Case& c : cases) {
        attrib now = c.old;
        c.change(now);
        EXPECT_EQ(fioCmpAttribs(&c.old, &now), c.want) << c.what;
        // Without a date fioCmpRoot reduces the three outcomes to two: backup and update both
        // become 1, equal becomes 0.
        EXPECT_EQ(fioCmpRoot(&c.old, &now, nullptr), c.want != ATTRIBS_EQUAL ? 1 : 0) << c.what;
    }
    // A block from an old-format record is sent again, attributes only.
    for (attrib old : {fileBlock(), dirBlock}) {
        old.flags |= ATTRIB_FLAG_OLD_FORMAT;
        // The two blocks differ in this flag alone, so the update can come from nothing else.
        // Directories get it too, although their other differences in the table lead to a backup.
        attrib now = old;
        now.flags &= (u8)~ATTRIB_FLAG_OLD_FORMAT;
        EXPECT_EQ(fioCmpAttribs(&old, &now), ATTRIBS_UPDATE);
    }
}

// A block with its access control list unread (as a directory listing
// gives it): in the same status as the other block (inode and
// status-change time) the lists compare equal; otherwise the list is
// wanted (not read, it counts as different), and once read it decides as
// before.
TEST(FioCmpAttribs, AnUnreadListIsWantedOnlyWhenTheStatusChanged)
{
    attrib dirBlock = fileBlock();
    dirBlock.type = 2 | 8 | 0x240;
    dirBlock.mode = S_IFDIR | 0755;
    // Puts a block in the state a listing leaves it in: the flag set, and size and checksum zero.
    // The zeros mean "not known" here, not "no list".
    auto unread = [](attrib& a) {
        a.flags |= ATTRIB_FLAG_ACL_UNREAD;
        a.aclSize = a.aclChecksum = 0;
    };
    // In rows with wanted 1 the -1 is a filler that is never compared, because an unread list then
    // counts as a backup whatever else changed. The uid row changes the owner without the
    // status-change time, to show that the owner plays no part in asking for the list.
    struct Case {
        const char* what;
        attrib old;
        std::function<void(attrib&)> change; // of the unread block
        int wanted;
        int wantUnread;   // the comparison with the list unread, where not wanted
        int wantRead;     // with the list read (the old block's list unless changed)
    } cases[] = {
        {"file unchanged", fileBlock(), [](attrib&) {}, 0, ATTRIBS_EQUAL, ATTRIBS_EQUAL},
        {"file data changed", fileBlock(), [](attrib& a) { a.mtime++, a.ctime++; }, 1, -1, ATTRIBS_BACKUP},
        {"file list changed", fileBlock(), [](attrib& a) { a.ctime++; }, 1, -1, ATTRIBS_BACKUP},
        {"file chmod", fileBlock(), [](attrib& a) { a.mode = S_IFREG | 0600, a.ctime++; }, 1, -1, ATTRIBS_UPDATE},
        {"file replaced", fileBlock(), [](attrib& a) { a.inode++; }, 1, -1, ATTRIBS_UPDATE},
        {"file uid alone", fileBlock(), [](attrib& a) { a.uid++; }, 0, ATTRIBS_UPDATE, ATTRIBS_UPDATE},
        {"dir unchanged", dirBlock, [](attrib&) {}, 0, ATTRIBS_EQUAL, ATTRIBS_EQUAL},
        {"dir list changed", dirBlock, [](attrib& a) { a.ctime++; }, 1, -1, ATTRIBS_BACKUP},
    };
    for (const Case& c : cases) {
        attrib now = c.old;
        c.change(now);
        // The row's text steers the test: a name containing "list changed" gives the read block
        // another checksum. Renaming such a row changes what it checks.
        bool listChanged = std::string(c.what).find("list changed") != std::string::npos;
        // The copy must be made before unread() wipes the list from now, so that it stands for the
        // same object with its list read.
        attrib read = now;
        if (listChanged)
            read.aclChecksum++;
        unread(now);
        EXPECT_EQ(fioAclWanted(&c.old, &now), c.wanted) << c.what;
        // The question has the same answer whichever of the two blocks is the unread one.
        EXPECT_EQ(fioAclWanted(&now, &c.old), c.wanted) << c.what << ", the unread block old";
        if (!c.wanted) {
            EXPECT_EQ(fioCmpAttribs(&c.old, &now), c.wantUnread) << c.what;
        } else {
            // The chmod row shows the difference: with the list unread it is a backup, and once
            // the list is read and found the same it is only an update.
            EXPECT_EQ(fioCmpAttribs(&c.old, &now), ATTRIBS_BACKUP) << c.what << ": wanted and not read";
        }
        EXPECT_EQ(fioAclWanted(&c.old, &read), 0) << c.what;
        EXPECT_EQ(fioCmpAttribs(&c.old, &read), c.wantRead) << c.what;
    }
}

TEST(FioCmpAttribs, NewerAndDates)
{
    attrib a = fileBlock(), b = fileBlock();
    EXPECT_EQ(fioCmpforNewer(&a, &b), 0);
    // A later status-change time alone makes a block newer, and so does a later mtime alone. The
    // reversed call below gives 0, as an older block is not newer.
    a.ctime++;
    EXPECT_EQ(fioCmpforNewer(&a, &b), 1);
    a = fileBlock();
    a.mtime++;
    EXPECT_EQ(fioCmpforNewer(&a, &b), 1);
    EXPECT_EQ(fioCmpforNewer(&b, &a), 0);

    nfDate d{};
    // One year after the epoch is exactly the turn of a year in UTC, so the local year is 1970 or
    // 1971 depending on the time zone. The expected fields are therefore taken from localtime_r
    // and not written as constants.
    a.mtime = 86400 * 365;
    fioAttrToNfdate(&a, &d, FIO_DATE_MTIME);
    time_t t = a.mtime;
    struct tm tm;
    localtime_r(&t, &tm);
    EXPECT_EQ(dateGetYear(&d), tm.tm_year + 1900);
    EXPECT_EQ(d.second, tm.tm_sec);
    fioAttrToNfdate(&a, &d, FIO_DATE_MINUS_INFINITY);
    EXPECT_EQ(dateGetYear(&d), 0);
    nfDate untouched = d;
    // A selector that is not known leaves the caller's date as it was.
    fioAttrToNfdate(&a, &d, 7);
    EXPECT_EQ(std::memcmp(&d, &untouched, sizeof d), 0);

    // fioCmpRoot against a date: the new block's mtime later than it.
    nfDate when{};
    fioAttrToNfdate(&a, &when, FIO_DATE_MTIME);
    // With a date given, the old block does not decide: b and a have different mtimes, which would
    // give 1 without a date, yet the result is 0 because a is not later than its own mtime. Equal
    // does not count as later.
    EXPECT_EQ(fioCmpRoot(&b, &a, &when), 0);
    attrib later = a;
    later.mtime += 60;
    EXPECT_EQ(fioCmpRoot(&b, &later, &when), 1);
}

TEST_F(FioAttrTest, AccessListInTheBlock)
{
    writeFile("acl", "data", 0640);
    std::vector<psAclEntry> list = {{PS_ACL_USER_OBJ, PS_ACL_NO_ID, 6, 0},
                                    {PS_ACL_USER, 4242, 4, 0},
                                    {PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 4, 0},
                                    {PS_ACL_CLASS_OBJ, PS_ACL_NO_ID, 4, 0},
                                    {PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 0, 0}};
    // Not every file system stores access control lists. The skip ends the whole test, including
    // the checks on the plain file and the dangling link.
    if (psAcl(path("acl").c_str(), PS_ACL_SET, 5, list.data(), PS_ACL_FOLLOW) != 0)
        GTEST_SKIP() << "no ACL support here: " << std::strerror(errno);
    attrib before;
    ASSERT_EQ(read(path("acl"), &before, 1), 0);
    EXPECT_EQ(before.aclSize, 60u);
    // The sum starts at 0 and runs over the entries exactly as they were set, 5 of 12 bytes each.
    // It matches only if the list is read back in the same order and layout.
    u32 sum = 0;
    CheckSumBuff(list.data(), 60, &sum);
    EXPECT_EQ(before.aclChecksum, sum);

    // A changed list is a changed object; a chmod of a file without a list is not.
    list[1].a_perm = 6;
    // The class entry is raised along with the user entry because it limits what a named user
    // gets. The list still has 60 bytes, so the checksum is what reveals the change.
    list[3].a_perm = 6;
    ASSERT_EQ(psAcl(path("acl").c_str(), PS_ACL_SET, 5, list.data(), PS_ACL_FOLLOW), 0);
    attrib after;
    ASSERT_EQ(read(path("acl"), &after, 1), 0);
    EXPECT_EQ(fioCmpAttribs(&before, &after), ATTRIBS_BACKUP);

    writeFile("plain", "data", 0644);
    attrib p1, p2;
    ASSERT_EQ(read(path("plain"), &p1, 1), 0);
    EXPECT_EQ(p1.aclSize, 0u);
    EXPECT_EQ(p1.aclChecksum, 0u);
    // With no list, the chmod alters the mode alone and stays an update.
    ASSERT_EQ(chmod(path("plain").c_str(), 0600), 0);
    ASSERT_EQ(read(path("plain"), &p2, 1), 0);
    EXPECT_EQ(fioCmpAttribs(&p1, &p2), ATTRIBS_UPDATE);

    // A dangling link read without following has no list and no error.
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    EXPECT_EQ(read(path("dangling"), &p1, 0), 0);
    EXPECT_EQ(p1.aclSize, 0u);
    EXPECT_EQ(fioIsSymlinkToNowhere(path("dangling").c_str()), 1);
    EXPECT_EQ(fioIsSymlinkToNowhere(path("plain").c_str()), 0);
}

TEST_F(FioAttrTest, OwnerModeAndTimesPutBack)
{
    writeFile("f", "x", 0600);
    attrib a;
    ASSERT_EQ(read(path("f"), &a, 1), 0);
    // The set-user-ID bit also tests the order of the steps: Linux clears it when the owner of a
    // file changes, so 04751 survives only if the mode is set after the owner.
    a.mode = S_IFREG | 04751;
    a.mtime = 1234567890;
    a.atime = 1111111111;
    // Giving a file to another user needs root. Otherwise the block keeps the ids just read, and
    // the owner checks below still hold.
    bool root = geteuid() == 0;
    if (root) {
        a.uid = 4321;
        a.gid = 8765;
    }
    Spec s = specFor(path("f"));
    EXPECT_EQ(FIOChgAttrib(s.get(), &a), 0);
    struct stat st;
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04751u);
    EXPECT_EQ(st.st_mtime, 1234567890);
    EXPECT_EQ(st.st_atime, 1111111111);
    EXPECT_EQ(st.st_uid, a.uid);
    EXPECT_EQ(st.st_gid, a.gid);

    // From an old-format record the access time is now.
    a.flags |= ATTRIB_FLAG_OLD_FORMAT;
    // Taken before the call, so it is a lower bound for "now" without depending on how long the
    // call takes. The mtime still comes from the block.
    time_t before = time(nullptr);
    EXPECT_EQ(FIOChgUtime(s.get(), &a), 0);
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_GE(st.st_atime, before);
    EXPECT_EQ(st.st_mtime, 1234567890);
    // An mtime of 0 sets nothing; a null block does nothing.
    attrib zero = a;
    zero.mtime = 0;
    // The old-format flag is cleared as well, so that the mtime of 0 is the only special thing
    // about this block.
    zero.flags = 0;
    EXPECT_EQ(FIOChgUtime(s.get(), &zero), 0);
    EXPECT_EQ(FIOChgAttrib(s.get(), nullptr), 0);
    struct stat st2;
    ASSERT_EQ(stat(path("f").c_str(), &st2), 0);
    EXPECT_EQ(st2.st_mtime, 1234567890);

    // On an open descriptor.
    a.flags = 0;
    a.mode = S_IFREG | 0640;
    a.mtime = 987654321;
    // Read-only is enough: changing mode and times through a descriptor depends on owning the
    // file, not on having it open for writing.
    int fd = open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fioChgAttribFd(fd, &a), 0);
    close(fd);
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 987654321);

    // A missing object: traced only, still 0.
    Spec gone = specFor(path("gone"));
    EXPECT_EQ(FIOChgAttrib(gone.get(), &a), 0);
}

TEST_F(FioAttrTest, PlantedLinkIsNeverFollowed)
{
    // A restore by root sets the attributes of "restored"; someone replaced
    // it by a link to another file.
    writeFile("victim", "secret", 0600);
    ASSERT_EQ(symlink(path("victim").c_str(), path("restored").c_str()), 0);
    struct stat before;
    ASSERT_EQ(stat(path("victim").c_str(), &before), 0);

    // The block describes a regular file with values the victim does not have, so a change that
    // went through the link would be visible. An ordinary user cannot give files away and uses his
    // own ids; for him mode and mtime are the telling checks.
    attrib a = fileBlock();
    a.mode = S_IFREG | 06777;
    a.uid = geteuid() == 0 ? 4321 : geteuid();
    a.gid = geteuid() == 0 ? 8765 : getegid();
    a.mtime = 42;
    a.atime = 43;
    Spec s = specFor(path("restored"));
    // Both calls return 0 although the link is not followed, so their result says nothing here.
    // The proof is the victim's own state, read by its real name below.
    EXPECT_EQ(FIOChgAttrib(s.get(), &a), 0);
    EXPECT_EQ(FIOChgUtime(s.get(), &a), 0);
    EXPECT_NE(fioResetAttrib(s.get()), 0);

    struct stat after;
    ASSERT_EQ(stat(path("victim").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mtime, before.st_mtime);

    // A restored link gets owner and times on the link itself.
    attrib linkBlock = a;
    linkBlock.mode = S_IFLNK | 0777;
    linkBlock.type = 17 | 0x240;
    EXPECT_EQ(FIOChgAttrib(s.get(), &linkBlock), 0);
    struct stat l;
    ASSERT_EQ(lstat(path("restored").c_str(), &l), 0);
    EXPECT_EQ(l.st_uid, a.uid);
    EXPECT_EQ(l.st_mtime, 42);
    ASSERT_EQ(stat(path("victim").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
}

TEST_F(FioAttrTest, AccessChecks)
{
    writeFile("rw", std::string(1234, 'a'), 0644);
    writeFile("ro", "a", 0444);
    Spec rw = specFor(path("rw")), ro = specFor(path("ro")), none = specFor(path("none"));
    // Besides returning 0, the check records in the spec that the target exists and how large it
    // is, which the next two lines rely on.
    EXPECT_EQ(fioCheckFileAccess(rw.get(), FIO_ACCESS_WRITE), 0);
    EXPECT_EQ(rw->existingTarget, 1u);
    EXPECT_EQ(rw->existingTargetSize, 1234u);
    EXPECT_EQ(fioCheckFileAccess(none.get(), FIO_ACCESS_WRITE), RC_NOT_FOUND);
    EXPECT_EQ(fioCheckFileAccess(none.get(), FIO_ACCESS_EXISTS), RC_NOT_FOUND);
    EXPECT_EQ(fioCheckFileAccess(rw.get(), FIO_ACCESS_READ), 0);
    if (getuid() != 0)
        GTEST_SKIP() << "the read-only cases need root and an ordinary user";
    // Permission bits do not stop root from writing, so a read-only file gets a code of its own
    // for root. An ordinary user gets plain access denied for the same file.
    EXPECT_EQ(fioCheckFileAccess(ro.get(), FIO_ACCESS_WRITE), FIO_RC_READ_ONLY_ROOT);
    EXPECT_EQ(asOrdinaryUser([&] { return fioCheckFileAccess(ro.get(), FIO_ACCESS_WRITE); }), RC_ACCESS_DENIED);
    writeFile("secret", "a", 0600);
    Spec secret = specFor(path("secret"));
    EXPECT_EQ(asOrdinaryUser([&] { return fioCheckFileAccess(secret.get(), FIO_ACCESS_READ); }),
              RC_ACCESS_DENIED);
}

TEST_F(FioAttrTest, DeleteLeavesDirectories)
{
    writeFile("f", "x");
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink(path("f").c_str(), path("l").c_str()), 0);
    Spec f = specFor(path("f")), d = specFor(path("d")), l = specFor(path("l")), m = specFor(path("m"));
    // The link goes first, while its target still exists: had the deletion followed it, the check
    // on "f" would fail.
    EXPECT_EQ(fioDelete(l.get()), 0); // the link, not its target
    EXPECT_TRUE(std::filesystem::exists(path("f")));
    EXPECT_EQ(fioDelete(f.get()), 0);
    EXPECT_FALSE(std::filesystem::exists(path("f")));
    // A directory is left in place and still reported as success, unlike a missing object, which
    // gives RC_NOT_FOUND.
    EXPECT_EQ(fioDelete(d.get()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(path("d")));
    EXPECT_EQ(fioDelete(m.get()), RC_NOT_FOUND);
}

TEST_F(FioAttrTest, MakeDirectoryPath)
{
    // File space: the temporary directory; /a exists, /a/b and /a/b/c are made.
    ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
    Spec s(fmNewFileSpec(dir.c_str(), "/a/b/c", "/file"));
    // Receives the path of the level that could not be made. The extra byte is for the terminating
    // null.
    char failed[FIO_MKDIR_PATH_MAX + 1] = "";
    EXPECT_EQ(fioMkDirPath(s.get(), failed), 0);
    EXPECT_TRUE(std::filesystem::is_directory(path("a/b/c")));
    EXPECT_EQ(fioMkDirPath(s.get(), failed), 0); // all there already

    // Nothing below the file space exists: every level is made.
    Spec deep(fmNewFileSpec(dir.c_str(), "/x/y", "/file"));
    EXPECT_EQ(fioMkDirPath(deep.get(), failed), 0);
    EXPECT_TRUE(std::filesystem::is_directory(path("x/y")));

    // A level that is a file.
    writeFile("a/f", "x");
    Spec blocked(fmNewFileSpec(dir.c_str(), "/a/f/g", "/file"));
    EXPECT_EQ(fioMkDirPath(blocked.get(), failed), FIO_RC_NOT_A_DIR);
    // The reported path is the level that blocked the way, "a/f", and not the full path that was
    // asked for.
    EXPECT_EQ(std::string(failed), path("a/f"));

    // Too long.
    std::string longHl = "/" + std::string(FIO_MKDIR_PATH_MAX, 'n');
    Spec tooLong(fmNewFileSpec(dir.c_str(), longHl.c_str(), "/file"));
    EXPECT_EQ(fioMkDirPath(tooLong.get(), failed), FIO_RC_PATH_TOO_LONG);

    // Refused for lack of permission.
    if (getuid() == 0) {
        // Root could create a directory here in spite of mode 0555, so the refusal can be seen
        // only from the child under an ordinary user.
        ASSERT_EQ(mkdir(path("locked").c_str(), 0555), 0);
        Spec refused(fmNewFileSpec(dir.c_str(), "/locked/in", "/file"));
        EXPECT_EQ(asOrdinaryUser([&] {
                      char out[FIO_MKDIR_PATH_MAX + 1];
                      return fioMkDirPath(refused.get(), out);
                  }),
                  FIO_RC_MKDIR_REFUSED);
    }

    // The restore path of a directory includes the directory itself.
    Spec restoredDir(fmNewFileSpec(dir.c_str(), "/r/s", "/t"));
    attrib da{};
    // The type makes the difference: for a directory the name "/t" is created as the last level,
    // while the calls above left "/file" alone.
    da.type = 2 | 8 | 0x240;
    EXPECT_EQ(fioMkRestorePath(restoredDir.get(), &da), 0);
    EXPECT_TRUE(std::filesystem::is_directory(path("r/s/t")));
}

TEST_F(FioAttrTest, BuildPathAndSmallHelpers)
{
    // fioBuildPath takes a writable buffer, so the text is compared afterwards to make sure it
    // comes back as it was given. Both levels are missing at first and both are made.
    std::string p = path("p/q");
    EXPECT_EQ(fioBuildPath(p.data()), 0);
    EXPECT_EQ(p, path("p/q"));
    EXPECT_TRUE(std::filesystem::is_directory(p));
    EXPECT_EQ(fioBuildPath(p.data()), -1); // the deepest level exists
    EXPECT_EQ(fioBuildPath(nullptr), -1);

    char out[64] = "untouched";
    EXPECT_EQ(fioFileSpaceExpand("/usr/x", out, sizeof out), 0);
    EXPECT_STREQ(out, "untouched");

    EXPECT_EQ(fioCmpObjectName(nullptr, "abc", "ABD", nullptr, nullptr, nullptr, 0) > 0, true);
    // The last argument chooses the comparison: 0 ignores case, so the names are equal, and 1
    // respects it, so they differ. A null name sorts before any other, giving -1 or 1 depending on
    // its side.
    EXPECT_EQ(fioCmpObjectName(nullptr, "abc", "ABC", nullptr, nullptr, nullptr, 0), 0);
    EXPECT_NE(fioCmpObjectName(nullptr, "abc", "ABC", nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(fioCmpObjectName(nullptr, nullptr, "a", nullptr, nullptr, nullptr, 1), -1);
    EXPECT_EQ(fioCmpObjectName(nullptr, "a", nullptr, nullptr, nullptr, nullptr, 1), 1);
    EXPECT_EQ(GetFileType(S_IFSOCK), ATTRIB_TYPE_OTHER);
    EXPECT_EQ(GetFileType(S_IFBLK), ATTRIB_TYPE_SPECIAL);
}

} // namespace
