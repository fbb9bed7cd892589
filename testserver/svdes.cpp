// The stand-in's DES from the standard's permutation tables and S-boxes
// (see svdes.h). Bits are numbered as the standard numbers them: bit 1 is the
// most significant bit of the input.
#include "testserver/svdes.h"

#include "runtime/util.h"

#ifndef BVT_DES_IV
// An override must be a string of exactly eight characters; textBlock takes an array of nine with
// the terminating zero, so another length does not compile.
#define BVT_DES_IV "k7Rw2pQe"
#endif
#ifndef BVT_DES_UTIL_KEY
// An override must have exactly 16 hex digits, in either case; hexBlock rejects another length
// when compiling.
#define BVT_DES_UTIL_KEY "3C9E5B27D04A8F61"
#endif

namespace standin {

namespace {

// The throw is never reached at run time: kUtilKey is constexpr, so evaluating it for a bad digit
// is a compile error.
constexpr u8 hexValue(char c)
{
    return c >= '0' && c <= '9'   ? (u8)(c - '0')
           : c >= 'a' && c <= 'f' ? (u8)(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? (u8)(c - 'A' + 10)
                                  : throw "BVT_DES_UTIL_KEY holds a character that is not a hex digit";
}

// A function cannot return a plain array, so the constexpr helpers return one wrapped in this
// struct.
struct Block8 {
    u8 b[SV_DES_BLOCK];
};

constexpr Block8 textBlock(const char (&s)[SV_DES_BLOCK + 1])
{
    Block8 out{};
    for (size_t i = 0; i < SV_DES_BLOCK; ++i)
        out.b[i] = (u8)s[i];
    return out;
}

// Two digits make one byte, the first being the high half: "A7" gives 10 << 4 | 7, which is 167.
constexpr Block8 hexBlock(const char (&s)[2 * SV_DES_BLOCK + 1])
{
    Block8 out{};
    for (size_t i = 0; i < SV_DES_BLOCK; ++i)
        out.b[i] = (u8)(hexValue(s[2 * i]) << 4 | hexValue(s[2 * i + 1]));
    return out;
}

constexpr Block8 kIv = textBlock(BVT_DES_IV);
constexpr Block8 kUtilKey = hexBlock(BVT_DES_UTIL_KEY);

// IP and FP undo each other: the last entry of IP's fifth group of eight moves input bit 1 to
// place 40, and FP's first entry, 40, brings it back to place 1.
const u8 IP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22,
                   14, 6,  64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                   27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const u8 FP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31, 38, 6, 46, 14, 54, 22,
                   62, 30, 37, 5, 45, 13, 53, 21, 61, 29, 36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11,
                   51, 19, 59, 27, 34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9, 49, 17, 57, 25};
// Widens a 32-bit half to eight groups of six bits. Each group repeats the edge bits of its
// neighbours, wrapping round at the ends, which is why the table starts with 32 and ends with 1.
const u8 E[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
                  16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const u8 P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
                  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6, 22, 11, 4,  25};
// The multiples of 8 do not occur here; they are the parity bits, and leaving them out reduces 64
// key bits to 56.
const u8 PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries choose from places 1 to 28, the c half, and the last 24 from 29 to 56, the
// d half.
const u8 PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so after the last round both halves are back where they began.
const u8 SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// S[box][row][column].
const u8 S[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

// Output bit i (1 = most significant of outBits) is input bit table[i - 1]
// of an inBits-wide value.
u64 permute(u64 in, const u8* table, int outBits, int inBits)
{
    // Bits are shifted in from the right, so the first table entry ends as the highest output bit.
    // With inBits 64, entry 58 picks the bit 64 - 58 = 6 places above the lowest.
    u64 out = 0;
    for (int i = 0; i < outBits; ++i)
        out = (out << 1) | ((in >> (inBits - table[i])) & 1);
    return out;
}

// Expects v below 2^28 and n from 1 to 27. The mask drops the bits pushed above bit 27, which the
// right shift has already brought round to the bottom.
u32 rotate28(u32 v, int n) { return ((v << n) | (v >> (28 - n))) & 0x0FFFFFFF; }

// The round function: expand the half, mix in the round key, replace each six bits by four through
// the S-boxes, then permute the resulting 32 bits.
u32 feistel(u32 r, u64 roundKey)
{
    u64 x = permute(r, E, 48, 32) ^ roundKey;
    u32 out = 0;
    for (int box = 0; box < 8; ++box) {
        u32 six = (u32)(x >> (42 - 6 * box)) & 0x3F;
        // The outer two bits select the row and the inner four the column. For six = 101101 the
        // row is binary 11 = 3 and the column 0110 = 6, so the first box gives 1.
        u32 row = ((six >> 4) & 2) | (six & 1);
        u32 col = (six >> 1) & 0xF;
        out = (out << 4) | S[box][row][col];
    }
    return (u32)permute(out, P, 32, 32);
}

u64 load64(const u8* p)
{
    u64 v = 0;
    for (size_t i = 0; i < SV_DES_BLOCK; ++i)
        v = (v << 8) | p[i];
    return v;
}

void store64(u8* p, u64 v)
{
    // Counts down from the last byte while v moves right, so the lowest byte lands at the end,
    // matching load64.
    for (size_t i = SV_DES_BLOCK; i-- > 0; v >>= 8)
        p[i] = (u8)v;
}

} // namespace

// Copied byte by byte because an array cannot be initialised from another array, and the header
// promises plain arrays.
const u8 SV_DES_IV[SV_DES_BLOCK] = {kIv.b[0], kIv.b[1], kIv.b[2], kIv.b[3], kIv.b[4], kIv.b[5], kIv.b[6], kIv.b[7]};
const u8 SV_DES_UTIL_KEY[SV_DES_BLOCK] = {kUtilKey.b[0], kUtilKey.b[1], kUtilKey.b[2], kUtilKey.b[3],
                                          kUtilKey.b[4], kUtilKey.b[5], kUtilKey.b[6], kUtilKey.b[7]};

// Each round rotates the halves further from their last position, so the keys have to be derived
// in order from round 0.
void svDesSetKey(const u8 key[SV_DES_BLOCK], SvDesKey& out)
{
    u64 cd = permute(load64(key), PC1, 56, 64);
    u32 c = (u32)(cd >> 28) & 0x0FFFFFFF, d = (u32)cd & 0x0FFFFFFF;
    for (int i = 0; i < 16; ++i) {
        c = rotate28(c, SHIFTS[i]);
        d = rotate28(d, SHIFTS[i]);
        out.round[i] = permute(((u64)c << 28) | d, PC2, 48, 56);
    }
}

// Deciphering is the same network with the round keys taken in reverse order; feistel itself never
// has to be inverted.
u64 svDesBlock(const SvDesKey& key, u64 block, bool encipher)
{
    u64 x = permute(block, IP, 64, 64);
    u32 l = (u32)(x >> 32), r = (u32)x;
    for (int i = 0; i < 16; ++i) {
        u32 next = l ^ feistel(r, key.round[encipher ? i : 15 - i]);
        l = r;
        r = next;
    }
    // The halves leave the last round swapped.
    return permute(((u64)r << 32) | l, FP, 64, 64);
}

void svDesCbc(const u8 key[SV_DES_BLOCK], const u8 iv[SV_DES_BLOCK], u8* data, size_t n, bool encipher)
{
    SvDesKey k;
    svDesSetKey(key, k);
    u64 chain = load64(iv);
    size_t i = 0;
    for (; i + SV_DES_BLOCK <= n; i += SV_DES_BLOCK) {
        // Read before anything is stored, because the data is changed in place and deciphering
        // needs the original cipher block as the next chain value.
        u64 in = load64(data + i);
        if (encipher) {
            chain = svDesBlock(k, in ^ chain, true);
            store64(data + i, chain);
        } else {
            store64(data + i, svDesBlock(k, in, false) ^ chain);
            chain = in;
        }
    }
    // chain now holds the last cipher block in both directions, so both compute the same pad and
    // the XOR undoes itself; the pad is therefore enciphered even when deciphering. With n = 20,
    // two blocks are chained and the last 4 bytes use the first 4 pad bytes.
    if (i < n) {
        u8 pad[SV_DES_BLOCK];
        store64(pad, svDesBlock(k, chain, true));
        for (size_t j = 0; i + j < n; ++j)
            data[i + j] ^= pad[j];
        utWipe(pad, sizeof pad);
    }
    // The round keys would reveal the key, so they are cleared before the stack space is reused.
    utWipe(&k, sizeof k);
}

} // namespace standin
