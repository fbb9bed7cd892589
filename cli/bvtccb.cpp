// The backup-archive client's control block: its defaults and the sleep
// callback of the scheduler's waits.
#include "cli/bvtccb.h"

#include <cstring>

#include "cli/clcutil.h"
#include "cli/clutlunx.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/psproc.h"

// Holds the client's one shared control block, sets its defaults, and runs the scheduler's sleep
// callback, which reads that same block through its data pointer to decide whether it may use the
// console.
bvtcCB bvtcCb;

// Fields not named here, among them cmdLine, session and operandSlots, keep what they hold; on the
// first call that is the zero of load time.
void InitBvtcCB(bvtcCB* cb)
{
    cb->loopMode = 0;
    cb->cmdRunning = 0;
    cb->allSucceeded = 0;
    cb->initialised = 0;
    cb->command = 0;
    cb->cleanedUp = 0;
    cb->operandCount = 0;
    cb->macroDepth = 0;
    cb->description[0] = '\0';
    cb->fromNode[0] = '\0';
    cb->inactive = cb->dirsOnly = cb->filesOnly = cb->latest = cb->pick = 0;
    cb->restartRestore = 0;
    cb->detail = 0;
    cb->operands = nullptr;
    cb->editor = nullptr;
    cb->schedObj = nullptr;
    cb->verbose = 1;
    cb->statusWord = BVTC_STATUS_WORD_DEFAULT;
    cb->preservePath = BVTC_PP_PARTIAL;
    cb->traceStatusSel = BVTC_TRSEL_ALL;
    cb->input = stdin;
    cb->canPrintInCleanUp = (u32)clUtCanPrintInCleanUp();
    cb->stdoutRedirected = (u32)clUtIsStdoutRedirected();
    clUtGetScreenSize(&cb->screenRows, &cb->screenCols);
    cb->sleepCallback = clcSleepCallbackFunc;
    cb->sleepData = cb;
}

// The verbose and redirection flags are read again at each call. A null data pointer counts as
// quiet, so nothing is shown and no key is polled.
int clcSleepCallbackFunc(i16 code, timerObject* timer, void* data)
{
    const bvtcCB* cb = static_cast<const bvtcCB*>(data);
    bool show = cb != nullptr && cb->verbose == 1 && cb->stdoutRedirected == 0;
    switch (code) {
    case KX_SLEEP_START:
        if (show) {
            nlprintf(CLC_MSG_SLEEP_BEGINS);
            std::fflush(stdout);
        }
        break;
    case KX_SLEEP_POLL:
        // Tested before show, so that a stop request also ends a quiet or redirected wait.
        if (kxStopRequested())
            return KX_SLEEP_STOP;
        if (show) {
            char key = 0;
            if (psKeyhit(&key) == 1 && (key == 'Q' || key == 'q'))
                return KX_SLEEP_STOP;
        }
        break;
    case KX_SLEEP_SHOW:
        if (show) {
            u32 h = 0, m = 0, s = 0;
            kxFormatTime(kxTimeRemaining(timer), &h, &m, &s);
            char text[NL_MSG_BUFFER_SIZE];
            nlsprintf(text, CLC_MSG_SLEEP_LEFT, h, m, s);
            // The length printed goes to doBackSpace, so that the next countdown overwrites this
            // one on the same line.
            u8 n = putString(text);
            doBackSpace(n, 0);
            std::fflush(stdout);
        }
        break;
    case KX_SLEEP_STOPPED:
        if (show) {
            nlprintf(CLC_MSG_SLEEP_ENDED);
            std::fflush(stdout);
        }
        break;
    case KX_SLEEP_WAIT:
        // Not tied to show: without this pause a quiet wait would spin.
        psSuspendCPU(1);
        break;
    default:
        break;
    }
    return KX_SLEEP_CONTINUE;
}
