// The TCP/IP method against peers on the loopback interface: connect with its
// retries, buffered writes and exact reads, a peer that goes away, abort and
// shut-down, listening with the fall-back port, accepting, and the values.
// test-label: server
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/commobj.h"
#include "runtime/bvtmem.h"
#include "runtime/kxcore.h"
#include "runtime/mempool.h"
#include "runtime/nlmsg.h"
#include "runtime/optaccess.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "tests/support/testhooks.h"
#include "unixware/psssl.h"
#include "unixware/pstcp.h"
#include "tests/support/testnet.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system's date cannot stretch or shorten the
// intervals the tests compare.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A plain listening socket on the loopback interface, for the peer side.
struct RawListener {
    // Owned by this object and closed in the destructor; -1 means there is no socket to close.
    int fd = -1;
    u16 port = 0;
    // Binding with port 0 lets the kernel choose a free port, which getsockname then reads back.
    // If bind or listen fails, port stays 0. The backlog lets a client's connect complete before
    // acceptOne is called, so a test can open a connection and accept it afterwards on one thread.
    RawListener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RawListener()
    {
        if (fd >= 0)
            close(fd);
    }
    // Blocks until a connection is queued. The caller owns the returned descriptor and has to
    // close it.
    int acceptOne() const { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A port nothing listens on (it was free a moment ago).
u16 closedPort()
{
    RawListener l;
    // The port is copied into the result before the listener's destructor closes the socket, so
    // the number is valid but nobody listens on it when the caller gets it.
    return l.port;
}

// Loops because recv may deliver fewer bytes than asked. End of stream and errors both give false,
// and bytes received up to then are already in p. With n equal to 0 it succeeds without touching
// the socket.
bool readFull(int fd, void* p, size_t n)
{
    auto* b = static_cast<u8*>(p);
    while (n > 0) {
        ssize_t r = recv(fd, b, n, 0);
        if (r <= 0)
            return false;
        b += r;
        n -= (size_t)r;
    }
    return true;
}

bool writeFull(int fd, const void* p, size_t n)
{
    auto* b = static_cast<const u8*>(p);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the whole test program.
        ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        b += r;
        n -= (size_t)r;
    }
    return true;
}

// Counts directory entries, so the result also includes "." and ".." and the descriptor opendir
// itself uses. That surplus is the same in each call, so compare two results and do not read one
// as the number of open files. Gives -1 when the directory cannot be opened.
int openDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

// The i >> 8 term makes neighbouring 256-byte blocks differ, so data displaced by a whole block is
// noticed. With seed 1, byte 0 is 7, while byte 256 is (33536 + 7 + 1) & 0xFF = 8.
std::vector<u8> pattern(size_t n, u32 seed)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (u8)((i * 131u + seed * 7u + (i >> 8)) & 0xFF);
    return v;
}

// Runs fn in a child process whose controlling terminal and standard input
// are a new pseudo-terminal, types keys on it after delayMs, then runs
// parentFn (when given) in this process, and gives the child's exit status
// (fn's result), or -1. What the child wrote on the terminal goes to *shown.
int runOnTerminal(const char* keys, int delayMs, const std::function<int()>& fn,
                  const std::function<void()>& parentFn = nullptr, std::string* shown = nullptr)
{
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return -1;
    // The child leaves through _exit, so it does not run the exit handlers or flush the stdio
    // buffers it inherited from the test program. Objects that fn changes are the child's copies;
    // the parent learns the outcome from the exit status alone.
    if (pid == 0)
        _exit(fn());
    // Gives the child time to reach its wait before the keys are typed.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    (void)!write(master, keys, std::strlen(keys));
    if (parentFn)
        parentFn();
    int status = 0;
    auto start = Clock::now();
    // Each round waits at most 50 ms for terminal output. The child is reaped only in a round that
    // read nothing, so pending output is collected first, and the steady reading keeps a talkative
    // child from blocking on a full terminal.
    for (;;) {
        pollfd p{master, POLLIN, 0};
        char buf[256];
        ssize_t n = poll(&p, 1, 50) > 0 ? read(master, buf, sizeof buf) : 0;
        if (n > 0 && shown != nullptr)
            shown->append(buf, (size_t)n);
        if (n <= 0 && waitpid(pid, &status, WNOHANG) == pid)
            break;
        // A child that hangs is killed after 20 seconds. Its status then says it ended by a
        // signal, so the function returns -1, not an exit code.
        if (secondsSince(start) > 20.0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
    }
    close(master);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The trace of the classes given, written to a temporary file.
struct TraceCapture {
    FILE* f = nullptr;
    explicit TraceCapture(std::initializer_list<int> classes)
    {
        new_TraceObject();
        trReset();
        f = std::tmpfile();
        trSet(f);
        trStartTracing();
        // These two entries are set to 0 and the requested classes to 1 after the reset and the
        // start, so the settings made here are the last ones before the test runs.
        Trace[TR_TIMESTAMP] = Trace[TR_PREFIX] = 0;
        for (int c : classes)
            Trace[c] = 1;
    }
    ~TraceCapture()
    {
        // The trace is detached from the file before the file is closed, so it is not left holding
        // a closed stream.
        trSet(nullptr);
        delete_TraceObject();
        std::fclose(f);
    }
    // Reads through the same stream the trace writes to. Reading on to end of file leaves the
    // position at the end, where C permits going over to writing again, so trace lines written
    // after this call are appended.
    std::string text() const
    {
        std::fflush(f);
        std::rewind(f);
        std::string all;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            all.append(buf, n);
        return all;
    }
    // Rereads the whole file, so a count covers everything since the capture was made. The search
    // moves on by one character after a hit, so overlapping occurrences count separately.
    size_t count(const std::string& what) const
    {
        std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1))
            ++n;
        return n;
    }
};

constexpr u32 kBuffSize = 1000; // small, so that writes cross buffer boundaries
// Handed to the transport in SetUp. The test of a closing peer uses it as the least time a failing
// read takes; the test of shut-down and abort uses it as a limit the read must stay below.
constexpr u32 kZeroReadWaitMs = 300;

