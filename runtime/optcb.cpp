// Callback dispatch of the option layer, the per-option callbacks, the
// domain list with its ALL-LOCAL expansion, environment references, the
// language table, the user check, and the interim release of the NWUSER
// list (see optcb.h).
#include "runtime/optcb.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "filesys/fsinfo.h"
#include "runtime/bvtmem.h"
#include "runtime/hooks.h"
#include "runtime/idcache.h"
#include "runtime/mempool.h"
#include "runtime/nlmsg.h"
#include "runtime/nls.h"
#include "runtime/optobj.h"
#include "runtime/optrules.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// By callback id, in the enum's order.
constexpr optCallBackFn kCallBacks[optCallBackCount] = {
    optGeneralCallBack,      // optcbGeneral
    optDomainCallBack,       // optcbDomain
    optMountPointCallBack,   // optcbMountPoint
    optFsTypeCallBack,       // optcbFsType
    optUserGroupCallBack,    // optcbUserGroup
    optMachineNameCallBack,  // optcbMachineName
    optLogRetentionCallBack, // optcbLogRetention
    optSchedRunsCallBack,    // optcbSchedRuns
    optFlagCallBack,         // optcbFlag
    optLanguageCallBack,     // optcbLanguage
    optHVZLSACPCallBack,     // optcbHVZLSACP
    optRevokeAccessCallBack, // optcbRevokeAccess
    optMatchCharCallBack,    // optcbMatchChar
    optNWUserCallBack,       // optcbNWUser
};

// Catalog messages of this module.
constexpr u32 kMsgEnvNotSet = 1044;    // a referenced variable is not set (its name)
constexpr u32 kMsgEnvUnclosed = 1045;  // a reference without its "}"
constexpr u32 kMsgEnvTooLong = 1046;   // a variable's value does not fit (its name)
constexpr u32 kMsgBadMountPoint = 1837; // a mount-point path that cannot be used (the path)

// Special words of DOMAIN.
constexpr const char* kAllLocal = "ALL-LOCAL";
constexpr const char* kAllLofs = "ALL-LOFS";

// Days of retention must stay below "never prune".
constexpr u64 kRetentionDaysLimit = OPT_RETENTION_NEVER;

// Client types whose users USERS and GROUPS restrict.
constexpr u32 kUserCheckedClients = CLIENT_BACKUP | CLIENT_GUIBACKUP | CLIENT_DIAGENT;
static_assert(kUserCheckedClients == 0x105);

// Block size (KB) of the pool that holds the mount-entry chain of one
// mount-point statement.
constexpr i32 kMountChainPoolKb = 5;

bool complete(const optionObject* obj, const OptionTableEntry* row)
{
    return obj != nullptr && obj->privData != nullptr && obj->optionsP != nullptr && row != nullptr;
}

bool completeObj(const optionObject* obj)
{
    return obj != nullptr && obj->privData != nullptr && obj->optionsP != nullptr;
}

// Bytes of the character at p, at least 1 and never past the text's end.
size_t charBytes(const char* p)
{
    int n = nlsInfo()->CharSize(p);
    if (n < 1)
        n = 1;
    size_t k = 0;
    while (k < (size_t)n && p[k] != '\0')
        ++k;
    return k == 0 ? 1 : k;
}

// Each comma becomes a blank (the first one only when firstOnly); a
// multi-byte character is stepped over whole.
void commasToBlanks(std::string& text, bool firstOnly = false)
{
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ',') {
            text[i] = ' ';
            if (firstOnly)
                return;
            ++i;
        } else {
            i += charBytes(text.c_str() + i);
        }
    }
}

