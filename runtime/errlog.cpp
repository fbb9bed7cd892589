// Error log and schedule log: appending, the refusal of a symbolic link at
// a log's name, pruning of the error log by age, and the text-file copy the
// scheduler prunes its log with. See errlog.h for what callers may rely on.
#include "runtime/errlog.h"
#include "runtime/psmutex.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/date.h"
#include "runtime/hooks.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/optaccess.h"
#include "runtime/trace.h"

namespace {

constexpr size_t READLINK_MAX = 767;
constexpr size_t SIDE_FILE_NAME_SIZE = 1024; // save and temporary file names
constexpr const char* NOT_A_DATE = "NotADate";
constexpr size_t STAMP_DATE_LENGTH = 10;

NlsInstanceData* inst() { return nlsGlobalObject.instData; }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string s(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0)
        std::vsnprintf(s.data(), (size_t)n + 1, fmt, again);
    va_end(again);
    return s;
}

// The severity-E output callback, or standard output.
void emitError(const char* text)
{
    NlsOutputFn fn = nlsGlobalObject.callbacks[NL_SEV_E];
    if (fn)
        fn(text);
    else
        std::fputs(text, stdout);
}

const char* lastComponent(const char* name)
{
    const char* slash = std::strrchr(name, '/');
    return slash ? slash + 1 : name;
}

// Opens path without following a symbolic link; the log modes are set on
// the descriptor. Null with errno set on failure.
FILE* openLog(const char* path, bool forAppend)
{
    int flags = forAppend ? (O_WRONLY | O_APPEND | O_CREAT) : O_RDONLY;
    int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, ERRLOG_FILE_MODE);
    if (fd < 0)
        return nullptr;
    if (forAppend)
        (void)::fchmod(fd, ERRLOG_FILE_MODE);
    FILE* f = ::fdopen(fd, forAppend ? "a" : "r");
    if (!f) {
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return f;
}

// Opens name, else its last component in the current directory; *used is
// the path that opened (or the last one tried).
FILE* openWithFallback(const char* name, bool forAppend, const char** used)
{
    *used = name;
    FILE* f = openLog(name, forAppend);
    if (!f) {
        *used = lastComponent(name);
        f = openLog(*used, forAppend);
    }
    return f;
}

// Writes text to path (created as a regular file when missing), unstamped.
void appendRaw(const char* path, const std::string& text)
{
    if (FILE* f = openLog(path, true)) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

// Nothing may use the instance data after this: the clean-up releases it.
// A multithreaded caller that reached here holding a core lock (an
// allocator or pool refusal line, a message printed under nls_mutex) would
// deadlock in the clean-up, which takes those ordinary mutexes again: it
// ends without it, and the system reclaims what the process held.
[[noreturn]] void endProcess()
{
    if (bIsSingleThread || psHeldCoreLocks() == 0)
        kxCoreCleanUp();
    std::fflush(nullptr);
    if (!bIsSingleThread && psHeldCoreLocks() != 0)
        std::_Exit(1);
    std::exit(1);
}

enum class LogKind { Error, Schedule };

// A symbolic link at a log's name is never written through: it is replaced
// by a regular file holding the explanation and the process ends. Returns
// when the name is no link (or does not exist).
void refuseSymlink(const char* name, LogKind kind)
{
    struct stat st;
    if (::lstat(name, &st) != 0) {
        if (errno == ENOENT)
            return;
        std::string what = format("Error doing lstat on %s", name);
        std::perror(what.c_str());
        endProcess();
    }
    if (!S_ISLNK(st.st_mode))
        return;
    const char* label = kind == LogKind::Error ? "error log" : "schedule log";
    auto say = [kind](const std::string& text) {
        if (kind == LogKind::Error)
            std::fputs(text.c_str(), stderr);
        else
            emitError(text.c_str());
    };
    char target[READLINK_MAX + 1];
    ssize_t n = ::readlink(name, target, READLINK_MAX);
    if (n < 0) {
        say(format("Error reading symbolic link to %s '%s'\n", label, name));
        endProcess();
    }
    target[n] = '\0';
    std::string linkText =
        format("Error writing to %s '%s' - file is a symbolic link to '%s'\n", label, name, target);
    std::string recreated = format("Recreating symlink %s as regular file\n", name);
    if (kind == LogKind::Error)
        say(linkText);
    if (::unlink(name) == 0) {
        appendRaw(name, linkText);
        appendRaw(name, recreated);
        if (kind == LogKind::Schedule) {
            LogMsg(linkText.c_str());
            LogMsg(recreated.c_str());
        }
        say(recreated);
    } else {
        if (kind == LogKind::Schedule)
            say(linkText);
        say(format("Error deleting symbolic link '%s'\n", name));
    }
    endProcess();
}

// "date time" stamp of now into dateText and timeText.
void stampNow(char* dateText, char* timeText)
{
    nfDate now;
    dateLocal(&now);
    dateText[0] = timeText[0] = '\0';
    dateFmt(&now, dateText, timeText);
}

bool endsWithNewline(const char* text)
{
    size_t n = std::strlen(text);
    return n > 0 && text[n - 1] == '\n';
}

// dir of the log that opened + file into out; false when it does not fit.
bool sideFileName(char* out, const char* logPath, const char* file)
{
    const char* slash = std::strrchr(logPath, '/');
    size_t dirLen = slash ? (size_t)(slash - logPath) + 1 : 0;
    size_t fileLen = std::strlen(file);
    if (dirLen + fileLen + 1 > SIDE_FILE_NAME_SIZE)
        return false;
    std::memcpy(out, logPath, dirLen);
    std::memcpy(out + dirLen, file, fileLen + 1);
    return true;
}

} // namespace

