// Server option sets and the option display: optApplyServerOption with the
// options every set may set, the option dump and the include-exclude
// listing written into the trace, and the debug prints of the table rows,
// the private data and the option block.
#include "runtime/optserver.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <type_traits>

#include "filesys/mxpattern.h"
#include "runtime/nls.h"
#include "runtime/optcb.h"
#include "runtime/optinclexcl.h"
#include "runtime/optobj.h"
#include "runtime/optrules.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// Options every server option set may set.
constexpr u16 kAlwaysForced[] = {
    OPT_DOMAIN,         OPT_EXCLUDE,           OPT_EXCLUDE_BACKUP,         OPT_EXCLUDE_DIR, OPT_EXCLUDE_FILE,
    OPT_EXCLUDE_FILE_BACKUP, OPT_EXCLUDE_FILE_SPACEMGMT, OPT_EXCLUDE_FS, OPT_EXCLUDE_SPACEMGMT, OPT_INCLUDE,
    OPT_INCLUDE_FILE,   OPT_QUIET,             OPT_VERBOSE,
};

// Local sources whose setting an unforced server value does not override.
constexpr u8 kLocalMarks = OPT_SRC_FILE | OPT_SRC_APPL | OPT_SRC_EDITOR;

// Shown in place of a secret.
constexpr const char* kSecretMask = "********";

// Room of one value text of the dump: the longest field is a 1,025-byte path.
constexpr size_t kValueSize = 2048;
// Room of a readable include-exclude pattern.
constexpr size_t kReadableSize = 4096;
// Keyword shown for an id without a keyword row.
constexpr const char* kBogus = "BOGUS";

// Source mark 255 and the words of the single marks.
constexpr u8 kMarkAny = 255;
// The word is padded to seven characters, so the keyword column that follows it in a long dump
// line starts at the same place for every mark.
struct MarkWord {
    u8 mark;
    const char* word;
};
// optSourceMarkWord compares the whole mark with each row and does no bit test. A mark that
// combines two sources therefore matches no row here and gets kMarkMulti.
constexpr MarkWord kMarkWords[] = {
    {OPT_SRC_DEFAULT, "Default"}, {OPT_SRC_FILE, "File   "},    {OPT_SRC_SERVER, "Server "},
    {OPT_SRC_SRVFRCE, "SrvFrce"}, {OPT_SRC_APPL, "Appl   "},    {OPT_SRC_EDITOR, "Editor "},
    {OPT_SRC_UPD_USR, "Upd Usr"}, {OPT_SRC_UPD_SYS, "Upd Sys"}, {kMarkAny, "Any    "},
};
constexpr const char* kMarkMulti = "Multi  ";

// Values of the options with words of their own.
constexpr i32 kSchedPolling = 1, kSchedPrompted = 2;
// Only this value displays as "Verbose"; optDisplayValue shows any other msgMode as "Quiet".
constexpr i32 kMsgModeVerbose = 4;
// Bits of remoteAccessClasses that dumpRest tests next to OPT_REMOTE_ACCESS_ACCESS. They are
// independent, so one value can name several classes.
constexpr u16 kRemoteOwner = 0x2, kRemotePolicy = 0x4, kRemoteSystem = 0x8;

// Communication methods whose options the dump lists.
constexpr u32 kCommKzt = 2, kCommHtrm = 3, kCommCpic = 6, kCommIpx = 7, kCommNetbios = 8, kCommPipe = 9,
              kCommQrx = 10, kCommShm = 11;

// Entry check of the functions that read the option block. optPrintPrivateData does not use it,
// because it needs no block and can print the private data before one exists.
bool complete(const optionObject* obj)
{
    return obj != nullptr && obj->privData != nullptr && obj->optionsP != nullptr;
}

// Copies src into out (outSize bytes), cut at a character boundary; always terminated.
void copyText(char* out, size_t outSize, const char* src, size_t srcLen)
{
    // With no room even for the terminator nothing may be written, so the promise of a terminated
    // result starts at outSize 1.
    if (out == nullptr || outSize == 0)
        return;
    size_t used = 0;
    const NlsInfoObject* n = nlsInfo();
    while (src != nullptr && used < srcLen && src[used] != '\0') {
        int step = n->CharSize(src + used);
        // A size below 1 would leave used unchanged and the loop would never end, so such a
        // character counts as one byte.
        if (step < 1)
            step = 1;
        // The >= keeps one byte for the terminator. With outSize 4 and two-byte characters, the
        // first brings used to 2; the second would bring it to 4, which is not below 4, so two
        // bytes are copied. The second test drops a last character whose bytes would run past
        // srcLen.
        if (used + (size_t)step >= outSize || used + (size_t)step > srcLen)
            break;
        used += (size_t)step;
    }
    // A null src leaves used at 0, so memcpy is never called with a null pointer.
    if (used > 0)
        std::memcpy(out, src, used);
    out[used] = '\0';
}

// For terminated texts. A null src becomes an empty result, which lets optDisplayValue pass
// pointers from the block without testing them first.
void copyText(char* out, size_t outSize, const char* src)
{
    copyText(out, outSize, src, src != nullptr ? std::strlen(src) : 0);
}

// The first keyword row of the id in table order (not the id index, which
// holds the later of two rows with one id); null when none has it.
const optSharedOptionEntry* firstKeywordRow(u16 id)
{
    for (const optSharedOptionEntry& k : optSharedOptionTable) {
        // OPT_LASTENTRY marks the end of the table's rows. The search stops there, so an unknown
        // id gives null and is printed under kBogus.
        if (k.id == OPT_LASTENTRY)
            break;
        if (k.id == id)
            return &k;
    }
    return nullptr;
}

// An id without a row counts as not secret. Both optDisplayValue and optPrintToScreen ask here, so
// a new secret option needs OPT_ROW_SECRET in its row to stay out of the dump and to be masked in
// the trace.
bool secretRow(optionObject* obj, u16 id)
{
    const OptionTableEntry* row = optGetRow(obj, id);
    return row != nullptr && (row->flags & OPT_ROW_SECRET) != 0;
}

