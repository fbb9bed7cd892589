// Terminal layer of the line editor: the controlling terminal in raw mode
// for one line, key decoding through the per-terminal key tables, the
// cursor movements of the screen model and the SIGINT catcher of an edit.
#include "cli/pseditor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/kxeditor.h"
#include "runtime/bvtmem.h"
#include "runtime/kxcore.h"
#include "runtime/psproc.h"
#include "runtime/util.h"

// Save area of one edited line.
struct PsTermSave {
    // Kept after it is set, because the terminal must be made raw again when a stopped process
    // continues.
    struct termios raw;      // what the terminal was set to
    struct termios terminal; // the terminal before the line
    struct termios output;   // standard output before the line
    int outputSaved;         // 0: standard output is no terminal, nothing to restore
    struct sigaction oldInt; // SIGINT's disposition before the line
};

namespace {

constexpr u8 BELL = 7;
constexpr int ESC_WAIT_US = 800; // how long a lone ESC waits for the rest of a sequence

// A code without a name gives an empty string, not null, so a table row can be printed as it is.
constexpr const char* keyName(u32 code)
{
    switch (code) {
    case PSKEY_CTRL_C: return "Ctrl-C";
    case PSKEY_CTRL_D: return "Ctrl-D";
    case PSKEY_BEEP: return "Beep";
    case PSKEY_BACKSPACE: return "BackSpace";
    case PSKEY_TAB_RIGHT: return "Tab right";
    case PSKEY_ENTER: return "Enter key";
    case PSKEY_CTRL_L: return "Ctrl-L";
    case PSKEY_ENTER2: return "Enter key 2";
    case PSKEY_CTRL_R: return "Ctrl-R";
    case PSKEY_CTRL_Z: return "Ctrl-Z";
    case PSKEY_ESC: return "Esc";
    case PSKEY_INSERT: return "Insert";
    case PSKEY_END: return "End";
    case PSKEY_CTRL_LEFT: return "Ctrl left";
    case PSKEY_CTRL_RIGHT: return "Ctrl right";
    case PSKEY_F1: return "F1";
    case PSKEY_F3: return "F3";
    case PSKEY_UP: return "Up arrow";
    case PSKEY_DOWN: return "Down arrow";
    case PSKEY_RIGHT: return "Right arrow";
    case PSKEY_LEFT: return "Left arrow";
    case PSKEY_HOME: return "Home";
    case PSKEY_DELETE: return "Delete";
    case PSKEY_TAB_LEFT: return "Tab left";
    case PSKEY_CTRL_DELETE: return "Ctrl delete";
    default: return "";
    }
}

// Row builders: the sequence's length is the number of bytes given.
struct Seq {
    u8 b[TERM_SEQ_MAX];
    u8 n;
};
// For a key without a sequence. Length 0 can never equal the number of bytes read after an ESC,
// and the zero bytes place such rows at the head of a table.
constexpr Seq none() { return Seq{{0}, 0}; }
constexpr Seq s1(u8 a) { return Seq{{a}, 1}; }
constexpr Seq s3(u8 a, u8 b, u8 c) { return Seq{{a, b, c}, 3}; }
constexpr Seq s4(u8 a, u8 b, u8 c, u8 d) { return Seq{{a, b, c, d}, 4}; }
constexpr Seq s5(u8 a, u8 b, u8 c, u8 d, u8 e) { return Seq{{a, b, c, d, e}, 5}; }
constexpr Seq s6(u8 a, u8 b, u8 c, u8 d, u8 e, u8 f) { return Seq{{a, b, c, d, e, f}, 6}; }
constexpr TermKeyDesc row(u32 code, Seq s)
{
    return TermKeyDesc{code,
                       {s.b[0], s.b[1], s.b[2], s.b[3], s.b[4], s.b[5], s.b[6]},
                       s.n,
                       keyName(code)};
}

// The rows every table begins with (single control bytes).
#define PS_CONTROL_ROWS                                                                     \
    row(3, s1(0x03)), row(4, s1(0x04)), row(7, s1(0x07)), row(8, s1(0x08)), row(9, s1(0x09))
#define PS_CONTROL_ROWS_2                                                                   \
    row(10, s1(0x0A)), row(12, s1(0x0C)), row(13, s1(0x0D)), row(18, s1(0x12)),             \
        row(26, s1(0x1A)), row(27, s1(0x1B))

} // namespace

