// Queries through libtorvik.so against the stand-in: every query type and
// record version, the bounds and points in time sent, record checks that
// leave the stream where it was, the class query over the policy set, the
// end of a query, FASTQUERYBACKUP, other nodes' objects under their access
// rules, and the reply records (restore-order keys of both reply forms,
// class names, object information, names).
#include <ctime>

#include "tests/libtorvik/libfixture.h"

namespace {

using libtest::LibTest;

constexpr u32 VB_ARCHQRY = 70;
constexpr u32 VB_BACKQRY = 71;

class QryTest : public LibTest {
protected:
    // One committed archive copy of /fs/dir<ll> with its description.
    void archive(const char* ll, const char* descr, const std::vector<u8>& data)
    {
        // The calls must come in this order: begin, bind, send, end of the object, commit. A
        // failing ASSERT here returns from the helper alone, so the calling test goes on and fails
        // at its own checks.
        ASSERT_EQ(bvtBeginTxn(handle_), 0);
        ObjectName n = name("/fs", "/dir", ll);
        BindResult br{};
        br.version = 1;
        ASSERT_EQ(bvtBindMC(handle_, &n, BVT_SEND_ARCHIVE, &br), 0);
        ObjectAttributes a = attributes(data.size());
        DataBlk d = block(data.data(), data.size());
        ArchiveSendData arch{1, const_cast<char*>(descr)};
        // The whole object travels in the block given to bvtSendObj, so no bvtSendData call
        // follows.
        ASSERT_EQ(bvtSendObj(handle_, BVT_SEND_ARCHIVE, &arch, &n, &a, &d), 0);
        ASSERT_EQ(bvtEndSendObj(handle_), 0);
        u16 reason = 0;
        ASSERT_EQ(bvtEndTxn(handle_, BVT_VOTE_COMMIT, &reason), 0);
    }
    // A backup object with its object information.
    void backup(const char* ll, const std::string& info, u64 estimate = 10)
    {
        ASSERT_EQ(bvtBeginTxn(handle_), 0);
        ObjectName n = name("/fs", "/dir", ll);
        BindResult br{};
        br.version = 1;
        ASSERT_EQ(bvtBindMC(handle_, &n, BVT_SEND_BACKUP, &br), 0);
        // The estimate goes only into the attributes. The object itself is ten bytes whatever the
        // estimate, so a test can look for a value such as 1234567 that cannot have come from the
        // real size.
        ObjectAttributes a = attributes(estimate);
        // The length is passed separately from the pointer, so the information may contain zero
        // bytes.
        a.objInfoLength = static_cast<u16>(info.size());
        a.objInfo = const_cast<char*>(info.data());
        std::vector<u8> data = libtest::pattern(10);
        DataBlk d = block(data.data(), data.size());
        ASSERT_EQ(bvtSendObj(handle_, BVT_SEND_BACKUP, nullptr, &n, &a, &d), 0);
        ASSERT_EQ(bvtEndSendObj(handle_), 0);
        u16 reason = 0;
        ASSERT_EQ(bvtEndTxn(handle_, BVT_VOTE_COMMIT, &reason), 0);
    }
    // Every record of a query into records of type Rec and version v; the
    // last rc in *last.
    template <class Rec>
    std::vector<Rec> all(u16 v, size_t size, int* last = nullptr)
    {
        // Only BVT_RC_MORE_DATA comes with a record. Every other code ends the loop without adding
        // one, so an error cannot make it spin.
        std::vector<Rec> out;
        for (;;) {
            // Each pass starts from a zeroed record, so nothing is carried over from the one
            // before. The version has to be set before the call, because the library reads it from
            // the caller's buffer to choose the layout.
            Rec r{};
            r.version = v;
            DataBlk d = block(&r, size);
            int rc = bvtGetNextQObj(handle_, &d);
            if (rc != BVT_RC_MORE_DATA) {
                // A caller that passes last judges the final code itself, as a query that matches
                // nothing must. Without it, an end other than BVT_RC_NO_MORE fails the test.
                if (last != nullptr)
                    *last = rc;
                else
                    EXPECT_EQ(rc, BVT_RC_NO_MORE);
                break;
            }
            EXPECT_EQ(d.numBytes, size);
            out.push_back(r);
        }
        return out;
    }
    // Returns the library's code instead of checking it, since some tests expect the query to be
    // refused. The query record has version 1 and so sends no point in time.
    int beginBackups(ObjectName* n, u8 state = BVT_STATE_ANY)
    {
        BackupQuery q{};
        q.version = 1;
        q.objName = n;
        q.objState = state;
        return bvtBeginQuery(handle_, BVT_QUERY_BACKUP, &q);
    }
    // The name is taken by value because the query record needs a pointer to a name that is not
    // const, and callers pass temporaries.
    std::vector<BackupQueryReply> backups(ObjectName n, u16 replyVersion = 2, u8 state = BVT_STATE_ANY)
    {
        // EXPECT is used because GoogleTest's ASSERT macros work only in functions that return
        // void.
        EXPECT_EQ(beginBackups(&n, state), 0);
        auto out = all<BackupQueryReply>(replyVersion, replyVersion == 2 ? BVT_BACKUP_REPLY_V2_SIZE
                                                                         : BVT_BACKUP_REPLY_V1_SIZE);
        EXPECT_EQ(bvtEndQuery(handle_), 0);
        return out;
    }
    size_t clientVerbs()
    {
        size_t n = 0;
        for (const auto& e : srv_->log().entries())
            n += e.dir == standin::LogDir::In ? 1 : 0;
        return n;
    }
    std::string lastSummary(u32 code)
    {
        // With no such verb in the log the result is an empty string, so a search in it fails the
        // expectation and back() is not called on an empty vector.
        auto v = sent(code);
        return v.empty() ? "" : v.back().summary;
    }
};

// The time fields stay zero and no range is checked, so the years 0 and 65535 that stand for open
// bounds can be combined with any month and day.
BvtDate bvtDate(u16 y, u8 mo, u8 d)
{
    BvtDate b{};
    b.year = y;
    b.month = mo;
    b.day = d;
    return b;
}

TEST_F(QryTest, ArchiveQuerySendsInfinitiesAndLeavesTheCallersRecord)
{
    start();
    archive("/a", "first copy", libtest::pattern(20));
    ObjectName n = name("/fs", "/*", "/*");
    ArchiveQuery q{};
    q.version = 1;
    q.objName = &n;
    // The insertion bounds carry a stray month and day next to the open years 0 and 65535. The
    // verb must show 0-0-0 and 65535-0-0, so 3-4 and 5-6 are dropped on the way. The expiration
    // bounds already have that form and must pass unchanged.
    q.insDateLowerBound = bvtDate(0, 3, 4);
    q.insDateUpperBound = bvtDate(65535, 5, 6);
    q.expDateLowerBound = bvtDate(0, 0, 0);
    q.expDateUpperBound = bvtDate(65535, 0, 0);
    q.descr = const_cast<char*>("*");
    // Copies for the byte comparison after the call: the bounds may be rewritten only in what is
    // sent, not in the caller's record or name.
    const ArchiveQuery before = q;
    const ObjectName nameBefore = n;
    ASSERT_EQ(bvtBeginQuery(handle_, BVT_QUERY_ARCHIVE, &q), 0);
    EXPECT_EQ(std::memcmp(&q, &before, sizeof q), 0);
    EXPECT_EQ(std::memcmp(&n, &nameBefore, sizeof n), 0);
    // A version-1 record in a buffer of exactly its size.
    auto recs = all<ArchiveQueryReply>(1, BVT_ARCHIVE_REPLY_V1_SIZE);
    const std::string first = lastSummary(VB_ARCHQRY);
    EXPECT_NE(first.find("ins 0-0-0 0:0:0 .. 65535-0-0 0:0:0 exp 0-0-0 0:0:0 .. 65535-0-0 0:0:0"), std::string::npos)
        << first;
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].descr, "first copy");
    EXPECT_STREQ(recs[0].objName.fs, "/fs");
    EXPECT_STREQ(recs[0].objName.hl, "/dir");
    EXPECT_STREQ(recs[0].objName.ll, "/a");
    EXPECT_STREQ(recs[0].mcName, "DEFAULT");
    ASSERT_EQ(bvtEndQuery(handle_), 0);
    // The second query uses the same record without refilling it and asks for version 2 replies.
    // The reply version is a matter between caller and library, so the verb must not change with
    // it.
    ASSERT_EQ(bvtBeginQuery(handle_, BVT_QUERY_ARCHIVE, &q), 0);
    EXPECT_EQ(all<ArchiveQueryReply>(2, BVT_ARCHIVE_REPLY_V2_SIZE).size(), 1u);
    EXPECT_EQ(lastSummary(VB_ARCHQRY), first) << "the same record sends the same verb";
    ASSERT_EQ(bvtEndQuery(handle_), 0);
}

