// Inbound acceptor: owns the listening communication object of
// server-prompted scheduling and its memory pool, accepts connections into
// objects its callers supply, and runs the accept loop that hands each
// connection to a thread of the thread manager.
#include "protocol/acceptor.h"

#include <cstring>

#include "runtime/bvtmem.h"
#include "runtime/mempool.h"
#include "runtime/psthread.h"
#include "runtime/trace.h"
#include "unixware/pstcp.h"

namespace {

// Pool blocks hold one communication object and its CommInfo, the pool's
// block header and the alignment of both items: whole kilobytes.
constexpr size_t kPoolBytes =
    sizeof(PoolBlock) + ((sizeof(commObj) + MP_ITEM_ALIGN - 1) / MP_ITEM_ALIGN) * MP_ITEM_ALIGN +
    ((sizeof(CommInfo) + MP_ITEM_ALIGN - 1) / MP_ITEM_ALIGN) * MP_ITEM_ALIGN;
// Adding 1023 before the division rounds up: 1024 bytes give 1, 1025 give 2. The assertion stops
// the build when the sum no longer lands on 2 KB, for instance after one of the structures has
// grown past it.
constexpr i32 kPoolKb = (i32)((kPoolBytes + 1023) / 1024);
static_assert(kPoolKb == 2, "an object and its CommInfo fit a 2 KB block");

bool overrideMethodOk(u16 method)
{
    return method == COMM_TCPIP || method == COMM_FYXIO || method == COMM_TCPIP_SSL;
}

// CommInfo of a loaded object from the override or the option block; 0 or
// the rc.
int fillCommInfo(commObj* comm, const AcceptorPrivate* priv, const CommInfo* override_)
{
    // The override wins over the option block. Only this branch checks the method here; without an
    // override the number goes on to setCommInfo, whose rc is returned unchanged.
    if (override_ != nullptr) {
        if (!overrideMethodOk(priv->method))
            return RC_COMM_BAD_METHOD;
        TcpLoadCommObjOptions(comm, override_);
        return 0;
    }
    return setCommInfo(comm, priv->options, priv->method);
}

} // namespace

// Takes the pool, the object and the listening communication object in that order, and each
// failure gives back what was taken before it. No socket is opened here: listeningOpen starts at
// 0, so accepts answer RC_COMM_FAILED until acceptorInit succeeds.
AcceptorObj* new_AcceptorObj(AcceptorSessionFn sessionFn, void* userData, u16 method, u32 nonBlocking,
                             const optionBlock* options)
{
    int pool = mpCreate(kPoolKb);
    if (pool < 0) {
        trLogPrintf(TR_POS, TR_ERROR, "new_AcceptorObj: Error allocating memory pool\n");
        return nullptr;
    }
    auto* obj = static_cast<AcceptorObj*>(BVT_MALLOC((long)sizeof(AcceptorObj)));
    if (obj == nullptr) {
        trLogPrintf(TR_POS, TR_ERROR, "new_AcceptorObj: Error allocating memory pool\n");
        mpDestroy(pool);
        return nullptr;
    }
    *obj = AcceptorObj{acceptorInit, acceptOne, acceptor, acceptorTerm, acceptorGetValue,
                       AcceptorPrivate{nullptr, sessionFn, userData, pool, method, nonBlocking, options, 0}};
    obj->priv.listening = commNewCommMethod(pool, nullptr);
    if (obj->priv.listening == nullptr) {
        trLogPrintf(TR_POS, TR_ERROR, "new_AcceptorObj: Error: Insufficient memory to allocate comm object.\n");
        // The listening object would have come from this pool, so the pool and the acceptor itself
        // are all there is to release.
        mpDestroy(pool);
        BVT_FREE(obj);
        return nullptr;
    }
    return obj;
}

void delete_AcceptorObj(AcceptorObj* obj)
{
    if (obj == nullptr)
        return;
    // The pool number is read from the object, so the pool must go before the object is freed.
    mpDestroy(obj->priv.pool);
    BVT_FREE(obj);
}

int acceptorInit(AcceptorObj* obj, const CommInfo* override_)
{
    AcceptorPrivate* p = &obj->priv;
    commObj* lo = p->listening;
    // The steps depend on their order: the method is loaded, then CommInfo is filled in, then the
    // socket is opened from it. A failure at any step returns without touching listeningOpen.
    int rc = lo->commFunc.commLoad(lo, p->method);
    if (rc != 0) {
        trLogPrintf(TR_POS, TR_ERROR, "acceptorInit: Error %d loading comm object.\n", rc);
        return rc;
    }
    rc = fillCommInfo(lo, p, override_);
    if (rc != 0)
        return rc;
    rc = lo->commFunc.commInitInbound(lo);
    if (rc != 0) {
        trLogPrintf(TR_POS, TR_ERROR, "acceptorInit: Error %d initializing comm object.\n", rc);
        return rc;
    }
    // Set only once commInitInbound has succeeded; acceptOne and the accept loop both test this
    // flag before they use the socket.
    p->listeningOpen = 1;
    return rc;
}

int acceptOne(AcceptorObj* obj, commObj* target)
{
    AcceptorPrivate* p = &obj->priv;
    commObj* lo = p->listening;
    // A listening object that never listened has no socket to wait on.
    int rc = p->listeningOpen ? lo->commFunc.commAcceptInbound(lo, target, p->nonBlocking) : RC_COMM_FAILED;
    if (rc != 0)
        trLogPrintf(TR_POS, TR_ERROR, "acceptOne: Error %d accepting inbound connection\n", rc);
    // A quit wait closes the listening socket.
    if (rc == RC_COMM_USER_QUIT)
        p->listeningOpen = 0;
    // Errors other than a user quit leave listeningOpen as it was, so the next call on a listening
    // acceptor waits on the same socket again.
    return rc;
}

