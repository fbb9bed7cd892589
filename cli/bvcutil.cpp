// Return-code messages of the backup-archive client: the table from return
// codes to catalog messages behind ProcessError2, and the report of option
// errors found at start-up.
#include "cli/bvcutil.h"

#include <cstdio>
#include <cstring>

#include "protocol/cuoptset.h"
#include "runtime/nlmsg.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"

namespace {

// How a message takes its inserts.
enum class PeKind : u8 {
    Normal,  // copy of the object name, insert2, insert3
    WithRc,  // as Normal, then the return code
    Short,   // the caller's object name only
    None,    // nothing is reported
    Own,     // a message of its own on standard error, nothing logged
};

// One row: the codes lo..hi give base + sign * rc (sign 0: base itself).
struct PeRow {
    i32 lo;
    i32 hi;
    i32 base;
    i8 sign;
    PeKind kind;
};

constexpr PeRow row(i32 rc, i32 msg, PeKind kind = PeKind::Normal) { return {rc, rc, msg, 0, kind}; }
constexpr PeRow range(i32 lo, i32 hi, i32 base, i8 sign) { return {lo, hi, base, sign, PeKind::Normal}; }

// Codes with a message of their own on standard error.
constexpr i32 RC_GATEWAY = -150;
constexpr i32 RC_SERVER_NAME = 168;
constexpr u16 MSG_GATEWAY = 1009;
constexpr u16 MSG_SERVER_NAME = 1503;
// Code 185 (excluded) with the object name "/" shows an empty name.
constexpr i32 RC_EXCLUDED = 185;

constexpr PeRow kTable[] = {
    row(0, 0, PeKind::None), row(121, 0, PeKind::None), row(144, 0, PeKind::None), row(159, 0, PeKind::None),
    row(RC_GATEWAY, MSG_GATEWAY, PeKind::Own), row(RC_SERVER_NAME, MSG_SERVER_NAME, PeKind::Own),
    range(1, 18, 1300, 1), range(20, 23, 1300, 1),
    row(24, 1238), row(25, 1237), row(26, 1326), row(27, 1353), row(29, 1329), row(30, 1362), row(32, 1248),
    row(38, 1330),
    range(51, 59, 1300, 1), range(61, 63, 1300, 1),
    row(64, 1365), row(65, 1364), row(66, 1366), row(67, 1368), row(69, 1369), row(70, 1367),
    row(101, 1074), row(102, 1030),
    row(104, 14005), row(105, 14006), row(106, 14007), row(107, 14011), row(108, 14012), row(110, 14013),
    row(111, 14009), row(112, 14008), row(113, 1234), row(114, 14034), row(115, 14015, PeKind::WithRc),
    row(116, 14016), row(117, 14009),
    row(118, 14017), row(119, 14018), row(120, 14019), row(122, 14020), row(124, 14000, PeKind::Short),
    row(125, 1221),
    range(126, 130, 13903, 1),
    row(131, 1028), row(132, 1220), row(133, 14001, PeKind::Short), row(136, 1026), row(137, 1025),
    row(138, 1501),
    row(152, 11116), row(153, 11117), row(154, 1225), row(155, 11118), row(156, 1000), row(158, 14004),
    row(160, 1500), row(161, 1502), range(162, 166, 13859, 1), row(167, 14028),
    row(171, 14010), row(173, 1116), row(174, 1023), row(178, 1265), row(179, 1266),
    row(184, 1105), row(RC_EXCLUDED, 1115), row(186, 1104), row(187, 1103), row(188, 1096), row(189, 1128),
    row(190, 1129), row(191, 1267), row(192, 1268),
    row(210, 1410), row(211, 1411), row(255, 1412),
    row(264, 1056), row(265, 14036), row(266, 1058), row(267, 1448), row(268, 1449), row(269, 1150),
    row(292, 1504), row(294, 1505), row(295, 1506), row(297, 1508), row(298, 1509),
    row(500, 1029), row(600, 14003, PeKind::Short), row(601, 14002, PeKind::Short),
    row(816, 1807), row(821, 1269), row(828, 1260), row(924, 1904), row(935, 14042),
    row(-50, 1017), row(-51, 1031), row(-52, 1032), row(-53, 1033), row(-54, 1034), row(-55, 1024),
    row(-151, 1010), row(-152, 1011), row(-153, 1012), row(-155, 1014),
    row(-158, 1018), row(-159, 1019), row(-160, 1020), row(-161, 1021),
    row(-190, 1865),
    range(-213, -201, 1641, -1),
    row(-214, 1857), row(-215, 1856), row(-216, 1858), row(-218, 1859), row(-219, 1860),
    row(-220, 1296), row(-221, 1297), row(-222, 1298), row(-226, 1861), row(-227, 1299),
    row(-254, 1092),
    range(-304, -300, 1100, -1),
    row(-305, 1048), row(-306, 1047), row(-307, 1049),
    row(-401, 1452), row(-402, 1453),
    row(-406, 1450), row(-407, 1464), row(-408, 1460), row(-409, 1461), row(-410, 1462), row(-411, 1463),
    row(-412, 1456), row(-413, 1459), row(-414, 1451),
    row(-415, 1458), row(-416, 1457), row(-417, 1465), row(-418, 1467), row(-419, 1468), row(-420, 1470),
    row(-421, 1471), row(-422, 1466),
    row(-450, 1473), row(-451, 1474), row(-452, 1475),
};

struct PeChoice {
    u16 msg;
    PeKind kind;
};

PeChoice choose(i32 rc)
{
    for (const PeRow& r : kTable) {
        if (rc >= r.lo && rc <= r.hi)
            return {(u16)(r.base + r.sign * rc), r.kind};
    }
    return {BVC_MSG_UNKNOWN_RC, PeKind::WithRc};
}

// The cuLogEvent flags: newline, standard output, error log, to the server
// when it asked for the message; queued in the event cache on request.
constexpr u8 PE_FLAGS = NL_EVT_NEWLINE | NL_EVT_STDOUT | NL_EVT_ERRORLOG | NL_EVT_ITEMS;
static_assert(PE_FLAGS == 15 && (PE_FLAGS | CU_EVT_CACHE) == 31, "flag bytes of the reports");

const char* textOr(const char* s) { return s != nullptr ? s : ""; }

const optionBlock* options()
{
    optionObject* obj = optGetThreadOptionObjectP();
    return obj != nullptr ? obj->optionsP : nullptr;
}

} // namespace

