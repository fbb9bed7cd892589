// The stand-in's restore verbs: ObjRtrv and NoQueryRestore with the object
// streams they start, VB_RestoreQry, CancelRestore, and the client's answers
// inside the streams. Objects come from the server's SQLite object store
// (testserver/svstore.h), the node of a file space from the server's file
// spaces (testserver/svfs.h); the restartable restores and the stream
// settings are kept here (testserver/svrestore.h). Verbs are read and built
// with the stand-in's own coding (testserver/svverb.h), never the client's.
//
// A stream runs on the connection's thread: it sends verbs until it must wait
// for the client's answer (Confirm, an answered MediaMount, EndTxn in the
// no-query stream), keeps its position for that connection and goes on when
// the answer arrives.
#include "testserver/svrestore.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/util.h"
#include "testserver/standin.h"
#include "testserver/svhandlers.h"
#include "testserver/svobj.h"
#include "testserver/svstore.h"
#include "testserver/svtxn.h"

namespace standin {

namespace {

// Codes as the stand-in reads and writes them.
constexpr u32 VB_DATA = 7;
constexpr u32 VB_CONFIRM = 9;
constexpr u32 VB_CONFIRMRESP = 10;
constexpr u32 VB_BEGINTXN = 18;
constexpr u32 VB_OBJRTRV = 72;
constexpr u32 VB_OBJRTRVPARTIAL = 73;
constexpr u32 VB_PARTIALOBJDATA = 82;
constexpr u32 VB_BEGINOBJDATA = 80;
constexpr u32 VB_ENDOBJDATA = 81;
constexpr u32 VB_NOQUERYRESTORE = 83;
constexpr u32 VB_ENDTXNRESP = 84;
constexpr u32 VB_ENDNOQUERYRESTORE = 85;
constexpr u32 VB_CONFIRMRESPNUM = 86;
constexpr u32 VB_MEDIAMOUNT = 87;
constexpr u32 VB_MEDIAMOUNTRESP = 88;
constexpr u32 VB_RESTOREQRY = 98;
constexpr u32 VB_RESTOREQRYRESP = 99;
constexpr u32 VB_CANCELRESTORE = 100;
constexpr u32 VB_BACKINSNORM = 143;

// ObjRtrv: 4 repository, 5 flag, 6 pair of the id list (offset 0), 10 the list.
constexpr size_t OBJRTRV_FIXED = 10;
// A variable field is described by a u16 offset and a u16 length next to each other, hence 6 and 8
// for the id list. The offset counts from the start of the variable area, not of the verb.
constexpr size_t OR_REPOSITORY = 4, OR_FLAG = 5, OR_LIST = 6, OR_LIST_LEN = 8;
constexpr size_t OBJRTRV_ID_LEN = 8;
constexpr size_t OBJRTRVPARTIAL_ENTRY_LEN = 24;
constexpr size_t FUNC_PARTIAL = 3; // server function-map bit of ObjRtrvPartial
constexpr u8 REASON_MOUNT_WAIT = 9;
// NoQueryRestore; the name list is two patterns, each behind its u16 length.
constexpr size_t NQR_FIXED = 58;
constexpr size_t NQR_PATTERN_LEN_BYTES = 2;
constexpr size_t NQR_NODE = 4, NQR_FSID = 8, NQR_SELECTOR = 12, NQR_OWNER = 13, NQR_PIT = 17;
constexpr size_t NQR_OPTION3 = 24, NQR_OPTION2 = 25, NQR_OPTION4 = 26, NQR_MOUNTWAIT = 27;
// The name list has a pair count and an offset but no byte length. Its end is found only by
// walking the two patterns, which readNoQueryRestore() does before it can check the block behind
// them.
constexpr size_t NQR_NAME_PAIRS = 28, NQR_NAMES_AT = 30, NQR_OPTION1 = 32, NQR_RESTART = 33;
constexpr size_t NQR_BYTELIMIT = 34, NQR_CONFIRMSIZE = 38, NQR_BLOCK = 42, NQR_RESERVED = 46;
// VB_RestoreQry and its reply.
constexpr size_t RQ_FIXED = 20, RQ_NODE = 4, RQ_OWNER = 8, RQ_RESERVED = 12;
constexpr size_t RQR_FIXED = 65;
constexpr size_t RQR_NODE = 4, RQR_SELECTOR = 12, RQR_OWNER = 13, RQR_DATE = 17, RQR_PIT = 24;
constexpr size_t RQR_OPTION3 = 31, RQR_OPTION2 = 32, RQR_OPTION4 = 33, RQR_MOUNTWAIT = 34, RQR_OPTION1 = 39;
constexpr size_t RQR_BYTELIMIT = 41, RQR_CONFIRMSIZE = 45, RQR_BLOCK = 49, RQR_ID = 53;
// CancelRestore: 4 restore id, 8 date, 15-25 reserved.
constexpr size_t CR_LEN = 26, CR_ID = 4, CR_DATE = 8, CR_RESERVED = 15;
// Stream verbs.
constexpr size_t BOD_LEN = 12, EOD_LEN = 13, OD_ID = 4, EOD_STATUS = 12;
constexpr size_t BIN_FIXED = 66, BIN_HL = 22, BIN_LL = 26, BIN_MC = 34, BIN_ATTR = 42;
constexpr size_t MM_FIXED = 36, MM_VOL1 = 4, MM_VOL2 = 8, MM_HL = 12, MM_LL = 16;
constexpr size_t ENQR_LEN = 5, ENQR_CODE = 4;
// The client's answers.
constexpr size_t CONFIRMRESP_LEN = 5, CONFIRMRESPNUM_LEN = 7, MEDIAMOUNTRESP_LEN = 5;
constexpr size_t REPLY_AT = 4;

constexpr u8 REPOS_ALL = 1, REPOS_ARCHIVE = 10, REPOS_BACKUP = 11, REPOS_ANYMATCH = 12, REPOS_DISASTER = 13;
constexpr u8 FLAG_MOUNT_REPORT = 1, FLAG_MOUNT_WAIT = 2;
// A stream reads an object's data from the store this many bytes at a time.
constexpr size_t STREAM_PIECE_BYTES = SV_CHUNK_BYTES;
constexpr u8 SELECT_FILES = 1, SELECT_DIRS = 2;
constexpr u8 OBJ_FILE = 1, OBJ_DIR = 2, TYPE_ANY = 255;
constexpr u8 STATE_ACTIVE = 1, STATE_ANY = 255;
constexpr u8 MOUNT_ANSWERED = 1;
constexpr u8 STATUS_COMPLETE = 0, STATUS_NO_DATA = 5, STATUS_MOUNT = 9;
constexpr u8 NQR_DONE = 0, NQR_NOTHING = 2, NQR_CANNOT_RESTART = 37;
constexpr u8 REPLY_GO_ON = 1, REPLY_NOT_OPEN = 3;
constexpr u8 MOUNT_WAIT = 1, MOUNT_SKIP = 3, MOUNT_NO_WAIT = 4;
constexpr u8 WIRE_ANY = 0x18, WIRE_ONE = 0x19;

// ---- Small helpers ----

bool exactLength(Session& s, const Verb& v, size_t len, HandlerResult& out)
{
    // An extended verb is refused even when its length fits, since the fixed offsets assume the
    // normal header. The verb is already rejected when this returns false, and the caller only has
    // to return out.
    if (v.extended || v.length() != len) {
        out = s.reject(v, "length " + std::to_string(v.length()) + " instead of " + std::to_string(len));
        return false;
    }
    return true;
}

bool allZero(const u8* p, size_t n)
{
    return std::all_of(p, p + n, [](u8 b) { return b == 0; });
}

std::string text(const u8* p, size_t n)
{
    // An empty field gives an empty string without looking at p, so p may be null when n is 0.
    return n > 0 ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// This is for notes and summaries only. The result can't be matched against names again, because a
// real '*' in a name looks the same as the wildcard byte.
std::string shown(const std::string& wire)
{
    std::string out;
    for (char c : wire)
        out += (u8)c == WIRE_ANY ? '*' : (u8)c == WIRE_ONE ? '?' : c;
    return out;
}

// The two 32-bit halves are shown in decimal with a dot between them, so the id 4,294,967,301
// (2^32 + 5) reads "1.5".
std::string idText(u64 id)
{
    return std::to_string(pkGet64Hi(id)) + "." + std::to_string(pkGet64Lo(id));
}

// The date is UTC with the year's high byte first: 2024 is 7 * 256 + 232, stored as 7, 232. With
// the larger units in front, a plain byte comparison of two such dates gives their order in time.
SvDate today()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    u16 year = (u16)(tm.tm_year + 1900);
    return SvDate{(u8)(year >> 8), (u8)year, (u8)(tm.tm_mon + 1), (u8)tm.tm_mday, (u8)tm.tm_hour, (u8)tm.tm_min,
                  (u8)tm.tm_sec};
}

// The stored value comes from repositoryOf() and is either archive or backup. An asked value
// outside the five known ones matches nothing.
bool repositoryMatches(u8 asked, u8 stored)
{
    switch (asked) {
    case REPOS_ALL:
    case REPOS_ANYMATCH:
        return true;
    case REPOS_ARCHIVE:
        return stored == REPOS_ARCHIVE;
    case REPOS_BACKUP:
    case REPOS_DISASTER:
        return stored == REPOS_BACKUP;
    default:
        return false;
    }
}

// The names as the server keeps them: the delimiter that begins the
// low-level name travels at the end of the high-level one.
std::string wireHl(const SvStoredObject& o)
{
    // For hl "/home" and ll "/a.txt" this gives "/home/", and wireLl() gives "a.txt". With an
    // empty ll there is no delimiter to move, and hl stays as it is.
    return o.ll.empty() ? o.hl : o.hl + o.ll[0];
}

std::string wireLl(const SvStoredObject& o)
{
    return o.ll.empty() ? std::string() : o.ll.substr(1);
}

u8 repositoryOf(const StoredObject& o)
{
    return o.archive ? REPOS_ARCHIVE : REPOS_BACKUP;
}

// ---- Verbs the stand-in sends ----

std::vector<u8> beginObjData(u64 id)
{
    return VerbBuilder(VB_BEGINOBJDATA, BOD_LEN).u64At(OD_ID, id).finish();
}

std::vector<u8> endObjData(u64 id, u8 status)
{
    return VerbBuilder(VB_ENDOBJDATA, EOD_LEN).u64At(OD_ID, id).u8At(EOD_STATUS, status).finish();
}

std::vector<u8> endNoQueryRestore(u8 code)
{
    return VerbBuilder(VB_ENDNOQUERYRESTORE, ENQR_LEN).u8At(ENQR_CODE, code).finish();
}

std::vector<u8> backInsNorm(const StoredObject& o)
{
    return VerbBuilder(VB_BACKINSNORM, BIN_FIXED)
        .var(BIN_HL, o.hl)
        .var(BIN_LL, o.ll)
        .var(BIN_MC, o.mgmtName)
        .var(BIN_ATTR, o.objInfo.data(), o.objInfo.size())
        .finish();
}

std::vector<u8> mediaMount(const StoredObject& o)
{
    return VerbBuilder(VB_MEDIAMOUNT, MM_FIXED)
        .var(MM_VOL1, o.volume1)
        .var(MM_VOL2, o.volume2)
        .var(MM_HL, o.hl)
        .var(MM_LL, o.ll)
        .finish();
}

std::vector<u8> restoreQryResp(const SvRestartable& r)
{
    return VerbBuilder(VB_RESTOREQRYRESP, RQR_FIXED)
        .var(RQR_NODE, r.node)
        .u8At(RQR_SELECTOR, r.selector)
        .var(RQR_OWNER, r.owner)
        .bytesAt(RQR_DATE, r.restoreDate.data(), r.restoreDate.size())
        .bytesAt(RQR_PIT, r.pointInTime.data(), r.pointInTime.size())
        .u8At(RQR_OPTION3, r.option3)
        .u8At(RQR_OPTION2, r.option2)
        .u8At(RQR_OPTION4, r.option4)
        .u8At(RQR_MOUNTWAIT, r.mountWait)
        .u8At(RQR_OPTION1, r.option1)
        .u32At(RQR_BYTELIMIT, r.byteLimit)
        .u32At(RQR_CONFIRMSIZE, r.confirmSize)
        .var(RQR_BLOCK, r.block.data(), r.block.size())
        .u32At(RQR_ID, r.restoreId)
        .finish();
}

// ---- Streams ----

enum class Pump {
    Wait,  // the stream waits for the client's answer
    Ended, // the stream has sent its last verb
    Close, // end the connection
};

// A request handler fills a Stream and hands it to run(). pump() advances it, and it is kept by
// connection id only while an answer is due, so whatever must survive a wait has to be a member
// here and not a local of pump().
struct Stream {
    bool noQuery = false;
    std::vector<StoredObject> objects; // without their data
    std::vector<u8> data;              // a piece of the current object's data, from dataAt on
    SvStreamSettings set;
    u8 rtrvFlag = 0;            // query stream: the ObjRtrv flag
    bool mountAnswered = false; // no-query stream: the request's mount-wait choice is 1
    bool askMounts = true;      // cleared by MediaMountResp 4
    u32 restartableId = 0;      // no-query stream: removed when the stream ends whole
    u8 endCode = NQR_DONE;

