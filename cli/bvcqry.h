// The rows of the QUERY BACKUP and QUERY ARCHIVE listings: the reader of the
// server's replies that shows one row per version, and the rows of objects
// stored through the programming interface, whose size is shown scaled.
#pragma once

#include <string>

#include "runtime/bvttypes.h"

struct FileSpec;

// Kinds of QueryBA and PrintQryResp.
constexpr u32 BVC_QRY_BACKUP = 1;
constexpr u32 BVC_QRY_ARCHIVE = 2;

// The texts of one listed version. mgmtClass and state belong to backup
// rows, expires and description to archive rows.
struct QryRowFields {
    u64 size;
    const char* date;
    const char* time;
    const char* mgmtClass;
    char state;          // 'A' active, 'I' inactive
    const char* fs;
    const char* hl;      // without the separator at its end
    const char* ll;      // beginning with the separator
    const char* expires; // the expiration date, or the never-expires text
    const char* description;
};

// Reads the replies of the query already sent (kind BVC_QRY_BACKUP or
// BVC_QRY_ARCHIVE) and shows each version through the paged display, the
// file space named by spec. Backup versions outside the command's FROMDATE
// and TODATE are left out. 0 at the end of the list; 101 when the user
// stopped at the scroll prompt (the rest of the reply is drained); another
// reader result as it came. *lineCount counts the lines shown.
int PrintQryResp(FileSpec* spec, u32 kind, i32* lineCount);

// The backup and archive rows of an object stored through the programming
// interface: "API", the scaled size in 11 characters and its unit letter
// (17 characters), then the rest of the row as for any other object.
std::string ScaleFileSizeBa(const QryRowFields& row);
std::string ScaleFileSizeAr(const QryRowFields& row);
