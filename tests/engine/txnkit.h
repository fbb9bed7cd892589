// Shared by the transaction-list tests: a session signed on to the stand-in
// with its policy set queried, local files to queue, items bound to the
// set's classes, an event recorder and counts of the verbs the stand-in saw.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/confirm.h"
#include "engine/txnlist.h"
#include "filesys/fioattr.h"
#include "filesys/fiostream.h"
#include "filesys/fmfspec.h"
#include "protocol/policy.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/timer.h"
#include "runtime/trace.h"
#include "tests/protocol/sessionkit.h"
#include "tests/support/testspec.h"
#include "testserver/svfault.h"
#include "testserver/svfs.h"
#include "testserver/svobj.h"
#include "testserver/svtxn.h"

namespace txnkit {

constexpr u32 FS = 3;
// Classes of the stand-in's policy set: id, backup group (id, destination,
// serialization), archive group.
constexpr u32 MC_STATIC = 11, MC_TAPE = 12, MC_SHSTATIC = 13, MC_SHDYNAMIC = 14, MC_DYNAMIC = 15,
              MC_NOBACKUP = 16, MC_REBOUND = 17;
constexpr u32 GROUP_OF(u32 mc) { return mc + 10; }
constexpr u32 ARCH_GROUP = 51;
// Verb codes the tests count at the stand-in.
constexpr u32 V_DATA = 7, V_CONFIRM = 9, V_BEGINTXN = 18, V_ENDTXN = 19, V_ARCHDEL = 136, V_ARCHINS = 137,
              V_BACKDEL = 140, V_BACKINS = 141, V_BACKREBIND = 144, V_BACKUPD = 145;

// What the callback saw.
struct Rec {
    int event;
    u32 kind;
    std::string name; // low-level name of the item, or the examined path
    int rc;
};

struct Events {
    std::vector<Rec> log;
    // Replies other than 140 (0 keeps 140).
    std::function<int(int event, void* record)> reply;
    int count(int event, const std::string& name = "") const
    {
        int n = 0;
        for (const Rec& r : log)
            n += r.event == event && (name.empty() || r.name == name);
        return n;
    }
    std::vector<int> rcs(int event, const std::string& name) const
    {
        std::vector<int> out;
        for (const Rec& r : log)
            if (r.event == event && r.name == name)
                out.push_back(r.rc);
        return out;
    }
};

inline int recordEvent(int event, void* record, void* data)
{
    auto* ev = static_cast<Events*>(data);
    Rec r{event, 0, "", 0};
    switch (event) {
    case BACK_EVT_SEND:
    case BACK_EVT_COMMITTED:
    case BACK_EVT_FAILED:
    case BACK_EVT_SENT:
    case BACK_EVT_MEDIA_WAIT: {
        auto* item = static_cast<TxnItem*>(record);
        r.kind = item->kind;
        r.name = item->spec != nullptr && item->spec->ll != nullptr ? item->spec->ll : "";
        r.rc = item->rc;
        break;
    }
    case BACK_EVT_EXAMINED: {
        auto* e = static_cast<BackExaminedRecord*>(record);
        r.name = std::string(e->spec->hl ? e->spec->hl : "") + (e->spec->ll ? e->spec->ll : "");
        break;
    }
    case BACK_EVT_ABANDONED:
        r.rc = (int)static_cast<BackAbandonRecord*>(record)->rc;
        break;
    default:
        break;
    }
    ev->log.push_back(r);
    if (ev->reply) {
        int reply = ev->reply(event, record);
        if (reply != 0)
            return reply;
    }
    return EVR_GO_ON;
}

inline standin::SvMgmtClass mgmtClass(const std::string& name, u32 id, u8 serialization, const std::string& dest,
                                      bool backup = true)
{
    standin::SvMgmtClass mc;
    mc.name = name;
    mc.id = id;
    mc.hasBackup = backup;
    mc.backup.name = "STANDARD";
    mc.backup.id = GROUP_OF(id);
    mc.backup.serialization = serialization;
    mc.backup.destination = dest;
    mc.hasArchive = true;
    mc.archive.name = "STANDARD";
    mc.archive.id = ARCH_GROUP;
    mc.archive.serialization = serialization;
    mc.archive.destination = "ARCHPOOL";
    return mc;
}

class TxnFixture : public StandInSessionFixture {
protected:
    explicit TxnFixture(const char* name) : StandInSessionFixture(name) {}

    void configure(standin::StandInConfig& config) override
    {
        standin::SvPolicySet set;
        set.node = "NODE1";
        set.defaultClass = "STANDARD";
        set.defaultId = MC_STATIC;
        set.classes.push_back(mgmtClass("STANDARD", MC_STATIC, 1, "DISKPOOL"));
        set.classes.push_back(mgmtClass("TAPECLASS", MC_TAPE, 1, "TAPEPOOL"));
        set.classes.push_back(mgmtClass("SHSTATIC", MC_SHSTATIC, 2, "DISKPOOL"));
        set.classes.push_back(mgmtClass("SHDYNAMIC", MC_SHDYNAMIC, 3, "DISKPOOL"));
        set.classes.push_back(mgmtClass("DYNAMIC", MC_DYNAMIC, 4, "DISKPOOL"));
        set.classes.push_back(mgmtClass("NOBACKUP", MC_NOBACKUP, 1, "DISKPOOL", false));
        set.classes.push_back(mgmtClass("REBOUND", MC_REBOUND, 1, "DISKPOOL"));
        config.policySets.push_back(set);
        config.nodes = {standin::NodeEntry{"NODE1", "secret", false, false, ""}};
        // Before the store's insert date: archive copies count as sent after it.
        config.serverDate = {0x07, 0xE8, 1, 1, 0, 0, 0};
    }

