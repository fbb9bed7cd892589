// Queries of the programming interface: bvtBeginQuery sends one of the four
// server queries (archive, backup, active backup, file space) or prepares
// the class query over the session's policy set, bvtGetNextQObj hands the
// caller one reply record per call, bvtEndQuery ends the query and reads
// what the server still sends. Also the library's own readers of the reply
// verbs, which fill the interface's records (the query reply records of the
// public header) rather than the command-line client's attribute block.
//
// The reply readers refuse, never cut: a name, owner, description, object
// information or file-space text longer than its field is 136 for that
// reply, and the next call reads the next reply. A reply stream ends only at
// the server's EndTxn or a failed receive; after that every bvtGetNextQObj
// gives 121 without reading.
#pragma once

#include "api/apihandle.h"
#include "runtime/bvttypes.h"
#include "runtime/date.h"

struct FileSpec;
struct SessionObject;

// ---- Return codes of this family ----
constexpr int API_RC_NO_DATABLK = 2001;
constexpr int API_RC_NO_BUFFER = BVT_RC_NO_BUFFER;
constexpr int API_RC_BAD_QUERY_TYPE = 2090;
constexpr int API_RC_BAD_STATE_FILTER = 2024;
constexpr int API_RC_BUFFER_TOO_SMALL = BVT_RC_BUFFER_TOO_SMALL;
constexpr int API_RC_MC_NOT_FOUND = BVT_RC_MC_NOT_FOUND;
constexpr int API_RC_FS_NOT_IN_TABLE = 124;
constexpr int API_RC_ONE_RECORD = BVT_RC_MORE_DATA; // 2200: a record delivered
constexpr size_t API_MC_QUERY_MAX = 30;              // class name of a query

// The per-handle query state (SessionBlock::queryInfo).
struct QueryInfo {
    u32 type;          // BVT_QUERY_* of the open query
    void* context;     // active backup: ActiveQueryContext; class: ClassQueryContext
    u32 streamEnded;   // 1 once the server's stream ended (EndTxn read or a receive failed)
    FileSpec* spec;    // of the current archive or backup query
    struct ApiObjReply* reply; // the reader's work record, made at the first reply, kept with the handle
};

// One object reply as the interface's readers give it.
struct ApiObjReply {
    u8 code;
    u32 fsID;
    char hl[BVT_HL_SIZE];
    char ll[BVT_LL_SIZE];
    char owner[BVT_OWNER_SIZE];
    char descr[BVT_DESCR_SIZE];
    u8 objType;
    u64 objId;
    u8 state;
    u8 media;
    u32 restoreOrder[5];
    nfDate insDate;
    nfDate secondDate; // expiration (archive) or deactivation (backup)
    u32 mgmtClass;
    u32 copyGroup;
    u16 objInfoLen;
    u8 objInfo[BVT_OBJINFO_SIZE];
    u64 sizeEstimate;
};

// One file-space reply.
struct ApiFsReply {
    char name[BVT_FS_SIZE];
    u32 fsID;
    char type[BVT_FSTYPE_SIZE];
    u16 infoLen;
    u8 info[BVT_FSINFO_SIZE + 12]; // the library's 12-byte header may lead
    u64 occupancy;
    u64 capacity;
    nfDate backStart;
    nfDate backComplete;
};

// ---- Readers (one verb each) ----
// 0 one reply; 121 the server's committing EndTxn; the server's reason of an
// aborting EndTxn (136 for reason 0); 122 object information of an unknown
// form; 136 another verb or a reply refused; the receive rc. *ended is set
// to 1 when the stream ended (EndTxn or a failed receive), else 0.
int apicuGetObjQryResp(SessionObject* sess, bool archive, ApiObjReply* out, u32* ended);
int apicuGetFSQryResp(SessionObject* sess, ApiFsReply* out, u32* ended);

// Decoders of one verb (no session), for the readers and the fuzz target.
// verb holds verbLen bytes. An EndTxn is not decoded here: 136.
int apiDecodeObjQryResp(const u8* verb, size_t verbLen, bool archive, u8 serverCodeSet, ApiObjReply* out);
int apiDecodeFSQryResp(const u8* verb, size_t verbLen, u8 serverCodeSet, ApiFsReply* out);
// The object information of an interface object's NetAttrib (recordLen
// bytes available): 0, 122 for another form, 136 when its length is over
// 255 or runs past the bytes available.
int ApiNetToAttrib(const u8* record, size_t recordLen, u16* infoLen, u8* info, u64* sizeEstimate);
// The end of a reply stream at the EndTxn in buf: 121, the reason, 136.
int apiEndOfReplies(const u8* buf, u32 bufLen, const char* caller);

void apiFreeQueryInfo(QueryInfo* q);
// Registers the family releasers with the handle registry (idempotent).
void apiQryRegister();
