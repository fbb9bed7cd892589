// Start-up, command line, output routing, sign-on and exit of the
// administrative client bvtadmc.
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>
#include <cstdlib>
#include <cstring>

#include "admin/kxadm.h"
#include "cli/clutlunx.h"
#include "cli/kxeditor.h"
#include "protocol/pwfile.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/psargs.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/nlsglobal.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/optfile.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// Takes the administrative client from process start to exit. admMain opens the message catalog,
// moves the arguments into a private copy, reads the options, signs on, hands the session to the
// processing for the run mode and leaves through ExitClient. The catalog must be open before the
// command line is parsed, because most option keywords are catalog texts. ParseCommandLine fills
// adm, and output routing, sign-on and exit read it later. Messages pass through OutMsg to
// OutText, which chooses between redirection file, standard output and output file.
AdmSettings adm;
// In this group of routines only OutText reads it, for the redirection; the command loop and the
// response reader keep the rest.
AdmLoopState admLoop;

namespace {

// Catalog messages.
constexpr u32 MSG_BANNER = 18000;
constexpr u32 MSG_COMMIT_WORD = 18001;
constexpr u32 MSG_ROLLBACK_WORD = 18002;
constexpr u32 KW_ID = 18007;
constexpr u32 KW_PASSWORD = 18008;
constexpr u32 KW_NOCONFIRM = 18009;
constexpr u32 KW_NOTRACE = 18010;
constexpr u32 KW_CONSOLE = 18011;
constexpr u32 KW_ITEMCOMMIT = 18012;
constexpr u32 KW_OUTFILE = 18013;
constexpr u32 KW_QUIET = 18014;
constexpr u32 KW_ECHO = 18015;
constexpr u32 KW_MOUNT = 18016;
constexpr u32 KW_COMMA = 18018;
constexpr u32 KW_TAB = 18019;
constexpr u32 KW_TABLE = 18050;
constexpr u32 KW_LIST = 18051;
constexpr u32 KW_DISPLAYMODE = 18052;
constexpr u32 MSG_OPTIONS_FAILED = 8009;
constexpr u32 MSG_ARG_TOO_LONG = 8016;
constexpr u32 MSG_BAD_OPTION = 8017;
constexpr u32 MSG_CMD_IN_CONSOLE = 8018;
constexpr u32 MSG_NEED_ID = 8019;
constexpr u32 MSG_OUTFILE_FAILED = 8020;
constexpr u32 MSG_OUTFILE_COMMAND = 8021;
constexpr u32 MSG_OUTFILE_IGNORED = 8022;
constexpr u32 MSG_SIGNON_FAILED = 8023;
constexpr u32 MSG_CMD_TOO_LONG = 8028;
constexpr u32 MSG_INTERRUPTED = 8035;
constexpr u32 MSG_CMD_IN_MOUNT = 8036;
constexpr u32 MSG_ENDED = 8002;
constexpr u32 MSG_NEWLINE = 11281;
constexpr u32 MSG_UNKNOWN_RC = 1235;
constexpr u32 MSG_TRACE_START = 18030;
constexpr u32 MSG_TRACE_SIGNON = 18031;
constexpr u32 MSG_TRACE_CLOSED = 18033;
constexpr u32 MSG_TRACE_TERMINATED = 18034;

// Command-line errors.
constexpr int RC_ARG = 8;
constexpr int RC_CLIENT_OPTION = 9;
constexpr int RC_MODE = 10;
constexpr int RC_NO_ID = 11;
constexpr int RC_OUTFILE = 8;

constexpr u32 ADMIN_ID_MAX = 32;
constexpr u32 PASSWORD_MAX = 64;
constexpr u32 DISPLAYMODE_MAX = 6;
// Four letters is the shortest abbreviation of LANGUAGE that ParseCommandLine refuses, so LANG is
// refused here while LAN goes on to the option check.
constexpr u32 LANGUAGE_MIN = 4;

// The copy of the argument vector the command line is parsed from: the
// process's own vector has lost the password's value at once.
char** g_args = nullptr;

// The server commands whose second operand is a password. Words that begin
// with "-" are options of the program, never operands.
const PsSecretRule kPasswordCommands[] = {
    {nullptr, 0, "-", "REGISTER", 3, "NODE", 1, 1, 1},
    {nullptr, 0, "-", "REGISTER", 3, "ADMIN", 1, 1, 1},
    {nullptr, 0, "-", "UPDATE", 3, "NODE", 1, 1, 1},
    {nullptr, 0, "-", "UPDATE", 3, "ADMIN", 1, 1, 1},
};

// Wipes and frees the copy.
void freeArgs()
{
    // Null when no copy could be made; admMain then parses the process's own vector and there is
    // nothing to free.
    if (g_args == nullptr)
        return;
    // The copy still holds passwords as typed, so each text is overwritten before its memory is
    // given back.
    for (char** p = g_args; *p != nullptr; ++p)
        utWipe(*p, std::strlen(*p));
    psFreeArgCopy(g_args);
    g_args = nullptr;
}

// Slots of the command line that are used up (the id and the password).
std::vector<bool> g_cleared;

// Clears slot i, its text wiped first.
void clearSlot(char** argv, int i)
{
    utWipe(argv[i], std::strlen(argv[i]));
    // The vector grows only as far as the highest cleared slot, so a reader must compare an index
    // with its size first, as ParseCommandLine does.
    if (g_cleared.size() <= (size_t)i)
        g_cleared.resize((size_t)i + 1, false);
    g_cleared[(size_t)i] = true;
}

struct RcMessage {
    i32 rc;
    u32 msg;
};
// Searched from the front, so the first entry for a code wins. Several codes may share one
// message, as 16 and 65 share 1316.
constexpr RcMessage RC_MESSAGES[] = {
    {-452, 1475}, {-451, 1474}, {-422, 1466}, {-421, 1471}, {-420, 1470}, {-419, 1468}, {-418, 8063},
    {-417, 1465}, {-416, 1457}, {-415, 1458}, {-414, 1451}, {-413, 1459}, {-412, 1456}, {-411, 1463},
    {-410, 1462}, {-409, 1461}, {-408, 1460}, {-407, 1464}, {-406, 1450}, {-405, 1295}, {-404, 1294},
    {-403, 1293}, {-402, 1453}, {-401, 1452}, {-352, 1292}, {-351, 1291}, {-350, 1290}, {-307, 1049},
    {-306, 1047}, {-305, 1048}, {-304, 1404}, {-303, 1403}, {-302, 1402}, {-301, 1401}, {-300, 1400},
    {-226, 8062}, {-225, 8060}, {-224, 8059}, {-223, 8058}, {-222, 1277}, {-221, 1276}, {-220, 1270},
    {-219, 1860}, {-218, 1859}, {-217, 8050}, {-216, 1858}, {-215, 1856}, {-214, 1857}, {-213, 1854},
    {-212, 1853}, {-211, 1852}, {-210, 1851}, {-209, 1850}, {-208, 1849}, {-207, 1848}, {-206, 1847},
    {-205, 1846}, {-204, 1845}, {-203, 1844}, {-202, 1843}, {-201, 1842}, {-190, 1865}, {-181, 8051},
    {-180, 8052}, {-161, 1021}, {-160, 1020}, {-159, 1019}, {-158, 1018}, {-155, 1014}, {-153, 1012},
    {-152, 1011}, {-151, 1010}, {-150, 1009}, {-57, 1275},  {-56, 1274},  {-55, 1271},  {-54, 8053},
    {-53, 1033},  {-52, 1032},  {-51, 8049},  {-50, 1017},  {16, 1316},   {51, 8055},   {53, 8034},
    {54, 1354},   {55, 1355},   {56, 1356},   {57, 1357},   {58, 1358},   {59, 1359},   {60, 8057},
    {61, 8056},   {62, 1362},   {63, 1363},   {64, 1317},   {65, 1316},   {66, 1366},   {67, 1368},
    {70, 8061},   {102, 8054},  {113, 1026},  {115, 1236},  {125, 1221},  {131, 8046},  {132, 8055},
    {136, 1026},  {151, 8047},  {156, 1000},  {500, 8045},
};

// Returns a catalog message as a bare word: trailing newlines and blanks are cut, so that it can
// serve as a keyword to compare with or as an insert in another message.
std::string catalogText(u32 msg)
{
    char buf[NL_MSG_BUFFER_SIZE] = {};
    nlsprintf(buf, msg);
    size_t n = std::strlen(buf);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' '))
        buf[--n] = '\0';
    return buf;
}

