// The command loop of bvtadmc in command and interactive mode: lines from
// the terminal, redirected standard input or macro files; continuations,
// comments in macros, redirection, macro nesting with parameters, commit and
// rollback, confirmation, and the sending of each command.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/kxadm.h"
#include "cli/clutlunx.h"
#include "cli/kxeditor.h"
#include "filesys/fioattr.h"
#include "protocol/cusignon.h"
#include "protocol/session.h"
#include "runtime/bvtmem.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"

namespace {

constexpr u32 MSG_ECHO = 8000;
constexpr u32 MSG_FAILED = 8001;
constexpr u32 MSG_REDIRECT_ACTIVE = 8008;
constexpr u32 MSG_MACRO_CONTINUED = 8024;
constexpr u32 MSG_END_OF_INPUT = 8025;
constexpr u32 MSG_LINE_TOO_LONG = 8026;
constexpr u32 MSG_OPEN_COMMENT = 8027;
constexpr u32 MSG_CMD_TOO_LONG = 8028;
constexpr u32 MSG_MACROS_ENDED = 8029;
constexpr u32 MSG_SUBST_TOO_LONG = 8030;
constexpr u32 MSG_MACRO_NO_FILE = 8031;
constexpr u32 MSG_MACRO_NO_MEMORY = 8032;
constexpr u32 MSG_REDIRECT_NO_FILE = 8037;
constexpr u32 MSG_REDIRECT_FAILED = 8038;
constexpr u32 MSG_SESSION_LOST = 8041;
constexpr u32 MSG_OPEN_QUOTE = 1043;
constexpr u32 MSG_MACRO_DEPTH = 1145;
constexpr u32 MSG_MACRO_OPEN = 1146;
constexpr u32 MSG_NEWLINE = 11281;
constexpr u32 MSG_CONFIRM_NOTE = 11005;
constexpr u32 MSG_CONFIRM_ASK = 11166;
constexpr u32 MSG_PROMPT = 18023;
constexpr u32 MSG_PROMPT_CONTINUED = 18024;
constexpr u32 MSG_REDIRECTED = 18047;
constexpr u32 KW_QUIT = 18003;
constexpr u32 KW_MACRO = 18004;
constexpr u32 KW_HALT = 18006;
constexpr u32 KW_YES = 11088;
constexpr u32 KW_NO = 11089;
constexpr i32 TOKEN_MAX = 30;
constexpr size_t ANSWER_MAX = 1000;

FILE* input() { return admLoop.incmds != nullptr ? admLoop.incmds : stdin; }

// May be called with nothing open. The level of -1 is what the output formatter tests to see
// whether output is redirected.
void closeRedirection()
{
    if (admLoop.redirectfileout != nullptr)
        std::fclose(admLoop.redirectfileout);
    admLoop.redirectfileout = nullptr;
    admLoop.redirectlevel = -1;
}

// Closes the innermost macro.
void popMacro()
{
    // The macro at level n uses slot n - 1, so after the pop k is both the freed slot and the new
    // level.
    i32 k = admLoop.macrolevel - 1;
    if (k < 0)
        return;
    std::fclose(admLoop.inmacro[k]);
    admLoop.inmacro[k] = nullptr;
    bvtFree(admLoop.macrocmd[k], __FILE__, __LINE__);
    admLoop.macrocmd[k] = nullptr;
    admLoop.macrolevel = k;
    // A redirection opened by a command inside the ended macro ends with it: after a pop from
    // level 2 to level 1, one of level 2 is closed.
    if (admLoop.redirectlevel >= 0 && admLoop.redirectlevel >= admLoop.macrolevel + 1)
        closeRedirection();
    admLoop.incmds = k > 0 ? admLoop.inmacro[k - 1] : nullptr;
}

void abandonMacros()
{
    while (admLoop.macrolevel > 0)
        popMacro();
    closeRedirection();
    admLoop.incmds = nullptr;
}

// Removes line ends and tabs but stops at a blank, unlike trimTrailingBlanks. The cast matters in
// both, since the character tests are undefined for negative values.
void trimTrailingControl(char* s)
{
    size_t n = std::strlen(s);
    while (n > 0 && std::iscntrl((unsigned char)s[n - 1]))
        s[--n] = '\0';
}

void trimTrailingBlanks(char* s)
{
    size_t n = std::strlen(s);
    while (n > 0 && std::isspace((unsigned char)s[n - 1]))
        s[--n] = '\0';
}

// Reads one whole line into buf (size bytes, kept from the start; the rest
// of a longer line is read and dropped). False at the end of input; *tooLong
// when the line held more than limit characters with its line end.
bool readWholeLine(FILE* f, char* buf, size_t size, size_t limit, bool* tooLong)
{
    // n counts what is kept and total what was read, so an overlong line is still noticed after
    // the buffer is full.
    size_t n = 0, total = 0;
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        ++total;
        if (n + 1 < size)
            buf[n++] = (char)c;
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    // The line end counts: with a limit of 1000, 999 characters and their line end pass. A last
    // line without a line end is still returned as a line.
    if (tooLong != nullptr)
        *tooLong = total > limit;
    return any;
}

// A line from standard input through the line editor. The line is read
// whole: what lies past the buffer is dropped, never run as the next command.
bool readTerminalLine(char* buf, size_t size, i32 promptWidth, bool* tooLong)
{
    *tooLong = false;
    if (clUtUseFget() || adm.editorHandle == nullptr || adm.editorHandle->plainRead) {
        bool ok = readWholeLine(stdin, buf, size, ADM_LINE_MAX, tooLong);
        // Clears the end-of-input state so that a later read from the terminal can succeed.
        if (!ok)
            clearerr(stdin);
        return ok;
    }
    // The editor may hand back storage other than buf, in which case the line is copied. One is
    // added to the length afterwards so that the line end counts here as in the plain path.
    char* line = Edit(adm.editorHandle, buf, (u32)size, promptWidth);
    if (line == nullptr)
        return false;
    if (line != buf)
        std::snprintf(buf, size, "%s", line);
    *tooLong = std::strlen(buf) + 1 > ADM_LINE_MAX;
    return true;
}

bool matches(const char* token, u32 keyword, u32 minimum) { return ValidateParamMsg(token, keyword, minimum, 0, 0) != 0; }

// Answer to the confirmation question: 1 yes, 0 no (end of input too).
int confirmAnswer()
{
    for (;;) {
        OutMsg(MSG_CONFIRM_NOTE, 0);
        OutMsg(MSG_CONFIRM_ASK, 0);
        std::fflush(stdout);
        char answer[ANSWER_MAX + 1];
        bool ok = readWholeLine(stdin, answer, sizeof answer, ANSWER_MAX, nullptr);
        admCheckInterrupt();
        if (!ok) {
            clearerr(stdin);
            return 0;
        }
        // The line end has to go before the answer is compared with the keywords. An answer that
        // is neither yes nor no repeats the question.
        trimTrailingControl(answer);
        if (matches(answer, KW_YES, 1))
            return 1;
        if (matches(answer, KW_NO, 1))
            return 0;
    }
}

// Cuts the redirection from the command text (see the loop's step 13).
void cutRedirection(char* cmd)
{
    size_t n = std::strlen(cmd);
    // Scans from the end and goes on after a cut, so with several redirections the text ends
    // before the first. "query node > out" becomes "query node", while "a>b" stays because no
    // blank stands before the sign.
    for (size_t i = n; i-- > 0;) {
        if (cmd[i] != '>')
            continue;
        size_t start = i;
        // For ">>" start moves to the first of the two signs, so both are cut or kept together.
        if (start > 0 && cmd[start - 1] == '>')
            --start;
        if (start > 0 && cmd[start - 1] == '\\') {
            // An escaped sign stays in the command and its backslash becomes a blank, which keeps
            // the length and the positions still to be scanned.
            cmd[start - 1] = ' ';
            i = start;
            continue;
        }
        char after = cmd[i + 1];
        bool followed = after == '\0' || std::isspace((unsigned char)after) || after == '\'' || after == '"';
        bool preceded = start > 0 && std::isspace((unsigned char)cmd[start - 1]);
        if (followed && preceded) {
            cmd[start - 1] = '\0';
            i = start - 1;
        }
        if (i == 0)
            break;
    }
}

// Step 11: opens the redirection a command names. False when the command
// must be dropped.
bool openRedirection(const char* cmd)
{
    char token[ADM_CMD_SIZE];
    // Starts at the second token, since the first is the command word. Running out of tokens means
    // that there is no redirection, which is a success.
    for (i32 k = 2;; ++k) {
        GetAToken(token, cmd, k, (i32)sizeof token);
        if (token[0] == '\0')
            return true;
        bool append = std::strcmp(token, ">>") == 0;
        if (!append && std::strcmp(token, ">") != 0)
            continue;
        char name[ADM_FILE_NAME_MAX + 2];
        GetAToken(name, cmd, k + 1, (i32)sizeof name);
        if (name[0] == '\0' || std::strlen(name) > ADM_FILE_NAME_MAX) {
            OutMsg(MSG_REDIRECT_NO_FILE, 0);
            return false;
        }
        // The new name is ignored and the redirection already open stays in force, but the command
        // still runs.
        if (admLoop.redirectlevel >= 0) {
            OutMsg(MSG_REDIRECT_ACTIVE, 0);
            return true;
        }
        FILE* f = std::fopen(name, append ? "a" : "w");
        if (f == nullptr) {
            OutMsg(MSG_REDIRECT_FAILED, 0, name);
            return false;
        }
        // Unbuffered, so each write reaches the file at once. This has to come before the first
        // write to the stream.
        setvbuf(f, nullptr, _IONBF, 0);
        std::memcpy(admLoop.redirectfile, name, std::strlen(name) + 1); // at most 100 characters
        admLoop.redirectfileout = f;
        OutMsg(MSG_REDIRECTED, 0, name);
        // Records the macro level of the command. CommandModeProcessing and popMacro compare it
        // with the current level to decide when the file is closed.
        admLoop.redirectlevel = admLoop.macrolevel;
        return true;
    }
}

// The command re-established after a lost session or a broken reply; false
// when it could not be.
bool signOnAgain(SessionObject* sess)
{
    // The broken mark belongs to the old session's stream, so it is cleared once that session is
    // closed, whether or not the new one can be set up.
    CloseServerSession(sess);
    admLoop.replyBroken = false;
    return EstablishServerSession(sess) == 0;
}

} // namespace

