// Console layer of the command-line programs: redirection tests, the usable
// screen size, signal set-up and tear-down, the no-echo password read and the
// exit call.
#include "cli/clutlunx.h"

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "runtime/optobj.h"
#include "runtime/pssys.h"
#include "runtime/util.h"
#include "unixware/pssignal.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

int fdIsRedirected(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    return (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) ? 1 : 0;
}

} // namespace

int clUtIsStdoutRedirected() { return fdIsRedirected(STDOUT_FILENO); }

int clUtIsStdinRedirected() { return fdIsRedirected(STDIN_FILENO); }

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

int clUtPreInitialize(int /*argc*/, char** argv, clUtSigHandler handler)
{
    int rc = psInitialization(argv);
    pkInstallSignalHandler(SIGINT, handler);
    pkInstallSignalHandler(SIGQUIT, handler);
    pkInstallSignalHandler(SIGTERM, handler);
    pkInstallSignalHandler(SIGPIPE, SIG_IGN);
    pkInstallSignalHandler(SIGUSR1, SIG_IGN);
    pkInstallSignalHandler(SIGXFSZ, SIG_IGN);
    return rc == 0 ? 0 : -1;
}

int clUtPostInitialize() { return 0; }

int clUtExitingNotification() { return 0; }

int clUtUseFget()
{
    optionBlock* opts = optGetOptionP(optionObjectP);
    if (opts == nullptr || !opts->useEditor || clUtIsStdinRedirected())
        return 1;
    return 0;
}

volatile sig_atomic_t clUtInterrupted = 0;

namespace {

void Catch(int) { clUtInterrupted = 1; }

} // namespace

int clUtReadPassword(char* buffer, u16 size)
{
    if (buffer == nullptr || size == 0)
        return CLUT_PW_FAILED;
    std::fflush(stdout);
    int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return CLUT_PW_FAILED;

    clUtInterrupted = 0;
    struct sigaction savedInt {};
    sigaction(SIGINT, nullptr, &savedInt);
    pkInstallSignalHandler(SIGINT, Catch);

    struct termios saved {}, quiet {};
    bool modesChanged = false;
    int rc = CLUT_PW_OK;
    if (tcgetattr(fd, &saved) != 0) {
        rc = CLUT_PW_FAILED;
    } else {
        quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO; // line mode stays; only echo goes
        if (tcsetattr(fd, TCSANOW, &quiet) != 0)
            rc = CLUT_PW_FAILED;
        else
            modesChanged = true;
    }

    u16 kept = 0;
    if (rc == CLUT_PW_OK) {
        // The handler is installed without SA_RESTART, so an interrupt ends
        // a blocked read with EINTR and the flag is seen at once.
        while (!clUtInterrupted) {
            char ch;
            ssize_t n = read(fd, &ch, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || ch == '\n')
                break;
            if (kept + 1 < size)
                buffer[kept++] = ch;
        }
    }
    buffer[kept] = '\0';

    if (modesChanged)
        tcsetattr(fd, TCSANOW, &saved);
    sigaction(SIGINT, &savedInt, nullptr);
    close(fd);
    if (rc != CLUT_PW_OK) {
        buffer[0] = '\0';
        return rc;
    }
    if (clUtInterrupted)
        kill(getpid(), SIGINT);
    StrUpper(buffer);
    return CLUT_PW_OK;
}

void clUtCleanUp()
{
    pkInstallSignalHandler(SIGINT, SIG_IGN);
    pkInstallSignalHandler(SIGQUIT, SIG_IGN);
    pkInstallSignalHandler(SIGTERM, SIG_IGN);
}

void clUtExit(int status) { std::exit(status); }

int clUtCanPrintInCleanUp() { return 1; }
