// The NetAttrib writer with the platform attribute block, the no-query
// restore's option record and the restart options block with its parser.
#include "protocol/attrnet.h"

#include <cstring>

#include "filesys/fioattr.h"
#include "runtime/optblock.h"
#include "runtime/util.h"

namespace {

// Saturates instead of cutting off high bits: 0x100000000 becomes 0xFFFFFFFF, where a plain cast
// would give 0.
u32 capU32(u64 v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)v; }

} // namespace

// ---- NetAttrib ----

void AttribToNet(u8* out, const attrib* a)
{
    // Clears the head only, so head bytes not set below go out as zero. The platform block is
    // written separately by transCliAttribDep.
    std::memset(out, 0, NETATTRIB_HEAD_LEN);
    out[NA_VERSION] = NETATTRIB_VERSION;
    out[NA_VERSION2] = NETATTRIB_VERSION;
    // The offset equals the head's length, which places the platform block directly behind the
    // head.
    out[NA_PLATFORM_OFFSET] = (u8)NETATTRIB_HEAD_LEN;
    SetTwo(out + NA_PLATFORM_LENGTH, (u16)NETATTRIB_PLATFORM_LEN);
    out[NA_FORMAT] = a->format;
    out[NA_FS_KIND] = a->fsKind;
    out[NA_SOURCE] = a->source;
    SetFour(out + NA_SIZE_HIGH, pkGet64Hi(a->size));
    SetFour(out + NA_SIZE_LOW, pkGet64Lo(a->size));
    SetTwo(out + NA_TYPE, a->type);
    u8 flags = 0;
    if (a->flags & ATTRIB_FLAG_BIT30)
        flags |= NA_FLAG_BIT30;
    if (a->flags & ATTRIB_FLAG_SPARSE)
        flags |= NA_FLAG_SPARSE;
    // The three transfer bits are split: the low two go in as a shifted field, the third as a flag
    // of its own. A transfer of 5 (binary 101) stores 1 in the field and sets NA_FLAG_TRANSFER2.
    flags |= (u8)((a->transfer & 0x3u) << NA_FLAG_TRANSFER01_SHIFT);
    if (a->transfer & 0x4u)
        flags |= NA_FLAG_TRANSFER2;
    out[NA_FLAGS] = flags;
}

u32 AttribDepToNetDep(u8* out, const attrib* a) { return transCliAttribDep(out, a); }

u32 transCliAttribDep(u8* wire, const attrib* a)
{
    // The memcpy below takes PB_RESERVED_LEN bytes from this array, so the sizes must match. Those
    // words go out as they lie in memory, not through SetFour.
    static_assert(sizeof a->reservedWords == PB_RESERVED_LEN, "seven reserved words");
    wire[PB_VERSION] = a->version;
    SetFour(wire + PB_INODE, a->inode);
    SetFour(wire + PB_MODE, a->mode);
    SetFour(wire + PB_UID, a->uid);
    SetFour(wire + PB_GID, a->gid);
    SetFour(wire + PB_MTIME, a->mtime);
    SetFour(wire + PB_CTIME, a->ctime);
    SetFour(wire + PB_ACL_SIZE, a->aclSize);
    SetFour(wire + PB_ATIME, a->atime);
    SetFour(wire + PB_ALLOC_UNITS, pkGet64Lo(a->allocUnits));
    std::memcpy(wire + PB_RESERVED, a->reservedWords, PB_RESERVED_LEN);
    SetFour(wire + PB_ACL_CHECKSUM, a->aclChecksum);
    SetFour(wire + PB_MAJOR, a->major);
    SetFour(wire + PB_MINOR, a->minor);
    // The same constant that AttribToNet announces in NA_PLATFORM_LENGTH; the two must stay equal.
    return NETATTRIB_PLATFORM_LEN;
}

// ---- OptionsInfo ----

void OptionsInfoFill(OptionsInfo* out, u8 selector, u8 mountWait, u8 restoreOption2, const nfDate* pointInTime,
                     const optionBlock* opts)
{
    // The zeros also serve as defaults: without pointInTime the date stays zero, and without opts
    // both limits stay 0.
    std::memset(out, 0, sizeof *out);
    if (pointInTime != nullptr)
        out->pointInTime = *pointInTime;
    out->objectSelector = selector == OI_SELECT_ANY ? OI_SELECT_BOTH : selector;
    out->mountWait = mountWait;
    out->restoreOption1 = OI_RESTORE_OPTION1;
    out->restoreOption2 = restoreOption2;
    if (opts != nullptr) {
        out->txnByteLimit = capU32(opts->maxTxnByteLimit);
        out->confirmFileSize = capU32(opts->comfirmFileSize);
    }
}

