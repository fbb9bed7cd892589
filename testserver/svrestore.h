// The stand-in's restore verbs: they serve the committed objects of the
// server's SQLite object store (testserver/svstore.h), which the object
// verbs and their data verbs fill; a test can also lay objects out there
// itself (RestoreStore::addObject). Kept in memory beside it: the
// restartable restores and how the stand-in streams.
//
// The handlers (installRestoreHandlers, testserver/svhandlers.h), each
// reading the client's verb with the stand-in's own reader and ending the
// connection as malformed on any layout fault (a pair outside the verb,
// non-zero reserved bytes, a name list that is not where byte 30 says):
//
// - ObjRtrv, inside an open transaction: for each requested id the store
//   holds committed (in the repository asked for), in list order,
//   BeginObjData, the data in data verbs exactly as the client's data verbs
//   brought it, and EndObjData with status 0 (5 when the object has no
//   data); an object with a volume under ObjRtrv flag 1 gets BeginObjData
//   and EndObjData status 9 instead. Ids the store does not hold are passed
//   over. The stream ends with EndTxn commit, or abort reason 2 when no id
//   was known, which closes the transaction. Settings may order the
//   objects by their restore-order key, cut the data into verbs of given
//   sizes in turn, give an object's EndObjData another status, and end the
//   stream early with EndTxn abort of a reason; reason 9 (waiting for a
//   volume) under ObjRtrv flag 2 is followed by the rest of the stream.
// - ObjRtrvPartial, as ObjRtrv, only when the server's function map has bit
//   3 (else malformed): each entry adds a byte range of the stored data
//   (compression byte and lead included); a range of zeros sends the whole
//   object as ObjRtrv does, another one the bytes of the range (cut at the
//   data's end) in PartialObjData verbs.
// - NoQueryRestore: selects the committed backup versions in the file space
//   when the server's file spaces give it to the request's node, whose
//   names match the two patterns (0x18 any run, 0x19 any one byte) and
//   whose owner matches the owner pattern: the object-type selector 1
//   files, 2 directories, else both; without a point in time the active
//   versions, with one the newest version of each name stored at or before
//   it. Per object (ascending id): MediaMount first when it has a volume
//   (answered only under mount-wait choice 1: MediaMountResp 1 goes on, 4
//   goes on and asks no more, 3 skips the object, 2 stops), BackInsNorm with
//   the names, the class name and the attribute record as stored, the data
//   verbs, EndObjData. The stream ends with EndNoQueryRestore: 0, 2 when
//   nothing matched, 37 for a restart without a restartable restore of that
//   node, file space and patterns. A new request is kept as a restartable
//   restore until its stream ends; an interrupted one (dropped connection, a
//   stop from the client) stays.
// - Within either stream a Confirm after every confirmEvery data verbs waits
//   for ConfirmResp (query stream: 1 goes on, else EndTxn abort reason
//   SV_REASON_CLIENT_STOPPED) or ConfirmRespNum (1 goes on, 3 ends the
//   object's data with EndObjData status 5, 2 stops); in the no-query stream
//   BeginTxn and EndTxn around every objectsPerTxn objects, EndTxn waiting
//   for EndTxnResp (vote 1 goes on, else stops).
// - VB_RestoreQry, inside an open transaction: one VB_RestoreQryResp per
//   restartable restore of the node whose owner matches (0x18: any), then
//   EndTxn commit; abort reason 2 when there is none.
// - CancelRestore, inside an open transaction: removes the restartable
//   restore with that id and date and answers EndTxn commit; abort reason 2
//   when there is none.
// - ConfirmResp, ConfirmRespNum, MediaMountResp and EndTxnResp go on with
//   the stream that waits for them; one the stream does not wait for ends
//   the connection; with no stream waiting they are checked and logged only.
// A stream that stops on the client's answer ends with EndNoQueryRestore 0.
// An object's data is read from the store a few MiB at a time as the stream
// comes to it, so a stream holds a piece of one object's data at a time and
// an object of any size can be streamed.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/bvttypes.h"
#include "testserver/svfs.h"

