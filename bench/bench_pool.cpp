// Pool allocation against the tracked allocator and the platform heap (many
// small items, released as a whole or one by one), and the list sort against
// std::sort of the same values.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "runtime/bvtmem.h"
#include "runtime/llist.h"
#include "runtime/mempool.h"

namespace {

constexpr int kSmallItems = 10000;

// Sizes of the small items: 8 to 64 bytes, the same for every contender.
const std::vector<int>& itemSizes()
{
    static std::vector<int> sizes = [] {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> d(8, 64);
        std::vector<int> v(kSmallItems);
        for (int& s : v)
            s = d(rng);
        return v;
    }();
    return sizes;
}

void BM_PoolAllocDestroy(benchmark::State& state)
{
    const auto& sizes = itemSizes();
    for (auto _ : state) {
        int h = mpCreate(static_cast<i32>(state.range(0)));
        for (int s : sizes)
            benchmark::DoNotOptimize(mpAlloc(h, s));
        mpDestroy(h);
    }
    state.SetItemsProcessed(state.iterations() * kSmallItems);
}
BENCHMARK(BM_PoolAllocDestroy)->Arg(0)->Arg(4)->Arg(64);

void BM_BvtMallocFreeEach(benchmark::State& state)
{
    const auto& sizes = itemSizes();
    std::vector<void*> items(kSmallItems);
    for (auto _ : state) {
        for (int i = 0; i < kSmallItems; ++i)
            items[i] = bvtMalloc(sizes[i], __FILE__, __LINE__);
        benchmark::DoNotOptimize(items.data());
        for (void* p : items)
            bvtFree(p, __FILE__, __LINE__);
    }
    state.SetItemsProcessed(state.iterations() * kSmallItems);
}
BENCHMARK(BM_BvtMallocFreeEach);

void BM_MallocFreeEach(benchmark::State& state)
{
    const auto& sizes = itemSizes();
    std::vector<void*> items(kSmallItems);
    for (auto _ : state) {
        for (int i = 0; i < kSmallItems; ++i)
            items[i] = std::malloc(sizes[i]);
        benchmark::DoNotOptimize(items.data());
        for (void* p : items)
            std::free(p);
    }
    state.SetItemsProcessed(state.iterations() * kSmallItems);
}
BENCHMARK(BM_MallocFreeEach);

constexpr int kSortItems = 1000000;

const std::vector<int>& sortInput()
{
    static std::vector<int> values = [] {
        std::mt19937 rng(11);
        std::vector<int> v(kSortItems);
        for (int& x : v)
            x = static_cast<int>(rng() & 0x7FFFFFFF);
        return v;
    }();
    return values;
}

int compareNodes(void* a, void* b, void*)
{
    int x = *static_cast<int*>(static_cast<LLNode*>(a)->data);
    int y = *static_cast<int*>(static_cast<LLNode*>(b)->data);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// A node for each value, each a separate tracked allocation as in a
// LinkedList, pointing at its value; not yet linked. freeNodes frees them.
std::vector<LLNode*> nodesOf(std::vector<int>& values)
{
    std::vector<LLNode*> nodes(kSortItems);
    for (int i = 0; i < kSortItems; ++i) {
        nodes[i] = static_cast<LLNode*>(bvtMalloc(sizeof(LLNode), __FILE__, __LINE__));
        nodes[i]->data = &values[i];
    }
    return nodes;
}

void freeNodes(const std::vector<LLNode*>& nodes)
{
    for (LLNode* n : nodes)
        bvtFree(n, __FILE__, __LINE__);
}

// The nodes linked in input order, sorted as a LinkedList is.
void BM_SortBinMerge(benchmark::State& state)
{
    const auto& in = sortInput();
    std::vector<int> values(in);
    std::vector<LLNode*> nodes = nodesOf(values);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kSortItems; ++i)
            nodes[i]->next = i + 1 < kSortItems ? nodes[i + 1] : nullptr;
        state.ResumeTiming();
        benchmark::DoNotOptimize(sortBinMerge(nodes[0], compareNodes, nullptr));
    }
    freeNodes(nodes);
    state.SetItemsProcessed(state.iterations() * kSortItems);
}
BENCHMARK(BM_SortBinMerge)->Unit(benchmark::kMillisecond);

void BM_StdSort(benchmark::State& state)
{
    const auto& in = sortInput();
    std::vector<int> values;
    for (auto _ : state) {
        state.PauseTiming();
        values = in;
        state.ResumeTiming();
        std::sort(values.begin(), values.end());
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * kSortItems);
}
BENCHMARK(BM_StdSort)->Unit(benchmark::kMillisecond);

// Reference: the same nodes sorted as an array of node pointers with the same
// comparison, then relinked; separates the cost of walking scattered nodes
// from the cost of the algorithm.
void BM_StdSortNodePointers(benchmark::State& state)
{
    const auto& in = sortInput();
    std::vector<int> values(in);
    std::vector<LLNode*> nodes = nodesOf(values);
    std::vector<LLNode*> order;
    for (auto _ : state) {
        state.PauseTiming();
        order = nodes;
        state.ResumeTiming();
        std::sort(order.begin(), order.end(), [](LLNode* a, LLNode* b) { return compareNodes(a, b, nullptr) < 0; });
        for (int i = 0; i < kSortItems; ++i)
            order[i]->next = i + 1 < kSortItems ? order[i + 1] : nullptr;
        benchmark::DoNotOptimize(order[0]);
    }
    freeNodes(nodes);
    state.SetItemsProcessed(state.iterations() * kSortItems);
}
BENCHMARK(BM_StdSortNodePointers)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    bvtInitMemStatics();
    mpPoolInit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    mpDestroyAll();
    return 0;
}
