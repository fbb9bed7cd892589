// The session object against the storage-server stand-in on a loopback
// port: creation and its defaults, the state machine as a table of
// operations in every state, sending, flushing and receiving normal and
// extended verbs, SignOff at close, and the framing failures (bad magic,
// lengths the receiver refuses, a length longer than the data, a truncated
// stream, a peer that closes mid-verb), each with its return code, the
// error flag, the session left in sInit and no SignOff afterwards.
// test-label: server
#include <gtest/gtest.h>

#include "tests/support/testcore.h"
#include "tests/support/testopts.h"
#include "tests/support/testsignon.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/commobj.h"
#include "protocol/pwfile.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/kxcore.h"
#include "runtime/mempool.h"
#include "runtime/nlmsg.h"
#include "runtime/optaccess.h"
#include "runtime/optblock.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "testserver/standin.h"
#include "unixware/pstcp.h"
#include "tests/support/testfiles.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<u8>;
using standin::Fault;
using standin::FaultKind;
using standin::HandlerResult;
using standin::LogDir;
using standin::StandIn;
using standin::VerbLogEntry;

// In hexadecimal this is 18, the form in which the error log names the verb.
constexpr u8 PING = 24;
constexpr u8 RAW_REQUEST = 50; // the stand-in answers it with scripted raw bytes, then closes

// Builds the four-byte header (length with the high byte first, code, magic 0xA5) and appends the
// body. The length includes the header: a body of 1000 bytes gives 1004, stored as 03 EC. It has
// 16 bits, so a body may have at most 65531 bytes.
Bytes normalVerb(u8 code, const Bytes& body = {})
{
    size_t len = 4 + body.size();
    Bytes v{(u8)(len >> 8), (u8)len, code, 0xA5};
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

// Builds the twelve-byte header: code 8 marks the extended form, the type stands at byte 4 and the
// total length, header included, at byte 8. The first two bytes, the length of a normal verb,
// carry no meaning here and are filled with junk so that code relying on them fails.
Bytes extendedVerb(u32 type, const Bytes& body, u16 junk = 0x1234)
{
    Bytes v(12);
    SetTwo(v.data(), junk);
    v[2] = 8;
    v[3] = 0xA5;
    SetFour(v.data() + 4, type);
    SetFour(v.data() + 8, (u32)(12 + body.size()));
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

// The term i / 253 keeps the pattern from repeating every 256 bytes, which i * 31 alone would do:
// byte 0 is seed, byte 256 is seed + 1. Data shifted by a whole 256-byte block is therefore
// noticed.
Bytes pattern(size_t n, u8 seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (u8)(i * 31 + seed + i / 253);
    return b;
}

std::vector<u32> g_feedback;
void recordFeedback(u32 phase, void*) { g_feedback.push_back(phase); }

int g_closeCalls = 0;
// Counts the call and reports success, without closing anything.
int countingClose(commObj*) { return ++g_closeCalls, 0; }
int failingWrite(commObj*, const void*, u32) { return RC_COMM_FAILED; }

// Core, message catalog with an error log, trace object, the stand-in and
// an option block pointing at it.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("session_test"));
        dir_ = core_.dir();
        errorLog_ = core_.errorLog();
        // A peer that closed is noticed after a short wait, not the transport's ten seconds.
        waits_ = tcpSetTestWaits(TcpTestWaits{200, 1});

        srv_ = std::make_unique<StandIn>(testStandInConfig());
        std::string error;
        ASSERT_TRUE(srv_->start(&error)) << error;
        srv_->setHandler(VB_DATA, echo);
        srv_->setHandler(VB_EXTENDED_DATA, echo);
        // The handler reads rawReply_ when the request arrives, so a test may fill it at any time
        // before it sends RAW_REQUEST.
        srv_->setHandler(RAW_REQUEST, [this](standin::Session& s, const standin::Verb&) {
            s.send(rawReply_);
            return HandlerResult::Close;
        });

        opts_ = newTestOptions(srv_->port());
        ASSERT_NE(opts_, nullptr);
        g_feedback.clear();
        g_closeCalls = 0;
    }
    void TearDown() override
    {
        delete_SessionObject(sess_);
        sess_ = nullptr;
        srv_->stop();
        srv_.reset();
        std::free(opts_);
        tcpSetTestWaits(waits_);
        core_.stop();
    }

    static HandlerResult echo(standin::Session& s, const standin::Verb& v)
    {
        s.send(v.bytes);
        return HandlerResult::Continue;
    }

    SessionObject* create(bool large = false)
    {
        // Must be set before the constructor runs, because the size of the verb buffer is settled
        // at creation.
        opts_->useExtendedDataVerb = large ? 1 : 0;
        sess_ = new_SessionObject(opts_);
        // EXPECT is used since gtest's ASSERT macros need a function that returns void. The null
        // check below keeps the helper itself from crashing after a failure.
        EXPECT_NE(sess_, nullptr);
        if (sess_ != nullptr)
            sess_->sessFillSCBstartUp(sess_, "127.0.0.1", srv_->port(), "NODE1", 1, large ? 1 : 0, "en_US");
        return sess_;
    }
    // Created, initialised and opened to the stand-in.
    SessionObject* signedOn(bool large = false)
    {
        SessionObject* s = create(large);
        EXPECT_EQ(s->sessInit(s), 0);
        // Connects and signs on through the shared test helper, after sessInit has brought the
        // session to sInit.
        EXPECT_EQ(openAndSignOn(s), 0);
        EXPECT_TRUE(s->sessIsSignedOn(s));
        return s;
    }
    u32 state() { return sess_->sessGetUint8(sess_, SESS_STATE); }
    u8 errorFlag() { return sess_->sessGetUint8(sess_, SESS_ERROR); }
    // Reads the whole file anew at each call, so a test can compare the text or its size before
    // and after an operation.
    std::string errorLog() { return readFile(errorLog_); }

    // Verbs of a code the stand-in received.
    size_t received(u32 code)
    {
        size_t n = 0;
        for (const VerbLogEntry& e : srv_->log().entries())
            if (e.dir == LogDir::In && e.code == code)
                ++n;
        return n;
    }
    bool connectionClosed()
    {
        return srv_->log().waitFor(
            [](const VerbLogEntry& e) {
                return e.dir == LogDir::Note && e.summary == "connection closed";
            },
            5s);
    }

    std::string dir_, errorLog_;
    TestCore core_;
    std::unique_ptr<StandIn> srv_;
    optionBlock* opts_ = nullptr;
    SessionObject* sess_ = nullptr;
    Bytes rawReply_;
    TcpTestWaits waits_{};
};

