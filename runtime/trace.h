// Trace facility: the class flags Trace[] that every module tests before it
// traces, the process-wide TraceObject, the 48 test flags of TESTFLAGS, the
// record writers with their optional stamps, the trace destinations
// (standard error, standard output, console, plain or wrapping trace file)
// and the elapsed-time line. The instrumentation samples are in
// runtime/trinstr.h.
//
// A class that is off costs its caller one byte test:
//     if (Trace[TR_TXN]) trPrintf(TR_POS, "...", ...);
// Every trace function leaves errno as it found it and allocates nothing per
// record (each record is built in a fixed buffer on the stack). Until
// new_TraceObject has run, the records of the writers go to standard error.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "runtime/bvttypes.h"

// Class codes, indexes into Trace[].
enum TraceClass : int {
    TR_HTRMCOMM = 0,
    TR_HTRMERROR = 1,
    TR_ADMIN = 2,
    TR_API = 3,
    TR_AUDIT = 4,
    TR_COMM = 5,
    TR_COMMDETAIL = 6,
    TR_COMMFULL = 7,
    TR_COMPRESS = 8,
    TR_CONFIG = 9,
    TR_DIRDETAIL = 10,
    TR_DIROPS = 11,
    TR_KELMOR = 12,
    TR_ENTER = 13,
    TR_ERROR = 14,
    TR_EXIT = 15,
    TR_FILELISTS = 16,
    TR_FILEOPS = 17,
    TR_FIOATTRIBS = 18,
    TR_FS = 19,
    TR_GENERAL = 20,
    TR_INCR = 21,
    TR_INSTR = 22,
    TR_INSTR_CLIENT = 23,
    TR_INSTR_VERBOSE = 24,
    TR_INSTR_CLIENT_DETAIL = 25,
    TR_LINK = 26,
    TR_MEMDETAIL = 27,
    TR_MEMORY = 28,
    TR_MESSAGES = 29,
    TR_NLS = 30,
    TR_NTREGISTRY = 31,
    TR_PID = 32,
    TR_POLICY = 33,
    TR_PREFIX = 34,
    TR_SESSION = 35,
    TR_SESSVERB = 36,
    TR_SM = 37,
    TR_SMSDEBUG = 38,
    TR_SMVERBOSE = 39,
    TR_TIMESTAMP = 40,
    TR_TRUSTED = 41,
    TR_TXN = 42,
    TR_VERBADMIN = 43,
    TR_VERBINFO = 44,
    TR_WINUAETRAP = 45,
    TR_INSTR_API = 46,
    TR_FSPS = 47,
    TR_TEST = 48,
    TR_STATS = 49,
    TR_CONFIRM = 50,
    TR_EVENT = 51,
    TR_SMLOG = 52,
    TR_DMI = 53,
    TR_THREAD = 54,
    TR_95REGISTRY = 55,
    TR_EVENTLOG = 56,
    TR_TID = 57,
    TR_DFS = 58,
    TR_API_DETAIL = 59,
    TR_CLASS_COUNT = 60
};

// One flag per class, 1 = on.
extern u8 Trace[TR_CLASS_COUNT];

// Bit of a class number that the logging writers ignore (callers use it to
// mark lines that belong in the error log).
constexpr int TR_CLASS_LOG_BIT = 0x8000;

// ---- Class and aggregate tables ----

struct TraceClassRow {
    const char* name;
    int code;
    u8 comm; // 1: a communication class (trIsCommTracingEnabled)
};
constexpr int TR_CLASS_TABLE_ROWS = TR_CLASS_COUNT;
extern const TraceClassRow ClassTable[TR_CLASS_TABLE_ROWS];

// An aggregate names a blank-separated list of classes, aggregates, "ALL"
// and names with a leading '-' (switched off).
struct TraceAggrRow {
    const char* name;
    const char* members;
};
constexpr int TR_AGGR_TABLE_ROWS = 10;
extern const TraceAggrRow AggrTable[TR_AGGR_TABLE_ROWS];

// ---- Test flags (TESTFLAGS) ----

