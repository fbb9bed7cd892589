// Secure-socket wrapper of communication method 13: carries the TCP/IP byte
// stream through an outside security kit reached by five entry points that
// psVorelInit fills. This platform has no such kit (psVorelInit returns -1),
// so new_SslGlobalObj gives null and method 13 can never be set up; the
// wrapper states what it requires of a kit.
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"
#include "runtime/pssys.h"

// The keyring file in the install directory.
constexpr const char* SSL_KEYRING_FILE = "certkey.kyr";
constexpr u32 SSL_V2_TIMEOUT = 100;
constexpr u32 SSL_V3_TIMEOUT = 100;
constexpr const char* SSL_SECURITY_TYPES = "ALL";
constexpr const char* SSL_V2_CIPHERS = "24";
constexpr const char* SSL_V3_CIPHERS = "030609";

struct SslInitData {
    const char* securityTypes;
    char* keyringFile;      // tracked allocation
    char* keyringPassword;  // tracked allocation; a secret, never traced
    u32 v2Timeout;
    u32 v3Timeout;
};

// Plain receive and send on the descriptor, which the kit calls to move the
// enciphered bytes.
typedef int (*SslIoCallback)(int fd, void* buffer, int length);

struct SslHandleRequest {
    int fd;
    u32 handshakeRole;      // 1
    const char* keyName;    // none
    u32 reserved;           // 0
    const char* v2Ciphers;
    const char* v3Ciphers;
    SslIoCallback recvCallback;
    SslIoCallback sendCallback;
    int kitError;           // set by the kit's open
    SslInitData* init;
};

// The kit's entry points, in the order of the block psVorelInit fills.
struct SslKitEntries {
    int (*initEnv)(const SslInitData* data);           // 0, or one of the init results below
    int (*openHandle)(SslHandleRequest* request, void** handle); // 0, else request->kitError set
    int (*read)(void* handle, void* buffer, int length);        // bytes, negative on error
    int (*write)(void* handle, const void* buffer, int length); // bytes, negative on error
    int (*closeHandle)(void* handle);
};
static_assert(sizeof(SslKitEntries) == PS_VOREL_ENTRY_COUNT * sizeof(void*));

struct SslGlobalObj {
    SslInitData* init;
    SslKitEntries kit;
};

struct SslSocketObj;
typedef int (*SslSocketIoFn)(SslSocketObj* handle, void* buffer, int length);

struct SslSocketObj {
    SslSocketIoFn recv; // sslSocketRecv
    SslSocketIoFn send; // sslSocketSend
    void* kitHandle;
    SslHandleRequest* request;
    const SslGlobalObj* global;
};

// The process's global object, or null (always here: there is no kit). On
// any failure what was allocated is freed.
SslGlobalObj* new_SslGlobalObj();
// Ends the kit and frees the init data; null is ignored.
void delete_SslGlobalObj(SslGlobalObj* obj);
// The keyring path for an install directory: the directory, a "/" unless it
// ends with one, SSL_KEYRING_FILE; the file alone for an empty directory.
// A tracked allocation, or null.
char* sslKeyringPath(const char* installDir);

// A handle for the connected descriptor, or null (logged).
SslSocketObj* new_SslSocketObj(const SslGlobalObj* global, int fd, SslIoCallback recvCallback,
                               SslIoCallback sendCallback);
void delete_SslSocketObj(SslSocketObj* handle);
// Bytes moved, or -50 after logging a negative kit result.
int sslSocketRecv(SslSocketObj* handle, void* buffer, int length);
int sslSocketSend(SslSocketObj* handle, void* buffer, int length);
int SslRecvCallback(int fd, void* buffer, int length);
int SslSendCallback(int fd, void* buffer, int length);
