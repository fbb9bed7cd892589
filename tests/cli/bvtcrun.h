// Runs the bvtc program as a user would, against the storage stand-in: a
// scratch installation (catalog, system options file with the stand-in's
// address and port, user options file with the node's password, mode
// 0600), the stand-in in this process, and bvtc started as a child with
// its output caught in files, or on a pseudo-terminal.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testserver/standin.h"
#include "testserver/svconfig.h"
#include "testserver/svobj.h"

namespace bvtctest {

constexpr const char* NODE = "NODE1";
constexpr const char* PASSWORD = "SECRET";

inline std::string slurpFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

inline standin::SvMgmtClass standardClass()
{
    standin::SvMgmtClass mc;
    mc.name = "STANDARD";
    mc.id = 1;
    mc.hasBackup = mc.hasArchive = true;
    mc.backup.name = mc.archive.name = "STANDARD";
    mc.backup.id = 11;
    mc.archive.id = 12;
    mc.backup.destination = "BACKUPPOOL";
    mc.archive.destination = "ARCHIVEPOOL";
    return mc;
}

class BvtcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[512];
        std::snprintf(tmpl, sizeof tmpl, "%sbvtc.XXXXXX", testing::TempDir().c_str());
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(mkdir((dir_ + "/inst").c_str(), 0755), 0);
        ASSERT_EQ(symlink(BVT_TEST_INSTALL_DIR "/en_US", (dir_ + "/inst/en_US").c_str()), 0);
        cfg_.authentication = 1;
        cfg_.nodes = {standin::NodeEntry{NODE, PASSWORD, false, false, ""}};
        standin::SvPolicySet ps;
        ps.node = NODE;
        ps.defaultClass = "STANDARD";
        ps.defaultId = 1;
        ps.classes = {standardClass()};
        cfg_.policySets = {ps};
        for (unsigned bit : {6u, 9u, 12u})
            cfg_.funcMap[bit / 8] |= (u8)(0x80 >> (bit % 8));
    }
    void TearDown() override
    {
        if (srv_)
            srv_->stop();
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "scratch directory left";
    }

    // Starts the stand-in (a port the options accept, 1000 to 32767) and
    // writes the options files; extraSys goes into the server stanza.
    void start(const std::string& extraSys = "")
    {
        for (u16 port = (u16)(20000 + getpid() % 10000), tries = 0; tries < 50; ++port, ++tries) {
            cfg_.port = port;
            srv_ = std::make_unique<standin::StandIn>(cfg_);
            if (srv_->start())
                break;
            srv_.reset();
        }
        ASSERT_TRUE(srv_);
        std::ofstream sys(dir_ + "/inst/bvt.sys");
        sys << "SERVERNAME STANDIN\n  COMMMETHOD TCPIP\n  TCPSERVERADDRESS 127.0.0.1\n  TCPPORT " << srv_->port()
            << "\n  NODENAME " << NODE << "\n" << extraSys;
        sys.close();
        writeUserOptions("");
    }
    void writeUserOptions(const std::string& extra)
    {
        std::string path = dir_ + "/inst/bvt.opt";
        unlink(path.c_str());
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        std::string text = std::string("PASSWORD ") + PASSWORD + "\n" + extra;
        ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        close(fd);
    }

    // A file of the sample tree (made with its folders).
    std::string file(const std::string& rel, const std::string& content)
    {
        std::string path = dir_ + "/data/" + rel;
        for (size_t at = dir_.size() + 1; (at = path.find('/', at + 1)) != std::string::npos;)
            mkdir(path.substr(0, at).c_str(), 0755);
        std::ofstream(path) << content;
        return path;
    }
    std::string data() const { return dir_ + "/data"; }

    // The environment bvtc runs with.
    std::vector<std::string> environment() const
    {
        std::vector<std::string> env = {"BVT_DIR=" + dir_ + "/inst", "BVT_CONFIG=" + dir_ + "/inst/bvt.opt",
                                        "BVT_LOG=" + dir_, "LC_ALL=C", "PATH=/usr/bin:/bin",
                                        "TERM=dumb"};
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            env.push_back(std::string("ASAN_OPTIONS=") + asan);
        // An extra entry replaces one of the same name (LC_ALL=C.UTF-8, say).
        for (const std::string& extra : extraEnv_) {
            std::string name = extra.substr(0, extra.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
            env.push_back(extra);
        }
        return env;
    }

    [[noreturn]] void execBvtc(const std::vector<std::string>& args, const std::string& program = BVT_TEST_BVTC)
    {
        std::vector<std::string> env = environment();
        std::vector<char*> argv, envp;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }

    static int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

    // Runs bvtc in batch mode: input on standard input, output in files.
    Result run(const std::vector<std::string>& args, const std::string& input = "")
    {
        std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
        std::ofstream(in) << input;
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(i, 0);
            dup2(o, 1);
            dup2(e, 2);
            execBvtc(args);
        }
        Result r;
        int raw = 0;
        waitpid(pid, &raw, 0);
        r.status = statusOf(raw);
        r.out = slurpFile(out);
        r.err = slurpFile(err);
        return r;
    }

    std::vector<standin::StoredObject> stored() const { return standin::objStore(*srv_).objects(false); }
    const standin::StoredObject* storedNamed(const std::string& ll, bool archive) const
    {
        static thread_local std::vector<standin::StoredObject> keep;
        keep = stored();
        for (const auto& o : keep)
            if (o.archive == archive && "/" + o.ll == ll && (archive || o.active))
                return &o;
        return nullptr;
    }

    std::string dir_;
    std::vector<std::string> extraEnv_; // "NAME=value" entries added to bvtc's environment
    standin::StandInConfig cfg_;
    std::unique_ptr<standin::StandIn> srv_;
};

// bvtc on a pseudo-terminal: its screen is read through the master side.
class Pty {
public:
    template <typename Exec>
    bool start(Exec exec)
    {
        struct winsize ws {};
        ws.ws_row = 24;
        ws.ws_col = 80;
        std::fflush(nullptr);
        pid_ = forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ < 0)
            return false;
        if (pid_ == 0)
            exec();
        return true;
    }
    ~Pty()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    pid_t pid() const { return pid_; }
    int master() const { return master_; }
    const std::string& screen() const { return screen_; }

    // Reads the screen until text has appeared after position from (a
    // generous limit stands in for a hung program only).
    bool waitFor(const std::string& text, size_t from = 0, int limitMs = 30000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (screen_.find(text, from) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, (int)left.count()) <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                return screen_.find(text, from) != std::string::npos;
            screen_.append(buf, (size_t)n);
        }
        return true;
    }
    void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }
    // Exit status once the program ends (its remaining output is read).
    int finish()
    {
        for (;;) {
            char buf[4096];
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0)
                break;
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            screen_.append(buf, (size_t)n);
        }
        int raw = 0;
        // A program that does not end is a failure, not a hung test.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        pid_t got;
        while ((got = waitpid(pid_, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
            poll(nullptr, 0, 20);
        if (got != pid_)
            return -1;
        pid_ = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string screen_;
};

} // namespace bvtctest
