// Cost of tracing: a trace call whose class is off (one byte test), and one
// enabled record written to a plain and to a wrapping trace file, each set
// against formatting the same text with snprintf alone.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/kxcore.h"
#include "runtime/trace.h"

namespace {

const char* kName = "some/file/name.txt";

void setUpTrace()
{
    static bool started = false;
    if (!started) {
        kxCoreInit();
        started = true;
    }
    delete_TraceObject();
    new_TraceObject();
    trReset();
}

std::string tracePath(const char* name)
{
    return (std::filesystem::temp_directory_path() / (std::string(name) + "." + std::to_string(getpid()))).string();
}

void BM_DisabledClass(benchmark::State& state)
{
    setUpTrace();
    trEnable("-ALL");
    int i = 0;
    for (auto _ : state) {
        // As in every caller: the flag is read afresh each time.
        benchmark::ClobberMemory();
        if (Trace[TR_TXN])
            trPrintf(TR_POS, "value %d of %s\n", i, kName);
        ++i;
    }
    delete_TraceObject();
}
BENCHMARK(BM_DisabledClass);

void BM_Snprintf(benchmark::State& state)
{
    char buf[TR_RECORD_SIZE];
    int i = 0;
    for (auto _ : state) {
        int n = std::snprintf(buf, sizeof buf, "value %d of %s\n", i++, kName);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Snprintf);

// One enabled record with the default stamps (TIMESTAMP, PREFIX) to a trace
// file; range(0) 1 makes the file wrap at 1 MB.
void BM_EnabledRecordToFile(benchmark::State& state)
{
    setUpTrace();
    bool wrap = state.range(0) != 0;
    std::string path = tracePath(wrap ? "bench_trace_wrap.trc" : "bench_trace_plain.trc");
    unlink(path.c_str());
    if (wrap)
        trMaxLen(1 << 20);
    trBegin(path.c_str());
    trEnable("TXN");
    int i = 0;
    for (auto _ : state) {
        if (Trace[TR_TXN])
            trPrintf(TR_POS, "value %d of %s\n", i, kName);
        ++i;
        // Keep a plain file small: start it again now and then.
        if (!wrap && (i & 0xFFFF) == 0) {
            state.PauseTiming();
            trClose();
            unlink(path.c_str());
            trBegin(path.c_str());
            trEnable("TXN");
            state.ResumeTiming();
        }
    }
    trClose();
    delete_TraceObject();
    unlink(path.c_str());
}
BENCHMARK(BM_EnabledRecordToFile)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
