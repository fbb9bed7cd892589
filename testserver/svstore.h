// The stand-in's object store kept in SQLite: file spaces, backup versions
// (active and inactive) and archive objects, each with its unique 64-bit
// object id, a restore-order key, insert and expiration (for backups:
// deactivation) dates, the attribute record as received, the object data as
// the client's data verbs carried it, the name of its management class and
// the volumes it lies on. An object's data is kept apart from its row, as
// ordered chunk rows (object, seq, bytes) where seq is the offset of the
// chunk's first byte: appending a chunk costs its own bytes only, reads
// from any offset find their chunk through the index, and an object may
// hold any number of bytes (no single value holds it all). Which node a file space belongs to is not kept
// here: the server's file spaces (testserver/svfs.h) say it.
//
// The database is a file, or ":memory:" for a private one that lives as long
// as the store (kept in a temporary folder, in memory-backed storage where
// the machine has it, because readers must see past an open transaction). Queries read through the store's own
// connection and see committed objects only. Every server transaction gets
// an SvTxn with a connection of its own holding one SQLite transaction: its
// changes become visible on commit() and vanish on rollback() or when the
// SvTxn is destroyed without a commit. Only one transaction writes at a
// time; a second one waits for the first (up to a few seconds, then its
// change fails). All SQL uses prepared statements with bound parameters.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/bvttypes.h"
#include "testserver/svclock.h"
#include "testserver/svconfig.h"

struct sqlite3;

namespace standin {

// SV_DATE_LEN (7: year u16 big-endian, month, day, hour, minute, second) comes from svconfig.h.

// The largest chunk put() writes; the data verbs' handler gathers about as
// much before it appends a chunk.
constexpr size_t SV_CHUNK_BYTES = 4u << 20;

struct StoredObject {
    u64 id = 0;
    bool archive = false;
    bool active = true; // backups: false once deleted or replaced
    u32 fsID = 0;
    u8 type = 0;
    std::string hl; // the high-level field as sent
    std::string ll; // the low-level field as sent
    u32 copyGroup = 0;
    u32 mgmtClass = 0;
    std::string owner;
    std::string description; // archives
    std::vector<u8> objInfo;  // the attribute record as sent
    std::vector<u8> data;     // the payloads of the object's data verbs, in order (read only when asked for)
    u64 size = 0;             // the size estimate of the insert verb
    u8 flag = 0;
    u64 restoreKey = 0;
    u8 insDate[SV_DATE_LEN] = {};
    u8 expDate[SV_DATE_LEN] = {}; // archives: expiration; backups: deactivation (zero while active)
    std::string mgmtName;         // the management class's name, as the no-query restore stream carries it
    std::string volume1, volume2; // volume1 not empty: a volume must be mounted before the data can be read
};

// What a query selects. Patterns use the wire wildcards (0x18 any run, 0x19
// any one character); an empty owner or description pattern matches all.
struct SvQuery {
    bool archive = false;
    u32 fsID = 0;
    u8 type = 255;       // 255: any type
    bool byName = true;  // false: every name (BackActiveQry)
    std::string hl, ll;  // name patterns
    std::string owner;   // pattern
    std::string description; // archives: pattern
    u8 state = 255;      // backups: 1 active, 2 inactive, other both
    u8 pointInTime[SV_DATE_LEN] = {}; // backups: zero for none
    u8 insLow[SV_DATE_LEN] = {}, insHigh[SV_DATE_LEN] = {}; // archives: zero high for none
    u8 expLow[SV_DATE_LEN] = {}, expHigh[SV_DATE_LEN] = {};
    bool withData = true; // false: the data is not read (data stays empty)
};

class SvStore;

// One server transaction. Not thread-safe: the connection thread that
// opened it uses it. Each change returns false with error() set when SQLite
// fails it; the transaction should then be rolled back.
class SvTxn {
public:
    ~SvTxn(); // rolls back what was not committed
    SvTxn(const SvTxn&) = delete;
    SvTxn& operator=(const SvTxn&) = delete;

