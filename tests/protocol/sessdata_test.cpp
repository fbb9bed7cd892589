// Session data and its accessors over a session record in a pool: every
// attribute by code (a table: what each set changes, and nothing else),
// the refusal of codes an accessor does not take, texts and their limits,
// the password field, function maps, the event vector and the event cache
// with a recording stand-in for the send slot.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/bvtmem.h"
#include "runtime/llist.h"
#include "runtime/mempool.h"
#include "runtime/util.h"

namespace {

// A plain global, because the send slot is a function pointer and has no room for a fixture's
// state. It outlives each test, so SetUp empties it.
std::vector<std::vector<u8>> g_sent;

// Takes the verb's length from its first two bytes and stores a copy of that many bytes. The copy
// matters: the tests look at g_sent after the flush has emptied the cache, when the verb itself
// may no longer be read.
int recordSend(SessionObject*, const u8* verb)
{
    g_sent.emplace_back(verb, verb + GetTwo(verb));
    return 0;
}

// A session record in a fresh pool, wired only as far as the accessors need:
// the pool base, the record and the send slot.
class SessDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mpPoolInit();
        pool_ = mpCreate(95);
        ASSERT_GT(pool_, 0);
        auto* priv = static_cast<SessPrivData*>(mpAlloc(pool_, sizeof(SessPrivData)));
        ASSERT_NE(priv, nullptr);
        // The accessors tell "never set" by zero: a pool text whose offset is 0 reads back as
        // null. The record must therefore be cleared before the first accessor runs.
        std::memset(priv, 0, sizeof *priv);
        // Handle, base address and record must belong to the same pool, since texts are allocated
        // in the pool and kept in the record as offsets from its base.
        priv->poolHandle = pool_;
        priv->eventCache = new_LinkedList(StandardFreeDestructor);
        sess_.poolBase = static_cast<u8*>(mpGetShmPoolAddr(pool_));
        sess_.priv = priv;
        sess_.sessSendVerb = recordSend;
        g_sent.clear();
    }
    void TearDown() override
    {
        // The list is reached through the record, and the record lies in the pool, so the list has
        // to go before mpDestroy releases that memory.
        delete_LinkedList(sess_.priv->eventCache);
        mpDestroy(pool_);
    }

    SessionObject* s() { return &sess_; }

    int pool_ = -1;
    SessionObject sess_{};
};

// ---- Attributes by code ----

enum Kind { CHAR, TEXT, BOOL, U8, U16, U32, DATE, VOID };

// A code alone does not identify an attribute: 36 stands in the table both as a settable BOOL and
// as a U32 without a setter. Code and kind together do. An entry that is not settable can still be
// filled by other routines, such as sessFillSCBsignon.
struct Attr {
    u8 code;
    Kind kind;
    bool settable;
};

// Every code each getter takes, and whether its setter takes it too.
const Attr kAttrs[] = {
    {1, CHAR, false},  {2, CHAR, false},  {5, TEXT, true},   {6, TEXT, true},   {7, TEXT, true},
    {8, TEXT, true},   {9, TEXT, true},   {33, TEXT, true},  {34, TEXT, true},  {35, TEXT, true},
    {38, TEXT, true},  {39, TEXT, true},  {17, BOOL, true},  {24, BOOL, false}, {36, BOOL, true},
    {37, BOOL, true},  {40, BOOL, true},  {43, BOOL, true},  {45, BOOL, true},  {50, BOOL, true},
    {52, BOOL, true},  {10, U8, true},    {11, U8, false},   {12, U8, false},   {13, U8, false},
    {14, U8, false},   {15, U8, false},   {16, U8, true},    {18, U8, true},    {19, U8, true},
    {20, U8, false},   {21, U8, false},   {22, U8, true},    {23, U8, true},    {31, U8, true},
    {32, U8, true},    {51, U8, true},    {25, U16, false},  {26, U16, true},   {49, U16, true},
    {36, U32, false},  {42, U32, false},  {46, U32, true},   {27, DATE, true},  {30, DATE, true},
    {47, VOID, true},
};

