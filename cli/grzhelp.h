// Reader of the help file's tables and topic texts. It keeps, for the life
// of the process once loaded, the link records (record 0 holding the
// header's three values), the TOC records and the open help file, and reads
// a topic's text from the file on demand.
//
// A damaged file never leads to a read outside the tables or the file:
// retrieve_toc refuses a file whose tables are short, whose line width or
// link count is 0, or whose link records name a first text record beyond
// the TOC; GetHelpText refuses a topic whose chain leaves the TOC, loops, or
// whose text lies outside the file, before it allocates anything.
#pragma once

#include <cstdio>

#include "cli/hlpformat.h"
#include "runtime/bvttypes.h"

// Reads the header, the link records and the TOC records of the help file
// f and keeps them together with f (which stays the caller's: the reader
// never closes it). 1 when the tables are whole and sound; 0 otherwise, and
// nothing is kept.
int retrieve_toc(FILE* f);
// Forgets the tables (the file is not closed).
void grzHelpUnload();

// The header's values; 0 while nothing is loaded.
u16 grzLinkCount();
u16 grzTocCount();
u16 grzLineWidth();
// TOC record i, or null when i is out of range.
const HelpTocRecord* grzTocRecord(u32 i);
// Link record i (1 to L-1), or null when i is out of range.
const HelpLinkRecord* grzLinkRecord(u32 i);

// Number of TOC records of type 1 (the index entries).
u32 CountButtons();
// First TOC index at or after n of type 1 or 3, or HLP_NO_ENTRY.
u16 get_menu_item(u16 n);
// Number (from 1) of the link record whose key is tocIndex, or -1.
int GetLinkIndex(u32 tocIndex);
// All lines of the topic whose link key is tocIndex, W bytes each, one
// after another, in a buffer the caller frees with BVT_FREE; *lines gets
// their number. Null when no link record has that key, the chain or its
// text does not lie inside the TOC and the file, or the file gives fewer
// bytes than the chain promises.
char* GetHelpText(u32 tocIndex, u32* lines);
