// Objects go to the storage-server stand-in the way the client's object
// sender puts them on the wire (the insert verb, then the data in Data
// verbs, or in ExtendedData verbs on a session with extended verbs, with a
// Confirm between them now and then; LZW-compressed data behind its
// compression byte) and are committed with EndTxn; then they come back from
// the stand-in's object store byte for byte, by id through ObjRtrv and by
// name through NoQueryRestore. An object of a transaction that was rolled
// back is not there to restore.
// test-label: server
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "protocol/attrnet.h"
#include "protocol/cuobj.h"
#include "protocol/curst.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/lzw.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/optblock.h"
#include "runtime/util.h"
#include "tests/protocol/sessionkit.h"
#include "testserver/standin.h"
#include "testserver/svfs.h"
#include "testserver/svobj.h"
#include "unixware/pstcp.h"
#include "tests/support/testbytes.h"
#include "tests/support/testspec.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<u8>;
using standin::StandIn;

constexpr u32 FS = 3, CLASS = 11, GROUP = 21;
constexpr const char* CLASS_NAME = "STANDARD";
// Payload bytes of one data verb, as the object sender cuts them.
constexpr size_t DATA_VERB_ROOM = 32764, EXTENDED_DATA_VERB_ROOM = 65536;
// The compression byte in front of an object's data.
constexpr u8 PLAIN = 0, COMPRESSED = 2;
// The sender keeps the session alive with a Confirm after this many data verbs.
constexpr size_t CONFIRM_EVERY = 7;

Spec makeSpec(const std::string& hl, const std::string& ll)
{
    Spec s(fmNewFileSpec("/", hl.c_str(), ll.c_str()));
    fmSetfsID(s.get(), FS);
    return s;
}

Bytes attrRecord(u64 size)
{
    attrib a{};
    a.format = ATTRIB_FORMAT_THIS_PLATFORM;
    a.source = ATTRIB_SOURCE_LOCAL;
    a.size = size;
    a.type = ATTRIB_TYPE_FILE | ATTRIB_TYPE_ORDINARY;
    a.version = 2;
    a.mode = 0100644;
    a.uid = 501;
    a.gid = 100;
    a.mtime = 1700000000;
    Bytes rec(NETATTRIB_LEN);
    AttribToNet(rec.data(), &a);
    AttribDepToNetDep(rec.data() + NETATTRIB_HEAD_LEN, &a);
    return rec;
}

// Runs a compressor or an expander over the whole input by its calling
// rules; the rc of the data call that failed, or 0.
template <typename Obj, typename Fn> int lzwRun(Obj* obj, Fn data, const Bytes& in, Bytes& out)
{
    u8 buf[4096];
    const u8* next = in.empty() ? nullptr : in.data();
    u32 left = (u32)in.size();
    for (;;) {
        u32 produced = 0, status = 0;
        int rc = data(obj, next, left, buf, sizeof buf, &produced, &status);
        if (rc == RC_FINISHED)
            return 0;
        if (rc != 0)
            return rc;
        if (status == CM_STATUS_OUTPUT_READY) {
            out.insert(out.end(), buf, buf + produced);
        } else {
            next = nullptr; // all input taken: end the stream
            left = 0;
        }
    }
}

Bytes compress(const Bytes& raw)
{
    CompressionObj* c = cmNewCompression();
    Bytes out;
    EXPECT_EQ(c->cmInitCompress(c, CM_COMPRESS_MAX_BITS), 0);
    EXPECT_EQ(lzwRun(c, c->cmCompressData, raw, out), 0);
    cmDeleteCompression(c);
    return out;
}

Bytes expand(const Bytes& stream)
{
    ExpansionObj* x = cmNewExpansion();
    Bytes out;
    EXPECT_EQ(x->cmInitExpand(x, CM_EXPAND_MAX_BITS), 0);
    EXPECT_EQ(lzwRun(x, x->cmExpandData, stream, out), 0);
    cmDeleteExpansion(x);
    return out;
}

struct Obj {
    const char* ll;
    bool archive;
    size_t size;
    bool compressed;
};

Bytes contentOf(const Obj& o, u32 seed)
{
    return o.compressed ? logText(o.size) : randomBytes(o.size, seed);
}

class RestoreRoundTrip : public StandInSessionFixture {
protected:
    RestoreRoundTrip() : StandInSessionFixture("restore_e2e_test") {}
    void configure(standin::StandInConfig& config) override
    {
        standin::SvPolicySet set;
        set.node = "NODE1";
        standin::SvMgmtClass mc;
        mc.name = CLASS_NAME;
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
    }