// The field of a row read as a signed 64-bit number by its declared type.
bool readNumber(const optionBlock* b, const OptionTableEntry* row, i64* out)
{
    // The offset counts bytes from the start of the block. The caller must have ruled out
    // OPT_NO_FIELD before this addition. The cases copy with memcpy, so the read does not depend
    // on the field's alignment or on pointer casts.
    const char* p = reinterpret_cast<const char*>(b) + row->place.offset;
    switch (row->place.held) {
    case kxInt8Type: {
        i8 v;
        std::memcpy(&v, p, sizeof v);
        *out = v;
        return true;
    }
    case kxUint8Type: {
        u8 v;
        std::memcpy(&v, p, sizeof v);
        *out = v;
        return true;
    }
    case kxInt16Type: {
        i16 v;
        std::memcpy(&v, p, sizeof v);
        *out = v;
        return true;
    }
    case kxUint16Type: {
        u16 v;
        std::memcpy(&v, p, sizeof v);
        *out = v;
        return true;
    }
    case kxInt32Type: {
        i32 v;
        std::memcpy(&v, p, sizeof v);
        *out = v;
        return true;
    }
    // A kxBoolType field is read as four bytes like a u32. Reading fewer would miss part of the
    // value on some byte orders.
    case kxUint32Type:
    case kxBoolType: {
        u32 v;
        std::memcpy(&v, p, sizeof v);
        *out = v;
        return true;
    }
    // Values above INT64_MAX are shown as INT64_MAX, since a plain cast would make them negative
    // in the dump.
    case kxUint64Type: {
        u64 v;
        std::memcpy(&v, p, sizeof v);
        *out = v > (u64)INT64_MAX ? INT64_MAX : (i64)v;
        return true;
    }
    // Texts and types without a case have no number; *out stays untouched and optDisplayValue then
    // leaves its result empty.
    default:
        return false;
    }
}

// ---- Dump ----

struct Dump {
    optionObject* obj;
    // Nonzero selects the long line of optPrintToScreen and drops the blank lines between
    // sections. beginDump must set it before the first section is printed.
    u32 longForm;
    // True until the first header is out, so that the short dump does not begin with a blank line.
    bool first = true;

    void section(const char* header, bool blankLine = true)
    {
        if (!first && !longForm && blankLine)
            trPrint("\n");
        first = false;
        trPrint("%s", header);
    }
    // The value is built first and then printed with its keyword. An option with an empty value
    // still gets its line, while a secret one gets none because optPrintToScreen returns early.
    void line(u16 id)
    {
        // A text behind a pointer can be longer than this buffer; copyText then cuts it at a
        // character boundary.
        char value[kValueSize];
        optDisplayValue(obj, id, value, sizeof value);
        optPrintToScreen(obj, id, value, longForm);
    }
    void lines(std::initializer_list<u16> ids)
    {
        for (u16 id : ids)
            line(id);
    }
};

// Lists only the options of the method now set in the block, after the COMMMETHOD line itself. A
// method without a case prints that line and nothing more.
void dumpCommunications(Dump& d, const optionBlock* b)
{
    d.section("##### COMMUNICATIONS OPTIONS #####\n");
    d.line(OPT_COMMMETHOD);
    switch (b->commMethod) {
    case OPT_COMM_TCPIP:
        d.lines({OPT_TCPSERVERADDRESS, OPT_TCPPORT, OPT_TCPBUFFSIZE, OPT_TCPWINDOWSIZE, OPT_TCPCLIENTADDRESS,
                 OPT_TCPCLIENTPORT, OPT_TCPDEBUG, OPT_TCPNODELAY});
        break;
    case kCommKzt:
        d.lines({OPT_KZTGATEWAYNAME, OPT_KZTHOSTNODE});
        break;
    case kCommHtrm:
        d.lines({OPT_HTRMBUFFERSIZE, OPT_HTRMCHECKSUM, OPT_HTRMCMLLAPI, OPT_HTRMHOSTCMDPAUSE, OPT_HTRMHOSTCOMMAND,
                 OPT_HTRMHOSTENDCOMMAND, OPT_HTRMHOSTTIMEOUT, OPT_HTRMLOGICALTERMINALID});
        break;
    case kCommCpic:
        d.lines({OPT_CPICBUFFERSIZE, OPT_CPICMODENAME, OPT_PARTNERLUNAME, OPT_SYMBOLICDESTINATION, OPT_TPNAME});
        break;
    case kCommIpx:
        d.lines({OPT_IPXBUFFERSIZE, OPT_IPXSOCKET, OPT_IPXSERVERADDRESS});
        break;
    case kCommNetbios:
        d.lines({OPT_LANADAPTER, OPT_NETBIOSBUFFERSIZE, OPT_NETBIOSNAME, OPT_NETBIOSSERVERNAME, OPT_NETBIOSTIMEOUT});
        break;
    case kCommPipe:
        d.line(OPT_NAMEDPIPENAME);
        break;
    case kCommQrx:
        d.lines({OPT_QRXCOMMBUFFERBYTES, OPT_QRXPARTNERLUNAME, OPT_QRXSENDBUFFERBYTES, OPT_QRXTPNAME});
        break;
    case kCommShm:
        d.lines({OPT_SHMPORT, OPT_SHMQUEUENAME});
        break;
    default:
        break;
    }
}

void dumpSchedule(Dump& d)
{
    d.section("##### SCHEDULE OPTIONS #####\n");
    d.lines({OPT_POSTNSCHEDULECMD, OPT_POSTSCHEDULECMD, OPT_PRENSCHEDULECMD, OPT_PRESCHEDULECMD, OPT_QUERYSCHEDPERIOD,
             OPT_RETRYPERIOD, OPT_SCHEDMODE, OPT_SCHEDLOGNAME, OPT_SCHEDLOGRETENTION, OPT_SCHEDRUNS});
}