TEST_F(QryTest, PointInTimeOfALaterYearIsDroppedOneOfThisYearSent)
{
    start();
    backup("/a", "");
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm_year counts from 1900, so 125 becomes 2025. Taking the year from the clock keeps the
    // cases valid whenever the test runs.
    const u16 year = static_cast<u16>(tm.tm_year + 1900);
    ObjectName n = name("/fs", "/*", "/*");
    // The first case lies in the next year and is sent as zeros, while 1 January of this year goes
    // out as it is. The same date in a version 1 record is not sent, and year 0 clears the month
    // and day as well.
    struct Case {
        u16 version;
        BvtDate pit;
        std::string sent;
    } cases[] = {
        {2, bvtDate(static_cast<u16>(year + 1), 1, 1), "pit 0-0-0 0:0:0"},
        {2, bvtDate(year, 1, 1), "pit " + std::to_string(year) + "-1-1 0:0:0"},
        {1, bvtDate(year, 1, 1), "pit 0-0-0 0:0:0"},
        {2, bvtDate(0, 1, 1), "pit 0-0-0 0:0:0"},
    };
    for (const Case& c : cases) {
        BackupQuery q{};
        q.version = c.version;
        q.objName = &n;
        q.objState = BVT_STATE_ANY;
        q.pitDate = c.pit;
        ASSERT_EQ(bvtBeginQuery(handle_, BVT_QUERY_BACKUP, &q), 0);
        // The records are not counted, as only the verb matters here, but the stream must still be
        // read to a regular end.
        all<BackupQueryReply>(2, BVT_BACKUP_REPLY_V2_SIZE);
        EXPECT_NE(lastSummary(VB_BACKQRY).find(c.sent), std::string::npos)
            << c.version << " " << c.pit.year << ": " << lastSummary(VB_BACKQRY);
        ASSERT_EQ(bvtEndQuery(handle_), 0);
    }
}

