// RESTORE, RETRIEVE and RESTART RESTORE: operands to specifications, the
// choice of road, the restart menu.
#include "cli/bvcrest.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

#include "cli/bvcmain.h"
#include "cli/bvcmisc.h"
#include "cli/bvcpick.h"
#include "cli/bvcrstat.h"
#include "cli/bvcutil.h"
#include "cli/bvtccb.h"
#include "cli/clcparse.h"
#include "cli/clcutil.h"
#include "engine/noqryres.h"
#include "engine/restmisc.h"
#include "engine/restproc.h"
#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "filesys/fmparse.h"
#include "filesys/fsinfo.h"
#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/nlmsg.h"
#include "runtime/nls.h"
#include "runtime/nlsglobal.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

constexpr u32 MSG_BAD_SPEC = 1071;
constexpr u32 MSG_NO_OPERAND = 1079;
constexpr u32 MSG_NOT_THIS_COMMAND = 1081;
constexpr u32 MSG_BAD_DEST = 1082;
constexpr u32 MSG_NO_ARCHIVE_FS = 1083;
constexpr u32 MSG_NO_BACKUP_FS = 1084;
constexpr u32 MSG_NO_DIRECTORY = 1090;
constexpr u32 MSG_NOTHING_FOUND = 1092;
constexpr u32 MSG_NO_PIT = 1093;
constexpr u32 MSG_CODE_162 = 1251;
constexpr u32 MSG_OTHER_NODE = 1906;

constexpr int RC_REFUSED = -1;
constexpr int RC_SESSION = 1;
// The session was lost while the pick list was shown.
constexpr int RC_SESSION_LOST = 500;
// Server function-map bit of the no-query restore and of point-in-time restores.
constexpr u8 FUNC_NO_QUERY = 6;
// fioStatFS results named by the destination check.
constexpr int RC_NO_FILE_SYSTEM = 133;
constexpr int RC_CODE_162 = 162;
// mkdir failure named by its own message.
constexpr int RC_MKDIR_FAILED = 126;
// No-query results that end the command as success.
constexpr int NQR_RC_OK_126 = 126;
constexpr int NQR_RC_OK_264 = 264;
constexpr i32 SUBDIR_YES = 1;
// parseRestOperand fills FM_FS_NAME_OUT_SIZE bytes.
constexpr size_t FS_NAME_SIZE = FM_FS_NAME_OUT_SIZE;

// Lets a null string field be compared or printed as an empty one.
const char* text(const char* s) { return s != nullptr ? s : ""; }


// Node names compare without case, in the locale's code set.
bool sameNode(const char* a, const char* b)
{
    // Without a loaded language object the comparison falls back to strcasecmp, so the node check
    // in restoreOrRetrieve still works.
    NlsGlobalObject* g = getNlsGlobalObjectHandle();
    if (g == nullptr || g->nls == nullptr)
        return strcasecmp(a, b) == 0;
    return g->nls->StriCmp(a, b) == 0;
}


// Lets parseDestination accept the root itself, which has neither path nor name and would
// otherwise be refused. The result of fmGetFullName is dropped; the call comes before the flag is
// read.
bool isRootSpace(FileSpec* spec)
{
    fmGetFullName(spec);
    return spec->fnIsRoot != 0 || std::strcmp(text(spec->fs), spec->dirDelimiterStr) == 0;
}

// The whole-file-space, whole-directory and wildcard flags of the source.
void setSourceFlags(RestSpec* spec)
{
    FileSpec* src = spec->source;
    if (src == nullptr)
        return;
    if (fmNoPathOrName(src))
        spec->wholeFileSpace = spec->wholeDirectory = spec->wildcard = 1;
    spec->wildcard = fmHasWildcards(src) ? 1 : 0;
    // The whole directory counts as selected when the name part matches everything, not for a
    // narrower pattern. takesNoQueryRoad depends on this flag, so setting it more freely would
    // send partial selections down that road.
    if (spec->wildcard && fmLowLevelIsAll(src))
        spec->wholeDirectory = 1;
}

// Everything one command holds; released on every return.
struct RestCommand {
    // Must stay the first member: restoreOrRetrieve builds the struct with the session as its
    // single initializer, and the other members take their defaults.
    SessionObject* sess;
    cgRestoreStatus status{};
    RestoreObj* obj = nullptr;
    RestSpec spec{};
    // Set right after rmInitDefaultSpec, so that an early return does not destroy a specification
    // that was not yet initialised.
    bool specMade = false;
    FileSpec* source = nullptr;
    FileSpec* dest = nullptr;
    RestartList* restarts = nullptr;
    char fsName[FS_NAME_SIZE] = "";

