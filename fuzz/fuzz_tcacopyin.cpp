// libFuzzer target for the trusted agent's copy-in of the client's pool:
// the layout checks, the copy of the segment into the agent's mirror with
// the agent's own parts laid over it, and the copy back. The input patches
// a well-formed pool (session data, control block, communication object,
// CommInfo, verb buffer): a script of (u32 offset, u8 length, bytes)
// records, so that every field the client controls is reached. The first
// input byte moves the session data's offset, as the caller's argument
// does. No patch may make the agent read or write outside the segment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/tcaagent.h"
#include "protocol/commobj.h"
#include "protocol/session.h"
#include "protocol/sessdata.h"
#include "protocol/tca.h"
#include "runtime/util.h"

namespace {

constexpr size_t kSegment = 96 * 1024;
constexpr size_t kPriv = 64;
constexpr size_t kBlock = 4096;
constexpr size_t kComm = 28 * 1024;
constexpr size_t kInfo = 32 * 1024;
constexpr size_t kVerb = 40 * 1024;
constexpr u32 kVerbSize = 32 * 1024;

std::vector<u8> wellFormedPool()
{
    std::vector<u8> seg(kSegment, 0);
    auto* d = reinterpret_cast<SessPrivData*>(seg.data() + kPriv);
    d->shmId = 7;
    d->tcaBlockOff = (i64)kBlock;
    d->commObjOff = (i64)kComm;
    d->verbBufferOff = (i64)kVerb;
    d->verbBufferSize = kVerbSize;
    d->optionsInPool = 1;
    d->optionsOff = (i64)(kBlock + offsetof(TcaControlBlock, options));
    auto* co = reinterpret_cast<commObj*>(seg.data() + kComm);
    co->commInfoRef = kInfo;
    u8* verb = seg.data() + kVerb;
    SetTwo(verb, VB_HDR_LEN);
    verb[2] = 1;
    verb[3] = VB_MAGIC;
    return seg;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<u8> base = wellFormedPool();
    std::vector<u8> seg = base;
    i64 privOff = (i64)kPriv;
    size_t i = 0;
    if (size > 0) {
        // Mostly the real offset; sometimes another one, aligned or not.
        if (data[0] >= 0xF0)
            privOff = (i64)(data[0] - 0xF0) * 4104;
        i = 1;
    }
    while (i + 5 <= size) {
        u32 off = ((u32)data[i] << 16 | (u32)data[i + 1] << 8 | data[i + 2]) % kSegment;
        size_t len = data[i + 3];
        i += 4;
        len = std::min(len, size - i);
        len = std::min(len, kSegment - off);
        std::memcpy(seg.data() + off, data + i, len);
        i += len;
    }
    int rc = tcaAgentCopyInImage(seg.data(), seg.size(), privOff);
    if (rc < 1 || rc > 4)
        std::abort();
    // The pool as the client makes it passes every check, both turns.
    if (size == 0 && rc != 4)
        std::abort();
    return 0;
}