// ---- Creation ----

TEST_F(SessionTest, CreationSetsTheDefaultsAndPlacesEverythingInThePool)
{
    SessionObject* s = create();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->sessIsUninit(s));
    EXPECT_EQ(s->sessGetUint8(s, SESS_SIGNON_KIND), 4);
    EXPECT_EQ(s->sessGetUint8(s, SESS_SESSION_TYPE), 2);
    EXPECT_STREQ(s->sessGetString(s, SESS_CLIENT_PLATFORM), "Unixware 7");
    EXPECT_EQ(s->sessGetBool(s, SESS_NO_RESUME), 0u);
    EXPECT_EQ(s->sessGetBool(s, SESS_NO_PASSWORD_RETRY), 0u);
    EXPECT_EQ(s->sessGetOptions(s), opts_);
    EXPECT_EQ(s->sessGetpswdFIp(s), nullptr);
    EXPECT_EQ(sessTestClientFuncMap(s, 11), 1);
    EXPECT_EQ(sessTestClientFuncMap(s, 2), 0);

    // The record, the verb buffer and the communication object all lie in
    // the pool's first block, and the communication object knows its session.
    const u8* base = s->poolBase;
    // 95 KB, the size of the pool's first block. The lambda below checks the end of each object as
    // well as its start, so one that reaches past the block fails.
    size_t block = (75 + 20) * 1024;
    auto inBlock = [&](const void* p, size_t n) {
        const u8* q = static_cast<const u8*>(p);
        return q >= base && q + n <= base + block;
    };
    EXPECT_TRUE(inBlock(s->priv, sizeof(SessPrivData)));
    EXPECT_EQ(sessGetVerbBufferSize(s), SESS_VERB_BUFFER_SIZE);
    EXPECT_TRUE(inBlock(s->sessGetBufferP(s), SESS_VERB_BUFFER_SIZE));
    commObj* co = s->sessGetCommt(s);
    EXPECT_TRUE(inBlock(co, sizeof(commObj)));
    // The back pointer lets routines that are given only the communication object find the session
    // and, through it, the pool.
    EXPECT_EQ(co->session, s);
    EXPECT_EQ(commSessPoolBase(s), s->poolBase);

    // Every slot is installed except those that are empty until someone fills them.
    void* const* slots = reinterpret_cast<void* const*>(s);
    const std::set<int> emptyAtCreation = {13, 53, 54, 71};
    for (int i = 0; i < SESS_SLOT_COUNT; ++i)
        EXPECT_EQ(slots[i] == nullptr, emptyAtCreation.count(i) == 1) << "slot " << i;
}

