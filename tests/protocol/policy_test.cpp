// The policy object: a policy set read from its item stream into the object
// (every field, the default, unknown and grace-period classes, the lookups
// by name and id, the sorted class list), the sets the parser refuses (two
// copy groups of a kind, no default class, hostile item lengths, each
// without reading past the items and without leaving a set), the code-set
// conversion of texts, the classes the options name (ARCHMC, DIRMC, the
// directory classes chosen by the rules, INCLUDE statements naming a class
// that does not exist), the query of another node, and the PSQry exchange
// with the stand-in, including replies it refuses while the session stays
// in step.
// test-label: server
#include <gtest/gtest.h>

#include "tests/support/testcore.h"
#include "tests/support/testsignon.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/policy.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/bvtmem.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/optaccess.h"
#include "runtime/optblock.h"
#include "runtime/optinclexcl.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "testserver/standin.h"
#include "testserver/svhandlers.h"
#include "testserver/svtxn.h"
#include "unixware/pstcp.h"
#include "tests/support/testfiles.h"

namespace {

using Bytes = std::vector<u8>;
using standin::HandlerResult;
using standin::LogDir;
using standin::StandIn;
using standin::SvCopyGroup;
using standin::SvMgmtClass;
using standin::SvPolicySet;
using standin::VerbBuilder;

constexpr u8 PING = 24;
constexpr u32 BEGINTXN = 18, ENDTXN = 19, CONFIRM = 9, CONFIRMRESP = 10, PSQRY = 160, PSQRYRESP = 161;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- Items built by the test itself ----

void put16(Bytes& b, u16 v)
{
    // Numbers go high byte first, so 2010 becomes 07 DA and 3000 becomes 0B B8. The byte lists
    // written by hand in the malformed cases below use the same order.
    b.push_back((u8)(v >> 8));
    b.push_back((u8)v);
}
Bytes item(u16 code, const Bytes& value)
{
    Bytes b;
    // The length counts the four-byte head as well as the value: a text of one character gives 5
    // and an empty value gives 4, the smallest well-formed length. A value above 65531 bytes would
    // wrap the u16.
    put16(b, (u16)(value.size() + 4));
    put16(b, code);
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
// The characters go without a terminating zero, so an empty text is an item with a head and no
// value.
Bytes text(u16 code, const std::string& t) { return item(code, Bytes(t.begin(), t.end())); }
Bytes u32item(u16 code, u32 v) { return item(code, {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v}); }
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

SvCopyGroup group(const std::string& name, u32 id, u16 v4070, u8 mode, u16 v4080)
{
    SvCopyGroup g;
    g.name = name;
    g.id = id;
    g.v4030 = 2;
    // These four come back as v4040, v4050, v4060 and v4070. The last one is a parameter because
    // the choice of the backup directory class depends on it.
    g.backupValues = {1, 30, 60, v4070};
    g.v4080 = v4080;
    g.mode = mode;
    g.serialization = 2;
    g.destination = name == "STANDARD" ? "BACKUPPOOL" : "ARCHIVEPOOL";
    return g;
}

SvMgmtClass mclass(const std::string& name, u32 id, bool backup, u16 v4070, u8 mode, bool archive, u16 v4080)
{
    SvMgmtClass mc;
    mc.name = name;
    mc.id = id;
    mc.description = name + " class";
    mc.hasBackup = backup;
    // Group ids are derived from the class id: class 2 gets backup group 21 and archive group 22.
    // Both groups are filled in whatever the flags say; hasBackup and hasArchive decide whether
    // the class has them. The trace test relies on these ids.
    mc.backup = group("STANDARD", id * 10 + 1, v4070, mode, 0);
    mc.hasArchive = archive;
    mc.archive = group("STANDARD", id * 10 + 2, 0, 1, v4080);
    return mc;
}

// The set most tests use. Classes in the order sent; the client lists the
// last one first.
SvPolicySet standardSet()
{
    SvPolicySet ps;
    ps.node = "MYNODE";
    ps.domain = "DOM1";
    ps.setName = "SET1";
    ps.defaultClass = "STANDARD";
    // The default id and the grace id differ from the class ids 1 to 4, so a lookup by id shows
    // whether it reached a listed class, the default copy or the grace-period class.
    ps.defaultId = 100;
    ps.graceId = 999;
    ps.grace2070 = 30;
    ps.grace2080 = 365;
    // STANDARD has mode 1 with a 4070 of 30, LONGTERM mode 2 with the larger 60, so a choice by
    // size alone would give a different directory class. BACKONLY lacks an archive group and the
    // last class a backup group. Changing a value here breaks expectations in many tests, the
    // trace texts among them.
    ps.classes = {
        mclass("STANDARD", 1, true, 30, 1, true, 365),
        mclass("LONGTERM", 2, true, 60, 2, true, 3650),
        mclass("BACKONLY", 3, true, 10, 1, false, 0),
        mclass("ARCHONLY_WITH_A_LONG_NAME", 4, false, 0, 0, true, 30),
    };
    ps.classes[0].spaceMgmt = 9; // an old server's value
    ps.classes[0].flag3060 = 1;
    ps.classes[0].text3070 = "extra";
    return ps;
}

// Core, message catalog with an error log, trace object, the stand-in, an
// option object whose block the session and the policy object share.
class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("policy_test"));
        dir_ = core_.dir();
        errorLog_ = core_.errorLog();
        // The call returns the waits that were in force, which TearDown puts back.
        waits_ = tcpSetTestWaits(standin_waits());

        standin::StandInConfig cfg = testStandInConfig("MYNODE");
        cfg.policySets = {standardSet()};
        srv_ = std::make_unique<StandIn>(cfg);
        std::string error;
        ASSERT_TRUE(srv_->start(&error)) << error;

