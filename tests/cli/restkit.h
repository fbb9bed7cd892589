// The backup-archive client run as a process against the storage-server
// stand-in: a stand-in in this test program on its built-in configuration
// (one node, backup and archive copy groups, the no-query restore), a
// scratch client installation (catalog, system options file with the
// stand-in's port, user options file with the password, mode 0600), and
// bvtc started with arguments, a text on standard input and its output
// caught in files.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testcore.h"
#include "testserver/standin.h"
#include "testserver/svdefault.h"
#include "testserver/svlog.h"
#include "testserver/svrestore.h"

namespace restkit {

struct BvtcRun {
    int status = -1; // the exit status, or -1 when bvtc did not end by itself
    std::string out;
    std::string err;
};

inline std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeAll(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    fchmod(fd, mode);
    close(fd);
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Contents, modes and modification times of every object beneath a root
// (symbolic links: their text), by path below the root.
struct Obj {
    mode_t mode;
    time_t mtime;
    std::string content;
};
inline std::map<std::string, Obj>* g_tree = nullptr;
inline size_t g_rootLength = 0;
inline int visitOne(const char* path, const struct stat* st, int, FTW*)
{
    std::string p = path;
    if (p.size() <= g_rootLength)
        return 0;
    Obj o{st->st_mode, S_ISLNK(st->st_mode) ? 0 : st->st_mtime, {}};
    if (S_ISREG(st->st_mode))
        o.content = readAll(p);
    if (S_ISLNK(st->st_mode)) {
        char t[4096];
        ssize_t n = readlink(path, t, sizeof t);
        o.content.assign(t, n > 0 ? (size_t)n : 0);
    }
    (*g_tree)[p.substr(g_rootLength)] = o;
    return 0;
}
inline std::map<std::string, Obj> tree(const std::string& root)
{
    std::map<std::string, Obj> out;
    g_tree = &out;
    g_rootLength = root.size();
    nftw(root.c_str(), visitOne, 16, FTW_PHYS);
    g_tree = nullptr;
    return out;
}

// The differences of two trees, one line per path; empty when identical.
inline std::string differences(const std::string& a, const std::string& b)
{
    auto x = tree(a), y = tree(b);
    std::string diff;
    for (const auto& [name, o] : x) {
        auto it = y.find(name);
        if (it == y.end())
            diff += "missing " + name + "\n";
        else if (it->second.mode != o.mode || it->second.content != o.content ||
                 (!S_ISDIR(o.mode) && it->second.mtime != o.mtime))
            diff += "differs " + name + "\n";
    }
    for (const auto& [name, o] : y)
        if (x.find(name) == x.end())
            diff += "extra " + name + "\n";
    return diff;
}

class BvtcFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("bvtcrest"));
        char t[] = "/tmp/bvtcrestXXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir_ = t;
        std::string error;
        ASSERT_TRUE(standin::defaultConfig(config_, dir_ + "/objects.db", error)) << error;
        // Another node with the same policy, whose data FROMNODE may name.
        standin::SvPolicySet other = config_.policySets.at(0);
        other.node = "OTHERNODE";
        config_.policySets.push_back(other);
        configure(config_);
        // TCPPORT takes 1 to 32767: a port of that range, tried until one is free.
        for (int attempt = 0; attempt < 50 && !srv_; ++attempt) {
            config_.port = (u16)(20000 + (getpid() * 7 + attempt * 131) % 12000);
            auto srv = std::make_unique<standin::StandIn>(config_);
            if (srv->start(&error))
                srv_ = std::move(srv);
        }
        ASSERT_TRUE(srv_) << error;
        ASSERT_EQ(mkdir((dir_ + "/client").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir_ + "/client/en_US").c_str(), 0700), 0);
        std::string cat = std::string(BVT_TEST_INSTALL_DIR) + "/en_US/bvtclientV3.cat";
        ASSERT_EQ(symlink(cat.c_str(), (dir_ + "/client/en_US/bvtclientV3.cat").c_str()), 0);
        writeSysFile("");
        writeAll(dir_ + "/client/bvt.opt", "PASSWORD " + config_.nodes.at(0).password + "\n", 0600);
    }
    void TearDown() override
    {
        if (srv_)
            srv_->stop();
        srv_.reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
        core_.stop();
    }
    // The stand-in's configuration before it starts.
    virtual void configure(standin::StandInConfig&) {}

    // The system options file with extra lines in the server's stanza; node
    // empty: the stand-in's first node.
    void writeSysFile(const std::string& extra, const std::string& node = "")
    {
        writeAll(dir_ + "/client/bvt.sys", "SERVERNAME STANDIN\n  COMMMETHOD TCPIP\n  TCPSERVERADDRESS 127.0.0.1\n"
                                           "  TCPPORT " + std::to_string(srv_->port()) + "\n  NODENAME " +
                                               (node.empty() ? config_.nodes.at(0).name : node) + "\n" + extra);
    }

    // In a child: bvtc with args in the scratch installation; never returns.
    [[noreturn]] void execBvtc(const std::vector<std::string>& args)
    {
        if (chdir(dir_.c_str()) != 0)
            _exit(126);
        setenv("BVT_DIR", (dir_ + "/client").c_str(), 1);
        setenv("BVT_CONFIG", (dir_ + "/client/bvt.opt").c_str(), 1);
        setenv("BVT_LOG", (dir_ + "/client").c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(BVT_TEST_BVTC));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(BVT_TEST_BVTC, argv.data());
        _exit(127);
    }

    // bvtc with args, input on standard input (then its end).
    BvtcRun bvtc(const std::vector<std::string>& args, const std::string& input = "")
    {
        BvtcRun run;
        std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
        writeAll(in, input);
        pid_t pid = fork();
        if (pid == 0) {
            int fi = open(in.c_str(), O_RDONLY), fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fi, 0);
            dup2(fo, 1);
            dup2(fe, 2);
            // A process group of its own: no terminal is its foreground.
            setpgid(0, 0);
            execBvtc(args);
        }
        int status = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "bvtc did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = readAll(out);
        run.err = readAll(err);
        return run;
    }

    // Names of the verbs the client sent since the log was last cleared.
    std::vector<std::string> sent()
    {
        std::vector<std::string> names;
        for (const standin::VerbLogEntry& e : srv_->log().entries())
            if (e.dir == standin::LogDir::In)
                names.push_back(e.name);
        return names;
    }
    bool sentVerb(const std::string& name)
    {
        for (const std::string& n : sent())
            if (n == name)
                return true;
        return false;
    }
    // Summaries of the verbs of a code the stand-in received since the log
    // was last cleared.
    std::vector<std::string> summaries(u32 code) { return srv_->log().summaries(code); }
    // The folder "sample" with a.txt ("alpha") and b.txt ("beta"); its path.
    std::string makeSample()
    {
        std::string sample = path("sample");
        EXPECT_EQ(mkdir(sample.c_str(), 0755), 0);
        writeAll(sample + "/a.txt", "alpha\n");
        writeAll(sample + "/b.txt", "beta\n");
        return sample;
    }
    standin::RestoreStore& store() { return standin::restoreStore(*srv_); }

    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

    TestCore core_;
    std::string dir_;
    standin::StandInConfig config_;
    std::unique_ptr<standin::StandIn> srv_;
};

// Exit status, standard output and error, for a failed expectation.
inline std::string shown(const BvtcRun& r)
{
    return "status " + std::to_string(r.status) + "\n--- out\n" + r.out + "--- err\n" + r.err;
}

} // namespace restkit
