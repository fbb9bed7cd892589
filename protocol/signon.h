// The sign-on and logon flows: bringing a session from created to signed on
// and keeping it there. CheckSession before server operations, Logon with
// its dialogue through the deliverable's login callback, the verb sequence
// of one sign-on (NegotiateSession: Identify, SignOn with its responses, the
// challenge-response under the node password, AuthResult), the password
// change, the expired-password paths, open registration, the reopen of a
// lost session, and the small operations Logoff, Disconnect, IsConnected
// and ConnectionInfo.
//
// All dialogue goes through gsLoginCallback (runtime/hooks.h), which each
// deliverable supplies; the records it is handed are below. The session
// object puts GetPassword into its slots 9 and 10, NegotiateSession into
// slot 11 and PasswordExpiredGenerate into slot 12.
//
// Every failure inside the negotiation closes the session, so a caller
// always finds it in sInit (or sTRANSERR after a state error). No password,
// key or challenge ever reaches the trace or a log.
//
// Results: 0; 50 + n for a sign-on result n of the server (52 password
// expired, 53 open registration and 69 resume refused are acted upon); 101
// the user quit a dialog; 102 no memory; 136 a wrong verb or an unknown
// authentication kind; 137 wrong password, or a password operation this
// process may not do; 500 no reopen configured or the connection was not
// restored; otherwise the communication layer's rc.
#pragma once

#include "protocol/cusignon.h"
#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct SessionObject;

// ---- Login callback requests and their records ----
// The session fills a zeroed record, calls gsLoginCallback(request,
// &record) and reads back what each comment says.

constexpr u16 LOGIN_REQ_LOGON = 1;
constexpr u16 LOGIN_REQ_PASSWORD_EXPIRED = 2;
constexpr u16 LOGIN_REQ_PASSWORD = 3;
constexpr u16 LOGIN_REQ_NEW_PASSWORD = 4;
constexpr u16 LOGIN_REQ_OPEN_REGISTRATION = 5;
constexpr u16 LOGIN_REQ_MESSAGE = 6;
constexpr u16 LOGIN_REQ_LOGGED_ON = 7;
constexpr u16 LOGIN_REQ_CONNECTION_INFO = 8;
// The user quit a dialog (requests 1 and 5).
constexpr int LOGIN_RC_QUIT = 101;

// Capacity the records give for a name or a password (the buffers hold one
// byte more), and for the contact text.
constexpr u16 LOGIN_TEXT_CAPACITY = 64;
constexpr u16 LOGIN_CONTACT_CAPACITY = 255;
constexpr size_t LOGIN_TEXT_SIZE = LOGIN_TEXT_CAPACITY + 1;
constexpr size_t LOGIN_CONTACT_SIZE = LOGIN_CONTACT_CAPACITY + 1;

// Request 1, the first log-on of a session. The callback may fill the node
// name (the option block's NODENAME buffer) and the password (preset from
// the PASSWORD option). Result 101 makes Logon return 101; any other result
// is ignored.
struct LoginLogonRecord {
    char* nodeName;
    u16 nodeNameCapacity;
    u32 reserved1;
    u16 reserved2;
    u16 reserved3;
    char* password;
    u16 passwordCapacity;
    u32 mayPrompt; // 1 when PASSWORDACCESS is prompt
    void* clientUse;
};

// Request 2 (password expired) and request 4 (new password): current is the
// session's password field (request 4: preset when the caller gave one),
// newPassword a buffer of LOGIN_TEXT_SIZE bytes (request 4: preset when
// given). 0: both filled; another result is returned as the rc.
struct LoginPasswordChangeRecord {
    const char* nodeName;
    char* current;
    char* newPassword;
    u16 newPasswordCapacity;
};

// Request 3: the password into the session's password field. 0: filled;
// another result is returned as the rc.
struct LoginPasswordRecord {
    const char* nodeName;
    char* password;
    u16 passwordCapacity;
    void* clientUse;
};

// Request 5: the new node's password into the session's password field and
// the contact text (no contact buffer, capacity 0, from Logon for an
// administrative sign-on).
struct LoginOpenRegRecord {
    const char* nodeName;
    char* password;
    u16 passwordCapacity;
    char* contact;
    u16 contactCapacity;
};

// Request 6: a message by sub-code; the result is ignored.
struct LoginMessageRecord {
    const char* nodeName;
    u16 subCode;
    const char* fileName; // sub-code 14
};
constexpr u16 LOGIN_MSG_MAY_NOT_REGISTER = 1;
constexpr u16 LOGIN_MSG_REGISTRATION_FAILED = 2;
constexpr u16 LOGIN_MSG_CHANGE_FAILED = 4;
constexpr u16 LOGIN_MSG_CHANGED = 5;
constexpr u16 LOGIN_MSG_CHANGED_NO_AUTH = 6;
constexpr u16 LOGIN_MSG_OPENING = 7;
constexpr u16 LOGIN_MSG_WRONG_PASSWORD = 10;
constexpr u16 LOGIN_MSG_MAY_NOT_CHANGE = 13;
constexpr u16 LOGIN_MSG_FILE_NOT_WRITTEN = 14;