// Prints the options through their ids, so each passes the secret check and takes the short or
// long form. An option added to the table appears in the dump only once its id is in one of these
// lists.
void dumpGeneral(Dump& d, const optionBlock* b)
{
    d.section("##### GENERAL OPTIONS #####\n");
    d.lines({OPT_ACTIVATEKEY,       OPT_ADMINPROMPTNL,     OPT_AFSBACKUPMNTPNT,     OPT_ARCHIVESERVER,
             OPT_ARCHMC,            OPT_BACKUPEVENTLOG,    OPT_BACKUPREGISTRY,      OPT_BACKUPSERVER,
             OPT_BOOKS,             OPT_CHANGINGRETRIES,   OPT_CLIENTUSE,           OPT_CLUSTERNODE,
             OPT_COMPRESSALWAYS,    OPT_COMPRESSION,       OPT_CONFIRMBTWDATAVERB,  OPT_CONFIRMFILESIZE,
             OPT_COMMRESTARTDURATION, OPT_COMMRESTARTINTERVAL, OPT_DATEFORMAT,      OPT_DFSBACKUPMNTPNT,
             OPT_DIRMC,             OPT_DOTDIRCHECK,       OPT_BVTCDEFAULTCOMMAND,  OPT_EDITOR,
             OPT_ENDTXNWAIT,        OPT_ERRORLOGNAME,      OPT_ERRORLOGRETENTION,   OPT_EVENTLOGGING,
             OPT_FILTERFS,          OPT_FOLLOWSYMBOLIC,    OPT_GROUPS,              OPT_INCLEXCL,
             OPT_LANGUAGE,          OPT_MACHINENAME,       OPT_MATCHALLCHAR,        OPT_MATCHONECHAR,
             OPT_NUMBERFORMAT,      OPT_NWIGNORECOMPRESSBIT, OPT_NWWAITONERROR,     OPT_OPTIONFORMAT,
             OPT_PASSWORDACCESS,    OPT_REPLACE,           OPT_SCROLLLINES,         OPT_SCROLLPROMPT,
             OPT_SERVERNAME,        OPT_SLOWINCREMENTAL,   OPT_SUBDIR,              OPT_TIMEFORMAT,
             OPT_TAPEPROMPT,        OPT_TRACEMAX,          OPT_TXNBYTELIMIT,        OPT_USERS,
             OPT_VERBOSE,           OPT_VIRTUALROOTUSER});
    // kx_dir is read straight from the block and not through an option id, so it has the short
    // layout even in a long dump.
    trPrint("%*s %s\n", OPT_DISPLAY_KEYWORD_WIDTH, "kx_dir", b->kx_dir);
}

void dumpLists(Dump& d, const optionBlock* b)
{
    // An empty file space list drops its whole section, header included, whereas the domain
    // section below always appears because allLocal has a value even without a list.
    if (b->fileSpaceList != nullptr) {
        d.section("##### FILE SPACE OPTIONS #####\n");
        trPrint("%*s\n", OPT_DISPLAY_KEYWORD_WIDTH, "FileSpaceList");
        for (const DomainEntry* e = b->fileSpaceList; e != nullptr; e = e->next)
            trPrint("          %s \n", e->name);
    }
    d.section("##### DOMAIN OPTIONS #####\n");
    trPrint("%*s %s\n", OPT_DISPLAY_KEYWORD_WIDTH, "allLocal", b->allLocal ? "Yes" : "No");
    if (b->domainList != nullptr) {
        trPrint("%*s\n", OPT_DISPLAY_KEYWORD_WIDTH, "DomainList");
        for (const DomainEntry* e = b->domainList; e != nullptr; e = e->next)
            trPrint("             %s \n", e->name);
    }
}

void dumpRest(Dump& d, const optionBlock* b)
{
    d.section("##### HSM OPTIONS #####\n");
    d.lines({OPT_CHECKTHRESHOLDS, OPT_DEFAULTSERVER, OPT_ERRORPROG, OPT_KERNELMESSAGES, OPT_MAILPROG,
             OPT_MAXRECALLDAEMONS, OPT_MAXRECONCILEPROC, OPT_MAXTHRESHOLDPROC, OPT_MINRECALLDAEMONS,
             OPT_MIGFILEEXPIRATION, OPT_MIGRATESERVER, OPT_MINMIGFILESIZE, OPT_OVERLAPRECALL, OPT_RECONCILEINTERVAL,
             OPT_RESTOREMIGSTATE});
    d.section("##### CAD/DIAGENT OPTIONS #####\n");
    d.lines({OPT_HTTPPORT, OPT_HTTPSPORT});
    d.section("##### PRIVILEGE CLASSES ALLOWED REMOTE CLIENT ACCESS #####\n");
    // Each bit is tested on its own. For example, 0x6 holds kRemoteOwner and kRemotePolicy and
    // prints OWNER and then POLICY; NONE appears only for 0.
    u16 classes = b->remoteAccessClasses;
    if (classes == 0) {
        trPrint("   NONE\n");
    } else {
        if (classes & OPT_REMOTE_ACCESS_ACCESS)
            trPrint("   ACCESS\n");
        if (classes & kRemoteOwner)
            trPrint("   OWNER\n");
        if (classes & kRemotePolicy)
            trPrint("   POLICY\n");
        if (classes & kRemoteSystem)
            trPrint("   SYSTEM\n");
    }
    trPrint("\n");
}

// The form of the dump and the listing; switches tracing on. Returns the
// trace state found, which the caller restores.
int beginDump(optionObject* obj, u32* longForm)
{
    // The state has to be read before trStartTracing; afterwards it could no longer tell whether
    // tracing was on. It also decides the form: the dump is long when tracing was already on or
    // the client type is ctCLSpaceMGT.
    int wasOn = trGetTraceState();
    *longForm = (wasOn || obj->privData->clitype == ctCLSpaceMGT) ? 1 : 0;
    trStartTracing();
    return wasOn;
}

// Takes the result of beginDump. Tracing is stopped only when beginDump found it off, so a trace
// that was already running goes on. Every path after beginDump must reach this call.
void endDump(int wasOn)
{
    if (!wasOn)
        trStopTracing();
}

