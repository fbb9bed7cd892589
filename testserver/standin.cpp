// The storage-server stand-in: listening socket and accept thread, one thread
// per client connection with its dispatch loop, the handler and fault tables,
// and the writing of answers with injected faults.
#include "testserver/standin.h"
#include "testserver/svclock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/util.h"
#include "testserver/svhandlers.h"

namespace standin {

// Listen queue of the stand-in's socket.
constexpr int SV_LISTEN_BACKLOG = 16;

// One accepted client. The accept thread creates it and serve() runs on its own thread with a
// reference to it, so its address must not change: conns_ holds pointers, and reap() and stop()
// join the thread before they let the object go. The fields mangle, closeAfter and failed have no
// lock, because they belong to the thread running dispatch().
struct Connection {
    int id = 0;
    std::string peer;
    std::mutex fdMutex; // guards fd against stop() while the thread closes it
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
    // Set by the dispatch loop for the verb being answered: a malformed-answer
    // fault that strikes the next verb sent.
    std::optional<Fault> mangle;
    bool closeAfter = false; // a broken answer went out; nothing may follow
    bool failed = false;     // a write failed
};

// State behind StandIn, shared by the accept thread, the connection threads and the caller.
// tableMutex guards handlers and summaries, faultMutex guards faults and both hooks, connMutex_
// guards conns_. Handlers, summarizers and hooks are copied out under their lock and called after
// it is released, so one of them may call setHandler() or setFault() without deadlock.
class StandInImpl {
public:
    explicit StandInImpl(StandInConfig c) : config(std::move(c))
    {
        log.setLimit(config.maxLogEntries);
        // The map holds one fault per verb code, so a later rule for the same code replaces an
        // earlier one.
        for (const auto& rule : config.faults)
            faults[rule.code] = rule.fault;
    }

    bool start(std::string* error);
    void stop();
    size_t active();

    void logVerb(Connection& c, LogDir dir, const Verb& v, u32 length, const std::string* summary);
    bool write(Connection& c, const u8* data, size_t n);

    StandInConfig config;
    VerbLog log;

    std::mutex tableMutex;
    std::map<u32, VerbHandler> handlers;
    std::map<u32, VerbSummarizer> summaries;

    std::mutex faultMutex;
    std::map<u32, Fault> faults;
    VerbHook beforeHook;
    SendHook sentHook;

    std::mutex stopMutex;
    std::condition_variable stopCv;
    std::atomic<bool> stopping{false};
    // Stays 0 until start() has bound the socket, and keeps its last value after stop().
    u16 boundPort = 0;

private:
    // readExact() reports ClientClosed wherever the stream ends; readVerb() passes it on only at a
    // verb boundary and turns an end inside a verb into Broken.
    enum class ReadStatus { Ok, ClientClosed, Broken, Timeout };

    void acceptLoop();
    void serve(Connection& c);
    void dispatch(Connection& c);
    ReadStatus readExact(Connection& c, u8* buf, size_t n, size_t& got);
    ReadStatus readVerb(Connection& c, Verb& v, std::string& why);
    std::optional<Fault> takeFault(u32 code);
    void reap();

