// Operand parsing and path helpers: the back, restore and destination
// parsers over the local and server splits, DoCanon, parsePath, the option
// pre-scan and argument array of the command-line client, and the
// file-space name helpers.
#include "filesys/fmparse.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filesys/ctable.h"
#include "filesys/fmfspec.h"
#include "filesys/fsinfo.h"
#include "protocol/cuverb.h"
#include "runtime/bvtmem.h"
#include "runtime/nlmsg.h"
#include "runtime/nls.h"
#include "runtime/optaccess.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// Turns a path operand into a FileSpec in stages: commonStart makes the text absolute and
// canonical, a split against the local mount points or the server's file-space table takes the
// file space off the front, splitLL takes the last component (ll) off the end, and fill stores the
// pieces. Canonical form has to come first, because both splits compare plain text prefixes and
// would misjudge a path that still holds "..". A Parse object owns the records on the way, so an
// early return frees them and release hands the finished spec to the caller. The option pre-scan
// and argument-array growth stand apart from this path and keep their results in the caller's
// variables.
const char* gStrDirDelimiter = "/";

namespace {

constexpr char DELIM = '/';
constexpr int MSG_UNCLOSED_QUOTE = 1125;
// Growth of the command-line client's argument array.
constexpr u32 PARSING_SPACE_STEP = 20;
// The class mask of every mount point for the local split.
constexpr u32 ALL_CLASSES = FS_CLASS_LOCAL | FS_CLASS_REMOTE | FS_CLASS_REMOVABLE;

int charSize(const char* p)
{
    // The floor of 1 guarantees progress: the loops here advance by this value and would hang on
    // 0. A multibyte character cut off at the end of a text may claim more bytes than remain, so
    // loops that copy also test the text's end.
    int n = nlsInfo()->CharSize(p);
    return n < 1 ? 1 : n;
}

u32 charCount(const std::string& s)
{
    u32 n = 0;
    for (size_t i = 0; i < s.size(); i += (size_t)charSize(s.c_str() + i))
        ++n;
    return n;
}

bool anyWildCards(const std::string& s) { return clmAnyWildCards(s.c_str(), (u32)s.size()) != 0; }

// What the three parsers share: the spec and volume record, the operand
// made absolute and canonical.
struct Parse {
    // Both records belong to this object until release takes the spec out; the volume record is
    // freed in every case. It must not be copied, since two destructors would then free the same
    // records.
    FileSpec* spec = nullptr;
    VolSpec* vol = nullptr;
    std::string path;
    std::string cwd;

