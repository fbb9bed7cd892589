// Run statistics of the backup-archive client: the one process-wide record
// of the current command's counters, its clearing, the end-of-command
// statistics blocks of the backup and the restore commands (printed as
// catalog messages and, when the server asks for them, sent to its event
// log), and the performance-counter record the progress status blocks carry.
#pragma once

#include <sys/time.h>

#include "runtime/bvttypes.h"

struct SessionObject;
struct timerObject;

// The statistics of the current command. Every counter is 64 bits wide so
// that no count of a large run wraps.
struct bvtcStatRec {
    double netTime;      // microseconds spent moving object data over the network
    double elapsedTime;  // microseconds from startTime to endTime (filled by the display)
    u64 objsInspected;   // objects examined by a backup or archive
    u64 objsSent;        // objects backed up or archived
    u64 objsRestored;    // objects restored or retrieved
    u64 objsUpdated;     // objects whose attributes only were updated
    u64 objsExpired;     // objects expired on the server
    u64 objsRebound;     // objects rebound to another management class
    u64 objsFailed;      // objects that failed
    u64 bytesTransferred;  // bytes of object data moved over the network
    u64 bytesPreCompress;  // bytes of the committed objects before compression
    u64 bytesPostCompress; // bytes of the committed objects after compression
    struct timeval startTime; // start of the command (stamped by the dispatcher)
    struct timeval endTime;   // time of the display (filled by the display)
};

// The process's statistics record, zero at load time.
extern bvtcStatRec bvtcStatVar;

// Zeroes bvtcStatVar.
void ClearStats();

// Catalog messages of the statistics lines; each takes one text insert,
// except BVC_MSG_STAT_COMPRESSION, which takes an int.
constexpr u32 BVC_MSG_STAT_INSPECTED = 14952;
constexpr u32 BVC_MSG_STAT_ARCHIVED = 14953;
constexpr u32 BVC_MSG_STAT_BACKED_UP = 14954;
constexpr u32 BVC_MSG_STAT_RESTORED = 14955;
constexpr u32 BVC_MSG_STAT_RETRIEVED = 14956;
constexpr u32 BVC_MSG_STAT_EXPIRED = 14957;
constexpr u32 BVC_MSG_STAT_UPDATED = 14958;
constexpr u32 BVC_MSG_STAT_FAILED = 14959;
constexpr u32 BVC_MSG_STAT_REBOUND = 14960;
constexpr u32 BVC_MSG_STAT_BYTES = 14961;
constexpr u32 BVC_MSG_STAT_AVG_SIZE = 14962; // traced only
constexpr u32 BVC_MSG_STAT_NET_TIME = 14963;
constexpr u32 BVC_MSG_STAT_ELAPSED = 14964;
constexpr u32 BVC_MSG_STAT_NET_RATE = 14966;
constexpr u32 BVC_MSG_STAT_AGGR_RATE = 14967;
constexpr u32 BVC_MSG_STAT_COMPRESSION = 14968;

// Flags of the statistics lines: shown on standard output, and sent to the
// server as events (when it asks for the message). Only the first while the
// session is not connected.
constexpr u8 BVC_STAT_FLAGS_CONNECTED = 0x0A;
constexpr u8 BVC_STAT_FLAGS_LOCAL = 0x02;

// Text buffers of the statistics values.
constexpr u8 BVC_STAT_COUNT_SIZE = 35; // a count with thousands separators
constexpr u8 BVC_STAT_BYTES_WIDTH = 8; // width of a byte total with its unit

// The statistics of INCREMENTAL, SELECTIVE and ARCHIVE (command: CMD_*;
// ARCHIVE names the sent objects "archived"). stats is a copy: its endTime
// and elapsedTime are filled in the copy only. Nothing is shown when no
// object was inspected. While sess is connected (null counts as not
// connected) the lines also go to the server's event log and the session's
// verbs are flushed at the end.
void DispInsertStats(bvtcStatRec stats, SessionObject* sess, u8 command);

// The statistics of RESTORE and RETRIEVE (command CMD_RESTORE names the
// objects "restored", any other "retrieved"). Nothing is shown when no
// object was restored and none failed. While connected, the events cached
// during the restore are sent first and the verbs flushed at the end.
void DispRestoreStats(bvtcStatRec stats, SessionObject* sess, u8 command);

// The elapsed-time text: whole seconds of microseconds as hours (not
// limited to 99), minutes and seconds, two digits each at least, joined by
// the locale's time separator. out holds BVC_STAT_TIME_SIZE bytes.
constexpr size_t BVC_STAT_TIME_SIZE = 48;
char* bvcFormatElapsed(double microseconds, char* out);

// The compression figure of message 14968: 100 minus the post-compression
// bytes as a percentage of the pre-compression bytes, that percentage
// counting as 1 when it comes out 0 and as 100 when nothing was committed.
i32 bvcCompressionPercent(u64 preCompress, u64 postCompress);

// ---- Performance counters ----

constexpr int PERF_RATE_COUNT = 6;

// Carried by the progress status blocks while the performance trace is on.
// Inactive (all zero, no timer) unless the platform hook enables it, which
// it does not on this platform.
struct PerformanceCounterData {
    u64 bytesSent;
    u64 bytesCommitted;
    u32 objsCommitted;
    u64 counter4;
    u64 counter5;
    u32 counter6;
    timerObject* timer;           // made only while active; owned by the record
    double rates[PERF_RATE_COUNT]; // each counter over the whole seconds elapsed, in field order
    u32 active;
};

// Zeroes the record; active from psInitPerformanceCounterData, and only
// then a timer is made (no timer leaves the record inactive).
void initPerformanceCounterData(PerformanceCounterData* perf);
// Nothing when inactive; else the rates are computed once a whole second
// has elapsed, and the record goes to psReportPerformanceCounterData.
void reportPerformanceCounterData(PerformanceCounterData* perf);
// When active: clears the flag, destroys the timer and calls
// psCleanupPerformanceCounterData.
void cleanupPerformanceCounterData(PerformanceCounterData* perf);

// The display resources a progress callback's record holds (the backup's
// and the restore's alike): its performance counters, started when the
// test flag PERFMON is on, and its spinner and key timers. The start sets
// enabled and the record; the release destroys both timers (null after)
// and cleans the counters up when they were started.
void cgStartProgressCounters(u32* enabled, PerformanceCounterData* perf);
void cgReleaseProgress(timerObject** spinner, timerObject** key, u32* enabled, PerformanceCounterData* perf);
