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

// VerRelLev, ApiEnvironment, SessionInfo, ApiOptions and the exported calls
// of this family are the public header's (api/torvik.h).
constexpr u16 API_VERSION = 3;
constexpr u16 API_RELEASE = 1;
constexpr u16 API_LEVEL = 8;
constexpr size_t API_ENV_TEXT_SIZE = BVT_ENV_TEXT_SIZE;
constexpr size_t API_ENV_LOGNAME_MAX = BVT_ENV_LOGNAME_MAX;
constexpr char API_DELIMITER = '/';
constexpr int API_RC_OWNER_TOO_LONG = BVT_RC_OWNER_TOO_LONG;
constexpr size_t API_OWNER_MAX = BVT_OWNER_SIZE - 1; // 64 characters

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
