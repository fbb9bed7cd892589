// Options files and environment: the directories the environment names, the
// openers and readers of the user, system and include-exclude files, the
// report of a failed read, the collected-error list and the option manager.
#include "runtime/optfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filesys/mxpattern.h"
#include "runtime/bvtmem.h"
#include "runtime/hooks.h"
#include "runtime/nlmsg.h"
#include "runtime/optcb.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "unixware/pswhoami.h"

namespace {

// Messages of a failed read.
constexpr u32 kMsgCannotOpen = 1035;    // the options file (its name)
constexpr u32 kMsgBadLine = 1036;       // token, file, line number, line text
constexpr u32 kMsgNotGlobal = 1037;
constexpr u32 kMsgBadValue = 1038;
constexpr u32 kMsgPatternLong = 1039;
constexpr u32 kMsgPatternClass = 1040;
constexpr u32 kMsgDotsBefore = 1041;
constexpr u32 kMsgDotsAfter = 1042;
constexpr u32 kMsgQuote = 1043;
constexpr u32 kMsgNoMemory = 1098;
constexpr u32 kMsgCode601 = 1130;
constexpr u32 kMsgCode600 = 1131;
constexpr u32 kMsgNoCluster = 1155;
constexpr u32 kMsgClusterName = 1156;
constexpr u32 kMsgNoStanza = 1217;
constexpr u32 kMsgNoAddress = 1218;
constexpr u32 kMsgSameNode = 1219;
constexpr u32 kMsgCode162 = 1251;
constexpr u32 kMsgNoIEFile = 1838;      // the include-exclude file (its name)

// Codes that reportOptionError knows besides the option layer's.
constexpr int kRcPatternDotsBefore = 148;
constexpr int kRcPatternDotsAfter = 149;
constexpr int kRcCode162 = 162;
constexpr int kRcCode600 = 600;
constexpr int kRcCode601 = 601;

// The global options of the system options file, in the order they are tried.
constexpr u16 kGlobalOptions[] = {
    OPT_DEFAULTSERVER,    OPT_MIGRATESERVER,    OPT_BACKUPSERVER,     OPT_ARCHIVESERVER,  OPT_CHECKTHRESHOLDS,
    OPT_RECONCILEINTERVAL, OPT_MAXTHRESHOLDPROC, OPT_MAXRECONCILEPROC, OPT_MINRECALLDAEMONS, OPT_MAXRECALLDAEMONS,
    OPT_MIGFILEEXPIRATION, OPT_MINMIGFILESIZE,   OPT_OVERLAPRECALL,    OPT_KERNELMESSAGES,
};
static_assert(sizeof kGlobalOptions / sizeof kGlobalOptions[0] == 14);

// A server name of a SERVERNAME line must fit the server-name fields.
constexpr size_t kServerNameMax = OPT_NAME_SIZE - 1;
// Messages the option manager's catalog keeps in its cache.
constexpr u32 kCatalogCache = 10;
// Bytes of the host name taken for the node name.
constexpr size_t kHostNameBytes = OPT_NAME_SIZE;

bool completeObj(const optionObject* obj)
{
    return obj != nullptr && obj->privData != nullptr && obj->optionsP != nullptr;
}

bool isApi(const optionObject* obj) { return obj->privData->clitype == ctCLAPI; }

// The mark a reader attaches.
u8 readerMark(const optionObject* obj)
{
    const u8 m = obj->privData->currentSourceMark;
    return m == OPT_SRC_NONE_GIVEN ? OPT_SRC_FILE : m;
}

// Copies text into a field of N bytes when it fits whole; else nothing changes.
template <size_t N> bool putField(char (&field)[N], const char* text)
{
    const size_t len = std::strlen(text);
    if (len >= N)
        return false;
    std::memcpy(field, text, len + 1);
    return true;
}

// Copies text into a caller's file-name buffer of OPT_FILE_NAME_SIZE bytes
// when it fits whole.
bool putName(char* buffer, const char* text)
{
    const size_t len = std::strlen(text);
    if (len >= OPT_FILE_NAME_SIZE)
        return false;
    std::memcpy(buffer, text, len + 1);
    return true;
}

// A value without one trailing "/"; "/" itself stays the root directory.
std::string withoutTrailingSlash(const char* value)
{
    std::string v(value);
    if (v.size() > 1 && v.back() == '/')
        v.pop_back();
    return v;
}

// ---- The user's rights ----

// The directory of the running executable (without its trailing "/"), or
// empty when it cannot be had.
std::string executableDir()
{
    char* path = nullptr;
    if (psWhoAmI(nullptr, &path) != 0 || path == nullptr)
        return {};
    std::string dir(path);
    BVT_FREE(path);
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
        return {};
    dir.erase(slash == 0 ? 1 : slash);
    return dir;
}

// The configuration name in force: BVT_CONFIG, or for the programming
// interface a preset kx_config or else BVTI_CONFIG. Null when there is none,
// and for the environment's names in a set-user-id process.
const char* configurationName(const optionObject* obj)
{
    const bool secure = psIsSetUidProcess() != 0;
    const char* name = nullptr;
    if (isApi(obj)) {
        if (obj->optionsP->kx_config[0] != '\0')
            name = obj->optionsP->kx_config;
        else if (!secure)
            name = std::getenv("BVTI_CONFIG");
    } else if (!secure) {
        name = std::getenv("BVT_CONFIG");
    }
    return (name != nullptr && *name != '\0') ? name : nullptr;
}

// ---- Streams ----

// Opens path for reading as an options file: never a directory, and the
// descriptor is not inherited by programs the client starts.
FILE* openOptionsFile(const char* path, const char* mode)
{
    FILE* f = std::fopen(path, mode != nullptr ? mode : "r");
    if (f == nullptr)
        return nullptr;
    const int fd = ::fileno(f);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

// One options file being read: the stream, the line in hand with its
// number, keyword and value. The line and keyword buffers may hold a
// password; they are wiped after each line and at the end.
class LineFile {
public:
    enum Next { kLine, kEnd, kReadError };

    explicit LineFile(FILE* f) : f_(f) {}
    ~LineFile()
    {
        close();
        utWipe(line_, sizeof line_);
        utWipe(keyword_, sizeof keyword_);
    }
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;

    void close()
    {
        if (f_ != nullptr)
            std::fclose(f_);
        f_ = nullptr;
    }
    void rewind()
    {
        std::rewind(f_);
        lineNumber_ = 0;
    }

    // Reads the next line without its line end. A line longer than
    // OPT_LINE_MAX characters is read whole, kept cut, and marked too long.
    Next next()
    {
        utWipe(line_, sizeof line_);
        utWipe(keyword_, sizeof keyword_);
        tooLong_ = false;
        size_t n = 0;
        bool any = false;
        int c;
        while ((c = std::getc(f_)) != EOF) {
            any = true;
            if (c == '\n')
                break;
            if (n < OPT_LINE_MAX)
                line_[n++] = (char)c;
            else
                tooLong_ = true;
        }
        if (c == EOF && std::ferror(f_))
            return kReadError;
        if (!any)
            return kEnd;
        line_[n] = '\0';
        ++lineNumber_;
        // The keyword: the first token, upper-cased; the value: the rest.
        char* cursor = line_;
        GetToken(&cursor, keyword_, sizeof keyword_);
        value_ = cursor;
        comment_ = keyword_[0] == '\0' || keyword_[0] == '*';
        StrUpper(keyword_);
        return kLine;
    }

    // Line number, text, keyword and token of the line into the record.
    void record(optError* err) const
    {
        optErrorSetLine(err, lineNumber_, line_, keyword_);
        optErrorSetToken(err, keyword_);
    }

    u32 lineNumber() const { return lineNumber_; }
    const char* text() const { return line_; }
    const char* keyword() const { return keyword_; }
    const char* value() const { return value_; }
    bool comment() const { return comment_; }
    bool tooLong() const { return tooLong_; }

private:
    FILE* f_;
    u32 lineNumber_ = 0;
    char line_[OPT_LINE_MAX + 1] = {};
    char keyword_[OPT_TOKEN_SIZE] = {};
    const char* value_ = "";
    bool comment_ = false;
    bool tooLong_ = false;
};

// Validates the line in hand (apply 1) in a keyword buffer of its own, which
// the callbacks use as their token buffer. tokenOut (OPT_TOKEN_SIZE bytes,
// may be null) receives that buffer as the validation left it.
int validateLine(optionObject* obj, const LineFile& lf, u8 mark, char* tokenOut = nullptr)
{
    char keyword[OPT_TOKEN_SIZE];
    std::memcpy(keyword, lf.keyword(), sizeof keyword);
    const int rc = obj->optValidateOption(obj, lf.value(), keyword, lf.lineNumber(), 1, mark);
    if (tokenOut != nullptr)
        std::memcpy(tokenOut, keyword, sizeof keyword);
    utWipe(keyword, sizeof keyword);
    return rc;
}

bool isSecretKeyword(optionObject* obj, const char* keyword)
{
    const OptionTableEntry* row = optGetRow(obj, optGetOptionId(keyword));
    return row != nullptr && (row->flags & OPT_ROW_SECRET) != 0;
}

// Appends the failure of the line the record holds to errorList. 0, or 102.
int collectError(optionObject* obj, const optError* err, int rc)
{
    auto* node = static_cast<OptionErrorNode*>(BVT_CALLOC(1, sizeof(OptionErrorNode)));
    if (node == nullptr)
        return RC_NO_MEMORY;
    node->lineNumber = err->lineNumber;
    node->rc = (u32)rc;
    std::memcpy(node->lineText, err->lineText, sizeof node->lineText);
    OptionErrorNode** link = &obj->optionsP->errorList;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = node;
    return RC_OK;
}

// A failing line of the user options file: 0 when the environment collects
// failures (the read goes on), else the code that ends the read.
int lineFailed(optionObject* obj, const optError* err, int rc)
{
    if ((obj->privData->environment & OPT_ENV_COLLECT_ERRORS) == 0)
        return rc;
    return collectError(obj, err, rc);
}

void traceDisplay(optionObject* obj, const char* what)
{
    if (Trace[TR_CONFIG]) {
        trPrintf(TR_POS, "%s\n", what);
        if (obj->optDisplay != nullptr)
            obj->optDisplay(obj);
    }
}

// No cluster service runs on this platform (the file layer never reports
// one), so the cluster name and the cluster checks never apply.
bool clusterServiceRunning() { return false; }

// Reads the user or combined options file; notOpened tells a file that could
// not be opened from one that could not be read.
int procOptions(optionObject* obj, optError* err, char* name, bool* notOpened)
{
    optPrivData* pd = obj->privData;
    optionBlock* b = obj->optionsP;
    const u8 mark = readerMark(obj);
    *notOpened = false;

    obj->optSetOptionDefaults(obj, 0);
    putField(b->schedLogName, OPT_SCHED_LOG_NAME);
    b->MatchAllChar = '*';
    b->MatchOneChar = '?';
    putField(b->netbiosName, OPT_NETBIOS_NAME);
    traceDisplay(obj, "optProcOptions(): options before the options file is read:");
    mxSetSpecialChars(MX_PLATFORM_UNIX, &pd->specialChars);
    pd->gotSpecChars = 1;

    if ((pd->clientType & CLIENT_ADMIN) == 0 && !pd->preparsedNodename) {
        char host[kHostNameBytes + 1] = {};
        if (::gethostname(host, kHostNameBytes) == 0) {
            host[kHostNameBytes - 1] = '\0';
            StrUpper(host);
            putField(b->machineName, host);
        }
    }

    FILE* f = obj->optOpenUserOptionFile(obj, name, "r");
    if (f == nullptr) {
        optErrorSetFile(err, name);
        *notOpened = true;
        return OPT_RC_CANNOT_OPEN;
    }
    optErrorSetFile(err, name);
    LineFile lf(f);
    LineFile::Next next;
    while ((next = lf.next()) == LineFile::kLine) {
        lf.record(err);
        if (lf.comment())
            continue;
        const u16 id = optGetOptionId(lf.keyword());
        int rc = lf.tooLong() ? OPT_RC_BAD_VALUE : validateLine(obj, lf, mark);
        if (rc != RC_OK) {
            if ((rc = lineFailed(obj, err, rc)) != RC_OK)
                return rc;
            continue;
        }
        if (pd->validMode == VALID_COMBINED && (pd->clientType & OPT_IE_FILE_CLIENTS) && b->inclExcl != nullptr &&
            id == OPT_INCLEXCL) {
            if ((rc = optProcIEFile(obj, err, OPT_IE_FILE_INCLEXCL)) != RC_OK)
                return rc;
        }
    }
    lf.close();
    if (next == LineFile::kReadError) {
        optErrorSetFile(err, name);
        return OPT_RC_CANNOT_OPEN;
    }
    // With a cluster service the cluster name would replace a node name not
    // given, and a given one could conflict with it (421); without one
    // (always here) neither applies.
    traceDisplay(obj, "optProcOptions(): options after the options file was read:");
    return RC_OK;
}

// ---- System options file ----

// The first global option the keyword abbreviates, in the tested order;
// OPT_LASTENTRY when none.
u16 globalOptionId(optionObject* obj, const char* keyword)
{
    optSharedTable* t = obj->shTabP;
    for (u16 id : kGlobalOptions)
        if (t->optSTAbbrev(t, keyword, id))
            return id;
    return OPT_LASTENTRY;
}

bool isServerNameLine(optionObject* obj, const char* keyword)
{
    return obj->shTabP->optSTAbbrev(obj->shTabP, keyword, OPT_SERVERNAME) != 0;
}

// The server name of a SERVERNAME line: its first token, upper-cased, into
// out (OPT_TOKEN_SIZE bytes) and the record's token. 0, or 400 for an empty
// name or one longer than the server-name fields take.
int stanzaName(const LineFile& lf, optError* err, char* out)
{
    char* cursor = const_cast<char*>(lf.value()); // GetToken only advances it
    GetToken(&cursor, out, OPT_TOKEN_SIZE);
    StrUpper(out);
    optErrorSetToken(err, out);
    const size_t len = std::strlen(out);
    return (len == 0 || len > kServerNameMax) ? OPT_RC_BAD_VALUE : RC_OK;
}

// The lines before the first SERVERNAME line: global options only. At the
// SERVERNAME line the server names are settled and the file rewound.
int sysGlobalPart(optionObject* obj, optError* err, LineFile& lf, u8 mark)
{
    optPrivData* pd = obj->privData;
    optionBlock* b = obj->optionsP;
    for (;;) {
        const LineFile::Next next = lf.next();
        if (next == LineFile::kReadError)
            return OPT_RC_CANNOT_OPEN;
        if (next == LineFile::kEnd) {
            optErrorSetToken(err, b->serverName);
            return OPT_RC_NO_STANZA;
        }
        lf.record(err);
        if (lf.comment())
            continue;
        if (lf.tooLong())
            return OPT_RC_BAD_VALUE;
        const u16 id = globalOptionId(obj, lf.keyword());
        if (id != OPT_LASTENTRY) {
            optSetValidMode(obj, VALID_SYSTEM);
            char keyword[OPT_TOKEN_SIZE];
            std::memcpy(keyword, lf.keyword(), sizeof keyword);
            const int rc = optValidateOption2(obj, lf.value(), keyword, lf.lineNumber(), 1, mark, id);
            if (rc != RC_OK)
                return OPT_RC_BAD_VALUE;
            if (pd->clientType != CLIENT_SPACEMGT && b->serverName[0] == '\0') {
                if (id == OPT_BACKUPSERVER)
                    putField(b->serverName, b->backupServerName);
                else if (id == OPT_ARCHIVESERVER && b->backupServerName[0] == '\0')
                    putField(b->serverName, b->archiveServerName);
            }
            continue;
        }
        if (!isServerNameLine(obj, lf.keyword()))
            return OPT_RC_NOT_GLOBAL;
        if (b->serverName[0] == '\0' && b->defaultServerName[0] != '\0')
            putField(b->serverName, b->defaultServerName);
        if (b->migrateServerName[0] == '\0' && b->defaultServerName[0] != '\0')
            putField(b->migrateServerName, b->defaultServerName);
        if (b->migrateServerName[0] == '\0') {
            char name[OPT_TOKEN_SIZE];
            if (int rc = stanzaName(lf, err, name))
                return rc;
            putField(b->migrateServerName, name);
        }
        lf.rewind();
        return RC_OK;
    }
}

// Finds the stanza of serverName (the first one when it is empty) and
// validates its lines.
int sysStanza(optionObject* obj, optError* err, LineFile& lf, u8 mark)
{
    optPrivData* pd = obj->privData;
    optionBlock* b = obj->optionsP;
    for (;;) {
        const LineFile::Next next = lf.next();
        if (next == LineFile::kReadError)
            return OPT_RC_CANNOT_OPEN;
        if (next == LineFile::kEnd) {
            optErrorSetToken(err, b->serverName);
            return OPT_RC_NO_STANZA;
        }
        lf.record(err);
        // Lines of other stanzas are not this server's: their length is not
        // looked at.
        if (lf.comment() || !isServerNameLine(obj, lf.keyword()))
            continue;
        if (lf.tooLong())
            return OPT_RC_BAD_VALUE;
        char name[OPT_TOKEN_SIZE];
        if (int rc = stanzaName(lf, err, name))
            return rc;
        if (b->serverName[0] == '\0') {
            putField(b->serverName, name);
            break;
        }
        if (std::strcmp(b->serverName, name) == 0)
            break;
    }
    optSetValidMode(obj, VALID_SYSTEM);
    for (;;) {
        const LineFile::Next next = lf.next();
        if (next == LineFile::kReadError)
            return OPT_RC_CANNOT_OPEN;
        if (next == LineFile::kEnd)
            return RC_OK;
        lf.record(err);
        if (lf.comment())
            continue;
        if (isServerNameLine(obj, lf.keyword()))
            return RC_OK;
        if (lf.tooLong())
            return OPT_RC_BAD_VALUE;
        const u16 id = optGetOptionId(lf.keyword());
        if (int rc = validateLine(obj, lf, mark))
            return rc;
        if (id == OPT_INCLEXCL && (pd->clientType & OPT_IE_FILE_CLIENTS) && b->inclExcl != nullptr) {
            if (int rc = optProcIEFile(obj, err, OPT_IE_FILE_INCLEXCL))
                return rc;
        }
    }
}

} // namespace

// ---- Environment ----

int optBuildFullName(optionObject*, const char* directory, const char* name, const char* delimiter, char* out,
                     size_t outSize)
{
    if (out != nullptr && outSize > 0)
        out[0] = '\0';
    if (directory == nullptr || name == nullptr || delimiter == nullptr || out == nullptr || outSize == 0)
        return RC_INVALID_PARM;
    std::string whole(directory);
    if (*directory != '\0' && *delimiter != '\0')
        whole += delimiter;
    whole += name;
    if (whole.size() >= outSize)
        return RC_TEXT_TOO_LONG;
    std::memcpy(out, whole.c_str(), whole.size() + 1);
    return RC_OK;
}

int optEnvVarInitialize(optionObject* obj, char**)
{
    if (!completeObj(obj))
        return RC_INVALID_PARM;
    optionBlock* b = obj->optionsP;
    const bool api = isApi(obj);
    // In a set-user-id process the user must not choose the install
    // directory (the system options file lives there) or the options file.
    const bool secure = psIsSetUidProcess() != 0;
    auto fromEnv = [](const char* variable) -> const char* {
        const char* v = std::getenv(variable);
        if (v != nullptr && Trace[TR_CONFIG])
            trPrintf(TR_POS, "optEnvVarInitialize(): %s is '%s'.\n", variable, v);
        return v;
    };

    // The values found, as texts of their own (the fields are rewritten).
    bool haveDir = false, haveLog = false;
    std::string dirValue, logValue, errorName;
    if (api) {
        if (b->kx_dir[0] != '\0' && std::strcmp(b->kx_dir, OPT_DEFAULT_INSTALL_DIR) != 0) {
            dirValue = b->kx_dir;
            haveDir = true;
        } else if (!secure) {
            if (const char* v = fromEnv("BVTI_DIR")) {
                dirValue = v;
                haveDir = true;
            }
        }
        if (b->kx_config[0] == '\0' && !secure) {
            const char* v = fromEnv("BVTI_CONFIG");
            if (v != nullptr && !putField(b->kx_config, v) && Trace[TR_CONFIG])
                trPrintf(TR_POS, "optEnvVarInitialize(): BVTI_CONFIG is too long and is not used.\n");
        }
        if (b->kx_log[0] != '\0') {
            logValue = b->kx_log;
            haveLog = true;
        } else if (const char* v = fromEnv("BVTI_LOG")) {
            logValue = v;
            haveLog = true;
        }
        const bool presetName = b->error_log[0] != '\0' && std::strcmp(b->error_log, OPT_ERROR_LOG_NAME) != 0;
        errorName = presetName ? b->error_log : OPT_API_ERROR_LOG_NAME;
    } else {
        if (!secure) {
            if (const char* v = fromEnv("BVT_DIR")) {
                dirValue = v;
                haveDir = true;
            }
            fromEnv("BVT_CONFIG");
        }
        if (const char* v = fromEnv("BVT_LOG")) {
            logValue = v;
            haveLog = true;
        }
        errorName = OPT_ERROR_LOG_NAME;
    }

    // Install directory and message file. A directory too long for either
    // field is not used: a cut one would name another directory.
    const size_t messageTail = 1 + std::strlen(OPT_MESSAGE_FILE_NAME);
    auto dirFits = [&](const std::string& d) {
        return d.size() < sizeof b->kx_dir && d.size() + messageTail < sizeof b->language;
    };
    std::string dir = haveDir ? withoutTrailingSlash(dirValue.c_str()) : std::string();
    if (haveDir && !dirFits(dir)) {
        if (Trace[TR_CONFIG])
            trPrintf(TR_POS, "optEnvVarInitialize(): the install directory is too long and is not used.\n");
        haveDir = false;
        dir.clear();
    }
    std::string installDir = dir;
    if (installDir.empty()) {
        installDir = OPT_DEFAULT_INSTALL_DIR;
        if (secure && !haveDir) {
            const std::string own = executableDir();
            if (!own.empty() && dirFits(own))
                installDir = own;
        }
    }
    putField(b->kx_dir, installDir.c_str());
    optBuildFullName(obj, b->kx_dir, OPT_MESSAGE_FILE_NAME, "/", b->language, sizeof b->language);
    StrLower(b->language + std::strlen(b->kx_dir));

    // Log directory and error log. A name that is a whole path stands as it is.
    const bool absoluteName = !errorName.empty() && errorName[0] == '/';
    auto logFits = [&](const std::string& d) {
        return d.size() < sizeof b->kx_log && (absoluteName || d.size() + 1 + errorName.size() < sizeof b->error_log);
    };
    std::string logDir;
    if (haveLog) {
        logDir = withoutTrailingSlash(logValue.c_str());
        if (!logFits(logDir)) {
            if (Trace[TR_CONFIG])
                trPrintf(TR_POS, "optEnvVarInitialize(): the log directory is too long and is not used.\n");
            haveLog = false;
            logDir.clear();
        }
    }
    if (!haveLog && haveDir && logFits(dir))
        logDir = dir;
    putField(b->kx_log, logDir.c_str());
    if (absoluteName) {
        putField(b->error_log, errorName.c_str());
    } else {
        optBuildFullName(obj, b->kx_log, errorName.c_str(), "/", b->error_log, sizeof b->error_log);
        const size_t head = std::strlen(b->kx_log);
        StrLower(b->error_log + head);
    }
    return RC_OK;
}

int optEnvVarInit(optionObject* obj) { return optEnvVarInitialize(obj, kxGetSystemInfo()->argv); }

int optNwEnvVarInit(optionObject* obj, char** argv) { return optEnvVarInitialize(obj, argv); }

// ---- Opening ----

FILE* optOpenUserOptionFile(optionObject* obj, char* name, const char* mode)
{
    if (!completeObj(obj))
        return nullptr;
    const char* path;
    if (name != nullptr && name[0] != '\0') {
        path = name;
    } else {
        const char* configured = configurationName(obj);
        path = configured != nullptr ? configured
                                     : (isApi(obj) ? OPT_DEFAULT_API_USER_FILE : OPT_DEFAULT_USER_FILE);
        // The buffer receives the path used; one that does not fit is not
        // opened, so what is reported is what was read.
        if (std::strlen(path) >= OPT_FILE_NAME_SIZE) {
            if (Trace[TR_CONFIG])
                trPrintf(TR_POS, "optOpenUserOptionFile(): the options file name is too long.\n");
            if (name != nullptr)
                name[0] = '\0';
            return nullptr;
        }
        if (name != nullptr)
            putName(name, path);
    }
    if (Trace[TR_CONFIG])
        trPrintf(TR_POS, "optOpenUserOptionFile(): Opening user options file '%s' .\n", path);
    return openOptionsFile(path, mode);
}

FILE* optOpenSystemOptionFile(optionObject* obj, char* name, const char* mode)
{
    if (!completeObj(obj))
        return nullptr;
    char built[OPT_FILE_NAME_SIZE];
    const char* path = name;
    if (name == nullptr || name[0] == '\0') {
        if (optBuildFullName(obj, obj->optionsP->kx_dir, OPT_SYSTEM_FILE_NAME, "/", built, sizeof built) != RC_OK)
            return nullptr;
        if (name != nullptr)
            putName(name, built);
        path = built;
    }
    FILE* f = openOptionsFile(path, mode);
    if (f == nullptr && Trace[TR_CONFIG])
        trPrintf(TR_POS, "optOpenSystemOptionFile(): cannot open the system options file '%s'.\n", path);
    return f;
}

// ---- Reading ----

int optProcOptions(optionObject* obj, optError* err, char* fileName)
{
    if (!completeObj(obj) || err == nullptr)
        return RC_INVALID_PARM;
    char local[OPT_FILE_NAME_SIZE] = {};
    bool notOpened;
    return procOptions(obj, err, fileName != nullptr ? fileName : local, &notOpened);
}

int optProcUserOptions(optionObject* obj, optError* err, char* fileName)
{
    if (!completeObj(obj) || err == nullptr)
        return RC_INVALID_PARM;
    char local[OPT_FILE_NAME_SIZE] = {};
    char* name = fileName != nullptr ? fileName : local;
    // A file the caller or the environment named must be there; the default
    // one need not.
    const bool named = name[0] != '\0' || configurationName(obj) != nullptr;
    optSetValidMode(obj, VALID_USER);
    bool notOpened;
    const int rc = procOptions(obj, err, name, &notOpened);
    if (rc == OPT_RC_CANNOT_OPEN && notOpened && !named) {
        if (Trace[TR_CONFIG])
            trPrintf(TR_POS, "optProcUserOptions(): no user options file at '%s'.\n", name);
        return RC_OK;
    }
    return rc;
}

int optProcSysOptions(optionObject* obj, optError* err, char* fileName)
{
    if (!completeObj(obj) || err == nullptr)
        return RC_INVALID_PARM;
    optPrivData* pd = obj->privData;
    optionBlock* b = obj->optionsP;
    const u8 mark = readerMark(obj);
    char local[OPT_FILE_NAME_SIZE] = {};
    char* name = fileName != nullptr ? fileName : local;

    // The file layer keeps no mount-point state to invalidate on this
    // platform, so nothing is told to it before or after the read.
    FILE* f = obj->optOpenSystemOptionFile(obj, name, "r");
    optErrorSetFile(err, name);
    if (f == nullptr)
        return OPT_RC_CANNOT_OPEN;
    int rc;
    {
        LineFile lf(f);
        rc = sysGlobalPart(obj, err, lf, mark);
        if (rc == RC_OK)
            rc = sysStanza(obj, err, lf, mark);
    }
    // Whatever the result, the sources that follow (the command line, a
    // re-read) are those of the user options.
    if (rc != RC_OK) {
        optSetValidMode(obj, VALID_USER);
        return rc;
    }
    if (b->tcpServerAddr[0] == '\0') {
        optErrorSetFile(err, name);
        optSetValidMode(obj, VALID_USER);
        return OPT_RC_NO_SERVER_ADDRESS;
    }
    if ((pd->clientType & OPT_LOCAL_DOMAIN_CLIENTS) && (b->domainList == nullptr || pd->gotAllLocal)) {
        DomainEntry* last = nullptr;
        for (DomainEntry* e = b->domainList; e != nullptr; e = e->next)
            last = e;
        pd->LastNotAllLocal = last;
        rc = obj->optGetLocalFS(obj);
        if (rc != RC_OK) {
            optSetValidMode(obj, VALID_USER);
            return rc == 1 ? RC_NO_MEMORY : rc; // 1: memory ran out
        }
        pd->refreshLocal = 1;
    }
    traceDisplay(obj, "optProcSysOptions(): options after the system options file was read:");
    optSetValidMode(obj, VALID_USER);
    return RC_OK;
}

int optProcUpdateOptions(optionObject* obj, optError* err, char* fileName)
{
    if (!completeObj(obj) || err == nullptr)
        return RC_INVALID_PARM;
    const u8 mark = readerMark(obj);
    char local[OPT_FILE_NAME_SIZE] = {};
    char* name = fileName != nullptr ? fileName : local;
    optSetValidMode(obj, VALID_USER);
    traceDisplay(obj, "optProcUpdateOptions(): options before the user options file is read again:");
    FILE* f = obj->optOpenUserOptionFile(obj, name, "r");
    optErrorSetFile(err, name);
    if (f == nullptr)
        return OPT_RC_CANNOT_OPEN;
    LineFile lf(f);
    LineFile::Next next;
    while ((next = lf.next()) == LineFile::kLine) {
        lf.record(err);
        if (lf.comment())
            continue;
        int rc = lf.tooLong() ? OPT_RC_BAD_VALUE : validateLine(obj, lf, mark);
        if (rc != RC_OK && (rc = lineFailed(obj, err, rc)) != RC_OK)
            return rc;
    }
    if (next == LineFile::kReadError)
        return OPT_RC_CANNOT_OPEN;
    lf.close();
    traceDisplay(obj, "optProcUpdateOptions(): options after the user options file was read again:");
    return RC_OK;
}

int optProcIEFile(optionObject* obj, optError* err, u32 kind)
{
    if (!completeObj(obj) || err == nullptr || kind > OPT_IE_FILE_DFSINCLEXCL)
        return RC_INVALID_PARM;
    optPrivData* pd = obj->privData;
    const u8 mark = readerMark(obj);
    const u32 savedMode = pd->validMode;
    char* stored = kind == OPT_IE_FILE_INCLEXCL ? obj->optionsP->inclExcl : obj->optionsP->dfsInclExcl;
    if (stored == nullptr) {
        optErrorSetFile(err, "");
        return OPT_RC_NO_IE_FILE;
    }
    const size_t len = std::strlen(stored);
    if (len > 0 && stored[len - 1] == '\n')
        stored[len - 1] = '\0';
    // A copy: the lines of the file go through the option layer, which owns
    // the stored text.
    const std::string copy(stored);
    const char* name = copy.c_str();
    optSetValidMode(obj, kind == OPT_IE_FILE_INCLEXCL ? VALID_INCLEXCL : VALID_DFSINCLEXCL);

    FILE* f = openOptionsFile(name, "r");
    if (f == nullptr) {
        if (Trace[TR_CONFIG])
            trPrintf(TR_POS, "optProcIEFile(): cannot open the include-exclude file '%s'.\n", name);
        pd->validMode = savedMode;
        optErrorSetFile(err, name);
        return OPT_RC_NO_IE_FILE;
    }
    LineFile lf(f);
    LineFile::Next next;
    int rc = RC_OK;
    while ((next = lf.next()) == LineFile::kLine) {
        if (lf.comment())
            continue;
        char token[OPT_TOKEN_SIZE] = {};
        rc = lf.tooLong() ? OPT_RC_BAD_VALUE : validateLine(obj, lf, mark, token);
        if (rc != RC_OK) {
            optErrorSetLine(err, lf.lineNumber(), lf.text(), lf.keyword());
            // Where the validation stopped, unless that is a secret's value.
            optErrorSetToken(err, (lf.tooLong() || isSecretKeyword(obj, lf.keyword())) ? lf.keyword() : token);
            optErrorSetFile(err, name);
            utWipe(token, sizeof token);
            break;
        }
        utWipe(token, sizeof token);
        SwitchProcess(0);
    }
    if (rc == RC_OK && next == LineFile::kReadError) {
        optErrorSetFile(err, name);
        rc = OPT_RC_NO_IE_FILE;
    }
    pd->validMode = savedMode;
    return rc;
}

int optProcessOptions(optionObject* obj, u32 mode, char* fileName, u8 mark, optError* err)
{
    if (!completeObj(obj) || err == nullptr || mode > OPT_PROC_UPDATE)
        return RC_INVALID_PARM;
    optPrivData* pd = obj->privData;
    const u8 savedMark = pd->currentSourceMark;
    pd->currentSourceMark = mark;
    const bool given = fileName != nullptr && fileName[0] != '\0';
    std::string givenName = given ? fileName : "";
    if (given)
        optErrorSetFile(err, fileName);

    int rc;
    switch (mode) {
    case OPT_PROC_COMBINED:
        optSetValidMode(obj, VALID_COMBINED);
        rc = optProcOptions(obj, err, fileName);
        break;
    case OPT_PROC_USER:
        rc = optProcUserOptions(obj, err, fileName);
        break;
    case OPT_PROC_SYSTEM:
        rc = optProcSysOptions(obj, err, fileName);
        break;
    default:
        rc = optProcUpdateOptions(obj, err, fileName);
        break;
    }
    if (given && err->fileName[0] == '\0')
        optErrorSetFile(err, givenName.c_str());
    // No cluster service runs here: a cluster node option cannot be served.
    if (rc == RC_OK && obj->optionsP->bClusterNode && !clusterServiceRunning())
        rc = OPT_RC_NO_CLUSTER;
    err->rc = (u32)rc;
    pd->currentSourceMark = savedMark;
    return rc;
}

// ---- Report ----

int reportOptionError(int rc, optError* err)
{
    if (err == nullptr)
        return RC_INVALID_PARM;
    switch (rc) {
    case OPT_RC_CANNOT_OPEN: return nlprintf(kMsgCannotOpen, err->fileName);
    case OPT_RC_NO_STANZA: return nlprintf(kMsgNoStanza);
    case OPT_RC_NO_SERVER_ADDRESS: return nlprintf(kMsgNoAddress);
    case RC_NO_MEMORY: return nlprintf(kMsgNoMemory);
    case kRcCode600: return nlprintf(kMsgCode600);
    case kRcCode601: return nlprintf(kMsgCode601);
    case kRcCode162: return nlprintf(kMsgCode162);
    case OPT_RC_NO_IE_FILE: return nlprintf(kMsgNoIEFile, err->fileName);
    case OPT_RC_CLUSTER_CONFLICT: return nlprintf(kMsgClusterName);
    case OPT_RC_NO_CLUSTER: return nlprintf(kMsgNoCluster);
    default: break;
    }
    nlprintf(kMsgBadLine, err->token, err->fileName, (int)err->lineNumber, err->lineText);
    switch (rc) {
    case kRcPatternDotsBefore: nlprintf(kMsgDotsBefore); break;
    case kRcPatternDotsAfter: nlprintf(kMsgDotsAfter); break;
    case OPT_RC_BAD_VALUE: nlprintf(kMsgBadValue); break;
    case OPT_RC_BAD_QUOTE: nlprintf(kMsgQuote); break;
    case OPT_RC_SAME_NODE_NAME: nlprintf(kMsgSameNode); break;
    case OPT_RC_NOT_GLOBAL: nlprintf(kMsgNotGlobal); break;
    case OPT_RC_PATTERN: nlprintf(kMsgPatternLong); break;
    case OPT_RC_PATTERN_CLASS: nlprintf(kMsgPatternClass); break;
    default: break;
    }
    return rc;
}

// ---- Collected errors ----

void optFreeErrorList(OptionErrorNode* head)
{
    while (head != nullptr) {
        OptionErrorNode* next = head->next;
        BVT_FREE(head);
        head = next;
    }
}

// ---- Option manager ----

namespace {

// Reads one file into obj with source mark OPT_SRC_FILE and reports a failure.
int managerRead(OptionMgrObject* mgr, optionObject* obj, u32 mode)
{
    if (mgr == nullptr || mgr->priv == nullptr)
        return RC_INVALID_PARM;
    if (obj == nullptr)
        obj = mgr->priv->obj;
    if (!completeObj(obj))
        return RC_INVALID_PARM;
    optError* err = new_optError();
    if (err == nullptr)
        return RC_NO_MEMORY;
    char name[OPT_FILE_NAME_SIZE] = {};
    if (mode == OPT_PROC_USER && mgr->priv->optFileName != nullptr && !putName(name, mgr->priv->optFileName)) {
        delete_optError(err);
        return OPT_RC_CANNOT_OPEN;
    }
    const int rc = obj->optProcessOptions(obj, mode, name, OPT_SRC_FILE, err);
    if (rc != RC_OK)
        reportOptionError(rc, err);
    delete_optError(err);
    if (mgr->callback != nullptr)
        mgr->callback(obj);
    return rc;
}

} // namespace

OptionMgrObject* new_OptionMgrObject(u32 clientTypeIndex, optmgrCompletionFn callback)
{
    auto* mgr = static_cast<OptionMgrObject*>(BVT_CALLOC(1, sizeof(OptionMgrObject)));
    auto* priv = static_cast<OptionMgrPriv*>(BVT_CALLOC(1, sizeof(OptionMgrPriv)));
    optionObject* obj = (mgr && priv) ? new_optionObject(clientTypeIndex, nullptr) : nullptr;
    if (obj == nullptr) {
        if (priv != nullptr)
            BVT_FREE(priv);
        if (mgr != nullptr)
            BVT_FREE(mgr);
        return nullptr;
    }
    mgr->optmgrRead_opt = optmgrRead_opt;
    mgr->optmgrRead_sys = optmgrRead_sys;
    mgr->optmgrNlinit = optmgrNlinit;
    mgr->optmgrInit_opts = nullptr;
    mgr->optmgrReturnOptBlock = optmgrReturnOptBlock;
    mgr->optmgrSetOptFileName = optmgrSetOptFileName;
    mgr->optmgrGetOptFileName = optmgrGetOptFileName;
    mgr->callback = callback;
    mgr->priv = priv;
    priv->clientType = clientTypeIndex;
    priv->obj = obj;
    obj->optEnvVarInit(obj);
    optionObjectP = obj;
    return mgr;
}

void delete_OptionMgrObject(OptionMgrObject* mgr)
{
    if (mgr == nullptr)
        return;
    if (mgr->priv != nullptr) {
        if (mgr->priv->optFileName != nullptr)
            BVT_FREE(mgr->priv->optFileName);
        BVT_FREE(mgr->priv);
    }
    BVT_FREE(mgr);
}

int optmgrRead_opt(OptionMgrObject* mgr, optionObject* obj) { return managerRead(mgr, obj, OPT_PROC_USER); }

int optmgrRead_sys(OptionMgrObject* mgr, optionObject* obj) { return managerRead(mgr, obj, OPT_PROC_SYSTEM); }

int optmgrNlinit(OptionMgrObject* mgr)
{
    optionBlock* b = optmgrReturnOptBlock(mgr);
    if (b == nullptr)
        return RC_INVALID_PARM;
    return nlinit(b->language, kCatalogCache, b->error_log, b->kx_dir);
}

optionBlock* optmgrReturnOptBlock(OptionMgrObject* mgr)
{
    if (mgr == nullptr || mgr->priv == nullptr || mgr->priv->obj == nullptr)
        return nullptr;
    return mgr->priv->obj->optionsP;
}

void optmgrSetOptFileName(OptionMgrObject* mgr, const char* name)
{
    if (mgr == nullptr || mgr->priv == nullptr)
        return;
    if (mgr->priv->optFileName != nullptr)
        BVT_FREE(mgr->priv->optFileName);
    mgr->priv->optFileName = (name != nullptr && *name != '\0') ? BVT_STRDUP(name) : nullptr;
}

const char* optmgrGetOptFileName(OptionMgrObject* mgr)
{
    return (mgr != nullptr && mgr->priv != nullptr) ? mgr->priv->optFileName : nullptr;
}

void optmgrCleanUpOpt(optionObject* obj)
{
    if (Trace[TR_THREAD])
        trPrintf(TR_POS, "Freeing options object at %p.\n", static_cast<void*>(obj));
    delete_optionObject(obj);
}