enum TestFlagCode : int {
    TST_NONE = 0,
    TST_NODATA = 1,
    TST_BUMPDAYS = 2,
    TST_KXTASTOP = 3,
    TST_CLIENTSTOP = 4,
    TST_RC2FILE = 5,
    TST_ENDTXN = 6,
    TST_NODETACH = 7,
    TST_RETURNRC = 8,
    TST_DISABLENQR = 9,
    TST_CONFIRMBYTES = 10,
    TST_CONFIRMREADS = 11,
    TST_CONFIRMINIT = 12,
    TST_CONFIRMOBJTIME = 13,
    TST_CONFIRMTXNTIME = 14,
    TST_NOREADBUFF = 15,
    TST_PERFORMANCE = 16,
    TST_RANDOM = 17,
    TST_CONTINUERESTORE = 18,
    TST_NOSIGMASK = 19,
    TST_WEBEVENTLOG = 20,
    TST_DISPLAYNATIVECP = 21,
    TST_DISABLENONBLOCKING = 22,
    TST_POLLDELAYTIME = 23,
    TST_USESPX = 24,
    TST_ALLOWNETBIOS = 25,
    TST_ALLOWNAMEDPIPES = 26,
    TST_MAXTCPRECVSIZE = 27,
    TST_AGENTTIMEOUT = 28,
    TST_USEOEMCODEPAGE = 29,
    TST_EXCLUDENETWORKFS = 30,
    TST_EXCLUDEREMOVABLEFS = 31,
    TST_CADTCPPORT = 32,
    TST_ASCIIOBJNAMES = 33,
    TST_EBCDICOBJNAMES = 34,
    TST_SENDVERBSIZE = 35,
    // code 36 has no name
    TST_IGNORESOCKETS = 37,
    TST_DIAGENTTCPPORT = 38,
    TST_INSTALLCONSOLE = 39,
    TST_OEMNLSREPOS = 40,
    TST_ANSINLSREPOS = 41,
    TST_OEMLOGMSGS = 42,
    TST_ANSILOGMSGS = 43,
    TST_OEMDISPLAY = 44,
    TST_ANSIDISPLAY = 45,
    TST_PERFMON = 46,
    TST_LONGNAME = 47,
    TST_FLAG_COUNT = 48
};

// One test flag: on, and the number given as NAME:value (0 without one).
struct TestFlagEntry {
    u8 on;
    u32 value;
};
extern TestFlagEntry trTestVec[TST_FLAG_COUNT];

struct TestClassRow {
    const char* name;
    int code;
};
// 48 rows: RETURNRC stands twice, code 36 has no row.
constexpr int TR_TEST_TABLE_ROWS = 48;
extern const TestClassRow TestClassTable[TR_TEST_TABLE_ROWS];

// ---- The trace object ----

// Console callback: kind TR_CONSOLE_OPEN, TR_CONSOLE_TEXT or TR_CONSOLE_CLOSE;
// returns 0 when it took the call. No deliverable installs one.
typedef int (*trConsoleFn)(u32 kind, const char* text, void* ctx);
constexpr u32 TR_CONSOLE_OPEN = 0;
constexpr u32 TR_CONSOLE_TEXT = 1;
constexpr u32 TR_CONSOLE_CLOSE = 2;

// What the output stream is. The stream itself (a FILE*), the route stream
// and the console callback are process-local: a copy of the object in
// another process (the trusted agent's shared block) carries only these
// plain values, and that process installs its own stream with trSet.
enum TraceOutKind : u32 {
    TR_OUT_NONE = 0,
    TR_OUT_STDOUT = 1,
    TR_OUT_STDERR = 2,
    TR_OUT_FILE = 3
};

// Room of the trace file name: 83 characters and a NUL.
constexpr size_t TR_FILE_NAME_SIZE = 84;

