// Callback dispatch of the option layer, the small per-option callbacks that
// are complete here, and the interim operations that stand in for modules
// built separately (see optcb.h for what each interim one does).
#include "runtime/optcb.h"

#include <cctype>
#include <cstring>
#include <string>

#include "runtime/nls.h"
#include "runtime/optobj.h"
#include "runtime/optrules.h"
#include "runtime/util.h"

namespace {

// By callback id, in the enum's order.
constexpr optCallBackFn kCallBacks[optCallBackCount] = {
    optGeneralCallBack,             // optcbGeneral
    optDomainCallBackInterim,       // optcbDomain
    optMountPointCallBackInterim,   // optcbMountPoint
    optFsTypeCallBackInterim,       // optcbFsType
    optUserGroupCallBackInterim,    // optcbUserGroup
    optMachineNameCallBackInterim,  // optcbMachineName
    optLogRetentionCallBack,        // optcbLogRetention
    optSchedRunsCallBack,           // optcbSchedRuns
    optFlagCallBackInterim,         // optcbFlag
    optLanguageCallBack,            // optcbLanguage
    optHVZLSACPCallBackInterim,     // optcbHVZLSACP
    optRevokeAccessCallBackInterim, // optcbRevokeAccess
    optMatchCharCallBack,           // optcbMatchChar
    optNWUserCallBack,              // optcbNWUser
};

// Largest SCHEDRUNS and retention days below "no limit".
constexpr u64 kRunsMax = 9999;
constexpr u64 kRetentionDaysLimit = OPT_RETENTION_NEVER; // days must stay below it
constexpr size_t kNodeNameMax = OPT_NAME_SIZE - 1;

bool complete(const optionObject* obj, const OptionTableEntry* row)
{
    return obj != nullptr && obj->privData != nullptr && obj->optionsP != nullptr && row != nullptr;
}

bool allDigits(const char* t, u64* out)
{
    if (*t == '\0')
        return false;
    u64 v = 0;
    for (; *t; ++t) {
        if (*t < '0' || *t > '9')
            return false;
        v = v * 10 + (u64)(*t - '0');
        if (v > 0xFFFFFFFFu)
            return false; // far beyond any limit here; stop before it could wrap
    }
    *out = v;
    return true;
}

// First token of text into buf (OPT_TOKEN_SIZE bytes); 400 when it does not fit.
int firstToken(const char* text, char* buf, const char** rest)
{
    if (optTokenBytes(text) >= OPT_TOKEN_SIZE) {
        buf[0] = '\0';
        return OPT_RC_BAD_VALUE;
    }
    char* cursor = const_cast<char*>(text);
    GetToken(&cursor, buf, OPT_TOKEN_SIZE);
    if (rest)
        *rest = cursor;
    return RC_OK;
}

// Walks the quoted tokens of a comma- or blank-separated list: 402 for a
// quoting failure, 400 for a token that does not fit, else 0.
int checkQuotedList(const char* value)
{
    std::string list(value ? value : "");
    for (char& c : list)
        if (c == ',')
            c = ' ';
    char token[OPT_TOKEN_SIZE];
    char* cursor = list.data();
    for (;;) {
        int rc = GetQuotedToken(&cursor, token, sizeof token);
        if (rc == RC_UNCLOSED_QUOTE)
            return OPT_RC_BAD_QUOTE;
        if (rc == RC_TEXT_TOO_LONG)
            return OPT_RC_BAD_VALUE;
        if (token[0] == '\0')
            return RC_OK;
    }
}

} // namespace

optCallBackFn optCallBackFor(u32 callbackId) { return callbackId < optCallBackCount ? kCallBacks[callbackId] : nullptr; }

// ---- Complete callbacks ----

int optLanguageCallBack(optionObject* obj, const char*, char*, u32, const OptionTableEntry* row, u32, u8)
{
    return complete(obj, row) ? RC_OK : RC_INVALID_PARM;
}

int optMatchCharCallBack(optionObject* obj, const char*, char*, u32, const OptionTableEntry* row, u32, u8)
{
    return complete(obj, row) ? RC_OK : RC_INVALID_PARM;
}

int optNWUserCallBack(optionObject* obj, const char*, char*, u32, const OptionTableEntry* row, u32, u8)
{
    return complete(obj, row) ? RC_OK : RC_INVALID_PARM;
}

