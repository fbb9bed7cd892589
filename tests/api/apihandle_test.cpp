// Handles of the programming interface: the call-order table as a whole,
// the state machine's pending and committed states, handle numbers, the
// refusal of unknown and ended handles, what a handle's end frees, handles
// of several threads at once, and the exported date conversions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/apihandle.h"
#include "runtime/bvtmem.h"
#include "runtime/bvtmem_internal.h"
#include "runtime/kxcore.h"
#include "runtime/optobj.h"
#include "runtime/psmutex.h"
#include "runtime/trace.h"

namespace {

// The allowed calls of each state and where they lead; every other
// (state, event) pair is refused.
struct StateRows {
    u16 state;
    std::vector<std::pair<u16, u16>> allowed; // event -> next state
};

// States and events not listed here count as refused, so a new row in sTable needs its pair here
// too. Next states are plain numbers: stIdle is 9, stBound 10, stTxn 11 and stTxnBound 12, so {3,
// 11} under stIdle leads into a transaction. Event 21 leads to stTerminated from each state that
// has rows.
const std::vector<StateRows>& expectedTable()
{
    static const std::vector<StateRows> rows = {
        {stIdle,
         {{3, 11}, {21, 1}, {17, 9}, {18, 9}, {6, 9}, {22, 9}, {5, 9}, {4, 10}, {1, 2}, {2, 6}, {23, 9},
          {26, 9}, {28, 9}, {29, 9}, {30, 9}, {31, 9}}},
        {stBound,
         {{3, 12}, {21, 1}, {17, 10}, {18, 10}, {6, 10}, {22, 10}, {5, 10}, {4, 10}, {1, 3}, {2, 7},
          {23, 10}, {26, 10}, {28, 10}, {29, 10}, {30, 10}, {31, 10}}},
        {stTxn, {{4, 12}, {12, 9}, {7, 11}, {21, 1}, {23, 11}, {24, 9}}},
        {stTxnBound, {{4, 12}, {7, 12}, {20, 8}, {25, 12}, {12, 10}, {24, 10}, {21, 1}, {23, 12}}},
        {stSendObj, {{19, 8}, {11, 12}, {24, 9}, {21, 1}, {23, 8}}},
        {stGetData, {{15, 4}, {8, 9}, {21, 1}, {23, 2}}},
        {stGetDataBound, {{15, 5}, {8, 10}, {21, 1}, {23, 3}}},
        {stGetObj, {{13, 4}, {9, 2}, {8, 9}, {21, 1}, {23, 4}}},
        {stGetObjBound, {{13, 5}, {9, 3}, {8, 10}, {21, 1}, {23, 5}}},
        {stQuery, {{14, 6}, {10, 9}, {21, 1}, {23, 6}}},
        {stQueryBound, {{14, 7}, {10, 10}, {21, 1}, {23, 7}}},
        {stPasswordExpired, {{5, 9}, {21, 1}}},
        {stTerminated, {}},
    };
    return rows;
}

// Frees every handle still open (a failed test leaves some behind).
void dropAllHandles()
{
    // Each delete must move globalAnchor on. If one is refused, the assertion leaves the function,
    // so the loop can't run for ever on the same head.
    while (globalAnchor != nullptr)
        ASSERT_EQ(anDeleteAnchor(globalAnchor->handle), 0);
}

// Walks the list without taking a lock, so call it only when no other thread is creating or ending
// handles.
std::vector<u32> openHandles()
{
    std::vector<u32> v;
    for (Anchor* a = globalAnchor; a != nullptr; a = a->next)
        v.push_back(a->handle);
    return v;
}

// The list read backwards from the tail, in forward order.
std::vector<u32> openHandlesBackwards()
{
    // The tail is found through next and the numbers are gathered through prev. A broken prev link
    // therefore makes this result differ from openHandles.
    Anchor* a = globalAnchor;
    while (a != nullptr && a->next != nullptr)
        a = a->next;
    std::vector<u32> v;
    for (; a != nullptr; a = a->prev)
        v.insert(v.begin(), a->handle);
    return v;
}

// Single-thread process with the core started.
class Handles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The thread mode is set first, before the core and the handle mutex are set up; TearDown
        // undoes the last two in reverse order.
        ASSERT_EQ(psSetThreadMode(0), 0);
        ASSERT_EQ(kxCoreInit(), 0);
        ASSERT_EQ(anMutexInit(), 0);
    }
    void TearDown() override
    {
        Trace[TR_API] = 0;
        // The releasers must go before the remaining handles are dropped. Those set by a test
        // write to g_released, which may still point to a vector of a failed test that no longer
        // exists.
        anRecordRelease = {};
        // Handles are ended while the mutex and the core still stand, since ending one uses both
        // the shared list and the memory functions.
        dropAllHandles();
        anMutexDestroy();
        kxCoreCleanUp();
    }

    // A failure is recorded but doesn't stop the test, and the result is then null, so callers
    // check it before they use it.
    Anchor* create()
    {
        Anchor* a = nullptr;
        EXPECT_EQ(anCreateAnchor(&a), 0);
        return a;
    }
};

