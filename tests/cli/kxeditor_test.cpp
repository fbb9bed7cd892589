// Line editor and its terminal layer, driven through a pseudo-terminal: the
// editor runs in a child whose controlling terminal is the pty's slave; the
// parent types into the master and reads back both the screen output and,
// through a pipe, each line Edit returned.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <utmp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/kxeditor.h"
#include "cli/pseditor.h"
#include "runtime/kxcore.h"

using namespace std::chrono_literals;

namespace {

constexpr int PROMPT_WIDTH = 2;
const std::string UP = "\x1b[A", DOWN = "\x1b[B", RIGHT = "\x1b[C", LEFT = "\x1b[D";
const std::string XT_INSERT = "\x1b[2~", XT_F3 = "\x1b[13~";
const std::string ANSI_HOME = "\x1b[H", ANSI_END = "\x1b[F";

std::string times(int n, const std::string& s)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

int bells(const std::string& s) { return (int)std::count(s.begin(), s.end(), '\a'); }

// What one Edit call gave, as the child saw it.
struct LineResult {
    bool null = true;
    std::string text;
    bool restored = false; // terminal canonical with echo and SIGINT as before, after the call
    bool canary = false;   // the bytes behind the buffer untouched
    std::string screen;    // what the terminal showed while the line was edited
};

// One scripted session: the chunks of each line are typed one after the
// other (with a pause between), each line once the editor has the terminal.
struct Script {
    std::string term = "xterm";
    unsigned short rows = 24, cols = 80;
    u32 size = 256;
    bool ctrlCIsByte = false; // the terminal's interrupt character switched off
    std::vector<std::vector<std::string>> lines;
};

constexpr unsigned char CANARY = 0xA5;
constexpr int CANARY_BYTES = 16;

bool writeAll(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool saneTerminal(const struct termios& before)
{
    struct termios now;
    if (tcgetattr(STDIN_FILENO, &now) != 0)
        return false;
    struct sigaction sa;
    sigaction(SIGINT, nullptr, &sa);
    return now.c_lflag == before.c_lflag && now.c_cc[VMIN] == before.c_cc[VMIN] &&
           now.c_cc[VTIME] == before.c_cc[VTIME] && sa.sa_handler == SIG_DFL;
}

// The child: one Edit per scripted line, each result sent to fd.
[[noreturn]] void editLines(const Script& s, int fd)
{
    setenv("TERM", s.term.c_str(), 1);
    signal(SIGINT, SIG_DFL);
    if (s.ctrlCIsByte) {
        struct termios t;
        tcgetattr(STDIN_FILENO, &t);
        t.c_cc[VINTR] = _POSIX_VDISABLE;
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    struct termios before;
    tcgetattr(STDIN_FILENO, &before);
    LineEditor* ed = nullptr;
    if (StartEditor(&ed, 0) != 0)
        _exit(90);
    std::vector<unsigned char> buf(s.size + CANARY_BYTES, CANARY);
    for (size_t i = 0; i < s.lines.size(); ++i) {
        std::fputs("> ", stdout);
        std::fflush(stdout);
        std::fill(buf.begin(), buf.end(), CANARY);
        char* got = Edit(ed, reinterpret_cast<char*>(buf.data()), s.size, PROMPT_WIDTH);
        bool canary = std::all_of(buf.begin() + s.size, buf.end(),
                                  [](unsigned char b) { return b == CANARY; });
        unsigned char head[3] = {(unsigned char)(got != nullptr), (unsigned char)saneTerminal(before),
                                 (unsigned char)canary};
        u32 len = got != nullptr ? (u32)strnlen(got, s.size) : 0;
        if (!writeAll(fd, head, sizeof head) || !writeAll(fd, &len, sizeof len) ||
            !writeAll(fd, got != nullptr ? got : "", len))
            _exit(91);
    }
    EndEditor(ed);
    _exit(0);
}

// The parent's side of a pty run.
class PtyRun {
public:
    // Starts body in a child on a new pty of the script's size.
    bool start(const Script& s, const std::function<void(int)>& body)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        struct winsize ws {};
        ws.ws_row = s.rows;
        ws.ws_col = s.cols;
        if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
            return false;
        std::fflush(stdout);
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            close(fds[0]);
            close(master_);
            if (login_tty(slave_) != 0)
                _exit(92);
            body(fds[1]);
            _exit(0);
        }
        close(fds[1]);
        results_ = fds[0];
        return true;
    }

    ~PtyRun()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (master_ >= 0)
            close(master_);
        if (slave_ >= 0)
            close(slave_);
        if (results_ >= 0)
            close(results_);
    }

