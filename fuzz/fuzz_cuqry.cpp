// libFuzzer target for the query-reply decoders and the attribute-record
// reader. Input: byte 0 chooses the reply code, the sizes of the caller's
// buffers and whether the rest is the verb itself or is laid over a
// well-formed reply; when the code chosen is none of the replies, the rest is
// a NetAttrib record. The input is copied into a buffer of
// exactly its size and every output buffer is its own heap block, so the
// sanitizers catch any read past the verb or write past a buffer. Each call
// must answer with one of its documented codes, and on success every name
// must be terminated inside its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filesys/fioattr.h"
#include "protocol/attrnet.h"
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
const u32 FIXED[] = {ARCHQRYRESP_FIXED,       ARCHQRYRESPENH2_FIXED,   BACKQRYRESP_FIXED,
                     BACKQRYRESPENH2_FIXED,   BACKACTIVEQRYRESP_FIXED, ARCHDESCQRYRESP_FIXED};
// Offsets of the pairs of each form, in the order their fields follow one
// another in the template's variable area; the last pair of the object
// replies is the attribute record's.
const std::vector<u32> PAIRS[] = {{9, 13, 25, 60, 65}, {9, 13, 25, 72, 77}, {9, 13, 25, 62},
                                  {9, 13, 25, 74},     {4, 8, 20, 32},      {4, 8, 16}};

// A well-formed reply of form pick: short texts and, for the object
// replies, a version-6 record with this platform's block. The fuzzer's
// bytes are then laid over it, so that most inputs reach the deep checks.
std::vector<u8> templateReply(size_t pick)
{
    std::vector<u8> v(FIXED[pick], 0);
    v[2] = CODES[pick];
    v[3] = VB_MAGIC;
    const std::vector<u32>& pairs = PAIRS[pick];
    for (size_t i = 0; i < pairs.size(); ++i) {
        std::vector<u8> field;
        if (pick < 5 && i + 1 == pairs.size()) {
            field.assign(NETATTRIB_LEN, 0);
            field[NA_VERSION] = field[NA_VERSION2] = NETATTRIB_VERSION;
            field[NA_PLATFORM_OFFSET] = NETATTRIB_HEAD_LEN;
            SetTwo(field.data() + NA_PLATFORM_LENGTH, NETATTRIB_PLATFORM_LEN);
            field[NA_FORMAT] = ATTRIB_FORMAT_THIS_PLATFORM;
            field[NA_SOURCE] = 1;
            field[NETATTRIB_HEAD_LEN + PB_VERSION] = 2;
        } else {
            field = {'/', 'a', '/'};
        }
        SetTwo(v.data() + pairs[i], (u16)(v.size() - FIXED[pick]));
        SetTwo(v.data() + pairs[i] + 2, (u16)field.size());
        v.insert(v.end(), field.begin(), field.end());
    }
    SetTwo(v.data(), (u16)v.size());
    return v;
}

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
    if (choice & 0x20) {
        // The fuzzer's bytes over a well-formed reply (XOR; extra bytes are
        // appended, so the claimed length may fall short of the bytes).
        std::vector<u8> t = templateReply(pick);
        for (size_t i = 0; i < body.size(); ++i) {
            if (i < t.size())
                t[i] ^= body[i];
            else
                t.push_back(body[i]);
        }
        body.swap(t);
    } else if (body.size() >= VB_HDR_LEN) {
        // The code byte and the magic are forced so that most inputs reach
        // the body; the length stays the fuzzer's.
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
