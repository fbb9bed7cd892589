// Operand parsing and path helpers: the parsers that turn a path operand
// into a FileSpec (split at the longest local mount point for backup and
// archive, at the longest file space the node has on the server, or a name
// in braces, for restore and retrieve, and the stricter split of restore
// destinations), the local and server splits they use, the canonical form
// of a path, the component walk, the command-line client's option pre-scan
// and argument array, and small helpers for file-space names.
//
// Every parser returns a new FileSpec that the caller deletes
// (fmDeleteFileSpec), or null when the operand is not valid: no memory, an
// unreadable working directory, an operand of FM_OPERAND_MAX bytes or
// more, a relative operand whose joined path has FM_PATH_SIZE bytes or more,
// an over-long ll or destination, wildcards where they are not allowed, an
// unclosed "{". All paths use the directory delimiter "/".
#pragma once

#include <climits>
#include <cstddef>

#include "runtime/bvttypes.h"

struct FileSpec;
struct VolSpec;
struct CorrSTable;
struct SessionObject;

// The directory delimiter as a text.
extern const char* gStrDirDelimiter; // "/"

// Limits.
constexpr size_t FM_CWD_SIZE = 770;      // working-directory buffer
constexpr size_t FM_PATH_SIZE = 768;     // a joined relative path must be shorter
constexpr size_t FM_OPERAND_MAX = PATH_MAX; // an operand must be shorter (the system's longest path)
constexpr u32 FM_LL_MAX_CHARS = 256;     // ll with its delimiter
constexpr size_t FM_DEST_HL_SIZE = 769;  // a destination's hl must be shorter
constexpr u32 FM_COMPONENT_MAX_CHARS = 256; // a destination component with its delimiter
// File-space name output of parseRestOperand and psParseServerFS: any name
// the server's table holds fits.
constexpr size_t FM_FS_NAME_OUT_SIZE = 1028;

// ---- Parsers ----

// A local object to back up or archive: split at the longest mount point;
// only ll may hold wildcards; an operand ending in "/" names every object of
// that directory (ll "/*").
FileSpec* parseBackOperand(const char* operand);
// An object to restore or retrieve: "{name}rest" names the file space, else
// the longest file space of node (null: the session's own) that table, loaded
// from the server on sess, holds. The file-space name goes into fsNameOut
// (FM_FS_NAME_OUT_SIZE bytes) and its number into the spec (0 when the
// server has no such file space).
FileSpec* parseRestOperand(const char* operand, const char* node, char* fsNameOut, CorrSTable* table,
                           SessionObject* sess);
// A restore destination for objects of source: no wildcards, hl shorter
// than FM_DEST_HL_SIZE, components of at most FM_COMPONENT_MAX_CHARS; marked
// as a destination.
FileSpec* parseDestOperand(const FileSpec* source, const char* operand);

// ---- Splits ----

// Splits path at the longest mount point (or the root): the file space into
// fsOut and vol, the rest (from the delimiter behind the mount point; for
// the root from its own "/") into restOut; without a mount point fsOut is
// left as it is and the rest is the whole path. fsOut and restOut hold
// strlen(path) + 1 bytes.
void psParseLocalFS(const char* path, char* fsOut, char* restOut, VolSpec* vol);
// Splits path at "{name}" or at the longest file space of node in table
// (reloaded from the server on sess). fsNameOut holds FM_FS_NAME_OUT_SIZE
// bytes, fsOut and restOut strlen(path) + 1. The file space "/" gives an
// empty file space and a rest that starts with the delimiter. 0; -1 for an
// unclosed "{" or a name too long for fsNameOut.
int psParseServerFS(VolSpec* vol, SessionObject* sess, CorrSTable* table, const char* node, const char* path,
                    char* fsNameOut, char* fsOut, char* restOut);

// ---- Path helpers ----

// The canonical form of path, in place (it never grows): empty and "."
// components dropped, ".." removes the component before it (or is dropped
// at the top), a leading "//" or "/" kept, a trailing delimiter kept as one.
// "/.." and "/." become "/". Returns path.
char* DoCanon(char* path, char delimiter);

// The component walk of parsePath.
constexpr size_t FM_PARSE_PATH_SIZE = 769;
struct ParsePathState {
    char path[FM_PARSE_PATH_SIZE];      // the copy (cut to 768 bytes)
    char component[FM_PARSE_PATH_SIZE]; // the delimiter and the component's name
    size_t pos;
    char delimiter;                     // the path's first character
};
// With a path: starts a walk over it and returns null. Without: the next
// component (the delimiter followed by its name; the state's own text), or
// null at the end.
const char* parsePath(ParsePathState* state, const char* path);

// Grows the command-line client's argument array by 20 entries when it is
// full (a missing array is made with 20), zeroing the new entries. 0; or
// RC_NO_MEMORY, the old array freed and array, used and capacity cleared.
int getParsingSpace(char*** array, u32* used, u32* capacity);

// One option of the pre-scan: its name (upper case, without "-"), where the
// value goes (a tracked copy the caller frees, null when the option is not
// given) and its shortest abbreviation.
struct PreScanRow {
    const char* name;
    char** value;
    u16 minAbbrev;
};
// Finds the table's options (rows up to one whose name is null) on the
// command line: "-name=value", "-name="quoted value"" or "-name" (empty
// value); the later of two wins. Every value is first set to null (a value
// left from an earlier call is the caller's to free). 0; 1 for an unclosed
// quote (message 1125 on standard error); RC_NO_MEMORY.
int clPreScan(PreScanRow* table, const char* commandLine);

// The text to print in front of path: "" when the file space is "/" and the
// path is empty or begins with "/", else the file-space name.
const char* strCheckRoot(const char* fsName, const char* path);

// StrCmp of two file-space names: on this platform they compare with case.
int strStrCmpFS(const char* a, const char* b);
// The same for the first n bytes.
int strStrnCmpFS(const char* a, const char* b, size_t n);
// 0: file-space names are case-sensitive on this platform.
int psIsFSCaseInsensitive();

// ---- Helpers without a caller in the system ----

// "server/share/...": the text before the first "/" into server, the next
// component (or the whole rest) into share, both lower-cased; each output
// holds strlen(unc) + 1 bytes.
void parseUncName(const char* unc, char* server, char* share);
// Shortens path in place to at most maxLength bytes (when it is longer and
// has more than two components) by putting "..." in place of the leading
// components after the first one. Returns path.
char* strCompressPathName(char* path, size_t maxLength);
// Cuts trailing white space in place; returns text.
char* strStripTrailingSpaces(char* text);
// Widens each byte to two (zero high byte first), and back; out holds
// 2 * length (or length / 2) bytes.
void strLocalToUcs(const char* text, size_t length, u8* out);
void strUcsToLocal(const u8* ucs, size_t length, char* out);