    // Collects screen output for up to ms milliseconds.
    void pump(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || master_ < 0)
                return;
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, (int)left.count()) <= 0)
                continue;
            char b[1024];
            ssize_t n = read(master_, b, sizeof b);
            if (n <= 0)
                return;
            screen_.append(b, (size_t)n);
        }
    }

    // Waits until the editor has put the terminal in raw mode.
    bool waitRaw()
    {
        for (int i = 0; i < 1000; ++i) {
            struct termios t;
            if (tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) == 0)
                return true;
            pump(5);
        }
        return false;
    }

    // Types a chunk and waits until the editor has read all of it and had
    // time to act on it (a flushing key must not eat the next chunk).
    void type(const std::string& chunk)
    {
        ASSERT_TRUE(writeAll(master_, chunk.data(), chunk.size()));
        for (int i = 0; i < 1000; ++i) {
            int waiting = 0;
            if (ioctl(slave_, FIONREAD, &waiting) != 0 || waiting == 0)
                break;
            pump(5);
        }
        pump(30);
    }

    // Reads one result record, collecting the screen meanwhile.
    bool readResult(LineResult& r)
    {
        std::string rec;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (rec.size() >= 7) {
                u32 len;
                std::memcpy(&len, rec.data() + 3, sizeof len);
                if (rec.size() >= 7 + len) {
                    r.null = rec[0] == 0;
                    r.restored = rec[1] != 0;
                    r.canary = rec[2] != 0;
                    r.text = rec.substr(7, len);
                    pump(10);
                    r.screen = screen_;
                    screen_.clear();
                    return true;
                }
            }
            struct pollfd p[2] = {{results_, POLLIN, 0}, {master_, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0)
                continue;
            if (p[1].revents & POLLIN)
                pump(0);
            if (p[0].revents & (POLLIN | POLLHUP)) {
                char b[512];
                ssize_t n = read(results_, b, sizeof b);
                if (n <= 0)
                    return false;
                rec.append(b, (size_t)n);
            }
        }
        return false;
    }

    // The child's exit status (-1 when it did not exit normally).
    int wait()
    {
        int st = 0;
        if (pid_ <= 0 || waitpid(pid_, &st, 0) != pid_)
            return -1;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    pid_t pid() const { return pid_; }
    // Hangs the terminal up: every side of it closed in this process.
    void closeMaster()
    {
        close(master_);
        master_ = -1;
        close(slave_);
        slave_ = -1;
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1; // kept to see what the editor has not read yet
    int results_ = -1;
    std::string screen_;
};

// Runs a whole script and returns one result per line.
std::vector<LineResult> runScript(const Script& s)
{
    std::vector<LineResult> out;
    PtyRun run;
    if (!run.start(s, [&s](int fd) { editLines(s, fd); })) {
        ADD_FAILURE() << "no pty";
        return out;
    }
    for (const auto& chunks : s.lines) {
        if (!run.waitRaw()) {
            ADD_FAILURE() << "the editor never took the terminal";
            return out;
        }
        for (const auto& c : chunks)
            run.type(c);
        LineResult r;
        if (!run.readResult(r)) {
            ADD_FAILURE() << "no result for line " << out.size();
            return out;
        }
        out.push_back(r);
    }
    EXPECT_EQ(run.wait(), 0);
    return out;
}

class LineEditorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kxCoreInit(), 0); }
    void TearDown() override { kxCoreCleanUp(); }
};

std::string printable(const std::string& s)
{
    std::string o;
    for (unsigned char ch : s) {
        if (ch >= 32 && ch < 127) {
            o += (char)ch;
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", ch);
            o += b;
        }
    }
    return o;
}

struct KeyCase {
    const char* what;
    const char* term;
    std::vector<std::string> chunks;
    std::string expected;
};

