// Message source reader and catalog text writer (see msgsource.h).
#include "runtime/messages/msgsource.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace msgsrc {

namespace {

// Turns the message source into checked entries, and those entries into gencat input. readSource
// parses line by line and has analyseText split each entry's text into inserts and literal pieces
// and derive its argument types, which must equal the declared ones. applyOverlay then swaps in a
// translation's text, reply and analysis, and gencatInput writes the catalogText of each entry.
// catalogText relies on the analysis without checking it again, so entries must have passed
// readSource first. The methods share no mutable state: results travel in the Entry objects, and
// failures come back as false with a reason in error.
const std::string SEVERITY_LETTERS = "ZTRKIWESL";

// Value type and kind of one conversion with its length modifier; false when
// the message layer cannot carry it.
bool valueTypeOf(const std::string& length, char conv, std::string& type, int& kind)
{
    switch (conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        // Signedness changes the type code but not the kind, which depends on size alone. "hhx"
        // gives type u and kind 1, because char and short arguments are promoted to int; "lu"
        // gives type lu and kind 2.
        bool isSigned = conv == 'd' || conv == 'i';
        if (length.empty() || length == "h" || length == "hh") {
            type = isSigned ? "d" : "u";
            kind = 1;
        } else if (length == "l" || length == "ll" || length == "z") {
            type = length + (isSigned ? "d" : "u");
            kind = 2;
        } else {
            return false;
        }
        return true;
    }
    case 'c':
        if (!length.empty())
            return false;
        type = "c";
        kind = 1;
        return true;
    case 's':
        if (!length.empty())
            return false;
        type = "s";
        kind = 0;
        return true;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
        if (!length.empty() && length != "l")
            return false;
        type = "f";
        kind = 3;
        return true;
    default:
        return false;
    }
}

// "-" gives an empty list and true, while an empty string gives false because no item was read. An
// empty item between two commas, as in "d,,u", is not a known code and fails.
bool parseTypes(const std::string& list, std::vector<std::string>& out)
{
    static const std::set<std::string> known = {"d", "u", "ld", "lu", "lld", "llu", "zd", "zu",
                                                "c", "s", "f", "*"};
    out.clear();
    if (list == "-")
        return true;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!known.count(item))
            return false;
        out.push_back(item);
    }
    return !out.empty();
}

// Reads a quoted string literal at text[pos]; pos ends behind it.
bool readLiteral(const std::string& line, size_t& pos, std::string& out, std::string& error)
{
    // The decoded text is appended to out, which is not cleared first: readSource depends on this
    // to join continuation lines to the entry's text. On failure out keeps what was read so far.
    if (pos >= line.size() || line[pos] != '"') {
        error = "expected a quoted text";
        return false;
    }
    ++pos;
    while (pos < line.size() && line[pos] != '"') {
        char ch = line[pos++];
        if (ch != '\\') {
            out += ch;
            continue;
        }
        if (pos >= line.size()) {
            error = "escape at the end of the line";
            return false;
        }
        char e = line[pos++];
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        default:
            error = std::string("unknown escape \\") + e;
            return false;
        }
    }
    if (pos >= line.size()) {
        error = "unclosed quoted text";
        return false;
    }
    ++pos;
    return true;
}

void skipBlanks(const std::string& s, size_t& pos)
{
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t'))
        ++pos;
}

std::string joined(const std::vector<std::string>& v)
{
    if (v.empty())
        return "-";
    std::string r;
    for (const auto& s : v)
        r += (r.empty() ? "" : ",") + s;
    return r;
}

} // namespace

