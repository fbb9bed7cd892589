// The communication object: one fixed set of transport operations (open,
// read, write, flush, close, listen, accept, addresses) whatever method the
// options select. The generic operations sit in the object's commFunc vector
// and forward to the loaded method's entries in commMethodFunc; only TCP/IP
// (method 1) can be loaded. This module also owns CommInfo, the per-method
// parameter block that setCommInfo fills from the option block, and the
// parameter-block loaders of the methods that cannot be loaded.
//
// An object and its CommInfo live in a memory pool and go with it. When the
// object belongs to a session, its reference to CommInfo is an offset from
// the session pool's base, so that the block is found in every process that
// maps the pool (the trusted agent maps it elsewhere).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/bvttypes.h"

struct SessionObject;
struct optionBlock;
struct commObj;

// Method numbers (the values of COMMMETHOD). 13 is the secure-socket variant
// of TCP/IP, which has no option keyword.
constexpr u16 COMM_TCPIP = 1;
constexpr u16 COMM_TOLVANE = 4;
constexpr u16 COMM_SNALU62 = 6;
constexpr u16 COMM_IPXSPX = 7;
constexpr u16 COMM_NETBIOS = 8;
constexpr u16 COMM_NAMEDPIPES = 9;
constexpr u16 COMM_QRXCOMM = 10;
constexpr u16 COMM_SHAREDMEM = 11;
constexpr u16 COMM_FYXIO = 12;  // shares the TCP/IP parameter block
constexpr u16 COMM_TCPIP_SSL = 13;

// Return codes of the communication layer that its callers act on.
constexpr int RC_COMM_BAD_METHOD = 156; // method cannot be loaded or has no parameter block
constexpr int RC_COMM_FAILED = -50;     // no connection, or the connection failed or was closed by the peer
constexpr int RC_COMM_NO_HOST = -53;    // the server address cannot be resolved
constexpr int RC_COMM_ABORTED = -58;    // the connection was ended by this program
constexpr int RC_COMM_USER_QUIT = 101;  // the user quit while waiting for an inbound connection

// ---- CommInfo: one layout per method, the TCP/IP one the largest ----

constexpr size_t COMM_TCP_ADDR_SIZE = 65;   // server and client address texts
constexpr size_t COMM_SERVER_NAME_SIZE = 8; // communication server name, blank-padded, no terminator

struct TcpCommInfo {
    u32 serverPort;                        // TCPPORT
    u32 clientPort;                        // TCPCLIENTPORT
    char clientAddr[COMM_TCP_ADDR_SIZE];   // TCPCLIENTADDRESS
    char commServerName[COMM_SERVER_NAME_SIZE]; // PLVSNAME
    char serverAddr[COMM_TCP_ADDR_SIZE];   // TCPSERVERADDRESS
    u32 windowSize;                        // TCPWINDOWSIZE, bytes
    u32 windowGiven;                       // 1: TCPWINDOWSIZE was set (not its default), so it pins the socket buffers
    u32 buffSize;                          // TCPBUFFSIZE, bytes
    u32 debug;                             // TCPDEBUG
    u32 noDelay;                           // TCPNODELAY
};

struct SnaCommInfo {
    char symDest[9];      // SYMBOLICDESTINATION
    char partnerLu[18];   // PARTNERLUNAME
    char tpName[65];      // TPNAME
    char modeName[9];     // CPICMODENAME
    u32 buffSize;         // CPICBUFFERSIZE
};

struct IpxCommInfo {
    u32 socket;           // IPXSOCKET (its 4 bytes as the option block holds them)
    char serverAddr[20];  // IPXSERVERADDRESS
    u32 serverNet;        // the option words after the server address:
    u8 serverNode[6];     //   network, node and the two socket bytes
    u8 serverSock0;
    u8 serverSock1;
    u32 buffSize;         // IPXBUFFERSIZE
};

struct NetbiosCommInfo {
    char ownName[17];     // NETBIOSNAME
    char serverName[17];  // NETBIOSSERVERNAME
    u32 buffSize;         // NETBIOSBUFFERSIZE
    u32 timeout;          // NETBIOSTIMEOUT
    u32 adapter;          // LANADAPTER
};

struct PipeCommInfo {
    char pipeName[64];    // NAMEDPIPENAME
};

struct ShmCommInfo {
    char queueName[32];   // SHMQUEUENAME
    u32 port;             // SHMPORT
};

union CommInfo {
    TcpCommInfo tcp;      // methods 1, 12, 13
    SnaCommInfo sna;      // 6
    IpxCommInfo ipx;      // 7
    NetbiosCommInfo netbios; // 8
    PipeCommInfo pipe;    // 9
    ShmCommInfo shm;      // 11
};
static_assert(sizeof(CommInfo) == sizeof(TcpCommInfo), "the TCP/IP layout is the largest");