TEST_F(LineEditorTest, EditingKeysGiveTheExpectedLine)
{
    // Keys that flush the type-ahead (Insert, Delete, Ctrl-D, word moves,
    // Home, End) end their chunk, so that what follows is not discarded.
    const std::vector<KeyCase> cases = {
        {"typing", "xterm", {"hello world\r"}, "hello world"},
        {"line feed ends too", "xterm", {"abc\n"}, "abc"},
        {"overwrite by default", "xterm", {"abcd" + LEFT + LEFT + "X\r"}, "abXd"},
        {"insert mode", "xterm", {"abcd" + LEFT + LEFT + XT_INSERT, "XY\r"}, "abXYcd"},
        {"insert at the end", "xterm", {"ab" + XT_INSERT, "cd\r"}, "abcd"},
        {"backspace removes the character before", "xterm", {"abcd" + LEFT + LEFT + "\b\r"}, "acd"},
        {"backspace at the start does nothing", "xterm", {"ab" + LEFT + LEFT + "\bX\r"}, "Xb"},
        {"byte 127 deletes under the cursor", "xterm", {"abcd" + LEFT + LEFT + "\x7f", "\r"}, "abd"},
        {"Ctrl-D blanks to the end", "xterm", {"abcdef" + times(3, LEFT) + "\x04", "\r"}, "abc"},
        {"word left from the end", "xterm", {"ab cd ef\x0c", "X\r"}, "ab cd Xf"},
        {"word left from inside a word", "xterm", {"xy ab cd" + LEFT + "\x0c", "X\r"}, "xy Xb cd"},
        {"word right", "ansi-term", {"ab cd ef" + ANSI_HOME, "\x12", "X\r"}, "ab Xd ef"},
        {"tab right moves five", "xterm", {"abcdefgh" + times(8, LEFT) + "\tX\r"}, "abcdeXgh"},
        {"tab left moves five", "olmterm", {"abcdefgh\x1b[ZX\r"}, "abcXefgh"},
        {"right arrow wins over ctrl right", "xterm", {"abcd" + times(3, LEFT) + RIGHT + "X\r"}, "abXd"},
        {"home and end", "ansi-term", {"abc" + ANSI_HOME, ANSI_END, "d\r"}, "abcd"},
        {"ESC [ NUL is home on xterm", "xterm", {"bc\x1b[", std::string(1, '\0'), "a\r"}, "ac"},
        {"byte 0 is home on dtterm", "dtterm", {"bc", std::string(1, '\0'), "a\r"}, "ac"},
        {"byte 0 is home on iris-ansi", "iris-ansi", {"bc", std::string(1, '\0'), "a\r"}, "ac"},
        {"ctrl delete on olmterm", "olmterm", {"abcdef" + times(3, LEFT) + "\x1b[142q", "\r"}, "abc"},
        {"delete on link220", "link220", {"abcd" + LEFT + LEFT + "\x1b[4~", "\r"}, "abd"},
        {"capital A is a letter", "xterm", {"A\r"}, "A"},
        {"codes 169 to 255 refused, 168 taken", "xterm", {"a\xa9\xff\xa8" "b\r"}, "a\xa8" "b"},
        {"unknown TERM uses xterm keys", "nosuchterm", {"abcd" + LEFT + "\x7f", "\r"}, "abc"},
        {"esc alone cancels", "xterm", {"ab", "\x1b"}, "\x1b"},
        {"F3 cancels", "xterm", {"ab" + XT_F3}, "\x1b"},
        {"F3 on vt100", "vt100", {"ab\x1bOR"}, "\x1b"},
        {"unknown sequence loses the type-ahead", "xterm", {"ab\x1b[Zxyz", "c\r"}, "abc"},
    };
    for (const KeyCase& k : cases) {
        Script s;
        s.term = k.term;
        s.lines = {k.chunks};
        std::vector<LineResult> r = runScript(s);
        ASSERT_EQ(r.size(), 1u) << k.what;
        EXPECT_FALSE(r[0].null) << k.what;
        EXPECT_EQ(printable(r[0].text), printable(k.expected)) << k.what;
        EXPECT_TRUE(r[0].restored) << k.what;
    }
}

