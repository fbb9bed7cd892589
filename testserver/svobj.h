// The stand-in's archive and backup objects: the object verbs change the
// SQLite object store (ArchIns, BackIns, ArchUpd, BackUpd, BackRebind,
// BackRename, ArchDel, BackDel) and the query verbs list (ArchQry, BackQry,
// BackActiveQry, ArchDescQry), each answered with its reply verbs and a
// closing EndTxn. Every update must arrive inside an open transaction
// (testserver/svtxn.h); a query ends the transaction it opened.
//
// The data verbs Data (7) and ExtendedData (256) that follow an ArchIns or
// BackIns carry that object's data: the bytes behind each header are
// appended, in order, to the object's data in the same transaction, so they
// commit or roll back with the insert. The object takes data until the
// connection sends a verb other than a data verb or Confirm (which a client
// sends to keep the session alive during a long object, answered as
// testserver/svtxn.h scripts it). A data verb with no object taking data
// ends the connection as malformed. The data is gathered a few MiB at a time
// before it is appended to the store as one chunk; an object may hold any
// number of bytes.
//
// The management-class name kept with an inserted object is that of the
// class of its id in the policy set of the node the file space belongs to
// (testserver/svfs.h; the connection's node when none has it), empty when
// the configuration names no such class.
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
