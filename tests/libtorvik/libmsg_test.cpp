// Messages, event logging, trace and the DES calls through libtorvik.so:
// return-code texts with the code in place of the identifier (also before
// anything is set up, leaving nothing set up), events to the server's log,
// the message limit, and cipher round trips and derived keys.
#include "tests/libtorvik/libfixture.h"
#include "testserver/svoptset.h"

namespace {

using libtest::LibTest;

// The catalog text of a message as the installed catalog holds it, with
// its identifier.
std::string rcText(u32 handle, i16 rc)
{
    std::vector<char> msg(BVT_RCMSG_SIZE, 'x');
    EXPECT_EQ(bvtRCMsg(handle, rc, msg.data()), 0);
    return msg.data();
}

TEST_F(LibTest, RCMsgPutsTheCodeInPlaceOfTheIdentifierEvenBeforeSetUp)
{
    struct Case {
        i16 rc;
        const char* id;   // the message's identifier and blank, kept in front
        const char* head; // what replaces them
    } cases[] = {
        {2014, "GRZ0221E ", "(RC2014)"},
        {-50, "GRZ1017E ", "(RC-50) "},
        {12345, "GRZ0322E ", "(RC12345)"},
        {0, "GRZ0302I ", "(RC0)   "},
    };
    for (int round = 0; round < 2; ++round) {
        if (round == 1)
            start();
        for (const Case& c : cases) {
            std::string text = rcText(handle_, c.rc);
            SCOPED_TRACE(text);
            ASSERT_GT(text.size(), 20u);
            EXPECT_EQ(text.substr(0, 9), c.id);
            EXPECT_EQ(text.substr(9, std::strlen(c.head)), c.head);
            EXPECT_GT(text.size(), 9 + std::strlen(c.head)) << "the message follows";
        }
    }
    EXPECT_EQ(bvtRCMsg(handle_, 0, nullptr), 2002);
}

TEST_F(LibTest, RCMsgBeforeSetUpLeavesNothingSetUp)
{
    std::string text = rcText(0, 2014);
    EXPECT_EQ(text.substr(9, 8), "(RC2014)");
    start(); // a single-thread init finds no process set up
}

TEST_F(LibTest, LogEventSendsOnlyForTheServerAndRefusesLongMessages)
{
    libtest::setFuncBit(cfg_, 6); // the server takes events
    start();
    standin::OptSetScript& events = standin::optSetScript(*srv_);
    events.wantEvents({14990});
    ASSERT_EQ(bvtTerminate(handle_), 0); // signs on again to get the event vector
    VerRelLev ver{3, 1, 8};
    ASSERT_EQ(bvtInit(&handle_, &ver, "node1", nullptr, "secret", "TESTAPP", nullptr, nullptr), 0);
    std::string longText(BVT_EVENT_MSG_MAX + 1, 'm');
    LogEventInfo tooLong{longText.data(), BVT_LOG_SERVER};
    EXPECT_EQ(bvtLogEvent(handle_, &tooLong), 2120);
    std::string text = "the application's own event";
    LogEventInfo local{text.data(), BVT_LOG_LOCAL};
    EXPECT_EQ(bvtLogEvent(handle_, &local), 0);
    LogEventInfo server{text.data(), BVT_LOG_SERVER};
    EXPECT_EQ(bvtLogEvent(handle_, &server), 0);
    ASSERT_TRUE(events.waitForEvents(1, std::chrono::seconds(10)));
    auto got = events.events();
    ASSERT_EQ(got.size(), 1u) << "the local event and the long one sent nothing";
    EXPECT_EQ(got[0].msgNo, 14990);
    EXPECT_NE(got[0].text.find(text), std::string::npos) << got[0].text;
    EXPECT_EQ(bvtTrace(handle_, "a line"), 0);
    EXPECT_EQ(bvtTrace(handle_ + 100, "a line"), 2014);
    EXPECT_EQ(bvtTrace(handle_, ""), 0);
}

TEST(LibCipher, RoundTripsOfOneToSixtyFourCharactersOthersRefused)
{
    u8 key[8];
    bvtCreateDesKeyEx(key, "a key text");
    for (size_t n = 1; n <= BVT_VERIFIER_MAX; ++n) {
        std::string clear;
        for (size_t i = 0; i < n; ++i)
            clear += static_cast<char>('A' + (i * 7 + n) % 26);
        u8 out[BVT_CIPHER_SIZE];
        std::memset(out, 0x55, sizeof out);
        bvtEncryptEx(key, clear.c_str(), out);
        EXPECT_EQ(out[64], 0);
        EXPECT_NE(std::memcmp(out, clear.data(), n), 0);
        char back[BVT_CIPHER_SIZE];
        bvtDecryptEx(key, out, back);
        EXPECT_EQ(std::string(back), clear) << n;
    }
    for (size_t n : {size_t(0), size_t(65)}) {
        std::string clear(n, 'z');
        u8 out[BVT_CIPHER_SIZE];
        std::memset(out, 0x55, sizeof out);
        bvtEncryptEx(key, clear.c_str(), out);
        EXPECT_EQ(std::vector<u8>(out, out + sizeof out), std::vector<u8>(sizeof out, 0)) << n;
    }
}

TEST(LibCipher, DerivedKeysAreStable)
{
    u8 a[8], b[8], c[8], e[8];
    bvtCreateDesKeyEx(a, "some text");
    bvtCreateDesKeyEx(b, "some text");
    bvtCreateDesKeyEx(c, "other text");
    EXPECT_EQ(std::memcmp(a, b, 8), 0);
    EXPECT_NE(std::memcmp(a, c, 8), 0);
    bvtCreateDesKeyEx(e, "");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e), 8), "       1") << "an empty text gives the value 1";
    u8 high[8];
    bvtCreateDesKeyEx(high, "\xe9");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(high), 8), "     -23") << "characters taken as signed bytes";
}

} // namespace