TEST_F(LineEditorTest, UnknownSequenceRingsTheBell)
{
    Script s;
    s.lines = {{"ab\x1b[Zxyz", "c\r"}, {"ab\x1b[1;5A", "\r"}};
    std::vector<LineResult> r = runScript(s);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(bells(r[0].screen), 1) << printable(r[0].screen);
    EXPECT_EQ(r[1].text, "ab");
    EXPECT_EQ(bells(r[1].screen), 1) << printable(r[1].screen);
}

TEST_F(LineEditorTest, HistoryKeepsDistinctLinesAndRecallsCopies)
{
    Script s;
    s.lines = {
        {UP, "one\r"},            // 0: empty history rings
        {DOWN, "one\r"},          // 1: nothing newer rings; the same line is kept once
        {"\r"},                   // 2: empty, not kept
        {"x", "\x1b"},            // 3: cancelled, not kept
        {UP + UP + "\r"},         // 4: only "one" is kept
        {"two\r"},                // 5
        {UP + UP + "X\r"},        // 6: a recalled line edited
        {UP + UP + UP + "\r"},    // 7: oneX, two, one: the stored "one" is unchanged
        {UP + DOWN + DOWN + "z\r"}, // 8: down to the empty line, then a ring
        {"abc" + LEFT + LEFT, XT_INSERT, "Z\r"}, // 9: ends in insert mode
        {"abc" + LEFT + LEFT + "Z\r"},           // 10: the next line overwrites again
        {"longer line" + UP + UP + UP + UP + "\r"}, // 11: aZc, aZbc, z, one
    };
    std::vector<LineResult> r = runScript(s);
    ASSERT_EQ(r.size(), s.lines.size());
    const std::vector<std::string> texts = {"one", "one", "",    "\x1b", "one",  "two",
                                            "oneX", "one", "z", "aZbc", "aZc", "one"};
    const std::vector<int> rings = {1, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(printable(r[i].text), printable(texts[i])) << "line " << i;
        EXPECT_EQ(bells(r[i].screen), rings[i]) << "line " << i << ": " << printable(r[i].screen);
        EXPECT_TRUE(r[i].restored) << "line " << i;
    }
    // "aZc" recalled over "longer line": the rest of the old line is blanked.
    EXPECT_NE(r[11].screen.find("aZc" + std::string(8, ' ')), std::string::npos)
        << printable(r[11].screen);
}

TEST_F(LineEditorTest, HistoryHoldsTheLastTwentyLines)
{
    Script s;
    for (int i = 1; i <= 21; ++i)
        s.lines.push_back({"l" + std::to_string(i) + "\r"});
    s.lines.push_back({times(21, UP) + "\r"});
    std::vector<LineResult> r = runScript(s);
    ASSERT_EQ(r.size(), 22u);
    EXPECT_EQ(r[21].text, "l2");
    EXPECT_EQ(bells(r[21].screen), 1);
}

TEST_F(LineEditorTest, CtrlCByteEndsTheLineAsQuit)
{
    Script s;
    s.ctrlCIsByte = true;
    s.lines = {{"abcdef" + LEFT + LEFT + "\x03"}, {UP + "\r"}};
    std::vector<LineResult> r = runScript(s);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].text, "QUIT");
    EXPECT_EQ(r[1].text, "QUIT");
}

TEST_F(LineEditorTest, InterruptWhileEditingOnlyBreaksTheRead)
{
    Script s;
    s.lines = {{"ab", "\x03", "c\r"}};
    std::vector<LineResult> r = runScript(s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "abc");
    EXPECT_TRUE(r[0].restored); // SIGINT back at its default action
}

TEST_F(LineEditorTest, FullBufferRefusesCharactersAndIsNeverOverrun)
{
    Script s;
    s.size = 8;
    s.lines = {
        {"abcdefghijkl\r"},
        {"abcdefg" + times(3, LEFT) + XT_INSERT, "X\r"},
        {"abc" + LEFT + XT_INSERT, "XYZWV\r"},
    };
    std::vector<LineResult> r = runScript(s);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].text, "abcdefg");
    EXPECT_EQ(bells(r[0].screen), 5);
    EXPECT_EQ(r[1].text, "abcdefg");
    EXPECT_EQ(bells(r[1].screen), 1);
    EXPECT_EQ(r[2].text, "abXYZWc");
    EXPECT_EQ(bells(r[2].screen), 1);
    for (const LineResult& x : r)
        EXPECT_TRUE(x.canary);
}

