// Prompt and character-output functions of the backup-archive client.
#include "cli/clcutil.h"

#include <algorithm>
#include <functional>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/bvcmain.h"
#include "cli/clutlunx.h"
#include "protocol/signon.h"
#include "runtime/nlmsg.h"
#include "runtime/nls.h"
#include "runtime/util.h"

// Turns lines typed on standard input into numeric results, and also handles screen output and the
// password command. PromptYN prints its message and goes through CheckResp, which fetches the
// reply letters of a message for clcMatchReply. That function loops over ReadAnswer until a line
// fits a letter or input ends, using Num2Int for number replies. The ranges of its results stay
// apart: positions from 1, characters around 256, numbers zero or below, and INT_MIN for end of
// input. SetPassword stands apart from this path and works on the shared command line in bvtcCb,
// which it wipes, so nothing may parse that line afterwards.
int PromptYN()
{
    nlprintf(CLC_MSG_YES_NO);
    std::fflush(stdout);
    return CheckResp(CLC_MSG_YES_NO) == 1 ? 1 : 0;
}

int ReadAnswer(char* buffer, u32 max, u32 lineLen, bool* cut)
{
    // At least two bytes, so that fgets can take one character even when lineLen is 0.
    std::vector<char> room(lineLen < 2 ? 2 : (size_t)lineLen + 1);
    char* line = room.data();
    buffer[0] = '\0';
    if (cut != nullptr)
        *cut = false;
    if (std::fgets(line, (int)room.size(), stdin) == nullptr)
        return -1;
    size_t len = std::strlen(line);
    // A full buffer without a newline means the rest of the line is still waiting in stdin. With
    // lineLen 79, a line of exactly 79 characters leaves just its newline there, which is dropped
    // without setting *cut.
    if (len > 0 && line[len - 1] == '\n') {
        line[--len] = '\0';
    } else if (len == room.size() - 1) {
        int ch;
        while ((ch = std::fgetc(stdin)) != EOF && ch != '\n') {
            if (cut != nullptr)
                *cut = true;
        }
    }
    const char* p = line;
    while (*p == ' ' || *p == '\t')
        ++p;
    size_t n = std::strlen(p);
    // The limit applies after leading blanks are gone, so they use up lineLen but not max.
    if (n > max) {
        n = max;
        if (cut != nullptr)
            *cut = true;
    }
    std::memcpy(buffer, p, n);
    buffer[n] = '\0';
    return 0;
}

int Num2Int(const char* text, i32* out)
{
    i64 value = 0;
    const char* p = text;
    int rc = 0;
    if (!std::isdigit((unsigned char)*p))
        rc = 1;
    while (std::isdigit((unsigned char)*p)) {
        value = value * 10 + (*p - '0');
        // Checked after every digit, so the 64-bit value cannot overflow however long the text is.
        // "2147483648" stops here with result 1 and *out at INT32_MAX.
        if (value > INT32_MAX) {
            rc = 1;
            break;
        }
        ++p;
    }
    // Catches trailing text: "12a" gives 1 with *out 12.
    if (rc == 0 && *p != '\0')
        rc = 1;
    *out = value > INT32_MAX ? INT32_MAX : (i32)value;
    return rc;
}

namespace {

// The reply letters as the refusal message shows them: "Y, N, <Enter>".
void buildReplyList(const char* letters, char* out)
{
    out[0] = '\0';
    size_t used = 0;
    for (const char* l = letters; *l != '\0'; ++l) {
        char item[NL_MSG_BUFFER_SIZE];
        if (*l == CLC_LETTER_EMPTY) {
            if (nlMessage(CLC_MSG_ENTER_KEY, item) != 0)
                std::snprintf(item, sizeof item, "Enter");
        } else {
            item[0] = *l;
            item[1] = '\0';
        }
        const char* sep = (l == letters) ? "" : ", ";
        size_t need = std::strlen(sep) + std::strlen(item);
        // Entries go in whole or not at all, the separator counted in, so out needs
        // CLC_REPLY_LIST_SIZE + 1 bytes.
        if (used + need > CLC_REPLY_LIST_SIZE)
            break;
        std::strcat(out, sep);
        std::strcat(out, item);
        used += need;
    }
}

} // namespace

int CheckResp(u32 msgNo)
{
    std::fflush(stdout);
    char letters[NL_RESPONSE_SIZE] = {};
    // Without letters no reply can match, so every line is refused until input ends.
    if (nlresponse(msgNo, letters) != 0)
        letters[0] = '\0';
    return clcMatchReply(letters);
}

