// Management-class binding: files bound through the include-exclude list
// (newest statement first, the exclude rules per bind function, INCLUDE
// classes, a class that does not exist falling back to the default, ARCHMC
// for archives, the DFS list for its file-system kind, names of any length),
// directories bound to the directory classes, and the exclusion test of a
// bound block. The policy set comes from items given to the policy object
// (the stand-in's encoder), no server is involved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filesys/fioattr.h"
#include "protocol/mcbind.h"
#include "protocol/policy.h"
#include "protocol/session.h"
#include "runtime/bvtmem.h"
#include "runtime/kxcore.h"
#include "runtime/optblock.h"
#include "runtime/optinclexcl.h"
#include "runtime/optobj.h"
#include "testserver/svconfig.h"
#include "testserver/svhandlers.h"

namespace {

using standin::SvMgmtClass;
using standin::SvPolicySet;

constexpr u32 KEPT_CLASS_ID = 777, KEPT_GROUP_ID = 888;
constexpr u8 KEPT_FLAGS = 0xF8; // bits above the bind state

SvMgmtClass mclass(const std::string& name, u32 id, bool backup, bool archive)
{
    SvMgmtClass mc;
    mc.name = name;
    mc.id = id;
    mc.hasBackup = backup;
    mc.backup.id = id * 10 + 1;
    mc.backup.backupValues = {1, 1, 1, (u16)id};
    mc.hasArchive = archive;
    mc.archive.id = id * 10 + 2;
    mc.archive.v4080 = (u16)id;
    return mc;
}

// STANDARD is the default (id 100 as the default); SPECIAL has both groups,
// NOARCH only a backup group, NOBACK only an archive group.
SvPolicySet bindSet(bool defaultHasBackup = true)
{
    SvPolicySet ps;
    ps.node = "MYNODE";
    ps.defaultClass = "STANDARD";
    ps.defaultId = 100;
    ps.graceId = 999;
    ps.classes = {mclass("STANDARD", 1, defaultHasBackup, true), mclass("SPECIAL", 2, true, true),
                  mclass("NOARCH", 3, true, false), mclass("NOBACK", 4, false, true)};
    return ps;
}

class BindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("LC_ALL", "C", 1);
        ASSERT_EQ(kxCoreInit(), 0);
        obj_ = new_optionObject(ctCLBackup, nullptr);
        ASSERT_NE(obj_, nullptr);
        opts_ = obj_->optionsP;
        opts_->passwordAccess = 0;
        std::snprintf(opts_->machineName, sizeof opts_->machineName, "MYNODE");
        sess_ = new_SessionObject(opts_);
        ASSERT_NE(sess_, nullptr);
        pol_ = new_PolicyObject(opts_);
        ASSERT_NE(pol_, nullptr);
    }
    void TearDown() override
    {
        delete_PolicyObject(pol_);
        delete_SessionObject(sess_);
        delete_optionObject(obj_);
        kxCoreCleanUp();
    }

    void statement(const std::string& text)
    {
        ASSERT_EQ(optValidateOptionStr(obj_, text.c_str(), 1, OPT_SRC_FILE), 0) << text;
    }
    // An exclude of entry function 5, which no statement makes.
    void excludeFunction5(const char* pattern)
    {
        ASSERT_EQ(obj_->optAddIncludeExcludeEntry(obj_, 1, pattern, OPT_IE_EXCLUDE, OPT_IE_FUNC_5), 0);
    }
    void query(const SvPolicySet& ps = bindSet())
    {
        std::vector<u8> items = standin::encodePolicyItems(ps);
        ASSERT_EQ(psqSendQueryFromItems(pol_, sess_, nullptr, items.data(), (u32)items.size()), 0);
    }
    void setArchmc(const char* name)
    {
        opts_->archMC.mcName = BVT_STRDUP(name);
    }
    MgmtClass* mc(const char* name) { return pol_->psqGetMC(pol_, name, 0); }

    static attrib block(u8 fsKind = 0)
    {
        attrib a{};
        a.fsKind = fsKind;
        a.classId = KEPT_CLASS_ID;
        a.copyGroupId = KEPT_GROUP_ID;
        a.flags = KEPT_FLAGS | 0x07;
        return a;
    }
    static u8 state(const attrib& a) { return a.flags & ATTRIB_FLAG_BIND_MASK; }
    static const char* boundName(const attrib& a)
    {
        auto* c = static_cast<const MgmtClass*>(a.boundClass);
        return c != nullptr ? c->name : "(null)";
    }

    optionObject* obj_ = nullptr;
    optionBlock* opts_ = nullptr;
    SessionObject* sess_ = nullptr;
    PolicyObject* pol_ = nullptr;
};

