// Confined targets of the restore engine: name checks, the base directory,
// the component walk beneath it and the temporary-name replacement.
#include "engine/rctarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "filesys/fioattr.h"
#include "runtime/trace.h"
#include "unixware/pserrno.h"

namespace {

constexpr int DIR_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Temporary names tried before giving up on a directory.
constexpr int TEMP_TRIES = 16;
constexpr const char* TEMP_PREFIX = ".rst";

bool isDot(const char* c, size_t n) { return (n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.'); }

bool hasWildcard(const char* c, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (c[i] == '*' || c[i] == '?')
            return true;
    return false;
}

// Calls fn(component, length) for each component of a path that begins
// with '/'; false when the path does not begin with '/' (and is not empty)
// or fn says stop.
template <typename Fn> bool eachComponent(const char* path, Fn fn)
{
    if (*path == '\0')
        return true;
    if (*path != '/')
        return false;
    const char* p = path + 1;
    for (;;) {
        const char* slash = std::strchr(p, '/');
        size_t n = slash ? (size_t)(slash - p) : std::strlen(p);
        if (!fn(p, n))
            return false;
        if (!slash)
            return true;
        p = slash + 1;
    }
}

int errCode(const char* call)
{
    int err = errno;
    int rc = TransErrno((u32)err, call);
    errno = err;
    return rc;
}

// Opens one level beneath dfd, making it when missing and create is set.
int openLevel(int dfd, const char* name, int create, int* out)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = openat(dfd, name, DIR_OPEN_FLAGS);
        if (fd >= 0) {
            *out = fd;
            return RC_OK;
        }
        if (errno == ELOOP)
            return RC_TARGET_THROUGH_LINK;
        if (errno == ENOTDIR) {
            struct stat st;
            if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return RC_TARGET_THROUGH_LINK;
            return FIO_RC_NOT_A_DIR;
        }
        if (errno != ENOENT || !create)
            return errCode("openat");
        if (mkdirat(dfd, name, 0777) != 0 && errno != EEXIST)
            return errCode("mkdirat");
    }
    return errCode("openat");
}

// Something at the name: regular file, link, directory, anything.
bool nameExists(int dirFd, const char* name, struct stat* st)
{
    return fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A temporary name that does not exist yet, for the make function, which
// gets the candidate name and returns 0, or -1 with errno (EEXIST: try the
// next name).
template <typename Make> int makeUnderTemp(RcPlace* place, Make make)
{
    static u32 counter = 0;
    for (int i = 0; i < TEMP_TRIES; ++i) {
        u32 salt = (u32)getpid() * 2654435761u ^ (++counter * 40503u) ^ (u32)i;
        int n = std::snprintf(place->temp, sizeof place->temp, "%s%08x.%.200s", TEMP_PREFIX, salt, place->name);
        if (n < 0 || (size_t)n >= sizeof place->temp)
            return RC_TARGET_TOO_LONG;
        if (make(place->temp) == 0) {
            place->state = RC_PLACE_TEMP;
            return RC_OK;
        }
        if (errno != EEXIST)
            return errCode("create");
    }
    errno = EEXIST;
    return errCode("create");
}

// Makes an object with make(name) at the name when it is free, else at a
// temporary name when replacing is allowed.
template <typename Make> int makeObject(RcPlace* place, int mayReplace, Make make)
{
    struct stat st;
    if (!nameExists(place->dirFd, place->name, &st)) {
        if (make(place->name) == 0) {
            place->state = RC_PLACE_NEW;
            return RC_OK;
        }
        if (errno != EEXIST)
            return errCode("create");
    }
    if (!mayReplace)
        return RC_ALREADY_EXISTS;
    return makeUnderTemp(place, make);
}

} // namespace

int rcNameIsClean(const char* name)
{
    if (name == nullptr)
        return 0;
    return eachComponent(name, [](const char* c, size_t n) { return n > 0 && !isDot(c, n); }) ? 1 : 0;
}

int rcSourcePrefix(const char* hlPattern, char* out, size_t outSize)
{
    if (outSize == 0)
        return RC_TARGET_TOO_LONG;
    out[0] = '\0';
    size_t used = 0;
    bool tooLong = false;
    eachComponent(hlPattern ? hlPattern : "", [&](const char* c, size_t n) {
        if (n == 0 || hasWildcard(c, n))
            return false;
        if (used + 1 + n >= outSize) {
            tooLong = true;
            return false;
        }
        out[used++] = '/';
        std::memcpy(out + used, c, n);
        used += n;
        out[used] = '\0';
        return true;
    });
    return tooLong ? RC_TARGET_TOO_LONG : RC_OK;
}

int rcServerNameUnder(const char* prefix, const char* hl, const char* ll)
{
    if (prefix == nullptr || hl == nullptr || ll == nullptr || !rcNameIsClean(hl))
        return 0;
    // The low-level name is one component (or empty for a name-space root).
    if (*ll != '\0' && (*ll != '/' || std::strchr(ll + 1, '/') != nullptr || !rcNameIsClean(ll)))
        return 0;
    size_t pl = std::strlen(prefix);
    size_t hlLen = std::strlen(hl);
    if (pl == 0)
        return 1;
    if (hlLen >= pl)
        return std::strncmp(hl, prefix, pl) == 0 && (hl[pl] == '\0' || hl[pl] == '/') ? 1 : 0;
    // The object is the prefix itself or one of its parents: hl + ll must
    // equal the prefix (the restore point's own directory object).
    size_t llLen = std::strlen(ll);
    return hlLen + llLen == pl && std::strncmp(hl, prefix, hlLen) == 0 && std::strcmp(prefix + hlLen, ll) == 0 ? 1
                                                                                                            : 0;
}

int rcServerNameAbove(const char* prefix, const char* hl, const char* ll)
{
    if (prefix != nullptr && hl != nullptr && ll != nullptr && hl[0] == '\0' && std::strcmp(ll, "/") == 0)
        return 1; // the file space's root holds everything
    if (prefix == nullptr || hl == nullptr || ll == nullptr || !rcNameIsClean(hl) || *ll != '/' ||
        std::strchr(ll + 1, '/') != nullptr || !rcNameIsClean(ll))
        return 0;
    size_t hlLen = std::strlen(hl), llLen = std::strlen(ll), pl = std::strlen(prefix);
    size_t n = hlLen + llLen;
    return n <= pl && std::strncmp(prefix, hl, hlLen) == 0 && std::strncmp(prefix + hlLen, ll, llLen) == 0 &&
                   (prefix[n] == '\0' || prefix[n] == '/')
               ? 1
               : 0;
}

int rcResolveBeneath(const char* base, const char* full, char* rel, size_t relSize)
{
    if (base == nullptr || full == nullptr || rel == nullptr || relSize == 0)
        return RC_TARGET_REFUSED;
    rel[0] = '\0';
    size_t bl = std::strlen(base);
    if (std::strncmp(full, base, bl) != 0)
        return RC_TARGET_REFUSED;
    const char* rest = full + bl;
    if (*rest == '\0' || std::strcmp(rest, "/") == 0)
        return RC_OK; // the base itself (a file space's root ends in its delimiter)
    if (*rest != '/')
        return RC_TARGET_REFUSED;
    size_t used = 0;
    int rc = RC_OK;
    eachComponent(rest, [&](const char* c, size_t n) {
        if (n == 0 || isDot(c, n)) {
            rc = RC_TARGET_REFUSED;
            return false;
        }
        if (n > RC_COMPONENT_MAX || used + (used ? 1 : 0) + n >= relSize) {
            rc = RC_TARGET_TOO_LONG;
            return false;
        }
        if (used)
            rel[used++] = '/';
        std::memcpy(rel + used, c, n);
        used += n;
        rel[used] = '\0';
        return true;
    });
    if (rc != RC_OK)
        rel[0] = '\0';
    return rc;
}

int rcOpenBase(RcBase* base, const char* path, int create)
{
    base->fd = -1;
    base->path[0] = '\0';
    base->lastFd = -1;
    base->lastRel[0] = '\0';
    size_t n = std::strlen(path);
    while (n > 1 && path[n - 1] == '/')
        --n;
    if (n == 0 || path[0] != '/')
        return RC_TARGET_REFUSED;
    if (n > RC_REL_MAX)
        return RC_TARGET_TOO_LONG;
    char p[RC_REL_MAX + 1];
    std::memcpy(p, path, n);
    p[n] = '\0';
    if (create) {
        // Levels the user named: made one by one, parents first.
        for (size_t i = 1; i <= n; ++i) {
            if (p[i] != '/' && p[i] != '\0')
                continue;
            char c = p[i];
            p[i] = '\0';
            if (mkdir(p, 0777) != 0 && errno != EEXIST) {
                int rc = errCode("mkdir");
                p[i] = c;
                return rc;
            }
            p[i] = c;
        }
    }
    int fd = open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errCode("open");
    base->fd = fd;
    if (n == 1)
        base->path[0] = '\0';
    else
        std::memcpy(base->path, p, n + 1);
    return RC_OK;
}

void rcCloseBase(RcBase* base)
{
    if (base->fd >= 0)
        close(base->fd);
    if (base->lastFd >= 0)
        close(base->lastFd);
    base->fd = -1;
    base->lastFd = -1;
}

int rcOpenDirBeneath(const RcBase* base, const char* rel, int create, int* fd)
{
    *fd = -1;
    if (base == nullptr || base->fd < 0)
        return RC_INVALID_PARM;
    if (base->lastFd >= 0 && std::strcmp(rel, base->lastRel) == 0) {
        *fd = fcntl(base->lastFd, F_DUPFD_CLOEXEC, 0);
        return *fd >= 0 ? RC_OK : errCode("dup");
    }
    int cur = dup(base->fd);
    if (cur < 0)
        return errCode("dup");
    char name[RC_COMPONENT_MAX + 1];
    const char* p = rel;
    while (*p != '\0') {
        const char* slash = std::strchr(p, '/');
        size_t n = slash ? (size_t)(slash - p) : std::strlen(p);
        if (n == 0 || isDot(p, n) || n > RC_COMPONENT_MAX) {
            close(cur);
            return n > RC_COMPONENT_MAX ? RC_TARGET_TOO_LONG : RC_TARGET_REFUSED;
        }
        std::memcpy(name, p, n);
        name[n] = '\0';
        int next = -1;
        int rc = openLevel(cur, name, create, &next);
        close(cur);
        if (rc != RC_OK)
            return rc;
        cur = next;
        p = slash ? slash + 1 : p + n;
    }
    size_t rl = std::strlen(rel);
    if (rl < sizeof base->lastRel) {
        int keep = fcntl(cur, F_DUPFD_CLOEXEC, 0);
        if (keep >= 0) {
            if (base->lastFd >= 0)
                close(base->lastFd);
            base->lastFd = keep;
            std::memcpy(base->lastRel, rel, rl + 1);
        }
    }
    *fd = cur;
    return RC_OK;
}

int rcStatBeneath(const RcBase* base, const char* rel, struct stat* st)
{
    char dir[RC_REL_MAX + 1];
    const char* name = nullptr;
    int fd = -1;
    if (rcSplitRel(rel, dir, &name) != RC_OK || rcOpenDirBeneath(base, dir, 0, &fd) != RC_OK)
        return 0;
    bool found = fstatat(fd, name, st, AT_SYMLINK_NOFOLLOW) == 0;
    close(fd);
    return found ? 1 : 0;
}

void rcPlaceInit(RcPlace* place)
{
    place->dirFd = -1;
    place->name[0] = '\0';
    place->temp[0] = '\0';
    place->state = RC_PLACE_NONE;
    place->existed = 0;
}

int rcSplitRel(const char* rel, char* dir, const char** name)
{
    const char* slash = std::strrchr(rel, '/');
    *name = slash ? slash + 1 : rel;
    size_t n = std::strlen(*name);
    if (n == 0 || isDot(*name, n))
        return RC_TARGET_REFUSED;
    size_t dl = slash ? (size_t)(slash - rel) : 0;
    if (n > RC_COMPONENT_MAX || dl > RC_REL_MAX)
        return RC_TARGET_TOO_LONG;
    std::memcpy(dir, rel, dl);
    dir[dl] = '\0';
    return RC_OK;
}

int rcPlaceOpenDir(const RcBase* base, const char* rel, RcPlace* place)
{
    rcPlaceClose(place);
    char dir[RC_REL_MAX + 1];
    const char* name = nullptr;
    int rc = rcSplitRel(rel, dir, &name);
    if (rc != RC_OK)
        return rc;
    size_t n = std::strlen(name);
    rc = rcOpenDirBeneath(base, dir, 1, &place->dirFd);
    if (rc != RC_OK)
        return rc;
    std::memcpy(place->name, name, n + 1);
    struct stat st;
    place->existed = nameExists(place->dirFd, place->name, &st) ? 1 : 0;
    return RC_OK;
}

int rcPlaceCreateFile(RcPlace* place, int mayReplace, int* fd)
{
    *fd = -1;
    struct stat st;
    int made = -1;
    int rc = makeObject(place, mayReplace, [&](const char* n) {
        made = openat(place->dirFd, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return made >= 0 ? 0 : -1;
    });
    if (rc == RC_OK) {
        *fd = made;
        return RC_OK;
    }
    if (rc == RC_ALREADY_EXISTS)
        return rc;
    if (errno != EACCES && errno != EROFS && errno != EPERM)
        return rc;
    // No temporary name here: the existing regular file is written over.
    int f = openat(place->dirFd, place->name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (f < 0)
        return errCode("openat");
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(f, 0) != 0) {
        int r = S_ISREG(st.st_mode) ? errCode("ftruncate") : RC_ACCESS_DENIED;
        close(f);
        return r;
    }
    int fl = fcntl(f, F_GETFL);
    if (fl >= 0)
        (void)fcntl(f, F_SETFL, fl & ~O_NONBLOCK);
    place->state = RC_PLACE_INPLACE;
    *fd = f;
    return RC_OK;
}


int rcPlaceMakeSpecial(RcPlace* place, const attrib* a, int mayReplace)
{
    mode_t type = (mode_t)a->mode & S_IFMT;
    if (type != S_IFIFO && type != S_IFCHR && type != S_IFBLK)
        return RC_INVALID_PARM;
    dev_t dev = makedev(a->major, a->minor);
    // Owner-only until the attributes are set on it.
    return makeObject(place, mayReplace, [&](const char* n) { return mknodat(place->dirFd, n, type | 0600, dev); });
}

int rcPlaceMakeSymlink(RcPlace* place, const char* target, u32 mode, int mayReplace)
{
    mode_t old = umask((mode_t)(~mode & 0777));
    int rc = makeObject(place, mayReplace, [&](const char* n) { return symlinkat(target, place->dirFd, n); });
    int err = errno;
    umask(old);
    errno = err;
    return rc;
}

int rcPlaceMakeHardLink(RcPlace* place, const RcBase* base, const char* partnerRel, int mayReplace)
{
    char check[RC_REL_MAX + 2];
    if (std::snprintf(check, sizeof check, "/%s", partnerRel) >= (int)sizeof check)
        return RC_TARGET_TOO_LONG;
    if (partnerRel[0] == '\0' || !rcNameIsClean(check))
        return RC_TARGET_REFUSED;
    char dir[RC_REL_MAX + 1];
    const char* pname = nullptr;
    int rc = rcSplitRel(partnerRel, dir, &pname);
    if (rc != RC_OK)
        return rc;
    int pfd = -1;
    rc = rcOpenDirBeneath(base, dir, 0, &pfd);
    if (rc != RC_OK)
        return rc;
    rc = makeObject(place, mayReplace, [&](const char* n) { return linkat(pfd, pname, place->dirFd, n, 0); });
    close(pfd);
    return rc;
}

int rcPlaceCommit(RcPlace* place)
{
    if (place->state != RC_PLACE_TEMP) {
        place->state = RC_PLACE_NONE;
        return RC_OK;
    }
    if (renameat(place->dirFd, place->temp, place->dirFd, place->name) != 0) {
        int rc = errCode("renameat");
        rcPlaceDiscard(place);
        return rc;
    }
    place->state = RC_PLACE_NONE;
    return RC_OK;
}

void rcPlaceDiscard(RcPlace* place)
{
    if (place->dirFd >= 0) {
        if (place->state == RC_PLACE_TEMP)
            (void)unlinkat(place->dirFd, place->temp, 0);
        else if (place->state == RC_PLACE_NEW)
            (void)unlinkat(place->dirFd, place->name, 0);
    }
    place->state = RC_PLACE_NONE;
}

void rcPlaceClose(RcPlace* place)
{
    if (place->dirFd >= 0)
        close(place->dirFd);
    rcPlaceInit(place);
}
