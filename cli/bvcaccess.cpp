// Access rules: their listing (QUERY ACCESS), their numbered listing with
// the deletion prompt (DELETE ACCESS) and SET ACCESS.
#include "cli/bvcmisc.h"

#include "cli/bvcmain.h"
#include "runtime/nlmsg.h"

int PrintAccess(u32 mode)
{
    (void)mode;
    nlprintf(BVC_MSG_NOT_AVAILABLE);
    return -1;
}

int SetAccess()
{
    nlprintf(BVC_MSG_NOT_AVAILABLE);
    return -1;
}