    // An object goes through the phases in this order, and nextObject() returns to Start for the
    // following one. The phase is set to the next step before a wait, so that the answer continues
    // there and repeats nothing.
    enum class Phase { Start, Mounted, Data, End } phase = Phase::Start;
    size_t index = 0;
    u64 offset = 0;             // the current object's bytes sent so far
    u64 dataAt = 0;             // where data starts in the object's data
    bool cut = false;           // the object's data was ended early
    // This counts data verbs, not objects, and runs on across object boundaries. With a Confirm
    // every 4 verbs and objects of 3 verbs, the first Confirm follows the first verb of the second
    // object.
    size_t sinceConfirm = 0;
    bool inTxn = false;
    size_t inTxnCount = 0;
    // Only objects that reached their EndObjData in the End phase count. Those reported as needing
    // a mount, or skipped by the client, do not, so this can be lower than index.
    size_t completed = 0;
    u32 awaiting = 0;           // the code of the answer the stream waits for
    // Query stream: byte ranges of ObjRtrvPartial (offset, length), one per object.
    std::vector<std::pair<u64, u64>> ranges;
    bool partialData = false;   // the current object goes out in PartialObjData verbs
    u64 startAt = 0;            // the current object's first byte to send
    u64 endAt = UINT64_MAX;     // and the end of its bytes to send (cut at the data's end)
    size_t chunkIndex = 0;
    bool endTxnSent = false;
};

// Bytes of the next data verb under the stream's settings.
size_t nextChunk(Stream& st)
{
    // The sizes are used in turn and the turn carries on into the next object: 10, 20, 5 gives 10,
    // 20, 5, 10 and so on. A size of 0 becomes 1, because pump() advances by the bytes sent and
    // would otherwise send empty verbs without end.
    if (!st.set.chunkSizes.empty()) {
        size_t n = st.set.chunkSizes[st.chunkIndex++ % st.set.chunkSizes.size()];
        return n != 0 ? n : 1;
    }
    // Partial data goes out under the normal header even when the settings ask for extended verbs,
    // so it takes the normal verb size.
    if (st.partialData)
        return st.set.dataVerbSize;
    return st.set.extended ? st.set.extendedVerbSize : st.set.dataVerbSize;
}

// The bytes of a partial request: the range of the stored bytes, cut at
// their end (reading past the end gives nothing).
void applyRange(Stream& st)
{
    st.partialData = false;
    st.startAt = 0;
    st.endAt = UINT64_MAX;
    // Streams started by ObjRtrv have no ranges, so their objects keep the defaults set above and
    // go out whole.
    if (st.index >= st.ranges.size())
        return;
    auto [off, len] = st.ranges[st.index];
    // Offset 0 with length 0 asks for the whole object, which then goes out in plain data verbs.
    // Length 0 at another offset is a real, empty range: endAt equals startAt and the object ends
    // without data.
    if (off == 0 && len == 0)
        return;
    st.partialData = true;
    st.startAt = off;
    // Offset 100 and length 50 give an end of 150. When the sum would pass the largest u64 the end
    // stays at that maximum, because a wrapped end would lie before the start and cut the range to
    // nothing.
    st.endAt = len > UINT64_MAX - off ? UINT64_MAX : off + len;
}

// The state of one server's restore handlers.
struct RestoreServer {
    explicit RestoreServer(StandIn& s) : server(&s), store(s) {}