    // The order is the reverse of the dependencies: the specification goes first because it was
    // made from the source, the destination and the restore object, and the status goes last
    // because the restore object was created with a pointer to it.
    ~RestCommand()
    {
        if (specMade)
            rmDestroyRestSpec(&spec);
        if (restarts != nullptr)
            delete_RestartList(restarts);
        if (dest != nullptr)
            fmDeleteFileSpec(dest);
        if (source != nullptr)
            fmDeleteFileSpec(source);
        if (obj != nullptr)
            delete_RestoreObj(obj);
        cgCleanupRestoreStatus(&status);
    }
    const char* sourceFs() const { return source != nullptr ? text(source->fs) : fsName; }
};

// The source operand; -1 after the refusal's message.
int parseSource(RestCommand& c, const char* operand)
{
    bvtcCB& cb = bvtcCb;
    const char* node = c.sess->sessGetString(c.sess, SESS_ACCESS_NODE);
    c.source = parseRestOperand(operand, node, c.fsName, cb.corrSTable, c.sess);
    if (c.source == nullptr || fmNoPathOrName(c.source) ||
        clmAnyWildCards(text(c.source->hl), (u32)std::strlen(text(c.source->hl))) != 0) {
        nlfprintf(stderr, MSG_NOT_THIS_COMMAND, operand);
        return RC_REFUSED;
    }
    return 0;
}

// The destination operand, checked; -1 after the refusal's message.
int parseDestination(RestCommand& c, const char* operand)
{
    // The destination is parsed relative to the source, so parseSource must have succeeded first.
    c.dest = parseDestOperand(c.source, operand);
    if (c.dest == nullptr || (fmNoPathOrName(c.dest) && !isRootSpace(c.dest))) {
        nlfprintf(stderr, MSG_BAD_DEST, operand);
        return RC_REFUSED;
    }
    // A name that is just the separator means a directory was given. It is emptied so that the
    // test for a file name further down does not mistake it for one.
    if (std::strcmp(text(c.dest->ll), c.dest->dirDelimiterStr) == 0)
        fmSetFileName(c.dest, "");
    FsInfo info{};
    if (int rc = fioStatFS(c.dest, &info)) {
        if (rc == RC_NO_FILE_SYSTEM)
            nlfprintf(stderr, MSG_BAD_SPEC, text(c.dest->fs));
        else if (rc == RC_CODE_162)
            nlfprintf(stderr, MSG_CODE_162);
        else
            nlfprintf(stderr, MSG_BAD_DEST, operand);
        return RC_REFUSED;
    }
    // A source pattern can match several files, which cannot all go to one named file, so a
    // destination with a file name is refused here; a directory is accepted.
    if (text(c.dest->ll)[0] != '\0' && fmHasWildcards(c.source)) {
        nlfprintf(stderr, MSG_BAD_DEST, operand);
        return RC_REFUSED;
    }
    return 0;
}

