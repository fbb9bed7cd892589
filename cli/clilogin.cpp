// The backup-archive client's login dialogues: the node name, the password
// read without echo, the new password asked twice, the first password and
// contact text of an open registration, the messages of the session layer,
// the particulars of a new session and the connection information.
#include "cli/clilogin.h"

#include <cstdio>
#include <cstring>

#include "cli/clutlunx.h"
#include "protocol/loginmsg.h"
#include "protocol/pwfile.h"
#include "runtime/nlmsg.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/util.h"

namespace {

// Catalog messages of the dialogues.
constexpr u32 MSG_ASK_NODE = 11083;
constexpr u32 MSG_SHOW_NODE = 11084;
constexpr u32 MSG_ASK_PASSWORD = 11085;
constexpr u32 MSG_ASK_FIRST_PASSWORD = 11086;
constexpr u32 MSG_ASK_CONTACT = 11087;
constexpr u32 MSG_REGISTERING = 11329;
constexpr u32 MSG_EXPIRED = 11344;
constexpr u32 MSG_EXPIRED_FILE = 1835;
constexpr u32 MSG_ASK_NEW = 11345;
constexpr u32 MSG_ASK_NEW_AGAIN = 11346;
constexpr u32 MSG_NEW_DIFFER = 11311;
constexpr u32 MSG_PASSWORD_EMPTY = 1051;
constexpr u32 MSG_READ_FAILED = 1839;
constexpr u32 MSG_NOT_ALLOWED = 1507;
constexpr u32 MSG_FILE_NOT_WRITTEN = 1834;
constexpr u32 MSG_CONN_HEAD = 11370;
constexpr u32 MSG_CONN_SEPARATOR = 11281;
constexpr u32 MSG_CONN_NODE = 11366;
constexpr u32 MSG_CONN_OWNER = 11368;
// The first six connection texts, each with its line.
constexpr u32 MSG_CONN_LINES[] = {11360, 11361, 11362, 11365, 11363, 11364};
constexpr int CONN_NODE_TEXT = 6;
constexpr int CONN_OWNER_TEXT = 7;
// The owner shown when the session uses the default one.
constexpr const char* DEFAULT_OWNER = "root";


// PASSWORDACCESS GENERATE.
constexpr i32 PASSWORD_GENERATE = 1;

const char* textOr(const char* s) { return s != nullptr ? s : ""; }

u16 capped(u16 capacity, u16 most) { return capacity < most ? capacity : most; }

// One line of standard input into out (capacity + 1 bytes): at most
// capacity characters, the line end dropped, the rest of a longer line read
// and dropped so that it cannot stand as the next command. At end of input
// out holds what was read (possibly nothing).
void readLine(char* out, u16 capacity)
{
    size_t n = 0;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
        if (n < capacity)
            out[n++] = (char)c;
    }
    out[n] = '\0';
}

// A password into buffer (capacity + 1 bytes); false when the terminal
// could not be read (buffer empty).
bool readPassword(char* buffer, u16 capacity)
{
    return clUtReadPassword(buffer, (u16)(capacity + 1)) == CLUT_PW_OK;
}

const optionBlock* options()
{
    optionObject* obj = optGetThreadOptionObjectP();
    return obj != nullptr ? obj->optionsP : nullptr;
}

void message(const LoginMessageRecord* rec)
{
    if (loginShowCommonMessage(rec))
        return;
    switch (rec->subCode) {
    case LOGIN_MSG_WRONG_PASSWORD:
        if (psCanPrompt() == 0)
            nlfprintf(stderr, MSG_PASSWORD_EMPTY);
        break;
    case LOGIN_MSG_MAY_NOT_CHANGE:
        nlfprintf(stderr, MSG_NOT_ALLOWED);
        break;
    case LOGIN_MSG_FILE_NOT_WRITTEN:
        nlfprintf(stderr, MSG_FILE_NOT_WRITTEN, textOr(rec->fileName));
        break;
    default:
        break; // 3, 7, 8, 9 and unknown sub-codes show nothing
    }
}

} // namespace

int DoPassword(const char* node, char* buffer, u16 capacity)
{
    std::fflush(stdout);
    std::fflush(stderr);
    if (psCanPrompt() != 0)
        return RC_BAD_PASSWORD;
    std::memset(buffer, 0, (size_t)capacity + 1);
    nlfprintf(stderr, MSG_ASK_PASSWORD, textOr(node));
    std::fflush(stderr);
    bool ok = readPassword(buffer, capacity);
    std::fputs("\n\n", stderr);
    if (!ok) {
        std::fputc('\n', stdout);
        nlprintf(MSG_READ_FAILED);
        return CLI_RC_READ_FAILED;
    }
    return buffer[0] != '\0' ? 0 : RC_BAD_PASSWORD;
}

int GetNewPassword(char* buffer, u16 capacity, u32 promptMsg)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // Reading the terminal from the background would stop the process.
    if (psCanPrompt() != 0)
        return RC_BAD_PASSWORD;
    capacity = capped(capacity, LOGIN_TEXT_CAPACITY);
    char again[LOGIN_TEXT_SIZE];
    int rc = 0;
    for (;;) {
        nlfprintf(stderr, promptMsg);
        std::fflush(stderr);
        if (!readPassword(buffer, capacity)) {
            rc = CLI_RC_READ_FAILED;
            break;
        }
        std::fputc('\n', stderr);
        nlfprintf(stderr, MSG_ASK_NEW_AGAIN);
        std::fflush(stderr);
        bool ok = readPassword(again, capacity);
        std::fputc('\n', stderr);
        if (!ok) {
            rc = CLI_RC_READ_FAILED;
            break;
        }
        if (std::strcmp(buffer, again) != 0)
            nlfprintf(stderr, MSG_NEW_DIFFER);
        else if (buffer[0] == '\0')
            nlfprintf(stderr, MSG_PASSWORD_EMPTY);
        else
            break;
    }
    utWipe(again, sizeof again);
    if (rc != 0) {
        utWipe(buffer, (size_t)capacity + 1);
        nlprintf(MSG_READ_FAILED);
    }
    return rc;
}

