// test-label: options
// The option block: its layout for 64-bit and the split between the part
// another process may read and the process's own pointers; the full defaults
// of every field; what a partial application before a re-read keeps.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/optblock.h"

// Checks the option block's layout at compile time and the defaults that optSetBlockDefaults
// writes at run time. Two tables drive the run-time half: one gives the expected default of named
// fields, the other names the fields a partial application must leave alone. The tests fill a
// block with a known state, apply the defaults through a context built by ctxFor, and compare the
// result byte by byte, so a field absent from both tables is still checked. A field added with a
// non-zero default, or one that a re-read should keep, therefore needs an entry here as well.
static_assert(std::endian::native == std::endian::little, "the default table below writes little-endian numbers");

// Widths other modules and the wire rely on.
static_assert(sizeof(optionBlock::curVerifier) == 65);
static_assert(sizeof(optionBlock::machineName) == 65);
static_assert(sizeof(optionBlock::error_log) == 1025);
static_assert(sizeof(optionBlock::language) == 769);
static_assert(sizeof(optionBlock::kx_dir) == 768);
static_assert(sizeof(optionBlock::plvServerName) == 8);
static_assert(sizeof(optionBlock::traceFileName) == 772);
// Three pointers, so the array belongs to the process part and not to the part another process may
// read.
static_assert(sizeof(optionBlock::FSTypes) == 3 * sizeof(char*));
// The two-byte width of scheduledRuns is enough for its default of 10000, but a value such as
// 65537 would wrap to 1.
static_assert(sizeof(optionBlock::tcpBuffSize) == 4 && sizeof(optionBlock::scheduledRuns) == 2 &&
              sizeof(optionBlock::maxCmdRetries) == 2 && sizeof(optionBlock::schedCompleteAction) == 1);
// TXNBYTELIMIT's largest value, 2,097,152 KB, is 2^31 bytes: it must not wrap.
static_assert(sizeof(optionBlock::maxTxnByteLimit) >= 8);
// Every pointer lies in the process part.
static_assert(offsetof(optionBlock, fileInExList) == OPT_BLOCK_VALUE_PART_SIZE);
// The owner pointer is the last member and nothing follows it, not even tail padding.
static_assert(offsetof(optionBlock, ownerObject) + sizeof(void*) == sizeof(optionBlock));
static_assert(offsetof(optionBlock, dirMC.mcP) > OPT_BLOCK_VALUE_PART_SIZE);

