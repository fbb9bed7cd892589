// Test fixture of the object-verb and query-reply tests: a started core
// (tests/support/testcore.h) and a real session object whose send
// and receive slots are replaced by a recorder and a script, so that each
// verb the client builds is checked byte for byte and each reply is exactly
// the bytes the test gives.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/optaccess.h"
#include "runtime/optblock.h"
#include "runtime/util.h"
#include "tests/support/testcore.h"

namespace cutest {

using Bytes = std::vector<u8>;

// "00 4A 89 A5" and the like; blanks and line ends are ignored.
inline Bytes hex(const char* text)
{
    Bytes out;
    int hi = -1;
    for (const char* p = text; *p != '\0'; ++p) {
        int v;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'A' && *p <= 'F')
            v = *p - 'A' + 10;
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((u8)(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline Bytes str(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::string dump(const Bytes& b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(t, sizeof t, "%02X", b[i]);
        s += t;
        s += (i % 16 == 15) ? '\n' : ' ';
    }
    return s;
}

// What the replaced slots see and do.
struct Script {
    std::vector<Bytes> sent;
    std::deque<Bytes> replies;
    int sendRc = 0;
};
inline Script g_script;

inline int recordSend(SessionObject*, const u8* verb)
{
    g_script.sent.emplace_back(verb, verb + GetTwo(verb));
    return g_script.sendRc;
}

// The next scripted reply; a script that has run out is a lost connection.
inline int playRecv(SessionObject* sess, u8* buffer)
{
    if (g_script.replies.empty())
        return -1;
    Bytes v = g_script.replies.front();
    g_script.replies.pop_front();
    if (v.size() > sessGetVerbBufferSize(sess))
        return RC_PROTOCOL_ERROR;
    std::memcpy(buffer, v.data(), v.size());
    return 0;
}

class ScriptedSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("cutest"));
        opts_ = static_cast<optionBlock*>(std::calloc(1, sizeof(optionBlock)));
        optDefaultsCtx ctx{};
        ASSERT_EQ(optSetBlockDefaults(opts_, 1, &ctx), 0);
        sess_ = new_SessionObject(opts_);
        ASSERT_NE(sess_, nullptr);
        sess_->sessSendVerb = recordSend;
        sess_->sessRecvVerb = playRecv;
        sess_->sessSetUint8(sess_, SESS_SERVER_CODESET, 21);
        sess_->sessSetServerLevel(sess_, 5, 1, 0, 0);
        g_script = Script{};
    }
    void TearDown() override
    {
        delete_SessionObject(sess_);
        std::free(opts_);
        core_.stop();
    }

    void setClientType(u32 type)
    {
        OptAccessValues v{};
        v.clientType = type;
        v.errorLogRetDays = OPT_ERRLOG_KEEP_ALL;
        optAccessSet(&v);
    }
    std::string errorLog()
    {
        std::ifstream in(core_.errorLog(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<Bytes>& sent() { return g_script.sent; }
    void reply(const Bytes& verb) { g_script.replies.push_back(verb); }

    TestCore core_;
    optionBlock* opts_ = nullptr;
    SessionObject* sess_ = nullptr;
};

} // namespace cutest
