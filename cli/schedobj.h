// Schedule-log pruning and the schedule displays of the command-line
// client: the pruning of the schedule log by SCHEDLOGRETENTION after every
// scheduled operation, the pending schedule the scheduler waits for, and
// the QUERY SCHEDULE listing with its interval, day-of-week and date texts.
//
// Everything is printed through the message catalog (nlprintf), so in
// scheduler mode the texts also reach the schedule log.
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct SessionObject;
struct SchedRecord;
struct SchedQryEntry;

// Files beside the schedule log (in its directory; the current directory
// when SCHEDLOGNAME has no '/').
constexpr const char* SCHEDLOG_TEMP_FILE = "bvtprune.log"; // the kept lines, then renamed to the log
constexpr const char* SCHEDLOG_SAVE_FILE = "bvtsched.pru"; // pruned lines, disposition 'S', appended
// Characters of a line's date stamp.
constexpr size_t SCHEDLOG_DATE_LENGTH = 10;

// Bytes a caller gives showInterval, showDayOfWeek and CsShowDate.
constexpr size_t SCHED_SHOW_TEXT_SIZE = 256;

// Interval units of a schedule listing (showInterval).
constexpr u32 SCHED_UNIT_LAST_PADDED = 6;  // units 3 to 6: value 1 gets two blanks
constexpr u32 SCHED_UNIT_FIRST_PADDED = 3;
constexpr u32 SCHED_UNIT_INDEFINITE = 7;
constexpr u32 SCHED_UNIT_ONETIME = 8;

// Prunes the schedule log: keeps the lines dated less than SCHEDLOGRETENTION
// days before today and the undated lines after a kept one (and, as long as
// no dated line was seen, the undated lines at its start); with disposition
// 'S' the pruned lines are appended to SCHEDLOG_SAVE_FILE. The log is
// replaced in one step (rename) only after the kept lines are on disk, so
// it is either the old log or the complete new one; its permission bits
// are kept. A symbolic link at the log's name is never written through.
// 0 when pruned or nothing was to be done (retention 10000, no options, a
// log that is not a regular file); -1 after message 1485 when the log could
// not be pruned, the log then left as it was.
int PruneScheduleLog();

// Shows the pending schedule rec (messages 11247 to 11253). state is the
// scheduler's state, which the display does not depend on.
void DisplayCmd(int state, const SchedRecord* rec);

// The QUERY SCHEDULE listing: checks the session, opens a transaction,
// requests the node's schedules and shows each with DisplaySched; message
// 11273 when there are none. 0, or -1 for any failure (traced).
int QuerySchedules(SessionObject* sess);

// Shows one entry of the listing (messages 11254 to 11265).
void DisplaySched(const SchedQryEntry* entry);

// Text of an interval of value in unit into out (SCHED_SHOW_TEXT_SIZE
// bytes); longNames selects the unit words of the catalog (the only words
// there are). Returns out.
char* showInterval(i32 value, u32 unit, u32 longNames, char* out);
// Text of a day-of-week code into out. Returns out.
char* showDayOfWeek(i32 code, char* out);
// "MM/DD/YYYY HH:MM" of date, or the text of message 11040 for an infinite
// date (year 0 or 65535). Returns out.
char* CsShowDate(nfDate date, char* out);
