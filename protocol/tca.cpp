// The client side of the trusted agent: the control block in the session
// pool, the agent-backed session slots, one turn under the two semaphores,
// the start of the agent program, the record of its end, and the session's
// release of the agent, the semaphore set and the moved option block.
//
// The agent's end is learnt through the process-wide child registry
// (unixware/pschild.h): its handler reaps the agent, and the registry's
// drain calls DeadChild outside signal context. A client waiting for its
// turn wakes at least every TCA_WAIT_POLL_MS to drain the registry, so an
// end that happens just before the wait begins, or a signal that went to
// another child, never leaves the client waiting on an agent that is gone.
#include "protocol/tca.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "protocol/policy.h"
#include "protocol/session.h"
#include "protocol/sessdata.h"
#include "runtime/mempool.h"
#include "runtime/psmutex.h"
#include "runtime/pssys.h"
#include "runtime/util.h"
#include "unixware/pschild.h"
#include "unixware/psshm.h"

const char TCA_CLIENT_ID[] = "BVTTCA:client-session-carrier:v3";
static_assert(sizeof(TCA_CLIENT_ID) == TCA_CLIENT_ID_LEN + 1, "the identification text has 32 characters");
const char TCA_TEST_DATE[] = "NODATE_";
const char TCA_TEST_TIME[] = "NOTIME_";
static_assert(sizeof(TCA_TEST_DATE) == 8 && sizeof(TCA_TEST_TIME) == 8, "the test texts have 7 characters");

const char* tcaBuildDate() { return __DATE__; }
const char* tcaBuildTime() { return __TIME__; }

SessionObject* sessPRegister[TCA_REGISTRY_SIZE];

