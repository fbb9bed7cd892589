// LZW compressor and expander of object data (see protocol/lzw.h for the
// stream format and the calling rules). This module owns both coders and
// their tables; it never reads past the input it is given nor writes past the
// output buffer it is given, and it refuses a stream it cannot read soundly.
#include "protocol/lzw.h"

#include <cstring>

#include "runtime/bvtmem.h"
#include "runtime/trace.h"

namespace {

// Compressor states.
constexpr u32 CS_NEW = 1;        // new stream: the header is still to be written
constexpr u32 CS_OUT_FULL = 2;   // output was full: resume coding the same input
constexpr u32 CS_CLEAR_DUE = 3;  // output was full when a CLEAR was due
constexpr u32 CS_END_FULL = 4;   // the end was reached, the last group still to write
constexpr u32 CS_WAIT = 5;       // all input taken: more input, or the end
constexpr u32 CS_DONE = 6;

// Expander states.
constexpr u32 XS_HEADER = 1;     // collecting the stream header
constexpr u32 XS_FIRST = 2;      // waiting for the first code
constexpr u32 XS_NEED_IN = 3;    // waiting for more input
constexpr u32 XS_OUT_FULL = 4;   // output was full
constexpr u32 XS_DONE = 5;

// The compressor's string table is a hash table with 16 slots per code, so
// that nearly every byte is coded with a single probe. A slot holds the whole
// entry in one word: key (byte << 12 | prefix code) in bits 0-19, the code in
// bits 20-31; 0 is an empty slot (no code is below 257).
constexpr u32 HASH_SLOTS_PER_CODE_LOG2 = 4;
constexpr u32 KEY_MASK = 0xFFFFF;
constexpr u32 CODE_SHIFT = 20;

// Results of the code readers besides a code (>= 0).
constexpr i32 GC_NEED_INPUT = -1;
constexpr i32 GC_END = -2;
constexpr i32 GC_TRUNCATED = -3;

// Room in the group buffers behind the widest group, so that a code is
// always read or written as one four-byte word.
constexpr u32 GROUP_SLACK = 4;

// Four bytes of a code group as a little-endian word (codes are packed least
// significant bit first), and back.
inline u32 loadLe32(const u8* p)
{
    u32 v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void storeLe32(u8* p, u32 v)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, sizeof v);
}

// Largest code of the first width, after the start and after every CLEAR.
constexpr u32 INIT_MAX_CODE = (1u << CM_INIT_BITS) - 1;

// Largest code after the width grew to n: 2^n - 1, or 2^maxBits once n is
// maxBits, so that it never grows again before a CLEAR. A stream of maxBits
// 9 starts at its widest width and so grows once, to 10 bits, as the classic
// Unix compress readers expect.
inline u32 grownMaxCode(u32 n, u32 maxBits)
{
    return n == maxBits ? 1u << maxBits : (1u << n) - 1;
}

} // namespace

struct CmCompressState {
    u32 hashSize;      // slots: 2^(maxBits + 4)
    u32 nBits;         // current code width
    u32 maxBits;       // 9..12
    u32 maxCode;       // largest code of the current width
    u32 maxMaxCode;    // 2^maxBits
    u32 freeEnt;       // next free code
    u8* out;           // current output buffer
    u32 inPos;         // position in the current input
    u32 outCount;      // bytes produced into the current output buffer
    u32 outLen;
    u32 bitPos;        // bit position in the code group
    u32* hashTab;      // hashSize slots, see HASH_SLOTS_PER_CODE_LOG2
    u32* codeSlot;     // slot of each code in use, to clear the table fast
    u32 tabEntries;    // slots allocated
    u32 pending;       // a group waits for room in the output
    u32 pendingLen;    // its length in bytes
    u32 state;
    u32 hashShift;     // 32 - log2(hashSize): the slot is the key's product's top bits
    u32 prefix;        // current prefix code
    u8 group[CM_COMPRESS_MAX_BITS + GROUP_SLACK];
};

struct CmExpandState {
    u32 nBits;           // current code width
    u32 maxBits;         // 9..16, lowered to the stream's
    u32 streamMaxBits;   // from the header
    u32 clearFlag;       // a CLEAR was read: the next code starts a new group
    u16* prefixTab;      // tabEntries entries each
    u8* suffixTab;
    u8* stack;
    u32 tabEntries;      // 2^maxBits of the init, + 1
    const u8* in;        // current input
    u32 maxCode;         // largest code of the current width
    u32 maxMaxCode;      // 2^maxBits of the stream
    u32 freeEnt;         // next free code
    u32 state;
    u32 inPos;
    u32 inLen;           // 0 while the stream is being ended
    u32 missing;         // bytes still missing from the current group
    u32 groupBytes;      // bytes in the current group
    i32 bitLimit;        // codes start below this bit position
    u32 bitPos;          // bit position in the group
    u32 stackPos;        // the decoded string not yet output: stack[stackPos..tabEntries)
    u32 finchar;         // first byte of the last string
    u32 oldCode;         // previous code
    u32 outCount;        // bytes produced into the current output
    u8 group[CM_EXPAND_MAX_BITS + GROUP_SLACK];
    u32 codeCount;       // codes read, for the messages
    u32 oldReader;       // 1: the stream lacks header bit 6
    u32 literalNext;     // the next code must name a single byte
    // Older code reader only.
    u8 saved[CM_EXPAND_MAX_BITS];
    u32 replayPos;
    u32 replayCount;
    u32 groupReplayed;   // replayed bytes in the current group
    u32 groupCounter;    // groups read at the current width
    u8 header[CM_HEADER_LEN];
    u32 headerLen;
    int failRc;          // sticky failure of the current stream
};