// The first occurrence of the single-byte character ch in text, stepping
// over multi-byte characters whole; null when there is none.
const char* findChar(const char* text, char ch)
{
    for (const char* p = text; *p; p += charBytes(p))
        if (*p == ch)
            return p;
    return nullptr;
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

// The next quoted token at *cursor into buf (OPT_TOKEN_SIZE bytes): 402 for
// a quoting failure, 400 when it does not fit, else 0 (an empty token at the end).
int nextQuoted(char** cursor, char* buf)
{
    int rc = GetQuotedToken(cursor, buf, OPT_TOKEN_SIZE);
    if (rc == RC_UNCLOSED_QUOTE)
        return OPT_RC_BAD_QUOTE;
    if (rc == RC_TEXT_TOO_LONG) {
        buf[0] = '\0';
        return OPT_RC_BAD_VALUE;
    }
    return rc;
}

// The value of a list option made ready for its tokens: commas become
// blanks, environment references are expanded (a variable that is not set
// empties the value). 109 for an empty value, 400 for any other failure.
int prepareList(optionObject* obj, const char* value, std::string* out)
{
    if (value == nullptr || *value == '\0')
        return RC_INVALID_PARM;
    std::string text(value);
    commasToBlanks(text);
    char expanded[OPT_ENV_VALUE_SIZE];
    int rc = optGetEnvString(obj, text.c_str(), expanded, sizeof expanded);
    if (rc == OPT_RC_ENV_NOT_SET)
        expanded[0] = '\0';
    else if (rc != RC_OK)
        return OPT_RC_BAD_VALUE;
    out->assign(expanded);
    return RC_OK;
}

bool tooLong(const char* token, size_t maxChars) { return nlsInfo()->StrLen(token) > maxChars; }

DomainEntry* newDomainEntry(const char* name)
{
    const size_t len = std::strlen(name);
    auto* e = static_cast<DomainEntry*>(BVT_MALLOC((long)(sizeof(DomainEntry) + len + 1)));
    if (e == nullptr)
        return nullptr;
    e->next = nullptr;
    e->name = reinterpret_cast<char*>(e + 1);
    std::memcpy(e->name, name, len + 1);
    return e;
}

// The mount-entry chain of one mount-point statement, built when the first
// path needs it, in a pool of its own that ends with the statement. The
// attribute read needs it to tell the root of a mounted file system (local
// or remote) from an ordinary directory; without it every directory reads
// as ordinary, so AUTOMOUNT could take nothing and FILESPACE would take the
// mount points themselves.
struct MountChain {
    int pool = -1;
    MountEntry* head = nullptr;
    bool built = false;
    MountEntry* get()
    {
        if (!built) {
            built = true;
            pool = mpCreate(kMountChainPoolKb);
            // A mount table that cannot be read leaves the statement
            // without a chain: the best it can still do.
            if (pool != -1 && fsGetMountEntries(&head, pool) != RC_OK)
                head = nullptr;
        }
        return head;
    }
    ~MountChain()
    {
        if (pool != -1)
            mpDestroy(pool);
    }
};

// A FILESPACE or VIRTUALMOUNTPOINT path reached without a symbolic link: it
// is its own canonical path and the process may enter it. (The same answer
// as changing into it and reading the working directory back, without
// touching the process's working directory.)
bool reachedDirectly(const char* path)
{
    char* real = ::realpath(path, nullptr);
    if (real == nullptr)
        return false;
    const bool same = std::strcmp(real, path) == 0;
    std::free(real);
    return same && ::faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0;
}

// One path of a mount-point statement: 0 (added, passed over or reported
// with 1837) or 102.
int takeMountPoint(optionObject* obj, const OptionTableEntry* row, const char* path, MountChain* chain)
{
    optionBlock* b = obj->optionsP;
    const bool follow = b->followsym == 1;
    FileSpec* spec = fmNewFileSpec(path, "", "");
    if (spec == nullptr)
        return RC_NO_MEMORY;
    fmSetMountEntry(spec, chain->get());
    attrib attr;
    int rc = fioGetAttrib(spec, &attr, follow ? 1 : 0);
    fmDeleteFileSpec(spec);
    if (rc != RC_OK) {
        if (rc == RC_NOT_FOUND || rc == RC_ACCESS_DENIED)
            nlprintf(kMsgBadMountPoint, path);
        return RC_OK;
    }
    const bool isDir = (attr.type & ATTRIB_TYPE_KIND_MASK) == ATTRIB_TYPE_DIR;
    const u16 kind = attr.type & ATTRIB_TYPE_CLASS_MASK;

    if (row->id == OPT_AUTOMOUNT) {
        if (isDir && kind == ATTRIB_TYPE_REMOTE_MOUNT) {
            if (!optAddDomainEntry(obj, path, &b->automountList))
                return RC_NO_MEMORY;
        } else if (!(isDir && kind == ATTRIB_TYPE_LOCAL_MOUNT)) {
            nlprintf(kMsgBadMountPoint, path);
        }
        return RC_OK;
    }
    // FILESPACE and VIRTUALMOUNTPOINT: an ordinary directory, entered
    // without a symbolic link unless FOLLOWSYMBOLIC allows them.
    if (isDir && kind == ATTRIB_TYPE_ORDINARY) {
        if (follow || reachedDirectly(path)) {
            if (!optAddDomainEntry(obj, path, &b->fileSpaceList))
                return RC_NO_MEMORY;
        } else {
            nlprintf(kMsgBadMountPoint, path);
        }
    } else if (!(isDir && (kind == ATTRIB_TYPE_LOCAL_MOUNT || kind == ATTRIB_TYPE_REMOTE_MOUNT))) {
        nlprintf(kMsgBadMountPoint, path);
    }
    return RC_OK;
}

// Frees every entry after 'last' and ends the list there.
void cutAfter(DomainEntry* last)
{
    optFreeDomainList(last->next);
    last->next = nullptr;
}

bool listHolds(const DomainEntry* head, const DomainEntry* entry)
{
    for (const DomainEntry* e = head; e != nullptr; e = e->next)
        if (e == entry)
            return true;
    return false;
}

} // namespace