// One per process, from the tracked allocator. The trusted agent receives a
// byte copy in its shared block and uses it in place, so the layout is fixed
// (asserted below) and the object holds no pointer. A process that takes
// over such a copy points traceObj at it, clears the route stream
// (trRouteErrToFile(nullptr)), installs its own stream on its copy of the
// trace file's descriptor with trSet (opened "r+" when wrapMode is set, else
// "a") and copies the class flags; a wrapping file then takes each record's
// position from the shared descriptor, so both processes' records follow
// each other.
struct TraceObject {
    u32 outKind;          // TraceOutKind of the output stream
    u32 routeSet;         // 1 while this process has a route stream (the agent clears it)
    pthread_mutex_t lock; // held by trBegin; process-shared attribute
    u32 lastTid;          // thread that wrote the last record (kernel thread id)
    u32 clockRestart;     // 1: the next elapsed-time sample starts the clock
    u32 commTracing;      // 1 while a communication class is on
    u32 wrapMode;         // 1: the trace file wraps at maxSize
    u32 firstEnable;      // 1 until the first trEnable
    u32 reserved1;
    u32 stdoutAllowed;    // 0 in the programming interface
    char fileName[TR_FILE_NAME_SIZE]; // "" when the destination is not a file
    struct timeval clockStart;        // shared by trPrintTime and trPrintInstr
    double prevElapsed;   // microseconds, trPrintTime
    u32 lastDetailState;  // last sample of trPrintInstrDetail
    u32 maxSize;          // bytes of a wrapping trace file
    u32 maxSet;           // 1 once trMaxLen set the maximum
    u16 seqNum;           // + 1 by trEnable, trProcTestFlags and trReset
    u16 pad1;
    u32 tracingOn;
    u32 consoleActive;    // 1 while this process's console callback took the trace
    u32 reserved2;
    u32 reserved3;
};
static_assert(offsetof(TraceObject, lock) == 8, "TraceObject layout");
static_assert(sizeof(pthread_mutex_t) == 40, "TraceObject layout");
static_assert(offsetof(TraceObject, lastTid) == 48, "TraceObject layout");
static_assert(offsetof(TraceObject, stdoutAllowed) == 72, "TraceObject layout");
static_assert(offsetof(TraceObject, fileName) == 76, "TraceObject layout");
static_assert(offsetof(TraceObject, clockStart) == 160, "TraceObject layout");
static_assert(offsetof(TraceObject, prevElapsed) == 176, "TraceObject layout");
static_assert(offsetof(TraceObject, maxSize) == 188, "TraceObject layout");
static_assert(offsetof(TraceObject, seqNum) == 196, "TraceObject layout");
static_assert(offsetof(TraceObject, tracingOn) == 200, "TraceObject layout");
static_assert(offsetof(TraceObject, reserved2) == 208, "TraceObject layout");
static_assert(sizeof(TraceObject) == 216, "TraceObject layout");

extern TraceObject* traceObj;

// ---- Wrapping trace file ----

// The header: mark, end offset of the newest record (12 characters from
// offset 12), maximum (10 characters from offset 24), newline.
constexpr const char* TR_WRAP_MARK = "ZEVO trace";
constexpr size_t TR_WRAP_MARK_LEN = 10;
constexpr long TR_WRAP_END_AT = 12;
constexpr size_t TR_WRAP_END_LEN = 12;
constexpr long TR_WRAP_MAX_AT = 24;
constexpr size_t TR_WRAP_MAX_LEN = 10;
constexpr long TR_WRAP_HEADER_LEN = 35;   // records start here
constexpr long TR_WRAP_RESTART = 36;      // and here after the file wrapped
constexpr long TR_WRAP_SLACK = 17;        // room kept for the end marker
constexpr u32 TR_WRAP_MIN_STORED = 10240; // smaller stored maximum: recreated
constexpr const char* TR_WRAP_END_MARK = "\nend of data\n\n";
constexpr const char* TR_WRAP_CLOSE_MARK = "end of data - close\n\n";

// Longest destination text of trBegin.
constexpr size_t TR_DEST_MAX = 768;
// Bytes of one record's text (a longer text is cut to it): room for a path
// name of PATH_MAX bytes with its message. Catalog texts are shorter (the
// message layer's buffer).
constexpr size_t TR_RECORD_SIZE = 8192;

// ---- Set-up and state ----

// Creates the object once per process: 0, or RC_NO_MEMORY. A second call
// returns 0 and changes nothing.
int new_TraceObject();
// Clears every class flag, destroys the lock, frees the object; traceObj is
// null afterwards. Does not close the stream (trClose does).
void delete_TraceObject();
TraceObject* getGlobalTraceObject();
int isTraceInitialized();
// The output stream of this process (null when none).
FILE* trGet();
// Replaces the output stream (stdout, stderr, a file stream or null); the
// kind is derived from it. The previous stream is not closed.
void trSet(FILE* stream);
// Every class off except TIMESTAMP and PREFIX (switched on), output to
// standard error, no file name, no wrapping, no maximum, sequence + 1. The
// stream is not closed.
void trReset();
// Applies a blank-separated list of classes and aggregates (a leading '-'
// switches off). 0, or -1 at an unknown name (message 1823; the names
// before it stay applied, the rest is not applied).
int trEnable(const char* list);
// Applies a list of test flags, NAME or NAME:value. 0, or -1 at an unknown
// name (a line on standard error).
int trProcTestFlags(const char* list);
// Opens a destination: "CONSOLE" (any case), "STDOUT", a file name (first
// token, may be quoted) or "" (standard error). 0; -1 for a text longer than
// TR_DEST_MAX or a file name that does not fit TR_FILE_NAME_SIZE (message
// 1824, nothing changes). A file that cannot be used gives message 1826,
// the trace reset to standard error, and 0. A symbolic link named as the
// trace file is replaced and the process ends with status 1.
int trBegin(const char* destination);
// The first positive size sets the wrap maximum (bytes); a file destination
// is reopened wrapping. Later calls change nothing.
void trMaxLen(i32 bytes);
// Ends the destination: trReset; a wrapping file gets its close mark; a file
// is flushed and closed (message 1825 when that fails).
void trClose();
void trStartTracing();
void trStopTracing();
int trGetTraceState();
void trSetNoStdout();
int trIsCommTracingEnabled();
// 1 when tracing is on and a record has somewhere to go.
int trCanOutPut();
// Class lists for the trace status query: 'e' on, 'f' off, 'g' all.
void trStatus(char letter);
// Writes the classes that are on and the destination as a record.
void trQuery();
void trInstallConsoleCallback(trConsoleFn fn, void* ctx);
// Route stream: receives trNlsLogPrintf texts of messages below 10000.
void trRouteErrToFile(FILE* stream);
const char* trGetTraceFileName();
u16 trGetSeqNum();
void trSetSeqNum(u16 seq);