// Joins code and kind so that the two readings of one code stay apart: 36 gives "36/2" as a BOOL
// and "36/5" as a U32. The second number is the position in Kind, so reordering the enum changes
// the keys but not their uniqueness.
std::string key(const Attr& a) { return std::to_string(a.code) + "/" + std::to_string(a.kind); }

// Every attribute's value as text, by code and kind.
std::map<std::string, std::string> snapshot(SessionObject* s)
{
    std::map<std::string, std::string> m;
    for (const Attr& a : kAttrs) {
        std::string v;
        switch (a.kind) {
        case CHAR: v = std::to_string((int)sessGetChar(s, a.code)); break;
        case TEXT: {
            const char* t = sessGetString(s, a.code);
            // The quotes keep a text that reads null ('null') apart from a null pointer (null),
            // and an empty text ('') apart from both.
            v = t ? "'" + std::string(t) + "'" : "null";
            break;
        }
        case BOOL: v = std::to_string(sessGetBool(s, a.code)); break;
        case U8: v = std::to_string(sessGetUint8(s, a.code)); break;
        case U16: v = std::to_string(sessGetUint16(s, a.code)); break;
        case U32: v = std::to_string(sessGetUint32(s, a.code)); break;
        case DATE: {
            nfDate d = sessGetDate(s, a.code);
            // The date is compared as raw bytes. The length is passed explicitly because a date
            // may hold zero bytes, at which a plain C string would end.
            v = std::string(reinterpret_cast<const char*>(&d), sizeof d);
            break;
        }
        case VOID: v = std::to_string(reinterpret_cast<uintptr_t>(sessGetVoid(s, a.code))); break;
        }
        m[key(a)] = v;
    }
    return m;
}

// Gives the attribute a value made from its code and the salt, so that neighbouring attributes get
// different values and a write to the wrong field shows. Code 10 is the nineteenth settable entry
// of kAttrs; with the salt counting from 1 it receives 10 + 19 = 29.
void setAttr(SessionObject* s, const Attr& a, int salt)
{
    switch (a.kind) {
    case TEXT: sessSetString(s, a.code, ("T" + std::to_string(a.code) + "-" + std::to_string(salt)).c_str()); break;
    case BOOL: sessSetBool(s, a.code, 7); break; // any non-zero value is stored as 1
    case U8: sessSetUint8(s, a.code, (u8)(a.code + salt)); break;
    case U16: sessSetUint16(s, a.code, (u16)(1000 + a.code + salt)); break;
    case U32: sessSetUint32(s, a.code, (u32)(100000 + a.code + salt)); break;
    case DATE: {
        nfDate d{};
        dateSetYear(&d, (u16)(1990 + a.code));
        d.month = 3;
        // A counting value, not a calendar day: code 27 is the 31st settable entry, so both table
        // tests store day 32 for it. They need only bytes that differ from the zeroed field.
        d.day = (u8)(1 + salt);
        sessSetDate(s, a.code, d);
        break;
    }
    // An arbitrary non-null address. It is stored and compared, not dereferenced.
    case VOID: sessSetVoid(s, a.code, reinterpret_cast<void*>(uintptr_t(0x1000 + salt))); break;
    case CHAR: break;
    }
}

