// Include-exclude pattern compiler and matcher: fills the special-character
// block, compiles pattern text into the MxPattern byte code, matches full
// object names against it with a retry stack, and renders it back to text.
//
// The compiler never writes at or past the end of the caller's buffer; the
// matcher and the display never read a compiled pattern past the length its
// header gives. The matcher is the classic backtracking one, with two
// additions that change no result: each retry point remembers the name
// positions its span has already ended at, so no continuation is explored
// twice and hostile patterns cannot make it take exponential time; and a
// pattern ending in a literal run is first checked against the end of the
// name, as the minimum length is against its length.
#include "filesys/mxpattern.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include "runtime/bvtmem.h"
#include "runtime/nls.h"
#include "runtime/trace.h"

namespace {

std::atomic<MxTestAllocHook> g_allocHook{nullptr};

// Bytes of the character at p (at most avail). Bytes below 0x80 are single
// characters in every code set of this platform; so is a byte that is no
// valid character (the locale's string operations give it a size of its own).
inline size_t charBytes(const NlsInfoObject* nls, bool mbcs, const u8* p, size_t avail)
{
    if (!mbcs || *p < 0x80 || avail <= 1)
        return 1;
    int n = nls->CharSize(reinterpret_cast<const char*>(p));
    if (n <= 1)
        return 1;
    return (size_t)n < avail ? (size_t)n : avail;
}

inline u16 readU16(const u8* p)
{
    u16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void writeU16(u8* p, u16 v) { std::memcpy(p, &v, sizeof v); }

inline bool isMember(const u8* bitmap, u8 c) { return (bitmap[c >> 3] >> (c & 7)) & 1; }

// Literal runs are mostly a few bytes: compared in place, long ones by memcmp.
inline bool sameBytes(const u8* a, const u8* b, size_t n)
{
    if (n > 16)
        return std::memcmp(a, b, n) == 0;
    for (size_t k = 0; k < n; ++k) {
        if (a[k] != b[k])
            return false;
    }
    return true;
}

// ---- Compiler ----

constexpr int COMPILE_RESTART = -1; // start again with the drive prefix

enum CompileState { ST_NORMAL = 0, ST_LITERAL = 1, ST_CLASS_START = 2, ST_CLASS = 3, ST_AFTER_LEVELS = 4 };

class Compiler {
public:
    Compiler(const u8* pattern, size_t patLen, u8* out, size_t cap, const MxSpecialChars& chars, u8 mode)
        : pat_(pattern), patLen_(patLen), out_(out), cap_(cap), sc_(chars), mode_(mode)
    {
        nls_ = nlsInfo();
        mbcs_ = nls_->csKind == NLS_KIND_MBCS;
    }

    // One pass. awaitDrive: the first drivesep is awaited (step of the
    // drive-letter sets); restarted: the output begins with the drive prefix.
    int run(bool awaitDrive, bool restarted, u32* used);

private:
    int put(u8 b)
    {
        if (len_ + 1 > cap_)
            return MX_RC_BUFFER_TOO_SMALL;
        out_[len_++] = b;
        return 0;
    }
    // An operation without operands; ends any literal run.
    int op(u8 code)
    {
        state_ = ST_NORMAL;
        lastIsDirsep_ = false;
        return put(code);
    }
    // Appends bytes (one character) to the current literal run, starting a
    // run unless one is open. counted: the bytes count toward the minimum length.
    int literal(const u8* bytes, size_t n, bool counted)
    {
        int rc;
        if (state_ != ST_LITERAL) {
            if ((rc = put(MX_OP_LITERAL)) != 0 || (rc = put(0)) != 0 || (rc = put(0)) != 0)
                return rc;
            runLenAt_ = len_ - 2;
            state_ = ST_LITERAL;
        }
        for (size_t i = 0; i < n; ++i) {
            if ((rc = put(bytes[i])) != 0)
                return rc;
        }
        writeU16(out_ + runLenAt_, (u16)(readU16(out_ + runLenAt_) + n));
        if (counted)
            minLength_ += (long)n;
        lastIsDirsep_ = n == 1 && bytes[0] == sc_.dirsep;
        return 0;
    }
    int literalByte(u8 b, bool counted) { return literal(&b, 1, counted); }
    // A literal dirsep, an any-levels operation and a literal dirsep, none
    // of them counted toward the minimum length.
    int levelsPrefix()
    {
        int rc;
        if ((rc = literalByte(sc_.dirsep, false)) != 0 || (rc = op(MX_OP_LEVELS)) != 0)
            return rc;
        ++openCount_;
        return literalByte(sc_.dirsep, false);
    }
    void member(unsigned c) { out_[classAt_ + (c >> 3)] |= (u8)(1u << (c & 7)); }
    // Number of maybedir bytes at i that form the any-levels wildcard, or 0.
    size_t levelsAt(size_t i) const
    {
        size_t need = mode_ == MX_COMPILE_DFS ? 4 : 3;
        if (sc_.maybedir == 0 || patLen_ - i < need)
            return 0;
        for (size_t k = 0; k < need; ++k) {
            if (pat_[i + k] != sc_.maybedir)
                return 0;
        }
        return need;
    }
    size_t charAt(size_t i) const { return charBytes(nls_, mbcs_, pat_ + i, patLen_ - i); }
    int classByte(size_t& i);

    const u8* pat_;
    size_t patLen_;
    u8* out_;
    size_t cap_;
    MxSpecialChars sc_;
    u8 mode_;
    const NlsInfoObject* nls_;
    bool mbcs_;

    size_t len_ = 0;
    long minLength_ = 0;
    u32 openCount_ = 0;
    int state_ = ST_NORMAL;
    size_t runLenAt_ = 0;      // length field of the open literal run
    bool lastIsDirsep_ = false; // the last operation is a literal run ending in a one-byte dirsep
    size_t classAt_ = 0;       // bitmap of the open class
    unsigned lastMember_ = 0;  // may be 256 after a range up to byte 255
};

// One byte inside a class (states 2 and 3); i is advanced past what it takes.
int Compiler::classByte(size_t& i)
{
    if (charAt(i) > 1)
        return MX_RC_MULTIBYTE_IN_CLASS;
    u8 c = pat_[i];
    if (state_ == ST_CLASS_START && (c == sc_.range || c == sc_.closeclass)) {
        member(c);
        lastMember_ = c;
        ++i;
    } else if (c == sc_.literal) {
        if (++i >= patLen_)
            return MX_RC_PATTERN_INCOMPLETE;
        if (charAt(i) > 1)
            return MX_RC_MULTIBYTE_IN_CLASS;
        member(pat_[i]);
        lastMember_ = pat_[i];
        ++i;
    } else if (c == sc_.range) {
        if (++i >= patLen_)
            return MX_RC_PATTERN_INCOMPLETE;
        if (pat_[i] == sc_.literal && ++i >= patLen_)
            return MX_RC_PATTERN_INCOMPLETE;
        if (charAt(i) > 1)
            return MX_RC_MULTIBYTE_IN_CLASS;
        unsigned upper = pat_[i++];
        if (lastMember_ <= upper) {
            for (unsigned b = lastMember_; b <= upper; ++b)
                member(b);
            lastMember_ = upper + 1;
        }
    } else if (c == sc_.closeclass) {
        out_[classAt_ + (sc_.dirsep >> 3)] &= (u8)~(1u << (sc_.dirsep & 7));
        out_[classAt_ + (sc_.drivesep >> 3)] &= (u8)~(1u << (sc_.drivesep & 7));
        state_ = ST_NORMAL;
        ++i;
        return 0;
    } else {
        member(c);
        lastMember_ = c;
        ++i;
    }
    state_ = ST_CLASS;
    return 0;
}

int Compiler::run(bool awaitDrive, bool restarted, u32* used)
{
    int rc;
    len_ = 0;
    minLength_ = 0;
    openCount_ = 0;
    state_ = ST_NORMAL;
    lastIsDirsep_ = false;
    for (size_t k = 0; k < MX_HEADER_BYTES; ++k) {
        if ((rc = put(0)) != 0)
            return rc;
    }
    if (restarted) {
        if ((rc = op(MX_OP_ANY)) != 0 || (rc = literalByte(sc_.drivesep, true)) != 0)
            return rc;
        ++openCount_;
    }
    if (sc_.dirsep != 0 && !awaitDrive && sc_.leading_dirsep != 0 && (patLen_ == 0 || pat_[0] != sc_.dirsep)) {
        if ((rc = levelsPrefix()) != 0)
            return rc;
    }

    size_t i = 0;
    while (i < patLen_) {
        u8 c = pat_[i];
        if (state_ == ST_CLASS_START || state_ == ST_CLASS) {
            if ((rc = classByte(i)) != 0)
                return rc;
            continue;
        }
        if (state_ == ST_AFTER_LEVELS) {
            if (c != sc_.dirsep)
                return MX_RC_LEVELS_NOT_FOLLOWED;
            state_ = ST_NORMAL; // the delimiter starts a literal run below
        }
        if (awaitDrive && c == sc_.dirsep)
            return COMPILE_RESTART; // a delimiter before any drive separator
        if (awaitDrive && c == sc_.drivesep) {
            if ((rc = literalByte(c, true)) != 0)
                return rc;
            awaitDrive = false;
            ++i;
            if ((i >= patLen_ || pat_[i] != sc_.dirsep) && (rc = levelsPrefix()) != 0)
                return rc;
            continue;
        }
        if (c == sc_.anychars) {
            if ((rc = op(MX_OP_ANY)) != 0)
                return rc;
            ++openCount_;
            ++i;
        } else if (c == sc_.onechar) {
            if ((rc = op(MX_OP_ONE)) != 0)
                return rc;
            ++minLength_;
            ++i;
        } else if (c == sc_.openclass) {
            if ((rc = op(MX_OP_CLASS)) != 0)
                return rc;
            classAt_ = len_;
            for (size_t k = 0; k < MX_CLASS_BYTES; ++k) {
                if ((rc = put(0)) != 0)
                    return rc;
            }
            ++minLength_;
            lastMember_ = 0;
            state_ = ST_CLASS_START;
            ++i;
        } else if (size_t dots = levelsAt(i)) {
            // The delimiter before the wildcard may serve as the one after
            // it, so a name needs one byte less. Only a literal delimiter
            // counts as that delimiter (not a class bitmap byte that happens
            // to have its value).
            if (!(i == 0 && sc_.leading_dirsep == 0)) {
                if (!lastIsDirsep_)
                    return MX_RC_LEVELS_NOT_PRECEDED;
                --minLength_;
            }
            if ((rc = op(MX_OP_LEVELS)) != 0)
                return rc;
            ++openCount_;
            i += dots;
            state_ = ST_AFTER_LEVELS;
            if (mode_ == MX_COMPILE_DFS && i == patLen_)
                state_ = ST_NORMAL;
        } else {
            size_t n = charAt(i);
            if ((rc = literal(pat_ + i, n, true)) != 0)
                return rc;
            i += n;
        }
    }
    if (state_ != ST_NORMAL && state_ != ST_LITERAL)
        return MX_RC_PATTERN_INCOMPLETE;
    if (awaitDrive)
        return COMPILE_RESTART; // no drive separator in the pattern
    if ((rc = put(MX_OP_END)) != 0)
        return rc;

    // Counts fit their fields: every one is bounded by the output's length,
    // which is at most MX_PATTERN_MAX_BYTES.
    MxPatternHeader h;
    h.minLength = (u16)(minLength_ < 0 ? 0 : minLength_);
    h.openCount = (u16)openCount_;
    h.length = (u32)len_;
    std::memcpy(out_, &h, sizeof h);
    if (used)
        *used = (u32)len_;
    return 0;
}

// ---- Matcher ----

constexpr size_t NO_CANDIDATE = SIZE_MAX;

// Retry stacks up to this size (a few open operations against names of up
// to some thousand bytes) live in the matcher itself; larger ones are a
// tracked allocation.
constexpr size_t MX_LOCAL_AREA_BYTES = 1024;

// One open operation reached during a match. The span of the operation is
// name[start, end): end advances one character at a time when the matcher
// comes back to the point.
struct RetryPoint {
    size_t start;   // name position where the operation began
    size_t end;     // current end of its span
    size_t pcAfter; // pattern offset of the operation after it
    const u8* members; // bitmap of a following class
    u8 op;          // MX_OP_ANY or MX_OP_LEVELS
    u8 next;        // code of the operation after it
    u8 first;       // first byte of a following literal run
};
static_assert(sizeof(RetryPoint) % sizeof(u64) == 0, "the seen bits follow the points aligned");

// Which span ends each open operation has already had. Row r (the r-th
// open operation of the pattern) holds one bit per name position 0 to n.
// A push of an operation is only made after every earlier push of it has
// been tried to the last candidate, and what follows a span end depends on
// nothing but the operation and the position; so a span that reaches a
// marked end would repeat work that failed, and stops there.
class SeenBits {
public:
    void attach(u64* words, size_t rowBits)
    {
        words_ = words;
        rowBits_ = rowBits;
    }
    size_t base(size_t row) const { return row * rowBits_; }
    // Marks the bit and says whether it was set.
    bool testAndSet(size_t bit)
    {
        u64 mask = u64{1} << (bit & 63);
        u64& w = words_[bit >> 6];
        bool was = (w & mask) != 0;
        w |= mask;
        return was;
    }
    // The first set bit in [lo, hi], or NO_CANDIDATE.
    size_t firstSet(size_t lo, size_t hi) const
    {
        size_t wi = lo >> 6;
        size_t last = hi >> 6;
        u64 w = words_[wi] & (~u64{0} << (lo & 63));
        for (;;) {
            if (wi == last)
                w &= ~u64{0} >> (63 - (hi & 63));
            if (w)
                return (wi << 6) + (size_t)__builtin_ctzll(w);
            if (wi == last)
                return NO_CANDIDATE;
            w = words_[++wi];
        }
    }
    // Sets every bit in [lo, hi].
    void setRange(size_t lo, size_t hi)
    {
        size_t wi = lo >> 6;
        size_t last = hi >> 6;
        u64 mask = ~u64{0} << (lo & 63);
        for (; wi < last; ++wi, mask = ~u64{0})
            words_[wi] |= mask;
        words_[wi] |= mask & (~u64{0} >> (63 - (hi & 63)));
    }

private:
    u64* words_ = nullptr;
    size_t rowBits_ = 0;
};

class Matcher {
public:
    Matcher(const u8* pattern, const MxPatternHeader& h, const u8* name, size_t nameLen, u8 dirsep,
            const NlsInfoObject* nls)
        : pat_(pattern), patLen_(h.length), depth_(h.openCount), name_(name), n_(nameLen), dirsep_(dirsep),
          nls_(nls), mbcs_(nls->csKind == NLS_KIND_MBCS)
    {
    }
    ~Matcher()
    {
        if (stack_ && !local_)
            BVT_FREE(stack_);
    }
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    int match();

private:
    size_t step(size_t p) const { return p + charBytes(nls_, mbcs_, name_ + p, n_ - p); }
    bool allocate();
    bool tailCanMatch(size_t pc) const;
    size_t candidate(size_t row, const RetryPoint& pt, size_t p);
    size_t candidateByCharacter(size_t row, const RetryPoint& pt, size_t p);
    bool push(u8 op, size_t& pos, size_t& pc, bool& failed);
    bool backtrack(size_t& pos, size_t& pc);
    int damaged(size_t at)
    {
        trLogPrintf(TR_POS, TR_GENERAL, "mxMatch: the compiled pattern is damaged at offset %zu of %zu bytes\n", at,
                    patLen_);
        return 0;
    }

    const u8* pat_;
    size_t patLen_;
    size_t depth_; // open count: rows of the retry stack
    const u8* name_;
    size_t n_;
    u8 dirsep_;
    const NlsInfoObject* nls_;
    bool mbcs_;
    RetryPoint* stack_ = nullptr; // then the seen bits, in the same block
    bool local_ = false;          // the block is localArea_
    SeenBits seen_;
    u64 localArea_[MX_LOCAL_AREA_BYTES / sizeof(u64)];
    size_t sp_ = 0;
    bool pairLogged_ = false;
};

// The retry stack and, behind it, the seen bits: one block, taken when the
// first open operation is reached, so names that fail on a leading literal
// cost nothing. A small block is the matcher's own area; a larger one is a
// tracked allocation.
bool Matcher::allocate()
{
    size_t points = depth_ * sizeof(RetryPoint);
    size_t words = 0;
    size_t bytes = 0;
    bool fits = n_ < SIZE_MAX / 2 && depth_ <= (SIZE_MAX / 4) / (n_ + 1);
    if (fits) {
        words = (depth_ * (n_ + 1) + 63) / 64;
        bytes = points + words * sizeof(u64);
        fits = bytes <= (size_t)LONG_MAX;
    }
    if (fits && bytes <= sizeof localArea_) {
        stack_ = reinterpret_cast<RetryPoint*>(localArea_);
        local_ = true;
    } else {
        MxTestAllocHook hook = g_allocHook.load(std::memory_order_relaxed);
        if (fits && !(hook && hook(bytes)))
            stack_ = static_cast<RetryPoint*>(BVT_MALLOC((long)bytes));
    }
    if (!stack_) {
        trLogPrintf(TR_POS, TR_GENERAL,
                    "mxMatch: no memory for a retry stack of %zu points; '%s' is taken as not matching\n", depth_,
                    reinterpret_cast<const char*>(name_));
        return false;
    }
    u64* bits = reinterpret_cast<u64*>(reinterpret_cast<u8*>(stack_) + points);
    std::memset(bits, 0, words * sizeof(u64));
    seen_.attach(bits, n_ + 1);
    return true;
}

// A pattern whose last operation before the end is a literal run can only
// match a name that ends with that run, whatever comes before: checked once,
// when the first open operation is reached, so that names failing there
// cost no backtracking. Anything unusual in the rest of the pattern is left
// to the matcher (true).
bool Matcher::tailCanMatch(size_t pc) const
{
    size_t runAt = 0;
    size_t runLen = 0;
    bool lastIsRun = false;
    while (pc < patLen_) {
        u8 op = pat_[pc];
        if (op == MX_OP_END)
            break;
        if (op == MX_OP_LITERAL) {
            if (patLen_ - pc < MX_LITERAL_HEAD)
                return true;
            runLen = readU16(pat_ + pc + 1);
            if (patLen_ - pc - MX_LITERAL_HEAD < runLen)
                return true;
            runAt = pc + MX_LITERAL_HEAD;
            lastIsRun = true;
            pc += MX_LITERAL_HEAD + runLen;
        } else if (op == MX_OP_CLASS) {
            lastIsRun = false;
            pc += 1 + MX_CLASS_BYTES;
        } else if (op == MX_OP_ONE || op == MX_OP_ANY || op == MX_OP_LEVELS) {
            lastIsRun = false;
            ++pc;
        } else {
            return true;
        }
    }
    if (pc >= patLen_ || !lastIsRun)
        return true;
    return n_ >= runLen && sameBytes(name_ + n_ - runLen, pat_ + runAt, runLen);
}

// The first name position at or after p where the point's span may end, so
// that the operation after it can start there; NO_CANDIDATE when none. The
// span grows one character at a time, never past the end of the name and,
// for an any-string operation, never over the delimiter.
//
// In a single-byte code set every position is a character, so the span
// ends stepped onto form the range [p, q], q being the first candidate or
// the position where the span must stop; the range is found with a byte
// search and marked at once.
size_t Matcher::candidate(size_t row, const RetryPoint& pt, size_t p)
{
    if (mbcs_)
        return candidateByCharacter(row, pt, p);
    const u8* name = name_;
    size_t n = n_;
    u8 dirsep = dirsep_;
    size_t q = p;
    bool ok;
    switch (pt.next) {
    case MX_OP_END: // only after an any string
        while (q < n && name[q] != dirsep)
            ++q;
        ok = q == n;
        break;
    case MX_OP_LITERAL:
        if (pt.op == MX_OP_LEVELS) {
            u8 first = pt.first;
            while (q < n && name[q] != first)
                ++q;
        } else {
            u8 first = pt.first;
            while (q < n && name[q] != first && name[q] != dirsep)
                ++q;
        }
        ok = q < n && name[q] == pt.first;
        break;
    case MX_OP_CLASS: // only after an any string
        while (q < n && name[q] != dirsep && !isMember(pt.members, name[q]))
            ++q;
        ok = q < n && name[q] != dirsep;
        break;
    default: // one character or another any string: every span
        ok = true;
        break;
    }
    size_t base = seen_.base(row);
    size_t hit = seen_.firstSet(base + p, base + q);
    if (hit != NO_CANDIDATE) {
        if (hit > base + p)
            seen_.setRange(base + p, hit - 1);
        return NO_CANDIDATE;
    }
    seen_.setRange(base + p, base + q);
    return ok ? q : NO_CANDIDATE;
}

// The same, one character of the locale's code set at a time.
size_t Matcher::candidateByCharacter(size_t row, const RetryPoint& pt, size_t p)
{
    size_t base = seen_.base(row);
    for (;;) {
        if (seen_.testAndSet(base + p))
            return NO_CANDIDATE;
        bool atEnd = p == n_;
        bool ok;
        switch (pt.next) {
        case MX_OP_END:
            ok = atEnd;
            break;
        case MX_OP_LITERAL:
            ok = !atEnd && name_[p] == pt.first;
            break;
        case MX_OP_CLASS:
            ok = !atEnd && name_[p] != dirsep_ && isMember(pt.members, name_[p]);
            break;
        default:
            ok = true;
            break;
        }
        if (ok)
            return p;
        if (atEnd || (pt.op == MX_OP_ANY && name_[p] == dirsep_))
            return NO_CANDIDATE;
        p = step(p);
    }
}

// Pushes a retry point for the open operation at pc and takes its first
// candidate. false: the pattern is damaged or memory is short (result 0);
// failed: no candidate (go back to the previous point).
bool Matcher::push(u8 op, size_t& pos, size_t& pc, bool& failed)
{
    if (sp_ >= depth_) { // more open operations than the header gives
        damaged(pc);
        return false;
    }
    if (!stack_ && (!tailCanMatch(pc) || !allocate()))
        return false;
    size_t after = pc + 1;
    if (after >= patLen_) {
        damaged(after);
        return false;
    }
    RetryPoint& pt = stack_[sp_];
    pt.op = op;
    // An any-levels operation gives back the delimiter just matched, so that
    // zero levels leave it for the literal run that follows.
    pt.start = (op == MX_OP_LEVELS && pos > 0) ? pos - 1 : pos;
    pt.pcAfter = after;
    pt.next = pat_[after];
    pt.members = nullptr;
    pt.first = 0;
    bool known;
    if (pt.next == MX_OP_LITERAL) {
        if (after + MX_LITERAL_HEAD >= patLen_ || readU16(pat_ + after + 1) == 0) {
            damaged(after);
            return false;
        }
        pt.first = pat_[after + MX_LITERAL_HEAD];
        known = true;
    } else if (op == MX_OP_ANY && pt.next == MX_OP_CLASS) {
        if (after + 1 + MX_CLASS_BYTES > patLen_) {
            damaged(after);
            return false;
        }
        pt.members = pat_ + after + 1;
        known = true;
    } else {
        known = op == MX_OP_ANY && (pt.next == MX_OP_END || pt.next == MX_OP_ONE || pt.next == MX_OP_ANY);
    }
    if (!known) {
        if (!pairLogged_) {
            trLogPrintf(TR_POS, TR_GENERAL, "matchto: We cannot be here (in matchto)\n");
            pairLogged_ = true;
        }
        failed = true;
        return true;
    }
    size_t c = candidate(sp_, pt, pt.start);
    if (c == NO_CANDIDATE) {
        failed = true;
        return true;
    }
    pt.end = c;
    ++sp_;
    pos = c;
    pc = after;
    return true;
}

// Goes back to the newest retry point whose span can grow to another
// candidate; false when none is left.
bool Matcher::backtrack(size_t& pos, size_t& pc)
{
    while (sp_ > 0) {
        RetryPoint& pt = stack_[sp_ - 1];
        size_t p = pt.end;
        size_t c = NO_CANDIDATE;
        if (p < n_ && !(pt.op == MX_OP_ANY && name_[p] == dirsep_))
            c = candidate(sp_ - 1, pt, step(p));
        if (c != NO_CANDIDATE) {
            pt.end = c;
            pos = c;
            pc = pt.pcAfter;
            return true;
        }
        --sp_;
    }
    return false;
}

int Matcher::match()
{
    size_t pos = 0;
    size_t pc = MX_HEADER_BYTES;
    for (;;) {
        if (pc >= patLen_)
            return damaged(pc);
        bool failed = false;
        u8 op = pat_[pc];
        switch (op) {
        case MX_OP_END:
            if (pos == n_)
                return 1;
            failed = true;
            break;
        case MX_OP_LITERAL: {
            if (patLen_ - pc < MX_LITERAL_HEAD)
                return damaged(pc);
            size_t len = readU16(pat_ + pc + 1);
            if (patLen_ - pc - MX_LITERAL_HEAD < len)
                return damaged(pc);
            if (n_ - pos < len || !sameBytes(name_ + pos, pat_ + pc + MX_LITERAL_HEAD, len)) {
                failed = true;
            } else {
                pos += len;
                pc += MX_LITERAL_HEAD + len;
            }
            break;
        }
        case MX_OP_CLASS:
            if (patLen_ - pc < 1 + MX_CLASS_BYTES)
                return damaged(pc);
            if (pos >= n_ || !isMember(pat_ + pc + 1, name_[pos])) {
                failed = true;
            } else {
                ++pos;
                pc += 1 + MX_CLASS_BYTES;
            }
            break;
        case MX_OP_ONE:
            if (pos >= n_ || name_[pos] == dirsep_) {
                failed = true;
            } else {
                pos = step(pos);
                ++pc;
            }
            break;
        case MX_OP_ANY:
        case MX_OP_LEVELS:
            if (!push(op, pos, pc, failed))
                return 0;
            break;
        default:
            trLogPrintf(TR_POS, TR_GENERAL, "mxCompile: We cannot be here -- flagbyte = %.2X\n", op);
            return 0;
        }
        if (failed && !backtrack(pos, pc))
            return 0;
    }
}

} // namespace

int mxSetSpecialChars(i32 platformType, MxSpecialChars* out)
{
    struct Row {
        u8 onechar, anychars, dirsep, drivesep, maybedir;
        int leading; // -1: unchanged
    };
    static const Row percentRow = {'%', '*', 0, 0, 0, -1};
    static const Row unixRow = {'?', '*', '/', 0, '.', 1};
    static const Row driveRow = {'?', '*', '\\', ':', '.', 1};
    static const Row colonRow = {'?', '*', ':', 0, '.', 0};
    static const Row slashDriveRow = {'?', '*', '/', ':', '.', 1};
    static const Row slashRow = {'?', '*', '/', 0, '.', 0};
    const Row* row;
    switch (platformType) {
    case 11:
    case 21:
        row = &percentRow;
        break;
    case MX_PLATFORM_UNIX:
        row = &unixRow;
        break;
    case 13:
    case 14:
    case 22:
        row = &driveRow;
        break;
    case 18:
        row = &colonRow;
        break;
    case 20:
        row = &slashDriveRow;
        break;
    case 23:
        row = &slashRow;
        break;
    default:
        return RC_INVALID_PARM;
    }
    if (!out)
        return RC_INVALID_PARM;
    out->onechar = row->onechar;
    out->anychars = row->anychars;
    out->dirsep = row->dirsep;
    out->drivesep = row->drivesep;
    out->openclass = '[';
    out->range = '-';
    out->closeclass = ']';
    out->literal = '\\';
    out->maybedir = row->maybedir;
    out->uncfirst = '\\';
    out->uncsecond = '\\';
    if (row->leading >= 0)
        out->leading_dirsep = (u32)row->leading;
    return 0;
}

MxPatternHeader mxPatternHeader(const MxPattern* pattern)
{
    MxPatternHeader h;
    std::memcpy(&h, pattern, sizeof h);
    return h;
}

int mxCompile(const char* pattern, MxPattern* out, i32 outSize, u32* used, MxSpecialChars chars, u8 platformType)
{
    if (used)
        *used = 0;
    if (!pattern || !out)
        return RC_INVALID_PARM;
    size_t cap = outSize < 0 ? 0 : (size_t)outSize;
    if (cap > MX_PATTERN_MAX_BYTES)
        cap = MX_PATTERN_MAX_BYTES;
    const u8* pat = reinterpret_cast<const u8*>(pattern);
    Compiler c(pat, nlsInfo()->StrLen(pattern), out, cap, chars, platformType);
    bool awaitDrive = chars.drivesep != 0 && chars.dirsep != 0;
    int rc = c.run(awaitDrive, false, used);
    if (rc == COMPILE_RESTART)
        rc = c.run(false, true, used);
    return rc;
}

int mxMatch(const MxPattern* pattern, const char* name, MxSpecialChars chars)
{
    if (!pattern || !name)
        return 0;
    MxPatternHeader h = mxPatternHeader(pattern);
    if (h.length <= MX_HEADER_BYTES || h.length > MX_PATTERN_MAX_BYTES) {
        trLogPrintf(TR_POS, TR_GENERAL, "mxMatch: the compiled pattern is damaged (length %u)\n", h.length);
        return 0;
    }
    const NlsInfoObject* nls = nlsInfo();
    size_t nameLen = nls->StrLen(name);
    if (nameLen < h.minLength)
        return 0;
    Matcher m(pattern, h, reinterpret_cast<const u8*>(name), nameLen, chars.dirsep, nls);
    return m.match();
}

int mxDisplayPattern(const MxPattern* pattern, char* out, i32 outSize)
{
    if (!pattern || !out)
        return RC_INVALID_PARM;
    MxPatternHeader h = mxPatternHeader(pattern);
    if (h.length <= MX_HEADER_BYTES || h.length > MX_PATTERN_MAX_BYTES)
        return RC_INVALID_PARM;
    size_t cap = outSize < 0 ? 0 : (size_t)outSize;
    size_t used = 0;
    auto put = [&](char ch) {
        if (used + 1 > cap)
            return false;
        out[used++] = ch;
        return true;
    };
    const u8* pat = pattern;
    size_t len = h.length;
    size_t pc = MX_HEADER_BYTES;
    while (pc < len) {
        switch (pat[pc]) {
        case MX_OP_END:
            return put('\0') ? 0 : MX_RC_BUFFER_TOO_SMALL;
        case MX_OP_LEVELS:
            if (!put('.') || !put('.') || !put('.'))
                return MX_RC_BUFFER_TOO_SMALL;
            ++pc;
            break;
        case MX_OP_ANY:
            if (!put('*'))
                return MX_RC_BUFFER_TOO_SMALL;
            ++pc;
            break;
        case MX_OP_ONE:
            if (!put('?'))
                return MX_RC_BUFFER_TOO_SMALL;
            ++pc;
            break;
        case MX_OP_PREFIX:
            if (!put('#'))
                return MX_RC_BUFFER_TOO_SMALL;
            ++pc;
            break;
        case MX_OP_LITERAL: {
            if (len - pc < MX_LITERAL_HEAD)
                return RC_INVALID_PARM;
            size_t n = readU16(pat + pc + 1);
            if (len - pc - MX_LITERAL_HEAD < n)
                return RC_INVALID_PARM;
            for (size_t k = 0; k < n; ++k) {
                if (!put((char)pat[pc + MX_LITERAL_HEAD + k]))
                    return MX_RC_BUFFER_TOO_SMALL;
            }
            pc += MX_LITERAL_HEAD + n;
            break;
        }
        case MX_OP_CLASS: {
            if (len - pc < 1 + MX_CLASS_BYTES)
                return RC_INVALID_PARM;
            const u8* bitmap = pat + pc + 1;
            if (!put('['))
                return MX_RC_BUFFER_TOO_SMALL;
            for (unsigned b = 0; b < 256; ++b) {
                if (isMember(bitmap, (u8)b) && !put((char)b))
                    return MX_RC_BUFFER_TOO_SMALL;
            }
            if (!put(']'))
                return MX_RC_BUFFER_TOO_SMALL;
            pc += 1 + MX_CLASS_BYTES;
            break;
        }
        default:
            return RC_INVALID_PARM;
        }
    }
    return RC_INVALID_PARM; // no end code inside the pattern's length
}

void mxTestSetAllocHook(MxTestAllocHook hook) { g_allocHook.store(hook, std::memory_order_relaxed); }