        obj_ = new_optionObject(ctCLBackup, nullptr);
        ASSERT_NE(obj_, nullptr);
        opts_ = obj_->optionsP;
        opts_->commMethod = 1;
        opts_->passwordAccess = 0;
        opts_->useExtendedDataVerb = 0;
        opts_->tcpPortNum = srv_->port();
        std::snprintf(opts_->tcpServerAddr, sizeof opts_->tcpServerAddr, "127.0.0.1");
        std::snprintf(opts_->machineName, sizeof opts_->machineName, "MYNODE");
        sess_ = new_SessionObject(opts_);
        ASSERT_NE(sess_, nullptr);
        sess_->sessFillSCBstartUp(sess_, "127.0.0.1", srv_->port(), "MYNODE", 1, 0, "en_US");
        // One policy object serves the whole test, so a set read by one load stays until a later
        // query replaces or discards it. Several tests depend on that.
        pol_ = new_PolicyObject(opts_);
        ASSERT_NE(pol_, nullptr);
    }
    void TearDown() override
    {
        // The policy object and the session work on the option block of obj_, so both go before
        // it.
        delete_PolicyObject(pol_);
        delete_SessionObject(sess_);
        delete_optionObject(obj_);
        srv_->stop();
        srv_.reset();
        // The waits are not tied to an object of this fixture, so without this line later tests
        // would run with the short ones.
        tcpSetTestWaits(waits_);
        core_.stop();
    }
    static TcpTestWaits standin_waits() { return TcpTestWaits{200, 1}; }

    // The query with the items given (no server), from an exact-size heap
    // copy so that any read past the items is caught by the sanitizer.
    int load(const Bytes& items, const char* node = nullptr)
    {
        std::unique_ptr<u8[]> copy(new u8[items.size()]);
        if (!items.empty())
            std::memcpy(copy.get(), items.data(), items.size());
        // An empty vector is passed as a null pointer with length 0, which the parser has to take
        // as a set without items. The node is null for a query of the own node.
        return psqSendQueryFromItems(pol_, sess_, node, items.empty() ? nullptr : copy.get(), (u32)items.size());
    }
    int load(const SvPolicySet& ps, const char* node = nullptr) { return load(standin::encodePolicyItems(ps), node); }

    void include(const std::string& statement)
    {
        // The statement is handled as one from an options file. It only names its class; the
        // pointer to the class is filled in by the next load. Later statements end up earlier in
        // fileInExList.
        ASSERT_EQ(optValidateOptionStr(obj_, statement.c_str(), 1, OPT_SRC_FILE), 0) << statement;
    }
    void setOverride(optMCOverride& o, const char* name)
    {
        if (o.mcName != nullptr)
            BVT_FREE(o.mcName);
        // The name has to come from the BVT allocator, since it is released with BVT_FREE. A null
        // name removes the override, and the next load then picks the directory class by its own
        // rules. mcP is left as it was.
        o.mcName = name != nullptr ? BVT_STRDUP(name) : nullptr;
    }
    void setFuncMapBit9()
    {
        u8 map[SESS_FUNC_MAP_SIZE] = {};
        // Bits are numbered from 0, eight to a byte: bit 9 is in byte 9 / 8 = 1 at position 9 % 8
        // = 1. The map passed on has all other bits clear, so earlier bits do not survive.
        map[1] = bvtMaskTable[1];
        sess_->sessCopyFuncMap(sess_, map);
    }
    // A missing class compares as the text "(null)", so a failed expectation prints a message
    // instead of following a null pointer.
    const char* name(const MgmtClass* mc) { return mc != nullptr ? mc->name : "(null)"; }
    std::string errorLog() { return readFile(errorLog_); }

    void open()
    {
        ASSERT_EQ(sess_->sessInit(sess_), 0);
        ASSERT_EQ(openAndSignOn(sess_), 0);
        srv_->log().clear(); // the tests look at the verbs after the sign-on
    }
    // A Ping answered by a Ping: no verb of the earlier reply is left unread.
    void expectInStep()
    {
        // A whole verb in four bytes: the length 4, high byte first, then the type. If the client
        // had stopped reading in the middle of a reply, the receive below would return a leftover
        // verb in place of this answer.
        u8 ping[4] = {0, 4, PING, 0xA5};
        ASSERT_EQ(sess_->sessSendVerb(sess_, ping), 0);
        u8* buf = sess_->sessGetBufferP(sess_);
        ASSERT_EQ(sess_->sessRecvVerb(sess_, buf), 0);
        EXPECT_EQ(buf[2], PING);
    }
    size_t received(u32 code)
    {
        // Counts from the last clearing of the log, which open() does once. A test that loops over
        // cases has to compare with a count taken before the case.
        size_t n = 0;
        for (const auto& e : srv_->log().entries())
            if (e.dir == LogDir::In && e.code == code)
                ++n;
        return n;
    }
    // PSQry answered by the given verbs, which end the transaction.
    void reply(std::vector<Bytes> verbs)
    {
        standin::TxnScript* txn = &standin::txnScript(*srv_);
        srv_->setHandler(PSQRY, [verbs, txn](standin::Session& s, const standin::Verb&) {
            txn->setOpen(s.id(), false);
            for (const Bytes& v : verbs)
                s.send(v);
            return HandlerResult::Continue;
        });
    }
    static Bytes resp(const Bytes& items)
    {
        // The fixed part is 8 bytes, and the field is described by two 16-bit values at offsets 4
        // and 6. The case with a field past the verb writes these two by hand.
        return VerbBuilder(PSQRYRESP, 8).var(4, items.data(), items.size()).finish();
    }

    std::string dir_, errorLog_;
    TestCore core_;
    std::unique_ptr<StandIn> srv_;
    // Plain pointers, because these objects are made by new_ functions and have to be given back
    // through the matching delete_ functions in TearDown.
    optionObject* obj_ = nullptr;
    optionBlock* opts_ = nullptr;
    SessionObject* sess_ = nullptr;
    PolicyObject* pol_ = nullptr;
    TcpTestWaits waits_{};
};

// ---- The set and its lookups ----

