// Where a restored object may be written, and how it is written there
// without being turned elsewhere. The restore engine writes only beneath one
// base directory per run: the destination directory, or without one the
// part of the source's path that exists. Every name the server sends is
// checked before anything is made: it must lie under the requested source
// by whole components, and no component may be empty, "." or ".."; a name
// too long for its field is refused, never cut.
//
// Beneath the base everything is reached from the base's descriptor one
// component at a time with O_NOFOLLOW and O_DIRECTORY, so no symbolic link
// (also not one restored earlier in the run, nor one planted meanwhile) is
// ever followed, and missing directories are made with mkdirat in the
// directory just opened.
//
// An object that replaces an existing one is made under an exclusively
// created temporary name in the same directory and renamed over the name
// only once it is complete; until then the original stays, and a failed
// object leaves nothing behind.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "runtime/bvttypes.h"

struct attrib;

// Longest path beneath the base, and longest component.
constexpr size_t RC_REL_MAX = 1024;
constexpr size_t RC_COMPONENT_MAX = 255;

// The code of a name refused: outside the source or the base, or with an
// empty, "." or ".." component (the object is reported failed with it).
constexpr int RC_TARGET_REFUSED = 106;
// A level beneath the base is a symbolic link (RC_SYMLINK_LOOP, as openat
// reports a link under O_NOFOLLOW).
constexpr int RC_TARGET_THROUGH_LINK = 118;
// A name longer than its field (FIO_RC_PATH_TOO_LONG).
constexpr int RC_TARGET_TOO_LONG = 128;

// ---- Names (no file system) ----

// 1 when every component of name (a path beginning with '/', or empty) is
// neither empty, "." nor "..". A trailing '/' counts as an empty component.
int rcNameIsClean(const char* name);

// The fixed directory part of a source path pattern: its components up to
// the first one holding a wildcard ('*' or '?'), written to out (no trailing
// '/'; "" for none). 0, or RC_TARGET_TOO_LONG when out is too small.
int rcSourcePrefix(const char* hlPattern, char* out, size_t outSize);

// 1 when the server's names (hl, then ll beginning with '/') are clean and
// lie under prefix (from rcSourcePrefix) by whole components.
int rcServerNameUnder(const char* prefix, const char* hl, const char* ll);

// 1 when the server's names are clean and name one of the directories that
// hold prefix (a whole-component prefix of it, the prefix itself included),
// or the file space's root (hl empty, ll "/").
int rcServerNameAbove(const char* prefix, const char* hl, const char* ll);

// The path of full beneath base, without a leading '/', into rel ("" when
// full is the base itself, also written with a trailing '/'). base and full are absolute paths; base has no
// trailing '/' ("/" itself is given as ""). 0; RC_TARGET_REFUSED when full
// is not base followed by clean components; RC_TARGET_TOO_LONG when a
// component is longer than RC_COMPONENT_MAX or rel would not fit relSize.
int rcResolveBeneath(const char* base, const char* full, char* rel, size_t relSize);

// ---- The base ----

struct RcBase {
    int fd;                     // the base directory, -1 when not open
    char path[RC_REL_MAX + 1];  // its path, without a trailing '/'; "" for "/"
    // The directory opened last (objects come directory by directory): a
    // descriptor stays on the directory it was opened on, so reusing it
    // follows no link planted since.
    mutable int lastFd;         // -1 when none
    mutable char lastRel[RC_REL_MAX + 1];
};

// Opens path as the base; create makes its missing levels first (the user
// named it, so links in it are followed). 0, or the code of the failure
// (105 for a missing base without create).
int rcOpenBase(RcBase* base, const char* path, int create);
void rcCloseBase(RcBase* base);

// Opens the directory rel beneath the base (rel "" is the base itself),
// making missing levels with mode 0777 (the umask applies) when create is
// set. *fd is then the caller's. 0; RC_TARGET_THROUGH_LINK when a level is a
// symbolic link; RC_TARGET_REFUSED for an empty, "." or ".." level; FIO_RC_NOT_A_DIR (126) when a level is something else; the
// code of mkdirat or openat (105 for a missing level without create).
int rcOpenDirBeneath(const RcBase* base, const char* rel, int create, int* fd);

// Splits rel into its directory (into dir, RC_REL_MAX + 1 bytes) and its
// last component (*name points into rel). 0, RC_TARGET_REFUSED for an
// empty, "." or ".." last component, RC_TARGET_TOO_LONG.
int rcSplitRel(const char* rel, char* dir, const char** name);

// Reads what is at rel beneath the base without following a link at its
// end (nor anywhere on the way). 1 with *st filled, 0 when nothing is there
// or the way is refused.
int rcStatBeneath(const RcBase* base, const char* rel, struct stat* st);

// ---- One object's place ----

enum RcPlaceState : u32 {
    RC_PLACE_NONE = 0,    // nothing made
    RC_PLACE_NEW = 1,     // the object is made under its own name (nothing was there)
    RC_PLACE_TEMP = 2,    // made under temp, renamed over name when complete
    RC_PLACE_INPLACE = 3, // the existing object is written over (no temporary name could be made)
};

struct RcPlace {
    int dirFd;                              // the object's directory, -1 when not open
    char name[RC_COMPONENT_MAX + 1];        // the object's own name
    char temp[RC_COMPONENT_MAX + 1];        // the temporary name (RC_PLACE_TEMP)
    RcPlaceState state;
    u32 existed;                            // something was at the name when the place was made
};

void rcPlaceInit(RcPlace* place);

// Prepares the place of the object rel beneath the base: its directory is
// opened (made when missing) and the name looked at. 0; RC_TARGET_REFUSED
// for an empty rel; rcOpenDirBeneath's code. place->existed tells whether
// something is at the name (a directory there counts).
int rcPlaceOpenDir(const RcBase* base, const char* rel, RcPlace* place);

// Creates the regular file of the object, opened for writing: under a new
// temporary name when something exists at the name (or always when
// replaceOnly is 0 and the name is free: under the name itself, exclusively).
// Where no temporary name can be made (EACCES, EROFS) and inPlaceOk is set,
// the existing regular file is opened in place and truncated. 0 with *fd;
// 108 when something exists and mayReplace is 0; the TransErrno code.
int rcPlaceCreateFile(RcPlace* place, int mayReplace, int* fd);

// Makes the special file of a (FIFO or device) at a temporary name (or the
// name when free). 0 or the TransErrno code.
int rcPlaceMakeSpecial(RcPlace* place, const attrib* a, int mayReplace);

// Makes a symbolic link with target text at a temporary name (or the name
// when free), with the permission bits of mode. 0 or the TransErrno code.
int rcPlaceMakeSymlink(RcPlace* place, const char* target, u32 mode, int mayReplace);

// Makes a hard link to the file partnerRel beneath the base (not following
// links) at a temporary name (or the name when free). 0 or the code.
int rcPlaceMakeHardLink(RcPlace* place, const RcBase* base, const char* partnerRel, int mayReplace);

// The object is complete: a temporary name is renamed over the name. 0 or
// the TransErrno code of renameat (the temporary object is then removed and
// the original stays).
int rcPlaceCommit(RcPlace* place);

// The object failed or was skipped: what this place made (a temporary name,
// or a new name) is removed; the original stays. The directory stays open.
void rcPlaceDiscard(RcPlace* place);

// Closes the directory; the place is empty again.
void rcPlaceClose(RcPlace* place);
