// The QUERY listings of the server's holdings: backup versions and archive
// copies, management classes, restartable restores, schedules, and the
// hidden credits.
//
// A listing the user stops at the scroll prompt always drains the rest of
// the server's reply before it returns, so the session stays usable for the
// next command.
#include "cli/bvcqry.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/bvcmain.h"
#include "cli/bvcmisc.h"
#include "cli/bvcrest.h"
#include "cli/bvcutil.h"
#include "cli/bvtccb.h"
#include "cli/clcparse.h"
#include "cli/schedobj.h"
#include "engine/noqryres.h"
#include "engine/restmisc.h"
#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "filesys/fmparse.h"
#include "protocol/cuobj.h"
#include "protocol/cuqry.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/policy.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/bvtmem.h"
#include "runtime/date.h"
#include "runtime/nlmsg.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/psproc.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// QUERY BACKUP and ARCHIVE.
constexpr u32 MSG_NO_OPERAND = 1079;
constexpr u32 MSG_NOT_THIS_COMMAND = 1081;
constexpr u32 MSG_NO_ARCHIVE_FS = 1083;
constexpr u32 MSG_NO_BACKUP_FS = 1084;
constexpr u32 MSG_NOT_SENT = 1091;
constexpr u32 MSG_NOTHING_FOUND = 1092;
constexpr u32 MSG_NO_PIT = 1093;
constexpr u32 MSG_NEVER_EXPIRES = 11040;
constexpr u32 MSG_LISTING_STOPPING = 11323;
constexpr u32 MSG_LISTING_STOPPED = 11324;
// QUERY MGMTCLASS.
constexpr u32 MSG_NO_CLASS = 1103;
constexpr u32 MSG_YES = 11088;
constexpr u32 MSG_NO = 11089;
constexpr u32 MSG_MC_NAME = 11175;
constexpr u32 MSG_MC_DESC = 11176;
constexpr u32 MSG_MC_GROUPS = 11177;
constexpr u32 MSG_CG_NAME = 11178;
constexpr u32 MSG_CG_BACKUP = 11179;
constexpr u32 MSG_CG_FREQUENCY = 11180;
constexpr u32 MSG_CG_SERIAL_FIRST = 11189; // 11189 to 11192 for serialization 1 to 4
constexpr u32 MSG_CG_MODE_MODIFIED = 11193;
constexpr u32 MSG_CG_MODE_ABSOLUTE = 11194;
constexpr u32 MSG_CG_DEST = 11195;
constexpr u32 MSG_CG_ARCHIVE = 11196;
constexpr u32 MSG_CG_ARCHIVE_FREQUENCY = 11197;
constexpr u32 MSG_CG_RETAIN = 11198;
constexpr u32 MSG_CG_RETAIN_NO_LIMIT = 11199;
constexpr u32 MSG_PS_DOMAIN = 11200;
constexpr u32 MSG_PS_SET = 11201;
constexpr u32 MSG_PS_ACTIVATED = 11202;
constexpr u32 MSG_PS_DEFAULT = 11203;
constexpr u32 MSG_PS_GRACE_BACKUP = 11204;
constexpr u32 MSG_PS_GRACE_ARCHIVE = 11205;
constexpr u32 MSG_NO_LIMIT = 11206;
constexpr u32 MSG_MC_SPACEMGMT = 11207;
constexpr u32 MSG_MC_3050 = 11208;
constexpr u32 MSG_MC_3060 = 11209;
constexpr u32 MSG_MC_3070 = 11210;
constexpr u32 MSG_SPACEMGMT_AUTO = 11211;
constexpr u32 MSG_SPACEMGMT_SELECTIVE = 11212;
constexpr u32 MSG_SPACEMGMT_NONE = 11213;
constexpr u32 MSG_SPACEMGMT_OLD = 11214;
// The four limits of a backup copy group, each shown with its value or with
// the no-limit text: (value message, no-limit message).
constexpr u32 MSG_CG_LIMITS[4][2] = {{11181, 11182}, {11183, 11184}, {11185, 11186}, {11187, 11188}};

