// The trusted communication agent: start-up checks, the private mirror of
// the client's session pool with its checks, and the request loop (see
// agent/tcaagent.h for what the agent never trusts).
//
// The mirror: one private allocation of the segment's size plus a tail. At
// each request the whole segment is copied in and checked; the agent's own
// parts are laid over it (its communication object and CommInfo, its
// password, its password-file information in the tail, zeros for every
// address the client stored); the session operation runs on the mirror
// only, so nothing the client writes while the agent works can change what
// the agent reads. Afterwards the session data (less its offsets and the
// password), a received verb and the result go back to the segment.
#include "agent/tcaagent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/commobj.h"
#include "protocol/cusignon.h"
#include "protocol/pwcrypt.h"
#include "protocol/pwfile.h"
#include "protocol/session.h"
#include "protocol/sessdata.h"
#include "protocol/tca.h"
#include "runtime/bvtmem.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/optfile.h"
#include "runtime/optobj.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "unixware/pssignal.h"

namespace {

// Version of the agent shown in its banner and trace.
constexpr int TCA_VERSION = 3, TCA_RELEASE = 1, TCA_LEVEL = 0, TCA_SUBLEVEL = 8;
constexpr int TCA_ARG_COUNT = 6;
constexpr int TCA_EXIT_NOT_SERVED = 138;
constexpr int TCA_EXIT_NO_CATALOG = 104;
constexpr int TCA_EXIT_NO_MEMORY = RC_NO_MEMORY;
constexpr unsigned TCA_CLIENT_CHECK_SECONDS = 60;
constexpr u32 TCA_MESSAGE_CACHE = 5;
// Bytes after the segment in the mirror: a zero guard that ends every text
// running to the segment's end, then the agent's password-file information.
constexpr size_t TCA_GUARD = 16;
constexpr size_t TCA_TAIL = 4096;
// Largest session pool: the large verb buffer's pool and its margin.
constexpr size_t TCA_MAX_POOL_BYTES = (1067 + 20) * 1024;
// Longest locale name taken from the caller (the message object's field).
constexpr size_t TCA_LOCALE_NAME_MAX = 20;

struct Agent {
    int shmId = -1;
    u8* shm = nullptr;            // the attached segment (the client's memory)
    size_t segSize = 0;
    u8* mirror = nullptr;         // private: segSize + TCA_TAIL bytes
    i64 privOff = 0;
    i64 blockOff = 0;
    i64 commOff = 0;
    i64 infoOff = 0;              // the CommInfo's offset, fixed at the first request
    i64 fiOff = 0;                // the agent's password-file information, in the tail
    int semId = 0;
    pid_t clientPid = 0;
    bool commReady = false;
    commObj commShadow{};         // the agent's communication object between requests
    CommInfo infoShadow{};
    char password[SESS_PASSWORD_SIZE] = {};
    u8* scratch = nullptr;        // private verb buffer of a small-buffer request
    u32 scratchSize = 0;
    SessionObject* sess = nullptr;
    bool dropRights = false;      // the real user is not root: root's rights only while needed
    std::string ownDir;           // the directory of the agent's own program
    bool expiredSeen = false;     // this session's last sign-on got the server's expired answer
    bool refusalTraced = false;
    bool addressTraced = false;
    sigset_t callerMask{};        // the signal mask and file-size limit the caller gave
    struct rlimit callerFsize{};
    u8 savedTrace[TR_CLASS_COUNT] = {};
};

// The server stanza of the system options file beside the program, chosen
// by the caller's SERVERNAME once at start-up: the only server the agent
// connects to, and the only password file it reads, writes or removes.
struct Stanza {
    bool found = false;
    char serverName[OPT_NAME_SIZE] = {};
    char address[sizeof(optionBlock::tcpServerAddr)] = {};
    i32 port = 0;
    u32 commMethod = 0;
    std::string passwordDir; // with its trailing "/"
};

Stanza g_stanza;

Agent g_agent;
unsigned g_checkSeconds = TCA_CLIENT_CHECK_SECONDS;

union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

bool traceOn() { return Trace[TR_TRUSTED] || Trace[TR_GENERAL]; }

TcaControlBlock* shmBlock() { return reinterpret_cast<TcaControlBlock*>(g_agent.shm + g_agent.blockOff); }
TcaControlBlock* mirrorBlock() { return reinterpret_cast<TcaControlBlock*>(g_agent.mirror + g_agent.blockOff); }
SessPrivData* mirrorPriv() { return reinterpret_cast<SessPrivData*>(g_agent.mirror + g_agent.privOff); }

// Whole decimal text into a non-negative number, or -1.
long long parseNumber(const char* text)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return -1;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0)
        return -1;
    return v;
}

// A region of n bytes at offset off lies inside the segment.
bool inSegment(i64 off, size_t n, size_t align = 1)
{
    return off > 0 && (size_t)off <= g_agent.segSize && n <= g_agent.segSize - (size_t)off &&
           (size_t)off % align == 0;
}

