// Error-number translation: the platform's errno values, by name, to the
// system's return codes, with the error-log and trace lines of a failure.
#include "unixware/pserrno.h"

#include <cerrno>

#include "runtime/trace.h"

namespace {

struct ErrnoCode {
    int err;
    int rc;
};

// Every error with a code of its own; all others are unexpected.
constexpr ErrnoCode kErrnoCodes[] = {
    {EPERM, RC_ACCESS_DENIED},
    {ENOENT, RC_NOT_FOUND},
    {EIO, PS_RC_SYSTEM_ERROR},
    {E2BIG, RC_NO_MEMORY},
    {EAGAIN, PS_RC_TRY_AGAIN},
    {ENOMEM, RC_NO_MEMORY},
    {EACCES, RC_ACCESS_DENIED},
    {EEXIST, RC_ALREADY_EXISTS},
    {ENODEV, RC_NOT_FOUND},
    {ENOTDIR, RC_ACCESS_DENIED},
    {EISDIR, RC_ACCESS_DENIED},
    {ENFILE, PS_RC_SYSTEM_ERROR},
    {EMFILE, PS_RC_SYSTEM_ERROR},
    {ETXTBSY, PS_RC_FILE_IN_USE},
    {EFBIG, RC_FILE_TOO_LARGE},
    {ENOSPC, PS_RC_DISK_FULL},
    {EROFS, RC_ACCESS_DENIED},
    {EDEADLK, RC_ACCESS_DENIED},
    {EREMOTE, PS_RC_REMOTE_OBJECT},
    {ENAMETOOLONG, PS_RC_NAME_TOO_LONG},
    {ELOOP, RC_SYMLINK_LOOP},
    {ENOTEMPTY, PS_RC_SYSTEM_ERROR},
    {ETIMEDOUT, RC_ACCESS_DENIED},
    {EHOSTDOWN, PS_RC_SYSTEM_ERROR},
    {EHOSTUNREACH, PS_RC_SYSTEM_ERROR},
    {ESTALE, RC_STALE_HANDLE},
};

// The highest error number of this platform's list.
constexpr u32 kErrnoLimit = EHWPOISON;

int lookup(u32 errNum)
{
    for (const ErrnoCode& e : kErrnoCodes)
        if ((u32)e.err == errNum)
            return e.rc;
    return RC_UNEXPECTED;
}

} // namespace

int TransErrno(u32 errNum, const char* callerName)
{
    if (errNum == 0)
        return RC_OK;
    int saved = errno;
    const char* who = callerName ? callerName : "";
    int rc;
    if (errNum > kErrnoLimit) {
        trLogPrintf(TR_POS, TR_FILEOPS, "TransErrno: Larger than errno in %s, errno = %d\n", who,
                    (int)errNum);
        rc = RC_UNEXPECTED;
    } else {
        rc = lookup(errNum);
        if (rc == RC_UNEXPECTED)
            trLogPrintf(TR_POS, TR_FILEOPS, "TransErrno: Unexpected error from %s, errno = %d\n",
                        who, (int)errNum);
    }
    if (Trace[TR_FILEOPS] || Trace[TR_ERROR])
        trPrintf(TR_POS, "TransErrno: Received error from %s, errno = %d, rc = %d\n", who,
                 (int)errNum, rc);
    errno = saved;
    return rc;
}
