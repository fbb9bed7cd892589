// The option block: the one record that holds every client option value of a
// program, the lists that include-exclude, domain and mount-point statements
// build, and a few values that the environment and the command line supply.
// This module owns the record's layout and its defaults. Only the option layer
// writes the block (apart from the few fields whose users set them, named
// below); every other module reads it through the option object.
//
// Layout. The block is laid out for 64-bit Linux in two parts:
//  - the value part, from the start up to OPT_BLOCK_VALUE_PART_SIZE: numbers,
//    yes/no words and character arrays only, no pointers. When the session
//    runs through the trusted agent, the block is moved into shared memory and
//    the agent reads this part of it.
//  - the process part, from OPT_BLOCK_VALUE_PART_SIZE to the end: list heads,
//    allocated texts and other pointers. They are addresses in the process that
//    filled the block; another process that sees the block must never follow them.
// A field added later goes into the part that matches its kind.
//
// Yes/no fields are 32-bit words holding 1 or 0 (optBool). Character arrays
// hold a terminated text within their size unless their comment says otherwise.
// Sizes in bytes that can exceed 32 bits are u64.
#pragma once

#include <cstddef>
#include <type_traits>

#include "runtime/bvttypes.h"

// List entries and records the block points at; each is defined by the module
// that builds it.
struct OptInclExcl;      // include-exclude entry (include-exclude lists)
struct OptDirExcl;       // directory and file-system exclude entry
struct DomainEntry;      // domain and mount-point entry: next pointer, then the name
struct FSnameEntry;      // file-space name entry: next pointer, then the name
struct OptionErrorNode;  // options-file read error kept instead of stopping
struct nwPasswordEntry;  // NWUSER entry (never built on this platform)
struct MgmtClass;        // management class of the node's policy set
struct optionObject;     // the option object that owns the block

typedef u32 optBool; // 1 or 0

// Management-class override: the class name given by an option and the class
// of the policy set it resolves to (written by the policy object).
struct optMCOverride {
    char* mcName; // allocated text or null; owned by the block
    MgmtClass* mcP; // owned by the policy object; valid until its next query
};

// Widths of the character fields that other modules size their own buffers by.
constexpr size_t OPT_NAME_SIZE = 65;      // node, server, address and password fields
constexpr size_t OPT_PATH_SIZE = 1025;    // error log, options file, schedule commands
constexpr size_t OPT_DIR_SIZE = 768;      // install, log, config and password directories
constexpr size_t OPT_LANGUAGE_SIZE = 769; // message text file path
constexpr size_t OPT_FSTYPES_COUNT = 3;   // FSTYPES entries

// Default values that other modules also name.
constexpr u16 OPT_RETENTION_NEVER = 10000;  // log retention days: never pruned; runs: no limit
constexpr u32 OPT_DISPOSITION_DELETE = 'D'; // pruned log lines are dropped
constexpr u32 OPT_DISPOSITION_SAVE = 'S';   // pruned log lines are saved
constexpr u16 OPT_REMOTE_ACCESS_ALL = 0xFFFF;

// The default TCPWINDOWSIZE, bytes.
constexpr i32 OPT_DEFAULT_TCP_WINDOW = 32768;

