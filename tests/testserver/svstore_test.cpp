// The stand-in's SQLite object store: server transactions as SQLite
// transactions (visible on commit, gone on abort or a dropped connection,
// invisible before commit), the per-transaction object limit, restore-order
// keys, queries by state and point in time, object data appended by the data
// verbs that follow an insert and read back from any offset, objects laid out
// as given, a database file of an earlier layout, and a database file that
// keeps the objects across a restart of the bvtstandin program. Verbs are framed with the test's own
// byte code.
// test-label: server
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testserver/standin.h"
#include "testserver/svobj.h"
#include "testserver/svstore.h"
#include "testserver/svtxn.h"
#include "testserver/svclock.h"
#include "tests/support/testbytes.h"
#include "tests/support/standinnode.h"
#include "tests/testserver/rawsignon.h"

extern char** environ;

namespace {

using namespace standin;
using Bytes = std::vector<u8>;
using namespace std::chrono_literals;

constexpr u8 ANY = 0x18; // wire wildcard: any run
// The inserts, deletes and queries below share this file space, so a lookup never misses because
// of it.
constexpr u32 FS = 7;

// ---- Verbs by the test's own framing ----

// A verb with a fixed part and a variable area behind it.
class Build {
public:
    // The length bytes 0 and 1 stay zero until done() fills them in. The fixed part must be at
    // least four bytes long, since the code and 0xA5 are written here.
    Build(u8 code, size_t fixed) : b_(fixed, 0) { b_[2] = code, b_[3] = 0xA5; }
    Build& u8at(size_t at, u8 v) { return b_[at] = v, *this; }
    // Big-endian: the shifts run 24, 16, 8, 0, so the most significant byte lands at the lowest
    // position.
    Build& u32at(size_t at, u32 v)
    {
        for (int i = 0; i < 4; ++i)
            b_[at + i] = (u8)(v >> (24 - 8 * i));
        return *this;
    }
    Build& u64at(size_t at, u64 v) { return u32at(at, (u32)(v >> 32)).u32at(at + 4, (u32)v); }
    Build& bytes(size_t at, const u8* p, size_t n) { return std::copy(p, p + n, b_.begin() + at), *this; }
    // Writes a four-byte descriptor, a 16-bit offset and a 16-bit length, into the fixed part and
    // appends the text to the variable area. Offsets count from the start of that area, not of the
    // verb. In backIns("one") the name "/d/" gets offset 0, length 3, and "one" offset 3, length
    // 3.
    Build& var(size_t at, const std::string& s)
    {
        size_t off = var_.size();
        b_[at] = (u8)(off >> 8), b_[at + 1] = (u8)off, b_[at + 2] = (u8)(s.size() >> 8), b_[at + 3] = (u8)s.size();
        var_.insert(var_.end(), s.begin(), s.end());
        return *this;
    }
    // The total length is known only once the variable parts have been added, so it is written
    // here, into a copy. It has 16 bits, which limits a verb built this way to 65535 bytes.
    Bytes done() const
    {
        Bytes v = b_;
        v.insert(v.end(), var_.begin(), var_.end());
        v[0] = (u8)(v.size() >> 8), v[1] = (u8)v.size();
        return v;
    }

private:
    Bytes b_, var_;
};

Bytes beginTxn() { return Build(18, 4).done(); }
// Vote 1 asks for a commit and 2 for an abort. The server's answer has the same six-byte shape,
// which RawClient::end relies on.
Bytes endTxn(u8 vote, u8 reason = 0) { return Build(19, 6).u8at(4, vote).u8at(5, reason).done(); }

// An attribute record whose platform part is text: the 20-byte head of
// version 6 (the stand-in refuses any other), then the text.
constexpr size_t ATTR_HEAD = 20;
std::string attrRecord(const std::string& text)
{
    // The head is made with an explicit length so that its zero bytes are kept. For "rec" the
    // length bytes 3 and 4 hold 0 and 3, and the record is 23 bytes long.
    std::string head(ATTR_HEAD, '\0');
    head[0] = head[1] = 6;
    head[2] = (char)ATTR_HEAD;
    head[3] = (char)(text.size() >> 8);
    head[4] = (char)text.size();
    return head + text;
}

// The four descriptors at 9, 13, 25 and 29 point into the variable area in the order they are
// added. For "one" with the default record that area is 3 + 3 + 4 + 23 = 33 bytes, and the verb is
// 76 bytes long.
Bytes backIns(const std::string& ll, const std::string& platform = "rec")
{
    const std::string info = attrRecord(platform);
    return Build(141, 43)
        .u32at(4, FS)
        .u8at(8, 1)
        .var(9, "/d/")
        .var(13, ll)
        .u32at(17, 1)
        .u32at(21, 2)
        .var(25, "root")
        .var(29, info)
        .u64at(33, 10)
        .done();
}

Bytes confirm() { return Build(9, 4).done(); }
Bytes ping() { return Build(24, 4).done(); }

// Data (7) with the normal header, ExtendedData (256) with the extended one.
Bytes dataVerb(const Bytes& payload)
{
    // The length counts the four header bytes too: a payload of 3 bytes starts with 0, 7, 7, 0xA5.
    // The 16-bit field allows a payload of up to 65531 bytes.
    Bytes v{(u8)((payload.size() + 4) >> 8), (u8)(payload.size() + 4), 7, 0xA5};
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}
Bytes extendedData(const Bytes& payload)
{
    // The extended header is 12 bytes: a zero short length, 8 in the place of the code, 0xA5, then
    // the real code (0, 0, 1, 0 is 256) and the length in four bytes each. The length includes the
    // header.
    u32 n = (u32)payload.size() + 12;
    Bytes v{0, 0, 8, 0xA5, 0, 0, 1, 0, (u8)(n >> 24), (u8)(n >> 16), (u8)(n >> 8), (u8)n};
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

// The fixed values and the high-level name are those backIns uses, so the low-level name alone
// picks the object to delete.
Bytes backDel(const std::string& ll)
{
    return Build(140, 21).u32at(4, FS).u8at(8, 1).var(9, "/d/").var(13, ll).u32at(17, 1).done();
}

// State 1 asks for active versions, 2 for inactive ones and 255 for both. Without a point in time
// its seven bytes at 36 to 42 stay zero, and the query is not limited to a date.
Bytes backQry(u8 state, const u8* pointInTime = nullptr)
{
    Build b(71, 43);
    b.var(4, "NODE1").u32at(8, FS).u8at(12, 255).var(13, "/d/").var(17, std::string(1, (char)ANY));
    b.var(29, "").u8at(33, state).u8at(35, 1);
    if (pointInTime)
        b.bytes(36, pointInTime, SV_DATE_LEN);
    return b.done();
}

// Both readers take big-endian numbers and do not check the size, so the caller must know that the
// verb reaches that far.
u32 rd16(const Bytes& b, size_t at) { return ((u32)b[at] << 8) | b[at + 1]; }
u64 rd64(const Bytes& b, size_t at)
{
    u64 v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | b[at + i];
    return v;
}

// A blocking client that is signed on when its constructor returns. It owns the socket, and ok()
// is false if connecting or signing on failed. The tests pipeline their verbs through send() and
// then take the answers in order with readVerb().
class RawClient {
public:
    explicit RawClient(u16 port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::connect(fd_, (sockaddr*)&a, sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        // The stand-in serves nothing before a sign-on.
        if (fd_ >= 0 && !rawsignon::signOn(*this))
            close();
    }
    ~RawClient() { close(); }
    // The destructor closes the descriptor, so a copy would close the same number a second time.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Resetting fd_ makes a second call harmless, so a test may close early and leave the rest to
    // the destructor.
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // The server may already have closed the connection when a test goes on sending. MSG_NOSIGNAL
    // turns that into a false result instead of a SIGPIPE that would kill the test program.
    bool send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size(); }
    // One verb (normal framing only); empty at the end of the stream or on time-out.
    Bytes readVerb(std::chrono::milliseconds timeout = 5s)
    {
        Bytes v = read(4, timeout);
        if (v.size() < 4)
            return {};
        // The length field counts the four bytes already read, so a six-byte EndTxn leaves two to
        // fetch. Header and body each get the full time-out.
        Bytes body = read(rd16(v, 0) - 4, timeout);
        v.insert(v.end(), body.begin(), body.end());
        return v;
    }

    // The answer to EndTxn: vote and reason.
    std::pair<u8, u8> end(u8 vote)
    {
        send(endTxn(vote));
        Bytes v = readVerb();
        // A missing answer or another verb gives {0, 0}, which matches none of the votes the tests
        // expect.
        return v.size() == 6 && v[2] == 19 ? std::pair<u8, u8>{v[4], v[5]} : std::pair<u8, u8>{0, 0};
    }
    // Sends BeginTxn and the query; returns the replies and the final EndTxn.
    struct Listing {
        std::vector<Bytes> replies;
        // Both stay 0 if the connection ends before an EndTxn arrives, which tells a broken
        // listing from an aborted one.
        u8 vote = 0, reason = 0;
    };
    Listing query(const Bytes& q)
    {
        Listing l;
        // BeginTxn and the query go out without waiting in between. The server closes the listing
        // with its own EndTxn, so the client sends none, and the next query can start a new
        // transaction on the same connection.
        send(beginTxn());
        send(q);
        for (;;) {
            Bytes v = readVerb();
            if (v.size() < 4)
                return l;
            if (v[2] == 19) {
                l.vote = v[4], l.reason = v[5];
                return l;
            }
            l.replies.push_back(v);
        }
    }

private:
    // The deadline covers all n bytes together, however many pieces they arrive in. On time-out,
    // end of stream or an error the result is shorter than n, and callers test for that.
    Bytes read(size_t n, std::chrono::milliseconds timeout)
    {
        Bytes out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, (int)left.count()) <= 0)
                break;
            u8 buf[4096];
            // Asking for no more than is still missing leaves the bytes of the following verb in
            // the socket for the next call.
            ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (k <= 0)
                break;
            out.insert(out.end(), buf, buf + k);
        }
        return out;
    }
    int fd_ = -1;
};

