// The verb-code table of the protocol with its names for traces, the state
// names and the session's state-transition table.
#include <algorithm>

#include "protocol/session.h"

// Rows must stay in strictly ascending code order, because SessVerbType finds them by binary
// search; a row out of place can make lookups miss it or its neighbours. A code without a row is
// simply left out and reads as unknown. The last row, 256, does not fit the one-byte verbCode of a
// VerbHeader, so it can only come from the wider type of an extended header.
const SessVerbName sessVerbNames[] = {
    {3, "AuthDel"},
    {4, "AuthQry"},
    {7, "Data"},
    {9, "Confirm"},
    {10, "ConfirmResp"},
    {13, "ArchQryResp"},
    {14, "BackQryResp"},
    {15, "ArchDescQryResp"},
    {17, "AuthResult"},
    {18, "BeginTxn"},
    {19, "EndTxn"},
    {20, "SignOff"},
    {22, "SignOnAuth"},
    {24, "Ping"},
    {26, "SignOn"},
    {27, "SignOnEnhanced"},
    {28, "SignOnResp"},
    {29, "Identify"},
    {30, "IdentifyResp"},
    {31, "SignOnEResp"},
    {32, "CSQryPending"},
    {33, "CSQryPendResp"},
    {34, "CSStartOp"},
    {35, "CSResults"},
    {36, "CSQrySchedules"},
    {37, "CSQrySchedResp"},
    {39, "SignOnAsAdmin"},
    {40, "SignOnAsAdminResp"},
    {48, "MigrIns"},
    {49, "MigrUpd"},
    {50, "MigrRebind"},
    {51, "MigrDel"},
    {52, "MigrQryAll"},
    {53, "MigrQryItem"},
    {54, "MigrQryResp"},
    {55, "MigrRtrv"},
    {56, "MigrBeginData"},
    {57, "MigrEndData"},
    {70, "ArchQry"},
    {71, "BackQry"},
    {72, "ObjRtrv"},
    {73, "ObjRtrvPartial"},
    {80, "BeginObjData"},
    {81, "EndObjData"},
    {82, "PartialObjData"},
    {83, "NoQueryRestore"},
    {84, "EndTxnResp"},
    {85, "EndNoQueryRestore"},
    {86, "ConfirmRespNum"},
    {87, "MediaMount"},
    {88, "MediaMountResp"},
    {89, "BackQryRespEnhanced2"},
    {96, "BackActiveQry"},
    {97, "BackActiveQryResp"},
    {98, "VB_RestoreQry"},
    {99, "VB_RestoreQryResp"},
    {100, "CancelRestore"},
    {112, "XIArchive"},
    {113, "XIBackup"},
    {114, "XISpaceMg"},
    {115, "XIAuth"},
    {116, "XIFSImport"},
    {117, "XIInsertResp"},
    {118, "XIPrepExport"},
    {119, "XIPrepExportResp"},
    {120, "XIQryDefn"},
    {121, "XIQryDefnResp"},
    {122, "XIQryObject"},
    {123, "XIQryObjectResp"},
    {136, "ArchDel"},
    {137, "ArchIns"},
    {138, "ArchUpd"},
    {139, "ArchMigr"},
    {140, "BackDel"},
    {141, "BackIns"},
    {142, "BackMigr"},
    {143, "BackInsNorm"},
    {144, "BackRebind"},
    {145, "BackUpd"},
    {146, "ArchInsNorm"},
    {147, "MigrInsNorm"},
    {148, "BackUpdAttr"},
    {150, "BackRename"},
    {160, "PSQry"},
    {161, "PSQryResp"},
    {162, "OptQry"},
    {163, "OptQryResp"},
    {176, "FSAdd"},
    {177, "FSUpd"},
    {178, "FSDel"},
    {179, "FSQry"},
    {180, "FSQryResp"},
    {193, "AuthDef"},
    {194, "AuthQryResp"},
    {195, "ArchQryRespEnhanced2"},
    {196, "BeginTxnEnhanced"},
    {218, "VerUpd"},
    {221, "OpenReg"},
    {224, "EventLog"},
    {240, "AdmCmd"},
    {241, "AdmCmdResp"},
    {256, "ExtendedData"},
};
// Computed from the initializer, so a new row is counted without another edit. It is exported
// because the header declares the array without a size, which rules out sizeof in other files.
const size_t sessVerbNameCount = sizeof sessVerbNames / sizeof sessVerbNames[0];

// Looks for the first row whose code is not below the wanted one, then checks that it really
// matches. Code 7 stops at its own row and gives "Data"; code 8 stops at row 9 and is therefore
// unknown; code 300 runs to the end.
const char* SessVerbType(u32 code)
{
    const SessVerbName* end = sessVerbNames + sessVerbNameCount;
    const SessVerbName* it =
        std::lower_bound(sessVerbNames, end, code, [](const SessVerbName& v, u32 c) { return v.code < c; });
    // The end test has to come first: for codes above 256 the search returns the end pointer,
    // which must not be dereferenced.
    if (it == end || it->code != code)
        return SESS_UNKNOWN_VERB;
    return it->name;
}

// Indexed by the SessState value, so the order must follow the enum. An index has to be below
// SESS_STATE_COUNT.
const char* const sessStateNames[SESS_STATE_COUNT] = {"sUninit", "sInit", "sOpened", "sSignedOn", "sTRANSERR"};

// Rows: init, open, signed on, verb I/O, close, terminate. Columns: the
// current state. sTRANSERR: not allowed.
const u8 sessTransition[SESS_EVENT_COUNT][SESS_STATE_COUNT] = {
    /* init */ {sInit, sTRANSERR, sTRANSERR, sTRANSERR, sInit},
    /* open */ {sTRANSERR, sOpened, sTRANSERR, sTRANSERR, sTRANSERR},
    /* signed on */ {sTRANSERR, sTRANSERR, sSignedOn, sTRANSERR, sTRANSERR},
    /* verb I/O */ {sTRANSERR, sInit, sOpened, sSignedOn, sTRANSERR},
    /* close */ {sUninit, sInit, sInit, sInit, sTRANSERR},
    /* terminate */ {sUninit, sUninit, sTRANSERR, sTRANSERR, sTRANSERR},
};
