// The help viewer of the HELP command: an index of topics shown page by
// page, from which the user picks a topic by number; the topic's text is then
// paged. The texts come from the binary help file "bvtc.hlp" below the
// install directory, per language (read by grzhelp). The file is loaded on
// the first use and stays open and loaded for the life of the process.
//
// Index page replies (message 11162): 1 leave, 2 next page, 3 previous page,
// a number the topic. Topic page replies: 11163 (more to come) 1 next page,
// 2 leave the topic, 3 one more line; 11164 (end of the topic) 1 or 2 leave
// the topic. End of standard input at any of them leaves HELP with 0.
#pragma once

#include "runtime/bvttypes.h"

constexpr u32 HELP_MSG_TEXT_UNREADABLE = 1097; // a topic's text cannot be read
constexpr u32 HELP_MSG_NO_FILE = 1110;         // insert: the path that cannot be read
constexpr u32 HELP_MSG_DAMAGED = 1111;         // the file's tables cannot be read
constexpr u32 HELP_MSG_SCREEN_SMALL = 1123;
constexpr u32 HELP_MSG_INDEX = 11162;          // index header and its reply letters
constexpr u32 HELP_MSG_MORE = 11163;           // a topic page with more to come
constexpr u32 HELP_MSG_END = 11164;            // the topic's last page

// Rows of the screen that an index page and a topic page leave to entries
// and lines.
constexpr u32 HELP_INDEX_OTHER_ROWS = 5;
constexpr u32 HELP_TEXT_OTHER_ROWS = 2;

// The HELP command (kind 1 for the command-line client): 0 when the user
// leaves (also at end of input, a screen too small, or an unreadable topic
// after 1097), -1 when the help file cannot be loaded.
int Help(i32 kind);
// Locates, opens and loads the help file on the first call; 0 or -1 (after
// 1110 or 1111). Later calls return 0 at once.
int InitHelp(i32 kind);
// The index page: message 11162, then the index positions first to
// first + count - 1 (not past the number of entries), then an empty line.
void DispHelpIndex(u32 first, u32 count);
// Pages the topic's lines (W bytes each) on a screen of rows usable rows.
// 0 when the user leaves the topic, -1 at end of input.
int DispHelpText(const char* text, u32 lines, u32 rows);
// Does nothing: the help file stays open and loaded.
void HelpCleanup();

// Number of index entries C and the TOC index of entry i (HLP_NO_ENTRY when
// none); for tests.
u32 bvcHelpEntryCount();
u16 bvcHelpEntry(u32 i);
// Closes the help file and forgets the loaded tables, so that the next
// Help loads a file again. For tests and the fuzz target only.
void bvcHelpForget();
