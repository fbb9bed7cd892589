// Where the running program lives: its absolute path, found from the name it
// was started by, or from the running executable itself in a set-user-id process.
#pragma once

// 1 when the process runs with another user's rights than its real user's
// (effective and real user id differ, or the kernel marked the start secure,
// as it does for every set-user-id start). Name, PATH and environment then come
// from a user who must not choose what the process trusts.
int psIsSetUidProcess();

// Replaces the set-user-id test (tests); null restores the platform's.
typedef int (*psSetUidProbeFn)(void);
void psSetSetUidProbe(psSetUidProbeFn probe);

// Finds the program's absolute path. In a set-user-id process it is the
// running executable, whatever argv0 says. Otherwise:
//  - an empty name gives 0 and leaves *pathOut as it is;
//  - a name without "/" is searched along PATH (an empty element is the
//    working directory); each element but the last must hold an executable
//    regular file of that name, the last is taken as it is; no PATH: -1;
//  - a name with "/" is taken as it is;
//  - a relative result gets the working directory and "/" in front, and
//    unless it ends with "/" it must be an executable regular file.
// Returns 0 with *pathOut a tracked copy (the caller frees it with BVT_FREE),
// or -1 when the program cannot be found.
int psWhoAmI(const char* argv0, char** pathOut);