    // Sends the object inside the open transaction as the object sender
    // does; returns the payload bytes its data verbs carried.
    Bytes send(const Obj& o, const Bytes& raw)
    {
        Spec spec = makeSpec("/data", o.ll);
        Bytes rec = attrRecord(raw.size());
        u64 estimate = raw.empty() ? 0 : (raw.size() + 1 + 1023) / 1024 * 1024;
        int rc = o.archive ? cuArchIns(sess_, spec.get(), CU_OBJ_FILE, CLASS, GROUP, "alice", "kept", rec.data(),
                                       (u16)rec.size(), estimate, 0)
                           : cuBackIns(sess_, spec.get(), CU_OBJ_FILE, CLASS, GROUP, "alice", rec.data(),
                                       (u16)rec.size(), estimate, 0);
        EXPECT_EQ(rc, 0);
        if (estimate == 0)
            return {}; // the insert verb only
        Bytes payload{o.compressed ? COMPRESSED : PLAIN};
        Bytes body = o.compressed ? compress(raw) : raw;
        payload.insert(payload.end(), body.begin(), body.end());
        bool extended = sess_->sessGetBool(sess_, SESS_EXTENDED_VERBS) != 0;
        size_t room = extended ? EXTENDED_DATA_VERB_ROOM : DATA_VERB_ROOM;
        u8* verb = sess_->sessGetBufferP(sess_);
        size_t verbs = 0;
        for (size_t at = 0; at < payload.size(); at += room) {
            size_t n = std::min(room, payload.size() - at);
            size_t hdr = extended ? VB_EXT_HDR_LEN : VB_HDR_LEN;
            if (extended) {
                SetTwo(verb, 0);
                verb[2] = VB_CODE_EXTENDED;
                verb[3] = VB_MAGIC;
                SetFour(verb + 4, VB_EXTENDED_DATA);
                SetFour(verb + 8, (u32)(hdr + n));
            } else {
                cuSetHeader(verb, (u16)(hdr + n), VB_DATA);
            }
            std::memcpy(verb + hdr, payload.data() + at, n);
            EXPECT_EQ(sess_->sessSendVerb(sess_, verb), 0);
            if (++verbs % CONFIRM_EVERY == 0) {
                EXPECT_EQ(cuConfirm(sess_), 0);
            }
        }
        return payload;
    }

    u8 endTxn(u8 vote)
    {
        u8 reason = 0;
        EXPECT_EQ(cuEndTxn(sess_, &vote, &reason), 0);
        return vote;
    }

    // ObjRtrv of the ids: each object's data by id and its EndObjData
    // status; the stream's EndTxn vote.
    struct Retrieved {
        std::map<u64, Bytes> data;
        std::map<u64, u8> status;
        u8 vote = 0;
    };
    Retrieved retrieve(std::vector<u64> ids, u8 repository)
    {
        Retrieved r;
        EXPECT_EQ(cuBeginTxn(sess_), 0);
        EXPECT_EQ(cuObjRtrv(sess_, ids.data(), (u16)ids.size(), repository, CU_RTRV_MOUNT_WAIT), 0);
        auto v = std::make_unique<CuRestVerb>();
        u64 current = 0;
        for (;;) {
            int rc = cuGetRestoreVerb(sess_, CU_STREAM_QUERY, v.get());
            EXPECT_EQ(rc, 0);
            if (rc != 0)
                return r;
            switch (v->kind) {
            case CU_RV_BEGINOBJDATA:
                current = v->objId;
                r.data[current];
                break;
            case CU_RV_DATA:
                r.data[current].insert(r.data[current].end(), v->data, v->data + v->dataLen);
                break;
            case CU_RV_ENDOBJDATA:
                r.status[v->objId] = v->status;
                break;
            case CU_RV_ENDTXN:
                r.vote = v->vote;
                return r;
            default:
                ADD_FAILURE() << "verb " << v->code << " in the stream";
                return r;
            }
        }
    }

