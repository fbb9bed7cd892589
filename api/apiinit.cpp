// Set-up, initialisation and termination of the programming interface:
// process state (globalSetup, the thread mode, the process option object,
// trace, catalog and handle-list mutex), bvtInit's steps from the options to
// the node's file spaces, the session information query and the tear-down
// of handles and of the process.
#include "api/apiinit.h"

#include <signal.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/apiopt.h"
#include "api/apitxn.h"
#include "filesys/ctable.h"
#include "filesys/fsreg.h"
#include "protocol/policy.h"
#include "protocol/pwfile.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/errlog.h"
#include "runtime/bvtmem.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/nlsglobal.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/psmutex.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"
#include "runtime/trinstr.h"

// Brings the process-wide services up and down and ties one session to each handle. ApiSetUp
// builds the process state, which optionObjectP marks as present; bvtSetUp asks for it explicitly,
// while bvtInit and bvtQueryCliOptions ask for it on demand in single-thread mode. bvtInit then
// takes a new handle through options, session object, name checks, sign-on and file space table.
// ApiCleanUp works on both levels: it ends the handle it is given, then dismantles the process
// only when globalSetup is 0 and no anchor is left. Handles therefore have to be terminated before
// bvtCleanUp is accepted.
int globalSetup = 0;

namespace {

constexpr u8 SIGNON_KIND_BACKUP_CLIENT = 4;
constexpr u8 CLIENT_FUNC_BIT_WITHHELD = 9; // not announced to callers of version 2
// The passwordAccess value under which a caller may name neither node nor owner, and under which
// multi-threaded use needs psGetpswdA() to be non-zero.
constexpr i32 PASSWORD_GENERATE = 1;
constexpr u32 NL_CACHE_MESSAGES = 10;

// Copies a non-empty text into a field; 400 when it does not fit (never cut).
int copyField(char* field, size_t size, const char* text)
{
    // Nothing given counts as success and leaves the field as it was, so a value already in the
    // option block survives.
    if (text == nullptr || text[0] == '\0')
        return 0;
    // The terminator needs a byte too: a field of 8 bytes takes 7 characters, and a text of 8 is
    // refused.
    if (std::strlen(text) >= size)
        return OPT_RC_BAD_VALUE;
    std::strcpy(field, text);
    return 0;
}

// Bounded copy that always terminates; a null text gives an empty field.
void copyOut(char* field, size_t size, const char* text)
{
    if (text == nullptr)
        text = "";
    // Writes at most size - 1 characters plus the terminator, so a longer text is cut silently
    // where copyField would refuse it.
    std::snprintf(field, size, "%s", text);
}

// A handle that has no session object yet counts as not using the agent.
bool viaAgent(const SessionBlock* sb) { return sb->sess != nullptr && sb->sess->sessGetBool(sb->sess, SESS_AGENT_NEEDED) != 0; }

// Program vector built when the application gave none: its one element is
// the install directory with a "/" (so the platform layer sees the install
// directory as the program's directory).
char g_programPath[OPT_DIR_SIZE + 2];
// Laid out like the argument vector of main, with a null after its one element. Static storage
// keeps both arrays valid after ApiSetUp has returned.
char* g_builtArgv[2] = {g_programPath, nullptr};

} // namespace

