// High-level queries: the to date and the query of one directory's newest
// server version. See engine/highlev.h.
#include "engine/highlev.h"

#include <cstring>

#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "protocol/cuobj.h"
#include "protocol/cuqry.h"
#include "protocol/cutxn.h"

namespace {

const nfDate* toDate = nullptr;

} // namespace

void hlSettoDate(const nfDate* date) { toDate = date; }

void hlResettoDate() { toDate = nullptr; }

const nfDate* hlGettoDate() { return toDate; }

int hlQryOneObj(SessionObject* sess, u8 qryClass, FileSpec* spec, u8 state, const char* node, const char* owner,
                u8 flag, attrib* attr, ServerAttrib* sattr, const char* description)
{
    if (sess == nullptr || spec == nullptr || attr == nullptr || sattr == nullptr)
        return RC_INVALID_PARM;
    // An unknown class opens no transaction that nothing would close.
    if (qryClass != HL_CLASS_BACKUP && qryClass != HL_CLASS_ARCHIVE)
        return 0;
    if (int rc = cuBeginTxn(sess); rc != 0)
        return rc;
    nfDate low, high;
    dateSetMinusInfinite(&low);
    dateSetPlusInfinite(&high);
    int rc = qryClass == HL_CLASS_BACKUP
                 ? cuBackQry(sess, node, spec, CU_OBJ_DIR, 0, 0, owner, state, flag, &low)
                 : cuArchQry(sess, node, spec, CU_OBJ_DIR, 0, 0, owner, 2, &low, &high, &low, &high, description);
    if (rc != 0)
        return rc;

    std::memset(sattr, 0, sizeof *sattr);
    static char hl[CU_HL_SIZE], ll[CU_LL_SIZE];
    static char bestHl[CU_HL_SIZE], bestLl[CU_LL_SIZE];
    bool found = false;
    for (;;) {
        u32 fsID = 0;
        attrib a{};
        ServerAttrib s{};
        rc = qryClass == HL_CLASS_BACKUP
                 ? cuGetBackQryResp(sess, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &s)
                 : cuGetArchQryResp(sess, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &s, nullptr, 0);
        if (rc != 0)
            break;
        if (toDate != nullptr && dateCmp(&s.insDate, toDate) > 0)
            continue;
        if (std::memcmp(&s.insDate, &sattr->insDate, sizeof(nfDate)) > 0) {
            *attr = a;
            *sattr = s;
            std::memcpy(bestHl, hl, sizeof hl);
            std::memcpy(bestLl, ll, sizeof ll);
            found = true;
        }
    }
    if (rc == RC_PROTOCOL_ERROR)
        cuFlushServerStream(sess);
    if (rc != RC_FINISHED)
        return rc;
    if (found && (fmSetPathName(spec, bestHl) != 0 || fmSetFileName(spec, bestLl) != 0))
        return RC_NO_MEMORY;
    return 0;
}
