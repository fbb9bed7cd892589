// The stand-in's built-in configuration, its generated node password, the
// file spaces kept across runs and the read-only store listing.
#include "testserver/svdefault.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "testserver/standin.h"
#include "testserver/svfs.h"

namespace standin {

namespace {

// Function-map bits the default server offers (bit 0 is the high bit of
// the first byte).
constexpr unsigned DEFAULT_FUNC_BITS[] = {6, 9, 12};

// Both loading and saving run this first, so a database that has never held file spaces gains an
// empty table instead of an error. The names are BLOBs because they are bytes and not necessarily
// valid text, and fsid as primary key allows one row per file space ID.
const char* const FS_SCHEMA = "CREATE TABLE IF NOT EXISTS standin_filespace("
                              " fsid INTEGER PRIMARY KEY, node BLOB NOT NULL, name BLOB NOT NULL,"
                              " type BLOB NOT NULL, delimiter INTEGER NOT NULL);";

std::string blobText(sqlite3_stmt* st, int column)
{
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both become an
    // empty string. The length comes from the byte count, which keeps zero bytes inside a name.
    const void* p = sqlite3_column_blob(st, column);
    int n = sqlite3_column_bytes(st, column);
    return p != nullptr && n > 0 ? std::string(static_cast<const char*>(p), (size_t)n) : std::string();
}

// Draws one random byte per character and maps it into the 36-character alphabet. out is changed
// only on success.
bool generatePassword(std::string& out)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char raw[SV_GENERATED_PASSWORD_LENGTH];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from where it stopped until raw is full.
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += (size_t)n;
    }
    out.clear();
    // The terminating zero of alphabet counts in sizeof, hence the minus one: the modulus is 36,
    // and a byte of 100 gives index 28, the character '2'.
    for (unsigned char c : raw)
        out += alphabet[c % (sizeof alphabet - 1)]; // 256 % 36 leaves a slight bias; a test server's password
    return true;
}

// Reads the node line of the node file; false when it has none.
bool readNodeFile(const std::string& path, std::string& name, std::string& password)
{
    // The first line with the keyword and two further words wins. Comment lines and a node line
    // without a password are passed over, and since words end at white space, neither name nor
    // password can contain any.
    std::ifstream in(path);
    std::string keyword, line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        if (words >> keyword && keyword == "node" && words >> name >> password)
            return true;
    }
    return false;
}

// Writes the node line to a new file of mode 0600; an existing entry of
// that name (a symbolic link among them) is refused.
bool writeNodeFile(const std::string& path, const std::string& name, const std::string& password,
                   std::string& error)
{
    // O_EXCL makes the call fail if the name exists in any form, so a password already on disk is
    // never overwritten. The mode is given at creation, which leaves no moment when others could
    // open the file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create the node file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text = "# The stand-in's node and its password; keep this file private.\nnode " + name + " " +
                       password + "\n";
    // One write has to take the whole text; a short count is treated as a failure.
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    // The call stands before "&& ok" here and in the next line so that it runs even after an
    // earlier failure. Otherwise a failed write would skip the close and leak the descriptor.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok)
        error = "cannot write the node file " + path;
    return ok;
}

// The class name and ID must agree with defaultClass and defaultId of the policy set that
// defaultConfig builds around it.
SvMgmtClass defaultClass()
{
    SvMgmtClass mc;
    mc.name = "STANDARD";
    mc.id = 1;
    mc.description = "Default management class";
    mc.hasBackup = true;
    mc.backup.name = "STANDARD";
    mc.backup.id = 11;
    mc.backup.destination = "BACKUPPOOL";
    mc.hasArchive = true;
    mc.archive.name = "STANDARD";
    mc.archive.id = 12;
    mc.archive.destination = "ARCHIVEPOOL";
    return mc;
}

// SQLite opens a temporary database for an empty name and a memory one for ":memory:". Neither
// outlives its connection, so there is nothing to load from or save to.
bool isMemory(const std::string& database) { return database.empty() || database == ":memory:"; }

// Closes the connection on every return path. A statement prepared on it has to be finalized
// before the Db goes out of scope, because sqlite3_close refuses while one is open.
struct Db {
    sqlite3* db = nullptr;
    ~Db()
    {
        if (db != nullptr)
            sqlite3_close(db);
    }
};

bool openDb(const std::string& path, int flags, Db& d, std::string& error)
{
    // SQLite usually hands back a handle even when opening fails. The error text is read from it,
    // and the caller's Db closes it; only when memory ran out is it null.
    if (sqlite3_open_v2(path.c_str(), &d.db, flags, nullptr) != SQLITE_OK) {
        error = "cannot open " + path + ": " + (d.db != nullptr ? sqlite3_errmsg(d.db) : "no memory");
        return false;
    }
    // Waits up to five seconds for another process's lock before a statement fails as busy.
    sqlite3_busy_timeout(d.db, 5000);
    return true;
}

} // namespace