namespace {

// One expected field, located by offset and size so that a single loop can write or compare fields
// of different types.
struct FieldValue {
    const char* name;
    size_t offset;
    size_t size;
    const char* text; // text fields; null for numbers
    // Held in 64 bits whatever the field's width; writeValue copies just the low bytes the field
    // has room for.
    i64 number;
};

// Offset and size come from the field itself, so the table follows a layout change. The cast to
// i64 sign-extends -1 to all one bits, which gives -1 again at a narrower width. Pointers are
// listed with 0, meaning all zero bytes.
#define NUM(f, v) FieldValue{#f, offsetof(optionBlock, f), sizeof(optionBlock::f), nullptr, (i64)(v)}
#define TXT(f, s) FieldValue{#f, offsetof(optionBlock, f), sizeof(optionBlock::f), s, 0}

// Every default that is not zero, null or empty, and some that are, one of
// each kind. Any field not listed must be all zero bytes.
const FieldValue kDefaults[] = {
    // numbers
    NUM(commMethod, 1), NUM(dHTRMHostCmdPause, 1), NUM(dHTRMHostTimeout, 10), NUM(msgMode, 4),
    NUM(netbiosBufSize, 16384), NUM(netbiosTimeout, 60), NUM(replace, 1), NUM(followsym, 2),
    NUM(archSymLinkAsFile, 1), NUM(subdir, 2), NUM(tcpPortNum, 1500), NUM(shmPortNum, 1510),
    NUM(maxRetries, 4), NUM(schedMode, 1), NUM(tcpClientPortNum, 1501), NUM(ScrollLines, 20),
    NUM(checkThresholds, 5), NUM(reconcileInterval, 24), NUM(maxThresholdProc, 3), NUM(maxReconcileProce, 3),
    NUM(minRecallDaemons, 3), NUM(maxRecallDaemons, 20), NUM(migFileExpiration, 7), NUM(mfsDevFd, -1),
    NUM(migfsck, -1), NUM(stubNotify, -1), NUM(NFStimeout, 10), NUM(fastQueryBackup, 2),
    NUM(allowWildcardCh, 2), NUM(e2aObjName, 2), NUM(httpPort, 1581), NUM(httpsPort, 0),
    NUM(maxCmdRetries, 2), NUM(retryPeriod, 20), NUM(querySchedPeriod, 12), NUM(comPort, 1),
    NUM(dteSpeed, 19200), NUM(scheduledRuns, 10000), NUM(schedLogRetDays, 10000), NUM(errorLogRetDays, 10000),
    NUM(schedLogDisposition, 'D'), NUM(errorLogDisposition, 'D'), NUM(commRestartDuration, 60),
    NUM(commRestartInterval, 15), NUM(remoteAccessClasses, 0xFFFF), NUM(ipxServerSock0, 0x85),
    NUM(ipxServerSock1, 0x22), NUM(schedCompleteAction, 0), NUM(date_format, 0), NUM(passwordAccess, 0),
    // sizes in bytes
    NUM(tcpWindowSize, 32768), NUM(tcpBuffSize, 31744), NUM(ipxBuffSize, 16384), NUM(maxTxnByteLimit, 2097152),
    NUM(comfirmFileSize, 2097152), NUM(dCPICBufSize, 31744), NUM(dQRXCommBufSize, 31744),
    NUM(dQRXSendBufSize, 31744), NUM(ViewerBufferSize, 8192), NUM(minMigFileSize, 0), NUM(maxTraceLength, 0),
    // yes/no
    NUM(compressal, 1), NUM(compression, 0), NUM(dHTRMCheckSum, 1), NUM(doSparseFile, 1), NUM(displayLogo, 1),
    NUM(afsBackUpMntPnt, 1), NUM(dfsBackUpMntPnt, 1), NUM(virutalRootUser, 1), NUM(dotDirCheck, 1),
    NUM(useEditor, 1), NUM(nwWaitOnError, 1), NUM(nwpwfile, 1), NUM(filterFS, 1), NUM(kernelMessages, 1),
    NUM(restoreMigState, 1), NUM(keldFixpack17, 1), NUM(bBackupReg, 1), NUM(bActivateKey, 1),
    NUM(tcpDelay, 0), NUM(bClusterNode, 0),
    // characters and texts
    NUM(dHTRMLogTerm, 'A'), NUM(MatchAllChar, '*'), NUM(MatchOneChar, '?'),
    TXT(dHTRMHostCmd, "@C@Z@B@FKXxxxMOD"), TXT(language, "bvcameng.txt"), TXT(error_log, "bvterror.log"),
    TXT(kx_dir, "/usr/zevo"), TXT(pipeName, "\\PIPE\\BVTSERV"), TXT(netbiosName, "ZEVO"),
    TXT(serverbiosName, "ZEVOSERV1"), TXT(servqueueName, "\\QUEUES\\ZEVO\\BVTSERV"),
    TXT(bvtcDefaultCommand, "LOOP"), TXT(modemType, "USROBOT"), TXT(phoneNumber, "5551212"),
    TXT(slipDestAddress, "1.1.1.1"), TXT(slipHostAddress, "1.1.1.2"), TXT(slipInterface, "sl0"),
    TXT(serverName, ""), TXT(curVerifier, ""), TXT(optFileName, ""), TXT(machineName, ""),
    TXT(schedLogName, ""), TXT(kx_log, ""),
    // lists and texts the block owns
    NUM(fileInExList, 0), NUM(domainList, 0), NUM(dirExList, 0), NUM(inclExcl, 0), NUM(FSTypes[2], 0),
    NUM(archMC.mcName, 0), NUM(dirMC.mcP, 0), NUM(errorList, 0),
};

// Fields a re-read keeps (machineName and bClusterNode only on request).
const FieldValue kKept[] = {
    TXT(language, ""), TXT(error_log, ""), TXT(kx_dir, ""), TXT(kx_log, ""), TXT(kx_pw, ""),
    TXT(servqueueName, ""), TXT(defaultServerName, ""), TXT(backupServerName, ""), TXT(archiveServerName, ""),
    TXT(migrateServerName, ""), TXT(ipxSocket, ""), TXT(ipxServerAddress, ""), TXT(traceFileName, ""),
    TXT(kx_config, ""), NUM(date_format, 0), NUM(time_format, 0), NUM(number_format, 0), TXT(schedLogName, ""),
    NUM(LargeCommBufSize, 0), TXT(fromNode, ""), TXT(fromOwner, ""), NUM(useUnicodeFileNames, 0),
};

#undef NUM
#undef TXT

// A marker address that the tests compare and do not dereference; no object exists there.
optionObject* const kOwner = reinterpret_cast<optionObject*>(0x1000);

// The last two arguments tell a partial application whether to keep machineName and bClusterNode;
// with both left at 0 it resets them.
optDefaultsCtx ctxFor(u32 clientType, u32 preNode = 0, u32 preCluster = 0)
{
    return optDefaultsCtx{kOwner, clientType, preNode, preCluster};
}

const u8* bytesOf(const optionBlock& b) { return reinterpret_cast<const u8*>(&b); }

// Expects a zeroed block: a text is copied with its terminator only, and the bytes after it must
// already be zero to match. For a number the first f.size bytes of the i64 are copied, which are
// its low bytes on a little-endian machine: 10000 is 0x2710, so the two-byte scheduledRuns
// receives 10 27. The length of a text is not checked here, so a table entry must fit its field.
void writeValue(optionBlock* b, const FieldValue& f)
{
    u8* p = reinterpret_cast<u8*>(b) + f.offset;
    if (f.text)
        std::memcpy(p, f.text, std::strlen(f.text) + 1);
    else
        std::memcpy(p, &f.number, f.size);
}

// Block filled with a byte pattern, as a block holding stale values would be.
struct PatternBlock {
    optionBlock b;
    // Fills padding as well as members, so the byte comparisons see a defined value everywhere.
    explicit PatternBlock(u8 fill) { std::memset(&b, fill, sizeof b); }
};

// Tells whether a byte of the block lies in a field that a partial application keeps. Ranges are
// half open: the byte at offset + size already belongs to what follows. Only the offsets and sizes
// in kKept matter; its values are not used.
bool inKept(size_t offset, bool node, bool cluster)
{
    for (const FieldValue& k : kKept)
        if (offset >= k.offset && offset < k.offset + k.size)
            return true;
    if (node && offset >= offsetof(optionBlock, machineName) &&
        offset < offsetof(optionBlock, machineName) + sizeof(optionBlock::machineName))
        return true;
    if (cluster && offset >= offsetof(optionBlock, bClusterNode) &&
        offset < offsetof(optionBlock, bClusterNode) + sizeof(optionBlock::bClusterNode))
        return true;
    return false;
}

} // namespace

