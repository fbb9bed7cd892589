// Configuration of the storage-server stand-in: the line parser, the file
// loader and the fault names.
#include "testserver/svconfig.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "testserver/svverb.h"

namespace standin {

namespace {

// Turns configuration lines into fields of a StandInConfig. configLoadFile hands each line of a
// file to configApplyLine, which splits it with tokenize and passes the tokens to applyTokens,
// where the keyword picks the field and its parser. A parser returns false on bad input and the
// reason travels back as text: configApplyLine puts the keyword in front, configLoadFile the path
// and line number. Lines applied before a failing one stay in effect, so a failed load leaves the
// record partly changed. numberClasses works separately, on a record already filled.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = (char)std::tolower((unsigned char)c);
    return out;
}

std::string upper(std::string_view s)
{
    std::string out(s);
    // The cast is needed because toupper is undefined for negative values, which a plain char
    // above 127 may have.
    for (char& c : out)
        c = (char)std::toupper((unsigned char)c);
    return out;
}

// Splits at blanks; a token in double quotes may hold blanks. False for an
// unclosed quote.
bool tokenize(std::string_view line, std::vector<std::string>& out)
{
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace((unsigned char)line[i]))
            ++i;
        if (i >= line.size())
            break;
        std::string tok;
        // A quote counts only at the start of a token: "a b" in quotes is one token, while a quote
        // inside an unquoted word is kept as an ordinary character. An empty pair of quotes gives
        // an empty token, so later code must expect one.
        if (line[i] == '"') {
            size_t end = line.find('"', i + 1);
            if (end == std::string_view::npos)
                return false;
            tok.assign(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            while (i < line.size() && !std::isspace((unsigned char)line[i]))
                tok.push_back(line[i++]);
        }
        out.push_back(std::move(tok));
    }
    return true;
}

bool parseUnsigned(const std::string& text, u64 max, u64& out)
{
    // strtoull would accept leading blanks and a sign, and would wrap -1 to a huge value; asking
    // for a digit first rules these out.
    if (text.empty() || !std::isdigit((unsigned char)text[0]))
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // errno catches a number too large for strtoull, the end pointer catches trailing characters
    // such as in "12x", and max keeps the value within the caller's type.
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    out = v;
    return true;
}

template <typename T> bool parseNumber(const std::string& text, T& out)
{
    u64 v = 0;
    // The cast expression is the largest value of the unsigned type T, for example 255 for u8 and
    // 65535 for u16. On failure out keeps its old value.
    if (!parseUnsigned(text, (u64)(T)~(T)0, v))
        return false;
    out = (T)v;
    return true;
}

bool parseYesNo(const std::string& text, bool& out)
{
    std::string t = lower(text);
    if (t == "yes" || t == "on" || t == "1") {
        out = true;
        return true;
    }
    if (t == "no" || t == "off" || t == "0") {
        out = false;
        return true;
    }
    return false;
}

bool parseHex(const std::string& text, std::vector<u8>& out)
{
    // Each byte takes two digits, so an odd count is refused. An empty text passes and gives no
    // bytes; callers that need a fixed length check the size themselves.
    if (text.size() % 2 != 0)
        return false;
    // The bytes are gathered apart, so a bad digit halfway leaves out untouched.
    std::vector<u8> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            c = (char)std::tolower((unsigned char)c);
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            return -1;
        };
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back((u8)(hi * 16 + lo));
    }
    out = std::move(bytes);
    return true;
}

bool parseVerbCode(const std::string& text, u32& code)
{
    // The first character decides: a leading digit means a number, and "12x" then fails instead of
    // being looked up as a name.
    if (!text.empty() && std::isdigit((unsigned char)text[0]))
        return parseNumber(text, code);
    return verbCodeByName(text, code);
}

bool parseLevel(const std::string& text, StandInConfig& c)
{
    u16 parts[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t dot = text.find('.', start);
        // The first three parts must be followed by a dot and the fourth must not. "3.1.0" fails
        // at the third part and "3.1.0.0.1" at the fourth.
        if ((dot == std::string::npos) != (i == 3))
            return false;
        std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!parseNumber(part, parts[i]))
            return false;
        start = dot + 1;
    }
    // The fields are written only once all four parts have parsed, so a bad level changes none of
    // them.
    c.version = parts[0];
    c.release = parts[1];
    c.level = parts[2];
    c.sublevel = parts[3];
    return true;
}

