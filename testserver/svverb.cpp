// Verb framing and body coding of the storage-server stand-in: the name
// table, header decoding, the verb builder and the bounds-checked reader.
#include "testserver/svverb.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "runtime/util.h"

namespace standin {

namespace {

struct VerbNameEntry {
    u32 code;
    const char* name;
};

// Every named verb code of the protocol, in ascending order.
constexpr VerbNameEntry kVerbNames[] = {
    {3, "AuthDel"},
    {4, "AuthQry"},
    {7, "Data"},
    {9, "Confirm"},
    {10, "ConfirmResp"},
    {13, "ArchQryResp"},
    {14, "BackQryResp"},
    {15, "ArchDescQryResp"},
    {17, "AuthResult"},
    {18, "BeginTxn"},
    {19, "EndTxn"},
    {20, "SignOff"},
    {22, "SignOnAuth"},
    {24, "Ping"},
    {26, "SignOn"},
    {27, "SignOnEnhanced"},
    {28, "SignOnResp"},
    {29, "Identify"},
    {30, "IdentifyResp"},
    {31, "SignOnEResp"},
    {32, "CSQryPending"},
    {33, "CSQryPendResp"},
    {34, "CSStartOp"},
    {35, "CSResults"},
    {36, "CSQrySchedules"},
    {37, "CSQrySchedResp"},
    {39, "SignOnAsAdmin"},
    {40, "SignOnAsAdminResp"},
    {48, "MigrIns"},
    {49, "MigrUpd"},
    {50, "MigrRebind"},
    {51, "MigrDel"},
    {52, "MigrQryAll"},
    {53, "MigrQryItem"},
    {54, "MigrQryResp"},
    {55, "MigrRtrv"},
    {56, "MigrBeginData"},
    {57, "MigrEndData"},
    {70, "ArchQry"},
    {71, "BackQry"},
    {72, "ObjRtrv"},
    {73, "ObjRtrvPartial"},
    {80, "BeginObjData"},
    {81, "EndObjData"},
    {82, "PartialObjData"},
    {83, "NoQueryRestore"},
    {84, "EndTxnResp"},
    {85, "EndNoQueryRestore"},
    {86, "ConfirmRespNum"},
    {87, "MediaMount"},
    {88, "MediaMountResp"},
    {89, "BackQryRespEnhanced2"},
    {96, "BackActiveQry"},
    {97, "BackActiveQryResp"},
    {98, "VB_RestoreQry"},
    {99, "VB_RestoreQryResp"},
    {100, "CancelRestore"},
    {112, "XIArchive"},
    {113, "XIBackup"},
    {114, "XISpaceMg"},
    {115, "XIAuth"},
    {116, "XIFSImport"},
    {117, "XIInsertResp"},
    {118, "XIPrepExport"},
    {119, "XIPrepExportResp"},
    {120, "XIQryDefn"},
    {121, "XIQryDefnResp"},
    {122, "XIQryObject"},
    {123, "XIQryObjectResp"},
    {136, "ArchDel"},
    {137, "ArchIns"},
    {138, "ArchUpd"},
    {139, "ArchMigr"},
    {140, "BackDel"},
    {141, "BackIns"},
    {142, "BackMigr"},
    {143, "BackInsNorm"},
    {144, "BackRebind"},
    {145, "BackUpd"},
    {146, "ArchInsNorm"},
    {147, "MigrInsNorm"},
    {148, "BackUpdAttr"},
    {150, "BackRename"},
    {160, "PSQry"},
    {161, "PSQryResp"},
    {162, "OptQry"},
    {163, "OptQryResp"},
    {176, "FSAdd"},
    {177, "FSUpd"},
    {178, "FSDel"},
    {179, "FSQry"},
    {180, "FSQryResp"},
    {193, "AuthDef"},
    {194, "AuthQryResp"},
    {195, "ArchQryRespEnhanced2"},
    {196, "BeginTxnEnhanced"},
    {218, "VerUpd"},
    {221, "OpenReg"},
    {224, "EventLog"},
    {240, "AdmCmd"},
    {241, "AdmCmdResp"},
    {256, "ExtendedData"},
};

constexpr const char* kUnknownVerb = "(Unknown)";

// Compares without regard to case. The lengths are compared first because a string_view need not
// end in a zero byte. The casts keep bytes above 0x7F from reaching tolower as negative values,
// for which its behavior is undefined.
bool sameName(std::string_view a, const char* b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i]))
            return false;
    return true;
}

} // namespace

