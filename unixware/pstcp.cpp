// Communication method 1, TCP/IP: connect, buffered write, exact-length read,
// listen with the fall-back port, accept, close, host lookup, and the socket
// layer under them (see unixware/pstcp.h).
#include "unixware/pstcp.h"

#include "protocol/cusignon.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>
#include <ctime>

#include "runtime/bvtmem.h"
#include "runtime/errlog.h"
#include "runtime/hooks.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/psproc.h"
#include "runtime/timer.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "unixware/psssl.h"

namespace {

// ---- Catalog messages of the transport ----
// Their texts are in the catalog source; the comments give the inserts.
enum TcpMsgNo : int {
    // The calls cast their arguments to the insert types noted beside these numbers.
    // MSG_TCP_PARTIAL_SEND, for instance, is given a long and an unsigned long. A changed insert
    // in the catalog needs the same change at the call.
    MSG_TCP_NO_BUFFER = 20583,       // u: bytes
    MSG_TCP_NO_SOCKET = 20584,
    MSG_TCP_NO_HOST = 20587,         // s: server address
    MSG_TCP_CONNECT_FAILED = 20591,  // s,u: server address, port
    MSG_TCP_CONNECT_ERRTEXT = 20592, // s: the system's text for the error
    MSG_TCP_CONNECTED = 20593,       // s,u
    MSG_TCP_ZERO_READ = 20596,       // d: seconds waited
    MSG_TCP_READ_DUMP = 20598,       // u: bytes
    MSG_TCP_WRITE_DUMP = 20600,      // u
    MSG_TCP_SEND_FAILED = 20601,     // d: errno
    MSG_TCP_PARTIAL_SEND = 20602,    // ld,lu: sent, asked
    MSG_TCP_SENT = 20603,            // lu,d: bytes, descriptor
    MSG_TCP_SEND_DUMP = 20604,       // u
    MSG_TCP_CONNECT_ERRNO = 20613,   // d
    MSG_TCP_DUMP_HEAD = 20298,       // u
    MSG_TCP_DUMP_TAIL = 20299,       // u
    MSG_TCP_RECV_FAILED = 22001,     // d
    MSG_TCP_WRITE_NOT_OPEN = 22002,  // u
    MSG_TCP_CLOSE_NOT_OPEN = 22005,
    MSG_TCP_SOCKET_CLOSED = 22006,   // d
    MSG_TCP_BUFFER_FREED = 22008,    // u
    MSG_TCP_QUIT_AGAIN = 11350,
    MSG_TCP_WAIT_GOES_ON = 11338,
};

// A formatted text appended to the error log.
__attribute__((format(printf, 1, 2))) void tcpLogMsg(const char* fmt, ...)
{
    // vsnprintf cuts a longer text to 255 characters and still ends it with a zero byte.
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    LogMsg(text);
}

// A test flag's value when it is on.
bool testFlag(int code, u32* value)
{
    // The value is stored even when the flag is off, so a caller has to test the result before
    // using it. A caller interested in on or off alone passes null.
    if (value != nullptr)
        *value = trTestVec[code].value;
    return trTestVec[code].on != 0;
}

// ---- Module state ----

TcpTestWaits g_waits{TCP_ZERO_READ_WAIT_MS, TCP_LOOKUP_RETRY_SECS};
// TcpInit fills this record, psTcpAccept takes the secure-socket object for a new connection from
// it, and psTcpEnd releases that object.
TcpProcessRecord g_record;
// Set by the first psTcpInit, so that a later one for another method does not wipe what the record
// already holds.
bool g_recordCleared = false;

// Data dumps under COMMDETAIL show at most the first and last bytes.
constexpr u32 kDumpPart = 96;
// The limit for a whole dump under COMMDETAIL. 192 bytes are shown complete, while 200 bytes show
// 0 to 95 and 104 to 199 and leave out the 8 between.
constexpr u32 kDumpWhole = 2 * kDumpPart;
constexpr u32 kDumpMode = 3; // hexadecimal in 4-byte groups

// The monotonic clock is used because the deadlines computed from it must not stretch or shrink
// when the system time is set.
double nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// nanosleep writes the time still to go back into req, so a sleep broken by a signal continues
// with the rest instead of starting over. A stop request ends it early. 1500 ms becomes 1 second
// and 500000000 nanoseconds.
void sleepMs(u32 ms)
{
    timespec req{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&req, &req) == -1 && errno == EINTR && !kxStopRequested()) {
    }
}

// Errors that mean "not yet" and not "failed". EINPROGRESS is among them because a non-blocking
// connect reports it when the attempt has merely been started.
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }

// Null when the object has no parameter block, which the callers test before they read a setting.
TcpCommInfo* tcpInfo(commObj* obj)
{
    CommInfo* ci = commGetCommInfo(obj);
    return ci != nullptr ? &ci->tcp : nullptr;
}

// A flag that is on with the value 0 counts as not given. Otherwise TcpRead would be told to ask
// for pieces of no length.
u32 largestReceive()
{
    u32 v = 0;
    if (testFlag(TST_MAXTCPRECVSIZE, &v) && v > 0)
        return v;
    return TCP_MAX_RECV_DEFAULT;
}

// Sets the length of one wait for readiness, which the connect, send, receive and accept loops
// pass to psIsSocketReady. It has to run before the first of these waits, which TcpOpen and
// TcpAcceptInbound see to.
void setPollTimeout(TcpPrivate* t)
{
    u32 v = 0;
    if (testFlag(TST_POLLDELAYTIME, &v)) {
        t->pollSec = v >= 1000 ? v / 1000 : 0;
        t->pollUsec = v >= 1000 ? v % 1000 : v;
    } else {
        t->pollSec = 0;
        t->pollUsec = TCP_POLL_USEC_DEFAULT;
    }
}

// For calls that can come before the object was opened, such as a name lookup from TcpGetValue.
// The socket layer is reached through the object's table, which must be filled first.
void ensureTable(commObj* obj)
{
    if (!tcpPriv(obj)->tableLoaded)
        psLoadSocketFunctions(obj);
}

// Start of an open, listen or accept: the flags of an earlier connection go.
void resetConnectionState(commObj* obj)
{
    TcpPrivate* t = tcpPriv(obj);
    t->connected = 0;
    t->socketCreated = 0;
    // TcpAbort leaves aborted and quiet set. Without this reset the next attempt of TcpOpen would
    // connect, but its first flush would answer -58 and its close would drop the buffered bytes.
    t->aborted = 0;
    t->quiet = 0;
    t->maxRecv = largestReceive();
    // The table is loaded anew even if it was loaded before, so the callers may go through t->fn
    // directly after this.
    psLoadSocketFunctions(obj);
}

// A connection its owner did not close before opening the object again is
// let go without flushing, so that neither its descriptor nor its buffer
// leaks.
void releaseLeftovers(commObj* obj)
{
    // The table is part of the test because psTcpClosesocket closes through it. An object with no
    // socket and no buffer passes through with its fields merely set to their empty values.
    TcpPrivate* t = tcpPriv(obj);
    if (t->socketCreated && t->sock >= 0 && t->tableLoaded)
        psTcpClosesocket(obj);
    // The system may give the same descriptor number to another connection. Forgetting it here
    // keeps a later close from hitting a socket that is not this object's.
    t->sock = -1;
    t->socketCreated = 0;
    t->connected = 0;
    if (t->writeBuf != nullptr)
        BVT_FREE(t->writeBuf);
    t->writeBuf = nullptr;
    t->writePos = nullptr;
    t->writeBufSize = 0;
}

// For the error paths of listen and accept, where no write buffer exists. Unlike TcpClose it
// neither flushes nor writes a trace line.
void closeSocketOnly(commObj* obj)
{
    TcpPrivate* t = tcpPriv(obj);
    if (t->socketCreated && t->sock >= 0)
        psTcpClosesocket(obj);
    t->sock = -1;
    t->socketCreated = 0;
    t->connected = 0;
}