    StandIn* server;
    RestoreStore store;
    // This guards the map and not the streams in it. A Stream is worked on by its own connection's
    // thread without the lock, and the shared_ptr from streamOf() keeps it alive after the lock is
    // released.
    std::mutex streamsMutex;
    std::map<int, std::shared_ptr<Stream>> streams; // by connection id

    std::shared_ptr<Stream> streamOf(int conn)
    {
        std::lock_guard<std::mutex> lock(streamsMutex);
        auto it = streams.find(conn);
        return it != streams.end() ? it->second : nullptr;
    }
    // A null stream removes the entry. requestAllowed() takes an entry to mean that an answer is
    // due, so a stream that has ended must not stay here.
    void setStream(int conn, std::shared_ptr<Stream> st)
    {
        std::lock_guard<std::mutex> lock(streamsMutex);
        if (st)
            streams[conn] = std::move(st);
        else
            streams.erase(conn);
    }
    void closeTxn(int conn) { txnScript(*server).setOpen(conn, false); }
    SvStore& objects() { return objStore(*server); }
};

// The early end a test asked for: true when EndTxn went out (*p says how
// the stream goes on).
bool earlyEndTxn(RestoreServer& rs, Session& s, Stream& st, Pump* p);

std::mutex g_serversMutex;
std::map<const StandIn*, std::shared_ptr<RestoreServer>> g_servers;

// The end of a stream: EndTxn for the query stream (which closes the
// client's transaction), EndNoQueryRestore for the no-query stream.
Pump finish(RestoreServer& rs, Session& s, Stream& st)
{
    if (!st.noQuery) {
        // The list is empty here when every requested id was passed over, and the client then gets
        // an abort saying nothing matched. The transaction is closed before the send, so it counts
        // as closed even if the send fails.
        bool none = st.objects.empty();
        rs.closeTxn(s.id());
        if (!s.send(endTxnVerb(none ? ENDTXN_VOTE_ABORT : ENDTXN_VOTE_COMMIT, none ? SV_REASON_NO_MATCH : 0)))
            return Pump::Close;
        return Pump::Ended;
    }
    // A transaction still open holds fewer objects than objectsPerTxn. It is committed first and
    // the stream waits. The client's EndTxnResp brings pump() back here with index still at the
    // end and inTxn false, and only then does EndNoQueryRestore go out.
    if (st.inTxn) {
        st.inTxn = false;
        st.inTxnCount = 0;
        if (!s.send(endTxnVerb(ENDTXN_VOTE_COMMIT, 0)))
            return Pump::Close;
        st.awaiting = VB_ENDTXNRESP;
        return Pump::Wait;
    }
    // The store changes before the answer goes out, so that a client that
    // has read the answer finds the store changed.
    if (st.restartableId != 0)
        rs.store.removeRestartable(st.restartableId);
    return s.send(endNoQueryRestore(st.endCode)) ? Pump::Ended : Pump::Close;
}

// Stops a stream on the client's answer: the query stream with an abort, the
// no-query stream with EndNoQueryRestore (its restartable restore stays).
Pump stop(RestoreServer& rs, Session& s, Stream& st)
{
    s.note("the client stopped the stream");
    if (!st.noQuery) {
        rs.closeTxn(s.id());
        return s.send(endTxnVerb(ENDTXN_VOTE_ABORT, SV_REASON_CLIENT_STOPPED)) ? Pump::Ended : Pump::Close;
    }
    return s.send(endNoQueryRestore(NQR_DONE)) ? Pump::Ended : Pump::Close;
}

// Only the state of a single object is reset. The verb and chunk counters, the open transaction
// and the completed count belong to the stream and run on. partialData is set anew by applyRange()
// before the next object's data.
void nextObject(Stream& st)
{
    ++st.index;
    st.phase = Stream::Phase::Start;
    st.offset = 0;
    st.dataAt = 0;
    st.startAt = 0;
    st.endAt = UINT64_MAX;
    st.cut = false;
    st.data.clear();
    st.data.shrink_to_fit();
}

// Sends verbs until the stream must wait or has ended.
Pump pump(RestoreServer& rs, Session& s, Stream& st)
{
    // One pass does one step of the current object, and continue looks at index and phase again.
    // Returning Wait leaves the position in st, so the next call carries on from exactly there.
    for (;;) {
        if (st.index >= st.objects.size())
            return finish(rs, s, st);
        const StoredObject& o = st.objects[st.index];
        switch (st.phase) {
        case Stream::Phase::Start:
            if (Pump p; !st.noQuery && earlyEndTxn(rs, s, st, &p)) {
                // Wait from earlyEndTxn() means here that the stream goes on, not that an answer
                // is due. The loop simply continues, and endTxnSent keeps the same EndTxn from
                // going out twice.
                if (p != Pump::Wait)
                    return p;
                continue;
            }
            // takeDrop() stands last because a call that returns true uses up one of the allowed
            // drops, so it may be asked only when the other conditions hold. A count of 0 means no
            // drop between objects.
            if (st.set.dropAfterObjects != 0 && st.completed == st.set.dropAfterObjects && !st.set.dropMidObject &&
                rs.store.takeDrop()) {
                s.note("dropping the connection after " + std::to_string(st.completed) + " objects");
                return Pump::Close;
            }
            // The transaction is opened only when an object is about to follow. If the last object
            // fills a transaction, no empty one is opened behind it.
            if (st.noQuery && st.set.objectsPerTxn != 0 && !st.inTxn) {
                if (!s.send(headerOnlyVerb(VB_BEGINTXN)))
                    return Pump::Close;
                st.inTxn = true;
            }
            // A volume name marks an object that needs a mount. Objects without one go straight on
            // to the Mounted phase.
            if (!o.volume1.empty()) {
                // With this flag the client only wants to hear about the mount. The object goes
                // out as a begin and end pair with the mount status and no data, and the stream
                // moves on without waiting.
                if (!st.noQuery && st.rtrvFlag == FLAG_MOUNT_REPORT) {
                    if (!s.send(beginObjData(o.id)) || !s.send(endObjData(o.id, STATUS_MOUNT)))
                        return Pump::Close;
                    nextObject(st);
                    continue;
                }
                if (st.noQuery && st.askMounts) {
                    if (!s.send(mediaMount(o)))
                        return Pump::Close;
                    // The phase moves on before the wait, so the answer leads to the object itself
                    // and not to a second MediaMount for it. When the request did not choose
                    // answered mounts, the object follows at once.
                    st.phase = Stream::Phase::Mounted;
                    if (st.mountAnswered) {
                        st.awaiting = VB_MEDIAMOUNTRESP;
                        return Pump::Wait;
                    }
                    continue;
                }
            }
            st.phase = Stream::Phase::Mounted;
            continue;
        case Stream::Phase::Mounted:
            // The resume point is stored before the object's first verb, so a connection lost
            // inside the object leaves the restore pointing at it. Once the object has ended, the
            // point moves to its id + 1.
            if (st.noQuery && st.restartableId != 0)
                rs.store.setResumePoint(st.restartableId, o.id);
            if (!st.noQuery)
                applyRange(st);
            // In the query stream BeginObjData carries the announced id, which a test can set
            // apart from the stored one. Reading the data and the EndObjData use the stored id.
            if (!s.send(st.noQuery ? backInsNorm(o) : beginObjData(rs.store.announcedId(o.id))))
                return Pump::Close;
            st.phase = Stream::Phase::Data;
            // For a partial request both positions start at the range's offset. With data empty,
            // the first pass through the Data phase finds nothing buffered and reads from there.
            st.offset = st.startAt;
            st.dataAt = st.startAt;
            st.data.clear();
            continue;
        case Stream::Phase::Data: {
            // This has to come before the read, since endAt - offset below is unsigned and must
            // not go below zero. For a whole object endAt is the largest u64, and the end shows
            // when the store returns no bytes.
            if (st.offset >= st.endAt) {
                st.phase = Stream::Phase::End;
                continue;
            }
            if (st.offset >= st.dataAt + st.data.size()) {
                // The next piece of the data, read when the stream reaches it.
                st.dataAt = st.offset;
                // The read is cut at the end of the range: at offset 100 with an end of 150, at
                // most 50 bytes are asked for, so a data verb cannot carry bytes the client did
                // not request.
                const u64 piece = std::min<u64>(STREAM_PIECE_BYTES, st.endAt - st.offset);
                if (rs.objects().readData(o.id, st.offset, piece, st.data) == 0) {
                    st.phase = Stream::Phase::End;
                    continue;
                }
            }
            size_t room = nextChunk(st);
            size_t at = (size_t)(st.offset - st.dataAt);
            // A verb doesn't reach across two pieces. With 30 bytes left in the buffer and room
            // for 100, a 30-byte verb goes out and the next pass reads the following piece, so
            // verbs can be shorter than the settings say.
            size_t n = std::min(room, st.data.size() - at);
            const bool ext = st.set.extended && !st.partialData;
            VerbBuilder b(st.partialData ? VB_PARTIALOBJDATA : ext ? VB_EXTENDED_DATA : VB_DATA,
                          ext ? VERB_EXT_HDR_LEN : VERB_HDR_LEN);
            b.append(st.data.data() + at, n);
            if (!s.send(b.finish()))
                return Pump::Close;
            st.offset += n;
            // This is tested after a data verb has gone out, so the client has part of the object
            // when the connection drops. With dropAfterObjects 0 it strikes in the first object
            // that has data.
            if (st.noQuery && st.set.dropMidObject && st.completed == st.set.dropAfterObjects && rs.store.takeDrop()) {
                s.note("dropping the connection inside object " + idText(o.id));
                return Pump::Close;
            }
            // The phase stays Data during the wait, so the answer continues at offset. A Confirm
            // can follow an object's last data verb, and then EndObjData is sent only after the
            // answer. The two kinds of stream expect different answer verbs.
            if (st.set.confirmEvery != 0 && ++st.sinceConfirm == st.set.confirmEvery) {
                st.sinceConfirm = 0;
                if (!s.send(headerOnlyVerb(VB_CONFIRM)))
                    return Pump::Close;
                st.awaiting = st.noQuery ? VB_CONFIRMRESPNUM : VB_CONFIRMRESP;
                return Pump::Wait;
            }
            continue;
        }
        case Stream::Phase::End: {
            // offset still at startAt means no byte was sent: an empty object, an empty range, or
            // one that begins past the data's end. A cut object gets the same status although part
            // of it went out. A status set by the test overrides this in the query stream only.
            u8 status = st.offset == st.startAt || st.cut ? STATUS_NO_DATA : STATUS_COMPLETE;
            if (auto it = st.set.endStatus.find(o.id); !st.noQuery && it != st.set.endStatus.end())
                status = it->second;
            if (!s.send(endObjData(o.id, status)))
                return Pump::Close;
            ++st.completed;
            if (st.noQuery && st.restartableId != 0)
                rs.store.setResumePoint(st.restartableId, o.id + 1); // the next one, whichever it is
            nextObject(st);
            // With objectsPerTxn 2, the second object's end sends the commit and the stream waits
            // for the EndTxnResp. nextObject() has already run, so the answer starts the third
            // object, which opens a new transaction.
            if (st.noQuery && st.inTxn && ++st.inTxnCount == st.set.objectsPerTxn) {
                st.inTxn = false;
                st.inTxnCount = 0;
                if (!s.send(endTxnVerb(ENDTXN_VOTE_COMMIT, 0)))
                    return Pump::Close;
                st.awaiting = VB_ENDTXNRESP;
                return Pump::Wait;
            }
            continue;
        }
        }
    }
}

// Runs a stream from where it stands and keeps it while it waits.
HandlerResult run(RestoreServer& rs, Session& s, std::shared_ptr<Stream> st)
{
    Pump p = pump(rs, s, *st);
    // A stream is kept only while it waits. If it has ended or the connection closes, its entry
    // goes, and what a later restart needs is in the restartable restore in the store.
    rs.setStream(s.id(), p == Pump::Wait ? st : nullptr);
    return p == Pump::Close ? HandlerResult::Close : HandlerResult::Continue;
}

// A request while a stream waits for an answer, or a query outside a
// transaction, is a client fault.
bool requestAllowed(RestoreServer& rs, Session& s, const Verb& v, bool needTxn, HandlerResult& out)
{
    // The check for a waiting stream comes first because a second request would replace that
    // stream's entry and lose its position. out is written only on refusal.
    if (std::shared_ptr<Stream> st = rs.streamOf(s.id())) {
        out = s.reject(v, std::string("a request while the stream waits for ") + verbName(st->awaiting));
        return false;
    }
    if (needTxn && !txnScript(*rs.server).open(s.id())) {
        out = s.reject(v, "no transaction is open");
        return false;
    }
    return true;
}

// Objects in list order, or by their restore-order key when asked.
void orderObjects(Stream& st)
{
    if (!st.set.restoreOrder)
        return;
    // Indexes are sorted instead of the objects, so that the byte ranges can be put into the same
    // order afterwards. The stable sort keeps the request's order for equal keys: keys 5, 2, 5
    // give the order 1, 0, 2.
    std::vector<size_t> idx(st.objects.size());
    for (size_t i = 0; i < idx.size(); ++i)
        idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(),
                     [&](size_t a, size_t b) { return st.objects[a].restoreKey < st.objects[b].restoreKey; });
    std::vector<StoredObject> objects;
    std::vector<std::pair<u64, u64>> ranges;
    for (size_t i : idx) {
        objects.push_back(std::move(st.objects[i]));
        // ranges is either empty, for ObjRtrv, or as long as the object list, and it stays so
        // here. applyRange() relies on that by looking up a range with the object's index.
        if (i < st.ranges.size())
            ranges.push_back(st.ranges[i]);
    }
    st.objects = std::move(objects);
    st.ranges = std::move(ranges);
}

// ---- ObjRtrv ----

struct RtrvRequest {
    u8 repository = 0;
    u8 flag = 0;
    std::vector<u64> ids;
};

// The fields ObjRtrv and ObjRtrvPartial share: repository (one that
// repositoryOk takes), flag, and the list of entryLen-byte entries that
// fills the variable area (what names it in a refusal).
bool readRtrvList(const Verb& v, RtrvRequest& out, bool (*repositoryOk)(u8), size_t entryLen, const char* what,
                  const u8*& list, size_t& n, std::string& why)
{
    VerbReader r(v, OBJRTRV_FIXED);
    u16 off = 0, len = 0;
    if (!r.u8At(OR_REPOSITORY, out.repository) || !r.u8At(OR_FLAG, out.flag) || !r.u16At(OR_LIST, off) ||
        !r.u16At(OR_LIST_LEN, len) || !r.var(OR_LIST, list, n)) {
        why = r.error();
        return false;
    }
    if (!repositoryOk(out.repository)) {
        why = "repository " + std::to_string(out.repository);
        return false;
    }
    if (out.flag != FLAG_MOUNT_REPORT && out.flag != FLAG_MOUNT_WAIT) {
        why = "flag " + std::to_string(out.flag);
        return false;
    }
    // The list has to start the variable area, fill it and hold whole entries. For 8-byte ids, 24
    // bytes are three ids and 20 bytes are refused, as is an empty list.
    if (off != 0 || n == 0 || n % entryLen != 0 || r.varAreaLen() != n) {
        why = std::string(what) + " list at " + std::to_string(off) + " of " + std::to_string(n) +
              " bytes in a variable area of " + std::to_string(r.varAreaLen());
        return false;
    }
    return true;
}

// A retrieval's summary: repository, flag, what the entries are and the
// first eight of them (entry(i) shows the i-th).
template <typename Entry>
std::string rtrvSummary(const RtrvRequest& q, const char* what, Entry entry)
{
    std::string out = "repository " + std::to_string(q.repository) + " flag " + std::to_string(q.flag) + " " + what;
    for (size_t i = 0; i < q.ids.size() && i < 8; ++i)
        out += " " + entry(i);
    if (q.ids.size() > 8)
        out += " ... (" + std::to_string(q.ids.size()) + ")";
    return out;
}

bool readObjRtrv(const Verb& v, RtrvRequest& out, std::string& why)
{
    const u8* list = nullptr;
    size_t n = 0;
    auto repositoryOk = [](u8 rep) {
        return rep == REPOS_ALL || rep == REPOS_ARCHIVE || rep == REPOS_BACKUP || rep == REPOS_ANYMATCH ||
               rep == REPOS_DISASTER;
    };
    if (!readRtrvList(v, out, repositoryOk, OBJRTRV_ID_LEN, "id", list, n, why))
        return false;
    // An id is sent as two 4-byte halves, the high one first. The step can't overrun the list,
    // because readRtrvList() has checked that n is a multiple of the entry length.
    for (size_t i = 0; i < n; i += OBJRTRV_ID_LEN)
        out.ids.push_back(pkSet64(GetFour(list + i), GetFour(list + i + 4)));
    return true;
}

std::string objRtrvSummary(const Verb& v)
{
    RtrvRequest q;
    std::string why;
    if (v.length() < OBJRTRV_FIXED)
        return defaultSummary(v);
    if (!readObjRtrv(v, q, why))
        return "unreadable: " + why;
    return rtrvSummary(q, "ids", [&](size_t i) { return idText(q.ids[i]); });
}

HandlerResult onObjRtrv(RestoreServer& rs, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!requestAllowed(rs, s, v, true, bad))
        return bad;
    RtrvRequest q;
    std::string why;
    if (!readObjRtrv(v, q, why))
        return s.reject(v, why);
    auto st = std::make_shared<Stream>();
    st->set = rs.store.settings();
    st->rtrvFlag = q.flag;
    // An id that is unknown or lies in another repository is noted and left out, and the rest
    // still goes out. An id listed twice is sent twice. If nothing is left, finish() answers that
    // nothing matched.
    for (u64 id : q.ids) {
        StoredObject o;
        if (rs.objects().object(id, false, o) && repositoryMatches(q.repository, repositoryOf(o)))
            st->objects.push_back(std::move(o));
        else
            s.note("ObjRtrv: object " + idText(id) + " is not stored; passed over");
    }
    orderObjects(*st);
    return run(rs, s, st);
}

