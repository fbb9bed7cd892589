// The sign-on and logon flows: CheckSession, Logon, the negotiation of one
// sign-on with its challenge-response, the password change, the expired
// password (generated or asked for), open registration, the reopen of a
// lost session and the small session operations around them.
//
// Passwords pass through local buffers that are wiped before they are left;
// none reaches a trace or a log. The keys and challenges of the exchange
// come from the system's random source (desUtRandKey) and are wiped too.
#include "protocol/signon.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/commobj.h"
#include "protocol/crypt.h"
#include "protocol/cuoptset.h"
#include "protocol/cuverb.h"
#include "protocol/policy.h"
#include "protocol/pwcrypt.h"
#include "protocol/pwfile.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/verbreader.h"
#include "runtime/date.h"
#include "runtime/errlog.h"
#include "runtime/hooks.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/nls.h"
#include "runtime/numtext.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/psproc.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// Catalog messages of the flows.
constexpr int MSG_IDENTIFY_FAILED = 20013;
constexpr int MSG_IDENTIFYRESP_FAILED = 20014;
constexpr int MSG_SIGNON_FAILED = 20015;
constexpr int MSG_SIGNONRESP_FAILED = 20016;
constexpr int MSG_NO_AUTHENTICATION = 20017;
constexpr int MSG_AUTHENTICATING = 20018;
constexpr int MSG_AUTH_FAILED = 20019;
constexpr int MSG_AUTH_KIND_UNKNOWN = 20020;
constexpr int MSG_AUTHRESULT_FAILED = 20021;
constexpr int MSG_AUTH_SENDING = 20041;
constexpr int MSG_AUTH_SEND_FAILED = 20042;
constexpr int MSG_AUTH_SEND_FAILED_END = 20043;
constexpr int MSG_AUTH_RECV_FAILED = 20044;
constexpr int MSG_AUTH_WRONG_VERB = 20045;
constexpr int MSG_AUTH_RECEIVED = 20046;
constexpr int MSG_AUTH_ANSWERED = 20047;
constexpr int MSG_AUTH_ANSWER_FAILED = 20048;
constexpr int MSG_AUTH_ANSWER_FAILED_END = 20049;
constexpr int MSG_AUTH_MISMATCH = 20050;
constexpr int MSG_NO_EXTENDED_VERBS = 20777;
constexpr int MSG_REOPEN_START = 1809;
constexpr int MSG_REOPEN_DONE = 1810;
constexpr int MSG_REOPEN_FAILED = 1811;
constexpr int MSG_MAY_NOT_CHANGE_EXPIRED = 1831;
constexpr int MSG_CONN_LEVEL = 11371;
constexpr int MSG_CONN_AUTH_DATE = 11372;
constexpr int MSG_CONN_YES = 11373;
constexpr int MSG_CONN_NO = 11374;

constexpr const char* NOT_CONNECTED = "NOT CONNECTED";
// A log-on asks again after a refused password at most this often.
constexpr int LOGON_MAX_FAILURES = 3;
constexpr u32 SECONDS_PER_MINUTE = 60;

// The reopen loop's second, in milliseconds (tests shorten it).
u32 g_reopenSecondMs = 1000;

// ---- Small helpers ----

// Copies at most LOGIN_TEXT_CAPACITY bytes of text into a LOGIN_TEXT_SIZE buffer.
void copyText(char* out, const char* text)
{
    // A null text gives an empty string. The loop stops at LOGIN_TEXT_CAPACITY bytes, so a longer
    // text is cut short without notice, and the terminator then lands at index
    // LOGIN_TEXT_CAPACITY; out must therefore have room for one byte more than the capacity.
    size_t n = 0;
    if (text != nullptr)
        while (n < LOGIN_TEXT_CAPACITY && text[n] != '\0') {
            out[n] = text[n];
            ++n;
        }
    out[n] = '\0';
}

// Lets callers read a session string without a null test; callback records and comparisons rely on
// getting an empty string instead of null.
const char* textOr(const char* text) { return text != nullptr ? text : ""; }

const char* nodeName(SessionObject* sess) { return textOr(sess->sessGetString(sess, SESS_NODE_NAME)); }

u8 signOnKind(SessionObject* sess) { return sess->sessGetUint8(sess, SESS_SIGNON_KIND); }

// Sign-on kinds are ordered numbers: everything from SIGNON_KIND_FIRST_ADMIN upward counts as
// administrative. A new node kind must be numbered below that bound or it will take the
// administrative branches.
bool adminKind(u8 kind) { return kind >= SIGNON_KIND_FIRST_ADMIN; }

bool hasPasswordFile(SessionObject* sess) { return sess->sessGetpswdFIp(sess) != nullptr; }

// The output gets ctCLBackup before the query, so it holds a defined value even if the query
// leaves it alone. Callers return the result code at once when it is not 0.
int clientType(u32* out)
{
    *out = ctCLBackup;
    return optGetClientType(optionObjectP, out);
}

// Sends a one-way notice to the login callback; its return value is ignored, so a notice cannot
// change the course of a flow. Only the notices about a password file that was not written pass a
// fileName.
void loginMessage(SessionObject* sess, u16 subCode, const char* fileName = nullptr)
{
    LoginMessageRecord rec{};
    rec.nodeName = nodeName(sess);
    rec.subCode = subCode;
    rec.fileName = fileName;
    gsLoginCallback(LOGIN_REQ_MESSAGE, &rec);
}

// A message of the catalog, with no inserts, appended to the error log.
void logCatalogMessage(int msgNo)
{
    // A message that the catalog cannot deliver is dropped, since text is logged only after
    // nlMessage has returned 0.
    char text[NL_MSG_BUFFER_SIZE];
    if (nlMessage((u32)msgNo, text) == 0)
        LogMsg(text);
}

// The session's password field is terminated whatever a callback wrote.
void terminatePassword(SessionObject* sess) { sess->sessGetPasswordAddr(sess)[SESS_PASSWORD_SIZE - 1] = '\0'; }

