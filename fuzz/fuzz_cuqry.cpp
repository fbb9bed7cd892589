// libFuzzer target for the query-reply decoders and the attribute-record
// reader. Input: byte 0 chooses the reply code (and the sizes of the
// caller's buffers), the rest is the verb, or the NetAttrib record when the
// code chosen is none of the replies. The input is copied into a buffer of
// exactly its size and every output buffer is its own heap block, so the
// sanitizers catch any read past the verb or write past a buffer. Each call
// must answer with one of its documented codes, and on success every name
// must be terminated inside its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filesys/fioattr.h"
#include "protocol/cuqry.h"
#include "protocol/session.h"
#include "runtime/util.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool terminated(const std::vector<char>& b)
{
    return std::memchr(b.data(), '\0', b.size()) != nullptr;
}

const u8 CODES[] = {VB_ArchQryResp,       VB_ArchQryRespEnhanced2, VB_BackQryResp, VB_BackQryRespEnhanced2,
                    VB_BackActiveQryResp, VB_ArchDescQryResp};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    u8 choice = data[0];
    std::vector<u8> body(data + 1, data + size);
    size_t pick = choice % (sizeof CODES + 1);
    // Small buffers now and then, so that the length checks against the
    // caller's capacity are reached.
    size_t hlSize = (choice & 0x80) ? 1 + (choice & 7) : CU_HL_SIZE;
    size_t llSize = (choice & 0x40) ? 1 + (choice & 3) : CU_LL_SIZE;

    if (pick == sizeof CODES) {
        attrib a{};
        int rc = NetToAttrib(&a, body.empty() ? nullptr : body.data(), body.size());
        check(rc == 0 || rc == CU_RC_UNKNOWN_RECORD || rc == RC_PROTOCOL_ERROR);
        return 0;
    }
    // The code byte and the magic are forced so that most inputs reach the
    // body; the length stays the fuzzer's.
    if (body.size() >= VB_HDR_LEN) {
        body[2] = CODES[pick];
        body[3] = VB_MAGIC;
    }
    std::vector<u8> verb(body); // exactly the bytes present
    std::vector<char> hl(hlSize), ll(llSize), desc(llSize), owner(hlSize), text(llSize);
    u8* v = verb.empty() ? nullptr : verb.data();
    if (CODES[pick] == VB_ArchDescQryResp) {
        u32 value = 0;
        nfDate date{};
        u8 b = 0;
        int rc = cuDecodeArchDescQryResp(v, verb.size(), 22, desc.data(), desc.size(), owner.data(), owner.size(),
                                         &value, text.data(), text.size(), &date, &b);
        check(rc == 0 || rc == RC_PROTOCOL_ERROR);
        if (rc == 0)
            check(terminated(desc) && terminated(owner) && terminated(text));
        return 0;
    }
    u32 fsID = 0;
    attrib a{};
    ServerAttrib sa{};
    int rc = cuDecodeObjQryResp(v, verb.size(), &fsID, hl.data(), hl.size(), ll.data(), ll.size(), &a, &sa,
                                desc.data(), desc.size());
    check(rc == 0 || rc == CU_RC_UNKNOWN_RECORD || rc == RC_PROTOCOL_ERROR);
    if (rc == 0 || rc == CU_RC_UNKNOWN_RECORD)
        check(terminated(hl) && terminated(ll));
    if (rc == 0)
        check((a.flags & ATTRIB_FLAG_BIND_MASK) == 3);
    return 0;
}
