// The inbound acceptor against real loopback connections: a test thread
// plays the server and calls the address and port the acceptor reports;
// accepting into a supplied object, listening again after terminating,
// the methods it refuses, and the accept loop with its session threads.
// test-label: server
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/acceptor.h"
#include "protocol/commobj.h"
#include "runtime/bvtmem.h"
#include "runtime/mempool.h"
#include "runtime/optblock.h"
#include "runtime/psmutex.h"
#include "runtime/psthread.h"
#include "tests/support/testcore.h"
#include "unixware/pstcp.h"
#include "tests/support/testnet.h"

namespace {

// A loopback port nothing listens on (it was free a moment ago).
u16 freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which makes bind choose a free one; getsockname then reads back which
    // it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        a.sin_port = 0;
    // The socket was never connected, so closing it leaves no waiting state behind and the port
    // can be bound again at once.
    close(fd);
    return ntohs(a.sin_port);
}

// The server's side of one exchange: sends what, then reads what comes
// back until the acceptor's side closes. The bytes read.
std::string serverExchange(u16 port, const std::string& what)
{
    int fd = connectTo(port);
    // The text differs from an empty string, because an empty reply is a valid result: it means
    // the connection was made and closed without data.
    if (fd < 0)
        return "<no connection>";
    // Without MSG_NOSIGNAL, sending to a peer that has already closed would raise SIGPIPE and end
    // the whole test program.
    send(fd, what.data(), what.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[64];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative value an error such as a reset. Both end the
        // exchange with the bytes collected so far.
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    close(fd);
    return got;
}

// Sets up the core, an option block that points the acceptor at a free loopback port, and a pool
// from which target() makes connection objects. Derived fixtures choose the thread mode through
// multithreaded().
class AcceptorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The mode is set before the core starts. The virtual call works here because SetUp runs
        // after the derived object is complete, which would not be so in the constructor.
        psSetThreadMode(multithreaded());
        ASSERT_TRUE(core.start("acceptor_test"));
        opts = std::make_unique<optionBlock>();
        opts->tcpBuffSize = 1024;
        opts->tcpWindowSize = 32768;
        opts->tcpClientPortNum = freePort();
        std::strcpy(opts->tcpClientAddr, "127.0.0.1");
        pool = mpCreate(8);
        ASSERT_GT(pool, 0);
    }
    void TearDown() override
    {
        core.stop();
        // Puts the mode back so that a multithreaded test does not pass it on to the next one.
        psSetThreadMode(0);
    }
    virtual int multithreaded() const { return 0; }

    // A loaded object of the caller, as the scheduler's session supplies.
    commObj* target()
    {
        commObj* c = commNewCommMethod(pool, nullptr);
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(commLoad(c, COMM_TCPIP), 0);
        return c;
    }
    std::string errorLogText() const
    {
        // The file is opened anew on each call, so the text includes what was logged since the
        // last look.
        std::ifstream f(core.errorLog());
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    u16 listeningPort(AcceptorObj* a)
    {
        char text[ACCEPTOR_VALUE_SIZE] = {};
        EXPECT_EQ(a->acceptorGetValue(a, ACCEPTOR_VALUE_PORT, text), 1);
        // The acceptor reports the port as decimal text, which is converted here for connectTo and
        // the comparisons.
        return (u16)std::atoi(text);
    }

    TestCore core;
    std::unique_ptr<optionBlock> opts;
    int pool = -1;
};

TEST_F(AcceptorTest, AcceptsTheServersCallIntoTheSuppliedObjectAndListensAgainAfterTerm)
{
    AcceptorObj* a = new_AcceptorObj(nullptr, nullptr, COMM_TCPIP, (u32)psUseNonBlockingSockets(), opts.get());
    ASSERT_NE(a, nullptr);
    // The second round uses the same acceptor, so it passes only if acceptorTerm released the port
    // and left the object fit for another acceptorInit.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(a->acceptorInit(a, nullptr), 0) << round;
        char addr[ACCEPTOR_VALUE_SIZE] = {};
        EXPECT_EQ(a->acceptorGetValue(a, ACCEPTOR_VALUE_ADDRESS, addr), 1);
        EXPECT_STREQ(addr, "127.0.0.1");
        u16 port = listeningPort(a);
        EXPECT_EQ(port, (u16)opts->tcpClientPortNum) << round; // the client port, free again after Term

        std::string reply;
        // The call needs its own thread because acceptOne waits on this one. It may connect before
        // acceptOne is reached, since the socket has been listening since acceptorInit.
        std::thread server([&] { reply = serverExchange(port, "CSPrompt"); });
        commObj* conn = target();
        ASSERT_EQ(a->acceptOne(a, conn), 0);
        // Eight bytes are read into nine zeroed ones, so the text is always terminated for the
        // comparison.
        char got[9] = {};
        ASSERT_EQ(conn->commFunc.commRead(conn, got, 8), 0);
        EXPECT_STREQ(got, "CSPrompt");
        ASSERT_EQ(conn->commFunc.commWrite(conn, "resp", 4), 0);
        EXPECT_EQ(conn->commFunc.commClose(conn), 0); // flushes
        // The join has to follow the close: the server thread reads until this side closes. Only
        // after the join may reply be read without a lock.
        server.join();
        EXPECT_EQ(reply, "resp");

        EXPECT_EQ(a->acceptorTerm(a), 0);
        EXPECT_LT(connectTo(port), 0); // nothing listens any more
    }
    delete_AcceptorObj(a);
}