bool earlyEndTxn(RestoreServer& rs, Session& s, Stream& st, Pump* p)
{
    // endTxnAt 0 strikes before the first object. A value equal to the object count or above it
    // has no effect, since pump() looks for the end of the list first and finishes the stream
    // there. p is written only when this returns true.
    if (st.set.endTxnReason == 0 || st.endTxnSent || st.completed != st.set.endTxnAt)
        return false;
    st.endTxnSent = true;
    s.note("ending the stream with reason " + std::to_string(st.set.endTxnReason));
    // Only the mount-wait reason, sent to a client that asked to wait for mounts, leaves the
    // transaction open and lets the objects follow. Other combinations close the transaction
    // before the abort goes out.
    const bool goesOn = st.set.endTxnReason == REASON_MOUNT_WAIT && st.rtrvFlag == FLAG_MOUNT_WAIT;
    if (!goesOn)
        rs.closeTxn(s.id());
    if (!s.send(endTxnVerb(ENDTXN_VOTE_ABORT, st.set.endTxnReason)))
        *p = Pump::Close;
    else
        *p = goesOn ? Pump::Wait : Pump::Ended;
    return true;
}

// ObjRtrvPartial: as ObjRtrv, 24-byte entries of id, offset and length.
bool readObjRtrvPartial(const Verb& v, RtrvRequest& out, std::vector<std::pair<u64, u64>>& ranges, std::string& why)
{
    const u8* list = nullptr;
    size_t n = 0;
    // Partial retrieval needs the exact repository. The codes that stand for several repositories
    // or for disaster recovery, which ObjRtrv takes, are refused here.
    auto repositoryOk = [](u8 rep) { return rep == REPOS_ARCHIVE || rep == REPOS_BACKUP; };
    if (!readRtrvList(v, out, repositoryOk, OBJRTRVPARTIAL_ENTRY_LEN, "range", list, n, why))
        return false;
    for (size_t i = 0; i < n; i += OBJRTRVPARTIAL_ENTRY_LEN) {
        const u8* e = list + i;
        out.ids.push_back(pkSet64(GetFour(e), GetFour(e + 4)));
        ranges.emplace_back(pkSet64(GetFour(e + 8), GetFour(e + 12)), pkSet64(GetFour(e + 16), GetFour(e + 20)));
    }
    return true;
}

