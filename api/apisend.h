// Sending object data through the programming interface: bvtSendObj (the
// object's insert verb and optionally its first bytes), bvtSendData and
// bvtEndSendObj. The object's data stream is a 10-byte lead (stream
// version 2, one file-data block of unknown size) and the application's
// bytes, carried in Data verbs (ExtendedData verbs of up to 1,048,564 data
// bytes on a session with extended verbs) behind the compression byte, and
// LZW-compressed when the server's rule and the options ask for it.
//
// Every call sends all the bytes it was given (a compressed object keeps
// the compressor's partial output in the session's verb buffer between
// calls); an object that got no byte sends no data verb. Once an object
// has failed after its insert verb went out, the transaction is marked so
// that bvtEndTxn never commits it.
#pragma once

#include "api/apihandle.h"
#include "runtime/bvttypes.h"

struct FileSpec;
struct CompressionObj;

constexpr int API_RC_NO_COPYGROUP = 2082;  // an archive of a file without a bound copy group
constexpr int API_RC_BAD_MC_OVERRIDE = 2025;
constexpr int API_RC_NOT_BOUND = BVT_RC_NOT_BOUND;
constexpr int API_RC_COMPRESSION_GREW = 155;
constexpr int API_RC_NO_COMPRESSOR = 154;

constexpr u32 API_LEAD_LEN = 10;           // 0x02 0x02 and eight 0xFF
constexpr u32 API_DATA_VERB_ROOM = 32764;  // data bytes of a Data verb
constexpr u32 API_EXT_DATA_VERB_ROOM = 0xFFFF4; // of an ExtendedData verb
constexpr u64 API_COMPRESS_MIN_ESTIMATE = 2049; // smaller streams are never compressed

// The object being sent.
struct ApiObjRecord {
    u16 kind;            // 1 backup file, 2 backup directory, 6 archive file, 29 archive directory
    FileSpec* spec;
    u8 objType;
    ObjectAttributes attr; // the caller's, pointers included
    u32 reserved;
    u32 taken;           // bytes taken by the last data call
    char* description;   // archives: a copy, or null
    u16 compression;     // 0 plain, 2 LZW
    u16 mountFlag;       // flag byte of the insert verb
};

struct SendInfo {
    u32 leadWritten;
    u64 inputBytes;      // stream bytes handed on so far (lead included)
    u64 outputBytes;     // compressed bytes sent so far
    u16 pendingFlag;     // 1 until the first data verb went out
    u8* netAttrib;
    u32 netAttribLen;
    ApiObjRecord* obj;
    CompressionObj* comp;
    // The verb data area the compressor is filling (null: none open).
    u8* outArea;
    u32 outRoom;
};

// Frees a send record with everything it holds.
void apiFreeSendRecord(SendInfo* s);
// Frees the handle's send record, if any, and clears the pointer.
void apiFreeSendInfo(SessionBlock* sb);