// Opens a macro but runs none of it: the file becomes the current input and CommandModeProcessing
// reads the commands from there. A return of 0 therefore says that the macro was opened, not that
// it succeeded.
int ProcessMacro(const char* command)
{
    // Bounds the slots of inmacro and macrocmd, which are indexed by the level below.
    if (admLoop.macrolevel >= ADM_MACRO_MAX) {
        OutMsg(MSG_MACRO_DEPTH, 0);
        return ADM_RC_MACRO;
    }
    char name[ADM_CMD_SIZE];
    GetAToken(name, command, 2, (i32)sizeof name);
    if (name[0] == '\0') {
        OutMsg(MSG_MACRO_NO_FILE, 0);
        return ADM_RC_MACRO;
    }
    // A quoted name is the text inside its quotes.
    std::string path = name;
    if (path.size() >= 2 && (path[0] == '\'' || path[0] == '"') && path.back() == path[0])
        path = path.substr(1, path.size() - 2);
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        OutMsg(MSG_MACRO_OPEN, 0, path.c_str());
        return ADM_RC_MACRO;
    }
    // The command lies in a local buffer of ProcessCommand, but its tokens are needed for as long
    // as the macro runs. popMacro frees the copy.
    char* copy = bvtStrdup(command, __FILE__, __LINE__);
    if (copy == nullptr) {
        OutMsg(MSG_MACRO_NO_MEMORY, 0, path.c_str());
        std::fclose(f);
        return ADM_RC_MACRO;
    }
    // Nested macros share the code of the outermost one, since it decides whether the whole work
    // is committed at the end.
    if (admLoop.macrolevel == 0)
        admLoop.macrorc = 0;
    admLoop.inmacro[admLoop.macrolevel] = f;
    admLoop.macrocmd[admLoop.macrolevel] = copy;
    ++admLoop.macrolevel;
    admLoop.incmds = f;
    return 0;
}

