// Tracked memory allocator: every long-lived allocation of the system.
// Blocks are carved from 64 KB segments kept in 128 size buckets, merged on
// release; requests larger than a segment go to the platform directly.
// Each operation takes the caller's source-file name and line for the trace
// and for every refusal line it writes.
#pragma once

#include "runtime/bvttypes.h"

// Usable bytes of a segment: larger requests become direct blocks. Read by
// bvtInitMemStatics; set it, if at all, before that.
extern long KX_SEG_SIZE;

// Sizes below 1 are refused (null and an error-log line); so is a request
// the platform cannot serve (null). Blocks are 8-byte aligned. A pointer
// passed back must be one this allocator handed out; a second release of a
// block is refused with an error-log line as long as its memory has not been
// handed out again.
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

// Not called within the system. The no-memory hook is called, with mem_mutex
// held, when the platform refuses a segment or a direct block: 1 gives up, 2
// calls the abort hook and tries again, anything else tries again.
typedef int (*bvtNoMemFn)(void);
typedef void (*bvtAbortFn)(void);
void bvtSetNoMemHandler(bvtNoMemFn fn);
void bvtSetAbortHandler(bvtAbortFn fn);
void bvtInitMemCheck(int level);
void* bvtNativeMalloc(size_t size);
void bvtNativeFree(void* ptr);

// Where the allocator's refusal, failure and listing lines go. text is one
// formatted line (or piece of a listing). Lines that belong in the error log
// come with traceClass TR_MEMORY | BVTMEM_ERRLOG; the others are trace lines
// of the class given (TR_MEMORY, TR_MEMDETAIL), sent only while that class is
// on. The hook is called with mem_mutex held, so it must not call this
// allocator nor take a lock that comes before mem_mutex. Null restores the
// default, which writes every line to standard error.
constexpr int BVTMEM_ERRLOG = 0x8000;
typedef void (*bvtMemLogFn)(int traceClass, const char* text);
void bvtSetMemLogHook(bvtMemLogFn fn);

#define BVT_MALLOC(n) bvtMalloc((n), __FILE__, __LINE__)
#define BVT_CALLOC(c, n) bvtCalloc((c), (n), __FILE__, __LINE__)
#define BVT_REALLOC(p, n) bvtRealloc((p), (n), __FILE__, __LINE__)
#define BVT_STRDUP(s) bvtStrdup((s), __FILE__, __LINE__)
#define BVT_FREE(p) bvtFree((p), __FILE__, __LINE__)
