// The communication object: creation, CommInfo from the options, method
// loading, the forwarding operations and the process-wide method table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "protocol/commglobal.h"
#include "protocol/commobj.h"
#include "runtime/kxcore.h"
#include "runtime/mempool.h"
#include "runtime/optblock.h"
#include "unixware/pstcp.h"

namespace {

// A stand-in for the session object: only its pool base is read here.
struct FakeSession {
    // Room for a pointer at the offset where the communication code looks for the pool base. The
    // bytes start as zero, so a session without setBase() has a null base.
    alignas(8) u8 bytes[COMM_SESS_POOL_BASE_OFFSET + 16] = {};
    void setBase(void* base) { std::memcpy(bytes + COMM_SESS_POOL_BASE_OFFSET, &base, sizeof base); }
    SessionObject* sess() { return reinterpret_cast<SessionObject*>(bytes); }
};

// Each test gets a freshly started core, one pool and a zeroed option block. Objects from newObj()
// have no session and find their parameters through the pool handle.
class CommObjTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kxCoreInit(), 0);
        pool = mpCreate(8);
        ASSERT_GT(pool, 0);
        opts = std::make_unique<optionBlock>();
    }
    void TearDown() override { kxCoreCleanUp(); }

    commObj* newObj()
    {
        commObj* o = commNewCommMethod(pool, nullptr);
        EXPECT_NE(o, nullptr);
        return o;
    }

    int pool = -1;
    std::unique_ptr<optionBlock> opts;
};

// An empty method vector means that every slot is null, which is compared as raw bytes against a
// zeroed table.
bool methodVectorEmpty(const commObj* o)
{
    commMethodTable empty{};
    return std::memcmp(&o->commMethodFunc, &empty, sizeof empty) == 0;
}

void fillTcpOptions(optionBlock* o)
{
    o->tcpPortNum = 1500;
    o->tcpClientPortNum = 1501;
    std::strcpy(o->tcpClientAddr, "client.example");
    // Exactly eight bytes are copied, without a terminator, which is why the tests compare this
    // name with memcmp.
    std::memcpy(o->plvServerName, "PLVSRV  ", 8);
    std::memset(o->tcpServerAddr, 'a', OPT_NAME_SIZE - 1); // a name of the full 64 characters
    o->tcpServerAddr[OPT_NAME_SIZE - 1] = '\0';
    o->tcpWindowSize = 65536;
    o->tcpBuffSize = 31744;
    o->tcpDebug = 1;
    o->tcpDelay = 1;
}

} // namespace

TEST_F(CommObjTest, NewObjectHasTheGenericVectorAndAnEmptyMethodVector)
{
    commObj* o = newObj();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->session, nullptr);
    EXPECT_EQ(o->poolHandle, pool);
    EXPECT_EQ(o->commFunc.commLoad, commLoad);
    EXPECT_EQ(o->commFunc.commInit, commInit);
    EXPECT_EQ(o->commFunc.commRead, commRead);
    EXPECT_EQ(o->commFunc.commTerminate, commTerminate);
    EXPECT_EQ(o->commFunc.commGetLastError, commGetLastError);
    // Looking at the vector as an array of pointers also covers the operations that are not
    // compared by name above, so a slot left out of the installation shows up here.
    void* const* slots = reinterpret_cast<void* const*>(&o->commFunc);
    for (int i = 0; i < COMM_FUNC_SLOTS; ++i)
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    EXPECT_TRUE(methodVectorEmpty(o));

    CommInfo* ci = commGetCommInfo(o);
    ASSERT_NE(ci, nullptr);
    CommInfo zero;
    // memset clears padding as well, which matters because the two blocks are compared byte by
    // byte.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(ci, &zero, sizeof zero), 0);
    EXPECT_EQ(sizeofCommInfo(), sizeof(TcpCommInfo));
}

