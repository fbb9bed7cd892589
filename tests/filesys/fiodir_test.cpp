// Directory listing: a directory tree listed into sorted directory and
// object lists (each object described as the attribute read describes it,
// files of any size, one mixed list, both case orders), exclude.dir rules
// (not for an archive), mount points from a mounts file of the test's own,
// management-class binding through INCLUDE and EXCLUDE statements, links
// followed for an archive, a single named object, the directory errors, paths
// up to PATH_MAX, the yield hook once per entry, and the entries whose
// attributes cannot be read: a vanishing first entry, a stale network handle
// and a device no mount point has, injected through the stat seam.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "filesys/fioattr.h"
#include "filesys/fiodir.h"
#include "filesys/fmfspec.h"
#include "filesys/fsinfo.h"
#include "protocol/mcbind.h"
#include "protocol/policy.h"
#include "protocol/session.h"
#include "runtime/bvtmem.h"
#include "runtime/kxcore.h"
#include "runtime/mempool.h"
#include "runtime/nlmsg.h"
#include "runtime/optaccess.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "testserver/svconfig.h"
#include "testserver/svhandlers.h"
#include "tests/support/testhooks.h"
#include "unixware/psacl.h"
#include "unixware/psmount.h"
#include "tests/support/testfiles.h"

namespace {

using Names = std::vector<std::string>;

// ---- The stat seam ----
// Entry names the seam acts on, and what it does to them.
struct StatScript {
    std::string vanishFirst;            // "1": the first entry read is removed just before its stat
    std::set<std::string> vanish;       // removed just before their stat
    std::map<std::string, int> fail;    // the stat fails with this errno
    std::set<std::string> foreignDevice; // reported on FOREIGN_DEVICE, which no mount point has
    dev_t listedDevice = 0;             // not 0: the device reported for the listed directory
    bool firstSeen = false;
};
StatScript gScript;
constexpr dev_t FOREIGN_DEVICE = 0x7FFF0001;
constexpr dev_t FOREIGN_LISTED_DEVICE = 0x7FFF0002;

int scriptedStat(int dirFd, const char* name, struct stat* st, int flags)
{
    if (name[0] == '\0') {
        int rc = fstatat(dirFd, name, st, flags);
        if (rc == 0 && gScript.listedDevice != 0)
            st->st_dev = gScript.listedDevice;
        return rc;
    }
    bool first = !gScript.firstSeen;
    gScript.firstSeen = true;
    if (((first && !gScript.vanishFirst.empty()) || gScript.vanish.count(name)) && unlinkat(dirFd, name, 0) != 0)
        unlinkat(dirFd, name, AT_REMOVEDIR);
    auto failing = gScript.fail.find(name);
    if (failing != gScript.fail.end()) {
        errno = failing->second;
        return -1;
    }
    int rc = fstatat(dirFd, name, st, flags);
    if (rc == 0 && gScript.foreignDevice.count(name))
        st->st_dev = FOREIGN_DEVICE;
    return rc;
}

// ---- Policy set for the binding ----

standin::SvMgmtClass mclass(const std::string& name, u32 id)
{
    standin::SvMgmtClass mc;
    mc.name = name;
    mc.id = id;
    mc.hasBackup = true;
    mc.backup.id = id * 10 + 1;
    mc.backup.backupValues = {1, 1, 1, (u16)id};
    mc.hasArchive = true;
    mc.archive.id = id * 10 + 2;
    mc.archive.v4080 = (u16)id;
    return mc;
}

standin::SvPolicySet bindSet()
{
    standin::SvPolicySet ps;
    ps.node = "MYNODE";
    ps.defaultClass = "STANDARD";
    ps.defaultId = 100;
    ps.graceId = 999;
    ps.classes = {mclass("STANDARD", 1), mclass("SPECIAL", 2)};
    return ps;
}

struct Listing {
    int rc = -1;
    DirEntNode* dirs = nullptr;
    DirEntNode* objs = nullptr;
};

Names names(const DirEntNode* n)
{
    Names out;
    for (; n != nullptr; n = n->next)
        out.push_back(n->name);
    return out;
}

// The entry of that name; when it is not in the list, a test failure and an
// empty entry, so that the checks that follow fail rather than crash.
const DirEntNode* find(const DirEntNode* n, const std::string& name)
{
    for (; n != nullptr; n = n->next)
        if (name == n->name)
            return n;
    ADD_FAILURE() << name << " is not in the list";
    alignas(DirEntNode) static const unsigned char missing[fioDirEntSize(0)] = {};
    return reinterpret_cast<const DirEntNode*>(missing);
}

u16 kindOf(const DirEntNode* n) { return n->attributes.type & ATTRIB_TYPE_KIND_MASK; }
u16 classOf(const DirEntNode* n) { return n->attributes.type & ATTRIB_TYPE_CLASS_MASK; }

class DirListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("LC_ALL", "C", 1);
        ASSERT_EQ(kxCoreInit(), 0);
        std::string tmpl = std::string(::testing::TempDir()) + "fiodirXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        char* real = realpath(tmpl.c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        root_ = real;
        std::free(real);
        chmod(root_.c_str(), 0755);
        tree_ = root_ + "/tree";
        mkdir(tree_.c_str(), 0755);