// ---------------------------------------------------------------------------
// Compressor

static int compressInit(CompressionObj* obj, u16 maxBitsIn)
{
    if (obj == nullptr || obj->priv == nullptr)
        return RC_INVALID_PARM;
    CmCompressState& s = *obj->priv;
    u32 maxBits = maxBitsIn;
    if (maxBits >= CM_COMPRESS_MAX_BITS)
        maxBits = CM_COMPRESS_MAX_BITS;
    if (maxBits <= CM_INIT_BITS)
        maxBits = CM_INIT_BITS;
    u32 hashSize = 1u << (maxBits + HASH_SLOTS_PER_CODE_LOG2);

    if (s.hashTab != nullptr && s.tabEntries < hashSize) {
        BVT_FREE(s.hashTab);
        BVT_FREE(s.codeSlot);
        s.hashTab = nullptr;
        s.codeSlot = nullptr;
        s.tabEntries = 0;
    }
    if (s.hashTab == nullptr) {
        s.state = 0;
        s.hashTab = static_cast<u32*>(BVT_MALLOC((long)hashSize * (long)sizeof(u32)));
        if (s.hashTab == nullptr)
            return RC_NO_MEMORY;
        s.codeSlot = static_cast<u32*>(
            BVT_MALLOC((long)(1u << CM_COMPRESS_MAX_BITS) * (long)sizeof(u32)));
        if (s.codeSlot == nullptr) {
            BVT_FREE(s.hashTab);
            s.hashTab = nullptr;
            return RC_NO_MEMORY;
        }
        s.tabEntries = hashSize;
    }

    s.hashSize = hashSize;
    s.maxBits = maxBits;
    s.maxMaxCode = 1u << maxBits;
    s.nBits = CM_INIT_BITS;
    s.maxCode = INIT_MAX_CODE;
    s.freeEnt = CM_FIRST_FREE;
    s.out = nullptr;
    s.inPos = 0;
    s.outCount = 0;
    s.outLen = 0;
    s.bitPos = 0;
    s.pending = 0;
    s.pendingLen = 0;
    s.hashShift = 32 - (maxBits + HASH_SLOTS_PER_CODE_LOG2);
    s.prefix = 0;
    std::memset(s.group, 0, sizeof s.group);
    std::memset(s.hashTab, 0, (size_t)hashSize * sizeof(u32));
    s.state = CS_NEW;
    if (Trace[TR_COMPRESS]) // catalog 22160
        trPrintf(TR_POS, "cmInitCompress: compressing with at most %u bits per code\n", maxBits);
    return RC_OK;
}

// Puts len bytes of the group buffer into the output when they fit, else
// leaves them pending for the next output buffer.
static inline void putGroup(CmCompressState& s, u32 len)
{
    u32 room = s.outLen - s.outCount;
    if (room >= sizeof s.group) {
        std::memcpy(s.out + s.outCount, s.group, sizeof s.group); // bytes past len are overwritten later
        s.outCount += len;
        std::memset(s.group, 0, sizeof s.group);
    } else if (room >= len) {
        std::memcpy(s.out + s.outCount, s.group, len);
        s.outCount += len;
        std::memset(s.group, 0, sizeof s.group);
    } else {
        s.pending = 1;
        s.pendingLen = len;
    }
}

// Writes a pending group into a fresh output buffer (which always has room:
// it holds at least CM_MIN_COMPRESS_OUTPUT bytes and nothing yet).
static inline void writePending(CmCompressState& s)
{
    if (s.pending) {
        std::memcpy(s.out + s.outCount, s.group, s.pendingLen);
        s.outCount += s.pendingLen;
        std::memset(s.group, 0, sizeof s.group);
        s.pending = 0;
        s.pendingLen = 0;
    }
}