optCallBackFn optCallBackFor(u32 callbackId) { return callbackId < optCallBackCount ? kCallBacks[callbackId] : nullptr; }

// ---- List entries ----

void optFreeDomainList(DomainEntry* head)
{
    while (head != nullptr) {
        DomainEntry* next = head->next;
        BVT_FREE(head);
        head = next;
    }
}

void optFreeFsNameList(FSnameEntry* head)
{
    while (head != nullptr) {
        FSnameEntry* next = head->next;
        BVT_FREE(head);
        head = next;
    }
}

// ---- Environment references ----

int optGetEnvString(optionObject* obj, const char* value, char* out, size_t outSize)
{
    if (out != nullptr && outSize > 0)
        out[0] = '\0';
    if (obj == nullptr || value == nullptr || out == nullptr || outSize == 0)
        return RC_INVALID_PARM;
    const size_t room = std::min(outSize, OPT_ENV_VALUE_SIZE) - 1;
    size_t n = 0;
    auto fail = [out](int rc) {
        out[0] = '\0';
        return rc;
    };
    const char* p = value;
    while (*p != '\0') {
        if (*p == '$') {
            if (p[1] == '{') {
                const char* close = findChar(p + 2, '}');
                if (close == nullptr) {
                    nlprintf(kMsgEnvUnclosed);
                    return fail(OPT_RC_BAD_VALUE);
                }
                const std::string name(p + 2, close);
                const char* setting = std::getenv(name.c_str());
                if (setting == nullptr) {
                    nlprintf(kMsgEnvNotSet, name.c_str());
                    return fail(OPT_RC_ENV_NOT_SET);
                }
                const size_t len = std::strlen(setting);
                if (len > room - n) {
                    // A cut value would name another path than the one
                    // meant: refused, so the reader reports the line.
                    nlprintf(kMsgEnvTooLong, name.c_str());
                    return fail(OPT_RC_BAD_VALUE);
                }
                std::memcpy(out + n, setting, len);
                n += len;
                p = close + 1;
                continue;
            }
            // A "$" not starting a reference is dropped; the character after
            // it is copied as it stands (so "$$" gives "$").
            ++p;
            if (*p == '\0')
                break;
        }
        const size_t size = charBytes(p);
        if (size > room - n)
            return fail(OPT_RC_BAD_VALUE);
        std::memcpy(out + n, p, size);
        n += size;
        p += size;
    }
    out[n] = '\0';
    return RC_OK;
}

// ---- Domain ----

int optAddDomainEntry(optionObject*, const char* name, DomainEntry** head)
{
    if (name == nullptr || head == nullptr)
        return 0;
    DomainEntry** link = head;
    for (; *link != nullptr; link = &(*link)->next) {
        SwitchProcess(0);
        if (std::strcmp((*link)->name, name) == 0)
            return 1;
    }
    DomainEntry* e = newDomainEntry(name);
    if (e == nullptr) {
        if (Trace[TR_CONFIG])
            trPrintf(TR_POS, "optAddDomainEntry(): no memory for '%s'.\n", name);
        return 0;
    }
    *link = e;
    return 1;
}

