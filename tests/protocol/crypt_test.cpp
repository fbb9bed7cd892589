// The DES cipher object, the traditional password hash, the file key, password
// generation and the password-record codec.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "protocol/crypt.h"
#include "protocol/descore.h"
#include "protocol/pwcrypt.h"

namespace {

using Bytes = std::vector<u8>;

// Reads the digits in pairs, so an unpaired last digit is dropped. A space where a pair would
// start is skipped: i goes back one and the loop's step of two leaves it one further on.
Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ' ') {
            --i;
            continue;
        }
        out.push_back((u8)std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

Bytes fromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Owns one cipher object for the length of a scope, so a failed ASSERT, which returns from the
// test, still frees it. Keep it as a local and don't copy it, because a copy would hold the same
// pointer and delete it a second time. The conversion lets the object be passed as the explicit
// first argument of its own functions.
struct CryptPtr {
    CryptObj* obj = new_CryptObj();
    ~CryptPtr() { delete_CryptObj(obj); }
    CryptObj* operator->() const { return obj; }
    operator CryptObj*() const { return obj; }
};

// One plain DES encipherment (a single-block CBC with a zero vector).
Bytes ecb(const Bytes& key, Bytes block)
{
    CryptPtr c;
    // CBC XORs the vector into the first block before enciphering, and XOR with zeros changes
    // nothing, so the result is the bare block cipher. The tests use it to build expected values
    // by hand.
    const u8 zero[8] = {};
    EXPECT_EQ(c->desCipherData(c, DES_ENCIPHER, key.data(), zero, block.data(), 8), 0);
    return block;
}

// The result has the length of a, and b must be at least that long. A 4-byte tail can therefore be
// given with an 8-byte pad, of which the first 4 bytes are used.
Bytes xorBytes(Bytes a, const Bytes& b)
{
    for (size_t i = 0; i < a.size(); ++i)
        a[i] ^= b[i];
    return a;
}

const Bytes kFipsKey = fromHex("0123456789abcdef");
const Bytes kFipsIv = fromHex("1234567890abcdef");
// 24 bytes with the trailing space, so exactly three blocks; kFipsCbc is its encipherment under
// kFipsKey and kFipsIv. The partial-block test relies on these block boundaries.
const std::string kFipsText = "Now is the time for all ";
const Bytes kFipsCbc = fromHex("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");

// The system's traditional crypt(3), for salts it accepts.
using CryptFn = char* (*)(const char*, const char*);
CryptFn systemCrypt()
{
    // The lookup runs once and its result is kept, null included. The library is never closed, so
    // the function pointer stays valid for the whole run. Callers must check for null before they
    // use it.
    static CryptFn fn = [] {
        void* lib = dlopen("libcrypt.so.1", RTLD_NOW);
        return lib ? (CryptFn)dlsym(lib, "crypt") : nullptr;
    }();
    return fn;
}

// The classic 6-bit value of a salt byte, as an ordinary salt character.
char canonicalSalt(char ch)
{
    static const char alphabet[] =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // The byte is taken as signed, and the two subtractions close the gaps between the digits,
    // capitals and small letters. 'a' is 97, loses 6 and then 7 to give 84, and 84 - 46 = 38 is
    // 'a' in the table. Characters below '.' wrap round through the mask: a blank gives 32 - 46 =
    // -14, which is 50, or 'm', and '-' gives -1, which is 63, or 'z'.
    int c = (signed char)ch;
    if (c > 'Z')
        c -= 6;
    if (c > '9')
        c -= 7;
    return alphabet[(c - '.') & 0x3f];
}

} // namespace

// ---- DES and CBC mode ----

