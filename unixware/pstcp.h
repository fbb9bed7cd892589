// Communication method 1, TCP/IP: the entries commLoad puts into a
// communication object's method vector, the socket layer under them and the
// host-name lookup. An outbound object connects to the server and moves verb
// bytes (writes gathered in a buffer of TCPBUFFSIZE bytes, reads of exact
// counts); a listening object waits for the server to call in and accepts
// the call into another object.
//
// Sockets are IPv4 stream sockets, blocking, close-on-exec. Readiness waits
// use poll, so any descriptor number works. A send never raises SIGPIPE: a
// write to a peer that has gone gives RC_COMM_FAILED.
//
// Results: 0; RC_COMM_FAILED (-50) no connection, a socket failure or a peer
// that closed; RC_COMM_NO_HOST (-53) the server address cannot be resolved;
// RC_COMM_ABORTED (-58) this program ended the connection (TcpAbort,
// psTcpShutDown); RC_COMM_USER_QUIT (101) the user quit an inbound wait;
// RC_NO_MEMORY (102) no write buffer.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

#include "protocol/commobj.h"
#include "runtime/bvttypes.h"

struct addrinfo;
struct SslSocketObj;

// Largest single receive unless the test flag MAXTCPRECVSIZE says otherwise.
constexpr u32 TCP_MAX_RECV_DEFAULT = 1049600;
// Readiness wait of the wait loops unless the test flag POLLDELAYTIME says otherwise.
constexpr u32 TCP_POLL_USEC_DEFAULT = 500;
// Connection attempts against a server that refuses.
constexpr int TCP_CONNECT_ATTEMPTS = 5;
// How long one connection attempt may go on being interrupted or in progress.
constexpr u32 TCP_CONNECT_SECS = 30;
// How long a temporary failure of the host lookup is retried, once a second.
constexpr u32 TCP_LOOKUP_RETRY_SECS = 30;
// The wait for data after a receive of 0 bytes.
constexpr u32 TCP_ZERO_READ_WAIT_MS = 10000;
// Window size used when the system grants less than TCPWINDOWSIZE.
constexpr u32 TCP_FALLBACK_WINDOW = 32768;
// The default client port; a bind failure on it falls back to any port.
constexpr u32 TCP_DEFAULT_CLIENT_PORT = 1501;
constexpr int TCP_LISTEN_BACKLOG = 16;
// An accept failing again and again with the same error gives up after this
// many tries in a row.
constexpr int TCP_ACCEPT_SAME_ERROR_LIMIT = 10;
// Sizes of the TcpGetValue outputs (the caller's buffer holds at least this).
constexpr size_t TCP_VALUE_ADDR_SIZE = 65; // what 1
constexpr size_t TCP_VALUE_PORT_SIZE = 32; // what 2
constexpr size_t TCP_VALUE_PEER_SIZE = 16; // what 3

// Values of psIsSocketReady's direction.
constexpr int TCP_READY_WRITE = 1;
constexpr int TCP_READY_READ = 2;

// The socket function table: the platform calls, then the wrappers of this
// module. psLoadSocketFunctions fills it before each open, listen and accept,
// and all socket work of the method goes through it.
struct TcpSocketTable {
    int (*accept4)(int fd, sockaddr* addr, socklen_t* len, int flags);
    int (*bind)(int fd, const sockaddr* addr, socklen_t len);
    int (*close)(int fd);
    int (*connect)(int fd, const sockaddr* addr, socklen_t len);
    int (*listen)(int fd, int backlog);
    ssize_t (*recv)(int fd, void* buffer, size_t length, int flags);
    ssize_t (*send)(int fd, const void* buffer, size_t length, int flags);
    ssize_t (*sendmsg)(int fd, const msghdr* message, int flags);
    int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
    int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* length);
    int (*socket)(int family, int type, int protocol);
    int (*getaddrinfo)(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
    void (*freeaddrinfo)(addrinfo* list);
    int (*getpeername)(int fd, sockaddr* addr, socklen_t* len);
    int (*getsockname)(int fd, sockaddr* addr, socklen_t* len);
    int (*ioctl)(int fd, unsigned long request, ...);
    int (*ppoll)(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask);
    int (*shutdown)(int fd, int how);

    int (*psTcpAccept)(commObj* listening, commObj* accepted, sockaddr_in* peer);
    int (*psTcpBind)(commObj* obj, const sockaddr_in* addr);
    int (*psTcpClosesocket)(commObj* obj);
    int (*psTcpConnect)(commObj* obj, const sockaddr_in* addr);
    int (*psTcpListen)(commObj* obj, int backlog);
    int (*psTcpGethostbyname)(commObj* obj, const char* name, in_addr* out, int* lookupError);
    int (*psTcpGetpeername)(commObj* obj, sockaddr_in* out);
    int (*psTcpGetsockname)(commObj* obj, sockaddr_in* out);
    int (*psTcpIoctl)(commObj* obj, unsigned long request, int* value);
    ssize_t (*psTcpRecv)(commObj* obj, void* buffer, size_t length);
    int (*psTcpPoll)(commObj* obj, short events, const timespec* timeout);
    ssize_t (*psTcpSend)(commObj* obj, const void* buffer, size_t length);
    ssize_t (*psTcpSendv)(commObj* obj, const iovec* pieces, int count);
    int (*psTcpSetsockopt)(commObj* obj, int level, int name, const void* value, socklen_t length);
    int (*psTcpGetsockopt)(commObj* obj, int level, int name, void* value, socklen_t* length);
    int (*psTcpSocket)(commObj* obj, int family, int type, int protocol);
};

