// Installers of the stand-in's verb handlers, one per protocol area. The
// StandIn constructor calls every installer listed here; a new area of verbs
// adds its installer here and in that constructor, never in the dispatch loop.
#pragma once

namespace standin {

class StandIn;

// Ping (echoed), SignOff (ends the connection) and the summary of EndTxn.
void installBaseHandlers(StandIn& server);

// Identify, SignOn, SignOnEnhanced, the SignOnAuth exchange checked on the
// server's side, BeginTxn and EndTxn, VerUpd and OpenReg (testserver/svsignon.cpp).
void installSignOnHandlers(StandIn& server);

} // namespace standin