        // The process's option object, which the message layer reads too.
        ASSERT_EQ(optionObjectP, nullptr);
        obj_ = new_optionObject(ctCLBackup, nullptr);
        ASSERT_NE(obj_, nullptr);
        optionObjectP = obj_;
        OptAccessValues v{};
        v.clientType = ctCLBackup;
        v.errorLogRetDays = OPT_ERRLOG_KEEP_ALL;
        optAccessSet(&v);
        ASSERT_EQ(nlinit(language_, 10, (root_ + "/error.log").c_str(), BVT_TEST_INSTALL_DIR), 0);
        ASSERT_EQ(new_TraceObject(), 0);

        opts_ = obj_->optionsP;
        opts_->passwordAccess = 0;
        std::snprintf(opts_->machineName, sizeof opts_->machineName, "MYNODE");
        statement("NFSTIMEOUT 0");
        sess_ = new_SessionObject(opts_);
        ASSERT_NE(sess_, nullptr);
        pol_ = new_PolicyObject(opts_);
        ASSERT_NE(pol_, nullptr);
        gScript = StatScript{};
        SetCaseSensitiveState(1);
    }
    void TearDown() override
    {
        fioSetDirStatHook(nullptr);
        fioSetDirXattrAt(1);
        psSetMountTablePath(nullptr);
        SetCaseSensitiveState(1);
        for (FileSpec* s : specs_)
            fmDeleteFileSpec(s);
        for (int p : pools_)
            mpDestroy(p);
        delete_PolicyObject(pol_);
        delete_SessionObject(sess_);
        trClose();
        delete_TraceObject();
        nlterm();
        optAccessSet(nullptr);
        delete_optionObject(obj_); // also leaves the process without an option object
        kxCoreCleanUp();
        std::string cmd = "rm -rf '" + root_ + "'";
        std::system(cmd.c_str());
    }

    void statement(const std::string& text)
    {
        ASSERT_EQ(optValidateOptionStr(obj_, text.c_str(), 1, OPT_SRC_FILE), 0) << text;
    }
    void query()
    {
        std::vector<u8> items = standin::encodePolicyItems(bindSet());
        ASSERT_EQ(psqSendQueryFromItems(pol_, sess_, nullptr, items.data(), (u32)items.size()), 0);
    }

    std::string at(const std::string& rel) const { return tree_ + "/" + rel; }
    void dir(const std::string& rel) { ASSERT_EQ(mkdir(at(rel).c_str(), 0755), 0) << rel; }
    void file(const std::string& rel, const std::string& text = "data")
    {
        std::ofstream out(at(rel), std::ios::binary);
        out << text;
        ASSERT_TRUE(out.good()) << rel;
    }

    int pool()
    {
        int p = mpCreate(4);
        pools_.push_back(p);
        return p;
    }
    // The spec of a directory (or, for a single object, with its low-level
    // name): file space the scratch folder, directory part below it.
    FileSpec* spec(const std::string& path, const std::string& ll = "")
    {
        std::string hl = path.substr(root_.size());
        FileSpec* s = fmNewFileSpec(root_.c_str(), hl.c_str(), ll.c_str());
        specs_.push_back(s);
        return s;
    }

    enum Heads { BOTH, DIRS_ONLY, OBJS_ONLY, MIXED, NONE };
    Listing list(FileSpec* s, u32 bind = FIO_BIND_NONE, Heads heads = BOTH, int sort = 1,
                 int contents = FIO_LIST_CONTENTS)
    {
        Listing l;
        DirEntNode** d = heads == BOTH || heads == DIRS_ONLY || heads == MIXED ? &l.dirs : nullptr;
        DirEntNode** o = heads == BOTH || heads == OBJS_ONLY ? &l.objs : heads == MIXED ? &l.dirs : nullptr;
        l.rc = fioGetDirEntries2(pol_, pool(), pool(), s, d, o, bind, contents, sort, sort, nullptr);
        return l;
    }
    Listing list(const std::string& path, u32 bind = FIO_BIND_NONE, Heads heads = BOTH, int sort = 1)
    {
        return list(spec(path), bind, heads, sort);
    }

    // Trace of FILEOPS while fn runs.
    template <class Fn>
    std::string traced(Fn fn)
    {
        std::string path = root_ + "/trace" + std::to_string(++traces_) + ".out";
        EXPECT_EQ(trBegin(path.c_str()), 0);
        EXPECT_EQ(trEnable("FILEOPS"), 0);
        fn();
        trClose();
        return readFile(path);
    }

    std::string root_, tree_;
    char language_[NL_LANGUAGE_FIELD_SIZE] = {};
    optionObject* obj_ = nullptr;
    optionBlock* opts_ = nullptr;
    SessionObject* sess_ = nullptr;
    PolicyObject* pol_ = nullptr;
    std::vector<int> pools_;
    std::vector<FileSpec*> specs_;
    int traces_ = 0;
};