// Rows must stand in ascending byte order, in this and the other tables, because the search in
// psRemapControlChar only moves forward and would miss a row out of order. Of rows with the same
// sequence the first one wins: ESC [ C gives 67, not 54, and byte 0x09 gives 9, not 90.
const TermKeyDesc xtermDesc[] = {
    PS_CONTROL_ROWS,
    row(90, s1(0x09)),
    PS_CONTROL_ROWS_2,
    row(72, s3(0x1B, 0x5B, 0x00)),
    row(52, s3(0x1B, 0x5B, 0x00)),
    row(59, s5(0x1B, 0x5B, 0x31, 0x31, 0x7E)),
    row(61, s5(0x1B, 0x5B, 0x31, 0x33, 0x7E)),
    row(51, s4(0x1B, 0x5B, 0x32, 0x7E)),
    row(65, s3(0x1B, 0x5B, 0x41)),
    row(66, s3(0x1B, 0x5B, 0x42)),
    row(67, s3(0x1B, 0x5B, 0x43)),
    row(54, s3(0x1B, 0x5B, 0x43)),
    row(68, s3(0x1B, 0x5B, 0x44)),
    row(53, s3(0x1B, 0x5B, 0x44)),
    row(80, s1(0x7F)),
    row(147, s1(0x7F)),
};
const int xtermDescSize = sizeof xtermDesc / sizeof xtermDesc[0];

// Codes 53 and 54 have sequences of their own here, so they can be told apart from 68 and 67.
const TermKeyDesc olmtermDesc[] = {
    PS_CONTROL_ROWS,
    PS_CONTROL_ROWS_2,
    row(59, s6(0x1B, 0x5B, 0x30, 0x30, 0x31, 0x71)),
    row(61, s6(0x1B, 0x5B, 0x30, 0x30, 0x33, 0x71)),
    row(51, s6(0x1B, 0x5B, 0x31, 0x33, 0x39, 0x71)),
    row(147, s6(0x1B, 0x5B, 0x31, 0x34, 0x32, 0x71)),
    row(52, s6(0x1B, 0x5B, 0x31, 0x34, 0x36, 0x71)),
    row(53, s6(0x1B, 0x5B, 0x31, 0x35, 0x39, 0x71)),
    row(54, s6(0x1B, 0x5B, 0x31, 0x36, 0x38, 0x71)),
    row(65, s3(0x1B, 0x5B, 0x41)),
    row(66, s3(0x1B, 0x5B, 0x42)),
    row(67, s3(0x1B, 0x5B, 0x43)),
    row(68, s3(0x1B, 0x5B, 0x44)),
    row(72, s3(0x1B, 0x5B, 0x48)),
    row(80, s3(0x1B, 0x5B, 0x50)),
    row(90, s3(0x1B, 0x5B, 0x5A)),
};
const int olmtermDescSize = sizeof olmtermDesc / sizeof olmtermDesc[0];