// Reads every attribute before and after each single set and compares the two snapshots. The
// record is not reset between rounds, so values from earlier rounds are still in place and a
// setter that overwrites one of them is noticed as well.
TEST_F(SessDataTest, EachSetChangesItsOwnAttributeAndNoOther)
{
    // The attributes a set of a code also changes.
    const std::map<u8, std::set<u8>> alsoChanges = {{SESS_NODE_NAME, {SESS_ACCESS_NODE}},
                                                    {SESS_OWNER, {SESS_ACCESS_OWNER}}};
    int salt = 1;
    for (const Attr& a : kAttrs) {
        if (!a.settable)
            continue;
        auto before = snapshot(s());
        setAttr(s(), a, salt++);
        auto after = snapshot(s());
        std::set<std::string> changed;
        for (auto& [k, v] : after)
            if (before[k] != v)
                changed.insert(k);
        // The full set of differences must match, so a setter that changes nothing fails just like
        // one that changes too much. For the node name the set has two members, because the access
        // node follows it.
        std::set<std::string> expect = {key(a)};
        auto it = alsoChanges.find(a.code);
        if (it != alsoChanges.end())
            for (u8 c : it->second)
                expect.insert(key(Attr{c, TEXT, true}));
        EXPECT_EQ(changed, expect) << "attribute " << (int)a.code;
    }
    // The loop passed 7 to the setter; the getter must answer exactly 1.
    EXPECT_EQ(sessGetBool(s(), SESS_MEDIA_WAIT), 1u);
}

TEST_F(SessDataTest, EverySetLandsInTheSharedPartOfTheRecord)
{
    // The trusted agent sees only the shared part: every attribute but the
    // caller's pointer (47) must be kept there.
    int salt = 1;
    for (const Attr& a : kAttrs) {
        if (!a.settable || a.kind == VOID)
            continue;
        // Here the record is compared byte by byte instead of through the getters, since only the
        // byte position tells on which side of SESS_PRIV_SHARED_SIZE a value was stored. For a
        // text in the pool the changed bytes are those of its offset.
        std::vector<u8> before(sizeof(SessPrivData));
        std::memcpy(before.data(), sess_.priv, before.size());
        setAttr(s(), a, salt++);
        const u8* now = reinterpret_cast<const u8*>(sess_.priv);
        // Without this flag a setter that writes nothing would pass, because the loop would find
        // no byte to check.
        bool any = false;
        for (size_t i = 0; i < before.size(); ++i) {
            if (before[i] != now[i]) {
                any = true;
                EXPECT_LT(i, SESS_PRIV_SHARED_SIZE) << "attribute " << (int)a.code << " wrote byte " << i;
            }
        }
        EXPECT_TRUE(any) << "attribute " << (int)a.code;
    }
}

TEST_F(SessDataTest, AccessorsRefuseCodesTheyDoNotTake)
{
    // The lambdas capture nothing, so they convert to plain function pointers, and the casts to
    // u32 let one table hold getters of different return types. Characters, texts and flags fall
    // back to 0, the integer getters to the largest value of their width.
    struct Case {
        const char* what;
        u32 (*call)(SessionObject*);
        u32 fallback;
    } cases[] = {
        {"char 3", [](SessionObject* s) { return (u32)sessGetChar(s, 3); }, 0},
        {"text 10", [](SessionObject* s) { return (u32)(sessGetString(s, 10) != nullptr); }, 0},
        {"text area 5", [](SessionObject* s) { return (u32)(sessGetCharP(s, 5) != nullptr); }, 0},
        {"flag 10", [](SessionObject* s) { return sessGetBool(s, 10); }, 0},
        {"byte 25", [](SessionObject* s) { return (u32)sessGetUint8(s, 25); }, 255},
        {"word 10", [](SessionObject* s) { return (u32)sessGetUint16(s, 10); }, 65535},
        {"u32 10", [](SessionObject* s) { return sessGetUint32(s, 10); }, 4294967295u},
    };
    for (const Case& c : cases) {
        // A value that is no case's fallback, so a call that did not run cannot pass for one that
        // answered.
        u32 got = 12345;
        // In a debug build the call must die on an assertion, and it does so in a child process,
        // so got keeps its value here. With NDEBUG the call runs in this process and returns, and
        // only then can the fallback be compared.
        EXPECT_DEBUG_DEATH(got = c.call(s()), "") << c.what;
#ifdef NDEBUG
        EXPECT_EQ(got, c.fallback) << c.what;
#else
        (void)got;
#endif
    }
    // A setter given a foreign code changes nothing.
    auto before = snapshot(s());
    // Compression and the agent flag can be read by code but not set by code.
    EXPECT_DEBUG_DEATH(sessSetUint8(s(), SESS_COMPRESSION, 9), "");
    EXPECT_DEBUG_DEATH(sessSetBool(s(), SESS_AGENT_NEEDED, 1), "");
    EXPECT_DEBUG_DEATH(sessSetString(s(), SESS_TEXT_AREA, "x"), "");
    // In a debug build the three setters ran in child processes, so this comparison has weight
    // only with NDEBUG.
    EXPECT_EQ(snapshot(s()), before);
    // The date and pointer getters answer zero and null without an assertion.
    nfDate d = sessGetDate(s(), 28);
    // Comparing with a string of seven zero bytes also fixes the size of nfDate at seven.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d), sizeof d), std::string(7, '\0'));
    EXPECT_EQ(sessGetVoid(s(), 46), nullptr);
}

