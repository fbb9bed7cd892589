// The bounds-checked verb reader: header check and the body cursor. Every
// getter tests the room left before it touches a byte; offsets and lengths
// are compared in 64-bit arithmetic so that no sum can wrap.
#include "protocol/verbreader.h"

#include <cstring>

#include "protocol/session.h"
#include "runtime/util.h"

// Reads the third byte, so the caller must already hold at least three bytes of the verb.
u32 vrHeaderLen(const u8* first)
{
    return first[2] == VB_CODE_EXTENDED ? VB_EXT_HDR_LEN : VB_HDR_LEN;
}

// Works in two stages, because the header's size is known only once its first four bytes are
// present. The claimed length is held against maxLength, not against avail, so a header can pass
// before its body has arrived.
VerbHeaderCheck vrCheckHeader(const u8* hdr, size_t avail, u32 maxLength, VerbHeaderInfo* out)
{
    if (hdr == nullptr || avail < VB_HDR_LEN)
        return VH_INCOMPLETE;
    if (hdr[offsetof(VerbHeader, magic)] != VB_MAGIC)
        return VH_BAD_MAGIC;
    u32 hlen = vrHeaderLen(hdr);
    // An extended header with, say, 8 bytes present passes the first test but stops here, before
    // its type and length words are read.
    if (avail < hlen)
        return VH_INCOMPLETE;
    u32 type, length;
    if (hlen == VB_EXT_HDR_LEN) {
        type = GetFour(hdr + offsetof(ExtendedVerbHeader, type));
        length = GetFour(hdr + offsetof(ExtendedVerbHeader, extLength));
    } else {
        type = hdr[offsetof(VerbHeader, verbCode)];
        length = GetTwo(hdr + offsetof(VerbHeader, length));
    }
    // A claimed length below the header size would make later subtractions of the header wrap.
    if (length < hlen)
        return VH_TOO_SHORT;
    if (length > maxLength)
        return VH_TOO_LONG;
    if (out != nullptr) {
        out->type = type;
        out->length = length;
        out->headerLen = hlen;
    }
    return VH_OK;
}

const char* vrHeaderCheckText(VerbHeaderCheck check)
{
    switch (check) {
    case VH_OK:
        return "valid";
    case VH_INCOMPLETE:
        return "incomplete header";
    case VH_BAD_MAGIC:
        return "bad magic byte";
    case VH_TOO_SHORT:
        return "length shorter than the header";
    case VH_TOO_LONG:
        return "length beyond the receiver's limit";
    }
    return "unknown";
}

namespace {

// Keeps the pointer, not a copy, so why must outlive the reader; the callers here pass string
// literals.
int fail(VerbReader* r, const char* why)
{
    if (r->error == nullptr)
        r->error = why;
    return RC_PROTOCOL_ERROR;
}

// Room for n bytes at the cursor inside the fixed part.
int need(VerbReader* r, u64 n)
{
    if (r->error != nullptr)
        return RC_PROTOCOL_ERROR;
    // With pos 12 and n 0xFFFFFFFF a 32-bit sum would wrap to 11 and pass; the widened sum does
    // not.
    if ((u64)r->pos + n > r->fixedLen)
        return fail(r, "field beyond the fixed part");
    return 0;
}

} // namespace

// Passing bufLen as the length limit is what ties the claimed length to the bytes really present.
// It leaves headerLen <= pos <= fixedLen <= length, on which the later subtractions rely.
int vrOpen(VerbReader* r, const u8* buf, size_t bufLen, u32 fixedLen)
{
    std::memset(r, 0, sizeof *r);
    VerbHeaderInfo info{};
    // A plain cast would turn a size of 4 GB + 8 into 8, so larger sizes are capped.
    u32 limit = bufLen > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)bufLen;
    VerbHeaderCheck check = vrCheckHeader(buf, bufLen, limit, &info);
    if (check != VH_OK)
        return fail(r, vrHeaderCheckText(check));
    r->verb = buf;
    r->length = info.length;
    r->headerLen = info.headerLen;
    r->type = info.type;
    r->pos = info.headerLen;
    // A fixedLen of 0 therefore means an empty fixed part, with the variable area starting right
    // behind the header.
    if (fixedLen < info.headerLen)
        fixedLen = info.headerLen;
    if (fixedLen > info.length) {
        r->fixedLen = info.headerLen;
        return fail(r, "verb shorter than its fixed part");
    }
    r->fixedLen = fixedLen;
    return 0;
}

int vrGetU8(VerbReader* r, u8* out)
{
    if (int rc = need(r, 1))
        return rc;
    *out = r->verb[r->pos];
    r->pos += 1;
    return 0;
}

int vrGetU16(VerbReader* r, u16* out)
{
    if (int rc = need(r, 2))
        return rc;
    *out = GetTwo(r->verb + r->pos);
    r->pos += 2;
    return 0;
}

