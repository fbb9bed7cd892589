// test-label: options
// The option table and the keyword table: ids, keywords, abbreviations, the
// fields rows name, and the consistency of rules, limits, transforms and
// callbacks; a few rows against their listed values.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/opttable.h"

namespace {

const OptionTableEntry* rowOf(u16 id)
{
    for (const OptionTableEntry& r : optionTable)
        if (r.id == id)
            return &r;
    return nullptr;
}

int keywordIndex(const char* keyword)
{
    for (u32 i = 0; i < OPT_KEYWORD_TABLE_ENTRIES; ++i)
        if (std::strcmp(optSharedOptionTable[i].keyword, keyword) == 0)
            return (int)i;
    return -1;
}

// The lookup the option object performs: the first row, in table order, whose
// keyword the token abbreviates; the terminator is never tested.
u16 firstMatch(const std::string& token)
{
    for (const optSharedOptionEntry& k : optSharedOptionTable) {
        if (k.id == OPT_LASTENTRY)
            break;
        size_t len = std::strlen(k.keyword);
        if (!token.empty() && token.size() <= len && token.size() >= k.minAbbrev &&
            std::strncmp(token.c_str(), k.keyword, token.size()) == 0)
            return k.id;
    }
    return OPT_LASTENTRY;
}

bool isPointer(optValueType t)
{
    switch (t) {
    case charPtrType:
    case OptInclExclPtrType:
    case FSnameEntryPtrType:
    case DomainEntryPtrType:
    case OptDirExclPtrType:
    case OptionErrorNodePtrType:
    case pmMgmtClassPtrType:
    case nwPasswordEntryPtrType:
        return true;
    default:
        return false;
    }
}

// Range a numeric field can hold.
bool numericRange(optValueType t, i64* lo, u64* hi)
{
    switch (t) {
    case kxInt16Type: *lo = INT16_MIN; *hi = INT16_MAX; return true;
    case kxUint16Type: *lo = 0; *hi = UINT16_MAX; return true;
    case kxInt32Type: *lo = INT32_MIN; *hi = INT32_MAX; return true;
    case kxUint32Type: *lo = 0; *hi = UINT32_MAX; return true;
    case kxUint64Type: *lo = 0; *hi = UINT64_MAX; return true;
    default: return false;
    }
}

std::string nameOf(const OptionTableEntry& r)
{
    for (const optSharedOptionEntry& k : optSharedOptionTable)
        if (k.id == r.id)
            return k.keyword;
    return "id " + std::to_string(r.id);
}

} // namespace

TEST(OptionTable, IdsAreUniqueInRangeAndTheTerminatorIsLast)
{
    std::set<u16> ids;
    for (u32 i = 0; i < optOptTableEntries; ++i) {
        const OptionTableEntry& r = optionTable[i];
        EXPECT_TRUE(ids.insert(r.id).second) << "duplicate id " << r.id;
        if (i + 1 < optOptTableEntries) {
            EXPECT_GE(r.id, 101) << nameOf(r);
            EXPECT_LT(r.id, OPT_LASTENTRY) << nameOf(r);
            EXPECT_NE(r.rule, ruleLast) << nameOf(r);
        }
    }
    const OptionTableEntry& last = optionTable[optOptTableEntries - 1];
    EXPECT_EQ(last.id, 999);
    EXPECT_EQ(last.rule, ruleLast);
    EXPECT_EQ(last.place.offset, OPT_NO_FIELD);
    EXPECT_LT(OPT_LASTENTRY, OPT_ID_LIMIT);
}

