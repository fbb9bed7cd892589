// Start and stop of the whole core. Every deliverable calls kxCoreInit
// first and kxCoreCleanUp last.
#pragma once

// Allocator statics (with the trace's log hook, so that the allocator's
// refusal lines reach the error log and the trace), pool table,
// communication method table and mutex, file-layer mutex, bmMutex, then the
// message object (nine null severity callbacks). Returns 0, or 102 when the
// message object cannot be made.
int kxCoreInit();
// Communication shutdown, the message object, the communication,
// file-layer and bm mutexes, all pools, the process information's
// tracked blocks (program directory, privilege record) and, last, all
// tracked memory.
// Returns 0.
int kxCoreCleanUp();

// ---- Stop request ----
// One process-wide flag that a program's signal handlers set instead of
// doing any work inside the handler. The waits of the core read it: the
// transport gives up an interrupted send or receive as a lost connection,
// and the programs' yield hooks, progress callbacks, console reads and
// sleeps end what they are doing. Setting it is async-signal-safe; it is
// never cleared by the core (only by kxClearStop, for tests).
void kxRequestStop();
// 1 once a stop was requested, else 0.
int kxStopRequested();
void kxClearStop();