TEST_F(QryTest, ActiveBackupQueryOfBothTypesShowsTheQueriedNameAndType)
{
    start();
    backup("/a", "infoA");
    backup("/b", "");
    // BVT_OBJ_ANY asks for both object types at once. The replies repeat this queried type, so a
    // caller cannot learn an object's own type from them.
    ObjectName n = name("/fs", "/*", "/*", BVT_OBJ_ANY);
    ActiveBackupQuery q{1, &n};
    ASSERT_EQ(bvtBeginQuery(handle_, BVT_QUERY_ACTIVE_BACKUP, &q), 0);
    auto recs = all<ActiveBackupQueryReply>(1, BVT_ACTIVE_REPLY_SIZE);
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& r : recs) {
        EXPECT_EQ(r.objName.objType, BVT_OBJ_ANY);
        EXPECT_STREQ(r.objName.fs, "/fs");
        EXPECT_STREQ(r.objName.hl, "/dir");
        EXPECT_STREQ(r.mcName, "DEFAULT");
    }
    EXPECT_STREQ(recs[0].objName.ll, "/a");
    // Object information is compared by its length field, since it is counted data and need not
    // end in a zero byte.
    EXPECT_EQ(std::string(recs[0].objInfo, recs[0].objInfolen), "infoA");
    ASSERT_EQ(bvtEndQuery(handle_), 0);
}

