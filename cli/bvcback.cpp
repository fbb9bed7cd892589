// The INCREMENTAL, SELECTIVE and ARCHIVE commands: operands to file
// specifications, file spaces prepared locally and on the server, the
// backup engine run with the progress callback.
#include "cli/bvcback.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/bvcbstat.h"
#include "cli/bvcutil.h"
#include "cli/bvtccb.h"
#include "cli/clcparse.h"
#include "engine/backup.h"
#include "filesys/ctable.h"
#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "filesys/fmparse.h"
#include "filesys/fsinfo.h"
#include "filesys/fsreg.h"
#include "protocol/policy.h"
#include "protocol/session.h"
#include "protocol/sessdata.h"
#include "protocol/signon.h"
#include "runtime/mempool.h"
#include "runtime/nlmsg.h"
#include "runtime/optblock.h"
#include "runtime/optcb.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// Several of these numbers are picked in pairs by a flag, as in clusterNode ? MSG_NOT_CLUSTER_FS :
// MSG_CLUSTER_FS, so both texts of such a pair must take the same arguments.
constexpr u32 MSG_BAD_OPERAND = 1071;
constexpr u32 MSG_UNNAMED_FS = 1072;
constexpr u32 MSG_NO_OPERAND = 1079;
constexpr u32 MSG_NOT_THIS_COMMAND = 1081;
constexpr u32 MSG_NO_ACCESS = 1087;
constexpr u32 MSG_NOTHING_FOUND = 1092;
constexpr u32 MSG_NOT_EXAMINED = 1134;
constexpr u32 MSG_NOT_ELIGIBLE = 1135;
constexpr u32 MSG_NOTHING_TO_DO = 1149;
constexpr u32 MSG_NOT_CLUSTER_DRIVE = 1151;
constexpr u32 MSG_NOT_CLUSTER_FS = 1152;
constexpr u32 MSG_CLUSTER_DRIVE = 1153;
constexpr u32 MSG_CLUSTER_FS = 1154;
constexpr u32 MSG_NO_BACKUP_GROUP = 1263;
constexpr u32 MSG_NO_ARCHIVE_GROUP = 1264;
constexpr u32 MSG_INCR_OF = 11153;
constexpr u32 MSG_INCR_BY_DATE_OF = 11157;
constexpr u32 MSG_INCR_DONE = 11145;
constexpr u32 MSG_INCR_FAILURES = 1802;
constexpr u32 MSG_SELECTIVE = 11149;
constexpr u32 MSG_ARCHIVE = 11147;
constexpr u32 MSG_SELECTIVE_DONE = 11331;
constexpr u32 MSG_ARCHIVE_DONE = 11330;
constexpr u32 MSG_SELECTIVE_FAILED = 1804;
constexpr u32 MSG_ARCHIVE_FAILED = 1803;
constexpr u32 MSG_UNNAMED_TEXT = 11308;

// RC_REFUSED ends a command before its work starts, and is also what PrepareFilespace returns for
// one operand. RC_SOME_FAILED says the loop over operands ran but at least one of them failed.
// RC_SESSION stands for no usable session, and for an INCREMENTAL with nothing to work on.
constexpr int RC_REFUSED = -1;
constexpr int RC_SOME_FAILED = 4;
constexpr int RC_SESSION = 1;
// Server function-map bit of long file names.
constexpr u8 FUNC_LONG_NAMES = 12;
constexpr u32 LONG_NAME_INFO_NONE = 5;
// FileSpec TSA type of a whole server file space.
constexpr u16 TSA_WHOLE_SPACE = 7;
// Block size (KB) of the command's pool of mount entries.
constexpr i32 MOUNT_POOL_KB = 5;
// fsIncrDateUpdate selectors.
constexpr u16 STAMP_START = 8;
constexpr u16 STAMP_COMPLETE = 16;
// SUBDIR yes.
constexpr i32 SUBDIR_YES = 1;
// Engine results that end the loop over operands.
bool endsLoop(int rc) { return (rc >= 1 && rc <= 50) || rc == 69; }

// Reads a null name part as an empty one, so that the [0] tests and string functions below need no
// null check of their own.
const char* text(const char* s) { return s != nullptr ? s : ""; }