// The words are nine characters wide to fit the Function column, the same width as "Directory" in
// the lines for excluded directories.
const char* functionWord(u32 function)
{
    switch (function) {
    case OPT_IE_FUNC_ALL:
        return "All      ";
    case OPT_IE_FUNC_ARCHIVE:
        return "Archive  ";
    case OPT_IE_FUNC_BACKUP:
        return "Backup   ";
    case OPT_IE_FUNC_SPACEMGMT:
        return "HSM      ";
    case OPT_IE_FUNC_5:
        return "HSM Impl ";
    default:
        return "unknown  ";
    }
}

// ---- Debug prints ----

struct BitName {
    // One named bit of a mask. bitNames tests the rows in table order, and that order is also the
    // order of the names in its result.
    u32 bit;
    const char* name;
};
constexpr BitName kEnvNames[] = {
    {ENV_DOS, "ENV_DOS"},         {ENV_NETWARE, "ENV_NETWARE"},     {ENV_OLM, "ENV_OLM"},
    {ENV_THIS_PLATFORM, "ENV_THIS_PLATFORM"}, {ENV_WIN, "ENV_WIN"},      {ENV_WINNT, "ENV_WINNT"},
    {ENV_QARN, "ENV_QARN"},       {ENV_MACOS, "ENV_MACOS"},         {ENV_ZORM, "ENV_ZORM"},
    {ENV_RBS, "ENV_RBS"},         {ENV_RBSGUI, "ENV_RBSGUI"},       {ENV_MBCS, "ENV_MBCS"},
    {ENV_SPACEMGT, "ENV_SPACEMGT"}, {ENV_OLM_MBCS, "ENV_OLM_MBCS"}, {ENV_HVZ_32BIT, "ENV_HVZ_32BIT"},
    {ENV_SINIX, "ENV_SINIX"},     {ENV_PLEXA, "ENV_PLEXA"},         {ENV_SLOW_GETCWD, "ENV_SLOW_GETCWD"},
    {ENV_LARGEBUFFERS, "ENV_LARGEBUFFERS"}, {ENV_KWEL, "ENV_KWEL"}, {ENV_AFSACL, "ENV_AFSACL"},
};
constexpr BitName kClientNames[] = {
    {CLIENT_BACKUP, "CLIENT_BACKUP"},       {CLIENT_ADMIN, "CLIENT_ADMIN"},     {CLIENT_GUIBACKUP, "CLIENT_GUIBACKUP"},
    {CLIENT_GUIADMIN, "CLIENT_GUIADMIN"},   {CLIENT_GUISCHED, "CLIENT_GUISCHED"}, {CLIENT_SPACEMGT, "CLIENT_SPACEMGT"},
    {CLIENT_API, "CLIENT_API"},             {CLIENT_DICAD, "CLIENT_DICAD"},     {CLIENT_DIAGENT, "CLIENT_DIAGENT"},
};
constexpr BitName kValidNames[] = {
    {VALID_COMBINED, "VALID_COMBINED"}, {VALID_SYSTEM, "VALID_SYSTEM"},       {VALID_USER, "VALID_USER"},
    {VALID_INCLEXCL, "VALID_INCLEXCL"}, {VALID_DFSINCLEXCL, "VALID_DFSINCLEXCL"},
};

// Joins the names of the set bits with "|", so two matching rows give "A|B". Bits without a row
// add nothing, and "none" is returned when no row matched. The caller must keep the returned
// string alive while it uses c_str(), which the temporary in a printf argument does until the call
// ends.
template <size_t N>
std::string bitNames(u32 value, u32 all, const char* allName, const BitName (&names)[N])
{
    // A comparison of numbers, not a mask test: any value at or above all is shown by the single
    // name instead of a list of every bit.
    if (value >= all)
        return allName;
    std::string out;
    for (const BitName& n : names)
        if (value & n.bit)
            out += (out.empty() ? "" : "|") + std::string(n.name);
    return out.empty() ? "none" : out;
}

// One block or private-data field: "name: value", by the field's type.
// Character arrays are shown within their size (a field without a
// terminator stays inside it), texts behind pointers as texts, other
// pointers as addresses (valid in this process only).
template <class T>
void field(FILE* f, const char* name, const T& v)
{
    // The order of the branches matters. Arrays are split off first, and char comes before the
    // integer branches because it is an integral type itself and would otherwise print as a
    // number.
    if constexpr (std::is_array_v<T>) {
        using E = std::remove_cv_t<std::remove_extent_t<T>>;
        constexpr size_t n = std::extent_v<T>;
        if constexpr (std::is_same_v<E, char>) {
            // strnlen stops at the array size, and the precision keeps fprintf from reading on in
            // search of a terminator.
            std::fprintf(f, "  %s: \"%.*s\"\n", name, (int)strnlen(v, n), v);
        } else if constexpr (std::is_same_v<E, u8>) {
            std::fprintf(f, "  %s:", name);
            for (u8 b : v)
                std::fprintf(f, " %02x", b);
            std::fprintf(f, "\n");
        } else {
            // Each element goes back through field under an indexed name, so name becomes name[0],
            // name[1] and so on. An array of arrays ends up as name[1][0], and the element type
            // picks the format.
            for (size_t i = 0; i < n; ++i) {
                std::string element = std::string(name) + "[" + std::to_string(i) + "]";
                field(f, element.c_str(), v[i]);
            }
        }
    } else if constexpr (std::is_same_v<T, char>) {
        // A zero character is shown as a space, so no zero byte gets into the output stream.
        std::fprintf(f, "  %s: '%c'\n", name, v != '\0' ? v : ' ');
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        std::fprintf(f, "  %s: %lld\n", name, (long long)v);
    } else if constexpr (std::is_integral_v<T>) {
        std::fprintf(f, "  %s: %llu\n", name, (unsigned long long)v);
    } else if constexpr (std::is_same_v<std::remove_cv_t<T>, char*>) {
        // Quotes appear only around a real text, which tells a null pointer, printed as (null),
        // from a text with the same letters. Only char* is matched here; a const char* member
        // would fall through and print as an address.
        std::fprintf(f, "  %s: %s%s%s\n", name, v ? "\"" : "", v ? v : "(null)", v ? "\"" : "");
    } else if constexpr (std::is_same_v<T, optMCOverride>) {
        std::fprintf(f, "  %s: class \"%s\", resolved %p\n", name, v.mcName ? v.mcName : "", (const void*)v.mcP);
    } else {
        // A member of a type without a branch stops the build here. Give a new kind of field a
        // branch of its own above this one.
        static_assert(std::is_pointer_v<T>, "a field type the debug print does not know");
        std::fprintf(f, "  %s: %p\n", name, (const void*)v);
    }
}