// Asks the login callback (request) for a new password into next, a buffer of
// LOGIN_TEXT_SIZE bytes, which comes back terminated. The callback's rc; on
// failure next is wiped.
int askNewPassword(SessionObject* sess, u16 request, const char* node, char* next)
{
    // The record lends the callback two live buffers: the session's own password field and the
    // caller's next. Both may be rewritten, which is why both are terminated after the call and
    // before the result is looked at.
    LoginPasswordChangeRecord rec{};
    rec.nodeName = node;
    rec.current = sess->sessGetPasswordAddr(sess);
    rec.newPassword = next;
    rec.newPasswordCapacity = LOGIN_TEXT_CAPACITY;
    int rc = gsLoginCallback(request, &rec);
    terminatePassword(sess);
    next[LOGIN_TEXT_SIZE - 1] = '\0';
    // Callers can return straight away on failure, because the refused or half-entered password is
    // already gone from their buffer.
    if (rc != 0)
        utWipe(next, LOGIN_TEXT_SIZE);
    return rc;
}

// Sets the sign-on kind for a password update (3 for node kinds, 8 for
// administrative ones) and returns the kind it replaced.
u8 setUpdateKind(SessionObject* sess)
{
    // The old kind is read before it is overwritten. Callers must put the returned value back when
    // the update ends, on the failure paths too, or later sign-ons would still go out as password
    // updates.
    u8 kind = signOnKind(sess);
    sess->sessSetUint8(sess, SESS_SIGNON_KIND, adminKind(kind) ? SIGNON_KIND_ADMIN_UPDATE : SIGNON_KIND_NODE_UPDATE);
    return kind;
}

// Copies the connection settings from the options into the session. Callers run it just before
// sessInit, and after any callback that may have changed opts->machineName, so that the session
// starts with the final node name.
void fillStartUp(SessionObject* sess, optionBlock* opts)
{
    sess->sessFillSCBstartUp(sess, opts->tcpServerAddr, (u32)opts->tcpPortNum, opts->machineName,
                             (u16)(opts->commMethod & 0xFFFF), opts->useExtendedDataVerb ? 1u : 0u, opts->language);
}

// The node's policy set through the session's policy object; a session
// without one has nothing to query.
int policyQuery(SessionObject* sess)
{
    PolicyObject* policy = sess->sessGetPolicy(sess);
    if (policy == nullptr)
        return 0;
    return policy->psqSendQuery(policy, sess, sess->sessGetString(sess, SESS_ACCESS_NODE));
}

// Turns the session's policy queries off and on around the reopen loop. A session without a policy
// object is left as it is, so the two calls can be made without a test.
void policyQuerySwitch(SessionObject* sess, bool on)
{
    PolicyObject* policy = sess->sessGetPolicy(sess);
    if (policy == nullptr)
        return;
    if (on)
        policy->psqEnableQuery(policy);
    else
        policy->psqDisableQuery(policy);
}

// ---- Clock of the reopen loop ----

u64 nowMs()
{
    // The monotonic clock is used so that setting the system time during a reopen neither shortens
    // nor stretches the deadline. Seconds and nanoseconds are joined into milliseconds: 5 s and
    // 250000000 ns give 5250.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000u + (u64)ts.tv_nsec / 1000000u;
}

void sleepOneSecond()
{
    // The normal second goes through psSuspendCPU; only a changed length takes the nanosleep path
    // below.
    if (g_reopenSecondMs == 1000) {
        psSuspendCPU(1);
        return;
    }
    // Splits the milliseconds into whole seconds and a rest in nanoseconds: 1500 gives 1 s and
    // 500000000 ns, which keeps the rest below the one second that nanosleep accepts.
    timespec req{(time_t)(g_reopenSecondMs / 1000), (long)(g_reopenSecondMs % 1000) * 1000000L};
    // nanosleep writes the time still left back into req, so a signal only interrupts the wait and
    // the next turn sleeps the remainder. A stop request ends the wait early.
    while (nanosleep(&req, &req) == -1 && errno == EINTR && !kxStopRequested()) {
    }
}

} // namespace

// Returns the former length so that a caller can restore it later. A value of 0 sets the normal
// 1000 ms again instead of making the reopen loop spin.
u32 scSetReopenTestSecond(u32 milliseconds)
{
    u32 before = g_reopenSecondMs;
    g_reopenSecondMs = milliseconds > 0 ? milliseconds : 1000;
    return before;
}

// ---- Small operations ----

int Logoff(SessionObject* sess) { return sess->sessClose(sess); }

int Disconnect(SessionObject* sess) { return sess->sessTerminate(sess); }

// Returns 1 only when the session is signed on and a Ping exchange has just succeeded, so a call
// costs a round trip to the server. It may also close the session, and callers must not assume
// that its state is unchanged after a 0.
int IsConnected(SessionObject* sess)
{
    if (!sess->sessIsSignedOn(sess))
        return 0;
    if (cuPing(sess) == 0)
        return 1;
    // A Ping answered with another verb leaves the stream out of step: the
    // session is closed so that the next log-on starts afresh.
    if (sess->sessIsSignedOn(sess)) {
        // The signed-on state is tested a second time because the failed Ping may already have
        // changed it. The error flag must be set before Logoff, which then does not try to send
        // SignOff into the broken stream.
        sess->sessSetUint8(sess, SESS_ERROR, 1);
        Logoff(sess);
    }
    return 0;
}

void ConnectionInfo(SessionObject* sess)
{
    // rec.text holds only pointers, so these buffers live at function level: they must outlast the
    // branch that fills them and stay valid until the callback has returned.
    char level[NL_MSG_BUFFER_SIZE], authDate[NL_MSG_BUFFER_SIZE], backupDel[NL_MSG_BUFFER_SIZE],
        archiveDel[NL_MSG_BUFFER_SIZE];
    LoginConnInfoRecord rec{};
    if (!sess->sessIsSignedOn(sess)) {
        // Without a sign-on the first text says so and texts 1 to 5 are empty. Texts 6 to 9 are
        // the session's own names and are filled in either case, so the callback gets ten non-null
        // pointers.
        rec.text[0] = NOT_CONNECTED;
        for (int i = 1; i < 6; ++i)
            rec.text[i] = "";
    } else {
        u16 v = 0, r = 0, l = 0, s = 0;
        sess->sessGetServerLevel(sess, &v, &r, &l, &s);
        nlMessage(MSG_CONN_LEVEL, level, (int)v, (int)r, (int)l, (int)s);
        nfDate d = sess->sessGetDate(sess, SESS_AUTH_DATE);
        char dateText[DATE_TEXT_SIZE] = {}, timeText[DATE_TEXT_SIZE] = {};
        dateFmt(&d, dateText, timeText);
        nlMessage(MSG_CONN_AUTH_DATE, authDate, dateText, timeText);
        if (sess->sessGetUint8(sess, SESS_BACKUP_DELETE) == 1)
            nlMessage(MSG_CONN_YES, backupDel);
        else
            nlMessage(MSG_CONN_NO, backupDel);
        if (sess->sessGetUint8(sess, SESS_ARCHIVE_DELETE) == 1)
            nlMessage(MSG_CONN_YES, archiveDel);
        else
            nlMessage(MSG_CONN_NO, archiveDel);
        rec.text[0] = textOr(sess->sessGetString(sess, SESS_SERVER_NAME));
        rec.text[1] = textOr(sess->sessGetString(sess, SESS_SERVER_INFO));
        rec.text[2] = level;
        rec.text[3] = authDate;
        rec.text[4] = backupDel;
        rec.text[5] = archiveDel;
    }
    rec.text[6] = nodeName(sess);
    rec.text[7] = textOr(sess->sessGetString(sess, SESS_OWNER));
    rec.text[8] = textOr(sess->sessGetString(sess, SESS_ACCESS_NODE));
    rec.text[9] = textOr(sess->sessGetString(sess, SESS_ACCESS_OWNER));
    gsLoginCallback(LOGIN_REQ_CONNECTION_INFO, &rec);
}