    // Not locked, so start() and stop() must not run at the same time.
    bool running_ = false;
    int listenFd_ = -1;
    // Pipe that gets the accept thread out of poll(): stop() writes one byte to wake_[1]. The byte
    // is never read, so wake_[0] stays readable until both ends are closed.
    int wake_[2] = {-1, -1};
    std::thread acceptThread_;
    std::mutex connMutex_;
    std::list<std::unique_ptr<Connection>> conns_;
    int nextId_ = 0;
};

namespace {

std::string hexBytes(const u8* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i)
            out.push_back(' ');
        // High half first, then low half: the bytes 0x0a 0xff become "0a ff".
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

std::string verbLabel(u32 code) { return std::string(verbName(code)) + "(" + std::to_string(code) + ")"; }

// Verbs a connection may send before its sign-on has completed: Identify,
// SignOn, SignOnEnhanced, the SignOnAuth exchange, the administrator's
// SignOnAsAdmin, and SignOff, which ends the connection in any state.
bool allowedBeforeSignOn(u32 code)
{
    switch (code) {
    case VB_IDENTIFY:
    case VB_SIGNON:
    case VB_SIGNONENHANCED:
    case VB_SIGNONAUTH:
    case VB_SIGNONASADMIN:
    case VB_SIGNOFF:
        return true;
    default:
        return false;
    }
}

std::string addrText(const sockaddr_in& a)
{
    char buf[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

} // namespace

// ---- Start and stop ----

bool StandInImpl::start(std::string* error)
{
    if (running_) {
        if (error)
            *error = "already started";
        return false;
    }
    // Undoes whatever start() has opened so far. Descriptors not yet opened are still -1 and are
    // skipped, so it serves every failure below and leaves the object ready for another start().
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        if (listenFd_ >= 0)
            ::close(listenFd_);
        listenFd_ = -1;
        for (int& fd : wake_) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
        log.closeFile();
        return false;
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(config.port);
    // inet_pton takes numeric addresses only, so a host name is refused here and not looked up.
    if (inet_pton(AF_INET, config.address.c_str(), &addr.sin_addr) != 1)
        return fail("address " + config.address + " is not a dotted IPv4 address");
    if (!config.logFile.empty()) {
        std::string why;
        if (!log.openFile(config.logFile, why))
            return fail(why);
    }
    if (pipe2(wake_, O_CLOEXEC) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));
    // Non-blocking, because a client can vanish between poll() and accept4(). A blocking accept
    // would then hang and the accept thread would not see the wake pipe.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0)
        return fail(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    // Lets a restarted server bind a fixed port while old connections on it are still in
    // TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_, (sockaddr*)&addr, sizeof addr) != 0)
        return fail("bind " + addrText(addr) + ": " + std::strerror(errno));
    if (::listen(listenFd_, SV_LISTEN_BACKLOG) != 0)
        return fail(std::string("listen: ") + std::strerror(errno));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // With port 0 the kernel picks a free port, so the real number has to be read back from the
    // socket.
    if (getsockname(listenFd_, (sockaddr*)&bound, &len) != 0)
        return fail(std::string("getsockname: ") + std::strerror(errno));
    boundPort = ntohs(bound.sin_port);
    // Must be cleared before the thread starts: after an earlier stop() it is still true, and
    // acceptLoop() would return at once.
    stopping = false;
    running_ = true;
    log.note(0, "listening on " + addrText(bound));
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void StandInImpl::stop()
{
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (!running_)
        return;
    {
        // The flag is atomic, yet it is set under the mutex: otherwise a waiter that has just
        // tested it and is about to sleep could miss the notify and wait its full time.
        std::lock_guard<std::mutex> lock(stopMutex);
        stopping = true;
    }
    stopCv.notify_all();
    char byte = 1;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // The accept thread goes first. Once it has ended, nothing can add a connection to conns_, so
    // the list taken below is complete.
    acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;

    std::list<std::unique_ptr<Connection>> conns;
    {
        // Taken out of conns_ so that the joins below run without connMutex_; a thread that calls
        // active() while ending would otherwise deadlock with this one.
        std::lock_guard<std::mutex> lock(connMutex_);
        conns.swap(conns_);
    }
    for (auto& c : conns) {
        // serve() closes fd and sets it to -1 under the same lock. Without it, shutdown() could
        // hit a descriptor number that had already been given to something else.
        std::lock_guard<std::mutex> lock(c->fdMutex);
        if (c->fd >= 0)
            ::shutdown(c->fd, SHUT_RDWR); // wakes a thread blocked in recv or poll
    }
    for (auto& c : conns)
        c->thread.join();
    for (int& fd : wake_) {
        ::close(fd);
        fd = -1;
    }
    running_ = false;
    log.note(0, "stopped");
    // Closed last, because the connection threads write their closing notes until they are joined.
    log.closeFile();
}

size_t StandInImpl::active()
{
    std::lock_guard<std::mutex> lock(connMutex_);
    size_t n = 0;
    // A connection that has ended but is not yet joined is still in the list; it must not count
    // against maxConnections.
    for (auto& c : conns_)
        if (!c->done)
            ++n;
    return n;
}

// Joins the threads of connections that have ended. Called from the accept
// thread only, so no thread is joined twice.
void StandInImpl::reap()
{
    // Moved to a local list so that connMutex_ is free during the joins. These are short, since
    // setting done is the last thing serve() does.
    std::list<std::unique_ptr<Connection>> ended;
    {
        std::lock_guard<std::mutex> lock(connMutex_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            if ((*it)->done) {
                ended.push_back(std::move(*it));
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : ended)
        c->thread.join();
}

void StandInImpl::acceptLoop()
{
    while (!stopping) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            log.note(0, std::string("poll failed: ") + std::strerror(errno));
            return;
        }
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // SOCK_NONBLOCK is left out on purpose of the accepted socket: readExact() and write()
        // expect blocking calls and would take EAGAIN for a broken connection.
        int fd = ::accept4(listenFd_, (sockaddr*)&peer, &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors mean an interrupted call or a client that has already gone, so the loop
            // simply polls again.
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
                log.note(0, std::string("accept failed: ") + std::strerror(errno));
                // Out of descriptors and the like: give connections time to end.
                std::unique_lock<std::mutex> lock(stopMutex);
                // A wait on stopCv instead of a plain sleep, so stop() does not have to sit out
                // the 100 ms.
                stopCv.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping.load(); });
            }
            continue;
        }
        // Threads that have ended are joined only when the next client arrives, or in stop().
        reap();
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Only this thread adds connections, so the count cannot grow between this test and the
        // push below. With a limit of 2, a third client is accepted and closed at once without
        // receiving a byte.
        if (active() >= config.maxConnections) {
            log.note(0, "connection from " + addrText(peer) + " refused: " + std::to_string(config.maxConnections) +
                            " connections open");
            ::close(fd);
            continue;
        }
        auto conn = std::make_unique<Connection>();
        // Numbers start at 1; log notes with id 0 come from the server itself.
        conn->id = ++nextId_;
        conn->fd = fd;
        conn->peer = addrText(peer);
        Connection* c = conn.get();
        {
            std::lock_guard<std::mutex> lock(connMutex_);
            conns_.push_back(std::move(conn));
        }
        // The thread member is assigned after the entry is in the list. That works because reap()
        // runs on this same thread and stop() joins this thread before it touches any entry.
        c->thread = std::thread([this, c] { serve(*c); });
    }
}

// ---- Reading verbs ----

StandInImpl::ReadStatus StandInImpl::readExact(Connection& c, u8* buf, size_t n, size_t& got)
{
    // On failure got tells how many bytes did arrive, which readVerb() puts in its messages. With
    // n 0, as for a verb without a body, the result is Ok and the socket is not touched.
    got = 0;
    while (got < n) {
        // An idleTimeout of 0 waits without limit. The time restarts with each piece received, so
        // it limits silence and not the length of a whole verb. The product is capped to fit
        // poll's int: 30 seconds give 30000, while 3000000 seconds would give 3000000000 and
        // become 2147483647.
        if (config.idleTimeout > 0) {
            pollfd p{c.fd, POLLIN, 0};
            int r = ::poll(&p, 1, (int)std::min<u64>((u64)config.idleTimeout * 1000, 0x7FFFFFFF));
            if (r == 0)
                return ReadStatus::Timeout;
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return ReadStatus::Broken;
            }
        }
        ssize_t k = ::recv(c.fd, buf + got, n - got, 0);
        // Acknowledge at once, so that a client's small verb behind its
        // data never waits for a delayed acknowledgement.
        int one = 1;
        // Linux does not keep this option switched on, so it is set again after each recv.
        setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        if (k > 0)
            got += (size_t)k;
        else if (k == 0)
            return ReadStatus::ClientClosed;
        else if (errno != EINTR)
            return ReadStatus::Broken;
    }
    return ReadStatus::Ok;
}

