// Speed of the directory listing: a tree of 100,000 files (20 x 100
// directories of 50 files each, made once in the system's temporary
// directory and removed at the end) walked the way the incremental backup
// walks it: every directory listed into its sorted directory and object
// lists with binding, and each subdirectory listed in turn. Against it,
// find(1) printing size and modification time of every object of the same
// tree ("find TREE -printf '%s %T@\n'", run as a child process with its
// output to /dev/null). Before timing, the walk must have seen every file
// and directory of the tree. After the runs, rounds of one run of each side
// give the ratio of the two (see pairedRatio); the goal is at most 1.15.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "filesys/fiodir.h"
#include "filesys/fmfspec.h"
#include "protocol/mcbind.h"
#include "protocol/policy.h"
#include "runtime/kxcore.h"
#include "runtime/mempool.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"

extern char** environ;

namespace {

constexpr int kTop = 20, kMid = 100, kFiles = 50;
constexpr long kTreeFiles = (long)kTop * kMid * kFiles;
constexpr long kTreeDirs = kTop + kTop * kMid;

std::string g_root; // scratch folder; the tree is g_root + "/tree"
PolicyObject* g_policy = nullptr;
double g_childCpu = 0; // processor time (user and system) of the find runs so far

double seconds(const timeval& t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }
double selfCpu()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool makeTree()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench_fiodir.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        return false;
    g_root = tmpl;
    std::string tree = g_root + "/tree";
    if (mkdir(tree.c_str(), 0755) != 0)
        return false;
    for (int a = 0; a < kTop; ++a) {
        std::string da = tree + "/d" + std::to_string(a);
        if (mkdir(da.c_str(), 0755) != 0)
            return false;
        for (int b = 0; b < kMid; ++b) {
            std::string db = da + "/e" + std::to_string(b);
            if (mkdir(db.c_str(), 0755) != 0)
                return false;
            int dfd = open(db.c_str(), O_RDONLY | O_DIRECTORY);
            if (dfd < 0)
                return false;
            for (int f = 0; f < kFiles; ++f) {
                char name[32];
                std::snprintf(name, sizeof name, "file%04d.dat", f);
                int fd = openat(dfd, name, O_CREAT | O_WRONLY, 0644);
                if (fd < 0)
                    return false;
                if (f % 10 == 0 && write(fd, name, 8) != 8) {
                    close(fd);
                    return false;
                }
                close(fd);
            }
            close(dfd);
        }
    }
    return true;
}

void removeTree()
{
    if (g_root.empty())
        return;
    std::string cmd = "rm -rf '" + g_root + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "bench_fiodir: %s could not be removed\n", g_root.c_str());
}

struct Counts {
    long files = 0;
    long dirs = 0;
};

// Lists the directory hl (below the file space g_root) and descends into
// every subdirectory it lists, as the incremental backup does.
int walk(const std::string& hl, Counts& counts)
{
    FileSpec* spec = fmNewFileSpec(g_root.c_str(), hl.c_str(), "");
    if (spec == nullptr)
        return RC_NO_MEMORY;
    int dirPool = mpCreate(16), objPool = mpCreate(64);
    DirEntNode* dirs = nullptr;
    DirEntNode* objs = nullptr;
    int rc = fioGetDirEntries2(g_policy, dirPool, objPool, spec, &dirs, &objs, PB_FUNC_INCREMENTAL,
                               FIO_LIST_CONTENTS, 1, 1, nullptr);
    for (DirEntNode* o = objs; rc == 0 && o != nullptr; o = o->next)
        counts.files++;
    for (DirEntNode* d = dirs; rc == 0 && d != nullptr; d = d->next) {
        counts.dirs++;
        rc = walk(hl + d->name, counts);
    }
    mpDestroy(objPool);
    mpDestroy(dirPool);
    fmDeleteFileSpec(spec);
    return rc;
}

bool runFind()
{
    std::string tree = g_root + "/tree";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("find"), tree.data(), const_cast<char*>("-printf"),
                    const_cast<char*>("%s %T@\n"), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid)
        return false;
    g_childCpu += seconds(ru.ru_utime) + seconds(ru.ru_stime);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ListTree(benchmark::State& state)
{
    Counts counts;
    for (auto _ : state) {
        counts = Counts{};
        if (walk("/tree", counts) != 0) {
            state.SkipWithError("the listing failed");
            return;
        }
    }
    state.counters["objects"] = (double)(counts.files + counts.dirs);
    state.counters["per_object"] =
        benchmark::Counter((double)(counts.files + counts.dirs), benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
}

void BM_Find(benchmark::State& state)
{
    for (auto _ : state) {
        if (!runFind()) {
            state.SkipWithError("find could not be run");
            return;
        }
    }
    state.counters["per_object"] = benchmark::Counter(
        (double)(kTreeFiles + kTreeDirs), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The ratio: rounds of one listing and one find run right after each other,
// so that both sides of a round meet the same load of the machine; the
// median of the rounds' ratios of elapsed time, and the ratio of the
// processor time of all rounds (the listing's own, find's from its exits).
bool pairedRatio(int rounds)
{
    std::vector<double> ratios;
    double listCpu = 0, findCpu = 0, listTotal = 0, findTotal = 0;
    for (int i = 0; i < rounds; ++i) {
        Counts counts;
        double cpu0 = selfCpu(), t0 = now();
        if (walk("/tree", counts) != 0)
            return false;
        double t1 = now(), cpu1 = selfCpu(), child0 = g_childCpu;
        if (!runFind())
            return false;
        double t2 = now();
        listCpu += cpu1 - cpu0;
        findCpu += g_childCpu - child0;
        listTotal += t1 - t0;
        findTotal += t2 - t1;
        ratios.push_back((t1 - t0) / (t2 - t1));
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("listing / find, %ld objects, %d rounds: elapsed time %.2f (median of the rounds; means %.0f ms "
                "against %.0f ms), processor time %.2f (%.0f ms against %.0f ms per round)\n",
                kTreeFiles + kTreeDirs, rounds, ratios[ratios.size() / 2], listTotal * 1e3 / rounds,
                findTotal * 1e3 / rounds, listCpu / findCpu, listCpu * 1e3 / rounds, findCpu * 1e3 / rounds);
    return true;
}

BENCHMARK(BM_ListTree)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (kxCoreInit() != 0)
        return 1;
    optionObject* obj = new_optionObject(ctCLBackup, nullptr);
    if (obj == nullptr)
        return 1;
    optionObjectP = obj;
    g_policy = new_PolicyObject(obj->optionsP);
    if (g_policy == nullptr)
        return 1;
    int status = 1;
    if (!makeTree()) {
        std::fprintf(stderr, "bench_fiodir: the tree could not be made\n");
    } else {
        // The walk sees the whole tree (and warms the caches for both sides).
        Counts counts;
        int rc = walk("/tree", counts);
        if (rc != 0 || counts.files != kTreeFiles || counts.dirs != kTreeDirs || !runFind()) {
            std::fprintf(stderr, "bench_fiodir: the walk gave rc %d, %ld files and %ld directories\n", rc,
                         counts.files, counts.dirs);
        } else {
            benchmark::Initialize(&argc, argv);
            if (!benchmark::ReportUnrecognizedArguments(argc, argv)) {
                benchmark::RunSpecifiedBenchmarks();
                benchmark::Shutdown();
                if (!pairedRatio(15))
                    std::fprintf(stderr, "bench_fiodir: the paired rounds failed\n");
                status = 0;
            }
        }
    }
    removeTree();
    delete_PolicyObject(g_policy);
    delete_optionObject(obj);
    kxCoreCleanUp();
    return status;
}
