// The session object: one per server session. It owns the session's memory
// pool, the session data record (protocol/sessdata.h), the verb buffer, the
// communication object and the node's policy object, and it carries the
// verb framing on the wire (the 4-byte VerbHeader, the 12-byte
// ExtendedVerbHeader) and the table of verb codes and names.
//
// Every caller reaches the session through its operation slots, never by the
// functions' names, so that a second set of operations (those that run the
// session inside the trusted agent) can take their place.
//
// The usual order: new_SessionObject; fill the start-up values (slot 56);
// sessInit; sessOpen, then the sign-on negotiation through slot 11; any
// number of sends, flushes and receives; sessClose; sessOpen again or
// sessTerminate; delete_SessionObject.
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct SessPrivData;
struct commObj;
struct PolicyObject;
struct optionBlock;
struct pswdFI;

// ---- Verb framing ----

// Every verb starts with this header: big-endian total length of the verb
// (header included), the verb code and the magic byte.
struct VerbHeader {
    u8 length[2];
    u8 verbCode;
    u8 magic;
};
static_assert(sizeof(VerbHeader) == 4, "wire layout of the verb header");
static_assert(offsetof(VerbHeader, verbCode) == 2 && offsetof(VerbHeader, magic) == 3,
              "wire layout of the verb header");

// The header of data verbs longer than a 16-bit length allows: the code byte
// is VB_CODE_EXTENDED, the verb code proper and the total length (the 12
// header bytes included) follow as big-endian u32. A receiver ignores the
// 16-bit length.
struct ExtendedVerbHeader {
    u8 length[2];
    u8 verbCode;
    u8 magic;
    u8 type[4];
    u8 extLength[4];
};
static_assert(sizeof(ExtendedVerbHeader) == 12, "wire layout of the extended verb header");
static_assert(offsetof(ExtendedVerbHeader, type) == 4 && offsetof(ExtendedVerbHeader, extLength) == 8,
              "wire layout of the extended verb header");

constexpr u8 VB_MAGIC = 0xA5;
constexpr u8 VB_CODE_EXTENDED = 8; // code byte that announces an ExtendedVerbHeader
constexpr u32 VB_HDR_LEN = sizeof(VerbHeader);
constexpr u32 VB_EXT_HDR_LEN = sizeof(ExtendedVerbHeader);
constexpr u32 VB_MAX_NORMAL_LEN = 0xFFFF;

// Verb codes that the session layer itself names.
constexpr u32 VB_DATA = 7;
constexpr u32 VB_SIGNOFF = 20;
constexpr u32 VB_EXTENDED_DATA = 256;

// The verb buffer: one per session, in the pool. The large one serves
// LARGECOMMBUFFERS (data verbs of up to 1 MiB with the extended header).
constexpr u32 SESS_VERB_BUFFER_SIZE = 32 * 1024 + 8;
constexpr u32 SESS_LARGE_VERB_BUFFER_SIZE = 1024 * 1024 + 8;

// Name of a verb code for traces: "(Unknown)" for codes below 3, above 256
// and every code without a name (8, 38 and 69 among them).
const char* SessVerbType(u32 code);
constexpr const char* SESS_UNKNOWN_VERB = "(Unknown)";
// The named codes, ascending (for tests and the verb trace).
struct SessVerbName {
    u16 code;
    const char* name;
};
extern const SessVerbName sessVerbNames[];
extern const size_t sessVerbNameCount;

// ---- States ----

enum SessState : u32 {
    sUninit = 0,
    sInit = 1,
    sOpened = 2,
    sSignedOn = 3,
    sTRANSERR = 4,
    SESS_STATE_COUNT = 5
};
// State names for traces and log lines, indexed by state.
extern const char* const sessStateNames[SESS_STATE_COUNT];

// Events of the state table (the life-cycle and verb operations).
enum SessEvent : u32 {
    SESS_EV_INIT = 0,
    SESS_EV_OPEN = 1,
    SESS_EV_SIGNEDON = 2,
    SESS_EV_VERBIO = 3,
    SESS_EV_CLOSE = 4,
    SESS_EV_TERMINATE = 5,
    SESS_EVENT_COUNT = 6
};
// Next state for each event and current state; sTRANSERR means the event is
// not allowed in that state.
extern const u8 sessTransition[SESS_EVENT_COUNT][SESS_STATE_COUNT];

// ---- Return codes of the session layer ----

// An interim slot whose operation is built by later work (sign-on,
// password file, trusted agent) answers with this code. No peer or caller
// relies on its value.
constexpr int SESS_RC_NOT_BUILT = 990;
// Feedback phases given to the feedback routine (slot 53).
constexpr u32 SESS_FEEDBACK_IDLE = 0;
constexpr u32 SESS_FEEDBACK_SENDING = 1;
constexpr u32 SESS_FEEDBACK_RECEIVING = 2;

// ---- The object ----

struct SessionObject;

typedef int (*sessOpFn)(SessionObject* sess);
typedef void (*sessFeedbackFn)(u32 phase, void* arg);
typedef const char* (*sessVerbNameFn)(u32 code);

