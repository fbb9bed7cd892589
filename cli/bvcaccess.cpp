// Access rules: their listing (QUERY ACCESS), their numbered listing with
// the deletion prompt (DELETE ACCESS) and SET ACCESS.
//
// DELETE ACCESS reads its reply line whole: a line longer than the prompt
// takes deletes nothing, and its rest is read and dropped, so that it can
// never stand as the next command.
#include "cli/bvcmisc.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/bvcmain.h"
#include "cli/bvcutil.h"
#include "cli/bvtccb.h"
#include "cli/clcutil.h"
#include "filesys/buaccess.h"
#include "filesys/ctable.h"
#include "filesys/fmfspec.h"
#include "protocol/cufs.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/bvtmem.h"
#include "runtime/nlmsg.h"
#include "runtime/nls.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// Messages.
constexpr u32 MSG_KIND_BACKUP = 11013;
constexpr u32 MSG_KIND_ARCHIVE = 11014;
constexpr u32 MSG_DELETE_PROMPT = 11319;
constexpr u32 MSG_STOPPING = 11323;
constexpr u32 MSG_STOPPED = 11324;
constexpr u32 MSG_STOPPED_BY_USER = 1074;
constexpr u32 MSG_NO_FS_ARCHIVE = 1083;
constexpr u32 MSG_NO_FS_BACKUP = 1084;
constexpr u32 MSG_QUERY_FAILED = 1091;
constexpr u32 MSG_NO_MATCH_ARCHIVE = 1099;
constexpr u32 MSG_NO_MATCH_BACKUP = 1100;
constexpr u32 MSG_END_OF_INPUT = 1116;
constexpr u32 MSG_RULE_REFUSED = 1132;
constexpr u32 MSG_NOT_A_RULE = 1137;
constexpr u32 MSG_BAD_RULE = 1140;
constexpr u32 MSG_COMPLETED = 1148;

// Display kinds of the two listings.
constexpr u32 KIND_QUERY = 2;
constexpr u32 KIND_DELETE = 4;

// The longest reply line of the deletion prompt, in bytes without the newline.
constexpr u32 REPLY_LINE_MAX = 127;
// The rule-number array starts with room for this many and grows by as many.
constexpr u32 RULES_STEP = 100;
// The server's reason of a refused rule that SET ACCESS reports with 1132.
constexpr int RC_RULE_REFUSED = 28;
// Blank-padded widths of the node and owner columns.
constexpr int NAME_COLUMN = 10;

const char* text(const char* s) { return s != nullptr ? s : ""; }

std::string message(u32 msg)
{
    char buffer[NL_MSG_BUFFER_SIZE];
    if (nlsprintf(buffer, msg) < 0)
        buffer[0] = '\0';
    return buffer;
}

// The object name a rule shows: the file space of its number in the table,
// then the high-level and the low-level part, joined as every full name is
// (fmGetFullName), with three forms of their own (see below). The spec's
// file space and high-level part are changed to what is shown.
std::string ruleName(CorrSTable* table, FileSpec* spec)
{
    const std::string any = gStrOSAnyMatch;
    const std::string hl = text(spec->hl), ll = text(spec->ll);
    // A rule for everything: no file space, hl "*" and ll "/*".
    if (spec->fsID == 0 && hl == any && ll == spec->dirDelimiterStr + any)
        return any;
    std::string fsName;
    if (spec->fsID != 0 && table != nullptr)
        if (CorrSEntry* e = table->ctFindItem(table, spec->fsID, nullptr))
            fsName = text(table->ctGetFilespaceName(table, e));
    // A high-level part of only the pattern is not shown; nor is the root
    // "/" before a low-level part that brings its own delimiter (or none).
    bool rootOnly = hl == spec->dirDelimiterStr && (ll.empty() || ll[0] == spec->dirDelimiter);
    if (fmSetFileSpace(spec, fsName.c_str()) != 0 || fmSetPathName(spec, hl == any || rootOnly ? "" : hl.c_str()) != 0)
        return fsName + hl + ll;
    return text(fmGetFullName(spec));
}

// One listing row: the position in delete mode, kind, node, owner, name.
std::string ruleRow(u32 mode, u32 position, u8 kind, const char* node, const char* owner, const std::string& name)
{
    std::string kindText = message(kind == CU_ACCESS_BACKUP ? MSG_KIND_BACKUP : MSG_KIND_ARCHIVE);
    const char* shownOwner = owner[0] != '\0' ? owner : "root";
    // Room for the position, the kind text and both names (each at most
    // CU_AUTH_NAME_SIZE bytes) with their padding.
    char head[NL_MSG_BUFFER_SIZE + 2 * CU_AUTH_NAME_SIZE + 32];
    int used = mode == 1 ? std::snprintf(head, sizeof head, "%3u   ", (unsigned)position) : 0;
    std::snprintf(head + used, sizeof head - (size_t)used, "%-8s %-*s  %-*s  ", kindText.c_str(), NAME_COLUMN, node,
                  NAME_COLUMN, shownOwner);
    return head + name;
}

