// libFuzzer target for the help file's reader: the input is a help file.
// The tables are read; when they are taken, the index is walked as the
// viewer builds it and every link record's topic and every TOC index is
// asked for as a text. Nothing may be read outside the tables, the text
// buffer or the file.
#include <cstdint>
#include <cstdio>

#include "cli/grzhelp.h"
#include "runtime/bvtmem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (f == nullptr)
        return 0;
    if (retrieve_toc(f) == 1) {
        u32 entries = CountButtons();
        u16 entry = get_menu_item(0);
        for (u32 i = 1; i < entries && entry != HLP_NO_ENTRY; ++i)
            entry = get_menu_item((u16)(entry + 1));
        u32 asks = 0;
        for (u32 i = 1; i < grzLinkCount() && asks < 64; ++i, ++asks) {
            u32 lines = 0;
            if (char* text = GetHelpText(grzLinkRecord(i)->key, &lines)) {
                volatile char sink = lines > 0 ? text[(size_t)lines * grzLineWidth() - 1] : 0;
                (void)sink;
                BVT_FREE(text);
            }
        }
        for (u32 i = 0; i < grzTocCount() && i < 64; ++i) {
            u32 lines = 0;
            if (char* text = GetHelpText(i, &lines))
                BVT_FREE(text);
        }
    }
    grzHelpUnload();
    std::fclose(f);
    return 0;
}