// Collects literal bytes in piece until a directive closes it, and stores the last piece even when
// it is empty: "a%db" gives the pieces "a" and "b" around the insert "%d". The argument list is
// built after the scan, because numbered directives may stand in another order than their
// arguments. out may be partly filled when false is returned.
bool analyseText(const std::string& text, Analysis& out, std::string& error)
{
    out = Analysis{};
    std::string piece;
    int numbered = 0, unnumbered = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char ch = (unsigned char)text[i];
        // catalogText stores zero bytes as 0x10 and puts 0x12 in front of the reply, so one of
        // these bytes inside a text would be read back as a terminator or as the start of the
        // reply.
        if (ch == 0x10 || ch == 0x12 || ch == 0) {
            error = "control byte 0x10, 0x12 or 0 in the text";
            return false;
        }
        if (ch != '%') {
            piece += (char)ch;
            continue;
        }
        size_t start = i++;
        // "%%" becomes a single % in the piece, because the message layer copies the pieces of an
        // ordered message as they are and does not run them through printf.
        if (i < text.size() && text[i] == '%') {
            piece += '%';
            continue;
        }
        Insert ins;
        // Optional argument number.
        size_t j = i;
        // Digits are an argument number only when '$' follows. Otherwise i stays where it is and
        // the same digits are read below as flag and width: "%05d" keeps its 0, while "%2$s" sets
        // group 2.
        while (j < text.size() && std::isdigit((unsigned char)text[j]))
            ++j;
        if (j > i && j < text.size() && text[j] == '$') {
            ins.group = std::stoi(text.substr(i, j - i));
            if (ins.group < 1) {
                error = "argument number 0";
                return false;
            }
            i = j + 1;
        }
        // The fragment is rebuilt without the argument number: "%2$-8s" becomes "%-8s", which
        // printf can take with just this insert's own arguments.
        std::string frag = "%";
        while (i < text.size() && std::strchr("-+ #0'", text[i]))
            frag += text[i++];
        // Reads one width or one precision, either digits or a '*'. It runs at most twice per
        // directive, which keeps widthArgs within 0 to 2.
        auto widthOrPrecision = [&]() -> bool {
            if (i < text.size() && text[i] == '*') {
                frag += '*';
                ++i;
                if (i < text.size() && std::isdigit((unsigned char)text[i])) {
                    error = "numbered '*' widths are not supported";
                    return false;
                }
                ++ins.widthArgs;
            } else {
                while (i < text.size() && std::isdigit((unsigned char)text[i]))
                    frag += text[i++];
            }
            return true;
        };
        if (!widthOrPrecision())
            return false;
        if (i < text.size() && text[i] == '.') {
            frag += text[i++];
            if (!widthOrPrecision())
                return false;
        }
        std::string length;
        // Two length characters are enough for hh and ll. A third one stays in place, is taken as
        // the conversion letter and is refused by valueTypeOf, as in "%llld".
        while (i < text.size() && std::strchr("hlz", text[i]) && length.size() < 2)
            length += text[i++];
        if (i >= text.size()) {
            error = "directive at the end of the text: " + text.substr(start);
            return false;
        }
        char conv = text[i];
        if (!valueTypeOf(length, conv, ins.valueType, ins.valueKind)) {
            error = "directive not allowed: " + text.substr(start, i - start + 1);
            return false;
        }
        frag += length;
        frag += conv;
        ins.fragment = frag;
        (ins.group ? numbered : unnumbered)++;
        out.pieces.push_back(piece);
        piece.clear();
        out.inserts.push_back(ins);
    }
    out.pieces.push_back(piece);
    if (numbered && unnumbered) {
        error = "numbered and unnumbered directives mixed";
        return false;
    }
    out.ordered = numbered > 0;
    // A plain text takes its arguments in text order, with each '*' in front of its value: "%*d
    // %s" gives *, d, s.
    if (!out.ordered) {
        for (const auto& ins : out.inserts) {
            for (int w = 0; w < ins.widthArgs; ++w)
                out.args.push_back("*");
            out.args.push_back(ins.valueType);
        }
        return true;
    }
    int n = (int)out.inserts.size();
    if (n > MAX_ORDERED_INSERTS) {
        error = "more than 15 ordered inserts";
        return false;
    }
    // byGroup[g - 1] is the insert that uses argument g. Refusing numbers above n and repeated
    // ones means that n inserts fill all n slots, so the loop below can index without testing for
    // -1. "%1$d %3$s" fails because 3 is greater than 2.
    std::vector<int> byGroup(n, -1);
    for (int k = 0; k < n; ++k) {
        int g = out.inserts[k].group;
        if (g > n || byGroup[g - 1] != -1) {
            error = "argument numbers must be 1 to N, each used once";
            return false;
        }
        byGroup[g - 1] = k;
    }
    // Goes through the inserts by argument number, not by place in the text: "%2$s %1$*d" gives *,
    // d, s.
    for (int g = 0; g < n; ++g) {
        const Insert& ins = out.inserts[byGroup[g]];
        for (int w = 0; w < ins.widthArgs; ++w)
            out.args.push_back("*");
        out.args.push_back(ins.valueType);
    }
    return true;
}