// Once the option object exists, each failure goes through ApiCleanUp with a null handle. That
// dismantles everything because globalSetup is still 0 at this point; bvtSetUp raises it only
// after success. mtFlag is merely traced here, the thread mode having been set by the caller.
int ApiSetUp(int mtFlag, ApiEnvironment* env, const char* configFile, const char* options)
{
    if (int rc = kxCoreInit())
        return rc;
    anMutexInit();
    new_TraceObject();
    trReset();
    trSetNoStdout();
    FileSubsystemInit();

    optionObjectP = new_optionObject(ctCLAPI, nullptr);
    if (optionObjectP == nullptr) {
        ApiCleanUp(nullptr, RC_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    optionBlock* block = optionObjectP->optionsP;
    // The caller's texts must be in the block before the program path is built and nlinit is
    // called, since both read it. The first text that does not fit stops the copying and ends the
    // set-up.
    if (env != nullptr) {
        int rc = copyField(block->kx_dir, sizeof block->kx_dir, env->bvtiDir);
        if (rc == 0)
            rc = copyField(block->kx_config, sizeof block->kx_config, env->bvtiConfig);
        if (rc == 0)
            rc = copyField(block->kx_log, sizeof block->kx_log, env->bvtiLog);
        // errorLogName is read only from records that declare version 2 or later.
        if (rc == 0 && env->version >= 2) {
            char name[API_ENV_LOGNAME_MAX + 1];
            copyOut(name, sizeof name, env->errorLogName); // the caller's text may lack its terminator
            rc = copyField(block->error_log, sizeof block->error_log, name);
        }
        if (rc != 0) {
            ApiCleanUp(nullptr, static_cast<i16>(rc));
            return rc;
        }
    }
    optionObjectP->optEnvVarInit(optionObjectP);
    kxGetSystemInfo();

    char** argv = env != nullptr ? env->argv : nullptr;
    if (argv != nullptr) {
        psInitialization(argv);
    } else {
        // With kx_dir "/opt/x" the program path becomes "/opt/x/". This branch also serves a
        // caller that passed a record but left its argv null.
        std::snprintf(g_programPath, sizeof g_programPath, "%s/", block->kx_dir);
        psInitialization(g_builtArgv);
    }

    // Library messages go to the error log, never to the screen.
    for (NlsOutputFn& cb : nlsGlobalObject.callbacks)
        cb = LogMsg;

    // Takes language, log name and directory from the block, so the environment values must be in
    // place by now. The configuration file and option string are read only after this.
    if (int rc = nlinit(block->language, NL_CACHE_MESSAGES, block->error_log, block->kx_dir)) {
        ApiCleanUp(nullptr, static_cast<i16>(rc));
        return rc;
    }
    if (int rc = SetAPIConfigOptions(optionObjectP, configFile, options)) {
        ApiCleanUp(nullptr, static_cast<i16>(rc));
        return rc;
    }
    // Tested after the options are read, because they can set passwordAccess. Multi-threaded with
    // passwordAccess 1 and psGetpswdA() returning 0, the caller gets 927.
    if (!bIsSingleThread && block->passwordAccess == PASSWORD_GENERATE && psGetpswdA() == 0) {
        // Not left half set up: the caller gets no process to tear down.
        ApiCleanUp(nullptr, API_RC_MT_NEEDS_PWFILE);
        return API_RC_MT_NEEDS_PWFILE;
    }
    if (Trace[TR_API]) {
        trPrintf(TR_POS, "ApiSetUp entered mtFlag is %d \n", mtFlag);
        trPrintf(TR_POS, "bvtiDir is    >%s< \n", block->kx_dir);
        trPrintf(TR_POS, "bvtiConfig is >%s< \n", block->kx_config);
        trPrintf(TR_POS, "bvtiLog is    >%s< \n", block->kx_log);
        trPrintf(TR_POS, "logName is    >%s< \n", block->error_log);
        if (argv != nullptr && argv[0] != nullptr)
            trPrintf(TR_POS, "argv[0] is >%s< \n", argv[0]);
        trPrintf(TR_POS, "ApiSetUp : completed successfully\n");
    }
    return 0;
}

// Explicit set-up, after which the process state outlives its handles until bvtCleanUp clears
// globalSetup.
extern "C" int bvtSetUp(int mtFlag, ApiEnvironment* env)
{
    if (int rc = psIsEntryAllowed(1))
        return rc;
    // The second test catches an implicit set-up: a bvtInit in single-thread mode leaves
    // globalSetup at 0, but its option object shows that the process state is in use.
    if (globalSetup == 1 || optionObjectP != nullptr)
        return API_RC_BAD_SEQUENCE;
    // Has to come before ApiSetUp, whose password check depends on the thread mode. Values of
    // mtFlag other than 1 leave the mode as it is.
    if (mtFlag == 1)
        psSetThreadMode(1);
    if (int rc = ApiSetUp(mtFlag, env, nullptr, nullptr)) {
        // ApiCleanUp resets the mode as well, but it is not reached when kxCoreInit fails at the
        // very start of ApiSetUp.
        psSetThreadMode(0);
        return rc;
    }
    globalSetup = 1;
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtSetup : completed successfully\n");
    return 0;
}

// Stores the caller's node name in upper case in the handle's option block and refuses names that
// clash with PASSWORD_GENERATE. The owner is tested first, so a caller that gives both gets 2032,
// not 2033. Null and empty names count as not given.
int CheckNodeName(Anchor* anchor, const char* node, const char* owner)
{
    optionBlock* block = anchor->sessBlock->options->optionsP;
    const bool hasNode = node != nullptr && node[0] != '\0';
    const bool hasOwner = owner != nullptr && owner[0] != '\0';
    if (hasNode) {
        // Both limits are checked so that the strcpy below fits whichever of them is smaller.
        if (std::strlen(node) > API_NODE_MAX || std::strlen(node) >= sizeof block->machineName)
            return OPT_RC_BAD_VALUE;
        // Naming a node switches virtualMachine off, and with it one of the two conditions under
        // which bvtChangePW is allowed.
        if (block->virtualMachine == 1)
            block->virtualMachine = 0;
        std::strcpy(block->machineName, node);
        // The cast to unsigned char matters: toupper is undefined for negative values, which a
        // plain char above 127 can have.
        for (char* p = block->machineName; *p != '\0'; ++p)
            *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    if (hasOwner && block->passwordAccess == PASSWORD_GENERATE)
        return API_RC_OWNER_WITH_GENERATE;
    if (hasNode && block->passwordAccess == PASSWORD_GENERATE)
        return API_RC_NODE_WITH_GENERATE;
    return 0;
}

// Saves the SIGCHLD action and the calling thread's signal mask in the session block, then
// unblocks SIGCHLD. The sigaction call only reads, since its new action is null. OlmResetSigs uses
// both saved values.
int OlmUnblockSigcld(Anchor* anchor)
{
    SessionBlock* sb = anchor->sessBlock;
    sigaction(SIGCHLD, nullptr, &sb->savedSigcld);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGCHLD);
    return pthread_sigmask(SIG_UNBLOCK, &unblock, &sb->savedSigMask);
}

// Needs the values OlmUnblockSigcld saved. SIG_SETMASK replaces the whole mask, so changes this
// thread has made to other signals since then are undone too.
int OlmResetSigs(Anchor* anchor)
{
    SessionBlock* sb = anchor->sessBlock;
    sigaction(SIGCHLD, &sb->savedSigcld, nullptr);
    return pthread_sigmask(SIG_SETMASK, &sb->savedSigMask, nullptr);
}

// Hands the session object what the caller supplied for the sign-on, so it runs after
// CheckNodeName has accepted the names and before CheckSession.
int apiSessionPrep(Anchor* anchor, const char* owner, const char* applicationType)
{
    SessionBlock* sb = anchor->sessBlock;
    SessionObject* sess = sb->sess;
    // The login replies read the kept password through this pointer (the
    // copy's layout is theirs); a handle without one gives them an empty text.
    sess->sessSetClientUseP(sess, sb->password);
    if (viaAgent(sb))
        OlmUnblockSigcld(anchor);
    // With PASSWORD_GENERATE a given owner never gets this far, because CheckNodeName has already
    // stopped bvtInit.
    if (owner != nullptr && owner[0] != '\0' && sb->options->optionsP->passwordAccess == 0)
        sess->sessSetString(sess, SESS_OWNER, owner);
    if (applicationType != nullptr && applicationType[0] != '\0')
        sess->sessSetString(sess, SESS_CLIENT_PLATFORM, applicationType);
    return 0;
}

// Creates the table on first use and keeps it in the session block, then returns the result of
// ctGetTable. The key is the node name held by the session, not the caller's argument.
int GetMyFSTable(SessionBlock* sb)
{
    SessionObject* sess = sb->sess;
    if (sb->fsTable == nullptr) {
        sb->fsTable = new_CorrSTable(sess, sess->sessGetString(sess, SESS_NODE_NAME));
        if (sb->fsTable == nullptr)
            return RC_NO_MEMORY;
    }
    const char* fromNode = sb->options->optionsP->fromNode;
    // Set before the table is fetched. The access node stored here is also the one bvtChangePW
    // passes to its policy query.
    if (fromNode[0] != '\0') {
        sess->sessSetString(sess, SESS_ACCESS_NODE, fromNode);
        ctTempSetFromNode(sb->fsTable, sess, fromNode);
    }
    return sb->fsTable->ctGetTable(sb->fsTable);
}

// Success leaves the handle in stIdle. From the creation of the anchor on, errors go through fail,
// which ends the handle and, after an implicit set-up, the process state too; an expired password
// is the one exception.
extern "C" int bvtInit(u32* handle, VerRelLev* callerVersion, const char* node, const char* owner,
                       const char* password, const char* applicationType, const char* configFile,
                       const char* options)
{
    if (int rc = psIsEntryAllowed(1))
        return rc;
    if (handle == nullptr)
        return RC_INVALID_PARM;
    *handle = 0;
    // Implicit set-up. An option object that already exists belongs to an earlier handle, so a
    // second bvtInit is refused until that one is terminated.
    if (bIsSingleThread && globalSetup == 0) {
        if (optionObjectP != nullptr)
            return API_RC_BAD_SEQUENCE;
        if (int rc = ApiSetUp(0, nullptr, configFile, options))
            return rc;
    }
    Anchor* anchor = nullptr;
    if (int rc = anCreateAnchor(&anchor)) {
        // There is no handle to end yet, so only an implicit set-up is undone. After bvtSetUp the
        // process state stays for bvtCleanUp.
        if (globalSetup == 0 && globalAnchor == nullptr)
            ApiCleanUp(nullptr, static_cast<i16>(rc));
        return rc;
    }
    *handle = anchor->handle;
    apiTxnRegister();
    SessionBlock* sb = anchor->sessBlock;
    // Holds the caller's pointer, so ApiCleanUp zeroes the caller's own variable. Usable only from
    // here on, when *handle is set.
    auto fail = [handle](int rc) {
        ApiCleanUp(handle, static_cast<i16>(rc));
        return rc;
    };

    if (owner != nullptr && std::strlen(owner) > API_OWNER_MAX)
        return fail(API_RC_OWNER_TOO_LONG);
    if (password != nullptr) {
        if (std::strlen(password) > API_PASSWORD_MAX)
            return fail(API_RC_PASSWORD_TOO_LONG);
        // A heap copy, because apiSessionPrep gives this pointer to the session, which outlives
        // the call. AN_PASSWORD_SIZE is API_PASSWORD_MAX + 1, so 64 characters and the terminator
        // just fit.
        sb->password = static_cast<char*>(BVT_CALLOC(1, AN_PASSWORD_SIZE));
        if (sb->password == nullptr)
            return fail(RC_NO_MEMORY);
        std::strcpy(sb->password, password);
    }

    if (bIsSingleThread) {
        // The handle shares the process's option object, so the node name CheckNodeName stores
        // ends up in the process block.
        sb->options = optionObjectP;
        // The implicit set-up has just read the sources; an explicit one
        // read them without this handle's configuration file and string.
        if (globalSetup == 1)
            if (int rc = SetAPIConfigOptions(optionObjectP, configFile, options))
                return fail(rc);
    } else {
        // With several threads each handle has its own object, so one handle's options and node
        // name do not alter another's.
        sb->options = new_optionObject(ctCLAPI, nullptr);
        if (sb->options == nullptr)
            return fail(RC_NO_MEMORY);
        // The handle's block starts from the process block's set-up values;
        // the lists a whole-block copy would share stay the process
        // block's alone, and the sources the process read are read again
        // for this handle below.
        const optionBlock* proc = optionObjectP->optionsP;
        optionBlock* own = sb->options->optionsP;
        std::memcpy(own->kx_dir, proc->kx_dir, sizeof own->kx_dir);
        std::memcpy(own->kx_config, proc->kx_config, sizeof own->kx_config);
        std::memcpy(own->kx_log, proc->kx_log, sizeof own->kx_log);
        std::memcpy(own->error_log, proc->error_log, sizeof own->error_log);
        std::memcpy(own->language, proc->language, sizeof own->language);
        if (int rc = SetAPIConfigOptions(sb->options, configFile, options))
            return fail(rc);
        // Repeats the test of ApiSetUp, since this handle's own file or option string may turn on
        // generate although the process options did not.
        if (sb->options->optionsP->passwordAccess == PASSWORD_GENERATE && psGetpswdA() == 0)
            return fail(API_RC_MT_NEEDS_PWFILE);
    }

    sb->sess = new_SessionObject(sb->options->optionsP);
    if (sb->sess == nullptr)
        return fail(RC_NO_MEMORY);
    SessionObject* sess = sb->sess;
    sess->sessSetUint8(sess, SESS_SIGNON_KIND, SIGNON_KIND_BACKUP_CLIENT);
    // Applies to version 2 exactly; a null callerVersion or version 3 leaves the function map as
    // it is.
    if (callerVersion != nullptr && callerVersion->version == 2)
        sess->sessResetClientFuncMap(sess, CLIENT_FUNC_BIT_WITHHELD);
    if (Trace[TR_INSTR_API])
        trPrintInstrAPI(0);
    if (int rc = CheckNodeName(anchor, node, owner))
        return fail(rc);
    if (Trace[TR_API] && callerVersion != nullptr)
        trPrintf(TR_POS, "caller's ver/rel/lev = %d/%d/%d  library's ver/rel/lev = %d/%d/%d. \n",
                 callerVersion->version, callerVersion->release, callerVersion->level, API_VERSION, API_RELEASE,
                 API_LEVEL);
    apiSessionPrep(anchor, owner, applicationType);

    int rc = CheckSession(sess, 1);
    // Bypasses fail so that handle and session survive. The file space table is not loaded and
    // stIdle is not set; bvtChangePW loads the table later.
    if (rc == RC_PASSWORD_EXPIRED)
        return rc; // the handle stays, not signed on, for bvtChangePW or bvtTerminate
    if (rc != 0)
        return fail(rc);
    if (Trace[TR_API]) {
        trPrintf(TR_POS, "bvtInit Session started. Use TrustedAgent = %s.\n", viaAgent(sb) ? "true" : "false");
        trPrintf(TR_POS, "bvtInit: node parm = %s.\n", node != nullptr ? node : "<NULL>");
        trPrintf(TR_POS, "         owner parm = %s.\n", owner != nullptr ? owner : "<NULL>");
    }
    if ((rc = GetMyFSTable(sb)) != 0)
        return fail(rc);
    sb->state = stIdle;
    return 0;
}

// Every check comes before the first write, so a failed call leaves the record untouched. No state
// machine event is run, and the handle's state does not change.
extern "C" int bvtQuerySessInfo(u32 handle, SessionInfo* info)
{
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtQuerySessInfo ENTRY: bvtHandle=%d, apiInfoP:>%p<\n", static_cast<int>(handle),
                 static_cast<void*>(info));
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return rc;
    if (info == nullptr)
        return RC_INVALID_PARM;
    SessionObject* sess = anchor->sessBlock->sess;
    if (sess == nullptr)
        return API_RC_NO_SESSION;
    PolicyObject* policy = sess->sessGetPolicy(sess);
    PolicySet* set = policy != nullptr ? policy->psqGetPolHdr(policy, 0) : nullptr;
    if (set == nullptr)
        return API_RC_NO_POLICY;

    copyOut(info->serverHost, sizeof info->serverHost, sess->sessGetString(sess, SESS_SERVER_ADDRESS));
    info->serverPort = static_cast<u16>(sess->sessGetServerPort(sess));
    // Kept in a local variable because Date2BvtDate reads the date as raw bytes and needs its
    // address.
    nfDate date = sess->sessGetDate(sess, SESS_SERVER_DATE);
    Date2BvtDate(&info->serverDate, reinterpret_cast<const u8*>(&date));
    copyOut(info->serverType, sizeof info->serverType, sess->sessGetString(sess, SESS_SERVER_INFO));
    sess->sessGetServerLevel(sess, &info->serverVer, &info->serverRel, &info->serverLev, &info->serverSubLev);
    copyOut(info->nodeType, sizeof info->nodeType, sess->sessGetString(sess, SESS_CLIENT_PLATFORM));
    info->fsdelim = API_DELIMITER;
    info->hldelim = API_DELIMITER;
    info->compression = sess->sessGetUint8(sess, SESS_COMPRESSION);
    info->archDel = sess->sessGetUint8(sess, SESS_ARCHIVE_DELETE);
    info->backDel = sess->sessGetUint8(sess, SESS_BACKUP_DELETE);
    info->maxObjPerTxn = sess->sessGetUint16(sess, SESS_MAX_TXN_OBJECTS);
    copyOut(info->id, sizeof info->id, sess->sessGetString(sess, SESS_NODE_NAME));
    copyOut(info->owner, sizeof info->owner, sess->sessGetString(sess, SESS_OWNER));
    info->confFile[0] = '\0';
    info->opNoTrace = 0;
    copyOut(info->domainName, sizeof info->domainName, set->domainName);
    copyOut(info->policySetName, sizeof info->policySetName, set->setName);
    Date2BvtDate(&info->polActDate, reinterpret_cast<const u8*>(&set->activated));
    copyOut(info->dfltMCName, sizeof info->dfltMCName, set->defaultName);
    info->gpBackRetn = set->grace2070;
    info->gpArchRetn = set->grace2080;
    // The caller states the version of its record on input; a version 1 record gets nothing
    // written to serverName.
    if (info->version >= 2)
        copyOut(info->serverName, sizeof info->serverName, sess->sessGetString(sess, SESS_SERVER_NAME));
    return 0;
}

// Ends the handle, if one is given, and then the process if nothing holds it any longer. The
// reason only selects trace text; the return value concerns the clean-up itself. Without an option
// object there is nothing to do, so a repeated call returns 0.
int ApiCleanUp(u32* handle, i16 reason)
{
    if (optionObjectP == nullptr)
        return 0;
    if (reason != 0 && Trace[TR_API]) {
        trPrintf(TR_POS, "ApiCleanUp was called because of rc = %d \n", reason);
        switch (reason) {
        case RC_PASSWORD_EXPIRED: trPrintf(TR_POS, "Passwood expired issue changepassword command.\n"); break;
        case RC_NO_MEMORY: trPrintf(TR_POS, "Not enough memory on system\n"); break;
        case RC_BAD_PASSWORD:
            trPrintf(TR_POS, "Authentication failure - you have entered an incorrect password\n");
            break;
        case API_RC_OWNER_WITH_GENERATE:
        case API_RC_NODE_WITH_GENERATE:
            trPrintf(TR_POS, "User has Passwordaccess=generate, but appl supplied node or owner.\n");
            break;
        case API_RC_PASSWORD_TOO_LONG: trPrintf(TR_POS, "Password length is too long.\n"); break;
        default: break;
        }
    }
    if (handle != nullptr && *handle != 0) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "ApiCleanUp : handle is = %d \n", static_cast<int>(*handle));
        Anchor* anchor = nullptr;
        if (int rc = anFindAnchor(*handle, &anchor))
            return rc;
        SessionBlock* sb = anchor->sessBlock;
        apiEndTxn(anchor); // an open transaction ends with the session, without EndTxn
        if (sb->sess != nullptr) {
            // Asked now because the answer comes from the session object, which is terminated
            // before the signals are restored.
            const bool agent = viaAgent(sb);
            // A session refused before sign-on, for example by CheckNodeName, is terminated
            // without being closed.
            if (sb->sess->sessIsSignedOn(sb->sess))
                sb->sess->sessClose(sb->sess);
            sb->sess->sessTerminate(sb->sess);
            if (agent)
                OlmResetSigs(anchor);
        }
        if (int rc = anDeleteAnchor(*handle))
            return rc;
        *handle = 0;
    }
    // True after the last handle of an implicit set-up, or once bvtCleanUp has cleared
    // globalSetup. After bvtSetUp the state stays even when no handle is left.
    if (globalSetup == 0 && globalAnchor == nullptr) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "ApiCleanUp : Final exit \n");
        if (Trace[TR_INSTR_API])
            trPrintInstrAPI(11);
        psCleanUpatExit();
        psUnInitialization();
        trClose();
        nlterm();
        delete_optionObject(optionObjectP);
        // bvtSetUp, bvtInit and this function all test for null. A stale pointer would block a new
        // set-up and let another clean-up run over deleted state.
        optionObjectP = nullptr;
        delete_TraceObject();
        anMutexDestroy();
        kxCoreCleanUp();
        psSetThreadMode(0);
    }
    return 0;
}

