// The mount table platform layer: reading a mounts file (escapes, repeated
// mount points, long mount points), the type classes, and the type of the
// file system that holds a path.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/trace.h"
#include "unixware/psmount.h"

namespace {

// Each test writes its own table and points the layer at it. The table path and the trace level
// are process-wide, so TearDown resets both; otherwise a later test would read a removed file.
class MountTable : public ::testing::Test {
protected:
    std::string file;

    // The process id keeps test programs running at the same time from sharing a file.
    void SetUp() override { file = std::string(::testing::TempDir()) + "psmount_" + std::to_string(getpid()); }
    void TearDown() override
    {
        psSetMountTablePath(nullptr);
        std::remove(file.c_str());
        Trace[TR_FS] = 0;
    }

    // Closing the file flushes the text, so the table is complete before the layer is pointed at
    // it. A failed ASSERT leaves only this helper, not the calling test.
    void write(const std::string& text)
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
        psSetMountTablePath(file.c_str());
    }

    // Joins each record to "point=type", so one comparison covers order, decoding and type, and a
    // failure prints readable text.
    static std::vector<std::string> points(const std::vector<psMountRecord>& t)
    {
        std::vector<std::string> v;
        for (const psMountRecord& r : t)
            v.push_back(r.mountPoint + "=" + r.type);
        return v;
    }
};

TEST_F(MountTable, ReadsEntriesInOrderAndTheLastMountOfAPointWins)
{
    // Six lines hold a mount, but /tmp occurs twice: the tmpfs record goes and the ext4 one stands
    // at the later place, after /home, which leaves five. In the file the blank is written as
    // \040, octal for 32.
    write("/dev/vda / ext4 rw 0 0\n"
          "# a comment line\n"
          "\n"
          "tmpfs /tmp tmpfs rw 0 0\n"
          "server:/x /home nfs4 rw 0 0\n"
          "short-line\n"
          "/dev/vdb /tmp ext4 rw 0 0\n"
          "/dev/vdc /mnt/with\\040blank xfs rw 0 0\n"
          "proc /proc proc rw 0 0\n");
    std::vector<psMountRecord> t;
    ASSERT_EQ(psReadMountTable(t), 0);
    EXPECT_EQ(points(t), (std::vector<std::string>{"/=ext4", "/home=nfs4", "/tmp=ext4", "/mnt/with blank=xfs",
                                                   "/proc=proc"}));
}

TEST_F(MountTable, MountPointsAreKeptWholeUpToTheRecordSize)
{
    // The longest name kept is PS_MOUNT_POINT_SIZE - 1 bytes: the slash plus 766 letters fits, one
    // letter more does not.
    std::string fits = "/" + std::string(PS_MOUNT_POINT_SIZE - 2, 'a'); // 767 bytes
    std::string tooLong = "/" + std::string(PS_MOUNT_POINT_SIZE - 1, 'b'); // 768 bytes
    std::string sharedPrefix = "/" + std::string(40, 'c'); // would collide if names were cut to 32
    write("/dev/a / ext4 rw 0 0\n"
          "/dev/b " + fits + " ext4 rw 0 0\n"
          "/dev/c " + tooLong + " ext4 rw 0 0\n"
          "/dev/d " + sharedPrefix + "1 ext4 rw 0 0\n"
          "/dev/e " + sharedPrefix + "2 xfs rw 0 0\n");
    // The trace level and the capture must both be set before the read, since the message about
    // the dropped line is looked for in what the read writes to stderr.
    Trace[TR_FS] = 1;
    ::testing::internal::CaptureStderr();
    std::vector<psMountRecord> t;
    ASSERT_EQ(psReadMountTable(t), 0);
    std::string log = ::testing::internal::GetCapturedStderr();
    // The overlong line is dropped without failing the read, so the two shared-prefix records move
    // up to places 2 and 3.
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[1].mountPoint, fits);
    EXPECT_EQ(t[2].mountPoint, sharedPrefix + "1");
    EXPECT_EQ(t[3].mountPoint, sharedPrefix + "2");
    EXPECT_NE(log.find("768 bytes is longer than 767 bytes and is left out"), std::string::npos) << log;
}

