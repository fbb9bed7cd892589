// The session-establishment verbs: builders and readers of Identify and
// IdentifyResp, SignOn, SignOnEnhanced, SignOnEResp and SignOnResp, the
// SignOnAuth exchange and AuthResult, Ping, the administrator sign-on pair,
// and the two password verbs VerUpd (password change) and OpenReg (open
// registration). Each builds its verb in the session's verb buffer and sends
// it through slot 3, or receives the server's verb through slot 2 and moves
// what it carries into session attributes.
//
// This module also owns the masking of the secret fields of these verbs for
// byte dumps (cuMaskVerbStream, cuMaskVerbBody): the transport calls them
// before it dumps verb traffic under the COMMDETAIL and COMMFULL classes.
//
// What this module never does: put a password, a key or a challenge into a
// trace or a log line; read a received field outside the verb.
//
// Results: 0; 136 for a verb out of sequence or one whose fields do not lie
// inside it; 113 for a password or contact text outside its limits (nothing
// sent); 137 when the server refused the authentication; 50 + n for a
// sign-on result n; 102 without memory for the cipher object; the server's
// reason when it aborts the transaction of VerUpd or OpenReg; otherwise the
// session's rc of the failed send or receive (negative: the connection is
// gone), after which the session is already closed.
#pragma once

#include "runtime/bvttypes.h"

struct SessionObject;

// ---- Verb codes ----

constexpr u32 VB_AUTH_RESULT = 17;
constexpr u32 VB_SIGNON_AUTH = 22;
constexpr u32 VB_PING = 24;
constexpr u32 VB_SIGNON = 26;
constexpr u32 VB_SIGNON_ENHANCED = 27;
constexpr u32 VB_SIGNON_RESP = 28;
constexpr u32 VB_IDENTIFY = 29;
constexpr u32 VB_IDENTIFY_RESP = 30;
constexpr u32 VB_SIGNON_E_RESP = 31;
constexpr u32 VB_SIGNON_AS_ADMIN = 39;
constexpr u32 VB_SIGNON_AS_ADMIN_RESP = 40;
constexpr u32 VB_VER_UPD = 218;
constexpr u32 VB_OPEN_REG = 221;

// ---- Layouts (byte offsets from the first header byte) ----

// IdentifyResp.
constexpr u32 IDR_FIXED_LEN = 45;
constexpr u32 IDR_SERVER_BYTE = 4;
constexpr u32 IDR_CODESET = 5;
constexpr u32 IDR_DATE = 6;
constexpr u32 IDR_NAME = 13;
constexpr u32 IDR_TEXT = 17;
constexpr u32 IDR_LEVEL = 21; // four u16: version, release, level, sublevel
constexpr u32 IDR_FUNC_MAP = 29;

// SignOn.
constexpr u32 SON_FIXED_LEN = 42;
constexpr u32 SON_CLIENT_KIND = 4;
constexpr u32 SON_PLATFORM = 5;
constexpr u32 SON_SIGNON_KIND = 9;
constexpr u32 SON_SESSION_TYPE = 10;
constexpr u32 SON_NODE = 11;
constexpr u32 SON_OWNER = 15;
constexpr u32 SON_MODE = 19;
constexpr u32 SON_LANGUAGE = 20;
constexpr u32 SON_CHAR1 = 24;
constexpr u32 SON_CHAR2 = 25;
constexpr u32 SON_FUNC_MAP = 26;
constexpr u8 SON_KIND_NODE = 0x66;
constexpr u8 SON_KIND_ADMIN = 0x67;

// SignOnEnhanced.
constexpr u32 SOE_FIXED_LEN = 33;
constexpr u32 SOE_LEVEL = 4; // four u16
constexpr u32 SOE_DESCRIPTION = 12;
constexpr u32 SOE_CLIENT_KIND = 16;
constexpr u16 SOE_CLIENT_VERSION = 3;
constexpr u16 SOE_CLIENT_RELEASE = 1;
constexpr u16 SOE_CLIENT_LEVEL = 0;
constexpr u16 SOE_CLIENT_SUBLEVEL = 8;
constexpr u8 SOE_CLIENT_KIND_VALUE = 1;

