// The backup engine against the storage-server stand-in over loopback (its
// database a file in a scratch directory), with default options, on the
// corpus bench/mkcorpus.py writes (BVT_BENCH_CORPUS names it), the corpus
// being a file space of its own (as VIRTUALMOUNTPOINT makes one), so an
// incremental lists the server's whole space at once. Each round runs every
// case and its anchors in turn:
//  - the first full backup into a fresh store, against
//    "tar cf - -C SRC . | tar xf - -C FRESH" (goal: at most 1.5x), with the
//    share of the backup's time the stand-in's threads spent on the CPU;
//  - a no-change incremental, whole-space listing (list mode 1) and one
//    query per directory (list mode 2), against
//    "find SRC -printf '%s %T@\n' >/dev/null" (goal: at most 2x) and
//    "rsync -a SRC/ KEPT/" over an unchanged kept copy (goal: faster);
//  - the same full backup to a stand-in whose data verbs discard the bytes,
//    against "tar cf - SRC | cat >/dev/null" (goal: at most 2x).
// It prints the medians over BVT_BENCH_ROUNDS rounds (3) and the ratios.
//
//   python3 bench/mkcorpus.py /tmp/corpus [--count FILES]
//   BVT_BENCH_CORPUS=/tmp/corpus build/bench_backup
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/backup.h"
#include "filesys/fmfspec.h"
#include "protocol/policy.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/kxcore.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "testserver/standin.h"
#include "testserver/svfs.h"

#include "benchkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using standin::HandlerResult;