// The low-level names of BackQryResp replies (variable area at 66).
std::vector<std::string> names(const RawClient::Listing& l)
{
    std::vector<std::string> out;
    for (const Bytes& v : l.replies) {
        // The descriptor of the low-level name is at 13 (offset) and 15 (length). The offset
        // counts from the variable area, hence the 66.
        size_t off = 66 + rd16(v, 13), len = rd16(v, 15);
        out.emplace_back(v.begin() + off, v.begin() + off + len);
    }
    return out;
}

// ---- The store itself ----

StoredObject backup(const std::string& ll)
{
    // The id is left alone because insert() hands one out. File space and high-level name fit
    // allBackups(), so that query finds these objects.
    StoredObject o;
    o.fsID = FS;
    o.type = 1;
    o.hl = "/d/";
    o.ll = ll;
    o.copyGroup = 1;
    o.mgmtClass = 2;
    o.objInfo = {1, 2, 3};
    o.data = {9, 8, 7};
    return o;
}

SvQuery allBackups(u8 state = 255)
{
    // The low-level name is the wildcard for any run, and no point in time is set. Tests narrow
    // the copy they get back.
    SvQuery q;
    q.fsID = FS;
    q.hl = "/d/";
    q.ll = std::string(1, (char)ANY);
    q.state = state;
    return q;
}

