// The pick list of RESTORE, RETRIEVE and DELETE ARCHIVE with PICK: the
// restore list the engine built, shown as a full-screen list a page at a
// time, in which the user marks the versions to process, scrolls vertically
// and horizontally, and then proceeds or cancels. The marks are the list
// entries' done flags: the engine processes a version whose flag is 0 and
// passes over one whose flag is 1; every version starts unmarked.
//
// The pick-list array (RestoreObj::pickList, a flat array of entry
// pointers: each restore-list entry followed by the members of its
// hard-link group) belongs to the restore object and is freed with it.
#pragma once

#include <string>

#include "cli/pkscreen.h"
#include "engine/restmisc.h"
#include "runtime/bvttypes.h"

// The object source byte of an object stored through the programming
// interface (the attribute block's third byte).
constexpr u8 PK_SOURCE_API = 2;

// 1 to proceed with the marked versions, 0 to cancel (also with nothing to
// show, a screen too small after 1828, no memory, or at end of input).
int pkPickHandler(RestoreObj* obj, RestSpec* spec, const char* fsName, u32 mode);
// Sorts the restore list, fills the pick-list array and unmarks every
// entry; the number of entries (0 without memory, after the list was
// dropped and a notice printed).
u32 pkInitEntries(RestoreObj* obj);
// Entry n's row text into out (empty when n is outside 1 to the count); 1
// when entry n is marked.
int pkFormatEntry(RestoreObj* obj, RestSpec* spec, u32 mode, std::string& out, const char* fsName, u32 n);
// The 13-column size field of the pick-list entry at index (from 0) of an
// object stored through the programming interface.
std::string ScaleFileSizeForPick(RestoreObj* obj, u32 index);
// PK_MARK, PK_UNMARK or PK_TOGGLE entry n; n outside 1 to the count is
// ignored.
void pkHighlightEntry(RestoreObj* obj, u32 n, int action);
// One page from version first; the number of version rows used.
u32 DisplayList(RestoreObj* obj, RestSpec* spec, u32 mode, const char* fsName, u32 first, u32 usableRows,
                u32 cols, u32 offset);
// Applies a selection reply (pkApplySelection) to the entries.
void ProcessAnswer(RestoreObj* obj, const char* reply);