TEST(OptionBlockDefaults, FullApplicationGivesEveryListedDefaultAndZeroElsewhere)
{
    PatternBlock stale(0xA5); // a full application clears whatever was there
    optDefaultsCtx ctx = ctxFor(0x1);
    ASSERT_EQ(optSetBlockDefaults(&stale.b, 1, &ctx), RC_OK);

    optionBlock expected;
    std::memset(&expected, 0, sizeof expected);
    for (const FieldValue& f : kDefaults)
        writeValue(&expected, f);
    // Set apart from the table because its value comes from the context and is not a fixed
    // default.
    expected.ownerObject = kOwner;

    // This pass names the field that is wrong; the byte loop after it finds stray values outside
    // the listed fields and stops at the first, as one wrong field could otherwise report hundreds
    // of bytes.
    for (const FieldValue& f : kDefaults)
        EXPECT_EQ(std::memcmp(bytesOf(stale.b) + f.offset, bytesOf(expected) + f.offset, f.size), 0) << f.name;
    for (size_t i = 0; i < sizeof(optionBlock); ++i)
        if (bytesOf(stale.b)[i] != bytesOf(expected)[i]) {
            ADD_FAILURE() << "byte " << i << " of the block differs from its default";
            break;
        }
}

TEST(OptionBlockDefaults, PasswordAccessIsGenerateOnlyForSpaceManagement)
{
    // The result follows bit 0x020, alone or combined: 0x060 contains it and gives 1, while 0x040
    // by itself gives 0.
    struct Case {
        u32 clientType;
        i32 expected;
    } cases[] = {{0x001, 0}, {0x002, 0}, {0x040, 0}, {0x020, 1}, {0x060, 1}, {0x100, 0}};
    // Both kinds of application must set the field, since passwordAccess is not among those a
    // re-read keeps.
    for (int full : {1, 0})
        for (const Case& c : cases) {
            PatternBlock b(0);
            // 7 is neither expected result, so a call that leaves the field untouched fails.
            b.b.passwordAccess = 7;
            optDefaultsCtx ctx = ctxFor(c.clientType);
            ASSERT_EQ(optSetBlockDefaults(&b.b, full, &ctx), RC_OK);
            EXPECT_EQ(b.b.passwordAccess, c.expected) << "client type " << c.clientType << " full " << full;
        }
}

