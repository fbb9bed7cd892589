// libFuzzer target for the verb-header check and the verb body reader.
// Input: byte 0 chooses the fixed-part length, byte 1 the receiver's limit
// class, the next bytes a script of reader calls; the rest is the verb. The
// verb is copied into a buffer of exactly its size so that the sanitizers
// catch any read past it. Every call must answer 0 or 136, a field it hands
// out must lie inside the verb, and a header the check accepts must agree
// with the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/session.h"
#include "protocol/verbreader.h"
#include "runtime/util.h"

namespace {

constexpr size_t SCRIPT_LEN = 16;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void checkHeader(const u8* v, size_t n, u32 limit)
{
    VerbHeaderInfo info{};
    VerbHeaderCheck c = vrCheckHeader(v, n, limit, &info);
    if (c != VH_OK)
        return;
    check(v[3] == VB_MAGIC);
    check(info.headerLen == vrHeaderLen(v) && info.headerLen <= n);
    check(info.length >= info.headerLen && info.length <= limit);
    if (info.headerLen == VB_EXT_HDR_LEN)
        check(info.length == GetFour(v + 8) && info.type == GetFour(v + 4));
    else
        check(info.length == GetTwo(v) && info.type == v[2]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 + SCRIPT_LEN)
        return 0;
    u32 fixedLen = data[0];
    u32 limits[] = {SESS_VERB_BUFFER_SIZE, SESS_LARGE_VERB_BUFFER_SIZE, 64, 0xFFFFFFFFu};
    u32 limit = limits[data[1] % 4];
    const u8* script = data + 2;
    std::vector<u8> verb(data + 2 + SCRIPT_LEN, data + size);
    const u8* v = verb.empty() ? nullptr : verb.data();

    checkHeader(v, verb.size(), limit);

    VerbReader r;
    if (vrOpen(&r, v, verb.size(), fixedLen) != 0)
        return 0;
    check(r.length <= verb.size());
    const u8* end = v + r.length;
    volatile u8 sink = 0;
    for (size_t i = 0; i < SCRIPT_LEN; ++i) {
        u8 b;
        u16 w;
        u32 d;
        u64 q;
        nfDate date;
        const u8* p = nullptr;
        u32 n = 0;
        char text[24];
        int rc = 0;
        switch (script[i] % 10) {
        case 0: rc = vrGetU8(&r, &b); break;
        case 1: rc = vrGetU16(&r, &w); break;
        case 2: rc = vrGetU32(&r, &d); break;
        case 3: rc = vrGetU64(&r, &q); break;
        case 4: rc = vrGetDate(&r, &date); break;
        case 5:
            rc = vrGetVarField(&r, &p, &w);
            if (rc == 0) {
                check(p >= v + r.fixedLen && p + w <= end);
                for (u16 k = 0; k < w; ++k)
                    sink = p[k];
            }
            break;
        case 6:
            rc = vrGetVarText(&r, text, sizeof text);
            if (rc == 0)
                check(std::memchr(text, 0, sizeof text) != nullptr);
            break;
        case 7: rc = vrSeek(&r, script[i] >> 3); break;
        case 8:
            rc = vrGetBytes(&r, script[i] >> 4, &p);
            if (rc == 0 && (script[i] >> 4) > 0)
                sink = p[(script[i] >> 4) - 1];
            break;
        case 9:
            rc = vrVarArea(&r, &p, &n);
            if (rc == 0) {
                check(p + n == end);
                if (n > 0)
                    sink = p[n - 1];
            }
            break;
        }
        check(rc == 0 || rc == RC_PROTOCOL_ERROR);
    }
    (void)sink;
    return 0;
}