    ~Parse()
    {
        if (vol != nullptr)
            fmDeleteVolSpec(vol);
        if (spec != nullptr)
            fmDeleteFileSpec(spec);
    }
    FileSpec* release()
    {
        FileSpec* s = spec;
        spec = nullptr;
        return s;
    }
};

bool commonStart(Parse& p, const char* operand, bool joinRelative, bool braceIsAbsolute)
{
    if (operand == nullptr)
        return false;
    // No object of this system has a longer name; such an operand is refused
    // before any copy of it is made.
    if (std::strlen(operand) >= FM_OPERAND_MAX)
        return false;
    // The file specification's UNC-name split uses the local split.
    fmSetParseLocalFS(psParseLocalFS);
    // Without a spec no volume record is attempted, so the one test of vol covers both failures; a
    // spec made before the failure is freed by the destructor.
    p.spec = fmNewFileSpec(nullptr, nullptr, nullptr);
    p.vol = p.spec != nullptr ? fmNewVolSpec(nullptr) : nullptr;
    if (p.vol == nullptr)
        return false;
    // The working directory is read even for an absolute operand, because parseDestOperand falls
    // back on it for the file space. One that does not fit in the buffer makes getcwd fail and so
    // refuses the operand.
    char cwd[FM_CWD_SIZE];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return false;
    p.cwd = cwd;
    p.path = operand;
    // With braceIsAbsolute false, "{x}" counts as an ordinary relative file name and is joined to
    // the working directory like another.
    bool absolute = operand[0] == DELIM || (braceIsAbsolute && operand[0] == '{');
    if (joinRelative && !absolute) {
        // The working directory "/" takes no second delimiter, which would
        // make the path begin with "//".
        p.path = p.cwd + (p.cwd.empty() || p.cwd.back() != DELIM ? gStrDirDelimiter : "") + operand;
        // The length is tested before ".." is resolved, so a joined path that would shrink below
        // the limit is still refused.
        if (p.path.size() >= FM_PATH_SIZE)
            return false;
    }
    // A braced file-space name is a name, not part of the path: "." and ".."
    // are resolved only behind it (and behind the ':' that may follow it),
    // so that ".." never climbs into the name. Without the closing brace
    // the split refuses the operand later.
    size_t pathStart = 0;
    if (p.path[0] == '{') {
        size_t close = p.path.find('}');
        if (close == std::string::npos)
            return true;
        pathStart = close + 1;
        if (pathStart < p.path.size() && p.path[pathStart] == ':')
            ++pathStart;
    }
    // DoCanon works in place on a terminated text, hence the copy. For "{/home}:/a/../b" pathStart
    // is 8, the tail "/a/../b" becomes "/b", and the path ends up as "{/home}:/b".
    std::vector<char> buf(p.path.begin() + (std::ptrdiff_t)pathStart, p.path.end());
    buf.push_back('\0');
    DoCanon(buf.data(), DELIM);
    p.path = p.path.substr(0, pathStart) + buf.data();
    return true;
}

// Splits text with the local split into file space and rest.
void localSplit(const std::string& text, VolSpec* vol, std::string* fs, std::string* rest)
{
    // The buffers start zeroed because psParseLocalFS leaves fsOut untouched when no mount point
    // matches, yet still passes it on to the volume record. Each part is at most as long as text,
    // so size + 1 is enough.
    std::vector<char> fsOut(text.size() + 1, '\0'), restOut(text.size() + 1, '\0');
    psParseLocalFS(text.c_str(), fsOut.data(), restOut.data(), vol);
    *fs = fsOut.data();
    *rest = restOut.data();
}

// ll is the rest's last component with the delimiter in front; the rest is
// cut before it. False when ll has more than FM_LL_MAX_CHARS characters.
bool splitLL(std::string* rest, std::string* ll)
{
    // "/u/docs/a.txt" leaves "/u/docs" in rest and "/a.txt" in ll. Both branches give ll a leading
    // delimiter, which counts toward the limit, so the name itself may have 255 characters;
    // multibyte characters count once.
    size_t at = rest->rfind(DELIM);
    if (at == std::string::npos) {
        *ll = gStrDirDelimiter + *rest;
        rest->clear();
    } else {
        *ll = rest->substr(at);
        rest->erase(at);
    }
    return charCount(*ll) <= FM_LL_MAX_CHARS;
}

// A leading delimiter, no trailing one (so an empty rest stays empty).
void fixRest(std::string* rest)
{
    // "u/v/" becomes "/u/v". An empty rest gains a delimiter in the first step and loses it again
    // in the second, so the steps must stay in this order.
    if (rest->empty() || (*rest)[0] != DELIM)
        rest->insert(0, gStrDirDelimiter);
    if (!rest->empty() && rest->back() == DELIM)
        rest->pop_back();
}

// Server, agent, target-service type, name space, delimiters, volume and
// connection of the volume record.
void copyVolume(FileSpec* spec, const VolSpec* vol, bool nameSpace)
{
    // Runs after the split, which updates the volume record. With nameSpace false the spec's name
    // space is left for the caller to set, as parseDestOperand does from the source object.
    fmSetNTWServer(spec, vol->server);
    fmSetNTWAgent(spec, vol->agent);
    fmSetTsaType(spec, vol->tsaType);
    if (nameSpace)
        fmSetNameSpace(spec, vol->nameSpace);
    fmSetDirDelimiter(spec, vol->dirDelimiter);
    fmSetVolDelimiter(spec, vol->volDelimiter);
    fmSetVolume(spec, vol->volumeName);
    fmSetConnection(spec, vol->connection);
}

// The parts of the spec; false when a text cannot be stored.
bool fill(FileSpec* spec, const VolSpec* vol, const std::string& fs, const std::string& hl, const std::string& ll)
{
    // Only these three texts can fail. The spec is then partly filled, and the callers return null
    // so that Parse frees it.
    if (fmSetFileSpace(spec, fs.c_str()) != 0 || fmSetPathName(spec, hl.c_str()) != 0 ||
        fmSetFileName(spec, ll.c_str()) != 0)
        return false;
    fmSetDriveLetter(spec, vol->driveLetter);
    fmSetFsIsUncName(spec, vol->fsIsUncName);
    fmSetFsIsLocal(spec, vol->fsIsLocal);
    return true;
}

void traceSpec(const char* title, const FileSpec* spec)
{
    if (Trace[TR_GENERAL]) {
        trPrintf(TR_POS, "%s", title);
        fmPrintFileSpec(spec);
    }
}

} // namespace

