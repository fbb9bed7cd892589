// The client side of the trusted agent: the control block TcaControlBlock
// that the client and the agent program bvttca share in the session's
// System V shared-memory pool, the request codes, the turn-taking under the
// two semaphores, the session slots that hand each operation to the agent,
// the start of the agent, the detection of its death and the session pool
// helper.
//
// A session runs through the agent when PASSWORDACCESS is generate and the
// process may not read the root-owned password file itself. The client owns
// the control block, the semaphore set and the pool; the agent only uses
// them. Exactly one of the two processes holds the turn at a time: the
// client never touches the request, the result or the small verb buffer
// while the agent holds it.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "runtime/bvttypes.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"

struct SessionObject;

// ---- Request codes ----

enum TcaRequest : u32 {
    TCA_INIT = 1,
    TCA_OPEN = 2,
    TCA_CLOSE = 3,
    TCA_TERMINATE = 4,
    TCA_RECV_VERB = 5,
    TCA_SEND_VERB = 6,
    TCA_FLUSH = 7,
    TCA_REOPEN = 8,
    TCA_NEGOTIATE = 9,
    TCA_PASSWORD_EXPIRED = 10,
};

// ---- Return codes of the agent-backed slots ----

constexpr int TCA_RC_EXEC_NOT_FOUND = 160;   // the agent program does not exist
constexpr int TCA_RC_NOT_TRUSTED = 138;      // not root-owned with set-user-id, or a different build
constexpr int TCA_RC_EXEC_ACCESS = 161;      // the agent program may not be executed
constexpr int TCA_RC_EXEC_OTHER = 115;       // exec failed for another reason (child exit status)
constexpr int TCA_RC_NO_FORK = 292;          // fork failed
constexpr int TCA_RC_AGENT_DEAD = 294;       // the agent is dead or died during the request
constexpr int TCA_RC_REFUSED = 295;          // the agent refused the request code
constexpr int TCA_RC_NO_SEMAPHORES = 297;    // the semaphore set cannot be created
constexpr int TCA_RC_SEMAPHORE_SET = 298;    // a semaphore cannot be set
constexpr int TCA_RC_MULTITHREADED = 299;    // the agent is refused in a multithreaded process
constexpr int TCA_RC_VERB_TOO_LARGE = RC_UNEXPECTED; // 131: a private-buffer verb over 256 bytes

// Exit statuses of the agent when it cannot serve (besides 138 and 104).
constexpr int TCA_EXIT_WRONG_CALLER = -1;
constexpr int TCA_EXIT_NO_ATTACH = 200;
constexpr int TCA_EXIT_CLIENT_GONE = 1;

// ---- The control block ----

// Semaphores of the set: 0 is the client's (1 while the client must wait),
// 1 is the agent's (1 while the agent must wait).
constexpr u16 TCA_SEM_CLIENT = 0;
constexpr u16 TCA_SEM_AGENT = 1;
constexpr int TCA_SEM_COUNT = 2;

// One wait operation in the machine's sembuf layout: semaphore number,
// operation (0: wait for zero), flags.
struct TcaSemOp {
    u16 semNum;
    i16 semOp;
    i16 semFlg;
};
static_assert(sizeof(TcaSemOp) == 6);

constexpr size_t TCA_SMALL_VERB_MAX = 256;  // longest verb of the small verb buffer
constexpr size_t TCA_SMALL_VERB_SIZE = 265; // room of the small verb buffer
constexpr size_t TCA_LANGUAGE_SIZE = 769;
constexpr size_t TCA_ERRORLOG_SIZE = 1025;
constexpr size_t TCA_DIR_SIZE = 769;
constexpr size_t TCA_RESERVED_SIZE = 180;

// Shared memory between two programs of one build: numbers and character
// arrays in the machine's byte order, no pointer. Every position another
// process reads is fixed by the asserts below. The option block copy holds
// the client's own addresses in its process part and the option private data
// copy likewise; the agent takes only the value part of the one and the
// client type of the other.
struct TcaControlBlock {
    u32 request;             // a TcaRequest, written by the client
    i32 result;              // the agent's rc; after its death the exit status or signal
    i32 clientPid;
    i32 agentPid;            // written by the child right after the fork (and by the parent)
    i32 semId;               // semaphore set id; 0 while no agent was started
    TcaSemOp clientWait;     // semaphore 0, wait for zero
    TcaSemOp agentWait;      // semaphore 1, wait for zero
    u32 agentDead;
    u32 agentExited;         // result holds the exit status
    u32 agentSignalled;      // result holds the signal number
    u32 debugDelay;          // 1: the agent stops at its start until it gets a signal
    u32 smallBuffer;         // 1: the verb of a send or receive is in smallVerb
    u32 pad0;
    optionBlock options;     // the client's option block, moved here
    u8 reserved[TCA_RESERVED_SIZE];
    u32 pad1;
    optPrivData optPriv;     // the option object's private data, moved here
    u8 traceFlags[TR_CLASS_COUNT];
    i32 traceFd;             // descriptor of the client's trace stream, 0 none
    TraceObject traceObject; // byte copy of the client's trace object
    char language[TCA_LANGUAGE_SIZE];
    char errorLogName[TCA_ERRORLOG_SIZE];
    char installDir[TCA_DIR_SIZE];
    u8 smallVerb[TCA_SMALL_VERB_SIZE];
};
static_assert(sizeof(void*) == 8, "the control block is laid out for 64-bit");
static_assert(offsetof(TcaControlBlock, request) == 0 && offsetof(TcaControlBlock, result) == 4 &&
              offsetof(TcaControlBlock, clientPid) == 8 && offsetof(TcaControlBlock, agentPid) == 12 &&
              offsetof(TcaControlBlock, semId) == 16 && offsetof(TcaControlBlock, clientWait) == 20 &&
              offsetof(TcaControlBlock, agentWait) == 26 && offsetof(TcaControlBlock, agentDead) == 32 &&
              offsetof(TcaControlBlock, agentExited) == 36 && offsetof(TcaControlBlock, agentSignalled) == 40 &&
              offsetof(TcaControlBlock, debugDelay) == 44 && offsetof(TcaControlBlock, smallBuffer) == 48);