// Session checks and the access node and owner of FROMNODE and FROMOWNER.
int checkAndSetAccess(SessionObject* sess)
{
    // The access strings are set between the two session checks, so the second one runs with them
    // in place. An empty FROMOWNER leaves the owner as it was, while the node is set each time.
    // parseSource and BvcGetRestartList read these strings, so this has to come before both.
    bvtcCB& cb = bvtcCb;
    if (int rc = CheckSession(sess, 0)) {
        ProcessError2(rc, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return RC_SESSION;
    }
    sess->sessSetString(sess, SESS_ACCESS_NODE, cb.fromNode);
    if (cb.fromOwner[0] != '\0')
        sess->sessSetString(sess, SESS_ACCESS_OWNER, cb.fromOwner);
    if (int rc = CheckSession(sess, 1)) {
        ProcessError2(rc, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return RC_SESSION;
    }
    return 0;
}

// Resumes an interrupted restore. No operands are used: the specification starts without source
// and destination, and rmInitRestartObjs fills it from the entry the user picks.
int restartRoad(RestCommand& c)
{
    c.restarts = new_RestartList();
    if (c.restarts == nullptr)
        return RC_NO_MEMORY;
    rmInitDefaultSpec(c.obj, &c.spec, nullptr, nullptr, RM_KIND_RESTORE);
    c.specMade = true;
    int rc = BvcGetRestartList(c.sess, c.restarts);
    if (rc != 0)
        return rc;
    RestartEntry* entry = nullptr;
    // Quitting the menu also leaves here with a nonzero code. Like the return above, it skips the
    // error report at the end, which covers just the steps after an entry was chosen.
    if ((rc = ChooseRestartSession(c.restarts, &entry, 0)) != 0)
        return rc;
    rc = rmInitRestartObjs(c.obj, &c.spec, entry, bvtcCb.corrSTable);
    // The stored destination, the source's wildcard and whole-directory
    // flags and the engine's derived settings (directory tree, existing
    // destination path) are made as for a new restore: without them the
    // objects of the resumed stream are mapped to other names and refused.
    if (rc == 0) {
        FileSpec* dest = c.spec.destination;
        if (dest != nullptr && std::strcmp(text(dest->ll), dest->dirDelimiterStr) == 0)
            fmSetFileName(dest, "");
        setSourceFlags(&c.spec);
        rc = rmInitFinalSpec(c.obj, &c.spec);
    }
    if (rc == 0)
        rc = nqrNoQryRestore(c.obj, &c.spec);
    if (rc != 0)
        ProcessError2(rc, c.sess, c.spec.source != nullptr ? text(c.spec.source->fs) : nullptr, nullptr, nullptr,
                      0, TR_POS);
    return rc;
}

// True when the server can choose the objects by itself. Options that need the versions to be
// listed and picked over here, such as PICK, LATEST, INACTIVE or a date range, rule it out. A
// point-in-time date does not. It reads wholeDirectory, so InitRestSpec must have run.
bool takesNoQueryRoad(RestCommand& c)
{
    const bvtcCB& cb = bvtcCb;
    return c.sess->sessTestFuncMap(c.sess, FUNC_NO_QUERY) && cb.inactive == 0 && cb.latest == 0 && cb.pick == 0 &&
           cb.fromDateGiven == 0 && cb.toDateGiven == 0 && c.spec.wholeDirectory == 1 &&
           c.source->tsaType != FM_TSA_DIRECTORY && !trTestVec[TST_DISABLENQR].on && cb.volInformation == 0;
}

// The list road shared by RESTORE and RETRIEVE.
int listRoad(RestCommand& c, bool retrieve)
{
    bvtcCB& cb = bvtcCb;
    // The state has to be widened before the list is built, since the list is what the later steps
    // work on.
    if (cb.inactive)
        rmSetactiveState(c.obj, RM_STATE_ANY);
    // The server's "nothing matched" is an empty list, not a failure.
    int built = rpBuildRestList(c.obj, &c.spec);
    if (built != 0 && built != RC_NOTHING_TO_RESTORE) {
        ProcessError2(built, c.sess, c.sourceFs(), nullptr, nullptr, 0, TR_POS);
        return RC_REFUSED;
    }
    // A build that succeeds but lists nothing is handled like the server's "nothing matched": the
    // message is shown, and the command still counts as successful.
    if (built == RC_NOTHING_TO_RESTORE || c.spec.listed != 1) {
        nlfprintf(stderr, MSG_NOTHING_FOUND);
        c.sess->sessFlushEvent(c.sess);
        return 0;
    }
    if (cb.pick) {
        // Only the versions marked in the list are processed; a cancelled
        // list processes nothing.
        if (pkPickHandler(c.obj, &c.spec, c.sourceFs(), retrieve ? PK_MODE_RETRIEVE : PK_MODE_RESTORE) == 0) {
            rpAbort(c.obj);
            return 0;
        }
        // The user may have taken long over the list.
        if (CheckSession(c.sess, 0) != 0)
            return RC_SESSION_LOST;
    }
    optionBlock* opts = optGetOptionP(optionObjectP);
    if (opts != nullptr && opts->subdir != SUBDIR_YES) {
        // Without a destination the objects go back to their own directory, so that is the path
        // created. The step is skipped with SUBDIR YES and when there is no directory part.
        FileSpec* where = c.dest != nullptr ? c.dest : c.source;
        if (text(where->hl)[0] != '\0') {
            char failed[FIO_MKDIR_PATH_MAX + 1] = "";
            // On failure the buffer holds the directory that could not be made, which just the
            // first of the two messages names. The restore object is aborted before reporting, as
            // nothing will be processed.
            if (int rc = fioMkDirPath(where, failed)) {
                rpAbort(c.obj);
                if (rc == RC_MKDIR_FAILED)
                    nlfprintf(stderr, MSG_NO_DIRECTORY, failed);
                else
                    ProcessError2(rc, c.sess, text(where->fs), nullptr, nullptr, 0, TR_POS);
                return RC_REFUSED;
            }
        }
    }
    if (int rc = rpDoIt(c.obj, &c.spec)) {
        ProcessError2(rc, c.sess, c.sourceFs(), nullptr, nullptr, 0, TR_POS);
        return rc;
    }
    c.sess->sessFlushEvent(c.sess);
    return 0;
}

// The common body of both commands: access and session first, then operands, then the
// specification, then the road. RESTORE may take the no-query road; RETRIEVE goes by the list.
// Every return releases what was made so far through the RestCommand destructor.
int restoreOrRetrieve(SessionObject* sess, bool retrieve)
{
    bvtcCB& cb = bvtcCb;
    if (cb.verbose)
        nlprintf(retrieve ? BVC_MSG_RETRIEVE_HEAD : BVC_MSG_RESTORE_HEAD);
    if (!cb.restartRestore && (cb.operandCount == 0 || cb.operands == nullptr || cb.operands[0] == nullptr)) {
        nlfprintf(stderr, MSG_NO_OPERAND);
        return RC_REFUSED;
    }
    RestCommand c{sess};
    c.obj = new_RestoreObj(sess, retrieve ? RM_TYPE_RETRIEVE : RM_TYPE_RESTORE, RestNotifyFunc, &c.status);
    if (c.obj == nullptr) {
        ProcessError2(RC_NO_MEMORY, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return RC_REFUSED;
    }
    if (int rc = checkAndSetAccess(sess))
        return rc;
    // Done before either road starts, because the restore object already holds a pointer to this
    // status for its notifications.
    cgInitRestoreStatus(&c.status);
    if (!retrieve && cb.restartRestore)
        return restartRoad(c);

    const char* operand = cb.operands[0];
    if (parseSource(c, operand) != 0)
        return RC_REFUSED;
    optionBlock* opts = optGetOptionP(optionObjectP);
    bool hasDest = cb.operandCount > 1 && cb.operands[1] != nullptr;
    // Without a destination the files would go to their original places on this machine, so
    // restoring another node's files requires one. RETRIEVE is not held to this.
    if (!retrieve && !hasDest && opts != nullptr && !sameNode(cb.fromNode, opts->machineName)) {
        nlfprintf(stderr, MSG_OTHER_NODE);
        return RC_REFUSED;
    }
    if (hasDest && parseDestination(c, cb.operands[1]) != 0)
        return RC_REFUSED;
    if (c.source->fsID == 0) {
        nlfprintf(stderr, retrieve ? MSG_NO_ARCHIVE_FS : MSG_NO_BACKUP_FS, operand);
        return RC_REFUSED;
    }
    // Point-in-time restores and the no-query road share one function bit, so the same test serves
    // both. It comes before the specification is made, and nothing has been asked of the server
    // for it yet.
    if (!retrieve && cb.pitDateGiven && !sess->sessTestFuncMap(sess, FUNC_NO_QUERY)) {
        nlfprintf(stderr, MSG_NO_PIT);
        return RC_REFUSED;
    }
    // Three steps in a fixed order: the defaults, then the command's own options through
    // InitRestSpec, then rmInitFinalSpec, which works from the values set by the first two.
    rmInitDefaultSpec(c.obj, &c.spec, c.source, c.dest, retrieve ? RM_KIND_RETRIEVE : RM_KIND_RESTORE);
    c.specMade = true;
    InitRestSpec(&c.spec, c.fsName);
    // Filled in after InitRestSpec, which copies a description the user gave; an empty one becomes
    // the any-match text so that archive copies with any description qualify.
    if (retrieve && c.spec.description[0] == '\0')
        std::snprintf(c.spec.description, sizeof c.spec.description, "%s", gStrOSAnyMatch);
    if (rmInitFinalSpec(c.obj, &c.spec) != 0) {
        ProcessError2(RC_NO_MEMORY, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return RC_REFUSED;
    }
    if (!retrieve && takesNoQueryRoad(c)) {
        c.spec.noQuery = 1;
        // Nothing to restore gives a message and success, and the codes 126 and 264 count as
        // success as well. Any other nonzero result is reported and returned unchanged.
        int rc = nqrNoQryRestore(c.obj, &c.spec);
        if (rc == RC_NOTHING_TO_RESTORE) {
            nlfprintf(stderr, MSG_NOTHING_FOUND);
            return 0;
        }
        if (rc == 0 || rc == NQR_RC_OK_126 || rc == NQR_RC_OK_264)
            return 0;
        ProcessError2(rc, sess, c.sourceFs(), nullptr, nullptr, 0, TR_POS);
        sess->sessFlushEvent(sess);
        return rc;
    }
    return listRoad(c, retrieve);
}

} // namespace

// Copies the command's options from the control block into the specification. With no option
// block, subdirs is 0, replacing is by prompt and no media answer is expected. The source must
// already be in the specification, since its flags are derived here.
void InitRestSpec(RestSpec* spec, const char* fsName)
{
    const bvtcCB& cb = bvtcCb;
    optionBlock* opts = optGetOptionP(optionObjectP);
    spec->subdirs = opts != nullptr && opts->subdir == SUBDIR_YES ? 1 : 0;
    spec->volInformation = cb.volInformation;
    spec->pick = cb.pick;
    spec->latest = cb.latest;
    spec->inactive = cb.inactive;
    spec->filesOnly = cb.filesOnly;
    spec->dirsOnly = cb.dirsOnly;
    spec->displaySelector = (u8)cb.traceStatusSel;
    spec->detail = cb.detail;
    spec->ifNewer = cb.ifNewer;
    spec->restart = cb.restartRestore;
    spec->fromDateGiven = cb.fromDateGiven;
    spec->toDateGiven = cb.toDateGiven;
    spec->pitGiven = cb.pitDateGiven;
    spec->fromDate = cb.fromDate;
    spec->toDate = cb.toDate;
    spec->pitDate = cb.pitDate;
    spec->mappingType = cb.preservePath;
    std::snprintf(spec->fsText, sizeof spec->fsText, "%s", text(fsName));
    // The precision limits the copy to BVTC_DESCRIPTION_MAX characters. An empty description
    // leaves the field as it was, which restoreOrRetrieve relies on for its own default.
    if (cb.description[0] != '\0')
        std::snprintf(spec->description, sizeof spec->description, "%.*s", (int)BVTC_DESCRIPTION_MAX,
                      cb.description);
    setSourceFlags(spec);
    spec->replaceOption = opts != nullptr ? (u8)opts->replace : RM_REPLACE_PROMPT;
    // YES gives RM_MODE_REPLACE, ALL gives RM_MODE_REPLACE_RO, and every other option, prompting
    // included, starts as RM_MODE_NEW.
    spec->replaceMode = spec->replaceOption == RM_REPLACE_YES   ? RM_MODE_REPLACE
                        : spec->replaceOption == RM_REPLACE_ALL ? RM_MODE_REPLACE_RO
                                                                : RM_MODE_NEW;
    spec->mediaWaitChoice = opts != nullptr && opts->msgMode == CLC_MSG_MODE_VERBOSE ? RM_MEDIA_ANSWER
                                                                                     : RM_MEDIA_NO_ANSWER;
}

// Shows the list and asks until the user picks a valid number or quits. The entry handed back
// comes from the list, so the caller must keep the list while it uses the entry. Unless the result
// is 0, the entry should not be used.
int ChooseRestartSession(RestartList* list, RestartEntry** entry, u32 kind)
{
    BvcPrintRestQryResp(list);
    u16 count = list->GetNumEntries(list);
    u32 prompt = kind == BVC_RESTART_MENU_CANCEL ? BVC_MSG_CANCEL_ASK : BVC_MSG_RESTART_ASK;
    for (;;) {
        nlprintf(prompt, (int)count);
        int reply = CheckResp(prompt);
        // End of input is quit: nobody is left to choose.
        if (reply == 1 || reply == CLC_RESP_END_OF_INPUT) {
            nlprintf(BVC_MSG_STOPPED);
            return BVC_RC_USER_QUIT;
        }
        // A chosen number arrives negated, which keeps it apart from the positive reply codes.
        // With five entries, -3 picks index 2, while 0 and -6 are out of range and ask again. With
        // an empty list no number is accepted, and quitting is the way out.
        if (reply <= 0 && -reply >= 1 && -reply <= (int)count) {
            *entry = list->GetItemAt(list, (u16)(-reply - 1));
            return *entry != nullptr ? 0 : -1;
        }
        nlprintf(BVC_MSG_BAD_NUMBER);
    }
}

int BvcRestore(SessionObject* sess) { return restoreOrRetrieve(sess, false); }

int BvcRetrieve(SessionObject* sess) { return restoreOrRetrieve(sess, true); }

int BvcGetRestartList(SessionObject* sess, RestartList* list)
{
    int rc = rmGetRestartList(sess, sess->sessGetString(sess, SESS_ACCESS_NODE),
                              sess->sessGetString(sess, SESS_ACCESS_OWNER), list);
    // An empty list gets its own nonzero code after the message, so QueryRE and restartRoad stop
    // without showing an empty list or menu. Other results pass through unchanged.
    if (rc == RC_NOTHING_TO_RESTORE) {
        nlprintf(BVC_MSG_NO_RESTARTABLE);
        return BVC_RC_NO_RESTARTABLE;
    }
    return rc;
}
