// Option sources of the programming interface and the options string of
// bvtInit: source order, the string's grammar and its five keywords, and the
// report of option errors (to the error log, as every library message).
#include "api/apiopt.h"

#include <cctype>
#include <cstring>
#include <string>

#include "runtime/nlmsg.h"
#include "runtime/optblock.h"
#include "runtime/optfile.h"
#include "runtime/optobj.h"
#include "runtime/opttable.h"
#include "runtime/util.h"

namespace {

// The mask has a fixed length, so the record does not show how long the value was.
constexpr const char* kMask = "********";

// The cast is needed because isspace is undefined for a negative argument, which a byte from 0x80
// up would be where char is signed.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

const char* skipBlanks(const char* p)
{
    while (*p != '\0' && isBlank(*p))
        ++p;
    return p;
}

// The interface's own keywords and the option-block field each sets.
enum class Field { fromNode, fromOwner, fastQuery, allowWild, e2a };
// Names are written in upper case and compared whole: ParseOptString raises the keyword before it
// looks here, and an abbreviation does not match.
struct ApiKeyword {
    const char* name;
    Field field;
};
constexpr ApiKeyword kApiKeywords[] = {
    {"FROMNODE", Field::fromNode},
    {"FROMOWNER", Field::fromOwner},
    {"FASTQUERYBACKUP", Field::fastQuery},
    {"ALLOWWILDCARDCH", Field::allowWild},
    {"E2AOBJNAME", Field::e2a},
};

// "yes"/"YES" 1, "no"/"NO" 2, else 0 (refused).
i32 yesNo(const char* v)
{
    // Just these two spellings of each word count; "Yes" gives 0 and is refused by setApiField.
    if (std::strcmp(v, "yes") == 0 || std::strcmp(v, "YES") == 0)
        return API_OPT_YES;
    if (std::strcmp(v, "no") == 0 || std::strcmp(v, "NO") == 0)
        return API_OPT_NO;
    return 0;
}

// Stores one of the interface's keywords. 0 or 400.
int setApiField(optionBlock* block, Field field, const char* value)
{
    switch (field) {
    case Field::fromNode:
    case Field::fromOwner: {
        // A keyword given without "=" arrives here with an empty value and is refused like an
        // over-long one. The copy takes n + 1 bytes to include the terminator, at most 64.
        const size_t n = std::strlen(value);
        if (n == 0 || n > API_OPT_NAME_MAX)
            return OPT_RC_BAD_VALUE;
        char* dst = field == Field::fromNode ? block->fromNode : block->fromOwner;
        static_assert(sizeof block->fromNode > API_OPT_NAME_MAX && sizeof block->fromOwner > API_OPT_NAME_MAX);
        std::memcpy(dst, value, n + 1);
        return 0;
    }
    case Field::fastQuery:
    case Field::allowWild:
    case Field::e2a: {
        const i32 v = yesNo(value);
        if (v == 0)
            return OPT_RC_BAD_VALUE;
        (field == Field::fastQuery   ? block->fastQueryBackup
         : field == Field::allowWild ? block->allowWildcardCh
                                     : block->e2aObjName) = v;
        return 0;
    }
    }
    return OPT_RC_BAD_VALUE;
}

// True when the keyword names an option whose value is a secret.
bool isSecretKeyword(optionObject* obj, const char* upperKeyword)
{
    if (upperKeyword[0] == '\0')
        return false;
    // The secret mark comes from the option's table row, so an option is masked in error records
    // once its row carries OPT_ROW_SECRET. A keyword without a row counts as not secret.
    const OptionTableEntry* row = optGetOptionTableEntryP(obj, upperKeyword);
    return row != nullptr && (row->flags & OPT_ROW_SECRET) != 0;
}

// The options string as the error record may show it: every token whose
// keyword is a secret option keeps its keyword and loses its value.
std::string maskedOptionString(optionObject* obj, const char* text)
{
    std::string out;
    const char* p = text;
    char token[API_OPT_TOKEN_SIZE];
    while (*(p = skipBlanks(p)) != '\0') {
        const char* start = p;
        // The return code is not needed: the shown token is cut from the text between start and
        // the moved cursor, not from the buffer, so a token too long for the buffer still appears
        // whole.
        GetFullToken(&p, token, sizeof token);
        if (!out.empty())
            out += ' ';
        std::string tok(start, static_cast<size_t>(p - start));
        const size_t eq = tok.find('=');
        if (tok.size() > 1) {
            // The first character is skipped as in ParseOptString: in "-ab=c" the "=" is at 3, and
            // two characters from position 1 give "ab".
            std::string kw = tok.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
            if (kw.size() < OPT_TOKEN_SIZE) {
                for (char& c : kw)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (isSecretKeyword(obj, kw.c_str())) {
                    // The token's own spelling of the keyword is kept. If the keyword were secret,
                    // "-ab=c" would be shown as "-ab=********", and so would "-ab" without a
                    // value.
                    out += tok.substr(0, eq == std::string::npos ? tok.size() : eq);
                    out += '=';
                    out += kMask;
                    continue;
                }
            }
        }
        out += tok;
    }
    return out;
}

// Records an options-string failure: line 1, the whole string (masked) as
// line text, the keyword as token. Returns 400.
int failToken(optionObject* obj, optError* err, const char* text, const char* keyword)
{
    // A caller without an error record still gets the 400.
    if (err != nullptr) {
        err->lineNumber = 1;
        optErrorSetToken(err, keyword);
        const std::string shown = maskedOptionString(obj, text);
        optErrorSetLine(err, 1, shown.c_str(), keyword);
    }
    return OPT_RC_BAD_VALUE;
}

} // namespace