TEST_F(BindTest, NoStatementBindsToTheDefaultClass)
{
    query();
    attrib a = block();
    pbFileBind(pol_, "/any/file", &a, PB_FUNC_INCREMENTAL);
    EXPECT_EQ(state(a), PB_STATE_DEFAULT);
    EXPECT_STREQ(boundName(a), "DEFAULT");
    EXPECT_EQ(a.classId, 100u);
    EXPECT_EQ(a.copyGroupId, 11u);
    EXPECT_EQ(a.flags & ~ATTRIB_FLAG_BIND_MASK, KEPT_FLAGS);

    query(bindSet(false));
    a = block();
    pbFileBind(pol_, "/any/file", &a, PB_FUNC_SELECTIVE);
    EXPECT_EQ(a.copyGroupId, 0u); // the default class has no backup group
    EXPECT_EQ(pbIsConsideredExcluded(&a, PB_FUNC_SELECTIVE), 1);
}

// Statements in reading order; the walk tries the last one first.
TEST_F(BindTest, FilesAreBoundThroughTheIncludeExcludeList)
{
    statement("INCLUDE /home/.../* special");
    statement("EXCLUDE /home/.../*.tmp");
    statement("INCLUDE /home/keep/*.tmp");
    statement("EXCLUDE.BACKUP /data/.../*");
    statement("EXCLUDE.SPACEMGMT /sm/.../*");
    statement("INCLUDE /arch/* noarch");
    statement("INCLUDE /lost/* nosuch");
    excludeFunction5("/mig/.../*");
    query();

    constexpr u32 KEPT = 0xFFFFFFFF;
    struct Case {
        const char* name;
        u32 function;
        u8 state;
        const char* bound;
        u32 classId; // KEPT: unchanged
        u32 groupId;
    } cases[] = {
        {"/home/a.c", PB_FUNC_INCREMENTAL, PB_STATE_INCLUDED, "SPECIAL", 2, 21},
        // The exclude read later wins over the include above it ...
        {"/home/a.tmp", PB_FUNC_INCREMENTAL, PB_STATE_EXCLUDED, "DEFAULT", KEPT, KEPT},
        {"/home/a.tmp", PB_FUNC_SELECTIVE, PB_STATE_EXCLUDED, "DEFAULT", KEPT, KEPT},
        // ... except for an archive, where excludes never decide ...
        {"/home/a.tmp", PB_FUNC_ARCHIVE, PB_STATE_INCLUDED, "SPECIAL", 2, 22},
        // ... and function 4 takes excludes of entry function 1 (ids as an archive).
        {"/home/a.tmp", PB_FUNC_4, PB_STATE_EXCLUDED, "DEFAULT", 100, 12},
        // An include read later still includes (without a class: the default).
        {"/home/keep/b.tmp", PB_FUNC_INCREMENTAL, PB_STATE_INCLUDED, "DEFAULT", 100, 11},
        // Backup-only and space-management-only excludes.
        {"/data/x", PB_FUNC_INCREMENTAL, PB_STATE_EXCLUDED, "DEFAULT", KEPT, KEPT},
        {"/data/x", PB_FUNC_SPACEMGMT, PB_STATE_DEFAULT, "DEFAULT", 100, KEPT},
        {"/data/x", PB_FUNC_4, PB_STATE_DEFAULT, "DEFAULT", 100, 12},
        {"/sm/x", PB_FUNC_SPACEMGMT, PB_STATE_EXCLUDED, "DEFAULT", KEPT, KEPT},
        {"/sm/x", PB_FUNC_SELECTIVE, PB_STATE_DEFAULT, "DEFAULT", 100, 11},
        {"/mig/x", PB_FUNC_SPACEMGMT, PB_STATE_SM_EXCLUDED, "DEFAULT", KEPT, KEPT},
        {"/mig/x", PB_FUNC_INCREMENTAL, PB_STATE_DEFAULT, "DEFAULT", 100, 11},
        // A class without archive group gives copy-group id 0 for an archive.
        {"/arch/f", PB_FUNC_ARCHIVE, PB_STATE_INCLUDED, "NOARCH", 3, 0},
        {"/arch/f", PB_FUNC_SELECTIVE, PB_STATE_INCLUDED, "NOARCH", 3, 31},
        // The statement's class does not exist: the default class.
        {"/lost/f", PB_FUNC_INCREMENTAL, PB_STATE_INCLUDED, "DEFAULT", 100, 11},
        {"/elsewhere", PB_FUNC_ARCHIVE, PB_STATE_DEFAULT, "DEFAULT", 100, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " function " + std::to_string(c.function));
        attrib a = block();
        pbFileBind(pol_, c.name, &a, c.function);
        EXPECT_EQ(state(a), c.state);
        EXPECT_STREQ(boundName(a), c.bound);
        EXPECT_EQ(a.classId, c.classId == KEPT ? KEPT_CLASS_ID : c.classId);
        EXPECT_EQ(a.copyGroupId, c.groupId == KEPT ? KEPT_GROUP_ID : c.groupId);
        EXPECT_EQ(a.flags & ~ATTRIB_FLAG_BIND_MASK, KEPT_FLAGS);

        MgmtClass* out = nullptr;
        u8 walked = IncludeObj(pol_, c.name, &out, c.function, 0);
        EXPECT_EQ(walked, c.state);
        if (walked == PB_STATE_EXCLUDED || walked == PB_STATE_SM_EXCLUDED) {
            EXPECT_EQ(out, nullptr);
        }
    }
}