// Request 7, after a successful log-on; the result is ignored.
struct LoginLoggedOnRecord {
    u32 first; // 1
    const char* serverName;
    const char* serverText;
    u16 version;
    u16 release;
    u16 level;
    u16 sublevel;
    u8 compression;
    nfDate serverDate;
    nfDate authDate;
};

// Request 8: ten texts (server name, server text, server level,
// authentication date, backup deletion, archive deletion, node name, owner,
// access node, access owner); the result is ignored.
constexpr int LOGIN_CONN_INFO_TEXTS = 10;
struct LoginConnInfoRecord {
    const char* text[LOGIN_CONN_INFO_TEXTS];
};

// Capacity of the session's password field as the records give it.
static_assert(LOGIN_TEXT_SIZE == 65, "the session's password field");

// ---- Reopen callback ----

// routine(sess, stage, callerData, text) -> rc; 140 means go on. Stage 2's
// text is the time left in the current interval as HH:MM:SS; the others
// are empty. The results of stages 3 to 5 are ignored.
typedef int (*ReopenCallback)(SessionObject* sess, u32 stage, void* callerData, char* text);
constexpr u32 REOPEN_STAGE_LOST = 1;
constexpr u32 REOPEN_STAGE_WAITING = 2;
constexpr u32 REOPEN_STAGE_RESUME_REFUSED = 3;
constexpr u32 REOPEN_STAGE_REOPENED = 4;
constexpr u32 REOPEN_STAGE_FAILED = 5;
constexpr int REOPEN_GO_ON = RC_MORE_DATA; // 140
// COMMRESTARTDURATION without a limit.
constexpr u16 REOPEN_NO_LIMIT = 9999;

// ---- The flows ----

// Before server operations: logs on when IsConnected says no; full = 1 also
// refreshes the server's option set and the node's policy.
int CheckSession(SessionObject* sess, u32 full);
int Logon(SessionObject* sess);
// Slot 5 (close) and slot 6 (terminate).
int Logoff(SessionObject* sess);
int Disconnect(SessionObject* sess);
// 1 when the session is signed on and a Ping exchange succeeds, else 0.
int IsConnected(SessionObject* sess);
// Request 8 ("NOT CONNECTED" and five empty texts while not signed on).
void ConnectionInfo(SessionObject* sess);
// Slot 1 (open), then slot 11 (negotiate); an empty access owner then
// becomes the owner.
int OpenSess(SessionObject* sess);

// Slot 11: scIdentifyTheSession, scSignOnTheSession, scAuthenticateTheSession.
int NegotiateSession(SessionObject* sess);
int scIdentifyTheSession(SessionObject* sess);
int scSignOnTheSession(SessionObject* sess);
int scAuthenticateTheSession(SessionObject* sess);
// The SignOnAuth challenge-response under the node password. 137 also for
// an empty password (nothing is sent then).
int Authenticate(SessionObject* sess);
// Slots 9 and 10: 0 when the session holds a password, else request 3.
int GetPassword(SessionObject* sess);

// Password change for the command-line client's password command and the
// programming interface. oldPassword empty: the session's is asked for;
// newPassword null or empty: asked for.
int NewPassword(SessionObject* sess, char* oldPassword, char* newPassword);
int OpenRegistration(SessionObject* sess);
int PasswordExpired(SessionObject* sess);
// Slot 12: a generated password replaces the expired one in the password
// file. The file is deleted only when the server refused the password in it
// (137); any other failure keeps it and returns the rc.
int PasswordExpiredGenerate(SessionObject* sess);
int PasswordExpiredPrompt(SessionObject* sess);

// Re-establishes a lost session: every COMMRESTARTINTERVAL seconds (0 is
// taken as 1) for at most COMMRESTARTDURATION minutes (0: 500 at once; 9999:
// until the callback stops it). The duration is checked in every second of
// the wait, so a long interval never outlasts it. 0 reopened; 69 the server
// refused to resume; 500 not reopened; the callback's rc when it stopped;
// any other rc of a sign-on that reached the server (137 among them).
int ReopenSess(SessionObject* sess, ReopenCallback callback, void* callerData);

// No caller in the system.
int scInitializeTheSession(SessionObject* sess);
int scSignOnAsAdmin(SessionObject* sess, char* adminName, u8* password, u16 length);

// ---- Test-only ----
// The length of one second of the reopen loop in milliseconds (1000 unless
// a test shortens it, so that a COMMRESTARTDURATION of a minute passes in
// seconds). Returns the length in force before. Programs never call this.
u32 scSetReopenTestSecond(u32 milliseconds);
