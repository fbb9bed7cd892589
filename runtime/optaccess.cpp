// Stand-in option values for the message layer and the logs (see optaccess.h).
#include "runtime/optaccess.h"

static OptAccessValues s_values;
static bool s_present = false;

void optAccessSet(const OptAccessValues* values)
{
    if (values) {
        s_values = *values;
        s_values.schedLogName[OPT_ACCESS_PATH_SIZE - 1] = '\0';
        s_present = true;
    } else {
        s_values = OptAccessValues{};
        s_present = false;
    }
}

const OptAccessValues* optAccessGet() { return s_present ? &s_values : nullptr; }

u32 optAccessClientType() { return s_present ? s_values.clientType : (u32)ctCLBackup; }