    // NoQueryRestore of the active backups matching the low-level pattern:
    // the objects streamed, in order, and the server's code.
    struct Restored {
        std::string name, mgmtClass;
        u64 size = 0; // from the attribute record
        Bytes data;
    };
    std::vector<Restored> restoreByName(const char* ll, int& code)
    {
        std::vector<Restored> out;
        Spec spec = makeSpec("/data", ll);
        OptionsInfo oi{};
        oi.objectSelector = OI_SELECT_BOTH;
        oi.mountWait = OI_MOUNT_WAIT_NONE;
        oi.restoreOption1 = OI_RESTORE_OPTION1;
        EXPECT_EQ(cuNoQryRestore(sess_, spec.get(), "NODE1", "alice", &oi, 0, nullptr, 0, nullptr), 0);
        auto v = std::make_unique<CuRestVerb>();
        for (;;) {
            int rc = cuGetRestoreVerb(sess_, CU_STREAM_NOQUERY, v.get());
            EXPECT_EQ(rc, 0);
            if (rc != 0)
                return out;
            switch (v->kind) {
            case CU_RV_BACKINSNORM:
                out.push_back({std::string(v->hl) + v->ll, v->mgmtClass, v->attr.size, {}});
                break;
            case CU_RV_DATA:
                out.back().data.insert(out.back().data.end(), v->data, v->data + v->dataLen);
                break;
            case CU_RV_ENDOBJDATA:
                break;
            case CU_RV_ENDNOQUERYRESTORE:
                code = v->serverCode;
                return out;
            default:
                ADD_FAILURE() << "verb " << v->code << " in the stream";
                return out;
            }
        }
    }

};

TEST_F(RestoreRoundTrip, CommittedObjectsComeBackByteForByteAndRolledBackOnesNot)
{
    const Obj objects[] = {
        {"/empty", false, 0, false},                 // size estimate 0: the insert verb alone
        {"/small.txt", false, 100, false},
        {"/big.bin", false, 3 * 1024 * 1024 + 17, false}, // many data verbs and Confirms between them
        {"/app.log", false, 700000, true},           // LZW-compressed
        {"/kept.tar", true, 70000, false},           // an archive copy
    };
    for (bool large : {false, true}) {
        SCOPED_TRACE(large ? "ExtendedData verbs" : "Data verbs");
        openSession(large);
        standin::objStore(*srv_).clear();

        std::map<std::string, Bytes> raw, sent; // by name
        ASSERT_EQ(cuBeginTxn(sess_), 0);
        for (const Obj& o : objects) {
            raw[o.ll] = contentOf(o, (u32)o.size);
            sent[o.ll] = send(o, raw[o.ll]);
        }
        ASSERT_EQ(endTxn(CU_VOTE_COMMIT), CU_VOTE_COMMIT);
        ASSERT_EQ(cuBeginTxn(sess_), 0);
        const Obj rolledBack = {"/rolled.back", false, 50000, false};
        send(rolledBack, contentOf(rolledBack, 9));
        ASSERT_EQ(endTxn(CU_VOTE_ABORT), CU_VOTE_ABORT);

        std::map<u64, std::string> names; // by id
        std::map<std::string, u64> ids;   // by name
        std::vector<u64> backups, archives;
        for (const standin::StoredObject& o : standin::objStore(*srv_).objects()) {
            names[o.id] = "/" + o.ll;
            ids[names[o.id]] = o.id;
            (o.archive ? archives : backups).push_back(o.id);
        }
        ASSERT_EQ(names.size(), std::size(objects)) << "the rolled-back object is not stored";

        // By id; the archive copy from the archive repository only.
        Retrieved r = retrieve(backups, CU_REPOS_BACKUP);
        EXPECT_EQ(r.vote, CU_VOTE_COMMIT);
        Retrieved a = retrieve(archives, CU_REPOS_ARCHIVE);
        r.data.insert(a.data.begin(), a.data.end());
        r.status.insert(a.status.begin(), a.status.end());
        EXPECT_EQ(r.data.size(), names.size());
        for (const auto& [id, name] : names) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(r.data[id] == sent[name]) << r.data[id].size() << " bytes of " << sent[name].size();
            EXPECT_EQ(r.status[id], sent[name].empty() ? CU_OBJDATA_NO_DATA : CU_OBJDATA_COMPLETE);
        }
        Bytes& packed = r.data[ids["/app.log"]];
        ASSERT_FALSE(packed.empty());
        EXPECT_EQ(packed[0], COMPRESSED);
        EXPECT_TRUE(expand(Bytes(packed.begin() + 1, packed.end())) == raw["/app.log"]) << "expands to the file";

        // By name: the backups, with their class and attributes.
        int code = -1;
        std::vector<Restored> got = restoreByName("/*", code);
        EXPECT_EQ(code, CU_NQR_DONE);
        ASSERT_EQ(got.size(), backups.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const std::string& name = names[backups[i]];
            SCOPED_TRACE(name);
            EXPECT_EQ(got[i].name, "/data" + name);
            EXPECT_EQ(got[i].mgmtClass, CLASS_NAME);
            EXPECT_EQ(got[i].size, raw[name].size());
            EXPECT_TRUE(got[i].data == sent[name]);
        }
        got = restoreByName("/rolled*", code);
        EXPECT_EQ(code, CU_NQR_NOTHING_TO_RESTORE);
        EXPECT_TRUE(got.empty());
    }
}

} // namespace
