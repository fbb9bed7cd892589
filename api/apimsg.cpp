// The small service calls of the programming interface: bvtRCMsg (the
// catalog text of any return code, also before anything is set up),
// bvtLogEvent (an application's message to the server's activity log, the
// local error log or both), bvtTrace (a line into the library's trace) and
// the DES calls for short texts. The DES calls exist for compatibility with
// applications that used them; they protect nothing (a 56-bit cipher, a
// fixed chaining value, a key derived from a text by a public rule).
#include <cstdio>
#include <cstring>

#include "api/apihandle.h"
#include "api/apiinit.h"
#include "protocol/crypt.h"
#include "protocol/cuoptset.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/bvtmem.h"
#include "runtime/errlog.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/nlsglobal.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"

namespace {

constexpr int RC_NO_MSG_BUFFER = 2002;
constexpr u32 MSG_RC_ZERO = 302;
constexpr u32 MSG_RC_UNKNOWN = 322;
constexpr u32 MSG_EVENT = 14990;
constexpr u32 MSG_ENCRYPT_REFUSED = 20880;
constexpr int RC_NO_CATALOG = 610;
constexpr u32 NL_CACHE_MESSAGES = 10;
constexpr size_t MSG_ID_LEN = 9;   // the identifier and its blank
constexpr size_t RC_FIELD_LEN = 8; // "(RC" the code ")" padded with blanks
constexpr u8 LOG_FLAGS_SERVER = 9;
constexpr u8 LOG_FLAGS_LOCAL = 5;
constexpr u8 LOG_FLAGS_BOTH = 13;
constexpr size_t CIPHER_BLOCK = 64;
constexpr i32 DES_KEY_MODULUS = 99999989; // any fixed 8-digit number; installations must share it

// Return code to catalog message: codes first to last map to the messages
// from msgFirst on, counting down when msgLast is below msgFirst.
struct RcRun {
    // messageOf takes the first row that holds a code, so a new row must not overlap another and
    // its first must not exceed its last. msgLast is read only for the direction of counting, so
    // its distance from msgFirst has to be kept equal to that from first to last by hand.
    i16 first, last;
    u16 msgFirst, msgLast;
};

constexpr RcRun RC_TABLE[] = {
    {-452, -450, 1475, 1473}, {-307, -307, 1049, 1049}, {-306, -306, 1047, 1047}, {-305, -305, 1048, 1048},
    {-304, -300, 1404, 1400}, {-227, -227, 1299, 1299}, {-226, -226, 1299, 1299}, {-219, -219, 1860, 1860},
    {-218, -218, 1859, 1859}, {-217, -217, 8050, 8050}, {-216, -216, 1858, 1858}, {-215, -215, 1856, 1856},
    {-214, -214, 1857, 1857}, {-213, -201, 1854, 1842}, {-190, -190, 1865, 1865}, {-161, -158, 1021, 1018},
    {-155, -155, 1014, 1014}, {-152, -152, 1011, 1011}, {-151, -151, 1010, 1010}, {-57, -55, 210, 208},
    {-54, -51, 1034, 1031},   {-50, -50, 1017, 1017},   {1, 18, 1301, 1318},       {20, 23, 1320, 1323},
    {24, 24, 1238, 1238},     {25, 25, 268, 268},       {26, 26, 1326, 1326},     {27, 27, 1126, 1126},
    {28, 28, 1132, 1132},     {29, 29, 1329, 1329},     {33, 33, 323, 323},       {34, 34, 324, 324},
    {51, 59, 1351, 1359},     {61, 63, 1361, 1363},     {64, 64, 1365, 1365},     {65, 65, 1364, 1364},
    {66, 66, 1366, 1366},     {67, 67, 1368, 1368},     {101, 101, 1074, 1074},   {102, 102, 1075, 1075},
    {104, 104, 1086, 1086},   {105, 105, 1076, 1076},   {106, 106, 1087, 1087},   {107, 107, 1231, 1231},
    {108, 108, 1232, 1232},   {109, 109, 201, 201},     {110, 110, 1233, 1233},   {111, 111, 1227, 1227},
    {113, 115, 1234, 1236},   {116, 116, 1241, 1241},   {117, 117, 271, 271},     {118, 120, 1242, 1244},
    {121, 121, 272, 272},     {122, 122, 1245, 1245},   {123, 123, 202, 202},     {124, 124, 1088, 1088},
    {125, 125, 1221, 1221},   {126, 126, 1201, 1201},   {127, 127, 1222, 1222},   {128, 128, 1089, 1089},
    {129, 129, 1223, 1223},   {130, 130, 1224, 1224},   {131, 131, 1028, 1028},   {132, 132, 1220, 1220},
    {133, 133, 1073, 1073},   {134, 134, 203, 203},     {135, 135, 204, 204},     {136, 136, 1026, 1026},
    {137, 137, 1025, 1025},   {138, 138, 273, 273},     {139, 139, 274, 274},     {145, 147, 275, 277},
    {148, 148, 1041, 1041},   {149, 149, 1042, 1042},   {150, 150, 269, 269},     {151, 151, 270, 270},
    {154, 154, 1225, 1225},   {155, 155, 11118, 11118}, {156, 156, 1000, 1000},   {157, 157, 278, 278},
    {158, 158, 1226, 1226},   {159, 159, 279, 279},     {160, 160, 280, 280},     {162, 167, 1251, 1256},
    {168, 168, 282, 282},     {169, 169, 1835, 1835},   {173, 173, 1116, 1116},   {174, 174, 1023, 1023},
    {175, 175, 1136, 1136},   {176, 176, 1050, 1050},   {177, 177, 1043, 1043},   {184, 184, 1105, 1105},
    {185, 185, 1115, 1115},   {186, 186, 1104, 1104},   {187, 187, 1103, 1103},   {188, 188, 1096, 1096},
    {189, 189, 1128, 1128},   {190, 190, 1129, 1129},   {200, 200, 1510, 1510},   {292, 292, 1504, 1504},
    {294, 294, 1505, 1505},   {295, 295, 1506, 1506},   {297, 297, 1508, 1508},   {298, 298, 1509, 1509},
    {400, 400, 220, 220},     {405, 405, 1218, 1218},   {406, 406, 1035, 1035},   {408, 408, 1219, 1219},
    {409, 409, 1217, 1217},   {410, 410, 260, 260},     {411, 411, 1039, 1039},   {412, 412, 1040, 1040},
    {419, 419, 262, 262},     {420, 420, 1838, 1838},   {600, 600, 1131, 1131},   {601, 601, 1130, 1130},
    {610, 615, 315, 320},     {620, 622, 205, 207},     {927, 927, 1331, 1331},   {2000, 2000, 211, 211},
    {2001, 2001, 212, 212},   {2002, 2002, 321, 321},   {2004, 2004, 213, 213},   {2006, 2011, 214, 219},
    {2012, 2012, 285, 285},   {2014, 2020, 221, 227},   {2022, 2027, 228, 233},   {2028, 2028, 283, 283},
    {2029, 2029, 284, 284},   {2030, 2033, 234, 237},   {2034, 2034, 286, 286},   {2035, 2035, 287, 287},
    {2041, 2041, 238, 238},   {2050, 2050, 239, 239},   {2060, 2065, 240, 245},   {2070, 2070, 246, 246},
    {2080, 2082, 247, 249},   {2090, 2090, 250, 250},   {2100, 2106, 251, 257},   {2110, 2110, 330, 330},
    {2111, 2111, 1091, 1091}, {2112, 2112, 331, 331},   {2113, 2113, 332, 332},   {2114, 2114, 1140, 1140},
    {2120, 2120, 14999, 14999}, {2200, 2200, 258, 258}, {2210, 2210, 259, 259},   {2228, 2230, 261, 263},
    {2231, 2231, 325, 325},   {2300, 2302, 264, 266},   {2400, 2405, 400, 405},   {2410, 2419, 410, 419},
};

u32 messageOf(i16 rc)
{
    if (rc == 0)
        return MSG_RC_ZERO;
    for (const RcRun& r : RC_TABLE) {
        if (rc < r.first || rc > r.last)
            continue;
        // The row {-213, -201, 1854, 1842} counts down: for -202 the offset is 11 and the result
        // 1854 - 11 = 1843. The row {1, 18, 1301, 1318} counts up, so 2 gives 1301 + 1 = 1302.
        const int step = r.msgLast >= r.msgFirst ? 1 : -1;
        return static_cast<u32>(r.msgFirst + step * (rc - r.first));
    }
    // Codes in the gaps between the rows end here: 19 lies between the runs 1 to 18 and 20 to 23
    // and gives 322.
    return MSG_RC_UNKNOWN;
}

// Copies text into out of BVT_RCMSG_SIZE bytes, cut at a character
// boundary (never inside a UTF-8 sequence) when it is longer.
void putCut(char* out, const char* text)
{
    size_t n = std::strlen(text);
    if (n > BVT_RCMSG_SIZE - 1) {
        n = BVT_RCMSG_SIZE - 1;
        // text[n] is the first byte left out. While it is a UTF-8 continuation byte (binary
        // 10xxxxxx), its character began earlier, so the cut moves back to the lead byte and the
        // whole character is dropped. The pair C3 A9 split by the limit loses both bytes.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// The first characters of text become "(RC<rc>)" padded with blanks to 8; a
// longer code runs on over the characters that follow.
void SwapMsgNumWithRC(i16 rc, char* text)
{
    char field[16];
    int n = std::snprintf(field, sizeof field, "(RC%d)", static_cast<int>(rc));
    size_t len = std::strlen(text);
    // Both loops stop at the end of text, so a short text is overwritten but not lengthened. Code
    // 0 gives "(RC0)" and three blanks, -452 fills the eight characters exactly, and the longest,
    // "(RC-32768)", runs two characters further and still fits into field.
    for (size_t i = 0; i < static_cast<size_t>(n) && i < len; ++i)
        text[i] = field[i];
    for (size_t i = static_cast<size_t>(n); i < RC_FIELD_LEN && i < len; ++i)
        text[i] = ' ';
}

// The set-up bvtRCMsg makes for itself when nothing is set up: the catalog
// and the trace, no options file. 0 or the failing rc.
int minimalSetUp()
{
    if (int rc = kxCoreInit())
        return rc;
    anMutexInit();
    new_TraceObject();
    trReset();
    trSetNoStdout();
    optionObjectP = new_optionObject(ctCLAPI, nullptr);
    if (optionObjectP == nullptr)
        return RC_NO_MEMORY;
    // No options file is named above, so the environment has to be applied to the block before
    // nlinit reads the language, the error log and the directory from it.
    optionObjectP->optEnvVarInit(optionObjectP);
    // The callbacks are set ahead of nlinit, so they are in place should opening the catalog
    // itself have something to report.
    for (NlsOutputFn& cb : nlsGlobalObject.callbacks)
        cb = LogMsg;
    optionBlock* block = optionObjectP->optionsP;
    return nlinit(block->language, NL_CACHE_MESSAGES, block->error_log, block->kx_dir);
}

} // namespace

extern "C" int bvtRCMsg(u32 handle, i16 rc, char* msg)
{
    if (msg == nullptr)
        return RC_NO_MSG_BUFFER;
    // Emptied first, so that the caller holds a terminated string on every later path, also when
    // one of the buffers below cannot be had.
    msg[0] = '\0';
    if (int hook = psIsEntryAllowed(1)) {
        std::snprintf(msg, BVT_RCMSG_SIZE, "rc = %d, bvtRCMsg error rc = %d", static_cast<int>(rc), hook);
        return hook;
    }
    // minimalSetUp creates optionObjectP, so whether this call owns the set-up must be noted
    // before it runs. The clean-up at the end depends on it: a set-up made earlier by the
    // application's own calls has to survive this call.
    const bool ownSetUp = optionObjectP == nullptr;
    if (ownSetUp) {
        if (int failed = minimalSetUp()) {
            std::snprintf(msg, BVT_RCMSG_SIZE, "rc = %d, bvtRCMsg error rc = %d%s", static_cast<int>(rc), failed,
                          failed == RC_NO_CATALOG ? " Unable to open message text file" : "");
            // minimalSetUp returns at its first failing step without undoing the ones before it,
            // so they are cleaned up here.
            ApiCleanUp(nullptr, 0);
            return failed;
        }
    }
    if (Trace[TR_API])
        trPrintf(TR_POS, "bvtRCMsg ENTRY: bvtHandle=%d rc: %d msg : %p\n", static_cast<int>(handle),
                 static_cast<int>(rc), static_cast<void*>(msg));
    const u32 msgNo = messageOf(rc);
    auto* text = static_cast<char*>(BVT_CALLOC(1, NL_MSG_BUFFER_SIZE));
    if (text != nullptr) {
        if (msgNo == MSG_RC_ZERO)
            nlsprintf(text, msgNo);
        else
            nlapimsg(msgNo, text);
        char* out = static_cast<char*>(BVT_CALLOC(1, MSG_ID_LEN + NL_MSG_BUFFER_SIZE));
        if (out != nullptr) {
            // The identifier must be saved before SwapMsgNumWithRC writes over it; the zeroed
            // buffer gives strcat its end. A text "ABC1302E Text" with code 2 becomes "ABC1302E
            // (RC2)    Text": the saved nine bytes, then the changed text with the blank that
            // followed its identifier.
            std::memcpy(out, text, strnlen(text, MSG_ID_LEN));
            SwapMsgNumWithRC(rc, text);
            std::strcat(out, text);
            putCut(msg, out);
            BVT_FREE(out);
        }
        BVT_FREE(text);
    }
    if (rc == 0 && Trace[TR_API])
        trPrintf(TR_POS, "%s EXIT: rc = >%d<.\n", "bvtRCMsg", 0);
    if (ownSetUp)
        ApiCleanUp(nullptr, 0);
    return 0;
}

extern "C" int bvtLogEvent(u32 handle, LogEventInfo* info)
{
    static const char* const kName = "bvtLogEvent";
    // The entry trace prints the message before the arguments are checked, so a null info or a
    // null message is replaced by the empty text here. The trace shows at most 100 characters of
    // it.
    const char* message = info != nullptr && info->message != nullptr ? info->message : "";
    if (int rc = anTraceEntry(TR_POS, TR_API, kName,
                              "%s ENTRY: bvtHandle=%d logFlags  = %#8.8x message: '%.*s'\n", kName,
                              static_cast<int>(handle), info != nullptr ? info->logType : 0u, 100, message))
        return rc;
    Anchor* anchor = nullptr;
    if (int rc = anFindAnchor(handle, &anchor))
        return anTraceExit(TR_POS, kName, rc);
    if (int rc = anRunStateMachine(anchor, evLogEvent))
        return anTraceExit(TR_POS, kName, rc);
    // Tested only after the handle and the state, so a bad handle or a call out of sequence is
    // reported ahead of a missing record.
    if (info == nullptr)
        return anTraceExit(TR_POS, kName, RC_INVALID_PARM);
    // Reading one byte past the limit is enough to tell a text of exactly BVT_EVENT_MSG_MAX bytes
    // from a longer one, whose end is not looked for.
    if (strnlen(message, BVT_EVENT_MSG_MAX + 1) > BVT_EVENT_MSG_MAX)
        return anTraceExit(TR_POS, kName, BVT_RC_MSG_TOO_LONG);
    SessionObject* sess = anchor->sessBlock->sess;
    if (int rc = CheckSession(sess, 1))
        return anTraceExit(TR_POS, kName, rc);
    // A logType other than server or local counts as both; no value is refused.
    const u8 flags = info->logType == BVT_LOG_SERVER  ? LOG_FLAGS_SERVER
                     : info->logType == BVT_LOG_LOCAL ? LOG_FLAGS_LOCAL
                                                      : LOG_FLAGS_BOTH;
    if (int rc = cuLogEvent(flags, sess, MSG_EVENT, message))
        return anTraceExit(TR_POS, kName, rc);
    sess->sessFlushVerb(sess);
    // Reached on success alone: the error returns above leave the step begun by anRunStateMachine
    // unfinished.
    return anTraceExit(TR_POS, kName, anFinishStateMachine(anchor));
}

extern "C" int bvtTrace(u32 handle, const char* text)
{
    Anchor* anchor = nullptr;
    // The handle is checked with tracing off as well, so a bad one is reported either way. No
    // state event is run, so the call takes no part in the sequence of the other calls.
    if (int rc = anFindAnchor(handle, &anchor))
        return rc;
    if (text != nullptr && text[0] != '\0' && Trace[TR_API])
        trPrintf(TR_POS, "bvtTrace: %s\n", text);
    return 0;
}

// ---- DES of short texts ----

extern "C" void bvtEncryptEx(const u8 key[8], const char* text, u8 out[BVT_CIPHER_SIZE])
{
    if (out == nullptr)
        return;
    std::memset(out, 0, BVT_CIPHER_SIZE);
    // The count stops one past the limit, so each longer text gives BVT_VERIFIER_MAX + 1. That is
    // enough to refuse it, and it is the length the trace line shows.
    const size_t n = text != nullptr ? strnlen(text, BVT_VERIFIER_MAX + 1) : 0;
    if (key == nullptr || n == 0 || n > BVT_VERIFIER_MAX) {
        // The call has no result: the cleared output and this line are its report.
        trNlsLogPrintf(TR_POS, TR_API, MSG_ENCRYPT_REFUSED, static_cast<int>(n));
        return;
    }
    // The zeros behind the text pad it to the 64 bytes that are enciphered whatever its length,
    // eight DES blocks of 8. bvtDecryptEx finds the end of the text by them.
    u8 block[CIPHER_BLOCK + 1] = {};
    std::memcpy(block, text, n);
    CryptObj* c = new_CryptObj();
    if (c == nullptr)
        return;
    // The cipher works in place: block holds the padded text before the call and the result after
    // it.
    c->desCipherData(c, DES_ENCIPHER, key, desFixedIV.b, block, CIPHER_BLOCK);
    std::memcpy(out, block, CIPHER_BLOCK);
    delete_CryptObj(c);
    std::memset(block, 0, sizeof block);
}

extern "C" void bvtDecryptEx(const u8 key[8], const u8 in[64], char out[BVT_CIPHER_SIZE])
{
    // A null argument leaves out as it was, unlike bvtEncryptEx, which clears its output before it
    // looks at the other arguments.
    if (key == nullptr || in == nullptr || out == nullptr)
        return;
    u8 block[CIPHER_BLOCK + 1] = {};
    std::memcpy(block, in, CIPHER_BLOCK);
    CryptObj* c = new_CryptObj();
    if (c == nullptr)
        return;
    c->desCipherData(c, DES_DECIPHER, key, desFixedIV.b, block, CIPHER_BLOCK);
    std::strcpy(out, reinterpret_cast<const char*>(block)); // block[64] ends it
    delete_CryptObj(c);
    std::memset(block, 0, sizeof block);
}

extern "C" void bvtCreateDesKeyEx(u8 key[8], const char* text)
{
    if (key == nullptr)
        return;
    std::memset(key, 0, 4);
    i32 value = 1;
    // A null and an empty text both skip the loop and keep the value 1, which gives a key of seven
    // blanks and "1".
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        // The cast through i8 makes bytes from 0x80 up negative also where char is unsigned, so
        // the key does not depend on the platform: 0xC3 counts as -61. The product is formed
        // unsigned because an overflow of i32 would be undefined.
        const u32 product = static_cast<u32>(static_cast<i32>(static_cast<i8>(*p))) * static_cast<u32>(value);
        value = static_cast<i32>(product) % DES_KEY_MODULUS; // 32-bit two's complement, then the signed remainder
    }
    char digits[16];
    // For "AB" the value runs 1, 65, 4290, and the key is four blanks and "4290". The remainder
    // can be negative with eight digits; that makes nine characters, of which the first eight,
    // minus sign included, are taken.
    std::snprintf(digits, sizeof digits, "%8d", static_cast<int>(value));
    std::memcpy(key, digits, 8);
}
