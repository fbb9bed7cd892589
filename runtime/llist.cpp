// The LinkedList object and the chain sort sortBinMerge. A list owns its
// nodes (tracked allocations); it owns its items only through the destructor
// its creator installs.
#include "runtime/llist.h"

#include <cstdint>
#include <cstring>

#include "runtime/bvtmem.h"
#include "runtime/hooks.h"

static int IsEmpty(LinkedList* list) { return list->count == 0 ? 1 : 0; }

static LLNode* InsertAtTop(LinkedList* list, void* item)
{
    LLNode* node = static_cast<LLNode*>(BVT_MALLOC(sizeof(LLNode)));
    if (node == nullptr)
        return nullptr;
    node->data = item;
    node->next = list->head;
    list->head = node;
    if (list->tail == nullptr)
        list->tail = node;
    ++list->count;
    return node;
}

static LLNode* InsertAtBottom(LinkedList* list, void* item)
{
    LLNode* node = static_cast<LLNode*>(BVT_MALLOC(sizeof(LLNode)));
    if (node == nullptr)
        return nullptr;
    node->data = item;
    node->next = nullptr;
    if (list->tail == nullptr)
        list->head = node;
    else
        list->tail->next = node;
    list->tail = node;
    ++list->count;
    return node;
}

static int DeleteItem(LinkedList* list, LLNode* node)
{
    LLNode* prev = nullptr;
    LLNode* cur = list->head;
    while (cur != nullptr && cur != node) {
        prev = cur;
        cur = cur->next;
    }
    if (cur == nullptr)
        return 0;
    if (prev == nullptr)
        list->head = cur->next;
    else
        prev->next = cur->next;
    if (list->tail == cur)
        list->tail = prev;
    if (list->destructor != nullptr)
        list->destructor(cur->data);
    BVT_FREE(cur);
    if (--list->count == 0) {
        list->head = nullptr;
        list->tail = nullptr;
    }
    return 1;
}

static void DeleteAllItems(LinkedList* list)
{
    LLNode* cur = list->head;
    while (cur != nullptr) {
        LLNode* next = cur->next;
        if (list->destructor != nullptr)
            list->destructor(cur->data);
        BVT_FREE(cur);
        cur = next;
    }
    list->head = nullptr;
    list->tail = nullptr;
    list->count = 0;
}

static LLNode* FindItem(LinkedList* list, void* key, llMatchFn match)
{
    for (LLNode* cur = list->head; cur != nullptr; cur = cur->next)
        if (match(cur->data, key) == 0)
            return cur;
    return nullptr;
}

static u32 GetNumItems(LinkedList* list) { return list->count; }

static void* GetData(LinkedList*, LLNode* node) { return node->data; }

static LLNode* GetNextItem(LinkedList* list, LLNode* node) { return node == nullptr ? list->head : node->next; }

static LLNode* GetItemAt(LinkedList* list, u32 index)
{
    if (index >= list->count)
        return nullptr;
    LLNode* cur = list->head;
    while (index-- > 0)
        cur = cur->next;
    return cur;
}

static LLNode* SortList(LinkedList* list, llCompareFn compare, void* context)
{
    list->head = static_cast<LLNode*>(sortBinMerge(list->head, compare, context));
    LLNode* last = list->head;
    if (last != nullptr)
        while (last->next != nullptr)
            last = last->next;
    list->tail = last;
    return list->head;
}

LinkedList* new_LinkedList(llDestructor destructor)
{
    LinkedList* list = static_cast<LinkedList*>(BVT_CALLOC(1, sizeof(LinkedList)));
    if (list == nullptr)
        return nullptr;
    list->llIsEmpty = IsEmpty;
    list->llInsertAtTop = InsertAtTop;
    list->llInsertAtBottom = InsertAtBottom;
    list->llDeleteItem = DeleteItem;
    list->llDeleteAllItems = DeleteAllItems;
    list->llFindItem = FindItem;
    list->llGetNumItems = GetNumItems;
    list->llGetData = GetData;
    list->llGetNextItem = GetNextItem;
    list->llGetItemAt = GetItemAt;
    list->llSortList = SortList;
    list->destructor = destructor;
    return list;
}