TEST(DesCipher, SingleBlockVectors)
{
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"}, // "Now is t"
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
        {"ffffffffffffffff", "ffffffffffffffff", "7359b2163e4edc58"},
        {"3000000000000000", "1000000000000001", "958e6e627a05557b"},
        {"0123456789abcdef", "1111111111111111", "17668dfc7292532d"},
        {"1111111111111111", "0123456789abcdef", "8a5ae1f81ab8f2dd"},
        {"fedcba9876543210", "0123456789abcdef", "ed39d950fa74bcc4"},
    };
    const u8 zero[8] = {};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.key);
        Bytes key = fromHex(t.key);
        Bytes data = fromHex(t.plain);
        CryptPtr c; // a new object per case: its first call must build the schedule
        ASSERT_EQ(c->desCipherData(c, DES_ENCIPHER, key.data(), zero, data.data(), 8), 0);
        EXPECT_EQ(data, fromHex(t.cipher));
        // Deciphers on the object that has just enciphered, with the same key, so one object must
        // serve both directions in turn.
        ASSERT_EQ(c->desCipherData(c, DES_DECIPHER, key.data(), zero, data.data(), 8), 0);
        EXPECT_EQ(data, fromHex(t.plain));
    }
}

TEST(DesCipher, CbcMultiBlockVector)
{
    CryptPtr c;
    Bytes data = fromText(kFipsText);
    ASSERT_EQ(c->desCipherData(c, DES_ENCIPHER, kFipsKey.data(), kFipsIv.data(), data.data(),
                               (u32)data.size()),
              0);
    EXPECT_EQ(data, kFipsCbc);
    // The buffer now holds the cipher text, and the same vector is passed again to start the chain
    // from the beginning.
    ASSERT_EQ(c->desCipherData(c, DES_DECIPHER, kFipsKey.data(), kFipsIv.data(), data.data(),
                               (u32)data.size()),
              0);
    EXPECT_EQ(data, fromText(kFipsText));
}

TEST(DesCipher, FinalPartialBlockIsXoredWithEncipheredLastCipherBlock)
{
    // 20 bytes: two chained blocks, then 4 bytes XORed with E(C2).
    Bytes data = fromText(kFipsText.substr(0, 20));
    CryptPtr c;
    ASSERT_EQ(c->desCipherData(c, DES_ENCIPHER, kFipsKey.data(), kFipsIv.data(), data.data(), 20), 0);
    // C2 is bytes 8 to 15 of the known cipher text. CBC blocks depend only on what comes before
    // them, so the first 16 bytes of the 20-byte message equal those of the 24-byte one.
    Bytes c2(kFipsCbc.begin() + 8, kFipsCbc.begin() + 16);
    Bytes pad = ecb(kFipsKey, c2);
    Bytes expected(kFipsCbc.begin(), kFipsCbc.begin() + 16);
    Bytes tail = xorBytes(fromText("for "), pad);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(data, expected);
    // The work is done in place, so the pad for the tail has to come from C2 as cipher text, even
    // though plain text replaces that block in the same buffer.
    ASSERT_EQ(c->desCipherData(c, DES_DECIPHER, kFipsKey.data(), kFipsIv.data(), data.data(), 20), 0);
    EXPECT_EQ(data, fromText(kFipsText.substr(0, 20)));

    // Shorter than a block: the enciphered vector is XORed into the 5 bytes.
    Bytes shortData = fromText("Now i");
    ASSERT_EQ(c->desCipherData(c, DES_ENCIPHER, kFipsKey.data(), kFipsIv.data(), shortData.data(), 5),
              0);
    EXPECT_EQ(shortData, xorBytes(fromText("Now i"), ecb(kFipsKey, kFipsIv)));
}

