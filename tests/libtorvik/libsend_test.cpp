// Sending object data through libtorvik.so against the stand-in: the data
// verbs an object becomes, the compression choice, the failed compressed
// object whose transaction cannot commit, the bound-name and transaction
// limits, and empty objects.
#include "tests/libtorvik/libfixture.h"

namespace {

using libtest::LibTest;

constexpr u32 VB_DATA = 7, VB_EXTENDED_DATA = 256, VB_BACKINS = 141;

// Keeps the log's order, so a comparison checks both how many verbs were sent and where the stream
// was cut. The lengths include the verb header, 4 bytes for a plain data verb and 12 for an
// extended one.
std::vector<u32> dataVerbLengths(const std::vector<standin::VerbLogEntry>& entries)
{
    std::vector<u32> out;
    for (const auto& e : entries)
        out.push_back(e.length);
    return out;
}

TEST_F(LibTest, ThreeMillionBytesInExtendedDataVerbs)
{
    start("  LARGECOMMBUFFERS YES\n");
    std::vector<u8> data = libtest::pattern(3000000);
    ASSERT_EQ(bvtBeginTxn(handle_), 0);
    EXPECT_EQ(sendObject(name("/fs", "/dir", "/big"), data, data.size(), data.size()), 0);
    u16 reason = 0;
    ASSERT_EQ(bvtEndTxn(handle_, BVT_VOTE_COMMIT, &reason), 0);
    // 12-byte header + 1 + 10 + 1,048,553; + 1,048,564; + 902,883.
    EXPECT_EQ(dataVerbLengths(sent(VB_EXTENDED_DATA)), (std::vector<u32>{12 + 1048564, 12 + 1048564, 12 + 902883}));
    EXPECT_TRUE(sent(VB_DATA).empty());
    u64 id = standin::objStore(*srv_).objects(false).at(0).id;
    std::vector<u8> stored = standin::objStore(*srv_).data(id);
    // The stored stream is longer than the object by 11 bytes: one flag byte, 0 for plain data,
    // and a 10-byte lead. The object's own bytes therefore begin at offset 11.
    ASSERT_EQ(stored.size(), 1 + 10 + data.size());
    EXPECT_EQ(stored[0], 0) << "plain";
    EXPECT_EQ(std::vector<u8>(stored.begin() + 1, stored.begin() + 11),
              (std::vector<u8>{2, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stored.begin() + 11));
}

TEST_F(LibTest, WithoutExtendedVerbsDataVerbsOf32764Bytes)
{
    // Without the LARGECOMMBUFFERS line the object goes out in plain data verbs, even at three
    // million bytes.
    start();
    std::vector<u8> data = libtest::pattern(3000000);
    ASSERT_EQ(bvtBeginTxn(handle_), 0);
    EXPECT_EQ(sendObject(name("/fs", "/dir", "/mid"), data, data.size(), data.size()), 0);
    u16 reason = 0;
    ASSERT_EQ(bvtEndTxn(handle_, BVT_VOTE_COMMIT, &reason), 0);
    // 3,000,011 stream bytes: 91 full verbs (the first with the flag byte,
    // the lead and 32,753 bytes of the object) and 18,487 bytes.
    std::vector<u32> want(91, 4 + 32764);
    // 91 full verbs carry 91 * 32,764 = 2,981,524 bytes, which leaves 18,487 of the 3,000,011 for
    // the last one.
    want.push_back(4 + 18487);
    EXPECT_EQ(dataVerbLengths(sent(VB_DATA)), want);
    u64 id = standin::objStore(*srv_).objects(false).at(0).id;
    std::vector<u8> stored = standin::objStore(*srv_).data(id);
    ASSERT_EQ(stored.size(), 1 + 10 + data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stored.begin() + 11));
}

TEST_F(LibTest, SmallObjectsAreNeverCompressedAndEmptyOnesSendNoData)
{
    // Compression is switched on for the node, and the 100 bytes would compress well, so a plain
    // result can only come from the object's small size.
    cfg_.compression = 1;
    start();
    ASSERT_EQ(bvtBeginTxn(handle_), 0);
    std::vector<u8> small = libtest::compressible(100);
    EXPECT_EQ(sendObject(name("/fs", "/dir", "/small"), small, 100, 100), 0);
    EXPECT_EQ(sendObject(name("/fs", "/dir", "/empty"), {}, 1, 0), 0);
    EXPECT_EQ(sendObject(name("/fs", "/dir", "/emptyest"), {}, 1, 5000), 0) << "an estimate but no byte";
    u16 reason = 0;
    ASSERT_EQ(bvtEndTxn(handle_, BVT_VOTE_COMMIT, &reason), 0);
    ASSERT_EQ(sent(VB_DATA).size(), 1u);
    // The one data verb holds the header, flag, lead and object: 4 + 1 + 10 + 100 = 115 bytes. The
    // two empty objects are still inserted, which makes three inserts.
    EXPECT_EQ(sent(VB_DATA)[0].length, 4u + 1 + 10 + 100);
    EXPECT_EQ(sent(VB_BACKINS).size(), 3u);
    for (const auto& o : standin::objStore(*srv_).objects(true)) {
        if (o.ll != "/small" && o.ll != "small") {
            EXPECT_TRUE(o.data.empty()) << o.ll;
        } else {
            EXPECT_EQ(o.data.at(0), 0) << "not compressed";
        }
    }
}

TEST_F(LibTest, IncompressibleObjectFailsWith155AndTheCommitAborts)
{
    cfg_.compression = 1;
    // With COMPRESSALWAYS=no an object that grows under compression is given up instead of being
    // sent larger than it was.
    start("", "-COMPRESSALWAYS=no");
    ASSERT_EQ(bvtBeginTxn(handle_), 0);
    ObjectName n = name("/fs", "/dir", "/noise");
    BindResult br{};
    br.version = 1;
    ASSERT_EQ(bvtBindMC(handle_, &n, BVT_SEND_BACKUP, &br), 0);
    ObjectAttributes a = attributes(5000);
    // No data block comes with bvtSendObj here; the bytes follow in bvtSendData, where the call
    // still succeeds.
    ASSERT_EQ(bvtSendObj(handle_, BVT_SEND_BACKUP, nullptr, &n, &a, nullptr), 0);
    std::vector<u8> noise = libtest::pattern(5000);
    DataBlk d = block(noise.data(), noise.size());
    ASSERT_EQ(bvtSendData(handle_, &d), 0);
    EXPECT_EQ(d.numBytes, 5000u);
    EXPECT_TRUE(sent(VB_DATA).empty()) << "the compressor holds it all so far";
    // The growth shows only when the compressor is flushed at the end of the object, so
    // bvtEndSendObj is the call that reports it.
    EXPECT_EQ(bvtEndSendObj(handle_), BVT_RC_COMPRESSION_GREW);
    EXPECT_TRUE(sent(VB_DATA).empty());
    // Back in the bound transaction state (12): another send is allowed.
    ASSERT_EQ(bvtBindMC(handle_, &n, BVT_SEND_BACKUP, &br), 0);
    u16 reason = 0;
    // The failed object has marked the whole transaction. Although binding works again, a vote to
    // commit ends in an abort with reason 3.
    EXPECT_EQ(bvtEndTxn(handle_, BVT_VOTE_COMMIT, &reason), BVT_RC_TXN_ABORTED);
    EXPECT_EQ(reason, 3);
    EXPECT_TRUE(standin::objStore(*srv_).objects(false).empty()) << "no truncated object is stored";
}

TEST_F(LibTest, CompressedObjectsRoundTripThroughTheStore)
{
    cfg_.compression = 1;
    start("  LARGECOMMBUFFERS YES\n");
    std::vector<u8> data = libtest::compressible(3 << 20);
    u64 id = storeObject("/text", data, 100000);
    std::vector<u8> stored = standin::objStore(*srv_).data(id);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored[0], 2) << "compressed";
    EXPECT_LT(stored.size(), data.size() / 4);
    // All three buffers are smaller than the 3,145,728-byte object, so each read takes several
    // calls. The sizes cut the data at different places, and the odd 1,000,003 falls on no block
    // boundary.
    for (size_t buf : {size_t(1) << 21, size_t(4096), size_t(1000003)})
        EXPECT_EQ(getObject(id, buf), data) << buf;
}