bool parseFault(const std::vector<std::string>& t, FaultRule& rule, std::string& why)
{
    // fault VERB KIND [ARG] [HEXBODY] [times N]
    if (t.size() < 3) {
        why = "needs a verb and a fault kind";
        return false;
    }
    if (!parseVerbCode(t[1], rule.code)) {
        why = "unknown verb";
        return false;
    }
    // t[0] is the keyword, t[1] the verb and t[2] the kind; rest holds what follows them.
    std::vector<std::string> rest(t.begin() + 3, t.end());
    // The trailing "times N" is taken off before the arguments are counted. With "delay 500 times
    // 2", rest shrinks from three tokens to "500", which fits the one argument delay takes.
    if (rest.size() >= 2 && lower(rest[rest.size() - 2]) == "times") {
        if (!parseNumber(rest.back(), rule.fault.times)) {
            why = "times needs a number";
            return false;
        }
        rest.resize(rest.size() - 2);
    }
    std::string kind = lower(t[2]);
    Fault& f = rule.fault;
    // These defaults describe a kind with one optional argument; the branches below change them
    // for kinds that take none, require one, or take two.
    size_t maxArgs = 1;
    bool needArg = false;
    if (kind == "drop") {
        f.kind = FaultKind::Drop;
        maxArgs = 0;
    } else if (kind == "delay") {
        f.kind = FaultKind::Delay;
        needArg = true;
    } else if (kind == "reply") {
        f.kind = FaultKind::ReplyVerb;
        needArg = true;
        maxArgs = 2;
    } else if (kind == "abort") {
        f.kind = FaultKind::Abort;
        needArg = true;
    } else if (kind == "badmagic") {
        f.kind = FaultKind::BadMagic;
        maxArgs = 0;
    } else if (kind == "longlength") {
        f.kind = FaultKind::LongLength;
        // The default goes in first and is overwritten below when the line gives an argument;
        // truncate works the same way.
        f.arg = FAULT_LONGLENGTH_EXTRA;
    } else if (kind == "truncate") {
        f.kind = FaultKind::Truncate;
        f.arg = FAULT_TRUNCATE_BYTES;
    } else {
        why = "unknown fault kind";
        return false;
    }
    if (rest.size() > maxArgs || (needArg && rest.empty())) {
        why = needArg && rest.empty() ? "fault kind needs an argument" : "too many fault arguments";
        return false;
    }
    if (!rest.empty()) {
        // Only reply accepts a verb name as its argument; the other kinds take a plain number. The
        // abort reason is further held to 255, so that it fits one byte.
        bool good = f.kind == FaultKind::ReplyVerb ? parseVerbCode(rest[0], f.arg) : parseNumber(rest[0], f.arg);
        if (f.kind == FaultKind::Abort && good && f.arg > 0xFF)
            good = false;
        if (!good) {
            why = "bad fault argument";
            return false;
        }
    }
    // Only reply allows two arguments, so a second one here is the reply's body.
    if (rest.size() == 2 && !parseHex(rest[1], f.body)) {
        why = "reply body must be hexadecimal";
        return false;
    }
    return true;
}

bool addNode(StandInConfig& c, const std::vector<std::string>& t, bool admin, std::string& why)
{
    // A quoted empty name is refused, while an empty password is accepted. A fourth token can only
    // be "expired", in any case.
    if (t.size() < 3 || t.size() > 4 || t[1].empty() || (t.size() == 4 && lower(t[3]) != "expired")) {
        why = "needs a name and a password, then optionally \"expired\"";
        return false;
    }
    NodeEntry node{upper(t[1]), t[2], admin, t.size() == 4, ""};
    // Names are unique across nodes and administrators, compared after upper-casing. A later line
    // with the same name replaces the whole earlier entry in its place, including the admin and
    // expired marks.
    for (auto& n : c.nodes) {
        if (n.name == node.name) {
            n = node;
            return true;
        }
    }
    c.nodes.push_back(std::move(node));
    return true;
}