int LogMsg(const char* text)
{
    NlsInstanceData* d = inst();
    const OptAccessValues* opt = optAccessGet();
    if (!d || !opt || !d->loggingOn)
        return 0;
    const char* name = d->errorLogName;
    if (!name || !*name)
        return RC_ERRLOG_NO_NAME;
    if (!text)
        text = "";

    refuseSymlink(name, LogKind::Error);
    const char* used;
    FILE* f = openWithFallback(name, true, &used);
    if (!f) {
        int openErrno = errno;
        if (!d->openFailureReported) {
            d->openFailureReported = 1; // before the callback, which may be LogMsg itself
            // A buffer of our own: the caller's text may be the message
            // object's output buffer, still to be printed.
            std::string report = format("\nGRZ0110E LogMsg: Unable to open error log file '%s' for output.\n",
                                        lastComponent(name));
            emitError(report.c_str());
            if (optAccessClientType() != ctCLAPI) {
                errno = openErrno;
                std::perror("LogMsg");
            }
            if (Trace[TR_NLS])
                trPrintf(TR_POS, "%s", report.c_str());
        }
        return RC_ERRLOG_NOT_OPEN;
    }
    d->errorLogStream = f;

    if (!d->pruneConsidered) {
        if (opt->errorLogRetDays == OPT_ERRLOG_KEEP_ALL) {
            if (Trace[TR_GENERAL])
                trPrintf(TR_POS, "Error log not pruned: errorlogret set to no pruning\n");
            d->pruneConsidered = 1;
        } else {
            if (ErrorLogPrune() != 0) {
                if (d->errorLogStream)
                    std::fclose(d->errorLogStream);
                d->errorLogStream = nullptr;
                return RC_ERRLOG_NOT_OPEN;
            }
            if (d->errorLogStream)
                std::fclose(d->errorLogStream);
            f = d->errorLogStream = openWithFallback(name, true, &used);
            if (!f) {
                if (Trace[TR_GENERAL])
                    trPrintf(TR_POS, "Couldn't open <%s> for logging after pruning.\n", name);
                return RC_ERRLOG_NOT_OPEN;
            }
        }
    }

    char dateText[DATE_TEXT_SIZE + 4], timeText[DATE_TEXT_SIZE + 4];
    stampNow(dateText, timeText);
    int rc = 0;
    if (std::fprintf(f, "%s %s %s", dateText, timeText, text) < 0)
        rc = RC_ERRLOG_WRITE;
    if (rc == 0 && !endsWithNewline(text) && std::fputc('\n', f) == EOF)
        rc = RC_ERRLOG_WRITE;
    if (std::fflush(f) != 0)
        rc = RC_ERRLOG_WRITE;
    if (std::fclose(f) != 0)
        rc = RC_ERRLOG_WRITE;
    d->errorLogStream = nullptr;
    return rc;
}

