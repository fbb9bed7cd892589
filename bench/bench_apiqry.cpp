// Reading 100,000 backup query replies: bvtGetNextQObj through libtorvik.so
// (version 2 records) beside the core's cuGetBackQryResp on a session of
// its own, both from the same stand-in, which answers every BackQry with
// the same 100,000 prepared BackQryResp verbs and a committing EndTxn. The
// counter "vs_core" is the core reader's time divided by the library's
// (1.0: the interface's records cost nothing over the core's attribute
// block; the goal is at least 1/1.2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/torvik.h"
#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "protocol/cuobj.h"
#include "protocol/cuqry.h"
#include "protocol/cutxn.h"
#include "protocol/session.h"
#include "runtime/kxcore.h"
#include "runtime/optblock.h"
#include "runtime/util.h"
#include "testserver/standin.h"
#include "testserver/svfs.h"
#include "testserver/svtxn.h"

#include "benchkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using standin::HandlerResult;

// Sets both how many replies are prepared and the count each reader must reach for its run to be
// accepted. Up to 1,000,000, the names made with "f%06u" keep one width, so the replies stay equal
// in size.
constexpr u32 REPLIES = 100000;
constexpr u32 VB_BACKQRY = 71;
constexpr u8 VB_BACKQRYRESP_CODE = 14;
constexpr u32 BACKQRYRESP_LEN = 66;

// One BackQryResp as the stand-in's store would send it for an object of
// the interface: hl "/dir/", ll "fNNNNNN", a NetAttrib of the interface's
// form with 10 bytes of object information.
std::vector<u8> reply(u32 i)
{
    char ll[16];
    int llLen = std::snprintf(ll, sizeof ll, "f%06u", i);
    const char hl[] = "/dir/";
    // The 10 bytes copied in at offset 20 end exactly at the array's 30.
    u8 info[30] = {5, 5, 20, 0, 10, 12, 0xFF, 2};
    SetFour(info + 12, 4096);
    SetTwo(info + 16, 1);
    std::memcpy(info + 20, "0123456789", 10);
    const char owner[] = "";
    std::vector<u8> v(BACKQRYRESP_LEN);
    // Appends one variable field and records it at pair as a two-byte offset and a two-byte
    // length. The offset is taken before the insert and counts from the end of the fixed 66 bytes:
    // hl gets 0 and 5, ll 5 and 7, the empty owner 12 and 0, info 12 and 30. The order of the
    // calls therefore fixes the layout.
    auto var = [&v](size_t pair, const void* data, size_t n) {
        SetTwo(v.data() + pair, static_cast<u16>(v.size() - BACKQRYRESP_LEN));
        SetTwo(v.data() + pair + 2, static_cast<u16>(n));
        v.insert(v.end(), static_cast<const u8*>(data), static_cast<const u8*>(data) + n);
    };
    SetFour(v.data() + 4, 1);
    v[8] = 1;
    var(9, hl, sizeof hl - 1);
    var(13, ll, static_cast<size_t>(llLen));
    SetFour(v.data() + 17, 11);
    SetFour(v.data() + 21, 1);
    var(25, owner, 0);
    SetFour(v.data() + 33, i + 1);
    SetFour(v.data() + 41, i * 7);
    v[45] = 0x10;
    v[46] = 1;
    v[47] = 0x07;
    v[48] = 0xE8;
    v[49] = 1;
    v[50] = 2;
    var(62, info, sizeof info);
    // The total is known only after the last append; here 66 + 42 = 108.
    SetTwo(v.data(), static_cast<u16>(v.size()));
    v[2] = VB_BACKQRYRESP_CODE;
    v[3] = 0xA5;
    return v;
}

// The stand-in, its options file and a core option block for the core's
// own session; one per run.
struct Rig {
    std::unique_ptr<standin::StandIn> srv;
    std::string dir;
    optionBlock* opts = nullptr;
    // Held in an optional so that it can be built after kxCoreInit and reset before kxCoreCleanUp;
    // a plain member would be built before the constructor body and destroyed after the destructor
    // body.
    std::optional<benchkit::ProcessOptions> options;

