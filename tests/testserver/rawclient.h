// A raw socket client of the stand-in for tests that frame verbs with their
// own byte code: sends bytes as they are, reads a given number of bytes or
// one whole verb (normal or extended header), and tells when the stand-in
// ended the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "runtime/bvttypes.h"

class RawClient {
public:
    explicit RawClient(u16 port, const char* host = "127.0.0.1")
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, host, &a.sin_addr);
        if (::connect(fd_, (sockaddr*)&a, sizeof a) != 0) {
            connectErrno_ = errno;
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    int connectErrno() const { return connectErrno_; }

    bool send(const std::vector<u8>& b)
    {
        size_t done = 0;
        while (done < b.size()) {
            ssize_t k = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (k <= 0)
                return false;
            done += (size_t)k;
        }
        return true;
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    struct Read {
        std::vector<u8> bytes;
        bool eof = false; // the stream ended (orderly or by reset)
    };
    // Up to n bytes; stops early at the end of the stream or on time-out.
    Read read(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        Read r;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (r.bytes.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, (int)left.count()) <= 0)
                break;
            u8 buf[65536];
            ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - r.bytes.size()), 0);
            if (k <= 0) {
                r.eof = true;
                break;
            }
            r.bytes.insert(r.bytes.end(), buf, buf + k);
        }
        return r;
    }
    // One whole verb by the test's framing; empty on end of stream or time-out.
    std::vector<u8> readVerb(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        Read h = read(4, timeout);
        if (h.bytes.size() < 4)
            return {};
        std::vector<u8> v = h.bytes;
        size_t len = ((size_t)v[0] << 8) | v[1];
        if (v[2] == 8) {
            Read x = read(8, timeout);
            if (x.bytes.size() < 8)
                return {};
            v.insert(v.end(), x.bytes.begin(), x.bytes.end());
            len = ((size_t)v[8] << 24 | (size_t)v[9] << 16 | (size_t)v[10] << 8 | v[11]);
        }
        if (len < v.size())
            return v;
        Read body = read(len - v.size(), timeout);
        v.insert(v.end(), body.bytes.begin(), body.bytes.end());
        return v;
    }
    // True when the stream ends without further bytes.
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        Read r = read(1, timeout);
        return r.eof && r.bytes.empty();
    }

private:
    int fd_ = -1;
    int connectErrno_ = 0;
};

