// Volume-mount dialogue of the backup-archive client: asked when the server
// must mount a volume before an object's data can move.
#pragma once

#include "runtime/bvttypes.h"

// Engine replies of the dialogue.
constexpr int MOUNT_REPLY_WAIT = 908;        // wait for the mount
constexpr int MOUNT_REPLY_NO_WAIT = 909;     // do not wait
constexpr int MOUNT_REPLY_SKIP_OBJECT = 910; // skip this object
constexpr int MOUNT_REPLY_SKIP_VOLUME = 911; // skip this volume
constexpr int MOUNT_REPLY_SKIP_ALL = 912;    // skip every mount
constexpr int MOUNT_REPLY_STOP = 101;        // stop

// Messages of the dialogue.
constexpr u32 MOUNT_MSG_HEAD1 = 11381;
constexpr u32 MOUNT_MSG_HEAD2 = 11382;
constexpr u32 MOUNT_MSG_OBJECT = 11383;  // insert: object name
constexpr u32 MOUNT_MSG_TEXT1 = 11384;   // insert: first text
constexpr u32 MOUNT_MSG_TEXT2 = 11385;   // insert: second text
constexpr u32 MOUNT_MSG_MENU_HEAD = 11401;
constexpr u32 MOUNT_MSG_WAIT = 11387;    // each choice: insert its number
constexpr u32 MOUNT_MSG_NO_WAIT = 11388;
constexpr u32 MOUNT_MSG_SKIP_OBJECT = 11406;
constexpr u32 MOUNT_MSG_NO_SKIP_OBJECT = 11393;
constexpr u32 MOUNT_MSG_SKIP_VOLUME = 11390;
constexpr u32 MOUNT_MSG_NO_SKIP_VOLUME = 11394;
constexpr u32 MOUNT_MSG_SKIP_ALL = 11391;
constexpr u32 MOUNT_MSG_MENU_END = 11410;
constexpr u32 MOUNT_MSG_PROMPT = 11423;  // its six reply letters are the six choices

// Shows the mount menu and asks until a choice that is allowed is made; the
// engine reply of that choice. Choices 3 (skip this object) and 4 (skip this
// volume) are refused unless allowThird or allowFourth is 1. End of
// standard input gives MOUNT_REPLY_STOP.
int ciDoMountPrompt(const char* objectName, const char* text1, const char* text2, int allowThird,
                    int allowFourth);
