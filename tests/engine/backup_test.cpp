// The backup drivers against the stand-in through a real sign-on: a fresh
// tree sent once, a second incremental that sends nothing, a third after
// changes (one send, one attribute update, one rebind, the expirations), in
// both list modes; FILESONLY and DIRSONLY; the server queries with and
// without an owner; a directory part with wildcards; a base directory
// deleted locally; by date; selective and archive; the stops of the
// callback; a directory that vanishes in the run.
// test-label: server
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/backup.h"
#include "protocol/cutxn.h"
#include "protocol/sessdata.h"
#include "protocol/signon.h"
#include "runtime/optinclexcl.h"
#include "runtime/optobj.h"
#include "tests/engine/txnkit.h"
#include "testserver/svclock.h"
#include "testserver/svobj.h"
#include "testserver/svstore.h"

namespace {

using namespace txnkit;
namespace fs = std::filesystem;

// Numbers of the two query verbs that the listing test counts. The whole-space run of a session
// without an owner shows up under V_BACKACTIVEQRY, the same run with an owner under V_BACKQRY.
constexpr u32 V_BACKQRY = 71, V_BACKACTIVEQRY = 96;

// Classes of the version, retention and frequency cases: id, the copy
// group's values.
struct LimitClass {
    // Serves three ways: the class name in the policy set, the name of the local file below /d,
    // and the start of the include pattern that binds that file to the class.
    const char* name;
    u32 id;
    // Days that have to pass since the last backup before the file may go again. With 3, a changed
    // file stays behind after 2 days and is sent after 3.
    u16 frequency;             // 4030
    // With 1 an unchanged file is not sent however many days have passed; with 2 it goes again
    // once the frequency is reached, changed or not.
    u8 mode;                   // 4100
    // In order: versions kept while the file exists, versions kept once it is deleted, days an
    // extra inactive version stays, days the last version of a deleted file stays. The order is
    // that of the positional initialisers in LIMIT_CLASSES, so swapping two values there changes
    // the case without a compile error.
    std::array<u16, 4> limits; // 4040 to 4070
    u16 archiveDays;           // 4080
};
constexpr u16 NL = standin::SV_NO_LIMIT;
// Nearly every class sets a single limit and leaves the rest at NL, so a version that disappears
// in a test can be put down to that one value. The ids have to differ from UNKNOWN (99) in the
// refusal test, which counts on a class the set lacks.
const std::vector<LimitClass> LIMIT_CLASSES = {
    {"KEEP2", 31, 0, 1, {2, NL, NL, NL}, NL},      {"KEEP1", 32, 0, 1, {1, NL, NL, NL}, NL},
    {"DELKEEP1", 33, 0, 1, {NL, 1, NL, NL}, NL},   {"DELKEEP0", 34, 0, 1, {NL, 0, NL, NL}, NL},
    {"EXTRA5", 35, 0, 1, {NL, NL, 5, NL}, NL},     {"ONLY10", 36, 0, 1, {NL, NL, NL, 10}, NL},
    {"ARCH30", 37, 0, 1, {NL, NL, NL, NL}, 30},    {"EVERY3", 38, 3, 1, {NL, NL, NL, NL}, NL},
    {"ABSOLUTE2", 39, 2, 2, {NL, NL, NL, NL}, NL},
};

class BackupTest : public TxnFixture {
protected:
    BackupTest() : TxnFixture("backup_test") {}

    void configure(standin::StandInConfig& config) override
    {
        // The base fills the configuration first, because the loop indexes policySets[0] and
        // appends to the classes already in it.
        TxnFixture::configure(config);
        for (const LimitClass& l : LIMIT_CLASSES) {
            standin::SvMgmtClass mc = mgmtClass(l.name, l.id, 1, "DISKPOOL");
            mc.backup.v4030 = l.frequency;
            mc.backup.mode = l.mode;
            mc.backup.backupValues = l.limits;
            mc.archive.v4080 = l.archiveDays;
            config.policySets[0].classes.push_back(mc);
        }
    }

    void SetUp() override
    {
        TxnFixture::SetUp();
        // A failed ASSERT in a called function returns from that function alone. Without this
        // check and the one after signOn() the set-up would go on with a session that was not
        // made.
        if (HasFatalFailure())
            return;
        signOn();
        if (HasFatalFailure())
            return;
        obj_ = baNewBackupObj(sess_, recordEvent, &ev_);
        ASSERT_NE(obj_, nullptr);
    }
    // The whole sign-on (Identify, SignOn): the session takes the server's
    // date from the stand-in's clock.
    void signOn()
    {
        // Sessions are replaced here, not stacked: the old one goes before opts_ and sess_ are
        // overwritten below. That lets signOnAgain() use the same method.
        closeSession();
        opts_ = newTestOptions(srv_->port());
        ASSERT_NE(opts_, nullptr);
        std::snprintf(opts_->machineName, sizeof opts_->machineName, "NODE1");
        opts_->virtualMachine = 1; // a configured node name: the session has no owner
        std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
        opts_->commRestartDuration = 1;
        opts_->commRestartInterval = 1;
        sess_ = new_SessionObject(opts_);
        ASSERT_NE(sess_, nullptr);
        sess_->sessFillSCBstartUp(sess_, "127.0.0.1", srv_->port(), "NODE1", 1, 0, "en_US");
        ASSERT_EQ(Logon(sess_), 0);
        ASSERT_TRUE(sess_->sessIsSignedOn(sess_));
        PolicyObject* pol = sess_->sessGetPolicy(sess_);
        // The policy query goes over the session just signed on, so it has to follow Logon. It
        // brings in the classes of configure(), to which the include statements bind files.
        ASSERT_EQ(pol->psqSendQuery(pol, sess_, nullptr), 0);
    }
    void TearDown() override
    {
        // The backup object was made from sess_, so it goes before the base tears the session
        // down. This also runs after a SetUp that failed half way, when obj_, opts_ or optObj_ may
        // still be null.
        baDeleteBackupObj(obj_);
        obj_ = nullptr;
        if (opts_ != nullptr)
            opts_->fileInExList = nullptr; // the option object's
        delete_optionObject(optObj_);
        optObj_ = nullptr;
        TxnFixture::TearDown();
    }

