// Throughput of the send path over loopback with default options: 1 GiB in
// 8 files of 128 MiB, each sent with sdSendObj in a transaction of its own,
// to the storage-server stand-in storing the data (its database a file in a
// scratch directory), the same to a stand-in whose data verbs discard the
// bytes, and a plain socket copy of the same files into a file (the sender
// reads each file and writes it in 64 KiB pieces, the receiver writes what
// it receives to its file). The three run in turn in each iteration; the
// counters are their seconds and the ratios of the stand-in cases to the
// plain copy ("store_vs_copy", "discard_vs_copy": 1.0 costs nothing more).
//
// The files and the database live in a scratch directory under TMPDIR (or
// /tmp); the run needs about 3 GiB there.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/confirm.h"
#include "engine/evcb.h"
#include "engine/senddata.h"
#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "protocol/cutxn.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/kxcore.h"
#include "runtime/optblock.h"
#include "testserver/standin.h"
#include "testserver/svfs.h"

#include "benchkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using standin::HandlerResult;

constexpr int FILES = 8;
constexpr size_t FILE_BYTES = 128u << 20;
constexpr size_t COPY_PIECE = 64u << 10;
constexpr u32 FS = 3, CLASS = 11, GROUP = 21;
constexpr const char* NODE = "BENCH";
constexpr const char* PASSWORD = "bench";

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Ends the run when a step fails.
void must(bool ok, const char* what, int rc = 0)
{
    if (!ok) {
        std::fprintf(stderr, "bench_send: %s failed (%d)\n", what, rc);
        std::abort();
    }
}

// The scratch directory with the files to send; removed at the end.
struct Files {
    std::string dir;
    std::vector<std::string> names; // "/f0" ...

    Files()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/bench_send.XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        dir = tmpl;
        if (::mkdir((dir + "/src").c_str(), 0700) != 0)
            std::abort();
        // Bytes that do not repeat within a file.
        std::vector<u64> block(FILE_BYTES / 8);
        u64 x = 0x9E3779B97F4A7C15ULL;
        for (int f = 0; f < FILES; ++f) {
            for (u64& w : block) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                w = x;
            }
            names.push_back("/f" + std::to_string(f));
            int fd = ::open((dir + "/src" + names.back()).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::write(fd, block.data(), FILE_BYTES) != (ssize_t)FILE_BYTES)
                std::abort();
            ::close(fd);
        }
    }
    ~Files() { std::filesystem::remove_all(dir); }
    std::string path(size_t i) const { return dir + "/src" + names[i]; }
};

// The stand-in, storing into a database file or discarding the data.
std::unique_ptr<standin::StandIn> startStandIn(const std::string& database, bool discard)
{
    standin::StandInConfig cfg;
    cfg.maxLogEntries = 64;
    cfg.database = database;
    cfg.nodes = {standin::NodeEntry{NODE, PASSWORD, false, false, ""}};
    standin::SvPolicySet set;
    set.node = NODE;
    standin::SvMgmtClass mc;
    mc.name = "STANDARD";
    mc.id = CLASS;
    mc.hasBackup = true;
    mc.backup.id = GROUP;
    set.classes.push_back(mc);
    cfg.policySets.push_back(set);
    auto srv = std::make_unique<standin::StandIn>(cfg);
    if (!srv->start())
        std::abort();
    standin::SvFileSpace fs;
    fs.fsID = FS;
    fs.name = "/bench";
    standin::fsScript(*srv).addFileSpace(NODE, fs);
    if (discard) {
        auto sink = [](standin::Session&, const standin::Verb&) { return HandlerResult::Continue; };
        srv->setHandler(VB_DATA, sink);
        srv->setHandler(VB_EXTENDED_DATA, sink);
    }
    return srv;
}

int progress(int event, void*, void*) { return event == BACK_EVT_PROGRESS ? EVR_GO_ON : EVR_UNKNOWN_EVENT; }