TEST(OptionBlockDefaults, PartialApplicationKeepsOnlyTheReReadFields)
{
    // Left uninitialised, because the full application has to write every byte; it then serves as
    // the reference for the bytes that are reset.
    optionBlock fresh;
    optDefaultsCtx ctx = ctxFor(0x1);
    ASSERT_EQ(optSetBlockDefaults(&fresh, 1, &ctx), RC_OK);

    // The list heads now hold 0x5A5A... addresses that point to nothing valid, so a partial
    // application must overwrite them without following or freeing them.
    PatternBlock b(0x5A); // values left by the first read, list heads included
    ASSERT_EQ(optSetBlockDefaults(&b.b, 0, &ctx), RC_OK);
    size_t keptBytes = 0;
    for (size_t i = 0; i < sizeof(optionBlock); ++i) {
        // The context asks to keep neither node nor cluster, so both of those fields must be reset
        // here.
        if (inKept(i, false, false)) {
            ++keptBytes;
            ASSERT_EQ(bytesOf(b.b)[i], 0x5A) << "kept byte " << i << " was reset";
        } else {
            ASSERT_EQ(bytesOf(b.b)[i], bytesOf(fresh)[i]) << "byte " << i << " kept a stale value";
        }
    }
    // Guards the test itself: if the kept table shrank or its sizes went wrong, the loop could
    // pass while checking little.
    EXPECT_GT(keptBytes, 7000u);
    // The named cases: server names survive, the selected server, the options
    // file, the password and every list start again.
    EXPECT_EQ(b.b.defaultServerName[0], 0x5A);
    EXPECT_EQ(b.b.serverName[0], '\0');
    EXPECT_EQ(b.b.optFileName[0], '\0');
    EXPECT_EQ(b.b.curVerifier[0], '\0');
    EXPECT_EQ(b.b.fileInExList, nullptr);
    EXPECT_EQ(b.b.domainList, nullptr);
    EXPECT_EQ(b.b.dfsInclExcl, nullptr);
    // The pattern would have left 0x5A bytes here, so this shows that a partial application also
    // takes the owner from the context.
    EXPECT_EQ(b.b.ownerObject, kOwner);
}

TEST(OptionBlockDefaults, NodeAndClusterFromTheCommandLineSurviveAReRead)
{
    struct Case {
        u32 preNode, preCluster;
    } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    // The four combinations show that the two flags work independently: {1, 0} keeps the name but
    // clears bClusterNode.
    for (const Case& c : cases) {
        optionBlock b;
        optDefaultsCtx ctx = ctxFor(0x1, c.preNode, c.preCluster);
        ASSERT_EQ(optSetBlockDefaults(&b, 1, &ctx), RC_OK);
        std::strcpy(b.machineName, "CMDLINENODE");
        b.bClusterNode = 1;
        // Neither flag covers this field, so it must return to 0 in all four cases, even when the
        // node name stays.
        b.virtualMachine = 1;
        ASSERT_EQ(optSetBlockDefaults(&b, 0, &ctx), RC_OK);
        EXPECT_STREQ(b.machineName, c.preNode ? "CMDLINENODE" : "") << c.preNode << c.preCluster;
        EXPECT_EQ(b.bClusterNode, c.preCluster ? 1u : 0u) << c.preNode << c.preCluster;
        EXPECT_EQ(b.virtualMachine, 0u);

        // A full application always starts from scratch.
        ASSERT_EQ(optSetBlockDefaults(&b, 1, &ctx), RC_OK);
        // The context is the same one, with its flags possibly set, so this shows that they have
        // no effect on a full application.
        EXPECT_STREQ(b.machineName, "");
        EXPECT_EQ(b.bClusterNode, 0u);
    }
}

// The context is required for a partial application too, as the second call shows. Both calls must
// return an error code instead of reading through the null pointer.
TEST(OptionBlockDefaults, MissingBlockOrContext)
{
    optionBlock b;
    optDefaultsCtx ctx = ctxFor(0x1);
    EXPECT_EQ(optSetBlockDefaults(nullptr, 1, &ctx), RC_INVALID_PARM);
    EXPECT_EQ(optSetBlockDefaults(&b, 0, nullptr), RC_INVALID_PARM);
}
