// A full-screen client function run on a pseudo-terminal of a set window
// size: the function runs in a child whose standard input, output and error
// are the pty's slave (echo off, so the screen holds only what the program
// wrote); the parent types the whole input, then end of input (Ctrl-D at
// the start of a line), and reads the screen until the child exits. The
// child's result comes back as its exit status.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ptytest {

struct PtyRun {
    int result = -999; // the child's exit status (the function's result & 0xff)
    std::string screen;
};

struct PtySetup {
    unsigned short rows = 24;
    unsigned short cols = 80;
    std::string term = "xterm";
    std::vector<std::pair<std::string, std::string>> env; // set in the child; empty value unsets
};

// The terminal's modes: canonical input without echo (the screen holds only
// what the program wrote), Ctrl-D the end of input, Ctrl-C the interrupt.
inline struct termios testModes()
{
    struct termios tio {};
    cfmakeraw(&tio);
    tio.c_iflag = ICRNL;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_lflag = ICANON | ISIG;
    tio.c_cflag = CS8 | CREAD;
    tio.c_cc[VEOF] = 4;
    tio.c_cc[VINTR] = 3;
    tio.c_cc[VMIN] = 1;
    cfsetispeed(&tio, B38400);
    cfsetospeed(&tio, B38400);
    return tio;
}

// Starts fn in a child on a new pseudo-terminal of the setup's size, TERM
// and environment; fn's result (an int) becomes the child's exit status.
// The child's pid (the terminal's master side in master), -1 on failure.
inline pid_t startOnPty(const PtySetup& setup, const std::function<int()>& fn, int& master)
{
    struct termios tio = testModes();
    struct winsize ws {};
    ws.ws_row = setup.rows;
    ws.ws_col = setup.cols;
    std::fflush(stdout);
    std::fflush(stderr);
    master = -1;
    pid_t pid = forkpty(&master, nullptr, &tio, &ws);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return -1;
    }
    if (pid == 0) {
        setenv("TERM", setup.term.c_str(), 1);
        for (const auto& [k, v] : setup.env) {
            if (v.empty())
                unsetenv(k.c_str());
            else
                setenv(k.c_str(), v.c_str(), 1);
        }
        int rc = fn();
        std::fflush(stdout);
        _exit(rc & 0xff);
    }
    return pid;
}

// Runs fn in the child; its result (an int) becomes the exit status.
inline PtyRun runOnPty(const PtySetup& setup, const std::string& input, const std::function<int()>& fn)
{
    PtyRun run;
    int master = -1;
    pid_t pid = startOnPty(setup, fn, master);
    if (pid < 0)
        return run;
    // Input goes in line by line as the terminal's line discipline holds it;
    // Ctrl-D at the start of a line is the end of input.
    std::string typed = input;
    if (!typed.empty() && typed.back() != '\n')
        typed += '\n';
    typed += '\x04';
    size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool exited = false;
    int status = 0;
    for (;;) {
        struct pollfd pfd {master, (short)(POLLIN | (sent < typed.size() ? POLLOUT : 0)), 0};
        int n = poll(&pfd, 1, 50);
        if (n > 0 && (pfd.revents & POLLIN)) {
            char buf[4096];
            ssize_t got = read(master, buf, sizeof buf);
            if (got > 0)
                run.screen.append(buf, (size_t)got);
            else if (exited)
                break;
        } else if (n > 0 && (pfd.revents & POLLOUT) && sent < typed.size()) {
            // One line at a time, so the canonical input buffer never fills.
            size_t end = typed.find_first_of("\n\x04", sent);
            end = end == std::string::npos ? typed.size() : end + 1;
            ssize_t w = write(master, typed.data() + sent, end - sent);
            if (w > 0)
                sent += (size_t)w;
        } else if (n > 0 && (pfd.revents & (POLLHUP | POLLERR))) {
            if (exited)
                break;
        } else if (n == 0 && exited) {
            break;
        }
        if (!exited && waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the program did not end; screen so far:\n" << run.screen;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(master);
            return run;
        }
    }
    close(master);
    run.result = WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
    return run;
}

// The screen split into lines (the terminal's "\r\n" turned into "\n"), with
// the control sequences of a screen clear ("ESC [ ... letter") left out.
inline std::vector<std::string> screenLines(const std::string& screen)
{
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < screen.size(); ++i) {
        char c = screen[i];
        if (c == '\x1b' && i + 1 < screen.size() && screen[i + 1] == '[') {
            for (i += 2; i < screen.size() && !((screen[i] >= 'A' && screen[i] <= 'Z') || (screen[i] >= 'a' && screen[i] <= 'z'));)
                ++i;
            continue;
        }
        if (c == '\r')
            continue;
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        lines.push_back(cur);
    return lines;
}

inline int countOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        ++n;
    return n;
}

} // namespace ptytest