// Returned once a message about the refusal has been shown, so a caller has nothing left to
// report. QueryBA and QueryRE return RC_SESSION instead when the session check fails, which keeps
// the two cases apart.
constexpr int RC_REFUSED = -1;
constexpr int RC_SESSION = 1;
// The reader's end of the list.
constexpr int RC_END_OF_LIST = 121;
// The server's "nothing matched" (its abort reason 2).
constexpr int RC_NOTHING_MATCHED = 2;
// The server can restore to a point in time.
constexpr u8 FUNC_POINT_IN_TIME = 6;
// The flag both queries send.
constexpr u8 QRY_FLAG = 2;
// SUBDIR YES.
constexpr i32 SUBDIR_YES = 1;
// The third byte of the attribute block of an object stored through the
// programming interface.
constexpr u8 SOURCE_API = 2;

// ---- Sizes of objects stored through the programming interface ----

// Sizes the programming interface stores when it was not told the size.
constexpr u64 API_SIZE_UNKNOWN_32 = 0xFFFFFFFFull;
// Both all-ones values mean that no size was recorded, so apiSizeText prints UNKNOWN for either. A
// size of exactly 4294967295 bytes therefore reads as UNKNOWN too.
constexpr u64 API_SIZE_UNKNOWN_64 = ~0ull;
// Strict lower bounds of each unit and its divisor, largest first. The
// terabyte divisor is the one the listings have always used.
struct SizeUnit {
    u64 above;
    u64 divisor;
    char letter;
};
// The order matters: apiSizeText takes the first entry whose bound the size exceeds, so a smaller
// unit placed earlier would catch the large sizes as well. The bounds lie far above the divisors,
// which keeps many digits in the number: 99614720 bytes is still shown in B, 99614721 becomes
// 99614 K, and one byte more than 1<<40 becomes 1099511 M rather than 1 of a larger unit.
constexpr SizeUnit kUnits[] = {
    {1ull << 56, 999999999968ull, 'T'},
    {1ull << 46, 1000000000ull, 'G'},
    {1ull << 40, 1000000ull, 'M'},
    {99614720ull, 1000ull, 'K'},
};
constexpr int API_NUMBER_WIDTH = 11;
constexpr int QRY_SIZE_WIDTH = 17;

// "API", the scaled size right-aligned in 11 characters, a blank and the
// unit letter: 17 characters.
std::string apiSizeText(u64 size)
{
    // The text and the blank unit stand unless the size is known, so an unknown size still fills
    // 17 columns: "API", a blank, UNKNOWN padded to 11, a blank and the blank unit.
    char number[32] = "UNKNOWN";
    char unit = ' ';
    if (size != API_SIZE_UNKNOWN_32 && size != API_SIZE_UNKNOWN_64) {
        u64 shown = size;
        unit = 'B';
        for (const SizeUnit& u : kUnits) {
            // The test uses the full size, not the shown one, and the division drops the
            // remainder: 200000000 is not above the T, G or M bounds but is above 99614720, so it
            // becomes 200000 with the letter K. A size that passes no bound keeps its byte count
            // and the letter B.
            if (size > u.above) {
                shown = size / u.divisor;
                unit = u.letter;
                break;
            }
        }
        // A failed conversion must not leave the initial UNKNOWN in place next to a real unit
        // letter, so the number is blanked; the padding keeps the columns after it in line.
        if (itoca64(shown, number, sizeof number) == nullptr)
            number[0] = '\0';
    }
    char out[64];
    std::snprintf(out, sizeof out, "API %*s %c", API_NUMBER_WIDTH, number, unit);
    return out;
}

// The byte count of an ordinary object, right-aligned in the same 17 columns that apiSizeText
// fills, so both kinds of object line up in one listing. If the conversion fails the field is 17
// blanks. The width is a minimum: a longer number widens the row and is not cut.
std::string sizeText(u64 size)
{
    char digits[32];
    if (itoca64(size, digits, sizeof digits) == nullptr)
        digits[0] = '\0';
    char out[64];
    std::snprintf(out, sizeof out, "%*s", QRY_SIZE_WIDTH, digits);
    return out;
}