// Opens the connection and runs the whole negotiation through the session's NegotiateSession
// pointer. It does not handle refusals such as an expired password; Logon and the password flows
// interpret the code. Some of those flows call it again themselves, after changing the sign-on
// kind or the password.
int OpenSess(SessionObject* sess)
{
    int rc = sess->sessOpen(sess);
    if (rc == 0)
        rc = sess->NegotiateSession(sess);
    // An empty access owner falls back to the session's owner. This is done whether or not the
    // open succeeded, and an access owner that is already set is kept.
    const char* accessOwner = sess->sessGetString(sess, SESS_ACCESS_OWNER);
    if (accessOwner == nullptr || accessOwner[0] == '\0')
        sess->sessSetString(sess, SESS_ACCESS_OWNER, textOr(sess->sessGetString(sess, SESS_OWNER)));
    return rc;
}

int GetPassword(SessionObject* sess)
{
    // A password already in the field is used as it is, so the user is asked only after the field
    // has been cleared. This is how a retry after a refused password comes to prompt again.
    char* field = sess->sessGetPasswordAddr(sess);
    if (field[0] != '\0')
        return 0;
    LoginPasswordRecord rec{};
    rec.nodeName = nodeName(sess);
    rec.password = field;
    rec.passwordCapacity = LOGIN_TEXT_CAPACITY;
    rec.clientUse = sess->sessGetClientUseP(sess);
    int rc = gsLoginCallback(LOGIN_REQ_PASSWORD, &rec);
    terminatePassword(sess);
    // Stored upper-cased, as every other way into the field stores it.
    if (rc == 0) {
        NlsInfoObject* nls = nlsInfo();
        if (nls != nullptr && nls->NlsStrUpper != nullptr)
            nls->NlsStrUpper(field);
        else
            StrUpper(field);
    }
    return rc;
}

// ---- CheckSession ----

int CheckSession(SessionObject* sess, u32 full)
{
    // A session that fails the Ping is logged on again from here, so the caller gets either a
    // working session or the log-on's error code.
    if (!IsConnected(sess)) {
        if (int rc = Logon(sess))
            return rc;
    }
    int rc = 0;
    // Options are queried from the server only for a full check, on a server with the enhanced
    // functions, and for a node sign-on. The options set earlier by the server are released first,
    // so that values the server no longer sends do not linger.
    if (sess->sessTestFuncMap(sess, FUNC_BIT_ENHANCED) && !adminKind(signOnKind(sess)) && full == 1) {
        if (optionObjectP != nullptr)
            optionObjectP->optTypeFreeOptions(optionObjectP, OPT_SRC_SERVER | OPT_SRC_SRVFRCE);
        rc = optSendQuery(sess);
        // No matching option set on the server is a normal outcome and counts as success.
        if (rc == RC_ABORT_NO_MATCH) {
            if (Trace[TR_CONFIG])
                trPrintf(TR_POS, "checkSession(): optSendQuery(): RC_ABORT_NO_MATCH\n");
            rc = 0;
        } else if (rc != 0) {
            trLogPrintf(TR_POS, TR_CONFIG, "checkSession(): optSendQuery(): reasoncode = %d \n", rc);
        }
    }
    if (Trace[TR_CONFIG] && optionObjectP != nullptr)
        optionObjectP->optDisplay(optionObjectP);
    if (full != 1)
        return rc;
    // A full check ends with the policy set. If that cannot be had, the session is closed, so that
    // a failed check does not leave a signed-on session without its policies.
    rc = policyQuery(sess);
    if (rc != 0)
        Logoff(sess);
    return rc;
}

// ---- Logon ----

