// Configuration of the storage-server stand-in: the record of everything the
// stand-in answers with (server identity and level, function map, nodes and
// their passwords, sign-on settings, limits), the injected faults, and the
// parser of its small configuration file, one "keyword value..." line each.
//
// Passwords live in this record only; the parser never puts a line's content
// into an error text, so a mistyped node line cannot leak its password.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bvttypes.h"

namespace standin {

// ---- Faults ----

// What the stand-in does instead of (or around) its normal answer to a verb.
enum class FaultKind {
    Drop,       // close the connection at once, no answer
    Delay,      // wait arg milliseconds, then answer normally
    ReplyVerb,  // answer with a verb of code arg (body: Fault::body) instead
    Abort,      // answer with EndTxn vote 2 (abort), reason arg, instead
    BadMagic,   // the answer goes out with a wrong magic byte
    LongLength, // the answer's header claims arg bytes more than are sent;
                // the connection is then closed
    Truncate,   // only the answer's first arg bytes are sent; then closed
};

struct Fault {
    FaultKind kind = FaultKind::Drop;
    u32 arg = 0;
    std::vector<u8> body; // ReplyVerb: the bytes behind the header
    u32 times = 0;        // how many verbs it strikes; 0 every one
};

// Defaults of the malformed-answer faults when no argument is given.
constexpr u32 FAULT_LONGLENGTH_EXTRA = 16;
constexpr u32 FAULT_TRUNCATE_BYTES = 2;
// The magic byte a BadMagic answer carries.
constexpr u8 FAULT_BAD_MAGIC = 0x5A;

// A fault bound to the code of the verb the client sends.
struct FaultRule {
    u32 code = 0;
    Fault fault;
};

const char* faultKindName(FaultKind kind);

// ---- Configuration record ----

struct NodeEntry {
    std::string name;     // upper-cased, as the client sends node names
    std::string password; // never logged
    bool admin = false;   // an administrator rather than a node
    bool expired = false; // the password must be changed before the node may sign on
    std::string contact;  // given by open registration
};

// Policy sets (PSQryResp). Items go out in the order the client needs: the
// set's own items (the default class name before every class), then one
// class item per class with its attributes, then its backup and archive copy
// groups. An absent group is simply not sent.
// The value of a copy-group limit that sets none.
constexpr u16 SV_NO_LIMIT = 10000;

struct SvCopyGroup {
    std::string name;
    u32 id = 0;
    u16 v4030 = 0; // backup frequency in days
    // 4040 versions kept while the file exists, 4050 after it was deleted,
    // 4060 days an inactive version is kept, 4070 days the last version of a
    // deleted file is kept (backup groups).
    std::array<u16, 4> backupValues{SV_NO_LIMIT, SV_NO_LIMIT, SV_NO_LIMIT, SV_NO_LIMIT};
    u16 v4080 = SV_NO_LIMIT; // days an archive copy is kept (archive groups)
    u8 serialization = 1;              // 1 Static, 2 Shared Static, 3 Shared Dynamic, else Dynamic
    u8 mode = 1;                       // 1 Modified, 2 Absolute
    std::string destination;
};

struct SvMgmtClass {
    std::string name;
    u32 id = 0;
    std::string description;
    u8 spaceMgmt = 3; // 1 Auto, 2 Selective, 3 None
    u16 v3050 = 0;
    u8 flag3060 = 0;
    std::string text3070; // not sent when empty
    bool hasBackup = false;
    SvCopyGroup backup;
    bool hasArchive = false;
    SvCopyGroup archive;
};

struct SvPolicySet {
    std::string node; // upper-cased, as the client sends node names
    std::string domain = "STANDARD";
    std::string setName = "ACTIVE";
    std::array<u8, 7> activated{0x07, 0xD0, 1, 1, 0, 0, 0}; // nfDate: 2000-01-01 00:00:00
    std::string defaultClass;
    u32 defaultId = 0;
    u32 graceId = 0;
    u16 grace2070 = 30;
    u16 grace2080 = 365;
    std::vector<SvMgmtClass> classes;
};

// Server code sets (IdentifyResp).
constexpr u8 SV_CODESET_ASCII = 21;
constexpr u8 SV_CODESET_EBCDIC = 22;
constexpr size_t SV_FUNCMAP_LEN = 16;
// The client's large verb buffer: the longest verb a client can take or send.
constexpr u32 SV_DEFAULT_MAX_VERB = 1048584;
// The date the server's clock starts at (testserver/svclock.h); all zero:
// SV_CLOCK_START.
constexpr size_t SV_DATE_LEN = 7;

struct StandInConfig {
    // Where it listens; port 0 lets the system choose.
    std::string address = "127.0.0.1";
    u16 port = 0;