// command must point to ADM_CMD_SIZE bytes, because "=" is replaced there by the previous command.
// Returns ADM_RC_QUIT when the client is to end, otherwise the code of the sending or of the
// reply.
int SendCommandToServer(SessionObject* sess, char* command, u32 show, u32 confirm)
{
    // After a broken reply the session is replaced without asking. Otherwise a ping comes first,
    // and a session that fails it is set up again before the command is sent.
    if (admLoop.replyBroken) {
        if (!signOnAgain(sess)) {
            OutMsg(MSG_SESSION_LOST, 0);
            return ADM_RC_QUIT;
        }
    } else if (int prc = cuPing(sess)) {
        admCheckInterrupt();
        if (!signOnAgain(sess)) {
            admRaiseMaxrc(prc);
            OutMsg(MSG_SESSION_LOST, 0);
            return ADM_RC_QUIT;
        }
    }
    trimTrailingBlanks(command);
    const char* p = command;
    while (*p != '\0' && std::isspace((unsigned char)*p))
        ++p;
    if (*p == '\0')
        return 0;
    // A lone "=" repeats the previous command, or does nothing if there is none. Any other command
    // is remembered, before it is sent and whatever its result.
    if (std::strcmp(p, "=") == 0) {
        if (admLoop.previous[0] == '\0')
            return 0;
        std::snprintf(command, ADM_CMD_SIZE, "%s", admLoop.previous);
    } else {
        std::snprintf(admLoop.previous, sizeof admLoop.previous, "%s", command);
    }
    if (adm.echoall || (show == 1 && (adm.mode == ADM_MODE_COMMAND || admLoop.macrolevel > 0))) {
        char shown[ADM_CMD_SIZE];
        // The masked copy is what is shown; the command itself goes to the server unchanged.
        admMaskCommand(command, shown, sizeof shown);
        OutMsg(MSG_ECHO, 1, shown);
    }
    // Outside macros each command commits by itself. Inside one the flag is 0 unless itemcommit is
    // set, and the loop sends CommitCmd after the outermost macro.
    u8 commit = admLoop.macrolevel == 0 || adm.itemcommit ? 1 : 0;
    int rc = cuAdmCmd(sess, command, commit, (u8)confirm);
    if (rc != 0) {
        // With show 0 the code goes back without a message or a new session. Otherwise the error
        // is shown and the session replaced, and failing to replace it ends the client.
        if (show == 0)
            return rc;
        admRaiseMaxrc(rc);
        DisplayErrorMessage(rc);
        return signOnAgain(sess) ? rc : ADM_RC_QUIT;
    }
    char first[TOKEN_MAX];
    GetAToken(first, command, 1, TOKEN_MAX);
    // No reply is read for this command. With confirm set the reply is read first, since it may
    // ask for the confirmation, and the command then comes back here with confirm 0.
    if (confirm == 0 && matches(first, KW_HALT, 4))
        return ADM_RC_QUIT;
    // Has to come before the reply is read, or what is left of an earlier one would be taken as
    // its start.
    admResetResponseStream();
    return ProcessCommandResponse(sess);
}

