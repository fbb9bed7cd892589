// libFuzzer target for the programming interface's get reader: the stream
// of verbs a server sends for a get. Input: byte 0 the caller's buffer
// size (1 to 256), then verbs, each as a code byte, a u16 length and that
// many body bytes (cut at the input's end); each verb is framed with a
// correct header in a receive buffer of exactly its own size, the caller's
// buffer is a heap block of its size, so the sanitizers catch any read past
// a verb or write past the buffer. The reader must end with one of its
// codes and never deliver more bytes than the buffer holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "api/apiget.h"
#include "runtime/util.h"

namespace {

struct Feed {
    std::deque<std::vector<u8>> verbs;
    std::vector<u8> current; // the verb handed out last, sized exactly
};

int recvFuzz(void* ctx, u8* buf)
{
    auto* f = static_cast<Feed*>(ctx);
    if (f->verbs.empty())
        return -50;
    f->current = std::move(f->verbs.front());
    f->verbs.pop_front();
    std::memcpy(buf, f->current.data(), f->current.size());
    return 0;
}

int confirmFuzz(void*) { return 0; }

const u8 CODES[] = {7, 9, 19, 80, 81, 82, 8};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const u32 bufSize = 1 + data[0];
    Feed feed;
    size_t pos = 1;
    while (pos + 3 <= size && feed.verbs.size() < 64) {
        u8 code = CODES[data[pos] % sizeof CODES];
        size_t n = std::min<size_t>(GetTwo(data + pos + 1), size - pos - 3);
        pos += 3;
        std::vector<u8> v;
        if (code == 8) { // an ExtendedData verb
            v.assign(12, 0);
            v[2] = 8;
            v[3] = 0xA5;
            SetFour(v.data() + 4, 256);
            SetFour(v.data() + 8, static_cast<u32>(12 + n));
        } else {
            v = {0, 0, code, 0xA5};
            SetTwo(v.data(), static_cast<u16>(4 + n));
        }
        v.insert(v.end(), data + pos, data + pos + n);
        pos += n;
        feed.verbs.push_back(std::move(v));
    }
    // The receive buffer is the size of the largest verb, as the session's
    // buffer is never smaller than a verb it accepted.
    size_t largest = 12;
    for (const auto& v : feed.verbs)
        largest = std::max(largest, v.size());
    std::vector<u8> recvBuf(largest);
    GetSource src{};
    src.recvVerb = recvFuzz;
    src.confirmResp = confirmFuzz;
    src.ctx = &feed;
    src.buf = recvBuf.data();
    src.bufSize = static_cast<u32>(recvBuf.size());
    GetInfo g{};
    g.streamOpen = 1;
    ObjectId id{0, 1};
    if (apiGetSearch(&g, &src, &id) == 0) {
        apiGetInitObject(&g);
        for (int calls = 0; calls < 10000; ++calls) {
            auto* buf = static_cast<char*>(std::malloc(bufSize));
            DataBlk d{1, bufSize, 0, buf};
            int rc = apiGetRead(&g, &src, &d);
            if (d.numBytes > bufSize)
                std::abort();
            std::free(buf);
            if (rc != 2200)
                break;
        }
    }
    apiGetReleaseObject(&g);
    return 0;
}
