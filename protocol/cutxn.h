// The verbs that frame every server conversation: BeginTxn and
// BeginTxnEnhanced, EndTxn with its vote and reason, Confirm and its replies,
// the replies of a no-query restore stream (ConfirmRespNum, MediaMountResp,
// EndTxnResp), the two stream drains, and the end-of-list rule the list
// readers share.
//
// All operations take the session first and return 0 or an rc: a send or
// receive rc passes through unchanged (negative: the connection was lost;
// the session has then closed itself), 136 for a verb the caller may not
// receive now or whose body is malformed (read with the bounds-checked verb
// reader), 157 when the server refuses a Confirm. An unexpected verb never
// consumes a second verb.
//
// Buffers. EndTxn is built in and its answer received into the session's
// verb buffer. The other fixed-size frame verbs are built in a small buffer
// on the caller's stack, and the Confirm reply is received apart from the
// session's verb buffer, so a verb being assembled there (object data between
// Confirms) is left intact.
#pragma once

#include "runtime/bvttypes.h"

struct SessionObject;

// ---- Verb codes of the transaction frame ----

constexpr u8 VB_CONFIRM = 9;
constexpr u8 VB_CONFIRMRESP = 10;
constexpr u8 VB_BEGINTXN = 18;
constexpr u8 VB_ENDTXN = 19;
constexpr u8 VB_ENDTXNRESP = 84;
constexpr u8 VB_ENDNOQUERYRESTORE = 85;
constexpr u8 VB_CONFIRMRESPNUM = 86;
constexpr u8 VB_MEDIAMOUNT = 87;
constexpr u8 VB_MEDIAMOUNTRESP = 88;
constexpr u8 VB_BEGINTXNENHANCED = 196;

// ---- Layouts (offsets from the first header byte) ----

constexpr u16 CU_CONFIRM_LEN = 4;
constexpr u16 CU_BEGINTXN_LEN = 4;
constexpr u16 CU_CONFIRMRESP_LEN = 5;
constexpr u32 CU_CONFIRMRESP_REPLY = 4;
constexpr u16 CU_ENDTXN_LEN = 6; // EndTxn and EndTxnResp
constexpr u32 CU_ENDTXN_VOTE = 4;
constexpr u32 CU_ENDTXN_REASON = 5;
constexpr u16 CU_CONFIRMRESPNUM_LEN = 7;
constexpr u32 CU_CONFIRMRESPNUM_REPLY = 4;
constexpr u32 CU_CONFIRMRESPNUM_COUNT = 5;
constexpr u16 CU_MEDIAMOUNTRESP_LEN = 5;
constexpr u32 CU_MEDIAMOUNTRESP_REPLY = 4;
constexpr u16 CU_BEGINTXNENHANCED_LEN = 20; // 12-19 reserved, zero
constexpr u32 CU_BEGINTXNENHANCED_HIGH = 4;
constexpr u32 CU_BEGINTXNENHANCED_LOW = 8;

// Size of the caller's buffer for the frame verbs and for the Confirm reply;
// a reply to Confirm longer than this is a protocol error.
constexpr u32 CU_SMALL_VERB_SIZE = 12;

// Votes of EndTxn and EndTxnResp.
constexpr u8 CU_VOTE_COMMIT = 1;
constexpr u8 CU_VOTE_ABORT = 2;
// Replies of ConfirmResp and ConfirmRespNum (also MediaMountResp 2).
constexpr u8 CU_REPLY_GO_ON = 1;
constexpr u8 CU_REPLY_STOP = 2;

// ---- Transaction verbs ----

// Sends BeginTxn. The send rc.
int cuBeginTxn(SessionObject* sess);
// Sends BeginTxnEnhanced with the byte count of the transaction to come.
int cuBeginTxnEnhanced(SessionObject* sess, u64 byteCount);
// Sends EndTxn with *vote and *reason (reason 0 when committing), waits the
// ENDTXNWAIT count, then reads the server's EndTxn and returns its vote and
// reason through the same pointers (left untouched on failure). 0 (also when
// the server voted abort: the caller turns the reason into its rc), 136, or
// a send or receive rc.
int cuEndTxn(SessionObject* sess, u8* vote, u8* reason);
// Reads one verb, which must be EndTxn, and returns its vote and reason.
// 0, 136 or the receive rc.
int cuGetEndTxn(SessionObject* sess, u8* vote, u8* reason);
// Sends Confirm and reads the server's ConfirmResp: 0 for reply 1, 157 for
// any other reply, 136 for another verb or a malformed one, or a send or
// receive rc. A reply longer than CU_SMALL_VERB_SIZE is 136 and closes the
// session, as a verb the session cannot read does.
int cuConfirm(SessionObject* sess);
// The replies: each sends one verb and returns the send rc.
int cuConfirmResp(SessionObject* sess, u8 reply);
int cuConfirmRespNum(SessionObject* sess, u8 reply, u16 count);
int cuMediaMountResp(SessionObject* sess, u8 reply);
int cuEndTxnResp(SessionObject* sess, u8 vote, u8 reason);

// ---- Stream drains ----

// Discards a query reply stream up to and including its EndTxn, answering
// each server Confirm with ConfirmResp 2. 0 or the first failing rc.
int cuFlushServerStream(SessionObject* sess);
// Discards a no-query restore stream up to and including EndNoQueryRestore:
// Confirm gets ConfirmRespNum (2, 0); MediaMount gets MediaMountResp 2 while
// the session's media-wait flag (attribute 43) is set, nothing otherwise;
// EndTxn gets EndTxnResp (2, 0). 0 or the first failing rc.
int cuFlushServer(SessionObject* sess);

// ---- Shared by the list readers ----

// Vote and reason of the EndTxn verb in buf (bufLen bytes). 0 or 136.
int cuReadEndTxn(const u8* buf, u32 bufLen, u8* vote, u8* reason);
// The end of a reply list: 121 for a vote other than 2, else the reason,
// which goes to the error log as catalog message logMsgNo (one int
// insert, the reason) unless it is RC_ABORT_NO_MATCH (protocol/cuverb.h).
// An abort with reason 0 gives 136, so that it cannot pass for a record read.
int cuListEnd(u8 vote, u8 reason, int logMsgNo);
