// LZW compression of object data: the compressor that turns an object's bytes
// into the compressed stream stored on the server, and the expander that turns
// such a stream back into the bytes. Both work on a stream in pieces and keep
// their place between calls, so a caller can feed input and drain output in
// buffers of any size it has at hand.
//
// Stream format (stored on the server; it must keep reading back):
//   byte 0 0xF1, byte 1 0xD9,
//   byte 2 bits 0-4 the widest code (maxBits), bit 6 set for streams of the
//          current code reader (clear: older writer, older reader), bit 7 set
//          by the compressor and ignored on reading;
//   then the codes: variable width from 9 bits, packed least significant bit
//   first in groups of eight codes (n bytes for eight n-bit codes), code 256
//   CLEAR, first table code 257, the last group cut to the bytes its bits need.
#pragma once

#include "runtime/bvttypes.h"

// Stream header.
constexpr u8 CM_MAGIC_1 = 0xF1;
constexpr u8 CM_MAGIC_2 = 0xD9;
constexpr u8 CM_HDR_BITS_MASK = 0x1F;   // maxBits of the stream
constexpr u8 CM_HDR_CURRENT = 0x40;     // codes for the current reader
constexpr u8 CM_HDR_WRITER = 0x80;      // always written, never tested
constexpr u32 CM_HEADER_LEN = 3;

// Code widths and the special codes.
constexpr u32 CM_INIT_BITS = 9;
constexpr u32 CM_COMPRESS_MAX_BITS = 12;
constexpr u32 CM_EXPAND_MAX_BITS = 16;
constexpr u32 CM_CLEAR = 256;
constexpr u32 CM_FIRST_FREE = 257;

// The compressor's output buffer must hold at least this many bytes (one
// whole code group); the expander's at least one byte.
constexpr u32 CM_MIN_COMPRESS_OUTPUT = 12;

// Status values of the data calls.
constexpr u32 CM_STATUS_NEED_INPUT = 2;   // all input taken: give more, or end
constexpr u32 CM_STATUS_OUTPUT_READY = 3; // *produced bytes are in the output
constexpr u32 CM_STATUS_FINISHED = 4;     // the stream is done (rc 121)

// Return codes of this module (the shared ones are in runtime/bvttypes.h:
// RC_NO_MEMORY 102, RC_INVALID_PARM 109, RC_FINISHED 121, RC_BAD_STREAM 150).
constexpr int CM_RC_BAD_STATE = 114;        // data call on an object in no valid state
constexpr int CM_RC_NOT_COMPRESSED = 129;   // stream does not begin with F1 D9
constexpr int CM_RC_TOO_MANY_BITS = 130;    // stream wider than the expander allows

struct CmCompressState;
struct CmExpandState;

// Compressor of one stream at a time. Calling rules of cmCompressData:
//   status 2: all input was taken; call again with the next input, or with no
//             input (null or length 0) to end the stream. The bytes produced
//             so far stay in the output buffer: pass the same buffer again.
//   status 3: the output holds *produced bytes; move them on and call again
//             with a fresh output buffer and, while the stream is not ended,
//             the same input (the compressor keeps its place in it).
//   rc 121 with status 4: the stream is finished (also on the first call of
//             an empty stream, which yields no bytes at all).
// rc 109 for a missing argument, an output buffer of fewer than 12 bytes or
// an input that does not fit the rules above; 114 before a successful init.
struct CompressionObj {
    int (*cmInitCompress)(CompressionObj* obj, u16 maxBits);
    int (*cmCompressData)(CompressionObj* obj, const u8* in, u32 inLen, u8* out, u32 outLen,
                          u32* produced, u32* status);
    void (*cmEndCompress)(CompressionObj* obj);
    CmCompressState* priv;
};

// Expander of one stream at a time. Calling rules of cmExpandData as for the
// compressor; the stream is ended by a call with no input once all of its
// bytes were given (repeat while the status is 3). Besides 0 and 121:
//   129 the stream does not begin with F1 D9, 130 its maxBits exceeds the
//   object's, 150 (RC_BAD_STREAM) the stream is corrupt: a header width below
//   9, a code that names no string yet, a stream cut inside its header or
//   inside its last code group. After 129, 130 or 150 every data call returns
//   the same code until the next init.
struct ExpansionObj {
    int (*cmInitExpand)(ExpansionObj* obj, u16 maxBits);
    int (*cmExpandData)(ExpansionObj* obj, const u8* in, u32 inLen, u8* out, u32 outLen,
                        u32* produced, u32* status);
    void (*cmEndExpand)(ExpansionObj* obj);
    CmExpandState* priv;
};

// Allocates a compressor with zeroed private state (tracked allocator); null
// when either allocation fails. The caller owns it: cmDeleteCompression.
CompressionObj* cmNewCompression();
// Ends the object (frees its tables), then frees it. Null is ignored.
void cmDeleteCompression(CompressionObj* obj);
// Prepares a new stream: maxBits is clamped to 9..12. Tables are kept from an
// earlier init when large enough. 0, or 102 when the tables cannot be had
// (the object stays usable for a later init).
int cmInitCompress(CompressionObj* obj, u16 maxBits);
int cmCompressData(CompressionObj* obj, const u8* in, u32 inLen, u8* out, u32 outLen,
                   u32* produced, u32* status);
// Frees the tables; a data call after it returns 114 until the next init.
void cmEndCompress(CompressionObj* obj);

ExpansionObj* cmNewExpansion();
void cmDeleteExpansion(ExpansionObj* obj);
// Prepares a new stream: maxBits (the widest stream accepted) is clamped to
// 9..16. 0, or 102 when the tables cannot be had.
int cmInitExpand(ExpansionObj* obj, u16 maxBits);
int cmExpandData(ExpansionObj* obj, const u8* in, u32 inLen, u8* out, u32 outLen,
                 u32* produced, u32* status);
void cmEndExpand(ExpansionObj* obj);
