// Compiler of the help texts: turns a plain-text help source into the
// binary help file "bvtc.hlp" (layout in hlpformat.h). The build runs it
// through the program bvthlpgen for each language's source.
//
// Source format: lines beginning with "#" are comments; a line
// "@topic TITLE" opens a topic, whose text is every following line up to
// the next topic (trailing empty lines dropped). Every topic becomes one
// index entry; a topic longer than the record size is split over TOC
// records chained by their next field.
//
// The output depends only on the source: the same source gives the same
// bytes. The compiler refuses a text line wider than the line width, an
// empty or duplicate title, a title over 48 characters, a byte outside
// printable ASCII, a topic without text, a source without topics, and
// anything too large for the file's 16- and 32-bit fields.
#pragma once

#include <string>

#include "runtime/bvttypes.h"

constexpr u16 HLP_LINE_WIDTH = 76;       // W of the files the build makes
constexpr u32 HLP_RECORD_LINES = 20;     // text lines per TOC record
constexpr const char* HLP_TOPIC_MARK = "@topic ";

// Compiles source (named name in the reasons) into out. false with
// "name:line: reason" for the first fault; out is then empty.
bool hlpCompile(const std::string& source, const std::string& name, u16 width, u32 recordLines,
                std::string& out, std::string& error);