// ---- Restart options block ----

int RestartOptionsBlockBuild(RestartOptionsBlock* out, u8 mappingType, u8 replaceOption, u8 subdirs,
                             const char* source, const char* destination, u8 ifNewer)
{
    // Cleared first, so a refused build leaves a block of length 0.
    out->length = 0;
    if (source == nullptr)
        source = "";
    // The source's length counts its terminator, so "abc" gives 4 and an empty source 1. A null or
    // empty destination gives 0 and has no terminator in the block.
    size_t l1 = std::strlen(source) + 1;
    size_t l2 = destination != nullptr && *destination != '\0' ? std::strlen(destination) + 1 : 0;
    if (l1 > RESTART_NAME_SIZE || l2 > RESTART_NAME_SIZE || RB_FIXED_LEN + l1 + l2 > RESTART_BLOCK_SIZE)
        return RC_TEXT_TOO_LONG;
    u8* p = out->bytes;
    p[RB_MAPPING] = mappingType;
    p[RB_REPLACE] = replaceOption;
    p[RB_SUBDIRS] = subdirs;
    SetTwo(p + RB_SOURCE_LEN, (u16)l1);
    // From here on the positions depend on the names. With source "abc" and no destination, at
    // runs from RB_SOURCE_LEN + 2 to + 6 after the name and + 8 after the second length; the
    // ifNewer byte makes the final length RB_SOURCE_LEN + 9.
    size_t at = RB_SOURCE_LEN + 2;
    std::memcpy(p + at, source, l1);
    at += l1;
    SetTwo(p + at, (u16)l2);
    at += 2;
    if (l2 > 0)
        std::memcpy(p + at, destination, l2);
    at += l2;
    p[at++] = ifNewer;
    out->length = (u16)at;
    return 0;
}

namespace {

// A bounded cursor over the block the server gave back.
struct BlockCursor {
    const u8* p;
    u32 length;
    u32 pos;

    bool take(u32 n, const u8** out)
    {
        // The 64-bit sum cannot wrap. With length 10 and pos 8, taking 2 succeeds and taking 3
        // fails; a failed take leaves the cursor where it was.
        if ((u64)pos + n > length)
            return false;
        *out = p + pos;
        pos += n;
        return true;
    }
};

// A name field of n bytes into out (RESTART_NAME_SIZE bytes): the bytes up
// to the first NUL, which must fit with their terminator.
bool takeName(BlockCursor* c, u32 n, char* out)
{
    const u8* at = nullptr;
    if (!c->take(n, &at))
        return false;
    // The scan stops at n, so a field without a NUL is accepted too. A field of 0 bytes gives an
    // empty name, which is how an omitted destination reads back. Bytes after the first NUL are
    // skipped, since the cursor has already passed the whole field.
    size_t len = 0;
    while (len < n && at[len] != 0)
        ++len;
    if (len >= RESTART_NAME_SIZE)
        return false;
    std::memcpy(out, at, len);
    out[len] = '\0';
    return true;
}

} // namespace

int RestartOptionsBlockParse(const u8* block, u32 length, RestartEntry* entry)
{
    if (block == nullptr)
        return RC_PROTOCOL_ERROR;
    BlockCursor c{block, length, 0};
    const u8* head = nullptr;
    const u8* len2 = nullptr;
    const u8* last = nullptr;
    char source[RESTART_NAME_SIZE];
    char dest[RESTART_NAME_SIZE];
    // The order of the && chain matters: each length is read only after take has proved its two
    // bytes are there. Names go into locals, so a block refused at any point leaves the entry
    // unchanged. Bytes after the ifNewer byte are ignored.
    if (!c.take(RB_SOURCE_LEN + 2, &head) || !takeName(&c, GetTwo(head + RB_SOURCE_LEN), source) ||
        !c.take(2, &len2) || !takeName(&c, GetTwo(len2), dest) || !c.take(1, &last))
        return RC_PROTOCOL_ERROR;
    entry->mappingType = head[RB_MAPPING];
    entry->replaceOption = head[RB_REPLACE];
    entry->subdirs = head[RB_SUBDIRS];
    std::memcpy(entry->sourceName, source, sizeof source);
    std::memcpy(entry->destName, dest, sizeof dest);
    entry->ifNewer = *last;
    return 0;
}