int Logon(SessionObject* sess)
{
    optionBlock* opts = sess->sessGetOptions(sess);
    if (opts == nullptr)
        return RC_INVALID_PARM;
    u32 ct = ctCLBackup;
    if (int rc = clientType(&ct))
        return rc;

    // Only a session that was not yet set up asks the callback for node name and password and runs
    // sessInit. A later Logon on the same session skips this block and reuses what the session
    // holds.
    if (sess->sessIsUninit(sess)) {
        char password[LOGIN_TEXT_SIZE];
        // The callback works on a local copy, so what is typed does not overwrite the options' own
        // password. For a SIGNON_KIND_ADMIN session of the ctGUIAdmin client the copy starts empty
        // and the stored password is not offered.
        copyText(password, opts->curVerifier);
        if (signOnKind(sess) == SIGNON_KIND_ADMIN && ct == ctGUIAdmin)
            password[0] = '\0';
        LoginLogonRecord rec{};
        rec.nodeName = opts->machineName;
        rec.nodeNameCapacity = LOGIN_TEXT_CAPACITY;
        rec.password = password;
        rec.passwordCapacity = LOGIN_TEXT_CAPACITY;
        rec.mayPrompt = opts->passwordAccess == 0 ? 1 : 0;
        rec.clientUse = sess->sessGetClientUseP(sess);
        int quit = gsLoginCallback(LOGIN_REQ_LOGON, &rec);
        // The callback may have rewritten both buffers, so both are terminated before anything
        // reads them as strings.
        password[LOGIN_TEXT_SIZE - 1] = '\0';
        opts->machineName[sizeof opts->machineName - 1] = '\0';
        if (quit == LOGIN_RC_QUIT) {
            utWipe(password, sizeof password);
            return LOGIN_RC_QUIT;
        }
        // With passwordAccess other than 0 the password is not taken from this dialog: the
        // callback was told not to prompt, and whatever the buffer holds is wiped without reaching
        // the session.
        if (opts->passwordAccess == 0 && password[0] != '\0')
            sess->sessSetPassword(sess, password);
        utWipe(password, sizeof password);
        fillStartUp(sess, opts);
        if (int rc = sess->sessInit(sess))
            return rc;
    }
    loginMessage(sess, LOGIN_MSG_OPENING);

    // The answer is kept in a variable because the password file may be deleted inside the loop.
    // psExtPEnable and psExtPDisable must stay paired, so nothing between them may return; every
    // exit from the loop goes through the block after it.
    bool file = hasPasswordFile(sess);
    if (file)
        psExtPEnable();
    int rc = 0;
    int failures = 0;
    // One turn is one open of the session. A turn is repeated only when again is set, and failures
    // limits the turns: with LOGON_MAX_FAILURES at 3, a third refusal raises the count to 3 and
    // ends the loop with the last code. A break inside the switch leaves only the switch.
    for (;;) {
        bool again = false;
        rc = OpenSess(sess);
        switch (rc) {
        case RC_PASSWORD_EXPIRED:
            // The result of the whole change replaces the expired code. PasswordExpired has signed
            // on again by itself when it returns 0, so no further turn is needed.
            rc = PasswordExpired(sess);
            break;
        case RC_OPEN_REGISTRATION:
            // Administrative sessions do not register themselves: the callback may supply other
            // values, and a nonzero answer leads to another turn. Node sessions register only when
            // SESS_REGISTRATION is 1, and not for the three client types excluded below, which get
            // RC_OPEN_REGISTRATION back.
            if (adminKind(signOnKind(sess))) {
                LoginOpenRegRecord rec{};
                rec.nodeName = nodeName(sess);
                rec.password = sess->sessGetPasswordAddr(sess);
                rec.passwordCapacity = LOGIN_TEXT_CAPACITY;
                if (gsLoginCallback(LOGIN_REQ_OPEN_REGISTRATION, &rec) != 0) {
                    terminatePassword(sess);
                    sess->sessSetString(sess, SESS_NODE_NAME, opts->machineName);
                    again = true;
                }
            } else if (sess->sessGetUint8(sess, SESS_REGISTRATION) == 1 && ct != ctCLAPI && ct != ctDICAD &&
                       ct != ctDIAGENT) {
                rc = OpenRegistration(sess);
            }
            break;
        case RC_BAD_PASSWORD:
            // The refused password must leave the session first; GetPassword returns a filled
            // field unchanged, and the same password would be sent again.
            sess->sessClearPassword(sess);
            // A refused password from the file makes the file useless, so it is deleted. If
            // psGetpswdA allows it, one more open follows at once; again stays false, so this path
            // does not loop. Without a file the user is told and may try again, unless the session
            // forbids retries.
            if (file) {
                psDeletePasswordFile(sess);
                if (psGetpswdA())
                    rc = OpenSess(sess);
                else
                    loginMessage(sess, LOGIN_MSG_WRONG_PASSWORD);
            } else {
                loginMessage(sess, LOGIN_MSG_WRONG_PASSWORD);
                again = !sess->sessGetBool(sess, SESS_NO_PASSWORD_RETRY);
            }
            break;
        default:
            break;
        }
        if (!again || ++failures >= LOGON_MAX_FAILURES)
            break;
    }
    if (file) {
        psExtPDisable();
        if (Trace[TR_TRUSTED])
            trPrintf(TR_POS, "Eff uid after disable = %d, rc=%d. \n", (int)geteuid(), rc);
    }
    // Any remaining error closes the session, so Logon leaves it either signed on with 0 or logged
    // off with the error.
    if (rc != 0) {
        Logoff(sess);
        return rc;
    }
    LoginLoggedOnRecord rec{};
    rec.first = 1;
    rec.serverName = textOr(sess->sessGetString(sess, SESS_SERVER_NAME));
    rec.serverText = textOr(sess->sessGetString(sess, SESS_SERVER_INFO));
    sess->sessGetServerLevel(sess, &rec.version, &rec.release, &rec.level, &rec.sublevel);
    rec.compression = sess->sessGetUint8(sess, SESS_COMPRESSION);
    rec.serverDate = sess->sessGetDate(sess, SESS_SERVER_DATE);
    rec.authDate = sess->sessGetDate(sess, SESS_AUTH_DATE);
    gsLoginCallback(LOGIN_REQ_LOGGED_ON, &rec);
    return 0;
}

// ---- Negotiation ----

int NegotiateSession(SessionObject* sess)
{
    // The three steps depend on this order: identify, sign on, then authenticate. Each step logs
    // its own failure and calls Logoff before it returns, so the first error can simply be passed
    // up.
    if (int rc = scIdentifyTheSession(sess))
        return rc;
    if (int rc = scSignOnTheSession(sess))
        return rc;
    return scAuthenticateTheSession(sess);
}

int scIdentifyTheSession(SessionObject* sess)
{
    int rc = cuIdentify(sess);
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_IDENTIFY_FAILED, rc);
        Logoff(sess);
        return rc;
    }
    rc = cuIdentifyResp(sess);
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_IDENTIFYRESP_FAILED, rc);
        Logoff(sess);
    }
    return rc;
}

namespace {

// A refused or failed step of the sign-on after the server's answer: the
// error flag keeps the close from sending SignOff into a broken exchange.
int signOnAnswerFailed(SessionObject* sess, int rc)
{
    trNlsLogPrintf(TR_POS, TR_SESSION, MSG_SIGNONRESP_FAILED, rc);
    sess->sessSetUint8(sess, SESS_ERROR, 1);
    Logoff(sess);
    return rc;
}

} // namespace