TEST_F(SessionTest, LargeBuffersGiveTheLargeVerbBuffer)
{
    SessionObject* s = create(true);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sessGetVerbBufferSize(s), SESS_LARGE_VERB_BUFFER_SIZE);
    u8* buf = s->sessGetBufferP(s);
    std::memset(buf, 0xEE, SESS_LARGE_VERB_BUFFER_SIZE); // the whole buffer is the session's
}

TEST_F(SessionTest, PasswordGenerateGivesASharedPoolAndThePasswordFileSlot)
{
    // This process may not read the password file itself, so with
    // PASSWORDACCESS generate the pool is shared memory, and the session
    // keeps its password-file information in it.
    std::snprintf(opts_->kx_pw, sizeof opts_->kx_pw, "%s/", dir_.c_str());
    // Set before create(), since whether the pool is private or shared is decided when the session
    // is made.
    opts_->passwordAccess = 1;
    SessionObject* s = create();
    ASSERT_NE(s, nullptr);
    EXPECT_GE(s->priv->shmId, 0);
    EXPECT_EQ(s->priv->shmId, mpGetShmPoolID(s->priv->poolHandle));
    pswdFI* fi = s->sessGetpswdFIp(s);
    ASSERT_NE(fi, nullptr);
    EXPECT_GT((const u8*)fi, s->poolBase);
    EXPECT_EQ(s->sessGetBool(s, SESS_AGENT_NEEDED), 0u);
    // Two slots serve passwords here: GetPassword leads to the password file, while the routine
    // for prompting is also held by the password-file object as getVer.
    EXPECT_EQ(s->GetPassword, pswdFGetPassword);
    EXPECT_EQ(fi->getVer, s->GetPasswordPrompt);
    // Everything still works in the shared pool.
    ASSERT_EQ(s->sessInit(s), 0);
    ASSERT_EQ(openAndSignOn(s), 0);
    ASSERT_EQ(s->sessSendVerb(s, normalVerb(PING).data()), 0);
    ASSERT_EQ(s->sessFlushVerb(s), 0);
    EXPECT_EQ(s->sessRecvVerb(s, s->sessGetBufferP(s)), 0);
}

TEST_F(SessionTest, PasswordPromptLeavesTheSessionWithoutPasswordFile)
{
    SessionObject* s = create();
    // A negative shmId marks a pool that is not shared memory.
    EXPECT_LT(s->priv->shmId, 0) << "a private pool";
    EXPECT_EQ(s->sessGetpswdFIp(s), nullptr);
    // Without a password file the sign-on layer's routines serve the slots.
    EXPECT_EQ(s->GetPassword, GetPassword);
    EXPECT_EQ(s->GetPasswordPrompt, GetPassword);
    EXPECT_EQ(s->NegotiateSession, NegotiateSession);
    EXPECT_EQ(s->PasswordExpiredGenerate, PasswordExpiredGenerate);
}

// ---- Verb names ----

TEST(SessVerbNames, NamedCodesAndTheUnknownOnes)
{
    EXPECT_EQ(sessVerbNameCount, 102u);
    // The cases take codes before the first entry, in gaps of the table, on its last entry and
    // beyond it. Code 8 has no name of its own; ExtendedData is found under 256.
    struct Case {
        u32 code;
        const char* name;
    } cases[] = {{2, "(Unknown)"},       {3, "AuthDel"},   {8, "(Unknown)"},     {20, "SignOff"},
                 {38, "(Unknown)"},      {69, "(Unknown)"}, {98, "VB_RestoreQry"}, {241, "AdmCmdResp"},
                 {256, "ExtendedData"},  {257, "(Unknown)"}, {0xFFFFFFFF, "(Unknown)"}};
    for (const Case& c : cases)
        EXPECT_STREQ(SessVerbType(c.code), c.name) << c.code;
    // Strictly ascending order also rules out a code that is entered twice.
    for (size_t i = 1; i < sessVerbNameCount; ++i)
        EXPECT_LT(sessVerbNames[i - 1].code, sessVerbNames[i].code) << "the table is sorted";
}

