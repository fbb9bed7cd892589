// Session data: the one fixed record SessPrivData that holds every value of
// a session, in the session's pool, where the trusted agent reads it too;
// the numeric attribute codes SESS_* and the typed accessors that read and
// write them; the client's and the server's function maps, the server's
// event vector and the event cache.
//
// All code outside the session object reads and writes session values
// through the accessors, and always through the session's slots
// (protocol/session.h). Each accessor takes only the codes listed for it;
// another code is a programming error (an assertion), after which a getter
// gives its fallback: 0 for a char or a flag, null for a text, 255 for a
// byte, 65,535 for a 16-bit value, 4,294,967,295 for a 32-bit value.
// sessGetDate gives seven zero bytes and sessGetVoid null for another code,
// without an assertion. A setter given another code changes nothing.
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct SessionObject;
struct LinkedList;
struct PolicyObject;
struct optionBlock;

// ---- Attribute codes ----

constexpr u8 SESS_MATCH_ALL_CHAR = 1;       // char G: session character 1
constexpr u8 SESS_MATCH_ONE_CHAR = 2;       // char G: session character 2
constexpr u8 SESS_TEXT_AREA = 3;            // the 1,027-byte text area, by address only
constexpr u8 SESS_NODE_NAME = 5;            // text G S (pool copy); setting it also sets 38
constexpr u8 SESS_LANGUAGE = 6;             // text G S (pool copy)
constexpr u8 SESS_CLIENT_PLATFORM = 7;      // text G S (pool copy), "Unixware 7" at creation
constexpr u8 SESS_OWNER = 8;                // text G S, 64 characters; setting it also sets 39
constexpr u8 SESS_SERVER_ADDRESS = 9;       // text G S (pool copy)
constexpr u8 SESS_SERVER_CODESET = 10;      // u8 G S: 21 ASCII, 22 EBCDIC
constexpr u8 SESS_SIGNON_BYTE11 = 11;       // u8 G: SignOnResp byte 11 (trace only)
constexpr u8 SESS_SIGNON_MODE = 12;         // u8 G: SignOn byte 19
constexpr u8 SESS_ARCHIVE_DELETE = 13;      // u8 G
constexpr u8 SESS_BACKUP_DELETE = 14;       // u8 G
constexpr u8 SESS_SIGNON_BYTE14 = 15;       // u8 G: SignOnResp byte 14 (trace only)
constexpr u8 SESS_AUTH_REQUIRED = 16;       // u8 G S: 0 none, 1 the SignOnAuth exchange
constexpr u8 SESS_PASSWORD_FROM_FILE = 17;  // flag G S
constexpr u8 SESS_IDENTIFY_BYTE4 = 18;      // u8 G S: IdentifyResp byte 4 (trace only)
constexpr u8 SESS_SIGNON_KIND = 19;         // u8 G S, 4 at creation
constexpr u8 SESS_COMPRESSION = 20;         // u8 G
constexpr u8 SESS_REGISTRATION = 21;        // u8 G
constexpr u8 SESS_SESSION_TYPE = 22;        // u8 G S: 1 administrative, 2 node (at creation)
constexpr u8 SESS_AUTHENTICATED = 23;       // u8 G S
constexpr u8 SESS_AGENT_NEEDED = 24;        // flag G
constexpr u8 SESS_MAX_TXN_OBJECTS = 25;     // u16 G
constexpr u8 SESS_COMM_METHOD = 26;         // u16 G S
constexpr u8 SESS_SERVER_DATE = 27;         // date G S
constexpr u8 SESS_AUTH_DATE = 30;           // date G S
constexpr u8 SESS_ERROR = 31;               // u8 G S: error flag
constexpr u8 SESS_STATE = 32;               // u8 G S: the state; a set stores the byte as the whole state
constexpr u8 SESS_SERVER_INFO = 33;         // text G S, 32 characters
constexpr u8 SESS_SERVER_NAME = 34;         // text G S, 64 characters
constexpr u8 SESS_SIGNON_TEXT = 35;         // text G S, 16 characters
constexpr u8 SESS_WAIT_START = 36;          // flag G S (waiting); u32 G (seconds of the wait start)
constexpr u8 SESS_FLAG37 = 37;              // flag G S, stored and returned only
constexpr u8 SESS_ACCESS_NODE = 38;         // text G S, 64 characters
constexpr u8 SESS_ACCESS_OWNER = 39;        // text G S, 64 characters
constexpr u8 SESS_EXTENDED_VERBS = 40;      // flag G S
constexpr u8 SESS_CLIENT_FUNC_MAP = 41;     // 16 bytes G (sessGetString gives their address)
constexpr u8 SESS_SERVER_COMM_TIMEOUT = 42; // u32 G
constexpr u8 SESS_MEDIA_WAIT = 43;          // flag G S
constexpr u8 SESS_NO_RESUME = 45;           // flag G S
constexpr u8 SESS_REOPEN_COUNT = 46;        // u32 G S
constexpr u8 SESS_CALLER_DATA = 47;         // pointer G S
constexpr u8 SESS_SERVER_FUNC_MAP = 48;     // 16 bytes G (sessGetString gives their address)
constexpr u8 SESS_ADMIN_RESP_WORD = 49;     // u16 G S: SignOnAsAdminResp bytes 4-5
constexpr u8 SESS_NO_WAIT_TIMING = 50;      // flag G S
constexpr u8 SESS_BYTE51 = 51;              // u8 G S, stored and returned only
constexpr u8 SESS_NO_PASSWORD_RETRY = 52;   // flag G S