int scSignOnTheSession(SessionObject* sess)
{
    // Extended verbs stay on only if the function map has the bit for them; otherwise the
    // session's setting is cleared before the sign-on is sent, and the session goes on without
    // them.
    if (!sess->sessTestFuncMap(sess, FUNC_BIT_EXTENDED_VERBS) && sess->sessGetBool(sess, SESS_EXTENDED_VERBS)) {
        trNlsTracePoint(TR_POS, TR_SESSION, MSG_NO_EXTENDED_VERBS);
        sess->sessSetBool(sess, SESS_EXTENDED_VERBS, 0);
    }
    pswdFAddserverName(sess);
    int rc = cuSignOn(sess);
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_SIGNON_FAILED, rc);
        Logoff(sess);
        return rc;
    }
    // For a node session with the enhanced functions two sign-on verbs go out before any answer is
    // read. The answers are then taken in a fixed order, the enhanced one first and the plain one
    // last; reading them the other way round would mismatch the verbs in the stream.
    if (sess->sessGetUint8(sess, SESS_SESSION_TYPE) == SESS_TYPE_NODE &&
        sess->sessTestFuncMap(sess, FUNC_BIT_ENHANCED)) {
        rc = cuSignOnEnhanced(sess);
        if (rc != 0) {
            trNlsLogPrintf(TR_POS, TR_SESSION, MSG_SIGNON_FAILED, rc);
            Logoff(sess);
            return rc;
        }
        if ((rc = cuSignOnEResp(sess)) != 0)
            return signOnAnswerFailed(sess, rc);
    }
    if ((rc = cuSignOnResp(sess)) != 0)
        return signOnAnswerFailed(sess, rc);
    return 0;
}

int scAuthenticateTheSession(SessionObject* sess)
{
    // A registering sign-on has no password exchange, and no result verb is read for it.
    if (signOnKind(sess) == SIGNON_KIND_OPEN_REG)
        return 0;
    u8 auth = sess->sessGetUint8(sess, SESS_AUTH_REQUIRED);
    if (auth == AUTH_KIND_NONE) {
        trNlsTracePoint(TR_POS, TR_SESSION, MSG_NO_AUTHENTICATION);
        sess->sessSetUint8(sess, SESS_AUTHENTICATED, 0);
    } else if (auth == AUTH_KIND_EXCHANGE) {
        static const u8 noKey[SESS_KEY_SIZE] = {};
        sess->sessSetSessKey(sess, noKey);
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_AUTHENTICATING);
        int rc = Authenticate(sess);
        // A mismatch found by Authenticate comes with the error flag set, after the last answer
        // was sent, so the server's result is still read before the close. An empty password also
        // gives RC_BAD_PASSWORD, but nothing has been sent then and that path does not set the
        // flag.
        if (rc == RC_BAD_PASSWORD && sess->sessGetUint8(sess, SESS_ERROR))
            cuGetAuthResult(sess);
        if (rc != 0) {
            trNlsLogPrintf(TR_POS, TR_SESSION, MSG_AUTH_FAILED, rc);
            Logoff(sess);
            return rc;
        }
    } else {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_AUTH_KIND_UNKNOWN, (int)auth);
        Logoff(sess);
        return RC_PROTOCOL_ERROR;
    }
    // Both accepted kinds end here. The server sends its result even when no authentication was
    // required, and it must be read to keep the stream in step.
    int rc = cuGetAuthResult(sess);
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_SESSION, MSG_AUTHRESULT_FAILED, rc);
        Logoff(sess);
    }
    return rc;
}

int Authenticate(SessionObject* sess)
{
    trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_AUTH_SENDING);
    int rc = sess->GetPassword(sess);
    if (rc != 0)
        return rc;
    // The copy must be taken before pswdFCleanUp, which may clear the session's field. From here
    // on the exchange works only with this local buffer.
    char password[LOGIN_TEXT_SIZE];
    copyText(password, sess->sessGetPasswordAddr(sess));
    // Writes a password marked for the file and clears one read from it.
    pswdFCleanUp(sess);
    u32 length = (u32)std::strlen(password);
    if (length == 0)
        return RC_BAD_PASSWORD; // nothing the server could accept
    CryptObj* crypt = new_CryptObj();
    if (crypt == nullptr) {
        utWipe(password, sizeof password);
        return RC_NO_MEMORY;
    }
    NlsInfoObject* nls = nlsInfo();
    if (nls != nullptr && nls->NlsStrUpper != nullptr)
        nls->NlsStrUpper(password);
    else
        StrUpper(password);
    // Upper-casing comes first, while the text is still in the local code set; the conversion then
    // changes the same length bytes in place to the server's code set. The key is derived from the
    // converted bytes, so swapping the two steps would give a different key.
    Cvt2ServerCS(sess->sessGetUint8(sess, SESS_SERVER_CODESET), reinterpret_cast<u8*>(password), length);

    u8 passwordKey[DES_KEY_SIZE], sessionKey[DES_KEY_SIZE], challenge[DES_KEY_SIZE];
    u8 block[2 * DES_BLOCK_SIZE], answer[DES_BLOCK_SIZE];
    u8* verb = sess->sessGetBufferP(sess);
    const u8* iv = desFixedIV.b;
    // The loop runs once. It exists so that each failure can break to the common wiping and the
    // release of crypt below; a return inside it would leave keys in memory.
    do {
        rc = crypt->desUtEncKey(crypt, password, length, passwordKey);
        utWipe(password, sizeof password);
        if (rc != 0)
            break;
        if ((rc = crypt->desUtRandKey(crypt, sessionKey)) != 0)
            break;
        sess->sessSetSessKey(sess, sessionKey);
        if ((rc = crypt->desUtRandKey(crypt, challenge)) != 0)
            break;

        // The first message is one block of two halves, the new session key and then the client's
        // challenge, enciphered under the key made from the password. Only a server that knows the
        // password can recover the session key and answer with it.
        std::memcpy(block, sessionKey, DES_KEY_SIZE);
        std::memcpy(block + DES_KEY_SIZE, challenge, DES_KEY_SIZE);
        crypt->desCipherData(crypt, DES_ENCIPHER, passwordKey, iv, block, sizeof block);
        if ((rc = cuSignOnAuth(sess, block, sizeof block)) != 0) {
            trNlsLogPrintf(TR_POS, TR_SESSION, MSG_AUTH_SEND_FAILED, rc);
            trNlsLogPrintf(TR_POS, TR_SESSION, MSG_AUTH_SEND_FAILED_END);
            break;
        }
        if ((rc = sess->sessRecvVerb(sess, verb)) != 0) {
            trNlsLogPrintf(TR_POS, TR_SESSION, MSG_AUTH_RECV_FAILED, rc);
            break;
        }
        VerbReader r;
        const u8* data = nullptr;
        u16 dataLen = 0;
        // The tests run from left to right and each needs the one before: verb code, then the
        // header and fixed part, then the variable field. data and dataLen are used only after all
        // of them have passed, and a field shorter than the two-part block is refused.
        if (verb[offsetof(VerbHeader, verbCode)] != VB_SIGNON_AUTH ||
            vrOpen(&r, verb, sessGetVerbBufferSize(sess), SOA_FIXED_LEN) != 0 ||
            vrGetVarField(&r, &data, &dataLen) != 0 || dataLen < sizeof block) {
            trNlsLogPrintf(TR_POS, TR_SESSION, MSG_AUTH_WRONG_VERB, (int)GetTwo(verb));
            rc = RC_PROTOCOL_ERROR;
            break;
        }
        // data was set by the verb reader, so the bytes are copied out before they are wiped
        // there. Later steps use only block.
        std::memcpy(block, data, sizeof block);
        utWipe(const_cast<u8*>(data), dataLen);
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_AUTH_RECEIVED);
        // The server's answer: the echoed challenge, then its own.
        crypt->desCipherData(crypt, DES_DECIPHER, sessionKey, iv, block, sizeof block);
        // The second half of the deciphered answer is the server's challenge. It is enciphered
        // again under the session key and sent back, which proves to the server that this side
        // holds that key.
        std::memcpy(answer, block + DES_KEY_SIZE, DES_BLOCK_SIZE);
        crypt->desCipherData(crypt, DES_ENCIPHER, sessionKey, iv, answer, sizeof answer);
        if ((rc = cuSignOnAuth(sess, answer, sizeof answer)) != 0) {
            trNlsLogPrintf(TR_POS, TR_SESSION, MSG_AUTH_ANSWER_FAILED, rc);
            trNlsLogPrintf(TR_POS, TR_SESSION, MSG_AUTH_ANSWER_FAILED_END);
            break;
        }
        trNlsTracePoint(TR_POS, TR_VERBINFO, MSG_AUTH_ANSWERED);
        // The first half must equal the challenge sent earlier. A difference means that the server
        // could not decipher the first message with the same password key, so it is reported as a
        // bad password.
        if (std::memcmp(block, challenge, DES_KEY_SIZE) == 0) {
            sess->sessSetUint8(sess, SESS_AUTHENTICATED, 1);
            rc = 0;
        } else {
            trNlsTracePoint(TR_POS, TR_SESSION, MSG_AUTH_MISMATCH);
            sess->sessSetUint8(sess, SESS_ERROR, 1);
            rc = RC_BAD_PASSWORD;
        }
    } while (false);
    utWipe(password, sizeof password);
    utWipe(passwordKey, sizeof passwordKey);
    utWipe(sessionKey, sizeof sessionKey);
    utWipe(challenge, sizeof challenge);
    utWipe(block, sizeof block);
    utWipe(answer, sizeof answer);
    delete_CryptObj(crypt);
    return rc;
}