// Three transactions run one after another: one rolled back by a call, one dropped by its
// destructor and one committed. Each must have ended before the next begins, which is why the
// first two are enclosed in scopes.
TEST(SvStoreTest, ChangesAreSeenOnlyAfterCommitAndNeverAfterRollback)
{
    SvStore store;
    ASSERT_TRUE(store.ok()) << store.error();
    {
        std::unique_ptr<SvTxn> t = store.begin();
        ASSERT_TRUE(t);
        u64 id = t->insert(backup("a"));
        EXPECT_NE(id, 0u) << t->error();
        // The store is asked while the transaction is still open, so an insert that leaked out
        // early would show here.
        EXPECT_TRUE(store.objects().empty()) << "nothing is visible before commit";
        EXPECT_TRUE(store.query(allBackups()).empty());
        t->rollback();
    }
    EXPECT_TRUE(store.objects().empty());
    {
        std::unique_ptr<SvTxn> t = store.begin();
        ASSERT_TRUE(t);
        t->insert(backup("b"));
        // Destroyed without a commit: rolled back.
    }
    EXPECT_TRUE(store.objects().empty());

    std::unique_ptr<SvTxn> t = store.begin();
    ASSERT_TRUE(t) << store.error();
    u64 id = t->insert(backup("c"));
    ASSERT_TRUE(t->commit()) << t->error();
    std::vector<StoredObject> objs = store.objects();
    ASSERT_EQ(objs.size(), 1u);
    EXPECT_EQ(objs[0].id, id);
    EXPECT_EQ(objs[0].ll, "c");
    EXPECT_EQ(objs[0].objInfo, (std::vector<u8>{1, 2, 3}));
    EXPECT_EQ(objs[0].data, (std::vector<u8>{9, 8, 7}));
    // No call registered the file space: the insert brought it in.
    EXPECT_EQ(store.fileSpaces(), std::vector<u32>{FS});
    // The insertion date comes from the store's clock, which no one has moved here, so it still
    // shows its start value.
    EXPECT_EQ(std::memcmp(objs[0].insDate, SV_CLOCK_START.data(), SV_DATE_LEN), 0);
}

TEST(SvStoreTest, RestoreOrderKeysAreUniqueAndNotInNameOrder)
{
    SvStore store;
    std::unique_ptr<SvTxn> t = store.begin();
    ASSERT_TRUE(t);
    for (char c = 'a'; c <= 'h'; ++c)
        t->insert(backup(std::string(1, c)));
    ASSERT_TRUE(t->commit());
    // The query returns the objects by name, a to h, so the keys collected from it are in name
    // order. Had they been handed out rising with the names, they would equal their sorted copy
    // and the last check would fail.
    std::vector<StoredObject> byName = store.query(allBackups());
    ASSERT_EQ(byName.size(), 8u);
    std::vector<u64> keys;
    for (const auto& o : byName)
        keys.push_back(o.restoreKey);
    std::vector<u64> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "keys are unique";
    EXPECT_NE(keys, sorted) << "restore order differs from name order";
}

TEST(SvStoreTest, QueriesByStateAndPointInTime)
{
    SvStore store;
    // A date is a big-endian year, then month, day and time: 0x07E8 is 2024, so these are the
    // first days of January, February and March.
    const u8 d1[SV_DATE_LEN] = {0x07, 0xE8, 1, 1, 0, 0, 0}, d2[SV_DATE_LEN] = {0x07, 0xE8, 2, 1, 0, 0, 0},
             d3[SV_DATE_LEN] = {0x07, 0xE8, 3, 1, 0, 0, 0};
    // The clock is set before the transaction begins, so what fn stores or deactivates carries
    // that date. An ASSERT in here leaves the lambda only, not the test.
    auto inTxn = [&](const u8* date, auto fn) {
        store.clock().set(svDateFromBytes(date));
        std::unique_ptr<SvTxn> t = store.begin();
        ASSERT_TRUE(t);
        fn(*t);
        ASSERT_TRUE(t->commit()) << t->error();
    };
    inTxn(d1, [](SvTxn& t) {
        t.insert(backup("f")); // version 1 of f
        t.insert(backup("gone"));
    });
    inTxn(d2, [](SvTxn& t) {
        // Inserting a name that has an active version makes the old one inactive and dates its end
        // with the clock, here d2.
        t.insert(backup("f")); // version 2 replaces version 1
        int changed = 0;
        EXPECT_TRUE(t.deactivate(FS, 1, "/d/", "gone", changed));
        EXPECT_EQ(changed, 1);
    });
    inTxn(d3, [](SvTxn& t) { t.insert(backup("late")); });

    // Marks active versions with + and inactive ones with -, in the order the query returns them.
    auto ids = [&](SvQuery q) {
        std::vector<std::string> out;
        for (const auto& o : store.query(q))
            out.push_back(o.ll + (o.active ? "+" : "-"));
        return out;
    };
    EXPECT_EQ(ids(allBackups(1)), (std::vector<std::string>{"f+", "late+"}));
    EXPECT_EQ(ids(allBackups(2)), (std::vector<std::string>{"f-", "gone-"}));
    EXPECT_EQ(ids(allBackups(255)).size(), 4u);

    // A version counts at a point in time if it was stored on or before it and deactivated after
    // it. Version 1 of f was stored at d1 and ended at d2: it is in the d1 answer but no longer in
    // the d2 one, where version 2 takes over. The sign still gives the state of today, so the d1
    // answers show a minus.
    struct Case {
        const u8* when;
        std::vector<std::string> expect;
    } cases[] = {
        {d1, {"f-", "gone-"}},  // as stored on day 1: version 1 of f and gone
        {d2, {"f+"}},           // version 2 of f; gone was deactivated that day
        {d3, {"f+", "late+"}},
    };
    for (const Case& c : cases) {
        SvQuery q = allBackups();
        std::memcpy(q.pointInTime, c.when, SV_DATE_LEN);
        EXPECT_EQ(ids(q), c.expect) << "month " << (int)c.when[2];
    }
    // The inactive versions come by name, so the first is version 1 of f.
    std::vector<StoredObject> f = store.query(allBackups(2));
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(std::memcmp(f[0].expDate, d2, SV_DATE_LEN), 0) << "deactivation date";
}