// Several handles are only allowed in multi-thread mode.
class MultiHandles : public Handles {
protected:
    // Repeats the base steps instead of calling Handles::SetUp, which would set the mode to 0
    // again.
    void SetUp() override
    {
        ASSERT_EQ(psSetThreadMode(1), 0);
        ASSERT_EQ(kxCoreInit(), 0);
        ASSERT_EQ(anMutexInit(), 0);
    }
    void TearDown() override
    {
        // The base cleanup has to run while the mode is still 1, because it ends handles made in
        // that mode. The mode is process-wide, so it is put back to 0 afterwards for the tests
        // that follow.
        Handles::TearDown();
        psSetThreadMode(0);
    }
};

TEST(CallOrderTable, RowsOfAStateStandTogetherAndTheEndRowClosesIt)
{
    // A state enters this set when the rows move on to another state; meeting it again later means
    // its rows are split.
    std::set<u16> finished;
    std::set<std::pair<u16, u16>> seen;
    size_t i = 0;
    for (; sTable[i].state != STABLE_END; ++i) {
        // Stops the walk at the last row if the end mark is missing, before the index can leave
        // the table.
        ASSERT_LT(i, STABLE_ROWS - 1);
        if (i > 0 && sTable[i].state != sTable[i - 1].state)
            finished.insert(sTable[i - 1].state);
        EXPECT_EQ(finished.count(sTable[i].state), 0u) << "state " << sTable[i].state << " again at row " << i + 1;
        // A pair listed twice could name two different next states, so the second insert must not
        // happen.
        EXPECT_TRUE(seen.insert({sTable[i].state, sTable[i].event}).second) << "row " << i + 1 << " twice";
    }
    EXPECT_EQ(i, STABLE_ROWS - 1);
    EXPECT_EQ(sTable[i].event, STABLE_END);
    EXPECT_EQ(sTable[i].nextState, STABLE_END);
    // The 79 pairs of expectedTable and the end row make 80 rows; at 6 bytes each, three u16
    // values, that is 480 bytes.
    EXPECT_EQ(sizeof sTable, 480u);
}

// Tries 13 states with 34 events each, 442 runs, of which the 79 listed pairs are accepted and the
// other 363 refused.
TEST_F(Handles, EveryStateAllowsExactlyItsCallsAndOnlyMarksTheNextState)
{
    Anchor* a = create();
    ASSERT_NE(a, nullptr);
    SessionBlock* sb = a->sessBlock;
    for (const auto& s : expectedTable()) {
        std::map<u16, u16> allowed(s.allowed.begin(), s.allowed.end());
        // The range goes past both ends of the listed events, 1 to 31, so numbers that belong to
        // no row are tried as well.
        for (u16 ev = 0; ev <= 33; ++ev) {
            // The state is written directly, so no chain of calls is needed to reach it. The
            // pending state is cleared each time, or the mark of the event before would hide a
            // refusal that wrongly left one.
            sb->state = s.state;
            sb->pendingState = stNone;
            int rc = anRunStateMachine(a, ev);
            auto it = allowed.find(ev);
            if (it != allowed.end()) {
                EXPECT_EQ(rc, 0) << "state " << s.state << " event " << ev;
                EXPECT_EQ(sb->pendingState, it->second) << "state " << s.state << " event " << ev;
            } else {
                EXPECT_EQ(rc, API_RC_BAD_SEQUENCE) << "state " << s.state << " event " << ev;
                EXPECT_EQ(sb->pendingState, stNone) << "state " << s.state << " event " << ev;
            }
            EXPECT_EQ(sb->state, s.state) << "a run never moves the current state";
        }
    }
}