// The two rows without a sequence come first to keep the byte order. ESC [ 3 ~ is listed twice and
// gives 80, the earlier row.
const TermKeyDesc dttermDesc[] = {
    row(72, none()),
    row(52, none()),
    PS_CONTROL_ROWS,
    PS_CONTROL_ROWS_2,
    row(59, s5(0x1B, 0x5B, 0x31, 0x31, 0x7E)),
    row(61, s5(0x1B, 0x5B, 0x31, 0x33, 0x7E)),
    row(51, s4(0x1B, 0x5B, 0x32, 0x7E)),
    row(80, s4(0x1B, 0x5B, 0x33, 0x7E)),
    row(147, s4(0x1B, 0x5B, 0x33, 0x7E)),
    row(65, s3(0x1B, 0x5B, 0x41)),
    row(66, s3(0x1B, 0x5B, 0x42)),
    row(67, s3(0x1B, 0x5B, 0x43)),
    row(54, s3(0x1B, 0x5B, 0x43)),
    row(68, s3(0x1B, 0x5B, 0x44)),
    row(53, s3(0x1B, 0x5B, 0x44)),
    row(90, s3(0x1B, 0x5B, 0x5A)),
};
const int dttermDescSize = sizeof dttermDesc / sizeof dttermDesc[0];

// Byte 0x7F is above ESC, so its row closes the table.
const TermKeyDesc irisAnsiDesc[] = {
    row(72, none()),
    row(52, none()),
    PS_CONTROL_ROWS,
    PS_CONTROL_ROWS_2,
    row(59, s6(0x1B, 0x5B, 0x30, 0x30, 0x31, 0x71)),
    row(61, s6(0x1B, 0x5B, 0x30, 0x30, 0x33, 0x71)),
    row(51, s6(0x1B, 0x5B, 0x31, 0x33, 0x39, 0x71)),
    row(147, s6(0x1B, 0x5B, 0x31, 0x34, 0x32, 0x71)),
    row(53, s6(0x1B, 0x5B, 0x31, 0x35, 0x39, 0x71)),
    row(54, s6(0x1B, 0x5B, 0x31, 0x36, 0x38, 0x71)),
    row(65, s3(0x1B, 0x5B, 0x41)),
    row(66, s3(0x1B, 0x5B, 0x42)),
    row(67, s3(0x1B, 0x5B, 0x43)),
    row(68, s3(0x1B, 0x5B, 0x44)),
    row(90, s3(0x1B, 0x5B, 0x5A)),
    row(80, s1(0x7F)),
};
const int irisAnsiDescSize = sizeof irisAnsiDesc / sizeof irisAnsiDesc[0];

const TermKeyDesc ansiTermDesc[] = {
    PS_CONTROL_ROWS,
    PS_CONTROL_ROWS_2,
    row(65, s3(0x1B, 0x5B, 0x41)),
    row(66, s3(0x1B, 0x5B, 0x42)),
    row(67, s3(0x1B, 0x5B, 0x43)),
    row(54, s3(0x1B, 0x5B, 0x43)),
    row(68, s3(0x1B, 0x5B, 0x44)),
    row(53, s3(0x1B, 0x5B, 0x44)),
    row(52, s3(0x1B, 0x5B, 0x46)),
    row(72, s3(0x1B, 0x5B, 0x48)),
    row(51, s3(0x1B, 0x5B, 0x4C)),
    row(59, s3(0x1B, 0x5B, 0x4D)),
    row(61, s3(0x1B, 0x5B, 0x4F)),
    row(90, s3(0x1B, 0x5B, 0x5A)),
};
const int ansiTermDescSize = sizeof ansiTermDesc / sizeof ansiTermDesc[0];

// There are no rows for codes such as 51, 52 and 80; a key whose sequence is not listed ends in
// the bell. The ESC O rows precede the ESC [ rows because 0x4F is below 0x5B.
const TermKeyDesc vt100Desc[] = {
    PS_CONTROL_ROWS,
    PS_CONTROL_ROWS_2,
    row(59, s3(0x1B, 0x4F, 0x50)),
    row(61, s3(0x1B, 0x4F, 0x52)),
    row(65, s3(0x1B, 0x5B, 0x41)),
    row(66, s3(0x1B, 0x5B, 0x42)),
    row(67, s3(0x1B, 0x5B, 0x43)),
    row(68, s3(0x1B, 0x5B, 0x44)),
    row(72, s3(0x1B, 0x5B, 0x48)),
};
const int vt100DescSize = sizeof vt100Desc / sizeof vt100Desc[0];

