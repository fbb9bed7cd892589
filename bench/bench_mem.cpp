// Benchmarks of the tracked memory allocator against the platform allocator
// on mixed sizes (16 bytes to 256 KB, spread evenly over the powers of two):
//  - Churn: 1,024 blocks held; each round releases 64 of them, the last 64
//    allocated (LIFO) or 64 random ones, and allocates 64 new ones;
//  - FillDrain: allocate 1,024 blocks, release them all (LIFO or random);
//  - Realloc: 1,024 blocks held; each round resizes 64 random ones.
// Each runs single-threaded with thread mode off and on, and with four
// threads in thread mode. Items are operation pairs (release + allocate) or
// resizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "runtime/bvtmem.h"
#include "runtime/psmutex.h"

namespace {

constexpr int kBlocks = 1024;
constexpr int kRound = 64;
constexpr int kTable = 1 << 16; // sizes and random slots drawn from here, cyclically
constexpr double kMinSize = 16;
constexpr double kMaxSize = 256 * 1024;

struct Workload {
    std::vector<long> sizes;
    std::vector<int> slots; // random slots, for random release and resize
    std::vector<int> order; // a random permutation of the blocks, for FillDrain
};

const Workload& workload()
{
    static const Workload w = [] {
        Workload x;
        std::mt19937 rng(42);
        std::uniform_real_distribution<double> logSize(std::log(kMinSize), std::log(kMaxSize));
        for (int i = 0; i < kTable; ++i) {
            x.sizes.push_back((long)std::exp(logSize(rng)));
            x.slots.push_back((int)(rng() % kBlocks));
        }
        for (int i = 0; i < kBlocks; ++i)
            x.order.push_back(i);
        std::shuffle(x.order.begin(), x.order.end(), rng);
        return x;
    }();
    return w;
}

// The allocator is set up by thread 0 before any thread allocates, and torn
// down once every thread has released its blocks (the benchmark's own barrier
// covers only the timed loop).
std::atomic<int> g_ready{0};
std::atomic<int> g_done{0};

struct Tracked {
    static void* alloc(long n) { return bvtMalloc(n, __FILE__, __LINE__); }
    static void* resize(void* p, long n) { return bvtRealloc(p, n, __FILE__, __LINE__); }
    static void release(void* p) { bvtFree(p, __FILE__, __LINE__); }
    static void start(benchmark::State& st, bool threadMode)
    {
        if (st.thread_index() == 0) {
            psSetThreadMode(threadMode ? 1 : 0);
            bvtInitMemStatics();
            g_done = 0;
            g_ready = 1;
        } else {
            while (g_ready.load() == 0)
                std::this_thread::yield();
        }
    }
    static void stop(benchmark::State& st)
    {
        if (st.thread_index() == 0) {
            while (g_done.load() != st.threads() - 1)
                std::this_thread::yield();
            bvtFreeMemoryList();
            psSetThreadMode(0);
            g_ready = 0;
        } else {
            ++g_done;
        }
    }
};

struct Platform {
    static void* alloc(long n) { return std::malloc((size_t)n); }
    static void* resize(void* p, long n) { return std::realloc(p, (size_t)n); }
    static void release(void* p) { std::free(p); }
    static void start(benchmark::State&, bool) {}
    static void stop(benchmark::State&) {}
};

// Each thread walks the tables from its own place.
struct Cursor {
    explicit Cursor(int thread) : pos(thread * 7919) {}
    int pos;
    long size() { return workload().sizes[pos++ & (kTable - 1)]; }
    int slot() { return workload().slots[pos++ & (kTable - 1)]; }
};

template <class A>
void* take(Cursor& c)
{
    auto* p = static_cast<char*>(A::alloc(c.size()));
    p[0] = 1;
    return p;
}

// range(0): random order; range(1): thread mode on.
template <class A>
void BM_Churn(benchmark::State& st)
{
    bool random = st.range(0) != 0;
    A::start(st, st.range(1) != 0);
    Cursor c(st.thread_index());
    std::vector<void*> ptrs(kBlocks);
    for (auto& p : ptrs)
        p = take<A>(c);
    int picked[kRound];
    for (auto _ : st) {
        for (int k = 0; k < kRound; ++k) {
            picked[k] = random ? c.slot() : kBlocks - 1 - k;
            if (ptrs[picked[k]] != nullptr) {
                A::release(ptrs[picked[k]]);
                ptrs[picked[k]] = nullptr;
            }
        }
        for (int k = kRound - 1; k >= 0; --k)
            if (ptrs[picked[k]] == nullptr)
                ptrs[picked[k]] = take<A>(c);
        benchmark::ClobberMemory();
    }
    for (void* p : ptrs)
        A::release(p);
    st.SetItemsProcessed(st.iterations() * kRound);
    A::stop(st);
}

template <class A>
void BM_FillDrain(benchmark::State& st)
{
    bool random = st.range(0) != 0;
    A::start(st, st.range(1) != 0);
    Cursor c(st.thread_index());
    const Workload& w = workload();
    std::vector<void*> ptrs(kBlocks);
    for (auto _ : st) {
        for (auto& p : ptrs)
            p = take<A>(c);
        if (random) {
            for (int i : w.order)
                A::release(ptrs[i]);
        } else {
            for (int i = kBlocks - 1; i >= 0; --i)
                A::release(ptrs[i]);
        }
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * kBlocks);
    A::stop(st);
}

// range(0) unused (random slots); range(1): thread mode on.
template <class A>
void BM_Realloc(benchmark::State& st)
{
    A::start(st, st.range(1) != 0);
    Cursor c(st.thread_index());
    std::vector<void*> ptrs(kBlocks);
    for (auto& p : ptrs)
        p = take<A>(c);
    for (auto _ : st) {
        for (int k = 0; k < kRound; ++k) {
            int i = c.slot();
            auto* q = static_cast<char*>(A::resize(ptrs[i], c.size()));
            q[0] = 2;
            ptrs[i] = q;
        }
        benchmark::ClobberMemory();
    }
    for (void* p : ptrs)
        A::release(p);
    st.SetItemsProcessed(st.iterations() * kRound);
    A::stop(st);
}

void orders(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"random", "threadmode"})->ArgsProduct({{0, 1}, {0, 1}});
}