// Code of the last verb header read on this thread: the body read after it
// is masked by that code.
thread_local u32 t_lastReadCode = 0;

// Dumps traffic under COMMDETAIL/COMMFULL. Verbs that carry a password,
// key or challenge are dumped with those fields masked: an outgoing stream
// is masked verb by verb, an incoming body by the code of the header read
// before it.
enum class DumpKind { Write, Read };

void dumpData(int msgNo, const void* data, u32 n, DumpKind kind)
{
    if (!Trace[TR_COMMDETAIL] && !Trace[TR_COMMFULL])
        return;
    const u8* raw = static_cast<const u8*>(data);
    // Masking works on a copy, because the caller's bytes are the real traffic and must stay as
    // they are.
    std::vector<u8> masked(raw, raw + n);
    if (kind == DumpKind::Write) {
        cuMaskVerbStream(raw, n, masked.data());
    } else if (n == 4 && raw[3] == 0xA5) {
        // A read of exactly four bytes ending in 0xA5 is taken for a verb header, whose third byte
        // is the code. 00 20 15 A5 stores 0x15, and the reads that follow on this thread are
        // masked as a body of that code.
        t_lastReadCode = raw[2];
    } else {
        cuMaskVerbBody(t_lastReadCode, raw, n, masked.data());
    }
    const u8* p = masked.data();
    trNlsPrintf(TR_POS, msgNo, n);
    // COMMDETAIL decides even when COMMFULL is on as well. With COMMFULL alone the data is dumped
    // whole, however long it is.
    if (Trace[TR_COMMDETAIL] && n > kDumpWhole) {
        trNlsPrintf(TR_POS, MSG_TCP_DUMP_HEAD, kDumpPart);
        trPrintStr(reinterpret_cast<const char*>(p), (i32)kDumpPart, kDumpMode);
        trNlsPrintf(TR_POS, MSG_TCP_DUMP_TAIL, kDumpPart);
        trPrintStr(reinterpret_cast<const char*>(p + n - kDumpPart), (i32)kDumpPart, kDumpMode);
    } else {
        trPrintStr(reinterpret_cast<const char*>(p), (i32)n, kDumpMode);
    }
}

// Fails the way a system call does, with -1 and the error in the object, so the callers' normal
// error handling covers method 12 without a special case.
int noSecondSet(commObj* obj)
{
    // Method 12's own socket entry points: nothing fills them.
    errno = EOPNOTSUPP;
    psGetTcpErrno(obj);
    return -1;
}

