// The get stream reader on scripted verb sequences: the lead and block
// headers stripped, compressed data expanded, a verb that does not fit
// delivered by the next call, and the faults: short verbs, a stream version
// other than 2, corrupt compressed data, verbs out of place, the server's
// mount wait and reasons.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "api/apiget.h"
#include "protocol/lzw.h"
#include "runtime/util.h"

namespace {

using Bytes = std::vector<u8>;

// The first two bytes hold the length of the whole verb, header included: a body of 2 bytes gives
// a length of 6. The length is cast to u16, so a body may have at most 65531 bytes.
Bytes verb(u8 code, Bytes body)
{
    Bytes v{0, 0, code, 0xA5};
    v.insert(v.end(), body.begin(), body.end());
    SetTwo(v.data(), static_cast<u16>(v.size()));
    return v;
}
// The number goes into the last four of the 8 body bytes and the first four stay zero, so
// beginObj(1) matches the ObjectId{0, 1} that the tests search for, while 7 or 9 is another
// object.
Bytes beginObj(u32 lo) { Bytes b(8, 0); SetFour(b.data() + 4, lo); return verb(80, b); }
Bytes endObj(u8 status) { Bytes b(9, 0); b[8] = status; return verb(81, b); }
Bytes endTxn(u8 vote, u8 reason) { return verb(19, {vote, reason}); }
Bytes dataVerb(const Bytes& payload) { return verb(7, payload); }
const Bytes kLead{2, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Serves as the reader's context: recvScripted takes the verbs from the front, and confirmScripted
// counts its calls. The buffer of 65536 bytes holds the longest verb a u16 length can describe.
struct Script {
    std::deque<Bytes> verbs;
    u8 buf[1 << 16];
    int confirms = 0;
};

// Hands over exactly one verb for each call and removes it, so what is left in the queue shows how
// far the reader got. No size is checked here; the copy relies on each scripted verb fitting into
// buf.
int recvScripted(void* ctx, u8* buf)
{
    auto* s = static_cast<Script*>(ctx);
    if (s->verbs.empty())
        return -1; // the connection is gone
    std::memcpy(buf, s->verbs.front().data(), s->verbs.front().size());
    s->verbs.pop_front();
    return 0;
}
int confirmScripted(void* ctx) { ++static_cast<Script*>(ctx)->confirms; return 0; }

class GetReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        src_.recvVerb = recvScripted;
        src_.confirmResp = confirmScripted;
        src_.ctx = &script_;
        src_.buf = script_.buf;
        src_.bufSize = sizeof script_.buf;
        // Without an open stream a search answers 121 at once and reads no verb, so a test that
        // replaces g_ must set this again.
        g_.streamOpen = 1;
    }
    // Finds object 1 and reads it whole with buffers of n bytes; the last rc.
    int readAll(size_t n, Bytes* out)
    {
        ObjectId id{0, 1};
        // A failure here ends the run before any read, so a case's expected code may come from the
        // search as well as from the read.
        int rc = apiGetSearch(&g_, &src_, &id);
        if (rc != 0)
            return rc;
        apiGetInitObject(&g_);
        std::vector<char> buf(n);
        do {
            // A new block for each read sets numBytes back to 0, so the append below takes just
            // what this call delivered.
            DataBlk d{1, static_cast<u32>(n), 0, buf.data()};
            rc = apiGetRead(&g_, &src_, &d);
            // The bytes are appended before the code is looked at, because the last read can
            // deliver data together with 121. Code 2200 means that more follows.
            out->insert(out->end(), buf.data(), buf.data() + d.numBytes);
        } while (rc == 2200);
        return rc;
    }
    void TearDown() override { apiGetReleaseObject(&g_); }

    Script script_;
    GetSource src_{};
    GetInfo g_{};
};

// Compresses in two passes, the input and then a null input that flushes the rest, and gathers the
// output from a 4096-byte area.
Bytes compress(const Bytes& in)
{
    CompressionObj* c = cmNewCompression();
    EXPECT_EQ(cmInitCompress(c, 12), 0);
    Bytes out;
    u8 area[4096];
    u32 produced = 0, status = 0;
    // While the area is reported full, its bytes are saved and the call is repeated with the same
    // arguments. The input pass ends when no output is waiting; the flush goes on until 121.
    auto drain = [&](const u8* p, u32 n) {
        for (;;) {
            int rc = cmCompressData(c, p, n, area, sizeof area, &produced, &status);
            if (rc == 121)
                return;
            ASSERT_EQ(rc, 0);
            if (status == CM_STATUS_OUTPUT_READY)
                out.insert(out.end(), area, area + produced);
            else if (p != nullptr)
                return;
        }
    };
    drain(in.data(), static_cast<u32>(in.size()));
    drain(nullptr, 0);
    cmDeleteCompression(c);
    return out;
}

