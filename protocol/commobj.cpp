// The communication object, its generic operations, CommInfo and the
// parameter-block loaders (see protocol/commobj.h).
#include "protocol/commobj.h"

#include <algorithm>
#include <cstring>

#include "protocol/commglobal.h"
#include "runtime/mempool.h"
#include "runtime/optblock.h"
#include "runtime/optids.h"
#include "runtime/optobj.h"
#include "runtime/psmutex.h"
#include "runtime/trace.h"
#include "unixware/pstcp.h"

namespace {

// Copies a terminated text into a field of size bytes, cut and terminated.
void copyText(char* dst, size_t size, const char* src, size_t srcSize)
{
    // The length stops at the source's NUL, at the end of its array, or one byte short of the
    // destination, whichever comes first. A 9-byte field thus keeps at most 8 characters. Filling
    // the rest with zeros gives the terminator and removes any older, longer text. A size of 0
    // must not be passed, since size - 1 would wrap.
    size_t n = strnlen(src, std::min(size - 1, srcSize));
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, size - n);
}

// Both sizes come from the array types, so a call cannot pass a wrong length; it works only on
// real arrays, not on pointers.
template <size_t N, size_t M>
void copyText(char (&dst)[N], const char (&src)[M])
{
    copyText(dst, N, src, M);
}

// Whether TCPWINDOWSIZE was set rather than left at its default: its source
// mark in the process's option object when that object holds this block;
// for a block no live option object holds, a value other than the default.
bool windowSizeGiven(const optionBlock* o)
{
    // The mark counts only if the option object holds this very block and the lookup returned 1.
    // With a mark, a size set explicitly to the default value still counts as given; the
    // comparison at the end cannot tell that case from an untouched option.
    optionObject* owner = optGetThreadOptionObjectP();
    u8 mark = OPT_SRC_DEFAULT;
    if (owner != nullptr && owner->optionsP == o && optGetSourceEntry(owner, OPT_TCPWINDOWSIZE, &mark) == 1)
        return mark != OPT_SRC_DEFAULT;
    return o->tcpWindowSize != OPT_DEFAULT_TCP_WINDOW;
}

// The entries are positional and must follow the slot order of commMethodTable. Open, Flush,
// Close, Abort, InitInbound and TerminateInbound share one signature, so swapping two of them
// would still compile and would call the wrong operation.
const commMethodTable kTcpMethod = {
    TcpInit,          TcpOpen,          TcpRead,          TcpReadAvailable,      TcpWrite,
    TcpFlush,         TcpClose,         TcpAbort,         TcpEnd,                TcpInitInbound,
    TcpAcceptInbound, TcpTerminateInbound, TcpGetValue,   TcpLoadCommObjOptions, TcpSetCommObjOption,
    TcpGetCommObjOption, TcpGetLastError,
};

} // namespace

// ---- Field copies ----

int commFieldSet(const CommField* table, int count, void* block, u8 index, const void* value)
{
    if (index >= count || value == nullptr)
        return 0;
    const CommField& f = table[index];
    u8* dst = static_cast<u8*>(block) + f.offset;
    // The source text is scanned for at most the field's own size, so a longer value is cut: an
    // 18-byte field keeps 17 characters. For other fields the caller must supply exactly f.size
    // readable bytes, as no length is passed.
    if (f.text)
        copyText(reinterpret_cast<char*>(dst), f.size, static_cast<const char*>(value), f.size);
    else
        std::memcpy(dst, value, f.size);
    return 1;
}

int commFieldGet(const CommField* table, int count, const void* block, u8 index, void* out)
{
    if (index >= count || out == nullptr)
        return 0;
    const CommField& f = table[index];
    // Copying bytes rather than assigning puts no alignment demand on the caller's buffer, and
    // text and binary fields need no separate handling.
    std::memcpy(out, static_cast<const u8*>(block) + f.offset, f.size);
    return 1;
}

// ---- The session's pool base ----

