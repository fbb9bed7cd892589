// Volume-mount dialogue of the backup-archive client.
#include "cli/bvcmount.h"

#include <cstdio>

#include "cli/clcutil.h"
#include "runtime/nlmsg.h"

// Prints the numbered mount menu, then repeats the prompt until CheckResp yields a permitted
// choice, which is translated into the engine's reply code.
int ciDoMountPrompt(const char* objectName, const char* text1, const char* text2, int allowThird,
                    int allowFourth)
{
    nlprintf(MOUNT_MSG_HEAD1);
    nlprintf(MOUNT_MSG_HEAD2);
    nlprintf(MOUNT_MSG_OBJECT, objectName != nullptr ? objectName : "");
    nlprintf(MOUNT_MSG_TEXT1, text1 != nullptr ? text1 : "");
    nlprintf(MOUNT_MSG_TEXT2, text2 != nullptr ? text2 : "");
    nlprintf(MOUNT_MSG_MENU_HEAD);
    nlprintf(MOUNT_MSG_WAIT, 1);
    nlprintf(MOUNT_MSG_NO_WAIT, 2);
    // A refused choice keeps its number and only changes its message, so the later choices are
    // numbered alike in every menu.
    nlprintf(allowThird == 1 ? MOUNT_MSG_SKIP_OBJECT : MOUNT_MSG_NO_SKIP_OBJECT, 3);
    nlprintf(allowFourth == 1 ? MOUNT_MSG_SKIP_VOLUME : MOUNT_MSG_NO_SKIP_VOLUME, 4);
    nlprintf(MOUNT_MSG_SKIP_ALL, 5);
    nlprintf(MOUNT_MSG_MENU_END);

    // The order must follow the prompt's reply letters, since reply r picks element r - 1: reply 5
    // gives replies[4], MOUNT_REPLY_SKIP_ALL. Reply 6, stop, has no numbered menu line.
    static const int replies[] = {MOUNT_REPLY_WAIT,        MOUNT_REPLY_NO_WAIT,  MOUNT_REPLY_SKIP_OBJECT,
                                  MOUNT_REPLY_SKIP_VOLUME, MOUNT_REPLY_SKIP_ALL, MOUNT_REPLY_STOP};
    for (;;) {
        nlprintf(MOUNT_MSG_PROMPT);
        int r = CheckResp(MOUNT_MSG_PROMPT);
        if (r == CLC_RESP_END_OF_INPUT)
            return MOUNT_REPLY_STOP;
        if (r < 1 || r > 6)
            continue;
        if ((r == 3 && allowThird != 1) || (r == 4 && allowFourth != 1))
            continue;
        return replies[r - 1];
    }
}