// Waits for the connect in progress on the socket. 0 connected, else the error.
int waitConnected(commObj* obj, double deadline)
{
    TcpPrivate* t = tcpPriv(obj);
    for (;;) {
        if (psIsSocketReady(obj, TCP_READY_WRITE, t->pollSec, t->pollUsec)) {
            // Being writable says just that the attempt has ended, not how. The outcome is in
            // SO_ERROR, where 0 means connected. Reading it also clears it, so it is kept in
            // lastError at once.
            int soError = 0;
            socklen_t len = sizeof soError;
            if (t->fn.psTcpGetsockopt(obj, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
                return obj->lastError;
            obj->lastError = soError;
            return soError;
        }
        // Tested after the poll, so a connect that completes right at the deadline is still
        // noticed.
        if (nowMs() >= deadline) {
            obj->lastError = ETIMEDOUT;
            return ETIMEDOUT;
        }
        SwitchProcess(0);
    }
}

// One connection attempt under its timer. 0 connected, else the error.
int connectWithTimer(commObj* obj, const sockaddr_in* addr)
{
    TcpPrivate* t = tcpPriv(obj);
    // One deadline covers the repeated attempts here and the wait in waitConnected, so their times
    // do not add up.
    double deadline = nowMs() + TCP_CONNECT_SECS * 1000.0;
    for (;;) {
        if (t->fn.psTcpConnect(obj, addr) == 0)
            return 0;
        // Copied before SwitchProcess, so that the decisions below rest on the error of this
        // connect even if something changes lastError meanwhile.
        int e = obj->lastError;
        SwitchProcess(0);
        if (e == EISCONN) // an interrupted attempt completed meanwhile
            return 0;
        // The connect is repeated on the same socket until the deadline. The next call may then
        // report EISCONN or EALREADY, which are handled above and below.
        if (e == EINTR || e == ETIMEDOUT) {
            if (nowMs() >= deadline)
                return e;
            continue;
        }
        // EALREADY: an interrupted connect still going on.
        if (wouldBlock(e) || e == EALREADY)
            return waitConnected(obj, deadline);
        // Other errors end the attempt at once. ECONNREFUSED goes back this way to TcpOpen, which
        // tries again with a new socket.
        return e;
    }
}

// Sets one buffer size and reads it back (the system may grant another).
int setBufferSize(commObj* obj, int name, int requested)
{
    TcpPrivate* t = tcpPriv(obj);
    t->fn.psTcpSetsockopt(obj, SOL_SOCKET, name, &requested, sizeof requested);
    // Stays 0 if the size cannot be read back, which then counts as less than was asked. Linux
    // reports twice the size it was given, so a granted request of 32768 reads as 65536; the
    // caller therefore tests for smaller, not for different.
    int granted = 0;
    socklen_t len = sizeof granted;
    t->fn.psTcpGetsockopt(obj, SOL_SOCKET, name, &granted, &len);
    return granted;
}

bool isQuitKey(int key) { return key == 'q' || key == 'Q'; }

// Differs from -1, a failed accept, and from descriptors, which are 0 or more.
constexpr int kAcceptUserQuit = -2;

// The wait of a non-blocking accept: polls the listening socket once a
// second and, once its timer has run out, looks at the keyboard of the
// terminal (Q twice quits). The accepted descriptor; -1 when an accept
// failed with another error (in the listening object's last error);
// kAcceptUserQuit.
int acceptWait(commObj* listening, commObj* accepted, sockaddr_in* peer)
{
    TcpPrivate* t = tcpPriv(listening);
    // The timer keeps the keyboard out of the first part of the wait. If none could be created,
    // the keyboard is looked at from the first round on.
    timerObject* timer = kxCreateTimer();
    if (timer != nullptr)
        kxStartTimer(timer, 1);
    int rc;
    for (;;) {
        if (psIsSocketReady(listening, TCP_READY_READ, t->pollSec, t->pollUsec)) {
            int fd = t->fn.psTcpAccept(listening, accepted, peer);
            if (fd >= 0) {
                rc = fd;
                break;
            }
            // A connection can vanish between the poll and the accept, which then reports that it
            // would block. That is no failure, and the wait goes on.
            if (!wouldBlock(listening->lastError)) {
                rc = -1;
                break;
            }
        }
        SwitchProcess(0);
        // A stop request gives the same result as the user's quit, so the caller needs one path
        // for both.
        if (kxStopRequested()) {
            rc = kAcceptUserQuit;
            break;
        }
        sleepMs(1000);
        char key = 0;
        if ((timer == nullptr || kxHasTimerPopped(timer)) && psKeyhit(&key) && isQuitKey(key)) {
            nlprintf(MSG_TCP_QUIT_AGAIN);
            // The prompt may not end in a newline, and stdout may be buffered. Without the flush
            // the user could be asked for a key without seeing the question.
            std::fflush(stdout);
            // The second key decides: q or Q ends the wait, another key resumes it.
            if (isQuitKey(psGetkey())) {
                rc = kAcceptUserQuit;
                break;
            }
            nlprintf(MSG_TCP_WAIT_GOES_ON);
            std::fflush(stdout);
        }
    }
    kxDestroyTimer(timer);
    return rc;
}

} // namespace

// ---- Test-only ----

TcpTestWaits tcpSetTestWaits(TcpTestWaits waits)
{
    // The earlier waits are returned so that a test can put them back when it is done.
    TcpTestWaits before = g_waits;
    g_waits = waits;
    return before;
}

// ---- Global init and end ----

int psTcpInit(TcpProcessRecord* record, int method)
{
    // The record is cleared once per process and not once per call, because several methods may be
    // initialised one after the other and share it.
    if (!g_recordCleared) {
        *record = TcpProcessRecord{};
        g_recordCleared = true;
    }
    if (Trace[TR_ENTER])
        trPrintf(TR_POS, "enter fucntion: psTcpInit: commMethod = %d\n", method);
    if (method == COMM_TCPIP_SSL) {
        // Method 13 alone needs the global object. If it cannot be had the method fails here,
        // before a connection is tried.
        record->ssl = new_SslGlobalObj();
        if (record->ssl == nullptr)
            return RC_COMM_FAILED;
    }
    if (Trace[TR_COMM])
        trPrintf(TR_POS, "psTcpInit: function pointers loaded!\n");
    return 0;
}

int psTcpEnd()
{
    // The pointer is cleared after the delete, so a second end finds nothing to free. This works
    // on the process's own record, not on one a caller passed to psTcpInit.
    if (g_record.ssl != nullptr) {
        delete_SslGlobalObj(g_record.ssl);
        g_record.ssl = nullptr;
    }
    return 0;
}

int TcpInit(int method) { return psTcpInit(&g_record, method); }
int TcpEnd(int method)
{
    (void)method;
    // The method does not matter: the one object to release belongs to the process's record.
    return psTcpEnd();
}

// ---- Platform layer ----

int psLoadSocketFunctions(commObj* obj)
{
    // The table has two layers. The first entries are the plain system calls; the psTcp entries
    // after them take the object, call through the first layer and keep errno in lastError. Each
    // open, listen and accept loads the table again, so an entry replaced before that is
    // overwritten.
    TcpSocketTable& f = tcpPriv(obj)->fn;
    f.accept4 = ::accept4;
    f.bind = ::bind;
    f.close = ::close;
    f.connect = ::connect;
    f.listen = ::listen;
    f.recv = ::recv;
    f.send = ::send;
    f.sendmsg = ::sendmsg;
    f.setsockopt = ::setsockopt;
    f.getsockopt = ::getsockopt;
    f.socket = ::socket;
    f.getaddrinfo = ::getaddrinfo;
    f.freeaddrinfo = ::freeaddrinfo;
    f.getpeername = ::getpeername;
    f.getsockname = ::getsockname;
    f.ioctl = ::ioctl;
    f.ppoll = ::ppoll;
    f.shutdown = ::shutdown;
    f.psTcpAccept = psTcpAccept;
    f.psTcpBind = psTcpBind;
    f.psTcpClosesocket = psTcpClosesocket;
    f.psTcpConnect = psTcpConnect;
    f.psTcpListen = psTcpListen;
    f.psTcpGethostbyname = psTcpGethostbyname;
    f.psTcpGetpeername = psTcpGetpeername;
    f.psTcpGetsockname = psTcpGetsockname;
    f.psTcpIoctl = psTcpIoctl;
    f.psTcpRecv = psTcpRecv;
    f.psTcpPoll = psTcpPoll;
    f.psTcpSend = psTcpSend;
    f.psTcpSendv = psTcpSendv;
    f.psTcpSetsockopt = psTcpSetsockopt;
    f.psTcpGetsockopt = psTcpGetsockopt;
    f.psTcpSocket = psTcpSocket;
    tcpPriv(obj)->tableLoaded = 1;
    return 0;
}

int psGetTcpErrno(commObj* obj)
{
    // Has to run directly after the failed call, since another library call in between may change
    // errno. The loops above this layer test lastError and not errno.
    obj->lastError = errno;
    return obj->lastError;
}

int psTcpGetLastError(commObj* obj) { return obj->lastError; }

// With 0, TcpOpen leaves its socket blocking, so a connect or receive waits inside the system
// call. TcpAcceptInbound does not ask here; it goes by its own argument.
int psUseNonBlockingSockets() { return 0; }

int psTcpSetNonBlocking(commObj* obj)
{
    // A value other than 0 turns non-blocking mode on. It stays on for the life of the socket, as
    // nothing here turns it off again.
    int on = 1;
    int rc = tcpPriv(obj)->fn.psTcpIoctl(obj, FIONBIO, &on);
    if (rc == 0 && Trace[TR_COMM])
        trPrintf(TR_POS, "psTcpSetNonBlocking: successfully set socket to be non-blocking.\n");
    return rc;
}

int psIsSocketReady(commObj* obj, int direction, u32 seconds, u32 microseconds)
{
    TcpPrivate* t = tcpPriv(obj);
    // A direction other than TCP_READY_WRITE waits for input. For a listening socket, input means
    // a connection ready to be accepted.
    short events = direction == TCP_READY_WRITE ? POLLOUT : POLLIN;
    // Whole seconds are moved out of the microseconds because ppoll rejects a nanosecond part of
    // 1000000000 or more. 0 seconds and 1500000 microseconds become 1 second and 500000000
    // nanoseconds.
    timespec timeout{(time_t)(seconds + microseconds / 1000000), (long)(microseconds % 1000000) * 1000L};
    for (;;) {
        int r = t->fn.psTcpPoll(obj, events, &timeout);
        // The poll also returns above 0 for an error or a hang-up. Ready therefore means that the
        // next socket call has something to report, which may be a failure.
        if (r > 0)
            return 1;
        // A wait broken by a signal starts again with its full length. Other poll errors look like
        // a time-out to the caller, with the reason in lastError.
        if (r == 0 || obj->lastError != EINTR || kxStopRequested())
            return 0;
    }
}

int psTcpShutDown(commObj* obj)
{
    TcpPrivate* t = tcpPriv(obj);
    int rc = -1;
    if (obj->method == COMM_FYXIO)
        rc = noSecondSet(obj);
    else if (t->socketCreated && t->sock >= 0) {
        // This ends both directions, which wakes a thread blocked in a receive, but keeps the
        // descriptor. TcpClose is still needed to release it and the buffer.
        rc = t->fn.shutdown(t->sock, SHUT_RDWR);
        if (rc != 0)
            psGetTcpErrno(obj);
    }
    // Set even if there was no socket to shut down. From here on TcpFlush and sendPieces answer
    // -58, TcpRead does so after its current receive, and TcpClose drops what is buffered.
    t->aborted = 1;
    return rc;
}

int psTcpGethostbyname(commObj* obj, const char* name, in_addr* out, int* lookupError)
{
    TcpPrivate* t = tcpPriv(obj);
    // The addresses in this layer are sockaddr_in, so the lookup is held to IPv4. Naming the
    // stream type avoids getting the same address once per socket type.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = t->fn.getaddrinfo(name, nullptr, &hints, &list);
    // errno carries the reason for EAI_SYSTEM alone. For the other results the code itself is the
    // reason, handed out through lookupError.
    if (rc == EAI_SYSTEM)
        psGetTcpErrno(obj);
    if (rc != 0 || list == nullptr || list->ai_addr == nullptr) {
        if (list != nullptr)
            t->fn.freeaddrinfo(list);
        // A lookup that succeeds without a usable address is reported as an unknown name, so a
        // failure does not come with the code 0. The pointer may be null.
        if (lookupError != nullptr)
            *lookupError = rc != 0 ? rc : EAI_NONAME;
        return -1;
    }
    // The first address is used and the others are not tried. It is copied out because
    // freeaddrinfo releases the whole list.
    sockaddr_in first;
    std::memcpy(&first, list->ai_addr, sizeof first);
    *out = first.sin_addr;
    t->fn.freeaddrinfo(list);
    if (lookupError != nullptr)
        *lookupError = 0;
    return 0;
}

int GetHostnameOrNumber(commObj* obj, const char* text, in_addr* out)
{
    // Dotted IPv4 text is converted directly, without a resolver. Everything else goes to the
    // lookup below.
    if (inet_pton(AF_INET, text, out) == 1)
        return 0;
    ensureTable(obj);
    // A resolver that fails temporarily is asked again about once a second until this deadline.
    // With lookupRetrySecs at 0 the name is tried once.
    double deadline = nowMs() + g_waits.lookupRetrySecs * 1000.0;
    int lookupError = 0;
    for (;;) {
        if (tcpPriv(obj)->fn.psTcpGethostbyname(obj, text, out, &lookupError) == 0)
            return 0;
        // Only a temporary failure of the resolver is worth waiting for.
        if (lookupError != EAI_AGAIN || nowMs() >= deadline)
            break;
        SwitchProcess(0);
        sleepMs(1000);
    }
    trLogPrintf(TR_POS, TR_COMM, "GetHostnameOrNumber(): getaddrinfo(): %s.\n", gai_strerror(lookupError));
    return -1;
}

int psTcpAccept(commObj* listening, commObj* accepted, sockaddr_in* peer)
{
    if (listening->method == COMM_FYXIO)
        return noSecondSet(listening);
    TcpPrivate* t = tcpPriv(listening);
    socklen_t len = sizeof *peer;
    // Close-on-exec is set in the same call that creates the descriptor, so a program started by
    // another thread at that moment cannot inherit it.
    int fd = t->fn.accept4(t->sock, reinterpret_cast<sockaddr*>(peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        // The error goes to the listening object, since the accepted one has no socket yet. The
        // accept loops look for it there.
        psGetTcpErrno(listening);
        return -1;
    }
    if (accepted->method == COMM_TCPIP_SSL) {
        TcpPrivate* a = tcpPriv(accepted);
        a->ssl = new_SslSocketObj(g_record.ssl, fd, SslRecvCallback, SslSendCallback);
        if (a->ssl == nullptr) {
            t->fn.close(fd);
            // A connection whose secure handle cannot be made is closed and reported as aborted by
            // the peer. TcpAcceptInbound counts that as a passing error and goes on accepting up
            // to its limit.
            listening->lastError = ECONNABORTED;
            return -1;
        }
    }
    return fd;
}

int psTcpBind(commObj* obj, const sockaddr_in* addr)
{
    TcpPrivate* t = tcpPriv(obj);
    int rc = t->fn.bind(t->sock, reinterpret_cast<const sockaddr*>(addr), sizeof *addr);
    if (rc != 0)
        psGetTcpErrno(obj);
    return rc;
}

int psTcpClosesocket(commObj* obj)
{
    TcpPrivate* t = tcpPriv(obj);
    // The secure handle goes first, while the descriptor it was made for is still open. Clearing
    // the pointer keeps it from being deleted twice.
    if (obj->method == COMM_TCPIP_SSL && t->ssl != nullptr) {
        delete_SslSocketObj(t->ssl);
        t->ssl = nullptr;
    }
    if (obj->method == COMM_FYXIO)
        return noSecondSet(obj);
    // t->sock still holds the number afterwards. The callers set it to -1 right after this
    // returns, and a new caller must do the same.
    int rc = t->fn.close(t->sock);
    if (rc != 0)
        psGetTcpErrno(obj);
    return rc;
}

int psTcpConnect(commObj* obj, const sockaddr_in* addr)
{
    if (obj->method == COMM_FYXIO)
        return noSecondSet(obj);
    TcpPrivate* t = tcpPriv(obj);
    int rc = t->fn.connect(t->sock, reinterpret_cast<const sockaddr*>(addr), sizeof *addr);
    if (rc != 0)
        psGetTcpErrno(obj);
    return rc;
}

int psTcpListen(commObj* obj, int backlog)
{
    TcpPrivate* t = tcpPriv(obj);
    int rc = t->fn.listen(t->sock, backlog);
    if (rc != 0)
        psGetTcpErrno(obj);
    return rc;
}

int psTcpGetpeername(commObj* obj, sockaddr_in* out)
{
    TcpPrivate* t = tcpPriv(obj);
    socklen_t len = sizeof *out;
    int rc = t->fn.getpeername(t->sock, reinterpret_cast<sockaddr*>(out), &len);
    if (rc != 0)
        psGetTcpErrno(obj);
    return rc;
}

int psTcpGetsockname(commObj* obj, sockaddr_in* out)
{
    TcpPrivate* t = tcpPriv(obj);
    socklen_t len = sizeof *out;
    int rc = t->fn.getsockname(t->sock, reinterpret_cast<sockaddr*>(out), &len);
    if (rc != 0)
        psGetTcpErrno(obj);
    return rc;
}

int psTcpIoctl(commObj* obj, unsigned long request, int* value)
{
    TcpPrivate* t = tcpPriv(obj);
    int rc = t->fn.ioctl(t->sock, request, value);
    if (rc != 0)
        psGetTcpErrno(obj);
    return rc;
}

ssize_t psTcpRecv(commObj* obj, void* buffer, size_t length)
{
    TcpPrivate* t = tcpPriv(obj);
    if (obj->method == COMM_FYXIO)
        return noSecondSet(obj);
    // The secure-socket functions take an int length, so a larger request is cut to INT_MAX. The
    // caller sees a short read and asks for the rest.
    if (obj->method == COMM_TCPIP_SSL)
        return t->ssl != nullptr ? t->ssl->recv(t->ssl, buffer, (int)std::min<size_t>(length, INT_MAX)) : -1;
    ssize_t n = t->fn.recv(t->sock, buffer, length, 0);
    if (n < 0)
        psGetTcpErrno(obj);
    return n;
}

int psTcpPoll(commObj* obj, short events, const timespec* timeout)
{
    if (obj->method == COMM_FYXIO)
        return noSecondSet(obj);
    TcpPrivate* t = tcpPriv(obj);
    pollfd p{t->sock, events, 0};
    // The null signal mask leaves signals as they are, so one can break the wait with EINTR.
    // psIsSocketReady deals with that.
    int rc = t->fn.ppoll(&p, 1, timeout, nullptr);
    if (rc < 0)
        psGetTcpErrno(obj);
    return rc;
}

ssize_t psTcpSend(commObj* obj, const void* buffer, size_t length)
{
    TcpPrivate* t = tcpPriv(obj);
    if (obj->method == COMM_FYXIO)
        return noSecondSet(obj);
    // The const is cast away because one function type serves both directions of the secure
    // socket, and its buffer parameter is not const.
    if (obj->method == COMM_TCPIP_SSL)
        return t->ssl != nullptr
                   ? t->ssl->send(t->ssl, const_cast<void*>(buffer), (int)std::min<size_t>(length, INT_MAX))
                   : -1;
    // No SIGPIPE when the peer has gone: the send fails with EPIPE instead.
    ssize_t n = t->fn.send(t->sock, buffer, length, MSG_NOSIGNAL);
    if (n < 0)
        psGetTcpErrno(obj);
    return n;
}

ssize_t psTcpSendv(commObj* obj, const iovec* pieces, int count)
{
    if (obj->method == COMM_FYXIO)
        return noSecondSet(obj);
    // The secure socket has no call for several pieces, so the first one with bytes in it is sent
    // alone. With pieces of 100 and 4000 bytes this returns at most 100; sendPieces takes that as
    // a partial send and comes back for the rest.
    if (obj->method == COMM_TCPIP_SSL) {
        for (int i = 0; i < count; ++i)
            if (pieces[i].iov_len > 0)
                return psTcpSend(obj, pieces[i].iov_base, pieces[i].iov_len);
        return 0;
    }
    TcpPrivate* t = tcpPriv(obj);
    // Zeroed, so the message carries no address and no control data, just the pieces. sendmsg does
    // not alter the pieces, which makes the const_cast below harmless.
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(pieces);
    m.msg_iovlen = (size_t)count;
    ssize_t n = t->fn.sendmsg(t->sock, &m, MSG_NOSIGNAL);
    if (n < 0)
        psGetTcpErrno(obj);
    return n;
}

int psTcpSetsockopt(commObj* obj, int level, int name, const void* value, socklen_t length)
{
    TcpPrivate* t = tcpPriv(obj);
    int rc = t->fn.setsockopt(t->sock, level, name, value, length);
    if (rc != 0)
        psGetTcpErrno(obj);
    return rc;
}

int psTcpGetsockopt(commObj* obj, int level, int name, void* value, socklen_t* length)
{
    TcpPrivate* t = tcpPriv(obj);
    int rc = t->fn.getsockopt(t->sock, level, name, value, length);
    if (rc != 0)
        psGetTcpErrno(obj);
    return rc;
}

int psTcpSocket(commObj* obj, int family, int type, int protocol)
{
    // Close-on-exec: programs the client starts must not hold its connection.
    int fd = tcpPriv(obj)->fn.socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        psGetTcpErrno(obj);
    return fd;
}

// ---- Method entries ----

int TcpOpen(commObj* obj)
{
    TcpPrivate* t = tcpPriv(obj);
    TcpCommInfo* ci = tcpInfo(obj);
    if (ci == nullptr)
        return RC_COMM_FAILED;
    // Must come before the loop, because each attempt stores a new buffer pointer over the old
    // one.
    releaseLeftovers(obj);

    // Each attempt builds its buffer and socket from nothing, since TcpAbort released those of the
    // attempt before.
    for (int attempt = 1;; ++attempt) {
        resetConnectionState(obj);

        t->writeBuf = static_cast<u8*>(BVT_MALLOC((long)ci->buffSize));
        // No socket exists yet at this point, so there is nothing to release.
        if (t->writeBuf == nullptr) {
            trNlsLogPrintf(TR_POS, TR_COMM, MSG_TCP_NO_BUFFER, ci->buffSize);
            return RC_NO_MEMORY;
        }
        t->writeBufSize = ci->buffSize;
        t->writePos = t->writeBuf;
        setPollTimeout(t);

        int fd = t->fn.psTcpSocket(obj, AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            trLogPrintf(TR_POS, TR_COMM, "TcpOpen(): socket(): errno = %d\n", obj->lastError);
            trNlsLogPrintf(TR_POS, TR_COMM, MSG_TCP_NO_SOCKET);
            BVT_FREE(t->writeBuf);
            t->writeBuf = t->writePos = nullptr;
            t->writeBufSize = 0;
            return RC_COMM_FAILED;
        }
        // Set together with socketCreated, because the close paths release the descriptor when
        // both say there is one. From here on TcpAbort can clean up after a failure.
        t->sock = fd;
        t->socketCreated = 1;

        bool optionFailed = false;
        if (ci->debug != 0) {
            int value = (int)ci->debug;
            if (t->fn.psTcpSetsockopt(obj, SOL_SOCKET, SO_DEBUG, &value, sizeof value) != 0) {
                trLogPrintf(TR_POS, TR_COMM, "TcpOpen(): setsockopt(SO_DEBUG): errno = %d \n", obj->lastError);
                // A refused debug option does not stop the open; it is noted in the log.
                optionFailed = true;
            }
        }
        // Linux sizes the buffers of a connection by itself as its traffic
        // needs, unless a program sets them, which pins them for good; a
        // pinned 32 KB send buffer cannot hold one 64 KB data verb. So only
        // a window the user set (not the default) is applied.
        int window = (int)std::min<u32>(ci->windowSize, INT_MAX);
        // Starting from the requested size lets the comparison below pass when no window was given
        // and nothing was set.
        int sendGranted = window, recvGranted = window;
        // The sizes have to be set before the connect, because TCP settles its window scaling
        // while the connection is being made.
        if (ci->windowGiven) {
            sendGranted = setBufferSize(obj, SO_SNDBUF, window);
            recvGranted = setBufferSize(obj, SO_RCVBUF, window);
        }
        // If one direction got less than was asked, both are set to the fall-back size. The
        // parameter block is changed too, so a later open of this object asks for the fall-back
        // size directly.
        if (sendGranted < window || recvGranted < window) {
            ci->windowSize = TCP_FALLBACK_WINDOW;
            setBufferSize(obj, SO_SNDBUF, (int)TCP_FALLBACK_WINDOW);
            setBufferSize(obj, SO_RCVBUF, (int)TCP_FALLBACK_WINDOW);
            trLogPrintf(TR_POS, TR_COMM,
                        "TcpOpen(): Warning. The TCP window size defined to ZEVO is not supported by your system.\n"
                        " It will be to set default size - %d \n",
                        (int)TCP_FALLBACK_WINDOW);
        }
        if (optionFailed)
            trLogPrintf(TR_POS, TR_COMM, "TcpOpen(): setsockopt failed on one or more options\n");

        in_addr server{};
        if (GetHostnameOrNumber(obj, ci->serverAddr, &server) != 0) {
            trNlsLogPrintf(TR_POS, TR_COMM, MSG_TCP_NO_HOST, ci->serverAddr);
            TcpAbort(obj);
            return RC_COMM_NO_HOST;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port is kept as a 32-bit value in the block, but a TCP port has 16 bits, so the
        // lower half is used, in network byte order.
        addr.sin_port = htons((u16)(ci->serverPort & 0xFFFF));
        addr.sin_addr = server;

        if (psUseNonBlockingSockets() == 1 && !testFlag(TST_DISABLENONBLOCKING, nullptr)) {
            int rc = psTcpSetNonBlocking(obj);
            if (rc != 0) {
                trLogPrintf(TR_POS, TR_COMM, "Error setting socket to be nonblocking: rc %ld\n", (long)rc);
                TcpAbort(obj);
                return rc;
            }
        }

        int err = connectWithTimer(obj, &addr);
        if (err == 0) {
            // TcpWrite refuses bytes until this is set.
            t->connected = 1;
            if (Trace[TR_COMM])
                trNlsPrintf(TR_POS, MSG_TCP_CONNECTED, ci->serverAddr, ci->serverPort);
            return 0;
        }
        // A refusal may just mean that the server is not listening at that moment, so it is tried
        // again up to TCP_CONNECT_ATTEMPTS times. The attempts need a fresh socket, hence the
        // abort before the next round. Other errors are final.
        if (err == ECONNREFUSED) {
            if (attempt < TCP_CONNECT_ATTEMPTS) {
                trLogPrintf(TR_POS, TR_COMM, "TcpOpen(): connect(): errno = ECONNREFUSED. Re-trying connect %d\n",
                            attempt);
                TcpAbort(obj);
                continue;
            }
            trLogPrintf(TR_POS, TR_COMM, "TcpOpen(): connect(): errno = ECONNREFUSED after %d attempts\n",
                        TCP_CONNECT_ATTEMPTS);
        }
        if (Trace[TR_COMM])
            trNlsPrintf(TR_POS, MSG_TCP_CONNECT_ERRNO, err);
        trNlsLogPrintf(TR_POS, TR_COMM, MSG_TCP_CONNECT_FAILED, ci->serverAddr, ci->serverPort);
        if (Trace[TR_COMM])
            trNlsPrintf(TR_POS, MSG_TCP_CONNECT_ERRTEXT, std::strerror(err));
        TcpAbort(obj);
        // Put back after the abort, whose close may have stored an error of its own. The caller
        // asks for the reason through TcpGetLastError.
        obj->lastError = err;
        return RC_COMM_FAILED;
    }
}

namespace {

// Sends the pieces whole and in order: waits while the socket cannot take
// more, sends again after an interruption, goes on behind a partial send.
// 0; -58 when the connection was aborted meanwhile; -50 on a send failure.
int sendPieces(commObj* obj, iovec* pieces, int count)
{
    // The pieces are used up while sending: their start and length move on as bytes leave. The
    // caller's array must be writable and says nothing about the original sizes afterwards.
    TcpPrivate* t = tcpPriv(obj);
    size_t left = 0;
    for (int i = 0; i < count; ++i)
        left += pieces[i].iov_len;
    while (left > 0) {
        // Cannot run past the last piece: left is above 0, so some piece still has bytes. TcpWrite
        // passes an empty first piece when nothing is buffered.
        while (pieces->iov_len == 0) {
            ++pieces;
            --count;
        }
        ssize_t n = t->fn.psTcpSendv(obj, pieces, count);
        while (n < 0 && wouldBlock(obj->lastError)) {
            psIsSocketReady(obj, TCP_READY_WRITE, t->pollSec, t->pollUsec);
            SwitchProcess(0);
            n = t->fn.psTcpSendv(obj, pieces, count);
        }
        // Tested before the result is used, because a shutdown from elsewhere also makes the send
        // fail and must be reported as an abort, not as a send error.
        if (t->aborted)
            return RC_COMM_ABORTED;
        if (n > 0) {
            if ((size_t)n < left && Trace[TR_COMM])
                trNlsPrintf(TR_POS, MSG_TCP_PARTIAL_SEND, (long)n, (unsigned long)left);
            left -= (size_t)n;
            // Moves the start of the pieces past what was sent. With pieces of 100 and 4000 bytes
            // and 1500 sent, the first gives up 100 and the second 1400, so the next send begins
            // 1400 bytes into the second with 2600 left.
            for (size_t sent = (size_t)n; sent > 0;) {
                size_t k = std::min(sent, pieces->iov_len);
                pieces->iov_base = static_cast<u8*>(pieces->iov_base) + k;
                pieces->iov_len -= k;
                sent -= k;
                if (pieces->iov_len == 0 && sent > 0) {
                    ++pieces;
                    --count;
                }
            }
            continue;
        }
        // A signal alone does not end the send. A result of 0 while bytes are left falls through
        // and counts as a failure, logged with the error number 0.
        if (n < 0 && obj->lastError == EINTR && !kxStopRequested())
            continue;
        trNlsLogPrintf(TR_POS, TR_COMM, MSG_TCP_SEND_FAILED, n < 0 ? obj->lastError : 0);
        return RC_COMM_FAILED;
    }
    return 0;
}

} // namespace

int TcpWrite(commObj* obj, const void* bytes, u32 count)
{
    // Tested first, so writing nothing succeeds even on an object that is not open.
    if (count == 0)
        return 0;
    TcpPrivate* t = tcpPriv(obj);
    if (!t->connected || t->writeBuf == nullptr) {
        // Nothing can take the bytes: the caller must not believe they went.
        if (Trace[TR_COMM])
            trNlsPrintf(TR_POS, MSG_TCP_WRITE_NOT_OPEN, count);
        return RC_COMM_FAILED;
    }
    // writePos stays between the start and the end of the buffer, so the free space computed from
    // this cannot go below 0. With 32768 bytes of buffer and 32000 in use, 768 more are copied and
    // 769 take the direct path. A buffer filled exactly is not sent until the next write or flush.
    size_t buffered = (size_t)(t->writePos - t->writeBuf);
    if (count <= t->writeBufSize - buffered) {
        std::memcpy(t->writePos, bytes, count);
        t->writePos += count;
        dumpData(MSG_TCP_WRITE_DUMP, bytes, count, DumpKind::Write);
        return 0;
    }
    // The bytes do not fit: they leave now, behind what is buffered, from
    // where they lie.
    dumpData(MSG_TCP_WRITE_DUMP, bytes, count, DumpKind::Write);
    // The buffered bytes go first, which keeps the stream in the order of the writes. Sending both
    // together also avoids copying a large block through the buffer.
    iovec pieces[2] = {{t->writeBuf, buffered}, {const_cast<void*>(bytes), count}};
    if (sendPieces(obj, pieces, 2) != 0)
        return RC_COMM_FAILED;
    if (Trace[TR_COMM])
        trNlsPrintf(TR_POS, MSG_TCP_SENT, (unsigned long)(buffered + count), t->sock);
    if (buffered > 0)
        dumpData(MSG_TCP_SEND_DUMP, t->writeBuf, (u32)buffered, DumpKind::Write);
    dumpData(MSG_TCP_SEND_DUMP, bytes, count, DumpKind::Write);
    // The buffer counts as empty from here on. The dump above still needed its contents.
    t->writePos = t->writeBuf;
    return 0;
}

int TcpFlush(commObj* obj)
{
    TcpPrivate* t = tcpPriv(obj);
    // Comes before the test for an empty buffer, so an aborted connection is reported even when
    // there is nothing to send.
    if (t->aborted)
        return RC_COMM_ABORTED;
    if (t->writeBuf == nullptr || t->writePos == t->writeBuf)
        return 0;
    size_t total = (size_t)(t->writePos - t->writeBuf);
    iovec whole{t->writeBuf, total};
    int rc = sendPieces(obj, &whole, 1);
    if (rc != 0)
        return rc;
    if (Trace[TR_COMM])
        trNlsPrintf(TR_POS, MSG_TCP_SENT, (unsigned long)total, t->sock);
    dumpData(MSG_TCP_SEND_DUMP, t->writeBuf, (u32)total, DumpKind::Write);
    // Reached after a complete send.
    t->writePos = t->writeBuf;
    return 0;
}

i32 TcpReadAvailable(commObj* obj, void* buffer, u32 max, i32* err)
{
    TcpPrivate* t = tcpPriv(obj);
    *err = 0;
    // The peer answers what it has received. If a request stayed in the buffer, both sides would
    // wait for each other, so it is sent before the read. A failure of this flush is the one case
    // that sets err; receive errors return -1 with err 0 and the reason in lastError.
    if (t->writeBuf != nullptr && t->writePos != t->writeBuf) {
        int rc = TcpFlush(obj);
        if (rc != 0) {
            *err = rc;
            return -1;
        }
    }
    if (max == 0)
        return 0;
    if (!t->socketCreated || !t->tableLoaded) {
        obj->lastError = ENOTCONN;
        trNlsLogPrintf(TR_POS, TR_COMM, MSG_TCP_RECV_FAILED, obj->lastError);
        return -1;
    }
    // Capped so that the number of bytes received fits the signed 32-bit result.
    size_t want = std::min<u32>(max, INT32_MAX);
    // Reported as an interrupt, which TcpRead does not retry while the stop request stands.
    if (kxStopRequested()) {
        obj->lastError = EINTR;
        return -1;
    }
    ssize_t n = t->fn.psTcpRecv(obj, buffer, want);

    // After psTcpShutDown a read of 0 bytes is expected, so there is no point in waiting then.
    if (n == 0 && !t->aborted) {
        // The peer may have closed; give the data a while to come after all.
        if (Trace[TR_COMM])
            trPrintf(TR_POS, "Attempting to recover from 0 byte read...\n");
        double start = nowMs();
        u32 waitMs = g_waits.zeroReadWaitMs;
        for (;;) {
            double elapsed = nowMs() - start;
            if (elapsed >= waitMs)
                break;
            // Sleeps at most a second at a time and no longer than the wait has left. A wait of
            // 2500 ms gives sleeps of about 1000, 1000 and 500. elapsed is below waitMs here, so
            // the subtraction cannot wrap.
            sleepMs(std::min<u32>(1000, waitMs - (u32)elapsed));
            SwitchProcess(0);
            if (psIsSocketReady(obj, TCP_READY_READ, t->pollSec, t->pollUsec)) {
                n = t->fn.psTcpRecv(obj, buffer, want);
                // Data ends the wait, and so does an error, which the code below sorts out.
                // Another 0 keeps waiting.
                if (n != 0)
                    break;
            }
        }
        int waited = (int)((nowMs() - start) / 1000.0);
        if (n == 0) {
            if (Trace[TR_COMM])
                trPrintf(TR_POS, "Unable to recover from 0 byte read; Waited %d seconds for data.\n", waited);
            trNlsLogPrintf(TR_POS, TR_COMM, MSG_TCP_ZERO_READ, waited);
        } else if (n > 0 && Trace[TR_COMM]) {
            trPrintf(TR_POS, "Successfully recovered from 0 byte read; Waited %d seconds for data.\n", waited);
        }
    }
    // A non-blocking socket without data is polled here until something arrives or the receive
    // fails; this loop has no time limit of its own.
    while (n < 0 && wouldBlock(obj->lastError)) {
        psIsSocketReady(obj, TCP_READY_READ, t->pollSec, t->pollUsec);
        SwitchProcess(0);
        n = t->fn.psTcpRecv(obj, buffer, want);
    }
    if (n < 0)
        trNlsLogPrintf(TR_POS, TR_COMM, MSG_TCP_RECV_FAILED, obj->lastError);
    else if (n > 0 && Trace[TR_COMM])
        trPrintf(TR_POS, "TcpRead: %ld bytes read.\n", (long)n);
    return (i32)n;
}

int TcpRead(commObj* obj, void* buffer, u32 count)
{
    TcpPrivate* t = tcpPriv(obj);
    u8* p = static_cast<u8*>(buffer);
    u32 missing = count;
    // The limit applies to a single receive, not to the whole read. With a limit of 32768, a read
    // of 100000 bytes asks for at most 32768 at a time until the count is complete.
    u32 largest = t->maxRecv != 0 ? t->maxRecv : TCP_MAX_RECV_DEFAULT;
    while (missing > 0) {
        i32 err = 0;
        i32 n = TcpReadAvailable(obj, p, std::min(missing, largest), &err);
        // The flush before the receive failed; its code, -50 or -58, is passed on unchanged.
        if (err != 0)
            return err;
        // Has to precede the test for 0, because a shutdown makes the receive return 0 and would
        // otherwise pass for a close by the peer.
        if (t->aborted)
            return RC_COMM_ABORTED;
        if (n == 0)
            return RC_COMM_FAILED; // the peer closed the connection
        if (n > 0) {
            p += n;
            missing -= (u32)n;
            continue;
        }
        // An interrupt retries the read, unless the program was asked to
        // stop: then the connection counts as lost.
        if (obj->lastError == EINTR && !kxStopRequested())
            continue;
        return RC_COMM_FAILED;
    }
    // Dumped once for the whole count and not per receive, because dumpData recognises a header by
    // its length of four bytes and masks a body from its start.
    dumpData(MSG_TCP_READ_DUMP, buffer, count, DumpKind::Read);
    return 0;
}

int TcpClose(commObj* obj)
{
    TcpPrivate* t = tcpPriv(obj);
    // This is just traced. The steps below test for themselves what there is to release, so
    // closing an object again does no harm.
    if (!(t->socketCreated && t->connected) && !t->quiet && Trace[TR_COMM])
        trNlsPrintf(TR_POS, MSG_TCP_CLOSE_NOT_OPEN);
    // Sends what is still buffered while the socket is open. The result is not passed on: the
    // close goes ahead and returns 0, so a caller who must know that the bytes left calls TcpFlush
    // first.
    if (!t->aborted && t->connected)
        TcpFlush(obj);
    if (t->socketCreated && t->sock >= 0) {
        int fd = t->sock;
        psTcpClosesocket(obj);
        if (!t->quiet && Trace[TR_COMM])
            trNlsPrintf(TR_POS, MSG_TCP_SOCKET_CLOSED, fd);
    }
    t->sock = -1;
    t->socketCreated = 0;
    t->connected = 0;
    if (t->writeBuf != nullptr) {
        BVT_FREE(t->writeBuf);
        if (!t->quiet && Trace[TR_COMM])
            trNlsPrintf(TR_POS, MSG_TCP_BUFFER_FREED, t->writeBufSize);
    }
    // TcpWrite and TcpFlush test this pointer, so clearing it keeps them away from the freed
    // memory.
    t->writeBuf = nullptr;
    t->writePos = nullptr;
    t->writeBufSize = 0;
    return 0;
}

int TcpAbort(commObj* obj)
{
    TcpPrivate* t = tcpPriv(obj);
    // Keeps TcpClose from flushing, which could block or fail on a broken connection. quiet
    // suppresses its trace lines. Both flags stay set until the next open or accept resets them.
    t->aborted = 1;
    t->quiet = 1;
    return TcpClose(obj);
}

int TcpInitInbound(commObj* obj)
{
    TcpPrivate* t = tcpPriv(obj);
    TcpCommInfo* ci = tcpInfo(obj);
    if (ci == nullptr)
        return RC_COMM_FAILED;
    // The listening object gets a socket but no write buffer, since data moves over the accepted
    // objects.
    releaseLeftovers(obj);
    resetConnectionState(obj);

    int fd = t->fn.psTcpSocket(obj, AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        trLogPrintf(TR_POS, TR_COMM, "Error creating TCP/IP acceptor socket, errno = %d\n", obj->lastError);
        std::printf("Error creating TCP/IP acceptor socket\n");
        return RC_COMM_FAILED;
    }
    t->sock = fd;
    t->socketCreated = 1;
    // A port whose last connections still linger may be listened on again.
    int on = 1;
    t->fn.psTcpSetsockopt(obj, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((u16)(ci->clientPort & 0xFFFF));
    if (t->fn.psTcpBind(obj, &addr) != 0) {
        int e = obj->lastError;
        // Another port is taken when the default one cannot be bound for whatever reason, or when
        // the port asked for is in use. Another port failing for a different reason, such as
        // missing permission, is an error.
        if (ci->clientPort == TCP_DEFAULT_CLIENT_PORT || e == EADDRINUSE) {
            trLogPrintf(TR_POS, TR_COMM, "Re-trying bind with any port after finding default port number in-use.\n");
            // Port 0 lets the system pick a free one.
            addr.sin_port = 0;
            if (t->fn.psTcpBind(obj, &addr) != 0) {
                std::fprintf(stderr, "TCP/IP Acceptor was unable to obtain a port \n");
                trLogPrintf(TR_POS, TR_COMM, "TcpInitInbound(): bind(): errno = %d\n", obj->lastError);
                closeSocketOnly(obj);
                return RC_COMM_FAILED;
            }
            trLogPrintf(TR_POS, TR_COMM, "Obtained new port number on which to listen.\n");
        } else {
            std::fprintf(stderr, "TCP/IP Acceptor was unable to bind port %hu ", (unsigned short)ci->clientPort);
            std::fprintf(stderr, "to the master socket.\n");
            trLogPrintf(TR_POS, TR_COMM, "TcpInitInbound(): bind(): errno = %d\n", e);
            closeSocketOnly(obj);
            return RC_COMM_FAILED;
        }
    }
    if (t->fn.psTcpListen(obj, TCP_LISTEN_BACKLOG) != 0) {
        std::printf("Error establishing queue length for TCP/IP acceptor socket.\n");
        trLogPrintf(TR_POS, TR_COMM, "TcpInitInbound(): listen(): errno = %d\n", obj->lastError);
        closeSocketOnly(obj);
        return RC_COMM_FAILED;
    }
    // Read back from the socket, because after the fall-back the number in the parameter block is
    // not the one in use. TcpGetValue hands out this port.
    sockaddr_in bound{};
    if (t->fn.psTcpGetsockname(obj, &bound) == 0) {
        t->port = ntohs(bound.sin_port);
        if (Trace[TR_COMM])
            trPrintf(TR_POS, "TCP Driver Ready for connections on Port %hu \n", t->port);
    } else {
        trLogPrintf(TR_POS, TR_COMM, "TcpInitInbound(): getsockname(): errno=%d", obj->lastError);
    }
    return 0;
}

int TcpAcceptInbound(commObj* listening, commObj* accepted, u32 nonBlocking)
{
    TcpPrivate* tl = tcpPriv(listening);
    TcpPrivate* ta = tcpPriv(accepted);
    // The accepted object is made ready before the wait, because psTcpAccept may store a secure
    // handle in it. The listening object keeps its state and can accept again afterwards.
    releaseLeftovers(accepted);
    resetConnectionState(accepted);

    if (nonBlocking == 1 && !testFlag(TST_DISABLENONBLOCKING, nullptr)) {
        int rc = psTcpSetNonBlocking(listening);
        if (rc != 0) {
            trLogPrintf(TR_POS, TR_COMM, "Error setting socket to be nonblocking: rc %ld\n", (long)rc);
            TcpAbort(listening);
            return rc;
        }
    }
    // Both objects need the interval: the listening one for acceptWait, the accepted one for its
    // later sends and receives.
    setPollTimeout(ta);
    setPollTimeout(tl);

    sockaddr_in peer{};
    int fd;
    int lastFailure = 0;
    int sameFailures = 0;
    for (;;) {
        if (kxStopRequested()) {
            TcpClose(listening);
            return RC_COMM_USER_QUIT;
        }
        // A blocking socket waits inside this call. A non-blocking one returns at once when nobody
        // is there, and acceptWait takes over.
        fd = tl->fn.psTcpAccept(listening, accepted, &peer);
        if (fd < 0 && wouldBlock(listening->lastError)) {
            fd = acceptWait(listening, accepted, &peer);
            if (fd == kAcceptUserQuit) {
                TcpClose(listening);
                return RC_COMM_USER_QUIT;
            }
        }
        if (fd >= 0)
            break;
        int e = listening->lastError;
        // A stop request (a signal's flag) ends the wait as a quit.
        if (kxStopRequested()) {
            TcpClose(listening);
            return RC_COMM_USER_QUIT;
        }
        // An interrupt without a stop request is not counted as a failure, and the accept is
        // simply repeated.
        if (e == 0 || e == EINTR)
            continue;
        tcpLogMsg("TCP/IP received rc %d trying to accept connection from server.\n", e);
        if (e == ENETDOWN)
            return RC_COMM_FAILED;
        // Not a listening socket: accepting again cannot help.
        if (e == EBADF || e == ENOTSOCK || e == EINVAL || e == EFAULT)
            return RC_COMM_FAILED;
        // Counts how often the same error came in a row. ECONNABORTED, ECONNABORTED, EMFILE gives
        // 1, 2, 1, so mixed errors do not add up to the limit.
        sameFailures = e == lastFailure ? sameFailures + 1 : 1;
        lastFailure = e;
        if (sameFailures >= TCP_ACCEPT_SAME_ERROR_LIMIT)
            return RC_COMM_FAILED;
        // The first occurrence is retried at once. Repeats are spaced by a second, so a lasting
        // error, such as having no free descriptors, does not keep the processor busy until the
        // limit.
        if (sameFailures > 1) {
            SwitchProcess(0);
            sleepMs(1000);
        }
    }

    ta->sock = fd;
    ta->socketCreated = 1;
    ta->connected = 1;
    TcpCommInfo* lci = tcpInfo(listening);
    // The size comes from the listening object's parameters, not from those of the accepted one.
    u32 size = lci != nullptr ? lci->buffSize : 0;
    ta->writeBuf = static_cast<u8*>(BVT_MALLOC((long)size));
    if (ta->writeBuf == nullptr) {
        trNlsLogPrintf(TR_POS, TR_COMM, MSG_TCP_NO_BUFFER, size);
        closeSocketOnly(accepted); // a connection without a buffer is of no use
        return RC_NO_MEMORY;
    }
    ta->writeBufSize = size;
    ta->writePos = ta->writeBuf;
    // For an accepted connection this is the peer's port, whereas the listening object holds its
    // own.
    ta->port = ntohs(peer.sin_port);
    return 0;
}

int TcpTerminateInbound(commObj* obj)
{
    // The outcome of the close is not passed on; ending the listener counts as done.
    TcpClose(obj);
    return 0;
}

int TcpGetValue(commObj* obj, u8 what, char* out)
{
    TcpPrivate* t = tcpPriv(obj);
    switch (what) {
    case 1: {
        TcpCommInfo* ci = tcpInfo(obj);
        // Emptied first, so an address that is missing or cannot be resolved gives an empty
        // string. The result is still 1, which says that the value is known, not that it was
        // found.
        out[0] = '\0';
        if (ci == nullptr || ci->clientAddr[0] == '\0')
            return 1;
        in_addr a{};
        if (inet_pton(AF_INET, ci->clientAddr, &a) == 1) {
            std::snprintf(out, TCP_VALUE_ADDR_SIZE, "%s", ci->clientAddr);
            return 1;
        }
        // The client address may be asked for before the object has been opened.
        ensureTable(obj);
        if (t->fn.psTcpGethostbyname(obj, ci->clientAddr, &a, nullptr) == 0)
            inet_ntop(AF_INET, &a, out, TCP_VALUE_PEER_SIZE);
        else
            trLogPrintf(TR_POS, TR_COMM, "TcpCSPmtGetClientAddress: Unable to resolve client address.\n");
        return 1;
    }
    case 2:
        std::memset(out, 0, TCP_VALUE_PORT_SIZE);
        ul2a(out, TCP_VALUE_PORT_SIZE, t->port);
        return 1;
    case 3: {
        // Zeroed, so an object without a connection, or a failed query, gives 0.0.0.0.
        sockaddr_in peer{};
        if (t->tableLoaded && t->socketCreated)
            t->fn.psTcpGetpeername(obj, &peer);
        inet_ntop(AF_INET, &peer.sin_addr, out, TCP_VALUE_PEER_SIZE);
        return 1;
    }
    default:
        // An unknown number leaves the output untouched.
        return 0;
    }
}

i32 TcpGetLastError(commObj* obj) { return psTcpGetLastError(obj); }

// ---- Parameter block ----

namespace {

// The rows have to agree with the TCP_FIELD_ numbers that callers pass as the index. windowGiven
// has no row; TcpSetCommObjOption sets it as a consequence of the window size.
const CommField kTcpFields[TCP_FIELD_COUNT] = {
    {offsetof(TcpCommInfo, serverPort), sizeof(u32), 0},
    {offsetof(TcpCommInfo, clientPort), sizeof(u32), 0},
    {offsetof(TcpCommInfo, windowSize), sizeof(u32), 0},
    {offsetof(TcpCommInfo, debug), sizeof(u32), 0},
    {offsetof(TcpCommInfo, noDelay), sizeof(u32), 0},
    {offsetof(TcpCommInfo, buffSize), sizeof(u32), 0},
    {offsetof(TcpCommInfo, commServerName), COMM_SERVER_NAME_SIZE, 0}, // blank-padded, no terminator
    {offsetof(TcpCommInfo, serverAddr), COMM_TCP_ADDR_SIZE, 1},
    {offsetof(TcpCommInfo, clientAddr), COMM_TCP_ADDR_SIZE, 1},
};

} // namespace

void TcpLoadCommObjOptions(commObj* obj, const CommInfo* block)
{
    CommInfo* own = commGetCommInfo(obj);
    // Copies the TCP part alone, windowGiven included. An object loaded from its own block is left
    // as it is, since memcpy must not be given overlapping memory.
    if (own != nullptr && block != nullptr && own != block)
        std::memcpy(&own->tcp, &block->tcp, sizeof(TcpCommInfo));
}

int TcpSetCommObjOption(commObj* obj, u8 index, const void* value)
{
    CommInfo* own = commGetCommInfo(obj);
    if (own == nullptr)
        return 0;
    // The result is 1 when the value was taken. An object without a parameter block answers 0,
    // like the get below.
    int rc = commFieldSet(kTcpFields, TCP_FIELD_COUNT, &own->tcp, index, value);
    // A window set on the object is a window given: it pins the buffers.
    if (rc == 1 && index == TCP_FIELD_WINDOW_SIZE)
        own->tcp.windowGiven = 1;
    return rc;
}

int TcpGetCommObjOption(commObj* obj, u8 index, void* out)
{
    CommInfo* own = commGetCommInfo(obj);
    if (own == nullptr)
        return 0;
    return commFieldGet(kTcpFields, TCP_FIELD_COUNT, &own->tcp, index, out);
}