namespace {

constexpr u32 SESS_POOL_MARGIN_KB = 20;
constexpr const char* TCA_PROGRAM = "bvttca";
// Longest single wait on the client's semaphore before the registry is
// drained and the dead flag looked at again.
constexpr long TCA_WAIT_POLL_MS = 200;
// How long the terminate waits for the agent's end before it kills it.
constexpr int TCA_END_WAIT_MS = 30000;
constexpr int TCA_END_POLL_MS = 5;

bool g_forceAgent = false;

// The heap blocks the option block and the option private data came from,
// per session: kept (not freed) while the session's copies are in the pool,
// so that every pointer to them that a caller holds stays valid, and
// refreshed from the copies when the session goes.
struct TcaMovedOptions {
    SessionObject* sess;
    optionBlock* heapOptions;
    optPrivData* heapPriv;   // null when the option object's data was not moved
    optionObject* object;    // the option object that was pointed at the copies
};
constexpr int TCA_MOVED_SLOTS = 16;
TcaMovedOptions g_moved[TCA_MOVED_SLOTS];

union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

int semSetValue(int semId, int num, int value)
{
    SemArg a;
    a.val = value;
    return semctl(semId, num, SETVAL, a);
}

const char* howEnded(const TcaControlBlock* b)
{
    if (b->agentExited)
        return "exited";
    if (b->agentSignalled)
        return "signalled";
    return "died";
}

SessPrivData* priv(SessionObject* sess) { return sess->priv; }

// Copies a text into a field of size bytes, cut and terminated.
void copyText(char* out, size_t size, const char* text)
{
    size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

void feedback(SessionObject* sess, u32 phase)
{
    if (sess->feedback != nullptr)
        sess->feedback(phase, sess->feedbackArg);
}

int registerSession(SessionObject* sess)
{
    for (SessionObject*& e : sessPRegister)
        if (e == nullptr) {
            e = sess;
            return 0;
        }
    return -1;
}

void unregisterSession(SessionObject* sess)
{
    for (SessionObject*& e : sessPRegister)
        if (e == sess)
            e = nullptr;
}

// A private set of two semaphores. Id 0 is the block's "no set", so a set
// that the system numbers 0 is exchanged for another one.
int createSemaphores()
{
    int id = semget(IPC_PRIVATE, TCA_SEM_COUNT, IPC_CREAT | 0600);
    if (id != 0)
        return id;
    int other = semget(IPC_PRIVATE, TCA_SEM_COUNT, IPC_CREAT | 0600);
    int err = errno;
    semctl(0, 0, IPC_RMID);
    errno = err;
    return other;
}

void removeSemaphores(TcaControlBlock* b)
{
    if (b->semId != 0)
        pkDeleteSemaphores(b);
    b->semId = 0;
}

// A semaphore operation failed for a reason that will not pass (the set was
// removed from outside, for one): the agent is taken as dead and killed, so
// that no later request waits for it.
void giveUpAgent(TcaControlBlock* b, const char* what, int err)
{
    trLogPrintf(TR_POS, TR_TRUSTED, "TCAsess: %s failed, errno = %d; the agent is given up.\n", what, err);
    if (b->agentPid > 0 && !b->agentDead)
        kill(b->agentPid, SIGKILL);
    b->agentDead = 1;
}

int request(SessionObject* sess, TcaRequest code)
{
    TcaControlBlock* b = tcaGetBlock(sess);
    if (b == nullptr)
        return TCA_RC_AGENT_DEAD;
    b->request = code;
    return WakeUpTCAandWait(b);
}

TcaMovedOptions* movedSlot(SessionObject* sess)
{
    for (TcaMovedOptions& m : g_moved)
        if (m.sess == sess)
            return &m;
    return nullptr;
}

// Waits for the agent process to end after its terminate request: it is
// reaped here or by the child registry (then waitpid reports ECHILD).
void waitForAgentEnd(pid_t pid)
{
    if (pid <= 0)
        return;
    bool killed = false;
    for (int waited = 0;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return;
        if (r < 0 && errno != EINTR)
            return;
        if (r < 0 && Trace[TR_SESSION])
            trPrintf(TR_POS, "TCASess in wait loop deadChildPID >%d< errno >%d<.\n", (int)pid, EINTR);
        if (!killed && waited >= TCA_END_WAIT_MS) {
            trLogPrintf(TR_POS, TR_TRUSTED, "TCASess: the agent %d did not end after its terminate request.\n",
                        (int)pid);
            kill(pid, SIGKILL); // a killed child always ends: the loop stops
            killed = true;
        }
        timespec ts{0, TCA_END_POLL_MS * 1000000L};
        nanosleep(&ts, nullptr);
        waited += TCA_END_POLL_MS;
    }
}

} // namespace

// ---- Test switch ----

void tcaSetForceAgent(int on) { g_forceAgent = on != 0; }
int tcaGetForceAgent() { return g_forceAgent ? 1 : 0; }

// ---- Pool and slots ----

int psCreateSessionPool(u32 kilobytes, u32 shared)
{
    int pool = mpCreate((i32)(kilobytes + SESS_POOL_MARGIN_KB));
    if (pool >= 0 && shared)
        mpSetShmPoolBit(pool);
    return pool;
}

void psPtrsInitTCA(SessionObject* s)
{
    s->newTcaObj = NewTcaObj;
    s->sessInit = TcaSessInit;
    s->sessOpen = TcaSessOpen;
    s->sessRecvVerb = TcaSessRecvVerb;
    s->sessSendVerb = TcaSessSendVerb;
    s->sessFlushVerb = TcaSessFlushVerb;
    s->sessClose = TcaSessClose;
    s->sessTerminate = TcaSessTerminate;
    s->NegotiateSession = TcaSessNegotiate;
    s->PasswordExpiredGenerate = TcaPassExpGenerate;
}

TcaControlBlock* tcaGetBlock(SessionObject* sess)
{
    if (sess == nullptr || sess->priv == nullptr)
        return nullptr;
    return static_cast<TcaControlBlock*>(sessPoolAddr(sess, sess->priv->tcaBlockOff));
}

// ---- The control block ----

int NewTcaObj(SessionObject* sess)
{
    SessPrivData* d = priv(sess);
    if (d->tcaBlockOff != 0)
        return 0;
    TcaMovedOptions* slot = movedSlot(nullptr);
    auto* b = static_cast<TcaControlBlock*>(mpAlloc(d->poolHandle, (i32)sizeof(TcaControlBlock)));
    if (b == nullptr || slot == nullptr) {
        trLogPrintf(TR_POS, TR_TRUSTED, "NewTcaObj(): no room for the agent's control block.\n");
        return RC_NO_MEMORY;
    }
    std::memset(static_cast<void*>(b), 0, sizeof *b);
    d->tcaBlockOff = sessPoolOffset(sess, b);

    optionBlock* heap = sess->sessGetOptions(sess);
    b->clientPid = (i32)getpid();
    copyText(b->language, sizeof b->language, heap->language);
    copyText(b->errorLogName, sizeof b->errorLogName, heap->error_log);
    copyText(b->installDir, sizeof b->installDir, heap->kx_dir);

    std::memcpy(static_cast<void*>(&b->options), heap, sizeof(optionBlock));
    d->optionsOff = sessPoolOffset(sess, &b->options);
    d->optionsInPool = 1;
    slot->sess = sess;
    slot->heapOptions = heap;
    slot->heapPriv = nullptr;
    slot->object = nullptr;
    optionObject* obj = optionObjectP;
    if (obj != nullptr && obj->optionsP == heap) {
        obj->optionsP = &b->options;
        slot->object = obj;
        if (obj->privData != nullptr) {
            std::memcpy(static_cast<void*>(&b->optPriv), obj->privData, sizeof(optPrivData));
            slot->heapPriv = obj->privData;
            obj->privData = &b->optPriv;
        }
    } else if (obj != nullptr && obj->privData != nullptr) {
        // The option object keeps its own data; the agent still needs the
        // client type from the copy.
        std::memcpy(static_cast<void*>(&b->optPriv), obj->privData, sizeof(optPrivData));
    }
    PolicyObject* policy = sess->sessGetPolicy(sess);
    if (policy != nullptr)
        policy->psqPolicyObjectUpdate(policy, &b->options);
    return 0;
}

void tcaReleaseSession(SessionObject* sess)
{
    if (sess == nullptr || sess->priv == nullptr)
        return;
    SessPrivData* d = priv(sess);
    TcaControlBlock* b = tcaGetBlock(sess);
    if (b != nullptr) {
        if (b->semId != 0 && !b->agentDead && b->agentPid > 0)
            TcaSessTerminate(sess);
        unregisterSession(sess);
        removeSemaphores(b);
    }
    TcaMovedOptions* m = movedSlot(sess);
    if (m != nullptr && d->optionsInPool) {
        auto* copy = static_cast<optionBlock*>(sessPoolAddr(sess, d->optionsOff));
        std::memcpy(static_cast<void*>(m->heapOptions), copy, sizeof(optionBlock));
        if (m->object != nullptr && m->object == optionObjectP) {
            if (m->object->optionsP == copy)
                m->object->optionsP = m->heapOptions;
            if (m->heapPriv != nullptr && b != nullptr && m->object->privData == &b->optPriv) {
                std::memcpy(static_cast<void*>(m->heapPriv), &b->optPriv, sizeof(optPrivData));
                m->object->privData = m->heapPriv;
            }
        }
        d->options = m->heapOptions;
        d->optionsInPool = 0;
        d->optionsOff = 0;
        PolicyObject* policy = sess->sessGetPolicy(sess);
        if (policy != nullptr)
            policy->psqPolicyObjectUpdate(policy, m->heapOptions);
    }
    if (m != nullptr)
        *m = TcaMovedOptions{};
}

// ---- One turn ----

void WaitForTCA(TcaControlBlock* b)
{
    for (;;) {
        if (b->agentDead) {
            semSetValue(b->semId, TCA_SEM_CLIENT, 0);
            return;
        }
        sembuf op{};
        op.sem_num = b->clientWait.semNum;
        op.sem_op = b->clientWait.semOp;
        op.sem_flg = b->clientWait.semFlg;
        timespec timeout{0, TCA_WAIT_POLL_MS * 1000000L};
        if (semtimedop(b->semId, &op, 1, &timeout) == 0)
            return;
        int err = errno;
        if (err == EINTR || err == EAGAIN) {
            psChildDrain();
            // An agent no registry entry follows (a terminating session's)
            // is found gone here: it ended, and the registry reaped it.
            if (!b->agentDead && b->agentPid > 0 && kill(b->agentPid, 0) != 0 && errno == ESRCH)
                b->agentDead = 1;
            continue;
        }
        giveUpAgent(b, "the wait for the agent", err);
    }
}

int WakeUpTCAandWait(TcaControlBlock* b)
{
    if (b == nullptr || b->agentDead || b->semId == 0)
        return TCA_RC_AGENT_DEAD;
    if (semSetValue(b->semId, TCA_SEM_CLIENT, 1) != 0) {
        giveUpAgent(b, "setting the client's semaphore", errno);
        return TCA_RC_AGENT_DEAD;
    }
    if (Trace[TR_TRUSTED])
        trPrintf(TR_POS, "TCAsess: Waking up TCA process.\n");
    while (semSetValue(b->semId, TCA_SEM_AGENT, 0) != 0) {
        if (errno != EINTR) {
            giveUpAgent(b, "setting the agent's semaphore", errno);
            return TCA_RC_AGENT_DEAD;
        }
    }
    WaitForTCA(b);
    if (b->agentDead) {
        trLogPrintf(TR_POS, TR_TRUSTED, "TCA %s, return = %d.\n", howEnded(b), (int)b->result);
        return TCA_RC_AGENT_DEAD;
    }
    return b->result;
}

void DeadChild(pid_t pid, int status, void* arg)
{
    (void)arg;
    int savedErrno = errno;
    for (SessionObject*& e : sessPRegister) {
        if (e == nullptr)
            continue;
        TcaControlBlock* b = tcaGetBlock(e);
        if (b == nullptr || b->agentPid != (i32)pid)
            continue;
        b->result = status;
        e = nullptr;
        if (status != -1 && WIFEXITED(status)) {
            b->agentExited = 1;
            b->result = WEXITSTATUS(status);
        } else if (status != -1 && WIFSIGNALED(status)) {
            b->agentSignalled = 1;
            b->result = WTERMSIG(status);
        }
        b->agentDead = 1;
        if (b->semId != 0)
            semSetValue(b->semId, TCA_SEM_CLIENT, 0);
    }
    errno = savedErrno;
}

// ---- The agent program ----

int GetProgramPath(SessionObject* sess, const char* name, char* path)
{
    const char* dir = nullptr;
    u32 ct = ctCLBackup;
    if (optionObjectP != nullptr)
        optGetClientType(optionObjectP, &ct);
    if (ct == ctCLAPI)
        dir = sess->sessGetOptions(sess)->kx_dir;
    else
        dir = kxGetSystemInfo()->programDir;
    if (dir == nullptr)
        dir = "";
    size_t len = std::strlen(dir);
    const char* sep = len > 0 && dir[len - 1] == '/' ? "" : "/";
    if ((size_t)std::snprintf(path, PATH_MAX, "%s%s%s", dir, sep, name) >= PATH_MAX)
        return TCA_RC_EXEC_NOT_FOUND;
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return TCA_RC_EXEC_NOT_FOUND;
        return errno == EACCES ? TCA_RC_EXEC_ACCESS : TCA_RC_NOT_TRUSTED;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || !(st.st_mode & S_ISUID))
        return TCA_RC_NOT_TRUSTED;
    if (access(path, X_OK) != 0)
        return TCA_RC_EXEC_ACCESS;
    return 0;
}