// SignOnEResp.
constexpr u32 SOER_FIXED_LEN = 29;
constexpr u32 SOER_RESULT = 4;
constexpr u32 SOER_EVENTS = 5;
constexpr u32 SOER_TIMEOUT = 9;

// SignOnResp.
constexpr u32 SOR_FIXED_LEN = 18;
constexpr u32 SOR_TEXT = 4;
constexpr u32 SOR_RESULT = 8;
constexpr u32 SOR_REGISTRATION = 9;
constexpr u32 SOR_COMPRESSION = 10;
constexpr u32 SOR_BYTE11 = 11;
constexpr u32 SOR_ARCHIVE_DELETE = 12;
constexpr u32 SOR_BACKUP_DELETE = 13;
constexpr u32 SOR_BYTE14 = 14;
constexpr u32 SOR_AUTH_KIND = 15;
constexpr u32 SOR_MAX_OBJECTS = 16;

// Sign-on results of SignOnEResp and SignOnResp: 0 good, 19 good but the
// server will not resume interrupted work, n otherwise refused (rc 50 + n).
constexpr u8 SIGNON_RESULT_OK = 0;
constexpr u8 SIGNON_RESULT_EXPIRED = 2;
constexpr u8 SIGNON_RESULT_OPEN_REG = 3;
constexpr u8 SIGNON_RESULT_NO_RESUME = 19;
constexpr int SIGNON_RC_BASE = 50;
constexpr int RC_PASSWORD_EXPIRED = SIGNON_RC_BASE + SIGNON_RESULT_EXPIRED; // 52
constexpr int RC_OPEN_REGISTRATION = SIGNON_RC_BASE + SIGNON_RESULT_OPEN_REG; // 53
constexpr int RC_RESUME_REFUSED = 69;

// Authentication kinds of SignOnResp byte 15.
constexpr u8 AUTH_KIND_NONE = 0;
constexpr u8 AUTH_KIND_EXCHANGE = 1;

// SignOnAuth: the opaque bytes of the exchange, at most 64.
constexpr u32 SOA_FIXED_LEN = 8;
constexpr u32 SOA_DATA = 4;
constexpr u32 SOA_MAX_DATA = 64;

// AuthResult.
constexpr u32 AR_FIXED_LEN = 12;
constexpr u32 AR_DATE = 4;
constexpr u32 AR_RESULT = 11;
constexpr u8 AR_ACCEPTED = 1;

// SignOnAsAdmin and its response.
constexpr u32 SOAA_FIXED_LEN = 20;
constexpr u32 SOAA_NAME = 4;
constexpr u32 SOAA_PASSWORD = 8;
constexpr u32 SOAAR_FIXED_LEN = 8;
constexpr u32 SOAAR_WORD = 4;
constexpr u32 SOAAR_AUTH_KIND = 6;
constexpr u32 SOAAR_RESULT = 7;

// VerUpd and OpenReg.
constexpr u32 VERUPD_FIXED_LEN = 12;
constexpr u32 VERUPD_CURRENT = 4;
constexpr u32 VERUPD_NEW = 8;
constexpr u32 OPENREG_FIXED_LEN = 12;
constexpr u32 OPENREG_PASSWORD = 4;
constexpr u32 OPENREG_CONTACT = 8;

// Limits of the password verbs.
constexpr u32 CU_PASSWORD_MAX = 64;
constexpr u32 CU_CONTACT_MAX = 255;

// ---- Sign-on kinds (session attribute 19) ----

constexpr u8 SIGNON_KIND_OPEN_REG = 2;
constexpr u8 SIGNON_KIND_NODE_UPDATE = 3;
constexpr u8 SIGNON_KIND_BACKUP = 4;
constexpr u8 SIGNON_KIND_SCHEDULED = 5;
constexpr u8 SIGNON_KIND_ADMIN_CONSOLE = 6;
constexpr u8 SIGNON_KIND_ADMIN = 7;
constexpr u8 SIGNON_KIND_ADMIN_UPDATE = 8;
constexpr u8 SIGNON_KIND_ADMIN_MOUNT = 10;
// Kinds from this one up are administrative.
constexpr u8 SIGNON_KIND_FIRST_ADMIN = 6;
// The sign-on kind's text for traces; "Unknown" for a kind not in use.
const char* cuSignOnKindText(u8 kind);

