// The user and group name cache and the password- and group-database
// lookups behind it. Owns the ring entries and their name copies.
#include "runtime/idcache.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/bvtmem.h"

// Copies src into dst of size bytes (size >= 1), cut and terminated.
static void copyCut(char* dst, size_t size, const char* src)
{
    // Stopping the scan at size - 1 keeps a byte for the terminator: with size 4, "admin" becomes
    // "adm".
    size_t len = strnlen(src, size - 1);
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

// Looks id up in the database of kind through the reentrant calls; copies the
// name into buffer and returns true when there is an entry.
static bool lookupName(u32 id, int kind, char* buffer, size_t bufSize)
{
    // The hint is only a starting size. sysconf returns -1 when it has no figure, and the buffer
    // then starts at 4096 bytes.
    long hint = sysconf(kind == ID_KIND_USER ? _SC_GETPW_R_SIZE_MAX : _SC_GETGR_R_SIZE_MAX);
    std::vector<char> work(hint > 0 ? static_cast<size_t>(hint) : 4096);
    constexpr size_t maxWork = size_t(1) << 20;
    for (;;) {
        int rc;
        const char* name = nullptr;
        if (kind == ID_KIND_USER) {
            struct passwd pw, *res = nullptr;
            rc = getpwuid_r(static_cast<uid_t>(id), &pw, work.data(), work.size(), &res);
            // A result of 0 with a null res means that the id has no entry. That case and a failed
            // call both leave name null, so the caller cannot tell them apart.
            if (rc == 0 && res != nullptr)
                name = res->pw_name;
        } else {
            struct group gr, *res = nullptr;
            rc = getgrgid_r(static_cast<gid_t>(id), &gr, work.data(), work.size(), &res);
            if (rc == 0 && res != nullptr)
                name = res->gr_name;
        }
        // ERANGE means the entry did not fit the work buffer. It doubles until it reaches at least
        // 1 MiB; a further ERANGE then counts as no entry.
        if (rc == ERANGE && work.size() < maxWork) {
            work.resize(work.size() * 2);
            continue;
        }
        if (name == nullptr)
            return false;
        // name points into work, so it must be copied out before the vector goes.
        copyCut(buffer, bufSize, name);
        return true;
    }
}

char* GetIDFromOS(u32 id, int kind, char* buffer, size_t bufSize)
{
    if (buffer == nullptr || bufSize == 0)
        return nullptr;
    if ((kind == ID_KIND_USER || kind == ID_KIND_GROUP) && lookupName(id, kind, buffer, bufSize))
        return buffer;
    // The largest 32-bit id, 4294967295, takes ten digits and the terminator.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(id));
    copyCut(buffer, bufSize, digits);
    return buffer;
}

int GetSingleIDName(u32 id, char* out, size_t outSize, int kind)
{
    if (out == nullptr || outSize == 0 || (kind != ID_KIND_USER && kind != ID_KIND_GROUP))
        return RC_INVALID_PARM;
    GetIDFromOS(id, kind, out, outSize);
    return RC_OK;
}

// Searches the ring of the kind and asks the databases only on a miss. A decimal fallback is
// cached like a real name, so a later change in the database stays unseen while the entry is in
// the ring.
static int ObjGetName(idObject* cache, u32 id, char* out, size_t outSize, int kind)
{
    if (out == nullptr || outSize == 0 || (kind != ID_KIND_USER && kind != ID_KIND_GROUP))
        return RC_INVALID_PARM;
    idObjPriv* priv = cache->priv;
    idRingEntry** ring = kind == ID_KIND_USER ? &priv->userRing : &priv->groupRing;
    u32* count = kind == ID_KIND_USER ? &priv->userCount : &priv->groupCount;

    idRingEntry* entry = nullptr;
    if (*ring != nullptr) {
        idRingEntry* e = *ring;
        do {
            if (e->id == id) {
                entry = e;
                break;
            }
            e = e->next;
        } while (e != *ring);
    }

    if (entry != nullptr) {
        // With the ring A B C and a hit on C, C is unlinked and put between B and A, which gives C
        // A B.
        if (entry != *ring) { // most recently used goes to the front
            entry->prev->next = entry->next;
            entry->next->prev = entry->prev;
            idRingEntry* head = *ring;
            entry->next = head;
            entry->prev = head->prev;
            head->prev->next = entry;
            head->prev = entry;
            *ring = entry;
        }
    } else {
        char name[ID_NAME_SIZE];
        GetIDFromOS(id, kind, name, sizeof name);
        // Copied before the ring is touched, so that running out of memory leaves every entry,
        // including the one about to be replaced, as it was.
        char* copy = BVT_STRDUP(name);
        if (copy == nullptr)
            return RC_NO_MEMORY;
        if (*count < ID_RING_MAX) {
            entry = static_cast<idRingEntry*>(BVT_MALLOC(sizeof(idRingEntry)));
            if (entry == nullptr) {
                BVT_FREE(copy);
                return RC_NO_MEMORY;
            }
            if (*ring == nullptr) {
                entry->next = entry;
                entry->prev = entry;
            } else {
                // The new entry goes between the last one and the head; moving *ring to it below
                // makes it the front.
                idRingEntry* head = *ring;
                entry->next = head;
                entry->prev = head->prev;
                head->prev->next = entry;
                head->prev = entry;
            }
            ++*count;
        } else {
            // Full ring: the least recently used entry, the one before the
            // front, becomes the front and takes the new id.
            entry = (*ring)->prev;
            // No relinking is needed: in a circle, moving the front back by one turns the last
            // entry into the first. The count stays at ID_RING_MAX.
            BVT_FREE(entry->name);
        }
        entry->id = id;
        entry->name = copy;
        *ring = entry;
    }
    copyCut(out, outSize, entry->name);
    return RC_OK;
}

idObject* new_idObject()
{
    idObject* cache = static_cast<idObject*>(BVT_CALLOC(1, sizeof(idObject)));
    if (cache == nullptr)
        return nullptr;
    cache->priv = static_cast<idObjPriv*>(BVT_CALLOC(1, sizeof(idObjPriv)));
    if (cache->priv == nullptr) {
        BVT_FREE(cache);
        return nullptr;
    }
    // The zeroed private part already is a valid empty cache: null rings and zero counts.
    cache->idObjGetName = ObjGetName;
    return cache;
}

static void freeRing(idRingEntry* ring)
{
    if (ring == nullptr)
        return;
    // Without this the walk would come back to the head after it was freed.
    ring->prev->next = nullptr; // open the circle
    while (ring != nullptr) {
        idRingEntry* next = ring->next;
        BVT_FREE(ring->name);
        BVT_FREE(ring);
        ring = next;
    }
}

void delete_idObject(idObject* cache)
{
    if (cache == nullptr)
        return;
    freeRing(cache->priv->userRing);
    freeRing(cache->priv->groupRing);
    BVT_FREE(cache->priv);
    BVT_FREE(cache);
}
