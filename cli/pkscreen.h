// The pick list's screen and reply logic, apart from the restore list it
// shows: the selection syntax, the replies that move through the list or end
// it, the page with its header, rows and column ruler, the text of a row cut
// to the screen, and the size field of an object stored through the
// programming interface. The pick list (bvcpick) binds them to the restore
// object's entries.
//
// Offsets and widths count characters of the locale's code set, not bytes.
#pragma once

#include <string>

#include "runtime/bvttypes.h"

// The reply line holds up to this many characters.
constexpr u32 PK_REPLY_SIZE = 255;
// Largest horizontal offset and the step of R and L without a number.
constexpr u32 PK_MAX_OFFSET = 798;
constexpr u32 PK_DEFAULT_SHIFT = 20;
// Rows of a page that are not version rows (title, header, ruler, key help,
// prompt), and columns left of the row text ("x12345. | ").
constexpr u32 PK_OTHER_ROWS = 8;
constexpr u32 PK_ROW_PREFIX = 12;
constexpr u32 PK_HEADER_PREFIX = 10;
constexpr u32 PK_RULER_PREFIX = 8;
// Smallest screen the pick list works on.
constexpr u32 PK_MIN_COLUMNS = 20;
constexpr u32 PK_MIN_ROWS = 10;

// Messages.
constexpr u32 PK_MSG_SCREEN_SMALL = 1828;
constexpr u32 PK_MSG_TITLE_RESTORE = 11295;
constexpr u32 PK_MSG_TITLE_RETRIEVE = 11296;
constexpr u32 PK_MSG_TITLE_DELETE = 11297;
constexpr u32 PK_MSG_HEADER_ARCHIVE = 11298; // retrieve and delete archive
constexpr u32 PK_MSG_HEADER_RESTORE = 11299;
constexpr u32 PK_MSG_KEYS_1 = 11300;
constexpr u32 PK_MSG_KEYS_2 = 11301;
constexpr u32 PK_MSG_KEYS_3 = 11302;
constexpr u32 PK_MSG_PROMPT = 11303;

// Modes.
constexpr u32 PK_MODE_RESTORE = 0;
constexpr u32 PK_MODE_RETRIEVE = 1;
constexpr u32 PK_MODE_DELETE_ARCHIVE = 2;

// Actions on a version's mark.
constexpr int PK_UNMARK = 0;
constexpr int PK_MARK = 1;
constexpr int PK_TOGGLE = 2;

// The versions 1 to count and their marks, reached through the caller.
struct PickMarks {
    void* data;
    u32 count;
    void (*highlight)(void* data, u32 n, int action); // n is 1 to count
};

// Applies a selection reply: numbers separated by blanks, "+", "-", ":",
// ",", tabs and newlines; the character right after a number decides: ":"
// starts a range, "+" (or "-") ends it and marks (unmarks) the range or,
// without a started range, the number alone; anything else toggles the
// number. A range is walked over its part inside 1 to count, its ends in
// either order; a range never ended marks nothing. A number that does not
// fit is outside the list; text that is no number is passed over.
void pkApplySelection(const char* reply, const PickMarks& marks);

// Where the list stands.
struct PickView {
    u32 first = 1;    // number of the first version shown
    u32 offset = 0;   // horizontal offset in characters
    u32 rowsUsed = 1; // version rows the last page used, filler rows included
};

enum class PickStep { GoOn, Proceed, Cancel };

// Acts on one reply by its first character, case-folded: G n, T, B, U, D,
// R [n], L [n], +, -, O, C or Q; any other reply is a selection. A token
// after G, R or L that is no number changes nothing.
PickStep pkApplyReply(PickView& view, const char* reply, const PickMarks& marks);

// The text from character offset on, cut to width characters; an offset at
// or beyond the text's end gives a single blank, a null text an empty text.
std::string FitStringToScreenSize(const char* text, u32 offset, u32 width);
// The column ruler from column offset on, width characters: a column whose
// number is a multiple of 10 shows the number (its further digits taking the
// columns after it), every other column "-".
std::string pkRuler(u32 offset, u32 width);
// The 13-column size field of an object stored through the programming
// interface: "API", a blank, the scaled size right-aligned in 8 columns and
// its unit letter; "UNKNOWN" for 4,294,967,295 and 2^64 - 1.
std::string pkScaleSize(u64 size);

// The rows of one page, from the caller.
struct PickRows {
    void* data;
    u32 count;
    // Version n's text (1 to count); 1 when the version is marked.
    int (*format)(void* data, u32 n, std::string& text);
};

// Draws one page (cleared screen, title, header, version rows from first,
// filler rows, ruler, key help and the prompt) on a screen of usableRows
// rows and cols columns; the number of version rows used.
u32 pkDrawPage(const PickRows& rows, u32 mode, u32 first, u32 usableRows, u32 cols, u32 offset);
