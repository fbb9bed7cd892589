// The QUERY, SET, DELETE, CANCEL and RESTART dispatchers, the paged
// display with its scroll prompt, and the listing of the restartable
// restores.
#include "cli/bvcmisc.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "cli/bvcdelar.h"
#include "cli/bvcmain.h"
#include "cli/bvcrest.h"
#include "cli/bvtccb.h"
#include "cli/clcparse.h"
#include "cli/clcutil.h"
#include "cli/bvcutil.h"
#include "engine/restmisc.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/date.h"
#include "runtime/nlmsg.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"

namespace {

// Dispatches the parsed QUERY, SET, DELETE, CANCEL and RESTART commands by subcommand and prints
// listings a page at a time. The command, its operands and the session come from the shared
// control block bvtcCb. A listing passes its rows to BvcDisplayResp, which cuts them to the screen
// width and calls CheckPrompt before each piece. The two share a line counter owned by the
// listing: CheckPrompt sets it to 0 when a new page begins, and 0 makes BvcDisplayResp print the
// headings first.
struct HeaderRow {
    u32 command;
    u32 subCommand; // 0: any
    u32 first;
    u32 second;     // 0: none
};
// The first matching row wins. RESTORE matches whatever its subcommand, because its subCommand is
// 0; a command without a row gets no heading.
const HeaderRow kHeaders[] = {
    {CMD_RESTORE, 0, 11560, 0},
    {CMD_QUERY, SUBCMD_BACKUP, 11017, 11018},
    {CMD_QUERY, SUBCMD_ARCHIVE, 11015, 11016},
    {CMD_QUERY, SUBCMD_ACCESS, 11009, 11010},
    {CMD_QUERY, SUBCMD_RESTORE, 11560, 0},
    {CMD_DELETE, SUBCMD_ACCESS, 11011, 11012},
    {CMD_CANCEL, SUBCMD_RESTORE, 11560, 0},
};

void printHeader()
{
    const bvtcCB& cb = bvtcCb;
    for (const HeaderRow& h : kHeaders) {
        if (h.command != cb.command || (h.subCommand != 0 && h.subCommand != cb.subCommand))
            continue;
        nlprintf(h.first);
        if (h.second != 0)
            nlprintf(h.second);
        return;
    }
}

// Bytes of the character at p in the locale's code set (at least 1, never
// past the NUL). The C library's reading of the locale decides, so a UTF-8
// locale steps by its characters whatever table the string layer chose.
size_t charBytes(const char* p)
{
    // The conversion state is fresh on each call, so p must point at the start of a character. An
    // invalid or incomplete sequence counts as one byte, which keeps the loop in charStarts moving
    // forward.
    size_t avail = std::strlen(p);
    std::mbstate_t st{};
    size_t n = std::mbrlen(p, avail, &st);
    if (n == (size_t)-1 || n == (size_t)-2 || n == 0)
        return 1;
    return n > avail ? avail : n;
}

// The byte offsets at which the text's characters begin, and its end.
std::vector<size_t> charStarts(const std::string& text)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); i += charBytes(text.c_str() + i))
        starts.push_back(i);
    // The end offset makes the character count starts.size() - 1, and gives the last piece an end.
    // In a UTF-8 locale "aé" yields 0, 1, 3: two characters in three bytes.
    starts.push_back(text.size());
    return starts;
}

// The inserts travel as varargs, so their types must be those the message text expects. A failed
// format gives an empty string, which BvcDisplayResp skips without counting a line.
std::string formatted(u32 msg, ...)
{
    char buffer[NL_MSG_BUFFER_SIZE];
    va_list args;
    va_start(args, msg);
    int rc = nlvsprintf(buffer, msg, args);
    va_end(args);
    if (rc < 0)
        buffer[0] = '\0';
    return buffer;
}

} // namespace

std::vector<size_t> BvcCharStarts(const std::string& text) { return charStarts(text); }

