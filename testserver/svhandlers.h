// Installers of the stand-in's verb handlers, one per protocol area. The
// StandIn constructor calls every installer listed here; a new area of verbs
// adds its installer here and in that constructor, never in the dispatch loop.
#pragma once

namespace standin {

class StandIn;

// Ping (echoed), SignOff (ends the connection) and the summary of EndTxn.
void installBaseHandlers(StandIn& server);
// BeginTxn, BeginTxnEnhanced, EndTxn, Confirm and the client's replies inside
// server streams; scripted through testserver/svtxn.h.
void installTxnHandlers(StandIn& server);
// FSQry, FSAdd, FSUpd, FSDel, AuthDef, AuthQry and AuthDel over the file
// spaces and access rules of testserver/svfs.h. Needs the transaction
// handlers (installed before it).
void installFsHandlers(StandIn& server);

} // namespace standin
