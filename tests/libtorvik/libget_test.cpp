// Getting object data through libtorvik.so against the stand-in: the bytes
// sent come back in buffers of any size, compressed or not, in Data or
// ExtendedData verbs however the server cuts them; ids passed over, the
// DataBlk check before the stream moves, the end of the stream, the list
// limits, byte ranges and the server's early ends.
#include <algorithm>

#include "tests/libtorvik/libfixture.h"

namespace {

using libtest::LibTest;

constexpr u32 VB_OBJRTRVPARTIAL = 73;

ObjectId oidOf(u64 id) { return ObjectId{static_cast<u32>(id >> 32), static_cast<u32>(id)}; }

GetList listOf(std::vector<ObjectId>& ids, u16 version = BVT_GETLIST_VERSION)
{
    GetList l{};
    l.version = version;
    l.numObjId = static_cast<u32>(ids.size());
    l.objId = ids.data();
    return l;
}

TEST_F(LibTest, BytesComeBackInBuffersOfAnySizeAndVerbsOfAnyCut)
{
    start("  LARGECOMMBUFFERS YES\n");
    std::vector<u8> data = libtest::pattern(3 << 20, 7);
    u64 id = storeObject("/big", data, 700001);
    struct Setting {
        const char* what;
        bool extended;
        std::vector<size_t> chunks;
        size_t confirmEvery;
    } settings[] = {
        {"Data verbs", false, {}, 0},
        {"ExtendedData verbs", true, {}, 0},
        {"re-chunked, with Confirms", false, {1, 9, 10, 11, 12, 32764, 5}, 7},
    };
    for (const Setting& s : settings) {
        standin::SvStreamSettings set;
        set.extended = s.extended;
        set.extendedVerbSize = 1048564;
        set.chunkSizes = s.chunks;
        set.confirmEvery = s.confirmEvery;
        standin::restoreStore(*srv_).setSettings(set);
        for (size_t buf : {size_t(1) << 21, size_t(65536), size_t(4097)})
            EXPECT_EQ(getObject(id, buf), data) << s.what << " " << buf;
    }
    standin::SvStreamSettings set;
    set.chunkSizes = {3, 1, 7};
    standin::restoreStore(*srv_).setSettings(set);
    std::vector<u8> small(data.begin(), data.begin() + 3000);
    u64 sid = storeObject("/small", small);
    EXPECT_EQ(getObject(sid, 1), small) << "one byte at a time";
}

TEST_F(LibTest, HundredBytesThroughFortyAndIdsPassedOver)
{
    start();
    std::vector<u8> a = libtest::pattern(100, 1), b = libtest::pattern(50, 2), c = libtest::pattern(70, 3);
    u64 ida = storeObject("/a", a), idb = storeObject("/b", b), idc = storeObject("/c", c);
    std::vector<ObjectId> ids{oidOf(ida), oidOf(idb), oidOf(idc)};
    GetList list = listOf(ids);
    ASSERT_EQ(bvtBeginGetData(handle_, 0, BVT_GET_BACKUP, &list), 0);
    char buf[40];
    DataBlk d = block(buf, sizeof buf);
    ASSERT_EQ(bvtGetObj(handle_, &ids[0], &d), BVT_RC_MORE_DATA);
    EXPECT_EQ(d.numBytes, 40u);
    EXPECT_EQ(std::memcmp(buf, a.data(), 40), 0);
    EXPECT_EQ(bvtGetData(handle_, &d), BVT_RC_MORE_DATA);
    EXPECT_EQ(d.numBytes, 40u);
    EXPECT_EQ(bvtGetData(handle_, &d), BVT_RC_FINISHED);
    EXPECT_EQ(d.numBytes, 20u);
    EXPECT_EQ(std::memcmp(buf, a.data() + 80, 20), 0);
    ASSERT_EQ(bvtEndGetObj(handle_), 0);

    // The third, passing over the second; a DataBlk of version 2 is refused
    // before the stream moves, so the corrected call finds the object.
    DataBlk bad = block(buf, sizeof buf);
    bad.version = 2;
    EXPECT_EQ(bvtGetObj(handle_, &ids[2], &bad), 2065);
    std::vector<char> big(200);
    d = block(big.data(), big.size());
    ASSERT_EQ(bvtGetObj(handle_, &ids[2], &d), BVT_RC_FINISHED);
    EXPECT_EQ(std::vector<u8>(big.begin(), big.begin() + d.numBytes), c);
    ASSERT_EQ(bvtEndGetObj(handle_), 0);
    // The second was passed: the stream is read to its end, no bytes.
    d = block(big.data(), big.size());
    EXPECT_EQ(bvtGetObj(handle_, &ids[1], &d), BVT_RC_FINISHED);
    EXPECT_EQ(d.numBytes, 0u);
    // Asked again after the end: 121 at once, no wait on the server.
    EXPECT_EQ(bvtGetObj(handle_, &ids[0], &d), BVT_RC_FINISHED);
    EXPECT_EQ(bvtEndGetData(handle_), 0);
}

TEST_F(LibTest, ListLimitsAndRefusals)
{
    start();
    std::vector<ObjectId> ids(4081, ObjectId{0, 1});
    GetList list = listOf(ids);
    EXPECT_EQ(bvtBeginGetData(handle_, 0, BVT_GET_BACKUP, &list), 2029);
    std::vector<PartialObjectRange> ranges(1301);
    ids.resize(1301);
    list = listOf(ids, BVT_GETLIST_POR_VERSION);
    list.partialObjData = ranges.data();
    EXPECT_EQ(bvtBeginGetData(handle_, 0, BVT_GET_BACKUP, &list), 2029);
    EXPECT_EQ(bvtBeginGetData(handle_, 0, BVT_GET_BACKUP, nullptr), 2063);
    // Byte ranges from a server without function-map bit 3.
    ids.resize(1);
    list = listOf(ids, BVT_GETLIST_POR_VERSION);
    list.partialObjData = ranges.data();
    EXPECT_EQ(bvtBeginGetData(handle_, 0, BVT_GET_BACKUP, &list), 2231);
    EXPECT_TRUE(sent(VB_OBJRTRVPARTIAL).empty());
    // 4,080 ids are one request verb; the stand-in knows none of them and
    // aborts the stream with its reason.
    ids.assign(4080, ObjectId{0, 999999});
    list = listOf(ids);
    ASSERT_EQ(bvtBeginGetData(handle_, 0, BVT_GET_BACKUP, &list), 0);
    DataBlk d{};
    d.version = 1;
    EXPECT_EQ(bvtGetObj(handle_, &ids[0], &d), standin::SV_REASON_NO_MATCH);
    EXPECT_EQ(bvtGetObj(handle_, &ids[0], &d), BVT_RC_FINISHED) << "the stream has ended: no wait";
    EXPECT_EQ(bvtGetData(handle_, nullptr), 2001);
    EXPECT_EQ(bvtEndGetData(handle_), 0);
}

TEST_F(LibTest, ByteRangesSkipTheLeadOnTheWire)
{
    libtest::setFuncBit(cfg_, 3);
    start();
    std::vector<u8> data = libtest::pattern(100000, 9);
    u64 id = storeObject("/ranged", data);
    standin::SvStreamSettings set;
    set.chunkSizes = {1000, 7};
    standin::restoreStore(*srv_).setSettings(set);
    std::vector<ObjectId> ids{oidOf(id), oidOf(id)};
    std::vector<PartialObjectRange> ranges(2);
    ranges[0].offsetLo = 0;
    ranges[0].lengthLo = 10;
    ranges[1].offsetLo = 50000;
    ranges[1].lengthLo = 20000;
    GetList list = listOf(ids, BVT_GETLIST_POR_VERSION);
    list.partialObjData = ranges.data();
    ASSERT_EQ(bvtBeginGetData(handle_, 0, BVT_GET_BACKUP, &list), 0);
    std::vector<char> buf(30000);
    DataBlk d = block(buf.data(), buf.size());
    ASSERT_EQ(bvtGetObj(handle_, &ids[0], &d), BVT_RC_FINISHED);
    EXPECT_EQ(std::vector<u8>(buf.begin(), buf.begin() + d.numBytes), std::vector<u8>(data.begin(), data.begin() + 10));
    ASSERT_EQ(bvtEndGetObj(handle_), 0);
    d = block(buf.data(), buf.size());
    ASSERT_EQ(bvtGetObj(handle_, &ids[1], &d), BVT_RC_FINISHED);
    EXPECT_EQ(std::vector<u8>(buf.begin(), buf.begin() + d.numBytes),
              std::vector<u8>(data.begin() + 50000, data.begin() + 70000));
    EXPECT_EQ(bvtEndGetData(handle_), 0);
    // The request as the server read it: the offsets behind the compression byte and the lead.
    auto entries = sent(VB_OBJRTRVPARTIAL);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].summary.find("@11+10"), std::string::npos) << entries[0].summary;
    EXPECT_NE(entries[0].summary.find("@50011+20000"), std::string::npos) << entries[0].summary;
}