// ---- The agent-backed slots ----

int TcaSessInit(SessionObject* sess)
{
    SessPrivData* d = priv(sess);
    if (Trace[TR_SESSION])
        trPrintf(TR_POS, "TCASess entry to sessInit(), session state is %d.\n", (int)d->state);
    if (!bIsSingleThread)
        return TCA_RC_MULTITHREADED;
    if (d->state != sUninit && d->state != sTRANSERR)
        return RC_PROTOCOL_ERROR;
    char tcaPath[PATH_MAX];
    int rc = GetProgramPath(sess, TCA_PROGRAM, tcaPath);
    if (rc != 0) {
        trLogPrintf(TR_POS, TR_TRUSTED, "Unable to locate valid trusted communication agent.\n");
        trLogPrintf(TR_POS, TR_TRUSTED, "tcaPath is >%s<.\n", tcaPath);
        return rc;
    }
    if (Trace[TR_TRUSTED])
        trPrintf(TR_POS, "tcaPath is >%s<.\n", tcaPath);
    TcaControlBlock* b = tcaGetBlock(sess);
    if (b == nullptr || d->shmId < 0) {
        trLogPrintf(TR_POS, TR_TRUSTED, "TCASess: the session has no shared control block for the agent.\n");
        return TCA_RC_AGENT_DEAD;
    }
    if (b->semId != 0) {
        b->request = TCA_INIT;
        return WakeUpTCAandWait(b);
    }

    int semId = createSemaphores();
    if (semId < 0) {
        trLogPrintf(TR_POS, TR_TRUSTED, "Unable to allocate semaphores, errno = %d.\n", errno);
        return TCA_RC_NO_SEMAPHORES;
    }
    b->semId = semId;
    b->clientWait = TcaSemOp{TCA_SEM_CLIENT, 0, 0};
    b->agentWait = TcaSemOp{TCA_SEM_AGENT, 0, 0};
    b->agentDead = b->agentExited = b->agentSignalled = 0;
    b->agentPid = 0;
    b->result = 0;
    if (semSetValue(semId, TCA_SEM_CLIENT, 1) != 0 || semSetValue(semId, TCA_SEM_AGENT, 0) != 0) {
        trLogPrintf(TR_POS, TR_TRUSTED, "Unable to initialize semaphores, errno = %d.\n", errno);
        removeSemaphores(b);
        return TCA_RC_SEMAPHORE_SET;
    }

    FILE* traceStream = trGet();
    if (traceStream != nullptr)
        std::fflush(traceStream);
    b->traceFd = traceStream != nullptr ? fileno(traceStream) : 0;
    if (b->traceFd < 0)
        b->traceFd = 0;
    b->debugDelay = trTestVec[TST_KXTASTOP].on ? 1 : 0;
    if (traceObj != nullptr)
        std::memcpy(static_cast<void*>(&b->traceObject), traceObj, sizeof(TraceObject));
    std::memcpy(b->traceFlags, Trace, sizeof b->traceFlags);

    int childSlot = psChildReserve();
    if (registerSession(sess) != 0 || childSlot < 0) {
        trLogPrintf(TR_POS, TR_TRUSTED, "TCASess: no free entry to follow another agent.\n");
        psChildCancel(childSlot);
        unregisterSession(sess);
        removeSemaphores(b);
        return TCA_RC_NO_FORK;
    }

    char shmText[24], offText[24];
    std::snprintf(shmText, sizeof shmText, "%d", (int)d->shmId);
    std::snprintf(offText, sizeof offText, "%lld", (long long)sessPoolOffset(sess, d));
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        trLogPrintf(TR_POS, TR_TRUSTED, "Unable to create child process for TCA, errno = %d.\n", errno);
        psChildCancel(childSlot);
        removeSemaphores(b);
        unregisterSession(sess);
        return TCA_RC_NO_FORK;
    }
    if (pid == 0) {
        b->agentPid = (i32)getpid();
        if (b->traceFd > 2) {
            int fl = fcntl(b->traceFd, F_GETFD);
            if (fl >= 0)
                fcntl(b->traceFd, F_SETFD, fl & ~FD_CLOEXEC);
        }
        execl(tcaPath, tcaPath, shmText, TCA_CLIENT_ID, offText, tcaBuildDate(), tcaBuildTime(), (char*)nullptr);
        int err = errno;
        if (err == ENOENT) {
            trLogPrintf(TR_POS, TR_TRUSTED, "TCA file '%s' not found by execl().\n", tcaPath);
            _exit(TCA_RC_EXEC_NOT_FOUND);
        }
        if (err == EACCES) {
            trLogPrintf(TR_POS, TR_TRUSTED, "Unable to access trusted communication agent '%s'.\n", tcaPath);
            _exit(TCA_RC_EXEC_ACCESS);
        }
        trLogPrintf(TR_POS, TR_TRUSTED, "Unexpected error invoking TCA, errno = %d.\n", err);
        _exit(TCA_RC_EXEC_OTHER);
    }
    b->agentPid = (i32)pid;
    psChildArm(childSlot, pid, DeadChild, nullptr);

    WaitForTCA(b);
    if (b->agentDead) {
        trLogPrintf(TR_POS, TR_TRUSTED, "TCA %s during initialization, return = %d.\n", howEnded(b), (int)b->result);
        trLogPrintf(TR_POS, TR_TRUSTED, "Calling program build date %s %s - check the bvttca date.\n",
                    tcaBuildDate(), tcaBuildTime());
        return TCA_RC_AGENT_DEAD;
    }
    b->request = TCA_INIT;
    return WakeUpTCAandWait(b);
}