// ---- Texts ----

TEST_F(SessDataTest, FixedTextsAreCutToTheirFields)
{
    std::string seventy(70, 'o');
    // keep counts the characters that survive, without the terminating zero. Seventy characters
    // exceed the longest field, so every row is cut: SESS_SERVER_INFO keeps the first 32, for
    // example.
    struct Case {
        u8 code;
        size_t keep;
    } cases[] = {{SESS_OWNER, 64},       {SESS_SERVER_INFO, 32}, {SESS_SERVER_NAME, 64},
                 {SESS_SIGNON_TEXT, 16}, {SESS_ACCESS_NODE, 64}, {SESS_ACCESS_OWNER, 64}};
    for (const Case& c : cases) {
        sessSetString(s(), c.code, seventy.c_str());
        EXPECT_EQ(std::string(sessGetString(s(), c.code)), seventy.substr(0, c.keep)) << (int)c.code;
    }
    EXPECT_EQ(std::string(sessGetString(s(), SESS_ACCESS_OWNER)), seventy.substr(0, 64));
    // A null text changes nothing; setting 38 leaves 5 alone.
    sessSetString(s(), SESS_NODE_NAME, "NODEA");
    sessSetString(s(), SESS_NODE_NAME, nullptr);
    sessSetString(s(), SESS_ACCESS_NODE, "OTHER");
    EXPECT_STREQ(sessGetString(s(), SESS_NODE_NAME), "NODEA");
    EXPECT_STREQ(sessGetString(s(), SESS_ACCESS_NODE), "OTHER");
}

TEST_F(SessDataTest, PoolTextsAreCopiesInsideThePoolHeldByOffset)
{
    EXPECT_EQ(sessGetString(s(), SESS_SERVER_ADDRESS), nullptr) << "never set";
    std::string addr = "server.example";
    sessSetString(s(), SESS_SERVER_ADDRESS, addr.c_str());
    // Altering the source afterwards exposes a setter that kept the caller's pointer: it would
    // read back as "Xerver.example".
    addr[0] = 'X';
    char* first = sessGetString(s(), SESS_SERVER_ADDRESS);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "server.example") << "a copy, not the caller's text";
    // An offset stays valid wherever the pool is mapped, which an address would not. Zero is taken
    // as "never set", hence the strict lower bound.
    i64 off = sess_.priv->serverAddressOff;
    EXPECT_GT(off, 0);
    EXPECT_LT(off, 95 * 1024) << "inside the pool's block";
    // An empty text is a copy in the pool too, not a text outside it.
    sessSetString(s(), SESS_LANGUAGE, "");
    EXPECT_GT(sess_.priv->languageOff, 0);
    EXPECT_STREQ(sessGetString(s(), SESS_LANGUAGE), "");
    // Setting again takes a new copy; the old one stays readable.
    sessSetString(s(), SESS_SERVER_ADDRESS, "10.0.0.1");
    // The first copy is not given back to the pool, so pointers handed out earlier stay readable.
    // The price is that each set uses up further pool memory.
    EXPECT_NE(sessGetString(s(), SESS_SERVER_ADDRESS), first);
    EXPECT_STREQ(first, "server.example");
}