std::string objRtrvPartialSummary(const Verb& v)
{
    RtrvRequest q;
    std::vector<std::pair<u64, u64>> ranges;
    std::string why;
    if (v.length() < OBJRTRV_FIXED)
        return defaultSummary(v);
    if (!readObjRtrvPartial(v, q, ranges, why))
        return "unreadable: " + why;
    return rtrvSummary(q, "ranges", [&](size_t i) {
        return idText(q.ids[i]) + "@" + std::to_string(ranges[i].first) + "+" + std::to_string(ranges[i].second);
    });
}

HandlerResult onObjRtrvPartial(RestoreServer& rs, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!requestAllowed(rs, s, v, true, bad))
        return bad;
    const auto& map = s.config().funcMap;
    // Bits count from the high end of byte 0: bit 3 is in byte 3 / 8 = 0 with the mask 0x80 >> 3 =
    // 0x10.
    if (!(map[FUNC_PARTIAL / 8] & (0x80 >> (FUNC_PARTIAL % 8))))
        return s.reject(v, "the server's function map lacks partial retrieval");
    RtrvRequest q;
    std::vector<std::pair<u64, u64>> ranges;
    std::string why;
    if (!readObjRtrvPartial(v, q, ranges, why))
        return s.reject(v, why);
    auto st = std::make_shared<Stream>();
    st->set = rs.store.settings();
    st->rtrvFlag = q.flag;
    // An object and its range are added together or not at all. Adding a range for a passed-over
    // id would shift the ranges behind it onto the wrong objects.
    for (size_t i = 0; i < q.ids.size(); ++i) {
        StoredObject o;
        if (rs.objects().object(q.ids[i], false, o) && repositoryMatches(q.repository, repositoryOf(o))) {
            st->objects.push_back(std::move(o));
            st->ranges.push_back(ranges[i]);
        } else
            s.note("ObjRtrvPartial: object " + idText(q.ids[i]) + " is not stored; passed over");
    }
    orderObjects(*st);
    return run(rs, s, st);
}

// ---- NoQueryRestore ----

struct NqrRequest {
    SvRestartable r; // the fields as a restartable restore keeps them
    bool restart = false;
};