bool defaultDatabasePath(const std::string& dbPath, bool create, std::string& out, std::string& error)
{
    // A path given by the caller is used as it stands: no folder is made or checked for it, even
    // with create set.
    if (!dbPath.empty()) {
        out = dbPath;
        return true;
    }
    out = std::string("./") + SV_DEFAULT_DATA_DIR + "/" + SV_DEFAULT_DB_NAME;
    if (!create)
        return true;
    // An existing entry is accepted here whatever it is; the check below decides whether it will
    // do.
    if (mkdir(SV_DEFAULT_DATA_DIR, 0700) != 0 && errno != EEXIST) {
        error = std::string("cannot make the folder ") + SV_DEFAULT_DATA_DIR + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link fails the directory test even if it points
    // to a folder. The owner must be the effective user, since the node password is stored in this
    // folder.
    if (lstat(SV_DEFAULT_DATA_DIR, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        error = std::string(SV_DEFAULT_DATA_DIR) + " is not a folder of this user";
        return false;
    }
    return true;
}

std::string nodeFilePath(const std::string& database) { return database + ".node"; }

bool defaultConfig(StandInConfig& config, const std::string& database, std::string& error)
{
    // The built-in name holds only for a newly made node file; an existing file supplies both name
    // and password, so later starts keep the same credentials.
    std::string name = SV_DEFAULT_NODE, password;
    std::string nodeFile = nodeFilePath(database);
    std::string fileNode;
    if (readNodeFile(nodeFile, fileNode, password)) {
        name = fileNode;
    } else {
        // A file that exists without a usable node line is an error and is not replaced, so a
        // damaged or half-edited file stays for its owner to repair.
        if (access(nodeFile.c_str(), F_OK) == 0) {
            error = "the node file " + nodeFile + " holds no node line";
            return false;
        }
        if (!generatePassword(password)) {
            error = "no random bytes for the node password";
            return false;
        }
        if (!writeNodeFile(nodeFile, name, password, error))
            return false;
    }
    config.port = SV_DEFAULT_PORT;
    config.database = database;
    config.authentication = 1;
    config.nodes = {NodeEntry{name, password, false, false, ""}};
    // Bit 0 is 0x80 of byte 0, so bit 6 sets 0x02 in byte 0, while bits 9 and 12 set 0x40 and 0x08
    // in byte 1. The bits are ORed in, which keeps those already set in config.
    for (unsigned bit : DEFAULT_FUNC_BITS)
        config.funcMap[bit / 8] |= (u8)(0x80 >> (bit % 8));
    SvPolicySet set;
    set.node = name;
    set.defaultClass = "STANDARD";
    set.defaultId = 1;
    set.classes = {defaultClass()};
    config.policySets = {set};
    return true;
}

bool loadFileSpaces(StandIn& server, const StandInConfig& config, std::string& error)
{
    if (isMemory(config.database))
        return true;
    Db d;
    if (!openDb(config.database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, d, error))
        return false;
    if (sqlite3_exec(d.db, FS_SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(d.db);
        return false;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(d.db, "SELECT fsid, node, name, type, delimiter FROM standin_filespace ORDER BY fsid", -1,
                           &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(d.db);
        return false;
    }
    // Rows are added in fsid order, each with the ID it was saved under, because the stored
    // objects refer to their file space by that number.
    FsScript& fs = fsScript(server);
    while (sqlite3_step(st) == SQLITE_ROW) {
        SvFileSpace space;
        space.fsID = (u32)sqlite3_column_int64(st, 0);
        space.name = blobText(st, 2);
        space.type = blobText(st, 3);
        space.delimiter = (u8)sqlite3_column_int(st, 4);
        std::string node = blobText(st, 1);
        // A file space the server already has under this node and name takes precedence over the
        // saved row.
        if (fs.fileSpace(node, space.name))
            continue;
        fs.addFileSpace(node, space);
    }
    sqlite3_finalize(st);
    return true;
}

bool saveFileSpaces(StandIn& server, const StandInConfig& config, std::string& error)
{
    if (isMemory(config.database))
        return true;
    Db d;
    if (!openDb(config.database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, d, error))
        return false;
    // The table is emptied and refilled in one transaction, so a failure keeps the previous
    // contents. IMMEDIATE takes the write lock at once instead of at the first change. On an early
    // return, closing the connection rolls the open transaction back.
    if (sqlite3_exec(d.db, FS_SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(d.db, "BEGIN IMMEDIATE; DELETE FROM standin_filespace;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(d.db);
        return false;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(d.db, "INSERT OR REPLACE INTO standin_filespace VALUES (?, ?, ?, ?, ?)", -1, &st,
                           nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(d.db);
        return false;
    }
    bool ok = true;
    for (const NodeEntry& node : config.nodes) {
        // Only nodes in config are asked for their file spaces, so rows of a node that has left
        // the configuration are gone after the commit.
        for (const SvFileSpace& space : fsScript(server).fileSpaces(node.name)) {
            sqlite3_bind_int64(st, 1, space.fsID);
            // An empty std::string still has a non-null data pointer and is stored as a
            // zero-length blob; a null pointer would bind NULL and violate the NOT NULL columns.
            sqlite3_bind_blob(st, 2, node.name.data(), (int)node.name.size(), SQLITE_TRANSIENT);
            sqlite3_bind_blob(st, 3, space.name.data(), (int)space.name.size(), SQLITE_TRANSIENT);
            sqlite3_bind_blob(st, 4, space.type.data(), (int)space.type.size(), SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 5, space.delimiter);
            // The step stands first so that each row is tried even after a failure; one failed row
            // is enough to prevent the commit below.
            ok = sqlite3_step(st) == SQLITE_DONE && ok;
            sqlite3_reset(st);
        }
    }
    sqlite3_finalize(st);
    if (!ok || sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(d.db);
        sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}

int listStore(const std::string& database, FILE* out, FILE* err)
{
    Db d;
    std::string error;
    struct stat st;
    // Checked before opening so that a missing store gets its own message instead of SQLite's
    // general one.
    if (stat(database.c_str(), &st) != 0) {
        std::fprintf(err, "bvtstandin: no store at %s\n", database.c_str());
        return 1;
    }
    if (!openDb(database, SQLITE_OPEN_READONLY, d, error)) {
        std::fprintf(err, "bvtstandin: %s\n", error.c_str());
        return 1;
    }
    // The query succeeds on an empty table and fails when the table does not exist, so its result
    // tells whether the name can be used in the SQL below. A database never saved by
    // saveFileSpaces may lack this table.
    bool haveNames = sqlite3_exec(d.db, "SELECT 1 FROM standin_filespace LIMIT 1", nullptr, nullptr, nullptr) ==
                     SQLITE_OK;
    // Without a chunk table the size column of the object stands in for the sum of the chunk
    // lengths.
    bool haveChunks = sqlite3_exec(d.db, "SELECT 1 FROM chunk LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
    // The bytes the store holds for the object (its data verbs' payloads).
    std::string sql = std::string("SELECT o.fsid, o.hl, o.ll, o.archive, o.active, ") +
                      (haveChunks ? "(SELECT COALESCE(SUM(LENGTH(c.bytes)), 0) FROM chunk c WHERE c.object = o.id)"
                                  : "o.size") +
                      ", o.insdate";
    // The left join keeps objects whose file space has no saved row. Both forms yield two last
    // columns, so the column numbers read below stay the same: 5 is the byte count, 6 the date, 7
    // the node and 8 the file space name.
    sql += haveNames ? ", f.node, f.name FROM object o LEFT JOIN standin_filespace f ON f.fsid = o.fsid"
                     : ", NULL, NULL FROM object o";
    sql += " ORDER BY o.fsid, o.hl, o.ll, o.id";
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(d.db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
        std::fprintf(err, "bvtstandin: cannot read %s: %s\n", database.c_str(), sqlite3_errmsg(d.db));
        return 1;
    }
    std::fprintf(out, "%-10s %-16s %-40s %-8s %14s  %s\n", "Node", "File space", "Name", "State", "Stored bytes",
                 "Inserted");
    unsigned long count = 0;
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
        std::string fsName = blobText(q, 8);
        // A file space without a saved name is shown by its number, for example "#3".
        if (fsName.empty())
            fsName = "#" + std::to_string(sqlite3_column_int64(q, 0));
        std::string node = blobText(q, 7);
        if (node.empty())
            node = "?";
        std::string name = blobText(q, 1) + blobText(q, 2);
        // The archive flag is tested first, so an archive copy says "archive" whatever its active
        // column holds.
        const char* state = sqlite3_column_int(q, 3) != 0 ? "archive" : sqlite3_column_int(q, 4) != 0 ? "active"
                                                                                                        : "inactive";
        std::string date = blobText(q, 6);
        char when[32] = "-";
        // The year is two bytes, high byte first, and the other parts one byte each: 0x07 0xE8
        // gives 2024. A date of another length is shown as "-", so no byte beyond the blob is
        // read.
        if (date.size() == SV_DATE_LEN) {
            const auto* b = reinterpret_cast<const unsigned char*>(date.data());
            std::snprintf(when, sizeof when, "%04u-%02u-%02u %02u:%02u:%02u", (unsigned)(b[0] << 8 | b[1]), b[2],
                          b[3], b[4], b[5], b[6]);
        }
        std::fprintf(out, "%-10s %-16s %-40s %-8s %14lld  %s\n", node.c_str(), fsName.c_str(), name.c_str(), state,
                     (long long)sqlite3_column_int64(q, 5), when);
        ++count;
    }
    sqlite3_finalize(q);
    // The loop ends on anything but a row, and only SQLITE_DONE means the listing is complete.
    // After an error the rows already printed stay on out, but no total follows.
    if (rc != SQLITE_DONE) {
        std::fprintf(err, "bvtstandin: cannot read %s: %s\n", database.c_str(), sqlite3_errmsg(d.db));
        return 1;
    }
    std::fprintf(out, "%lu stored version%s\n", count, count == 1 ? "" : "s");
    return 0;
}

} // namespace standin