int GetFullToken(const char** cursor, char* out, size_t outSize)
{
    const char* p = *cursor;
    size_t n = 0;
    bool cut = false;
    char quote = '\0';
    // White space ends the token only outside quotes, so -a='b c' d yields -a='b c'. Inside a
    // stretch the other quote character is ordinary text, as in "it's".
    while (*p != '\0' && (quote != '\0' || !isBlank(*p))) {
        if (quote == '\0' && (*p == '\'' || *p == '"'))
            quote = *p;
        else if (quote != '\0' && *p == quote)
            quote = '\0';
        // One byte is reserved for the terminator. When the buffer is full the loop reads on
        // without storing, so that the cursor still ends up behind the token and not inside it.
        if (n + 1 < outSize)
            out[n++] = *p;
        else
            cut = true;
        ++p;
    }
    if (outSize > 0)
        out[n] = '\0';
    *cursor = p;
    // A token that is both cut and left with an open quote is reported as too long.
    if (cut)
        return RC_TEXT_TOO_LONG;
    return quote != '\0' ? RC_UNCLOSED_QUOTE : 0;
}

int ParseOptString(optionObject* obj, const char* text, optError* err)
{
    if (obj == nullptr || obj->optionsP == nullptr)
        return RC_INVALID_PARM;
    if (text == nullptr)
        return 0;
    optionBlock* block = obj->optionsP;
    char token[API_OPT_TOKEN_SIZE];
    char value[API_OPT_VALUE_SIZE];
    char keyword[OPT_TOKEN_SIZE];
    const char* p = text;
    int rc = 0;
    while (rc == 0 && *(p = skipBlanks(p)) != '\0') {
        // An open quote is not an error of the token; the value's read
        // below reports it.
        const int trc = GetFullToken(&p, token, sizeof token);
        keyword[0] = '\0';
        char* eq = std::strchr(token, '=');
        // For "-fromnode=abc" the "=" is at 9, so kwLen is 9, nameLen 8 and the keyword FROMNODE.
        // The skipped first character is not checked.
        const size_t kwLen = (eq != nullptr ? static_cast<size_t>(eq - token) : std::strlen(token));
        // The keyword is the token after its first character, up to "=".
        const size_t nameLen = kwLen > 0 ? kwLen - 1 : 0;
        if (nameLen >= sizeof keyword) {
            std::memcpy(keyword, token + 1, sizeof keyword - 1);
            keyword[sizeof keyword - 1] = '\0';
            rc = failToken(obj, err, text, keyword);
            break;
        }
        if (nameLen > 0)
            std::memcpy(keyword, token + 1, nameLen);
        keyword[nameLen] = '\0';
        StrUpper(keyword);
        // Tested only now, when the keyword has been taken from the cut token, so that the error
        // record can name it.
        if (trc == RC_TEXT_TOO_LONG) {
            rc = failToken(obj, err, text, keyword);
            break;
        }
        value[0] = '\0';
        if (eq != nullptr) {
            char* vp = eq + 1;
            const int vrc = GetQuotedToken(&vp, value, sizeof value);
            // The one failure that keeps its own code instead of becoming 400. It returns from
            // inside the loop, so it has to clear the buffers itself; the other failures leave the
            // loop and reach the clearing at the end.
            if (vrc == RC_UNCLOSED_QUOTE) {
                failToken(obj, err, text, keyword);
                std::memset(token, 0, sizeof token);
                std::memset(value, 0, sizeof value);
                return vrc;
            }
            if (vrc != 0) {
                rc = failToken(obj, err, text, keyword);
                break;
            }
        }
        // The interface's keywords are looked up first; what is not among them goes to the general
        // option check.
        const ApiKeyword* own = nullptr;
        for (const ApiKeyword& k : kApiKeywords)
            if (std::strcmp(k.name, keyword) == 0)
                own = &k;
        int vrc;
        if (own != nullptr) {
            vrc = setApiField(block, own->field, value);
        } else {
            // optValidateOption reuses the keyword buffer as its token
            // buffer; keep the keyword for the error record.
            char work[OPT_TOKEN_SIZE];
            std::memcpy(work, keyword, sizeof work);
            vrc = optValidateOption(obj, value, work, 0, 1, OPT_SRC_APPL);
            std::memset(work, 0, sizeof work);
        }
        // Whatever code the check gave, the caller sees 400. Options set by earlier tokens of the
        // string stay set, as nothing is rolled back.
        if (vrc != 0)
            rc = failToken(obj, err, text, keyword);
    }
    // The buffers may have held a password.
    std::memset(token, 0, sizeof token);
    std::memset(value, 0, sizeof value);
    return rc;
}

