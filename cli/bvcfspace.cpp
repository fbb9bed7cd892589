// The file-space table of QUERY FILESPACE and DELETE FILESPACE, which pages
// itself, and CANCEL RESTORE. The table is the server's list of the access
// node's file spaces, loaded into the control block's CorrSTable for the
// command; nothing here keeps it past the command.
#include "cli/bvcmisc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/bvcmain.h"
#include "cli/bvcrest.h"
#include "cli/bvcutil.h"
#include "cli/bvtccb.h"
#include "cli/clcutil.h"
#include "engine/noqryres.h"
#include "engine/restmisc.h"
#include "filesys/ctable.h"
#include "protocol/cuverb.h"
#include "protocol/cufs.h"
#include "protocol/curst.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/bvtmem.h"
#include "runtime/date.h"
#include "runtime/nlmsg.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"

namespace {

// Messages.
constexpr u32 MSG_TABLE_HEADER = 11002;
constexpr u32 MSG_TABLE_RULE = 11003;
constexpr u32 MSG_DELETE_WHICH = 11004;   // reply letters: quit, a number
constexpr u32 MSG_DELETE_CONFIRM = 11317; // the file space's name
constexpr u32 MSG_NO_FILESPACES = 11318;  // the node's name
constexpr u32 MSG_NOT_LISTED = 1118;
constexpr u32 MSG_DELETING = 1119;
constexpr u32 MSG_NOT_DELETED = 1120;
constexpr u32 MSG_DELETED = 1121;
constexpr u32 MSG_IN_USE = 1122;          // server reason 20
constexpr u32 MSG_NOT_AUTHORIZED = 1126;  // server reason 27
constexpr u32 MSG_NO_PASSWORD_FILE = 1507;

// Results.
constexpr int RC_NO_ENTRIES = 124;        // PrintFilespaceTable without an entry array
constexpr int RC_TABLE_FAILED = -1;
constexpr int RC_FS_IN_USE = 20;
constexpr int RC_FS_NOT_AUTHORIZED = 27;

// The quit reply of prompt 11004, and of the scroll prompt 11320.
constexpr int REPLY_QUIT = 1;
constexpr int REPLY_NO_MORE_PROMPTS = 2;

template <typename... Args>
std::string printed(const char* format, Args... args)
{
    int n = std::snprintf(nullptr, 0, format, args...);
    if (n <= 0)
        return "";
    std::string out((size_t)n, '\0');
    std::snprintf(out.data(), out.size() + 1, format, args...);
    return out;
}

// One row of the table: position, the last complete backup, type and name;
// the server's number too while GENERAL or FILEOPS is traced.
std::string tableRow(CorrSTable* table, CorrSEntry* entry, int position)
{
    nfDate complete = table->ctGetBackCompleteDate(table, entry);
    char date[DATE_TEXT_SIZE] = "", time[DATE_TEXT_SIZE] = "";
    dateFmt(&complete, date, time);
    const char* type = table->ctGetFilespaceType(table, entry);
    const char* name = table->ctGetFilespaceName(table, entry);
    std::string row = printed("%3d   %s %s  %-6s   %-12s", position, date, time, type != nullptr ? type : "",
                              name != nullptr ? name : "");
    if (Trace[TR_GENERAL] || Trace[TR_FILEOPS])
        row += printed(" fsID: %d", (int)table->ctGetfsID(table, entry));
    return row;
}

void tableHeader()
{
    nlprintf(MSG_TABLE_HEADER);
    nlprintf(MSG_TABLE_RULE);
}

// Loads the access node's file spaces into the control block's table and
// sorts them by name into *entries (a tracked array the caller frees).
// 0 with *entries set; 0 with *entries null after 11318 for an empty table;
// the session check's code (reported); -1 when the table cannot be loaded
// or sorted.
int loadTable(CorrSEntry*** entries)
{
    bvtcCB& cb = bvtcCb;
    SessionObject* sess = cb.session;
    *entries = nullptr;
    if (int rc = CheckSession(sess, 0)) {
        ProcessError2(rc, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return rc;
    }
    const char* node = sess->sessGetString(sess, SESS_ACCESS_NODE);
    CorrSTable* table = cb.corrSTable;
    ctTempSetFromNode(table, sess, node);
    if (table->ctGetTable(table) != 0)
        return RC_TABLE_FAILED;
    if (table->ctGetNumEntries(table) == 0) {
        nlprintf(MSG_NO_FILESPACES, node != nullptr ? node : "");
        return 0;
    }
    *entries = table->ctMakeIndexArray(table);
    return *entries != nullptr ? 0 : RC_TABLE_FAILED;
}

// The entry array of one command, freed on every return.
struct EntryArray {
    CorrSEntry** entries = nullptr;
    ~EntryArray()
    {
        if (entries != nullptr)
            BVT_FREE(entries);
    }
};

// The user's choice of a file space to delete: 0 with *chosen set, or 1
// after 1074 when the user quits or the input ends.
int chooseFilespace(CorrSTable* table, CorrSEntry** entries, CorrSEntry** chosen)
{
    int count = (int)table->ctGetNumEntries(table);
    for (;;) {
        if (PrintFilespaceTable(table, entries) != 0)
            return RC_TABLE_FAILED;
        nlprintf(MSG_DELETE_WHICH, count);
        int reply = CheckResp(MSG_DELETE_WHICH);
        // End of input is the quit reply: nobody is left to choose, and
        // showing the table again would never end.
        if (reply == REPLY_QUIT || reply == CLC_RESP_END_OF_INPUT) {
            nlprintf(BVC_MSG_STOPPED);
            return 1;
        }
        if (reply <= 0 && -reply >= 1 && -reply <= count) {
            *chosen = entries[-reply - 1];
            return 0;
        }
        nlprintf(MSG_NOT_LISTED);
    }
}

} // namespace

int PrintFilespaceTable(CorrSTable* table, CorrSEntry** entries)
{
    if (entries == nullptr)
        return RC_NO_ENTRIES;
    optionBlock* opts = optGetOptionP(optionObjectP);
    bool prompts = opts != nullptr && opts->PromptOnScroll;
    i64 scrollLines = opts != nullptr ? opts->ScrollLines : 0;
    char prompt[NL_MSG_BUFFER_SIZE] = "";
    if (nlsprintf(prompt, BVC_MSG_SCROLL_PROMPT) < 0)
        prompt[0] = '\0';
    i64 promptLength = (i64)std::strlen(prompt);

    tableHeader();
    i64 lines = 0;
    u32 count = table->ctGetNumEntries(table);
    for (u32 i = 0; i < count && entries[i] != nullptr; ++i) {
        std::string row = tableRow(table, entries[i], (int)i + 1);
        std::vector<size_t> starts = BvcCharStarts(row);
        size_t chars = starts.size() - 1, at = 0;
        do {
            // The screen may change size between two pieces.
            u32 rows = 0, cols = 0;
            clcGetScreenSize(&rows, &cols);
            if (cols == 0)
                cols = 1;
            if (prompts && (lines >= scrollLines || lines >= (i64)rows - (promptLength / cols + 4))) {
                nlprintf(BVC_MSG_SCROLL_PROMPT);
                int reply = CheckResp(BVC_MSG_SCROLL_PROMPT);
                if (reply == REPLY_QUIT || reply == CLC_RESP_END_OF_INPUT)
                    return 0;
                if (reply == REPLY_NO_MORE_PROMPTS) {
                    nlprintf(BVC_MSG_NO_MORE_PROMPTS);
                    prompts = false;
                }
                lines = 0;
                ClearScrn();
                tableHeader();
            }
            size_t end = std::min(at + cols, chars);
            std::fwrite(row.data() + starts[at], 1, starts[end] - starts[at], stdout);
            std::fputc('\n', stdout);
            ++lines;
            at = end;
        } while (at < chars);
    }
    return 0;
}

int QueryFilespace()
{
    EntryArray sorted;
    int rc = loadTable(&sorted.entries);
    if (rc != 0 || sorted.entries == nullptr)
        return rc;
    return PrintFilespaceTable(bvtcCb.corrSTable, sorted.entries) == 0 ? 0 : RC_TABLE_FAILED;
}

int DeleteFilespace()
{
    bvtcCB& cb = bvtcCb;
    SessionObject* sess = cb.session;
    optionBlock* opts = optGetOptionP(optionObjectP);
    if (!psGetpswdA() && (opts == nullptr || opts->virtualMachine != 1)) {
        nlprintf(MSG_NO_PASSWORD_FILE);
        return 1;
    }
    EntryArray sorted;
    int rc = loadTable(&sorted.entries);
    if (rc != 0 || sorted.entries == nullptr)
        return rc;
    CorrSTable* table = cb.corrSTable;
    CorrSEntry* chosen = nullptr;
    if ((rc = chooseFilespace(table, sorted.entries, &chosen)) != 0)
        return rc;
    const char* name = table->ctGetFilespaceName(table, chosen);
    nlprintf(MSG_DELETE_CONFIRM, name);
    if (!PromptYN()) {
        nlprintf(BVC_MSG_STOPPED);
        return 0;
    }
    nlprintf(MSG_DELETING, name);
    rc = cuFSDel(sess, table->ctGetfsID(table, chosen), CU_REPOS_ALL);
    if (rc == 0) {
        nlprintf(MSG_DELETED, name);
        return 0;
    }
    nlprintf(MSG_NOT_DELETED, name);
    if (rc == RC_FS_NOT_AUTHORIZED)
        nlprintf(MSG_NOT_AUTHORIZED);
    else if (rc == RC_FS_IN_USE)
        nlprintf(MSG_IN_USE, name);
    else
        ProcessError2(rc, sess, name, nullptr, nullptr, 0, TR_POS);
    return rc;
}

int CancelRestore()
{
    SessionObject* sess = bvtcCb.session;
    if (int rc = CheckSession(sess, 1)) {
        ProcessError2(rc, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return rc;
    }
    RestartList* list = new_RestartList();
    if (list == nullptr)
        return RC_NO_MEMORY;
    int rc = BvcGetRestartList(sess, list);
    if (rc == 0) {
        RestartEntry* entry = nullptr;
        rc = ChooseRestartSession(list, &entry, BVC_RESTART_MENU_CANCEL);
        if (rc == 0)
            rc = cuCancelRestore(sess, entry);
    }
    delete_RestartList(list);
    return rc;
}