TEST_F(QryTest, RecordChecksLeaveTheStreamAndTheEndIsForEver)
{
    start();
    backup("/a", "");
    backup("/b", "");
    ObjectName n = name("/fs", "/*", "/*");
    ASSERT_EQ(beginBackups(&n), 0);
    std::vector<char> buf(BVT_BACKUP_REPLY_V2_SIZE);
    // The version is the first two bytes of a reply record, so it can be written into a plain
    // buffer. Version 3 is refused with 2065 although the buffer is large enough for version 2.
    u16 v = 3;
    std::memcpy(buf.data(), &v, 2);
    DataBlk d = block(buf.data(), buf.size());
    EXPECT_EQ(bvtGetNextQObj(handle_, &d), 2065);
    v = 1;
    std::memcpy(buf.data(), &v, 2);
    // One byte short of a version 1 record is refused with 2210, and numBytes is 0 so the caller
    // does not take the buffer for filled.
    d = block(buf.data(), BVT_BACKUP_REPLY_V1_SIZE - 1);
    EXPECT_EQ(bvtGetNextQObj(handle_, &d), 2210);
    EXPECT_EQ(d.numBytes, 0u);
    d = block(nullptr, 100);
    EXPECT_EQ(bvtGetNextQObj(handle_, &d), BVT_RC_NO_BUFFER);
    // One byte cannot even hold the two-byte version, so the length has to be checked before the
    // version is read.
    d = block(buf.data(), 1);
    EXPECT_EQ(bvtGetNextQObj(handle_, &d), 2210);
    EXPECT_EQ(bvtGetNextQObj(handle_, nullptr), 2001);
    auto recs = all<BackupQueryReply>(1, BVT_BACKUP_REPLY_V1_SIZE);
    ASSERT_EQ(recs.size(), 2u) << "nothing was read by the refused calls";
    EXPECT_STREQ(recs[0].objName.ll, "/a");
    EXPECT_EQ(recs[0].objState, BVT_STATE_ACTIVE);
    // The loop in all has already met the end, so this extra call must give the same answer again.
    // Waiting for another reply here would hang or take bytes that belong to a later verb.
    BackupQueryReply r{};
    r.version = 1;
    d = block(&r, BVT_BACKUP_REPLY_V1_SIZE);
    EXPECT_EQ(bvtGetNextQObj(handle_, &d), BVT_RC_NO_MORE) << "no read after the end";
    EXPECT_EQ(bvtEndQuery(handle_), 0);
    EXPECT_EQ(backups(n).size(), 2u) << "the session is in step";
}

TEST_F(QryTest, EndQueryDrainsAServerQueryEndedEarly)
{
    start();
    for (const char* ll : {"/a", "/b", "/c"})
        backup(ll, "");
    ObjectName n = name("/fs", "/*", "/*");
    ASSERT_EQ(beginBackups(&n), 0);
    BackupQueryReply r{};
    r.version = 2;
    DataBlk d = block(&r, sizeof r);
    // One of three records is read, which leaves /b, /c and the end of the stream still to come.
    // If bvtEndQuery left them unread, the next query would take them for its own answer.
    ASSERT_EQ(bvtGetNextQObj(handle_, &d), BVT_RC_MORE_DATA);
    ASSERT_EQ(bvtEndQuery(handle_), 0);
    EXPECT_EQ(backups(n).size(), 3u) << "the next query reads its own replies";
}