// SetUp builds the runtime, the message catalog, a memory pool and one option block; newObj then
// makes communication objects from that pool and block. The option block is shared by the objects
// of a test, so a value changed for one object is still there when the next is made. TearDown runs
// even if an ASSERT ended SetUp or the test early.
class TcpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kxCoreInit(), 0);
        // The message catalog, with the error log in a file of the test's own.
        ::setenv("LC_ALL", "C", 1);
        ::unsetenv("NLSPATH");
        OptAccessValues v{};
        v.clientType = ctCLBackup;
        v.errorLogRetDays = OPT_ERRLOG_KEEP_ALL;
        optAccessSet(&v);
        // The process id in the name keeps test programs running at the same time from writing
        // into one another's log.
        errorLog = testing::TempDir() + "pstcp_test." + std::to_string(getpid()) + ".log";
        ASSERT_EQ(nlinit(language, 10, errorLog.c_str(), BVT_TEST_INSTALL_DIR), 0);
        pool = mpCreate(8);
        ASSERT_GT(pool, 0);
        // The previous waits are kept so that TearDown can put them back; they are global to the
        // process.
        savedWaits = tcpSetTestWaits(TcpTestWaits{kZeroReadWaitMs, 1});
        opts = std::make_unique<optionBlock>();
        std::strcpy(opts->tcpServerAddr, "127.0.0.1");
        opts->tcpBuffSize = kBuffSize;
        opts->tcpWindowSize = 32768;
    }
    void TearDown() override
    {
        tcpSetTestWaits(savedWaits);
        // Clearing the flags here means a test may set entries and leave them, also when a failed
        // ASSERT makes it return early.
        for (TestFlagEntry& e : trTestVec)
            e = TestFlagEntry{};
        // The message system is ended before its log file is removed.
        nlterm();
        optAccessSet(nullptr);
        std::remove(errorLog.c_str());
        kxCoreCleanUp();
    }

    commObj* newObj(u16 serverPort, u32 clientPort = 0, const char* server = nullptr)
    {
        commObj* o = commNewCommMethod(pool, nullptr);
        EXPECT_NE(o, nullptr);
        EXPECT_EQ(commLoad(o, COMM_TCPIP), 0);
        opts->tcpPortNum = serverPort;
        opts->tcpClientPortNum = (i32)clientPort;
        if (server != nullptr)
            std::strcpy(opts->tcpServerAddr, server);
        EXPECT_EQ(setCommInfo(o, opts.get(), COMM_TCPIP), 0);
        return o;
    }

    // What the error log holds.
    std::string errorLogText() const
    {
        // Opens the log anew in each call, so the result includes messages written since the
        // previous one.
        std::ifstream f(errorLog);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    int pool = -1;
    std::string errorLog;
    char language[NL_LANGUAGE_FIELD_SIZE] = {};
    TcpTestWaits savedWaits{};
    std::unique_ptr<optionBlock> opts;
};

} // namespace

TEST_F(TcpTest, ARefusedConnectionIsTriedFiveTimesThenFailsWithoutLeaking)
{
    TraceCapture trace({TR_COMM});
    // Taken after the trace capture opened its temporary file, so that descriptor is in both
    // counts and does not look like a leak.
    int fdsBefore = openDescriptors();
    commObj* o = newObj(closedPort());
    unsigned long yields = testYieldCount();
    auto start = Clock::now();
    EXPECT_EQ(o->commFunc.commOpen(o), RC_COMM_FAILED);
    // Attempts 1 to 4 announce a retry and the fifth refusal gives the final message instead,
    // hence the limit is one less than the number of attempts. The newline in the searched text
    // makes the number match as a whole, so 1 would not match 10.
    for (int i = 1; i < TCP_CONNECT_ATTEMPTS; ++i)
        EXPECT_EQ(trace.count("ECONNREFUSED. Re-trying connect " + std::to_string(i) + "\n"), 1u) << i;
    EXPECT_EQ(trace.count("Re-trying connect"), (size_t)TCP_CONNECT_ATTEMPTS - 1);
    EXPECT_EQ(trace.count("ECONNREFUSED after 5 attempts\n"), 1u);
    std::string logged = errorLogText();
    EXPECT_NE(logged.find("Re-trying connect 4"), std::string::npos) << logged;
    EXPECT_NE(logged.find("cannot be made"), std::string::npos) << logged; // the catalog's connection failure
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_EQ(o->commFunc.commGetLastError(o), ECONNREFUSED);
    EXPECT_GE(testYieldCount() - yields, (unsigned long)TCP_CONNECT_ATTEMPTS); // after every failed connect
    TcpPrivate* t = tcpPriv(o);
    // A failed open has to leave no socket and no write buffer behind; the descriptor count below
    // checks the same from the system's side.
    EXPECT_EQ(t->socketCreated, 0u);
    EXPECT_EQ(t->writeBuf, nullptr);
    EXPECT_EQ(openDescriptors(), fdsBefore);
    EXPECT_EQ(o->commFunc.commClose(o), 0);
}

TEST_F(TcpTest, AnUnresolvableServerNameGivesNoHost)
{
    // The .invalid top-level domain is reserved and does not resolve, so the lookup fails on any
    // properly configured network. The different return code separates this from a refused
    // connection.
    commObj* o = newObj(1500, 0, "no-such-host.invalid");
    EXPECT_EQ(o->commFunc.commOpen(o), RC_COMM_NO_HOST);
    EXPECT_EQ(tcpPriv(o)->socketCreated, 0u);
    EXPECT_EQ(tcpPriv(o)->writeBuf, nullptr);
}