// The return code is the same for every refusal; only the trace text tells a state without rows
// from a known state that doesn't allow the event. The first three cases show that even terminate
// is refused in a state without rows.
TEST_F(Handles, RefusalsAreTracedByWhyUnderTheApiClass)
{
    Anchor* a = create();
    ASSERT_NE(a, nullptr);
    struct {
        u16 state;
        u16 event;
        const char* line;
    } cases[] = {
        {stTerminated, evTerminate, "anRunStateMachine: Session may not be initialized\n"},
        {0, evBeginTxn, "anRunStateMachine: Session may not be initialized\n"},
        {14, evTerminate, "anRunStateMachine: Session may not be initialized\n"},
        {stTxnBound, evEndSendObj, "anRunStateMachine: Bad sequence call, event = 11, state = 12.\n"},
        {stIdle, 16, "anRunStateMachine: Bad sequence call, event = 16, state = 9.\n"},
    };
    for (const auto& c : cases) {
        a->sessBlock->state = c.state;
        Trace[TR_API] = 1;
        // The trace goes to standard error, so it is captured around each call on its own.
        testing::internal::CaptureStderr();
        EXPECT_EQ(anRunStateMachine(a, c.event), API_RC_BAD_SEQUENCE);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        // Quiet with the class off.
        Trace[TR_API] = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(anRunStateMachine(a, c.event), API_RC_BAD_SEQUENCE);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(Handles, CallSequencesEndInTheirStatesAndARefusalChangesNothing)
{
    // Each call as a successful call runs it: run, then commit.
    struct {
        const char* what;
        // Bare event numbers, to be followed through expectedTable. The get of two objects runs 9,
        // 2, 4, 4, 2, 4, 2, 9: event 1 opens, 15 starts an object, 13 reads on, 9 ends the object
        // and 8 closes the whole get.
        std::vector<u16> events;
        u16 refused; // 0: none; else an event refused at the end
        // The aborts show why this is stated for each case: event 24 from stSendObj leads to
        // stIdle even when a binding was made before, but from stTxnBound it leads to stBound.
        u16 finalState;
    } cases[] = {
        {"backup of one object", {3, 4, 20, 19, 19, 11, 12}, 0, stBound},
        {"end of send outside a send", {3, 4}, evEndSendObj, stTxnBound},
        {"abort while sending drops the binding", {4, 3, 20, 19, 24}, 0, stIdle},
        {"abort in a bound transaction keeps it", {4, 3, 24}, 0, stBound},
        {"get of two objects", {1, 15, 13, 9, 15, 9, 8}, 0, stIdle},
        {"bound get ended inside an object", {4, 1, 15, 13, 8}, 0, stBound},
        {"query", {2, 14, 14, 10}, 0, stIdle},
        {"no data call while a query is open", {4, 2, 14}, evBeginTxn, stQueryBound},
        {"no send outside a transaction", {4}, evSendObj, stBound},
        {"terminate from a send", {3, 4, 20}, 0, stSendObj},
    };
    for (const auto& c : cases) {
        // Each case needs a new handle that starts in stIdle. In single-thread mode this works
        // only because the handle of the case before was deleted at the end of the loop.
        Anchor* a = create();
        ASSERT_NE(a, nullptr);
        for (u16 ev : c.events) {
            // Both halves are needed for each event. Without the commit the state would stay where
            // it was, and the next event would be checked against the old state.
            ASSERT_EQ(anRunStateMachine(a, ev), 0) << c.what << ": event " << ev;
            ASSERT_EQ(anFinishStateMachine(a), 0) << c.what;
        }
        if (c.refused != 0) {
            EXPECT_EQ(anRunStateMachine(a, c.refused), API_RC_BAD_SEQUENCE) << c.what;
            // After the last commit nothing is pending, and the refused event must not leave a
            // mark that a later commit would take over.
            EXPECT_EQ(a->sessBlock->pendingState, stNone) << c.what;
        }
        EXPECT_EQ(a->sessBlock->state, c.finalState) << c.what;
        // bvtTerminate is allowed from every state that has rows.
        EXPECT_EQ(anRunStateMachine(a, evTerminate), 0) << c.what;
        // Terminate is run but not committed, so the handle is deleted in the state the case ended
        // in; anDeleteAnchor doesn't depend on the call order.
        EXPECT_EQ(a->sessBlock->pendingState, stTerminated) << c.what;
        EXPECT_EQ(anDeleteAnchor(a->handle), 0);
    }
}

TEST_F(Handles, FinishCommitsOnlyWhatIsPendingAndNullAnchorsAreRefused)
{
    Anchor* a = create();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->sessBlock->state, stIdle);
    // A new handle has nothing pending, so a commit with no run before it is refused and doesn't
    // count as success.
    EXPECT_EQ(anFinishStateMachine(a), API_RC_NOTHING_PENDING);
    ASSERT_EQ(anRunStateMachine(a, evBeginTxn), 0);
    EXPECT_EQ(a->sessBlock->state, stIdle);
    EXPECT_EQ(anFinishStateMachine(a), 0);
    EXPECT_EQ(a->sessBlock->state, stTxn);
    EXPECT_EQ(anFinishStateMachine(a), API_RC_NOTHING_PENDING) << "a commit clears the pending state";

    Trace[TR_API] = 1;
    testing::internal::CaptureStderr();
    // Both functions must check the pointer before they reach for the session block, and they
    // answer with RC_INVALID_PARM, not with a call-order code.
    EXPECT_EQ(anRunStateMachine(nullptr, evBeginTxn), RC_INVALID_PARM);
    EXPECT_EQ(anFinishStateMachine(nullptr), RC_INVALID_PARM);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("anRunStateMachine: Anchor is NULL\n"), std::string::npos) << err;
    EXPECT_NE(err.find("anFinishStateMachine: Anchor is NULL\n"), std::string::npos) << err;
}

