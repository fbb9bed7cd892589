// The backup-archive client's start-up, command loop, dispatcher,
// scheduler callback, per-command reset and shut-downs.
#include "cli/bvcmain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/bvcback.h"
#include "cli/bvchelp.h"
#include "cli/bvcmisc.h"
#include "cli/bvcrest.h"
#include "cli/bvcstats.h"
#include "cli/bvcutil.h"
#include "cli/clcparse.h"
#include "cli/clcutil.h"
#include "cli/clutlunx.h"
#include "cli/kxeditor.h"
#include "engine/highlev.h"
#include "cli/schedrun.h"
#include "filesys/ctable.h"
#include "filesys/fsreg.h"
#include "protocol/pwfile.h"
#include "protocol/session.h"
#include "protocol/sessdata.h"
#include "protocol/signon.h"
#include "runtime/bvtmem.h"
#include "runtime/date.h"
#include "runtime/errlog.h"
#include "runtime/kxcore.h"
#include "runtime/mempool.h"
#include "runtime/nlmsg.h"
#include "runtime/nlsglobal.h"
#include "runtime/optblock.h"
#include "runtime/optcb.h"
#include "runtime/optfile.h"
#include "runtime/optobj.h"
#include "runtime/psargs.h"
#include "runtime/pssys.h"
#include "runtime/timer.h"
#include "runtime/trace.h"
#include "runtime/trinstr.h"
#include "runtime/util.h"