TEST_F(BindTest, ArchmcBindsEveryArchive)
{
    statement("INCLUDE /home/.../* special");
    statement("EXCLUDE /home/.../*.tmp");
    setArchmc("noback");
    query();
    for (const char* name : {"/home/a.c", "/home/a.tmp", "/other"}) {
        SCOPED_TRACE(name);
        attrib a = block();
        pbFileBind(pol_, name, &a, PB_FUNC_ARCHIVE);
        EXPECT_STREQ(boundName(a), "NOBACK");
        EXPECT_EQ(a.classId, 4u);
        EXPECT_EQ(a.copyGroupId, 42u);
    }
    attrib a = block();
    pbFileBind(pol_, "/home/a.c", &a, PB_FUNC_ARCHIVE);
    EXPECT_EQ(state(a), PB_STATE_INCLUDED);
    // A backup is not affected.
    pbFileBind(pol_, "/home/a.c", &a, PB_FUNC_INCREMENTAL);
    EXPECT_STREQ(boundName(a), "SPECIAL");
}

TEST_F(BindTest, DfsObjectsUseTheDfsListOnly)
{
    // The DFS list is never filled from options on this platform: the
    // statements are moved there by hand.
    statement("EXCLUDE /dfs/.../*.o");
    opts_->dfsFileInExList = opts_->fileInExList;
    opts_->fileInExList = nullptr;
    statement("INCLUDE /dfs/.../* special");
    query();
    attrib a = block(PB_FSKIND_DFS);
    pbFileBind(pol_, "/dfs/x.o", &a, PB_FUNC_INCREMENTAL);
    EXPECT_EQ(state(a), PB_STATE_EXCLUDED);
    a = block(0);
    pbFileBind(pol_, "/dfs/x.o", &a, PB_FUNC_INCREMENTAL);
    EXPECT_EQ(state(a), PB_STATE_INCLUDED);
    EXPECT_STREQ(boundName(a), "SPECIAL");
}

