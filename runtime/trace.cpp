// Trace facility: owns the class flags, the class, aggregate and test-flag
// tables, the process's TraceObject with its process-local output streams,
// the trace destinations (the plain and the wrapping trace file included)
// and every record writer.
//
// A record never allocates: texts are built in fixed buffers on the stack.
// Every public function keeps errno as it found it.
#include "runtime/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/bvtmem.h"
#include "runtime/date.h"
#include "runtime/errlog.h"
#include "runtime/hooks.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/nlsglobal.h"
#include "runtime/optaccess.h"
#include "runtime/psmutex.h"
#include "runtime/timer.h"
#include "runtime/util.h"

u8 Trace[TR_CLASS_COUNT] = {};
TestFlagEntry trTestVec[TST_FLAG_COUNT] = {};
TraceObject* traceObj = nullptr;

const TraceClassRow ClassTable[TR_CLASS_TABLE_ROWS] = {
    {"HTRMCOMM", TR_HTRMCOMM, 1},
    {"HTRMERROR", TR_HTRMERROR, 1},
    {"ADMIN", TR_ADMIN, 0},
    {"API", TR_API, 0},
    {"AUDIT", TR_AUDIT, 0},
    {"COMM", TR_COMM, 1},
    {"COMMDETAIL", TR_COMMDETAIL, 1},
    {"COMMFULL", TR_COMMFULL, 1},
    {"COMPRESS", TR_COMPRESS, 0},
    {"CONFIG", TR_CONFIG, 0},
    {"DIRDETAIL", TR_DIRDETAIL, 0},
    {"DIROPS", TR_DIROPS, 0},
    {"KELMOR", TR_KELMOR, 1},
    {"ENTER", TR_ENTER, 0},
    {"ERROR", TR_ERROR, 0},
    {"EXIT", TR_EXIT, 0},
    {"FILELISTS", TR_FILELISTS, 0},
    {"FILEOPS", TR_FILEOPS, 0},
    {"FIOATTRIBS", TR_FIOATTRIBS, 0},
    {"FS", TR_FS, 0},
    {"GENERAL", TR_GENERAL, 0},
    {"INCR", TR_INCR, 0},
    {"INSTR", TR_INSTR, 0},
    {"INSTR_CLIENT", TR_INSTR_CLIENT, 0},
    {"INSTR_VERBOSE", TR_INSTR_VERBOSE, 0},
    {"INSTR_CLIENT_DETAIL", TR_INSTR_CLIENT_DETAIL, 0},
    {"LINK", TR_LINK, 0},
    {"MEMDETAIL", TR_MEMDETAIL, 0},
    {"MEMORY", TR_MEMORY, 0},
    {"MESSAGES", TR_MESSAGES, 0},
    {"NLS", TR_NLS, 0},
    {"NTREGISTRY", TR_NTREGISTRY, 0},
    {"PID", TR_PID, 0},
    {"POLICY", TR_POLICY, 0},
    {"PREFIX", TR_PREFIX, 0},
    {"SESSION", TR_SESSION, 0},
    {"SESSVERB", TR_SESSVERB, 0},
    {"SM", TR_SM, 0},
    {"SMSDEBUG", TR_SMSDEBUG, 0},
    {"SMVERBOSE", TR_SMVERBOSE, 0},
    {"TIMESTAMP", TR_TIMESTAMP, 0},
    {"TRUSTED", TR_TRUSTED, 0},
    {"TXN", TR_TXN, 0},
    {"VERBADMIN", TR_VERBADMIN, 0},
    {"VERBINFO", TR_VERBINFO, 0},
    {"WINUAETRAP", TR_WINUAETRAP, 0},
    {"INSTR_API", TR_INSTR_API, 0},
    {"FSPS", TR_FSPS, 0},
    {"TEST", TR_TEST, 0},
    {"STATS", TR_STATS, 0},
    {"CONFIRM", TR_CONFIRM, 0},
    {"EVENT", TR_EVENT, 0},
    {"SMLOG", TR_SMLOG, 0},
    {"DMI", TR_DMI, 0},
    {"THREAD", TR_THREAD, 0},
    {"95REGISTRY", TR_95REGISTRY, 0},
    {"EVENTLOG", TR_EVENTLOG, 0},
    {"TID", TR_TID, 0},
    {"DFS", TR_DFS, 0},
    {"API_DETAIL", TR_API_DETAIL, 0},
};

const TraceAggrRow AggrTable[TR_AGGR_TABLE_ROWS] = {
    {"ALLCOMM", "COMM HTRMCOMM KELMOR HTRMERROR"},
    {"ALLSESS", "SESSION VERBINFO SESSVERB VERBADMIN"},
    {"ALLFILE", "DIROPS FILEOPS FIOATTRIBS"},
    {"ALLBACK", "INCR TXN POLICY"},
    {"ALLPROC", "ALLBACK ALLFILE ALLSESS"},
    {"NETWARE", "SMSDEBUG"},
    {"SERVICE", "ALL -NLS -COMMDETAIL -COMMFULL -DIRDETAIL -MEMORY -MEMDETAIL"},
    {"DEVELOP", "SERVICE -TIMESTAMP"},
    {"OPTIONS", "CONFIG"},
    {"PERFORM", "CONFIG STATS INSTR_CLIENT_DETAIL"},
};