void delete_LinkedList(LinkedList* list)
{
    if (list == nullptr)
        return;
    list->llDeleteAllItems(list);
    BVT_FREE(list);
}

void StandardFreeDestructor(void* item)
{
    if (item != nullptr)
        BVT_FREE(item);
}

int ListSearchForPointer(void* a, void* b)
{
    uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x == y ? 0 : (x > y ? 1 : 2);
}

int ListSearchForString(void* a, void* b)
{
    int c = std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
    return c == 0 ? 0 : (c > 0 ? 1 : 2);
}

// The chain's next pointer is the first word of whatever node type the
// caller sorts; it is read and written as bytes so that no node type is
// accessed through another.
static void* nextOf(void* node)
{
    void* next;
    std::memcpy(&next, node, sizeof next);
    return next;
}

static void setNextOf(void* node, void* next) { std::memcpy(node, &next, sizeof next); }

// A chain under construction: first and last node.
struct Chain {
    void* first = nullptr;
    void* last = nullptr;
    void append(void* node)
    {
        if (last == nullptr)
            first = node;
        else
            setNextOf(last, node);
        last = node;
    }
};

// The natural merge sort in passes: the ascending runs of the chain go
// alternately to two lists; the lists are merged into one chain; this repeats
// until the chain is a single run. The distribution of each merged chain is
// done while it is produced: every node the merge emits goes straight to the
// list that the distribution would give it, which saves one walk over the
// nodes per pass. Where the merge has already compared a node with the last
// one emitted, that result decides the list (a comparison is taken to be
// consistent: compare(x, y) >= 0 exactly when compare(y, x) <= 0).
void* sortBinMerge(void* first, llCompareFn compare, void* context)
{
    if (first == nullptr || nextOf(first) == nullptr)
        return first;

    Chain lists[2];
    int cur = 0;
    void* last = nullptr;
    for (void* node = first; node != nullptr;) {
        void* next = nextOf(node);
        if (last != nullptr && compare(last, node, context) > 0)
            cur ^= 1;
        lists[cur].append(node);
        last = node;
        node = next;
    }

    for (;;) {
        setNextOf(lists[0].last, nullptr);
        if (lists[1].first == nullptr)
            return lists[0].first; // one ascending run: sorted
        setNextOf(lists[1].last, nullptr);

        void* a = lists[0].first;
        void* b = lists[1].first;
        Chain out[2];
        cur = 0;
        auto emit = [&](void*& from) {
            void* node = from;
            from = nextOf(node);
            out[cur].append(node);
            last = node;
        };

        // The first node is the smaller head (a on equality).
        if (compare(a, b, context) > 0)
            emit(b);
        else
            emit(a);
        // Take the smaller head while it continues the output's run; when only
        // the other list's head continues it, take that list's whole run;
        // when neither does, a new run begins with the smaller head.
        while (a != nullptr && b != nullptr) {
            SwitchProcess(0);
            bool smallIsB = compare(a, b, context) > 0;
            void*& s = smallIsB ? b : a;
            void*& o = smallIsB ? a : b;
            if (compare(s, last, context) >= 0) {
                emit(s);
            } else if (compare(o, last, context) < 0) {
                cur ^= 1; // a run of the merged chain ends here
                emit(s);
            } else {
                do
                    emit(o);
                while (o != nullptr && compare(o, last, context) >= 0);
            }
        }
        // The rest of the other list follows the output.
        for (void* rest = a != nullptr ? a : b; rest != nullptr;) {
            if (compare(last, rest, context) > 0)
                cur ^= 1;
            emit(rest);
        }
        lists[0] = out[0];
        lists[1] = out[1];
    }
}