namespace {

constexpr u32 MSG_OPTFILE_NOT_OPENED = 1838;
constexpr u32 MSG_DEFAULT_OPTFILE = 1841;
constexpr u32 MSG_USER_REFUSED = 1216;
constexpr u32 MSG_NO_SESSION = 1030;
constexpr u32 MSG_BANNER = 11000;
constexpr u32 MSG_TCPDEBUG = 11290;
constexpr u32 MSG_ESCAPE_ASK = 11325;
constexpr u32 MSG_ESCAPE_DONE = 11326;
constexpr u32 MSG_INTERRUPTED = 11159;
constexpr u32 MSG_SCHED_NO_PASSWORD_FILE = 1817;
constexpr u32 MSG_SCHED_IN_LOOP = 1818;
constexpr u32 MSG_SCHED_NO_MEMORY = 1075;
constexpr u32 MSG_SCHED_CMD_REFUSED = 1812;

// Exit statuses of start-up.
constexpr int EXIT_NO_CATALOG = 11;
constexpr int RC_START_FAILED = -1;
// optCheckUser's answer for a user who may run the client.
constexpr int OPT_USER_ADMITTED = 403;

// Size of the OPTFILE name buffer (with its NUL).
constexpr size_t OPTFILE_NAME_SIZE = 1025;

// Filled by optProcessOptions with the place of a bad option and read by reportOptionFailure.
// bvcInit allocates it and BvcNormalCleanUp frees it, so between these two points it can be used
// without being passed along.
optError* g_optError = nullptr;

[[noreturn]] void endProcess(int rc) { clUtExit(psExitStatus(rc)); }

void reportOptionFailure(int rc)
{
    if (g_optError != nullptr)
        ReportOptionError(rc, g_optError->lineNumber, g_optError->token, g_optError->lineText, g_optError->fileName);
    else
        ReportOptionError(rc, 0, nullptr, nullptr, nullptr);
}

bool isTransferCommand(u32 command)
{
    return command == CMD_INCREMENTAL || command == CMD_SELECTIVE || command == CMD_ARCHIVE;
}

bool isRestoreCommand(u32 command) { return command == CMD_RESTORE || command == CMD_RETRIEVE; }

// The pre-scanned values are tracked copies; they are freed once used.
void freePreScanValues()
{
    for (PreScanRow* row = clcLocalOptions; row->name != nullptr; ++row) {
        // Setting the pointer to null after the free makes a second call harmless. That matters
        // because bvcInit calls this once the values are used, and BvcNormalCleanUp calls it
        // again.
        if (*row->value != nullptr) {
            BVT_FREE(*row->value);
            *row->value = nullptr;
        }
    }
}

// The index is a row number, so the PreScan enumerators must stay in the same order as the rows of
// clcLocalOptions.
char* preScanValue(int index) { return *clcLocalOptions[index].value; }

// The options of start-up's pre-scan (rows of clcLocalOptions).
enum PreScan { PRE_OPTFILE, PRE_USELARGEBUFFERS, PRE_LARGECOMMBUFFERS, PRE_TRACEMAX, PRE_TRACEFILE, PRE_CLUSTERNODE,
               PRE_NODENAME };

// Puts four of the pre-scanned options through the normal validation, as if they had come from a
// source of kind OPT_SRC_APPL. The options-file name and the two buffer options are left to
// bvcInit, which handles them separately.
void applyPreScanned(optionBlock* opts)
{
    static const PreScan applied[] = {PRE_TRACEMAX, PRE_TRACEFILE, PRE_CLUSTERNODE, PRE_NODENAME};
    for (PreScan which : applied) {
        char* value = preScanValue(which);
        if (value == nullptr)
            continue;
        char keyword[OPT_TOKEN_SIZE];
        std::snprintf(keyword, sizeof keyword, "%s", clcLocalOptions[which].name);
        if (optionObjectP->optValidateOption(optionObjectP, value, keyword, 0, 1, OPT_SRC_APPL) != 0)
            trReset();
        if (which == PRE_TRACEFILE)
            std::snprintf(opts->traceFileName, sizeof opts->traceFileName, "%s", value);
        else if (which == PRE_CLUSTERNODE)
            optionObjectP->optSetPreparsedClusterNode(optionObjectP);
        else if (which == PRE_NODENAME)
            optionObjectP->optSetPreparsedNodename(optionObjectP);
    }
}

void traceOperands(const bvtcCB* cb)
{
    trPrintf(TR_POS, "\nCommand line operands are:\n");
    // SET PASSWORD's operands after the subcommand word are passwords.
    bool secret = cb->command == CMD_SET && cb->subCommand == SUBCMD_PASSWORD;
    for (i32 i = 0; i < cb->operandCount; ++i) {
        const char* shown = cb->operands[i] != nullptr ? cb->operands[i] : "";
        // Operand 0 is the subcommand word and may be shown. From operand 1 on, the mask replaces
        // the text, so SET PASSWORD traces the number of its operands but not their values.
        if (secret && i > 0)
            shown = PS_MASK_TEXT;
        trPrintf(TR_POS, "\toperand[%d] is '%s'\n", (int)i, shown);
    }
}

// The SCHEDULE command: the scheduler runs inside this one pass.
int runScheduler(bvtcCB* cb)
{
    if (psGetpswdA() == 0) {
        nlprintf(MSG_SCHED_NO_PASSWORD_FILE);
        return 0;
    }
    // The scheduler is refused inside LOOP with a message and result 0, so the loop goes on with
    // the next command.
    if (cb->loopMode == 1) {
        nlprintf(MSG_SCHED_IN_LOOP);
        return 0;
    }
    SchedObj* obj = new_SchedObj(cb->session, schCallBack, cb, cb->sleepCallback, cb->sleepData);
    if (obj == nullptr) {
        nlprintf(MSG_SCHED_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    // The log mode and schedObj must both be set before the scheduler runs a command, because
    // SchedCommandLog writes its lines only when it finds the two of them.
    nlsGlobalObject.schedLogMode = 1;
    cb->schedObj = obj;
    // The timer-file operand is kept before the first scheduled line reuses
    // the operand slots.
    char timerFile[BVTC_CMDLINE_SIZE] = "";
    if (cb->operandCount > 0 && cb->operands != nullptr && cb->operands[0] != nullptr)
        std::snprintf(timerFile, sizeof timerFile, "%s", cb->operands[0]);
    int rc = obj->InitScheduler(obj);
    if (rc == 0) {
        if (timerFile[0] != '\0')
            obj->UseExternalTimer(obj, timerFile);
        rc = obj->Scheduler(obj);
    }
    // The pointer is cleared right after the delete, since SchedCommandLog takes a non-null
    // schedObj as leave to ask it for the current schedule.
    delete_SchedObj(obj);
    cb->schedObj = nullptr;
    return rc;
}

// The word of a command that talks to the terminal (a scheduled line may not
// run it), or null.
const char* interactiveCommand(u32 command)
{
    switch (command) {
    case CMD_LOOP:
        return "LOOP";
    case CMD_ESCAPE:
        return "ESCAPE";
    case CMD_HELP:
        return "HELP";
    default:
        return nullptr;
    }
}

// Closes every open macro file: a scheduled macro that stopped leaves none
// open behind it.
void closeMacros(bvtcCB* cb)
{
    while (cb->macroDepth > 0) {
        // The depth is lowered first, so the index names the innermost open file: depth 2 closes
        // slots 1 and 0. The input then returns to stdin, because it may still point at a file
        // closed here.
        FILE* f = cb->macroFiles[--cb->macroDepth];
        cb->macroFiles[cb->macroDepth] = nullptr;
        if (f != nullptr)
            std::fclose(f);
    }
    cb->input = stdin;
}

} // namespace

SessionObject* GetSessionAddress() { return bvtcCb.session; }

// Prints fixed text with printf because the message catalog may not be loaded yet when start-up
// runs out of memory. It never returns, so callers go on to use their pointers without another
// test.
void OutOfMemory(int line)
{
    std::printf("CRITICAL ERROR: unable to allocate memory for ZEVO initialization.\n");
    std::printf("                file (%s), line (%d)\n", __FILE__, line);
    std::fflush(stdout);
    bvtFreeMemoryList();
    std::exit(psExitStatus(-1));
}

void CleanUp(int)
{
    // Only the flag: printing, freeing, network I/O and exit are unsafe in a
    // handler. A second signal finds the flag set and changes nothing.
    kxRequestStop();
}

void bvcStopIfRequested()
{
    // The second half of signal handling: CleanUp only sets the flag, and the command code polls
    // it here at points where printing, network calls and exit are allowed. With no request
    // pending it returns at once, otherwise the process ends.
    if (!kxStopRequested())
        return;
    bvtcCB* cb = &bvtcCb;
    clUtCleanUp(); // no further signal enters the clean-up
    // After a finished clean-up the session, the trace and the messages are gone, so only the exit
    // is left to do.
    if (cb->cleanedUp == 1)
        endProcess(-1);
    // The message needs the catalog, and initialised is set only after nlinit succeeded.
    if (cb->initialised == 1 && cb->canPrintInCleanUp == 1) {
        std::fflush(stdout);
        nlfprintf(stderr, MSG_INTERRUPTED);
        if (Trace[TR_GENERAL])
            trPrintf(TR_POS, "CleanUp: Process Interrupted!!  Severing connection. (break) \n");
    }
    SessionObject* sess = cb->session;
    // The connection is closed before the statistics are shown, but the session object itself must
    // outlive them, as both display calls receive it. BvcNormalCleanUp deletes it afterwards.
    if (sess != nullptr && sess->sessIsSignedOn(sess))
        sess->sessClose(sess);
    if (cb->verbose == 1 && cb->canPrintInCleanUp == 1 && cb->cmdRunning == 1 && isTransferCommand(cb->command))
        DispInsertStats(bvtcStatVar, sess, (u8)cb->command);
    if (cb->verbose == 1 && cb->canPrintInCleanUp == 1 && cb->cmdRunning == 1 && isRestoreCommand(cb->command))
        DispRestoreStats(bvtcStatVar, sess, (u8)cb->command);
    std::fflush(stdout);
    BvcNormalCleanUp(cb);
    endProcess(-1);
}

// Tears down what bvcInit built and runs its work once, however many paths reach it: failed
// start-up, a stop, the end of input or the normal end of bvcLoop. Pointers are cleared as their
// objects go, and null ones are skipped, so it also works after a start-up that stopped half way.
void BvcNormalCleanUp(bvtcCB* cb)
{
    if (cb->cleanedUp != 0)
        return;
    EndEditor(cb->editor);
    cb->editor = nullptr;
    if (SessionObject* sess = cb->session) {
        if (sess->sessIsSignedOn(sess))
            sess->sessClose(sess);
        sess->sessTerminate(sess);
        delete_SessionObject(sess);
        cb->session = nullptr;
        if (cb->corrSTable != nullptr)
            delete_CorrSTable(cb->corrSTable);
        cb->corrSTable = nullptr;
    }
    if (cb->operands != nullptr) {
        // Only the slot array is freed. The operand strings are not freed through it, just as
        // LoopCleanUp only clears the slots.
        BVT_FREE(cb->operands);
        cb->operands = nullptr;
        cb->operandSlots = cb->operandCount = 0;
    }
    freePreScanValues();
    FileSubsystemTerm();
    psCleanUpatExit();
    if (g_optError != nullptr) {
        delete_optError(g_optError);
        g_optError = nullptr;
    }
    if (optionObjectP != nullptr) {
        optionObjectP->delete_optionObject(optionObjectP);
        optionObjectP = nullptr;
    }
    // Trace and messages are closed near the end, which keeps them available to the steps above.
    trClose();
    delete_TraceObject();
    nlterm();
    clUtCleanUp();
    kxCoreCleanUp();
    cb->cleanedUp = 1;
}

// Builds the process state in dependency order: core, trace and signals, then options, messages,
// command and session. It returns 0 or does not return at all. The command line is parsed twice,
// first for the few options that affect how options files are read, later for the command itself.
int bvcInit(int argc, char** argv)
{
    bvtcCB* cb = &bvtcCb;
    if (kxCoreInit() == RC_NO_MEMORY)
        OutOfMemory(__LINE__);
    NlsGlobalObject* nls = getNlsGlobalObjectHandle();
    if (nls == nullptr || nls->nls == nullptr)
        OutOfMemory(__LINE__);
    g_optError = new_optError();
    if (g_optError == nullptr)
        OutOfMemory(__LINE__);
    if (new_TraceObject() == RC_NO_MEMORY)
        OutOfMemory(__LINE__);
    if (clUtPreInitialize(argc, argv, CleanUp) == RC_NO_MEMORY)
        OutOfMemory(__LINE__);
    FileSubsystemInit();
    InitBvtcCB(cb);
    // When the input ends inside the reply or command reader, this hook gives back the session and
    // the other resources through the same clean-up as a normal end.
    clcSetEndOfInputHook([] { BvcNormalCleanUp(&bvtcCb); });

    optionObjectP = new_optionObject(ctCLBackup, nullptr);
    if (optionObjectP == nullptr)
        OutOfMemory(__LINE__);
    // opts points into the option object, so the values written through it here, and those set by
    // the later option passes, are seen by everything that shares the object. The pointer is valid
    // until BvcNormalCleanUp deletes that object.
    optionBlock* opts = optionObjectP->optGetOptionP(optionObjectP);
    // The environment comes before nlinit, because the language, error log and install directory
    // passed to it are taken from these options.
    optionObjectP->optEnvVarInit(optionObjectP);

    // Without a catalog no message can be looked up, so the only sign of this failure given here
    // is exit status 11.
    if (nlinit(opts->language, 10, opts->error_log, opts->kx_dir) != 0) {
        BvcNormalCleanUp(cb);
        endProcess(EXIT_NO_CATALOG);
    }
    cb->initialised = 1;
    trReset();

    // Pre-scan: the options that must be known before the options files.
    clcParseCmdLine(argc, argv, clcLocalOptions);
    int largeBuffers = UT_TOGGLE_NEITHER;
    // When both options are given, the PRE_LARGECOMMBUFFERS row wins and the other is not looked
    // at. The parsed value is held in largeBuffers until the options files have been read.
    if (char* v = preScanValue(PRE_LARGECOMMBUFFERS) != nullptr ? preScanValue(PRE_LARGECOMMBUFFERS)
                                                               : preScanValue(PRE_USELARGEBUFFERS))
        largeBuffers = utilParseToggle(v, 1, 0);
    applyPreScanned(opts);

    char optFile[OPTFILE_NAME_SIZE] = "";
    bool retry = false;
    if (char* v = preScanValue(PRE_OPTFILE)) {
        std::snprintf(opts->optFileName, sizeof opts->optFileName, "%s", v);
        std::snprintf(optFile, sizeof optFile, "%s", v);
        // Only a file named on the command line earns a second attempt. If the default options
        // file fails, the error is final.
        retry = true;
    }
    // The file name has been copied into optFile and opts by now, so the tracked originals can go.
    freePreScanValues();

    int rc = optProcessOptions(optionObjectP, OPT_PROC_USER, optFile, OPT_SRC_FILE, g_optError);
    if (rc != 0 && retry) {
        nlfprintf(stderr, MSG_OPTFILE_NOT_OPENED, optFile);
        nlfprintf(stderr, MSG_DEFAULT_OPTFILE);
        std::fputs("\n\n", stderr);
        // An empty name asks for the default file. It is cleared in opts as well, so the options
        // no longer name the file that could not be used.
        optFile[0] = '\0';
        opts->optFileName[0] = '\0';
        rc = optProcessOptions(optionObjectP, OPT_PROC_USER, optFile, OPT_SRC_FILE, g_optError);
    }
    if (rc != 0) {
        reportOptionFailure(rc);
        BvcNormalCleanUp(cb);
        endProcess(RC_START_FAILED);
    }
    // Applied after the user's options file, so the command-line value overrides one read from
    // that file. UT_TOGGLE_NEITHER means that nothing usable was given and the existing setting
    // stays.
    if (largeBuffers != UT_TOGGLE_NEITHER)
        opts->useExtendedDataVerb = (optBool)largeBuffers;

    nlprintf(MSG_BANNER, 3, 1, 0, 8, " ");

    StartEditor(&cb->editor, (u32)clUtUseFget());
    // The editor gets the same rule that schCallBack uses for masking, so both judge by one
    // definition which input is secret.
    if (cb->editor != nullptr)
        cb->editor->secretRule = &clcSecretRule;
    if (clUtPostInitialize() != 0) {
        BvcNormalCleanUp(cb);
        endProcess(RC_START_FAILED);
    }

    // The second parse sets the command and operands that bvcLoop runs first. A refused command
    // line ends the program here, before the system options are read and a session is made.
    rc = clcParseCmdLine(argc, argv, nullptr);
    if (rc != 0) {
        clUtExitingNotification();
        BvcNormalCleanUp(cb);
        endProcess(rc);
    }
    // For commands other than SCHEDULE a hangup becomes a stop request. For SCHEDULE this step
    // leaves the handling of SIGHUP as it was.
    if (cb->command != CMD_SCHEDULE)
        install_sig_handler(SIGHUP, CleanUp);

    char sysFile[OPT_FILE_NAME_SIZE] = "";
    rc = optProcessOptions(optionObjectP, OPT_PROC_SYSTEM, sysFile, OPT_SRC_FILE, g_optError);
    if (rc != 0) {
        reportOptionFailure(rc);
        BvcNormalCleanUp(cb);
        endProcess(RC_START_FAILED);
    }
    if (optionObjectP->optCheckUser(optionObjectP) != OPT_USER_ADMITTED) {
        nlfprintf(stderr, MSG_USER_REFUSED);
        std::fflush(stderr);
        endProcess(RC_START_FAILED);
    }

    // The session is built from opts, so both options files must have been processed before this
    // point.
    cb->session = new_SessionObject(opts);
    if (cb->session == nullptr) {
        nlfprintf(stderr, MSG_NO_SESSION);
        BvcNormalCleanUp(cb);
        endProcess(EXIT_NO_CATALOG);
    }
    SessionObject* sess = cb->session;
    char owner[PS_OWNER_SIZE] = "";
    psGetOwner(owner, sizeof owner);
    // Root is stored as an empty owner name. LoopCleanUp later copies this stored value, not the
    // name of the system user, into the access owner.
    if (std::strcmp(owner, "root") == 0)
        owner[0] = '\0';
    sess->sessSetString(sess, SESS_OWNER, owner);
    cb->corrSTable = new_CorrSTable(sess, sess->sessGetString(sess, SESS_NODE_NAME));
    if (cb->command != CMD_LOOP)
        sess->sessSetBool(sess, SESS_NO_PASSWORD_RETRY, 1);
    return 0;
}

namespace {

// The schedule-log lines around a scheduled transfer command: the schedule's
// name and its start window.
struct SchedCommandLog {
    bool on = false;
    char name[CU_SCHED_NAME_SIZE] = "";
    char when[DATE_TIME_TEXT_SIZE] = "";
    // Name and window are copied when the command starts, so the closing lines still show the
    // schedule the command began under. For other commands, or outside the scheduler, on stays
    // false and line does nothing.
    explicit SchedCommandLog(const bvtcCB* cb)
    {
        u32 c = cb->command;
        on = nlsGlobalObject.schedLogMode == 1 && cb->schedObj != nullptr &&
             (c == CMD_SELECTIVE || c == CMD_INCREMENTAL || c == CMD_ARCHIVE || c == CMD_RESTORE ||
              c == CMD_RETRIEVE);
        if (!on)
            return;
        const SchedRecord* rec = cb->schedObj->GetCurrentSchedule(cb->schedObj);
        std::snprintf(name, sizeof name, "%s", rec->schedName);
        dateNfDateToString(&rec->startWindow, when);
    }
    void line(u32 msg) const
    {
        if (!on)
            return;
        char text[NL_MSG_BUFFER_SIZE];
        nlsprintf(text, msg, name, when);
        LogSchedMsg(text);
    }
};

constexpr u32 MSG_SCHED_CMD_BEGINS = 11432;
constexpr u32 MSG_SCHED_CMD_ENDS = 11433;
constexpr u32 MSG_SCHED_STATS_BEGIN = 11434;
constexpr u32 MSG_SCHED_STATS_END = 11435;

} // namespace

// Runs the command that the parser left in the control block, with the statistics reset before it
// and shown after it. bvcLoop calls it for typed commands and schCallBack for scheduled ones. The
// result is narrowed to 16 bits, so a command's code must lie between -32768 and 32767 to arrive
// unchanged.
i16 DoFunc(bvtcCB* cb)
{
    ClearStats();
    SchedCommandLog schedLog(cb);
    schedLog.line(MSG_SCHED_CMD_BEGINS);
    if (Trace[TR_INSTR_CLIENT])
        trPrintInstr(0);
    if (Trace[TR_INSTR_CLIENT_DETAIL])
        trPrintInstrDetail(0);
    GetTod(&bvtcStatVar.startTime);
    // While this is 1, bvcStopIfRequested shows the statistics of an interrupted transfer or
    // restore. It stays set until the normal statistics are out.
    cb->cmdRunning = 1;

    int rc = 0;
    switch (cb->command) {
    case CMD_ARCHIVE:
        rc = BvcArchive(cb->session);
        break;
    case CMD_INCREMENTAL:
        rc = BvcIncrBack(cb->session);
        break;
    case CMD_SELECTIVE:
        rc = BvcSelBack(cb->session);
        break;
    case CMD_RESTORE:
        // The date is handed over only for this restore and reset straight after it, whether the
        // restore succeeded or not. Otherwise a later command in the same loop would inherit the
        // limit.
        if (cb->toDateGiven)
            hlSettoDate(&cb->toDate);
        rc = BvcRestore(cb->session);
        hlResettoDate();
        break;
    case CMD_RETRIEVE:
        rc = BvcRetrieve(cb->session);
        break;
    case CMD_DELETE:
        rc = BvcDeleteTop();
        break;
    case CMD_RESTART:
        rc = BvcRestartTop();
        break;
    case CMD_HELP:
        rc = Help(1);
        break;
    case CMD_QUERY:
        rc = BvcQueryTop();
        break;
    case CMD_SET:
        rc = BvcSetTop();
        break;
    case CMD_CANCEL:
        rc = BvcCancelTop();
        break;
    case CMD_LOOP:
        // LOOP itself only sets the flag. bvcLoop sees it after this call returns and starts
        // reading further commands.
        cb->loopMode = 1;
        break;
    case CMD_MACRO:
        rc = BvcMacro();
        break;
    case CMD_ESCAPE:
        nlprintf(MSG_ESCAPE_ASK);
        if (CheckResp(MSG_ESCAPE_ASK) == 1)
            cb->loopMode = 0;
        nlprintf(MSG_ESCAPE_DONE);
        break;
    case CMD_QUIT:
        cb->loopMode = 0;
        break;
    default:
        break;
    }
    // The end line is logged before the stop check, because that check may end the process and the
    // schedule log would then hold a begin line without its end.
    schedLog.line(MSG_SCHED_CMD_ENDS);
    // A stop during the command ends the program with the statistics so far.
    bvcStopIfRequested();
    if (isTransferCommand(cb->command)) {
        schedLog.line(MSG_SCHED_STATS_BEGIN);
        DispInsertStats(bvtcStatVar, cb->session, (u8)cb->command);
        schedLog.line(MSG_SCHED_STATS_END);
    } else if (isRestoreCommand(cb->command)) {
        DispRestoreStats(bvtcStatVar, cb->session, (u8)cb->command);
    }
    cb->cmdRunning = 0;
    return (i16)rc;
}

// Runs the command parsed by bvcInit, then keeps reading commands while the loop mode is on or a
// macro is open. A single command passes through once, and QUIT ends the loop by clearing the flag
// that is tested at the bottom.
int bvcLoop(int argc, char** argv)
{
    bvtcCB* cb = &bvtcCb;
    int rc = 0;
    do {
        // Each pass starts from 0, so the value returned is that of the last command and an
        // earlier failure in the loop does not carry over.
        rc = 0;
        SessionObject* sess = cb->session;
        // Only an empty name is filled in, so a node given by the user stays. The default here is
        // the machine name from the session's options.
        if (cb->fromNode[0] == '\0') {
            optionBlock* opts = sess->sessGetOptions(sess);
            std::snprintf(cb->fromNode, sizeof cb->fromNode, "%s", opts != nullptr ? opts->machineName : "");
        }
        if (Trace[TR_GENERAL])
            traceOperands(cb);
        optionBlock* opts = optGetOptionP(optionObjectP);
        if (opts != nullptr && opts->tcpDebug)
            nlprintf(MSG_TCPDEBUG);
        // SCHEDULE does not go through DoFunc itself. Its scheduled lines reach DoFunc one by one
        // through schCallBack, each with its own statistics.
        if (cb->command == CMD_SCHEDULE) {
            rc = runScheduler(cb);
            bvcStopIfRequested();
        } else
            rc = DoFunc(cb);
        if (Trace[TR_INSTR_CLIENT])
            trPrintInstr(5);
        if (Trace[TR_INSTR_CLIENT_DETAIL] && cb->command != CMD_LOOP && cb->command != CMD_QUIT &&
            cb->command != CMD_SCHEDULE)
            trPrintInstrDetail(19);
        if (cb->loopMode == 1 || cb->macroDepth > 0) {
            int parsed;
            // A line that fails to parse is dropped and the next one is read, without running
            // anything. The reset comes before each parse, so operands of a refused line cannot
            // leak into the next command.
            do {
                LoopCleanUp();
                parsed = clcParseCmdLine(argc, argv, nullptr);
                // A signal that arrived while the client waited for a command takes effect here,
                // before the line just read is run.
                bvcStopIfRequested();
            } while (parsed != 0);
        }
    } while (cb->loopMode == 1 || cb->macroDepth > 0);
    clUtExitingNotification();
    BvcNormalCleanUp(cb);
    return rc;
}

// Runs one line for the scheduler. If the line opens a macro, the same loop also runs the macro's
// lines, and each of them passes the same check for interactive commands.
int schCallBack(char* line, void* cbData)
{
    bvtcCB* cb = cbData != nullptr ? static_cast<bvtcCB*>(cbData) : &bvtcCb;
    if (Trace[TR_GENERAL]) {
        char shown[BVTC_CMDLINE_SIZE];
        // The line is masked into a separate buffer for the trace, and the parser below still gets
        // the original text.
        psMaskSecrets(line, &clcSecretRule, shown, sizeof shown);
        trPrintf(TR_POS, "Arrived at bvc callback, cmd = %s\n", shown);
    }
    int rc;
    do {
        char* args[] = {line, nullptr};
        rc = clcParseCmdLine(0, args, nullptr);
        // Nothing the server sends may read the user's terminal: not the
        // interactive loop (it would also end the process at the end of
        // standard input), not the escape question, not the help viewer.
        const char* refused = nullptr;
        if (rc == 0)
            refused = interactiveCommand(cb->command);
        if (refused != nullptr) {
            nlprintf(MSG_SCHED_CMD_REFUSED, refused);
            // Result 1 also ends the loop below, so a macro that contains HELP stops at that line
            // and its remaining commands are not run.
            rc = 1;
        } else if (rc == 0) {
            SessionObject* sess = cb->session;
            if (cb->fromNode[0] == '\0' && sess != nullptr) {
                const char* node = sess->sessGetString(sess, SESS_NODE_NAME);
                std::snprintf(cb->fromNode, sizeof cb->fromNode, "%s", node != nullptr ? node : "");
            }
            rc = DoFunc(cb);
        }
        // The reset follows every line, refused or not, so the next scheduled line starts with
        // empty operand slots and an empty file-space table.
        LoopCleanUp();
    } while ((rc == 0 || rc == 4) && cb->macroDepth > 0 && !kxStopRequested());
    // A macro can be left open by a failing command or a stop request. Results 0 and 4 let it
    // continue, while a result such as 8 ends it with its file still on the stack.
    closeMacros(cb);
    cb->loopMode = 0;
    return rc;
}

// Resets what one command may leave behind for the next, while the session and its connection
// stay. bvcLoop calls it before each parse, schCallBack after each line.
void LoopCleanUp()
{
    bvtcCB* cb = &bvtcCb;
    // A command may have worked under another node or owner, so both access names go back to the
    // session's own. A name that comes back null leaves the old access value in place.
    if (SessionObject* sess = cb->session) {
        if (const char* node = sess->sessGetString(sess, SESS_NODE_NAME))
            sess->sessSetString(sess, SESS_ACCESS_NODE, node);
        if (const char* owner = sess->sessGetString(sess, SESS_OWNER))
            sess->sessSetString(sess, SESS_ACCESS_OWNER, owner);
    }
    cb->description[0] = '\0';
    cb->noScrollPrompt = 0;
    if (cb->corrSTable != nullptr)
        cb->corrSTable->ctRemTable(cb->corrSTable);
    // All slots are cleared, not just the operandCount in use, so no pointer from an earlier,
    // longer command remains.
    for (i32 i = 0; i < cb->operandSlots && cb->operands != nullptr; ++i)
        cb->operands[i] = nullptr;
    if (Trace[TR_INSTR])
        trInstrReset();
}

// bvcInit leaves the first command in the control block, so bvcLoop must follow it directly, with
// no other parse or reset in between.
int bvcmain(int argc, char** argv)
{
    int rc = bvcInit(argc, argv);
    if (rc != 0)
        return rc;
    return bvcLoop(argc, argv);
}