extern "C" int bvtTerminate(u32 handle)
{
    if (int rc = psIsEntryAllowed(0))
        return rc;
    // With no anchor left the handle's value is not looked at: any remaining implicit process
    // state is dismantled and the call succeeds.
    if (bIsSingleThread && globalAnchor == nullptr) {
        ApiCleanUp(nullptr, 0);
        return 0;
    }
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return rc;
    // A refusal by the state machine leaves the handle open.
    if (int rc = anRunStateMachine(anchor, evTerminate))
        return rc;
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtTerminate: call ApiCleanUp . rc = %d\n", 0);
    // This is the address of the local parameter, so the caller's own handle variable keeps its
    // old value.
    ApiCleanUp(&handle, 0);
    return 0;
}

extern "C" int bvtCleanUp(int mtFlag)
{
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtCleanUp ENTRY: mtFlag = %d. \n", mtFlag);
    if (int rc = psIsEntryAllowed(0))
        return anTraceExit(TR_POS, "bvtCleanUp", rc);
    if (globalAnchor != nullptr)
        return anTraceExit(TR_POS, "bvtCleanUp", API_RC_BAD_SEQUENCE);
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtCleanUp entered. \n");
    // Must be cleared first, because ApiCleanUp dismantles the process only while globalSetup is
    // 0.
    globalSetup = 0;
    ApiCleanUp(nullptr, 0);
    return 0;
}