// ---- Password change ----

int NewPassword(SessionObject* sess, char* oldPassword, char* newPassword)
{
    // Changes the password in a separate sign-on of the update kind, closes that one, and then
    // logs on normally with whatever password the session holds. The callback may replace the
    // newPassword given by the caller, which only fills the buffer beforehand.
    optionBlock* opts = sess->sessGetOptions(sess);
    if (opts == nullptr)
        return RC_INVALID_PARM;
    u32 ct = ctCLBackup;
    if (int rc = clientType(&ct))
        return rc;
    if (!psGetpswdA() && !opts->virtualMachine) {
        loginMessage(sess, LOGIN_MSG_MAY_NOT_CHANGE);
        return RC_BAD_PASSWORD;
    }
    if (oldPassword == nullptr || oldPassword[0] == '\0')
        sess->sessClearPassword(sess);
    else
        sess->sessSetPassword(sess, oldPassword);
    char next[LOGIN_TEXT_SIZE];
    copyText(next, newPassword);

    // A session not yet set up has no node name: it signs on as the options'.
    const char* node = nodeName(sess)[0] != '\0' ? nodeName(sess) : opts->machineName;
    int rc = askNewPassword(sess, LOGIN_REQ_NEW_PASSWORD, node, next);
    if (rc != 0)
        return rc;

    // Any running session is closed before the kind is changed, because the kind takes effect at
    // the next sign-on.
    Logoff(sess);
    u8 kind = setUpdateKind(sess);
    if (sess->sessIsUninit(sess)) {
        // A session that has not been through Logon gets the standard password prompt and its
        // start-up values here; OpenSess needs both.
        sess->GetPassword = GetPassword;
        fillStartUp(sess, opts);
        if ((rc = sess->sessInit(sess)) != 0) {
            sess->sessSetUint8(sess, SESS_SIGNON_KIND, kind);
            utWipe(next, sizeof next);
            return rc;
        }
    }
    int changeRc = OpenSess(sess);
    if (changeRc == 0)
        changeRc = cuUpdVerifier(sess, next);
    if (changeRc == 0) {
        // The new password must be in the session before it is marked for the file, because
        // pswdFCleanUp writes what the session holds. A failed write is only reported: the server
        // has already taken the new password, so the change itself stands.
        sess->sessSetPassword(sess, next);
        pswdFIsetWritePswd(sess->sessGetpswdFIp(sess));
        if (pswdFCleanUp(sess) == -1) {
            char* file = nullptr;
            pswdFGetPswdFileName(sess, &file);
            loginMessage(sess, LOGIN_MSG_FILE_NOT_WRITTEN, file);
        }
        loginMessage(sess, LOGIN_MSG_CHANGED);
        if (sess->sessGetUint8(sess, SESS_AUTH_REQUIRED) == AUTH_KIND_NONE)
            loginMessage(sess, LOGIN_MSG_CHANGED_NO_AUTH);
    } else {
        sess->sessClearPassword(sess);
        loginMessage(sess, LOGIN_MSG_CHANGE_FAILED);
    }
    utWipe(next, sizeof next);
    // The update sign-on is closed and the old kind restored before Logon, in this order, so that
    // the following session is an ordinary one.
    Logoff(sess);
    sess->sessSetUint8(sess, SESS_SIGNON_KIND, kind);
    rc = Logon(sess);
    // A change that failed is reported as failed, whatever the log-on after it gave.
    if (changeRc != 0)
        return ct == ctCLAPI || ct == ctDIAGENT ? RC_BAD_PASSWORD : changeRc;
    return rc;
}

// ---- Expired password ----

