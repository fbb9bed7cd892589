// Throughput of the session layer against the storage-server stand-in over
// loopback: 1 GiB of data verbs sent (the stand-in sinks them) and received
// (the stand-in streams them), with the normal header and with the extended
// one, each against a plain socket moving the same verb bytes to and from
// the same stand-in. The counter "vs_plain" is the session's throughput
// divided by the plain socket's (1.0: no cost of its own). The session
// signs on first (not timed); the stand-in takes no verb before that, so
// the plain socket moves its verb bytes to a loopback peer (benchkit's
// PlainPeer) that reads them as the stand-in does, sinks the data verbs
// and streams the same data verbs on request.
//
// The runs set TCPWINDOWSIZE, which pins the transport's socket buffers to
// it (left at its default, the buffers are the system's), and the plain
// socket gets the same buffer sizes so that the ratio shows the session
// layer's own cost. They use the largest window the option allows: with a
// small one a loopback segment (64 KB) fills the send buffer, and every
// segment waits for a delayed acknowledgement. bench_send measures the send
// path with the default options.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/commobj.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/kxcore.h"
#include "runtime/optblock.h"
#include "runtime/util.h"
#include "testserver/standin.h"

#include "benchkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using standin::HandlerResult;

constexpr u64 TOTAL_BYTES = 1ull << 30;
constexpr u8 PING = 24;
constexpr u8 STREAM_REQUEST = 51; // body: u32 count, u32 verb length, u8 extended
constexpr u32 VERB_32K = 32 * 1024;

std::vector<u8> dataVerb(u32 length, bool extended)
{
    std::vector<u8> v(length);
    for (u32 i = 0; i < length; ++i)
        v[i] = (u8)(i * 13 + 5);
    if (extended) {
        SetTwo(v.data(), 0);
        v[2] = VB_CODE_EXTENDED;
        v[3] = VB_MAGIC;
        SetFour(v.data() + 4, VB_EXTENDED_DATA);
        SetFour(v.data() + 8, length);
    } else {
        SetTwo(v.data(), (u16)length);
        v[2] = (u8)VB_DATA;
        v[3] = VB_MAGIC;
    }
    return v;
}

std::vector<u8> request(u32 count, u32 length, bool extended)
{
    std::vector<u8> v(13);
    SetTwo(v.data(), 13);
    v[2] = STREAM_REQUEST;
    v[3] = VB_MAGIC;
    SetFour(v.data() + 4, count);
    SetFour(v.data() + 8, length);
    v[12] = extended ? 1 : 0;
    return v;
}

constexpr const char* NODE = "BENCH";
constexpr const char* PASSWORD = "bench";

// A request's answer: count data verbs of the length, extended or not.
bool streamVerbs(const std::vector<u8>& req, const std::function<bool(const std::vector<u8>&)>& send)
{
    u32 count = GetFour(req.data() + 4);
    std::vector<u8> verb = dataVerb(GetFour(req.data() + 8), req[12] != 0);
    for (u32 i = 0; i < count; ++i)
        if (!send(verb))
            return false;
    return true;
}

// The core, the stand-in with a sink for data verbs and a streamer, the
// plain socket's peer doing the same, and an option block pointing at the
// stand-in; one per benchmark run.
struct Rig {
    std::unique_ptr<standin::StandIn> srv;
    benchkit::PlainPeer peer{[](int fd, const std::vector<u8>& v) {
        if (v[2] != STREAM_REQUEST)
            return true;
        return streamVerbs(v, [fd](const std::vector<u8>& verb) {
            return benchkit::PlainPeer::sendAllTo(fd, verb.data(), verb.size());
        });
    }};
    optionBlock* opts = nullptr;
    std::optional<benchkit::ProcessOptions> options;

    Rig()
    {
        kxCoreInit();
        options.emplace();
        standin::StandInConfig cfg;
        cfg.maxLogEntries = 64;
        cfg.nodes = {standin::NodeEntry{NODE, PASSWORD, false, false, ""}};
        cfg.funcMap[0] |= 0x80 >> 5; // extended verbs, granted at sign-on
        srv = std::make_unique<standin::StandIn>(cfg);
        if (!srv->start())
            std::abort();
        auto sink = [](standin::Session&, const standin::Verb&) { return HandlerResult::Continue; };
        srv->setHandler(VB_DATA, sink);
        srv->setHandler(VB_EXTENDED_DATA, sink);
        srv->setHandler(STREAM_REQUEST, [](standin::Session& s, const standin::Verb& v) {
            bool ok = streamVerbs(v.bytes, [&s](const std::vector<u8>& verb) { return s.send(verb); });
            return ok ? HandlerResult::Continue : HandlerResult::Close;
        });
        opts = benchkit::loopbackOptions(srv->port());
        benchkit::signOnAs(opts, NODE, PASSWORD);
    }
    ~Rig()
    {
        srv->stop();
        std::free(opts);
        options.reset();
        kxCoreCleanUp();
    }

