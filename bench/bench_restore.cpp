// Restore of a corpus (bench/mkcorpus.py) from the storage-server stand-in
// over loopback into an empty directory by the no-query road, against
// "tar cf - -C SRC . | tar xf - -C DST", in turn in one run. The corpus is
// read into the stand-in's store first as the backup sends it (attribute
// record and object data stream); that part is not timed. Prints both times
// and their ratio (goal: at most 1.5).
//
//     bench_restore CORPUS [RUNS]
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/noqryres.h"
#include "engine/restmisc.h"
#include "filesys/fioattr.h"
#include "filesys/fiostream.h"
#include "filesys/fmfspec.h"
#include "protocol/attrnet.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/kxcore.h"
#include "runtime/optblock.h"
#include "testserver/standin.h"
#include "testserver/svfs.h"
#include "testserver/svrestore.h"

#include "benchkit.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u32 FS = 3;

standin::StandIn* g_srv = nullptr;
std::string g_root;
u64 g_nextId = 0;
size_t g_objects = 0;

// Called by nftw for each entry of the corpus. Every path returns 0 because a nonzero value would
// stop the walk.
int storeOne(const char* path, const struct stat* st, int, FTW*)
{
    std::string p = path;
    if (p == g_root)
        return 0;
    size_t slash = p.rfind('/');
    // The slash stays with the last part: "/data/c/a/f.txt" gives "/data/c/a" and "/f.txt".
    std::string hl = p.substr(0, slash), ll = p.substr(slash);
    FileSpec* spec = fmNewFileSpec("/", hl.c_str(), ll.c_str());
    attrib a{};
    fioGetAttrib(spec, &a, 0);
    std::vector<u8> data;
    // Only regular files get a data stream; directories and symbolic links are stored with
    // attributes alone.
    if (S_ISREG(st->st_mode)) {
        FioHandle* h = nullptr;
        if (fioOpen(spec, &a, FIO_MODE_READ, nullptr, &h) == 0) {
            data.push_back(0); // plain
            u8 buf[65536];
            for (;;) {
                u32 got = 0;
                int rc = fioRead(h, buf, sizeof buf, &got);
                // Append before testing rc, so bytes delivered with the final read are kept. A
                // file of exactly 65536 bytes takes a second read, whose count of 0 ends the loop.
                data.insert(data.end(), buf, buf + got);
                if (rc != 0 || got < sizeof buf)
                    break;
            }
            fioClose(h);
        }
    }
    fmDeleteFileSpec(spec);
    standin::SvStoredObject o;
    o.id = ++g_nextId;
    o.node = "BENCH";
    o.owner = "root";
    o.fsID = FS;
    o.hl = hl;
    o.ll = ll;
    o.objType = S_ISDIR(st->st_mode) ? 2 : 1;
    o.insDate = {0x07, 0xE9, 1, 1, 0, 0, 0};
    // The record needs its full length first, since both converters write straight into it, the
    // second at an offset behind the head.
    o.attrRecord.resize(NETATTRIB_LEN);
    AttribToNet(o.attrRecord.data(), &a);
    AttribDepToNetDep(o.attrRecord.data() + NETATTRIB_HEAD_LEN, &a);
    o.data = std::move(data);
    standin::restoreStore(*g_srv).addObject(o);
    ++g_objects;
    return 0;
}

int quietCallback(int, RestNotifyInfo*, void*, int rc, u32, u32, double, u32)
{
    (void)rc;
    return EVR_GO_ON;
}