// Field index of the TCP/IP set and get operations.
enum TcpCommField : u8 {
    TCP_FIELD_SERVER_PORT = 0,
    TCP_FIELD_CLIENT_PORT = 1,
    TCP_FIELD_WINDOW_SIZE = 2,
    TCP_FIELD_DEBUG = 3,
    TCP_FIELD_NO_DELAY = 4,
    TCP_FIELD_BUFF_SIZE = 5,
    TCP_FIELD_SERVER_NAME = 6, // 8 bytes
    TCP_FIELD_SERVER_ADDR = 7, // 65 bytes
    TCP_FIELD_CLIENT_ADDR = 8, // 65 bytes
    TCP_FIELD_COUNT = 9
};

// ---- The object ----

// Bytes of the method-private area.
constexpr size_t COMM_PRIVATE_SIZE = 1024;

// commFunc: the generic operations, in slot order. Each forwarding operation
// tests the very method entry it calls and returns the value named when the
// entry is not set.
struct commFuncTable {
    /* 0 */ int (*commLoad)(commObj* obj, u16 method);
    /* 1 */ int (*commInit)(int method);           // global init under comm_mutex; 0 when not installed
    /* 2 */ int (*commOpen)(commObj* obj);         // under comm_mutex; 0
    /* 3 */ int (*commRead)(commObj* obj, void* buffer, u32 count); // 0
    /* 4 */ i32 (*commReadAvailable)(commObj* obj, void* buffer, u32 max, i32* err); // -1, *err -1
    /* 5 */ int (*commWrite)(commObj* obj, const void* buffer, u32 count); // 0
    /* 6 */ int (*commFlush)(commObj* obj);        // 0
    /* 7 */ int (*commClose)(commObj* obj);        // 0
    /* 8 */ void (*commAbort)(commObj* obj);
    /* 9 */ int (*commTerminate)(int method);      // global terminate under comm_mutex; 0
    /* 10 */ int (*commInitInbound)(commObj* obj); // 0
    /* 11 */ int (*commAcceptInbound)(commObj* listening, commObj* accepted, u32 nonBlocking); // 0
    /* 12 */ int (*commTerminateInbound)(commObj* obj); // 0
    /* 13 */ int (*commGetValue)(commObj* obj, u8 what, char* out); // 1
    /* 14 */ void (*commLoadCommOptions)(commObj* obj, const CommInfo* block);
    /* 15 */ int (*commSetCommOption)(commObj* obj, u8 index, const void* value); // 1
    /* 16 */ int (*commGetCommOption)(commObj* obj, u8 index, void* out); // 1
    /* 17 */ i32 (*commGetLastError)(commObj* obj); // 0
};
constexpr int COMM_FUNC_SLOTS = 18;
static_assert(sizeof(commFuncTable) == COMM_FUNC_SLOTS * sizeof(void*));

// commMethodFunc: the loaded method's entries, in slot order; all null
// until commLoad fills them.
struct commMethodTable {
    /* 0 */ int (*Init)(int method); // global
    /* 1 */ int (*Open)(commObj* obj);
    /* 2 */ int (*Read)(commObj* obj, void* buffer, u32 count);
    /* 3 */ i32 (*ReadAvailable)(commObj* obj, void* buffer, u32 max, i32* err);
    /* 4 */ int (*Write)(commObj* obj, const void* buffer, u32 count);
    /* 5 */ int (*Flush)(commObj* obj);
    /* 6 */ int (*Close)(commObj* obj);
    /* 7 */ int (*Abort)(commObj* obj);
    /* 8 */ int (*End)(int method); // global
    /* 9 */ int (*InitInbound)(commObj* obj);
    /* 10 */ int (*AcceptInbound)(commObj* listening, commObj* accepted, u32 nonBlocking);
    /* 11 */ int (*TerminateInbound)(commObj* obj);
    /* 12 */ int (*GetValue)(commObj* obj, u8 what, char* out);
    /* 13 */ void (*LoadCommObjOptions)(commObj* obj, const CommInfo* block);
    /* 14 */ int (*SetCommObjOption)(commObj* obj, u8 index, const void* value);
    /* 15 */ int (*GetCommObjOption)(commObj* obj, u8 index, void* out);
    /* 16 */ i32 (*GetLastError)(commObj* obj);
};
constexpr int COMM_METHOD_SLOTS = 17;
static_assert(sizeof(commMethodTable) == COMM_METHOD_SLOTS * sizeof(void*));

// The object lives in a pool and may lie in System V shared memory that the
// client and the trusted agent both map (the same build on both sides). The
// operation vectors are addresses of the process that installed them; the
// agent installs its own (commNewCommLoad) before it uses the object.
struct commObj {
    alignas(8) u8 methodPrivate[COMM_PRIVATE_SIZE]; // the loaded method's state; generic code never looks in
    SessionObject* session;    // owning session, or null (inbound acceptor)
    commFuncTable commFunc;
    commMethodTable commMethodFunc;
    // With a session: CommInfo's offset from the session pool's base (0: none);
    // without: its address. Read it through commGetCommInfo.
    uintptr_t commInfoRef;
    u32 method;                // set by commLoad
    u32 extendedVerbs;         // copy of session attribute 40; written by the session
    u8 sessErrorFlag;          // copy of session attribute 31; written by the session
    i32 poolHandle;            // the pool that holds the object
    i32 lastError;             // the method's last system error number
};
static_assert(offsetof(commObj, session) == COMM_PRIVATE_SIZE);
static_assert(offsetof(commObj, commInfoRef) == 1312 && offsetof(commObj, lastError) == 1336 &&
                  sizeof(commObj) == 1344,
              "layout of the object in a shared session pool");