int TcaSessOpen(SessionObject* sess)
{
    if (Trace[TR_SESSION])
        trPrintf(TR_POS, "TCASess entry to sessOpen(), session state is %d.\n", (int)priv(sess)->state);
    return request(sess, TCA_OPEN);
}

int TcaSessClose(SessionObject* sess)
{
    SessPrivData* d = priv(sess);
    if (Trace[TR_SESSION])
        trPrintf(TR_POS, "TCASess entry to sessClose(), session state is %d.\n", (int)d->state);
    feedback(sess, SESS_FEEDBACK_IDLE);
    TcaControlBlock* b = tcaGetBlock(sess);
    if (b == nullptr || b->semId == 0)
        return 0; // no agent was started: nothing is open
    if (!b->agentDead)
        return request(sess, TCA_CLOSE);
    d->state = sUninit;
    d->errorFlag = 1;
    return 0;
}

int TcaSessTerminate(SessionObject* sess)
{
    if (Trace[TR_SESSION])
        trPrintf(TR_POS, "TCASess entry to sessTerminate(), session state is %d.\n", (int)priv(sess)->state);
    TcaControlBlock* b = tcaGetBlock(sess);
    if (b == nullptr || b->semId == 0)
        return 0;
    unregisterSession(sess);
    pid_t pid = b->agentPid;
    bool wasDead = b->agentDead != 0;
    if (!wasDead) {
        b->request = TCA_TERMINATE;
        WakeUpTCAandWait(b);
        if (Trace[TR_SESSION])
            trPrintf(TR_POS, "TCASess  sessTerminate() wait on tca  \n");
        waitForAgentEnd(pid);
    }
    // The agent is gone: the set goes with it, so that a later initialise
    // starts a new agent instead of waiting for this one.
    removeSemaphores(b);
    b->agentPid = 0;
    b->agentDead = b->agentExited = b->agentSignalled = 0;
    if (wasDead)
        priv(sess)->state = sUninit;
    return 0;
}