// The label is the member's own spelling, so renaming a member also changes the printed text.
#define OPT_FIELD(f, record, name) field((f), #name, (record)->name)

// The list is kept by hand: a field added to optionBlock is printed only when it is added here
// too. F is a short local macro, undefined again at the end so that optPrintPrivateData can define
// its own.
void printBlockFields(FILE* f, const optionBlock* b)
{
#define F(name) OPT_FIELD(f, b, name)
    F(commMethod); F(compression); F(compressal); F(dHTRMBufSize); F(dHTRMCheckSum); F(dHTRMHostCmdPause);
    F(dHTRMHostCmd); F(dHTRMTermCmd); F(dHTRMHostTimeout); F(dHTRMLogTerm); F(dHTRMCMLLAPI); F(lanAdapter);
    F(language); F(error_log); F(kx_dir); F(kx_log); F(kx_pw); F(machineName); F(msgMode); F(pipeName);
    F(netbiosName); F(serverbiosName); F(netbiosBufSize); F(netbiosTimeout); F(passwordAccess); F(servqueueName);
    F(lanVaultAcpSupport); F(kztGatewayName); F(kztHostNode); F(replace); F(serverName); F(defaultServerName);
    F(backupServerName); F(archiveServerName); F(migrateServerName); F(followsym); F(archSymLinkAsFile); F(subdir);
    F(plvServerName); F(tcpPortNum); F(shmPortNum); F(tcpServerAddr); F(tcpWindowSize); F(tcpBuffSize);
    F(tcpDebug); F(tcpDelay); F(ipxSocket); F(ipxServerAddress); F(ipxServerNet); F(ipxServerNode);
    F(ipxServerSock0); F(ipxServerSock1); F(ipxBuffSize); F(client_use); F(endTxnWait); F(maxTxnByteLimit);
    F(comfirmFileSize); F(confirmBtwDataVerb); F(maxRetries); F(traceFileName); F(maxTraceLength); F(slowIncr);
    F(doSparseFile); F(displayLogo); F(guiStatistics); F(guiTreeViewAfterBackup); F(afsBackUpMntPnt);
    F(dfsBackUpMntPnt); F(bvtcDefaultCommand); F(mailprog); F(errorprog); F(virtualMachine); F(virutalRootUser);
    F(dotDirCheck); F(MatchAllChar); F(MatchOneChar); F(tapePrompt); F(schedCompleteAction);
    // The password is a secret: its field is named, never shown.
    std::fprintf(f, "  curVerifier: %s\n", kSecretMask);
    F(sym_dest_name); F(partner_LU_name); F(TP_name); F(modeName); F(dCPICBufSize); F(dQRXPartnerLu);
    F(dQRXTpname); F(dQRXCommBufSize); F(dQRXSendBufSize); F(tcpOverSLIP); F(comPort); F(dialMode); F(dteSpeed);
    F(modemType); F(phoneNumber); F(slipDestAddress); F(slipHostAddress); F(slipInterface); F(scheduledRuns);
    F(schedLogRetDays); F(schedLogDisposition); F(errorLogRetDays); F(errorLogDisposition); F(kx_config);
    F(optFileName); F(ViewerBufferSize); F(allLocal); F(date_format); F(time_format); F(number_format);
    F(useEditor); F(maxCmdRetries); F(retryPeriod); F(querySchedPeriod); F(schedLogName); F(schedMode);
    F(tcpClientPortNum); F(tcpClientAddr); F(preScheduleCmd); F(preNScheduleCmd); F(postScheduleCmd);
    F(postNScheduleCmd); F(waitforPreCmd); F(waitforPostCmd); F(blockCmd); F(S_waitforPreCmd);
    F(S_waitforPostCmd); F(S_PreCmd); F(S_PostCmd); F(booksCmd); F(nwWaitOnError); F(nwpwfile);
    F(nwIgnoreCompress); F(PromptOnScroll); F(ScrollLines); F(filterFS); F(ShortOptForm); F(checkThresholds);
    F(reconcileInterval); F(maxThresholdProc); F(maxReconcileProce); F(minRecallDaemons); F(maxRecallDaemons);
    F(migFileExpiration); F(mfsDevFd); F(migfsck); F(kernelMessages); F(restoreMigState); F(overlapRecall);
    F(minMigFileSize); F(skipLanVaulterACP); F(keldFixpack17); F(maxTimeSlice); F(bBackupReg); F(bRunAsService);
    F(bEventLogging); F(bUseUNCNames); F(skipNTPermissions); F(skipNTSecurityCRC); F(bActivateKey);
    F(bClusterNode); F(bBackupEventLog); F(commRestartDuration); F(commRestartInterval); F(NFStimeout);
    F(useExtendedDataVerb); F(LargeCommBufSize); F(recalldSlave); F(stubNotify); F(adminPromptNl); F(fromNode);
    F(fromOwner); F(fastQueryBackup); F(allowWildcardCh); F(e2aObjName); F(useUnicodeFileNames); F(httpPort);
    F(httpsPort); F(remoteAccessClasses);
    F(fileInExList); F(fsnameList); F(domainList); F(dirExList); F(fsExList); F(dfsFileInExList); F(dfsDirExList);
    F(dfsInclExcl); F(fileSpaceList); F(automountList); F(groups); F(users); F(inclExcl); F(errorList);
    F(S_preScheduleCmd); F(S_postScheduleCmd); F(archMC); F(dirMC); F(dirArchMC); F(nwPasswords); F(FSTypes);
    F(regBackupRootDir); F(regSaveRootDir); F(eventBackupRootDir); F(eventRestoreRootDir); F(ownerObject);
#undef F
}

} // namespace