    // Identity (IdentifyResp).
    std::string serverName = "STANDIN";
    std::string serverText = "Storage server stand-in";
    u8 serverByte = 0;
    u8 codeSet = SV_CODESET_ASCII;
    u16 version = 3;
    u16 release = 1;
    u16 level = 0;
    u16 sublevel = 0;
    std::array<u8, SV_FUNCMAP_LEN> funcMap{};
    std::array<u8, SV_DATE_LEN> serverDate{};

    // Sign-on (SignOnResp, SignOnEResp).
    std::vector<NodeEntry> nodes;
    bool openRegistration = false;
    u8 authentication = 0; // 0 none, 1 the SignOnAuth exchange
    u8 compression = 0;    // 1 yes, 2 no, 0 the client decides
    bool archiveDelete = true;
    bool backupDelete = true;
    u16 maxTxnObjects = 256;
    u32 commTimeout = 60; // seconds, told to the client
    // Scripted sign-on results: entry n - 1 answers the n-th sign-on that
    // would succeed (counted over the server's life), e.g. 19 for "signed
    // on, but interrupted work is not resumed"; 0 or past the list: the
    // normal answer.
    std::vector<u8> signOnResults;
    // 1 or 2: the connection is dropped when the client's first or second
    // SignOnAuth arrives; 0 never.
    u8 authDropAt = 0;

    // Limits.
    u32 maxVerbLength = SV_DEFAULT_MAX_VERB; // longest verb accepted
    u32 maxConnections = 32;                 // further connections are closed at once
    u32 idleTimeout = 0;                     // seconds without a verb before a close; 0 never
    size_t maxLogEntries = 100000;           // the in-memory log keeps the newest

    // Verb log file; empty: in memory only.
    std::string logFile;
    // The object store's SQLite database: a file that keeps the objects
    // across restarts, or ":memory:" for a store that ends with the server.
    std::string database = ":memory:";
    // Query replies in their enhanced forms (BackQryRespEnhanced2 89,
    // ArchQryRespEnhanced2 195, with the whole restore-order key) in place
    // of BackQryResp 14 and ArchQryResp 13.
    bool enhancedQueryReplies = false;

    std::vector<FaultRule> faults;

    // PSQry: a node without a set is answered with EndTxn abort, reason 2.
    std::vector<SvPolicySet> policySets;

    const NodeEntry* findNode(std::string_view name) const;
    // Defined with the policy-set handler (svpolicy.cpp).
    const SvPolicySet* findPolicySet(std::string_view node) const;
};

// Class ids start at 1 (0 is none to the client): a class configured with
// id 0 gets the next id of its set not taken, counting from 1. The server
// numbers its configuration this way before it uses it.
StandInConfig numberClasses(StandInConfig config);

// Applies one configuration line. Blank lines and lines starting with '#'
// are accepted and ignored. Texts with blanks go in double quotes. On failure
// returns false and sets error (keyword and reason, never the values).
//
// Keywords: address A; port N; servername T; servertext T; serverbyte N;
// codeset ascii|ebcdic|21|22; serverlevel V.R.L.S; funcmap HEX32;
// node NAME PASSWORD [expired]; admin NAME PASSWORD [expired];
// serverdate YYYYMMDDHHMMSS; signonresults N[,N...]; authdrop 0|1|2;
// openregistration yes|no;
// authentication none|exchange; compression yes|no|client;
// archivedelete yes|no; backupdelete yes|no; maxtxnobjects N; commtimeout N;
// maxverblength N; maxconnections N; idletimeout N; maxlogentries N;
// logfile PATH; database PATH|:memory:; fault VERB KIND [ARG] [HEXBODY] [times N], where VERB is a
// code or a verb name and KIND one of drop, delay MS, reply CODE [HEXBODY],
// abort REASON, badmagic, longlength [EXTRA], truncate [BYTES].
bool configApplyLine(StandInConfig& config, std::string_view line, std::string& error);

// Applies every line of a file; error names the file's line number.
bool configLoadFile(StandInConfig& config, const std::string& path, std::string& error);

} // namespace standin
