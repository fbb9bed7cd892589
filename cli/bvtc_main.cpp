// bvtc, the backup-archive command-line client. Its passwords leave the
// argument list before anything else runs: the program parses a copy.
//
// The copy built for the tests (BVTC_TEST_SWITCHES) reads the length of a
// scheduler second, and of a second of the session's reopen loop, in
// milliseconds from BVTC_TEST_SECOND_MS before the normal start-up (the
// transport's wait after a read of nothing shrinks with it), and from
// BVTC_TEST_LOCALFS_RC a code with which every refresh of the local
// file-system list before a scheduled command fails; the installed program
// has no such switch.
#include <cstdlib>

#include "cli/bvcmain.h"
#include "cli/clcparse.h"
#include "runtime/psargs.h"
#ifdef BVTC_TEST_SWITCHES
#include "cli/schedrun.h"
#include "protocol/signon.h"
#include "unixware/pstcp.h"
#endif

int main(int argc, char** argv)
{
#ifdef BVTC_TEST_SWITCHES
    if (const char* ms = std::getenv("BVTC_TEST_SECOND_MS")) {
        long v = std::strtol(ms, nullptr, 10);
        if (v > 0 && v <= 1000) {
            schedSetTestSecond((u32)v);
            scSetReopenTestSecond((u32)v);
            tcpSetTestWaits(TcpTestWaits{(u32)(TCP_ZERO_READ_WAIT_MS * (u32)v / 1000), TCP_LOOKUP_RETRY_SECS});
        }
    }
    if (const char* rc = std::getenv("BVTC_TEST_LOCALFS_RC"))
        schedSetTestLocalFsFailure((int)std::strtol(rc, nullptr, 10));
#endif
    char** args = psWipeSecretArgs(argc, argv, &clcSecretRule);
    if (args == nullptr)
        OutOfMemory(__LINE__);
    int rc = bvcmain(argc, args);
    psFreeArgCopy(args);
    return psExitStatus(rc);
}