// Keeps a shown rule's number, growing the array by RULES_STEP when full.
int keepRule(u32** ids, u32* count, u32* room, u32 id)
{
    if (*count == *room) {
        auto* grown = static_cast<u32*>(BVT_REALLOC(*ids, (size_t)(*room + RULES_STEP) * sizeof(u32)));
        if (grown == nullptr)
            return RC_NO_MEMORY;
        *ids = grown;
        *room += RULES_STEP;
    }
    (*ids)[(*count)++] = id;
    return 0;
}

// The deletion prompt over the count shown rules: 0 after the last
// deletion, 121 when none was made, a failed deletion's code.
int deleteChosen(SessionObject* sess, const u32* ids, u32 count)
{
    nlprintf(MSG_DELETE_PROMPT);
    std::fflush(stdout);
    char line[REPLY_LINE_MAX + 1];
    bool cut = false;
    if (ReadAnswer(line, REPLY_LINE_MAX, REPLY_LINE_MAX, &cut) != 0) {
        nlprintf(MSG_END_OF_INPUT);
        return RC_FINISHED;
    }
    // A longer line was cut: its numbers cannot be trusted (a cut may have
    // split one into another rule's number).
    if (cut) {
        nlprintf(MSG_NOT_A_RULE, line);
        return RC_FINISHED;
    }
    int rc = RC_FINISHED;
    for (char* save = nullptr, *token = strtok_r(line, " ,\t\n", &save); token != nullptr;
         token = strtok_r(nullptr, " ,\t\n", &save)) {
        if (token[0] == 'Q' || token[0] == 'q') {
            nlprintf(MSG_STOPPED_BY_USER);
            break;
        }
        i32 n = 0;
        if (Num2Int(token, &n) != 0 || n < 1 || (u32)n > count) {
            nlprintf(MSG_NOT_A_RULE, token);
            continue;
        }
        if ((rc = cuAuthDel(sess, ids[n - 1])) != 0)
            return rc;
    }
    return rc;
}

} // namespace

int isADirectory(const char* text, const FileSpec* spec)
{
    if (text == nullptr || text[0] == '\0' || spec == nullptr)
        return 0;
    NlsInfoObject* nls = nlsInfo();
    const char* last = text;
    for (const char* p = text; *p != '\0'; p = nls->CharAdv(p))
        last = p;
    return last[0] == spec->dirDelimiter && last[1] == '\0' ? 1 : 0;
}

int PrintAccessExit(int rc, u16 line, u32 mode, u32* ids, FileSpec* spec)
{
    if (Trace[TR_GENERAL])
        trPrintf(TR_POS, "PrintAccess: mode %u ends with rc %d (line %u).\n", (unsigned)mode, rc, (unsigned)line);
    if (rc == 0 || rc == BVC_DISPLAY_STOPPED)
        nlprintf(MSG_COMPLETED, mode == 1 ? "Delete Access" : "Query Access");
    else
        ProcessError2(rc, bvtcCb.session, nullptr, nullptr, nullptr, 0, TR_POS);
    if (ids != nullptr)
        BVT_FREE(ids);
    fmDeleteFileSpec(spec);
    return rc;
}