// ---- Writing ----
// srcFile and line are the caller's position (TR_POS); the module name shown
// is srcFile without its directories. The int writers return the bytes
// written, 0 when nothing was.

// One record (the caller has tested its class flag).
void trPrintf(const char* srcFile, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// As trPrintf, testing the flag of traceClass itself.
int trTracePoint(const char* srcFile, int line, int traceClass, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Always appended to the error log (with the source position when PREFIX is
// on); also traced when ERROR or the given class is on (bit
// TR_CLASS_LOG_BIT of the class is ignored).
void trLogPrintf(const char* srcFile, int line, int traceClass, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// One record whose text is catalog message msgNo with its inserts.
int trNlsPrintf(const char* srcFile, int line, int msgNo, ...);
// As trNlsPrintf, testing the flag of traceClass itself.
int trNlsTracePoint(const char* srcFile, int line, int traceClass, int msgNo, ...);
// Below 10000: traced when ERROR or the class is on, and written to the
// route stream when one is set; the text's length, 0 when the trace cannot
// output. From 10000: appended to the error log and traced as trLogPrintf;
// the text's length, or the error log's code negated when the append failed.
int trNlsLogPrintf(const char* srcFile, int line, int traceClass, int msgNo, ...);
int trNlsvLogPrintf(const char* srcFile, int line, int traceClass, int msgNo, va_list ap);
// Text without stamp or source position.
int trPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A dump of length bytes in a PrintStr mode (runtime/util.h).
int trPrintStr(const char* buffer, i32 length, u32 mode);
// The session layer's verb hooks; they do nothing.
void trLogVerb(const char* srcFile, int line, int traceClass, const void* verb);
void trPrintVerb(const void* verb);
// Writes "%.8s(%4.4d): " with this module's name and line.
int TrId();

// Output primitives: the text as it stands, with (OutTSTrMessage) or without
// (OutTrMessage) the record stamp. The bytes written, 0 without a stream.
int OutTrMessage(const char* text);
int OutTSTrMessage(const char* text);

// The elapsed-time line: form 0 the fixed text, form 1 catalog message 20279.
void trPrintTime(u32 form);
// The next elapsed-time sample restarts the clock.
void trInstrReset();
// INSTR_CLIENT_DETAIL off.
void trInstrDetailReset();

// Allocator log hook (bvtSetMemLogHook): a class with TR_CLASS_LOG_BIT is
// appended to the error log and traced as trLogPrintf does, any other class
// is traced when on. Allocates nothing through the tracked allocator.
void trMemLogHook(int traceClass, const char* text);

// ---- Helpers of the tables ----

// Applies a class list with on = 1 (switch on) or 0 (everything named off).
int ResolveName(const char* list, int on);
// Row of a class name (upper case), or -1.
int FindSimple(const char* name, const TraceClassRow* table);
// Row of an aggregate name, or -1.
int FindAggregate(const char* name, const TraceAggrRow* table);
// Name of a class code, "UNKNOWN" for none.
const char* FindClassByCode(int code, const TraceClassRow* table);
// Reserves bytes at the wrapping file's position (wrapping first when they
// would not fit) and stores the end offset in the header; returns it.
long ckwrap(long bytes);

#define TR_POS __FILE__, __LINE__
