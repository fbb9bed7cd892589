// libFuzzer target for the schedule-verb decoders: the pending-schedule
// reply, a schedule listing record and the server's prompt. Input: byte 0
// chooses the decoder and the code set, the rest is the verb, copied into a
// buffer of exactly its size so that the sanitizers catch any read past it.
// Each decoder must answer with one of its documented codes, leave the
// caller's record untouched when it refuses the verb, and on success leave
// every text terminated inside its slot.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "protocol/cusched.h"
#include "protocol/cuverb.h"
#include "protocol/session.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool terminated(const char* b, size_t n) { return std::memchr(b, '\0', n) != nullptr; }

constexpr u8 MARK = 0x55;

bool untouched(const void* p, size_t n)
{
    const u8* b = static_cast<const u8*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != MARK)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    u8 choice = data[0];
    std::vector<u8> verb(data + 1, data + size);
    u32 codeSet = (choice & 0x80) ? CU_CODESET_EBCDIC : CU_CODESET_ASCII;
    static const u8 codes[] = {VB_CSQRYPENDRESP, VB_CSQRYSCHEDRESP, VB_CSPROMPT};
    u8 code = codes[(choice & 0x7F) % 3];
    // The code and the magic are forced so that most inputs reach the body.
    if (verb.size() >= VB_HDR_LEN) {
        verb[2] = code;
        verb[3] = VB_MAGIC;
    }
    const u8* v = verb.empty() ? nullptr : verb.data();

    if (code == VB_CSQRYPENDRESP) {
        auto rec = std::make_unique<SchedRecord>();
        std::memset(rec.get(), MARK, sizeof *rec);
        int rc = cuDecodeSchedResp(v, verb.size(), codeSet, rec.get());
        check(rc == 0 || rc == RC_PROTOCOL_ERROR || rc == RC_SCHED_BAD_ACTION);
        check(untouched(rec->schedHead, sizeof rec->schedHead));
        if (rc == RC_PROTOCOL_ERROR)
            check(untouched(rec->schedName, sizeof rec->schedName));
        else
            check(terminated(rec->schedName, sizeof rec->schedName) && terminated(rec->options, sizeof rec->options) &&
                  terminated(rec->objects, sizeof rec->objects) && rec->schedNameLen >= 0 &&
                  (size_t)rec->schedNameLen < sizeof rec->schedName);
        if (rc == 0)
            check(terminated(rec->actionName, sizeof rec->actionName));
        return 0;
    }
    if (code == VB_CSQRYSCHEDRESP) {
        auto entry = std::make_unique<SchedQryEntry>();
        std::memset(entry.get(), MARK, sizeof *entry);
        u32 action = 0xFFFFFFFF;
        int rc = cuDecodeSchedQryResp(v, verb.size(), codeSet, entry.get(), &action);
        check(rc == 0 || rc == RC_PROTOCOL_ERROR);
        check(untouched(entry->entryHead, sizeof entry->entryHead));
        if (rc == 0)
            check(terminated(entry->name, sizeof entry->name) &&
                  terminated(entry->description, sizeof entry->description) &&
                  terminated(entry->options, sizeof entry->options) && terminated(entry->objects, sizeof entry->objects));
        else
            check(untouched(entry->name, sizeof entry->name) && action == 0xFFFFFFFF);
        return 0;
    }
    size_t nodeSize = (choice & 0x40) ? 1 + (choice & 7) : CU_SCHED_NODE_SIZE;
    std::unique_ptr<char[]> node(new char[nodeSize]);
    int rc = cuDecodeSchedPrompt(v, verb.size(), codeSet, node.get(), nodeSize);
    check(rc == 0 || rc == RC_PROTOCOL_ERROR || rc == RC_SCHED_OTHER_NODE);
    if (rc == 0)
        check(terminated(node.get(), nodeSize));
    return 0;
}
