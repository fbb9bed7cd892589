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
// pool: the password file's directory is the system's, its name must be a
// plain file name, and no mail program is run. It keeps root's rights
// only while a request that reads or writes the password file runs, and
// writes no error-log line meanwhile.
#pragma once

// The whole program: argument, caller and build checks, attach, serve.
// Returns only the exit status of a refused start; a served session ends
// the process with exit.
int tcaAgentMain(int argc, char** argv);