constexpr u32 FS = 3, CLASS = 1, GROUP = 2, ARCH_GROUP = 3;
constexpr const char* NODE = "BENCH";
constexpr const char* PASSWORD = "bench";
constexpr u32 VB_DATA = 7, VB_EXTENDED_DATA = 256;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void must(bool ok, const char* what, int rc = 0)
{
    if (!ok) {
        std::fprintf(stderr, "bench_backup: %s failed (%d)\n", what, rc);
        std::exit(1);
    }
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

double shell(const std::string& cmd)
{
    auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    double secs = since(t0);
    must(rc == 0, cmd.c_str(), rc);
    return secs;
}

// CPU seconds of every thread of this process but the calling one (the
// stand-in's acceptor and connection threads).
double otherThreadsCpu()
{
    const long tick = sysconf(_SC_CLK_TCK);
    const long self = (long)syscall(SYS_gettid);
    double total = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return 0;
    while (dirent* e = readdir(d)) {
        long tid = std::atol(e->d_name);
        if (tid <= 0 || tid == self)
            continue;
        std::ifstream in("/proc/self/task/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(in, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::vector<std::string> f;
        size_t at = close + 2;
        while (at < line.size()) {
            size_t sp = line.find(' ', at);
            f.push_back(line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
            if (sp == std::string::npos)
                break;
            at = sp + 1;
        }
        if (f.size() > 12) // utime and stime, fields 14 and 15 of the line
            total += (double)(std::atoll(f[11].c_str()) + std::atoll(f[12].c_str())) / (double)tick;
    }
    closedir(d);
    return total;
}

std::unique_ptr<standin::StandIn> startStandIn(const std::string& database, bool discard)
{
    standin::StandInConfig cfg;
    cfg.maxLogEntries = 64;
    cfg.database = database;
    cfg.nodes = {standin::NodeEntry{NODE, PASSWORD, false, false, ""}};
    standin::SvPolicySet set;
    set.node = NODE;
    set.defaultClass = "STANDARD";
    set.defaultId = CLASS;
    standin::SvMgmtClass mc;
    mc.name = "STANDARD";
    mc.id = CLASS;
    mc.hasBackup = mc.hasArchive = true;
    mc.backup.name = mc.archive.name = "STANDARD";
    mc.backup.id = GROUP;
    mc.backup.destination = "DISKPOOL";
    mc.archive.id = ARCH_GROUP;
    mc.archive.destination = "ARCHPOOL";
    set.classes.push_back(mc);
    cfg.policySets.push_back(set);
    auto srv = std::make_unique<standin::StandIn>(cfg);
    must(srv->start(), "the stand-in's start");
    if (discard) {
        auto sink = [](standin::Session&, const standin::Verb&) { return HandlerResult::Continue; };
        srv->setHandler(VB_DATA, sink);
        srv->setHandler(VB_EXTENDED_DATA, sink);
    }
    return srv;
}

struct Result {
    double seconds;
    double serverCpu;
};

// One incremental of the whole corpus (a new session, signed on).
Result incremental(const std::string& corpus, u16 port, u8 listMode)
{
    optionBlock* opts = benchkit::loopbackOptions(port);
    opts->virtualMachine = 1;
    std::snprintf(opts->machineName, sizeof opts->machineName, "%s", NODE);
    std::snprintf(opts->curVerifier, sizeof opts->curVerifier, "%s", PASSWORD);
    SessionObject* s = new_SessionObject(opts);
    s->sessFillSCBstartUp(s, "127.0.0.1", port, NODE, 1, opts->useExtendedDataVerb ? 1 : 0, "");
    int rc = Logon(s);
    must(rc == 0, "Logon", rc);
    PolicyObject* pol = s->sessGetPolicy(s);
    rc = pol->psqSendQuery(pol, s, nullptr);
    must(rc == 0, "the policy query", rc);
    BackupObj* obj = baNewBackupObj(s, nullptr, nullptr);
    must(obj != nullptr, "baNewBackupObj");
    FileSpec* fs = fmNewFileSpec(corpus.c_str(), "", "/*");
    fmSetfsID(fs, FS);
    BackupSpec spec = baInitDefaultSpec(fs, BA_OP_INCREMENTAL);
    spec.wholeDir = spec.wildcard = spec.subdirs = spec.rootObjects = spec.wholeFs = 1;
    spec.listMode = listMode;
    double cpu0 = otherThreadsCpu();
    auto t0 = Clock::now();
    rc = baIncremental(obj, &spec);
    Result r{since(t0), otherThreadsCpu() - cpu0};
    must(rc == 0, "baIncremental", rc);
    baDeleteBackupObj(obj);
    fmDeleteFileSpec(fs);
    s->sessClose(s);
    delete_SessionObject(s);
    std::free(opts);
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_Backup(benchmark::State& state)
{
    const char* corpusEnv = std::getenv("BVT_BENCH_CORPUS");
    if (corpusEnv == nullptr || *corpusEnv == '\0') {
        state.SkipWithError("BVT_BENCH_CORPUS names no corpus (python3 bench/mkcorpus.py DIR)");
        return;
    }
    const std::string corpus = corpusEnv;
    const char* roundsEnv = std::getenv("BVT_BENCH_ROUNDS");
    const int rounds = roundsEnv != nullptr && std::atoi(roundsEnv) > 0 ? std::atoi(roundsEnv) : 3;
    kxCoreInit();
    // The process's option object: the sign-on asks it for the client type.
    optionObject* options = new_optionObject(0, nullptr);
    must(options != nullptr, "new_optionObject");
    optionObjectP = options;
    const char* tmp = std::getenv("TMPDIR");
    std::string scratch = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/bench_backup.XXXXXX";
    must(::mkdtemp(scratch.data()) != nullptr, "mkdtemp");
    const std::string kept = scratch + "/kept", fresh = scratch + "/fresh", db = scratch + "/objects.db";
    shell("rsync -a " + quoted(corpus + "/") + " " + quoted(kept + "/"));
    // Warm the page cache: every case reads the corpus from memory.
    shell("tar cf - -C " + quoted(corpus) + " . | cat >/dev/null");

    std::vector<double> full, fullShare, tarTar, inc1, inc1Share, inc2, find, rsync, discard, discardShare, tarCat;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            std::filesystem::remove(db);
            std::filesystem::remove(db + "-wal");
            std::filesystem::remove(db + "-shm");
            {
                auto srv = startStandIn(db, false);
                Result r = incremental(corpus, srv->port(), BA_LIST_WHOLE_SPACE);
                full.push_back(r.seconds);
                fullShare.push_back(r.serverCpu / r.seconds);
                Result i1 = incremental(corpus, srv->port(), BA_LIST_WHOLE_SPACE);
                inc1.push_back(i1.seconds);
                inc1Share.push_back(i1.serverCpu / i1.seconds);
                inc2.push_back(incremental(corpus, srv->port(), BA_LIST_PER_DIR).seconds);
                srv->stop();
            }
            std::filesystem::remove_all(fresh);
            std::filesystem::create_directories(fresh);
            tarTar.push_back(shell("tar cf - -C " + quoted(corpus) + " . | tar xf - -C " + quoted(fresh)));
            std::filesystem::remove_all(fresh);
            find.push_back(shell("find " + quoted(corpus) + " -printf '%s %T@\\n' >/dev/null"));
            rsync.push_back(shell("rsync -a " + quoted(corpus + "/") + " " + quoted(kept + "/")));
            {
                auto srv = startStandIn(":memory:", true);
                Result d = incremental(corpus, srv->port(), BA_LIST_WHOLE_SPACE);
                discard.push_back(d.seconds);
                discardShare.push_back(d.serverCpu / d.seconds);
                srv->stop();
            }
            tarCat.push_back(shell("tar cf - " + quoted(corpus) + " | cat >/dev/null"));
        }
    }
    std::filesystem::remove_all(scratch);
    struct Row {
        const char* what;
        double secs, anchor;
        const char* anchorName;
        double goal;
    };
    const Row rows[] = {
        {"full backup, storing", median(full), median(tarTar), "tar | tar", 1.5},
        {"no-change incremental, list mode 1", median(inc1), median(find), "find", 2.0},
        {"no-change incremental, list mode 1", median(inc1), median(rsync), "rsync", 1.0},
        {"no-change incremental, list mode 2", median(inc2), median(find), "find", 2.0},
        {"full backup, data discarded", median(discard), median(tarCat), "tar | cat", 2.0},
    };
    std::printf("\nmedians of %d rounds\n", rounds);
    for (const Row& r : rows)
        std::printf("%-38s %8.3f s   %-10s %8.3f s   ratio %6.2f  (goal %.1f)%s\n", r.what, r.secs, r.anchorName,
                    r.anchor, r.secs / r.anchor, r.goal, r.secs / r.anchor <= r.goal ? "" : "  missed");
    std::printf("share of the time the stand-in spent on the CPU: full backup %.0f%%, no-change incremental %.0f%%, "
                "discarding %.0f%%\n",
                100 * median(fullShare), 100 * median(inc1Share), 100 * median(discardShare));
    state.counters["full_vs_tar"] = median(full) / median(tarTar);
    state.counters["incr_vs_find"] = median(inc1) / median(find);
    state.counters["incr_vs_rsync"] = median(inc1) / median(rsync);
    state.counters["incr2_vs_find"] = median(inc2) / median(find);
    state.counters["discard_vs_tarcat"] = median(discard) / median(tarCat);
    state.counters["standin_share"] = median(fullShare);
    optionObjectP = nullptr;
    delete_optionObject(options);
    kxCoreCleanUp();
}

BENCHMARK(BM_Backup)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
