// End-to-end fixture of the administrative client: the stand-in with one
// administrator (authenticated sessions, so commands travel enciphered), a
// scratch install directory with the build's catalog and a system options
// file naming the stand-in, and runs of the program bvtadmc as a process,
// with standard input from a text or a pseudo-terminal.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testpty.h"
#include "testserver/standin.h"
#include "testserver/svadmin.h"

namespace admtest {

constexpr const char* ADMIN = "BOSS";
constexpr const char* PASSWORD = "S3CRET";

struct ProcRun {
    int status = -1; // exit status; -1 when it did not exit
    std::string out;
    std::string err;
};

inline std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class AdmFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[512];
        std::snprintf(tmpl, sizeof tmpl, "%sbvtadmc.XXXXXX", testing::TempDir().c_str());
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(mkdir((dir_ + "/inst").c_str(), 0700), 0);
        ASSERT_EQ(symlink(BVT_TEST_INSTALL_DIR "/en_US", (dir_ + "/inst/en_US").c_str()), 0);
        writeFile(dir_ + "/user.opt", "");
        standin::StandInConfig cfg;
        cfg.nodes.push_back(standin::NodeEntry{ADMIN, PASSWORD, true, false, ""});
        cfg.authentication = 1;
        configure(cfg);
        // The client's port option takes at most 32767.
        std::mt19937 rng((unsigned)getpid() ^ (unsigned)std::chrono::steady_clock::now().time_since_epoch().count());
        for (int tries = 0; tries < 50; ++tries) {
            cfg.port = (u16)(20000 + rng() % 12700);
            srv_ = std::make_unique<standin::StandIn>(cfg);
            if (srv_->start())
                break;
            srv_.reset();
        }
        ASSERT_TRUE(srv_) << "no free port for the stand-in";
        writeFile(dir_ + "/inst/bvt.sys", "SERVERNAME standin\n  TCPSERVERADDRESS 127.0.0.1\n  TCPPORT " +
                                              std::to_string(srv_->port()) + "\n  ERRORLOGNAME " + dir_ +
                                              "/error.log\n");
    }
    void TearDown() override
    {
        if (srv_)
            srv_->stop();
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir_;
    }
    virtual void configure(standin::StandInConfig&) {}

    standin::AdminScript& script() { return standin::adminScript(*srv_); }
    std::vector<std::string> commands() { return script().texts(); }

    std::vector<std::string> argvFor(const std::vector<std::string>& args, bool signOn) const
    {
        std::vector<std::string> a{BVT_TEST_BVTADMC};
        if (signOn) {
            a.push_back(std::string("-id=") + ADMIN);
            a.push_back(std::string("-password=") + PASSWORD);
        }
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }

    void childEnvironment() const
    {
        setenv("BVT_DIR", (dir_ + "/inst").c_str(), 1);
        setenv("BVT_CONFIG", (dir_ + "/user.opt").c_str(), 1);
        setenv("LC_ALL", "C", 1);
        if (chdir(dir_.c_str()) != 0)
            _exit(120);
    }

    [[noreturn]] void exec(const std::vector<std::string>& a) const
    {
        std::vector<char*> v;
        for (const auto& s : a)
            v.push_back(const_cast<char*>(s.c_str()));
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }

    // Runs bvtadmc with args (signed on with the id and password options
    // unless signOn is false), standard input from input.
    ProcRun run(const std::vector<std::string>& args, const std::string& input = "", bool signOn = true,
            pid_t* started = nullptr, const std::function<void(pid_t)>& whileRunning = {})
    {
        std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
        writeFile(in, input);
        std::vector<std::string> a = argvFor(args, signOn);
        pid_t pid = fork();
        if (pid == 0) {
            childEnvironment();
            int fi = open(in.c_str(), O_RDONLY), fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fi, 0);
            dup2(fo, 1);
            dup2(fe, 2);
            setsid(); // no controlling terminal
            exec(a);
        }
        if (started != nullptr)
            *started = pid;
        if (whileRunning)
            whileRunning(pid);
        ProcRun r;
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = readFile(out);
        r.err = readFile(err);
        return r;
    }

    // Runs bvtadmc on a pseudo-terminal of rows x 80. Each step waits until
    // the screen shows its text, then types its input.
    struct Step {
        std::string waitFor;
        std::string type;
        int signal = 0; // sent to the program instead of typing, when set
        bool echoOff = false; // first wait until the terminal's echo is off (always after a password prompt)
    };
    ProcRun runOnPty(const std::vector<std::string>& args, const std::vector<Step>& steps, bool signOn = true,
                 unsigned short rows = 24)
    {
        std::vector<std::string> a = argvFor(args, signOn);
        winsize ws{rows, 80, 0, 0};
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) {
            childEnvironment();
            exec(a);
        }
        ProcRun r;
        char buf[4096];
        size_t seen = 0;
        for (const Step& s : steps) {
            for (;;) {
                size_t at = r.out.find(s.waitFor, seen);
                if (at != std::string::npos) {
                    seen = at + s.waitFor.size();
                    break;
                }
                pollfd p{master, POLLIN, 0};
                ssize_t n = poll(&p, 1, 10000) > 0 ? read(master, buf, sizeof buf) : -1;
                if (n <= 0) {
                    ADD_FAILURE() << "the screen never showed '" << s.waitFor << "': " << r.out;
                    kill(pid, SIGKILL);
                    break;
                }
                r.out.append(buf, (size_t)n);
            }
            // A password prompt shows before echo goes off: its answer is
            // typed only once the terminal no longer echoes.
            bool hidden = s.echoOff || s.waitFor.find("password:") != std::string::npos;
            if (hidden && !waitForEchoOff(master))
                ADD_FAILURE() << "the terminal's echo never went off";
            if (s.signal != 0)
                kill(pid, s.signal);
            else if (!s.type.empty())
                (void)!write(master, s.type.data(), s.type.size());
        }
        for (;;) {
            pollfd p{master, POLLIN, 0};
            ssize_t n = poll(&p, 1, 10000) > 0 ? read(master, buf, sizeof buf) : -1;
            if (n <= 0)
                break;
            r.out.append(buf, (size_t)n);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        close(master);
        return r;
    }

    // Waits until the stand-in has logged at least n commands.
    bool waitForCommands(size_t n)
    {
        for (int i = 0; i < 1000; ++i) {
            if (commands().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string dir_;
    std::unique_ptr<standin::StandIn> srv_;
};

} // namespace admtest