// Runs the lengths 0 to 40, which covers the empty input, tails of 1 to 7 bytes and up to five
// whole blocks. Guard bytes on both sides of the data show a write outside the given length, as a
// tail rounded up to a full block would cause.
TEST(DesCipher, RoundTripChangesExactlyTheGivenBytesForEveryLength)
{
    const u8 key[8] = {0x5a, 0x13, 0xe7, 0x02, 0x9c, 0x41, 0xb8, 0x7f};
    const u8 iv[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    constexpr u32 kMax = 40;
    constexpr u32 kGuard = 8;
    Bytes plain(kMax);
    for (u32 i = 0; i < kMax; ++i)
        plain[i] = (u8)(i * 37 + 5);
    CryptPtr c;
    Bytes full = plain;
    // The 40-byte message is five whole blocks and serves as the reference for the block-aligned
    // part of each shorter length.
    ASSERT_EQ(c->desCipherData(c, DES_ENCIPHER, key, iv, full.data(), kMax), 0);
    for (u32 len = 0; len <= kMax; ++len) {
        SCOPED_TRACE(len);
        Bytes buf(kGuard + len + kGuard, 0xEE);
        std::memcpy(buf.data() + kGuard, plain.data(), len);
        ASSERT_EQ(c->desCipherData(c, DES_ENCIPHER, key, iv, buf.data() + kGuard, len), 0);
        for (u32 g = 0; g < kGuard; ++g) {
            EXPECT_EQ(buf[g], 0xEE);
            EXPECT_EQ(buf[kGuard + len + g], 0xEE);
        }
        // Whole blocks are the CBC prefix of the longer message.
        u32 whole = len / 8 * 8;
        EXPECT_EQ(0, std::memcmp(buf.data() + kGuard, full.data(), whole));
        // Length 0 is left out because comparing no bytes reports equality. For very short tails
        // the outcome depends on the pad bytes, since a zero pad byte would leave its text byte
        // unchanged; the fixed key, vector and text make the result the same in each run.
        if (len > 0) {
            EXPECT_NE(0, std::memcmp(buf.data() + kGuard, plain.data(), len));
        }
        ASSERT_EQ(c->desCipherData(c, DES_DECIPHER, key, iv, buf.data() + kGuard, len), 0);
        EXPECT_EQ(0, std::memcmp(buf.data() + kGuard, plain.data(), len));
        EXPECT_EQ(buf[kGuard - 1], 0xEE);
        EXPECT_EQ(buf[kGuard + len], 0xEE);
    }
}

TEST(DesCipher, ScheduleFollowsEveryKeyChange)
{
    const Bytes k1 = fromHex("0123456789abcdef");
    const Bytes k2 = fromHex("fedcba9876543210");
    const Bytes zero = fromHex("0000000000000000");
    const Bytes plain = fromHex("0123456789abcdef");
    CryptPtr c;
    // One object is used with a new key, a return to an earlier key, an immediate repeat and a
    // further change. The expected value comes from ecb(), which makes a new object per call, so a
    // schedule left over from the previous key would show as a difference.
    for (const Bytes* k : {&k1, &k2, &k1, &k1, &zero, &k2}) {
        Bytes data = plain;
        ASSERT_EQ(c->desCipherData(c, DES_ENCIPHER, k->data(), zero.data(), data.data(), 8), 0);
        EXPECT_EQ(data, ecb(*k, plain));
    }
    // Ties ecb() to a published vector, so that the loop above does not merely compare the cipher
    // with itself.
    EXPECT_EQ(ecb(k2, plain), fromHex("ed39d950fa74bcc4"));
}

TEST(DesCipher, ParityBitsOfTheKeyAreIgnored)
{
    Bytes key = fromHex("0123456789abcdef");
    Bytes flipped = key;
    // DES takes 56 bits from the 8 key bytes and leaves out the lowest bit of each one. Flipping
    // those bits, 0x23 becoming 0x22 for example, must give the same cipher text.
    for (u8& b : flipped)
        b ^= 1;
    Bytes data = fromText(kFipsText);
    CryptPtr c;
    ASSERT_EQ(c->desCipherData(c, DES_ENCIPHER, flipped.data(), kFipsIv.data(), data.data(), 24), 0);
    EXPECT_EQ(data, kFipsCbc);
}

TEST(DesCipher, RefusesBadArguments)
{
    CryptPtr c;
    u8 data[8] = {};
    const u8 key[8] = {};
    // The mode must be one of the two constants, and key and data must be present. Null data is
    // accepted only with length 0, where there is nothing to read or write. The key array also
    // stands in for the vector, since its content does not matter here.
    EXPECT_EQ(c->desCipherData(c, 2, key, key, data, 8), RC_INVALID_PARM);
    EXPECT_EQ(c->desCipherData(c, DES_ENCIPHER, nullptr, key, data, 8), RC_INVALID_PARM);
    EXPECT_EQ(c->desCipherData(c, DES_ENCIPHER, key, key, nullptr, 8), RC_INVALID_PARM);
    EXPECT_EQ(c->desCipherData(c, DES_ENCIPHER, key, key, nullptr, 0), 0);
    delete_CryptObj(nullptr);
}

// ---- key utilities ----

TEST(DesKeyUtilities, KeyFromTextIsLastCbcBlockUnderTheBuiltInKey)
{
    // The protocol's built-in values; peers rely on them.
    const Bytes utilKey = fromHex("3C9E5B27D04A8F61");
    const Bytes iv = fromText("k7Rw2pQe");
    EXPECT_EQ(0, std::memcmp(desUtilKey.b, utilKey.data(), 8));
    EXPECT_EQ(0, std::memcmp(desFixedIV.b, iv.data(), 8));

    // 12 bytes: zero-filled to two blocks, chained by hand.
    const std::string text = "Secret pass!";
    Bytes p1 = fromText(text.substr(0, 8));
    Bytes p2 = fromText(text.substr(8));
    // The text is 8 + 4 bytes, so the second piece gets four zeros before it is chained. The key
    // is the last cipher block, which depends on both pieces.
    p2.resize(8, 0);
    Bytes c1 = ecb(utilKey, xorBytes(p1, iv));
    Bytes c2 = ecb(utilKey, xorBytes(p2, c1));

    CryptPtr c;
    u8 key[8];
    ASSERT_EQ(c->desUtEncKey(c, text.data(), (u32)text.size(), key), 0);
    EXPECT_EQ(Bytes(key, key + 8), c2);

    // Only length bytes count, and the fill is zeros.
    const char padded[] = "Secret pass!\0\0\0\0junk";
    u8 again[8];
    // The 16 bytes passed are the text and its four explicit zeros, so the result must equal the
    // zero-filled one. The letters after them lie beyond the length and must not count.
    ASSERT_EQ(c->desUtEncKey(c, padded, 16, again), 0);
    EXPECT_EQ(Bytes(again, again + 8), c2);

    // An empty text has no last block to take as the key, so it is refused.
    EXPECT_EQ(c->desUtEncKey(c, text.data(), 0, key), RC_INVALID_PARM);
}

TEST(DesKeyUtilities, RandomKeysDiffer)
{
    CryptPtr c;
    // A set drops duplicates, so its size falls below 16 if two of the keys are equal.
    std::set<Bytes> seen;
    for (int i = 0; i < 16; ++i) {
        u8 key[8];
        ASSERT_EQ(c->desUtRandKey(c, key), 0);
        seen.insert(Bytes(key, key + 8));
    }
    EXPECT_EQ(seen.size(), 16u);
}

// ---- the traditional password hash ----

TEST(PwCrypt, MatchesTheSystemCryptForOrdinarySalts)
{
    CryptFn sys = systemCrypt();
    // A missing library fails the test instead of skipping it, since there would be nothing to
    // compare with.
    ASSERT_NE(sys, nullptr) << "libcrypt.so.1 with crypt() is needed for this test";
    static const char saltChars[] =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // The fixed cases cover the empty password, one of exactly 8 characters, a longer one whose
    // characters after the eighth are ignored by the traditional hash, and bytes above 0x7f, where
    // the signedness of char matters.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"secret", "ab"},   {"", ".."},          {"a", "zz"},
        {"12345678", "AZ"}, {"12345678XYZ", "9/"}, {"\xc3\xa9t\xc3\xa9", "Qm"},
    };
    u8 rnd[200 * 10];
    ASSERT_EQ(desRandomBytes(rnd, sizeof rnd), 0);
    for (int i = 0; i < 200; ++i) {
        // Each case uses 10 random bytes: r[0] gives a length of 0 to 9, r[1] and r[9] pick the
        // salt, and r[2] to r[9] supply the characters. A ninth character takes r[2] again.
        const u8* r = rnd + i * 10;
        std::string key;
        // The remainder of 255 plus 1 lies between 1 and 255, so no zero byte can end the C string
        // early.
        for (int j = 0; j < (r[0] % 10); ++j)
            key += (char)(1 + r[2 + j % 8] % 255);
        std::string salt = {saltChars[r[1] & 63], saltChars[r[9] & 63]};
        cases.emplace_back(key, salt);
    }
    for (const auto& [key, salt] : cases) {
        SCOPED_TRACE(salt);
        char ours[PW_CRYPT_LEN + 1];
        ASSERT_EQ(pwCrypt(key.c_str(), salt.c_str(), ours), 0);
        // crypt() returns a static buffer that its next call overwrites, so the result is compared
        // before the loop goes on.
        const char* theirs = sys(key.c_str(), salt.c_str());
        ASSERT_NE(theirs, nullptr);
        EXPECT_STREQ(ours, theirs);
    }
}