TEST(KeywordTable, KeywordsAreUniqueUpperCaseAndNameRowsOfTheOptionTable)
{
    std::set<std::string> keywords;
    std::map<u16, std::vector<std::string>> byId;
    for (const optSharedOptionEntry& k : optSharedOptionTable) {
        ASSERT_NE(k.keyword, nullptr);
        std::string kw = k.keyword;
        EXPECT_TRUE(keywords.insert(kw).second) << "duplicate keyword " << kw;
        for (char c : kw)
            EXPECT_TRUE(std::isupper((unsigned char)c) || std::isdigit((unsigned char)c) || c == '.')
                << kw;
        EXPECT_GE(k.minAbbrev, 1) << kw;
        EXPECT_LE(k.minAbbrev, kw.size()) << kw;
        EXPECT_LE(k.administered, 1) << kw;
        EXPECT_NE(rowOf(k.id), nullptr) << kw << " names id " << k.id << " without an option row";
        byId[k.id].push_back(kw);
    }
    const optSharedOptionEntry& last = optSharedOptionTable[OPT_KEYWORD_TABLE_ENTRIES - 1];
    EXPECT_STREQ(last.keyword, "ZZZLASTENTRY");
    EXPECT_EQ(last.minAbbrev, 3);
    EXPECT_EQ(last.id, 999);

    // Only 421 has two keywords; only 422 (and the terminator row, named by
    // its keyword) has none besides.
    for (const auto& [id, names] : byId)
        EXPECT_EQ(names.size(), id == OPT_PRESERVEPATH ? 2u : 1u) << "id " << id;
    EXPECT_EQ(byId[421], (std::vector<std::string>{"PP", "PRESERVEPATH"}));
    for (const OptionTableEntry& r : optionTable)
        EXPECT_EQ(byId.count(r.id), r.id == OPT_ID_422 ? 0u : 1u) << "id " << r.id;
}

TEST(KeywordTable, EveryAbbreviationFromTheMinimumResolvesToItsOwnOption)
{
    for (const optSharedOptionEntry& k : optSharedOptionTable) {
        if (k.id == OPT_LASTENTRY)
            continue;
        std::string kw = k.keyword;
        for (size_t len = k.minAbbrev; len <= kw.size(); ++len)
            EXPECT_EQ(firstMatch(kw.substr(0, len)), k.id) << kw.substr(0, len) << " (keyword " << kw << ")";
    }
}

TEST(KeywordTable, ShortFormsResolveByTheFirstMatch)
{
    struct Case {
        const char* token;
        u16 id;
    } cases[] = {
        {"SE", 348},        {"SU", 356},          {"TE", 370},        {"TF", 371},
        {"TP", 373},        {"S", 999},           {"EXCLUDE.F", 190}, {"EXCLUDE.FS", 193},
        {"EXCLUDE.FILE.B", 191}, {"ZZZ", 999},    {"ZZZLASTENTRY", 999}, {"COMPRESS", 999},
        {"COMPRESSI", 149}, {"COMPRESSA", 148},   {"PP", 421},        {"PRESER", 421},
        {"PRES", 309},      {"ARCHSYM", 999},     {"ARCHSYML", 205},  {"USEUNICODEFILENAMES", 428},
        {"", 999},          {"TCPPORTX", 999},    {"tcpport", 999},
    };
    for (const Case& c : cases)
        EXPECT_EQ(firstMatch(c.token), c.id) << '"' << c.token << '"';
}

TEST(KeywordTable, OrderKeepsTheRowsOutOfAlphabeticalPlace)
{
    auto follows = [](const char* before, const char* after) {
        return keywordIndex(after) == keywordIndex(before) + 1;
    };
    EXPECT_TRUE(follows("FOLLOWSYMBOLIC", "ARCHSYMLINKASFILE"));
    EXPECT_TRUE(follows("ARCHSYMLINKASFILE", "FROMDATE"));
    EXPECT_TRUE(follows("LOGO", "LARGECOMMBUFFERS"));
    EXPECT_TRUE(follows("NFSTIMEOUT", "NODENAME"));
    EXPECT_TRUE(follows("OPTIONFORMAT", "OPTFILE"));
    EXPECT_TRUE(follows("USEUNICODEFILENAMES", "ZZZLASTENTRY"));
    EXPECT_EQ(keywordIndex("HTRMBUFFERSIZE"), 0);
}