TEST_F(QryTest, ClassQueryInOrderThenTheEndUpperCasedInPlace)
{
    start("", "-FASTQUERYBACKUP=yes");
    const size_t verbsBefore = clientVerbs();
    // A null name asks for every class and the last field chooses between brief (0) and detailed
    // (1) records. The three classes come back in alphabetical order.
    MgmtClassQuery q{1, nullptr, 0};
    ASSERT_EQ(bvtBeginQuery(handle_, BVT_QUERY_MGMTCLASS, &q), 0);
    auto brief = all<MgmtClassQueryReply>(1, BVT_MC_BRIEF_SIZE);
    ASSERT_EQ(brief.size(), 3u);
    EXPECT_STREQ(brief[0].mcName, "NOARCH");
    EXPECT_STREQ(brief[1].mcName, "NOBACK");
    EXPECT_STREQ(brief[2].mcName, "STANDARD");
    MgmtClassQueryReply r{};
    r.version = 1;
    DataBlk d = block(&r, BVT_MC_BRIEF_SIZE);
    EXPECT_EQ(bvtGetNextQObj(handle_, &d), BVT_RC_NO_MORE);
    EXPECT_EQ(bvtGetNextQObj(handle_, &d), BVT_RC_NO_MORE);
    ASSERT_EQ(bvtEndQuery(handle_), 0);
    size_t k = 0;
    // k counts incoming entries only, because the direction is tested first. With five verbs
    // before the query, k runs from 0 to 4 unchecked and the sixth entry is the first one
    // examined.
    for (const auto& e : srv_->log().entries())
        if (e.dir == standin::LogDir::In && k++ >= verbsBefore) {
            EXPECT_TRUE(e.name == "Ping" || e.name == "BeginTxn" || e.name == "PSQry")
                << e.name << ": the session's check alone goes to the server";
        }

    // The name must be in a writable array: the library upper-cases it in the caller's memory,
    // which would be undefined behaviour on a string literal.
    char lower[] = "standard";
    MgmtClassQuery one{1, lower, 1};
    ASSERT_EQ(bvtBeginQuery(handle_, BVT_QUERY_MGMTCLASS, &one), 0);
    EXPECT_STREQ(lower, "STANDARD");
    auto detail = all<MgmtClassQueryReply>(1, BVT_MC_DETAIL_SIZE);
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_STREQ(detail[0].archDet.destName, "ARCHIVEPOOL");
    EXPECT_STREQ(detail[0].backupDet.destName, "BACKUPPOOL");
    ASSERT_EQ(bvtEndQuery(handle_), 0);

    // A name of acceptable length that no class has passes bvtBeginQuery, and the first read
    // reports 2025. The query is open all the same and has to be ended.
    char missing[] = "nosuch";
    MgmtClassQuery none{1, missing, 0};
    ASSERT_EQ(bvtBeginQuery(handle_, BVT_QUERY_MGMTCLASS, &none), 0);
    d = block(&r, BVT_MC_BRIEF_SIZE);
    EXPECT_EQ(bvtGetNextQObj(handle_, &d), 2025);
    ASSERT_EQ(bvtEndQuery(handle_), 0);
    // These 31 characters are too long for a class name, so the same code 2025 comes from
    // bvtBeginQuery itself and there is no query to end.
    char tooLong[] = "A234567890123456789012345678901";
    MgmtClassQuery longer{1, tooLong, 0};
    EXPECT_EQ(bvtBeginQuery(handle_, BVT_QUERY_MGMTCLASS, &longer), 2025);
}

TEST_F(QryTest, FastQueryBackupNoReloadsTheFileSpaces)
{
    start();
    standin::SvFileSpace fs;
    fs.name = "/late";
    fs.type = "API:X";
    standin::fsScript(*srv_).addFileSpace("NODE1", fs);
    ObjectName n = name("/late", "/*", "/*");
    ASSERT_EQ(beginBackups(&n), 0);
    // The final code is taken from all because a query without matches ends in 2 and not in
    // BVT_RC_NO_MORE.
    int last = 0;
    EXPECT_EQ(all<BackupQueryReply>(2, BVT_BACKUP_REPLY_V2_SIZE, &last).size(), 0u);
    EXPECT_EQ(last, 2) << "the server's reason: nothing matched";
    ASSERT_EQ(bvtEndQuery(handle_), 0);
}

