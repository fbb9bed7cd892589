// Console layer of the command-line programs: standard-output tests and the
// usable screen size.
#include "cli/clutlunx.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

int clUtIsStdoutRedirected()
{
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0)
        return 0;
    return (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) ? 1 : 0;
}

namespace {

// The system console is matched by its identity (device and inode): an
// inode number alone can equal that of an unrelated terminal on another
// file system.
bool stdoutIsConsole()
{
    struct stat out, console;
    if (fstat(STDOUT_FILENO, &out) != 0 || stat("/dev/console", &console) != 0)
        return false;
    return out.st_dev == console.st_dev && out.st_ino == console.st_ino;
}

} // namespace

void clUtGetScreenSize(u32* rows, u32* cols)
{
    if (rows == nullptr || cols == nullptr)
        return;
    if (clUtIsStdoutRedirected() || stdoutIsConsole()) {
        *rows = CLUT_DEFAULT_ROWS;
        *cols = CLUT_REDIRECTED_COLS;
        return;
    }
    *rows = CLUT_DEFAULT_ROWS;
    *cols = CLUT_DEFAULT_COLS;
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row != 0 && ws.ws_col != 0) {
        *rows = (u32)ws.ws_row - 1;
        *cols = (u32)ws.ws_col - 1;
    }
}
