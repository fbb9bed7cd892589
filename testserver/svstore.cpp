// The stand-in's SQLite object store: schema, the per-transaction
// connections and the queries (see testserver/svstore.h).
#include "testserver/svstore.h"

#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace standin {


namespace {

// Keeps backup and archive objects in one SQLite file: a row per object, its data split into chunk
// rows, and a row per file space. SvStore reads through one connection guarded by its mutex and
// hands out SvTxn, each with a connection of its own, pooled between uses, that holds SQLite's
// write lock from begin() until commit() or rollback(). Statements go through Stmt, which borrows
// prepared ones from a cache kept per connection. Rows and chunks are written separately, so the
// methods that replace or delete a row must also drop its chunks before the id is used again.
constexpr int BUSY_WAIT_MS = 5000;
constexpr u8 WILD_ANY = 0x18, WILD_ONE = 0x19;
constexpr u8 STATE_ACTIVE = 1, STATE_INACTIVE = 2;
constexpr u8 TYPE_ANY = 255;

// Every statement has IF NOT EXISTS, so the text can run each time a store opens; an existing
// older table is left as it is, which is why addMissingColumns() and moveDataToChunks() follow.
// chunk.seq is the byte offset where the chunk starts in the object's data, not a running number:
// chunks of 100 and 50 bytes have seq 0 and 100.
const char* const SCHEMA = "CREATE TABLE IF NOT EXISTS filespace(fsid INTEGER PRIMARY KEY);"
                           "CREATE TABLE IF NOT EXISTS object("
                           " id INTEGER PRIMARY KEY, archive INTEGER NOT NULL, active INTEGER NOT NULL,"
                           " fsid INTEGER NOT NULL REFERENCES filespace(fsid), objtype INTEGER NOT NULL,"
                           " hl BLOB NOT NULL, ll BLOB NOT NULL, copygroup INTEGER NOT NULL,"
                           " mgmtclass INTEGER NOT NULL, owner BLOB NOT NULL, description BLOB NOT NULL,"
                           " objinfo BLOB NOT NULL, size INTEGER NOT NULL,"
                           " flag INTEGER NOT NULL, restorekey INTEGER NOT NULL, insdate BLOB NOT NULL,"
                           " expdate BLOB NOT NULL, mgmtname BLOB NOT NULL DEFAULT x'',"
                           " volume1 BLOB NOT NULL DEFAULT x'', volume2 BLOB NOT NULL DEFAULT x'');"
                           "CREATE INDEX IF NOT EXISTS object_name ON object(fsid, hl, ll);"
                           "CREATE TABLE IF NOT EXISTS chunk("
                           " object INTEGER NOT NULL, seq INTEGER NOT NULL, bytes BLOB NOT NULL,"
                           " PRIMARY KEY(object, seq));";

// Columns added after the first version of the table; a database file made
// before them gets them (empty) when it is opened.
const char* const ADDED_COLUMNS[] = {"mgmtname", "volume1", "volume2"};

// The columns readRow() reads.
const char* const COLUMNS = "id, archive, active, fsid, objtype, hl, ll, copygroup, mgmtclass, owner, description,"
                            " objinfo, size, flag, restorekey, insdate, expdate, mgmtname, volume1, volume2";

// Glob over the wire wildcards.
bool wireMatch(const u8* p, const u8* pe, const u8* t, const u8* te)
{
    // Walks pattern and text side by side. The whole text must be used up, so a pattern that ends
    // early does not match, and an empty pattern matches only an empty text.
    while (p < pe) {
        if (*p == WILD_ANY) {
            // Tries each possible length for the wildcard, from nothing up to the rest of the
            // text. The bound includes te so that a wildcard at the end of the pattern can take
            // everything: for text "abc" and the pattern "a" plus WILD_ANY, even the empty tail is
            // offered to the recursive call.
            for (const u8* s = t; s <= te; ++s)
                if (wireMatch(p + 1, pe, s, te))
                    return true;
            return false;
        }
        // WILD_ONE needs exactly one byte, so it fails at the end of the text just as a literal
        // byte does.
        if (t == te || (*p != WILD_ONE && *p != *t))
            return false;
        ++p;
        ++t;
    }
    return t == te;
}

// SQL function wirematch(pattern, text): 1 when text matches; an empty
// pattern matches everything when the third argument is 1.
void sqlWireMatch(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    const u8* p = static_cast<const u8*>(sqlite3_value_blob(argv[0]));
    int pn = sqlite3_value_bytes(argv[0]);
    const u8* t = static_cast<const u8*>(sqlite3_value_blob(argv[1]));
    int tn = sqlite3_value_bytes(argv[1]);
    bool emptyAll = argc > 2 && sqlite3_value_int(argv[2]) == 1;
    static const u8 none = 0;
    // SQLite returns a null pointer for an empty blob. Pointing at a dummy byte keeps the begin
    // and end pointers valid while the length stays 0.
    if (!p)
        p = &none;
    if (!t)
        t = &none;
    sqlite3_result_int(ctx, (pn == 0 && emptyAll) || wireMatch(p, p + pn, t, t + tn));
}

// Prepared statements kept per connection between their uses, by their SQL
// text: preparing costs more than most of the stand-in's verbs. A statement
// is taken out while in use (a second use of the same text at the same time
// prepares one of its own) and put back reset, its bindings cleared.
//
// The cache is never destroyed: a store may be closed by another global's
// destructor at exit, after this file's globals are gone.
struct StmtCache {
    std::mutex mutex;
    std::unordered_map<sqlite3*, std::unordered_multimap<std::string, sqlite3_stmt*>> byConnection;
};
// The cache is built on first use, so it works even when a store is set up by another global's
// constructor.
StmtCache& stmtCache()
{
    static StmtCache* cache = new StmtCache;
    return *cache;
}
constexpr size_t CACHED_PER_TEXT = 2;

// Removes the statement from the cache under the lock, so two users cannot hold the same one. A
// null result means the caller has to prepare the text itself.
sqlite3_stmt* takeCached(sqlite3* db, const char* sql)
{
    StmtCache& cache = stmtCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto c = cache.byConnection.find(db);
    if (c == cache.byConnection.end())
        return nullptr;
    auto it = c->second.find(sql);
    if (it == c->second.end())
        return nullptr;
    sqlite3_stmt* st = it->second;
    c->second.erase(it);
    return st;
}

void putBack(sqlite3* db, const char* sql, sqlite3_stmt* st)
{
    // The reset ends the statement's run, so a half-read SELECT does not keep its read snapshot
    // open on an idle connection. Clearing the bindings drops any pointer left by staticBlob(),
    // whose bytes may be gone before the next use.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    {
        StmtCache& cache = stmtCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto& texts = cache.byConnection[db];
        // With two statements of this text already kept, a third one coming back is finalized
        // instead. That happens after the lock is released.
        if (texts.count(sql) < CACHED_PER_TEXT) {
            texts.emplace(sql, st);
            return;
        }
    }
    sqlite3_finalize(st);
}