// ---- Parsers ----

FileSpec* parseBackOperand(const char* operand)
{
    if (Trace[TR_ENTER])
        trPrintf(TR_POS, "Enter ParseBackOperand with %s\n", operand != nullptr ? operand : "");
    Parse p;
    if (!commonStart(p, operand, true, false))
        return nullptr;
    std::string fs, rest, ll;
    localSplit(p.path, p.vol, &fs, &rest);
    copyVolume(p.spec, p.vol, true);
    if (!rest.empty() && !splitLL(&rest, &ll))
        return nullptr;
    // This test must follow splitLL: by now ll has left the rest, so its wildcards pass while
    // those in the file space or hl are refused.
    if (anyWildCards(fs) || anyWildCards(rest))
        return nullptr;
    fixRest(&rest);
    // A bare delimiter means the operand ended in one, so the pattern matching every name is added
    // to it.
    if (ll == gStrDirDelimiter)
        ll += gStrOSAnyMatch;
    if (!fill(p.spec, p.vol, p.vol->fsName, rest, ll))
        return nullptr;
    traceSpec("ParseBackOperand fileSpec:\n", p.spec);
    return p.release();
}

FileSpec* parseRestOperand(const char* operand, const char* node, char* fsNameOut, CorrSTable* table,
                           SessionObject* sess)
{
    if (Trace[TR_ENTER])
        trPrintf(TR_POS, "parseRestOperand: enter with '%s'\n", operand != nullptr ? operand : "");
    Parse p;
    if (!commonStart(p, operand, true, true))
        return nullptr;
    std::vector<char> fsName(FM_FS_NAME_OUT_SIZE, '\0'), fsOut(p.path.size() + 1, '\0'),
        restOut(p.path.size() + 1, '\0');
    if (psParseServerFS(p.vol, sess, table, node, p.path.c_str(), fsName.data(), fsOut.data(), restOut.data()) != 0)
        return nullptr;
    // Copies the full buffer size whatever the name's length, so the caller's buffer must really
    // have FM_FS_NAME_OUT_SIZE bytes. It is also written when a later step refuses the operand.
    if (fsNameOut != nullptr)
        std::memcpy(fsNameOut, fsName.data(), FM_FS_NAME_OUT_SIZE);
    copyVolume(p.spec, p.vol, true);
    // The split loaded the table unless the operand named its file space.
    if (p.path[0] == '{') {
        ctTempSetFromNode(table, sess, node);
        table->ctGetTable(table);
    }
    // The lookup uses fsName, not fsOut: for the root file space fsName is "/" while fsOut is
    // empty, and an empty name would not find its entry.
    u32 fsID = table->ctGetfsID(table, table->ctFindItem(table, 0, fsName.data()));
    std::string fs = fsOut.data(), rest = restOut.data(), ll;
    if (!rest.empty()) {
        // The file space may not hold wildcards when a rest follows it, but hl is not tested, so
        // patterns in directory names are accepted here, unlike in parseBackOperand.
        if (anyWildCards(fs) || !splitLL(&rest, &ll))
            return nullptr;
        fixRest(&rest);
    }
    if (ll == gStrDirDelimiter)
        ll += gStrOSAnyMatch;
    fmSetfsID(p.spec, fsID);
    if (!fill(p.spec, p.vol, fs, rest, ll))
        return nullptr;
    traceSpec("parseRestOperand fileSpec:\n", p.spec);
    return p.release();
}