// Binary search over the half-open range lo to hi, so an entry added out of code order could make
// names unfindable. The result is never null: a code absent from the table, such as 8, gives
// "(Unknown)".
const char* verbName(u32 code)
{
    size_t lo = 0, hi = sizeof kVerbNames / sizeof kVerbNames[0];
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (kVerbNames[mid].code == code)
            return kVerbNames[mid].name;
        if (kVerbNames[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return kUnknownVerb;
}

// A linear search, as the table is sorted by code and not by name. The code is left unchanged when
// nothing matches, and the text "(Unknown)" is not itself a name that can be found.
bool verbCodeByName(std::string_view name, u32& code)
{
    for (const auto& e : kVerbNames) {
        if (sameName(name, e.name)) {
            code = e.code;
            return true;
        }
    }
    return false;
}

// Needs just the first four bytes, which hold the code in either form. It tells how many header
// bytes must be present before decodeHeader may be called, since that reads the extended fields
// without a size check.
size_t headerLenFor(const u8* firstFour)
{
    return firstFour[VH_CODE] == VERB_CODE_EXTENDED ? VERB_EXT_HDR_LEN : VERB_HDR_LEN;
}

HeaderCheck decodeHeader(const u8* header, u32 maxLength, VerbHeaderInfo& out)
{
    // With a wrong magic byte the other fields mean nothing, so out is left untouched.
    if (header[VH_MAGIC] != VERB_MAGIC)
        return HeaderCheck::BadMagic;
    VerbHeaderInfo info;
    info.extended = header[VH_CODE] == VERB_CODE_EXTENDED;
    if (info.extended) {
        // The 16-bit length in front of an extended header means nothing.
        info.headerLen = VERB_EXT_HDR_LEN;
        info.code = GetFour(header + VH_EXT_TYPE);
        info.length = GetFour(header + VH_EXT_LENGTH);
    } else {
        info.headerLen = VERB_HDR_LEN;
        info.code = header[VH_CODE];
        info.length = GetTwo(header + VH_LENGTH);
    }
    // Set before the length checks, so a caller can still report the code and length of a verb
    // refused as too short or too long.
    out = info;
    // The length counts the header too. A header-only verb has exactly headerLen and passes;
    // anything below would make the body length wrap when the header is subtracted. maxLength
    // itself is still allowed.
    if (info.length < info.headerLen)
        return HeaderCheck::TooShort;
    if (info.length > maxLength)
        return HeaderCheck::TooLong;
    return HeaderCheck::Ok;
}

const char* headerCheckText(HeaderCheck check)
{
    switch (check) {
    case HeaderCheck::Ok:
        return "ok";
    case HeaderCheck::BadMagic:
        return "bad magic byte";
    case HeaderCheck::TooShort:
        return "length shorter than the header";
    case HeaderCheck::TooLong:
        return "length above the verb limit";
    }
    return "?";
}

// ---- VerbBuilder ----

VerbBuilder::VerbBuilder(u32 code, size_t fixedLen, bool extended)
    : code_(code), extended_(extended || code > 0xFF), fixedLen_(fixedLen)
{
    // The extended form is forced for codes above 0xFF, which don't fit the one-byte code field;
    // ExtendedData (256) is such a code.
    size_t hdr = extended_ ? VERB_EXT_HDR_LEN : VERB_HDR_LEN;
    if (fixedLen_ < hdr)
        throw std::logic_error("verb fixed part shorter than its header");
    // In a short header this code would be read back as the mark of an extended one.
    if (!extended_ && code == VERB_CODE_EXTENDED)
        throw std::logic_error("code 8 is reserved for the extended header");
    // Fields that are never set, reserved ones included, go out as zeros.
    bytes_.assign(fixedLen_, 0);
}

// The header is off limits because finish() writes it. The size is compared with the room left
// instead of adding off and n, which could wrap. In a fixed part of 20 bytes, 8 bytes at 12 fit
// exactly, while 8 bytes at 13 throw.
void VerbBuilder::need(size_t off, size_t n) const
{
    size_t hdr = extended_ ? VERB_EXT_HDR_LEN : VERB_HDR_LEN;
    if (off < hdr || off > fixedLen_ || n > fixedLen_ - off)
        throw std::logic_error("verb field outside the fixed part");
}

VerbBuilder& VerbBuilder::u8At(size_t off, u8 v)
{
    need(off, 1);
    bytes_[off] = v;
    return *this;
}

VerbBuilder& VerbBuilder::u16At(size_t off, u16 v)
{
    need(off, 2);
    SetTwo(&bytes_[off], v);
    return *this;
}

VerbBuilder& VerbBuilder::u32At(size_t off, u32 v)
{
    need(off, 4);
    SetFour(&bytes_[off], v);
    return *this;
}

// The high 32 bits go first, the order in which VerbReader::u64At puts them together again.
VerbBuilder& VerbBuilder::u64At(size_t off, u64 v)
{
    need(off, 8);
    SetFour(&bytes_[off], (u32)(v >> 32));
    SetFour(&bytes_[off + 4], (u32)v);
    return *this;
}

VerbBuilder& VerbBuilder::bytesAt(size_t off, const void* data, size_t n)
{
    need(off, n);
    if (n)
        std::memcpy(&bytes_[off], data, n);
    return *this;
}

// Writes an offset and length pair into the fixed part and appends the data. The offset counts
// from the end of the fixed part: after a first field "ab" (0, 2), a second field "xyz" gets (2,
// 3). Calls must follow the order of the fields if the verb is to pass VerbReader::layout.
VerbBuilder& VerbBuilder::var(size_t pairOff, const void* data, size_t n)
{
    need(pairOff, 4);
    size_t offset = bytes_.size() - fixedLen_;
    // Checked before anything is written, as the casts below would silently cut larger values.
    if (offset > 0xFFFF || n > 0xFFFF)
        throw std::logic_error("variable field beyond a 16-bit offset or length");
    SetTwo(&bytes_[pairOff], (u16)offset);
    SetTwo(&bytes_[pairOff + 2], (u16)n);
    return append(data, n);
}

VerbBuilder& VerbBuilder::var(size_t pairOff, std::string_view text)
{
    return var(pairOff, text.data(), text.size());
}

// Adds bytes that no pair describes. They still count towards the offset of each var() field that
// follows.
VerbBuilder& VerbBuilder::append(const void* data, size_t n)
{
    if (n) {
        const u8* p = static_cast<const u8*>(data);
        bytes_.insert(bytes_.end(), p, p + n);
    }
    return *this;
}

// Works on a copy, so the builder can be extended and finished again. The header is filled in here
// because the total length is known only now.
std::vector<u8> VerbBuilder::finish() const
{
    std::vector<u8> out = bytes_;
    if (extended_) {
        if (out.size() > 0xFFFFFFFFu)
            throw std::logic_error("extended verb longer than 32 bits");
        // The 16-bit length is unused in the extended form; decodeHeader takes the length from the
        // 32-bit field.
        SetTwo(&out[VH_LENGTH], 0);
        out[VH_CODE] = VERB_CODE_EXTENDED;
        out[VH_MAGIC] = VERB_MAGIC;
        SetFour(&out[VH_EXT_TYPE], code_);
        SetFour(&out[VH_EXT_LENGTH], (u32)out.size());
    } else {
        if (out.size() > VERB_MAX_NORMAL_LEN)
            throw std::logic_error("verb longer than a 16-bit length");
        SetTwo(&out[VH_LENGTH], (u16)out.size());
        out[VH_CODE] = (u8)code_;
        out[VH_MAGIC] = VERB_MAGIC;
    }
    return out;
}

std::vector<u8> headerOnlyVerb(u32 code)
{
    return VerbBuilder(code, code > 0xFF ? VERB_EXT_HDR_LEN : VERB_HDR_LEN).finish();
}

// Vote and reason are written as given, without a check, so a script can also send combinations
// that takeEndTxn would refuse from a client.
std::vector<u8> endTxnVerb(u8 vote, u8 reason)
{
    return VerbBuilder(VB_ENDTXN, ENDTXN_LEN).u8At(ENDTXN_VOTE, vote).u8At(ENDTXN_REASON, reason).finish();
}

// ---- VerbReader ----

VerbReader::VerbReader(const Verb& verb, size_t fixedLen) : verb_(verb), fixedLen_(fixedLen)
{
    // These checks let the fixed-field readers compare offsets with fixedLen_ alone. A failure
    // here is kept as the reader's error and makes every later read return false.
    if (fixedLen_ < verb_.headerLen())
        fail("fixed part shorter than the header");
    else if (verb_.length() < fixedLen_)
        fail("verb of " + std::to_string(verb_.length()) + " bytes shorter than its fixed part of " +
             std::to_string(fixedLen_));
}

// Keeps the first error only, since later ones tend to follow from it. It always returns false, so
// a check can report and leave in one statement.
bool VerbReader::fail(std::string why)
{
    if (error_.empty())
        error_ = std::move(why);
    return false;
}

// Once an error is set all reads fail, so callers can chain several and look at error() once. The
// limit is the fixed part, even when the verb itself is longer.
bool VerbReader::fixed(size_t off, size_t n)
{
    if (!ok())
        return false;
    if (off > fixedLen_ || n > fixedLen_ - off)
        return fail("field at " + std::to_string(off) + " outside the fixed part");
    return true;
}

bool VerbReader::u8At(size_t off, u8& out)
{
    if (!fixed(off, 1))
        return false;
    out = verb_.bytes[off];
    return true;
}

bool VerbReader::u16At(size_t off, u16& out)
{
    if (!fixed(off, 2))
        return false;
    out = GetTwo(&verb_.bytes[off]);
    return true;
}

bool VerbReader::u32At(size_t off, u32& out)
{
    if (!fixed(off, 4))
        return false;
    out = GetFour(&verb_.bytes[off]);
    return true;
}

bool VerbReader::u64At(size_t off, u64& out)
{
    if (!fixed(off, 8))
        return false;
    out = ((u64)GetFour(&verb_.bytes[off]) << 32) | GetFour(&verb_.bytes[off + 4]);
    return true;
}

// Hands out a pointer into the verb's bytes without copying, so it must not be used once those
// bytes are gone or changed.
bool VerbReader::bytesAt(size_t off, size_t n, const u8*& out)
{
    if (!fixed(off, n))
        return false;
    out = verb_.bytes.data() + off;
    return true;
}

// Gives 0 after an error, because the subtraction would wrap for a verb shorter than its fixed
// part.
size_t VerbReader::varAreaLen() const { return ok() ? verb_.length() - fixedLen_ : 0; }

const u8* VerbReader::varArea() const { return ok() ? verb_.bytes.data() + fixedLen_ : nullptr; }

// Reads the pair at pairOff and checks that its range lies within the variable area. With an area
// of 8 bytes, offset 5 and length 3 just fit, while length 4 fails. Overlaps and gaps between
// fields are not noticed here; layout() finds those. The outputs are set only on success.
bool VerbReader::var(size_t pairOff, const u8*& data, size_t& n)
{
    u16 offset = 0, length = 0;
    if (!u16At(pairOff, offset) || !u16At(pairOff + 2, length))
        return false;
    // Both values are at most 0xFFFF, so the sum cannot wrap.
    if ((size_t)offset + length > varAreaLen())
        return fail("variable field at " + std::to_string(pairOff) + " (offset " + std::to_string(offset) +
                    ", length " + std::to_string(length) + ") beyond the verb's " +
                    std::to_string(varAreaLen()) + "-byte variable area");
    data = varArea() + offset;
    n = length;
    return true;
}

bool hasLowerCase(std::string_view wireText, bool ebcdic)
{
    for (char c : wireText) {
        // Lower-case letters are not contiguous in EBCDIC, so each byte is translated to ASCII
        // before the range test. The cast to u8 keeps a signed char from giving a negative table
        // index.
        u8 b = ebcdic ? ebcdictoascii[(u8)c] : (u8)c;
        if (b >= 'a' && b <= 'z')
            return true;
    }
    return false;
}

bool hasWildcardChar(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// Checks that the fields fill the variable area with no gap, overlap or leftover. The pairs must
// be listed in the order of their data. With an area of 7 bytes, (0, 4) and (4, 3) pass; a second
// field starting at 5 is a gap. An empty list requires an empty area.
bool VerbReader::layout(std::initializer_list<size_t> pairs)
{
    size_t next = 0;
    for (size_t pairOff : pairs) {
        u16 offset = 0, length = 0;
        if (!u16At(pairOff, offset) || !u16At(pairOff + 2, length))
            return false;
        // An empty field takes no room, so it may point at the current position or simply hold
        // offset 0.
        if (length == 0 && (offset == next || offset == 0))
            continue;
        if (offset != next)
            return fail("variable field at " + std::to_string(pairOff) + " starts at " + std::to_string(offset) +
                        ", not at " + std::to_string(next) + " behind the fields before it (out of order or a gap)");
        next += length;
    }
    // Catches bytes behind the last field, and also a last field that claims more than the area
    // holds.
    if (ok() && next != varAreaLen())
        return fail("total length " + std::to_string(verb_.length()) + " is not the fixed part of " +
                    std::to_string(fixedLen_) + " bytes plus the " + std::to_string(next) +
                    " bytes of the variable fields");
    return ok();
}

// The error names the first offending byte by its offset in the whole verb.
bool VerbReader::reserved(size_t off, size_t n)
{
    const u8* p = nullptr;
    if (!bytesAt(off, n, p))
        return false;
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return fail("reserved byte " + std::to_string(off + i) + " is not zero");
    return true;
}

// The bytes are copied as they came, with no character conversion, and may include zero bytes. A
// text of exactly maxLen is accepted, and out is unchanged on failure.
bool VerbReader::varText(size_t pairOff, size_t maxLen, std::string& out)
{
    const u8* p = nullptr;
    size_t n = 0;
    if (!var(pairOff, p, n))
        return false;
    if (n > maxLen)
        return fail("text at " + std::to_string(pairOff) + " longer than " + std::to_string(maxLen));
    out.assign(reinterpret_cast<const char*>(p), n);
    return true;
}

bool VerbReader::varBytes(size_t pairOff, size_t maxLen, std::vector<u8>& out)
{
    const u8* p = nullptr;
    size_t n = 0;
    if (!var(pairOff, p, n))
        return false;
    if (n > maxLen)
        return fail("field at " + std::to_string(pairOff) + " longer than " + std::to_string(maxLen));
    out.assign(p, p + n);
    return true;
}

std::string defaultSummary(const Verb& verb)
{
    // The comparison also keeps the subtraction below from wrapping when the verb is shorter than
    // its header.
    if (verb.length() <= verb.headerLen())
        return "";
    return "body " + std::to_string(verb.length() - verb.headerLen()) + " bytes";
}

// Checks neither the magic byte nor the length field, so malformed bytes can be wrapped as well.
// With fewer bytes than a short header, code and extended keep their defaults.
Verb verbFromBytes(const std::vector<u8>& bytes)
{
    Verb v;
    v.bytes = bytes;
    if (bytes.size() >= VERB_HDR_LEN) {
        // The extended fields are read only when all their bytes are there. A cut-off extended
        // header is treated as a short verb with the extended marker as its code.
        v.extended = bytes[VH_CODE] == VERB_CODE_EXTENDED && bytes.size() >= VERB_EXT_HDR_LEN;
        v.code = v.extended ? GetFour(&bytes[VH_EXT_TYPE]) : bytes[VH_CODE];
    }
    return v;
}

} // namespace standin
