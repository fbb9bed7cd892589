// Confirm settings: the keep-alive timer of one transaction list or one
// programming-interface transaction. While object data flows the server
// hears only data verbs; when the transaction timer has expired the data
// sender interposes a Confirm so that the server's communication time-out
// never ends the session mid-transaction.
//
// The record is owned by the transaction list or by the programming
// interface's transaction record; nobody else keeps a pointer to it. Every
// operation accepts a null record and then does nothing (getters give 0).
// A record is used on its owner's thread only.
//
// Use:
//   cs = kxCreateConfirmSettings(compression, serverTimeout, extendedVerbs);
//   kxSetupConfirmThresholds(cs);
//   per transaction: kxInitNumberOfConfirmsDone(cs); kxStartTxnConfirmTimer(cs);
//   before each further data verb of an object:
//     if (kxHasTxnConfirmTimerPopped(cs)) { cuConfirm(sess);
//         kxIncrNumberOfConfirmsDone(cs); kxStartTxnConfirmTimer(cs); }
//   kxDestroyConfirmSettings(cs);
#pragma once

#include "runtime/bvttypes.h"

struct timerObject;

// Seconds before the first Confirm of a list (unless CONFIRMINIT says).
constexpr u32 CONFIRM_INITIAL_SECONDS = 10;
// Seconds between Confirms once the timer has expired (unless the server's
// time-out or CONFIRMTXNTIME says).
constexpr u32 CONFIRM_REGULAR_SECONDS = 45;
// The regular interval stays this far below a short server time-out.
constexpr u32 CONFIRM_TIMEOUT_MARGIN = 10;
// Server time-outs at or above this keep the 45-second interval.
constexpr u32 CONFIRM_TIMEOUT_LONG = 55;

struct ConfirmSettings {
    u32 objInterval;        // object timer seconds; nothing sets it
    u32 regularInterval;    // seconds between Confirms after the first expiry
    u32 initialInterval;    // seconds before the first Confirm
    timerObject* objTimer;  // never created
    timerObject* txnTimer;  // null when its creation failed
    u32 objTimerRunning;    // 1 after kxStartObjConfirmTimer
    u32 txnTimerRunning;    // 1 after set-up and after every start
    u32 compression;        // COMPRESSION value (trace only)
    u32 extendedVerbs;      // the session's extended-verbs flag (trace only)
    u32 poppedOnce;         // 1 once the transaction timer has expired
    u32 confirmsThisTxn;    // Confirms since kxInitNumberOfConfirmsDone
    u32 confirmsTotal;      // Confirms over the record's life
    u32 serverTimeout;      // server's communication time-out, 0 unknown
};

// Zeroed record holding the three values (tracked allocation), or null when
// memory runs out. Freed by kxDestroyConfirmSettings.
ConfirmSettings* kxCreateConfirmSettings(u32 compression, u32 serverTimeout, u32 extendedVerbs);
// Chooses the two intervals (test flags CONFIRMINIT and CONFIRMTXNTIME, the
// server's time-out), clears the counters and the popped-once mark and
// creates the transaction timer (left null when that fails: no Confirms).
void kxSetupConfirmThresholds(ConfirmSettings* cs);
// Starts the transaction timer: the initial interval until it has expired
// once, the regular interval from then on. Nothing when there is no timer
// or the regular interval is 0.
void kxStartTxnConfirmTimer(ConfirmSettings* cs);
// Non-zero when the running transaction timer has expired (it then runs
// again from now); the first expiry switches to the regular interval.
int kxHasTxnConfirmTimerPopped(ConfirmSettings* cs);
// The object-timer pair: no object timer is ever created, so these do
// nothing and report no expiry.
void kxStartObjConfirmTimer(ConfirmSettings* cs);
int kxHasObjConfirmTimerPopped(ConfirmSettings* cs);

// Test hook: the clock of the confirm timers, in seconds (any origin), so
// that a test turns time forward instead of waiting; null restores the
// monotonic clock. Returns the clock set before. Not for production use.
using ConfirmClockFn = double (*)();
ConfirmClockFn kxSetConfirmTestClock(ConfirmClockFn clock);

void kxIncrNumberOfConfirmsDone(ConfirmSettings* cs); // this transaction and total + 1
void kxInitNumberOfConfirmsDone(ConfirmSettings* cs); // this transaction = 0
u32 kxGetNumberOfConfirmsDone(ConfirmSettings* cs);
u32 kxGetTotalConfirmsDone(ConfirmSettings* cs);

// Destroys the timers, traces the total under CONFIRM and frees the record.
void kxDestroyConfirmSettings(ConfirmSettings* cs);