int DoLoginDialog(LoginLogonRecord* rec)
{
    if (rec->nodeName == nullptr)
        return 0;
    if (rec->nodeName[0] != '\0') {
        nlprintf(MSG_SHOW_NODE, rec->nodeName);
        return 0;
    }
    nlfprintf(stderr, MSG_ASK_NODE);
    std::fflush(stderr);
    readLine(rec->nodeName, capped(rec->nodeNameCapacity, LOGIN_TEXT_CAPACITY));
    StrUpper(rec->nodeName);
    std::fputc('\n', stderr);
    return 0;
}

int DoPasswordExpDialog(LoginPasswordChangeRecord* rec)
{
    nlfprintf(stderr, MSG_EXPIRED);
    const optionBlock* opts = options();
    if (opts != nullptr && opts->passwordAccess == PASSWORD_GENERATE && opts->virtualMachine == 0)
        nlfprintf(stderr, MSG_EXPIRED_FILE, opts->serverName);
    if (int rc = DoPassword(rec->nodeName, rec->current, LOGIN_TEXT_CAPACITY))
        return rc;
    return GetNewPassword(rec->newPassword, rec->newPasswordCapacity, MSG_ASK_NEW);
}

int DoNewPassword(LoginPasswordChangeRecord* rec) { return DoNewPasswordWith(rec, DoPassword); }

int DoNewPasswordWith(LoginPasswordChangeRecord* rec, PasswordDialog askCurrent)
{
    if (rec->current[0] == '\0') {
        if (int rc = askCurrent(rec->nodeName, rec->current, LOGIN_TEXT_CAPACITY))
            return rc;
    }
    if (rec->newPassword[0] == '\0')
        return GetNewPassword(rec->newPassword, rec->newPasswordCapacity, MSG_ASK_NEW);
    return 0;
}

int DoOpenRegDialog(LoginOpenRegRecord* rec)
{
    nlfprintf(stderr, MSG_REGISTERING, textOr(rec->nodeName));
    if (int rc = GetNewPassword(rec->password, rec->passwordCapacity, MSG_ASK_FIRST_PASSWORD))
        return rc;
    // An administrative sign-on hands no contact buffer.
    if (rec->contact != nullptr && rec->contactCapacity > 0) {
        nlfprintf(stderr, MSG_ASK_CONTACT);
        std::fflush(stderr);
        readLine(rec->contact, capped(rec->contactCapacity, LOGIN_CONTACT_CAPACITY));
        std::fputc('\n', stderr);
    }
    return 0;
}

int DoLoginSuccessful(const LoginLoggedOnRecord* rec)
{
    loginShowLoggedOn(rec);
    return 0;
}

int DoConnectionInfo(const LoginConnInfoRecord* rec)
{
    nlprintf(MSG_CONN_HEAD);
    int i = 0;
    for (u32 msg : MSG_CONN_LINES)
        nlprintf(msg, textOr(rec->text[i++]));
    nlprintf(MSG_CONN_SEPARATOR);
    nlprintf(MSG_CONN_NODE, textOr(rec->text[CONN_NODE_TEXT]));
    const char* owner = textOr(rec->text[CONN_OWNER_TEXT]);
    nlprintf(MSG_CONN_OWNER, owner[0] != '\0' ? owner : DEFAULT_OWNER);
    nlprintf(MSG_CONN_SEPARATOR);
    return 0;
}

int cliLoginCallback(u16 request, void* record)
{
    if (record == nullptr)
        return 0;
    switch (request) {
    case LOGIN_REQ_LOGON:
        return DoLoginDialog(static_cast<LoginLogonRecord*>(record));
    case LOGIN_REQ_PASSWORD_EXPIRED:
        return DoPasswordExpDialog(static_cast<LoginPasswordChangeRecord*>(record));
    case LOGIN_REQ_PASSWORD: {
        auto* rec = static_cast<LoginPasswordRecord*>(record);
        return DoPassword(rec->nodeName, rec->password, capped(rec->passwordCapacity, LOGIN_TEXT_CAPACITY));
    }
    case LOGIN_REQ_NEW_PASSWORD:
        return DoNewPassword(static_cast<LoginPasswordChangeRecord*>(record));
    case LOGIN_REQ_OPEN_REGISTRATION:
        return DoOpenRegDialog(static_cast<LoginOpenRegRecord*>(record));
    case LOGIN_REQ_MESSAGE:
        message(static_cast<const LoginMessageRecord*>(record));
        return 0;
    case LOGIN_REQ_LOGGED_ON:
        return DoLoginSuccessful(static_cast<const LoginLoggedOnRecord*>(record));
    case LOGIN_REQ_CONNECTION_INFO:
        return DoConnectionInfo(static_cast<const LoginConnInfoRecord*>(record));
    default:
        return 0;
    }
}
