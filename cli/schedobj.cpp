// Schedule-log pruning and the schedule displays. See schedobj.h for what
// callers may rely on.
#include "cli/schedobj.h"

#include "cli/clcparse.h"
#include "runtime/psargs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/cusched.h"
#include "protocol/cutxn.h"
#include "protocol/signon.h"
#include "runtime/hooks.h"
#include "runtime/nlmsg.h"
#include "runtime/optblock.h"
#include "runtime/optfile.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"

namespace {

// ---- Catalog messages ----
constexpr u32 MSG_PRUNE_START = 1483;
constexpr u32 MSG_PRUNE_END = 1484;
constexpr u32 MSG_PRUNE_FAILED = 1485;
constexpr u32 MSG_PRUNE_SAVED = 1488;
constexpr u32 MSG_PRUNE_WHEN = 11081;
constexpr u32 MSG_PRUNE_COUNTS = 11082;

constexpr u32 MSG_PENDING_HEAD = 11247;
constexpr u32 MSG_PENDING_RULE = 11248;
constexpr u32 MSG_PENDING_NAME = 11249;
constexpr u32 MSG_PENDING_ACTION = 11250;
constexpr u32 MSG_PENDING_OBJECTS = 11251;
constexpr u32 MSG_PENDING_OPTIONS = 11252;
constexpr u32 MSG_PENDING_WINDOW = 11253;

constexpr u32 MSG_LIST_NAME = 11254;
constexpr u32 MSG_LIST_DESC = 11255;
constexpr u32 MSG_LIST_ACTION = 11256;
constexpr u32 MSG_LIST_OPTIONS = 11257;
constexpr u32 MSG_LIST_OBJECTS = 11258;
constexpr u32 MSG_LIST_VALUE = 11259;
// DisplaySched builds the start window's length from these pieces. Below an hour one message is
// the whole line; from an hour on, an hours piece is followed by exactly one ending, and
// MSG_LIST_LINE_END is the ending that adds no minutes.
constexpr u32 MSG_LIST_ONE_MINUTE = 11260;
constexpr u32 MSG_LIST_MINUTES = 11261;
constexpr u32 MSG_LIST_ONE_HOUR = 11277;
constexpr u32 MSG_LIST_HOURS = 11278;
constexpr u32 MSG_LIST_AND_ONE_MINUTE = 11279;
constexpr u32 MSG_LIST_AND_MINUTES = 11280;
constexpr u32 MSG_LIST_LINE_END = 11281;
constexpr u32 MSG_LIST_DURATION = 11262;
constexpr u32 MSG_LIST_PERIOD = 11263;
constexpr u32 MSG_LIST_DAY = 11264;
constexpr u32 MSG_LIST_NEXT = 11265;
constexpr u32 MSG_LIST_NONE = 11273;

constexpr u32 MSG_NO_DATE = 11040;
constexpr u32 MSG_UNKNOWN_UNIT = 11039;
constexpr u32 MSG_UNIT_INDEFINITE = 11037;
constexpr u32 MSG_UNIT_ONETIME = 11035;

// Singular and plural words of units 0 to 6.
constexpr u32 UNIT_WORDS[SCHED_UNIT_LAST_PADDED + 1][2] = {
    {11063, 11065}, {11066, 11068}, {11069, 11071}, {11072, 11048},
    {11049, 11051}, {11052, 11031}, {11032, 11034},
};

// Pairs a day-of-week code with its catalog message. The table is searched by code rather than
// indexed, because the codes jump from 6 to 99.
struct DayWord {
    i32 code;
    u32 msg;
};
constexpr DayWord DAY_WORDS[] = {
    {0, 11058}, {1, 11023}, {2, 11053}, {3, 11054}, {4, 11055}, {5, 11056},
    {6, 11057}, {99, 11059}, {100, 11060}, {101, 11061},
};
constexpr u32 MSG_DAY_UNKNOWN = 11062;
// Bytes of one unit word: with the number and blanks it fits the caller's text.
constexpr size_t UNIT_WORD_SIZE = SCHED_SHOW_TEXT_SIZE / 2;

constexpr u32 MINUTES_PER_HOUR = 60;
constexpr const char* NOT_A_DATE = "NotADate";
constexpr int READ_PIECE = 512;    // pieces of at most 511 characters
constexpr off_t EMPTY_SAVE_FILE = 8; // a save file below this size is removed
// The directory part comes from a name that fits OPT_PATH_SIZE, and the two file names put behind
// it have 12 characters each, so 32 extra bytes are enough. A longer file name in schedobj.h needs
// this checked again.
constexpr size_t SIDE_NAME_SIZE = OPT_PATH_SIZE + 32;

// The catalog text of msgNo (no inserts) into out.
void catalogText(u32 msgNo, char* out, size_t size)
{
    // nlsprintf is given no size, so the text is expanded in a buffer of the catalog's size first
    // and only then cut to the caller's. Starting with an empty string keeps the copy defined if
    // nothing is written.
    char text[NL_MSG_BUFFER_SIZE];
    text[0] = '\0';
    nlsprintf(text, msgNo);
    std::snprintf(out, size, "%s", text);
}

// The directory of log (up to and including its last '/') + file.
bool sideFileName(char* out, const char* log, const char* file)
{
    // "/var/log/sched.log" has its last '/' at index 8, so 9 characters are kept and the result is
    // "/var/log/bvtprune.log". Without a '/' the length is 0 and the name lies in the current
    // directory. Sharing the log's directory matters because a rename cannot cross file systems.
    const char* slash = std::strrchr(log, '/');
    size_t dirLen = slash ? (size_t)(slash - log) + 1 : 0;
    int n = std::snprintf(out, SIDE_NAME_SIZE, "%.*s%s", (int)dirLen, log, file);
    return n > 0 && (size_t)n < SIDE_NAME_SIZE;
}

// One pruning run: the files it opened, closed on every way out.
struct PruneRun {
    bool tr = Trace[TR_GENERAL] != 0;
    FILE* log = nullptr;
    FILE* temp = nullptr;
    FILE* save = nullptr;
    off_t saveStart = 0; // size of the save file before this run
    char tempName[SIDE_NAME_SIZE] = {};
    char saveName[SIDE_NAME_SIZE] = {};