// Finalizes the connection's kept statements and closes it.
void closeConnection(sqlite3* db)
{
    if (db == nullptr)
        return;
    std::vector<sqlite3_stmt*> kept;
    {
        StmtCache& cache = stmtCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto c = cache.byConnection.find(db);
        if (c != cache.byConnection.end()) {
            // The statements are only collected here and finalized after the lock is released. The
            // map entry has to go before the close: a later connection may get the same address
            // and would otherwise find statements of a closed one.
            for (auto& [text, st] : c->second)
                kept.push_back(st);
            cache.byConnection.erase(c);
        }
    }
    // sqlite3_close() refuses to close a connection that still has unfinalized statements, so
    // these go first.
    for (sqlite3_stmt* st : kept)
        sqlite3_finalize(st);
    sqlite3_close(db);
}

// A prepared statement for one use, given back to its connection's cache
// (or finalized) at scope end.
class Stmt {
public:
    // A null connection leaves st_ null and rc_ at its error value. Each later bind and step then
    // does nothing, which is how a query on a store that failed to open ends up with no rows. The
    // SQL text is kept by pointer, so the caller's string must outlive this object.
    Stmt(sqlite3* db, const char* sql) : db_(db), sql_(sql)
    {
        if (!db)
            return;
        st_ = takeCached(db, sql);
        rc_ = st_ ? SQLITE_OK : sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
    }
    ~Stmt()
    {
        if (st_ != nullptr && db_ != nullptr)
            putBack(db_, sql_, st_);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Binding calls can be chained without checks between them: the first failure stays in rc_,
    // ok() turns false, and the remaining binds and the step are skipped.
    Stmt& i64(int at, sqlite3_int64 v)
    {
        if (ok())
            rc_ = sqlite3_bind_int64(st_, at, v);
        return *this;
    }
    Stmt& blob(int at, const void* p, size_t n)
    {
        static const u8 none = 0;
        // A null pointer would bind SQL NULL, which the NOT NULL columns reject, so an empty value
        // is bound as a zero-length blob. SQLITE_TRANSIENT makes SQLite copy the bytes, which lets
        // callers pass temporaries.
        if (ok())
            rc_ = sqlite3_bind_blob64(st_, at, n ? p : &none, n, SQLITE_TRANSIENT);
        return *this;
    }
    // A blob SQLite reads where it lies: it must outlive the statement's run.
    Stmt& staticBlob(int at, const void* p, size_t n)
    {
        if (ok())
            rc_ = sqlite3_bind_blob64(st_, at, p, n, SQLITE_STATIC);
        return *this;
    }
    // Strings are bound as blobs because the name and owner columns hold blobs, and SQLite does
    // not treat a blob and a text value as equal even when their bytes agree.
    Stmt& text(int at, const std::string& s) { return blob(at, s.data(), s.size()); }
    // A text value (for comparisons with SQLite's own text columns).
    Stmt& sqlText(int at, const char* s)
    {
        if (ok())
            rc_ = sqlite3_bind_text(st_, at, s, -1, SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step()
    {
        if (!ok())
            return rc_;
        int rc = sqlite3_step(st_);
        // A failure is remembered, so later calls return it without running the statement again.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            rc_ = rc;
        return rc;
    }
    // For statements that return no rows: one that yields a row counts as not having run to its
    // end.
    bool run() { return step() == SQLITE_DONE; }
    bool ok() const { return st_ && (rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE); }
    std::string error() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }
    int changes() const { return sqlite3_changes(db_); }

    sqlite3_int64 col64(int c) const { return sqlite3_column_int64(st_, c); }
    // The blob of column c appended to out; its byte count.
    size_t appendCol(int c, std::vector<u8>& out, size_t from = 0, size_t max = SIZE_MAX) const
    {
        const u8* p = static_cast<const u8*>(sqlite3_column_blob(st_, c));
        size_t n = (size_t)sqlite3_column_bytes(st_, c);
        // An offset at or past the end adds nothing. Otherwise the copy is cut to max: with 50
        // bytes in the column, from 20 and max 100, the last 30 bytes are appended.
        if (p == nullptr || from >= n)
            return 0;
        size_t take = std::min(n - from, max);
        out.insert(out.end(), p + from, p + from + take);
        return take;
    }
    std::vector<u8> colBytes(int c) const
    {
        const u8* p = static_cast<const u8*>(sqlite3_column_blob(st_, c));
        int n = sqlite3_column_bytes(st_, c);
        return p ? std::vector<u8>(p, p + n) : std::vector<u8>();
    }
    std::string colText(int c) const
    {
        std::vector<u8> b = colBytes(c);
        return std::string(b.begin(), b.end());
    }
    void colDate(int c, u8 out[SV_DATE_LEN]) const
    {
        std::vector<u8> b = colBytes(c);
        // A stored date shorter than SV_DATE_LEN is filled up with zero bytes and a longer one is
        // cut, so out is always fully set.
        std::memset(out, 0, SV_DATE_LEN);
        std::memcpy(out, b.data(), b.size() < SV_DATE_LEN ? b.size() : SV_DATE_LEN);
    }

private:
    sqlite3* db_;
    // Borrowed, not copied. The destructor still needs it as the key under which the statement
    // goes back to the cache.
    const char* sql_;
    sqlite3_stmt* st_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

// The column numbers follow the order of COLUMNS, so a new column has to be added in both places
// at the same position. The object's data is not read here; fillData() does that when the caller
// asks for it.
StoredObject readRow(const Stmt& s)
{
    StoredObject o;
    o.id = (u64)s.col64(0);
    o.archive = s.col64(1) != 0;
    o.active = s.col64(2) != 0;
    o.fsID = (u32)s.col64(3);
    o.type = (u8)s.col64(4);
    o.hl = s.colText(5);
    o.ll = s.colText(6);
    o.copyGroup = (u32)s.col64(7);
    o.mgmtClass = (u32)s.col64(8);
    o.owner = s.colText(9);
    o.description = s.colText(10);
    o.objInfo = s.colBytes(11);
    o.size = (u64)s.col64(12);
    o.flag = (u8)s.col64(13);
    o.restoreKey = (u64)s.col64(14);
    s.colDate(15, o.insDate);
    s.colDate(16, o.expDate);
    o.mgmtName = s.colText(17);
    o.volume1 = s.colText(18);
    o.volume2 = s.colText(19);
    return o;
}

// An all-zero date stands for "not set": query() uses it to switch a date filter off, and insert()
// stores it as the expiry of a new object.
bool zeroDate(const u8 d[SV_DATE_LEN])
{
    for (size_t i = 0; i < SV_DATE_LEN; ++i)
        if (d[i] != 0)
            return false;
    return true;
}

// Adds the columns a database file made by an earlier version lacks.
bool addMissingColumns(sqlite3* db, std::string& why)
{
    for (const char* column : ADDED_COLUMNS) {
        // Asks SQLite for the table's present columns, so a second opening finds them and changes
        // nothing.
        Stmt probe(db, "SELECT 1 FROM pragma_table_info('object') WHERE name = ?1");
        probe.sqlText(1, column);
        int rc = probe.step();
        if (rc == SQLITE_ROW)
            continue;
        if (rc != SQLITE_DONE) {
            why = probe.error();
            return false;
        }
        // The default is required: SQLite cannot add a NOT NULL column to an existing table
        // without a default that is not null.
        std::string sql = std::string("ALTER TABLE object ADD COLUMN ") + column + " BLOB NOT NULL DEFAULT x''";
        Stmt add(db, sql.c_str());
        if (!add.run()) {
            why = add.error();
            return false;
        }
    }
    return true;
}

// A database file made when an object's data was one column of its row:
// the data becomes the object's first chunk and the column goes.
bool moveDataToChunks(sqlite3* db, std::string& why)
{
    // Without a data column there is nothing to move. This is the case for a table made from
    // SCHEMA and for a file already converted.
    Stmt probe(db, "SELECT 1 FROM pragma_table_info('object') WHERE name = 'data'");
    int rc = probe.step();
    if (rc == SQLITE_DONE)
        return true;
    if (rc != SQLITE_ROW) {
        why = probe.error();
        return false;
    }
    char* msg = nullptr;
    // Copying and dropping the column form one transaction, so a failure between them cannot lose
    // data. Rows with empty data get no chunk, which readChunks() and dataSize() both treat as
    // zero bytes.
    if (sqlite3_exec(db,
                     "BEGIN IMMEDIATE;"
                     "INSERT INTO chunk(object, seq, bytes) SELECT id, 0, data FROM object WHERE length(data) > 0;"
                     "ALTER TABLE object DROP COLUMN data;"
                     "COMMIT;",
                     nullptr, nullptr, &msg) != SQLITE_OK) {
        why = msg ? msg : "cannot move the data into chunks";
        sqlite3_free(msg);
        // sqlite3_exec() stops at the first failing statement and may leave the transaction open.
        // The message is copied before this call.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}

// Up to max bytes of the object's data from offset at, appended to out:
// the chunk holding at is found through the index, the chunks after it are
// read in order. The byte count appended.
size_t readChunks(sqlite3* db, u64 id, u64 at, size_t max, std::vector<u8>& out)
{
    // The inner SELECT finds the last chunk starting at or before the offset. With chunks of 100
    // and 50 bytes and offset 120 it gives 100, so reading starts at the second chunk and skips
    // the first 20 bytes of it. An object without chunks gives no rows.
    Stmt s(db, "SELECT seq, bytes FROM chunk WHERE object = ?1 AND seq >= "
               " coalesce((SELECT max(seq) FROM chunk WHERE object = ?1 AND seq <= ?2), 0) ORDER BY seq");
    // The offset is capped because a larger value would turn negative as a SQLite integer and
    // select from the first chunk.
    s.i64(1, (sqlite3_int64)id).i64(2, (sqlite3_int64)std::min<u64>(at, INT64_MAX));
    size_t got = 0;
    while (got < max && s.step() == SQLITE_ROW) {
        u64 seq = (u64)s.col64(0);
        size_t from = at > seq ? (size_t)(at - seq) : 0;
        size_t n = s.appendCol(1, out, from, max - got);
        got += n;
        // Moving the offset on makes it equal to the next chunk's seq, so later chunks are read
        // from their first byte.
        at += n;
    }
    return got;
}

void fillData(sqlite3* db, StoredObject& o) { readChunks(db, o.id, 0, SIZE_MAX, o.data); }

} // namespace

// Ids from 1 to INT64_MAX get distinct, nonzero keys, since the multiplication also permutes the
// low 63 bits. Id 1 gives 0x1E3779B97F4A7C15, the constant without its top bit.
u64 svRestoreKey(u64 id)
{
    // Multiplying by an odd constant permutes the 64-bit values; the top bit
    // is cleared so the key stays a positive SQLite integer.
    return (id * 0x9E3779B97F4A7C15ULL) & 0x7FFFFFFFFFFFFFFFULL;
}

// ---- SvStore ----

SvStore::SvStore(const std::string& path)
{
    clock_ = std::make_shared<SvClock>();
    if (path == ":memory:") {
        // SQLite's own in-memory databases let no reader past an open write
        // transaction, so a private one is a WAL file in memory-backed
        // storage where there is such, removed with the store.
        std::error_code ec;
        std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path(ec);
        std::string tmpl = (base / "bvtstandin.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            error_ = std::string("cannot make a private database folder: ") + std::strerror(errno);
            return;
        }
        // Recorded as soon as the folder exists, so the destructor removes it even when a later
        // step here fails.
        privateDir_ = tmpl;
        uri_ = tmpl + "/objects.db";
    } else {
        uri_ = path;
    }
    std::string why;
    sqlite3* db = openConnection(why);
    if (!db) {
        error_ = why;
        return;
    }
    char* msg = nullptr;
    // Large pages for a new database (an existing one keeps its own): an
    // object's data lies in overflow pages, a few per chunk rather than
    // a thousand.
    sqlite3_exec(db, "PRAGMA page_size=65536", nullptr, nullptr, nullptr);
    // The page size has to be set before this line, because a database's page size cannot be
    // changed once it is in WAL mode. WAL lets the reading connection work while a transaction
    // holds the write lock.
    if ((sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &msg) != SQLITE_OK) ||
        sqlite3_exec(db, SCHEMA, nullptr, nullptr, &msg) != SQLITE_OK) {
        error_ = msg ? msg : "cannot create the tables";
        sqlite3_free(msg);
        closeConnection(db);
        return;
    }
    if (!addMissingColumns(db, why)) {
        error_ = "cannot add the new columns: " + why;
        closeConnection(db);
        return;
    }
    // Has to come after SCHEMA, which creates the chunk table that the data is moved into.
    if (!moveDataToChunks(db, why)) {
        error_ = "cannot move the objects' data into chunks: " + why;
        closeConnection(db);
        return;
    }
    db_ = db;
}

// Transactions must be gone by now: each holds a reference to the store and gives its connection
// back to it. The connections are closed before the private folder with their files is removed.
SvStore::~SvStore()
{
    for (sqlite3* db : idle_)
        closeConnection(db);
    closeConnection(db_);
    if (!privateDir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(privateDir_, ec);
    }
}

std::string SvStore::error() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

// Takes over the connection and either keeps it for the next begin() or closes it. Closing one
// that is still inside a transaction makes SQLite roll that transaction back.
void SvStore::release(sqlite3* db)
{
    if (db == nullptr)
        return;
    // Only a connection outside any transaction is kept.
    if (sqlite3_get_autocommit(db) != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.size() < IDLE_CONNECTIONS) {
            idle_.push_back(db);
            return;
        }
    }
    closeConnection(db);
}

// The reason for a failure goes into why rather than error_, since begin() calls this without
// holding the mutex. SQLITE_OPEN_NOMUTEX means SQLite does not guard the connection itself: db_ is
// used under mutex_, and each other connection belongs to one transaction at a time.
sqlite3* SvStore::openConnection(std::string& why) const
{
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(uri_.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It carries the message and
        // still has to be closed.
        why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, BUSY_WAIT_MS);
    // No waits for the disk: the stand-in serves tests, whose stores need
    // not outlive a crash of the machine, and an object's data written
    // once more to the disk at every commit would cost more than the rest.
    sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    sqlite3_extended_result_codes(db, 1);
    // Functions belong to a connection, so each new one needs the registration. The -1 allows any
    // number of arguments, as query() calls it with two and with three.
    sqlite3_create_function(db, "wirematch", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlWireMatch,
                            nullptr, nullptr);
    return db;
}

std::unique_ptr<SvTxn> SvStore::begin()
{
    std::string why;
    sqlite3* db = nullptr;
    if (ok()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reuses the connection given back last, along with its cached statements.
        if (!idle_.empty()) {
            db = idle_.back();
            idle_.pop_back();
        }
    }
    if (ok() && !db)
        db = openConnection(why);
    if (!db) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_.empty())
            error_ = why;
        return nullptr;
    }
    std::unique_ptr<SvTxn> t(new SvTxn(*this, db));
    // When the write lock cannot be had, t is destroyed on return. There is no open transaction to
    // roll back, and its destructor hands the connection back.
    if (!t->begin())
        return nullptr;
    return t;
}

