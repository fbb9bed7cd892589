// Options files and environment: the install, log and configuration
// directories from the environment, the user options file, the system options
// file with its global part and one stanza per server, the include-exclude
// files that INCLEXCL names, the report of a failed read and the option
// manager.
//
// Every line of every file goes through the option object's validation, so
// the value rules apply to files as to any other source. A file is read line
// by line; a line holds at most OPT_LINE_MAX characters before its line end.
// The first blank-separated token is the keyword (upper-cased), the rest of
// the line, unchanged, the value. A line whose first token is empty or begins
// with "*" is a comment. Lines are numbered from 1.
//
// Names from the environment and from the files are used as paths only: they
// are opened for reading and never handed to a shell. In a process that runs
// with rights its real user does not have (set-user-id), BVT_DIR, BVT_CONFIG,
// BVTI_DIR and BVTI_CONFIG are not used: the install directory is the one of
// the running executable and the user options file is the default one.
//
// The readers run on the program's one thread, with the option object that
// they fill.
#pragma once

#include <cstddef>
#include <cstdio>

#include "runtime/bvttypes.h"
#include "runtime/optobj.h"
#include "runtime/opttable.h"

// ---- Sizes ----
// Characters a line may hold before its line end; a longer line is refused
// with 400 (an over-long comment is skipped whole), never split.
constexpr size_t OPT_LINE_MAX = 1023;
// Size of a file-name buffer that the openers and optProcessOptions fill
// with the path they used. A path that does not fit is never opened cut.
constexpr size_t OPT_FILE_NAME_SIZE = 1024;

// ---- Default paths and names ----
constexpr const char* OPT_DEFAULT_INSTALL_DIR = "/usr/zevo";
constexpr const char* OPT_DEFAULT_USER_FILE = "/usr/xqp/zevo/bin/bvt.opt";
constexpr const char* OPT_DEFAULT_API_USER_FILE = "/usr/xqp/zevo/api/bin/bvt.opt";
constexpr const char* OPT_SYSTEM_FILE_NAME = "bvt.sys";
constexpr const char* OPT_MESSAGE_FILE_NAME = "bvcameng.txt";
constexpr const char* OPT_ERROR_LOG_NAME = "bvterror.log";
constexpr const char* OPT_API_ERROR_LOG_NAME = "bvierror.log";
constexpr const char* OPT_SCHED_LOG_NAME = "bvtsched.log";
constexpr const char* OPT_NETBIOS_NAME = "ZEVO";

// ---- Modes of optProcessOptions ----
constexpr u32 OPT_PROC_COMBINED = 0; // the programming interface's one file
constexpr u32 OPT_PROC_USER = 1;     // user options file
constexpr u32 OPT_PROC_SYSTEM = 2;   // system options file, the selected stanza
constexpr u32 OPT_PROC_UPDATE = 3;   // the user options file again, without defaults

// Kinds of optProcIEFile.
constexpr u32 OPT_IE_FILE_INCLEXCL = 0;    // the file INCLEXCL names
constexpr u32 OPT_IE_FILE_DFSINCLEXCL = 1; // the file DFSINCLEXCL names

// Client types whose INCLEXCL file is read at the INCLEXCL line.
constexpr u32 OPT_IE_FILE_CLIENTS = 0x165;
// Client types whose domain is expanded to the local file systems at the end
// of the system options file when no DOMAIN named any, or one named ALL-LOCAL.
constexpr u32 OPT_LOCAL_DOMAIN_CLIENTS = 0x125;

// Environment bit under which a failing line is kept in the block's
// errorList and the read goes on (not this platform; the bit is the one of
// the RBS GUI environment).
constexpr u32 OPT_ENV_COLLECT_ERRORS = ENV_RBSGUI;

// ---- Environment ----