// Prepares the text and passes it on: quit ends here, a macro is opened, and the rest goes to the
// server, twice if it must be confirmed.
int ProcessCommand(SessionObject* sess, char* command, u32 show)
{
    char first[TOKEN_MAX];
    GetAToken(first, command, 1, TOKEN_MAX);
    if (matches(first, KW_QUIT, 4))
        return ADM_RC_QUIT;
    char text[ADM_CMD_SIZE];
    if (admLoop.macrolevel > 0) {
        // Parameters: %n outside quotes is token n + 2 of the macro command.
        const char* macro = admLoop.macrocmd[admLoop.macrolevel - 1];
        std::string out;
        // Holds the quote character that is open. Quoted text is copied with its quotes, and a
        // percent sign inside stays as it is.
        char quote = 0;
        for (const char* s = command; *s != '\0'; ++s) {
            if (quote != 0) {
                if (*s == quote)
                    quote = 0;
                out += *s;
            } else if (*s == '\'' || *s == '"') {
                quote = *s;
                out += *s;
            } else if (*s == '%' && std::isdigit((unsigned char)s[1])) {
                long n = 0;
                // For "macro file a b", %1 is token 3, the "a". The bound stops n from
                // overflowing; digits beyond it stay behind as ordinary text.
                while (std::isdigit((unsigned char)s[1]) && n < 100000)
                    n = n * 10 + (*++s - '0');
                char token[ADM_CMD_SIZE];
                GetAToken(token, macro, (i32)(n + 2), (i32)sizeof token);
                out += token;
            } else {
                out += *s;
            }
            // Tested after every step, and strictly below the size, so that the terminator fits
            // and the copy below cuts nothing off.
            if (out.size() >= ADM_CMD_SIZE) {
                OutMsg(MSG_SUBST_TOO_LONG, 0, (int)ADM_CMD_SIZE);
                return ADM_RC_TOO_LONG;
            }
        }
        std::snprintf(text, sizeof text, "%s", out.c_str());
    } else if (std::strcmp(command, adm.RollbackCmd) != 0) {
        // Rebuilt from its tokens, each expanded under a file-system prefix.
        std::string out;
        char token[ADM_CMD_SIZE];
        for (i32 k = 1;; ++k) {
            GetAToken(token, command, k, (i32)sizeof token);
            if (token[0] == '\0')
                break;
            char expanded[ADM_CMD_SIZE];
            // Filled with the token first, so that expanded holds valid text even if the expansion
            // writes nothing.
            std::snprintf(expanded, sizeof expanded, "%s", token);
            fioFileSpaceExpand(token, expanded, sizeof expanded);
            // Runs of blanks between tokens shrink to one, and none is put after "=", so "a= b" is
            // sent as "a=b".
            if (!out.empty() && out.back() != '=')
                out += ' ';
            out += expanded;
            if (out.size() >= ADM_CMD_SIZE) {
                OutMsg(MSG_SUBST_TOO_LONG, 0, (int)ADM_CMD_SIZE);
                return ADM_RC_TOO_LONG;
            }
        }
        std::snprintf(text, sizeof text, "%s", out.c_str());
    } else {
        // The rollback command is taken word for word, without the expansion of its tokens.
        std::snprintf(text, sizeof text, "%s", command);
    }
    if (matches(first, KW_MACRO, 5))
        return ProcessMacro(text);
    // Confirmation is asked for commands typed in interactive mode. Commands from a macro, or with
    // justdoit set, are sent as already confirmed.
    u32 confirm = adm.mode == ADM_MODE_INTERACTIVE && admLoop.macrolevel == 0 && !adm.justdoit ? 1 : 0;
    int rc = SendCommandToServer(sess, text, show, confirm);
    if (rc == ADM_RC_CONFIRM) {
        // SendCommandToServer has left the full command in text, so a confirmed "=" repeats the
        // same command. Declining returns 0 and so counts as no failure.
        if (confirmAnswer() == 1)
            return SendCommandToServer(sess, text, show, 0);
        return 0;
    }
    return rc;
}