namespace standin {

class StandIn;

// The reason of the stand-in's EndTxn abort after a Confirm answered "stop"
// in a query-restore stream.
constexpr u8 SV_REASON_CLIENT_STOPPED = 1;
// Nothing matched (empty query, unknown restore, no requested object known):
// SV_REASON_NO_MATCH of testserver/svfs.h. Dates are its SvDate (nfDate: u16
// year, month, day, hour, minute, second).

// An object version as a test lays it out (RestoreStore::addObject), names
// as the client's file specification holds them.
struct SvStoredObject {
    u64 id = 0;
    u8 repository = 11;           // 10 archive, 11 backup
    std::string node;             // upper-cased, as the client sends node names
    std::string owner;
    u32 fsID = 0;
    std::string hl;               // directory part, "/home/a"
    std::string ll;               // the delimiter and the object's own name, "/b.txt"
    u8 objType = 1;               // 1 file, 2 directory
    bool active = true;
    SvDate insDate{};
    SvDate deactivated{};         // an inactive backup: when it stopped being the active one;
                                  // an archive copy: when it expires (year 65535: never)
    std::string mgmtClass = "DEFAULT";
    std::vector<u8> attrRecord;   // NetAttrib record, sent as it is
    std::vector<u8> data;         // the bytes the data verbs carry, in order
    std::string volume1, volume2; // volume1 not empty: a volume must be mounted
    std::string description;      // archives
    u64 announcedId = 0;          // a hostile stream: BeginObjData names this id instead; 0 none
};

// A restartable restore as the no-query request gave it (texts as they
// travelled: upper-cased, wildcards encoded).
struct SvRestartable {
    u32 restoreId = 0;            // 0: addRestartable assigns the next free id
    SvDate restoreDate{};         // when the restore began
    std::string node;
    std::string owner;
    u32 fsID = 0;
    std::string hlPattern;
    std::string llPattern;
    SvDate pointInTime{};
    u8 selector = 0, mountWait = 0, option1 = 0, option2 = 0, option3 = 0, option4 = 0;
    u32 byteLimit = 0, confirmSize = 0;
    std::vector<u8> block;        // the restart options block, returned as it came
    u64 resumeId = 0;             // the object being streamed when the stream broke; 0 none yet
};

// Where a restarted no-query restore resumes (SvStreamSettings::resume).
enum class SvResume : u8 {
    AtObject,    // with the object being streamed when the stream broke
    AfterObject, // with the one after it
    FromStart,   // from the first object selected, as a new restore would
    ObjectGone,  // with the one after it, that object having left the store
};

struct SvStreamSettings {
    size_t dataVerbSize = 32764;      // data bytes per Data verb
    bool extended = false;            // ExtendedData verbs of extendedVerbSize data bytes instead
    size_t extendedVerbSize = 65536;
    size_t confirmEvery = 0;          // a Confirm after this many data verbs; 0 never
    size_t objectsPerTxn = 0;         // no-query stream: BeginTxn and EndTxn around this many objects; 0 none
    size_t dropAfterObjects = 0;      // the connection is dropped after this many whole objects; 0 never
    // Query stream (ObjRtrv, ObjRtrvPartial):
    bool restoreOrder = false;        // objects in restore-order-key order instead of list order
    std::vector<size_t> chunkSizes{}; // data bytes of the data verbs, used in turn (empty: the sizes above)
    u8 endTxnReason = 0;              // EndTxn abort with this reason before object endTxnAt; 0 none
    size_t endTxnAt = 0;              // (counted in objects already sent whole)
    std::map<u64, u8> endStatus{};    // EndObjData status of an object id instead of 0
    size_t dropStreams = 0;           // how many streams drop (counted from setSettings); 0 every one
    bool dropMidObject = false;       // no-query stream: drop instead after the first data verb of the
                                      // object after dropAfterObjects whole ones (0: inside the first)
    SvResume resume = SvResume::AtObject; // a restart resumes there
};

// Thread-safe: a test fills it while the connection threads read it.
class RestoreStore {
public:
    explicit RestoreStore(StandIn& server) : server_(server) {}
    RestoreStore(const RestoreStore&) = delete;
    RestoreStore& operator=(const RestoreStore&) = delete;

    // Writes the object version into the server's object store as committed
    // (one of the same id is replaced): names in the server's form (the
    // delimiter at the end of the high-level name), the class name, the
    // attribute record, the data, the volumes and the deactivation date as
    // given, class and copy group id 1, the size estimate the data's size.
    // Its file space becomes one of the node's among the server's file spaces
    // unless some node has it already. Throws std::runtime_error when the
    // store fails it.
    void addObject(const SvStoredObject& object);
    // Removes every object from the object store (the server's file spaces
    // stay).
    void clearObjects();

    // Keeps a restartable restore; returns its id.
    u32 addRestartable(SvRestartable restore);
    std::vector<SvRestartable> restartables() const;
    // Removes the restore of that id and date; false when there is none.
    bool removeRestartable(u32 restoreId, const SvDate& restoreDate);
    bool removeRestartable(u32 restoreId);
    // The id BeginObjData announces for the object (its own unless
    // addObject was given another).
    u64 announcedId(u64 objectId) const;
    // Records the object a restartable restore's stream is at.
    void setResumePoint(u32 restoreId, u64 objectId);

    void setSettings(const SvStreamSettings& settings);
    // A stream is about to drop: true when the settings still allow it.
    bool takeDrop();
    SvStreamSettings settings() const;

private:
    StandIn& server_;
    mutable std::mutex mutex_;
    std::vector<SvRestartable> restartables_;
    u32 nextRestoreId_ = 1;
    SvStreamSettings settings_;
    size_t drops_ = 0;
    std::map<u64, u64> announced_;
};

// The store of the server's restore handlers. The server must have been
// constructed (the constructor installs the handlers).
RestoreStore& restoreStore(StandIn& server);

} // namespace standin
