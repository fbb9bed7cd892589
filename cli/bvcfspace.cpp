// The file-space table (QUERY FILESPACE, DELETE FILESPACE) and CANCEL
// RESTORE.
#include "cli/bvcmisc.h"

#include "cli/bvcmain.h"
#include "runtime/nlmsg.h"

int QueryFilespace()
{
    nlprintf(BVC_MSG_NOT_AVAILABLE);
    return -1;
}

int PrintFilespaceTable(CorrSTable* table, CorrSEntry** entries)
{
    (void)table;
    return entries == nullptr ? 124 : 0;
}

int DeleteFilespace()
{
    nlprintf(BVC_MSG_NOT_AVAILABLE);
    return -1;
}

int CancelRestore()
{
    nlprintf(BVC_MSG_NOT_AVAILABLE);
    return -1;
}
