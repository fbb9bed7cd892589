// The QUERY listings of the server's holdings: backup versions and archive
// copies, management classes, restartable restores, schedules.
#include "cli/bvcmisc.h"

#include "cli/bvcmain.h"
#include "runtime/nlmsg.h"

int QueryBA(u32 kind)
{
    (void)kind;
    nlprintf(BVC_MSG_NOT_AVAILABLE);
    return -1;
}

int QueryMC()
{
    nlprintf(BVC_MSG_NOT_AVAILABLE);
    return -1;
}

int DisplayMC(MgmtClass* mc)
{
    (void)mc;
    return -1;
}

int QueryRE()
{
    nlprintf(BVC_MSG_NOT_AVAILABLE);
    return -1;
}

int QuerySched()
{
    nlprintf(BVC_MSG_NOT_AVAILABLE);
    return 1;
}

int QueryDevelopers()
{
    return 0;
}