TEST_F(CommObjTest, SessionObjectFindsCommInfoThroughThePoolBaseWhereverThePoolIsMapped)
{
    // A pool of one block, as the session's pool is; the session stores the
    // base once the pool holds its first allocation.
    int one = mpCreate(16);
    // This allocation has to come before the address is asked for and stored in the session.
    ASSERT_NE(mpAlloc(one, 64), nullptr);
    auto* base = static_cast<u8*>(mpGetShmPoolAddr(one));
    ASSERT_NE(base, nullptr);
    FakeSession client;
    client.setBase(base);

    commObj* o = commNewCommMethod(one, client.sess());
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->session, client.sess());
    CommInfo* ci = commGetCommInfo(o);
    ASSERT_NE(ci, nullptr);
    // The object stores a distance and not an address: a block 0x200 bytes behind the base is
    // stored as 0x200. This is what lets another mapping find it.
    EXPECT_EQ(o->commInfoRef, (uintptr_t)(reinterpret_cast<u8*>(ci) - base)); // pool-relative
    ASSERT_EQ(commLoad(o, COMM_TCPIP), 0);
    u32 port = 2345;
    // The port is set before the pool is copied, so that finding 2345 in the copy proves the agent
    // reached the right block.
    ASSERT_EQ(o->commFunc.commSetCommOption(o, TCP_FIELD_SERVER_PORT, &port), 1);

    // The agent sees the same bytes at another address: it re-installs the
    // generic vector, points the object at its own session and finds the block.
    std::vector<u8> mapped(16 * 1024);
    std::memcpy(mapped.data(), base, mapped.size());
    FakeSession agent;
    agent.setBase(mapped.data());
    // The object lies at the same distance from the start in both mappings, so its offset in the
    // client's pool is added to the agent's base.
    auto* agentObj = reinterpret_cast<commObj*>(mapped.data() + (reinterpret_cast<u8*>(o) - base));
    // Function addresses and the session pointer belong to the client and mean nothing in another
    // process, so both have to be replaced before the object is used.
    commNewCommLoad(agentObj);
    commSetSessPtr(agentObj, agent.sess());
    CommInfo* agentCi = commGetCommInfo(agentObj);
    // The agent's base plus the unchanged offset: the result lies in the copy and not in the
    // client's pool.
    EXPECT_EQ(reinterpret_cast<u8*>(agentCi), mapped.data() + o->commInfoRef);
    EXPECT_EQ(agentCi->tcp.serverPort, 2345u);
    // The client had TCP loaded when the pool was copied. Installing the generic vector again
    // empties the method vector, so the agent would have to load a method itself.
    EXPECT_TRUE(methodVectorEmpty(agentObj));

    // Offset zero stands for no parameter block, so the result is null and not the pool base.
    agentObj->commInfoRef = 0;
    EXPECT_EQ(commGetCommInfo(agentObj), nullptr);

    FakeSession noBase; // a session that does not hold its base yet
    // The offset cannot be worked out without a base, so creation fails instead of returning an
    // object that has no parameter block.
    EXPECT_EQ(commNewCommMethod(one, noBase.sess()), nullptr);
    mpDestroy(one);
}

TEST_F(CommObjTest, SetCommInfoFillsTheTcpLayoutForMethodsOneAndTwelve)
{
    fillTcpOptions(opts.get());
    // Both methods use the TCP layout, although commLoad accepts only the first of them. Filling
    // the parameters and loading a method are separate steps.
    for (u16 method : {COMM_TCPIP, COMM_FYXIO}) {
        commObj* o = newObj();
        ASSERT_EQ(setCommInfo(o, opts.get(), method), 0) << method;
        const TcpCommInfo& t = commGetCommInfo(o)->tcp;
        EXPECT_EQ(t.serverPort, 1500u);
        EXPECT_EQ(t.clientPort, 1501u);
        EXPECT_STREQ(t.clientAddr, "client.example");
        EXPECT_EQ(std::memcmp(t.commServerName, "PLVSRV  ", 8), 0);
        // The option holds 64 characters and a terminator, so equality proves that the longest
        // name fits without being cut.
        EXPECT_STREQ(t.serverAddr, opts->tcpServerAddr);
        EXPECT_EQ(t.windowSize, 65536u);
        EXPECT_EQ(t.buffSize, 31744u);
        EXPECT_EQ(t.debug, 1u);
        EXPECT_EQ(t.noDelay, 1u);
    }
}

