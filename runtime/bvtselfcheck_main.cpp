// Self-check of the core runtime: exercises each service once and reports
// what it found. Exit status 0 when every check passed.
#include <cstdio>
#include <cstring>

#include "runtime/bvtmem.h"
#include "runtime/kxcore.h"
#include "runtime/psmutex.h"

namespace {

int failures = 0;

void check(bool ok, const char* what)
{
    std::printf("%-48s %s\n", what, ok ? "ok" : "FAILED");
    if (!ok)
        ++failures;
}

} // namespace

int main()
{
    check(kxCoreInit() == 0, "core start-up");

    psMutex_t m;
    check(psMutexInit(&m, nullptr) == 0 && psMutexLock(&m) == 0 && psMutexUnlock(&m) == 0,
          "mutex wrappers (single-threaded)");

    char* text = BVT_STRDUP("tracked copy");
    check(text != nullptr && std::strcmp(text, "tracked copy") == 0, "tracked allocation");
    void* big = BVT_MALLOC(KX_SEG_SIZE + 1);
    check(big != nullptr, "large (direct) allocation");
    BVT_FREE(big);
    BVT_FREE(text);
    check(bvtCheckMemory() == 0, "allocator pool check");

    check(kxCoreCleanUp() == 0, "core clean-up");
    std::printf("%s\n", failures == 0 ? "self-check passed" : "self-check FAILED");
    return failures == 0 ? 0 : 1;
}
