// The list call on top of the kernel's POSIX ACL attributes: translation to
// and from the 12-byte entries, what counts as a list, the default list of a
// directory, the error cases and a file system without list support.
#include "unixware/psacl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::vector<psAclEntry> entries(std::initializer_list<psAclEntry> list) { return list; }

bool same(const std::vector<psAclEntry>& a, const std::vector<psAclEntry>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].a_type != b[i].a_type || a[i].a_id != b[i].a_id || a[i].a_perm != b[i].a_perm ||
            a[i].a_pad != 0)
            return false;
    return true;
}

std::vector<psAclEntry> getAll(const std::string& path, int flags = PS_ACL_FOLLOW)
{
    int n = psAcl(path.c_str(), PS_ACL_CNT, 0, nullptr, flags);
    EXPECT_GE(n, 0) << path << ": " << std::strerror(errno);
    std::vector<psAclEntry> out((size_t)(n > 0 ? n : 0));
    if (n > 0) {
        EXPECT_EQ(psAcl(path.c_str(), PS_ACL_GET, n, out.data(), flags), n);
    }
    return out;
}

// A named-user list: owner rw, user 1234 r, group r, mask rw, other none.
const std::vector<psAclEntry> kFileList = {
    {PS_ACL_USER_OBJ, PS_ACL_NO_ID, 6, 0}, {PS_ACL_USER, 1234, 4, 0},     {PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 4, 0},
    {PS_ACL_CLASS_OBJ, PS_ACL_NO_ID, 6, 0}, {PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 0, 0}};

class PsAclTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "psacl_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        file = dir + "/file";
        int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0640);
        ASSERT_GE(fd, 0);
        close(fd);
        chmod(file.c_str(), 0640);
        // Lists are kept only where the file system supports them.
        std::vector<psAclEntry> probe = kFileList;
        if (psAcl(file.c_str(), PS_ACL_SET, (int)probe.size(), probe.data(), PS_ACL_FOLLOW) != 0)
            GTEST_SKIP() << "the temporary directory's file system keeps no ACLs: " << std::strerror(errno);
        std::vector<psAclEntry> none = {{PS_ACL_USER_OBJ, PS_ACL_NO_ID, 6, 0},
                                        {PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 4, 0},
                                        {PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 0, 0}};
        ASSERT_EQ(psAcl(file.c_str(), PS_ACL_SET, 3, none.data(), PS_ACL_FOLLOW), 0);
    }
    void TearDown() override
    {
        psAclSetSysOps(nullptr);
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    std::string dir, file;
};

TEST_F(PsAclTest, ModeOnlyObjectHasNoList)
{
    EXPECT_EQ(psAcl(file.c_str(), PS_ACL_CNT, 0, nullptr, PS_ACL_FOLLOW), 0);
    EXPECT_EQ(psAcl(dir.c_str(), PS_ACL_CNT, 0, nullptr, PS_ACL_FOLLOW), 0);
    // A chmod alone still leaves no list.
    ASSERT_EQ(chmod(file.c_str(), 0755), 0);
    EXPECT_EQ(psAcl(file.c_str(), PS_ACL_CNT, 0, nullptr, PS_ACL_FOLLOW), 0);
}

TEST_F(PsAclTest, FileListRoundTripAndKernelForm)
{
    // Given out of order: the layer sorts as the kernel wants.
    std::vector<psAclEntry> given = {kFileList[4], kFileList[1], kFileList[0], kFileList[3], kFileList[2]};
    given[1].a_pad = 0xBEEF; // alignment bytes are never read
    ASSERT_EQ(psAcl(file.c_str(), PS_ACL_SET, (int)given.size(), given.data(), PS_ACL_FOLLOW), 0);
    EXPECT_TRUE(same(getAll(file), kFileList));

    // The kernel keeps it little-endian, 4-byte version 2, 8-byte entries.
    u8 raw[256];
    ssize_t n = getxattr(file.c_str(), "system.posix_acl_access", raw, sizeof raw);
    ASSERT_EQ(n, 4 + 5 * 8);
    EXPECT_EQ(raw[0], 2);
    EXPECT_EQ(raw[4 + 8], 0x02); // second entry: the named user
    EXPECT_EQ(raw[4 + 8 + 4] | raw[4 + 8 + 5] << 8, 1234);

    // The mode bits follow the list, and the list follows a chmod.
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    std::vector<psAclEntry> after = getAll(file);
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[3].a_perm, 0); // the mask took the group bits

    // The descriptor form sees the same list.
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(psFAcl(fd, PS_ACL_CNT, 0, nullptr), 5);
    close(fd);
}