FileSpec* parseDestOperand(const FileSpec* source, const char* operand)
{
    if (Trace[TR_ENTER])
        trPrintf(TR_POS, "parseDestOperand: enter with '%s'\n", operand != nullptr ? operand : "");
    if (operand == nullptr || clmAnyWildCards(operand, (u32)std::strlen(operand)))
        return nullptr;
    Parse p;
    // For client type ctDIAGENT a relative operand is not joined to the working directory; it is
    // canonicalized as given and may then match no mount point.
    if (!commonStart(p, operand, optAccessClientType() != ctDIAGENT, false))
        return nullptr;
    fmSetVolNameSpace(p.vol, source->nameSpace);
    std::string fs, rest, ll;
    localSplit(p.path, p.vol, &fs, &rest);
    copyVolume(p.spec, p.vol, false);
    fmSetNameSpace(p.spec, source->nameSpace);
    fmSetServerNameSpace(p.spec, source->serverNameSpace);
    if (!rest.empty() && !splitLL(&rest, &ll))
        return nullptr;
    fs = p.vol->fsName;
    // Without a matching mount point, the destination takes the file space that holds the working
    // directory. Only the file space comes from this second split; hl and ll remain those of the
    // operand.
    if (fs.empty()) {
        std::string cwdRest;
        localSplit(p.cwd, p.vol, &fs, &cwdRest);
        fs = p.vol->fsName;
    }
    fixRest(&rest);
    // The limit leaves at most 768 bytes, exactly what a ParsePathState can copy, so the walk
    // below sees hl uncut.
    if (rest.size() >= FM_DEST_HL_SIZE)
        return nullptr;
    ParsePathState walk;
    // The first call only starts the walk. fixRest must have run before it, because parsePath
    // takes the first character of the text as the delimiter. ll needs no check here, as splitLL
    // has already limited it.
    parsePath(&walk, rest.c_str());
    for (const char* c = parsePath(&walk, nullptr); c != nullptr; c = parsePath(&walk, nullptr))
        if (charCount(c) > FM_COMPONENT_MAX_CHARS)
            return nullptr;
    if (!fill(p.spec, p.vol, fs, rest, ll))
        return nullptr;
    p.spec->isDestination = 1;
    traceSpec("ParseDestOperand fileSpec:\n", p.spec);
    return p.release();
}

// ---- Splits ----

void psParseLocalFS(const char* path, char* fsOut, char* restOut, VolSpec* vol)
{
    size_t len = std::strlen(path);
    const char* rest = path;
    // The list and its entries are owned here and freed below. A null list is treated like one
    // without a match.
    char** mounts = GetFSList(ALL_CLASSES);
    bool found = false;
    // Candidate lengths run from the whole path downward, so the longest mount point wins whatever
    // the order of the list: "/home/u/f" matches "/home" (5) before "/" (1).
    for (size_t n = len; n >= 1 && !found && mounts != nullptr; --n) {
        for (char** m = mounts; *m != nullptr; ++m) {
            if (std::strlen(*m) != n || std::strncmp(*m, path, n) != 0)
                continue;
            // A match must end at a component boundary, otherwise "/homework" would be taken as
            // part of "/home". Length 1 is exempt because the root's delimiter is directly
            // followed by a name.
            if (path[n] != '\0' && path[n] != DELIM && n != 1)
                continue;
            std::memcpy(fsOut, *m, n);
            fsOut[n] = '\0';
            rest = n == 1 ? path : path + n; // the root keeps its own delimiter
            found = true;
            break;
        }
    }
    if (mounts != nullptr) {
        for (char** m = mounts; *m != nullptr; ++m)
            BVT_FREE(*m);
        BVT_FREE(mounts);
    }
    fmSetVolFileSpace(vol, fsOut);
    // memmove allows restOut to overlap path.
    std::memmove(restOut, rest, std::strlen(rest) + 1);
}