TEST_F(AcceptorTest, ValuesOtherThanAddressAndPortGiveZeroAndWriteNothing)
{
    AcceptorObj* a = new_AcceptorObj(nullptr, nullptr, COMM_TCPIP, 0, opts.get());
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->acceptorInit(a, nullptr), 0);
    for (u8 what : {0, 3, 255}) {
        char out[ACCEPTOR_VALUE_SIZE];
        // The buffer is filled completely and compared by length, so even a single terminator
        // written into it would show.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(a->acceptorGetValue(a, what, out), 0) << (int)what;
        EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'x'));
    }
    EXPECT_EQ(a->acceptorTerm(a), 0);
    delete_AcceptorObj(a);
}

TEST_F(AcceptorTest, AnOverrideBlockChoosesThePort)
{
    AcceptorObj* a = new_AcceptorObj(nullptr, nullptr, COMM_TCPIP, 0, opts.get());
    ASSERT_NE(a, nullptr);
    CommInfo ci{};
    // A second free port is taken for the override block, while opts keeps the one from SetUp; the
    // port reported has to be the one from the block.
    ci.tcp.clientPort = freePort();
    ci.tcp.buffSize = 512;
    ASSERT_EQ(a->acceptorInit(a, &ci), 0);
    EXPECT_EQ(listeningPort(a), ci.tcp.clientPort);
    EXPECT_EQ(a->acceptorTerm(a), 0);
    delete_AcceptorObj(a);
}

TEST_F(AcceptorTest, MethodsOtherThanTcpFailAtLoadingAndTheObjectStaysUsable)
{
    for (u16 method : {COMM_TOLVANE, COMM_SNALU62, COMM_SHAREDMEM, COMM_FYXIO, COMM_TCPIP_SSL}) {
        AcceptorObj* a = new_AcceptorObj(nullptr, nullptr, method, 0, opts.get());
        ASSERT_NE(a, nullptr);
        CommInfo ci{};
        EXPECT_EQ(a->acceptorInit(a, nullptr), RC_COMM_BAD_METHOD) << method;
        // A second init on the same object, now with an override block, has to fail in the same
        // way; the first failure leaves nothing that changes the result.
        EXPECT_EQ(a->acceptorInit(a, &ci), RC_COMM_BAD_METHOD) << method;
        commObj* conn = target();
        EXPECT_EQ(a->acceptOne(a, conn), RC_COMM_FAILED) << method; // it never listened
        delete_AcceptorObj(a);
    }
    std::string log = errorLogText();
    EXPECT_NE(log.find("acceptorInit: Error 156 loading comm object."), std::string::npos);
    EXPECT_NE(log.find("acceptOne: Error -50 accepting inbound connection"), std::string::npos);
}

TEST_F(AcceptorTest, AcceptingAfterTermFailsAndInitListensAgain)
{
    AcceptorObj* a = new_AcceptorObj(nullptr, nullptr, COMM_TCPIP, 0, opts.get());
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->acceptorInit(a, nullptr), 0);
    ASSERT_EQ(a->acceptorTerm(a), 0);
    // This object goes through a failed accept first and is then used for the successful one, so a
    // failure must leave it loaded and usable.
    commObj* conn = target();
    EXPECT_EQ(a->acceptOne(a, conn), RC_COMM_FAILED);
    // The scheduler's recovery: listen again and accept.
    ASSERT_EQ(a->acceptorInit(a, nullptr), 0);
    u16 port = listeningPort(a);
    std::string reply;
    std::thread server([&] { reply = serverExchange(port, "x"); });
    ASSERT_EQ(a->acceptOne(a, conn), 0);
    // The byte sent is never read, so the server side may see a reset instead of an orderly close.
    // serverExchange ends on either, and the reply is not checked.
    EXPECT_EQ(conn->commFunc.commClose(conn), 0);
    server.join();
    EXPECT_EQ(a->acceptorTerm(a), 0);
    delete_AcceptorObj(a);
}

// ---- The accept loop ----

struct LoopState {
    // Guards served, which the session threads append to while the test thread looks at its size.
    std::mutex m;
    std::vector<AcceptConnection*> served; // released by the test once the loop has ended
    void* userData = nullptr;
};

// Runs on a session thread: reads four bytes and sends them back with an exclamation mark, so
// "abc0" returns as "abc0!". If the read fails, it closes without replying.
int echoSession(void* p)
{
    auto* c = static_cast<AcceptConnection*>(p);
    auto* st = static_cast<LoopState*>(c->userData);
    char buf[5] = {};
    if (c->comm->commFunc.commRead(c->comm, buf, 4) == 0) {
        c->comm->commFunc.commWrite(c->comm, buf, 4);
        c->comm->commFunc.commWrite(c->comm, "!", 1);
    }
    // The client's exchange ends with this close, before the entry is added to served. A test
    // therefore has to wait for the count and cannot rely on having received the reply.
    c->comm->commFunc.commClose(c->comm);
    std::lock_guard<std::mutex> l(st->m);
    // The connection is handed to the list rather than freed here; the test destroys its pool and
    // frees it later.
    st->served.push_back(c);
    return 0;
}

