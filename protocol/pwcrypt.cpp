// The password file's cryptography: the traditional salted DES hash on our
// own DES block function, the file key from the host name, generated
// passwords and the password-record codec. Work buffers holding keys or
// password bytes are wiped before they are left.
#include "protocol/pwcrypt.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/util.h"

namespace {

constexpr char kCryptAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kCryptRounds = 25;
constexpr size_t kHostNameMax = 256;

// The classic 6-bit value of a salt byte; the byte is taken as signed.
u32 saltBits(char ch)
{
    int c = (signed char)ch;
    if (c > 'Z')
        c -= 6;
    if (c > '9')
        c -= 7;
    c -= '.';
    return (u32)c & 0x3f;
}

} // namespace

int pwCrypt(const char* key, const char* salt, char out[PW_CRYPT_LEN + 1])
{
    if (!key || !salt || !out || salt[0] == '\0' || salt[1] == '\0')
        return RC_INVALID_PARM;
    u8 desKey[DES_KEY_SIZE] = {};
    for (u32 i = 0; i < PW_KEY_CHARS && key[i] != '\0'; ++i)
        desKey[i] = (u8)((u8)key[i] << 1);
    DesKeySchedule ks;
    desKeySetup(desKey, &ks);
    u32 salt12 = saltBits(salt[0]) | (saltBits(salt[1]) << 6);
    u32 l = 0;
    u32 r = 0;
    for (int i = 0; i < kCryptRounds; ++i)
        desBlockSalted(ks.enc, salt12, &l, &r);
    // 64 bits and two zero bits, six at a time from the most significant.
    u64 v = ((u64)l << 32) | r;
    out[0] = salt[0];
    out[1] = salt[1];
    for (u32 i = 0; i < 10; ++i)
        out[PW_SALT_LEN + i] = kCryptAlphabet[(v >> (58 - 6 * i)) & 0x3f];
    out[PW_CRYPT_LEN - 1] = kCryptAlphabet[(v << 2) & 0x3f];
    out[PW_CRYPT_LEN] = '\0';
    utWipe(desKey, sizeof desKey);
    utWipe(&ks, sizeof ks);
    utWipe(&v, sizeof v);
    utWipe(&l, sizeof l);
    utWipe(&r, sizeof r);
    return RC_OK;
}

int psDesKeyText(const char* name, char text[PSWD_KEY_TEXT_LEN + 1])
{
    if (!name || !text)
        return RC_INVALID_PARM;
    // |h| stays below the modulus, so the product fits in 64 bits; the
    // remainder keeps the sign of the product.
    i64 h = 1;
    for (const char* p = name; *p != '\0'; ++p)
        h = (h * (signed char)*p) % BVT_PSWD_KEY_MODULUS;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%8d", (int)h);
    std::memcpy(text, buf, PSWD_KEY_TEXT_LEN);
    text[PSWD_KEY_TEXT_LEN] = '\0';
    return RC_OK;
}

int psMakeDesKey(const char* name, u8 key[8])
{
    if (!name || !key)
        return RC_INVALID_PARM;
    char text[PSWD_KEY_TEXT_LEN + 1];
    char hash[PW_CRYPT_LEN + 1];
    psDesKeyText(name, text);
    pwCrypt(text, text, hash);
    std::memcpy(key, hash + PW_SALT_LEN, DES_KEY_SIZE);
    utWipe(text, sizeof text);
    utWipe(hash, sizeof hash);
    return RC_OK;
}

int psSetUpDesKey(u8 key[8])
{
    if (!key)
        return RC_INVALID_PARM;
    char name[kHostNameMax + 1];
    if (gethostname(name, kHostNameMax) != 0) {
        std::memset(key, 0, DES_KEY_SIZE);
        return RC_UNEXPECTED;
    }
    name[kHostNameMax] = '\0';
    return psMakeDesKey(name, key);
}

int pswdFGeneratePswd(char out[PSWD_GEN_LEN + 1])
{
    if (!out)
        return RC_INVALID_PARM;
    constexpr u32 alphabetLen = sizeof PSWD_GEN_ALPHABET - 1;
    // Bytes at or above the largest multiple of the alphabet's length are
    // drawn again, so that every character is equally likely.
    constexpr u32 limit = 256 / alphabetLen * alphabetLen;
    u32 have = 0;
    while (have < PSWD_GEN_LEN) {
        u8 pool[32];
        if (desRandomBytes(pool, sizeof pool) != RC_OK) {
            utWipe(out, PSWD_GEN_LEN + 1);
            return RC_UNEXPECTED;
        }
        for (size_t i = 0; i < sizeof pool && have < PSWD_GEN_LEN; ++i) {
            if (pool[i] < limit)
                out[have++] = PSWD_GEN_ALPHABET[pool[i] % alphabetLen];
        }
        utWipe(pool, sizeof pool);
    }
    out[PSWD_GEN_LEN] = '\0';
    return RC_OK;
}

int pswdFEncodeRecords(CryptObj* crypt, const u8 fileKey[8], const char* pswd, size_t pswdLen,
                       u8* out, size_t outCap, size_t* outLen)
{
    if (!crypt || !fileKey || (!pswd && pswdLen != 0) || !out || !outLen)
        return RC_INVALID_PARM;
    if (outCap < pswdFRecordsSize(pswdLen))
        return RC_INVALID_PARM;
    size_t pos = 0;
    for (size_t from = 0; from < pswdLen; from += PSWD_REC_DATA) {
        size_t n = pswdLen - from < PSWD_REC_DATA ? pswdLen - from : PSWD_REC_DATA;
        u8* rec = out + pos;
        rec[0] = (u8)('0' + n);
        std::memset(rec + 1, 0, PSWD_REC_DATA);
        std::memcpy(rec + 1, pswd + from, n);
        crypt->desCipherData(crypt, DES_ENCIPHER, fileKey, desFixedIV.b, rec + 1, PSWD_REC_DATA);
        pos += PSWD_REC_SIZE;
    }
    *outLen = pos;
    return RC_OK;
}

size_t pswdFHeaderLength(const u8* data, size_t len)
{
    if (!data)
        return 0;
    const void* nl = std::memchr(data, '\n', len);
    return nl ? (size_t)((const u8*)nl - data) + 1 : len;
}

int pswdFDecodeRecords(CryptObj* crypt, const u8 fileKey[8], const u8* data, size_t len,
                       char* pswd, size_t pswdCap, size_t* pswdLen)
{
    if (!crypt || !fileKey || (!data && len != 0) || !pswd || pswdCap == 0 || !pswdLen)
        return RC_INVALID_PARM;
    size_t limit = pswdCap - 1 < PSWD_FILE_MAX_PSWD ? pswdCap - 1 : PSWD_FILE_MAX_PSWD;
    size_t have = 0;
    size_t pos = 0;
    while (len - pos >= PSWD_REC_SIZE) {
        u8 count = data[pos];
        if (count < '1' || count > '0' + PSWD_REC_DATA)
            break;
        size_t n = count - '0';
        if (have + n > limit)
            break;
        u8 block[PSWD_REC_DATA];
        std::memcpy(block, data + pos + 1, PSWD_REC_DATA);
        crypt->desCipherData(crypt, DES_DECIPHER, fileKey, desFixedIV.b, block, PSWD_REC_DATA);
        std::memcpy(pswd + have, block, n);
        utWipe(block, sizeof block);
        have += n;
        pos += PSWD_REC_SIZE;
    }
    pswd[have] = '\0';
    *pswdLen = have;
    return RC_OK;
}
