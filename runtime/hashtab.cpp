// String-interning hash table: buckets by byte sum, chains in the table's own
// pool, interned texts in the callers' pools, and the lookup statistics that
// the MEMORY trace shows when the table is destroyed.
#include "runtime/hashtab.h"

#include <cstring>

#include "runtime/bvtmem.h"
#include "runtime/mempool.h"
#include "runtime/nls.h"
#include "runtime/trace.h"

// Catalog numbers of the table's statistics messages.
enum : int { MSG_HS_SUMMARY = 21650, MSG_HS_BUCKET = 21651, MSG_HS_CHAINS = 21652 };

// Chains of this many entries or more are counted as long in the statistics.
constexpr u32 HS_LONG_CHAIN = 6;

// Block size (kb) of the table's own pool.
constexpr i32 HS_POOL_KB = 1;

// The order of the bytes does not matter: "ab" and "ba" both sum to 97 + 98 = 195 and share bucket
// 195 of 499, so names with the same letters chain together.
u32 computeHashIndex(u32 bucketCount, const char* name)
{
    if (bucketCount == 0)
        return 0;
    u32 sum = 0;
    // The cast through i8 gives the same index whether plain char is signed or not. A lone byte
    // 0xFF adds 4294967295, which lands in bucket 443 of 499.
    for (const char* p = name; *p != '\0'; ++p)
        sum += static_cast<u32>(static_cast<i32>(static_cast<i8>(*p)));
    return sum % bucketCount;
}

hsTable* hsCreateHashTable(u32 bucketCount)
{
    if (bucketCount == 0)
        bucketCount = HS_DEFAULT_BUCKETS;
    // Multiplied in 64 bits so that a huge count cannot wrap before the check; mpAlloc takes the
    // size as an i32.
    u64 bytes = static_cast<u64>(bucketCount) * sizeof(hsNode);
    if (bytes > static_cast<u64>(INT32_MAX))
        return nullptr;
    int pool = mpCreate(HS_POOL_KB);
    if (pool < 0)
        return nullptr;
    hsTable* table = static_cast<hsTable*>(BVT_CALLOC(1, sizeof(hsTable)));
    if (table == nullptr) {
        mpDestroy(pool);
        return nullptr;
    }
    table->buckets = static_cast<hsNode*>(mpAlloc(pool, static_cast<i32>(bytes)));
    if (table->buckets == nullptr) {
        BVT_FREE(table);
        mpDestroy(pool);
        return nullptr;
    }
    // Zeroing marks each bucket empty (name null) and ends its chain (next null); hsHashName
    // relies on both.
    std::memset(table->buckets, 0, bytes);
    table->pool = pool;
    table->bucketCount = bucketCount;
    return table;
}

// Later lookups read the texts of earlier ones, so a pool that supplied a copy must outlive the
// last lookup in this table, not just its own caller's use.
char* hsHashName(hsTable* table, int pool, const char* name, u32* inserted)
{
    u32 dummy;
    if (inserted == nullptr)
        inserted = &dummy;
    *inserted = 0;
    if (name == nullptr)
        return nullptr;
    ++table->lookups;

    const NlsInfoObject* nls = nlsInfo();
    size_t len = nls->StrLen(name);
    hsNode* bucket = &table->buckets[computeHashIndex(table->bucketCount, name)];
    hsNode* last = nullptr;
    if (bucket->name != nullptr) {
        for (hsNode* node = bucket; node != nullptr; node = node->next) {
            if (nls->StrLen(node->name) == len && nls->StrCmp(node->name, name) == 0)
                return node->name;
            ++table->failedCompares;
            // Ends as the chain's tail, where a new node is linked; it stays null only for an
            // empty bucket, whose inline node then takes the text without an allocation.
            last = node;
        }
    }

    char* copy = mpStrDup(pool, name);
    if (copy == nullptr)
        return nullptr;
    if (last == nullptr) {
        bucket->name = copy;
    } else {
        hsNode* node = static_cast<hsNode*>(mpAlloc(table->pool, sizeof(hsNode)));
        // Nothing has been linked yet, so the chain is still intact on this return.
        if (node == nullptr)
            return nullptr;
        node->name = copy;
        node->next = nullptr;
        last->next = node;
    }
    *inserted = 1;
    return copy;
}

void hsDestroyTable(hsTable* table)
{
    if (table == nullptr)
        return;
    // The statistics walk the buckets and nodes, which lie in the table's pool, so they must come
    // before mpDestroy.
    if (Trace[TR_MEMORY]) {
        trNlsPrintf(TR_POS, MSG_HS_SUMMARY, table->bucketCount, table->lookups, table->failedCompares);
        u32 empty = 0, longChains = 0;
        for (u32 i = 0; i < table->bucketCount; ++i) {
            u32 length = 0;
            if (table->buckets[i].name != nullptr)
                for (const hsNode* node = &table->buckets[i]; node != nullptr; node = node->next)
                    ++length;
            trNlsPrintf(TR_POS, MSG_HS_BUCKET, i, length);
            if (length == 0)
                ++empty;
            if (length >= HS_LONG_CHAIN)
                ++longChains;
        }
        // The middle value is 5, the longest chain not counted as long.
        trNlsPrintf(TR_POS, MSG_HS_CHAINS, empty, static_cast<int>(HS_LONG_CHAIN - 1), longChains);
    }
    mpDestroy(table->pool);
    BVT_FREE(table);
}