int ErrorLogPrune()
{
    NlsInstanceData* d = inst();
    const OptAccessValues* opt = optAccessGet();
    if (!d || !opt || !d->errorLogName)
        return 0;
    d->pruneConsidered = 1;
    const char* name = d->errorLogName;
    const bool tr = Trace[TR_GENERAL] != 0;
    const bool save = opt->errorLogDisposition == OPT_ERRLOG_SAVE;
    if (tr) {
        trPrintf(TR_POS, "Error Log Pruner started.\n");
        trPrintf(TR_POS, "Error Log Retention Days = %u.\n", (unsigned)opt->errorLogRetDays);
    }
    if (d->errorLogStream) {
        std::fclose(d->errorLogStream);
        d->errorLogStream = nullptr;
    }
    const char* used;
    FILE* log = openWithFallback(name, false, &used);
    if (!log) {
        if (tr)
            trPrintf(TR_POS, "Couldn't open <%s> for pruning.\n", name);
        return -1;
    }

    char saveName[SIDE_FILE_NAME_SIZE];
    FILE* saveFile = nullptr;
    if (save) {
        if (sideFileName(saveName, used, ERRLOG_SAVE_FILE))
            saveFile = openLog(saveName, true);
        if (!saveFile) {
            if (tr)
                trPrintf(TR_POS, "Couldn't open save file <%s> to save pruned error log entries.\n", saveName);
            std::fclose(log);
            return 0;
        }
    }
    // The kept lines go to a temporary file created exclusively under a
    // fresh name in the log's directory, which then replaces the log.
    char tempName[SIDE_FILE_NAME_SIZE];
    FILE* temp = nullptr;
    std::string pattern = std::string(ERRLOG_TEMP_PREFIX) + "XXXXXX";
    if (sideFileName(tempName, used, pattern.c_str())) {
        int fd = ::mkostemp(tempName, O_CLOEXEC);
        if (fd >= 0) {
            temp = ::fdopen(fd, "w");
            if (!temp) {
                ::close(fd);
                ::unlink(tempName);
            }
        }
    }
    if (!temp) {
        if (tr)
            trPrintf(TR_POS, "Couldn't open temp file <%s> for pruning.\n", tempName);
        std::fclose(log);
        if (saveFile)
            std::fclose(saveFile);
        return 0;
    }
    if (tr) {
        trPrintf(TR_POS, "Error log file <%s> opened for pruning.\n", used);
        trPrintf(TR_POS, "Temporary error file <%s> opened for pruning.\n", tempName);
    }

    nfDate today;
    dateLocal(&today);
    bool keeping = false;
    bool seenDate = false;
    bool writeFailed = false;
    unsigned long lines = 0, pruned = 0;
    char piece[ERRLOG_READ_PIECE];
    while (std::fgets(piece, sizeof piece, log)) {
        char dateText[STAMP_DATE_LENGTH + 1];
        if (std::strlen(piece) < STAMP_DATE_LENGTH) {
            std::strcpy(dateText, NOT_A_DATE);
        } else {
            std::memcpy(dateText, piece, STAMP_DATE_LENGTH);
            dateText[STAMP_DATE_LENGTH] = '\0';
        }
        nfDate stamp;
        bool keep;
        // A stamp never starts with '+', which dateParse reads as "today plus".
        if (dateText[0] != '+' && dateParse(dateText, &stamp) == 0) {
            seenDate = true;
            keep = dateSub(&today, &stamp) < opt->errorLogRetDays;
            if (keep)
                keeping = true;
        } else {
            // Lines before the first readable stamp are kept: their stamps
            // may be in another DATEFORMAT, and nothing says they are old.
            keep = keeping || !seenDate;
        }
        if (keep) {
            if (std::fputs(piece, temp) == EOF)
                writeFailed = true;
        } else {
            if (saveFile)
                std::fputs(piece, saveFile);
            ++pruned;
        }
        ++lines;
        SwitchProcess(0);
    }
    std::fclose(log);
    if (std::fflush(temp) != 0 || ::fsync(fileno(temp)) != 0)
        writeFailed = true;
    if (std::fclose(temp) != 0)
        writeFailed = true;
    if (saveFile) {
        std::fflush(saveFile);
        struct stat st;
        long size = ::fstat(fileno(saveFile), &st) == 0 ? (long)st.st_size : ERRLOG_EMPTY_SAVE_FILE;
        std::fclose(saveFile);
        if (size < ERRLOG_EMPTY_SAVE_FILE) {
            int rc = ::unlink(saveName) == 0 ? 0 : errno;
            if (tr) {
                if (rc)
                    trPrintf(TR_POS, "Couldn't remove empty pruned error log. rc = %d\n", rc);
                else
                    trPrintf(TR_POS, "Empty prune log deleted from directory\n");
            }
        }
    }
    if (writeFailed) {
        // The log stays as it was; the incomplete copy goes.
        ::unlink(tempName);
        if (tr)
            trPrintf(TR_POS, "Couldn't write temp file <%s> for pruning; error log %s kept.\n", tempName, used);
        return 0;
    }
    // rename replaces the log in one step: at no moment is there no log.
    if (::rename(tempName, used) != 0) {
        int rc = errno;
        ::unlink(tempName);
        if (tr)
            trPrintf(TR_POS, "Couldn't rename temp error log to %s.  rc = %d\n", used, rc);
        return 0;
    }
    if (tr) {
        trPrintf(TR_POS, "Error Log Pruner: %lu lines processed. %lu lines pruned.\n", lines, pruned);
        trPrintf(TR_POS, "Error Log Pruner finished.\n");
    }
    return 0;
}

