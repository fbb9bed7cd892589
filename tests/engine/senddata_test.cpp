// The object sender end to end: local files, directories and symbolic links
// go to the storage-server stand-in in their insert verb and data verbs
// (plain or LZW-compressed, Data or ExtendedData), come back through ObjRtrv
// and are rebuilt through the object data stream; the restored file must
// equal the original byte for byte. Also the size estimate, the fallback to
// plain data, the file that changed while it was sent and the callback's
// stop.
// test-label: server
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/confirm.h"
#include "engine/senddata.h"
#include "filesys/fioattr.h"
#include "filesys/fiostream.h"
#include "filesys/fmfspec.h"
#include "protocol/attrnet.h"
#include "protocol/cuobj.h"
#include "protocol/curst.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/lzw.h"
#include "protocol/session.h"
#include "runtime/trace.h"
#include "tests/protocol/sessionkit.h"
#include "tests/support/testbytes.h"
#include "testserver/svfs.h"
#include "testserver/svobj.h"
#include "tests/support/testspec.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u32 FS = 3, CLASS = 11, GROUP = 21;
// Bytes of the object data stream around a file's data: main header and
// the file-data block header.
constexpr size_t STREAM_OVERHEAD = 1 + 9;

Spec makeSpec(const std::string& fs, const std::string& ll)
{
    Spec s(fmNewFileSpec(fs.c_str(), "/d", ll.c_str()));
    fmSetfsID(s.get(), FS);
    return s;
}

void writeBytes(const std::string& path, const Bytes& b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), (std::streamsize)b.size());
}

Bytes readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes expand(const Bytes& stream)
{
    ExpansionObj* x = cmNewExpansion();
    Bytes out;
    EXPECT_EQ(x->cmInitExpand(x, CM_EXPAND_MAX_BITS), 0);
    u8 buf[65536];
    const u8* next = stream.data();
    u32 left = (u32)stream.size();
    for (;;) {
        u32 produced = 0, status = 0;
        int rc = x->cmExpandData(x, next, left, buf, sizeof buf, &produced, &status);
        if (rc == RC_FINISHED)
            break;
        EXPECT_EQ(rc, 0);
        if (rc != 0)
            break;
        if (status == CM_STATUS_OUTPUT_READY) {
            out.insert(out.end(), buf, buf + produced);
        } else {
            next = nullptr;
            left = 0;
        }
    }
    cmDeleteExpansion(x);
    return out;
}

// The confirm timers' clock in these tests (seconds): it moves only when a
// test turns it.
double g_confirmNow = 0;
double confirmNow() { return g_confirmNow; }

// What the callback saw and what it does.
struct Events {
    u32 plainVerbs = 0, compressedVerbs = 0, reads = 0;
    u64 verbBytes = 0, readBytes = 0;
    std::function<int()> onFirstVerb; // its reply replaces 140 at the first data verb
    int laterReadReply = EVR_GO_ON;   // the reply to every read event after the first
};

int callback(int event, void* record, void* data)
{
    auto* ev = static_cast<Events*>(data);
    if (event != BACK_EVT_PROGRESS)
        return EVR_UNKNOWN_EVENT;
    auto* p = static_cast<BackProgressBlock*>(record);
    u64 bytes = ((u64)p->bytesHigh << 32) | p->bytesLow;
    if (p->phase == BACK_PHASE_READ) {
        EXPECT_EQ(p->dataKind, BACK_DATA_INTO_COMPRESSOR);
        ++ev->reads;
        ev->readBytes += bytes;
        return ev->reads > 1 ? ev->laterReadReply : EVR_GO_ON;
    }
    EXPECT_EQ(p->phase, BACK_PHASE_DATA_SENT);
    bool first = ev->plainVerbs + ev->compressedVerbs == 0;
    (p->dataKind == BACK_DATA_COMPRESSED ? ev->compressedVerbs : ev->plainVerbs)++;
    ev->verbBytes += bytes;
    if (first && ev->onFirstVerb)
        return ev->onFirstVerb();
    return EVR_GO_ON;
}

