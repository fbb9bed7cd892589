// Secure-socket wrapper of communication method 13 (see unixware/psssl.h).
#include "unixware/psssl.h"

#include <sys/socket.h>

#include <cstring>

#include "protocol/commobj.h"
#include "runtime/bvtmem.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"

namespace {

// The keyring password is a setting of the installation; no password is
// built into the program.
constexpr const char* kKeyringPassword = "";

void logNoMemory(long bytes)
{
    trLogPrintf(TR_POS, TR_COMM, "new_SslGlobalObj(): Unable to allocate %d bytes of memory.\n", (int)bytes);
}

// Also takes a half-built block: new_SslGlobalObj calls it when the path or the password copy
// could not be allocated, so either field may be null.
void freeInitData(SslInitData* init)
{
    if (init == nullptr)
        return;
    BVT_FREE(init->keyringFile);
    // strlen needs a real string, hence the test; the bytes are cleared before the memory goes
    // back.
    if (init->keyringPassword != nullptr) {
        std::memset(init->keyringPassword, 0, std::strlen(init->keyringPassword));
        BVT_FREE(init->keyringPassword);
    }
    BVT_FREE(init);
}

// The kit's init result, logged by value.
void logInitResult(int rc, const char* keyring)
{
    // Cases that name the keyring file set fmt and share the call at the end; cases whose text has
    // no %s log at once and return.
    const char* fmt = nullptr;
    switch (rc) {
    case 1: fmt = "new_SslGlobalObj(): An I/O error occurred whilereading keyring file '%s'.\n"; break;
    case 2: fmt = "new_SslGlobalObj(): Error opening keyring file '%s'.\n"; break;
    case 3: fmt = "new_SslGlobalObj(): The format for keyring file '%s' is invalid.\n"; break;
    case 4: fmt = "new_SslGlobalObj(): The password for keyring file '%s' is in invalid.\n"; break;
    case 5: trLogPrintf(TR_POS, TR_COMM, "new_SslGlobalObj(): Malloc was not nvalidfor vorelInitData.\n"); return;
    case 9:
        fmt = "new_SslGlobalObj(): The certificate contained in keyring file '%s' has an invalid distinguished name.\n";
        break;
    case 100: trLogPrintf(TR_POS, TR_COMM, "new_SslGlobalObj(): Error initializing cipher specs.\n"); return;
    case 101: fmt = "new_SslGlobalObj(): Keyring file %s not found.\n"; break;
    case 102: trLogPrintf(TR_POS, TR_COMM, "new_SslGlobalObj(): Invalid handshake type.\n"); return;
    case 103: trLogPrintf(TR_POS, TR_COMM, "new_SslGlobalObj(): Invalid V2 timeout value.\n"); return;
    case 104: trLogPrintf(TR_POS, TR_COMM, "new_SslGlobalObj(): Invalid V3 timeout value.\n"); return;
    case 105: fmt = "new_SslGlobalObj(): The certificate contained in keyring file '%s' has expired.\n"; break;
    default:
        // Takes every code without a text of its own, including the -1 that new_SslGlobalObj uses
        // when the kit gave no init entry.
        trLogPrintf(TR_POS, TR_COMM, "An error occurred while processing keyring file '%s'. RC = %d\n", keyring, rc);
        return;
    }
    trLogPrintf(TR_POS, TR_COMM, fmt, keyring);
}

} // namespace

// Joins directory and file name with exactly one slash between them. The result comes from
// BVT_MALLOC and belongs to the caller, who releases it with BVT_FREE; null means no memory.
char* sslKeyringPath(const char* installDir)
{
    const char* dir = installDir != nullptr ? installDir : "";
    size_t dirLen = std::strlen(dir);
    // A zero-length directory gets no slash, so the name stays relative instead of landing in the
    // root directory.
    bool slash = dirLen > 0 && dir[dirLen - 1] != '/';
    // For a 6-byte directory without a final slash this is 6 + 1 + the name's length + 1 for the
    // terminator; with a final slash the middle 1 is 0.
    size_t size = dirLen + (slash ? 1 : 0) + std::strlen(SSL_KEYRING_FILE) + 1;
    char* path = static_cast<char*>(BVT_MALLOC((long)size));
    if (path == nullptr)
        return nullptr;
    std::memcpy(path, dir, dirLen);
    size_t at = dirLen;
    if (slash)
        path[at++] = '/';
    std::strcpy(path + at, SSL_KEYRING_FILE);
    return path;
}