const TermKeyDesc link220Desc[] = {
    PS_CONTROL_ROWS,
    PS_CONTROL_ROWS_2,
    row(59, s3(0x1B, 0x4F, 0x50)),
    row(61, s3(0x1B, 0x4F, 0x52)),
    row(51, s4(0x1B, 0x5B, 0x31, 0x7E)),
    row(72, s4(0x1B, 0x5B, 0x32, 0x7E)),
    row(80, s4(0x1B, 0x5B, 0x34, 0x7E)),
    row(147, s4(0x1B, 0x5B, 0x34, 0x7E)),
    row(52, s4(0x1B, 0x5B, 0x35, 0x7E)),
    row(65, s3(0x1B, 0x5B, 0x41)),
    row(66, s3(0x1B, 0x5B, 0x42)),
    row(67, s3(0x1B, 0x5B, 0x43)),
    row(54, s3(0x1B, 0x5B, 0x43)),
    row(68, s3(0x1B, 0x5B, 0x44)),
    row(53, s3(0x1B, 0x5B, 0x44)),
};
const int link220DescSize = sizeof link220Desc / sizeof link220Desc[0];

#undef PS_CONTROL_ROWS
#undef PS_CONTROL_ROWS_2

namespace {

// The table in use, null until SetupTerm has chosen one; it points to static data and is not
// freed.
const TermKeyDesc* termDesc = nullptr;
int termDescSize = 0;

// Set by the layer's SIGINT catcher while a line is edited. Nothing reads
// it: an interrupt only breaks the pending read, which is then repeated.
volatile sig_atomic_t intrupt = 0;

// Does no more than set a sig_atomic_t, which a signal handler may do at any moment.
extern "C" void Catch(int) { intrupt = 1; }

// Output goes through stdio, so it keeps its order with other printed text and appears once stdout
// is flushed.
void putByte(int ch)
{
    std::fputc(ch, stdout);
}

// Slice of the wait for a key after which a stop request is looked at.
constexpr int STOP_POLL_MS = 100;

// getc with the read repeated after a signal; EOF at the end of input, on
// any other read error, and after a signal that asked the program to stop.
int getByte(FILE* stream)
{
    for (;;) {
        // The terminal stream is unbuffered: the wait for a key is a poll in
        // short slices, so a stop request that came just before it is seen
        // too (a signal only interrupts a read already waiting).
        pollfd p{fileno(stream), POLLIN, 0};
        int ready;
        // Both a slice without a key and an interrupted poll lead to the stop check. Any other
        // result, an error or a hang-up included, goes on to getc, which then reports the end.
        while ((ready = poll(&p, 1, STOP_POLL_MS)) == 0 || (ready < 0 && errno == EINTR)) {
            if (kxStopRequested())
                return EOF;
        }
        // At a plain end of input getc need not set errno, so an old EINTR left there could be
        // taken for an interruption.
        errno = 0;
        int c = std::getc(stream);
        if (c != EOF)
            return c;
        if (std::ferror(stream) && errno == EINTR) {
            // The stream's error mark stays set until it is cleared, so it is dropped before the
            // read is repeated.
            std::clearerr(stream);
            if (kxStopRequested())
                return EOF;
            continue;
        }
        return EOF;
    }
}

// Tells whether input comes from a regular file or a FIFO. Other kinds, such as a character
// device, and a failing fstat give false, and the edit then goes on to open the controlling
// terminal.
bool stdinIsFile()
{
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0)
        return false;
    return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode);
}

// Puts the terminal's settings of before the line back (while the process
// is stopped, and at the end of the line).
void restoreSettings(const LineEditor* editor)
{
    const PsTermSave* save = editor->savedTerm;
    if (save == nullptr)
        return;
    if (save->outputSaved)
        tcsetattr(STDOUT_FILENO, TCSANOW, &save->output);
    if (editor->terminal != nullptr)
        tcsetattr(fileno(editor->terminal), TCSANOW, &save->terminal);
}

} // namespace