// One text serves all filters; flags among the parameters switch each one off. State 1 wants
// active = 1, state 2 wants active = 0, and other values do not filter. A version inserted at 3
// and expired at 7 is found for the point in time 5 but not for 7, where the version that replaced
// it, inserted at 7, is found instead.
std::vector<StoredObject> SvStore::query(const SvQuery& q) const
{
    std::string sql = std::string("SELECT ") + COLUMNS +
                      " FROM object WHERE archive = ?1 AND fsid = ?2 AND (?3 = 255 OR objtype = ?3)"
                      " AND (?4 = 0 OR (wirematch(?5, hl) AND wirematch(?6, ll)))"
                      " AND wirematch(?7, owner, 1)"
                      " AND (?1 = 0 OR wirematch(?8, description, 1))"
                      " AND (?1 = 1 OR ?9 NOT IN (1, 2) OR active = (?9 = 1))"
                      " AND (?1 = 1 OR ?10 = 0 OR (insdate <= ?11 AND (active = 1 OR expdate > ?11)))"
                      " AND (?1 = 0 OR ?12 = 0 OR (insdate >= ?13 AND insdate <= ?14))"
                      " AND (?1 = 0 OR ?15 = 0 OR (expdate >= ?16 AND expdate <= ?17))"
                      "%EXACT% ORDER BY hl, ll, id";
    // A name pattern without wildcards names one directory: the name index
    // finds its objects without reading every row.
    const bool exactHl = q.byName && q.hl.find_first_of("\x18\x19") == std::string::npos;
    // The pattern is still checked by wirematch, so the added condition changes the speed and not
    // the result. The two forms are separate texts in the statement cache.
    sql.replace(sql.find("%EXACT%"), 7, exactHl ? " AND hl = ?5" : "");
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt s(db_, sql.c_str());
    s.i64(1, q.archive)
        .i64(2, q.fsID)
        .i64(3, q.type)
        .i64(4, q.byName)
        .text(5, q.hl)
        .text(6, q.ll)
        .text(7, q.owner)
        .text(8, q.description)
        .i64(9, q.state)
        .i64(10, !zeroDate(q.pointInTime))
        .blob(11, q.pointInTime, SV_DATE_LEN)
        .i64(12, !zeroDate(q.insHigh))
        .blob(13, q.insLow, SV_DATE_LEN)
        .blob(14, q.insHigh, SV_DATE_LEN)
        .i64(15, !zeroDate(q.expHigh))
        .blob(16, q.expLow, SV_DATE_LEN)
        .blob(17, q.expHigh, SV_DATE_LEN);
    std::vector<StoredObject> out;
    while (s.step() == SQLITE_ROW)
        out.push_back(readRow(s));
    if (q.withData)
        for (StoredObject& o : out)
            fillData(db_, o);
    return out;
}