int TcaSessNegotiate(SessionObject* sess) { return request(sess, TCA_NEGOTIATE); }

int TcaPassExpGenerate(SessionObject* sess) { return request(sess, TCA_PASSWORD_EXPIRED); }

int TcaSessReopen(SessionObject* sess) { return request(sess, TCA_REOPEN); }

int TcaSessFlushVerb(SessionObject* sess)
{
    feedback(sess, SESS_FEEDBACK_SENDING);
    int rc = request(sess, TCA_FLUSH);
    feedback(sess, SESS_FEEDBACK_IDLE);
    return rc;
}

int TcaSessSendVerb(SessionObject* sess, const u8* verb)
{
    TcaControlBlock* b = tcaGetBlock(sess);
    if (b == nullptr)
        return TCA_RC_AGENT_DEAD;
    feedback(sess, SESS_FEEDBACK_SENDING);
    if (verb != sess->sessGetBufferP(sess)) {
        u32 len = verb != nullptr ? GetTwo(verb) : 0;
        if (verb == nullptr || len > TCA_SMALL_VERB_MAX || verb[offsetof(VerbHeader, verbCode)] == VB_CODE_EXTENDED) {
            if (Trace[TR_TRUSTED] || Trace[TR_GENERAL])
                trPrintf(TR_POS, "Verb in private buffer too large to use small buffer.\n");
            return TCA_RC_VERB_TOO_LARGE;
        }
        std::memcpy(b->smallVerb, verb, len < VB_HDR_LEN ? VB_HDR_LEN : len);
        b->smallBuffer = 1;
    } else {
        b->smallBuffer = 0;
    }
    int rc = request(sess, TCA_SEND_VERB);
    feedback(sess, SESS_FEEDBACK_IDLE);
    return rc;
}

int TcaSessRecvVerb(SessionObject* sess, u8* buffer)
{
    TcaControlBlock* b = tcaGetBlock(sess);
    if (b == nullptr)
        return TCA_RC_AGENT_DEAD;
    feedback(sess, SESS_FEEDBACK_RECEIVING);
    b->smallBuffer = buffer != sess->sessGetBufferP(sess) ? 1 : 0;
    int rc = request(sess, TCA_RECV_VERB);
    feedback(sess, SESS_FEEDBACK_IDLE);
    if (rc != 0 || !b->smallBuffer)
        return rc;
    u32 len = GetTwo(b->smallVerb);
    if (len > TCA_SMALL_VERB_MAX || len < VB_HDR_LEN) {
        if (Trace[TR_TRUSTED] || Trace[TR_GENERAL])
            trPrintf(TR_POS, "Verb in private buffer too large to use small buffer.\n");
        return TCA_RC_VERB_TOO_LARGE;
    }
    std::memcpy(buffer, b->smallVerb, len);
    return 0;
}