void printBanner(FILE* f)
{
    std::fprintf(f, "TCA: Version %d, Release %d, Level %d.%d %s\n", TCA_VERSION, TCA_RELEASE, TCA_LEVEL,
                 TCA_SUBLEVEL, " ");
}

// ---- Turn-taking ----

void clientGone()
{
    if (traceOn())
        trPrintf(TR_POS, "TCA: CheckForClient: client terminated, cleaning up and exiting.\n");
    _exit(TCA_EXIT_CLIENT_GONE);
}

void CheckForClient(int)
{
    int saved = errno;
    if (getppid() != g_agent.clientPid)
        clientGone();
    if (traceOn())
        trPrintf(TR_POS, "TCA: CheckForClient: client is still around, reinstalling alarm.\n");
    alarm(g_checkSeconds);
    errno = saved;
}

int semSetValue(int num, int value)
{
    SemArg a;
    a.val = value;
    return semctl(g_agent.semId, num, SETVAL, a);
}

void WaitForClient()
{
    sembuf op{};
    op.sem_num = TCA_SEM_AGENT;
    op.sem_op = 0;
    op.sem_flg = 0;
    alarm(g_checkSeconds);
    while (semop(g_agent.semId, &op, 1) != 0) {
        if (errno != EINTR) {
            // The set is gone or no longer ours: the client has ended it.
            alarm(0);
            clientGone();
        }
    }
    alarm(0);
}

void WakeUpClient()
{
    if (Trace[TR_TRUSTED])
        trPrintf(TR_POS, "TCA: Waking up client process.\n");
    while (semSetValue(TCA_SEM_CLIENT, 0) != 0) {
        if (errno != EINTR)
            clientGone();
    }
}

// ---- Checks of the caller's objects ----

// The segment was made by the caller's real user (and by the caller's
// process), is open to nobody else, and has a session pool's size.
bool segmentTrusted(int shmId, size_t* size)
{
    struct shmid_ds ds;
    if (shmctl(shmId, IPC_STAT, &ds) != 0)
        return false;
    uid_t ruid = getuid();
    if (ds.shm_perm.cuid != ruid || ds.shm_perm.uid != ruid || (ds.shm_perm.mode & 077) != 0)
        return false;
    if (ds.shm_cpid != getppid())
        return false;
    if (ds.shm_segsz < sizeof(SessPrivData) + sizeof(TcaControlBlock) || ds.shm_segsz > TCA_MAX_POOL_BYTES)
        return false;
    *size = ds.shm_segsz;
    return true;
}

bool semaphoresTrusted(int semId)
{
    struct semid_ds ds;
    SemArg a;
    a.buf = &ds;
    if (semId <= 0 || semctl(semId, 0, IPC_STAT, a) != 0)
        return false;
    uid_t ruid = getuid();
    return ds.sem_perm.cuid == ruid && ds.sem_perm.uid == ruid && (ds.sem_perm.mode & 077) == 0 &&
           ds.sem_nsems == (unsigned long)TCA_SEM_COUNT;
}

// ---- The mirror ----

// The fixed facts of the pool, from the first copy: where the session data,
// the control block and the communication object lie.
bool readLayout()
{
    if (!inSegment(g_agent.privOff, sizeof(SessPrivData), 8))
        return false;
    const SessPrivData* d = mirrorPriv();
    if (d->shmId != g_agent.shmId)
        return false;
    g_agent.blockOff = d->tcaBlockOff;
    g_agent.commOff = d->commObjOff;
    if (!inSegment(g_agent.blockOff, sizeof(TcaControlBlock), 8) || !inSegment(g_agent.commOff, sizeof(commObj), 8))
        return false;
    const TcaControlBlock* b = mirrorBlock();
    g_agent.clientPid = b->clientPid;
    g_agent.semId = b->semId;
    return true;
}

void copyTextOut(char* out, size_t size, const char* in, size_t inSize)
{
    size_t n = strnlen(in, std::min(size - 1, inSize));
    std::memcpy(out, in, n);
    out[n] = '\0';
}

// ---- What the agent takes from its own installation ----

// Owned by root, and neither its group nor others may write it.
bool rootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// A directory (dir) or a regular file (no symbolic link) that only root may change.
bool rootOnlyDir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && rootOnly(st);
}

bool rootOnlyEntry(const std::string& path, bool directory)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    return (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && rootOnly(st);
}

// The directory of the running program, from the kernel (never from argv
// or the environment); empty when it cannot be read.
std::string programDirectory()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0 || path[0] != '/')
        return "";
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == path)
        return "/";
    *slash = '\0';
    return path;
}

// A plain file name: not empty, no "/", not "." or "..".
bool plainFileName(const char* s)
{
    return s[0] != '\0' && std::strchr(s, '/') == nullptr && std::strcmp(s, ".") != 0 && std::strcmp(s, "..") != 0;
}