void* commSessPoolBase(const SessionObject* sess)
{
    if (sess == nullptr)
        return nullptr;
    void* base = nullptr;
    // SessionObject is only declared here, so the field is reached by its byte offset, 576 with
    // 8-byte pointers. The session's layout and COMM_SESS_POOL_BASE_OFFSET must therefore change
    // together.
    std::memcpy(&base, reinterpret_cast<const u8*>(sess) + COMM_SESS_POOL_BASE_OFFSET, sizeof base);
    return base;
}

// ---- Construction ----

commObj* commNewCommMethod(int pool, SessionObject* sess)
{
    auto* obj = static_cast<commObj*>(mpAlloc(pool, (i32)sizeof(commObj)));
    if (obj == nullptr)
        return nullptr;
    auto* info = static_cast<CommInfo*>(mpAlloc(pool, (i32)sizeof(CommInfo)));
    // Neither this exit nor the one for a missing pool base frees anything: the blocks belong to
    // the pool and go with it.
    if (info == nullptr)
        return nullptr;
    std::memset(static_cast<void*>(obj), 0, sizeof *obj);
    std::memset(static_cast<void*>(info), 0, sizeof *info);
    obj->poolHandle = pool;
    if (sess != nullptr) {
        auto* base = static_cast<u8*>(commSessPoolBase(sess));
        if (base == nullptr)
            return nullptr; // the session must hold its pool base first
        // Stores a distance instead of an address: with the base at 0x1000 and the block at 0x1400
        // the reference is 0x400, and a process that maps the pool elsewhere adds its own base.
        // This requires the block to come from the pool whose base the session holds.
        obj->commInfoRef = (uintptr_t)(reinterpret_cast<u8*>(info) - base);
    } else {
        obj->commInfoRef = reinterpret_cast<uintptr_t>(info);
    }
    obj->session = sess;
    commNewCommLoad(obj);
    return obj;
}

int commNewCommLoad(commObj* obj)
{
    // The list is positional, like the method table, and several slots share a signature, so its
    // order must match commFuncTable. commInit and commTerminate are the functions from
    // commglobal, which take a method number and not an object.
    obj->commFunc = commFuncTable{
        commLoad,           commInit,           commOpen,           commRead,
        commReadAvailable,  commWrite,          commFlush,          commClose,
        commAbort,          commTerminate,      commInitInbound,    commAcceptInbound,
        commTerminateInbound, commGetValue,     commLoadCommOptions, commSetCommOption,
        commGetCommOption,  commGetLastError,
    };
    // Reinstalling the vectors also unloads the method, so commLoad must run again before the
    // transport operations reach one. The stored method number and the private area are left as
    // they are.
    obj->commMethodFunc = commMethodTable{};
    return 0;
}

int commDestroyCommMethod(commObj* obj)
{
    (void)obj;
    return 0;
}

// Only the pointer changes; commInfoRef is not converted. Since commGetCommInfo decides by the
// session whether that field is an address or an offset, going from no session to a session, or
// back, would make it misread the reference.
void commSetSessPtr(commObj* obj, SessionObject* sess) { obj->session = sess; }

CommInfo* commGetCommInfo(commObj* obj)
{
    // Without a session the reference is already an address, and may be null if none was stored.
    if (obj->session == nullptr)
        return reinterpret_cast<CommInfo*>(obj->commInfoRef);
    // Zero means no block, so it is tested before the base is added; otherwise the result would be
    // the pool's first block.
    if (obj->commInfoRef == 0)
        return nullptr;
    auto* base = static_cast<u8*>(commSessPoolBase(obj->session));
    if (base == nullptr)
        return nullptr;
    return reinterpret_cast<CommInfo*>(base + obj->commInfoRef);
}

