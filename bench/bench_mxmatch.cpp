// Matching speed of compiled include-exclude patterns: mxMatch over
// 1,000,000 generated object names against 50 patterns, against fnmatch(3)
// doing the same work. Each pattern has an fnmatch form that accepts
// exactly the same names: the absolute ones without "..." are the same
// text under FNM_PATHNAME; "*.o" (any level) is "*/*.o" without it;
// "/home/.../*.bak" is "/home/*.bak" without it; "/usr/.../Makefile" takes
// two calls, "/usr/Makefile" and "/usr/*/Makefile". Before timing, both
// sides are run on the first 200,000 names and must agree on every one.
// After the runs the ratio of the two times is printed.
#include <benchmark/benchmark.h>

#include <fnmatch.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "filesys/mxpattern.h"

namespace {

// A pass of either benchmark makes 1,000,000 × 50 = 50 million name and pattern tests, and this
// product is the divisor of every ns figure below.
constexpr size_t kNames = 1000000;
constexpr size_t kCheckedNames = 200000;

// One row drives both sides: mx is compiled for mxMatch, while fn and fn2 go to fnmatch as plain
// text. A new row needs fnmatch forms that accept the same names, or sameResults stops the program
// before anything is timed.
struct PatternCase {
    const char* mx;
    const char* fn;
    int flags;
    // Tried only when fn does not match, so a name accepted by either form counts once. With null
    // here flags2 is never read.
    const char* fn2; // second fnmatch form, or null
    int flags2;
};

const PatternCase kPatterns[] = {
    // Absolute, inside given levels: the same text under FNM_PATHNAME.
    {"/tmp/*", "/tmp/*", FNM_PATHNAME, nullptr, 0},
    {"/var/log/*.log", "/var/log/*.log", FNM_PATHNAME, nullptr, 0},
    {"/var/log/*.gz", "/var/log/*.gz", FNM_PATHNAME, nullptr, 0},
    {"/usr/lib/*.so", "/usr/lib/*.so", FNM_PATHNAME, nullptr, 0},
    {"/usr/include/*.[ch]", "/usr/include/*.[ch]", FNM_PATHNAME, nullptr, 0},
    {"/home/*/.cache/*", "/home/*/.cache/*", FNM_PATHNAME, nullptr, 0},
    {"/home/*/src/*.o", "/home/*/src/*.o", FNM_PATHNAME, nullptr, 0},
    {"/home/*/src/*/*.o", "/home/*/src/*/*.o", FNM_PATHNAME, nullptr, 0},
    {"/home/*/*.tmp", "/home/*/*.tmp", FNM_PATHNAME, nullptr, 0},
    {"/home/*/build/*", "/home/*/build/*", FNM_PATHNAME, nullptr, 0},
    {"/opt/*/bin/*", "/opt/*/bin/*", FNM_PATHNAME, nullptr, 0},
    {"/opt/*/lib/*.so", "/opt/*/lib/*.so", FNM_PATHNAME, nullptr, 0},
    {"/srv/data/*.tar", "/srv/data/*.tar", FNM_PATHNAME, nullptr, 0},
    {"/srv/data/*/*.gz", "/srv/data/*/*.gz", FNM_PATHNAME, nullptr, 0},
    {"/usr/share/doc/*/*", "/usr/share/doc/*/*", FNM_PATHNAME, nullptr, 0},
    {"/home/*/.git/objects/*/*", "/home/*/.git/objects/*/*", FNM_PATHNAME, nullptr, 0},
    {"/home/u[0-4]*/*", "/home/u[0-4]*/*", FNM_PATHNAME, nullptr, 0},
    {"/home/*/docs/*.txt", "/home/*/docs/*.txt", FNM_PATHNAME, nullptr, 0},
    {"/usr/lib/x86_64/*.so", "/usr/lib/x86_64/*.so", FNM_PATHNAME, nullptr, 0},
    {"/home/*/src/main.?", "/home/*/src/main.?", FNM_PATHNAME, nullptr, 0},
    {"/home/*/src/*.[ch]pp", "/home/*/src/*.[ch]pp", FNM_PATHNAME, nullptr, 0},
    {"/tmp/*.tmp", "/tmp/*.tmp", FNM_PATHNAME, nullptr, 0},
    {"/var/log/*/*.log", "/var/log/*/*.log", FNM_PATHNAME, nullptr, 0},
    {"/home/*/data/image*.png", "/home/*/data/image*.png", FNM_PATHNAME, nullptr, 0},
    {"/home/*/*/*_test.?", "/home/*/*/*_test.?", FNM_PATHNAME, nullptr, 0},
    // Any level (the leading prefix): the last level, seen by fnmatch as a suffix.
    {"*.o", "*/*.o", 0, nullptr, 0},
    {"*.so", "*/*.so", 0, nullptr, 0},
    {"*.tmp", "*/*.tmp", 0, nullptr, 0},
    {"*.bak", "*/*.bak", 0, nullptr, 0},
    {"*.swp", "*/*.swp", 0, nullptr, 0},
    {"*.log", "*/*.log", 0, nullptr, 0},
    {"*.gz", "*/*.gz", 0, nullptr, 0},
    {"core", "*/core", 0, nullptr, 0},
    {"*.pyc", "*/*.pyc", 0, nullptr, 0},
    {"*.class", "*/*.class", 0, nullptr, 0},
    {"*~", "*/*~", 0, nullptr, 0},
    {"Makefile", "*/Makefile", 0, nullptr, 0},
    {"*.jpg", "*/*.jpg", 0, nullptr, 0},
    {"*.tar", "*/*.tar", 0, nullptr, 0},
    {"README", "*/README", 0, nullptr, 0},
    // Any level below a directory, then a last level "*.ext".
    {"/home/.../*.bak", "/home/*.bak", 0, nullptr, 0},
    {"/usr/.../*.a", "/usr/*.a", 0, nullptr, 0},
    {"/opt/.../*.log", "/opt/*.log", 0, nullptr, 0},
    {"/srv/.../*.tmp", "/srv/*.tmp", 0, nullptr, 0},
    {"/var/.../*.old", "/var/*.old", 0, nullptr, 0},
    {"/home/.../*.iso", "/home/*.iso", 0, nullptr, 0},
    // Any level below a directory, then a fixed last level: two calls.
    {"/home/.../core", "/home/core", FNM_PATHNAME, "/home/*/core", 0},
    {"/usr/.../Makefile", "/usr/Makefile", FNM_PATHNAME, "/usr/*/Makefile", 0},
    {"/opt/.../README", "/opt/README", FNM_PATHNAME, "/opt/*/README", 0},
    {"/srv/.../index.html", "/srv/index.html", FNM_PATHNAME, "/srv/*/index.html", 0},
};
constexpr size_t kPatternCount = sizeof kPatterns / sizeof kPatterns[0];
// Adding or removing a row fails here until the number is changed too; the divisors follow
// kPatternCount by themselves.
static_assert(kPatternCount == 50, "fifty patterns");

// Names in one block, NUL-separated.
struct Names {
    std::string text;
    // Offsets rather than pointers, since text may move while it grows; a name is text.data() +
    // start.
    std::vector<size_t> starts;
};

// Built once, on the first call, which main makes through sameResults, so the building stays out
// of the timed loops. The fixed seed gives the same names in every run, which keeps match counts
// comparable between runs.
const Names& names()
{
    static const Names n = [] {
        static const char* const roots[] = {"/home/u1", "/home/u3", "/home/u7", "/home/alice", "/usr/lib",
                                            "/usr/include", "/usr/share/doc", "/usr/local", "/var/log",
                                            "/tmp", "/opt/app", "/opt/tool", "/srv/data", "/srv/www"};
        static const char* const dirs[] = {"src", "lib", "include", "build", "test", "docs", ".cache",
                                           ".git", "objects", "modules", "pkg", "bin", "data", "tmp",
                                           "old", "backup", "x86_64", "v1", "v2", "ab", "net", "fs"};
        static const char* const bases[] = {"main", "util", "core", "index", "README", "Makefile", "config",
                                            "data", "report", "image", "a", "b", "notes", "parser_test",
                                            "module", "file"};
        static const char* const exts[] = {".c", ".h", ".o", ".so", ".cpp", ".hpp", ".txt", ".log", ".tmp",
                                           ".bak", ".jpg", ".png", ".gz", ".tar", ".py", "", "", "~",
                                           ".swp", ".pyc", ".class", ".a", ".old", ".iso", ".html", ".x"};
        std::mt19937 rng(17);
        // The table is taken by reference to keep its array type: sizeof then yields the element
        // count, 14 for roots. Passed by value it would decay to a pointer and the count would be
        // wrong.
        auto pick = [&](auto& table) { return table[rng() % (sizeof table / sizeof table[0])]; };
        Names out;
        // 48 bytes a name is only an estimate to avoid regrowth; longer names on average would
        // still be stored correctly.
        out.text.reserve(kNames * 48);
        out.starts.reserve(kNames);
        for (size_t i = 0; i < kNames; ++i) {
            out.starts.push_back(out.text.size());
            out.text += pick(roots);
            for (int d = (int)(rng() % 7); d > 0; --d) {
                out.text += '/';
                out.text += pick(dirs);
            }
            out.text += '/';
            out.text += pick(bases);
            // About one name in five gets a number from 0 to 99 after the base, as in "main42.c".
            // A fixed last level such as "core" then has near misses like "core42" to reject.
            if (rng() % 5 == 0)
                out.text += std::to_string(rng() % 100);
            out.text += pick(exts);
            // Appended as a char, so the zero byte is really stored; a string literal holding it
            // would add nothing. It ends the name for the matchers, which receive only a pointer
            // into the block.
            out.text += '\0';
        }
        return out;
    }();
    return n;
}

// patterns[k] is the compiled form of kPatterns[k], and sameResults relies on that order. chars is
// kept beside them because both compiling and matching take it.
struct CompiledSet {
    std::vector<std::vector<u8>> patterns;
    MxSpecialChars chars;
};

const CompiledSet& compiled()
{
    static const CompiledSet set = [] {
        CompiledSet s;
        mxSetSpecialChars(MX_PLATFORM_UNIX, &s.chars);
        for (const PatternCase& p : kPatterns) {
            std::vector<u8> buf(MX_COMPILE_BUFFER_SIZE);
            u32 used = 0;
            // A failure ends the program rather than skipping the row, which would shift later
            // patterns against kPatterns and leave the two sides with unequal work.
            if (mxCompile(p.mx, buf.data(), (i32)buf.size(), &used, s.chars, MX_COMPILE_PLAIN) != 0) {
                std::fprintf(stderr, "bench_mxmatch: %s does not compile\n", p.mx);
                std::exit(1);
            }
            buf.resize(used);
            s.patterns.push_back(std::move(buf));
        }
        return s;
    }();
    return set;
}

// fnmatch returns 0 for a match; this turns it into 1 or 0, so results can be summed and compared
// with mxMatch. For "/usr/.../Makefile" and the name "/usr/lib/src/Makefile", the first form fails
// and the second matches, its '*' taking "lib/src".
inline int fnMatches(const PatternCase& p, const char* name)
{
    if (fnmatch(p.fn, name, p.flags) == 0)
        return 1;
    return p.fn2 && fnmatch(p.fn2, name, p.flags2) == 0 ? 1 : 0;
}

// Seconds per pass, left by the benchmarks for main to read after the runs. Zero means that the
// benchmark did not run, for example because a filter left it out.
double g_oursSeconds = 0;
double g_fnmatchSeconds = 0;

void BM_MxMatch(benchmark::State& state)
{
    const Names& n = names();
    const CompiledSet& set = compiled();
    long matches = 0;
    // Timed here as well as by the library, because main needs the figure for its ratio. The
    // tables are fetched first, so the interval covers just the matching loop.
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (size_t start : n.starts) {
            const char* name = n.text.data() + start;
            for (const std::vector<u8>& p : set.patterns)
                matches += mxMatch(p.data(), name, set.chars);
        }
        // Makes the sum count as used, so the compiler cannot drop the matching.
        benchmark::DoNotOptimize(matches);
    }
    g_oursSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() /
                    (double)state.iterations();
    // Matches in one pass. BM_Fnmatch should show the same number, which also covers the names
    // beyond the 200,000 compared one by one.
    state.counters["matches"] = (double)matches / (double)state.iterations();
    state.counters["ns_per_match"] = g_oursSeconds * 1e9 / (double)(kNames * kPatternCount);
}

