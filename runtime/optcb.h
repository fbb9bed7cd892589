// Callback dispatch of the option layer: the function behind each callback
// id of the option table, and the operations and services the option object
// and the value rules reach in modules that are built separately (options
// files, per-option callbacks, include-exclude lists, server option sets and
// display, the trace facility).
//
// Where such a module is not in the core yet, this file holds an interim
// implementation named with the suffix "Interim". Each does the least that
// keeps the option layer consistent: it checks its arguments, stores nothing
// it cannot store soundly and reports success or the plain refusal noted at
// its declaration. The module that builds the real operation replaces the
// interim one here (and in optResetMethods for object slots).
#pragma once

#include <cstdio>

#include "runtime/bvttypes.h"
#include "runtime/opttable.h"

struct optionObject;
struct optError;

// Signature shared by every callback of the option table. Arguments as for
// optGeneralCallBack (runtime/optrules.h).
typedef int (*optCallBackFn)(optionObject* obj, const char* value, char* keyword, u32 line,
                             const OptionTableEntry* row, u32 apply, u8 mark);
// The function for a callback id; null for an id outside the table's enum.
optCallBackFn optCallBackFor(u32 callbackId);

// ---- Per-option callbacks ----
// Complete: the message language follows the locale on this platform, and the
// other two serve other platforms; all three accept every value and store nothing.
int optLanguageCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optMatchCharCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optNWUserCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
// Complete: ERRORLOGRETENTION and SCHEDLOGRETENTION ("N" or days below
// 10000, then optionally "S" to save pruned lines) and SCHEDRUNS ("N" or at
// most 9999).
int optLogRetentionCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optSchedRunsCallBack(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
// Interim: the node-name options store the token as a length rule would
// (upper-cased, 1 to 64 characters, else 400) and mark the node name given;
// the virtual-node and character checks are not made yet.
int optMachineNameCallBackInterim(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
// Interim: accept the value and store nothing (0). DOMAIN and the
// mount-point options check their quoting (402).
int optDomainCallBackInterim(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optMountPointCallBackInterim(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optFsTypeCallBackInterim(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optUserGroupCallBackInterim(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optFlagCallBackInterim(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optHVZLSACPCallBackInterim(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);
int optRevokeAccessCallBackInterim(optionObject*, const char*, char*, u32, const OptionTableEntry*, u32, u8);

// ---- Object operations specified with other modules ----
// Complete: every character a letter, digit, punctuation or blank, none "*"
// or "#": 0; else 1; 109 without an object.
int optCheckNodeName(optionObject* obj, const char* name);
// Interim. Results: environment 0 (the block's defaults stand); displays
// print nothing; the options-file openers give null; optProcessOptions reads
// nothing and gives 406 (109 for a missing object or record) with the record
// filled; the include-exclude adds store nothing and give 0; optGetLocalFS 0;
// optCheckFsExclude 3 (no EXCLUDE.FS matches); optCheckUser 403 (no USERS
// or GROUPS restriction is stored yet); optFSNotAllLocal 0;
// optApplyServerOption 417 (no server value is taken yet);
// optTypeFreeOptions nothing.
int optEnvVarInitInterim(optionObject* obj);
int optNwEnvVarInitInterim(optionObject* obj, char** argv);
void optDisplayInterim(optionObject* obj);
void optDispInclExclListInterim(optionObject* obj, const char* pattern);
void optPrintToScreenInterim(optionObject* obj, u16 id, const char* value, u32 longForm);
FILE* optOpenUserOptionFileInterim(optionObject* obj, char* name, const char* mode);
FILE* optOpenSystemOptionFileInterim(optionObject* obj, char* name, const char* mode);
int optProcessOptionsInterim(optionObject* obj, u32 mode, char* fileName, u8 mark, optError* err);
int optAddIncludeExcludeEntryInterim(optionObject* obj, u32 apply, const char* pattern, u8 type, u8 function);
int optGetLocalFSInterim(optionObject* obj);
void optPrintPrivateDataInterim(optionObject* obj, FILE* stream);
void optPrintOptionsInterim(optionObject* obj, FILE* stream);
int optApplyServerOptionInterim(optionObject* obj, u16 id, const char* value, u32 forced);
int optAddDirExcludeEntryInterim(optionObject* obj, const char* pattern);
int optAddFsExcludeEntryInterim(optionObject* obj, const char* pattern);
int optCheckFsExcludeInterim(optionObject* obj, const char* fsName);
int optCheckUserInterim(optionObject* obj);
int optFSNotAllLocalInterim(optionObject* obj, const char* fsName);
void optTypeFreeOptionsInterim(optionObject* obj, u8 markMask);

// ---- Include-exclude entries: stamping and release ----
// An add links a new entry at the head of its list; the value rule then
// stamps that entry with its source mark, line number and (include
// statements) the upper-cased management-class name, which the entry copies
// (102 when memory runs out). A duplicate dropped by the add changes no entry.
// Interim: no entry is ever linked, so there is nothing to stamp (0).
int optStampInclExclEntryInterim(OptInclExcl* entry, u8 mark, u32 line, const char* mcName);
void optStampDirExclEntryInterim(OptDirExcl* entry, u8 mark);
// Release of the lists a block owns, entry by entry with what each holds.
// Interim: the interim adds never link entries; a list head that is not null
// here came from elsewhere and is left as it is.
void optFreeInclExclListInterim(OptInclExcl* head);
void optFreeDirExclListInterim(OptDirExcl* head);
void optFreeDomainListInterim(DomainEntry* head);
void optFreeFsNameListInterim(FSnameEntry* head);
void optFreeErrorListInterim(OptionErrorNode* head);
void optFreeNwPasswordsInterim(nwPasswordEntry* head);

// ---- Services of the trace layer ----
// TRACEMAX: the trace facility's maximum file length in bytes (trMaxLen).
// Interim: the trace facility has no length limit yet; nothing happens.
void optTraceMaxLenInterim(i32 bytes);
