// An object larger than any single value of the stand-in's store: a sparse
// file of 3 GiB (data at the start, around the 2 GiB mark, across the
// stand-in's chunk ends and at the end; holes between) goes to the stand-in
// through the object sender, is kept in the store's chunk rows (its
// database a file in the scratch directory), comes back through ObjRtrv and
// is rebuilt through the object data stream as it arrives; the restored file
// equals the original byte for byte, compared a piece at a time.
// test-label: server
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/confirm.h"
#include "engine/evcb.h"
#include "engine/senddata.h"
#include "filesys/fioattr.h"
#include "filesys/fiostream.h"
#include "filesys/fmfspec.h"
#include "protocol/curst.h"
#include "protocol/cutxn.h"
#include "protocol/session.h"
#include "tests/protocol/sessionkit.h"
#include "tests/support/testbytes.h"
#include "tests/support/testspec.h"
#include "testserver/svobj.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u32 FS = 3, CLASS = 11, GROUP = 21;
constexpr u64 FILE_BYTES = 3ull << 30;
constexpr size_t PIECE = 1u << 20; // the comparison's reads

int goOn(int event, void*, void*) { return event == BACK_EVT_PROGRESS ? EVR_GO_ON : EVR_UNKNOWN_EVENT; }

class LargeObjectTest : public StandInSessionFixture {
protected:
    LargeObjectTest() : StandInSessionFixture("senddata_large_test") {}
    void configure(standin::StandInConfig& config) override
    {
        config.database = core_.dir() + "/objects.db";
        config.maxLogEntries = 64;
        addPolicyClass(config, "NODE1", "STANDARD", CLASS, GROUP);
    }
    void SetUp() override
    {
        StandInSessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        addNodeFileSpace(*srv_, "NODE1", FS, "/data");
        for (const char* d : {"/src", "/src/d", "/dst", "/dst/d"})
            ASSERT_EQ(mkdir((core_.dir() + d).c_str(), 0700), 0);
    }
    Spec spec(const char* side) const
    {
        Spec s(fmNewFileSpec((core_.dir() + side).c_str(), "/d", "/big"));
        fmSetfsID(s.get(), FS);
        return s;
    }
};

// Both files read a piece at a time: equal sizes and bytes.
::testing::AssertionResult sameBytes(const std::string& a, const std::string& b)
{
    int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    struct stat sa {}, sb {};
    if (fa < 0 || fb < 0 || fstat(fa, &sa) != 0 || fstat(fb, &sb) != 0)
        return ::testing::AssertionFailure() << "cannot read both files";
    if (sa.st_size != sb.st_size)
        return ::testing::AssertionFailure() << sb.st_size << " bytes instead of " << sa.st_size;
    Bytes pa(PIECE), pb(PIECE);
    for (off_t at = 0; at < sa.st_size; at += (off_t)PIECE) {
        ssize_t na = pread(fa, pa.data(), PIECE, at), nb = pread(fb, pb.data(), PIECE, at);
        if (na <= 0 || na != nb || std::memcmp(pa.data(), pb.data(), (size_t)na) != 0)
            return ::testing::AssertionFailure() << "they differ in the piece at " << at;
    }
    close(fa);
    close(fb);
    return ::testing::AssertionSuccess();
}

TEST_F(LargeObjectTest, ASparseFileOf3GiBIsStoredAndRestoredByteForByte)
{
    const std::string original = core_.dir() + "/src/d/big", restored = core_.dir() + "/dst/d/big";
    int fd = open(original.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)FILE_BYTES), 0);
    const u64 at[] = {0, (4u << 20) - 5000, (2ull << 30) - 30000, (2ull << 30) + 12345, FILE_BYTES - 70000};
    u32 seed = 1;
    for (u64 off : at) {
        Bytes b = randomBytes(70000, seed++);
        ASSERT_EQ(pwrite(fd, b.data(), b.size(), (off_t)off), (ssize_t)b.size());
    }
    close(fd);

    openSession(true);
    Spec src = spec("/src");
    attrib attr{};
    ASSERT_EQ(fioGetAttrib(src.get(), &attr, 0), 0);
    ASSERT_EQ(attr.size, FILE_BYTES);
    attr.classId = CLASS;
    attr.copyGroupId = GROUP;
    ConfirmSettings* cs = kxCreateConfirmSettings(0, 0, 1);
    kxSetupConfirmThresholds(cs);
    kxInitNumberOfConfirmsDone(cs);
    kxStartTxnConfirmTimer(cs);
    SdObject obj{};
    obj.kind = SD_KIND_FILE;
    obj.spec = src.get();
    obj.attr = &attr;
    obj.mountWait = 1;
    ASSERT_EQ(cuBeginTxn(sess_), 0);
    ASSERT_EQ(sdSendObj(sess_, &obj, goOn, nullptr, cs, 0, nullptr), 0);
    kxDestroyConfirmSettings(cs);
    u8 vote = CU_VOTE_COMMIT, reason = 0;
    ASSERT_EQ(cuEndTxn(sess_, &vote, &reason), 0);
    ASSERT_EQ(vote, CU_VOTE_COMMIT) << (int)reason;

    standin::SvStore& store = standin::objStore(*srv_);
    std::vector<standin::StoredObject> objs = store.objects(false);
    ASSERT_EQ(objs.size(), 1u);
    u64 id = objs[0].id;
    EXPECT_EQ(store.dataSize(id), obj.bytesSent);
    EXPECT_GT(obj.bytesSent, FILE_BYTES);

    // Back by id, rebuilt as the data verbs arrive.
    Spec dst = spec("/dst");
    FioHandle* h = nullptr;
    ASSERT_EQ(fioOpen(dst.get(), &attr, FIO_MODE_REPLACE, nullptr, &h), 0);
    ASSERT_EQ(cuBeginTxn(sess_), 0);
    ASSERT_EQ(cuObjRtrv(sess_, &id, 1, CU_REPOS_BACKUP, CU_RTRV_MOUNT_WAIT), 0);
    auto v = std::make_unique<CuRestVerb>();
    u64 received = 0;
    u8 status = 0;
    for (;;) {
        ASSERT_EQ(cuGetRestoreVerb(sess_, CU_STREAM_QUERY, v.get()), 0);
        if (v->kind == CU_RV_ENDTXN)
            break;
        if (v->kind == CU_RV_ENDOBJDATA)
            status = v->status;
        if (v->kind != CU_RV_DATA || v->dataLen == 0)
            continue;
        const u8* p = v->data;
        u32 n = v->dataLen;
        if (received == 0) { // the compression byte
            ASSERT_EQ(p[0], SD_PLAIN);
            ++p, --n;
        }
        received += v->dataLen;
        u32 taken = 0;
        ASSERT_EQ(fioWrite(h, p, n, &taken), 0);
    }
    EXPECT_EQ(v->vote, CU_VOTE_COMMIT);
    EXPECT_EQ(status, CU_OBJDATA_COMPLETE);
    EXPECT_EQ(received, obj.bytesSent);
    ASSERT_EQ(fioClose(h), 0);
    EXPECT_TRUE(sameBytes(original, restored));
}

} // namespace
