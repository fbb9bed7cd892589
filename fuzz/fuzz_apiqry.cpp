// libFuzzer target for the programming interface's query reply readers:
// one verb of any of the reply forms (archive 13 and 195, backup 14, 89
// and 97, file space 180), built from the input with a correct header of
// the input's own length, in a buffer of exactly that size so that the
// sanitizers catch any read past the verb. Byte 0 chooses the form; the
// rest is the verb's body. A decoded reply's texts must lie within their
// fields, its object information within 255 bytes and its file-space
// information within its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/apiqry.h"
#include "runtime/util.h"

namespace {

const u8 CODES[] = {13, 195, 14, 89, 97, 180};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 0xFFFF - 4)
        return 0;
    const u8 code = CODES[data[0] % sizeof CODES];
    std::vector<u8> verb(4 + size - 1);
    SetTwo(verb.data(), static_cast<u16>(verb.size()));
    verb[2] = code;
    verb[3] = 0xA5;
    if (size > 1)
        std::memcpy(verb.data() + 4, data + 1, size - 1);
    if (code == 180) {
        auto* fs = static_cast<ApiFsReply*>(std::calloc(1, sizeof(ApiFsReply)));
        if (apiDecodeFSQryResp(verb.data(), verb.size(), 21, fs) == 0) {
            if (strnlen(fs->name, sizeof fs->name) == sizeof fs->name ||
                strnlen(fs->type, sizeof fs->type) == sizeof fs->type || fs->infoLen > sizeof fs->info)
                std::abort();
        }
        std::free(fs);
        return 0;
    }
    auto* r = static_cast<ApiObjReply*>(std::calloc(1, sizeof(ApiObjReply)));
    const bool archive = code == 13 || code == 195;
    if (apiDecodeObjQryResp(verb.data(), verb.size(), archive, 21, r) == 0) {
        if (strnlen(r->hl, sizeof r->hl) == sizeof r->hl || strnlen(r->ll, sizeof r->ll) == sizeof r->ll ||
            strnlen(r->owner, sizeof r->owner) == sizeof r->owner ||
            strnlen(r->descr, sizeof r->descr) == sizeof r->descr || r->objInfoLen > 255)
            std::abort();
    }
    std::free(r);
    return 0;
}
