// libFuzzer target for the restore-stream decoder and the restartable-restore
// reply decoder. Input: byte 0 chooses the verb code (and the stream), the
// rest is the verb. The verb is copied into a buffer of exactly its size and
// the caller's buffers are heap blocks of their own, so the sanitizers catch
// any read past the verb or write past a buffer. Each call must answer with
// one of its documented codes; on success every name is terminated inside
// its buffer and every pointer handed back lies inside the verb.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "protocol/curst.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/session.h"
#include "runtime/util.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool terminated(const char* b, size_t n)
{
    return std::memchr(b, '\0', n) != nullptr;
}

bool inside(const u8* p, size_t n, const std::vector<u8>& verb)
{
    return n == 0 || (p >= verb.data() && p + n <= verb.data() + verb.size());
}

const u32 CODES[] = {VB_DATA,         VB_EXTENDED_DATA, VB_CONFIRM,         VB_ENDTXN,      VB_BeginObjData,
                     VB_EndObjData,   VB_MigrBeginData, VB_MigrEndData,     VB_BEGINTXN,    VB_BackInsNorm,
                     VB_MEDIAMOUNT,   VB_ENDNOQUERYRESTORE, VB_RestoreQryResp, VB_BackQryResp};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    u8 choice = data[0];
    std::vector<u8> verb(data + 1, data + size);
    u32 code = CODES[choice % (sizeof CODES / sizeof CODES[0])];
    CuStream stream = (choice & 0x80) ? CU_STREAM_NOQUERY : CU_STREAM_QUERY;
    // The code and the magic are forced so that most inputs reach the body;
    // the length stays the fuzzer's.
    if (code > 0xFF && verb.size() >= VB_EXT_HDR_LEN) {
        verb[2] = VB_CODE_EXTENDED;
        verb[3] = VB_MAGIC;
        SetFour(&verb[4], code);
    } else if (verb.size() >= VB_HDR_LEN) {
        verb[2] = (u8)code;
        verb[3] = VB_MAGIC;
    }
    const u8* v = verb.empty() ? nullptr : verb.data();

    if (code == VB_RestoreQryResp) {
        size_t nodeSize = (choice & 0x40) ? 1 + (choice & 7) : CU_NAME_SIZE;
        std::unique_ptr<char[]> node(new char[nodeSize]), owner(new char[nodeSize]);
        RestartRespInfo info{};
        const u8* block = nullptr;
        u16 blockLen = 0;
        int rc = cuDecodeRestQryResp(v, verb.size(), CU_CODESET_EBCDIC, node.get(), nodeSize, owner.get(), nodeSize,
                                     &info, &block, &blockLen);
        check(rc == 0 || rc == RC_PROTOCOL_ERROR);
        if (rc == 0)
            check(terminated(node.get(), nodeSize) && terminated(owner.get(), nodeSize) &&
                  inside(block, blockLen, verb));
        return 0;
    }
    auto out = std::make_unique<CuRestVerb>();
    const char* why = nullptr;
    int rc = cuDecodeRestoreVerb(v, verb.size(), stream, out.get(), &why);
    check(rc == 0 || rc == CU_RC_UNKNOWN_RECORD || rc == RC_PROTOCOL_ERROR);
    check((rc == RC_PROTOCOL_ERROR) == (why != nullptr));
    if (rc == 0 || rc == CU_RC_UNKNOWN_RECORD) {
        check(terminated(out->hl, sizeof out->hl) && terminated(out->ll, sizeof out->ll) &&
              terminated(out->mgmtClass, sizeof out->mgmtClass) && terminated(out->volume1, sizeof out->volume1) &&
              terminated(out->volume2, sizeof out->volume2));
        check(inside(out->data, out->dataLen, verb) && inside(out->netAttrib, out->netAttribLen, verb));
        check(out->length <= verb.size());
    }
    return 0;
}
