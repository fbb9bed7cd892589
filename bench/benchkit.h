// What the benchmarks that run against the storage-server stand-in share:
// a core option block pointing at it over loopback, the stand-in started
// on a port the options file can name, the scratch directory and
// environment libtorvik.so reads, and a plain socket that moves verb bytes
// with no session layer, the yardstick the session and library are
// measured against. The plain socket writes its Ping by hand: it stands
// for the wire, not for the client's verb code.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "runtime/optblock.h"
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

} // namespace benchkit