// Prepares the terminal for one line. The editor's two pointers are set only after every step has
// worked, so on failure the editor is unchanged and the local resources are released here.
// psCleanUp undoes a successful call.
int psInitialize(LineEditor* editor)
{
    if (stdinIsFile())
        return PS_EDIT_STDIN_IS_FILE;
    // The terminal is opened by itself, apart from standard input; O_CLOEXEC keeps the descriptor
    // from programs started meanwhile.
    int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return RC_NO_MEMORY;
    FILE* term = fdopen(fd, "r");
    if (term == nullptr) {
        // Once fdopen has worked, fclose closes the descriptor too; only here must it be closed
        // directly.
        close(fd);
        return RC_NO_MEMORY;
    }
    // Without a buffer every unread byte stays in the kernel, where poll and FIONREAD can see it.
    // Buffered bytes would make a key sequence look like a lone ESC.
    std::setvbuf(term, nullptr, _IONBF, 0);
    auto* save = static_cast<PsTermSave*>(BVT_MALLOC(sizeof(PsTermSave)));
    if (save == nullptr) {
        std::fclose(term);
        return RC_NO_MEMORY;
    }
    std::memset(save, 0, sizeof *save);

    intrupt = 0;
    // The old disposition is read before the catcher replaces it, so that it can be put back
    // later.
    sigaction(SIGINT, nullptr, &save->oldInt);
    install_sig_handler(SIGINT, Catch);

    bool ok = tcgetattr(fd, &save->terminal) == 0;
    if (ok && isatty(STDOUT_FILENO)) {
        // Must come before raw mode is set: standard output is often the same terminal, and its
        // raw settings would otherwise be saved as the normal ones.
        ok = tcgetattr(STDOUT_FILENO, &save->output) == 0;
        save->outputSaved = ok ? 1 : 0;
    }
    if (ok) {
        save->raw = save->terminal;
        // Without ICANON bytes arrive at once instead of line by line, and without ECHO only the
        // editor writes to the screen. Signal keys are left as they were, so Ctrl-C normally comes
        // as SIGINT and not as a byte.
        save->raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        // A read waits for one byte and returns as soon as it is there, with no timer.
        save->raw.c_cc[VMIN] = 1;
        save->raw.c_cc[VTIME] = 0;
        ok = tcsetattr(fd, TCSANOW, &save->raw) == 0;
    }
    if (!ok) {
        sigaction(SIGINT, &save->oldInt, nullptr);
        BVT_FREE(save);
        std::fclose(term);
        return PS_EDIT_NO_TERMINAL;
    }
    editor->terminal = term;
    editor->savedTerm = save;
    SetupTerm();
    return 0;
}

// Ends the edit begun by psInitialize. A second call finds savedTerm null and returns, so both the
// normal end of a line and a clean-up handler may call it.
void psCleanUp(LineEditor* editor)
{
    PsTermSave* save = editor->savedTerm;
    if (save == nullptr)
        return;
    // Needs the open stream and the save area, so it comes before the stream is closed and the
    // area freed.
    restoreSettings(editor);
    if (editor->terminal != nullptr && editor->terminal != stdin)
        std::fclose(editor->terminal);
    editor->terminal = nullptr;
    sigaction(SIGINT, &save->oldInt, nullptr);
    // Cleared before the memory is released, so that the editor does not point to a freed area.
    editor->savedTerm = nullptr;
    BVT_FREE(save);
}

// Gives the next byte, or EOF when no line is being edited, at the end of input or on a stop
// request.
int psGetch(LineEditor* editor)
{
    if (editor->terminal == nullptr)
        return EOF;
    return getByte(editor->terminal);
}