// Reads constants alone, so it needs neither a set-up nor a handle.
extern "C" void bvtQueryApiVersion(VerRelLev* out)
{
    if (out == nullptr)
        return;
    out->version = API_VERSION;
    out->release = API_RELEASE;
    out->level = API_LEVEL;
}

namespace {

// Copies the option block's values into the application's record.
void fillApiOptions(ApiOptions* out, const optionBlock* b)
{
    copyOut(out->dsmiDir, sizeof out->dsmiDir, b->kx_dir);
    copyOut(out->dsmiConfig, sizeof out->dsmiConfig, b->kx_config);
    copyOut(out->serverName, sizeof out->serverName, b->serverName);
    // Keeps the low 16 bits: 0x1000C becomes 12, which selects the TCP address below.
    out->commMethod = static_cast<u16>(b->commMethod & 0xFFFF);
    // Each source field is copied within its own size (some are not
    // terminated when full).
    auto field = [out](const char* text, size_t size) {
        // strnlen stops at the terminator or at the end of the field. A full field of 8 bytes
        // without one yields 8 characters, and the string supplies the terminator copyOut needs.
        std::string t(text, strnlen(text, size));
        copyOut(out->serverAddress, sizeof out->serverAddress, t.c_str());
    };
    // The method decides which option field holds the server's address. For a value not listed,
    // serverAddress keeps what the caller had in it.
    switch (out->commMethod) {
    case 1:
    case 12: field(b->tcpServerAddr, sizeof b->tcpServerAddr); break;
    case 6: field(b->sym_dest_name, sizeof b->sym_dest_name); break;
    case 7: field(b->ipxServerAddress, sizeof b->ipxServerAddress); break;
    case 8: field(b->serverbiosName, sizeof b->serverbiosName); break;
    case 9: field(b->pipeName, sizeof b->pipeName); break;
    case 11: field(b->servqueueName, sizeof b->servqueueName); break;
    default: break;
    }
    copyOut(out->nodeName, sizeof out->nodeName, b->machineName);
    out->compression = static_cast<u32>(b->compression);
    out->compressalways = static_cast<u32>(b->compressal);
    out->passwordAccess = b->passwordAccess != 0 ? 1 : 0;
}

} // namespace