bool readSource(const std::string& path, std::vector<Entry>& out, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    out.clear();
    std::set<unsigned> seen;
    std::string line;
    int lineNo = 0;
    // Returns false so that a caller can report and leave in one statement. It reports lineNo as
    // it stands, which is why finish first sets lineNo back to the line where the entry began.
    auto fail = [&](const std::string& why) {
        error = path + ":" + std::to_string(lineNo) + ": " + why;
        return false;
    };
    // Checks the last stored entry, which is complete only when its continuation lines have been
    // read. It therefore runs when the next entry begins and once more after the last line.
    auto finish = [&]() -> bool {
        if (out.empty())
            return true;
        Entry& e = out.back();
        std::string why;
        if (!analyseText(e.text, e.analysis, why)) {
            lineNo = e.line;
            return fail(why);
        }
        if (e.analysis.args != e.declaredArgs) {
            lineNo = e.line;
            return fail("declared args=" + joined(e.declaredArgs) + " but the text takes " +
                        joined(e.analysis.args));
        }
        if (e.text.size() > MAX_TEXT_BYTES) {
            lineNo = e.line;
            return fail("text longer than " + std::to_string(MAX_TEXT_BYTES) + " bytes");
        }
        return true;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        size_t pos = 0;
        skipBlanks(line, pos);
        if (pos >= line.size() || line[pos] == '#')
            continue;
        std::string why;
        if (line[pos] == '"') {
            // A continuation has to be indented and needs an entry to belong to. That entry has
            // not been through finish yet, so its text may still grow.
            if (pos == 0 || out.empty())
                return fail("continuation text without an entry");
            if (!readLiteral(line, pos, out.back().text, why))
                return fail(why);
            skipBlanks(line, pos);
            if (pos != line.size())
                return fail("text after the continuation");
            continue;
        }
        if (pos != 0)
            return fail("an entry starts in the first column");
        if (!finish())
            return false;
        Entry e;
        e.line = lineNo;
        size_t numEnd = pos;
        while (numEnd < line.size() && std::isdigit((unsigned char)line[numEnd]))
            ++numEnd;
        // The limit of five digits keeps stoul within its range; the test after it then refuses 0
        // and 65536 to 99999.
        if (numEnd == pos || numEnd - pos > 5)
            return fail("message number expected");
        unsigned long number = std::stoul(line.substr(pos, numEnd - pos));
        if (number < 1 || number > 65535)
            return fail("message number outside 1 to 65535");
        e.number = (unsigned)number;
        if (!seen.insert(e.number).second)
            return fail("message number " + std::to_string(number) + " given twice");
        pos = numEnd;
        skipBlanks(line, pos);
        // The letter must stand alone, so "EW" is refused instead of being read as E with
        // something left over.
        if (pos >= line.size() || SEVERITY_LETTERS.find(line[pos]) == std::string::npos ||
            (pos + 1 < line.size() && line[pos + 1] != ' ' && line[pos + 1] != '\t'))
            return fail("severity letter Z T R K I W E S or L expected");
        e.severity = line[pos++];
        skipBlanks(line, pos);
        if (line.compare(pos, 6, "reply=") == 0) {
            pos += 6;
            if (!readLiteral(line, pos, e.reply, why))
                return fail("reply: " + why);
            // size() counts bytes, so a character of several bytes uses up several of the 7.
            if (e.reply.empty() || e.reply.size() > MAX_REPLY_CHARS)
                return fail("reply must hold 1 to 7 characters");
            for (char ch : e.reply) {
                if (ch == 0x10 || ch == 0x12 || ((unsigned char)ch < 0x20 && ch != '\n'))
                    return fail("control character in the reply");
            }
            skipBlanks(line, pos);
        }
        if (line.compare(pos, 5, "args=") != 0)
            return fail("args= expected");
        pos += 5;
        size_t listEnd = pos;
        while (listEnd < line.size() && line[listEnd] != ' ' && line[listEnd] != '\t')
            ++listEnd;
        if (!parseTypes(line.substr(pos, listEnd - pos), e.declaredArgs))
            return fail("args= takes - or a comma-separated list of d u ld lu lld llu zd zu c s f *");
        pos = listEnd;
        skipBlanks(line, pos);
        if (!readLiteral(line, pos, e.text, why))
            return fail(why);
        skipBlanks(line, pos);
        if (pos != line.size())
            return fail("text after the entry");
        out.push_back(e);
    }
    return finish();
}