// Copies value into field (size bytes), upper-cased outside quotes.
void copyUpper(char* field, size_t size, const char* value)
{
    // A value longer than the field is cut to size - 1 characters and still ends with a null.
    std::snprintf(field, size, "%s", value);
    UpperCase(field);
}

// Splits at the first '=', so a=b=c gives b=c. The result points into arg and must be used before
// that text is wiped.
const char* valueOf(const char* arg)
{
    const char* eq = std::strchr(arg, '=');
    return eq != nullptr ? eq + 1 : "";
}

// Only records the request, since printing or closing a session is not allowed inside a signal
// handler; admCheckInterrupt acts on it later in normal flow.
void BreakHandler(int) { kxRequestStop(); }

void SetBreakHandler()
{
    struct sigaction sa {};
    sa.sa_handler = BreakHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocked read or wait ends at once
    sigaction(SIGINT, &sa, nullptr);
}

int InitializeEnvironment()
{
    // A write to a connection the other end has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGUSR1, SIG_IGN);
    return 0;
}

// Options-file failures with messages of no inserts.
constexpr RcMessage OPTION_MESSAGES[] = {{102, 8012}, {148, 1042}, {149, 1041}, {400, 1038},
                                        {405, 8014}, {409, 1217}, {411, 1039}, {412, 1040}};