// Reads in stages, because the header decides how much follows: 4 bytes, then the rest of an
// extended header, then the body. On success v.bytes holds the whole verb, header included. The
// text in why is set only for Broken.
StandInImpl::ReadStatus StandInImpl::readVerb(Connection& c, Verb& v, std::string& why)
{
    u8 header[VERB_EXT_HDR_LEN];
    size_t got = 0;
    ReadStatus st = readExact(c, header, VERB_HDR_LEN, got);
    if (st != ReadStatus::Ok) {
        // An end of stream before the first byte is a normal close; after 1 to 3 bytes it is a
        // broken verb.
        if (st == ReadStatus::ClientClosed && got > 0) {
            why = "connection ended inside a verb header (" + std::to_string(got) + " of 4 bytes)";
            return ReadStatus::Broken;
        }
        if (st == ReadStatus::Broken)
            why = std::string("receive failed: ") + std::strerror(errno);
        return st;
    }
    size_t hdrLen = headerLenFor(header);
    // The magic byte is tested first, so that garbage that looks like an extended header does not
    // make the server wait for 8 more bytes.
    if (header[VH_MAGIC] == VERB_MAGIC && hdrLen > VERB_HDR_LEN) {
        st = readExact(c, header + VERB_HDR_LEN, hdrLen - VERB_HDR_LEN, got);
        if (st != ReadStatus::Ok) {
            if (st != ReadStatus::Timeout) {
                why = "connection ended inside an extended verb header (" + std::to_string(VERB_HDR_LEN + got) +
                      " of 12 bytes)";
                st = ReadStatus::Broken;
            }
            return st;
        }
    }
    VerbHeaderInfo info;
    HeaderCheck check = decodeHeader(header, config.maxVerbLength, info);
    if (check != HeaderCheck::Ok) {
        // With a bad magic byte only the first 4 bytes were read; the rest of the array is not set
        // and must not be printed.
        size_t shown = check == HeaderCheck::BadMagic ? VERB_HDR_LEN : hdrLen;
        why = "malformed verb: " + std::string(headerCheckText(check)) + " (header " + hexBytes(header, shown) + ")";
        return ReadStatus::Broken;
    }
    v.code = info.code;
    v.extended = info.extended;
    v.bytes.assign(header, header + info.headerLen);
    // The length includes the header: for 10 bytes with a 4-byte header, 6 more are read to offset
    // 4.
    v.bytes.resize(info.length);
    st = readExact(c, v.bytes.data() + info.headerLen, info.length - info.headerLen, got);
    if (st != ReadStatus::Ok) {
        if (st != ReadStatus::Timeout) {
            why = "connection ended inside " + verbLabel(info.code) + ": " + std::to_string(info.headerLen + got) +
                  " of " + std::to_string(info.length) + " bytes";
            st = ReadStatus::Broken;
        }
        return st;
    }
    return ReadStatus::Ok;
}