void resizes(benchmark::internal::Benchmark* b) { b->ArgNames({"random", "threadmode"})->ArgsProduct({{1}, {0, 1}}); }

void fourThreads(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"random", "threadmode"})->Args({1, 1})->Threads(4)->UseRealTime();
}

} // namespace

BENCHMARK_TEMPLATE(BM_Churn, Platform)->Apply(orders);
BENCHMARK_TEMPLATE(BM_Churn, Tracked)->Apply(orders);
BENCHMARK_TEMPLATE(BM_Churn, Platform)->Apply(fourThreads);
BENCHMARK_TEMPLATE(BM_Churn, Tracked)->Apply(fourThreads);
BENCHMARK_TEMPLATE(BM_FillDrain, Platform)->Apply(orders);
BENCHMARK_TEMPLATE(BM_FillDrain, Tracked)->Apply(orders);
BENCHMARK_TEMPLATE(BM_FillDrain, Platform)->Apply(fourThreads);
BENCHMARK_TEMPLATE(BM_FillDrain, Tracked)->Apply(fourThreads);
BENCHMARK_TEMPLATE(BM_Realloc, Platform)->Apply(resizes);
BENCHMARK_TEMPLATE(BM_Realloc, Tracked)->Apply(resizes);
BENCHMARK_TEMPLATE(BM_Realloc, Platform)->Apply(fourThreads);
BENCHMARK_TEMPLATE(BM_Realloc, Tracked)->Apply(fourThreads);

// A long-running process has long since raised the platform allocator's
// mapping threshold past the largest size here; do so before measuring, so
// that the first benchmarks do not pay for it alone.
int main(int argc, char** argv)
{
    std::free(std::malloc((size_t)kMaxSize * 2));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
