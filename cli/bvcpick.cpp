// The pick list of RESTORE, RETRIEVE and DELETE ARCHIVE with PICK.
#include "cli/bvcpick.h"

#include <cstdio>
#include <cstring>

#include "cli/clcutil.h"
#include "engine/restproc.h"
#include "runtime/bvtmem.h"
#include "runtime/date.h"
#include "runtime/nlmsg.h"
#include "runtime/util.h"

namespace {

// Lets the user choose restore entries from a paged list on the terminal. pkInitEntries flattens
// the entry chains into one array of pointers, and pkPickHandler then loops: draw a page, read a
// reply, apply it. A choice is kept in the entry's own done field, where 0 means picked and 1 not
// picked. Rows are numbered from 1 for the user, while the array counts from 0.
RestListEntry** entries(RestoreObj* obj) { return static_cast<RestListEntry**>(obj->pickList); }

// Wraps the object for the selection code, which sees only a void pointer and a callback. Build it
// after pkInitEntries, which sets pickCount.
PickMarks marksOf(RestoreObj* obj)
{
    return {obj, obj->pickCount,
            [](void* d, u32 n, int action) { pkHighlightEntry(static_cast<RestoreObj*>(d), n, action); }};
}

// Carries DisplayList's arguments through the void pointer of the row callback. It lives on that
// function's stack, so it is valid only during the pkDrawPage call.
struct RowSource {
    RestoreObj* obj;
    RestSpec* spec;
    u32 mode;
    const char* fsName;
};

} // namespace

u32 pkInitEntries(RestoreObj* obj)
{
    rpSortUnique(obj);
    // The old list is dropped and the count zeroed first, so each early return below leaves an
    // empty list rather than a stale one.
    BVT_FREE(obj->pickList);
    obj->pickList = nullptr;
    obj->pickCount = 0;
    // An upper bound for the array: 10 entries with 3 hard-link members need 13 slots, but a
    // slotCount of 20 raises that to 20. pickCount later holds only the number stored.
    u32 slots = obj->entryCount + obj->hardLinkMembers;
    if (slots < obj->slotCount)
        slots = obj->slotCount;
    if (slots == 0)
        return 0;
    auto* list = static_cast<RestListEntry**>(BVT_CALLOC(slots, (long)sizeof(RestListEntry*)));
    if (list == nullptr) {
        rmDestroyMemPool(obj);
        std::printf("\nOut of memory PickList can't be allocated\n");
        return 0;
    }
    u32 n = 0;
    // Each restList element heads a chain, and every member becomes a row of its own. The array
    // points at the entries themselves, so marking a row changes the entry.
    for (u32 i = 0; i < obj->entryCount && n < slots; ++i)
        for (RestListEntry* e = obj->restList[i]; e != nullptr && n < slots; e = e->nextMember)
            list[n++] = e;
    obj->pickList = list;
    obj->pickCount = n;
    rpSortUnique(obj);
    // Every entry starts unpicked; only the user's replies set done back to 0.
    for (u32 i = 0; i < n; ++i)
        list[i]->done = 1;
    return n;
}

// The index counts from 0 here, whereas pkFormatEntry takes a row number from 1 and subtracts 1
// before calling.
std::string ScaleFileSizeForPick(RestoreObj* obj, u32 index)
{
    if (index >= obj->pickCount)
        return std::string();
    return pkScaleSize(entries(obj)[index]->attr.size);
}