TEST_F(SessionTest, TheVerbNameSlotCanBeReplaced)
{
    SessionObject* s = create();
    s->SessSetVBXlate(s, [](u32) { return "X"; });
    EXPECT_STREQ(s->SessVerbType(20), "X");
}

// ---- States ----

enum Op { INIT, OPEN, RECV, SEND, FLUSH, CLOSE, TERMINATE };
const char* const kOpNames[] = {"init", "open", "recv", "send", "flush", "close", "terminate"};

int runOp(SessionObject* s, Op op)
{
    // Static, so the verb is built once and its bytes remain valid after the call returns.
    static const Bytes ping = normalVerb(PING);
    switch (op) {
    case INIT: return s->sessInit(s);
    case OPEN: return s->sessOpen(s);
    case RECV: return s->sessRecvVerb(s, s->sessGetBufferP(s));
    case SEND: return s->sessSendVerb(s, ping.data());
    case FLUSH: return s->sessFlushVerb(s);
    case CLOSE: return s->sessClose(s);
    case TERMINATE: return s->sessTerminate(s);
    }
    return -1;
}

TEST_F(SessionTest, EveryOperationInEveryStateMovesAsTheTableSays)
{
    // Each row starts from a state reached by real operations; an operation
    // the state does not allow gives 136 and sTRANSERR, logged only when the
    // state was not sTRANSERR already.
    struct Case {
        u32 from;
        Op op;
        int rc;
        u32 to;
    } cases[] = {
        {sUninit, INIT, 0, sInit},          {sUninit, OPEN, 136, sTRANSERR},
        {sUninit, RECV, 136, sTRANSERR},    {sUninit, SEND, 136, sTRANSERR},
        {sUninit, FLUSH, 136, sTRANSERR},   {sUninit, CLOSE, 0, sUninit},
        {sUninit, TERMINATE, 0, sUninit},   {sInit, INIT, 136, sTRANSERR},
        {sInit, OPEN, 0, sSignedOn},        {sInit, CLOSE, 0, sInit},
        {sInit, TERMINATE, 0, sUninit},     {sOpened, INIT, 136, sTRANSERR},
        {sOpened, OPEN, 136, sTRANSERR},    {sOpened, TERMINATE, 136, sTRANSERR},
        {sSignedOn, INIT, 136, sTRANSERR},  {sSignedOn, OPEN, 136, sTRANSERR},
        {sSignedOn, SEND, 0, sSignedOn},    {sSignedOn, FLUSH, 0, sSignedOn},
        {sSignedOn, CLOSE, 0, sInit},       {sSignedOn, TERMINATE, 136, sTRANSERR},
        {sTRANSERR, INIT, 0, sInit},        {sTRANSERR, OPEN, 136, sTRANSERR},
        {sTRANSERR, RECV, 136, sTRANSERR},  {sTRANSERR, SEND, 136, sTRANSERR},
        {sTRANSERR, FLUSH, 136, sTRANSERR}, {sTRANSERR, CLOSE, 136, sTRANSERR},
        {sTRANSERR, TERMINATE, 136, sTRANSERR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sessStateNames[c.from]) + " " + kOpNames[c.op]);
        sess_ = create();
        SessionObject* s = sess_;
        // Brings the new session to the row's starting state. A successful sessOpen goes straight
        // on to sSignedOn, so sOpened has to be set by hand; sTRANSERR is reached by opening a
        // session that was not initialised.
        switch (c.from) {
        case sUninit: break;
        case sInit: ASSERT_EQ(s->sessInit(s), 0); break;
        case sOpened:
            ASSERT_EQ(s->sessInit(s), 0);
            s->sessSetOpenState(s);
            break;
        case sSignedOn:
            ASSERT_EQ(s->sessInit(s), 0);
            ASSERT_EQ(s->sessOpen(s), 0);
            break;
        case sTRANSERR: ASSERT_EQ(s->sessOpen(s), 136); break;
        }
        // Stops at once if the preparation went wrong, as the row would otherwise test another
        // state than it names.
        ASSERT_EQ(state(), c.from);
        // Measured only now, because reaching sTRANSERR has already written to the log.
        size_t logBefore = errorLog().size();
        EXPECT_EQ(runOp(s, c.op), c.rc);
        EXPECT_EQ(state(), c.to);
        bool logged = errorLog().size() > logBefore;
        EXPECT_EQ(logged, c.rc == 136 && c.from != sTRANSERR);
        // Every row makes its own session, so it is released here. The pointer is then cleared to
        // keep TearDown from deleting it a second time.
        delete_SessionObject(s);
        sess_ = nullptr;
    }
}

