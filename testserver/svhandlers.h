// Installers of the stand-in's verb handlers, one per protocol area. The
// StandIn constructor calls every installer listed here; a new area of verbs
// adds its installer here and in that constructor, never in the dispatch loop.
#pragma once

#include <vector>

#include "runtime/bvttypes.h"

namespace standin {

class StandIn;
struct SvPolicySet;

// Ping (echoed), SignOff (ends the connection) and the summary of EndTxn.
void installBaseHandlers(StandIn& server);
// BeginTxn, BeginTxnEnhanced, EndTxn, Confirm and the client's replies inside
// server streams; scripted through testserver/svtxn.h.
void installTxnHandlers(StandIn& server);
// The archive and backup object verbs, the data verbs that follow an insert,
// Confirm and the queries over the server's object store
// (testserver/svobj.h); needs the transaction handlers installed first.
void installObjHandlers(StandIn& server);
// PSQry: the node's policy set from the configuration as one PSQryResp and a
// committing EndTxn, or EndTxn abort reason 2 for a node without a set.
void installPolicyHandlers(StandIn& server);
// ObjRtrv, NoQueryRestore, VB_RestoreQry, CancelRestore and the client's
// answers inside restore streams, served from the server's object store as
// testserver/svrestore.h describes. Installed after the transaction and
// object handlers, whose checks of the answers it takes over.
void installRestoreHandlers(StandIn& server);
// The item stream of a policy set as PSQryResp carries it (for tests that
// build replies of their own).
std::vector<u8> encodePolicyItems(const SvPolicySet& set);
// OptQry answered from the scripted option sets and EventLog stored;
// scripted and read through testserver/svoptset.h. Needs the transaction
// handlers (OptQry follows a BeginTxn).
void installOptSetHandlers(StandIn& server);
// FSQry, FSAdd, FSUpd, FSDel, AuthDef, AuthQry and AuthDel over the file
// spaces and access rules of testserver/svfs.h. Needs the transaction
// handlers (installed before it).
void installFsHandlers(StandIn& server);

// Identify, SignOn, SignOnEnhanced, the SignOnAuth exchange checked on the
// server's side, VerUpd and OpenReg (testserver/svsignon.cpp); needs the
// transaction and option-set handlers installed first.
void installSignOnHandlers(StandIn& server);

// CSQryPending, CSStartOp, CSResults and CSQrySchedules over the schedules of
// testserver/svsched.h. Needs the transaction handlers (CSQrySchedules
// follows a BeginTxn).
void installSchedHandlers(StandIn& server);

// AdmCmd from administrative sessions, the console and mount streams
// (testserver/svadmin.h).
void installAdminHandlers(StandIn& server);

// The fault plan's verb hooks (testserver/svfault.h): counted drops, the
// transaction after ConfirmResp 2 and EndTxn answers tied to an object.
// Installed last; needs the transaction handlers.
void installFaultHooks(StandIn& server);

} // namespace standin