TEST_F(CommObjTest, SetCommInfoFillsTheOtherLayoutsAndRefusesUnknownMethods)
{
    std::strcpy(opts->sym_dest_name, "SYMDEST ");
    std::strcpy(opts->TP_name, "TPNAME");
    opts->dCPICBufSize = 4096;
    // The third byte is zero, so a string copy would stop early. The result is compared as bytes
    // too, which shows that their order is kept.
    std::memcpy(opts->ipxSocket, "\x85\x22\x00\x01", 4);
    std::strcpy(opts->ipxServerAddress, "0000000100A0");
    // Only the last of the node's bytes is set and checked, so a copy that stopped short of the
    // end would be noticed.
    opts->ipxServerNode[5] = 0x42;
    opts->ipxServerSock1 = 0x22;
    opts->ipxBuffSize = 8192;
    std::strcpy(opts->serverbiosName, "SERVERBIOS");
    opts->lanAdapter = 3;
    std::strcpy(opts->pipeName, "\\PIPE\\BVTSERV");
    std::strcpy(opts->servqueueName, "\\QUEUES\\Q");
    opts->shmPortNum = 1510;

    // One object is used for all the layouts, and each is read back before the next call fills the
    // same block again.
    commObj* o = newObj();
    ASSERT_EQ(setCommInfo(o, opts.get(), COMM_SNALU62), 0);
    EXPECT_STREQ(commGetCommInfo(o)->sna.symDest, "SYMDEST ");
    EXPECT_STREQ(commGetCommInfo(o)->sna.tpName, "TPNAME");
    EXPECT_EQ(commGetCommInfo(o)->sna.buffSize, 4096u);
    ASSERT_EQ(setCommInfo(o, opts.get(), COMM_IPXSPX), 0);
    const IpxCommInfo& ipx = commGetCommInfo(o)->ipx;
    EXPECT_EQ(std::memcmp(&ipx.socket, "\x85\x22\x00\x01", 4), 0);
    EXPECT_STREQ(ipx.serverAddr, "0000000100A0");
    EXPECT_EQ(ipx.serverNode[5], 0x42);
    EXPECT_EQ(ipx.serverSock1, 0x22);
    EXPECT_EQ(ipx.buffSize, 8192u);
    ASSERT_EQ(setCommInfo(o, opts.get(), COMM_NETBIOS), 0);
    EXPECT_STREQ(commGetCommInfo(o)->netbios.serverName, "SERVERBIOS");
    EXPECT_EQ(commGetCommInfo(o)->netbios.adapter, 3u);
    ASSERT_EQ(setCommInfo(o, opts.get(), COMM_NAMEDPIPES), 0);
    EXPECT_STREQ(commGetCommInfo(o)->pipe.pipeName, "\\PIPE\\BVTSERV");
    ASSERT_EQ(setCommInfo(o, opts.get(), COMM_SHAREDMEM), 0);
    EXPECT_STREQ(commGetCommInfo(o)->shm.queueName, "\\QUEUES\\Q");
    EXPECT_EQ(commGetCommInfo(o)->shm.port, 1510u);

    // A refused method must not leave a half-filled block, so the bytes after each refusal are
    // compared with this copy.
    CommInfo before;
    std::memcpy(&before, commGetCommInfo(o), sizeof before);
    for (u16 method : {0, 2, 3, 4, 5, 10, 13, 14, 0xFFFF}) {
        EXPECT_EQ(setCommInfo(o, opts.get(), method), RC_COMM_BAD_METHOD) << method;
        EXPECT_EQ(std::memcmp(commGetCommInfo(o), &before, sizeof before), 0) << method;
    }
}