class SendDataTest : public StandInSessionFixture {
protected:
    SendDataTest() : StandInSessionFixture("senddata_test") {}
    void configure(standin::StandInConfig& config) override
    {
        standin::SvPolicySet set;
        set.node = "NODE1";
        standin::SvMgmtClass mc;
        mc.name = "STANDARD";
        mc.id = CLASS;
        // The copy groups the objects are sent with.
        mc.hasBackup = mc.hasArchive = true;
        mc.backup.id = mc.archive.id = GROUP;
        set.classes.push_back(mc);
        config.policySets.push_back(set);
    }
    void SetUp() override
    {
        StandInSessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        addNodeFileSpace(*srv_, "NODE1", FS, "/data");
        src_ = core_.dir() + "/src";
        dst_ = core_.dir() + "/dst";
        ASSERT_EQ(mkdir(src_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((src_ + "/d").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dst_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dst_ + "/d").c_str(), 0700), 0);
        savedFlags_ = {trTestVec[TST_CONFIRMINIT], trTestVec[TST_CONFIRMTXNTIME], trTestVec[TST_SENDVERBSIZE],
                       trTestVec[TST_NODATA]};
        savedClock_ = kxSetConfirmTestClock(confirmNow);
    }
    void TearDown() override
    {
        trTestVec[TST_CONFIRMINIT] = savedFlags_[0];
        trTestVec[TST_CONFIRMTXNTIME] = savedFlags_[1];
        trTestVec[TST_SENDVERBSIZE] = savedFlags_[2];
        trTestVec[TST_NODATA] = savedFlags_[3];
        kxSetConfirmTestClock(savedClock_);
        StandInSessionFixture::TearDown();
    }

    struct Sent {
        int rc = -1;
        SdObject obj{};
        attrib attr{};
        u32 confirms = 0;
    };
    // Sends the object of src_/d/<name> in its own transaction, committed
    // when the send succeeded, rolled back otherwise. A Confirm is due after
    // a second and then not for a minute.
    Sent send(const std::string& name, u32 kind, u8 compress, u32 compressAlways, Events& ev)
    {
        Sent s;
        Spec spec = makeSpec(src_, "/" + name);
        EXPECT_EQ(fioGetAttrib(spec.get(), &s.attr, 0), 0);
        s.attr.classId = CLASS;
        s.attr.copyGroupId = GROUP;
        trTestVec[TST_CONFIRMINIT] = TestFlagEntry{1, 1};
        trTestVec[TST_CONFIRMTXNTIME] = TestFlagEntry{1, 60};
        ConfirmSettings* cs = kxCreateConfirmSettings(compress != 0, 0, sess_->sessGetBool(sess_, SESS_EXTENDED_VERBS));
        kxSetupConfirmThresholds(cs);
        kxInitNumberOfConfirmsDone(cs);
        kxStartTxnConfirmTimer(cs);
        s.obj.kind = kind;
        s.obj.spec = spec.get();
        s.obj.attr = &s.attr;
        s.obj.description = "kept";
        s.obj.compress = compress;
        s.obj.mountWait = 1;
        EXPECT_EQ(cuBeginTxn(sess_), 0);
        s.rc = sdSendObj(sess_, &s.obj, callback, &ev, cs, compressAlways, nullptr);
        s.confirms = kxGetNumberOfConfirmsDone(cs);
        kxDestroyConfirmSettings(cs);
        u8 vote = s.rc == 0 ? CU_VOTE_COMMIT : CU_VOTE_ABORT, reason = 0;
        EXPECT_EQ(cuEndTxn(sess_, &vote, &reason), 0);
        return s;
    }

