// The sign-on texts both command-line clients show (see loginmsg.h).
#include "protocol/loginmsg.h"

#include <cstdio>

#include "runtime/date.h"
#include "runtime/nlmsg.h"

namespace {

// Message numbers passed to nlfprintf and nlprintf. A number and its arguments belong together:
// 11110 gets two strings, 11111 four ints, 11112 and 11113 two strings each, the others none.
constexpr u32 MSG_REGISTRATION_FAILED = 1801;
constexpr u32 MSG_NOT_ALLOWED = 1507;
constexpr u32 MSG_NOT_CHANGED = 11312;
constexpr u32 MSG_CHANGED = 11313;
constexpr u32 MSG_CHANGED_NO_AUTH = 1144;
constexpr u32 MSG_REFUSED = 1502;
constexpr u32 MSG_ENDED = 1503;
constexpr u32 MSG_SESSION_START = 11109;
constexpr u32 MSG_SESSION_SERVER = 11110;
constexpr u32 MSG_SESSION_LEVEL = 11111;
constexpr u32 MSG_SESSION_COMPRESS_ON = 11114;
constexpr u32 MSG_SESSION_COMPRESS_OFF = 11115;
constexpr u32 MSG_SESSION_SERVER_DATE = 11112;
constexpr u32 MSG_SESSION_AUTH_DATE = 11113;

// Request 7's kind for a completed sign-on.
constexpr u32 LOGGED_ON_SIGNON = 1;
// Compression rules of the server.
constexpr u8 COMPRESS_FORCED_ON = 1;
constexpr u8 COMPRESS_FORCED_OFF = 2;

// Turns a null name or text into an empty string, so that a string argument of the message is
// never null.
const char* textOr(const char* s) { return s != nullptr ? s : ""; }

} // namespace

// Reads only rec->subCode, without a null check, so rec must point to a record.
bool loginShowCommonMessage(const LoginMessageRecord* rec)
{
    switch (rec->subCode) {
    case LOGIN_MSG_MAY_NOT_REGISTER:
        // The one case with two messages: the general failure first, then its reason.
        nlfprintf(stderr, MSG_REGISTRATION_FAILED);
        nlfprintf(stderr, MSG_NOT_ALLOWED);
        return true;
    case LOGIN_MSG_REGISTRATION_FAILED:
        nlfprintf(stderr, MSG_REGISTRATION_FAILED);
        return true;
    case LOGIN_MSG_CHANGE_FAILED:
        nlfprintf(stderr, MSG_NOT_CHANGED);
        return true;
    case LOGIN_MSG_CHANGED:
        nlfprintf(stderr, MSG_CHANGED);
        return true;
    case LOGIN_MSG_CHANGED_NO_AUTH:
        nlfprintf(stderr, MSG_CHANGED_NO_AUTH);
        return true;
    case LOGIN_MSG_REFUSED:
        nlfprintf(stderr, MSG_REFUSED);
        return true;
    case LOGIN_MSG_ENDED:
        nlfprintf(stderr, MSG_ENDED);
        return true;
    default:
        return false;
    }
}

void loginShowLoggedOn(const LoginLoggedOnRecord* rec, bool compressionRule)
{
    // Tested before any output, so another kind does not leave a lone heading line.
    if (rec->first != LOGGED_ON_SIGNON)
        return;
    nlprintf(MSG_SESSION_START);
    nlprintf(MSG_SESSION_SERVER, textOr(rec->serverName), textOr(rec->serverText));
    nlprintf(MSG_SESSION_LEVEL, (int)rec->version, (int)rec->release, (int)rec->level, (int)rec->sublevel);
    // A value other than 1 or 2 prints no compression line, even with compressionRule set.
    if (compressionRule && rec->compression == COMPRESS_FORCED_ON)
        nlprintf(MSG_SESSION_COMPRESS_ON);
    else if (compressionRule && rec->compression == COMPRESS_FORCED_OFF)
        nlprintf(MSG_SESSION_COMPRESS_OFF);
    // Both dates share these buffers, so the server's date must be printed before the second
    // dateFmt call reuses them.
    char date[DATE_TEXT_SIZE] = {}, time[DATE_TEXT_SIZE] = {};
    dateFmt(&rec->serverDate, date, time);
    nlprintf(MSG_SESSION_SERVER_DATE, date, time);
    dateFmt(&rec->authDate, date, time);
    nlprintf(MSG_SESSION_AUTH_DATE, date, time);
}