// ---- Writing and logging ----

bool StandInImpl::write(Connection& c, const u8* data, size_t n)
{
    size_t sent = 0;
    while (sent < n) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an EPIPE error instead of a SIGPIPE for the whole process.
        ssize_t k = ::send(c.fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (k > 0)
            sent += (size_t)k;
        else if (k < 0 && errno == EINTR)
            continue;
        else {
            c.failed = true;
            log.note(c.id, std::string("send failed: ") + std::strerror(errno));
            return false;
        }
    }
    return true;
}

// The length is passed separately because a faulty answer can claim another length than it has. A
// given summary replaces the table lookup.
void StandInImpl::logVerb(Connection& c, LogDir dir, const Verb& v, u32 length, const std::string* summary)
{
    VerbLogEntry e;
    e.conn = c.id;
    e.dir = dir;
    e.code = v.code;
    e.name = verbName(v.code);
    e.length = length;
    if (summary) {
        e.summary = *summary;
    } else {
        VerbSummarizer fn;
        {
            std::lock_guard<std::mutex> lock(tableMutex);
            auto it = summaries.find(v.code);
            if (it != summaries.end())
                fn = it->second;
        }
        // A summarizer that throws costs only its text: the verb is still logged and the
        // connection goes on.
        try {
            e.summary = fn ? fn(v) : defaultSummary(v);
        } catch (const std::exception& ex) {
            e.summary = std::string("(summary failed: ") + ex.what() + ")";
        }
    }
    log.add(std::move(e));
}

// ---- Session ----

