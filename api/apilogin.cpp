// The programming interface's replies to the session layer's login
// requests: the kept password, or the return code the application gets.
#include "api/apilogin.h"

#include <cstring>

namespace {

// Copies the anchor's password into a field of capacity bytes (plus the
// terminator). 0, or 137 when the anchor holds none.
int copyKept(const void* clientUse, char* field, u16 capacity)
{
    const auto* anchor = static_cast<const apiLoginAnchor*>(clientUse);
    if (anchor == nullptr || anchor->password[0] == '\0' || field == nullptr)
        return RC_BAD_PASSWORD;
    size_t n = strnlen(anchor->password, sizeof anchor->password - 1);
    if (n > capacity)
        n = capacity;
    std::memcpy(field, anchor->password, n);
    field[n] = '\0';
    return 0;
}

} // namespace

int apiLoginCallback(u16 request, void* record)
{
    switch (request) {
    case LOGIN_REQ_LOGON: {
        auto* rec = static_cast<LoginLogonRecord*>(record);
        copyKept(rec->clientUse, rec->password, rec->passwordCapacity);
        return 0;
    }
    case LOGIN_REQ_PASSWORD: {
        auto* rec = static_cast<LoginPasswordRecord*>(record);
        return copyKept(rec->clientUse, rec->password, rec->passwordCapacity);
    }
    case LOGIN_REQ_PASSWORD_EXPIRED:
        return RC_PASSWORD_EXPIRED;
    case LOGIN_REQ_OPEN_REGISTRATION:
        return RC_OPEN_REGISTRATION;
    default:
        return 0;
    }
}