// A locale name the catalog's directory may be named by: letters, digits
// and "_ . @ -", not "." or "..".
bool plainLocaleName(const char* s)
{
    size_t n = std::strlen(s);
    if (n == 0 || n >= TCA_LOCALE_NAME_MAX || std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0)
        return false;
    for (const char* p = s; *p; ++p)
        if (!std::isalnum((unsigned char)*p) && std::strchr("_.@-", *p) == nullptr)
            return false;
    return true;
}

// The catalog of locale below the program's directory when the locale's
// directory and the file are root's alone; empty otherwise.
std::string ownCatalog(const std::string& locale)
{
    std::string dir = g_agent.ownDir + "/" + locale;
    std::string file = dir + "/" + NL_CATALOG_NAME;
    if (!rootOnlyEntry(dir, true) || !rootOnlyEntry(file, false))
        return "";
    return file;
}

// Reads the stanza of serverName (the first one when empty) from the
// system options file beside the program, when root alone may change it.
// Runs before the trace and the message layer are set up, so that nothing
// of the file is formatted while the agent is root.
void readStanza(const char* serverName)
{
    g_stanza = Stanza{};
    std::string path = g_agent.ownDir + "/" + OPT_SYSTEM_FILE_NAME;
    if (!rootOnlyEntry(path, false) || path.size() >= OPT_FILE_NAME_SIZE)
        return;
    optionObject* obj = new_optionObject(ctCLAdmin, nullptr);
    if (obj == nullptr)
        return;
    optionBlock* o = obj->optionsP;
    copyTextOut(o->serverName, sizeof o->serverName, serverName, OPT_NAME_SIZE);
    char name[OPT_FILE_NAME_SIZE];
    std::snprintf(name, sizeof name, "%s", path.c_str());
    optError err{};
    optionObject* before = optionObjectP;
    int rc = optProcSysOptions(obj, &err, name);
    optionObjectP = before;
    if (rc == 0 && plainFileName(o->serverName)) {
        g_stanza.found = true;
        copyTextOut(g_stanza.serverName, sizeof g_stanza.serverName, o->serverName, sizeof o->serverName);
        copyTextOut(g_stanza.address, sizeof g_stanza.address, o->tcpServerAddr, sizeof o->tcpServerAddr);
        g_stanza.port = o->tcpPortNum;
        g_stanza.commMethod = o->commMethod;
        char dir[OPT_DIR_SIZE];
        copyTextOut(dir, sizeof dir, o->kx_pw, sizeof o->kx_pw);
        g_stanza.passwordDir = dir[0] != '\0' ? dir : PS_PSWD_SYSTEM_DIR;
        if (g_stanza.passwordDir.back() != '/')
            g_stanza.passwordDir += '/';
    }
    delete_optionObject(obj);
}

int tcaGetVer(SessionObject*) { return 0; }

// The agent's password-file information in the mirror's tail, built once.
bool buildPasswordInfo()
{
    // Without a stanza no request reaches the file; the path is then one
    // that names no file.
    std::string path = g_stanza.found ? g_stanza.passwordDir + g_stanza.serverName : "/";
    size_t room = path.size() + PSWD_NAME_ROOM + 1;
    size_t fiAt = g_agent.segSize + TCA_GUARD;
    size_t pathAt = fiAt + sizeof(pswdFI);
    if (pathAt + room > g_agent.segSize + TCA_TAIL)
        return false;
    auto* fi = reinterpret_cast<pswdFI*>(g_agent.mirror + fiAt);
    std::memset(static_cast<void*>(fi), 0, sizeof *fi);
    std::memcpy(g_agent.mirror + pathAt, path.c_str(), path.size() + 1);
    fi->pathOff = (i64)pathAt;
    fi->mailProgOff = 0; // no mail program runs from the agent
    // A file the agent writes is root's, its group too.
    fi->setOwner = 1;
    fi->fileUid = 0;
    fi->fileGid = 0;
    fi->pathRoom = (u32)room;
    if (psSetUpDesKey(fi->fileKey) != RC_OK && Trace[TR_TRUSTED])
        trPrintf(TR_POS, "The host name cannot be read; the password file key is made of nothing.\n");
    pswdFISetGetVer(fi, tcaGetVer);
    g_agent.fiOff = (i64)fiAt;
    return true;
}

// The server of the block is the stanza's, whatever the caller wrote: its
// name, address, port and method replace the caller's (a different address
// or port is traced once).
void overlayStanza(optionBlock* o)
{
    if (!g_stanza.found)
        return;
    char address[sizeof o->tcpServerAddr];
    copyTextOut(address, sizeof address, o->tcpServerAddr, sizeof o->tcpServerAddr);
    if ((std::strcmp(address, g_stanza.address) != 0 || o->tcpPortNum != g_stanza.port) && !g_agent.addressTraced &&
        traceOn()) {
        trPrintf(TR_POS, "TCA: the caller's server address %s and port %d are ignored; server %s is %s, port %d.\n",
                 address, (int)o->tcpPortNum, g_stanza.serverName, g_stanza.address, (int)g_stanza.port);
        g_agent.addressTraced = true;
    }
    copyTextOut(o->serverName, sizeof o->serverName, g_stanza.serverName, sizeof g_stanza.serverName);
    copyTextOut(o->tcpServerAddr, sizeof o->tcpServerAddr, g_stanza.address, sizeof g_stanza.address);
    std::memset(o->kx_pw, 0, sizeof o->kx_pw);
    o->tcpPortNum = g_stanza.port;
    o->commMethod = g_stanza.commMethod;
}

