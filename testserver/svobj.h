// The stand-in's archive and backup objects: the object verbs change the
// SQLite object store (ArchIns, BackIns, ArchUpd, BackUpd, BackRebind,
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

#include "runtime/bvttypes.h"
#include "testserver/svstore.h"

namespace standin {

class StandIn;

// The store is SQLite (testserver/svstore.h), at the configured database
// path; updates go into the SQLite transaction of the connection's server
// transaction, which EndTxn commits (on a committing answer) or rolls back.
using ObjStore = SvStore;

// The store of the server's object handlers (installed by the constructor).
ObjStore& objStore(StandIn& server);

// The insert date the stand-in gives every version unless a test sets
// another one (SvStore::setDate).
extern const u8 STORE_INSERT_DATE[SV_DATE_LEN];

} // namespace standin