void BM_Fnmatch(benchmark::State& state)
{
    const Names& n = names();
    long matches = 0;
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Same nesting as in BM_MxMatch, names outside and patterns inside, so both sides read
        // memory in the same order.
        for (size_t start : n.starts) {
            const char* name = n.text.data() + start;
            for (const PatternCase& p : kPatterns)
                matches += fnMatches(p, name);
        }
        benchmark::DoNotOptimize(matches);
    }
    g_fnmatchSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() /
                       (double)state.iterations();
    state.counters["matches"] = (double)matches / (double)state.iterations();
    state.counters["ns_per_match"] = g_fnmatchSeconds * 1e9 / (double)(kNames * kPatternCount);
}

// The count is fixed at three passes, 150 million tests, instead of being chosen by the library.
BENCHMARK(BM_MxMatch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Fnmatch)->Unit(benchmark::kMillisecond)->Iterations(3);

// Both sides accept the same names, pattern by pattern.
bool sameResults()
{
    const Names& n = names();
    const CompiledSet& set = compiled();
    bool same = true;
    for (size_t k = 0; k < kPatternCount; ++k) {
        long ours = 0;
        for (size_t i = 0; i < kCheckedNames; ++i) {
            const char* name = n.text.data() + n.starts[i];
            int a = mxMatch(set.patterns[k].data(), name, set.chars);
            int b = fnMatches(kPatterns[k], name);
            // Compared as numbers, so mxMatch has to return exactly 1 for a match. The first
            // difference ends this pattern only; the others are still checked and reported.
            if (a != b) {
                std::fprintf(stderr, "bench_mxmatch: %s and fnmatch differ on %s\n", kPatterns[k].mx, name);
                same = false;
                break;
            }
            ours += a;
        }
        // Only a note, and the result stays true: agreement on a pattern that matches nothing
        // shows little.
        if (ours == 0)
            std::fprintf(stderr, "bench_mxmatch: note: %s matches none of the checked names\n", kPatterns[k].mx);
    }
    return same;
}

} // namespace

int main(int argc, char** argv)
{
    if (!sameResults())
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Needs both times, which also rules out dividing by zero. With 0.5 s against 2 s a pass it
    // prints 0.25 (10.0 ns against 40.0 ns); below 1 means mxMatch is faster.
    if (g_oursSeconds > 0 && g_fnmatchSeconds > 0)
        std::printf("mxMatch / fnmatch time: %.2f (%.1f ns against %.1f ns per name and pattern)\n",
                    g_oursSeconds / g_fnmatchSeconds, g_oursSeconds * 1e9 / (double)(kNames * kPatternCount),
                    g_fnmatchSeconds * 1e9 / (double)(kNames * kPatternCount));
    return 0;
}