// ---- Server option sets ----

int optAlwaysForceOpt(optionObject*, u16 id)
{
    // A match frees the option from two checks in optApplyServerOption: the administered flag of
    // its keyword row and the test for a local setting.
    for (u16 always : kAlwaysForced)
        if (always == id)
            return 1;
    return 0;
}

// The checks run from the object to the option to its present source, and each has its own return
// code. Nothing is stored until all of them pass; the last line then hands the value to the
// ordinary option validation, whose result is returned.
int optApplyServerOption(optionObject* obj, u16 id, const char* value, u32 forced)
{
    if (!complete(obj))
        return RC_INVALID_PARM;
    // The same mark goes to the validation, so a forced value stays distinguishable from an
    // ordinary server value in the source marks.
    const u8 mark = forced ? OPT_SRC_SRVFRCE : OPT_SRC_SERVER;
    const optSharedOptionEntry* k = optSTGetEntry(obj->shTabP, id);
    if (k == nullptr)
        return OPT_RC_BAD_VALUE;
    const bool always = optAlwaysForceOpt(obj, id) == 1;
    // An option that is neither administered nor on the always list is refused even when the
    // server forces it.
    if (k->administered == 0 && !always)
        return OPT_RC_NOT_ADMINISTERED;
    // Starting from 0 means that an id whose source is not filled in counts as not set locally.
    u8 current = 0;
    optGetSourceEntry(obj, id, &current);
    // One local bit is enough to refuse the value. A forced value and an option on the always list
    // both pass regardless of the local setting.
    if (!forced && !always && (current & kLocalMarks) != 0)
        return OPT_RC_LOCALLY_SET;

    // A null value is treated as an empty one, because neither the trace format nor the string
    // built below may be given a null pointer.
    const char* v = value != nullptr ? value : "";
    if (Trace[TR_CONFIG])
        trPrintf(TR_POS, "validating server option(%s) value(%s)\n", k->keyword, secretRow(obj, id) ? kSecretMask : v);
    // Keyword and value are put back together as one option line, the form optValidateAnyOptionStr
    // takes, so a server value passes the same validation as any other option text.
    std::string text = std::string(k->keyword) + " " + v;
    return optValidateAnyOptionStr(obj, text.c_str(), 1, mark);
}

// ---- Display ----

const char* optSourceMarkWord(u8 mark)
{
    for (const MarkWord& w : kMarkWords)
        if (w.mark == mark)
            return w.word;
    return kMarkMulti;
}

// Works in two stages: the switch serves options with words or defaults of their own, and the rest
// are shown by the type their table row declares. The result is always terminated, and it stays
// empty for an incomplete object, a secret option or a row without a field.
void optDisplayValue(optionObject* obj, u16 id, char* out, size_t outSize)
{
    if (out == nullptr || outSize == 0)
        return;
    // Set before any early return, so a caller that ignores the reason still finds a valid empty
    // text.
    out[0] = '\0';
    if (!complete(obj) || secretRow(obj, id))
        return;
    const optionBlock* b = obj->optionsP;
    auto put = [&](const char* text) { copyText(out, outSize, text); };
    // Treats an empty text like a null one. The cases for groups, users and inclExcl use put
    // instead, so there an empty text stays empty and only null becomes "None".
    auto orNone = [&](const char* text) { put(text != nullptr && text[0] != '\0' ? text : "None"); };
    // A zero character gives an empty result, since it is also the terminator of s.
    auto oneChar = [&](char ch) {
        char s[2] = {ch, '\0'};
        put(s);
    };
    switch (id) {
    case OPT_COMMMETHOD:
        return put(optCommMethodName(b->commMethod));
    case OPT_SCHEDMODE:
        return put(b->schedMode == kSchedPolling ? "Polling" : b->schedMode == kSchedPrompted ? "Prompted" : "???");
    case OPT_PASSWORDACCESS: {
        static const char* const words[] = {"Prompt", "Generate", "Store"};
        // The range test protects the index: 0 to 2 pick a word, and anything else, negative
        // values included, gives "Unknown".
        return put(b->passwordAccess >= 0 && b->passwordAccess <= 2 ? words[b->passwordAccess] : "Unknown");
    }
    case OPT_REPLACE: {
        static const char* const words[] = {"Prompt", "Yes", "No", "All"};
        // The stored values start at 1, hence the subtraction: 1 gives "Prompt" and 4 gives "All",
        // while 0 is out of range and gives "Unknown".
        return put(b->replace >= 1 && b->replace <= 4 ? words[b->replace - 1] : "Unknown");
    }
    case OPT_OPTIONFORMAT:
        return put(b->ShortOptForm == 0 ? "Standard" : b->ShortOptForm == 1 ? "Short" : "Unknown");
    case OPT_VERBOSE:
        return put(b->msgMode == kMsgModeVerbose ? "Verbose" : "Quiet");
    case OPT_NWWAITONERROR:
        return put(b->nwWaitOnError == 1 ? "YES" : "NO");
    case OPT_MATCHALLCHAR:
        return oneChar(b->MatchAllChar);
    case OPT_MATCHONECHAR:
        return oneChar(b->MatchOneChar);
    case OPT_ARCHMC:
        // An unset class name shows as an empty value here, unlike dirMC below, where null is
        // shown as "DEFAULT".
        return put(b->archMC.mcName);
    case OPT_DIRMC:
        return put(b->dirMC.mcName != nullptr ? b->dirMC.mcName : "DEFAULT");
    case OPT_GROUPS:
        return put(b->groups != nullptr ? b->groups : "None");
    case OPT_USERS:
        return put(b->users != nullptr ? b->users : "None");
    case OPT_INCLEXCL:
        return put(b->inclExcl != nullptr ? b->inclExcl : "None");
    case OPT_MAILPROG:
        return orNone(b->mailprog);
    case OPT_ERRORPROG:
        return orNone(b->errorprog);
    default:
        break;
    }
    const OptionTableEntry* row = optGetRow(obj, id);
    // Must come before the offset is used: OPT_NO_FIELD is a marker and not a position in the
    // block.
    if (row == nullptr || row->place.offset == OPT_NO_FIELD)
        return;
    const char* p = reinterpret_cast<const char*>(b) + row->place.offset;
    if (row->place.held == charType) {
        // A one-byte field holds a single character and has no room for a terminator, so it cannot
        // be read as a text.
        if (row->place.bytes == 1)
            return oneChar(*p);
        // strnlen limits the length to the field, so an array filled to its last byte does not
        // lead into the next field.
        return copyText(out, outSize, p, strnlen(p, row->place.bytes));
    }
    if (row->place.held == charPtrType) {
        if (row->place.bytes != sizeof(char*))
            return; // an array of texts (FSTYPES): not part of the dump
        const char* text = nullptr;
        // Copies the pointer itself out of the block; the text it points to is read by put, which
        // accepts null.
        std::memcpy(&text, p, sizeof text);
        return put(text);
    }
    i64 n = 0;
    if (!readNumber(b, row, &n))
        return;
    // A toggle rule is enough to show a plain number field as Yes or No. Only 1 counts as Yes; any
    // other number is No.
    if (row->type == kxBoolType || row->rule == ruleToggle)
        return put(n == 1 ? "Yes" : "No");
    std::snprintf(out, outSize, "%" PRId64, n);
}

