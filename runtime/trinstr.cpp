// Trace instrumentation: the sample and section tables of the client-level,
// engine and programming-interface members, their clocks and the summary
// they write at their last sample.
#include "runtime/trinstr.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/timer.h"
#include "runtime/trace.h"

namespace {

// One row of a member's table. total and count grow with each charged sample and become a summary
// line; start is set only by the engine member, while simpleSample measures from prevTime instead.
// The name stays fixed and clearSections resets the rest.
struct Section {
    const char* name; // 14 characters
    double total;     // microseconds
    double start;     // microseconds since the member's clock start
    u32 count;
};

// The state number is the index into a table of these, so the rows must stay in the order of the
// state enum. charged is -1 only in row 0, which both sample functions handle before they use it
// as an index.
struct Sample {
    const char* name; // padded to the member's width
    int charged;      // section charged
    int started;      // section started (the engine member), -1 none
};

constexpr const char* DASH_LINE = "\n------------------------------------------------------------------\n";
constexpr const char* VERBOSE_HEAD = "\nTimes (sec) and difference from previous time (msec):\n";
constexpr const char* VERBOSE_COLUMNS =
    "Sample                   Current   Difference  Updated Section  Updated Time\n";
// Both titles end without a colon because summary prints them through "%s: " followed by the
// elapsed seconds.
constexpr const char* SUMMARY_TITLE = "\n\nFinal Instrumentation statistics\n\nElapsed time";
constexpr const char* DETAIL_SUMMARY_TITLE = "\n\nFinal Detailed Instrumentation statistics\n\nElapsed time";
constexpr const char* SUMMARY_COLUMNS = "\nSection      Total Time(sec)  Average Time(msec)  Frequency used\n";

// Longer lines are cut to 255 characters plus the terminator by the bounded print calls.
constexpr size_t LINE_SIZE = 256;
constexpr double USEC_PER_SEC = 1000000.0;
constexpr double USEC_PER_MSEC = 1000.0;

// ---- Client-level member ----

enum { SEC_CLIENT, SEC_SERVER, SEC_NET_SEND, SEC_NET_RECV, SEC_COUNT };

// Indexed by the SEC_ values, so a new section needs its row at the same position as its enum
// value.
Section clientSections[SEC_COUNT] = {
    {"Client        ", 0, 0, 0},
    {"Server        ", 0, 0, 0},
    {"Network Send  ", 0, 0, 0},
    {"Network Recv  ", 0, 0, 0},
};

// Each sample charges the section that has just ended. With Before Network Send at 5,000
// microseconds and After Network Send at 8,000, Client receives 5,000 and Network Send 3,000.
const Sample clientSamples[INSTR_STATE_COUNT] = {
    {"Entry               ", -1, -1},
    {"Before Network Send ", SEC_CLIENT, -1},
    {"After Network Send  ", SEC_NET_SEND, -1},
    {"Before Network Recv ", SEC_SERVER, -1},
    {"After Network Recv  ", SEC_NET_RECV, -1},
    {"Exit                ", SEC_CLIENT, -1},
};

// The previous sample's time, shared by the client-level and the
// programming-interface members.
double prevTime = 0;

// ---- Engine member ----

enum {
    // No sample charges this section, and the engine summary begins at index 1, which leaves it
    // out.
    DSEC_CLIENT,
    // Absent from the sample table: trPrintInstrDetail selects it in code for the first sample
    // after Entry.
    DSEC_SETUP,
    DSEC_PROCESS_DIRS,
    DSEC_SOLVE_TREE,
    DSEC_COMPUTE,
    // Collects the time between the engine steps, and its start also serves as the base for Client
    // Cleanup.
    DSEC_TRANSACTION,
    DSEC_BEGINTXN,
    DSEC_FILE_IO,
    DSEC_COMPRESSION,
    DSEC_DATA_VERB,
    DSEC_CONFIRM,
    DSEC_ENDTXN,
    DSEC_CLEANUP,
    DSEC_COUNT
};

Section detailSections[DSEC_COUNT] = {
    {"Client        ", 0, 0, 0}, {"Client Setup  ", 0, 0, 0}, {"Process Dirs  ", 0, 0, 0},
    {"Solve Tree    ", 0, 0, 0}, {"Compute       ", 0, 0, 0}, {"Transaction   ", 0, 0, 0},
    {"BeginTxn Verb ", 0, 0, 0}, {"File I/O      ", 0, 0, 0}, {"Compression   ", 0, 0, 0},
    {"Data Verb     ", 0, 0, 0}, {"Confirm Verb  ", 0, 0, 0}, {"EndTxn Verb   ", 0, 0, 0},
    {"Client Cleanup", 0, 0, 0},
};

// Before X charges Transaction and starts X; After X charges X and starts
// Transaction; Exit charges Client Cleanup, measured from Transaction.
const Sample detailSamples[INSTR_DETAIL_STATE_COUNT] = {
    {"Entry               ", -1, -1},
    {"Before Process Dirs ", DSEC_TRANSACTION, DSEC_PROCESS_DIRS},
    {"After Process Dirs  ", DSEC_PROCESS_DIRS, DSEC_TRANSACTION},
    {"Before Solve Tree   ", DSEC_TRANSACTION, DSEC_SOLVE_TREE},
    {"After Solve Tree    ", DSEC_SOLVE_TREE, DSEC_TRANSACTION},
    {"Before Compute      ", DSEC_TRANSACTION, DSEC_COMPUTE},
    {"After Compute       ", DSEC_COMPUTE, DSEC_TRANSACTION},
    {"Before BeginTxn Verb", DSEC_TRANSACTION, DSEC_BEGINTXN},
    {"After BeginTxn Verb ", DSEC_BEGINTXN, DSEC_TRANSACTION},
    {"Before File I/O     ", DSEC_TRANSACTION, DSEC_FILE_IO},
    {"After File I/O      ", DSEC_FILE_IO, DSEC_TRANSACTION},
    {"Before Compression  ", DSEC_TRANSACTION, DSEC_COMPRESSION},
    {"After Compression   ", DSEC_COMPRESSION, DSEC_TRANSACTION},
    {"Before Data Verb    ", DSEC_TRANSACTION, DSEC_DATA_VERB},
    {"After Data Verb     ", DSEC_DATA_VERB, DSEC_TRANSACTION},
    {"Before Confirm Verb ", DSEC_TRANSACTION, DSEC_CONFIRM},
    {"After Confirm Verb  ", DSEC_CONFIRM, DSEC_TRANSACTION},
    {"Before EndTxn Verb  ", DSEC_TRANSACTION, DSEC_ENDTXN},
    {"After EndTxn Verb   ", DSEC_ENDTXN, DSEC_TRANSACTION},
    {"Exit                ", DSEC_CLEANUP, -1},
};

// Set at the engine's Entry sample. All section starts of that member are offsets from it, so it
// must not move before Exit.
struct timeval detailClock = {0, 0};

// ---- Programming-interface member ----

enum { ASEC_SESSION, ASEC_TXN, ASEC_SEND, ASEC_QUERY, ASEC_GET_DATA, ASEC_GET_OBJ, ASEC_COUNT };

Section apiSections[ASEC_COUNT] = {
    {"In session    ", 0, 0, 0}, {"In transaction", 0, 0, 0}, {"In send object", 0, 0, 0},
    {"In query      ", 0, 0, 0}, {"In get data   ", 0, 0, 0}, {"In get object ", 0, 0, 0},
};

const Sample apiSamples[INSTR_API_STATE_COUNT] = {
    {"Session init       ", -1, -1},
    {"Start txn          ", ASEC_TXN, -1},
    {"End txn            ", ASEC_SESSION, -1},
    {"Start send obj     ", ASEC_SEND, -1},
    {"End send obj       ", ASEC_TXN, -1},
    {"Start query        ", ASEC_QUERY, -1},
    {"End query          ", ASEC_SESSION, -1},
    {"Start get data     ", ASEC_GET_DATA, -1},
    {"End get data       ", ASEC_SESSION, -1},
    {"Start get obj      ", ASEC_GET_OBJ, -1},
    {"End get obj        ", ASEC_GET_DATA, -1},
    {"Terminate          ", ASEC_SESSION, -1},
};

// A clock of its own lets this member work without asking for the trace object, whose clock the
// client-level member uses.
struct timeval apiClock = {0, 0};

// ---- Shared steps ----

struct ErrnoKeeper {
    // Captures errno on construction and puts it back on scope exit, so every return path of a
    // sample function is covered. Declare it ahead of the first call that could change errno.
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

// The separate declaration carries the format attribute, which lets the compiler check the
// arguments against the format text.
void linef(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void linef(const char* fmt, ...)
{
    char text[LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    OutTrMessage(text);
}

// Reports through OutTSTrMessage rather than OutTrMessage. The state is printed unsigned, so -1
// appears as 4294967295.
void wrongState(i32 state, const char* className)
{
    char text[LINE_SIZE];
    std::snprintf(text, sizeof text, "wrong state: %u for trace %s\n", (unsigned)state, className);
    OutTSTrMessage(text);
}

void clearSections(Section* sections, int count)
{
    for (int i = 0; i < count; ++i) {
        sections[i].total = 0;
        sections[i].start = 0;
        sections[i].count = 0;
    }
}

// Writes the table heading followed by the Entry line, since Entry has no times and returns before
// the normal sample line is printed.
void verboseHead(const char* first)
{
    if (!Trace[TR_INSTR_VERBOSE])
        return;
    OutTrMessage(VERBOSE_HEAD);
    OutTrMessage(VERBOSE_COLUMNS);
    OutTrMessage(DASH_LINE);
    OutTrMessage(first);
}

double elapsedSince(struct timeval* clock)
{
    struct timeval now;
    GetTod(&now);
    return SubTod(&now, clock);
}

// The summary of the last sample: sections first to count - 1.
void summary(const char* title, double elapsed, const Section* sections, int first, int count, const char* row)
{
    // The totals are microseconds here and are converted only for printing, seconds for the total
    // and milliseconds for the average.
    OutTrMessage(DASH_LINE);
    linef("%s: %9.3lf sec\n", title, elapsed / USEC_PER_SEC);
    OutTrMessage(SUMMARY_COLUMNS);
    OutTrMessage(DASH_LINE);
    for (int i = first; i < count; ++i) {
        const Section& s = sections[i];
        // A section that was never charged shows an average of 0 instead of dividing by zero. A
        // total of 6,000 microseconds over 4 samples gives 1.5 msec.
        double average = s.count ? s.total / USEC_PER_MSEC / s.count : 0;
        char text[LINE_SIZE];
        // row is a format chosen at run time, so both row constants must keep the same conversions
        // in this order: text, two doubles, one unsigned number.
        std::snprintf(text, sizeof text, row, s.name, s.total / USEC_PER_SEC, average, s.count);
        OutTrMessage(text);
    }
    OutTrMessage(DASH_LINE);
}

// The two rows differ only by one blank before the last column.
constexpr const char* SUMMARY_ROW = "%s  %9.3lf      %9.1lf       %9u\n";
constexpr const char* DETAIL_SUMMARY_ROW = "%s  %9.3lf      %9.1lf      %9u\n";

// The client-level and the programming-interface members differ only in
// their tables, clocks and texts.
void simpleSample(i32 state, i32 stateCount, const char* className, struct timeval* clock, Section* sections,
                  int sectionCount, const Sample* samples, const char* entryLine)
{
    ErrnoKeeper keep;
    // Tested before any state changes, so a sample taken while the trace cannot output leaves the
    // clock and the sums as they were.
    if (!trCanOutPut())
        return;
    // The state indexes the sample table below, so it has to be checked first.
    if (state < 0 || state >= stateCount) {
        wrongState(state, className);
        return;
    }
    // State 0 begins a new measurement: it restarts the clock, drops the previous sums and
    // returns, because its row has no section to charge.
    if (state == 0) {
        GetTod(clock);
        prevTime = 0;
        clearSections(sections, sectionCount);
        verboseHead(entryLine);
        return;
    }
    double elapsed = elapsedSince(clock);
    // The sample is charged with the time since the previous sample, so the diffs of one run add
    // up to the elapsed time of its last sample.
    double diff = elapsed - prevTime;
    Section& s = sections[samples[state].charged];
    s.total += diff;
    ++s.count;
    prevTime = elapsed;
    if (Trace[TR_INSTR_VERBOSE])
        linef("%s: %9.3lf   %9.1lf    %s   %9.3lf\n", samples[state].name, elapsed / USEC_PER_SEC,
              diff / USEC_PER_MSEC, s.name, s.total / USEC_PER_SEC);
    // The highest state closes the run; its own time has been added by now and is part of the
    // summary.
    if (state == stateCount - 1)
        summary(SUMMARY_TITLE, elapsed, sections, 0, sectionCount, SUMMARY_ROW);
}

} // namespace

void trPrintInstr(i32 state)
{
    // The client-level clock lives in the trace object, so without that object there is nothing to
    // measure against.
    TraceObject* t = getGlobalTraceObject();
    if (!t)
        return;
    simpleSample(state, INSTR_STATE_COUNT, "INSTR_CLIENT", &t->clockStart, clientSections, SEC_COUNT,
                 clientSamples, "Entry\n");
}

void trPrintInstrAPI(i32 state)
{
    simpleSample(state, INSTR_API_STATE_COUNT, "INSTR_API", &apiClock, apiSections, ASEC_COUNT, apiSamples,
                 "Enter bvtInit\n");
}

void trPrintInstrDetail(i32 state)
{
    ErrnoKeeper keep;
    TraceObject* t = getGlobalTraceObject();
    if (!t || !trCanOutPut())
        return;
    if (state < 0 || state >= INSTR_DETAIL_STATE_COUNT) {
        wrongState(state, "INSTR_CLIENT_DETAIL");
        return;
    }
    if (state == INSTR_DETAIL_ENTRY) {
        GetTod(&detailClock);
        // Marks that the next sample is the first one after Entry; the test further down relies on
        // it.
        t->lastDetailState = INSTR_DETAIL_ENTRY;
        clearSections(detailSections, DSEC_COUNT);
        verboseHead("Entry\n");
        return;
    }
    const Sample& sample = detailSamples[state];
    double elapsed = elapsedSince(&detailClock);
    // Exit is measured from the last start of Transaction; the first sample
    // after Entry charges the set-up.
    int from = state == INSTR_DETAIL_EXIT ? DSEC_TRANSACTION : sample.charged;
    int charged = sample.charged;
    // Whatever the first sample is, it goes to Client Setup. That section's start was cleared to 0
    // at Entry, so the difference is the whole time since Entry.
    if (t->lastDetailState == INSTR_DETAIL_ENTRY)
        from = charged = DSEC_SETUP;
    // Time counts from the section's own start, not from the previous sample. Before File I/O at
    // 2,000 sets that start; After File I/O at 7,000 charges 5,000 and starts Transaction; Exit at
    // 7,500 charges Client Cleanup with 500.
    double diff = elapsed - detailSections[from].start;
    Section& s = detailSections[charged];
    s.total += diff;
    ++s.count;
    // Exit has -1 here and starts nothing. Every other row that gets this far names the section
    // that runs from now on.
    if (sample.started >= 0)
        detailSections[sample.started].start = elapsed;
    t->lastDetailState = (u32)state;
    if (Trace[TR_INSTR_VERBOSE])
        linef("%s  %9.3lf   %9.1lf    %s   %9.3lf\n", sample.name, elapsed / USEC_PER_SEC, diff / USEC_PER_MSEC,
              s.name, s.total / USEC_PER_SEC);
    if (state == INSTR_DETAIL_EXIT)
        summary(DETAIL_SUMMARY_TITLE, elapsed, detailSections, 1, DSEC_COUNT, DETAIL_SUMMARY_ROW);
}