// Reports the handle's own options, which in multi-threaded use can differ from those
// bvtQueryCliOptions reads from the process block.
extern "C" int bvtQuerySessOptions(u32 handle, ApiOptions* out)
{
    static const char* const kName = "bvtQuerySessOptions";
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtQuerySessoptions: function started\n");
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (out == nullptr)
        return anTraceExit(TR_POS, kName, RC_INVALID_PARM);
    if (int rc = anRunStateMachine(anchor, evQuerySessOptions))
        return anTraceExit(TR_POS, kName, rc);
    fillApiOptions(out, anchor->sessBlock->options->optionsP);
    return anTraceExit(TR_POS, kName, anFinishStateMachine(anchor));
}

extern "C" int bvtQueryCliOptions(ApiOptions* out)
{
    if (int rc = psIsEntryAllowed(1))
        return rc;
    if (out == nullptr)
        return RC_INVALID_PARM;
    // An open handle in single-thread mode shares the process's option object, so the query is
    // refused until that handle is gone.
    if (bIsSingleThread && globalAnchor != nullptr)
        return API_RC_BAD_SEQUENCE;
    if (bIsSingleThread && globalSetup == 0)
        if (int rc = ApiSetUp(0, nullptr, nullptr, nullptr))
            return rc;
    fillApiOptions(out, optionObjectP->optionsP);
    // Undoes the temporary set-up made above. After bvtSetUp, globalSetup is 1 and this call
    // leaves the process state in place.
    if (bIsSingleThread)
        ApiCleanUp(nullptr, 0);
    return 0;
}

