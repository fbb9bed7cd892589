// File-space and access-rule verbs: the client side of FSAdd, FSUpd, FSDel,
// FSQry with the FSQryResp reader, AuthDef, AuthDel, AuthQry with the
// AuthQryResp reader.
//
// Every function takes the session first and returns 0 or an rc: a send or
// receive rc passes through unchanged (negative: the connection is gone), the
// server's reason when it votes abort (EndTxn vote 2), 136 for a verb the
// caller may not receive now or whose body the bounds-checked verb reader
// refuses, and for the readers 121 at the end of the list.
//
// Texts. Unlike object names, the file-space names and types of FSAdd, FSUpd
// and FSQry, and the names and types the FSQryResp reader returns, travel in
// the server's code set (they are converted both ways). The high-level and
// low-level names of the access-rule verbs are object names: wildcard-encoded,
// never converted. Node names are upper-cased and converted, owner names
// converted; both are wildcard-encoded in AuthDef.
//
// Update verbs run in a transaction of their own: BeginTxn, the verb, EndTxn
// with a commit vote. The verb is built before BeginTxn goes out, so a text
// that does not fit the verb is refused (113) without opening a transaction
// the server would then wait to see closed. Query verbs open the transaction
// and send the query; the caller reads the replies with the reader until it
// returns non-zero.
//
// The readers fill the caller's buffers of the sizes given below; a reply
// whose text does not fit them is refused as malformed (136), never cut,
// except the file-space type, which is cut to its buffer.
#pragma once

#include "protocol/cuverb.h"
#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct SessionObject;
struct FileSpec;

// ---- Verb codes ----

constexpr u8 VB_AUTHDEL = 3;
constexpr u8 VB_AUTHQRY = 4;
constexpr u8 VB_FSADD = 176;
constexpr u8 VB_FSUPD = 177;
constexpr u8 VB_FSDEL = 178;
constexpr u8 VB_FSQRY = 179;
constexpr u8 VB_FSQRYRESP = 180;
constexpr u8 VB_AUTHDEF = 193;
constexpr u8 VB_AUTHQRYRESP = 194;

// ---- Layouts (offsets from the first header byte; "pair" is a VerbVarField) ----

constexpr u32 CU_AUTHDEL_LEN = 8;
constexpr u32 CU_AUTHDEL_RULEID = 4;
constexpr u32 CU_AUTHQRY_LEN = 4;

constexpr u32 CU_FSADD_LEN = 35;
constexpr u32 CU_FSADD_NAME = 4;       // pair
constexpr u32 CU_FSADD_TYPE = 8;       // pair
constexpr u32 CU_FSADD_INFO = 12;      // pair
constexpr u32 CU_FSADD_DELIM = 16;     // u8
constexpr u32 CU_FSADD_RESERVED = 17;  // u16
constexpr u32 CU_FSADD_OCCUPANCY = 19; // u32 high, u32 low
constexpr u32 CU_FSADD_CAPACITY = 27;  // u32 high, u32 low

constexpr u32 CU_FSUPD_LEN = 39;
constexpr u32 CU_FSUPD_FSID = 4;       // u32
constexpr u32 CU_FSUPD_FLAGS = 8;      // u16
constexpr u32 CU_FSUPD_NAME = 10;      // pair
constexpr u32 CU_FSUPD_TYPE = 14;      // pair
constexpr u32 CU_FSUPD_INFO = 18;      // pair
constexpr u32 CU_FSUPD_DELIM = 22;     // u8
constexpr u32 CU_FSUPD_OCCUPANCY = 23; // u32 high, u32 low
constexpr u32 CU_FSUPD_CAPACITY = 31;  // u32 high, u32 low

constexpr u32 CU_FSDEL_LEN = 9;
constexpr u32 CU_FSDEL_FSID = 4;       // u32
constexpr u32 CU_FSDEL_REPOSITORY = 8; // u8

constexpr u32 CU_FSQRY_LEN = 12;
constexpr u32 CU_FSQRY_NODE = 4;    // pair
constexpr u32 CU_FSQRY_PATTERN = 8; // pair

constexpr u32 CU_AUTHDEF_LEN = 25;
constexpr u32 CU_AUTHDEF_TYPE = 4;  // u8
constexpr u32 CU_AUTHDEF_NODE = 5;  // pair
constexpr u32 CU_AUTHDEF_OWNER = 9; // pair
constexpr u32 CU_AUTHDEF_FSID = 13; // u32
constexpr u32 CU_AUTHDEF_HL = 17;   // pair
constexpr u32 CU_AUTHDEF_LL = 21;   // pair

constexpr u32 CU_FSQRYRESP_LEN = 53;     // bytes 37-52 are not read
constexpr u32 CU_FSQRYRESP_NAME = 4;     // pair
constexpr u32 CU_FSQRYRESP_FSID = 8;     // u32
constexpr u32 CU_FSQRYRESP_TYPE = 12;    // pair
constexpr u32 CU_FSQRYRESP_INFO = 16;    // pair
constexpr u32 CU_FSQRYRESP_DELIM = 20;   // u8
constexpr u32 CU_FSQRYRESP_RESERVED = 21; // u16
constexpr u32 CU_FSQRYRESP_START = 23;   // nfDate
constexpr u32 CU_FSQRYRESP_COMPLETE = 30; // nfDate