// Looks at the joined full name, so a wildcard in any part of it counts. A spec without a full
// name has none.
bool hasWildcards(FileSpec* spec)
{
    const char* full = fmGetFullName(spec);
    return full != nullptr && clmAnyWildCards(full, (u32)std::strlen(full)) != 0;
}

// The low-level name is the delimiter followed by "*".
bool llIsAll(const FileSpec* spec)
{
    const char* ll = text(spec->ll);
    return ll[0] == spec->dirDelimiter && std::strcmp(ll + 1, "*") == 0;
}

// Both parts below the file space are empty or null: the operand named a file space and nothing in
// it.
bool isWholeSpace(const FileSpec* spec) { return text(spec->hl)[0] == '\0' && text(spec->ll)[0] == '\0'; }

// Everything one command holds while its operands run.
struct Command {
    // Session and options are borrowed: the destructor leaves them alone.
    SessionObject* sess;
    optionBlock* opts;
    cgBackupStatus status{};
    // Tells the destructor whether status was initialised and has to be cleaned up.
    bool statusMade = false;
    BackupObj* obj = nullptr;
    CorrCTable* local = nullptr;
    // Negative means no pool yet; 0 is a valid pool number, hence the test for >= 0 in the
    // destructor.
    int pool = -1;
    // Filled from pool and given up with it, so it has no release of its own.
    MountEntry* mounts = nullptr;
    // The spec of the current operand, replaced on each turn of the loop.
    FileSpec* spec = nullptr;

    // Called at the top of each turn and again by the destructor; setting spec to null keeps the
    // same spec from being deleted twice.
    void freeSpec()
    {
        if (spec != nullptr)
            fmDeleteFileSpec(spec);
        spec = nullptr;
    }
    // Also runs when setUp stopped half way. The spec goes first because it has been given entries
    // of mounts and local, which go with the pool and the table. The backup object goes before the
    // status block whose address it was given.
    ~Command()
    {
        freeSpec();
        if (pool >= 0)
            mpDestroy(pool);
        baDeleteBackupObj(obj);
        if (statusMade)
            cgCleanupBackupStatus(&status);
        delete_CorrCTable(local);
    }

    // Status block, backup object, local table, pool, mount entries and the
    // local file systems. 0, -1 or 102 after the message.
    int setUp()
    {
        // The status block comes before the backup object, which gets its address for the progress
        // callback. For that reason a Command must stay where it was made once setUp has run.
        cgInitBackupStatus(&status);
        statusMade = true;
        obj = baNewBackupObj(sess, BackNotifyFunc, &status);
        if (obj == nullptr) {
            ProcessError2(RC_NO_MEMORY, sess, nullptr, nullptr, nullptr, 0, TR_POS);
            return RC_REFUSED;
        }
        local = new_CorrCTable();
        if (local == nullptr) {
            ProcessError2(RC_NO_MEMORY, sess, nullptr, nullptr, nullptr, 0, TR_POS);
            return RC_REFUSED;
        }
        pool = mpCreate(MOUNT_POOL_KB);
        if (pool < 0) {
            ProcessError2(RC_NO_MEMORY, sess, nullptr, nullptr, nullptr, 0, TR_POS);
            return RC_NO_MEMORY;
        }
        fsGetMountEntries(&mounts, pool);
        // The local table has to be loaded before the first PrepareFilespace, which looks up each
        // operand's file system in it.
        if (local->ctGetTable(local, CT_CLASS_LOCAL) != 0) {
            ProcessError2(RC_NO_MEMORY, sess, nullptr, nullptr, nullptr, 0, TR_POS);
            return RC_NO_MEMORY;
        }
        return 0;
    }
};

// The spec's copy with an empty low-level name (the directory) when the
// operand has wildcards, else the spec itself, checked for reading.
int checkAccess(FileSpec* spec, bool wildcard)
{
    // The name is emptied on a copy because the engine still needs the pattern in the caller's
    // spec.
    FileSpec* copy = fmFileSpecDup(spec); // a pool of its own: deleting it leaves spec alone
    if (copy == nullptr)
        return RC_NO_MEMORY;
    if (wildcard)
        fmSetFileName(copy, "");
    int rc = fioCheckFileAccess(copy, FIO_ACCESS_READ);
    fmDeleteFileSpec(copy);
    return rc;
}

