// Stand-in for the option object: the few option values that the message
// layer and the logs read (client type, ERRORLOGRETENTION, SCHEDLOGNAME).
// The option object replaces this accessor when it exists; until then a
// program or test sets the values here. Reading gives null while no values
// were set, which the readers treat as "no option object".
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"

// Client types, by index (the option object's client-type table).
enum ClientType : u32 {
    ctCLBackup = 0,  // backup-archive command-line client
    ctCLAdmin = 1,   // administrative client
    ctGUIBackup = 2,
    ctGUIAdmin = 3,
    ctGUISched = 4,
    ctCLAPI = 5,     // programming interface
    ctCLSpaceMGT = 6,
    ctDICAD = 7,
    ctDIAGENT = 8
};

// ERRORLOGRETENTION days meaning "never prune".
constexpr u16 OPT_ERRLOG_KEEP_ALL = 10000;
// ERRORLOGRETENTION disposition that saves the pruned lines.
constexpr u32 OPT_ERRLOG_SAVE = 'S';
constexpr size_t OPT_ACCESS_PATH_SIZE = 1025;

struct OptAccessValues {
    u32 clientType;           // ClientType index
    u16 errorLogRetDays;      // ERRORLOGRETENTION days
    u32 errorLogDisposition;  // 'S' saves pruned lines, anything else discards
    char schedLogName[OPT_ACCESS_PATH_SIZE]; // SCHEDLOGNAME
};

// Copies the values in (null forgets them: "no option object").
void optAccessSet(const OptAccessValues* values);
// The values in force, or null when none were set.
const OptAccessValues* optAccessGet();
// The client type in force; ctCLBackup while no values were set.
u32 optAccessClientType();