TEST_F(PolicyTest, SetIsReadIntoThePolicyObject)
{
    ASSERT_EQ(load(standardSet()), 0);
    // The last argument of the lookups picks the set: 0 for the own node, 1 for the node queried
    // by name.
    PolicySet* set = pol_->psqGetPolHdr(pol_, 0);
    ASSERT_NE(set, nullptr);
    EXPECT_STREQ(set->domainName, "DOM1");
    EXPECT_STREQ(set->setName, "SET1");
    EXPECT_STREQ(set->defaultName, "STANDARD");
    EXPECT_EQ(set->defaultId, 100u);
    EXPECT_EQ(set->graceId, 999u);
    EXPECT_EQ(set->grace2070, 30);
    EXPECT_EQ(set->grace2080, 365);
    EXPECT_EQ(dateGetYear(&set->activated), 2000);
    // The default copy, the grace-period class and the unknown class are not counted.
    EXPECT_EQ(set->classCount, 4);
    EXPECT_EQ(set->longestName, std::strlen("ARCHONLY_WITH_A_LONG_NAME"));
    // One class with such a group is enough to set the flag: the last class has no backup group
    // and BACKONLY no archive group, yet both flags are 1.
    EXPECT_EQ(set->hasBackupGroup, 1u);
    EXPECT_EQ(set->hasArchiveGroup, 1u);

    // The class parsed last comes first.
    std::vector<std::string> order;
    for (MgmtClass* mc = set->classes; mc != nullptr; mc = mc->next)
        order.push_back(mc->name);
    EXPECT_EQ(order, (std::vector<std::string>{"ARCHONLY_WITH_A_LONG_NAME", "BACKONLY", "LONGTERM", "STANDARD"}));

    MgmtClass* std_ = pol_->psqGetMC(pol_, "STANDARD", 0);
    ASSERT_NE(std_, nullptr);
    EXPECT_EQ(std_->id, 1u);
    EXPECT_STREQ(std_->description, "STANDARD class");
    EXPECT_EQ(std_->spaceMgmt, 9);
    EXPECT_EQ(std_->flag3060, 1u);
    EXPECT_STREQ(std_->text3070, "extra");
    ASSERT_NE(std_->backupGroup, nullptr);
    // From mclass: 1 * 10 + 1.
    EXPECT_EQ(std_->backupGroup->id, 11u);
    EXPECT_EQ(std_->backupGroup->v4030, 2);
    EXPECT_EQ(std_->backupGroup->v4040, 1);
    EXPECT_EQ(std_->backupGroup->v4050, 30);
    EXPECT_EQ(std_->backupGroup->v4060, 60);
    EXPECT_EQ(std_->backupGroup->v4070, 30);
    EXPECT_EQ(std_->backupGroup->serialization, 2);
    EXPECT_EQ(std_->backupGroup->mode, CG_MODE_MODIFIED);
    EXPECT_STREQ(std_->backupGroup->destination, "BACKUPPOOL");
    ASSERT_NE(std_->archiveGroup, nullptr);
    EXPECT_EQ(std_->archiveGroup->id, 12u);
    EXPECT_EQ(std_->archiveGroup->v4080, 365);
    MgmtClass* backOnly = pol_->psqGetMC(pol_, "BACKONLY", 0);
    ASSERT_NE(backOnly, nullptr);
    EXPECT_EQ(backOnly->archiveGroup, nullptr);
    EXPECT_EQ(backOnly->text3070, nullptr);
    EXPECT_EQ(pol_->psqGetMC(pol_, "ARCHONLY_WITH_A_LONG_NAME", 0)->backupGroup, nullptr);

    // The default class: a copy named DEFAULT with the default id, sharing
    // the groups of its class, not in the list.
    MgmtClass* def = pol_->psqGetMC(pol_, nullptr, 0);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def, set->defaultMC);
    EXPECT_NE(def, std_);
    EXPECT_STREQ(def->name, "DEFAULT");
    EXPECT_EQ(def->id, 100u);
    // The pointers are equal, so the groups belong to the class and its default copy together and
    // must be released once, not through both.
    EXPECT_EQ(def->backupGroup, std_->backupGroup);
    EXPECT_EQ(def->next, nullptr);
    EXPECT_EQ(pol_->psqGetMC(pol_, "", 0), def);
    EXPECT_EQ(pol_->psqGetMC(pol_, "DEFAULT", 0), def);
    EXPECT_EQ(pol_->psqGetMC(pol_, "standard", 0), nullptr); // names compare case-sensitively
    EXPECT_EQ(pol_->psqGetMC(pol_, "NOSUCH", 0), nullptr);

    // By id.
    EXPECT_EQ(pol_->psqGetMC_N(pol_, 100, 0), def);
    EXPECT_EQ(pol_->psqGetMC_N(pol_, 2, 0), pol_->psqGetMC(pol_, "LONGTERM", 0));
    EXPECT_EQ(pol_->psqGetMC_N(pol_, 999, 0), set->graceMC);
    EXPECT_STREQ(set->graceMC->name, "<Grace Period>");
    EXPECT_EQ(set->graceMC->backupGroup, nullptr);
    MgmtClass* unknown = pol_->psqGetMC_N(pol_, 12345, 0);
    ASSERT_NE(unknown, nullptr);
    EXPECT_STREQ(unknown->name, "<Unknown>");
    EXPECT_EQ(unknown->id, 0u);
    EXPECT_STREQ(pol_->psqGetMCName(pol_, 999, 0), "<Grace Period>");
    EXPECT_STREQ(pol_->psqGetMCName(pol_, 3, 0), "BACKONLY");
    EXPECT_STREQ(pol_->psqGetMCName(pol_, 7, 0), "<Unknown>");

    char** list = pol_->psqGetMCList(pol_, 0);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    // The array ends with a null pointer. The names are copied out before the array is released,
    // so the comparison below does not touch it.
    for (char** p = list; *p != nullptr; ++p)
        names.push_back(*p);
    BVT_FREE(list);
    EXPECT_EQ(names, (std::vector<std::string>{"ARCHONLY_WITH_A_LONG_NAME", "BACKONLY", "LONGTERM", "STANDARD"}));
}

