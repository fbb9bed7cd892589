// The DES block function (FIPS 46): key schedule and the enciphering of one
// 64-bit block, plus the salted variant the traditional password hash uses.
// No modes, no padding, no allocation: the cipher object and the password
// hash build on this. Nothing here keeps state between calls.
#pragma once

#include "runtime/bvttypes.h"

// Round subkeys of one key, two words per round: the 48 bits of round i are
// held as eight 6-bit groups, the even groups in word 2i and the odd ones in
// word 2i+1 (one group per byte, bits 0-5), as the round function reads them.
constexpr int DES_SUBKEY_WORDS = 32;
constexpr int DES_KEY_SIZE = 8;

struct DesKeySchedule {
    u32 enc[DES_SUBKEY_WORDS]; // rounds 1 to 16
    u32 dec[DES_SUBKEY_WORDS]; // the same rounds, 16 to 1
};

// Builds both subkey orders from an 8-byte key. The low bit of every key
// byte (the parity bit) is ignored. The caller wipes the schedule when the
// key is secret.
void desKeySetup(const u8 key[8], DesKeySchedule* ks);

// Enciphers (ks->enc) or deciphers (ks->dec) one block in place. The block
// is given as its two halves, each read big-endian from the block's bytes
// (bytes 0-3 and 4-7).
void desBlock(const u32 subkeys[DES_SUBKEY_WORDS], u32* left, u32* right);

// As desBlock, but with the expansion permutation perturbed by a 12-bit salt:
// for every set bit j (0-11) of salt, expansion outputs j and j+24 trade
// places before the subkey is added. A salt of 0 is plain DES.
void desBlockSalted(const u32 subkeys[DES_SUBKEY_WORDS], u32 salt, u32* left, u32* right);

// Big-endian load and store of a block half.
inline u32 desLoad32(const u8* p)
{
    return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | (u32)p[3];
}
inline void desStore32(u8* p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}