    // The one stored object and its data as ObjRtrv gives it back.
    Bytes fetch(standin::StoredObject* stored)
    {
        auto objs = standin::objStore(*srv_).objects();
        EXPECT_EQ(objs.size(), 1u);
        if (objs.size() != 1)
            return {};
        *stored = objs[0];
        Bytes data;
        EXPECT_EQ(cuBeginTxn(sess_), 0);
        EXPECT_EQ(cuObjRtrv(sess_, &stored->id, 1, stored->archive ? CU_REPOS_ARCHIVE : CU_REPOS_BACKUP,
                            CU_RTRV_MOUNT_WAIT),
                  0);
        auto v = std::make_unique<CuRestVerb>();
        for (;;) {
            int rc = cuGetRestoreVerb(sess_, CU_STREAM_QUERY, v.get());
            EXPECT_EQ(rc, 0);
            if (rc != 0 || v->kind == CU_RV_ENDTXN)
                return data;
            if (v->kind == CU_RV_DATA)
                data.insert(data.end(), v->data, v->data + v->dataLen);
        }
    }

    // Rebuilds dst_/d/<name> from the data behind its compression byte
    // through the object data stream; the restored file's bytes.
    Bytes rebuild(const std::string& name, const Bytes& data, const attrib& attr)
    {
        if (data.empty())
            return {};
        Bytes stream(data.begin() + 1, data.end());
        if (data[0] == SD_COMPRESSED) {
            stream = expand(stream);
        } else {
            EXPECT_EQ(data[0], SD_PLAIN);
        }
        Spec spec = makeSpec(dst_, "/" + name);
        FioHandle* h = nullptr;
        EXPECT_EQ(fioOpen(spec.get(), &attr, FIO_MODE_REPLACE, nullptr, &h), 0);
        if (h == nullptr)
            return {};
        for (size_t at = 0; at < stream.size(); at += 10000) { // pieces of any size
            u32 n = (u32)std::min<size_t>(10000, stream.size() - at), taken = 0;
            EXPECT_EQ(fioWrite(h, stream.data() + at, n, &taken), 0);
        }
        EXPECT_EQ(fioClose(h), 0);
        return readBytes(dst_ + "/d/" + name);
    }

    // Incoming verbs of the given code in the stand-in's log.
    std::vector<u32> inLengths(u32 code)
    {
        std::vector<u32> out;
        for (const standin::VerbLogEntry& e : srv_->log().entries())
            if (e.dir == standin::LogDir::In && e.code == code)
                out.push_back(e.length);
        return out;
    }

    std::string src_, dst_;
    std::vector<TestFlagEntry> savedFlags_;
    ConfirmClockFn savedClock_ = nullptr;
};

TEST(SendDataEstimate, SizeEstimateRoundsTheStreamUpAndGrowsOnRequest)
{
    struct Case {
        u32 kind;
        u64 size;
        u16 type;
        u32 grow;
        u64 want;
    } cases[] = {
        {SD_KIND_FILE, 0, ATTRIB_TYPE_FILE, 0, 0},          // nothing to send
        {SD_KIND_FILE, 1, ATTRIB_TYPE_FILE, 0, 1024},       // stream estimate 11
        {SD_KIND_FILE, 1013, ATTRIB_TYPE_FILE, 0, 1024},    // 1,023
        {SD_KIND_FILE, 1014, ATTRIB_TYPE_FILE, 0, 2048},    // 1,024
        {SD_KIND_FILE, 1, ATTRIB_TYPE_FILE, 1, 1024 + 102400},
        {SD_KIND_FILE, 5ull << 32, ATTRIB_TYPE_FILE, 0, ((5ull << 32) + 11 + 1023) / 1024 * 1024}, // no 32-bit cut
        {SD_KIND_DIR, 4096, ATTRIB_TYPE_DIR, 0, 0},          // a directory without a list has no data
        {SD_KIND_SYMLINK, 7, ATTRIB_TYPE_FILE, 0, 7},
        {SD_KIND_ARCH_SYMLINK, 7, ATTRIB_TYPE_FILE, 1, 7 + 1024},
    };
    for (const Case& c : cases) {
        attrib a{};
        a.size = c.size;
        a.type = c.type;
        EXPECT_EQ(sdSizeEstimate(c.kind, &a, c.grow), c.want) << c.kind << " " << c.size;
    }
    TestFlagEntry saved = trTestVec[TST_NODATA];
    trTestVec[TST_NODATA] = TestFlagEntry{1, 0};
    attrib a{};
    a.size = 5000;
    a.type = ATTRIB_TYPE_FILE;
    EXPECT_EQ(sdSizeEstimate(SD_KIND_FILE, &a, 0), 0u);
    trTestVec[TST_NODATA] = saved;
}