// Copies the segment in and lays the agent's own parts over it. False when
// what the client left cannot be used (the request is then refused).
bool copyIn()
{
    std::memcpy(g_agent.mirror, g_agent.shm, g_agent.segSize);
    SessPrivData* d = mirrorPriv();
    if (d->tcaBlockOff != g_agent.blockOff || d->commObjOff != g_agent.commOff || d->shmId != g_agent.shmId)
        return false;
    if (!inSegment(d->verbBufferOff, d->verbBufferSize, 8) || d->verbBufferSize < VB_EXT_HDR_LEN ||
        d->verbBufferSize > SESS_LARGE_VERB_BUFFER_SIZE)
        return false;
    for (i64 textOff : {d->nodeNameOff, d->clientPlatformOff, d->languageOff, d->serverAddressOff})
        if (textOff != 0 && !inSegment(textOff, 1))
            return false;
    // Only the option block in the control block is read.
    if (!d->optionsInPool || d->optionsOff != g_agent.blockOff + (i64)offsetof(TcaControlBlock, options))
        return false;
    TcaControlBlock* b = mirrorBlock();
    std::memset(reinterpret_cast<u8*>(&b->options) + OPT_BLOCK_VALUE_PART_SIZE, 0,
                sizeof(optionBlock) - OPT_BLOCK_VALUE_PART_SIZE);
    overlayStanza(&b->options);
    std::memset(g_agent.mirror + g_agent.privOff + SESS_PRIV_SHARED_SIZE, 0,
                sizeof(SessPrivData) - SESS_PRIV_SHARED_SIZE);
    d->poolHandle = 0; // the agent adds nothing to the client's pool
    d->pswdFIOff = g_agent.fiOff;
    std::memcpy(d->password, g_agent.password, sizeof d->password);

    auto* co = reinterpret_cast<commObj*>(g_agent.mirror + g_agent.commOff);
    if (!g_agent.commReady) {
        // First request: the object becomes the agent's, with no state of
        // the client's and the generic operations of this program.
        i64 info = (i64)co->commInfoRef;
        if (!inSegment(info, sizeof(CommInfo), 4))
            return false;
        g_agent.infoOff = info;
        std::memset(co->methodPrivate, 0, sizeof co->methodPrivate);
        co->commMethodFunc = commMethodTable{};
        commNewCommLoad(co);
        co->poolHandle = 0;
        co->method = 0;
        co->lastError = 0;
        std::memset(g_agent.mirror + info, 0, sizeof(CommInfo));
        g_agent.commReady = true;
    } else {
        std::memcpy(static_cast<void*>(co), &g_agent.commShadow, sizeof(commObj));
        std::memcpy(g_agent.mirror + g_agent.infoOff, &g_agent.infoShadow, sizeof(CommInfo));
    }
    co->commInfoRef = (uintptr_t)g_agent.infoOff;
    commSetSessPtr(co, g_agent.sess);
    return true;
}

// Keeps the agent's own parts and hands the session's values back.
void copyOut(bool verbBack)
{
    SessPrivData* d = mirrorPriv();
    auto* co = reinterpret_cast<commObj*>(g_agent.mirror + g_agent.commOff);
    std::memcpy(static_cast<void*>(&g_agent.commShadow), co, sizeof(commObj));
    std::memcpy(&g_agent.infoShadow, g_agent.mirror + g_agent.infoOff, sizeof(CommInfo));
    std::memcpy(g_agent.password, d->password, sizeof g_agent.password);
    std::memset(d->password, 0, sizeof d->password);

    // The values, not the offsets: those are the client's own.
    size_t from = offsetof(SessPrivData, serverName);
    std::memcpy(g_agent.shm + g_agent.privOff + from, g_agent.mirror + g_agent.privOff + from,
                SESS_PRIV_SHARED_SIZE - from);
    if (verbBack) {
        const u8* verb = g_agent.mirror + d->verbBufferOff;
        u32 len = verb[offsetof(VerbHeader, verbCode)] == VB_CODE_EXTENDED ? GetFour(verb + 8) : GetTwo(verb);
        if (len > d->verbBufferSize)
            len = d->verbBufferSize;
        std::memcpy(g_agent.shm + d->verbBufferOff, verb, len);
    }
    TcaControlBlock* b = mirrorBlock();
    TcaControlBlock* out = shmBlock();
    std::memcpy(out->smallVerb, b->smallVerb, sizeof out->smallVerb);
}

// No file-size limit; where the system does not let even root raise the
// caller's hard limit, as much as it allows (a write beyond it then fails
// with EFBIG, which the password file's writer reports: SIGXFSZ is ignored).
void liftFileSizeLimit()
{
    struct rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &unlimited) == 0)
        return;
    struct rlimit most{g_agent.callerFsize.rlim_max, g_agent.callerFsize.rlim_max};
    setrlimit(RLIMIT_FSIZE, &most);
}

