// High-level queries: the to date, the query of one directory's newest
// server version and the archive-description checks. See engine/highlev.h.
#include "engine/highlev.h"

#include <cstring>

#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "protocol/cuobj.h"
#include "protocol/cuqry.h"
#include "protocol/cutxn.h"
#include "protocol/session.h"
#include "runtime/hooks.h"
#include "runtime/llist.h"
#include "runtime/mempool.h"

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

int hlQryUniqueArchDescr(SessionObject* sess, LinkedList* list, int pool, const char* pattern, const char* node,
                         const char* owner, u32 cont)
{
    if (sess == nullptr || list == nullptr)
        return RC_INVALID_PARM;
    if (!sess->sessTestFuncMap(sess, HL_FUNC_DESC_QUERY))
        return HL_RC_NO_FUNCTION;
    if (int rc = cuBeginTxn(sess); rc != 0)
        return rc;
    nfDate low, high;
    dateSetMinusInfinite(&low);
    dateSetPlusInfinite(&high);
    if (int rc = cuArchDescQry(sess, node, owner, &low, &high, pattern); rc != 0)
        return rc;
    static char desc[CU_HL_SIZE], who[CU_NAME_SIZE], text[CU_HL_SIZE];
    u32 count = 0;
    for (;;) {
        ArchDescRecord r{};
        int rc = cuGetArchDescQryResp(sess, desc, sizeof desc, who, sizeof who, &r.value, text, sizeof text,
                                      &r.date, &r.byteValue, cont);
        if (rc == RC_FINISHED || rc == 2)
            return 0;
        if (rc != 0) {
            if (rc == RC_PROTOCOL_ERROR)
                cuFlushServerStream(sess);
            return rc;
        }
        auto* rec = static_cast<ArchDescRecord*>(mpAlloc(pool, (i32)sizeof(ArchDescRecord)));
        if (rec != nullptr) {
            *rec = r;
            rec->description = mpStrDup(pool, desc);
            rec->owner = mpStrDup(pool, who);
            rec->text = mpStrDup(pool, text);
        }
        if (rec == nullptr || rec->description == nullptr || rec->owner == nullptr || rec->text == nullptr ||
            list->llInsertAtBottom(list, rec) == nullptr) {
            cuFlushServerStream(sess);
            return RC_NO_MEMORY;
        }
        if (++count % 50 == 0)
            SwitchProcess(0);
    }
}

int hlIsDescriptionUnique(SessionObject* sess, const char* pattern, const char* node, const char* owner, u32 cont,
                          u32* unique)
{
    if (unique == nullptr)
        return RC_INVALID_PARM;
    *unique = 0;
    if (sess == nullptr)
        return RC_INVALID_PARM;
    if (!sess->sessTestFuncMap(sess, HL_FUNC_DESC_QUERY))
        return HL_RC_NO_FUNCTION;
    int pool = mpCreate(1);
    LinkedList* list = pool < 0 ? nullptr : new_LinkedList(nullptr);
    if (list == nullptr) {
        if (pool >= 0)
            mpDestroy(pool);
        return RC_NO_MEMORY;
    }
    int rc = hlQryUniqueArchDescr(sess, list, pool, pattern, node, owner, cont);
    if (rc == 0 && list->llGetNumItems(list) == 0)
        *unique = 1;
    delete_LinkedList(list);
    mpDestroy(pool);
    return rc;
}