TEST(PwCrypt, BlankAndDashSaltsAreStableAndMapLikeTheClassicHash)
{
    CryptFn sys = systemCrypt();
    ASSERT_NE(sys, nullptr);
    // Salts of this form arise when the printed number for the password file's key is hashed under
    // its own first two characters: a short number starts with blanks and a negative one may start
    // with '-'.
    for (const char* salt : {"  ", " 1", "- ", "--", "-4", "7 "}) {
        SCOPED_TRACE(salt);
        char ours[PW_CRYPT_LEN + 1];
        char again[PW_CRYPT_LEN + 1];
        ASSERT_EQ(pwCrypt("       1", salt, ours), 0);
        ASSERT_EQ(pwCrypt("       1", salt, again), 0);
        EXPECT_STREQ(ours, again);
        // The hash starts with the salt as it was given, while the system's result starts with the
        // canonical one. The comparison below therefore begins after the first two characters; for
        // two blanks the canonical salt is "mm".
        EXPECT_EQ(0, std::memcmp(ours, salt, 2));
        const char canonical[3] = {canonicalSalt(salt[0]), canonicalSalt(salt[1]), '\0'};
        EXPECT_STREQ(ours + 2, sys("       1", canonical) + 2);
    }
    char out[PW_CRYPT_LEN + 1];
    EXPECT_EQ(pwCrypt("key", "a", out), RC_INVALID_PARM);
}

