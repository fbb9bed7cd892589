// Tests of the error-number translation table.
#include <gtest/gtest.h>

#include <cerrno>

#include "unixware/pserrno.h"

namespace {

struct ErrnoCase {
    u32 err;
    int rc;
    const char* what;
};

// Every entry of the table, by the platform's names.
const ErrnoCase kKnown[] = {
    {0, 0, "no error"},
    {EPERM, 106, "EPERM"},
    {ENOENT, 104, "ENOENT"},
    {EIO, 164, "EIO"},
    {E2BIG, 102, "E2BIG"},
    {EAGAIN, 112, "EAGAIN"},
    {ENOMEM, 102, "ENOMEM"},
    {EACCES, 106, "EACCES"},
    {EEXIST, 108, "EEXIST"},
    {ENODEV, 104, "ENODEV"},
    {ENOTDIR, 106, "ENOTDIR"},
    {EISDIR, 106, "EISDIR"},
    {ENFILE, 164, "ENFILE"},
    {EMFILE, 164, "EMFILE"},
    {ETXTBSY, 116, "ETXTBSY"},
    {EFBIG, 166, "EFBIG"},
    {ENOSPC, 111, "ENOSPC"},
    {EROFS, 106, "EROFS"},
    {EDEADLK, 106, "EDEADLK"},
    {EREMOTE, 163, "EREMOTE"},
    {ENAMETOOLONG, 119, "ENAMETOOLONG"},
    {ELOOP, 118, "ELOOP"},
    {ENOTEMPTY, 164, "ENOTEMPTY"},
    {ETIMEDOUT, 106, "ETIMEDOUT"},
    {EHOSTDOWN, 164, "EHOSTDOWN"},
    {EHOSTUNREACH, 164, "EHOSTUNREACH"},
    {ESTALE, 171, "ESTALE"},
};

// Errors without a code of their own, among them the numbers the names above
// had on the old platform (which mean something else, or nothing, here).
const ErrnoCase kUnexpected[] = {
    {EINVAL, 131, "EINVAL"},
    {EBADF, 131, "EBADF"},
    {ECONNRESET, 131, "ECONNRESET"},
    {78, 131, "old ENAMETOOLONG number"},
    {90, 131, "old ELOOP number"},
    {93, 131, "old ENOTEMPTY number"},
    {145, 131, "old ETIMEDOUT number"},
    {151, 131, "old ESTALE number"},
    {EHWPOISON + 1, 131, "beyond the platform's list"},
    {171, 131, "beyond the old table"},
    {0xFFFFFFFFu, 131, "largest u32"},
};

} // namespace

TEST(TransErrno, EveryTableEntryByName)
{
    for (const ErrnoCase& c : kKnown)
        EXPECT_EQ(TransErrno(c.err, "test"), c.rc) << c.what;
}

TEST(TransErrno, OtherNumbersAreUnexpected)
{
    for (const ErrnoCase& c : kUnexpected)
        EXPECT_EQ(TransErrno(c.err, "test"), c.rc) << c.what << " (" << c.err << ")";
}

TEST(TransErrno, KeepsErrnoAndToleratesNoCallerName)
{
    errno = EXDEV;
    EXPECT_EQ(TransErrno(EINVAL, nullptr), 131);
    EXPECT_EQ(TransErrno(ENOSPC, nullptr), 111);
    EXPECT_EQ(errno, EXDEV);
}