// While the agent is root: no signal but those that cannot be blocked
// reaches it, no file-size limit of the caller's applies, no trace record
// is formatted and no log line is written. Root's rights are taken only
// here (for a caller that is not root); the caller's mask, limit and
// trace classes come back when they are given up.
void raiseRights()
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    std::memcpy(g_agent.savedTrace, Trace, sizeof g_agent.savedTrace);
    std::memset(Trace, 0, sizeof g_agent.savedTrace);
    trStopTracing();
    SetMsgLoggingMode(0); // no log line may be written as root to a name the client chose
    if (g_agent.dropRights && seteuid(0) != 0)
        return; // the request then fails on the file it cannot read
    prctl(PR_SET_DUMPABLE, 0);
    liftFileSizeLimit();
}

void dropRightsNow()
{
    setrlimit(RLIMIT_FSIZE, &g_agent.callerFsize);
    if (g_agent.dropRights && seteuid(getuid()) != 0)
        _exit(TCA_EXIT_NOT_SERVED); // never go on with rights that were to be given up
    prctl(PR_SET_DUMPABLE, 0); // a change of the user resets it
    std::memcpy(Trace, g_agent.savedTrace, sizeof g_agent.savedTrace);
    trStartTracing();
    SetMsgLoggingMode(1);
    sigprocmask(SIG_SETMASK, &g_agent.callerMask, nullptr);
    if (psPswdFileRefused()) {
        char* file = nullptr;
        pswdFGetPswdFileName(g_agent.sess, &file);
        trLogPrintf(TR_POS, TR_TRUSTED,
                    "TCA: the password file %s is not owned by root or may be written by others; it is not read.\n",
                    file != nullptr ? file : "");
    }
}

// ---- Requests ----

int recvVerb(SessionObject* s, bool small, bool* verbBack)
{
    if (!small) {
        *verbBack = true;
        return s->sessRecvVerb(s, s->sessGetBufferP(s));
    }
    // A verb for the caller's own buffer is received whole into private
    // memory; only one that fits the small buffer goes back.
    u32 size = sessGetVerbBufferSize(s);
    if (g_agent.scratchSize < size) {
        BVT_FREE(g_agent.scratch);
        g_agent.scratch = static_cast<u8*>(BVT_MALLOC(size));
        g_agent.scratchSize = g_agent.scratch ? size : 0;
        if (!g_agent.scratch)
            return RC_NO_MEMORY;
    }
    int rc = s->sessRecvVerb(s, g_agent.scratch);
    if (rc != 0)
        return rc;
    u32 len = GetTwo(g_agent.scratch);
    if (g_agent.scratch[offsetof(VerbHeader, verbCode)] == VB_CODE_EXTENDED || len > TCA_SMALL_VERB_MAX) {
        if (traceOn())
            trPrintf(TR_POS, "Verb in private buffer too large to use small buffer.\n");
        return TCA_RC_VERB_TOO_LARGE;
    }
    std::memcpy(mirrorBlock()->smallVerb, g_agent.scratch, len);
    return 0;
}

int sendVerb(SessionObject* s, bool small)
{
    if (!small)
        return s->sessSendVerb(s, s->sessGetBufferP(s));
    u8 verb[TCA_SMALL_VERB_SIZE];
    std::memcpy(verb, mirrorBlock()->smallVerb, sizeof verb);
    if (GetTwo(verb) > TCA_SMALL_VERB_MAX || verb[offsetof(VerbHeader, verbCode)] == VB_CODE_EXTENDED)
        return TCA_RC_VERB_TOO_LARGE;
    return s->sessSendVerb(s, verb);
}

// A request the agent refuses before it runs anything: every request but
// close and terminate without a stanza for the caller's server, and a
// password-expired request without the server's expired answer to this
// session's last sign-on.
bool refusedBeforeRun(u32 code)
{
    if (code == TCA_CLOSE || code == TCA_TERMINATE)
        return false;
    if (!g_stanza.found) {
        if (!g_agent.refusalTraced && traceOn())
            trPrintf(TR_POS, "TCA: no stanza of the system options file names the caller's server; "
                             "the request is refused.\n");
        g_agent.refusalTraced = true;
        return true;
    }
    if (code == TCA_PASSWORD_EXPIRED && !g_agent.expiredSeen) {
        if (traceOn())
            trPrintf(TR_POS, "TCA: a password-expired request without the server's expired answer is refused.\n");
        return true;
    }
    return false;
}