TEST_F(LineEditorTest, LongLineWrapsIndentedToThePrompt)
{
    // 20 columns: the last usable column is 19, so a row holds 18 characters
    // behind a prompt of 2.
    Script s;
    s.cols = 20;
    const std::string text = "abcdefghijklmnopqrst";
    s.lines = {{text + LEFT + LEFT, LEFT, "X\r"}};
    std::vector<LineResult> r = runScript(s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "abcdefghijklmnopqXst");
    const std::string& screen = r[0].screen;
    EXPECT_NE(screen.find("abcdefghijklmnopqr  st"), std::string::npos) << printable(screen);
    // Back from the start of the second row: up, the first row written again
    // up to the last column, then the character there overwritten.
    EXPECT_NE(screen.find("\b\b\x1b[Aabcdefghijklmnopq" "X  "), std::string::npos)
        << printable(screen);
}

TEST_F(LineEditorTest, LineStopsAtTheLastUsableRow)
{
    // 3 rows: rows 0 and 1 of the line are usable, 18 characters each.
    Script s;
    s.rows = 3;
    s.cols = 20;
    s.lines = {{std::string(40, 'x') + "\r"}};
    std::vector<LineResult> r = runScript(s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, std::string(36, 'x'));
    EXPECT_EQ(bells(r[0].screen), 4);
}

// Exit statuses of the signal and end-of-input children.
constexpr int CHILD_RESTORED = 42;
constexpr int CHILD_NOT_RESTORED = 43;

LineEditor* g_editor = nullptr;
struct termios g_before;

void cleanUpHandler(int)
{
    EndEditor(g_editor);
    _exit(saneTerminal(g_before) ? CHILD_RESTORED : CHILD_NOT_RESTORED);
}

TEST_F(LineEditorTest, CleanUpHandlerRestoresTheTerminalMidLine)
{
    Script s;
    PtyRun run;
    ASSERT_TRUE(run.start(s, [](int) {
        signal(SIGINT, SIG_DFL);
        tcgetattr(STDIN_FILENO, &g_before);
        if (StartEditor(&g_editor, 0) != 0)
            _exit(90);
        signal(SIGTERM, cleanUpHandler);
        char buf[64];
        Edit(g_editor, buf, sizeof buf, 0);
        _exit(91);
    }));
    ASSERT_TRUE(run.waitRaw());
    run.type("abc");
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(), CHILD_RESTORED);
}

TEST_F(LineEditorTest, EndOfTerminalInputGivesNull)
{
    Script s;
    PtyRun run;
    ASSERT_TRUE(run.start(s, [](int) {
        signal(SIGHUP, SIG_IGN);
        signal(SIGINT, SIG_DFL);
        LineEditor* ed = nullptr;
        if (StartEditor(&ed, 0) != 0)
            _exit(90);
        char buf[64];
        char* got = Edit(ed, buf, sizeof buf, 0);
        struct sigaction sa;
        sigaction(SIGINT, nullptr, &sa);
        _exit(got == nullptr && ed->terminal == nullptr && sa.sa_handler == SIG_DFL
                  ? CHILD_RESTORED
                  : CHILD_NOT_RESTORED);
    }));
    ASSERT_TRUE(run.waitRaw());
    run.closeMaster();
    EXPECT_EQ(run.wait(), CHILD_RESTORED);
}

// Plain reads: standard input that is not the terminal, read with fgets in a
// child of its own session (no controlling terminal, so none can be opened).
enum class Input { File, Pipe, Null };