TEST_F(QryTest, WithoutAReloadAFileSpaceOfAnotherClientIsNotFound)
{
    start("", "-FASTQUERYBACKUP=yes");
    standin::SvFileSpace fs;
    fs.name = "/late";
    standin::fsScript(*srv_).addFileSpace("NODE1", fs);
    ObjectName n = name("/late", "/*", "/*");
    // With the reload switched off, the name is looked up in what the session already knows and
    // 124 comes back at once. No query was opened, so none is ended.
    EXPECT_EQ(beginBackups(&n), 124);
}

TEST_F(QryTest, AnotherNodesObjectsOnlyWhereItsRulesGrant)
{
    // NODE2 needs a policy set of its own before it can store anything, so it gets a copy of the
    // first one under its name. Both entries are made before start.
    cfg_.nodes.push_back(standin::NodeEntry{"NODE2", "secret2", false, false, ""});
    standin::SvPolicySet ps2 = cfg_.policySets[0];
    ps2.node = "NODE2";
    cfg_.policySets.push_back(ps2);
    start();
    standin::SvFileSpace fs2;
    fs2.name = "/fs2";
    const u32 fsID = standin::fsScript(*srv_).addFileSpace("NODE2", fs2);
    ASSERT_EQ(bvtTerminate(handle_), 0);
    handle_ = 0;
    VerRelLev ver{3, 1, 8};
    ASSERT_EQ(bvtInit(&handle_, &ver, "node2", nullptr, "secret2", "TESTAPP", nullptr, nullptr), 0);
    // NODE2 stores the same low-level name under two directories, so that a rule for one of them
    // can be seen to leave the other out.
    for (const char* hl : {"/open", "/closed"}) {
        ASSERT_EQ(bvtBeginTxn(handle_), 0);
        ASSERT_EQ(sendObject(name("/fs2", hl, "/f"), libtest::pattern(5), 5, 5), 0);
        u16 reason = 0;
        ASSERT_EQ(bvtEndTxn(handle_, BVT_VOTE_COMMIT, &reason), 0);
    }
    ASSERT_EQ(bvtTerminate(handle_), 0);
    handle_ = 0;
    // The rule is filed under NODE2, which owns the objects, and names NODE1 as the node it
    // admits. It is tied to /fs2 by its id and covers /open/ only, written with a closing slash
    // that the object's own name lacks.
    standin::fsScript(*srv_).withStore([&](standin::FsScript::Store& st) {
        standin::SvAccessRule rule;
        rule.id = st.nextRuleID++;
        rule.type = 11;
        rule.node = "NODE1";
        rule.fsID = fsID;
        rule.hl = "/open/";
        rule.ll = "\x18";
        st.rules["NODE2"].push_back(rule);
        return 0;
    });
    // Each set of options needs its own session, since options are given at bvtInit. The pattern
    // matches both directories, so the single record shows the rule at work, with or without an
    // owner.
    for (const char* opts : {"-FROMNODE=NODE2", "-FROMNODE=NODE2 -FROMOWNER=root"}) {
        ASSERT_EQ(bvtInit(&handle_, &ver, "node1", nullptr, "secret", "TESTAPP", nullptr, opts), 0) << opts;
        auto recs = backups(name("/fs2", "/*", "/*"));
        ASSERT_EQ(recs.size(), 1u) << opts;
        EXPECT_STREQ(recs[0].objName.hl, "/open");
        EXPECT_STREQ(recs[0].objName.fs, "/fs2");
        EXPECT_NE(lastSummary(VB_BACKQRY).find("node NODE2"), std::string::npos) << lastSummary(VB_BACKQRY);
        ASSERT_EQ(bvtTerminate(handle_), 0);
        handle_ = 0;
    }
}