// Also completes a handle that bvtInit left with an expired password: once the new password is
// accepted, it loads the file space table if that is missing and sends the policy query.
extern "C" int bvtChangePW(u32 handle, const char* oldPassword, const char* newPassword)
{
    static const char* const kName = "bvtChangePW";
    // The passwords never reach the trace.
    if (int rc = anTraceEntry(TR_POS, TR_API, kName, "%s ENTRY: bvtHandle=%d\n", kName, static_cast<int>(handle)))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evChangePW))
        return anTraceExit(TR_POS, kName, rc);
    if (oldPassword == nullptr || oldPassword[0] == '\0')
        return anTraceExit(TR_POS, kName, API_RC_OLD_PASSWORD_MISSING);
    if (newPassword == nullptr || newPassword[0] == '\0')
        return anTraceExit(TR_POS, kName, API_RC_NEW_PASSWORD_MISSING);
    if (std::strlen(oldPassword) > API_PASSWORD_MAX || std::strlen(newPassword) > API_PASSWORD_MAX)
        return anTraceExit(TR_POS, kName, API_RC_PASSWORD_TOO_LONG);
    SessionBlock* sb = anchor->sessBlock;
    // Either condition is enough. A caller that named a node in bvtInit has lost the
    // virtualMachine one, so psGetpswdA() must then return 1.
    if (psGetpswdA() != 1 && sb->options->optionsP->virtualMachine != 1)
        return anTraceExit(TR_POS, kName, API_RC_CHANGE_NOT_ALLOWED);
    char oldCopy[AN_PASSWORD_SIZE];
    char newCopy[AN_PASSWORD_SIZE];
    // The length checks above guarantee that both texts fit, terminator included.
    std::strcpy(oldCopy, oldPassword);
    std::strcpy(newCopy, newPassword);
    int rc = NewPassword(sb->sess, oldCopy, newCopy);
    std::memset(oldCopy, 0, sizeof oldCopy);
    std::memset(newCopy, 0, sizeof newCopy);
    if (rc != 0)
        return anTraceExit(TR_POS, kName, rc);
    if (sb->fsTable == nullptr && (rc = GetMyFSTable(sb)) != 0)
        return anTraceExit(TR_POS, kName, rc);
    PolicyObject* policy = sb->sess->sessGetPolicy(sb->sess);
    // A session without a policy object skips the query, and that is not an error.
    if (policy != nullptr &&
        (rc = policy->psqSendQuery(policy, sb->sess, sb->sess->sessGetString(sb->sess, SESS_ACCESS_NODE))) != 0)
        return anTraceExit(TR_POS, kName, rc);
    return anTraceExit(TR_POS, kName, anFinishStateMachine(anchor));
}
