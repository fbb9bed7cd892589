// Messages, event logging, trace and the DES calls through libtorvik.so:
// return-code texts with the code in place of the identifier (also before
// anything is set up, leaving nothing set up), events to the server's log,
// the message limit, and cipher round trips and derived keys.
#include <map>

#include "runtime/messages/msgsource.h"
#include "tests/libtorvik/libfixture.h"
#include "testserver/svoptset.h"

namespace {

using libtest::LibTest;

// The catalog text of a message as the installed catalog holds it, with
// its identifier.
std::string rcText(u32 handle, i16 rc)
{
    // The buffer starts full of 'x', so the zero that ends the text has to come from the call. The
    // return copies up to that zero into a string before the buffer goes.
    std::vector<char> msg(BVT_RCMSG_SIZE, 'x');
    EXPECT_EQ(bvtRCMsg(handle, rc, msg.data()), 0);
    return msg.data();
}

TEST_F(LibTest, RCMsgPutsTheCodeInPlaceOfTheIdentifierEvenBeforeSetUp)
{
    // The code's field is at least eight characters wide: "(RC0)" is padded with three blanks and
    // "(RC-50)" with one, while "(RC12345)" has nine and runs on. The code 12345 has no message of
    // its own and gets the general one.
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
    // The first round asks with no session started, the second after start(), and both must give
    // the same texts.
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

// Every code bvtRCMsg knows, as runs: codes first to last take the messages
// from msgFirst on (counting down when msgLast is below msgFirst, all the
// same message when both are equal).
struct CodeRun {
    int first, last;
    unsigned msgFirst, msgLast;
};
// Both ends of a run are included. The first entry reads -452 to 1475, -451 to 1474 and -450 to
// 1473; in {-227, -226, 1299, 1299} both codes share one message.
constexpr CodeRun kCodeRuns[] = {
    {-452, -450, 1475, 1473}, {-307, -307, 1049, 1049}, {-306, -306, 1047, 1047}, {-305, -305, 1048, 1048},
    {-304, -300, 1404, 1400}, {-227, -226, 1299, 1299}, {-219, -219, 1860, 1860}, {-218, -218, 1859, 1859},
    {-217, -217, 8050, 8050}, {-216, -216, 1858, 1858}, {-215, -215, 1856, 1856}, {-214, -214, 1857, 1857},
    {-213, -201, 1854, 1842}, {-190, -190, 1865, 1865}, {-161, -158, 1021, 1018}, {-155, -155, 1014, 1014},
    {-152, -152, 1011, 1011}, {-151, -151, 1010, 1010}, {-57, -55, 210, 208},     {-54, -51, 1034, 1031},
    {-50, -50, 1017, 1017},   {1, 18, 1301, 1318},       {20, 23, 1320, 1323},     {24, 24, 1238, 1238},
    {25, 25, 268, 268},       {26, 26, 1326, 1326},     {27, 27, 1126, 1126},     {28, 28, 1132, 1132},     {29, 29, 1329, 1329},     {33, 34, 323, 324},
    {51, 59, 1351, 1359},     {61, 63, 1361, 1363},     {64, 64, 1365, 1365},     {65, 65, 1364, 1364},
    {66, 66, 1366, 1366},     {67, 67, 1368, 1368},     {101, 102, 1074, 1075},   {104, 104, 1086, 1086},
    {105, 105, 1076, 1076},   {106, 106, 1087, 1087},   {107, 108, 1231, 1232},   {109, 109, 201, 201},
    {110, 110, 1233, 1233},   {111, 111, 1227, 1227},   {113, 115, 1234, 1236},   {116, 116, 1241, 1241},
    {117, 117, 271, 271},     {118, 120, 1242, 1244},   {121, 121, 272, 272},     {122, 122, 1245, 1245},
    {123, 123, 202, 202},     {124, 124, 1088, 1088},   {125, 125, 1221, 1221},   {126, 126, 1201, 1201},
    {127, 127, 1222, 1222},   {128, 128, 1089, 1089},   {129, 130, 1223, 1224},   {131, 131, 1028, 1028},
    {132, 132, 1220, 1220},   {133, 133, 1073, 1073},   {134, 135, 203, 204},     {136, 136, 1026, 1026},
    {137, 137, 1025, 1025},   {138, 139, 273, 274},     {145, 147, 275, 277},     {148, 149, 1041, 1042},
    {150, 151, 269, 270},     {154, 154, 1225, 1225},   {155, 155, 11118, 11118}, {156, 156, 1000, 1000},
    {157, 157, 278, 278},     {158, 158, 1226, 1226},   {159, 160, 279, 280},     {162, 167, 1251, 1256},
    {168, 168, 282, 282},     {169, 169, 1835, 1835},   {173, 173, 1116, 1116},   {174, 174, 1023, 1023},
    {175, 175, 1136, 1136},   {176, 176, 1050, 1050},   {177, 177, 1043, 1043},   {184, 184, 1105, 1105},
    {185, 185, 1115, 1115},   {186, 186, 1104, 1104},   {187, 187, 1103, 1103},   {188, 188, 1096, 1096},
    {189, 190, 1128, 1129},   {200, 200, 1510, 1510},   {292, 292, 1504, 1504},   {294, 295, 1505, 1506},
    {297, 298, 1508, 1509},   {400, 400, 220, 220},     {405, 405, 1218, 1218},   {406, 406, 1035, 1035},
    {408, 408, 1219, 1219},   {409, 409, 1217, 1217},   {410, 410, 260, 260},     {411, 412, 1039, 1040},
    {419, 419, 262, 262},     {420, 420, 1838, 1838},   {600, 600, 1131, 1131},   {601, 601, 1130, 1130},
    {610, 615, 315, 320},     {620, 622, 205, 207},     {927, 927, 1331, 1331},   {2000, 2001, 211, 212},
    {2002, 2002, 321, 321},   {2004, 2004, 213, 213},   {2006, 2011, 214, 219},   {2012, 2012, 285, 285},
    {2014, 2020, 221, 227},   {2022, 2027, 228, 233},   {2028, 2029, 283, 284},   {2030, 2033, 234, 237},
    {2034, 2035, 286, 287},   {2041, 2041, 238, 238},   {2050, 2050, 239, 239},   {2060, 2065, 240, 245},
    {2070, 2070, 246, 246},   {2080, 2082, 247, 249},   {2090, 2090, 250, 250},   {2100, 2106, 251, 257},
    {2110, 2110, 330, 330},   {2111, 2111, 1091, 1091}, {2112, 2113, 331, 332},   {2114, 2114, 1140, 1140}, {2120, 2120, 14999, 14999},
    {2200, 2200, 258, 258},   {2210, 2210, 259, 259},   {2228, 2230, 261, 263},   {2231, 2231, 325, 325},
    {2300, 2302, 264, 266},   {2400, 2405, 400, 405},   {2410, 2419, 410, 419},
};

TEST_F(LibTest, RCMsgGivesEveryKnownCodeItsOwnMessageWithTheCode)
{
    // The expected identifiers come from the catalog's source file rather than from the library,
    // so the two are checked against each other.
    std::vector<msgsrc::Entry> entries;
    std::string error;
    ASSERT_TRUE(msgsrc::readSource(std::string(BVT_SOURCE_DIR) + "/runtime/messages/bvtclient.msgs", entries, error))
        << error;
    // The identifier as the message layer shows it: four digits (the last
    // four of a longer number) and the severity letter, then a blank.
    std::map<unsigned, std::string> ids;
    for (const msgsrc::Entry& e : entries) {
        char id[16];
        // Message 11118 is shown as GRZ1118 and 14999 as GRZ4999. The map is keyed by the full
        // number, so a shortened identifier cannot overwrite another entry. The result has ten
        // characters with its zero and fits the buffer.
        std::snprintf(id, sizeof id, "GRZ%04u%c ", e.number % 10000, e.severity);
        ids[e.number] = id;
    }
    start();
    std::map<std::string, unsigned> messageOfBody; // a text shared only by codes of one message
    size_t codes = 0;
    for (const CodeRun& run : kCodeRuns) {
        // The step is 1, -1 or 0 depending on whether the messages rise, fall or stay the same
        // over the run.
        const int step = run.msgLast > run.msgFirst ? 1 : run.msgLast < run.msgFirst ? -1 : 0;
        for (int rc = run.first; rc <= run.last; ++rc, ++codes) {
            // A negative product is converted to unsigned and wraps, and the addition wraps back:
            // 1475 with step -1 and distance 1 gives 1474.
            const unsigned msgNo = run.msgFirst + step * (rc - run.first);
            std::string text = rcText(handle_, static_cast<i16>(rc));
            SCOPED_TRACE("rc " + std::to_string(rc) + ": " + text);
            // This check comes before ids[msgNo], which would otherwise insert an empty identifier
            // for an unknown number.
            ASSERT_EQ(ids.count(msgNo), 1u) << "message " << msgNo << " is not in the catalog";
            const std::string& id = ids[msgNo];
            EXPECT_EQ(text.substr(0, 9), id);
            const std::string code = "(RC" + std::to_string(rc) + ")";
            EXPECT_EQ(text.substr(9, code.size()), code);
            // Identifier and blank take nine characters and the code at most eight for the codes
            // in the table, as in "(RC2419)" or "(RC-452)". Position 18 is therefore past the
            // code, and the body no longer depends on it.
            std::string body = text.size() > 18 ? text.substr(18) : "";
            EXPECT_GT(body.size(), 10u) << "the message follows the code";
            // emplace keeps the first message number seen for a text. Codes -227 and -226 find
            // their own 1299 again and pass, but the same text under a second message number
            // fails.
            auto [at, fresh] = messageOfBody.emplace(body, msgNo);
            EXPECT_TRUE(fresh || at->second == msgNo) << "the same text as message " << at->second;
        }
    }
    // The total guards against a run being dropped or cut short by mistake, so it has to change
    // together with the table.
    EXPECT_EQ(codes, 276u);
}

TEST_F(LibTest, RCMsgBeforeSetUpLeavesNothingSetUp)
{
    // Handle 0 stands for no session; the text has to come without one.
    std::string text = rcText(0, 2014);
    EXPECT_EQ(text.substr(9, 8), "(RC2014)");
    start(); // a single-thread init finds no process set up
}

TEST_F(LibTest, LogEventSendsOnlyForTheServerAndRefusesLongMessages)
{
    libtest::setFuncBit(cfg_, 6); // the server takes events
    start();
    standin::OptSetScript& events = standin::optSetScript(*srv_);
    // The server asks for message 14990, the number under which the application's event arrives
    // below.
    events.wantEvents({14990});
    ASSERT_EQ(bvtTerminate(handle_), 0); // signs on again to get the event vector
    VerRelLev ver{3, 1, 8};
    // handle_ is filled again, so the calls that follow use the new session.
    ASSERT_EQ(bvtInit(&handle_, &ver, "node1", nullptr, "secret", "TESTAPP", nullptr, nullptr), 0);
    // One character over the limit. The strings must outlive the LogEventInfo records, which take
    // pointers into them.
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
    // The text is searched for rather than compared, which allows the event to carry more than the
    // application's words.
    EXPECT_NE(got[0].text.find(text), std::string::npos) << got[0].text;
    EXPECT_EQ(bvtTrace(handle_, "a line"), 0);
    // A handle that belongs to no session is refused with 2014.
    EXPECT_EQ(bvtTrace(handle_ + 100, "a line"), 2014);
    EXPECT_EQ(bvtTrace(handle_, ""), 0);
}

TEST(LibCipher, RoundTripsOfOneToSixtyFourCharactersOthersRefused)
{
    u8 key[8];
    bvtCreateDesKeyEx(key, "a key text");
    // The lengths run through whole and partial cipher blocks, so padding is covered at each
    // remainder of eight.
    for (size_t n = 1; n <= BVT_VERIFIER_MAX; ++n) {
        std::string clear;
        // The letters depend on both position and length, so the texts differ from one length to
        // the next: n = 1 gives "B" and n = 2 gives "CJ".
        for (size_t i = 0; i < n; ++i)
            clear += static_cast<char>('A' + (i * 7 + n) % 26);
        u8 out[BVT_CIPHER_SIZE];
        // The filler makes sure that the zero found at out[64] was written by the call and was not
        // there before.
        std::memset(out, 0x55, sizeof out);
        bvtEncryptEx(key, clear.c_str(), out);
        EXPECT_EQ(out[64], 0);
        EXPECT_NE(std::memcmp(out, clear.data(), n), 0);
        char back[BVT_CIPHER_SIZE];
        bvtDecryptEx(key, out, back);
        // Reading back as a C string also checks the length: decryption has to end the text after
        // n characters, with no padding left over.
        EXPECT_EQ(std::string(back), clear) << n;
    }
    // These lengths lie just outside the accepted range on either side. The function reports no
    // error, so a refusal shows only as an output of zeros over the whole filler.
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
    // A second text guards against a derivation that gives the same key for whatever it is passed.
    bvtCreateDesKeyEx(c, "other text");
    EXPECT_EQ(std::memcmp(a, b, 8), 0);
    EXPECT_NE(std::memcmp(a, c, 8), 0);
    bvtCreateDesKeyEx(e, "");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e), 8), "       1") << "an empty text gives the value 1";
    u8 high[8];
    // The byte 0xe9 is 233 unsigned and 233 - 256 = -23 signed. The key is that number in decimal,
    // set to the right in eight characters, so taking characters as unsigned would change keys
    // derived from such texts.
    bvtCreateDesKeyEx(high, "\xe9");
    // The length is given because the eight key bytes carry no terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(high), 8), "     -23") << "characters taken as signed bytes";
}

} // namespace