// Counts failed objects through the pointer given to new_RestoreObj, then answers like
// quietCallback, so a failure is tallied while the answer stays EVR_GO_ON.
int countFailures(int event, RestNotifyInfo* info, void* failures, int rc, u32 a, u32 b, double c, u32 d)
{
    if (event == REST_EVT_OBJ_FAILED)
        ++*static_cast<int*>(failures);
    return quietCallback(event, info, failures, rc, a, b, c, d);
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_restore CORPUS [RUNS]\n");
        return 2;
    }
    char real[PATH_MAX];
    // An absolute path is needed because storeOne's splits and the file specs start from "/".
    // Resolving links also matters: under FTW_PHYS a linked root would not be descended into.
    if (realpath(argv[1], real) == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    g_root = real;
    int runs = argc > 2 ? std::atoi(argv[2]) : 1;
    kxCoreInit();
    benchkit::ProcessOptions options;
    standin::StandInConfig cfg;
    cfg.maxLogEntries = 64;
    cfg.nodes.push_back(standin::NodeEntry{"BENCH", "bench", false, false, ""});
    standin::SvPolicySet set;
    set.node = "BENCH";
    standin::SvMgmtClass mc;
    mc.name = "STANDARD";
    mc.id = 11;
    set.classes.push_back(mc);
    cfg.policySets.push_back(set);
    auto srv = std::make_unique<standin::StandIn>(cfg);
    if (!srv->start())
        return 1;
    g_srv = srv.get();
    standin::SvFileSpace fs;
    fs.fsID = FS;
    fs.name = "/";
    standin::fsScript(*srv).addFileSpace("BENCH", fs);
    standin::SvStreamSettings settings;
    settings.extended = true;
    settings.extendedVerbSize = 1048564 - 12;
    standin::restoreStore(*srv).setSettings(settings);

    optionBlock* opts = benchkit::loopbackOptions(srv->port());
    opts->useExtendedDataVerb = 1;
    opts->tcpWindowSize = 2048 * 1024 - 1024;
    benchkit::signOnAs(opts, "BENCH", "bench");
    int logon = 0;
    SessionObject* sess = benchkit::signedOnSession(opts, srv->port(), "BENCH", true, &logon);
    if (sess == nullptr) {
        std::fprintf(stderr, "bench_restore: no session (Logon rc %d)\n", logon);
        return 1;
    }
    auto t0 = Clock::now();
    // FTW_PHYS reports links themselves rather than their targets. Without FTW_DEPTH a directory
    // is stored before its contents.
    nftw(g_root.c_str(), storeOne, 32, FTW_PHYS);
    std::printf("stored %zu objects in %.1f s\n", g_objects, seconds(t0, Clock::now()));

    double best = 0, bestTar = 0;
    for (int run = 0; run < runs; ++run) {
        // mkdtemp overwrites the X's in place, so the templates are built anew for every run.
        char d1[] = "/tmp/bench_restoreXXXXXX", d2[] = "/tmp/bench_tarXXXXXX";
        std::string dst = mkdtemp(d1), tarDst = mkdtemp(d2);
        int failures = 0;
        RestoreObj* obj = new_RestoreObj(sess, RM_TYPE_RESTORE, countFailures, &failures);
        // Matches storeOne's split: top-level objects have the corpus root as their high-level
        // part, and subdirs below takes in the deeper ones.
        FileSpec* src = fmNewFileSpec("/", g_root.c_str(), "/*");
        fmSetfsID(src, FS);
        FileSpec* to = fmNewFileSpec("/", dst.c_str(), "");
        RestSpec spec;
        // Defaults go in first, since the assignments that follow override some of them before the
        // spec is finalized.
        rmInitDefaultSpec(obj, &spec, src, to, RM_KIND_RESTORE);
        spec.subdirs = 1;
        spec.replaceOption = RM_REPLACE_NO;
        spec.mappingType = RM_MAP_NOBASE;
        rmInitFinalSpec(obj, &spec);
        rcSetOverWrite(&spec);
        auto a = Clock::now();
        int rc = nqrNoQryRestore(obj, &spec);
        auto b = Clock::now();
        rmDestroyRestSpec(&spec);
        delete_RestoreObj(obj);
        fmDeleteFileSpec(src);
        fmDeleteFileSpec(to);
        std::string tar = "tar cf - -C '" + g_root + "' . | tar xf - -C '" + tarDst + "'";
        auto c = Clock::now();
        // A shell pipeline's status is that of its last command, so trc speaks for the extracting
        // tar.
        int trc = std::system(tar.c_str());
        auto d = Clock::now();
        double ours = seconds(a, b), theirs = seconds(c, d);
        std::printf("run %d: restore %.2f s (rc %d, %d failed), tar %.2f s (rc %d), ratio %.2f\n", run + 1, ours,
                    rc, failures, theirs, trc, ours / theirs);
        // The first run is always taken, because the initial 0 would otherwise beat any real time.
        if (run == 0 || ours < best)
            best = ours;
        if (run == 0 || theirs < bestTar)
            bestTar = theirs;
        // Either branch ends in echo, so differing trees still give status 0 and show only as
        // DIFFERENT in the output.
        std::string diff = "diff -r '" + g_root + "' '" + dst + "' >/dev/null && echo identical || echo DIFFERENT";
        if (std::system(diff.c_str()) != 0)
            std::printf("diff failed\n");
        std::system(("rm -rf '" + dst + "' '" + tarDst + "'").c_str());
    }
    // The two minima may come from different runs: 3.0 s against 2.0 s, then 2.4 s against 2.5 s,
    // gives 2.4 / 2.0 = 1.20.
    std::printf("best: restore %.2f s, tar %.2f s, ratio %.2f\n", best, bestTar, best / bestTar);
    sess->sessClose(sess);
    delete_SessionObject(sess);
    srv->stop();
    std::free(opts);
    return 0;
}