TEST_F(SessDataTest, AFullSharedPoolKeepsTheOldText)
{
    // A shared pool never grows: once its one block is used up the setter
    // keeps the previous value.
    int shared = mpCreate(4);
    ASSERT_GT(shared, 0);
    mpSetShmPoolBit(shared);
    auto* priv = static_cast<SessPrivData*>(mpAlloc(shared, sizeof(SessPrivData)));
    ASSERT_NE(priv, nullptr);
    std::memset(priv, 0, sizeof *priv);
    priv->poolHandle = shared;
    SessionObject so{};
    so.poolBase = static_cast<u8*>(mpGetShmPoolAddr(shared));
    so.priv = priv;
    sessSetString(&so, SESS_NODE_NAME, "FIRST");
    // The size has to fit the pool: 3000 characters must not find room in the 4 KB block beside
    // the record and "FIRST", while the record itself must still fit. Check both when the record
    // or the pool size changes.
    std::string big(3000, 'B');
    sessSetString(&so, SESS_NODE_NAME, big.c_str());
    EXPECT_STREQ(sessGetString(&so, SESS_NODE_NAME), "FIRST");
    mpDestroy(shared);
}

TEST_F(SessDataTest, PasswordIsCutUpperCasedAndClearedWithItsFlag)
{
    // 76 characters in all. The field keeps 64 of them in upper case: SECRET followed by 58 times
    // P.
    std::string pw = "secret" + std::string(70, 'p');
    sessSetPassword(s(), pw.c_str());
    std::string stored = sessGetPasswordAddr(s());
    EXPECT_EQ(stored.size(), 64u);
    EXPECT_EQ(stored.substr(0, 8), "SECRETPP");
    sessSetBool(s(), SESS_PASSWORD_FROM_FILE, 1);
    sessClearPassword(s());
    const char* field = sessGetPasswordAddr(s());
    // Checks the whole field, because a clear that only wrote a terminator at the front would
    // leave the rest of the password in memory.
    for (size_t i = 0; i < SESS_PASSWORD_SIZE; ++i)
        ASSERT_EQ(field[i], 0) << i;
    EXPECT_EQ(sessGetBool(s(), SESS_PASSWORD_FROM_FILE), 0u);
}

// ---- Fill operations and further values ----

TEST_F(SessDataTest, FillOperationsStoreIntoTheirAttributes)
{
    sessFillSCBstartUp(s(), "host", 1500, "MYNODE", 1, 1, "en_US");
    EXPECT_STREQ(sessGetString(s(), SESS_SERVER_ADDRESS), "host");
    EXPECT_EQ(sessGetServerPort(s()), 1500u);
    EXPECT_STREQ(sessGetString(s(), SESS_NODE_NAME), "MYNODE");
    EXPECT_STREQ(sessGetString(s(), SESS_ACCESS_NODE), "MYNODE");
    EXPECT_EQ(sessGetUint16(s(), SESS_COMM_METHOD), 1);
    EXPECT_EQ(sessGetBool(s(), SESS_EXTENDED_VERBS), 1u);
    EXPECT_STREQ(sessGetString(s(), SESS_LANGUAGE), "en_US");

    // The two match characters are not settable by code, so the fill operation supplies them here.
    sessFillSCBadmin(s(), '*', '?', 1);
    EXPECT_EQ(sessGetChar(s(), SESS_MATCH_ALL_CHAR), '*');
    EXPECT_EQ(sessGetChar(s(), SESS_MATCH_ONE_CHAR), '?');
    EXPECT_EQ(sessGetUint8(s(), SESS_SIGNON_MODE), 1);

    // Each byte argument has a different value, so two exchanged arguments would show. The names
    // do not follow the values: 15 is expected under SESS_SIGNON_BYTE14.
    sessFillSCBsignon(s(), 21, 20, 11, 13, 14, 15, 16, 2500);
    const std::pair<u8, u8> bytes[] = {{SESS_REGISTRATION, 21}, {SESS_COMPRESSION, 20}, {SESS_SIGNON_BYTE11, 11},
                                       {SESS_ARCHIVE_DELETE, 13}, {SESS_BACKUP_DELETE, 14},
                                       {SESS_SIGNON_BYTE14, 15}, {SESS_AUTH_REQUIRED, 16}};
    for (auto [code, v] : bytes)
        EXPECT_EQ(sessGetUint8(s(), code), v) << (int)code;
    EXPECT_EQ(sessGetUint16(s(), SESS_MAX_TXN_OBJECTS), 2500);

    sessFillSCBsignonE(s(), 600);
    EXPECT_EQ(sessGetUint32(s(), SESS_SERVER_COMM_TIMEOUT), 600u);

    sessSetServerLevel(s(), 5, 4, 3, 2);
    u16 v, r, l, sl;
    sessGetServerLevel(s(), &v, &r, &l, &sl);
    EXPECT_EQ((std::vector<u16>{v, r, l, sl}), (std::vector<u16>{5, 4, 3, 2}));

    const u8 key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sessSetSessKey(s(), key);
    EXPECT_EQ(std::memcmp(sessGetSessKey(s()), key, 8), 0);
}