void commCopyComm(commObj* from, commObj* to)
{
    // The private area is copied byte for byte, so whatever it refers to is afterwards shared by
    // both objects. Session, vectors and method number are not copied, so the target needs its own
    // commLoad.
    std::memcpy(to->methodPrivate, from->methodPrivate, COMM_PRIVATE_SIZE);
    CommInfo* src = commGetCommInfo(from);
    CommInfo* dst = commGetCommInfo(to);
    // Two objects may resolve to the same block, and memcpy does not allow overlapping ranges.
    if (src != nullptr && dst != nullptr && src != dst)
        std::memcpy(dst, src, sizeof(CommInfo));
}

u32 sizeofCommInfo() { return (u32)sizeof(CommInfo); }

// ---- Filling CommInfo from the options ----

int setCommInfo(commObj* obj, const optionBlock* o, u16 method)
{
    if (Trace[TR_COMMDETAIL])
        trPrintf(TR_POS, "setCommInfo: Entry: Getting information for communication method %d.\n", method);
    // The values are gathered in a local block and handed over only at the end, so an unknown
    // method returns with the object unchanged. Clearing it first keeps indeterminate stack bytes
    // out of the copy.
    CommInfo block;
    std::memset(&block, 0, sizeof block);
    void (*load)(commObj*, const CommInfo*) = nullptr;
    switch (method) {
    case COMM_TCPIP:
    case COMM_FYXIO: {
        TcpCommInfo& b = block.tcp;
        b.serverPort = (u32)o->tcpPortNum;
        b.clientPort = (u32)o->tcpClientPortNum;
        copyText(b.clientAddr, o->tcpClientAddr);
        // This field has no terminator, so all 8 bytes are copied as they stand; copyText would
        // keep only 7 and write a NUL over the last.
        std::memcpy(b.commServerName, o->plvServerName, COMM_SERVER_NAME_SIZE);
        copyText(b.serverAddr, o->tcpServerAddr);
        b.windowSize = (u32)o->tcpWindowSize;
        b.windowGiven = windowSizeGiven(o) ? 1 : 0;
        b.buffSize = o->tcpBuffSize;
        b.debug = o->tcpDebug;
        b.noDelay = o->tcpDelay;
        load = TcpLoadCommObjOptions;
        break;
    }
    case COMM_SNALU62: {
        SnaCommInfo& b = block.sna;
        copyText(b.symDest, o->sym_dest_name);
        copyText(b.partnerLu, o->partner_LU_name);
        copyText(b.tpName, o->TP_name);
        copyText(b.modeName, o->modeName);
        b.buffSize = (u32)o->dCPICBufSize;
        load = SnaLoadCommObjOptions;
        break;
    }
    case COMM_IPXSPX: {
        IpxCommInfo& b = block.ipx;
        // The option block holds these two values as byte arrays while the layout has u32 fields.
        // The assertion ensures equal sizes, and memcpy keeps the byte order unchanged.
        static_assert(sizeof o->ipxSocket == sizeof b.socket && sizeof o->ipxServerNet == sizeof b.serverNet);
        std::memcpy(&b.socket, o->ipxSocket, sizeof b.socket);
        copyText(b.serverAddr, o->ipxServerAddress);
        std::memcpy(&b.serverNet, o->ipxServerNet, sizeof b.serverNet);
        std::memcpy(b.serverNode, o->ipxServerNode, sizeof b.serverNode);
        b.serverSock0 = o->ipxServerSock0;
        b.serverSock1 = o->ipxServerSock1;
        b.buffSize = o->ipxBuffSize;
        load = IpxLoadCommObjOptions;
        break;
    }
    case COMM_NETBIOS: {
        NetbiosCommInfo& b = block.netbios;
        copyText(b.ownName, o->netbiosName);
        copyText(b.serverName, o->serverbiosName);
        b.buffSize = (u32)o->netbiosBufSize;
        b.timeout = (u32)o->netbiosTimeout;
        b.adapter = (u32)o->lanAdapter;
        load = NetbiosLoadCommObjOptions;
        break;
    }
    case COMM_NAMEDPIPES:
        copyText(block.pipe.pipeName, o->pipeName);
        load = PipeLoadCommObjOptions;
        break;
    case COMM_SHAREDMEM:
        copyText(block.shm.queueName, o->servqueueName);
        block.shm.port = (u32)o->shmPortNum;
        load = ShmLoadCommObjOptions;
        break;
    // Reached by methods 4, 10 and 13 as well as unknown numbers, even though the union's TCP/IP
    // layout also lists 13.
    default:
        return RC_COMM_BAD_METHOD;
    }
    // The loader is called directly and not through commMethodFunc, so the parameters can be
    // filled before commLoad, and also for methods that commLoad refuses.
    load(obj, &block);
    if (Trace[TR_COMMDETAIL])
        trPrintf(TR_POS, "setCommInfo: Exit.\n");
    return 0;
}

