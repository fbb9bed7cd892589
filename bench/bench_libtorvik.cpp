// Throughput of libtorvik.so as an application uses it, against the
// storage-server stand-in over loopback: 1 GiB sent (16 objects of 64 MiB,
// bvtSendData with 1 MiB buffers or the whole object at once, plain data in ExtendedData verbs) and got
// back (bvtGetObj and bvtGetData with 1 MiB buffers), each beside a plain
// socket moving the same verb bytes with the same socket buffers
// (TCPWINDOWSIZE 2048 KB, as the session benchmark). The counter
// "vs_plain" is the plain socket's time divided by the library's (1.0: the
// library costs nothing of its own). The library signs on as node BENCH
// in bvtInit (not timed); the stand-in takes no verb before a sign-on, so
// the plain socket moves its verb bytes to a loopback peer (benchkit's
// PlainPeer) that reads them as the stand-in does, sinks the data verbs
// and streams the same verbs on request.
//
// The stand-in's SQLite store would dominate these runs, so the fast runs
// sink the data verbs and serve a generated object for the get; the
// "store" run sends 1 GiB through the store and gets it back from there.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/torvik.h"
#include "runtime/util.h"
#include "testserver/standin.h"
#include "testserver/svfs.h"
#include "testserver/svobj.h"
#include "testserver/svtxn.h"

#include "benchkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using standin::HandlerResult;

constexpr u64 OBJECT_BYTES = 64ull << 20;
constexpr u32 OBJECTS = 16; // 1 GiB
constexpr u32 BUFFER = 1 << 20;
constexpr u32 WINDOW = 2048 * 1024;
constexpr u32 EXT_ROOM = 0xFFFF4; // data bytes of one ExtendedData verb
constexpr u8 STREAM_REQUEST = 51, OBJRTRV = 72;
constexpr u32 VB_EXTENDED_DATA = 256;

std::vector<u8> extVerb(const u8* data, u32 n)
{
    std::vector<u8> v(12 + n);
    v[2] = 8;
    v[3] = 0xA5;
    SetFour(v.data() + 4, VB_EXTENDED_DATA);
    SetFour(v.data() + 8, 12 + n);
    std::memcpy(v.data() + 12, data, n);
    return v;
}