TEST_F(Handles, ANewHandleStartsIdleWithItsBlockMarked)
{
    Anchor* a = create();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->magic, AN_ANCHOR_MAGIC);
    EXPECT_EQ(a->handle, 1u);
    ASSERT_NE(a->sessBlock, nullptr);
    EXPECT_EQ(a->sessBlock->magic, AN_SESSBLOCK_MAGIC);
    EXPECT_EQ(a->sessBlock->state, stIdle);
    EXPECT_EQ(a->sessBlock->pendingState, stNone);
    // The pointers must start as null, because ending a handle has to tell what its block owns
    // from what was never set.
    EXPECT_EQ(a->sessBlock->password, nullptr);
    EXPECT_EQ(a->sessBlock->sess, nullptr);
    EXPECT_EQ(a->sessBlock->options, nullptr);
    EXPECT_EQ(globalAnchor, a);
}

TEST_F(Handles, SingleThreadModeHoldsOneHandleAtATime)
{
    Anchor* first = create();
    ASSERT_NE(first, nullptr);
    Anchor* second = nullptr;
    // The refusal uses the call-order code and leaves the caller's pointer and the open handle as
    // they were.
    EXPECT_EQ(anCreateAnchor(&second), API_RC_BAD_SEQUENCE);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(openHandles(), std::vector<u32>{1});
    // Once it has ended, the next one may come.
    ASSERT_EQ(anDeleteAnchor(1), 0);
    EXPECT_EQ(globalAnchor, nullptr);
    // With the list empty the numbering starts at 1 again. This handle is left for TearDown to
    // end.
    EXPECT_EQ(create()->handle, 1u);
}

// A new handle goes to the end of the list and takes the tail's number plus one. The steps below
// therefore give 3 again after the tail 3 has ended, but 4 and not 2 when a middle handle has left
// a gap.
TEST_F(MultiHandles, NumbersFollowTheTailAndTheListStaysLinkedBothWays)
{
    for (u32 n = 1; n <= 3; ++n)
        EXPECT_EQ(create()->handle, n);
    struct {
        const char* what;
        int deleteHandle; // 0: create instead
        // The open handles in list order after the step; each step builds on the list the one
        // before left.
        std::vector<u32> after;
    } steps[] = {
        {"the tail ends", 3, {1, 2}},
        {"its number comes again", 0, {1, 2, 3}},
        {"a middle handle ends", 2, {1, 3}},
        {"the gap is not reused", 0, {1, 3, 4}},
        {"the head ends", 1, {3, 4}},
        {"after the tail", 0, {3, 4, 5}},
        {"the tail ends again", 5, {3, 4}},
        {"and the middle", 3, {4}},
        {"the last one", 4, {}},
        {"an empty list starts at 1", 0, {1}},
    };
    for (const auto& s : steps) {
        if (s.deleteHandle != 0)
            ASSERT_EQ(anDeleteAnchor(static_cast<u32>(s.deleteHandle)), 0) << s.what;
        else
            ASSERT_NE(create(), nullptr) << s.what;
        EXPECT_EQ(openHandles(), s.after) << s.what;
        // Checked after every step, since a delete at the head, in the middle or at the tail mends
        // different links.
        EXPECT_EQ(openHandlesBackwards(), s.after) << s.what;
        if (globalAnchor != nullptr) {
            // When the head ends, its successor becomes the head and must not go on pointing to
            // the freed record.
            EXPECT_EQ(globalAnchor->prev, nullptr) << s.what;
        }
    }
}