int runRequest(u32 code, bool* verbBack)
{
    SessionObject* s = g_agent.sess;
    bool small = mirrorBlock()->smallBuffer != 0;
    if (refusedBeforeRun(code))
        return TCA_RC_REFUSED;
    switch (code) {
    case TCA_INIT:
        return s->sessInit(s);
    case TCA_OPEN:
        return s->sessOpen(s);
    case TCA_CLOSE:
        return s->sessClose(s);
    case TCA_TERMINATE:
        return s->sessTerminate(s);
    case TCA_RECV_VERB:
        return recvVerb(s, small, verbBack);
    case TCA_SEND_VERB:
        return sendVerb(s, small);
    case TCA_FLUSH:
        return s->sessFlushVerb(s);
    case TCA_NEGOTIATE:
    case TCA_PASSWORD_EXPIRED: {
        raiseRights();
        int rc = code == TCA_NEGOTIATE ? s->NegotiateSession(s) : s->PasswordExpiredGenerate(s);
        dropRightsNow();
        // Only the answer this agent got itself opens the way to a change.
        g_agent.expiredSeen = code == TCA_NEGOTIATE && rc == RC_PASSWORD_EXPIRED;
        return rc;
    }
    case TCA_REOPEN:
    default:
        if (traceOn())
            trPrintf(TR_POS, "TCA: Received invalid request id %d.\n", (int)code);
        return TCA_RC_REFUSED;
    }
}

[[noreturn]] void serve()
{
    for (;;) {
        WaitForClient();
        u32 code = shmBlock()->request;
        bool verbBack = false;
        int rc;
        if (copyIn()) {
            rc = runRequest(code, &verbBack);
            copyOut(verbBack);
        } else {
            trLogPrintf(TR_POS, TR_TRUSTED, "TCA: the session pool was changed in a way the agent cannot use.\n");
            rc = RC_PROTOCOL_ERROR;
        }
        shmBlock()->result = rc;
        while (semSetValue(TCA_SEM_AGENT, 1) != 0) {
            if (errno != EINTR)
                clientGone();
        }
        WakeUpClient();
        if (code == TCA_TERMINATE) {
            nlsTerm();
            BVT_FREE(g_agent.sess);
            std::exit(0);
        }
    }
}

// ---- Start-up pieces ----

void closeInherited(int keep)
{
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > INT_MAX)
        max = 1024;
#ifdef SYS_close_range
    bool done = true;
    if (keep > 3)
        done = syscall(SYS_close_range, 3u, (unsigned)(keep - 1), 0u) == 0;
    if (done && syscall(SYS_close_range, (unsigned)(keep >= 3 ? keep + 1 : 3), ~0u, 0u) == 0)
        return;
#endif
    for (int fd = 3; fd < (int)max; ++fd)
        if (fd != keep)
            close(fd);
}

void setUpTrace(const TcaControlBlock* b)
{
    if (new_TraceObject() != 0)
        return;
    TraceObject* t = traceObj;
    const TraceObject& c = b->traceObject;
    t->outKind = c.outKind <= TR_OUT_FILE ? c.outKind : (u32)TR_OUT_NONE;
    t->wrapMode = c.wrapMode ? 1 : 0;
    t->maxSize = c.maxSize;
    t->maxSet = c.maxSet ? 1 : 0;
    t->stdoutAllowed = c.stdoutAllowed ? 1 : 0;
    // The agent never opens a trace file by name: the caller's stream is its only output.
    t->fileName[0] = '\0';
    trRouteErrToFile(nullptr);
    int fd = b->traceFd;
    if (fd > 0 && fcntl(fd, F_GETFD) >= 0) {
        FILE* f = fdopen(fd, t->wrapMode ? "r+" : "a");
        if (f != nullptr)
            trSet(f);
    } else {
        trSet(nullptr);
    }
    for (int i = 0; i < TR_CLASS_COUNT; ++i)
        Trace[i] = b->traceFlags[i] ? 1 : 0;
    // The memory classes would show the agent's addresses and the contents
    // of its blocks: never for a caller.
    Trace[TR_MEMORY] = 0;
    Trace[TR_MEMDETAIL] = 0;
    trStopTracing();
}

// The option object of the client's type with the value part of the
// client's block; the message layer with the agent's own catalog: the one
// below the program's directory for the block's language when that is a
// plain locale name, else (or when that catalog is missing) en_US. The
// caller's install directory is not looked at. 0 or 104.
int setUpOptions(const TcaControlBlock* b)
{
    u32 clitype = b->optPriv.clitype <= ctDIAGENT ? b->optPriv.clitype : (u32)ctCLBackup;
    optionObject* obj = new_optionObject(clitype, nullptr);
    if (obj == nullptr)
        return TCA_EXIT_NO_CATALOG;
    std::memcpy(static_cast<void*>(obj->optionsP), &b->options, OPT_BLOCK_VALUE_PART_SIZE);
    overlayStanza(obj->optionsP);
    optionObjectP = obj;
    if (g_agent.ownDir.empty() || !rootOnlyDir(g_agent.ownDir))
        return TCA_EXIT_NO_CATALOG;
    char language[NL_LANGUAGE_FIELD_SIZE];
    char errorLog[TCA_ERRORLOG_SIZE];
    copyTextOut(language, sizeof language, b->language, sizeof b->language);
    copyTextOut(errorLog, sizeof errorLog, b->errorLogName, sizeof b->errorLogName);
    std::string locale = "en_US", catalog;
    if (plainLocaleName(language)) {
        std::string asked = language;
        for (const std::string& l : {asked, asked.substr(0, asked.find_first_of(".@"))}) {
            if (!l.empty() && (catalog = ownCatalog(l)) != "") {
                locale = l;
                break;
            }
        }
    }
    if (catalog.empty())
        catalog = ownCatalog("en_US");
    if (catalog.empty() || nlinitCatalogFile(language, TCA_MESSAGE_CACHE, errorLog, locale.c_str(), catalog.c_str()) != 0)
        return TCA_EXIT_NO_CATALOG;
    return 0;
}