// ---- Loaders of the methods that cannot be loaded ----

namespace {

// A field's index is its position in the table, here 4 for buffSize. Inserting or reordering rows
// would change what existing indexes mean to callers; the same holds for the tables below.
const CommField kSnaFields[] = {
    {offsetof(SnaCommInfo, symDest), sizeof(SnaCommInfo::symDest), 1},
    {offsetof(SnaCommInfo, partnerLu), sizeof(SnaCommInfo::partnerLu), 1},
    {offsetof(SnaCommInfo, tpName), sizeof(SnaCommInfo::tpName), 1},
    {offsetof(SnaCommInfo, modeName), sizeof(SnaCommInfo::modeName), 1},
    {offsetof(SnaCommInfo, buffSize), sizeof(u32), 0},
};
// serverNode is six raw bytes and not text, so its flag is 0: a zero byte inside it must not end
// the copy.
const CommField kIpxFields[] = {
    {offsetof(IpxCommInfo, socket), sizeof(u32), 0},
    {offsetof(IpxCommInfo, serverAddr), sizeof(IpxCommInfo::serverAddr), 1},
    {offsetof(IpxCommInfo, serverNet), sizeof(u32), 0},
    {offsetof(IpxCommInfo, serverNode), sizeof(IpxCommInfo::serverNode), 0},
    {offsetof(IpxCommInfo, serverSock0), 1, 0},
    {offsetof(IpxCommInfo, serverSock1), 1, 0},
    {offsetof(IpxCommInfo, buffSize), sizeof(u32), 0},
};
const CommField kNetbiosFields[] = {
    {offsetof(NetbiosCommInfo, ownName), sizeof(NetbiosCommInfo::ownName), 1},
    {offsetof(NetbiosCommInfo, serverName), sizeof(NetbiosCommInfo::serverName), 1},
    {offsetof(NetbiosCommInfo, buffSize), sizeof(u32), 0},
    {offsetof(NetbiosCommInfo, timeout), sizeof(u32), 0},
    {offsetof(NetbiosCommInfo, adapter), sizeof(u32), 0},
};
const CommField kPipeFields[] = {
    {offsetof(PipeCommInfo, pipeName), sizeof(PipeCommInfo::pipeName), 1},
};
const CommField kShmFields[] = {
    {offsetof(ShmCommInfo, queueName), sizeof(ShmCommInfo::queueName), 1},
    {offsetof(ShmCommInfo, port), sizeof(u32), 0},
};

// The member pointer picks one layout of the union, and just that layout's bytes are copied; bytes
// of the union beyond it keep their old content. A missing block on either side, or a block copied
// onto itself, makes the call do nothing.
template <typename Layout>
void loadLayout(commObj* obj, const CommInfo* block, Layout CommInfo::*member)
{
    CommInfo* own = commGetCommInfo(obj);
    if (own != nullptr && block != nullptr && own != block)
        std::memcpy(&(own->*member), &(block->*member), sizeof(Layout));
}

// The bound N is taken from the table, so adding a row extends the valid index range without
// another change. An object without a CommInfo gives 0, the same as an index out of range.
template <size_t N>
int setField(commObj* obj, const CommField (&table)[N], u8 index, const void* value)
{
    CommInfo* own = commGetCommInfo(obj);
    return own != nullptr ? commFieldSet(table, (int)N, own, index, value) : 0;
}

template <size_t N>
int getField(commObj* obj, const CommField (&table)[N], u8 index, void* out)
{
    CommInfo* own = commGetCommInfo(obj);
    return own != nullptr ? commFieldGet(table, (int)N, own, index, out) : 0;
}

} // namespace