int Session::id() const { return conn_.id; }

const StandInConfig& Session::config() const { return server_.config; }

void Session::note(const std::string& text) { server_.log.note(conn_.id, text); }

HandlerResult Session::reject(const Verb& verb, const std::string& why)
{
    note("malformed " + verbLabel(verb.code) + ": " + why + "; closing");
    return HandlerResult::Close;
}

// Returns true when the full time has passed and false as soon as the server is stopping, at once
// if it already is.
bool Session::pause(std::chrono::milliseconds time)
{
    std::unique_lock<std::mutex> lock(server_.stopMutex);
    return !server_.stopCv.wait_for(lock, time, [this] { return server_.stopping.load(); });
}

bool Session::send(const std::vector<u8>& verb)
{
    if (conn_.failed || conn_.closeAfter)
        return false;
    if (state.dropAnswer) {
        note("fault plan: dropping the connection instead of answering");
        // Marking the connection failed makes every later send() of the same handler return false
        // as well.
        conn_.failed = true;
        return false;
    }
    SendHook sent;
    {
        std::lock_guard<std::mutex> lock(server_.faultMutex);
        sent = server_.sentHook;
    }
    // The hook sees the verb as built, before a fault alters it and before a byte of it is
    // written.
    if (sent)
        sent(*this, verb);
    Verb v = verbFromBytes(verb);
    if (!conn_.mangle) {
        server_.logVerb(conn_, LogDir::Out, v, (u32)verb.size(), nullptr);
        return server_.write(conn_, verb.data(), verb.size());
    }
    // Taken and cleared before use, so only the first verb of a longer answer is altered.
    Fault f = *conn_.mangle;
    conn_.mangle.reset();
    std::vector<u8> out = verb;
    size_t sendLen = out.size();
    u32 claimed = (u32)out.size();
    std::string what;
    switch (f.kind) {
    case FaultKind::BadMagic:
        out[VH_MAGIC] = FAULT_BAD_MAGIC;
        what = "fault badmagic: magic byte " + hexBytes(&out[VH_MAGIC], 1);
        break;
    // With argument 100 a verb of 10 bytes claims 110 but sends 10, so the client waits for bytes
    // that do not come until the connection closes. The claim is capped to what its length field
    // can carry.
    case FaultKind::LongLength:
        if (v.extended) {
            claimed = (u32)std::min<u64>((u64)claimed + f.arg, 0xFFFFFFFFu);
            SetFour(&out[VH_EXT_LENGTH], claimed);
        } else {
            claimed = (u32)std::min<u64>((u64)claimed + f.arg, VERB_MAX_NORMAL_LEN);
            SetTwo(&out[VH_LENGTH], (u16)claimed);
        }
        conn_.closeAfter = true;
        what = "fault longlength: header claims " + std::to_string(claimed) + " bytes, " +
               std::to_string(sendLen) + " sent";
        break;
    case FaultKind::Truncate:
        // At least one byte is held back: for a verb of 12 bytes, argument 4 sends 4 and argument
        // 50 sends 11.
        sendLen = std::min<size_t>(f.arg, out.size() - 1);
        conn_.closeAfter = true;
        what = "fault truncate: " + std::to_string(sendLen) + " of " + std::to_string(out.size()) + " bytes sent";
        break;
    default:
        break;
    }
    server_.logVerb(conn_, LogDir::Out, v, claimed, &what);
    return server_.write(conn_, out.data(), sendLen);
}

// ---- Dispatch ----

std::optional<Fault> StandInImpl::takeFault(u32 code)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    auto it = faults.find(code);
    if (it == faults.end())
        return std::nullopt;
    Fault f = it->second;
    // With times 2 the first call leaves 1 and the second removes the entry. A fault with times 0
    // is not counted down and stays until it is replaced or cleared.
    if (it->second.times > 0 && --it->second.times == 0)
        faults.erase(it);
    return f;
}

void StandInImpl::serve(Connection& c)
{
    log.note(c.id, "connection from " + c.peer);
    dispatch(c);
    {
        std::lock_guard<std::mutex> lock(c.fdMutex);
        ::close(c.fd);
        c.fd = -1;
    }
    log.note(c.id, "connection closed");
    // Must stay last: once done is true, this connection may be joined and destroyed.
    c.done = true;
}