TEST(OptionTable, EveryFieldHasTheWidthAndTypeOfItsRow)
{
    std::map<u32, const OptionTableEntry*> byField;
    for (const OptionTableEntry& r : optionTable) {
        const optPlace& p = r.place;
        SCOPED_TRACE(nameOf(r));
        if (p.offset == OPT_NO_FIELD) {
            EXPECT_EQ(p.bytes, 0u);
            // Only rows that the general interpreter never stores for, or
            // whose callback finds its own place, may name no field.
            EXPECT_TRUE(r.rule == ruleNone || r.rule == ruleFunction || r.rule == ruleLast);
            continue;
        }
        ASSERT_LE(p.offset + p.bytes, sizeof(optionBlock));
        // Pointers only where another process never reads them.
        EXPECT_EQ(isPointer(p.held), p.offset >= OPT_BLOCK_VALUE_PART_SIZE);
        switch (r.type) {
        case kxBoolType:
            EXPECT_EQ(p.held, kxUint32Type);
            EXPECT_EQ(p.bytes, 4u);
            break;
        case charType:
            EXPECT_EQ(p.held, charType);
            EXPECT_EQ(p.bytes, r.size == 0 ? 1u : r.size);
            break;
        case charPtrType:
            EXPECT_EQ(p.held, charPtrType);
            EXPECT_EQ(p.bytes, (r.size == 0 ? 1u : r.size) * sizeof(char*));
            break;
        default:
            EXPECT_EQ(p.held, r.type) << optValueTypeName(r.type) << " row on a " << optValueTypeName(p.held)
                                      << " field";
            EXPECT_EQ(r.size, 0u);
        }
        // Options that share a field (QUIET and VERBOSE, the node names, the
        // include-exclude family, ...) must agree on what it holds.
        auto [it, fresh] = byField.emplace(p.offset, &r);
        if (!fresh) {
            EXPECT_EQ(it->second->type, r.type) << "shares a field with " << nameOf(*it->second);
            EXPECT_EQ(it->second->size, r.size) << "shares a field with " << nameOf(*it->second);
        }
    }
}