    // Closes everything, removes the temporary file, takes back what this
    // run appended to the save file, and reports. Always -1.
    int fail(const char* why)
    {
        // Traced before anything is closed or unlinked, since those calls may overwrite the errno
        // of the failure being reported.
        if (tr)
            trPrintf(TR_POS, "Schedule log pruning failed: %s (errno %d).\n", why, errno);
        if (log)
            std::fclose(log);
        if (temp) {
            std::fclose(temp);
            ::unlink(tempName);
        }
        // The flush must come before the cut. Lines still buffered would otherwise be written by
        // fclose after the truncation, and pruned lines would then stand in the save file and in
        // the untouched log.
        if (save) {
            std::fflush(save);
            (void)::ftruncate(fileno(save), saveStart);
            std::fclose(save);
        }
        log = temp = save = nullptr;
        nlprintf(MSG_PRUNE_FAILED);
        return -1;
    }
};

// Opens path for writing without following a symbolic link. exclusive:
// created anew (O_EXCL); else appended to. Null on failure.
FILE* openForWrite(const char* path, bool exclusive, mode_t mode)
{
    // O_EXCL fails when the name already exists, which is why the caller unlinks an old temporary
    // file first. O_APPEND puts every write at the end, so lines saved by earlier runs stay.
    // O_NOFOLLOW covers only the last component of the path.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_APPEND);
    int fd = ::open(path, flags, mode);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // The type is checked on the open descriptor, so the file tested is the file that will be
    // written. errno is set after the close, which could change it, so that PruneRun::fail traces
    // a meaningful value.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    // On success the stream owns fd and fclose closes it. On failure fd still belongs to this
    // function and would leak without the close below.
    FILE* f = ::fdopen(fd, exclusive ? "w" : "a");
    if (!f)
        ::close(fd);
    return f;
}

// Whether a dated line with this stamp is kept.
enum class Stamp { Kept, Old, None };
// Reads the first SCHEDLOG_DATE_LENGTH characters as a date and compares its distance from today
// with the retention. With days 7, a distance of 6 gives Kept and a distance of 7 gives Old; text
// that is no date gives None, and the caller decides from the lines before it.
Stamp classify(const char* piece, const nfDate& today, u16 days)
{
    char dateText[SCHEDLOG_DATE_LENGTH + 1];
    // A piece shorter than a stamp is replaced by a text that is no date, so the parser is not
    // offered a fragment such as "12" that it might complete in its own way.
    if (std::strlen(piece) < SCHEDLOG_DATE_LENGTH) {
        std::snprintf(dateText, sizeof dateText, "%s", NOT_A_DATE);
    } else {
        std::memcpy(dateText, piece, SCHEDLOG_DATE_LENGTH);
        dateText[SCHEDLOG_DATE_LENGTH] = '\0';
    }
    nfDate stamp;
    // A stamp never starts with '+', which dateParse reads as "today plus".
    if (dateText[0] == '+' || dateParse(dateText, &stamp) != 0)
        return Stamp::None;
    return dateSub(&today, &stamp) < days ? Stamp::Kept : Stamp::Old;
}

} // namespace