static_assert(offsetof(TcaControlBlock, options) == 56 && sizeof(optionBlock) == 15936);
static_assert(offsetof(TcaControlBlock, reserved) == 15992 && offsetof(TcaControlBlock, optPriv) == 16176);
static_assert(offsetof(TcaControlBlock, traceFlags) == 16176 + sizeof(optPrivData));
static_assert(offsetof(TcaControlBlock, traceObject) % 8 == 0);
static_assert(offsetof(TcaControlBlock, smallVerb) + TCA_SMALL_VERB_SIZE <= sizeof(TcaControlBlock));
// The id of the semaphore set is the fifth word: pkDeleteSemaphores reads it there.
static_assert(offsetof(TcaControlBlock, semId) == 16);

// ---- Build identity shared by the client and the agent ----

// The fixed 32-character identification text both programs hold.
extern const char TCA_CLIENT_ID[];
constexpr size_t TCA_CLIENT_ID_LEN = 32;
// The build stamp of this build: the compile date ("Mmm dd yyyy", 11
// characters) and time ("hh:mm:ss", 8 characters) of this module, which
// every program of a build links from the same library.
const char* tcaBuildDate();
const char* tcaBuildTime();
// The two 7-character texts that stand in for a build date and time; an
// agent of any build accepts them.
extern const char TCA_TEST_DATE[];
extern const char TCA_TEST_TIME[];

// ---- Session registry ----

constexpr int TCA_REGISTRY_SIZE = 2;
// Sessions whose agent runs (null when free); the child-end routine finds a
// dead agent's session here. An initialise that finds both entries taken is
// refused with 292 before any fork.
extern SessionObject* sessPRegister[TCA_REGISTRY_SIZE];

// ---- Interfaces ----

// Installs the agent-backed slots: 71 NewTcaObj, 0 TcaSessInit, 1
// TcaSessOpen, 2 TcaSessRecvVerb, 3 TcaSessSendVerb, 4 TcaSessFlushVerb, 5
// TcaSessClose, 6 TcaSessTerminate, 11 TcaSessNegotiate, 12
// TcaPassExpGenerate.
void psPtrsInitTCA(SessionObject* sess);
// The session's memory pool of kilobytes + 20 KB; with shared set its block
// comes from private System V shared memory. The handle, or -1.
int psCreateSessionPool(u32 kilobytes, u32 shared);

// Creates the control block in the session pool and moves the option block
// and the option object's private data into it. The rc of handing the moved
// block to the policy object (0), RC_NO_MEMORY when the pool has no room.
int NewTcaObj(SessionObject* sess);

int TcaSessInit(SessionObject* sess);
int TcaSessOpen(SessionObject* sess);
int TcaSessClose(SessionObject* sess);
int TcaSessTerminate(SessionObject* sess);
int TcaSessNegotiate(SessionObject* sess);
int TcaPassExpGenerate(SessionObject* sess);
int TcaSessFlushVerb(SessionObject* sess);
int TcaSessSendVerb(SessionObject* sess, const u8* verb);
int TcaSessRecvVerb(SessionObject* sess, u8* buffer);
// Sends request 8 (the agent refuses it); nothing installs or calls it.
int TcaSessReopen(SessionObject* sess);

// One turn: hands the block's request to the agent and waits for its result.
// 294 without a block or when the agent is (or became) dead.
int WakeUpTCAandWait(TcaControlBlock* block);
// Waits until the agent gives the turn back or is found dead.
void WaitForTCA(TcaControlBlock* block);
// Path of the agent program in the program directory (the install
// directory for the programming interface), checked: 0; 160 missing; 161
// not executable (or EACCES); 138 not root-owned with set-user-id or not
// examinable. path must hold PATH_MAX bytes.
int GetProgramPath(SessionObject* sess, const char* name, char* path);
// The child-end routine of the agent processes (called by the child
// registry's drain with the wait status, outside signal context).
void DeadChild(pid_t pid, int status, void* arg);

// The session's control block, or null.
TcaControlBlock* tcaGetBlock(SessionObject* sess);

// ---- Deletion (called by delete_SessionObject) ----

// Before the pool goes: ends a still running agent, removes the semaphore
// set, unregisters the session, and copies the option block and the option
// private data back into the heap blocks they came from (the option object
// and the policy object are pointed back at them).
void tcaReleaseSession(SessionObject* sess);

// ---- Test switch ----

// When set, a new session with PASSWORDACCESS generate takes the agent road
// whatever the process may read (tests run as root). Off by default.
void tcaSetForceAgent(int on);
int tcaGetForceAgent();
