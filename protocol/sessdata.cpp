// Session data accessors: the typed getters and setters by attribute code,
// the fill operations, the function maps, the event vector, the password
// field and the event cache over the SessPrivData record of a session.
#include "protocol/sessdata.h"

#include <cassert>
#include <cstring>

#include "protocol/session.h"
#include "runtime/bvtmem.h"
#include "runtime/llist.h"
#include "runtime/mempool.h"
#include "runtime/nls.h"
#include "runtime/trace.h"

// Gives typed access to the values of one session by numeric attribute code. A getter or setter
// switches on the code and goes straight to a field of the record behind sess->priv; a code it
// does not list falls out of the switch to a fallback. Short texts live in fixed fields of the
// record, while four longer-lived ones are copied into the session pool and kept as offsets from
// its base. The fill operations store groups of values at once, and the function maps and the
// event vector share one bit numbering through bvtMaskTable. Cached event verbs wait in a list
// owned by the session until a flush sends them in order.
const u8 bvtMaskTable[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
// Bit numbers, not masks; their order does not matter because each is ORed into the map. On a
// zeroed map they give 0xDF in byte 0 (bit 2 absent) and 0xD0 in byte 1 (bits 8, 9 and 11). An
// entry must stay below 128, since sessSetClientCapabilities indexes the map without a range
// check.
const u8 clientCapabilityTable[] = {0, 1, 3, 4, 8, 6, 5, 7, 9, 11};
const size_t clientCapabilityCount = sizeof clientCapabilityTable / sizeof clientCapabilityTable[0];

namespace {

// A code the accessor does not take: a programming error of the caller.
void badCode(const char* accessor, u8 code)
{
    trLogPrintf(TR_POS, TR_SESSION, "%s(): attribute %u is not valid for this accessor.\n", accessor,
                (unsigned)code);
    // The negated literal is always false, so the assertion fires and shows its text. With NDEBUG
    // it compiles to nothing and control returns to the accessor, which is why the getters still
    // need a fallback value after this call.
    assert(!"session attribute code not valid for this accessor");
}

// Copies text into a fixed field of size bytes, cut at a character
// boundary so that at most size - 1 bytes and the terminator are stored.
void copyCut(char* field, size_t size, const char* text)
{
    // Without locale data or a CharSize operation, each byte counts as one character.
    NlsInfoObject* nls = nlsInfo();
    size_t n = 0;
    while (text[n] != '\0') {
        size_t step = 1;
        if (nls != nullptr && nls->CharSize != nullptr) {
            int cs = nls->CharSize(text + n);
            // A size of zero or less counts as one byte, so the loop always advances.
            step = cs > 0 ? (size_t)cs : 1;
        }
        // A character cut short by the terminator counts only to it.
        size_t k = 0;
        // Stops at the terminator even when CharSize announces more bytes, so nothing behind the
        // end of text is read.
        while (k < step && text[n + k] != '\0')
            ++k;
        // Whole characters only. With size 17 and 15 bytes taken, a two-byte character would make
        // 17, which is more than 16, so the copy ends at 15; a one-byte character makes 16 and
        // still fits.
        if (n + k > size - 1)
            break;
        n += k;
    }
    std::memcpy(field, text, n);
    // n is at most size - 1, so at least one zero byte is written as the terminator. Clearing the
    // whole rest also removes the tail of a longer earlier value.
    std::memset(field + n, 0, size - n);
}

// A pool copy of text, laid out by the session itself (mpStrDup gives a
// shared empty text outside the pool, which another process cannot see).
i64 poolCopy(SessionObject* sess, const char* text)
{
    size_t len = std::strlen(text);
    // The pool allocator is given an i32 size, so the length with its terminator must not exceed
    // the largest i32. The result 0 means failure here, just as offset 0 means no text in the
    // record.
    if (len + 1 > 0x7FFFFFFF)
        return 0;
    char* copy = static_cast<char*>(mpAlloc(sess->priv->poolHandle, (i32)(len + 1)));
    if (copy == nullptr)
        return 0;
    std::memcpy(copy, text, len + 1);
    // An offset is kept rather than an address because another process may have the pool mapped
    // elsewhere.
    return sessPoolOffset(sess, copy);
}

// Bit 0 is the high bit of byte 0. Bit 11, for example, is byte 1 under mask 0x10. A bit beyond
// the map reads as not set instead of touching the bytes behind it.
int testBit(const u8* map, size_t mapSize, u32 bit)
{
    if (bit / 8 >= mapSize)
        return 0;
    return (map[bit / 8] & bvtMaskTable[bit % 8]) != 0 ? 1 : 0;
}

} // namespace

void* sessPoolAddr(const SessionObject* sess, i64 offset)
{
    if (offset == 0 || sess->poolBase == nullptr)
        return nullptr;
    return sess->poolBase + offset;
}

// addr must lie inside this session's pool: the distance is computed without a check, and an
// address from elsewhere would give a meaningless offset.
i64 sessPoolOffset(const SessionObject* sess, const void* addr)
{
    if (addr == nullptr)
        return 0;
    return static_cast<const u8*>(addr) - sess->poolBase;
}

// ---- Getters ----

char sessGetChar(SessionObject* sess, u8 code)
{
    SessPrivData* d = sess->priv;
    switch (code) {
    case SESS_MATCH_ALL_CHAR:
        return d->matchAllChar;
    case SESS_MATCH_ONE_CHAR:
        return d->matchOneChar;
    }
    badCode("sessGetChar", code);
    return 0;
}

// The result points at live storage, not at a copy. A pointer to a fixed field shows later
// changes, whereas a pointer to a pool text keeps showing the old text after a new one is set,
// because the setter stores a fresh copy and moves only the offset.
char* sessGetString(SessionObject* sess, u8 code)
{
    SessPrivData* d = sess->priv;
    switch (code) {
    case SESS_NODE_NAME:
        return static_cast<char*>(sessPoolAddr(sess, d->nodeNameOff));
    case SESS_LANGUAGE:
        return static_cast<char*>(sessPoolAddr(sess, d->languageOff));
    case SESS_CLIENT_PLATFORM:
        return static_cast<char*>(sessPoolAddr(sess, d->clientPlatformOff));
    case SESS_SERVER_ADDRESS:
        return static_cast<char*>(sessPoolAddr(sess, d->serverAddressOff));
    case SESS_OWNER:
        return d->owner;
    case SESS_SERVER_INFO:
        return d->serverInfo;
    case SESS_SERVER_NAME:
        return d->serverName;
    case SESS_SIGNON_TEXT:
        return d->signonText;
    case SESS_ACCESS_NODE:
        return d->accessNode;
    case SESS_ACCESS_OWNER:
        return d->accessOwner;
    // The maps are 16 raw bytes behind a char pointer: they may contain zeros and have no
    // terminator, so string functions must not be used on them.
    case SESS_CLIENT_FUNC_MAP:
        return reinterpret_cast<char*>(d->clientFuncMap);
    case SESS_SERVER_FUNC_MAP:
        return reinterpret_cast<char*>(d->serverFuncMap);
    }
    badCode("sessGetString", code);
    return nullptr;
}

char* sessGetCharP(SessionObject* sess, u8 code)
{
    if (code == SESS_TEXT_AREA)
        return sess->priv->textArea;
    badCode("sessGetCharP", code);
    return nullptr;
}

u32 sessGetBool(SessionObject* sess, u8 code)
{
    SessPrivData* d = sess->priv;
    switch (code) {
    case SESS_PASSWORD_FROM_FILE:
        return d->passwordFromFile;
    case SESS_AGENT_NEEDED:
        return d->agentNeeded;
    // This code has two readings: here the waiting flag, in sessGetUint32 the second at which the
    // wait began.
    case SESS_WAIT_START:
        return d->waiting;
    case SESS_FLAG37:
        return d->flag37;
    case SESS_EXTENDED_VERBS:
        return d->extendedVerbs;
    case SESS_MEDIA_WAIT:
        return d->mediaWait;
    case SESS_NO_RESUME:
        return d->noResume;
    case SESS_NO_WAIT_TIMING:
        return d->noWaitTiming;
    case SESS_NO_PASSWORD_RETRY:
        return d->noPasswordRetry;
    }
    badCode("sessGetBool", code);
    return 0;
}

u8 sessGetUint8(SessionObject* sess, u8 code)
{
    SessPrivData* d = sess->priv;
    switch (code) {
    case SESS_SERVER_CODESET:
        return d->serverCodeset;
    case SESS_SIGNON_BYTE11:
        return d->signonByte11;
    case SESS_SIGNON_MODE:
        return d->signonMode;
    case SESS_ARCHIVE_DELETE:
        return d->archiveDelete;
    case SESS_BACKUP_DELETE:
        return d->backupDelete;
    case SESS_SIGNON_BYTE14:
        return d->signonByte14;
    case SESS_AUTH_REQUIRED:
        return d->authRequired;
    case SESS_IDENTIFY_BYTE4:
        return d->identifyByte4;
    case SESS_SIGNON_KIND:
        return d->signonKind;
    case SESS_COMPRESSION:
        return d->compression;
    case SESS_REGISTRATION:
        return d->registration;
    case SESS_SESSION_TYPE:
        return d->sessionType;
    case SESS_AUTHENTICATED:
        return d->authenticated;
    case SESS_ERROR:
        return d->errorFlag;
    case SESS_STATE:
        // The state is a 32-bit word, but only its low byte is returned; a stored 259 would read
        // as 3.
        return (u8)d->state;
    case SESS_BYTE51:
        return d->byte51;
    }
    badCode("sessGetUint8", code);
    // The byte fields can hold 255 too, so the fallback alone does not prove that the code was
    // wrong.
    return SESS_BAD_U8;
}

u16 sessGetUint16(SessionObject* sess, u8 code)
{
    SessPrivData* d = sess->priv;
    switch (code) {
    case SESS_MAX_TXN_OBJECTS:
        return d->maxTxnObjects;
    case SESS_COMM_METHOD:
        return d->commMethod;
    case SESS_ADMIN_RESP_WORD:
        return d->adminRespWord;
    }
    badCode("sessGetUint16", code);
    return SESS_BAD_U16;
}

u32 sessGetUint32(SessionObject* sess, u8 code)
{
    SessPrivData* d = sess->priv;
    switch (code) {
    case SESS_WAIT_START:
        // The start time is kept in 64 bits and cut to its low 32 here.
        return (u32)d->waitStartSec;
    case SESS_SERVER_COMM_TIMEOUT:
        return d->serverCommTimeout;
    case SESS_REOPEN_COUNT:
        return d->reopenCount;
    }
    badCode("sessGetUint32", code);
    return SESS_BAD_U32;
}

nfDate sessGetDate(SessionObject* sess, u8 code)
{
    switch (code) {
    case SESS_SERVER_DATE:
        return sess->priv->serverDate;
    case SESS_AUTH_DATE:
        return sess->priv->authDate;
    }
    return nfDate{};
}

void* sessGetVoid(SessionObject* sess, u8 code)
{
    if (code == SESS_CALLER_DATA)
        return sess->priv->callerData;
    return nullptr;
}

// ---- Setters ----

void sessSetString(SessionObject* sess, u8 code, const char* text)
{
    SessPrivData* d = sess->priv;
    // Pool texts only choose their offset field in the switch and share the copying after it.
    // Fixed fields are copied inside their case and return at once.
    i64* poolField = nullptr;
    switch (code) {
    case SESS_NODE_NAME:
        poolField = &d->nodeNameOff;
        break;
    case SESS_LANGUAGE:
        poolField = &d->languageOff;
        break;
    case SESS_CLIENT_PLATFORM:
        poolField = &d->clientPlatformOff;
        break;
    case SESS_SERVER_ADDRESS:
        poolField = &d->serverAddressOff;
        break;
    case SESS_OWNER:
        if (text != nullptr) {
            copyCut(d->owner, sizeof d->owner, text);
            // The owner overwrites the access owner as well, so a different access owner must be
            // set after the owner, not before it.
            copyCut(d->accessOwner, sizeof d->accessOwner, text);
        }
        return;
    case SESS_SERVER_INFO:
        if (text != nullptr)
            copyCut(d->serverInfo, sizeof d->serverInfo, text);
        return;
    case SESS_SERVER_NAME:
        if (text != nullptr)
            copyCut(d->serverName, sizeof d->serverName, text);
        return;
    case SESS_SIGNON_TEXT:
        if (text != nullptr)
            copyCut(d->signonText, sizeof d->signonText, text);
        return;
    case SESS_ACCESS_NODE:
        if (text != nullptr)
            copyCut(d->accessNode, sizeof d->accessNode, text);
        return;
    case SESS_ACCESS_OWNER:
        if (text != nullptr)
            copyCut(d->accessOwner, sizeof d->accessOwner, text);
        return;
    default:
        badCode("sessSetString", code);
        return;
    }
    if (text == nullptr)
        return;
    // The copy is made before the offset is replaced, so a failed allocation leaves the earlier
    // text in force.
    i64 off = poolCopy(sess, text);
    if (off == 0) {
        if (Trace[TR_SESSION])
            trPrintf(TR_POS, "sessSetString(): no room in the session pool for attribute %u.\n", (unsigned)code);
        // Leaving here also skips the access node, so node name and access node do not drift apart
        // on a failure.
        return;
    }
    *poolField = off;
    // The pool keeps the full name while the access node is cut to its field. A node name of 70
    // single-byte characters reads back with 70 characters under SESS_NODE_NAME but with 64 under
    // SESS_ACCESS_NODE.
    if (code == SESS_NODE_NAME)
        copyCut(d->accessNode, sizeof d->accessNode, text);
}

void sessSetBool(SessionObject* sess, u8 code, u32 value)
{
    SessPrivData* d = sess->priv;
    // Any non-zero value becomes 1, also one such as 256 whose low byte is zero, which keeps the
    // record's rule that flags hold 0 or 1.
    u32 v = value != 0 ? 1 : 0;
    switch (code) {
    case SESS_PASSWORD_FROM_FILE:
        d->passwordFromFile = v;
        return;
    case SESS_WAIT_START:
        // Sets the flag only; the start time of the wait is not touched.
        d->waiting = v;
        return;
    case SESS_FLAG37:
        d->flag37 = v;
        return;
    case SESS_EXTENDED_VERBS:
        d->extendedVerbs = v;
        return;
    case SESS_MEDIA_WAIT:
        d->mediaWait = v;
        return;
    case SESS_NO_RESUME:
        d->noResume = v;
        return;
    case SESS_NO_WAIT_TIMING:
        d->noWaitTiming = v;
        return;
    case SESS_NO_PASSWORD_RETRY:
        d->noPasswordRetry = v;
        return;
    }
    badCode("sessSetBool", code);
}

void sessSetUint8(SessionObject* sess, u8 code, u8 value)
{
    SessPrivData* d = sess->priv;
    switch (code) {
    case SESS_SERVER_CODESET:
        d->serverCodeset = value;
        return;
    case SESS_AUTH_REQUIRED:
        d->authRequired = value;
        return;
    case SESS_IDENTIFY_BYTE4:
        d->identifyByte4 = value;
        return;
    case SESS_SIGNON_KIND:
        d->signonKind = value;
        return;
    case SESS_SESSION_TYPE:
        d->sessionType = value;
        return;
    case SESS_AUTHENTICATED:
        d->authenticated = value;
        return;
    case SESS_ERROR:
        d->errorFlag = value;
        return;
    case SESS_STATE:
        // Widens the byte to the whole 32-bit word, so any higher bits of the earlier state are
        // lost.
        d->state = value;
        return;
    case SESS_BYTE51:
        d->byte51 = value;
        return;
    }
    badCode("sessSetUint8", code);
}

void sessSetUint16(SessionObject* sess, u8 code, u16 value)
{
    switch (code) {
    case SESS_COMM_METHOD:
        sess->priv->commMethod = value;
        return;
    case SESS_ADMIN_RESP_WORD:
        sess->priv->adminRespWord = value;
        return;
    }
    badCode("sessSetUint16", code);
}

void sessSetUint32(SessionObject* sess, u8 code, u32 value)
{
    if (code == SESS_REOPEN_COUNT) {
        sess->priv->reopenCount = value;
        return;
    }
    badCode("sessSetUint32", code);
}

void sessSetDate(SessionObject* sess, u8 code, nfDate value)
{
    switch (code) {
    case SESS_SERVER_DATE:
        sess->priv->serverDate = value;
        return;
    case SESS_AUTH_DATE:
        sess->priv->authDate = value;
        return;
    }
    badCode("sessSetDate", code);
}

void sessSetVoid(SessionObject* sess, u8 code, void* value)
{
    if (code == SESS_CALLER_DATA) {
        sess->priv->callerData = value;
        return;
    }
    badCode("sessSetVoid", code);
}

// ---- Fill operations ----

void sessFillSCBstartUp(SessionObject* sess, const char* serverAddress, u32 port, const char* nodeName,
                        u16 method, u32 extendedVerbs, const char* language)
{
    // The texts go through sessSetString, so a null argument leaves the earlier value in place,
    // and the node name also replaces the access node.
    sessSetString(sess, SESS_SERVER_ADDRESS, serverAddress);
    // The port has no attribute code; it is stored directly and read back through
    // sessGetServerPort.
    sess->priv->serverPort = port;
    sessSetString(sess, SESS_NODE_NAME, nodeName);
    sessSetUint16(sess, SESS_COMM_METHOD, method);
    sessSetBool(sess, SESS_EXTENDED_VERBS, extendedVerbs);
    sessSetString(sess, SESS_LANGUAGE, language);
}

void sessFillSCBadmin(SessionObject* sess, char matchAll, char matchOne, u8 mode)
{
    // None of these three values has a setter by code, so this is the only function here that
    // stores them.
    sess->priv->matchAllChar = matchAll;
    sess->priv->matchOneChar = matchOne;
    sess->priv->signonMode = mode;
}

// Seven neighbouring parameters are of type u8, so the compiler cannot notice two swapped
// arguments. Of the values stored, only authRequired can also be set by code, and this call
// overwrites what was set that way.
void sessFillSCBsignon(SessionObject* sess, u8 registration, u8 compression, u8 byte11, u8 archiveDelete,
                       u8 backupDelete, u8 byte14, u8 authentication, u16 maxObjects)
{
    SessPrivData* d = sess->priv;
    d->registration = registration;
    d->compression = compression;
    d->signonByte11 = byte11;
    d->archiveDelete = archiveDelete;
    d->backupDelete = backupDelete;
    d->signonByte14 = byte14;
    d->authRequired = authentication;
    d->maxTxnObjects = maxObjects;
}

void sessFillSCBsignonE(SessionObject* sess, u32 timeout)
{
    sess->priv->serverCommTimeout = timeout;
}

void sessFillSCBlastCall(SessionObject* sess, u16 a, u16 b, u16 c)
{
    sess->priv->lastCall[0] = a;
    sess->priv->lastCall[1] = b;
    sess->priv->lastCall[2] = c;
}

// ---- Further operations ----

u8* sessGetSessKey(SessionObject* sess)
{
    // Gives the address of the key in the record: 8 raw bytes without a terminator.
    return sess->priv->sessKey;
}

void sessSetSessKey(SessionObject* sess, const u8* key)
{
    // key must point to at least 8 readable bytes; null is not accepted.
    std::memcpy(sess->priv->sessKey, key, SESS_KEY_SIZE);
}

u32 sessGetServerPort(SessionObject* sess)
{
    return sess->priv->serverPort;
}

void* sessGetClientUseP(SessionObject* sess)
{
    return sess->priv->clientUse;
}

void sessSetClientUseP(SessionObject* sess, void* p)
{
    // The pointer lies in the process part of the record and means something only in the process
    // that stored it.
    sess->priv->clientUse = p;
}

void sessSetCommFuncVecIndx(SessionObject* sess, u16 index)
{
    sess->priv->commVecIndex = index;
}

void sessGetServerLevel(SessionObject* sess, u16* version, u16* release, u16* level, u16* sublevel)
{
    // All four result addresses are written without a check, so none may be null.
    const u16* l = sess->priv->serverLevel;
    *version = l[0];
    *release = l[1];
    *level = l[2];
    *sublevel = l[3];
}

void sessSetServerLevel(SessionObject* sess, u16 version, u16 release, u16 level, u16 sublevel)
{
    u16* l = sess->priv->serverLevel;
    l[0] = version;
    l[1] = release;
    l[2] = level;
    l[3] = sublevel;
}

void sessSetEventVector(SessionObject* sess, const u8* vector, u16 length)
{
    // Cleared before the length is checked: after a rejected vector every event tests as not
    // wanted, instead of being answered from an older vector. For the same reason vector must not
    // point at the stored one.
    std::memset(sess->priv->eventVector, 0, SESS_EVENT_VECTOR_SIZE);
    if (length == SESS_EVENT_VECTOR_SIZE && vector != nullptr) {
        std::memcpy(sess->priv->eventVector, vector, SESS_EVENT_VECTOR_SIZE);
        return;
    }
    if (Trace[TR_SESSION])
        trPrintf(TR_POS, "Unable to set event vector, vector size %d does not agree with passed size %d\n",
                 (int)SESS_EVENT_VECTOR_SIZE, (int)length);
}

int sessTestEventVector(SessionObject* sess, u16 id)
{
    if (id < SESS_EVENT_FIRST || id > SESS_EVENT_LAST)
        return 0;
    // Event 14010 is bit 10, that is byte 1 under mask 0x20. The last event, 14999, is bit 999,
    // the lowest bit of byte 124, so the id range fills the 125 bytes exactly.
    return testBit(sess->priv->eventVector, SESS_EVENT_VECTOR_SIZE, id - SESS_EVENT_FIRST);
}

void sessCopyFuncMap(SessionObject* sess, const u8* map)
{
    std::memcpy(sess->priv->serverFuncMap, map, SESS_FUNC_MAP_SIZE);
}

int sessTestFuncMap(SessionObject* sess, u8 bit)
{
    return testBit(sess->priv->serverFuncMap, SESS_FUNC_MAP_SIZE, bit);
}

void sessResetClientFuncMap(SessionObject* sess, u8 bit)
{
    // The parameter can reach 255 while the map ends at bit 127, hence the check. The complement
    // is computed as an int and cast back to a byte; for bit 4 it is 0xF7.
    if (bit / 8 < SESS_FUNC_MAP_SIZE)
        sess->priv->clientFuncMap[bit / 8] &= (u8)~bvtMaskTable[bit % 8];
}

int sessTestClientFuncMap(SessionObject* sess, u8 bit)
{
    return testBit(sess->priv->clientFuncMap, SESS_FUNC_MAP_SIZE, bit);
}

void sessSetClientCapabilities(SessionObject* sess)
{
    for (size_t i = 0; i < clientCapabilityCount; ++i) {
        u8 bit = clientCapabilityTable[i];
        // Only adds bits. A later call would bring back capabilities that sessResetClientFuncMap
        // has removed.
        sess->priv->clientFuncMap[bit / 8] |= bvtMaskTable[bit % 8];
    }
}

char* sessGetPasswordAddr(SessionObject* sess)
{
    // Text written through this address bypasses the cutting and upper-casing of sessSetPassword;
    // the writer must keep within the field and terminate it.
    return sess->priv->password;
}

void sessSetPassword(SessionObject* sess, const char* text)
{
    char* field = sess->priv->password;
    if (text == nullptr)
        return;
    // Cut first, then upper-cased in place, so the caller's text is not changed. Without an
    // NlsStrUpper operation the password keeps its case.
    copyCut(field, SESS_PASSWORD_SIZE, text);
    NlsInfoObject* nls = nlsInfo();
    if (nls != nullptr && nls->NlsStrUpper != nullptr)
        nls->NlsStrUpper(field);
}

void sessClearPassword(SessionObject* sess)
{
    // volatile: the compiler may not drop the clearing of a secret.
    volatile char* p = sess->priv->password;
    // Covers the whole field rather than stopping at the terminator, so bytes behind a short
    // password go too.
    for (size_t i = 0; i < SESS_PASSWORD_SIZE; ++i)
        p[i] = 0;
    // The flag describes the password just removed and must not carry over to the next one.
    sess->priv->passwordFromFile = 0;
}

// ---- Event cache ----

int sessCacheEvent(SessionObject* sess, u8* verb)
{
    if (Trace[TR_ENTER])
        trPrintf(TR_POS, "Entering function: sessCacheEvent()\n");
    LinkedList* cache = sess->priv->eventCache;
    // No verb is not an error; there is nothing to store or release.
    if (verb == nullptr)
        return 0;
    // A session without a cache is treated like a failed insertion.
    if (cache == nullptr || cache->llInsertAtBottom(cache, verb) == nullptr) {
        // Ownership passes with the call whatever the result, so the caller must not use or
        // release verb after an error either.
        BVT_FREE(verb);
        return RC_NO_MEMORY;
    }
    return 0;
}

int sessFlushEvent(SessionObject* sess)
{
    if (Trace[TR_ENTER])
        trPrintf(TR_POS, "Entering function: sessFlushEvent()\n");
    LinkedList* cache = sess->priv->eventCache;
    if (cache == nullptr || cache->llIsEmpty(cache))
        return 0;
    // Passing null starts at the head, and each step finds the next item from the current one. The
    // items must therefore stay in the list until the loop is done.
    for (LLNode* n = cache->llGetNextItem(cache, nullptr); n != nullptr; n = cache->llGetNextItem(cache, n))
        sess->sessSendVerb(sess, static_cast<const u8*>(cache->llGetData(cache, n)));
    // Empties the list but keeps it, so later events can be cached again.
    cache->llDeleteAllItems(cache);
    return 0;
}