// Shows an options-file failure with the inserts its message takes: none for the codes in the
// table, the file for 406, token, file, line number and line text for 410, and the file with the
// code itself for the rest.
void DisplayOptionErrMsg(int rc, u32 line, const char* token, const char* lineText, const char* file)
{
    if (rc == 0)
        return;
    for (const RcMessage& m : OPTION_MESSAGES)
        if (m.rc == rc) {
            OutMsg(m.msg, 0);
            return;
        }
    if (rc == 406)
        OutMsg(1035, 0, file);
    else if (rc == 410)
        OutMsg(1036, 0, token, file, (int)line, lineText);
    else
        OutMsg(8015, 0, file, rc);
}

void InitializeSessionValues(SessionObject* sess) { sess->sessFillSCBadmin(sess, '*', '?', 1); }

// The common last step of both exit routes, which have already released the session and the output
// file. The code goes through psExitStatus because a process status keeps only eight bits, so
// values such as -50 or 500 cannot be passed on as they are.
[[noreturn]] void ExitProgram(i32 rc)
{
    destroyNlsGlobalObject();
    std::fflush(stdout);
    std::exit(psExitStatus(rc));
}

} // namespace

void UpperCase(char* text)
{
    char quote = 0;
    for (char* p = text; *p != '\0'; ++p) {
        // Inside quotes only the same quote character closes the part; the other kind is plain
        // text. So ab'c"d'e becomes AB'c"d'E, and after a quote left open the rest keeps its case.
        if (quote != 0) {
            if (*p == quote)
                quote = 0;
        } else if (*p == '\'' || *p == '"') {
            quote = *p;
        } else if (*p >= 'a' && *p <= 'z') {
            *p = (char)(*p - 'a' + 'A');
        }
    }
}

// Compares a normalized copy, so the caller's text keeps its case. With keyword ABCDEF and
// minLength 3, abc and abcdef match, while ab, abcdefg and abx do not.
int ValidateParam(const char* text, const char* keyword, u32 minLength, u32 takesValue, u32 maxValueLength)
{
    // The longest text accepted is 999 characters, which together with its null fills the copy.
    if (text == nullptr || keyword == nullptr || std::strlen(text) >= ADM_ARG_MAX)
        return 0;
    char copy[ADM_ARG_MAX];
    // A negative result means an open quote or an open comment; such a text matches no keyword.
    if (ParseString(copy, text) < 0)
        return 0;
    UpperCase(copy);
    char* eq = std::strchr(copy, '=');
    if (eq != nullptr) {
        // A value fails when none is allowed, when nothing follows the '=' or when it is over the
        // limit.
        if (takesValue == 0 || eq[1] == '\0' || std::strlen(eq + 1) > maxValueLength)
            return 0;
        *eq = '\0';
    } else if (takesValue != 0) {
        return 0;
    }
    size_t len = std::strlen(copy);
    // The upper bound matters as much as the lower: strncmp below compares len characters, so the
    // text must be no longer than the keyword to be an abbreviation of it.
    if (len < minLength || len > std::strlen(keyword))
        return 0;
    return std::strncmp(copy, keyword, len) == 0 ? 1 : 0;
}