// Sends every file with sdSendObj, one transaction each; the seconds.
double sendObjects(const Files& files, u16 port)
{
    optionBlock* opts = benchkit::loopbackOptions(port);
    benchkit::signOnAs(opts, NODE, PASSWORD);
    int rc = 0;
    SessionObject* s = benchkit::signedOnSession(opts, port, NODE, opts->useExtendedDataVerb != 0, &rc);
    must(s != nullptr, "Logon", rc);
    ConfirmSettings* cs = kxCreateConfirmSettings(0, 0, s->sessGetBool(s, SESS_EXTENDED_VERBS));
    kxSetupConfirmThresholds(cs);
    auto t0 = Clock::now();
    for (size_t i = 0; i < files.names.size(); ++i) {
        FileSpec* spec = fmNewFileSpec(files.dir.c_str(), "/src", files.names[i].c_str());
        fmSetfsID(spec, FS);
        attrib attr{};
        rc = fioGetAttrib(spec, &attr, 0);
        must(rc == 0, "fioGetAttrib", rc);
        attr.classId = CLASS;
        attr.copyGroupId = GROUP;
        SdObject obj{};
        obj.kind = SD_KIND_FILE;
        obj.spec = spec;
        obj.attr = &attr;
        obj.mountWait = 1;
        kxInitNumberOfConfirmsDone(cs);
        kxStartTxnConfirmTimer(cs);
        u8 vote = CU_VOTE_COMMIT, reason = 0;
        rc = cuBeginTxn(s);
        must(rc == 0, "cuBeginTxn", rc);
        rc = sdSendObj(s, &obj, progress, nullptr, cs, 0, nullptr);
        must(rc == 0, "sdSendObj", rc);
        rc = cuEndTxn(s, &vote, &reason);
        must(rc == 0 && vote == CU_VOTE_COMMIT, "cuEndTxn", rc != 0 ? rc : reason);
        fmDeleteFileSpec(spec);
    }
    double secs = since(t0);
    kxDestroyConfirmSettings(cs);
    s->sessClose(s);
    delete_SessionObject(s);
    std::free(opts);
    return secs;
}

// The plain copy: every file through a loopback socket into one file.
double plainCopy(const Files& files, const std::string& target)
{
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, (sockaddr*)&a, sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, (sockaddr*)&a, &len) != 0)
        std::abort();
    size_t total = files.names.size() * FILE_BYTES;
    std::thread receiver([&] {
        int c = ::accept(lfd, nullptr, nullptr);
        int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<u8> buf(COPY_PIECE);
        for (size_t got = 0; got < total;) {
            ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0 || ::write(out, buf.data(), (size_t)n) != n)
                std::abort();
            got += (size_t)n;
        }
        ::close(out);
        ::send(c, "k", 1, MSG_NOSIGNAL);
        ::close(c);
    });
    auto t0 = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, (sockaddr*)&a, sizeof a) != 0)
        std::abort();
    std::vector<u8> buf(COPY_PIECE);
    for (size_t i = 0; i < files.names.size(); ++i) {
        int in = ::open(files.path(i).c_str(), O_RDONLY);
        for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
            for (ssize_t at = 0; at < n;) {
                ssize_t k = ::send(fd, buf.data() + at, (size_t)(n - at), MSG_NOSIGNAL);
                if (k <= 0)
                    std::abort();
                at += k;
            }
        ::close(in);
    }
    char ack;
    if (::recv(fd, &ack, 1, 0) != 1) // the receiver has written everything
        std::abort();
    double secs = since(t0);
    ::close(fd);
    receiver.join();
    ::close(lfd);
    ::unlink(target.c_str());
    return secs;
}

void BM_SendPath(benchmark::State& state)
{
    kxCoreInit();
    std::optional<benchkit::ProcessOptions> options;
    options.emplace();
    Files files;
    double store = 0, discard = 0, copy = 0;
    for (auto _ : state) {
        std::string db = files.dir + "/objects.db";
        {
            auto srv = startStandIn(db, false);
            store += sendObjects(files, srv->port());
            srv->stop();
        }
        std::filesystem::remove(db);
        std::filesystem::remove(db + "-wal");
        std::filesystem::remove(db + "-shm");
        {
            auto srv = startStandIn(":memory:", true);
            discard += sendObjects(files, srv->port());
            srv->stop();
        }
        copy += plainCopy(files, files.dir + "/copy");
    }
    double n = (double)state.iterations();
    state.SetBytesProcessed((i64)state.iterations() * FILES * (i64)FILE_BYTES);
    state.counters["store_s"] = store / n;
    state.counters["discard_s"] = discard / n;
    state.counters["copy_s"] = copy / n;
    state.counters["store_vs_copy"] = store / copy;
    state.counters["discard_vs_copy"] = discard / copy;
    options.reset();
    kxCoreCleanUp();
}

BENCHMARK(BM_SendPath)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