// ---- Sizes and defaults ----

constexpr size_t SESS_NAME_SIZE = 65;         // 64 characters and a terminator
constexpr size_t SESS_SERVER_INFO_SIZE = 33;
constexpr size_t SESS_SIGNON_TEXT_SIZE = 17;
constexpr size_t SESS_PASSWORD_SIZE = 65;
constexpr size_t SESS_TEXT_AREA_SIZE = 1027;
constexpr size_t SESS_FUNC_MAP_SIZE = 16;     // 128 bits
constexpr size_t SESS_EVENT_VECTOR_SIZE = 125; // 1,000 bits
constexpr size_t SESS_KEY_SIZE = 8;
constexpr u16 SESS_EVENT_FIRST = 14000;       // event ids of the vector: 14000 to 14999
constexpr u16 SESS_EVENT_LAST = 14999;
constexpr u8 SESS_DEFAULT_SIGNON_KIND = 4;
constexpr u8 SESS_DEFAULT_SESSION_TYPE = 2;
constexpr const char* SESS_DEFAULT_CLIENT_PLATFORM = "Unixware 7";

// Getter fallbacks for a code the getter does not take.
constexpr u8 SESS_BAD_U8 = 255;
constexpr u16 SESS_BAD_U16 = 65535;
constexpr u32 SESS_BAD_U32 = 4294967295u;

// Bit n of a function map or the event vector is byte n / 8 under
// bvtMaskTable[n % 8] (bit 0 is the high bit of byte 0).
extern const u8 bvtMaskTable[8];
// The bits this client offers, set in the client map at creation.
extern const u8 clientCapabilityTable[];
extern const size_t clientCapabilityCount;

// ---- The record ----

