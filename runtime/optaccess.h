// The option values the message layer and the logs read (client type,
// ERRORLOGRETENTION, SCHEDLOGNAME), taken from the process's option object
// (optionObjectP). Reading gives null while the process has no option
// object, which the readers treat as "no options yet".
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"

// ERRORLOGRETENTION days meaning "never prune".
constexpr u16 OPT_ERRLOG_KEEP_ALL = OPT_RETENTION_NEVER;
// ERRORLOGRETENTION disposition that saves the pruned lines.
constexpr u32 OPT_ERRLOG_SAVE = OPT_DISPOSITION_SAVE;
constexpr size_t OPT_ACCESS_PATH_SIZE = OPT_PATH_SIZE;

struct OptAccessValues {
    u32 clientType;           // client-type index (optClientTypeIndex)
    u16 errorLogRetDays;      // ERRORLOGRETENTION days
    u32 errorLogDisposition;  // 'S' saves pruned lines, anything else discards
    char schedLogName[OPT_ACCESS_PATH_SIZE]; // SCHEDLOGNAME
};

// The values of the process's option object, or null when there is none.
// The record is the accessor's own and is refilled by the next call.
const OptAccessValues* optAccessGet();
// The client type of the process's option object; ctCLBackup without one.
u32 optAccessClientType();
// For tests and tools that run the message layer without a program's
// start-up: writes the values into the process's option object, creating one
// (for the given client type) when there is none. Null deletes the object
// this function created and leaves the process without one; an object a
// program created itself is left alone.
void optAccessSet(const OptAccessValues* values);