TEST_F(LibTest, ServerEndsWithReasonFiveAndObjectStatuses)
{
    start();
    u64 ida = storeObject("/a", libtest::pattern(500, 1));
    u64 idb = storeObject("/b", libtest::pattern(500, 2));
    standin::SvStreamSettings set;
    set.endTxnReason = 5;
    set.endTxnAt = 1;
    standin::restoreStore(*srv_).setSettings(set);
    std::vector<ObjectId> ids{oidOf(ida), oidOf(idb)};
    GetList list = listOf(ids);
    ASSERT_EQ(bvtBeginGetData(handle_, 0, BVT_GET_BACKUP, &list), 0);
    std::vector<char> buf(1000);
    DataBlk d = block(buf.data(), buf.size());
    ASSERT_EQ(bvtGetObj(handle_, &ids[0], &d), BVT_RC_FINISHED);
    ASSERT_EQ(bvtEndGetObj(handle_), 0);
    EXPECT_EQ(bvtGetObj(handle_, &ids[1], &d), BVT_RC_FINISHED) << "reason 5 ends the stream as no more";
    EXPECT_EQ(d.numBytes, 0u);
    EXPECT_EQ(bvtEndGetData(handle_), 0);

    // A non-zero EndObjData status ends the object with it; 5 is complete.
    set = {};
    set.endStatus[ida] = 17;
    set.endStatus[idb] = 5;
    standin::restoreStore(*srv_).setSettings(set);
    int rc = 0;
    getObject(ida, 1000, &rc);
    EXPECT_EQ(rc, 17);
    EXPECT_EQ(getObject(idb, 1000), libtest::pattern(500, 2));
}

