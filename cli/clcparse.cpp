// Command grammar and parser of the backup-archive client.
#include "cli/clcparse.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/clutlunx.h"
#include "cli/kxeditor.h"
#include "protocol/signon.h"
#include "runtime/bvtmem.h"
#include "runtime/kxcore.h"
#include "runtime/date.h"
#include "runtime/nlmsg.h"
#include "runtime/nlsglobal.h"
#include "runtime/optblock.h"
#include "runtime/optids.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// ---- Messages ----
namespace {
constexpr u32 MSG_PROMPT = 11001;
constexpr u32 MSG_NO_MEMORY = 1075;
constexpr u32 MSG_NO_MEMORY_ARCHMC = 1085;
// The two operand messages are shown together, one after the other, when a command gets more
// operands than operandRule allows.
constexpr u32 MSG_TOO_MANY_OPERANDS = 1102;
constexpr u32 MSG_TOO_MANY_OPERANDS2 = 1133;
constexpr u32 MSG_INVALID_OPTION = 1107;
constexpr u32 MSG_OPTION_NOT_ALLOWED = 1108;
constexpr u32 MSG_END_OF_INPUT = 1116;
constexpr u32 MSG_LATEST_WITH_PICK = 1117;
constexpr u32 MSG_UNCLOSED_QUOTE = 1125;
constexpr u32 MSG_NO_SUBCOMMAND = 1138;
constexpr u32 MSG_BAD_SUBCOMMAND = 1139;
constexpr u32 MSG_BAD_COMMAND = 1141;
constexpr u32 MSG_DIRS_WITH_FILES = 1143;
constexpr u32 MSG_LOOP_REFUSED = 1808;
// Serves two cases: a PRESERVEPATH word that matches nothing, and, followed by MSG_NO_OPERANDS, an
// operand given to a command that takes none.
constexpr u32 MSG_BAD_VALUE = 1038;
constexpr u32 MSG_NO_OPERANDS = 1820;
constexpr u32 MSG_MACRO_NO_NAME = 1079;
constexpr u32 MSG_MACRO_TOO_DEEP = 1145;
constexpr u32 MSG_MACRO_NOT_OPENED = 1146;
// Longest piece of a refused text that a message shows.
constexpr size_t SHOWN_TEXT = 64;
} // namespace

// ---- Tables ----

namespace {

// Option ids a command accepts besides those of commonOpts. The closing 0 is what stops inList, so
// a list without it would be read past its end.
const u16 incrementalOpts[] = {141, 167, 406, 407, 414, 264, 429, 430, 355, 356, 361, 425, 0};
const u16 selectiveOpts[] = {141, 406, 407, 429, 430, 356, 361, 425, 0};
const u16 archiveOpts[] = {402, 141, 403, 404, 406, 407, 429, 430, 356, 361, 425, 0};
const u16 restoreOpts[] = {406, 407, 408, 409, 410, 411, 412, 413, 415, 420, 426,
                           427, 421, 334, 335, 429, 430, 356, 361, 423, 424, 425, 0};
const u16 retrieveOpts[] = {404, 406, 407, 409, 410, 408, 411, 412, 420, 421,
                            334, 335, 429, 430, 356, 361, 423, 424, 425, 0};
const u16 deleteArchiveOpts[] = {404, 420, 356, 416, 0};
const u16 queryArchiveOpts[] = {404, 406, 407, 408, 409, 410, 411, 356, 423, 424, 0};
const u16 queryBackupOpts[] = {406, 407, 408, 409, 410, 411, 426, 427, 356, 423, 424, 413, 0};
const u16 queryFilespaceOpts[] = {409, 0};
const u16 queryMgmtclassOpts[] = {409, 405, 0};
const u16 queryTracestatusOpts[] = {401, 418, 419, 0};
// Tried before the list of the command or subcommand, so an id here is accepted with every
// command, even one whose table row has a null list.
const u16 commonOpts[] = {
    438, 130, 131, 440, 144, 147, 149, 148, 152, 153, 161, 167, 183, 181, 184, 186, 201, 203, 205,
    225, 226, 227, 241, 242, 244, 251, 256, 271, 272, 273, 274, 275, 282, 276, 417, 277, 278, 279,
    292, 301, 302, 303, 306, 307, 308, 309, 321, 322, 336, 337, 341, 342, 343, 344, 345, 346, 347,
    348, 429, 430, 357, 361, 362, 363, 364, 367, 368, 369, 370, 372, 371, 373, 374, 375, 376, 377,
    381, 383, 391, 393, 395, 394, 428, 0};

} // namespace

// ParseCommand takes the first row that matches, so row order and minimum lengths decide short
// forms together: REST reaches RESTORE, while RESTA no longer fits it and reaches RESTART; QU
// gives QUERY and QUI gives QUIT. A new row must be checked against the rows above it. A null list
// means that the subcommand's list applies, or that only the common options are allowed.
const CmdTableEntry cmdTable[] = {
    {"INCREMENTAL", 1, CMD_INCREMENTAL, incrementalOpts},
    {"SELECTIVE", 1, CMD_SELECTIVE, selectiveOpts},
    {"RESTORE", 3, CMD_RESTORE, restoreOpts},
    {"RESTART", 5, CMD_RESTART, nullptr},
    {"ARCHIVE", 1, CMD_ARCHIVE, archiveOpts},
    {"RETRIEVE", 3, CMD_RETRIEVE, retrieveOpts},
    {"HELP", 1, CMD_HELP, nullptr},
    {"QUERY", 1, CMD_QUERY, nullptr},
    {"MACRO", 2, CMD_MACRO, nullptr},
    {"?", 1, CMD_HELP, nullptr},
    {"QUIT", 3, CMD_QUIT, nullptr},
    {"LOOP", 4, CMD_LOOP, nullptr},
    {"DELETE", 1, CMD_DELETE, nullptr},
    {"SET", 3, CMD_SET, nullptr},
    {"SCHEDULE", 3, CMD_SCHEDULE, nullptr},
    {"CANCEL", 3, CMD_CANCEL, nullptr},
};
const u32 cmdTableRows = sizeof cmdTable / sizeof cmdTable[0];