// What this module reads of its owning session: the session object begins
// with its 72 operation slots, followed by the address of its pool's first
// block (the pool base). The session module keeps that field at this offset.
constexpr size_t COMM_SESS_POOL_BASE_OFFSET = 72 * sizeof(void*);
// The owning session's pool base (null for a null session).
void* commSessPoolBase(const SessionObject* sess);

// ---- Construction ----

// New zeroed object and zeroed CommInfo from the pool, with the generic
// vector installed and the method vector empty. With a session, the session
// must already hold its pool base. Null when either allocation fails.
commObj* commNewCommMethod(int pool, SessionObject* sess);
// Fills commFunc and clears commMethodFunc; 0.
int commNewCommLoad(commObj* obj);
// Does nothing; 0 (the pool owns the object).
int commDestroyCommMethod(commObj* obj);
void commSetSessPtr(commObj* obj, SessionObject* sess);
// The object's CommInfo block, or null (an owning session with a zero offset).
CommInfo* commGetCommInfo(commObj* obj);
// Copies the method-private area and the CommInfo contents.
void commCopyComm(commObj* from, commObj* to);
// Fills the object's CommInfo for the method from the option block: methods
// 1 and 12 the TCP/IP layout, 6, 7, 8, 9 and 11 their own. 0, or
// RC_COMM_BAD_METHOD (nothing changed) for any other method.
int setCommInfo(commObj* obj, const optionBlock* options, u16 method);
u32 sizeofCommInfo();

// ---- The generic operations (installed in commFunc) ----

// Method 1: fills the method vector with the TCP/IP entries, stores the
// method and, on the first load since core start-up, runs the method's
// global init (whose rc it returns). Any other method: empty vector,
// RC_COMM_BAD_METHOD.
int commLoad(commObj* obj, u16 method);
int commOpen(commObj* obj);
int commRead(commObj* obj, void* buffer, u32 count);
i32 commReadAvailable(commObj* obj, void* buffer, u32 max, i32* err);
int commWrite(commObj* obj, const void* buffer, u32 count);
int commFlush(commObj* obj);
int commClose(commObj* obj);
void commAbort(commObj* obj);
int commInitInbound(commObj* obj);
int commAcceptInbound(commObj* listening, commObj* accepted, u32 nonBlocking);
int commTerminateInbound(commObj* obj);
int commGetValue(commObj* obj, u8 what, char* out);
void commLoadCommOptions(commObj* obj, const CommInfo* block);
int commSetCommOption(commObj* obj, u8 index, const void* value);
int commGetCommOption(commObj* obj, u8 index, void* out);
i32 commGetLastError(commObj* obj);
// commInit and commTerminate: protocol/commglobal.h.

// ---- Parameter blocks of the methods that cannot be loaded ----
// Each loader copies a whole block into the object's block; set and get copy
// one field by index (in layout order) between the caller's buffer and the
// object's block and return 1, or 0 for an index past the last field. A text
// set takes a terminated text and stores it cut to the field; a get copies
// the whole field, so the caller's buffer must hold the field's size.
void SnaLoadCommObjOptions(commObj* obj, const CommInfo* block);
int SnaSetCommObjOption(commObj* obj, u8 index, const void* value);
int SnaGetCommObjOption(commObj* obj, u8 index, void* out);
void IpxLoadCommObjOptions(commObj* obj, const CommInfo* block);
int IpxSetCommObjOption(commObj* obj, u8 index, const void* value);
int IpxGetCommObjOption(commObj* obj, u8 index, void* out);
void NetbiosLoadCommObjOptions(commObj* obj, const CommInfo* block);
int NetbiosSetCommObjOption(commObj* obj, u8 index, const void* value);
int NetbiosGetCommObjOption(commObj* obj, u8 index, void* out);
void PipeLoadCommObjOptions(commObj* obj, const CommInfo* block);
int PipeSetCommObjOption(commObj* obj, u8 index, const void* value);
int PipeGetCommObjOption(commObj* obj, u8 index, void* out);
void ShmLoadCommObjOptions(commObj* obj, const CommInfo* block);
int ShmSetCommObjOption(commObj* obj, u8 index, const void* value);
int ShmGetCommObjOption(commObj* obj, u8 index, void* out);

// ---- Field copies by index, shared with the TCP/IP method ----

// One field of a parameter layout: where it lies, how wide it is, and
// whether it is a terminated text (set then stores a cut, terminated copy).
struct CommField {
    u16 offset;
    u16 size;
    u8 text;
};
// 1 after copying field index between value and block; 0 for an index past
// the table, with nothing touched.
int commFieldSet(const CommField* table, int count, void* block, u8 index, const void* value);
int commFieldGet(const CommField* table, int count, const void* block, u8 index, void* out);
