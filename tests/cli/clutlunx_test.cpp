// Usable screen size of the console layer, with standard output on a
// pseudo-terminal of a chosen size, on a file and on a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "cli/clutlunx.h"

namespace {

// Runs fn with standard output replaced by fd, then puts it back.
void withStdout(int fd, const std::function<void()>& fn)
{
    // Text buffered so far belongs to the old standard output, so it has to go out before the
    // descriptor is swapped. The flush after fn does the same for what fn printed.
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    dup2(fd, STDOUT_FILENO);
    fn();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

// A window size given to the pseudo-terminal and the size the console layer must report for it.
struct SizeCase {
    unsigned short rows, cols;
    u32 wantRows, wantCols;
};

TEST(ScreenSize, TerminalSizeLessOneOrTheDefault)
{
    // One row and one column are held back, so 30x100 gives 29x99. A zero in either dimension
    // makes both fall back to the defaults, while 1x1 is taken as a real size and gives 0x0.
    const SizeCase cases[] = {
        {30, 100, 29, 99},
        {0, 100, CLUT_DEFAULT_ROWS, CLUT_DEFAULT_COLS},
        {30, 0, CLUT_DEFAULT_ROWS, CLUT_DEFAULT_COLS},
        {1, 1, 0, 0},
    };
    for (const SizeCase& c : cases) {
        int master = -1, slave = -1;
        struct winsize ws {};
        ws.ws_row = c.rows;
        ws.ws_col = c.cols;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
        u32 rows = 0, cols = 0;
        int redirected = -1;
        withStdout(slave, [&] {
            clUtGetScreenSize(&rows, &cols);
            redirected = clUtIsStdoutRedirected();
        });
        // The checks stand outside withStdout so that a failure message reaches the real standard
        // output and not the pseudo-terminal.
        EXPECT_EQ(rows, c.wantRows) << c.rows << "x" << c.cols;
        EXPECT_EQ(cols, c.wantCols) << c.rows << "x" << c.cols;
        EXPECT_EQ(redirected, 0);
        close(slave);
        close(master);
    }
}

TEST(ScreenSize, RedirectedOutputIsWide)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    for (int fd : {fileno(f), p[1]}) {
        u32 rows = 0, cols = 0;
        int redirected = -1;
        withStdout(fd, [&] {
            clUtGetScreenSize(&rows, &cols);
            redirected = clUtIsStdoutRedirected();
            clUtGetScreenSize(nullptr, &cols); // ignored
        });
        // Only the width changes when output is redirected; the row count stays at the terminal
        // default.
        EXPECT_EQ(rows, CLUT_DEFAULT_ROWS);
        EXPECT_EQ(cols, CLUT_REDIRECTED_COLS);
        EXPECT_EQ(redirected, 1);
    }
    close(p[0]);
    close(p[1]);
    std::fclose(f);
}

} // namespace