TEST_F(MountTable, TypeClasses)
{
    struct Case {
        const char* type;
        u32 cls;
        int excluded;
    } cases[] = {
        {"ext2", PS_FS_LOCAL, 0},     {"ext3", PS_FS_LOCAL, 0},      {"ext4", PS_FS_LOCAL, 0},
        {"xfs", PS_FS_LOCAL, 0},      {"btrfs", PS_FS_LOCAL, 0},     {"tmpfs", PS_FS_LOCAL, 0},
        {"vfat", PS_FS_LOCAL, 0},     {"msdos", PS_FS_LOCAL, 0},     {"exfat", PS_FS_LOCAL, 0},
        {"overlay", PS_FS_LOCAL, 0},  {"nfs", PS_FS_REMOTE, 0},      {"nfs4", PS_FS_REMOTE, 0},
        {"cifs", PS_FS_REMOTE, 0},    {"smb3", PS_FS_REMOTE, 0},     {"iso9660", PS_FS_REMOVABLE, 0},
        {"udf", PS_FS_REMOVABLE, 0},  {"fuse.sshfs", PS_FS_REMOTE, 0}, {"", PS_FS_REMOTE, 0},
        // Pseudo file systems keep the class of their type; they are excluded.
        {"proc", PS_FS_REMOTE, 1},    {"sysfs", PS_FS_REMOTE, 1},    {"devtmpfs", PS_FS_REMOTE, 1},
        {"devpts", PS_FS_REMOTE, 1},  {"cgroup", PS_FS_REMOTE, 1},   {"cgroup2", PS_FS_REMOTE, 1},
        {"securityfs", PS_FS_REMOTE, 1}, {"debugfs", PS_FS_REMOTE, 1}, {"tracefs", PS_FS_REMOTE, 1},
        {"pstore", PS_FS_REMOTE, 1},  {"bpf", PS_FS_REMOTE, 1},      {"mqueue", PS_FS_REMOTE, 1},
        {"hugetlbfs", PS_FS_REMOTE, 1}, {"configfs", PS_FS_REMOTE, 1}, {"fusectl", PS_FS_REMOTE, 1},
        {"autofs", PS_FS_REMOTE, 1},
    };
    // Class and exclusion are checked separately: proc is classed as remote and excluded as well,
    // while fuse.sshfs and the empty type are remote but not excluded.
    for (const Case& c : cases) {
        EXPECT_EQ(psFsTypeClass(c.type), c.cls) << c.type;
        EXPECT_EQ(psFsTypeExcluded(c.type), c.excluded) << c.type;
    }
}

TEST_F(MountTable, TypeOfAPathComesFromItsLongestMountPoint)
{
    // The mounts are nested, so /home/local/x lies under all three points, and the longest,
    // /home/local, gives xfs.
    write("/dev/a / ext4 rw 0 0\n"
          "srv:/h /home nfs rw 0 0\n"
          "/dev/b /home/local xfs rw 0 0\n");
    struct Case {
        const char *path, *type;
        int rc;
    } cases[] = {
        {"/", "ext4", 0},
        {"/etc/passwd", "ext4", 0},
        {"/home", "nfs", 0},
        {"/home/u/f", "nfs", 0},
        {"/home2/u", "ext4", 0}, // "/home" is no leading directory of "/home2"
        {"/home/local/x", "xfs", 0},
        {"relative/path", "", -1},
    };
    for (const Case& c : cases) {
        // Left uninitialised on purpose of the check below: even for the relative path, which
        // returns -1, the call has to store an empty string.
        char type[PS_FS_TYPE_SIZE];
        EXPECT_EQ(psMountTypeOf(c.path, type, sizeof type), c.rc) << c.path;
        EXPECT_STREQ(type, c.type) << c.path;
    }
}

TEST_F(MountTable, MissingTableAndTheRealOne)
{
    psSetMountTablePath((file + ".missing").c_str());
    // Starts with a leftover record to show that a failed read empties the vector instead of
    // leaving old entries in it.
    std::vector<psMountRecord> t = {{"/stale", "x"}};
    EXPECT_EQ(psReadMountTable(t), -1);
    EXPECT_TRUE(t.empty());

    // A null path brings back the default, so the next read takes the running system's own table.
    psSetMountTablePath(nullptr);
    EXPECT_STREQ(psGetMountTablePath(), "/proc/self/mounts");
    ASSERT_EQ(psReadMountTable(t), 0);
    bool root = false;
    for (const psMountRecord& r : t)
        root = root || r.mountPoint == "/";
    EXPECT_TRUE(root);
    // Compares each pair once. On a live system mounts may be stacked on one point, and the rule
    // that the last one wins must leave a single record for it.
    for (size_t i = 0; i < t.size(); ++i)
        for (size_t j = i + 1; j < t.size(); ++j)
            EXPECT_NE(t[i].mountPoint, t[j].mountPoint);
}

} // namespace