// Needs the catalog open. The keyword is upper-cased because ValidateParam upper-cases only its
// copy of the text.
int ValidateParamMsg(const char* text, u32 keywordMsg, u32 minLength, u32 takesValue, u32 maxValueLength)
{
    std::string kw = catalogText(keywordMsg);
    UpperCase(kw.data());
    return ValidateParam(text, kw.c_str(), minLength, takesValue, maxValueLength);
}

// Parses options up to the first word without a leading '-' or '/', then gathers everything after
// it as the server command. Most errors are reported and parsing goes on, so one run shows them
// all; the result is the code of the last one. A command that grows too long stops the parsing at
// once.
int ParseCommandLine(int argc, char** argv)
{
    optionBlock* opts = optGetOptionP(optionObjectP);
    int result = 0;
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (arg == nullptr || (i < (int)g_cleared.size() && g_cleared[(size_t)i]))
            continue; // a slot already cleared
        size_t len = std::strlen(arg);
        // The limit counts the leading '-' or '/', so an option of 1,000 characters leaves 999 for
        // ValidateParam, just within its own limit.
        if (len > ADM_ARG_MAX) {
            OutMsg(MSG_ARG_TOO_LONG, 0, i, arg);
            result = RC_ARG;
            continue;
        }
        // Once the command has begun, words starting with '-' belong to it too, so the program's
        // options must stand before it.
        if (adm.mode == ADM_MODE_COMMAND) {
            // The 2 stands for the joining blank and the null: 1,400 characters already held plus
            // a word of 98 just fit in 1,500 bytes, and a word of 99 is refused.
            if (std::strlen(adm.fullcmd) + len + 2 > ADM_CMD_SIZE) {
                OutMsg(MSG_CMD_TOO_LONG, 0, (int)ADM_CMD_SIZE);
                return RC_ARG;
            }
            std::strcat(adm.fullcmd, " ");
            std::strcat(adm.fullcmd, arg);
            continue;
        }
        if (arg[0] != '-' && arg[0] != '/') {
            if (adm.mode == ADM_MODE_CONSOLE) {
                OutMsg(MSG_CMD_IN_CONSOLE, 0);
                result = RC_MODE;
            } else if (adm.mode == ADM_MODE_MOUNT) {
                OutMsg(MSG_CMD_IN_MOUNT, 0);
                result = RC_MODE;
            } else if (opts->machineName[0] == '\0' || opts->curVerifier[0] == '\0') {
                OutMsg(MSG_NEED_ID, 0);
                result = RC_NO_ID;
            }
            // Set even after an error above, so that the remaining words are collected silently
            // instead of each raising the same message.
            adm.mode = ADM_MODE_COMMAND;
            std::snprintf(adm.fullcmd, sizeof adm.fullcmd, "%s", arg);
            continue;
        }
        const char* w = arg + 1;
        if (ValidateParamMsg(w, KW_ID, 2, 1, ADMIN_ID_MAX)) {
            copyUpper(opts->machineName, sizeof opts->machineName, valueOf(arg));
            // The value must be copied before this call, which wipes the text valueOf points into.
            clearSlot(argv, i);
        } else if (ValidateParamMsg(w, KW_PASSWORD, 2, 1, PASSWORD_MAX)) {
            copyUpper(opts->curVerifier, sizeof opts->curVerifier, valueOf(arg));
            clearSlot(argv, i);
        } else if (ValidateParamMsg(w, KW_NOCONFIRM, 3, 0, 0)) {
            adm.justdoit = 1;
        } else if (ValidateParamMsg(w, KW_NOTRACE, 3, 0, 0)) {
            trReset();
        } else if (ValidateParamMsg(w, KW_CONSOLE, 3, 0, 0)) {
            adm.mode = ADM_MODE_CONSOLE;
        } else if (ValidateParamMsg(w, KW_MOUNT, 5, 0, 0)) {
            adm.mode = ADM_MODE_MOUNT;
        } else if (ValidateParamMsg(w, KW_ITEMCOMMIT, 1, 0, 0)) {
            adm.itemcommit = 1;
        } else if (ValidateParamMsg(w, KW_OUTFILE, 3, 1, ADM_FILE_NAME_MAX)) {
            std::snprintf(adm.outfile, sizeof adm.outfile, "%s", valueOf(arg));
            adm.fileout = 1;
            // Opened at once, so messages from the rest of the parsing already reach the file. A
            // failure is kept in fileopenrc, not in result; admMain decides by mode whether the
            // run can go on.
            adm.fileopenrc = OpenOutputFile(adm.outfile);
        } else if (ValidateParamMsg(w, KW_OUTFILE, 3, 0, 0)) {
            // Reached by the same keyword without a value, which the test before it refuses
            // because it requires one.
            adm.batchRedirectOutput = 1;
        } else if (ValidateParamMsg(w, KW_QUIET, 1, 0, 0)) {
            adm.quietmode = 1;
        } else if (ValidateParamMsg(w, KW_ECHO, 4, 0, 0)) {
            adm.echoall = 1;
        } else if (ValidateParamMsg(w, KW_COMMA, 5, 0, 0)) {
            adm.commadelim = 1;
        } else if (ValidateParamMsg(w, KW_TAB, 3, 0, 0)) {
            adm.tabdelim = 1;
        } else if (ValidateParamMsg(w, KW_DISPLAYMODE, 5, 1, DISPLAYMODE_MAX) &&
                   (ValidateParamMsg(valueOf(arg), KW_TABLE, 3, 0, 0) ||
                    ValidateParamMsg(valueOf(arg), KW_LIST, 3, 0, 0))) {
            // The value has already matched one of the two words, so whatever is not the table
            // form (1) is the list form (2). Any other value falls through to the client options
            // below.
            adm.displayMode = ValidateParamMsg(valueOf(arg), KW_TABLE, 3, 0, 0) ? 1 : 2;
        } else {
            // A client option: only with "-", never the language.
            std::string keyword(w);
            std::string value;
            size_t eq = keyword.find('=');
            if (eq != std::string::npos) {
                value = keyword.substr(eq + 1);
                keyword.resize(eq);
            }
            UpperCase(keyword.data());
            // True for LANG up to LANGUAGE. By now the catalog has been opened with the language
            // in the option block, so the option would come too late here.
            bool language = keyword.size() >= LANGUAGE_MIN && std::string("LANGUAGE").compare(0, keyword.size(), keyword) == 0;
            // Stands as a refusal unless the option check replaces it, which covers a leading '/',
            // the language and a keyword too long for kwbuf.
            int rc = 1;
            if (arg[0] == '-' && !language && keyword.size() < OPT_TOKEN_SIZE) {
                char kwbuf[OPT_TOKEN_SIZE];
                std::snprintf(kwbuf, sizeof kwbuf, "%s", keyword.c_str());
                rc = optValidateOption(optionObjectP, value.c_str(), kwbuf, 0, 1, OPT_SRC_APPL);
            }
            if (rc != 0) {
                OutMsg(MSG_BAD_OPTION, 0, i, w);
                result = RC_CLIENT_OPTION;
            }
        }
    }
    return result;
}