// The three standard descriptors are open: a caller that closed one would
// otherwise see the next file the agent opens take its place, and a
// message for standard error land in it.
void keepStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}

// Before anything else: no core file and no attaching to the process;
// every blockable signal blocked and the file-size limit lifted while the
// agent is root; the caller's environment gone.
void hardenStart()
{
    prctl(PR_SET_DUMPABLE, 0);
    struct rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &g_agent.callerMask);
    // The check of the client must never be blocked by the caller's mask.
    sigdelset(&g_agent.callerMask, SIGALRM);
    signal(SIGXFSZ, SIG_IGN);
    if (getrlimit(RLIMIT_FSIZE, &g_agent.callerFsize) != 0)
        g_agent.callerFsize = rlimit{RLIM_INFINITY, RLIM_INFINITY};
    liftFileSizeLimit();
    keepStandardDescriptors();
#ifdef BVTTCA_TEST_SWITCHES
    if (const char* s = std::getenv("BVTTCA_TEST_ALARM"); s != nullptr && parseNumber(s) > 0)
        g_checkSeconds = (unsigned)parseNumber(s);
#endif
    clearenv();
    g_agent.ownDir = programDirectory();
}

} // namespace

int tcaAgentCopyInImage(const u8* image, size_t size, i64 privOff)
{
    static bool ready = false;
    if (!ready) {
        if (kxCoreInit() != 0)
            return -1;
        g_agent.sess = static_cast<SessionObject*>(BVT_CALLOC(1, sizeof(SessionObject)));
        if (g_agent.sess == nullptr)
            return -1;
        sessPtrsInit(g_agent.sess);
        ready = true;
    }
    SessionObject* sess = g_agent.sess;
    g_agent = Agent{};
    g_agent.sess = sess;
    g_stanza = Stanza{};
    if (size < sizeof(SessPrivData) || size > TCA_MAX_POOL_BYTES)
        return -1;
    g_agent.shm = static_cast<u8*>(BVT_MALLOC((long)size));
    g_agent.mirror = static_cast<u8*>(BVT_CALLOC(1, (long)(size + TCA_TAIL)));
    int rc = -1;
    if (g_agent.shm != nullptr && g_agent.mirror != nullptr) {
        std::memcpy(g_agent.shm, image, size);
        std::memcpy(g_agent.mirror, image, size);
        g_agent.segSize = size;
        g_agent.privOff = privOff;
        if (inSegment(privOff, sizeof(SessPrivData), 8))
            g_agent.shmId = mirrorPriv()->shmId;
        sess->poolBase = g_agent.mirror;
        sess->priv = mirrorPriv();
        rc = 1;
        if (readLayout() && buildPasswordInfo()) {
            rc = 2;
            // The first request makes the communication object the agent's;
            // the second lays the agent's copy over what the client left.
            for (int turn = 0; turn < 2 && copyIn(); ++turn) {
                copyOut(true);
                ++rc;
            }
        }
    }
    BVT_FREE(g_agent.shm);
    BVT_FREE(g_agent.mirror);
    g_agent.shm = g_agent.mirror = nullptr;
    return rc;
}