TEST_F(LibTest, RestoreOrderAndAMountWaitOfTheServer)
{
    start();
    std::vector<u64> ids;
    for (int i = 0; i < 6; ++i) // ids 1 to 6: keys of 5 and 6 come first
        ids.push_back(storeObject("/o" + std::to_string(i), libtest::pattern(300, i)));
    // The server streams by restore-order key: asked in that order, each
    // object is found; the stream waits for a volume once on the way
    // (EndTxn reason 9 under mount wait) and goes on.
    std::vector<u64> order = ids;
    std::sort(order.begin(), order.end(),
              [](u64 a, u64 b) { return standin::svRestoreKey(a) < standin::svRestoreKey(b); });
    ASSERT_NE(order, ids) << "the keys order the objects differently";
    standin::SvStreamSettings set;
    set.restoreOrder = true;
    set.endTxnReason = 9;
    set.endTxnAt = 2;
    standin::restoreStore(*srv_).setSettings(set);
    std::vector<ObjectId> list;
    for (u64 id : ids)
        list.push_back(oidOf(id));
    GetList gl = listOf(list);
    ASSERT_EQ(bvtBeginGetData(handle_, 1, BVT_GET_BACKUP, &gl), 0);
    std::vector<char> buf(1000);
    for (u64 id : order) {
        ObjectId oid = oidOf(id);
        DataBlk d = block(buf.data(), buf.size());
        ASSERT_EQ(bvtGetObj(handle_, &oid, &d), BVT_RC_FINISHED) << id;
        size_t i = std::find(ids.begin(), ids.end(), id) - ids.begin();
        EXPECT_EQ(std::vector<u8>(buf.begin(), buf.begin() + d.numBytes), libtest::pattern(300, static_cast<u32>(i)));
        ASSERT_EQ(bvtEndGetObj(handle_), 0);
    }
    EXPECT_EQ(bvtEndGetData(handle_), 0);

    // Without mount wait, reason 9 ends the get with it.
    ASSERT_EQ(bvtBeginGetData(handle_, 0, BVT_GET_BACKUP, &gl), 0);
    for (size_t k = 0; k < 2; ++k) {
        ObjectId oid = oidOf(order[k]);
        DataBlk d = block(buf.data(), buf.size());
        ASSERT_EQ(bvtGetObj(handle_, &oid, &d), BVT_RC_FINISHED);
        ASSERT_EQ(bvtEndGetObj(handle_), 0);
    }
    ObjectId third = oidOf(order[2]);
    DataBlk d = block(buf.data(), buf.size());
    EXPECT_EQ(bvtGetObj(handle_, &third, &d), 9);
    EXPECT_EQ(bvtGetObj(handle_, &third, &d), BVT_RC_FINISHED) << "the stream has ended";
    EXPECT_EQ(bvtEndGetData(handle_), 0);
}

TEST_F(LibTest, CompressedObjectsInExtendedVerbsAndCutAnyhow)
{
    cfg_.compression = 1;
    start("  LARGECOMMBUFFERS YES\n");
    std::vector<u8> data = libtest::compressible(2500000);
    u64 id = storeObject("/text", data, 333333);
    standin::SvStreamSettings set;
    set.extended = true;
    set.extendedVerbSize = 1048564;
    standin::restoreStore(*srv_).setSettings(set);
    EXPECT_EQ(getObject(id, 1 << 21), data);
    EXPECT_EQ(getObject(id, 32768), data);
    set = {};
    set.chunkSizes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 4000};
    standin::restoreStore(*srv_).setSettings(set);
    EXPECT_EQ(getObject(id, 7), std::vector<u8>(data)) << "re-chunked, 7-byte buffers";
}

} // namespace