// Builds the text of row n and returns 1 if it is picked. A number outside 1 to pickCount gives an
// empty text and 0.
int pkFormatEntry(RestoreObj* obj, RestSpec*, u32 mode, std::string& out, const char* fsName, u32 n)
{
    out.clear();
    if (n < 1 || n > obj->pickCount)
        return 0;
    const RestListEntry* e = entries(obj)[n - 1];
    std::string size;
    if (e->attr.source == PK_SOURCE_API) {
        size = ScaleFileSizeForPick(obj, n - 1);
    } else {
        char digits[32];
        size = I64toCh(e->attr.size, digits, sizeof digits, 10);
    }
    // The date is copied out bytewise because the attribute block holds it as raw storage; the
    // assertion stops the build if the two sizes ever differ.
    nfDate when{};
    static_assert(sizeof when == sizeof e->attr.insertDate, "the attribute block keeps an nfDate");
    std::memcpy(&when, e->attr.insertDate, sizeof when);
    char date[DATE_TEXT_SIZE] = "", time[DATE_TEXT_SIZE] = "";
    dateFmt(&when, date, time);
    // "%s %s %13s  %c   %s%s%s" (restore) or "%s %s %13s   %s%s%s", with the
    // names appended whole, whatever their length.
    char head[DATE_TEXT_SIZE * 2 + 64];
    if (mode == PK_MODE_RESTORE)
        std::snprintf(head, sizeof head, "%s %s %13s  %c   ", date, time, size.c_str(), e->active ? 'A' : 'I');
    else
        std::snprintf(head, sizeof head, "%s %s %13s   ", date, time, size.c_str());
    out = head;
    out += fsName != nullptr ? fsName : "";
    out += e->serverHl != nullptr ? e->serverHl : "";
    out += e->serverLl != nullptr ? e->serverLl : "";
    return e->done == 0 ? 1 : 0;
}

// Numbers outside the list are ignored, and an unknown action leaves the mark as it was.
void pkHighlightEntry(RestoreObj* obj, u32 n, int action)
{
    if (n < 1 || n > obj->pickCount)
        return;
    RestListEntry* e = entries(obj)[n - 1];
    if (action == PK_MARK)
        e->done = 0;
    else if (action == PK_UNMARK)
        e->done = 1;
    else if (action == PK_TOGGLE)
        e->done = e->done == 0 ? 1 : 0;
}

u32 DisplayList(RestoreObj* obj, RestSpec* spec, u32 mode, const char* fsName, u32 first, u32 usableRows,
                u32 cols, u32 offset)
{
    RowSource src{obj, spec, mode, fsName};
    PickRows rows{&src, obj->pickCount, [](void* d, u32 n, std::string& text) {
                      auto* s = static_cast<RowSource*>(d);
                      return pkFormatEntry(s->obj, s->spec, s->mode, text, s->fsName, n);
                  }};
    return pkDrawPage(rows, mode, first, usableRows, cols, offset);
}

void ProcessAnswer(RestoreObj* obj, const char* reply) { pkApplySelection(reply, marksOf(obj)); }

// Returns 1 only when the user proceeds, with the picks left in the done fields. An empty list, a
// screen that is too small, end of input and a cancel all return 0, so the caller cannot tell them
// apart.
int pkPickHandler(RestoreObj* obj, RestSpec* spec, const char* fsName, u32 mode)
{
    if (pkInitEntries(obj) == 0)
        return 0;
    // The view lives outside the loop so that the page position and offset survive from one reply
    // to the next; the screen size is read again on every turn.
    PickView view;
    for (;;) {
        u32 rows = 0, cols = 0;
        clcGetScreenSize(&rows, &cols);
        if (cols < PK_MIN_COLUMNS || rows < PK_MIN_ROWS) {
            nlprintf(PK_MSG_SCREEN_SMALL);
            return 0;
        }
        view.rowsUsed = DisplayList(obj, spec, mode, fsName, view.first, rows - 1, cols, view.offset);
        char reply[PK_REPLY_SIZE + 1];
        bool cut = false;
        // End of input cancels: nothing is processed.
        if (ReadAnswer(reply, PK_REPLY_SIZE, PK_REPLY_SIZE + 1, &cut) != 0)
            return 0;
        // A reply longer than the line is not used: the list is shown again.
        if (cut)
            continue;
        switch (pkApplyReply(view, reply, marksOf(obj))) {
        case PickStep::Proceed:
            return 1;
        case PickStep::Cancel:
            return 0;
        case PickStep::GoOn:
            break;
        }
    }
}
