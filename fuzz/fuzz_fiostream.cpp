// Fuzz target of the object data stream's reader: fioWrite parses an incoming
// stream, in pieces, into a file of a scratch directory. The first two bytes
// choose how:
//   byte 0 bit 0: the block carries the sparse flag (MAKESPARSEFILE is yes)
//          bit 1: the block comes from an old-format record
//          bit 2: replace an existing file (else create a new one)
//          bit 3: the object is a directory
//          bit 4: small pieces (1 to 16 bytes), else up to 4,096
//   byte 1: seed of the piece sizes.
// The rest is the stream. The reader must answer with its documented codes,
// never take more than it was given, and whenever it accepts a stream, the
// stream must be well formed and the file must hold exactly its data block.
// Lists are taken without touching the file system (the list calls are
// replaced), so the scratch objects keep their permissions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "filesys/fiostream.h"
#include "filesys/fmfspec.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "unixware/psacl.h"

namespace {

void require(bool ok)
{
    if (!ok)
        abort();
}

int acceptSet(const char*, int, int, const char*, const void*, size_t) { return 0; }
int acceptRemove(const char*, int, int, const char*) { return 0; }

std::string gDir;
optionObject* gOptions = nullptr;

void removeScratch()
{
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
}

void setUp()
{
    if (!gDir.empty())
        return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz_fiostream.XXXXXX").string();
    require(mkdtemp(tmpl.data()) != nullptr);
    gDir = tmpl;
    atexit(removeScratch);
    gOptions = new_optionObject(ctCLBackup, nullptr);
    require(gOptions != nullptr);
    optionObjectP = gOptions;
    gOptions->optionsP->doSparseFile = 1;
    static psAclSysOps ops = *psAclDefaultSysOps();
    ops.setxattr = acceptSet;
    ops.removexattr = acceptRemove;
    psAclSetSysOps(&ops);
    require(mkdir((gDir + "/dir").c_str(), 0700) == 0);
}

u32 be32(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

// The reference reading of a stream: true when it is well formed, with the
// file-data block's bytes in *data.
bool wellFormed(const u8* s, size_t n, bool directory, std::vector<u8>* data)
{
    data->clear();
    if (n == 0)
        return true;
    u8 version = s[0];
    if (version < 1 || version > 4)
        return false;
    size_t hs = version == 1 ? 5 : 9;
    size_t pos = 1;
    bool seen = false;
    while (pos < n) {
        if (n - pos < hs)
            return false;
        u8 type = s[pos];
        u64 len = version == 1 ? be32(s + pos + 1) : ((u64)be32(s + pos + 1) << 32) | be32(s + pos + 5);
        pos += hs;
        if (type == SDB_TYPE_EOF)
            return pos == n;
        if (type == SDB_TYPE_ACL && (len > FIO_ACL_BLOCK_MAX || len % PS_ACL_ENTRY_SIZE != 0))
            return false;
        if (type == SDB_TYPE_FILE_DATA) {
            if (seen || (directory && len > 0))
                return false;
            seen = true;
        }
        if (n - pos < len)
            return false;
        if (type == SDB_TYPE_FILE_DATA)
            data->assign(s + pos, s + pos + len);
        pos += (size_t)len;
    }
    return true;
}

std::vector<u8> fileBytes(const std::string& path)
{
    std::vector<u8> out;
    int fd = open(path.c_str(), O_RDONLY);
    require(fd >= 0);
    u8 buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    close(fd);
    return out;
}

bool documented(int rc)
{
    return rc == RC_OK || rc == RC_BAD_STREAM || rc == RC_UNEXPECTED;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size)
{
    if (size < 2)
        return 0;
    setUp();
    u8 how = in[0];
    u32 seed = in[1];
    const u8* stream = in + 2;
    size_t length = size - 2;
    bool directory = (how & 0x08) != 0;
    bool replace = (how & 0x04) != 0;

    attrib a{};
    a.format = ATTRIB_FORMAT_THIS_PLATFORM;
    a.type = (directory ? ATTRIB_TYPE_DIR : ATTRIB_TYPE_FILE) | ATTRIB_TYPE_ORDINARY | ATTRIB_TYPE_PROCESSABLE;
    a.mode = (directory ? S_IFDIR : S_IFREG) | 0600;
    a.uid = geteuid();
    a.gid = getegid();
    a.mtime = 1000000000;
    if (how & 0x01)
        a.flags |= ATTRIB_FLAG_SPARSE;
    if (how & 0x02)
        a.flags |= ATTRIB_FLAG_OLD_FORMAT;

    std::string name = directory ? "/dir" : "/file";
    std::string path = gDir + name;
    if (!directory) {
        unlink(path.c_str());
        if (replace) {
            // An old version to overwrite, sometimes in place.
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            require(fd >= 0);
            std::vector<u8> old(seed * 97, 0xAB);
            require(write(fd, old.data(), old.size()) == (ssize_t)old.size());
            close(fd);
        }
    }
    FileSpec* spec = fmNewFileSpec(gDir.c_str(), "", name.c_str());
    require(spec != nullptr);
    FioHandle* h = nullptr;
    int rc = fioOpen(spec, &a, directory || replace ? FIO_MODE_REPLACE : FIO_MODE_CREATE, nullptr, &h);
    require(rc == RC_OK && h != nullptr);

    u32 maxPiece = (how & 0x10) ? 16 : 4096;
    size_t pos = 0;
    int writeRc = RC_OK;
    while (pos < length) {
        seed = seed * 1103515245u + 12345u;
        u32 n = 1 + (seed >> 8) % maxPiece;
        if (n > length - pos)
            n = (u32)(length - pos);
        u32 used = 0;
        writeRc = fioWrite(h, stream + pos, n, &used);
        require(used <= n);
        require(documented(writeRc));
        if (writeRc != RC_OK)
            break;
        require(used == n);
        pos += n;
    }
    int closeRc = fioClose(h);
    require(documented(closeRc));

    std::vector<u8> data;
    bool ok = wellFormed(stream, length, directory, &data);
    if (writeRc == RC_OK && closeRc == RC_OK) {
        require(ok);
        if (!directory)
            require(fileBytes(path) == data);
    } else if (writeRc != RC_UNEXPECTED) {
        require(!ok);
    }
    fmDeleteFileSpec(spec);
    return 0;
}