int clcMatchReply(const char* validLetters)
{
    char letters[NL_RESPONSE_SIZE] = {};
    std::snprintf(letters, sizeof letters, "%s", validLetters);
    StrUpper(letters);
    char list[CLC_REPLY_LIST_SIZE + 1];
    buildReplyList(letters, list);

    for (;;) {
        // The whole reply is kept (not only CLC_REPLY_SIZE characters), so a
        // long number is refused rather than cut to a different number.
        char reply[CLC_ANSWER_LINE + 1];
        if (ReadAnswer(reply, CLC_ANSWER_LINE) != 0)
            return CLC_RESP_END_OF_INPUT;
        if (reply[0] == '\0') {
            // A line of blanks counts as empty too, since ReadAnswer strips them. For the letters
            // "YN\n" the result is 3.
            const char* nl = std::strchr(letters, CLC_LETTER_EMPTY);
            if (nl != nullptr)
                return (int)(nl - letters) + 1;
        } else {
            int first = std::toupper((unsigned char)reply[0]);
            bool refused = false;
            // Letters are tried in order and the first fit wins, so a letter placed after "*" is
            // never reached.
            for (int pos = 0; letters[pos] != '\0' && !refused; ++pos) {
                char l = letters[pos];
                if ((unsigned char)l == first)
                    return pos + 1;
                // Uses the character as typed, not upper-cased: "a" gives 97 + 256 = 353, "A"
                // gives 321.
                if (l == CLC_LETTER_ANY)
                    return (int)(signed char)reply[0] + CLC_ANY_REPLY_BASE;
                if (l == CLC_LETTER_NUMBER && std::isdigit((unsigned char)reply[0])) {
                    i32 value = 0;
                    // With the letters "YN#", "12" returns -12. The largest number gives
                    // -2147483647, one above CLC_RESP_END_OF_INPUT.
                    if (Num2Int(reply, &value) == 0)
                        return -value;
                    // Ends the search, so a malformed number such as "12x" is not offered to later
                    // letters.
                    refused = true;
                }
            }
        }
        nlprintf(CLC_MSG_BAD_REPLY, list);
        std::fflush(stdout);
    }
}

int ClearScrn() { return std::system("tput clear"); }

void clcGetScreenSize(u32* rows, u32* cols) { clUtGetScreenSize(rows, cols); }

void doBackSpace(u8 count, int erase)
{
    for (u8 i = 0; i < count; ++i) {
        std::putchar('\b');
        if (erase) {
            std::putchar(' ');
            std::putchar('\b');
        }
    }
}

u8 putString(const char* text)
{
    u32 n = 0;
    for (const char* p = text; *p != '\0'; ++p, ++n)
        std::putchar(*p);
    // The count wraps at 256: 300 characters return 44.
    return (u8)n;
}

int SetPassword(u32 skipFirst, char** operands, u16 count, SessionObject* sess)
{
    u16 first = skipFirst == 0 ? 1 : 0; // operand 0 is the subcommand word
    // The comparison keeps an empty operand list from wrapping around in the unsigned subtraction.
    u16 given = count > first ? (u16)(count - first) : 0;
    int rc = 1;
    if (given > 2) {
        nlfprintf(stderr, CLC_MSG_TOO_MANY_PASSWORDS);
    } else {
        // Upper-cased copies: an empty one is asked for by NewPassword.
        char oldPassword[LOGIN_TEXT_SIZE] = "", newPassword[LOGIN_TEXT_SIZE] = "";
        char* copies[] = {oldPassword, newPassword};
        for (u16 i = 0; i < given; ++i) {
            std::snprintf(copies[i], LOGIN_TEXT_SIZE, "%s", operands[first + i] != nullptr ? operands[first + i] : "");
            NlsInfoObject* nls = nlsInfo();
            if (nls != nullptr && nls->NlsStrUpper != nullptr)
                nls->NlsStrUpper(copies[i]);
            else
                StrUpper(copies[i]);
        }
        rc = NewPassword(sess, oldPassword, newPassword);
        utWipe(oldPassword, sizeof oldPassword);
        utWipe(newPassword, sizeof newPassword);
    }
    // The operands are the passwords as typed, unquoted in place in the
    // control block's command line, where unquoting can leave a tail of the
    // typed text behind each: the line is wiped from the first of them to
    // its end (the command was parsed whole before it ran). An operand from
    // elsewhere is wiped on its own.
    char* line = bvtcCb.cmdLine;
    char* lineEnd = line + sizeof bvtcCb.cmdLine;
    char* from = lineEnd;
    // Runs for refused commands as well and covers all operands, not just the two that are used.
    for (u16 i = first; i < count && operands != nullptr; ++i) {
        char* op = operands[i];
        if (op == nullptr)
            continue;
        // The library comparators give a total order even for pointers into unrelated arrays,
        // where the built-in operators do not promise one.
        if (std::greater_equal<char*>{}(op, line) && std::less<char*>{}(op, lineEnd))
            from = std::min(from, op);
        else
            utWipe(op, std::strlen(op));
    }
    // With no operand inside the line, from still equals lineEnd and the length is zero.
    utWipe(from, (size_t)(lineEnd - from));
    return rc;
}