// Packs one code into the group; a full group, or the group ended by a width
// change or a CLEAR, goes to the output. True when a group is left pending
// (the output is full). Never called while a group is pending.
static inline __attribute__((always_inline)) bool outputCode(CmCompressState& s, u32 code)
{
    u32 bp = s.bitPos;
    u8* g = s.group + (bp >> 3); // a code starts in byte 10 at most
    storeLe32(g, loadLe32(g) | code << (bp & 7));
    bp += s.nBits;
    if (bp == s.nBits * 8) {
        putGroup(s, s.nBits);
        bp = 0;
    }
    if (s.freeEnt > s.maxCode || code == CM_CLEAR) {
        if (bp > 0) {
            putGroup(s, s.nBits); // completed to n bytes; the rest is filler
            bp = 0;
        }
        if (code == CM_CLEAR) {
            s.nBits = CM_INIT_BITS;
            s.maxCode = INIT_MAX_CODE;
        } else {
            s.nBits++;
            s.maxCode = grownMaxCode(s.nBits, s.maxBits);
            if (Trace[TR_COMPRESS]) // catalog 22175
                trPrintf(TR_POS, "OutputCode: code width now %u bits\n", s.nBits);
        }
    }
    s.bitPos = bp;
    return s.pending != 0;
}

// End of the stream: the partial group's bits rounded up to whole bytes.
// True when everything is in the output.
static bool flushGroup(CmCompressState& s)
{
    writePending(s);
    if (s.bitPos > 0) {
        u32 len = (s.bitPos + 7) / 8;
        s.bitPos = 0;
        putGroup(s, len);
    }
    return s.pending == 0;
}

// Empties the string table: only the slots of the codes in use are touched.
static void clearTable(CmCompressState& s)
{
    for (u32 code = CM_FIRST_FREE; code < s.freeEnt; ++code)
        s.hashTab[s.codeSlot[code]] = 0;
    s.freeEnt = CM_FIRST_FREE;
}

// The string prefix + byte is not in the table (its empty slot is given):
// emits the prefix and enters the string, or starts the table again when it
// is full. Returns the state to stop in when the output filled, else 0.
static inline u32 newString(CmCompressState& s, u32 prefix, u32 key, u32 slot)
{
    bool full = outputCode(s, prefix);
    if (s.freeEnt < s.maxMaxCode) {
        s.hashTab[slot] = key | (s.freeEnt << CODE_SHIFT);
        s.codeSlot[s.freeEnt] = slot;
        s.freeEnt++;
        return full ? CS_OUT_FULL : 0;
    }
    // Table full: start again, and tell the expander with CLEAR.
    clearTable(s);
    if (full)
        return CS_CLEAR_DUE; // emitted first at the next call
    return outputCode(s, CM_CLEAR) ? CS_OUT_FULL : 0;
}

// Codes in[inPos..inLen). Returns the status for the caller. Works on a
// copy of the state, which the output's byte stores cannot alias, so that the
// compiler keeps it in registers; the copy is put back at the end.
static u32 compressBytes(CmCompressState& obj, const u8* in, u32 inLen)
{
    CmCompressState s = obj;
    const u32* const htab = s.hashTab;
    const u32 mask = s.hashSize - 1;
    const u32 shift = s.hashShift;
    u32 ent = s.prefix;
    u32 pos = s.inPos;
    u32 stop = 0; // the state to return in when the output filled

    while (pos < inLen) {
        u32 c = in[pos++];
        u32 key = (c << 12) | ent;
        u32 i = (key * 0x9E3779B1u) >> shift;
        u32 h = htab[i];
        while (h != 0 && (h & KEY_MASK) != key) {
            i = (i + 1) & mask;
            h = htab[i];
        }
        if (h != 0) {
            ent = h >> CODE_SHIFT;
            continue;
        }
        stop = newString(s, ent, key, i);
        ent = c;
        if (stop != 0)
            break;
    }
    s.prefix = ent;
    s.inPos = pos;
    s.state = stop != 0 ? stop : CS_WAIT;
    obj = s;
    return stop != 0 ? CM_STATUS_OUTPUT_READY : CM_STATUS_NEED_INPUT;
}

