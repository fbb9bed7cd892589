// The password file and the session's use of it: the password-file
// information in the session pool, reading the node password from the file,
// the atomic write-back with mode 0600 from the start, the mailing of a
// generated password without a shell, and the platform helpers of the
// module. Passwords stay out of the trace and the logs; every buffer that
// held one is wiped.
#include "protocol/pwfile.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filesys/fsinfo.h"
#include "protocol/pwcrypt.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/bvtmem.h"
#include "runtime/idcache.h"
#include "runtime/mempool.h"
#include "runtime/nlmsg.h"
#include "runtime/nlsglobal.h"
#include "runtime/optblock.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "unixware/pschild.h"
#include "unixware/pserrno.h"

extern char** environ;

namespace {

// Set by psPswdFileRequireRoot; g_refused records that the last read
// refused a file under that rule.
bool g_requireRoot = false;
bool g_refused = false;

pswdFI* infoOf(SessionObject* sess) { return sess ? sess->sessGetpswdFIp(sess) : nullptr; }

char* poolText(SessionObject* sess, i64 off) { return static_cast<char*>(sessPoolAddr(sess, off)); }

char* pathOf(SessionObject* sess, const pswdFI* fi) { return fi ? poolText(sess, fi->pathOff) : nullptr; }

// Catalog message msgNo with its inserts into the error log: the message
// layer appends every message of severity W and above that it formats, and
// prints nothing for a formatted one.
void logMessage(u32 msgNo, ...)
{
    char text[NL_MSG_BUFFER_SIZE];
    va_list args;
    va_start(args, msgNo);
    nlvsprintf(text, msgNo, args);
    va_end(args);
}

// The message layer keeps the inserts of a reordered message in a scratch
// buffer of its own; after a text with a password was formatted, that copy
// goes too.
void wipeMessageScratch()
{
    NlsInstanceData* d = nlsGlobalObject.instData;
    if (!d)
        return;
    psMutexLock(&nls_mutex);
    utWipe(d->insertScratch, sizeof d->insertScratch);
    psMutexUnlock(&nls_mutex);
}

bool writeAll(int fd, const void* data, size_t len)
{
    const u8* p = static_cast<const u8*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// Makes dir with its missing parents, parents first.
int buildPath(const std::string& dir)
{
    if (dir.empty())
        return -1;
    if (mkdir(dir.c_str(), PSWD_DIR_MODE) == 0)
        return 0;
    if (errno == EEXIST)
        return 0;
    if (errno != ENOENT)
        return -1;
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return -1;
    if (buildPath(dir.substr(0, slash)) != 0)
        return -1;
    return mkdir(dir.c_str(), PSWD_DIR_MODE) == 0 || errno == EEXIST ? 0 : -1;
}

// The directory of the file, opened; -1 after message 1834.
int openDirectory(const std::string& dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && buildPath(dir) == 0)
        fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (Trace[TR_TRUSTED])
            trPrintf(TR_POS, "Password file directory %s cannot be used, errno = %d.\n", dir.c_str(), errno);
        logMessage(PSWD_MSG_WRITE_FAILED, dir.c_str());
    }
    return fd;
}

