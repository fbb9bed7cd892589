// The LinkedList object (a singly linked list of items with an optional item
// destructor) and the natural merge sort sortBinMerge, which sorts any
// null-terminated chain of nodes whose first word is the next pointer.
// Lists do not lock: each belongs to one user at a time.
#pragma once

#include "runtime/bvttypes.h"

// A list node: the next node, then the item. Nodes are tracked allocations
// owned by their list.
struct LLNode {
    LLNode* next;
    void* data;
};

struct LinkedList;

// Called on each item the list removes (may be null: the list does not own
// its items).
typedef void (*llDestructor)(void* item);
// Match function of llFindItem: 0 when item matches key.
typedef int (*llMatchFn)(void* item, void* key);
// Comparison of sortBinMerge: receives the two nodes (for a LinkedList its
// LLNode pointers, the item being the second word) and the caller's context;
// negative, 0 or positive.
typedef int (*llCompareFn)(void* nodeA, void* nodeB, void* context);

struct LinkedList {
    // 1 when the list holds no node.
    int (*llIsEmpty)(LinkedList* list);
    // New node before the head / after the tail; null (list unchanged) when
    // no node can be allocated.
    LLNode* (*llInsertAtTop)(LinkedList* list, void* item);
    LLNode* (*llInsertAtBottom)(LinkedList* list, void* item);
    // 1 when the node was removed (its item handed to the destructor), 0 when
    // the list is empty or the node is not in it.
    int (*llDeleteItem)(LinkedList* list, LLNode* node);
    // Every item to the destructor from the head on; every node released.
    void (*llDeleteAllItems)(LinkedList* list);
    // First node from the head whose match(item, key) is 0, or null.
    LLNode* (*llFindItem)(LinkedList* list, void* key, llMatchFn match);
    u32 (*llGetNumItems)(LinkedList* list);
    void* (*llGetData)(LinkedList* list, LLNode* node);
    // The node after node, or the head for null; null after the tail.
    LLNode* (*llGetNextItem)(LinkedList* list, LLNode* node);
    // The node at index (0 is the head), or null when index >= count.
    LLNode* (*llGetItemAt)(LinkedList* list, u32 index);
    // Sorts the nodes with sortBinMerge; returns the new head. Head and tail
    // are right afterwards.
    LLNode* (*llSortList)(LinkedList* list, llCompareFn compare, void* context);

    LLNode* head; // null when empty
    LLNode* tail; // null when empty; tail->next is null
    u32 count;
    llDestructor destructor;
};

// New empty list (tracked allocation), or null.
LinkedList* new_LinkedList(llDestructor destructor);
// Deletes every item (through the destructor) and releases the list; null is ignored.
void delete_LinkedList(LinkedList* list);

// Releases a non-null item to the tracked allocator: the destructor for lists
// that own tracked items.
void StandardFreeDestructor(void* item);

// Ready-made match functions: 0 equal, 1 when a is greater, 2 when a is less.
int ListSearchForPointer(void* a, void* b);
int ListSearchForString(void* a, void* b); // texts compared by strcmp

// Sorts the chain that starts at first (null-terminated through each node's
// first word) into ascending order of compare and returns its new first node.
// Uses no memory besides the nodes; not stable. Calls SwitchProcess(0) before
// each merge step.
void* sortBinMerge(void* first, llCompareFn compare, void* context);
