// Temporary allocator on the platform heap, with the tracked allocator's
// interface, so that modules built beside it link and run.
#include "runtime/bvtmem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

long KX_SEG_SIZE = 65384;
static bvtMemLogFn g_log = nullptr;

void* bvtMalloc(long size, const char*, int) { return size < 1 ? nullptr : malloc((size_t)size); }
void* bvtCalloc(unsigned long count, long size, const char*, int)
{
    return (size < 1 || count == 0) ? nullptr : calloc(count, (size_t)size);
}
void* bvtRealloc(void* ptr, long size, const char*, int)
{
    if (size < 1) {
        free(ptr);
        return nullptr;
    }
    return realloc(ptr, (size_t)size);
}
char* bvtStrdup(const char* str, const char*, int) { return strdup(str); }
void bvtFree(void* ptr, const char*, int) { free(ptr); }
void bvtInitMemStatics() {}
void bvtFreeMemoryList() {}
int bvtCheckMemory() { return 0; }
void bvtSetNoMemHandler(bvtNoMemFn) {}
void bvtSetAbortHandler(bvtAbortFn) {}
void bvtInitMemCheck(int) {}
void* bvtNativeMalloc(size_t size) { return malloc(size); }
void bvtNativeFree(void* ptr) { free(ptr); }
void bvtSetMemLogHook(bvtMemLogFn fn) { g_log = fn; }
