// The interface's decoders of the query reply verbs on hand-made verbs:
// every field is read within the verb, a text or information longer than
// its field is refused (never cut), the two forms of the interface's
// object information and the end of a reply stream.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/apiqry.h"
#include "runtime/util.h"
#include "testserver/svtxn.h"
#include "testserver/svverb.h"

namespace {

using standin::VerbBuilder;

constexpr u8 ASCII = 21;

// Builds an information record with a head of 20 bytes followed by the information itself. Bytes 3
// and 4 hold its length, high byte first, so 255 is stored as 0, 255 and 256 as 1, 0. Version and
// form can be chosen to build records that the decoder has to refuse.
std::vector<u8> apiInfo(const std::string& info, u8 version = 5, u8 form = 2)
{
    std::vector<u8> v(20 + info.size(), 0);
    v[0] = version;
    v[1] = 5;
    v[2] = 20;
    v[3] = static_cast<u8>(info.size() >> 8);
    v[4] = static_cast<u8>(info.size());
    v[5] = 12;
    v[6] = 0xFF;
    v[7] = form;
    v[15] = 99; // size estimate 99
    for (size_t i = 0; i < info.size(); ++i)
        v[20 + i] = static_cast<u8>(info[i]);
    return v;
}

// The defaults make a reply that decodes without error. A test that changes one member can
// therefore put a refusal down to that member.
struct Fields {
    std::string hl = "/dir/", ll = "file", owner = "ann", descr = "d";
    std::vector<u8> info = apiInfo("abc");
};

// The first argument of each call is a position in the verb. A variable field keeps an offset
// there, such as the one at 9 that a later test overwrites. The 77 comes back as the object id and
// the 5 as restoreOrder[4].
std::vector<u8> backResp(const Fields& f)
{
    return VerbBuilder(14, 66)
        .u32At(4, 3)
        .u8At(8, 1)
        .var(9, f.hl)
        .var(13, f.ll)
        .u32At(17, 11)
        .u32At(21, 1)
        .var(25, f.owner)
        .u64At(29, 77)
        .u64At(37, 5)
        .u8At(46, 1)
        .var(62, f.info.data(), f.info.size())
        .finish();
}

// The archive form has a description, which backResp does not set, and keeps the information at 65
// instead of 62. Cases about the description must therefore set the archive flag.
std::vector<u8> archResp(const Fields& f)
{
    return VerbBuilder(13, 69)
        .var(9, f.hl)
        .var(13, f.ll)
        .var(25, f.owner)
        .var(60, f.descr)
        .var(65, f.info.data(), f.info.size())
        .finish();
}

int decode(const std::vector<u8>& v, bool archive, ApiObjReply* out)
{
    return apiDecodeObjQryResp(v.data(), v.size(), archive, ASCII, out);
}

// The delimiter that ends "/dir/" is moved to the front of "file", which gives "/dir" and "/file".
TEST(ApiQryDecode, AReplyWithTheDelimiterMovedBackAndBothInformationForms)
{
    ApiObjReply r{};
    ASSERT_EQ(decode(backResp({}), false, &r), 0);
    EXPECT_STREQ(r.hl, "/dir");
    EXPECT_STREQ(r.ll, "/file");
    EXPECT_STREQ(r.owner, "ann");
    EXPECT_EQ(r.objId, 77u);
    EXPECT_EQ(r.restoreOrder[4], 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.objInfo), r.objInfoLen), "abc");
    EXPECT_EQ(r.sizeEstimate, 99u);
    // This form has a head of 4 bytes with the length 2 in the last two, then "xy". The same reply
    // structure is decoded into again, so the estimate of 99 from the first reply has to be reset
    // to 0.
    Fields v3;
    v3.info = {3, 0, 0, 2, 'x', 'y'};
    ASSERT_EQ(decode(backResp(v3), false, &r), 0);
    EXPECT_EQ(r.objInfoLen, 2);
    EXPECT_EQ(r.sizeEstimate, 0u) << "a version-3 record has no estimate";
}