TEST_F(GetReader, LeadAndHeadersSplitAcrossVerbsAreStripped)
{
    // Object 9 is passed over. In object 1 the first data verb carries compression byte 0 and 4
    // lead bytes, the next one the other 6 lead bytes and "he". Verb 9 between them has to be
    // confirmed, which accounts for the one confirm counted below. Reads of 2 bytes then give
    // "he", "ll" and "o".
    Bytes payload{'h', 'e', 'l', 'l', 'o'};
    // Compression byte, lead cut after 4 bytes, then the application's bytes.
    script_.verbs = {beginObj(9), dataVerb({1}), endObj(0), beginObj(1), dataVerb({0, 2, 2, 0xFF, 0xFF}),
                     verb(9, {}), dataVerb({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'h', 'e'}), dataVerb({'l', 'l', 'o'}),
                     endObj(0)};
    Bytes out;
    EXPECT_EQ(readAll(2, &out), 121);
    EXPECT_EQ(out, payload);
    EXPECT_EQ(script_.confirms, 1);
}

TEST_F(GetReader, CompressedDataExpandsForAnyBufferSize)
{
    Bytes text(200000);
    // The nine-byte pattern repeats, and each 50000 bytes all its letters move up by one, so the
    // compressor also meets strings it has not seen before.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<u8>("abcabcabd"[i % 9] + i / 50000);
    // The lead is compressed together with the text; only the compression byte 2, put in front
    // below, stays outside.
    Bytes stream = kLead;
    stream.insert(stream.end(), text.begin(), text.end());
    Bytes z = compress(stream);
    // Size 1 makes the reader stop after every byte, while 300000 is more than the whole text of
    // 200000.
    for (size_t bufSize : {size_t(1), size_t(32768), size_t(50000), size_t(300000)}) {
        SCOPED_TRACE(bufSize);
        g_ = GetInfo{};
        g_.streamOpen = 1;
        script_.verbs = {beginObj(1)};
        Bytes first{2};
        size_t cut = std::min<size_t>(z.size(), 1000);
        first.insert(first.end(), z.begin(), z.begin() + cut);
        script_.verbs.push_back(dataVerb(first));
        for (size_t off = cut; off < z.size(); off += 30000)
            script_.verbs.push_back(dataVerb(Bytes(z.begin() + off, z.begin() + std::min(z.size(), off + 30000))));
        script_.verbs.push_back(endObj(0));
        Bytes out;
        EXPECT_EQ(readAll(bufSize, &out), 121);
        EXPECT_EQ(out, text);
        // The release comes before the next turn overwrites g_, or whatever the record still holds
        // would be lost.
        apiGetReleaseObject(&g_);
    }
}

TEST_F(GetReader, FaultsEndTheObjectWithTheirCode)
{
    Bytes corrupt{2, 0xF1, 0xD9, 0xCC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char* what;
        std::deque<Bytes> verbs;
        // The last code readAll sees. EndObjData status 12 and abort reason 33 come through
        // unchanged, 5 becomes 121 in both places, and an abort with reason 0 gives 136.
        int rc;
    } cases[] = {
        {"short EndObjData", {beginObj(1), verb(81, {0, 0, 0})}, 136},
        {"short BeginObjData", {verb(80, {0, 0})}, 136},
        {"short EndTxn", {beginObj(1), verb(19, {})}, 136},
        {"empty first data verb", {beginObj(1), dataVerb({})}, 136},
        {"stream version 3", {beginObj(1), dataVerb({0, 3, 2, 0, 0, 0, 0, 0, 0, 0, 9, 'x'}), endObj(0)}, 150},
        {"corrupt compressed data", {beginObj(1), dataVerb(corrupt), endObj(0)}, 150},
        {"BeginObjData inside the object", {beginObj(1), beginObj(2)}, 131},
        {"EndObjData status", {beginObj(1), endObj(12)}, 12},
        {"EndObjData status 5", {beginObj(1), endObj(5)}, 121},
        {"server abort", {beginObj(1), endTxn(2, 33)}, 33},
        {"abort reason 5", {beginObj(1), endTxn(2, 5)}, 121},
        {"not found before the end", {beginObj(7), endObj(0), endTxn(1, 0)}, 121},
        {"abort without reason", {endTxn(2, 0)}, 136},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_ = GetInfo{};
        g_.streamOpen = 1;
        // Assigning the whole queue also drops verbs the case before left unread, such as the
        // EndObjData after corrupt data.
        script_.verbs = c.verbs;
        Bytes out;
        EXPECT_EQ(readAll(64, &out), c.rc);
        apiGetReleaseObject(&g_);
    }
}

TEST_F(GetReader, MountWaitReasonNineKeepsTheStreamOpen)
{
    ObjectId id{0, 1};
    script_.verbs = {endTxn(2, 9), beginObj(1), endObj(0), endTxn(1, 0)};
    // With mountWait set, reason 9 is reported but the stream stays open, so the second search
    // goes on in the same script and finds object 1.
    g_.mountWait = 1;
    EXPECT_EQ(apiGetSearch(&g_, &src_, &id), 9);
    EXPECT_EQ(g_.streamOpen, 1u);
    EXPECT_EQ(apiGetSearch(&g_, &src_, &id), 0);

    // Without mount wait reason 9 ends the stream; later searches give 121 at once.
    g_ = GetInfo{};
    g_.streamOpen = 1;
    script_.verbs = {endTxn(2, 9)};
    EXPECT_EQ(apiGetSearch(&g_, &src_, &id), 9);
    EXPECT_EQ(g_.streamOpen, 0u);
    // The script is used up by now; a search that still tried to receive would get -1 from
    // recvScripted.
    EXPECT_EQ(apiGetSearch(&g_, &src_, &id), 121);
    EXPECT_TRUE(script_.verbs.empty());
}

} // namespace
