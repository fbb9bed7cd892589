// The help viewer of the HELP command.
#include "cli/bvchelp.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/clcutil.h"
#include "cli/grzhelp.h"
#include "runtime/bvtmem.h"
#include "runtime/nlmsg.h"
#include "runtime/optfile.h"
#include "runtime/optobj.h"

namespace {

// Reply positions of the index prompt.
constexpr int REPLY_LEAVE = 1;
constexpr int REPLY_NEXT = 2;
constexpr int REPLY_PREVIOUS = 3;
// Reply positions of the topic prompts (11164 has the first two only).
constexpr int TEXT_REPLY_PAGE = 1;
constexpr int TEXT_REPLY_LEAVE = 2;
constexpr int TEXT_REPLY_LINE = 3;

// The loaded help file's state, shared by the loader, the index page and the topic choice. loaded
// turns true only once the file and the index are both in place, and from then on file belongs to
// this object until bvcHelpForget closes it.
struct Viewer {
    bool loaded = false;
    FILE* file = nullptr;
    std::vector<u16> index; // HelpIndex: C TOC indexes
};

Viewer g_viewer;

void clearScreen()
{
    std::fflush(stdout);
    ClearScrn();
}

// The options' directory wins over BVT_DIR, which wins over the built-in default. The result
// always ends in a slash, because helpPath appends the language directly to it.
std::string installDir()
{
    std::string dir;
    optionObject* obj = optGetThreadOptionObjectP();
    if (obj != nullptr && obj->optionsP != nullptr)
        dir = obj->optionsP->kx_dir;
    else if (const char* env = std::getenv("BVT_DIR"))
        dir = env;
    else
        dir = OPT_DEFAULT_INSTALL_DIR;
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

std::string helpPath(const std::string& dir, const std::string& language)
{
    return dir + language + "/" + HLP_FILE_NAME;
}

} // namespace

int InitHelp(i32)
{
    if (g_viewer.loaded)
        return 0;
    std::string dir = installDir();
    std::string language = HLP_DEFAULT_LANGUAGE;
    // The encoding suffix is cut at the first dot, so "en_US.UTF-8" selects the directory "en_US".
    // Without a dot, find returns npos and substr keeps the whole value.
    if (const char* lang = std::getenv("LANG"))
        language = std::string(lang).substr(0, std::string(lang).find('.'));
    std::string path = helpPath(dir, language);
    // A language that would lead out of its own directory names none.
    if (language.find('/') != std::string::npos || access(path.c_str(), R_OK) != 0) {
        nlprintf(HELP_MSG_NO_FILE, path.c_str());
        path = helpPath(dir, HLP_DEFAULT_LANGUAGE);
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        nlprintf(HELP_MSG_NO_FILE, path.c_str());
        return -1;
    }
    if (retrieve_toc(f) != 1) {
        nlprintf(HELP_MSG_DAMAGED);
        std::fclose(f);
        return -1;
    }
    u32 count = CountButtons();
    g_viewer.index.assign(count, HLP_NO_ENTRY);
    u16 entry = HLP_NO_ENTRY;
    // Each lookup starts one past the TOC index found before, so the menu items come out in file
    // order. After the first HLP_NO_ENTRY the search stops and the remaining positions keep that
    // marker.
    for (u32 i = 0; i < count; ++i) {
        if (i == 0)
            entry = get_menu_item(0);
        else if (entry != HLP_NO_ENTRY)
            entry = get_menu_item((u16)(entry + 1));
        g_viewer.index[i] = entry;
    }
    // The viewer takes the file only after the tables were read. The failure returns above leave
    // loaded false, so a later HELP tries again from the start.
    g_viewer.file = f;
    g_viewer.loaded = true;
    return 0;
}

void DispHelpIndex(u32 first, u32 count)
{
    nlprintf(HELP_MSG_INDEX);
    const u32 entries = (u32)g_viewer.index.size();
    // Comparing i - first with count, not i with first + count, keeps a large count from wrapping
    // the sum around.
    for (u32 i = first; i < entries && i - first < count; ++i) {
        const HelpTocRecord* r = grzTocRecord(g_viewer.index[i]);
        std::printf("            %2u - %.*s\n", i, (int)HLP_TITLE_SIZE, r != nullptr ? r->title : "");
    }
    std::printf("\n");
}

int DispHelpText(const char* text, u32 lines, u32 rows)
{
    const u32 width = grzLineWidth();
    // At least one line makes up a page, even on a tiny screen. A screen of 24 rows gives a page
    // of 22 lines.
    const u32 page = rows > HELP_TEXT_OTHER_ROWS ? rows - HELP_TEXT_OTHER_ROWS : 1;
    u32 shown = 0; // lines on the current page
    for (u32 i = 0; i < lines;) {
        // The lines are fixed-width records without terminators, so the start is i times the width
        // and the precision stops the print at the record's end.
        std::printf("%.*s\n", (int)width, text + (size_t)i * width);
        ++i;
        ++shown;
        if (shown < page && i < lines)
            continue;
        const bool more = i < lines;
        const u32 msg = more ? HELP_MSG_MORE : HELP_MSG_END;
        std::printf("\n");
        nlprintf(msg);
        std::printf("\n");
        int reply = CheckResp(msg);
        if (reply == CLC_RESP_END_OF_INPUT)
            return -1;
        if (!more || reply == TEXT_REPLY_LEAVE)
            return 0;
        if (reply == TEXT_REPLY_PAGE) {
            clearScreen();
            // The finished page's last line opens the next page, unless a
            // page holds only that one line.
            if (page > 1)
                --i;
            shown = 0;
        } else if (reply == TEXT_REPLY_LINE) {
            // Counting the page as one line short brings the prompt back after a single further
            // line.
            shown = page - 1;
        }
    }
    return 0;
}

int Help(i32 kind)
{
    if (InitHelp(kind) != 0)
        return -1;
    const u32 entries = (u32)g_viewer.index.size();
    u32 pos = 0;
    for (;;) {
        // The size is read again before each index page, so a resized window changes the page
        // length at the next redraw.
        u32 rows = 0, cols = 0;
        clcGetScreenSize(&rows, &cols);
        if (rows < HELP_INDEX_OTHER_ROWS + 1) {
            nlprintf(HELP_MSG_SCREEN_SMALL);
            return 0;
        }
        u32 page = rows - HELP_INDEX_OTHER_ROWS;
        if (page > entries)
            page = entries;
        clearScreen();
        DispHelpIndex(pos, page);
        for (bool redraw = false; !redraw;) {
            int reply = CheckResp(HELP_MSG_INDEX);
            if (reply == CLC_RESP_END_OF_INPUT)
                return 0;
            if (reply == REPLY_LEAVE) {
                clearScreen();
                return 0;
            }
            redraw = true;
            if (reply == REPLY_NEXT) {
                pos += page;
                if (pos >= entries)
                    pos = 0;
            } else if (reply == REPLY_PREVIOUS) {
                // With 50 entries and pages of 19, going back from 0 shows 31, then 12, then 0:
                // the first page wraps to the last full page, and a short step back stops at 0.
                pos = pos == 0 ? entries - page : (pos > page ? pos - page : 0);
            } else if (reply <= 0) {
                // CheckResp gives a typed number negated, so -7 is topic 7 and 0 is topic 0.
                // Widening before the negation keeps the smallest int from overflowing.
                u32 k = (u32)(-(i64)reply);
                if (k >= entries) {
                    // A bell, and the reply line blanked for the next try.
                    std::printf("\r\a%79s\r", "");
                    std::fflush(stdout);
                    redraw = false;
                    continue;
                }
                clearScreen();
                u32 lines = 0;
                // The text buffer belongs to this function and is freed before the result of
                // DispHelpText is tested, so leaving at end of input does not leak it.
                char* text = GetHelpText(g_viewer.index[k], &lines);
                if (text == nullptr) {
                    nlprintf(HELP_MSG_TEXT_UNREADABLE);
                    return 0;
                }
                int rc = DispHelpText(text, lines, rows);
                BVT_FREE(text);
                if (rc != 0)
                    return 0;
            }
        }
    }
}

void HelpCleanup() {}

u32 bvcHelpEntryCount() { return (u32)g_viewer.index.size(); }

u16 bvcHelpEntry(u32 i) { return i < g_viewer.index.size() ? g_viewer.index[i] : HLP_NO_ENTRY; }

void bvcHelpForget()
{
    grzHelpUnload();
    if (g_viewer.file != nullptr)
        std::fclose(g_viewer.file);
    // Assigning a fresh Viewer clears loaded as well as the index, which is what makes the next
    // InitHelp open a file again.
    g_viewer = Viewer{};
}