// Declared apart from its definition because GCC does not accept the attribute after the parameter
// list of a function definition. It lets the compiler check the arguments of the row formats
// against their conversions.
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first call, given no buffer, only measures, and the second writes
// into a string of that length, so long paths are not cut. The first call uses up its argument
// list, which is why a copy is taken beforehand. The size passed is one more than the string's,
// for the terminator that lands on the string's own. A negative or zero length gives an empty
// string.
std::string printed(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0)
        std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

// The class name is both padded and cut to 10 characters, which keeps the state letter and the
// path in fixed columns. File space, hl and ll are joined without separators because hl and ll
// bring their own: "/home", "/docs" and "/a.txt" print as /home/docs/a.txt.
std::string backupRow(const std::string& size, const QryRowFields& f)
{
    return printed("%17s  %10s %-10s  %-10.10s  %c  %s%s%s", size.c_str(), f.date, f.time, f.mgmtClass, f.state, f.fs,
                   f.hl, f.ll);
}

// The expiration and the description come after the path, without widths, because the path varies
// in length and no column could be held behind it.
std::string archiveRow(const std::string& size, const QryRowFields& f)
{
    return printed("%17s  %10s %-10s  %s%s%s %s %s", size.c_str(), f.date, f.time, f.fs, f.hl, f.ll, f.expires,
                   f.description);
}

// The message text as a string, or an empty one when nlMessage fails, so that the result can be
// passed to a %s conversion without a check.
std::string messageText(u32 msg)
{
    char buffer[NL_MSG_BUFFER_SIZE];
    if (nlMessage(msg, buffer) != 0)
        buffer[0] = '\0';
    return buffer;
}

// Strict, so equal dates are not before each other. Used for both ends of the range in
// PrintQryResp, this makes FROMDATE and TODATE inclusive: a version dated exactly on either one is
// listed.
bool before(const nfDate& a, const nfDate& b) { return dateCmp(&a, &b) < 0; }

} // namespace

std::string ScaleFileSizeBa(const QryRowFields& row) { return backupRow(apiSizeText(row.size), row); }

std::string ScaleFileSizeAr(const QryRowFields& row) { return archiveRow(apiSizeText(row.size), row); }

// Expects the query to have been sent, as QueryBA does just before, and takes one version from the
// session in each turn of the loop until the reader reports the end of the list, another result or
// the user stops. Each row's file space comes from spec, not from the reply, so spec must stay
// alive for the whole listing.
int PrintQryResp(FileSpec* spec, u32 kind, i32* lineCount)
{
    const bvtcCB& cb = bvtcCb;
    SessionObject* sess = cb.session;
    PolicyObject* policy = sess->sessGetPolicy(sess);
    const bool backup = kind == BVC_QRY_BACKUP;
    // Fetched once, before the loop, because the expires field of a row may point into it; the
    // string has to outlive every row that uses it.
    const std::string never = messageText(MSG_NEVER_EXPIRES);
    for (;;) {
        u32 fsID = 0;
        // Declared inside the loop so that each version starts from empty buffers and zeroed
        // attributes and cannot show a value left over from the version before.
        char hl[CU_HL_SIZE] = "", ll[CU_LL_SIZE] = "", desc[BVTC_DESCRIPTION_SIZE] = "";
        attrib attr{};
        ServerAttrib sattr{};
        int rc = backup ? cuGetBackQryResp(sess, &fsID, hl, sizeof hl, ll, sizeof ll, &attr, &sattr)
                        : cuGetArchQryResp(sess, &fsID, hl, sizeof hl, ll, sizeof ll, &attr, &sattr, desc, sizeof desc);
        if (rc == RC_END_OF_LIST)
            return 0;
        if (rc != 0)
            return rc;
        // The server leaves the backup query's date range to the client.
        if (backup && ((cb.fromDateGiven && before(sattr.insDate, cb.fromDate)) ||
                       (cb.toDateGiven && before(cb.toDate, sattr.insDate))))
            continue;
        char date[DATE_TEXT_SIZE] = "", time[DATE_TEXT_SIZE] = "";
        dateFmt(&sattr.insDate, date, time);
        // The fields are pointers into this turn's buffers, not copies, so the row text must be
        // built before the turn ends. The fields of the other kind of listing stay null, and the
        // row function chosen below does not read them.
        QryRowFields f{};
        f.size = attr.size;
        f.date = date;
        f.time = time;
        f.fs = spec->fs != nullptr ? spec->fs : "";
        f.hl = hl;
        f.ll = ll;
        f.description = desc;
        std::string row;
        const bool api = attr.source == SOURCE_API;
        if (backup) {
            // The reply carries the management class as a number, and the policy turns it into a
            // name. Without a policy, or for a class it cannot name, the column is left blank and
            // the version is still listed.
            const char* mc = policy != nullptr ? policy->psqGetMCName(policy, attr.classId, 1) : nullptr;
            f.mgmtClass = mc != nullptr ? mc : "";
            f.state = sattr.state == SA_STATE_ACTIVE ? 'A' : 'I';
            row = api ? ScaleFileSizeBa(f) : backupRow(sizeText(attr.size), f);
        } else {
            // The expires field may point at this buffer, so the row has to be built inside this
            // block, before the buffer goes out of scope.
            char expires[DATE_TEXT_SIZE] = "";
            dateFmt(&sattr.expDate, expires, nullptr);
            // An expiration year equal to DATE_YEAR_PLUS_INFINITE marks a copy that does not
            // expire; the text is shown instead of the date. QueryBA uses the same year as the
            // open upper end of its date ranges.
            f.expires = dateGetYear(&sattr.expDate) == DATE_YEAR_PLUS_INFINITE ? never.c_str() : expires;
            row = api ? ScaleFileSizeAr(f) : archiveRow(sizeText(attr.size), f);
        }
        // BVC_DISPLAY_EMPTY does not end the listing; any other nonzero result does. The rest of
        // the reply is flushed between the two messages, because that can take a while and replies
        // left unread would be taken for the answer to the next command.
        if (int shown = BvcDisplayResp(row.c_str(), kind, lineCount); shown != 0 && shown != BVC_DISPLAY_EMPTY) {
            nlprintf(MSG_LISTING_STOPPING);
            cuFlushServerStream(sess);
            nlprintf(MSG_LISTING_STOPPED);
            return shown;
        }
    }
}