static int compressData(CompressionObj* obj, const u8* in, u32 inLen, u8* out, u32 outLen,
                        u32* produced, u32* status)
{
    if (obj == nullptr || obj->priv == nullptr || produced == nullptr || status == nullptr)
        return RC_INVALID_PARM;
    CmCompressState& s = *obj->priv;
    *produced = 0;
    if (in == nullptr)
        inLen = 0;

    if (s.state == CS_DONE) {
        *status = CM_STATUS_FINISHED;
        return RC_FINISHED;
    }
    if (s.state < CS_NEW || s.state > CS_DONE) {
        trLogPrintf(TR_POS, TR_COMPRESS,
                    "cmCompressData: Invalid compress state: compressState = %d\n", (int)s.state);
        return CM_RC_BAD_STATE;
    }
    if (s.state == CS_NEW && inLen == 0) {
        s.state = CS_DONE; // an empty stream has no bytes at all
        *status = CM_STATUS_FINISHED;
        return RC_FINISHED;
    }
    if (out == nullptr || outLen < CM_MIN_COMPRESS_OUTPUT)
        return RC_INVALID_PARM;

    u32 st = 0;
    switch (s.state) {
    case CS_NEW:
        s.out = out;
        s.outLen = outLen;
        s.outCount = 0;
        out[0] = CM_MAGIC_1;
        out[1] = CM_MAGIC_2;
        out[2] = (u8)(s.maxBits | CM_HDR_CURRENT | CM_HDR_WRITER);
        s.outCount = CM_HEADER_LEN;
        s.prefix = in[0];
        s.inPos = 1;
        st = compressBytes(s, in, inLen);
        break;

    case CS_OUT_FULL:
    case CS_CLEAR_DUE:
        if (s.inPos > inLen)
            return RC_INVALID_PARM; // not the input the compressor stopped in
        s.out = out;
        s.outLen = outLen;
        s.outCount = 0;
        writePending(s);
        if (s.state == CS_CLEAR_DUE && outputCode(s, CM_CLEAR)) {
            s.state = CS_OUT_FULL;
            st = CM_STATUS_OUTPUT_READY;
            break;
        }
        st = compressBytes(s, in, inLen);
        break;

    case CS_END_FULL:
        s.out = out;
        s.outLen = outLen;
        s.outCount = 0;
        flushGroup(s); // a fresh buffer always takes the last group
        s.state = CS_DONE;
        st = CM_STATUS_OUTPUT_READY;
        break;

    case CS_WAIT:
        if (s.outCount > outLen)
            return RC_INVALID_PARM; // not the buffer the produced bytes are in
        s.out = out;
        s.outLen = outLen;
        if (inLen > 0) {
            s.inPos = 0;
            st = compressBytes(s, in, inLen);
        } else if (outputCode(s, s.prefix)) {
            s.state = CS_END_FULL;
            st = CM_STATUS_OUTPUT_READY;
        } else {
            s.state = flushGroup(s) ? CS_DONE : CS_END_FULL;
            st = CM_STATUS_OUTPUT_READY;
        }
        break;
    }
    *produced = s.outCount;
    *status = st;
    return RC_OK;
}

static void compressEnd(CompressionObj* obj)
{
    if (obj == nullptr || obj->priv == nullptr)
        return;
    CmCompressState& s = *obj->priv;
    if (s.hashTab != nullptr || s.codeSlot != nullptr) {
        if (Trace[TR_COMPRESS]) // catalog 22161
            trPrintf(TR_POS, "cmEndCompress: compression tables released\n");
        BVT_FREE(s.hashTab);
        BVT_FREE(s.codeSlot);
        s.hashTab = nullptr;
        s.codeSlot = nullptr;
        s.tabEntries = 0;
    }
    s.state = 0;
}

CompressionObj* cmNewCompression()
{
    auto* obj = static_cast<CompressionObj*>(BVT_CALLOC(1, sizeof(CompressionObj)));
    if (obj == nullptr)
        return nullptr;
    obj->priv = static_cast<CmCompressState*>(BVT_CALLOC(1, sizeof(CmCompressState)));
    if (obj->priv == nullptr) {
        BVT_FREE(obj);
        return nullptr;
    }
    obj->cmInitCompress = compressInit;
    obj->cmCompressData = compressData;
    obj->cmEndCompress = compressEnd;
    return obj;
}

void cmDeleteCompression(CompressionObj* obj)
{
    if (obj == nullptr)
        return;
    obj->cmEndCompress(obj);
    BVT_FREE(obj->priv);
    BVT_FREE(obj);
}

int cmInitCompress(CompressionObj* obj, u16 maxBits) { return compressInit(obj, maxBits); }

int cmCompressData(CompressionObj* obj, const u8* in, u32 inLen, u8* out, u32 outLen,
                   u32* produced, u32* status)
{
    return compressData(obj, in, inLen, out, outLen, produced, status);
}

void cmEndCompress(CompressionObj* obj) { compressEnd(obj); }

// ---------------------------------------------------------------------------
// Expander

// Frees the tables there are (a new expander has none).
static void freeExpandTables(CmExpandState& s)
{
    if (s.prefixTab != nullptr)
        BVT_FREE(s.prefixTab);
    if (s.suffixTab != nullptr)
        BVT_FREE(s.suffixTab);
    if (s.stack != nullptr)
        BVT_FREE(s.stack);
    s.prefixTab = nullptr;
    s.suffixTab = nullptr;
    s.stack = nullptr;
    s.tabEntries = 0;
}