// Handles the user options, then the command line, then the system options; a failure in one step
// skips those after it. err belongs to this function and is deleted on each way out.
int ProcessAllOptions(int argc, char** argv)
{
    optError* err = new_optError();
    if (err == nullptr)
        return RC_NO_MEMORY;
    char name[OPT_FILE_NAME_SIZE] = {};
    int rc = optProcessOptions(optionObjectP, OPT_PROC_USER, name, OPT_SRC_FILE, err);
    if (rc == 0) {
        rc = ParseCommandLine(argc, argv);
        // ParseCommandLine has shown its own messages, so its errors bypass DisplayOptionErrMsg.
        if (rc != 0) {
            delete_optError(err);
            return rc;
        }
        char sysName[OPT_FILE_NAME_SIZE] = {};
        // Clears details left from the user options, so that a failure in the system options is
        // not reported with an old file or line.
        optErrorReset(err);
        rc = optProcessOptions(optionObjectP, OPT_PROC_SYSTEM, sysName, OPT_SRC_FILE, err);
    }
    if (rc != 0)
        DisplayOptionErrMsg(rc, err->lineNumber, err->token, err->lineText, err->fileName);
    delete_optError(err);
    return rc;
}

// Redirectable text goes to an open redirection file and nowhere else. Other text, error messages
// among it, takes the normal route even while a redirection is active.
void OutText(const char* text, u32 redirectable)
{
    // An explicit redirection takes the text alone, with batchRedirectOutput
    // too; batchRedirectOutput by itself keeps the normal route.
    if (redirectable && admLoop.redirectlevel >= 0 && admLoop.redirectfileout != nullptr) {
        std::fputs(text, admLoop.redirectfileout);
        return;
    }
    // Quiet mode silences standard output, and so does an output file in command mode. In the
    // other modes an output file receives a second copy, and quiet mode does not affect the file.
    if (!adm.quietmode && !(adm.mode == ADM_MODE_COMMAND && adm.fileout))
        std::fputs(text, stdout);
    std::fflush(stdout);
    if (adm.fileout && adm.outlist != nullptr)
        std::fputs(text, adm.outlist);
}

