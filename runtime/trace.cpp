// Trace class flags (the record writers join this module).
#include "runtime/trace.h"

u8 Trace[TR_CLASS_COUNT] = {};
