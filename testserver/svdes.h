// The stand-in's own DES (FIPS 46) and the CBC mode the protocol uses, for
// checking the client's side of the sign-on exchange and of the password
// verbs. It is written apart from the client's cipher, straight from the
// standard's tables and bit by bit, so that a fault in either cipher shows
// up as a failed sign-on instead of being shared by both sides. Speed does
// not matter here: the stand-in enciphers a few blocks per sign-on.
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"

namespace standin {

constexpr size_t SV_DES_BLOCK = 8;

// The protocol's fixed initialisation vector (8 characters) and built-in
// utility key (16 hexadecimal digits). Client and server must agree on both;
// a build overrides them for both sides with the same settings
// (BVT_DES_IV, BVT_DES_UTIL_KEY).
extern const u8 SV_DES_IV[SV_DES_BLOCK];
extern const u8 SV_DES_UTIL_KEY[SV_DES_BLOCK];

// The 16 round keys of one key, 48 bits each (the parity bits of the key
// bytes are ignored). The holder wipes it when the key is secret.
struct SvDesKey {
    u64 round[16];
};

void svDesSetKey(const u8 key[SV_DES_BLOCK], SvDesKey& out);
// One 64-bit block, its bytes read big-endian.
u64 svDesBlock(const SvDesKey& key, u64 block, bool encipher);

// CBC over n bytes in place under key, starting from iv: whole blocks are
// chained; a last piece shorter than a block is XORed with the encipherment
// of the last cipher block (of iv when there is none), so that a field keeps
// its length.
void svDesCbc(const u8 key[SV_DES_BLOCK], const u8 iv[SV_DES_BLOCK], u8* data, size_t n, bool encipher);

} // namespace standin