// Each family pairs one union member with its own field table. The set and get functions apply the
// table's offsets to the start of CommInfo, which is correct because every member of a union
// begins at offset 0. The table and the member named in the loader must describe the same layout.
void SnaLoadCommObjOptions(commObj* obj, const CommInfo* block) { loadLayout(obj, block, &CommInfo::sna); }
int SnaSetCommObjOption(commObj* obj, u8 index, const void* value) { return setField(obj, kSnaFields, index, value); }
int SnaGetCommObjOption(commObj* obj, u8 index, void* out) { return getField(obj, kSnaFields, index, out); }
void IpxLoadCommObjOptions(commObj* obj, const CommInfo* block) { loadLayout(obj, block, &CommInfo::ipx); }
int IpxSetCommObjOption(commObj* obj, u8 index, const void* value) { return setField(obj, kIpxFields, index, value); }
int IpxGetCommObjOption(commObj* obj, u8 index, void* out) { return getField(obj, kIpxFields, index, out); }
void NetbiosLoadCommObjOptions(commObj* obj, const CommInfo* block) { loadLayout(obj, block, &CommInfo::netbios); }
int NetbiosSetCommObjOption(commObj* obj, u8 index, const void* value)
{
    return setField(obj, kNetbiosFields, index, value);
}
int NetbiosGetCommObjOption(commObj* obj, u8 index, void* out) { return getField(obj, kNetbiosFields, index, out); }
void PipeLoadCommObjOptions(commObj* obj, const CommInfo* block) { loadLayout(obj, block, &CommInfo::pipe); }
int PipeSetCommObjOption(commObj* obj, u8 index, const void* value) { return setField(obj, kPipeFields, index, value); }
int PipeGetCommObjOption(commObj* obj, u8 index, void* out) { return getField(obj, kPipeFields, index, out); }
void ShmLoadCommObjOptions(commObj* obj, const CommInfo* block) { loadLayout(obj, block, &CommInfo::shm); }
int ShmSetCommObjOption(commObj* obj, u8 index, const void* value) { return setField(obj, kShmFields, index, value); }
int ShmGetCommObjOption(commObj* obj, u8 index, void* out) { return getField(obj, kShmFields, index, out); }

// ---- Generic operations ----

int commLoad(commObj* obj, u16 method)
{
    // A refused method also drops whatever was loaded before, so later operations return their
    // no-entry values. obj->method is not touched and still shows the last successful load.
    if (method != COMM_TCPIP) {
        obj->commMethodFunc = commMethodTable{};
        return RC_COMM_BAD_METHOD;
    }
    obj->commMethodFunc = kTcpMethod;
    obj->method = method;
    // The table is written under comm_mutex, so that two threads loading at
    // once agree on which of them installed the entries.
    psMutexLock(&comm_mutex);
    commInstallGlobalFunc(method, COMM_GLOBAL_TERM, obj->commMethodFunc.End);
    int installed = commInstallGlobalFunc(method, COMM_GLOBAL_INIT, obj->commMethodFunc.Init);
    // The lock must be released before the global init is called, because commInit takes
    // comm_mutex itself.
    psMutexUnlock(&comm_mutex);
    // Only the load that filled the empty init entry gets 1. The first TCP/IP load therefore
    // returns the rc of TcpInit, while a second object's load gets 0 and returns 0 without calling
    // it, until commInitGlobalFuncTable clears the table again.
    if (installed)
        return obj->commFunc.commInit(method);
    return 0;
}

