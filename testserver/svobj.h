// The stand-in's archive and backup objects: a small in-memory store that
// the object verbs change (ArchIns, BackIns, ArchUpd, BackUpd, BackRebind,
// BackRename, ArchDel, BackDel) and the query verbs list (ArchQry, BackQry,
// BackActiveQry, ArchDescQry), each answered with its reply verbs and a
// closing EndTxn. Every update must arrive inside an open transaction
// (testserver/svtxn.h); a query ends the transaction it opened.
//
// Names are kept as they travel: the high-level field with the separator at
// its end and the low-level field behind it. Wildcards of query patterns are
// the wire bytes 0x18 (any run) and 0x19 (any one character). The server
// assumes the ASCII code set. Verbs are read with the stand-in's own reader
// (testserver/svverb.h); a malformed one ends the connection.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runtime/bvttypes.h"

namespace standin {

class StandIn;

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
    std::vector<u8> objInfo; // the attribute record as sent
    u64 size = 0;
    u8 flag = 0;
};

// Thread-safe: the connection threads change it while a test reads it.
class ObjStore {
public:
    std::vector<StoredObject> objects() const;
    void clear();

    // Used by the handlers.
    u64 add(StoredObject obj); // a new backup replaces (deactivates) the active one of its name
    template <typename Fn> void forEach(Fn fn)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (StoredObject& o : objects_)
            fn(o);
    }
    bool removeArchive(u64 id);

private:
    mutable std::mutex mutex_;
    std::vector<StoredObject> objects_;
    u64 nextId_ = 1;
};

// The store of the server's object handlers (installed by the constructor).
ObjStore& objStore(StandIn& server);

// The insert date the stand-in gives every version.
extern const u8 STORE_INSERT_DATE[7];

} // namespace standin