// The inserts after redirectable must agree in number and type with what the catalog message
// expects, as for any variadic call.
void OutMsg(u32 msgNo, u32 redirectable, ...)
{
    char buf[NL_MSG_BUFFER_SIZE] = {};
    va_list ap;
    va_start(ap, redirectable);
    nlvsprintf(buf, msgNo, ap);
    va_end(ap);
    OutText(buf, redirectable);
}

int OpenOutputFile(const char* name)
{
    adm.outlist = std::fopen(name, "w");
    if (adm.outlist == nullptr) {
        // Cleared before the message is shown: in command mode OutText keeps standard output
        // silent while fileout is set, and the failure would go unseen.
        adm.fileout = 0;
        OutMsg(MSG_OUTFILE_FAILED, 0, name);
        return RC_OUTFILE;
    }
    // Unbuffered, so each text is in the file as soon as it is written, even if the process ends
    // abruptly.
    setvbuf(adm.outlist, nullptr, _IONBF, 0);
    return 0;
}

void DisplayProcessingOptions()
{
    u32 modeName = adm.mode == ADM_MODE_COMMAND ? 18037 : adm.mode == ADM_MODE_CONSOLE ? 18038
                   : adm.mode == ADM_MODE_MOUNT ? 18048 : 18039;
    OutMsg(18036, 1, catalogText(modeName).c_str());
    OutMsg(18040, 1, catalogText(adm.itemcommit ? 18041 : 18042).c_str());
    OutMsg(18043, 1, catalogText(adm.justdoit ? 11089 : 11088).c_str());
    // Picks from the same two messages as the line before but the other way round: quietmode set
    // gives 11088, justdoit set gives 11089.
    OutMsg(18044, 1, catalogText(adm.quietmode ? 11088 : 11089).c_str());
    if (adm.fileout)
        OutMsg(18045, 1, adm.outfile);
    if (adm.fullcmd[0] != '\0')
        OutMsg(18046, 1, adm.fullcmd);
    OutMsg(MSG_NEWLINE, 1);
}

// Session type, sign-on kind and fill values must be set before CheckSession. Command and
// interactive mode share kind 7. A failure is shown here and also returned, so the caller need not
// display the code again.
int EstablishServerSession(SessionObject* sess)
{
    sess->sessSetUint8(sess, SESS_SESSION_TYPE, 1);
    u8 kind = adm.mode == ADM_MODE_CONSOLE ? 6 : adm.mode == ADM_MODE_MOUNT ? 10 : 7;
    sess->sessSetUint8(sess, SESS_SIGNON_KIND, kind);
    InitializeSessionValues(sess);
    int rc = CheckSession(sess, 0);
    if (rc != 0)
        DisplayErrorMessage(rc);
    if (Trace[TR_GENERAL])
        trNlsTracePoint(TR_POS, TR_GENERAL, MSG_TRACE_SIGNON, rc);
    return rc;
}

// Closes and terminates the session but leaves the object itself to the caller, which deletes it
// when the run ends.
void CloseServerSession(SessionObject* sess)
{
    // Drops the pointer to unread reply data first, so that a later session does not read on from
    // the old one's reply.
    admResetResponseStream();
    sess->sessClose(sess);
    if (Trace[TR_GENERAL])
        trNlsTracePoint(TR_POS, TR_GENERAL, MSG_TRACE_CLOSED);
    sess->sessTerminate(sess);
    if (Trace[TR_GENERAL])
        trNlsTracePoint(TR_POS, TR_GENERAL, MSG_TRACE_TERMINATED);
}