    void SetUp() override
    {
        StandInSessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        src_ = core_.dir() + "/src";
        ASSERT_EQ(mkdir(src_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((src_ + "/d").c_str(), 0700), 0);
        standin::SvFileSpace fs;
        fs.fsID = FS;
        fs.name = src_;
        standin::fsScript(*srv_).addFileSpace("NODE1", fs);
        saved_ = {trTestVec[TST_CONFIRMINIT], trTestVec[TST_CONFIRMTXNTIME], trTestVec[TST_ENDTXN]};
        reopenSecond_ = scSetReopenTestSecond(1);
        tcpSetTestWaits(TcpTestWaits{1, 1}); // a closed connection shows at once

        open();
    }
    void TearDown() override
    {
        tlDeleteTransaction(list_);
        list_ = nullptr;
        scSetReopenTestSecond(reopenSecond_);
        trTestVec[TST_CONFIRMINIT] = saved_[0];
        trTestVec[TST_CONFIRMTXNTIME] = saved_[1];
        trTestVec[TST_ENDTXN] = saved_[2];
        StandInSessionFixture::TearDown();
    }

    // A signed-on session with the node's policy set and reopen settings
    // that the test time-scaling turns into milliseconds.
    void open()
    {
        openSession(false);
        ASSERT_NE(sess_, nullptr);
        std::snprintf(opts_->machineName, sizeof opts_->machineName, "NODE1");
        opts_->commRestartDuration = 1;
        opts_->commRestartInterval = 1;
        std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret"); // signed on again
        PolicyObject* pol = sess_->sessGetPolicy(sess_);
        ASSERT_EQ(pol->psqSendQuery(pol, sess_, nullptr), 0);
    }

    // A new list on the session: type, most items, byte limit, verbose.
    TxnList* newList(u32 type, u16 maxItems = 20, u64 byteLimit = 1u << 30, u8 verbose = 4)
    {
        tlDeleteTransaction(list_);
        list_ = tlNewTransaction(sess_, recordEvent, 0, &ev_);
        EXPECT_NE(list_, nullptr);
        EXPECT_EQ(tlInitialzeEx(list_, byteLimit, maxItems, verbose), 0);
        EXPECT_EQ(tlInit(list_), 0);
        tlSetTxnType(list_, (u8)type);
        return list_;
    }

    void writeFile(const std::string& rel, size_t size, char fill = 'x')
    {
        std::ofstream out(src_ + rel, std::ios::binary | std::ios::trunc);
        std::string s(size, fill);
        for (size_t i = 0; i < size; ++i)
            s[i] = (char)('a' + (i * 7 + i / 13) % 26);
        out << s;
    }
    // The spec of src_<hl><ll>.
    Spec spec(const std::string& hl, const std::string& ll)
    {
        Spec s(fmNewFileSpec(src_.c_str(), hl.c_str(), ll.c_str()));
        fmSetfsID(s.get(), FS);
        return s;
    }
    // The local attributes bound to class mc (archive: its archive group).
    attrib bound(FileSpec* s, u32 mc, bool archive = false)
    {
        attrib a{};
        EXPECT_EQ(fioGetAttrib(s, &a, 0), 0);
        PolicyObject* pol = sess_->sessGetPolicy(sess_);
        MgmtClass* c = pol->psqGetMC_N(pol, mc, 0);
        EXPECT_NE(c, nullptr);
        a.boundClass = c;
        a.classId = mc;
        a.copyGroupId = archive ? ARCH_GROUP : GROUP_OF(mc);
        a.flags = (u8)((a.flags & ~ATTRIB_FLAG_BIND_MASK) | 2);
        return a;
    }
    // Queues d/<name> as a backed-up file of class mc.
    int backFile(const std::string& name, u32 mc = MC_STATIC, u32 kind = TL_KIND_FILE)
    {
        Spec s = spec("/d", "/" + name);
        attrib a = bound(s.get(), mc);
        return tlBackObj(list_, kind, s.get(), &a);
    }

    // Makes a Confirm due before the next data verb: the transaction timer
    // of the list's confirm settings is aged past any interval.
    void confirmDue()
    {
        if (list_ != nullptr && list_->confirm != nullptr && list_->confirm->txnTimer != nullptr)
            list_->confirm->txnTimer->start -= 24 * 3600;
    }

    // The stored objects of a low-level name (given with its delimiter; the
    // store keeps the delimiter with the high-level name).
    std::vector<standin::StoredObject> stored(const std::string& ll)
    {
        std::vector<standin::StoredObject> out;
        for (const standin::StoredObject& o : standin::objStore(*srv_).objects(false))
            if ("/" + o.ll == ll)
                out.push_back(o);
        return out;
    }
    size_t activeVersions(const std::string& ll)
    {
        size_t n = 0;
        for (const standin::StoredObject& o : stored(ll))
            n += !o.archive && o.active;
        return n;
    }

    std::string src_;
    Events ev_;
    TxnList* list_ = nullptr;
    std::vector<TestFlagEntry> saved_;
    u32 reopenSecond_ = 1000;
};

} // namespace txnkit