// ACCESS and ARCHIVE need two letters, as do SCHEDULE and SESSION, so a lone A or S is refused
// instead of picking one. FILESPACE, FILESYSTEM, DRIVE and VOLUME are synonyms with one code.
// DEVELOPERS and INCLEXCL have minimums equal to their full length, so they must be written out.
const CmdTableEntry qrysubcmdtab[] = {
    {"ACCESS", 2, SUBCMD_ACCESS, nullptr},
    {"ARCHIVE", 2, SUBCMD_ARCHIVE, queryArchiveOpts},
    {"BACKUP", 1, SUBCMD_BACKUP, queryBackupOpts},
    {"DEVELOPERS", 10, SUBCMD_DEVELOPERS, nullptr},
    {"FILESPACE", 1, SUBCMD_FILESPACE, queryFilespaceOpts},
    {"FILESYSTEM", 1, SUBCMD_FILESPACE, queryFilespaceOpts},
    {"INCLEXCL", 8, SUBCMD_INCLEXCL, nullptr},
    {"DRIVE", 1, SUBCMD_FILESPACE, queryFilespaceOpts},
    {"VOLUME", 1, SUBCMD_FILESPACE, queryFilespaceOpts},
    {"MGMTCLASS", 1, SUBCMD_MGMTCLASS, queryMgmtclassOpts},
    {"OPTIONS", 1, SUBCMD_OPTIONS, nullptr},
    {"RESTORE", 1, SUBCMD_RESTORE, nullptr},
    {"SCHEDULE", 2, SUBCMD_SCHEDULE, nullptr},
    {"SESSION", 2, SUBCMD_SESSION, nullptr},
    {"TSA", 3, SUBCMD_TSA, nullptr},
    {"TRACESTATUS", 1, SUBCMD_TRACESTATUS, queryTracestatusOpts},
};
const u32 qrysubcmdtabRows = sizeof qrysubcmdtab / sizeof qrysubcmdtab[0];

// Only ARCHIVE brings options of its own; the four file-space words lead to the same code, so it
// does not matter which of them a short form such as F matches.
const CmdTableEntry delsubcmdtab[] = {
    {"ACCESS", 2, SUBCMD_ACCESS, nullptr},      {"ARCHIVE", 2, SUBCMD_ARCHIVE, deleteArchiveOpts},
    {"FILESPACE", 1, SUBCMD_FILESPACE, nullptr}, {"FILESYSTEM", 1, SUBCMD_FILESPACE, nullptr},
    {"DRIVE", 1, SUBCMD_FILESPACE, nullptr},     {"VOLUME", 1, SUBCMD_FILESPACE, nullptr},
};
const u32 delsubcmdtabRows = sizeof delsubcmdtab / sizeof delsubcmdtab[0];

// Neither row has a list, so SET accepts only the common options.
const CmdTableEntry setsubcmdtab[] = {
    {"ACCESS", 1, SUBCMD_ACCESS, nullptr},
    {"PASSWORD", 1, SUBCMD_PASSWORD, nullptr},
};
const u32 setsubcmdtabRows = sizeof setsubcmdtab / sizeof setsubcmdtab[0];

const CmdTableEntry cancelsubcmdtab[] = {{"RESTORE", 1, SUBCMD_RESTORE, nullptr}};
const u32 cancelsubcmdtabRows = 1;
const CmdTableEntry restartsubcmdtab[] = {{"RESTORE", 1, SUBCMD_RESTORE, nullptr}};
const u32 restartsubcmdtabRows = 1;

// The words and numbers agree with the SET row of cmdTable, the PASSWORD row of setsubcmdtab and
// the PASSWORD test in remakeCmdLine. When a spelling or minimum changes there, change it here
// too, or a password could be accepted by the parser in a form this rule does not cover.
const PsSecretRule clcSecretRule = {"PASSWORD", 3, "-", "SET", 3, "PASSWORD", 1, 0, 0};

namespace {
// Value slots of clcLocalOptions, one per row in the same order.
char* localValues[CLC_LOCAL_OPTIONS];
} // namespace

// The extra last row, with a null keyword, marks the end of the table; a new option needs a higher
// CLC_LOCAL_OPTIONS and a slot of its own.
PreScanRow clcLocalOptions[CLC_LOCAL_OPTIONS + 1] = {
    {"OPTFILE", &localValues[0], 7},          {"USELARGEBUFFERS", &localValues[1], 6},
    {"LARGECOMMBUFFERS", &localValues[2], 8}, {"TRACEMAX", &localValues[3], 6},
    {"TRACEFILE", &localValues[4], 7},        {"CLUSTERNODE", &localValues[5], 7},
    {"NODENAME", &localValues[6], 3},         {nullptr, nullptr, 0},
};

// ---- Keyword look-up ----

namespace {

// Text that does not fit is cut to size - 1 characters before it is put in upper case; the input
// itself stays unchanged.
void upperCopy(const char* in, char* out, size_t size)
{
    std::snprintf(out, size, "%s", in);
    StrUpper(out);
}

} // namespace

// Returns the CMD_* code of the first matching row, or 0 when none matches. *row is written only
// on a table match: for the escape character and for 0 it keeps the caller's value, so it must not
// be used as an index then.
u32 ParseCommand(const char* word, u32* row)
{
    if (word[0] == CLC_ESC)
        return CMD_ESCAPE;
    char upper[CLC_TOKEN_SIZE];
    upperCopy(word, upper, sizeof upper);
    for (u32 i = 0; i < cmdTableRows; ++i) {
        if (Abbrev(upper, cmdTable[i].keyword, cmdTable[i].minimum)) {
            // SCHEDULE cannot be started from inside a running command. The 0 makes it look like
            // an unknown word to the caller.
            if (cmdTable[i].code == CMD_SCHEDULE && bvtcCb.cmdRunning == 1)
                return 0;
            *row = i;
            return cmdTable[i].code;
        }
    }
    return 0;
}

// Unlike ParseCommand, it sets *row in both cases: the index on a match, -1 with a return of 0
// otherwise.
u32 ParseSubCommand(const char* word, const CmdTableEntry* table, u32 rows, i32* row)
{
    char upper[CLC_TOKEN_SIZE];
    upperCopy(word, upper, sizeof upper);
    for (u32 i = 0; i < rows; ++i) {
        if (Abbrev(upper, table[i].keyword, table[i].minimum)) {
            *row = (i32)i;
            return table[i].code;
        }
    }
    *row = -1;
    return 0;
}

// ---- Persistent options ----

namespace {

// The four options whose values are put back before each new command line, so that a change made
// on one line does not carry over to the next.
struct PersistentOptions {
    i32 replace;
    i32 subdir;
    optBool promptOnScroll;
    i32 scrollLines;
};
PersistentOptions persistentoptionBlockDefault;
// False until the first full parse has saved the options; decides there between saving and
// restoring.
bool persistentSaved = false;

} // namespace

