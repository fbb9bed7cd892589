// The DES cipher object: CBC mode with the final-partial-block rule, the key
// utilities and the system's random source. Key material never reaches the
// trace; work buffers holding keys or texts are wiped before they are freed.
#include "protocol/crypt.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "runtime/bvtmem.h"
#include "runtime/util.h"

namespace {

// Makes the object's schedule the one of key, building it only when the key
// differs from the last one used (or none was built yet).
void useKey(CryptObj* obj, const u8 key[8])
{
    if (obj->haveKey && std::memcmp(obj->lastKey, key, DES_KEY_SIZE) == 0)
        return;
    desKeySetup(key, &obj->keySchedule);
    std::memcpy(obj->lastKey, key, DES_KEY_SIZE);
    obj->haveKey = 1;
}

// XORs the encipherment of the chaining value (cl, cr) into the n (1 to 7)
// bytes at p.
void cipherPartial(const u32* enc, u32 cl, u32 cr, u8* p, u32 n)
{
    desBlock(enc, &cl, &cr);
    u8 pad[DES_BLOCK_SIZE];
    desStore32(pad, cl);
    desStore32(pad + 4, cr);
    for (u32 i = 0; i < n; ++i)
        p[i] ^= pad[i];
    utWipe(pad, sizeof pad);
}

int cryptCipherData(CryptObj* obj, u32 mode, const u8 key[8], const u8 iv[8], u8* data,
                    u32 length)
{
    if (!obj || !key || !iv || (!data && length != 0) ||
        (mode != DES_ENCIPHER && mode != DES_DECIPHER))
        return RC_INVALID_PARM;
    useKey(obj, key);
    const u32* enc = obj->keySchedule.enc;
    u32 cl = desLoad32(iv);
    u32 cr = desLoad32(iv + 4);
    u32 blocks = length / DES_BLOCK_SIZE;
    u8* p = data;
    if (mode == DES_ENCIPHER) {
        for (u32 i = 0; i < blocks; ++i, p += DES_BLOCK_SIZE) {
            cl ^= desLoad32(p);
            cr ^= desLoad32(p + 4);
            desBlock(enc, &cl, &cr);
            desStore32(p, cl);
            desStore32(p + 4, cr);
        }
    } else {
        // Forward with the previous cipher block saved: the same result as
        // deciphering from the last block back, each block still intact
        // when its successor needs it.
        const u32* dec = obj->keySchedule.dec;
        for (u32 i = 0; i < blocks; ++i, p += DES_BLOCK_SIZE) {
            u32 l0 = desLoad32(p);
            u32 r0 = desLoad32(p + 4);
            u32 l = l0;
            u32 r = r0;
            desBlock(dec, &l, &r);
            desStore32(p, l ^ cl);
            desStore32(p + 4, r ^ cr);
            cl = l0;
            cr = r0;
        }
    }
    u32 rest = length % DES_BLOCK_SIZE;
    if (rest != 0)
        cipherPartial(enc, cl, cr, p, rest);
    return RC_OK;
}

// The last cipher block of len bytes (a multiple of the block size) at buf
// enciphered in place under the utility key and the fixed vector.
void lastUtilBlock(CryptObj* obj, u8* buf, size_t len, u8 key[8])
{
    cryptCipherData(obj, DES_ENCIPHER, desUtilKey.b, desFixedIV.b, buf, (u32)len);
    std::memcpy(key, buf + len - DES_BLOCK_SIZE, DES_BLOCK_SIZE);
}

int cryptUtEncKey(CryptObj* obj, const char* text, u32 length, u8 key[8])
{
    if (!obj || !key || !text || length == 0)
        return RC_INVALID_PARM;
    size_t padded = ((size_t)length + DES_BLOCK_SIZE - 1) / DES_BLOCK_SIZE * DES_BLOCK_SIZE;
    u8* buf = (u8*)BVT_CALLOC(1, (long)padded);
    if (!buf)
        return RC_NO_MEMORY;
    std::memcpy(buf, text, length);
    lastUtilBlock(obj, buf, padded, key);
    utWipe(buf, padded);
    BVT_FREE(buf);
    return RC_OK;
}

int cryptUtRandKey(CryptObj* obj, u8 key[8])
{
    if (!obj || !key)
        return RC_INVALID_PARM;
    // Three random blocks, enciphered under the utility key as the key
    // utilities always did; the random source alone decides the result.
    u8 buf[3 * DES_BLOCK_SIZE];
    int rc = desRandomBytes(buf, sizeof buf);
    if (rc == RC_OK)
        lastUtilBlock(obj, buf, sizeof buf, key);
    else
        std::memset(key, 0, DES_KEY_SIZE);
    utWipe(buf, sizeof buf);
    return rc;
}

} // namespace

CryptObj* new_CryptObj()
{
    CryptObj* obj = (CryptObj*)BVT_CALLOC(1, (long)sizeof(CryptObj));
    if (!obj)
        return nullptr;
    obj->haveKey = 0;
    obj->desCipherData = cryptCipherData;
    obj->desUtEncKey = cryptUtEncKey;
    obj->desUtRandKey = cryptUtRandKey;
    return obj;
}

void delete_CryptObj(CryptObj* obj)
{
    if (!obj)
        return;
    utWipe(obj, sizeof *obj);
    BVT_FREE(obj);
}

int desRandomBytes(void* buf, size_t len)
{
    u8* p = (u8*)buf;
    size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(p + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::memset(buf, 0, len);
            return RC_UNEXPECTED;
        }
        done += (size_t)n;
    }
    return RC_OK;
}
