// The stand-in's ObjRtrvPartial seen through a client session sending the
// request by hand: the byte ranges of the stored data in PartialObjData
// verbs, a range of zeros as the whole object, and the refusals (no
// function-map bit 3, a flag or list the layout does not allow).
// test-label: server
#include <gtest/gtest.h>

#include <vector>

#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/session.h"
#include "runtime/util.h"
#include "tests/protocol/sessionkit.h"
#include "testserver/svrestore.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u8 OBJRTRVPARTIAL = 73;
constexpr u32 BEGINOBJDATA = 80, ENDOBJDATA = 81, PARTIALOBJDATA = 82;

struct Entry {
    u64 id, offset, length;
};

// The fixed part is 10 bytes: length at 0, code, 0xA5, repository, flag, two zero bytes and the
// list length at 8. Entries of 24 bytes follow. Three entries give a list length of 72 and a verb
// of 82 bytes. The extra zero bytes count in both lengths, so the list is malformed while the verb
// is still framed correctly.
Bytes request(u8 repository, u8 flag, const std::vector<Entry>& entries, size_t extra = 0)
{
    const size_t listLen = 24 * entries.size() + extra;
    Bytes v(10 + listLen, 0);
    SetTwo(v.data(), static_cast<u16>(v.size()));
    v[2] = OBJRTRVPARTIAL;
    v[3] = 0xA5;
    v[4] = repository;
    v[5] = flag;
    SetTwo(v.data() + 8, static_cast<u16>(listLen));
    u8* p = v.data() + 10;
    for (const Entry& e : entries) {
        // The 64-bit numbers go out as two four-byte halves, the high half first.
        SetFour(p, static_cast<u32>(e.id >> 32));
        SetFour(p + 4, static_cast<u32>(e.id));
        SetFour(p + 8, static_cast<u32>(e.offset >> 32));
        SetFour(p + 12, static_cast<u32>(e.offset));
        SetFour(p + 16, static_cast<u32>(e.length >> 32));
        SetFour(p + 20, static_cast<u32>(e.length));
        p += 24;
    }
    return v;
}

class PartialTest : public StandInSessionFixture {
protected:
    PartialTest() : StandInSessionFixture("svpartial_test") {}
    // The bit is counted from the most significant end: 0x80 >> 3 is 0x10. withPartial_ is read
    // here, so a derived fixture has to set it in its constructor.
    void configure(standin::StandInConfig& cfg) override
    {
        if (withPartial_)
            cfg.funcMap[0] |= 0x80 >> 3;
    }
    void SetUp() override
    {
        StandInSessionFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // checked before srv_ is used.
        if (HasFatalFailure())
            return;
        standin::SvStoredObject o;
        o.id = 5;
        o.node = "NODE1";
        o.fsID = 1;
        o.hl = "/d";
        o.ll = "/f";
        // Byte i has the value i, so the content of a returned range shows which offsets it was
        // cut from.
        for (int i = 0; i < 100; ++i)
            o.data.push_back(static_cast<u8>(i));
        standin::restoreStore(*srv_).addObject(o);
        openSession(false);
    }
    // Sends the request inside a transaction; the verbs of the stream up to
    // its EndTxn as (code, payload), or what came before the connection ended.
    std::vector<std::pair<u32, Bytes>> stream(const Bytes& req, int* rc)
    {
        // The result ends with EndTxn exactly when *rc is 0. Any failure to begin, send or receive
        // leaves its code in *rc and returns what was collected so far.
        std::vector<std::pair<u32, Bytes>> out;
        *rc = cuBeginTxn(sess_);
        if (*rc == 0)
            *rc = sess_->sessSendVerb(sess_, req.data());
        u8* buf = sess_->sessGetBufferP(sess_);
        while (*rc == 0 && (*rc = sess_->sessRecvVerb(sess_, buf)) == 0) {
            u32 code = cuVerbCode(buf);
            u32 len = GetTwo(buf);
            // The payload starts behind the four-byte header. It is copied out because the next
            // receive writes into the same session buffer.
            out.emplace_back(code, Bytes(buf + 4, buf + len));
            if (code == VB_ENDTXN)
                break;
        }
        return out;
    }
    bool withPartial_ = true;
};

TEST_F(PartialTest, RangesComeInPartialObjDataAndZerosAsTheWholeObject)
{
    standin::SvStreamSettings set;
    // With 30 bytes to a verb the 45-byte range takes two verbs (30 + 15), the whole object four
    // (30, 30, 30, 10) and the last range one.
    set.dataVerbSize = 30;
    standin::restoreStore(*srv_).setSettings(set);
    int rc = 0;
    auto verbs = stream(request(11, 2, {{5, 11, 45}, {5, 0, 0}, {5, 90, 50}}), &rc);
    ASSERT_EQ(rc, 0);
    Bytes partial, whole, tail;
    std::vector<u32> codes;
    int object = 0;
    for (auto& [code, body] : verbs) {
        codes.push_back(code);
        // The counter moves on at EndObjData, whose own body is not collected, so the bodies of
        // the three ranges land in partial, whole and tail in turn.
        if (code == ENDOBJDATA)
            ++object;
        Bytes& into = object == 0 ? partial : object == 1 ? whole : tail;
        if (code == PARTIALOBJDATA || code == VB_DATA)
            into.insert(into.end(), body.begin(), body.end());
    }
    EXPECT_EQ(codes, (std::vector<u32>{BEGINOBJDATA, PARTIALOBJDATA, PARTIALOBJDATA, ENDOBJDATA, BEGINOBJDATA, VB_DATA,
                                       VB_DATA, VB_DATA, VB_DATA, ENDOBJDATA, BEGINOBJDATA, PARTIALOBJDATA,
                                       ENDOBJDATA, VB_ENDTXN}));
    Bytes want(45);
    for (int i = 0; i < 45; ++i)
        want[i] = static_cast<u8>(11 + i);
    EXPECT_EQ(partial, want);
    EXPECT_EQ(whole.size(), 100u);
    EXPECT_EQ(tail, (Bytes{90, 91, 92, 93, 94, 95, 96, 97, 98, 99})) << "cut at the data's end";
}

TEST_F(PartialTest, LayoutFaultsEndTheConnection)
{
    // Each case departs in one point from the request that works, repository 11 with flag 2 and
    // 24-byte entries. The 8 extra bytes make a list of 32.
    struct Case {
        const char* what;
        Bytes req;
    } cases[] = {
        {"flag 3", request(11, 3, {{5, 0, 10}})},
        {"repository 12", request(12, 2, {{5, 0, 10}})},
        {"a list that is no multiple of 24", request(11, 2, {{5, 0, 10}}, 8)},
        {"an empty list", request(11, 2, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int rc = 0;
        stream(c.req, &rc);
        EXPECT_NE(rc, 0) << "the stand-in closed the connection";
        // The refused request cost the session its connection, so the next case needs a new one.
        openSession(false);
    }
}

class NoPartialTest : public PartialTest {
protected:
    // The base part has already set the member to true. Changing it in the constructor is early
    // enough, since the test framework runs SetUp after construction.
    NoPartialTest() { withPartial_ = false; }
};

TEST_F(NoPartialTest, WithoutFunctionBitThreeTheRequestIsMalformed)
{
    int rc = 0;
    auto verbs = stream(request(11, 2, {{5, 0, 10}}), &rc);
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(verbs.empty());
}

} // namespace