int optLogRetentionCallBack(optionObject* obj, const char* value, char* keyword, u32, const OptionTableEntry* row,
                            u32 apply, u8)
{
    if (!complete(obj, row) || keyword == nullptr)
        return RC_INVALID_PARM;
    optionBlock* b = obj->optionsP;
    u16* days;
    u32* disposition;
    if (row->id == OPT_ERRORLOGRETENTION) {
        days = &b->errorLogRetDays;
        disposition = &b->errorLogDisposition;
    } else if (row->id == OPT_SCHEDLOGRETENTION) {
        days = &b->schedLogRetDays;
        disposition = &b->schedLogDisposition;
    } else {
        return OPT_RC_BAD_VALUE;
    }
    // "days,S": the first comma separates the days from the disposition.
    std::string text(value ? value : "");
    if (size_t comma = text.find(','); comma != std::string::npos)
        text[comma] = ' ';
    const char* rest = nullptr;
    if (int rc = firstToken(text.c_str(), keyword, &rest))
        return rc;
    const unsigned char first = (unsigned char)keyword[0];
    if (first != 0 && nlsInfo()->IsAlpha(first)) {
        StrUpper(keyword);
        if (keyword[0] != 'N')
            return OPT_RC_BAD_VALUE;
        if (apply == 1)
            *days = OPT_RETENTION_NEVER;
        return RC_OK;
    }
    u64 n;
    if (!allDigits(keyword, &n) || n >= kRetentionDaysLimit)
        return OPT_RC_BAD_VALUE;
    if (apply != 1)
        return RC_OK;
    *days = (u16)n;
    char next[OPT_TOKEN_SIZE];
    if (firstToken(rest, next, nullptr) == RC_OK && (next[0] == 'S' || next[0] == 's'))
        *disposition = OPT_DISPOSITION_SAVE;
    return RC_OK;
}

int optSchedRunsCallBack(optionObject* obj, const char* value, char* keyword, u32, const OptionTableEntry* row,
                         u32 apply, u8)
{
    if (!complete(obj, row) || keyword == nullptr)
        return RC_INVALID_PARM;
    if (int rc = firstToken(value ? value : "", keyword, nullptr))
        return rc;
    u16 runs;
    const unsigned char first = (unsigned char)keyword[0];
    if (first != 0 && nlsInfo()->IsAlpha(first)) {
        StrUpper(keyword);
        if (keyword[0] != 'N')
            return OPT_RC_BAD_VALUE;
        runs = OPT_RETENTION_NEVER;
    } else {
        u64 n;
        if (!allDigits(keyword, &n) || n > kRunsMax)
            return OPT_RC_BAD_VALUE;
        runs = (u16)n;
    }
    if (apply == 1)
        obj->optionsP->scheduledRuns = runs;
    return RC_OK;
}

int optCheckNodeName(optionObject* obj, const char* name)
{
    if (obj == nullptr)
        return RC_INVALID_PARM;
    if (name == nullptr)
        return 1;
    for (const char* p = name; *p; ++p) {
        const unsigned char c = (unsigned char)*p;
        if (c == '*' || c == '#')
            return 1;
        if (!(std::isalpha(c) || std::isdigit(c) || std::ispunct(c) || c == ' '))
            return 1;
    }
    return 0;
}

// ---- Interim callbacks ----

int optMachineNameCallBackInterim(optionObject* obj, const char* value, char* keyword, u32,
                                  const OptionTableEntry* row, u32 apply, u8)
{
    if (!complete(obj, row) || keyword == nullptr)
        return RC_INVALID_PARM;
    if (int rc = firstToken(value ? value : "", keyword, nullptr))
        return rc;
    StrUpper(keyword);
    const size_t len = std::strlen(keyword);
    char* field = static_cast<char*>(optFieldAddr(obj->optionsP, row));
    if (len == 0 || len > kNodeNameMax || field == nullptr || row->place.bytes < len + 1)
        return OPT_RC_BAD_VALUE;
    if (apply == 1) {
        std::memcpy(field, keyword, len + 1);
        obj->privData->nodeNameGiven = 1;
    }
    return RC_OK;
}

int optDomainCallBackInterim(optionObject* obj, const char* value, char*, u32, const OptionTableEntry* row, u32,
                             u8)
{
    if (!complete(obj, row))
        return RC_INVALID_PARM;
    return checkQuotedList(value);
}

int optMountPointCallBackInterim(optionObject* obj, const char* value, char*, u32, const OptionTableEntry* row,
                                 u32, u8)
{
    if (!complete(obj, row))
        return RC_INVALID_PARM;
    return checkQuotedList(value);
}

