// File-space tables. The client table: loaded from this machine's mount
// table, looked up by identity, name and access path, extended by a file
// space it does not hold yet (without examining one it holds), the
// duplicate-name mark, the names of file systems without a usable name,
// the class filter with and without CLUSTERNODE, emptying, and the
// file-system kind the attribute read takes from an entry. The server table
// against the stand-in: reloads (empty, with an unsupported type skipped, a
// long name cut, the server's reason, an entry that cannot be added with the
// rest of the list drained), lookups by number and name, the getters, the
// sorted index, registration through the table, and another node's table.
// test-label: server
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "filesys/ctable.h"
#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "filesys/fsinfo.h"
#include "runtime/bvtmem.h"
#include "runtime/mempool.h"
#include "tests/filesys/fstestkit.h"

namespace {

using standin::SvFileSpace;

// ---- Client table ----

class CorrCTableTest : public fstest::CoreFixture {
protected:
    // A fatal ASSERT in the base fixture only leaves the base's own function, so its result is
    // asked for here; otherwise the table would be made on top of a half-built environment.
    void SetUp() override
    {
        CoreFixture::SetUp();
        if (HasFatalFailure())
            return;
        table_ = new_CorrCTable();
        ASSERT_NE(table_, nullptr);
    }
    // Undoes SetUp in reverse: the table goes first, then the specs the test collected, and the
    // base fixture last.
    void TearDown() override
    {
        delete_CorrCTable(table_);
        for (FileSpec* s : specs_)
            fmDeleteFileSpec(s);
        CoreFixture::TearDown();
    }
    // Makes a spec that carries only a file-space name and keeps it in specs_, so a test can pass
    // the result straight into a call and must not delete it itself.
    FileSpec* spec(const char* fs)
    {
        specs_.push_back(fmNewFileSpec(fs, "", ""));
        return specs_.back();
    }
    // A labelled, named local file system of the given name.
    static FsInfo infoNamed(const char* name)
    {
        // The zeroed start matters: the remote, removable and cluster flags stay 0, so an
        // unchanged info counts as local in the class filter, and the UNC name is an empty string.
        FsInfo info{};
        info.delimiter = '/';
        info.isNamed = 1;
        info.isLabelled = 1;
        std::snprintf(info.fsName, sizeof info.fsName, "%s", name);
        std::snprintf(info.fsType, sizeof info.fsType, "EXT4");
        return info;
    }
    // Adds an entry straight from a prepared FsInfo, so the path need not exist on this machine.
    // The name overwrites whatever info.fsName held, which is why callers pass infoNamed(""). The
    // info comes by value, so one prepared info can serve several calls. The entry is fetched back
    // by the identity just given out.
    CorrCEntry* add(const char* name, const char* path, FsInfo info)
    {
        std::snprintf(info.fsName, sizeof info.fsName, "%s", name);
        u32 id = 0;
        EXPECT_EQ(ctAddCEntry(table_, spec(path), &info, &id), 0);
        return table_->ctFindItem(table_, id, nullptr, nullptr);
    }
    // Collects the access paths in the order the table walks them. A null entry starts the walk
    // and the entry last returned continues it; the same filter has to go into both calls, or the
    // walk would change its class midway.
    std::vector<std::string> walk(u16 filter)
    {
        std::vector<std::string> out;
        for (CorrCEntry* e = table_->ctGetNextItem(table_, nullptr, filter); e != nullptr;
             e = table_->ctGetNextItem(table_, e, filter))
            out.push_back(e->accessPath);
        return out;
    }