TEST_F(PsAclTest, DirectoryDefaultListRoundTrip)
{
    std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0750), 0);
    ASSERT_EQ(chmod(sub.c_str(), 0750), 0);
    std::vector<psAclEntry> def = {{PS_ACL_DEFAULT | PS_ACL_USER_OBJ, PS_ACL_NO_ID, 7, 0},
                                   {PS_ACL_DEFAULT | PS_ACL_GROUP, 4321, 5, 0},
                                   {PS_ACL_DEFAULT | PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 5, 0},
                                   {PS_ACL_DEFAULT | PS_ACL_CLASS_OBJ, PS_ACL_NO_ID, 5, 0},
                                   {PS_ACL_DEFAULT | PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 0, 0}};
    ASSERT_EQ(psAcl(sub.c_str(), PS_ACL_SET, (int)def.size(), def.data(), PS_ACL_FOLLOW), 0);
    // Only a default list: the three base entries come from the mode.
    std::vector<psAclEntry> want = {{PS_ACL_USER_OBJ, PS_ACL_NO_ID, 7, 0},
                                    {PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 5, 0},
                                    {PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 0, 0},
                                    def[0], def[2], def[1], def[3], def[4]};
    std::vector<psAclEntry> got = getAll(sub);
    ASSERT_TRUE(same(got, want)) << got.size();

    // Setting what was read onto a fresh directory gives the same list; a
    // new file inside inherits the named group.
    std::string copy = dir + "/copy";
    ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
    ASSERT_EQ(psAcl(copy.c_str(), PS_ACL_SET, (int)got.size(), got.data(), PS_ACL_FOLLOW), 0);
    EXPECT_TRUE(same(getAll(copy), want));
    std::string inner = copy + "/f";
    int fd = open(inner.c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(fd, 0);
    close(fd);
    std::vector<psAclEntry> inherited = getAll(inner);
    ASSERT_EQ(inherited.size(), 5u);
    EXPECT_EQ(inherited[2].a_type, PS_ACL_GROUP);
    EXPECT_EQ(inherited[2].a_id, 4321u);

    // A list without default entries removes the default list.
    std::vector<psAclEntry> base(want.begin(), want.begin() + 3);
    ASSERT_EQ(psAcl(copy.c_str(), PS_ACL_SET, 3, base.data(), PS_ACL_FOLLOW), 0);
    EXPECT_EQ(psAcl(copy.c_str(), PS_ACL_CNT, 0, nullptr, PS_ACL_FOLLOW), 0);
}

TEST_F(PsAclTest, Errors)
{
    std::vector<psAclEntry> list = kFileList;
    ASSERT_EQ(psAcl(file.c_str(), PS_ACL_SET, 5, list.data(), PS_ACL_FOLLOW), 0);
    psAclEntry small[4];
    errno = 0;
    EXPECT_EQ(psAcl(file.c_str(), PS_ACL_GET, 4, small, PS_ACL_FOLLOW), -1);
    EXPECT_EQ(errno, ENOSPC);

    struct Case {
        const char* what;
        std::vector<psAclEntry> list;
        int err;
    } cases[] = {
        {"unknown type", entries({{0x40, PS_ACL_NO_ID, 4, 0}}), EINVAL},
        {"permission beyond rwx", entries({{PS_ACL_USER_OBJ, PS_ACL_NO_ID, 8, 0}}), EINVAL},
        {"named entry without mask",
         entries({{PS_ACL_USER_OBJ, PS_ACL_NO_ID, 6, 0},
                  {PS_ACL_USER, 7, 4, 0},
                  {PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 4, 0},
                  {PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 0, 0}}),
         EINVAL},
        {"default list on a file",
         entries({{PS_ACL_DEFAULT | PS_ACL_USER_OBJ, PS_ACL_NO_ID, 6, 0},
                  {PS_ACL_DEFAULT | PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 4, 0},
                  {PS_ACL_DEFAULT | PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 0, 0}}),
         EACCES},
    };
    for (Case& c : cases) {
        errno = 0;
        EXPECT_EQ(psAcl(file.c_str(), PS_ACL_SET, (int)c.list.size(), c.list.data(), PS_ACL_FOLLOW), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    EXPECT_EQ(psAcl(file.c_str(), 9, 0, nullptr, PS_ACL_FOLLOW), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(psAcl((dir + "/missing").c_str(), PS_ACL_CNT, 0, nullptr, PS_ACL_FOLLOW), -1);
    EXPECT_EQ(errno, ENOENT);
    // The list is unchanged by the refused calls.
    EXPECT_TRUE(same(getAll(file), kFileList));
}

TEST_F(PsAclTest, SymbolicLinkItselfHasNoList)
{
    std::vector<psAclEntry> list = kFileList;
    ASSERT_EQ(psAcl(file.c_str(), PS_ACL_SET, 5, list.data(), PS_ACL_FOLLOW), 0);
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    EXPECT_EQ(psAcl(link.c_str(), PS_ACL_CNT, 0, nullptr, PS_ACL_FOLLOW), 5);
    EXPECT_EQ(psAcl(link.c_str(), PS_ACL_CNT, 0, nullptr, PS_ACL_NOFOLLOW), 0);
    // Setting by the link's own name never reaches the target.
    std::vector<psAclEntry> other = kFileList;
    other[1].a_id = 999;
    errno = 0;
    EXPECT_EQ(psAcl(link.c_str(), PS_ACL_SET, 5, other.data(), PS_ACL_NOFOLLOW), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_TRUE(same(getAll(file), kFileList));
}

// A file system without list support, injected below the layer.
ssize_t unsupportedGet(const char*, int, int, const char*, void*, size_t)
{
    errno = EOPNOTSUPP;
    return -1;
}
int unsupportedSet(const char*, int, int, const char*, const void*, size_t)
{
    errno = EOPNOTSUPP;
    return -1;
}

TEST_F(PsAclTest, FileSystemWithoutLists)
{
    psAclSysOps ops = *psAclDefaultSysOps();
    ops.getxattr = unsupportedGet;
    ops.setxattr = unsupportedSet;
    psAclSetSysOps(&ops);
    EXPECT_EQ(psAcl(file.c_str(), PS_ACL_CNT, 0, nullptr, PS_ACL_FOLLOW), 0);
    psAclEntry none[1];
    EXPECT_EQ(psAcl(file.c_str(), PS_ACL_GET, 1, none, PS_ACL_FOLLOW), 0);
    std::vector<psAclEntry> list = kFileList;
    errno = 0;
    EXPECT_EQ(psAcl(file.c_str(), PS_ACL_SET, 5, list.data(), PS_ACL_FOLLOW), -1);
    EXPECT_TRUE(errno == EOPNOTSUPP || errno == ENOTSUP);
}

} // namespace