TEST(SvStoreTest, NamesMatchByWildcardsAndAreStoredAsBytes)
{
    SvStore store;
    std::unique_ptr<SvTxn> t = store.begin();
    ASSERT_TRUE(t);
    // The last name holds a quote and SQL text. It must be stored and found as plain bytes, and
    // the table must still be there for the queries that follow.
    for (const char* n : {"ab", "abc", "xbc", "a'; DROP TABLE object; --"})
        t->insert(backup(n));
    ASSERT_TRUE(t->commit());
    // "a" with the any-run wildcard matches ab, abc and the name with the quote, so 3. Byte 0x19
    // before "bc" matches abc and xbc. The percent sign matches no name, since none contains it.
    struct Case {
        std::string ll;
        size_t expect;
    } cases[] = {
        {"ab", 1},
        {std::string("a") + (char)ANY, 3},
        {std::string(1, (char)0x19) + "bc", 2},
        {std::string(1, (char)ANY) + "c", 2},
        {"a'; DROP TABLE object; --", 1},
        {"%", 0}, // SQL wildcards mean nothing here
    };
    for (const Case& c : cases) {
        SvQuery q = allBackups();
        q.ll = c.ll;
        EXPECT_EQ(store.query(q).size(), c.expect) << c.ll;
    }
}

TEST(SvStoreTest, AppendedDataCommitsOrRollsBackWithItsObject)
{
    SvStore store;
    // The zero bytes and 0xFF would be lost or changed if the data were handled as text. The
    // second piece is large enough to show that an append is not limited to a few bytes.
    const Bytes piece1 = {0, 0xFF, 0, 'x'}, piece2 = randomBytes(100000, 1);
    std::unique_ptr<SvTxn> t = store.begin();
    ASSERT_TRUE(t);
    u64 id = t->insert(backup("a"));
    ASSERT_TRUE(t->appendData(id, piece1.data(), piece1.size())) << t->error();
    ASSERT_TRUE(t->appendData(id, piece2.data(), piece2.size())) << t->error();
    // A failed append sets the error text but does not spoil the transaction: the commit below
    // still succeeds and keeps both earlier pieces.
    EXPECT_FALSE(t->appendData(id + 1, piece1.data(), piece1.size())) << "no such object";
    EXPECT_FALSE(t->error().empty());
    ASSERT_TRUE(t->commit()) << t->error();
    // The data given with the insert comes first, then the pieces in the order they were appended.
    Bytes want = cat({{9, 8, 7}, piece1, piece2});
    EXPECT_TRUE(store.data(id) == want);
    StoredObject o;
    ASSERT_TRUE(store.object(id, false, o));
    EXPECT_EQ(o.ll, "a");
    EXPECT_TRUE(o.data.empty()) << "read without its data";
    ASSERT_TRUE(store.object(id, true, o));
    EXPECT_TRUE(o.data == want);
    SvQuery q = allBackups();
    q.withData = false;
    ASSERT_EQ(store.query(q).size(), 1u);
    EXPECT_TRUE(store.query(q)[0].data.empty());

    // An object committed earlier can be extended in a later transaction. Rolling back must
    // restore the old length and leave the object itself in place.
    t = store.begin();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->appendData(id, piece1.data(), piece1.size()));
    t->rollback();
    EXPECT_TRUE(store.data(id) == want) << "the rolled-back append is gone";
    EXPECT_FALSE(store.object(id + 1, false, o));
}

