// The pick list's screen and reply logic.
#include "cli/pkscreen.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "cli/clcutil.h"
#include "runtime/nlmsg.h"
#include "runtime/nls.h"

namespace {

// Numbers past this are outside any list (a count is a u32).
constexpr u64 OUTSIDE = (u64)UINT32_MAX + 1;

// Plus and minus end a token here because they decide what happens to the number before them, so
// "3+5-" is read as 3 marked and 5 unmarked.
bool selectionSeparator(char c)
{
    return c == ' ' || c == '+' || c == '-' || c == ':' || c == ',' || c == '\t' || c == '\n';
}

// Plus and minus stay part of the token here: in "R -5" the token is "-5", which is no number, so
// the reply changes nothing.
bool tokenSeparator(char c) { return c == ' ' || c == ':' || c == ',' || c == '\t' || c == '\n'; }

// The digits of [p, end) as a number, saturated at OUTSIDE; false when the
// run holds anything but digits.
bool readNumber(const char* p, const char* end, u64* value)
{
    u64 v = 0;
    if (p == end)
        return false;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        // Digits are added only while v is below OUTSIDE, so the product stays far below the u64
        // limit however long the run is. The loop still goes on to the end, because a later
        // non-digit must make the whole run fail.
        if (v < OUTSIDE)
            v = v * 10 + (u64)(*p - '0');
        if (v > OUTSIDE)
            v = OUTSIDE;
    }
    *value = v;
    return true;
}

// Swaps the ends if needed and cuts the range to the list: 9 and 3 with a count of 7 walk 3 to 7.
// With a count of 0, hi is 0 and lo at least 1, so nothing is called.
void markRange(const PickMarks& marks, u64 a, u64 b, int action)
{
    u64 lo = a < b ? a : b, hi = a < b ? b : a;
    if (lo < 1)
        lo = 1;
    if (hi > marks.count)
        hi = marks.count;
    // The counter is a u64 so that it can pass hi even when the count is the largest u32.
    for (u64 n = lo; n <= hi; ++n)
        marks.highlight(marks.data, (u32)n, action);
}

void markAll(const PickMarks& marks, int action) { markRange(marks, 1, marks.count, action); }

// The first token after the reply's letter. 1 with a number, 0 without a
// token, -1 with a token that is no number.
int tokenNumber(const char* p, u64* value)
{
    while (*p != '\0' && tokenSeparator(*p))
        ++p;
    const char* end = p;
    while (*end != '\0' && !tokenSeparator(*end))
        ++end;
    if (end == p)
        return 0;
    return readNumber(p, end, value) ? 1 : -1;
}

// Steps over one character, which may be several bytes. Without a locale table a character is one
// byte. Callers test for the terminating null first.
const char* nextChar(const char* p)
{
    NlsInfoObject* nls = nlsInfo();
    return nls != nullptr && nls->CharAdv != nullptr ? nls->CharAdv(p) : p + 1;
}

// Gives the message without its trailing newlines, since the page adds its own; a failed lookup
// gives an empty text.
std::string message(u32 msgNo)
{
    char buf[NL_MSG_BUFFER_SIZE];
    if (nlMessage(msgNo, buf) != 0)
        return std::string();
    std::string s = buf;
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

} // namespace

// In "1:3+ 5", 1 starts a range, 3 ends and marks it, and 5 is toggled. Blanks matter: in "1 : 3+"
// a blank follows the 1, so 1 is toggled and 3 is marked alone.
void pkApplySelection(const char* reply, const PickMarks& marks)
{
    bool rangeStarted = false;
    u64 rangeStart = 0;
    for (const char* p = reply; *p != '\0';) {
        if (selectionSeparator(*p)) {
            ++p;
            continue;
        }
        const char* end = p;
        while (*end != '\0' && !selectionSeparator(*end))
            ++end;
        u64 n = 0;
        bool number = readNumber(p, end, &n);
        // The deciding character is not consumed here; the next turn skips it as a separator.
        p = end;
        if (!number)
            continue; // text that is no number is passed over
        switch (*end) {
        case ':':
            rangeStarted = true;
            rangeStart = n;
            break;
        case '+':
        case '-':
            markRange(marks, rangeStarted ? rangeStart : n, n, *end == '+' ? PK_MARK : PK_UNMARK);
            rangeStarted = false;
            break;
        // A toggle leaves a started range open: "1:5 7+" toggles 5 and then marks 1 to 7.
        default:
            // Tested before the cast, as a saturated number would become 0 in a u32.
            if (n >= 1 && n <= marks.count)
                marks.highlight(marks.data, (u32)n, PK_TOGGLE);
            break;
        }
    }
}