// ---- Lists and order ----

TEST_F(DirListTest, DirectoryIsListedIntoSortedDirectoryAndObjectLists)
{
    dir("d2");
    dir("d1");
    file("b");
    file("a", "abc");
    file("C");
    ASSERT_EQ(symlink("a", at("link").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    // A file of 3 GB (sparse): listed with its full size.
    int fd = open(at("big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const u64 big = 3ull << 30;
    ASSERT_EQ(ftruncate(fd, (off_t)big), 0);
    close(fd);

    Listing l = list(tree_);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(names(l.dirs), (Names{"/d1", "/d2"}));
    EXPECT_EQ(names(l.objs), (Names{"/C", "/a", "/b", "/big", "/fifo", "/link"}));
    EXPECT_EQ(find(l.objs, "/big")->attributes.size, big);
    EXPECT_EQ(find(l.objs, "/a")->attributes.size, 3u);
    EXPECT_EQ(kindOf(find(l.objs, "/fifo")), ATTRIB_TYPE_SPECIAL);
    EXPECT_EQ(find(l.objs, "/link")->attributes.type, ATTRIB_TYPE_LINK_NOFOLLOW | ATTRIB_TYPE_PROCESSABLE);
    EXPECT_EQ(find(l.dirs, "/d1")->attributes.type, ATTRIB_TYPE_DIR | ATTRIB_TYPE_ORDINARY | ATTRIB_TYPE_PROCESSABLE);
    for (const DirEntNode* n : {l.dirs, l.objs})
        for (; n != nullptr; n = n->next) {
            EXPECT_EQ(n->flags, 0) << n->name;
            EXPECT_EQ(n->attributes.source, ATTRIB_SOURCE_LOCAL) << n->name;
        }

    // One head twice: one list, sorted together.
    Listing mixed = list(tree_, FIO_BIND_NONE, MIXED);
    ASSERT_EQ(mixed.rc, 0);
    EXPECT_EQ(names(mixed.dirs), (Names{"/C", "/a", "/b", "/big", "/d1", "/d2", "/fifo", "/link"}));

    // One list only: the other kind stays out of it.
    EXPECT_EQ(names(list(tree_, FIO_BIND_NONE, DIRS_ONLY).dirs), (Names{"/d1", "/d2"}));
    EXPECT_EQ(names(list(tree_, FIO_BIND_NONE, OBJS_ONLY).objs), (Names{"/C", "/a", "/b", "/big", "/fifo", "/link"}));

    // Without sorting each list keeps the directory's order.
    Listing unsorted = list(tree_, FIO_BIND_NONE, MIXED, 0);
    Names order = names(unsorted.dirs), sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, names(mixed.dirs));

    // An empty directory: two empty lists.
    dir("empty");
    Listing empty = list(at("empty"));
    EXPECT_EQ(empty.rc, 0);
    EXPECT_EQ(empty.dirs, nullptr);
    EXPECT_EQ(empty.objs, nullptr);
}

TEST_F(DirListTest, CaseStateChoosesTheNameOrder)
{
    file("a");
    file("B");
    file("c");
    EXPECT_EQ(GetCaseSensitiveState(), 1);
    EXPECT_EQ(names(list(tree_).objs), (Names{"/B", "/a", "/c"}));

    EXPECT_EQ(fioSetCompare(FIO_COMPARE_INSENSITIVE), FIO_COMPARE_SENSITIVE);
    EXPECT_EQ(GetCaseSensitiveState(), 0);
    EXPECT_EQ(names(list(tree_).objs), (Names{"/a", "/B", "/c"}));
    EXPECT_EQ(fioSetCompare(7), FIO_COMPARE_INSENSITIVE); // no change
    EXPECT_EQ(GetCaseSensitiveState(), 0);
    EXPECT_EQ(fioSetCompare(FIO_COMPARE_SENSITIVE), FIO_COMPARE_INSENSITIVE);
    EXPECT_EQ(names(list(tree_).objs), (Names{"/B", "/a", "/c"}));
}

// The scan describes every object as the attribute read of the file layer
// does: type word, sizes, times, owner; the size and checksum of an access
// control list once fioCompleteAcl has read the list the scan left unread.
TEST_F(DirListTest, EntriesAreDescribedAsTheAttributeReadDescribesThem)
{
    dir("sub");
    dir("withdefault");
    file("plain", "12345");
    file("acl");
    ASSERT_EQ(link(at("plain").c_str(), at("hard").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
    psAclEntry access[] = {{PS_ACL_USER_OBJ, PS_ACL_NO_ID, 6, 0}, {PS_ACL_USER, 1234, 4, 0},
                           {PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 4, 0}, {PS_ACL_CLASS_OBJ, PS_ACL_NO_ID, 4, 0},
                           {PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 0, 0}};
    bool acls = psAcl(at("acl").c_str(), PS_ACL_SET, 5, access, PS_ACL_NOFOLLOW) == 0;
    psAclEntry withDefault[] = {{PS_ACL_USER_OBJ, PS_ACL_NO_ID, 7, 0},
                                {PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 5, 0},
                                {PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 5, 0},
                                {PS_ACL_USER_OBJ | PS_ACL_DEFAULT, PS_ACL_NO_ID, 7, 0},
                                {PS_ACL_GROUP_OBJ | PS_ACL_DEFAULT, PS_ACL_NO_ID, 5, 0},
                                {PS_ACL_OTHER_OBJ | PS_ACL_DEFAULT, PS_ACL_NO_ID, 0, 0}};
    if (acls) {
        ASSERT_EQ(psAcl(at("withdefault").c_str(), PS_ACL_SET, 6, withDefault, PS_ACL_NOFOLLOW), 0);
    }

    // Lists looked at relative to the directory, and by full path as on a
    // kernel without the relative call.
    Listing l = list(tree_, FIO_BIND_NONE, MIXED);
    fioSetDirXattrAt(0);
    Listing byPath = list(tree_, FIO_BIND_NONE, MIXED);
    fioSetDirXattrAt(1);
    ASSERT_EQ(l.rc, 0);
    ASSERT_EQ(byPath.rc, 0);
    ASSERT_EQ(names(l.dirs), (Names{"/acl", "/dangling", "/hard", "/plain", "/sub", "/withdefault"}));
    ASSERT_EQ(names(byPath.dirs), names(l.dirs));
    std::map<std::string, attrib> completed; // by name, the list read
    for (const DirEntNode *n = l.dirs, *p = byPath.dirs; n != nullptr; n = n->next, p = p->next) {
        EXPECT_EQ(std::memcmp(&n->attributes, &p->attributes, sizeof(attrib)), 0) << n->name;
        FileSpec* s = spec(tree_, n->name);
        attrib expected;
        ASSERT_EQ(fioGetAttrib(s, &expected, 0), 0) << n->name;
        attrib got = n->attributes;
        // The list is left unread (a link has none); read, the block is the
        // attribute read's but for the binding the listing gives directories.
        bool link = (got.type & ATTRIB_TYPE_CLASS_MASK) == ATTRIB_TYPE_SYMLINK;
        EXPECT_EQ((got.flags & ATTRIB_FLAG_ACL_UNREAD) != 0, !link) << n->name;
        EXPECT_EQ(got.aclSize, 0u) << n->name;
        EXPECT_EQ(got.aclChecksum, 0u) << n->name;
        ASSERT_EQ(fioCompleteAcl(s, &got), 0) << n->name;
        EXPECT_EQ(got.flags & ATTRIB_FLAG_ACL_UNREAD, 0) << n->name;
        got.boundClass = nullptr;
        got.classId = got.copyGroupId = 0;
        got.flags &= (u8)~ATTRIB_FLAG_BIND_MASK;
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << n->name;
        EXPECT_EQ(fioCmpAttribs(&expected, &n->attributes), ATTRIBS_EQUAL) << n->name << ": the same status";
        completed[n->name] = got;
    }
    EXPECT_NE(find(l.dirs, "/hard")->attributes.type & ATTRIB_TYPE_HARDLINKED, 0);
    if (!acls)
        GTEST_SKIP() << "the scratch file system keeps no access control lists";
    EXPECT_EQ(completed["/acl"].aclSize, 5 * PS_ACL_ENTRY_SIZE);
    EXPECT_NE(completed["/acl"].aclChecksum, 0u);
    EXPECT_EQ(completed["/withdefault"].aclSize, 6 * PS_ACL_ENTRY_SIZE);
    EXPECT_EQ(completed["/plain"].aclSize, 0u);
}

TEST_F(DirListTest, YieldHookIsCalledOnceForEveryEntryExamined)
{
    dir("d1");
    dir("d2");
    file("f1");
    file("f2");
    file("f3");
    for (Heads heads : {BOTH, OBJS_ONLY, DIRS_ONLY}) {
        unsigned long before = testYieldCount();
        ASSERT_EQ(list(tree_, FIO_BIND_NONE, heads, 0).rc, 0);
        EXPECT_EQ(testYieldCount() - before, 5u) << heads;
    }
}

// ---- Rules that leave entries out ----

TEST_F(DirListTest, ExcludeDirRulesLeaveDirectoriesOutExceptForAnArchive)
{
    dir("keep");
    dir("skip");
    dir("tmp1");
    dir("tmpfile.d");
    file("skip.txt");
    statement("EXCLUDE.DIR " + at("skip"));
    statement("EXCLUDE.DIR " + tree_ + "/.../tmp*");

    EXPECT_EQ(fioCheckDirExclude(pol_, at("skip").c_str(), 0), FIO_DIR_EXCLUDED);
    EXPECT_EQ(fioCheckDirExclude(pol_, at("skipper").c_str(), 0), FIO_DIR_NOT_EXCLUDED);
    EXPECT_EQ(fioCheckDirExclude(pol_, at("keep/tmp2").c_str(), 0), FIO_DIR_EXCLUDED);

    Listing l = list(tree_, PB_FUNC_INCREMENTAL);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(names(l.dirs), (Names{"/keep"}));
    EXPECT_EQ(names(l.objs), (Names{"/skip.txt"})); // only directories are matched
    EXPECT_EQ(names(list(tree_, PB_FUNC_INCREMENTAL, MIXED).dirs), (Names{"/keep", "/skip.txt"}));

    Listing archive = list(tree_, PB_FUNC_ARCHIVE);
    ASSERT_EQ(archive.rc, 0);
    EXPECT_EQ(names(archive.dirs), (Names{"/keep", "/skip", "/tmp1", "/tmpfile.d"}));
}

// Mount points come from a mounts file of the test's own that mounts file
// systems on folders of the tree.
TEST_F(DirListTest, MountPointsAreInNeitherList)
{
    dir("home");
    dir("local");
    dir("remote");
    file("f");
    std::string table = root_ + "/mounts";
    std::ofstream(table) << "/dev/vda " << tree_ << " ext4 rw 0 0\n"
                         << "tmpfs " << at("local") << " tmpfs rw 0 0\n"
                         << "srv:/r " << at("remote") << " nfs rw 0 0\n";
    psSetMountTablePath(table.c_str());
    MountEntry* chain = nullptr;
    ASSERT_EQ(fsGetMountEntries(&chain, pool()), 0);
    FileSpec* s = spec(tree_);
    fmSetMountEntry(s, chain);

    std::string trace;
    Listing l;
    trace = traced([&] { l = list(s); });
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(names(l.dirs), (Names{"/home"}));
    EXPECT_EQ(names(l.objs), (Names{"/f"}));
    Listing mixed = list(s, FIO_BIND_NONE, MIXED);
    EXPECT_EQ(names(mixed.dirs), (Names{"/f", "/home"}));
    EXPECT_EQ(trace.find("no mount point has"), std::string::npos); // every device was known
}

// ---- Binding ----

TEST_F(DirListTest, ObjectsAreBoundThroughTheIncludeExcludeList)
{
    dir("src");
    file("main.c");
    file("notes.txt");
    file("core.o");
    statement("INCLUDE " + tree_ + "/.../*.c special");
    statement("EXCLUDE " + tree_ + "/.../*.o");
    query();

    Listing l = list(tree_, PB_FUNC_INCREMENTAL);
    ASSERT_EQ(l.rc, 0);
    // Excluded objects stay listed; the binding marks them.
    ASSERT_EQ(names(l.objs), (Names{"/core.o", "/main.c", "/notes.txt"}));
    struct Case {
        const char* name;
        u8 state;
        const char* mc;
        u32 classId, groupId;
    } cases[] = {
        {"/main.c", PB_STATE_INCLUDED, "SPECIAL", 2, 21},
        {"/notes.txt", PB_STATE_DEFAULT, "DEFAULT", 100, 11},
        {"/core.o", PB_STATE_EXCLUDED, "DEFAULT", 0, 0},
    };
    for (const Case& c : cases) {
        const attrib& a = find(l.objs, c.name)->attributes;
        EXPECT_EQ(a.flags & ATTRIB_FLAG_BIND_MASK, c.state) << c.name;
        ASSERT_NE(a.boundClass, nullptr) << c.name;
        EXPECT_STREQ(static_cast<const MgmtClass*>(a.boundClass)->name, c.mc) << c.name;
        EXPECT_EQ(a.classId, c.classId) << c.name;
        EXPECT_EQ(a.copyGroupId, c.groupId) << c.name;
    }
    // Directories get the directory class, whatever the bind function.
    attrib expected = find(l.dirs, "/src")->attributes;
    pbDirBindWithName(pol_, at("src").c_str(), &expected, PB_FUNC_INCREMENTAL);
    EXPECT_EQ(find(l.dirs, "/src")->attributes.boundClass, expected.boundClass);
    EXPECT_EQ(find(l.dirs, "/src")->attributes.classId, expected.classId);

    // Bind function 10 lists files without binding them.
    Listing plain = list(tree_, FIO_BIND_NONE);
    EXPECT_EQ(find(plain.objs, "/main.c")->attributes.boundClass, nullptr);
    EXPECT_EQ(find(plain.objs, "/main.c")->attributes.flags & ATTRIB_FLAG_BIND_MASK, 0);
}

TEST_F(DirListTest, ArchiveFollowsSymbolicLinksWhenArchSymLinkAsFileIsYes)
{
    file("target", "0123456789");
    ASSERT_EQ(symlink("target", at("link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", at("loop").c_str()), 0);
    query();

    Listing l = list(tree_, PB_FUNC_ARCHIVE);
    ASSERT_EQ(l.rc, 0);
    ASSERT_EQ(names(l.objs), (Names{"/dangling", "/link", "/loop", "/target"}));
    EXPECT_EQ(find(l.objs, "/link")->attributes.size, 10u);
    EXPECT_EQ(classOf(find(l.objs, "/link")), ATTRIB_TYPE_ORDINARY);
    EXPECT_EQ(find(l.objs, "/dangling")->attributes.type, ATTRIB_TYPE_LINK_NOFOLLOW | ATTRIB_TYPE_PROCESSABLE);
    EXPECT_EQ(classOf(find(l.objs, "/loop")), ATTRIB_TYPE_LINK_LOOP);
    EXPECT_EQ(find(l.objs, "/loop")->flags, 0);

    statement("ARCHSYMLINKASFILE NO");
    Listing nofollow = list(tree_, PB_FUNC_ARCHIVE);
    EXPECT_EQ(find(nofollow.objs, "/link")->attributes.type, ATTRIB_TYPE_LINK_NOFOLLOW | ATTRIB_TYPE_PROCESSABLE);
    // A backup never follows.
    Listing backup = list(tree_, PB_FUNC_INCREMENTAL);
    EXPECT_EQ(classOf(find(backup.objs, "/loop")), ATTRIB_TYPE_SYMLINK);
}

// ---- A single object, and directories that cannot be listed ----

TEST_F(DirListTest, SingleObjectIsDescribedInTheEntryForm)
{
    file("one", "xyz");
    dir("sub");
    Listing f = list(spec(tree_, "/one"), FIO_BIND_NONE, BOTH, 1, FIO_LIST_OBJECT);
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(names(f.objs), (Names{"/one"}));
    EXPECT_EQ(f.dirs, nullptr);
    EXPECT_EQ(find(f.objs, "/one")->attributes.size, 3u);

    Listing d = list(spec(tree_, "/sub"), FIO_BIND_NONE, BOTH, 1, FIO_LIST_OBJECT);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(names(d.dirs), (Names{"/sub"}));
    EXPECT_EQ(d.objs, nullptr);
    EXPECT_EQ(list(spec(tree_, "/sub"), FIO_BIND_NONE, NONE, 1, FIO_LIST_OBJECT).rc, 0);

    // Missing, or refused: the code with empty lists, and the trace names it.
    Listing missing;
    std::string trace = traced([&] { missing = list(spec(tree_, "/gone"), FIO_BIND_NONE, BOTH, 1, FIO_LIST_OBJECT); });
    EXPECT_EQ(missing.rc, RC_NOT_FOUND);
    EXPECT_EQ(missing.objs, nullptr);
    EXPECT_NE(trace.find("'" + at("gone") + "' cannot be read"), std::string::npos) << trace;
    FileSpec* proc = fmNewFileSpec("/proc", "", "/1");
    specs_.push_back(proc);
    EXPECT_EQ(list(proc, FIO_BIND_NONE, BOTH, 1, FIO_LIST_OBJECT).rc, RC_ACCESS_DENIED);
}

TEST_F(DirListTest, DirectoryThatCannotBeOpenedEndsTheListing)
{
    dir("real");
    file("real/f");
    ASSERT_EQ(symlink("real", at("link").c_str()), 0);
    file("plain");

    EXPECT_EQ(list(at("missing")).rc, FIO_RC_PATH_NOT_FOUND);
    // Without following links a link where the directory was is refused,
    // as anything that is no directory.
    Listing l = list(at("link"));
    EXPECT_EQ(l.rc, RC_ACCESS_DENIED);
    EXPECT_EQ(l.objs, nullptr);
    EXPECT_EQ(list(at("plain")).rc, RC_ACCESS_DENIED);
    // An archive that follows links lists through it.
    Listing archive = list(at("link"), PB_FUNC_ARCHIVE);
    EXPECT_EQ(archive.rc, 0);
    EXPECT_EQ(names(archive.objs), (Names{"/f"}));

    // No permission: listed as another user when the test runs as root.
    ASSERT_EQ(chmod(at("real").c_str(), 0700), 0);
    bool asOther = geteuid() == 0;
    if (asOther) {
        ASSERT_EQ(seteuid(65534), 0);
    } else {
        ASSERT_EQ(chmod(at("real").c_str(), 0), 0);
    }
    Listing denied = list(at("real"));
    if (asOther) {
        ASSERT_EQ(seteuid(0), 0);
    }
    EXPECT_EQ(denied.rc, RC_ACCESS_DENIED);
    EXPECT_EQ(denied.objs, nullptr);
    chmod(at("real").c_str(), 0755);
}

TEST_F(DirListTest, PathsUpToPathMaxAreListed)
{
    // Levels of 200 characters up to a directory path that leaves room for a
    // 40-character name below PATH_MAX.
    std::string path = tree_;
    const std::string level(200, 'x');
    int fd = open(tree_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    while (path.size() + 1 + level.size() + 1 + 40 < PATH_MAX) {
        ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
        int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        path += "/" + level;
    }
    size_t nameLen = PATH_MAX - 1 - path.size() - 1;
    const std::string name(nameLen, 'n');
    int f = openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f, 0);
    close(f);
    close(fd);
    ASSERT_EQ(path.size() + 1 + name.size(), (size_t)PATH_MAX - 1);

    statement("INCLUDE " + tree_ + "/.../" + std::string(nameLen - 1, 'n') + "* special");
    query();
    Listing l = list(path, PB_FUNC_INCREMENTAL);
    ASSERT_EQ(l.rc, 0);
    ASSERT_EQ(names(l.objs), (Names{"/" + name}));
    // The binding saw the whole name.
    EXPECT_EQ(l.objs->attributes.flags & ATTRIB_FLAG_BIND_MASK, PB_STATE_INCLUDED);
}

// ---- Entries whose attributes cannot be read ----

// The first entry of a directory vanishes between readdir and its stat: it
// is listed with the flag like any later one, and the listing goes on.
TEST_F(DirListTest, VanishingFirstEntryIsListedFlaggedLikeAnyOther)
{
    for (const char* n : {"a", "b", "c", "d"})
        file(n);
    dir("sub");
    fioSetDirStatHook(scriptedStat);
    gScript.vanishFirst = "1";
    // Which entry comes first is the directory's affair; the seam notes it.
    Listing l = list(tree_);
    ASSERT_EQ(l.rc, 0);
    std::vector<std::string> vanished;
    for (const char* n : {"a", "b", "c", "d", "sub"})
        if (access(at(n).c_str(), F_OK) != 0)
            vanished.push_back(std::string("/") + n);
    ASSERT_EQ(vanished.size(), 1u);
    const std::string& gone = vanished[0];

    const DirEntNode* inObjs = find(l.objs, gone);
    const DirEntNode* inDirs = find(l.dirs, gone);
    for (const DirEntNode* n : {inObjs, inDirs}) {
        EXPECT_EQ(n->flags, DIRENT_FLAG_UNREADABLE);
        EXPECT_EQ(n->attributes.type, ATTRIB_TYPE_UNREADABLE);
    }
    // Everything else is there, unflagged.
    size_t listed = names(l.objs).size() + names(l.dirs).size();
    EXPECT_EQ(listed, 6u); // four files and sub, the vanished one in both lists
    for (const DirEntNode* n : {l.dirs, l.objs})
        for (; n != nullptr; n = n->next)
            if (gone != n->name) {
                EXPECT_EQ(n->flags, 0) << n->name;
            }

    // A directory whose only entry vanishes is not empty.
    dir("lonely");
    file("lonely/only");
    gScript = StatScript{};
    gScript.vanishFirst = "1";
    Listing lonely = list(at("lonely"));
    ASSERT_EQ(lonely.rc, 0);
    EXPECT_EQ(names(lonely.objs), (Names{"/only"}));
    EXPECT_EQ(names(lonely.dirs), (Names{"/only"}));

    // An archive leaves it out of the object list.
    file("lonely/only");
    gScript = StatScript{};
    gScript.vanishFirst = "1";
    Listing archive = list(at("lonely"), PB_FUNC_ARCHIVE);
    ASSERT_EQ(archive.rc, 0);
    EXPECT_EQ(archive.objs, nullptr);
    EXPECT_EQ(names(archive.dirs), (Names{"/only"}));
}

// A stale network handle, access denied, a vanished object and a stat that
// reports a file too large: each listed with the flag, in both lists.
TEST_F(DirListTest, UnreadableEntriesAreListedWithTheFlag)
{
    for (const char* n : {"fine", "stale", "denied", "later", "huge"})
        file(n);
    fioSetDirStatHook(scriptedStat);
    gScript.fail = {{"stale", ESTALE}, {"denied", EACCES}, {"huge", EFBIG}};
    gScript.vanish = {"later"};
    Listing l = list(tree_);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(names(l.objs), (Names{"/denied", "/fine", "/huge", "/later", "/stale"}));
    EXPECT_EQ(names(l.dirs), (Names{"/denied", "/huge", "/later", "/stale"}));
    for (const char* n : {"/stale", "/denied", "/later", "/huge"}) {
        const DirEntNode* e = find(l.objs, n);
        EXPECT_EQ(e->flags, DIRENT_FLAG_UNREADABLE) << n;
        EXPECT_EQ(e->attributes.type, ATTRIB_TYPE_UNREADABLE) << n;
        EXPECT_EQ(e->attributes.size, 0u) << n;
    }
    EXPECT_EQ(find(l.objs, "/fine")->flags, 0);
    // In one list an entry is there once.
    file("later");
    EXPECT_EQ(names(list(tree_, FIO_BIND_NONE, MIXED).dirs).size(), 5u);
}

// A directory on a device the mount chain does not know: the mount table is
// read again; a new mount found there is left out, a device still unknown
// is listed as a directory of the file system it is in, with a trace line.
TEST_F(DirListTest, DirectoryOnAnUnknownDeviceIsListedAfterTheMountTableIsReadAgain)
{
    dir("plain");
    dir("newmount");
    dir("subvolume");
    std::string table = root_ + "/mounts";
    std::ofstream(table) << "/dev/vda " << tree_ << " ext4 rw 0 0\n"
                         << "tmpfs " << at("newmount") << " tmpfs rw 0 0\n";
    psSetMountTablePath(table.c_str());
    // The chain the listing is given predates both: it knows another device only.
    MountEntry* stale = static_cast<MountEntry*>(mpAlloc(pool(), sizeof(MountEntry)));
    std::memset(stale, 0, sizeof *stale);
    stale->device = 1;
    stale->inode = 2;
    std::snprintf(stale->fsName, sizeof stale->fsName, "/elsewhere");
    FileSpec* s = spec(tree_);
    fmSetMountEntry(s, stale);

    fioSetDirStatHook(scriptedStat);
    gScript.listedDevice = FOREIGN_LISTED_DEVICE; // the tree's device is not the listed directory's
    gScript.foreignDevice = {"subvolume"};
    Listing l;
    std::string trace = traced([&] { l = list(s); });
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(names(l.dirs), (Names{"/plain", "/subvolume"}));
    EXPECT_EQ(l.objs, nullptr);
    const DirEntNode* sub = find(l.dirs, "/subvolume");
    EXPECT_EQ(classOf(sub), ATTRIB_TYPE_ORDINARY);
    EXPECT_NE(trace.find("'" + at("subvolume") + "'"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("'" + at("plain") + "'"), std::string::npos) << trace;

    EXPECT_NE(trace.find("mount table read again"), std::string::npos) << trace;

    // Inside the subvolume (the listed directory on the unknown device), its
    // directories are on that device: they are in its file system, and the
    // table is not read again.
    dir("subvolume/inner");
    gScript = StatScript{};
    gScript.listedDevice = FOREIGN_DEVICE;
    gScript.foreignDevice = {"inner"};
    FileSpec* inner = spec(at("subvolume"));
    fmSetMountEntry(inner, stale);
    Listing in;
    trace = traced([&] { in = list(inner); });
    ASSERT_EQ(in.rc, 0);
    EXPECT_EQ(names(in.dirs), (Names{"/inner"}));
    EXPECT_NE(trace.find("the device of the listed directory"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("mount table read again"), std::string::npos) << trace;
}

TEST_F(DirListTest, SubdirectoryTestReportsTheFirstEntry)
{
    dir("files");
    dir("nested");
    dir("nested/child");
    dir("empty");
    file("files/f");
    EXPECT_EQ(fioDoSubdirsExist(spec(at("files")), 0), 0);
    EXPECT_EQ(fioDoSubdirsExist(spec(at("files")), 1), 1);
    EXPECT_EQ(fioDoSubdirsExist(spec(at("nested")), 0), 1);
    EXPECT_EQ(fioDoSubdirsExist(spec(at("empty")), 1), 0);
    EXPECT_EQ(fioDoSubdirsExist(spec(at("missing")), 1), 0);
}

} // namespace
