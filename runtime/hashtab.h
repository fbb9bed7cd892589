// String-interning hash table: keeps one copy of each name text. The texts
// live in the memory pool each caller of hsHashName names; the table's own
// chain nodes live in the table's private pool. No locking: one user at a time.
#pragma once

#include "runtime/bvttypes.h"

// Bucket count used when hsCreateHashTable is given 0.
constexpr u32 HS_DEFAULT_BUCKETS = 499;

// A chain node: the interned text and the next node. The first node of each
// chain lies inline in the bucket array (name null: the bucket is empty).
struct hsNode {
    char* name;
    hsNode* next;
};

struct hsTable {
    hsNode* buckets; // bucketCount inline chain nodes, in the table's pool
    int pool;        // handle of the table's own pool
    u32 bucketCount;
    u32 lookups;     // calls of hsHashName
    u32 failedCompares; // chain entries passed over during lookups
};

// New table with bucketCount buckets (0: HS_DEFAULT_BUCKETS), or null.
hsTable* hsCreateHashTable(u32 bucketCount);

// The interned copy of name: the existing one, or a new copy made in the
// caller's pool (pool handle). *inserted is 1 when this call made the copy,
// else 0. Null (table unchanged) when the copy or a chain node cannot be had
// or name is null. The copy lives as long as the caller's pool.
char* hsHashName(hsTable* table, int pool, const char* name, u32* inserted);

// Destroys the table's pool and releases the table (null is ignored); the
// interned texts stay in their callers' pools. Under MEMORY it first traces
// the table's statistics.
void hsDestroyTable(hsTable* table);

// Sum of the name's bytes taken as signed 8-bit values, in an unsigned 32-bit
// sum, modulo bucketCount (0 for a bucket count of 0).
u32 computeHashIndex(u32 bucketCount, const char* name);