TEST_F(PolicyTest, NoSetGivesNoClass)
{
    EXPECT_EQ(pol_->psqGetPolHdr(pol_, 0), nullptr);
    EXPECT_EQ(pol_->psqGetMC(pol_, nullptr, 0), nullptr);
    // Without any set even the unknown class is missing, so callers have to be ready for null here
    // although a loaded set never gives it for an unknown id.
    EXPECT_EQ(pol_->psqGetMC_N(pol_, 1, 1), nullptr);
    EXPECT_EQ(pol_->psqGetMCName(pol_, 1, 0), nullptr);
    char** list = pol_->psqGetMCList(pol_, 0);
    ASSERT_NE(list, nullptr);
    // The list itself still exists and holds just the end marker, so a caller can loop over it
    // without a check but has to release it.
    EXPECT_EQ(list[0], nullptr);
    BVT_FREE(list);
}

TEST_F(PolicyTest, UnknownItemsArePassedOverAtEveryLevel)
{
    // Items follow each other without padding: the text takes 5 bytes, so the id item starts at
    // offset 5, and the unknown item has an odd length too. The parser has to step by the stated
    // length alone.
    Bytes group = cat({text(4010, "G"), u32item(4020, 7), item(4999, {1, 2, 3}), item(4100, {2})});
    // Code 4000 makes the group a backup group. The empty item 3999 has length 4, the limit below
    // which a length is refused.
    Bytes cls = cat({item(3999, {}), text(3010, "ONLY"), item(4000, group), item(3060, {2}), text(3030, "")});
    Bytes items = cat({item(1999, {9}), text(2040, "ONLY"), u32item(2050, 5), item(3000, cls), item(5000, {})});
    ASSERT_EQ(load(items), 0);
    MgmtClass* mc = pol_->psqGetMC(pol_, "ONLY", 0);
    ASSERT_NE(mc, nullptr);
    ASSERT_NE(mc->backupGroup, nullptr);
    EXPECT_EQ(mc->backupGroup->id, 7u);
    EXPECT_EQ(mc->backupGroup->mode, CG_MODE_ABSOLUTE);
    EXPECT_EQ(mc->flag3060, 0u); // only the byte 1 sets the flag
    // A text sent empty is stored as an empty string, while one not sent at all stays null, as
    // text3070 of BACKONLY does above.
    EXPECT_STREQ(mc->description, "");
    // "ONLY" has 4 characters, so the value shows that longestName has a lower bound and does not
    // simply follow the longest class name.
    EXPECT_EQ(pol_->psqGetPolHdr(pol_, 0)->longestName, PSQ_MIN_NAME_LEN);
}

TEST_F(PolicyTest, TextsComeBackInTheClientCodeSet)
{
    sess_->sessSetUint8(sess_, SESS_SERVER_CODESET, 22);
    Bytes ebcdicName = {0xC1, 0xC2, 0xC3}; // "ABC"
    Bytes cls = cat({item(3010, ebcdicName), u32item(3020, 1)});
    // The default name and the class name arrive in the same bytes, so a match between them would
    // succeed without conversion as well. The lookups below with "ABC" are what show that the
    // stored names were converted.
    ASSERT_EQ(load(cat({item(2040, ebcdicName), item(3000, cls)})), 0);
    EXPECT_NE(pol_->psqGetMC(pol_, "ABC", 0), nullptr);
    EXPECT_STREQ(pol_->psqGetPolHdr(pol_, 0)->defaultName, "ABC");
}

