// Throughput of the DES-CBC cipher object on 64 MB, against the platform's
// cryptographic library (its legacy provider) when the build found it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/crypt.h"

#ifdef BVT_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

namespace {

// Times in-place DES-CBC over one shared 64 MiB buffer, enciphering and deciphering, through the
// project's cipher object and, when compiled in, through OpenSSL. Every benchmark overwrites the
// buffer that the next one reads, so the contents change from run to run while the length stays
// fixed. The program first compares both implementations on a copy and starts timing only if they
// agree.
constexpr size_t kSize = 64u << 20;
const u8 kKey[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const u8 kIv[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef};

std::vector<u8>& buffer()
{
    static std::vector<u8> buf = [] {
        std::vector<u8> b(kSize);
        // The shifted term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte
        // 512 is 67072 + 1, which truncates to 1.
        for (size_t i = 0; i < kSize; ++i)
            b[i] = (u8)(i * 131 + (i >> 9));
        return b;
    }();
    return buf;
}

void oursCbc(benchmark::State& state, u32 mode)
{
    std::vector<u8>& buf = buffer();
    CryptObj* c = new_CryptObj();
    for (auto _ : state) {
        c->desCipherData(c, mode, kKey, kIv, buf.data(), (u32)buf.size());
        benchmark::ClobberMemory();
    }
    delete_CryptObj(c);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
}

void BM_OursCbcEncipher(benchmark::State& state) { oursCbc(state, DES_ENCIPHER); }
void BM_OursCbcDecipher(benchmark::State& state) { oursCbc(state, DES_DECIPHER); }
BENCHMARK(BM_OursCbcEncipher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursCbcDecipher)->Unit(benchmark::kMillisecond);

#ifdef BVT_HAVE_OPENSSL
EVP_CIPHER* desCbc()
{
    static EVP_CIPHER* cipher = [] {
        // Loading a provider explicitly turns off OpenSSL's automatic loading of the default one,
        // so both are loaded here.
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        return EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
    }();
    return cipher;
}

bool libCbc(u8* data, size_t len, int enc)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    // The chain stops at the first failure, so a null context never reaches the later calls. With
    // padding off, the output length equals the input only for whole 8-byte blocks, which the last
    // test requires.
    bool ok = ctx && EVP_CipherInit_ex2(ctx, desCbc(), kKey, kIv, enc, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, data, &outl, data, (int)len) == 1 && (size_t)outl == len;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

void libraryCbc(benchmark::State& state, int enc)
{
    if (!desCbc()) {
        state.SkipWithError("DES-CBC is not available from the library's providers");
        return;
    }
    std::vector<u8>& buf = buffer();
    for (auto _ : state) {
        if (!libCbc(buf.data(), buf.size(), enc)) {
            state.SkipWithError("DES-CBC failed");
            return;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
}

void BM_LibraryCbcEncipher(benchmark::State& state) { libraryCbc(state, 1); }
void BM_LibraryCbcDecipher(benchmark::State& state) { libraryCbc(state, 0); }
BENCHMARK(BM_LibraryCbcEncipher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryCbcDecipher)->Unit(benchmark::kMillisecond);

// Both must give the same bytes before their speeds mean anything.
bool sameResults()
{
    // With no library cipher there is nothing to compare, so our own benchmarks may still run.
    if (!desCbc())
        return true;
    // Two copies of the first 1 MiB (131,072 blocks) are enciphered, leaving the shared buffer
    // untouched.
    std::vector<u8> a(buffer().begin(), buffer().begin() + (1 << 20));
    std::vector<u8> b = a;
    CryptObj* c = new_CryptObj();
    c->desCipherData(c, DES_ENCIPHER, kKey, kIv, a.data(), (u32)a.size());
    delete_CryptObj(c);
    return libCbc(b.data(), b.size(), 1) && a == b;
}
#else
bool sameResults() { return true; }
#endif

} // namespace

int main(int argc, char** argv)
{
    if (!sameResults()) {
        std::fprintf(stderr, "bench_des: our DES-CBC and the library's differ\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