// The header line: message 11342 cut at its first newline and to
// PSWD_HEADER_MAX bytes (at a character start), and one newline.
size_t headerLine(char* out)
{
    char text[NL_MSG_BUFFER_SIZE];
    text[0] = '\0';
    nlsprintf(text, PSWD_MSG_FILE_HEADER);
    size_t n = std::strcspn(text, "\n");
    if (n > PSWD_HEADER_MAX) {
        n = PSWD_HEADER_MAX;
        while (n > 0 && ((u8)text[n] & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(out, text, n);
    out[n] = '\n';
    return n + 1;
}

// A name for the new file in the same directory, unlikely to be taken.
bool tempName(char* out, size_t size)
{
    u8 r[6];
    if (desRandomBytes(r, sizeof r) != RC_OK)
        return false;
    std::snprintf(out, size, ".pswd%02x%02x%02x%02x%02x%02x.tmp", r[0], r[1], r[2], r[3], r[4], r[5]);
    return true;
}

// The mail program's path and arguments: MAILPROG split at blanks and tabs.
std::vector<std::string> splitCommand(const char* command)
{
    std::vector<std::string> words;
    std::string word;
    for (const char* p = command;; ++p) {
        if (*p == '\0' || *p == ' ' || *p == '\t') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (*p == '\0')
                break;
        } else {
            word += *p;
        }
    }
    return words;
}

// The mailing child: never returns.
[[noreturn]] void mailChild(const char* command, std::vector<std::string>& words, char* text, size_t textLen)
{
    // Real ids for real, saved ids included, before anything is started.
    gid_t gid = getgid();
    uid_t uid = getuid();
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0 || geteuid() != uid ||
        getegid() != gid) {
        utWipe(text, textLen);
        logMessage(PSWD_MSG_MAIL_NOT_RUN, command);
        _exit(1);
    }
    setenv("IFS", "", 1);
    // The process's child-signal handler must not reap the mail program
    // before it is waited for here; a program that stops reading must not
    // end this child silently.
    std::signal(SIGCHLD, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int fds[2];
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    pid_t pid = -1;
    int rc = -1;
    if (!words.empty() && pipe2(fds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
        // The mail program starts with the usual signal dispositions and mask.
        sigset_t defaults, none;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGCHLD);
        sigemptyset(&none);
        posix_spawnattr_init(&attr);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        if (rc != 0)
            close(fds[1]);
    }
    if (rc != 0) {
        utWipe(text, textLen);
        logMessage(PSWD_MSG_MAIL_NOT_RUN, command);
        _exit(1);
    }
    writeAll(fds[1], text, textLen);
    utWipe(text, textLen);
    close(fds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (status != 0)
        logMessage(PSWD_MSG_MAIL_FAILED, command, status);
    _exit(0);
}

} // namespace

// ---- The information object ----

pswdFI* pswdFIconstructor(SessionObject* sess, int pool, const char* path, const char* mailProg,
                          const u8 key[DES_KEY_SIZE], u32 needTA, u32 setOwner, u32 uid, u32 gid)
{
    if (!sess || !path || !key)
        return nullptr;
    auto* fi = static_cast<pswdFI*>(mpAlloc(pool, (i32)sizeof(pswdFI)));
    size_t len = std::strlen(path);
    size_t room = len + PSWD_NAME_ROOM + 1;
    char* p = room < 0x7FFFFFFF ? static_cast<char*>(mpAlloc(pool, (i32)room)) : nullptr;
    if (!fi || !p)
        return nullptr;
    std::memset(fi, 0, sizeof *fi);
    std::memset(p, 0, room);
    std::memcpy(p, path, len);
    fi->pathOff = sessPoolOffset(sess, p);
    fi->pathRoom = (u32)room;
    if (mailProg && *mailProg) {
        // Not mpStrDup: the copy must lie in the pool for the agent to see it.
        size_t mlen = std::strlen(mailProg);
        char* m = mlen < 0x7FFFFFFF ? static_cast<char*>(mpAlloc(pool, (i32)(mlen + 1))) : nullptr;
        if (!m)
            return nullptr;
        std::memcpy(m, mailProg, mlen + 1);
        fi->mailProgOff = sessPoolOffset(sess, m);
    }
    std::memcpy(fi->fileKey, key, DES_KEY_SIZE);
    fi->needTA = needTA ? 1 : 0;
    fi->setOwner = setOwner ? 1 : 0;
    fi->fileUid = uid;
    fi->fileGid = gid;
    return fi;
}

pswdFI* psSetUpPswdFI(SessionObject* sess, int pool)
{
    optionBlock* options = sess ? sess->sessGetOptions(sess) : nullptr;
    if (!options)
        return nullptr;
    SystemInfo* si = kxGetSystemInfo();
    ExtPRecord none = {};
    const ExtPRecord* rec = si->extP ? si->extP : &none;
    PswdFilePlace place = {nullptr, 0};
    if (psPlacePswdFile(options->kx_pw, options->serverName, &place) != RC_OK)
        return nullptr;
    u8 key[DES_KEY_SIZE];
    if (psSetUpDesKey(key) != RC_OK && Trace[TR_TRUSTED])
        trPrintf(TR_POS, "The host name cannot be read; the password file key is made of nothing.\n");
    pswdFI* fi = pswdFIconstructor(sess, pool, place.path, options->mailprog, key, place.useTrustedAgent,
                                   rec->setFileUID, rec->savedFileuid, rec->savedFilegid);
    utWipe(key, sizeof key);
    BVT_FREE(place.path);
    return fi;
}

u32 pswdFIgetneedTA(const pswdFI* fi) { return fi ? fi->needTA : 0; }

void pswdFISetGetVer(pswdFI* fi, pswdFGetVerFn routine)
{
    if (fi)
        fi->getVer = routine;
}

void pswdFIsetWritePswd(pswdFI* fi)
{
    if (fi)
        fi->writePswd = 1;
}

void pswdFIsetMailPswd(pswdFI* fi)
{
    if (fi)
        fi->mailPswd = 1;
}

void pswdFIresetMailPswd(pswdFI* fi)
{
    if (fi)
        fi->mailPswd = 0;
}

// ---- The file name ----

void pswdFAddserverName(SessionObject* sess)
{
    pswdFI* fi = infoOf(sess);
    char* path = pathOf(sess, fi);
    if (!path)
        return;
    size_t len = std::strlen(path);
    if (len == 0 || path[len - 1] != '/')
        return;
    if (len + PSWD_NAME_ROOM + 1 > fi->pathRoom)
        return; // cannot happen for a path the constructor stored
    const char* server = sess->sessGetString(sess, SESS_SERVER_NAME);
    if (!server)
        server = "";
    if (Trace[TR_TRUSTED])
        trPrintf(TR_POS, "Hashing %s to a long.\n", server);
    char hashed[PSWD_HASHED_NAME_LEN + 1];
    utGenerateHashedName(server, hashed);
    std::memcpy(path + len, hashed, PSWD_HASHED_NAME_LEN);
    std::memcpy(path + len + PSWD_HASHED_NAME_LEN, PSWD_FILE_SUFFIX, sizeof PSWD_FILE_SUFFIX);
}

void pswdFGetPswdFileName(SessionObject* sess, char** out)
{
    if (out)
        *out = pathOf(sess, infoOf(sess));
}

// ---- Reading ----

int psReadPswdFile(SessionObject* sess)
{
    pswdFI* fi = infoOf(sess);
    const char* path = pathOf(sess, fi);
    if (!path)
        return PSWD_RC_NO_FILE;
    if (Trace[TR_TRUSTED])
        trPrintf(TR_POS, "Reading password from file %s, eff uid = %d.\n", path, (int)geteuid());
    // No link is followed and nothing but a regular file is read (a FIFO
    // would block the open without O_NONBLOCK).
    g_refused = false;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd >= 0 && g_requireRoot && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        // Not a file root alone could have written: not read at all.
        close(fd);
        g_refused = true;
        return PSWD_RC_NO_FILE;
    }
    if (fd < 0) {
        if (Trace[TR_TRUSTED])
            trPrintf(TR_POS, "File not found.\n");
        return PSWD_RC_NO_FILE;
    }
    CryptObj* crypt = new_CryptObj();
    if (!crypt) {
        close(fd);
        return RC_NO_MEMORY;
    }
    u8 data[PSWD_FILE_READ_MAX];
    size_t len = 0;
    int rc = RC_OK;
    while (len < sizeof data) {
        ssize_t n = read(fd, data + len, sizeof data - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = TransErrno((u32)errno, "psReadPswdFile");
            break;
        }
        if (n == 0)
            break;
        len += (size_t)n;
    }
    close(fd);
    char* pswd = sess->sessGetPasswordAddr(sess);
    utWipe(pswd, SESS_PASSWORD_SIZE);
    if (rc == RC_OK) {
        size_t header = pswdFHeaderLength(data, len);
        size_t got = 0;
        pswdFDecodeRecords(crypt, fi->fileKey, data + header, len - header, pswd, SESS_PASSWORD_SIZE, &got);
    }
    utWipe(data, len);
    delete_CryptObj(crypt);
    return rc;
}

int pswdFGetPassword(SessionObject* sess)
{
    char* pswd = sess->sessGetPasswordAddr(sess);
    if (pswd[0] != '\0')
        return RC_OK;
    int rc = psReadPswdFile(sess);
    if (rc == RC_OK) {
        sess->sessSetBool(sess, SESS_PASSWORD_FROM_FILE, 1);
        return RC_OK;
    }
    pswdFI* fi = infoOf(sess);
    if (fi && fi->getVer && psGetpswdA() && !g_refused) {
        int asked = fi->getVer(sess);
        if (asked == RC_OK)
            fi->writePswd = 1;
        return asked;
    }
    return rc;
}

// ---- Writing ----

int psWritePswdTemp(SessionObject* sess, const char* password, PswdPendingFile* out)
{
    out->dirFd = -1;
    out->temp[0] = '\0';
    out->path.clear();
    out->base.clear();
    pswdFI* fi = infoOf(sess);
    const char* pathText = pathOf(sess, fi);
    if (!pathText || !password)
        return -1;
    std::string path = pathText;
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        // No file name yet: the server has not named itself.
        logMessage(PSWD_MSG_WRITE_FAILED, path.c_str());
        return -1;
    }

    // Everything that can fail without a trace on the disk comes first, so
    // that a failure leaves the old file as it was.
    CryptObj* crypt = new_CryptObj();
    if (!crypt) {
        logMessage(PSWD_MSG_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    u8 contents[PSWD_HEADER_MAX + 1 + PSWD_REC_SIZE * (PSWD_FILE_MAX_PSWD / PSWD_REC_DATA)];
    static_assert(SESS_PASSWORD_SIZE - 1 <= PSWD_FILE_MAX_PSWD, "the session's password fits the file");
    size_t used = headerLine(reinterpret_cast<char*>(contents));
    size_t pswdLen = strnlen(password, SESS_PASSWORD_SIZE - 1);
    size_t recLen = 0;
    pswdFEncodeRecords(crypt, fi->fileKey, password, pswdLen, contents + used, sizeof contents - used, &recLen);
    used += recLen;
    delete_CryptObj(crypt);

    int dirFd = openDirectory(dir);
    if (dirFd < 0) {
        int err = errno;
        utWipe(contents, sizeof contents);
        return err != 0 ? TransErrno((u32)err, "psWritePswdTemp") : -1;
    }
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        if (!tempName(out->temp, sizeof out->temp))
            break;
        // The file exists with mode 0600 from its first moment.
        fd = openat(dirFd, out->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PSWD_FILE_MODE);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    bool ok = fd >= 0;
    int err = ok ? 0 : errno;
    if (ok) {
        // The umask may have left less than 0600; this only narrows or keeps.
        ok = fchmod(fd, PSWD_FILE_MODE) == 0;
        if (ok && fi->setOwner && fchown(fd, (uid_t)fi->fileUid, (gid_t)fi->fileGid) != 0 &&
            Trace[TR_TRUSTED])
            trPrintf(TR_POS, "The password file cannot be given owner %u and group %u, errno = %d.\n",
                     (unsigned)fi->fileUid, (unsigned)fi->fileGid, errno);
        ok = ok && writeAll(fd, contents, used) && fsync(fd) == 0;
        if (!ok)
            err = errno;
        if (close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok)
            unlinkat(dirFd, out->temp, 0);
    }
    utWipe(contents, sizeof contents);
    if (!ok) {
        close(dirFd);
        out->temp[0] = '\0';
        if (Trace[TR_TRUSTED])
            trPrintf(TR_POS, "The password file %s cannot be written, errno = %d.\n", path.c_str(), err);
        logMessage(PSWD_MSG_WRITE_FAILED, path.c_str());
        return err != 0 ? TransErrno((u32)err, "psWritePswdTemp") : -1;
    }
    out->dirFd = dirFd;
    out->path = path;
    out->base = base;
    return RC_OK;
}

int psCommitPswdTemp(PswdPendingFile* pending)
{
    if (pending->dirFd < 0)
        return -1;
    // rename replaces a link at the path; it never writes through it.
    bool ok = renameat(pending->dirFd, pending->temp, pending->dirFd, pending->base.c_str()) == 0;
    int err = errno;
    if (ok)
        fsync(pending->dirFd);
    else
        unlinkat(pending->dirFd, pending->temp, 0);
    close(pending->dirFd);
    pending->dirFd = -1;
    if (!ok) {
        if (Trace[TR_TRUSTED])
            trPrintf(TR_POS, "The password file %s cannot be written, errno = %d.\n", pending->path.c_str(), err);
        logMessage(PSWD_MSG_WRITE_FAILED, pending->path.c_str());
        return -1;
    }
    return RC_OK;
}

void psDropPswdTemp(PswdPendingFile* pending)
{
    if (pending->dirFd < 0)
        return;
    unlinkat(pending->dirFd, pending->temp, 0);
    close(pending->dirFd);
    pending->dirFd = -1;
}

int psWritePswdFile(SessionObject* sess)
{
    PswdPendingFile pending;
    if (psWritePswdTemp(sess, sess->sessGetPasswordAddr(sess), &pending) != RC_OK)
        return -1;
    return psCommitPswdTemp(&pending);
}

void psPswdFileRequireRoot(int on) { g_requireRoot = on != 0; }

int psPswdFileRefused() { return g_refused ? 1 : 0; }

int pswdFCleanUp(SessionObject* sess)
{
    int rc = RC_OK;
    pswdFI* fi = infoOf(sess);
    if (fi) {
        if (fi->writePswd == 1) {
            rc = psWritePswdFile(sess);
            fi->writePswd = 0;
        }
        if (fi->mailPswd && fi->mailProgOff != 0)
            psMailPswd(sess);
        fi->mailPswd = 0;
    }
    if (sess->sessGetBool(sess, SESS_PASSWORD_FROM_FILE))
        sess->sessClearPassword(sess);
    return rc;
}

int psDeletePasswordFile(SessionObject* sess)
{
    const char* path = pathOf(sess, infoOf(sess));
    if (!path) {
        errno = ENOENT;
        return -1;
    }
    return unlink(path);
}

// ---- Mailing ----

int psMailPswd(SessionObject* sess)
{
    pswdFI* fi = infoOf(sess);
    const char* path = pathOf(sess, fi);
    const char* command = fi ? poolText(sess, fi->mailProgOff) : nullptr;
    if (!path || !command)
        return -1;
    if (Trace[TR_TRUSTED])
        trPrintf(TR_POS, "Mailing new password.\n");
    const char* name = std::strrchr(path, '/');
    if (!name)
        name = path;
    std::vector<std::string> words = splitCommand(command);
    char text[NL_MSG_BUFFER_SIZE];
    text[0] = '\0';
    nlsprintf(text, PSWD_MSG_MAIL_TEXT, name, sess->sessGetPasswordAddr(sess));
    wipeMessageScratch();
    size_t textLen = std::strlen(text);
    // The child is followed by the process-wide child registry, which reaps
    // it when it ends; the slot is taken before the fork so that no child
    // goes unfollowed.
    int slot = psChildReserve();
    pid_t pid = fork();
    if (pid == 0)
        mailChild(command, words, text, textLen);
    int err = errno;
    utWipe(text, sizeof text);
    if (pid < 0) {
        if (slot >= 0)
            psChildCancel(slot);
        if (Trace[TR_TRUSTED])
            trPrintf(TR_POS, "The mailing process cannot be started, errno = %d.\n", err);
    } else if (slot >= 0) {
        psChildArm(slot, pid, nullptr, nullptr);
    } else if (Trace[TR_TRUSTED]) {
        trPrintf(TR_POS, "The mailing process %d cannot be followed: the child registry is full.\n", (int)pid);
    }
    return (int)pid;
}

// ---- Platform helpers ----

int psGetOwner(char* out, size_t outSize)
{
    return GetSingleIDName((u32)getuid(), out, outSize, ID_KIND_USER);
}

int psCanPrompt()
{
    pid_t fg = tcgetpgrp(STDIN_FILENO);
    return fg >= 0 && fg == getpgrp() ? RC_OK : RC_BAD_PASSWORD;
}

void psCleanUpatExit()
{
    bvtcleanUpShared();
    psUnInitialization();
}