// A session without a policy or a policy set counts as having no group, so the command is refused
// before anything is set up.
bool policyHas(SessionObject* sess, bool archive)
{
    PolicyObject* policy = sess->sessGetPolicy(sess);
    PolicySet* set = policy != nullptr ? policy->psqGetPolHdr(policy, 0) : nullptr;
    if (set == nullptr)
        return false;
    return archive ? set->hasArchiveGroup != 0 : set->hasBackupGroup != 0;
}

// The BackupSpec fields SELECTIVE and ARCHIVE share (their table).
void fillSelective(BackupSpec& bs, FileSpec* spec, const bvtcCB& cb, const optionBlock* opts, bool archive)
{
    bs.wildcard = hasWildcards(spec) ? 1 : 0;
    bs.wholeDir = bs.wildcard && llIsAll(spec) ? 1 : 0;
    bs.filesOnly = cb.filesOnly;
    if (bs.wildcard && !llIsAll(spec) && cb.dirsOnly == 0)
        bs.filesOnly = 1;
    bs.dirsOnly = cb.dirsOnly;
    // Must follow the lines above, since for SELECTIVE it copies the final filesOnly, not the
    // command's flag.
    bs.sparseTree = archive ? 1 : bs.filesOnly;
    bs.subdirs = opts->subdir == SUBDIR_YES ? 1 : 0;
    // Set before rootObjects, which is derived from it.
    bs.noPath = text(spec->hl)[0] == '\0' ? 1 : 0;
    bs.rootObjects = (cb.volInformation || bs.noPath) ? 1 : 0;
    if (archive) {
        bs.description = cb.description;
        bs.deleteAfter = cb.deleteFiles;
    }
}

} // namespace

// Ties the spec to its file space on both sides. The local checks come first, so a refused file
// system is never added on the server. Returns 0, or RC_REFUSED after printing the reason. fsName
// must have room for BVC_FSNAME_SIZE bytes. On success the spec carries the server's file space
// number and an entry that belongs to local, so local must outlive the spec.
int PrepareFilespace(SessionObject* sess, CorrCTable* local, CorrSTable* server, FileSpec* spec, char* fsName,
                     const char* operand)
{
    (void)operand;
    if (!sess->sessTestFuncMap(sess, FUNC_LONG_NAMES))
        fmSetLongNameInfo(spec, LONG_NAME_INFO_NONE);
    u32 corrCID = 0;
    // Only this one result is judged here; after any other, the lookup below decides, by whether
    // it finds an entry for corrCID.
    if (local->ctCheckAddFileSpace(local, spec, &corrCID) == CT_RC_NOT_EXAMINED) {
        nlfprintf(stderr, MSG_NOT_EXAMINED, text(spec->fs));
        return RC_REFUSED;
    }
    CorrCEntry* entry = local->ctFindItem(local, corrCID, nullptr, nullptr);
    if (entry == nullptr) {
        nlfprintf(stderr, MSG_NOT_EXAMINED, text(spec->fs));
        return RC_REFUSED;
    }
    optionBlock* opts = sess->sessGetOptions(sess);
    // Without options the node counts as not clustered.
    bool clusterNode = opts != nullptr && opts->bClusterNode;
    bool clusterDisk = local->ctIsClusterDisk(local, entry) != 0;
    // Node and disk must agree: a cluster node takes only cluster disks, and any other node takes
    // none of them. The message says which side is wrong, by drive letter if there is one and by
    // file system name otherwise.
    if (clusterNode != clusterDisk) {
        char drive[2] = {(char)spec->driveLetter, '\0'};
        if (spec->driveLetter != 0)
            nlfprintf(stderr, clusterNode ? MSG_NOT_CLUSTER_DRIVE : MSG_CLUSTER_DRIVE, drive);
        else
            nlfprintf(stderr, clusterNode ? MSG_NOT_CLUSTER_FS : MSG_CLUSTER_FS, text(entry->fsName));
        return RC_REFUSED;
    }
    // A name that another local file system also has cannot stand for one
    // file space on the server.
    if (entry->dupName != 0 && entry->isRemote == 0) {
        nlfprintf(stderr, MSG_NOT_ELIGIBLE, text(entry->fsName), text(entry->fsName));
        return RC_REFUSED;
    }
    // The text for an unnamed file system comes from the message catalog, so it is fetched for the
    // comparison rather than written here.
    char unnamed[NL_MSG_BUFFER_SIZE] = "";
    nlsprintf(unnamed, MSG_UNNAMED_TEXT);
    // The empty test runs first and also catches a null name, which strcmp could not take.
    if (text(entry->fsName)[0] == '\0' || std::strcmp(entry->fsName, unnamed) == 0) {
        nlfprintf(stderr, MSG_UNNAMED_FS, text(spec->fs));
        return RC_REFUSED;
    }
    std::snprintf(fsName, BVC_FSNAME_SIZE, "%s", entry->fsName);
    // QUERY ACCESS and DELETE ACCESS point this same table at the access node. It is set to the
    // session's own node again here, or the file space could be looked up under another node.
    ctTempSetFromNode(server, sess, sess->sessGetString(sess, SESS_NODE_NAME));
    u32 fsID = 0;
    int rc = server->ctCheckAddFileSpace(server, fsName, entry->driveLetter, &fsID, spec);
    if (rc != 0) {
        ProcessError2(rc, sess, fsName, nullptr, nullptr, 0, TR_POS);
        return RC_REFUSED;
    }
    fmSetfsID(spec, fsID);
    fmSetCorrEntry(spec, entry);
    // Moves the directories of a low-level name into the high-level one. With hl "/home" and ll
    // "/a/b.c" there are two delimiters: joined is "/home/a/b.c", cut is 7, and the parts become
    // "/home/a" and "/b.c". A name with a single delimiter is already split correctly.
    if (spec->tsaType == FM_TSA_SERVER_FS) {
        const char* ll = text(spec->ll);
        size_t delimiters = 0;
        for (const char* p = ll; *p != '\0'; ++p)
            delimiters += *p == spec->dirDelimiter ? 1 : 0;
        if (delimiters >= 2) {
            // Built as a string of its own before the setters run, because ll points into the spec
            // they change.
            std::string joined = std::string(text(spec->hl)) + ll;
            size_t cut = joined.rfind(spec->dirDelimiter);
            fmSetPathName(spec, joined.substr(0, cut).c_str());
            fmSetFileName(spec, joined.substr(cut).c_str());
        }
    }
    return 0;
}