int tcaAgentMain(int argc, char** argv)
{
    hardenStart();
    if (kxCoreInit() != 0)
        return TCA_EXIT_NO_MEMORY;
    if (argc < 3 || std::strcmp(argv[2], TCA_CLIENT_ID) != 0) {
        printBanner(stderr);
        std::fprintf(stderr, "     build date : %s %s \n", tcaBuildDate(), tcaBuildTime());
        std::fprintf(stderr, "     This program is not for general use.  It is used only\n");
        std::fprintf(stderr, "     by the KORVAL Trevalon product.\n");
        return TCA_EXIT_WRONG_CALLER;
    }
    if (argc != TCA_ARG_COUNT) {
        std::fprintf(stderr, "Error : calling program and bvttca are not compatible\n");
        std::fprintf(stderr, "TCA build date             : %s %s \n", tcaBuildDate(), tcaBuildTime());
        return TCA_EXIT_NOT_SERVED;
    }
    if (geteuid() != 0)
        return TCA_EXIT_NOT_SERVED;
    bool testStamp = std::strcmp(argv[4], TCA_TEST_DATE) == 0 && std::strcmp(argv[5], TCA_TEST_TIME) == 0;
    bool ownStamp = std::strcmp(argv[4], tcaBuildDate()) == 0 && std::strcmp(argv[5], tcaBuildTime()) == 0;
    if (!testStamp && !ownStamp) {
        std::fprintf(stderr, "Error : calling program and bvttca are not compatible\n");
        std::fprintf(stderr, "calling program build date : %s %s \n", argv[4], argv[5]);
        std::fprintf(stderr, "TCA build date             : %s %s \n", tcaBuildDate(), tcaBuildTime());
        return TCA_EXIT_NOT_SERVED;
    }
    char* args[TCA_ARG_COUNT - 1] = {argv[0], argv[1], argv[3], argv[4], argv[5]};

    g_agent.sess = static_cast<SessionObject*>(BVT_CALLOC(1, sizeof(SessionObject)));
    if (g_agent.sess == nullptr)
        return TCA_EXIT_NO_MEMORY;
    sessPtrsInit(g_agent.sess);

    long long shmId = parseNumber(args[1]);
    long long privOff = parseNumber(args[2]);
    size_t segSize = 0;
    if (shmId < 0 || shmId > INT_MAX || privOff <= 0 || !segmentTrusted((int)shmId, &segSize))
        return TCA_EXIT_NO_ATTACH;
    void* addr = shmat((int)shmId, nullptr, 0);
    if (addr == (void*)-1)
        return TCA_EXIT_NO_ATTACH;
    g_agent.shmId = (int)shmId;
    g_agent.shm = static_cast<u8*>(addr);
    g_agent.segSize = segSize;
    g_agent.privOff = privOff;
    g_agent.mirror = static_cast<u8*>(BVT_CALLOC(1, segSize + TCA_TAIL));
    if (g_agent.mirror == nullptr)
        return TCA_EXIT_NO_MEMORY;
    std::memcpy(g_agent.mirror, g_agent.shm, segSize);
    if (!readLayout() || g_agent.clientPid != getppid())
        return TCA_EXIT_NO_ATTACH;
    if (!semaphoresTrusted(g_agent.semId))
        return TCA_RC_SEMAPHORE_SET;
    // Both sides are attached: the segment goes with the last detach, so a
    // client that is killed leaves none behind.
    shmctl(g_agent.shmId, IPC_RMID, nullptr);
    g_agent.sess->poolBase = g_agent.mirror;
    g_agent.sess->priv = mirrorPriv();
    readStanza(mirrorBlock()->options.serverName);
    psPswdFileRequireRoot(1);
    // From here on the agent runs as its caller; root's rights come back
    // only for the password-file requests.
    g_agent.dropRights = getuid() != 0;
    if (g_agent.dropRights && seteuid(getuid()) != 0)
        return TCA_EXIT_NOT_SERVED;
    prctl(PR_SET_DUMPABLE, 0);
    setrlimit(RLIMIT_FSIZE, &g_agent.callerFsize);
    sigprocmask(SIG_SETMASK, &g_agent.callerMask, nullptr);

    const TcaControlBlock* b = mirrorBlock();
    if (b->debugDelay) {
        std::fprintf(stderr, "+++ Debug Delay in PID %d +++\n", (int)getpid());
        pause();
        std::fprintf(stderr, "now continuing... \n");
    }
    if (!buildPasswordInfo())
        return TCA_EXIT_NO_MEMORY;
    g_agent.sess->GetPassword = pswdFGetPassword;

    closeInherited(b->traceFd > 0 ? b->traceFd : -1);
    setUpTrace(b);
    if (setUpOptions(b) != 0) {
        if (traceOn())
            trPrintf(TR_POS, "TCA: NLS initialization failed, terminating.\n");
        shmBlock()->result = TCA_EXIT_NO_CATALOG;
        BVT_FREE(g_agent.sess);
        return TCA_EXIT_NO_CATALOG;
    }
    trStartTracing();
    if (Trace[TR_GENERAL]) {
        if (ownStamp) {
            trPrintf(TR_POS, "TCA: BUILDDATE:%s\n", tcaBuildDate());
            trPrintf(TR_POS, "TCA: BUILDTIME:%s\n", tcaBuildTime());
        } else {
            trPrintf(TR_POS, "TCA: BUILDDATE and BUILDTIME checking disabled\n");
            trPrintf(TR_POS, "TCA: for AFS and DFS clients.\n");
        }
    }
    pkInstallSignalHandler(SIGALRM, CheckForClient);
    if (semSetValue(TCA_SEM_AGENT, 1) != 0) {
        if (traceOn())
            trPrintf(TR_POS, "TCA: Error setting semaphore, errno = %d.\n", errno);
        shmBlock()->result = TCA_RC_SEMAPHORE_SET;
        return TCA_RC_SEMAPHORE_SET;
    }
    // The pool's address is not traced: it would tell the caller where the
    // agent's memory lies.
    if (traceOn())
        trPrintf(TR_POS, "TCA: Version %d, Release %d, Level %d.%d %s\n", TCA_VERSION, TCA_RELEASE, TCA_LEVEL,
                 TCA_SUBLEVEL, " ");
    shmBlock()->result = 0;
    WakeUpClient();
    serve();
}