static int expandInit(ExpansionObj* obj, u16 maxBitsIn)
{
    if (obj == nullptr || obj->priv == nullptr)
        return RC_INVALID_PARM;
    CmExpandState& s = *obj->priv;
    u32 maxBits = maxBitsIn;
    if (maxBits >= CM_EXPAND_MAX_BITS)
        maxBits = CM_EXPAND_MAX_BITS;
    if (maxBits <= CM_INIT_BITS)
        maxBits = CM_INIT_BITS;
    if (Trace[TR_COMPRESS]) // catalog 20350
        trPrintf(TR_POS, "cmInitExpand: expanding codes of at most %u bits\n", maxBits);

    // One entry beyond the code space: a 9-bit stream's codes are 10 bits
    // wide once its table is full, and the older reader may then name the
    // code 2^maxBits itself. That entry is never written and stays zero.
    u32 entries = (1u << maxBits) + 1;
    if (s.tabEntries < entries) {
        s.state = 0;
        freeExpandTables(s);
        s.suffixTab = static_cast<u8*>(BVT_CALLOC(entries, 1));
        s.prefixTab = static_cast<u16*>(BVT_CALLOC(entries, sizeof(u16)));
        s.stack = static_cast<u8*>(BVT_CALLOC(entries, 1));
        if (s.suffixTab == nullptr || s.prefixTab == nullptr || s.stack == nullptr) {
            freeExpandTables(s);
            return RC_NO_MEMORY;
        }
        s.tabEntries = entries;
    }

    s.maxBits = maxBits;
    s.streamMaxBits = 0;
    s.clearFlag = 0;
    s.in = nullptr;
    s.nBits = CM_INIT_BITS;
    s.maxCode = INIT_MAX_CODE;
    s.maxMaxCode = 1u << maxBits;
    s.freeEnt = CM_FIRST_FREE;
    s.inPos = 0;
    s.inLen = 0;
    s.missing = 0;
    s.groupBytes = 0;
    s.bitLimit = 0;
    s.bitPos = 0;
    s.stackPos = s.tabEntries; // empty
    s.finchar = 0;
    s.oldCode = 0;
    s.outCount = 0;
    std::memset(s.group, 0, sizeof s.group);
    s.codeCount = 0;
    s.oldReader = 0;
    s.literalNext = 1;
    std::memset(s.saved, 0, sizeof s.saved);
    s.replayPos = 0;
    s.replayCount = 0;
    s.groupReplayed = 0;
    s.groupCounter = 0;
    s.headerLen = 0;
    s.failRc = 0;
    s.state = XS_HEADER;
    return RC_OK;
}

// Older reader: a group is complete. The last group of a full table at the
// widest width is kept, to tell at the next CLEAR whether the older writer
// left data in the CLEAR group's filler.
static void groupCompleted(CmExpandState& s)
{
    if (!s.oldReader)
        return;
    if (++s.groupCounter == 1u << (s.maxBits - 4))
        std::memcpy(s.saved, s.group, s.maxBits);
}

// Older reader, first new group after a CLEAR: bytes 2 to maxBits - 1 of the
// CLEAR's group that differ from the kept group are data the older writer put
// there; they are replayed in front of the following groups. Only bytes that
// came from the stream are replayed (a CLEAR group cut short by the stream's
// end holds fewer), and a CLEAR group that itself holds replayed bytes
// replays nothing: the older writer never put a CLEAR there, and a damaged
// stream could otherwise replay itself without end.
static void checkReplay(CmExpandState& s)
{
    if (s.groupReplayed > 0)
        return;
    u32 avail = s.groupBytes < s.nBits ? s.groupBytes : (u32)sizeof s.saved;
    u32 end = avail < s.maxBits ? avail : s.maxBits;
    if (end <= 2)
        return;
    if (std::memcmp(s.group + 2, s.saved + 2, end - 2) != 0) {
        std::memcpy(s.saved, s.group + 2, end - 2);
        s.replayPos = 0;
        s.replayCount = end - 2;
    }
}

// The reader reached the end of the data given. A current stream whose last
// group still holds a whole unread byte was cut short.
static i32 endOfData(const CmExpandState& s)
{
    if (!s.oldReader && s.groupBytes < s.nBits && 8 * (i32)s.groupBytes - (i32)s.bitPos >= 8)
        return GC_TRUNCATED;
    return GC_END;
}

// The n-bit code at bit position bp of a group (a code starts in byte 14 at
// most, so the word read lies in the buffer).
static inline u32 groupCode(const u8* group, u32 bp, u32 n)
{
    return (loadLe32(group + (bp >> 3)) >> (bp & 7)) & ((1u << n) - 1);
}

static inline i32 readBits(CmExpandState& s)
{
    u32 bp = s.bitPos;
    s.bitPos = bp + s.nBits;
    s.codeCount++;
    return (i32)groupCode(s.group, bp, s.nBits);
}

