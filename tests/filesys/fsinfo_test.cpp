// File-system information: the mount list from a test mounts file (order,
// virtual mount points, classes, exclusions), the iterator, the mount-entry
// chain with an allocation failure, the information of a real local file
// system, VIRTUALMOUNTPOINT and EXCLUDE.FS statements applied to the
// process's option object taking effect in the list, and the stat helper
// client with the helper program: answering, timing out, dying, being
// restarted, and leaving no IPC object or zombie. NFSTIMEOUT, the virtual
// mount points and the file-system exclusions are options applied to a
// process option object that each test owns.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "filesys/fioattr.h"
#include "filesys/fsinfo.h"
#include "runtime/bvtmem.h"
#include "runtime/mempool.h"
#include "runtime/optcb.h"
#include "runtime/optinclexcl.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "unixware/pschild.h"
#include "unixware/pswhoami.h"

#ifndef BVT_TEST_BVTSTAT_DIR
#error "the build names the folder of the helper program's test build"
#endif

namespace {

std::vector<std::string> names(const DomainEntry* e)
{
    std::vector<std::string> out;
    for (; e != nullptr; e = e->next)
        out.push_back(e->name);
    return out;
}

bool shmExists(int id)
{
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0;
}

bool semExists(int id) { return semctl(id, 0, GETVAL) != -1; }

// Waits until the process is gone and collected (no zombie left).
bool awaitGone(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        psChildDrain();
        if (kill(pid, 0) == -1 && errno == ESRCH)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

BvtStatClientInfo clientInfo()
{
    BvtStatClientInfo info;
    bvtStatGetClientInfo(&info);
    return info;
}

// Runs fn in a child process (the stat helper's give-up lasts for the whole
// process); fn returns 0 when every check held, else the number of the
// first failed one.
int inChild(const std::function<int()>& fn)
{
    bvtcleanUpShared();
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        bvtcleanUpShared();
        _exit(rc);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class FsInfoTest : public ::testing::Test {
protected:
    std::string root;   // scratch folder, without a symbolic link in its path
    std::string table;  // test mounts file
    optionObject* opts = nullptr; // the process's option object during the test

    void SetUp() override
    {
        mpPoolInit();
        std::string tmpl = std::string(::testing::TempDir()) + "fsinfoXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        char* real = realpath(tmpl.c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        root = real;
        std::free(real);
        table = root + "/mounts";
        unsetenv("BVT_DIR");
        unsetenv("BVTSTAT_TEST_HANG");
        ASSERT_EQ(optionObjectP, nullptr);
        opts = new_optionObject(ctCLBackup, nullptr);
        ASSERT_NE(opts, nullptr);
        optionObjectP = opts;
        setNfsTimeout(0);
    }

    void TearDown() override
    {
        bvtcleanUpShared();
        optionObjectP = opts;
        delete_optionObject(opts); // also leaves the process without an option object
        fsSetMountEntryAlloc(nullptr);
        psSetMountTablePath(nullptr);
        psSetSetUidProbe(nullptr);
        unsetenv("BVT_DIR");
        unsetenv("BVTSTAT_TEST_HANG");
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        mpDestroyAll();
    }

    // One option statement applied to the process's option object, as an
    // options file (or, with OPT_SRC_SERVER, a server option set) does.
    void apply(const std::string& line, u8 mark = OPT_SRC_FILE)
    {
        ASSERT_EQ(opts->optValidateOptionStr(opts, line.c_str(), 1, mark), 0) << line;
    }
    void setNfsTimeout(i32 seconds)
    {
        apply("NFSTIMEOUT " + std::to_string(seconds));
        ASSERT_EQ(opts->optionsP->NFStimeout, seconds);
    }
    void writeTable(const std::string& text)
    {
        FILE* f = std::fopen(table.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
        psSetMountTablePath(table.c_str());
    }

    std::string dir(const std::string& name)
    {
        std::string p = root + "/" + name;
        mkdir(p.c_str(), 0755);
        return p;
    }

    // A table of real folders with the types of every class: "/" ext4, local
    // tmpfs, remote nfs, cd iso9660, excl ext4 (excluded by EXCLUDE.FS), /proc
    // and a mount point that does not exist; and three virtual mount points.
    // "relative" is a name the VIRTUALMOUNTPOINT statement would refuse; it
    // is put into the option block's list directly, as a virtual mount point
    // that lies in no file system of the table.
    void writeClassTable()
    {
        writeTable("/dev/vda / ext4 rw 0 0\n"
                   "tmpfs " + dir("local") + " tmpfs rw 0 0\n"
                   "srv:/r " + dir("remote") + " nfs rw 0 0\n"
                   "/dev/sr0 " + dir("cd") + " iso9660 ro 0 0\n"
                   "/dev/vdb " + dir("excl") + " ext4 rw 0 0\n"
                   "proc /proc proc rw 0 0\n"
                   "srv:/gone " + root + "/gone nfs rw 0 0\n");
        apply("EXCLUDE.FS " + root + "/excl");
        dir("local/projects");
        dir("localx");
        dir("localx/p");
        apply("VIRTUALMOUNTPOINT " + root + "/local/projects");
        ASSERT_EQ(optAddDomainEntry(opts, "relative", &opts->optionsP->fileSpaceList), 1);
        apply("VIRTUALMOUNTPOINT " + root + "/localx/p");
        ASSERT_EQ(names(opts->optionsP->fileSpaceList),
                  (std::vector<std::string>{root + "/local/projects", "relative", root + "/localx/p"}));
    }

    std::vector<std::string> iterate(u32 mask, std::vector<FsInfo>* infos = nullptr)
    {
        std::vector<std::string> names;
        FileSpaceList* list = new_FileSpaceList(mask);
        if (!list)
            return names;
        FileSpec* spec = fmNewFileSpec(nullptr, nullptr, nullptr);
        FsInfo info;
        std::memset(&info, 0, sizeof info);
        while (list->fsGetNextFileSpace(list, &info, spec) == 0) {
            names.push_back(spec->fs);
            if (infos)
                infos->push_back(info);
            std::memset(&info, 0, sizeof info);
        }
        fmDeleteFileSpec(spec);
        delete_FileSpaceList(list);
        return names;
    }

    // GetFSList's names for the mask (empty for none); frees them.
    static std::vector<std::string> listed(u32 mask)
    {
        std::vector<std::string> got;
        char** names = GetFSList(mask);
        for (char** n = names; n && *n; ++n) {
            got.push_back(*n);
            BVT_FREE(*n);
        }
        if (names)
            BVT_FREE(names);
        return got;
    }

    // A file the helper is asked about, and the helper's test build in use.
    std::string useTestHelper(i32 timeout)
    {
        setNfsTimeout(timeout);
        setenv("BVT_DIR", BVT_TEST_BVTSTAT_DIR, 1);
        std::string file = root + "/file";
        FILE* f = std::fopen(file.c_str(), "w");
        std::fputs("data", f);
        std::fclose(f);
        return file;
    }
};

TEST_F(FsInfoTest, MountListKeepsTableOrderThenVirtualMountPoints)
{
    writeClassTable();
    FileSpaceListPriv priv = {};
    priv.pool = mpCreate(FS_LIST_POOL_KB);
    ASSERT_EQ(GetMountList(&priv), 10u);
    ASSERT_NE(priv.list, nullptr);
    EXPECT_EQ(priv.list[10], nullptr);
    std::vector<std::string> expected = {"/", root + "/local", root + "/remote", root + "/cd", root + "/excl",
                                         "/proc", root + "/gone", root + "/local/projects", "relative",
                                         root + "/localx/p"};
    for (u32 i = 0; i < 10; ++i) {
        EXPECT_EQ(priv.list[i]->mountPoint, expected[i]);
        EXPECT_EQ(priv.list[i]->isVirtual, i >= 7 ? 1u : 0u) << i;
        EXPECT_EQ(priv.list[i]->excluded, i == 4 ? 1u : 0u) << i;
    }
    EXPECT_GT(priv.list[0]->vfs.f_blocks, 0u);
    struct statvfs64 zero = {};
    EXPECT_EQ(std::memcmp(&priv.list[6]->vfs, &zero, sizeof zero), 0); // statvfs64 failed
    // A virtual mount point takes the capacity fields and the type of the
    // file system it lies in; one outside every entry takes the previous one's.
    const MntListEntry* local = priv.list[1];
    for (u32 i : {7u, 8u}) {
        const MntListEntry* v = priv.list[i];
        EXPECT_EQ(v->vfs.f_bsize, local->vfs.f_bsize);
        EXPECT_EQ(v->vfs.f_frsize, local->vfs.f_frsize);
        EXPECT_EQ(v->vfs.f_blocks, local->vfs.f_blocks);
        EXPECT_EQ(v->vfs.f_bfree, local->vfs.f_bfree);
        EXPECT_EQ(v->vfs.f_bavail, local->vfs.f_bavail);
        EXPECT_STREQ(v->type, "tmpfs");
    }
    // ".../local" is a prefix of ".../localx/p" but no leading directory of it.
    EXPECT_STREQ(priv.list[9]->type, "ext4");
    EXPECT_EQ(priv.list[9]->vfs.f_blocks, priv.list[0]->vfs.f_blocks);
    // Classes; a pseudo file system is reported by its class, then excluded.
    EXPECT_EQ(DetermineMntType(priv.list[2]), FS_CLASS_REMOTE);
    EXPECT_EQ(DetermineMntType(priv.list[3]), FS_CLASS_REMOVABLE);
    EXPECT_EQ(DetermineMntType(priv.list[4]), FS_CLASS_EXCLUDED);
    EXPECT_EQ(DetermineMntType(priv.list[5]), FS_CLASS_REMOTE);
    EXPECT_EQ(DetermineMntType(priv.list[5]), FS_CLASS_EXCLUDED);
    mpDestroy(priv.pool);
}

TEST_F(FsInfoTest, IteratorReturnsTheFileSystemsOfItsClasses)
{
    writeClassTable();
    std::string local = root + "/local", remote = root + "/remote", cd = root + "/cd";
    std::string projects = root + "/local/projects", px = root + "/localx/p";
    struct Case {
        u32 mask;
        std::vector<std::string> names;
    } cases[] = {
        {FS_CLASS_LOCAL, {"/", local, projects, px}},
        {FS_CLASS_REMOTE, {remote}}, // /proc is excluded, the missing mount point passed over
        {FS_CLASS_REMOVABLE, {cd}},
        {FS_CLASS_LOCAL | FS_CLASS_REMOTE | FS_CLASS_REMOVABLE, {"/", local, remote, cd, projects, px}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(iterate(c.mask), c.names) << c.mask;

    std::vector<FsInfo> infos;
    iterate(FS_CLASS_ANY, &infos);
    ASSERT_EQ(infos.size(), 6u);
    EXPECT_STREQ(infos[0].fsType, "EXT4");
    EXPECT_STREQ(infos[2].fsType, "NFS");
    EXPECT_EQ(infos[2].isRemote, 1u);
    EXPECT_EQ(infos[2].isRemovable, 0u);
    EXPECT_STREQ(infos[3].fsType, "ISO9660");
    EXPECT_EQ(infos[3].isRemovable, 1u);
    EXPECT_EQ(infos[4].isVirtual, 1u);
    EXPECT_EQ(infos[1].isVirtual, 0u);

    // The list of names: /proc and the missing mount point are listed, the
    // entry excluded by EXCLUDE.FS is not.
    char** names = GetFSList(FS_CLASS_LOCAL | FS_CLASS_REMOTE | FS_CLASS_REMOVABLE);
    ASSERT_NE(names, nullptr);
    std::vector<std::string> got;
    for (char** n = names; *n; ++n) {
        got.push_back(*n);
        BVT_FREE(*n);
    }
    BVT_FREE(names);
    EXPECT_EQ(got,
              (std::vector<std::string>{"/", local, remote, cd, "/proc", root + "/gone", projects, "relative", px}));
    EXPECT_EQ(GetFSList(0), nullptr);
}

TEST_F(FsInfoTest, ExcludeFsStatementsTakeEffectInTheMountList)
{
    const std::string data = dir("data"), keep = dir("keep");
    writeTable("/dev/vda / ext4 rw 0 0\n"
               "/dev/vdb " + data + " ext4 rw 0 0\n"
               "srv:/a " + dir("remote1") + " nfs rw 0 0\n"
               "srv:/b " + dir("remote2") + " nfs rw 0 0\n"
               "srv:/c " + keep + " nfs rw 0 0\n");
    apply("EXCLUDE.FS " + root + "/remote*");

    // The list holds every file system; the ones a pattern matches are marked.
    FileSpaceListPriv priv = {};
    priv.pool = mpCreate(FS_LIST_POOL_KB);
    ASSERT_EQ(GetMountList(&priv), 5u);
    std::vector<u32> excluded;
    for (u32 i = 0; i < 5; ++i)
        excluded.push_back(priv.list[i]->excluded);
    EXPECT_EQ(excluded, (std::vector<u32>{0, 0, 1, 1, 0}));
    EXPECT_EQ(DetermineMntType(priv.list[2]), FS_CLASS_EXCLUDED);
    EXPECT_EQ(DetermineMntType(priv.list[4]), FS_CLASS_REMOTE);
    mpDestroy(priv.pool);

    // Neither the iterator, nor the list of names, nor the mount-entry chain
    // has them.
    const std::vector<std::string> kept = {"/", data, keep};
    EXPECT_EQ(iterate(FS_CLASS_ANY), kept);
    EXPECT_EQ(iterate(FS_CLASS_REMOTE), (std::vector<std::string>{keep}));
    EXPECT_EQ(listed(FS_CLASS_LOCAL | FS_CLASS_REMOTE | FS_CLASS_REMOVABLE), kept);
    int pool = mpCreate(4);
    MountEntry* chain = nullptr;
    ASSERT_EQ(fsGetMountEntries(&chain, pool), 0);
    std::vector<std::string> chained;
    for (MountEntry* e = chain; e; e = e->next)
        chained.push_back(e->fsName);
    EXPECT_EQ(chained, kept);
    mpDestroy(pool);

    // A statement of the server's option set takes effect at the next list;
    // removing the server's statements (as before a new set is applied)
    // brings the file system back, and the options file's statement stays.
    apply("EXCLUDE.FS " + keep, OPT_SRC_SERVER);
    EXPECT_EQ(iterate(FS_CLASS_ANY), (std::vector<std::string>{"/", data}));
    EXPECT_EQ(listed(FS_CLASS_REMOTE), std::vector<std::string>{});
    opts->optTypeFreeOptions(opts, OPT_SRC_SERVER | OPT_SRC_SRVFRCE);
    EXPECT_EQ(iterate(FS_CLASS_ANY), kept);
}

TEST_F(FsInfoTest, VirtualMountPointStatementsTakeEffectInTheMountList)
{
    const std::string home = dir("home"), projects = dir("home/projects"), deep = dir("home/projects/deep");
    const std::string other = dir("home/other"), scratch = dir("scratch");
    writeTable("/dev/vda / ext4 rw 0 0\n"
               "srv:/h " + home + " nfs rw 0 0\n"
               "tmpfs " + scratch + " tmpfs rw 0 0\n");
    EXPECT_EQ(iterate(FS_CLASS_REMOTE), (std::vector<std::string>{home}));

    apply("VIRTUALMOUNTPOINT " + deep);
    apply("VIRTUALMOUNTPOINT " + projects);
    ASSERT_EQ(names(opts->optionsP->fileSpaceList), (std::vector<std::string>{deep, projects}));

    // After every table entry, in statement order, of the class of the file
    // system they lie in.
    std::vector<FsInfo> infos;
    EXPECT_EQ(iterate(FS_CLASS_REMOTE, &infos), (std::vector<std::string>{home, deep, projects}));
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].isVirtual, 0u);
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(infos[i].isVirtual, 1u) << i;
        EXPECT_EQ(infos[i].isRemote, 1u) << i;
        EXPECT_STREQ(infos[i].fsType, "NFS") << i;
    }
    EXPECT_EQ(iterate(FS_CLASS_LOCAL), (std::vector<std::string>{"/", scratch}));
    EXPECT_EQ(listed(FS_CLASS_REMOTE), (std::vector<std::string>{home, deep, projects}));

    // With the mount-entry chain, the attribute read sees a virtual mount
    // point as the root of a file system, and its neighbour as a directory.
    int pool = mpCreate(4);
    MountEntry* chain = nullptr;
    ASSERT_EQ(fsGetMountEntries(&chain, pool), 0);
    struct Case {
        std::string path;
        u16 kind;
    } cases[] = {{projects, ATTRIB_TYPE_REMOTE_MOUNT}, {home, ATTRIB_TYPE_REMOTE_MOUNT}, {other, ATTRIB_TYPE_ORDINARY}};
    for (const Case& c : cases) {
        FileSpec* spec = fmNewFileSpec(c.path.c_str(), "", "");
        ASSERT_NE(spec, nullptr);
        fmSetMountEntry(spec, chain);
        attrib a;
        ASSERT_EQ(fioGetAttrib(spec, &a, 0), 0) << c.path;
        EXPECT_EQ(a.type & ATTRIB_TYPE_CLASS_MASK, c.kind) << c.path;
        fmDeleteFileSpec(spec);
    }
    mpDestroy(pool);
}

TEST_F(FsInfoTest, NoMountTableGivesNoList)
{
    psSetMountTablePath((root + "/none").c_str());
    EXPECT_EQ(new_FileSpaceList(FS_CLASS_ANY), nullptr);
    EXPECT_EQ(GetFSList(FS_CLASS_ANY), nullptr);
    int pool = mpCreate(4);
    MountEntry* chain = reinterpret_cast<MountEntry*>(1);
    EXPECT_EQ(fsGetMountEntries(&chain, pool), RC_NO_MEMORY);
    EXPECT_EQ(chain, nullptr);
    delete_FileSpaceList(nullptr);
    mpDestroy(pool);
}

// The option object's EXCLUDE.FS check, running a step before its first answer.
std::function<void()> g_beforeFirstCheck;
int checkAfterStep(optionObject* obj, const char* fsName)
{
    if (g_beforeFirstCheck) {
        std::function<void()> step = std::move(g_beforeFirstCheck);
        g_beforeFirstCheck = nullptr;
        step();
    }
    return optCheckFsExclude(obj, fsName);
}

TEST_F(FsInfoTest, MountTableIsReadOnceForCountAndFill)
{
    writeClassTable();
    // The table grows after it was read, while the first file system is
    // checked against EXCLUDE.FS: the list is filled from the one reading it
    // was counted from.
    g_beforeFirstCheck = [this] {
        FILE* f = std::fopen(table.c_str(), "a");
        for (int i = 0; i < 50; ++i)
            std::fprintf(f, "tmpfs %s/late%d tmpfs rw 0 0\n", root.c_str(), i);
        std::fclose(f);
    };
    opts->optCheckFsExclude = checkAfterStep;
    FileSpaceListPriv priv = {};
    priv.pool = mpCreate(FS_LIST_POOL_KB);
    ASSERT_EQ(GetMountList(&priv), 10u);
    EXPECT_EQ(priv.list[10], nullptr);
    EXPECT_EQ(std::string(priv.list[7]->mountPoint), root + "/local/projects");
    mpDestroy(priv.pool);
}

TEST_F(FsInfoTest, MountListStatisticsGoThroughTheTimeOut)
{
    useTestHelper(1);
    std::string hung = dir("hung");
    writeTable("/dev/vda / ext4 rw 0 0\n/dev/vdb " + hung + " ext4 rw 0 0\n");
    setenv("BVTSTAT_TEST_HANG", hung.c_str(), 1);

    FileSpaceListPriv priv = {};
    priv.pool = mpCreate(FS_LIST_POOL_KB);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(GetMountList(&priv), 2u);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900)); // the helper was asked, and hung
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_GT(priv.list[0]->vfs.f_blocks, 0u);
    EXPECT_EQ(priv.list[1]->vfs.f_blocks, 0u); // listed with a zero record
    EXPECT_STREQ(priv.list[1]->mountPoint, hung.c_str());
    mpDestroy(priv.pool);
}

int g_allocCalls = 0;
int g_failAt = 0;
void* failingAlloc(int pool, i32 size) { return ++g_allocCalls == g_failAt ? nullptr : mpAlloc(pool, size); }

TEST_F(FsInfoTest, MountEntriesDescribeEveryFileSystemOrFailWhole)
{
    writeClassTable();
    int pool = mpCreate(4);
    MountEntry* chain = nullptr;
    ASSERT_EQ(fsGetMountEntries(&chain, pool), 0);
    std::vector<std::string> names;
    for (MountEntry* e = chain; e; e = e->next) {
        names.push_back(e->fsName);
        struct stat st;
        ASSERT_EQ(stat(e->fsName, &st), 0);
        EXPECT_EQ(e->inode, (u64)st.st_ino) << e->fsName;
        EXPECT_EQ(e->device, (u64)st.st_dev) << e->fsName;
        EXPECT_EQ(e->byName, 0u);
        EXPECT_EQ(e->isRemote, names.back() == root + "/remote" ? 1u : 0u);
        bool isVirtual = names.back() == root + "/local/projects" || names.back() == root + "/localx/p";
        EXPECT_EQ(e->isVirtual, isVirtual ? 1u : 0u);
    }
    EXPECT_EQ(names.size(), 6u);

    // Memory that runs out in the middle gives the error, not a short chain.
    g_allocCalls = 0;
    g_failAt = 3;
    fsSetMountEntryAlloc(failingAlloc);
    chain = reinterpret_cast<MountEntry*>(1);
    EXPECT_EQ(fsGetMountEntries(&chain, pool), RC_NO_MEMORY);
    EXPECT_EQ(chain, nullptr);
    mpDestroy(pool);
}

TEST_F(FsInfoTest, InformationOfARealLocalFileSystem)
{
    struct statvfs64 vfs;
    ASSERT_EQ(statvfs64("/", &vfs), 0);
    struct stat st;
    ASSERT_EQ(stat("/", &st), 0);
    char type[FS_TYPE_SIZE];
    ASSERT_EQ(psMountTypeOf("/", type, sizeof type), 0);

    FsInfo info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(GetFSInfo("", &info), 0); // empty stands for "/"
    EXPECT_STREQ(info.fsName, "/");
    EXPECT_EQ(info.delimiter, '/');
    EXPECT_EQ(info.reserved, 0);
    EXPECT_EQ(info.fsCapacity, (u64)vfs.f_blocks * vfs.f_frsize);
    EXPECT_GT(info.fsCapacity, 0u);
    EXPECT_LE(info.fsOccupancy, info.fsCapacity);
    EXPECT_LE(info.fsPercntUsed, 100u);
    EXPECT_DOUBLE_EQ(info.fsGUICapacity, (double)info.fsCapacity / 1024.0 + 0.5);
    EXPECT_EQ(info.blockSize, (u32)vfs.f_frsize);
    EXPECT_EQ(info.inode, (u64)st.st_ino);
    EXPECT_EQ(info.device, (u64)st.st_dev);
    EXPECT_EQ(info.isLabelled, 1u);
    EXPECT_EQ(info.isNamed, 1u);
    EXPECT_EQ(info.isDrive, 0u);
    EXPECT_EQ(info.driveLetter, 0);
    EXPECT_EQ(info.fsKind, 0u);
    std::string upper = type;
    for (char& c : upper)
        c = (char)std::toupper((unsigned char)c);
    EXPECT_EQ(info.fsType, upper);
    EXPECT_EQ(info.isRemote, psFsTypeClass(type) == PS_FS_REMOTE ? 1u : 0u);

    FileSpec* spec = fmNewFileSpec(root.c_str(), nullptr, nullptr);
    FsInfo viaSpec;
    ASSERT_EQ(fioStatFS(spec, &viaSpec), 0);
    EXPECT_EQ(viaSpec.fsName, root);
    fmDeleteFileSpec(spec);

    EXPECT_EQ(GetFSInfo((root + "/missing").c_str(), &info), RC_NOT_FOUND);
    EXPECT_EQ(GetFSInfo(("/" + std::string(FS_NAME_SIZE, 'x')).c_str(), &info), 119);
}

TEST_F(FsInfoTest, UnsupportedFileSpaceTypes)
{
    struct Case {
        char delimiter;
        const char* type;
        int supported;
    } cases[] = {
        {'/', "EXT4", 1}, {0, "NFS", 1},      {'\\', "EXT4", 0},   {'/', "NTWFS", 0}, {'/', "NTW:MAC", 0},
        {'/', "NDS", 0},  {'/', "NovellSMS", 0}, {'/', "NWOS2TSA", 0}, {'/', "nds", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fsIsFSTypeSupported(c.delimiter, c.type), c.supported) << c.type;
}

// ---- Stat helper ----

// Names of the descriptors a process has open.
std::vector<std::string> openDescriptors(pid_t pid)
{
    std::vector<std::string> fds;
    std::string cmd = "ls /proc/" + std::to_string(pid) + "/fd";
    FILE* p = popen(cmd.c_str(), "r");
    char line[64];
    while (p && std::fgets(line, sizeof line, p))
        fds.push_back(std::string(line, std::strcspn(line, "\n")));
    if (p)
        pclose(p);
    return fds;
}

std::string environmentOf(pid_t pid)
{
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/environ").c_str(), "r");
    std::string text;
    int c;
    while (f && (c = std::fgetc(f)) != EOF)
        text.push_back((char)c);
    if (f)
        std::fclose(f);
    return text;
}

TEST_F(FsInfoTest, HelperAnswersEveryOperationAsTheDirectCall)
{
    std::string file = useTestHelper(10);
    std::string link = root + "/link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    int held = open(file.c_str(), O_RDONLY); // a descriptor the helper must not inherit
    ASSERT_GE(held, 3);

    struct stat viaHelper, direct;
    ASSERT_EQ(bvtNFSsyscalls(file.c_str(), 0, &viaHelper, BVT_OP_STAT), 0);
    BvtStatClientInfo info = clientInfo();
    ASSERT_GT(info.helperPid, 0);
    EXPECT_EQ(openDescriptors(info.helperPid), (std::vector<std::string>{"0", "1", "2"}));
    close(held);
    EXPECT_TRUE(shmExists(info.shmId));
    EXPECT_TRUE(semExists(info.semId));
    ASSERT_EQ(stat(file.c_str(), &direct), 0);
    EXPECT_EQ(viaHelper.st_ino, direct.st_ino);
    EXPECT_EQ(viaHelper.st_size, 4);

    ASSERT_EQ(bvtNFSsyscalls(link.c_str(), 0, &viaHelper, BVT_OP_LSTAT), 0);
    EXPECT_TRUE(S_ISLNK(viaHelper.st_mode));
    struct statvfs64 v64;
    struct statvfs v;
    ASSERT_EQ(bvtNFSsyscalls(root.c_str(), (i32)sizeof v64, &v64, BVT_OP_STATVFS64), 0);
    ASSERT_EQ(bvtNFSsyscalls(root.c_str(), 0, &v, BVT_OP_STATVFS), 0);
    EXPECT_EQ(v64.f_blocks, v.f_blocks);

    errno = 0;
    EXPECT_EQ(bvtNFSsyscalls((root + "/missing").c_str(), 0, &viaHelper, BVT_OP_STAT), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(bvtNFSsyscalls(file.c_str(), 0, &viaHelper, 9), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(clientInfo().helperPid, info.helperPid); // one helper served them all

    // A path too long for the block is statted directly: were it cut to the
    // block's size, the helper would be asked about the cut path and hang.
    std::string deep = root;
    while (deep.size() < BVT_STAT_PATH_SIZE + 100) {
        deep += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    bvtcleanUpShared();
    setenv("BVTSTAT_TEST_HANG", deep.substr(0, BVT_STAT_PATH_SIZE - 1).c_str(), 1);
    setNfsTimeout(2);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(bvtNFSsyscalls(deep.c_str(), 0, &viaHelper, BVT_OP_STAT), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(S_ISDIR(viaHelper.st_mode));
    EXPECT_GT(clientInfo().helperPid, 0);

    pid_t pid = clientInfo().helperPid;
    int shm = clientInfo().shmId, sem = clientInfo().semId;
    bvtcleanUpShared();
    EXPECT_EQ(clientInfo().helperPid, -1);
    EXPECT_FALSE(semExists(sem));
    EXPECT_TRUE(awaitGone(pid));
    EXPECT_FALSE(shmExists(shm)); // gone with the helper's last attachment
}

TEST_F(FsInfoTest, HungCallTimesOutWithEstaleAndTheNextCallRestartsTheHelper)
{
    std::string file = useTestHelper(1);
    std::string hung = root + "/hung";
    ASSERT_EQ(mkdir(hung.c_str(), 0755), 0);
    setenv("BVTSTAT_TEST_HANG", hung.c_str(), 1);

    struct stat st;
    ASSERT_EQ(bvtNFSsyscalls(file.c_str(), 0, &st, BVT_OP_STAT), 0);
    BvtStatClientInfo first = clientInfo();
    ASSERT_GT(first.helperPid, 0);

    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(bvtNFSsyscalls(hung.c_str(), 0, &st, BVT_OP_STAT), -1);
    EXPECT_EQ(errno, ESTALE);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(4));
    BvtStatClientInfo after = clientInfo();
    EXPECT_EQ(after.helperPid, -1);
    EXPECT_EQ(after.gaveUp, 0u); // a time-out never gives up on the helper
    EXPECT_FALSE(semExists(first.semId));
    EXPECT_TRUE(awaitGone(first.helperPid));
    EXPECT_FALSE(shmExists(first.shmId));

    ASSERT_EQ(bvtNFSsyscalls(file.c_str(), 0, &st, BVT_OP_STAT), 0);
    BvtStatClientInfo second = clientInfo();
    EXPECT_GT(second.helperPid, 0);
    EXPECT_NE(second.helperPid, first.helperPid);

    // Through the information record the time-out is the stale-handle code.
    FsInfo info;
    EXPECT_EQ(GetFSInfo(hung.c_str(), &info), RC_STALE_HANDLE);
}

TEST_F(FsInfoTest, HelperThatDiesIsNoticedAndReplaced)
{
    std::string file = useTestHelper(30);
    std::string hung = root + "/hung";
    ASSERT_EQ(mkdir(hung.c_str(), 0755), 0);
    setenv("BVTSTAT_TEST_HANG", hung.c_str(), 1);
    struct stat st;
    ASSERT_EQ(bvtNFSsyscalls(file.c_str(), 0, &st, BVT_OP_STAT), 0);

    // Killed between calls: the next call starts a new one.
    pid_t first = clientInfo().helperPid;
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(awaitGone(first));
    ASSERT_EQ(bvtNFSsyscalls(file.c_str(), 0, &st, BVT_OP_STAT), 0);
    pid_t second = clientInfo().helperPid;
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);

    // Killed while serving: the call fails at once, not after the time-out.
    std::thread killer([second] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(second, SIGKILL);
    });
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(bvtNFSsyscalls(hung.c_str(), 0, &st, BVT_OP_STAT), -1);
    EXPECT_EQ(errno, ESTALE);
    killer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(awaitGone(second));
    ASSERT_EQ(bvtNFSsyscalls(file.c_str(), 0, &st, BVT_OP_STAT), 0);
    EXPECT_GT(clientInfo().helperPid, 0);
}

TEST_F(FsInfoTest, NoTimeOutMeansDirectCalls)
{
    std::string file = useTestHelper(0);
    struct stat st;
    ASSERT_EQ(bvtNFSsyscalls(file.c_str(), 0, &st, BVT_OP_STAT), 0);
    BvtStatClientInfo info = clientInfo();
    EXPECT_EQ(info.helperPid, -1);
    EXPECT_EQ(info.shmId, -1);
    EXPECT_EQ(info.gaveUp, 0u);
}

TEST_F(FsInfoTest, HelperThatCannotBeStartedIsGivenUpForGood)
{
    std::string file = useTestHelper(5);
    struct Case {
        const char* name;
        std::string dir;
    } cases[] = {
        {"missing program", dir("nohelper") + "/"},
        {"program that cannot run", dir("noexec")},
    };
    FILE* f = std::fopen((root + "/noexec/bvtstat").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    chmod((root + "/noexec/bvtstat").c_str(), 0644);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = c.dir;
        int rc = inChild([&]() {
            setenv("BVT_DIR", d.c_str(), 1);
            struct stat st;
            if (bvtNFSsyscalls(file.c_str(), 0, &st, BVT_OP_STAT) != 0)
                return 1;
            BvtStatClientInfo info = clientInfo();
            if (info.helperPid != -1 || info.shmId != -1 || info.gaveUp != 1)
                return 2;
            // Later calls are direct even with a working helper at hand.
            setenv("BVT_DIR", BVT_TEST_BVTSTAT_DIR, 1);
            if (bvtNFSsyscalls(file.c_str(), 0, &st, BVT_OP_STAT) != 0 || clientInfo().helperPid != -1)
                return 3;
            for (int i = 0; i < 500 && psChildFollowed() != 0; ++i) // the failed child is reaped
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return psChildFollowed() == 0 ? 0 : 4;
        });
        EXPECT_EQ(rc, 0);
    }
}

std::string g_objectExcludes;
int objectExclude(optionObject*, const char* fsName) { return g_objectExcludes == fsName ? 1 : OPT_FS_NOT_EXCLUDED; }

// The values are those of whichever object is the process's at the time of
// the call, and the exclusion is asked through the object's operation.
TEST_F(FsInfoTest, OptionValuesComeFromTheProcessOptionObject)
{
    std::string file = useTestHelper(0);
    writeClassTable();
    optionObject* obj = new_optionObject(ctCLBackup, nullptr);
    ASSERT_NE(obj, nullptr);
    optionObjectP = obj;
    struct stat st;
    obj->optionsP->NFStimeout = 0;
    ASSERT_EQ(bvtNFSsyscalls(file.c_str(), 0, &st, BVT_OP_STAT), 0);
    EXPECT_EQ(clientInfo().helperPid, -1);
    obj->optionsP->NFStimeout = 5;
    ASSERT_EQ(bvtNFSsyscalls(file.c_str(), 0, &st, BVT_OP_STAT), 0);
    EXPECT_GT(clientInfo().helperPid, 0);

    g_objectExcludes = root + "/local";
    obj->optCheckFsExclude = objectExclude;
    EXPECT_EQ(iterate(FS_CLASS_LOCAL), (std::vector<std::string>{"/", root + "/excl"}));
    optionObjectP = opts;
    delete_optionObject(obj);
}

int setUid() { return 1; }

TEST_F(FsInfoTest, ProgramPathComesFromBvtDirExceptInASetUidProcess)
{
    char path[4096];
    ASSERT_EQ(GetProgramPath(path, sizeof path), 0);
    EXPECT_STREQ(path, "/usr/zevo/bvtstat");
    setenv("BVT_DIR", "/opt/x", 1);
    ASSERT_EQ(GetProgramPath(path, sizeof path), 0);
    EXPECT_STREQ(path, "/opt/x/bvtstat");
    EXPECT_EQ(GetProgramPath(path, 8), -1);

    // Set-user-id: BVT_DIR is the user's and is not read; the helper beside
    // the running program is used.
    psSetSetUidProbe(setUid);
    ASSERT_EQ(GetProgramPath(path, sizeof path), 0);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string expected = std::string(exe).substr(0, std::string(exe).rfind('/') + 1) + "bvtstat";
    EXPECT_EQ(path, expected);
    char installed[4096];
    ASSERT_NE(realpath(BVT_TEST_INSTALLED_BVTSTAT, installed), nullptr);
    EXPECT_EQ(path, std::string(installed));

    // End to end: BVT_DIR names the test build (which would hang on this
    // path), but the installed program beside us answers.
    std::string file = useTestHelper(2);
    setenv("BVTSTAT_TEST_HANG", file.c_str(), 1);
    struct stat st;
    EXPECT_EQ(bvtNFSsyscalls(file.c_str(), 0, &st, BVT_OP_STAT), 0);
    ASSERT_GT(clientInfo().helperPid, 0);
    EXPECT_EQ(environmentOf(clientInfo().helperPid), ""); // the user's environment stays behind
}

TEST_F(FsInfoTest, ForkedChildNeverUsesItsParentsHelper)
{
    std::string file = useTestHelper(5);
    struct stat st;
    ASSERT_EQ(bvtNFSsyscalls(file.c_str(), 0, &st, BVT_OP_STAT), 0);
    BvtStatClientInfo parent = clientInfo();
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 0;
        if (bvtNFSsyscalls(file.c_str(), 0, &st, BVT_OP_STAT) != 0)
            rc = 1;
        else if (clientInfo().helperPid == parent.helperPid || clientInfo().shmId == parent.shmId)
            rc = 2;
        bvtcleanUpShared(); // stops the child's own helper only
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(clientInfo().helperPid, parent.helperPid);
    EXPECT_TRUE(shmExists(parent.shmId));
    EXPECT_EQ(kill(parent.helperPid, 0), 0);
    ASSERT_EQ(bvtNFSsyscalls(file.c_str(), 0, &st, BVT_OP_STAT), 0);
}

TEST_F(FsInfoTest, HelperProgramRefusesABadArgument)
{
    std::string program = std::string(BVT_TEST_BVTSTAT_DIR) + "bvtstat";
    struct Case {
        std::vector<std::string> args;
    } cases[] = {{{}}, {{"abc"}}, {{"12", "13"}}, {{"-1"}}};
    for (const Case& c : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv = {const_cast<char*>(program.c_str())};
            for (const std::string& a : c.args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(99);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 255);
    }
}

} // namespace