struct optionBlock {
    // ---- value part: no pointers from here to OPT_BLOCK_VALUE_PART_SIZE ----
    u32 commMethod;          // COMMMETHOD: value of the communication-method table
    optBool compression;     // COMPRESSION
    optBool compressal;      // COMPRESSALWAYS
    i32 dHTRMBufSize;        // HTRMBUFFERSIZE
    optBool dHTRMCheckSum;   // HTRMCHECKSUM
    i32 dHTRMHostCmdPause;   // HTRMHOSTCMDPAUSE
    char dHTRMHostCmd[65];   // HTRMHOSTCOMMAND (up to 64 characters and the terminator)
    char dHTRMTermCmd[65];   // HTRMHOSTENDCOMMAND (likewise)
    i32 dHTRMHostTimeout;    // HTRMHOSTTIMEOUT
    char dHTRMLogTerm;       // HTRMLOGICALTERMINALID
    optBool dHTRMCMLLAPI;    // HTRMCMLLAPI
    i32 lanAdapter;          // LANADAPTER
    char language[OPT_LANGUAGE_SIZE]; // message text file; the environment puts the install directory in front
    char error_log[OPT_PATH_SIZE];    // ERRORLOGNAME; the environment
    char kx_dir[OPT_DIR_SIZE];        // install directory (environment)
    char kx_log[OPT_DIR_SIZE];        // log directory (environment)
    char kx_pw[OPT_DIR_SIZE];         // PASSWORDDIR
    char machineName[OPT_NAME_SIZE];  // NODENAME, MACHINENAME, VIRTUALNODENAME; the host name
    i32 msgMode;             // QUIET 0, VERBOSE 4
    char pipeName[64];       // NAMEDPIPENAME
    char netbiosName[17];    // NETBIOSNAME
    char serverbiosName[17]; // NETBIOSSERVERNAME
    i32 netbiosBufSize;      // NETBIOSBUFFERSIZE (bytes)
    i32 netbiosTimeout;      // NETBIOSTIMEOUT
    i32 passwordAccess;      // PASSWORDACCESS: 0 prompt, 1 generate
    char servqueueName[32];  // SHMQUEUENAME
    u32 lanVaultAcpSupport;  // HVZLANVAULTACPSUPPORT
    char kztGatewayName[17]; // KZTGATEWAYNAME
    char kztHostNode[9];     // KZTHOSTNODE
    i32 replace;             // REPLACE: 1 prompt, 2 yes, 3 no, 4 all
    char serverName[OPT_NAME_SIZE];        // SERVERNAME; the system options file
    char defaultServerName[OPT_NAME_SIZE]; // DEFAULTSERVER
    char backupServerName[OPT_NAME_SIZE];  // BACKUPSERVER
    char archiveServerName[OPT_NAME_SIZE]; // ARCHIVESERVER
    char migrateServerName[OPT_NAME_SIZE]; // MIGRATESERVER; the system options file
    i32 followsym;           // FOLLOWSYMBOLIC: 1 yes, 2 no
    i32 archSymLinkAsFile;   // ARCHSYMLINKASFILE: 1 yes, 2 no
    i32 subdir;              // SUBDIR: 1 yes, 2 no
    char plvServerName[8];   // PLVSNAME: eight characters, blank-padded, no terminator
    i32 tcpPortNum;          // TCPPORT
    i32 shmPortNum;          // SHMPORT
    char tcpServerAddr[OPT_NAME_SIZE]; // TCPSERVERADDRESS
    i32 tcpWindowSize;       // TCPWINDOWSIZE (bytes); OPT_DEFAULT_TCP_WINDOW by default
    u32 tcpBuffSize;         // TCPBUFFSIZE (bytes)
    optBool tcpDebug;        // TCPDEBUG
    optBool tcpDelay;        // TCPNODELAY
    char ipxSocket[4];       // IPXSOCKET text (not stored by its rule)
    char ipxServerAddress[20]; // IPXSERVERADDRESS text (not stored by its rule)
    u8 ipxServerNet[4];      // IPXSERVERADDRESS, first 4 bytes
    u8 ipxServerNode[6];     // IPXSERVERADDRESS, last 6 bytes
    u8 ipxServerSock0;       // IPXSOCKET, first byte
    u8 ipxServerSock1;       // IPXSOCKET, second byte
    u32 ipxBuffSize;         // IPXBUFFERSIZE (bytes)
    char client_use[769];    // CLIENTUSE
    i32 endTxnWait;          // ENDTXNWAIT
    // TXNBYTELIMIT (bytes; up to 2,097,152 KB = 2^31, which does not fit an
    // i32). Records that carry it as a u32 send 2^31 as 0x80000000.
    u64 maxTxnByteLimit;
    u64 comfirmFileSize;     // CONFIRMFILESIZE (bytes; (n + 1) KB of any n the rule accepts)
    u16 confirmBtwDataVerb;  // CONFIRMBTWDATAVERB
    i32 maxRetries;          // CHANGINGRETRIES
    char traceFileName[772]; // trace file named on the command line (set by the command-line client)
    i32 maxTraceLength;      // TRACEMAX (bytes)
    optBool slowIncr;        // SLOWINCREMENTAL, MEMORYEFFICIENTBACKUP
    optBool doSparseFile;    // MAKESPARSEFILE
    optBool displayLogo;     // LOGO
    optBool guiStatistics;   // GUIFILESYSINFO: 0 all, 1 local
    optBool guiTreeViewAfterBackup; // GUITREEVIEWAFTERBACKUP
    optBool afsBackUpMntPnt; // AFSBACKUPMNTPNT
    optBool dfsBackUpMntPnt; // DFSBACKUPMNTPNT
    char bvtcDefaultCommand[21]; // BVTCDEFAULTCOMMAND
    char mailprog[128];      // MAILPROG
    char errorprog[128];     // ERRORPROG
    u32 virtualMachine;      // 1 once a node name came from the user options file or command line
    optBool virutalRootUser; // VIRTUALROOTUSER
    optBool dotDirCheck;     // DOTDIRCHECK
    char MatchAllChar;       // MATCHALLCHAR
    char MatchOneChar;       // MATCHONECHAR
    optBool tapePrompt;      // TAPEPROMPT
    u8 schedCompleteAction;  // SCHEDCOMPLETEACTION: 1 quit, 2 shutdown
    // PASSWORD and the password the session signs on with. A secret: never
    // traced, logged or shown.
    char curVerifier[OPT_NAME_SIZE];
    char sym_dest_name[9];   // SYMBOLICDESTINATION, blank-padded to 8
    char partner_LU_name[18]; // PARTNERLUNAME
    char TP_name[OPT_NAME_SIZE]; // TPNAME
    char modeName[9];        // CPICMODENAME
    i32 dCPICBufSize;        // CPICBUFFERSIZE (bytes)
    char dQRXPartnerLu[18];  // QRXPARTNERLUNAME
    char dQRXTpname[OPT_NAME_SIZE]; // QRXTPNAME
    u16 dQRXCommBufSize;     // QRXCOMMBUFFERBYTES
    u16 dQRXSendBufSize;     // QRXSENDBUFFERBYTES
    u32 tcpOverSLIP;         // 1 when COMMMETHOD named SLIP
    u16 comPort;             // COMPORT
    u16 dialMode;            // DIALMODE: 0 tone, 1 pulse
    u16 dteSpeed;            // DTESPEED
    char modemType[11];      // MODEMTYPE
    char phoneNumber[41];    // PHONENUMBER
    char slipDestAddress[16]; // SLIPDESTADDRESS
    char slipHostAddress[16]; // SLIPHOSTADDRESS
    char slipInterface[4];   // SLIPINTERFACE
    u16 scheduledRuns;       // SCHEDRUNS (OPT_RETENTION_NEVER: no limit)
    u16 schedLogRetDays;     // SCHEDLOGRETENTION days (OPT_RETENTION_NEVER: never pruned)
    u32 schedLogDisposition; // SCHEDLOGRETENTION: 'D' delete or 'S' save
    u16 errorLogRetDays;     // ERRORLOGRETENTION days
    u32 errorLogDisposition; // ERRORLOGRETENTION: 'D' or 'S'
    char kx_config[OPT_DIR_SIZE]; // user options file of the programming interface
    char optFileName[OPT_PATH_SIZE]; // OPTFILE; the command-line client
    i32 ViewerBufferSize;    // VIEWERBUFFSIZE (bytes)
    u32 allLocal;            // DOMAIN ALL-LOCAL on other platforms; stays 0 here
    i32 date_format;         // DATEFORMAT
    i32 time_format;         // TIMEFORMAT
    i32 number_format;       // NUMBERFORMAT
    optBool useEditor;       // EDITOR
    i16 maxCmdRetries;       // MAXCMDRETRIES
    i16 retryPeriod;         // RETRYPERIOD (minutes)
    i16 querySchedPeriod;    // QUERYSCHEDPERIOD (hours)
    char schedLogName[OPT_PATH_SIZE]; // SCHEDLOGNAME; the user-file reader
    i32 schedMode;           // SCHEDMODE: 1 polling, 2 prompted
    i32 tcpClientPortNum;    // TCPCLIENTPORT
    char tcpClientAddr[OPT_NAME_SIZE]; // TCPCLIENTADDRESS
    char preScheduleCmd[OPT_PATH_SIZE];   // PRESCHEDULECMD
    char preNScheduleCmd[OPT_PATH_SIZE];  // PRENSCHEDULECMD
    char postScheduleCmd[OPT_PATH_SIZE];  // POSTSCHEDULECMD
    char postNScheduleCmd[OPT_PATH_SIZE]; // POSTNSCHEDULECMD
    u32 waitforPreCmd;       // 1 after PRESCHEDULECMD, 0 after PRENSCHEDULECMD
    u32 waitforPostCmd;      // 1 after POSTSCHEDULECMD, 0 after POSTNSCHEDULECMD
    u32 blockCmd;            // 1 after a schedule command with an empty value
    u32 S_waitforPreCmd;     // the scheduler's own copies
    u32 S_waitforPostCmd;
    u32 S_PreCmd;
    u32 S_PostCmd;
    char booksCmd[OPT_PATH_SIZE]; // BOOKS
    optBool nwWaitOnError;   // NWWAITONERROR
    optBool nwpwfile;        // NWPWFILE
    optBool nwIgnoreCompress; // NWIGNORECOMPRESSBIT
    optBool PromptOnScroll;  // SCROLLPROMPT
    i32 ScrollLines;         // SCROLLLINES
    optBool filterFS;        // FILTERFS; FSTYPES "*" clears it
    i32 ShortOptForm;        // OPTIONFORMAT: 0 standard, 1 short
    i32 checkThresholds;     // CHECKTHRESHOLDS
    i32 reconcileInterval;   // RECONCILEINTERVAL
    i32 maxThresholdProc;    // MAXTHRESHOLDPROC
    i32 maxReconcileProce;   // MAXRECONCILEPROC
    i32 minRecallDaemons;    // MINRECALLDAEMONS
    i32 maxRecallDaemons;    // MAXRECALLDAEMONS
    i32 migFileExpiration;   // MIGFILEEXPIRATION
    i32 mfsDevFd;            // space management
    i32 migfsck;             // space management
    optBool kernelMessages;  // KERNELMESSAGES
    optBool restoreMigState; // RESTOREMIGSTATE
    optBool overlapRecall;   // OVERLAPRECALL
    u64 minMigFileSize;      // MINMIGFILESIZE (bytes; up to 4,294,967,295 KB)
    optBool skipLanVaulterACP; // SKIPLANVAULTERACP
    optBool keldFixpack17;   // KELDWINDOWPROB
    i32 maxTimeSlice;        // PROCESSORUTILIZATION
    optBool bBackupReg;      // BACKUPREGISTRY
    optBool bRunAsService;   // RUNASSERVICE
    optBool bEventLogging;   // EVENTLOGGING
    optBool bUseUNCNames;    // USEUNCNAMES
    optBool skipNTPermissions; // SKIPNTPERMISSIONS
    optBool skipNTSecurityCRC; // SKIPNTSECURITYCRC
    optBool bActivateKey;    // ACTIVATEKEY
    optBool bClusterNode;    // CLUSTERNODE
    optBool bBackupEventLog; // BACKUPEVENTLOG
    u16 commRestartDuration; // COMMRESTARTDURATION (minutes)
    u16 commRestartInterval; // COMMRESTARTINTERVAL (seconds)
    i32 NFStimeout;          // NFSTIMEOUT (seconds)
    optBool useExtendedDataVerb; // LARGECOMMBUFFERS, USELARGEBUFFERS; the command-line client
    u32 LargeCommBufSize;    // set by the communication layer
    u32 recalldSlave;        // space management
    i32 stubNotify;          // space management
    i32 adminPromptNl;       // ADMINPROMPTNL
    char fromNode[OPT_NAME_SIZE];  // FROMNODE (programming interface)
    char fromOwner[OPT_NAME_SIZE]; // FROMOWNER (programming interface)
    i32 fastQueryBackup;     // FASTQUERYBACKUP: 1 yes, 2 no
    i32 allowWildcardCh;     // ALLOWWILDCARDCH: 1 yes, 2 no
    i32 e2aObjName;          // E2AOBJNAME: 1 yes, 2 no
    optBool useUnicodeFileNames; // USEUNICODEFILENAMES
    i32 httpPort;            // HTTPPORT
    i32 httpsPort;           // HTTPSPORT
    u16 remoteAccessClasses; // REVOKEREMOTEACCESS: bits 1 ACCESS, 2 OWNER, 4 POLICY, 8 SYSTEM