// Fields in order: 72 operation slots (the numbers are the slot numbers),
// then the pool base and the session data. Operations take the object as
// their first argument. The slots are installed by sessPtrsInit; the
// trusted-agent set-up replaces slots 0 to 6, 11, 12 and 71.
struct SessionObject {
    /* 0 */ int (*sessInit)(SessionObject* sess);
    /* 1 */ int (*sessOpen)(SessionObject* sess);
    /* 2 */ int (*sessRecvVerb)(SessionObject* sess, u8* buffer);
    /* 3 */ int (*sessSendVerb)(SessionObject* sess, const u8* verb);
    /* 4 */ int (*sessFlushVerb)(SessionObject* sess);
    /* 5 */ int (*sessClose)(SessionObject* sess);
    /* 6 */ int (*sessTerminate)(SessionObject* sess);
    /* 7 */ int (*sessCacheEvent)(SessionObject* sess, u8* verb);
    /* 8 */ int (*sessFlushEvent)(SessionObject* sess);
    /* 9 */ sessOpFn GetPassword;
    /* 10 */ sessOpFn GetPasswordPrompt; // kept for the password-file routine to fall back on
    /* 11 */ sessOpFn NegotiateSession;
    /* 12 */ sessOpFn PasswordExpiredGenerate;
    /* 13 */ sessOpFn reopenHandler; // null unless the scheduler installs one
    /* 14 */ char (*sessGetChar)(SessionObject* sess, u8 code);
    /* 15 */ char* (*sessGetString)(SessionObject* sess, u8 code);
    /* 16 */ char* (*sessGetCharP)(SessionObject* sess, u8 code);
    /* 17 */ u32 (*sessGetBool)(SessionObject* sess, u8 code);
    /* 18 */ u8 (*sessGetUint8)(SessionObject* sess, u8 code);
    /* 19 */ u16 (*sessGetUint16)(SessionObject* sess, u8 code);
    /* 20 */ u32 (*sessGetUint32)(SessionObject* sess, u8 code);
    /* 21 */ nfDate (*sessGetDate)(SessionObject* sess, u8 code);
    /* 22 */ void* (*sessGetVoid)(SessionObject* sess, u8 code);
    /* 23 */ u8* (*sessGetSessKey)(SessionObject* sess);
    /* 24 */ u32 (*sessGetServerPort)(SessionObject* sess);
    /* 25 */ u8* (*sessGetBufferP)(SessionObject* sess);
    /* 26 */ void* (*sessGetClientUseP)(SessionObject* sess);
    /* 27 */ commObj* (*sessGetCommt)(SessionObject* sess);
    /* 28 */ int (*sessGetCommAddrString)(SessionObject* sess, char* out);
    /* 29 */ void (*sessSetOpenState)(SessionObject* sess);
    /* 30 */ void (*sessSetClientUseP)(SessionObject* sess, void* p);
    /* 31 */ void (*sessSetString)(SessionObject* sess, u8 code, const char* text);
    /* 32 */ void (*sessSetBool)(SessionObject* sess, u8 code, u32 value);
    /* 33 */ void (*sessSetUint8)(SessionObject* sess, u8 code, u8 value);
    /* 34 */ void (*sessSetUint16)(SessionObject* sess, u8 code, u16 value);
    /* 35 */ void (*sessSetUint32)(SessionObject* sess, u8 code, u32 value);
    /* 36 */ void (*sessSetDate)(SessionObject* sess, u8 code, nfDate value);
    /* 37 */ void (*sessSetVoid)(SessionObject* sess, u8 code, void* value);
    /* 38 */ void (*sessSetCommFuncVecIndx)(SessionObject* sess, u16 index);
    /* 39 */ void (*sessSetSessKey)(SessionObject* sess, const u8* key);
    /* 40 */ void (*sessGetServerLevel)(SessionObject* sess, u16* version, u16* release, u16* level, u16* sublevel);
    /* 41 */ void (*sessSetServerLevel)(SessionObject* sess, u16 version, u16 release, u16 level, u16 sublevel);
    /* 42 */ void (*sessSetEventVector)(SessionObject* sess, const u8* vector, u16 length);
    /* 43 */ int (*sessTestEventVector)(SessionObject* sess, u16 id);
    /* 44 */ void (*sessCopyFuncMap)(SessionObject* sess, const u8* map);
    /* 45 */ int (*sessTestFuncMap)(SessionObject* sess, u8 bit);
    /* 46 */ void (*sessResetClientFuncMap)(SessionObject* sess, u8 bit);
    /* 47 */ char* (*sessGetPasswordAddr)(SessionObject* sess);
    /* 48 */ void (*sessSetPassword)(SessionObject* sess, const char* text);
    /* 49 */ void (*sessClearPassword)(SessionObject* sess);
    /* 50 */ int (*sessNewpswdFI)(SessionObject* sess);
    /* 51 */ pswdFI* (*sessGetpswdFIp)(SessionObject* sess);
    /* 52 */ void (*sessSetFeedBackRtn)(SessionObject* sess, sessFeedbackFn fn, void* arg);
    /* 53 */ sessFeedbackFn feedback; // null at creation
    /* 54 */ void* feedbackArg;
    /* 55 */ int (*sessTcpShutDown)(SessionObject* sess);
    /* 56 */ void (*sessFillSCBstartUp)(SessionObject* sess, const char* serverAddress, u32 port,
                                        const char* nodeName, u16 method, u32 extendedVerbs,
                                        const char* language);
    /* 57 */ void (*sessFillSCBadmin)(SessionObject* sess, char matchAll, char matchOne, u8 mode);
    /* 58 */ void (*sessFillSCBsignon)(SessionObject* sess, u8 registration, u8 compression, u8 byte11,
                                       u8 archiveDelete, u8 backupDelete, u8 byte14, u8 authentication,
                                       u16 maxObjects);
    /* 59 */ void (*sessFillSCBsignonE)(SessionObject* sess, u32 timeout);
    /* 60 */ void (*sessFillSCBlastCall)(SessionObject* sess, u16 a, u16 b, u16 c);
    /* 61 */ int (*sessIsOpened)(SessionObject* sess);
    /* 62 */ int (*sessIsInit)(SessionObject* sess);
    /* 63 */ int (*sessIsSignedOn)(SessionObject* sess);
    /* 64 */ int (*sessIsUninit)(SessionObject* sess);
    /* 65 */ int (*sessIsTransErr)(SessionObject* sess);
    /* 66 */ PolicyObject* (*sessGetPolicy)(SessionObject* sess);
    /* 67 */ void (*sessSetPolicy)(SessionObject* sess, PolicyObject* policy);
    /* 68 */ sessVerbNameFn SessVerbType;
    /* 69 */ void (*SessSetVBXlate)(SessionObject* sess, sessVerbNameFn fn);
    /* 70 */ optionBlock* (*sessGetOptions)(SessionObject* sess);
    /* 71 */ sessOpFn newTcaObj; // null unless the trusted agent is needed

