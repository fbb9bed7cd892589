// String-interning hash table: the byte-sum index, one copy per text in the
// caller's pool, the lookup counters, and the statistics trace.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "runtime/hashtab.h"
#include "runtime/mempool.h"
#include "runtime/trace.h"
#include "tests/runtime/nltestkit.h"

namespace {

// A caller's pool, with the built catalog open for the statistics trace.
class HashTable : public nltest::MessageTest {
protected:
    void SetUp() override
    {
        nltest::MessageTest::SetUp();
        ASSERT_EQ(init(BVT_TEST_INSTALL_DIR), 0);
        mpPoolInit();
        pool = mpCreate(4);
        ASSERT_GT(pool, 0);
    }
    void TearDown() override
    {
        Trace[TR_MEMORY] = 0;
        mpDestroyAll();
        nltest::MessageTest::TearDown();
    }
    int pool = -1;
};

TEST(ComputeHashIndex, SumsSignedBytesModuloTheBucketCount)
{
    struct {
        u32 count;
        const char* name;
        u32 expect;
    } cases[] = {
        {499, "", 0},
        {499, "a", 97},
        {499, "ab", 195},
        {7, "abc", 294 % 7},
        {499, "\xC3", static_cast<u32>(-61) % 499}, // a high byte lowers the sum
        {499, "ab\xC3", 134},
        {499, "\xC3\xA9", static_cast<u32>(-61 - 87) % 499},
        {1, "anything", 0},
        {0, "no buckets", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(computeHashIndex(c.count, c.name), c.expect) << '"' << c.name << "\" in " << c.count;
}

TEST_F(HashTable, SameTextTwiceGivesTheSameCopy)
{
    hsTable* t = hsCreateHashTable(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->bucketCount, HS_DEFAULT_BUCKETS);

    char name[] = "/usr/lib/libc.so";
    u32 inserted = 9;
    char* first = hsHashName(t, pool, name, &inserted);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(inserted, 1u);
    EXPECT_NE(first, name) << "a copy, not the caller's buffer";
    EXPECT_STREQ(first, name);

    name[1] = 'x'; // the caller's buffer changes; the interned copy does not
    EXPECT_STREQ(first, "/usr/lib/libc.so");
    name[1] = 'u';
    EXPECT_EQ(hsHashName(t, pool, name, &inserted), first);
    EXPECT_EQ(inserted, 0u);

    EXPECT_EQ(hsHashName(t, pool, "", &inserted), EmptyString);
    EXPECT_EQ(inserted, 1u);
    EXPECT_EQ(hsHashName(t, pool, "", &inserted), EmptyString);
    EXPECT_EQ(inserted, 0u);
    hsDestroyTable(t);
}

TEST_F(HashTable, CrowdedChainsKeepEveryTextAndCountTheirComparisons)
{
    hsTable* t = hsCreateHashTable(1); // one bucket: a single chain
    ASSERT_NE(t, nullptr);
    u32 inserted;
    for (const char* s : {"ab", "ba", "abc"}) // anagrams share a bucket in any table
        ASSERT_NE(hsHashName(t, pool, s, &inserted), nullptr);
    EXPECT_EQ(t->lookups, 3u);
    EXPECT_EQ(t->failedCompares, 0u + 1 + 2);
    EXPECT_STREQ(hsHashName(t, pool, "abc", &inserted), "abc");
    EXPECT_EQ(inserted, 0u);
    EXPECT_EQ(t->failedCompares, 3u + 2);
    EXPECT_STREQ(hsHashName(t, pool, "ba", &inserted), "ba");
    EXPECT_EQ(t->lookups, 5u);
    hsDestroyTable(t);

    // Many texts in a few buckets: each interned once, found again by identity.
    t = hsCreateHashTable(7);
    std::vector<char*> copies;
    for (int i = 0; i < 2000; ++i) {
        std::string s = "file" + std::to_string(i);
        copies.push_back(hsHashName(t, pool, s.c_str(), &inserted));
        ASSERT_EQ(inserted, 1u) << s;
    }
    EXPECT_EQ(std::set<char*>(copies.begin(), copies.end()).size(), copies.size());
    for (int i = 0; i < 2000; ++i) {
        std::string s = "file" + std::to_string(i);
        ASSERT_EQ(hsHashName(t, pool, s.c_str(), &inserted), copies[i]);
        ASSERT_EQ(inserted, 0u);
    }
    hsDestroyTable(t);
    // The texts live in the caller's pool and outlive the table.
    EXPECT_STREQ(copies[1234], "file1234");
}

TEST_F(HashTable, FailedCopyLeavesTheTableUnchanged)
{
    hsTable* t = hsCreateHashTable(3);
    int full = mpCreate(0);
    u32 inserted = 7;
    ASSERT_EQ(mpAlloc(full, INT32_MAX), nullptr); // marks that pool out of memory
    EXPECT_EQ(hsHashName(t, full, "name", &inserted), nullptr);
    EXPECT_EQ(inserted, 0u);
    for (u32 i = 0; i < t->bucketCount; ++i)
        EXPECT_EQ(t->buckets[i].name, nullptr);
    EXPECT_EQ(hsHashName(t, pool, nullptr, &inserted), nullptr);
    hsDestroyTable(t);
    hsDestroyTable(nullptr);
}

TEST_F(HashTable, DestroyTracesTheStatisticsUnderMemory)
{
    hsTable* t = hsCreateHashTable(3);
    u32 inserted;
    // "a".."g" by byte sum: 97..103 -> buckets 1,2,0,1,2,0,1; plus six more in bucket 0.
    for (const char* s : {"a", "b", "c", "d", "e", "f", "g", "aaa", "ba", "bd", "cc", "ii", "ll"})
        ASSERT_NE(hsHashName(t, pool, s, &inserted), nullptr);
    Trace[TR_MEMORY] = 1;
    testing::internal::CaptureStderr();
    hsDestroyTable(t);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Hash table: 3 buckets, 13 lookups, "), std::string::npos) << err;
    EXPECT_NE(err.find("  bucket 0: 8 entries\n"), std::string::npos) << err;
    EXPECT_NE(err.find("  bucket 1: 3 entries\n"), std::string::npos) << err;
    EXPECT_NE(err.find("  bucket 2: 2 entries\n"), std::string::npos) << err;
    // Three inserts: empty buckets, the fixed 5, chains of six or more.
    EXPECT_NE(err.find("Hash table: 0 empty buckets; chains longer than 5 entries: 1.\n"), std::string::npos) << err;
}

} // namespace