    // Inserts the object (its id, key and dates are assigned); a backup
    // deactivates the active version of its name. Returns the new id, 0 on
    // failure.
    u64 insert(StoredObject obj);
    // Appends n bytes to the data of the object of that id (one inserted in
    // this transaction, usually) as one chunk row; SQLite reads the bytes
    // where they lie. False with error() set when SQLite fails it or no such
    // object exists.
    bool appendData(u64 id, const u8* data, size_t n);
    // Writes the object exactly as given: its id, state, dates and every
    // field kept (the restore-order key is that of its id), its data in
    // chunks of SV_CHUNK_BYTES; an object of the same id is replaced, data
    // and all. For tests that lay out a store of their own.
    bool put(const StoredObject& obj);
    // Changes the given fields of an archive object / of the active backup
    // version of a name; changed is the number of objects touched.
    bool updateArchive(u64 id, const std::string* owner, const std::vector<u8>* objInfo,
                       const std::string* description, int& changed);
    bool updateBackup(u32 fsID, u8 type, const std::string& hl, const std::string& ll, const std::string* owner,
                      const std::vector<u8>* objInfo, int& changed);
    bool rebind(u32 fsID, u8 type, const std::string& hl, const std::string& ll, u32 mgmtClass, int& changed);
    bool rename(u32 fsID, u8 type, const std::string& hl, const std::string& ll, const std::string& newHl,
                const std::string& newLl, int& changed);
    // Deactivates the active backup version of the name.
    bool deactivate(u32 fsID, u8 type, const std::string& hl, const std::string& ll, int& changed);
    // Removes the archive object and its data.
    bool removeArchive(u64 id, int& changed);
    // Every backup version of the name as this transaction sees it, by id
    // (the data not read).
    std::vector<StoredObject> versions(u32 fsID, u8 type, const std::string& hl, const std::string& ll);
    // Removes the object of that id (backup version or archive) and its data.
    bool remove(u64 id, int& changed);

    u32 inserted() const { return inserted_; }
    bool commit();
    void rollback();
    const std::string& error() const { return error_; }

private:
    friend class SvStore;
    SvTxn(SvStore& store, sqlite3* db);
    bool begin();
    bool exec(const char* sql);
    // One row with every column of o and its data's chunks; replace: an
    // object of its id goes, with its data.
    bool write(const StoredObject& o, bool replace);
    // Removes every chunk of the object's data.
    bool dropData(u64 id);
    // Runs sql, a DELETE of object rows with the id as ?1, and drops the
    // data of the object when a row went.
    bool removeRow(const char* sql, u64 id, int& changed);

    SvStore& store_;
    sqlite3* db_ = nullptr;
    bool open_ = false;
    u32 inserted_ = 0;
    std::string error_;
};

// Thread-safe.
class SvStore {
public:
    // Opens (and creates when new) the database at path, ":memory:" for a
    // private in-memory one. A store that failed to open reports it through
    // ok() and error(); its transactions and queries then fail.
    explicit SvStore(const std::string& path = ":memory:");
    ~SvStore();
    SvStore(const SvStore&) = delete;
    SvStore& operator=(const SvStore&) = delete;

    bool ok() const { return db_ != nullptr; }
    std::string error() const;

    // A new transaction on a connection of its own; nullptr when the
    // database cannot be opened (error() tells why).
    std::unique_ptr<SvTxn> begin();

    // Committed objects matching the query, in name order then id.
    std::vector<StoredObject> query(const SvQuery& q) const;
    // Every committed object, by id; the data read only with withData.
    std::vector<StoredObject> objects(bool withData = true) const;
    // The committed object of that id, its data read only with withData;
    // false when there is none.
    bool object(u64 id, bool withData, StoredObject& out) const;
    // The data of the committed object of that id (empty when there is none).
    std::vector<u8> data(u64 id) const;
    // Up to max bytes of the committed object's data from offset at, into
    // out (replacing what it held); the byte count, 0 at or past the end of
    // the data or when there is no such object. A stream reads an object of
    // any size this way, a piece at a time.
    size_t readData(u64 id, u64 at, size_t max, std::vector<u8>& out) const;
    // The bytes of the committed object's data.
    u64 dataSize(u64 id) const;
    // The file spaces objects were stored in.
    std::vector<u32> fileSpaces() const;
    // Removes every object and file space.
    void clear();

    // The clock that dates new versions and deactivations: a clock of the
    // store's own (starting at SV_CLOCK_START) until the server gives it
    // its own (testserver/svclock.h).
    void useClock(std::shared_ptr<SvClock> clock);
    SvClock& clock() const;
    void date(u8 out[SV_DATE_LEN]) const;

private:
    friend class SvTxn;
    sqlite3* openConnection(std::string& why) const;
    // A finished transaction's connection: kept for the next one (its
    // prepared statements with it) or closed.
    void release(sqlite3* db);
    static constexpr size_t IDLE_CONNECTIONS = 8;

    std::string uri_;
    std::string privateDir_; // the folder of a private database, removed at the end
    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr; // the query connection
    std::vector<sqlite3*> idle_; // transaction connections between transactions
    std::string error_;
    std::shared_ptr<SvClock> clock_;
};

// The restore-order key of an object id: a fixed permutation of the ids, so
// that the order of keys differs from the order of names and of inserts.
u64 svRestoreKey(u64 id);

} // namespace standin