int LogSchedMsg(const char* text)
{
    NlsInstanceData* d = inst();
    const OptAccessValues* opt = optAccessGet();
    if (!d || !opt || !d->loggingOn)
        return 0;
    if (d->cacheHead && d->cacheHead->msgNo == SCHEDLOG_SKIPPED_MSG)
        return 0;
    if (!text)
        text = "";
    const char* name = opt->schedLogName;
    refuseSymlink(name, LogKind::Schedule);
    const char* used;
    FILE* f = openWithFallback(name, true, &used);
    if (!f) {
        std::string report = format("GRZ0118E LogSchedMsg: Unable to open schedule log file '%s' for output.\n",
                                    lastComponent(name));
        emitError(report.c_str());
        if (Trace[TR_NLS])
            trPrintf(TR_POS, "%s", report.c_str());
        return 1;
    }
    d->schedLogStream = f;
    if (d->schedLineStart) {
        char dateText[DATE_TEXT_SIZE + 4], timeText[DATE_TEXT_SIZE + 4];
        stampNow(dateText, timeText);
        std::fprintf(f, "%s %s ", dateText, timeText);
    }
    std::fputs(text, f);
    d->schedLineStart = endsWithNewline(text) ? 1 : 0;
    std::fflush(f);
    std::fclose(f);
    d->schedLogStream = nullptr;
    return 0;
}

int pkCopyFile(const char* source, const char* target)
{
    if (!source || !target)
        return 0;
    FILE* in = std::fopen(source, "re");
    if (!in)
        return 0;
    int fd = ::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE* out = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!out) {
        if (fd >= 0)
            ::close(fd);
        std::fclose(in);
        return 0;
    }
    bool ok = true;
    char piece[ERRLOG_READ_PIECE];
    while (std::fgets(piece, sizeof piece, in)) {
        if (std::fputs(piece, out) == EOF)
            ok = false;
        SwitchProcess(0);
    }
    if (std::ferror(in))
        ok = false;
    std::fclose(in);
    if (std::fclose(out) != 0)
        ok = false;
    return ok ? 1 : 0;
}

int pkLocateFile() { return 0; }
