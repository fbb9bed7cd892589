// The sign-on of a raw socket client to the stand-in, built and read byte by
// byte (no client code): Identify, SignOn as a node with the ordinary
// sign-on kind, and the answers IdentifyResp, SignOnResp and AuthResult.
// The stand-in refuses every other verb of a connection before this.
#pragma once

#include <string>
#include <vector>

#include "runtime/bvttypes.h"

namespace rawsignon {

using Bytes = std::vector<u8>;

inline constexpr u8 IDENTIFY = 29;
inline constexpr u8 IDENTIFYRESP = 30;
inline constexpr u8 SIGNON = 26;
inline constexpr u8 SIGNONENHANCED = 27;
inline constexpr u8 SIGNONERESP = 31;
inline constexpr size_t SIGNONENHANCED_FIXED = 33;
inline constexpr u8 SIGNONRESP = 28;
inline constexpr u8 AUTHRESULT = 17;
inline constexpr size_t SIGNON_FIXED = 42;
inline constexpr u8 CLIENT_NODE = 0x66;
inline constexpr u8 KIND_ORDINARY = 1;
inline constexpr u8 TYPE_NODE = 2;

inline Bytes identifyVerb() { return {0, 4, IDENTIFY, 0xA5}; }

// SignOn of a node: platform, node, owner and language in that order in the
// variable area; every other byte of the fixed part zero.
inline Bytes signOnVerb(const std::string& node = "NODE1", const std::string& owner = "",
                        const std::string& language = "en_US", const std::string& platform = "UW7")
{
    Bytes v(SIGNON_FIXED, 0);
    v[2] = SIGNON;
    v[3] = 0xA5;
    v[4] = CLIENT_NODE;
    v[9] = KIND_ORDINARY;
    v[10] = TYPE_NODE;
    size_t off = 0;
    auto field = [&](size_t pair, const std::string& text) {
        v[pair] = (u8)(off >> 8);
        v[pair + 1] = (u8)off;
        v[pair + 2] = (u8)(text.size() >> 8);
        v[pair + 3] = (u8)text.size();
        v.insert(v.end(), text.begin(), text.end());
        off += text.size();
    };
    field(5, platform);
    field(11, node);
    field(15, owner);
    field(20, language);
    v[0] = (u8)(v.size() >> 8);
    v[1] = (u8)v.size();
    return v;
}

// SignOnEnhanced of client level 3.1.0.8 with the description, client kind
// 1 and the zero tail.
inline Bytes signOnEnhancedVerb(const std::string& description = "UW7 test", u8 clientKind = 1)
{
    Bytes v(SIGNONENHANCED_FIXED, 0);
    v[2] = SIGNONENHANCED;
    v[3] = 0xA5;
    v[5] = 3;
    v[7] = 1;
    v[11] = 8;
    v[14] = (u8)(description.size() >> 8);
    v[15] = (u8)description.size();
    v[16] = clientKind;
    v.insert(v.end(), description.begin(), description.end());
    v[0] = (u8)(v.size() >> 8);
    v[1] = (u8)v.size();
    return v;
}

// Signs the client on; false when an answer is missing or refuses. Client
// has send(Bytes) and readVerb() returning one whole verb (empty at the end).
// enhanced: the server's function map has bit 6, so SignOnEnhanced follows
// SignOn and SignOnEResp comes before SignOnResp.
// owner: the owner the SignOn names (empty: the root user).
template <class Client>
bool signOn(Client& c, const std::string& node = "NODE1", bool enhanced = false, const std::string& owner = "")
{
    if (!c.send(identifyVerb()))
        return false;
    Bytes r = c.readVerb();
    if (r.size() < 4 || r[2] != IDENTIFYRESP)
        return false;
    if (!c.send(signOnVerb(node, owner)))
        return false;
    if (enhanced) {
        if (!c.send(signOnEnhancedVerb()))
            return false;
        r = c.readVerb();
        if (r.size() < 5 || r[2] != SIGNONERESP || r[4] != 0)
            return false;
    }
    r = c.readVerb();
    if (r.size() < 9 || r[2] != SIGNONRESP || r[8] != 0)
        return false;
    r = c.readVerb();
    return r.size() >= 12 && r[2] == AUTHRESULT && r[11] == 1;
}

} // namespace rawsignon