TEST_F(SessionTest, AStateErrorIsLoggedOnceAndOnlyInitLeavesIt)
{
    SessionObject* s = create();
    ASSERT_EQ(s->sessInit(s), 0);
    // The second sessInit is the error under test: from sInit it is refused and moves the session
    // to sTRANSERR. A third one, at the end, is accepted from there.
    EXPECT_EQ(s->sessInit(s), 136);
    EXPECT_TRUE(s->sessIsTransErr(s));
    std::string log = errorLog();
    EXPECT_NE(log.find("sessInit(): the session cannot be initialised in state sInit."), std::string::npos);
    EXPECT_NE(log.find("sessInit(): session state sInit -> sTRANSERR."), std::string::npos);
    EXPECT_EQ(s->sessOpen(s), 136);
    EXPECT_EQ(errorLog(), log) << "no new line from sTRANSERR";
    EXPECT_EQ(s->sessInit(s), 0);
    EXPECT_TRUE(s->sessIsInit(s));
}

TEST_F(SessionTest, AStateWordOutsideTheTableCountsAsTheErrorState)
{
    SessionObject* s = create();
    // The byte setter does not check the value, so 9, which is no state, reaches the state word.
    // The send must treat it as an error, and a later sessInit must recover from it.
    s->sessSetUint8(s, SESS_STATE, 9);
    EXPECT_EQ(s->sessSendVerb(s, normalVerb(PING).data()), 136);
    EXPECT_TRUE(s->sessIsTransErr(s));
    EXPECT_EQ(s->sessInit(s), 0);
}

TEST_F(SessionTest, CloseInInitSendsNothingAndLeavesTheTransportAlone)
{
    SessionObject* s = create();
    ASSERT_EQ(s->sessInit(s), 0);
    // The replacement counts calls, so a close that reached the transport would leave g_closeCalls
    // at 1. In sInit there is no connection to end, and sessClose has to return 0 without it.
    s->sessGetCommt(s)->commFunc.commClose = countingClose;
    EXPECT_EQ(s->sessClose(s), 0);
    EXPECT_EQ(g_closeCalls, 0);
    EXPECT_TRUE(s->sessIsInit(s));
    EXPECT_EQ(s->sessTerminate(s), 0);
    EXPECT_TRUE(s->sessIsUninit(s));
}

TEST_F(SessionTest, ReopenCountSurvivesCloseAndIsClearedByTerminate)
{
    SessionObject* s = signedOn();
    // Three is an arbitrary non-zero count. Close must keep it, so that it can span several
    // connections of one session; only sessTerminate, which returns the session to sUninit, resets
    // it.
    s->sessSetUint32(s, SESS_REOPEN_COUNT, 3);
    ASSERT_EQ(s->sessClose(s), 0);
    EXPECT_EQ(s->sessGetUint32(s, SESS_REOPEN_COUNT), 3u);
    ASSERT_EQ(s->sessOpen(s), 0) << "a closed session opens again";
    ASSERT_EQ(s->sessClose(s), 0);
    ASSERT_EQ(s->sessTerminate(s), 0);
    EXPECT_EQ(s->sessGetUint32(s, SESS_REOPEN_COUNT), 0u);
}

TEST_F(SessionTest, AMethodThatCannotBeLoadedFailsInitAndSetsTheErrorFlag)
{
    SessionObject* s = create();
    // Has to stand between create(), which fills in method 1, and sessInit, which loads the
    // method. The failure leaves the session in sUninit instead of moving it to sTRANSERR, because
    // it is no state error.
    s->sessSetUint16(s, SESS_COMM_METHOD, 6);
    EXPECT_EQ(s->sessInit(s), RC_COMM_BAD_METHOD);
    EXPECT_TRUE(s->sessIsUninit(s));
    EXPECT_EQ(errorFlag(), 1);
    EXPECT_NE(errorLog().find("sessInit(): commLoad returned 156."), std::string::npos);
}