// Copies the kept lines to a temporary file beside the log and the others to the save file or
// nowhere, syncs both, and renames the temporary file over the log. Until the rename has
// succeeded, each failure after the start message leaves through PruneRun::fail, which also takes
// the appended lines back out of the save file.
int PruneScheduleLog()
{
    optionObject* obj = optGetThreadOptionObjectP();
    const optionBlock* opt = obj ? obj->optionsP : nullptr;
    if (!opt || opt->schedLogRetDays == OPT_RETENTION_NEVER)
        return 0;
    char name[OPT_PATH_SIZE];
    std::snprintf(name, sizeof name, "%s", opt->schedLogName[0] ? opt->schedLogName : OPT_SCHED_LOG_NAME);
    const u16 days = opt->schedLogRetDays;
    const bool saving = opt->schedLogDisposition == OPT_DISPOSITION_SAVE;

    struct stat st;
    // stat follows links, so a link to a device returns quietly here, while a link to a regular
    // file is refused by the open below. A missing log passes this test too and then fails at the
    // open, with message 1485.
    if (::stat(name, &st) == 0 && !S_ISREG(st.st_mode))
        return 0;

    PruneRun run;
    if (run.tr)
        trPrintf(TR_POS, "Schedule log pruning of <%s>, retention %u days, disposition %c.\n", name,
                 (unsigned)days, saving ? 'S' : 'D');
    nlprintf(MSG_PRUNE_START);

    // The log itself is opened without following a link: a link at its
    // name is never written through, so it is not pruned either.
    int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return run.fail("the log cannot be opened");
    run.log = ::fdopen(fd, "r");
    if (!run.log) {
        ::close(fd);
        return run.fail("the log cannot be opened");
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return run.fail("the log is not a regular file");
    // Taken from the open descriptor, not from the earlier stat by name. The temporary file is
    // created for its owner only and receives these bits once it is complete, so a half-written
    // copy is not readable by others.
    const mode_t logMode = st.st_mode & 07777;

    if (!sideFileName(run.tempName, name, SCHEDLOG_TEMP_FILE))
        return run.fail("the temporary file name is too long");
    // A temporary file left by a run that was stopped holds nothing the log
    // lacks (the log is only ever replaced by a rename): it goes.
    if (::unlink(run.tempName) != 0 && errno != ENOENT)
        return run.fail("an old temporary file cannot be removed");
    run.temp = openForWrite(run.tempName, true, S_IRUSR | S_IWUSR);
    if (!run.temp)
        return run.fail("the temporary file cannot be created");
    if (saving) {
        if (!sideFileName(run.saveName, name, SCHEDLOG_SAVE_FILE))
            return run.fail("the save file name is too long");
        // A newly created save file gets the log's read and write bits, less the umask, because it
        // holds lines of the same log. An existing save file keeps its own mode.
        run.save = openForWrite(run.saveName, false, logMode & 0666);
        if (!run.save)
            return run.fail("the save file cannot be opened");
        struct stat sst;
        run.saveStart = ::fstat(fileno(run.save), &sst) == 0 ? sst.st_size : 0;
    }

    nfDate today;
    dateLocal(&today);
    char dateText[DATE_TEXT_SIZE] = {}, timeText[DATE_TEXT_SIZE] = {};
    dateFmt(&today, dateText, timeText);
    // Formatted before the copying starts, so the closing counts message carries the time at which
    // the run began, however long the log is.
    char when[NL_MSG_BUFFER_SIZE];
    when[0] = '\0';
    nlsprintf(when, MSG_PRUNE_WHEN, dateText, timeText);

    // A line longer than a piece is decided by its first piece, so a line
    // is never split between the new log and the pruned lines.
    bool keepingUndated = false, seenDate = false, atLineStart = true, keepLine = false;
    bool writeFailed = false;
    unsigned long lines = 0, pruned = 0;
    char piece[READ_PIECE];
    // With retention 7, take an undated line, one dated 10 days ago, an undated one, one dated 2
    // days ago and a last undated one. The first is kept because no date was seen yet, the second
    // and third are pruned, the last two are kept: 5 lines, 2 pruned.
    while (std::fgets(piece, sizeof piece, run.log)) {
        if (atLineStart) {
            switch (classify(piece, today, days)) {
            case Stamp::Kept:
                keepLine = keepingUndated = seenDate = true;
                break;
            case Stamp::Old:
                keepLine = false;
                seenDate = true;
                break;
            case Stamp::None:
                // Lines before the first readable stamp stay: their stamps
                // may be of another DATEFORMAT, and nothing says they are old.
                keepLine = keepingUndated || !seenDate;
                break;
            }
            ++lines;
            if (!keepLine)
                ++pruned;
        }
        // With a disposition other than save, run.save is null and a pruned line is simply
        // dropped. A failed write is only noted here; the run is given up after the loop, before
        // anything is replaced.
        FILE* to = keepLine ? run.temp : run.save;
        if (to && std::fputs(piece, to) == EOF)
            writeFailed = true;
        size_t n = std::strlen(piece);
        // A line of 600 characters and its newline arrives as pieces of 511 and 90. The first has
        // no newline at its end, so the second is not classified or counted again and follows the
        // first to the same file.
        atLineStart = n > 0 && piece[n - 1] == '\n';
        SwitchProcess(0);
    }
    // fgets returns null at the end of the log and on a read error alike. Without this test an
    // unread tail would be missing from the new log.
    if (std::ferror(run.log))
        return run.fail("the log cannot be read");
    if (writeFailed)
        return run.fail("the kept or pruned lines cannot be written");

    // The kept lines must be on disk before they replace the log.
    if (std::fflush(run.temp) != 0 || ::fsync(fileno(run.temp)) != 0)
        return run.fail("the temporary file cannot be written");
    if (::fchmod(fileno(run.temp), logMode) != 0)
        return run.fail("the log's permissions cannot be kept");
    // As a rule only root may give a file to another owner, so other users do not try. A failure
    // is ignored: the pruning goes on with the owner the temporary file has.
    if (::geteuid() == 0)
        (void)::fchown(fileno(run.temp), st.st_uid, st.st_gid);
    // Decided while the save file is open but acted on only after the rename, because a failed
    // rename still needs the open stream to cut the file back. If the size cannot be read, the
    // file is kept.
    bool saveKept = false;
    if (run.save) {
        if (std::fflush(run.save) != 0 || ::fsync(fileno(run.save)) != 0)
            return run.fail("the pruned lines cannot be saved");
        struct stat sst;
        saveKept = ::fstat(fileno(run.save), &sst) != 0 || sst.st_size >= EMPTY_SAVE_FILE;
    }
    std::fclose(run.log);
    run.log = nullptr;
    int closed = std::fclose(run.temp);
    // Cleared before the result is looked at, so that fail does not close the stream twice. fail
    // removes the temporary file only while temp is set, hence the separate unlink on the two ways
    // out below.
    run.temp = nullptr;
    if (closed != 0) {
        ::unlink(run.tempName);
        return run.fail("the temporary file cannot be closed");
    }
    if (::rename(run.tempName, name) != 0) {
        ::unlink(run.tempName);
        return run.fail("the log cannot be replaced");
    }
    // The log has been replaced, so the saved lines are final and fail must not be called any
    // more: it would cut them from the save file although the log no longer has them.
    if (run.save) {
        std::fclose(run.save);
        run.save = nullptr;
        if (!saveKept)
            ::unlink(run.saveName);
    }

    if (run.tr)
        trPrintf(TR_POS, "Schedule log pruning: %lu lines read, %lu pruned.\n", lines, pruned);
    nlprintf(MSG_PRUNE_COUNTS, when, lines, pruned);
    if (saving)
        nlprintf(MSG_PRUNE_SAVED, run.saveName);
    nlprintf(MSG_PRUNE_END);
    return 0;
}

void DisplayCmd(int /*state*/, const SchedRecord* rec)
{
    if (!rec)
        return;
    char dateText[DATE_TEXT_SIZE] = {}, timeText[DATE_TEXT_SIZE] = {};
    dateFmt(&rec->startWindow, dateText, timeText);
    nlprintf(MSG_PENDING_HEAD);
    nlprintf(MSG_PENDING_RULE);
    nlprintf(MSG_PENDING_NAME, rec->schedName);
    nlprintf(MSG_PENDING_ACTION, rec->actionName);
    nlprintf(MSG_PENDING_OBJECTS, rec->objects);
    // A password in the options is never shown or logged.
    char shown[CU_SCHED_TEXT_SIZE];
    psMaskSecrets(rec->options, &clcSecretRule, shown, sizeof shown);
    nlprintf(MSG_PENDING_OPTIONS, shown);
    // The message takes the time before the date, the reverse of the order in which dateFmt fills
    // them.
    nlprintf(MSG_PENDING_WINDOW, timeText, dateText);
    nlprintf(MSG_PENDING_RULE);
}

int QuerySchedules(SessionObject* sess)
{
    if (!sess)
        return -1;
    int rc = CheckSession(sess, 0);
    if (rc != 0) {
        if (Trace[TR_GENERAL])
            trPrintf(TR_POS, "QuerySchedules: the session cannot be used, rc = %d.\n", rc);
        return -1;
    }
    rc = cuBeginTxn(sess);
    if (rc != 0) {
        if (Trace[TR_TXN])
            trPrintf(TR_POS, "QuerySchedules: the transaction cannot be started, rc = %d.\n", rc);
        return -1;
    }
    rc = cuRequestScheds(sess);
    if (rc != 0) {
        if (Trace[TR_GENERAL])
            trPrintf(TR_POS, "QuerySchedules: the listing cannot be requested, rc = %d.\n", rc);
        return -1;
    }
    unsigned long shown = 0;
    SchedQryEntry entry;
    // The listing ends normally with RC_FINISHED; 0 means that another entry was filled in. After
    // any other code the entries already shown stay on the screen, but the caller still gets -1.
    while ((rc = cuReceiveScheds(sess, &entry)) == 0) {
        DisplaySched(&entry);
        ++shown;
    }
    if (rc != RC_FINISHED) {
        if (Trace[TR_GENERAL])
            trPrintf(TR_POS, "QuerySchedules: the listing failed after %lu entries, rc = %d.\n", shown, rc);
        return -1;
    }
    if (shown == 0)
        nlprintf(MSG_LIST_NONE);
    return 0;
}

void DisplaySched(const SchedQryEntry* entry)
{
    if (!entry)
        return;
    nlprintf(MSG_LIST_NAME, entry->name);
    nlprintf(MSG_LIST_DESC, entry->description);
    nlprintf(MSG_LIST_ACTION, entry->actionText);
    char shown[CU_SCHED_TEXT_SIZE];
    psMaskSecrets(entry->options, &clcSecretRule, shown, sizeof shown);
    nlprintf(MSG_LIST_OPTIONS, shown);
    nlprintf(MSG_LIST_OBJECTS, entry->objects);
    nlprintf(MSG_LIST_VALUE, (unsigned)entry->value);

    const u32 minutes = entry->minutes;
    if (minutes < MINUTES_PER_HOUR) {
        if (minutes == 1)
            nlprintf(MSG_LIST_ONE_MINUTE);
        else
            nlprintf(MSG_LIST_MINUTES, (unsigned)minutes);
    } else {
        // 125 minutes give 2 hours and a rest of 5, printed as 11278 with 2 and then 11280 with 5.
        // 120 minutes leave no rest and end with 11281, and 61 minutes use both singular forms.
        const u32 hours = minutes / MINUTES_PER_HOUR, rest = minutes % MINUTES_PER_HOUR;
        if (hours == 1)
            nlprintf(MSG_LIST_ONE_HOUR);
        else
            nlprintf(MSG_LIST_HOURS, (unsigned)hours);
        if (rest == 0)
            nlprintf(MSG_LIST_LINE_END);
        else if (rest == 1)
            nlprintf(MSG_LIST_AND_ONE_MINUTE);
        else
            nlprintf(MSG_LIST_AND_MINUTES, (unsigned)rest);
    }

    // One buffer serves the four lines below. Each text is printed before the next call overwrites
    // it, so two of these calls must not be arguments of the same nlprintf.
    char text[SCHED_SHOW_TEXT_SIZE];
    nlprintf(MSG_LIST_DURATION, showInterval((i32)entry->duration, entry->durationUnit, 1, text));
    nlprintf(MSG_LIST_PERIOD, showInterval((i32)entry->period, entry->periodUnit, 1, text));
    nlprintf(MSG_LIST_DAY, showDayOfWeek((i32)entry->dayOfWeek, text));
    nlprintf(MSG_LIST_NEXT, CsShowDate(entry->nextStart, text));
}

// Units up to SCHED_UNIT_LAST_PADDED index the word table. Value 1 of unit 3 gives "1", the
// singular word and two blanks, while value 2 gives the plural and one blank; 0 also takes the
// plural. Units 7 and 8 ignore the value, and an unknown unit shows its own number, with the
// closing bracket added here.
char* showInterval(i32 value, u32 unit, u32 /*longNames*/, char* out)
{
    char word[UNIT_WORD_SIZE];
    if (unit <= SCHED_UNIT_LAST_PADDED) {
        const bool one = value == 1;
        catalogText(UNIT_WORDS[unit][one ? 0 : 1], word, sizeof word);
        const char* pad = one && unit >= SCHED_UNIT_FIRST_PADDED ? "  " : " ";
        std::snprintf(out, SCHED_SHOW_TEXT_SIZE, "%ld %s%s", (long)value, word, pad);
    } else if (unit == SCHED_UNIT_INDEFINITE || unit == SCHED_UNIT_ONETIME) {
        catalogText(unit == SCHED_UNIT_INDEFINITE ? MSG_UNIT_INDEFINITE : MSG_UNIT_ONETIME, out,
                    SCHED_SHOW_TEXT_SIZE);
    } else {
        catalogText(MSG_UNKNOWN_UNIT, word, sizeof word);
        std::snprintf(out, SCHED_SHOW_TEXT_SIZE, "%s%d)", word, (int)unit);
    }
    return out;
}

// Starts from the text for an unknown code and replaces it on a match. The codes in the table are
// distinct, so going on after a match changes nothing.
char* showDayOfWeek(i32 code, char* out)
{
    u32 msg = MSG_DAY_UNKNOWN;
    for (const DayWord& d : DAY_WORDS)
        if (d.code == code)
            msg = d.msg;
    catalogText(msg, out, SCHED_SHOW_TEXT_SIZE);
    return out;
}

char* CsShowDate(nfDate date, char* out)
{
    const u16 year = dateGetYear(&date);
    // The two infinite dates are marked by their year alone and must be caught before formatting,
    // or they would be printed as year 0 or 65535.
    if (year == DATE_YEAR_MINUS_INFINITE || year == DATE_YEAR_PLUS_INFINITE) {
        catalogText(MSG_NO_DATE, out, SCHED_SHOW_TEXT_SIZE);
        return out;
    }
    std::snprintf(out, SCHED_SHOW_TEXT_SIZE, "%02d/%02d/%4d %02d:%02d", date.month, date.day, (int)year, date.hour,
                  date.minute);
    return out;
}