class AcceptorLoopTest : public AcceptorTest {
protected:
    int multithreaded() const override { return 1; }
    int running()
    {
        // Session threads change the count as they come and go, so it is read under the manager's
        // own mutex.
        pkAcquireMutex(mgr->mutex);
        int n = mgr->running;
        pkReleaseMutex(mgr->mutex);
        return n;
    }
    void setRunning(int n)
    {
        pkAcquireMutex(mgr->mutex);
        mgr->running = n;
        pkReleaseMutex(mgr->mutex);
    }
    size_t served(LoopState& st)
    {
        std::lock_guard<std::mutex> l(st.m);
        return st.served.size();
    }
    // Polls, with a generous limit, until cond holds.
    template <class F>
    bool eventually(F cond)
    {
        // 20000 rounds of 500 microseconds give at least ten seconds before the wait is given up.
        for (int i = 0; i < 20000; ++i) {
            if (cond())
                return true;
            usleep(500);
        }
        return cond();
    }
    ThreadMgrObject* mgr = nullptr;
};

TEST_F(AcceptorLoopTest, EachConnectionRunsOnANamedThreadUntilNoObjectCanBeMade)
{
    mgr = new_ThreadMgrObject(nullptr);
    ASSERT_NE(mgr, nullptr);
    LoopState st;
    AcceptorObj* a = new_AcceptorObj(echoSession, &st, COMM_TCPIP, 0, opts.get());
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->acceptorInit(a, nullptr), 0);
    u16 port = listeningPort(a);

    // Starts at 1 so that the final comparison can only pass with a value returned by the loop.
    std::atomic<int> loopRc{1};
    std::thread loop([&] { loopRc = a->acceptor(a, mgr, nullptr); });
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(serverExchange(port, "abc" + std::to_string(i)), "abc" + std::to_string(i) + "!") << i;
    // Waits until all three sessions are recorded and the count is back at 1, the value it has
    // with no session running. The steps below depend on this: they use up the pools and set the
    // count by hand.
    ASSERT_TRUE(eventually([&] { return served(st) == 3 && running() == 1; }));

    // The pool table is full from now on: the round waiting now still has
    // its object, and the next round cannot make one.
    std::vector<int> filler;
    // mpCreate is called until it gives no more handles; the handles are kept so that the pools
    // can be destroyed at the end.
    for (int h; (h = mpCreate(2)) > 0;)
        filler.push_back(h);

    // A session thread that cannot be started: the connection is closed.
    setRunning(THRD_MAX_RUNNING);
    EXPECT_EQ(serverExchange(port, "drop"), "");
    setRunning(1);
    // That round gave its pool back, so one more round waits; its
    // connection is served and the round after it ends the loop.
    EXPECT_EQ(serverExchange(port, "last"), "last!");
    loop.join();
    EXPECT_EQ(loopRc.load(), RC_NO_MEMORY);
    // Once the count is back at 1, the last session has finished and no thread appends to served
    // any more, so the list can be walked without the lock.
    ASSERT_TRUE(eventually([&] { return running() == 1; }));

    for (int h : filler)
        mpDestroy(h);
    ASSERT_EQ(served(st), 4u);
    for (AcceptConnection* c : st.served) {
        EXPECT_EQ(c->userData, &st);
        // The pool handle is read from the connection itself, so the pool has to go before the
        // connection is freed.
        mpDestroy(c->pool);
        BVT_FREE(c);
    }
    std::string log = errorLogText();
    EXPECT_NE(log.find("Error -1 starting session thread."), std::string::npos);
    EXPECT_NE(log.find("createInboundCommObject: Error allocating memory pool"), std::string::npos);
    EXPECT_EQ(a->acceptorTerm(a), 0);
    delete_AcceptorObj(a);
    delete_ThreadMgrObject(mgr);
}

TEST_F(AcceptorLoopTest, TheLoopEndsWhenItsListeningSocketIsGone)
{
    mgr = new_ThreadMgrObject(nullptr);
    ASSERT_NE(mgr, nullptr);
    // The session function gets no user data, which does no harm because no connection is ever
    // accepted and so it never runs.
    AcceptorObj* a = new_AcceptorObj(echoSession, nullptr, COMM_TCPIP, 0, opts.get());
    ASSERT_NE(a, nullptr);
    // The loop is called directly on the test thread, since without a listening socket it returns
    // at once instead of waiting.
    EXPECT_EQ(a->acceptor(a, mgr, nullptr), RC_COMM_FAILED); // never listened
    EXPECT_NE(errorLogText().find("Error -50 accepting inbound connection"), std::string::npos);
    delete_AcceptorObj(a);
    delete_ThreadMgrObject(mgr);
}

} // namespace