TEST_F(SessionTest, AnOpenThatCannotConnectLeavesTheSessionInInit)
{
    SessionObject* s = create();
    // The port was already stored by create(), so the session still has an address to try.
    // sessInit succeeds without a server because it makes no connection.
    srv_->stop();
    ASSERT_EQ(s->sessInit(s), 0);
    int rc = s->sessOpen(s);
    // The exact code depends on the transport, so only its sign is checked; the log must name the
    // same number that the caller received.
    EXPECT_LT(rc, 0);
    EXPECT_TRUE(s->sessIsInit(s));
    EXPECT_NE(errorLog().find("could not be opened, rc = " + std::to_string(rc)), std::string::npos);
}

// ---- Verbs ----

TEST_F(SessionTest, PingIsSentFlushedAndItsAnswerReceived)
{
    SessionObject* s = signedOn();
    s->sessSetFeedBackRtn(s, recordFeedback, nullptr);
    Bytes ping = normalVerb(PING);
    ASSERT_EQ(s->sessSendVerb(s, ping.data()), 0);
    // The same code read in two ways: as a flag it tells whether a transfer is running, as a
    // 32-bit value it gives the recorded start.
    EXPECT_EQ(s->sessGetBool(s, SESS_WAIT_START), 0u) << "no transfer in progress";
    EXPECT_GT(s->sessGetUint32(s, SESS_WAIT_START), 0u) << "the wait start was recorded";
    ASSERT_EQ(s->sessFlushVerb(s), 0);
    u8* buf = s->sessGetBufferP(s);
    ASSERT_EQ(s->sessRecvVerb(s, buf), 0);
    EXPECT_EQ(Bytes(buf, buf + 4), ping);
    EXPECT_TRUE(s->sessIsSignedOn(s));
    // Three operations give three pairs: 1 then 0 for the send, the same for the flush, and 2 then
    // 0 for the receive. The 0 reports that the wait is over.
    EXPECT_EQ(g_feedback, (std::vector<u32>{1, 0, 1, 0, 2, 0}));
}

TEST_F(SessionTest, DataVerbsOfEverySizeComeBackByteForByte)
{
    SessionObject* s = signedOn();
    u8* buf = s->sessGetBufferP(s);
    // The last size makes a verb that fills the buffer exactly, header included, and so tests the
    // upper limit from the permitted side.
    for (size_t body : {0u, 1u, 1000u, SESS_VERB_BUFFER_SIZE - 4}) {
        Bytes v = normalVerb(VB_DATA, pattern(body, (u8)body));
        ASSERT_EQ(s->sessSendVerb(s, v.data()), 0) << body;
        ASSERT_EQ(s->sessFlushVerb(s), 0);
        ASSERT_EQ(s->sessRecvVerb(s, buf), 0) << body;
        EXPECT_EQ(Bytes(buf, buf + v.size()), v) << body;
    }
}

TEST_F(SessionTest, ExtendedVerbsTravelWholeInTheLargeBuffer)
{
    SessionObject* s = signedOn(true);
    u8* buf = s->sessGetBufferP(s);
    // The bodies are chosen by total length: 70000 no longer fits a 16-bit length, and the second
    // verb fills the large buffer to its last byte.
    for (size_t body : {70000u - 12u, SESS_LARGE_VERB_BUFFER_SIZE - 12u}) {
        Bytes v = extendedVerb(VB_EXTENDED_DATA, pattern(body, 7), 0xFFFF);
        ASSERT_EQ(s->sessSendVerb(s, v.data()), 0);
        ASSERT_EQ(s->sessFlushVerb(s), 0);
        ASSERT_EQ(s->sessRecvVerb(s, buf), 0);
        // Checks the received length first, so that the comparison of the bytes covers the whole
        // verb.
        ASSERT_EQ(GetFour(buf + 8), v.size());
        EXPECT_TRUE(std::equal(v.begin(), v.end(), buf)) << body;
    }
}

TEST_F(SessionTest, AVerbWhoseHeaderTheReceiverWouldRefuseIsNotSent)
{
    SessionObject* s = signedOn();
    // Each verb here is only a header. The third claims 65535 bytes but has four, so the send must
    // refuse it from the header alone, before it reads any body.
    struct Case {
        const char* what;
        Bytes verb;
    } cases[] = {
        {"bad magic", {0, 4, PING, 0x5A}},
        {"length 3", {0, 3, PING, 0xA5}},
        {"beyond the verb buffer", {0xFF, 0xFF, VB_DATA, 0xA5}},
        {"extended length 11", extendedVerb(VB_EXTENDED_DATA, {}, 0)},
    };
    // One less than the twelve-byte extended header, the largest length that cannot be valid.
    SetFour(cases[3].verb.data() + 8, 11);
    for (const Case& c : cases)
        EXPECT_EQ(s->sessSendVerb(s, c.verb.data()), 136) << c.what;
    // A refused verb differs from a failed write: nothing reached the connection, so the session
    // stays signed on and can go on sending.
    EXPECT_TRUE(s->sessIsSignedOn(s)) << "the connection is intact";
    EXPECT_EQ(s->sessFlushVerb(s), 0);
    EXPECT_EQ(received(PING), 0u);
}