// Counts the bytes that can be read without waiting. It asks the kernel, so bytes in a stdio
// buffer are not counted; the editor's stream has none. A null stream or a failed call counts as
// nothing waiting.
int psRemainingBytes(FILE* stream)
{
    int n = 0;
    if (stream == nullptr || ioctl(fileno(stream), FIONREAD, &n) != 0 || n < 0)
        return 0;
    return n;
}

// Drops input that has already arrived. The count is taken again before each byte, so it does not
// wait for new keys.
void psScarf(FILE* stream)
{
    while (psRemainingBytes(stream) > 0) {
        if (getByte(stream) == EOF)
            break;
    }
}

// First look at a byte, before the key tables. The listed control bytes set controlFlag; for
// others the flag is left as it is, not cleared.
void psPreDetermineControl(LineEditor* editor, int byte, int* tableFlag, int* controlFlag)
{
    (void)tableFlag;
    switch (byte) {
    case PSKEY_CTRL_Z:
        // Stopped with the user's normal settings, raw again once continued.
        restoreSettings(editor);
        // The process stops here. The lines after it run once it is continued, when the shell may
        // have changed the terminal's settings.
        kill(getpid(), SIGTSTP);
        if (editor->savedTerm != nullptr && editor->terminal != nullptr)
            tcsetattr(fileno(editor->terminal), TCSANOW, &editor->savedTerm->raw);
        break;
    case PSKEY_CTRL_D:
    case PSKEY_CTRL_L:
    case PSKEY_CTRL_R:
    case PSKEY_CTRL_DELETE:
        *controlFlag = 1;
        break;
    default:
        break;
    }
}

// Turns the byte in *key into a key code, reading the rest of a sequence after an ESC. Returns EOF
// when input ends inside a sequence, else 0. The flags must come in cleared: an ordinary character
// leaves tableFlag alone, and one still set from the last key would mark the character as a
// control.
int psRemapControlChar(int* key, int previousKey, int* spareFlag, int* controlFlag, FILE* terminal,
                       int* tableFlag)
{
    (void)previousKey;
    (void)spareFlag;
    SetupTerm();
    int b = *key;
    if (b != PSKEY_ESC) {
        // Sequences of several bytes all begin with ESC, so for other bytes comparing the first
        // byte is enough.
        for (int i = 0; i < termDescSize; ++i) {
            if (termDesc[i].sequence[0] == (u8)b) {
                *key = (int)termDesc[i].keyCode;
                *tableFlag = 1;
                break;
            }
        }
    } else {
        // The rest of a sequence may arrive a little after its ESC, so one short wait comes before
        // the ESC is taken as a key of its own. In that case *key and the flags stay unchanged.
        if (psRemainingBytes(terminal) == 0) {
            psDelay(ESC_WAIT_US);
            if (psRemainingBytes(terminal) == 0)
                return 0; // a lone ESC
        }
        *tableFlag = 1;
        u8 got[TERM_SEQ_MAX] = {(u8)PSKEY_ESC};
        int n = 1;
        int r = 0;
        int code = -1;
        // With the xterm table, ESC [ stops at the first row with that prefix. Byte 0x32 moves r
        // to the four-byte row of code 51, and 0x7E completes it.
        while (code < 0 && n < TERM_SEQ_MAX) {
            int c = getByte(terminal);
            if (c == EOF)
                return EOF;
            got[n++] = (u8)c;
            // r need not go back when a byte is added: a row below the shorter prefix is also
            // below the longer one.
            while (r < termDescSize && std::memcmp(termDesc[r].sequence, got, (size_t)n) < 0)
                ++r;
            if (r == termDescSize || std::memcmp(termDesc[r].sequence, got, (size_t)n) > 0)
                break; // no row has this sequence
            // A row that agrees so far but is longer needs further bytes.
            if (termDesc[r].length == n)
                code = (int)termDesc[r].keyCode;
        }
        if (code < 0) {
            // The rest of an unknown sequence is dropped, or its bytes would enter the line as
            // typed text.
            psScarf(terminal);
            putByte(BELL);
            *key = PSKEY_BEEP;
            *tableFlag = 0;
            return 0;
        }
        *key = code;
    }
    if (*tableFlag) {
        // Both Enter keys are reported under one code, so callers need to test for only one.
        if (*key == PSKEY_ENTER2)
            *key = PSKEY_ENTER;
        *controlFlag = 1;
    }
    return 0;
}

