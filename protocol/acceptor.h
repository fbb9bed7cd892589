// Inbound acceptor: the listening side of server-prompted scheduling. An
// AcceptorObj owns a listening communication object on the client port,
// reports the address and port to give the server, and accepts the server's
// connection into a communication object the caller supplies (the
// scheduler's session object hands it its own, so the accepted connection
// becomes the session's). Its accept loop (acceptor) starts a named thread
// through the thread manager for each connection; no deliverable calls it.
//
// Lifecycle: new_AcceptorObj -> acceptorInit (listening) -> any number of
// acceptOne calls -> acceptorTerm (closed) -> acceptorInit again, or
// delete_AcceptorObj. The listening object lives in the acceptor's pool;
// an accepted connection belongs to the object it was accepted into.
//
// Results are the communication layer's (protocol/commobj.h): 0,
// RC_COMM_FAILED (-50), RC_COMM_USER_QUIT (101), RC_COMM_BAD_METHOD (156),
// RC_NO_MEMORY (102). Every failure is written to the error log.
#pragma once

#include "protocol/commobj.h"
#include "runtime/bvttypes.h"

struct optionBlock;
struct ThreadMgrObject;
struct AcceptorObj;

// Routine run on a new thread for each connection the loop accepts; it gets
// an AcceptConnection it owns and returns the thread's result.
typedef int (*AcceptorSessionFn)(void* connection);

// What the session routine of the loop gets: a tracked allocation (release
// it with bvtFree), the accepted object and the pool that holds it (release
// it with mpDestroy once the connection is closed), and the acceptor's user
// data.
struct AcceptConnection {
    commObj* comm;
    int pool;
    void* userData;
};

// Room the caller gives acceptorGetValue: the longer of the address text
// and the port text, terminator included.
constexpr size_t ACCEPTOR_VALUE_SIZE = 65;
constexpr u8 ACCEPTOR_VALUE_ADDRESS = 1;
constexpr u8 ACCEPTOR_VALUE_PORT = 2;

// Name of each loop thread.
constexpr const char* ACCEPTOR_THREAD_NAME = "Session Function";

struct AcceptorPrivate {
    commObj* listening;          // in the acceptor's pool, without a session
    AcceptorSessionFn sessionFn; // null for the scheduler
    void* userData;              // null for the scheduler
    int pool;                    // the acceptor's memory pool
    u16 method;                  // communication method number
    u32 nonBlocking;             // passed to every accept
    const optionBlock* options;  // where CommInfo comes from; the caller's, must outlive the object
    u32 listeningOpen;           // 1 between a successful acceptorInit and acceptorTerm
};

struct AcceptorObj {
    /* 0 */ int (*acceptorInit)(AcceptorObj* obj, const CommInfo* override_);
    /* 1 */ int (*acceptOne)(AcceptorObj* obj, commObj* target);
    /* 2 */ int (*acceptor)(AcceptorObj* obj, ThreadMgrObject* mgr, const CommInfo* override_);
    /* 3 */ int (*acceptorTerm)(AcceptorObj* obj);
    /* 4 */ int (*acceptorGetValue)(AcceptorObj* obj, u8 what, char* out);
    AcceptorPrivate priv;
};

// New acceptor with its pool and listening object, or null (each failure
// logged). The option block is kept by reference.
AcceptorObj* new_AcceptorObj(AcceptorSessionFn sessionFn, void* userData, u16 method, u32 nonBlocking,
                             const optionBlock* options);
// Destroys the pool (and the listening object in it) and frees the object.
// Call acceptorTerm first when it listens. Null is ignored.
void delete_AcceptorObj(AcceptorObj* obj);

// Loads the method and opens the listening socket, with CommInfo from the
// override (methods 1, 12 and 13 only, else 156) or from the option block.
int acceptorInit(AcceptorObj* obj, const CommInfo* override_);
// Waits for one connection and accepts it into target, which the caller
// has loaded (commLoad) with the same method. RC_COMM_FAILED when the
// acceptor does not listen.
int acceptOne(AcceptorObj* obj, commObj* target);
// The accept loop: each round makes a communication object in a pool of its
// own, accepts into it and starts a thread named ACCEPTOR_THREAD_NAME that
// runs the session routine with an AcceptConnection. Returns the rc of the
// round that could not make its object, RC_COMM_USER_QUIT when the user
// quit the wait, or RC_COMM_FAILED when the listening socket is gone.
int acceptor(AcceptorObj* obj, ThreadMgrObject* mgr, const CommInfo* override_);
// Closes the listening socket. 0 or the method's rc.
int acceptorTerm(AcceptorObj* obj);
// what ACCEPTOR_VALUE_ADDRESS: the client address text (empty when
// TCPCLIENTADDRESS is not set); ACCEPTOR_VALUE_PORT: the listening port as
// decimal text. out holds ACCEPTOR_VALUE_SIZE bytes. The method's result
// (1); any other what gives 0 and writes nothing.
int acceptorGetValue(AcceptorObj* obj, u8 what, char* out);

// A new communication object without a session in a new pool, loaded with
// the acceptor's method and given its CommInfo from the override (methods
// 1, 12, 13, else 156) or the option block. 0 with *comm and *pool set; on
// failure the rc (102 when the pool or the object cannot be had) and
// nothing is left behind.
int createInboundCommObject(AcceptorPrivate* priv, commObj** comm, int* pool, const CommInfo* override_);