TEST(OptionTable, RulesLimitsTransformsAndCallbacksAreConsistent)
{
    // Transforms each rule knows how to apply.
    const std::map<optRule, std::set<optTransform>> transformsOf = {
        {ruleNone, {transformNone}},
        {ruleToggle, {transformNone, transformReplace, transformNwIgnoreCompressBit}},
        {ruleNotNull, {transformNone, transformQuietVerbose, transformSchedCompleteAction, transformSchedMode}},
        {ruleStringLength,
         {transformNone, transformPlvServerName, transformModeName, transformNoUpper, transformFullSpace}},
        {ruleIsDigit, {transformNone, transformFileSize}},
        {ruleMinimum, {transformNone}},
        {ruleMinMax, {transformNone, transformBaudRate, transformKilobyteToByte, transformTcpWindowSize}},
        {ruleDefMinMax, {transformNone, transformTraceFileLength}},
        {ruleQuotedStringLength, {transformNone, transformNoUpper, transformScheduleCmd, transformPhoneNumber}},
        {ruleAlphaNumeric, {transformNone}},
        {ruleAbsolutePath, {transformNone}},
        {ruleFunction, {transformNone, transformTestFlag, transformTraceFlag, transformTraceFile}},
        {ruleDialMode, {transformDialMode}},
        {ruleCommMethod, {transformNone}},
        {ruleFormat, {transformDateFormat, transformNumberFormat, transformTimeFormat}},
        {ruleIpxAddress, {transformNone}},
        {ruleIpxSocket, {transformNone}},
        {ruleHostCommand, {transformNone}},
        {ruleTcpBufferSize, {transformNone}},
        {rulePasswordAccess, {transformNone}},
        {ruleIncludeExclude, {transformNone}},
        {ruleShortOptForm, {transformNone}},
        {ruleFileSysInfo, {transformNone}},
        {ruleErrorLogName, {transformNone}},
        {ruleOptFile, {transformNone}},
        {ruleLast, {transformNone}},
    };
    for (const OptionTableEntry& r : optionTable) {
        SCOPED_TRACE(nameOf(r));
        ASSERT_LT(r.type, optValueTypeCount);
        ASSERT_LE(r.rule, ruleLast);
        ASSERT_LT(r.transform, transformLast);
        ASSERT_LT(r.callback, optCallBackCount);
        auto allowed = transformsOf.find(r.rule);
        ASSERT_NE(allowed, transformsOf.end()) << optRuleName(r.rule);
        EXPECT_TRUE(allowed->second.count(r.transform))
            << optTransformName(r.transform) << " with " << optRuleName(r.rule);

        // A special callback decides alone; the interpreter needs one of its rules.
        if (r.callback != optcbGeneral) {
            EXPECT_TRUE(r.rule == ruleFunction || r.rule == ruleNone) << optRuleName(r.rule);
        }
        if (r.rule == ruleFunction) {
            EXPECT_NE(r.callback, optcbGeneral);
        }
        if (r.callback != optcbGeneral)
            continue;

        const bool array = r.type == charType && r.size > 0;
        const bool text = r.type == charPtrType && r.size == 0;
        i64 lo;
        u64 hi;
        switch (r.rule) {
        case ruleMinMax:
        case ruleDefMinMax: {
            ASSERT_TRUE(numericRange(r.type, &lo, &hi)) << optValueTypeName(r.type);
            EXPECT_GE(r.p1, 0);
            EXPECT_LE(r.p1, r.p2);
            // The largest value stored, after the transform, fits the field.
            bool kilo = r.transform == transformKilobyteToByte || r.transform == transformTcpWindowSize ||
                        r.transform == transformTraceFileLength;
            u64 top = (u64)r.p2 * (kilo ? 1024u : 1u);
            EXPECT_LE(top, hi) << "maximum " << r.p2 << " overflows its field";
            EXPECT_GE(r.p1, lo);
            if (r.rule == ruleDefMinMax) {
                EXPECT_TRUE(r.type == kxUint16Type || r.type == kxInt32Type);
            }
            if (r.transform == transformBaudRate) {
                EXPECT_EQ(r.type, kxUint16Type);
            }
            break;
        }
        case ruleIsDigit:
            // FileSize stores (n + 1) x 1,024 of an unbounded number: only a
            // 64-bit field gives the rule room to refuse an overflow cleanly.
            if (r.transform == transformFileSize) {
                EXPECT_EQ(r.type, kxUint64Type);
            } else {
                EXPECT_TRUE(r.type == kxUint16Type || r.type == kxInt32Type);
            }
            break;
        case ruleMinimum:
            EXPECT_EQ(r.type, kxInt32Type);
            EXPECT_GE(r.p1, 0);
            break;
        case ruleToggle:
            EXPECT_NE(r.p1, r.p2);
            EXPECT_TRUE(r.type == kxInt32Type || r.type == kxBoolType);
            if (r.type == kxBoolType) {
                EXPECT_TRUE(r.p1 == 0 || r.p1 == 1);
                EXPECT_TRUE(r.p2 == 0 || r.p2 == 1);
            }
            break;
        case ruleNotNull:
            if (r.transform == transformQuietVerbose) {
                EXPECT_EQ(r.type, kxInt32Type);
            } else if (r.transform == transformSchedCompleteAction) {
                EXPECT_EQ(r.type, kxUint8Type);
            } else if (r.transform == transformSchedMode) {
                EXPECT_EQ(r.type, kxInt32Type);
            } else {
                ASSERT_TRUE(array);
                EXPECT_GT(r.p2, 0);
                EXPECT_LT(r.p2, (i64)r.size) << "no room for the terminator";
            }
            break;
        case ruleStringLength:
        case ruleQuotedStringLength:
        case ruleHostCommand:
        case ruleAbsolutePath:
            EXPECT_TRUE(array || text);
            EXPECT_GE(r.p1, 0);
            EXPECT_LE(r.p1, r.p2);
            if (array && r.transform == transformPlvServerName) {
                EXPECT_EQ(r.p2, (i64)r.size); // eight blank-padded characters, no terminator
            } else if (array) {
                EXPECT_LT(r.p2, (i64)r.size) << "no room for the terminator";
            }
            break;
        case ruleIpxAddress:
        case ruleIpxSocket:
            ASSERT_TRUE(array);
            EXPECT_EQ(r.p2, (i64)r.size);
            break;
        case ruleAlphaNumeric:
            EXPECT_EQ(r.type, charType);
            EXPECT_EQ(r.size, 0u);
            break;
        case ruleDialMode:
            EXPECT_EQ(r.type, kxUint16Type);
            break;
        case ruleIncludeExclude:
            if (r.p1 == 0) {
                EXPECT_EQ(r.p2, 0);
                EXPECT_EQ(r.type, OptDirExclPtrType);
            } else {
                EXPECT_EQ(r.type, OptInclExclPtrType);
                EXPECT_TRUE((r.p1 == 1 && r.p2 == 1) || (r.p1 == 2 && (r.p2 == 1 || r.p2 == 3 || r.p2 == 4)))
                    << r.p1 << "," << r.p2;
            }
            break;
        case ruleNone:
            // Stores an allocated copy: a text field, or nothing at all.
            if (r.place.offset != OPT_NO_FIELD) {
                EXPECT_TRUE(text);
            }
            break;
        default:
            EXPECT_EQ(r.p1, 0);
            EXPECT_EQ(r.p2, 0);
        }
    }
    // The fixed-field rules store into these fields only.
    EXPECT_EQ(rowOf(OPT_TCPBUFFSIZE)->place.offset, offsetof(optionBlock, tcpBuffSize));
    EXPECT_EQ(rowOf(OPT_PASSWORDACCESS)->place.offset, offsetof(optionBlock, passwordAccess));
    EXPECT_EQ(rowOf(OPT_ERRORLOGNAME)->place.offset, offsetof(optionBlock, error_log));
    EXPECT_EQ(rowOf(OPT_OPTFILE)->place.offset, offsetof(optionBlock, optFileName));
    EXPECT_EQ(rowOf(OPT_COMMMETHOD)->place.offset, offsetof(optionBlock, commMethod));
}

