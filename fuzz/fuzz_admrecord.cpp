// libFuzzer target for the administrative client's record reader and
// formatter: the reply stream of one command. Input: byte 0 the settings
// (display mode, comma or tab delimiters, a redirection, the verb size),
// the rest the reply's records, handed out in AdmCmdResp verbs of the
// chosen size, each in a receive buffer of exactly its own size. When the
// input is used up the stream goes on with verbs of 0xFF bytes, which end
// any record, table and reply, so every run ends. The reader must end with
// a return code and never read outside a verb.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "admin/kxadm.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/kxcore.h"
#include "runtime/optblock.h"
#include "runtime/util.h"

namespace {

struct Feed {
    const u8* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    size_t step = 1;
};
Feed g_feed;

int recvFuzz(SessionObject*, u8* buf)
{
    size_t n = g_feed.step;
    std::vector<u8> body;
    if (g_feed.pos < g_feed.size) {
        n = std::min(n, g_feed.size - g_feed.pos);
        body.assign(g_feed.data + g_feed.pos, g_feed.data + g_feed.pos + n);
        g_feed.pos += n;
    } else {
        body.assign(512, 0xFF);
    }
    SetTwo(buf, (u16)(body.size() + 4));
    buf[2] = 0xF1;
    buf[3] = 0xA5;
    std::memcpy(buf + 4, body.data(), body.size());
    return 0;
}

SessionObject* session()
{
    static SessionObject* sess = [] {
        kxCoreInit();
        static optionBlock opts{};
        SessionObject* s = new_SessionObject(&opts);
        if (s != nullptr) {
            s->sessRecvVerb = recvFuzz;
            s->sessSetUint8(s, SESS_SERVER_CODESET, 21);
        }
        return s;
    }();
    return sess;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SessionObject* sess = session();
    if (sess == nullptr || size < 1)
        return 0;
    u8 flags = data[0];
    adm = AdmSettings{};
    admLoop = AdmLoopState{};
    adm.quietmode = 1;
    adm.displayMode = flags & 3;
    adm.commadelim = (flags >> 2) & 1;
    adm.tabdelim = (flags >> 3) & 1;
    if ((flags >> 4) & 1)
        admLoop.redirectlevel = 0; // the redirected width, no file
    static const size_t STEPS[] = {1, 2, 7, 64, 1024, 65531, 13, 300};
    g_feed = Feed{data + 1, size - 1, 0, STEPS[(flags >> 5) & 7]};
    int rc = ProcessCommandResponse(sess);
    (void)rc;
    return 0;
}