// ---- the password file's key ----

TEST(PswdFileKey, TextIsTheHashOfTheNamePrintedWithWidth8)
{
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"", "       1"},
        {"A", "      65"},
        {"zzzzz", "27084602"},          // reduced modulo the build's constant
        {"\xc3", "     -61"},           // bytes are signed
        {"!!!!\x80", "-5179789"},       // a 9-character print is cut to 8
        {"backup-host.example.org", "78358192"},
    };
    for (const Case& t : cases) {
        // Eight characters and the terminator. Short numbers are filled with blanks on the left,
        // so 65 has six in front of it, and longer ones keep their first eight characters.
        char text[9];
        ASSERT_EQ(psDesKeyText(t.name, text), 0);
        EXPECT_STREQ(text, t.text) << t.name;
    }
}

TEST(PswdFileKey, KeyIsTheHashOfTheTextUnderItsOwnSalt)
{
    CryptFn sys = systemCrypt();
    ASSERT_NE(sys, nullptr);
    std::set<Bytes> keys;
    for (const char* name : {"", "A", "\xc3", "!!!!\x80", "backup-host.example.org", "localhost"}) {
        SCOPED_TRACE(name);
        char text[9];
        ASSERT_EQ(psDesKeyText(name, text), 0);
        // The salt is the first two characters of the text itself. "-5179789" gives "-5", whose
        // canonical form is "z5".
        const char salt[3] = {canonicalSalt(text[0]), canonicalSalt(text[1]), '\0'};
        const char* expected = sys(text, salt);
        u8 key[8];
        ASSERT_EQ(psMakeDesKey(name, key), 0);
        // The key is the eight hash characters that follow the salt, taken as raw bytes without a
        // terminator.
        EXPECT_EQ(0, std::memcmp(key, expected + 2, 8));
        u8 again[8];
        ASSERT_EQ(psMakeDesKey(name, again), 0);
        EXPECT_EQ(0, std::memcmp(key, again, 8));
        keys.insert(Bytes(key, key + 8));
    }
    EXPECT_EQ(keys.size(), 6u);

    // The array is one byte longer than the size passed on and starts as zeros, so the name is
    // terminated even if gethostname() fills all 256 bytes.
    char host[257] = {};
    ASSERT_EQ(gethostname(host, 256), 0);
    u8 fromHost[8];
    u8 fromName[8];
    ASSERT_EQ(psSetUpDesKey(fromHost), 0);
    ASSERT_EQ(psMakeDesKey(host, fromName), 0);
    EXPECT_EQ(0, std::memcmp(fromHost, fromName, 8));
}

