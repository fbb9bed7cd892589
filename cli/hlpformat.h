// Layout of the help file "bvtc.hlp", shared by its reader (grzhelp) and its
// compiler (hlpgen). Every integer in the file is big-endian.
//
//   offset 0          header: u16 link count L (the header is link record 0),
//                     u16 TOC count T, u16 line width W
//   offset 6          link records 1 to L-1, 6 bytes each: u16 unused,
//                     u16 key (a TOC index), u16 TOC index of the topic's
//                     first text record
//   offset 6 x L      T TOC records, 60 bytes each: u16 type, u16 next (the
//                     continuation record, 0 for none), u32 file offset of
//                     the record's text, u32 number of text lines, 48-byte
//                     title (blank-padded, not terminated)
//   anywhere          text: lines of exactly W bytes one after another, no
//                     terminators
#pragma once

#include "runtime/bvttypes.h"

constexpr u32 HLP_HEADER_SIZE = 6;
constexpr u32 HLP_LINK_SIZE = 6;
constexpr u32 HLP_TOC_SIZE = 60;
constexpr u32 HLP_TITLE_SIZE = 48;
static_assert(HLP_HEADER_SIZE == HLP_LINK_SIZE, "the header stands in the place of link record 0");
static_assert(2 + 2 + 4 + 4 + HLP_TITLE_SIZE == HLP_TOC_SIZE, "TOC record fields");

// TOC record types: an index entry, and a record that the index walk also
// accepts. Any other type (the compiler writes HLP_TYPE_TEXT for the
// continuation records of a long topic) is text only.
constexpr u16 HLP_TYPE_INDEX = 1;
constexpr u16 HLP_TYPE_TEXT = 2;
constexpr u16 HLP_TYPE_ALSO_INDEX = 3;

// An index entry that names no TOC record.
constexpr u16 HLP_NO_ENTRY = 65535;

constexpr const char* HLP_FILE_NAME = "bvtc.hlp";
constexpr const char* HLP_DEFAULT_LANGUAGE = "en_US";

// In memory, with the integers converted.
struct HelpLinkRecord {
    u16 unused;
    u16 key;       // the TOC index this record belongs to
    u16 firstText; // TOC index of the topic's first text record
};

struct HelpTocRecord {
    u16 type;
    u16 next;
    u32 offset;
    u32 lines;
    char title[HLP_TITLE_SIZE + 1]; // terminated copy of the 48 bytes
};
