// Console layer of the command-line programs: the terminal and process
// services they use instead of talking to the terminal and the signal system
// themselves: redirection tests, the usable screen size, signal set-up and
// tear-down, the no-echo password read and the exit call. Shared by the
// backup-archive and the administrative client.
#pragma once

#include <csignal>

#include "runtime/bvttypes.h"

// Screen size used when it cannot be read from the terminal.
constexpr u32 CLUT_DEFAULT_ROWS = 23;
constexpr u32 CLUT_DEFAULT_COLS = 79;
// Columns used when standard output is a file, a FIFO or the console, so
// that nothing written there is wrapped by the program.
constexpr u32 CLUT_REDIRECTED_COLS = 800;

// 1 when standard output is a regular file or a FIFO; 0 otherwise and when
// it cannot be examined.
int clUtIsStdoutRedirected();

// Usable screen size: the last usable row and column (the terminal's rows
// and columns minus one). Standard output redirected or the system console:
// 23 x 800. Otherwise the window size of standard output, or 23 x 79 when it
// cannot be read or reports 0 rows or 0 columns. Either pointer null: nothing
// is done.
void clUtGetScreenSize(u32* rows, u32* cols);

// 1 when standard input is a regular file or a FIFO; 0 otherwise and when it
// cannot be examined.
int clUtIsStdinRedirected();

typedef void (*clUtSigHandler)(int);

// Start-up of a command-line program: psInitialization with argv, handler
// for SIGINT, SIGQUIT and SIGTERM, and SIGPIPE, SIGUSR1 and SIGXFSZ ignored.
// 0, or psInitialization's -1 (the program cannot be found or cannot give
// up its set-user-id rights); the signals are set in either case.
int clUtPreInitialize(int argc, char** argv, clUtSigHandler handler);
// After start-up; 0.
int clUtPostInitialize();
// Before an orderly end; 0.
int clUtExitingNotification();
// 1 when command lines are read with plain fgets (the EDITOR option off or
// standard input redirected); else 0. No option block counts as EDITOR off.
int clUtUseFget();

// Password read results.
constexpr int CLUT_PW_OK = 0;
constexpr int CLUT_PW_FAILED = -1;
// Reads one line without echo from the controlling terminal into buffer
// (size bytes, size >= 1): at most size-1 characters are kept, the rest of
// the line is read and dropped; the text is upper-cased. The terminal modes
// and the SIGINT action are those of before on return. When the user
// interrupted the read, SIGINT is sent to this process after everything is
// restored, so the program's own handler runs. 0, or -1 when the terminal
// cannot be opened or its modes cannot be read or set.
int clUtReadPassword(char* buffer, u16 size);
// Flag set by the SIGINT catcher of the password read; cleared at the start
// of each read.
extern volatile sig_atomic_t clUtInterrupted;

// Ignores SIGINT, SIGQUIT and SIGTERM, so that no second interrupt enters
// a clean-up that is running.
void clUtCleanUp();
// Ends the process with exit(status).
[[noreturn]] void clUtExit(int status);
// 1: the clean-up code may print messages.
int clUtCanPrintInCleanUp();