void StandInImpl::dispatch(Connection& c)
{
    Session s(*this, c);
    while (!stopping) {
        Verb v;
        std::string why;
        ReadStatus st = readVerb(c, v, why);
        if (st == ReadStatus::ClientClosed) {
            // The shutdown() in stop() also looks like a close by the client, so it is not logged
            // as one.
            if (!stopping)
                log.note(c.id, "client closed the connection");
            return;
        }
        if (st == ReadStatus::Timeout) {
            log.note(c.id, "no verb for " + std::to_string(config.idleTimeout) + " seconds; closing");
            return;
        }
        if (st == ReadStatus::Broken) {
            if (!stopping)
                log.note(c.id, why + "; closing");
            return;
        }
        // Logged before the checks below, so refused verbs appear in the log too.
        logVerb(c, LogDir::In, v, (u32)v.length(), nullptr);
        ++s.state.verbsIn;
        if (!s.state.signedOn && !allowedBeforeSignOn(v.code)) {
            log.note(c.id, verbLabel(v.code) + " before a completed sign-on; closing");
            return;
        }
        if (v.extended && !funcBit(config.funcMap.data(), FUNC_EXTENDED_VERBS)) {
            log.note(c.id, "malformed " + verbLabel(v.code) +
                               ": an extended verb, which the server's function map does not allow; closing");
            return;
        }

        bool keep = true;
        try {
            VerbHook before;
            {
                std::lock_guard<std::mutex> lock(faultMutex);
                before = beforeHook;
            }
            VerbHookResult step = before ? before(s, v) : VerbHookResult::Go;
            if (step == VerbHookResult::DropBefore) {
                log.note(c.id, "fault plan: dropping the connection before handling " + verbLabel(v.code));
                return;
            }
            if (step == VerbHookResult::Refuse)
                return;
            s.state.dropAnswer = step == VerbHookResult::DropAnswer;
            // Taken after the hook, so a verb that the hook drops or refuses does not use up one
            // of the fault's times.
            std::optional<Fault> fault = takeFault(v.code);
            bool handled = false;
            if (fault) {
                std::string label = "fault " + std::string(faultKindName(fault->kind)) + " on " + verbLabel(v.code);
                switch (fault->kind) {
                case FaultKind::Drop:
                    log.note(c.id, label + ": dropping the connection");
                    return;
                case FaultKind::Delay:
                    log.note(c.id, label + ": " + std::to_string(fault->arg) + " ms");
                    // After the delay the verb goes to its handler as usual; false means the
                    // server is stopping.
                    if (!s.pause(std::chrono::milliseconds(fault->arg)))
                        return;
                    break;
                case FaultKind::ReplyVerb: {
                    log.note(c.id, label + ": answering " + verbLabel(fault->arg));
                    // A code above 0xFF does not fit the short header: 0x100 gets the 12-byte
                    // header, 0x20 the 4-byte one.
                    size_t hdr = fault->arg > 0xFF ? VERB_EXT_HDR_LEN : VERB_HDR_LEN;
                    VerbBuilder b(fault->arg, hdr);
                    b.append(fault->body.data(), fault->body.size());
                    s.send(b.finish());
                    handled = true;
                    break;
                }
                case FaultKind::Abort:
                    log.note(c.id, label + ": reason " + std::to_string(fault->arg));
                    // The vote takes the handler's place, so nothing the handler would have done
                    // happens. Only the low 8 bits of the argument are sent: 258 becomes reason 2.
                    s.send(endTxnVerb(ENDTXN_VOTE_ABORT, (u8)fault->arg));
                    handled = true;
                    break;
                case FaultKind::BadMagic:
                case FaultKind::LongLength:
                case FaultKind::Truncate:
                    log.note(c.id, label);
                    // The handler still runs; send() alters the first verb it sends.
                    c.mangle = *fault;
                    break;
                }
            }
            if (!handled) {
                VerbHandler handler;
                {
                    std::lock_guard<std::mutex> lock(tableMutex);
                    auto it = handlers.find(v.code);
                    if (it != handlers.end())
                        handler = it->second;
                }
                if (!handler) {
                    log.note(c.id, "no handler for " + verbLabel(v.code) + "; closing");
                    keep = false;
                } else if (handler(s, v) == HandlerResult::Close) {
                    keep = false;
                }
            }
        } catch (const std::exception& ex) {
            // An exception that left the thread function would end the whole process; here it
            // costs only this connection.
            log.note(c.id, "handler for " + verbLabel(v.code) + " failed: " + ex.what() + "; closing");
            keep = false;
        }
        // A malformed-answer fault needs a verb to strike; when the handler
        // sent none, it strikes a bare verb of the code received.
        if (c.mangle) {
            try {
                s.send(VerbBuilder(v.code, v.headerLen(), v.extended).finish());
            } catch (const std::exception& ex) {
                log.note(c.id, std::string("fault answer failed: ") + ex.what());
            }
            // On a connection that has already failed, send() returns before it takes the fault,
            // so it is cleared here.
            c.mangle.reset();
        }
        // Tested before failed, because send() sets failed when it drops an answer; the note is
        // then already written and is not repeated.
        if (s.state.dropAnswer) {
            if (!c.failed)
                log.note(c.id, "fault plan: dropping the connection after handling " + verbLabel(v.code));
            return;
        }
        if (c.failed)
            return;
        if (c.closeAfter) {
            log.note(c.id, "closing after the malformed answer");
            return;
        }
        if (!keep)
            return;
    }
}

