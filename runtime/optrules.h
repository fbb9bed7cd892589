// The option value rules: optGeneralCallBack, the interpreter that checks an
// option's value text against its row's rule and parameters, converts it by
// the row's transform and, when applying, stores it in the row's field of the
// option block. Also the communication-method table behind COMMMETHOD, the
// password setter and the hexadecimal digit conversions.
//
// No rule writes past a field: a value whose stored form does not fit its
// field (a text longer than the array, a number outside the field's type)
// is refused with 400, never cut or wrapped.
#pragma once

#include "runtime/bvttypes.h"
#include "runtime/opttable.h"

struct optionObject;

// ---- Communication-method table ----
struct optCommMethodEntry {
    u32 index;
    u32 envMask;          // platforms the method exists on
    const char* keyword;  // upper case
    u32 minAbbrev;
    u32 value;            // stored in commMethod
    const char* displayName;
};
constexpr u32 OPT_COMM_METHOD_ROWS = 10; // nine methods and the terminator
extern const optCommMethodEntry optCommMethodTable[OPT_COMM_METHOD_ROWS];
// Method values of the two methods this build accepts.
constexpr u32 OPT_COMM_TCPIP = 1;
constexpr u32 OPT_COMM_FYXIO = 12;
// The display name of a method value ("INVALID" when no row has it).
const char* optCommMethodName(u32 value);

// Longest include-exclude pattern, in characters.
constexpr size_t OPT_PATTERN_MAX = 768;
// Longest rebuilt phone number.
constexpr size_t OPT_PHONE_MAX = 40;
// Largest TCPBUFFSIZE in KB, and the byte count it stores.
constexpr u32 OPT_TCPBUFF_MAX_KB = 512;
constexpr u32 OPT_TCPBUFF_MAX_BYTES = 0x7FFFF;

// The rule interpreter (the callback of most option rows). value: the text
// after the keyword; keyword: the caller's buffer of at least OPT_TOKEN_SIZE
// bytes, used as the token buffer; apply 1 stores, 0 only checks. Returns 0,
// 102, 109 (missing object, private data, block or row), 400 (the value
// breaks the rule), 402 (a quoting failure) or a code of the include-exclude
// operations.
int optGeneralCallBack(optionObject* obj, const char* value, char* keyword, u32 line, const OptionTableEntry* row,
                       u32 apply, u8 mark);

// Slot 19: upper-cases the password in place and copies at most 64 bytes of
// it (cut at a character boundary) into curVerifier. Nothing happens without
// the object's private data or block, or for a null password. The password is
// never traced.
void optSetVerifier(optionObject* obj, char* password);

// Value 0 to 15 of a hexadecimal digit; *error = 1 and 0 for any other character.
u8 opthctouc(optionObject* obj, char ch, u32* error);
// The byte of two hexadecimal digits; *error = 1 and 0 when either is not one.
u8 opthcpairtouc(optionObject* obj, char high, char low, u32* error);
// The pattern unchanged (the include-exclude add operations pass every pattern through it).
const char* optAddNWServerName(optionObject* obj, const char* pattern);