constexpr u32 CU_AUTHQRYRESP_LEN = 29;
constexpr u32 CU_AUTHQRYRESP_RULEID = 4; // u32
constexpr u32 CU_AUTHQRYRESP_TYPE = 8;   // u8
constexpr u32 CU_AUTHQRYRESP_NODE = 9;   // pair
constexpr u32 CU_AUTHQRYRESP_OWNER = 13; // pair
constexpr u32 CU_AUTHQRYRESP_FSID = 17;  // u32
constexpr u32 CU_AUTHQRYRESP_HL = 21;    // pair
constexpr u32 CU_AUTHQRYRESP_LL = 25;    // pair

// ---- Field values ----

// FSUpd update flags. The server stamps the two dates itself.
constexpr u16 CU_FSUPD_F_NAME = 1;
constexpr u16 CU_FSUPD_F_TYPE = 2;
constexpr u16 CU_FSUPD_F_INFO = 4;
constexpr u16 CU_FSUPD_F_BACKSTART = 8;
constexpr u16 CU_FSUPD_F_BACKCOMPLETE = 16;
constexpr u16 CU_FSUPD_F_OCCUPANCY = 32;
constexpr u16 CU_FSUPD_F_CAPACITY = 64;
constexpr u16 CU_FSUPD_F_DELIM = 128;
// The statistics and the delimiter, which this client always sets together.
constexpr u16 CU_FSUPD_F_STATS = CU_FSUPD_F_OCCUPANCY | CU_FSUPD_F_CAPACITY | CU_FSUPD_F_DELIM; // 224

// FSDel repositories: CU_REPOS_* (protocol/cuverb.h).

// Access-rule types.
constexpr u8 CU_ACCESS_ARCHIVE = 10;
constexpr u8 CU_ACCESS_BACKUP = 11;

// The shift of the access-rule names: the low-level name's leading delimiter
// travels as the last byte of the high-level field.
extern const u32 slashHack; // 1

// ---- Buffers of the readers ----

// File-space name buffer of cuGetFSQryResp: a name of at most 1,027 bytes.
constexpr u32 CU_FS_NAME_SIZE = 1028;
// File-space type buffer: the type is cut to 31 bytes.
constexpr u32 CU_FS_TYPE_SIZE = 32;
// The work buffer the type is first taken into: at most 47 bytes are kept.
constexpr u32 CU_FS_TYPE_WORK_SIZE = 48;
// File-space information kept by the reader (the length is stored whole).
constexpr u32 CU_FS_INFO_SIZE = 8;
// Node and owner buffers of cuGetAuthQryResp: at most 64 bytes each.
constexpr u32 CU_AUTH_NAME_SIZE = 65;

// ---- File spaces ----

// Registers a file space: FSAdd with the name and type (converted), the
// information bytes (raw), delimiter, reserved word, occupancy and capacity.
int cuFSAdd(SessionObject* sess, const char* name, const char* type, const u8* info, u16 infoLength,
            u8 delimiter, u16 reserved, u64 capacity, u64 occupancy);
// Updates file space fsID (never 0). A field is sent when its argument is
// given, whatever the flags say; every other field goes as zero.
int cuFSUpd(SessionObject* sess, u32 fsID, u16 flags, const char* name, const char* type, const u8* info,
            u16 infoLength, const u64* capacity, const u64* occupancy, const u8* delimiter);
// Deletes file space fsID (never 0) from a repository (CU_REPOS_*).
int cuFSDel(SessionObject* sess, u32 fsID, u8 repository);
// Opens the transaction and sends FSQry for node (null: the session's own
// node, sent as an absent field) and the name pattern. Clears the flag that
// tells the reader whether a reply came (one query at a time per process).
int cuFSQry(SessionObject* sess, const char* node, const char* pattern);
// Reads one reply of the query. 0 for one FSQryResp; at the server's EndTxn
// 121 after at least one reply, 2 when nothing matched (or the server's
// abort reason); 136; a receive rc. Each output may be null: name
// (CU_FS_NAME_SIZE bytes), type (CU_FS_TYPE_SIZE bytes), info
// (CU_FS_INFO_SIZE bytes: at most the first 8 are copied, *infoLength gets
// the full length). Outputs change only when a reply was read.
int cuGetFSQryResp(SessionObject* sess, char* name, u32* fsID, char* type, u8* info, u16* infoLength,
                   u8* delimiter, u16* reserved, nfDate* backStart, nfDate* backComplete);

// ---- Access rules ----

// Defines an access rule for the file space, hl and ll of spec. ll must begin
// with its delimiter (it is moved into the high-level field on the wire);
// an empty ll is refused with RC_INVALID_PARM before anything is sent.
int cuAuthDef(SessionObject* sess, u8 accessType, const char* nodePattern, const char* ownerPattern,
              const FileSpec* spec);
int cuAuthDel(SessionObject* sess, u32 ruleId);
// Opens the transaction and sends AuthQry; read with cuGetAuthQryResp.
int cuAuthQry(SessionObject* sess);
// Reads one rule: 0; 121 at the server's committing EndTxn; the server's
// reason; 136; a receive rc; RC_NO_MEMORY when spec cannot take the names.
// node and owner (CU_AUTH_NAME_SIZE bytes each) and the outputs may be null;
// spec gets fsID, hl and ll with the delimiter moved back into ll.
int cuGetAuthQryResp(SessionObject* sess, u32* ruleId, u8* accessType, char* node, char* owner, FileSpec* spec);
