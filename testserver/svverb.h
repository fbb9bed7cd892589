// Verb framing and body coding of the storage-server stand-in: the verb-code
// names, the normal 4-byte and the extended 12-byte header, a builder that
// lays out a fixed part and a variable area, and a bounds-checked reader of
// verb bodies.
//
// This code is the server's own reading of the wire format and shares nothing
// with the client's verb code, so that a misreading on one side shows up as a
// failed test instead of cancelling out.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bvttypes.h"

namespace standin {

// ---- Framing ----

constexpr u8 VERB_MAGIC = 0xA5;
constexpr size_t VERB_HDR_LEN = 4;      // u16 length, u8 code, u8 magic
constexpr size_t VERB_EXT_HDR_LEN = 12; // + u32 type, u32 length
constexpr u8 VERB_CODE_EXTENDED = 8;    // code byte that announces the extended header
constexpr u32 VERB_MAX_NORMAL_LEN = 0xFFFF;
// Byte offsets inside the headers.
constexpr size_t VH_LENGTH = 0;
constexpr size_t VH_CODE = 2;
constexpr size_t VH_MAGIC = 3;
constexpr size_t VH_EXT_TYPE = 4;
constexpr size_t VH_EXT_LENGTH = 8;

// Verb codes the stand-in builds or reads itself.
constexpr u32 VB_SIGNONAUTH = 22;
constexpr u32 VB_SIGNON = 26;
constexpr u32 VB_SIGNONENHANCED = 27;
constexpr u32 VB_IDENTIFY = 29;
constexpr u32 VB_SIGNONASADMIN = 39;
constexpr u32 VB_ENDTXN = 19;
constexpr u32 VB_SIGNOFF = 20;
constexpr u32 VB_PING = 24;
constexpr u32 VB_EXTENDED_DATA = 256;

// EndTxn (length 6): byte 4 vote, byte 5 reason.
constexpr size_t ENDTXN_LEN = 6;
constexpr size_t ENDTXN_VOTE = 4;
constexpr size_t ENDTXN_REASON = 5;
constexpr u8 ENDTXN_VOTE_COMMIT = 1;
constexpr u8 ENDTXN_VOTE_ABORT = 2;

// Name of a verb code as the protocol's verb table gives it; "(Unknown)" for
// every code without a name (among them 8, 38 and 69).
const char* verbName(u32 code);
// Code of a named verb, compared without regard to case; false when no verb
// has that name.
bool verbCodeByName(std::string_view name, u32& code);

// One whole verb: every byte from the first header byte to the end.
struct Verb {
    u32 code = 0;          // the code byte, or the type of an extended header
    bool extended = false; // 12-byte header
    std::vector<u8> bytes;

    size_t headerLen() const { return extended ? VERB_EXT_HDR_LEN : VERB_HDR_LEN; }
    size_t length() const { return bytes.size(); }
};

// What the first bytes of a verb say. decodeHeader needs VERB_HDR_LEN bytes,
// or VERB_EXT_HDR_LEN when the code byte is VERB_CODE_EXTENDED
// (headerLenFor tells which after the first four).
struct VerbHeaderInfo {
    u32 code = 0;
    u32 length = 0; // total length the header claims, header included
    bool extended = false;
    size_t headerLen = VERB_HDR_LEN;
};
enum class HeaderCheck {
    Ok,
    BadMagic, // byte 3 is not VERB_MAGIC
    TooShort, // claimed length below the header's own size
    TooLong,  // claimed length above the receiver's limit
};
size_t headerLenFor(const u8* firstFour);
HeaderCheck decodeHeader(const u8* header, u32 maxLength, VerbHeaderInfo& out);
const char* headerCheckText(HeaderCheck check);

// ---- Building ----

// Lays out one verb: a fixed part of fixedLen bytes counted from the first
// header byte (all zero until set, so reserved bytes and absent optional
// fields, pair (0, 0), need no call), then the variable area. var() appends
// each field behind the previous one and writes its offset (from the start
// of the variable area) and length into the pair at pairOff; an empty field
// gets (next free offset, 0). finish() writes the header last.
//
// A field outside the fixed part, a pair offset that does not fit 16 bits or
// a verb too long for its header throws std::logic_error: these are faults of
// the stand-in's own handlers, which the dispatch loop reports and survives.
class VerbBuilder {
public:
    // A code above 255 always gets the extended header.
    VerbBuilder(u32 code, size_t fixedLen, bool extended = false);