int CheckPrompt(i32* lineCount, u32* promptShown, u32* noMorePrompts, u32 kind)
{
    (void)kind;
    optionBlock* opts = optGetOptionP(optionObjectP);
    // A listing the scheduler runs has nobody to page for: it never asks.
    if (opts == nullptr || !opts->PromptOnScroll || bvtcCb.noScrollPrompt != 0 || bvtcCb.schedObj != nullptr ||
        (noMorePrompts != nullptr && *noMorePrompts != 0) || *lineCount < opts->ScrollLines)
        return 0;
    // Set before the question is asked, so that BvcDisplayResp knows to clear the screen ahead of
    // the next page's heading.
    if (promptShown != nullptr)
        *promptShown = 1;
    nlprintf(BVC_MSG_SCROLL_PROMPT);
    int reply = CheckResp(BVC_MSG_SCROLL_PROMPT);
    // End of input stops the listing: no reader is left to page for.
    if (reply == 1 || reply == CLC_RESP_END_OF_INPUT)
        return BVC_DISPLAY_STOPPED;
    // Any reply other than the first two just goes on to the next page. The second reply is stored
    // twice: in the control block for later rows, and in the caller's copy for the remaining
    // pieces of the current row.
    if (reply == 2) {
        nlprintf(BVC_MSG_NO_MORE_PROMPTS);
        bvtcCb.noScrollPrompt = 1;
        if (noMorePrompts != nullptr)
            *noMorePrompts = 1;
    }
    *lineCount = 0;
    return 0;
}

int BvcDisplayResp(const char* text, u32 kind, i32* lineCount)
{
    if (text == nullptr || text[0] == '\0')
        return BVC_DISPLAY_EMPTY;
    u32 rows = 0, cols = 0;
    clcGetScreenSize(&rows, &cols);
    // The width is a divisor below, so an unknown width of 0 becomes 1.
    if (cols == 0)
        cols = 1;
    // The whole row: a cut would show a shorter, different name.
    std::string row = text;
    // A row of one blank ends up empty here but still counts as one piece, so it prints an empty
    // line. Only a text that is empty on entry is turned away above.
    while (!row.empty() && (row.back() == '\n' || row.back() == ' '))
        row.pop_back();
    std::vector<size_t> starts = charStarts(row);
    size_t chars = starts.size() - 1;
    // With 80 columns, 200 characters give 200 / 80 + 1 = 3 pieces: 0 to 80, 80 to 160 and 160 to
    // 200. The std::min calls below hold the last end, 240, at 200.
    size_t pieces = chars > cols ? chars / cols + 1 : 1;
    u32 promptShown = 0;
    u32 noMore = bvtcCb.noScrollPrompt;
    for (size_t p = 0; p < pieces; ++p) {
        if (CheckPrompt(lineCount, &promptShown, &noMore, kind) != 0)
            return BVC_DISPLAY_STOPPED;
        // The counter is 0 on a listing's first row and again after a prompt; only the second case
        // clears the screen. Heading lines are not added to the counter, so they come on top of
        // the ScrollLines rows of a page.
        if (*lineCount == 0) {
            if (promptShown)
                ClearScrn();
            printHeader();
        }
        size_t from = starts[std::min(p * cols, chars)];
        size_t to = starts[std::min((p + 1) * cols, chars)];
        std::fwrite(row.data() + from, 1, to - from, stdout);
        std::fputc('\n', stdout);
        *lineCount += 1;
    }
    return 0;
}

// One counter runs through all entries, so a page may end inside an entry. With ScrollLines 20 and
// six unbroken rows per entry, the prompt comes before row 21, the third row of entry 4.
int BvcPrintRestQryResp(RestartList* list)
{
    i32 lines = 0;
    int rc = 0;
    u16 count = list->GetNumEntries(list);
    for (u16 i = 0; i < count; ++i) {
        RestartEntry* e = list->GetItemAt(list, i);
        if (e == nullptr)
            break;
        char date[DATE_TEXT_SIZE] = "", time[DATE_TEXT_SIZE] = "";
        dateFmt(&e->restoreDate, date, time);
        // The number shown is the list index plus 1, so index 0 appears as 1. An entry without a
        // destination name gets its own message, which keeps every block at six rows.
        std::vector<std::string> block = {
            formatted(BVC_MSG_RESTART_NUMBER, (int)i + 1),
            formatted(BVC_MSG_RESTART_DATE, date, time),
            formatted(BVC_MSG_RESTART_OWNER, e->owner),
            formatted(BVC_MSG_RESTART_SOURCE, e->sourceName),
            e->destName[0] != '\0' ? formatted(BVC_MSG_RESTART_DEST, e->destName)
                                   : formatted(BVC_MSG_RESTART_NO_DEST),
            " ", // the empty line between entries (a blank: an empty text shows nothing)
        };
        for (const std::string& line : block) {
            rc = BvcDisplayResp(line.c_str(), BVC_KIND_RESTARTABLE, &lines);
            if (rc == BVC_DISPLAY_STOPPED)
                return rc;
        }
    }
    return rc;
}

