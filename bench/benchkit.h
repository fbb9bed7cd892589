// What the benchmarks that run against the storage-server stand-in share:
// a core option block pointing at it over loopback, the stand-in started
// on a port the options file can name, the scratch directory and
// environment libtorvik.so reads, and a plain socket that moves verb bytes
// with no session layer, the yardstick the session and library are
// measured against, with the peer it talks to. The plain socket writes its
// Ping by hand: it stands for the wire, not for the client's verb code.
// The stand-in takes no verb before a completed sign-on, so the plain
// socket talks to a loopback peer of its own that reads verbs as the
// stand-in does and answers only what the plain socket asks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/util.h"
#include "testserver/standin.h"

namespace benchkit {

constexpr u8 VERB_MAGIC = 0xA5;
constexpr u8 VERB_PING = 24;

// A core option block with its defaults, for TCP/IP to 127.0.0.1:port with
// no stored password. The caller frees it with std::free.
inline optionBlock* loopbackOptions(u16 port)
{
    auto* opts = static_cast<optionBlock*>(std::calloc(1, sizeof(optionBlock)));
    optDefaultsCtx ctx{};
    optSetBlockDefaults(opts, 1, &ctx);
    opts->commMethod = 1;
    opts->passwordAccess = 0;
    opts->tcpPortNum = port;
    std::snprintf(opts->tcpServerAddr, sizeof opts->tcpServerAddr, "127.0.0.1");
    return opts;
}

// Makes the option block sign on as node with password: the node name
// the session's own (as a virtual node), the password the stored one.
inline void signOnAs(optionBlock* opts, const char* node, const char* password)
{
    opts->virtualMachine = 1;
    std::snprintf(opts->machineName, sizeof opts->machineName, "%s", node);
    std::snprintf(opts->curVerifier, sizeof opts->curVerifier, "%s", password);
}

// The process's option object, which the sign-on asks for the client
// type, for the life of this value: made after kxCoreInit, released before
// kxCoreCleanUp.
struct ProcessOptions {
    ProcessOptions()
    {
        optionObjectP = new_optionObject(0, nullptr);
        if (optionObjectP == nullptr)
            std::abort();
    }
    ~ProcessOptions()
    {
        delete_optionObject(optionObjectP);
        optionObjectP = nullptr;
    }
    ProcessOptions(const ProcessOptions&) = delete;
    ProcessOptions& operator=(const ProcessOptions&) = delete;
};

// A new session over opts (see signOnAs) to the stand-in at 127.0.0.1:port,
// signed on as node; large picks the large verb buffer. Null, with the
// rc in *rc, when the sign-on fails. The process needs its option object
// (ProcessOptions).
inline SessionObject* signedOnSession(optionBlock* opts, u16 port, const char* node, bool large, int* rc = nullptr)
{
    SessionObject* s = new_SessionObject(opts);
    s->sessFillSCBstartUp(s, "127.0.0.1", port, node, 1, large ? 1 : 0, "");
    int r = Logon(s);
    if (rc != nullptr)
        *rc = r;
    if (r != 0) {
        delete_SessionObject(s);
        return nullptr;
    }
    return s;
}

// The stand-in started on a port TCPPORT takes (up to 32767), not the
// system's choice: the first free one of 50 from 20000 + pid % 10000.
// Aborts when none is free.
inline std::unique_ptr<standin::StandIn> startOnNamedPort(standin::StandInConfig& cfg)
{
    std::unique_ptr<standin::StandIn> srv;
    for (u16 port = static_cast<u16>(20000 + getpid() % 10000), tries = 0; tries < 50; ++port, ++tries) {
        cfg.port = port;
        srv = std::make_unique<standin::StandIn>(cfg);
        if (srv->start())
            break;
        srv.reset();
    }
    if (!srv)
        std::abort();
    return srv;
}

// A node's policy set of one class, STANDARD (id 1), the default, whose
// backup group STANDARD (id 11) goes to the given pool.
inline standin::SvPolicySet oneClassPolicy(const char* node, const char* pool)
{
    standin::SvPolicySet ps;
    ps.node = node;
    ps.defaultClass = "STANDARD";
    ps.defaultId = 1;
    standin::SvMgmtClass mc;
    mc.name = "STANDARD";
    mc.id = 1;
    mc.hasBackup = true;
    mc.backup.name = "STANDARD";
    mc.backup.id = 11;
    mc.backup.destination = pool;
    ps.classes = {mc};
    return ps;
}

#ifdef BVT_TEST_INSTALL_DIR
// A new directory from the mkdtemp template, made the library's options
// and log directory (BVTI_DIR, BVTI_LOG) with the installed en_US catalog
// in it, and LC_ALL=C. Aborts when it cannot. For the benchmarks built
// with the install tree's place.
inline std::string libraryDir(char* tmpl)
{
    if (mkdtemp(tmpl) == nullptr)
        std::abort();
    std::string dir = tmpl;
    if (symlink(BVT_TEST_INSTALL_DIR "/en_US", (dir + "/en_US").c_str()) != 0)
        std::abort();
    setenv("LC_ALL", "C", 1);
    setenv("BVTI_DIR", dir.c_str(), 1);
    setenv("BVTI_LOG", dir.c_str(), 1);
    return dir;
}
#endif

// The library's options file in dir: one server, the stand-in at
// 127.0.0.1:port, then the lines in more (each "  NAME VALUE\n").
inline void writeSysFile(const std::string& dir, u16 port, const char* more)
{
    std::ofstream f(dir + "/bvt.sys");
    f << "SERVERNAME STANDIN\n  COMMMETHOD TCPIP\n  TCPSERVERADDRESS 127.0.0.1\n  TCPPORT " << port << "\n" << more;
    f.close();
}

// A connected TCP socket to 127.0.0.1:port with both socket buffers set to
// window bytes, as the session's transport sets them for TCPWINDOWSIZE.
// Any failure aborts.
struct Plain {
    int fd = -1;
    Plain(u16 port, u32 window)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int w = static_cast<int>(window);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &w, sizeof w);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &w, sizeof w);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            std::abort();
    }
    ~Plain() { ::close(fd); }
    Plain(const Plain&) = delete;
    Plain& operator=(const Plain&) = delete;

    void sendAll(const u8* p, size_t n)
    {
        while (n > 0) {
            ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0)
                std::abort();
            p += k;
            n -= static_cast<size_t>(k);
        }
    }
    void recvAll(u8* p, size_t n)
    {
        while (n > 0) {
            ssize_t k = ::recv(fd, p, n, 0);
            if (k <= 0)
                std::abort();
            p += k;
            n -= static_cast<size_t>(k);
        }
    }
    // A Ping and its answer: the stand-in has read everything sent before
    // it.
    void ping()
    {
        u8 v[4] = {0, 4, VERB_PING, VERB_MAGIC};
        sendAll(v, 4);
        recvAll(v, 4);
    }
};