// Session types (attribute 22).
constexpr u8 SESS_TYPE_ADMIN = 1;
constexpr u8 SESS_TYPE_NODE = 2;

// Function-map bits the sign-on looks at.
constexpr u8 FUNC_BIT_CLIENT_MAP_6 = 4;   // without it the server gets the client map with bit 6 clear
constexpr u8 FUNC_BIT_EXTENDED_VERBS = 5; // the server takes extended verbs
constexpr u8 FUNC_BIT_ENHANCED = 6;       // SignOnEnhanced; also the server's option set
constexpr u8 FUNC_BIT_CLIENT_EXTENDED = 7; // the client's extended-verb bit

// ---- The verbs ----

int cuIdentify(SessionObject* sess);
// Stores attributes 18, 10, 27 (advanced by test flag BUMPDAYS), 34, 33,
// the server level and the server function map.
int cuIdentifyResp(SessionObject* sess);
int cuSignOn(SessionObject* sess);
int cuSignOnEnhanced(SessionObject* sess);
int cuSignOnEResp(SessionObject* sess);
// Stores attribute 35 and the SignOnResp values; result 19 sets attribute 45.
int cuSignOnResp(SessionObject* sess);
// data: at most 64 bytes (more: 113, nothing sent).
int cuSignOnAuth(SessionObject* sess, const u8* data, u32 length);
// Receives one SignOnAuth into the verb buffer and copies its data field
// into buffer, which holds at least 64 bytes; *length gets its length.
int cuGetSignOnAuth(SessionObject* sess, u8* buffer, u32* length);
// 0 when the server accepted (the date becomes attribute 30); 137 refused.
int cuGetAuthResult(SessionObject* sess);
// Sends Ping and requires Ping back.
int cuPing(SessionObject* sess);
// The administrator sign-on pair. password: length bytes in the client's
// code set, enciphered in the verb under the session key when not empty.
int cuSignOnAsAdmin(SessionObject* sess, char* adminName, u8* password, u16 length);
int cuSignOnAsAdminResp(SessionObject* sess);
// Password change in a transaction: the current password is the session's
// password field, the new one newPassword; both are upper-cased in place.
int cuUpdVerifier(SessionObject* sess, char* newPassword);
// VerUpd from prepared bytes, without conversion or cipher, in the same
// transaction frame. Each field at most 64 bytes.
int cuSendVerUpdVerb(SessionObject* sess, u8* current, u16 currentLength, u8* newPassword, u16 newLength);
// Open registration in a transaction; the password is upper-cased in place.
int cuOpenReg(SessionObject* sess, char* password, char* contact);

// ---- Masking for byte dumps ----

// The byte a masked field is overwritten with.
constexpr u8 CU_MASK_BYTE = 0x2A;
// 1 for a verb code whose body carries a password or the authentication
// bytes (SignOnAuth, SignOnAsAdmin, VerUpd, OpenReg), else 0.
int cuVerbCarriesSecret(u32 code);
// Copies n bytes of verb traffic that start at a verb boundary (a write or
// a flush of whole verbs) from data to out, overwriting the secret fields
// of the verbs of cuVerbCarriesSecret: the password fields of SignOnAsAdmin,
// VerUpd and OpenReg, the data of SignOnAuth (the whole variable area when a
// field's pair does not lie inside the verb). A verb cut at the end of the
// bytes is masked as far as it goes. When the bytes stop looking like verbs
// (a bad magic byte or length) everything from there on is masked, so a
// dump never shows a secret it cannot place. Returns the masked count.
u32 cuMaskVerbStream(const u8* data, u32 n, u8* out);
// For a verb body read after its header: copies n body bytes to out, all of
// them masked when code carries a secret. Returns the masked count.
u32 cuMaskVerbBody(u32 code, const u8* body, u32 n, u8* out);