TEST_F(SessDataTest, StateWordTakesAnyByteWithoutACheck)
{
    // The byte setter reaches the 32-bit state word directly and bypasses the state machine. Tests
    // use this to force a state.
    sessSetUint8(s(), SESS_STATE, 3);
    EXPECT_EQ(sess_.priv->state, (u32)sSignedOn);
    EXPECT_EQ(sessGetUint8(s(), SESS_STATE), 3);
}

// ---- Function maps and the event vector ----

TEST_F(SessDataTest, ClientMapHoldsTheCapabilityBitsAndOnlyLosesBits)
{
    // Bits are counted from the high end of each byte: bit n lies in byte n / 8 under the mask
    // 0x80 >> (n % 8). Bit 11 is therefore 0x10 in byte 1, and the missing bit 2 turns 0xFF into
    // 0xDF.
    sessSetClientCapabilities(s());
    EXPECT_EQ(sess_.priv->clientFuncMap[0], 0xDF); // bits 0, 1, 3, 4, 5, 6, 7
    EXPECT_EQ(sess_.priv->clientFuncMap[1], 0xD0); // bits 8, 9, 11
    for (size_t i = 2; i < SESS_FUNC_MAP_SIZE; ++i)
        EXPECT_EQ(sess_.priv->clientFuncMap[i], 0) << i;
    // For a map code sessGetString returns the address of the field itself, not a text. The
    // pointers are compared because a map may contain zero bytes.
    const u8* viaCode = reinterpret_cast<const u8*>(sessGetString(s(), SESS_CLIENT_FUNC_MAP));
    EXPECT_EQ(viaCode, sess_.priv->clientFuncMap);

    sessResetClientFuncMap(s(), 4);
    sessResetClientFuncMap(s(), 2); // not set: stays clear
    sessResetClientFuncMap(s(), 200); // beyond the map: ignored
    // Bit 4 has the mask 0x08, and 0xDF without it is 0xD7. The other two resets leave no trace.
    EXPECT_EQ(sess_.priv->clientFuncMap[0], 0xD7);
    EXPECT_EQ(sessTestClientFuncMap(s(), 4), 0);
    EXPECT_EQ(sessTestClientFuncMap(s(), 11), 1);
}

