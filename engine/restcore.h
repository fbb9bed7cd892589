// The restore writer: turns the object data a restore stream carries into
// files, directories, links and special files beneath the run's base
// (engine/rctarget.h), and asks the client through the restore callback when
// a file exists, access is denied or the disk is full. Both restore roads
// keep the object under way in one RestData and call the writer for each
// data verb, for the end of an object and for objects without data.
//
// What a caller may rely on:
//  - A target is written only beneath the base, reached without following
//    any symbolic link. An object that replaces an existing one is made
//    under a temporary name and renamed over it only when its data, its
//    attributes and its close succeeded; a skipped or failed object leaves
//    the original as it was and nothing of its own behind.
//  - A write the file layer took only partly is resumed after a retry on
//    the same open handle with the bytes it did not take; an object is never
//    reopened or truncated once a byte of it was written.
//  - Event 3 (restored) comes only after rcFinishObject succeeded; every
//    failure of an object is reported once with event 4 (or a dialogue) and
//    sets errorReported, so a caller reports only while it is clear.
#pragma once

#include <sys/time.h>

#include "engine/rctarget.h"
#include "engine/restmisc.h"
#include "filesys/fioattr.h"
#include "runtime/bvttypes.h"

struct FioHandle;
struct FileSpec;

constexpr size_t RD_HL_SIZE = 769;
constexpr size_t RD_LL_SIZE = 257;
constexpr size_t RD_FULL_SIZE = 1026;
constexpr size_t RD_RESTART_SIZE = 1285;

// Codes of the writer besides the shared ones.
constexpr int RC_SKIPPED = 159;      // the object was skipped
constexpr int RC_SKIP_FILE = 144;    // skip this file
constexpr int RC_RETRY = 143;        // try again
constexpr int RC_DISK_FULL = 111;
constexpr int RC_STOPPED = 101;

struct RestData {
    u32 verbCode;
    u32 verbLength;      // total length of the current verb, header included
    u32 extended;
    u32 headerLength;
    const u8* payload;   // the current data verb's bytes after its header
    u32 payloadLen;
    u32 produced;
    timeval receivedAt;
    timeval receiveStarted;
    timeval requestStarted;
    timeval requestEnded;
    i8 dataOffset;       // 1 while the compression byte is to be skipped
    u32 expansionStatus;
    u32 bytesTaken;
    u32 compressed;
    char hl[RD_HL_SIZE];
    char ll[RD_LL_SIZE];
    char fullName[RD_FULL_SIZE];
    attrib attr;
    FioHandle* handle;
    attrib parentAttr;
    char parentRel[RC_REL_MAX + 1];
    u32 parentHeld;
    FileSpec* target;
    char rel[RC_REL_MAX + 1]; // the target beneath the base
    RcPlace place;
    u32 firstDataPending;
    u32 objectOpen;
    u32 restartSkipping;
    u32 restartPointFound;
    u32 skipped;
    double receiveTime;
    char restartPoint[RD_RESTART_SIZE];
    u32 errorReported;
    u32 hardLinkFlag;
    char partnerRel[RC_REL_MAX + 1];
    u32 endOfData;
    u32 dataBegun;       // a byte of the object went to the file layer
    u32 symlinkMade;     // the link of a symbolic-link object exists
};

// Prepares data for a run of the stream (restart skipping from the spec).
void rcSetupRestData(RestoreObj* obj, RestSpec* spec, RestData* data);

// One data verb of the current object (payload), or with endOfData the final
// flush of its expander. 0; 159 skipped; 101 stop; the failure's code
// (already reported with event 4 or its dialogue).
int rcWriteFile(RestoreObj* obj, RestSpec* spec, RestData* data);
// Opens the target of the current object by the replace mode: 0, 108 when it
// exists and may not be replaced, or the open's code (not yet reported).
int rcOpenForRestore(RestoreObj* obj, RestSpec* spec, RestData* data);
// The object's stream ended with all its data: flush, close, rename. 0, or
// the failure's code (reported with event 4, the original kept).
int rcFinishObject(RestoreObj* obj, RestSpec* spec, RestData* data);
// Drops what the object made so far (temporary or new name) and closes it.
void rcAbandonObject(RestData* data);
// An object without data: 140 on success, else the code or the reply.
int rcCreateZeroLengthFile(RestoreObj* obj, RestSpec* spec, RestData* data);
// Makes the symbolic link of data (beneath the base at data->rel, replacing
// what is there, which the caller asked about) with the permission bits of
// its mode and, when running as root, its owner. 0 or the rc of the
// placement.
int rcMakeSymlink(RestoreObj* obj, RestData* data, const char* text);
// Closes an open stream writer (its result), without renaming.
int rcCloseFileHandle(RestData* data);

// Clears the information block's references to an object (names,
// attributes, destination) before the records they point into go.
void rcForgetObject(RestoreObj* obj);

// Event 4 with rc unless the object's failure was reported; marks it so.
// The callback's reply.
int rcReportFailed(RestoreObj* obj, RestData* data, int rc);

int rcHandleFileExistsCallBack(RestoreObj* obj, RestSpec* spec, RestData* data);
int rcHandleAccessCallBack(RestoreObj* obj, RestSpec* spec, RestData* data);
int rcHandleDiskFullCallBack(RestoreObj* obj, RestSpec* spec, RestData* data);

int rcIsDirectoryNeeded(const RestSpec* spec, const FileSpec* destination, const FileSpec* candidate,
                        const char* serverHl, const char* serverLl);

// Parent-directory bookkeeping before an object is written: when the
// target's directory changes, the held parent's saved times are put back and
// the new parent's are read. 0.
int rcSetupParentFileSpec(RestoreObj* obj, RestData* data);
// Puts the held parent's times back and forgets it.
void rcReleaseParent(RestoreObj* obj, RestData* data);
