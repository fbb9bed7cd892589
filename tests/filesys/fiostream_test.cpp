// The object data stream: its exact bytes, reassembly over any chunking,
// the refusal of malformed streams, sparse and in-place restores, special
// files, planted links, set-id bits on partial files, files beyond 4 GiB
// and the open-file registry.
#include "filesys/fiostream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filesys/fmfspec.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "unixware/psacl.h"
#include "tests/support/testacl.h"
#include "tests/support/testbytes.h"

namespace {

using Bytes = std::vector<u8>;

const std::vector<psAclEntry> kList = {{PS_ACL_USER_OBJ, PS_ACL_NO_ID, 7, 0},
                                       {PS_ACL_USER, 2468, 4, 0},
                                       {PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 5, 0},
                                       {PS_ACL_CLASS_OBJ, PS_ACL_NO_ID, 5, 0},
                                       {PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 1, 0}};
constexpr u32 kListBytes = 5 * PS_ACL_ENTRY_SIZE;

Bytes be32(u32 v) { return {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v}; }

Bytes header(u8 type, u64 length)
{
    Bytes h{type};
    for (u8 b : be32((u32)(length >> 32)))
        h.push_back(b);
    for (u8 b : be32((u32)length))
        h.push_back(b);
    return h;
}

Bytes listBytes(const std::vector<psAclEntry>& list)
{
    const u8* p = reinterpret_cast<const u8*>(list.data());
    return Bytes(p, p + list.size() * sizeof(psAclEntry));
}

Bytes readAll(const std::string& path)
{
    Bytes out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    u8 buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    close(fd);
    return out;
}

void writeAllTo(const std::string& path, const Bytes& data, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
    chmod(path.c_str(), mode);
}

// A chunking: the size of the next piece (at least 1).
using Chunker = std::function<u32()>;
Chunker fixed(u32 n)
{
    return [n] { return n; };
}

class FioStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "fiostream_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        options = new_optionObject(ctCLBackup, nullptr);
        ASSERT_NE(options, nullptr);
        optionObjectP = options;
        std::string probe = dir + "/probe";
        writeAllTo(probe, {});
        std::vector<psAclEntry> list = kList;
        aclSupported = psAcl(probe.c_str(), PS_ACL_SET, 5, list.data(), PS_ACL_NOFOLLOW) == 0;
        unlink(probe.c_str());
    }
    void TearDown() override
    {
        for (FileSpec* s : specs)
            fmDeleteFileSpec(s);
        optionObjectP = nullptr;
        delete_optionObject(options);
        trTestVec[TST_RETURNRC] = {};
        fioSetRegistryActive(0);
        psAclSetSysOps(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void setSparse(bool on) { options->optionsP->doSparseFile = on ? 1 : 0; }

    // A spec for dir/<sub>/<name>; sub may be empty.
    FileSpec* spec(const std::string& name, const std::string& sub = "")
    {
        FileSpec* s = fmNewFileSpec(dir.c_str(), sub.empty() ? "" : ("/" + sub).c_str(), ("/" + name).c_str());
        specs.push_back(s);
        return s;
    }
    std::string path(const std::string& name) { return dir + "/" + name; }

    attrib attrOf(const std::string& name)
    {
        attrib a{};
        EXPECT_EQ(fioGetAttrib(spec(name), &a, 0), 0);
        return a;
    }

    // The whole stream of an object through fioRead, by the caller's stop
    // rule: until RC_FINISHED or a call that produced less than its room.
    Bytes readStream(const std::string& name, const Chunker& next, const attrib* a = nullptr)
    {
        FioHandle* h = nullptr;
        EXPECT_EQ(fioOpen(spec(name), a, FIO_MODE_READ, nullptr, &h), 0);
        if (h == nullptr)
            return {};
        Bytes out;
        for (;;) {
            u32 room = next();
            size_t at = out.size();
            out.resize(at + room);
            u32 got = 0;
            int rc = fioRead(h, out.data() + at, room, &got);
            out.resize(at + got);
            if (rc == RC_FINISHED) {
                EXPECT_EQ(got, 0u);
                break;
            }
            EXPECT_EQ(rc, 0);
            if (rc != 0 || got < room)
                break;
        }
        EXPECT_EQ(fioClose(h), 0);
        return out;
    }

    // Restores stream onto name in mode in pieces; the first failing code
    // (of fioWrite, else of fioClose). between runs after the open and after
    // each piece.
    int writeStream(const std::string& name, const attrib& a, const Bytes& stream, const Chunker& next,
                    u16 mode = FIO_MODE_CREATE, const std::function<void(FioHandle*)>& between = nullptr)
    {
        FioHandle* h = nullptr;
        int rc = fioOpen(spec(name), &a, mode, nullptr, &h);
        if (rc != 0)
            return rc;
        if (between)
            between(h);
        size_t at = 0;
        while (at < stream.size()) {
            u32 n = next();
            if (n > stream.size() - at)
                n = (u32)(stream.size() - at);
            u32 used = 0;
            rc = fioWrite(h, stream.data() + at, n, &used);
            if (rc != 0)
                break;
            EXPECT_EQ(used, n);
            at += n;
            if (between)
                between(h);
        }
        int crc = fioClose(h);
        return rc != 0 ? rc : crc;
    }

    // The block of a regular file of the given size and mode, as the server
    // would hand it back.
    static attrib fileAttr(u64 size, u32 mode = 0640, u32 aclSize = 0)
    {
        attrib a{};
        a.format = ATTRIB_FORMAT_THIS_PLATFORM;
        a.type = ATTRIB_TYPE_FILE | ATTRIB_TYPE_ORDINARY | ATTRIB_TYPE_PROCESSABLE;
        a.size = size;
        a.mode = S_IFREG | mode;
        a.uid = geteuid();
        a.gid = getegid();
        a.mtime = 1000000000;
        a.atime = 1000000100;
        a.aclSize = aclSize;
        return a;
    }

    std::string dir;
    optionObject* options = nullptr;
    std::vector<FileSpec*> specs;
    bool aclSupported = false;
};

#define SKIP_WITHOUT_ACLS()                                                                                       \
    if (!aclSupported)                                                                                            \
    GTEST_SKIP() << "the temporary directory's file system keeps no ACLs"

const Bytes kTen = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST_F(FioStreamTest, StreamBytesAreExact)
{
    writeAllTo(path("ten"), kTen);
    Bytes golden = cat({{0x04, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x0A}, kTen});
    EXPECT_EQ(readStream("ten", fixed(65536)), golden);
    // Buffers too small for a header split it across calls and the caller's
    // stop rule still reaches the data.
    for (u32 room : {1u, 2u, 5u, 8u, 9u, 10u, 19u, 20u})
        EXPECT_EQ(readStream("ten", fixed(room)), golden) << "room " << room;
    attrib ten = attrOf("ten");
    EXPECT_EQ(fioApproxSize(&ten), golden.size());

    // An empty file, and a directory, without a list: an empty stream.
    writeAllTo(path("empty"), {});
    EXPECT_EQ(readStream("empty", fixed(100)), Bytes{});
    mkdir(path("d").c_str(), 0755);
    EXPECT_EQ(readStream("d", fixed(100)), Bytes{});
    attrib empty = attrOf("empty");
    EXPECT_EQ(fioApproxSize(&empty), 0u);
}

TEST_F(FioStreamTest, ListBlockComesFirst)
{
    SKIP_WITHOUT_ACLS();
    writeAllTo(path("ten"), kTen, 0640);
    std::vector<psAclEntry> list = kList;
    ASSERT_EQ(psAcl(path("ten").c_str(), PS_ACL_SET, 5, list.data(), PS_ACL_NOFOLLOW), 0);
    Bytes acl = listBytes(listOf(path("ten")));
    ASSERT_EQ(acl.size(), kListBytes);
    Bytes golden = cat({{0x04}, header(0x1B, kListBytes), acl, header(0x02, 10), kTen});
    EXPECT_EQ(readStream("ten", fixed(65536)), golden);
    EXPECT_EQ(readStream("ten", fixed(7)), golden);
    attrib a = attrOf("ten");
    EXPECT_EQ(fioApproxSize(&a), golden.size());

    // A directory with a list: the main header and the list block only.
    mkdir(path("d").c_str(), 0755);
    list = kList;
    ASSERT_EQ(psAcl(path("d").c_str(), PS_ACL_SET, 5, list.data(), PS_ACL_NOFOLLOW), 0);
    EXPECT_EQ(readStream("d", fixed(65536)), cat({{0x04}, header(0x1B, kListBytes), listBytes(listOf(path("d")))}));
}

TEST_F(FioStreamTest, WriterTakesEveryStreamForm)
{
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<u32> pieces; // sizes of the fioWrite calls, the last one repeated
    };
    Bytes v4 = cat({{0x04}, header(0x02, 10), kTen});
    const Case cases[] = {
        {"version 4 in one call", v4, {1000}},
        {"version 1 with 5-byte headers", cat({{0x01, 0x02}, be32(10), kTen}), {1000}},
        {"versions 2 and 3", cat({{0x02}, header(0x02, 10), kTen}), {1000}},
        {"header split 1, 4, 4", v4, {1, 1, 4, 4, 100}},
        {"one byte at a time", v4, {1}},
        {"unknown block skipped", cat({{0x04}, header(0x33, 5), {9, 9, 9, 9, 9}, header(0x02, 10), kTen}), {3}},
        {"end block ends the stream", cat({{0x04}, header(0x02, 10), kTen, header(0x00, 0)}), {6}},
        {"empty blocks", cat({{0x04}, header(0x33, 0), header(0x02, 10), kTen}), {1000}},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string name = "out" + std::to_string(i++);
        size_t k = 0;
        Chunker next = [&] { return c.pieces[k < c.pieces.size() ? k++ : c.pieces.size() - 1]; };
        EXPECT_EQ(writeStream(name, fileAttr(10), c.stream, next), 0) << c.what;
        EXPECT_EQ(readAll(path(name)), kTen) << c.what;
    }

    // No fioWrite at all: the file is still made, with its attributes.
    EXPECT_EQ(writeStream("none", fileAttr(0, 0604), {}, fixed(1)), 0);
    struct stat st;
    ASSERT_EQ(stat(path("none").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST_F(FioStreamTest, MalformedStreamsAreRefused)
{
    struct Case {
        const char* what;
        Bytes stream;
        int rc;
    };
    const Case cases[] = {
        {"version 0", cat({{0x00}, header(0x02, 10), kTen}), RC_BAD_STREAM},
        {"version 5", cat({{0x05}, header(0x02, 10), kTen}), RC_BAD_STREAM},
        // Longer than the block buffer: refused at its header, never copied.
        {"list block of 64,513 bytes", cat({{0x04}, header(0x1B, FIO_ACL_BLOCK_MAX + 1), Bytes(70000, 1)}),
         RC_BAD_STREAM},
        {"list block of 2^32 + 12 bytes", cat({{0x04}, header(0x1B, (1ull << 32) + 12), Bytes(100, 1)}),
         RC_BAD_STREAM},
        {"list not of whole entries", cat({{0x04}, header(0x1B, 13), Bytes(13, 0)}), RC_BAD_STREAM},
        {"second file-data block", cat({{0x04}, header(0x02, 10), kTen, header(0x02, 1), {7}}), RC_BAD_STREAM},
        {"ends inside a header", cat({{0x04}, {0x02, 0, 0}}), RC_BAD_STREAM},
        {"ends inside the data", cat({{0x04}, header(0x02, 10), {1, 2, 3}}), RC_BAD_STREAM},
        {"bytes after the end block", cat({{0x04}, header(0x00, 0), {1}}), RC_UNEXPECTED},
    };
    int i = 0;
    for (const Case& c : cases) {
        for (u32 piece : {1u, 4096u}) {
            std::string name = "bad" + std::to_string(i++);
            EXPECT_EQ(writeStream(name, fileAttr(10, 04755), c.stream, fixed(piece)), c.rc)
                << c.what << ", pieces of " << piece;
            // A refused or partial file never gets its final mode.
            struct stat st;
            if (stat(path(name).c_str(), &st) == 0 && c.rc == RC_BAD_STREAM) {
                EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
            }
        }
    }
    // Bytes that arrive in a later call after the end block.
    FioHandle* h = nullptr;
    attrib a = fileAttr(0);
    ASSERT_EQ(fioOpen(spec("late"), &a, FIO_MODE_CREATE, nullptr, &h), 0);
    Bytes end = cat({{0x04}, header(0x00, 0)});
    u32 used = 0;
    EXPECT_EQ(fioWrite(h, end.data(), (u32)end.size(), &used), 0);
    u8 one = 1;
    EXPECT_EQ(fioWrite(h, &one, 1, &used), RC_UNEXPECTED);
    EXPECT_EQ(fioClose(h), 0);

    // File data for a directory.
    mkdir(path("d").c_str(), 0755);
    attrib d{};
    d.type = ATTRIB_TYPE_DIR | ATTRIB_TYPE_ORDINARY | ATTRIB_TYPE_PROCESSABLE;
    d.mode = S_IFDIR | 0755;
    ASSERT_EQ(fioOpen(spec("d"), &d, FIO_MODE_REPLACE, nullptr, &h), 0);
    Bytes data = cat({{0x04}, header(0x02, 10), kTen});
    EXPECT_EQ(fioWrite(h, data.data(), (u32)data.size(), &used), RC_BAD_STREAM);
    EXPECT_EQ(fioWrite(h, data.data(), 1, &used), RC_BAD_STREAM); // and on every later call
    EXPECT_EQ(fioClose(h), RC_BAD_STREAM);
}

TEST_F(FioStreamTest, RandomChunkingsReassembleTheObject)
{
    std::mt19937 rng(20240517);
    auto bytes = [&](size_t n, int zeroEvery) {
        Bytes b(n);
        for (size_t i = 0; i < n; i++)
            b[i] = (zeroEvery && (i / 3000) % zeroEvery == 0) ? 0 : (u8)rng();
        return b;
    };
    struct Object {
        std::string name;
        Bytes data;
        mode_t mode;
        bool withList;
    };
    std::vector<Object> objects = {{"empty", {}, 0600, false},
                                   {"one", {0x5A}, 0644, false},
                                   {"mid", bytes(70001, 0), 0751, true},
                                   {"big", bytes(300007, 3), 0640, true},
                                   {"emptylist", {}, 0640, true}};
    // An object with real holes (read as zeros without being read).
    Bytes holes(400000, 0);
    const size_t segments[] = {0, 150000, 262144, 399990};
    for (size_t at : segments)
        for (size_t k = at; k < std::min(holes.size(), at + 5000); k++)
            holes[k] = (u8)(k * 13 % 255 + 1);
    objects.push_back({"holes", holes, 0644, false});
    for (Object& o : objects) {
        if (o.name == "holes") {
            // Only the non-zero parts are written: the rest stays holes.
            int fd = open(path(o.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, o.mode);
            ASSERT_GE(fd, 0);
            for (size_t at : segments) {
                size_t n = std::min(o.data.size(), at + 5000) - at;
                ASSERT_EQ(pwrite(fd, &o.data[at], n, (off_t)at), (ssize_t)n);
            }
            ASSERT_EQ(ftruncate(fd, (off_t)o.data.size()), 0);
            close(fd);
        } else {
            writeAllTo(path(o.name), o.data, o.mode);
        }
        if (o.withList && aclSupported) {
            std::vector<psAclEntry> list = kList;
            ASSERT_EQ(psAcl(path(o.name).c_str(), PS_ACL_SET, 5, list.data(), PS_ACL_NOFOLLOW), 0);
        }
        timespec t[2] = {{1200000000, 0}, {1300000000, 0}};
        utimensat(AT_FDCWD, path(o.name).c_str(), t, 0);
    }
    std::uniform_int_distribution<u32> readSize(9, 70 * 1024);
    std::uniform_int_distribution<u32> writeSize(1, 70 * 1024);
    std::uniform_int_distribution<int> small(0, 3);
    Chunker randomRead = [&] { return readSize(rng); };
    // Mostly large pieces, now and then a tiny one that splits a header.
    Chunker randomWrite = [&] { return small(rng) == 0 ? 1 + (u32)small(rng) : writeSize(rng); };
    int round = 0;
    for (const Object& o : objects) {
        Bytes reference = readStream(o.name, fixed(1 << 20));
        attrib src = attrOf(o.name);
        for (int k = 0; k < 12; k++) {
            SCOPED_TRACE(o.name + " round " + std::to_string(k));
            Bytes stream = readStream(o.name, randomRead);
            ASSERT_EQ(stream, reference);
            std::string target = "copy" + std::to_string(round++);
            // Every other round with sparse writing.
            setSparse(k % 2 == 1);
            attrib wanted = src;
            if (k % 2 == 1)
                wanted.flags |= ATTRIB_FLAG_SPARSE;
            ASSERT_EQ(writeStream(target, wanted, stream, randomWrite), 0);
            EXPECT_EQ(readAll(path(target)), o.data);
            attrib got = attrOf(target);
            EXPECT_EQ(got.size, src.size);
            EXPECT_EQ(got.mode, src.mode);
            EXPECT_EQ(got.mtime, src.mtime);
            EXPECT_EQ(got.uid, src.uid);
            EXPECT_EQ(got.aclSize, src.aclSize);
            EXPECT_EQ(got.aclChecksum, src.aclChecksum);
            if (src.aclSize != 0) {
                std::vector<psAclEntry> a = listOf(path(o.name)), b = listOf(path(target));
                ASSERT_EQ(a.size(), b.size());
                EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(psAclEntry)), 0);
            }
        }
    }
}

TEST_F(FioStreamTest, GotoStartGivesTheStreamAgain)
{
    Bytes data(5000, 0x42);
    writeAllTo(path("f"), data);
    FioHandle* h = nullptr;
    ASSERT_EQ(fioOpen(spec("f"), nullptr, FIO_MODE_READ_LOCKED, nullptr, &h), 0);
    u8 buf[8192];
    u32 got = 0;
    ASSERT_EQ(fioRead(h, buf, 1000, &got), 0);
    ASSERT_EQ(fioGotoStart(h), 0);
    ASSERT_EQ(fioRead(h, buf, sizeof buf, &got), 0);
    EXPECT_EQ(Bytes(buf, buf + got), cat({{0x04}, header(0x02, 5000), data}));
    EXPECT_EQ(fioRead(h, buf, sizeof buf, &got), RC_FINISHED);
    EXPECT_EQ(fioRead(h, buf, sizeof buf, &got), RC_FINISHED);
    EXPECT_EQ(fioClose(h), 0);
}

TEST_F(FioStreamTest, HandlesAndModes)
{
    writeAllTo(path("f"), kTen);
    FioHandle* h = nullptr;
    attrib a = fileAttr(10);
    u8 buf[64];
    u32 n = 0;
    EXPECT_EQ(fioOpen(spec("f"), &a, 3, nullptr, &h), RC_INVALID_PARM);
    EXPECT_EQ(fioOpen(spec("f"), nullptr, FIO_MODE_CREATE, nullptr, &h), RC_INVALID_PARM);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(fioOpen(spec("f"), &a, FIO_MODE_CREATE, nullptr, &h), RC_ALREADY_EXISTS);
    EXPECT_EQ(fioOpen(spec("missing"), nullptr, FIO_MODE_READ, nullptr, &h), RC_NOT_FOUND);

    ASSERT_EQ(fioOpen(spec("f"), nullptr, FIO_MODE_READ, nullptr, &h), 0);
    EXPECT_EQ(fioWrite(h, buf, 1, &n), RC_ACCESS_DENIED);
    EXPECT_EQ(fioClose(h), 0);
    ASSERT_EQ(fioOpen(spec("new"), &a, FIO_MODE_CREATE, nullptr, &h), 0);
    EXPECT_EQ(fioRead(h, buf, sizeof buf, &n), RC_ACCESS_DENIED);
    EXPECT_EQ(fioClose(h), 0);

    FioHandle fake{};
    EXPECT_EQ(fioRead(&fake, buf, sizeof buf, &n), RC_BAD_HANDLE);
    EXPECT_EQ(fioWrite(&fake, buf, 1, &n), RC_BAD_HANDLE);
    EXPECT_EQ(fioGotoStart(&fake), RC_BAD_HANDLE);
    EXPECT_EQ(fioClose(&fake), RC_BAD_HANDLE);
    EXPECT_EQ(fioClose(nullptr), RC_BAD_HANDLE);
    EXPECT_EQ(HlClose(nullptr), RC_BAD_HANDLE);
    EXPECT_EQ(FileClose(nullptr), RC_BAD_HANDLE);

    EXPECT_EQ(SearchVector(SDB_TYPE_ACL), SDB_ROW_ACL);
    EXPECT_EQ(SearchVector(SDB_TYPE_FILE_DATA), SDB_ROW_FILE_DATA);
    EXPECT_EQ(SearchVector(SDB_TYPE_EOF), SDB_ROW_EOF);
    EXPECT_EQ(SearchVector(0x33), SDB_ROW_TERMINATOR);

    // A missing directory of a restored object is made.
    Bytes stream = cat({{0x04}, header(0x02, 10), kTen});
    FioHandle* w = nullptr;
    ASSERT_EQ(fioOpen(spec("deep", "x/y"), &a, FIO_MODE_CREATE, nullptr, &w), 0);
    ASSERT_EQ(fioWrite(w, stream.data(), (u32)stream.size(), &n), 0);
    ASSERT_EQ(fioClose(w), 0);
    EXPECT_EQ(readAll(dir + "/x/y/deep"), kTen);
}

TEST_F(FioStreamTest, ReadOnlyTargets)
{
    writeAllTo(path("ro"), Bytes(30, 'o'), 0444);
    attrib a = fileAttr(10, 0644);
    Bytes stream = cat({{0x04}, header(0x02, 10), kTen});
    EXPECT_EQ(writeStream("ro", a, stream, fixed(100), FIO_MODE_REPLACE), RC_ACCESS_DENIED);
    EXPECT_EQ(readAll(path("ro")), Bytes(30, 'o'));
    EXPECT_EQ(writeStream("ro", a, stream, fixed(100), FIO_MODE_REPLACE_RO), 0);
    EXPECT_EQ(readAll(path("ro")), kTen);
    struct stat st;
    ASSERT_EQ(stat(path("ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FioStreamTest, TestFlagReturnsItsValue)
{
    writeAllTo(path("f"), kTen);
    FioHandle* h = nullptr;
    ASSERT_EQ(fioOpen(spec("f"), nullptr, FIO_MODE_READ, nullptr, &h), 0);
    trTestVec[TST_RETURNRC] = {1, 777};
    u8 buf[64];
    u32 n = 0;
    EXPECT_EQ(fioRead(h, buf, sizeof buf, &n), 777);
    trTestVec[TST_RETURNRC] = {};
    EXPECT_EQ(fioClose(h), 0);

    attrib a = fileAttr(10);
    ASSERT_EQ(fioOpen(spec("w"), &a, FIO_MODE_CREATE, nullptr, &h), 0);
    Bytes stream = cat({{0x04}, header(0x02, 10), kTen});
    trTestVec[TST_RETURNRC] = {1, 555};
    EXPECT_EQ(fioWrite(h, stream.data(), (u32)stream.size(), &n), 555);
    trTestVec[TST_RETURNRC] = {};
    EXPECT_EQ(fioClose(h), RC_BAD_STREAM); // the data never arrived
    EXPECT_EQ(readAll(path("w")), Bytes{});
}

// ---- Sparse and in-place restores ----

TEST_F(FioStreamTest, SparseRestoreKeepsHolesAndLength)
{
    setSparse(true);
    Bytes data(64 * 1024, 0);
    for (size_t i = 0; i < 5000; i++)
        data[i] = (u8)(i * 7 + 1);
    for (size_t i = 20000; i < 20100; i++)
        data[i] = 0xEE;
    // The last 44 KiB are zero: the file ends in a hole.
    attrib a = fileAttr(data.size());
    a.flags |= ATTRIB_FLAG_SPARSE;
    Bytes stream = cat({{0x04}, header(0x02, data.size()), data});
    for (u32 piece : {1000u, 4096u, 65536u + 10}) {
        std::string name = "sparse" + std::to_string(piece);
        ASSERT_EQ(writeStream(name, a, stream, fixed(piece)), 0);
        EXPECT_EQ(readAll(path(name)), data) << piece;
        struct stat st;
        ASSERT_EQ(stat(path(name).c_str(), &st), 0);
        EXPECT_EQ((size_t)st.st_size, data.size());
        EXPECT_LT((size_t)st.st_blocks * 512, data.size()) << "no hole was left, pieces of " << piece;
    }
}

TEST_F(FioStreamTest, OverwriteInPlaceLeavesNoOldBytes)
{
    struct Case {
        const char* what;
        size_t newSize;
        bool sparseWriting; // MAKESPARSEFILE with a block from an old-format record
        bool inPlace;
    };
    const Case cases[] = {
        {"600,000 bytes, plain", 600000, false, true},
        {"600,000 bytes, sparse writing", 600000, true, true},
        {"500,000 bytes, sparse writing", 500000, true, true},
        {"400,000 bytes", 400000, true, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string name = "old" + std::to_string(i++);
        writeAllTo(path(name), Bytes(500000, 0xFF));
        setSparse(c.sparseWriting);
        Bytes data(c.newSize, 0);
        for (size_t k = 0; k < data.size(); k += 4096)
            if ((k / 4096) % 5 == 0)
                std::memset(data.data() + k, 0x11, std::min<size_t>(4096, data.size() - k));
        attrib a = fileAttr(data.size());
        if (c.sparseWriting)
            a.flags |= ATTRIB_FLAG_OLD_FORMAT;
        Bytes stream = cat({{0x04}, header(0x02, data.size()), data});
        bool sawInPlace = false;
        auto probe = [&](FioHandle* h) { sawInPlace = (h->hl->flags & HL_FLAG_IN_PLACE) != 0; };
        ASSERT_EQ(writeStream(name, a, stream, fixed(3000), FIO_MODE_REPLACE, probe), 0) << c.what;
        EXPECT_EQ(sawInPlace, c.inPlace) << c.what;
        Bytes got = readAll(path(name));
        EXPECT_EQ(got.size(), data.size()) << c.what;
        EXPECT_TRUE(got == data) << c.what << ": old bytes survived";
    }
}

// ---- Special files and planted names ----

TEST_F(FioStreamTest, SpecialFilesAreMadeNotOpened)
{
    mkfifo(path("fifo").c_str(), 0640);
    // Read side: no data block, and nothing blocks on the pipe.
    EXPECT_EQ(readStream("fifo", fixed(100)), Bytes{});

    attrib fifo = attrOf("fifo");
    fifo.mtime = 1000000000;
    fifo.mode = S_IFIFO | 0604;
    ASSERT_EQ(writeStream("fifo2", fifo, {}, fixed(1)), 0);
    struct stat st;
    ASSERT_EQ(lstat(path("fifo2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_mtime, 1000000000);

    // Replace: whatever holds the name goes, a link is never followed.
    writeAllTo(path("victim"), kTen);
    symlink(path("victim").c_str(), path("link").c_str());
    ASSERT_EQ(writeStream("link", fifo, {}, fixed(1), FIO_MODE_REPLACE), 0);
    ASSERT_EQ(lstat(path("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(readAll(path("victim")), kTen);

    attrib sock = fifo;
    sock.mode = S_IFSOCK | 0600;
    EXPECT_EQ(writeStream("sock", sock, {}, fixed(1)), FIO_RC_SOCKET_FILE);

    if (geteuid() != 0)
        GTEST_SKIP() << "devices need root";
    attrib dev = fifo;
    dev.mode = S_IFCHR | 0620;
    dev.major = 1;
    dev.minor = 3;
    int rc = writeStream("null", dev, {}, fixed(1));
    if (rc == RC_ACCESS_DENIED)
        GTEST_SKIP() << "this container may not make devices";
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(lstat(path("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_EQ(st.st_mode & 07777, 0620u);
    EXPECT_EQ(readStream("null", fixed(100)), Bytes{});
}

TEST_F(FioStreamTest, ReplaceNeverWritesThroughALink)
{
    Bytes stream = cat({{0x04}, header(0x02, 10), kTen});
    attrib a = fileAttr(10, 0644);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
    };
    writeAllTo(path("victim"), Bytes(20, 'v'), 0644);
    const Case cases[] = {
        {"link to a file", [&](const std::string& p) { symlink(path("victim").c_str(), p.c_str()); }},
        {"dangling link", [&](const std::string& p) { symlink(path("nowhere").c_str(), p.c_str()); }},
        {"pipe", [&](const std::string& p) { mkfifo(p.c_str(), 0644); }},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string name = "target" + std::to_string(i++);
        c.plant(path(name));
        ASSERT_EQ(writeStream(name, a, stream, fixed(4), FIO_MODE_REPLACE), 0) << c.what;
        struct stat st;
        ASSERT_EQ(lstat(path(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(readAll(path(name)), kTen) << c.what;
    }
    EXPECT_EQ(readAll(path("victim")), Bytes(20, 'v'));
    struct stat st;
    EXPECT_NE(lstat(path("nowhere").c_str(), &st), 0);
}

TEST_F(FioStreamTest, SetIdBitsOnlyOnTheFinishedFile)
{
    Bytes data(200000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i % 251);
    struct Case {
        const char* what;
        u32 mode;
        bool withList;
        bool existing; // an old version with set-id bits is overwritten
    };
    const Case cases[] = {
        {"set-uid", 04755, false, false},
        {"set-gid and sticky", 03750, false, false},
        {"set-uid over an old set-uid version", 04755, false, true},
        {"set-uid with a list", 04750, true, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        if (c.withList && !aclSupported)
            continue;
        std::string name = "suid" + std::to_string(i++);
        if (c.existing)
            writeAllTo(path(name), Bytes(data.size(), 0x77), 06755);
        Bytes stream = {0x04};
        if (c.withList) {
            Bytes l = listBytes(kList);
            stream = cat({stream, header(0x1B, l.size()), l});
        }
        stream = cat({stream, header(0x02, data.size()), data});
        attrib a = fileAttr(data.size(), c.mode, c.withList ? kListBytes : 0);
        int checks = 0;
        auto check = [&](FioHandle*) {
            struct stat st;
            ASSERT_EQ(stat(path(name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << c.what << ": set-id bit on a partial file";
            checks++;
        };
        ASSERT_EQ(writeStream(name, a, stream, fixed(7000), c.existing ? FIO_MODE_REPLACE : FIO_MODE_CREATE, check),
                  0)
            << c.what;
        EXPECT_GT(checks, 20);
        struct stat st;
        ASSERT_EQ(stat(path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07000, c.mode & 07000) << c.what;
        if (!c.withList) {
            EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
        }
        EXPECT_EQ(readAll(path(name)), data) << c.what;
    }
}

// ---- Directories on a descriptor ----

// A directory restored on its descriptor takes its list, a default list
// among it, and then its owner, mode and times without the mode rewriting
// the list's mask; an object whose stream carried no list keeps none of the
// default list of the directory it was made in; a directory whose restore is
// given up is left alone; a descriptor of another kind than the block is
// refused.
TEST_F(FioStreamTest, DirectoryOnADescriptorGetsItsListsThenItsAttributes)
{
    SKIP_WITHOUT_ACLS();
    const bool root = geteuid() == 0;
    // The list as the backup reads it from a directory: access entries, then
    // the default entries.
    std::vector<psAclEntry> entries = kList;
    for (psAclEntry e : std::vector<psAclEntry>{{PS_ACL_USER_OBJ, PS_ACL_NO_ID, 7, 0},
                                                {PS_ACL_USER, 1357, 6, 0},
                                                {PS_ACL_GROUP_OBJ, PS_ACL_NO_ID, 5, 0},
                                                {PS_ACL_CLASS_OBJ, PS_ACL_NO_ID, 7, 0},
                                                {PS_ACL_OTHER_OBJ, PS_ACL_NO_ID, 0, 0}}) {
        e.a_type |= PS_ACL_DEFAULT;
        entries.push_back(e);
    }
    ASSERT_EQ(mkdir(path("source").c_str(), 0700), 0);
    ASSERT_EQ(psAcl(path("source").c_str(), PS_ACL_SET, (int)entries.size(), entries.data(), PS_ACL_NOFOLLOW), 0);
    const std::vector<psAclEntry> sent = listOf(path("source"));
    ASSERT_EQ(sent.size(), 10u);

    auto dirAttr = [&](u32 mode, u32 aclSize) {
        attrib a = fileAttr(0, mode, aclSize);
        a.type = ATTRIB_TYPE_DIR | ATTRIB_TYPE_ORDINARY | ATTRIB_TYPE_PROCESSABLE;
        a.mode = S_IFDIR | mode;
        if (root) {
            a.uid = 4242;
            a.gid = 4343;
        }
        return a;
    };
    auto restoreDir = [&](const std::string& name, const attrib& a, const Bytes& stream) {
        int fd = open(path(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        EXPECT_GE(fd, 0) << name;
        FioHandle* h = nullptr;
        int rc = fioOpenFd(spec(name), &a, fd, &h);
        if (rc != 0)
            return rc;
        for (size_t at = 0; at < stream.size() && rc == 0; at += 5) {
            u32 used = 0;
            rc = fioWrite(h, stream.data() + at, (u32)std::min<size_t>(5, stream.size() - at), &used);
        }
        int crc = fioClose(h);
        return rc != 0 ? rc : crc;
    };

    // The list with its default part. The group bits of the mode are the
    // mask (5); the set-group-id bit is added after the list.
    ASSERT_EQ(mkdir(path("shared").c_str(), 0700), 0);
    attrib a = dirAttr(02751, (u32)(sent.size() * PS_ACL_ENTRY_SIZE));
    Bytes l = listBytes(sent);
    ASSERT_EQ(restoreDir("shared", a, cat({{0x04}, header(0x1B, l.size()), l})), 0);
    std::vector<psAclEntry> got = listOf(path("shared"));
    EXPECT_EQ(listBytes(got), l);
    struct stat st;
    ASSERT_EQ(lstat(path("shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02751u);
    EXPECT_EQ(st.st_uid, (uid_t)a.uid);
    EXPECT_EQ(st.st_gid, (gid_t)a.gid);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_atime, 1000000100);

    // Made inside it, a directory and a file whose streams carry no list
    // inherit its default list; the restore leaves them with their mode only.
    ASSERT_EQ(mkdir(path("shared/sub").c_str(), 0777), 0);
    ASSERT_EQ(listOf(path("shared/sub")).size(), 10u) << "the kernel gave no inherited list";
    ASSERT_EQ(restoreDir("shared/sub", dirAttr(0750, 0), {}), 0);
    EXPECT_TRUE(listOf(path("shared/sub")).empty());
    ASSERT_EQ(lstat(path("shared/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtime, 1000000000);
    FioHandle* h = nullptr;
    attrib fa = fileAttr(10, 0640);
    ASSERT_EQ(fioOpen(spec("f", "shared"), &fa, FIO_MODE_CREATE, nullptr, &h), 0);
    Bytes data = cat({{0x04}, header(0x02, 10), kTen});
    u32 used = 0;
    EXPECT_EQ(fioWrite(h, data.data(), (u32)data.size(), &used), 0);
    EXPECT_EQ(fioClose(h), 0);
    EXPECT_TRUE(listOf(path("shared/f")).empty());
    ASSERT_EQ(lstat(path("shared/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readAll(path("shared/f")), kTen);

    // A directory whose restore is given up keeps its own list and attributes.
    int fd = open(path("shared").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    attrib other = dirAttr(0700, 0);
    other.mtime = 1200000000;
    ASSERT_EQ(fioOpenFd(spec("shared"), &other, fd, &h), 0);
    EXPECT_EQ(fioAbandon(h), 0);
    EXPECT_EQ(listBytes(listOf(path("shared"))), l);
    ASSERT_EQ(lstat(path("shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02751u);
    EXPECT_NE(st.st_mtime, 1200000000);

    // A descriptor of another kind than the block.
    fd = open(path("shared/f").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(fioOpenFd(spec("f", "shared"), &a, fd, &h), RC_INVALID_PARM);
    fd = open(path("source").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(fioOpenFd(spec("source"), &fa, fd, &h), RC_INVALID_PARM);
    EXPECT_EQ(h, nullptr);
}

// A list the platform refuses once (access denied) is set whole when the
// caller hands the rest of the stream over again on the same handle, as the
// restore does after a retry reply.
int setxattrRefusals = 0;
int refuseOnce(const char* path, int fd, int nofollow, const char* attr, const void* value, size_t size)
{
    if (setxattrRefusals > 0) {
        --setxattrRefusals;
        errno = EACCES;
        return -1;
    }
    return psAclDefaultSysOps()->setxattr(path, fd, nofollow, attr, value, size);
}

TEST_F(FioStreamTest, ARefusedListIsSetWholeOnTheRetry)
{
    SKIP_WITHOUT_ACLS();
    ASSERT_EQ(mkdir(path("d").c_str(), 0700), 0);
    attrib a = fileAttr(0, 0751, kListBytes);
    a.type = ATTRIB_TYPE_DIR | ATTRIB_TYPE_ORDINARY | ATTRIB_TYPE_PROCESSABLE;
    a.mode = S_IFDIR | 0751;
    int fd = open(path("d").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    FioHandle* h = nullptr;
    ASSERT_EQ(fioOpenFd(spec("d"), &a, fd, &h), 0);
    psAclSysOps ops = *psAclDefaultSysOps();
    ops.setxattr = refuseOnce;
    psAclSetSysOps(&ops);
    setxattrRefusals = 1;
    Bytes stream = cat({{0x04}, header(0x1B, kListBytes), listBytes(kList)});
    u32 used = 0;
    EXPECT_EQ(fioWrite(h, stream.data(), (u32)stream.size(), &used), RC_ACCESS_DENIED);
    ASSERT_LT(used, stream.size());
    u32 more = 0;
    EXPECT_EQ(fioWrite(h, stream.data() + used, (u32)stream.size() - used, &more), 0);
    EXPECT_EQ(used + more, stream.size());
    psAclSetSysOps(nullptr);
    EXPECT_EQ(fioClose(h), 0);
    EXPECT_TRUE(sameBytes(listOf(path("d")), kList));
    struct stat st;
    ASSERT_EQ(lstat(path("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
}

// ---- Large files ----

TEST_F(FioStreamTest, FilesBeyondFourGigabytesKeepTheirSize)
{
    // A 3 GiB sparse file goes through the stream and back.
    const u64 size = 3ull << 30;
    std::string src = path("big");
    int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const u64 marks[] = {0, (2ull << 30) + 12345, size - 100};
    for (u64 off : marks)
        ASSERT_EQ(pwrite(fd, "marker", 6, (off_t)off), 6);
    ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
    close(fd);
    attrib a = attrOf("big");
    ASSERT_EQ(a.size, size);
    EXPECT_EQ(fioApproxSize(&a), size + 10);

    setSparse(true);
    a.flags |= ATTRIB_FLAG_SPARSE;
    FioHandle* r = nullptr;
    FioHandle* w = nullptr;
    ASSERT_EQ(fioOpen(spec("big"), &a, FIO_MODE_READ, nullptr, &r), 0);
    ASSERT_EQ(fioOpen(spec("copy"), &a, FIO_MODE_CREATE, nullptr, &w), 0);
    std::vector<u8> buf(1 << 20);
    u64 total = 0;
    for (;;) {
        u32 got = 0;
        int rc = fioRead(r, buf.data(), (u32)buf.size(), &got);
        if (rc == RC_FINISHED)
            break;
        ASSERT_EQ(rc, 0);
        if (total == 0) {
            ASSERT_EQ(Bytes(buf.begin(), buf.begin() + 10), cat({{0x04}, header(0x02, size)}));
        }
        u32 used = 0;
        ASSERT_EQ(fioWrite(w, buf.data(), got, &used), 0);
        total += got;
        if (got < buf.size())
            break;
    }
    EXPECT_EQ(total, size + 10);
    EXPECT_EQ(fioClose(r), 0);
    EXPECT_EQ(fioClose(w), 0);
    struct stat st;
    ASSERT_EQ(stat(path("copy").c_str(), &st), 0);
    EXPECT_EQ((u64)st.st_size, size);
    fd = open(path("copy").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (u64 off : marks) {
        char m[6] = {};
        ASSERT_EQ(pread(fd, m, 6, (off_t)off), 6);
        EXPECT_EQ(std::memcmp(m, "marker", 6), 0) << off;
    }
    close(fd);

    // The header's high word: a 5 GiB file.
    fd = open(path("huge").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)(5ull << 30)), 0);
    close(fd);
    ASSERT_EQ(fioOpen(spec("huge"), nullptr, FIO_MODE_READ, nullptr, &r), 0);
    u32 got = 0;
    ASSERT_EQ(fioRead(r, buf.data(), 10, &got), 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 10), cat({{0x04}, header(0x02, 5ull << 30)}));
    EXPECT_EQ(buf[2], 0x00);
    EXPECT_EQ(buf[5], 0x01);
    EXPECT_EQ(fioClose(r), 0);
}

// ---- The open-file registry ----

TEST_F(FioStreamTest, RegistryRefusesANameAnotherThreadHasOpen)
{
    attrib a = fileAttr(0);
    FioHandle* mine = nullptr;
    auto otherThreadOpens = [&](u16 mode) {
        int rc = -1;
        std::thread t([&] {
            FioHandle* h = nullptr;
            rc = fioOpen(spec("shared"), &a, mode, nullptr, &h);
            if (h)
                fioClose(h);
        });
        t.join();
        return rc;
    };
    // Inactive (no process anchor): nothing is refused.
    ASSERT_EQ(fioOpen(spec("shared"), &a, FIO_MODE_CREATE, nullptr, &mine), 0);
    EXPECT_EQ(otherThreadOpens(FIO_MODE_REPLACE), 0);
    ASSERT_EQ(fioClose(mine), 0);

    fioSetRegistryActive(1);
    ASSERT_EQ(fioOpen(spec("shared"), &a, FIO_MODE_REPLACE, nullptr, &mine), 0);
    EXPECT_EQ(otherThreadOpens(FIO_MODE_REPLACE), RC_ACCESS_DENIED);
    EXPECT_EQ(otherThreadOpens(FIO_MODE_READ_LOCKED), RC_ACCESS_DENIED);
    EXPECT_EQ(otherThreadOpens(FIO_MODE_READ), 0); // a plain read registers nothing
    ASSERT_EQ(fioClose(mine), 0);
    EXPECT_EQ(otherThreadOpens(FIO_MODE_REPLACE), 0);
}

} // namespace