// The data lies in chunk rows: reads from any offset, across chunk ends and
// past the end, give the bytes of the whole; a replaced object and a removed
// archive take their chunks with them.
TEST(SvStoreTest, DataInChunksReadsFromAnyOffsetAndGoesWithItsObject)
{
    SvStore store;
    // With C for SV_CHUNK_BYTES the chunks are C, 5, 1000 and 7 bytes long: an append starts a new
    // chunk and does not fill up the short one before it. The read cases below are chosen around
    // these borders.
    const Bytes a = randomBytes(1000, 1), b = randomBytes(SV_CHUNK_BYTES + 5, 2), c = randomBytes(7, 3);
    std::unique_ptr<SvTxn> t = store.begin();
    ASSERT_TRUE(t);
    StoredObject arch = backup("arch");
    arch.archive = true;
    arch.data = b; // put() cuts it into two chunks
    u64 id = t->insert(arch);
    ASSERT_NE(id, 0u) << t->error();
    ASSERT_TRUE(t->appendData(id, a.data(), a.size()));
    ASSERT_TRUE(t->appendData(id, nullptr, 0)) << "an empty piece adds nothing";
    ASSERT_TRUE(t->appendData(id, c.data(), c.size()));
    u64 other = t->insert(backup("other"));
    ASSERT_TRUE(t->commit()) << t->error();
    const Bytes whole = cat({b, a, c});
    EXPECT_EQ(store.dataSize(id), whole.size());
    EXPECT_TRUE(store.data(id) == whole);

    // Reading 3 bytes at C + 4 takes one from the short second chunk and two from the third.
    // Reading 100 at b.size() + 999 gives 8: the last byte of the third chunk and the 7 of the
    // fourth.
    struct Case {
        u64 at;
        size_t max;
    } cases[] = {
        {0, 10},                        // inside the first chunk
        {SV_CHUNK_BYTES - 3, 10},       // across the end of the first chunk
        {SV_CHUNK_BYTES + 4, 3},        // the end of the short second chunk and the next
        {b.size() + 999, 100},          // the last byte of one chunk and all of the next
        {whole.size() - 1, 100},        // the last byte
        {whole.size(), 100},            // at the end: nothing
        {whole.size() + 50, 100},       // past it
        {0, SIZE_MAX},                  // all of it
    };
    Bytes got;
    for (const Case& k : cases) {
        size_t n = store.readData(id, k.at, k.max, got);
        // The end has to be tested first, because the subtraction is unsigned and would wrap for
        // an offset past the end.
        size_t want = k.at >= whole.size() ? 0 : std::min<size_t>(k.max, whole.size() - (size_t)k.at);
        ASSERT_EQ(n, want) << k.at;
        EXPECT_EQ(got.size(), n);
        // The offset is capped at the size so that the iterator stays within the vector. At or
        // past the end got is empty and nothing is compared.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + (std::ptrdiff_t)std::min<u64>(k.at, whole.size())))
            << k.at;
    }
    // The last case left got filled with the whole object, so finding it empty afterwards shows
    // that readData clears it.
    EXPECT_EQ(store.readData(id + 100, 0, 10, got), 0u) << "no such object";
    EXPECT_TRUE(got.empty());

    t = store.begin();
    ASSERT_TRUE(t);
    int changed = 0;
    ASSERT_TRUE(t->removeArchive(id, changed));
    EXPECT_EQ(changed, 1);
    StoredObject replaced = backup("other");
    // put() stores under the id it is given, so this overwrites the row. insert() would have added
    // a second version with an id of its own.
    replaced.id = other;
    replaced.data = {5};
    ASSERT_TRUE(t->put(replaced));
    ASSERT_TRUE(t->commit());
    EXPECT_EQ(store.dataSize(id), 0u) << "the removed archive's chunks are gone";
    EXPECT_TRUE(store.data(other) == Bytes{5}) << "the replaced object has its new data only";
}

// put() keeps the id, state, dates and names it is given, where insert() would assign an id and
// take the date from the clock. This lets a test lay out an object exactly as it needs it.
TEST(SvStoreTest, ObjectsLaidOutByATestKeepWhatTheyAreGiven)
{
    SvStore store;
    StoredObject o = backup("laid");
    o.id = 1000;
    o.active = false;
    o.insDate[0] = 0x07, o.insDate[1] = 0xE7, o.insDate[2] = 4;
    o.expDate[0] = 0x07, o.expDate[1] = 0xE8;
    o.mgmtName = "STANDARD";
    o.volume1 = "VOL1";
    o.volume2 = "VOL2";
    std::unique_ptr<SvTxn> t = store.begin();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->put(o)) << t->error();
    o.data = {1};
    ASSERT_TRUE(t->put(o)) << "the same id is replaced";
    // New ids go on from the highest one stored, so an object laid out at 1000 makes the next
    // insert 1001.
    EXPECT_EQ(t->insert(backup("next")), 1001u);
    ASSERT_TRUE(t->commit());
    std::vector<StoredObject> objs = store.objects();
    ASSERT_EQ(objs.size(), 2u);
    const StoredObject& got = objs[0];
    EXPECT_EQ(got.id, 1000u);
    EXPECT_FALSE(got.active);
    EXPECT_EQ(std::memcmp(got.insDate, o.insDate, SV_DATE_LEN), 0);
    EXPECT_EQ(std::memcmp(got.expDate, o.expDate, SV_DATE_LEN), 0);
    // The layout gave no restore key. The store derives it from the id.
    EXPECT_EQ(got.restoreKey, svRestoreKey(1000));
    EXPECT_EQ(got.mgmtName, "STANDARD");
    EXPECT_EQ(got.volume1, "VOL1");
    EXPECT_EQ(got.volume2, "VOL2");
    EXPECT_EQ(got.data, Bytes{1});
    EXPECT_EQ(store.fileSpaces(), std::vector<u32>{FS});
}