// Code reader for both stream kinds (the older one adds the group counter
// and the replay). Returns a code, GC_NEED_INPUT, GC_END or GC_TRUNCATED.
static i32 getCodeSlow(CmExpandState& s)
{
    const bool ending = s.inLen == 0;
    if (s.missing > 0) {
        // A group left incomplete by the previous input.
        if (!ending) {
            u32 k = s.inLen - s.inPos;
            if (k > s.missing)
                k = s.missing;
            std::memcpy(s.group + s.groupBytes, s.in + s.inPos, k);
            s.groupBytes += k;
            s.inPos += k;
            s.missing -= k;
            if (s.missing > 0)
                return GC_NEED_INPUT;
            groupCompleted(s);
        } else {
            if (s.groupBytes == 0)
                return GC_END;
            s.missing = 0; // the stream's last group, as it stands
        }
        s.bitLimit = 8 * (i32)s.groupBytes - (i32)(s.nBits - 1);
    }
    if (ending && (i32)s.bitPos >= s.bitLimit)
        return endOfData(s);

    if (s.clearFlag || (i32)s.bitPos >= s.bitLimit || s.freeEnt > s.maxCode) {
        if (s.freeEnt > s.maxCode) {
            s.nBits++;
            s.maxCode = grownMaxCode(s.nBits, s.maxBits);
            s.groupCounter = 0;
        }
        if (s.clearFlag) {
            if (s.oldReader)
                checkReplay(s);
            s.clearFlag = 0;
            s.nBits = CM_INIT_BITS;
            s.maxCode = INIT_MAX_CODE;
            s.groupCounter = 0;
        }
        const u32 n = s.nBits;
        u32 k = 0;
        if (s.replayPos < s.replayCount) {
            k = s.replayCount - s.replayPos;
            if (k > n)
                k = n;
            std::memcpy(s.group, s.saved + s.replayPos, k);
            s.replayPos += k;
        }
        s.groupReplayed = k;
        u32 take = s.inLen - s.inPos;
        if (take > n - k)
            take = n - k;
        if (take > 0) {
            std::memcpy(s.group + k, s.in + s.inPos, take);
            s.inPos += take;
            k += take;
        }
        s.groupBytes = k;
        s.bitPos = 0;
        if (k < n) {
            if (!ending) {
                s.missing = n - k;
                return GC_NEED_INPUT;
            }
            if (k == 0)
                return GC_END;
            s.bitLimit = 8 * (i32)k - (i32)(n - 1);
            if (s.bitLimit <= 0)
                return endOfData(s);
        } else {
            s.bitLimit = 8 * (i32)n - (i32)(n - 1);
            groupCompleted(s);
        }
    }
    return readBits(s);
}

static int failStream(CmExpandState& s, int rc)
{
    s.failRc = rc;
    return rc;
}

static int badCode(CmExpandState& s, i32 code)
{
    trLogPrintf(TR_POS, TR_COMPRESS,
                "cmExpandData: the compressed data is corrupt: code %d (code number %ld of the "
                "stream) names no string; the next free code is %d.\n",
                (int)code, (long)s.codeCount, (int)s.freeEnt);
    return failStream(s, RC_BAD_STREAM);
}

// Moves the decoded string to the output, as much as fits. The string is
// decoded from its last byte backwards, down from the stack's top, so it lies
// in order. True when all of it is out.
static inline bool drainStack(CmExpandState& s, u8* out, u32 outLen)
{
    u32 n = s.tabEntries - s.stackPos;
    u32 room = outLen - s.outCount;
    if (n > room)
        n = room;
    std::memcpy(out + s.outCount, s.stack + s.stackPos, n);
    s.stackPos += n;
    s.outCount += n;
    return s.stackPos == s.tabEntries;
}

// Maps a reader result below 0 to the state, status and rc of the call.
static int readerStop(CmExpandState& s, i32 r, u32* status)
{
    if (r == GC_NEED_INPUT) {
        if (s.state != XS_FIRST)
            s.state = XS_NEED_IN;
        *status = CM_STATUS_NEED_INPUT;
        return RC_OK;
    }
    if (r == GC_TRUNCATED) {
        trLogPrintf(TR_POS, TR_COMPRESS,
                    "cmExpandData: the compressed data ends inside a code (code number %ld).\n",
                    (long)s.codeCount);
        return failStream(s, RC_BAD_STREAM);
    }
    s.state = XS_DONE;
    *status = CM_STATUS_OUTPUT_READY;
    return RC_OK;
}