// Repeats the checks of optDisplayValue because the value comes from the caller, and a secret
// option must not print even when a text is passed for it.
void optPrintToScreen(optionObject* obj, u16 id, const char* value, u32 longForm)
{
    if (!complete(obj) || secretRow(obj, id))
        return;
    const optSharedOptionEntry* k = firstKeywordRow(id);
    // Lower-casing works in place, so it is done on a copy and the shared keyword table keeps its
    // text.
    char keyword[64];
    copyText(keyword, sizeof keyword, k != nullptr ? k->keyword : kBogus);
    StrLower(keyword);
    const char* v = value != nullptr ? value : "";
    if (!longForm) {
        trPrint("%*s %s\n", OPT_DISPLAY_KEYWORD_WIDTH, keyword, v);
        return;
    }
    u8 mark = 0;
    optGetSourceEntry(obj, id, &mark);
    // The Y or N follows the administered flag of the keyword row alone, so an option that is on
    // the always list but not administered shows N. An id without a keyword row also shows N.
    trPrint("SrvCanOvrRde(%s) Src(0x%.2x=%s) %*s %s\n", k != nullptr && k->administered ? "Y" : "N", (unsigned)mark,
            optSourceMarkWord(mark), OPT_DISPLAY_KEYWORD_WIDTH, keyword, v);
}

void optDisplay(optionObject* obj)
{
    if (!complete(obj))
        return;
    const optionBlock* b = obj->optionsP;
    // longForm starts at 0 and is filled in by beginDump on the next line; first keeps its default
    // of true.
    Dump d{obj, 0};
    int wasOn = beginDump(obj, &d.longForm);
    dumpCommunications(d, b);
    dumpSchedule(d);
    dumpGeneral(d, b);
    dumpLists(d, b);
    dumpRest(d, b);
    // Has to run before endDump, which may switch tracing off again.
    if (d.longForm)
        trQuery();
    endDump(wasOn);
}

// Without a pattern it lists the directory excludes and then the include-exclude entries, both in
// list order. With one it leaves the lists alone and shows how that pattern compiles.
void optDispInclExclList(optionObject* obj, const char* pattern)
{
    if (!complete(obj))
        return;
    const optionBlock* b = obj->optionsP;
    u32 longForm = 0;
    int wasOn = beginDump(obj, &longForm);
    char readable[kReadableSize];
    if (pattern == nullptr || pattern[0] == '\0') {
        trPrint("Mode Function  Pattern (match from top down)\n");
        trPrint("---- --------- -----------------------------\n");
        if (b->dirExList == nullptr)
            trPrint("No exclude directory statements defined.\n");
        for (const OptDirExcl* e = b->dirExList; e != nullptr; e = e->next) {
            // An entry that cannot be made readable gets an error line in its place, and the loop
            // goes on with the next one. The buffer is used only after a return of 0.
            if (mxDisplayPattern(e->compiled, readable, (i32)sizeof readable) == 0)
                trPrint("%s %s %s\n", "Excl", "Directory", readable);
            else
                trPrint("error processing directory exclude statement\n");
        }
        if (b->fileInExList == nullptr)
            trPrint("No include/exclude statements defined.\n");
        for (const OptInclExcl* e = b->fileInExList; e != nullptr; e = e->next) {
            const char* mode = e->type == OPT_IE_INCLUDE ? "Incl" : e->type == OPT_IE_EXCLUDE ? "Excl" : "????";
            if (mxDisplayPattern(e->compiled, readable, (i32)sizeof readable) == 0)
                trPrint("%s %s %s\n", mode, functionWord(e->function), readable);
            else
                trPrint("error processing include/exclude statement\n");
        }
    } else {
        optPrivData* pd = obj->privData;
        // The special characters are set up on first need and kept in the private data. The flag
        // must be raised together with them, since it alone decides whether a later call sets them
        // again.
        if (!pd->gotSpecChars) {
            mxSetSpecialChars(MX_PLATFORM_UNIX, &pd->specialChars);
            pd->gotSpecChars = 1;
        }
        // Upper-casing changes the text in place, so it is done on a copy and the caller's pattern
        // is left as it was.
        std::string upper(pattern);
        StrUpper(upper.data());
        MxPattern compiled[OPT_DISPLAY_COMPILED_MAX];
        u32 used = 0;
        // The size is passed in bytes, not in MxPattern elements. rc carries the first failure,
        // and the display step is skipped when compiling has failed, so compiled is not read half
        // filled.
        int rc = mxCompile(upper.c_str(), compiled, (i32)sizeof compiled, &used, pd->specialChars, MX_COMPILE_PLAIN);
        if (rc == 0)
            rc = mxDisplayPattern(compiled, readable, (i32)sizeof readable);
        if (rc == 0)
            trPrint("compiled pattern: %s\n", readable);
        else
            trPrint("the pattern could not be compiled, rc = %d\n", rc);
    }
    endDump(wasOn);
}