TEST_F(MultiHandles, NumbersThatWrapSkipZeroAndHandlesInUse)
{
    ASSERT_NE(create(), nullptr);             // 1
    ASSERT_NE(create(), nullptr);             // 2
    Anchor* tail = create();                  // 3
    ASSERT_NE(tail, nullptr);
    // The tail plus one now wraps to 0. That number is skipped, 1 and 2 are in use, and 3 is free
    // because its holder was just renumbered.
    tail->handle = 0xFFFFFFFFu;               // as after four thousand million handles
    EXPECT_EQ(create()->handle, 3u) << "0 is no handle, 1 and 2 are open";
    // The new handle still stands last, so the list is in order of creation and not sorted by
    // number.
    EXPECT_EQ(openHandles(), (std::vector<u32>{1, 2, 0xFFFFFFFFu, 3}));
}

TEST_F(MultiHandles, UnknownAndEndedHandlesAreRefused)
{
    Anchor* a = create();
    Anchor* b = create();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    Trace[TR_API] = 1;
    testing::internal::CaptureStderr();
    Anchor* found = nullptr;
    // The lookup works before the delete, which shows that the refusals of 2 below come from the
    // handle having ended.
    EXPECT_EQ(anFindAnchor(2, &found), 0);
    EXPECT_EQ(found, b);
    ASSERT_EQ(anDeleteAnchor(2), 0);
    // Reset so that the check after the loop can tell whether a refused lookup wrote to the
    // caller's pointer.
    found = nullptr;
    // Zero, a number that was in use and has ended, and one that was never given out are refused
    // alike.
    for (u32 h : {0u, 2u, 99u}) {
        EXPECT_EQ(anFindAnchor(h, &found), API_RC_BAD_HANDLE) << h;
        EXPECT_EQ(anDeleteAnchor(h), API_RC_BAD_HANDLE) << h;
    }
    EXPECT_EQ(found, nullptr);
    // A record whose magic is gone is no handle.
    a->magic = 0x12345678;
    // The number is still in the list, but the mark is compared as well, so neither lookup nor
    // delete touches the record. The trace prints the mark in decimal: 0x12345678 is 305419896.
    EXPECT_EQ(anFindAnchor(1, &found), API_RC_BAD_HANDLE);
    EXPECT_EQ(anDeleteAnchor(1), API_RC_BAD_HANDLE);
    // The mark must be put back, or TearDown could not end this handle and it would stay in the
    // list for the next test.
    a->magic = AN_ANCHOR_MAGIC;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("anDeleteAnchor: Free the space for myAnchor handle is 2\n"), std::string::npos) << err;
    EXPECT_NE(err.find("anFindAnchor: Anchor not found. handle = 99.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("anFindAnchor: Anchor's magic number does not match. magic = 305419896.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(anFindAnchor(1, &found), 0);
}

// The order in which the family releasers ran.
std::vector<std::string>* g_released = nullptr;

TEST_F(MultiHandles, EndingAHandleFreesWhatItsBlockOwnsInOrder)
{
    // The releasers below are lambdas without captures and can't reach this local vector, so they
    // find it through g_released.
    std::vector<std::string> released;
    g_released = &released;
    anRecordRelease.freeQueryInfo = [](QueryInfo* q) { g_released->push_back("query"); BVT_FREE(q); };
    anRecordRelease.freeLastBind = [](LastBind* b) { g_released->push_back("bind"); BVT_FREE(b); };
    anRecordRelease.freeGetInfo = [](GetInfo* g) { g_released->push_back("get"); BVT_FREE(g); };
    anRecordRelease.freeSendInfo = [](SendInfo* s) { g_released->push_back("send"); BVT_FREE(s); };

    Anchor* a = create();
    ASSERT_NE(a, nullptr);
    SessionBlock* sb = a->sessBlock;
    sb->password = static_cast<char*>(BVT_CALLOC(1, AN_PASSWORD_SIZE));
    std::strcpy(sb->password, "SECRET");
    // The four records are plain blocks of 16 bytes. Nothing reads them as their types here; the
    // releasers only note their turn and free them.
    sb->queryInfo = static_cast<QueryInfo*>(BVT_MALLOC(16));
    sb->lastBind = static_cast<LastBind*>(BVT_MALLOC(16));
    sb->getInfo = static_cast<GetInfo*>(BVT_MALLOC(16));
    sb->sendInfo = static_cast<SendInfo*>(BVT_MALLOC(16));
    sb->workBuffer = BVT_MALLOC(64);
    // In multi-thread mode the option object belongs to the handle and is freed with it, unlike
    // the process's object in the single-thread test below.
    sb->options = new_optionObject(5, nullptr);
    ASSERT_NE(sb->options, nullptr);
    // The addresses are collected now because the block that holds them is itself freed by the
    // delete.
    std::vector<const void*> owned = {sb->password, sb->queryInfo, sb->lastBind, sb->getInfo,
                                      sb->sendInfo, sb->workBuffer, sb->options, sb, a};
    // bvtMemCheckPtr gives 0 for a block in use, which makes sure that the opposite result after
    // the delete means something.
    for (const void* p : owned)
        ASSERT_EQ(bvtMemCheckPtr(p), 0);

    ASSERT_EQ(anDeleteAnchor(a->handle), 0);
    // Only the four record releasers have their order checked; for the other blocks it is enough
    // that they are gone.
    EXPECT_EQ(released, (std::vector<std::string>{"query", "bind", "get", "send"}));
    for (size_t i = 0; i < owned.size(); ++i)
        EXPECT_NE(bvtMemCheckPtr(owned[i]), 0) << "owned block " << i << " still in use";
    // Cleared before the vector goes out of scope, since the releasers stay set until TearDown.
    g_released = nullptr;
}

// In single-thread mode the session block merely points to the process's option object. Freeing it
// with the handle would leave optionObjectP pointing to freed memory.
TEST_F(Handles, ASingleThreadHandleLeavesTheProcessOptionsAndUnsetRecordsAlone)
{
    optionObject* process = new_optionObject(5, nullptr);
    ASSERT_NE(process, nullptr);
    optionObject* saved = optionObjectP;
    optionObjectP = process;
    Anchor* a = create();
    ASSERT_NE(a, nullptr);
    a->sessBlock->options = optionObjectP;
    // A record without a releaser of its family goes as one block.
    auto* q = static_cast<QueryInfo*>(BVT_MALLOC(16));
    a->sessBlock->queryInfo = q;
    ASSERT_EQ(anDeleteAnchor(a->handle), 0);
    EXPECT_EQ(bvtMemCheckPtr(process), 0) << "the process's option object was freed";
    EXPECT_NE(bvtMemCheckPtr(q), 0);
    // The global gets its old value back before the object is deleted, so it never points to a
    // freed object.
    optionObjectP = saved;
    delete_optionObject(process);
}

TEST_F(MultiHandles, ThreadsCreateUseAndEndTheirOwnHandlesAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    // The threads only count their failures, and the count is checked once after they are joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures] {
            // Leads a new handle through the states 9, 11, 12, 8, 8, 12, 10: the transaction ends
            // by commit, and the binding remains.
            const u16 road[] = {evBeginTxn, evBindMC, evSendObj, evSendData, evEndSendObj, evEndTxnCommit};
            for (int r = 0; r < kRounds; ++r) {
                Anchor* a = nullptr;
                if (anCreateAnchor(&a) != 0 || a == nullptr) {
                    ++failures;
                    // Without a handle the rest of the round has nothing to work on; the failure
                    // is already counted.
                    continue;
                }
                u32 h = a->handle;
                for (u16 ev : road) {
                    Anchor* found = nullptr;
                    // The lookup is repeated before each event while other threads add and remove
                    // list records, so it must return this thread's own anchor every time.
                    if (anFindAnchor(h, &found) != 0 || found != a || anRunStateMachine(a, ev) != 0 ||
                        anFinishStateMachine(a) != 0)
                        ++failures;
                }
                if (a->sessBlock->state != stBound)
                    ++failures;
                // Gives the delete something to free besides the records themselves, so the memory
                // functions are used by several threads too.
                a->sessBlock->workBuffer = BVT_MALLOC(32);
                // (Once ended, the number may at once be another thread's:
                // a new tail takes the old tail's number plus one.)
                if (anDeleteAnchor(h) != 0)
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // All 1600 handles have been ended by their own threads, so nothing may be left in the list.
    EXPECT_EQ(globalAnchor, nullptr);
}

TEST_F(MultiHandles, OpenHandlesOfDifferentThreadsNeverShareANumber)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    // Sized before the threads start, and each thread appends only to its own element, so no lock
    // is needed.
    std::vector<std::vector<u32>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &got] {
            for (int i = 0; i < kEach; ++i) {
                Anchor* a = nullptr;
                // A failed create adds no number, and the total checked below then falls short of
                // 400.
                if (anCreateAnchor(&a) == 0)
                    got[t].push_back(a->handle);
            }
        });
    for (auto& th : threads)
        th.join();
    std::set<u32> all;
    for (const auto& v : got)
        for (u32 h : v)
            EXPECT_TRUE(all.insert(h).second) << "handle " << h << " twice";
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*all.begin(), 1u);
    // No handle ends during this test, so every new one takes the tail's number plus one and the
    // 400 numbers run from 1 to 400 without a gap.
    EXPECT_EQ(*all.rbegin(), static_cast<u32>(kThreads * kEach));
    // Lost updates between threads could also break a link without doubling a number, so the list
    // is read both ways.
    EXPECT_EQ(openHandles(), openHandlesBackwards());
}

