// Server option sets and the option display. This module owns the decision
// whether one option of the server's option set may change the client's
// options (server-administered or always settable, and not already set by
// a local source unless the server forces it) and its application through
// the option object's normal validation with the server's source mark; the
// option dump into the trace, section by section; the include-exclude
// listing; and the debug prints of the option-table rows, the private data
// and the whole block.
//
// The password (PASSWORD, the block's curVerifier) never leaves this module
// in clear: the dump leaves it out, the traces mask it, and the debug print
// of the block shows a mask.
#pragma once

#include <cstddef>
#include <cstdio>

#include "runtime/bvttypes.h"
#include "runtime/opttable.h"

struct optionObject;

// ---- Server option sets ----

// Slot 29. Applies one option of the server's option set: forced (non-zero)
// applies it with the source mark OPT_SRC_SRVFRCE, else OPT_SRC_SERVER. The
// text "KEYWORD value" is validated with optValidateAnyOptionStr (every
// client type and valid mode; the platform filter still applies) with apply
// 1, so include-exclude statements enter their lists with the server's mark
// and optTypeFreeOptions can remove them before the next set. value null is
// an empty value. Returns:
//   109 missing object, private data or block;
//   400 an id without a keyword row (999 and above among them);
//   417 the server may not administer the option (and may not always set it);
//   418 unforced, and a local source (File, Appl, Editor) already set it;
//   else the validation's code (0 stored, or accepted and ignored for this
//   platform; 400, 402, 411, ... as the option's rule says).
int optApplyServerOption(optionObject* obj, u16 id, const char* value, u32 forced);
// 1 for the options every option set may set, whatever the server
// administers and a local source set: DOMAIN, the include and exclude
// statements, QUIET and VERBOSE; else 0.
int optAlwaysForceOpt(optionObject* obj, u16 id);

// ---- Display ----

// Slot 13. The option dump into the trace: the long form when the trace was
// on before the call or the client type is space management, else the short
// form with an empty line before each section header after the first.
// Tracing is switched on for the dump and left as it was found afterwards.
// The long form ends with the trace facility's own state (trQuery).
void optDisplay(optionObject* obj);
// Slot 14. With a null or empty pattern, the directory excludes and the
// include-exclude list as the matcher sees them, newest first; with a
// pattern, its compiled form. Into the trace, form and tracing as for
// optDisplay.
void optDispInclExclList(optionObject* obj, const char* pattern);
// Slot 15. One dump line: the lower-cased keyword of the first keyword row
// of the id ("bogus" without one), right-aligned in 20 columns, and value
// (null prints as an empty text); the long form puts the server-administered
// flag and the source mark in front. A secret option prints nothing.
void optPrintToScreen(optionObject* obj, u16 id, const char* value, u32 longForm);
// The dump's value text of an option into out (outSize bytes, cut to fit;
// always terminated). A secret option gives an empty text. For tests and the
// option query of the programs.
void optDisplayValue(optionObject* obj, u16 id, char* out, size_t outSize);
// The seven-character word of a source mark in the long form ("File   ",
// "SrvFrce", "Multi  ", ...).
const char* optSourceMarkWord(u8 mark);

// Width of a dump line's keyword column.
constexpr int OPT_DISPLAY_KEYWORD_WIDTH = 20;
// Largest compiled form the include-exclude listing shows for one pattern.
constexpr size_t OPT_DISPLAY_COMPILED_MAX = 768;

// ---- Debug prints (no caller in the system) ----

// One option-table row with the names of its type, environment bits,
// client-type bits, valid-mode bits, rule, transform and callback, and its
// parameters. A null stream or row prints nothing.
void optPrintTableEntry(FILE* stream, const OptionTableEntry* row);
// Slot 26. The private data by field name under "optionObject Private Data: ".
void optPrintPrivateData(optionObject* obj, FILE* stream);
// Slot 27. Every block field by name under "Client Options: ", then the
// include-exclude list entry by entry. curVerifier is shown as a mask.
void optPrintOptions(optionObject* obj, FILE* stream);
