// Restore verbs against the storage-server stand-in, which serves the
// objects the test lays out in its object store: ObjRtrv by id list with the object data
// coming back byte-identical over many Data verbs and over extended verbs,
// the id count refused beyond one verb's room; NoQueryRestore byte by byte
// and its stream (selection by the request, BackInsNorm with names, class
// and attributes, Confirm, MediaMount and the stream's transactions
// answered, the result codes); restartable restores listed, restarted and
// cancelled; and hostile replies (fields outside the verb, names longer than
// their buffers, truncated and dropped streams) refused without a read or
// write out of bounds.
// test-label: server
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "protocol/attrnet.h"
#include "protocol/curst.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/optblock.h"
#include "runtime/util.h"
#include "tests/protocol/sessionkit.h"
#include "testserver/standin.h"
#include "testserver/svrestore.h"
#include "testserver/svtxn.h"
#include "unixware/pstcp.h"
#include "tests/support/testbytes.h"
#include "tests/support/testfiles.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<u8>;
using standin::Fault;
using standin::FaultKind;
using standin::HandlerResult;
using standin::LogDir;
using standin::StandIn;
using standin::SvStoredObject;
using standin::SvStreamSettings;
using standin::VerbBuilder;
using standin::VerbLogEntry;

// The fixture installs an echoing handler for this verb, so a Ping that comes back shows that the
// connection is served and that no earlier reply is still waiting to be read.
constexpr u8 PING = 24;
// A reply verb of another exchange, used where a restartable restore is expected to show that the
// reader rejects it by its code and not by its length.
constexpr u8 BACKQRYRESP = 14;
constexpr size_t LARGE_BUFFER = SESS_LARGE_VERB_BUFFER_SIZE;