// ---- generated passwords ----

TEST(PswdGenerate, EightCharactersOfTheAlphabetEveryOneReachable)
{
    const std::string alphabet = PSWD_GEN_ALPHABET;
    ASSERT_EQ(alphabet.size(), 41u);
    std::set<char> used;
    std::set<std::string> passwords;
    // 400 passwords make 3,200 characters, about 78 for each of the 41 if the draws are even, so a
    // missing character points to the generator and not to chance. There are about 8 million
    // million possible passwords, so a repeat among 400 is just as unlikely.
    for (int i = 0; i < 400; ++i) {
        char out[PSWD_GEN_LEN + 1];
        ASSERT_EQ(pswdFGeneratePswd(out), 0);
        ASSERT_EQ(std::strlen(out), 8u);
        for (char ch : std::string(out)) {
            ASSERT_NE(alphabet.find(ch), std::string::npos) << out;
            used.insert(ch);
        }
        passwords.insert(out);
    }
    EXPECT_EQ(used.size(), alphabet.size());
    EXPECT_EQ(passwords.size(), 400u);
}

// ---- password records ----

namespace {
const u8 kFileKey[8] = {'q', 'W', '3', '.', 'x', 'Z', '/', '9'};

std::string decodeAll(CryptObj* c, const Bytes& records, size_t cap = 80)
{
    // The 'X' filling makes a missing terminator visible. The decoder is expected to return 0 for
    // damaged or truncated records too: the caller sees a shorter password, not an error.
    std::vector<char> out(cap, 'X');
    size_t len = 99;
    EXPECT_EQ(pswdFDecodeRecords(c, kFileKey, records.data(), records.size(), out.data(), cap, &len), 0);
    EXPECT_EQ(out[len], '\0');
    return std::string(out.data(), len);
}
} // namespace