#define OPT_ACCEPT_AND_STORE_NOTHING(name)                                                                    \
    int name(optionObject* obj, const char*, char*, u32, const OptionTableEntry* row, u32, u8)                \
    {                                                                                                         \
        return complete(obj, row) ? RC_OK : RC_INVALID_PARM;                                                  \
    }
OPT_ACCEPT_AND_STORE_NOTHING(optFsTypeCallBackInterim)
OPT_ACCEPT_AND_STORE_NOTHING(optUserGroupCallBackInterim)
OPT_ACCEPT_AND_STORE_NOTHING(optFlagCallBackInterim)
OPT_ACCEPT_AND_STORE_NOTHING(optHVZLSACPCallBackInterim)
OPT_ACCEPT_AND_STORE_NOTHING(optRevokeAccessCallBackInterim)
#undef OPT_ACCEPT_AND_STORE_NOTHING

// ---- Interim object operations ----

namespace {
bool completeObj(const optionObject* obj)
{
    return obj != nullptr && obj->privData != nullptr && obj->optionsP != nullptr;
}
} // namespace

int optEnvVarInitInterim(optionObject* obj) { return completeObj(obj) ? RC_OK : RC_INVALID_PARM; }
int optNwEnvVarInitInterim(optionObject* obj, char**) { return completeObj(obj) ? RC_OK : RC_INVALID_PARM; }
void optDisplayInterim(optionObject*) {}
void optDispInclExclListInterim(optionObject*, const char*) {}
void optPrintToScreenInterim(optionObject*, u16, const char*, u32) {}
FILE* optOpenUserOptionFileInterim(optionObject*, char*, const char*) { return nullptr; }
FILE* optOpenSystemOptionFileInterim(optionObject*, char*, const char*) { return nullptr; }

int optProcessOptionsInterim(optionObject* obj, u32 mode, char* fileName, u8, optError* err)
{
    constexpr u32 kLastMode = 3;
    if (!completeObj(obj) || err == nullptr || mode > kLastMode)
        return RC_INVALID_PARM;
    if (fileName != nullptr)
        optErrorSetFile(err, fileName);
    err->rc = OPT_RC_CANNOT_OPEN;
    return OPT_RC_CANNOT_OPEN;
}

int optAddIncludeExcludeEntryInterim(optionObject* obj, u32, const char* pattern, u8, u8)
{
    return completeObj(obj) && pattern != nullptr ? RC_OK : RC_INVALID_PARM;
}

int optGetLocalFSInterim(optionObject* obj)
{
    if (!completeObj(obj))
        return RC_INVALID_PARM;
    obj->privData->GetAllLocal = 0;
    return RC_OK;
}

void optPrintPrivateDataInterim(optionObject*, FILE*) {}
void optPrintOptionsInterim(optionObject*, FILE*) {}

int optApplyServerOptionInterim(optionObject* obj, u16, const char*, u32)
{
    return completeObj(obj) ? OPT_RC_NOT_ADMINISTERED : RC_INVALID_PARM;
}

int optAddDirExcludeEntryInterim(optionObject* obj, const char* pattern)
{
    return completeObj(obj) && pattern != nullptr ? RC_OK : RC_INVALID_PARM;
}

int optAddFsExcludeEntryInterim(optionObject* obj, const char* pattern)
{
    return completeObj(obj) && pattern != nullptr ? RC_OK : RC_INVALID_PARM;
}

int optCheckFsExcludeInterim(optionObject*, const char*)
{
    constexpr int kNotExcluded = 3;
    return kNotExcluded;
}

int optCheckUserInterim(optionObject* obj) { return completeObj(obj) ? OPT_RC_USER_ALLOWED : RC_INVALID_PARM; }
int optFSNotAllLocalInterim(optionObject*, const char*) { return 0; }
void optTypeFreeOptionsInterim(optionObject*, u8) {}

// ---- Interim entry stamping and release ----

int optStampInclExclEntryInterim(OptInclExcl*, u8, u32, const char*) { return RC_OK; }
void optStampDirExclEntryInterim(OptDirExcl*, u8) {}
void optFreeInclExclListInterim(OptInclExcl*) {}
void optFreeDirExclListInterim(OptDirExcl*) {}
void optFreeDomainListInterim(DomainEntry*) {}
void optFreeFsNameListInterim(FSnameEntry*) {}
void optFreeErrorListInterim(OptionErrorNode*) {}
void optFreeNwPasswordsInterim(nwPasswordEntry*) {}

// ---- Interim services ----

void optTraceMaxLenInterim(i32) {}