// Fills kx_dir, language, kx_log and error_log from the environment (argv
// plays no part here):
//  - kx_dir: BVT_DIR (programming interface: a preset kx_dir, else BVTI_DIR)
//    with one trailing "/" removed; OPT_DEFAULT_INSTALL_DIR without a value;
//  - language: kx_dir + "/" + OPT_MESSAGE_FILE_NAME;
//  - kx_log: BVT_LOG (programming interface: a preset kx_log, else BVTI_LOG),
//    else the directory value, one trailing "/" removed; else empty;
//  - error_log: kx_log + "/" + the client's error-log name (programming
//    interface: the name its caller preset in error_log, when it did), the
//    part after kx_log lower-cased; the name alone when kx_log is empty.
// A preset field is one the caller set to something other than the block's
// default. The programming interface's BVTI_CONFIG is copied into kx_config.
// A value that would not fit its field whole is not used (a CONFIG trace line
// says so). Returns 0; 109 for an incomplete object.
int optEnvVarInitialize(optionObject* obj, char** argv);
// Slot 11: optEnvVarInitialize with the program's argument vector.
int optEnvVarInit(optionObject* obj);
// Slot 12: optEnvVarInitialize with argv.
int optNwEnvVarInit(optionObject* obj, char** argv);

// out (outSize bytes) = directory, then delimiter when both it and the
// directory are not empty, then name. 0; RC_TEXT_TOO_LONG (out empty) when
// the whole does not fit; 109 for a missing argument.
int optBuildFullName(optionObject* obj, const char* directory, const char* name, const char* delimiter, char* out,
                     size_t outSize);

// ---- Opening the files ----

// Slot 21. name: null, or a buffer of OPT_FILE_NAME_SIZE bytes. A name given
// in it is opened as it stands; else the configuration name (BVT_CONFIG;
// programming interface: a preset kx_config, else BVTI_CONFIG) or else the
// client's default path is copied into it and opened. Null when the file
// cannot be opened (a directory cannot), or when the configuration name does
// not fit the buffer. The stream is the caller's to close.
FILE* optOpenUserOptionFile(optionObject* obj, char* name, const char* mode);
// Slot 22. A given name is opened as it stands; else kx_dir + "/" +
// OPT_SYSTEM_FILE_NAME is copied into the buffer and opened.
FILE* optOpenSystemOptionFile(optionObject* obj, char* name, const char* mode);

// ---- Reading ----

// Slot 23. mode: OPT_PROC_*. fileName: null or a buffer of at least
// OPT_FILE_NAME_SIZE bytes; an empty text means the default path, and the
// buffer receives the path used. mark: the source mark or-ed into every
// option stored (OPT_SRC_NONE_GIVEN: OPT_SRC_FILE). err receives the file
// name, the failing line (a secret value masked), its number, its keyword
// and the result. Returns 0 or the first failure: 109 (incomplete object,
// no record, mode outside 0 to 3), 400 (a line the rules refuse or one that
// is too long), 402, 405, 406, 409, 410, 411, 412, 420, 422, 102, or the
// code of a value rule. What was stored before a failure stays stored.
int optProcessOptions(optionObject* obj, u32 mode, char* fileName, u8 mark, optError* err);

// The readers behind optProcessOptions. Each stores with the current source
// mark of the private data (OPT_SRC_FILE when it is OPT_SRC_NONE_GIVEN);
// fileName is as for optProcessOptions.
// User or combined file: the partial defaults, the fixed names, the host
// name as node name, then every line. 406 when the file cannot be opened
// or read.
int optProcOptions(optionObject* obj, optError* err, char* fileName);
// The user options file in valid mode VALID_USER. A missing file at the
// default path gives 0; one the caller or the environment named gives 406.
int optProcUserOptions(optionObject* obj, optError* err, char* fileName);
// The system options file: the global options, then the options of the
// stanza of serverName (the first stanza when serverName is empty, which then
// takes its name). 406, 400 (a global option refused, a bad stanza name),
// 410 (not a global option before the first SERVERNAME), 409 (no such
// stanza, or none at all), 405 (the stanza names no TCPSERVERADDRESS), a
// code of the value rules, 420 or another code of an include-exclude file.
int optProcSysOptions(optionObject* obj, optError* err, char* fileName);
// Every line of the user options file again, in valid mode VALID_USER,
// without defaults, host name or include-exclude file. 406 when the file
// cannot be opened.
int optProcUpdateOptions(optionObject* obj, optError* err, char* fileName);
// Reads the include-exclude file named by INCLEXCL (kind 0) or DFSINCLEXCL
// (kind 1) in valid mode 8 or 16, restored afterwards; the yield hook runs
// after each validated line. 0; 420 when it cannot be opened (or the option
// names none); on a failing line the line's code with the record holding the
// file's name, the line and its number; 109 for an incomplete object.
int optProcIEFile(optionObject* obj, optError* err, u32 kind);