TEST_F(QryTest, RestoreOrderKeysOfBothReplyForms)
{
    for (bool enhanced : {false, true}) {
        SCOPED_TRACE(enhanced ? "enhanced replies" : "older replies");
        cfg_.enhancedQueryReplies = enhanced;
        start();
        backup("/a", "");
        archive("/b", "d", libtest::pattern(3));
        // The store lists the backup first and the archive second, in the order they were sent.
        // stored[0] and stored[1] below rely on that.
        const auto stored = standin::objStore(*srv_).objects(false);
        ASSERT_EQ(stored.size(), 2u);
        const u64 key = stored[0].restoreKey;
        auto b = backups(name("/fs", "/*", "/*"));
        ASSERT_EQ(b.size(), 1u);
        // The words at index 0 and 2 are filled only by the enhanced form and are zero in the
        // older one.
        const u32 head0 = enhanced ? 0x0A0A0A0A : 0, head2 = enhanced ? 0x0C0C0C0C : 0;
        EXPECT_EQ(b[0].restoreOrderExt[0], head0);
        EXPECT_EQ(b[0].restoreOrderExt[2], head2);
        // The 64-bit key is split with the high half first: a key of 0x0000000100000002 gives 1 at
        // index 3 and 2 at index 4.
        EXPECT_EQ(b[0].restoreOrderExt[3], static_cast<u32>(key >> 32));
        EXPECT_EQ(b[0].restoreOrderExt[4], static_cast<u32>(key));
        EXPECT_EQ(b[0].objId.lo, static_cast<u32>(stored[0].id));
        // A version 1 record carries the same key in its reserved field.
        auto v1 = backups(name("/fs", "/*", "/*"), 1);
        ASSERT_EQ(v1.size(), 1u);
        EXPECT_EQ(v1[0].reserved.hi, static_cast<u32>(key >> 32));
        EXPECT_EQ(v1[0].reserved.lo, static_cast<u32>(key));

        ObjectName n = name("/fs", "/*", "/*");
        ArchiveQuery q{};
        q.version = 1;
        q.objName = &n;
        q.insDateUpperBound.year = 65535;
        q.expDateUpperBound.year = 65535;
        ASSERT_EQ(bvtBeginQuery(handle_, BVT_QUERY_ARCHIVE, &q), 0);
        auto a = all<ArchiveQueryReply>(2, BVT_ARCHIVE_REPLY_V2_SIZE);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].restoreOrderExt[0], head0);
        EXPECT_EQ(a[0].restoreOrderExt[4], static_cast<u32>(stored[1].restoreKey));
        EXPECT_STREQ(a[0].descr, "d");
        EXPECT_EQ(a[0].sizeEstimateLo, 3u);
        ASSERT_EQ(bvtEndQuery(handle_), 0);
        // Ending the pass by hand gives the next one a new server and an empty store. SetUp must
        // follow so that the TearDown GoogleTest runs after the test body has something to take
        // down.
        TearDown();
        SetUp();
        cfg_.enhancedQueryReplies = false;
    }
}

TEST_F(QryTest, UnknownClassKeepsTheCallersBytesAndNamesComeBackExactly)
{
    start();
    // The length is given because the text contains a zero byte: 4 + 1 + 5 = 10 bytes. Without it
    // the string would stop after "info".
    backup("/file", std::string("info\0bytes", 10), 1234567);
    auto t = standin::objStore(*srv_).begin();
    int changed = 0;
    const auto o = standin::objStore(*srv_).objects(false).at(0);
    // The object is rebound directly in the store to class number 99, which the client's policy
    // does not know. The query must still deliver the record.
    ASSERT_TRUE(t->rebind(o.fsID, o.type, o.hl, o.ll, 99, changed));
    ASSERT_TRUE(t->commit());
    ObjectName n = name("/fs", "/*", "/*");
    ASSERT_EQ(beginBackups(&n), 0);
    BackupQueryReply r;
    // The filler makes untouched bytes visible, so mcName can be compared over its full size. The
    // version is set afterwards because the fill overwrites it.
    std::memset(&r, 'x', sizeof r);
    r.version = 2;
    DataBlk d = block(&r, sizeof r);
    ASSERT_EQ(bvtGetNextQObj(handle_, &d), BVT_RC_MORE_DATA);
    EXPECT_EQ(std::string(r.mcName, sizeof r.mcName), std::string(sizeof r.mcName, 'x'));
    EXPECT_STREQ(r.objName.hl, "/dir");
    EXPECT_STREQ(r.objName.ll, "/file");
    EXPECT_EQ(std::string(r.objInfo, r.objInfolen), std::string("info\0bytes", 10));
    EXPECT_EQ(r.sizeEstimateLo, 1234567u);
    EXPECT_EQ(bvtGetNextQObj(handle_, &d), BVT_RC_NO_MORE);
    ASSERT_EQ(bvtEndQuery(handle_), 0);
}