int acceptorTerm(AcceptorObj* obj)
{
    AcceptorPrivate* p = &obj->priv;
    commObj* lo = p->listening;
    int rc = lo->commFunc.commTerminateInbound(lo);
    // Cleared even when the termination reports an error, so no later accept waits on this socket
    // until acceptorInit has succeeded again.
    p->listeningOpen = 0;
    if (rc != 0)
        trLogPrintf(TR_POS, TR_ERROR, "acceptorTerm: Error %d terminating connection\n", rc);
    return rc;
}

int acceptorGetValue(AcceptorObj* obj, u8 what, char* out)
{
    if (what != ACCEPTOR_VALUE_ADDRESS && what != ACCEPTOR_VALUE_PORT)
        return 0;
    commObj* lo = obj->priv.listening;
    return lo->commFunc.commGetValue(lo, what, out);
}

// Works on locals and stores *comm and *pool only at the end, so a failure leaves the caller's
// values as they were. The object lives in newPool, which makes destroying that pool the whole
// cleanup after any failed step.
int createInboundCommObject(AcceptorPrivate* priv, commObj** comm, int* pool, const CommInfo* override_)
{
    int newPool = mpCreate(kPoolKb);
    if (newPool < 0) {
        trLogPrintf(TR_POS, TR_ERROR, "createInboundCommObject: Error allocating memory pool\n");
        return RC_NO_MEMORY;
    }
    // A pool per connection lets a session thread release its own object without disturbing the
    // listening object or other connections.
    commObj* c = commNewCommMethod(newPool, nullptr);
    if (c == nullptr) {
        trLogPrintf(TR_POS, TR_ERROR,
                    "createInboundCommObject: Error: Insufficient memory to allocate comm object.\n");
        mpDestroy(newPool);
        return RC_NO_MEMORY;
    }
    int rc = c->commFunc.commLoad(c, priv->method);
    if (rc != 0) {
        trLogPrintf(TR_POS, TR_ERROR, "createInboundCommObject: Error %d loading comm object.\n", rc);
        mpDestroy(newPool);
        return rc;
    }
    rc = fillCommInfo(c, priv, override_);
    if (rc != 0) {
        mpDestroy(newPool);
        return rc;
    }
    *comm = c;
    *pool = newPool;
    return 0;
}

int acceptor(AcceptorObj* obj, ThreadMgrObject* mgr, const CommInfo* override_)
{
    AcceptorPrivate* p = &obj->priv;
    for (;;) {
        // The object is made before the wait, so each round that fails to accept has a pool to
        // destroy. The loop owns the connection and its pool until a thread has started; from then
        // on they belong to the session routine.
        commObj* conn = nullptr;
        int connPool = -1;
        int rc = createInboundCommObject(p, &conn, &connPool, override_);
        if (rc != 0)
            return rc;

        commObj* lo = p->listening;
        rc = p->listeningOpen ? lo->commFunc.commAcceptInbound(lo, conn, p->nonBlocking) : RC_COMM_FAILED;
        if (rc != 0) {
            trLogPrintf(TR_POS, TR_ERROR, "Error %d accepting inbound connection\n", rc);
            // Nothing was accepted, so the pool is released without the commClose that the later
            // failure paths need.
            mpDestroy(connPool);
            // After the user quit the wait (which closes the listening
            // socket) or with a listening socket that failed, every further
            // round would fail at once: the loop ends instead of spinning.
            if (rc == RC_COMM_USER_QUIT) {
                p->listeningOpen = 0;
                return rc;
            }
            // Also catches an acceptor that never listened or was terminated, since the test of
            // listeningOpen above yields this same code.
            if (rc == RC_COMM_FAILED)
                return rc;
            // Any other code costs only this attempt: the next round starts with a new object in a
            // new pool.
            continue;
        }
        if (Trace[TR_COMM])
            trPrintf(TR_POS, "Incoming connection accepted\n");

        // The record is allocated rather than kept on the stack because the session thread goes on
        // using it after this round has ended.
        auto* rec = static_cast<AcceptConnection*>(BVT_MALLOC((long)sizeof(AcceptConnection)));
        if (rec == nullptr) {
            trLogPrintf(TR_POS, TR_ERROR, "Error allocating %d bytes of memory.\n", (int)sizeof(AcceptConnection));
            // Close first, then destroy the pool: the object, with the function table used for
            // this call, lies inside it.
            conn->commFunc.commClose(conn);
            mpDestroy(connPool);
            continue;
        }
        *rec = AcceptConnection{conn, connPool, p->userData};
        rc = mgr->thrd_BeginNamedThread(mgr, p->sessionFn, rec, nullptr, ACCEPTOR_THREAD_NAME, nullptr);
        // On success the loop must not touch rec, conn or connPool again, as the new thread may
        // already have released them. On failure no thread took them over, so all three are
        // released here, and the loop goes on to the next connection.
        if (rc != 0) {
            conn->commFunc.commClose(conn);
            mpDestroy(connPool);
            BVT_FREE(rec);
            trLogPrintf(TR_POS, TR_GENERAL, "Error %d starting session thread.\n", rc);
        }
    }
}