const TestClassRow TestClassTable[TR_TEST_TABLE_ROWS] = {
    {"NONE", TST_NONE},
    {"NODATA", TST_NODATA},
    {"BUMPDAYS", TST_BUMPDAYS},
    {"KXTASTOP", TST_KXTASTOP},
    {"CLIENTSTOP", TST_CLIENTSTOP},
    {"RC2FILE", TST_RC2FILE},
    {"ENDTXN", TST_ENDTXN},
    {"NODETACH", TST_NODETACH},
    {"RETURNRC", TST_RETURNRC},
    {"RETURNRC", TST_RETURNRC},
    {"DISABLENQR", TST_DISABLENQR},
    {"CONFIRMBYTES", TST_CONFIRMBYTES},
    {"CONFIRMREADS", TST_CONFIRMREADS},
    {"CONFIRMINIT", TST_CONFIRMINIT},
    {"CONFIRMOBJTIME", TST_CONFIRMOBJTIME},
    {"CONFIRMTXNTIME", TST_CONFIRMTXNTIME},
    {"NOREADBUFF", TST_NOREADBUFF},
    {"PERFORMANCE", TST_PERFORMANCE},
    {"RANDOM", TST_RANDOM},
    {"CONTINUERESTORE", TST_CONTINUERESTORE},
    {"NOSIGMASK", TST_NOSIGMASK},
    {"WEBEVENTLOG", TST_WEBEVENTLOG},
    {"DISPLAYNATIVECP", TST_DISPLAYNATIVECP},
    {"DISABLENONBLOCKING", TST_DISABLENONBLOCKING},
    {"POLLDELAYTIME", TST_POLLDELAYTIME},
    {"USESPX", TST_USESPX},
    {"ALLOWNETBIOS", TST_ALLOWNETBIOS},
    {"ALLOWNAMEDPIPES", TST_ALLOWNAMEDPIPES},
    {"MAXTCPRECVSIZE", TST_MAXTCPRECVSIZE},
    {"AGENTTIMEOUT", TST_AGENTTIMEOUT},
    {"USEOEMCODEPAGE", TST_USEOEMCODEPAGE},
    {"EXCLUDENETWORKFS", TST_EXCLUDENETWORKFS},
    {"EXCLUDEREMOVABLEFS", TST_EXCLUDEREMOVABLEFS},
    {"CADTCPPORT", TST_CADTCPPORT},
    {"ASCIIOBJNAMES", TST_ASCIIOBJNAMES},
    {"EBCDICOBJNAMES", TST_EBCDICOBJNAMES},
    {"SENDVERBSIZE", TST_SENDVERBSIZE},
    {"IGNORESOCKETS", TST_IGNORESOCKETS},
    {"DIAGENTTCPPORT", TST_DIAGENTTCPPORT},
    {"INSTALLCONSOLE", TST_INSTALLCONSOLE},
    {"OEMNLSREPOS", TST_OEMNLSREPOS},
    {"ANSINLSREPOS", TST_ANSINLSREPOS},
    {"OEMLOGMSGS", TST_OEMLOGMSGS},
    {"ANSILOGMSGS", TST_ANSILOGMSGS},
    {"OEMDISPLAY", TST_OEMDISPLAY},
    {"ANSIDISPLAY", TST_ANSIDISPLAY},
    {"PERFMON", TST_PERFMON},
    {"LONGNAME", TST_LONGNAME},
};

