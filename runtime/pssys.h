// The process's system-information block, the privilege record of a
// set-user-id installation with its counted switching of the user id, the
// placement of the password file, the core's spare mutex, and the platform
// operations that have nothing to do here.
//
// All of it assumes one thread; the user-id switch is process-wide state.
#pragma once

#include "runtime/bvttypes.h"
#include "runtime/psmutex.h"

// Privilege record: how the program file and the real user relate.
struct ExtPRecord {
    u32 savedruid;      // the real user id
    u32 savedFileuid;   // owner of the program file
    u32 savedFilegid;   // group of the program file
    u32 switchCount;    // nesting depth of psExtPEnable
    u32 setFileUID;     // 1: the program file has the set-user-id bit
    u32 needSwitchUID;  // 1: set-user-id program run by neither root nor its owner
    u32 pswdAuthorized; // 1: this process may read and write the password file itself
};
static_assert(sizeof(ExtPRecord) == 7 * sizeof(u32), "seven words");

// Size of the platform text, and the characters of it that are used.
constexpr int PS_PLATFORM_TEXT_SIZE = 12;
constexpr int PS_PLATFORM_TEXT_LEN = 9;

// The system-information block, filled on the first kxGetSystemInfo call and
// kept for the process. This process alone reads it.
struct SystemInfo {
    u32 filled;                          // 1 once filled
    u32 fsFlag1;                         // 0 here; the file layer takes another road at 1
    u32 fsFlag2;                         // 0 here; likewise
    char platform[PS_PLATFORM_TEXT_SIZE]; // "UW7 <release> <version>", cut; sent at sign-on
    char** argv;                         // set by psInitialization
    ExtPRecord* extP;                    // privilege record (tracked allocation)
    u32 spare1[4];                       // 0
    u32 statDirect;                      // 0 here: the stat helper is used
    char* programDir;                    // the program's directory with its trailing "/"
    u32 spare2[3];                       // 0
    u32 beFlag;                          // read by the backup engine; 0 here
};
static_assert(sizeof(SystemInfo) == 88, "SystemInfo layout");

extern SystemInfo gosSystemInfo;
extern SystemInfo* GlobalSystemInfoP;
extern int bIsInitialized;

// Fills the block on the first call (uname, a zeroed privilege record); later
// calls return it as it is. Never null.
SystemInfo* kxGetSystemInfo();

// The platform text: "UW7 %s %s" of release and version, cut to nine characters.
void psFormatPlatformText(char out[PS_PLATFORM_TEXT_SIZE], const char* release,
                          const char* version);

// Stores argv, finds the program (psWhoAmI) and builds the privilege record
// from it; the directory pointer then holds the program's directory.
// Returns 0, or -1 when the program cannot be found or the process cannot
// give up its set-user-id rights.
int psInitialization(char** argv);
// Frees the program directory and the privilege record and clears both;
// the next kxGetSystemInfo starts a fresh record.
void psUnInitialization();

// Builds the privilege record from the program's path (a tracked allocation,
// freed with BVT_FREE). For a regular program file the process then runs with
// the real user id and the path text is cut after its last "/". Returns null
// when out of memory or when the effective user id cannot be set back to the
// real one (the process must not go on with rights it was to give up).
ExtPRecord* psExtPConstructor(char* programPath);

// pswdAuthorized of the record, 0 without one.
int psGetpswdA();
// Sets pswdAuthorized (needs the record). Not called within the system.
void psSetpswdA();

// Counted switch to the program owner's user id and back, only when
// needSwitchUID is set: the first enable and the last disable switch and
// return 1 (0 when the platform refused); the others only count and return 0.
// errno is kept.
int psExtPEnable();
int psExtPDisable();

// The directory of the system-wide password files.
constexpr const char* PS_PSWD_SYSTEM_DIR = "/etc/zevo/";

// Where the password file of this process lives.
struct PswdFilePlace {
    char* path;          // directory + server name (tracked; the caller frees it)
    u32 useTrustedAgent; // 1: the trusted agent must carry the session
};

// Decides the password file's place from the privilege record: the directory
// is BVT_DIR (not in a set-user-id process), else the program's directory,
// unless the rules of the record choose the system directory; a non-empty
// passwordDir (PASSWORDDIR) replaces it; serverName (SERVERNAME) is appended.
// Clears needSwitchUID for a root-owned set-user-id program run by another
// user (the trusted agent reads the file then). Returns 0, or RC_NO_MEMORY.
int psPlacePswdFile(const char* passwordDir, const char* serverName, PswdFilePlace* out);

// The core's spare mutex, created and destroyed with the core, locked by nothing.
extern psMutex_t bmMutex;
int psbmMutexInit();
int psbmMutexDestroy();

// Operations with nothing to do on this platform.
int psPrepareSystemDriveForBackup();
int psFileSubsystemInit();
int psFileSubsystemTerm();
int psIsClusterDisk();
int psInitPerformanceCounterData();
void psReportPerformanceCounterData(void* record = nullptr);
void psCleanupPerformanceCounterData();
void psSignalUnload();
// Leaves the buffer as it is.
void psGetApiPath(char* directory);
// Number of entry points in the secure-socket entry block.
constexpr int PS_VOREL_ENTRY_COUNT = 5;
// No secure-socket service here: clears the block and returns -1.
int psVorelInit(void** entryBlock);
int psVorelTerm();
