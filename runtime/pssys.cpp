// System information, privilege record and user-id switching, password-file
// placement, the spare core mutex and the operations that do nothing here.
#include "runtime/pssys.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "runtime/bvtmem.h"
#include "runtime/trace.h"
#include "unixware/pswhoami.h"

// Keeps one process-wide block whose privilege record steers the user-id switching and the choice
// of password file. psInitialization gets the block from kxGetSystemInfo, finds the program's path
// and has psExtPConstructor turn it into the record. psPlacePswdFile then combines record,
// environment and program directory into a path, and may clear the flag that psExtPEnable and
// psExtPDisable depend on. bIsInitialized guards the record's accessors, and no lock protects this
// state.
SystemInfo gosSystemInfo = {};
SystemInfo* GlobalSystemInfoP = nullptr;
int bIsInitialized = 0;

psMutex_t bmMutex;

namespace {

ExtPRecord* record()
{
    // Null before the first kxGetSystemInfo, after psUnInitialization, or when the record could
    // not be allocated, so callers test it.
    return bIsInitialized ? GlobalSystemInfoP->extP : nullptr;
}

void freeProgramInfo(SystemInfo* si)
{
    if (si->programDir) {
        BVT_FREE(si->programDir);
        si->programDir = nullptr;
    }
    if (si->extP) {
        BVT_FREE(si->extP);
        si->extP = nullptr;
    }
}

const char* yesNo(u32 v) { return v ? "true" : "false"; }

} // namespace

void psFormatPlatformText(char out[PS_PLATFORM_TEXT_SIZE], const char* release,
                          const char* version)
{
    std::string text = std::string("UW7 ") + (release ? release : "") + " " + (version ? version : "");
    // The prefix takes four of the nine characters, so release "5.4.0" fills the rest and the
    // version is cut off: "UW7 5.4.0". Clearing all 12 bytes first leaves at least three zeros as
    // terminator.
    std::memset(out, 0, PS_PLATFORM_TEXT_SIZE);
    std::memcpy(out, text.data(), std::min(text.size(), (size_t)PS_PLATFORM_TEXT_LEN));
}

SystemInfo* kxGetSystemInfo()
{
    if (bIsInitialized)
        return GlobalSystemInfoP;
    SystemInfo* si = &gosSystemInfo;
    std::memset(si, 0, sizeof *si);
    struct utsname un = {};
    uname(&un);
    si->filled = 1;
    psFormatPlatformText(si->platform, un.release, un.version);
    si->extP = (ExtPRecord*)BVT_CALLOC(1, sizeof(ExtPRecord));
    GlobalSystemInfoP = si;
    bIsInitialized = 1;
    return si;
}

int psInitialization(char** argv)
{
    SystemInfo* si = kxGetSystemInfo();
    si->argv = argv;
    if (si->programDir) {
        BVT_FREE(si->programDir);
        si->programDir = nullptr;
    }
    char* path = nullptr;
    if (psWhoAmI(argv ? argv[0] : nullptr, &path) != 0)
        return -1;
    ExtPRecord* rec = psExtPConstructor(path);
    if (!rec) {
        if (path)
            BVT_FREE(path);
        return -1;
    }
    // The old record is released only now, so a failure above leaves the block with the one it
    // had.
    if (si->extP)
        BVT_FREE(si->extP);
    si->extP = rec;
    // This is the buffer psExtPConstructor cut in place: for a regular file, "/opt/x/prog" has
    // become "/opt/x/". The block owns it from here on.
    si->programDir = path;
    return 0;
}

void psUnInitialization()
{
    if (bIsInitialized)
        freeProgramInfo(GlobalSystemInfoP);
    // The next kxGetSystemInfo builds the record again instead of handing
    // out one whose program information is gone.
    bIsInitialized = 0;
}

ExtPRecord* psExtPConstructor(char* programPath)
{
    ExtPRecord* rec = (ExtPRecord*)BVT_CALLOC(1, sizeof(ExtPRecord));
    if (!rec)
        return nullptr;
    uid_t ruid = getuid();
    rec->savedruid = ruid;
    if (!programPath || !*programPath)
        return rec;
    struct stat st;
    if (stat(programPath, &st) == 0 && S_ISREG(st.st_mode)) {
        rec->savedFileuid = st.st_uid;
        rec->savedFilegid = st.st_gid;
        rec->setFileUID = (st.st_mode & S_ISUID) ? 1 : 0;
        // With real user 500, a set-user-id file owned by 500 gives pswdAuthorized and one owned
        // by 300 gives needSwitchUID; without the bit neither flag is set.
        if (ruid == 0)
            rec->pswdAuthorized = 1;
        else if (rec->setFileUID && st.st_uid == ruid)
            rec->pswdAuthorized = 1;
        else if (rec->setFileUID)
            rec->needSwitchUID = 1;
        // Run as the real user from here on; only psExtPEnable goes back.
        if (setuid(ruid) != 0) {
            trLogPrintf(TR_POS, TR_GENERAL,
                        "psExtPConstructor: cannot set the user id to %u, errno = %d\n",
                        (unsigned)ruid, errno);
            BVT_FREE(rec);
            return nullptr;
        }
        char* slash = std::strrchr(programPath, '/');
        if (slash)
            slash[1] = '\0';
    } else {
        // With no regular file to inspect, a differing effective id stands for the file's owner
        // and its set-user-id bit. needSwitchUID stays 0, so the enable and disable calls do
        // nothing.
        uid_t euid = geteuid();
        if (euid != ruid) {
            rec->savedFileuid = euid;
            rec->savedFilegid = getegid();
            rec->setFileUID = 1;
        }
        if (euid == 0)
            rec->pswdAuthorized = 1;
    }
    return rec;
}