std::vector<StoredObject> SvStore::objects(bool withData) const
{
    std::string sql = std::string("SELECT ") + COLUMNS + " FROM object ORDER BY id";
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt s(db_, sql.c_str());
    std::vector<StoredObject> out;
    while (s.step() == SQLITE_ROW)
        out.push_back(readRow(s));
    if (withData)
        for (StoredObject& o : out)
            fillData(db_, o);
    return out;
}

// Returns false and leaves out untouched when there is no such row.
bool SvStore::object(u64 id, bool withData, StoredObject& out) const
{
    std::string sql = std::string("SELECT ") + COLUMNS + " FROM object WHERE id = ?1";
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt s(db_, sql.c_str());
    s.i64(1, (sqlite3_int64)id);
    if (s.step() != SQLITE_ROW)
        return false;
    out = readRow(s);
    if (withData)
        fillData(db_, out);
    return true;
}

std::vector<u8> SvStore::data(u64 id) const
{
    std::vector<u8> out;
    // The lock is taken inside readData(), so it must not be held here: the mutex is not
    // recursive.
    readData(id, 0, SIZE_MAX, out);
    return out;
}

size_t SvStore::readData(u64 id, u64 at, size_t max, std::vector<u8>& out) const
{
    out.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    return readChunks(db_, id, at, max, out);
}