int psParseServerFS(VolSpec* vol, SessionObject* sess, CorrSTable* table, const char* node, const char* path,
                    char* fsNameOut, char* fsOut, char* restOut)
{
    // Cleared first, so that a return of -1 leaves three empty texts.
    fsNameOut[0] = fsOut[0] = restOut[0] = '\0';
    std::string name, rest;
    if (path[0] == '{') {
        const char* close = std::strchr(path, '}');
        if (close == nullptr)
            return -1;
        name.assign(path + 1, close);
        rest = close + 1;
        if (!rest.empty() && rest[0] == ':')
            rest.erase(0, 1);
    } else {
        // The table is pointed at the node and loaded before the search. The braced form skips
        // this, so its caller must load the table before looking the name up.
        ctTempSetFromNode(table, sess, node);
        table->ctGetTable(table);
        size_t len = std::strlen(path);
        rest = path;
        // Only prefixes ending at a component boundary, at "*", or of length 1 are looked up,
        // longest first. For "/home/u/f" these have lengths 9, 7, 5 and 1. When none is in the
        // table the name stays empty, the rest is the whole path, and the result is still 0.
        for (size_t n = len; n >= 1; --n) {
            char after = path[n];
            if (after != '\0' && after != DELIM && after != '*' && n != 1)
                continue;
            std::string prefix(path, n);
            if (table->ctFindItem(table, 0, prefix.c_str()) != nullptr) {
                name = prefix;
                rest = path + n;
                break;
            }
        }
    }
    if (name.size() >= FM_FS_NAME_OUT_SIZE)
        return -1;
    std::memcpy(fsNameOut, name.c_str(), name.size() + 1);
    std::string fs = name;
    if (name == gStrDirDelimiter) {
        // The root file space: no file-space part, the rest keeps the delimiter.
        fs.clear();
        // The rest still fits a buffer of strlen(path) + 1 bytes, since the name took at least one
        // byte from the path and only one is put back.
        if (rest.empty() || rest[0] != DELIM)
            rest.insert(0, gStrDirDelimiter);
    }
    std::memcpy(fsOut, fs.c_str(), fs.size() + 1);
    std::memcpy(restOut, rest.c_str(), rest.size() + 1);
    fmSetVolFileSpace(vol, fsOut);
    return 0;
}

// ---- Path helpers ----

char* DoCanon(char* path, char delimiter)
{
    size_t len = std::strlen(path);
    // An empty text has no last character for the test below.
    if (len == 0)
        return path;
    // Noted before the components are taken apart, since the split forgets it. Only a real
    // delimiter counts: "/a/" stays "/a/", but "/a/." becomes "/a".
    bool trailing = path[len - 1] == delimiter;
    std::string out;
    size_t i = 0;
    if (path[0] == delimiter) {
        // Two or more leading delimiters become exactly two, so "///a" gives "//a".
        out = len >= 2 && path[1] == delimiter ? std::string(2, delimiter) : std::string(1, delimiter);
        while (path[i] == delimiter)
            ++i;
    }
    // Works as a stack: "/a/b/../c" pushes a and b, pops b at "..", pushes c, and gives "/a/c". A
    // ".." on an empty stack is dropped, so the path never climbs above its start.
    std::vector<std::string> kept;
    std::string part;
    auto close = [&]() {
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!kept.empty())
                kept.pop_back();
        } else {
            kept.push_back(part);
        }
        part.clear();
    };
    while (i < len) {
        if (path[i] == delimiter) {
            close();
            ++i;
            continue;
        }
        // Whole characters are copied, so a later byte of a multibyte character that equals the
        // delimiter does not split the component.
        int n = charSize(path + i);
        for (int k = 0; k < n && i < len; ++k)
            part += path[i++];
    }
    // The last component has no delimiter behind it to close it.
    close();
    for (size_t k = 0; k < kept.size(); ++k) {
        if (k > 0)
            out += delimiter;
        out += kept[k];
    }
    // With no component left the leading delimiters already are the result; adding another would
    // turn "/" into "//".
    if (trailing && !kept.empty())
        out += delimiter;
    std::memcpy(path, out.c_str(), out.size() + 1);
    return path;
}