void CommandModeProcessing(SessionObject* sess)
{
    StartEditor(&adm.editorHandle, (u32)clUtUseFget());
    admLoop.incmds = nullptr;
    bool end = false;
    optionBlock* opts = optGetOptionP(optionObjectP);
    char line[ADM_LINE_BUFFER];
    char promptText[NL_MSG_BUFFER_SIZE] = {};
    nlsprintf(promptText, MSG_PROMPT);
    i32 promptWidth = (i32)std::strlen(promptText);
    // A command already in fullcmd is run first, without reading a line.
    bool haveCommand = adm.fullcmd[0] != '\0';
    while (!end) {
        // Set when the collected command must not run. The loop then goes on to the next one.
        bool skip = false;
        if (!haveCommand) {
            bool continued = true;
            bool first = true;
            adm.fullcmd[0] = '\0';
            while (continued) {
                continued = false;
                // Asked again for every line, since the end of a macro changes the source in the
                // middle of this loop.
                bool fromStdin = admLoop.incmds == nullptr;
                if (admLoop.macrolevel == 0 && !clUtIsStdinRedirected()) {
                    if (!first) {
                        OutMsg(MSG_PROMPT_CONTINUED, 0);
                    } else {
                        OutMsg(MSG_NEWLINE, 0);
                        OutMsg(MSG_PROMPT, 0);
                    }
                    if (opts != nullptr && opts->adminPromptNl)
                        OutMsg(MSG_NEWLINE, 0);
                    std::fflush(stdout);
                }
                bool tooLong = false;
                bool ok = fromStdin ? readTerminalLine(line, sizeof line, promptWidth, &tooLong)
                                    : readWholeLine(input(), line, sizeof line, ADM_LINE_MAX, &tooLong);
                admCheckInterrupt();
                if (!ok) {
                    if (admLoop.macrolevel > 0) {
                        // If a line of this command was already read, the macro ended where a
                        // continuation was due, and the unfinished command is dropped.
                        bool pending = !first; // a continuation still open
                        popMacro();
                        if (pending) {
                            OutMsg(MSG_MACRO_CONTINUED, 0);
                            admLoop.macrorc = 12;
                            skip = true;
                            if (admLoop.macrolevel == 0 && adm.mode == ADM_MODE_COMMAND)
                                end = true;
                            break;
                        }
                        if (admLoop.macrolevel == 0) {
                            // The work of the whole macro is committed here, once, if no command
                            // in it failed. With itemcommit each command was already committed by
                            // itself.
                            if (!adm.itemcommit && admLoop.macrorc == 0) {
                                char commit[ADM_CMD_SIZE];
                                // Copied because ProcessCommand takes a buffer that may be written
                                // to, and CommitCmd must stay as it is.
                                std::snprintf(commit, sizeof commit, "%s", adm.CommitCmd);
                                int rc = ProcessCommand(sess, commit, 0);
                                if (rc == ADM_RC_QUIT)
                                    end = true;
                                else
                                    admRaiseMaxrc(rc < 0 ? -rc : rc);
                            }
                            if (adm.mode == ADM_MODE_COMMAND)
                                end = true;
                            if (end)
                                break;
                        }
                        // continue goes to the loop's condition, which would end the reading if
                        // this were still false.
                        continued = true; // read on from the outer source
                        continue;
                    }
                    if (!clUtIsStdinRedirected())
                        OutMsg(MSG_END_OF_INPUT, 0);
                    end = true;
                    break;
                }
                first = false;
                // Written before parsing and trimming change the line, so the listing shows it as
                // it was read.
                if (fromStdin && adm.fileout && adm.outlist != nullptr)
                    std::fputs(line, adm.outlist);
                if (tooLong) {
                    OutMsg(MSG_LINE_TOO_LONG, 0, (int)ADM_LINE_MAX);
                    // Emptied so that no part of it can run. The length test below then ends the
                    // reading, and skip drops what was collected before.
                    line[0] = '\0';
                    skip = true;
                }
                if (line[0] == EDIT_CANCELLED && line[1] == '\0')
                    line[0] = '\0';
                int prc = ParseString(line, line);
                if (prc < 0) {
                    OutMsg(prc == -1 ? MSG_OPEN_QUOTE : MSG_OPEN_COMMENT, 0);
                    skip = true;
                    break;
                }
                trimTrailingControl(line);
                size_t len = std::strlen(line);
                if (len == 0)
                    break; // an empty line ends a continued command
                size_t last = len;
                while (last > 0 && std::isspace((unsigned char)line[last - 1]))
                    --last;
                // The last character that is not a blank decides. Blanks before it are kept:
                // "query -" and "node" give "query node", while "que-" and "ry" give "query".
                if (last > 0 && (line[last - 1] == '-' || line[last - 1] == '\\')) {
                    line[last - 1] = '\0';
                    continued = true;
                }
                // A quoted text continued over the line break.
                const char* body = line;
                while (*body != '\0' && std::isspace((unsigned char)*body))
                    ++body;
                size_t have = std::strlen(adm.fullcmd);
                while (have > 0 && std::isspace((unsigned char)adm.fullcmd[have - 1]))
                    --have;
                std::string add = line;
                // The closing quote so far and the opening quote of the new line are both dropped,
                // so 'abc' followed by 'def' becomes 'abcdef'. Blanks behind the closing quote go
                // with it.
                if ((*body == '\'' || *body == '"') && have > 0 && adm.fullcmd[have - 1] == *body) {
                    adm.fullcmd[have - 1] = '\0';
                    add = body + 1;
                }
                if (std::strlen(adm.fullcmd) + add.size() >= ADM_CMD_SIZE) {
                    OutMsg(MSG_CMD_TOO_LONG, 0, (int)ADM_CMD_SIZE);
                    skip = true;
                    // The rest of a continued command is dropped with it.
                    while (continued) {
                        bool more = fromStdin ? readTerminalLine(line, sizeof line, promptWidth, &tooLong)
                                              : readWholeLine(input(), line, sizeof line, ADM_LINE_MAX, &tooLong);
                        trimTrailingBlanks(line);
                        size_t l = std::strlen(line);
                        continued = more && l > 0 && (line[l - 1] == '-' || line[l - 1] == '\\');
                    }
                    break;
                }
                std::strcat(adm.fullcmd, add.c_str());
            }
        }
        haveCommand = false;
        // If input ended after a continued line, the part already collected is still run before
        // the loop ends.
        if (end && adm.fullcmd[0] == '\0')
            break;
        bool topCommandMode = adm.mode == ADM_MODE_COMMAND && admLoop.macrolevel == 0;
        if (adm.fullcmd[0] != '\0' && !skip && topCommandMode) {
            // A command that was in fullcmd from the start has not been through the parsing of the
            // read loop.
            int prc = ParseString(adm.fullcmd, adm.fullcmd);
            if (prc < 0) {
                OutMsg(prc == -1 ? MSG_OPEN_QUOTE : MSG_OPEN_COMMENT, 0);
                skip = true;
            }
        }
        if (adm.fullcmd[0] != '\0' && !skip) {
            // The file is opened before the text is cut, since cutRedirection removes the name.
            // The server receives the command without the redirection.
            bool go = openRedirection(adm.fullcmd);
            if (go) {
                bool batch = false;
                if (adm.batchRedirectOutput && admLoop.redirectlevel < 0) {
                    // Sets the level without opening a file: the formatter then uses the
                    // redirected width and does not page. batch makes sure the level is reset
                    // right after this command.
                    admLoop.redirectlevel = admLoop.macrolevel;
                    batch = true;
                }
                cutRedirection(adm.fullcmd);
                bool toFile = admLoop.redirectlevel >= 0 || adm.fileout;
                // Keeps the echoed command out of delimited values written to a file, unless
                // echoall is set.
                u32 show = (adm.commadelim || adm.tabdelim) && toFile ? 0 : 1;
                int rc = ProcessCommand(sess, adm.fullcmd, show);
                // A redirection ends with its command. If that command opened a macro, the level
                // has risen above redirectlevel, so the file stays open for the macro's commands.
                if (batch || (admLoop.redirectlevel >= 0 && admLoop.redirectlevel >= admLoop.macrolevel))
                    closeRedirection();
                // In command mode a broken reply ends the client with the highest code so far. In
                // interactive mode the next command sent sets up a new session.
                if (admLoop.replyBroken && adm.mode == ADM_MODE_COMMAND) {
                    admRaiseMaxrc(rc);
                    ExitClient(sess, adm.maxrc);
                }
                // A failed command is rolled back at once, quietly, before any macros are ended.
                // If the rollback cannot get a session, the loop ends as well.
                if (rc > 0 || rc < -1) {
                    OutMsg(MSG_FAILED, 0, rc);
                    char rollback[ADM_CMD_SIZE];
                    std::snprintf(rollback, sizeof rollback, "%s", adm.RollbackCmd);
                    if (ProcessCommand(sess, rollback, 0) == ADM_RC_QUIT)
                        end = true;
                } else if (rc == ADM_RC_QUIT) {
                    end = true;
                }
                // The commands of a macro share one piece of work, so after a failure none of the
                // open macros is continued. With itemcommit they stand alone and the macro goes
                // on.
                if (rc != 0 && admLoop.macrolevel > 0 && !adm.itemcommit) {
                    abandonMacros();
                    OutMsg(MSG_MACROS_ENDED, 0);
                }
                if (rc != ADM_RC_QUIT) {
                    // Return codes may be negative; their size alone counts toward the highest
                    // code.
                    i32 a = rc < 0 ? -rc : rc;
                    admRaiseMaxrc(a);
                    if (admLoop.macrolevel > 0 && a > admLoop.macrorc)
                        admLoop.macrorc = a;
                }
            }
        }
        // Command mode runs one command. If that was a macro, the level is above 0 and the loop
        // goes on until its end.
        if (adm.mode == ADM_MODE_COMMAND && admLoop.macrolevel == 0)
            end = true;
        adm.fullcmd[0] = '\0';
    }
}