int vrGetU32(VerbReader* r, u32* out)
{
    if (int rc = need(r, 4))
        return rc;
    *out = GetFour(r->verb + r->pos);
    r->pos += 4;
    return 0;
}

int vrGetU64(VerbReader* r, u64* out)
{
    if (int rc = need(r, 8))
        return rc;
    *out = pkSet64(GetFour(r->verb + r->pos), GetFour(r->verb + r->pos + 4));
    r->pos += 8;
    return 0;
}

int vrGetDate(VerbReader* r, nfDate* out)
{
    return vrCopyBytes(r, out, sizeof *out);
}

int vrGetBytes(VerbReader* r, u32 n, const u8** out)
{
    if (int rc = need(r, n))
        return rc;
    *out = r->verb + r->pos;
    r->pos += n;
    return 0;
}

int vrCopyBytes(VerbReader* r, void* out, u32 n)
{
    if (int rc = need(r, n))
        return rc;
    // A zero-length copy never touches out.
    if (n > 0)
        std::memcpy(out, r->verb + r->pos, n);
    r->pos += n;
    return 0;
}

int vrSkip(VerbReader* r, u32 n)
{
    if (int rc = need(r, n))
        return rc;
    r->pos += n;
    return 0;
}

int vrSeek(VerbReader* r, u32 off)
{
    if (r->error != nullptr)
        return RC_PROTOCOL_ERROR;
    // Seeking to exactly fixedLen is allowed; nothing remains there, so a getter that needs a byte
    // then fails.
    if (off < r->headerLen || off > r->fixedLen)
        return fail(r, "seek outside the fixed part");
    r->pos = off;
    return 0;
}

namespace {

// A getter at offset off: the seek, then the getter.
template <typename... Out>
int getAt(VerbReader* r, u32 off, int (*get)(VerbReader*, Out...), Out... out)
{
    int rc = vrSeek(r, off);
    return rc != 0 ? rc : get(r, out...);
}

} // namespace

int vrGetU8At(VerbReader* r, u32 off, u8* out) { return getAt(r, off, vrGetU8, out); }
int vrGetU32At(VerbReader* r, u32 off, u32* out) { return getAt(r, off, vrGetU32, out); }
int vrGetU64At(VerbReader* r, u32 off, u64* out) { return getAt(r, off, vrGetU64, out); }
int vrGetDateAt(VerbReader* r, u32 off, nfDate* out) { return getAt(r, off, vrGetDate, out); }

int vrGetVarFieldAt(VerbReader* r, u32 off, const u8** data, u16* length)
{
    return getAt(r, off, vrGetVarField, data, length);
}

int vrGetVarTextAt(VerbReader* r, u32 off, char* out, size_t outSize)
{
    return getAt(r, off, vrGetVarText, out, outSize);
}

u32 vrRemaining(const VerbReader* r)
{
    return r->error != nullptr ? 0 : r->fixedLen - r->pos;
}

int vrGetVarField(VerbReader* r, const u8** data, u16* length)
{
    if (int rc = need(r, 4))
        return rc;
    u16 off = GetTwo(r->verb + r->pos);
    u16 len = GetTwo(r->verb + r->pos + 2);
    u64 varLen = (u64)r->length - r->fixedLen;
    // With length 40 and fixedLen 20 the area holds 20 bytes: offset 16 with length 4 passes,
    // length 5 fails. Offset 20 with length 0 also passes and points just past the verb.
    if ((u64)off + len > varLen)
        return fail(r, "variable field beyond the verb");
    r->pos += 4;
    *data = r->verb + r->fixedLen + off;
    *length = len;
    return 0;
}

int vrGetVarText(VerbReader* r, char* out, size_t outSize)
{
    if (r->error != nullptr)
        return RC_PROTOCOL_ERROR;
    // vrGetVarField moves past the pair before the text's size is tested, so the position is kept
    // for putting back.
    u32 save = r->pos;
    const u8* data = nullptr;
    u16 len = 0;
    if (int rc = vrGetVarField(r, &data, &len))
        return rc;
    // Zero is tested first because outSize - 1 would wrap to a huge limit. A 5-byte buffer takes 4
    // characters plus the terminator; longer text is refused, not cut.
    if (outSize == 0 || len > outSize - 1) {
        r->pos = save;
        return fail(r, "variable text longer than its buffer");
    }
    if (len > 0)
        std::memcpy(out, data, len);
    out[len] = '\0';
    return 0;
}

// Ignores the cursor and leaves it in place; the length may be 0.
int vrVarArea(VerbReader* r, const u8** data, u32* length)
{
    if (r->error != nullptr)
        return RC_PROTOCOL_ERROR;
    *data = r->verb + r->fixedLen;
    *length = r->length - r->fixedLen;
    return 0;
}
