// The trusted communication agent bvttca: a set-user-id root program that
// carries one client's server session in the client's shared session pool.
// This module owns the agent's start-up checks, its private view of the
// pool, and the request loop.
//
// The agent trusts nothing it finds in shared memory. It checks that the
// segment and the semaphore set were made by its caller's real user id
// with no access for others and that the segment has a session pool's
// size; it then works on a private mirror of the segment, refreshed at
// each request and checked before use: every offset and length must lie
// inside the segment, and the communication object, the password-file
// information and the password are the agent's own and never read from
// the client's memory. It takes no path, command or format text from the
// pool or its environment (which it clears): its message catalog lies
// below its own program's directory, the server (name, address, port,
// method) and the password directory come from the stanza of the system
// options file beside it that the caller's SERVERNAME names, and every
// such directory and file must be root's alone. No mail program is run. A
// password-expired request is served only after this agent got the
// server's expired answer. It keeps root's rights only while a request that
// reads or writes the password file runs; meanwhile every blockable signal
// is blocked, the caller's file-size limit does not apply, and no trace
// record or error-log line is written. It never dumps core and cannot be
// attached to. The shared segment is marked for removal once attached.
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"

// The whole program: argument, caller and build checks, attach, serve.
// Returns only the exit status of a refused start; a served session ends
// the process with exit.
int tcaAgentMain(int argc, char** argv);

// The agent's checks and copy-in of one pool, on a private image of a
// segment (size bytes) with the session data at privOff, for the fuzz
// target: the layout is read, the password-file information built, and two
// requests are copied in and out. -1 for an image of no possible size, 1
// when the layout is refused, 2 plus the number of requests copied in.
int tcaAgentCopyInImage(const u8* image, size_t size, i64 privOff);
