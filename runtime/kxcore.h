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
