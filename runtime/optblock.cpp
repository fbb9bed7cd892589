// Defaults of the option block. One constant default block is built once;
// a full application copies it whole, a partial one copies it over every field
// except those a re-read keeps, so no field can be missed by a partial reset.
#include "runtime/optblock.h"

#include <cstring>

#include "runtime/opttable.h"

namespace {

// Communication method TCP/IP, the COMMMETHOD default.
constexpr u32 kCommMethodTcpIp = 1;

// Text defaults are plain ASCII constants, so a byte copy gives what the
// locale's string copy would; the copy is bounded by the field and always
// terminated.
template <size_t N> void setText(char (&field)[N], const char* text)
{
    static_assert(N > 1);
    std::strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

optionBlock makeDefaultBlock()
{
    optionBlock b;
    std::memset(&b, 0, sizeof b); // every "empty" default, padding included
    b.commMethod = kCommMethodTcpIp;
    b.compressal = 1;
    b.dHTRMCheckSum = 1;
    b.dHTRMHostCmdPause = 1;
    setText(b.dHTRMHostCmd, "@C@Z@B@FKXxxxMOD");
    b.dHTRMHostTimeout = 10;
    b.dHTRMLogTerm = 'A';
    // The environment reader puts the install directory in front of the
    // message file and the log directory in front of the error log; with no
    // environment these are the names alone.
    setText(b.language, "bvcameng.txt");
    setText(b.error_log, "bvterror.log");
    setText(b.kx_dir, "/usr/zevo");
    b.msgMode = 4;
    setText(b.pipeName, "\\PIPE\\BVTSERV");
    setText(b.netbiosName, "ZEVO");
    setText(b.serverbiosName, "ZEVOSERV1");
    b.netbiosBufSize = 16384;
    b.netbiosTimeout = 60;
    setText(b.servqueueName, "\\QUEUES\\ZEVO\\BVTSERV");
    b.replace = 1;
    b.followsym = 2;
    b.archSymLinkAsFile = 1;
    b.subdir = 2;
    b.tcpPortNum = 1500;
    b.shmPortNum = 1510;
    b.tcpWindowSize = OPT_DEFAULT_TCP_WINDOW;
    b.tcpBuffSize = 31744;
    b.ipxServerSock0 = 0x85;
    b.ipxServerSock1 = 0x22;
    b.ipxBuffSize = 16384;
    b.maxTxnByteLimit = 2097152;
    b.comfirmFileSize = 2097152;
    b.maxRetries = 4;
    b.doSparseFile = 1;
    b.displayLogo = 1;
    b.afsBackUpMntPnt = 1;
    b.dfsBackUpMntPnt = 1;
    setText(b.bvtcDefaultCommand, "LOOP");
    b.virutalRootUser = 1;
    b.dotDirCheck = 1;
    b.MatchAllChar = '*';
    b.MatchOneChar = '?';
    b.dCPICBufSize = 31744;
    b.dQRXCommBufSize = 31744;
    b.dQRXSendBufSize = 31744;
    b.comPort = 1;
    b.dteSpeed = 19200;
    setText(b.modemType, "USROBOT");
    setText(b.phoneNumber, "5551212");
    setText(b.slipDestAddress, "1.1.1.1");
    setText(b.slipHostAddress, "1.1.1.2");
    setText(b.slipInterface, "sl0");
    b.scheduledRuns = OPT_RETENTION_NEVER;
    b.schedLogRetDays = OPT_RETENTION_NEVER;
    b.schedLogDisposition = OPT_DISPOSITION_DELETE;
    b.errorLogRetDays = OPT_RETENTION_NEVER;
    b.errorLogDisposition = OPT_DISPOSITION_DELETE;
    b.ViewerBufferSize = 8192;
    b.useEditor = 1;
    b.maxCmdRetries = 2;
    b.retryPeriod = 20;
    b.querySchedPeriod = 12;
    b.schedMode = 1;
    b.tcpClientPortNum = 1501;
    b.nwWaitOnError = 1;
    b.nwpwfile = 1;
    b.ScrollLines = 20;
    b.filterFS = 1;
    b.checkThresholds = 5;
    b.reconcileInterval = 24;
    b.maxThresholdProc = 3;
    b.maxReconcileProce = 3;
    b.minRecallDaemons = 3;
    b.maxRecallDaemons = 20;
    b.migFileExpiration = 7;
    b.mfsDevFd = -1;
    b.migfsck = -1;
    b.kernelMessages = 1;
    b.restoreMigState = 1;
    b.keldFixpack17 = 1;
    b.bBackupReg = 1;
    b.bActivateKey = 1;
    b.commRestartDuration = 60;
    b.commRestartInterval = 15;
    b.NFStimeout = 10;
    b.stubNotify = -1;
    b.fastQueryBackup = 2;
    b.allowWildcardCh = 2;
    b.e2aObjName = 2;
    b.httpPort = 1581;
    b.remoteAccessClasses = OPT_REMOTE_ACCESS_ALL;
    return b;
}

const optionBlock& defaultBlock()
{
    static const optionBlock block = makeDefaultBlock();
    return block;
}

struct ByteRange {
    size_t offset;
    size_t size;
};

#define OPT_RANGE(field) ByteRange{offsetof(optionBlock, field), sizeof(optionBlock::field)}

// Fields that a partial application leaves alone, in layout order. machineName
// and bClusterNode are kept only on the context's say.
constexpr ByteRange kKeptAlways[] = {
    OPT_RANGE(language),
    OPT_RANGE(error_log),
    OPT_RANGE(kx_dir),
    OPT_RANGE(kx_log),
    OPT_RANGE(kx_pw),
    OPT_RANGE(servqueueName),
    OPT_RANGE(defaultServerName),
    OPT_RANGE(backupServerName),
    OPT_RANGE(archiveServerName),
    OPT_RANGE(migrateServerName),
    OPT_RANGE(ipxSocket),
    OPT_RANGE(ipxServerAddress),
    OPT_RANGE(traceFileName),
    OPT_RANGE(kx_config),
    OPT_RANGE(date_format),
    OPT_RANGE(time_format),
    OPT_RANGE(number_format),
    OPT_RANGE(schedLogName),
    OPT_RANGE(LargeCommBufSize),
    OPT_RANGE(fromNode),
    OPT_RANGE(fromOwner),
    OPT_RANGE(useUnicodeFileNames),
};

constexpr bool inLayoutOrder(const ByteRange* r, size_t n)
{
    for (size_t i = 1; i < n; ++i)
        if (r[i].offset < r[i - 1].offset + r[i - 1].size)
            return false;
    return true;
}
static_assert(inLayoutOrder(kKeptAlways, sizeof kKeptAlways / sizeof kKeptAlways[0]),
              "kept fields must be listed in layout order");

void copyDefaults(optionBlock* block, size_t from, size_t to)
{
    if (to > from)
        std::memcpy(reinterpret_cast<char*>(block) + from, reinterpret_cast<const char*>(&defaultBlock()) + from,
                    to - from);
}

} // namespace

int optSetBlockDefaults(optionBlock* block, int full, const optDefaultsCtx* ctx)
{
    if (block == nullptr || ctx == nullptr)
        return RC_INVALID_PARM;

    if (full == 1) {
        copyDefaults(block, 0, sizeof(optionBlock)); // padding too: the block is compared and copied bytewise
    } else {
        // The node name and the cluster node option given on the command line
        // win over every options file: they survive a re-read.
        char machineName[sizeof block->machineName];
        std::memcpy(machineName, block->machineName, sizeof machineName);
        const optBool clusterNode = block->bClusterNode;

        // Copy the defaults over every gap between kept fields.
        size_t pos = 0;
        for (const ByteRange& kept : kKeptAlways) {
            copyDefaults(block, pos, kept.offset);
            pos = kept.offset + kept.size;
        }
        copyDefaults(block, pos, sizeof(optionBlock));

        if (ctx->preparsedNodename)
            std::memcpy(block->machineName, machineName, sizeof machineName);
        if (ctx->preparsedClusterNode)
            block->bClusterNode = clusterNode;
    }
    block->ownerObject = ctx->owner;
    // Only the space-management client defaults to a generated password.
    block->passwordAccess = (ctx->clientType & CLIENT_SPACEMGT) ? 1 : 0;
    return RC_OK;
}