TEST(SvStoreTest, ADatabaseFileOfTheFirstLayoutGainsTheNewColumns)
{
    std::string dir = (std::filesystem::temp_directory_path() / "svstore.XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs the string's writable buffer, and dir holds
    // the real name afterwards.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    std::string db = dir + "/old.db";
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    // This table has no columns for the management class name or the volumes, and it keeps the
    // data in the row itself. The hex names are "/d/" and "old", and the two data bytes must still
    // be readable once the store has taken the file over.
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE filespace(fsid INTEGER PRIMARY KEY);"
                           "CREATE TABLE object(id INTEGER PRIMARY KEY, archive INTEGER NOT NULL,"
                           " active INTEGER NOT NULL, fsid INTEGER NOT NULL REFERENCES filespace(fsid),"
                           " objtype INTEGER NOT NULL, hl BLOB NOT NULL, ll BLOB NOT NULL,"
                           " copygroup INTEGER NOT NULL, mgmtclass INTEGER NOT NULL, owner BLOB NOT NULL,"
                           " description BLOB NOT NULL, objinfo BLOB NOT NULL, data BLOB NOT NULL,"
                           " size INTEGER NOT NULL, flag INTEGER NOT NULL, restorekey INTEGER NOT NULL,"
                           " insdate BLOB NOT NULL, expdate BLOB NOT NULL);"
                           "INSERT INTO filespace VALUES (7);"
                           "INSERT INTO object VALUES (1, 0, 1, 7, 1, x'2F642F', x'6F6C64', 1, 2, x'', x'',"
                           " x'01', x'0A0B', 2, 0, 5, x'07E80102030405', x'00000000000000');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
    // The first opening brings the file to the present layout and adds an object, and the second
    // shows that a converted file opens again. So 1 object is expected the first time and 2 the
    // second. The store is destroyed at the end of each round, which closes the file.
    for (int open = 0; open < 2; ++open) {
        SvStore store(db);
        ASSERT_TRUE(store.ok()) << store.error();
        std::vector<StoredObject> objs = store.objects();
        ASSERT_EQ(objs.size(), (size_t)(1 + open));
        EXPECT_EQ(objs[0].ll, "old");
        EXPECT_EQ(objs[0].data, (Bytes{0x0A, 0x0B}));
        EXPECT_TRUE(objs[0].mgmtName.empty());
        if (open == 0) {
            std::unique_ptr<SvTxn> t = store.begin();
            ASSERT_TRUE(t);
            StoredObject o = backup("new");
            o.mgmtName = "STANDARD";
            // The row written by hand has id 1, and numbering continues behind it.
            EXPECT_EQ(t->insert(o), 2u) << t->error();
            ASSERT_TRUE(t->commit()) << t->error();
        } else {
            EXPECT_EQ(objs[1].mgmtName, "STANDARD") << "kept after reopening";
        }
    }
    std::filesystem::remove_all(dir);
}

// ---- Through the server ----

class SvStoreServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StandInConfig c = testStandInConfig();
        // The limit is low so that one insert too many is cheap to send. The other tests of this
        // fixture must stay within three inserts to a transaction.
        c.maxTxnObjects = 3;
        srv_ = std::make_unique<StandIn>(c);
        ASSERT_TRUE(srv_->start());
    }
    std::unique_ptr<StandIn> srv_;
};

