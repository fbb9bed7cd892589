// Line editor of the command-line programs: the editor object and its
// history, the per-key editing of one line and the screen bookkeeping of a
// line that wraps over several rows. Terminal input and the key tables are
// the terminal layer's (cli/pseditor.cpp).
#include "cli/kxeditor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "cli/clutlunx.h"
#include "cli/pseditor.h"
#include "runtime/bvtmem.h"
#include "runtime/psargs.h"
#include "runtime/nls.h"

namespace {

constexpr int BELL = 7;
constexpr int BACKSPACE = 8;
constexpr int TAB_STEPS = 5;          // positions one Tab moves
constexpr int FIRST_TEXT_CHAR = 32;   // lowest code entered as a character
constexpr int LAST_TEXT_CHAR = 168;   // highest code entered as a character
constexpr char QUIT_TEXT[] = "QUIT";  // the line a Ctrl-C byte ends with

HistoryNode* newNode()
{
    auto* node = static_cast<HistoryNode*>(BVT_MALLOC(sizeof(HistoryNode)));
    if (node != nullptr)
        *node = HistoryNode{nullptr, nullptr, nullptr};
    return node;
}

// Frees every history line and node; the head is null afterwards.
void DeleteLinesInMemory(LineEditor* ed)
{
    HistoryNode* node = ed->historyHead;
    while (node != nullptr) {
        HistoryNode* next = node->next;
        if (node->line != nullptr)
            BVT_FREE(node->line);
        BVT_FREE(node);
        node = next;
    }
    ed->historyHead = nullptr;
    ed->current = nullptr;
    ed->lineCount = 0;
}

// Drops the oldest stored line.
void DeleteFirst(LineEditor* ed)
{
    HistoryNode* first = ed->historyHead;
    if (first == nullptr || first->line == nullptr)
        return;
    ed->historyHead = first->next;
    ed->historyHead->previous = nullptr;
    if (ed->current == first)
        ed->current = ed->historyHead;
    BVT_FREE(first->line);
    BVT_FREE(first);
    --ed->lineCount;
}

HistoryNode* lastNode(const LineEditor* ed)
{
    HistoryNode* node = ed->historyHead;
    while (node != nullptr && node->next != nullptr)
        node = node->next;
    return node;
}

// Forgets every stored line but keeps the empty last node, so that no
// allocation is needed to leave a usable editor.
void discardHistory(LineEditor* ed)
{
    HistoryNode* keep = lastNode(ed);
    for (HistoryNode* node = ed->historyHead; node != keep;) {
        HistoryNode* next = node->next;
        if (node->line != nullptr)
            BVT_FREE(node->line);
        BVT_FREE(node);
        node = next;
    }
    keep->previous = nullptr;
    ed->historyHead = keep;
    ed->current = keep;
    ed->lineCount = 0;
}

// Keeps a finished line in the history (Data model of the history).
void storeLine(LineEditor* ed, const char* line, int length)
{
    HistoryNode* last = lastNode(ed);
    if (ed->secretRule != nullptr && psHoldsSecret(line, ed->secretRule)) {
        ed->current = last; // a line with a password is never recalled
        return;
    }
    if (length > 0 && line[0] != EDIT_CANCELLED &&
        (last->previous == nullptr || std::strcmp(last->previous->line, line) != 0)) {
        auto* copy = static_cast<char*>(BVT_MALLOC(length + 1));
        HistoryNode* empty = copy != nullptr ? newNode() : nullptr;
        if (empty == nullptr) {
            if (copy != nullptr)
                BVT_FREE(copy);
            discardHistory(ed);
            return;
        }
        nlsInfo()->StrCpy(copy, line);
        last->line = copy;
        last->next = empty;
        empty->previous = last;
        last = empty;
        ++ed->lineCount;
    }
    ed->current = last;
    if (ed->lineCount > ed->maxLines)
        DeleteFirst(ed);
}

// State of the line being edited.
struct EditLine {
    LineEditor* ed;
    char* buf;
    u32 size;     // bytes of buf
    int length;   // characters of the line
    int pos;      // cursor position in buf
    int insert;   // 0 overwrite, 1 insert
    int p;        // prompt width: first column of every row
    int c;        // cursor column
    int r;        // cursor row, relative to the line's first row
    int W;        // last usable column
    int R;        // usable row count

    void fetchScreenSize()
    {
        u32 rows = 0, cols = 0;
        clUtGetScreenSize(&rows, &cols);
        W = cols > (u32)INT_MAX ? INT_MAX : (int)cols;
        R = rows > (u32)INT_MAX ? INT_MAX : (int)rows;
    }

    void fwd(int ch) { MoveFwd((u8)ch, &c, W, &r, p); }