TEST_F(CommObjTest, LoadingTcpRunsItsGlobalInitOnceAndGivesEveryObjectTheSameVector)
{
    commObj* a = newObj();
    commObj* b = newObj();
    ASSERT_EQ(commLoad(a, COMM_TCPIP), 0);
    EXPECT_EQ(a->method, COMM_TCPIP);
    EXPECT_EQ(a->commMethodFunc.Open, TcpOpen);
    EXPECT_EQ(a->commMethodFunc.GetLastError, TcpGetLastError);
    EXPECT_EQ(commGlobalFunctionTable[COMM_TCPIP][COMM_GLOBAL_INIT].fn, TcpInit);
    EXPECT_EQ(commGlobalFunctionTable[COMM_TCPIP][COMM_GLOBAL_INIT].hasRun, 1);
    EXPECT_EQ(commGlobalFunctionTable[COMM_TCPIP][COMM_GLOBAL_TERM].fn, TcpEnd);
    // Loading installs the terminate entry but does not run it; that is left to the global
    // terminate.
    EXPECT_EQ(commGlobalFunctionTable[COMM_TCPIP][COMM_GLOBAL_TERM].hasRun, 0);

    // A later load finds the entry taken and runs no init, even one that has
    // not run.
    commGlobalFunctionTable[COMM_TCPIP][COMM_GLOBAL_INIT].hasRun = 0;
    ASSERT_EQ(commLoad(b, COMM_TCPIP), 0);
    EXPECT_EQ(commGlobalFunctionTable[COMM_TCPIP][COMM_GLOBAL_INIT].hasRun, 0);
    EXPECT_EQ(std::memcmp(&a->commMethodFunc, &b->commMethodFunc, sizeof(commMethodTable)), 0);

    // After clean-up and a new start-up the next load initialises again.
    kxCoreCleanUp();
    ASSERT_EQ(kxCoreInit(), 0);
    // The core was restarted, so a new pool is needed; a and b came from the old one and are not
    // touched again.
    pool = mpCreate(8);
    commObj* c = newObj();
    ASSERT_EQ(commLoad(c, COMM_TCPIP), 0);
    EXPECT_EQ(commGlobalFunctionTable[COMM_TCPIP][COMM_GLOBAL_INIT].hasRun, 1);
}

TEST_F(CommObjTest, AMethodThatCannotBeLoadedLeavesEveryOperationAtItsUnsetValue)
{
    commObj* o = newObj();
    // TCP is loaded first so that there is something to clear: a failed load must empty the vector
    // and not leave the previous method's functions in it.
    ASSERT_EQ(commLoad(o, COMM_TCPIP), 0);
    for (u16 method : {0, 6, 12, 13}) {
        EXPECT_EQ(commLoad(o, method), RC_COMM_BAD_METHOD) << method;
        EXPECT_TRUE(methodVectorEmpty(o)) << method;
    }
    // The refused load of method 6 must leave no trace in the process-wide table either.
    EXPECT_EQ(commGlobalFunctionTable[6][COMM_GLOBAL_INIT].fn, nullptr);

    char buf[64] = "untouched";
    i32 err = 0;
    commFuncTable& f = o->commFunc;
    EXPECT_EQ(f.commOpen(o), 0);
    // With no method loaded, a return of 0 does not mean that data arrived; buf is checked at the
    // end to show that nothing was written.
    EXPECT_EQ(f.commRead(o, buf, 10), 0);
    EXPECT_EQ(f.commReadAvailable(o, buf, 10, &err), -1);
    // err starts at 0, so -1 proves that the forwarding function sets it although no method ran.
    EXPECT_EQ(err, -1);
    EXPECT_EQ(f.commWrite(o, buf, 10), 0);
    EXPECT_EQ(f.commFlush(o), 0);
    EXPECT_EQ(f.commClose(o), 0);
    f.commAbort(o);
    EXPECT_EQ(f.commInitInbound(o), 0);
    EXPECT_EQ(f.commAcceptInbound(o, o, 0), 0);
    EXPECT_EQ(f.commTerminateInbound(o), 0);
    // Without a method the value and option calls return 1 and touch nothing. Once TCP is loaded,
    // an option index out of range gives 0 instead.
    EXPECT_EQ(f.commGetValue(o, 2, buf), 1);
    EXPECT_EQ(f.commSetCommOption(o, 0, buf), 1);
    EXPECT_EQ(f.commGetCommOption(o, 0, buf), 1);
    EXPECT_EQ(f.commGetLastError(o), 0);
    EXPECT_STREQ(buf, "untouched");
}

