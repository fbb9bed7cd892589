// Option sources of the programming interface: the order in which an
// option object is filled (user options file, the application's
// configuration file, the options string of bvtInit, the system options
// file with the selected server's stanza), the parse of the options string
// with the interface's own five keywords, and the report of an option error
// to the error log.
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"

struct optionObject;
struct optError;

// Return code of a missing system options file, as the application sees it.
constexpr int API_RC_NO_SYSTEM_OPTIONS = 2230;
// Message that follows 1035 for a missing system options file.
constexpr u32 API_MSG_NO_SYSTEM_OPTIONS = 263;

// Working buffers of the options-string parse. A token or value that does
// not fit is refused with 400, never cut.
constexpr size_t API_OPT_TOKEN_SIZE = 1288;
constexpr size_t API_OPT_VALUE_SIZE = 1280;
// FROMNODE and FROMOWNER values: 1 to 63 characters.
constexpr size_t API_OPT_NAME_MAX = 63;
// Values of the interface's yes/no flags.
constexpr i32 API_OPT_YES = 1;
constexpr i32 API_OPT_NO = 2;
// File name of an options-string failure in the report.
constexpr const char* API_OPT_STRING_SOURCE = "OPTIONS STRING";

// Fills obj from the four sources in order. configFile and options may be
// null or empty (their steps are skipped). A failure stops at its source,
// is reported through ApiReportOptionError and returned: 400 (a value or
// keyword refused, also an options string that fails in any way, or a
// configuration-file name of 1,024 bytes or more), 2230 (no system options
// file), 177 (a bad quote in an options-string value) or another rc of the
// option layer. 0 on success; 102 when no error record can be had.
int SetAPIConfigOptions(optionObject* obj, const char* configFile, const char* options);

// Parses the options string into obj. 0; 177 for a bad quote in a value
// (err untouched); 400 for any other failure, with err holding line number
// 1, the keyword as token and the string as line text (values of secret
// options masked). Never writes past its buffers or err's fields.
int ParseOptString(optionObject* obj, const char* text, optError* err);

// Takes one token from *cursor into out (outSize bytes): it ends at white
// space outside quotes; a ' or " opens a stretch the same character closes,
// and the quotes stay in the token. *cursor is left behind the token.
// 0; 177 when a quote is left open (the token is still complete);
// RC_TEXT_TOO_LONG when the token does not fit (out then holds a cut,
// terminated prefix).
int GetFullToken(const char** cursor, char* out, size_t outSize);

// Prints the messages of rc to the error log and frees err (null ignored).
void ApiReportOptionError(i16 rc, optError* err);
