// Trace instrumentation: samples that split where the client spends its
// time. The callers call each member while its trace class is on
// (INSTR_CLIENT, INSTR_CLIENT_DETAIL, INSTR_API) and pass the number of the
// sample they have reached; INSTR_VERBOSE adds a line per sample, the last
// sample writes the summary. Output goes through the trace's output
// primitives (runtime/trace.h) and only when the trace can output. errno is
// kept.
#pragma once

#include "runtime/bvttypes.h"

// Client-level samples, states 0 (Entry) to 5 (Exit): client, server and
// network time. The clock is the trace object's, shared with trPrintTime.
enum InstrState : i32 {
    INSTR_ENTRY = 0,
    INSTR_BEFORE_SEND = 1,
    INSTR_AFTER_SEND = 2,
    INSTR_BEFORE_RECV = 3,
    INSTR_AFTER_RECV = 4,
    INSTR_EXIT = 5,
    INSTR_STATE_COUNT = 6
};

// Engine samples, states 0 (Entry) to 19 (Exit): an odd state 2k - 1 is
// "Before" and the even state 2k "After" the k-th step of the engines
// (Process Dirs, Solve Tree, Compute, BeginTxn Verb, File I/O, Compression,
// Data Verb, Confirm Verb, EndTxn Verb).
enum InstrDetailState : i32 {
    INSTR_DETAIL_ENTRY = 0,
    INSTR_DETAIL_BEFORE_PROCESS_DIRS = 1,
    INSTR_DETAIL_AFTER_PROCESS_DIRS = 2,
    INSTR_DETAIL_BEFORE_SOLVE_TREE = 3,
    INSTR_DETAIL_AFTER_SOLVE_TREE = 4,
    INSTR_DETAIL_BEFORE_COMPUTE = 5,
    INSTR_DETAIL_AFTER_COMPUTE = 6,
    INSTR_DETAIL_BEFORE_BEGINTXN = 7,
    INSTR_DETAIL_AFTER_BEGINTXN = 8,
    INSTR_DETAIL_BEFORE_FILE_IO = 9,
    INSTR_DETAIL_AFTER_FILE_IO = 10,
    INSTR_DETAIL_BEFORE_COMPRESSION = 11,
    INSTR_DETAIL_AFTER_COMPRESSION = 12,
    INSTR_DETAIL_BEFORE_DATA_VERB = 13,
    INSTR_DETAIL_AFTER_DATA_VERB = 14,
    INSTR_DETAIL_BEFORE_CONFIRM = 15,
    INSTR_DETAIL_AFTER_CONFIRM = 16,
    INSTR_DETAIL_BEFORE_ENDTXN = 17,
    INSTR_DETAIL_AFTER_ENDTXN = 18,
    INSTR_DETAIL_EXIT = 19,
    INSTR_DETAIL_STATE_COUNT = 20
};

// Programming-interface samples, states 0 (Session init) to 11 (Terminate).
enum InstrApiState : i32 {
    INSTR_API_INIT = 0,
    INSTR_API_START_TXN = 1,
    INSTR_API_END_TXN = 2,
    INSTR_API_START_SEND = 3,
    INSTR_API_END_SEND = 4,
    INSTR_API_START_QUERY = 5,
    INSTR_API_END_QUERY = 6,
    INSTR_API_START_GET_DATA = 7,
    INSTR_API_END_GET_DATA = 8,
    INSTR_API_START_GET_OBJ = 9,
    INSTR_API_END_GET_OBJ = 10,
    INSTR_API_TERMINATE = 11,
    INSTR_API_STATE_COUNT = 12
};

void trPrintInstr(i32 state);
void trPrintInstrDetail(i32 state);
void trPrintInstrAPI(i32 state);
