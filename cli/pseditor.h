// Terminal layer of the line editor: raw byte input from the controlling
// terminal, the key-description tables that turn bytes and escape sequences
// into key codes (chosen by TERM), the screen bookkeeping of writing one
// character and of stepping back to the row above, type-ahead flushing and
// the interrupt catcher used while a line is edited.
//
// The layer never leaves the terminal changed behind a caller: psInitialize
// either prepares everything or undoes what it did, and psCleanUp puts back
// the settings and the SIGINT disposition that psInitialize found.
#pragma once

#include <cstdio>

#include "runtime/bvttypes.h"

struct LineEditor;

// psInitialize: standard input is a file (or a FIFO) and must be read plainly.
constexpr int PS_EDIT_STDIN_IS_FILE = 921;
// psInitialize: the terminal's settings could not be read or set.
constexpr int PS_EDIT_NO_TERMINAL = -1;

// Key codes the editor acts on.
constexpr int PSKEY_CTRL_C = 3;
constexpr int PSKEY_CTRL_D = 4;
constexpr int PSKEY_BEEP = 7;
constexpr int PSKEY_BACKSPACE = 8;
constexpr int PSKEY_TAB_RIGHT = 9;
constexpr int PSKEY_ENTER = 10;
constexpr int PSKEY_CTRL_L = 12;
constexpr int PSKEY_ENTER2 = 13;
constexpr int PSKEY_CTRL_R = 18;
constexpr int PSKEY_CTRL_Z = 26;
constexpr int PSKEY_ESC = 27;
constexpr int PSKEY_INSERT = 51;
constexpr int PSKEY_END = 52;
constexpr int PSKEY_CTRL_LEFT = 53;
constexpr int PSKEY_CTRL_RIGHT = 54;
constexpr int PSKEY_F1 = 59;
constexpr int PSKEY_F3 = 61;
constexpr int PSKEY_UP = 65;
constexpr int PSKEY_DOWN = 66;
constexpr int PSKEY_RIGHT = 67;
constexpr int PSKEY_LEFT = 68;
constexpr int PSKEY_HOME = 72;
constexpr int PSKEY_DELETE = 80;
constexpr int PSKEY_TAB_LEFT = 90;
constexpr int PSKEY_CTRL_DELETE = 147;
constexpr int PSKEY_NONE = 257; // "no key": the previous key of a fresh line

// Longest sequence a terminal sends for one key.
constexpr int TERM_SEQ_MAX = 7;

// One row of a key-description table. Rows of a table are in ascending byte
// order of their (zero-padded) sequences; the decoder relies on it. Where two
// rows carry the same sequence the first one wins.
struct TermKeyDesc {
    u32 keyCode;
    u8 sequence[TERM_SEQ_MAX];
    u8 length; // bytes of sequence that count; 0: the row never matches a sequence
    const char* name;
};

extern const TermKeyDesc xtermDesc[];
extern const int xtermDescSize;
extern const TermKeyDesc olmtermDesc[];
extern const int olmtermDescSize;
extern const TermKeyDesc dttermDesc[];
extern const int dttermDescSize;
extern const TermKeyDesc irisAnsiDesc[];
extern const int irisAnsiDescSize;
extern const TermKeyDesc ansiTermDesc[];
extern const int ansiTermDescSize;
extern const TermKeyDesc vt100Desc[];
extern const int vt100DescSize;
extern const TermKeyDesc link220Desc[];
extern const int link220DescSize;

// Prepares the terminal for one line: refuses a file or FIFO on standard
// input (PS_EDIT_STDIN_IS_FILE), opens the controlling terminal unbuffered
// into the editor's terminal stream, installs the layer's SIGINT catcher
// (which only records the interrupt), saves the terminal's and standard
// output's settings and switches the terminal to byte-at-a-time input
// without echo (signal generation stays on); then chooses the key table.
// 0 when ready; RC_NO_MEMORY when the terminal cannot be opened or the save
// area allocated; PS_EDIT_NO_TERMINAL when the settings cannot be read or
// set. On every failure the terminal, the stream and the SIGINT disposition
// are as they were before the call.
int psInitialize(LineEditor* editor);
// Restores standard output's and then the terminal's settings, closes the
// terminal stream (never standard input), restores the SIGINT disposition
// and frees the save area. Does nothing when no line is being prepared.
// Uses only signal-safe calls apart from the release of the save area, so a
// clean-up handler may reach it through EndEditor.
void psCleanUp(LineEditor* editor);

// Next byte from the terminal stream. A read interrupted by a signal is
// read again; EOF at end of input or on a lasting read error.
int psGetch(LineEditor* editor);
// Bytes waiting on the stream's descriptor (0 when unknown).
int psRemainingBytes(FILE* stream);
// Reads and discards every byte waiting on the stream (type-ahead).
void psScarf(FILE* stream);

// Before decoding: byte 26 stops the own process with SIGTSTP (the
// terminal's normal settings are put back while it is stopped); bytes 4,
// 12, 18 and 147 set the control flag.
void psPreDetermineControl(LineEditor* editor, int byte, int* tableFlag, int* controlFlag);
// Turns the byte in *key into a key code, reading the rest of an escape
// sequence from terminal. A lone ESC (nothing follows within 800
// microseconds) stays 27 without the table flag. An unknown sequence, or
// one longer than TERM_SEQ_MAX, discards the type-ahead, rings the bell and
// gives PSKEY_BEEP. A code from the table sets the table and control flags
// (13 becomes 10). previousKey and spareFlag are not used. Returns 0, or EOF
// when the terminal ended in the middle of a sequence.
int psRemapControlChar(int* key, int previousKey, int* spareFlag, int* controlFlag, FILE* terminal,
                       int* tableFlag);
// Clears the three per-key flags.
void psPostDetermineControl(LineEditor* editor, int key, int* tableFlag, int* controlFlag,
                            int* spareFlag);

// Chooses the key table from TERM the first time it is called in the
// process; xterm's table for an unknown or unset TERM.
void SetupTerm();
// The table in use (null and 0 before SetupTerm).
const TermKeyDesc* psKeyTable(int* rows);

// Screen model: a line's rows all begin at column promptWidth; a character
// written in lastColumn wraps to the next row, which is indented by
// promptWidth blanks.
// Writes ch and advances *column and *row.
void MoveFwd(int ch, int* column, int lastColumn, int* row, int promptWidth);
// From column promptWidth of a continuation row to the last column of the
// row above: cursor up, then the row above written again from its first
// character (buffer positions from pos - (lastColumn - promptWidth) - 1).
// pos is the cursor position; nothing happens when the row above would
// start before the buffer or end past size.
void psLineUp(int lastColumn, int promptWidth, const char* buffer, u32 size, int pos, int* column,
              int* row);

// Cursor display and shape: nothing to do on this platform.
void psDisplayInputCursor();
void psHideInputCursor();
int psGetCursorSize();
int psGetCursorShape();
void psSetCursorShape(int insertMode);
