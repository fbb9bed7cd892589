// User and group names by id: database lookups, the decimal fallback, cutting
// to the caller's buffer, and the most-recently-used rings of the cache.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/idcache.h"

namespace {

// An id without a password-database entry.
u32 unknownUid()
{
    for (u32 id = 3999999999u;; --id)
        if (getpwuid(id) == nullptr)
            return id;
}

// Ids of a ring from the front (most recently used) on; checks both directions.
std::vector<u32> ringIds(const idRingEntry* ring)
{
    std::vector<u32> fwd, back;
    if (ring == nullptr)
        return fwd;
    const idRingEntry* e = ring;
    do {
        fwd.push_back(e->id);
        EXPECT_EQ(e->next->prev, e);
        e = e->next;
    } while (e != ring && fwd.size() <= 1000);
    e = ring->prev;
    do {
        back.insert(back.begin(), e->id);
        e = e->prev;
    } while (e != ring->prev && back.size() <= 1000);
    EXPECT_EQ(fwd, back);
    return fwd;
}

TEST(IdNames, RootResolvesAndUnknownIdsGiveTheirNumber)
{
    char out[ID_NAME_SIZE];
    EXPECT_EQ(GetSingleIDName(0, out, sizeof out, ID_KIND_USER), 0);
    EXPECT_STREQ(out, "root");
    const group* g = getgrgid(0);
    ASSERT_NE(g, nullptr);
    std::string group0 = g->gr_name;
    EXPECT_EQ(GetSingleIDName(0, out, sizeof out, ID_KIND_GROUP), 0);
    EXPECT_EQ(out, group0);

    u32 unknown = unknownUid();
    EXPECT_EQ(GetSingleIDName(unknown, out, sizeof out, ID_KIND_USER), 0);
    EXPECT_EQ(out, std::to_string(unknown));
    // Any other kind: the number, from the uncached lookup; refused by the calls.
    char buf[32];
    EXPECT_EQ(GetIDFromOS(0, 2, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "0");
    EXPECT_EQ(GetSingleIDName(0, out, sizeof out, 2), RC_INVALID_PARM);
    EXPECT_EQ(GetSingleIDName(0, nullptr, 8, ID_KIND_USER), RC_INVALID_PARM);
    EXPECT_EQ(GetIDFromOS(0, ID_KIND_USER, nullptr, 8), nullptr);
}

TEST(IdNames, NamesAreCutToTheBufferAndStayTerminated)
{
    struct {
        u32 id;
        int kind;
        size_t size;
        const char* expect;
    } cases[] = {
        {0, ID_KIND_USER, 3, "ro"},
        {0, ID_KIND_USER, 1, ""},
        {0, ID_KIND_USER, 5, "root"},
        {4000000000u, 2, 5, "4000"},
    };
    for (const auto& c : cases) {
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        GetIDFromOS(c.id, c.kind, buf, c.size);
        EXPECT_STREQ(buf, c.expect);
        for (size_t i = c.size; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], '#') << "written past the buffer at " << i;
    }

    idObject* cache = new_idObject();
    char small[3];
    char big[ID_NAME_SIZE];
    EXPECT_EQ(cache->idObjGetName(cache, 0, small, sizeof small, ID_KIND_USER), 0);
    EXPECT_STREQ(small, "ro");
    EXPECT_EQ(cache->idObjGetName(cache, 0, big, sizeof big, ID_KIND_USER), 0);
    EXPECT_STREQ(big, "root") << "the cache keeps the whole name";
    delete_idObject(cache);
}

TEST(IdCache, RejectsBadArguments)
{
    idObject* cache = new_idObject();
    ASSERT_NE(cache, nullptr);
    char out[16];
    EXPECT_EQ(cache->idObjGetName(cache, 0, nullptr, 16, ID_KIND_USER), RC_INVALID_PARM);
    EXPECT_EQ(cache->idObjGetName(cache, 0, out, 0, ID_KIND_USER), RC_INVALID_PARM);
    EXPECT_EQ(cache->idObjGetName(cache, 0, out, sizeof out, 2), RC_INVALID_PARM);
    EXPECT_EQ(cache->idObjGetName(cache, 0, out, sizeof out, -1), RC_INVALID_PARM);
    EXPECT_EQ(cache->priv->userCount + cache->priv->groupCount, 0u);
    delete_idObject(cache);
    delete_idObject(nullptr);
}

TEST(IdCache, KeepsTheMostRecentlyUsedIdsOfEachKind)
{
    idObject* cache = new_idObject();
    idObjPriv* p = cache->priv;
    char out[ID_NAME_SIZE];
    const u32 base = 3900000000u; // ids beyond any real account: decimal names
    for (u32 i = 0; i < ID_RING_MAX; ++i)
        ASSERT_EQ(cache->idObjGetName(cache, base + i, out, sizeof out, ID_KIND_USER), 0);
    EXPECT_EQ(p->userCount, ID_RING_MAX);
    std::vector<u32> ids = ringIds(p->userRing);
    ASSERT_EQ(ids.size(), ID_RING_MAX);
    EXPECT_EQ(ids.front(), base + ID_RING_MAX - 1) << "most recent first";
    EXPECT_EQ(ids.back(), base) << "least recent last";

    // A cached id moves to the front and keeps its stored name (no new lookup).
    const char* stored = nullptr;
    for (const idRingEntry* e = p->userRing->next; e != p->userRing; e = e->next)
        if (e->id == base + 5)
            stored = e->name;
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(cache->idObjGetName(cache, base + 5, out, sizeof out, ID_KIND_USER), 0);
    EXPECT_EQ(p->userRing->name, stored);
    EXPECT_EQ(out, std::to_string(base + 5));
    ids = ringIds(p->userRing);
    EXPECT_EQ(ids.front(), base + 5);
    EXPECT_EQ(ids.size(), ID_RING_MAX);

    // The 129th id takes the place of the least recently used one.
    ASSERT_EQ(cache->idObjGetName(cache, 0, out, sizeof out, ID_KIND_USER), 0);
    EXPECT_STREQ(out, "root");
    EXPECT_EQ(p->userCount, ID_RING_MAX);
    ids = ringIds(p->userRing);
    EXPECT_EQ(ids.size(), ID_RING_MAX);
    EXPECT_EQ(ids.front(), 0u);
    EXPECT_EQ(ids[1], base + 5);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), base), 0) << "the oldest id was evicted";
    EXPECT_EQ(ids.back(), base + 1);
    EXPECT_STREQ(p->userRing->name, "root");

    // Groups have a ring of their own.
    EXPECT_EQ(p->groupCount, 0u);
    ASSERT_EQ(cache->idObjGetName(cache, 0, out, sizeof out, ID_KIND_GROUP), 0);
    ASSERT_EQ(cache->idObjGetName(cache, base, out, sizeof out, ID_KIND_GROUP), 0);
    EXPECT_EQ(ringIds(p->groupRing), (std::vector<u32>{base, 0}));
    EXPECT_EQ(p->userCount, ID_RING_MAX);
    delete_idObject(cache); // the sanitizer build checks that every name is released
}

} // namespace