// Adds up the chunks actually stored and does not look at the row's size column, which holds what
// the caller gave. An unknown id gives 0.
u64 SvStore::dataSize(u64 id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt s(db_, "SELECT coalesce(sum(length(bytes)), 0) FROM chunk WHERE object = ?1");
    s.i64(1, (sqlite3_int64)id);
    return s.step() == SQLITE_ROW ? (u64)s.col64(0) : 0;
}

std::vector<u32> SvStore::fileSpaces() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt s(db_, "SELECT fsid FROM filespace ORDER BY fsid");
    std::vector<u32> out;
    while (s.step() == SQLITE_ROW)
        out.push_back((u32)s.col64(0));
    return out;
}

// Each DELETE commits by itself. Objects go before the file spaces their rows refer to.
void SvStore::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt(db_, "DELETE FROM chunk").run();
    Stmt(db_, "DELETE FROM object").run();
    Stmt(db_, "DELETE FROM filespace").run();
}

void SvStore::useClock(std::shared_ptr<SvClock> clock)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

SvClock& SvStore::clock() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return *clock_;
}

// Goes through clock(), which locks mutex_, so a method already holding that lock must not call
// this.
void SvStore::date(u8 out[SV_DATE_LEN]) const { clock().nowBytes(out); }

// ---- SvTxn ----