int SetAPIConfigOptions(optionObject* obj, const char* configFile, const char* options)
{
    // One record serves all four sources. ApiReportOptionError frees it, so each failure path must
    // return right after the report; the success path frees it itself.
    optError* err = new_optError();
    if (err == nullptr)
        return RC_NO_MEMORY;
    char name[OPT_FILE_NAME_SIZE + 1] = {};

    int rc = optProcessOptions(obj, OPT_PROC_USER, name, OPT_SRC_FILE, err);
    if (rc == 0 && configFile != nullptr && configFile[0] != '\0') {
        char cfg[OPT_FILE_NAME_SIZE + 1] = {};
        if (std::strlen(configFile) >= OPT_FILE_NAME_SIZE) {
            rc = OPT_RC_BAD_VALUE;
        } else {
            std::strcpy(cfg, configFile);
            rc = optProcessOptions(obj, OPT_PROC_UPDATE, cfg, OPT_SRC_FILE, err);
        }
        if (rc != 0) {
            // An invalid-parameter code from the option layer is turned into 400, here and in the
            // common report below.
            if (rc == RC_INVALID_PARM)
                rc = OPT_RC_BAD_VALUE;
            optErrorSetFile(err, configFile);
            ApiReportOptionError(static_cast<i16>(rc), err);
            return rc;
        }
    }
    if (rc == 0 && options != nullptr && options[0] != '\0') {
        rc = ParseOptString(obj, options, err);
        if (rc != 0) {
            optErrorSetFile(err, API_OPT_STRING_SOURCE);
            ApiReportOptionError(static_cast<i16>(rc), err);
            return rc;
        }
    }
    if (rc == 0) {
        // Cleared so that nothing the user-file step left in it is passed on or named in the
        // report.
        name[0] = '\0';
        rc = optProcessOptions(obj, OPT_PROC_SYSTEM, name, OPT_SRC_FILE, err);
        // Only the system file gets this code; a configuration file that cannot be opened keeps
        // OPT_RC_CANNOT_OPEN and is reported without the extra message.
        if (rc == OPT_RC_CANNOT_OPEN)
            rc = API_RC_NO_SYSTEM_OPTIONS;
    }
    // Both the user-file step and the system-file step end here on failure, since a failed first
    // step skips all that lies between.
    if (rc != 0) {
        if (rc == RC_INVALID_PARM)
            rc = OPT_RC_BAD_VALUE;
        optErrorSetFile(err, name);
        ApiReportOptionError(static_cast<i16>(rc), err);
        return rc;
    }
    delete_optError(err);
    return 0;
}

void ApiReportOptionError(i16 rc, optError* err)
{
    if (err == nullptr)
        return;
    switch (rc) {
    case OPT_RC_CANNOT_OPEN:
        nlprintf(1035, err->fileName);
        break;
    case API_RC_NO_SYSTEM_OPTIONS:
        nlprintf(1035, err->fileName);
        nlprintf(API_MSG_NO_SYSTEM_OPTIONS);
        break;
    case OPT_RC_NO_STANZA:
        nlprintf(1217);
        break;
    case OPT_RC_NO_SERVER_ADDRESS:
        nlprintf(1218);
        break;
    case RC_NO_MEMORY:
        nlprintf(1098);
        break;
    case 600:
        nlprintf(1131);
        break;
    case 601:
        nlprintf(1130);
        break;
    case 162:
        nlprintf(1251);
        break;
    // These errors belong to one option: 1036 says where it stands, then a second message says
    // why. A refused value prints 1036 and 1038; a code without a reason in the list prints 1036
    // alone.
    default: {
        nlprintf(1036, err->token, err->fileName, static_cast<int>(err->lineNumber), err->lineText);
        u32 why = 0;
        switch (rc) {
        case 148: why = 1041; break;
        case 149: why = 1042; break;
        case OPT_RC_BAD_VALUE: why = 1038; break;
        case OPT_RC_BAD_QUOTE: why = 1043; break;
        case OPT_RC_SAME_NODE_NAME: why = 1219; break;
        case OPT_RC_NOT_GLOBAL: why = 1037; break;
        case OPT_RC_PATTERN: why = 1039; break;
        case OPT_RC_PATTERN_CLASS: why = 1040; break;
        default: break;
        }
        if (why != 0)
            nlprintf(why);
        break;
    }
    }
    delete_optError(err);
}