TEST_F(SessionTest, CloseSendsSignOffAndTheServerEndsTheConnection)
{
    SessionObject* s = signedOn();
    ASSERT_EQ(s->sessClose(s), 0);
    EXPECT_TRUE(s->sessIsInit(s));
    EXPECT_TRUE(connectionClosed());
    EXPECT_EQ(received(VB_SIGNOFF), 1u);
}

TEST_F(SessionTest, AFailedWriteClosesTheSessionWithoutSignOff)
{
    SessionObject* s = signedOn();
    commObj* co = s->sessGetCommt(s);
    // Kept so that it can be put back: the session is opened again at the end of the test and
    // needs a working write.
    auto realWrite = co->commFunc.commWrite;
    co->commFunc.commWrite = failingWrite;
    EXPECT_EQ(s->sessSendVerb(s, normalVerb(PING).data()), RC_COMM_FAILED);
    EXPECT_TRUE(s->sessIsInit(s));
    EXPECT_EQ(errorFlag(), 1);
    EXPECT_NE(errorLog().find("sessSendVerb(): the verb could not be sent, rc = -50."), std::string::npos);
    co->commFunc.commWrite = realWrite;
    // The failed send has already returned the session to sInit, so this close succeeds without a
    // SignOff. The wait for the closed connection comes before the count, which would otherwise
    // prove nothing.
    EXPECT_EQ(s->sessClose(s), 0);
    EXPECT_TRUE(connectionClosed());
    EXPECT_EQ(received(VB_SIGNOFF), 0u);
    // A new open clears the error flag.
    ASSERT_EQ(s->sessOpen(s), 0);
    EXPECT_EQ(errorFlag(), 0);
}

// ---- Framing failures on receive ----

struct ReceiveFault {
    // One row for each way a reply can break. With raw empty the fault strikes the answer to a
    // Ping; otherwise raw is the whole answer. The name becomes part of the gtest name, so it must
    // be unique and free of spaces and punctuation.
    const char* name;
    bool large;         // the session has the large verb buffer
    Fault fault;        // struck on the answer to a Ping
    Bytes raw;          // or: these bytes answer RAW_REQUEST
    int rc;             // 0: any negative rc (connection lost)
    const char* logged; // a text of the error log
};

// gtest finds this by its name and prints the row's name with a failure, instead of the bytes of
// the structure.
void PrintTo(const ReceiveFault& f, std::ostream* os) { *os << f.name; }

class SessionReceiveFault : public SessionTest, public ::testing::WithParamInterface<ReceiveFault> {};

TEST_P(SessionReceiveFault, FailsWithItsCodeAndLeavesTheSessionInInit)
{
    const ReceiveFault& c = GetParam();
    SessionObject* s = signedOn(c.large);
    u8 request = PING;
    if (!c.raw.empty()) {
        rawReply_ = c.raw;
        request = RAW_REQUEST;
    } else {
        // Installed after the sign-on, so the connection is sound until the request is sent.
        srv_->setFault(PING, c.fault);
    }
    ASSERT_EQ(s->sessSendVerb(s, normalVerb(request).data()), 0);
    ASSERT_EQ(s->sessFlushVerb(s), 0);
    // The buffer is exactly the verb buffer: the sanitizers see any write past it.
    int rc = s->sessRecvVerb(s, s->sessGetBufferP(s));
    // A lost connection gives a code from the transport, of which only the sign is fixed. Framing
    // errors found in the header give exactly 136.
    if (c.rc == 0)
        EXPECT_LT(rc, 0);
    else
        EXPECT_EQ(rc, c.rc);
    EXPECT_TRUE(s->sessIsInit(s));
    EXPECT_EQ(errorFlag(), 1);
    EXPECT_NE(errorLog().find(c.logged), std::string::npos) << errorLog();
    // The stream can no longer be trusted to start at a verb boundary, so the receive has already
    // left sSignedOn; this close must still succeed and must not write to the connection.
    EXPECT_EQ(s->sessClose(s), 0);
    EXPECT_TRUE(connectionClosed());
    EXPECT_EQ(received(VB_SIGNOFF), 0u) << "no SignOff with the error flag set";
}

