// Set-up, initialisation and termination of the programming interface: the
// process set-up (single- or multi-threaded), bvtInit with the options, the
// sign-on and the node's file spaces, the session information query, and
// the tear-down of a handle and of the process.
//
// The process is set up implicitly by the first bvtInit in single-thread
// mode (and torn down with its bvtTerminate), or explicitly by bvtSetUp and
// then torn down only by bvtCleanUp.
#pragma once

#include "api/apihandle.h"
#include "runtime/bvttypes.h"

// ---- Return codes of this family ----
constexpr int API_RC_PASSWORD_TOO_LONG = 2103;
constexpr int API_RC_OWNER_WITH_GENERATE = 2032;
constexpr int API_RC_NODE_WITH_GENERATE = 2033;
constexpr int API_RC_NO_SESSION = 2006;
constexpr int API_RC_NO_POLICY = 2007;
constexpr int API_RC_MT_NEEDS_PWFILE = 927;
constexpr int API_RC_NEW_PASSWORD_MISSING = 2030;
constexpr int API_RC_OLD_PASSWORD_MISSING = 2031;
constexpr int API_RC_CHANGE_NOT_ALLOWED = 2300;

constexpr size_t API_PASSWORD_MAX = AN_PASSWORD_SIZE - 1; // 64 characters
constexpr size_t API_NODE_MAX = 64;

extern "C" {

// Version, release and level, the caller's or the library's.
struct VerRelLev {
    u16 version;
    u16 release;
    u16 level;
};
static_assert(sizeof(VerRelLev) == 6, "three u16");
constexpr u16 API_VERSION = 3;
constexpr u16 API_RELEASE = 1;
constexpr u16 API_LEVEL = 8;

constexpr size_t API_ENV_TEXT_SIZE = 1280;
constexpr size_t API_ENV_LOGNAME_MAX = 1024;

// Argument of bvtSetUp; every text may be empty (then not used).
struct ApiEnvironment {
    u16 version;                        // 2 or more: errorLogName is read
    char bvtiDir[API_ENV_TEXT_SIZE];    // install directory
    char bvtiConfig[API_ENV_TEXT_SIZE]; // user options file
    char bvtiLog[API_ENV_TEXT_SIZE];    // error-log directory
    char** argv;                        // the application's argument vector, or null
    char errorLogName[API_ENV_LOGNAME_MAX + 1];
};

// Filled by bvtQuerySessInfo; the caller sets version first.
struct SessionInfo {
    u16 version;
    char serverHost[66];
    u16 serverPort;
    BvtDate serverDate;
    char serverType[34];
    u16 serverVer;
    u16 serverRel;
    u16 serverLev;
    u16 serverSubLev;
    char nodeType[17];
    char fsdelim;
    char hldelim;
    u8 compression;
    u8 archDel;
    u8 backDel;
    u8 unfilled[6];
    u16 maxObjPerTxn;
    char id[65];
    char owner[65];
    char confFile[1280];
    u8 opNoTrace;
    char domainName[31];
    char policySetName[32];
    BvtDate polActDate;
    char dfltMCName[32];
    u16 gpBackRetn;
    u16 gpArchRetn;
    char serverName[65]; // version 2 or more
};
static_assert(offsetof(SessionInfo, serverPort) == 68 && offsetof(SessionInfo, serverDate) == 70 &&
                  offsetof(SessionInfo, maxObjPerTxn) == 148 && offsetof(SessionInfo, confFile) == 280 &&
                  offsetof(SessionInfo, polActDate) == 1624 && offsetof(SessionInfo, serverName) == 1668 &&
                  sizeof(SessionInfo) == 1734,
              "SessionInfo layout");
constexpr char API_DELIMITER = '/';

// Filled by bvtQuerySessOptions and bvtQueryCliOptions.
struct ApiOptions {
    char dsmiDir[API_ENV_TEXT_SIZE];    // install directory
    char dsmiConfig[API_ENV_TEXT_SIZE]; // user options file
    char serverName[66];
    u16 commMethod;
    char serverAddress[1024]; // by the communication method; other methods leave it untouched
    char nodeName[68];
    u32 compression;
    u32 compressalways;
    u32 passwordAccess; // 1 generate, 0 prompt
};
static_assert(offsetof(ApiOptions, commMethod) == 2626 && offsetof(ApiOptions, serverAddress) == 2628 &&
                  offsetof(ApiOptions, compression) == 3720 && sizeof(ApiOptions) == 3732,
              "ApiOptions layout");

// Exported calls. Return codes as the header comments of each family say.
// 0; 2041 when set up already.
int bvtSetUp(int mtFlag, ApiEnvironment* env);
// *handle receives the new handle (0 after any failure except 52, which
// leaves a handle that is not signed on). Every text may be null.
int bvtInit(u32* handle, VerRelLev* callerVersion, const char* node, const char* owner, const char* password,
            const char* applicationType, const char* configFile, const char* options);
int bvtTerminate(u32 handle);
int bvtCleanUp(int mtFlag);
void bvtQueryApiVersion(VerRelLev* out);
// 0; 2014 unknown handle; 2006 no session; 2007 no policy set header.
int bvtQuerySessInfo(u32 handle, SessionInfo* info);
// The handle's options. Call shape and state table as every handle call.
int bvtQuerySessOptions(u32 handle, ApiOptions* out);
// The process's options; sets the process up for the call when it is not.
// 2041 in single-thread mode while a handle is open.
int bvtQueryCliOptions(ApiOptions* out);
// 2031 old password missing or empty, 2030 new one missing or empty, 2103
// either over 64 characters, 2300 when this process may not change it (no
// password file, no virtual node name); else the server's answer.
int bvtChangePW(u32 handle, const char* oldPassword, const char* newPassword);

} // extern "C"

// 1 between a successful bvtSetUp and bvtCleanUp.
extern int globalSetup;

// Internal steps (see the .cpp).
int ApiSetUp(int mtFlag, ApiEnvironment* env, const char* configFile, const char* options);
int ApiCleanUp(u32* handle, i16 reason);
int CheckNodeName(Anchor* anchor, const char* node, const char* owner);
int apiSessionPrep(Anchor* anchor, const char* owner, const char* applicationType);
int GetMyFSTable(SessionBlock* sb);
int OlmUnblockSigcld(Anchor* anchor);
int OlmResetSigs(Anchor* anchor);