    // One position left on the screen (the caller keeps pos).
    void MoveBack(int from)
    {
        if (c != p) {
            std::fputc(BACKSPACE, stdout);
            --c;
        } else if (r > 0) {
            psLineUp(W, p, buf, size, from, &c, &r);
        }
    }
    void left()
    {
        MoveBack(pos);
        --pos;
    }
    void right()
    {
        fwd(buf[pos]);
        ++pos;
    }
    // Moves the cursor left from screen position from to position to.
    void MoveBackToCurrPos(int from, int to)
    {
        for (int at = from; at > to; --at)
            MoveBack(at);
    }
    // Writes the characters from pos up to len; 1 when the buffer is full or
    // the writing reached the last usable row (the bell is rung), else 0.
    int PutTheRest(int len)
    {
        if (len >= (int)size) {
            std::fputc(BELL, stdout);
            return 1;
        }
        int full = 0;
        for (int i = pos; i < len; ++i) {
            fwd(buf[i]);
            if (r == R) {
                std::fputc(BELL, stdout);
                full = 1;
            }
        }
        return full;
    }
    // Blanks the screen from the cursor (position from) to position to, then
    // returns to position backTo (== from); c and r are left as they were.
    void ClearTheRest(int from, int to, int backTo)
    {
        if (to - from <= 0)
            return;
        int savedC = c, savedR = r;
        int n = to - from + 1;
        for (int i = 0; i < n; ++i)
            fwd(' ');
        MoveBackToCurrPos(from + n, backTo);
        c = savedC;
        r = savedR;
    }
    void GoHome()
    {
        while (pos > 0)
            left();
        c = p;
        r = 0;
    }
    void GoToEnd()
    {
        while (pos < length)
            right();
    }
    bool blankAt(int i) const { return buf[i] == ' '; }

    // Replaces the text with the given line (the cursor stays where it is).
    void setText(const char* text, int n)
    {
        if (n > (int)size - 1)
            n = (int)size - 1;
        std::memset(buf, ' ', size);
        std::memcpy(buf, text, (size_t)n);
        length = n;
        pos = n;
    }

    void recall(const char* line)
    {
        int oldLength = length;
        GoHome();
        int n = line != nullptr ? (int)std::strlen(line) : 0;
        if (n > (int)size - 1)
            n = (int)size - 1;
        std::memset(buf, ' ', size);
        if (n > 0)
            std::memcpy(buf, line, (size_t)n);
        length = n;
        int full = PutTheRest(length);
        pos = length;
        if (oldLength > length && !full)
            ClearTheRest(length, oldLength, length);
    }

    void enterChar(int ch)
    {
        if (!insert || pos == length) {
            if (pos >= (int)size - 1 || r >= R) {
                std::fputc(BELL, stdout);
                return;
            }
            buf[pos] = (char)ch;
            fwd(ch);
            if (pos == length)
                ++length;
            ++pos;
            return;
        }
        if (length >= (int)size - 1 || r >= R) {
            std::fputc(BELL, stdout);
            return;
        }
        fwd(ch);
        PutTheRest(length);
        std::memmove(buf + pos + 1, buf + pos, (size_t)(length - pos));
        buf[pos] = (char)ch;
        ++length;
        ++pos;
        MoveBackToCurrPos(length, pos);
    }

    // Removes the character at pos, redraws the rest and returns the cursor.
    void removeAtCursor()
    {
        std::memmove(buf + pos, buf + pos + 1, (size_t)(length - pos - 1));
        buf[length - 1] = ' ';
        PutTheRest(length);
        MoveBackToCurrPos(length, pos);
        --length;
    }

    // Acts on one key; true when the line has ended.
    bool act(int key, int control)
    {
        switch (key) {
        case PSKEY_CTRL_C:
            GoToEnd();
            setText(QUIT_TEXT, (int)sizeof QUIT_TEXT - 1);
            return true;
        case PSKEY_BACKSPACE:
            if (pos > 0) {
                left();
                removeAtCursor();
            }
            return false;
        case PSKEY_TAB_RIGHT:
            for (int i = 0; i < TAB_STEPS && pos < length; ++i)
                right();
            return false;
        default:
            break;
        }
        if (!control)
            return false;
        switch (key) {
        case PSKEY_CTRL_D:
        case PSKEY_CTRL_DELETE:
            psScarf(ed->terminal);
            std::memset(buf + pos, ' ', (size_t)(length - pos));
            ClearTheRest(pos, length, pos);
            length = pos;
            break;
        case PSKEY_TAB_LEFT:
            for (int i = 0; i < TAB_STEPS && pos > 0; ++i)
                left();
            break;
        case PSKEY_CTRL_L:
        case PSKEY_CTRL_LEFT:
            psScarf(ed->terminal);
            while (pos > 0 && !blankAt(pos))
                left();
            while (pos > 0 && blankAt(pos))
                left();
            while (pos > 0 && !blankAt(pos))
                left();
            if (pos > 0)
                right();
            break;
        case PSKEY_CTRL_R:
        case PSKEY_CTRL_RIGHT:
            psScarf(ed->terminal);
            while (pos < length && blankAt(pos))
                right();
            while (pos < length && !blankAt(pos))
                right();
            while (pos < length && blankAt(pos))
                right();
            break;
        case PSKEY_INSERT:
            psScarf(ed->terminal);
            insert = !insert;
            psSetCursorShape(insert);
            break;
        case PSKEY_END:
            psScarf(ed->terminal);
            GoToEnd();
            break;
        case PSKEY_HOME:
            psScarf(ed->terminal);
            GoHome();
            break;
        case PSKEY_F3:
            cancel();
            return true;
        case PSKEY_UP:
            if (ed->current->previous == nullptr) {
                std::fputc(BELL, stdout);
            } else {
                ed->current = ed->current->previous;
                recall(ed->current->line);
            }
            break;
        case PSKEY_DOWN:
            if (ed->current->next == nullptr) {
                std::fputc(BELL, stdout);
            } else {
                ed->current = ed->current->next;
                recall(ed->current->line);
            }
            break;
        case PSKEY_RIGHT:
            if (pos < length)
                right();
            break;
        case PSKEY_LEFT:
            if (pos > 0)
                left();
            break;
        case PSKEY_DELETE:
            psScarf(ed->terminal);
            if (pos < length)
                removeAtCursor();
            break;
        default:
            break;
        }
        return false;
    }