TEST_F(QryTest, UnknownObjectInformationRefusesOneReplyTheNextCallReadsTheNext)
{
    start();
    backup("/a", "");
    backup("/b", "kept");
    const auto first = standin::objStore(*srv_).objects(false).at(0);
    auto t = standin::objStore(*srv_).begin();
    int changed = 0;
    // Only the first byte of the stored information is changed, to 6, and that alone makes the
    // library refuse the reply.
    std::vector<u8> v6(first.objInfo);
    v6[0] = 6;
    ASSERT_TRUE(t->updateBackup(first.fsID, first.type, first.hl, first.ll, nullptr, &v6, changed));
    ASSERT_TRUE(t->commit());
    ObjectName n = name("/fs", "/*", "/*");
    ASSERT_EQ(beginBackups(&n), 0);
    BackupQueryReply r{};
    r.version = 2;
    DataBlk d = block(&r, sizeof r);
    // Unlike a wrong record version or a short buffer, this refusal uses up the reply: the next
    // call with the same block goes on to /b.
    EXPECT_EQ(bvtGetNextQObj(handle_, &d), BVT_RC_UNKNOWN_OBJINFO);
    EXPECT_EQ(d.numBytes, 0u);
    ASSERT_EQ(bvtGetNextQObj(handle_, &d), BVT_RC_MORE_DATA);
    EXPECT_STREQ(r.objName.ll, "/b");
    EXPECT_EQ(std::string(r.objInfo, r.objInfolen), "kept");
    EXPECT_EQ(bvtGetNextQObj(handle_, &d), BVT_RC_NO_MORE);
    ASSERT_EQ(bvtEndQuery(handle_), 0);
}

TEST_F(QryTest, UpdateObjKeepsTheStoredSizeEstimateAndTakesADescriptionOnlyForArchives)
{
    cfg_.level = 2; // 3.1.2.1: a server that takes ArchUpd
    cfg_.sublevel = 1;
    start();
    backup("/u", "old info", 777);
    ObjectName n = name("/fs", "/dir", "/u");
    ObjectAttributes a = attributes(0);
    std::string info = "new info";
    a.objInfoLength = static_cast<u16>(info.size());
    a.objInfo = info.data();
    // A description belongs to archives only, so asking to update one on a backup gives 2012. The
    // stored object is not touched and the next update succeeds.
    EXPECT_EQ(bvtUpdateObj(handle_, BVT_SEND_BACKUP, nullptr, &n, &a, BVT_UPD_DESCR), 2012);
    ASSERT_EQ(bvtUpdateObj(handle_, BVT_SEND_BACKUP, nullptr, &n, &a, BVT_UPD_OBJINFO), 0);
    auto b = backups(n);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(std::string(b[0].objInfo, b[0].objInfolen), "new info");
    EXPECT_EQ(b[0].sizeEstimateLo, 777u) << "an estimate of 0 is replaced by the stored one";

    archive("/v", "old description", libtest::pattern(5));
    ObjectName an = name("/fs", "/dir", "/v");
    ObjectAttributes aa = attributes(0);
    ASSERT_EQ(bvtUpdateObj(handle_, BVT_SEND_ARCHIVE, "new description", &an, &aa, BVT_UPD_DESCR), 0);
    ArchiveQuery q{};
    q.version = 1;
    q.objName = &an;
    q.insDateUpperBound.year = 65535;
    q.expDateUpperBound.year = 65535;
    ASSERT_EQ(bvtBeginQuery(handle_, BVT_QUERY_ARCHIVE, &q), 0);
    auto recs = all<ArchiveQueryReply>(1, BVT_ARCHIVE_REPLY_V1_SIZE);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].descr, "new description");
    ASSERT_EQ(bvtEndQuery(handle_), 0);
}

} // namespace