// Builds in stages: object, init data, kit entry points, kit environment. A failure at any stage
// undoes the earlier ones and returns null, so a caller never sees a partly set up object.
SslGlobalObj* new_SslGlobalObj()
{
    auto* obj = static_cast<SslGlobalObj*>(BVT_CALLOC(1, sizeof(SslGlobalObj)));
    if (obj == nullptr) {
        logNoMemory(sizeof(SslGlobalObj));
        return nullptr;
    }
    auto* init = static_cast<SslInitData*>(BVT_CALLOC(1, sizeof(SslInitData)));
    if (init == nullptr) {
        logNoMemory(sizeof(SslInitData));
        BVT_FREE(obj);
        return nullptr;
    }
    const optionBlock* opts = optionObjectP != nullptr ? optionObjectP->optionsP : nullptr;
    init->securityTypes = SSL_SECURITY_TYPES;
    init->keyringFile = sslKeyringPath(opts != nullptr ? opts->kx_dir : "");
    init->keyringPassword = BVT_STRDUP(kKeyringPassword);
    init->v2Timeout = SSL_V2_TIMEOUT;
    init->v3Timeout = SSL_V3_TIMEOUT;
    obj->init = init;
    // Both allocations are tested together, so the size logged is a combined figure: directory,
    // file name, and 2 for a slash and the terminator.
    if (init->keyringFile == nullptr || init->keyringPassword == nullptr) {
        logNoMemory((long)(std::strlen(opts != nullptr ? opts->kx_dir : "") + std::strlen(SSL_KEYRING_FILE) + 2));
        freeInitData(init);
        BVT_FREE(obj);
        return nullptr;
    }

    // The entry points arrive untyped and are told apart by position alone. The indexes and the
    // casts below must match the order in which psVorelInit fills the array.
    void* entries[PS_VOREL_ENTRY_COUNT] = {};
    if (psVorelInit(entries) != 0) {
        // No kit on this system: nothing to end.
        freeInitData(init);
        BVT_FREE(obj);
        return nullptr;
    }
    obj->kit.initEnv = reinterpret_cast<int (*)(const SslInitData*)>(entries[0]);
    obj->kit.openHandle = reinterpret_cast<int (*)(SslHandleRequest*, void**)>(entries[1]);
    obj->kit.read = reinterpret_cast<int (*)(void*, void*, int)>(entries[2]);
    obj->kit.write = reinterpret_cast<int (*)(void*, const void*, int)>(entries[3]);
    obj->kit.closeHandle = reinterpret_cast<int (*)(void*)>(entries[4]);
    // A missing init entry is treated as a failed init with code -1.
    int rc = obj->kit.initEnv != nullptr ? obj->kit.initEnv(init) : -1;
    if (rc != 0) {
        // Logged before the clean-up, because the message uses keyringFile, which freeInitData
        // releases. From here on psVorelInit has succeeded, so psVorelTerm has to balance it.
        logInitResult(rc, init->keyringFile);
        psVorelTerm();
        freeInitData(init);
        BVT_FREE(obj);
        return nullptr;
    }
    return obj;
}

// Delete every socket object made from obj first: each keeps a pointer to it and closes its handle
// through it. The kit is ended before the init data it was given is freed.
void delete_SslGlobalObj(SslGlobalObj* obj)
{
    if (obj == nullptr)
        return;
    psVorelTerm();
    freeInitData(obj->init);
    BVT_FREE(obj);
}

// The new object keeps global by pointer without owning it, so global must outlive it. Returns
// null when global is missing, memory runs out or the kit refuses the handle.
SslSocketObj* new_SslSocketObj(const SslGlobalObj* global, int fd, SslIoCallback recvCallback,
                               SslIoCallback sendCallback)
{
    if (global == nullptr || global->kit.openHandle == nullptr)
        return nullptr;
    auto* handle = static_cast<SslSocketObj*>(BVT_CALLOC(1, sizeof(SslSocketObj)));
    auto* request = static_cast<SslHandleRequest*>(BVT_CALLOC(1, sizeof(SslHandleRequest)));
    if (handle == nullptr || request == nullptr) {
        BVT_FREE(handle);
        BVT_FREE(request);
        return nullptr;
    }
    *request = SslHandleRequest{fd, 1, nullptr, 0, SSL_V2_CIPHERS, SSL_V3_CIPHERS,
                                recvCallback, sendCallback, 0, global->init};
    handle->recv = sslSocketRecv;
    handle->send = sslSocketSend;
    handle->request = request;
    handle->global = global;
    // The kit leaves its error detail in the request, so that is logged before the request is
    // freed. On success the request stays with the handle until delete_SslSocketObj.
    if (global->kit.openHandle(request, &handle->kitHandle) != 0) {
        trLogPrintf(TR_POS, TR_COMM, "new_SslSocketObj(): Error %d obtaining sslhandle.\n", request->kitError);
        BVT_FREE(request);
        BVT_FREE(handle);
        return nullptr;
    }
    return handle;
}

// Closes the kit handle while the request it was opened with still exists, then frees both blocks.
// The descriptor itself is not closed here.
void delete_SslSocketObj(SslSocketObj* handle)
{
    if (handle == nullptr)
        return;
    if (handle->global != nullptr && handle->global->kit.closeHandle != nullptr)
        handle->global->kit.closeHandle(handle->kitHandle);
    BVT_FREE(handle->request);
    BVT_FREE(handle);
}

// Reads through the kit. A negative result is logged with the kit's own code and becomes
// RC_COMM_FAILED; zero and positive results pass through unchanged. handle must not be null.
int sslSocketRecv(SslSocketObj* handle, void* buffer, int length)
{
    int n = handle->global->kit.read(handle->kitHandle, buffer, length);
    if (n < 0) {
        trLogPrintf(TR_POS, TR_COMM, "sslSocketRead(): Error %d reading data.\n", n);
        return RC_COMM_FAILED;
    }
    return n;
}

// Counterpart of sslSocketRecv with the same mapping of results. A count smaller than length is
// returned as it is, with no second attempt for the rest.
int sslSocketSend(SslSocketObj* handle, void* buffer, int length)
{
    int n = handle->global->kit.write(handle->kitHandle, buffer, length);
    if (n < 0) {
        trLogPrintf(TR_POS, TR_COMM, "sslSocketWrite(): Error %d writing data.\n", n);
        return RC_COMM_FAILED;
    }
    return n;
}

// Raw read on the socket in the form of an SslIoCallback. A failure comes back as -1 with errno
// set, and an interrupted call is not repeated.
int SslRecvCallback(int fd, void* buffer, int length)
{
    return (int)::recv(fd, buffer, (size_t)length, 0);
}

int SslSendCallback(int fd, void* buffer, int length)
{
    // Without MSG_NOSIGNAL, sending to a peer that has closed the connection would raise SIGPIPE,
    // which by default ends the process; with it the call fails with EPIPE.
    return (int)::send(fd, buffer, (size_t)length, MSG_NOSIGNAL);
}