int optDomainCallBack(optionObject* obj, const char* value, char* keyword, u32, const OptionTableEntry* row,
                      u32 apply, u8)
{
    if (!complete(obj, row) || keyword == nullptr)
        return RC_INVALID_PARM;
    std::string text;
    if (int rc = prepareList(obj, value, &text))
        return rc;
    char* cursor = text.data();
    bool specialWord = false;
    for (;;) {
        if (int rc = nextQuoted(&cursor, keyword))
            return rc;
        if (keyword[0] == '\0')
            return RC_OK;
        if (tooLong(keyword, OPT_FS_NAME_MAX))
            return OPT_RC_BAD_VALUE;
        if (nlsInfo()->StriCmp(keyword, kAllLofs) == 0) {
            specialWord = true;
        } else if (nlsInfo()->StriCmp(keyword, kAllLocal) == 0) {
            specialWord = true;
            obj->privData->gotAllLocal = 1;
        } else if (apply == 1 && !specialWord) {
            if (!optAddDomainEntry(obj, keyword, &obj->optionsP->domainList))
                return RC_NO_MEMORY;
        }
    }
}

int optGetLocalFS(optionObject* obj)
{
    if (!completeObj(obj))
        return RC_INVALID_PARM;
    optPrivData* pd = obj->privData;
    optionBlock* b = obj->optionsP;
    if (pd->refreshLocal) {
        // LastNotAllLocal marks the end of the explicitly named entries. It
        // is followed only while it is still in the list: a re-read of the
        // options builds a new list, and then every entry is explicit.
        if (pd->LastNotAllLocal != nullptr && listHolds(b->domainList, pd->LastNotAllLocal)) {
            cutAfter(pd->LastNotAllLocal);
        } else if (pd->LastNotAllLocal == nullptr) {
            optFreeDomainList(b->domainList);
            b->domainList = nullptr;
        } else {
            pd->LastNotAllLocal = nullptr;
            for (DomainEntry* e = b->domainList; e != nullptr; e = e->next)
                pd->LastNotAllLocal = e;
        }
    }
    char** names = GetFSList(FS_CLASS_LOCAL);
    if (names == nullptr) {
        pd->GetAllLocal = 0;
        return RC_OK;
    }
    int rc = RC_OK;
    for (char** n = names; *n != nullptr; ++n) {
        if (rc == RC_OK && std::none_of(std::begin(OPT_ALL_LOCAL_SKIPPED), std::end(OPT_ALL_LOCAL_SKIPPED),
                                        [n](const char* skip) { return std::strcmp(*n, skip) == 0; })) {
            if (!optAddDomainEntry(obj, *n, &b->domainList))
                rc = 1;
        }
        BVT_FREE(*n);
    }
    BVT_FREE(names);
    if (rc == RC_OK)
        pd->GetAllLocal = 0;
    return rc;
}

int optFSNotAllLocal(optionObject* obj, const char* fsName)
{
    if (!completeObj(obj) || fsName == nullptr)
        return 0;
    const DomainEntry* last = obj->privData->LastNotAllLocal;
    if (last == nullptr)
        return 0;
    for (const DomainEntry* e = obj->optionsP->domainList; e != nullptr; e = e->next) {
        if (std::strcmp(e->name, fsName) == 0)
            return 1;
        if (e == last)
            return 0;
    }
    return 0;
}

// ---- Mount points ----

int optMountPointCallBack(optionObject* obj, const char* value, char* keyword, u32, const OptionTableEntry* row,
                          u32 apply, u8)
{
    if (!complete(obj, row) || keyword == nullptr)
        return RC_INVALID_PARM;
    std::string text;
    if (int rc = prepareList(obj, value, &text))
        return rc;
    char* cursor = text.data();
    // A check looks at the value only; the paths are examined (and
    // reported) only when the statement is applied.
    MountChain chain;
    for (;;) {
        if (int rc = nextQuoted(&cursor, keyword))
            return rc;
        if (keyword[0] == '\0')
            return RC_OK;
        if (tooLong(keyword, OPT_FS_NAME_MAX))
            return OPT_RC_BAD_VALUE;
        if (apply == 1) {
            if (int rc = takeMountPoint(obj, row, keyword, &chain))
                return rc;
        }
    }
}

// ---- FSTYPES, USERS and GROUPS ----