// Laid out for 64-bit Linux in two parts, like the option block:
//  - the shared part, from the start to SESS_PRIV_SHARED_SIZE: numbers,
//    flags, character arrays and pool offsets only. The trusted agent reads
//    and writes it in place in the shared pool, so every offset is fixed
//    (asserted below). A reference to something in the pool is its distance
//    in bytes from the pool base (SessionObject::poolBase); 0 means none.
//  - the process part: addresses meaningful only in the process that stored
//    them (the caller's pointers, the event cache, the policy object, the
//    option block while it is not in the pool). The agent never follows them.
// Flags are u32 words holding 0 or 1. Zeroed at creation.
struct SessPrivData {
    // ---- shared part ----
    i32 shmId;              // shared-memory id of the pool, -1 for a private pool
    i32 poolHandle;
    i64 nodeNameOff;        // attribute 5
    i64 clientPlatformOff;  // attribute 7
    i64 languageOff;        // attribute 6
    i64 serverAddressOff;   // attribute 9
    i64 pswdFIOff;          // password-file information
    i64 verbBufferOff;
    i64 commObjOff;
    i64 tcaBlockOff;        // trusted agent's control block, 0 without the agent
    i64 optionsOff;         // the option block once it was moved into the pool
    u32 verbBufferSize;
    u32 serverPort;
    char serverName[SESS_NAME_SIZE];        // attribute 34
    char serverInfo[SESS_SERVER_INFO_SIZE]; // attribute 33
    char signonText[SESS_SIGNON_TEXT_SIZE]; // attribute 35
    char accessNode[SESS_NAME_SIZE];        // attribute 38
    char accessOwner[SESS_NAME_SIZE];       // attribute 39
    char owner[SESS_NAME_SIZE];             // attribute 8
    u8 sessionType;         // attribute 22
    u8 signonKind;          // attribute 19
    u16 commMethod;         // attribute 26
    u8 signonMode;          // attribute 12
    char matchAllChar;      // attribute 1
    char matchOneChar;      // attribute 2
    u8 identifyByte4;       // attribute 18
    u8 serverCodeset;       // attribute 10
    u8 byte51;              // attribute 51
    u8 registration;        // attribute 21 (SignOnResp byte 9)
    u8 compression;         // attribute 20 (byte 10)
    u8 signonByte11;        // attribute 11
    u8 archiveDelete;       // attribute 13 (byte 12)
    u8 backupDelete;        // attribute 14 (byte 13)
    u8 signonByte14;        // attribute 15
    u32 agentNeeded;        // attribute 24
    u32 passwordFromFile;   // attribute 17
    char password[SESS_PASSWORD_SIZE];
    u8 clientFuncMap[SESS_FUNC_MAP_SIZE]; // attribute 41
    u8 serverFuncMap[SESS_FUNC_MAP_SIZE]; // attribute 48
    nfDate serverDate;      // attribute 27
    nfDate authDate;        // attribute 30
    u8 authRequired;        // attribute 16 (SignOnResp byte 15)
    u8 authenticated;       // attribute 23
    u8 errorFlag;           // attribute 31
    u16 serverLevel[4];     // version, release, level, sublevel
    u16 maxTxnObjects;      // attribute 25
    u16 adminRespWord;      // attribute 49
    u16 commVecIndex;       // written by slot 38, never read
    u16 lastCall[3];        // written by slot 60, never read
    u8 eventVector[SESS_EVENT_VECTOR_SIZE];
    u8 sessKey[SESS_KEY_SIZE];
    u32 state;              // attribute 32, a SessState
    u32 serverCommTimeout;  // attribute 42
    u32 extendedVerbs;      // attribute 40
    u32 waiting;            // attribute 36 as a flag
    u32 noWaitTiming;       // attribute 50
    u32 flag37;             // attribute 37
    u32 mediaWait;          // attribute 43
    u32 noResume;           // attribute 45
    u32 reopenCount;        // attribute 46
    u32 optionsInPool;      // 1: optionsOff locates the option block
    u32 noPasswordRetry;    // attribute 52
    i64 waitStartSec;       // start of the current wait for the server (GetTod)
    i64 waitStartUsec;
    char textArea[SESS_TEXT_AREA_SIZE]; // attribute 3
    u8 reserved2[5];

    // ---- process part ----
    void* clientUse;        // the caller's client-use pointer
    LinkedList* eventCache; // cached event verbs (tracked memory)
    void* callerData;       // attribute 47
    PolicyObject* policy;     // the one the session's operations use
    PolicyObject* ownPolicy;  // the one the session created and releases
    optionBlock* options;   // while optionsInPool is 0
};

constexpr size_t SESS_PRIV_SHARED_SIZE = 1784;
static_assert(sizeof(void*) == 8, "the session data is laid out for 64-bit");
static_assert(offsetof(SessPrivData, shmId) == 0 && offsetof(SessPrivData, poolHandle) == 4);
static_assert(offsetof(SessPrivData, nodeNameOff) == 8 && offsetof(SessPrivData, clientPlatformOff) == 16 &&
              offsetof(SessPrivData, languageOff) == 24 && offsetof(SessPrivData, serverAddressOff) == 32 &&
              offsetof(SessPrivData, pswdFIOff) == 40 && offsetof(SessPrivData, verbBufferOff) == 48 &&
              offsetof(SessPrivData, commObjOff) == 56 && offsetof(SessPrivData, tcaBlockOff) == 64 &&
              offsetof(SessPrivData, optionsOff) == 72);
static_assert(offsetof(SessPrivData, verbBufferSize) == 80 && offsetof(SessPrivData, serverPort) == 84);
static_assert(offsetof(SessPrivData, serverName) == 88 && offsetof(SessPrivData, serverInfo) == 153 &&
              offsetof(SessPrivData, signonText) == 186 && offsetof(SessPrivData, accessNode) == 203 &&
              offsetof(SessPrivData, accessOwner) == 268 && offsetof(SessPrivData, owner) == 333);