TEST(SendDataEstimate, DataVerbSize)
{
    TestFlagEntry saved = trTestVec[TST_SENDVERBSIZE];
    struct Case {
        u8 on;
        u32 value;
        u32 ext;
        u32 want;
    } cases[] = {
        {0, 0, 0, 32764},     {0, 0, 1, 65536},        {1, 8, 1, 8192}, {1, 8, 0, 32764},
        {1, 1023, 1, 1047552}, {1, 1024, 1, 65536}, // 1,048,576 is not below the limit
        {1, 0, 1, 65536},                          // no room at all keeps the default
    };
    for (const Case& c : cases) {
        trTestVec[TST_SENDVERBSIZE] = TestFlagEntry{c.on, c.value};
        EXPECT_EQ(sdDataVerbSize(c.ext), c.want) << (int)c.on << " " << c.value << " " << c.ext;
    }
    trTestVec[TST_SENDVERBSIZE] = saved;
}

// Files of many sizes and kinds of content, plain and compressed, over Data
// and ExtendedData verbs: each restored file equals its original.
TEST_F(SendDataTest, FilesComeBackByteForByte)
{
    struct Case {
        const char* name;
        std::function<Bytes(size_t room)> content; // room: payload of one data verb
        u8 compress;
        u32 compressAlways;
        u8 wantByte; // compression byte stored
        bool waitForConfirm = false; // the first data verb takes longer than the initial interval
    } cases[] = {
        {"empty", [](size_t) { return Bytes{}; }, 0, 0, 0},
        {"one", [](size_t) { return Bytes{'x'}; }, 0, 0, SD_PLAIN},
        {"oneverb", [](size_t room) { return randomBytes(room - 1 - STREAM_OVERHEAD, 1); }, 0, 0, SD_PLAIN},
        {"oneverbplus", [](size_t room) { return randomBytes(room - STREAM_OVERHEAD, 2); }, 0, 0, SD_PLAIN},
        {"big", [](size_t) { return randomBytes(3 * 1024 * 1024 + 5, 3); }, 0, 0, SD_PLAIN, true},
        {"text", [](size_t) { return logText(3 * 1024 * 1024 + 7); }, SD_COMPRESSED, 0, SD_COMPRESSED, true},
        {"onec", [](size_t) { return Bytes{'y'}; }, SD_COMPRESSED, 1, SD_COMPRESSED},
        {"smallrandom", [](size_t) { return randomBytes(5000, 4); }, SD_COMPRESSED, 0, SD_PLAIN}, // grew: plain
        {"always", [](size_t) { return randomBytes(300000, 5); }, SD_COMPRESSED, 1, SD_COMPRESSED},
    };
    for (bool large : {false, true}) {
        openSession(large);
        const size_t room = large ? SD_EXT_DATA_VERB_SIZE : SD_DATA_VERB_SIZE;
        const u32 verbCode = large ? VB_EXTENDED_DATA : VB_DATA;
        const u32 hdr = large ? VB_EXT_HDR_LEN : VB_HDR_LEN;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (large ? " extended" : " plain verbs"));
            standin::objStore(*srv_).clear();
            srv_->log().clear();
            Bytes raw = c.content(room);
            writeBytes(src_ + "/d/" + c.name, raw);
            Events ev;
            if (c.waitForConfirm) {
                ev.onFirstVerb = [] {
                    g_confirmNow += 1.0; // the Confirm falls due
                    return EVR_GO_ON;
                };
            }
            Sent s = send(c.name, SD_KIND_FILE, c.compress, c.compressAlways, ev);
            ASSERT_EQ(s.rc, 0);

            standin::StoredObject stored;
            Bytes data = fetch(&stored);
            EXPECT_EQ(stored.size, sdSizeEstimate(SD_KIND_FILE, &s.attr, 0));
            EXPECT_EQ(s.obj.bytesSent, data.size());
            std::vector<u32> verbs = inLengths(verbCode);
            EXPECT_EQ(ev.plainVerbs + ev.compressedVerbs, verbs.size());
            u64 onWire = 0;
            for (u32 len : verbs) {
                EXPECT_LE(len, hdr + room);
                onWire += len;
            }
            EXPECT_EQ(ev.verbBytes, onWire);
            if (raw.empty()) {
                EXPECT_TRUE(data.empty()) << "the insert verb only";
                continue;
            }
            ASSERT_FALSE(data.empty());
            EXPECT_EQ(data[0], c.wantByte);
            if (c.wantByte == SD_PLAIN) {
                EXPECT_EQ(ev.compressedVerbs, 0u);
                EXPECT_EQ(s.obj.rawBytes, s.obj.bytesSent);
                EXPECT_EQ(data.size(), 1 + STREAM_OVERHEAD + raw.size());
            } else {
                EXPECT_EQ(ev.plainVerbs, 0u);
                EXPECT_EQ(s.obj.rawBytes, STREAM_OVERHEAD + raw.size());
                EXPECT_EQ(ev.readBytes, s.obj.rawBytes);
            }
            if (std::string(c.name) == "oneverb") {
                EXPECT_EQ(verbs.size(), 1u);
            }
            if (std::string(c.name) == "oneverbplus") {
                EXPECT_EQ(verbs.size(), 2u);
            }
            if (c.waitForConfirm) {
                EXPECT_EQ(s.confirms, 1u) << "the due Confirm went between the data verbs";
            } else {
                EXPECT_LE(s.confirms, 1u) << "then not again for a minute";
            }
            EXPECT_EQ(inLengths(VB_CONFIRM).size(), s.confirms);
            EXPECT_TRUE(rebuild(c.name, data, s.attr) == raw);
        }
    }
}