// One client writes while the other looks on, for each way a transaction can end: committed,
// aborted by the client, and aborted by the server although the client voted to commit.
TEST_F(SvStoreServerTest, CommitVoteShowsTheObjectsAndAbortRollsThemBack)
{
    RawClient a(srv_->port()), b(srv_->port());
    ASSERT_TRUE(a.ok() && b.ok());
    a.send(beginTxn());
    a.send(backIns("one"));
    a.send(backIns("two"));
    // Before the commit another connection sees nothing: abort reason 2.
    RawClient::Listing l = b.query(backQry(255));
    EXPECT_TRUE(l.replies.empty());
    // A query that finds nothing is answered with an EndTxn alone, vote 2 and reason 2.
    EXPECT_EQ(l.vote, 2);
    EXPECT_EQ(l.reason, 2);
    EXPECT_EQ(a.end(1), (std::pair<u8, u8>{1, 0}));
    l = b.query(backQry(255));
    EXPECT_EQ(names(l), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(l.vote, 1) << "the list ends with a commit";

    // The client's abort.
    a.send(beginTxn());
    a.send(backIns("three"));
    // The abort has to undo the deletion as well as the insert. The query for active versions at
    // the end of the test would miss "one" otherwise.
    a.send(backDel("one"));
    EXPECT_EQ(a.end(2), (std::pair<u8, u8>{2, 0}));
    // The server's abort answer to a commit vote.
    txnScript(*srv_).queueEndTxn(2, 9);
    a.send(beginTxn());
    a.send(backIns("four"));
    // The client voted to commit, but the scripted answer is an abort with reason 9. The store
    // must follow the answer sent, not the vote received, so "four" must not appear.
    EXPECT_EQ(a.end(1), (std::pair<u8, u8>{2, 9}));
    EXPECT_EQ(names(b.query(backQry(1))), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(objStore(*srv_).objects().size(), 2u);
}

TEST_F(SvStoreServerTest, ObjectLimitAndDroppedConnectionRollBack)
{
    {
        RawClient a(srv_->port());
        a.send(beginTxn());
        // No answer is read between the inserts. The fourth goes over the limit, and the closed
        // connection is how the client learns of it.
        for (const char* n : {"1", "2", "3", "4"}) // the limit is 3
            a.send(backIns(n));
        EXPECT_TRUE(a.readVerb().empty()) << "the fourth object ends the connection";
    }
    {
        RawClient a(srv_->port());
        a.send(beginTxn());
        a.send(backIns("half"));
        a.send(Build(24, 4).done()); // a ping, to know the insert was handled
        EXPECT_FALSE(a.readVerb().empty());
    } // closed with the transaction open
    RawClient b(srv_->port());
    b.send(beginTxn());
    // Three inserts are exactly the limit and must pass. The listing then shows that none of the
    // objects from the two lost connections was kept.
    for (const char* n : {"x", "y", "z"})
        b.send(backIns(n));
    EXPECT_EQ(b.end(1), (std::pair<u8, u8>{1, 0})) << "the write lock of the dropped ones is free";
    EXPECT_EQ(names(b.query(backQry(255))), (std::vector<std::string>{"x", "y", "z"}));
}

TEST_F(SvStoreServerTest, RepliesCarryIdsKeysStatesAndDates)
{
    const u8 d1[SV_DATE_LEN] = {0x07, 0xE9, 5, 6, 7, 8, 9};
    svClock(*srv_).set(svDateFromBytes(d1));
    RawClient a(srv_->port());
    a.send(beginTxn());
    // The same name twice in one transaction: the second insert makes the first inactive at once,
    // with the same clock date for the storing of both and the end of the first.
    a.send(backIns("v"));
    a.send(backIns("v"));
    ASSERT_EQ(a.end(1).first, 1);
    RawClient::Listing l = a.query(backQry(255));
    ASSERT_EQ(l.replies.size(), 2u);
    std::vector<StoredObject> objs = objStore(*srv_).objects();
    ASSERT_EQ(objs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const Bytes& v = l.replies[i];
        EXPECT_EQ(v[2], 14);
        // Fixed places in the reply: the id at 29, the restore key at 37, the state at 46 (1
        // active, 2 inactive), the insertion date at 47 and, seven bytes on, the deactivation date
        // at 54.
        EXPECT_EQ(rd64(v, 29), objs[i].id);
        EXPECT_EQ(rd64(v, 37), svRestoreKey(objs[i].id));
        EXPECT_EQ(v[46], i == 0 ? 2 : 1) << "the first version was replaced";
        EXPECT_EQ(std::memcmp(&v[47], d1, SV_DATE_LEN), 0);
    }
    EXPECT_EQ(std::memcmp(&l.replies[0][54], d1, SV_DATE_LEN), 0) << "deactivated when replaced";
    // A point in time before anything was stored matches nothing.
    const u8 early[SV_DATE_LEN] = {0x07, 0xE0, 1, 1, 0, 0, 0};
    // 0x07E0 is the year 2016, well before the 2025 date both versions were stored under.
    l = a.query(backQry(255, early));
    EXPECT_TRUE(l.replies.empty());
    EXPECT_EQ(l.reason, 2);
}

TEST_F(SvStoreServerTest, DataVerbsFillTheObjectJustInsertedInItsTransaction)
{
    // ExtendedData verbs as long as the stand-in takes, enough of them for
    // the object to outgrow what the stand-in buffers.
    std::vector<Bytes> large;
    // With the 12-byte header each of these verbs is exactly SV_DEFAULT_MAX_VERB long. The number
    // i seeds the bytes, so pieces stored in the wrong order would be noticed.
    for (u32 i = 0; i < 5; ++i)
        large.push_back(randomBytes(SV_DEFAULT_MAX_VERB - 12, i));
    const Bytes small = {'x', 0, 'y'}, last = {0xFF};
    RawClient a(srv_->port());
    a.send(beginTxn());
    a.send(backIns("a"));
    a.send(dataVerb(small));
    a.send(confirm()); // the client keeps the session alive mid-object
    // This answer has to be read here, or end() would take it for the answer to EndTxn. The
    // confirm must not detach the object: the data that follows still belongs to "a".
    ASSERT_EQ(a.readVerb().size(), 5u) << "ConfirmResp";
    for (const Bytes& piece : large)
        a.send(extendedData(piece));
    a.send(dataVerb(last));
    // An object may stay empty. The insert of "c" follows directly, and the next data must go to
    // "c" and not to "b".
    a.send(backIns("b")); // no data
    a.send(backIns("c"));
    a.send(dataVerb(small));
    EXPECT_EQ(a.end(1), (std::pair<u8, u8>{1, 0}));
    a.send(beginTxn());
    a.send(backIns("d"));
    a.send(dataVerb(small));
    EXPECT_EQ(a.end(2), (std::pair<u8, u8>{2, 0}));

    std::vector<StoredObject> objs = objStore(*srv_).objects();
    ASSERT_EQ(objs.size(), 3u) << "the object of the aborted transaction is gone with its data";
    // The expected content is the pieces in sending order: the small one, the five large ones and
    // the last byte, with no trace of the headers or of the confirm between them.
    Bytes want = small;
    for (const Bytes& piece : large)
        want.insert(want.end(), piece.begin(), piece.end());
    want.insert(want.end(), last.begin(), last.end());
    EXPECT_EQ(objs[0].ll, "a");
    EXPECT_TRUE(objs[0].data == want) << objs[0].data.size() << " bytes of " << want.size();
    EXPECT_TRUE(objs[1].data.empty());
    EXPECT_EQ(objs[2].data, small);
}

// A data verb belongs to the insert before it. Each case breaks that link in another way, and the
// server must close the connection and note why in its log.
TEST_F(SvStoreServerTest, ADataVerbWithoutAnObjectJustInsertedEndsTheConnection)
{
    const Bytes data = dataVerb({1, 2, 3});
    struct Case {
        const char* what;
        std::vector<Bytes> before;
        // The ping and EndTxn cases have one answer, which must be read first so that the next,
        // empty read stands for the closed connection.
        size_t answers; // verbs the stand-in answers before the data verb
    } cases[] = {
        {"outside a transaction", {}, 0},
        {"before any insert", {beginTxn()}, 0},
        {"after another object verb", {beginTxn(), backIns("a"), backDel("a")}, 0},
        {"after a verb of another kind", {beginTxn(), backIns("a"), ping()}, 1},
        {"after EndTxn", {beginTxn(), backIns("a"), endTxn(1)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the note left by an earlier case would satisfy the search below.
        srv_->log().clear();
        RawClient a(srv_->port());
        for (const Bytes& v : c.before)
            a.send(v);
        a.send(data);
        for (size_t i = 0; i < c.answers; ++i)
            EXPECT_FALSE(a.readVerb().empty());
        EXPECT_TRUE(a.readVerb().empty()) << "closed";
        bool noted = false;
        for (const VerbLogEntry& e : srv_->log().entries())
            noted = noted || e.summary.find("a data verb without an object just inserted") != std::string::npos;
        EXPECT_TRUE(noted);
    }
}

// ---- The program keeps its database ----

std::string programPath()
{
    // The link names the running test binary, so bvtstandin has to lie in the same directory,
    // whatever the working directory is.
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bvtstandin").string();
}

// bvtstandin with the given arguments; port() after it announced itself.
class Program {
public:
    explicit Program(std::vector<std::string> args)
    {
        int o[2];
        if (pipe(o) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, o[1], 1);
        // The child has no use for the read end. Its standard output is the copy of the write end
        // made just before.
        posix_spawn_file_actions_addclose(&fa, o[0]);
        std::string prog = programPath();
        // These are pointers into prog and args, which must stay unchanged until posix_spawn has
        // returned. The list has to end with a null pointer.
        std::vector<char*> argv{prog.data()};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(o[1]);
        // The parent has closed its own write end above, so the pipe reports its end when the
        // child exits, and port() does not wait for a program that is already gone.
        out_ = o[0];
    }
    ~Program()
    {
        // pid_ is -1 after a failed start or a finished wait(). The check matters, since kill with
        // -1 would signal every process this user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    u16 port()
    {
        std::string line;
        char ch;
        pollfd p{out_, POLLIN, 0};
        // Reads byte by byte up to the first newline, waiting up to ten seconds for each. A
        // program that ends without announcing itself breaks the loop too.
        while (::poll(&p, 1, 10000) > 0 && ::read(out_, &ch, 1) == 1 && ch != '\n')
            line.push_back(ch);
        size_t at = line.rfind("port ");
        // The number starts five characters on, behind "port ". A line ending in "port 1500" gives
        // 1500, and a line without that word gives 0, which the tests take as a failed start.
        return at == std::string::npos ? 0 : (u16)std::stoi(line.substr(at + 5));
    }
    // Exit status after SIGTERM.
    int stop()
    {
        kill(pid_, SIGTERM);
        return wait();
    }
    // Exit status once it ends.
    int wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        // The process has been collected and its number may be given to another one, so the
        // destructor must not signal it any more.
        pid_ = -1;
        // Death by a signal gives -1. A 0 from stop() therefore shows that the program handled
        // SIGTERM itself and exited in good order.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// The configuration line of the node the raw clients sign on as.
const std::string SIGNON_LINE = std::string("node ") + TEST_NODE + " " + TEST_NODE_PASSWORD;

// Three runs of the program: the first commits one object and aborts another, the second opens the
// same file and lists it, and the third is given a path it cannot open.
TEST(SvStoreProgramTest, DatabaseFileSurvivesARestart)
{
    std::string dir = (std::filesystem::temp_directory_path() / "svstore.XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    std::string db = dir + "/objects.db";
    {
        Program p({"-d", db, "-s", SIGNON_LINE});
        // Waiting for the announced port also makes sure that the server is listening before the
        // client connects.
        u16 port = p.port();
        ASSERT_NE(port, 0);
        RawClient a(port);
        a.send(beginTxn());
        a.send(backIns("kept", "attributes"));
        ASSERT_EQ(a.end(1), (std::pair<u8, u8>{1, 0}));
        a.send(beginTxn());
        a.send(backIns("dropped"));
        ASSERT_EQ(a.end(2).first, 2);
        a.close();
        EXPECT_EQ(p.stop(), 0);
    }
    {
        // The same file as before, this time named by a configuration line instead of the -d
        // option. The quotes enclose the path.
        Program p({"-s", "database \"" + db + "\"", "-s", SIGNON_LINE});
        u16 port = p.port();
        ASSERT_NE(port, 0);
        RawClient a(port);
        RawClient::Listing l = a.query(backQry(1));
        // This has to be an ASSERT, because the lines below take the first reply without checking
        // that there is one.
        ASSERT_EQ(names(l), std::vector<std::string>{"kept"});
        const Bytes& v = l.replies[0];
        // The attribute record has its descriptor at 62 (offset) and 64 (length), again counted
        // from 66. For "attributes" the record is 20 + 10 = 30 bytes, head included, and must come
        // back as it was sent.
        size_t off = 66 + rd16(v, 62), len = rd16(v, 64);
        EXPECT_EQ(std::string(v.begin() + off, v.begin() + off + len), attrRecord("attributes"));
        a.close();
        EXPECT_EQ(p.stop(), 0);
    }
    {
        Program p({"-d", dir + "/no/such/dir/x.db"});
        // wait() sends no signal: the program has to end by itself, with status 1.
        EXPECT_EQ(p.wait(), 1) << "an unopenable database stops the program";
    }
    std::filesystem::remove_all(dir);
}

} // namespace