static_assert(offsetof(SessPrivData, sessionType) == 398 && offsetof(SessPrivData, signonKind) == 399 &&
              offsetof(SessPrivData, commMethod) == 400 && offsetof(SessPrivData, signonMode) == 402 &&
              offsetof(SessPrivData, matchAllChar) == 403 && offsetof(SessPrivData, matchOneChar) == 404 &&
              offsetof(SessPrivData, identifyByte4) == 405 && offsetof(SessPrivData, serverCodeset) == 406 &&
              offsetof(SessPrivData, byte51) == 407);
static_assert(offsetof(SessPrivData, registration) == 408 && offsetof(SessPrivData, compression) == 409 &&
              offsetof(SessPrivData, signonByte11) == 410 && offsetof(SessPrivData, archiveDelete) == 411 &&
              offsetof(SessPrivData, backupDelete) == 412 && offsetof(SessPrivData, signonByte14) == 413);
static_assert(offsetof(SessPrivData, agentNeeded) == 416 && offsetof(SessPrivData, passwordFromFile) == 420 &&
              offsetof(SessPrivData, password) == 424 && offsetof(SessPrivData, clientFuncMap) == 489 &&
              offsetof(SessPrivData, serverFuncMap) == 505 && offsetof(SessPrivData, serverDate) == 521 &&
              offsetof(SessPrivData, authDate) == 528 && offsetof(SessPrivData, authRequired) == 535 &&
              offsetof(SessPrivData, authenticated) == 536 && offsetof(SessPrivData, errorFlag) == 537);
static_assert(offsetof(SessPrivData, serverLevel) == 538 && offsetof(SessPrivData, maxTxnObjects) == 546 &&
              offsetof(SessPrivData, adminRespWord) == 548 && offsetof(SessPrivData, commVecIndex) == 550 &&
              offsetof(SessPrivData, lastCall) == 552 && offsetof(SessPrivData, eventVector) == 558 &&
              offsetof(SessPrivData, sessKey) == 683);
static_assert(offsetof(SessPrivData, state) == 692 && offsetof(SessPrivData, serverCommTimeout) == 696 &&
              offsetof(SessPrivData, extendedVerbs) == 700 && offsetof(SessPrivData, waiting) == 704 &&
              offsetof(SessPrivData, noWaitTiming) == 708 && offsetof(SessPrivData, flag37) == 712 &&
              offsetof(SessPrivData, mediaWait) == 716 && offsetof(SessPrivData, noResume) == 720 &&
              offsetof(SessPrivData, reopenCount) == 724 && offsetof(SessPrivData, optionsInPool) == 728 &&
              offsetof(SessPrivData, noPasswordRetry) == 732);
static_assert(offsetof(SessPrivData, waitStartSec) == 736 && offsetof(SessPrivData, waitStartUsec) == 744 &&
              offsetof(SessPrivData, textArea) == 752);
static_assert(offsetof(SessPrivData, clientUse) == SESS_PRIV_SHARED_SIZE, "process part follows the shared part");
static_assert(sizeof(SessPrivData) == SESS_PRIV_SHARED_SIZE + 6 * sizeof(void*));

// ---- Pool references ----

// The address a non-zero pool offset of the session stands for; null for 0.
void* sessPoolAddr(const SessionObject* sess, i64 offset);
// The pool offset of an address inside the session pool; 0 for null.
i64 sessPoolOffset(const SessionObject* sess, const void* addr);

// ---- Typed accessors (slots 14 to 22 and 31 to 37) ----