int plainReadChild(Input in, u32 plainFlag)
{
    setsid();
    const char text[] = "first\nsecond\n";
    if (in == Input::File) {
        FILE* f = std::tmpfile();
        int fd = f != nullptr ? fileno(f) : -1;
        if (fd < 0 || !writeAll(fd, text, sizeof text - 1))
            return 80;
        lseek(fd, 0, SEEK_SET);
        dup2(fd, STDIN_FILENO);
    } else if (in == Input::Pipe) {
        int p[2];
        if (pipe(p) != 0 || !writeAll(p[1], text, sizeof text - 1))
            return 80;
        close(p[1]);
        dup2(p[0], STDIN_FILENO);
        close(p[0]);
    } else {
        int fd = open("/dev/null", O_RDONLY);
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    LineEditor* ed = nullptr;
    if (StartEditor(&ed, plainFlag) != 0)
        return 81;
    char buf[32];
    int rc = 0;
    if (in == Input::Null) {
        // The terminal cannot be had: null, and the editor stays as it was.
        rc = Edit(ed, buf, sizeof buf, 0) == nullptr && ed->plainRead == 0 ? 0 : 82;
    } else {
        char* a = Edit(ed, buf, sizeof buf, 0);
        if (a == nullptr || std::strcmp(a, "first\n") != 0)
            rc = 83;
        else if (Edit(ed, buf, sizeof buf, 0) == nullptr || std::strcmp(buf, "second\n") != 0)
            rc = 84;
        else if (Edit(ed, buf, sizeof buf, 0) != nullptr)
            rc = 85;
        else if (ed->plainRead != 1 || ed->lineCount != 0)
            rc = 86;
    }
    EndEditor(ed);
    return rc;
}

TEST_F(LineEditorTest, InputThatIsNoTerminalIsReadPlainly)
{
    struct Case {
        const char* what;
        Input in;
        u32 plainFlag;
    } cases[] = {
        {"plain mode on a pipe", Input::Pipe, 1},
        {"a file switches to plain mode", Input::File, 0},
        {"a pipe switches to plain mode", Input::Pipe, 0},
        {"no terminal to edit on", Input::Null, 0},
    };
    for (const Case& c : cases) {
        std::fflush(stdout);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(plainReadChild(c.in, c.plainFlag));
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st)) << c.what;
        EXPECT_EQ(WEXITSTATUS(st), 0) << c.what;
    }
}

TEST_F(LineEditorTest, StartAndEndEditor)
{
    LineEditor* ed = nullptr;
    ASSERT_EQ(StartEditor(&ed, 0), 0);
    ASSERT_NE(ed, nullptr);
    EXPECT_EQ(ed->maxLines, EDIT_HISTORY_MAX);
    EXPECT_EQ(ed->lineCount, 0);
    ASSERT_NE(ed->historyHead, nullptr);
    EXPECT_EQ(ed->historyHead->line, nullptr);
    EXPECT_EQ(ed->current, ed->historyHead);
    EndEditor(ed);
    EndEditor(nullptr);
}

struct TableCase {
    const char* name;
    const TermKeyDesc* rows;
    int count;
    int expected;
};

TEST(KeyTables, RowsAreInAscendingSequenceOrder)
{
    const TableCase tables[] = {
        {"xterm", xtermDesc, xtermDescSize, 25},         {"olmterm", olmtermDesc, olmtermDescSize, 25},
        {"dtterm", dttermDesc, dttermDescSize, 25},      {"iris-ansi", irisAnsiDesc, irisAnsiDescSize, 25},
        {"ansi-term", ansiTermDesc, ansiTermDescSize, 23}, {"vt100", vt100Desc, vt100DescSize, 18},
        {"link220", link220Desc, link220DescSize, 24},
    };
    for (const TableCase& t : tables) {
        EXPECT_EQ(t.count, t.expected) << t.name;
        for (int i = 0; i < t.count; ++i) {
            const TermKeyDesc& row = t.rows[i];
            EXPECT_LE(row.length, TERM_SEQ_MAX) << t.name << " row " << i;
            EXPECT_STRNE(row.name, "") << t.name << " row " << i;
            for (int b = row.length; b < TERM_SEQ_MAX; ++b)
                EXPECT_EQ(row.sequence[b], 0) << t.name << " row " << i;
            if (i > 0) {
                EXPECT_LE(std::memcmp(t.rows[i - 1].sequence, row.sequence, TERM_SEQ_MAX), 0)
                    << t.name << " row " << i;
            }
        }
    }
}

} // namespace