TEST_F(BindTest, LongNamesAreMatchedWhole)
{
    statement("EXCLUDE /home/.../*.tmp");
    query();
    std::string name = "/home/" + std::string(3000, 'a') + ".tmp";
    attrib a = block();
    pbFileBind(pol_, name.c_str(), &a, PB_FUNC_INCREMENTAL);
    EXPECT_EQ(state(a), PB_STATE_EXCLUDED);
    name.back() = 'x';
    pbFileBind(pol_, name.c_str(), &a, PB_FUNC_INCREMENTAL);
    EXPECT_EQ(state(a), PB_STATE_DEFAULT);
}

TEST_F(BindTest, DirectoriesAreBoundToTheDirectoryClasses)
{
    statement("EXCLUDE /home/.../*"); // never consulted for directories
    opts_->dirMC.mcName = BVT_STRDUP("noarch");
    query();
    ASSERT_STREQ(opts_->dirMC.mcP->name, "NOARCH");
    ASSERT_NE(opts_->dirArchMC.mcP, nullptr);

    attrib a = block();
    pbDirBind(pol_, &a, PB_FUNC_INCREMENTAL);
    EXPECT_EQ(state(a), PB_STATE_DEFAULT);
    EXPECT_STREQ(boundName(a), "NOARCH");
    EXPECT_EQ(a.classId, 3u);
    EXPECT_EQ(a.copyGroupId, 31u);
    EXPECT_EQ(a.flags & ~ATTRIB_FLAG_BIND_MASK, KEPT_FLAGS);

    a = block();
    pbDirBindWithName(pol_, "/home/dir", &a, PB_FUNC_ARCHIVE);
    EXPECT_EQ(a.boundClass, opts_->dirArchMC.mcP);
    EXPECT_EQ(state(a), PB_STATE_DEFAULT);
    EXPECT_EQ(a.copyGroupId, opts_->dirArchMC.mcP->archiveGroup->id);

    // No class resolved for directories: excluded, both ids 0.
    opts_->dirMC.mcP = nullptr;
    a = block();
    pbDirBind(pol_, &a, PB_FUNC_SELECTIVE);
    EXPECT_EQ(state(a), PB_STATE_EXCLUDED);
    EXPECT_EQ(a.boundClass, nullptr);
    EXPECT_EQ(a.classId, 0u);
    EXPECT_EQ(a.copyGroupId, 0u);
}

TEST_F(BindTest, ConsideredExcluded)
{
    query();
    struct Case {
        u8 state;
        const char* cls;
        u32 function;
        int want;
    } cases[] = {
        {PB_STATE_DEFAULT, "SPECIAL", PB_FUNC_INCREMENTAL, 0},
        {PB_STATE_EXCLUDED, "SPECIAL", PB_FUNC_INCREMENTAL, 1},
        {PB_STATE_SM_EXCLUDED, "SPECIAL", PB_FUNC_SELECTIVE, 1},
        {PB_STATE_INCLUDED, "NOBACK", 2, 1},
        {PB_STATE_EXCLUDED, "SPECIAL", PB_FUNC_ARCHIVE, 0},
        {PB_STATE_INCLUDED, "NOARCH", PB_FUNC_ARCHIVE, 1},
        {PB_STATE_INCLUDED, nullptr, PB_FUNC_ARCHIVE, 1},
        {PB_STATE_EXCLUDED, "NOARCH", PB_FUNC_SPACEMGMT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " " + (c.cls ? c.cls : "(null)") + " " + std::to_string(c.function));
        attrib a = block();
        a.flags = (u8)(KEPT_FLAGS | c.state);
        a.boundClass = c.cls != nullptr ? mc(c.cls) : nullptr;
        EXPECT_EQ(pbIsConsideredExcluded(&a, c.function), c.want);
    }
}

} // namespace