TEST_F(TcpTest, ConnectsByNameOrAddressAndThePeerGetsTheFlushedBytes)
{
    for (const char* server : {"127.0.0.1", "localhost"}) {
        RawListener l;
        commObj* o = newObj(l.port, 0, server);
        // The open can finish before acceptOne runs because the kernel completes the connection in
        // the listener's backlog.
        ASSERT_EQ(o->commFunc.commOpen(o), 0) << server;
        EXPECT_EQ(tcpPriv(o)->connected, 1u);
        int peer = l.acceptOne();
        ASSERT_GE(peer, 0);

        ASSERT_EQ(o->commFunc.commWrite(o, "hello", 5), 0);
        // Five bytes fit the 1000-byte buffer, so they would stay there and the blocking read at
        // the peer would not end without this flush.
        ASSERT_EQ(o->commFunc.commFlush(o), 0);
        char got[6] = {};
        ASSERT_TRUE(readFull(peer, got, 5));
        EXPECT_STREQ(got, "hello");

        // Starts with a recognisable value, so the check shows that the call wrote the address.
        // The next call, with selector 4, returns 0 and must leave that address in place.
        char addr[TCP_VALUE_ADDR_SIZE] = "x";
        EXPECT_EQ(o->commFunc.commGetValue(o, 3, addr), 1);
        EXPECT_STREQ(addr, "127.0.0.1");
        EXPECT_EQ(o->commFunc.commGetValue(o, 4, addr), 0);
        EXPECT_STREQ(addr, "127.0.0.1"); // untouched
        EXPECT_EQ(o->commFunc.commClose(o), 0);
        EXPECT_EQ(tcpPriv(o)->sock, -1);
        close(peer);
    }
}

TEST_F(TcpTest, ManySmallAndLargeWritesAndReadsCarryEveryByteInOrder)
{
    struct Round {
        size_t total;
        size_t writePiece;
        size_t readPiece;
    };
    // The totals lie around the 1000-byte buffer: one below, equal, one above. In the fourth round
    // 142 writes of 7 bytes fill 994, and the 143rd crosses the boundary. In the fifth, nine
    // pieces of 1001 bytes are each larger than the buffer, and the last piece of 991 fits.
    const std::vector<Round> rounds = {
        {1, 1, 1},           {999, 1, 999},        {1000, 1000, 1000},    {1001, 7, 1001},
        {10000, 1001, 13},   {250000, 4096, 65536}, {3000000, 1500000, 3000000},
    };
    RawListener l;
    // The peer takes in a whole round before it echoes it. If it echoed while the client was still
    // writing 3000000 bytes, both sides could fill their socket buffers and wait for each other.
    // After a failure it closes the connection, so the client's read ends too.
    std::thread peer([&] {
        int c = l.acceptOne();
        std::vector<u8> buf;
        for (const Round& r : rounds) {
            buf.resize(r.total);
            if (!readFull(c, buf.data(), r.total) || !writeFull(c, buf.data(), r.total))
                break;
        }
        close(c);
    });

    commObj* o = newObj(l.port);
    ASSERT_EQ(o->commFunc.commOpen(o), 0);
    for (size_t k = 0; k < rounds.size(); ++k) {
        const Round& r = rounds[k];
        std::vector<u8> out = pattern(r.total, (u32)k);
        for (size_t at = 0; at < r.total; at += r.writePiece) {
            // The last piece is what remains: 250000 bytes in pieces of 4096 make 61 full writes
            // and one of 144.
            u32 n = (u32)std::min(r.writePiece, r.total - at);
            ASSERT_EQ(o->commFunc.commWrite(o, out.data() + at, n), 0);
        }
        ASSERT_EQ(o->commFunc.commFlush(o), 0);
        std::vector<u8> in(r.total + 16, 0xEE); // bytes past the count must stay as they are
        for (size_t at = 0; at < r.total; at += r.readPiece) {
            u32 n = (u32)std::min(r.readPiece, r.total - at);
            ASSERT_EQ(o->commFunc.commRead(o, in.data() + at, n), 0) << "round " << k;
        }
        EXPECT_EQ(std::memcmp(in.data(), out.data(), r.total), 0) << "round " << k;
        EXPECT_EQ(in[r.total], 0xEE);
    }
    EXPECT_EQ(o->commFunc.commClose(o), 0);
    peer.join();
}

// Every gathered send of the transport: the pieces' addresses and lengths.
std::vector<std::vector<std::pair<const void*, size_t>>> g_sends;
// Stands in for sendmsg in the object's function table. It notes the pieces before passing the
// call on, so the data still reaches the peer, and a second call for a remainder would show up as
// a further entry. Addresses are kept, not bytes, which lets the test prove where the data was
// sent from.
ssize_t recordingSendmsg(int fd, const msghdr* m, int flags)
{
    std::vector<std::pair<const void*, size_t>> pieces;
    for (size_t i = 0; i < m->msg_iovlen; ++i)
        pieces.emplace_back(m->msg_iov[i].iov_base, m->msg_iov[i].iov_len);
    g_sends.push_back(pieces);
    return ::sendmsg(fd, m, flags);
}