TEST(PswdRecords, PasswordIsCutIntoRecordsEachChainedAfresh)
{
    CryptPtr c;
    struct Case {
        // Each digit in counts is the count byte of one record, in order. Twenty-one letters give
        // "885": two full records and one of 5. An empty password gives no record.
        std::string pswd;
        std::string counts;
    };
    const Case cases[] = {{"", ""}, {"A", "1"}, {"ABCDEFGH", "8"}, {"ABCDEFGHI", "81"},
                          {"ABCDEFGHIJKLMNOP", "88"}, {"ABCDEFGHIJKLMNOPQRSTU", "885"}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.pswd);
        // The buffer has 4 bytes to spare, so the returned length must be what was written and not
        // the size of the buffer.
        Bytes out(pswdFRecordsSize(t.pswd.size()) + 4);
        size_t len = 0;
        ASSERT_EQ(pswdFEncodeRecords(c, kFileKey, t.pswd.data(), t.pswd.size(), out.data(), out.size(),
                                     &len),
                  0);
        ASSERT_EQ(len, t.counts.size() * PSWD_REC_SIZE);
        for (size_t r = 0; r < t.counts.size(); ++r) {
            const u8* rec = out.data() + r * PSWD_REC_SIZE;
            EXPECT_EQ(rec[0], (u8)t.counts[r]);
            // Each block is E(piece, zero-filled, XOR the fixed vector).
            Bytes piece = fromText(t.pswd.substr(r * 8, 8));
            piece.resize(8, 0);
            Bytes expected = ecb(Bytes(kFileKey, kFileKey + 8),
                                 xorBytes(piece, Bytes(desFixedIV.b, desFixedIV.b + 8)));
            EXPECT_EQ(Bytes(rec + 1, rec + PSWD_REC_SIZE), expected);
        }
        // Cuts off the spare bytes so that the decoder sees nothing but whole records.
        out.resize(len);
        EXPECT_EQ(decodeAll(c, out), t.pswd);
    }
    // A record is one count byte and one 8-byte block, 9 in all, so 8 bytes cannot hold even the
    // single record for "ABC".
    u8 small[8];
    size_t len = 0;
    EXPECT_EQ(pswdFEncodeRecords(c, kFileKey, "ABC", 3, small, sizeof small, &len), RC_INVALID_PARM);
}

TEST(PswdRecords, ReaderStopsAtLimitDamageAndTruncation)
{
    CryptPtr c;
    std::string longPswd;
    for (int i = 0; i < 72; ++i)
        longPswd += (char)('a' + i % 26);
    Bytes records(pswdFRecordsSize(longPswd.size()));
    size_t len = 0;
    ASSERT_EQ(pswdFEncodeRecords(c, kFileKey, longPswd.data(), longPswd.size(), records.data(),
                                 records.size(), &len),
              0);
    // Nine records of 8: the ninth would pass 64 bytes.
    EXPECT_EQ(decodeAll(c, records), longPswd.substr(0, 64));
    // A smaller buffer caps the password the same way.
    EXPECT_EQ(decodeAll(c, records, 20), longPswd.substr(0, 16));

    Bytes damaged = records;
    // This is the count byte of the third record. A block holds at most 8 characters, so '9' is
    // invalid and reading ends after the two good records, or 16 characters.
    damaged[2 * PSWD_REC_SIZE] = '9';
    EXPECT_EQ(decodeAll(c, damaged), longPswd.substr(0, 16));
    // A count of '0' is invalid as well, and in the first record it leaves an empty password.
    damaged[0] = '0';
    EXPECT_EQ(decodeAll(c, damaged), "");

    // Two complete records and 5 of the 9 bytes of the third; the incomplete one adds nothing.
    Bytes truncated(records.begin(), records.begin() + 2 * PSWD_REC_SIZE + 5);
    EXPECT_EQ(decodeAll(c, truncated), longPswd.substr(0, 16));
}

TEST(PswdRecords, HeaderLineIsSkippedWhateverItHolds)
{
    const std::string file = "Any header text at all\n1xxxxxxxx";
    const Bytes data = fromText(file);
    // The 22 characters of the header and its newline make 23, the offset of the first record.
    // Without a newline the whole input counts as header, which leaves no records to read.
    EXPECT_EQ(pswdFHeaderLength(data.data(), data.size()), 23u);
    const Bytes noNewline = fromText("no newline");
    EXPECT_EQ(pswdFHeaderLength(noNewline.data(), noNewline.size()), noNewline.size());
}