int PasswordExpired(SessionObject* sess)
{
    // With a password file a new password is generated without asking; otherwise the user is
    // prompted. Both ways leave the new password in the session and the original sign-on kind
    // restored.
    int rc = hasPasswordFile(sess) ? sess->PasswordExpiredGenerate(sess) : PasswordExpiredPrompt(sess);
    if (rc != 0) {
        loginMessage(sess, LOGIN_MSG_CHANGE_FAILED);
        return rc;
    }
    loginMessage(sess, LOGIN_MSG_CHANGED);
    // The session that changed the password was signed on with the update kind. It is closed and
    // opened again so that the caller gets a session of its normal kind, signed on with the new
    // password.
    Logoff(sess);
    return OpenSess(sess);
}

int PasswordExpiredGenerate(SessionObject* sess)
{
    u8 kind = signOnKind(sess);
    sess->sessSetUint8(sess, SESS_SIGNON_KIND, SIGNON_KIND_NODE_UPDATE);
    int rc = OpenSess(sess);
    if (rc != 0) {
        // Only a password the server refused goes: a lost connection or a
        // server that is down must not destroy the node's only copy.
        if (rc == RC_BAD_PASSWORD) {
            sess->sessClearPassword(sess);
            psDeletePasswordFile(sess);
        }
        sess->sessSetUint8(sess, SESS_SIGNON_KIND, kind);
        return rc;
    }
    char next[PSWD_GEN_LEN + 1] = {};
    if ((rc = pswdFGeneratePswd(next)) == 0)
        rc = pswdFGetPassword(sess);
    // The new password is on the disk, synced, before the server hears of
    // it, and takes the file's place only once the server has taken it: no
    // end of this process in between leaves a server password that no file
    // holds.
    PswdPendingFile pending;
    // The steps form a chain in which each runs only if rc is still 0. A temporary file that
    // cannot be written stops the change before the server is told, so the old password remains
    // valid on both sides.
    if (rc == 0 && (rc = psWritePswdTemp(sess, next, &pending)) != 0) {
        char* file = nullptr;
        pswdFGetPswdFileName(sess, &file);
        loginMessage(sess, LOGIN_MSG_FILE_NOT_WRITTEN, file);
    } else if (rc == 0) {
        rc = cuUpdVerifier(sess, next);
        if (rc != 0) {
            // The server refused the change, so the pending file is dropped and the existing one
            // stays in place.
            psDropPswdTemp(&pending);
        } else if (psCommitPswdTemp(&pending) != 0) {
            char* file = nullptr;
            pswdFGetPswdFileName(sess, &file);
            loginMessage(sess, LOGIN_MSG_FILE_NOT_WRITTEN, file);
        }
    }
    if (rc == 0) {
        // The new password stays in the session until the next sign-on has
        // used it, so a rename that failed does not lose it.
        sess->sessSetPassword(sess, next);
        // Clearing this mark keeps pswdFCleanUp from treating the new password as one read from
        // the file and clearing it; the open that follows in PasswordExpired needs it.
        sess->sessSetBool(sess, SESS_PASSWORD_FROM_FILE, 0);
        pswdFI* fi = sess->sessGetpswdFIp(sess);
        pswdFIsetMailPswd(fi);
        pswdFCleanUp(sess);
    }
    utWipe(next, sizeof next);
    sess->sessSetUint8(sess, SESS_SIGNON_KIND, kind);
    return rc;
}

int PasswordExpiredPrompt(SessionObject* sess)
{
    u32 ct = ctCLBackup;
    if (int rc = clientType(&ct))
        return rc;
    // The ctCLAPI client is exempt from the psGetpswdA test. For the others a refusal comes before
    // any prompt.
    if (ct != ctCLAPI && !psGetpswdA()) {
        nlfprintf(stderr, MSG_MAY_NOT_CHANGE_EXPIRED);
        return RC_BAD_PASSWORD;
    }
    char next[LOGIN_TEXT_SIZE] = {};
    int rc = askNewPassword(sess, LOGIN_REQ_PASSWORD_EXPIRED, nodeName(sess), next);
    if (rc != 0)
        return rc;
    u8 kind = setUpdateKind(sess);
    // The update sign-on still uses the old password in the session. The new one replaces it only
    // after the server has accepted it, so a failed change leaves the session's password as it
    // was.
    rc = OpenSess(sess);
    if (rc == 0)
        rc = cuUpdVerifier(sess, next);
    if (rc == 0)
        sess->sessSetPassword(sess, next);
    utWipe(next, sizeof next);
    sess->sessSetUint8(sess, SESS_SIGNON_KIND, kind);
    return rc;
}

// ---- Open registration ----

int OpenRegistration(SessionObject* sess)
{
    if (!psGetpswdA()) {
        loginMessage(sess, LOGIN_MSG_MAY_NOT_REGISTER);
        return RC_OPEN_REGISTRATION;
    }
    char contact[LOGIN_CONTACT_SIZE] = {};
    LoginOpenRegRecord rec{};
    rec.nodeName = nodeName(sess);
    rec.password = sess->sessGetPasswordAddr(sess);
    rec.passwordCapacity = LOGIN_TEXT_CAPACITY;
    rec.contact = contact;
    rec.contactCapacity = LOGIN_CONTACT_CAPACITY;
    // Only LOGIN_RC_QUIT gives up the registration, and then the connection is ended as well. Any
    // other answer goes on with the password and contact now in the buffers.
    int rc = gsLoginCallback(LOGIN_REQ_OPEN_REGISTRATION, &rec);
    terminatePassword(sess);
    contact[LOGIN_CONTACT_SIZE - 1] = '\0';
    if (rc == LOGIN_RC_QUIT) {
        Logoff(sess);
        Disconnect(sess);
        return LOGIN_RC_QUIT;
    }
    u8 kind = signOnKind(sess);
    // The registration runs in its own sign-on, for which scAuthenticateTheSession skips the
    // password exchange. The kind is restored on success before the new open, and on failure at
    // the end.
    sess->sessSetUint8(sess, SESS_SIGNON_KIND, SIGNON_KIND_OPEN_REG);
    rc = OpenSess(sess);
    if (rc == 0)
        rc = cuOpenReg(sess, sess->sessGetPasswordAddr(sess), contact);
    if (rc == 0) {
        sess->sessSetUint8(sess, SESS_SIGNON_KIND, kind);
        Logoff(sess);
        // The password goes to the file only after the server has accepted the registration. A
        // failed write is reported, but the node is registered and the sign-on goes ahead.
        pswdFIsetWritePswd(sess->sessGetpswdFIp(sess));
        if (pswdFCleanUp(sess) == -1) {
            char* file = nullptr;
            pswdFGetPswdFileName(sess, &file);
            loginMessage(sess, LOGIN_MSG_FILE_NOT_WRITTEN, file);
        }
        if ((rc = OpenSess(sess)) == 0)
            return 0;
    }
    loginMessage(sess, LOGIN_MSG_REGISTRATION_FAILED);
    sess->sessSetUint8(sess, SESS_SIGNON_KIND, kind);
    Logoff(sess);
    return rc;
}

