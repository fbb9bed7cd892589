// File-space registration and the file-subsystem state: the file-space
// record through which the server's file-space table, the registration and
// the file-space query exchange one file space; fsCheckAdd, which registers
// a local file system as a file space of the node or refreshes its
// statistics on the server; the backup-date stamp after an incremental
// backup; the renaming of a file space registered under its old UNC-style
// name; and the process-wide record of the cluster settings with the start
// and stop of the platform's file layer.
//
// The registration talks to the server through the file-space verbs
// (protocol/cufs.h) on the caller's session; one file-space query runs at a
// time per process. Codes of the verbs pass through unchanged, except 136
// for a reply list that does not end where it must and 113 for a date
// selector other than 8 and 16.
#pragma once

#include "protocol/cufs.h"
#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct SessionObject;
struct FileSpec;
struct FsInfo;

// ---- File-space record ----

// Sizes of the record's buffers (the name may have 1,027 bytes, the type 31).
constexpr u32 FS_REC_NAME_SIZE = CU_FS_NAME_SIZE; // 1028
constexpr u32 FS_REC_TYPE_SIZE = CU_FS_TYPE_SIZE; // 32
constexpr u32 FS_REC_INFO_SIZE = CU_FS_INFO_SIZE; // 8
// Byte of the information that holds the drive number (1 for A).
constexpr u32 FS_INFO_DRIVE_BYTE = 7;

struct FileSpaceRec {
    char* name;         // FS_REC_NAME_SIZE bytes
    u32 driveNumber;
    u32 fsID;
    char* type;         // FS_REC_TYPE_SIZE bytes
    u8* info;           // FS_REC_INFO_SIZE bytes
    nfDate backStart;   // last backup start
    nfDate backComplete; // last backup completion
    u8 delimiter;
    u16 reserved;       // the reserved word of the file-space reply
    u32 newlyRegistered; // 1: the registration has just added the file space
};

// A record with its own buffers.
struct FileSpaceRecBuf {
    FileSpaceRec rec;
    char name[FS_REC_NAME_SIZE];
    char type[FS_REC_TYPE_SIZE];
    u8 info[FS_REC_INFO_SIZE];
};

// Clears the record and its buffers and points the record at them; returns
// the record. Call it before each use.
FileSpaceRec* fsRecClear(FileSpaceRecBuf* buf);

// ---- Return codes ----

constexpr int FS_RC_NAME_MISMATCH = 124;  // fsNameUpdate: the name belongs to another file space
constexpr int FS_RC_NOT_REGISTERED = 133; // fsTypeUpdate, fsDirDelimiterUpdate: no such file space
constexpr int FS_RC_BAD_DATE_SELECTOR = 113; // fsIncrDateUpdate: neither 8 nor 16
constexpr u8 FS_REASON_ALREADY_ADDED = 19; // FSAdd refused because the server has the file space

// ---- Registration ----

// Registers the file space named in rec (its name, drive number and
// delimiter set by the caller) for the file system of spec's file space, or
// refreshes its capacity, occupancy and delimiter on the server. On success
// rec holds the server's fsID, type, information, delimiter, reserved word
// and dates (both zero for a file space just added, with newlyRegistered
// 1), and spec's fsID is set. 0, the file layer's code when the file system
// cannot be examined, 136, or a verb code.
int fsCheckAdd(SessionObject* sess, FileSpaceRec* rec, FileSpec* spec);

// Has the server stamp the last backup start (which 8) or completion (16)
// of file space fsID. With an out-argument the date the server stored is
// read back through a query of name. 0; 2 when the query finds no such file
// space (out untouched); 113 for another selector (nothing is sent); 136; a
// verb code.
int fsIncrDateUpdate(SessionObject* sess, u32 fsID, const char* name, u16 which, nfDate* out);

// Renames the file space registered under the file system's old UNC-style
// name (info->uncName) to its current name (info->fsName), when the file
// system is labelled and local and the old file space belongs to the same
// drive. 0 when there is nothing to do or the rename was made; 136; a verb code.
int fsNameMigrate(SessionObject* sess, FileSpec* spec, const FsInfo* info);

// ---- Updates without a caller in the system ----

// Renames file space fsID to newName when a query of newName finds fsID.
// 0; 2 when nothing is registered under newName; FS_RC_NAME_MISMATCH when
// another file space is; 136; a verb code.
int fsNameUpdate(SessionObject* sess, u32 fsID, const char* newName);
// Sets the type of the file space name. FS_RC_NOT_REGISTERED when the
// server does not know it.
int fsTypeUpdate(SessionObject* sess, const char* name, const char* newType);
// Sets the directory delimiter of the file space name. FS_RC_NOT_REGISTERED
// when the server does not know it.
int fsDirDelimiterUpdate(SessionObject* sess, const char* name, const u8* delimiter);
// Drive letters do not exist here: logs that and returns RC_UNEXPECTED (131).
int fsDriveUpdate();
// Label bookkeeping of platforms with volume labels: nothing to do, 0.
int fsGetLabel();
int fsCheckLabel();
int fsCheckDupLabel();
int fsUpdFSnameEntry();
int fsDelFSnameEntry();

// ---- File-subsystem state ----

constexpr u32 FS_CLUSTER_NAME_SIZE = 16;

struct FileSubsystemInfo {
    u32 clusterEnabled;
    u32 unused1;
    char clusterName[FS_CLUSTER_NAME_SIZE];
    u32 clusterServerRunning; // never set on this platform
    u32 unused2;
};
static_assert(sizeof(FileSubsystemInfo) == 32, "layout of the file-subsystem state");

// The process's record; one thread uses it.
extern FileSubsystemInfo gfileSubsystemInfo;

// Clears the record and starts the platform's file layer; its code.
int FileSubsystemInit();
// Stops the platform's file layer; 0.
int FileSubsystemTerm();
void SetClusterEnabledFlag(u32 enabled);
u32 IsClusterEnabled();
u32 IsClusterServerRunning();
// Copies the cluster name, upper-cased, into buffer (FS_CLUSTER_NAME_SIZE
// bytes; at most 15 characters and a NUL). 0.
int GetClusterName(char* buffer);
// The platform's answer: no drive is a cluster disk here (0).
int IsClusterDisk(char driveLetter);
