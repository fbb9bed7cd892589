// Reader of the message source (bvtclient.msgs and its per-language
// overlays) and writer of the catalog texts built from it. The source is the
// one place where message numbers, severities, reply characters, texts and
// the argument types their callers pass are declared; the catalog generator
// and the catalog test both read it through this module.
//
// Source format, one entry per message:
//   NUMBER SEVERITY [reply="CHARS"] args=TYPES "TEXT"
// followed by any number of continuation lines that hold only another
// "TEXT" (indented), appended to the entry's text. '#' starts a comment
// line. TYPES is "-" (no arguments) or a comma-separated list, in the order
// the caller passes the arguments, of: d int, u unsigned int, ld long,
// lu unsigned long, lld long long, llu unsigned long long, zd ssize_t,
// zu size_t, c character (int), s text, f double, * an int width or
// precision. TEXT is a printf format (escapes \n \t \r \\ \"). A text whose
// directives are numbered (%1$s, %2$d, ...) is an ordered message: its
// inserts may stand in any order, each argument group used once; a '*'
// inside a numbered directive takes its int from the same group, in front
// of the value.
#pragma once

#include <string>
#include <vector>

namespace msgsrc {

// Highest number of inserts an ordered message can carry: its block must
// hold no byte of value 16 (the catalog's stand-in for a zero byte).
constexpr int MAX_ORDERED_INSERTS = 15;
// Longest text an entry may have (the formatted message must fit the
// message layer's 3,072-byte buffer with its identifier).
constexpr size_t MAX_TEXT_BYTES = 2048;
constexpr size_t MAX_REPLY_CHARS = 7;
constexpr char ORDERED_MARK = 0x10;
constexpr char REPLY_MARK = 0x12;

struct Insert {
    std::string fragment;    // printf fragment for the value, number removed
    std::string valueType;   // type code of the value
    int widthArgs = 0;       // '*' count (0 to 2)
    int group = 0;           // ordered: 1-based argument group; plain: 0
    int valueKind = 0;       // 0 text, 1 int-sized, 2 long-sized, 3 double
};

struct Analysis {
    bool ordered = false;
    std::vector<Insert> inserts;     // in text order
    std::vector<std::string> pieces; // literal text around the inserts (N + 1), %% made %
    std::vector<std::string> args;   // argument types in the caller's order
};

struct Entry {
    unsigned number = 0;
    char severity = 0;
    std::string reply;
    std::vector<std::string> declaredArgs;
    std::string text;
    int line = 0;
    Analysis analysis;
};

// Checks the text's printf directives and derives its argument types.
// false with a reason for a directive the message layer cannot carry
// (%p, %n, %F, %a, long double, wide characters, mixed or missing numbers).
bool analyseText(const std::string& text, Analysis& out, std::string& error);

// Reads a source file. Each entry is checked: number 1 to 65535 and unique,
// severity one of Z T R K I W E S L, reply at most 7 characters, text
// analysable, and the declared types equal to those the text consumes.
// false with "file:line: reason" for the first fault.
bool readSource(const std::string& path, std::vector<Entry>& out, std::string& error);

// Applies a language's overlay: each of its entries must exist in base with
// the same severity and argument types; its text and reply replace the
// base's. false with a reason for the first fault.
bool applyOverlay(std::vector<Entry>& base, const std::vector<Entry>& overlay, std::string& error);

// The message's catalog identifier: "GRZ", 4 digits (5 from 10000 on) and
// the severity letter.
std::string identifier(const Entry& e);
// The full catalog text: identifier, a blank, the format byte and body
// (plain: a blank and the printf text; ordered: 0x10 and the ordered-insert
// block with its zero bytes stored as 0x10), then 0x12 and the reply.
std::string catalogText(const Entry& e);
// The gencat input for the entries (set 1, quoted texts, control bytes as
// octal escapes).
std::string gencatInput(const std::vector<Entry>& entries, const std::string& sourceName);

} // namespace msgsrc