    // ---- process part: addresses valid only in the process that filled them ----
    // Every list and text here is owned by the block and released with it by
    // the option object that allocated the block.
    OptInclExcl* fileInExList;    // INCLUDE, INCLUDE.FILE and the EXCLUDE family
    FSnameEntry* fsnameList;      // file-space names (no option sets it)
    DomainEntry* domainList;      // DOMAIN
    OptDirExcl* dirExList;        // EXCLUDE.DIR
    OptDirExcl* fsExList;         // EXCLUDE.FS
    OptInclExcl* dfsFileInExList; // statements of the DFS include-exclude file
    OptDirExcl* dfsDirExList;     // directory excludes of the DFS include-exclude file
    char* dfsInclExcl;            // DFSINCLEXCL
    DomainEntry* fileSpaceList;   // VIRTUALMOUNTPOINT, FILESPACE
    DomainEntry* automountList;   // AUTOMOUNT
    char* groups;                 // GROUPS: " name name "
    char* users;                  // USERS: " name name "
    char* inclExcl;               // INCLEXCL
    OptionErrorNode* errorList;   // read errors collected instead of stopping
    char* S_preScheduleCmd;       // the scheduler's own copies
    char* S_postScheduleCmd;
    optMCOverride archMC;         // archive management-class override (ARCHMC)
    optMCOverride dirMC;          // DIRMC
    optMCOverride dirArchMC;      // directory archive class
    nwPasswordEntry* nwPasswords; // NWUSER (its callback stores nothing)
    char* FSTypes[OPT_FSTYPES_COUNT]; // FSTYPES
    char* regBackupRootDir;       // REGBACKUPDIR
    char* regSaveRootDir;         // REGSAVEDIR
    char* eventBackupRootDir;     // EVENTBACKUPDIR
    char* eventRestoreRootDir;    // EVENTRESTOREDIR
    optionObject* ownerObject;    // the option object that applied the defaults
};