// Bytes that fit what is left of the buffer wait in it; bytes that do not
// leave at once behind the buffered ones, in one send that takes them from
// the caller's memory (never copied into the buffer). The peer gets the
// same byte stream.
TEST_F(TcpTest, AWriteThatDoesNotFitLeavesAtOnceFromWhereItLies)
{
    RawListener l;
    std::vector<u8> got;
    // Collects the stream until the client closes. The main thread looks at got after join, so no
    // lock is needed.
    std::thread sink([&] {
        int c = l.acceptOne();
        u8 buf[4096];
        for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;)
            got.insert(got.end(), buf, buf + n);
        close(c);
    });
    commObj* o = newObj(l.port);
    ASSERT_EQ(o->commFunc.commOpen(o), 0);
    TcpPrivate* t = tcpPriv(o);
    t->fn.sendmsg = recordingSendmsg;
    g_sends.clear();

    // Sizes 10, 2500, 300 and 800 against a buffer of 1000 bytes; different seeds make the pieces
    // distinguishable in the received stream.
    const std::vector<u8> head = pattern(10, 1), big = pattern(2 * kBuffSize + kBuffSize / 2, 2),
                          part = pattern(300, 3), over = pattern(800, 4);
    // Traced: 10 bytes are buffered. 2500 do not fit the remaining 990, so 10 + 2500 go out and
    // the buffer is empty. 300 are buffered. 800 do not fit the remaining 700, so 300 + 800 go out
    // together.
    struct Step {
        const std::vector<u8>* bytes;
        size_t buffered; // then buffered: 0 after a send
        bool sent;       // one send: what was buffered, then these bytes
    } steps[] = {
        {&head, 10, false},
        {&big, 0, true},   // larger than the buffer
        {&part, 300, false},
        {&over, 0, true},  // fits the buffer, not what is left of it
    };
    std::vector<u8> stream;
    for (const Step& st : steps) {
        // The distance from the buffer's start to the write position is the number of waiting
        // bytes. It is taken before the write, because a send sets it back to 0, and must equal
        // the length of the first piece sent.
        size_t before = (size_t)(t->writePos - t->writeBuf);
        g_sends.clear();
        ASSERT_EQ(o->commFunc.commWrite(o, st.bytes->data(), (u32)st.bytes->size()), 0);
        EXPECT_EQ((size_t)(t->writePos - t->writeBuf), st.buffered);
        stream.insert(stream.end(), st.bytes->begin(), st.bytes->end());
        if (!st.sent) {
            EXPECT_TRUE(g_sends.empty());
            continue;
        }
        // These two are ASSERTs because the lines after them index into the recorded send and its
        // pieces.
        ASSERT_EQ(g_sends.size(), 1u) << "one send for all of it";
        ASSERT_EQ(g_sends[0].size(), 2u);
        EXPECT_EQ(g_sends[0][0].first, (const void*)t->writeBuf);
        EXPECT_EQ(g_sends[0][0].second, before);
        EXPECT_EQ(g_sends[0][1].first, (const void*)st.bytes->data()) << "sent from where it lies";
        EXPECT_EQ(g_sends[0][1].second, st.bytes->size());
    }
    g_sends.clear();
    // A write of length 0 succeeds and buffers nothing, so the flush after it must not issue an
    // empty send.
    EXPECT_EQ(o->commFunc.commWrite(o, "x", 0), 0);
    EXPECT_EQ(o->commFunc.commFlush(o), 0);
    EXPECT_TRUE(g_sends.empty()) << "nothing left to flush";
    // The close has to come before the join: it ends the stream the sink thread is reading until.
    EXPECT_EQ(o->commFunc.commClose(o), 0);
    sink.join();
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the contents of
    // both vectors; the full stream is 3610 bytes.
    EXPECT_TRUE(got == stream) << got.size() << " bytes of " << stream.size();
}

TEST_F(TcpTest, AReadSendsWhatIsBufferedForWritingFirst)
{
    RawListener l;
    // The peer answers after it has received four bytes. If the read did not send the buffered
    // "ping" first, client and peer would each wait for the other.
    std::thread echo([&] {
        int c = l.acceptOne();
        char buf[4];
        if (readFull(c, buf, 4))
            writeFull(c, buf, 4);
        close(c);
    });
    commObj* o = newObj(l.port);
    ASSERT_EQ(o->commFunc.commOpen(o), 0);
    ASSERT_EQ(o->commFunc.commWrite(o, "ping", 4), 0); // no flush
    char got[5] = {};
    size_t have = 0;
    // A read of what is available may return fewer bytes than asked, so the loop asks for the
    // remainder until four have come.
    while (have < 4) {
        // Starts at 7 so that the check for 0 shows the call sets the value on success.
        i32 err = 7;
        i32 n = o->commFunc.commReadAvailable(o, got + have, (u32)(4 - have), &err);
        ASSERT_EQ(err, 0);
        ASSERT_GT(n, 0);
        have += (size_t)n;
    }
    EXPECT_STREQ(got, "ping");
    EXPECT_EQ(o->commFunc.commClose(o), 0);
    echo.join();
}

TEST_F(TcpTest, APeerClosingMidReadGivesFailureAfterTheZeroByteWait)
{
    RawListener l;
    // Sends 10 of the 20 bytes the client asks for and closes, so the exact read meets the end of
    // the stream half way.
    std::thread peer([&] {
        int c = l.acceptOne();
        writeFull(c, "0123456789", 10);
        close(c);
    });
    commObj* o = newObj(l.port);
    ASSERT_EQ(o->commFunc.commOpen(o), 0);
    char buf[20];
    auto start = Clock::now();
    EXPECT_EQ(o->commFunc.commRead(o, buf, 20), RC_COMM_FAILED);
    double took = secondsSince(start);
    // The allowance of 50 ms means a wait of at least 0.25 seconds passes, so small timing
    // differences do not fail the test.
    EXPECT_GE(took, kZeroReadWaitMs / 1000.0 - 0.05);
    EXPECT_LT(took, 5.0);
    // The message gives the wait in seconds, and the 300 ms set for the tests appear there as 0.
    EXPECT_NE(errorLogText().find("no data came within 0 seconds"), std::string::npos) << errorLogText();
    // Between verbs the same: the next read fails too.
    EXPECT_EQ(o->commFunc.commRead(o, buf, 1), RC_COMM_FAILED);
    EXPECT_EQ(o->commFunc.commClose(o), 0);
    peer.join();
}