static int decode(CmExpandState& s, u8* out, u32 outLen, u32* status)
{
    if (!drainStack(s, out, outLen)) {
        s.state = XS_OUT_FULL;
        *status = CM_STATUS_OUTPUT_READY;
        return RC_OK;
    }
    u16* const prefixTab = s.prefixTab;
    u8* const suffixTab = s.suffixTab;
    u8* const stack = s.stack;
    const u32 stackSize = s.tabEntries;
    const u32 maxMaxCode = s.maxMaxCode;
    const bool current = !s.oldReader;

    // The loop's state lives in locals (the byte stores below could alias the
    // object's fields); save() puts it back before the slow code reader, the
    // messages and every return.
    u32 freeEnt = s.freeEnt, oldCode = s.oldCode, finchar = s.finchar, oc = s.outCount;
    u32 bitPos = s.bitPos, nBits = s.nBits, maxCode = s.maxCode, codes = s.codeCount;
    u32 clearFlag = s.clearFlag, literalNext = s.literalNext;
    i32 bitLimit = s.missing > 0 ? -1 : s.bitLimit; // a group still missing bytes: slow path
    auto save = [&] {
        s.freeEnt = freeEnt;
        s.oldCode = oldCode;
        s.finchar = finchar;
        s.outCount = oc;
        s.bitPos = bitPos;
        s.codeCount = codes;
        s.clearFlag = clearFlag;
        s.literalNext = literalNext;
    };

    for (;;) {
        u32 code;
        if ((i32)bitPos < bitLimit && freeEnt <= maxCode && !clearFlag) {
            code = groupCode(s.group, bitPos, nBits);
            bitPos += nBits;
            codes++;
        } else {
            save();
            i32 r = getCodeSlow(s);
            bitPos = s.bitPos;
            bitLimit = s.bitLimit;
            nBits = s.nBits;
            maxCode = s.maxCode;
            codes = s.codeCount;
            clearFlag = s.clearFlag;
            if (r < 0)
                return readerStop(s, r, status);
            code = (u32)r;
        }

        if (literalNext) {
            // First code after a CLEAR: it can only name a single byte.
            literalNext = 0;
            if (current && code >= CM_CLEAR) {
                save();
                return badCode(s, (i32)code);
            }
        }
        if (code == CM_CLEAR) {
            clearFlag = 1;
            freeEnt = CM_CLEAR;
            literalNext = 1;
            continue;
        }

        // A current stream names only strings of the table, or the one the
        // code itself completes (the next free code, while there is one).
        if (code >= freeEnt && (code > freeEnt || code >= maxMaxCode)) {
            save();
            if (current)
                return badCode(s, (i32)code);
            if (code > freeEnt) {
                trLogPrintf(TR_POS, TR_COMPRESS,
                            "The %ldth code was found to be out of sequence.\nThe code (%d) was "
                            "greater than (%d), the next available slot in the string table.\n",
                            (long)codes, (int)code, (int)freeEnt);
                code = freeEnt; // the older reader's repair, kept for older stored data
            }
        }
        u32 sp = stackSize; // the stack is empty here: the output took the last string
        u32 inCode = code;
        if (code == freeEnt) {
            stack[--sp] = (u8)finchar;
            code = oldCode;
        }
        while (code >= 256) {
            if (sp == 0) { // only a damaged older table loops
                save();
                return badCode(s, (i32)inCode);
            }
            stack[--sp] = suffixTab[code];
            code = prefixTab[code];
        }
        if (sp == 0) {
            save();
            return badCode(s, (i32)inCode);
        }
        finchar = code;
        stack[--sp] = (u8)code;

        if (freeEnt < maxMaxCode) {
            prefixTab[freeEnt] = (u16)oldCode;
            suffixTab[freeEnt] = (u8)finchar;
            freeEnt++;
        }
        oldCode = inCode;

        // The string to the output: whole when it fits, else what fits.
        u32 n = stackSize - sp;
        u32 room = outLen - oc;
        if (n > room) {
            std::memcpy(out + oc, stack + sp, room);
            oc = outLen;
            s.stackPos = sp + room;
            save();
            s.state = XS_OUT_FULL;
            *status = CM_STATUS_OUTPUT_READY;
            return RC_OK;
        }
        if (n <= 8) {
            for (u32 j = 0; j < n; ++j)
                out[oc + j] = stack[sp + j];
        } else {
            std::memcpy(out + oc, stack + sp, n);
        }
        oc += n;
    }
}

// Header bytes of the stream, also across calls. 0 when complete (the stream
// is set up), else the rc to return; *status set when more input is needed.
static int readHeader(CmExpandState& s, u32* status)
{
    while (s.headerLen < CM_HEADER_LEN && s.inPos < s.inLen)
        s.header[s.headerLen++] = s.in[s.inPos++];
    if (s.headerLen < CM_HEADER_LEN) {
        if (s.inLen == 0) {
            if (s.headerLen == 0) { // an empty stream: the compressor wrote nothing
                s.state = XS_DONE;
                *status = CM_STATUS_FINISHED;
                return RC_FINISHED;
            }
            trLogPrintf(TR_POS, TR_COMPRESS,
                        "cmExpandData: the compressed data ends inside its header.\n");
            return failStream(s, RC_BAD_STREAM);
        }
        *status = CM_STATUS_NEED_INPUT;
        return -1;
    }
    if (s.header[0] != CM_MAGIC_1 || s.header[1] != CM_MAGIC_2)
        return failStream(s, CM_RC_NOT_COMPRESSED);
    s.oldReader = (s.header[2] & CM_HDR_CURRENT) ? 0 : 1;
    s.streamMaxBits = s.header[2] & CM_HDR_BITS_MASK;
    if (s.streamMaxBits > s.maxBits) {
        if (Trace[TR_COMPRESS]) // catalog 20353
            trPrintf(TR_POS, "cmExpandData: the data has codes of %u bits, at most %u allowed\n",
                     s.streamMaxBits, s.maxBits);
        return failStream(s, CM_RC_TOO_MANY_BITS);
    }
    if (s.streamMaxBits < CM_INIT_BITS) {
        trLogPrintf(TR_POS, TR_COMPRESS,
                    "cmExpandData: the compressed data is corrupt: its header gives %u bits.\n",
                    s.streamMaxBits);
        return failStream(s, RC_BAD_STREAM);
    }
    s.maxBits = s.streamMaxBits;
    s.maxMaxCode = 1u << s.maxBits;
    s.maxCode = INIT_MAX_CODE;
    for (u32 c = 0; c < 256; ++c) {
        s.prefixTab[c] = 0;
        s.suffixTab[c] = (u8)c;
    }
    s.freeEnt = CM_FIRST_FREE;
    s.codeCount = 0;
    s.state = XS_FIRST;
    return RC_OK;
}