// The plain socket's peer: a loopback listener whose one thread serves
// each connection in turn, reading whole verbs (the two-byte length, or the
// extended header's four-byte one) as the stand-in does. A Ping is
// answered with a Ping; any other verb goes to onVerb, which may answer on
// the descriptor with sendAllTo; data verbs it ignores are discarded.
struct PlainPeer {
    using OnVerb = std::function<bool(int fd, const std::vector<u8>& verb)>;
    int listener = -1;
    u16 port = 0;
    OnVerb onVerb;
    std::atomic<bool> stopping{false};
    std::thread worker;

    explicit PlainPeer(OnVerb handler = {}) : onVerb(std::move(handler))
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        port = ntohs(a.sin_port);
        worker = std::thread([this] { run(); });
    }
    ~PlainPeer()
    {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        worker.join();
        ::close(listener);
    }
    PlainPeer(const PlainPeer&) = delete;
    PlainPeer& operator=(const PlainPeer&) = delete;

    static bool sendAllTo(int fd, const u8* p, size_t n)
    {
        while (n > 0) {
            ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0)
                return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    static bool recvAllFrom(int fd, u8* p, size_t n)
    {
        while (n > 0) {
            ssize_t k = ::recv(fd, p, n, 0);
            if (k <= 0)
                return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

private:
    void run()
    {
        while (!stopping) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            serve(fd);
            ::close(fd);
        }
    }
    void serve(int fd)
    {
        std::vector<u8> verb;
        for (;;) {
            u8 head[12];
            if (!recvAllFrom(fd, head, 4))
                return;
            size_t length = GetTwo(head), have = 4;
            if (head[2] == VB_CODE_EXTENDED) {
                if (!recvAllFrom(fd, head + 4, 8))
                    return;
                length = GetFour(head + 8);
                have = 12;
            }
            if (head[3] != VERB_MAGIC || length < have)
                return;
            verb.assign(head, head + have);
            verb.resize(length);
            if (!recvAllFrom(fd, verb.data() + have, length - have))
                return;
            if (head[2] == VERB_PING) {
                if (!sendAllTo(fd, verb.data(), verb.size()))
                    return;
            } else if (onVerb && !onVerb(fd, verb)) {
                return;
            }
        }
    }
};

} // namespace benchkit