TEST_F(TcpTest, WritingToAPeerThatHasGoneFailsWithoutASignal)
{
    std::signal(SIGPIPE, SIG_DFL); // a SIGPIPE would end the test program
    RawListener l;
    commObj* o = newObj(l.port);
    ASSERT_EQ(o->commFunc.commOpen(o), 0);
    int peer = l.acceptOne();
    ASSERT_GE(peer, 0);
    close(peer);
    std::vector<u8> data(kBuffSize, 'z');
    int rc = 0;
    // The first writes can succeed, because the kernel accepts data before it learns that the peer
    // has closed. The peer's reset then makes a later send fail. The pause of 1 ms per round gives
    // it time to arrive, and 200 rounds bound the wait.
    for (int i = 0; i < 200 && rc == 0; ++i) {
        rc = o->commFunc.commWrite(o, data.data(), (u32)data.size());
        // A full 1000-byte piece just fits the empty buffer and would wait there, so the flush is
        // what reaches the socket.
        if (rc == 0)
            rc = o->commFunc.commFlush(o);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(rc, RC_COMM_FAILED);
    // Which of the two errors appears depends on whether a send meets the pending reset or a
    // connection already known to be closed.
    EXPECT_TRUE(o->commFunc.commGetLastError(o) == EPIPE || o->commFunc.commGetLastError(o) == ECONNRESET);
    EXPECT_EQ(o->commFunc.commClose(o), 0);
}

TEST_F(TcpTest, AfterShutDownOrAbortReadsAndFlushesGiveAbortedUntilOpenedAgain)
{
    enum Stop { kShutDown, kAbort };
    for (Stop how : {kShutDown, kAbort}) {
        RawListener l;
        commObj* o = newObj(l.port);
        ASSERT_EQ(o->commFunc.commOpen(o), 0);
        int peer = l.acceptOne();
        ASSERT_GE(peer, 0);
        // Left unflushed on purpose, so the object is stopped while it still holds bytes to send.
        ASSERT_EQ(o->commFunc.commWrite(o, "abc", 3), 0);
        if (how == kShutDown)
            EXPECT_EQ(psTcpShutDown(o), 0);
        else
            o->commFunc.commAbort(o);
        char buf[8];
        auto start = Clock::now();
        EXPECT_EQ(o->commFunc.commRead(o, buf, 8), RC_COMM_ABORTED) << how;
        EXPECT_LT(secondsSince(start), kZeroReadWaitMs / 1000.0); // no wait for a peer we stopped ourselves
        EXPECT_EQ(o->commFunc.commFlush(o), RC_COMM_ABORTED) << how;
        EXPECT_EQ(o->commFunc.commClose(o), 0);
        close(peer);

        ASSERT_EQ(o->commFunc.commOpen(o), 0) << how;
        int again = l.acceptOne();
        ASSERT_EQ(o->commFunc.commWrite(o, "ok", 2), 0);
        ASSERT_EQ(o->commFunc.commFlush(o), 0);
        char got[3] = {};
        // The peer's first two bytes must be "ok". Had the "abc" left over from the stopped
        // connection survived the new open, it would arrive here first.
        ASSERT_TRUE(readFull(again, got, 2));
        EXPECT_STREQ(got, "ok");
        EXPECT_EQ(o->commFunc.commClose(o), 0);
        close(again);
    }
}

TEST_F(TcpTest, AClosedOrNeverOpenedObjectRefusesWorkAndLeavesOtherDescriptorsAlone)
{
    commObj* fresh = newObj(closedPort());
    EXPECT_EQ(fresh->commFunc.commClose(fresh), 0); // must not close descriptor 0
    // F_GETFD fails on a closed descriptor, so this shows that standard input is still open after
    // the close of an object that had no socket.
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
    char buf[4];
    EXPECT_EQ(fresh->commFunc.commRead(fresh, buf, 4), RC_COMM_FAILED);
    EXPECT_EQ(fresh->commFunc.commWrite(fresh, "abcd", 4), RC_COMM_FAILED);
    // With nothing buffered a flush has no work and succeeds, even without a connection; reads and
    // writes in the same state fail.
    EXPECT_EQ(fresh->commFunc.commFlush(fresh), 0);

    RawListener l;
    commObj* o = newObj(l.port);
    ASSERT_EQ(o->commFunc.commOpen(o), 0);
    int peer = l.acceptOne();
    EXPECT_EQ(o->commFunc.commClose(o), 0);
    // A second close is harmless and also reports success, so callers need not remember whether
    // they closed already.
    EXPECT_EQ(o->commFunc.commClose(o), 0);
    EXPECT_EQ(o->commFunc.commWrite(o, "abcd", 4), RC_COMM_FAILED); // not reported as sent
    EXPECT_EQ(o->commFunc.commRead(o, buf, 4), RC_COMM_FAILED);
    close(peer);

    // An object opened again without a close lets the old connection go.
    int fdsBefore = openDescriptors();
    ASSERT_EQ(o->commFunc.commOpen(o), 0);
    int p1 = l.acceptOne();
    ASSERT_EQ(o->commFunc.commOpen(o), 0);
    int p2 = l.acceptOne();
    // If the second open kept the first connection's socket, the difference would be four.
    EXPECT_EQ(openDescriptors(), fdsBefore + 3); // the new connection and the two peer ends
    char c;
    EXPECT_EQ(recv(p1, &c, 1, 0), 0); // the first connection was closed
    EXPECT_EQ(o->commFunc.commClose(o), 0);
    close(p1);
    close(p2);
}

TEST_F(TcpTest, AWindowTheSystemWillNotGrantFallsBackTo32768)
{
    // An unreadable file leaves v at -1 and text that is no number gives 0; the test treats both
    // as unknown and skips itself.
    auto readMax = [](const char* path) {
        std::ifstream f(path);
        long v = -1;
        f >> v;
        return v;
    };
    long wmax = readMax("/proc/sys/net/core/wmem_max");
    long rmax = readMax("/proc/sys/net/core/rmem_max");
    // The bound also keeps the size computed below in range: 2 * 2^28 + 4096 = 536875008 fits both
    // u32 and a signed int.
    if (wmax <= 0 || rmax <= 0 || std::max(wmax, rmax) > (1L << 28))
        GTEST_SKIP() << "the system's buffer limits are unknown or too large";
    // Linux cuts a request to the limit and reports double the result, so it can report at most
    // twice the limit. For limits of 212992 the request is 430080, which is above the 425984 that
    // could be reported.
    u32 tooLarge = (u32)(2 * std::max(wmax, rmax) + 4096);

    RawListener l;
    commObj* o = newObj(l.port);
    ASSERT_EQ(o->commFunc.commSetCommOption(o, TCP_FIELD_WINDOW_SIZE, &tooLarge), 1);
    {
        // The capture lives in its own block, so it covers this one open and is closed before the
        // further checks.
        TraceCapture trace({TR_COMM});
        ASSERT_EQ(o->commFunc.commOpen(o), 0);
        EXPECT_EQ(trace.count("is not supported by your system"), 1u);
    }
    EXPECT_EQ(commGetCommInfo(o)->tcp.windowSize, TCP_FALLBACK_WINDOW);
    int peer = l.acceptOne();
    EXPECT_EQ(o->commFunc.commClose(o), 0);
    close(peer);

    // Setting a smaller window on the same object shows that the fallback is not permanent: the
    // next open uses and keeps the new value.
    u32 fine = 16384;
    ASSERT_EQ(o->commFunc.commSetCommOption(o, TCP_FIELD_WINDOW_SIZE, &fine), 1);
    ASSERT_EQ(o->commFunc.commOpen(o), 0);
    EXPECT_EQ(commGetCommInfo(o)->tcp.windowSize, fine);
    peer = l.acceptOne();
    EXPECT_EQ(o->commFunc.commClose(o), 0);
    close(peer);
}

// The socket buffers of a connection as the system reports them.
struct Buffers {
    int send = -1, recv = -1;
    bool operator==(const Buffers&) const = default;
};
Buffers buffersOf(int fd)
{
    Buffers b;
    socklen_t len = sizeof b.send;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &b.send, &len);
    // getsockopt overwrites len with the size it returned, so it is set again before the second
    // query.
    len = sizeof b.recv;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &b.recv, &len);
    return b;
}