TEST(OptionTable, RowsHoldTheirListedValues)
{
    struct Want {
        u16 id;
        u32 offset;
        optValueType type;
        u32 size;
        u32 env;
        u16 clients;
        u16 valid;
        optRule rule;
        i64 p1, p2;
        optTransform transform;
        optCallBackId callback;
    };
#define AT(f) (u32) offsetof(optionBlock, f)
    const Want wants[] = {
        {377, AT(maxTxnByteLimit), kxUint64Type, 0, 0xFFFFFFFF, 0xFFFF, 3, ruleMinMax, 300, 2097152,
         transformKilobyteToByte, optcbGeneral},
        {151, AT(comfirmFileSize), kxUint64Type, 0, 0xFFFFFFFF, 0x135, 3, ruleIsDigit, 0, 0, transformFileSize,
         optcbGeneral},
        {431, AT(minMigFileSize), kxUint64Type, 0, 0xFFFFFFFF, 0xFFFF, 3, ruleMinMax, 0, 4294967295LL,
         transformKilobyteToByte, optcbGeneral},
        {362, AT(tcpBuffSize), kxUint32Type, 0, 0xFFFFFFFF, 0xFFFF, 3, ruleTcpBufferSize, 0, 0, transformNone,
         optcbGeneral},
        {366, AT(tcpDelay), kxBoolType, 0, 0x8000040, 0xFFFF, 3, ruleToggle, 1, 0, transformNone, optcbGeneral},
        {302, AT(curVerifier), charType, 65, 0xFFFFFFFF, 0xFFFF, 255, ruleStringLength, 0, 64, transformNone,
         optcbGeneral},
        {167, AT(domainList), DomainEntryPtrType, 0, 0xFFFFFFFF, 0x115, 7, ruleFunction, 0, 0, transformNone,
         optcbDomain},
        {192, AT(fileInExList), OptInclExclPtrType, 0, 0xFFFFFFFF, 0x135, 27, ruleIncludeExclude, 2, 4,
         transformNone, optcbGeneral},
        {193, AT(fsExList), OptDirExclPtrType, 0, 0xFFFFFFFF, 0x135, 27, ruleIncludeExclude, 0, 0, transformNone,
         optcbGeneral},
        {334, AT(replace), kxInt32Type, 0, 0xFFFFFFFF, 0x105, 5, ruleToggle, 2, 3, transformReplace, optcbGeneral},
        {221, AT(plvServerName), charType, 8, 0x100, 0xFFFF, 255, ruleStringLength, 1, 8, transformPlvServerName,
         optcbGeneral},
        {341, AT(schedCompleteAction), kxUint8Type, 0, 0xFFFFFFFF, 0xFFFF, 255, ruleNotNull, 0, 0,
         transformSchedCompleteAction, optcbGeneral},
        {391, AT(msgMode), kxInt32Type, 0, 0xFFFFFFFF, 0x125, 5, ruleNotNull, 4, 0, transformQuietVerbose,
         optcbGeneral},
        {280, AT(nwWaitOnError), kxBoolType, 0, 0x4, 0xFFFF, 255, ruleToggle, 0, 1, transformNone, optcbGeneral},
        {242, AT(language), charType, 769, 0xFFFFFFEF, 0xFFFF, 5, ruleFunction, 0, 0, transformNone,
         optcbLanguage},
        {204, AT(FSTypes), charPtrType, 3, 0x10, 0x115, 5, ruleFunction, 0, 0, transformNone, optcbFsType},
        {166, AT(dirMC.mcName), charPtrType, 0, 0xFFFFFFFF, 0x155, 3, ruleNone, 0, 0, transformNone, optcbGeneral},
        {370, OPT_NO_FIELD, kxInt32Type, 0, 0xFFFFFFFF, 0xFFFF, 255, ruleFunction, 0, 0, transformTestFlag,
         optcbFlag},
        {124, OPT_NO_FIELD, kxInt32Type, 0, 0x10, 0x105, 3, ruleFunction, 0, 0, transformNone, optcbMountPoint},
        {435, AT(remoteAccessClasses), kxUint16Type, 0, 0xFFFFFFFF, 0x100, 7, ruleNone, 0, 0, transformNone,
         optcbRevokeAccess},
        {422, OPT_NO_FIELD, charType, 0, 0xFFFFFFFF, 0x1, 0, ruleNone, 0, 0, transformNone, optcbGeneral},
        {421, OPT_NO_FIELD, charType, 0, 0xFFFFFFFF, 0x1, 0, ruleNone, 0, 0, transformNone, optcbGeneral},
    };
#undef AT
    for (const Want& w : wants) {
        const OptionTableEntry* r = rowOf(w.id);
        ASSERT_NE(r, nullptr) << w.id;
        SCOPED_TRACE(nameOf(*r));
        EXPECT_EQ(r->place.offset, w.offset);
        EXPECT_EQ(r->type, w.type);
        EXPECT_EQ(r->size, w.size);
        EXPECT_EQ(r->envMask, w.env);
        EXPECT_EQ(r->clientMask, w.clients);
        EXPECT_EQ(r->validMask, w.valid);
        EXPECT_EQ(r->rule, w.rule);
        EXPECT_EQ(r->p1, w.p1);
        EXPECT_EQ(r->p2, w.p2);
        EXPECT_EQ(r->transform, w.transform);
        EXPECT_EQ(r->callback, w.callback);
    }

    // Keyword rows: keyword, minimum, id, administered.
    struct Kw {
        const char* keyword;
        u16 min, id, adm;
    } kws[] = {
        {"HTRMBUFFERSIZE", 5, 101, 0}, {"TXNBYTELIMIT", 4, 377, 1}, {"PASSWORD", 3, 302, 0},
        {"EXCLUDE.FILE.SPACEMGMT", 14, 192, 0}, {"SCHEDMODE", 8, 344, 1}, {"SKIPLANVAULTERACP", 2, 351, 0},
        {"HVZLANVAULTACPSUPPORT", 13, 293, 0}, {"PP", 2, 421, 0}, {"PRESERVEPATH", 6, 421, 0},
    };
    for (const Kw& k : kws) {
        int i = keywordIndex(k.keyword);
        ASSERT_GE(i, 0) << k.keyword;
        EXPECT_EQ(optSharedOptionTable[i].minAbbrev, k.min) << k.keyword;
        EXPECT_EQ(optSharedOptionTable[i].id, k.id) << k.keyword;
        EXPECT_EQ(optSharedOptionTable[i].administered, k.adm) << k.keyword;
    }
}

