// bvtc, the backup-archive command-line client. Its passwords leave the
// argument list before anything else runs: the program parses a copy.
#include "cli/bvcmain.h"
#include "cli/clcparse.h"
#include "runtime/psargs.h"

int main(int argc, char** argv)
{
    char** args = psWipeSecretArgs(argc, argv, &clcSecretRule);
    if (args == nullptr)
        OutOfMemory(__LINE__);
    int rc = bvcmain(argc, args);
    psFreeArgCopy(args);
    return psExitStatus(rc);
}