const char* parsePath(ParsePathState* state, const char* path)
{
    if (path != nullptr) {
        size_t n = std::strlen(path);
        // A longer path is cut silently, so a caller that needs the whole text must check the
        // length first.
        if (n >= sizeof state->path)
            n = sizeof state->path - 1;
        std::memcpy(state->path, path, n);
        state->path[n] = '\0';
        state->delimiter = state->path[0];
        // Position 1 lies behind the leading delimiter. "/a/b" yields "/a", "/b" and then null;
        // "/" and the empty path yield null at once.
        state->pos = n > 0 ? 1 : 0;
        state->component[0] = '\0';
        if (Trace[TR_DIRDETAIL])
            trPrintf(TR_POS, "parsePath: path: '%s'\n", state->path);
        return nullptr;
    }
    size_t len = std::strlen(state->path);
    if (state->pos >= len)
        return nullptr;
    size_t out = 0;
    // Two delimiters in a row yield a component that is the delimiter alone. The returned text is
    // overwritten by the next call on the same state.
    state->component[out++] = state->delimiter;
    while (state->pos < len && state->path[state->pos] != state->delimiter) {
        int n = charSize(state->path + state->pos);
        for (int k = 0; k < n && state->pos < len; ++k)
            state->component[out++] = state->path[state->pos++];
    }
    state->component[out] = '\0';
    if (state->pos < len)
        ++state->pos; // the delimiter behind the component
    if (Trace[TR_DIRDETAIL])
        trPrintf(TR_POS, "parsePath: Returning '%s'\n", state->component);
    return state->component;
}

int getParsingSpace(char*** array, u32* used, u32* capacity)
{
    if (*array == nullptr) {
        *array = static_cast<char**>(BVT_CALLOC(PARSING_SPACE_STEP, (long)sizeof(char*)));
        if (*array == nullptr) {
            *used = *capacity = 0;
            return RC_NO_MEMORY;
        }
        *capacity = PARSING_SPACE_STEP;
        return 0;
    }
    // On success there is room for at least one more entry, so the caller can call this before
    // each append.
    if (*used < *capacity)
        return 0;
    u32 grown = *capacity + PARSING_SPACE_STEP;
    // Kept in a separate variable because a failed reallocation leaves the old block allocated,
    // and it must still be freed.
    char** bigger = static_cast<char**>(BVT_REALLOC(*array, (long)(grown * sizeof(char*))));
    if (bigger == nullptr) {
        BVT_FREE(*array);
        *array = nullptr;
        *used = *capacity = 0;
        return RC_NO_MEMORY;
    }
    // Reallocation leaves the added entries undefined. Growing from 20 to 40 clears entries 20 to
    // 39.
    for (u32 k = *used; k < grown; ++k)
        bigger[k] = nullptr;
    *array = bigger;
    *capacity = grown;
    return 0;
}

int clPreScan(PreScanRow* table, const char* commandLine)
{
    // Set before parsing starts, so that even after an error a value is either null or a copy the
    // caller owns. The release of an earlier duplicate below also relies on it.
    for (PreScanRow* row = table; row->name != nullptr; ++row)
        *row->value = nullptr;
    std::string line = commandLine != nullptr ? commandLine : "";
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    // As large as the whole line, so a single token always fits.
    std::vector<char> token(buf.size() + 1, '\0');
    char* p = buf.data();
    while (*p != '\0') {
        while (*p != '\0' && std::isspace((unsigned char)*p))
            ++p;
        if (*p == '\0')
            break;
        // A double-quoted word is skipped whole, so text such as "-x" inside it is not taken for
        // an option.
        if (*p == '"') {
            char* close = std::strchr(p + 1, '"');
            if (close == nullptr) {
                nlfprintf(stderr, MSG_UNCLOSED_QUOTE, p);
                return 1;
            }
            p = close + 1;
            continue;
        }
        if (*p != '-') {
            GetToken(&p, token.data(), token.size());
            continue;
        }
        char* q = p + 1;
        while (*q != '\0' && *q != '=' && !std::isspace((unsigned char)*q))
            ++q;
        // Upper-cased to match the table, which makes option names independent of case. The value
        // keeps its case.
        std::string name(p + 1, q);
        MemUpper(name.data(), (u32)name.size());
        std::string value;
        if (*q == '=') {
            ++q;
            if (*q == '"' || *q == '\'') {
                char* start = q;
                if (GetQuotedToken(&q, token.data(), token.size()) == RC_UNCLOSED_QUOTE) {
                    nlfprintf(stderr, MSG_UNCLOSED_QUOTE, start);
                    return 1;
                }
                value = token.data();
            } else {
                // An unquoted value ends at white space; "-name=" followed by a blank gives an
                // empty value, not null.
                char* v = q;
                while (*q != '\0' && !std::isspace((unsigned char)*q))
                    ++q;
                value.assign(v, q);
            }
        } else {
            // Any text glued to the option name is part of the word, not a value.
            while (*q != '\0' && !std::isspace((unsigned char)*q))
                ++q;
        }
        p = q;
        // The first row that accepts the abbreviation gets the value, so the order of the table
        // decides between ambiguous ones. An option without a row is passed over without an error.
        for (PreScanRow* row = table; row->name != nullptr; ++row) {
            if (!Abbrev(name.c_str(), row->name, row->minAbbrev))
                continue;
            // The copy is made before the old value is freed, so a lack of memory leaves the
            // earlier value in place for the caller to free.
            char* copy = BVT_STRDUP(value.c_str());
            if (copy == nullptr)
                return RC_NO_MEMORY;
            if (*row->value != nullptr)
                BVT_FREE(*row->value);
            *row->value = copy;
            break;
        }
    }
    return 0;
}