    // The operand of a whole file space (the root and every directory).
    struct Operand {
        // What spec was initialised from. The two sit in one struct so that the file spec lives as
        // long as the backup spec that a driver works on.
        Spec fileSpec;
        BackupSpec spec;
    };
    // The options are set by hand as for a run over the file space. Callers adjust the result
    // before the run, for instance filesOnly with rootObjects cleared.
    Operand wholeSpace(u8 listMode, u32 operation = BA_OP_INCREMENTAL)
    {
        Operand o{spec("", "/*"), {}};
        o.spec = baInitDefaultSpec(o.fileSpec.get(), operation);
        o.spec.wholeDir = 1;
        o.spec.wildcard = 1;
        o.spec.subdirs = 1;
        o.spec.rootObjects = 1;
        o.spec.wholeFs = 1;
        o.spec.listMode = listMode;
        return o;
    }
    // The operand <dir>/<name> (a wildcard name: with wildcard set).
    Operand below(const std::string& dir, const std::string& name, u32 operation, bool subdirs = true)
    {
        Operand o{spec(dir, name), {}};
        o.spec = baInitDefaultSpec(o.fileSpec.get(), operation);
        o.spec.wildcard = name.find('*') != std::string::npos;
        o.spec.wholeDir = name == "/*";
        o.spec.subdirs = subdirs;
        return o;
    }

    int incremental(Operand& o)
    {
        // The log is emptied first, so that ev_.count() after the call speaks of this run alone.
        // The verb counters are not reset; use counts() and delta() for those.
        ev_.log.clear();
        return baIncremental(obj_, &o.spec);
    }

    // The stored versions of the object at path (below the file space).
    std::vector<standin::StoredObject> versions(const std::string& path, bool archive = false)
    {
        // The store keeps the directory part with its closing slash: "/d/f1" is looked up as "/d/"
        // and "f1", and the directory "/d" itself as "/" and "d". The root "/" becomes "/" with an
        // empty last part. Backup and archive copies of one path are told apart by the archive
        // flag.
        size_t cut = path.rfind('/');
        std::string hl = path.substr(0, cut + 1), ll = path.substr(cut + 1);
        std::vector<standin::StoredObject> out;
        for (const standin::StoredObject& o : standin::objStore(*srv_).objects(false))
            if (o.archive == archive && o.hl == hl && o.ll == ll)
                out.push_back(o);
        return out;
    }
    bool activeOnServer(const std::string& path)
    {
        for (const standin::StoredObject& o : versions(path))
            if (o.active)
                return true;
        return false;
    }
    // Stricter than the negation of activeOnServer(): a path the server does not know gives false,
    // so an object that was never sent cannot pass for an expired one.
    bool inactiveOnServer(const std::string& path)
    {
        std::vector<standin::StoredObject> v = versions(path);
        if (v.empty())
            return false;
        for (const standin::StoredObject& o : v)
            if (o.active)
                return false;
        return true;
    }

    // Verb counts of one run.
    struct Counts {
        // The fields are filled by position in counts() and delta(), so a new field or another
        // order has to be carried through both.
        size_t ins, upd, rebind, del, begin, end;
    };
    Counts counts()
    {
        return {verbsIn(V_BACKINS), verbsIn(V_BACKUPD), verbsIn(V_BACKREBIND), verbsIn(V_BACKDEL),
                verbsIn(V_BEGINTXN), verbsIn(V_ENDTXN)};
    }
    static Counts delta(const Counts& a, const Counts& b)
    {
        // a is the earlier reading and b the later. The values are unsigned, so swapped arguments
        // would wrap round to huge numbers instead of going negative.
        return {b.ins - a.ins, b.upd - a.upd, b.rebind - a.rebind, b.del - a.del, b.begin - a.begin, b.end - a.end};
    }

    void mkdirs(const std::string& rel) { fs::create_directories(src_ + rel); }

    // An INCLUDE statement binding the full name to the class. The entries
    // belong to an option object of the test; the session's option block
    // borrows its list.
    void include(const std::string& pattern, const std::string& mcName)
    {
        // Made at the first include and kept for the whole test, so later calls add to the same
        // list and earlier bindings stay in force, also across signOnAgain().
        if (optObj_ == nullptr) {
            optObj_ = new_optionObject(0, nullptr);
            ASSERT_NE(optObj_, nullptr);
        }
        ASSERT_EQ(optObj_->optAddIncludeExcludeEntry(optObj_, 1, pattern.c_str(), OPT_IE_INCLUDE, OPT_IE_FUNC_ALL), 0);
        // Adding the entry and giving it its class are two steps: the call above passes only the
        // pattern, this one the class name. Both must be done before useIncludes() hands the list
        // to the session.
        ASSERT_EQ(optStampInclExclEntry(optObj_, optObj_->optionsP->fileInExList, 0, 1, mcName.c_str()), 0);
        useIncludes();
    }
    void useIncludes()
    {
        // Fetched again after each include, and after a new sign-on, because opts_ holds a bare
        // pointer to a list that optObj_ owns. Without includes the pointer is null.
        opts_->fileInExList = optObj_ != nullptr ? optObj_->optionsP->fileInExList : nullptr;
        PolicyObject* pol = sess_->sessGetPolicy(sess_);
        // The policy object takes over the changed options first and then queries the policy
        // again, so that the next run works with the new bindings.
        pol->psqPolicyObjectUpdate(pol, opts_);
        ASSERT_EQ(pol->psqSendQuery(pol, sess_, nullptr), 0);
    }
    // Signs on again (the server's date of the session is the stand-in's
    // clock at sign-on) with a new backup object.
    void signOnAgain()
    {
        // The order matters: the backup object goes while its session still exists, the borrowed
        // list is unhooked from the old option block, and signOn() then makes a new block without
        // includes. Hence useIncludes() before the new backup object.
        baDeleteBackupObj(obj_);
        obj_ = nullptr;
        opts_->fileInExList = nullptr;
        signOn();
        useIncludes();
        obj_ = baNewBackupObj(sess_, recordEvent, &ev_);
        ASSERT_NE(obj_, nullptr);
    }