PickStep pkApplyReply(PickView& view, const char* reply, const PickMarks& marks)
{
    const u32 count = marks.count;
    const u32 rows = view.rowsUsed > 0 ? view.rowsUsed : 1;
    // Added as u64 so that a high first number cannot wrap. This also holds for a list shorter
    // than the page, which keeps B from computing count - rows below zero.
    const bool lastShown = (u64)view.first + rows - 1 >= count;
    u64 n = 0;
    int given;
    switch (std::toupper((unsigned char)reply[0])) {
    case 'G':
        if (tokenNumber(reply + 1, &n) == 1 && n >= 1 && n <= count)
            view.first = (u32)n;
        break;
    case 'T':
        view.first = 1;
        break;
    case 'B':
        // With 30 versions and 12 rows, first becomes 19 and the page shows 19 to 30.
        if (!lastShown)
            view.first = count - rows + 1;
        break;
    case 'U':
        view.first = view.first > rows ? view.first - rows : 1;
        break;
    case 'D':
        if (!lastShown)
            view.first += rows;
        break;
    case 'R':
    case 'L':
        given = tokenNumber(reply + 1, &n);
        if (given < 0)
            break; // a token that is no number changes nothing
        if (given == 0)
            n = PK_DEFAULT_SHIFT;
        // The sum is taken in u64 and n is narrowed only once it is known to be small: offset 790
        // with the default step of 20 stops at 798.
        if (std::toupper((unsigned char)reply[0]) == 'R')
            view.offset = (u64)view.offset + n >= PK_MAX_OFFSET ? PK_MAX_OFFSET : view.offset + (u32)n;
        else
            view.offset = n >= view.offset ? 0 : view.offset - (u32)n;
        break;
    case '+':
        markAll(marks, PK_MARK);
        break;
    case '-':
        markAll(marks, PK_UNMARK);
        break;
    case 'O':
        return PickStep::Proceed;
    case 'C':
    case 'Q':
        return PickStep::Cancel;
    // An empty reply also ends up here and changes nothing.
    default:
        pkApplySelection(reply, marks);
        break;
    }
    return PickStep::GoOn;
}

std::string FitStringToScreenSize(const char* text, u32 offset, u32 width)
{
    if (text == nullptr)
        return std::string();
    const char* p = text;
    for (u32 i = 0; i < offset && *p != '\0'; ++i)
        p = nextChar(p);
    if (*p == '\0')
        return " ";
    const char* end = p;
    for (u32 i = 0; i < width && *end != '\0'; ++i)
        end = nextChar(end);
    return std::string(p, end);
}

std::string pkRuler(u32 offset, u32 width)
{
    std::string ruler;
    // Offset 95 and width 8 give "-----100". A number that does not fit is cut at the width, so
    // width 11 from offset 0 ends in the "1" of 10.
    for (u64 col = offset; ruler.size() < width;) {
        if (col % 10 == 0) {
            std::string digits = std::to_string(col);
            ruler += digits.substr(0, width - ruler.size());
            col += digits.size();
        } else {
            ruler += '-';
            ++col;
        }
    }
    return ruler;
}

std::string pkScaleSize(u64 size)
{
    char out[32];
    // Both values stand for an unknown size; the blank after the word takes the unit letter's
    // column.
    if (size == UINT32_MAX || size == UINT64_MAX) {
        std::snprintf(out, sizeof out, "API %8s ", "UNKNOWN");
        return out;
    }
    u64 shown = size;
    char unit = 'B';
    // The limits are tested from the largest down, and a limit itself still belongs to the smaller
    // unit: 99614720 is shown in B, while 99614721 becomes 99614K.
    if (size > (1ULL << 56)) {
        shown = size / 999999999968ULL;
        unit = 'T';
    } else if (size > (1ULL << 46)) {
        shown = size / 1000000000ULL;
        unit = 'G';
    } else if (size > (1ULL << 40)) {
        shown = size / 1000000ULL;
        unit = 'M';
    } else if (size > 99614720ULL) {
        shown = size / 1000ULL;
        unit = 'K';
    }
    std::snprintf(out, sizeof out, "API %8llu%c", (unsigned long long)shown, unit);
    return out;
}

u32 pkDrawPage(const PickRows& rows, u32 mode, u32 first, u32 usableRows, u32 cols, u32 offset)
{
    if (cols < PK_MIN_COLUMNS)
        cols = PK_MIN_COLUMNS; // the widths below are cols less the row prefixes
    std::fflush(stdout);
    ClearScrn();
    const u32 title = mode == PK_MODE_RESTORE    ? PK_MSG_TITLE_RESTORE
                      : mode == PK_MODE_RETRIEVE ? PK_MSG_TITLE_RETRIEVE
                                                 : PK_MSG_TITLE_DELETE;
    const u32 header = mode == PK_MODE_RESTORE ? PK_MSG_HEADER_RESTORE : PK_MSG_HEADER_ARCHIVE;
    std::printf("%s\n\n", FitStringToScreenSize(message(title).c_str(), 0, cols).c_str());
    // The header moves with the offset like the rows, so its headings stay above their columns;
    // the title and key help do not move.
    std::printf("     #    %s\n", FitStringToScreenSize(message(header).c_str(), offset, cols - PK_HEADER_PREFIX).c_str());
    std::printf("        %s\n", std::string(cols - PK_RULER_PREFIX, '-').c_str());
    const u32 versionRows = usableRows > PK_OTHER_ROWS ? usableRows - PK_OTHER_ROWS : 1;
    for (u32 i = 0; i < versionRows; ++i) {
        u64 n = (u64)first + i;
        // Filler rows keep the ruler and key help at the same height on a short last page.
        if (n > rows.count) {
            std::printf("        | \n");
            continue;
        }
        std::string text;
        int marked = rows.format(rows.data, (u32)n, text);
        std::printf("%c%5u. | %s\n", marked ? 'x' : ' ', (u32)n,
                    FitStringToScreenSize(text.c_str(), offset, cols - PK_ROW_PREFIX).c_str());
    }
    std::printf("        %s\n", pkRuler(offset, cols - PK_RULER_PREFIX).c_str());
    for (u32 msg : {PK_MSG_KEYS_1, PK_MSG_KEYS_2, PK_MSG_KEYS_3})
        std::printf("%s\n", FitStringToScreenSize(message(msg).c_str(), 0, cols).c_str());
    nlprintf(PK_MSG_PROMPT);
    // The prompt must be on the screen before the caller waits for the reply.
    std::fflush(stdout);
    return versionRows;
}