bool readNoQueryRestore(const Verb& v, NqrRequest& out, std::string& why)
{
    // The numeric fields go straight into out while the verb is being read, and the strings, date
    // and block only after the last check. On false, out can be half filled and must not be used.
    VerbReader r(v, NQR_FIXED);
    SvRestartable& q = out.r;
    const u8* node = nullptr;
    const u8* owner = nullptr;
    const u8* block = nullptr;
    const u8* pit = nullptr;
    const u8* reserved = nullptr;
    size_t nodeLen = 0, ownerLen = 0, blockLen = 0;
    u16 nodeOff = 0, ownerOff = 0, blockOff = 0, pairs = 0, namesAt = 0;
    u8 restart = 0;
    if (!r.var(NQR_NODE, node, nodeLen) || !r.u16At(NQR_NODE, nodeOff) || !r.u32At(NQR_FSID, q.fsID) ||
        !r.u8At(NQR_SELECTOR, q.selector) || !r.var(NQR_OWNER, owner, ownerLen) || !r.u16At(NQR_OWNER, ownerOff) ||
        !r.bytesAt(NQR_PIT, q.pointInTime.size(), pit) || !r.u8At(NQR_OPTION3, q.option3) ||
        !r.u8At(NQR_OPTION2, q.option2) || !r.u8At(NQR_OPTION4, q.option4) || !r.u8At(NQR_MOUNTWAIT, q.mountWait) ||
        !r.u16At(NQR_NAME_PAIRS, pairs) || !r.u16At(NQR_NAMES_AT, namesAt) || !r.u8At(NQR_OPTION1, q.option1) ||
        !r.u8At(NQR_RESTART, restart) || !r.u32At(NQR_BYTELIMIT, q.byteLimit) ||
        !r.u32At(NQR_CONFIRMSIZE, q.confirmSize) || !r.var(NQR_BLOCK, block, blockLen) ||
        !r.u16At(NQR_BLOCK, blockOff) || !r.bytesAt(NQR_RESERVED, NQR_FIXED - NQR_RESERVED, reserved)) {
        why = r.error();
        return false;
    }
    if (!allZero(reserved, NQR_FIXED - NQR_RESERVED)) {
        why = "reserved bytes 46-57 are not zero";
        return false;
    }
    if (restart > 1) {
        why = "restart byte " + std::to_string(restart);
        return false;
    }
    if (pairs != 1) {
        why = std::to_string(pairs) + " name pairs";
        return false;
    }
    // Node, owner, the name list and the block lie one after another.
    if (nodeOff != 0 || ownerOff != nodeLen || namesAt != nodeLen + ownerLen) {
        why = "node at " + std::to_string(nodeOff) + ", owner at " + std::to_string(ownerOff) + ", name list at " +
              std::to_string(namesAt);
        return false;
    }
    const u8* area = r.varArea();
    size_t areaLen = r.varAreaLen();
    size_t at = namesAt;
    std::string patterns[2];
    for (std::string& p : patterns) {
        // Both checks come before the bytes are touched: first that the length field lies inside
        // the variable area, then that the pattern it announces does.
        if (at + NQR_PATTERN_LEN_BYTES > areaLen) {
            why = "the name list runs past the verb";
            return false;
        }
        size_t n = GetTwo(area + at);
        at += NQR_PATTERN_LEN_BYTES;
        if (at + n > areaLen) {
            why = "a name pattern of " + std::to_string(n) + " bytes runs past the verb";
            return false;
        }
        p = text(area + at, n);
        at += n;
    }
    // The block has to start where the second pattern ends and run to the end of the area. With a
    // 4-byte node, a 1-byte owner and patterns of 3 and 2 bytes, the list starts at 5, takes 2 + 3
    // + 2 + 2 = 9 bytes, and the block must be at 14.
    if (blockOff != at || blockOff + blockLen != areaLen) {
        why = "block at " + std::to_string(blockOff) + " of " + std::to_string(blockLen) +
              " bytes, the name list ends at " + std::to_string(at) + ", the variable area at " +
              std::to_string(areaLen);
        return false;
    }
    q.node = text(node, nodeLen);
    q.owner = text(owner, ownerLen);
    q.hlPattern = patterns[0];
    q.llPattern = patterns[1];
    std::copy(pit, pit + q.pointInTime.size(), q.pointInTime.begin());
    q.block.assign(block, block + blockLen);
    out.restart = restart == 1;
    return true;
}

std::string noQueryRestoreSummary(const Verb& v)
{
    if (v.length() < NQR_FIXED)
        return defaultSummary(v);
    NqrRequest q;
    std::string why;
    if (!readNoQueryRestore(v, q, why))
        return "unreadable: " + why;
    return "node " + q.r.node + " owner '" + shown(q.r.owner) + "' fsID " + std::to_string(q.r.fsID) + " names '" +
           shown(q.r.hlPattern) + "' '" + shown(q.r.llPattern) + "' selector " + std::to_string(q.r.selector) +
           " mount " + std::to_string(q.r.mountWait) + " restart " + std::to_string(q.restart ? 1 : 0) + " block " +
           std::to_string(q.r.block.size());
}

// The committed backup versions the request selects, ascending id, without
// their data.
std::vector<StoredObject> select(RestoreServer& rs, const SvRestartable& q)
{
    // The node's own file spaces only.
    std::vector<SvFileSpace> spaces = fsScript(*rs.server).fileSpaces(q.node);
    // A file space number that isn't one of this node's selects nothing, even if objects are
    // stored under it for another node.
    if (std::none_of(spaces.begin(), spaces.end(), [&](const SvFileSpace& fs) { return fs.fsID == q.fsID; }))
        return {};
    // A date of zero bytes means no point in time, and then only the active versions count. With a
    // date, inactive versions are queried too, because the version that was current then may have
    // been replaced since.
    bool pit = !allZero(q.pointInTime.data(), q.pointInTime.size());
    SvQuery query;
    query.fsID = q.fsID;
    query.type = q.selector == SELECT_FILES ? OBJ_FILE : q.selector == SELECT_DIRS ? OBJ_DIR : TYPE_ANY;
    query.hl = q.hlPattern;
    query.ll = q.llPattern;
    query.owner = q.owner;
    query.state = pit ? STATE_ANY : STATE_ACTIVE;
    query.withData = false;
    std::vector<StoredObject> found = rs.objects().query(query);
    if (pit) {
        // The newest version of each name stored at or before the point in
        // time (the later id among versions of the same date).
        std::map<std::string, StoredObject> newest;
        for (StoredObject& o : found) {
            if (std::memcmp(o.insDate, q.pointInTime.data(), SV_DATE_LEN) > 0)
                continue;
            // The zero bytes between the parts keep names apart that would read the same when
            // joined, such as "/a" with "bc" and "/ab" with "c". The key is built before o is
            // moved from.
            std::string name = std::to_string(o.type) + '\0' + o.hl + '\0' + o.ll;
            auto it = newest.find(name);
            if (it == newest.end())
                newest.emplace(name, std::move(o));
            else if (std::memcmp(it->second.insDate, o.insDate, SV_DATE_LEN) <= 0)
                it->second = std::move(o);
        }
        found.clear();
        for (auto& kv : newest) {
            // A name deleted by the point in time has no version then.
            const u8* gone = kv.second.expDate;
            // Take a version stored on day 5 and deleted on day 8. A restore to day 6 returns it.
            // For day 9 it is still the newest version, but the deletion lies before that day, so
            // the name is left out.
            if (!allZero(gone, SV_DATE_LEN) && std::memcmp(gone, q.pointInTime.data(), SV_DATE_LEN) <= 0)
                continue;
            found.push_back(std::move(kv.second));
        }
    }
    // The map above leaves the versions in name order. Ascending ids are needed for restarts: the
    // resume point is an id, and resumeAt() drops the objects below it as already sent.
    std::sort(found.begin(), found.end(), [](const StoredObject& a, const StoredObject& b) { return a.id < b.id; });
    return found;
}

// A restarted stream resumes where the settings say, from the object it was
// streaming when it broke (resumeId; 0: from the start).
void resumeAt(std::vector<StoredObject>& objects, u64 resumeId, SvResume how)
{
    if (resumeId == 0 || how == SvResume::FromStart)
        return;
    // If the stream broke inside object 7 of 5, 7 and 9, AtObject keeps 7 and 9 and sends 7 again
    // from its start, while the remaining setting keeps only 9.
    auto keep = [&](const StoredObject& o) { return how == SvResume::AtObject ? o.id >= resumeId : o.id > resumeId; };
    objects.erase(std::remove_if(objects.begin(), objects.end(), [&](const StoredObject& o) { return !keep(o); }),
                  objects.end());
}

