// Compiler of the help texts into the binary help file.
#include "cli/hlpgen.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "cli/hlpformat.h"

namespace {

struct Topic {
    std::string title;
    int line = 0;
    std::vector<std::string> text;
};

// Records and links are limited by the u16 fields; a TOC index of
// HLP_NO_ENTRY means "none" in the viewer's index.
constexpr u64 MAX_TOC = HLP_NO_ENTRY - 1;
constexpr u64 MAX_LINKS = UINT16_MAX;

bool printable(const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

void put16(std::string& out, u64 v)
{
    out += (char)((v >> 8) & 0xFF);
    out += (char)(v & 0xFF);
}

void put32(std::string& out, u64 v)
{
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

} // namespace

bool hlpCompile(const std::string& source, const std::string& name, u16 width, u32 recordLines,
                std::string& out, std::string& error)
{
    out.clear();
    auto fail = [&](int line, const std::string& why) {
        error = name + ":" + std::to_string(line) + ": " + why;
        out.clear();
        return false;
    };
    if (width == 0 || recordLines == 0)
        return fail(0, "the line width and the record size must not be 0");

    std::vector<Topic> topics;
    std::set<std::string> titles;
    const std::string mark = HLP_TOPIC_MARK;
    size_t pos = 0;
    int lineNo = 0;
    while (pos < source.size()) {
        size_t end = source.find('\n', pos);
        std::string line = source.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? source.size() : end + 1;
        ++lineNo;
        if (!line.empty() && line[0] == '#')
            continue;
        if (!printable(line))
            return fail(lineNo, "a byte outside printable ASCII (tabs included)");
        if (line.compare(0, mark.size(), mark) == 0) {
            std::string title = line.substr(mark.size());
            while (!title.empty() && title.back() == ' ')
                title.pop_back();
            if (title.empty())
                return fail(lineNo, "a topic without a title");
            if (title.size() > HLP_TITLE_SIZE)
                return fail(lineNo, "the title is longer than " + std::to_string(HLP_TITLE_SIZE) + " characters");
            if (!titles.insert(title).second)
                return fail(lineNo, "the title '" + title + "' is given twice");
            topics.push_back({title, lineNo, {}});
            continue;
        }
        if (topics.empty()) {
            if (line.find_first_not_of(' ') == std::string::npos)
                continue;
            return fail(lineNo, "text before the first topic");
        }
        if (line.size() > width)
            return fail(lineNo, "the line is wider than " + std::to_string(width) + " characters");
        topics.back().text.push_back(line);
    }
    if (topics.empty())
        return fail(lineNo, "the source holds no topic");

    u64 tocCount = 0;
    for (Topic& t : topics) {
        while (!t.text.empty() && t.text.back().find_first_not_of(' ') == std::string::npos)
            t.text.pop_back();
        if (t.text.empty())
            return fail(t.line, "the topic '" + t.title + "' has no text");
        tocCount += (t.text.size() + recordLines - 1) / recordLines;
    }
    const u64 linkCount = topics.size() + 1;
    if (tocCount > MAX_TOC || linkCount > MAX_LINKS)
        return fail(lineNo, "too many topics or records for the file's 16-bit counts");

    u64 textStart = (u64)HLP_LINK_SIZE * linkCount + (u64)HLP_TOC_SIZE * tocCount;
    u64 totalLines = 0;
    for (const Topic& t : topics)
        totalLines += t.text.size();
    if (textStart + totalLines * width > UINT32_MAX)
        return fail(lineNo, "the file would be too large for its 32-bit offsets");

    std::string links, toc, text;
    put16(links, linkCount);
    put16(links, tocCount);
    put16(links, width);
    u64 record = 0;
    for (const Topic& t : topics) {
        const u64 head = record;
        put16(links, 0);
        put16(links, head);
        put16(links, head);
        for (size_t first = 0; first < t.text.size(); first += recordLines) {
            size_t count = std::min<size_t>(recordLines, t.text.size() - first);
            bool last = first + count == t.text.size();
            put16(toc, record == head ? HLP_TYPE_INDEX : HLP_TYPE_TEXT);
            put16(toc, last ? 0 : record + 1);
            put32(toc, textStart + text.size());
            put32(toc, count);
            std::string title = record == head ? t.title : std::string();
            title.resize(HLP_TITLE_SIZE, ' ');
            toc += title;
            for (size_t i = first; i < first + count; ++i) {
                std::string l = t.text[i];
                l.resize(width, ' ');
                text += l;
            }
            ++record;
        }
    }
    out = links + toc + text;
    return true;
}