int PrintAccess(u32 mode)
{
    bvtcCB& cb = bvtcCb;
    SessionObject* sess = cb.session;
    CorrSTable* table = cb.corrSTable;
    if (int rc = CheckSession(sess, 0))
        return PrintAccessExit(rc, __LINE__, mode, nullptr, nullptr);
    ctTempSetFromNode(table, sess, sess->sessGetString(sess, SESS_ACCESS_NODE));
    if (int rc = table->ctGetTable(table))
        return PrintAccessExit(rc, __LINE__, mode, nullptr, nullptr);

    u32 room = mode == 1 ? RULES_STEP : 0, count = 0;
    u32* ids = mode == 1 ? static_cast<u32*>(BVT_MALLOC(room * sizeof(u32))) : nullptr;
    FileSpec* spec = fmNewFileSpec("", "", "");
    if (spec == nullptr || (mode == 1 && ids == nullptr))
        return PrintAccessExit(RC_NO_MEMORY, __LINE__, mode, ids, spec);
    if (int rc = cuAuthQry(sess))
        return PrintAccessExit(rc, __LINE__, mode, ids, spec);

    i32 lines = 0;
    u32 shown = 0;
    u32 id = 0;
    u8 kind = 0;
    char node[CU_AUTH_NAME_SIZE], owner[CU_AUTH_NAME_SIZE];
    int rc = 0;
    while ((rc = cuGetAuthQryResp(sess, &id, &kind, node, owner, spec)) == 0) {
        ++shown;
        if (mode == 1 && (rc = keepRule(&ids, &count, &room, id)) != 0) {
            cuFlushServerStream(sess);
            return PrintAccessExit(rc, __LINE__, mode, ids, spec);
        }
        std::string row = ruleRow(mode, shown, kind, node, owner, ruleName(table, spec));
        if (BvcDisplayResp(row.c_str(), mode == 1 ? KIND_DELETE : KIND_QUERY, &lines) != 0) {
            nlprintf(MSG_STOPPING);
            cuFlushServerStream(sess);
            nlprintf(MSG_STOPPED);
            rc = BVC_DISPLAY_STOPPED;
            break;
        }
    }
    // The end of the list; nothing matched is an empty list.
    if (rc == RC_FINISHED || rc == RC_ABORT_NO_MATCH)
        rc = 0;
    else if (rc == RC_NO_MEMORY)
        cuFlushServerStream(sess); // the rest of the list, so the session stays in step
    std::fputc('\n', stdout);
    if (rc != 0 || mode == 0)
        return PrintAccessExit(rc, __LINE__, mode, ids, spec);

    // Delete mode: nothing listed leaves nothing to choose from.
    if (count == 0)
        return PrintAccessExit(RC_FINISHED, __LINE__, mode, ids, spec);
    return PrintAccessExit(deleteChosen(sess, ids, count), __LINE__, mode, ids, spec);
}

int SetAccess()
{
    bvtcCB& cb = bvtcCb;
    SessionObject* sess = cb.session;
    if (int rc = CheckSession(sess, 1))
        return rc;
    if (cb.operandCount < 4) {
        nlprintf(MSG_BAD_RULE);
        return 1;
    }
    // The kind: any abbreviation of BACKUP or ARCHIVE.
    std::string word = cb.operands[1];
    StrUpper(word.data());
    u8 kind = 0;
    if (!word.empty() && std::strncmp("BACKUP", word.c_str(), word.size()) == 0 && word.size() <= 6)
        kind = CU_ACCESS_BACKUP;
    else if (!word.empty() && std::strncmp("ARCHIVE", word.c_str(), word.size()) == 0 && word.size() <= 7)
        kind = CU_ACCESS_ARCHIVE;
    if (kind == 0) {
        nlprintf(MSG_BAD_RULE);
        return 1;
    }
    const bool backup = kind == CU_ACCESS_BACKUP;
    const char* operand = cb.operands[2];
    const char* node = cb.operands[3];
    // Without a user the rule covers every user; "root" goes as the empty user.
    const char* user = cb.operandCount > 4 ? cb.operands[4] : gStrOSAnyMatch;
    if (std::strcmp(user, "root") == 0)
        user = "";

    FileSpec* spec = nullptr;
    int rc = 0;
    switch (buValidateAccess(sess, kind, &spec, cb.corrSTable, operand)) {
    case BU_ACCESS_VALID:
        break;
    case BU_ACCESS_NO_FILESPACE:
        nlfprintf(stderr, backup ? MSG_NO_FS_BACKUP : MSG_NO_FS_ARCHIVE, operand);
        rc = 1;
        break;
    case BU_ACCESS_NO_MATCH: {
        // The file space, high-level and low-level parts, joined as every full name is.
        std::string name = spec != nullptr ? text(fmGetFullName(spec)) : operand;
        u32 msg = isADirectory(operand, spec) ? (backup ? MSG_NO_FS_BACKUP : MSG_NO_FS_ARCHIVE)
                                              : (backup ? MSG_NO_MATCH_BACKUP : MSG_NO_MATCH_ARCHIVE);
        nlfprintf(stderr, msg, name.c_str());
        rc = 1;
        break;
    }
    case BU_ACCESS_QUERY_FAILED:
        nlfprintf(stderr, MSG_QUERY_FAILED);
        rc = 1;
        break;
    default:
        nlfprintf(stderr, MSG_BAD_RULE);
        rc = 1;
        break;
    }
    if (rc == 0) {
        rc = cuAuthDef(sess, kind, node, user, spec);
        if (rc == RC_RULE_REFUSED) {
            nlprintf(MSG_RULE_REFUSED, backup ? "Backup" : "Archive", node);
            rc = 1;
        } else if (rc == 0) {
            nlprintf(MSG_COMPLETED, "Set Access");
        }
    }
    fmDeleteFileSpec(spec);
    return rc;
}