// ---- Reopen ----

int ReopenSess(SessionObject* sess, ReopenCallback callback, void* callerData)
{
    // Tries to bring back a lost session until it succeeds, the time runs out, the callback stops
    // it, or an error comes that waiting will not cure. A duration of 0 turns reopening off.
    optionBlock* opts = sess->sessGetOptions(sess);
    u32 duration = opts != nullptr ? opts->commRestartDuration : 0;
    if (duration == 0)
        return RC_SESSION_LOST;
    char empty[1] = {'\0'};
    // The callback can decline before anything has changed. Its code is returned unaltered, and
    // the policy queries have not yet been switched off.
    int rc = callback(sess, REOPEN_STAGE_LOST, callerData, empty);
    if (rc != REOPEN_GO_ON)
        return rc;
    bool noLimit = duration == REOPEN_NO_LIMIT;
    logCatalogMessage(MSG_REOPEN_START);
    policyQuerySwitch(sess, false);
    // An interval of 0 would try again without a pause.
    u32 interval = opts->commRestartInterval > 0 ? opts->commRestartInterval : 1;
    u64 secondMs = g_reopenSecondMs;
    // The duration is in minutes: 2 minutes with the normal 1000 ms second gives a deadline 120000
    // ms ahead. Using the same second as the sleep keeps both in proportion when it is shortened.
    // The casts to u64 keep the product from overflowing.
    u64 deadline = nowMs() + (u64)duration * SECONDS_PER_MINUTE * secondMs;
    auto durationOver = [&] { return !noLimit && nowMs() >= deadline; };

    bool reopened = false;
    rc = RC_COMM_FAILED;
    for (;;) {
        bool stopped = false;
        // The wait goes by single seconds so that the callback can show the time left and stop the
        // loop. The deadline can cut the wait short: with a duration of 1 minute and an interval
        // of 90 seconds it ends after about 60, and one last open is still tried.
        for (u32 waited = 0; waited < interval && !durationOver();) {
            sleepOneSecond();
            ++waited;
            u32 left = interval - waited;
            nfDate d{};
            // The time left is shown as hours, minutes and seconds: 3724 seconds become 1, 2 and
            // 4. The hours must fit in one byte and are capped at 255.
            d.hour = (u8)std::min<u32>(left / 3600, 255);
            d.minute = (u8)(left / 60 % 60);
            d.second = (u8)(left % 60);
            char text[NUM_TIME_TEXT_SIZE];
            numFormatNfTimeToString(&d, text);
            int r = callback(sess, REOPEN_STAGE_WAITING, callerData, text);
            if (r != REOPEN_GO_ON) {
                // The callback's code ends the loop whatever its sign, though a negative one still
                // reaches the caller as RC_SESSION_LOST.
                rc = r;
                stopped = true;
                break;
            }
        }
        if (stopped)
            break;
        rc = OpenSess(sess);
        // The connection is back, but the interrupted work may not be resumed. The mark is cleared
        // for later opens, the callback is told, and the new session is closed, so the attempt
        // counts as failed.
        if (rc == 0 && sess->sessGetBool(sess, SESS_NO_RESUME)) {
            sess->sessSetBool(sess, SESS_NO_RESUME, 0);
            callback(sess, REOPEN_STAGE_RESUME_REFUSED, callerData, empty);
            Logoff(sess);
            rc = RC_RESUME_REFUSED;
        } else if (rc == 0 && signOnKind(sess) == SIGNON_KIND_SCHEDULED && sess->reopenHandler != nullptr) {
            // A scheduled session is only reopened once its handler agrees; the handler's code
            // takes the place of the open's result.
            rc = sess->reopenHandler(sess);
        }
        if (rc == 0) {
            reopened = true;
            sess->sessSetUint32(sess, SESS_REOPEN_COUNT, sess->sessGetUint32(sess, SESS_REOPEN_COUNT) + 1);
            break;
        }
        // Negative codes are worth another attempt while time remains. A positive code, such as
        // one from a refusal, ends the loop at once because waiting would not change it.
        if (rc < 0 && !durationOver())
            continue;
        break;
    }
    // Every way out of the loop passes here, so the policy queries are switched on again after a
    // failure too, and before the callback hears the outcome.
    policyQuerySwitch(sess, true);
    if (reopened) {
        callback(sess, REOPEN_STAGE_REOPENED, callerData, empty);
        logCatalogMessage(MSG_REOPEN_DONE);
    } else {
        callback(sess, REOPEN_STAGE_FAILED, callerData, empty);
        logCatalogMessage(MSG_REOPEN_FAILED);
    }
    // Negative codes are folded into RC_SESSION_LOST; 0 and positive codes reach the caller
    // unchanged.
    return rc < 0 ? RC_SESSION_LOST : rc;
}

// ---- Dormant operations ----

int scInitializeTheSession(SessionObject* sess)
{
    // Sets up the session if needed and opens the connection, but stops before the negotiation
    // that OpenSess would run.
    optionBlock* opts = sess->sessGetOptions(sess);
    if (sess->sessIsUninit(sess) && opts != nullptr) {
        fillStartUp(sess, opts);
        if (int rc = sess->sessInit(sess))
            return rc;
    }
    return sess->sessOpen(sess);
}

int scSignOnAsAdmin(SessionObject* sess, char* adminName, u8* password, u16 length)
{
    // Sends the verb and reads its answer. Unlike the steps of the negotiation, a failure here is
    // logged and returned without closing the session, which is left to the caller.
    int rc = cuSignOnAsAdmin(sess, adminName, password, length);
    if (rc != 0) {
        trLogPrintf(TR_POS, TR_SESSION, "scSignOnAsAdmin: Error %d sending SignOnAsAdmin verb to server\n", rc);
        return rc;
    }
    rc = cuSignOnAsAdminResp(sess);
    if (rc != 0)
        trLogPrintf(TR_POS, TR_SESSION, "scSignOnAsAdmin: Error %d receiving SignOnAsAdminResp verb from server\n",
                    rc);
    return rc;
}
