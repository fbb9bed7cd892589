// The backup and archive commands (the engine is not linked in yet).
#include "cli/bvcback.h"

#include "cli/bvcmain.h"
#include "runtime/nlmsg.h"

namespace {
int notYet()
{
    nlprintf(BVC_MSG_NOT_AVAILABLE);
    return -1;
}
} // namespace

int BvcIncrBack(SessionObject*) { return notYet(); }
int BvcSelBack(SessionObject*) { return notYet(); }
int BvcArchive(SessionObject*) { return notYet(); }
