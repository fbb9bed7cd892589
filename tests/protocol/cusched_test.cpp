// Schedule verbs: the bytes of each verb the client builds (polling and
// prompted queries, the start and result reports, the listing request), the
// readers of the pending schedule, the listing records, ConfirmResp and the
// server's prompt on scripted replies (empty names, bad action codes, list
// ends, texts longer than their slots, fields outside the verb), the
// session set-up for the server's contact, and the flows against the
// stand-in: the pending schedule read and reported on, the schedule list,
// and malformed answers refused with the session still in step.
// test-label: server
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/commobj.h"
#include "protocol/cusched.h"
#include "runtime/mempool.h"
#include "unixware/pstcp.h"
#include "tests/filesys/fstestkit.h"
#include "testserver/svsched.h"
#include "testserver/svverb.h"
#include "tests/support/testbytes.h"

namespace {

using fstest::Bytes;
using fstest::bytesOf;
using fstest::dump;
using standin::VerbBuilder;

// Code set value for a session whose server speaks EBCDIC. Stored as SESS_SERVER_CODESET it makes
// the verb builders convert their text and the prompt reader take its node name in that code. The
// ordinary prompt cases use 21 instead, where the names are plain text.
constexpr u8 EBCDIC = 22;

// A complete schedule that the tests vary one field at a time. The retry and query periods stay at
// their defaults, which the reader must turn into CU_SCHED_NO_OVERRIDE. Equal values come back on
// every call, so tests also call it again for the expected start window.
standin::SvPendingSchedule pending()
{
    standin::SvPendingSchedule p;
    p.name = "DAILY";
    p.startWindow = standin::svDate(2025, 3, 4, 22, 30, 0);
    p.minutesToStart = 90;
    p.second = 7;
    p.action = 6;
    p.options = "-opt";
    p.objects = "/bin/true";
    p.maxCmdRetries = 3;
    p.schedMode = 1;
    return p;
}

bool sameDate(const nfDate& d, const standin::SvDate& s) { return std::memcmp(&d, s.data(), 7) == 0; }

// A record whose scheduler bytes and slots are marked, to see what a reader touches.
SchedRecord markedRecord()
{
    SchedRecord rec;
    // 0x55 is neither zero nor a plausible length, so a cleared byte differs from an untouched
    // one. The text slots hold no terminator after this, so they can be compared as strings only
    // once a reader has written them.
    std::memset(&rec, 0x55, sizeof rec);
    return rec;
}

// ---- Verbs as the client builds them; readers on scripted replies ----

class CuSchedScripted : public fstest::ScriptedFixture {};

TEST_F(CuSchedScripted, PendingQueryLayouts)
{
    // The name is given in lower case while the expected verbs carry NODE1, which makes the
    // upper-casing visible in both layouts.
    sess_->sessSetString(sess_, SESS_NODE_NAME, "node1");
    // Polling mode is handed a port and an address on purpose: neither may reach the verb. Its
    // length is 20 fixed bytes plus the 5 of the node name, 25 or 0x19.
    ASSERT_EQ(SendSchedQuery(sess_, CU_SCHED_MODE_POLLING, "1501", "10.0.0.1"), 0);
    // Polling: 20 bytes and the node name, mode 0, address and port fields zero.
    Bytes polling = cat({{0x00, 0x19, VB_CSQRYPENDING, 0xA5, 0, 0, 0, 5, 0, 0, 0, 0}, Bytes(8, 0), bytesOf("NODE1")});
    EXPECT_EQ(dump(sent().at(0)), dump(polling));

    // From here on the text is converted. The verb is 20 + 5 + 3 + 2 = 30 bytes, 0x1E, and its
    // fields are pairs of offset and length into the text area: node at 0 for 5, address at 5 for
    // 3, port at 8 for 2.
    sess_->sessSetUint8(sess_, SESS_SERVER_CODESET, EBCDIC);
    ASSERT_EQ(SendSchedQuery(sess_, CU_SCHED_MODE_PROMPTED, "15", "h.a"), 0);
    // Prompted: node, then address, then port, each upper-cased and converted.
    Bytes prompted = cat({{0x00, 0x1E, VB_CSQRYPENDING, 0xA5, 0, 0, 0, 5, 0, 0, 0, 1, 0, 5, 0, 3, 0, 8, 0, 2},
                          {0xD5, 0xD6, 0xC4, 0xC5, 0xF1},
                          {0xC8, 0x4B, 0xC1},
                          {0xF1, 0xF5}});
    EXPECT_EQ(dump(sent().at(1)), dump(prompted));
}

TEST_F(CuSchedScripted, PendingReplyFillsTheRecordBehindTheSchedulersBytes)
{
    replies().push_back(standin::csQryPendRespVerb(pending()));
    SchedRecord rec = markedRecord();
    ASSERT_EQ(cuGetSchedCmd(sess_, &rec, CU_SCHED_MODE_POLLING, nullptr, nullptr), 0);
    EXPECT_EQ(sent().size(), 1u);
    // The head belongs to the scheduler, so the reader must fill the record behind it and leave
    // these bytes at the marker value.
    EXPECT_EQ(dump(Bytes(rec.schedHead, rec.schedHead + CU_SCHED_HEAD_SIZE)), dump(Bytes(CU_SCHED_HEAD_SIZE, 0x55)));
    EXPECT_STREQ(rec.schedName, "DAILY");
    EXPECT_EQ(rec.schedNameLen, 5);
    EXPECT_TRUE(sameDate(rec.startWindow, pending().startWindow));
    EXPECT_EQ(rec.minutesToStart, 90u);
    EXPECT_EQ(rec.secondValue, 7u);
    EXPECT_STREQ(rec.actionName, "Command");
    EXPECT_STREQ(rec.options, "-opt");
    EXPECT_STREQ(rec.objects, "/bin/true");
    EXPECT_EQ(rec.maxCmdRetries, 3);
    // The server's schedule named no retry or query period. The record must say so with the
    // no-override value, as a zero would read like a real period.
    EXPECT_EQ(rec.retryPeriod, CU_SCHED_NO_OVERRIDE);
    EXPECT_EQ(rec.querySchedPeriod, CU_SCHED_NO_OVERRIDE);
    EXPECT_EQ(rec.schedMode, 1u);
    // DAILY takes slots 0 to 4 and its terminator slot 5. Slot 6 held 0x55 before the call, so a
    // zero here shows that the whole slot was cleared and not just terminated.
    EXPECT_EQ((u8)rec.schedName[6], 0) << "the slot is zeroed behind the name";
}

TEST_F(CuSchedScripted, PendingReplyCases)
{
    // Left without a name, which is how the server says that nothing is pending. Its period and
    // mode are still set, because the reader has to deliver those even then.
    standin::SvPendingSchedule none;
    none.querySchedPeriod = 4;
    none.schedMode = 2;
    standin::SvPendingSchedule badAction = pending();
    badAction.action = 7;
    // One character above the longest name accepted. Together with the 30 character case below it
    // pins the limit from both sides, as 511 and 512 do for the objects.
    standin::SvPendingSchedule longName = pending();
    longName.name = std::string(31, 'N');
    standin::SvPendingSchedule longest = pending();
    longest.name = std::string(30, 'N');
    longest.objects = std::string(511, 'o');
    standin::SvPendingSchedule longObjects = pending();
    longObjects.objects = std::string(512, 'o');
    Bytes outside = standin::csQryPendRespVerb(pending());
    // The objects field now starts at offset 512, far behind a text area that holds 5 + 4 + 9 = 18
    // bytes. The reader has to check the offset against the verb's length before it copies.
    SetTwo(outside.data() + CU_CSQRYPENDRESP_OBJECTS, 0x0200);
    Bytes cut = standin::csQryPendRespVerb(pending());
    cut.resize(CU_CSQRYPENDRESP_LEN - 1);
    // The length field must follow the resize. Otherwise the verb would disagree with its own
    // header, and the case would no longer test a well-framed verb that is one byte too short for
    // its fixed part.
    SetTwo(cut.data(), (u16)cut.size());

    // The touched flag separates two kinds of failure. A malformed verb is refused before the
    // record is written, while a bad action code is found during the filling and leaves a partly
    // filled record.
    struct Case {
        const char* what;
        Bytes reply;
        int rc;
        bool touched;     // the record was written
        const char* name; // when touched
        const char* action;
    } cases[] = {
        {"nothing pending still sets the overrides", standin::csQryPendRespVerb(none), 0, true, "", "Incremental"},
        {"action 7", standin::csQryPendRespVerb(badAction), RC_SCHED_BAD_ACTION, true, "DAILY", ""},
        {"the longest texts fit", standin::csQryPendRespVerb(longest), 0, true, longest.name.c_str(), "Command"},
        {"a name of 31 characters", standin::csQryPendRespVerb(longName), RC_PROTOCOL_ERROR, false, nullptr, nullptr},
        {"objects of 512 characters", standin::csQryPendRespVerb(longObjects), RC_PROTOCOL_ERROR, false, nullptr,
         nullptr},
        {"a field outside the verb", outside, RC_PROTOCOL_ERROR, false, nullptr, nullptr},
        {"a verb shorter than its fixed part", cut, RC_PROTOCOL_ERROR, false, nullptr, nullptr},
        {"another verb", standin::endTxnVerb(1, 0), RC_PROTOCOL_ERROR, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        replies().push_back(c.reply);
        SchedRecord rec = markedRecord();
        EXPECT_EQ(RecvSchedResp(sess_, &rec), c.rc) << c.what;
        // The first name byte stands for the whole record here. The loop moves on at once because
        // a marked record has no terminated strings to compare.
        if (!c.touched) {
            EXPECT_EQ((u8)rec.schedName[0], 0x55) << c.what;
            continue;
        }
        EXPECT_STREQ(rec.schedName, c.name) << c.what;
        EXPECT_STREQ(rec.actionName, c.action) << c.what;
    }
    // The details of the first two.
    replies().push_back(standin::csQryPendRespVerb(none));
    SchedRecord rec = markedRecord();
    ASSERT_EQ(RecvSchedResp(sess_, &rec), 0);
    EXPECT_EQ(rec.schedNameLen, 0);
    // An override the server did not send reads as no override even though no schedule is pending,
    // while the period of 4 that it did send comes through in the next check.
    EXPECT_EQ(rec.maxCmdRetries, CU_SCHED_NO_OVERRIDE);
    EXPECT_EQ(rec.querySchedPeriod, 4);
    EXPECT_EQ(rec.schedMode, 2u);
    replies().push_back(standin::csQryPendRespVerb(badAction));
    // The record is marked afresh, so a zero found below was written by this call and is not left
    // from the read before.
    rec = markedRecord();
    ASSERT_EQ(RecvSchedResp(sess_, &rec), RC_SCHED_BAD_ACTION);
    // The fields ahead of the action are filled in before the code is examined. Those behind it
    // read as empty or zero, not 0x55, so the record was cleared first and the filling stopped at
    // the action.
    EXPECT_EQ(rec.minutesToStart, 90u);
    EXPECT_STREQ(rec.objects, "") << "what follows the action is not filled";
    EXPECT_EQ(rec.maxCmdRetries, 0);
    EXPECT_EQ(rec.schedMode, 0u);
    EXPECT_NE(errorLog().find("RecvSchedResp(): malformed verb"), std::string::npos) << errorLog();
    // Type 19 is the EndTxn sent by the case named another verb. The log gathers the messages of
    // the whole loop, which is why it is searched once at the end.
    EXPECT_NE(errorLog().find("verb type 19 where CSQryPendResp"), std::string::npos) << errorLog();
}

TEST_F(CuSchedScripted, ReportLayouts)
{
    sess_->sessSetString(sess_, SESS_NODE_NAME, "node1");
    replies().push_back(standin::csQryPendRespVerb(pending()));
    SchedRecord rec{};
    // The record comes from the reader and is not filled by hand, so the start window in the
    // reports below has made the full way from the server's verb through the record and back.
    ASSERT_EQ(RecvSchedResp(sess_, &rec), 0);
    const standin::SvDate start = pending().startWindow;
    Bytes window(start.begin(), start.end());
    Bytes confirm = {0, 5, VB_CONFIRMRESP, 0xA5, 1};
    // One ConfirmResp for each of the three reports that follow, since a report waits for its
    // answer before it returns.
    for (int i = 0; i < 3; ++i)
        replies().push_back(confirm);
    // The start report is 12 fixed bytes, 7 of start window and 10 of text, 29 in total. Its node
    // field comes first, yet points to offset 5, because the schedule name occupies offsets 0 to
    // 4.
    ASSERT_EQ(cuSendStartOp(sess_, &rec), 0);
    ASSERT_EQ(cuSendSchedResult(sess_, &rec, 0), 0);
    ASSERT_EQ(cuSendSchedResult(sess_, &rec, 12), 0);
    // The schedule name first in the variable area, then the node name.
    EXPECT_EQ(dump(sent().at(0)),
              dump(cat({{0, 29, VB_CSSTARTOP, 0xA5, 0, 5, 0, 5, 0, 0, 0, 5}, window, bytesOf("DAILYNODE1")})));
    EXPECT_EQ(dump(sent().at(1)), dump(cat({{0, 35, VB_CSRESULTS, 0xA5, 0, 5, 0, 5, 0, 0, 0, 5},
                                            window,
                                            {0, 1, 0, 0, 0, 0},
                                            bytesOf("DAILYNODE1")})));
    // Only the six bytes behind the start window depend on the result. They begin at 4 + 4 + 4 + 7
    // = 19. Result 0 gave 0 1 0 0 0 0, success with code zero, and 12 gives no success and the
    // code itself.
    EXPECT_EQ(dump(Bytes(sent().at(2).begin() + 19, sent().at(2).begin() + 25)), dump({0, 0, 0, 0, 0, 12}));
}

TEST_F(CuSchedScripted, ConfirmAnswers)
{
    Bytes shortConfirm = {0, 4, VB_CONFIRMRESP, 0xA5};
    // An empty reply list makes the script run out, which the client sees as a lost connection
    // with code -50. That code must come back unchanged and not as a protocol error.
    struct Case {
        const char* what;
        std::vector<Bytes> replies;
        int rc;
    } cases[] = {
        {"yes", {{0, 5, VB_CONFIRMRESP, 0xA5, 1}}, 0},
        {"no", {{0, 5, VB_CONFIRMRESP, 0xA5, 2}}, RC_SCHED_NOT_CONFIRMED},
        {"a ConfirmResp without its reply", {shortConfirm}, RC_PROTOCOL_ERROR},
        {"another verb", {standin::endTxnVerb(1, 0)}, RC_PROTOCOL_ERROR},
        {"the connection lost", {}, -50},
    };
    SchedRecord rec{};
    std::strcpy(rec.schedName, "S");
    for (const Case& c : cases) {
        // Both reports are run against the same answers, because they have to read the
        // confirmation by one rule. The queue is refilled for each, as the first report has
        // consumed it.
        for (int report = 0; report < 2; ++report) {
            replies().assign(c.replies.begin(), c.replies.end());
            int rc = report == 0 ? cuSendStartOp(sess_, &rec) : cuSendSchedResult(sess_, &rec, 4);
            EXPECT_EQ(rc, c.rc) << c.what << (report == 0 ? " (start)" : " (result)");
            EXPECT_TRUE(replies().empty()) << c.what << ": exactly one verb is read";
        }
    }
    // The two functions log under their own names, so a shared reply reader still has to be told
    // which report it serves.
    EXPECT_NE(errorLog().find("cuSendStartOp(): the server sent verb type 19"), std::string::npos) << errorLog();
    EXPECT_NE(errorLog().find("cuSendSchedResult(): the server's reply could not be received, rc = -50"),
              std::string::npos)
        << errorLog();
}

class CuSchedListing : public fstest::ScriptedFixture {
protected:
    int next()
    {
        // The entry is marked again before each read, so nothing from the previous record can pass
        // for a result of this one.
        std::memset(&entry_, 0x55, sizeof entry_);
        return cuReceiveScheds(sess_, &entry_);
    }
    SchedQryEntry entry_;
};

TEST_F(CuSchedListing, RequestLayoutAndOneEntry)
{
    ASSERT_EQ(cuRequestScheds(sess_), 0);
    EXPECT_EQ(dump(sent().at(0)), dump(cat({{0, 13, VB_CSQRYSCHEDULES, 0xA5, 0, 0, 0, 5}, bytesOf("NODE1")})));

    // Has no name and is queued ahead of the real schedule. A single read has to consume both
    // replies and return the second.
    standin::SvSchedule skipped;
    standin::SvSchedule s;
    // The longest name and description that the entry accepts; 30 and 258 characters are refused
    // in the next test. The name limit is one lower than that of a pending schedule.
    s.name = std::string(29, 'W');
    s.description = std::string(257, 'd');
    s.minutes = 125;
    s.action = 2;
    s.options = "-subdir=yes";
    s.objects = "/home/*";
    s.value = 5;
    // These small numbers all differ from one another, so two fields read in the wrong order
    // cannot go unnoticed in the comparison below.
    s.duration = 1;
    s.durationUnit = 2;
    s.period = 3;
    s.periodUnit = 4;
    s.dayOfWeek = 9;
    s.nextStart = standin::svDate(2025, 1, 2, 3, 4, 5);
    replies().push_back(standin::csQrySchedRespVerb(skipped));
    replies().push_back(standin::csQrySchedRespVerb(s));
    ASSERT_EQ(next(), 0);
    EXPECT_TRUE(replies().empty()) << "the nameless record is skipped";
    EXPECT_EQ(dump(Bytes(entry_.entryHead, entry_.entryHead + CU_SCHED_QRY_HEAD_SIZE)),
              dump(Bytes(CU_SCHED_QRY_HEAD_SIZE, 0x55)));
    EXPECT_EQ(entry_.name, s.name);
    EXPECT_EQ(entry_.description, s.description);
    EXPECT_EQ(entry_.minutes, 125u);
    EXPECT_STREQ(entry_.actionText, "Archive");
    EXPECT_STREQ(entry_.options, "-subdir=yes");
    EXPECT_STREQ(entry_.objects, "/home/*");
    EXPECT_EQ(entry_.value, 5);
    EXPECT_EQ((std::vector<u32>{entry_.duration, entry_.durationUnit, entry_.period, entry_.periodUnit,
                                entry_.dayOfWeek}),
              (std::vector<u32>{1, 2, 3, 4, 9}));
    EXPECT_TRUE(sameDate(entry_.nextStart, s.nextStart));
}

TEST_F(CuSchedListing, EndsAndRefusals)
{
    standin::SvSchedule badAction;
    badAction.name = "X";
    badAction.action = 7;
    standin::SvSchedule longName;
    longName.name = std::string(30, 'W');
    standin::SvSchedule longDesc;
    longDesc.name = "X";
    longDesc.description = std::string(258, 'd');
    // EndTxn may close the list in several ways. A commit, or an abort with reason 2, is the
    // normal end; another reason is returned as the code, here 7; an abort with reason 0 explains
    // nothing and counts as a protocol error.
    struct Case {
        const char* what;
        Bytes reply;
        int rc;
    } cases[] = {
        {"commit", standin::endTxnVerb(1, 0), RC_FINISHED},
        {"nothing matched", standin::endTxnVerb(2, 2), RC_FINISHED},
        {"the server's reason", standin::endTxnVerb(2, 7), 7},
        {"an abort without a reason is no record", standin::endTxnVerb(2, 0), RC_PROTOCOL_ERROR},
        {"action 7", standin::csQrySchedRespVerb(badAction), RC_SCHED_LIST_BAD_ACTION},
        {"a name of 30 characters", standin::csQrySchedRespVerb(longName), RC_PROTOCOL_ERROR},
        {"a description of 258 characters", standin::csQrySchedRespVerb(longDesc), RC_PROTOCOL_ERROR},
        {"another verb", standin::csQryPendRespVerb(pending()), RC_PROTOCOL_ERROR},
    };
    for (const Case& c : cases) {
        replies().push_back(c.reply);
        EXPECT_EQ(next(), c.rc) << c.what;
        // The check covers the normal ends and the refused verbs, where a caller may still hold an
        // earlier entry in the same place. The bad action and the server's own reason are not held
        // to it.
        if (c.rc == RC_FINISHED || c.rc == RC_PROTOCOL_ERROR) {
            EXPECT_EQ((u8)entry_.name[0], 0x55) << c.what << ": the entry is untouched";
        }
    }
    std::string log = errorLog();
    EXPECT_NE(log.find("ended the schedule list with reason 7"), std::string::npos) << log;
    // Reason 2 means that nothing matched, which is ordinary, so it must leave no line in the
    // error log.
    EXPECT_EQ(log.find("with reason 2"), std::string::npos) << log;
    EXPECT_NE(log.find("Invalid action in schedule"), std::string::npos) << log;
    // Type 33 is the CSQryPendResp that the last case sends in place of a list record.
    EXPECT_NE(log.find("verb type 33 where CSQrySchedResp or EndTxn"), std::string::npos) << log;
}

TEST_F(CuSchedScripted, ServerPrompt)
{
    sess_->sessSetString(sess_, SESS_NODE_NAME, "node1");
    Bytes outside = standin::csPromptVerb("NODE1");
    // Moves the node field to offset 1 with its length still 5. It then ends at 6, one byte behind
    // the text area of 5, the smallest overrun possible.
    SetTwo(outside.data() + CU_CSPROMPT_NODE, 1);
    // The whole name has to match, so a prefix of it is another node. A name of 65 characters is
    // also just another node and not a malformed verb, although it is longer than a node name can
    // be.
    struct Case {
        const char* what;
        Bytes reply;
        u8 codeSet;
        int rc;
    } cases[] = {
        {"own node, upper-cased", standin::csPromptVerb("NODE1"), 21, 0},
        {"own node in EBCDIC", standin::csPromptVerb("\xD5\xD6\xC4\xC5\xF1"), EBCDIC, 0},
        {"another node", standin::csPromptVerb("NODE2"), 21, RC_SCHED_OTHER_NODE},
        {"a prefix of the own node", standin::csPromptVerb("NODE"), 21, RC_SCHED_OTHER_NODE},
        {"a name longer than any node", standin::csPromptVerb(std::string(65, 'N')), 21, RC_SCHED_OTHER_NODE},
        {"a field outside the verb", outside, 21, RC_PROTOCOL_ERROR},
        {"another verb", standin::headerOnlyVerb(fstest::PING), 21, RC_PROTOCOL_ERROR},
    };
    for (const Case& c : cases) {
        // The code set belongs to the session and stays there after a case, so it is set anew for
        // each one.
        sess_->sessSetUint8(sess_, SESS_SERVER_CODESET, c.codeSet);
        replies().push_back(c.reply);
        EXPECT_EQ(cuRecvSchedPing(sess_), c.rc) << c.what;
    }
    // The script is empty by now, and the lost connection must come through with its own code.
    EXPECT_EQ(cuRecvSchedPing(sess_), -50);
    EXPECT_NE(errorLog().find("verb type 24 where CSPrompt"), std::string::npos) << errorLog();
}

// ---- The session set-up for the server's contact ----

class CuSchedInbound : public fstest::CoreFixture {};

TEST_F(CuSchedInbound, PreparesAnUninitialisedOrInitialisedSession)
{
    // The options are filled before the session object is created from them. The checks below find
    // the node name and the server address in the session, although no test code has set them
    // there.
    std::snprintf(opts_->tcpServerAddr, sizeof opts_->tcpServerAddr, "10.1.2.3");
    std::snprintf(opts_->machineName, sizeof opts_->machineName, "HOSTNODE");
    opts_->tcpPortNum = 1600;
    sess_ = new_SessionObject(opts_);
    ASSERT_NE(sess_, nullptr);
    ASSERT_TRUE(sess_->sessIsUninit(sess_));
    ASSERT_EQ(cuInboundInit(sess_), 0);
    EXPECT_TRUE(sess_->sessIsInit(sess_));
    EXPECT_STREQ(sess_->sessGetString(sess_, SESS_NODE_NAME), "HOSTNODE");
    EXPECT_STREQ(sess_->sessGetString(sess_, SESS_SERVER_ADDRESS), "10.1.2.3");
    // Again, as the scheduler does after each contact: the session is
    // initialised (or was closed), which a second initialisation refuses.
    ASSERT_EQ(cuInboundInit(sess_), 0);
    EXPECT_TRUE(sess_->sessIsInit(sess_));
    EXPECT_FALSE(sess_->sessIsTransErr(sess_));
}

// ---- Against the stand-in ----

class CuSchedStandIn : public fstest::StandInFixture {
protected:
    standin::SchedScript& sched() { return standin::schedScript(*srv_); }
};

TEST_F(CuSchedStandIn, PendingScheduleIsReadStartedAndReported)
{
    // Pending schedules are kept per node, so this one is found only if the query names the node
    // the session signed on with.
    sched().setPending(fstest::NODE, pending());
    SchedRecord rec{};
    ASSERT_EQ(cuGetSchedCmd(sess_, &rec, CU_SCHED_MODE_POLLING, "", ""), 0);
    EXPECT_STREQ(rec.schedName, "DAILY");
    EXPECT_STREQ(rec.actionName, "Command");
    EXPECT_STREQ(rec.objects, "/bin/true");
    ASSERT_EQ(cuSendStartOp(sess_, &rec), 0);
    ASSERT_EQ(cuSendSchedResult(sess_, &rec, 12), 0);
    // The two reports before this were confirmed. Reply 2 says no, and the client must pass that
    // on without treating the session as broken.
    sched().setConfirmReply(2);
    EXPECT_EQ(cuSendSchedResult(sess_, &rec, 0), RC_SCHED_NOT_CONFIRMED);

    auto queries = sched().queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].node, fstest::NODE);
    EXPECT_EQ(queries[0].mode, 0u);
    auto reports = sched().reports();
    // The refused report is recorded like the others: the refusal is in the answer, not in the
    // delivery.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].code, standin::SV_CSSTARTOP);
    EXPECT_EQ(reports[0].schedule, "DAILY");
    EXPECT_EQ(reports[0].node, fstest::NODE);
    EXPECT_EQ(reports[0].startWindow, pending().startWindow);
    EXPECT_EQ(reports[1].code, standin::SV_CSRESULTS);
    EXPECT_EQ(reports[1].success, 0);
    EXPECT_EQ(reports[1].result, 12u);
    EXPECT_EQ(reports[2].success, 1);
    EXPECT_EQ(reports[2].result, 0u);
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(CuSchedStandIn, NoPendingScheduleAndAPromptedQuery)
{
    // The marked record shows that an empty name was really written. A zeroed record would pass
    // the checks even if the reader had left it alone.
    SchedRecord rec = markedRecord();
    ASSERT_EQ(cuGetSchedCmd(sess_, &rec, CU_SCHED_MODE_PROMPTED, "1501", "127.0.0.1"), 0);
    EXPECT_EQ(rec.schedNameLen, 0);
    EXPECT_STREQ(rec.schedName, "");
    auto queries = sched().queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].mode, 1u);
    EXPECT_EQ(queries[0].address, "127.0.0.1");
    EXPECT_EQ(queries[0].port, "1501");
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(CuSchedStandIn, TheServersPromptReachesTheAddressAndPortTheClientSent)
{
    int pool = mpCreate(8);
    commObj* listener = commNewCommMethod(pool, nullptr);
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(commLoad(listener, COMM_TCPIP), 0);
    // Port 0 lets the system choose a free port, so the test does not depend on a fixed one. The
    // number is known only after commInitInbound has run, hence the order of the calls below.
    opts_->tcpClientPortNum = 0;
    std::snprintf(opts_->tcpClientAddr, sizeof opts_->tcpClientAddr, "127.0.0.1");
    ASSERT_EQ(setCommInfo(listener, opts_, COMM_TCPIP), 0);
    ASSERT_EQ(listener->commFunc.commInitInbound(listener), 0);
    char port[TCP_VALUE_PORT_SIZE], address[TCP_VALUE_ADDR_SIZE];
    // Value 2 is the port and value 1 the address, both as text. Success is 1 here, unlike the
    // zero of the calls around it.
    ASSERT_EQ(listener->commFunc.commGetValue(listener, 2, port), 1);
    ASSERT_EQ(listener->commFunc.commGetValue(listener, 1, address), 1);
    SchedRecord rec{};
    ASSERT_EQ(cuGetSchedCmd(sess_, &rec, CU_SCHED_MODE_PROMPTED, port, address), 0);
    ASSERT_EQ(sched().queries().size(), 1u);
    standin::SvPendingQuery query = sched().queries().at(0);

    // Two contacts: one naming another node, then this node's.
    SessionObject* inbound = new_SessionObject(opts_);
    ASSERT_NE(inbound, nullptr);
    for (const char* node : {"OTHER", fstest::NODE}) {
        std::string error;
        bool prompted = false;
        // The server's side needs a thread of its own because this one is about to wait in
        // commAcceptInbound. It writes prompted and error by reference, so both have to outlive
        // it.
        std::thread server([&] { prompted = standin::promptClient(query, node, 2000, error); });
        ASSERT_EQ(cuInboundInit(inbound), 0);
        // The accepted connection is placed in the session's own communication object. The session
        // must be prepared before this, and then be marked open by hand, since no sign-on takes
        // place on such a contact.
        ASSERT_EQ(listener->commFunc.commAcceptInbound(listener, inbound->sessGetCommt(inbound), 0), 0);
        inbound->sessSetOpenState(inbound);
        EXPECT_EQ(cuRecvSchedPing(inbound), node == fstest::NODE ? 0 : RC_SCHED_OTHER_NODE) << node;
        // As the scheduler ends each contact: no SignOff on it.
        inbound->sessSetUint8(inbound, SESS_ERROR, 1);
        inbound->sessClose(inbound);
        // The join comes before prompted and error are read, because the thread writes them.
        server.join();
        EXPECT_TRUE(prompted) << error;
    }
    // Taken down in reverse order: the session, the listening socket, the listener, and last the
    // pool the listener was created with.
    delete_SessionObject(inbound);
    listener->commFunc.commTerminateInbound(listener);
    commDestroyCommMethod(listener);
    mpDestroy(pool);
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(CuSchedStandIn, ScheduleListIsRead)
{
    // Runs one whole listing and hands back the code that ended it. It sends no EndTxn of its own:
    // the server's EndTxn closes the list, and the second call can begin a new transaction after
    // it.
    auto list = [&](int* endRc) {
        std::vector<std::string> names;
        EXPECT_EQ(cuBeginTxn(sess_), 0);
        EXPECT_EQ(cuRequestScheds(sess_), 0);
        SchedQryEntry e;
        int rc;
        while ((rc = cuReceiveScheds(sess_, &e)) == 0)
            names.push_back(std::string(e.name) + ":" + e.actionText);
        *endRc = rc;
        return names;
    };
    int end = 0;
    EXPECT_TRUE(list(&end).empty());
    EXPECT_EQ(end, RC_FINISHED) << "an empty list ends normally";
    standin::SvSchedule a, unnamed, b;
    a.name = "NIGHTLY";
    a.action = 0;
    b.name = "WEEKLY";
    b.action = 5;
    // The unnamed schedule stands between the two others, so skipping it must neither end the list
    // early nor disturb the record behind it.
    sched().setSchedules(fstest::NODE, {a, unnamed, b});
    EXPECT_EQ(list(&end), (std::vector<std::string>{"NIGHTLY:Incremental", "WEEKLY:Macro"}));
    EXPECT_EQ(end, RC_FINISHED);
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(CuSchedStandIn, MalformedAnswersAreRefusedWithTheSessionInStep)
{
    Bytes cut = standin::csQryPendRespVerb(pending());
    cut.resize(30);
    // The length field is set to the 30 bytes really sent. The framing stays correct and only the
    // content is refused, which is why the Ping afterwards can still find its own answer.
    SetTwo(cut.data(), 30);
    sched().replaceNextAnswer(standin::SV_CSQRYPENDING, {cut});
    sched().replaceNextAnswer(standin::SV_CSSTARTOP, {standin::endTxnVerb(1, 0)});
    sched().replaceNextAnswer(standin::SV_CSRESULTS, {{0, 4, VB_CONFIRMRESP, 0xA5}});
    SchedRecord rec = markedRecord();
    EXPECT_EQ(cuGetSchedCmd(sess_, &rec, CU_SCHED_MODE_POLLING, nullptr, nullptr), RC_PROTOCOL_ERROR);
    EXPECT_EQ((u8)rec.schedName[0], 0x55);
    EXPECT_TRUE(pingRoundTrip());
    // The refused reply left the record full of 0x55, so the name needs a terminated text before
    // the reports can be built from it.
    std::strcpy(rec.schedName, "S");
    EXPECT_EQ(cuSendStartOp(sess_, &rec), RC_PROTOCOL_ERROR);
    EXPECT_TRUE(pingRoundTrip());
    EXPECT_EQ(cuSendSchedResult(sess_, &rec, 0), RC_PROTOCOL_ERROR);
    EXPECT_TRUE(pingRoundTrip());
}

} // namespace
