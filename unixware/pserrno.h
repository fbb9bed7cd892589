// Translation of the platform's error numbers into the system's return codes.
// The table is keyed by the symbolic error names of this platform, so a code
// always follows the meaning of the error, whatever number the platform gives it.
#pragma once

#include "runtime/bvttypes.h"

// Codes only this translation hands out (the others are in runtime/bvttypes.h).
constexpr int PS_RC_DISK_FULL = 111;       // ENOSPC
constexpr int PS_RC_TRY_AGAIN = 112;       // EAGAIN
constexpr int PS_RC_FILE_IN_USE = 116;     // ETXTBSY
constexpr int PS_RC_NAME_TOO_LONG = 119;   // ENAMETOOLONG
constexpr int PS_RC_REMOTE_OBJECT = 163;   // EREMOTE
constexpr int PS_RC_SYSTEM_ERROR = 164;    // EIO, ENFILE, EMFILE, ENOTEMPTY, host down

// Returns the code for errNum: 0 for 0, the table's code for an error it
// knows, RC_UNEXPECTED (131) for every other number. An unknown number writes
// an error-log line (class FILEOPS) naming callerName, the failing operation;
// with FILEOPS or ERROR on, the translation is traced. errno is left as it was.
int TransErrno(u32 errNum, const char* callerName);

