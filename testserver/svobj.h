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
// Versions follow the backup copy group of their class in the node's policy
// set (values 4040 to 4070; SV_NO_LIMIT, 10000, is no limit), on the
// server's clock (testserver/svclock.h): a BackIns deactivates the name's
// active version; at the commit of a transaction, each name it changed keeps
// at most 4040 versions while it has an active one (the active one
// counted), at most 4050 once it has none, the oldest going first. An
// inactive version goes once 4060 days have passed since its deactivation,
// the newest version of a name without an active one after 4070 days; these
// are checked at each commit (for the names it changed) and whenever the
// clock moves (for every name). Archive copies never replace one another,
// keep their description and go 4080 days after their insert (checked when
// the clock moves). A class the set does not know, or without a backup
// (archive) group, sets no limit.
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

// Reasons of the object handlers' refusals, the vote of the answer to the
// client's EndTxn (the transaction is rolled back):
//  - SV_REASON_NO_ACTIVE_VERSION: BackUpd, BackRebind or BackDel of a name
//    that has no active version;
//  - SV_REASON_NO_SUCH_CLASS: an insert whose management class is not in the
//    policy set of the file space's node, or whose copy group is not that
//    class's backup (BackIns) or archive (ArchIns) group; a BackRebind to a
//    class the set lacks. A node without a policy set is not checked.
constexpr u8 SV_REASON_NO_ACTIVE_VERSION = 2;
constexpr u8 SV_REASON_NO_SUCH_CLASS = 8;

} // namespace standin
