// The no-query restore: one NoQueryRestore request makes the server select
// the backup versions and stream them, object after object, until
// EndNoQueryRestore; this module reads the stream, decides per object where
// it goes (beneath the run's base only) and whether it is written, and hands
// the data to the restore writer (engine/restcore.h). An interrupted stream
// is requested again with the restart flag after the session was reopened;
// the objects this run already completed are skipped by name wherever the
// server resumes, and the interrupted one is written again.
//
// Loops are bounded: passes that repeat on a reopened session or after the
// server's refusal to restart stop after NQR_MAX_IDLE_PASSES in a row in
// which no object completed, with the last rc.
#pragma once

#include "engine/restcore.h"
#include "engine/restmisc.h"
#include "protocol/attrnet.h"
#include "runtime/bvttypes.h"

struct CuRestVerb;

constexpr int NQR_MAX_IDLE_PASSES = 5;
constexpr int RC_CANNOT_RESTART = 37;
constexpr int RC_NOTHING_TO_RESTORE = 2;
constexpr int RC_DATA_UNAVAILABLE = 14;
// Message printed instead of event 9 after a directories-only run.
constexpr u32 MSG_NQR_NO_INSERTS = 1095;
// Logged: an unknown attribute record (file space, names), a verb that does
// not belong in the stream (its code), a hard link not made (rc, names).
constexpr u32 MSG_NQR_UNKNOWN_RECORD = 22204;
constexpr u32 MSG_NQR_UNEXPECTED_VERB = 22211;
constexpr u32 MSG_NQR_LINK_FAILED = 22223;

// 0; 101 stopped; 2 nothing to restore; 37 the restore cannot be restarted;
// a negative rc or 500 for a session lost for good; else the failure.
int nqrNoQryRestore(RestoreObj* obj, RestSpec* spec);

// One pass over the server's stream. restartPoint (RD_RESTART_SIZE bytes)
// carries the object being restored across passes.
int RestoreFiles(RestoreObj* obj, RestSpec* spec, char* restartPoint, u32 reconnected);

int ProcessInsNormVerb(RestoreObj* obj, RestSpec* spec, RestData* data, const CuRestVerb* v);
int ProcessEndObjDataVerb(RestoreObj* obj, RestSpec* spec, RestData* data, u8 status);
int HandleMediaWaitCallBack(RestoreObj* obj, RestSpec* spec, RestData* data, const CuRestVerb* v);
// 0 to go on with the next object, else the rc that ends the pass; an
// object's failure not yet reported is reported here with event 4.
int HandleMapRestoreRC(RestoreObj* obj, RestData* data, int rc);

// The target of a server name under the specification's mapping, or null.
FileSpec* SetDestination(const RestSpec* spec, const char* hl, const char* ll);

int buildOptionsInfo(RestoreObj* obj, RestSpec* spec, RestartOptionsBlock* block);
int InitOptionsInfo(RestoreObj* obj, RestSpec* spec, OptionsInfo* out, u8 restoreOption2);
