// Fixed-width types and the return codes that every module of the core shares.
// A module keeps its own narrower codes next to its own records; the ones here
// cross module boundaries and must keep their numbers (callers and peers rely on them).
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;

// Shared return codes.
constexpr int RC_OK = 0;
constexpr int RC_NO_MEMORY = 102;
constexpr int RC_NOT_FOUND = 104;
constexpr int RC_ACCESS_DENIED = 106;
constexpr int RC_ALREADY_EXISTS = 108;
constexpr int RC_INVALID_PARM = 109;
constexpr int RC_BAD_HANDLE = 110;
constexpr int RC_TEXT_TOO_LONG = 113;
constexpr int RC_SYMLINK_LOOP = 118;
constexpr int RC_FINISHED = 121;
constexpr int RC_UNEXPECTED = 131;
constexpr int RC_PROTOCOL_ERROR = 136;
constexpr int RC_BAD_PASSWORD = 137;
constexpr int RC_MORE_DATA = 140;
constexpr int RC_BAD_STREAM = 150;
constexpr int RC_CONFIRM_REFUSED = 157;
constexpr int RC_FILE_TOO_LARGE = 166;
constexpr int RC_STALE_HANDLE = 171;
constexpr int RC_UNCLOSED_QUOTE = 177;
constexpr int RC_SESSION_LOST = 500;
constexpr int RC_CATALOG_NOT_OPEN = 610;
constexpr int RC_ERRLOG_NOT_OPEN = 620;
constexpr int RC_ERRLOG_WRITE = 621;
constexpr int RC_ERRLOG_NO_NAME = 622;