int optFsTypeCallBack(optionObject* obj, const char* value, char* keyword, u32, const OptionTableEntry* row,
                      u32 apply, u8)
{
    if (!complete(obj, row) || keyword == nullptr)
        return RC_INVALID_PARM;
    std::string text(value ? value : "");
    commasToBlanks(text);
    char* cursor = text.data();
    optionBlock* b = obj->optionsP;
    size_t tokens = 0;
    size_t entry = 0; // each statement fills the entries from the first
    for (;;) {
        if (int rc = nextQuoted(&cursor, keyword))
            return rc;
        if (keyword[0] == '\0')
            return RC_OK;
        if (tooLong(keyword, OPT_FSTYPE_NAME_MAX))
            return OPT_RC_BAD_VALUE;
        if (++tokens > OPT_FSTYPES_COUNT)
            return RC_OK; // a fourth name and later ones are ignored
        if (std::strcmp(keyword, "*") == 0) {
            if (apply == 1)
                b->filterFS = 0;
            continue;
        }
        if (apply == 1) {
            StrUpper(keyword);
            char* copy = BVT_STRDUP(keyword);
            if (copy == nullptr)
                return RC_NO_MEMORY;
            if (b->FSTypes[entry] != nullptr)
                BVT_FREE(b->FSTypes[entry]);
            b->FSTypes[entry] = copy;
        }
        ++entry;
    }
}

int optUserGroupCallBack(optionObject* obj, const char* value, char*, u32, const OptionTableEntry* row, u32 apply,
                         u8)
{
    if (!complete(obj, row))
        return RC_INVALID_PARM;
    char** field = static_cast<char**>(optFieldAddr(obj->optionsP, row));
    if (field == nullptr || row->place.held != charPtrType)
        return OPT_RC_BAD_VALUE;
    if (apply != 1 || value == nullptr)
        return RC_OK;
    while (*value != '\0' && nlsInfo()->IsSpace(value))
        value += charBytes(value);
    if (*value == '\0')
        return RC_OK;
    // " name name ": every name has a blank on each side, so a search for
    // " name " finds whole names only.
    std::string names = std::string(" ") + value + " ";
    std::replace(names.begin(), names.end(), '\t', ' ');
    const std::string old = *field != nullptr ? *field : "";
    const std::string joined = old + names;
    char* text = static_cast<char*>(BVT_MALLOC((long)joined.size() + 1));
    if (text == nullptr) {
        if (Trace[TR_CONFIG])
            trPrintf(TR_POS, "optUserGroupCallBack(): no memory for the names.\n");
        return RC_NO_MEMORY;
    }
    std::memcpy(text, joined.c_str(), joined.size() + 1);
    if (*field != nullptr)
        BVT_FREE(*field);
    *field = text;
    return RC_OK;
}

int optCheckUser(optionObject* obj)
{
    if (!completeObj(obj) || !(obj->privData->environment & ENV_THIS_PLATFORM))
        return RC_INVALID_PARM;
    const optionBlock* b = obj->optionsP;
    if (!(obj->privData->clientType & kUserCheckedClients) || ::getuid() == 0 ||
        (b->users == nullptr && b->groups == nullptr))
        return OPT_RC_USER_ALLOWED;

    char name[ID_NAME_SIZE];
    auto listed = [&name](const char* list) {
        const std::string word = std::string(" ") + name + " ";
        return std::strstr(list, word.c_str()) != nullptr;
    };
    if (b->users != nullptr && GetSingleIDName((u32)::getuid(), name, sizeof name, ID_KIND_USER) == RC_OK &&
        listed(b->users))
        return OPT_RC_USER_ALLOWED;
    if (b->groups != nullptr) {
        // The process's group and every supplementary group, however many.
        std::vector<gid_t> ids(1, ::getgid());
        int count = ::getgroups(0, nullptr);
        bool haveGroups = count >= 0;
        if (count > 0) {
            ids.resize(1 + (size_t)count);
            count = ::getgroups(count, ids.data() + 1);
            haveGroups = count >= 0;
            if (haveGroups)
                ids.resize(1 + (size_t)count);
        }
        if (haveGroups)
            for (gid_t id : ids)
                if (GetSingleIDName((u32)id, name, sizeof name, ID_KIND_GROUP) == RC_OK && listed(b->groups))
                    return OPT_RC_USER_ALLOWED;
    }
    return OPT_RC_USER_REFUSED;
}

// ---- Node names ----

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