u32 admErrorMessage(i32 rc)
{
    // Code 137 is deliberately silent: 0 tells DisplayErrorMessage to print nothing, whereas an
    // unknown code gets the general message.
    if (rc == ADM_RC_NO_PASSWORD)
        return 0;
    for (const RcMessage& m : RC_MESSAGES)
        if (m.rc == rc)
            return m.msg;
    return MSG_UNKNOWN_RC;
}

void DisplayErrorMessage(i32 rc)
{
    u32 msg = admErrorMessage(rc);
    // Two of the messages take a text; the others take nothing.
    if (msg == 1009 || msg == 1221)
        OutMsg(msg, 0, "");
    else if (msg != 0)
        OutMsg(msg, 0);
}

void admRaiseMaxrc(i32 rc)
{
    i32 a = rc < 0 ? -rc : rc;
    i32 m = adm.maxrc < 0 ? -adm.maxrc : adm.maxrc;
    // On equal size the earlier code stays. With maxrc 8, an rc of -8 changes nothing, while -50
    // replaces it and is stored as -50.
    if (a > m)
        adm.maxrc = rc;
}

void admCheckInterrupt()
{
    if (!kxStopRequested())
        return;
    OutMsg(MSG_NEWLINE, 0);
    OutMsg(MSG_INTERRUPTED, 0);
    // Does not return; the exit code is the worst one recorded so far, not one for the interrupt.
    ExitClient(adm.staticSessP, adm.maxrc);
}

// The silent exit, which admMain uses for failures before the catalog is open: it prints no
// closing messages and does not call nlterm.
void ExitClient2(SessionObject* sess, i32 rc)
{
    EndEditor(adm.editorHandle);
    adm.editorHandle = nullptr;
    if (sess != nullptr) {
        CloseServerSession(sess);
        delete_SessionObject(sess);
        adm.staticSessP = nullptr;
    }
    psCleanUpatExit();
    if (adm.outlist != nullptr)
        std::fclose(adm.outlist);
    adm.outlist = nullptr;
    ExitProgram(rc);
}

// The normal exit, with closing messages. The order counts: the session is closed first, the
// messages follow while the output file is still open to receive them, and nlterm comes after the
// last catalog text.
void ExitClient(SessionObject* sess, i32 rc)
{
    // No second interrupt runs into the end.
    signal(SIGINT, SIG_IGN);
    EndEditor(adm.editorHandle);
    adm.editorHandle = nullptr;
    if (sess != nullptr) {
        CloseServerSession(sess);
        delete_SessionObject(sess);
        adm.staticSessP = nullptr;
    }
    psCleanUpatExit();
    OutMsg(MSG_NEWLINE, 0);
    // Shows rc itself; the process status may differ, since ExitProgram converts it.
    OutMsg(MSG_ENDED, 0, rc);
    OutMsg(MSG_NEWLINE, 0);
    if (adm.outlist != nullptr)
        std::fclose(adm.outlist);
    adm.outlist = nullptr;
    nlterm();
    ExitProgram(rc);
}

void ConsoleModeProcessing(SessionObject* sess)
{
    // No command is sent first: this prints what the server sends until the reply's end record.
    int rc = ProcessCommandResponse(sess);
    admRaiseMaxrc(rc);
}

void MountModeProcessing(SessionObject* sess)
{
    // Handled like console mode; the difference lies in the sign-on kind, 10 here against 6 there.
    int rc = ProcessCommandResponse(sess);
    admRaiseMaxrc(rc);
}

