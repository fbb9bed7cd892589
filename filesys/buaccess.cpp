// Access-rule validation (see buaccess.h).
#include "filesys/buaccess.h"

#include <cstring>
#include <string>

#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "filesys/fmparse.h"
#include "protocol/cufs.h"
#include "protocol/cuobj.h"
#include "protocol/cuqry.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/date.h"
#include "runtime/optaccess.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"

namespace {

// The flag byte of the validation's queries.
constexpr u8 QUERY_FLAG = 2;

// The low-level part that names every object of a directory: "/*".
std::string anyObject() { return std::string(gStrDirDelimiter) + gStrOSAnyMatch; }

// The spec of a rule for everything: empty file space, hl "*", ll "/*".
bool setAnything(FileSpec* spec)
{
    return fmSetFileSpace(spec, "") == 0 && fmSetPathName(spec, gStrOSAnyMatch) == 0 &&
           fmSetFileName(spec, anyObject().c_str()) == 0 && fmSetfsID(spec, 0) == 0;
}

// Reads the query's replies to the end of the list.
int drainList(SessionObject* sess, bool backup)
{
    char hl[CU_HL_SIZE], ll[CU_LL_SIZE];
    attrib attr{};
    ServerAttrib sattr{};
    u32 fsID = 0;
    for (;;) {
        int rc = backup ? cuGetBackQryResp(sess, &fsID, hl, sizeof hl, ll, sizeof ll, &attr, &sattr)
                        : cuGetArchQryResp(sess, &fsID, hl, sizeof hl, ll, sizeof ll, &attr, &sattr, nullptr, 0);
        if (rc == 0)
            continue;
        if (rc == RC_FINISHED)
            return BU_ACCESS_VALID;
        if (rc == RC_ABORT_NO_MATCH)
            return BU_ACCESS_NO_MATCH;
        if (Trace[TR_GENERAL])
            trPrintf(TR_POS, "buValidateAccess: the query ended with rc %d\n", rc);
        // A reply the reader refused leaves the list open: the rest is read
        // and dropped so that the session stays in step (not after a refused
        // EndTxn, which ended the list).
        if (rc == RC_PROTOCOL_ERROR && cuVerbCode(sess->sessGetBufferP(sess)) != VB_ENDTXN)
            cuFlushServerStream(sess);
        return BU_ACCESS_QUERY_FAILED;
    }
}

} // namespace

int buValidateAccess(SessionObject* sess, u8 kind, FileSpec** spec, CorrSTable* table, const char* operand)
{
    if (sess == nullptr || spec == nullptr)
        return BU_ACCESS_BAD_OPERAND;
    bool ownSpec = optAccessClientType() == ctCLAPI;
    bool everything = operand != nullptr && std::strcmp(operand, gStrOSAnyMatch) == 0;
    if (!ownSpec)
        *spec = nullptr;

    if (everything) {
        if (!ownSpec)
            *spec = fmNewFileSpec("", gStrOSAnyMatch, anyObject().c_str());
        if (*spec == nullptr || !setAnything(*spec))
            return BU_ACCESS_BAD_OPERAND;
        return BU_ACCESS_VALID;
    }

    const char* node = sess->sessGetString(sess, SESS_ACCESS_NODE);
    const char* owner = sess->sessGetString(sess, SESS_ACCESS_OWNER);
    if (!ownSpec) {
        if (operand == nullptr || table == nullptr)
            return BU_ACCESS_BAD_OPERAND;
        // The parser bounds the name it writes to FM_FS_NAME_OUT_SIZE bytes.
        char fsName[FM_FS_NAME_OUT_SIZE];
        *spec = parseRestOperand(operand, node, fsName, table, sess);
    }
    FileSpec* s = *spec;
    if (s == nullptr)
        return BU_ACCESS_BAD_OPERAND;
    if (s->fsID == 0)
        return BU_ACCESS_NO_FILESPACE;
    if (s->ll == nullptr || s->ll[0] == '\0')
        if (fmSetFileName(s, anyObject().c_str()) != 0)
            return BU_ACCESS_BAD_OPERAND;

    if (cuBeginTxn(sess) != 0)
        return BU_ACCESS_QUERY_FAILED;
    bool backup = kind == CU_ACCESS_BACKUP;
    int rc = 0;
    if (backup) {
        rc = cuBackQry(sess, node, s, CU_OBJ_FILE, 0, 0, owner, CU_STATE_ANY, QUERY_FLAG, nullptr);
    } else {
        nfDate low{}, high{};
        dateSetMinusInfinite(&low);
        dateSetPlusInfinite(&high);
        rc = cuArchQry(sess, node, s, CU_OBJ_FILE, 0, 0, owner, QUERY_FLAG, &low, &high, &low, &high,
                       gStrOSAnyMatch);
    }
    if (rc != 0)
        return BU_ACCESS_QUERY_FAILED;
    return drainList(sess, backup);
}
