// The password file's cryptography: the file key derived from the host name
// through the traditional salted DES password hash, the generation of new
// random passwords, and the encoding of the file's password records. Reading
// and writing the file itself belongs to the password-file module, which
// builds on these. No secret handled here reaches the trace or a log.
#pragma once

#include <cstddef>

#include "protocol/crypt.h"
#include "runtime/bvttypes.h"

// The fixed 8-digit constant the host name is hashed modulo. Every
// deliverable must use the same value, or none can read the others' files.
#ifndef BVT_PSWD_KEY_MODULUS
#define BVT_PSWD_KEY_MODULUS 99999989
#endif
static_assert(BVT_PSWD_KEY_MODULUS >= 10000000 && BVT_PSWD_KEY_MODULUS <= 99999999,
              "BVT_PSWD_KEY_MODULUS must have 8 digits");

// A traditional hash: the salt's 2 bytes and 11 characters of the result.
constexpr u32 PW_SALT_LEN = 2;
constexpr u32 PW_CRYPT_LEN = 13;
// Characters of the key a traditional hash uses.
constexpr u32 PW_KEY_CHARS = 8;

// The traditional salted DES password hash (the classic 25 encipherments of
// a zero block under the first 8 characters of key, each shifted left one
// bit, with the 12-bit salt perturbing the expansion). Every salt byte c is
// mapped to 6 bits as the classic implementation did, taken as a signed
// byte: c > 'Z' loses 6, then c > '9' loses 7, then '.' is subtracted, and
// the low 6 bits count; so any byte, blank and '-' among them, gives a
// stable salt. out receives the 2 salt bytes and 11 characters of
// "./0-9A-Za-z", terminated. Returns 0; 109 when salt has fewer than 2
// bytes or an argument is null.
int pwCrypt(const char* key, const char* salt, char out[PW_CRYPT_LEN + 1]);

// The 8-character text the file key is made from: 1 multiplied by every
// byte of name (as a signed byte) and reduced modulo BVT_PSWD_KEY_MODULUS
// after each step, printed with "%8d" and cut to 8 characters. It may start
// with blanks or '-'. Returns 0; 109 for a null argument.
constexpr u32 PSWD_KEY_TEXT_LEN = 8;
int psDesKeyText(const char* name, char text[PSWD_KEY_TEXT_LEN + 1]);

// The file key of a machine called name: the 8 characters that follow the
// salt in pwCrypt(text, text) of its psDesKeyText. The same name always gives
// the same key. Returns 0; 109 for a null argument.
int psMakeDesKey(const char* name, u8 key[8]);

// The file key of this machine, from its host name (at most 256 bytes).
// The key is made at run time and stored nowhere. Returns 0; 131 when the
// host name cannot be read (key is then zeroed).
int psSetUpDesKey(u8 key[8]);

// Generated passwords: 8 characters of this alphabet.
inline constexpr char PSWD_GEN_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-+&";
constexpr u32 PSWD_GEN_LEN = 8;

// A new random password of PSWD_GEN_LEN characters, terminated, from the
// system's random source; every character of the alphabet equally likely.
// Returns 0; 131 when the random source fails (out is then empty).
int pswdFGeneratePswd(char out[PSWD_GEN_LEN + 1]);

// Password records of the password file (after its one header line): a count
// byte '1' to '8', then an 8-byte block holding that many password bytes and
// zeros, enciphered in CBC mode under the file key with the fixed
// initialisation vector, the chaining starting afresh for every record.
constexpr u32 PSWD_REC_DATA = 8;
constexpr u32 PSWD_REC_SIZE = 1 + PSWD_REC_DATA;
// A reader takes at most this many password bytes.
constexpr u32 PSWD_FILE_MAX_PSWD = 64;

// Bytes the records of a password of pswdLen bytes take.
inline size_t pswdFRecordsSize(size_t pswdLen)
{
    return (pswdLen + PSWD_REC_DATA - 1) / PSWD_REC_DATA * PSWD_REC_SIZE;
}

// Writes the records of pswd (pswdLen bytes, cut into 8-byte pieces from its
// start; an empty password has no record) into out. crypt is the caller's
// cipher object. Returns 0 with *outLen set; 109 when outCap is smaller than
// pswdFRecordsSize(pswdLen) or an argument is null.
int pswdFEncodeRecords(CryptObj* crypt, const u8 fileKey[8], const char* pswd, size_t pswdLen,
                       u8* out, size_t outCap, size_t* outLen);

// Length of the file's header line at the start of data, its newline
// included (all of data when there is no newline). A reader skips it
// whatever it holds.
size_t pswdFHeaderLength(const u8* data, size_t len);

// Reads records from data (the file's contents after the header line) into
// pswd, terminated. Reading stops at the end of the data, at a count byte
// that is not '1' to '8', at a record cut short by the end of the data, and
// before a record that would take the password past PSWD_FILE_MAX_PSWD bytes
// (or past pswdCap - 1). A damaged file thus yields what was read before the
// damage, possibly an empty password. Returns 0 with *pswdLen set; 109 when
// pswdCap is 0 or an argument is null.
int pswdFDecodeRecords(CryptObj* crypt, const u8 fileKey[8], const u8* data, size_t len,
                       char* pswd, size_t pswdCap, size_t* pswdLen);