TEST_F(Handles, EntryAndExitLinesFollowTheCallShape)
{
    Trace[TR_API] = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(anTraceEntry(TR_POS, TR_API, "bvtEndTxn", "bvtEndTxn ENTRY: bvtHandle=%d vote=%d\n", 3, 2), 0);
    // The call returns 0 although its class is off and nothing is printed, so the result doesn't
    // tell whether a line was written.
    EXPECT_EQ(anTraceEntry(TR_POS, TR_API_DETAIL, "bvtSendData", "bvtSendData ENTRY: bvtHandle=%d\n", 3), 0);
    // The exit trace gives back the code it was handed, so a function can trace and return in one
    // statement.
    EXPECT_EQ(anTraceExit(TR_POS, "bvtEndTxn", API_RC_BAD_SEQUENCE), API_RC_BAD_SEQUENCE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("bvtEndTxn ENTRY: bvtHandle=3 vote=2\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("bvtSendData"), std::string::npos) << "API_DETAIL is off: " << err;
    EXPECT_NE(err.find("bvtEndTxn EXIT: rc = >2041<.\n"), std::string::npos) << err;
    EXPECT_EQ(psIsEntryAllowed(1), 0);
    EXPECT_EQ(psIsEntryAllowed(0), 0);
}

TEST(BvtDates, WireBytesAndTheRecordConvertBothWays)
{
    struct {
        // Two bytes of year with the high byte first, then one byte each for month, day, hour,
        // minute and second: 0x07 0xD0 is 2000, and 0x17 0x3B 0x3B is 23:59:59.
        u8 wire[7];
        BvtDate date;
    } cases[] = {
        {{0x07, 0xD0, 0x0C, 0x1F, 0x17, 0x3B, 0x3B}, {2000, 12, 31, 23, 59, 59}},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0, 0, 0, 0, 0, 0}},          // minus infinity
        {{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}, {65535, 0, 0, 0, 0, 0}},      // plus infinity
        {{0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05}, {0x0102, 1, 2, 3, 4, 5}},      // byte order of the year
    };
    for (const auto& c : cases) {
        BvtDate d;
        // A fill other than zero makes a field that the conversion leaves out show up, even in the
        // case where all values are 0.
        std::memset(&d, 0xEE, sizeof d);
        Date2BvtDate(&d, c.wire);
        EXPECT_EQ(d.year, c.date.year);
        EXPECT_EQ(d.month, c.date.month);
        EXPECT_EQ(d.day, c.date.day);
        EXPECT_EQ(d.hour, c.date.hour);
        EXPECT_EQ(d.minute, c.date.minute);
        EXPECT_EQ(d.second, c.date.second);
        // One byte longer than the wire form; the last byte keeps its fill only if the conversion
        // stops after seven.
        u8 back[8];
        std::memset(back, 0xEE, sizeof back);
        BvtDate2Date(back, &c.date);
        EXPECT_EQ(std::memcmp(back, c.wire, 7), 0) << c.date.year;
        EXPECT_EQ(back[7], 0xEE) << "seven bytes written";
    }
}

} // namespace
