// File-space registration (fsCheckAdd and the update helpers on the
// file-space verbs) and the file-subsystem state record with the start and
// stop of the platform's file layer.
#include "filesys/fsreg.h"

#include <cstdio>
#include <cstring>

#include "filesys/fmfspec.h"
#include "filesys/fsinfo.h"
#include "protocol/cutxn.h"
#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/errlog.h"
#include "runtime/nlmsg.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"
#include "runtime/util.h"

FileSubsystemInfo gfileSubsystemInfo;

namespace {

// Catalog messages (error-log entries under class FS unless said otherwise).
constexpr int MSG_RENAMED = 1053;
constexpr int MSG_RENAME_FAILED = 1054;
constexpr int MSG_OTHER_DRIVE = 1055;
constexpr int MSG_NEW_NAME_TAKEN = 1057;
constexpr int MSG_NOT_EXAMINED = 21600;
constexpr int MSG_INFO_NAME = 21601; // FILEOPS traces
constexpr int MSG_INFO_SIZES = 21602;
constexpr int MSG_INFO_KIND = 21603;
constexpr int MSG_QRY_FAILED = 21605;
constexpr int MSG_ADD_FAILED = 21606;
constexpr int MSG_REQRY_FAILED = 21607;
constexpr int MSG_REPLY_FAILED = 21608;
constexpr int MSG_NOT_ONE_REPLY = 21609;
constexpr int MSG_UPD_FAILED = 21610;
constexpr int MSG_DATE_UPD_FAILED = 21611;
constexpr int MSG_DATE_QRY_FAILED = 21612;
constexpr int MSG_DATE_REPLY_FAILED = 21613;
constexpr int MSG_DATE_NOT_ONE_REPLY = 21614;
constexpr int MSG_DATE_SELECTOR = 21615;
constexpr int MSG_NAME_QRY_FAILED = 21616;
constexpr int MSG_NAME_REPLY_FAILED = 21617;
constexpr int MSG_NAME_NOT_ONE_REPLY = 21618;
constexpr int MSG_NAME_OTHER_FS = 21619;
constexpr int MSG_TYPE_QRY_FAILED = 21620;
constexpr int MSG_TYPE_REPLY_FAILED = 21621;
constexpr int MSG_TYPE_UPD_FAILED = 21622;
constexpr int MSG_NO_DRIVES = 21626;

// A letter for messages: '-' for none.
char letterOr(int letter) { return letter > 0 && letter < 256 ? (char)letter : '-'; }

const char* sessionNode(SessionObject* sess) { return sess->sessGetString(sess, SESS_NODE_NAME); }

// Reads the verb that must end a reply list after its one reply. 0 at the
// end; otherwise the code read (0 itself becomes 136). A further reply
// leaves the list open: it is drained so that the session stays in step.
int expectEnd(SessionObject* sess, int* got)
{
    int rc = cuGetFSQryResp(sess, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    *got = rc;
    if (rc == RC_FINISHED)
        return 0;
    if (rc == 0)
        cuFlushServerStream(sess);
    return RC_PROTOCOL_ERROR;
}

// One reply of a query for a single file space.
struct OneReply {
    u32 fsID = 0;
    u8 info[FS_REC_INFO_SIZE] = {};
    u16 infoLength = 0;
    nfDate start{};
    nfDate complete{};
};

// Where queryOne failed, for the caller's message.
enum class Step { Send, Reply, End };

// Queries name for the session's node and reads its one reply and the end
// of the list. 0; RC_ABORT_NO_MATCH when nothing is registered under the
// name (the list has ended, nothing more is read); else the failing code
// with *step and, for Step::End, 136 with the code read in *got.
int queryOne(SessionObject* sess, const char* name, OneReply* out, Step* step, int* got)
{
    if (int rc = cuFSQry(sess, sessionNode(sess), name)) {
        *step = Step::Send;
        return *got = rc;
    }
    int rc = cuGetFSQryResp(sess, nullptr, &out->fsID, nullptr, out->info, &out->infoLength, nullptr, nullptr,
                            &out->start, &out->complete);
    if (rc == RC_ABORT_NO_MATCH)
        return rc;
    if (rc != 0) {
        *step = Step::Reply;
        return *got = rc;
    }
    *step = Step::End;
    return expectEnd(sess, got);
}

// Catalog messages for a failed queryOne: the send, the reply and a list
// that did not end after one reply. Each takes the name and a number.
struct QueryFailureMsgs {
    int send, reply, notOne;
};

void logQueryFailure(const QueryFailureMsgs& m, const char* name, int rc, Step step, int got)
{
    if (step == Step::Send)
        trNlsLogPrintf(TR_POS, TR_FS, m.send, name, rc);
    else if (step == Step::Reply)
        trNlsLogPrintf(TR_POS, TR_FS, m.reply, name, rc);
    else
        trNlsLogPrintf(TR_POS, TR_FS, m.notOne, name, got);
}

// queryOne with its failure logged by m; RC_ABORT_NO_MATCH is returned
// without a message.
int queryOneLogged(SessionObject* sess, const char* name, OneReply* out, const QueryFailureMsgs& m)
{
    Step step = Step::Send;
    int got = 0;
    int rc = queryOne(sess, name, out, &step, &got);
    if (rc != 0 && rc != RC_ABORT_NO_MATCH)
        logQueryFailure(m, name, rc, step, got);
    return rc;
}

// Formats a catalog message and writes its text to the error log.
void logCatalogText(int msgNo, const char* oldName, const char* newName)
{
    char text[NL_MSG_BUFFER_SIZE];
    if (nlMessage((u32)msgNo, text, oldName, newName) >= 0)
        LogMsg(text);
}

} // namespace

FileSpaceRec* fsRecClear(FileSpaceRecBuf* buf)
{
    std::memset(buf, 0, sizeof *buf);
    buf->rec.name = buf->name;
    buf->rec.type = buf->type;
    buf->rec.info = buf->info;
    return &buf->rec;
}

// ---- Registration ----

int fsCheckAdd(SessionObject* sess, FileSpaceRec* rec, FileSpec* spec)
{
    FsInfo info;
    std::memset(&info, 0, sizeof info);
    if (int rc = fioStatFS(spec, &info)) {
        trNlsLogPrintf(TR_POS, TR_FS, MSG_NOT_EXAMINED, spec->fs);
        return rc;
    }
    if (Trace[TR_FILEOPS]) {
        char cap[32], occ[32];
        I64toCh(info.fsCapacity, cap, sizeof cap, 10);
        I64toCh(info.fsOccupancy, occ, sizeof occ, 10);
        trNlsPrintf(TR_POS, MSG_INFO_NAME, info.fsName, info.fsType);
        trNlsPrintf(TR_POS, MSG_INFO_SIZES, cap, occ);
        trNlsPrintf(TR_POS, MSG_INFO_KIND, info.isRemote ? "true" : "false", info.isRemovable ? "true" : "false");
    }
    if (spec->fsIsUncName) {
        if (int rc = fsNameMigrate(sess, spec, &info))
            return rc;
    }
    const char* node = sessionNode(sess);
    if (int rc = cuFSQry(sess, node, rec->name)) {
        trNlsLogPrintf(TR_POS, TR_FS, MSG_QRY_FAILED, rec->name, rc);
        return rc;
    }
    u16 infoLength = 0;
    int rc = cuGetFSQryResp(sess, nullptr, &rec->fsID, rec->type, rec->info, &infoLength, &rec->delimiter,
                            &rec->reserved, &rec->backStart, &rec->backComplete);
    if (rc == RC_ABORT_NO_MATCH) {
        // Not registered: add it, then ask again for the number the server gave it.
        rec->newlyRegistered = 1;
        u8 infoBytes[FS_REC_INFO_SIZE] = {};
        infoBytes[FS_INFO_DRIVE_BYTE] = (u8)rec->driveNumber;
        int addRc = cuFSAdd(sess, rec->name, info.fsType, infoBytes, sizeof infoBytes, info.delimiter, info.reserved,
                            info.fsCapacity, info.fsOccupancy);
        if (addRc != 0 && addRc != FS_REASON_ALREADY_ADDED) {
            trNlsLogPrintf(TR_POS, TR_FS, MSG_ADD_FAILED, rec->name, addRc);
            return addRc;
        }
        if (int qrc = cuFSQry(sess, node, rec->name)) {
            trNlsLogPrintf(TR_POS, TR_FS, MSG_REQRY_FAILED, rec->name, qrc);
            return qrc;
        }
        u32 fsID = 0;
        rc = cuGetFSQryResp(sess, nullptr, &fsID, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (rc == 0) {
            rec->fsID = fsID;
            rec->delimiter = info.delimiter;
            rec->reserved = info.reserved;
            std::snprintf(rec->type, FS_REC_TYPE_SIZE, "%s", info.fsType);
            std::memcpy(rec->info, infoBytes, FS_REC_INFO_SIZE);
            std::memset(&rec->backStart, 0, sizeof rec->backStart);
            std::memset(&rec->backComplete, 0, sizeof rec->backComplete);
        }
    }
    if (rc != 0) {
        trNlsLogPrintf(TR_POS, TR_FS, MSG_REPLY_FAILED, rec->name, rc);
        return rc;
    }
    int got = 0;
    if (int erc = expectEnd(sess, &got)) {
        trNlsLogPrintf(TR_POS, TR_FS, MSG_NOT_ONE_REPLY, rec->name, got);
        return erc;
    }
    if (!rec->newlyRegistered) {
        u64 capacity = info.fsCapacity, occupancy = info.fsOccupancy;
        u8 delimiter = info.delimiter;
        if (int urc = cuFSUpd(sess, rec->fsID, CU_FSUPD_F_STATS, nullptr, nullptr, nullptr, 0, &capacity, &occupancy,
                              &delimiter)) {
            trNlsLogPrintf(TR_POS, TR_FS, MSG_UPD_FAILED, rec->name, urc);
            return urc;
        }
    }
    fmSetfsID(spec, rec->fsID);
    return 0;
}

int fsIncrDateUpdate(SessionObject* sess, u32 fsID, const char* name, u16 which, nfDate* out)
{
    // The selector is checked first: any other flag would make the server
    // change another field of the file space.
    if (which != CU_FSUPD_F_BACKSTART && which != CU_FSUPD_F_BACKCOMPLETE) {
        trNlsLogPrintf(TR_POS, TR_FS, MSG_DATE_SELECTOR, (unsigned)which);
        return FS_RC_BAD_DATE_SELECTOR;
    }
    if (int rc = cuFSUpd(sess, fsID, which, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr)) {
        trNlsLogPrintf(TR_POS, TR_FS, MSG_DATE_UPD_FAILED, (unsigned)fsID, rc);
        return rc;
    }
    if (out == nullptr)
        return 0;
    OneReply reply;
    if (int rc =
            queryOneLogged(sess, name, &reply, {MSG_DATE_QRY_FAILED, MSG_DATE_REPLY_FAILED, MSG_DATE_NOT_ONE_REPLY}))
        return rc;
    *out = which == CU_FSUPD_F_BACKSTART ? reply.start : reply.complete;
    return 0;
}

int fsNameMigrate(SessionObject* sess, FileSpec* spec, const FsInfo* info)
{
    (void)spec;
    const char* oldName = info->uncName;
    const char* newName = info->fsName;
    if (Trace[TR_ENTER])
        trPrintf(TR_POS, "fsNameMigrate(%s): Entry.\n", newName);
    if (!info->isLabelled || info->isRemote)
        return 0;

    OneReply old;
    Step step = Step::Send;
    int got = 0;
    int rc = queryOne(sess, oldName, &old, &step, &got);
    if (rc == RC_ABORT_NO_MATCH)
        return 0;
    if (rc != 0) {
        if (step == Step::Send)
            trLogPrintf(TR_POS, TR_FS, "fsMigrateName(): received error from cuFSQry() RC=%d .\n", rc);
        else if (step == Step::Reply)
            trLogPrintf(TR_POS, TR_FS, "fsMigrateName(): received error from cuFSQryResp() RC=%d .\n", rc);
        else
            trLogPrintf(TR_POS, TR_FS, "fsMigrateName(): received more than one response\n");
        return rc;
    }
    // The drive number kept in the old file space's information must be the
    // file system's (A is 1; a file system without a letter has number 0).
    int oldDrive = old.info[FS_INFO_DRIVE_BYTE];
    int newDrive = info->driveLetter != 0 ? (int)info->driveLetter - 64 : 0;
    if (oldDrive != newDrive) {
        char text[NL_MSG_BUFFER_SIZE];
        if (nlMessage(MSG_OTHER_DRIVE, text, oldName, newName, (int)letterOr(oldDrive != 0 ? oldDrive + 64 : 0),
                      (int)letterOr(info->driveLetter)) >= 0)
            LogMsg(text);
        return 0;
    }

    if (int qrc = cuFSQry(sess, sessionNode(sess), newName)) {
        trLogPrintf(TR_POS, TR_FS, "fsMigrateName(): received error from cuFSQry() RC=%d .\n", qrc);
        return qrc;
    }
    rc = cuGetFSQryResp(sess, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc == RC_ABORT_NO_MATCH) {
        int urc = cuFSUpd(sess, old.fsID, CU_FSUPD_F_NAME, newName, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
        if (urc == 0) {
            logCatalogText(MSG_RENAMED, oldName, newName);
        } else {
            char text[NL_MSG_BUFFER_SIZE];
            if (nlMessage(MSG_RENAME_FAILED, text, oldName, newName, urc) >= 0)
                LogMsg(text);
        }
        return urc;
    }
    if (rc != 0) {
        trLogPrintf(TR_POS, TR_FS, "fsMigrateName(): received error from cuFSQryResp() RC=%d .\n", rc);
        return rc;
    }
    logCatalogText(MSG_NEW_NAME_TAKEN, oldName, newName);
    if (int erc = expectEnd(sess, &got)) {
        trLogPrintf(TR_POS, TR_FS, "fsMigrateName(): received more than one response\n");
        return erc;
    }
    return 0;
}

// ---- Updates without a caller in the system ----

int fsNameUpdate(SessionObject* sess, u32 fsID, const char* newName)
{
    OneReply found;
    if (int rc =
            queryOneLogged(sess, newName, &found, {MSG_NAME_QRY_FAILED, MSG_NAME_REPLY_FAILED, MSG_NAME_NOT_ONE_REPLY}))
        return rc;
    if (found.fsID != fsID) {
        trNlsLogPrintf(TR_POS, TR_FS, MSG_NAME_OTHER_FS, newName, (unsigned)found.fsID, (unsigned)fsID);
        return FS_RC_NAME_MISMATCH;
    }
    static const u8 noInfo[1] = {0};
    return cuFSUpd(sess, fsID, CU_FSUPD_F_NAME, newName, "", noInfo, 0, nullptr, nullptr, nullptr);
}

int fsTypeUpdate(SessionObject* sess, const char* name, const char* newType)
{
    OneReply found;
    // A list that did not end after one reply is reported as a failed reply.
    int rc = queryOneLogged(sess, name, &found, {MSG_TYPE_QRY_FAILED, MSG_TYPE_REPLY_FAILED, MSG_TYPE_REPLY_FAILED});
    if (rc == RC_ABORT_NO_MATCH)
        return FS_RC_NOT_REGISTERED;
    if (rc != 0)
        return rc;
    rc = cuFSUpd(sess, found.fsID, CU_FSUPD_F_TYPE, nullptr, newType, nullptr, 0, nullptr, nullptr, nullptr);
    if (rc != 0)
        trNlsLogPrintf(TR_POS, TR_FS, MSG_TYPE_UPD_FAILED, name, rc);
    return rc;
}

int fsDirDelimiterUpdate(SessionObject* sess, const char* name, const u8* delimiter)
{
    OneReply found;
    Step step = Step::Send;
    int got = 0;
    int rc = queryOne(sess, name, &found, &step, &got);
    if (rc == RC_ABORT_NO_MATCH)
        return FS_RC_NOT_REGISTERED;
    if (rc != 0) {
        trLogPrintf(TR_POS, TR_FS, "fsDirDelimiterUpdate(): the query for the file space '%s' failed, rc = %d.\n",
                    name, step == Step::End ? got : rc);
        return rc;
    }
    rc = cuFSUpd(sess, found.fsID, CU_FSUPD_F_DELIM, nullptr, nullptr, nullptr, 0, nullptr, nullptr, delimiter);
    if (rc != 0)
        trLogPrintf(TR_POS, TR_FS, "fsDirDelimiterUpdate(): the delimiter of the file space '%s' could not be "
                    "updated, rc = %d.\n", name, rc);
    return rc;
}

int fsDriveUpdate()
{
    trNlsLogPrintf(TR_POS, TR_FS, MSG_NO_DRIVES);
    return RC_UNEXPECTED;
}

int fsGetLabel() { return 0; }
int fsCheckLabel() { return 0; }
int fsCheckDupLabel() { return 0; }
int fsUpdFSnameEntry() { return 0; }
int fsDelFSnameEntry() { return 0; }

// ---- File-subsystem state ----

int FileSubsystemInit()
{
    std::memset(&gfileSubsystemInfo, 0, sizeof gfileSubsystemInfo);
    return psFileSubsystemInit();
}

int FileSubsystemTerm()
{
    psFileSubsystemTerm();
    return 0;
}

void SetClusterEnabledFlag(u32 enabled) { gfileSubsystemInfo.clusterEnabled = enabled; }

u32 IsClusterEnabled() { return gfileSubsystemInfo.clusterEnabled; }

u32 IsClusterServerRunning() { return gfileSubsystemInfo.clusterServerRunning; }

int GetClusterName(char* buffer)
{
    const char* name = gfileSubsystemInfo.clusterName;
    size_t n = strnlen(name, FS_CLUSTER_NAME_SIZE - 1);
    std::memcpy(buffer, name, n);
    buffer[n] = '\0';
    StrUpper(buffer);
    return 0;
}

int IsClusterDisk(char) { return psIsClusterDisk(); }
