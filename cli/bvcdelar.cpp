// DELETE ARCHIVE: the archive copies that match the operand, listed,
// confirmed and deleted.
#include "cli/bvcdelar.h"

#include <cstdio>
#include <cstring>

#include "cli/bvcbstat.h"
#include "cli/bvcmain.h"
#include "cli/bvcpick.h"
#include "cli/bvcrest.h"
#include "cli/bvcutil.h"
#include "cli/bvtccb.h"
#include "cli/clcutil.h"
#include "engine/restmisc.h"
#include "engine/restproc.h"
#include "filesys/fmfspec.h"
#include "filesys/fmparse.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/nlmsg.h"
#include "runtime/trace.h"

namespace {

// Deletes the server's archive copies that match one file specification. The steps run in a fixed
// order: check session and permission, resolve the operand to a file space, build the list of
// matches, let the user pick and confirm, then delete with the backup progress callback.
// DeleteCommand holds what is made on the way and releases it on every return, so the early exits
// do not free anything themselves. An empty list, a cancelled pick or a No ends with 0.
constexpr u32 MSG_NO_OPERAND = 1079;
constexpr u32 MSG_NOT_THIS_COMMAND = 1081;
constexpr u32 MSG_NO_ARCHIVE_FS = 1083;
constexpr u32 MSG_NOTHING_FOUND = 1092;
constexpr u32 MSG_NOT_ALLOWED = 1127;
constexpr u32 MSG_DELETE_ASK = 11316;
constexpr u32 MSG_OPERATION = 11154;
constexpr u32 MSG_OP_DONE = 11160;
constexpr u32 MSG_OP_FAILED = 11161;
constexpr u32 MSG_STOPPED = 1074;

constexpr int RC_REFUSED = -1;
constexpr int RC_SESSION = 1;
// SESS_ARCHIVE_DELETE: the server forbids the node to delete archive copies.
constexpr u8 ARCHIVE_DELETE_FORBIDDEN = 2;
// The list builder's result when the server holds nothing that matches.
constexpr int RC_NOTHING_MATCHED = 2;
// parseRestOperand fills FM_FS_NAME_OUT_SIZE bytes.
constexpr size_t FS_NAME_SIZE = FM_FS_NAME_OUT_SIZE;

struct DeleteCommand {
    RestoreObj* obj = nullptr;
    RestSpec spec{};
    // The spec is held by value and has no null state, so this flag tells the destructor whether
    // there is anything to destroy.
    bool specMade = false;
    FileSpec* source = nullptr;
    // Releases in the reverse order of use: the spec was set up from source and obj, so it goes
    // first and obj last.
    ~DeleteCommand()
    {
        if (specMade)
            rmDestroyRestSpec(&spec);
        if (source != nullptr)
            fmDeleteFileSpec(source);
        if (obj != nullptr)
            delete_RestoreObj(obj);
    }
};

} // namespace

int BvcDeleteArchive(SessionObject* sess)
{
    bvtcCB& cb = bvtcCb;
    // Operand 0 is the subcommand word, operand 1 the file specification.
    if (cb.operandCount < 2 || cb.operands == nullptr || cb.operands[1] == nullptr) {
        nlfprintf(stderr, MSG_NO_OPERAND);
        return RC_REFUSED;
    }
    if (int rc = CheckSession(sess, 1)) {
        ProcessError2(rc, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return RC_SESSION;
    }
    // Read only after CheckSession has succeeded, since the permission comes from the session's
    // data.
    if (sess->sessGetUint8(sess, SESS_ARCHIVE_DELETE) == ARCHIVE_DELETE_FORBIDDEN) {
        nlfprintf(stderr, MSG_NOT_ALLOWED);
        return RC_SESSION;
    }
    DeleteCommand c;
    c.obj = new_RestoreObj(sess, RM_TYPE_RESTORE, nullptr, nullptr);
    if (c.obj == nullptr) {
        ProcessError2(RC_NO_MEMORY, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return RC_REFUSED;
    }
    const char* operand = cb.operands[1];
    // Filled by parseRestOperand, then used for the spec, the pick list and the final error
    // message.
    char fsName[FS_NAME_SIZE] = "";
    c.source = parseRestOperand(operand, sess->sessGetString(sess, SESS_ACCESS_NODE), fsName, cb.corrSTable, sess);
    if (c.source == nullptr) {
        nlfprintf(stderr, MSG_NOT_THIS_COMMAND, operand);
        return RC_REFUSED;
    }
    // An ID of 0 means the operand's file space has no archive entry to work on, so the command
    // ends before a spec is made.
    if (c.source->fsID == 0) {
        nlfprintf(stderr, MSG_NO_ARCHIVE_FS, fmGetFullName(c.source));
        return RC_REFUSED;
    }
    rmInitDefaultSpec(c.obj, &c.spec, c.source, nullptr, RM_KIND_DELETE_ARCHIVE);
    // Set before the remaining set-up steps, so the spec is destroyed even if rmInitFinalSpec
    // fails.
    c.specMade = true;
    InitRestSpec(&c.spec, fsName);
    if (rmInitFinalSpec(c.obj, &c.spec) != 0) {
        ProcessError2(RC_NO_MEMORY, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return RC_REFUSED;
    }
    // The server's "nothing matched" is an empty list, not a failure.
    int built = rpBuildRestList(c.obj, &c.spec);
    if (built != 0 && built != RC_NOTHING_MATCHED)
        return RC_REFUSED;
    // Emptiness can show in two ways, as the result 2 or as a successful build with nothing
    // listed. Both print the message and return 0.
    if (built == RC_NOTHING_MATCHED || c.spec.listed == 0) {
        nlfprintf(stderr, MSG_NOTHING_FOUND);
        return 0;
    }
    // A cancelled pick list deletes nothing, without a message.
    if (cb.pick && pkPickHandler(c.obj, &c.spec, fsName, PK_MODE_DELETE_ARCHIVE) == 0) {
        // The list has been built by now, so leaving without a deletion goes through rpAbort, here
        // and after a No.
        rpAbort(c.obj);
        return 0;
    }
    // noPrompt skips only this question; a requested pick list has already been shown.
    if (!cb.noPrompt) {
        nlprintf(MSG_DELETE_ASK);
        if (!PromptYN()) {
            rpAbort(c.obj);
            nlprintf(MSG_STOPPED);
            return 0;
        }
    }
    // Made only after the last early exit, so the timers always reach the clean-up below. A return
    // added in between would have to call it too.
    cgBackupStatus status{};
    cgInitBackupStatus(&status);
    int rc = rpDoArDel(c.obj, &c.spec, BackNotifyFunc, &status);
    char operation[NL_MSG_BUFFER_SIZE];
    // The operation's name is an insert of both closing messages; if it cannot be loaded, they
    // print without it.
    if (nlMessage(MSG_OPERATION, operation) != 0)
        operation[0] = '\0';
    if (rc == 0) {
        nlprintf(MSG_OP_DONE, operation);
    } else {
        nlprintf(MSG_OP_FAILED, operation);
        ProcessError2(rc, sess, fsName, nullptr, nullptr, 0, TR_POS);
    }
    cgCleanupBackupStatus(&status);
    // A failed deletion is the command's result, so the exit status shows it.
    return rc;
}
