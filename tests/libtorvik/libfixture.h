// The fixture of the tests that use libtorvik as an application does: the
// public header, the shared library, and a stand-in server with one node,
// its file space "/fs" and a policy set of three classes:
//   STANDARD  backup group (id 11, BACKUPPOOL) and archive group (id 12, ARCHIVEPOOL), the default;
//   NOARCH    backup group only (id 21, OTHERPOOL), for names under /fs/noarch/;
//   NOBACK    archive group only (id 32, ARCHIVEPOOL), for names under /fs/noback/;
// and names under /fs/dir/ex excluded from backup.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/torvik.h"
#include "testserver/standin.h"
#include "testserver/svfs.h"
#include "testserver/svobj.h"
#include "testserver/svrestore.h"
#include "testserver/svtxn.h"

namespace libtest {

inline standin::SvMgmtClass mgmtClass(const char* name, u32 id, bool backup, u32 bgId, const char* bgDest,
                                      bool archive, u32 agId, const char* agDest)
{
    standin::SvMgmtClass mc;
    mc.name = name;
    mc.id = id;
    mc.hasBackup = backup;
    mc.backup.name = name;
    mc.backup.id = bgId;
    mc.backup.destination = bgDest;
    mc.hasArchive = archive;
    mc.archive.name = name;
    mc.archive.id = agId;
    mc.archive.destination = agDest;
    return mc;
}

// Bit of the server's function map (bit 0 is the high bit of byte 0).
inline void setFuncBit(standin::StandInConfig& cfg, unsigned bit) { cfg.funcMap[bit / 8] |= 0x80 >> (bit % 8); }

class LibTest : public ::testing::Test {
protected:
    // Tests adjust cfg_ (and extraOptions_) before start().
    void SetUp() override
    {
        char tmpl[512];
        std::snprintf(tmpl, sizeof tmpl, "%slibtorvik.XXXXXX", testing::TempDir().c_str());
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(symlink(BVT_TEST_INSTALL_DIR "/en_US", (dir_ + "/en_US").c_str()), 0);
        setenv("LC_ALL", "C", 1);
        setenv("BVTI_DIR", dir_.c_str(), 1);
        unsetenv("BVTI_CONFIG");
        setenv("BVTI_LOG", dir_.c_str(), 1);
        cfg_.authentication = 1;
        cfg_.nodes = {standin::NodeEntry{"NODE1", "secret", false, false, ""}};
        standin::SvPolicySet ps;
        ps.node = "NODE1";
        ps.defaultClass = "STANDARD";
        ps.defaultId = 1;
        ps.classes = {mgmtClass("STANDARD", 1, true, 11, "BACKUPPOOL", true, 12, "ARCHIVEPOOL"),
                      mgmtClass("NOARCH", 2, true, 21, "OTHERPOOL", false, 0, ""),
                      mgmtClass("NOBACK", 3, false, 0, "", true, 32, "ARCHIVEPOOL")};
        cfg_.policySets = {ps};
        setFuncBit(cfg_, 5); // extended verbs
    }
    void TearDown() override
    {
        if (handle_ != 0)
            bvtTerminate(handle_);
        if (srv_)
            srv_->stop();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Starts the stand-in, writes the system options file and signs on.
    void start(const std::string& extraOptions = "", const char* optionsString = nullptr)
    {
        for (u16 port = static_cast<u16>(20000 + getpid() % 10000), tries = 0; tries < 50; ++port, ++tries) {
            cfg_.port = port;
            srv_ = std::make_unique<standin::StandIn>(cfg_);
            if (srv_->start())
                break;
            srv_.reset();
        }
        ASSERT_TRUE(srv_);
        standin::SvFileSpace fs;
        fs.name = "/fs";
        fs.type = "API";
        standin::fsScript(*srv_).addFileSpace("NODE1", fs);
        std::ofstream f(dir_ + "/bvt.sys");
        f << "SERVERNAME STANDIN\n  COMMMETHOD TCPIP\n  TCPSERVERADDRESS 127.0.0.1\n  TCPPORT " << srv_->port()
          << "\n  INCLUDE /fs/noarch/* NOARCH\n  INCLUDE /fs/noback/* NOBACK\n  EXCLUDE /fs/dir/ex*\n"
          << extraOptions;
        f.close();
        VerRelLev ver{3, 1, 8};
        ASSERT_EQ(bvtInit(&handle_, &ver, "node1", nullptr, "secret", "TESTAPP", nullptr, optionsString), 0);
    }

    static ObjectName name(const char* fs, const char* hl, const char* ll, u8 type = BVT_OBJ_FILE)
    {
        ObjectName n{};
        std::snprintf(n.fs, sizeof n.fs, "%s", fs);
        std::snprintf(n.hl, sizeof n.hl, "%s", hl);
        std::snprintf(n.ll, sizeof n.ll, "%s", ll);
        n.objType = type;
        return n;
    }
    static ObjectAttributes attributes(u64 size)
    {
        ObjectAttributes a{};
        a.version = 1;
        a.sizeEstimateHi = static_cast<u32>(size >> 32);
        a.sizeEstimateLo = static_cast<u32>(size);
        return a;
    }
    static DataBlk block(const void* bytes, size_t n)
    {
        DataBlk d{};
        d.version = BVT_DATABLK_VERSION;
        d.bufferLen = static_cast<u32>(n);
        d.bufferPtr = const_cast<char*>(static_cast<const char*>(bytes));
        return d;
    }

    // Binds and sends one backup object in pieces of chunk bytes; the rc of
    // bvtEndSendObj (failures before it are test failures).
    int sendObject(const ObjectName& n, const std::vector<u8>& data, size_t chunk, u64 estimate)
    {
        ObjectName nm = n;
        BindResult br{};
        br.version = 1;
        int rc = bvtBindMC(handle_, &nm, BVT_SEND_BACKUP, &br);
        EXPECT_EQ(rc, 0);
        ObjectAttributes a = attributes(estimate);
        rc = bvtSendObj(handle_, BVT_SEND_BACKUP, nullptr, &nm, &a, nullptr);
        EXPECT_EQ(rc, 0);
        for (size_t off = 0; off < data.size(); off += chunk) {
            DataBlk d = block(data.data() + off, std::min(chunk, data.size() - off));
            rc = bvtSendData(handle_, &d);
            EXPECT_EQ(rc, 0);
            if (rc != 0)
                return rc;
            EXPECT_EQ(d.numBytes, d.bufferLen);
        }
        return bvtEndSendObj(handle_);
    }
    // One committed object; its id in the store.
    u64 storeObject(const std::string& ll, const std::vector<u8>& data, size_t chunk = 1 << 20)
    {
        EXPECT_EQ(bvtBeginTxn(handle_), 0);
        EXPECT_EQ(sendObject(name("/fs", "/dir", ll.c_str()), data, chunk, data.size()), 0);
        u16 reason = 0;
        EXPECT_EQ(bvtEndTxn(handle_, BVT_VOTE_COMMIT, &reason), 0);
        u64 id = 0;
        for (const auto& o : standin::objStore(*srv_).objects(false))
            if (o.ll == ll.substr(1) || o.ll == ll)
                id = o.id;
        EXPECT_NE(id, 0u) << ll << " is stored";
        return id;
    }
    // Gets one object whole with buffers of bufSize bytes.
    std::vector<u8> getObject(u64 id, size_t bufSize, int* lastRc = nullptr)
    {
        std::vector<u8> out;
        ObjectId oid{static_cast<u32>(id >> 32), static_cast<u32>(id)};
        GetList list{};
        list.version = BVT_GETLIST_VERSION;
        list.numObjId = 1;
        list.objId = &oid;
        EXPECT_EQ(bvtBeginGetData(handle_, 0, BVT_GET_BACKUP, &list), 0);
        std::vector<char> buf(bufSize);
        DataBlk d = block(buf.data(), buf.size());
        int rc = bvtGetObj(handle_, &oid, &d);
        while (true) {
            out.insert(out.end(), buf.data(), buf.data() + d.numBytes);
            if (rc != BVT_RC_MORE_DATA)
                break;
            d = block(buf.data(), buf.size());
            rc = bvtGetData(handle_, &d);
        }
        if (lastRc != nullptr)
            *lastRc = rc;
        else
            EXPECT_EQ(rc, BVT_RC_FINISHED);
        int endRc = bvtEndGetObj(handle_);
        if (lastRc == nullptr) {
            EXPECT_EQ(endRc, 0);
        }
        EXPECT_EQ(bvtEndGetData(handle_), 0);
        return out;
    }
    // The verbs the client sent of a code, as the stand-in logged them.
    std::vector<standin::VerbLogEntry> sent(u32 code)
    {
        std::vector<standin::VerbLogEntry> out;
        for (const auto& e : srv_->log().entries())
            if (e.dir == standin::LogDir::In && e.code == code)
                out.push_back(e);
        return out;
    }

    standin::StandInConfig cfg_;
    std::unique_ptr<standin::StandIn> srv_;
    std::string dir_;
    u32 handle_ = 0;
};

inline std::vector<u8> pattern(size_t n, u32 seed = 1)
{
    std::vector<u8> v(n);
    u32 x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<u8>(x >> 16);
    }
    return v;
}

inline std::vector<u8> compressible(size_t n)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<u8>("the quick brown fox jumps over the lazy dog "[i % 44]);
    return v;
}

} // namespace libtest
