// Getting object data through the programming interface: bvtBeginGetData
// asks the server for a list of objects (whole, or byte ranges), the server
// streams them (BeginObjData, data verbs, EndObjData per object, EndTxn at
// the end), and bvtGetObj, bvtGetData, bvtEndGetObj and bvtEndGetData pull
// them verb by verb into the caller's buffers. A verb that does not fit
// stays in the session's verb buffer and is delivered first by the next
// call; compressed objects are expanded on the fly. The lead and block
// headers of the object's data stream never reach the caller.
//
// The stream reader works through a GetSource, so that it reads the
// session's stream in the library and any verb sequence in its fuzz target.
// Every verb is checked against its length before a field of it is used: a
// verb too short for its fields gives 136.
#pragma once

#include "api/apihandle.h"
#include "runtime/bvttypes.h"

struct ExpansionObj;

constexpr int API_RC_TOO_MANY_IDS = 2029;
constexpr int API_RC_NO_LIST = 2063;
constexpr int API_RC_NO_DATABLK = 2001;
constexpr int API_RC_ZERO_BUFFER = 2008;
constexpr int API_RC_NO_BUFFER = 2009;
constexpr int API_RC_NO_PARTIAL = 2231;
constexpr int API_RC_MORE_DATA = BVT_RC_MORE_DATA;
constexpr int API_RC_MOUNT_WAIT = 9;       // the server waits for a volume
constexpr u8 API_REASON_NO_MATCH = 5;      // an abort reason that means "nothing (more) here"
constexpr u32 API_MOUNT_WAIT_TRIES = 60;   // bvtGetObj's repetitions while the server waits for a mount

// Verb codes of the get stream.
constexpr u8 VB_OBJRTRV = 72;
constexpr u8 VB_OBJRTRVPARTIAL = 73;
constexpr u8 VB_BEGINOBJDATA = 80;
constexpr u8 VB_ENDOBJDATA = 81;
constexpr u8 VB_PARTIALOBJDATA = 82;
constexpr u32 BEGINOBJDATA_LEN = 12; // 4 id high, 8 id low
constexpr u32 ENDOBJDATA_LEN = 13;   // 12 status
constexpr u32 OBJRTRV_FIXED = 10;
constexpr u32 OBJRTRV_ENTRY = 8;
constexpr u32 OBJRTRVPARTIAL_ENTRY = 24;
constexpr u32 API_LEAD_OFFSET = 11;  // compression byte and lead before the application's bytes
constexpr u32 API_EXPAND_BUFFER = 32768;
constexpr u32 API_EXT_EXPAND_BUFFER = 0xFFFF4;

// Where the reader's verbs come from.
struct GetSource {
    // Receives one verb into buf (bufSize bytes, header checked). 0 or rc.
    int (*recvVerb)(void* ctx, u8* buf);
    // Answers a Confirm of the stream with "go on". 0 or rc.
    int (*confirmResp)(void* ctx);
    void* ctx;
    u8* buf;
    u32 bufSize;
    u32 extended; // the session uses extended data verbs: the larger expander buffer
};

struct GetInfo {
    u16 firstVerb;     // 1 until the object's first data verb
    u16 compressed;
    u32 streamOpen;    // 1 until the stream's EndTxn was read
    u32 mountWait;
    // The object data lead and block headers.
    u32 leadSeen;
    u32 blockKnown;
    u8 header[9];
    u16 headerCount;
    u64 remaining;
    u16 streamVersion;
    // The current verb's payload still to deliver (uncompressed), or still
    // held by the expander (compressed).
    u32 pendingCode;
    const u8* payload;
    u32 payloadLen;
    u32 payloadPos;
    u32 inputPending;
    // The expander and its output.
    ExpansionObj* exp;
    u8* outBuf;
    u32 outSize;
    u32 outLen;
    u32 outPos;
    u32 expStatus;
    u32 drained;
    // EndObjData read (its status kept for after the drain).
    u32 endSeen;
    u8 endStatus;
    // 0 while the object runs; then 121 or the failure, returned again.
    int doneRc;
};

// SearchObj: reads the stream up to the object's BeginObjData. 0 found;
// 121 when the stream ended without it (also at once when it had ended
// before); 9 when the server waits for a volume under mount wait; a
// server reason; 131 for a verb out of place; 136 for a short verb.
int apiGetSearch(GetInfo* g, const GetSource* src, const ObjectId* id);
// Resets the per-object fields (InitGetInfo) and releases the previous
// object's expander.
void apiGetInitObject(GetInfo* g);
// Delivers the current object's next bytes into data (RestoreObj with the
// left-over delivery). 2200 more follows; 121 complete; 9 a mount wait;
// 150 a stream version other than 2 or corrupt compressed data; 130, 131,
// 136, 102, a server reason, or the receive rc. Failures other than 9 are
// sticky for the object.
int apiGetRead(GetInfo* g, const GetSource* src, DataBlk* data);
// Releases the object's expander and output buffer.
void apiGetReleaseObject(GetInfo* g);
// Frees the get record with what it holds.
void apiFreeGetInfo(GetInfo* g);

// Test hook: the pause between bvtGetObj's repetitions while the server
// waits for a volume (default one second).
void apiSetMountWaitPause(void (*pause)());