TEST_F(LibTest, SendRefusalsOfNameAndTransaction)
{
    cfg_.maxTxnObjects = 80;
    start();
    ASSERT_EQ(bvtBeginTxn(handle_), 0);
    ObjectName n = name("/fs", "/dir", "/a");
    BindResult br{};
    br.version = 1;
    ASSERT_EQ(bvtBindMC(handle_, &n, BVT_SEND_BACKUP, &br), 0);
    ObjectName other = name("/fs", "/dir", "/b");
    ObjectAttributes a = attributes(10);
    // The object sent must be the one last bound; /b was never bound, so the send is refused.
    EXPECT_EQ(bvtSendObj(handle_, BVT_SEND_BACKUP, nullptr, &other, &a, nullptr), BVT_RC_NOT_BOUND);
    // A second storage destination in one transaction: the override class
    // NOARCH stores elsewhere than the first object.
    std::vector<u8> one(10, 1);
    EXPECT_EQ(sendObject(n, one, 10, 10), 0);
    ObjectAttributes over = attributes(10);
    over.version = 2;
    char mc[] = "noarch";
    // The class is overridden through version 2 attributes. In lower case it is still found: the
    // refusal below is 2070 for the destination and not 2025 for an unknown class.
    over.mcNameP = mc;
    ASSERT_EQ(bvtBindMC(handle_, &n, BVT_SEND_BACKUP, &br), 0);
    size_t inserts = sent(VB_BACKINS).size();
    EXPECT_EQ(bvtSendObj(handle_, BVT_SEND_BACKUP, nullptr, &n, &over, nullptr), 2070);
    char unknown[] = "NOSUCH";
    over.mcNameP = unknown;
    EXPECT_EQ(bvtSendObj(handle_, BVT_SEND_BACKUP, nullptr, &n, &over, nullptr), 2025);
    EXPECT_EQ(sent(VB_BACKINS).size(), inserts);
    // /a is already in the transaction, so /o1 to /o79 bring it to the limit of 80. The next
    // object can still be bound and is refused only when it is sent.
    for (int i = 1; i < 80; ++i)
        ASSERT_EQ(sendObject(name("/fs", "/dir", ("/o" + std::to_string(i)).c_str()), one, 10, 10), 0) << i;
    ObjectName last = name("/fs", "/dir", "/o80");
    ASSERT_EQ(bvtBindMC(handle_, &last, BVT_SEND_BACKUP, &br), 0);
    inserts = sent(VB_BACKINS).size();
    EXPECT_EQ(bvtSendObj(handle_, BVT_SEND_BACKUP, nullptr, &last, &a, nullptr), 2070) << "the 81st object";
    EXPECT_EQ(sent(VB_BACKINS).size(), inserts) << "refused before any verb";
    u16 reason = 0;
    // These refusals happen before anything is sent and do not spoil the transaction, so the 80
    // objects are committed.
    EXPECT_EQ(bvtEndTxn(handle_, BVT_VOTE_COMMIT, &reason), 0);
    EXPECT_EQ(standin::objStore(*srv_).objects(false).size(), 80u);
}

