// The DES block function (FIPS 46). The round function uses combined S-box
// and P-permutation tables built at compile time from the standard's tables;
// the initial and final permutations are done by bit-group swaps. Between the
// two permutations both halves are kept rotated left by one bit, so that every
// 6-bit group of the expansion is a plain byte-aligned field of a rotation.
#include "protocol/descore.h"

#include <array>

namespace {

// Permuted choice 1: the 56 key bits (1-based, most significant bit first).
constexpr u8 kPc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Permuted choice 2: the 48 round-key bits taken from the 56 (1-based).
constexpr u8 kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                         23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                         41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                         44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Left rotations of the two key halves before each round.
constexpr u8 kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// The permutation P of the round function's output (1-based).
constexpr u8 kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                       2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// The eight S-boxes, four rows of sixteen.
constexpr u8 kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

constexpr u32 rotl32(u32 v, int n) { return n == 0 ? v : (v << n) | (v >> (32 - n)); }
constexpr u32 rotr32(u32 v, int n) { return n == 0 ? v : (v >> n) | (v << (32 - n)); }

// Sbox[i][v]: S-box i applied to the 6-bit group v (its first bit the most
// significant), placed in output nibble i, sent through P, then rotated left
// by one to match the rotated halves.
using SpTable = std::array<std::array<u32, 64>, 8>;

constexpr SpTable makeSpTable()
{
    SpTable t{};
    for (int box = 0; box < 8; ++box) {
        for (int v = 0; v < 64; ++v) {
            int row = ((v >> 4) & 2) | (v & 1);
            int col = (v >> 1) & 15;
            u32 s = (u32)kS[box][row * 16 + col] << (28 - 4 * box);
            u32 p = 0;
            for (int i = 0; i < 32; ++i) {
                if (s & (0x80000000u >> (kP[i] - 1)))
                    p |= 0x80000000u >> i;
            }
            t[box][v] = rotl32(p, 1);
        }
    }
    return t;
}

constexpr SpTable kSp = makeSpTable();

// Initial permutation: from the two big-endian halves of the block to L and
// R, each rotated left by one.
inline void initialPerm(u32& l, u32& r)
{
    u32 w;
    w = ((l >> 4) ^ r) & 0x0f0f0f0fu;
    r ^= w;
    l ^= w << 4;
    w = ((l >> 16) ^ r) & 0x0000ffffu;
    r ^= w;
    l ^= w << 16;
    w = ((r >> 2) ^ l) & 0x33333333u;
    l ^= w;
    r ^= w << 2;
    w = ((r >> 8) ^ l) & 0x00ff00ffu;
    l ^= w;
    r ^= w << 8;
    r = rotl32(r, 1);
    w = (l ^ r) & 0xaaaaaaaau;
    l ^= w;
    r ^= w;
    l = rotl32(l, 1);
}

// Final permutation, the inverse of initialPerm, applied to the rotated
// halves L16 (l) and R16 (r). The standard's pre-output is R16 L16, so the
// block's first half ends in r and its second in l.
inline void finalPerm(u32& l, u32& r)
{
    u32 w;
    r = rotr32(r, 1);
    w = (l ^ r) & 0xaaaaaaaau;
    l ^= w;
    r ^= w;
    l = rotr32(l, 1);
    w = ((l >> 8) ^ r) & 0x00ff00ffu;
    r ^= w;
    l ^= w << 8;
    w = ((l >> 2) ^ r) & 0x33333333u;
    r ^= w;
    l ^= w << 2;
    w = ((r >> 16) ^ l) & 0x0000ffffu;
    l ^= w;
    r ^= w << 16;
    w = ((r >> 4) ^ l) & 0x0f0f0f0fu;
    l ^= w;
    r ^= w << 4;
}

// The round function f(R, K) on a rotated R. x holds the even expansion
// groups (0, 2, 4, 6 in bytes 3 to 0), y the odd ones. With Salted, the salt
// masks trade the bits of groups 0 and 4 (in x) and of groups 1 and 5 (in y).
template <bool Salted>
inline u32 roundF(u32 r, const u32* k, u32 saltX, u32 saltY)
{
    u32 x = rotr32(r, 4);
    u32 y = r;
    if constexpr (Salted) {
        u32 t = ((x >> 16) ^ x) & saltX;
        x ^= t ^ (t << 16);
        t = ((y >> 16) ^ y) & saltY;
        y ^= t ^ (t << 16);
    }
    x ^= k[0];
    y ^= k[1];
    return kSp[6][x & 0x3f] | kSp[4][(x >> 8) & 0x3f] | kSp[2][(x >> 16) & 0x3f] |
           kSp[0][(x >> 24) & 0x3f] | kSp[7][y & 0x3f] | kSp[5][(y >> 8) & 0x3f] |
           kSp[3][(y >> 16) & 0x3f] | kSp[1][(y >> 24) & 0x3f];
}

template <bool Salted>
inline void cipherBlock(const u32* k, u32 saltX, u32 saltY, u32* left, u32* right)
{
    u32 l = *left;
    u32 r = *right;
    initialPerm(l, r);
    for (int round = 0; round < 16; round += 2) {
        l ^= roundF<Salted>(r, k, saltX, saltY);
        r ^= roundF<Salted>(l, k + 2, saltX, saltY);
        k += 4;
    }
    finalPerm(l, r);
    *left = r;
    *right = l;
}

// Reverses the low six bits: salt bit j names the j-th bit of a group
// counted from its most significant end.
constexpr u32 reverse6(u32 v)
{
    u32 out = 0;
    for (int j = 0; j < 6; ++j) {
        if (v & (1u << j))
            out |= 1u << (5 - j);
    }
    return out;
}

} // namespace