// A file with a hole in the middle reads back as zeros there.
TEST_F(SendDataTest, SparseFileComesBackWithItsHole)
{
    openSession(true);
    std::string path = src_ + "/d/sparse";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    Bytes head = randomBytes(5000, 7), tail = randomBytes(3000, 8);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), (ssize_t)head.size());
    const off_t tailAt = 4 * 1024 * 1024;
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), tailAt), (ssize_t)tail.size());
    close(fd);
    Bytes raw(tailAt + tail.size(), 0);
    std::copy(head.begin(), head.end(), raw.begin());
    std::copy(tail.begin(), tail.end(), raw.begin() + tailAt);

    for (u8 compress : {(u8)0, SD_COMPRESSED}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        standin::objStore(*srv_).clear();
        Events ev;
        Sent s = send("sparse", SD_KIND_FILE, compress, 0, ev);
        ASSERT_EQ(s.rc, 0);
        standin::StoredObject stored;
        Bytes data = fetch(&stored);
        ASSERT_FALSE(data.empty());
        EXPECT_EQ(data[0], compress);
        EXPECT_TRUE(rebuild("sparse", data, s.attr) == raw);
    }
}

// A symbolic link is one Data verb with its text, also on an extended
// session; archived links go in ArchIns.
TEST_F(SendDataTest, SymbolicLinkSendsItsTextInOneDataVerb)
{
    const std::string target = "../some/where/else.txt";
    ASSERT_EQ(symlink(target.c_str(), (src_ + "/d/link").c_str()), 0);
    for (bool large : {false, true}) {
        for (u32 kind : {SD_KIND_SYMLINK, SD_KIND_ARCH_SYMLINK}) {
            SCOPED_TRACE(std::to_string(kind) + (large ? " extended" : ""));
            openSession(large);
            standin::objStore(*srv_).clear();
            srv_->log().clear();
            Events ev;
            Sent s = send("link", kind, SD_COMPRESSED, 0, ev);
            ASSERT_EQ(s.rc, 0);
            standin::StoredObject stored;
            Bytes data = fetch(&stored);
            EXPECT_EQ(stored.archive, kind == SD_KIND_ARCH_SYMLINK);
            EXPECT_EQ(std::string(data.begin(), data.end()), target) << "no compression byte";
            EXPECT_EQ(inLengths(VB_DATA), std::vector<u32>{(u32)(VB_HDR_LEN + target.size())});
            EXPECT_TRUE(inLengths(VB_EXTENDED_DATA).empty());
            EXPECT_EQ(s.obj.bytesSent, VB_HDR_LEN + target.size());
            EXPECT_EQ(s.obj.rawBytes, s.obj.bytesSent);
            EXPECT_EQ(ev.plainVerbs, 1u);
        }
    }
}