// Copies the four options between the option block and the saved set. Any argument other than
// CLC_PERSIST_RESTORE saves. Restoring before anything was saved would write the zeros of load
// time into the option block; persistentSaved keeps clcParseCmdLine from doing so.
void SetPersistentOptionBlock(int restore)
{
    optionBlock* opts = optGetOptionP(optionObjectP);
    if (opts == nullptr)
        return;
    PersistentOptions& p = persistentoptionBlockDefault;
    if (restore == CLC_PERSIST_RESTORE) {
        opts->replace = p.replace;
        opts->subdir = p.subdir;
        opts->PromptOnScroll = p.promptOnScroll;
        opts->ScrollLines = p.scrollLines;
    } else {
        p.replace = opts->replace;
        p.subdir = opts->subdir;
        p.promptOnScroll = opts->PromptOnScroll;
        p.scrollLines = opts->ScrollLines;
    }
}

// The next full parse then saves the values in force as the new base instead of putting the old
// ones back.
void clcResetPersistentOptions() { persistentSaved = false; }

// When the check succeeds, the options in force at that moment become the saved set that later
// lines start from. A failure is only traced: the function returns nothing, so the parse goes on.
void clcParseCheckSession()
{
    if (bvtcCb.session == nullptr)
        return;
    int rc = CheckSession(bvtcCb.session, 1);
    if (rc == 0)
        SetPersistentOptionBlock(CLC_PERSIST_SAVE);
    else if (Trace[TR_GENERAL])
        trPrintf(TR_POS, "clcParseCheckSession: CheckSession gave %d\n", rc);
}

// ---- Line input ----

namespace {
// Called by argSetup when standard input ends, just before the program exits; null means no call.
clcEndOfInputHook endOfInputHook = nullptr;
} // namespace

void clcSetEndOfInputHook(clcEndOfInputHook hook) { endOfInputHook = hook; }

