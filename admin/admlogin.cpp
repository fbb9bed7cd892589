// The administrative client's login dialogues: the administrator's name,
// the password read without echo, the new password asked twice, the
// messages of the session layer and the particulars of a new session.
#include "admin/admlogin.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/loginmsg.h"
#include "protocol/pwfile.h"
#include "runtime/nlmsg.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/util.h"

namespace {

// Catalog messages of the dialogues.
constexpr u32 MSG_ASK_NAME = 11083;
constexpr u32 MSG_SHOW_NAME = 11084;
constexpr u32 MSG_ASK_PASSWORD = 11085;
constexpr u32 MSG_EXPIRED = 11344;
constexpr u32 MSG_EXPIRED_FILE = 1835;
constexpr u32 MSG_ASK_NEW = 11345;
constexpr u32 MSG_ASK_NEW_AGAIN = 11346;
constexpr u32 MSG_NEW_DIFFER = 11311;
constexpr u32 MSG_PASSWORD_EMPTY = 1051;
constexpr u32 MSG_READ_FAILED = 1839;

// Reads one line from standard input into out (at most capacity bytes, the
// rest of a longer line dropped), without its line end. With echo off the
// terminal's echo is switched off for the read and restored. 0, or -1 at
// the end of input or a read error before a line end.
int readLine(char* out, size_t capacity, bool echo)
{
    termios saved{};
    bool restore = false;
    if (!echo && tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
        restore = tcsetattr(STDIN_FILENO, TCSADRAIN, &quiet) == 0;
    }
    size_t n = 0;
    int rc = -1;
    for (;;) {
        char c;
        ssize_t k = read(STDIN_FILENO, &c, 1);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        if (c == '\n') {
            rc = 0;
            break;
        }
        if (n < capacity)
            out[n++] = c;
    }
    if (n > 0 && out[n - 1] == '\r')
        --n;
    out[n] = '\0';
    if (restore) {
        tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
        std::fputc('\n', stderr);
    }
    return rc;
}

// Request 3's dialogue on a password field of capacity bytes.
int askPassword(const char* node, char* field, u16 capacity)
{
    if (psCanPrompt() != 0)
        return RC_BAD_PASSWORD;
    std::memset(field, 0, (size_t)capacity + 1);
    nlfprintf(stderr, MSG_ASK_PASSWORD, node != nullptr ? node : "");
    std::fflush(stderr);
    if (readLine(field, capacity, false) != 0) {
        utWipe(field, (size_t)capacity + 1);
        nlfprintf(stderr, MSG_READ_FAILED);
        return ADM_RC_READ_FAILED;
    }
    return field[0] != '\0' ? 0 : RC_BAD_PASSWORD;
}

// A new password, asked twice after prompt until both agree and it is not empty.
int askNewPassword(u32 prompt, char* out, u16 capacity)
{
    if (psCanPrompt() != 0)
        return RC_BAD_PASSWORD;
    char again[LOGIN_TEXT_SIZE];
    if (capacity > LOGIN_TEXT_CAPACITY)
        capacity = LOGIN_TEXT_CAPACITY;
    int rc = 0;
    for (;;) {
        nlfprintf(stderr, prompt);
        std::fflush(stderr);
        if (readLine(out, capacity, false) != 0) {
            rc = ADM_RC_READ_FAILED;
            break;
        }
        nlfprintf(stderr, MSG_ASK_NEW_AGAIN);
        std::fflush(stderr);
        if (readLine(again, capacity, false) != 0) {
            rc = ADM_RC_READ_FAILED;
            break;
        }
        if (std::strcmp(out, again) != 0)
            nlfprintf(stderr, MSG_NEW_DIFFER);
        else if (out[0] == '\0')
            nlfprintf(stderr, MSG_PASSWORD_EMPTY);
        else
            break;
    }
    utWipe(again, sizeof again);
    if (rc != 0) {
        utWipe(out, (size_t)capacity + 1);
        nlfprintf(stderr, MSG_READ_FAILED);
    }
    return rc;
}

int logon(LoginLogonRecord* rec)
{
    if (rec->nodeName == nullptr)
        return 0;
    if (rec->nodeName[0] != '\0') {
        nlprintf(MSG_SHOW_NAME, rec->nodeName);
        return 0;
    }
    nlfprintf(stderr, MSG_ASK_NAME);
    std::fflush(stderr);
    u16 cap = rec->nodeNameCapacity < LOGIN_TEXT_CAPACITY ? rec->nodeNameCapacity : LOGIN_TEXT_CAPACITY;
    if (readLine(rec->nodeName, cap, true) == 0)
        StrUpper(rec->nodeName);
    return 0;
}

int passwordChange(u16 request, LoginPasswordChangeRecord* rec)
{
    if (request == LOGIN_REQ_PASSWORD_EXPIRED) {
        nlfprintf(stderr, MSG_EXPIRED);
        optionBlock* opts = optionObjectP != nullptr ? optionObjectP->optionsP : nullptr;
        if (opts != nullptr && opts->passwordAccess == 1 && opts->virtualMachine == 0)
            nlfprintf(stderr, MSG_EXPIRED_FILE, opts->serverName);
    }
    if (request == LOGIN_REQ_PASSWORD_EXPIRED || rec->current[0] == '\0') {
        if (int rc = askPassword(rec->nodeName, rec->current, LOGIN_TEXT_CAPACITY))
            return rc;
    }
    if (request == LOGIN_REQ_PASSWORD_EXPIRED || rec->newPassword[0] == '\0')
        return askNewPassword(MSG_ASK_NEW, rec->newPassword, rec->newPasswordCapacity);
    return 0;
}

void message(const LoginMessageRecord* rec)
{
    if (loginShowCommonMessage(rec))
        return;
    // Shown whether or not the password can be asked again; 3, 7, 8, 9, 13
    // and 14 show nothing in this client.
    if (rec->subCode == LOGIN_MSG_WRONG_PASSWORD)
        nlfprintf(stderr, MSG_PASSWORD_EMPTY);
}

} // namespace

int admLoginCallback(u16 request, void* record)
{
    if (record == nullptr)
        return 0;
    switch (request) {
    case LOGIN_REQ_LOGON:
        return logon(static_cast<LoginLogonRecord*>(record));
    case LOGIN_REQ_PASSWORD_EXPIRED:
    case LOGIN_REQ_NEW_PASSWORD:
        return passwordChange(request, static_cast<LoginPasswordChangeRecord*>(record));
    case LOGIN_REQ_PASSWORD: {
        auto* rec = static_cast<LoginPasswordRecord*>(record);
        u16 cap = rec->passwordCapacity < LOGIN_TEXT_CAPACITY ? rec->passwordCapacity : LOGIN_TEXT_CAPACITY;
        return askPassword(rec->nodeName, rec->password, cap);
    }
    case LOGIN_REQ_MESSAGE:
        message(static_cast<const LoginMessageRecord*>(record));
        return 0;
    case LOGIN_REQ_LOGGED_ON:
        loginShowLoggedOn(static_cast<const LoginLoggedOnRecord*>(record));
        return 0;
    default:
        return 0; // 5: the administrative client registers nothing; 8 and others
    }
}