const char* strCheckRoot(const char* fsName, const char* path)
{
    // Prevents a doubled delimiter when name and path are printed together: "/" with "/etc" prints
    // as "/etc". A path such as "etc" still needs the "/" in front.
    if (std::strcmp(fsName, gStrDirDelimiter) == 0 && (path == nullptr || path[0] == '\0' || path[0] == DELIM))
        return "";
    return fsName;
}

int strStrCmpFS(const char* a, const char* b) { return nlsInfo()->StrCmp(a, b); }

int strStrnCmpFS(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }

int psIsFSCaseInsensitive() { return 0; }

// ---- Helpers without a caller in the system ----

void parseUncName(const char* unc, char* server, char* share)
{
    // The text must begin with the server name itself: "Srv/Share/dir" gives "srv" and "share",
    // while a leading "/" would leave the server empty. Without a delimiter the share is empty.
    const char* slash = std::strchr(unc, DELIM);
    size_t n = slash != nullptr ? (size_t)(slash - unc) : std::strlen(unc);
    std::memcpy(server, unc, n);
    server[n] = '\0';
    share[0] = '\0';
    if (slash != nullptr) {
        const char* rest = slash + 1;
        const char* next = std::strchr(rest, DELIM);
        size_t m = next != nullptr ? (size_t)(next - rest) : std::strlen(rest);
        std::memcpy(share, rest, m);
        share[m] = '\0';
    }
    StrLower(server);
    StrLower(share);
}

char* strCompressPathName(char* path, size_t maxLength)
{
    size_t len = std::strlen(path);
    if (len <= maxLength)
        return path;
    // The first component (with its leading delimiter) stays.
    size_t first = path[0] == DELIM ? 1 : 0;
    while (path[first] != '\0' && path[first] != DELIM)
        ++first;
    // With maxLength 16, "/usr/local/share/doc" keeps the head "/usr", drops "/local" and
    // "/share", and becomes "/usr/.../doc" (12 bytes).
    const std::string head(path, first), dots = std::string(1, DELIM) + "...";
    // Drop whole components from the front of the rest until it fits; the
    // last component always stays.
    const char* tail = path + first;
    while (head.size() + dots.size() + std::strlen(tail) > maxLength) {
        const char* next = std::strchr(tail + 1, DELIM);
        if (next == nullptr)
            break;
        tail = next;
    }
    if (tail == path + first)
        return path; // nothing to drop
    std::string out = head + dots + tail;
    // The dots can cost more than the dropped components save: "/a/b/c" would become "/a/.../c".
    // The path is then left alone, which also keeps the write within the original text. A long
    // last component can leave the result above maxLength.
    if (out.size() < len)
        std::memcpy(path, out.c_str(), out.size() + 1);
    return path;
}

char* strStripTrailingSpaces(char* text)
{
    size_t n = std::strlen(text);
    // The cast is needed because isspace is undefined for negative char values. A text of white
    // space alone becomes empty.
    while (n > 0 && std::isspace((unsigned char)text[n - 1]))
        text[--n] = '\0';
    return text;
}

void strLocalToUcs(const char* text, size_t length, u8* out)
{
    // "AB" becomes the bytes 0, 65, 0, 66. No terminator is written.
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = 0;
        out[2 * i + 1] = (u8)text[i];
    }
}

void strUcsToLocal(const u8* ucs, size_t length, char* out)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        out[i / 2] = (char)ucs[i + 1];
}