    Rig()
    {
        char tmpl[] = "/tmp/bench_apiqry.XXXXXX";
        dir = benchkit::libraryDir(tmpl);
        standin::StandInConfig cfg;
        cfg.maxLogEntries = 64;
        cfg.nodes = {standin::NodeEntry{"NODE1", "secret", false, false, ""}};
        cfg.policySets = {benchkit::oneClassPolicy("NODE1", "BACKUPPOOL")};
        // The server must be up before writeSysFile and loopbackOptions, which both need its port.
        srv = benchkit::startOnNamedPort(cfg);
        standin::SvFileSpace fs;
        fs.name = "/fs";
        fs.type = "API:BENCH";
        standin::fsScript(*srv).addFileSpace("NODE1", fs);
        auto replies = std::make_shared<std::vector<std::vector<u8>>>();
        for (u32 i = 0; i < REPLIES; ++i)
            replies->push_back(reply(i));
        // The handler lives in the server it points to, so a plain pointer is enough and ownership
        // stays with srv.
        standin::StandIn* server = srv.get();
        srv->setHandler(VB_BACKQRY, [replies, server](standin::Session& s, const standin::Verb&) {
            for (const auto& r : *replies)
                if (!s.send(r))
                    return HandlerResult::Close;
            standin::txnScript(*server).setOpen(s.id(), false);
            s.send(standin::endTxnVerb(standin::ENDTXN_VOTE_COMMIT, 0));
            return HandlerResult::Continue;
        });
        benchkit::writeSysFile(dir, srv->port(), "");

        kxCoreInit();
        options.emplace();
        opts = benchkit::loopbackOptions(srv->port());
        benchkit::signOnAs(opts, "NODE1", "secret");
    }
    ~Rig()
    {
        srv->stop();
        std::free(opts);
        options.reset();
        kxCoreCleanUp();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

[[noreturn]] void fail(const char* what, int rc)
{
    std::fprintf(stderr, "bench_apiqry: %s failed, rc %d\n", what, rc);
    std::abort();
}

// Nothing is read from the Rig, but it must be alive, as it holds the server and the options file.
// Sign-on and bvtTerminate stay outside the timed span, which runs from bvtBeginQuery through
// bvtEndQuery.
double libraryRun(Rig&)
{
    u32 handle = 0;
    VerRelLev ver{3, 1, 8};
    if (int rc = bvtInit(&handle, &ver, "node1", nullptr, "secret", "BENCH", nullptr, "-FASTQUERYBACKUP=yes"))
        fail("bvtInit", rc);
    ObjectName n{};
    std::strcpy(n.fs, "/fs");
    std::strcpy(n.hl, "/*");
    std::strcpy(n.ll, "/*");
    n.objType = BVT_OBJ_ANY;
    BackupQuery q{};
    q.version = 1;
    q.objName = &n;
    q.objState = BVT_STATE_ANY;
    auto t0 = Clock::now();
    if (int rc = bvtBeginQuery(handle, BVT_QUERY_BACKUP, &q))
        fail("bvtBeginQuery", rc);
    BackupQueryReply r{};
    u32 count = 0;
    // The call that returns BVT_RC_NO_MORE is not counted, so a full run makes 100,001 calls.
    for (;;) {
        r.version = 2;
        DataBlk d{};
        d.version = BVT_DATABLK_VERSION;
        d.bufferLen = sizeof r;
        d.bufferPtr = reinterpret_cast<char*>(&r);
        int rc = bvtGetNextQObj(handle, &d);
        if (rc != BVT_RC_MORE_DATA) {
            if (rc != BVT_RC_NO_MORE)
                fail("bvtGetNextQObj", rc);
            break;
        }
        ++count;
    }
    bvtEndQuery(handle);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // A short or long run would distort the rate, so it aborts, with the count printed in the
    // place of the rc.
    if (count != REPLIES)
        fail("the count of replies", static_cast<int>(count));
    bvtTerminate(handle);
    return secs;
}

// Sign-on and the file spec are prepared before the clock starts; beginning the transaction and
// sending the query are timed, as the library's bvtBeginQuery is.
double coreRun(Rig& rig)
{
    int logon = 0;
    SessionObject* s = benchkit::signedOnSession(rig.opts, rig.srv->port(), "NODE1", false, &logon);
    if (s == nullptr)
        fail("Logon", logon);
    FileSpec* spec = fmNewFileSpec("/fs", "/*", "/*");
    spec->fsID = 1;
    auto t0 = Clock::now();
    if (cuBeginTxn(s) != 0 || cuBackQry(s, "NODE1", spec, CU_OBJ_ANY, 0, 0, "", CU_STATE_ANY, 1, nullptr) != 0)
        std::abort();
    char hl[CU_HL_SIZE], ll[CU_LL_SIZE];
    u32 fsID = 0, count = 0;
    attrib attr{};
    ServerAttrib sattr{};
    int rc = 0;
    while ((rc = cuGetBackQryResp(s, &fsID, hl, sizeof hl, ll, sizeof ll, &attr, &sattr)) == 0)
        ++count;
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The loop stops on any non-zero rc, so an error is told from a normal end only here.
    if (rc != RC_FINISHED || count != REPLIES)
        std::abort();
    fmDeleteFileSpec(spec);
    s->sessClose(s);
    s->sessTerminate(s);
    return secs;
}

void BM_BackupReplies(benchmark::State& state)
{
    // Outside the loop, so the iterations share one server and one set of replies.
    Rig rig;
    double lib = 0, core = 0;
    for (auto _ : state) {
        // Both readers run in every iteration, so a change in machine load tends to fall on both.
        double l = libraryRun(rig);
        double c = coreRun(rig);
        lib += l;
        core += c;
        // Only the library's time becomes the benchmark's own; the core's shows up through the
        // counters.
        state.SetIterationTime(l);
    }
    state.counters["replies_per_s_library"] = benchmark::Counter(REPLIES * state.iterations() / lib);
    state.counters["replies_per_s_core"] = benchmark::Counter(REPLIES * state.iterations() / core);
    // Sums over all iterations are divided, not per-iteration ratios averaged. With 0.45 s for the
    // core and 0.5 s for the library this gives 0.9, above the goal of about 0.83.
    state.counters["vs_core"] = core / lib;
}

// Manual time is needed because the loop body also holds sign-ons and the core's run, which wall
// time would include.
BENCHMARK(BM_BackupReplies)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