TEST_F(LibTest, EmptyObjectsReadBackEmpty)
{
    start();
    // An object without data sends no stream at all, not even the flag and lead, so reading it
    // must cope with nothing to unpack.
    u64 id = storeObject("/void", {});
    EXPECT_TRUE(getObject(id, 100).empty());
}

TEST_F(LibTest, ArchivesGoOutWithTheirDescriptionAndComeBackFromTheArchive)
{
    start();
    ASSERT_EQ(bvtBeginTxn(handle_), 0);
    ObjectName n = name("/fs", "/dir", "/kept");
    BindResult br{};
    br.version = 1;
    ASSERT_EQ(bvtBindMC(handle_, &n, BVT_SEND_ARCHIVE, &br), 0);
    std::vector<u8> data = libtest::pattern(70000, 4);
    ObjectAttributes a = attributes(data.size());
    char descr[] = "year end";
    ArchiveSendData arch{1, descr};
    DataBlk d = block(data.data(), data.size());
    // A wrong record version is refused with 2065 and leaves the binding in place, so the correct
    // send follows without a new bvtBindMC.
    ArchiveSendData bad{2, descr};
    EXPECT_EQ(bvtSendObj(handle_, BVT_SEND_ARCHIVE, &bad, &n, &a, &d), 2065);
    ASSERT_EQ(bvtSendObj(handle_, BVT_SEND_ARCHIVE, &arch, &n, &a, &d), 0);
    EXPECT_EQ(d.numBytes, data.size());
    ASSERT_EQ(bvtEndSendObj(handle_), 0);
    u16 reason = 0;
    ASSERT_EQ(bvtEndTxn(handle_, BVT_VOTE_COMMIT, &reason), 0);
    auto objects = standin::objStore(*srv_).objects(false);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_TRUE(objects[0].archive);
    EXPECT_EQ(objects[0].description, "year end");

    // The 64-bit id is passed as two halves, the high one first.
    ObjectId oid{static_cast<u32>(objects[0].id >> 32), static_cast<u32>(objects[0].id)};
    GetList list{};
    list.version = BVT_GETLIST_VERSION;
    list.numObjId = 1;
    list.objId = &oid;
    std::vector<char> buf(100000);
    // The list is accepted although its id belongs to an archive; the mismatch shows only when the
    // object is fetched. No object was opened then, so bvtEndGetData follows without bvtEndGetObj.
    ASSERT_EQ(bvtBeginGetData(handle_, 0, BVT_GET_BACKUP, &list), 0);
    DataBlk g = block(buf.data(), buf.size());
    EXPECT_NE(bvtGetObj(handle_, &oid, &g), 0) << "not among the backups";
    EXPECT_EQ(g.numBytes, 0u);
    ASSERT_EQ(bvtEndGetData(handle_), 0);
    ASSERT_EQ(bvtBeginGetData(handle_, 0, BVT_GET_ARCHIVE, &list), 0);
    g = block(buf.data(), buf.size());
    // The 100,000-byte buffer holds all 70,000 bytes, so the first call already reports the object
    // as finished.
    ASSERT_EQ(bvtGetObj(handle_, &oid, &g), BVT_RC_FINISHED);
    EXPECT_EQ(std::vector<u8>(buf.begin(), buf.begin() + g.numBytes), data);
    ASSERT_EQ(bvtEndGetObj(handle_), 0);
    ASSERT_EQ(bvtEndGetData(handle_), 0);
}

} // namespace