int optMachineNameCallBack(optionObject* obj, const char* value, char* keyword, u32, const OptionTableEntry* row,
                           u32 apply, u8)
{
    if (!complete(obj, row) || keyword == nullptr)
        return RC_INVALID_PARM;
    if (int rc = firstToken(value ? value : "", keyword, nullptr))
        return rc;
    StrUpper(keyword);
    char* field = static_cast<char*>(optFieldAddr(obj->optionsP, row));
    const size_t bytes = std::strlen(keyword);
    if (bytes == 0 || tooLong(keyword, OPT_NODE_NAME_MAX) || field == nullptr || bytes + 1 > row->place.bytes)
        return OPT_RC_BAD_VALUE;
    if (optCheckNodeName(obj, keyword) != 0)
        return OPT_RC_BAD_NODE_NAME;
    if (apply != 1)
        return RC_OK;
    optPrivData* pd = obj->privData;
    optionBlock* b = obj->optionsP;
    // From the user options file or the command line a node name is a
    // virtual node name: it must differ from the one in force, and the
    // system options file no longer replaces it.
    if (pd->validMode == VALID_USER) {
        if (std::strcmp(b->machineName, keyword) == 0)
            return OPT_RC_SAME_NODE_NAME;
        b->virtualMachine = 1;
    }
    if (pd->validMode == VALID_SYSTEM && b->virtualMachine == 1)
        return RC_OK;
    std::memcpy(field, keyword, bytes + 1);
    pd->nodeNameGiven = 1;
    return RC_OK;
}

// ---- Retention and schedule runs ----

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
    commasToBlanks(text, true);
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
    // Read whole, never in 16 bits: 65537 is refused, not taken as 1.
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
        if (!allDigits(keyword, &n) || n > OPT_SCHEDRUNS_MAX)
            return OPT_RC_BAD_VALUE;
        runs = (u16)n;
    }
    if (apply == 1)
        obj->optionsP->scheduledRuns = runs;
    return RC_OK;
}

// ---- Trace and test flags ----

int optFlagCallBack(optionObject* obj, const char* value, char*, u32, const OptionTableEntry* row, u32 apply, u8)
{
    if (!complete(obj, row))
        return RC_INVALID_PARM;
    if (apply != 1)
        return RC_OK;
    std::string text(value ? value : "");
    commasToBlanks(text);
    switch (row->transform) {
    case transformTestFlag:
        return trProcTestFlags(text.c_str()) == 0 ? RC_OK : OPT_RC_BAD_VALUE;
    case transformTraceFlag:
        return trEnable(text.c_str()) == 0 ? RC_OK : OPT_RC_BAD_VALUE;
    case transformTraceFile:
        // A trace file named on the command line wins over the options files.
        if (obj->optionsP->traceFileName[0] != '\0')
            return RC_OK;
        return trBegin(text.c_str()) == 0 ? RC_OK : OPT_RC_BAD_VALUE;
    default:
        return OPT_RC_BAD_VALUE;
    }
}

// ---- Language ----

const optLangEntry optLangTable[OPT_LANG_COUNT + 1] = {
    {0, "ameng", "ameng"},   {1, "deu", "german"},    {2, "fra", "french"},   {3, "esp", "spanish"},
    {4, "ita", "italian"},   {5, "sve", "swedish"},   {6, "japan", "japanese"}, {7, "sch", "schinese"},
    {8, "cht", "tchinese"},  {9, "kor", "korean"},    {10, "ptb", "bportuguese"},
    {OPT_LANG_COUNT, "ameng", nullptr}, // terminator
};

namespace {
constexpr u32 kLangModeDefault = 1; // without a match: "ameng" (id 0) and 0
constexpr const char* kLangDefault = "ameng";

void copyAbbrev(char* out, const char* abbrev)
{
    std::memset(out, 0, OPT_LANG_ABBREV_SIZE);
    std::strncpy(out, abbrev, OPT_LANG_ABBREV_SIZE - 1);
}
} // namespace

int optLangToken2Abbrev(char* name, char* out, u32 mode)
{
    if (name == nullptr || out == nullptr)
        return RC_INVALID_PARM;
    std::memset(out, 0, OPT_LANG_ABBREV_SIZE);
    StrLower(name);
    for (u32 i = 0; i < OPT_LANG_COUNT; ++i)
        if (std::strcmp(optLangTable[i].name, name) == 0) {
            copyAbbrev(out, optLangTable[i].abbrev);
            return RC_OK;
        }
    if (mode != kLangModeDefault)
        return OPT_RC_BAD_VALUE;
    copyAbbrev(out, kLangDefault);
    return RC_OK;
}