SvTxn::SvTxn(SvStore& store, sqlite3* db) : store_(store), db_(db) {}

// The rollback has to come first, as release() keeps only a connection that is outside a
// transaction. After a successful commit it does nothing.
SvTxn::~SvTxn()
{
    rollback();
    store_.release(db_);
}

bool SvTxn::exec(const char* sql)
{
    Stmt s(db_, sql);
    if (!s.run()) {
        error_ = s.error();
        return false;
    }
    return true;
}

bool SvTxn::begin()
{
    // IMMEDIATE: the write lock is taken now, so two writers never meet
    // halfway through their changes.
    open_ = exec("BEGIN IMMEDIATE");
    return open_;
}

// Returns the new id, or 0 on failure, with the reason in error_. Steps done before a failure stay
// in the open transaction until it is rolled back. The id, active flag and both dates in the
// argument are overwritten.
u64 SvTxn::insert(StoredObject o)
{
    u8 now[SV_DATE_LEN];
    store_.date(now);
    if (!Stmt(db_, "INSERT OR IGNORE INTO filespace(fsid) VALUES (?1)").i64(1, o.fsID).run()) {
        error_ = sqlite3_errmsg(db_);
        return 0;
    }
    if (!o.archive) {
        // A new backup expires the active version of the same name first. Both use the same time,
        // so the old version ends exactly when the new one starts. Archive objects skip this, so
        // several can share a name.
        Stmt d(db_, "UPDATE object SET active = 0, expdate = ?5 WHERE archive = 0 AND active = 1 AND fsid = ?1"
                    " AND objtype = ?2 AND hl = ?3 AND ll = ?4");
        if (!d.i64(1, o.fsID).i64(2, o.type).text(3, o.hl).text(4, o.ll).blob(5, now, SV_DATE_LEN).run()) {
            error_ = d.error();
            return 0;
        }
    }
    // The write lock held since begin() keeps another writer from picking the same number. Once
    // the highest id is deleted it is given out again: with 1, 2 and 3 stored and 3 removed, the
    // next object is 3.
    Stmt next(db_, "SELECT coalesce(max(id), 0) + 1 FROM object");
    if (next.step() != SQLITE_ROW) {
        error_ = next.error();
        return 0;
    }
    u64 id = (u64)next.col64(0);
    o.id = id;
    o.active = true;
    std::memcpy(o.insDate, now, SV_DATE_LEN);
    std::memset(o.expDate, 0, SV_DATE_LEN);
    if (!write(o, false))
        return 0;
    ++inserted_;
    return id;
}