int admMain(int argc, char** argv)
{
    if (kxCoreInit() != 0)
        return psExitStatus(RC_NO_MEMORY);
    new_TraceObject();
    InitializeEnvironment();
    psInitialization(argv);

    optionObjectP = new_optionObject(ctCLAdmin, nullptr);
    if (optionObjectP == nullptr)
        ExitClient2(nullptr, RC_NO_MEMORY);
    optionBlock* opts = optGetOptionP(optionObjectP);
    kxGetSystemInfo();
    optionObjectP->optEnvVarInit(optionObjectP);
    trReset();

    if (int rc = nlinit(opts->language, 10, opts->error_log, opts->kx_dir))
        ExitClient2(nullptr, rc);
    // The password's keyword is catalog text: its value leaves the process's
    // argument vector as soon as the catalog is open, before any options file.
    std::string keyword = catalogText(KW_PASSWORD);
    UpperCase(keyword.data());
    // The length 2 and the characters "-/" mirror what ParseCommandLine accepts for the password
    // option; change them together, or an accepted spelling would stay in the process's arguments.
    PsSecretRule rule{keyword.c_str(), 2, "-/", nullptr, 0, nullptr, 0, 0, 0};
    g_args = psWipeSecretArgs(argc, argv, &rule);
    // Must follow the copy above: taken afterwards, the copy would lack the command's passwords
    // and the server would be sent the overwritten text.
    admWipeCommandArgs(argc, argv);
    int rc = ProcessAllOptions(argc, g_args != nullptr ? g_args : argv);
    // Possible this early because the parser copies what it needs into the option block and adm
    // and keeps no pointer into the arguments.
    freeArgs();
    nlResetErrorLogName(opts->error_log);
    if (rc > 0) {
        OutMsg(MSG_OPTIONS_FAILED, 0);
        ExitClient(nullptr, rc);
    }

    SessionObject* sess = new_SessionObject(opts);
    if (sess == nullptr)
        ExitClient(nullptr, RC_NO_MEMORY);
    if (adm.mode == ADM_MODE_COMMAND)
        sess->sessSetBool(sess, SESS_NO_PASSWORD_RETRY, 1);
    // Set before the break handler is installed, so that admCheckInterrupt has the session to
    // close.
    adm.staticSessP = sess;
    psSetpswdA();

    OutMsg(MSG_BANNER, 0, 3, 1, 0, 8);
    // Without its output file a command run ends with 8; the other modes carry on without the
    // file.
    if (adm.fileopenrc != 0) {
        if (adm.mode == ADM_MODE_COMMAND) {
            OutMsg(MSG_OUTFILE_COMMAND, 0);
            ExitClient(sess, RC_OUTFILE);
        }
        adm.batchRedirectOutput = 0;
        OutMsg(MSG_OUTFILE_IGNORED, 0);
    }
    if (Trace[TR_GENERAL])
        trNlsTracePoint(TR_POS, TR_GENERAL, MSG_TRACE_START);
    SetBreakHandler();
    if (adm.echoall)
        DisplayProcessingOptions();

    if (int rc = EstablishServerSession(sess)) {
        // An interrupt during sign-on is reported as an interrupt, not as a failed sign-on, and
        // then exits with maxrc instead of rc.
        admCheckInterrupt();
        OutMsg(MSG_SIGNON_FAILED, 0);
        ExitClient(sess, rc);
    }
    // A failed output file starts the run at 8, so a later code of 4 passed to admRaiseMaxrc does
    // not hide it.
    adm.maxrc = adm.fileopenrc;
    std::snprintf(adm.CommitCmd, sizeof adm.CommitCmd, "%s", catalogText(MSG_COMMIT_WORD).c_str());
    std::snprintf(adm.RollbackCmd, sizeof adm.RollbackCmd, "%s", catalogText(MSG_ROLLBACK_WORD).c_str());
    // The last branch serves both command mode and interactive mode, which is the default.
    if (adm.mode == ADM_MODE_CONSOLE)
        ConsoleModeProcessing(sess);
    else if (adm.mode == ADM_MODE_MOUNT)
        MountModeProcessing(sess);
    else
        CommandModeProcessing(sess);
    admCheckInterrupt();
    nlsTerm();
    ExitClient(sess, adm.maxrc);
}

void admMaskCommand(const char* text, char* out, size_t size)
{
    if (out == nullptr || size == 0)
        return;
    std::string shown = text != nullptr ? text : "";
    // Masking can lengthen the text, as a password of one character becomes "****". Four spare
    // bytes for each of the four rules, plus the null, leave 17 bytes beyond the text.
    std::vector<char> buffer(shown.size() + 1 + 4 * std::size(kPasswordCommands));
    // Each pass works on the result of the one before, so shown ends with all four rules applied.
    for (const PsSecretRule& r : kPasswordCommands) {
        psMaskSecrets(shown.c_str(), &r, buffer.data(), buffer.size());
        shown = buffer.data();
    }
    std::snprintf(out, size, "%s", shown.c_str());
}

void admWipeCommandArgs(int argc, char** argv)
{
    // Only the overwriting of argv is wanted here; the copy each call returns is freed at once.
    for (const PsSecretRule& r : kPasswordCommands)
        psFreeArgCopy(psWipeSecretArgs(argc, argv, &r));
}