namespace {

// Catalog messages of this module.
constexpr int MSG_UNKNOWN_CLASS = 1823;
constexpr int MSG_DEST_TOO_LONG = 1824;
constexpr int MSG_CLOSE_FAILED = 1825;
constexpr int MSG_OPEN_FAILED = 1826;
constexpr int MSG_WRITE_FAILED = 1830;
constexpr int MSG_STATUS_ON = 11230;
constexpr int MSG_STATUS_OFF = 11231;
constexpr int MSG_STATUS_ALL = 11232;
constexpr int MSG_STATUS_CLASS_ON = 11233;
constexpr int MSG_STATUS_CLASS_OFF = 11234;
constexpr int MSG_QUERY_HEAD = 11284;
constexpr int MSG_QUERY_NONE = 11285;
constexpr int MSG_DEST_STDERR = 11286;
constexpr int MSG_DEST_STDOUT = 11287;
constexpr int MSG_DEST_FILE = 11288;
constexpr int MSG_OPENED_AT = 11289;
constexpr int MSG_MAX_KB = 11339;
constexpr int MSG_ELAPSED = 20279;
constexpr int MSG_VERSION = 21335;

// The client's version, release, level and sublevel in message 21335.
constexpr int CLIENT_VERSION = 3;
constexpr int CLIENT_RELEASE = 1;
constexpr int CLIENT_LEVEL = 0;
constexpr int CLIENT_SUBLEVEL = 8;

// Catalog messages at and above this number are trace and log texts; below
// it they are messages to the user.
constexpr int LOG_TEXTS_FROM_MSGNO = 10000;

// Client types that name the thread line of the TID prefix.
constexpr u32 CLIENT_TYPE_CAD = 7;
constexpr u32 CLIENT_TYPE_AGENT = 8;

// Longest link target read for the refusal texts.
constexpr size_t LINK_TEXT_MAX = 767;

// Room of a class or test-flag token; longer names are unknown anyway.
constexpr size_t TOKEN_SIZE = 64;

constexpr size_t STAMP_SIZE = 256;

// Process-local parts of the trace object: a copy of the object in another
// process carries none of them.
FILE* g_out = nullptr;
FILE* g_route = nullptr;
trConsoleFn g_console = nullptr;
void* g_consoleCtx = nullptr;
bool g_testFlagsCleared = false;

// True while g_out is a file that this process created. Only such a file (or
// an empty one) may be turned into a wrapping trace file when it has no
// header; it is still open when that is decided, so its identity cannot
// have passed to another file.
bool g_outCreated = false;

struct ErrnoKeeper {
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

u32 currentTid() { return (u32)gettid(); }

bool classOn(int traceClass)
{
    int c = traceClass & ~TR_CLASS_LOG_BIT;
    return c >= 0 && c < TR_CLASS_COUNT && Trace[c];
}

// The caller's module name: srcFile without its directories.
const char* moduleName(const char* srcFile)
{
    if (!srcFile)
        return "";
    const char* slash = std::strrchr(srcFile, '/');
    return slash ? slash + 1 : srcFile;
}

size_t textLength(int n, size_t size)
{
    if (n < 0)
        return 0;
    return (size_t)n < size ? (size_t)n : size - 1;
}

// ---- Services of other modules ----

static_assert(TR_RECORD_SIZE >= NL_MSG_BUFFER_SIZE, "a record holds any catalog text");

// Formats catalog message msgNo into out (TR_RECORD_SIZE bytes); the length
// of the text, 0 when the message is missing.
int formatMsg(char* out, int msgNo, va_list ap)
{
    out[0] = '\0';
    nlvsprintf(out, (u32)msgNo, ap);
    return (int)std::strlen(out);
}

int formatMsgV(char* out, int msgNo, ...)
{
    va_list ap;
    va_start(ap, msgNo);
    int n = formatMsg(out, msgNo, ap);
    va_end(ap);
    return n;
}

// Passes a text to the message layer's severity-E output (standard output
// when it has none).
void showSeverityE(const char* text)
{
    NlsOutputFn fn = getNlsGlobalObjectHandle()->callbacks[NL_SEV_E];
    if (fn) {
        fn(text);
    } else {
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
}

// The local date and time of now in the locale's formats (dateFmt).
void dateTimeTexts(const struct timeval* now, char date[DATE_TEXT_SIZE], char time[DATE_TEXT_SIZE])
{
    struct tm tm;
    time_t t = now->tv_sec;
    localtime_r(&t, &tm);
    nfDate d;
    dateConvert(&tm, &d);
    dateFmt(&d, date, time);
}

[[noreturn]] void cleanUpAndExit()
{
    kxCoreCleanUp();
    std::exit(1);
}

// ---- Output ----

u32 outKindOf(FILE* stream)
{
    if (!stream)
        return TR_OUT_NONE;
    if (stream == stdout)
        return TR_OUT_STDOUT;
    if (stream == stderr)
        return TR_OUT_STDERR;
    return TR_OUT_FILE;
}

bool isFileStream(FILE* stream) { return stream && stream != stdout && stream != stderr; }

bool consoleActive() { return traceObj && traceObj->consoleActive && g_console; }

// Builds the stamp of a record into out: the new-thread line when TID is on
// and another thread wrote the last record, then the date and time, process
// and thread prefixes and ": " when any of them was written.
size_t buildStamp(char* out, size_t size)
{
    size_t used = 0;
    auto add = [&](int n) { used += textLength(n, size - used); };
    // The thread is asked for only while TID is on.
    u32 tid = Trace[TR_TID] ? currentTid() : 0;
    if (Trace[TR_TID] && traceObj && tid != traceObj->lastTid) {
        u32 type = optAccessClientType();
        const char* kind = type == CLIENT_TYPE_CAD ? "CAD    " : type == CLIENT_TYPE_AGENT ? "Agent  " : "       ";
        // No thread anchor exists in any deliverable: the label is "New" and
        // the thread's number 0.
        add(std::snprintf(out + used, size - used, "\n%32s%s%s%d%s\n", "New", " thread ", kind, 0,
                          "================>"));
    }
    if (Trace[TR_TID] && traceObj)
        traceObj->lastTid = tid;
    bool any = false;
    if (Trace[TR_TIMESTAMP]) {
        struct timeval now;
        GetTod(&now);
        char date[DATE_TEXT_SIZE] = "", time[DATE_TEXT_SIZE] = "";
        dateTimeTexts(&now, date, time);
        add(std::snprintf(out + used, size - used, "%s %s.%04lu ", date, time,
                          (unsigned long)(now.tv_usec / 1000)));
        any = true;
    }
    if (Trace[TR_PID]) {
        add(std::snprintf(out + used, size - used, "[%.6u] ", (unsigned)getpid()));
        any = true;
    }
    if (Trace[TR_TID]) {
        add(std::snprintf(out + used, size - used, "[%u] ", tid));
        any = true;
    }
    if (any)
        add(std::snprintf(out + used, size - used, ": "));
    return used;
}

// The position of the wrapping file f, taken from its descriptor: another
// process (the trusted agent) may write to the same file through its own
// stream on a copy of the descriptor and leave the shared offset behind its
// record. The stream is set there. -1 on failure.
off_t sharedPosition(FILE* f)
{
    if (std::fflush(f) != 0)
        return -1;
    off_t pos = lseek(fileno(f), 0, SEEK_CUR);
    if (pos < 0 || fseeko(f, pos, SEEK_SET) != 0)
        return -1;
    return pos;
}

// Stores the newest record's end in the header of the wrapping file f.
bool writeHeaderEnd(FILE* f, long end)
{
    char field[24]; // any offset; the header holds 12 characters of it
    std::snprintf(field, sizeof field, "%-12lu", (unsigned long)end);
    return pwrite(fileno(f), field, TR_WRAP_END_LEN, TR_WRAP_END_AT) == (ssize_t)TR_WRAP_END_LEN;
}

// A failed write to the trace file: the file is closed, the trace goes back
// to standard error, and the user is told.
void writeFailed()
{
    char name[TR_FILE_NAME_SIZE];
    std::snprintf(name, sizeof name, "%s", traceObj ? traceObj->fileName : "");
    FILE* f = g_out;
    g_out = nullptr;
    if (isFileStream(f))
        std::fclose(f);
    trReset();
    nlprintf(MSG_WRITE_FAILED, name);
}

// Writes stamp and text to the destination: the console, standard output
// (when allowed; also for standard error), a plain file or a wrapping file,
// where the end marker follows the newest record and is overwritten by the
// next. The bytes written, 0 when none.
int outWrite(const char* stamp, size_t stampLen, const char* text, size_t textLen)
{
    if (!traceObj) {
        // Before the trace is set up, records go to standard error.
        std::fwrite(stamp, 1, stampLen, stderr);
        std::fwrite(text, 1, textLen, stderr);
        std::fflush(stderr);
        return (int)(stampLen + textLen);
    }
    if (consoleActive()) {
        int rc = 0;
        if (stampLen)
            rc = g_console(TR_CONSOLE_TEXT, stamp, g_consoleCtx);
        if (rc == 0)
            g_console(TR_CONSOLE_TEXT, text, g_consoleCtx);
        return (int)(stampLen + textLen);
    }
    FILE* f = g_out;
    if (!f)
        return 0;
    if (!isFileStream(f)) {
        if (!traceObj->stdoutAllowed)
            return 0;
        std::fwrite(stamp, 1, stampLen, stdout);
        std::fwrite(text, 1, textLen, stdout);
        std::fflush(stdout);
        return (int)(stampLen + textLen);
    }
    bool ok;
    if (traceObj->wrapMode) {
        long end = ckwrap((long)(stampLen + textLen));
        ok = end >= 0;
        if (ok) {
            std::fwrite(stamp, 1, stampLen, f);
            std::fwrite(text, 1, textLen, f);
            std::fputs(TR_WRAP_END_MARK, f);
            ok = std::fflush(f) == 0 && !std::ferror(f) && fseeko(f, end, SEEK_SET) == 0;
        }
    } else {
        std::fwrite(stamp, 1, stampLen, f);
        std::fwrite(text, 1, textLen, f);
        ok = std::fflush(f) == 0 && !std::ferror(f);
    }
    if (!ok) {
        writeFailed();
        return 0;
    }
    return (int)(stampLen + textLen);
}

// One record of a writer: the elapsed-time line under INSTR, then the stamp,
// the source position under PREFIX and the text.
int writeRecord(const char* srcFile, int line, const char* text, size_t textLen, u32 timeForm)
{
    if (Trace[TR_INSTR])
        trPrintTime(timeForm);
    char stamp[STAMP_SIZE];
    size_t used = buildStamp(stamp, sizeof stamp);
    if (Trace[TR_PREFIX])
        used += textLength(std::snprintf(stamp + used, sizeof stamp - used, "%-10s(%4u): ", moduleName(srcFile),
                                         (unsigned)line),
                           sizeof stamp - used);
    return outWrite(stamp, used, text, textLen);
}

// Whether a writer's record has somewhere to go; before the trace is set
// up every record goes to standard error.
bool canTrace() { return !traceObj || (g_out && trCanOutPut()); }

// A message text written as a stamped record (the destination's own
// records of trBegin and trQuery); nothing for a missing message.
void recordMsg(int msgNo, ...)
{
    char text[TR_RECORD_SIZE];
    va_list ap;
    va_start(ap, msgNo);
    int n = formatMsg(text, msgNo, ap);
    va_end(ap);
    if (n == 0)
        return;
    char stamp[STAMP_SIZE];
    size_t used = buildStamp(stamp, sizeof stamp);
    outWrite(stamp, used, text, (size_t)n);
}

void plainMsg(int msgNo, ...)
{
    char text[TR_RECORD_SIZE];
    va_list ap;
    va_start(ap, msgNo);
    int n = formatMsg(text, msgNo, ap);
    va_end(ap);
    if (n > 0)
        outWrite("", 0, text, (size_t)n);
}

// The text with the source position in front when PREFIX is on, cut to the
// buffer: the form in which the logging writers append to the error log.
void logText(char* out, size_t size, const char* srcFile, int line, const char* text)
{
    size_t used = 0;
    if (Trace[TR_PREFIX])
        used = textLength(std::snprintf(out, size, "%-10s(%4u): ", moduleName(srcFile), (unsigned)line), size);
    size_t n = std::strlen(text);
    if (n > size - 1 - used)
        n = size - 1 - used;
    std::memcpy(out + used, text, n);
    out[used + n] = '\0';
}

// ---- Class lists ----

void recomputeComm()
{
    if (!traceObj)
        return;
    u32 comm = 0;
    for (const TraceClassRow& r : ClassTable)
        if (r.comm && Trace[r.code])
            comm = 1;
    traceObj->commTracing = comm;
}

void bumpSeq()
{
    if (traceObj)
        ++traceObj->seqNum;
}

// Next blank-separated token of *cursor, upper-cased; false at the end.
bool nextToken(const char** cursor, char* out, size_t size)
{
    char* p = const_cast<char*>(*cursor);
    GetToken(&p, out, size);
    *cursor = p;
    if (!out[0])
        return false;
    StrUpper(out);
    return true;
}

// ---- Opening a trace file ----

bool sameFile(const struct stat* a, const struct stat& b) { return a && a->st_dev == b.st_dev && a->st_ino == b.st_ino; }

// Opens name without following a symbolic link, creating it (mode 0666
// before the umask) when it does not exist. *created tells which happened.
int openNoFollow(const char* name, int flags, bool* created)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(name, flags | O_NOFOLLOW);
        if (fd >= 0) {
            *created = false;
            return fd;
        }
        if (errno != ENOENT)
            return -1;
        fd = open(name, flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

bool writeAt(int fd, const char* text, size_t len, off_t at)
{
    return pwrite(fd, text, len, at) == (ssize_t)len;
}

bool writeHeader(int fd, u32 max)
{
    char header[TR_WRAP_HEADER_LEN + 1];
    std::snprintf(header, sizeof header, "%s  35          %-10lu\n", TR_WRAP_MARK, (unsigned long)max);
    return writeAt(fd, header, TR_WRAP_HEADER_LEN, 0);
}

// A decimal header field: digits, then only blanks. False for anything else.
bool readNumberField(int fd, off_t at, size_t len, unsigned long* value)
{
    char field[16] = {};
    if (pread(fd, field, len, at) != (ssize_t)len)
        return false;
    size_t i = 0;
    unsigned long v = 0;
    while (i < len && field[i] >= '0' && field[i] <= '9') {
        v = v * 10 + (unsigned long)(field[i] - '0');
        ++i;
    }
    if (i == 0)
        return false;
    for (; i < len; ++i)
        if (field[i] != ' ' && field[i] != '\n')
            return false;
    *value = v;
    return true;
}

// Prepares an open file as a wrapping trace file of maximum max; the offset
// at which writing continues, or -1 when the file may not be used. ours is
// the file this process created and still has open, or null.
off_t prepareWrapFile(int fd, const struct stat* ours, u32 max)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    char head[TR_WRAP_END_AT] = {};
    ssize_t got = pread(fd, head, sizeof head, 0);
    bool recreate = false;
    off_t pos = TR_WRAP_HEADER_LEN;
    if (got >= (ssize_t)TR_WRAP_MARK_LEN && std::memcmp(head, TR_WRAP_MARK, TR_WRAP_MARK_LEN) == 0) {
        unsigned long stored = 0;
        bool known = readNumberField(fd, TR_WRAP_MAX_AT, TR_WRAP_MAX_LEN, &stored);
        if (known && stored >= TR_WRAP_MIN_STORED && stored <= max && (u64)st.st_size <= max) {
            char field[TR_WRAP_MAX_LEN + 2];
            std::snprintf(field, sizeof field, "%-10lu\n", (unsigned long)max);
            if (!writeAt(fd, field, TR_WRAP_MAX_LEN + 1, TR_WRAP_MAX_AT))
                return -1;
            // The newest record's end is trusted only where a record can end.
            unsigned long end = 0;
            if (readNumberField(fd, TR_WRAP_END_AT, TR_WRAP_END_LEN, &end) && end > (unsigned long)TR_WRAP_HEADER_LEN &&
                end <= (u64)st.st_size && end <= max)
                pos = (off_t)end;
        } else {
            recreate = true;
        }
    } else {
        // Not a trace file: only an empty file or one this process created
        // is turned into one; any other file is left as it is.
        if (st.st_size != 0 && !sameFile(ours, st))
            return -1;
        if ((u64)st.st_size <= max) {
            if (!writeHeader(fd, max))
                return -1;
        } else {
            recreate = true;
        }
    }
    if (recreate && (ftruncate(fd, 0) != 0 || !writeHeader(fd, max)))
        return -1;
    return pos;
}

// Opens name as the trace file, wrapping or appending; null when it cannot
// be used. *created tells whether this call made the file.
FILE* openTraceFile(const char* name, bool wrap, u32 max, const struct stat* ours, bool* created)
{
    int fd = openNoFollow(name, wrap ? O_RDWR : (O_WRONLY | O_APPEND), created);
    if (fd < 0)
        return nullptr;
    FILE* f = nullptr;
    if (wrap) {
        off_t pos = *created ? TR_WRAP_HEADER_LEN : prepareWrapFile(fd, ours, max);
        if (*created && !writeHeader(fd, max))
            pos = -1;
        if (pos >= 0 && (f = fdopen(fd, "r+")) != nullptr && fseeko(f, pos, SEEK_SET) != 0) {
            std::fclose(f);
            return nullptr;
        }
    } else {
        f = fdopen(fd, "a");
    }
    if (!f) {
        close(fd);
        return nullptr;
    }
    fchmod(fd, 0666);
    return f;
}

void showf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void showf(const char* fmt, ...)
{
    char text[TR_RECORD_SIZE];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    showSeverityE(text);
}

// A symbolic link named as the trace file: the link is replaced and the
// process ends. Returns only when name is no link.
void refuseSymlink(const char* name)
{
    struct stat st;
    if (lstat(name, &st) != 0) {
        if (errno == ENOENT)
            return;
        char text[TR_DEST_MAX + 64];
        std::snprintf(text, sizeof text, "Error doing lstat on %s", name);
        std::perror(text);
        cleanUpAndExit();
    }
    if (!S_ISLNK(st.st_mode))
        return;
    char target[LINK_TEXT_MAX + 1];
    ssize_t n = readlink(name, target, LINK_TEXT_MAX);
    if (n < 0) {
        showf("Error reading symbolic link to %s '%s'\n", "trace file", name);
        cleanUpAndExit();
    }
    target[n] = '\0';
    char text[TR_RECORD_SIZE];
    std::snprintf(text, sizeof text, "Error writing to %s '%s' - file is a symbolic link to '%s'\n", "trace file", name,
                  target);
    showSeverityE(text);
    if (unlink(name) == 0) {
        LogMsg(text);
        std::snprintf(text, sizeof text, "Deleting symlink %s\n", name);
        showSeverityE(text);
        LogMsg(text);
    } else {
        showf("Error deleting symbolic link '%s'\n", name);
    }
    cleanUpAndExit();
}

void closeCurrentFile()
{
    if (isFileStream(g_out))
        std::fclose(g_out);
    g_out = nullptr;
    g_outCreated = false;
}

void setOut(FILE* stream, bool created = false)
{
    g_out = stream;
    g_outCreated = created;
    if (traceObj)
        traceObj->outKind = outKindOf(stream);
}

// The destination token (already unquoted) applied under the lock.
int beginDestination(const char* dest)
{
    TraceObject* t = traceObj;
    bool isFile = false;
    if (strcasecmp(dest, "CONSOLE") == 0) {
        closeCurrentFile();
        if (g_console)
            t->consoleActive = g_console(TR_CONSOLE_OPEN, "", g_consoleCtx) == 0 ? 1 : 0;
        dest = "";
    } else if (std::strcmp(dest, "STDOUT") == 0) {
        closeCurrentFile();
        t->wrapMode = 0;
        setOut(stdout);
        recordMsg(MSG_DEST_STDOUT);
    } else if (dest[0]) {
        isFile = true;
        // The current file stays open until the new one is open, so that a
        // file this process created keeps its identity while it is judged.
        FILE* old = g_out;
        struct stat oldSt;
        bool haveOld = isFileStream(old) && g_outCreated && fstat(fileno(old), &oldSt) == 0;
        setOut(nullptr);
        refuseSymlink(dest);
        bool created = false;
        FILE* f = openTraceFile(dest, t->wrapMode != 0, t->maxSize, haveOld ? &oldSt : nullptr, &created);
        if (isFileStream(old))
            std::fclose(old);
        if (!f) {
            nlprintf(MSG_OPEN_FAILED, dest);
            trReset();
            return 0;
        }
        setOut(f, created);
        // Named at once, so that a failing first write can name it.
        std::snprintf(t->fileName, sizeof t->fileName, "%s", dest);
        if (t->maxSet) {
            t->tracingOn = 1;
            Trace[TR_TIMESTAMP] = 1;
            Trace[TR_PREFIX] = 1;
        }
        // A write that fails resets the trace: the rest is not written.
        recordMsg(MSG_DEST_FILE, dest);
        if (g_out == f)
            recordMsg(MSG_MAX_KB, (unsigned)(t->maxSize >> 10));
        if (g_out == f) {
            struct timeval now;
            GetTod(&now);
            char date[DATE_TEXT_SIZE] = "", time[DATE_TEXT_SIZE] = "";
            dateTimeTexts(&now, date, time);
            recordMsg(MSG_OPENED_AT, date, time);
        }
        if (g_out != f)
            return 0;
    }
    if (!dest[0]) {
        closeCurrentFile();
        setOut(stderr);
        recordMsg(MSG_DEST_STDERR);
    }
    t->tracingOn = 1;
    recordMsg(MSG_VERSION, CLIENT_VERSION, CLIENT_RELEASE, CLIENT_LEVEL, CLIENT_SUBLEVEL, " ");
    std::snprintf(t->fileName, sizeof t->fileName, "%s", isFile ? dest : "");
    return 0;
}

} // namespace

// ---- Set-up and state ----

int new_TraceObject()
{
    ErrnoKeeper keep;
    if (traceObj)
        return RC_OK;
    TraceObject* t = static_cast<TraceObject*>(BVT_CALLOC(1, sizeof(TraceObject)));
    if (!t)
        return RC_NO_MEMORY;
    int shared = PTHREAD_PROCESS_SHARED;
    psMutexInit(&t->lock, &shared);
    t->lastTid = currentTid();
    t->clockRestart = 1;
    t->firstEnable = 1;
    t->stdoutAllowed = 1;
    t->outKind = TR_OUT_NONE;
    g_out = nullptr;
    g_route = nullptr;
    traceObj = t;
    return RC_OK;
}

void delete_TraceObject()
{
    ErrnoKeeper keep;
    std::memset(Trace, 0, sizeof Trace);
    if (!traceObj)
        return;
    psMutexDestroy(&traceObj->lock);
    BVT_FREE(traceObj);
    traceObj = nullptr;
    g_out = nullptr;
    g_outCreated = false;
    g_route = nullptr;
}

TraceObject* getGlobalTraceObject() { return traceObj; }
int isTraceInitialized() { return traceObj ? 1 : 0; }
FILE* trGet() { return g_out; }

void trSet(FILE* stream)
{
    ErrnoKeeper keep;
    setOut(stream);
}

void trReset()
{
    ErrnoKeeper keep;
    for (int c = 0; c < TR_CLASS_COUNT; ++c) {
        Trace[c] = (c == TR_TIMESTAMP || c == TR_PREFIX) ? 1 : 0;
        SwitchProcess(0);
    }
    if (!traceObj)
        return;
    setOut(stderr);
    traceObj->fileName[0] = '\0';
    ++traceObj->seqNum;
    traceObj->wrapMode = 0;
    traceObj->maxSize = 0;
    traceObj->maxSet = 0;
    recomputeComm();
}

int trEnable(const char* list)
{
    ErrnoKeeper keep;
    if (traceObj && traceObj->firstEnable) {
        traceObj->firstEnable = 0;
        Trace[TR_TIMESTAMP] = 1;
        Trace[TR_PREFIX] = 1;
    }
    int rc = ResolveName(list, 1);
    recomputeComm();
    bumpSeq();
    if (traceObj)
        traceObj->tracingOn = 1;
    return rc;
}

int trProcTestFlags(const char* list)
{
    ErrnoKeeper keep;
    if (!g_testFlagsCleared) {
        std::memset(trTestVec, 0, sizeof trTestVec);
        g_testFlagsCleared = true;
    }
    const char* cursor = list ? list : "";
    char token[TOKEN_SIZE];
    while (nextToken(&cursor, token, sizeof token)) {
        u32 value = 0;
        if (char* colon = std::strchr(token, ':')) {
            *colon = '\0';
            value = (u32)std::strtoul(colon + 1, nullptr, 10);
        }
        if (std::strcmp(token, "ALL") == 0) {
            for (int c = 1; c < TST_FLAG_COUNT; ++c)
                trTestVec[c] = {1, value};
            continue;
        }
        int code = -1;
        for (const TestClassRow& r : TestClassTable)
            if (std::strcmp(r.name, token) == 0) {
                code = r.code;
                break;
            }
        if (code < 0) {
            std::fprintf(stderr, "Trace flag: '%s' not a valid trace flag\n", token);
            return -1;
        }
        trTestVec[code] = {1, value};
    }
    bumpSeq();
    return 0;
}

int trBegin(const char* destination)
{
    ErrnoKeeper keep;
    const char* text = destination ? destination : "";
    if (std::strlen(text) > TR_DEST_MAX) {
        nlprintf(MSG_DEST_TOO_LONG);
        return -1;
    }
    char dest[TR_DEST_MAX + 1];
    char* cursor = const_cast<char*>(text);
    int qrc = GetQuotedToken(&cursor, dest, sizeof dest);
    // A file name must fit the object's name field, which the trusted agent
    // shares; a longer one is refused as a too long destination.
    if (qrc == RC_OK && std::strlen(dest) >= TR_FILE_NAME_SIZE) {
        nlprintf(MSG_DEST_TOO_LONG);
        return -1;
    }
    if (!traceObj)
        return 0;
    psMutexLock(&traceObj->lock);
    int rc = 0;
    if (qrc != RC_OK) {
        // An unclosed or stray quote names no file that could be meant.
        closeCurrentFile();
        nlprintf(MSG_OPEN_FAILED, text);
        trReset();
    } else {
        rc = beginDestination(dest);
    }
    psMutexUnlock(&traceObj->lock);
    return rc;
}

void trMaxLen(i32 bytes)
{
    ErrnoKeeper keep;
    if (!traceObj || bytes <= 0 || traceObj->maxSet)
        return;
    traceObj->maxSize = (u32)bytes;
    traceObj->wrapMode = 1;
    traceObj->maxSet = 1;
    if (traceObj->outKind == TR_OUT_FILE && traceObj->fileName[0]) {
        char name[TR_FILE_NAME_SIZE];
        std::snprintf(name, sizeof name, "%s", traceObj->fileName);
        psMutexLock(&traceObj->lock);
        beginDestination(name);
        psMutexUnlock(&traceObj->lock);
    }
}

void trClose()
{
    ErrnoKeeper keep;
    if (!traceObj)
        return;
    FILE* f = g_out;
    bool wrap = traceObj->wrapMode != 0;
    char name[TR_FILE_NAME_SIZE];
    std::snprintf(name, sizeof name, "%s", traceObj->fileName);
    trReset();
    if (g_console && traceObj->consoleActive)
        g_console(TR_CONSOLE_CLOSE, "", g_consoleCtx);
    traceObj->consoleActive = 0;
    if (isFileStream(f)) {
        if (wrap && sharedPosition(f) >= 0)
            std::fputs(TR_WRAP_CLOSE_MARK, f);
        std::fflush(f);
        if (std::fclose(f) != 0)
            nlprintf(MSG_CLOSE_FAILED, name);
    }
}

void trStartTracing()
{
    if (traceObj)
        traceObj->tracingOn = 1;
}

void trStopTracing()
{
    if (traceObj)
        traceObj->tracingOn = 0;
}

int trGetTraceState() { return traceObj ? (int)traceObj->tracingOn : 0; }

void trSetNoStdout()
{
    if (traceObj)
        traceObj->stdoutAllowed = 0;
}

int trIsCommTracingEnabled() { return traceObj ? (int)traceObj->commTracing : 0; }

int trCanOutPut()
{
    TraceObject* t = traceObj;
    if (!t || !t->tracingOn)
        return 0;
    return (t->stdoutAllowed || consoleActive() || isFileStream(g_out)) ? 1 : 0;
}

void trStatus(char letter)
{
    ErrnoKeeper keep;
    if (!trCanOutPut())
        return;
    switch (letter) {
    case 'e':
    case 'f': {
        u8 wanted = letter == 'e' ? 1 : 0;
        nlprintf(letter == 'e' ? MSG_STATUS_ON : MSG_STATUS_OFF);
        for (const TraceClassRow& r : ClassTable)
            if ((Trace[r.code] ? 1 : 0) == wanted)
                std::printf("          %s\n", r.name);
        break;
    }
    case 'g':
        nlprintf(MSG_STATUS_ALL);
        for (int c = 0; c < TR_CLASS_COUNT; ++c) {
            nlprintf(Trace[c] ? MSG_STATUS_CLASS_ON : MSG_STATUS_CLASS_OFF, FindClassByCode(c, ClassTable));
            std::fputs(c % 2 ? "\n" : "        ", stdout);
        }
        std::fputs("\n", stdout);
        break;
    default:
        return;
    }
    std::fflush(stdout);
}

void trQuery()
{
    ErrnoKeeper keep;
    if (!trCanOutPut())
        return;
    recordMsg(MSG_QUERY_HEAD);
    bool first = true;
    for (const TraceClassRow& r : ClassTable) {
        if (!Trace[r.code])
            continue;
        char text[TOKEN_SIZE];
        std::snprintf(text, sizeof text, first ? "\n  %s" : ", %s", r.name);
        OutTrMessage(text);
        first = false;
    }
    if (first) {
        plainMsg(MSG_QUERY_NONE);
        return;
    }
    OutTrMessage("\n\n");
    switch (traceObj->outKind) {
    case TR_OUT_STDERR:
        plainMsg(MSG_DEST_STDERR);
        break;
    case TR_OUT_STDOUT:
        plainMsg(MSG_DEST_STDOUT);
        break;
    case TR_OUT_FILE:
        plainMsg(MSG_DEST_FILE, traceObj->fileName);
        break;
    default:
        break;
    }
}

void trInstallConsoleCallback(trConsoleFn fn, void* ctx)
{
    g_console = fn;
    g_consoleCtx = ctx;
}

void trRouteErrToFile(FILE* stream)
{
    g_route = stream;
    if (traceObj)
        traceObj->routeSet = stream ? 1 : 0;
}

const char* trGetTraceFileName() { return traceObj ? traceObj->fileName : ""; }
u16 trGetSeqNum() { return traceObj ? traceObj->seqNum : 0; }

void trSetSeqNum(u16 seq)
{
    if (traceObj)
        traceObj->seqNum = seq;
}

// ---- Writing ----

void trPrintf(const char* srcFile, int line, const char* fmt, ...)
{
    ErrnoKeeper keep;
    if (!canTrace())
        return;
    char text[TR_RECORD_SIZE];
    va_list ap;
    va_start(ap, fmt);
    size_t n = textLength(std::vsnprintf(text, sizeof text, fmt, ap), sizeof text);
    va_end(ap);
    writeRecord(srcFile, line, text, n, 0);
}

int trTracePoint(const char* srcFile, int line, int traceClass, const char* fmt, ...)
{
    ErrnoKeeper keep;
    if (!classOn(traceClass) || !canTrace())
        return 0;
    char text[TR_RECORD_SIZE];
    va_list ap;
    va_start(ap, fmt);
    size_t n = textLength(std::vsnprintf(text, sizeof text, fmt, ap), sizeof text);
    va_end(ap);
    return writeRecord(srcFile, line, text, n, 0);
}

void trLogPrintf(const char* srcFile, int line, int traceClass, const char* fmt, ...)
{
    ErrnoKeeper keep;
    char text[TR_RECORD_SIZE];
    va_list ap;
    va_start(ap, fmt);
    size_t n = textLength(std::vsnprintf(text, sizeof text, fmt, ap), sizeof text);
    va_end(ap);
    char logged[TR_RECORD_SIZE];
    logText(logged, sizeof logged, srcFile, line, text);
    LogMsg(logged);
    if ((Trace[TR_ERROR] || classOn(traceClass)) && canTrace())
        writeRecord(srcFile, line, text, n, 0);
}

int trNlsPrintf(const char* srcFile, int line, int msgNo, ...)
{
    ErrnoKeeper keep;
    if (!canTrace())
        return 0;
    char text[TR_RECORD_SIZE];
    va_list ap;
    va_start(ap, msgNo);
    int n = formatMsg(text, msgNo, ap);
    va_end(ap);
    return n > 0 ? writeRecord(srcFile, line, text, (size_t)n, 1) : 0;
}

int trNlsTracePoint(const char* srcFile, int line, int traceClass, int msgNo, ...)
{
    ErrnoKeeper keep;
    if (!classOn(traceClass) || !canTrace())
        return 0;
    char text[TR_RECORD_SIZE];
    va_list ap;
    va_start(ap, msgNo);
    int n = formatMsg(text, msgNo, ap);
    va_end(ap);
    return n > 0 ? writeRecord(srcFile, line, text, (size_t)n, 0) : 0;
}

int trNlsvLogPrintf(const char* srcFile, int line, int traceClass, int msgNo, va_list ap)
{
    ErrnoKeeper keep;
    char text[TR_RECORD_SIZE];
    int n = formatMsg(text, msgNo, ap);
    if (n == 0)
        return 0; // a missing message writes nothing
    bool traced = Trace[TR_ERROR] || classOn(traceClass);
    if (msgNo < LOG_TEXTS_FROM_MSGNO) {
        if (g_route) {
            std::fwrite(text, 1, (size_t)n, g_route);
            std::fflush(g_route);
        }
        if (!canTrace())
            return 0;
        if (traced)
            writeRecord(srcFile, line, text, (size_t)n, 0);
        return n;
    }
    char logged[TR_RECORD_SIZE];
    logText(logged, sizeof logged, srcFile, line, text);
    int rc = LogMsg(logged);
    if (traced && canTrace())
        writeRecord(srcFile, line, text, (size_t)n, 0);
    return rc ? -rc : n;
}

int trNlsLogPrintf(const char* srcFile, int line, int traceClass, int msgNo, ...)
{
    va_list ap;
    va_start(ap, msgNo);
    int n = trNlsvLogPrintf(srcFile, line, traceClass, msgNo, ap);
    va_end(ap);
    return n;
}

int trPrint(const char* fmt, ...)
{
    ErrnoKeeper keep;
    if (!canTrace())
        return 0;
    char text[TR_RECORD_SIZE];
    va_list ap;
    va_start(ap, fmt);
    size_t n = textLength(std::vsnprintf(text, sizeof text, fmt, ap), sizeof text);
    va_end(ap);
    return outWrite("", 0, text, n);
}

int trPrintStr(const char* buffer, i32 length, u32 mode)
{
    ErrnoKeeper keep;
    if (!buffer || length <= 0 || !canTrace())
        return 0;
    if (consoleActive()) {
        char text[TR_RECORD_SIZE];
        size_t n = (size_t)length < sizeof text ? (size_t)length : sizeof text - 1;
        std::memcpy(text, buffer, n);
        text[n] = '\0';
        g_console(TR_CONSOLE_TEXT, text, g_consoleCtx);
        return length;
    }
    FILE* f = g_out;
    if (!isFileStream(f)) {
        if (!traceObj->stdoutAllowed)
            return 0;
        PrintStr(stdout, buffer, length, mode);
        std::fflush(stdout);
        return length;
    }
    if (!traceObj->wrapMode) {
        PrintStr(f, buffer, length, mode);
        if (std::fflush(f) != 0 || std::ferror(f))
            writeFailed();
        return length;
    }
    long estimate = length;
    if (mode == PS_MODE_HEX) {
        estimate = 2L * length;
    } else if (mode == PS_MODE_HEX_GROUPED) {
        estimate = 2L * length;
        if (length >= 5)
            estimate += (length - 1) / 4;
        if (length >= 33)
            estimate += (length - 1) / 32;
    }
    long end = ckwrap(estimate);
    bool ok = end >= 0;
    if (ok) {
        PrintStr(f, buffer, length, mode);
        ok = std::fflush(f) == 0 && !std::ferror(f);
    }
    if (ok) {
        // The estimate is only a guess for text that the dump shows in
        // hexadecimal: the header names the dump's real end.
        off_t real = ftello(f);
        if (real >= 0 && real != end) {
            ok = writeHeaderEnd(f, (long)real);
            end = (long)real;
        }
        ok = ok && fseeko(f, end, SEEK_SET) == 0;
    }
    if (!ok)
        writeFailed();
    return length;
}

void trLogVerb(const char*, int, int, const void*) {}
void trPrintVerb(const void*) {}

int TrId()
{
    ErrnoKeeper keep;
    char text[TOKEN_SIZE];
    std::snprintf(text, sizeof text, "%.8s(%4.4d): ", moduleName(__FILE__), __LINE__);
    return OutTrMessage(text);
}

int OutTrMessage(const char* text)
{
    ErrnoKeeper keep;
    if (!text)
        return 0;
    return outWrite("", 0, text, std::strlen(text));
}

int OutTSTrMessage(const char* text)
{
    ErrnoKeeper keep;
    if (!text)
        return 0;
    char stamp[STAMP_SIZE];
    size_t used = buildStamp(stamp, sizeof stamp);
    return outWrite(stamp, used, text, std::strlen(text));
}

long ckwrap(long bytes)
{
    ErrnoKeeper keep;
    FILE* f = g_out;
    if (!traceObj || !isFileStream(f))
        return -1;
    off_t pos = sharedPosition(f);
    if (pos < 0)
        return -1;
    off_t max = (off_t)traceObj->maxSize;
    if (pos + bytes + TR_WRAP_SLACK > max) {
        for (off_t p = pos; p < max; ++p) {
            std::fputc(' ', f);
            SwitchProcess(0);
        }
        if (std::fflush(f) != 0 || std::ferror(f))
            return -1;
        pos = TR_WRAP_RESTART;
        if (fseeko(f, pos, SEEK_SET) != 0)
            return -1;
    }
    long end = (long)pos + bytes;
    // The header is written beside the stream, which stays at pos.
    if (!writeHeaderEnd(f, end))
        return -1;
    return end;
}

void trPrintTime(u32 form)
{
    ErrnoKeeper keep;
    TraceObject* t = traceObj;
    if (!t)
        return;
    double elapsed = 0, diff = 0;
    if (t->clockRestart) {
        GetTod(&t->clockStart);
        t->prevElapsed = 0;
        t->clockRestart = 0;
    } else {
        struct timeval now;
        GetTod(&now);
        elapsed = SubTod(&now, &t->clockStart);
        diff = elapsed - t->prevElapsed;
        t->prevElapsed = elapsed;
    }
    char text[TR_RECORD_SIZE];
    if (form == 1)
        formatMsgV(text, MSG_ELAPSED, elapsed / 1000000.0, diff / 1000.0);
    else
        std::snprintf(text, sizeof text, "Time: %9.3lf sec  Diff: %9.1lf msec,\n", elapsed / 1000000.0, diff / 1000.0);
    OutTrMessage(text);
}

void trInstrReset()
{
    if (traceObj)
        traceObj->clockRestart = 1;
}

void trInstrDetailReset() { Trace[TR_INSTR_CLIENT_DETAIL] = 0; }

void trMemLogHook(int traceClass, const char* text)
{
    ErrnoKeeper keep;
    if (!text)
        return;
    bool logLine = (traceClass & TR_CLASS_LOG_BIT) != 0;
    if (logLine)
        LogMsg(text);
    if ((classOn(traceClass) || (logLine && Trace[TR_ERROR])) && canTrace()) {
        char stamp[STAMP_SIZE];
        size_t used = buildStamp(stamp, sizeof stamp);
        outWrite(stamp, used, text, std::strlen(text));
    }
}

// ---- Helpers of the tables ----

int FindSimple(const char* name, const TraceClassRow* table)
{
    if (!name || !table)
        return -1;
    for (int i = 0; i < TR_CLASS_TABLE_ROWS; ++i)
        if (std::strcmp(table[i].name, name) == 0)
            return i;
    return -1;
}

int FindAggregate(const char* name, const TraceAggrRow* table)
{
    if (!name || !table)
        return -1;
    for (int i = 0; i < TR_AGGR_TABLE_ROWS; ++i)
        if (std::strcmp(table[i].name, name) == 0)
            return i;
    return -1;
}

const char* FindClassByCode(int code, const TraceClassRow* table)
{
    if (table)
        for (int i = 0; i < TR_CLASS_TABLE_ROWS; ++i)
            if (table[i].code == code)
                return table[i].name;
    return "UNKNOWN";
}

int ResolveName(const char* list, int on)
{
    ErrnoKeeper keep;
    const char* cursor = list ? list : "";
    char token[TOKEN_SIZE];
    while (nextToken(&cursor, token, sizeof token)) {
        bool off = token[0] == '-';
        const char* name = off ? token + 1 : token;
        u8 value = (on && !off) ? 1 : 0;
        if (std::strcmp(name, "ALL") == 0) {
            for (int c = 0; c < TR_CLASS_COUNT; ++c)
                if (c != TR_TIMESTAMP && c != TR_PREFIX)
                    Trace[c] = value;
            // ALL never switches the instrumentation on.
            Trace[TR_INSTR] = 0;
            Trace[TR_INSTR_CLIENT] = 0;
            Trace[TR_INSTR_VERBOSE] = 0;
            Trace[TR_INSTR_CLIENT_DETAIL] = 0;
            continue;
        }
        int a = FindAggregate(name, AggrTable);
        if (a >= 0) {
            int rc = ResolveName(AggrTable[a].members, value);
            if (rc != 0)
                return rc;
            continue;
        }
        int row = FindSimple(name, ClassTable);
        if (row < 0) {
            nlprintf(MSG_UNKNOWN_CLASS, name);
            return -1;
        }
        Trace[ClassTable[row].code] = value;
    }
    return 0;
}