TEST(KeywordTable, TheServerAdministersExactlyTheListedOptions)
{
    const std::set<u16> listed = {133, 141, 148, 149, 166, 167, 168, 169, 205, 222, 256, 264, 282, 306, 307, 308,
                                  309, 321, 322, 336, 337, 344, 346, 347, 355, 356, 361, 375, 376, 377, 391};
    std::set<u16> administered;
    for (const optSharedOptionEntry& k : optSharedOptionTable)
        if (k.administered)
            administered.insert(k.id);
    EXPECT_EQ(administered, listed);
}

TEST(OptionTable, OnlyThePasswordIsSecret)
{
    for (const OptionTableEntry& r : optionTable)
        EXPECT_EQ((r.flags & OPT_ROW_SECRET) != 0, r.id == OPT_PASSWORD) << nameOf(r);
}

TEST(OptionTable, EnvironmentMasksAgainstThisBuild)
{
    auto applies = [](u16 id) {
        const OptionTableEntry* r = rowOf(id);
        return r->envMask == ENV_ANY || (r->envMask & ENV_THIS_BUILD) != 0;
    };
    EXPECT_FALSE(applies(OPT_TCPNODELAY));
    EXPECT_FALSE(applies(OPT_SKIPNTPERMISSIONS));
    EXPECT_FALSE(applies(OPT_DFSINCLEXCL));
    EXPECT_FALSE(applies(OPT_PLVSNAME));
    EXPECT_TRUE(applies(OPT_LANGUAGE));
    EXPECT_TRUE(applies(OPT_AUTOMOUNT));
    EXPECT_TRUE(applies(OPT_LARGECOMMBUFFERS));
    EXPECT_TRUE(applies(OPT_TCPPORT));
}

