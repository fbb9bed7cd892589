// The response records of an administrative reply and the output
// formatter: plain texts broken into lines of the output width, server
// messages in their fixed line format, and tables laid out as columns, as a
// list of headings and values, or as comma- or tab-delimited values, with
// paging at the terminal.
//
// Every length a record carries is checked before it is used: a record
// that does not fit the stream or its own layout, and a value type the
// client does not know, end the reply with 136 and mark the stream broken,
// since the rest of the reply can no longer be found.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admin/kxadm.h"
#include "cli/clutlunx.h"
#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/date.h"
#include "runtime/nls.h"
#include "runtime/nlmsg.h"
#include "runtime/util.h"

namespace {

// Record kinds.
constexpr u8 REC_NONE = 0;
constexpr u8 REC_TEXT = 1;
constexpr u8 REC_TABLE = 2;
constexpr u8 REC_TEXT_BLOCK = 3;
constexpr u8 REC_TERMINAL = 4;
constexpr u8 REC_MESSAGE = 5;
constexpr u8 REC_END = 255;
// The last two of these bytes, 10 and 11, hold the length of the text that follows; the first ten
// are read and passed over.
constexpr size_t TEXT_BLOCK_HEADER = 12;
// Fifteen bytes come before the pairs, then nine pairs of four bytes: 15 + 9 * 4 = 51. The three
// constants must change together.
constexpr size_t MESSAGE_HEADER = 51;
constexpr size_t MESSAGE_ITEMS = 9;
constexpr size_t MESSAGE_NUMBER = 4;  // header index of the u32 (record bytes 5-8)
constexpr size_t MESSAGE_PAIRS = 15;  // header index of item 1's pair (record byte 16)
constexpr size_t MESSAGE_ID_LEN = 8;

// Value types.
constexpr u8 VT_AGGREGATE = 0;
constexpr u8 VT_STRING = 1;
constexpr u8 VT_UNSIGNED = 2;
constexpr u8 VT_INTEGER = 3;
constexpr u8 VT_FLOAT = 4;
constexpr u8 VT_DATE = 10;
constexpr u8 VT_TIME = 11;
constexpr u8 VT_DATETIME = 12;
constexpr u8 VT_SKIP = 253;
constexpr u8 VT_AGG_END = 254;
constexpr u8 VT_TABLE_END = 255;
// Byte 0 is the type, byte 3 the scale and bytes 4 and 5 the length, high byte first. The value's
// own bytes follow.
constexpr size_t VALUE_HEADER = 6;
constexpr size_t FLOAT_TEXT_MAX = 63;
// Bounds of what one reply may make the client hold: a table's columns and
// each of their headings, and the text of one aggregate. A record past them
// is refused like any record that does not fit.
constexpr u16 TABLE_COLUMNS_MAX = 512;
constexpr u16 HEADING_MAX = 1545;
constexpr size_t AGGREGATE_MAX = 65535;

constexpr u32 MSG_NEWLINE = 11281;
constexpr u32 MSG_COUNT = 8003;
constexpr u32 MSG_LABEL_NUMBER = 14985;
constexpr u32 MSG_LABEL_ITEM = 14986;
constexpr u32 MSG_PAGE_PROMPT = 18025;
constexpr u32 MSG_STOPPED = 18027;
constexpr size_t PAGE_ANSWER = 19;
constexpr char BREAK_CHAR = '-';

// A record that cannot be read: the reply ends with 136.
struct Malformed {};
// A reading error of the stream: the reply ends with its rc.
struct StreamError {
    // Besides what GetResponseBytes returns, this carries ADM_RC_LAYOUT from readAggregate;
    // ProcessCommandResponse then marks the reply broken, as it does for Malformed.
    int rc;
};

// ProcessCommandResponse fills the first five members by position, so their order must stay. The
// object lives for one reply: the line count, a stop and an open line do not carry over to the
// next command.
struct Reply {
    SessionObject* sess;
    u8 codeSet;
    // Zero turns paging off.
    i32 pageRows;
    i32 screenWidth;
    i32 outWidth;
    i32 lines = 0;
    // Set by the answer at the page prompt. It silences the output but not the reading: the
    // records are still taken from the stream up to the end record, which holds the return code.
    i32 stop = 0;
    i32 room = -1; // room left on an open output line; -1 none
};

// The records are read through this function, so an error deep inside a table or an aggregate
// unwinds straight to ProcessCommandResponse and the readers between need no checks of their own.
void readBytes(Reply& r, void* out, size_t n)
{
    if (n == 0)
        return;
    int rc = GetResponseBytes(nullptr, static_cast<u8*>(out), (i32)n, r.sess);
    if (rc != 0)
        throw StreamError{rc};
}

u16 readU16(Reply& r)
{
    u8 b[2];
    readBytes(r, b, 2);
    return (u16)((b[0] << 8) | b[1]);
}

std::string readText(Reply& r, size_t n, bool convert)
{
    std::string s(n, '\0');
    readBytes(r, s.data(), n);
    if (convert)
        Cvt2ClientCS(r.codeSet, reinterpret_cast<u8*>(s.data()), (u32)n);
    return s;
}

bool redirected() { return admLoop.redirectlevel >= 0; }

// ---- Breaking a text into lines ----

// The next line of text from pos, at most width characters: "~" ends a
// line (newline set), a backslash before "~" with one more character behind
// them is a literal "~". A full line is cut after its last blank, or gets
// the break character as its last character when it has none.
struct Piece {
    std::string text;
    bool newline = false;
};

Piece nextPiece(const std::string& s, size_t& pos, i32 width)
{
    Piece p;
    std::vector<size_t> from; // source position of each output character
    // A width of zero or less counts as 1; with 0 no character would be taken and the callers,
    // which loop until pos reaches the end of the text, would not advance.
    size_t w = width > 0 ? (size_t)width : 1;
    while (pos < s.size() && p.text.size() < w) {
        char c = s[pos];
        // For example "a\~b" gives "a~b", but "a\~" gives "a\" and a line end, because nothing
        // stands behind the tilde. One output character here covers two source characters, so
        // their positions drift apart.
        if (c == '\\' && pos + 2 < s.size() && s[pos + 1] == '~') {
            from.push_back(pos);
            p.text += '~';
            pos += 2;
            continue;
        }
        if (c == '~') {
            ++pos;
            p.newline = true;
            return p;
        }
        from.push_back(pos);
        p.text += c;
        ++pos;
    }
    // A text that ends exactly at the width is not cut. A blank right behind a full line is
    // dropped: "hello world" in width 5 gives "hello", then "world".
    if (p.text.size() == w && pos < s.size()) {
        if (s[pos] == ' ') {
            ++pos;
        } else {
            size_t blank = p.text.rfind(' ');
            if (blank != std::string::npos) {
                pos = from[blank + 1];
                p.text.resize(blank);
            } else if (w >= 2) {
                // "abcdefgh" in width 5 gives "abcd-", and pos goes back to the "e" that the break
                // character replaced. In width 1 this step would put pos back where the call
                // began, so there the character stands unmarked.
                pos = from[w - 1];
                p.text[w - 1] = BREAK_CHAR;
            }
        }
    }
    return p;
}

// ---- Paging ----

void CheckPageScroll(Reply& r)
{
    // Nothing is counted once the user has stopped the output, when paging is off, or when the
    // output is redirected, quiet or written to a listing in command mode.
    if (r.stop || r.pageRows == 0 || redirected() || adm.quietmode || (adm.mode == ADM_MODE_COMMAND && adm.fileout))
        return;
    ++r.lines;
    // One row is kept for the prompt: with 24 rows the prompt comes after the 23rd line.
    if (r.lines < r.pageRows - 1)
        return;
    char answer[PAGE_ANSWER + 1] = {};
    if (!clUtIsStdinRedirected() && !clUtIsStdoutRedirected()) {
        OutMsg(MSG_PAGE_PROMPT, 0);
        std::fflush(stdout);
        // The whole line is read, so nothing of it stands as the next command.
        size_t n = 0;
        int c;
        while ((c = std::fgetc(stdin)) != EOF && c != '\n')
            if (n < PAGE_ANSWER)
                answer[n++] = (char)c;
        // An end of input typed at the prompt would otherwise stay set on stdin and be met again
        // by the next read.
        clearerr(stdin);
        admCheckInterrupt();
    }
    // The first character alone decides. An empty line, the end of input or any other answer goes
    // on with the next page.
    if (answer[0] == 'c' || answer[0] == 'C') {
        r.stop = 1;
        OutMsg(MSG_NEWLINE, 0);
        OutMsg(MSG_STOPPED, 0);
    }
    OutMsg(MSG_NEWLINE, 0);
    r.lines = 0;
}

void writeLine(Reply& r, const std::string& text, u32 redirectable)
{
    if (!r.stop)
        OutText(text.c_str(), redirectable);
}

// Kinds 1 and 4: lines of width, continuing an open line.
void printText(Reply& r, const std::string& text, i32 width, u32 redirectable)
{
    size_t pos = 0;
    while (pos < text.size()) {
        // The first piece fills what an earlier text left of its line; room is then cleared, so
        // the pieces after it get the full width.
        i32 w = r.room > 0 ? r.room : width;
        r.room = -1;
        Piece p = nextPiece(text, pos, w);
        std::string out = p.text + (p.newline ? "\n" : "");
        writeLine(r, out, redirectable);
        bool printable = !p.newline;
        if (pos < text.size()) {
            if (printable && !r.stop)
                OutMsg(MSG_NEWLINE, redirectable);
            CheckPageScroll(r);
        } else if (printable) {
            // A last piece that fills the line is ended here. A shorter one leaves the line open:
            // 30 characters in width 80 set room to 50, and the next text continues there with at
            // most 50 characters.
            if ((i32)p.text.size() >= w) {
                if (!r.stop)
                    OutMsg(MSG_NEWLINE, redirectable);
                CheckPageScroll(r);
            } else {
                r.room = w - (i32)p.text.size();
            }
        } else {
            CheckPageScroll(r);
        }
    }
}

// Kinds 3 and 5: lines of the output width, no line end after the last.
void printBlock(Reply& r, const std::string& text)
{
    size_t pos = 0;
    while (pos < text.size()) {
        Piece p = nextPiece(text, pos, r.outWidth);
        writeLine(r, p.text + (p.newline ? "\n" : ""), 1);
        // Line ends and page counting come between lines. A piece that ended at "~" already
        // carries its line end and gets no second one.
        if (pos < text.size()) {
            if (!p.newline && !r.stop)
                OutMsg(MSG_NEWLINE, 1);
            CheckPageScroll(r);
        }
    }
}

// ---- Values ----

std::string numberText(u64 value, bool negative, i32 decimals)
{
    char buf[64];
    // The value is a magnitude in units of the last decimal, and the sign is added afterwards. The
    // largest 32-bit value already takes the 64-bit path; a conversion that returns null gives an
    // empty text.
    char* s = value < 4294967295ULL ? itoca((u32)value, buf, sizeof buf, decimals)
                                    : i64toca(value, buf, sizeof buf, decimals);
    std::string out = s != nullptr ? s : "";
    return negative ? "-" + out : out;
}

std::string floatText(const std::string& raw, u8 scale)
{
    std::string t = raw;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(t.c_str(), &end);
    // If parsing stopped inside the text, the character it stopped at is replaced and the text
    // parsed once more. A text that does not begin with a number is left alone and counts as 0.
    if (end != nullptr && *end != '\0' && end != t.c_str()) {
        // The server's decimal point differs from the locale's.
        size_t at = (size_t)(end - t.c_str());
        NlsInfoObject* nls = nlsInfo();
        t[at] = nls != nullptr && nls->decimalChar != '\0' ? nls->decimalChar : '.';
        v = std::strtod(t.c_str(), nullptr);
    }
    // Infinity and NaN become 0, since converting them to an integer below would be undefined.
    if (!std::isfinite(v))
        v = 0;
    bool negative = v < 0;
    double mag = std::fabs(v);
    if (scale > 9)
        scale = 9;
    // "-2.5" with scale 0 gives floor(2.5 + 0.5) = 3 and so -3. Working on the magnitude is what
    // makes negative values round away from zero as well.
    double scaled = std::floor(mag * std::pow(10.0, scale) + 0.5); // half away from zero
    // A u64 ends a little above 1.84e19 and converting a larger double is undefined, so the value
    // is capped first.
    if (scaled >= 1.8e19)
        scaled = 1.8e19;
    u64 units = (u64)scaled;
    // "-0.004" with scale 2 rounds to 0 units, and a zero must not carry a minus sign.
    if (units == 0)
        negative = false;
    return numberText(units, negative, scale);
}

std::string dateText(const u8* b, u8 type)
{
    nfDate d{};
    // Copied rather than cast, since b is a plain byte array without the alignment of the
    // structure. The caller has checked that the length matches.
    std::memcpy(&d, b, sizeof d);
    char date[DATE_TEXT_SIZE] = {}, time[DATE_TEXT_SIZE] = {};
    dateFmt(&d, date, time);
    std::string ds = date, ts = time;
    while (!ds.empty() && ds.back() == ' ')
        ds.pop_back();
    if (type == VT_DATE)
        return ds;
    if (type == VT_TIME)
        return ts;
    return ds + " " + ts;
}

struct Value {
    u8 type = 0;
    std::string text;
    bool asText = false; // broken like a text, not cut
};

// Declared ahead because readAggregate and readValue call each other. A nested aggregate is
// refused, so this goes one level deep.
Value readValue(Reply& r, u8 type, u16 length, u8 scale, int depth);

// The aggregate's own header has been read by the caller. Members follow, each with a header, up
// to VT_AGG_END; their texts are joined by blanks, so "a", "b" and "c" become "a b c".
Value readAggregate(Reply& r, int depth)
{
    Value v;
    v.type = VT_AGGREGATE;
    v.asText = true;
    bool first = true;
    for (;;) {
        u8 h[VALUE_HEADER];
        readBytes(r, h, sizeof h);
        u16 len = (u16)((h[4] << 8) | h[5]);
        if (h[0] == VT_AGG_END) {
            // The end marker may carry bytes of its own. They are read and dropped so that the
            // next read starts at a header.
            std::string skip = readText(r, len, false);
            return v;
        }
        if (h[0] == VT_AGGREGATE || depth > 0)
            throw StreamError{ADM_RC_LAYOUT}; // a member that cannot stand on one line
        Value m = readValue(r, h[0], len, h[3], depth + 1);
        if (!first)
            v.text += ' ';
        v.text += m.text;
        first = false;
        // Tested after each member, so the text can pass the bound by no more than one member and
        // its blank before the reply is refused.
        if (v.text.size() > AGGREGATE_MAX)
            throw Malformed{};
    }
}

// A scalar takes exactly length bytes or throws. The table and aggregate readers depend on this,
// because their next read expects a header right behind the value.
Value readValue(Reply& r, u8 type, u16 length, u8 scale, int depth)
{
    Value v;
    v.type = type;
    switch (type) {
    case VT_AGGREGATE: {
        std::string skip = readText(r, length, false);
        return readAggregate(r, depth);
    }
    case VT_STRING:
        v.text = readText(r, length, true);
        v.asText = true;
        return v;
    case VT_UNSIGNED:
    case VT_INTEGER: {
        if (length != 4)
            throw Malformed{};
        u8 b[4];
        readBytes(r, b, 4);
        u32 u = ((u32)b[0] << 24) | ((u32)b[1] << 16) | ((u32)b[2] << 8) | b[3];
        // Widened to 64 bits before the sign is turned, because -2147483648 has no positive
        // counterpart in 32 bits. It becomes the magnitude 2147483648 with the negative flag set.
        if (type == VT_INTEGER && (i32)u < 0)
            v.text = numberText((u64)(-(i64)(i32)u), true, 0);
        else
            v.text = numberText(u, false, 0);
        return v;
    }
    case VT_FLOAT: {
        if (length == 0 || length > FLOAT_TEXT_MAX)
            throw Malformed{};
        v.text = floatText(readText(r, length, true), scale);
        return v;
    }
    case VT_DATE:
    case VT_TIME:
    case VT_DATETIME: {
        if (length != sizeof(nfDate))
            throw Malformed{};
        u8 b[sizeof(nfDate)];
        readBytes(r, b, sizeof b);
        v.text = dateText(b, type);
        v.asText = true;
        return v;
    }
    // The bytes are consumed and the value shows as an empty text, so the column keeps its place
    // in the row.
    case VT_SKIP: {
        std::string skip = readText(r, length, false);
        return v;
    }
    default:
        throw Malformed{}; // a value type the client does not know
    }
}

// ---- Tables ----

struct Column {
    i32 width = 0;
    // Decides the alignment of the heading and the values. How a value is read depends on the type
    // in its own header.
    u8 type = 0;
    std::string heading;
    size_t headPos = 0;
    // With restPos, asText and pending this holds what is left of the current value, so that
    // continuation can finish the row after its first line. FormatTableLine sets all four anew for
    // each value.
    std::string rest; // the value being continued
    size_t restPos = 0;
    bool asText = false;
    bool pending = false;
};

struct Table {
    std::vector<Column> cols;
    std::string title;
    i32 width = 0;
    i32 blanks = 0;
    bool list = false;
    size_t longest = 0;
    // A blank means columns or a list; any other character means delimited values.
    char delimiter = ' ';
};

// The codes are those of AlignText: strings stand left, unsigned numbers right, and everything
// else, signed integers included, is centred.
u8 alignOf(u8 type) { return type == VT_STRING ? 1 : type == VT_UNSIGNED ? 2 : 3; }

std::string aligned(const std::string& s, i32 width, u8 align)
{
    // AlignText pads in place, so the buffer needs room for the full width and the terminator even
    // when the text is short.
    std::vector<char> buf(s.size() + (size_t)(width > 0 ? width : 0) + 1, '\0');
    std::memcpy(buf.data(), s.data(), s.size());
    AlignText(buf.data(), width, align);
    return buf.data();
}

// The next piece of a column's value in width characters.
std::string takePiece(Column& c, i32 width)
{
    // At least one character is taken from an unfinished value, so callers that repeat while
    // pending is set come to an end even in a list with no room left.
    if (width < 1)
        width = 1;
    std::string out;
    if (c.asText) {
        out = nextPiece(c.rest, c.restPos, width).text;
    } else {
        // Numbers are cut without a break character: "123456" in width 4 gives "1234", then "56".
        out = c.rest.substr(c.restPos, (size_t)width);
        c.restPos += out.size();
    }
    c.pending = c.restPos < c.rest.size();
    return out;
}

void BeginTabularOutput(Reply& r, Table& t, i32 width)
{
    u16 count = readU16(r);
    u16 titleLen = readU16(r);
    t.title = readText(r, titleLen, true);
    // With no columns FormatTableLine would return true without reading anything, and printTable
    // would never reach the end of the table.
    if (count == 0 || count > TABLE_COLUMNS_MAX)
        throw Malformed{};
    i32 total = 0;
    for (u16 i = 0; i < count; ++i) {
        Column c;
        u16 dataWidth = readU16(r);
        readBytes(r, &c.type, 1);
        u16 headLen = readU16(r);
        if (headLen > HEADING_MAX)
            throw Malformed{};
        c.heading = readText(r, headLen, true);
        // The longest word of the heading is the least width of its column, so headings break at
        // blanks. "Node Name" over a data width of 3 gives a width of 4.
        size_t word = 0, run = 0;
        for (char ch : c.heading) {
            run = ch == ' ' ? 0 : run + 1;
            word = run > word ? run : word;
        }
        c.width = (i32)(dataWidth > word ? dataWidth : word);
        if (c.width < 1)
            c.width = 1;
        total += c.width;
        t.longest = c.heading.size() > t.longest ? c.heading.size() : t.longest;
        t.cols.push_back(c);
    }
    t.width = width;
    // Finds the widest gap up to 5 that fits and leaves gap one above it. Two gaps beside a total
    // of 76 in width 80 need 78, 80 and 82 characters, so gap stops at 3 and blanks becomes 2. If
    // not even one blank fits, gap stays 1.
    i32 gap = 1;
    while (gap <= 5 && total + (i32)(count - 1) * gap <= width)
        ++gap;
    // Mode 2 asks for the list and mode 1 for columns, which then stand without blanks if they are
    // too wide. Otherwise the list is used when the columns do not fit. Delimited output takes
    // neither list branch.
    if (adm.displayMode == 2 && t.delimiter == ' ')
        t.list = true;
    else if (gap > 1 || adm.displayMode == 1 || t.delimiter != ' ')
        t.blanks = gap - 1;
    else
        t.list = true;
}

// A row can span several lines. They are written one at a time so that each counts toward the page
// and the prompt can come between them.
void writeLines(Reply& r, const std::string& block)
{
    size_t start = 0;
    while (start < block.size()) {
        size_t nl = block.find('\n', start);
        std::string line = block.substr(start, nl == std::string::npos ? std::string::npos : nl - start + 1);
        writeLine(r, line, 1);
        CheckPageScroll(r);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
}

void printHeadings(Reply& r, Table& t)
{
    std::string gap((size_t)t.blanks, ' ');
    // Each pass takes one piece of every unfinished heading and pads the finished ones with
    // blanks. The pass that finds nothing left writes no line.
    for (;;) {
        std::string line;
        bool any = false;
        for (size_t i = 0; i < t.cols.size(); ++i) {
            Column& c = t.cols[i];
            std::string piece;
            if (c.headPos < c.heading.size()) {
                piece = nextPiece(c.heading, c.headPos, c.width).text;
                any = true;
            }
            line += aligned(piece, c.width, alignOf(c.type));
            if (i + 1 < t.cols.size())
                line += gap;
        }
        if (!any)
            break;
        writeLines(r, line + "\n");
    }
    std::string under;
    for (size_t i = 0; i < t.cols.size(); ++i) {
        under += std::string((size_t)t.cols[i].width, '-');
        if (i + 1 < t.cols.size())
            under += gap;
    }
    writeLines(r, under + "\n");
}

// The continuation lines of a row whose values did not all fit.
std::string continuation(Table& t)
{
    std::string out;
    std::string gap((size_t)t.blanks, ' ');
    for (;;) {
        bool any = false;
        for (auto& c : t.cols)
            any = any || c.pending;
        if (!any)
            return out;
        std::string line;
        for (size_t i = 0; i < t.cols.size(); ++i) {
            Column& c = t.cols[i];
            // A continued piece is set in by one blank and takes one character less, so in width
            // 10 it holds 9 and the columns still line up.
            if (c.pending)
                line += " " + aligned(takePiece(c, c.width - 1), c.width - 1 > 0 ? c.width - 1 : 1, alignOf(c.type));
            else
                line += std::string((size_t)c.width, ' ');
            if (i + 1 < t.cols.size())
                line += t.delimiter == ' ' ? gap : std::string(1, t.delimiter);
        }
        out += line + "\n";
    }
}

// One row; false at the end of the table.
bool FormatTableLine(Reply& r, Table& t, std::string& out)
{
    out.clear();
    std::string gap((size_t)t.blanks, ' ');
    // One more than the width of the heading and its ": ", so continued lines stand one character
    // further in than the first.
    size_t indent = t.longest + 3;
    for (size_t i = 0; i < t.cols.size(); ++i) {
        Column& c = t.cols[i];
        u8 h[VALUE_HEADER];
        readBytes(r, h, sizeof h);
        // The end marker is valid in place of a row's first value. Inside a row it means that
        // values are missing.
        if (h[0] == VT_TABLE_END) {
            if (i != 0)
                throw Malformed{};
            return false;
        }
        Value v = readValue(r, h[0], (u16)((h[4] << 8) | h[5]), h[3], 0);
        c.rest = v.text;
        c.restPos = 0;
        c.asText = v.asText;
        c.pending = false;
        if (t.list) {
            std::string head = aligned(c.heading + ": ", (i32)t.longest + 2, 2);
            i32 room = t.width - (i32)t.longest - 2;
            std::string line = head + takePiece(c, room);
            out += line + "\n";
            while (c.pending)
                out += std::string(indent, ' ') + takePiece(c, t.width - (i32)indent) + "\n";
            if (i + 1 == t.cols.size())
                out += "\n";
            continue;
        }
        if (t.delimiter != ' ') {
            // The value is written whole, whatever the column width, and quoted if it holds the
            // delimiter: with commas, a,b becomes "a,b". pending stays false, so continuation adds
            // nothing.
            std::string value = c.rest;
            c.restPos = value.size();
            if (value.find(t.delimiter) != std::string::npos)
                value = "\"" + value + "\"";
            out += value;
            if (i + 1 < t.cols.size())
                out += t.delimiter;
            continue;
        }
        out += aligned(takePiece(c, c.width), c.width, alignOf(c.type));
        if (i + 1 < t.cols.size())
            out += gap;
    }
    if (!t.list) {
        out += "\n";
        out += continuation(t);
    }
    return true;
}

void printTable(Reply& r)
{
    Table t;
    i32 width = r.outWidth;
    if (adm.commadelim)
        t.delimiter = ',';
    else if (adm.tabdelim)
        t.delimiter = '\t';
    if (t.delimiter != ' ')
        width = ADM_REDIRECTED_WIDTH;
    BeginTabularOutput(r, t, width);
    // Delimited output is values alone, without title or headings. The list needs no heading lines
    // because each value carries its own.
    if (t.delimiter == ' ') {
        size_t pos = 0;
        while (pos < t.title.size()) {
            Piece p = nextPiece(t.title, pos, width);
            writeLines(r, p.text + "\n");
        }
        if (!r.stop)
            OutMsg(MSG_NEWLINE, 1);
        CheckPageScroll(r);
        if (!t.list)
            printHeadings(r, t);
    }
    std::string row;
    // Runs to the end marker even after a stop, since the next record starts behind it.
    while (FormatTableLine(r, t, row))
        writeLines(r, row);
}

void printMessage(Reply& r)
{
    u8 h[MESSAGE_HEADER];
    readBytes(r, h, sizeof h);
    u32 number = ((u32)h[MESSAGE_NUMBER] << 24) | ((u32)h[MESSAGE_NUMBER + 1] << 16) |
                 ((u32)h[MESSAGE_NUMBER + 2] << 8) | h[MESSAGE_NUMBER + 3];
    size_t total = 0;
    u16 off[MESSAGE_ITEMS], len[MESSAGE_ITEMS];
    for (size_t i = 0; i < MESSAGE_ITEMS; ++i) {
        const u8* p = h + MESSAGE_PAIRS + 4 * i;
        off[i] = (u16)((p[0] << 8) | p[1]);
        len[i] = (u16)((p[2] << 8) | p[3]);
        total += len[i];
    }
    std::string area = readText(r, total, false);
    // Offsets and lengths arrive independently. An offset past the area would make substr throw an
    // exception that ProcessCommandResponse does not catch.
    for (size_t i = 0; i < MESSAGE_ITEMS; ++i)
        if ((size_t)off[i] + len[i] > area.size())
            throw Malformed{};
    std::string item2 = area.substr(off[1], len[1]);
    std::string item9 = area.substr(off[8], len[8]);
    std::string id(MESSAGE_ID_LEN, ' ');
    std::string text = item9;
    // "GRV0001I Done" gives the identifier "GRV0001I" and the text " Done". Without an identifier
    // eight blanks take its place, so the bracket starts in the same column.
    if (item9.compare(0, 3, "GRV") == 0 && item9.size() >= MESSAGE_ID_LEN) {
        id = item9.substr(0, MESSAGE_ID_LEN);
        text = item9.substr(MESSAGE_ID_LEN);
    }
    char labelNumber[NL_MSG_BUFFER_SIZE] = {}, labelItem[NL_MSG_BUFFER_SIZE] = {};
    nlsprintf(labelNumber, MSG_LABEL_NUMBER);
    nlsprintf(labelItem, MSG_LABEL_ITEM);
    std::string line = id + " (" + labelNumber + ": " + std::to_string(number) + ", " + labelItem + ": " + item2 +
                       ") " + text;
    printBlock(r, line);
}

int readReply(Reply& r)
{
    for (;;) {
        u8 kind = 0;
        readBytes(r, &kind, 1);
        switch (kind) {
        case REC_TEXT:
        case REC_TERMINAL: {
            u16 len = readU16(r);
            // This leaves the switch, not the loop, and the next record is read.
            if (len == 0)
                break;
            std::string text = readText(r, len, true);
            printText(r, text, kind == REC_TEXT ? r.outWidth : r.screenWidth, kind == REC_TEXT ? 1 : 0);
            break;
        }
        case REC_TEXT_BLOCK: {
            u8 h[TEXT_BLOCK_HEADER];
            readBytes(r, h, sizeof h);
            u16 len = (u16)((h[10] << 8) | h[11]);
            printBlock(r, readText(r, len, true));
            break;
        }
        case REC_MESSAGE:
            printMessage(r);
            break;
        case REC_TABLE:
            printTable(r);
            break;
        // The sole regular way out: two bytes of return code, then a four-byte count that is shown
        // when the command succeeded and the output was not stopped.
        case REC_END: {
            u16 rc = readU16(r);
            u8 b[4];
            readBytes(r, b, 4);
            u32 count = ((u32)b[0] << 24) | ((u32)b[1] << 16) | ((u32)b[2] << 8) | b[3];
            if (rc == 0 && count > 0 && !r.stop)
                OutMsg(MSG_COUNT, 1, count);
            return rc;
        }
        case REC_NONE:
        default:
            break; // nothing further is read
        }
    }
}

} // namespace

// The buffer must hold width + 1 characters; a text that is already as long is left as it is.
// "abc" in width 8, centred, has 5 blanks to place: 2 go in front and 3 behind.
void AlignText(char* text, i32 width, u8 align)
{
    i32 len = (i32)std::strlen(text);
    if (len >= width)
        return;
    i32 pad = width - len;
    i32 front = align == 1 ? 0 : align == 2 ? pad : pad / 2;
    // The text moves before the blanks are filled in, which would otherwise overwrite it. The two
    // ranges can overlap, hence memmove.
    std::memmove(text + front, text, (size_t)len);
    std::memset(text, ' ', (size_t)front);
    std::memset(text + front + len, ' ', (size_t)(pad - front));
    text[width] = '\0';
}

// The response stream must have been reset for this command. Returns the server's return code or
// the code of the reading error.
int ProcessCommandResponse(SessionObject* sess)
{
    u32 rows = 0, cols = 0;
    clUtGetScreenSize(&rows, &cols);
    Reply r{sess, sess->sessGetUint8(sess, SESS_SERVER_CODESET), 0, (i32)cols, (i32)cols};
    r.pageRows = adm.mode == ADM_MODE_CONSOLE || adm.mode == ADM_MODE_MOUNT ? 0 : (i32)rows;
    if (redirected())
        r.outWidth = ADM_REDIRECTED_WIDTH;
    try {
        return readReply(r);
    } catch (const StreamError& e) {
        if (e.rc == ADM_RC_LAYOUT) {
            admResetResponseStream();
            // Makes SendCommandToServer set up a new session before the next command, because
            // unread bytes of this reply would be taken for the next one.
            admLoop.replyBroken = true;
        }
        return e.rc;
    } catch (const Malformed&) {
        admResetResponseStream();
        admLoop.replyBroken = true;
        return RC_PROTOCOL_ERROR;
    }
}
