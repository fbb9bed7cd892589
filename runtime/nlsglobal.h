// The process-wide message object: the national-language information object
// (nls) every text operation goes through, the message locale and code set,
// the per-severity output callbacks and the message layer's switches.
// One static instance, created at core start-up (newNlsGlobalObject, from
// kxCoreInit) and destroyed at core clean-up; reached through
// getNlsGlobalObjectHandle(). The message catalog and print family keep
// their state in the instance data behind it.
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"

struct NlsInfoObject;
struct NlsInstanceData; // the message catalog's state

// Message severities 0 to 8: Z T R K I W E S L.
constexpr int NL_SEVERITY_COUNT = 9;
constexpr size_t NL_LOCALE_SIZE = 20;
constexpr size_t NL_CODESET_SIZE = 24;

// Output callback of one severity: takes the formatted text; returns 0 or
// the callee's code. A null callback means standard output.
typedef int (*NlsOutputFn)(const char* text);

struct NlsGlobalObject {
    char msgLocale[NL_LOCALE_SIZE];   // message locale name, e.g. "en_US"
    char codeSetName[NL_CODESET_SIZE]; // code set of the locale
    u32 schedLogMode;  // 1: every printed message also goes to the schedule log
    u32 numberFormatSet; // 1 once NUMBERFORMAT was applied
    u32 dateFormatSet;   // 1 once DATEFORMAT was applied
    u32 timeFormatSet;   // 1 once TIMEFORMAT was applied
    NlsOutputFn callbacks[NL_SEVERITY_COUNT];
    NlsInfoObject* nls;
    u32 oemLogMsgs;    // code-page flags of message texts
    u32 oemRepository;
    u32 oemDisplay;
    NlsInstanceData* instData;
};
static_assert(offsetof(NlsGlobalObject, callbacks) == 64, "64-bit layout");
static_assert(offsetof(NlsGlobalObject, nls) == 136, "64-bit layout");
static_assert(offsetof(NlsGlobalObject, instData) == 160, "64-bit layout");
static_assert(sizeof(NlsGlobalObject) == 168, "64-bit layout");

extern NlsGlobalObject nlsGlobalObject;

// Clears the object, creates and fills the national-language information
// object (newNlsInfoObject, initNlsInfoObject: selects the locale from the
// environment), creates the message layer's instance data with nls_mutex
// (nlNewInstanceData, runtime/nlmsg.h; instData stays null when memory runs
// out) and copies the nine callbacks (null: all null). Returns the object.
NlsGlobalObject* newNlsGlobalObject(const NlsOutputFn callbacks[NL_SEVERITY_COUNT]);
// Always the static object (nls is null until newNlsGlobalObject ran).
NlsGlobalObject* getNlsGlobalObjectHandle();
// Releases the information object's conversion state, then the message
// layer's cache, error-log name, catalog and instance data with nls_mutex
// (nlDestroyInstanceData), and forgets both pointers.
void destroyNlsGlobalObject();