// ---- Report ----

// Prints the message of a failed read (406 1035, 409 1217, 405 1218, 102
// 1098, 600 1131, 601 1130, 162 1251, 420 1838, 421 1156, 422 1155; any
// other code 1036 with the token, file name, line number and line text, and
// for 148, 149, 400, 402, 408, 410, 411 and 412 a message that says why).
// Returns the print result for the codes with one message of their own, the
// code itself otherwise; 109 without a record.
int reportOptionError(int rc, optError* err);

// ---- Collected errors (environment bit OPT_ENV_COLLECT_ERRORS) ----
struct OptionErrorNode {
    OptionErrorNode* next;
    u32 lineNumber;
    u32 rc;
    char lineText[OPT_ERROR_TEXT_SIZE]; // as the error record holds it: a secret masked
};
// Frees every node of the list; null is ignored.
void optFreeErrorList(OptionErrorNode* head);

// ---- Option manager ----
// A holder of one option object with the read operations of a client type.
// Nothing in the system creates one; it stays for programs that want the
// reads in one call each.
struct OptionMgrObject;
typedef void (*optmgrCompletionFn)(optionObject* obj);

struct OptionMgrPriv {
    u32 clientType;     // client-type index
    optionObject* obj;  // the object new_OptionMgrObject made (the process's optionObjectP)
    char* optFileName;  // tracked copy or null
};

struct OptionMgrObject {
    int (*optmgrRead_opt)(OptionMgrObject* mgr, optionObject* obj);
    int (*optmgrRead_sys)(OptionMgrObject* mgr, optionObject* obj);
    int (*optmgrNlinit)(OptionMgrObject* mgr);
    void* optmgrInit_opts; // never filled: no operation is defined for it
    optionBlock* (*optmgrReturnOptBlock)(OptionMgrObject* mgr);
    void (*optmgrSetOptFileName)(OptionMgrObject* mgr, const char* name);
    const char* (*optmgrGetOptFileName)(OptionMgrObject* mgr);
    optmgrCompletionFn callback; // may be null
    OptionMgrPriv* priv;
};

// Creates the manager with an option object of the client type, runs its
// optEnvVarInit and makes it optionObjectP. Null (nothing kept) for an index
// outside 0 to 8 or when memory runs out. The object stays the process's
// when the manager is deleted.
OptionMgrObject* new_OptionMgrObject(u32 clientTypeIndex, optmgrCompletionFn callback);
void delete_OptionMgrObject(OptionMgrObject* mgr);
// Read the user options file (mode 1, the manager's file name when one is
// set) or the system options file (mode 2, default name) with source mark
// OPT_SRC_FILE into obj (null: the manager's object), report a failure with
// reportOptionError, call the completion callback and return the code.
int optmgrRead_opt(OptionMgrObject* mgr, optionObject* obj);
int optmgrRead_sys(OptionMgrObject* mgr, optionObject* obj);
// nlinit with the block's language, 10, error_log and kx_dir.
int optmgrNlinit(OptionMgrObject* mgr);
optionBlock* optmgrReturnOptBlock(OptionMgrObject* mgr);
// Replaces the stored name with a copy; null or an empty text keeps none.
void optmgrSetOptFileName(OptionMgrObject* mgr, const char* name);
const char* optmgrGetOptFileName(OptionMgrObject* mgr); // null when none
// Deletes an option object (the clean-up of a per-thread object).
void optmgrCleanUpOpt(optionObject* obj);