TEST_F(SessDataTest, ServerMapIsReplacedWholeAndTestedBitByBit)
{
    // Sixteen bytes hold bits 0 to 127. Bits 128 and 255 in the table below would lie behind the
    // map and must read as clear.
    u8 map[16] = {};
    map[0] = 0x04; // bit 5
    map[0] |= 0x02; // bit 6
    map[15] = 0x01; // bit 127
    sessCopyFuncMap(s(), map);
    struct Case {
        u8 bit;
        int set;
    } cases[] = {{0, 0}, {5, 1}, {6, 1}, {7, 0}, {126, 0}, {127, 1}, {128, 0}, {255, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(sessTestFuncMap(s(), c.bit), c.set) << (int)c.bit;
    EXPECT_EQ(std::memcmp(sessGetString(s(), SESS_SERVER_FUNC_MAP), map, 16), 0);
}

TEST_F(SessDataTest, EventVectorIsTakenOnlyAtItsExactLength)
{
    // The vector proper is 125 bytes, one bit for each of the 1000 ids from 14000 to 14999. Id
    // 14010 is offset 10: byte 1, bit 2 from the high end, 0x20. The extra byte gives the case
    // with length 126 valid memory behind its pointer.
    std::vector<u8> vec(126, 0);
    vec[0] = 0x80;   // id 14000
    vec[124] = 0x01; // id 14999
    vec[1] = 0x20;   // id 14010
    struct Case {
        u16 length;
        bool taken;
    } cases[] = {{125, true}, {124, false}, {126, false}, {0, false}};
    // The order matters: the good length comes first, so the later rows show that a refused length
    // also drops the vector taken before, instead of leaving it in force.
    for (const Case& c : cases) {
        sessSetEventVector(s(), vec.data(), c.length);
        EXPECT_EQ(sessTestEventVector(s(), 14000), c.taken ? 1 : 0) << c.length;
        EXPECT_EQ(sessTestEventVector(s(), 14010), c.taken ? 1 : 0) << c.length;
        EXPECT_EQ(sessTestEventVector(s(), 14999), c.taken ? 1 : 0) << c.length;
        EXPECT_EQ(sessTestEventVector(s(), 14001), 0);
    }
    // Stored again, because the last row left no vector and the ids outside the range would then
    // read 0 for the wrong reason.
    sessSetEventVector(s(), vec.data(), 125);
    EXPECT_EQ(sessTestEventVector(s(), 13999), 0);
    EXPECT_EQ(sessTestEventVector(s(), 15000), 0);
    EXPECT_EQ(sessTestEventVector(s(), 65535), 0);
}

// ---- Event cache ----

u8* trackedVerb(u8 code, u8 fill)
{
    // The verb comes from the heap because the cache takes it over: the list was created with a
    // freeing destructor, so a verb on the stack must not be passed. The caller does not free it.
    auto* v = static_cast<u8*>(BVT_MALLOC(6));
    SetTwo(v, 6);
    v[2] = code;
    v[3] = 0xA5;
    v[4] = v[5] = fill;
    return v;
}

// Gives each verb a different fill byte so that the order of sending can be read from g_sent. An
// empty list after the flush and a second flush that sends nothing show that sent verbs are
// removed.
TEST_F(SessDataTest, CachedEventsAreSentInOrderOnceAndReleased)
{
    EXPECT_EQ(sessFlushEvent(s()), 0);
    EXPECT_TRUE(g_sent.empty()) << "an empty cache sends nothing";
    for (u8 i = 1; i <= 3; ++i)
        ASSERT_EQ(sessCacheEvent(s(), trackedVerb(224, i)), 0);
    EXPECT_EQ(sess_.priv->eventCache->count, 3u);
    EXPECT_EQ(sessFlushEvent(s()), 0);
    ASSERT_EQ(g_sent.size(), 3u);
    for (u8 i = 1; i <= 3; ++i)
        EXPECT_EQ(g_sent[i - 1], (std::vector<u8>{0, 6, 224, 0xA5, i, i}));
    EXPECT_EQ(sess_.priv->eventCache->count, 0u);
    EXPECT_EQ(sessFlushEvent(s()), 0);
    EXPECT_EQ(g_sent.size(), 3u) << "each verb is sent once";
}

} // namespace
