// Trace class flags and the record writers. Until the trace file and the
// error log exist, records go to standard error.
#include "runtime/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

u8 Trace[TR_CLASS_COUNT] = {};

static void writeRecord(const char* srcFile, int line, const char* fmt, va_list ap)
{
    std::fprintf(stderr, "%s(%d): ", srcFile, line);
    std::vfprintf(stderr, fmt, ap);
}

void trPrintf(const char* srcFile, int line, const char* fmt, ...)
{
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    writeRecord(srcFile, line, fmt, ap);
    va_end(ap);
    errno = saved;
}

void trLogPrintf(const char* srcFile, int line, int traceClass, const char* fmt, ...)
{
    int saved = errno;
    int cls = traceClass & ~0x8000;
    if (Trace[TR_ERROR] || (cls >= 0 && cls < TR_CLASS_COUNT && Trace[cls])) {
        va_list ap;
        va_start(ap, fmt);
        writeRecord(srcFile, line, fmt, ap);
        va_end(ap);
    }
    errno = saved;
}