// ---- StandIn ----

StandIn::StandIn(StandInConfig config)
    : impl_(std::make_unique<StandInImpl>(numberClasses(std::move(config))))
{
    // setHandler() replaces what a code already has, so if two of these calls name the same code,
    // the later one wins.
    installClock(*this);
    installBaseHandlers(*this);
    installTxnHandlers(*this);
    installPolicyHandlers(*this);
    installObjHandlers(*this);
    installOptSetHandlers(*this);
    installSignOnHandlers(*this);
    installRestoreHandlers(*this);
    installFsHandlers(*this);
    installSchedHandlers(*this);
    installFaultHooks(*this);
}

// Joins all threads before the members they use are destroyed.
StandIn::~StandIn() { impl_->stop(); }

bool StandIn::start(std::string* error) { return impl_->start(error); }

void StandIn::stop() { impl_->stop(); }

u16 StandIn::port() const { return impl_->boundPort; }

const StandInConfig& StandIn::config() const { return impl_->config; }

size_t StandIn::activeConnections() const { return impl_->active(); }

void StandIn::setHandler(u32 code, VerbHandler handler, VerbSummarizer summary)
{
    std::lock_guard<std::mutex> lock(impl_->tableMutex);
    // Works on a running server too, from the next lookup on. Without a summary, the one already
    // set for the code stays.
    impl_->handlers[code] = std::move(handler);
    if (summary)
        impl_->summaries[code] = std::move(summary);
}

void StandIn::setSummarizer(u32 code, VerbSummarizer summary)
{
    std::lock_guard<std::mutex> lock(impl_->tableMutex);
    // An empty function brings back the default summary.
    impl_->summaries[code] = std::move(summary);
}

void StandIn::setFault(u32 code, Fault fault)
{
    std::lock_guard<std::mutex> lock(impl_->faultMutex);
    impl_->faults[code] = std::move(fault);
}

void StandIn::clearFault(u32 code)
{
    std::lock_guard<std::mutex> lock(impl_->faultMutex);
    impl_->faults.erase(code);
}

void StandIn::setVerbHooks(VerbHook before, SendHook sent)
{
    std::lock_guard<std::mutex> lock(impl_->faultMutex);
    // Both hooks are replaced together, and an empty one switches that hook off.
    impl_->beforeHook = std::move(before);
    impl_->sentHook = std::move(sent);
}

void StandIn::clearFaults()
{
    std::lock_guard<std::mutex> lock(impl_->faultMutex);
    // The hooks are not touched; they stay until setVerbHooks() is called again.
    impl_->faults.clear();
}

VerbLog& StandIn::log() { return impl_->log; }

} // namespace standin