// Bytes of the value part, which another process may read from a copy.
constexpr size_t OPT_BLOCK_VALUE_PART_SIZE = offsetof(optionBlock, fileInExList);

// The block is copied whole (into the trusted agent's shared block and back),
// so it must stay a plain record.
static_assert(std::is_trivially_copyable_v<optionBlock>);
static_assert(std::is_standard_layout_v<optionBlock>);
static_assert(sizeof(void*) == 8, "the option block is laid out for 64-bit");
static_assert(alignof(optionBlock) == 8);
// Sizes pin the layout: a change here changes what the agent copies.
static_assert(OPT_BLOCK_VALUE_PART_SIZE == 15688);
static_assert(sizeof(optionBlock) == OPT_BLOCK_VALUE_PART_SIZE + 31 * sizeof(void*));
// No pointer in the value part: the process part starts right after it.
static_assert(offsetof(optionBlock, remoteAccessClasses) + sizeof(u16) <= OPT_BLOCK_VALUE_PART_SIZE);
// Sizes that exceed 32 bits.
static_assert(sizeof(optionBlock::maxTxnByteLimit) == 8 && sizeof(optionBlock::comfirmFileSize) == 8 &&
              sizeof(optionBlock::minMigFileSize) == 8);
static_assert(offsetof(optionBlock, maxTxnByteLimit) % 8 == 0 && offsetof(optionBlock, comfirmFileSize) % 8 == 0 &&
              offsetof(optionBlock, minMigFileSize) % 8 == 0);

// What a default application needs from the option object that applies it.
struct optDefaultsCtx {
    optionObject* owner;      // stored in ownerObject
    u32 clientType;           // client-type bits of the object (CLIENT_*)
    u32 preparsedNodename;    // the node name came from the command line: keep machineName
    u32 preparsedClusterNode; // the cluster node option came from the command line: keep bClusterNode
};

// Applies the defaults to the block.
// full = 1: every field gets its default (the block is cleared first).
// full = 0 (before an options file is re-read): the fields that a re-read
//   keeps stay as they are (the directories, the message file, the error log,
//   the server names other than SERVERNAME, the formats, the schedule log
//   name, the trace file, ...); every other field gets its default again.
//   machineName and bClusterNode are kept while the context says they came
//   from the command line.
// In both modes every list head and text pointer becomes null without being
// released: the caller releases what the block owns before a partial
// application, or the lists are lost. Returns 0, or 109 for a null block or context.
int optSetBlockDefaults(optionBlock* block, int full, const optDefaultsCtx* ctx);
