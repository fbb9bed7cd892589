// File-space registration against the stand-in: a new file space is
// queried, added and queried again (no update), a known one queried and
// updated with the statistics; FSAdd refused with reason 19 goes on, other
// reasons stop; a list that does not end is refused and drained; backup
// dates are stamped and read back, a name the server does not know ends
// the read-back without one more read; the UNC-name migration; the updates
// without a caller; and the file-subsystem state.
// test-label: server
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include "filesys/ctable.h"
#include "filesys/fmfspec.h"
#include "filesys/fsinfo.h"
#include "filesys/fsreg.h"
#include "protocol/cufs.h"
#include "protocol/signon.h"
#include "tests/filesys/fstestkit.h"
#include "testserver/svclock.h"

namespace {

using standin::SvFileSpace;

class FsReg : public fstest::StandInFixture {
protected:
    void SetUp() override
    {
        StandInFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the code below would run with a core or session that did not start.
        if (HasFatalFailure())
            return;
        spec_ = fmNewFileSpec(dir_.c_str(), "", "");
        ASSERT_NE(spec_, nullptr);
    }
    void TearDown() override
    {
        // Released before the base TearDown, which stops the core.
        fmDeleteFileSpec(spec_);
        StandInFixture::TearDown();
    }
    // Every call clears and refills the one buffer buf_, so a pointer from an earlier call then
    // shows the new name. Use one record at a time.
    FileSpaceRec* record(const char* name, u32 drive = 0)
    {
        FileSpaceRec* rec = fsRecClear(&buf_);
        std::snprintf(rec->name, FS_REC_NAME_SIZE, "%s", name);
        rec->driveNumber = drive;
        rec->delimiter = '/';
        return rec;
    }
    // Puts a file space straight into the store, past the session, so received() shows no verb for
    // it. The type, drive byte and dates differ from what fsCheckAdd is given or finds locally,
    // which lets a test tell the server's values from the client's.
    u32 known(const char* name, const char* node = fstest::NODE)
    {
        SvFileSpace fs;
        fs.name = name;
        fs.type = "OLDTYPE";
        // The last byte, byte 7, is the drive number: 4 here, where record() passes 0 by default.
        fs.info = {0, 0, 0, 0, 0, 0, 0, 4};
        fs.backStart = standin::svDate(2023, 5, 6, 7, 8, 9);
        fs.backComplete = standin::svDate(2023, 5, 6, 9, 0, 0);
        return store().addFileSpace(node, fs);
    }
    static bool sameDate(const nfDate& d, const standin::SvDate& s) { return std::memcmp(&d, s.data(), 7) == 0; }