int BvcRestartTop()
{
    bvtcCB& cb = bvtcCb;
    if (cb.subCommand != SUBCMD_RESTORE)
        return 1;
    // Both fields must be set before BvcRestore runs. The changed command also stays in the
    // control block, so rows displayed from then on take the RESTORE heading.
    cb.restartRestore = 1;
    cb.command = CMD_RESTORE;
    return BvcRestore(cb.session);
}

// Unlike QUERY and CANCEL, this level neither checks the session nor sets the access node, so a
// handler added here cannot count on either. PrintAccess is shared with QUERY ACCESS; the argument
// 1 selects deletion.
int BvcDeleteTop()
{
    bvtcCB& cb = bvtcCb;
    switch (cb.subCommand) {
    case SUBCMD_ACCESS:
        return PrintAccess(1);
    case SUBCMD_ARCHIVE:
        return BvcDeleteArchive(cb.session);
    case SUBCMD_FILESPACE:
        return DeleteFilespace();
    default:
        return 1;
    }
}

int BvcSetTop()
{
    bvtcCB& cb = bvtcCb;
    switch (cb.subCommand) {
    case SUBCMD_ACCESS:
        return SetAccess();
    case SUBCMD_PASSWORD:
        return SetPassword(0, cb.operands, (u16)cb.operandCount, cb.session);
    default:
        return 1;
    }
}

int BvcCancelTop()
{
    bvtcCB& cb = bvtcCb;
    SessionObject* sess = cb.session;
    // The session must pass the check before its access node is set. On failure the code is
    // reported here and returned, and no cancel is tried.
    if (int rc = CheckSession(sess, 0)) {
        ProcessError2(rc, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return rc;
    }
    sess->sessSetString(sess, SESS_ACCESS_NODE, cb.fromNode);
    if (cb.subCommand == SUBCMD_RESTORE)
        return CancelRestore();
    return 1;
}

int BvcQueryTop()
{
    bvtcCB& cb = bvtcCb;
    SessionObject* sess = cb.session;
    // This runs ahead of the switch, so even subcommands that only show local data, such as
    // OPTIONS or TRACESTATUS, end here when the check fails.
    if (int rc = CheckSession(sess, 1)) {
        ProcessError2(rc, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return rc;
    }
    sess->sessSetString(sess, SESS_ACCESS_NODE, cb.fromNode);
    sess->sessSetString(sess, SESS_ACCESS_OWNER, cb.fromOwner);
    switch (cb.subCommand) {
    case SUBCMD_ACCESS:
        return PrintAccess(0);
    case SUBCMD_ARCHIVE:
        return QueryBA(2);
    case SUBCMD_BACKUP:
        return QueryBA(1);
    case SUBCMD_FILESPACE:
        return QueryFilespace();
    case SUBCMD_MGMTCLASS:
        return QueryMC();
    case SUBCMD_OPTIONS:
        optionObjectP->optDisplay(optionObjectP);
        return 0;
    case SUBCMD_RESTORE:
        return QueryRE();
    case SUBCMD_SCHEDULE:
        return QuerySched();
    case SUBCMD_TRACESTATUS:
        trStatus(cb.traceStatusSel);
        return 0;
    case SUBCMD_SESSION:
        ConnectionInfo(sess);
        return 0;
    case SUBCMD_DEVELOPERS:
        QueryDevelopers();
        return 0;
    case SUBCMD_INCLEXCL:
        // The list's optional argument is the second operand; with fewer than two operands a null
        // is passed instead of reading operands[1].
        optionObjectP->optDispInclExclList(optionObjectP, cb.operandCount > 1 ? cb.operands[1] : nullptr);
        return 0;
    case SUBCMD_TSA:
        nlprintf(BVC_MSG_QUERY_TSA);
        return 0;
    default:
        return 0;
    }
}