TEST_F(CommObjTest, GlobalTerminateRunsEachTerminateEntryOnce)
{
    // A lambda without captures is needed for the plain function pointer, so the counter has to be
    // static. It is set back to zero below in case the test is repeated in one process.
    static int terms = 0;
    terms = 0;
    // This is installed before the load, so the load finds the terminate slot taken while the init
    // slot is still free. The function counts its calls and returns 5.
    ASSERT_EQ(commInstallGlobalFunc(COMM_TCPIP, COMM_GLOBAL_TERM, [](int) { return ++terms, 5; }), 1);
    commObj* o = newObj();
    ASSERT_EQ(commLoad(o, COMM_TCPIP), 0); // the first installer keeps the terminate entry
    EXPECT_EQ(commGlobalFunctionTable[COMM_TCPIP][COMM_GLOBAL_INIT].fn, TcpInit);

    // The entry for TCP returns 5, but the result is that of the last method visited, so a failure
    // code from an earlier method does not reach the caller.
    EXPECT_EQ(commGlobalTerminate(), 0); // the rc of method 13, which has no entry
    EXPECT_EQ(commGlobalTerminate(), 0);
    EXPECT_EQ(terms, 1);
    EXPECT_EQ(commTerminate(COMM_TCPIP), 0); // already ran

    EXPECT_EQ(commInstallGlobalFunc(0, COMM_GLOBAL_INIT, TcpInit), 0);
    // Methods 0 and 14 lie just outside the table's usable range of 1 to 13, and in the next call
    // 2 is one past the two kinds, init and terminate. All of them are refused with 0.
    EXPECT_EQ(commInstallGlobalFunc(14, COMM_GLOBAL_INIT, TcpInit), 0);
    EXPECT_EQ(commInstallGlobalFunc(2, 2, TcpInit), 0);
    EXPECT_EQ(commCallGlobalFunc(14, COMM_GLOBAL_INIT), 0);
}

TEST_F(CommObjTest, TcpOptionsAreSetAndGotByIndexAndOtherIndexesTouchNothing)
{
    commObj* o = newObj();
    ASSERT_EQ(commLoad(o, COMM_TCPIP), 0);
    commFuncTable& f = o->commFunc;
    for (u8 i : {TCP_FIELD_SERVER_PORT, TCP_FIELD_CLIENT_PORT, TCP_FIELD_WINDOW_SIZE, TCP_FIELD_DEBUG,
                 TCP_FIELD_NO_DELAY, TCP_FIELD_BUFF_SIZE}) {
        // Each index gets a value of its own, 1000 for index 0 up to 1005 for index 5, so a value
        // stored in the wrong field can be recognised.
        u32 in = 1000u + i, out = 0;
        ASSERT_EQ(f.commSetCommOption(o, i, &in), 1);
        ASSERT_EQ(f.commGetCommOption(o, i, &out), 1);
        EXPECT_EQ(out, in) << (int)i;
    }
    // Reading the structure directly is needed as well: if set and get mixed up the same two
    // fields, the round trip above would still pass.
    const TcpCommInfo& t = commGetCommInfo(o)->tcp;
    EXPECT_EQ(t.serverPort, 1000u);
    EXPECT_EQ(t.buffSize, 1005u);
    EXPECT_EQ(t.noDelay, 1004u);

    ASSERT_EQ(f.commSetCommOption(o, TCP_FIELD_SERVER_NAME, "ABCDEFGH"), 1);
    std::string longName(100, 'x');
    ASSERT_EQ(f.commSetCommOption(o, TCP_FIELD_SERVER_ADDR, longName.c_str()), 1);
    ASSERT_EQ(f.commSetCommOption(o, TCP_FIELD_CLIENT_ADDR, "10.0.0.1"), 1);
    char name[COMM_SERVER_NAME_SIZE];
    char addr[COMM_TCP_ADDR_SIZE];
    ASSERT_EQ(f.commGetCommOption(o, TCP_FIELD_SERVER_NAME, name), 1);
    EXPECT_EQ(std::memcmp(name, "ABCDEFGH", 8), 0);
    ASSERT_EQ(f.commGetCommOption(o, TCP_FIELD_SERVER_ADDR, addr), 1);
    EXPECT_EQ(std::string(addr), std::string(64, 'x')); // cut to the field, terminated
    ASSERT_EQ(f.commGetCommOption(o, TCP_FIELD_CLIENT_ADDR, addr), 1);
    EXPECT_STREQ(addr, "10.0.0.1");

    // The calls below use the first index past the last field and the largest possible one;
    // neither may change a byte of the block.
    CommInfo before;
    std::memcpy(&before, commGetCommInfo(o), sizeof before);
    char out[8] = "keep";
    u32 v = 7;
    EXPECT_EQ(f.commGetCommOption(o, TCP_FIELD_COUNT, out), 0);
    EXPECT_EQ(f.commSetCommOption(o, TCP_FIELD_COUNT, &v), 0);
    EXPECT_EQ(f.commSetCommOption(o, 255, &v), 0);
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(std::memcmp(commGetCommInfo(o), &before, sizeof before), 0);

    // Loading a whole block copies every field.
    commObj* other = newObj();
    ASSERT_EQ(commLoad(other, COMM_TCPIP), 0);
    other->commFunc.commLoadCommOptions(other, commGetCommInfo(o));
    EXPECT_EQ(std::memcmp(&commGetCommInfo(other)->tcp, &commGetCommInfo(o)->tcp, sizeof(TcpCommInfo)), 0);
}