// Finds entries through pointers into base, which stay valid because base is not resized here.
// Messages the overlay does not name keep the base text. Entries replaced before a fault stay
// replaced, so base is a mixture when false is returned.
bool applyOverlay(std::vector<Entry>& base, const std::vector<Entry>& overlay, std::string& error)
{
    std::map<unsigned, Entry*> index;
    for (auto& e : base)
        index[e.number] = &e;
    for (const auto& o : overlay) {
        auto it = index.find(o.number);
        if (it == index.end()) {
            error = "overlay message " + std::to_string(o.number) + " is not in the base source";
            return false;
        }
        Entry& b = *it->second;
        if (b.severity != o.severity || b.declaredArgs != o.declaredArgs) {
            error = "overlay message " + std::to_string(o.number) +
                    " differs from the base in severity or argument types";
            return false;
        }
        b.text = o.text;
        b.reply = o.reply;
        // The analysis has to move with the text, since catalogText takes the format and the
        // fragments from it. The order of inserts may differ from the base: "%d %s" and "%2$s
        // %1$d" both declare d,s.
        b.analysis = o.analysis;
    }
    return true;
}

std::string identifier(const Entry& e)
{
    // The longest result is "GRZ", five digits and the letter, 9 characters and a terminator.
    // Number 42 with E gives GRZ0042E, number 12345 gives GRZ12345E.
    char buf[16];
    std::snprintf(buf, sizeof buf, e.number < 10000 ? "GRZ%04u%c" : "GRZ%05u%c", e.number, e.severity);
    return buf;
}

std::string catalogText(const Entry& e)
{
    std::string t = identifier(e) + " ";
    const Analysis& a = e.analysis;
    if (!a.ordered) {
        // This second blank is the format byte that marks a plain body; the one behind the
        // identifier is the separator.
        t += ' ';
        t += e.text;
    } else {
        // The block as the message layer reads it, zero bytes included;
        // each zero byte is then stored as 0x10.
        std::string block;
        int n = (int)a.inserts.size();
        block += (char)n;
        // Writes, for each argument g, the 0-based place of the insert that uses it. "%2$s %1$d"
        // gives the bytes 1 and 0: the first argument belongs to insert 1, the second to insert 0.
        for (int g = 1; g <= n; ++g) {
            for (int k = 0; k < n; ++k) {
                if (a.inserts[k].group == g)
                    block += (char)k;
            }
        }
        for (const auto& ins : a.inserts) {
            block += (char)ins.widthArgs;
            block += (char)ins.valueKind;
            block += ins.fragment;
            block += '\0';
        }
        for (const auto& p : a.pieces) {
            block += p;
            block += '\0';
        }
        // A catalog text is a zero-terminated string and cannot hold zero bytes. The count is at
        // most 15 and analyseText refuses 0x10 in texts, so a 0x10 stored here can stand only for
        // a zero byte.
        for (char& ch : block) {
            if (ch == '\0')
                ch = ORDERED_MARK;
        }
        t += ORDERED_MARK;
        t += block;
    }
    if (!e.reply.empty()) {
        t += REPLY_MARK;
        t += e.reply;
    }
    return t;
}

std::string gencatInput(const std::vector<Entry>& entries, const std::string& sourceName)
{
    std::string out = "$ Generated from " + sourceName + "; edit the source, not this file.\n";
    out += "$quote \"\n$set 1\n";
    for (const auto& e : entries) {
        out += std::to_string(e.number) + " \"";
        const std::string text = catalogText(e);
        for (size_t i = 0; i < text.size(); ++i) {
            unsigned char ch = (unsigned char)text[i];
            bool octalDigitNext = i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7';
            // The $quote line makes the double quote the delimiter of a text, so quotes and
            // backslashes inside it need a backslash in front.
            if (ch == '"' || ch == '\\') {
                out += '\\';
                out += (char)ch;
            } else if (ch == '\n') {
                out += "\\n";
            } else if ((ch < 0x20 || ch == 0x7f) && octalDigitNext) {
                // gencat would read the digits that follow into the octal
                // escape; the byte itself is accepted as it stands.
                out += (char)ch;
            } else if (ch < 0x20 || ch == 0x7f) {
                char oct[8];
                std::snprintf(oct, sizeof oct, "\\%03o", ch);
                out += oct;
            } else {
                out += (char)ch;
            }
        }
        out += "\"\n";
    }
    return out;
}

} // namespace msgsrc