void ProcessError2(i32 rc, SessionObject* session, const char* objectName, const char* insert2,
                   const char* insert3, int queue, const char* srcFile, u16 line)
{
    if (Trace[TR_ENTER])
        trPrintf(TR_POS, "ProcessError: rc=%d, from=%s(%d)\n", rc, textOr(srcFile), (int)line);

    char name[BVC_OBJNAME_CAPACITY + 1];
    std::snprintf(name, sizeof name, "%s", textOr(objectName));
    u8 flags = PE_FLAGS;
    if (queue != 0)
        flags |= CU_EVT_CACHE;

    PeChoice c = choose(rc);
    switch (c.kind) {
    case PeKind::None:
        return;
    case PeKind::Own: {
        const optionBlock* opts = options();
        if (rc == RC_GATEWAY)
            nlcprintf(c.msg, opts != nullptr ? opts->kztGatewayName : "");
        else
            nlcprintf(c.msg); // the catalog text names no server
        return;
    }
    case PeKind::Short:
        cuLogEvent(flags, session, c.msg, textOr(objectName));
        return;
    case PeKind::Normal:
    case PeKind::WithRc:
        break;
    }
    if (rc == RC_EXCLUDED && std::strcmp(name, "/") == 0)
        name[0] = '\0';
    if (c.kind == PeKind::WithRc)
        cuLogEvent(flags, session, c.msg, name, textOr(insert2), textOr(insert3), (int)rc);
    else
        cuLogEvent(flags, session, c.msg, name, textOr(insert2), textOr(insert3));
}

namespace {

constexpr u16 MSG_OPT_FRAME = 11315;
constexpr u16 MSG_OPT_BAD_OPTION = 1036;

// Codes with a message of their own; withFile: the file name is its insert.
struct OptOwn {
    i32 rc;
    u16 msg;
    bool withFile;
};
constexpr OptOwn kOptOwn[] = {
    {406, 1035, true}, {409, 1217, false}, {419, 262, false}, {405, 1218, false},
    {102, 1098, false}, {600, 1131, false}, {601, 1130, false}, {162, 1251, false},
    {420, 1838, true}, {421, 1156, false}, {422, 1155, false},
};
// Codes that add a second message after 1036.
struct OptDetail {
    i32 rc;
    u16 msg;
};
constexpr OptDetail kOptDetail[] = {
    {148, 1041}, {149, 1042}, {176, 1050}, {400, 1038}, {402, 1043},
    {408, 1219}, {410, 1037}, {411, 1039}, {412, 1040},
};

} // namespace

void ReportOptionError(i32 rc, u32 lineNumber, const char* token, const char* lineText, const char* fileName)
{
    nlfprintf(stderr, MSG_OPT_FRAME);
    bool done = false;
    for (const OptOwn& o : kOptOwn) {
        if (o.rc != rc)
            continue;
        if (o.withFile)
            nlfprintf(stderr, o.msg, textOr(fileName));
        else
            nlfprintf(stderr, o.msg);
        done = true;
        break;
    }
    if (!done) {
        nlfprintf(stderr, MSG_OPT_BAD_OPTION, textOr(token), textOr(fileName), (int)lineNumber, textOr(lineText));
        for (const OptDetail& d : kOptDetail) {
            if (d.rc == rc) {
                nlfprintf(stderr, d.msg);
                break;
            }
        }
    }
    nlfprintf(stderr, MSG_OPT_FRAME);
}
