// Formatting a cached ordered catalog message (nlsprintf of message 1036,
// whose four inserts are reordered) against snprintf of the equivalent
// format. The ratio of the two times is the cost of the message layer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/nlmsg.h"
#include "runtime/nlsglobal.h"
#include "runtime/optaccess.h"

namespace {

struct MessageObject {
    MessageObject()
    {
        ::setenv("LC_ALL", "C", 1);
        OptAccessValues v{};
        v.clientType = ctCLBackup;
        v.errorLogRetDays = OPT_ERRLOG_KEEP_ALL;
        optAccessSet(&v);
        newNlsGlobalObject(nullptr);
        ok = nlinit(language, NL_DEFAULT_CACHE_CAPACITY, nullptr, BVT_TEST_INSTALL_DIR) == 0;
    }
    ~MessageObject()
    {
        nlterm();
        destroyNlsGlobalObject();
    }
    char language[NL_LANGUAGE_FIELD_SIZE] = {};
    bool ok = false;
};

MessageObject& object()
{
    static MessageObject o;
    return o;
}

void BM_nlsprintfOrdered(benchmark::State& state)
{
    if (!object().ok) {
        state.SkipWithError("catalog not found");
        return;
    }
    char buf[NL_MSG_BUFFER_SIZE];
    for (auto _ : state) {
        int n = nlsprintf(buf, 1036, "COMPRESSION", "/opt/client/dsm.opt", 42, "COMPRESSION maybe");
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_nlsprintfOrdered);

void BM_snprintfEquivalent(benchmark::State& state)
{
    char buf[NL_MSG_BUFFER_SIZE];
    const char* fmt = "GRZ1036E Options file '%s', line %d: the option '%s' is not valid.\n    %s\n";
    for (auto _ : state) {
        int n = std::snprintf(buf, sizeof buf, fmt, "/opt/client/dsm.opt", 42, "COMPRESSION", "COMPRESSION maybe");
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_snprintfEquivalent);

} // namespace

BENCHMARK_MAIN();