// Needs at least one token; configApplyLine makes sure of that. Keywords are matched in any case.
bool applyTokens(StandInConfig& c, const std::vector<std::string>& t, std::string& why)
{
    const std::string key = lower(t[0]);
    auto one = [&]() {
        if (t.size() != 2) {
            why = "needs exactly one value";
            return false;
        }
        return true;
    };
    // Returns false so that "parse(...) || bad(...)" sets the reason only when the parser has
    // failed.
    auto bad = [&](const char* what) {
        why = what;
        return false;
    };
    // node, admin and fault take a varying number of values, so they are handled before the check
    // for exactly one.
    if (key == "node" || key == "admin")
        return addNode(c, t, key == "admin", why);
    if (key == "fault") {
        FaultRule rule;
        if (!parseFault(t, rule, why))
            return false;
        c.faults.push_back(std::move(rule));
        return true;
    }
    if (!one())
        return false;
    const std::string& v = t[1];
    if (key == "address")
        c.address = v;
    else if (key == "port")
        return parseNumber(v, c.port) || bad("needs a port number");
    else if (key == "servername")
        c.serverName = v;
    else if (key == "servertext")
        c.serverText = v;
    else if (key == "serverbyte")
        return parseNumber(v, c.serverByte) || bad("needs a number up to 255");
    else if (key == "codeset") {
        std::string l = lower(v);
        if (l == "ascii" || l == "21")
            c.codeSet = SV_CODESET_ASCII;
        else if (l == "ebcdic" || l == "22")
            c.codeSet = SV_CODESET_EBCDIC;
        else
            return bad("needs ascii or ebcdic");
    } else if (key == "serverlevel")
        return parseLevel(v, c) || bad("needs version.release.level.sublevel");
    else if (key == "funcmap") {
        std::vector<u8> map;
        // The length check must come before the copy below, as funcMap has a fixed size of 16
        // bytes.
        if (!parseHex(v, map) || map.size() != SV_FUNCMAP_LEN)
            return bad("needs 32 hexadecimal digits");
        std::copy(map.begin(), map.end(), c.funcMap.begin());
    } else if (key == "openregistration")
        return parseYesNo(v, c.openRegistration) || bad("needs yes or no");
    else if (key == "authentication") {
        std::string l = lower(v);
        if (l == "none" || l == "0")
            c.authentication = 0;
        else if (l == "exchange" || l == "1")
            c.authentication = 1;
        else
            return bad("needs none or exchange");
    } else if (key == "compression") {
        std::string l = lower(v);
        if (l == "yes")
            c.compression = 1;
        else if (l == "no")
            c.compression = 2;
        else if (l == "client")
            c.compression = 0;
        else
            return bad("needs yes, no or client");
    } else if (key == "serverdate") {
        u64 n = 0;
        // Fourteen characters that are all digits guarantee that the stoul calls below cannot
        // throw. For example 20240102030405 gives year 2024, stored as 0x07 0xE8, then 1, 2, 3, 4,
        // 5.
        if (v.size() != 14 || !parseUnsigned(v, 99999999999999ull, n))
            return bad("needs YYYYMMDDHHMMSS");
        u16 year = (u16)std::stoul(v.substr(0, 4));
        c.serverDate = {(u8)(year >> 8), (u8)year, (u8)std::stoul(v.substr(4, 2)), (u8)std::stoul(v.substr(6, 2)),
                        (u8)std::stoul(v.substr(8, 2)), (u8)std::stoul(v.substr(10, 2)),
                        (u8)std::stoul(v.substr(12, 2))};
    } else if (key == "signonresults") {
        std::vector<u8> results;
        size_t start = 0;
        // Runs once per comma-separated part: "0,19" gives the results 0 and 19. An empty part is
        // no number, so a doubled or trailing comma is refused.
        for (;;) {
            size_t comma = v.find(',', start);
            std::string part = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            u8 r = 0;
            if (!parseNumber(part, r))
                return bad("needs numbers up to 255, separated by commas");
            results.push_back(r);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        // The list replaces that of an earlier signonresults line; it is not appended.
        c.signOnResults = std::move(results);
    } else if (key == "authdrop") {
        if (!parseNumber(v, c.authDropAt) || c.authDropAt > 2)
            return bad("needs 0, 1 or 2");
    } else if (key == "archivedelete")
        return parseYesNo(v, c.archiveDelete) || bad("needs yes or no");
    else if (key == "backupdelete")
        return parseYesNo(v, c.backupDelete) || bad("needs yes or no");
    else if (key == "maxtxnobjects")
        return parseNumber(v, c.maxTxnObjects) || bad("needs a number up to 65535");
    else if (key == "commtimeout")
        return parseNumber(v, c.commTimeout) || bad("needs a number of seconds");
    else if (key == "maxverblength") {
        if (!parseNumber(v, c.maxVerbLength) || c.maxVerbLength < VERB_EXT_HDR_LEN)
            return bad("needs a length of at least 12");
    } else if (key == "maxconnections") {
        if (!parseNumber(v, c.maxConnections) || c.maxConnections == 0)
            return bad("needs a number above 0");
    } else if (key == "idletimeout")
        return parseNumber(v, c.idleTimeout) || bad("needs a number of seconds");
    else if (key == "maxlogentries") {
        if (!parseNumber(v, c.maxLogEntries) || c.maxLogEntries == 0)
            return bad("needs a number above 0");
    } else if (key == "logfile")
        c.logFile = v;
    else if (key == "database") {
        // An empty value can arrive as a pair of quotes. SQLite takes an empty name as a temporary
        // database, so it is refused rather than passed on.
        if (v.empty())
            return bad("needs a path or :memory:");
        c.database = v;
    } else
        return bad("unknown keyword");
    return true;
}

} // namespace