TEST_F(CommObjTest, OtherMethodsSetAndGetTheirFieldsUpToTheLastOne)
{
    struct Case {
        const char* name;
        int (*set)(commObj*, u8, const void*);
        int (*get)(commObj*, u8, void*);
        // The number of fields, so the last valid index is one less and the number itself is the
        // first one refused.
        u8 fields;
    };
    const Case cases[] = {
        {"SNA", SnaSetCommObjOption, SnaGetCommObjOption, 5},
        {"IPX", IpxSetCommObjOption, IpxGetCommObjOption, 7},
        {"NETBIOS", NetbiosSetCommObjOption, NetbiosGetCommObjOption, 5},
        {"PIPE", PipeSetCommObjOption, PipeGetCommObjOption, 1},
        {"SHM", ShmSetCommObjOption, ShmGetCommObjOption, 2},
    };
    commObj* o = newObj();
    for (const Case& c : cases) {
        char out[128] = {};
        // Only the get is tried at the last valid index; together with the refusal at the next one
        // it fixes the upper limit for every method.
        EXPECT_EQ(c.get(o, c.fields - 1, out), 1) << c.name;
        EXPECT_EQ(c.get(o, c.fields, out), 0) << c.name;
        EXPECT_EQ(c.set(o, c.fields, "x"), 0) << c.name;
    }
    // These functions are called directly and not through the object's vector, so no method has to
    // be loaded first.
    ASSERT_EQ(PipeSetCommObjOption(o, 0, "\\PIPE\\OTHER"), 1);
    EXPECT_STREQ(commGetCommInfo(o)->pipe.pipeName, "\\PIPE\\OTHER");
    u32 port = 1777;
    ASSERT_EQ(ShmSetCommObjOption(o, 1, &port), 1);
    EXPECT_EQ(commGetCommInfo(o)->shm.port, 1777u);
}

TEST_F(CommObjTest, CopyCommCopiesThePrivateAreaAndTheParameterBlock)
{
    commObj* a = newObj();
    commObj* b = newObj();
    // A pattern other than zero is used, because a new object's private area might already match
    // if it were all zero.
    std::memset(a->methodPrivate, 0x5A, COMM_PRIVATE_SIZE);
    fillTcpOptions(opts.get());
    ASSERT_EQ(setCommInfo(a, opts.get(), COMM_TCPIP), 0);
    commCopyComm(a, b);
    EXPECT_EQ(std::memcmp(a->methodPrivate, b->methodPrivate, COMM_PRIVATE_SIZE), 0);
    EXPECT_EQ(std::memcmp(commGetCommInfo(a), commGetCommInfo(b), sizeof(CommInfo)), 0);
    // The contents are equal but the addresses differ: b keeps a block of its own, so a later
    // change through one object does not reach the other.
    EXPECT_NE(commGetCommInfo(a), commGetCommInfo(b));
    EXPECT_EQ(commDestroyCommMethod(b), 0);
}