TEST(OptionTable, EnumeratorNames)
{
    EXPECT_STREQ(optRuleName(ruleDefMinMax), "ruleDefMinMax");
    EXPECT_STREQ(optRuleName(ruleLast), "ruleLast");
    EXPECT_STREQ(optTransformName(transformNwIgnoreCompressBit), "transformNwIgnoreCompressBit");
    EXPECT_STREQ(optValueTypeName(nwPasswordEntryPtrType), "nwPasswordEntryPtrType");
    EXPECT_STREQ(optValueTypeName(kxUint64Type), "kxUint64Type");
    EXPECT_STREQ(optCallBackName(optcbRevokeAccess), "optRevokeAccessCallBack");
    EXPECT_STREQ(optRuleName(ruleLast + 1), "?");
    EXPECT_STREQ(optTransformName(transformLast + 1), "?");
    EXPECT_STREQ(optValueTypeName(optValueTypeCount), "?");
    EXPECT_STREQ(optCallBackName(optCallBackCount), "?");
}

TEST(OptionTable, FieldAddressOfARow)
{
    optionBlock block{};
    EXPECT_EQ(optFieldAddr(&block, rowOf(OPT_TCPPORT)), &block.tcpPortNum);
    EXPECT_EQ(optFieldAddr(&block, rowOf(OPT_DIRMC)), &block.dirMC.mcName);
    EXPECT_EQ(optFieldAddr(&block, rowOf(OPT_TESTFLAGS)), nullptr);
    EXPECT_EQ(optFieldAddr(nullptr, rowOf(OPT_TCPPORT)), nullptr);
}