// Stores the row and then the data in o. The restore key is worked out from the id, so the one in
// o is ignored.
bool SvTxn::write(const StoredObject& o, bool replace)
{
    Stmt s(db_, replace ? "INSERT OR REPLACE INTO object(id, archive, active, fsid, objtype, hl, ll, copygroup,"
                          " mgmtclass, owner, description, objinfo, size, flag, restorekey, insdate, expdate,"
                          " mgmtname, volume1, volume2) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,"
                          " ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)"
                        : "INSERT INTO object(id, archive, active, fsid, objtype, hl, ll, copygroup,"
                          " mgmtclass, owner, description, objinfo, size, flag, restorekey, insdate, expdate,"
                          " mgmtname, volume1, volume2) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,"
                          " ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)");
    s.i64(1, (sqlite3_int64)o.id)
        .i64(2, o.archive)
        .i64(3, o.active)
        .i64(4, o.fsID)
        .i64(5, o.type)
        .text(6, o.hl)
        .text(7, o.ll)
        .i64(8, o.copyGroup)
        .i64(9, o.mgmtClass)
        .text(10, o.owner)
        .text(11, o.description)
        .blob(12, o.objInfo.data(), o.objInfo.size())
        .i64(13, (sqlite3_int64)o.size)
        .i64(14, o.flag)
        .i64(15, (sqlite3_int64)svRestoreKey(o.id))
        .blob(16, o.insDate, SV_DATE_LEN)
        .blob(17, o.expDate, SV_DATE_LEN)
        .text(18, o.mgmtName)
        .text(19, o.volume1)
        .text(20, o.volume2);
    if (!s.run()) {
        error_ = s.error();
        return false;
    }
    // Replacing the row leaves its chunks in place, and appendData() would add the new data after
    // the old.
    if (replace && !dropData(o.id))
        return false;
    // Cuts the data into pieces of SV_CHUNK_BYTES, the last one holding the rest: two and a half
    // times that size gives three chunks. Empty data gives none.
    for (size_t at = 0; at < o.data.size(); at += SV_CHUNK_BYTES)
        if (!appendData(o.id, o.data.data() + at, std::min(SV_CHUNK_BYTES, o.data.size() - at)))
            return false;
    return true;
}

bool SvTxn::dropData(u64 id)
{
    Stmt s(db_, "DELETE FROM chunk WHERE object = ?1");
    s.i64(1, (sqlite3_int64)id);
    if (!s.run()) {
        error_ = s.error();
        return false;
    }
    return true;
}

bool SvTxn::appendData(u64 id, const u8* data, size_t n)
{
    // The new chunk starts where the object's last one ends.
    Stmt end(db_, "SELECT (SELECT 1 FROM object WHERE id = ?1),"
                  " coalesce((SELECT seq + length(bytes) FROM chunk WHERE object = ?1 ORDER BY seq DESC LIMIT 1), 0)");
    end.i64(1, (sqlite3_int64)id);
    if (end.step() != SQLITE_ROW) {
        error_ = end.error();
        return false;
    }
    // A missing object gives NULL, which reads as 0. This test comes before the one for n, so
    // appending nothing to an unknown object still fails.
    if (end.col64(0) != 1) {
        error_ = "no object " + std::to_string(id) + " to append data to";
        return false;
    }
    if (n == 0)
        return true;
    // The caller's bytes stay put until the statement has run: SQLite need
    // not copy them first.
    Stmt s(db_, "INSERT INTO chunk(object, seq, bytes) VALUES (?1, ?2, ?3)");
    s.i64(1, (sqlite3_int64)id).i64(2, end.col64(1)).staticBlob(3, data, n);
    if (!s.run()) {
        error_ = s.error();
        return false;
    }
    return true;
}

// Stores the object under its own id with the dates and active flag it brings, replacing a row
// with that id. Unlike insert() it does not expire other versions of the name.
bool SvTxn::put(const StoredObject& o)
{
    // Ids above INT64_MAX would become negative as SQLite integers, and 0 is what insert() returns
    // for failure.
    if (o.id == 0 || o.id > (u64)INT64_MAX) {
        error_ = "object id " + std::to_string(o.id) + " cannot be stored";
        return false;
    }
    if (!Stmt(db_, "INSERT OR IGNORE INTO filespace(fsid) VALUES (?1)").i64(1, o.fsID).run()) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    return write(o, true);
}

namespace {

// Finding no row is a success with changed at 0, so callers must look at both results. On failure
// changed is left as it was, because SQLite's counter would still show an earlier statement.
bool finish(Stmt& s, int& changed, std::string& error)
{
    if (!s.run()) {
        error = s.error();
        return false;
    }
    changed = s.changes();
    return true;
}

} // namespace

// A null pointer leaves its column alone, while a pointer to an empty value clears it. Each pair
// of parameters is a flag and a value, and the CASE uses the value only when the flag is 1.
bool SvTxn::updateArchive(u64 id, const std::string* owner, const std::vector<u8>* objInfo,
                          const std::string* description, int& changed)
{
    Stmt s(db_, "UPDATE object SET owner = CASE WHEN ?2 THEN ?3 ELSE owner END,"
                " objinfo = CASE WHEN ?4 THEN ?5 ELSE objinfo END,"
                " description = CASE WHEN ?6 THEN ?7 ELSE description END WHERE archive = 1 AND id = ?1");
    s.i64(1, (sqlite3_int64)id)
        .i64(2, owner != nullptr)
        .text(3, owner ? *owner : "")
        .i64(4, objInfo != nullptr)
        .blob(5, objInfo ? objInfo->data() : nullptr, objInfo ? objInfo->size() : 0)
        .i64(6, description != nullptr)
        .text(7, description ? *description : "");
    return finish(s, changed, error_);
}

