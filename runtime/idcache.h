// User and group names by id: the idObject cache (one most-recently-used
// ring per kind, at most ID_RING_MAX entries each) and the uncached lookups
// in the password and group databases. No locking: one user at a time.
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"

// Kinds of id.
constexpr int ID_KIND_USER = 0;
constexpr int ID_KIND_GROUP = 1;

// Entries per ring.
constexpr u32 ID_RING_MAX = 128;

// Buffer size for a user or group name: a name from the databases is stored
// in the cache cut to ID_NAME_SIZE - 1 bytes.
constexpr size_t ID_NAME_SIZE = 256;

// One cached name. Rings are circular and doubly linked, most recently used first.
struct idRingEntry {
    u32 id;
    char* name; // tracked copy
    idRingEntry* prev;
    idRingEntry* next;
};

struct idObjPriv {
    u32 userCount;
    u32 groupCount;
    idRingEntry* userRing; // most recently used user, null when none
    idRingEntry* groupRing;
};

struct idObject {
    // Name of user (kind 0) or group (kind 1) id into out, which holds outSize
    // bytes; a longer name is cut and still terminated. 0; RC_INVALID_PARM for
    // a null or empty out or another kind; RC_NO_MEMORY when the entry or its
    // copy cannot be had (no entry then holds the id).
    int (*idObjGetName)(idObject* cache, u32 id, char* out, size_t outSize, int kind);
    idObjPriv* priv;
};

// New empty cache (tracked allocation), or null.
idObject* new_idObject();
// Releases every entry with its name, the private part and the cache; null is ignored.
void delete_idObject(idObject* cache);

// As idObjGetName, without the cache: 0 or RC_INVALID_PARM.
int GetSingleIDName(u32 id, char* out, size_t outSize, int kind);

// The user name of id from the password database (kind 0) or the group name
// from the group database (kind 1); the id in decimal when there is none or
// for any other kind. Written into buffer (bufSize bytes, cut and terminated)
// and returned; null for a null or empty buffer.
char* GetIDFromOS(u32 id, int kind, char* buffer, size_t bufSize);