// One bad operand does not stop the others: it is reported, failed is set and the loop goes on.
// The result is 0 when none failed and RC_SOME_FAILED otherwise; refusals before the loop, and a
// lost session, return their own codes.
int BvcIncrBack(SessionObject* sess)
{
    bvtcCB& cb = bvtcCb;
    if (int rc = CheckSession(sess, 1)) {
        ProcessError2(rc, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return RC_SESSION;
    }
    optionBlock* opts = sess->sessGetOptions(sess);
    // Used only for whole file spaces; a partial operand is listed per directory whatever slowIncr
    // says.
    u8 listMode = opts->slowIncr ? BA_LIST_PER_DIR : BA_LIST_WHOLE_SPACE;
    if (!policyHas(sess, false)) {
        nlfprintf(stderr, MSG_NO_BACKUP_GROUP);
        return RC_REFUSED;
    }
    // The names: the operands, or the DOMAIN entries in list order.
    struct Name {
        std::string text;
        bool fromDomain;
    };
    std::vector<Name> names;
    for (i32 i = 0; i < cb.operandCount; ++i)
        if (cb.operands[i] != nullptr)
            names.push_back({cb.operands[i], false});
    // The domain list is a fallback: a single operand is enough to leave it out.
    if (names.empty())
        for (DomainEntry* e = opts->domainList; e != nullptr; e = e->next)
            names.push_back({text(e->name), true});
    if (names.empty()) {
        nlfprintf(stderr, MSG_NOTHING_TO_DO);
        return RC_SESSION;
    }
    if (Trace[TR_GENERAL])
        for (const Name& n : names)
            trPrintf(TR_POS, "BvcIncrBack: '%s'\n", n.text.c_str());

    // From here on every return, early ones included, releases what setUp made through the
    // destructor.
    Command c{sess, opts};
    if (int rc = c.setUp())
        return rc;
    bool failed = false;
    for (const Name& n : names) {
        // Tested for each name, since the sign-on can be lost while an earlier one is processed.
        if (!sess->sessIsSignedOn(sess))
            return RC_SESSION;
        c.freeSpec();
        c.spec = parseBackOperand(n.text.c_str());
        if (c.spec == nullptr || text(c.spec->fs)[0] == '\0') {
            // An operand that gives no file space is an error. A DOMAIN entry is one only if
            // optFSNotAllLocal answers nonzero for it; otherwise it is passed over silently.
            if (!n.fromDomain || optionObjectP->optFSNotAllLocal(optionObjectP, n.text.c_str())) {
                nlfprintf(stderr, MSG_BAD_OPERAND, n.text.c_str());
                failed = true;
            }
            continue;
        }
        if (cb.verbose) {
            std::fputc('\n', stdout);
            nlprintf(cb.incrByDate ? MSG_INCR_BY_DATE_OF : MSG_INCR_OF, n.text.c_str());
        }
        char fsName[BVC_FSNAME_SIZE] = "";
        if (PrepareFilespace(sess, c.local, cb.corrSTable, c.spec, fsName, n.text.c_str()) != 0) {
            failed = true;
            continue;
        }
        fmSetMountEntry(c.spec, c.mounts);
        // Worked out after PrepareFilespace, which may have moved directories from ll to hl.
        bool whole = isWholeSpace(c.spec) || c.spec->tsaType == TSA_WHOLE_SPACE;
        BackupSpec bs = baInitDefaultSpec(c.spec, cb.incrByDate ? BA_OP_BY_DATE : BA_OP_INCREMENTAL);
        // A whole file space overrides the command here: wildcard, wholeDir, subdirs and
        // rootObjects all become 1, even with SUBDIR off.
        bs.wildcard = (whole || hasWildcards(c.spec)) ? 1 : 0;
        bs.wholeDir = whole || (bs.wildcard && llIsAll(c.spec)) ? 1 : 0;
        bs.filesOnly = cb.filesOnly;
        if (hasWildcards(c.spec) && !llIsAll(c.spec) && cb.dirsOnly == 0)
            bs.filesOnly = 1;
        bs.dirsOnly = cb.dirsOnly;
        // Copies filesOnly after the pattern rule above has had its say.
        bs.sparseTree = bs.filesOnly;
        bs.subdirs = whole ? 1 : (opts->subdir == SUBDIR_YES ? 1 : 0);
        bs.rootObjects = whole ? 1 : cb.volInformation;
        // An empty high-level name means a missing path only for a partial operand; for a whole
        // file space it is the normal case.
        bs.noPath = text(c.spec->hl)[0] == '\0' && !whole ? 1 : 0;
        bs.wholeFs = whole ? 1 : 0;
        bs.listMode = whole ? listMode : BA_LIST_PER_DIR;
        // Points at this turn's buffer, so bs must not be used beyond the turn.
        bs.commandData = fsName;
        // Checked before the start stamp, so an unreadable file space gets no new start date on
        // the server.
        if (checkAccess(c.spec, bs.wildcard != 0) != 0) {
            nlfprintf(stderr, MSG_NO_ACCESS);
            failed = true;
            continue;
        }
        u32 fsID = c.spec->fsID;
        if (whole)
            fsIncrDateUpdate(sess, fsID, fsName, STAMP_START, nullptr);
        int rc;
        if (!cb.incrByDate) {
            rc = baIncremental(c.obj, &bs);
        } else {
            // The by-date run measures files against the last completed backup the server table
            // holds for this file space.
            CorrSEntry* se = cb.corrSTable->ctFindItem(cb.corrSTable, fsID, nullptr);
            nfDate last = cb.corrSTable->ctGetBackCompleteDate(cb.corrSTable, se);
            rc = baPartIncremental(c.obj, &bs, &last);
        }
        if (rc == 0) {
            if (whole)
                fsIncrDateUpdate(sess, fsID, fsName, STAMP_COMPLETE, nullptr);
            if (c.status.failedCount != 0)
                nlprintf(MSG_INCR_FAILURES, n.text.c_str(), (unsigned)c.status.failedCount);
            else if (cb.verbose)
                nlprintf(MSG_INCR_DONE, n.text.c_str());
            continue;
        }
        ProcessError2(rc, sess, n.text.c_str(), nullptr, nullptr, 0, TR_POS);
        failed = true;
        // Codes 1 to 50, 69 and here also 101 leave the remaining names untried; a code such as 51
        // only fails this one.
        if (endsLoop(rc) || rc == 101)
            break;
    }
    return failed ? RC_SOME_FAILED : 0;
}

namespace {

// The shared body of both commands. Unlike BvcIncrBack it has no domain list to fall back on, so
// missing operands are refused before the session is checked.
int selectiveOrArchive(SessionObject* sess, bool archive)
{
    bvtcCB& cb = bvtcCb;
    if (cb.verbose)
        nlprintf(archive ? MSG_ARCHIVE : MSG_SELECTIVE);
    if (cb.operandCount == 0 || cb.operands == nullptr || cb.operands[0] == nullptr) {
        nlfprintf(stderr, MSG_NO_OPERAND);
        return RC_REFUSED;
    }
    if (int rc = CheckSession(sess, 1)) {
        ProcessError2(rc, sess, nullptr, nullptr, nullptr, 0, TR_POS);
        return RC_SESSION;
    }
    if (!policyHas(sess, archive)) {
        nlfprintf(stderr, archive ? MSG_NO_ARCHIVE_GROUP : MSG_NO_BACKUP_GROUP);
        return RC_REFUSED;
    }
    // Generated once before the loop, so all operands of one ARCHIVE share the same description.
    // The size passed includes the terminator.
    if (archive && cb.description[0] == '\0')
        GenDefaultArchDescription(cb.description, BVTC_DESCRIPTION_MAX + 1);
    optionBlock* opts = sess->sessGetOptions(sess);
    Command c{sess, opts};
    if (int rc = c.setUp())
        return rc;
    bool failed = false;
    for (i32 i = 0; i < cb.operandCount; ++i) {
        const char* operand = cb.operands[i];
        if (operand == nullptr)
            continue;
        c.freeSpec();
        c.spec = parseBackOperand(operand);
        bool refused = c.spec == nullptr;
        if (!refused && isWholeSpace(c.spec)) {
            // Only the root file system may be named whole: its files directly under "/".
            if (std::strcmp(text(c.spec->fs), c.spec->dirDelimiterStr) == 0)
                fmSetFileName(c.spec, (std::string(c.spec->dirDelimiterStr) + "*").c_str());
            else
                refused = true;
        }
        // ARCHIVE gives up at once, though operands before this one have already been run;
        // SELECTIVE notes the failure and goes on.
        if (refused) {
            nlfprintf(stderr, MSG_NOT_THIS_COMMAND, operand);
            if (archive)
                return RC_REFUSED;
            failed = true;
            continue;
        }
        char fsName[BVC_FSNAME_SIZE] = "";
        if (PrepareFilespace(sess, c.local, cb.corrSTable, c.spec, fsName, operand) != 0) {
            failed = true;
            continue;
        }
        fmSetMountEntry(c.spec, c.mounts);
        BackupSpec bs = baInitDefaultSpec(c.spec, archive ? BA_OP_ARCHIVE : BA_OP_SELECTIVE);
        fillSelective(bs, c.spec, cb, opts, archive);
        // Set again for each operand, or one operand's failure would make later ones look failed
        // in the test below.
        cb.allSucceeded = 1;
        int rc = baSelective(c.obj, &bs);
        if (rc == 0) {
            // Result 0 alone is not success: the flag must still be 1 and the engine must have
            // processed something.
            if (cb.allSucceeded == 1 && bs.processed != 0) {
                if (cb.verbose)
                    nlprintf(archive ? MSG_ARCHIVE_DONE : MSG_SELECTIVE_DONE, operand);
            } else {
                if (bs.processed == 0)
                    nlfprintf(stderr, MSG_NOTHING_FOUND);
                else
                    failed = true;
                nlfprintf(stderr, archive ? MSG_ARCHIVE_FAILED : MSG_SELECTIVE_FAILED, operand);
            }
            continue;
        }
        ProcessError2(rc, sess, fsName, nullptr, nullptr, 0, TR_POS);
        failed = true;
        // Code 101 does not end the loop here, as it does in BvcIncrBack.
        if (endsLoop(rc))
            break;
    }
    return failed ? RC_SOME_FAILED : 0;
}

} // namespace

int BvcSelBack(SessionObject* sess) { return selectiveOrArchive(sess, false); }

int BvcArchive(SessionObject* sess) { return selectiveOrArchive(sess, true); }