void desKeySetup(const u8 key[8], DesKeySchedule* ks)
{
    // One word per key bit: the 56 bits kept by permuted choice 1.
    u32 bits[56];
    for (int i = 0; i < 56; ++i) {
        int b = kPc1[i] - 1;
        bits[i] = (key[b >> 3] >> (7 - (b & 7))) & 1;
    }
    u32 rotated[56];
    int shift = 0;
    for (int round = 0; round < 16; ++round) {
        shift += kShifts[round];
        for (int i = 0; i < 28; ++i) {
            rotated[i] = bits[(i + shift) % 28];
            rotated[i + 28] = bits[28 + (i + shift) % 28];
        }
        u32 groups[8] = {};
        for (int i = 0; i < 48; ++i) {
            groups[i / 6] = (groups[i / 6] << 1) | rotated[kPc2[i] - 1];
        }
        ks->enc[2 * round] = (groups[0] << 24) | (groups[2] << 16) | (groups[4] << 8) | groups[6];
        ks->enc[2 * round + 1] = (groups[1] << 24) | (groups[3] << 16) | (groups[5] << 8) | groups[7];
    }
    for (int round = 0; round < 16; ++round) {
        ks->dec[2 * round] = ks->enc[2 * (15 - round)];
        ks->dec[2 * round + 1] = ks->enc[2 * (15 - round) + 1];
    }
    // The working bits are key material.
    volatile u32* wipe = bits;
    for (int i = 0; i < 56; ++i)
        wipe[i] = 0;
    wipe = rotated;
    for (int i = 0; i < 56; ++i)
        wipe[i] = 0;
}

void desBlock(const u32 subkeys[DES_SUBKEY_WORDS], u32* left, u32* right)
{
    cipherBlock<false>(subkeys, 0, 0, left, right);
}

void desBlockSalted(const u32 subkeys[DES_SUBKEY_WORDS], u32 salt, u32* left, u32* right)
{
    // Groups 0 and 4 sit in bytes 3 and 1 of x, groups 1 and 5 in bytes 3
    // and 1 of y; the mask marks the bits of the lower byte.
    u32 saltX = reverse6(salt & 0x3f) << 8;
    u32 saltY = reverse6((salt >> 6) & 0x3f) << 8;
    cipherBlock<true>(subkeys, saltX, saltY, left, right);
}