int psGetpswdA()
{
    ExtPRecord* rec = record();
    return rec ? (int)rec->pswdAuthorized : 0;
}

void psSetpswdA()
{
    ExtPRecord* rec = record();
    if (rec)
        rec->pswdAuthorized = 1;
}

int psExtPEnable()
{
    ExtPRecord* rec = record();
    if (!rec || !rec->needSwitchUID)
        return 0;
    int saved = errno;
    int switched = 0;
    // For an effective user other than root, the constructor's setuid changed only the effective
    // id; the saved set-user-id still names the owner and permits this switch.
    if (rec->switchCount == 0)
        switched = setuid(rec->savedFileuid) == 0 ? 1 : 0;
    // The depth rises even when setuid was refused, so each enable still needs its disable. Two
    // nested pairs run through depths 1, 2, 1, 0 and switch only at the outer calls.
    ++rec->switchCount;
    errno = saved;
    return switched;
}

int psExtPDisable()
{
    ExtPRecord* rec = record();
    if (!rec || !rec->needSwitchUID || rec->switchCount == 0)
        return 0;
    int saved = errno;
    int switched = 0;
    if (rec->switchCount == 1)
        switched = setuid(rec->savedruid) == 0 ? 1 : 0;
    --rec->switchCount;
    errno = saved;
    return switched;
}

int psPlacePswdFile(const char* passwordDir, const char* serverName, PswdFilePlace* out)
{
    SystemInfo* si = kxGetSystemInfo();
    ExtPRecord* rec = si->extP;
    ExtPRecord none = {};
    if (!rec)
        rec = &none; // no record: the rules of a zeroed one

    // A set-user-id process does not let its user choose the directory.
    const char* env = psIsSetUidProcess() ? nullptr : std::getenv("BVT_DIR");
    std::string dir = (env && *env) ? env : (si->programDir ? si->programDir : "");
    u32 useTA = 0;
    bool ownedByRoot = rec->savedFileuid == 0;
    // Root gets the system directory unless the program is set-user-id for another owner. For user
    // 500, no set-user-id bit means system directory and agent; a set-user-id program owned by 300
    // keeps the directory chosen above, without the agent.
    if (rec->savedruid == 0) {
        if (ownedByRoot || !rec->setFileUID)
            dir = PS_PSWD_SYSTEM_DIR;
    } else if (!rec->setFileUID) {
        dir = PS_PSWD_SYSTEM_DIR;
        useTA = 1;
    } else if (ownedByRoot) {
        dir = PS_PSWD_SYSTEM_DIR;
        if (rec->needSwitchUID) {
            useTA = 1;
            rec->needSwitchUID = 0;
        }
    }
    // The override replaces only the directory; useTA stays as the record's rules set it.
    if (passwordDir && *passwordDir)
        dir = passwordDir;
    // "/tmp/pw" with server "SRV1" gives "/tmp/pw/SRV1". An empty directory gets no slash, which
    // would turn a relative name into one under the root.
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    if (serverName)
        dir += serverName;

    // On failure out is left unwritten, so its path must not be used or freed then.
    char* path = BVT_STRDUP(dir.c_str());
    if (!path)
        return RC_NO_MEMORY;
    out->path = path;
    out->useTrustedAgent = useTA;
    if (Trace[TR_TRUSTED]) {
        trPrintf(TR_POS, "Using password file: %s, useTrustedAgent = %s.\n", path, yesNo(useTA));
        trPrintf(TR_POS, "savedruid = %d, savedFileuid = %d, savedFilegid = %d\n",
                 (int)rec->savedruid, (int)rec->savedFileuid, (int)rec->savedFilegid);
        trPrintf(TR_POS, "setFileUID = %s, pswdAuthorized = %s needSwitchUID = %s\n",
                 yesNo(rec->setFileUID), yesNo(rec->pswdAuthorized), yesNo(rec->needSwitchUID));
    }
    return RC_OK;
}

int psbmMutexInit() { return psMutexInit(&bmMutex, nullptr); }
int psbmMutexDestroy() { return psMutexDestroy(&bmMutex); }

int psPrepareSystemDriveForBackup() { return 0; }
int psFileSubsystemInit() { return 0; }
int psFileSubsystemTerm() { return 0; }
int psIsClusterDisk() { return 0; }
int psInitPerformanceCounterData() { return 0; }
void psReportPerformanceCounterData(void*) {}
void psCleanupPerformanceCounterData() {}
void psSignalUnload() {}
void psGetApiPath(char*) {}

int psVorelInit(void** entryBlock)
{
    // A non-null block must have room for PS_VOREL_ENTRY_COUNT pointers; null skips the clearing
    // but still returns -1.
    if (entryBlock)
        for (int i = 0; i < PS_VOREL_ENTRY_COUNT; ++i)
            entryBlock[i] = nullptr;
    return -1;
}

int psVorelTerm() { return 0; }
