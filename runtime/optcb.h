// Callback dispatch of the option layer and the per-option callbacks: the
// function behind each callback id of the option table, the options whose
// values are lists (DOMAIN with its ALL-LOCAL expansion, the mount-point
// options, FSTYPES, USERS and GROUPS), the node names, log retention and
// schedule runs, the trace and test flags, the language table, the
// other-platform callbacks, the expansion of environment-variable
// references in values and the user check against USERS and GROUPS.
//
// The release of the NWUSER list, which no option builds on this platform,
// is held here as an interim implementation named with the suffix
// "Interim".
#pragma once

#include <cstddef>
#include <cstdio>

#include "runtime/bvttypes.h"
#include "runtime/opttable.h"

struct optionObject;
struct optError;

// Signature shared by every callback of the option table. Arguments as for
// optGeneralCallBack (runtime/optrules.h): the object, the value text, the
// keyword buffer (OPT_TOKEN_SIZE bytes, used as token buffer), the line
// number, the row, apply (1 stores, other values only check) and the source
// mark. Every callback returns 109 when the object, its private data, its
// block or the row is missing.
typedef int (*optCallBackFn)(optionObject* obj, const char* value, char* keyword, u32 line,
                             const OptionTableEntry* row, u32 apply, u8 mark);
// The function for a callback id; null for an id outside the table's enum.
optCallBackFn optCallBackFor(u32 callbackId);

// ---- Entries of the domain, mount-point and file-space name lists ----
// One tracked allocation each: the record with the name right behind it.
// Entries stay in the order they were added; a name is never entered twice.
struct DomainEntry {
    DomainEntry* next;
    char* name; // points into the entry's own allocation
};
struct FSnameEntry {
    FSnameEntry* next;
    char* name;
};
void optFreeDomainList(DomainEntry* head);
void optFreeFsNameList(FSnameEntry* head);

// Longest file-system or mount-point name of DOMAIN and the mount-point
// options, in characters.
constexpr size_t OPT_FS_NAME_MAX = 768;
// Longest FSTYPES name, in characters.
constexpr size_t OPT_FSTYPE_NAME_MAX = 30;
// Longest node name, in characters (it must also fit machineName).
constexpr size_t OPT_NODE_NAME_MAX = 64;
// Largest SCHEDRUNS value below "no limit" (OPT_RETENTION_NEVER).
constexpr u32 OPT_SCHEDRUNS_MAX = 9999;
// Names the ALL-LOCAL expansion never adds.
constexpr const char* OPT_ALL_LOCAL_SKIPPED[] = {"/tmp", "/vrm"};

// ---- Per-option callbacks ----
int optDomainCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optMountPointCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optFsTypeCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optUserGroupCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optMachineNameCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optLogRetentionCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optSchedRunsCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optFlagCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optHVZLSACPCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optRevokeAccessCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
// The message language follows the locale on this platform, and the other
// two serve other platforms: all three accept every value and store nothing.
int optLanguageCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optMatchCharCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optNWUserCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);

// HVZLANVAULTACPSUPPORT words and the values they store.
constexpr const char* OPT_HVZ_WORDS[] = {"NONE", "LANVAULT_LOCAL", "ALL_LOCAL", "ALL"};
// REVOKEREMOTEACCESS ACCESS clears this bit of remoteAccessClasses.
constexpr u16 OPT_REMOTE_ACCESS_ACCESS = 0x1;

// ---- Environment references ----
// Size of the expanded value: at most OPT_ENV_VALUE_SIZE - 1 characters.
constexpr size_t OPT_ENV_VALUE_SIZE = 1024;
constexpr int OPT_RC_ENV_NOT_SET = 144;
// Copies value into out (outSize bytes, at most OPT_ENV_VALUE_SIZE used),
// each "${NAME}" replaced by the value of the environment variable NAME and
// each "$c" by c. Returns 0; 144 after message 1044 when a variable is not
// set; 400 after message 1045 for a reference without its "}"; 400 after
// message 1046 when a variable's value does not fit (the value is refused,
// never cut); 400 when the text itself does not fit; 109 for a missing
// argument. out holds a terminated text in every case (empty on failure).
int optGetEnvString(optionObject* obj, const char* value, char* out, size_t outSize);

// ---- Domain list and the ALL-LOCAL expansion ----
// Appends name to the list unless an entry has it already (exact
// comparison), calling SwitchProcess at each step of the walk. 1 added or
// present; 0 when memory ran out (a CONFIG trace line) or for a missing argument.
int optAddDomainEntry(optionObject* obj, const char* name, DomainEntry** head);
// Slot 25. Appends the local file systems (except OPT_ALL_LOCAL_SKIPPED) to
// the domain list; once the refresh-local flag is set, what an earlier
// expansion appended (everything after LastNotAllLocal) is removed first.
// 0; 1 when memory ran out; 109 for an incomplete object.
int optGetLocalFS(optionObject* obj);
// Slot 37. 1 when a DOMAIN statement named fsName explicitly (an entry up to
// and including LastNotAllLocal), else 0.
int optFSNotAllLocal(optionObject* obj, const char* fsName);

// ---- Node names and the user check ----
// Slot 35. 0 when every character is a letter, digit, punctuation or blank
// and none is "*" or "#"; else 1; 109 without an object.
int optCheckNodeName(optionObject* obj, const char* name);
// Slot 36. 403: the user may run the client (the client type has no bit of
// 0x105, the real user is root, neither USERS nor GROUPS is set, the user's
// name is in USERS, or the name of the user's group or of any of its
// supplementary groups is in GROUPS); 404 otherwise; 109 for an incomplete
// object or where the environment word lacks ENV_THIS_PLATFORM.
int optCheckUser(optionObject* obj);

// ---- Language table ----
struct optLangEntry {
    u32 id;
    const char* abbrev;
    const char* name; // lower case; null in the terminator row
};
constexpr u32 OPT_LANG_COUNT = 11;
extern const optLangEntry optLangTable[OPT_LANG_COUNT + 1];
// Output size of the abbreviation functions.
constexpr size_t OPT_LANG_ABBREV_SIZE = 26;
// Clears out (OPT_LANG_ABBREV_SIZE bytes), lower-cases name in place and
// copies the abbreviation of the row with that name. Without a match: mode 1
// copies "ameng" and gives 0, any other mode gives 400. 109 for a null argument.
int optLangToken2Abbrev(char* name, char* out, u32 mode);
// The id of the row with that abbreviation (any case). Without a match *out
// is 0 and the result 0 in mode 1, else 400. 109 for a null argument.
int optLangAbbrev2Radio(const char* abbrev, u32* out, u32 mode);
// The abbreviation of the last LANGUAGE line of the user options file into
// out (OPT_LANG_ABBREV_SIZE bytes), "ameng" when there is none: 1; 0 when
// that line names no language, or the object or file cannot be had.
int optGetLanguage(char* out);

// Release of the NWUSER list, which no option builds on this platform.
// Interim: nothing builds it yet; a head that is not null came from
// elsewhere and is left.
void optFreeNwPasswordsInterim(nwPasswordEntry* head);