// The method's state in the object's method-private area.
struct TcpPrivate {
    i32 sock;             // descriptor; meaningful only while socketCreated is set, -1 after close
    u8* writeBuf;         // tracked allocation of writeBufSize bytes, null while closed
    u8* writePos;         // where the next byte goes (writeBuf when empty)
    u32 socketCreated;    // 1 once the socket exists
    u32 aborted;          // 1 after TcpAbort or psTcpShutDown: reads and flushes give -58, close does not flush
    u32 quiet;            // 1 after TcpAbort: no close traces
    u32 connected;        // 1 once connected or accepted
    u32 pollSec;          // readiness wait of every wait loop
    u32 pollUsec;
    u32 maxRecv;          // largest single receive
    u16 port;             // listening: own port; accepted: the peer's port
    SslSocketObj* ssl;    // secure-socket handle (method 13 only)
    u32 tableLoaded;      // 1 once psLoadSocketFunctions ran
    u32 writeBufSize;     // bytes of writeBuf, fixed while the buffer is held
    TcpSocketTable fn;
};
static_assert(sizeof(TcpPrivate) <= COMM_PRIVATE_SIZE, "the TCP/IP state fits the method-private area");
static_assert(alignof(TcpPrivate) <= 8);

// The TCP/IP state of an object.
inline TcpPrivate* tcpPriv(commObj* obj) { return reinterpret_cast<TcpPrivate*>(obj->methodPrivate); }

// ---- Method vector entries ----

// Global init: the first call of the process clears the process-wide record;
// for method 13 it sets up the secure-socket service (-50 when it cannot).
int TcpInit(int method);
// Connects to the server of the object's CommInfo (see the results above).
int TcpOpen(commObj* obj);
// Reads exactly count bytes into buffer; nothing is reported as read unless
// all of it came. 0, -50 (the peer closed or a receive failed), -58, or the
// rc of the flush of pending written bytes.
int TcpRead(commObj* obj, void* buffer, u32 count);
// One receive of at most max bytes, after sending what is buffered for
// writing. *err: 0, or the flush's rc (result -1). Result: bytes, 0 (the
// peer closed and did not come back within the 0-byte wait), or -1.
i32 TcpReadAvailable(commObj* obj, void* buffer, u32 max, i32* err);
// Buffers count bytes. Bytes that do not fit what is left of the buffer are
// not copied: they are sent at once behind what the buffer holds, in one
// gathered send from where they lie (a verb larger than the buffer leaves
// whole, each byte copied once, by the system only). The peer gets the same
// byte stream either way. 0; -50 when a send fails or the connection is not
// open (or was aborted).
int TcpWrite(commObj* obj, const void* bytes, u32 count);
// Sends what the buffer holds. 0, -50 or -58.
int TcpFlush(commObj* obj);
// Flushes (unless aborted), closes the socket, frees the buffer. 0.
int TcpClose(commObj* obj);
// Closes without flushing and without close traces; later reads and
// flushes give -58 until the object is opened again. 0.
int TcpAbort(commObj* obj);
// Global end. 0.
int TcpEnd(int method);
// Creates the listening socket on the CommInfo client port (any free port
// when that one is taken or is the default). 0 or -50.
int TcpInitInbound(commObj* obj);
// Waits for one connection on the listening object and accepts it into the
// other object, which then behaves like a connected outbound object. A
// blocking listening socket waits inside accept; with nonBlocking 1 the wait
// polls and watches the keyboard (Q twice: 101). 0, -50, 101 or 102.
int TcpAcceptInbound(commObj* listening, commObj* accepted, u32 nonBlocking);
// Closes the listening object. 0.
int TcpTerminateInbound(commObj* obj);
// what 1: the client address as dotted text (out holds TCP_VALUE_ADDR_SIZE);
// 2: the object's port as decimal text (out cleared over TCP_VALUE_PORT_SIZE
// first); 3: the peer's address (out holds TCP_VALUE_PEER_SIZE). 1, or 0 for
// any other what (out untouched).
int TcpGetValue(commObj* obj, u8 what, char* out);
// Copies every TCP/IP field of block into the object's block.
void TcpLoadCommObjOptions(commObj* obj, const CommInfo* block);
// By TcpCommField index: 1 after the copy, 0 for another index (nothing
// touched). Text fields: set takes a terminated text, get copies the whole
// field (8 bytes for the server name, 65 for the addresses).
int TcpSetCommObjOption(commObj* obj, u8 index, const void* value);
int TcpGetCommObjOption(commObj* obj, u8 index, void* out);
i32 TcpGetLastError(commObj* obj);

