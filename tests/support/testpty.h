// Waiting on a pseudo-terminal for the program on its other side: until the
// terminal's echo is off (the program waits at a password prompt), read
// from the terminal's mode through the master side, instead of a fixed pause
// before typing.
#pragma once

#include <termios.h>

#include <chrono>
#include <thread>

// True once echo is off; false when it is still on after timeout.
inline bool waitForEchoOff(int master, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        termios mode{};
        if (tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