HandlerResult onNoQueryRestore(RestoreServer& rs, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!requestAllowed(rs, s, v, false, bad))
        return bad;
    NqrRequest q;
    std::string why;
    if (!readNoQueryRestore(v, q, why))
        return s.reject(v, why);
    auto st = std::make_shared<Stream>();
    st->noQuery = true;
    st->set = rs.store.settings();
    st->mountAnswered = q.r.mountWait == MOUNT_ANSWERED;
    u64 resumeId = 0;
    if (q.restart) {
        bool found = false;
        // A restart is recognised by node, file space and both patterns, and the first kept
        // restore that fits is taken. Owner, selector and point in time are not compared, and the
        // selection below uses the values of the new request.
        for (const SvRestartable& kept : rs.store.restartables())
            if (kept.node == q.r.node && kept.fsID == q.r.fsID && kept.hlPattern == q.r.hlPattern &&
                kept.llPattern == q.r.llPattern) {
                st->restartableId = kept.restoreId;
                resumeId = kept.resumeId;
                found = true;
                break;
            }
        if (!found) {
            s.note("NoQueryRestore: no restartable restore to continue");
            return s.send(endNoQueryRestore(NQR_CANNOT_RESTART)) ? HandlerResult::Continue : HandlerResult::Close;
        }
    }
    // The objects are selected afresh on a restart too, so the list reflects the store as it is
    // now and not as it was when the first stream began.
    st->objects = select(rs, q.r);
    if (q.restart)
        resumeAt(st->objects, resumeId, st->set.resume);
    if (st->objects.empty()) {
        // A restart with nothing left to send is complete, so its kept restore is removed before
        // the answer goes out.
        if (st->restartableId != 0)
            rs.store.removeRestartable(st->restartableId);
        return s.send(endNoQueryRestore(NQR_NOTHING)) ? HandlerResult::Continue : HandlerResult::Close;
    }
    // The restore is registered before the first verb is sent, so it is there to continue if the
    // connection breaks. A restart keeps using its old entry and doesn't add a second one.
    if (!q.restart) {
        SvRestartable kept = q.r;
        kept.restoreDate = today();
        st->restartableId = rs.store.addRestartable(kept);
    }
    s.note("NoQueryRestore: " + std::to_string(st->objects.size()) + " objects selected, restore " +
           std::to_string(st->restartableId));
    return run(rs, s, st);
}

// ---- VB_RestoreQry and CancelRestore ----

std::string restoreQrySummary(const Verb& v)
{
    if (v.length() < RQ_FIXED)
        return defaultSummary(v);
    VerbReader r(v, RQ_FIXED);
    std::string node, owner;
    if (!r.varText(RQ_NODE, 0xFFFF, node) || !r.varText(RQ_OWNER, 0xFFFF, owner))
        return "unreadable: " + r.error();
    return "node " + node + " owner '" + shown(owner) + "'";
}

HandlerResult onRestoreQry(RestoreServer& rs, Session& s, const Verb& v)
{
    HandlerResult bad{};
    if (!requestAllowed(rs, s, v, true, bad))
        return bad;
    VerbReader r(v, RQ_FIXED);
    std::string node, owner;
    const u8* reserved = nullptr;
    if (!r.varText(RQ_NODE, 0xFFFF, node) || !r.varText(RQ_OWNER, 0xFFFF, owner) ||
        !r.bytesAt(RQ_RESERVED, RQ_FIXED - RQ_RESERVED, reserved))
        return s.reject(v, r.error());
    if (!allZero(reserved, RQ_FIXED - RQ_RESERVED))
        return s.reject(v, "reserved bytes 12-19 are not zero");
    // Node and owner together must account for the whole variable area. A node of 4 bytes and an
    // owner of 1 need an area of exactly 5.
    if (r.varAreaLen() != node.size() + owner.size())
        return s.reject(v, "the variable area holds more than node and owner");
    size_t sent = 0;
    // restartables() returns a copy, so no lock is held during the sends and another connection
    // may change the store meanwhile. An owner of the single byte 0x18 fits every kept restore of
    // the node; another owner must be equal.
    for (const SvRestartable& kept : rs.store.restartables()) {
        if (kept.node != node || !(owner == std::string(1, (char)WIRE_ANY) || owner == kept.owner))
            continue;
        if (!s.send(restoreQryResp(kept)))
            return HandlerResult::Close;
        ++sent;
    }
    rs.closeTxn(s.id());
    bool none = sent == 0;
    s.send(endTxnVerb(none ? ENDTXN_VOTE_ABORT : ENDTXN_VOTE_COMMIT, none ? SV_REASON_NO_MATCH : 0));
    return HandlerResult::Continue;
}

std::string cancelRestoreSummary(const Verb& v)
{
    VerbReader r(v, CR_LEN);
    u32 id = 0;
    if (!r.u32At(CR_ID, id))
        return "unreadable: " + r.error();
    return "restore " + std::to_string(id);
}

HandlerResult onCancelRestore(RestoreServer& rs, Session& s, const Verb& v)
{
    HandlerResult bad{};
    // The first check that fails has already rejected the verb and set bad. The length is tested
    // second, so a request made in the middle of a stream is reported as that and not as a wrong
    // length.
    if (!requestAllowed(rs, s, v, true, bad) || !exactLength(s, v, CR_LEN, bad))
        return bad;
    VerbReader r(v, CR_LEN);
    u32 id = 0;
    const u8* date = nullptr;
    const u8* reserved = nullptr;
    SvDate d{};
    if (!r.u32At(CR_ID, id) || !r.bytesAt(CR_DATE, d.size(), date) ||
        !r.bytesAt(CR_RESERVED, CR_LEN - CR_RESERVED, reserved))
        return s.reject(v, r.error());
    if (!allZero(reserved, CR_LEN - CR_RESERVED))
        return s.reject(v, "reserved bytes 15-25 are not zero");
    std::copy(date, date + d.size(), d.begin());
    // Both id and date must match. A known id with another date removes nothing and is answered
    // like an unknown one, with an abort saying nothing matched.
    bool removed = rs.store.removeRestartable(id, d);
    s.note("CancelRestore: restore " + std::to_string(id) + (removed ? " removed" : " not found"));
    rs.closeTxn(s.id());
    s.send(endTxnVerb(removed ? ENDTXN_VOTE_COMMIT : ENDTXN_VOTE_ABORT, removed ? 0 : SV_REASON_NO_MATCH));
    return HandlerResult::Continue;
}

// ---- The client's answers inside a stream ----

HandlerResult onAnswer(RestoreServer& rs, size_t length, Session& s, const Verb& v)
{
    HandlerResult bad{};
    // The exact length is checked before the reply byte is read: at index 4 it is the last byte of
    // a 5-byte answer.
    if (!exactLength(s, v, length, bad))
        return bad;
    std::shared_ptr<Stream> st = rs.streamOf(s.id());
    if (!st)
        return HandlerResult::Continue; // checked and logged only
    // An answer of the wrong kind is refused before the stream is touched, so its position and the
    // answer it expects stay as they were.
    if (st->awaiting != v.code)
        return s.reject(v, std::string("the stream waits for ") + verbName(st->awaiting));
    st->awaiting = 0;
    u8 reply = v.bytes[REPLY_AT];
    bool goOn = true;
    switch (v.code) {
    case VB_CONFIRMRESP:
        goOn = reply == REPLY_GO_ON;
        break;
    case VB_CONFIRMRESPNUM:
        // The client could not open its file. Only this object ends early: the next step is its
        // EndObjData with the no-data status, and the stream then goes on with the following
        // object.
        if (reply == REPLY_NOT_OPEN) {
            st->cut = true;
            st->phase = Stream::Phase::End;
        } else {
            goOn = reply == REPLY_GO_ON;
        }
        break;
    case VB_MEDIAMOUNTRESP:
        // The waiting object is dropped without any data and isn't counted as completed.
        // nextObject() sets the Start phase, so the following object may ask for a mount of its
        // own.
        if (reply == MOUNT_SKIP) {
            nextObject(*st);
        } else if (reply == MOUNT_NO_WAIT) {
            // This turns off the mount questions for the rest of the stream. The object that was
            // asked about is already in the Mounted phase and is still sent.
            st->askMounts = false;
        } else {
            goOn = reply == MOUNT_WAIT;
        }
        break;
    case VB_ENDTXNRESP:
        goOn = reply == ENDTXN_VOTE_COMMIT;
        break;
    default:
        break;
    }
    if (!goOn) {
        // The entry goes before the last verb is sent, so the connection is free for a new
        // request. The local st keeps the stream alive for stop().
        rs.setStream(s.id(), nullptr);
        return stop(rs, s, *st) == Pump::Close ? HandlerResult::Close : HandlerResult::Continue;
    }
    return run(rs, s, st);
}

} // namespace