int optLangAbbrev2Radio(const char* abbrev, u32* out, u32 mode)
{
    if (abbrev == nullptr || out == nullptr)
        return RC_INVALID_PARM;
    std::string lower(abbrev);
    StrLower(lower.data());
    for (u32 i = 0; i < OPT_LANG_COUNT; ++i)
        if (lower == optLangTable[i].abbrev) {
            *out = optLangTable[i].id;
            return RC_OK;
        }
    *out = 0;
    return mode == kLangModeDefault ? RC_OK : OPT_RC_BAD_VALUE;
}

int optGetLanguage(char* out)
{
    if (out == nullptr)
        return 0;
    copyAbbrev(out, kLangDefault);
    optionObject* obj = new_optionObject(ctCLBackup, nullptr);
    if (obj == nullptr)
        return 0;
    char fileName[OPT_PATH_SIZE] = {};
    FILE* f = obj->optOpenUserOptionFile ? obj->optOpenUserOptionFile(obj, fileName, "r") : nullptr;
    if (f == nullptr) {
        delete_optionObject(obj);
        return 0;
    }
    std::string last;
    bool found = false;
    char* line = nullptr;
    size_t cap = 0;
    while (::getline(&line, &cap, f) != -1) {
        line[std::strcspn(line, "\r\n")] = '\0';
        const char* rest = nullptr;
        char keyword[OPT_TOKEN_SIZE];
        if (firstToken(line, keyword, &rest) != RC_OK)
            continue;
        StrUpper(keyword);
        if (optGetOptionId(keyword) == OPT_LANGUAGE) {
            last = rest;
            found = true;
        }
    }
    std::free(line);
    std::fclose(f);
    delete_optionObject(obj);
    if (!found)
        return 1;
    char name[OPT_TOKEN_SIZE];
    if (firstToken(last.c_str(), name, nullptr) != RC_OK)
        return 0;
    return optLangToken2Abbrev(name, out, 0) == RC_OK ? 1 : 0;
}

int optLanguageCallBack(optionObject* obj, const char*, char*, u32, const OptionTableEntry* row, u32, u8)
{
    return complete(obj, row) ? RC_OK : RC_INVALID_PARM;
}

// ---- Other platforms ----

int optMatchCharCallBack(optionObject* obj, const char*, char*, u32, const OptionTableEntry* row, u32, u8)
{
    return complete(obj, row) ? RC_OK : RC_INVALID_PARM;
}

int optNWUserCallBack(optionObject* obj, const char*, char*, u32, const OptionTableEntry* row, u32, u8)
{
    return complete(obj, row) ? RC_OK : RC_INVALID_PARM;
}

int optHVZLSACPCallBack(optionObject* obj, const char* value, char* keyword, u32, const OptionTableEntry* row,
                        u32 apply, u8)
{
    if (!complete(obj, row) || keyword == nullptr)
        return RC_INVALID_PARM;
    if (int rc = firstToken(value ? value : "", keyword, nullptr))
        return rc;
    StrUpper(keyword);
    const auto* word = std::find_if(std::begin(OPT_HVZ_WORDS), std::end(OPT_HVZ_WORDS),
                                    [keyword](const char* w) { return std::strcmp(w, keyword) == 0; });
    if (word == std::end(OPT_HVZ_WORDS))
        return OPT_RC_BAD_VALUE;
    if (apply == 1)
        obj->optionsP->lanVaultAcpSupport = (u32)(word - std::begin(OPT_HVZ_WORDS));
    return RC_OK;
}

int optRevokeAccessCallBack(optionObject* obj, const char* value, char* keyword, u32, const OptionTableEntry* row,
                            u32 apply, u8)
{
    if (!complete(obj, row) || keyword == nullptr)
        return RC_INVALID_PARM;
    std::string text(value ? value : "");
    commasToBlanks(text);
    char* cursor = text.data();
    if (int rc = nextQuoted(&cursor, keyword))
        return rc;
    StrUpper(keyword);
    u16& classes = obj->optionsP->remoteAccessClasses;
    if (std::strcmp(keyword, "NONE") == 0) {
        if (apply == 1)
            classes = OPT_REMOTE_ACCESS_ALL;
    } else if (std::strcmp(keyword, "ACCESS") == 0) {
        if (apply == 1)
            classes = (u16)(classes & ~OPT_REMOTE_ACCESS_ACCESS);
    } else {
        return OPT_RC_BAD_VALUE; // also an empty value
    }
    return RC_OK;
}

// ---- Interim ----

void optFreeNwPasswordsInterim(nwPasswordEntry*) {}
