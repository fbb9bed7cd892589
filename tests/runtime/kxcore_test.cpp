/*
 * Takes the core through start-up and clean-up, in two cycles where a second one matters, and
 * checks what is left behind. Pools, the message object, the communication method table, tracked
 * memory and the system information are process-wide, so each test ends with kxCoreCleanUp to give
 * the next one a fresh core. Work is done between the two calls; the counters, global pointers or
 * log file read afterwards show its effect.
 */
#include <gtest/gtest.h>

#include "protocol/commglobal.h"
#include "runtime/bvtmem.h"
#include "runtime/bvtmem_internal.h"
#include "runtime/kxcore.h"
#include "runtime/mempool.h"
#include "runtime/nls.h"
#include "runtime/nlmsg.h"
#include "runtime/nlsglobal.h"
#include "runtime/pssys.h"
#include "runtime/optaccess.h"
#include "tests/runtime/nltestkit.h"

namespace {

int g_terminates = 0;
int g_inits = 0;
int fakeInit(int) { return ++g_inits, 0; }
// The result 7 is expected not to reach the caller: kxCoreCleanUp must still return 0 after
// running this method.
int fakeTerm(int) { return ++g_terminates, 7; }

} // namespace

TEST(CoreStartUp, StartsEveryServiceAndCleanUpRunsEachTerminateOnce)
{
    ASSERT_EQ(kxCoreInit(), 0);
    EXPECT_NE(getNlsGlobalObjectHandle()->nls, nullptr);
    int pool = mpCreate(4);
    ASSERT_GT(pool, 0);
    EXPECT_NE(mpAlloc(pool, 100), nullptr);

    g_inits = g_terminates = 0;
    ASSERT_EQ(commInstallGlobalFuncs(1, fakeInit, fakeTerm), 1);
    EXPECT_EQ(commInstallGlobalFuncs(1, fakeInit, fakeTerm), 0); // second load
    EXPECT_EQ(commInit(1), 0);
    EXPECT_EQ(commInit(1), 0); // global init runs once per process
    EXPECT_EQ(g_inits, 1);

    // Twice the segment size, so it cannot fit inside one segment. It is not freed here, so the
    // zero dirBlockCount below has to come from the clean-up.
    void* big = BVT_MALLOC(KX_SEG_SIZE * 2); // a direct block
    ASSERT_NE(big, nullptr);
    EXPECT_GT(bvtMemGetStats().segCount, 0);

    EXPECT_EQ(kxCoreCleanUp(), 0);
    EXPECT_EQ(g_terminates, 1);
    // Every tracked block went with the core, the direct one too.
    bvtMemStats after = bvtMemGetStats();
    EXPECT_EQ(after.segCount, 0);
    EXPECT_EQ(after.dirBlockCount, 0);
    EXPECT_EQ(getNlsGlobalObjectHandle()->nls, nullptr);
    EXPECT_EQ(commGlobalTerminate(), 0); // already ran

    // A later start-up in the same process begins with a clear method table.
    ASSERT_EQ(kxCoreInit(), 0);
    EXPECT_EQ(commGlobalFunctionTable[1][0].fn, nullptr);
    EXPECT_EQ(mpCreate(4), 1); // the pool table was torn down with the core
    EXPECT_EQ(kxCoreCleanUp(), 0);
}

TEST(CoreStartUp, AllocatorRefusalsGoToTheErrorLogNotToStandardError)
{
    nltest::ScratchDir dir;
    ASSERT_EQ(kxCoreInit(), 0);
    OptAccessValues values{};
    values.clientType = ctCLBackup;
    values.errorLogRetDays = OPT_ERRLOG_KEEP_ALL;
    values.errorLogDisposition = 'D';
    optAccessSet(&values);
    std::string log = dir / "bvterror.log";
    nlResetErrorLogName(log.c_str());

    testing::internal::CaptureStderr();
    EXPECT_EQ(BVT_MALLOC(0), nullptr);
    // The capture ends before kxCoreCleanUp, so the text holds output of the refused call alone.
    std::string err = testing::internal::GetCapturedStderr();
    optAccessSet(nullptr);
    EXPECT_EQ(kxCoreCleanUp(), 0);

    EXPECT_NE(nltest::readFile(log).find("Wrong Alloc call: Size 0 File "), std::string::npos);
    EXPECT_EQ(err.find("Wrong Alloc call"), std::string::npos) << "no trace class is on:\n" << err;
}

TEST(CoreStartUp, CleanUpForgetsTheProcessInformationItFrees)
{
    ASSERT_EQ(kxCoreInit(), 0);
    char prog[] = "/bin/sh";
    char* argv[] = {prog, nullptr};
    ASSERT_EQ(psInitialization(argv), 0);
    ASSERT_NE(GlobalSystemInfoP->extP, nullptr);
    ASSERT_EQ(kxCoreCleanUp(), 0);
    // The record went with the tracked memory; nothing points at it.
    EXPECT_EQ(GlobalSystemInfoP->extP, nullptr);
    EXPECT_EQ(GlobalSystemInfoP->programDir, nullptr);
    ASSERT_EQ(kxCoreInit(), 0);
    EXPECT_EQ(psInitialization(argv), 0);
    EXPECT_NE(GlobalSystemInfoP->extP, nullptr);
    // This cycle releases the record before the clean-up, while the first left it to
    // kxCoreCleanUp; both orders must work.
    psUnInitialization();
    EXPECT_EQ(kxCoreCleanUp(), 0);
}