// Runs every check that needs no query first, then opens a transaction, sends the query for the
// given kind and hands the replies to PrintQryResp. An empty result and a listing the user stopped
// both count as success and return 0; a failed session check returns RC_SESSION, and the other
// failures return RC_REFUSED.
int QueryBA(u32 kind)
{
    bvtcCB& cb = bvtcCb;
    SessionObject* sess = cb.session;
    // Operand 0 is the subcommand word, operand 1 the file specification.
    if (cb.operandCount < 2 || cb.operands == nullptr || cb.operands[1] == nullptr) {
        nlfprintf(stderr, MSG_NO_OPERAND);
        return RC_REFUSED;
    }
    if (int rc = CheckSession(sess, 1)) {
        ProcessError2(rc, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return RC_SESSION;
    }
    const bool backup = kind == BVC_QRY_BACKUP;
    // Tested for both kinds, although the date itself is passed on just by the backup query below.
    // Refusing here keeps a server without the function from being sent a date it does not
    // support.
    if (cb.pitDateGiven && !sess->sessTestFuncMap(sess, FUNC_POINT_IN_TIME)) {
        nlfprintf(stderr, MSG_NO_PIT);
        return RC_REFUSED;
    }
    const char* operand = cb.operands[1];
    const char* node = sess->sessGetString(sess, SESS_ACCESS_NODE);
    const char* owner = sess->sessGetString(sess, SESS_ACCESS_OWNER);
    char fsName[FM_FS_NAME_OUT_SIZE] = "";
    FileSpec* spec = parseRestOperand(operand, node, fsName, cb.corrSTable, sess);
    if (spec == nullptr) {
        nlfprintf(stderr, MSG_NOT_THIS_COMMAND, operand);
        return RC_REFUSED;
    }
    // Frees the specification on every return below, including those after the listing, which
    // still reads its file space. It is set up after the null check, so it holds a real
    // specification.
    struct SpecGuard {
        FileSpec* s;
        ~SpecGuard() { fmDeleteFileSpec(s); }
    } guard{spec};
    if (spec->fsID == 0) {
        nlfprintf(stderr, backup ? MSG_NO_BACKUP_FS : MSG_NO_ARCHIVE_FS, operand);
        return RC_REFUSED;
    }
    // FILESONLY is tested first and wins if both flags are set; with neither, files and
    // directories are both asked for.
    u8 objType = cb.filesOnly ? CU_OBJ_FILE : cb.dirsOnly ? CU_OBJ_DIR : CU_OBJ_ANY;
    optionBlock* opts = optGetOptionP(optionObjectP);
    // SUBDIR YES is expressed through the directory pattern: the any-match text is appended to the
    // directory part, so that directories below it match too. With no directory part the pattern
    // is the any-match text alone.
    if (opts != nullptr && opts->subdir == SUBDIR_YES) {
        std::string hl = spec->hl != nullptr ? spec->hl : "";
        hl += gStrOSAnyMatch;
        fmSetPathName(spec, hl.c_str());
    }
    int rc = cuBeginTxn(sess);
    if (rc == 0) {
        if (backup) {
            // The INACTIVE option widens the query rather than switching it: active versions are
            // still returned, and the state column tells them apart.
            u8 state = cb.inactive ? CU_STATE_ANY : CU_STATE_ACTIVE;
            rc = cuBackQry(sess, node, spec, objType, 0, 0, owner, state, QRY_FLAG,
                           cb.pitDateGiven ? &cb.pitDate : nullptr);
        } else {
            // An all-zero date and the plus-infinite year stand for the open ends of a range.
            // Unlike the backup query, this one sends FROMDATE and TODATE to the server, so
            // PrintQryResp does no date filtering for archive copies. The second pair of dates is
            // passed fully open.
            nfDate minus{}, plus{};
            dateSetYear(&plus, DATE_YEAR_PLUS_INFINITE);
            const char* description = cb.description[0] != '\0' ? cb.description : gStrOSAnyMatch;
            rc = cuArchQry(sess, node, spec, objType, 0, 0, owner, QRY_FLAG, cb.fromDateGiven ? &cb.fromDate : &minus,
                           cb.toDateGiven ? &cb.toDate : &plus, &minus, &plus, description);
        }
    }
    if (rc != 0) {
        nlfprintf(stderr, MSG_NOT_SENT);
        return RC_REFUSED;
    }
    i32 lines = 0;
    rc = PrintQryResp(spec, kind, &lines);
    // Two nonzero results are not errors: nothing matched, which falls through to the line count
    // below, and a stop by the user, who has already seen the messages from PrintQryResp.
    if (rc != 0 && rc != RC_NOTHING_MATCHED && rc != BVC_DISPLAY_STOPPED) {
        ProcessError2(rc, sess, fsName, nullptr, nullptr, 0, TR_POS);
        return RC_REFUSED;
    }
    // Judged by the lines shown and not by the result code, so it also covers a reply whose
    // versions were all left out by the date range.
    if (lines == 0)
        nlfprintf(stderr, MSG_NOTHING_FOUND);
    return 0;
}

// Prints one management class; without DETAIL only its name and description. A null class, as from
// a failed lookup in QueryMC, gives a message and RC_REFUSED, which also ends QueryMC's loop. Null
// strings are replaced before printing.
int DisplayMC(MgmtClass* mc)
{
    if (mc == nullptr) {
        nlfprintf(stderr, MSG_NO_CLASS, "");
        return RC_REFUSED;
    }
    nlprintf(MSG_MC_NAME, mc->name != nullptr ? mc->name : "");
    nlprintf(MSG_MC_DESC, mc->description != nullptr ? mc->description : "");
    if (!bvtcCb.detail)
        return 0;
    // Any value other than the three named ones falls to the last text, so a new technique needs
    // its own case here or it is shown as MSG_SPACEMGMT_OLD.
    u32 technique = mc->spaceMgmt == MC_SPACEMGMT_AUTO        ? MSG_SPACEMGMT_AUTO
                    : mc->spaceMgmt == MC_SPACEMGMT_SELECTIVE ? MSG_SPACEMGMT_SELECTIVE
                    : mc->spaceMgmt == MC_SPACEMGMT_NONE      ? MSG_SPACEMGMT_NONE
                                                              : MSG_SPACEMGMT_OLD;
    nlprintf(MSG_MC_SPACEMGMT, messageText(technique).c_str());
    nlprintf(MSG_MC_3050, (int)mc->v3050);
    nlprintf(MSG_MC_3060, messageText(mc->flag3060 ? MSG_YES : MSG_NO).c_str());
    nlprintf(MSG_MC_3070, mc->text3070 != nullptr ? mc->text3070 : "<NULL>");
    const std::string noLimit = messageText(MSG_NO_LIMIT);
    nlprintf(MSG_MC_GROUPS);
    // Shared by backup and archive groups. The serialization messages are consecutive, so the
    // offset from CG_SERIAL_STATIC picks one: an offset of 2 gives 11191. The range check keeps an
    // unexpected value from picking an unrelated message; such a value, like an unknown mode,
    // prints no line.
    auto serialAndMode = [](u8 serialization, u8 mode) {
        if (serialization >= CG_SERIAL_STATIC && serialization <= CG_SERIAL_STATIC + 3)
            nlprintf(MSG_CG_SERIAL_FIRST + (serialization - CG_SERIAL_STATIC));
        if (mode == CG_MODE_MODIFIED)
            nlprintf(MSG_CG_MODE_MODIFIED);
        else if (mode == CG_MODE_ABSOLUTE)
            nlprintf(MSG_CG_MODE_ABSOLUTE);
    };
    for (BackupCopyGroup* g = mc->backupGroup; g != nullptr; g = g->next) {
        nlprintf(MSG_CG_NAME, g->name != nullptr ? g->name : "");
        nlprintf(MSG_CG_BACKUP);
        nlprintf(MSG_CG_FREQUENCY, (int)g->v4030);
        // The order must match the rows of MSG_CG_LIMITS, since the index selects both: the third
        // limit, v4060, prints message 11185 with its value or 11186 with the no-limit text.
        const u16 limits[4] = {g->v4040, g->v4050, g->v4060, g->v4070};
        for (int i = 0; i < 4; ++i) {
            if (limits[i] == CG_NO_LIMIT)
                nlprintf(MSG_CG_LIMITS[i][1], noLimit.c_str());
            else
                nlprintf(MSG_CG_LIMITS[i][0], (int)limits[i]);
        }
        serialAndMode(g->serialization, g->mode);
        nlprintf(MSG_CG_DEST, g->destination != nullptr ? g->destination : "");
    }
    for (ArchiveCopyGroup* g = mc->archiveGroup; g != nullptr; g = g->next) {
        nlprintf(MSG_CG_NAME, g->name != nullptr ? g->name : "");
        nlprintf(MSG_CG_ARCHIVE);
        nlprintf(MSG_CG_ARCHIVE_FREQUENCY);
        if (g->v4080 == CG_NO_LIMIT)
            nlprintf(MSG_CG_RETAIN_NO_LIMIT, noLimit.c_str());
        else
            nlprintf(MSG_CG_RETAIN, (int)g->v4080);
        serialAndMode(g->serialization, g->mode);
        nlprintf(MSG_CG_DEST, g->destination != nullptr ? g->destination : "");
    }
    return 0;
}

// Shows the active policy set's header and then each management class by name. A failed session
// check returns its own code here, not RC_SESSION as in QueryBA.
int QueryMC()
{
    SessionObject* sess = bvtcCb.session;
    if (int rc = CheckSession(sess, 1)) {
        ProcessError2(rc, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return rc;
    }
    PolicyObject* policy = sess->sessGetPolicy(sess);
    // The header is optional: with no policy set to show, its lines are skipped and the class list
    // below is still tried.
    PolicySet* set = policy != nullptr ? policy->psqGetPolHdr(policy, 1) : nullptr;
    if (set != nullptr) {
        char date[DATE_TEXT_SIZE] = "", time[DATE_TEXT_SIZE] = "";
        dateFmt(&set->activated, date, time);
        nlprintf(MSG_PS_DOMAIN, set->domainName != nullptr ? set->domainName : "");
        nlprintf(MSG_PS_SET, set->setName != nullptr ? set->setName : "");
        nlprintf(MSG_PS_ACTIVATED, date, time);
        nlprintf(MSG_PS_DEFAULT, set->defaultName != nullptr ? set->defaultName : "");
        nlprintf(MSG_PS_GRACE_BACKUP, (int)set->grace2070);
        nlprintf(MSG_PS_GRACE_ARCHIVE, (int)set->grace2080);
    }
    char** names = policy != nullptr ? policy->psqGetMCList(policy, 1) : nullptr;
    if (names == nullptr)
        return RC_NO_MEMORY;
    int rc = 0;
    // The list ends with a null pointer. The first class that fails stops the loop and its result
    // is returned. The array belongs to this function, so no return may be placed between here and
    // the free below.
    for (char** n = names; *n != nullptr && rc == 0; ++n)
        rc = DisplayMC(policy->psqGetMC(policy, *n, 1));
    bvtFree(names, TR_POS);
    return rc;
}

// Fetches the restartable restores and prints them. The list is made and deleted here on both
// outcomes; when BvcGetRestartList finds none it has printed its message already, and its nonzero
// code skips the printing and is returned.
int QueryRE()
{
    SessionObject* sess = bvtcCb.session;
    if (int rc = CheckSession(sess, 1)) {
        ProcessError2(rc, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return RC_SESSION;
    }
    RestartList* list = new_RestartList();
    if (list == nullptr)
        return RC_NO_MEMORY;
    int rc = BvcGetRestartList(sess, list);
    if (rc == 0) {
        rc = BvcPrintRestQryResp(list);
    }
    delete_RestartList(list);
    return rc;
}

int QuerySched()
{
    SessionObject* sess = bvtcCb.session;
    if (int rc = QuerySchedules(sess)) {
        ProcessError2(rc, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return 1;
    }
    return 0;
}

namespace {

// The credits of the hidden subcommand: the parts of the program, none of
// its makers.
const char* const kCredits[] = {
    "                 The backup-archive client",
    "",
    "            was built, piece by piece, from its:",
    "",
    "                      session layer",
    "                  verbs and their readers",
    "              backup and restore engines",
    "                file-space tables and rules",
    "                  the command-line client",
    "                  and the storage stand-in",
    "",
    "                Thank you for using it.",
    "",
    "",
};

// Milliseconds between two lines, and the step of '+' and '-'.
constexpr int CREDITS_DELAY_DEFAULT = 400;
// Used both as the change made by one key press and as the length of one wait between two looks at
// the keyboard.
constexpr int CREDITS_DELAY_STEP = 100;
// Must stay above zero: with a delay of 0 the waiting loop would not run, no key would be looked
// for, and the endless scrolling could not be stopped.
constexpr int CREDITS_DELAY_MIN = 100;
constexpr int CREDITS_DELAY_MAX = 2000;

// Both ends must be terminals and this process group must own the terminal. A background job that
// reads from its terminal is normally stopped by the system, so it must not get as far as waiting
// for keys.
bool foregroundTerminal()
{
    return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
}

} // namespace

int QueryDevelopers()
{
    // Without a terminal in the foreground no key can end the scrolling:
    // the text once.
    if (!foregroundTerminal()) {
        for (const char* line : kCredits)
            std::printf("%s\n", line);
        std::fflush(stdout);
        return 0;
    }
    int delay = CREDITS_DELAY_DEFAULT;
    // Has no end condition: the index wraps from the last line to the first, and a key other than
    // '+' and '-' is the way out.
    for (size_t i = 0;; i = (i + 1) % (sizeof kCredits / sizeof kCredits[0])) {
        std::printf("%s\n", kCredits[i]);
        std::fflush(stdout);
        // Wait in short steps, looking for a key after each.
        for (int waited = 0; waited < delay; waited += CREDITS_DELAY_STEP) {
            char key = 0;
            if (psKeyhit(&key)) {
                // The signs refer to speed, not to the delay: '+' shortens the wait and '-'
                // lengthens it, each kept within the limits.
                if (key == '+')
                    delay = std::max(CREDITS_DELAY_MIN, delay - CREDITS_DELAY_STEP);
                else if (key == '-')
                    delay = std::min(CREDITS_DELAY_MAX, delay + CREDITS_DELAY_STEP);
                else
                    return 0;
            }
            // With no descriptors to watch, poll is just a sleep in milliseconds.
            poll(nullptr, 0, CREDITS_DELAY_STEP);
        }
    }
}
