// Benchmark of the LZW compressor and expander on 64 MB of mixed text and
// binary data, driven as the data sender and the restore writer drive them
// (pieces of one data verb), beside the classic Unix compress program at 12
// bits on the same data when it is installed (timed from a temporary file
// to /dev/null; its times include starting the program and reading the file).
// Counters: ratio = compressed bytes / original bytes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/lzw.h"

namespace {

using Bytes = std::vector<u8>;

constexpr size_t DATA_SIZE = 64u << 20;
constexpr u32 PIECE = 32764; // a data verb's payload

struct Rng {
    u64 s;
    u64 next()
    {
        u64 z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    u32 below(u32 n) { return (u32)(next() % n); }
};

// Blocks of text (words of a small vocabulary), binary records, random bytes
// and runs, as a file system holds them.
const Bytes& mixedData()
{
    static Bytes b = [] {
        Rng r{12345};
        std::vector<std::string> words;
        for (int i = 0; i < 2000; ++i) {
            std::string w;
            for (u32 k = 2 + r.below(9); k > 0; --k)
                w += (char)('a' + r.below(26));
            words.push_back(w);
        }
        Bytes d;
        d.reserve(DATA_SIZE);
        u32 counter = 0;
        while (d.size() < DATA_SIZE) {
            size_t end = std::min(DATA_SIZE, d.size() + 65536 + r.below(1u << 20));
            u32 kind = r.below(10);
            if (kind < 5) { // text
                while (d.size() < end) {
                    const std::string& w = words[r.below(r.below(4) == 0 ? 2000 : 200)];
                    d.insert(d.end(), w.begin(), w.end());
                    d.push_back(r.below(10) == 0 ? '\n' : ' ');
                }
            } else if (kind < 8) { // binary records
                while (d.size() < end) {
                    ++counter;
                    u8 rec[16] = {(u8)counter, (u8)(counter >> 8), (u8)(counter >> 16), 0,
                                  (u8)r.below(8), 0, 0, 0, 0x7F, 'E', 'L', 'F',
                                  (u8)r.below(256), (u8)r.below(3), 0, 0};
                    d.insert(d.end(), rec, rec + sizeof rec);
                }
            } else if (kind < 9) { // already compressed
                while (d.size() < end)
                    d.push_back((u8)r.next());
            } else { // runs
                while (d.size() < end)
                    d.insert(d.end(), 1 + r.below(500), (u8)r.next());
            }
            d.resize(std::min(d.size(), end));
        }
        return d;
    }();
    return b;
}

// Compresses data in pieces of one data verb; returns the compressed size
// and keeps the stream in *keep when asked.
size_t compressAll(CompressionObj* c, const Bytes& data, Bytes* keep)
{
    size_t total = 0;
    Bytes out(PIECE);
    size_t pos = 0;
    c->cmInitCompress(c, 12);
    for (;;) {
        u32 len = (u32)std::min<size_t>(PIECE, data.size() - pos);
        const u8* in = len ? data.data() + pos : nullptr;
        pos += len;
        u32 produced = 0, status = 0;
        int rc;
        while ((rc = c->cmCompressData(c, in, len, out.data(), PIECE, &produced, &status)) == RC_OK &&
               status == CM_STATUS_OUTPUT_READY) {
            total += produced;
            if (keep)
                keep->insert(keep->end(), out.begin(), out.begin() + produced);
        }
        if (rc != RC_OK)
            break;
    }
    return total;
}

size_t expandAll(ExpansionObj* x, const Bytes& stream, Bytes* check)
{
    size_t total = 0;
    Bytes out(PIECE);
    size_t pos = 0;
    x->cmInitExpand(x, 16);
    for (;;) {
        u32 len = (u32)std::min<size_t>(PIECE, stream.size() - pos);
        const u8* in = len ? stream.data() + pos : nullptr;
        pos += len;
        u32 produced = 0, status = 0;
        int rc;
        while ((rc = x->cmExpandData(x, in, len, out.data(), PIECE, &produced, &status)) == RC_OK &&
               status == CM_STATUS_OUTPUT_READY) {
            total += produced;
            if (check)
                check->insert(check->end(), out.begin(), out.begin() + produced);
        }
        if (rc != RC_OK)
            break;
    }
    return total;
}

void BM_Compress(benchmark::State& state)
{
    const Bytes& data = mixedData();
    CompressionObj* c = cmNewCompression();
    size_t size = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(size = compressAll(c, data, nullptr));
    cmDeleteCompression(c);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
    state.counters["ratio"] = (double)size / (double)data.size();
}

void BM_Expand(benchmark::State& state)
{
    const Bytes& data = mixedData();
    CompressionObj* c = cmNewCompression();
    Bytes z;
    compressAll(c, data, &z);
    cmDeleteCompression(c);
    ExpansionObj* x = cmNewExpansion();
    Bytes back;
    expandAll(x, z, &back);
    if (back != data) {
        state.SkipWithError("expanded data differs");
        cmDeleteExpansion(x);
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(expandAll(x, z, nullptr));
    cmDeleteExpansion(x);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
    state.counters["ratio"] = (double)z.size() / (double)data.size();
}

// The classic program on the same data, file to file.
struct TempFiles {
    std::string dir;
    TempFiles()
    {
        std::string t = (std::filesystem::temp_directory_path() / "lzwbenchXXXXXX").string();
        if (mkdtemp(t.data()) != nullptr)
            dir = t;
    }
    ~TempFiles()
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    std::string path(const char* name) const { return dir + "/" + name; }
};

bool writeFile(const std::string& path, const Bytes& b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), (std::streamsize)b.size());
    return (bool)f;
}

bool haveCompress() { return std::system("command -v compress >/dev/null 2>&1") == 0; }

void runProgram(benchmark::State& state, bool expand)
{
    if (!haveCompress()) {
        state.SkipWithError("compress (package ncompress) is not installed");
        return;
    }
    TempFiles tmp;
    const Bytes& data = mixedData();
    std::string plain = tmp.path("plain"), packed = tmp.path("plain.Z");
    if (tmp.dir.empty() || !writeFile(plain, data)) {
        state.SkipWithError("cannot write temporary files");
        return;
    }
    // Timed runs read the temporary file and write to /dev/null, as ours
    // write to memory; one untimed run keeps the compressed file.
    std::string keep = "compress -f -b 12 -c < '" + plain + "' > '" + packed + "'";
    std::string pack = "compress -f -b 12 -c < '" + plain + "' > /dev/null";
    std::string unpack = "compress -d -c < '" + packed + "' > /dev/null";
    if (std::system(keep.c_str()) != 0) {
        state.SkipWithError("compress failed");
        return;
    }
    for (auto _ : state) {
        if (std::system((expand ? unpack : pack).c_str()) != 0) {
            state.SkipWithError("compress failed");
            return;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
    state.counters["ratio"] =
        (double)std::filesystem::file_size(packed) / (double)data.size();
}

void BM_UnixCompress12(benchmark::State& state) { runProgram(state, false); }
void BM_UnixUncompress12(benchmark::State& state) { runProgram(state, true); }

} // namespace

BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Expand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UnixCompress12)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UnixUncompress12)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