// ---- Debug prints ----

void optPrintTableEntry(FILE* stream, const OptionTableEntry* row)
{
    if (stream == nullptr || row == nullptr)
        return;
    // A row without a field shows offset -1, so the marker value is not mistaken for a real
    // offset.
    std::fprintf(stream, "Option id %u: field offset %d, %u bytes (%s), size %u\n", (unsigned)row->id,
                 row->place.offset == OPT_NO_FIELD ? -1 : (int)row->place.offset, (unsigned)row->place.bytes,
                 optValueTypeName(row->place.held), (unsigned)row->size);
    std::fprintf(stream, "  type %s\n", optValueTypeName(row->type));
    std::fprintf(stream, "  environment 0x%08x %s\n", (unsigned)row->envMask,
                 bitNames(row->envMask, ENV_ANY, "ENV_ANY", kEnvNames).c_str());
    std::fprintf(stream, "  client types 0x%04x %s\n", (unsigned)row->clientMask,
                 bitNames(row->clientMask, CLIENT_ANY, "CLIENT_ANY", kClientNames).c_str());
    std::fprintf(stream, "  valid modes 0x%02x %s\n", (unsigned)row->validMask,
                 bitNames(row->validMask, VALID_ANY, "VALID_ANY", kValidNames).c_str());
    std::fprintf(stream, "  rule %s (%lld, %lld), transform %s, callback %s%s\n", optRuleName(row->rule),
                 (long long)row->p1, (long long)row->p2, optTransformName(row->transform),
                 optCallBackName(row->callback), (row->flags & OPT_ROW_SECRET) ? ", secret" : "");
}

// clitype and the three masks are written by hand to add their names; most other members go
// through field. The checks leave out the option block because nothing in it is read.
void optPrintPrivateData(optionObject* obj, FILE* stream)
{
    if (obj == nullptr || obj->privData == nullptr || stream == nullptr)
        return;
    const optPrivData* pd = obj->privData;
    std::fprintf(stream, "optionObject Private Data: \n");
#define F(name) OPT_FIELD(stream, pd, name)
    std::fprintf(stream, "  clitype: %u (%s)\n", (unsigned)pd->clitype, optClientTypeName(pd->clitype));
    std::fprintf(stream, "  clientType: 0x%04x %s\n", (unsigned)pd->clientType,
                 bitNames(pd->clientType, CLIENT_ANY, "CLIENT_ANY", kClientNames).c_str());
    std::fprintf(stream, "  validMode: 0x%02x %s\n", (unsigned)pd->validMode,
                 bitNames(pd->validMode, VALID_ANY, "VALID_ANY", kValidNames).c_str());
    std::fprintf(stream, "  environment: 0x%08x %s\n", (unsigned)pd->environment,
                 bitNames(pd->environment, ENV_ANY, "ENV_ANY", kEnvNames).c_str());
    F(currentSourceMark); F(optionsAllocated); F(GetAllLocal); F(gotSpecChars); F(hitInclExcl);
    const MxSpecialChars& sc = pd->specialChars;
    // Unset special characters are zero and are shown as a space, for the same reason as in field.
    std::fprintf(stream, "  specialChars: onechar '%c' anychars '%c' dirsep '%c' openclass '%c' range '%c' "
                         "closeclass '%c' literal '%c' maybedir '%c'\n",
                 sc.onechar ? sc.onechar : ' ', sc.anychars ? sc.anychars : ' ', sc.dirsep ? sc.dirsep : ' ',
                 sc.openclass ? sc.openclass : ' ', sc.range ? sc.range : ' ', sc.closeclass ? sc.closeclass : ' ',
                 sc.literal ? sc.literal : ' ', sc.maybedir ? sc.maybedir : ' ');
    F(gotAllLocal); F(LastNotAllLocal); F(refreshLocal); F(rowCount); F(idIndex); F(nodeNameGiven);
    F(preparsedNodename); F(preparsedClusterNode);
#undef F
    // Only ids with a nonzero mark are listed: id 5 with mark 0x02 prints as "5=0x02". Without a
    // mark table the line ends right after the heading.
    std::fprintf(stream, "  sourceMarks (set):");
    if (pd->sourceMarks != nullptr)
        for (u16 id = 0; id < OPT_ID_LIMIT; ++id)
            if (pd->sourceMarks[id] != 0)
                std::fprintf(stream, " %u=0x%02x", (unsigned)id, (unsigned)pd->sourceMarks[id]);
    std::fprintf(stream, "\n");
}

// The block fields come first, where list members appear only as addresses. The include-exclude
// list is then walked and written out entry by entry.
void optPrintOptions(optionObject* obj, FILE* stream)
{
    if (!complete(obj) || stream == nullptr)
        return;
    const optionBlock* b = obj->optionsP;
    std::fprintf(stream, "Client Options: \n");
    printBlockFields(stream, b);
    std::fprintf(stream, "Include-exclude list:\n");
    // Class and pattern may be null in an entry and are replaced by an empty text, because a null
    // pointer for %s is undefined.
    for (const OptInclExcl* e = b->fileInExList; e != nullptr; e = e->next)
        std::fprintf(stream, "  line %u type %u function %u source 0x%02x class \"%s\" pattern \"%s\"\n",
                     (unsigned)e->lineNumber, (unsigned)e->type, (unsigned)e->function, (unsigned)e->sourceMark,
                     e->mcName ? e->mcName : "", e->pattern ? e->pattern : "");
}