    FileSpec* spec_ = nullptr;
    FileSpaceRecBuf buf_;
};

using Names = std::vector<std::string>;

TEST_F(FsReg, ANewFileSpaceIsQueriedAddedAndQueriedAgainWithoutUpdate)
{
    FileSpaceRec* rec = record("/fs1", 3);
    ASSERT_EQ(fsCheckAdd(sess_, rec, spec_), 0);
    // The second FSQry is what brings back the number the server assigned; the checks of rec->fsID
    // and spec_->fsID below depend on it.
    EXPECT_EQ(received(), (Names{"FSQry", "FSAdd", "FSQry"}));
    auto fs = store().fileSpace(fstest::NODE, "/fs1");
    ASSERT_TRUE(fs.has_value());
    EXPECT_EQ(rec->newlyRegistered, 1u);
    EXPECT_EQ(rec->fsID, fs->fsID);
    EXPECT_EQ(spec_->fsID, fs->fsID);
    EXPECT_TRUE(sameDate(rec->backStart, standin::SvDate{}));
    EXPECT_TRUE(sameDate(rec->backComplete, standin::SvDate{}));
    EXPECT_EQ(fs->info, (fstest::Bytes{0, 0, 0, 0, 0, 0, 0, 3})) << "byte 7 is the drive number";
    EXPECT_EQ(rec->info[FS_INFO_DRIVE_BYTE], 3);
    // The expected type and capacity come from a separate look at the same directory, as they
    // depend on the machine the test runs on.
    FsInfo info{};
    ASSERT_EQ(GetFSInfo(dir_.c_str(), &info), 0);
    EXPECT_EQ(fs->type, info.fsType);
    EXPECT_STREQ(rec->type, info.fsType);
    EXPECT_EQ(fs->capacity, info.fsCapacity);
    EXPECT_EQ(fs->delimiter, '/');
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(FsReg, AKnownFileSpaceIsUpdatedWithTheStatisticsAndKeepsTheServersDates)
{
    u32 id = known("/fs1");
    FileSpaceRec* rec = record("/fs1");
    ASSERT_EQ(fsCheckAdd(sess_, rec, spec_), 0);
    EXPECT_EQ(received(), (Names{"FSQry", "FSUpd"}));
    // 224 is 32 + 64 + 128. Bit 32 is the occupancy flag, and bit 1, which marks a rename, is not
    // set, so the update leaves the name alone.
    EXPECT_EQ(summaries(VB_FSUPD).at(0), "fsID " + std::to_string(id) + " flags 224");
    EXPECT_EQ(rec->newlyRegistered, 0u);
    EXPECT_EQ(rec->fsID, id);
    EXPECT_EQ(spec_->fsID, id);
    // The record takes the server's type and drive byte, although the local file system has its
    // own type and the caller passed drive 0.
    EXPECT_STREQ(rec->type, "OLDTYPE");
    EXPECT_EQ(rec->info[FS_INFO_DRIVE_BYTE], 4);
    EXPECT_TRUE(sameDate(rec->backStart, standin::svDate(2023, 5, 6, 7, 8, 9)));
    EXPECT_TRUE(sameDate(rec->backComplete, standin::svDate(2023, 5, 6, 9, 0, 0)));
    FsInfo info{};
    ASSERT_EQ(GetFSInfo(dir_.c_str(), &info), 0);
    EXPECT_EQ(store().fileSpace(fstest::NODE, "/fs1")->capacity, info.fsCapacity);
}

TEST_F(FsReg, FSAddRefusedWithReason19StillReadsTheNumber)
{
    store().setAbort(VB_FSADD, FS_REASON_ALREADY_ADDED, true);
    FileSpaceRec* rec = record("/fs1");
    ASSERT_EQ(fsCheckAdd(sess_, rec, spec_), 0);
    EXPECT_EQ(received(), (Names{"FSQry", "FSAdd", "FSQry"}));
    EXPECT_EQ(rec->fsID, store().fileSpace(fstest::NODE, "/fs1")->fsID);
    EXPECT_EQ(errorLog().find("did not register"), std::string::npos);
}

TEST_F(FsReg, RegistrationFailures)
{
    // Another FSAdd reason stops before the second query.
    store().setAbort(VB_FSADD, 7);
    // The server's abort reason comes back unchanged as the return code.
    EXPECT_EQ(fsCheckAdd(sess_, record("/fs1"), spec_), 7);
    EXPECT_EQ(received(), (Names{"FSQry", "FSAdd"}));
    EXPECT_NE(errorLog().find("did not register the file space '/fs1', rc = 7"), std::string::npos);

    // Reason 19 without the file space: the second query finds nothing.
    store().setAbort(VB_FSADD, FS_REASON_ALREADY_ADDED);
    // This time the refusal leaves nothing in the store, so going on after reason 19 leads to a
    // query without a match. The result is that query's code, 2, and not 19.
    EXPECT_EQ(fsCheckAdd(sess_, record("/fs2"), spec_), RC_ABORT_NO_MATCH);
    EXPECT_NE(errorLog().find("reply for the file space '/fs2' could not be read, rc = 2"), std::string::npos);

    // The statistics refused.
    known("/fs3");
    store().setAbort(VB_FSUPD, 8);
    // The query succeeds here and only the update fails, yet the whole call reports the failure.
    EXPECT_EQ(fsCheckAdd(sess_, record("/fs3"), spec_), 8);
    EXPECT_NE(errorLog().find("statistics of the file space '/fs3' could not be updated, rc = 8"),
              std::string::npos);

    // A file system that cannot be examined sends nothing.
    clearLog();
    FileSpec* missing = fmNewFileSpec("/no/such/dir", "", "");
    // The file system is examined before the first verb, so a failure there leaves the server
    // untouched. The code depends on the system, hence only the test for non-zero.
    EXPECT_NE(fsCheckAdd(sess_, record("/x"), missing), 0);
    fmDeleteFileSpec(missing);
    EXPECT_TRUE(received().empty());
    EXPECT_NE(errorLog().find("the file system '/no/such/dir' cannot be examined"), std::string::npos);
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(FsReg, AListThatDoesNotEndIsRefusedAndDrained)
{
    // A name that the server's pattern rules match twice.
    known("/fsA");
    known("/fsB");
    // "/fs?" matches both "/fsA" and "/fsB", so a second reply arrives where the end of the list
    // is expected. It must still be read off before returning, or the Ping below would get it as
    // its answer.
    EXPECT_EQ(fsCheckAdd(sess_, record("/fs?"), spec_), RC_PROTOCOL_ERROR);
    EXPECT_EQ(received(), (Names{"FSQry"})) << "no update after the refusal";
    EXPECT_NE(errorLog().find("did not end after one reply (rc = 0)"), std::string::npos) << errorLog();
    EXPECT_TRUE(pingRoundTrip()) << "the rest of the list was read";
}

TEST_F(FsReg, BackupDatesAreStampedAndReadBack)
{
    u32 id = known("/fs1");
    standin::SvDate clock = standin::svDate(2025, 2, 3, 4, 5, 6);
    // The date comes from the server's clock, not the client's. Setting it to 2025 keeps the stamp
    // apart from the 2023 dates that known() stored.
    standin::svClock(*srv_).set(clock);
    nfDate out{};
    ASSERT_EQ(fsIncrDateUpdate(sess_, id, "/fs1", CU_FSUPD_F_BACKCOMPLETE, &out), 0);
    EXPECT_TRUE(sameDate(out, clock));
    auto fs = store().fileSpace(fstest::NODE, "/fs1");
    EXPECT_EQ(fs->backComplete, clock);
    // Only the selected date changes; the other keeps its stored value.
    EXPECT_EQ(fs->backStart, standin::svDate(2023, 5, 6, 7, 8, 9));

    standin::SvDate later = standin::svDate(2025, 2, 3, 5, 0, 0);
    standin::svClock(*srv_).set(later);
    ASSERT_EQ(fsIncrDateUpdate(sess_, id, "/fs1", CU_FSUPD_F_BACKSTART, &out), 0);
    EXPECT_TRUE(sameDate(out, later));

    clearLog();
    ASSERT_EQ(fsIncrDateUpdate(sess_, id, "/fs1", CU_FSUPD_F_BACKSTART, nullptr), 0);
    EXPECT_EQ(received(), (Names{"FSUpd"})) << "without an out-argument nothing is read back";
}

// The server's answer that nothing matched ends the list: nothing more may
// be read. A sentinel reply behind the script shows whether the reader took
// one more verb (against a live server it would wait for ever).
class FsRegScripted : public fstest::ScriptedFixture {};

TEST_F(FsRegScripted, AReadBackOfAnUnknownNameReturns2WithoutReadingPastTheList)
{
    const fstest::Bytes sentinel = standin::headerOnlyVerb(fstest::PING);
    // The first reply accepts the update, the second ends the read-back query with reason 2, and
    // the sentinel must stay in the queue.
    replies() = {endTxn(1, 0), endTxn(2, 2), sentinel};
    nfDate out{};
    // A recognisable filler shows whether the failed read-back wrote anything to the caller's
    // date.
    std::memset(&out, 0x77, sizeof out);
    EXPECT_EQ(fsIncrDateUpdate(sess_, 5, "/renamed", CU_FSUPD_F_BACKSTART, &out), RC_ABORT_NO_MATCH);
    EXPECT_EQ(out.month, 0x77) << "the date is untouched";
    ASSERT_EQ(replies().size(), 1u) << "no verb was read after the list ended";

    // One EndTxn is enough here because fsNameUpdate queries the name before it sends any update.
    replies() = {endTxn(2, 2), sentinel};
    EXPECT_EQ(fsNameUpdate(sess_, 5, "/renamed"), RC_ABORT_NO_MATCH);
    EXPECT_EQ(replies().size(), 1u);
    // Byte 2 of a verb is its code. The recorder keeps the verbs of both calls, so the last one
    // being a query proves that no FSUpd followed it.
    EXPECT_EQ(verbsSent().back()[2], VB_FSQRY) << "no rename was sent";
}

TEST_F(FsReg, ADateSelectorOtherThanStartOrCompletionSendsNothing)
{
    u32 id = known("/fs1");
    clearLog();
    // The occupancy flag is a valid bit of the update verb but names no date, so the call is
    // refused before anything is sent.
    EXPECT_EQ(fsIncrDateUpdate(sess_, id, "/fs1", CU_FSUPD_F_OCCUPANCY, nullptr), FS_RC_BAD_DATE_SELECTOR);
    EXPECT_TRUE(received().empty());
    EXPECT_NE(errorLog().find("32 selects neither backup date"), std::string::npos);
}

TEST_F(FsReg, NameMigration)
{
    // Filled by hand instead of by GetFSInfo: uncName is the old registered name to look for and
    // fsName the name it should get.
    FsInfo info{};
    info.isLabelled = 1;
    std::snprintf(info.uncName, sizeof info.uncName, "//host/share");
    std::snprintf(info.fsName, sizeof info.fsName, "/mnt/share");

    // A remote file system, or one without a label, is left alone.
    info.isRemote = 1;
    // Leaving a file system alone counts as success: fsNameMigrate returns 0 in each case of this
    // test, so only the verbs, the store and the log tell the outcomes apart.
    EXPECT_EQ(fsNameMigrate(sess_, spec_, &info), 0);
    info.isRemote = 0;
    info.isLabelled = 0;
    EXPECT_EQ(fsNameMigrate(sess_, spec_, &info), 0);
    EXPECT_TRUE(received().empty());
    info.isLabelled = 1;

    // The old name is not registered: nothing to do.
    EXPECT_EQ(fsNameMigrate(sess_, spec_, &info), 0);
    EXPECT_EQ(received(), (Names{"FSQry"}));

    // Registered for another drive: left alone with a message.
    SvFileSpace old;
    old.name = "//host/share";
    // Drive number 3 is shown as C:, while the file system described by info has no drive, shown
    // as "-".
    old.info = {0, 0, 0, 0, 0, 0, 0, 3};
    u32 oldID = store().addFileSpace(fstest::NODE, old);
    EXPECT_EQ(fsNameMigrate(sess_, spec_, &info), 0);
    EXPECT_NE(errorLog().find("it belongs to drive C:, the file system to drive -:"), std::string::npos)
        << errorLog();

    // Same drive (none), new name free: renamed.
    store().withStore([&](standin::FsScript::Store& st) {
        // The only file space of the node so far is the old one. Clearing its information sets
        // drive byte 7 to 0, which now agrees with info.
        st.fileSpaces[fstest::NODE][0].info = fstest::Bytes(8, 0);
        return 0;
    });
    clearLog();
    EXPECT_EQ(fsNameMigrate(sess_, spec_, &info), 0);
    // The first query finds the old name, the second makes sure the new one is free, and only then
    // is the rename sent.
    EXPECT_EQ(received(), (Names{"FSQry", "FSQry", "FSUpd"}));
    ASSERT_TRUE(store().fileSpace(fstest::NODE, "/mnt/share").has_value());
    // The rename keeps the file-space number.
    EXPECT_EQ(store().fileSpace(fstest::NODE, "/mnt/share")->fsID, oldID);
    EXPECT_NE(errorLog().find("'//host/share' was renamed to '/mnt/share'"), std::string::npos) << errorLog();

    // Both names registered: left alone with a message.
    old.info = fstest::Bytes(8, 0);
    // The rename freed the old name, so it can be registered again beside the new one. Its drive
    // byte is 0, which gets it past the drive check and on to the check of the new name.
    store().addFileSpace(fstest::NODE, old);
    EXPECT_EQ(fsNameMigrate(sess_, spec_, &info), 0);
    EXPECT_NE(errorLog().find("a file space of that name is already registered"), std::string::npos);
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(FsReg, UpdatesWithoutACaller)
{
    u32 id = known("/fs1");
    u32 other = known("/fs2");
    // fsNameUpdate: the name must belong to the number; a name the server
    // does not know ends at once.
    EXPECT_EQ(fsNameUpdate(sess_, id, "/nowhere"), RC_ABORT_NO_MATCH);
    EXPECT_TRUE(pingRoundTrip());
    // "/fs1" exists but under the number in id, so the pair is refused instead of giving the
    // second file space that name.
    EXPECT_EQ(fsNameUpdate(sess_, other, "/fs1"), FS_RC_NAME_MISMATCH);
    EXPECT_EQ(fsNameUpdate(sess_, id, "/fs1"), 0);
    EXPECT_EQ(summaries(VB_FSUPD).back(), "fsID " + std::to_string(id) + " flags 1 name '/fs1'");

    // The type and delimiter updates take only a name and look up the number themselves. An
    // unknown name gives FS_RC_NOT_REGISTERED here, not the RC_ABORT_NO_MATCH that fsNameUpdate
    // returns.
    EXPECT_EQ(fsTypeUpdate(sess_, "/nowhere", "NEW"), FS_RC_NOT_REGISTERED);
    EXPECT_EQ(fsTypeUpdate(sess_, "/fs2", "NEWTYPE"), 0);
    EXPECT_EQ(store().fileSpace(fstest::NODE, "/fs2")->type, "NEWTYPE");
    u8 delim = ':';
    EXPECT_EQ(fsDirDelimiterUpdate(sess_, "/nowhere", &delim), FS_RC_NOT_REGISTERED);
    EXPECT_EQ(fsDirDelimiterUpdate(sess_, "/fs2", &delim), 0);
    EXPECT_EQ(store().fileSpace(fstest::NODE, "/fs2")->delimiter, ':');
    EXPECT_EQ(fsDriveUpdate(), RC_UNEXPECTED);
    EXPECT_NE(errorLog().find("no drive letters"), std::string::npos);
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(FsReg, TracesNameTheVerbsAndTheFileSpaces)
{
    std::string file = dir_ + "/trace.out";
    ASSERT_EQ(trBegin(file.c_str()), 0);
    ASSERT_EQ(trEnable("VERBINFO FS FILEOPS ENTER"), 0);
    // Drive 1 is what the trace must later show as the last information byte, 01, and as "drive
    // A.".
    ASSERT_EQ(fsCheckAdd(sess_, record("/fs1", 1), spec_), 0);
    // With no node given, the table loads the session's own node, traced as "(own node)".
    CorrSTable* table = new_CorrSTable(sess_, nullptr);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->ctGetTable(table), 0);
    delete_CorrSTable(table);
    // The trace classes are global to the process, so they are switched off again for later tests,
    // and the file is closed before it is read.
    trEnable("-VERBINFO -FS -FILEOPS -ENTER");
    trClose();
    std::string trace = fstest::readFile(file);
    for (const char* text : {"fsCheckAdd(): file system '", "cuFSQry(): node 'NODE1', file-space pattern '/fs1'",
                             "cuFSAdd(): file space '/fs1', type '", "cuFSAdd(): sending FSAdd of ",
                             "File space '/fs1', number 1:", "information: 00 00 00 00 00 00 00 01",
                             "loading the file spaces of node '(own node)'", "Server file space '/fs1', number 1",
                             "drive A."})
        EXPECT_NE(trace.find(text), std::string::npos) << text << "\n" << trace;
}

// A session signed on through the sign-on layer: the stand-in files the
// registration under the node the session signed on as.
class FsRegSignedOn : public FsReg {
protected:
    void SetUp() override
    {
        // Must be set before the base SetUp, which reads it to decide whether to open the session.
        // As that SetUp then returns early, signOnEntries_ stays 0 and received() also lists
        // Identify and SignOn.
        openSession_ = false;
        FsReg::SetUp();
    }
    void configure(standin::StandInConfig& config) override
    {
        config.nodes = {standin::NodeEntry{fstest::NODE, "secret", false, false, ""}};
    }
};

TEST_F(FsRegSignedOn, RegistrationIsFiledUnderTheSignedOnNode)
{
    // The verifier must match the one in the node entry, as CheckSession signs on with it.
    std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
    ASSERT_EQ(CheckSession(sess_, 0), 0);
    FileSpaceRec* rec = record("/signed");
    ASSERT_EQ(fsCheckAdd(sess_, rec, spec_), 0);
    EXPECT_EQ(received(), (Names{"Identify", "SignOn", "FSQry", "FSAdd", "FSQry"}));
    auto fs = store().fileSpace(fstest::NODE, "/signed");
    ASSERT_TRUE(fs.has_value());
    EXPECT_EQ(rec->fsID, fs->fsID);
}

TEST(FileSubsystem, StateRecord)
{
    // Filled with ones first, so the zeros read below prove that FileSubsystemInit sets the fields
    // itself.
    std::memset(&gfileSubsystemInfo, 0xFF, sizeof gfileSubsystemInfo);
    ASSERT_EQ(FileSubsystemInit(), 0);
    EXPECT_EQ(IsClusterEnabled(), 0u);
    EXPECT_EQ(IsClusterServerRunning(), 0u);
    SetClusterEnabledFlag(1);
    EXPECT_EQ(IsClusterEnabled(), 1u);
    std::memcpy(gfileSubsystemInfo.clusterName, "cluster-one-name", FS_CLUSTER_NAME_SIZE); // no terminator
    char name[FS_CLUSTER_NAME_SIZE];
    EXPECT_EQ(GetClusterName(name), 0);
    // The 16 bytes copied above fill the field without a terminator. GetClusterName turns them to
    // upper case and gives up the last character for the NUL, so 15 characters remain.
    EXPECT_STREQ(name, "CLUSTER-ONE-NAM");
    // The answer is 0 even though the cluster flag was set to 1 above.
    EXPECT_EQ(IsClusterDisk('C'), 0);
    EXPECT_EQ(FileSubsystemTerm(), 0);
}

} // namespace
