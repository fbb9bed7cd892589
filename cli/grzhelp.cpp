// Reader of the help file's tables and topic texts.
#include "cli/grzhelp.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/bvtmem.h"
#include "runtime/util.h"

namespace {

struct Tables {
    bool loaded = false;
    FILE* file = nullptr;
    u64 fileSize = 0;
    std::vector<HelpLinkRecord> links; // [0] holds L, T and W
    std::vector<HelpTocRecord> toc;
};

Tables g_help;

bool readExact(FILE* f, u8* buf, size_t n) { return std::fread(buf, 1, n, f) == n; }

bool sizeOf(FILE* f, u64* size)
{
    if (std::fseek(f, 0, SEEK_END) != 0)
        return false;
    long end = std::ftell(f);
    if (end < 0 || std::fseek(f, 0, SEEK_SET) != 0)
        return false;
    *size = (u64)end;
    return true;
}

} // namespace

void grzHelpUnload()
{
    g_help.loaded = false;
    g_help.file = nullptr;
    g_help.fileSize = 0;
    g_help.links.clear();
    g_help.links.shrink_to_fit();
    g_help.toc.clear();
    g_help.toc.shrink_to_fit();
}

int retrieve_toc(FILE* f)
{
    grzHelpUnload();
    u64 size = 0;
    u8 head[HLP_HEADER_SIZE];
    if (f == nullptr || !sizeOf(f, &size) || !readExact(f, head, sizeof head))
        return 0;
    u16 linkCount = GetTwo(head), tocCount = GetTwo(head + 2), width = GetTwo(head + 4);
    if (linkCount < 1 || width < 1)
        return 0;
    // The tables must fit the file before anything is allocated for them.
    u64 tablesEnd = (u64)HLP_LINK_SIZE * linkCount + (u64)HLP_TOC_SIZE * tocCount;
    if (tablesEnd > size)
        return 0;
    Tables t;
    t.links.resize(linkCount);
    t.links[0] = {linkCount, tocCount, width};
    for (u32 i = 1; i < linkCount; ++i) {
        u8 rec[HLP_LINK_SIZE];
        if (!readExact(f, rec, sizeof rec))
            return 0;
        t.links[i] = {GetTwo(rec), GetTwo(rec + 2), GetTwo(rec + 4)};
        if (t.links[i].firstText >= tocCount)
            return 0;
    }
    t.toc.resize(tocCount);
    for (u32 i = 0; i < tocCount; ++i) {
        u8 rec[HLP_TOC_SIZE];
        if (!readExact(f, rec, sizeof rec))
            return 0;
        HelpTocRecord& r = t.toc[i];
        r.type = GetTwo(rec);
        r.next = GetTwo(rec + 2);
        r.offset = GetFour(rec + 4);
        r.lines = GetFour(rec + 8);
        std::memcpy(r.title, rec + 12, HLP_TITLE_SIZE);
        r.title[HLP_TITLE_SIZE] = '\0';
    }
    t.loaded = true;
    t.file = f;
    t.fileSize = size;
    g_help = std::move(t);
    return 1;
}

u16 grzLinkCount() { return g_help.loaded ? g_help.links[0].unused : 0; }
u16 grzTocCount() { return g_help.loaded ? (u16)g_help.toc.size() : 0; }
u16 grzLineWidth() { return g_help.loaded ? g_help.links[0].firstText : 0; }

const HelpTocRecord* grzTocRecord(u32 i) { return i < g_help.toc.size() ? &g_help.toc[i] : nullptr; }

const HelpLinkRecord* grzLinkRecord(u32 i)
{
    return i >= 1 && i < g_help.links.size() ? &g_help.links[i] : nullptr;
}

u32 CountButtons()
{
    u32 n = 0;
    for (const HelpTocRecord& r : g_help.toc)
        if (r.type == HLP_TYPE_INDEX)
            ++n;
    return n;
}

u16 get_menu_item(u16 n)
{
    for (u32 i = n; i < g_help.toc.size(); ++i)
        if (g_help.toc[i].type == HLP_TYPE_INDEX || g_help.toc[i].type == HLP_TYPE_ALSO_INDEX)
            return (u16)i;
    return HLP_NO_ENTRY;
}

int GetLinkIndex(u32 tocIndex)
{
    for (u32 i = 1; i < g_help.links.size(); ++i)
        if (g_help.links[i].key == tocIndex)
            return (int)i;
    return -1;
}

char* GetHelpText(u32 tocIndex, u32* lines)
{
    *lines = 0;
    int link = GetLinkIndex(tocIndex);
    if (!g_help.loaded || link < 0)
        return nullptr;
    const u64 width = grzLineWidth();
    const u64 tocCount = g_help.toc.size();
    // Walk the chain once to check it before anything is allocated: every
    // record inside the TOC, at most T records, each record's text inside
    // the file, and the whole text no larger than the file.
    u64 total = 0;
    u64 records = 0;
    for (u32 i = g_help.links[link].firstText;; i = g_help.toc[i].next) {
        if (i >= tocCount || ++records > tocCount)
            return nullptr;
        const HelpTocRecord& r = g_help.toc[i];
        u64 bytes = (u64)r.lines * width;
        if ((u64)r.offset + bytes > g_help.fileSize)
            return nullptr;
        total += r.lines;
        if (total > UINT32_MAX || total * width > g_help.fileSize)
            return nullptr;
        if (r.next == 0)
            break;
    }
    u64 bytes = total * width;
    char* text = (char*)BVT_MALLOC((long)(bytes > 0 ? bytes : 1));
    if (text == nullptr)
        return nullptr;
    u64 got = 0;
    for (u32 i = g_help.links[link].firstText;; i = g_help.toc[i].next) {
        const HelpTocRecord& r = g_help.toc[i];
        u64 want = (u64)r.lines * width;
        if (want > 0) {
            if (std::fseek(g_help.file, (long)r.offset, SEEK_SET) != 0)
                break;
            size_t n = std::fread(text + got, 1, (size_t)want, g_help.file);
            got += n;
            if (n != want)
                break;
        }
        if (r.next == 0)
            break;
    }
    if (got != bytes) {
        BVT_FREE(text);
        return nullptr;
    }
    *lines = (u32)total;
    return text;
}