// The stream's first code names a single byte, which is the first output.
static int firstCode(CmExpandState& s, u8* out, u32 outLen, u32* status)
{
    i32 r = getCodeSlow(s);
    if (r < 0)
        return readerStop(s, r, status);
    s.literalNext = 0;
    if (r >= (i32)CM_CLEAR)
        return badCode(s, r);
    s.oldCode = (u32)r;
    s.finchar = (u32)r;
    s.stackPos = s.tabEntries - 1;
    s.stack[s.stackPos] = (u8)r;
    s.state = XS_NEED_IN;
    return decode(s, out, outLen, status);
}

static int expandData(ExpansionObj* obj, const u8* in, u32 inLen, u8* out, u32 outLen,
                      u32* produced, u32* status)
{
    if (obj == nullptr || obj->priv == nullptr || produced == nullptr || status == nullptr)
        return RC_INVALID_PARM;
    CmExpandState& s = *obj->priv;
    *produced = 0;
    if (in == nullptr)
        inLen = 0;
    if (s.failRc != 0)
        return s.failRc;
    if (s.state == XS_DONE) {
        *status = CM_STATUS_FINISHED;
        return RC_FINISHED;
    }
    if (s.state < XS_HEADER || s.state > XS_DONE) {
        if (Trace[TR_GENERAL] || Trace[TR_COMPRESS]) // catalog 20358
            trPrintf(TR_POS, "cmExpandData: invalid expand state %d\n", (int)s.state);
        return CM_RC_BAD_STATE;
    }
    if (out == nullptr || outLen == 0)
        return RC_INVALID_PARM;

    int rc = RC_OK;
    switch (s.state) {
    case XS_HEADER:
        s.in = in;
        s.inLen = inLen;
        s.inPos = 0;
        s.outCount = 0;
        rc = readHeader(s, status);
        if (rc != RC_OK)
            return rc < 0 ? RC_OK : rc;
        rc = firstCode(s, out, outLen, status);
        break;
    case XS_FIRST:
        s.in = in;
        s.inLen = inLen;
        s.inPos = 0;
        s.outCount = 0;
        rc = firstCode(s, out, outLen, status);
        break;
    case XS_NEED_IN:
        if (s.outCount > outLen)
            return RC_INVALID_PARM; // not the buffer the produced bytes are in
        s.in = in;
        s.inLen = inLen;
        s.inPos = 0;
        rc = decode(s, out, outLen, status);
        break;
    case XS_OUT_FULL:
        // The same input as before, or none when that was the stream's end
        // or has been read up.
        if (inLen == 0) {
            if (s.inPos < s.inLen)
                return RC_INVALID_PARM; // would drop unread input
            s.inPos = 0;
        } else if (s.inPos > inLen) {
            return RC_INVALID_PARM;
        }
        s.in = in;
        s.inLen = inLen;
        s.outCount = 0;
        rc = decode(s, out, outLen, status);
        break;
    }
    if (rc == RC_OK)
        *produced = s.outCount;
    return rc;
}

static void expandEnd(ExpansionObj* obj)
{
    if (obj == nullptr || obj->priv == nullptr)
        return;
    CmExpandState& s = *obj->priv;
    if (s.tabEntries != 0 && Trace[TR_COMPRESS]) // catalog 20351
        trPrintf(TR_POS, "cmEndExpand: expansion tables released\n");
    freeExpandTables(s);
    s.state = 0;
}

ExpansionObj* cmNewExpansion()
{
    auto* obj = static_cast<ExpansionObj*>(BVT_CALLOC(1, sizeof(ExpansionObj)));
    if (obj == nullptr)
        return nullptr;
    obj->priv = static_cast<CmExpandState*>(BVT_CALLOC(1, sizeof(CmExpandState)));
    if (obj->priv == nullptr) {
        BVT_FREE(obj);
        return nullptr;
    }
    obj->cmInitExpand = expandInit;
    obj->cmExpandData = expandData;
    obj->cmEndExpand = expandEnd;
    return obj;
}

void cmDeleteExpansion(ExpansionObj* obj)
{
    if (obj == nullptr)
        return;
    obj->cmEndExpand(obj);
    BVT_FREE(obj->priv);
    BVT_FREE(obj);
}

int cmInitExpand(ExpansionObj* obj, u16 maxBits) { return expandInit(obj, maxBits); }

int cmExpandData(ExpansionObj* obj, const u8* in, u32 inLen, u8* out, u32 outLen, u32* produced,
                 u32* status)
{
    return expandData(obj, in, inLen, out, outLen, produced, status);
}

void cmEndExpand(ExpansionObj* obj) { expandEnd(obj); }