// TCPWINDOWSIZE left at its default leaves the buffers to the system (as a
// plain connected socket has them); set, from an options file (even to the
// default value) or in a block no option object holds, it pins both to
// the window, which Linux reports doubled.
TEST_F(TcpTest, TcpWindowSizePinsTheSocketBuffersOnlyWhenItWasSet)
{
    RawListener l;
    // The reference connection also runs over loopback to the same listener, so the buffers the
    // system chooses for it can be compared with those of the objects under test.
    int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(plain, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const Buffers systems = buffersOf(plain);
    close(plain);
    // Takes the reference connection out of the listener's queue; otherwise the first case would
    // accept it in place of its own.
    close(l.acceptOne());

    optionBlock* owned = optionObjectP->optionsP; // the process's option object holds it
    // Order matters for the first two rows, since they share one block: the untouched default has
    // to be tried before the options-file line marks the option as set. That line's value 32
    // becomes a window of 32768, which the system reports as 65536; the last row's 65536 is
    // reported as 131072.
    struct Case {
        const char* name;
        optionBlock* block;
        const char* line; // validated from an options file first, or null
        i32 value;        // else put into the block directly
        bool pinned;
        int window;
    } cases[] = {
        {"default, in the process's block", owned, nullptr, OPT_DEFAULT_TCP_WINDOW, false, 0},
        {"the default value set in an options file", owned, "TCPWINDOWSIZE 32", 0, true, 32768},
        {"default, in a block of its own", opts.get(), nullptr, OPT_DEFAULT_TCP_WINDOW, false, 0},
        {"another value in a block of its own", opts.get(), nullptr, 65536, true, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::strcpy(c.block->tcpServerAddr, "127.0.0.1");
        c.block->tcpPortNum = l.port;
        c.block->tcpBuffSize = kBuffSize;
        if (c.line != nullptr)
            ASSERT_EQ(optValidateOptionStr(optionObjectP, c.line, 1, OPT_SRC_FILE), 0);
        else
            c.block->tcpWindowSize = c.value;
        commObj* o = commNewCommMethod(pool, nullptr);
        ASSERT_EQ(commLoad(o, COMM_TCPIP), 0);
        // Called directly and not through newObj, which would take the fixture's block for each
        // case.
        ASSERT_EQ(setCommInfo(o, c.block, COMM_TCPIP), 0);
        ASSERT_EQ(o->commFunc.commOpen(o), 0);
        int peer = l.acceptOne();
        Buffers got = buffersOf(tcpPriv(o)->sock);
        if (c.pinned) {
            EXPECT_EQ(got.send, 2 * c.window);
            EXPECT_EQ(got.recv, 2 * c.window);
        } else {
            EXPECT_TRUE(got == systems) << got.send << " " << got.recv;
        }
        u32 shown = 0;
        // Even where the buffers are left to the system, the object still shows the configured
        // window.
        ASSERT_EQ(o->commFunc.commGetCommOption(o, TCP_FIELD_WINDOW_SIZE, &shown), 1);
        EXPECT_EQ(shown, (u32)c.block->tcpWindowSize) << "the option keeps its value";
        EXPECT_EQ(o->commFunc.commClose(o), 0);
        close(peer);
    }
}

TEST_F(TcpTest, AListeningObjectAcceptsACallIntoAnotherObject)
{
    u16 port = closedPort();
    commObj* lo = newObj(0, port);
    ASSERT_EQ(lo->commFunc.commInitInbound(lo), 0);
    char text[TCP_VALUE_PORT_SIZE];
    ASSERT_EQ(lo->commFunc.commGetValue(lo, 2, text), 1);
    EXPECT_EQ(std::to_string(port), text);

    commObj* client = newObj(port);
    // The delay lets the main thread enter its accept first. The connection would also succeed the
    // other way round, since the object has been listening since commInitInbound.
    std::thread caller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(client->commFunc.commOpen(client), 0);
        ASSERT_EQ(client->commFunc.commWrite(client, "verb", 4), 0);
        ASSERT_EQ(client->commFunc.commFlush(client), 0);
    });
    // This object is given no option block; its settings have to come from the listening object,
    // as the buffer size check below shows.
    commObj* acc = commNewCommMethod(pool, nullptr);
    ASSERT_EQ(commLoad(acc, COMM_TCPIP), 0);
    ASSERT_EQ(lo->commFunc.commAcceptInbound(lo, acc, 0), 0);
    // The client object is used by the caller thread until here; after the join the main thread
    // may use it.
    caller.join();

    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(tcpPriv(client)->sock, reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(tcpPriv(acc)->port, ntohs(local.sin_port)); // the peer's port
    EXPECT_EQ(tcpPriv(acc)->writeBufSize, kBuffSize);      // the listening object's buffer size
    char got[5] = {};
    ASSERT_EQ(acc->commFunc.commRead(acc, got, 4), 0);
    EXPECT_STREQ(got, "verb");
    ASSERT_EQ(acc->commFunc.commWrite(acc, "resp", 4), 0);
    ASSERT_EQ(acc->commFunc.commFlush(acc), 0);
    ASSERT_EQ(client->commFunc.commRead(client, got, 4), 0);
    EXPECT_STREQ(got, "resp");
    char peer[TCP_VALUE_PEER_SIZE];
    ASSERT_EQ(acc->commFunc.commGetValue(acc, 3, peer), 1);
    EXPECT_STREQ(peer, "127.0.0.1");

    EXPECT_EQ(acc->commFunc.commClose(acc), 0);
    EXPECT_EQ(client->commFunc.commClose(client), 0);
    EXPECT_EQ(lo->commFunc.commTerminateInbound(lo), 0);
    EXPECT_EQ(tcpPriv(lo)->sock, -1);
}

TEST_F(TcpTest, ATakenClientPortFallsBackToAPortTheSystemChooses)
{
    // Holds its port for the whole test, so both rounds find the configured port taken.
    RawListener taken;
    commObj* lo = newObj(0, taken.port);
    for (int round = 0; round < 2; ++round) { // listening again after terminating
        ASSERT_EQ(lo->commFunc.commInitInbound(lo), 0) << round;
        char text[TCP_VALUE_PORT_SIZE];
        ASSERT_EQ(lo->commFunc.commGetValue(lo, 2, text), 1);
        u16 chosen = (u16)std::stoi(text);
        EXPECT_NE(chosen, taken.port);
        EXPECT_NE(chosen, 0);
        // A successful connect proves that something listens on the reported port. The connection
        // waits in the backlog until commAcceptInbound takes it.
        int c = connectTo(chosen);
        EXPECT_GE(c, 0);
        commObj* acc = commNewCommMethod(pool, nullptr);
        ASSERT_EQ(commLoad(acc, COMM_TCPIP), 0);
        EXPECT_EQ(lo->commFunc.commAcceptInbound(lo, acc, 0), 0);
        EXPECT_EQ(acc->commFunc.commClose(acc), 0);
        close(c);
        EXPECT_EQ(lo->commFunc.commTerminateInbound(lo), 0);
    }
}

TEST_F(TcpTest, ANonBlockingWaitEndsWhenTheUserPressesQTwice)
{
    commObj* lo = newObj(0, closedPort());
    ASSERT_EQ(lo->commFunc.commInitInbound(lo), 0);
    commObj* acc = commNewCommMethod(pool, nullptr);
    ASSERT_EQ(commLoad(acc, COMM_TCPIP), 0);
    // The accept runs in the forked child on an inherited listening socket, so the changes to lo
    // and acc exist in the child alone. That is why the lambda checks them there and returns 0 or
    // 1. The two letters differ in case to show that both forms count.
    int status = runOnTerminal("qQ", 200, [&] {
        int rc = lo->commFunc.commAcceptInbound(lo, acc, 1);
        // The listening object was closed.
        return rc == RC_COMM_USER_QUIT && tcpPriv(lo)->socketCreated == 0 && tcpPriv(acc)->connected == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    // The child closed its own copy; the parent's listening socket is still open and has to be
    // ended separately.
    EXPECT_EQ(lo->commFunc.commTerminateInbound(lo), 0);
}

TEST_F(TcpTest, ANonBlockingWaitGoesOnAfterQAndAnotherKey)
{
    commObj* lo = newObj(0, closedPort());
    ASSERT_EQ(lo->commFunc.commInitInbound(lo), 0);
    char text[TCP_VALUE_PORT_SIZE];
    ASSERT_EQ(lo->commFunc.commGetValue(lo, 2, text), 1);
    u16 port = (u16)std::stoi(text);
    commObj* acc = commNewCommMethod(pool, nullptr);
    ASSERT_EQ(commLoad(acc, COMM_TCPIP), 0);
    int c = -1;
    std::string shown;
    auto start = Clock::now();
    // The q asks to quit and the x takes it back, so the child must go on waiting and then accept
    // the call.
    int status = runOnTerminal(
        "qx", 200,
        [&] {
            // Counted inside the child, because the parent's counter does not see the child's
            // yields.
            unsigned long yields = testYieldCount();
            int rc = lo->commFunc.commAcceptInbound(lo, acc, 1);
            return rc == 0 && tcpPriv(acc)->connected == 1 && testYieldCount() > yields ? 0 : 1;
        },
        [&] {
            // Together with the 200 ms before typing, the connection is made about two seconds
            // after the fork. This function runs in the parent, so c is set where the test can
            // close it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1800)); // past the first key check
            c = connectTo(port);
        },
        &shown);
    EXPECT_EQ(status, 0);
    EXPECT_NE(shown.find("Press Q again"), std::string::npos) << shown;       // catalog message 11350
    EXPECT_NE(shown.find("Waiting for the server"), std::string::npos) << shown; // 11338: the wait goes on
    EXPECT_GE(secondsSince(start), 1.8);
    EXPECT_GE(c, 0);
    if (c >= 0)
        close(c);
    EXPECT_EQ(lo->commFunc.commTerminateInbound(lo), 0);
}

TEST_F(TcpTest, GetValueGivesTheClientAddressAndThePort)
{
    struct Case {
        const char* configured;
        const char* expected;
    };
    // An empty address is not an error: the call returns 1 and overwrites the old text with an
    // empty string. A host name is given back as its numeric address.
    const Case cases[] = {{"", ""}, {"10.1.2.3", "10.1.2.3"}, {"localhost", "127.0.0.1"}};
    commObj* o = newObj(0);
    for (const Case& c : cases) {
        ASSERT_EQ(o->commFunc.commSetCommOption(o, TCP_FIELD_CLIENT_ADDR, c.configured), 1);
        char out[TCP_VALUE_ADDR_SIZE] = "junk";
        EXPECT_EQ(o->commFunc.commGetValue(o, 1, out), 1);
        EXPECT_STREQ(out, c.expected) << c.configured;
    }
    // Set straight in the private data, so the formatting is tested without a connection.
    tcpPriv(o)->port = 54321;
    char port[TCP_VALUE_PORT_SIZE];
    // The number and its terminator need six bytes; filling the field with x first makes it
    // visible whether the bytes behind them are cleared too.
    std::memset(port, 'x', sizeof port);
    EXPECT_EQ(o->commFunc.commGetValue(o, 2, port), 1);
    EXPECT_STREQ(port, "54321");
    EXPECT_EQ(port[sizeof port - 1], '\0'); // cleared over its whole size
}

TEST_F(TcpTest, TheSecureSocketVariantCannotBeSetUpHere)
{
    EXPECT_EQ(new_SslGlobalObj(), nullptr);
    EXPECT_EQ(TcpInit(COMM_TCPIP_SSL), RC_COMM_FAILED);
    EXPECT_EQ(TcpInit(COMM_TCPIP), 0);
    // Ending the secure variant succeeds although its initialisation failed, so clean-up code may
    // call it regardless.
    EXPECT_EQ(TcpEnd(COMM_TCPIP_SSL), 0);

    struct Case {
        const char* dir;
        const char* path;
    };
    // An empty directory gives the bare file name, and a separator is added only where the
    // directory does not already end in one.
    const Case cases[] = {
        {"", "certkey.kyr"}, {"/usr/zevo", "/usr/zevo/certkey.kyr"}, {"/usr/zevo/", "/usr/zevo/certkey.kyr"}};
    for (const Case& c : cases) {
        char* p = sslKeyringPath(c.dir);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, c.path);
        // The path is allocated for the caller, who has to release it with bvtFree.
        bvtFree(p, __FILE__, __LINE__);
    }
}

TEST_F(TcpTest, TestFlagsSetThePollWaitAndTheLargestReceive)
{
    struct Case {
        u32 pollDelay; // POLLDELAYTIME value, 0: flag off
        u32 sec;
        u32 usec;
    };
    const Case cases[] = {{0, 0, TCP_POLL_USEC_DEFAULT}, {200, 0, 200}, {1500, 1, 500}};
    for (const Case& c : cases) {
        // The flag table is global, so each case rewrites the entry before opening its object; a
        // delay of 0 also switches the flag off and brings back the default.
        trTestVec[TST_POLLDELAYTIME] = TestFlagEntry{(u8)(c.pollDelay != 0), c.pollDelay};
        RawListener l;
        commObj* o = newObj(l.port);
        ASSERT_EQ(o->commFunc.commOpen(o), 0);
        EXPECT_EQ(tcpPriv(o)->pollSec, c.sec) << c.pollDelay;
        EXPECT_EQ(tcpPriv(o)->pollUsec, c.usec) << c.pollDelay;
        // The receive limit has its own flag, which is not set until after this loop, so the
        // default applies here.
        EXPECT_EQ(tcpPriv(o)->maxRecv, TCP_MAX_RECV_DEFAULT);
        int peer = l.acceptOne();
        EXPECT_EQ(o->commFunc.commClose(o), 0);
        close(peer);
    }

    // Receives of at most 100 bytes still fill an exact read.
    trTestVec[TST_MAXTCPRECVSIZE] = TestFlagEntry{1, 100};
    RawListener l;
    std::vector<u8> data = pattern(1234, 3);
    std::thread peer([&] {
        int c = l.acceptOne();
        writeFull(c, data.data(), data.size());
        char byte;
        recv(c, &byte, 1, 0); // until the client closes
        close(c);
    });
    commObj* o = newObj(l.port);
    ASSERT_EQ(o->commFunc.commOpen(o), 0);
    EXPECT_EQ(tcpPriv(o)->maxRecv, 100u);
    std::vector<u8> in(data.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // everything has arrived
    i32 err = 0;
    // How many bytes this returns is left open between 1 and 1000. The exact read then fetches the
    // rest: if 100 came first, 1134 remain, and with at most 100 per receive that takes at least
    // 12 receives.
    i32 first = o->commFunc.commReadAvailable(o, in.data(), 1000, &err);
    EXPECT_GT(first, 0);
    EXPECT_LE(first, 1000);
    ASSERT_EQ(o->commFunc.commRead(o, in.data() + first, (u32)in.size() - (u32)first), 0);
    EXPECT_EQ(in, data);
    EXPECT_EQ(o->commFunc.commClose(o), 0);
    peer.join();
}

TEST_F(TcpTest, WithNonBlockingDisabledAnAcceptWaitsInsideAccept)
{
    trTestVec[TST_DISABLENONBLOCKING] = TestFlagEntry{1, 0};
    commObj* lo = newObj(0, closedPort());
    ASSERT_EQ(lo->commFunc.commInitInbound(lo), 0);
    char text[TCP_VALUE_PORT_SIZE];
    ASSERT_EQ(lo->commFunc.commGetValue(lo, 2, text), 1);
    u16 port = (u16)std::stoi(text);
    commObj* acc = commNewCommMethod(pool, nullptr);
    ASSERT_EQ(commLoad(acc, COMM_TCPIP), 0);
    int c = -1;
    std::thread caller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c = connectTo(port);
    });
    auto start = Clock::now();
    // The same last argument as in the tests with keys, but with the flag set the call waits in
    // accept itself and returns soon after the caller connects, about 100 ms later.
    EXPECT_EQ(lo->commFunc.commAcceptInbound(lo, acc, 1), 0);
    EXPECT_LT(secondsSince(start), 1.0); // no one-second polling rounds
    // The thread writes c, so it must have ended before c is read below.
    caller.join();
    EXPECT_EQ(acc->commFunc.commClose(acc), 0);
    if (c >= 0)
        close(c);
    EXPECT_EQ(lo->commFunc.commTerminateInbound(lo), 0);
}

TEST_F(TcpTest, DataDumpsShowOnlyTheEndsOfALongBufferUnderCommDetail)
{
    RawListener l;
    commObj* o = newObj(l.port);
    ASSERT_EQ(o->commFunc.commOpen(o), 0);
    int peer = l.acceptOne();
    std::vector<u8> data = pattern(500, 4);
    // Both rounds together write 784 bytes, which stay within the 1000-byte buffer, so each write
    // is reported as buffered and no send takes place in between. A new capture in each round
    // starts the counts from zero.
    for (int cls : {TR_COMMDETAIL, TR_COMMFULL}) {
        TraceCapture trace({cls});
        ASSERT_EQ(o->commFunc.commWrite(o, data.data(), 200), 0);
        // 192 is exactly twice 96, so the two ends would cover the whole buffer and nothing is
        // left out; it marks the largest size that is still dumped in full.
        ASSERT_EQ(o->commFunc.commWrite(o, data.data(), 192), 0);
        size_t ends = cls == TR_COMMDETAIL ? 1 : 0; // only the 200-byte write is cut
        EXPECT_EQ(trace.count("The first 96 bytes"), ends) << cls;
        EXPECT_EQ(trace.count("The last 96 bytes"), ends) << cls;
        EXPECT_EQ(trace.count("bytes buffered"), 2u) << cls;
    }
    EXPECT_EQ(o->commFunc.commClose(o), 0);
    close(peer);
}