// The pairs of rows pin the limits: an owner of 64 passes and 65 fails, and 255 against 256 does
// the same for information and description. A length that does not fit gives 136, an unknown
// version or form 122. Setting info[4] to 9 claims nine bytes where three follow.
TEST(ApiQryDecode, MalformedOrOverlongRepliesAreRefused)
{
    struct Case {
        const char* what;
        Fields f;
        bool archive;
        int rc;
    } cases[] = {
        {"owner of 65 characters", [] { Fields f; f.owner = std::string(65, 'o'); return f; }(), false, 136},
        {"owner of 64", [] { Fields f; f.owner = std::string(64, 'o'); return f; }(), false, 0},
        {"information of 256 bytes", [] { Fields f; f.info = apiInfo(std::string(256, 'i')); return f; }(), false, 136},
        {"information of 255", [] { Fields f; f.info = apiInfo(std::string(255, 'i')); return f; }(), false, 0},
        {"information longer than the verb holds",
         [] { Fields f; f.info = apiInfo("abc"); f.info[4] = 9; return f; }(), false, 136},
        {"version-3 length past the verb", [] { Fields f; f.info = {3, 0, 0, 50, 'x'}; return f; }(), false, 136},
        {"NetAttrib version 6", [] { Fields f; f.info = apiInfo("abc", 6); return f; }(), false, 122},
        {"version 5 of another form", [] { Fields f; f.info = apiInfo("abc", 5, 1); return f; }(), false, 122},
        {"description of 256", [] { Fields f; f.descr = std::string(256, 'd'); return f; }(), true, 136},
        {"description of 255", [] { Fields f; f.descr = std::string(255, 'd'); return f; }(), true, 0},
        {"low-level name of 257", [] { Fields f; f.ll = std::string(257, 'l'); return f; }(), false, 136},
    };
    for (const Case& c : cases) {
        ApiObjReply r{};
        EXPECT_EQ(decode(c.archive ? archResp(c.f) : backResp(c.f), c.archive, &r), c.rc) << c.what;
    }
    std::vector<u8> v = backResp({});
    ApiObjReply r{};
    SetTwo(v.data() + 9, 0xFFF0); // the high-level name's offset past the verb
    EXPECT_EQ(decode(v, false, &r), 136);
    const std::vector<u8> full = backResp({});
    std::vector<u8> shortVerb(full.begin(), full.begin() + 40);
    // The length in the verb is set to 40 as well, so that it agrees with the buffer and the
    // refusal can come only from the missing fixed part.
    SetTwo(shortVerb.data(), 40);
    EXPECT_EQ(decode(shortVerb, false, &r), 136) << "shorter than its fixed part";
    EXPECT_EQ(decode(backResp({}), true, &r), 136) << "a backup reply to an archive query";
}

// Information of 514 bytes still fits and 515 does not; a type of 33 and a name of 1025 characters
// are refused too.
TEST(ApiQryDecode, FileSpaceTextsLongerThanTheirFieldsAreRefused)
{
    auto fsResp = [](const std::string& name, const std::string& type, size_t info) {
        std::vector<u8> bytes(info, 1);
        return VerbBuilder(180, 53)
            .var(4, name)
            .u32At(8, 4)
            .var(12, type)
            .var(16, bytes.data(), bytes.size())
            .u64At(37, 7)
            .finish();
    };
    auto* out = new ApiFsReply{};
    std::vector<u8> v = fsResp("/fs", "API:abc", 514);
    // The checks are non-fatal, so the delete at the end is reached even when one of them fails.
    EXPECT_EQ(apiDecodeFSQryResp(v.data(), v.size(), ASCII, out), 0);
    EXPECT_EQ(out->occupancy, 7u);
    EXPECT_EQ(out->infoLen, 514);
    v = fsResp("/fs", "API:abc", 515);
    EXPECT_EQ(apiDecodeFSQryResp(v.data(), v.size(), ASCII, out), 136);
    v = fsResp("/fs", std::string(33, 't'), 0);
    EXPECT_EQ(apiDecodeFSQryResp(v.data(), v.size(), ASCII, out), 136);
    v = fsResp(std::string(1025, 'n'), "t", 0);
    EXPECT_EQ(apiDecodeFSQryResp(v.data(), v.size(), ASCII, out), 136);
    delete out;
}

// Vote 1 ends the stream with 121, while vote 2 hands on its reason as the result. An abort with
// reason 0 would then look like success to the caller, so it becomes 136.
TEST(ApiQryDecode, TheEndOfAStream)
{
    auto endTxn = [](u8 vote, u8 reason) { return standin::endTxnVerb(vote, reason); };
    std::vector<u8> v = endTxn(1, 0);
    EXPECT_EQ(apiEndOfReplies(v.data(), static_cast<u32>(v.size()), "t"), 121);
    v = endTxn(2, 2);
    EXPECT_EQ(apiEndOfReplies(v.data(), static_cast<u32>(v.size()), "t"), 2);
    v = endTxn(2, 0);
    EXPECT_EQ(apiEndOfReplies(v.data(), static_cast<u32>(v.size()), "t"), 136) << "an abort without a reason";
}

} // namespace
