// Line editor of the command-line programs: reads one command line from the
// terminal with in-place editing (cursor by character, word, tab stop and
// line end; insert and overwrite; deletion; cancelling) and keeps a history
// of the last lines, recalled with the arrow keys. Lines wider than the
// screen wrap over several rows indented to the prompt. In plain mode (no
// editing wanted, or standard input is not the terminal) a line is read
// with fgets. The terminal itself is handled by cli/pseditor.h.
#pragma once

#include <cstdio>

#include "runtime/bvttypes.h"

// Lines the history keeps; the oldest is dropped first.
constexpr i32 EDIT_HISTORY_MAX = 20;
// The text of a cancelled line (Esc alone or F3): the one character ESC.
constexpr char EDIT_CANCELLED = 27;

// One history entry. The list always ends with exactly one empty node (null
// line); stored lines are the nodes before it, oldest first.
struct HistoryNode {
    char* line; // owned by the node; null in the empty last node
    HistoryNode* next;
    HistoryNode* previous;
};

struct PsTermSave; // the terminal layer's save area
struct PsSecretRule; // runtime/psargs.h

// One per program, from StartEditor to EndEditor.
struct LineEditor {
    HistoryNode* historyHead; // oldest node; never null while the editor lives
    HistoryNode* current;     // where Up and Down move from; the empty last node after each line
    i32 maxLines;             // EDIT_HISTORY_MAX
    i32 lineCount;            // stored lines (the empty last node not counted)
    u32 plainRead;            // 1: Edit reads with fgets; only ever changes from 0 to 1
    FILE* terminal;           // the controlling terminal while a line is edited, else null
    PsTermSave* savedTerm;    // non-null exactly while a line is edited
    const PsSecretRule* secretRule; // lines holding a secret of it stay out of the history; null none
};

// Creates the editor with an empty history in *out. 0, or RC_NO_MEMORY with
// *out null.
int StartEditor(LineEditor** out, u32 plainRead);

// Reads one line into buffer (size bytes). The caller has written the
// prompt; promptWidth is its width on the screen.
// Plain mode: fgets's result (the line keeps its newline; null at end of
// input). Edit mode: buffer, holding the line without a newline, at most
// size - 1 characters, terminated; a cancelled line is EDIT_CANCELLED alone;
// Ctrl-C arriving as a byte gives "QUIT". Null when the terminal cannot be
// prepared or the terminal input ends; the terminal is then as before.
// Bytes of buffer past size are never touched. Standard input found to be a
// file or FIFO switches the editor to plain mode for good.
char* Edit(LineEditor* editor, char* buffer, u32 size, i32 promptWidth);

// Frees the history and the editor; null is ignored. Called while a line is
// being edited (a clean-up handler run by a signal), it first puts the
// terminal and the SIGINT disposition back as they were before the line.
void EndEditor(LineEditor* editor);