// Changes only the active version of the name, with the same null pointer rule as updateArchive();
// inactive versions keep their owner and objinfo.
bool SvTxn::updateBackup(u32 fsID, u8 type, const std::string& hl, const std::string& ll, const std::string* owner,
                         const std::vector<u8>* objInfo, int& changed)
{
    Stmt s(db_, "UPDATE object SET owner = CASE WHEN ?5 THEN ?6 ELSE owner END,"
                " objinfo = CASE WHEN ?7 THEN ?8 ELSE objinfo END"
                " WHERE archive = 0 AND active = 1 AND fsid = ?1 AND objtype = ?2 AND hl = ?3 AND ll = ?4");
    s.i64(1, fsID)
        .i64(2, type)
        .text(3, hl)
        .text(4, ll)
        .i64(5, owner != nullptr)
        .text(6, owner ? *owner : "")
        .i64(7, objInfo != nullptr)
        .blob(8, objInfo ? objInfo->data() : nullptr, objInfo ? objInfo->size() : 0);
    return finish(s, changed, error_);
}

// Applies to all backup versions of the name, inactive ones included, so changed can be more than
// 1.
bool SvTxn::rebind(u32 fsID, u8 type, const std::string& hl, const std::string& ll, u32 mgmtClass, int& changed)
{
    Stmt s(db_, "UPDATE object SET mgmtclass = ?5"
                " WHERE archive = 0 AND fsid = ?1 AND objtype = ?2 AND hl = ?3 AND ll = ?4");
    s.i64(1, fsID).i64(2, type).text(3, hl).text(4, ll).i64(5, mgmtClass);
    return finish(s, changed, error_);
}

// Moves the inactive versions along with the active one, so versions() finds the whole history
// under the new name.
bool SvTxn::rename(u32 fsID, u8 type, const std::string& hl, const std::string& ll, const std::string& newHl,
                   const std::string& newLl, int& changed)
{
    Stmt s(db_, "UPDATE object SET hl = ?5, ll = ?6"
                " WHERE archive = 0 AND fsid = ?1 AND objtype = ?2 AND hl = ?3 AND ll = ?4");
    s.i64(1, fsID).i64(2, type).text(3, hl).text(4, ll).text(5, newHl).text(6, newLl);
    return finish(s, changed, error_);
}

// Expires the active version without a successor. The row and its data stay and can still be found
// as an inactive version.
bool SvTxn::deactivate(u32 fsID, u8 type, const std::string& hl, const std::string& ll, int& changed)
{
    u8 now[SV_DATE_LEN];
    store_.date(now);
    Stmt s(db_, "UPDATE object SET active = 0, expdate = ?5"
                " WHERE archive = 0 AND active = 1 AND fsid = ?1 AND objtype = ?2 AND hl = ?3 AND ll = ?4");
    s.i64(1, fsID).i64(2, type).text(3, hl).text(4, ll).blob(5, now, SV_DATE_LEN);
    return finish(s, changed, error_);
}

bool SvTxn::removeArchive(u64 id, int& changed)
{
    // The archive test is part of the statement, so the id of a backup object removes nothing and
    // gives changed 0.
    return removeRow("DELETE FROM object WHERE archive = 1 AND id = ?1", id, changed);
}

// Lists active and inactive versions in id order, which for ids given out by insert() puts a
// higher number after a lower one. The objects' data is left empty.
std::vector<StoredObject> SvTxn::versions(u32 fsID, u8 type, const std::string& hl, const std::string& ll)
{
    std::string sql = std::string("SELECT ") + COLUMNS +
                      " FROM object WHERE archive = 0 AND fsid = ?1 AND objtype = ?2 AND hl = ?3 AND ll = ?4"
                      " ORDER BY id";
    Stmt st(db_, sql.c_str());
    st.i64(1, fsID).i64(2, type).text(3, hl).text(4, ll);
    std::vector<StoredObject> out;
    while (st.step() == SQLITE_ROW)
        out.push_back(readRow(st));
    return out;
}

bool SvTxn::remove(u64 id, int& changed)
{
    return removeRow("DELETE FROM object WHERE id = ?1", id, changed);
}

bool SvTxn::removeRow(const char* sql, u64 id, int& changed)
{
    Stmt st(db_, sql);
    st.i64(1, (sqlite3_int64)id);
    if (!finish(st, changed, error_))
        return false;
    // Chunks are dropped only when a row was deleted. Without that test, removeArchive() called
    // with a backup object's id would keep the row but wipe its data. Chunks left behind would
    // become the start of the data of a later object given the same id.
    return changed == 0 || dropData(id);
}

bool SvTxn::commit()
{
    if (!open_)
        return false;
    if (!exec("COMMIT")) {
        // A failed COMMIT can leave the transaction open, so it is undone at once. error_ keeps
        // the reason for the failed commit.
        rollback();
        return false;
    }
    open_ = false;
    return true;
}

void SvTxn::rollback()
{
    // Runs the statement directly and not through exec(), so an earlier message in error_ is not
    // overwritten. Clearing open_ makes repeated calls harmless and makes a later commit() return
    // false.
    if (open_ && db_)
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    open_ = false;
}

} // namespace standin