// Reads one line from the top macro file, the line editor or standard input, in that order of
// preference, and strips its newline and leading blanks. The buffer must hold BVTC_CMDLINE_SIZE
// bytes. It is empty for every result but ARG_LINE_READY. At the end of standard input the program
// exits from here.
int argSetup(char* buffer)
{
    bvtcCB& cb = bvtcCb;
    bool fromMacro = cb.macroDepth > 0;
    // Lines from a macro file or a redirected input get no prompt.
    bool interactive = !fromMacro && !clUtIsStdinRedirected();
    int promptWidth = 0;
    if (interactive) {
        // The printed width is passed on to the editor, which has to know where the input begins
        // on the screen line.
        promptWidth = nlprintf(MSG_PROMPT);
        std::fflush(stdout);
    }
    buffer[0] = '\0';
    char* got;
    if (fromMacro)
        got = std::fgets(buffer, (int)BVTC_CMDLINE_SIZE, cb.input);
    else if (cb.editor != nullptr)
        got = Edit(cb.editor, buffer, (u32)BVTC_CMDLINE_SIZE, promptWidth);
    else
        got = std::fgets(buffer, (int)BVTC_CMDLINE_SIZE, stdin);

    // Must come before the end-of-input branch: otherwise a stop request would close the macro
    // file or exit the program from here.
    if (got == nullptr && kxStopRequested()) {
        // The read was interrupted by a stop request: the main flow ends
        // the program; nothing was read.
        std::clearerr(fromMacro ? cb.input : stdin);
        buffer[0] = '\0';
        return ARG_LINE_BLANK;
    }
    if (got == nullptr) {
        // Goes back to the file that called this macro. With two files open, depth falls to 1 and
        // input becomes macroFiles[0]; with one open, depth falls to 0 and input is standard input
        // again.
        if (fromMacro) {
            std::fclose(cb.input);
            cb.macroFiles[--cb.macroDepth] = nullptr;
            cb.input = cb.macroDepth > 0 ? cb.macroFiles[cb.macroDepth - 1] : stdin;
            buffer[0] = '\0';
            return ARG_MACRO_ENDED;
        }
        if (!clUtIsStdinRedirected())
            nlprintf(MSG_END_OF_INPUT);
        // The last chance for the caller's clean-up, since clUtExit ends the program on the next
        // step.
        if (endOfInputHook != nullptr)
            endOfInputHook();
        clUtExit(0);
    }

    size_t len = std::strlen(buffer);
    // Only fgets cuts a long line and leaves its rest in the stream; a line from the editor is not
    // tested for this.
    bool fgetsRead = fromMacro || cb.editor == nullptr;
    // A full buffer holds 2047 characters. Without a newline as the last of them the line counts
    // as too long, even when the file happens to end exactly there.
    if (fgetsRead && len == BVTC_CMDLINE_SIZE - 1 && buffer[len - 1] != '\n') {
        // The line does not fit: the rest is read and dropped so that it
        // cannot run as a command of its own, and the line is refused.
        FILE* in = fromMacro ? cb.input : stdin;
        int ch;
        while ((ch = std::fgetc(in)) != EOF && ch != '\n') {
        }
        char shown[SHOWN_TEXT + 1];
        std::snprintf(shown, sizeof shown, "%s", buffer);
        nlfprintf(stderr, MSG_INVALID_OPTION, shown);
        buffer[0] = '\0';
        return ARG_LINE_TOO_LONG;
    }
    // Echoes macro lines, so that the output shows which command ran. The text shown has passed
    // through clcSecretRule first, while the parser goes on with the line in buffer.
    if (cb.verbose == 1 && fromMacro) {
        char shown[BVTC_CMDLINE_SIZE];
        psMaskSecrets(buffer, &clcSecretRule, shown, sizeof shown);
        std::fputs(shown, stdout);
        // The last line of a macro file may lack its newline; one is added so that the command's
        // output starts on a new line.
        if (len == 0 || buffer[len - 1] != '\n')
            std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    if (len > 0 && buffer[len - 1] == '\n')
        buffer[--len] = '\0';
    size_t lead = 0;
    while (buffer[lead] == ' ' || buffer[lead] == '\t')
        ++lead;
    // The count includes the closing NUL. For two blanks and QUIT, len is 6 and lead is 2, so 5
    // bytes move: four letters and the NUL. The ranges overlap, hence memmove.
    if (lead > 0)
        std::memmove(buffer, buffer + lead, len - lead + 1);
    return buffer[0] == '\0' ? ARG_LINE_BLANK : ARG_LINE_READY;
}

namespace {

// Appends text to buffer when it fits; false (buffer unchanged) when not.
bool append(char* buffer, size_t size, size_t& used, const char* text, size_t n)
{
    // Keeps one byte for the NUL: with size 10 and 4 used, 5 more characters fit and 6 do not.
    if (used + n >= size)
        return false;
    std::memcpy(buffer + used, text, n);
    used += n;
    buffer[used] = '\0';
    return true;
}

bool appendStr(char* buffer, size_t size, size_t& used, const char* text)
{
    return append(buffer, size, used, text, std::strlen(text));
}

} // namespace

// Joins the arguments after the program name into one line that the parser can split again the
// same way, putting back the quotes the shell removed. Each argument is followed by a blank.
// Returns -1 with an empty buffer when the line does not fit; nothing is cut short. It also
// changes argv: a password argument is ended at its '='.
int remakeCmdLine(int argc, char** argv, char* buffer, size_t size)
{
    size_t used = 0;
    buffer[0] = '\0';
    bool ok = true;
    for (int i = 1; i < argc && ok; ++i) {
        char* arg = argv[i];
        const char* eq = std::strchr(arg, '=');
        bool isOption = arg[0] == '-';
        bool hasBlank = std::strpbrk(arg, " \t") != nullptr;
        // Only the value is quoted, because parseOption looks for the quote right behind '='. The
        // argument -description=my files becomes -description="my files". An argument with a blank
        // but no '=' is quoted as a whole.
        if (hasBlank && isOption && eq != nullptr) {
            ok = append(buffer, size, used, arg, (size_t)(eq - arg)) && appendStr(buffer, size, used, "=\"") &&
                 appendStr(buffer, size, used, eq + 1) && appendStr(buffer, size, used, "\"");
        } else if (hasBlank) {
            ok = appendStr(buffer, size, used, "\"") && appendStr(buffer, size, used, arg) &&
                 appendStr(buffer, size, used, "\"");
        } else {
            ok = appendStr(buffer, size, used, arg);
        }
        ok = ok && appendStr(buffer, size, used, " ");
        // Comes after the argument was copied into buffer, because ending it at '=' first would
        // lose the value for the parser.
        if (isOption && eq != nullptr) {
            char keyword[CLC_TOKEN_SIZE];
            // Leaves out the leading '-': in -pass=x the '=' is at index 5, so klen is 4. isOption
            // guarantees that the '=' is at index 1 or later, so the subtraction cannot wrap.
            size_t klen = (size_t)(eq - arg) - 1;
            if (klen < sizeof keyword) {
                std::memcpy(keyword, arg + 1, klen);
                keyword[klen] = '\0';
                StrUpper(keyword);
                if (Abbrev(keyword, "PASSWORD", 3))
                    arg[eq - arg] = '\0'; // the password leaves the process's argument list
            }
        }
    }
    if (!ok) {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}

// Opens the file named by the first operand and makes it the current input; it runs nothing
// itself. The lines are fetched by later argSetup calls, which also close the file at its end. On
// failure it returns -1 and leaves the macro stack as it was.
int BvcMacro()
{
    bvtcCB& cb = bvtcCb;
    // Tested before the file is opened, since macroFiles has no slot for another one; a macro that
    // calls itself ends here too.
    if (cb.macroDepth >= BVTC_MAX_MACRO_DEPTH) {
        nlfprintf(stderr, MSG_MACRO_TOO_DEEP);
        return -1;
    }
    if (cb.operandCount < 1 || cb.operands == nullptr || cb.operands[0] == nullptr) {
        nlfprintf(stderr, MSG_MACRO_NO_NAME);
        return -1;
    }
    // The e in the mode sets close-on-exec, so programs started by the client do not inherit the
    // file.
    FILE* f = std::fopen(cb.operands[0], "re");
    if (f == nullptr) {
        nlfprintf(stderr, MSG_MACRO_NOT_OPENED, cb.operands[0]);
        return -1;
    }
    // The file is stored at the old depth and the depth then raised, so the top file is at
    // macroDepth - 1, where argSetup looks for it.
    cb.macroFiles[cb.macroDepth++] = f;
    cb.input = f;
    return 0;
}

// ---- The parse ----

namespace {

// Operands a command takes (after its subcommand, when it has one).
struct OperandRule {
    int max;    // -1: none allowed
    bool check; // the session check runs before each is added
};

// The limits leave out the subcommand word, although it occupies the first operand slot; the
// caller subtracts it. sub matters only for QUERY, DELETE and SET.
OperandRule operandRule(u32 command, u32 sub)
{
    switch (command) {
    case CMD_INCREMENTAL:
    case CMD_SELECTIVE:
    case CMD_ARCHIVE:
    case CMD_QUIT:
        return {(int)CLC_MAX_TRANSFER_OPERANDS, true};
    case CMD_RESTORE:
    case CMD_RETRIEVE:
        return {(int)CLC_MAX_RESTORE_OPERANDS, true};
    case CMD_QUERY:
        switch (sub) {
        case SUBCMD_ARCHIVE:
        case SUBCMD_BACKUP:
        case SUBCMD_SESSION:
        case SUBCMD_DEVELOPERS:
        case SUBCMD_INCLEXCL:
        case SUBCMD_TSA:
            return {1, true};
        default:
            return {-1, false};
        }
    case CMD_DELETE:
        return sub == SUBCMD_ARCHIVE ? OperandRule{1, false} : OperandRule{-1, false};
    case CMD_SET:
        if (sub == SUBCMD_ACCESS)
            return {(int)CLC_MAX_SET_ACCESS_OPERANDS, false};
        // Any subcommand other than ACCESS, which by setsubcmdtab can only be PASSWORD.
        return {(int)CLC_MAX_SET_PASSWORD_OPERANDS, false};
    case CMD_MACRO:
    case CMD_SCHEDULE:
        return {1, false};
    default: // HELP, LOOP, CANCEL RESTORE, RESTART RESTORE
        return {-1, false};
    }
}

// The subcommand table of a command that takes one; null for the others.
const CmdTableEntry* subTableOf(u32 command, u32* rows)
{
    switch (command) {
    case CMD_QUERY: *rows = qrysubcmdtabRows; return qrysubcmdtab;
    case CMD_DELETE: *rows = delsubcmdtabRows; return delsubcmdtab;
    case CMD_SET: *rows = setsubcmdtabRows; return setsubcmdtab;
    case CMD_CANCEL: *rows = cancelsubcmdtabRows; return cancelsubcmdtab;
    case CMD_RESTART: *rows = restartsubcmdtabRows; return restartsubcmdtab;
    default: *rows = 0; return nullptr;
    }
}

// A null list counts as empty, so callers may pass the list of a row that has none.
bool inList(const u16* list, u16 id)
{
    for (; list != nullptr && *list != 0; ++list) {
        if (*list == id)
            return true;
    }
    return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A text cut for display in a message.
struct Shown {
    char text[SHOWN_TEXT + 1];
    explicit Shown(const char* s, size_t n = SHOWN_TEXT)
    {
        if (n > SHOWN_TEXT)
            n = SHOWN_TEXT;
        // strnlen stops at n, so a piece out of the middle of a longer line can be shown without
        // ending it there first.
        size_t len = strnlen(s, n);
        std::memcpy(text, s, len);
        text[len] = '\0';
    }
};

// The option as written, up to its first blank or tab.
Shown optionAsWritten(const char* start) { return Shown(start, std::strcspn(start, " \t")); }

// What one parse carries from token to token. cmdRow stays null for an escape command and subRow
// for a command without subcommands, so both are tested before use in parseOption.
struct ParseState {
    bvtcCB& cb;
    optionBlock* opts;
    const CmdTableEntry* cmdRow = nullptr;
    const CmdTableEntry* subRow = nullptr;
};

// Runs before the line is read, so nothing from the last command reaches the next one through
// these fields. cmdLine is left alone on purpose: readInput reuses its text.
void resetControlBlock(bvtcCB& cb, optionBlock* opts)
{
    cb.command = 0;
    cb.subCommand = 0;
    cb.preservePath = BVTC_PP_PARTIAL;
    cb.traceStatusSel = BVTC_TRSEL_ALL;
    cb.inactive = cb.dirsOnly = cb.filesOnly = cb.latest = cb.pick = 0;
    cb.restartRestore = cb.detail = 0;
    cb.ifNewer = cb.deleteFiles = cb.incrByDate = cb.volInformation = cb.noPrompt = 0;
    cb.fromDateGiven = cb.toDateGiven = cb.pitDateGiven = 0;
    cb.fromDate.hour = cb.fromDate.minute = cb.fromDate.second = 0;
    // The from time starts at 00:00:00 and the other two end at 23:59:59, so a date given without
    // a time covers that whole day.
    cb.toDate.hour = cb.pitDate.hour = 23;
    cb.toDate.minute = cb.pitDate.minute = 59;
    cb.toDate.second = cb.pitDate.second = 59;
    cb.fromNode[0] = '\0';
    cb.fromOwner[0] = '\0';
    // mcName is a copy owned by the option block, made for ARCHMC in clientOnlyOption. It is set
    // to null after it is freed, so that the next parse does not free it again.
    if (opts->archMC.mcName != nullptr)
        BVT_FREE(opts->archMC.mcName);
    opts->archMC.mcName = nullptr;
    opts->archMC.mcP = nullptr;
}

// The PRESERVEPATH words and their values; 0xFFFF when none matches.
u16 preservePathValue(const char* value)
{
    // Searched from the top, so N or NO means NONE, and NOBASE must be written in full with its
    // six letters.
    static const struct {
        const char* word;
        u32 minimum;
        u16 pp;
    } words[] = {
        {"COMPLETE", 1, BVTC_PP_COMPLETE}, {"ALL", 3, BVTC_PP_COMPLETE},  {"PARTIAL", 1, BVTC_PP_PARTIAL},
        {"SUBTREE", 3, BVTC_PP_PARTIAL},   {"NONE", 1, BVTC_PP_NONE},     {"FLATTEN", 4, BVTC_PP_NONE},
        {"NOBASE", 6, BVTC_PP_NOBASE},
    };
    char upper[CLC_TOKEN_SIZE];
    upperCopy(value, upper, sizeof upper);
    for (const auto& w : words) {
        if (Abbrev(upper, w.word, w.minimum))
            return w.pp;
    }
    // Zero cannot stand for no match, because it is the value of BVTC_PP_NONE.
    return 0xFFFF;
}

// A name option's value: 1 to 64 characters.
int storeName(char* out, const char* value)
{
    size_t len = std::strlen(value);
    if (len == 0 || len >= BVTC_NAME_SIZE) {
        Shown s(value);
        nlfprintf(stderr, MSG_INVALID_OPTION, s.text);
        return CLC_RC_ERROR;
    }
    // At most 64 characters and the NUL, which fill the 65 bytes of BVTC_NAME_SIZE.
    std::memcpy(out, value, len + 1);
    return RC_OK;
}

// A date and its time share one nfDate, each option filling its part. given is null for the time
// options, so a time alone does not mark the date as given. On failure the message names the
// keyword, not the value.
int dateOption(const char* keyword, const char* value, nfDate* date, bool timeOnly, u32* given)
{
    int rc = timeOnly ? timeParse(value, date) : dateParse(value, date);
    if (rc != 0) {
        nlfprintf(stderr, MSG_INVALID_OPTION, keyword);
        return CLC_RC_ERROR;
    }
    if (given != nullptr)
        *given = 1;
    return RC_OK;
}

// The options the parser keeps in the control block itself.
int clientOnlyOption(ParseState& st, u16 id, const char* keyword, const char* value)
{
    bvtcCB& cb = st.cb;
    switch (id) {
    case OPT_ALL: cb.traceStatusSel = BVTC_TRSEL_ALL; break;
    case OPT_OFF: cb.traceStatusSel = BVTC_TRSEL_DISABLED; break;
    case OPT_ON: cb.traceStatusSel = BVTC_TRSEL_ENABLED; break;
    case OPT_ARCHMC: {
        if (value[0] == '\0') {
            nlfprintf(stderr, MSG_INVALID_OPTION, value);
            return CLC_RC_ERROR;
        }
        char* copy = BVT_STRDUP(value);
        if (copy == nullptr) {
            nlfprintf(stderr, MSG_NO_MEMORY_ARCHMC);
            return CLC_RC_ERROR;
        }
        StrUpper(copy);
        // The old value is freed only once the new copy exists, so running out of memory keeps the
        // earlier one. This also covers ARCHMC given twice on a line: the last one counts.
        if (st.opts->archMC.mcName != nullptr)
            BVT_FREE(st.opts->archMC.mcName);
        st.opts->archMC.mcName = copy;
        break;
    }
    case OPT_DELETEFILES: cb.deleteFiles = 1; break;
    case OPT_DESCRIPTION: {
        // A longer text is cut at 254 characters without a message.
        size_t n = strnlen(value, BVTC_DESCRIPTION_MAX);
        std::memcpy(cb.description, value, n);
        cb.description[n] = '\0';
        break;
    }
    case OPT_DETAIL: cb.detail = 1; break;
    case OPT_DIRSONLY: cb.dirsOnly = 1; break;
    case OPT_FILESONLY: cb.filesOnly = 1; break;
    case OPT_FROMDATE: return dateOption(keyword, value, &cb.fromDate, false, &cb.fromDateGiven);
    case OPT_FROMTIME: return dateOption(keyword, value, &cb.fromDate, true, nullptr);
    case OPT_TODATE: return dateOption(keyword, value, &cb.toDate, false, &cb.toDateGiven);
    case OPT_TOTIME: return dateOption(keyword, value, &cb.toDate, true, nullptr);
    case OPT_PITDATE: return dateOption(keyword, value, &cb.pitDate, false, &cb.pitDateGiven);
    case OPT_PITTIME: return dateOption(keyword, value, &cb.pitDate, true, nullptr);
    case OPT_FROMNODE: return storeName(cb.fromNode, value);
    case OPT_FROMOWNER: return storeName(cb.fromOwner, value);
    case OPT_IFNEWER: cb.ifNewer = 1; break;
    case OPT_INACTIVE: cb.inactive = 1; break;
    case OPT_INCRBYDATE: cb.incrByDate = 1; break;
    case OPT_LATEST: cb.latest = 1; break;
    case OPT_NOPROMPT: cb.noPrompt = 1; break;
    // Takes effect at once, while the line is still being parsed; the other cases only store
    // values for the command to read later.
    case OPT_NOTRACE: trReset(); break;
    case OPT_PICK: cb.pick = 1; break;
    case OPT_PRESERVEPATH: {
        u16 pp = preservePathValue(value);
        if (pp == 0xFFFF) {
            // Goes to standard output, unlike the other refusals here, and returns
            // CLC_RC_BAD_OPTION instead of CLC_RC_ERROR.
            nlprintf(MSG_BAD_VALUE);
            return CLC_RC_BAD_OPTION;
        }
        cb.preservePath = pp;
        break;
    }
    case OPT_VOLINFORMATION: cb.volInformation = 1; break;
    default: break;
    }
    return RC_OK;
}

// Relies on the client-only ids forming one unbroken range from OPT_ALL to OPT_PITTIME; an id
// added inside it goes to clientOnlyOption, which ignores ids it has no case for.
bool isClientOnly(u16 id) { return id >= OPT_ALL && id <= OPT_PITTIME; }

// One option token at *cursor (its '-'); *cursor is left behind it.
int parseOption(ParseState& st, char** cursor)
{
    char* start = *cursor;
    char* p = start + 1;
    // The keyword ends at '=' or at a blank: for -subdir=yes klen is 6 and p then stands on the
    // '='.
    size_t klen = std::strcspn(p, "= \t");
    char keyword[CLC_TOKEN_SIZE];
    char value[CLC_TOKEN_SIZE];
    if (klen >= sizeof keyword) {
        Shown s = optionAsWritten(start);
        nlfprintf(stderr, MSG_INVALID_OPTION, s.text);
        return CLC_RC_ERROR;
    }
    std::memcpy(keyword, p, klen);
    keyword[klen] = '\0';
    p += klen;
    value[0] = '\0';
    if (*p == '=') {
        ++p;
        // A blank right after '=' is an empty value, not the start of the
        // next token.
        if (*p != '\0' && !isBlank(*p)) {
            // Lets a value hold blanks when it is quoted. p is moved behind the value, and the
            // cursor follows it even on failure.
            int rc = GetQuotedToken(&p, value, sizeof value);
            if (rc == RC_TEXT_TOO_LONG) {
                Shown s = optionAsWritten(start);
                nlfprintf(stderr, MSG_INVALID_OPTION, s.text);
                *cursor = p;
                return CLC_RC_ERROR;
            }
            if (rc != 0) {
                Shown s = optionAsWritten(start);
                nlfprintf(stderr, MSG_UNCLOSED_QUOTE, s.text);
                *cursor = p;
                return rc;
            }
        }
    } else {
        p += std::strcspn(p, " \t");
    }
    *cursor = p;

    // The look-up and the messages that name the keyword use the upper-case form; the value keeps
    // its case.
    StrUpper(keyword);
    u16 id = optGetOptionId(keyword);
    if (Trace[TR_GENERAL]) {
        // Keeps the password out of the trace; for other options the value is written there.
        if (id == OPT_PASSWORD)
            trPrintf(TR_POS, "Argument is: '%s', value: '%s'\n", keyword, "(not shown)");
        else if (value[0] != '\0')
            trPrintf(TR_POS, "Argument is: '%s', value: '%s'\n", keyword, value);
        else
            trPrintf(TR_POS, "Argument is: '%s', %s\n", keyword, "No value supplied");
    }
    // LANGUAGE is refused here with the same message as a keyword that has no usable id.
    if (id >= OPT_ID_LIMIT - 1 || id == OPT_LANGUAGE) {
        nlfprintf(stderr, MSG_INVALID_OPTION, keyword);
        return CLC_RC_BAD_OPTION;
    }
    // Refused in the loop and in a scheduled line alike: they would move the
    // session to another node or server.
    if ((st.cb.loopMode == 1 || nlsGlobalObject.schedLogMode == 1) &&
        (id == OPT_MACHINENAME || id == OPT_NODENAME || id == OPT_SERVERNAME || id == OPT_TCPPORT ||
         id == OPT_TCPSERVERADDRESS || id == OPT_COMMMETHOD)) {
        nlfprintf(stderr, MSG_LOOP_REFUSED, keyword);
        return CLC_RC_BAD_OPTION;
    }
    if (!inList(commonOpts, id)) {
        // The command's list is tried first and the subcommand's only when the command has none.
        // In QUERY BACKUP the QUERY row has a null list, so queryBackupOpts decides.
        const u16* list = st.cmdRow != nullptr ? st.cmdRow->opts : nullptr;
        if (list == nullptr && st.subRow != nullptr)
            list = st.subRow->opts;
        if (!inList(list, id)) {
            const char* cmdWord = st.cmdRow != nullptr ? st.cmdRow->keyword : "";
            nlfprintf(stderr, MSG_OPTION_NOT_ALLOWED, keyword, cmdWord);
            // The code tells two cases apart: no list of its own to look in, or a list that does
            // not contain the option.
            return list == nullptr ? CLC_RC_BAD_OPTION : CLC_RC_ERROR;
        }
    }
    if (isClientOnly(id))
        return clientOnlyOption(st, id, keyword, value);
    // Accepted but not applied at this point, so giving one is no error; OPTFILE and NODENAME are
    // also rows of clcLocalOptions.
    if (id == OPT_OPTFILE || id == OPT_NODENAME || (id >= OPT_POSTNSCHEDULECMD && id <= OPT_PRESCHEDULECMD))
        return RC_OK;
    char keywordBuf[OPT_TOKEN_SIZE];
    std::snprintf(keywordBuf, sizeof keywordBuf, "%s", keyword);
    // The remaining options are checked and stored by the option object, the same one that holds
    // the four persistent options. Its return code goes to the caller unchanged.
    int rc = optionObjectP->optValidateOption(optionObjectP, value, keywordBuf, 0, 1, OPT_SRC_APPL);
    if (rc != 0) {
        Shown s = optionAsWritten(start);
        nlfprintf(stderr, MSG_INVALID_OPTION, s.text);
        return rc;
    }
    return RC_OK;
}

// The next token at *cursor into word; false after the message when it is
// too long or an unclosed quote. *rc gets the code.
bool readWord(char** cursor, char* word, int* rc)
{
    // Kept for the messages, because GetQuotedToken moves the cursor.
    char* start = *cursor;
    if (*start == '"' || *start == '\'') {
        int r = GetQuotedToken(cursor, word, CLC_TOKEN_SIZE);
        if (r == RC_TEXT_TOO_LONG) {
            Shown s(start);
            nlfprintf(stderr, MSG_INVALID_OPTION, s.text);
            *rc = CLC_RC_ERROR;
            return false;
        }
        if (r != 0) {
            Shown s(start);
            nlfprintf(stderr, MSG_UNCLOSED_QUOTE, s.text);
            *rc = r;
            return false;
        }
        return true;
    }
    size_t len = std::strcspn(start, " \t");
    // The limit leaves room for the NUL. The cursor stays on the refused word.
    if (len >= CLC_TOKEN_SIZE) {
        Shown s(start);
        nlfprintf(stderr, MSG_INVALID_OPTION, s.text);
        *rc = CLC_RC_ERROR;
        return false;
    }
    std::memcpy(word, start, len);
    word[len] = '\0';
    *cursor = start + len;
    return true;
}

// Reads the token at *cursor and leaves it terminated in place in the
// command line, without its quotes; the in-place text.
char* takeInPlace(char** cursor, int* rc)
{
    // The text returned lies inside cmdLine, so operands can point to it without an allocation; it
    // is valid until cmdLine is filled again. Returns null after a message, with *rc set.
    char* start = *cursor;
    char word[CLC_TOKEN_SIZE];
    if (!readWord(cursor, word, rc))
        return nullptr;
    // The unquoted text is never longer than what it was read from, so it
    // fits at start and ends at or before the cursor.
    size_t len = std::strlen(word);
    char* end = *cursor;
    // Read before the text is ended, because that NUL may fall on this very blank.
    bool blankAtEnd = isBlank(*end);
    std::memmove(start, word, len);
    start[len] = '\0';
    // In abc def the NUL replaces the blank after abc, and a cursor left there would look like the
    // end of the line, so it steps over it. For a quoted "a b" the NUL lands two places before the
    // cursor and nothing needs skipping. At the real end of the line the cursor stays on the NUL.
    if (start + len == end && blankAtEnd)
        *cursor = end + 1;
    return start;
}

// Sets the command from the option bvtcDefaultCommand. An empty value, an unknown word and an
// escape command are all refused; an escape has no row in cmdTable to point to.
int lookUpDefault(ParseState& st)
{
    const char* def = st.opts->bvtcDefaultCommand;
    u32 row = 0;
    u32 code = def[0] != '\0' ? ParseCommand(def, &row) : 0;
    if (code == 0 || code == CMD_ESCAPE) {
        nlprintf(MSG_BAD_COMMAND, def);
        return CLC_RC_ERROR;
    }
    st.cb.command = code;
    st.cmdRow = &cmdTable[row];
    return RC_OK;
}

// Fills cmdLine from one of three sources: the next interactive or macro line, the single string
// of a scheduled command in argv[0], or the program's arguments. The first two replace the old
// text.
int readInput(bvtcCB& cb, int argc, char** argv)
{
    if (cb.loopMode == 1 || cb.macroDepth > 0) {
        int rc = argSetup(cb.cmdLine);
        if (rc == ARG_LINE_BLANK)
            return CLC_RC_BLANK_OR_CONFLICT;
        if (rc == ARG_LINE_TOO_LONG)
            return CLC_RC_ERROR;
        // A private code, used only between here and clcParseCmdLine, which turns it into RC_OK.
        if (rc == ARG_MACRO_ENDED)
            return 1000; // nothing to parse: the caller returns 0
        return RC_OK;
    }
    if (nlsGlobalObject.schedLogMode == 1) {
        const char* line = argc >= 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "";
        size_t len = std::strlen(line);
        if (len >= BVTC_CMDLINE_SIZE) {
            Shown s(line);
            nlfprintf(stderr, MSG_INVALID_OPTION, s.text);
            cb.cmdLine[0] = '\0';
            return CLC_RC_ERROR;
        }
        std::memcpy(cb.cmdLine, line, len + 1);
        return RC_OK;
    }
    // Text already in cmdLine is kept, so a pre-scan call and the full parse after it work on the
    // same line. Rebuilding it would lose a password, since remakeCmdLine cuts that argument in
    // argv.
    if (cb.cmdLine[0] == '\0' && remakeCmdLine(argc, argv, cb.cmdLine, BVTC_CMDLINE_SIZE) != 0) {
        Shown s(argc > 1 ? argv[1] : "");
        nlfprintf(stderr, MSG_INVALID_OPTION, s.text);
        return CLC_RC_ERROR;
    }
    return RC_OK;
}

} // namespace

// With a table it only fills cmdLine and hands it to clPreScan. Without one it does the full
// parse: the first word is the command, the next the subcommand if the command takes one, and the
// rest are options and operands in any order. The results are left in bvtcCb and the option block,
// and the line itself is cut up in place. A return other than RC_OK can leave them partly filled.
int clcParseCmdLine(int argc, char** argv, PreScanRow* table)
{
    bvtcCB& cb = bvtcCb;
    optionBlock* opts = optGetOptionP(optionObjectP);
    if (opts == nullptr)
        return CLC_RC_ERROR;
    resetControlBlock(cb, opts);

    int rc = readInput(cb, argc, argv);
    // The macro file has ended and command is still 0, so the caller has nothing to run and simply
    // asks for the next line.
    if (rc == 1000)
        return RC_OK;
    if (rc != RC_OK)
        return rc;

    // Returns before the persistent options are touched, so the first full parse is the one that
    // saves them.
    if (table != nullptr)
        return clPreScan(table, cb.cmdLine);

    // Must happen before any option of this line is applied: otherwise the first line's own values
    // would be saved as the base, or a restore would undo what the line has just set.
    if (!persistentSaved) {
        SetPersistentOptionBlock(CLC_PERSIST_SAVE);
        persistentSaved = true;
    } else {
        SetPersistentOptionBlock(CLC_PERSIST_RESTORE);
    }

    ParseState st{cb, opts};
    bool interactive = cb.loopMode == 1 || cb.macroDepth > 0;
    cb.operandCount = 0;
    char* cur = cb.cmdLine;
    for (;;) {
        // Runs on every pass, before a token is taken. A pass adds at most one entry to operands,
        // so the slot it needs is there. The copies are needed because the function works on u32
        // counts, while the fields are signed.
        u32 used = (u32)cb.operandCount, slots = (u32)cb.operandSlots;
        if (getParsingSpace(&cb.operands, &used, &slots) != 0) {
            // Both counts are cleared, so that nothing reads operands through old numbers after
            // the failure.
            cb.operandCount = cb.operandSlots = 0;
            nlfprintf(stderr, MSG_NO_MEMORY);
            return RC_NO_MEMORY;
        }
        cb.operandSlots = (i32)slots;

        while (isBlank(*cur))
            ++cur;
        if (*cur == '\0') {
            // A program start without arguments runs the default command; an interactive or macro
            // line does not.
            if (cb.command == 0 && !interactive) {
                if ((rc = lookUpDefault(st)) != RC_OK)
                    return rc;
            }
            break;
        }

        if (cb.command == 0) {
            char word[CLC_TOKEN_SIZE];
            char* wordStart = cur;
            if (!readWord(&cur, word, &rc))
                return rc;
            u32 row = 0;
            u32 code = ParseCommand(word, &row);
            if (code == 0) {
                // A scheduled line never falls back on the default command.
                if (interactive || nlsGlobalObject.schedLogMode == 1) {
                    nlprintf(MSG_BAD_COMMAND, word);
                    return CLC_RC_ERROR;
                }
                if ((rc = lookUpDefault(st)) != RC_OK)
                    return rc;
                // Started with -subdir=yes alone, the word matches no command, so the default
                // command is set and the cursor goes back for the same word to be parsed as its
                // option.
                cur = wordStart; // the word belongs to the default command
            } else {
                cb.command = code;
                // ParseCommand leaves row unset for an escape command, so there is no table row to
                // point to.
                st.cmdRow = code == CMD_ESCAPE ? nullptr : &cmdTable[row];
            }
            u32 subRows = 0;
            const CmdTableEntry* subTable = subTableOf(cb.command, &subRows);
            if (subTable == nullptr)
                continue;
            while (isBlank(*cur))
                ++cur;
            // An option, a double quote or the end of the line here means that the subcommand is
            // missing.
            if (*cur == '-' || *cur == '"' || *cur == '\0') {
                nlprintf(MSG_NO_SUBCOMMAND, st.cmdRow->keyword);
                return CLC_RC_ERROR;
            }
            char* sub = takeInPlace(&cur, &rc);
            if (sub == nullptr)
                return rc;
            i32 subRow = -1;
            cb.subCommand = ParseSubCommand(sub, subTable, subRows, &subRow);
            if (cb.subCommand == 0) {
                nlprintf(MSG_BAD_SUBCOMMAND, sub, st.cmdRow->keyword);
                return CLC_RC_ERROR;
            }
            st.subRow = &subTable[subRow];
            // The subcommand word takes slot 0. QUERY BACKUP x gives operands[0] as BACKUP,
            // operands[1] as x and an operandCount of 2, so the user's own operands start at index
            // 1 for these commands.
            cb.operands[cb.operandCount++] = sub;
            continue;
        }

        // Only an unquoted '-' begins an option; an operand that starts with one can be given in
        // quotes, since its first character is then the quote.
        if (*cur == '-') {
            if ((rc = parseOption(st, &cur)) != RC_OK)
                return rc;
            continue;
        }

        // An operand.
        if (cb.command == CMD_ESCAPE)
            return RC_OK;
        OperandRule rule = operandRule(cb.command, cb.subCommand);
        // Leaves out the subcommand's slot. After QUERY BACKUP x the count is 2 and have is 1,
        // which reaches the maximum of 1, so a second operand is refused.
        int have = cb.operandCount - (st.subRow != nullptr ? 1 : 0);
        if (rule.max < 0) {
            Shown token = optionAsWritten(cur);
            nlprintf(MSG_BAD_VALUE);
            nlprintf(MSG_NO_OPERANDS, token.text);
            return CLC_RC_ERROR;
        }
        if (have >= rule.max) {
            nlfprintf(stderr, MSG_TOO_MANY_OPERANDS);
            nlfprintf(stderr, MSG_TOO_MANY_OPERANDS2);
            return CLC_RC_ERROR;
        }
        // Done after the count is checked, so that an operand refused for number does not touch
        // the session.
        if (rule.check)
            clcParseCheckSession();
        char* operand = takeInPlace(&cur, &rc);
        if (operand == nullptr)
            return rc;
        cb.operands[cb.operandCount++] = operand;
    }

    // The conflicts are tested after the whole line has been read, so the order in which the
    // options were written does not matter.
    if (cb.latest == 1 && cb.pick == 1) {
        nlfprintf(stderr, MSG_LATEST_WITH_PICK);
        return CLC_RC_BLANK_OR_CONFLICT;
    }
    if (cb.dirsOnly == 1 && cb.filesOnly == 1) {
        nlfprintf(stderr, MSG_DIRS_WITH_FILES);
        return CLC_RC_BLANK_OR_CONFLICT;
    }
    // Read last, so that a message mode set by an option of this line already applies to the
    // command about to run.
    cb.verbose = opts->msgMode == CLC_MSG_MODE_VERBOSE ? 1 : 0;
    return RC_OK;
}
