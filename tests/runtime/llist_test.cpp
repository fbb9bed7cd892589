// LinkedList operations with the item destructor, and sortBinMerge on list
// nodes and on foreign node chains, small exhaustive inputs and large random ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/bvtmem.h"
#include "runtime/llist.h"
#include "tests/support/testhooks.h"

namespace {

// Items in the order the destructor received them. The vector is shared by the tests, so each one
// that reads it clears it first.
std::vector<void*> destroyed;
void recordDestructor(void* item) { destroyed.push_back(item); }

// The number itself is stored as the pointer and must not be dereferenced, so such lists take no
// destructor or recordDestructor, not StandardFreeDestructor. item(0) is a null pointer, which
// makes 0 a list entry with null data.
int* item(int i) { return reinterpret_cast<int*>(static_cast<intptr_t>(i)); }
int value(const void* p) { return static_cast<int>(reinterpret_cast<intptr_t>(p)); }

// Items of the list from head to tail, through llGetNextItem.
std::vector<int> walk(LinkedList* l)
{
    std::vector<int> v;
    // A null node asks for the first one; after that each node found is passed back to get its
    // successor, until null marks the end.
    for (LLNode* n = l->llGetNextItem(l, nullptr); n != nullptr; n = l->llGetNextItem(l, n))
        v.push_back(value(l->llGetData(l, n)));
    return v;
}

// Head, tail and count agree with the chain.
void expectConsistent(LinkedList* l)
{
    // Follows the raw next pointers rather than the list's methods, so the stored count and tail
    // are compared with an independent result. For an empty chain last stays null, which requires
    // a null tail too.
    u32 n = 0;
    LLNode* last = nullptr;
    for (LLNode* p = l->head; p != nullptr; p = p->next, ++n)
        last = p;
    EXPECT_EQ(n, l->count);
    EXPECT_EQ(l->tail, last);
    EXPECT_EQ(l->llIsEmpty(l), n == 0 ? 1 : 0);
    if (n == 0) {
        EXPECT_EQ(l->head, nullptr);
    }
}

// The sort passes chain nodes, not items, so the values are read through data here.
int compareItems(void* a, void* b, void*)
{
    int x = value(static_cast<LLNode*>(a)->data), y = value(static_cast<LLNode*>(b)->data);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Appending keeps the order of the vector. The caller deletes the list.
LinkedList* listOf(const std::vector<int>& values, llDestructor d = nullptr)
{
    LinkedList* l = new_LinkedList(d);
    for (int v : values)
        l->llInsertAtBottom(l, item(v));
    return l;
}

TEST(LinkedList, InsertFindWalkAndIndex)
{
    LinkedList* l = new_LinkedList(nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->llIsEmpty(l), 1);
    EXPECT_EQ(l->llGetNextItem(l, nullptr), nullptr);
    EXPECT_EQ(l->llGetItemAt(l, 0), nullptr);

    // The order grows as 2, then 1 2, then 1 2 3, then 0 1 2 3, so both ends are extended while
    // the list already has nodes.
    LLNode* two = l->llInsertAtBottom(l, item(2));
    l->llInsertAtTop(l, item(1));
    LLNode* three = l->llInsertAtBottom(l, item(3));
    l->llInsertAtTop(l, item(0));
    EXPECT_EQ(walk(l), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(l->llGetNumItems(l), 4u);
    expectConsistent(l);
    EXPECT_EQ(l->tail, three);
    EXPECT_EQ(l->tail->next, nullptr);

    EXPECT_EQ(l->llGetItemAt(l, 0), l->head);
    EXPECT_EQ(l->llGetItemAt(l, 2), two);
    EXPECT_EQ(l->llGetItemAt(l, 3), three);
    EXPECT_EQ(l->llGetItemAt(l, 4), nullptr);

    EXPECT_EQ(l->llFindItem(l, item(2), ListSearchForPointer), two);
    EXPECT_EQ(l->llFindItem(l, item(9), ListSearchForPointer), nullptr);
    delete_LinkedList(l);
    delete_LinkedList(nullptr);
}

TEST(LinkedList, DeleteItemKeepsHeadTailAndCountRight)
{
    struct {
        std::vector<int> items;
        u32 removeAt;
        std::vector<int> left;
    } cases[] = {
        {{7}, 0, {}},           // only node: list empty
        {{1, 2, 3}, 2, {1, 2}}, // tail: middle node becomes the tail
        {{1, 2, 3}, 0, {2, 3}}, // head
        {{1, 2, 3}, 1, {1, 3}}, // middle
    };
    for (const auto& c : cases) {
        // Needed in each round, because delete_LinkedList at the end of the previous one also
        // feeds the destructor: the first case leaves 7 and 99 here.
        destroyed.clear();
        LinkedList* l = listOf(c.items, recordDestructor);
        LLNode* victim = l->llGetItemAt(l, c.removeAt);
        // Read before the deletion, since the node must not be touched afterwards.
        void* data = victim->data;
        EXPECT_EQ(l->llDeleteItem(l, victim), 1);
        EXPECT_EQ(walk(l), c.left);
        expectConsistent(l);
        EXPECT_EQ(destroyed, std::vector<void*>{data}) << "destructor once, on the removed item";
        if (!c.left.empty()) {
            EXPECT_EQ(value(l->tail->data), c.left.back());
        }
        l->llInsertAtBottom(l, item(99)); // the tail is usable afterwards
        EXPECT_EQ(walk(l).back(), 99);
        delete_LinkedList(l);
    }
}

TEST(LinkedList, DeleteItemOfAForeignNodeOrFromAnEmptyListReturnsZero)
{
    destroyed.clear();
    // Both lists hold equal values, so the refusal must depend on which node is passed, not on its
    // data.
    LinkedList* a = listOf({1, 2}, recordDestructor);
    LinkedList* b = listOf({1, 2}, recordDestructor);
    LinkedList* empty = new_LinkedList(recordDestructor);
    EXPECT_EQ(a->llDeleteItem(a, b->head), 0);
    EXPECT_EQ(empty->llDeleteItem(empty, a->head), 0);
    EXPECT_EQ(walk(a), (std::vector<int>{1, 2}));
    // Checked before the lists are deleted, as that adds their items to the record.
    EXPECT_TRUE(destroyed.empty());
    delete_LinkedList(a);
    delete_LinkedList(b);
    delete_LinkedList(empty);
}

TEST(LinkedList, DeleteAllHandsEveryItemToTheDestructorFromTheHead)
{
    destroyed.clear();
    LinkedList* l = listOf({5, 6, 7}, recordDestructor);
    l->llDeleteAllItems(l);
    EXPECT_EQ(destroyed, (std::vector<void*>{item(5), item(6), item(7)}));
    expectConsistent(l);
    l->llInsertAtTop(l, item(1));
    EXPECT_EQ(walk(l), (std::vector<int>{1}));
    destroyed.clear();
    delete_LinkedList(l);
    EXPECT_EQ(destroyed, (std::vector<void*>{item(1)}));
}

TEST(LinkedList, StandardFreeDestructorReleasesTrackedItems)
{
    // The leak checker of the sanitizer build sees any item left behind.
    LinkedList* l = new_LinkedList(StandardFreeDestructor);
    // The destructor frees its items, so the list gets heap copies; the literals themselves must
    // not be freed.
    for (const char* s : {"alpha", "beta", "gamma"})
        l->llInsertAtBottom(l, BVT_STRDUP(s));
    // The search text has another address than the stored copy, so this finds the node by
    // comparing characters. ListSearchForPointer would not match.
    LLNode* beta = l->llFindItem(l, const_cast<char*>("beta"), ListSearchForString);
    ASSERT_NE(beta, nullptr);
    EXPECT_STREQ(static_cast<char*>(beta->data), "beta");
    EXPECT_EQ(l->llDeleteItem(l, beta), 1);
    l->llInsertAtBottom(l, nullptr); // a null item is skipped by the destructor
    delete_LinkedList(l);
}

TEST(LinkedList, MatchFunctionsOrderTheirArguments)
{
    // Two elements of one array give addresses with a defined order, the second above the first.
    // The results are 0 for equal, 1 when the first argument is greater and 2 when it is smaller.
    char text[2];
    struct {
        int (*fn)(void*, void*);
        void* a;
        void* b;
        int expect;
    } cases[] = {
        {ListSearchForString, (void*)"abc", (void*)"abc", 0},
        {ListSearchForString, (void*)"abd", (void*)"abc", 1},
        {ListSearchForString, (void*)"ab", (void*)"abc", 2},
        {ListSearchForPointer, &text[0], &text[0], 0},
        {ListSearchForPointer, &text[1], &text[0], 1},
        {ListSearchForPointer, &text[0], &text[1], 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.fn(c.a, c.b), c.expect);
}

TEST(SortBinMerge, SortsEverySmallInputCompletely)
{
    // Every sequence of up to 7 values out of 4: sorted and nothing lost.
    for (int len = 0; len <= 7; ++len) {
        // Becomes 4 to the power len, the number of sequences of that length. Length 0 gives 1,
        // which covers the empty list.
        int total = 1;
        for (int i = 0; i < len; ++i)
            total *= 4;
        for (int code = 0; code < total; ++code) {
            std::vector<int> in;
            // Reads code as a base-4 number, lowest digit first. With length 3, code 27 gives 3,
            // 2, 1: 27 % 4 is 3, then 6 % 4 is 2, then 1.
            for (int i = 0, c = code; i < len; ++i, c /= 4)
                in.push_back(c % 4);
            LinkedList* l = listOf(in);
            l->llSortList(l, compareItems, nullptr);
            std::vector<int> want = in;
            std::sort(want.begin(), want.end());
            ASSERT_EQ(walk(l), want) << "length " << len << " code " << code;
            ASSERT_EQ(l->count, static_cast<u32>(len));
            ASSERT_EQ(l->tail == nullptr ? nullptr : l->tail->next, nullptr);
            delete_LinkedList(l);
        }
    }
}

TEST(SortBinMerge, LargeRandomListIsSortedCompleteAndYields)
{
    const int n = 100000;
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> dist(0, 50000); // many duplicates
    std::vector<int> in(n);
    LinkedList* l = new_LinkedList(nullptr);
    std::vector<LLNode*> nodes;
    for (int& v : in) {
        v = dist(rng);
        nodes.push_back(l->llInsertAtBottom(l, item(v)));
    }
    // The yield counter is a running total, so tests compare differences taken around the sort.
    unsigned long before = testYieldCount();
    LLNode* head = l->llSortList(l, compareItems, nullptr);
    EXPECT_GT(testYieldCount() - before, static_cast<unsigned long>(n)) << "yields during the merges";

    EXPECT_EQ(head, l->head);
    std::vector<int> want = in;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(walk(l), want);
    expectConsistent(l);
    // Every original node is still there, each exactly once.
    std::vector<LLNode*> after;
    for (LLNode* p = l->head; p != nullptr; p = p->next)
        after.push_back(p);
    std::sort(after.begin(), after.end());
    std::sort(nodes.begin(), nodes.end());
    // Comparing sorted node addresses shows that the sort relinks the nodes it was given;
    // comparing values alone would miss a lost node replaced by another with the same key.
    EXPECT_EQ(after, nodes);

    // New items go behind the largest one.
    l->llInsertAtBottom(l, item(n * 2));
    EXPECT_EQ(value(l->tail->data), n * 2);
    // Index n - 1 is the last sorted node, because the new item sits behind it at index n.
    EXPECT_EQ(value(l->llGetItemAt(l, n - 1)->data), want.back());
    delete_LinkedList(l);
}

// The sort's passes written out step by step over arrays of node pointers:
// distribute the runs alternately, then merge. sortBinMerge must give the
// same order (equal keys included) and yield as often.
std::vector<LLNode*> stepByStepSort(std::vector<LLNode*> chain, unsigned long* yields)
{
    auto cmp = [](LLNode* x, LLNode* y) { return compareItems(x, y, nullptr); };
    // Each round splits the chain into ascending runs and merges them into fewer, until one run is
    // left. For 3 1 2 0 the lists become 3 0 and 1 2, the merge gives 1 2 3 0 with one yield, the
    // next round gives 0 1 2 3 with none, and the round after that finds a single run.
    for (;;) {
        if (chain.size() < 2)
            return chain;
        std::vector<LLNode*> lists[2];
        int cur = 0;
        for (size_t i = 0; i < chain.size(); ++i) {
            // A run ends only at a strict descent, so equal neighbours stay together.
            if (i > 0 && cmp(chain[i - 1], chain[i]) > 0)
                cur ^= 1;
            lists[cur].push_back(chain[i]);
        }
        if (lists[1].empty())
            return lists[0];
        const auto& A = lists[0];
        const auto& B = lists[1];
        size_t a = 0, b = 0;
        std::vector<LLNode*> out;
        // The first item is placed without a yield, so that out.back() exists for the comparisons
        // in the loop. On a tie A goes first, here and below.
        if (cmp(A[0], B[0]) > 0)
            out.push_back(B[b++]);
        else
            out.push_back(A[a++]);
        while (a < A.size() && b < B.size()) {
            ++*yields;
            bool smallIsB = cmp(A[a], B[b]) > 0;
            const auto& S = smallIsB ? B : A;
            const auto& O = smallIsB ? A : B;
            // References, so that advancing s or o moves the real position in A or B.
            size_t& s = smallIsB ? b : a;
            size_t& o = smallIsB ? a : b;
            // The smaller head is taken if it continues the output run, or if neither head can and
            // a new run must start. Otherwise the larger head alone fits: with 5 last in the
            // output and heads 2 and 7, the 7 goes first and 2 waits.
            if (cmp(S[s], out.back()) >= 0 || cmp(O[o], out.back()) < 0) {
                out.push_back(S[s++]);
            } else {
                // The condition above has already shown that the first item fits, so the test
                // comes after it. The whole stretch counts as one yield.
                do
                    out.push_back(O[o++]);
                while (o < O.size() && cmp(O[o], out.back()) >= 0);
            }
        }
        // At least one list is used up here. The remainder of the other is appended unchanged and
        // may still contain descents, which the next round handles.
        out.insert(out.end(), A.begin() + a, A.end());
        out.insert(out.end(), B.begin() + b, B.end());
        chain = out;
    }
}

TEST(SortBinMerge, MatchesTheMergeStepByStep)
{
    std::mt19937 rng(99);
    for (int trial = 0; trial < 300; ++trial) {
        int n = std::uniform_int_distribution<int>(2, 2000)(rng);
        // With 3 the keys are 0 to 3, so long lists consist mostly of duplicates.
        int keys = trial % 3 == 0 ? 3 : n; // few keys: equal items must land alike
        LinkedList* l = new_LinkedList(nullptr);
        std::vector<LLNode*> nodes;
        for (int i = 0; i < n; ++i)
            nodes.push_back(l->llInsertAtBottom(l, item(std::uniform_int_distribution<int>(0, keys)(rng))));
        unsigned long wantYields = 0;
        // This only reads the nodes' data and reorders pointers in its own vectors, so the list is
        // still unsorted for llSortList.
        std::vector<LLNode*> want = stepByStepSort(nodes, &wantYields);
        unsigned long before = testYieldCount();
        l->llSortList(l, compareItems, nullptr);
        ASSERT_EQ(testYieldCount() - before, wantYields) << "trial " << trial;
        std::vector<LLNode*> got;
        for (LLNode* p = l->head; p != nullptr; p = p->next)
            got.push_back(p);
        ASSERT_EQ(got, want) << "trial " << trial;
        delete_LinkedList(l);
    }
}

TEST(SortBinMerge, SortedInputIsOneRunAndNeedsNoMerge)
{
    std::vector<int> in(1000);
    // Gives 0 0 0 1 1 1 and so on; a sort that broke runs at equal keys would have to merge and
    // yield.
    for (int i = 0; i < 1000; ++i)
        in[i] = i / 3; // ascending with equal neighbours
    LinkedList* l = listOf(in);
    LLNode* oldHead = l->head;
    LLNode* oldTail = l->tail;
    unsigned long before = testYieldCount();
    l->llSortList(l, compareItems, nullptr);
    EXPECT_EQ(testYieldCount(), before) << "no merge step";
    EXPECT_EQ(l->head, oldHead);
    EXPECT_EQ(l->tail, oldTail);
    EXPECT_EQ(walk(l), in);
    delete_LinkedList(l);
}

TEST(SortBinMerge, ShapedInputs)
{
    std::vector<std::vector<int>> inputs;
    std::vector<int> desc, saw, organ;
    // The shapes differ in their runs: desc has 5000 runs of one item, saw has runs of 17 (0 to
    // 16) with a shorter last one, and organ rises to 2500 and then falls to 1. The 300 equal
    // values added below form a single run.
    for (int i = 0; i < 5000; ++i) {
        desc.push_back(5000 - i);
        saw.push_back(i % 17);
        organ.push_back(i < 2500 ? i : 5000 - i);
    }
    inputs = {desc, saw, organ, std::vector<int>(300, 4)};
    for (const auto& in : inputs) {
        LinkedList* l = listOf(in);
        l->llSortList(l, compareItems, nullptr);
        std::vector<int> want = in;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(walk(l), want);
        expectConsistent(l);
        delete_LinkedList(l);
    }
}

// A foreign node type: the next pointer first, then the caller's fields.
struct DirNode {
    // Must stay the first member, because sortBinMerge reads and writes the link at the start of
    // the node.
    DirNode* next;
    char name[16];
};

int compareNames(void* a, void* b, void* context)
{
    int c = std::strcmp(static_cast<DirNode*>(a)->name, static_cast<DirNode*>(b)->name);
    // Multiplying by -1 swaps the sign of the strcmp result and so reverses the order. The context
    // must point to an int.
    return *static_cast<int*>(context) * c; // context: 1 ascending, -1 descending
}

TEST(SortBinMerge, SortsAnyChainWhoseFirstWordIsTheLinkAndPassesTheContext)
{
    const char* names[] = {"pear", "apple", "fig", "kiwi", "date", "banana", "cherry"};
    DirNode nodes[7];
    for (int i = 0; i < 7; ++i) {
        std::strcpy(nodes[i].name, names[i]);
        nodes[i].next = i < 6 ? &nodes[i + 1] : nullptr;
    }
    int descending = -1;
    // The head can change during the sort, so the chain must be followed from the returned node.
    auto* first = static_cast<DirNode*>(sortBinMerge(&nodes[0], compareNames, &descending));
    std::vector<std::string> got;
    for (DirNode* p = first; p != nullptr; p = p->next)
        got.emplace_back(p->name);
    EXPECT_EQ(got, (std::vector<std::string>{"pear", "kiwi", "fig", "date", "cherry", "banana", "apple"}));

    // Chains of fewer than two nodes come back as they are, null included.
    EXPECT_EQ(sortBinMerge(nullptr, compareNames, &descending), nullptr);
    DirNode one{nullptr, "one"};
    EXPECT_EQ(sortBinMerge(&one, compareNames, &descending), &one);
}

} // namespace