// The meaning of arg depends on the kind. With Truncate, 2 breaks the answer off inside the
// four-byte header and 600 inside a longer body.
Fault fault(FaultKind kind, u32 arg = 0)
{
    Fault f;
    f.kind = kind;
    f.arg = arg;
    return f;
}

// Only a header that claims len bytes; no body follows. 40000 is 0x9C40, which the error log must
// show as length=9c40.
Bytes longNormal(u16 len) { return {(u8)(len >> 8), (u8)len, VB_DATA, 0xA5}; }
// Twelve real bytes whose length field is overwritten with any value, so one helper serves both
// lengths that are too large and lengths that are too small.
Bytes longExtended(u32 len)
{
    Bytes v = extendedVerb(VB_EXTENDED_DATA, {});
    SetFour(v.data() + 8, len);
    return v;
}

// Rows with rc 136 are refused on the header alone; rows with rc 0 run out of data. The length
// limits are tested just outside: 3 for a header of four bytes, 11 for one of twelve, and the
// large buffer plus one. The raw reply 0, 0, 8, 0xA5, 0, 0 announces an extended verb but ends
// after six of its twelve header bytes.
INSTANTIATE_TEST_SUITE_P(
    Framing, SessionReceiveFault,
    ::testing::Values(
        ReceiveFault{"badmagic", false, fault(FaultKind::BadMagic), {}, 136, "sessRecvVerb(): Invalid verb received."},
        ReceiveFault{"length3", false, {}, {0, 3, PING, 0xA5}, 136, "length=0003, verb=18,magic=a5"},
        ReceiveFault{"beyondbuffer", false, {}, longNormal(40000), 136, "length=9c40, verb=07,magic=a5"},
        ReceiveFault{"extendedbeyondsmallbuffer", false, {}, longExtended(70000), 136, "Invalid verb received."},
        ReceiveFault{"extendedbeyondlargebuffer", true, {}, longExtended(SESS_LARGE_VERB_BUFFER_SIZE + 1), 136,
                     "Invalid verb received."},
        ReceiveFault{"extendedshort", true, {}, longExtended(11), 136, "Invalid verb received."},
        ReceiveFault{"longerthanthedata", false, fault(FaultKind::LongLength, 16), {}, 0,
                     "the verb body could not be received"},
        ReceiveFault{"truncatedheader", false, fault(FaultKind::Truncate, 2), {}, 0,
                     "the verb header could not be received"},
        ReceiveFault{"truncatedextendedheader", false, {}, {0, 0, 8, 0xA5, 0, 0}, 0,
                     "the verb header could not be received"},
        ReceiveFault{"droppedbeforeanswer", false, fault(FaultKind::Drop), {}, 0,
                     "the verb header could not be received"}),
    [](const ::testing::TestParamInfo<ReceiveFault>& i) { return std::string(i.param.name); });

TEST_F(SessionTest, APeerThatClosesMidVerbGivesABodyFailure)
{
    SessionObject* s = signedOn();
    // The answer would have 5004 bytes, so the header arrives whole and passes the checks, and the
    // receive fails only while it waits for the rest of the body.
    srv_->setFault(VB_DATA, fault(FaultKind::Truncate, 600));
    Bytes v = normalVerb(VB_DATA, pattern(5000, 3));
    ASSERT_EQ(s->sessSendVerb(s, v.data()), 0);
    ASSERT_EQ(s->sessFlushVerb(s), 0);
    EXPECT_LT(s->sessRecvVerb(s, s->sessGetBufferP(s)), 0);
    EXPECT_TRUE(s->sessIsInit(s));
    EXPECT_EQ(errorFlag(), 1);
    EXPECT_NE(errorLog().find("the verb body could not be received"), std::string::npos);
}

TEST_F(SessionTest, PeerAddressComesFromTheCommunicationObject)
{
    SessionObject* s = signedOn();
    // Zeroed in advance, so the text compared below is terminated even if the slot writes nothing.
    char out[64] = {};
    s->sessGetCommAddrString(s, out);
    EXPECT_STREQ(out, "127.0.0.1");
}

} // namespace