int commOpen(commObj* obj)
{
    // The lock covers the whole Open, so opens run one at a time in the process and not alongside
    // a method's global init or terminate.
    psMutexLock(&comm_mutex);
    int rc = obj->commMethodFunc.Open != nullptr ? obj->commMethodFunc.Open(obj) : 0;
    psMutexUnlock(&comm_mutex);
    return rc;
}

int commRead(commObj* obj, void* buffer, u32 count)
{
    // Without a loaded method the result is 0 and the buffer is untouched, so a caller must have
    // checked the rc of commLoad before it relies on the data.
    return obj->commMethodFunc.Read != nullptr ? obj->commMethodFunc.Read(obj, buffer, count) : 0;
}

i32 commReadAvailable(commObj* obj, void* buffer, u32 max, i32* err)
{
    *err = -1;
    // The error was preset to -1 above, so with no entry both the result and *err report failure.
    // That store is unconditional, so err must not be null.
    return obj->commMethodFunc.ReadAvailable != nullptr ? obj->commMethodFunc.ReadAvailable(obj, buffer, max, err)
                                                         : -1;
}

int commWrite(commObj* obj, const void* buffer, u32 count)
{
    return obj->commMethodFunc.Write != nullptr ? obj->commMethodFunc.Write(obj, buffer, count) : 0;
}

int commFlush(commObj* obj)
{
    return obj->commMethodFunc.Flush != nullptr ? obj->commMethodFunc.Flush(obj) : 0;
}

int commClose(commObj* obj)
{
    return obj->commMethodFunc.Close != nullptr ? obj->commMethodFunc.Close(obj) : 0;
}

void commAbort(commObj* obj)
{
    // The method's Abort returns an int, but this operation is void and drops it.
    if (obj->commMethodFunc.Abort != nullptr)
        obj->commMethodFunc.Abort(obj);
}

int commInitInbound(commObj* obj)
{
    return obj->commMethodFunc.InitInbound != nullptr ? obj->commMethodFunc.InitInbound(obj) : 0;
}

int commAcceptInbound(commObj* listening, commObj* accepted, u32 nonBlocking)
{
    // The listening object's vector decides which method accepts; the accepted object's vector is
    // not consulted here, and both pointers go to the method as given.
    return listening->commMethodFunc.AcceptInbound != nullptr
               ? listening->commMethodFunc.AcceptInbound(listening, accepted, nonBlocking)
               : 0;
}

int commTerminateInbound(commObj* obj)
{
    return obj->commMethodFunc.TerminateInbound != nullptr ? obj->commMethodFunc.TerminateInbound(obj) : 0;
}

int commGetValue(commObj* obj, u8 what, char* out)
{
    // The missing-entry value is 1 here, unlike the 0 of the transfer operations, and out is left
    // unwritten.
    return obj->commMethodFunc.GetValue != nullptr ? obj->commMethodFunc.GetValue(obj, what, out) : 1;
}

void commLoadCommOptions(commObj* obj, const CommInfo* block)
{
    // With no method loaded the block is ignored without any sign to the caller, so commLoad has
    // to come first on this path.
    if (obj->commMethodFunc.LoadCommObjOptions != nullptr)
        obj->commMethodFunc.LoadCommObjOptions(obj, block);
}

int commSetCommOption(commObj* obj, u8 index, const void* value)
{
    return obj->commMethodFunc.SetCommObjOption != nullptr ? obj->commMethodFunc.SetCommObjOption(obj, index, value)
                                                            : 1;
}

int commGetCommOption(commObj* obj, u8 index, void* out)
{
    return obj->commMethodFunc.GetCommObjOption != nullptr ? obj->commMethodFunc.GetCommObjOption(obj, index, out)
                                                            : 1;
}

i32 commGetLastError(commObj* obj)
{
    // The value comes from the method's entry; the object's lastError field is not read here, so
    // without a method the result is 0 whatever that field holds.
    return obj->commMethodFunc.GetLastError != nullptr ? obj->commMethodFunc.GetLastError(obj) : 0;
}