    VerbBuilder& u8At(size_t off, u8 v);
    VerbBuilder& u16At(size_t off, u16 v);
    VerbBuilder& u32At(size_t off, u32 v);
    VerbBuilder& u64At(size_t off, u64 v); // high word, then low word
    VerbBuilder& bytesAt(size_t off, const void* data, size_t n);
    VerbBuilder& var(size_t pairOff, const void* data, size_t n);
    VerbBuilder& var(size_t pairOff, std::string_view text);
    // Raw bytes behind everything so far, without a pair (data verbs).
    VerbBuilder& append(const void* data, size_t n);

    std::vector<u8> finish() const;

private:
    void need(size_t off, size_t n) const;

    u32 code_;
    bool extended_;
    size_t fixedLen_;
    std::vector<u8> bytes_;
};

// A verb of the header alone (Ping, SignOff, Identify, ...).
std::vector<u8> headerOnlyVerb(u32 code);
// EndTxn with the given vote and reason.
std::vector<u8> endTxnVerb(u8 vote, u8 reason);

// ---- Reading ----

// Bounds-checked reader of one received verb. The fixed part is fixedLen
// bytes counted from the first header byte; the variable area is the rest of
// the verb. Each getter returns true and sets its output when the field lies
// wholly inside its part; otherwise it returns false, leaves the output
// untouched and keeps the first reason in error(). A verb shorter than its
// fixed part fails at construction. The reader holds a reference to the verb,
// which must outlive it.
class VerbReader {
public:
    VerbReader(const Verb& verb, size_t fixedLen);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    bool u8At(size_t off, u8& out);
    bool u16At(size_t off, u16& out);
    bool u32At(size_t off, u32& out);
    bool u64At(size_t off, u64& out);
    // Points out at n bytes of the fixed part (dates, function maps).
    bool bytesAt(size_t off, size_t n, const u8*& out);
    // The variable field whose pair sits at pairOff.
    bool var(size_t pairOff, const u8*& data, size_t& n);
    // The same as text or bytes; a field longer than maxLen fails.
    bool varText(size_t pairOff, size_t maxLen, std::string& out);
    bool varBytes(size_t pairOff, size_t maxLen, std::vector<u8>& out);

    size_t varAreaLen() const;
    const u8* varArea() const;

    // The layout rule of every verb with a variable area: the fields whose
    // pairs sit at pairs (in the order the verb's layout lists them) lie one
    // after another from offset 0, without gaps, and fill the variable area
    // exactly, so that the total length is the fixed part plus the fields.
    // A field that is not given has the pair (0, 0); an empty one (next free
    // offset, 0).
    bool layout(std::initializer_list<size_t> pairs);
    // Reserved bytes [off, off + n) of the fixed part are zero.
    bool reserved(size_t off, size_t n);
    // Fails with why, kept as the reader's first reason.
    bool refuse(std::string why) { return fail(std::move(why)); }

private:
    bool fixed(size_t off, size_t n);
    bool fail(std::string why);

    const Verb& verb_;
    size_t fixedLen_;
    std::string error_;
};

// ---- Function maps ----

constexpr size_t SV_FUNCMAP_BYTES = 16;
// Bit n of a 16-byte function map (bit 0 is the high bit of byte 0).
inline bool funcBit(const u8* map, unsigned n) { return (map[n / 8] & (0x80 >> (n % 8))) != 0; }
// Bits of the server's map the stand-in's checks read: 4 lets the client
// offer bit 6; 5 extended verbs (the client offers bit 7 only with them);
// 6 the enhanced sign-on, the server's option set and event log.
constexpr unsigned FUNC_CLIENT_MAP_6 = 4;
constexpr unsigned FUNC_EXTENDED_VERBS = 5;
constexpr unsigned FUNC_ENHANCED = 6;
constexpr unsigned FUNC_CLIENT_EXTENDED = 7;

// ---- Texts by role ----

// A lower-case letter a-z in text as it came in the server's code set
// (ebcdic: code set 22): node, administrator and schedule names travel
// upper-cased.
bool hasLowerCase(std::string_view wireText, bool ebcdic);
// A '*' or '?' in text: pattern fields carry the wildcards encoded (0x18,
// 0x19), never as the characters themselves.
bool hasWildcardChar(std::string_view text);

// The default decoded summary of a verb for the log: "" for a header alone,
// "body N bytes" otherwise. Body bytes are never shown by default, since
// some verbs carry passwords.
std::string defaultSummary(const Verb& verb);

// Builds a Verb from whole verb bytes as they go on the wire (for logging
// what the stand-in sends). Bytes too short for a header give code 0.
Verb verbFromBytes(const std::vector<u8>& bytes);

} // namespace standin