    // Address of the session pool's first block: the base of every pool
    // offset kept in the session data.
    u8* poolBase;
    SessPrivData* priv;
};
constexpr int SESS_SLOT_COUNT = 72;
static_assert(offsetof(SessionObject, poolBase) == SESS_SLOT_COUNT * sizeof(void*),
              "72 operation slots, then the pool base");

// New session over the option block (which must outlive the object unless
// it is moved into the pool). Null when the pool, the object, the session
// data, the verb buffer or the communication object cannot be had; then
// nothing is left behind.
SessionObject* new_SessionObject(optionBlock* options);
// Releases everything the session owns: the event cache with the verbs still
// in it, the policy object, the pool (with the verb buffer and the
// communication object) and the object. Null is ignored.
void delete_SessionObject(SessionObject* sess);
// Installs the operation slots (the trusted agent calls it on its own object).
void sessPtrsInit(SessionObject* sess);

// ---- The operations behind the slots (call them through the slots) ----

// Life cycle and verbs: 0 or an rc. 136 for an operation the current state
// does not allow (the state becomes sTRANSERR) and for an invalid verb
// header; otherwise the communication object's rc, passed through (negative:
// the connection was lost). Every failed transfer sets the error flag and
// closes the session before it returns.
int sessInit(SessionObject* sess);
int sessOpen(SessionObject* sess);
// Receives one whole verb into buffer, which must be the session's verb
// buffer or at least as large (its size: sessGetVerbBufferSize).
int sessRecvVerb(SessionObject* sess, u8* buffer);
// Writes one verb of the length its header states (the transport may buffer).
int sessSendVerb(SessionObject* sess, const u8* verb);
int sessFlushVerb(SessionObject* sess);
int sessClose(SessionObject* sess);
int sessTerminate(SessionObject* sess);

int sessIsOpened(SessionObject* sess);
int sessIsInit(SessionObject* sess);
int sessIsSignedOn(SessionObject* sess);
int sessIsUninit(SessionObject* sess);
int sessIsTransErr(SessionObject* sess);
void sessSetOpenState(SessionObject* sess);

optionBlock* sessGetOptions(SessionObject* sess);
PolicyObject* sessGetPolicy(SessionObject* sess);
// The policy object the session's operations use. The session creates its
// own over its option block and releases that one with the session; one
// stored here in its place stays its caller's to release.
void sessSetPolicy(SessionObject* sess, PolicyObject* policy);
void SessSetVBXlate(SessionObject* sess, sessVerbNameFn fn);
void sessSetFeedBackRtn(SessionObject* sess, sessFeedbackFn fn, void* arg);
u8* sessGetBufferP(SessionObject* sess);
// Size in bytes of the session's verb buffer.
u32 sessGetVerbBufferSize(SessionObject* sess);
commObj* sessGetCommt(SessionObject* sess);
int sessGetCommAddrString(SessionObject* sess, char* out);
int sessTcpShutDown(SessionObject* sess);
// Builds the password-file information in the pool and stores whether the
// session needs the trusted agent (attribute 24). Without the agent, slot 9
// becomes the password-file routine, which falls back on slot 10. 0, or
// RC_NO_MEMORY when no information could be built (the session then has none).
int sessNewpswdFI(SessionObject* sess);
pswdFI* sessGetpswdFIp(SessionObject* sess);

