// libFuzzer target for the message catalog reader: the input is split at
// zero bytes into catalog texts for messages 1000, 1001, ...; each goes
// through the reader's checks (identifier, severity, reply characters, the
// plain format's conversions, the ordered-insert block) and, when it is
// kept, into the cache, which holds fewer records than there are texts.
// The messages are then looked up in an order the input chooses and
// formatted, plain and ordered. Texts whose arguments the harness cannot
// supply safely (positions, '*' widths, wide fields, too many conversions)
// are looked up but not formatted.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/bvtmem.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/nlsglobal.h"

namespace {

constexpr u32 kFirst = 1000;
constexpr size_t kMaxTexts = 8;
// Every argument is this text (as an int it is some number) and every
// double comes from the floating-point registers or reads those words.
char kText[64] = "text";

bool formattable(const std::string& t)
{
    size_t conversions = 0, digits = 0;
    for (char c : t) {
        if (c == '$' || c == '*')
            return false;
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        if (digits >= 3)
            return false; // a catalog's widths are small; a huge one only costs time
        if (c == '%')
            ++conversions;
    }
    return conversions <= 24;
}

void format(u32 msgNo)
{
    char out[NL_MSG_BUFFER_SIZE];
    char* a = kText;
    nlsprintf(out, msgNo, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a,
              1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5);
    if (std::strlen(out) >= NL_MSG_BUFFER_SIZE)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = kxCoreInit() == 0;
    NlsInstanceData* d = nlsGlobalObject.instData;
    if (!ready || d == nullptr)
        return 0;
    FlushNLSCache();
    d->cacheCapacity = 3;
    d->loggingOn = 0;
    d->initialised = 1;

    std::vector<std::string> texts;
    size_t start = 0;
    for (size_t i = 0; i <= size && texts.size() < kMaxTexts; ++i) {
        if (i == size || data[i] == 0) {
            texts.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
            start = i + 1;
        }
    }
    std::vector<bool> inCache(texts.size(), false);
    for (size_t n = 0; n < texts.size(); ++n) {
        NlMsgRecord* r = nlRecordFromText(kFirst + (u32)n, texts[n].c_str());
        if (r == nullptr)
            continue;
        // Into the cache as GetMsg puts a record read from the catalog: the
        // oldest goes when the cache is full.
        psMutexLock(&nls_mutex);
        u32 count = 0;
        if (NlMsgRecord* head = d->cacheHead) {
            for (NlMsgRecord* e = head->next; e != head; e = e->next)
                ++count;
            if (count + 1 >= d->cacheCapacity) {
                NlMsgRecord* tail = head->prev;
                DeleteList(tail);
                BVT_FREE(tail);
            }
        }
        AddList(r);
        psMutexUnlock(&nls_mutex);
        inCache[n] = true;
    }
    // Lookups in the input's order: cached records move to the front.
    for (size_t i = 0; i < size && i < 16; ++i) {
        size_t n = data[i] % (texts.empty() ? 1 : texts.size());
        if (n < texts.size() && inCache[n] && formattable(texts[n]))
            format(kFirst + (u32)n);
    }
    FlushNLSCache();
    return 0;
}