    SessionObject* open(bool large, u32 window)
    {
        opts->useExtendedDataVerb = large ? 1 : 0;
        opts->tcpWindowSize = (i32)window;
        SessionObject* s = benchkit::signedOnSession(opts, srv->port(), NODE, large);
        if (s == nullptr)
            std::abort();
        return s;
    }
};

// ---- Plain socket ----

using benchkit::Plain;

double plainSend(Rig& rig, const std::vector<u8>& verb, u32 count, u32 window)
{
    Plain p(rig.peer.port, window);
    auto t0 = Clock::now();
    for (u32 i = 0; i < count; ++i)
        p.sendAll(verb.data(), verb.size());
    p.ping();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double plainRecv(Rig& rig, u32 length, bool extended, u32 count, u32 window)
{
    Plain p(rig.peer.port, window);
    std::vector<u8> buf(length);
    auto t0 = Clock::now();
    std::vector<u8> req = request(count, length, extended);
    p.sendAll(req.data(), req.size());
    for (u32 i = 0; i < count; ++i)
        p.recvAll(buf.data(), length);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- Session ----

double sessionSend(Rig& rig, const std::vector<u8>& verb, u32 count, bool large, u32 window)
{
    SessionObject* s = rig.open(large, window);
    u8* buf = s->sessGetBufferP(s);
    u8 ping[4] = {0, 4, PING, VB_MAGIC};
    auto t0 = Clock::now();
    for (u32 i = 0; i < count; ++i)
        if (s->sessSendVerb(s, verb.data()) != 0)
            std::abort();
    if (s->sessSendVerb(s, ping) != 0 || s->sessFlushVerb(s) != 0 || s->sessRecvVerb(s, buf) != 0)
        std::abort();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    s->sessClose(s);
    delete_SessionObject(s);
    return secs;
}

double sessionRecv(Rig& rig, u32 length, bool extended, u32 count, bool large, u32 window)
{
    SessionObject* s = rig.open(large, window);
    u8* buf = s->sessGetBufferP(s);
    auto t0 = Clock::now();
    std::vector<u8> req = request(count, length, extended);
    if (s->sessSendVerb(s, req.data()) != 0 || s->sessFlushVerb(s) != 0)
        std::abort();
    for (u32 i = 0; i < count; ++i)
        if (s->sessRecvVerb(s, buf) != 0)
            std::abort();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    s->sessClose(s);
    delete_SessionObject(s);
    return secs;
}

// Arguments: verb length, extended header (0/1), large verb buffer (0/1),
// TCPWINDOWSIZE in KB; count verbs of the length make the 1 GiB.
struct Shape {
    u32 length, window, count;
    bool extended, large;
    explicit Shape(const benchmark::State& state)
        : length((u32)state.range(0)), window((u32)state.range(3) * 1024), count((u32)(TOTAL_BYTES / length)),
          extended(state.range(1) != 0), large(state.range(2) != 0)
    {
    }
};

void BM_SessionSend(benchmark::State& state)
{
    Shape a(state);
    Rig rig;
    std::vector<u8> verb = dataVerb(a.length, a.extended);
    double sessSecs = 0, plainSecs = 0;
    for (auto _ : state) {
        double t = sessionSend(rig, verb, a.count, a.large, a.window);
        state.SetIterationTime(t);
        sessSecs += t;
        plainSecs += plainSend(rig, verb, a.count, a.window);
    }
    state.SetBytesProcessed((i64)state.iterations() * a.count * a.length);
    state.counters["vs_plain"] = plainSecs / sessSecs;
}

void BM_SessionRecv(benchmark::State& state)
{
    Shape a(state);
    Rig rig;
    double sessSecs = 0, plainSecs = 0;
    for (auto _ : state) {
        double t = sessionRecv(rig, a.length, a.extended, a.count, a.large, a.window);
        state.SetIterationTime(t);
        sessSecs += t;
        plainSecs += plainRecv(rig, a.length, a.extended, a.count, a.window);
    }
    state.SetBytesProcessed((i64)state.iterations() * a.count * a.length);
    state.counters["vs_plain"] = plainSecs / sessSecs;
}

void verbShapes(benchmark::internal::Benchmark* b)
{
    const i64 big = SESS_LARGE_VERB_BUFFER_SIZE - 8; // 1 MiB
    b->Args({VERB_32K, 0, 0, 2048}); // 32 KB data verbs, normal verb buffer
    b->Args({VERB_32K, 1, 1, 2048}); // 32 KB extended verbs, large verb buffer
    b->Args({big, 1, 1, 2048});      // 1 MiB extended verbs
    b->ArgNames({"len", "ext", "large", "winKB"});
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(BM_SessionSend)->Apply(verbShapes);
BENCHMARK(BM_SessionRecv)->Apply(verbShapes);

} // namespace

BENCHMARK_MAIN();