// Appending to the file while it goes out gives 153 and the fresh
// attributes in the item; compression that outgrows the data after the
// first verb gives 155; a stop reply ends the send with that reply.
TEST_F(SendDataTest, ChangedGrownAndStoppedSends)
{
    openSession(false);
    const std::string path = src_ + "/d/f";
    // A time within one second that the test gives the file, and a later
    // one in the same second: the whole-second time and the size stay.
    const timespec sameSecond[2] = {{1700000000, 100000000}, {1700000000, 900000000}};
    auto setMtime = [&](const timespec& t) {
        timespec times[2] = {{0, UTIME_OMIT}, t};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    struct Case {
        const char* what;
        Bytes raw;
        u8 compress;
        bool append;
        int reply;
        int want;
        bool rewrite = false;           // rewritten in place, same size, within the second
        int laterReadReply = EVR_GO_ON; // reply to the compressor's later read events
    } cases[] = {
        {"appended", randomBytes(200000, 9), 0, true, EVR_GO_ON, SD_RC_CHANGED},
        {"appended compressed", logText(400000), SD_COMPRESSED, true, EVR_GO_ON, SD_RC_CHANGED},
        {"grew after the first verb", randomBytes(200000, 9), SD_COMPRESSED, false, EVR_GO_ON,
         SD_RC_COMPRESSION_GREW},
        {"stopped", randomBytes(200000, 9), 0, false, EVR_STOP, EVR_STOP},
        // A reply of 0 is no "go on": the send stops with 131, as for a reply
        // the raise point does not accept, and nothing is committed.
        {"data reply 0", randomBytes(200000, 9), 0, false, 0, EVR_UNKNOWN_EVENT},
        {"data reply 0 compressed", logText(400000), SD_COMPRESSED, false, 0, EVR_UNKNOWN_EVENT},
        {"read reply 0 compressed", logText(400000), SD_COMPRESSED, false, EVR_GO_ON, EVR_UNKNOWN_EVENT, false, 0},
        {"other data reply", randomBytes(200000, 9), 0, false, 7, 7},
        {"rewritten in place", randomBytes(200000, 9), 0, false, EVR_GO_ON, SD_RC_CHANGED, true},
        {"rewritten in place compressed", logText(400000), SD_COMPRESSED, false, EVR_GO_ON, SD_RC_CHANGED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes& raw = c.raw;
        writeBytes(path, raw);
        setMtime(sameSecond[0]);
        Events ev;
        ev.laterReadReply = c.laterReadReply;
        ev.onFirstVerb = [&] {
            if (c.append) {
                std::ofstream out(path, std::ios::binary | std::ios::app);
                out << "more";
            }
            if (c.rewrite) {
                std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
                out.seekp(0);
                out << "new data over the old";
                out.close();
                setMtime(sameSecond[1]);
            }
            return c.reply;
        };
        Sent s = send("f", SD_KIND_FILE, c.compress, 0, ev);
        EXPECT_EQ(s.rc, c.want);
        if (c.reply != EVR_GO_ON) {
            EXPECT_EQ(ev.plainVerbs + ev.compressedVerbs, 1u) << "the send stops at the reply";
        }
        if (c.laterReadReply != EVR_GO_ON) {
            EXPECT_EQ(ev.reads, 2u) << "the send stops at the reply";
        }
        EXPECT_EQ(s.attr.size, raw.size() + (c.append ? 4 : 0)) << "the item's attributes";
        EXPECT_EQ(s.attr.classId, CLASS) << "kept across the fresh read";
        if (c.laterReadReply == EVR_GO_ON) {
            EXPECT_GT(s.obj.bytesSent, 0u);
        }
        EXPECT_TRUE(standin::objStore(*srv_).objects().empty()) << "rolled back";
    }
}

// A compressor failure other than its end of stream is the send's result,
// never a finished send: here the compressor refuses an output buffer too
// small for it, before anything is sent.
TEST_F(SendDataTest, ACompressorErrorIsReturned)
{
    openSession(false);
    writeBytes(src_ + "/d/f", logText(50000));
    Spec spec = makeSpec(src_, "/f");
    attrib attr{};
    ASSERT_EQ(fioGetAttrib(spec.get(), &attr, 0), 0);
    FioHandle* h = nullptr;
    ASSERT_EQ(fioOpen(spec.get(), &attr, FIO_MODE_READ, nullptr, &h), 0);
    Events ev;
    const BackupEventSink sink{callback, &ev};
    u64 raw = 0, sent = 0;
    const u32 tooSmall = CM_MIN_COMPRESS_OUTPUT; // one byte goes to the compression byte
    EXPECT_EQ(CompressedFileSend(sess_, h, sess_->sessGetBufferP(sess_), SD_COMPRESSED, 0, &sink, &raw, &sent,
                                 tooSmall, nullptr),
              RC_INVALID_PARM);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(ev.compressedVerbs, 0u);
    EXPECT_EQ(fioClose(h), 0);
    EXPECT_TRUE(inLengths(VB_DATA).empty());
}

// A directory goes as an insert of object type 2 without data; an
// attribute update as BackUpd with the attribute record; a kind outside
// the sender's is refused before anything is sent.
TEST_F(SendDataTest, DirectoryAttributeUpdateAndForeignKind)
{
    openSession(false);
    ASSERT_EQ(mkdir((src_ + "/d/sub").c_str(), 0700), 0);
    Events ev;
    Sent s = send("sub", SD_KIND_DIR, SD_COMPRESSED, 0, ev);
    ASSERT_EQ(s.rc, 0);
    auto objs = standin::objStore(*srv_).objects();
    ASSERT_EQ(objs.size(), 1u);
    EXPECT_EQ(objs[0].type, CU_OBJ_DIR);
    EXPECT_TRUE(objs[0].data.empty());
    EXPECT_EQ(objs[0].objInfo.size(), NETATTRIB_LEN);
    EXPECT_TRUE(inLengths(VB_DATA).empty());

    writeBytes(src_ + "/d/f", Bytes{'a', 'b'});
    srv_->log().clear();
    s = send("f", SD_KIND_ATTR_UPDATE, 0, 0, ev);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(inLengths(VB_BackUpd).size(), 1u);
    EXPECT_TRUE(inLengths(VB_DATA).empty());

    srv_->log().clear();
    s = send("f", 5, 0, 0, ev);
    EXPECT_EQ(s.rc, RC_UNEXPECTED);
    EXPECT_TRUE(inLengths(VB_BackIns).empty() && inLengths(VB_BackDel).empty());
}

} // namespace
