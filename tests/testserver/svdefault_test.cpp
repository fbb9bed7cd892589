// The stand-in program without -c: its built-in node with a generated
// password kept private beside the store, the same password after a
// restart, and the read-only listing of what a backup left in the store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The program in dir, its standard output on a pipe.
class Program {
public:
    // Changes to dir in the child alone, so the program's relative data directory lands there and
    // the test's own working directory stays as it was. If the pipe or the fork fails, the object
    // holds no process to stop.
    Program(const std::string& dir, const std::vector<std::string>& args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            std::vector<char*> argv{const_cast<char*>(BVT_TEST_BVTSTANDIN)};
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // execv() returns only on failure. Status 127 then marks a program that could not be
            // run, and 126 a directory that could not be entered.
            execv(BVT_TEST_BVTSTANDIN, argv.data());
            _exit(127);
        }
        // The parent must give up its copy of the write end, or it would never see the end of the
        // output when the program exits.
        close(fds[1]);
        out_ = fds[0];
    }
    ~Program()
    {
        if (pid_ > 0)
            stop();
        if (out_ >= 0)
            close(out_);
    }
    // Output up to and including the line that holds text.
    std::string until(const std::string& text)
    {
        // Output gathered by earlier calls is searched too. After 30 seconds without output, or at
        // its end, the loop gives up and returns what it has, so a caller has to check for the
        // text itself.
        while (seen_.find(text) == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            char buf[1024];
            ssize_t n;
            if (poll(&p, 1, 30000) <= 0 || (n = read(out_, buf, sizeof buf)) <= 0)
                break;
            seen_.append(buf, (size_t)n);
        }
        return seen_;
    }
    // Asks the program to end and waits for it. The result is its exit status, or -1 when a signal
    // killed it. Clearing pid_ keeps the destructor from signalling a process that is already
    // reaped.
    int stop()
    {
        kill(pid_, SIGTERM);
        int raw = 0;
        waitpid(pid_, &raw, 0);
        pid_ = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string seen_;
};

// Output and exit status of a run to its end.
std::pair<int, std::string> runToEnd(const std::string& dir, const std::string& args)
{
    // Error output is joined to standard output, so the returned text also holds the messages of a
    // run that fails.
    std::string cmd = "cd '" + dir + "' && '" BVT_TEST_BVTSTANDIN "' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int raw = pclose(p);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

// The port follows from the process number and lies between 20000 and 29999: process 7000 gives
// 20000 + 12000 % 10000 = 22000. Within one test process the value is constant, so a restarted
// program gets the same port.
std::string freePortArg() { return std::to_string(20000 + (getpid() + 5000) % 10000); }

class StandInDefault : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[512];
        // TempDir() already ends in a slash. mkdtemp() replaces the six X's in the buffer itself,
        // so the name is taken from there afterwards.
        std::snprintf(tmpl, sizeof tmpl, "%ssvdefault.XXXXXX", testing::TempDir().c_str());
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string dir_;
};

TEST_F(StandInDefault, ANodeWithAPrivateGeneratedPasswordThatARestartKeeps)
{
    std::string nodeFile = dir_ + "/bvtstandin-data/objects.db.node";
    std::string first;
    {
        Program p(dir_, {"-p", freePortArg()});
        // The node file is read only once this line has appeared, when the start has got as far as
        // its store.
        std::string out = p.until("the store in");
        EXPECT_NE(out.find("listening on 127.0.0.1 port " + freePortArg()), std::string::npos) << out;
        EXPECT_NE(out.find("node BVTNODE"), std::string::npos) << out;
        first = slurp(nodeFile);
        EXPECT_EQ(p.stop(), 0);
    }
    struct stat st {};
    ASSERT_EQ(stat(nodeFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only its owner reads the password";
    ASSERT_EQ(stat((dir_ + "/bvtstandin-data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Adding 1 steps over the newline, so the words read are the keyword, the node name and the
    // password.
    std::istringstream words(first.substr(first.find("\nnode ") + 1));
    std::string keyword, node, password;
    words >> keyword >> node >> password;
    EXPECT_EQ(node, "BVTNODE");
    EXPECT_EQ(password.size(), 12u);
    {
        Program p(dir_, {"-p", freePortArg()});
        std::string out = p.until("the store in");
        EXPECT_EQ(out.find(password), std::string::npos) << "the password is never shown";
        EXPECT_EQ(slurp(nodeFile), first) << "the same node and password";
    }
}

TEST_F(StandInDefault, ListingAnEmptyOrMissingStore)
{
    auto [missing, text] = runToEnd(dir_, "--list");
    EXPECT_EQ(missing, 1) << text;
    EXPECT_NE(text.find("no store"), std::string::npos) << text;
    struct stat st {};
    // stat() has to fail here: listing a missing store must not create its directory.
    EXPECT_NE(stat((dir_ + "/bvtstandin-data").c_str(), &st), 0) << "listing makes nothing";
    {
        // A start and stop is enough to create an empty store. The program ends with this block,
        // so the listing below runs after it has exited.
        Program p(dir_, {"-p", freePortArg()});
        p.until("the store in");
    }
    auto [rc, out] = runToEnd(dir_, "--list");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("0 stored versions"), std::string::npos) << out;
}

} // namespace