// Sets the parser refuses: the rc, no set left, nothing read past the items.
TEST_F(PolicyTest, MalformedSetsAreRefusedWithoutASet)
{
    // Complete on its own, so in the cases that add it to a default name A the refusal comes from
    // the broken item and not from a missing class.
    Bytes goodClass = item(3000, cat({text(3010, "A"), u32item(3020, 1)}));
    Bytes defaultA = text(2040, "A");
    Bytes bgroup = item(4000, u32item(4020, 1));
    Bytes agroup = item(4001, u32item(4020, 2));
    // The lengths fail in different ways: 0 and 2 are below the four-byte head, 200 is claimed
    // where 5 bytes are left, and inside a class 40 is claimed where 4 are left. The case with the
    // default name last fixes an order: item 2040 has to precede the class it names.
    struct Case {
        const char* what;
        Bytes items;
        int rc;
    } cases[] = {
        {"two backup groups", cat({defaultA, item(3000, cat({text(3010, "A"), bgroup, bgroup}))}),
         PSQ_RC_TWO_BACKUP_GROUPS},
        {"two archive groups", cat({defaultA, item(3000, cat({text(3010, "A"), agroup, agroup}))}),
         PSQ_RC_TWO_ARCHIVE_GROUPS},
        {"default name matches no class", cat({text(2040, "B"), goodClass}), PSQ_RC_NO_DEFAULT_CLASS},
        {"default name after the classes", cat({goodClass, defaultA}), PSQ_RC_NO_DEFAULT_CLASS},
        {"no items", {}, PSQ_RC_NO_DEFAULT_CLASS},
        {"item length 0", cat({defaultA, goodClass, Bytes{0, 0, 0x0B, 0xB8}}), RC_PROTOCOL_ERROR},
        {"item length 2 loops nowhere", cat({defaultA, Bytes{0, 2, 0x07, 0xDA}, goodClass}), RC_PROTOCOL_ERROR},
        {"item length past the items", cat({defaultA, goodClass, Bytes{0, 200, 0x07, 0xDA, 'x'}}),
         RC_PROTOCOL_ERROR},
        {"a head cut short at the end", cat({defaultA, goodClass, Bytes{0, 8, 0x07}}), RC_PROTOCOL_ERROR},
        {"class attribute past the class",
         cat({defaultA, item(3000, cat({text(3010, "A"), Bytes{0, 40, 0x0B, 0xBC}})), goodClass}),
         RC_PROTOCOL_ERROR},
        {"group attribute past the group",
         cat({defaultA, item(3000, cat({text(3010, "A"), item(4000, Bytes{0, 9, 0x0F, 0xAA, 'd'})}))}),
         RC_PROTOCOL_ERROR},
        {"u32 value of two bytes", cat({defaultA, item(2050, {0, 1}), goodClass}), RC_PROTOCOL_ERROR},
        {"date of three bytes", cat({defaultA, item(2030, {7, 0xD0, 1}), goodClass}), RC_PROTOCOL_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(load(standardSet()), 0); // a set that the failing query must discard
        EXPECT_EQ(load(c.items), c.rc);
        // Null here means that the set loaded just before is gone as well; a refused query does
        // not fall back to the earlier one.
        EXPECT_EQ(pol_->psqGetPolHdr(pol_, 0), nullptr);
        EXPECT_EQ(pol_->psqGetMC(pol_, nullptr, 0), nullptr);
    }
    // The log gathers the messages of all cases, so it is checked once after the loop.
    EXPECT_TRUE(contains(errorLog(), "The management class 'A' has more than one backup copy group.")) << errorLog();
    EXPECT_TRUE(contains(errorLog(), "malformed policy item")) << errorLog();
}

TEST_F(PolicyTest, PolicyTraceShowsTheWholeSet)
{
    std::string traceFile = dir_ + "/trace.out";
    ASSERT_EQ(trBegin(traceFile.c_str()), 0);
    ASSERT_EQ(trEnable("POLICY"), 0);
    SvPolicySet ps = standardSet();
    ps.classes[1].description.clear();
    ASSERT_EQ(load(ps), 0);
    // Closed before the file is read, so that the trace is complete on disk.
    trClose();
    std::string t = readFile(traceFile);
    EXPECT_TRUE(contains(t, "Policy domain 'DOM1', policy set 'SET1'")) << t;
    EXPECT_TRUE(contains(t, "4 classes, longest name 25, backup groups True, archive groups True")) << t;
    EXPECT_TRUE(contains(t, "Class 'STANDARD' (id 1): 'STANDARD class', space management Not supported - old "
                            "server, 3050 value 0, 3060 flag Yes, text extra"))
        << t;
    EXPECT_TRUE(contains(t, "space management None, 3050 value 0, 3060 flag No, text <NULL>")) << t;
    // The group of LONGTERM, id 2 * 10 + 1. The values are v4030 followed by the four backup
    // values, with 60 as its 4070; mode 2 is printed as Absolute.
    EXPECT_TRUE(contains(t, "Backup copy group 'STANDARD' (id 21): values 2 1 30 60 60, serialization Shared "
                            "Static, mode Absolute, destination 'BACKUPPOOL'"))
        << t;
    // The archive group of the fourth class, id 4 * 10 + 2, with v4030 = 2 and v4080 = 30.
    EXPECT_TRUE(contains(t, "Archive copy group 'STANDARD' (id 42): values 2 30")) << t;
}

// ---- Classes the options name ----

TEST_F(PolicyTest, ArchmcDefaultInAnyCaseIsTheDefaultClass)
{
    // Has to be set before the load, because names in the options are resolved while a set is
    // being read. The name in the option block itself is upper-cased on the way.
    setOverride(opts_->archMC, "dEfAuLt");
    ASSERT_EQ(load(standardSet()), 0);
    EXPECT_STREQ(opts_->archMC.mcName, "DEFAULT");
    EXPECT_EQ(opts_->archMC.mcP, pol_->psqGetMC(pol_, nullptr, 0));
    EXPECT_EQ(pol_->psqGetOverRideMC(pol_, PSQ_KIND_ARCHMC), &opts_->archMC);
    // ARCHMC set: the archive directory class is the ARCHMC class.
    EXPECT_EQ(opts_->dirArchMC.mcP, opts_->archMC.mcP);
}

TEST_F(PolicyTest, MissingArchmcGives187AndTheRestIsStillApplied)
{
    include("INCLUDE /home/.../* longterm");
    setOverride(opts_->archMC, "nosuch");
    // This rc is not zero although the query did its work: the set is kept and the include
    // statements are resolved. A missing DIRMC class, in the next test, discards the set instead.
    EXPECT_EQ(load(standardSet()), PSQ_RC_NO_ARCHMC);
    EXPECT_NE(pol_->psqGetPolHdr(pol_, 0), nullptr); // the set stays
    EXPECT_EQ(opts_->archMC.mcP, nullptr);
    EXPECT_EQ(opts_->dirArchMC.mcP, nullptr);
    // No DIRMC is given, so the rules choose: STANDARD with mode 1 and 30 goes before LONGTERM
    // with mode 2 and 60.
    EXPECT_STREQ(name(opts_->dirMC.mcP), "STANDARD");
    EXPECT_STREQ(name(opts_->fileInExList->mc), "LONGTERM");
}

TEST_F(PolicyTest, DirmcThatCannotServeStopsTheQuery)
{
    include("INCLUDE /home/.../* LONGTERM");
    struct Case {
        const char* dirmc;
        int rc;
    } cases[] = {{"nosuch", PSQ_RC_NO_DIRMC}, {"archonly_with_a_long_name", PSQ_RC_DIRMC_NO_BACKUP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dirmc);
        // The name from the previous case would make the preparing load fail. That load has to
        // succeed so that the include statement holds a class, whose removal can then be seen.
        setOverride(opts_->dirMC, nullptr);
        ASSERT_EQ(load(standardSet()), 0);
        ASSERT_NE(opts_->fileInExList->mc, nullptr);
        setOverride(opts_->dirMC, c.dirmc);
        EXPECT_EQ(load(standardSet()), c.rc);
        // The include statements are not resolved: none keeps a class of
        // the discarded set.
        EXPECT_EQ(opts_->fileInExList->mc, nullptr);
        EXPECT_EQ(opts_->dirMC.mcP, nullptr);
        std::string upper = c.dirmc;
        MemUpper(upper.data(), (u32)upper.size());
        // Both cases log this text, with the name in upper case; the rc tells a class that is
        // missing from one without a backup group.
        EXPECT_TRUE(contains(errorLog(), "The DIRMC management class '" + upper + "' does not exist")) << errorLog();
    }
    // Given in lower case and found, and accepted because BACKONLY has a backup group. Its missing
    // archive group does not matter for DIRMC.
    setOverride(opts_->dirMC, "backonly");
    EXPECT_EQ(load(standardSet()), 0);
    EXPECT_STREQ(name(opts_->dirMC.mcP), "BACKONLY");
    EXPECT_EQ(pol_->psqGetOverRideMC(pol_, PSQ_KIND_DIRMC), &opts_->dirMC);
}

// A compact set for the directory-class rules: name, 4070 and mode of the
// backup group (0: none), 4080 of the archive group (0: none). The first
// class is the default.
struct ClassDesc {
    const char* name;
    u16 v4070;
    u8 mode;
    u16 v4080;
};
SvPolicySet classSet(std::initializer_list<ClassDesc> descs)
{
    SvPolicySet ps;
    ps.node = "MYNODE";
    u32 id = 1;
    // Ids run from 1 in the order given, and a zero 4070 or 4080 leaves the group out, so these
    // sets cannot describe a group whose value is 0.
    for (const ClassDesc& s : descs)
        ps.classes.push_back(mclass(s.name, id++, s.v4070 != 0, s.v4070, s.mode, s.v4080 != 0, s.v4080));
    // The list must not be empty, since front() needs an element. The default id equals the id of
    // the first class here, unlike in standardSet.
    ps.defaultClass = ps.classes.front().name;
    ps.defaultId = 1;
    return ps;
}

TEST_F(PolicyTest, BackupDirectoryClassPrefersTheLargest4070OutsideAbsoluteMode)
{
    // The first two cases hold the same classes in both orders, so position cannot decide. In the
    // third, 50 stands between 30 and 40 and wins by value. The result is the listed class: "A" is
    // the default class, yet the name is not "DEFAULT".
    struct Case {
        const char* what;
        SvPolicySet set;
        const char* want;
    } cases[] = {
        {"mode 1 with 30 before mode 2 with 60", classSet({{"A", 30, 1, 0}, {"B", 60, 2, 0}}), "A"},
        {"mode 2 with 60 before mode 1 with 30", classSet({{"B", 60, 2, 0}, {"A", 30, 1, 0}}), "A"},
        {"the largest 4070 of mode 1", classSet({{"A", 30, 1, 0}, {"D", 50, 1, 0}, {"E", 40, 1, 0}}), "D"},
        {"mode 2 only when nothing else qualifies", classSet({{"C", 0, 0, 5}, {"B", 60, 2, 0}}), "B"},
        {"no backup groups", classSet({{"C", 0, 0, 5}}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(load(c.set), 0);
        // The case before chose B, so null shows that each load sets the class anew and keeps no
        // pointer into the replaced set.
        if (c.want == nullptr)
            EXPECT_EQ(opts_->dirMC.mcP, nullptr);
        else
            EXPECT_STREQ(name(opts_->dirMC.mcP), c.want);
    }
}

TEST_F(PolicyTest, ArchiveDirectoryClassFollowsTheServersFunctionMap)
{
    // The search starts from the default copy, hence "DEFAULT" where it stays. With bit 9 clear a
    // class has to be strictly larger: 200 beats 100, but a second 100 does not. With bit 9 set a
    // default class with an archive group stays even against 200; without one the smallest value
    // wins, 20 before 50.
    struct Case {
        const char* what;
        bool bit9;
        SvPolicySet set;
        const char* want;
    } cases[] = {
        {"largest 4080", false, classSet({{"A", 1, 1, 100}, {"X", 1, 1, 50}, {"Y", 1, 1, 200}}), "Y"},
        {"default without group is replaced", false, classSet({{"A", 1, 1, 0}, {"X", 1, 1, 10}}), "X"},
        {"first of equal values stays", false, classSet({{"A", 1, 1, 100}, {"X", 1, 1, 100}}), "DEFAULT"},
        {"bit 9: default with a group stays", true, classSet({{"A", 1, 1, 100}, {"X", 1, 1, 200}}), "DEFAULT"},
        {"bit 9: else the smallest 4080", true, classSet({{"A", 1, 1, 0}, {"X", 1, 1, 50}, {"Y", 1, 1, 20}}), "Y"},
        {"bit 9: none with a group", true, classSet({{"A", 1, 1, 0}}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u8 map[SESS_FUNC_MAP_SIZE] = {};
        // The session lasts through all cases, so the map is cleared first and no case depends on
        // the one before it. It has to be in place before the load, which reads it.
        sess_->sessCopyFuncMap(sess_, map);
        if (c.bit9)
            setFuncMapBit9();
        ASSERT_EQ(load(c.set), 0);
        if (c.want == nullptr)
            EXPECT_EQ(opts_->dirArchMC.mcP, nullptr);
        else
            EXPECT_STREQ(name(opts_->dirArchMC.mcP), c.want);
        EXPECT_EQ(pol_->psqGetOverRideMC(pol_, PSQ_KIND_DIRARCHMC), &opts_->dirArchMC);
    }
    // A directory archive class named by the options is left to its owner.
    setOverride(opts_->dirArchMC, "A");
    // The rules would have chosen X, as the default class has no archive group. The name alone
    // stops them, and the load does not look the name up either.
    ASSERT_EQ(load(classSet({{"A", 1, 1, 0}, {"X", 1, 1, 10}})), 0);
    EXPECT_EQ(opts_->dirArchMC.mcP, nullptr);
}

TEST_F(PolicyTest, IncludeNamingAMissingClassGetsTheDefaultAndAMessage)
{
    include("INCLUDE /home/.../* LONGTERM");
    include("INCLUDE /data/.../*");
    include("EXCLUDE /tmp/.../*");
    include("INCLUDE /proj/.../* nosuch");
    // The rc stays 0: a missing class in an include statement is reported and replaced by the
    // default, unlike a missing ARCHMC or DIRMC class.
    ASSERT_EQ(load(standardSet()), 0);
    std::vector<std::pair<std::string, const MgmtClass*>> got;
    for (OptInclExcl* e = opts_->fileInExList; e != nullptr; e = e->next)
        got.push_back({e->pattern, e->mc});
    const MgmtClass* def = pol_->psqGetMC(pol_, nullptr, 0);
    ASSERT_EQ(got.size(), 4u);
    // The statement given last comes first in the list, so the expected order is the reverse of
    // the four include calls.
    EXPECT_EQ(got[0], std::make_pair(std::string("/proj/.../*"), def));
    EXPECT_EQ(got[1].second, nullptr); // an exclude has no class
    EXPECT_EQ(got[2], std::make_pair(std::string("/data/.../*"), def));
    // The cast gives both pairs the same type, which the comparison needs.
    EXPECT_EQ(got[3], std::make_pair(std::string("/home/.../*"), (const MgmtClass*)pol_->psqGetMC(pol_, "LONGTERM", 0)));
    EXPECT_TRUE(contains(errorLog(), "The management class 'NOSUCH' of the include statement '/proj/.../*' does not "
                                     "exist; the default class is used."))
        << errorLog();
}

TEST_F(PolicyTest, QueryOfAnotherNodeLeavesTheOwnSetAndOptionsAlone)
{
    include("INCLUDE /home/.../* LONGTERM");
    ASSERT_EQ(load(standardSet()), 0);
    // Kept as pointers, so the checks below notice a set that was freed and read again, even with
    // equal contents.
    PolicySet* own = pol_->psqGetPolHdr(pol_, 0);
    MgmtClass* dirClass = opts_->dirMC.mcP;
    MgmtClass* inclClass = opts_->fileInExList->mc;

    // The node argument makes this a query of another node; the set built by classSet still says
    // MYNODE.
    ASSERT_EQ(load(classSet({{"OTHERCLASS", 5, 1, 0}}), "OTHERNODE"), 0);
    EXPECT_EQ(pol_->psqGetPolHdr(pol_, 0), own);
    PolicySet* other = pol_->psqGetPolHdr(pol_, 1);
    ASSERT_NE(other, own);
    EXPECT_NE(pol_->psqGetMC(pol_, "OTHERCLASS", 1), nullptr);
    EXPECT_EQ(pol_->psqGetMC(pol_, "OTHERCLASS", 0), nullptr);
    EXPECT_EQ(opts_->dirMC.mcP, dirClass);
    EXPECT_EQ(opts_->fileInExList->mc, inclClass);

    // A query without a node keeps the other set; one with the own node's
    // name drops it.
    ASSERT_EQ(load(standardSet()), 0);
    // Reloading the own set replaces that set alone; the pointer to the other one has to stay
    // valid.
    EXPECT_EQ(pol_->psqGetPolHdr(pol_, 1), other);
    ASSERT_EQ(load(standardSet(), "MYNODE"), 0);
    EXPECT_EQ(pol_->psqGetPolHdr(pol_, 1), pol_->psqGetPolHdr(pol_, 0)); // the own set stands in
    // Looked up in the private part, because psqGetPolHdr falls back to the own set and so cannot
    // show that the other one is gone.
    EXPECT_EQ(pol_->priv->other, nullptr);
}

TEST_F(PolicyTest, DisabledQueryChangesNothing)
{
    ASSERT_EQ(load(standardSet()), 0);
    PolicySet* own = pol_->psqGetPolHdr(pol_, 0);
    pol_->psqDisableQuery(pol_);
    // An item of length 0 would be refused if it were parsed. The rc 0 shows that a disabled query
    // returns before it looks at the items; the same bytes fail below once queries are enabled.
    EXPECT_EQ(load(Bytes{0, 0, 0, 0}), 0);
    EXPECT_EQ(pol_->psqGetPolHdr(pol_, 0), own);
    pol_->psqEnableQuery(pol_);
    EXPECT_EQ(load(Bytes{0, 0, 0, 0}), RC_PROTOCOL_ERROR);
    // The refusal also discards the own set that survived the disabled query.
    EXPECT_EQ(pol_->psqGetPolHdr(pol_, 0), nullptr);
}

TEST_F(PolicyTest, ReferencesFollowTheOptionBlock)
{
    // The references point into the option block and are available before any set has been read.
    EXPECT_EQ(pol_->psqGetOverRideMC(pol_, PSQ_KIND_DIRMC), &opts_->dirMC);
    EXPECT_EQ(pol_->psqGetOverRideMC(pol_, 5), nullptr);
    include("EXCLUDE.DIR /tmp");
    include("EXCLUDE /x/*");
    EXPECT_EQ(pol_->psqGetOptDirExcl(pol_, OPT_LIST_DIREXCL), opts_->dirExList);
    EXPECT_EQ(pol_->psqGetOptInclExcl(pol_, OPT_LIST_INCLEXCL), opts_->fileInExList);
    // Each getter answers for its own kind of list and gives null for the other, because the two
    // lists have different element types.
    EXPECT_EQ(pol_->psqGetOptInclExcl(pol_, OPT_LIST_DIREXCL), nullptr);
    EXPECT_EQ(pol_->psqGetOptDirExcl(pol_, OPT_LIST_INCLEXCL), nullptr);

    // Value-initialised, so its lists are null and cannot be taken for those of opts_.
    optionBlock other{};
    pol_->psqPolicyObjectUpdate(pol_, &other);
    EXPECT_EQ(pol_->psqGetOverRideMC(pol_, PSQ_KIND_ARCHMC), &other.archMC);
    EXPECT_EQ(pol_->psqGetOptDirExcl(pol_, OPT_LIST_DIREXCL), nullptr);
    // The block above lives on the stack of this test, while the policy object is deleted later in
    // TearDown, so it has to point to opts_ again before the test returns.
    pol_->psqPolicyObjectUpdate(pol_, opts_);
}

// ---- The exchange with the stand-in ----

TEST_F(PolicyTest, QueryThroughTheServer)
{
    // Lower case on purpose: the log below has to show the name in upper case.
    std::snprintf(opts_->machineName, sizeof opts_->machineName, "mynode");
    open();
    ASSERT_EQ(pol_->psqSendQuery(pol_, sess_, nullptr), 0);
    EXPECT_NE(pol_->psqGetMC(pol_, "LONGTERM", 0), nullptr);
    EXPECT_STREQ(name(opts_->dirMC.mcP), "STANDARD");
    // BeginTxn, then PSQry with the node upper-cased.
    std::vector<std::pair<u32, std::string>> in;
    for (const auto& e : srv_->log().entries())
        if (e.dir == LogDir::In)
            in.push_back({e.code, e.summary});
    // The client sends two verbs and no EndTxn of its own, since the server ends the transaction.
    // The log is read before expectInStep, which would add a Ping.
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].first, BEGINTXN);
    EXPECT_EQ(in[1], std::make_pair(PSQRY, std::string("node 'MYNODE'")));
    expectInStep();

    // Another node the server has no set for.
    EXPECT_EQ(pol_->psqSendQuery(pol_, sess_, "nobody"), PSQ_RC_NO_POLICY);
    // A failed query of another node leaves no other set behind and, unlike a failed query of the
    // own node, does not touch the own set.
    EXPECT_EQ(pol_->priv->other, nullptr);
    EXPECT_NE(pol_->psqGetPolHdr(pol_, 0), nullptr);
    expectInStep();
}

TEST_F(PolicyTest, ServerRefusals)
{
    open();
    reply({standin::endTxnVerb(2, 7)});
    // The abort reason itself becomes the rc. That is why an abort with reason 0, tried next,
    // needs a separate error: passed on unchanged it would read as success.
    EXPECT_EQ(pol_->psqSendQuery(pol_, sess_, nullptr), 7);
    EXPECT_EQ(pol_->psqGetPolHdr(pol_, 0), nullptr);
    expectInStep();
    EXPECT_TRUE(contains(errorLog(), "the server ended the policy query with an abort, reason 7")) << errorLog();

    // An abort without a reason is not taken for success.
    reply({standin::endTxnVerb(2, 0)});
    EXPECT_EQ(pol_->psqSendQuery(pol_, sess_, nullptr), RC_PROTOCOL_ERROR);

    // The connection goes: the receive rc, no set.
    srv_->setFault(PSQRY, standin::Fault{standin::FaultKind::Drop, 0, {}, 0});
    // Placed last because the connection is gone afterwards and expectInStep could not run. The
    // exact rc comes from the receive, so the test just rules out success and the protocol error.
    int rc = pol_->psqSendQuery(pol_, sess_, nullptr);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, RC_PROTOCOL_ERROR);
    EXPECT_EQ(pol_->psqGetPolHdr(pol_, 0), nullptr);
}

// Replies the reader refuses with 136; the rest of each reply is read, so
// the next exchange finds the session in step.
TEST_F(PolicyTest, HostileRepliesAreRefusedAndTheSessionStaysInStep)
{
    open();
    Bytes items = standin::encodePolicyItems(standardSet());
    Bytes endTxn = standin::endTxnVerb(1, 0);
    // The field claims 100 bytes, but 4 follow the fixed part.
    Bytes fieldPastVerb = VerbBuilder(PSQRYRESP, 8).u16At(4, 0).u16At(6, 100).append(items.data(), 4).finish();
    // 46 bytes in all, 40 more than the fixed part. The temporary vector lives until the end of
    // the full expression, long enough for append to read it.
    Bytes longEndTxn = VerbBuilder(ENDTXN, 6).u8At(4, 1).append(Bytes(40).data(), 40).finish();
    Bytes confirm = standin::headerOnlyVerb(CONFIRM);
    // In the Confirm case the second PSQryResp causes the refusal, with one Confirm before it and
    // one after. Both have to be answered, even though the query has already failed by the second.
    struct Case {
        const char* what;
        std::vector<Bytes> verbs;
    } cases[] = {
        {"a second PSQryResp", {resp(items), resp(items), endTxn}},
        {"an unexpected verb", {standin::headerOnlyVerb(PING), resp(items), endTxn}},
        {"a server Confirm", {resp(items), confirm, resp(items), confirm, endTxn}},
        {"a field past the verb", {fieldPastVerb, resp(items), endTxn}},
        {"an item whose length does not advance", {resp(cat({items, Bytes{0, 0, 0, 0}})), endTxn}},
        {"an item past the item stream", {resp(cat({items, Bytes{0, 99, 0x07, 0xDA}})), endTxn}},
        {"an EndTxn that overwrites the items", {resp(items), longEndTxn}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reply(c.verbs);
        // The log is not cleared between cases, so the check below uses the difference.
        size_t confirmsBefore = received(CONFIRMRESP);
        EXPECT_EQ(pol_->psqSendQuery(pol_, sess_, nullptr), RC_PROTOCOL_ERROR);
        EXPECT_EQ(pol_->psqGetPolHdr(pol_, 0), nullptr);
        expectInStep();
        if (std::string(c.what) == "a server Confirm") {
            ASSERT_TRUE(srv_->log().waitFor(
                [](const standin::VerbLogEntry& e) { return e.dir == LogDir::In && e.code == CONFIRMRESP; },
                std::chrono::seconds(5)));
            EXPECT_EQ(received(CONFIRMRESP), confirmsBefore + 2);
        }
    }
    EXPECT_TRUE(contains(errorLog(), "the server sent a second PSQryResp")) << errorLog();
    // Type 24 is the PING that the second case puts in front of the reply.
    EXPECT_TRUE(contains(errorLog(), "unexpected verb of type 24")) << errorLog();
}

TEST_F(PolicyTest, NodeNameTooLongIsNotSent)
{
    open();
    std::string longName(65, 'N');
    EXPECT_EQ(pol_->psqSendQuery(pol_, sess_, longName.c_str()), RC_TEXT_TOO_LONG);
    // The name is checked before the transaction begins, so none is left open on the server and
    // there is no reply to read.
    EXPECT_EQ(received(BEGINTXN), 0u);
    expectInStep();
}

} // namespace