char sessGetChar(SessionObject* sess, u8 code);          // 1, 2
// Texts 5 to 9, 33 to 35, 38, 39 (null for a pool text never set); 41 and 48
// give the address of the 16-byte function map.
char* sessGetString(SessionObject* sess, u8 code);
char* sessGetCharP(SessionObject* sess, u8 code);        // 3
u32 sessGetBool(SessionObject* sess, u8 code);           // 17, 24, 36, 37, 40, 43, 45, 50, 52
u8 sessGetUint8(SessionObject* sess, u8 code);           // 10-16, 18-23, 31, 32, 51
u16 sessGetUint16(SessionObject* sess, u8 code);         // 25, 26, 49
u32 sessGetUint32(SessionObject* sess, u8 code);         // 36, 42, 46
nfDate sessGetDate(SessionObject* sess, u8 code);        // 27, 30
void* sessGetVoid(SessionObject* sess, u8 code);         // 47
// Texts 5, 6, 7, 9 are copied into the pool (a new copy each time; the old
// one stays until the pool goes; when the pool is full the old value stays);
// 8, 33, 34, 35, 38, 39 into their fields, cut at a character boundary to
// fit. A null text is ignored.
void sessSetString(SessionObject* sess, u8 code, const char* text);
void sessSetBool(SessionObject* sess, u8 code, u32 value); // 17, 36, 37, 40, 43, 45, 50, 52; stores 0 or 1
void sessSetUint8(SessionObject* sess, u8 code, u8 value); // 10, 16, 18, 19, 22, 23, 31, 32, 51
void sessSetUint16(SessionObject* sess, u8 code, u16 value); // 26, 49
void sessSetUint32(SessionObject* sess, u8 code, u32 value); // 46
void sessSetDate(SessionObject* sess, u8 code, nfDate value); // 27, 30
void sessSetVoid(SessionObject* sess, u8 code, void* value);  // 47

// ---- Fill operations (slots 56 to 60) ----

void sessFillSCBstartUp(SessionObject* sess, const char* serverAddress, u32 port, const char* nodeName,
                        u16 method, u32 extendedVerbs, const char* language);
void sessFillSCBadmin(SessionObject* sess, char matchAll, char matchOne, u8 mode);
void sessFillSCBsignon(SessionObject* sess, u8 registration, u8 compression, u8 byte11, u8 archiveDelete,
                       u8 backupDelete, u8 byte14, u8 authentication, u16 maxObjects);
void sessFillSCBsignonE(SessionObject* sess, u32 timeout);
void sessFillSCBlastCall(SessionObject* sess, u16 a, u16 b, u16 c);

// ---- Further operations ----

u8* sessGetSessKey(SessionObject* sess);                  // the 8-byte key
void sessSetSessKey(SessionObject* sess, const u8* key);  // 8 bytes
u32 sessGetServerPort(SessionObject* sess);
void* sessGetClientUseP(SessionObject* sess);
void sessSetClientUseP(SessionObject* sess, void* p);
void sessSetCommFuncVecIndx(SessionObject* sess, u16 index);
void sessGetServerLevel(SessionObject* sess, u16* version, u16* release, u16* level, u16* sublevel);
void sessSetServerLevel(SessionObject* sess, u16 version, u16 release, u16 level, u16 sublevel);

// Zeroes the event vector, then copies vector when length is exactly 125
// (otherwise it stays zero and a SESSION trace line says so).
void sessSetEventVector(SessionObject* sess, const u8* vector, u16 length);
// 1 when the server wants event id (14000 to 14999), else 0.
int sessTestEventVector(SessionObject* sess, u16 id);
// Replaces the server function map by the 16 bytes of map.
void sessCopyFuncMap(SessionObject* sess, const u8* map);
// 1 when the server map has bit (0 to 127), else 0.
int sessTestFuncMap(SessionObject* sess, u8 bit);
// Clears one bit of the client map; a bit above 127 is ignored.
void sessResetClientFuncMap(SessionObject* sess, u8 bit);
// 1 when the client map has bit (0 to 127), else 0.
int sessTestClientFuncMap(SessionObject* sess, u8 bit);
// Sets the bits of clientCapabilityTable in the client map (at creation).
void sessSetClientCapabilities(SessionObject* sess);

// The 65-byte password field.
char* sessGetPasswordAddr(SessionObject* sess);
// At most 64 bytes (cut at a character boundary) and a terminator, then the
// stored copy is upper-cased with the locale's string operations. A null
// text is ignored.
void sessSetPassword(SessionObject* sess, const char* text);
// Zeroes the 65 bytes and clears attribute 17.
void sessClearPassword(SessionObject* sess);

// Event cache. sessCacheEvent appends a complete verb (header included) at
// the tail and takes it over: it must come from the tracked allocator and
// the cache releases it. 0; RC_NO_MEMORY when the cache cannot take it (the
// verb is released all the same). sessFlushEvent sends every cached verb,
// head first, through slot 3, releases each and empties the cache; 0.
int sessCacheEvent(SessionObject* sess, u8* verb);
int sessFlushEvent(SessionObject* sess);
