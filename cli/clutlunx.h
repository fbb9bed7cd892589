// Console layer of the command-line programs: the terminal facts they ask
// for instead of talking to the terminal themselves. This file holds the
// tests of standard output and the usable screen size that the line editor
// and the paged displays rely on.
#pragma once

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
