// The administrative client's login dialogues: the administrator id, the
// password read without echo through the console layer, the new password
// and the expired-password dialogue of the command-line client's source,
// the session layer's messages and the particulars of a new session.
#include "admin/admlogin.h"

#include <cstdio>
#include <cstring>

#include "cli/clilogin.h"
#include "cli/clutlunx.h"
#include "protocol/loginmsg.h"
#include "protocol/pwfile.h"
#include "runtime/nlmsg.h"
#include "runtime/nls.h"
#include "runtime/util.h"

namespace {

constexpr u32 MSG_ASK_ID = 18020;
constexpr u32 MSG_ASK_PASSWORD = 18021;
constexpr u32 MSG_EXPIRED = 11344;
constexpr u32 MSG_ASK_NEW = 11345;
constexpr u32 MSG_PASSWORD_EMPTY = 1051;
constexpr u32 MSG_READ_FAILED = 1839;

u16 capped(u16 capacity) { return capacity < LOGIN_TEXT_CAPACITY ? capacity : LOGIN_TEXT_CAPACITY; }

int logon(LoginLogonRecord* rec)
{
    if (rec->nodeName == nullptr || !utIsEmptyString(rec->nodeName))
        return 0;
    nlfprintf(stderr, MSG_ASK_ID);
    std::fflush(stderr);
    // One whole line: the rest of a longer one is read and dropped.
    u16 cap = capped(rec->nodeNameCapacity);
    size_t n = 0;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n')
        if (n < cap)
            rec->nodeName[n++] = (char)c;
    rec->nodeName[n] = '\0';
    clearerr(stdin);
    NlsInfoObject* nls = nlsInfo();
    if (nls != nullptr)
        nls->NlsStrUpper(rec->nodeName);
    else
        StrUpper(rec->nodeName);
    std::fputc('\n', stderr);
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

int admDoPassword(const char*, char* buffer, u16 capacity)
{
    std::fflush(stdout);
    std::fflush(stderr);
    if (psCanPrompt() != 0)
        return RC_BAD_PASSWORD;
    std::memset(buffer, 0, (size_t)capacity + 1);
    nlfprintf(stderr, MSG_ASK_PASSWORD);
    std::fflush(stderr);
    bool ok = clUtReadPassword(buffer, (u16)(capacity + 1)) == CLUT_PW_OK;
    std::fputs("\n\n", stderr);
    if (!ok) {
        std::fputc('\n', stdout);
        nlprintf(MSG_READ_FAILED);
        return ADM_RC_READ_FAILED;
    }
    return buffer[0] != '\0' ? 0 : RC_BAD_PASSWORD;
}

int admLoginCallback(u16 request, void* record)
{
    if (record == nullptr)
        return 0;
    switch (request) {
    case LOGIN_REQ_LOGON:
        return logon(static_cast<LoginLogonRecord*>(record));
    case LOGIN_REQ_PASSWORD_EXPIRED: {
        auto* rec = static_cast<LoginPasswordChangeRecord*>(record);
        nlfprintf(stderr, MSG_EXPIRED);
        if (int rc = admDoPassword(rec->nodeName, rec->current, LOGIN_TEXT_CAPACITY))
            return rc;
        return GetNewPassword(rec->newPassword, rec->newPasswordCapacity, MSG_ASK_NEW);
    }
    case LOGIN_REQ_PASSWORD: {
        auto* rec = static_cast<LoginPasswordRecord*>(record);
        return admDoPassword(rec->nodeName, rec->password, capped(rec->passwordCapacity));
    }
    case LOGIN_REQ_NEW_PASSWORD:
        return DoNewPasswordWith(static_cast<LoginPasswordChangeRecord*>(record), admDoPassword);
    case LOGIN_REQ_MESSAGE:
        message(static_cast<const LoginMessageRecord*>(record));
        return 0;
    case LOGIN_REQ_LOGGED_ON:
        loginShowLoggedOn(static_cast<const LoginLoggedOnRecord*>(record), false);
        return 0;
    default:
        return 0; // 5: the administrative client registers nothing; 8 and others
    }
}
