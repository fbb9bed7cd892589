// The stand-in's administrative part: the strict checks of an
// administrator's sign-on, the AdmCmd verb (deciphered under the session key
// of an authenticated session), a few commands of its own, scripted replies
// and faults, the console and mount streams, and a log of every command's
// text and flags. Replies are built by the stand-in's own record encoder
// (AdmRecords), never by the client's code.
//
// Built-in commands (compared after upper-casing the first words): COMMIT
// and ROLLBACK end at once (rc 0); HALT ends the connection without a
// reply (after asking for a confirmation when the client offers to ask); QUERY TEXT sends every text kind (1, 3, 4, 5, and a bodiless kind
// 0); QUERY VALUES a table with every value type in two rows; QUERY WIDE a
// table too wide for any screen; DELETE asks for a confirmation (end rc 1)
// when the client offers to ask, and deletes otherwise; anything else is
// unknown (a server message and rc 3).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runtime/bvttypes.h"

namespace standin {

class StandIn;
class Session;

// ---- Record encoder ----

namespace admrec {
// Value types.
constexpr u8 VT_AGGREGATE = 0;
constexpr u8 VT_STRING = 1;
constexpr u8 VT_UNSIGNED = 2;
constexpr u8 VT_INTEGER = 3;
constexpr u8 VT_FLOAT = 4;
constexpr u8 VT_DATE = 10;
constexpr u8 VT_TIME = 11;
constexpr u8 VT_DATETIME = 12;
constexpr u8 VT_SKIP = 253;
constexpr u8 VT_AGG_END = 254;
constexpr u8 VT_TABLE_END = 255;

std::vector<u8> text(const std::string& s);          // kind 1
std::vector<u8> terminalText(const std::string& s);  // kind 4
std::vector<u8> textBlock(const std::string& s);     // kind 3
std::vector<u8> none();                              // kind 0
// Kind 5 with the number (bytes 5-8), item 2 and item 9.
std::vector<u8> message(u32 number, const std::string& item2, const std::string& item9);
std::vector<u8> end(u16 rc, u32 count);              // kind 255

struct Column {
    u16 width;
    u8 type;
    std::string heading;
};
// Kind 2: the header; values and the end follow through the helpers below.
std::vector<u8> tableHeader(const std::string& title, const std::vector<Column>& cols);
std::vector<u8> valueHeader(u8 type, u16 length, u8 scale = 0);
std::vector<u8> stringValue(const std::string& s);
std::vector<u8> unsignedValue(u32 v);
std::vector<u8> integerValue(i32 v);
std::vector<u8> floatValue(const std::string& decimal, u8 scale);
// nfDate bytes: year (big-endian), month, day, hour, minute, second.
std::vector<u8> dateValue(u8 type, u16 year, u8 month, u8 day, u8 hour, u8 minute, u8 second);
std::vector<u8> skipValue();
std::vector<u8> aggregate(const std::vector<std::vector<u8>>& members);
std::vector<u8> tableEnd();

// Appends b to a.
void add(std::vector<u8>& a, const std::vector<u8>& b);
} // namespace admrec

// ---- Script ----

enum class AdmFault {
    None,
    UnknownKind,  // a bodiless record of an unknown kind goes in front of the reply
    BadLength,    // the reply carries an integer value of 5 bytes
    WrongVerb,    // the reply goes out in a verb of code 0xF2
    DropMidReply, // half of the reply is sent, then the connection ends
};

struct AdmLogEntry {
    int conn;
    std::string text; // as deciphered and in the client's code set
    u8 commit;
    u8 confirm;
};

class AdminScript {
public:
    // The reply (records) to a command whose text, upper-cased, is command.
    void setReply(const std::string& command, std::vector<u8> records);
    // Every reply is cut into verbs at these offsets (ascending).
    void setSplits(std::vector<size_t> offsets);
    // A fault for the command whose upper-cased text begins with prefix.
    void setFault(const std::string& prefix, AdmFault fault);
    // What console (kind 6) and mount (kind 10) sessions get after sign-on.
    void setConsoleStream(std::vector<u8> records);
    void setMountStream(std::vector<u8> records);

    std::vector<AdmLogEntry> log() const;
    std::vector<std::string> texts() const;

    // Used by the handlers.
    bool reply(const std::string& command, std::vector<u8>& out) const;
    std::vector<size_t> splits() const;
    AdmFault fault(const std::string& command) const;
    std::vector<u8> stream(bool mount) const;
    void record(AdmLogEntry entry);

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::vector<u8>>> replies_;
    std::vector<size_t> splits_;
    std::vector<std::pair<std::string, AdmFault>> faults_;
    std::vector<u8> console_, mount_;
    std::vector<AdmLogEntry> log_;
};

// The script of a stand-in (its administrative handlers must be installed).
AdminScript& adminScript(StandIn& server);

// Hooks of the sign-on handlers. The refusal reason for an administrator's
// SignOn with these bytes (kind, mode byte 19, match characters 24 and 25
// in the client's code set), or "" when it is acceptable.
std::string adminSignOnCheck(u8 kind, u8 mode, char matchAll, char matchOne);
// Called when an administrative session has signed on: console and mount
// sessions get their stream.
void adminSignedOn(Session& s);

} // namespace standin