// Clears the flags between keys; psRemapControlChar depends on this.
void psPostDetermineControl(LineEditor* editor, int key, int* tableFlag, int* controlFlag,
                            int* spareFlag)
{
    (void)editor;
    (void)key;
    *tableFlag = 0;
    *controlFlag = 0;
    *spareFlag = 0;
}

// Chooses the key table from TERM on the first call; later calls return at once, so a change of
// TERM has no effect after that.
void SetupTerm()
{
    if (termDesc != nullptr)
        return;
    struct Choice {
        const char* term;
        const TermKeyDesc* table;
        int rows;
    };
    const Choice choices[] = {
        {"xterm", xtermDesc, xtermDescSize},
        {"olmterm", olmtermDesc, olmtermDescSize},
        {"dtterm", dttermDesc, dttermDescSize},
        {"iris-ansi", irisAnsiDesc, irisAnsiDescSize},
        {"ansi-term", ansiTermDesc, ansiTermDescSize},
        {"vt100", vt100Desc, vt100DescSize},
        {"link220", link220Desc, link220DescSize},
    };
    // The default is set first and stays when TERM is unset or unknown. Names must match in full,
    // so "xterm-256color" gets the xterm table through this default.
    termDesc = xtermDesc;
    termDescSize = xtermDescSize;
    const char* term = std::getenv("TERM");
    if (term == nullptr)
        return;
    for (const Choice& c : choices) {
        if (std::strcmp(term, c.term) == 0) {
            termDesc = c.table;
            termDescSize = c.rows;
            return;
        }
    }
}

// Before SetupTerm has run, the result is null with 0 rows. The caller must not free the table.
const TermKeyDesc* psKeyTable(int* rows)
{
    if (rows != nullptr)
        *rows = termDescSize;
    return termDesc;
}

// Writes one character and follows the cursor. With lastColumn 79 and promptWidth 3, a character
// written at column 79 takes the cursor to column 3 of the next row. The three blanks both make
// the indent and bring the terminal itself onto that row.
void MoveFwd(int ch, int* column, int lastColumn, int* row, int promptWidth)
{
    putByte(ch);
    if (*column != lastColumn) {
        ++*column;
        return;
    }
    *column = promptWidth;
    ++*row;
    for (int i = 0; i < promptWidth; ++i)
        putByte(' ');
}

// Moves the cursor from the start of a wrapped row to the last column of the row above; column
// must be promptWidth on entry. The row's characters are written again, which moves the cursor
// right without changing what is shown.
void psLineUp(int lastColumn, int promptWidth, const char* buffer, u32 size, int pos, int* column,
              int* row)
{
    // With promptWidth 10 and lastColumn 79 a row holds 70 characters. For pos 70, first is 0 and
    // last is 68: these 69 characters take the cursor from column 10 to 79, onto character 69.
    long first = (long)pos - (lastColumn - promptWidth) - 1;
    long last = first + (lastColumn - promptWidth) - 1; // the row's characters before its last one
    // On the first row first is negative, and nothing moves. The second test keeps the reads
    // inside the buffer.
    if (first < 0 || last >= (long)size)
        return;
    std::fputs("\x1b[A", stdout);
    --*row;
    for (long i = first; *column < lastColumn && i <= last; ++i) {
        putByte((u8)buffer[i]);
        ++*column;
    }
    *column = lastColumn;
}

// The cursor's look is not changed on these terminals: the calls do nothing, and size and shape
// read as 0.
void psDisplayInputCursor() {}
void psHideInputCursor() {}
int psGetCursorSize() { return 0; }
int psGetCursorShape() { return 0; }
void psSetCursorShape(int) {}