// The names are the words parseFault accepts, so a new kind needs an entry in both places.
const char* faultKindName(FaultKind kind)
{
    switch (kind) {
    case FaultKind::Drop:
        return "drop";
    case FaultKind::Delay:
        return "delay";
    case FaultKind::ReplyVerb:
        return "reply";
    case FaultKind::Abort:
        return "abort";
    case FaultKind::BadMagic:
        return "badmagic";
    case FaultKind::LongLength:
        return "longlength";
    case FaultKind::Truncate:
        return "truncate";
    }
    // Reached only by a value outside the enumeration. Leaving out a default branch lets a
    // compiler warn when a new kind has no case.
    return "?";
}

// The comparison is exact, so the caller passes the name upper-cased, as addNode stores it. The
// pointer leads into nodes and is invalid once that vector grows or is replaced; an unknown name
// gives nullptr.
const NodeEntry* StandInConfig::findNode(std::string_view name) const
{
    for (const auto& n : nodes)
        if (n.name == name)
            return &n;
    return nullptr;
}

bool configApplyLine(StandInConfig& config, std::string_view line, std::string& error)
{
    std::vector<std::string> tokens;
    if (!tokenize(line, tokens)) {
        error = "unclosed quote";
        return false;
    }
    // The index is valid even for an empty first token, since a std::string yields a null
    // character at its end. Such a line goes on to be refused as an unknown keyword. A '#' further
    // along a line does not start a comment.
    if (tokens.empty() || tokens[0][0] == '#')
        return true;
    std::string why;
    if (!applyTokens(config, tokens, why)) {
        // The keyword only: the values may hold a password.
        error = "\"" + lower(tokens[0]).substr(0, 32) + "\": " + why;
        return false;
    }
    return true;
}

bool configLoadFile(StandInConfig& config, const std::string& path, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot be opened";
        return false;
    }
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string why;
        // Loading stops at the first bad line; the number counts from 1 and includes blank and
        // comment lines.
        if (!configApplyLine(config, line, why)) {
            error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
    }
    // getline ends the loop both at the end of the file and on a failed read; only bad() tells the
    // two apart.
    if (in.bad()) {
        error = path + ": read error";
        return false;
    }
    return true;
}

// Works on its own copy of the record and returns it, so the caller's original keeps its zero ids.
StandInConfig numberClasses(StandInConfig config)
{
    for (SvPolicySet& set : config.policySets) {
        // Counting restarts for each set, so an id is unique within its set only.
        u32 next = 1;
        // Looks at the set as it stands now, so it sees configured ids, even of later classes, as
        // well as those just given out.
        auto taken = [&set](u32 id) {
            for (const SvMgmtClass& mc : set.classes)
                if (mc.id == id)
                    return true;
            return false;
        };
        for (SvMgmtClass& mc : set.classes) {
            if (mc.id != 0)
                continue;
            // Ids 0, 2, 0 become 1, 2, 3: the first class takes 1, and for the third the search
            // passes 1 and 2, both taken, and stops at 3.
            while (taken(next))
                ++next;
            mc.id = next;
        }
    }
    return config;
}

} // namespace standin
