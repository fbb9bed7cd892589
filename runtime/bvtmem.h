// Tracked memory allocator: every long-lived allocation of the system.
// Blocks are carved from 64 KB segments kept in 128 size buckets, merged on
// release; requests larger than a segment go to the platform directly.
// Each operation takes the caller's source-file name and line for the trace
// and for every refusal line it writes.
#pragma once

#include "runtime/bvttypes.h"

// Usable bytes of a segment.
extern long KX_SEG_SIZE;

void* bvtMalloc(long size, const char* srcFile, int line);
void* bvtCalloc(unsigned long count, long size, const char* srcFile, int line);
void* bvtRealloc(void* ptr, long size, const char* srcFile, int line);
char* bvtStrdup(const char* str, const char* srcFile, int line);
void bvtFree(void* ptr, const char* srcFile, int line);

// Once at core start-up, before any allocation.
void bvtInitMemStatics();
// Releases every segment and direct block at once and resets all state.
void bvtFreeMemoryList();
// Validates the whole pool (listing it under MEMDETAIL); returns 0.
int bvtCheckMemory();

// Not called within the system.
typedef int (*bvtNoMemFn)(void);
typedef void (*bvtAbortFn)(void);
void bvtSetNoMemHandler(bvtNoMemFn fn);
void bvtSetAbortHandler(bvtAbortFn fn);
void bvtInitMemCheck(int level);
void* bvtNativeMalloc(size_t size);
void bvtNativeFree(void* ptr);

// Where the allocator's refusal and failure lines go (the error log once the
// logging layer installs itself). The hook is called with mem_mutex held, so
// it must not allocate through this allocator. traceClass is the class the
// line is written under. Null restores the default (standard error).
typedef void (*bvtMemLogFn)(int traceClass, const char* text);
void bvtSetMemLogHook(bvtMemLogFn fn);

#define BVT_MALLOC(n) bvtMalloc((n), __FILE__, __LINE__)
#define BVT_CALLOC(c, n) bvtCalloc((c), (n), __FILE__, __LINE__)
#define BVT_REALLOC(p, n) bvtRealloc((p), (n), __FILE__, __LINE__)
#define BVT_STRDUP(s) bvtStrdup((s), __FILE__, __LINE__)
#define BVT_FREE(p) bvtFree((p), __FILE__, __LINE__)
