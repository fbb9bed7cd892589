// The DES cipher object `CryptObj`: DES in CBC mode over a caller's buffer,
// a key made from a text, and a random key. It serves every DES use of the
// system: the password file's records, the sign-on challenge exchange, the
// password-change verbs, the administrative command text and the programming
// interface's cipher calls. The fixed initialisation vector and the built-in
// utility key below are part of the protocol.
#pragma once

#include <cstddef>

#include "protocol/descore.h"
#include "runtime/bvttypes.h"

// The fixed initialisation vector of every DES use (8 characters) and the
// built-in utility key (16 hexadecimal digits). The client, the server and
// every deliverable must agree on both, so a build may override them only
// together with its peers, for example -DBVT_DES_IV='"abcdefgh"'.
#ifndef BVT_DES_IV
#define BVT_DES_IV "k7Rw2pQe"
#endif
#ifndef BVT_DES_UTIL_KEY
#define BVT_DES_UTIL_KEY "3C9E5B27D04A8F61"
#endif

constexpr u32 DES_BLOCK_SIZE = 8;

namespace desdetail {
constexpr u8 hexNibble(char c)
{
    return c >= '0' && c <= '9'   ? (u8)(c - '0')
           : c >= 'a' && c <= 'f' ? (u8)(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? (u8)(c - 'A' + 10)
                                  : throw "BVT_DES_UTIL_KEY holds a character that is not a hex digit";
}
struct Block {
    u8 b[DES_BLOCK_SIZE];
};
constexpr Block fromText(const char (&s)[DES_BLOCK_SIZE + 1])
{
    Block out{};
    for (u32 i = 0; i < DES_BLOCK_SIZE; ++i)
        out.b[i] = (u8)s[i];
    return out;
}
constexpr Block fromHex(const char (&s)[2 * DES_BLOCK_SIZE + 1])
{
    Block out{};
    for (u32 i = 0; i < DES_BLOCK_SIZE; ++i)
        out.b[i] = (u8)((hexNibble(s[2 * i]) << 4) | hexNibble(s[2 * i + 1]));
    return out;
}
} // namespace desdetail

// Both fail to compile when the build setting has the wrong length.
inline constexpr desdetail::Block desFixedIV = desdetail::fromText(BVT_DES_IV);
inline constexpr desdetail::Block desUtilKey = desdetail::fromHex(BVT_DES_UTIL_KEY);

// Modes of desCipherData.
constexpr u32 DES_DECIPHER = 0;
constexpr u32 DES_ENCIPHER = 1;

// The cipher object. Made by new_CryptObj, freed by delete_CryptObj; each
// user makes one around one job. Callers use the operations through the
// object: obj->desCipherData(obj, ...).
struct CryptObj {
    // Subkeys of lastKey in both orders; built at the first call and again
    // whenever the key differs from the last key used.
    DesKeySchedule keySchedule;
    u8 lastKey[DES_KEY_SIZE];
    u32 haveKey; // 0 on a new object: no schedule held yet

    // DES in CBC mode, in place, on length bytes of data (mode DES_ENCIPHER
    // or DES_DECIPHER). Whole blocks are chained from iv; a final partial
    // block of 1 to 7 bytes is XORed with the encipherment of the last whole
    // cipher block (of iv when there is none), so only its own bytes change.
    // Neither key nor iv is changed. Returns 0; 109 for a null argument or
    // an unknown mode.
    int (*desCipherData)(CryptObj* obj, u32 mode, const u8 key[8], const u8 iv[8], u8* data,
                         u32 length);
    // An 8-byte key from a text of length bytes: the last cipher block of the
    // text, zero-filled to whole blocks, enciphered under the utility key and
    // the fixed initialisation vector. Returns 0; 109 for an empty text; 102
    // when no memory.
    int (*desUtEncKey)(CryptObj* obj, const char* text, u32 length, u8 key[8]);
    // A random 8-byte key from the system's random source. Returns 0; 131
    // when the random source fails (key is then zeroed).
    int (*desUtRandKey)(CryptObj* obj, u8 key[8]);
};

// Null when no memory. The object starts with no key schedule.
CryptObj* new_CryptObj();
// Wipes and frees the object; null is ignored.
void delete_CryptObj(CryptObj* obj);

// Fills buf with len bytes from the system's random source. Returns 0, or
// 131 when the source fails (buf is then zeroed). Session keys, challenges
// and generated passwords come from here.
int desRandomBytes(void* buf, size_t len);