// The stored form of one object: compression byte 0, the lead, the bytes.
std::vector<u8> streamOf(const std::vector<u8>& bytes)
{
    std::vector<u8> s{0, 2, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    s.insert(s.end(), bytes.begin(), bytes.end());
    return s;
}

std::vector<std::vector<u8>> verbsOf(const std::vector<u8>& stream)
{
    std::vector<std::vector<u8>> out;
    for (size_t off = 0; off < stream.size(); off += EXT_ROOM)
        out.push_back(extVerb(stream.data() + off, static_cast<u32>(std::min<size_t>(EXT_ROOM, stream.size() - off))));
    return out;
}

struct Rig {
    std::unique_ptr<standin::StandIn> srv;
    std::string dir;
    std::vector<u8> object;                 // the application's bytes of one object
    std::vector<std::vector<u8>> verbs;     // its data verbs as the library sends them
    u32 handle = 0;
    // The plain socket's peer: a request streams the object's verbs count
    // times, as the stand-in's streamer does.
    benchkit::PlainPeer peer{[this](int fd, const std::vector<u8>& v) {
        if (v[2] != STREAM_REQUEST)
            return true;
        u32 count = GetFour(v.data() + 4);
        for (u32 i = 0; i < count; ++i)
            for (const auto& verb : verbs)
                if (!benchkit::PlainPeer::sendAllTo(fd, verb.data(), verb.size()))
                    return false;
        return true;
    }};

    explicit Rig(bool throughStore)
    {
        char tmpl[] = "/tmp/benchtorvik.XXXXXX";
        dir = benchkit::libraryDir(tmpl);
        standin::StandInConfig cfg;
        cfg.maxLogEntries = 64;
        cfg.funcMap[0] |= 0x80 >> 5; // extended verbs
        cfg.nodes = {standin::NodeEntry{"BENCH", "bench", false, false, ""}};
        cfg.policySets = {benchkit::oneClassPolicy("BENCH", "POOL")};
        if (throughStore)
            cfg.database = dir + "/store.db";
        srv = benchkit::startOnNamedPort(cfg);
        standin::SvFileSpace fs;
        fs.name = "/fs";
        standin::fsScript(*srv).addFileSpace("BENCH", fs);
        object.resize(OBJECT_BYTES);
        for (size_t i = 0; i < object.size(); ++i)
            object[i] = static_cast<u8>(i * 13 + (i >> 20));
        verbs = verbsOf(streamOf(object));
        auto sink = [](standin::Session&, const standin::Verb&) { return HandlerResult::Continue; };
        if (!throughStore) {
            srv->setHandler(VB_EXTENDED_DATA, sink);
            // A get of any ids streams the generated object once per id.
            standin::StandIn* server = srv.get();
            srv->setHandler(OBJRTRV, [this, server](standin::Session& s, const standin::Verb& v) {
                u32 n = GetTwo(v.bytes.data() + 8) / 8;
                for (u32 i = 0; i < n; ++i) {
                    const u8* id = v.bytes.data() + 10 + 8 * i;
                    std::vector<u8> bod{0, 12, 80, 0xA5};
                    bod.insert(bod.end(), id, id + 8);
                    if (!s.send(bod))
                        return HandlerResult::Close;
                    for (const auto& verb : verbs)
                        if (!s.send(verb))
                            return HandlerResult::Close;
                    std::vector<u8> eod{0, 13, 81, 0xA5};
                    eod.insert(eod.end(), id, id + 8);
                    eod.push_back(0);
                    if (!s.send(eod))
                        return HandlerResult::Close;
                }
                standin::txnScript(*server).setOpen(s.id(), false);
                return s.send({0, 6, 19, 0xA5, 1, 0}) ? HandlerResult::Continue : HandlerResult::Close;
            });
        }
        benchkit::writeSysFile(dir, srv->port(), "  LARGECOMMBUFFERS YES\n  TCPWINDOWSIZE 2048\n  NODENAME BENCH\n");
        VerRelLev ver{3, 1, 8};
        if (int rc = bvtInit(&handle, &ver, nullptr, nullptr, "bench", "BENCH", nullptr, nullptr)) {
            std::fprintf(stderr, "bvtInit: %d\n", rc);
            std::abort();
        }
    }
    ~Rig()
    {
        bvtTerminate(handle);
        srv->stop();
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    void check(int rc, int want, const char* what)
    {
        if (rc != want) {
            std::fprintf(stderr, "%s: %d\n", what, rc);
            std::abort();
        }
    }

    double librarySend(u32 buffer = BUFFER)
    {
        auto t0 = Clock::now();
        for (u32 k = 0; k < OBJECTS; ++k) {
            check(bvtBeginTxn(handle), 0, "bvtBeginTxn");
            ObjectName n{};
            std::strcpy(n.fs, "/fs");
            std::strcpy(n.hl, "/bench");
            std::snprintf(n.ll, sizeof n.ll, "/o%u", k);
            n.objType = BVT_OBJ_FILE;
            BindResult br{};
            br.version = 1;
            check(bvtBindMC(handle, &n, BVT_SEND_BACKUP, &br), 0, "bvtBindMC");
            ObjectAttributes a{};
            a.version = 1;
            a.sizeEstimateHi = static_cast<u32>(OBJECT_BYTES >> 32);
            a.sizeEstimateLo = static_cast<u32>(OBJECT_BYTES);
            check(bvtSendObj(handle, BVT_SEND_BACKUP, nullptr, &n, &a, nullptr), 0, "bvtSendObj");
            for (u64 off = 0; off < OBJECT_BYTES; off += buffer) {
                DataBlk d{BVT_DATABLK_VERSION, buffer, 0, reinterpret_cast<char*>(object.data() + off)};
                check(bvtSendData(handle, &d), 0, "bvtSendData");
            }
            check(bvtEndSendObj(handle), 0, "bvtEndSendObj");
            u16 reason = 0;
            check(bvtEndTxn(handle, BVT_VOTE_COMMIT, &reason), 0, "bvtEndTxn");
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }

    double libraryGet(const std::vector<ObjectId>& ids)
    {
        std::vector<char> buf(BUFFER);
        GetList list{};
        list.version = BVT_GETLIST_VERSION;
        list.numObjId = static_cast<u32>(ids.size());
        list.objId = const_cast<ObjectId*>(ids.data());
        auto t0 = Clock::now();
        check(bvtBeginGetData(handle, 0, BVT_GET_BACKUP, &list), 0, "bvtBeginGetData");
        u64 total = 0;
        for (const ObjectId& id : ids) {
            ObjectId oid = id;
            DataBlk d{BVT_DATABLK_VERSION, BUFFER, 0, buf.data()};
            int rc = bvtGetObj(handle, &oid, &d);
            total += d.numBytes;
            while (rc == BVT_RC_MORE_DATA) {
                d.numBytes = 0;
                rc = bvtGetData(handle, &d);
                total += d.numBytes;
            }
            check(rc, BVT_RC_FINISHED, "get");
            check(bvtEndGetObj(handle), 0, "bvtEndGetObj");
        }
        check(bvtEndGetData(handle), 0, "bvtEndGetData");
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (total != OBJECT_BYTES * ids.size())
            std::abort();
        return secs;
    }
};

// ---- Plain socket ----

using benchkit::Plain;

double plainSend(Rig& rig)
{
    Plain p(rig.peer.port, WINDOW);
    auto t0 = Clock::now();
    for (u32 k = 0; k < OBJECTS; ++k)
        for (const auto& v : rig.verbs)
            p.sendAll(v.data(), v.size());
    p.ping();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double plainRecv(Rig& rig)
{
    Plain p(rig.peer.port, WINDOW);
    std::vector<u8> buf(BUFFER + 12);
    std::vector<u8> req(13);
    SetTwo(req.data(), 13);
    req[2] = STREAM_REQUEST;
    req[3] = 0xA5;
    SetFour(req.data() + 4, OBJECTS);
    auto t0 = Clock::now();
    p.sendAll(req.data(), req.size());
    for (u32 k = 0; k < OBJECTS; ++k)
        for (const auto& v : rig.verbs)
            p.recvAll(buf.data(), v.size());
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Argument: the application's buffer in KiB. Each bvtSendData sends all it
// was given, so a buffer that is not a multiple of a verb's room ends in a
// short verb; the whole object in one call fills every verb.
void BM_LibSend(benchmark::State& state)
{
    Rig rig(false);
    const u32 buffer = static_cast<u32>(state.range(0)) * 1024;
    double lib = 0, plain = 0;
    for (auto _ : state) {
        double t = rig.librarySend(buffer);
        state.SetIterationTime(t);
        lib += t;
        plain += plainSend(rig);
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * OBJECTS * OBJECT_BYTES));
    state.counters["vs_plain"] = plain / lib;
}

void BM_LibGet(benchmark::State& state)
{
    Rig rig(false);
    std::vector<ObjectId> ids;
    for (u32 k = 0; k < OBJECTS; ++k)
        ids.push_back(ObjectId{0, k + 1});
    double lib = 0, plain = 0;
    for (auto _ : state) {
        double t = rig.libraryGet(ids);
        state.SetIterationTime(t);
        lib += t;
        plain += plainRecv(rig);
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * OBJECTS * OBJECT_BYTES));
    state.counters["vs_plain"] = plain / lib;
}

// Through the store: the send commits 16 objects into the SQLite file,
// the get reads them back from it.
void BM_LibStoreSendGet(benchmark::State& state)
{
    Rig rig(true);
    for (auto _ : state) {
        double send = rig.librarySend();
        std::vector<ObjectId> ids;
        for (const auto& o : standin::objStore(*rig.srv).objects(false))
            ids.push_back(ObjectId{static_cast<u32>(o.id >> 32), static_cast<u32>(o.id)});
        double get = rig.libraryGet(ids);
        state.SetIterationTime(send + get);
        state.counters["send_s"] = send;
        state.counters["get_s"] = get;
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * 2 * OBJECTS * OBJECT_BYTES));
}

BENCHMARK(BM_LibSend)->Arg(1024)->Arg(64 * 1024)->ArgName("bufKB")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LibGet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LibStoreSendGet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