    void cancel()
    {
        GoToEnd();
        const char esc = EDIT_CANCELLED;
        setText(&esc, 1);
    }
};

char* plainRead(char* buffer, u32 size)
{
    return std::fgets(buffer, size > (u32)INT_MAX ? INT_MAX : (int)size, stdin);
}

} // namespace

int StartEditor(LineEditor** out, u32 plainRead)
{
    if (out == nullptr)
        return RC_INVALID_PARM;
    *out = nullptr;
    auto* ed = static_cast<LineEditor*>(BVT_MALLOC(sizeof(LineEditor)));
    if (ed == nullptr)
        return RC_NO_MEMORY;
    HistoryNode* empty = newNode();
    if (empty == nullptr) {
        BVT_FREE(ed);
        return RC_NO_MEMORY;
    }
    *ed = LineEditor{empty, empty, EDIT_HISTORY_MAX, 0, plainRead ? 1u : 0u, nullptr, nullptr, nullptr};
    *out = ed;
    return 0;
}

char* Edit(LineEditor* editor, char* buffer, u32 size, i32 promptWidth)
{
    if (editor == nullptr || buffer == nullptr || size == 0)
        return nullptr;
    if (editor->plainRead)
        return plainRead(buffer, size);
    if (size > (u32)INT_MAX)
        size = (u32)INT_MAX;

    EditLine e{editor, buffer, size, 0, 0, 0, promptWidth < 0 ? 0 : promptWidth, 0, 0, 0, 0};
    e.c = e.p;
    e.fetchScreenSize();
    std::memset(buffer, ' ', size);

    int rc = psInitialize(editor);
    if (rc == PS_EDIT_STDIN_IS_FILE) {
        editor->plainRead = 1;
        return plainRead(buffer, size);
    }
    if (rc != 0)
        return nullptr;

    int key = 0, previous = PSKEY_NONE;
    int tableFlag = 0, controlFlag = 0, spareFlag = 0;
    bool ended = false;
    for (;;) {
        if (previous == PSKEY_ESC && psRemainingBytes(editor->terminal) == 0) {
            e.cancel();
            break;
        }
        key = psGetch(editor);
        if (key == EOF) {
            ended = true;
            break;
        }
        psPreDetermineControl(editor, key, &tableFlag, &controlFlag);
        if (psRemapControlChar(&key, previous, &spareFlag, &controlFlag, editor->terminal,
                               &tableFlag) == EOF) {
            ended = true;
            break;
        }
        e.fetchScreenSize();
        bool done = e.act(key, controlFlag);
        if (!done && !tableFlag && key >= FIRST_TEXT_CHAR && key <= LAST_TEXT_CHAR)
            e.enterChar(key);
        std::fflush(stdout);
        previous = key;
        psPostDetermineControl(editor, key, &tableFlag, &controlFlag, &spareFlag);
        if (done || key == PSKEY_ENTER)
            break;
    }
    if (ended) {
        // The terminal's input ended: no line, as at the end of input.
        psCleanUp(editor);
        std::fputs("\n\r", stdout);
        std::fflush(stdout);
        return nullptr;
    }

    e.GoToEnd();
    buffer[e.length] = '\0';
    storeLine(editor, buffer, e.length);
    psCleanUp(editor);
    std::fputs("\n\r", stdout);
    std::fflush(stdout);
    return buffer;
}

void EndEditor(LineEditor* editor)
{
    if (editor == nullptr)
        return;
    psCleanUp(editor);
    DeleteLinesInMemory(editor);
    BVT_FREE(editor);
}
