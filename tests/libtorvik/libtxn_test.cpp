// Transactions, binding and deletion through libtorvik.so against the
// stand-in: commit, own and server aborts, the vote check, deletes, the
// bind results, name checks within the fields, and ending the handle in a
// transaction or a get.
#include "tests/libtorvik/libfixture.h"

namespace {

using libtest::LibTest;

// The tests pass these to sent() and compare the size of what it returns with the number of calls
// that should have reached the server.
constexpr u32 VB_ENDTXN = 19, VB_BACKDEL = 140, VB_ARCHDEL = 136;

TEST_F(LibTest, CommitStoresTheObjectAndAbortsReturn2302WithTheReason)
{
    start();
    u64 id = storeObject("/a", libtest::pattern(1000));
    EXPECT_NE(id, 0u);

    // Own abort: EndTxn vote 2 reason 3 goes out; the server agrees.
    ASSERT_EQ(bvtBeginTxn(handle_), 0);
    // 99 is neither of the values expected later, so the check for 3 passes only if bvtEndTxn
    // really writes the reason.
    u16 reason = 99;
    EXPECT_EQ(bvtEndTxn(handle_, BVT_VOTE_ABORT, &reason), BVT_RC_TXN_ABORTED);
    EXPECT_EQ(reason, 3);

    // The server aborts a commit with its own reason.
    standin::txnScript(*srv_).queueEndTxn(2, 42);
    // This begin also proves that the own abort closed the transaction, because a begin inside an
    // open one returns 2041.
    ASSERT_EQ(bvtBeginTxn(handle_), 0);
    EXPECT_EQ(bvtEndTxn(handle_, BVT_VOTE_COMMIT, &reason), BVT_RC_TXN_ABORTED);
    EXPECT_EQ(reason, 42);

    // A vote other than 1 and 2 changes nothing: the transaction is still open.
    ASSERT_EQ(bvtBeginTxn(handle_), 0);
    EXPECT_EQ(bvtEndTxn(handle_, 3, &reason), 2011);
    EXPECT_EQ(bvtBeginTxn(handle_), 2041) << "still in the transaction";
    // The queued server abort was used up by the commit before, so this empty transaction commits
    // normally and reports reason 0.
    EXPECT_EQ(bvtEndTxn(handle_, BVT_VOTE_COMMIT, &reason), 0);
    EXPECT_EQ(reason, 0);
}

TEST_F(LibTest, DeletesOfBackupAndArchiveObjects)
{
    start();
    // The server deletes only a name that has an active version.
    storeObject("/a", std::vector<u8>(10, 'a'));
    ObjectName n = name("/fs", "/dir", "/a");
    // The server refuses to delete a backup that has no active version.
    ASSERT_EQ(bvtBeginTxn(handle_), 0);
    ASSERT_EQ(sendObject(n, {'x'}, 1, 1), 0);
    u16 sendReason = 0;
    ASSERT_EQ(bvtEndTxn(handle_, BVT_VOTE_COMMIT, &sendReason), 0);
    DeleteInfo del{};
    del.backInfo.version = 1;
    // del holds only a pointer to the name, so n has to stay alive for as long as del is used.
    del.backInfo.objNameP = &n;
    del.backInfo.copyGroup = 11;
    // The same del is accepted two lines further on, so the refusal here comes from the missing
    // transaction and not from a field.
    EXPECT_EQ(bvtDeleteObj(handle_, BVT_DT_BACKUP, del), 2041) << "only inside a transaction";
    ASSERT_EQ(bvtBeginTxn(handle_), 0);
    EXPECT_EQ(bvtDeleteObj(handle_, BVT_DT_BACKUP, del), 0);
    // Each refusal below changes one thing in a request that has just worked. The copy group is
    // put back to 11 afterwards, so that the next code can only come from the name.
    del.backInfo.copyGroup = 0;
    EXPECT_EQ(bvtDeleteObj(handle_, BVT_DT_BACKUP, del), 2081);
    del.backInfo.copyGroup = 11;
    ObjectName other = name("/other", "/dir", "/a");
    del.backInfo.objNameP = &other;
    EXPECT_EQ(bvtDeleteObj(handle_, BVT_DT_BACKUP, del), 2061) << "file space not registered";
    // The unregistered file space is still in place here. Getting 2065 rather than 2061 shows that
    // the structure version is checked before the file space is looked up.
    del.backInfo.version = 2;
    EXPECT_EQ(bvtDeleteObj(handle_, BVT_DT_BACKUP, del), 2065);

    DeleteInfo arch{};
    arch.archInfo.version = 1;
    arch.archInfo.objId = ObjectId{0, 77};
    EXPECT_EQ(bvtDeleteObj(handle_, BVT_DT_ARCHIVE, arch), 0);
    // 5 is not a delete type the library accepts, and the transaction stays usable after the
    // refusal.
    EXPECT_EQ(bvtDeleteObj(handle_, 5, arch), 2023);
    u16 reason = 0;
    // The refused deletes do not spoil the transaction: the commit still goes through with the two
    // that were accepted.
    EXPECT_EQ(bvtEndTxn(handle_, BVT_VOTE_COMMIT, &reason), 0);
    // Five backup deletes were tried and four were refused, so one message shows that the refusals
    // happen before anything is sent.
    EXPECT_EQ(sent(VB_BACKDEL).size(), 1u);
    EXPECT_EQ(sent(VB_ARCHDEL).size(), 1u);
}

TEST_F(LibTest, BindResultsAndRefusals)
{
    start();
    // One row is one bind: the high-level and low-level name, the send type, the expected return
    // code and the expected management class. A null mc means that the class name is not checked.
    struct Case {
        const char* hl;
        const char* ll;
        u32 sendType;
        int rc;
        const char* mc;
    } cases[] = {
        {"/dir", "/a", BVT_SEND_BACKUP, 0, "DEFAULT"},
        {"/dir", "/a", BVT_SEND_ARCHIVE, 0, "DEFAULT"},
        {"/dir", "/exfile", BVT_SEND_BACKUP, 185, nullptr},
        {"//dir/", "/exfile", BVT_SEND_BACKUP, 185, nullptr}, // joined to /fs/dir/exfile
        {"/dir", "/exfile", BVT_SEND_ARCHIVE, 0, "DEFAULT"}, // excluded from backup only
        {"/noback", "/b", BVT_SEND_BACKUP, 184, nullptr},
        {"/noarch", "/b", BVT_SEND_ARCHIVE, 186, nullptr},
        {"/noarch", "/b", BVT_SEND_BACKUP, 0, "NOARCH"},
        {"dir", "/a", BVT_SEND_BACKUP, 2028, nullptr},
        {"/dir", "a", BVT_SEND_BACKUP, 2018, nullptr},
        {"/dir", "/a", 7, 2020, nullptr},
    };
    for (const Case& c : cases) {
        // The trace shows the joined name but not the send type, so rows that differ only in the
        // type print the same text.
        SCOPED_TRACE(std::string(c.hl) + c.ll);
        ObjectName n = name("/fs", c.hl, c.ll);
        // A fresh result for each row keeps a class name from an earlier bind from satisfying the
        // comparison below.
        BindResult br{};
        br.version = 1;
        EXPECT_EQ(bvtBindMC(handle_, &n, c.sendType, &br), c.rc);
        if (c.mc != nullptr) {
            EXPECT_STREQ(br.mcName, c.mc);
        }
    }
    // The table showed that an archive bind of this name fails with 186. The copy group flags give
    // the reason: its class has a backup copy group but no archive one, and the archive
    // destination is empty.
    ObjectName n = name("/fs", "/noarch", "/b");
    BindResult br{};
    br.version = 1;
    ASSERT_EQ(bvtBindMC(handle_, &n, BVT_SEND_BACKUP, &br), 0);
    EXPECT_EQ(br.backup_cg_exists, 1u);
    EXPECT_EQ(br.archive_cg_exists, 0u);
    EXPECT_STREQ(br.backup_copy_dest, "NOARCH");
    EXPECT_STREQ(br.archive_copy_dest, "");
    // Only the version differs from the bind that has just succeeded, so 2065 is about the
    // structure version.
    br.version = 2;
    EXPECT_EQ(bvtBindMC(handle_, &n, BVT_SEND_BACKUP, &br), 2065);
}

TEST_F(LibTest, NamePartsAndOwnersAreReadWithinTheirFields)
{
    start();
    BindResult br{};
    br.version = 1;
    ObjectName n = name("/fs", "/dir", "/a");
    std::memset(n.fs, 'f', sizeof n.fs); // no terminator in the field
    // The leading slash is put back so that the name still starts properly and only its length can
    // be refused.
    n.fs[0] = '/';
    EXPECT_EQ(bvtBindMC(handle_, &n, BVT_SEND_BACKUP, &br), 2104);
    // Rebuilding the whole name removes the damage done to the previous part, so each code belongs
    // to one overlong field: 2104 for fs, 2102 for hl and 2105 for ll.
    n = name("/fs", "/dir", "/a");
    std::memset(n.hl, 'h', sizeof n.hl);
    n.hl[0] = '/';
    EXPECT_EQ(bvtBindMC(handle_, &n, BVT_SEND_BACKUP, &br), 2102);
    n = name("/fs", "/dir", "/a");
    std::memset(n.ll, 'l', sizeof n.ll);
    n.ll[0] = '/';
    EXPECT_EQ(bvtBindMC(handle_, &n, BVT_SEND_BACKUP, &br), 2105);

    // The longest parts that fit join without overrunning anything.
    n = name("/fs", "/dir", "/a");
    std::memset(n.hl, 'h', sizeof n.hl - 1);
    n.hl[0] = '/';
    n.hl[sizeof n.hl - 1] = '\0';
    std::memset(n.ll, 'l', sizeof n.ll - 1);
    n.ll[0] = '/';
    n.ll[sizeof n.ll - 1] = '\0';
    EXPECT_EQ(bvtBindMC(handle_, &n, BVT_SEND_BACKUP, &br), 0);

    // An owner without terminator in its field, and one over 64 characters.
    ASSERT_EQ(bvtBeginTxn(handle_), 0);
    ObjectName ok = name("/fs", "/dir", "/a");
    ASSERT_EQ(bvtBindMC(handle_, &ok, BVT_SEND_BACKUP, &br), 0);
    ObjectAttributes a = attributes(0);
    // Every byte of the field is filled, so a read that looked for a NUL would run on into
    // whatever follows the owner.
    std::memset(a.owner, 'o', sizeof a.owner);
    EXPECT_EQ(bvtSendObj(handle_, BVT_SEND_BACKUP, nullptr, &ok, &a, nullptr), BVT_RC_OWNER_TOO_LONG);
    u16 reason = 0;
    // The refused send leaves the transaction open and able to commit.
    EXPECT_EQ(bvtEndTxn(handle_, BVT_VOTE_COMMIT, &reason), 0);
}

TEST_F(LibTest, TerminateDuringATransactionAndDuringAGet)
{
    start();
    // 5000 bytes are far more than the 10-byte buffer used below, so the get is certain to be
    // unfinished when the handle is ended.
    u64 id = storeObject("/a", libtest::pattern(5000));
    ASSERT_EQ(bvtBeginTxn(handle_), 0);
    ObjectName n = name("/fs", "/dir", "/b");
    BindResult br{};
    br.version = 1;
    ASSERT_EQ(bvtBindMC(handle_, &n, BVT_SEND_BACKUP, &br), 0);
    ObjectAttributes a = attributes(100);
    ASSERT_EQ(bvtSendObj(handle_, BVT_SEND_BACKUP, nullptr, &n, &a, nullptr), 0);
    EXPECT_EQ(bvtTerminate(handle_), 0);
    // The handle is spent, so the member is cleared before bvtInit fills it again.
    handle_ = 0;
    // The one EndTxn comes from storeObject. Terminating with a transaction open sends no vote of
    // its own.
    EXPECT_EQ(sent(VB_ENDTXN).size(), 1u) << "only the first transaction's EndTxn";

    VerRelLev ver{3, 1, 8};
    ASSERT_EQ(bvtInit(&handle_, &ver, "node1", nullptr, "secret", nullptr, nullptr, nullptr), 0);
    // The 64-bit id is split into its high and low halves; 0x0000000100000002 would become {1, 2}.
    ObjectId oid{static_cast<u32>(id >> 32), static_cast<u32>(id)};
    GetList list{};
    list.version = 1;
    list.numObjId = 1;
    list.objId = &oid;
    ASSERT_EQ(bvtBeginGetData(handle_, 0, BVT_GET_BACKUP, &list), 0);
    char buf[10];
    DataBlk d = block(buf, sizeof buf);
    // BVT_RC_MORE_DATA proves that the get is still in progress, which is the state the terminate
    // below has to cope with.
    ASSERT_EQ(bvtGetObj(handle_, &oid, &d), BVT_RC_MORE_DATA);
    EXPECT_EQ(bvtTerminate(handle_), 0);
    handle_ = 0;
    EXPECT_EQ(bvtBeginTxn(1), 2014) << "the handle is gone";
}

} // namespace