    CorrCTable* table_ = nullptr;
    std::vector<FileSpec*> specs_;
};

// What is mounted differs from machine to machine, so the test asks for at least one entry and
// then checks relations that hold for whichever entries it finds.
TEST_F(CorrCTableTest, TheMountTableGivesEntriesFoundByIdentityNameAndPath)
{
    ASSERT_EQ(table_->ctGetTable(table_, CT_CLASS_ALL), 0);
    u32 n = table_->ctGetNumEntries(table_);
    ASSERT_GE(n, 1u);
    std::vector<u32> ids;
    for (CorrCEntry* e = table_->ctGetNextItem(table_, nullptr, CT_CLASS_ALL); e != nullptr;
         e = table_->ctGetNextItem(table_, e, CT_CLASS_ALL)) {
        EXPECT_STREQ(e->fsName, e->accessPath) << "file systems here are named by their mount point";
        // Pointers are compared, not contents: the walk, the identity and the access path must all
        // lead to the same entry object.
        EXPECT_EQ(table_->ctFindItem(table_, e->corrCID, nullptr, nullptr), e);
        // An identity of 0 means that no key is given, which is why the next check insists that no
        // entry carries 0.
        EXPECT_EQ(table_->ctFindItem(table_, 0, nullptr, e->accessPath), e);
        EXPECT_NE(e->corrCID, 0u);
        ids.push_back(e->corrCID);
    }
    CorrCEntry* first = table_->ctGetNextItem(table_, nullptr, CT_CLASS_ALL);
    // The name matches and the path does not, so a result here shows that the name is enough and
    // that the path does not veto it.
    EXPECT_EQ(table_->ctFindItem(table_, 0, first->fsName, "/elsewhere"), first) << "the name comes first";
    EXPECT_EQ(table_->ctFindItem(table_, 0, "no such name", "no such path"), nullptr);
    // With no key, name or path the lookup gives null like a plain miss, but it also leaves a line
    // in the error log.
    EXPECT_EQ(table_->ctFindItem(table_, 0, nullptr, nullptr), nullptr);
    EXPECT_NE(errorLog().find("neither a key nor a name"), std::string::npos);

    // A file space the table holds is given back without examining it.
    u32 id = 0;
    ASSERT_EQ(table_->ctCheckAddFileSpace(table_, spec(first->accessPath), &id), 0);
    EXPECT_EQ(id, first->corrCID);
    // The unchanged count shows that the known file space was not entered a second time.
    EXPECT_EQ(table_->ctGetNumEntries(table_), n);
}

TEST_F(CorrCTableTest, AFileSpaceNotInTheTableIsExaminedAndAdded)
{
    // The subdirectory is not in the table, which was never loaded here, so the call has to
    // examine it and build an entry named after its path.
    std::string sub = dir_ + "/fs";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    FileSpec* s = spec(sub.c_str());
    u32 id = 0;
    ASSERT_EQ(table_->ctCheckAddFileSpace(table_, s, &id), 0);
    CorrCEntry* e = table_->ctFindItem(table_, id, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    // Besides handing back the identity, the call ties the spec to its entry; the attribute read
    // later takes the file-system kind through this pointer.
    EXPECT_EQ(s->corrEntry, e);
    EXPECT_EQ(e->accessPath, sub);
    EXPECT_EQ(e->fsName, sub);
    EXPECT_EQ(e->isVirtual, 0u);
    EXPECT_EQ(e->fsKind, 0u);
    EXPECT_GT(e->fsCapacity, 0u);
    // Once it is in the table, the file system is not looked at again.
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    // With the directory gone a new examination would fail, as it does for /no/such/dir below. A
    // return of 0 with the old identity therefore proves that the answer came from the table.
    u32 again = 0;
    EXPECT_EQ(table_->ctCheckAddFileSpace(table_, spec(sub.c_str()), &again), 0);
    EXPECT_EQ(again, id);
    EXPECT_EQ(table_->ctCheckAddFileSpace(table_, spec("/no/such/dir"), &again), CT_RC_NOT_EXAMINED);
    // The path that could not be examined left nothing behind; the one entry is the
    // subdirectory's.
    EXPECT_EQ(table_->ctGetNumEntries(table_), 1u);
}

TEST_F(CorrCTableTest, EntriesOfOneNameWithDifferentAccessPathsAreMarked)
{
    CorrCEntry* a = add("/data", "/mnt/a", infoNamed(""));
    // Name and path both repeat, and the table still takes a second entry; the mark depends on the
    // paths differing, not on the name occurring twice.
    CorrCEntry* again = add("/data", "/mnt/a", infoNamed(""));
    EXPECT_EQ(a->dupName, 0u) << "the same access path is no duplicate";
    EXPECT_EQ(again->dupName, 0u);
    CorrCEntry* other = add("/other", "/mnt/c", infoNamed(""));
    // This is the third /data entry but the first with another path. Adding it marks the new entry
    // and also goes back to the two earlier ones, while /other stays unmarked.
    CorrCEntry* b = add("/data", "/mnt/b", infoNamed(""));
    EXPECT_EQ(a->dupName, 1u);
    EXPECT_EQ(again->dupName, 1u);
    EXPECT_EQ(b->dupName, 1u);
    EXPECT_EQ(other->dupName, 0u);
    FsInfo unlabelled = infoNamed("");
    unlabelled.isLabelled = 0;
    std::snprintf(unlabelled.uncName, sizeof unlabelled.uncName, "//ignored");
    CorrCEntry* u = add("/ignored", "/mnt/d", unlabelled);
    EXPECT_EQ(u->dupName, 0u);
    EXPECT_EQ(u->uncName, nullptr) << "the UNC name is kept only for labelled file systems";
    // The labelled entry has a UNC name even though the one in its info was empty, so null tells
    // "not kept" apart from "kept but empty".
    EXPECT_NE(a->uncName, nullptr);
}

TEST_F(CorrCTableTest, FileSystemsWithoutAUsableNameGetTheCatalogsNames)
{
    // The flags decide which name the entry gets. Named and labelled keeps the given name, named
    // without a label gives UNLABELLED, and an unnamed one gives DRIVE C: if it is a drive, else
    // UNNAMED.
    struct Case {
        u32 named, labelled, drive;
        const char* name;
    } cases[] = {
        {1, 1, 0, "/given"},
        {1, 0, 0, "UNLABELLED"},
        {0, 0, 1, "DRIVE C:"},
        {0, 0, 0, "UNNAMED"},
    };
    for (const Case& c : cases) {
        FsInfo info = infoNamed("/given");
        info.isNamed = c.named;
        info.isLabelled = c.labelled;
        info.isDrive = c.drive;
        // Set in every case, yet it shows up only in the one with isDrive set, where 'C' becomes
        // "DRIVE C:".
        info.driveLetter = 'C';
        u32 id = 0;
        ASSERT_EQ(ctAddCEntry(table_, spec("/p"), &info, &id), 0);
        // All four cases share the access path /p, so the entry is looked up by its identity; a
        // lookup by path could give one from an earlier round.
        EXPECT_STREQ(table_->ctGetFilespaceName(table_, table_->ctFindItem(table_, id, nullptr, nullptr)), c.name);
    }
}

TEST_F(CorrCTableTest, TheClassFilterWithAndWithoutClusterNode)
{
    // One file system of each sort, differing in a single flag, so each walk below shows exactly
    // which flag the filter looked at.
    FsInfo local = infoNamed(""), remote = infoNamed(""), removable = infoNamed(""), cluster = infoNamed("");
    remote.isRemote = 1;
    removable.isRemovable = 1;
    cluster.isClusterDisk = 1;
    add("/l", "/l", local);
    add("/r", "/r", remote);
    add("/m", "/m", removable);
    add("/c", "/c", cluster);
    using V = std::vector<std::string>;
    EXPECT_EQ(walk(CT_CLASS_LOCAL), (V{"/l"}));
    EXPECT_EQ(walk(CT_CLASS_REMOTE), (V{"/r"}));
    EXPECT_EQ(walk(CT_CLASS_REMOVABLE), (V{"/m"}));
    // Even CT_CLASS_ALL leaves out the cluster disk while CLUSTERNODE is off.
    EXPECT_EQ(walk(CT_CLASS_ALL), (V{"/l", "/r", "/m"}));
    // The option is looked at during the walk, not when entries are added: the same four entries
    // now give /c as the local class, while /l, /r and /m drop out.
    optionObjectP->optionsP->bClusterNode = 1;
    EXPECT_EQ(walk(CT_CLASS_LOCAL), (V{"/c"}));
    EXPECT_EQ(walk(CT_CLASS_REMOTE | CT_CLASS_REMOVABLE), (V{}));
    // The option object is reached through a global pointer, so the setting is put back. The
    // checks above are EXPECTs, which do not leave the test, so this line is reached even when one
    // fails.
    optionObjectP->optionsP->bClusterNode = 0;
}

TEST_F(CorrCTableTest, GettersAndTheEntriesKindForTheAttributeRead)
{
    FsInfo info = infoNamed("");
    // The kind is wider in the info than in the attributes: only the low byte survives, so 0x1234
    // is read back as 0x34.
    info.fsKind = 0x1234;
    info.isClusterDisk = 1;
    CorrCEntry* e = add("/k", "/k", info);
    EXPECT_EQ(ctGetFsKind(e), 0x34);
    EXPECT_EQ(ctGetFsKind(nullptr), 0);
    EXPECT_EQ(table_->ctSetAssociatedFsID(table_, e, 77), e);
    EXPECT_EQ(table_->ctGetAssociatedFsID(table_, e), 77u);
    EXPECT_EQ(table_->ctIsClusterDisk(table_, e), 1u);
    EXPECT_STREQ(table_->ctGetFilespaceType(table_, e), "EXT4");
    // Filled with "xx" beforehand so that the colon at index 1 can only have been written by the
    // call, even though it reports no drive letter.
    char drive[CT_DRIVE_TEXT_SIZE] = "xx";
    EXPECT_EQ(table_->ctGetDriveLetter(table_, e, drive), 0) << "no drive letters here";
    EXPECT_EQ(drive[1], ':');
    EXPECT_EQ(table_->ctGetFilespaceName(table_, nullptr), nullptr);
    EXPECT_EQ(table_->ctGetcorrCID(table_, nullptr), 0u);

    // The attribute read takes the kind from the spec's entry.
    std::string file = dir_ + "/f";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    FileSpec* s = fmNewFileSpec(dir_.c_str(), "", "/f");
    attrib a{};
    // The entry belongs to /k and has nothing to do with the file's directory, so a kind of 0x34
    // can only have come through this pointer.
    s->corrEntry = e;
    ASSERT_EQ(fioGetAttrib(s, &a, 0), 0);
    EXPECT_EQ(a.fsKind, 0x34);
    // The same attrib is used again and still holds 0x34, so the 0 expected below also shows that
    // the read overwrites the field when there is no entry.
    s->corrEntry = nullptr;
    ASSERT_EQ(fioGetAttrib(s, &a, 0), 0);
    EXPECT_EQ(a.fsKind, 0);
    fmDeleteFileSpec(s);
}

TEST_F(CorrCTableTest, AfterRemTableTheTableIsEmptyAndKeepsNoOldIdentity)
{
    CorrCEntry* e = add("/a", "/a", infoNamed(""));
    // The identity is copied out before the table is emptied, because the entry itself must not be
    // touched afterwards.
    u32 id = e->corrCID;
    ASSERT_EQ(table_->ctRemTable(table_), 0);
    EXPECT_EQ(table_->ctGetNumEntries(table_), 0u);
    EXPECT_EQ(table_->ctFindItem(table_, id, nullptr, nullptr), nullptr);
    FsInfo info = infoNamed("/b");
    EXPECT_EQ(ctAddCEntry(table_, spec("/b"), &info, nullptr), RC_NO_MEMORY) << "the table has no pool now";
}

// ---- Server table ----

class CorrSTableTest : public fstest::ServerTableFixture {
protected:
    u32 serverHas(const std::string& name, const std::string& type = "EXT4", u8 drive = 0,
                  const std::string& node = fstest::NODE)
    {
        SvFileSpace fs;
        fs.name = name;
        fs.type = type;
        // The last of the eight information bytes carries the drive as a number: 3 is read back as
        // 'C', and the default 0 stands for none.
        fs.info = {0, 0, 0, 0, 0, 0, 0, drive};
        // Start and completion differ in their time, so a table that mixed up the two dates would
        // be noticed.
        fs.backStart = standin::svDate(2024, 3, 4, 5, 6, 7);
        fs.backComplete = standin::svDate(2024, 3, 4, 8, 9, 10);
        return store().addFileSpace(node, fs);
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (CorrSEntry* e = table_->ctGetNextItem(table_, nullptr); e != nullptr;
             e = table_->ctGetNextItem(table_, e))
            out.push_back(table_->ctGetFilespaceName(table_, e));
        return out;
    }
};

using Names = std::vector<std::string>;

TEST_F(CorrSTableTest, ANodeWithoutFileSpacesGivesAnEmptyTable)
{
    EXPECT_EQ(table_->ctGetTable(table_), 0);
    EXPECT_EQ(table_->ctGetNumEntries(table_), 0u);
    EXPECT_EQ(table_->ctMakeIndexArray(table_), nullptr);
    EXPECT_EQ(table_->ctFindItem(table_, 1, nullptr), nullptr);
    // A round trip after the query shows that no reply was left unread on the session; a leftover
    // would be taken for the answer to the ping.
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(CorrSTableTest, AReloadTakesTheSupportedFileSpacesWithTheirFields)
{
    u32 home = serverHas("/home", "EXT4", 3);
    serverHas("SYS:", "NDS");
    // One slash and CU_FS_NAME_SIZE - 2 letters make CU_FS_NAME_SIZE - 1 characters, more than the
    // table keeps; the expected list below holds it cut to CT_MAX_SERVER_NAME_CHARS.
    std::string longName = "/" + std::string(CU_FS_NAME_SIZE - 2, 'x');
    serverHas(longName);
    u32 data = serverHas("/data", "XFS");
    ASSERT_EQ(table_->ctGetTable(table_), 0);
    // The entries come in the order the server sent them, and SYS: is absent because of its type,
    // without the reload failing.
    EXPECT_EQ(names(), (Names{"/home", longName.substr(0, CT_MAX_SERVER_NAME_CHARS), "/data"}));

    CorrSEntry* e = table_->ctFindItem(table_, home, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(table_->ctFindItem(table_, 0, "/home"), e);
    EXPECT_EQ(table_->ctFindItem(table_, 0, "/HOME"), nullptr) << "names compare with case here";
    EXPECT_EQ(table_->ctGetfsID(table_, e), home);
    EXPECT_STREQ(table_->ctGetFsAccess(table_, e), "/home");
    EXPECT_STREQ(table_->ctGetFilespaceType(table_, e), "EXT4");
    char drive[CT_DRIVE_TEXT_SIZE];
    EXPECT_EQ(table_->ctGetDriveLetter(table_, e, drive), 'C');
    EXPECT_STREQ(drive, "C:");
    nfDate start = table_->ctGetBackStartDate(table_, e), complete = table_->ctGetBackCompleteDate(table_, e);
    EXPECT_EQ(std::memcmp(&start, standin::svDate(2024, 3, 4, 5, 6, 7).data(), 7), 0);
    EXPECT_EQ(std::memcmp(&complete, standin::svDate(2024, 3, 4, 8, 9, 10).data(), 7), 0);
    EXPECT_EQ(table_->ctGetfsID(table_, nullptr), 0u);
    EXPECT_EQ(table_->ctFindItem(table_, 0, nullptr), nullptr);
    EXPECT_NE(errorLog().find("neither a key nor a name"), std::string::npos);

    // The index is sorted by name, so /data comes before /home and the long /xxx name last,
    // although /data was sent last. The array belongs to the caller, who frees it; the entries
    // stay the table's.
    CorrSEntry** index = table_->ctMakeIndexArray(table_);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index[0]->fsID, data);
    EXPECT_EQ(index[1]->fsID, home);
    EXPECT_EQ(index[2]->fsName[1], 'x');
    BVT_FREE(index);

    // A second reload starts from an empty table.
    ASSERT_EQ(table_->ctGetTable(table_), 0);
    EXPECT_EQ(table_->ctGetNumEntries(table_), 3u);
}

TEST_F(CorrSTableTest, AReloadTheServerEndsWithAReasonLeavesTheTableEmpty)
{
    serverHas("/home");
    // The table is filled first, so that the empty table after the failed reload shows the old
    // entries being dropped, not merely nothing being added.
    ASSERT_EQ(table_->ctGetTable(table_), 0);
    store().setAbort(VB_FSQRY, 7);
    EXPECT_EQ(table_->ctGetTable(table_), 7);
    EXPECT_EQ(table_->ctGetNumEntries(table_), 0u);
    EXPECT_NE(errorLog().find("file-space list could not be read, rc = 7"), std::string::npos) << errorLog();
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(CorrSTableTest, AnEntryThatCannotBeAddedEmptiesTheTableAndDrainsTheList)
{
    serverHas("/a");
    serverHas("/b");
    serverHas("/c");
    // Without its pool the table can hold nothing.
    mpDestroy(table_->priv->pool);
    // The handle is reset along with the pool, so the table finds no pool at all and does not go
    // on with a destroyed one.
    table_->priv->pool = -1;
    EXPECT_EQ(table_->ctGetTable(table_), RC_NO_MEMORY);
    EXPECT_EQ(table_->ctGetNumEntries(table_), 0u);
    EXPECT_NE(errorLog().find("the file space '/a' could not be added"), std::string::npos) << errorLog();
    EXPECT_TRUE(pingRoundTrip()) << "the remaining replies were read";
    // The emptied table has a fresh pool and reloads.
    EXPECT_EQ(table_->ctGetTable(table_), 0);
    EXPECT_EQ(table_->ctGetNumEntries(table_), 3u);
}

TEST_F(CorrSTableTest, RegistrationThroughTheTable)
{
    FileSpec* spec = fmNewFileSpec(dir_.c_str(), "", "");
    // A new file space is registered and added.
    u32 id = 0;
    // The drive goes in as the number 2 and is read back below as the letter 'B'.
    ASSERT_EQ(table_->ctCheckAddFileSpace(table_, "/new", 2, &id, spec), 0);
    EXPECT_EQ(id, store().fileSpace(fstest::NODE, "/new")->fsID);
    ASSERT_EQ(names(), (Names{"/new"}));
    CorrSEntry* e = table_->ctFindItem(table_, id, nullptr);
    char drive[CT_DRIVE_TEXT_SIZE];
    EXPECT_EQ(table_->ctGetDriveLetter(table_, e, drive), 'B');

    // A known one is refreshed and not added twice.
    u32 again = 0;
    ASSERT_EQ(table_->ctCheckAddFileSpace(table_, "/new", 2, &again, spec), 0);
    EXPECT_EQ(again, id);
    EXPECT_EQ(table_->ctGetNumEntries(table_), 1u);
    EXPECT_EQ(received().back(), "FSUpd");

    // The server reuses a number: the newly registered file space replaces
    // the table's older entry of that number.
    store().withStore([&](standin::FsScript::Store& st) {
        st.fileSpaces[fstest::NODE].clear();
        st.nextFsID = id;
        return 0;
    });
    // Because the store now hands out the old number again, /newer arrives with the identity that
    // /new still has in the table. Keeping both would make a lookup by number ambiguous.
    ASSERT_EQ(table_->ctCheckAddFileSpace(table_, "/newer", 0, &again, spec), 0);
    EXPECT_EQ(again, id);
    EXPECT_EQ(names(), (Names{"/newer"}));

    // Not registered after all: 162, with the number read so far.
    store().setAbort(VB_FSADD, FS_REASON_ALREADY_ADDED);
    // Preset to 99 so that the 0 expected below shows the call writing the number even when
    // registration fails.
    again = 99;
    EXPECT_EQ(table_->ctCheckAddFileSpace(table_, "/refused", 0, &again, spec), CT_RC_NOT_REGISTERED);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(table_->ctGetNumEntries(table_), 1u);
    fmDeleteFileSpec(spec);
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(CorrSTableTest, ATableCanBePointedAtAnotherNode)
{
    serverHas("/mine");
    serverHas("/theirs", "EXT4", 0, "OTHER");
    grantAll("OTHER");
    // Switching changes only whom the next ctGetTable asks about, so each switch is followed by a
    // reload. A null name leads back to the session's own node.
    EXPECT_STREQ(ctTempSetFromNode(table_, sess_, "OTHER"), "OTHER");
    ASSERT_EQ(table_->ctGetTable(table_), 0);
    EXPECT_EQ(names(), (Names{"/theirs"}));
    EXPECT_EQ(ctTempSetFromNode(table_, sess_, nullptr), nullptr);
    ASSERT_EQ(table_->ctGetTable(table_), 0);
    EXPECT_EQ(names(), (Names{"/mine"}));

    CorrSTable* other = new_CorrSTable(sess_, "OTHER");
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->ctGetTable(other), 0);
    EXPECT_EQ(other->ctGetNumEntries(other), 1u);
    // Emptying does not release the table object itself, so delete_CorrSTable is still needed
    // afterwards.
    ASSERT_EQ(other->ctRemTable(other), 0);
    EXPECT_EQ(other->ctGetNumEntries(other), 0u);
    delete_CorrSTable(other);
}

} // namespace