// Turns pairs of hex digits into bytes and skips other characters, so spaces may group the fields
// freely. A single digit left over at the end is dropped without an error. For example "00 1A"
// gives 0 and 1 * 16 + 10 = 26.
Bytes hex(const char* text)
{
    Bytes out;
    int hi = -1;
    for (const char* p = text; *p != '\0'; ++p) {
        int v;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'A' && *p <= 'F')
            v = *p - 'A' + 10;
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else
            continue;
        // A negative hi means that no first digit is pending. It has to go back to -1 after each
        // full pair, or the next digit would be taken as a second half.
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((u8)(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

Bytes str(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The wire attribute record of a file with these facts, as the client's
// writer lays it out.
Bytes attrRecord(u64 size, u32 mode, u32 uid)
{
    attrib a{};
    a.format = ATTRIB_FORMAT_THIS_PLATFORM;
    a.source = ATTRIB_SOURCE_LOCAL;
    a.size = size;
    a.type = ATTRIB_TYPE_FILE | ATTRIB_TYPE_ORDINARY;
    a.version = 2;
    a.mode = mode;
    a.uid = uid;
    a.gid = 100;
    a.mtime = 1700000000;
    // The record is a head followed by a platform part at NETATTRIB_HEAD_LEN, written by two
    // separate calls. Leaving out the second would leave the platform part zeroed, and the mode
    // and uid the tests compare might not come back.
    Bytes rec(NETATTRIB_LEN);
    AttribToNet(rec.data(), &a);
    AttribDepToNetDep(rec.data() + NETATTRIB_HEAD_LEN, &a);
    return rec;
}

// Builds an object that the standard request selects: node NODE1, owner alice, file space 7. Tests
// change single fields afterwards to make an object fall out of the selection, so changing these
// defaults changes what several tests select.
SvStoredObject stored(u64 id, const std::string& hl, const std::string& ll, Bytes data)
{
    SvStoredObject o;
    o.id = id;
    o.node = "NODE1";
    o.owner = "alice";
    o.fsID = 7;
    o.hl = hl;
    o.ll = ll;
    o.insDate = {0x07, 0xE8, 3, 1, 12, 0, 0}; // 2024-03-01 12:00:00
    o.mgmtClass = "STANDARD";
    // This has to come before data is moved into the object on the next line, because the size put
    // in the record is read from data here.
    o.attrRecord = attrRecord(data.size(), 0100640, 501);
    o.data = std::move(data);
    return o;
}

// The result points at the caller's strings and owns nothing, so hl and ll must outlive it. The
// const_cast is needed because the fields are plain char pointers. File space 7 matches the
// default of stored().
FileSpec spec(const char* hl, const char* ll, u32 fsID = 7)
{
    FileSpec fs{};
    fs.fsID = fsID;
    fs.hl = const_cast<char*>(hl);
    fs.ll = const_cast<char*>(ll);
    fs.dirDelimiter = '/';
    return fs;
}

// Gives the restore options values that can be recognised on the wire. The transaction limit of
// 25600 * 1024 = 26,214,400 appears as 01 90 00 00, and the confirm size as 01 02 03 04, which
// would show a wrong byte order at once.
OptionsInfo options(u8 selector, u8 mountWait)
{
    OptionsInfo o{};
    o.objectSelector = selector;
    o.mountWait = mountWait;
    o.restoreOption1 = OI_RESTORE_OPTION1;
    o.restoreOption2 = 1;
    o.restoreOption3 = 0x33; // values a swapped offset would show
    o.restoreOption4 = 0x44;
    o.txnByteLimit = 25600 * 1024;
    o.confirmFileSize = 0x01020304;
    return o;
}

// ---- Readers of a whole stream, as an engine would read it ----

struct QueryResult {
    std::vector<u64> order; // BeginObjData, in stream order
    std::map<u64, Bytes> data;
    std::map<u64, u8> status;
    u8 vote = 0, reason = 0;
    int confirms = 0;
    // Counts the verb's header too: a Data verb with 32,764 bytes of data has length 32,764 + 4 =
    // 32,768.
    u32 longestVerb = 0;
};

// The stream after ObjRtrv up to its EndTxn; each Confirm answered "go on".
// A verb that does not belong to the stream gives -999.
int readQueryStream(SessionObject* sess, QueryResult& out)
{
    auto v = std::make_unique<CuRestVerb>();
    u64 current = 0;
    for (;;) {
        // A nonzero code ends the reading here and goes back unchanged, so callers can tell a
        // transport failure or a protocol error from the reader's own -998 and -999.
        if (int rc = cuGetRestoreVerb(sess, CU_STREAM_QUERY, v.get()))
            return rc;
        switch (v->kind) {
        case CU_RV_BEGINOBJDATA:
            current = v->objId;
            out.order.push_back(current);
            // Indexing the map creates the entry, so an object that sends no Data verb still
            // appears with empty contents.
            out.data[current];
            break;
        case CU_RV_DATA:
            // The bytes are copied before the next verb is read, so nothing here depends on how
            // long v->data stays valid.
            out.data[current].insert(out.data[current].end(), v->data, v->data + v->dataLen);
            out.longestVerb = std::max(out.longestVerb, v->length);
            break;
        case CU_RV_CONFIRM:
            ++out.confirms;
            if (int rc = cuConfirmResp(sess, CU_REPLY_GO_ON))
                return rc;
            break;
        case CU_RV_ENDOBJDATA:
            // EndObjData must name the object that the last BeginObjData opened. Otherwise data
            // would have been credited to the wrong id, and -998 reports that.
            if (v->objId != current)
                return -998;
            out.status[v->objId] = v->status;
            break;
        case CU_RV_ENDTXN:
            out.vote = v->vote;
            out.reason = v->reason;
            return 0;
        default:
            return -999;
        }
    }
}

struct NqrObject {
    std::string hl, ll, mgmtClass;
    attrib attr{};
    Bytes data;
    // Stays -1 until the object's EndObjData arrives, so an object cut off in mid-stream can be
    // told from one that ended with a status.
    int status = -1;
};

struct NqrResult {
    std::vector<NqrObject> objects;
    std::vector<std::string> events; // the verbs between objects, as text
    // The server's own result from EndNoQueryRestore. It stays -1 when the stream breaks off
    // before that verb, and the reader's return value then holds the reason.
    int code = -1;
};

// The stream after NoQueryRestore up to EndNoQueryRestore: Confirm answered
// ConfirmRespNum (1, 3), MediaMount with mountReply while the session's
// media-wait flag is set, EndTxn with EndTxnResp (1, 0).
int readNoQueryStream(SessionObject* sess, NqrResult& out, u8 mountReply = CU_MOUNT_WAIT)
{
    auto v = std::make_unique<CuRestVerb>();
    for (;;) {
        int rc = cuGetRestoreVerb(sess, CU_STREAM_NOQUERY, v.get());
        if (rc != 0)
            return rc;
        switch (v->kind) {
        case CU_RV_BACKINSNORM:
            // This stream has no BeginObjData. BackInsNorm opens the object, and the data and
            // status that follow belong to the last entry of the vector.
            out.objects.push_back({v->hl, v->ll, v->mgmtClass, v->attr, {}, -1});
            break;
        case CU_RV_DATA:
            // Data ahead of the first BackInsNorm has no object to go to, and back() on an empty
            // vector would be undefined behaviour, so the stream is reported as wrong with -998.
            if (out.objects.empty())
                return -998;
            out.objects.back().data.insert(out.objects.back().data.end(), v->data, v->data + v->dataLen);
            break;
        case CU_RV_ENDOBJDATA:
            if (out.objects.empty())
                return -998;
            out.objects.back().status = v->status;
            break;
        case CU_RV_CONFIRM:
            out.events.push_back("Confirm");
            if ((rc = cuConfirmRespNum(sess, CU_REPLY_GO_ON, 3)) != 0)
                return rc;
            break;
        case CU_RV_BEGINTXN:
            out.events.push_back("BeginTxn");
            break;
        case CU_RV_ENDTXN:
            out.events.push_back("EndTxn " + std::to_string(v->vote));
            if ((rc = cuEndTxnResp(sess, CU_VOTE_COMMIT, 0)) != 0)
                return rc;
            break;
        case CU_RV_MEDIAMOUNT:
            out.events.push_back(std::string("MediaMount ") + v->volume1 + " " + v->volume2 + " " + v->hl + v->ll);
            // The MediaMount is recorded in either case but answered only while the flag is set.
            // request() sets the flag from the same mountWait value that goes into the request, so
            // both sides agree on whether a reply is due.
            if (sess->sessGetBool(sess, SESS_MEDIA_WAIT) && (rc = cuMediaMountResp(sess, mountReply)) != 0)
                return rc;
            break;
        case CU_RV_ENDNOQUERYRESTORE:
            // Returning 0 means that the stream was read to its end, not that something was
            // restored. The server's verdict, such as nothing to restore, is in out.code and has
            // to be checked separately.
            out.code = v->serverCode;
            return 0;
        default:
            return -999;
        }
    }
}

class RestoreTest : public StandInSessionFixture {
protected:
    RestoreTest() : StandInSessionFixture("curst_test") {}
    void SetUp() override
    {
        StandInSessionFixture::SetUp();
        // A failed ASSERT leaves only the function it stands in, so the base class's failure has
        // to be looked up here before its members are used.
        if (HasFatalFailure())
            return;
        // Has to be installed before openSession(), which sends a Ping as its last step and would
        // otherwise get no echo.
        srv_->setHandler(PING, [](standin::Session& s, const standin::Verb& v) {
            s.send(v.bytes);
            return HandlerResult::Continue;
        });
        openSession(false);
    }
    // A signed-on session with the standard or the large verb buffer, shown
    // served.
    void openSession(bool large)
    {
        StandInSessionFixture::openSession(large);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(pingRoundTrip()) << "the stand-in serves the connection";
    }
    // A new connection: whatever an earlier case left in the old one is gone,
    // and the stand-in has logged everything of it. Each connection is shown
    // served (a Ping round trip), so that its end can be waited for.
    void reconnect()
    {
        // A connection that the server dropped or the client gave up is no longer signed on, so
        // only a live session is closed here.
        if (sess_->sessIsSignedOn(sess_))
            sess_->sessClose(sess_);
        // Waiting for the old connection to end before opening the next keeps late log entries and
        // handler work of one case out of the following one.
        waitForNoConnection();
        // Clears the error that a failed case may have left in the session object, since the same
        // object is signed on again.
        sess_->sessSetUint8(sess_, SESS_ERROR, 0);
        ASSERT_EQ(openAndSignOn(sess_), 0);
        ASSERT_TRUE(pingRoundTrip()) << "the stand-in serves the connection";
    }
    standin::RestoreStore& store() { return standin::restoreStore(*srv_); }

    // The next client verb of code is kept (all its bytes) and answered with
    // the given verbs.
    void capture(u32 code, std::vector<Bytes> answer)
    {
        // The answer is captured by value because the handler runs after capture() has returned
        // and its argument is gone.
        srv_->setHandler(code, [this, answer](standin::Session& s, const standin::Verb& v) {
            // Stored before the answer is sent, so a test that has read the reply finds the
            // request's bytes here. Tests therefore read the answer first and compare captured_
            // afterwards.
            captured_ = v.bytes;
            for (const Bytes& a : answer)
                s.send(a);
            return HandlerResult::Continue;
        });
    }

    bool pingRoundTrip()
    {
        u8 verb[4];
        cuSetHeader(verb, 4, PING);
        if (sess_->sessSendVerb(sess_, verb) != 0)
            return false;
        // The reply is read into the session's own buffer. If an earlier verb was still unread it
        // would arrive first, its code would not be Ping and the result would be false, which is
        // how tests show that a stream was consumed whole.
        u8* buf = sess_->sessGetBufferP(sess_);
        return sess_->sessRecvVerb(sess_, buf) == 0 && cuVerbCode(buf) == PING;
    }
    // The client verbs the stand-in received, as "Name len=N summary".
    std::vector<std::string> received()
    {
        std::vector<std::string> out;
        // Reports the client's verbs since the log was last cleared. Ping, Identify and SignOn are
        // left out because the fixture sends them itself, so the lists hold only what the code
        // under test sent.
        for (const VerbLogEntry& e : srv_->log().entries())
            if (e.dir == LogDir::In && e.code != PING && e.code != standin::VB_IDENTIFY &&
                e.code != standin::VB_SIGNON)
                out.push_back(e.name + " len=" + std::to_string(e.length) +
                              (e.summary.empty() ? "" : " " + e.summary));
        return out;
    }
    std::string errorLog() { return readFile(core_.errorLog()); }

    Bytes captured_;
};

// ---- ObjRtrv ----

TEST_F(RestoreTest, ObjRtrvLaysOutTheIdList)
{
    capture(VB_ObjRtrv, {standin::endTxnVerb(1, 0)});
    // The two ids show the byte order of both halves: the high word goes first, so (1, 2) becomes
    // 00 00 00 01 00 00 00 02, and no byte repeats in the second id.
    u64 ids[] = {pkSet64(1, 2), pkSet64(0xA0B0C0D0, 0x11223344)};
    ASSERT_EQ(cuObjRtrv(sess_, ids, 2, CU_REPOS_BACKUP, CU_RTRV_MOUNT_REPORT), 0);
    u8 vote = 0, reason = 0;
    ASSERT_EQ(cuGetEndTxn(sess_, &vote, &reason), 0);
    // The length 00 1A is 26, the 10 fixed bytes and two ids of 8. The fixed part holds repository
    // 0B and flag 01 and ends in 10 hex, the 16 bytes of the id list.
    EXPECT_EQ(captured_, hex("00 1A 48 A5 0B 01 00 00 00 10"
                             "00 00 00 01 00 00 00 02 A0 B0 C0 D0 11 22 33 44"));
    EXPECT_STREQ(cuRepositoryName(CU_REPOS_ARCHIVE), "ARCHIVE");
    EXPECT_STREQ(cuRepositoryName(CU_REPOS_DISASTERBACKUP), "DISASTERBACKUP");
    EXPECT_STREQ(cuRepositoryName(99), "???");
}

TEST_F(RestoreTest, ObjRtrvRefusesAListLongerThanOneVerbWith109)
{
    // The whole list goes into one verb: 10 + 8 x count bytes must fit both
    // the verb buffer and the 16-bit length.
    struct Case {
        bool large;
        u32 count;
        int rc;
    } cases[] = {
        {false, 4095, 0}, {false, 4096, RC_INVALID_PARM}, {true, 8190, 0}, {true, 8191, RC_INVALID_PARM},
        {false, 0, RC_INVALID_PARM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + (c.large ? " ids, large buffer" : " ids"));
        openSession(c.large);
        srv_->log().clear();
        EXPECT_EQ(cuObjRtrvMaxIds(sess_), c.large ? 8190u : 4095u);
        // One element more than asked for, so that data() is not null in the case with count 0 and
        // the refusal comes from the count alone. A null list is tested at the end.
        std::vector<u64> ids(c.count + 1, pkSet64(9, 9));
        ASSERT_EQ(cuBeginTxn(sess_), 0);
        EXPECT_EQ(cuObjRtrv(sess_, ids.data(), (u16)c.count, CU_REPOS_BACKUP, CU_RTRV_MOUNT_WAIT), c.rc);
        if (c.rc == 0) {
            // The stand-in read the whole list: none of the ids is stored.
            QueryResult q;
            EXPECT_EQ(readQueryStream(sess_, q), 0);
            EXPECT_EQ(q.vote, CU_VOTE_ABORT);
            EXPECT_EQ(q.reason, standin::SV_REASON_NO_MATCH);
            std::vector<std::string> got = received();
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[1], "ObjRtrv len=" + std::to_string(10 + 8 * c.count) +
                                  " repository 11 flag 2 ids 9.9 9.9 9.9 9.9 9.9 9.9 9.9 9.9 ... (" +
                                  std::to_string(c.count) + ")");
        } else {
            EXPECT_TRUE(pingRoundTrip());
            EXPECT_EQ(received(), (std::vector<std::string>{"BeginTxn len=4"})) << "nothing was sent";
        }
    }
    EXPECT_EQ(cuObjRtrv(sess_, nullptr, 1, CU_REPOS_BACKUP, 1), RC_INVALID_PARM);
}

TEST_F(RestoreTest, ObjRtrvStreamsTheObjectsByteIdenticalInListOrder)
{
    struct Case {
        const char* what;
        bool large;
        // In the tables the settings are, in order: data bytes per Data verb, whether ExtendedData
        // is used, data bytes per ExtendedData verb, data verbs per Confirm, objects per
        // transaction, and objects sent before the connection is dropped. A 0 for the Confirm
        // interval means that none is sent.
        SvStreamSettings settings;
        size_t bigSize;
        // Data bytes plus header: 32,764 + 4 = 32,768 for Data, and 65,536 + 12 = 65,548 for
        // ExtendedData. The last case takes 12 off the buffer size so that the verb fills the
        // buffer exactly.
        u32 longest; // the longest data verb the client received
    } cases[] = {
        {"Data verbs of 32,764 bytes, Confirm every 4", false, {32764, false, 65536, 4, 0, 0}, 300001, 32768},
        {"ExtendedData verbs of 65,536 bytes", true, {32764, true, 65536, 0, 0, 0}, 3000017, 65548},
        {"ExtendedData verbs filling the large buffer", true, {32764, true, LARGE_BUFFER - 12, 2, 0, 0}, 3000017,
         (u32)LARGE_BUFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openSession(c.large);
        store().clearObjects();
        store().setSettings(c.settings);
        // The low word of all ones beside a high word of 1 would show a sign extension or a carry
        // when the two halves are joined. The odd sizes make the last data verb a partly filled
        // one.
        SvStoredObject big = stored(pkSet64(1, 0xFFFFFFFF), "/data", "/big.bin", randomBytes(c.bigSize, 1));
        SvStoredObject small = stored(pkSet64(2, 5), "/data", "/small", randomBytes(100, 2));
        SvStoredObject empty = stored(pkSet64(2, 6), "/data", "/empty", {});
        SvStoredObject archived = stored(pkSet64(2, 7), "/data", "/old", randomBytes(10, 3));
        archived.repository = CU_REPOS_ARCHIVE;
        for (const SvStoredObject& o : {big, small, empty, archived})
            store().addObject(o);

        // The list order differs from the order in the store, so the stream must follow the list.
        // The id that is not stored and the archived one are passed over without failing the
        // transaction.
        u64 ids[] = {small.id, pkSet64(3, 3) /* not stored */, big.id, archived.id, empty.id};
        ASSERT_EQ(cuBeginTxn(sess_), 0);
        ASSERT_EQ(cuObjRtrv(sess_, ids, 5, CU_REPOS_BACKUP, CU_RTRV_MOUNT_WAIT), 0);
        QueryResult q;
        ASSERT_EQ(readQueryStream(sess_, q), 0);
        EXPECT_EQ(q.vote, CU_VOTE_COMMIT);
        EXPECT_EQ(q.order, (std::vector<u64>{small.id, big.id, empty.id})) << "an archive copy is not a backup";
        EXPECT_TRUE(q.data[big.id] == big.data) << "large object differs";
        EXPECT_TRUE(q.data[small.id] == small.data);
        EXPECT_TRUE(q.data[empty.id].empty());
        EXPECT_EQ(q.status[big.id], CU_OBJDATA_COMPLETE);
        EXPECT_EQ(q.status[small.id], CU_OBJDATA_COMPLETE);
        EXPECT_EQ(q.status[empty.id], CU_OBJDATA_NO_DATA);
        EXPECT_EQ(q.longestVerb, c.longest);
        // The big object's size is divided by the verb size and rounded up, with one more verb for
        // the small object and none for the empty one. In the first case 300,001 bytes take 10
        // verbs, which makes 11, and 11 / 4 gives 2 Confirms.
        size_t dataVerbs = (c.bigSize + (c.settings.extended ? c.settings.extendedVerbSize : 32764) - 1) /
                               (c.settings.extended ? c.settings.extendedVerbSize : 32764) +
                           1;
        EXPECT_EQ((size_t)q.confirms, c.settings.confirmEvery ? dataVerbs / c.settings.confirmEvery : 0);
        ASSERT_TRUE(pingRoundTrip()) << "the stream was read to its end";
        EXPECT_TRUE(sess_->sessIsSignedOn(sess_));
    }
}

TEST_F(RestoreTest, ObjRtrvOfAnObjectOnAVolumeReportsTheMountOrWaits)
{
    SvStoredObject o = stored(pkSet64(0, 40), "/data", "/tape", randomBytes(5000, 4));
    o.volume1 = "VOL001";
    store().addObject(o);
    // The same object on a volume is asked for twice. With the report flag it comes back at once
    // with the status that a mount is needed and no data. With the wait flag the whole 5000 bytes
    // arrive.
    struct Case {
        u8 flag;
        u8 status;
        size_t bytes;
    } cases[] = {{CU_RTRV_MOUNT_REPORT, CU_OBJDATA_MOUNT_NEEDED, 0}, {CU_RTRV_MOUNT_WAIT, CU_OBJDATA_COMPLETE, 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE("flag " + std::to_string(c.flag));
        ASSERT_EQ(cuBeginTxn(sess_), 0);
        ASSERT_EQ(cuObjRtrv(sess_, &o.id, 1, CU_REPOS_BACKUP, c.flag), 0);
        QueryResult q;
        ASSERT_EQ(readQueryStream(sess_, q), 0);
        EXPECT_EQ(q.status[o.id], c.status);
        EXPECT_EQ(q.data[o.id].size(), c.bytes);
    }
}

// ---- NoQueryRestore ----

TEST_F(RestoreTest, NoQueryRestoreLaysOutTheRequest)
{
    struct Case {
        const char* what;
        const char* hl;
        const char* ll;
        u32 restart;
        Bytes names; // the name list
    } cases[] = {
        {"directory and name", "/home/a", "/b.txt", 0,
         cat({hex("00 08"), str("/home/a/"), hex("00 05"), str("b.txt")})},
        {"a pattern ending in * takes no delimiter", "/home/*", "/x?", 1,
         cat({hex("00 07"), str("/home/"), hex("18 00 02"), str("x"), hex("19")})},
        {"an empty high-level name is the delimiter", "", "/f", 0,
         cat({hex("00 01"), str("/"), hex("00 01"), str("f")})},
        {"a low-level name without delimiter stays whole", "/d", "g", 0,
         cat({hex("00 03"), str("/d/"), hex("00 01"), str("g")})},
    };
    const Bytes block = hex("01 02 01 00 05 2F 61 2F 62 00 00 00 00");
    const nfDate pit = {{0x07, 0xE8}, 2, 29, 23, 59, 58};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Answering with EndNoQueryRestore ends the stream at once, which leaves the request in
        // captured_ ready to compare.
        capture(VB_NoQueryRestore, {VerbBuilder(VB_ENDNOQUERYRESTORE, 5).u8At(4, CU_NQR_NOTHING_TO_RESTORE).finish()});
        FileSpec fs = spec(c.hl, c.ll, 0x0A0B0C0D);
        OptionsInfo oi = options(OI_SELECT_BOTH, OI_MOUNT_WAIT_ANSWER);
        ASSERT_EQ(cuNoQryRestore(sess_, &fs, "node1", nullptr, &oi, c.restart, block.data(), (u16)block.size(), &pit),
                  0);
        NqrResult r;
        ASSERT_EQ(readNoQueryStream(sess_, r), 0);
        EXPECT_EQ(r.code, CU_NQR_NOTHING_TO_RESTORE);
        // Offsets count from the end of the fixed part. The null owner is sent as the one
        // match-anything byte, so the names start after 5 + 1 bytes.
        u16 nameAt = 5 + 1; // node "NODE1", owner 0x18
        // The fixed part comes to 58 bytes. The date 07 E8 02 1D 17 3B 3A is 2024-02-29 23:59:58,
        // a byte for each part after the year. In the first case the names take 2 + 8 + 2 + 5 = 17
        // bytes, so the block's offset is 6 + 17 = 23 and its length 13.
        Bytes fixed = cat({hex("00 00 53 A5"), hex("00 00 00 05"), hex("0A 0B 0C 0D"), hex("05"), hex("00 05 00 01"),
                           hex("07 E8 02 1D 17 3B 3A"), hex("33 01 44 01"), hex("00 01"), hex("00 06"), hex("02"),
                           Bytes{(u8)c.restart}, hex("01 90 00 00 01 02 03 04"),
                           Bytes{0, (u8)(nameAt + c.names.size()), 0, (u8)block.size()}, Bytes(12, 0)});
        Bytes want = cat({fixed, str("NODE1"), hex("18"), c.names, block});
        // The length can be filled in only now because it depends on the names: 58 + 5 + 1 + 17 +
        // 13 = 94 in the first case. Until then the first two bytes are zero.
        SetTwo(want.data(), (u16)want.size());
        EXPECT_EQ(captured_, want);
    }
    // Without a point in time the date is minus infinity.
    capture(VB_NoQueryRestore, {VerbBuilder(VB_ENDNOQUERYRESTORE, 5).finish()});
    FileSpec fs = spec("/a", "/b");
    OptionsInfo oi = options(OI_SELECT_FILES, OI_MOUNT_WAIT_NONE);
    ASSERT_EQ(cuNoQryRestore(sess_, &fs, "n", "bob", &oi, 0, nullptr, 0, nullptr), 0);
    NqrResult r;
    ASSERT_EQ(readNoQueryStream(sess_, r), 0);
    // Guards the iterators of the next line. Bytes 17 to 23 are the point in time.
    ASSERT_GT(captured_.size(), 24u);
    EXPECT_EQ(Bytes(captured_.begin() + 17, captured_.begin() + 24), Bytes(7, 0));
    EXPECT_EQ(cuNoQryRestore(sess_, nullptr, "n", nullptr, &oi, 0, nullptr, 0, nullptr), RC_INVALID_PARM);
    // A null block is accepted with length 0, as the call above shows, but refused with a length
    // of 3, since there would be nothing to copy from.
    EXPECT_EQ(cuNoQryRestore(sess_, &fs, "n", nullptr, &oi, 0, nullptr, 3, nullptr), RC_INVALID_PARM);
}

class NoQueryStreamTest : public RestoreTest {
protected:
    void SetUp() override
    {
        RestoreTest::SetUp();
        if (HasFatalFailure())
            return;
        tape_ = stored(10, "/home/a", "/tape.dat", randomBytes(70000, 10));
        tape_.volume1 = "VOL001";
        tape_.volume2 = "VOL002";
        // Two versions of one name. The active one dates from 2024 through stored(), the inactive
        // one from the start of 2023, so a point in time between them must bring back the older
        // contents.
        newFile_ = stored(11, "/home/a", "/b.txt", randomBytes(200, 11));
        oldFile_ = stored(12, "/home/a", "/b.txt", randomBytes(150, 12));
        oldFile_.active = false;
        oldFile_.insDate = {0x07, 0xE7, 1, 1, 0, 0, 0}; // 2023
        dirObj_ = stored(13, "/home", "/a", {});
        dirObj_.objType = 2;
        empty_ = stored(14, "/home/a", "/empty", {});
        for (SvStoredObject o : {tape_, newFile_, oldFile_, dirObj_, empty_})
            store().addObject(o);
        // Objects the request must not select.
        SvStoredObject other = stored(20, "/home/a", "/c", randomBytes(9, 20));
        other.node = "NODE2";
        // The file space differs as well as the node, so a test can ask for file space 9 as NODE1
        // and show that another node's objects stay hidden even when the number is right.
        other.fsID = NODE2_FS;
        SvStoredObject elsewhere = stored(21, "/home/a", "/c", randomBytes(9, 21));
        elsewhere.fsID = 8;
        SvStoredObject deeper = stored(22, "/home/a/sub", "/c", randomBytes(9, 22));
        SvStoredObject notOwned = stored(23, "/home/a", "/d", randomBytes(9, 23));
        notOwned.owner = "bob";
        for (SvStoredObject o : {other, elsewhere, deeper, notOwned})
            store().addObject(o);
    }

    int request(const char* hl, const char* ll, u8 selector, u8 mountWait, const nfDate* pit, u32 restart = 0,
                const Bytes& block = hex("00 01 00 00 01 00 00 00 00"), u32 fsID = 7)
    {
        FileSpec fs = spec(hl, ll, fsID);
        OptionsInfo oi = options(selector, mountWait);
        // Has to match the mountWait in the request. readNoQueryStream() looks at this flag, and a
        // mismatch would either leave a MediaMount unanswered or send a reply that the server did
        // not ask for.
        sess_->sessSetBool(sess_, SESS_MEDIA_WAIT, mountWait == OI_MOUNT_WAIT_ANSWER ? 1 : 0);
        return cuNoQryRestore(sess_, &fs, "NODE1", "alice", &oi, restart, block.data(), (u16)block.size(), pit);
    }

    static constexpr u32 NODE2_FS = 9;
    SvStoredObject tape_, newFile_, oldFile_, dirObj_, empty_;
};

TEST_F(NoQueryStreamTest, TheServerStreamsWhatTheRequestSelects)
{
    // A Confirm after two data verbs and two objects per transaction. The tape file's 70,000 bytes
    // take three verbs and b.txt one, so the Confirms fall after the second and fourth verb. The
    // first transaction holds these two objects, the second the empty one.
    store().setSettings({32764, false, 65536, 2, 2, 0});
    ASSERT_EQ(request("/home/a", "/*", OI_SELECT_BOTH, OI_MOUNT_WAIT_ANSWER, nullptr), 0);
    NqrResult r;
    ASSERT_EQ(readNoQueryStream(sess_, r), 0);
    EXPECT_EQ(r.code, CU_NQR_DONE);
    ASSERT_EQ(r.objects.size(), 3u);
    // Names as the query readers give them; the attribute record converted.
    const SvStoredObject* want[] = {&tape_, &newFile_, &empty_};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i]->ll);
        EXPECT_EQ(r.objects[i].hl, want[i]->hl);
        EXPECT_EQ(r.objects[i].ll, want[i]->ll);
        EXPECT_EQ(r.objects[i].mgmtClass, "STANDARD");
        EXPECT_EQ(r.objects[i].attr.size, want[i]->data.size());
        EXPECT_EQ(r.objects[i].attr.mode, 0100640u);
        EXPECT_EQ(r.objects[i].attr.uid, 501u);
        EXPECT_TRUE(r.objects[i].data == want[i]->data);
        EXPECT_EQ(r.objects[i].status, want[i]->data.empty() ? CU_OBJDATA_NO_DATA : CU_OBJDATA_COMPLETE);
    }
    // A Confirm after every second data verb, across objects; two objects
    // per transaction.
    EXPECT_EQ(r.events, (std::vector<std::string>{"BeginTxn", "MediaMount VOL001 VOL002 /home/a/tape.dat", "Confirm",
                                                  "Confirm", "EndTxn 1", "BeginTxn", "EndTxn 1"}));
    std::vector<std::string> got = received();
    ASSERT_EQ(got.size(), 6u);
    // The sum adds the fixed part of 58, node 5, owner 5, the two names with their two-byte
    // lengths, 2 + 8 and 2 + 1, and the block of 9, which makes 90. The pattern * counts as one
    // byte.
    EXPECT_EQ(got[0], "NoQueryRestore len=" + std::to_string(58 + 5 + 5 + 2 + 8 + 2 + 1 + 9) +
                          " node NODE1 owner 'alice' fsID 7 names '/home/a/' '*' selector 5 mount 1 restart 0 block 9");
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
              (std::vector<std::string>{"MediaMountResp len=5 reply 1", "ConfirmRespNum len=7 reply 1 count 3",
                                        "ConfirmRespNum len=7 reply 1 count 3", "EndTxnResp len=6 vote 1 reason 0",
                                        "EndTxnResp len=6 vote 1 reason 0"}));
    EXPECT_TRUE(store().restartables().empty()) << "a restore that ended whole is not restartable";
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(NoQueryStreamTest, SelectionByTypePointInTimeAndMountWait)
{
    // 1 June 2023 lies after the old version of 1 January 2023 and before the new one of 1 March
    // 2024, so the inactive version is the one to restore.
    const nfDate before = {{0x07, 0xE7}, 6, 1, 0, 0, 0}; // between the two versions of b.txt
    struct Case {
        const char* what;
        const char* hl;
        const char* ll;
        u8 selector;
        u8 mountWait;
        const nfDate* pit;
        std::vector<std::string> names;
        std::vector<std::string> events;
    } cases[] = {
        {"one file by name", "/home/a", "/b.txt", OI_SELECT_BOTH, OI_MOUNT_WAIT_ANSWER, nullptr, {"/home/a/b.txt"}, {}},
        {"the version stored before the point in time", "/home/a", "/b.txt", OI_SELECT_BOTH, OI_MOUNT_WAIT_ANSWER,
         &before, {"/home/a/b.txt"}, {}},
        {"directories only", "/home", "/*", OI_SELECT_DIRS, OI_MOUNT_WAIT_ANSWER, nullptr, {"/home/a"}, {}},
        {"files only", "/home", "/*", OI_SELECT_FILES, OI_MOUNT_WAIT_ANSWER, nullptr, {}, {}},
        {"mount requests not answered", "/home/a", "/t*", OI_SELECT_FILES, OI_MOUNT_WAIT_NONE, nullptr,
         {"/home/a/tape.dat"}, {"MediaMount VOL001 VOL002 /home/a/tape.dat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        srv_->log().clear();
        ASSERT_EQ(request(c.hl, c.ll, c.selector, c.mountWait, c.pit), 0);
        NqrResult r;
        ASSERT_EQ(readNoQueryStream(sess_, r), 0);
        // An empty selection is a result of its own and not an error: the stream still ends
        // properly, with a different code.
        EXPECT_EQ(r.code, c.names.empty() ? CU_NQR_NOTHING_TO_RESTORE : CU_NQR_DONE);
        std::vector<std::string> names;
        for (const NqrObject& o : r.objects)
            names.push_back(o.hl + o.ll);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(r.events, c.events);
        if (c.pit != nullptr) {
            ASSERT_EQ(r.objects.size(), 1u);
            EXPECT_TRUE(r.objects[0].data == oldFile_.data);
        }
        // The request is the one verb logged, even in the case where a MediaMount arrived, because
        // that request said that mounts would not be answered.
        EXPECT_EQ(received().size(), 1u) << "nothing answered that the server did not ask";
    }
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(NoQueryStreamTest, InterruptedRestoresAreListedRestartedAndCancelled)
{
    // The server breaks the first restore after one object.
    store().setSettings({32764, false, 65536, 0, 0, 1});
    const Bytes block1 = hex("02 01 01 00 0A 2F 68 6F 6D 65 2F 61 2F 2A 00 00 00 01");
    const nfDate pit = {{0x07, 0xE8}, 12, 24, 18, 30, 0};
    ASSERT_EQ(request("/home/a", "/*", OI_SELECT_FILES, OI_MOUNT_WAIT_ANSWER, &pit, 0, block1), 0);
    NqrResult r;
    // A dropped connection comes back as a negative code, which cannot be confused with a reason
    // from the server. The object received before the break is kept.
    EXPECT_LT(readNoQueryStream(sess_, r), 0) << "the connection was dropped";
    EXPECT_EQ(r.objects.size(), 1u);
    // The setting has to be cleared before the restore is tried again, or the next stream would
    // break off after one object too.
    store().setSettings({});
    reconnect();
    standin::SvRestartable other;
    other.node = "NODE1";
    other.owner = "bob";
    other.restoreDate = {0x07, 0xE8, 1, 2, 3, 4, 5};
    other.block = {9, 9};
    // Added after the interrupted restore, so the listing returns alice's entry first and this one
    // second. The index checks below rely on that order.
    u32 otherId = store().addRestartable(other);

    // Sends one restart query and reads replies until a nonzero code, which it returns.
    // RC_FINISHED marks the normal end after at least one entry. The results are appended, so
    // callers clear the vectors between listings.
    auto list = [this](const char* owner, std::vector<RestartRespInfo>& infos, std::vector<std::string>& owners,
                       std::vector<Bytes>& blocks) {
        EXPECT_EQ(cuBeginTxn(sess_), 0);
        EXPECT_EQ(cuRestQry(sess_, "node1", owner), 0);
        for (;;) {
            char node[CU_NAME_SIZE], who[CU_NAME_SIZE];
            RestartRespInfo info{};
            const u8* block = nullptr;
            u16 blockLen = 0;
            int rc = cuGetRestQryResp(sess_, node, sizeof node, who, sizeof who, &info, &block, &blockLen);
            if (rc != 0)
                return rc;
            EXPECT_STREQ(node, "NODE1");
            infos.push_back(info);
            owners.push_back(who);
            // The block is a pointer that the reader hands back, so its bytes are copied here
            // before the next reply is read.
            blocks.push_back(Bytes(block, block + blockLen));
        }
    };
    std::vector<RestartRespInfo> infos;
    std::vector<std::string> owners;
    std::vector<Bytes> blocks;
    EXPECT_EQ(list(nullptr, infos, owners, blocks), RC_FINISHED);
    ASSERT_EQ(infos.size(), 2u);
    // The interrupted restore comes back as it was asked for.
    OptionsInfo sent = options(OI_SELECT_FILES, OI_MOUNT_WAIT_ANSWER);
    const OptionsInfo& got = infos[0].options;
    EXPECT_EQ(std::memcmp(&got.pointInTime, &pit, sizeof pit), 0);
    EXPECT_EQ(got.objectSelector, sent.objectSelector);
    EXPECT_EQ(got.mountWait, sent.mountWait);
    EXPECT_EQ(got.restoreOption1, sent.restoreOption1);
    EXPECT_EQ(got.restoreOption2, sent.restoreOption2);
    EXPECT_EQ(got.restoreOption3, sent.restoreOption3);
    EXPECT_EQ(got.restoreOption4, sent.restoreOption4);
    EXPECT_EQ(got.txnByteLimit, sent.txnByteLimit);
    EXPECT_EQ(got.confirmFileSize, sent.confirmFileSize);
    EXPECT_EQ(owners[0], "alice");
    EXPECT_EQ(blocks[0], block1);
    EXPECT_EQ(owners[1], "bob");
    EXPECT_EQ(infos[1].restoreId, otherId);
    EXPECT_EQ(std::memcmp(&infos[1].options.restoreDate, other.restoreDate.data(), 7), 0);

    // Listing one owner; an owner kept as the match-anything byte reads "*".
    store().addRestartable([] {
        standin::SvRestartable any;
        any.node = "NODE1";
        any.owner = "\x18";
        return any;
    }());
    infos.clear(), owners.clear(), blocks.clear();
    EXPECT_EQ(list("bob", infos, owners, blocks), RC_FINISHED);
    EXPECT_EQ(owners, (std::vector<std::string>{"bob"}));
    infos.clear(), owners.clear(), blocks.clear();
    // An empty owner lists the same way as a null one: the entries of all owners, in the order in
    // which they were added.
    EXPECT_EQ(list("", infos, owners, blocks), RC_FINISHED);
    EXPECT_EQ(owners, (std::vector<std::string>{"alice", "bob", "*"}));

    // Restarting the first one from the beginning (the stand-in set so):
    // the server streams every object again and the restore ends.
    SvStreamSettings fromStart;
    fromStart.resume = standin::SvResume::FromStart;
    store().setSettings(fromStart);
    ASSERT_EQ(request("/home/a", "/*", OI_SELECT_FILES, OI_MOUNT_WAIT_ANSWER, &pit, CU_NQR_RESTART, block1), 0);
    r = NqrResult{};
    ASSERT_EQ(readNoQueryStream(sess_, r), 0);
    EXPECT_EQ(r.code, CU_NQR_DONE);
    EXPECT_EQ(r.objects.size(), 3u);
    // Alice's restore has ended whole and is gone from the list of three. Bob's and the
    // match-anything one remain for the cancelling below.
    ASSERT_EQ(store().restartables().size(), 2u);

    // Cancelling: the restore id and date go back; an unknown one is refused.
    RestartEntry entry{};
    // infos still holds the last listing, so index 1 is bob and index 2 the match-anything owner.
    entry.restoreId = infos[1].restoreId;
    std::memcpy(&entry.restoreDate, &infos[1].options.restoreDate, 7);
    EXPECT_EQ(cuCancelRestore(sess_, &entry), 0);
    // The first cancel removed the entry, so the same id and date now match nothing. A repeated
    // cancel is answered with the server's reason and is not taken for a success.
    EXPECT_EQ(cuCancelRestore(sess_, &entry), standin::SV_REASON_NO_MATCH);
    entry.restoreId = infos[2].restoreId;
    // At this point entry still holds bob's date, 2 January 2024. Flipping the lowest bit turns
    // day 2 into day 3, so the right id goes out with a date that does not belong to it.
    entry.restoreDate.day ^= 1;
    EXPECT_EQ(cuCancelRestore(sess_, &entry), standin::SV_REASON_NO_MATCH) << "the date must match too";
    std::memcpy(&entry.restoreDate, &infos[2].options.restoreDate, 7);
    EXPECT_EQ(cuCancelRestore(sess_, &entry), 0);
    infos.clear(), owners.clear(), blocks.clear();
    // With no entry at all the server ends the query with a no-match reason, where a listing that
    // had entries ends with RC_FINISHED. Callers have to treat both as a normal end.
    EXPECT_EQ(list(nullptr, infos, owners, blocks), standin::SV_REASON_NO_MATCH) << "nothing left to list";
    EXPECT_TRUE(infos.empty());
    EXPECT_EQ(errorLog().find("reason 2"), std::string::npos) << "an empty list is not logged";
    std::vector<std::string> cancels;
    for (const std::string& line : received())
        if (line.rfind("CancelRestore", 0) == 0)
            cancels.push_back(line);
    EXPECT_EQ(cancels.size(), 4u);
    EXPECT_EQ(cancels[0], "CancelRestore len=26 restore " + std::to_string(otherId));
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(NoQueryStreamTest, TheServersResultCodesComeBack)
{
    struct Case {
        const char* what;
        const char* ll;
        u32 restart;
        u32 fsID;
        int code;
    } cases[] = {
        {"nothing matches", "/nothing*", 0, 7, CU_NQR_NOTHING_TO_RESTORE},
        {"no restartable restore to continue", "/*", CU_NQR_RESTART, 7, CU_NQR_CANNOT_RESTART},
        {"another node's file space", "/*", 0, NODE2_FS, CU_NQR_NOTHING_TO_RESTORE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(request("/home/a", c.ll, OI_SELECT_BOTH, OI_MOUNT_WAIT_ANSWER, nullptr, c.restart,
                          hex("00 01 00 00 01 00 00 00 00"), c.fsID),
                  0);
        NqrResult r;
        ASSERT_EQ(readNoQueryStream(sess_, r), 0);
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(r.objects.empty());
    }
    EXPECT_TRUE(store().restartables().empty());
}

TEST_F(RestoreTest, RestQrySendsNodeUpperCasedAndAnEmptyOwnerAsMatchAnything)
{
    capture(VB_RestoreQry, {standin::endTxnVerb(2, 2)});
    ASSERT_EQ(cuRestQry(sess_, "node1", ""), 0);
    char node[CU_NAME_SIZE], owner[CU_NAME_SIZE];
    RestartRespInfo info{};
    const u8* block = nullptr;
    u16 blockLen = 0;
    EXPECT_EQ(cuGetRestQryResp(sess_, node, sizeof node, owner, sizeof owner, &info, &block, &blockLen), 2);
    // The length 00 1A is 26: 12 bytes up to the owner pair, 8 zero bytes, the 5 of the node and 1
    // for the owner. The node's pair is offset 0, length 5, and the owner's is offset 5, length 1.
    EXPECT_EQ(captured_, cat({hex("00 1A 62 A5 00 00 00 05 00 05 00 01"), Bytes(8, 0), str("NODE1"), hex("18")}));
    EXPECT_EQ(cuGetRestQryResp(sess_, nullptr, 0, owner, sizeof owner, &info, &block, &blockLen), RC_INVALID_PARM);
}

TEST_F(RestoreTest, CancelRestoreReturnsTheServersVerdict)
{
    struct Case {
        const char* what;
        Fault fault;
        // A refusal returns the server's reason as it stands. A refusal with reason 0 has to
        // become RC_PROTOCOL_ERROR, because a plain 0 would read as a successful cancel. The -1
        // stands for any negative code.
        int rc;
        const char* logged;
    } cases[] = {
        {"refused with reason 5", {FaultKind::Abort, 5, {}, 1}, 5, nullptr},
        {"refused without a reason", {FaultKind::Abort, 0, {}, 1}, RC_PROTOCOL_ERROR, "refused without a reason"},
        {"answered with another verb", {FaultKind::ReplyVerb, PING, {}, 1}, RC_PROTOCOL_ERROR,
         "trying to read a EndTxn verb"},
        {"connection dropped", {FaultKind::Drop, 0, {}, 1}, -1, "trying to read a EndTxn verb"},
    };
    RestartEntry entry{};
    entry.restoreId = 77;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reconnect(); // the fault leaves the stand-in's transaction open
        // Set after reconnect(), so that signing on and the Ping of the new connection run
        // undisturbed and the fault meets the cancel alone.
        srv_->setFault(VB_CancelRestore, c.fault);
        int rc = cuCancelRestore(sess_, &entry);
        if (c.rc < 0) {
            EXPECT_LT(rc, 0);
        } else {
            EXPECT_EQ(rc, c.rc);
        }
        if (c.logged != nullptr) {
            EXPECT_NE(errorLog().find(c.logged), std::string::npos) << errorLog();
        }
    }
    EXPECT_EQ(cuCancelRestore(sess_, nullptr), RC_INVALID_PARM);
}

// ---- Hostile replies ----

// A verb built with the stand-in's coding, copied into a heap block of
// exactly its size so that any read past it is caught.
struct Exact {
    explicit Exact(const Bytes& b) : p(new u8[b.size()]), n(b.size()) { std::memcpy(p.get(), b.data(), n); }
    std::unique_ptr<u8[]> p;
    size_t n;
};

std::string repeat(size_t n, char c = 'x')
{
    return std::string(n, c);
}

TEST(RestoreDecoders, StreamVerbsAreCheckedAgainstTheVerbAndTheBuffers)
{
    Bytes attr = attrRecord(12, 0100600, 0);
    Bytes badAttr = attr;
    SetTwo(&badAttr[3], 200); // platform part beyond the record and the verb
    Bytes oldVersion = attr;
    oldVersion[0] = 9;
    // The second number is the length of the fixed part. var() takes the place of an offset and
    // length pair inside it, and the text itself follows behind. The pairs sit at 22 and 26 for
    // the names, 34 for the class and 42 for the attribute record.
    auto insNorm = [&](const std::string& hl, const std::string& ll, const std::string& mc, const Bytes& rec) {
        return VerbBuilder(VB_BackInsNorm, 66)
            .var(22, hl)
            .var(26, ll)
            .var(34, mc)
            .var(42, rec.data(), rec.size())
            .finish();
    };
    auto mount = [](const std::string& v1, const std::string& v2) {
        return VerbBuilder(VB_MEDIAMOUNT, 36).var(4, v1).var(8, v2).var(12, "/a/").var(16, "b").finish();
    };
    Bytes pairPastEnd = insNorm("/a/", "b", "MC", attr);
    // Offsets count from byte 66, so this one points just behind the last byte while the length
    // stays 3. All three bytes of the name would then be read from outside the verb.
    SetTwo(&pairPastEnd[22], (u16)(pairPastEnd.size() - 66)); // hl at the very end of the verb
    Bytes recordPastEnd = insNorm("/a/", "b", "MC", attr);
    // Offset one beyond the end, so the record starts outside the verb whatever its length says.
    SetTwo(&recordPastEnd[42], (u16)(recordPastEnd.size() - 66 + 1));

    struct Case {
        const char* what;
        CuStream stream;
        Bytes verb;
        // A malformed verb gives RC_PROTOCOL_ERROR and the kind OTHER. A well-formed verb that
        // does not belong to the stream gives 0 and OTHER, so callers must check the kind too. A
        // record of an unknown version keeps its kind, so the names can still be used.
        int rc;
        CuRestVerbKind kind;
    } cases[] = {
        {"BeginObjData", CU_STREAM_QUERY, VerbBuilder(VB_BeginObjData, 12).u64At(4, 5).finish(), 0, CU_RV_BEGINOBJDATA},
        {"BeginObjData without its low word", CU_STREAM_QUERY, VerbBuilder(VB_BeginObjData, 8).finish(),
         RC_PROTOCOL_ERROR, CU_RV_OTHER},
        {"EndObjData without its status", CU_STREAM_QUERY, VerbBuilder(VB_EndObjData, 12).finish(), RC_PROTOCOL_ERROR,
         CU_RV_OTHER},
        {"MigrEndData without its status", CU_STREAM_QUERY, VerbBuilder(VB_MigrEndData, 8).finish(),
         RC_PROTOCOL_ERROR, CU_RV_OTHER},
        {"BackInsNorm in the query stream", CU_STREAM_QUERY, insNorm("/a/", "b", "MC", attr), 0, CU_RV_OTHER},
        {"BeginObjData in the no-query stream", CU_STREAM_NOQUERY, VerbBuilder(VB_BeginObjData, 12).finish(), 0,
         CU_RV_OTHER},
        {"EndTxn without its reason", CU_STREAM_NOQUERY, VerbBuilder(VB_ENDTXN, 5).finish(), RC_PROTOCOL_ERROR,
         CU_RV_OTHER},
        {"EndNoQueryRestore without its code", CU_STREAM_NOQUERY, VerbBuilder(VB_ENDNOQUERYRESTORE, 4).finish(),
         RC_PROTOCOL_ERROR, CU_RV_OTHER},
        {"BackInsNorm", CU_STREAM_NOQUERY, insNorm("/a/", "b", "MC", attr), 0, CU_RV_BACKINSNORM},
        {"BackInsNorm shorter than its fixed part", CU_STREAM_NOQUERY, VerbBuilder(VB_BackInsNorm, 65).finish(),
         RC_PROTOCOL_ERROR, CU_RV_OTHER},
        {"BackInsNorm name field past the verb", CU_STREAM_NOQUERY, pairPastEnd, RC_PROTOCOL_ERROR, CU_RV_OTHER},
        {"BackInsNorm record past the verb", CU_STREAM_NOQUERY, recordPastEnd, RC_PROTOCOL_ERROR, CU_RV_OTHER},
        {"BackInsNorm record longer than the verb", CU_STREAM_NOQUERY, insNorm("/a/", "b", "MC", badAttr),
         RC_PROTOCOL_ERROR, CU_RV_OTHER},
        {"BackInsNorm record of an unknown version", CU_STREAM_NOQUERY, insNorm("/a/", "b", "MC", oldVersion),
         CU_RC_UNKNOWN_RECORD, CU_RV_BACKINSNORM},
        {"high-level name that just fits", CU_STREAM_NOQUERY, insNorm(repeat(1024) + "/", "b", "MC", attr), 0,
         CU_RV_BACKINSNORM},
        {"high-level name one byte too long", CU_STREAM_NOQUERY, insNorm(repeat(1025) + "/", "b", "MC", attr),
         RC_PROTOCOL_ERROR, CU_RV_OTHER},
        {"low-level name that just fits", CU_STREAM_NOQUERY, insNorm("/a/", repeat(255), "MC", attr), 0,
         CU_RV_BACKINSNORM},
        {"low-level name one byte too long", CU_STREAM_NOQUERY, insNorm("/a/", repeat(256), "MC", attr),
         RC_PROTOCOL_ERROR, CU_RV_OTHER},
        {"class name too long", CU_STREAM_NOQUERY, insNorm("/a/", "b", repeat(257), attr), RC_PROTOCOL_ERROR,
         CU_RV_OTHER},
        {"MediaMount", CU_STREAM_NOQUERY, mount(repeat(100), ""), 0, CU_RV_MEDIAMOUNT},
        {"MediaMount volume name too long", CU_STREAM_NOQUERY, mount("V1", repeat(101)), RC_PROTOCOL_ERROR,
         CU_RV_OTHER},
        {"MediaMount shorter than its fixed part", CU_STREAM_NOQUERY, VerbBuilder(VB_MEDIAMOUNT, 35).finish(),
         RC_PROTOCOL_ERROR, CU_RV_OTHER},
        {"ExtendedData", CU_STREAM_NOQUERY, VerbBuilder(VB_EXTENDED_DATA, 12).append("abc", 3).finish(), 0,
         CU_RV_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exact v(c.verb);
        auto out = std::make_unique<CuRestVerb>();
        const char* why = nullptr;
        EXPECT_EQ(cuDecodeRestoreVerb(v.p.get(), v.n, c.stream, out.get(), &why), c.rc);
        EXPECT_EQ(out->kind, c.kind);
        EXPECT_EQ(out->code, cuVerbCode(c.verb.data()));
        // The explanation is set for protocol errors alone. An unknown record version leaves it
        // null although the code is not 0.
        EXPECT_EQ(why != nullptr, c.rc == RC_PROTOCOL_ERROR);
        if (c.kind == CU_RV_BACKINSNORM) {
            // On the wire the high-level name ends in the delimiter, and after decoding the
            // low-level name starts with it. That is why 1024 characters plus a slash still fit
            // the high-level buffer, and why the low-level name may have 255 on the wire.
            EXPECT_EQ(std::string(out->ll).substr(0, 1), "/") << "the separator moves to the low-level name";
            // The attributes stay zero when the record's version is unknown, so a caller that
            // ignored the code would see a size of 0 and not a misread one.
            EXPECT_EQ(out->attr.size, c.rc == 0 ? 12u : 0u);
        }
        if (c.kind == CU_RV_DATA) {
            EXPECT_EQ(out->dataLen, 3u);
            EXPECT_EQ(std::memcmp(out->data, "abc", 3), 0);
        }
    }
    // A buffer shorter than the verb it holds.
    Bytes eod = VerbBuilder(VB_EndObjData, 13).finish();
    // The header says 13 bytes but 12 are handed over, so the status byte lies outside the buffer.
    // The check has to use the buffer's length as well as the verb's own. The null last argument
    // shows that the explanation is optional.
    Exact cut(Bytes(eod.begin(), eod.end() - 1));
    CuRestVerb out{};
    EXPECT_EQ(cuDecodeRestoreVerb(cut.p.get(), cut.n, CU_STREAM_QUERY, &out, nullptr), RC_PROTOCOL_ERROR);
}

TEST(RestoreDecoders, RestartableRestoreRepliesAreCheckedAgainstTheVerbAndTheBuffers)
{
    auto resp = [](const std::string& node, const std::string& owner, const Bytes& block) {
        return VerbBuilder(VB_RestoreQryResp, 65)
            .var(4, node)
            .var(13, owner)
            .var(49, block.data(), block.size())
            .u32At(53, 0xCAFE)
            .u32At(41, 1)
            .finish();
    };
    Bytes blockPastEnd = resp("N", "o", {1, 2, 3});
    // Three bytes of block are present and the length now says 4, so the last one would lie just
    // past the verb.
    SetTwo(&blockPastEnd[51], 4);
    struct Case {
        const char* what;
        Bytes verb;
        int rc;
        const char* owner;
    } cases[] = {
        {"a reply", resp(repeat(64, 'N'), "bob", {1, 2}), 0, "bob"},
        {"an owner of the match-anything byte", resp("N", "\x18", {}), 0, "*"},
        {"a node longer than its buffer", resp(repeat(65, 'N'), "bob", {}), RC_PROTOCOL_ERROR, nullptr},
        {"an owner longer than its buffer", resp("N", repeat(65), {}), RC_PROTOCOL_ERROR, nullptr},
        {"a block past the verb", blockPastEnd, RC_PROTOCOL_ERROR, nullptr},
        {"shorter than its fixed part", VerbBuilder(VB_RestoreQryResp, 64).finish(), RC_PROTOCOL_ERROR, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exact v(c.verb);
        // The filler text shows that a refused reply writes neither name. In the case with the
        // long owner the node alone would have been valid, so both have to be checked before the
        // first is copied. Names of 64 characters fit and 65 do not, which leaves room for the
        // terminator.
        char node[CU_NAME_SIZE] = "untouched", owner[CU_NAME_SIZE] = "untouched";
        RestartRespInfo info{};
        const u8* block = nullptr;
        u16 blockLen = 0;
        EXPECT_EQ(cuDecodeRestQryResp(v.p.get(), v.n, CU_CODESET_ASCII, node, sizeof node, owner, sizeof owner, &info,
                                      &block, &blockLen),
                  c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(owner, c.owner);
            EXPECT_EQ(info.restoreId, 0xCAFEu);
            EXPECT_EQ(info.options.txnByteLimit, 1u);
        } else {
            EXPECT_STREQ(node, "untouched");
            EXPECT_STREQ(owner, "untouched");
        }
    }
    // From a server of the EBCDIC code set the names come back converted.
    Exact v(resp("\xD5\xD6\xC4\xC5\xF1", "\x82\x96\x82", {}));
    char node[CU_NAME_SIZE], owner[CU_NAME_SIZE];
    RestartRespInfo info{};
    const u8* block = nullptr;
    // Preset to 7 so that the 0 expected below must have been written by the decoder. An empty
    // block comes back as a null pointer with length 0.
    u16 blockLen = 7;
    ASSERT_EQ(cuDecodeRestQryResp(v.p.get(), v.n, CU_CODESET_EBCDIC, node, sizeof node, owner, sizeof owner, &info,
                                  &block, &blockLen),
              0);
    EXPECT_STREQ(node, "NODE1");
    EXPECT_STREQ(owner, "bob");
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(blockLen, 0);
}

TEST_F(RestoreTest, MalformedRepliesThroughTheSessionAre136AndLogged)
{
    struct Case {
        const char* what;
        u32 trigger;
        Bytes verb;
        const char* logged;
    } cases[] = {
        {"EndObjData cut short", VB_ObjRtrv, VerbBuilder(VB_EndObjData, 9).finish(), "malformed verb 81"},
        {"BackInsNorm with a name past the verb", VB_NoQueryRestore,
         [] {
             Bytes b = VerbBuilder(VB_BackInsNorm, 66).var(22, "/a/").finish();
             // Raises the length of the high-level name from 3 to 200 while three bytes follow the
             // fixed part. The verb's own length stays right, so the transport accepts it and the
             // decoder has to find the fault.
             SetTwo(&b[24], 200);
             return b;
         }(),
         "malformed verb 143"},
        {"a query reply where a restartable restore was expected", VB_RestoreQry,
         VerbBuilder(BACKQRYRESP, 66).finish(), "unexpected verb 14"},
        {"a restartable restore with its block past the verb", VB_RestoreQry,
         [] {
             Bytes b = VerbBuilder(VB_RestoreQryResp, 65).finish();
             // A block length of 1 in a verb that ends with its fixed part, so even this single
             // byte lies outside.
             SetTwo(&b[51], 1);
             return b;
         }(),
         "malformed VB_RestoreQryResp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reconnect();
        // Set after reconnect(), since the scripted stream answers the trigger verb on the
        // connection opened for this case.
        standin::scriptStream(*srv_, c.trigger, {c.verb});
        u8 hdr[4];
        cuSetHeader(hdr, 4, (u8)c.trigger); // the scripted stream does not read the request
        ASSERT_EQ(sess_->sessSendVerb(sess_, hdr), 0);
        int rc = 0;
        if (c.trigger == VB_RestoreQry) {
            char node[CU_NAME_SIZE], owner[CU_NAME_SIZE];
            RestartRespInfo info{};
            const u8* block = nullptr;
            u16 blockLen = 0;
            rc = cuGetRestQryResp(sess_, node, sizeof node, owner, sizeof owner, &info, &block, &blockLen);
        } else {
            CuRestVerb v{};
            rc = cuGetRestoreVerb(sess_, c.trigger == VB_ObjRtrv ? CU_STREAM_QUERY : CU_STREAM_NOQUERY, &v);
            EXPECT_EQ(v.kind, CU_RV_OTHER);
        }
        EXPECT_EQ(rc, RC_PROTOCOL_ERROR);
        EXPECT_NE(errorLog().find(c.logged), std::string::npos) << errorLog();
        EXPECT_TRUE(sess_->sessIsSignedOn(sess_)) << "one verb read, the session kept";
        // The header's length was right, so the bad verb was read whole and the next one starts
        // where it should. That is why a fault in the contents can leave the session open, unlike
        // the broken framing in the next test.
        EXPECT_TRUE(pingRoundTrip());
    }
}

TEST_F(RestoreTest, TruncatedOrBrokenStreamsEndWithTheTransportsCode)
{
    store().addObject(stored(1, "/d", "/f", randomBytes(100000, 5)));
    struct Case {
        const char* what;
        bool noQuery;
        // The first three cases damage the first reply verb itself. In the last one the break
        // comes from the settings, whose final 1 drops the connection after one object.
        Fault fault;
        SvStreamSettings settings;
    } cases[] = {
        {"first verb cut", false, {FaultKind::Truncate, 6, {}, 1}, {}},
        {"first verb claims more than is sent", false, {FaultKind::LongLength, 40, {}, 1}, {}},
        {"first verb with a bad magic byte", true, {FaultKind::BadMagic, 0, {}, 1}, {}},
        {"connection dropped inside the stream", true, {FaultKind::Delay, 0, {}, 1}, {32764, false, 65536, 0, 0, 1}},
    };
    // A second object that matches the same request, so the drop after the first one falls inside
    // the stream and not at its end.
    store().addObject(stored(2, "/d", "/g", randomBytes(10, 6)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reconnect();
        store().setSettings(c.settings);
        srv_->setFault(c.noQuery ? VB_NoQueryRestore : VB_ObjRtrv, c.fault);
        int rc = 0;
        if (c.noQuery) {
            FileSpec fs = spec("/d", "/*");
            OptionsInfo oi = options(OI_SELECT_BOTH, OI_MOUNT_WAIT_NONE);
            // Sending the request still succeeds. The fault concerns the reply, so it shows up
            // when the stream is read.
            ASSERT_EQ(cuNoQryRestore(sess_, &fs, "NODE1", "alice", &oi, 0, nullptr, 0, nullptr), 0);
            NqrResult r;
            rc = readNoQueryStream(sess_, r);
        } else {
            u64 id = 1;
            ASSERT_EQ(cuBeginTxn(sess_), 0);
            ASSERT_EQ(cuObjRtrv(sess_, &id, 1, CU_REPOS_BACKUP, CU_RTRV_MOUNT_WAIT), 0);
            QueryResult q;
            rc = readQueryStream(sess_, q);
        }
        EXPECT_NE(rc, 0);
        // A cut stream may end in a transport code below 0 or in RC_PROTOCOL_ERROR, depending on
        // how the first verb is damaged. The readers' own -998 and -999 are negative too and would
        // pass this check.
        EXPECT_TRUE(rc < 0 || rc == RC_PROTOCOL_ERROR) << rc;
        // After such a failure the start of the next verb is unknown, so the connection cannot be
        // used further. The next case begins with reconnect(), which skips the close for a session
        // that is no longer signed on.
        EXPECT_FALSE(sess_->sessIsSignedOn(sess_)) << "the session closed itself";
    }
}

} // namespace