    // The tree of the tests: files, directories, a link, a FIFO (and a
    // device when run as root).
    void freshTree()
    {
        writeFile("/a", 100);
        writeFile("/d/f1", 2000);
        writeFile("/d/f2", 3000);
        mkdirs("/d/sub");
        writeFile("/d/sub/g", 10);
        mkdirs("/gone/y");
        writeFile("/gone/x", 10);
        writeFile("/gone/y/z", 10);
        ASSERT_EQ(symlink("a", (src_ + "/link").c_str()), 0);
        ASSERT_EQ(mkfifo((src_ + "/fifo").c_str(), 0600), 0);
        // Making a device node needs root, so the tests that count objects add one for "/null"
        // under the same condition.
        if (geteuid() == 0) {
            ASSERT_EQ(mknod((src_ + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        }
    }

    BackupObj* obj_ = nullptr;
    // Owns the include entries. TearDown() clears the pointer in opts_ before deleting it, or the
    // option block would point at freed entries.
    optionObject* optObj_ = nullptr;
};

// Runs the same test once per list mode; the parameter is the listMode value that wholeSpace()
// puts into the spec.
class BackupListModeTest : public BackupTest, public ::testing::WithParamInterface<u8> {};

// ---- The three runs of an incremental ----

TEST_P(BackupListModeTest, FreshTreeSentOnceNothingThenTheChanges)
{
    const u8 mode = GetParam();
    freshTree();
    const std::vector<std::string> all = {"/",         "/a",     "/d",      "/d/f1",   "/d/f2", "/d/sub",
                                          "/d/sub/g",  "/gone",  "/gone/x", "/gone/y", "/gone/y/z", "/link",
                                          "/fifo"};
    Counts c0 = counts();
    {
        Operand o = wholeSpace(mode);
        ASSERT_EQ(incremental(o), 0);
        EXPECT_EQ(o.spec.processed, 1u);
    }
    Counts first = delta(c0, counts());
    for (const std::string& p : all)
        EXPECT_TRUE(activeOnServer(p)) << p;
    if (geteuid() == 0) {
        EXPECT_TRUE(activeOnServer("/null"));
    }
    // 13 names with the root itself, 14 when the device node was made. Together with one version
    // per path this shows that nothing was sent twice and nothing outside the list went.
    EXPECT_EQ(first.ins, all.size() + (geteuid() == 0 ? 1 : 0));
    EXPECT_EQ(obj_->txnList->txnOpen, 0u) << "every transaction ended";
    for (const std::string& p : all)
        EXPECT_EQ(versions(p).size(), 1u) << p << " sent once";

    // Nothing changed: nothing goes.
    Counts c1 = counts();
    {
        Operand o = wholeSpace(mode);
        ASSERT_EQ(incremental(o), 0);
    }
    Counts second = delta(c1, counts());
    EXPECT_EQ(second.ins, 0u);
    EXPECT_EQ(second.upd, 0u);
    EXPECT_EQ(second.rebind, 0u);
    EXPECT_EQ(second.del, 0u);
    // The log holds the second run only, so this shows that the objects were looked at and found
    // unchanged, rather than the walk having ended early.
    EXPECT_GT(ev_.count(BACK_EVT_EXAMINED), 10);

    // A change, a chmod, a class change by an include rule, a deleted file,
    // a deleted subtree.
    writeFile("/d/f1", 2500);
    // Changes the mode and not the content, so the file counts as an attribute update and not as a
    // send.
    ASSERT_EQ(chmod((src_ + "/d/f2").c_str(), 0640), 0);
    // The file itself is untouched. Its class now differs from the one on the server, which makes
    // it a rebind: still one version afterwards, but under the tape class.
    include(src_ + "/a", "TAPECLASS");
    ASSERT_EQ(unlink((src_ + "/link").c_str()), 0);
    fs::remove_all(src_ + "/gone");
    Counts c2 = counts();
    {
        Operand o = wholeSpace(mode);
        ASSERT_EQ(incremental(o), 0);
    }
    Counts third = delta(c2, counts());
    EXPECT_EQ(third.ins, 1u);
    EXPECT_EQ(third.upd, 1u);
    EXPECT_EQ(third.rebind, 1u);
    EXPECT_EQ(third.del, 5u) << "the link and the subtree of four";
    // The changed file adds a version beside the old one, whereas the chmod and the rebind alter
    // the version already there.
    EXPECT_EQ(versions("/d/f1").size(), 2u);
    EXPECT_TRUE(activeOnServer("/d/f1"));
    ASSERT_EQ(versions("/a").size(), 1u);
    EXPECT_EQ(versions("/a")[0].mgmtClass, MC_TAPE);
    for (const char* p : {"/link", "/gone", "/gone/x", "/gone/y", "/gone/y/z"})
        EXPECT_TRUE(inactiveOnServer(p)) << p;
    EXPECT_TRUE(activeOnServer("/d/f2"));
    EXPECT_EQ(obj_->txnList->txnOpen, 0u);
}

INSTANTIATE_TEST_SUITE_P(BothListModes, BackupListModeTest, ::testing::Values(BA_LIST_WHOLE_SPACE, BA_LIST_PER_DIR));

TEST_F(BackupTest, ASparseFileOfThreeGiBIsSentWithItsSize)
{
    // The data verbs go nowhere: the size is what the test is after.
    auto sink = [](standin::Session&, const standin::Verb&) { return standin::HandlerResult::Continue; };
    // Returning Continue keeps the session going while the content is dropped. The handlers have
    // to be in place before the run, and the size checked below therefore does not depend on data
    // having been stored.
    srv_->setHandler(V_DATA, sink);
    srv_->setHandler(256, sink);
    // 3221225472 bytes, above the signed 32-bit limit of 2147483647, so a size cut to a signed
    // 32-bit value on its way would fail the check. The ull suffix keeps the shift itself from
    // overflowing.
    const u64 size = 3ull << 30;
    {
        int fd = ::open((src_ + "/d/big").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
        close(fd);
    }
    struct stat st{};
    ASSERT_EQ(stat((src_ + "/d/big").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. The file must take up less than 3 MiB on disk, which
    // shows that ftruncate left a hole and did not fill 3 GiB.
    ASSERT_LT((u64)st.st_blocks * 512, size / 1024) << "sparse on disk";
    Operand o = below("/d", "/big", BA_OP_INCREMENTAL, false);
    ASSERT_EQ(incremental(o), 0);
    std::vector<standin::StoredObject> v = versions("/d/big");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_GE(v[0].size, size);
    EXPECT_EQ(ev_.count(BACK_EVT_COMMITTED), 2) << "/d and /d/big";
}

// ---- FILESONLY and DIRSONLY ----

TEST_F(BackupTest, FilesOnlyAndDirsOnly)
{
    freshTree();
    for (u8 mode : {BA_LIST_WHOLE_SPACE, BA_LIST_PER_DIR}) {
        SCOPED_TRACE(mode);
        // The local tree stays for both modes while the store is emptied, so the second mode
        // starts with a first backup too and does not find the copies of the first.
        standin::objStore(*srv_).clear();
        Operand f = wholeSpace(mode);
        f.spec.filesOnly = 1;
        f.spec.rootObjects = 0;
        ASSERT_EQ(incremental(f), 0);
        EXPECT_TRUE(activeOnServer("/d/sub/g"));
        EXPECT_TRUE(activeOnServer("/a"));
        EXPECT_FALSE(activeOnServer("/d"));
        EXPECT_FALSE(activeOnServer("/d/sub"));
        // Files known to the server are compared, not sent again.
        Counts c = counts();
        Operand again = wholeSpace(mode);
        again.spec.filesOnly = 1;
        again.spec.rootObjects = 0;
        ASSERT_EQ(incremental(again), 0);
        EXPECT_EQ(delta(c, counts()).ins, 0u);
        EXPECT_EQ(delta(c, counts()).del, 0u);

        Operand d = wholeSpace(mode);
        d.spec.dirsOnly = 1;
        d.spec.rootObjects = 0;
        // Runs on a server that knows the files but no directories. The files are outside this
        // run, and their absence from its walk must not be taken for a deletion.
        ASSERT_EQ(incremental(d), 0);
        EXPECT_TRUE(activeOnServer("/d"));
        EXPECT_TRUE(activeOnServer("/d/sub"));
        EXPECT_TRUE(activeOnServer("/d/sub/g")) << "files are left alone";
        EXPECT_EQ(versions("/d/sub/g").size(), 1u);
    }
}

// ---- The server's listing ----

TEST_F(BackupTest, NoOwnerListsTheWholeSpaceAnOwnerOneQueryPerDirectory)
{
    freshTree();
    Operand first = wholeSpace(BA_LIST_WHOLE_SPACE);
    ASSERT_EQ(incremental(first), 0);

    // The counters run on from the first backup, so both are read before each run and the checks
    // use differences.
    size_t active0 = verbsIn(V_BACKACTIVEQRY), qry0 = verbsIn(V_BACKQRY);
    Operand whole = wholeSpace(BA_LIST_WHOLE_SPACE);
    ASSERT_EQ(incremental(whole), 0);
    EXPECT_EQ(verbsIn(V_BACKACTIVEQRY) - active0, 2u) << "one for the directories, one for the files";
    EXPECT_EQ(verbsIn(V_BACKQRY) - qry0, 0u);

    // The effective user owns the files just created, so a listing narrowed to that owner still
    // finds the copies of the first run. With another name the files could look new and be sent
    // again.
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    sess_->sessSetString(sess_, SESS_OWNER, pw->pw_name);
    active0 = verbsIn(V_BACKACTIVEQRY);
    qry0 = verbsIn(V_BACKQRY);
    Counts c = counts();
    Operand owned = wholeSpace(BA_LIST_WHOLE_SPACE);
    ASSERT_EQ(incremental(owned), 0);
    EXPECT_EQ(verbsIn(V_BACKACTIVEQRY) - active0, 0u);
    // Two for the directories, then one for the files of each of the six
    // directories (the root, /d, /d/sub, /gone, /gone/y).
    EXPECT_EQ(verbsIn(V_BACKQRY) - qry0, 2u + 5u);
    // The narrower queries must give the same picture as the whole listing: a missing reply would
    // show up as a send.
    EXPECT_EQ(delta(c, counts()).ins, 0u);
    EXPECT_EQ(delta(c, counts()).del, 0u);
    sess_->sessSetString(sess_, SESS_OWNER, "");
}

// A directory part with wildcards is a pattern to the server: the file
// query of the directory "a*" also answers the files of "ab" and of every
// directory below it. Only the replies of "a*" itself may go into the tree:
// a file of "ab/gone" taken there would be walked as a directory of the
// subtree when "ab/gone" is expired, from a pool gone with the level of "a*".
TEST_F(BackupTest, AWildcardInTheDirectoryPartListsThatDirectoryAlone)
{
    // The star is part of the directory's real name here. Taken as a pattern it also matches
    // "/d/ab", which is why that sibling exists.
    mkdirs("/d/a*");
    mkdirs("/d/ab/gone");
    writeFile("/d/a*/x", 10);
    writeFile("/d/ab/y", 10);
    writeFile("/d/ab/gone/f", 10);
    Operand first = below("/d", "/*", BA_OP_INCREMENTAL);
    ASSERT_EQ(incremental(first), 0);
    for (const char* p : {"/d/a*/x", "/d/ab/y", "/d/ab/gone", "/d/ab/gone/f"})
        ASSERT_TRUE(activeOnServer(p)) << p;

    fs::remove_all(src_ + "/d/ab/gone");
    Counts c = counts();
    Operand again = below("/d", "/*", BA_OP_INCREMENTAL);
    ASSERT_EQ(incremental(again), 0);
    Counts d = delta(c, counts());
    EXPECT_EQ(d.ins, 0u);
    // Two objects and two deletes: "/d/ab/gone" and "/d/ab/gone/f". If the replies for "a*"
    // brought the file in a second time, the count would be higher.
    EXPECT_EQ(d.del, 2u) << "the deleted directory and its file, once each";
    EXPECT_EQ(ev_.count(BACK_EVT_FAILED), 0);
    for (const char* p : {"/d/ab/gone", "/d/ab/gone/f"})
        EXPECT_TRUE(inactiveOnServer(p)) << p;
    for (const char* p : {"/d/a*", "/d/a*/x", "/d/ab", "/d/ab/y"}) {
        EXPECT_TRUE(activeOnServer(p)) << p;
        EXPECT_EQ(versions(p).size(), 1u) << p;
    }
}

// ---- The base directory ----

// The operand's own directory deleted locally: the server's copy of it is
// expired with everything below it, with or without subdirectories, and
// nothing beside it is touched.
TEST_F(BackupTest, ABaseDeletedLocallyIsExpiredWithItsSubtree)
{
    const std::vector<std::string> below_ = {"/d/base", "/d/base/f", "/d/base/sub", "/d/base/sub/g",
                                             "/d/base/sub/deep", "/d/base/sub/deep/h"};
    for (bool subdirs : {false, true}) {
        SCOPED_TRACE(subdirs);
        standin::objStore(*srv_).clear();
        mkdirs("/d/base/sub/deep");
        mkdirs("/d/keep");
        writeFile("/d/base/f", 10);
        writeFile("/d/base/sub/g", 10);
        writeFile("/d/base/sub/deep/h", 10);
        writeFile("/d/keep/k", 10);
        // This first backup takes subdirectories in both rounds, so the server knows the full
        // depth even when the later run has subdirs off.
        Operand all = below("/d", "/*", BA_OP_INCREMENTAL);
        ASSERT_EQ(incremental(all), 0);
        for (const std::string& p : below_)
            ASSERT_TRUE(activeOnServer(p)) << p;

        fs::remove_all(src_ + "/d/base");
        Counts c = counts();
        Operand base = below("/d/base", "/*", BA_OP_INCREMENTAL, subdirs);
        ASSERT_EQ(incremental(base), 0);
        for (const std::string& p : below_)
            EXPECT_TRUE(inactiveOnServer(p)) << p;
        // Six deletes in both rounds: with subdirs off the expiry still reaches
        // "/d/base/sub/deep/h", since no part of the tree can exist without its base.
        EXPECT_EQ(delta(c, counts()).del, below_.size());
        EXPECT_EQ(delta(c, counts()).ins, 0u);
        for (const char* p : {"/d", "/d/keep", "/d/keep/k"})
            EXPECT_TRUE(activeOnServer(p)) << p;
        EXPECT_EQ(obj_->txnList->txnOpen, 0u);

        // Gone from both sides: nothing to expire, the walk finds no base.
        Operand none = below("/d/base", "/*", BA_OP_INCREMENTAL, subdirs);
        // The run before left no active copy of the base, so the result differs from the 0 of that
        // run although the local side is the same.
        EXPECT_EQ(incremental(none), BA_RC_NOT_A_DIR);
        EXPECT_EQ(obj_->txnList->txnOpen, 0u);
    }
}

// ---- By date ----

TEST_F(BackupTest, ByDateSendsWhatChangedAfterTheDate)
{
    writeFile("/d/old", 10);
    writeFile("/d/new", 10);
    // The first entry leaves the access time alone, the second sets the modification time.
    // 1000000000 falls in 2001 and 1600000000 in 2020, either side of the date 2010-01-01 used
    // below. Both files have a fresh change time, so the test also shows that this does not
    // decide.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src_ + "/d/old").c_str(), times, 0), 0);
    times[1].tv_sec = 1600000000;
    ASSERT_EQ(utimensat(AT_FDCWD, (src_ + "/d/new").c_str(), times, 0), 0);
    nfDate last{};
    dateSetYear(&last, 2010);
    last.month = 1;
    last.day = 1;
    Operand o = below("/d", "/*", BA_OP_BY_DATE);
    ev_.log.clear();
    ASSERT_EQ(baPartIncremental(obj_, &o.spec, &last), 0);
    EXPECT_TRUE(activeOnServer("/d/new"));
    EXPECT_FALSE(activeOnServer("/d/old"));
}

// ---- Selective and archive ----

TEST_F(BackupTest, SelectiveAndArchive)
{
    writeFile("/d/f1", 100);
    writeFile("/d/f2", 100);
    mkdirs("/d/sub");
    writeFile("/d/sub/g", 100);

    Operand sel = below("/d", "/f*", BA_OP_SELECTIVE);
    ev_.log.clear();
    ASSERT_EQ(baSelective(obj_, &sel.spec), 0);
    EXPECT_EQ(sel.spec.processed, 1u);
    EXPECT_TRUE(activeOnServer("/d/f1"));
    EXPECT_TRUE(activeOnServer("/d/f2"));
    EXPECT_TRUE(activeOnServer("/d")) << "the parent, by the sparse tree";
    EXPECT_FALSE(activeOnServer("/d/sub/g")) << "the pattern leaves it out";
    // Selective sends again what it selects.
    Operand again = below("/d", "/f1", BA_OP_SELECTIVE, false);
    // The file has not changed since the run before. An incremental would leave it at one version;
    // the selective run makes it two.
    ASSERT_EQ(baSelective(obj_, &again.spec), 0);
    EXPECT_EQ(versions("/d/f1").size(), 2u);

    Operand arch = below("/d", "/*", BA_OP_ARCHIVE);
    arch.spec.description = "first";
    ASSERT_EQ(baSelective(obj_, &arch.spec), 0);
    // The archive flag keeps these apart from the backups: "/d/f1" has two backup versions by now
    // and still one archive copy.
    ASSERT_EQ(versions("/d/sub/g", true).size(), 1u);
    EXPECT_EQ(versions("/d/sub/g", true)[0].description, "first");
    EXPECT_EQ(versions("/d/f1", true).size(), 1u);
    EXPECT_FALSE(versions("/d", true).empty()) << "the directory is archived too";

    Counts c = counts();
    Operand wild = below("/d", "/*", BA_OP_ARCHIVE);
    wild.spec.description = "a*";
    EXPECT_EQ(baSelective(obj_, &wild.spec), BA_RC_WILDCARD_DESC);
    // No transaction was begun, so the wildcard description is refused before the walk sends
    // anything, not by the server.
    EXPECT_EQ(delta(c, counts()).begin, 0u) << "nothing sent";
}

TEST_F(BackupTest, APathPastTheLimitEndsTheRunWith128)
{
    std::string dir = "/d";
    // A slash and 120 letters. The single names stay short enough for the file system, and it is
    // the sum of the parts that passes BA_MAX_PATH.
    const std::string part = "/" + std::string(120, 'p');
    while (dir.size() < BA_MAX_PATH + 10)
        dir += part;
    mkdirs(dir);
    Operand o = wholeSpace(BA_LIST_PER_DIR);
    EXPECT_EQ(incremental(o), BA_RC_PATH_TOO_LONG);
    // The error comes up in the middle of the walk, after objects may have been queued. The open
    // transaction has to be ended on that way out as well, here and in the selective run below.
    EXPECT_EQ(obj_->txnList->txnOpen, 0u);
    Operand s = below("/d", "/*", BA_OP_SELECTIVE);
    EXPECT_EQ(baSelective(obj_, &s.spec), BA_RC_PATH_TOO_LONG);
    EXPECT_EQ(obj_->txnList->txnOpen, 0u);
}

// ---- Stops of the callback ----

TEST_F(BackupTest, Reply101ToEvent68StopsAndLeavesNoTransactionOpen)
{
    writeFile("/d/f1", 100);
    writeFile("/d/f2", 100);
    mkdirs("/d/sub");
    writeFile("/d/sub/g", 100);
    struct Case {
        const char* what;
        std::string stopAt; // examined path
        bool whole;
    };
    const std::vector<Case> cases = {
        {"the root", "/", true},
        {"the base directory", "/d", false},
        {"an object of the walk", "/d/f2", false},
        {"an object deep in the walk", "/d/sub/g", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::objStore(*srv_).clear();
        // The record may be cast only for the examined event, hence the early return for others.
        // The path is the two parts joined, so "/d" and "/f2" match the stopAt "/d/f2"; a null
        // part counts as empty.
        ev_.reply = [&](int event, void* record) {
            if (event != BACK_EVT_EXAMINED)
                return 0;
            auto* e = static_cast<BackExaminedRecord*>(record);
            std::string name = std::string(e->spec->hl ? e->spec->hl : "") + (e->spec->ll ? e->spec->ll : "");
            return name == c.stopAt ? EVR_STOP : 0;
        };
        Operand o = c.whole ? wholeSpace(BA_LIST_PER_DIR) : below("/d", "/*", BA_OP_INCREMENTAL);
        // The root is examined as an object only in the whole-space runs; the runs below "/d"
        // start at the base directory.
        o.spec.rootObjects = c.whole;
        EXPECT_EQ(incremental(o), EVR_STOP);
        EXPECT_EQ(obj_->txnList->txnOpen, 0u) << "no transaction left open";
        // The lambda refers to c of this round and would stop the next run too, so it is taken out
        // before the session is used again.
        ev_.reply = nullptr;
        // The session goes on: the next run completes.
        Operand next = below("/d", "/*", BA_OP_INCREMENTAL);
        EXPECT_EQ(incremental(next), 0);
        EXPECT_TRUE(activeOnServer("/d/sub/g"));
    }
}

TEST_F(BackupTest, ADirectoryRemovedByTheCallbackDoesNotEndTheRun)
{
    writeFile("/d/f1", 100);
    mkdirs("/d/sub/deeper");
    writeFile("/d/sub/deeper/g", 100);
    mkdirs("/d/tail");
    writeFile("/d/tail/t", 100);
    ev_.reply = [&](int event, void* record) {
        if (event != BACK_EVT_EXAMINED)
            return 0;
        auto* e = static_cast<BackExaminedRecord*>(record);
        std::string name = std::string(e->spec->hl ? e->spec->hl : "") + (e->spec->ll ? e->spec->ll : "");
        // The removal happens while the directory is being examined, before the walk has gone into
        // it, so the walk then meets a directory that no longer exists. The reply stays 0: the
        // callback does not ask for a stop.
        if (name == "/d/sub")
            fs::remove_all(src_ + "/d/sub");
        return 0;
    };
    for (u32 op : {BA_OP_INCREMENTAL, BA_OP_SELECTIVE}) {
        SCOPED_TRACE(op);
        standin::objStore(*srv_).clear();
        // The round before removed this directory, so it is made again for the second operation.
        // The file below it is not needed: the removal alone is the case.
        mkdirs("/d/sub/deeper");
        Operand o = below("/d", "/*", op);
        EXPECT_EQ(op == BA_OP_INCREMENTAL ? incremental(o) : baSelective(obj_, &o.spec), 0);
        EXPECT_TRUE(activeOnServer("/d/tail/t")) << "the walk went on";
    }
}

// ---- The stand-in keeps versions by the copy group ----

TEST_F(BackupTest, TheStandInKeepsVersionsAndExpiresThemByTheCopyGroup)
{
    struct Case {
        const char* name;   // /d/<name>, bound to the class of that name
        int backups;        // sends of a changed file
        bool deleteAfter;   // then expired by an incremental
        u32 daysLater;      // then the clock moves on
        size_t versions;    // versions left
        size_t active;
    };
    // Examples: KEEP2 sent three times keeps two versions, one of them active. DELKEEP1 sent three
    // times and then deleted keeps one, inactive. The EXTRA5 and ONLY10 pairs sit on both sides of
    // the limit: a copy is still there after 4 or 9 days and gone after 5 or 10.
    const std::vector<Case> cases = {
        {"KEEP2", 3, false, 0, 2, 1},     {"KEEP1", 3, false, 0, 1, 1},    {"DELKEEP1", 3, true, 0, 1, 0},
        {"DELKEEP0", 2, true, 0, 0, 0},   {"EXTRA5", 2, false, 4, 2, 1},   {"EXTRA5", 2, false, 5, 1, 1},
        {"ONLY10", 1, true, 9, 1, 0},     {"ONLY10", 1, true, 10, 0, 0},
    };
    for (const LimitClass& l : LIMIT_CLASSES)
        include(src_ + "/d/" + l.name + "*", l.name);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(c.daysLater) + " days");
        standin::objStore(*srv_).clear();
        const std::string file = std::string("/d/") + c.name;
        for (int i = 0; i < c.backups; ++i) {
            // The size grows by one byte per round, so each round is a change even when the writes
            // fall within the same clock tick.
            writeFile(file, 100 + i);
            Operand o = below("/d", "/" + std::string(c.name) + "*", BA_OP_INCREMENTAL, false);
            ASSERT_EQ(incremental(o), 0);
        }
        if (c.deleteAfter) {
            ASSERT_EQ(unlink((src_ + file).c_str()), 0);
            Operand o = below("/d", "/" + std::string(c.name) + "*", BA_OP_INCREMENTAL, false);
            ASSERT_EQ(incremental(o), 0);
        }
        standin::svClock(*srv_).advance(c.daysLater);
        std::vector<standin::StoredObject> v = versions(file);
        size_t active = 0;
        for (const standin::StoredObject& o : v)
            active += o.active;
        EXPECT_EQ(v.size(), c.versions);
        EXPECT_EQ(active, c.active);
    }
}

TEST_F(BackupTest, ArchiveCopiesStayApartAndExpireAfterTheirDays)
{
    include(src_ + "/d/ARCH30*", "ARCH30");
    writeFile("/d/ARCH30", 100);
    for (const char* description : {"first", "second"}) {
        Operand o = below("/d", "/ARCH30", BA_OP_ARCHIVE, false);
        o.spec.description = description;
        ASSERT_EQ(baSelective(obj_, &o.spec), 0);
    }
    // Same path, same content and same class: only the description differs, and the copies come
    // back in the order they were sent.
    std::vector<standin::StoredObject> v = versions("/d/ARCH30", true);
    ASSERT_EQ(v.size(), 2u) << "the second copy does not replace the first";
    EXPECT_EQ(v[0].description, "first");
    EXPECT_EQ(v[1].description, "second");
    standin::svClock(*srv_).advance(29);
    EXPECT_EQ(versions("/d/ARCH30", true).size(), 2u);
    // 29 and 1 make 30 days, the value of the class: the copies last through day 29 and are gone
    // on day 30.
    standin::svClock(*srv_).advance(1);
    EXPECT_EQ(versions("/d/ARCH30", true).size(), 0u);
}

TEST_F(BackupTest, FrequencyAndAbsoluteModeOnTheServersClock)
{
    include(src_ + "/d/EVERY3*", "EVERY3");
    include(src_ + "/d/ABSOLUTE2*", "ABSOLUTE2");
    struct Case {
        const char* name;
        bool change;  // the file changes before the run
        u32 days;     // since its last backup
        bool sent;
    };
    // The frequency holds a file back even when it has changed: ABSOLUTE2 after 1 day is not sent,
    // while unchanged after 2 days it is. EVERY3 needs both the 3 days and a change.
    const std::vector<Case> cases = {
        {"EVERY3", true, 2, false},     {"EVERY3", true, 3, true},      {"EVERY3", false, 3, false},
        {"ABSOLUTE2", false, 1, false}, {"ABSOLUTE2", false, 2, true},  {"ABSOLUTE2", true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.change ? " changed" : " unchanged") + " after " +
                     std::to_string(c.days) + " days");
        // With the store empty there is no earlier backup, so the first run is not held back by
        // the frequency and gives the starting point from which the days count.
        standin::objStore(*srv_).clear();
        const std::string file = std::string("/d/") + c.name;
        writeFile(file, 100);
        Operand first = below("/d", "/" + std::string(c.name) + "*", BA_OP_INCREMENTAL, false);
        ASSERT_EQ(incremental(first), 0);
        ASSERT_EQ(versions(file).size(), 1u);
        if (c.change)
            writeFile(file, 200);
        standin::svClock(*srv_).advance(c.days);
        // The clock has to move first. The session takes its date at sign-on, so with the old
        // session the client would still reckon with the day of the first backup and find no days
        // passed.
        signOnAgain();
        Operand next = below("/d", "/" + std::string(c.name) + "*", BA_OP_INCREMENTAL, false);
        ASSERT_EQ(incremental(next), 0);
        EXPECT_EQ(versions(file).size(), c.sent ? 2u : 1u);
    }
}

TEST_F(BackupTest, TheStandInRefusesChangesWithoutAnActiveVersionAndClassesItLacks)
{
    writeFile("/d/x", 10);
    writeFile("/d/y", 10);
    // An id that neither LIMIT_CLASSES nor the classes used here have; a class added under 99
    // would turn the refusals into successes.
    constexpr u32 UNKNOWN = 99;
    struct Case {
        const char* what;
        // Called later, inside the loop: the lambdas reach list_ through the fixture, so they use
        // the list that newList() made for their own case and not the one that existed when the
        // table was built.
        std::function<int()> queue;
        int rc; // of event 66
    };
    const std::vector<Case> cases = {
        {"expire", [&] { return backFile("x", MC_STATIC, TL_KIND_EXPIRE); }, standin::SV_REASON_NO_ACTIVE_VERSION},
        {"attribute update", [&] { return backFile("x", MC_STATIC, TL_KIND_ATTR_UPDATE); },
         standin::SV_REASON_NO_ACTIVE_VERSION},
        {"rebind",
         [&] {
             Spec sp = spec("/d", "/x");
             attrib a = bound(sp.get(), MC_STATIC);
             return tlBackRebind(list_, sp.get(), &a, MC_TAPE);
         },
         standin::SV_REASON_NO_ACTIVE_VERSION},
        {"a class the set lacks",
         [&] {
             Spec sp = spec("/d", "/x");
             attrib a = bound(sp.get(), MC_STATIC);
             a.classId = UNKNOWN;
             return tlBackObj(list_, TL_KIND_FILE, sp.get(), &a);
         },
         standin::SV_REASON_NO_SUCH_CLASS},
        {"a copy group not the class's",
         [&] {
             Spec sp = spec("/d", "/x");
             attrib a = bound(sp.get(), MC_STATIC);
             // Both ids exist in the policy set, but the copy group belongs to another class than
             // the one named, and that pair is refused like an unknown class.
             a.copyGroupId = GROUP_OF(MC_TAPE);
             return tlBackObj(list_, TL_KIND_FILE, sp.get(), &a);
         },
         standin::SV_REASON_NO_SUCH_CLASS},
        {"a rebind to a class the set lacks",
         [&] {
             Spec sp = spec("/d", "/y");
             attrib a = bound(sp.get(), MC_STATIC);
             return tlBackRebind(list_, sp.get(), &a, UNKNOWN);
         },
         standin::SV_REASON_NO_SUCH_CLASS},
    };
    // /d/y has an active version for the last case.
    newList(TL_TYPE_INCREMENTAL);
    // Sent and ended in a list of its own, so that "/y" is active before the cases run. The rebind
    // in the last case can then fail for its class only, not for want of an active version.
    ASSERT_EQ(backFile("y"), 0);
    ASSERT_EQ(tlEnd(list_), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ev_.log.clear();
        newList(TL_TYPE_INCREMENTAL);
        // Queueing succeeds even for the changes that will be refused, and tlEnd() below returns 0
        // too. The refusal arrives solely as a failed event with its reason, which is why the log
        // is searched.
        ASSERT_EQ(c.queue(), 0);
        EXPECT_EQ(tlEnd(list_), 0);
        std::vector<int> rcs;
        for (const Rec& r : ev_.log)
            if (r.event == BACK_EVT_FAILED)
                rcs.push_back(r.rc);
        // Comparing the whole vector checks the reason and also that the object was reported
        // exactly once.
        EXPECT_EQ(rcs, std::vector<int>{c.rc});
        EXPECT_FALSE(activeOnServer("/d/x"));
    }
    ASSERT_EQ(versions("/d/y").size(), 1u);
    EXPECT_EQ(versions("/d/y")[0].mgmtClass, MC_STATIC) << "the refused rebind changed nothing";
}

} // namespace