// ---- Platform layer ----

// The process-wide record that TcpInit clears on its first call.
struct SslGlobalObj;
struct TcpProcessRecord {
    SslGlobalObj* ssl; // method 13 only
};
int psTcpInit(TcpProcessRecord* record, int method);
int psTcpEnd();
int psLoadSocketFunctions(commObj* obj);
// The thread's errno, also stored as the object's last error.
int psGetTcpErrno(commObj* obj);
int psTcpGetLastError(commObj* obj);
// FIONBIO on the socket. 0, or -1 (error stored).
int psTcpSetNonBlocking(commObj* obj);
// 1 when the socket is ready for TCP_READY_WRITE or TCP_READY_READ (an error
// or hang-up on it counts as ready, so the next call reports it) within the
// time-out, else 0. Interrupted waits start again.
int psIsSocketReady(commObj* obj, int direction, u32 seconds, u32 microseconds);
// 0: sockets are blocking on this platform.
int psUseNonBlockingSockets();
// Shuts the connection down both ways and sets the aborted flag. 0 or -1.
int psTcpShutDown(commObj* obj);
// The first IPv4 address of the host. 0, or -1 with *lookupError set to the
// resolver's code (EAI_AGAIN: a temporary failure).
int psTcpGethostbyname(commObj* obj, const char* name, in_addr* out, int* lookupError);
// Dotted addresses as they are, else a lookup retried once a second while
// it fails temporarily. 0 or -1.
int GetHostnameOrNumber(commObj* obj, const char* text, in_addr* out);

// Thin wrappers over the platform calls with the object's descriptor.
int psTcpAccept(commObj* listening, commObj* accepted, sockaddr_in* peer);
int psTcpBind(commObj* obj, const sockaddr_in* addr);
int psTcpClosesocket(commObj* obj);
int psTcpConnect(commObj* obj, const sockaddr_in* addr);
int psTcpListen(commObj* obj, int backlog);
int psTcpGetpeername(commObj* obj, sockaddr_in* out);
int psTcpGetsockname(commObj* obj, sockaddr_in* out);
int psTcpIoctl(commObj* obj, unsigned long request, int* value);
ssize_t psTcpRecv(commObj* obj, void* buffer, size_t length);
int psTcpPoll(commObj* obj, short events, const timespec* timeout);
ssize_t psTcpSend(commObj* obj, const void* buffer, size_t length);
// One send of the pieces in order, gathered by the system from where they
// lie (the secure-socket variant sends from the first piece that is not
// empty). Bytes sent, or -1 (error stored).
ssize_t psTcpSendv(commObj* obj, const iovec* pieces, int count);
int psTcpSetsockopt(commObj* obj, int level, int name, const void* value, socklen_t length);
int psTcpGetsockopt(commObj* obj, int level, int name, void* value, socklen_t* length);
int psTcpSocket(commObj* obj, int family, int type, int protocol);

// ---- Test-only ----
// Waits the tests shorten so that failure cases stay fast. Not an option:
// programs never call this.
struct TcpTestWaits {
    u32 zeroReadWaitMs;   // TCP_ZERO_READ_WAIT_MS
    u32 lookupRetrySecs;  // TCP_LOOKUP_RETRY_SECS
};
// Installs the waits and returns the ones in force before.
TcpTestWaits tcpSetTestWaits(TcpTestWaits waits);
