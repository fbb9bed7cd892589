// The spine of the backup-archive client: start-up in its fixed order, the
// command loop, the dispatcher that runs one parsed command by its code,
// the scheduler's run-command callback, the per-command reset and the two
// shut-downs.
//
// Signals never do work in a handler: CleanUp only sets the core's stop flag
// (kxRequestStop). The transport then gives up the interrupted exchange as
// a lost session, the engines and callbacks stop, and the main flow, which
// looks at the flag after each command and each line read, runs the
// interrupt clean-up (message 11159, the statistics so far, the session
// closed, exit status 255).
#pragma once

#include "cli/bvtccb.h"
#include "runtime/bvttypes.h"

struct SessionObject;

// main's body: bvcInit, then bvcLoop; the return code of the last command
// (or of a failed start-up). main maps it with psExitStatus.
int bvcmain(int argc, char** argv);
// Start-up. 0, or ends the process (exit status 11, 255 or the parser's code).
int bvcInit(int argc, char** argv);
// Runs commands until the last one; its return code.
int bvcLoop(int argc, char** argv);
// Runs the parsed command of cb; its return code as a signed 16-bit value.
i16 DoFunc(bvtcCB* cb);
// The scheduler's run-command callback: parses line and runs it (a MACRO
// line runs the whole macro, stopping at a code other than 0 and 4).
int schCallBack(char* line, void* cbData);
// Per-command reset of the control block and the session's access names.
void LoopCleanUp();
// Orderly shut-down; runs once.
void BvcNormalCleanUp(bvtcCB* cb);
// Handler of SIGINT, SIGQUIT, SIGTERM (and SIGHUP outside SCHEDULE): sets
// the stop flag; a second signal finds it set and is ignored.
void CleanUp(int signal);
// When a stop was requested: the interrupt clean-up and exit status 255;
// else returns at once.
void bvcStopIfRequested();
SessionObject* GetSessionAddress();
// Start-up allocation failure: a plain line on standard output, exit 255.
[[noreturn]] void OutOfMemory(int line);