// ---- RestoreStore ----

void RestoreStore::addObject(const SvStoredObject& object)
{
    StoredObject o;
    o.id = object.id;
    o.archive = object.repository == REPOS_ARCHIVE;
    o.active = object.active;
    o.fsID = object.fsID;
    o.type = object.objType;
    o.hl = wireHl(object);
    o.ll = wireLl(object);
    o.copyGroup = 1;
    o.mgmtClass = 1;
    o.owner = object.owner;
    o.objInfo = object.attrRecord;
    o.data = object.data;
    o.size = object.data.size();
    std::copy(object.insDate.begin(), object.insDate.end(), o.insDate);
    std::copy(object.deactivated.begin(), object.deactivated.end(), o.expDate);
    o.mgmtName = object.mgmtClass;
    o.volume1 = object.volume1;
    o.volume2 = object.volume2;
    o.description = object.description;
    // 0 means the object is announced under its own id, and no entry is made. The lock covers only
    // this map and is released before the object store is used.
    if (object.announcedId != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        announced_[object.id] = object.announcedId;
    }
    SvStore& store = objStore(server_);
    std::unique_ptr<SvTxn> t = store.begin();
    if (!t)
        throw std::runtime_error("the object store cannot begin a transaction: " + store.error());
    if (!t->put(o) || !t->commit())
        throw std::runtime_error("the object store cannot keep object " + std::to_string(o.id) + ": " + t->error());
    FsScript& spaces = fsScript(server_);
    // The number is looked for among the file spaces of every node. If another node already has
    // it, none is added for object.node.
    bool known = spaces.withStore([&](FsScript::Store& st) {
        for (const auto& [node, list] : st.fileSpaces)
            for (const SvFileSpace& fs : list)
                if (fs.fsID == object.fsID)
                    return true;
        return false;
    });
    if (!known) {
        // select() finds nothing for a file space that isn't registered, so an object in an
        // unknown one brings its own, named after the number: "/fs3" for 3.
        SvFileSpace fs;
        fs.fsID = object.fsID;
        fs.name = "/fs" + std::to_string(object.fsID);
        spaces.addFileSpace(object.node, fs);
    }
}

void RestoreStore::clearObjects()
{
    objStore(server_).clear();
}

u32 RestoreStore::addRestartable(SvRestartable restore)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A restore that comes with an id keeps it, and the counter moves past it: after an entry with
    // id 10, the next one without an id gets at least 11. An id below the counter leaves the
    // counter alone.
    if (restore.restoreId == 0)
        restore.restoreId = nextRestoreId_;
    nextRestoreId_ = std::max(nextRestoreId_, restore.restoreId + 1);
    u32 id = restore.restoreId;
    restartables_.push_back(std::move(restore));
    return id;
}

std::vector<SvRestartable> RestoreStore::restartables() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return restartables_;
}

// This form is for CancelRestore, where the client names the restore by id and date. The form
// without a date serves the stream itself, which knows its restore by id.
bool RestoreStore::removeRestartable(u32 restoreId, const SvDate& restoreDate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(restartables_.begin(), restartables_.end(), [&](const SvRestartable& r) {
        return r.restoreId == restoreId && r.restoreDate == restoreDate;
    });
    if (it == restartables_.end())
        return false;
    restartables_.erase(it);
    return true;
}

bool RestoreStore::removeRestartable(u32 restoreId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(restartables_.begin(), restartables_.end(),
                           [&](const SvRestartable& r) { return r.restoreId == restoreId; });
    if (it == restartables_.end())
        return false;
    restartables_.erase(it);
    return true;
}

u64 RestoreStore::announcedId(u64 objectId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = announced_.find(objectId);
    return it != announced_.end() ? it->second : objectId;
}

void RestoreStore::setResumePoint(u32 restoreId, u64 objectId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An id that is no longer kept changes nothing, so a stream whose restore was cancelled on
    // another connection simply runs on.
    for (SvRestartable& r : restartables_)
        if (r.restoreId == restoreId)
            r.resumeId = objectId;
}

void RestoreStore::setSettings(const SvStreamSettings& settings)
{
    // The check comes before anything is changed, so refused settings leave the earlier ones and
    // the drop count in force. A normal data verb has to fit its header and data into
    // VERB_MAX_NORMAL_LEN together.
    if (settings.dataVerbSize == 0 || settings.dataVerbSize > VERB_MAX_NORMAL_LEN - VERB_HDR_LEN ||
        settings.extendedVerbSize == 0)
        throw std::invalid_argument("data verbs must carry at least one byte and fit their header");
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
    // New settings start a new count, so their dropStreams allowance is available in full.
    drops_ = 0;
}

bool RestoreStore::takeDrop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // With dropStreams 2, the first two calls return true and later ones false, so a client that
    // keeps restarting gets through in the end. 0 sets no limit. The test and the count share one
    // lock, so two connections can't both take the last drop.
    if (settings_.dropStreams != 0 && drops_ >= settings_.dropStreams)
        return false;
    ++drops_;
    return true;
}

SvStreamSettings RestoreStore::settings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A stream takes this copy when it starts, so new settings don't alter one that is already
    // running. The drop allowance is the exception, since takeDrop() reads the settings in force
    // at that moment.
    return settings_;
}

RestoreStore& restoreStore(StandIn& server)
{
    std::lock_guard<std::mutex> lock(g_serversMutex);
    auto it = g_servers.find(&server);
    if (it == g_servers.end())
        throw std::logic_error("the stand-in has no restore handlers");
    return it->second->store;
}

// ---- Installer ----

void installRestoreHandlers(StandIn& server)
{
    auto rs = std::make_shared<RestoreServer>(server);
    {
        std::lock_guard<std::mutex> lock(g_serversMutex);
        // restoreStore() finds the state by the server's address. An entry already there is
        // replaced, so installing again for that address starts with fresh state.
        g_servers[&server] = rs;
    }
    // Each handler holds the state, so it lives as long as they do.
    auto keep = [rs](auto fn) { return [rs, fn](Session& s, const Verb& v) { return fn(*rs, s, v); }; };
    // The four answers share one handler and differ only in the length they must have. onAnswer()
    // tells them apart by the verb code.
    auto answer = [rs](size_t length) {
        return [rs, length](Session& s, const Verb& v) { return onAnswer(*rs, length, s, v); };
    };
    server.setHandler(VB_OBJRTRV, keep(onObjRtrv), objRtrvSummary);
    server.setHandler(VB_OBJRTRVPARTIAL, keep(onObjRtrvPartial), objRtrvPartialSummary);
    server.setHandler(VB_NOQUERYRESTORE, keep(onNoQueryRestore), noQueryRestoreSummary);
    server.setHandler(VB_RESTOREQRY, keep(onRestoreQry), restoreQrySummary);
    server.setHandler(VB_CANCELRESTORE, keep(onCancelRestore), cancelRestoreSummary);
    // The answers replace the transaction handlers' checks of the same verbs
    // and do the same when no stream waits.
    // The summaries stay those of the transaction handlers.
    server.setHandler(VB_CONFIRMRESP, answer(CONFIRMRESP_LEN));
    server.setHandler(VB_CONFIRMRESPNUM, answer(CONFIRMRESPNUM_LEN));
    server.setHandler(VB_MEDIAMOUNTRESP, answer(MEDIAMOUNTRESP_LEN));
    server.setHandler(VB_ENDTXNRESP, answer(ENDTXN_LEN));
}

} // namespace standin
