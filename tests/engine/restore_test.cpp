// The no-query restore against the storage-server stand-in, signed on like
// the client: a local tree is read as the backup sends it (attribute record
// and object data stream, plain or LZW-compressed) into the stand-in's
// store, then restored into a new directory or in place, and compared with
// the original. Scripted callback replies drive the replace questions and
// the mount requests; hostile objects must never reach outside the base.
// test-label: server
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/noqryres.h"
#include "engine/restproc.h"
#include "engine/highlev.h"
#include "engine/restmisc.h"
#include "filesys/fioattr.h"
#include "filesys/fiostream.h"
#include "filesys/fmfspec.h"
#include "protocol/attrnet.h"
#include "protocol/lzw.h"
#include "protocol/policy.h"
#include "protocol/signon.h"
#include "tests/protocol/sessionkit.h"
#include "tests/support/testbytes.h"
#include "tests/support/testfiles.h"
#include "tests/support/testspec.h"
#include "testserver/svrestore.h"
#include "testserver/svfs.h"
#include "testserver/svobj.h"

namespace {

using Bytes = std::vector<u8>;
// The ids of the one file space, which is named "/", and of the one management class. The stored
// objects and the queries must use the same FS, and the policy set names CLASS both as its default
// and as the id of STANDARD.
constexpr u32 FS = 3, CLASS = 11;

struct TempDir {
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/nqrtestXXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// The chmod at the end is needed because open applies the umask to the mode and ignores the mode
// altogether when the file exists already. It also puts back special bits that writing may have
// cleared.
void writeFile(const std::string& path, const Bytes& data, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    if (!data.empty()) {
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    }
    close(fd);
    chmod(path.c_str(), mode);
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Offers the whole input at once and then calls with no input until the compressor reports
// RC_FINISHED. Empty data starts with a null pointer and length 0, so it goes straight to that
// final stage.
Bytes compress(const Bytes& raw)
{
    CompressionObj* c = cmNewCompression();
    EXPECT_EQ(c->cmInitCompress(c, CM_COMPRESS_MAX_BITS), 0);
    Bytes out;
    u8 buf[4096];
    const u8* next = raw.empty() ? nullptr : raw.data();
    u32 left = (u32)raw.size();
    for (;;) {
        u32 produced = 0, status = 0;
        int rc = c->cmCompressData(c, next, left, buf, sizeof buf, &produced, &status);
        if (rc == RC_FINISHED)
            break;
        EXPECT_EQ(rc, 0);
        if (rc != 0)
            break;
        // A full output buffer is taken over and the same input offered again, because the
        // compressor is not done with it. With any other status the input is used up, so the next
        // calls pass null to have the rest written out.
        if (status == CM_STATUS_OUTPUT_READY) {
            out.insert(out.end(), buf, buf + produced);
        } else {
            next = nullptr;
            left = 0;
        }
    }
    cmDeleteCompression(c);
    return out;
}

Bytes recordOf(const attrib& a)
{
    Bytes rec(NETATTRIB_LEN);
    AttribToNet(rec.data(), &a);
    AttribDepToNetDep(rec.data() + NETATTRIB_HEAD_LEN, &a);
    return rec;
}

// A regular file's block as a test lays it out, and its object data
// stream with the text as data.
attrib smallFile(size_t size)
{
    attrib a{};
    a.format = ATTRIB_FORMAT_THIS_PLATFORM;
    a.source = ATTRIB_SOURCE_LOCAL;
    a.type = ATTRIB_TYPE_FILE;
    a.version = ATTRIB_PLATFORM_VERSION;
    a.mode = S_IFREG | 0600;
    a.uid = geteuid();
    a.gid = getegid();
    a.mtime = 1600000000;
    a.size = size;
    return a;
}

Bytes streamOf(const std::string& text)
{
    // Eleven bytes come before the text. The first is 0 for plain data, as visit() writes it, and
    // the last holds the length, so "good" ends the header with 4. The length has a single byte
    // here, which limits the text to 255 characters.
    Bytes s = {0, FIO_STREAM_VERSION, SDB_TYPE_FILE_DATA, 0, 0, 0, 0, 0, 0, 0, (u8)text.size()};
    for (char c : text)
        s.push_back((u8)c);
    return s;
}

// One event as the callback saw it.
struct Seen {
    int event;
    int rc;
    std::string name;
    std::string mgmtClass; // of the object's attributes, empty when unbound
};

struct Script {
    std::map<int, std::deque<int>> replies; // by event; 140 when none is left
    std::vector<Seen> seen;
    std::function<void(int event)> onEvent; // runs before the reply is given
    // An empty name counts the event for every object. Progress events are not recorded, so asking
    // for them gives 0.
    int count(int event, const std::string& name = "") const
    {
        int n = 0;
        for (const Seen& s : seen)
            n += s.event == event && (name.empty() || s.name == name);
        return n;
    }
};

int scriptedCallback(int event, RestNotifyInfo* info, void* data, int rc, u32, u32, double, u32)
{
    auto* s = static_cast<Script*>(data);
    // Leaves before anything is recorded: the number of progress calls depends on the amount of
    // data, not on what the tests check. They are therefore also outside the reach of the scripted
    // replies.
    if (event == REST_EVT_PROGRESS)
        return EVR_GO_ON;
    std::string name = info->srcLl ? info->srcLl : "";
    // Either pointer may be null: an event need not concern an object, and an object need not be
    // bound to a class. Both cases leave an empty class name.
    const auto* mc = info->attrP ? static_cast<const MgmtClass*>(info->attrP->boundClass) : nullptr;
    // The names are copied into strings, since the info block belongs to the sink and is used
    // again for the next event.
    s->seen.push_back({event, rc, name, mc && mc->name ? mc->name : ""});
    if (s->onEvent)
        s->onEvent(event);
    auto it = s->replies.find(event);
    if (it == s->replies.end() || it->second.empty())
        return EVR_GO_ON;
    int reply = it->second.front();
    it->second.pop_front();
    return reply;
}

class NoQueryRestore : public StandInSessionFixture {
protected:
    NoQueryRestore() : StandInSessionFixture("restore_test") {}
    void configure(standin::StandInConfig& config) override
    {
        standin::SvPolicySet set;
        set.node = "NODE1";
        set.defaultClass = "STANDARD";
        set.defaultId = CLASS;
        standin::SvMgmtClass mc;
        mc.name = "STANDARD";
        mc.id = CLASS;
        set.classes.push_back(mc);
        config.policySets.push_back(set);
        config.nodes.push_back(standin::NodeEntry{"NODE1", "", false, false, ""});
    }
    void SetUp() override
    {
        StandInSessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        standin::SvFileSpace fs;
        fs.fsID = FS;
        fs.name = "/";
        standin::fsScript(*srv_).addFileSpace("NODE1", fs);
        openSession(false);
    }

    standin::RestoreStore& store() { return standin::restoreStore(*srv_); }

    // Stores one object directly, without a session. Ids count up from nextId_, so after a fresh
    // start nextId_ is also the number of objects stored. A volume name is what leads to a mount
    // question; without one the object needs no mount.
    void add(const std::string& hl, const std::string& ll, const attrib& a, const Bytes& data,
             const std::string& vol = "")
    {
        standin::SvStoredObject o;
        o.id = ++nextId_;
        o.node = "NODE1";
        o.owner = "root";
        o.fsID = FS;
        o.hl = hl;
        o.ll = ll;
        o.objType = (a.type & ATTRIB_TYPE_KIND_MASK) == ATTRIB_TYPE_DIR ? 2 : 1;
        o.insDate = {0x07, 0xE9, 1, 1, 0, 0, 0};
        o.mgmtClass = "STANDARD";
        o.attrRecord = recordOf(a);
        o.data = data;
        o.volume1 = vol;
        o.volume2 = vol.empty() ? "" : vol + "B";
        store().addObject(o);
    }

    // Every object beneath root goes to the store as the backup sends it.
    void backUp(const std::string& root, bool compressed = false)
    {
        // nftw passes no user data to its callback, so visit() finds the fixture, the root and the
        // compression choice through the static backupTarget_. They must be set before the walk
        // starts, and only one backup can run at a time.
        backupRoot_ = root;
        backupTarget_ = this;
        compress_ = compressed;
        pending_.clear();
        ASSERT_EQ(nftw(root.c_str(), visit, 16, FTW_PHYS), 0);
        // In name order, as the server lists them: a directory before its contents.
        std::sort(pending_.begin(), pending_.end(), [](const Pending& x, const Pending& y) {
            return x.hl + x.ll < y.hl + y.ll;
        });
        for (const Pending& p : pending_)
            add(p.hl, p.ll, p.a, p.data);
    }
    struct Pending {
        std::string hl, ll;
        attrib a;
        Bytes data;
    };
    std::vector<Pending> pending_;

    // Called once for each object of the walk. The root is left out, because the restores ask for
    // what lies beneath it.
    static int visit(const char* path, const struct stat* st, int, FTW*)
    {
        std::string p = path;
        if (p == backupTarget_->backupRoot_)
            return 0;
        size_t slash = p.rfind('/');
        // Both parts keep their slash: "/tmp/x/sub/f" becomes "/tmp/x/sub" and "/f". The file
        // space is "/", so the full local path serves as the server's name.
        std::string hl = p.substr(0, slash), ll = p.substr(slash);
        Spec spec(fmNewFileSpec("/", hl.c_str(), ll.c_str()));
        attrib a{};
        // The attributes alone do not mark a file with several names; the link count of the walk
        // adds the flag, without which the restore could not join the names again.
        fioGetAttrib(spec.get(), &a, 0);
        if (S_ISREG(st->st_mode) && st->st_nlink > 1)
            a.type |= ATTRIB_TYPE_HARDLINKED;
        Bytes data;
        if (S_ISLNK(st->st_mode)) {
            char text[4096];
            ssize_t n = readlink(path, text, sizeof text);
            data.assign(text, text + (n > 0 ? n : 0));
        } else if (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode)) {
            FioHandle* h = nullptr;
            if (fioOpen(spec.get(), &a, FIO_MODE_READ, nullptr, &h) == 0) {
                Bytes stream;
                u8 buf[65536];
                for (;;) {
                    u32 got = 0;
                    int rc = fioRead(h, buf, sizeof buf, &got);
                    // The bytes are added before the result is looked at, since the last call can
                    // deliver data and end the stream at once. A read that does not fill the
                    // buffer ends the loop.
                    stream.insert(stream.end(), buf, buf + got);
                    if (rc != 0 || got < sizeof buf)
                        break;
                }
                fioClose(h);
                // An object without a stream keeps empty data and gets no leading byte. Otherwise
                // that byte tells the form of what follows: 2 for LZW, 0 for plain. It stands
                // outside the compressed part.
                if (!stream.empty()) {
                    if (backupTarget_->compress_) {
                        data = {2};
                        Bytes packed = compress(stream);
                        data.insert(data.end(), packed.begin(), packed.end());
                    } else {
                        data = {0};
                        data.insert(data.end(), stream.begin(), stream.end());
                    }
                }
            }
        }
        backupTarget_->pending_.push_back({hl, ll, a, data});
        return 0;
    }

    // Restores source (hl pattern, ll pattern) into dest (null: in place).
    int restore(const std::string& hl, const std::string& ll, const char* dest, u8 replace, Script& script,
                u32 mapping = RM_MAP_NOBASE, u32 subdirs = 1)
    {
        RestoreObj* obj = new_RestoreObj(sess_, RM_TYPE_RESTORE, scriptedCallback, &script);
        EXPECT_NE(obj, nullptr);
        Spec src(fmNewFileSpec("/", hl.c_str(), ll.c_str()));
        fmSetfsID(src.get(), FS);
        Spec dst(dest ? fmNewFileSpec("/", dest, "") : nullptr);
        RestSpec spec;
        EXPECT_EQ(rmInitDefaultSpec(obj, &spec, src.get(), dst.get(), RM_KIND_RESTORE), 0);
        spec.subdirs = subdirs;
        spec.replaceOption = replace;
        spec.mappingType = mapping;
        EXPECT_EQ(rmInitFinalSpec(obj, &spec), 0);
        rcSetOverWrite(&spec);
        int rc = nqrNoQryRestore(obj, &spec);
        rmDestroyRestSpec(&spec);
        delete_RestoreObj(obj);
        return rc;
    }

    u64 nextId_ = 0;
    std::string backupRoot_;
    bool compress_ = false;
    static NoQueryRestore* backupTarget_;
};
NoQueryRestore* NoQueryRestore::backupTarget_ = nullptr;

// Type, owner, mode, times, size, content and link text of every object
// beneath a, and hard-link groups, are the same beneath b.
struct Entry {
    struct stat st;
    std::string content;
};
// nftw gives no way to pass a result along, so walkOne fills globals. walk() clears them first and
// returns a copy, which is what lets a caller hold the results of two walks side by side.
std::map<std::string, Entry> g_walk;
std::string g_walkRoot;
int walkOne(const char* path, const struct stat* st, int, FTW*)
{
    std::string p = path;
    if (p == g_walkRoot)
        return 0;
    Entry e{*st, {}};
    if (S_ISREG(st->st_mode))
        e.content = readFile(p);
    if (S_ISLNK(st->st_mode)) {
        char t[4096];
        ssize_t n = readlink(path, t, sizeof t);
        e.content.assign(t, n > 0 ? n : 0);
    }
    // The key is the path without the root, such as "/sub/deep", so entries of two trees with
    // different roots can be compared by name.
    g_walk[p.substr(g_walkRoot.size())] = e;
    return 0;
}
std::map<std::string, Entry> walk(const std::string& root)
{
    g_walk.clear();
    g_walkRoot = root;
    nftw(root.c_str(), walkOne, 16, FTW_PHYS);
    return g_walk;
}

void expectSameTree(const std::string& a, const std::string& b)
{
    auto x = walk(a), y = walk(b);
    // With equal counts, finding every name of x in y also proves that y holds nothing more.
    ASSERT_EQ(x.size(), y.size());
    std::map<ino_t, ino_t> inodes;
    for (const auto& [name, e] : x) {
        SCOPED_TRACE(name);
        auto it = y.find(name);
        ASSERT_NE(it, y.end());
        const struct stat& s = e.st;
        const struct stat& t = it->second.st;
        EXPECT_EQ(s.st_mode, t.st_mode);
        EXPECT_EQ(s.st_uid, t.st_uid);
        EXPECT_EQ(s.st_gid, t.st_gid);
        EXPECT_EQ(e.content, it->second.content);
        // Links are left out because makeTree gives them no fixed time. Sizes are compared for
        // regular files only, since a directory's size depends on the file system, and device
        // numbers only where they exist.
        if (!S_ISLNK(s.st_mode)) {
            EXPECT_EQ(s.st_mtime, t.st_mtime);
        }
        if (S_ISREG(s.st_mode)) {
            EXPECT_EQ(s.st_size, t.st_size);
        }
        if (S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode)) {
            EXPECT_EQ(s.st_rdev, t.st_rdev);
        }
        if (S_ISREG(s.st_mode) && s.st_nlink > 1) {
            // emplace keeps the first entry: the first name of a group records the inode of its
            // counterpart in b, and each later name must meet the same one. If "/f1" and
            // "/sub/hard" came back as two files, the second would differ here.
            auto [at, fresh] = inodes.emplace(s.st_ino, t.st_ino);
            EXPECT_EQ(at->second, t.st_ino) << "hard-link partner";
            (void)fresh;
        }
    }
}

// A tree with files around the verb sizes, sparse, linked and special
// objects, odd modes, another owner and fixed times.
void makeTree(const std::string& root)
{
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0750), 0);
    ASSERT_EQ(mkdir((root + "/sub/deep").c_str(), 0700), 0);
    // Besides the empty file, these sizes include three neighbours, 32763 to 32765, and 65536,
    // which is exactly the buffer length of visit(). The seed changes with the size, so no two
    // files share their content.
    for (size_t n : {0u, 1u, 32763u, 32764u, 32765u, 65536u, 200000u})
        writeFile(root + "/f" + std::to_string(n), randomBytes(n, (u32)n + 1));
    writeFile(root + "/sub/log.txt", logText(300000), 0640);
    // 04755 has the set-user-ID bit. Linux clears it when the owner of a file changes, so it
    // survives only if the restore sets the mode after the owner.
    writeFile(root + "/sub/deep/script", bytesOf("#!/bin/sh\n"), 04755);
    {
        int fd = open((root + "/sparse").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // Writing three bytes at 5 MiB leaves a hole before them. The file is 5242883 bytes long
        // and almost all of it must read as zeros after the restore.
        ASSERT_EQ(pwrite(fd, "end", 3, 5 * 1024 * 1024), 3);
        close(fd);
    }
    ASSERT_EQ(symlink("sub/log.txt", (root + "/link").c_str()), 0);
    ASSERT_EQ(link((root + "/f1").c_str(), (root + "/sub/hard").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0620), 0);
    // Making a device and giving a file away need root. Without it the tree is smaller, but the
    // comparison still holds, because both sides are walked.
    if (geteuid() == 0) {
        ASSERT_EQ(mknod((root + "/sub/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        ASSERT_EQ(lchown((root + "/sub/log.txt").c_str(), 1234, 4321), 0);
    }
    // Fixed times, children first so that the directories keep theirs.
    ASSERT_EQ(std::system(("find '" + root + "' -depth ! -type l -exec touch -h -d '2021-03-04 05:06:07' {} +").c_str()), 0);
}

TEST_F(NoQueryRestore, TreesComeBackIdenticalIntoANewDirectory)
{
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        TempDir src, dst;
        makeTree(src.path);
        // The second round must not find the objects of the first. The id counter goes back to 0
        // together with the store, because it is compared with the number of finished objects
        // below.
        store().clearObjects();
        nextId_ = 0;
        backUp(src.path, compressed);
        Script script;
        EXPECT_EQ(restore(src.path, "/*", dst.path.c_str(), RM_REPLACE_NO, script), 0);
        expectSameTree(src.path, dst.path);
        EXPECT_EQ(script.count(REST_EVT_OBJ_FAILED), 0);
        EXPECT_EQ(script.count(REST_EVT_START), 1);
        EXPECT_EQ(script.count(REST_EVT_END), 1);
        EXPECT_EQ(script.count(REST_EVT_OBJ_DONE), (int)nextId_);
    }
}

TEST_F(NoQueryRestore, InPlaceTheReplaceRepliesDecidePerFile)
{
    TempDir src;
    for (const char* n : {"a", "b", "c", "d", "e"})
        writeFile(src.path + "/" + n, bytesOf(std::string("stored ") + n));
    // The stored texts are backed up before the local ones are written over them, so each file's
    // content tells afterwards which of the two copies is there.
    backUp(src.path);
    for (const char* n : {"a", "b", "c", "d", "e"})
        writeFile(src.path + "/" + n, bytesOf(std::string("local ") + n));

    struct Case {
        u8 option;
        std::deque<int> replies; // to event 5, in object order
        const char* expected;    // per file: s stored, l local
    } cases[] = {
        {RM_REPLACE_PROMPT, {EVR_REPLACE, EVR_KEEP, EVR_ALL}, "slsss"},
        {RM_REPLACE_PROMPT, {EVR_KEEP, EVR_SKIP_ALL}, "lllll"},
        {RM_REPLACE_YES, {}, "sssss"},
        {RM_REPLACE_NO, {}, "lllll"},
        {RM_REPLACE_ALL, {}, "sssss"},
    };
    // Replies are used up in object order. REPLACE, KEEP, ALL gives "slsss": a is replaced, b
    // kept, and ALL on c settles d and e as well. KEEP, SKIP_ALL keeps a and b, and c to e follow
    // without another reply.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.option) + " " + c.expected);
        // The local copies are made anew as read-only files for each case, so what one case
        // replaced does not help the next, and the replace option is seen to decide on read-only
        // files too.
        for (const char* n : {"a", "b", "c", "d", "e"})
            writeFile(src.path + "/" + n, bytesOf(std::string("local ") + n), 0444);
        Script script;
        script.replies[REST_EVT_FILE_EXISTS] = c.replies;
        EXPECT_EQ(restore(src.path, "/*", nullptr, c.option, script, RM_MAP_NONE, 0), 0);
        for (int i = 0; i < 5; ++i) {
            std::string n(1, (char)('a' + i));
            EXPECT_EQ(readFile(src.path + "/" + n), (c.expected[i] == 's' ? "stored " : "local ") + n) << n;
        }
        EXPECT_EQ(script.count(REST_EVT_OBJ_FAILED), 0);
        auto left = walk(src.path);
        EXPECT_EQ(left.size(), 5u) << "no temporary names left behind";
    }
}

TEST_F(NoQueryRestore, IfNewerKeepsALocalFileThatIsNotOlder)
{
    TempDir src;
    writeFile(src.path + "/old", bytesOf("stored old"));
    writeFile(src.path + "/new", bytesOf("stored new"));
    // Both stored copies date from 2020. The local "old" is then set back to 2019 and must give
    // way, while the local "new" keeps the present time and must stay, although the replace option
    // alone would overwrite it.
    ASSERT_EQ(std::system(("touch -d '2020-01-01' '" + src.path + "/old' '" + src.path + "/new'").c_str()), 0);
    backUp(src.path);
    writeFile(src.path + "/old", bytesOf("local old"));
    ASSERT_EQ(std::system(("touch -d '2019-01-01' '" + src.path + "/old'").c_str()), 0);
    writeFile(src.path + "/new", bytesOf("local new")); // now: newer than the stored one
    RestoreObj* obj = new_RestoreObj(sess_, RM_TYPE_RESTORE, scriptedCallback, nullptr);
    Script script;
    // The object was made with null callback data, but the callback dereferences it, so the script
    // has to be in the sink before the restore raises its first event.
    obj->sink.callbackData = &script;
    Spec s(fmNewFileSpec("/", src.path.c_str(), "/*"));
    fmSetfsID(s.get(), FS);
    RestSpec spec;
    ASSERT_EQ(rmInitDefaultSpec(obj, &spec, s.get(), nullptr, RM_KIND_RESTORE), 0);
    spec.replaceOption = RM_REPLACE_YES;
    spec.ifNewer = 1;
    ASSERT_EQ(rmInitFinalSpec(obj, &spec), 0);
    rcSetOverWrite(&spec);
    EXPECT_EQ(nqrNoQryRestore(obj, &spec), 0);
    rmDestroyRestSpec(&spec);
    delete_RestoreObj(obj);
    EXPECT_EQ(readFile(src.path + "/old"), "stored old");
    EXPECT_EQ(readFile(src.path + "/new"), "local new");
}

TEST_F(NoQueryRestore, HostileObjectsAreRefusedAndTheRunGoesOn)
{
    TempDir base, outside;
    writeFile(outside.path + "/sentinel", bytesOf("untouched"));
    attrib sized = smallFile(4);
    attrib linkAttr = sized;
    // Makes the object a symbolic link to the directory outside the base. Its data is the bare
    // link text, with the size to match and no stream header.
    linkAttr.type = ATTRIB_TYPE_LINK_NOFOLLOW;
    linkAttr.mode = S_IFLNK | 0777;
    linkAttr.size = outside.path.size();
    std::string b = base.path;
    add(b, "/good1", sized, streamOf("good"));
    add(b + "/..", "/x", sized, streamOf("evil"));                           // a ".." component
    add(b, outside.path + "/sentinel", sized, streamOf("evil"));             // an absolute name
    add(b, "/" + std::string(300, 'n'), sized, streamOf("long"));            // too long a name
    add(b, "/dir", linkAttr, Bytes(outside.path.begin(), outside.path.end())); // a link ...
    add(b + "/dir", "/sentinel", sized, streamOf("evil"));                   // ... then a file beneath it
    Bytes cut = streamOf("good");
    // The header still promises 4 bytes but only 2 follow, so the end of the object comes too
    // early. The file already in place must not be touched by then.
    cut.resize(cut.size() - 2);
    add(b, "/truncated", sized, cut);
    // The leading 2 sends the rest through the LZW decoder, which has to fail on it without harm
    // to the local file.
    add(b, "/corrupt", sized, Bytes{2, 0xF1, 0xD9, 0x90, 0xFF, 0xFF, 0xFF, 0xFF, 0x12});
    add(b, "/good2", sized, streamOf("good"));
    writeFile(b + "/truncated", bytesOf("original"));
    writeFile(b + "/corrupt", bytesOf("original"));
    Script script;
    EXPECT_EQ(restore(b, "/*", nullptr, RM_REPLACE_YES, script, RM_MAP_NONE, 1), 0);
    // The first three refused objects are turned away by their names alone. The file beneath
    // "/dir" has a proper name and would reach the sentinel through the link just restored, so it
    // has to be stopped while its directory is opened.
    EXPECT_EQ(readFile(outside.path + "/sentinel"), "untouched");
    EXPECT_EQ(walk(outside.path).size(), 1u);
    EXPECT_EQ(readFile(b + "/good1"), "good");
    EXPECT_EQ(readFile(b + "/good2"), "good");
    EXPECT_EQ(readFile(b + "/truncated"), "original") << "an incomplete object never replaces";
    EXPECT_EQ(readFile(b + "/corrupt"), "original");
    // Nine objects were sent: the two good ones and the link succeed. The six failures are the
    // ".." name, the absolute name, the long name, the file beneath the link, the truncated and
    // the corrupt object.
    EXPECT_EQ(script.count(REST_EVT_OBJ_FAILED), 6);
    EXPECT_EQ(script.count(REST_EVT_ACCESS_DENIED), 0) << "a refusal is no question";
    EXPECT_EQ(script.count(REST_EVT_OBJ_FAILED, "/truncated"), 1) << "reported once";
    EXPECT_EQ(script.count(REST_EVT_OBJ_DONE, "/truncated"), 0);
    EXPECT_EQ(script.count(REST_EVT_OBJ_DONE, "/corrupt"), 0);
    auto left = walk(b);
    EXPECT_EQ(left.size(), 5u) << "good1, good2, truncated, corrupt and the link";
}

} // namespace

namespace {

class NoQueryRestoreDrops : public NoQueryRestore {
protected:
    void SetUp() override
    {
        NoQueryRestore::SetUp();
        if (HasFatalFailure())
            return;
        opts_->commRestartDuration = 1;
        opts_->commRestartInterval = 1;
        // Set after the base SetUp has succeeded, and undone in TearDown before the session goes
        // down.
        reopenSecond_ = scSetReopenTestSecond(20);
    }
    void TearDown() override
    {
        scSetReopenTestSecond(reopenSecond_);
        NoQueryRestore::TearDown();
    }
    size_t streamed(u32 code)
    {
        size_t n = 0;
        for (const standin::VerbLogEntry& e : srv_->log().entries())
            n += e.dir == standin::LogDir::Out && e.code == code;
        return n;
    }
    u32 reopenSecond_ = 0;
};

TEST_F(NoQueryRestoreDrops, EveryResumeRestoresEachObjectOnce)
{
    constexpr int OBJECTS = 6;
    TempDir src;
    for (int i = 0; i < OBJECTS; ++i)
        writeFile(src.path + "/f" + std::to_string(i), randomBytes(100000, (u32)i + 7));
    backUp(src.path);
    struct Case {
        standin::SvResume resume;
        bool mid;
        size_t drops;     // streams that drop (0: every one)
        size_t insNorms;  // BackInsNorm verbs the stand-in sends in all
        int restored;     // objects restored
    } cases[] = {
        {standin::SvResume::AtObject, false, 0, OBJECTS, OBJECTS},
        {standin::SvResume::AtObject, true, 0, OBJECTS + 2, OBJECTS},     // the interrupted one again
        {standin::SvResume::FromStart, true, 1, 3 + OBJECTS, OBJECTS},    // completed ones skipped by name
        {standin::SvResume::ObjectGone, true, 0, 3 + 3, OBJECTS - 2}, // the interrupted ones never come
    };
    // Each stream drops after two objects. Cut between objects, three streams of two send 6 in
    // all. Cut inside the third, the streams start 1-2-3, 3-4-5 and 5-6, which makes 8. Starting
    // over after a single drop sends 3 and then all 6. If the interrupted object is gone, 1-2-3
    // and 4-5-6 are started and objects 3 and 6 are lost.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string((int)c.resume) + (c.mid ? " mid" : " between"));
        // A new destination for each case. Files of an earlier case would be taken for local files
        // and kept, as the replace option is no.
        TempDir dst;
        standin::SvStreamSettings set;
        set.dropAfterObjects = 2;
        set.dropMidObject = c.mid;
        set.dropStreams = c.drops;
        set.resume = c.resume;
        store().setSettings(set);
        srv_->log().clear();
        Script script;
        int rc = restore(src.path, "/*", dst.path.c_str(), RM_REPLACE_NO, script, RM_MAP_NOBASE, 0);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(streamed(VB_BackInsNorm), c.insNorms);
        EXPECT_EQ(script.count(REST_EVT_OBJ_DONE), c.restored);
        for (int i = 0; i < OBJECTS; ++i) {
            std::string n = "/f" + std::to_string(i);
            // A resume may send an object again, but it must be reported as finished once at most.
            // The content is compared only for those that were, since in the last case two of them
            // never arrive.
            EXPECT_LE(script.count(REST_EVT_OBJ_DONE, n), 1) << n;
            if (script.count(REST_EVT_OBJ_DONE, n) == 1) {
                EXPECT_EQ(readFile(dst.path + n), readFile(src.path + n)) << n;
            }
        }
        EXPECT_EQ(walk(dst.path).size(), (size_t)c.restored) << "no partial file of an interrupted object";
        // Shows that the drop really took place and the session was re-opened; without this, a run
        // without any fault could satisfy some of the checks.
        EXPECT_GE(script.count(REST_EVT_REOPEN_DONE), 1);
    }
    store().setSettings({});
}

TEST_F(NoQueryRestoreDrops, AServerThatAlwaysDropsIsGivenUpOn)
{
    TempDir src, dst;
    writeFile(src.path + "/f", randomBytes(100000, 3));
    backUp(src.path);
    standin::SvStreamSettings set;
    // No pass gets past the first object, so none makes progress. The restore must count such
    // passes and end with an error instead of asking forever.
    set.dropMidObject = true; // inside the first object, every time
    store().setSettings(set);
    srv_->log().clear();
    Script script;
    int rc = restore(src.path, "/*", dst.path.c_str(), RM_REPLACE_NO, script, RM_MAP_NOBASE, 0);
    EXPECT_NE(rc, 0);
    size_t requests = 0;
    for (const standin::VerbLogEntry& e : srv_->log().entries())
        requests += e.dir == standin::LogDir::In && e.code == VB_NoQueryRestore;
    EXPECT_EQ(requests, (size_t)NQR_MAX_IDLE_PASSES);
    EXPECT_EQ(script.count(REST_EVT_OBJ_DONE), 0);
    EXPECT_EQ(walk(dst.path).size(), 0u);
    store().setSettings({});
}

} // namespace

namespace {

TEST_F(NoQueryRestore, EveryMountReplyIsAnsweredAndDecides)
{
    // Both options are needed: with tapePrompt off, or with a quiet message mode, the restore
    // engine would wait for the volume without raising the event.
    opts_->tapePrompt = 1;
    opts_->msgMode = 4; // VERBOSE: the user is asked
    TempDir src;
    attrib a = smallFile(2);
    Bytes data = streamOf("ok");
    add(src.path, "/v1", a, data, "VOLA");
    add(src.path, "/v2", a, data, "VOLA");
    add(src.path, "/v3", a, data, "VOLB");
    add(src.path, "/v4", a, data);
    struct Case {
        std::deque<int> replies;
        int rc;
        const char* restored; // v1..v4: 1 restored
        int questions;
    } cases[] = {
        {{EVR_MOUNT_WAIT_ASK, EVR_MOUNT_WAIT_ASK, EVR_MOUNT_WAIT_ASK}, 0, "1111", 3},
        {{EVR_MOUNT_WAIT}, 0, "1111", 1},
        {{EVR_MOUNT_SKIP, EVR_MOUNT_WAIT_ASK, EVR_MOUNT_WAIT_ASK}, 0, "0111", 3},
        {{EVR_MOUNT_SKIP_VOLUME, EVR_MOUNT_WAIT_ASK}, 0, "0011", 2},
        {{EVR_MOUNT_SKIP_ALL}, 0, "0001", 1},
        {{12345, EVR_MOUNT_WAIT_ASK, EVR_MOUNT_WAIT_ASK}, 0, "1111", 3}, // an unknown reply waits
        {{EVR_STOP}, RC_STOPPED, "0000", 1},
    };
    // v1 and v2 share VOLA, v3 is on VOLB, and v4 needs no mount. Skip drops v1 alone and is asked
    // again for v2 and v3; skip volume drops v1 and v2 with one answer; skip all drops the three,
    // and v4 still comes. A plain wait settles all later mounts, so one question is enough.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.replies.front()));
        // Removes what the case before restored, so that a file found afterwards comes from this
        // run.
        for (int i = 1; i <= 4; ++i)
            unlink((src.path + "/v" + std::to_string(i)).c_str());
        Script script;
        script.replies[REST_EVT_MOUNT] = c.replies;
        EXPECT_EQ(restore(src.path, "/*", nullptr, RM_REPLACE_YES, script, RM_MAP_NONE, 0), c.rc);
        for (int i = 0; i < 4; ++i) {
            std::string n = "/v" + std::to_string(i + 1);
            EXPECT_EQ(access((src.path + n).c_str(), F_OK) == 0, c.restored[i] == '1') << n;
        }
        EXPECT_EQ(script.count(REST_EVT_MOUNT), c.questions);
        int skipped = 0;
        // Skipped objects are reported as failed while the run itself returns 0. After a stop
        // nothing counts as skipped, since the run ended and did not pass over single objects.
        for (int i = 0; i < 4; ++i)
            skipped += c.restored[i] == '0' && c.rc == 0;
        EXPECT_EQ(script.count(REST_EVT_OBJ_FAILED), skipped);
    }
}

} // namespace

namespace {

TEST_F(NoQueryRestore, DiskFullWhileReplacingSkipKeepsTheOriginalRetryGivesTheFile)
{
    TempDir mnt;
    if (geteuid() != 0 || std::system(("mount -t tmpfs -o size=3m tmpfs '" + mnt.path + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no small file system can be mounted here";
    // Declared after mnt and therefore destroyed before it: the file system has to be unmounted
    // before the directory beneath it can be removed, also when an assertion leaves the test
    // early.
    struct Unmount {
        std::string p;
        ~Unmount() { std::system(("umount '" + p + "'").c_str()); }
    } unmount{mnt.path};
    Bytes stored = randomBytes(1536 * 1024, 5);
    writeFile(mnt.path + "/big", stored);
    backUp(mnt.path);
    for (int reply : {EVR_SKIP_FILE, EVR_RETRY}) {
        SCOPED_TRACE(reply);
        writeFile(mnt.path + "/big", bytesOf("original"));
        // The filler takes 2 MiB of the 3 MiB, and the stored file needs another 1.5. It cannot
        // fit beside the filler, so the restore runs out of space with the file partly written.
        writeFile(mnt.path + "/filler", randomBytes(2 * 1024 * 1024, 6));
        Script script;
        script.replies[REST_EVT_DISK_FULL] = {reply};
        // Runs before the reply is returned, so when the engine acts on EVR_RETRY the filler is
        // gone and the 1.5 MiB have room. For a skip the disk stays full.
        script.onEvent = [&](int event) {
            if (event == REST_EVT_DISK_FULL && reply == EVR_RETRY)
                unlink((mnt.path + "/filler").c_str());
        };
        EXPECT_EQ(restore(mnt.path, "/*", nullptr, RM_REPLACE_YES, script, RM_MAP_NONE, 0), 0);
        EXPECT_EQ(script.count(REST_EVT_DISK_FULL), 1);
        if (reply == EVR_SKIP_FILE) {
            EXPECT_EQ(readFile(mnt.path + "/big"), "original");
            EXPECT_EQ(script.count(REST_EVT_OBJ_DONE, "/big"), 0);
        } else {
            EXPECT_TRUE(bytesOf(readFile(mnt.path + "/big")) == stored);
            EXPECT_EQ(script.count(REST_EVT_OBJ_DONE, "/big"), 1);
        }
        // Skipping by choice is neither a finished nor a failed object, and the partly written
        // data must be gone without a trace.
        EXPECT_EQ(script.count(REST_EVT_OBJ_FAILED), 0);
        unlink((mnt.path + "/filler").c_str());
        EXPECT_EQ(walk(mnt.path).size(), 1u) << "no temporary name left";
    }
}

} // namespace

namespace {

// The query road: list, then process.
int restoreByList(SessionObject* sess, const std::string& hl, const std::string& ll, const char* dest, u8 replace,
                  Script& script, u32 mapping, u32 subdirs, u32 latest = 0, u32 inactive = 0,
                  const nfDate* pit = nullptr, u32 volInformation = 0)
{
    // Builds the list of objects first and processes it in a second call. The argument list adds
    // version choices that the no-query helper does not have; left at their defaults, the two
    // roads can be compared with the same source and destination.
    RestoreObj* obj = new_RestoreObj(sess, RM_TYPE_RESTORE, scriptedCallback, &script);
    Spec src(fmNewFileSpec("/", hl.c_str(), ll.c_str()));
    fmSetfsID(src.get(), FS);
    Spec dst(dest ? fmNewFileSpec("/", dest, "") : nullptr);
    RestSpec spec;
    EXPECT_EQ(rmInitDefaultSpec(obj, &spec, src.get(), dst.get(), RM_KIND_RESTORE), 0);
    spec.subdirs = subdirs;
    spec.replaceOption = replace;
    spec.mappingType = mapping;
    spec.latest = latest;
    spec.inactive = inactive;
    spec.volInformation = volInformation;
    if (pit) {
        spec.pitGiven = 1;
        spec.pitDate = *pit;
    }
    EXPECT_EQ(rmInitFinalSpec(obj, &spec), 0);
    // At a point in time the right version may have become inactive since, so the query has to
    // admit versions of any state. The call comes after the final initialization.
    if (pit)
        rmSetactiveState(obj, RM_STATE_ANY);
    rcSetOverWrite(&spec);
    int rc = rpBuildRestList(obj, &spec);
    // Processing needs a complete list, so a failed listing is returned as it is and rpDoIt is not
    // called.
    if (rc == 0)
        rc = rpDoIt(obj, &spec);
    rmDestroyRestSpec(&spec);
    delete_RestoreObj(obj);
    return rc;
}

TEST_F(NoQueryRestore, ByListTreesComeBackIdentical)
{
    TempDir src, dst;
    makeTree(src.path);
    backUp(src.path);
    Script script;
    EXPECT_EQ(restoreByList(sess_, src.path, "/*", dst.path.c_str(), RM_REPLACE_NO, script, RM_MAP_NOBASE, 1), 0);
    expectSameTree(src.path, dst.path);
    EXPECT_EQ(script.count(REST_EVT_OBJ_FAILED), 0);
    EXPECT_EQ(script.count(REST_EVT_START), 1);
}

TEST_F(NoQueryRestore, VersionsByActiveStateLatestAndPointInTime)
{
    TempDir src;
    attrib a = smallFile(3);
    // Adds one version with a year given by its low byte: 0x07 and 0xE4 make 2020. An inactive
    // version ends one year after it was inserted unless goneMonth names a month of the same year.
    // The texts must have three characters, since all versions share attributes with size 3.
    auto version = [&](const char* text, bool active, u8 year, const char* ll = "/v", u8 goneMonth = 0) {
        standin::SvStoredObject o;
        o.id = ++nextId_;
        o.node = "NODE1";
        o.owner = "root";
        o.fsID = FS;
        o.hl = src.path;
        o.ll = ll;
        o.objType = 1;
        o.active = active;
        o.insDate = {0x07, year, 6, 1, 0, 0, 0};
        if (!active)
            o.deactivated = goneMonth ? standin::SvDate{0x07, year, goneMonth, 1, 0, 0, 0}
                                      : standin::SvDate{0x07, (u8)(year + 1), 6, 1, 0, 0, 0};
        o.attrRecord = recordOf(a);
        o.data = streamOf(text);
        store().addObject(o);
    };
    version("old", false, 0xE4); // 2020
    version("new", true, 0xE5);  // 2021
    version("del", false, 0xE4, "/gone", 8); // deleted in August 2020
    // The first of September 2020. "old" was inserted in June 2020 and replaced in June 2021, so
    // it was current then; "/gone" had already ended in August; "new" did not exist yet.
    const nfDate mid2020{{0x07, 0xE4}, 9, 1, 0, 0, 0};
    struct Case {
        bool byList;
        u32 latest, inactive;
        const nfDate* pit;
        const char* expected;
    } cases[] = {
        {true, 0, 0, nullptr, "new"},
        {true, 1, 1, nullptr, "new"},   // INACTIVE with LATEST: the newest version
        {true, 0, 0, &mid2020, "old"},  // PITDATE
        {false, 0, 0, nullptr, "new"},
        {false, 0, 0, &mid2020, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.byList ? "list " : "no-query ") + c.expected);
        // Both names are removed first, so that a file found after the run was restored by this
        // case and not by an earlier one.
        unlink((src.path + "/v").c_str());
        unlink((src.path + "/gone").c_str());
        Script script;
        int rc;
        if (c.byList) {
            rc = restoreByList(sess_, src.path, "/*", nullptr, RM_REPLACE_YES, script, RM_MAP_NONE, 0, c.latest,
                               c.inactive, c.pit);
        } else {
            RestoreObj* obj = new_RestoreObj(sess_, RM_TYPE_RESTORE, scriptedCallback, &script);
            Spec s(fmNewFileSpec("/", src.path.c_str(), "/*"));
            fmSetfsID(s.get(), FS);
            RestSpec spec;
            EXPECT_EQ(rmInitDefaultSpec(obj, &spec, s.get(), nullptr, RM_KIND_RESTORE), 0);
            spec.replaceOption = RM_REPLACE_YES;
            if (c.pit) {
                spec.pitGiven = 1;
                spec.pitDate = *c.pit;
            }
            EXPECT_EQ(rmInitFinalSpec(obj, &spec), 0);
            rcSetOverWrite(&spec);
            rc = nqrNoQryRestore(obj, &spec);
            rmDestroyRestSpec(&spec);
            delete_RestoreObj(obj);
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(readFile(src.path + "/v"), c.expected);
        // A name deleted before the point in time has no version then.
        EXPECT_EQ(access((src.path + "/gone").c_str(), F_OK) == 0, c.pit == nullptr && c.inactive) << "gone";
    }
}

} // namespace

namespace {

// Collects names until the iteration ends. The result and the names of the first call come in as
// arguments, so they are stored before next is called. The code that ended the loop goes out
// through endRc, which lets the caller tell a regular end from an error.
std::vector<std::string> browse(int first, const char* path,
                                int (*next)(const char*, const char**, const char**, attrib**, ServerAttrib**),
                                const char* parent, const char* name, int* endRc)
{
    std::vector<std::string> out;
    int rc = first;
    while (rc == 0) {
        out.push_back(std::string(parent) + name);
        attrib* a = nullptr;
        rc = next(path, &parent, &name, &a, nullptr);
    }
    *endRc = rc;
    return out;
}

TEST_F(NoQueryRestore, BrowseHandsOutTheDirectoriesBelowAPathLocallyAndOnTheServer)
{
    TempDir t;
    for (const char* d : {"/a", "/a/b", "/a/c", "/d"})
        ASSERT_EQ(mkdir((t.path + d).c_str(), 0700), 0);
    writeFile(t.path + "/a/file", bytesOf("x"));
    const char* parent = "";
    const char* name = "";
    u32 count = 0;
    PolicyObject* policy = sess_->sessGetPolicy(sess_);
    ASSERT_NE(policy, nullptr);
    std::string root = t.path + "/a";
    // The local call takes the root and the path below it apart and hands out parents relative to
    // that root, hence "/a/b". The server call further down takes the full path and gives full
    // names.
    int first = hlGetFirstClntSubDir(policy, t.path.c_str(), "/a", &parent, &name, &count);
    int end = 0;
    auto dirs = browse(first, "/a", hlGetNextClntSubDir, parent, name, &end);
    EXPECT_EQ(end, RC_FINISHED);
    // Only the directories directly in the given one are handed out: neither the plain file beside
    // them nor "/d" on the level above.
    EXPECT_EQ(dirs, (std::vector<std::string>{"/a/b", "/a/c"}));
    EXPECT_GE(count, 4u);

    backUp(t.path);
    attrib* a = nullptr;
    first = hlGetFirstServSubDir(sess_, HL_CLASS_BACKUP, FS, 1, root.c_str(), &parent, &name, &a, &count, "NODE1",
                                 "", nullptr);
    dirs = browse(first, root.c_str(), hlGetNextServSubDir, parent, name, &end);
    EXPECT_EQ(end, RC_FINISHED);
    EXPECT_EQ(dirs, (std::vector<std::string>{root + "/b", root + "/c"}));
    first = hlGetFirstServSubDir(sess_, HL_CLASS_BACKUP, FS, 1, (t.path + "/none").c_str(), &parent, &name, &a,
                                 &count, "NODE1", "", nullptr);
    // A directory the server does not have must already fail in the first call, before any name is
    // handed out.
    EXPECT_NE(first, 0);
}

} // namespace

namespace {

TEST_F(NoQueryRestore, PreservePathPlacesTheObjectOnBothRoads)
{
    TempDir t;
    ASSERT_EQ(std::system(("mkdir -p '" + t.path + "/a/b/c'").c_str()), 0);
    writeFile(t.path + "/a/b/c/f", bytesOf("data"));
    backUp(t.path);
    struct Case {
        u32 mapping;
        std::string where; // beneath the destination
    } cases[] = {
        {RM_MAP_SUBTREE, "/b/c/f"},
        {RM_MAP_COMPLETE, t.path + "/a/b/c/f"},
        {RM_MAP_NOBASE, "/c/f"},
        {RM_MAP_NONE, "/f"},
    };
    for (bool byList : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(byList ? "list " : "no-query ") + c.where);
            // A new destination for every combination, so a file left at the place of another
            // mapping cannot hide a wrong one.
            TempDir x;
            Script script;
            std::string src = t.path + "/a/b";
            int rc = byList ? restoreByList(sess_, src, "/*", x.path.c_str(), RM_REPLACE_NO, script, c.mapping, 1)
                            : restore(src, "/*", x.path.c_str(), RM_REPLACE_NO, script, c.mapping, 1);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(readFile(x.path + c.where), "data");
            EXPECT_EQ(script.count(REST_EVT_OBJ_FAILED), 0);
        }
    }
}

} // namespace

namespace {

TEST_F(NoQueryRestoreDrops, ByListADroppedBatchIsAskedForAgainWithoutWhatCame)
{
    constexpr int OBJECTS = 6;
    TempDir src, dst;
    for (int i = 0; i < OBJECTS; ++i)
        writeFile(src.path + "/f" + std::to_string(i), randomBytes(50000, (u32)i + 70));
    backUp(src.path);
    standin::SvStreamSettings set;
    // The first stream ends after two of the six objects, and dropStreams 1 lets the next one run
    // through. The list must then ask for the remaining four only: 2 plus 4 streams make exactly
    // 6.
    set.dropAfterObjects = 2;
    set.dropStreams = 1;
    store().setSettings(set);
    srv_->log().clear();
    Script script;
    EXPECT_EQ(restoreByList(sess_, src.path, "/*", dst.path.c_str(), RM_REPLACE_NO, script, RM_MAP_NOBASE, 0), 0);
    EXPECT_EQ(streamed(VB_BeginObjData), (size_t)OBJECTS) << "no object's data streamed twice";
    EXPECT_EQ(script.count(REST_EVT_OBJ_DONE), OBJECTS);
    EXPECT_GE(script.count(REST_EVT_REOPEN_DONE), 1);
    expectSameTree(src.path, dst.path);
    store().setSettings({});
}

TEST_F(NoQueryRestore, RetrieveByDescription)
{
    TempDir src;
    int id = 100;
    for (const char* n : {"alpha", "beta"}) {
        standin::SvStoredObject o;
        o.id = (u64)++id;
        o.repository = 10;
        o.node = "NODE1";
        o.owner = "root";
        o.fsID = FS;
        o.hl = src.path;
        o.ll = std::string("/") + n;
        o.insDate = {0x07, 0xE9, 1, 1, 0, 0, 0};
        // The size in the attributes has to equal the length of the data, which is the file's own
        // name.
        o.attrRecord = recordOf(smallFile(std::strlen(n)));
        o.data = streamOf(n);
        o.description = std::string("copy ") + n;
        store().addObject(o);
    }
    Script script;
    RestoreObj* obj = new_RestoreObj(sess_, RM_TYPE_RETRIEVE, scriptedCallback, &script);
    Spec s(fmNewFileSpec("/", src.path.c_str(), "/*"));
    fmSetfsID(s.get(), FS);
    RestSpec spec;
    ASSERT_EQ(rmInitDefaultSpec(obj, &spec, s.get(), nullptr, RM_KIND_RETRIEVE), 0);
    spec.replaceOption = RM_REPLACE_YES;
    std::snprintf(spec.description, sizeof spec.description, "copy al*");
    ASSERT_EQ(rmInitFinalSpec(obj, &spec), 0);
    rcSetOverWrite(&spec);
    EXPECT_EQ(rpBuildRestList(obj, &spec), 0);
    EXPECT_EQ(rpDoIt(obj, &spec), 0);
    rmDestroyRestSpec(&spec);
    delete_RestoreObj(obj);
    EXPECT_EQ(readFile(src.path + "/alpha"), "alpha");
    EXPECT_NE(access((src.path + "/beta").c_str(), F_OK), 0);
}

TEST_F(NoQueryRestore, ByListAnObjectNotAskedForEndsTheRequestAndTheSessionGoesOn)
{
    TempDir src;
    standin::SvStoredObject o;
    o.id = 500;
    o.node = "NODE1";
    o.owner = "root";
    o.fsID = FS;
    o.hl = src.path;
    o.ll = "/f";
    o.insDate = {0x07, 0xE9, 1, 1, 0, 0, 0};
    o.attrRecord = recordOf(smallFile(2));
    o.data = streamOf("ok");
    o.announcedId = 999;
    store().addObject(o);
    Script script;
    EXPECT_EQ(restoreByList(sess_, src.path, "/*", nullptr, RM_REPLACE_YES, script, RM_MAP_NONE, 0),
              RC_PROTOCOL_ERROR);
    EXPECT_NE(access((src.path + "/f").c_str(), F_OK), 0);
    // The stream was drained: the session still answers.
    store().clearObjects();
    // With 0 the object is announced under its own id again. The second request runs on the same
    // session, which works only if no verb of the failed one is still waiting to be read.
    o.announcedId = 0;
    o.id = 501;
    store().addObject(o);
    EXPECT_EQ(restoreByList(sess_, src.path, "/*", nullptr, RM_REPLACE_YES, script, RM_MAP_NONE, 0), 0);
    EXPECT_EQ(readFile(src.path + "/f"), "ok");
}

} // namespace

namespace {

TEST_F(NoQueryRestore, ARestartTheServerRefusesIsAskedAboutAndMayStartAnew)
{
    TempDir src;
    writeFile(src.path + "/f", bytesOf("data"));
    backUp(src.path);
    // Both answers to the question are tried. A retry gives up the restart and runs the same
    // restore from the beginning; going on ends it with RC_CANNOT_RESTART and no file.
    for (int reply : {EVR_RETRY, EVR_GO_ON}) {
        SCOPED_TRACE(reply);
        unlink((src.path + "/f").c_str());
        Script script;
        script.replies[REST_EVT_NO_RESTART] = {reply};
        RestoreObj* obj = new_RestoreObj(sess_, RM_TYPE_RESTORE, scriptedCallback, &script);
        Spec s(fmNewFileSpec("/", src.path.c_str(), "/*"));
        fmSetfsID(s.get(), FS);
        RestSpec spec;
        ASSERT_EQ(rmInitDefaultSpec(obj, &spec, s.get(), nullptr, RM_KIND_RESTORE), 0);
        spec.replaceOption = RM_REPLACE_YES;
        spec.restart = 1; // there is no restartable restore to continue
        ASSERT_EQ(rmInitFinalSpec(obj, &spec), 0);
        rcSetOverWrite(&spec);
        int rc = nqrNoQryRestore(obj, &spec);
        rmDestroyRestSpec(&spec);
        delete_RestoreObj(obj);
        EXPECT_EQ(script.count(REST_EVT_NO_RESTART), 1);
        if (reply == EVR_RETRY) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(readFile(src.path + "/f"), "data") << "restored from the beginning";
        } else {
            EXPECT_EQ(rc, RC_CANNOT_RESTART);
            EXPECT_NE(access((src.path + "/f").c_str(), F_OK), 0);
        }
    }
}

TEST_F(NoQueryRestore, TheRestartListHoldsTheServersRestartableRestores)
{
    RestartList* list = new_RestartList();
    ASSERT_NE(list, nullptr);
    // An empty result has its own code, 2, and leaves the list usable: the same object is filled
    // by the second query below.
    EXPECT_EQ(rmGetRestartList(sess_, "NODE1", "", list), 2) << "none kept";
    EXPECT_EQ(list->GetNumEntries(list), 0);
    RestartOptionsBlock block;
    // Builds the options as the client stores them with a restartable restore. The null
    // destination stands for a restore in place and must come back as an empty name, not as a null
    // pointer.
    ASSERT_EQ(RestartOptionsBlockBuild(&block, RM_MAP_SUBTREE, RM_REPLACE_ALL, 1, "/home/a/*", nullptr, 1), 0);
    standin::SvRestartable r;
    r.node = "NODE1";
    r.owner = "root";
    r.fsID = FS;
    r.restoreDate = {0x07, 0xE9, 2, 3, 4, 5, 6};
    r.block.assign(block.bytes, block.bytes + block.length);
    u32 id = store().addRestartable(r);
    EXPECT_EQ(rmGetRestartList(sess_, "NODE1", "", list), 0);
    ASSERT_EQ(list->GetNumEntries(list), 1);
    RestartEntry* e = list->GetItemAt(list, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->restoreId, id);
    EXPECT_STREQ(e->sourceName, "/home/a/*");
    EXPECT_STREQ(e->destName, "") << "back where each object came from";
    EXPECT_EQ(e->mappingType, RM_MAP_SUBTREE);
    EXPECT_EQ(e->replaceOption, RM_REPLACE_ALL);
    EXPECT_EQ(e->ifNewer, 1);
    // An index past the last entry gives null. The entry read above is looked at only while the
    // list still exists.
    EXPECT_EQ(list->GetItemAt(list, 1), nullptr);
    delete_RestartList(list);
}

} // namespace

namespace {

TEST_F(NoQueryRestore, ByListMountRepliesDecideAndNeverLoop)
{
    opts_->tapePrompt = 1;
    opts_->msgMode = 4;
    TempDir src;
    add(src.path, "/v1", smallFile(2), streamOf("ok"), "VOLA");
    add(src.path, "/v2", smallFile(2), streamOf("ok"), "VOLB");
    add(src.path, "/v3", smallFile(2), streamOf("ok"));
    struct Case {
        std::deque<int> replies;
        const char* restored;
        int questions;
    } cases[] = {
        {{EVR_MOUNT_WAIT_ASK, EVR_MOUNT_WAIT_ASK}, "111", 2},
        {{EVR_MOUNT_SKIP, EVR_MOUNT_WAIT_ASK}, "011", 2},
        {{EVR_MOUNT_SKIP_VOLUME, EVR_MOUNT_WAIT_ASK}, "011", 2}, // 911 counts as 910 here
        {{EVR_MOUNT_SKIP_ALL}, "001", 1},
        {{12345, EVR_MOUNT_WAIT_ASK}, "111", 2},
    };
    // v1 and v2 lie on different volumes and v3 needs none. The number of questions is checked
    // with the result, since a reply that did not settle its object would be asked for again and
    // again; even the unknown 12345 counts as a wait and leads on to the next volume.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.replies.front()));
        for (const char* n : {"/v1", "/v2", "/v3"})
            unlink((src.path + n).c_str());
        Script script;
        script.replies[REST_EVT_MOUNT] = c.replies;
        EXPECT_EQ(restoreByList(sess_, src.path, "/*", nullptr, RM_REPLACE_YES, script, RM_MAP_NONE, 0), 0);
        for (int i = 0; i < 3; ++i) {
            std::string n = "/v" + std::to_string(i + 1);
            EXPECT_EQ(access((src.path + n).c_str(), F_OK) == 0, c.restored[i] == '1') << n;
        }
        EXPECT_EQ(script.count(REST_EVT_MOUNT), c.questions);
    }
}

} // namespace

namespace {

TEST_F(NoQueryRestore, ByListTheDirectoriesAboveTheRestorePointGetTheirAttributes)
{
    TempDir t, x;
    ASSERT_EQ(std::system(("mkdir -p '" + t.path + "/a/b'").c_str()), 0);
    writeFile(t.path + "/a/b/f", bytesOf("data"));
    // A mode that new directories do not get by default, so it can only come from the stored
    // attributes. The times are set last, because creating the file changes the time of its
    // directory.
    ASSERT_EQ(chmod((t.path + "/a/b").c_str(), 0705), 0);
    ASSERT_EQ(std::system(("touch -d '2020-02-02' '" + t.path + "/a/b' '" + t.path + "/a'").c_str()), 0);
    backUp(t.path);
    Script script;
    // Without subdirectories the listing yields only the file, yet the complete mapping creates
    // "/a" and "/a/b" below the destination. Their modes and times have to be fetched separately,
    // and set after the file was written into them.
    EXPECT_EQ(restoreByList(sess_, t.path + "/a/b", "/*", x.path.c_str(), RM_REPLACE_NO, script, RM_MAP_COMPLETE, 0),
              0);
    struct stat made, orig;
    ASSERT_EQ(stat((x.path + t.path + "/a/b").c_str(), &made), 0);
    ASSERT_EQ(stat((t.path + "/a/b").c_str(), &orig), 0);
    EXPECT_EQ(made.st_mode, orig.st_mode);
    EXPECT_EQ(made.st_mtime, orig.st_mtime);
    ASSERT_EQ(stat((x.path + t.path + "/a").c_str(), &made), 0);
    ASSERT_EQ(stat((t.path + "/a").c_str(), &orig), 0);
    EXPECT_EQ(made.st_mtime, orig.st_mtime);
    EXPECT_EQ(readFile(x.path + t.path + "/a/b/f"), "data");
    EXPECT_EQ(script.count(REST_EVT_OBJ_FAILED), 0);
}

} // namespace

namespace {

// Counts into an int passed as the data. The pointer is not tested, so null may be passed only
// where no event can come.
int countBackupEvents(int, void*, void* data)
{
    ++*static_cast<int*>(data);
    return EVR_GO_ON;
}

// DELETE ARCHIVE: list the archive copies, then delete them through the
// transaction list; what the stand-in still holds afterwards is what the
// list left out.
TEST_F(NoQueryRestore, DeleteArchiveDeletesTheListedCopies)
{
    const std::string d = "/arch/d";
    attrib dir = smallFile(0);
    dir.type = ATTRIB_TYPE_DIR;
    dir.mode = S_IFDIR | 0700;
    attrib linked = smallFile(2);
    // The flag together with the shared inode 77 makes "/l1" and "/l2" one hard-link group;
    // neither of the two alone says which names belong together.
    linked.type |= ATTRIB_TYPE_HARDLINKED;
    linked.inode = 77;
    struct Copy {
        std::string hl, ll;
        attrib a;
    } copies[] = {{"/arch", "/d", dir},        {d, "/a", smallFile(1)}, {d, "/l1", linked},
                  {d, "/l2", linked},          {d, "/sub", dir},        {d + "/sub", "/c", smallFile(1)}};
    struct Case {
        const char* name;
        u32 whole, subdirs, pick;
        std::vector<std::string> left;
    } cases[] = {
        {"pattern with SUBDIR: the files", 0, 1, 0, {"/arch/d", "/arch/d/sub"}},
        {"pattern alone: the files at its level", 0, 0, 0, {"/arch/d", "/arch/d/sub", "/arch/d/sub/c"}},
        {"whole directory with SUBDIR: it and everything below", 1, 1, 0, {}},
        {"whole directory with PICK: directories stay", 1, 1, 1, {"/arch/d", "/arch/d/sub"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store().clearObjects();
        u64 id = 700;
        for (const Copy& k : copies) {
            standin::SvStoredObject o;
            o.id = ++id;
            o.repository = 10;
            o.node = "NODE1";
            o.owner = "root";
            o.fsID = FS;
            o.hl = k.hl;
            o.ll = k.ll;
            o.objType = (k.a.type & ATTRIB_TYPE_KIND_MASK) == ATTRIB_TYPE_DIR ? 2 : 1;
            o.insDate = {0x07, 0xE9, 1, 1, 0, 0, 0};
            o.attrRecord = recordOf(k.a);
            o.description = "old";
            store().addObject(o);
        }
        // The log is not cleared between the cases, so the count before the run is taken off
        // afterwards.
        size_t deletesBefore = verbsIn(136);
        // No callback is given: the listing raises its event to a sink without one and goes on as
        // if answered.
        RestoreObj* obj = new_RestoreObj(sess_, RM_TYPE_RESTORE, nullptr, nullptr);
        Spec src(fmNewFileSpec("/", d.c_str(), "/*"));
        fmSetfsID(src.get(), FS);
        RestSpec spec;
        ASSERT_EQ(rmInitDefaultSpec(obj, &spec, src.get(), nullptr, RM_KIND_DELETE_ARCHIVE), 0);
        spec.wholeDirectory = c.whole;
        spec.subdirs = c.subdirs;
        spec.pick = c.pick;
        ASSERT_EQ(rmInitFinalSpec(obj, &spec), 0);
        EXPECT_EQ(rpBuildRestList(obj, &spec), 0);
        // The hard-linked pair is one group: one slot and a chained member.
        EXPECT_EQ(obj->hardLinkMembers, 1u);
        // The chained member has no slot of its own and must be added. For the pattern with
        // subdirectories this is 3 slots plus 1, the four files; for the whole directory it is 5
        // plus 1, all six copies.
        size_t listed = obj->entryCount + obj->hardLinkMembers;
        // A run in progress is shown by this flag, and a second one must be turned away before it
        // raises an event, as the callback data is null here. The list stays whole, so the next
        // call can still delete it.
        obj->busy = 1;
        EXPECT_EQ(rpDoArDel(obj, &spec, countBackupEvents, nullptr), RP_RC_BUSY);
        obj->busy = 0;
        int events = 0;
        EXPECT_EQ(rpDoArDel(obj, &spec, countBackupEvents, &events), 0);
        EXPECT_EQ(obj->entryCount, 0u);
        EXPECT_EQ(rpDoArDel(obj, &spec, countBackupEvents, &events), 0) << "an empty list deletes nothing";
        rmDestroyRestSpec(&spec);
        delete_RestoreObj(obj);
        std::vector<std::string> left;
        for (const standin::StoredObject& o : standin::objStore(*srv_).objects(false))
            if (o.archive)
                left.push_back(o.hl + o.ll);
        // Folds neighbouring slashes into one, so that the comparison depends on the path and not
        // on how its parts were joined.
        for (std::string& n : left)
            n.erase(std::unique(n.begin(), n.end(), [](char x, char y) { return x == '/' && y == '/'; }), n.end());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        // One delete for every listed copy, the chained hard link included. Together with the
        // names left over, this shows that nothing was deleted twice or left out.
        EXPECT_EQ(verbsIn(136) - deletesBefore, listed);
        EXPECT_EQ(listed, std::size(copies) - c.left.size());
        EXPECT_GT(events, 0);
    }
}

} // namespace

namespace {

TEST(RestoreListOrder, DirectoriesFirstTheSchemaBeforeAllTheRestByMediaPosition)
{
    struct Row {
        const char *hl, *ll;
        bool dir;
        u32 key;
    } rows[] = {{"/v", "/f1", false, 9}, {"/v/b", "/.SCHEMA", true, 5}, {"/v", "/b", true, 7},
                {"/v", "/f2", false, 1}, {"/v", "/a", true, 3},         {"/v/a", "/.SCHEMA", true, 4},
                {"/v", "/f3", false, 4}};
    // Gets its full size at once, since the list keeps pointers to the elements, and growing the
    // vector would move them.
    std::vector<RestListEntry> entries(std::size(rows));
    std::vector<RestListEntry*> list;
    for (size_t i = 0; i < std::size(rows); ++i) {
        RestListEntry& e = entries[i];
        e = RestListEntry{};
        e.attr.type = rows[i].dir ? ATTRIB_TYPE_DIR : ATTRIB_TYPE_FILE;
        e.serverHl = e.destHl = rows[i].hl;
        e.serverLl = e.destLl = rows[i].ll;
        e.restoreOrder.w[0] = rows[i].key;
        list.push_back(&e);
    }
    // Directories are ordered by their names and their keys do not count: "/v/b" has key 7 and
    // still comes before a schema directory with key 4. Files follow by restoreOrder, with keys 1,
    // 4 and 9 giving f2, f3, f1.
    nwSortRestList(list.data(), (u32)list.size());
    std::vector<std::string> order;
    for (const RestListEntry* e : list)
        order.push_back(std::string(e->serverHl) + e->serverLl);
    // The last schema directory of the sorted directories leads.
    EXPECT_EQ(order, (std::vector<std::string>{"/v/b/.SCHEMA", "/v/a", "/v/b", "/v/a/.SCHEMA", "/v/f2", "/v/f3",
                                               "/v/f1"}));
}

} // namespace

namespace {

TEST_F(NoQueryRestore, EachObjectIsBoundToItsClassInTheSessionsPolicy)
{
    std::snprintf(opts_->machineName, sizeof opts_->machineName, "NODE1");
    PolicyObject* pol = sess_->sessGetPolicy(sess_);
    // Loads the node's policy into the session before the restore, so that there are classes to
    // bind to. The callback sees the result as the name of the class in the object's attributes.
    ASSERT_EQ(pol->psqSendQuery(pol, sess_, nullptr), 0);
    TempDir src;
    add(src.path, "/f", smallFile(2), streamOf("ok"));
    Script script;
    EXPECT_EQ(restore(src.path, "/*", nullptr, RM_REPLACE_YES, script, RM_MAP_NONE, 0), 0);
    int done = 0;
    for (const Seen& s : script.seen)
        if (s.event == REST_EVT_OBJ_DONE && s.name == "/f") {
            EXPECT_EQ(s.mgmtClass, "STANDARD");
            // Counted because the check of the class sits inside a condition; if the event never
            // came, the loop alone would pass without having tested anything.
            ++done;
        }
    EXPECT_EQ(done, 1);
}

} // namespace

namespace {

TEST_F(NoQueryRestore, ARestoredSymbolicLinkGetsItsOwnerOnBothRoads)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "owners are set only when running as root";
    TempDir t;
    ASSERT_EQ(symlink("elsewhere", (t.path + "/l").c_str()), 0);
    // lchown changes the link itself. The target "elsewhere" does not exist, so a call that
    // follows links would fail, both here and in the restore.
    ASSERT_EQ(lchown((t.path + "/l").c_str(), 1234, 4321), 0);
    backUp(t.path);
    for (bool byList : {false, true}) {
        SCOPED_TRACE(byList ? "by list" : "no query");
        TempDir x;
        Script script;
        int rc = byList ? restoreByList(sess_, t.path, "/*", x.path.c_str(), RM_REPLACE_NO, script, RM_MAP_NOBASE, 1)
                        : restore(t.path, "/*", x.path.c_str(), RM_REPLACE_NO, script);
        EXPECT_EQ(rc, 0);
        struct stat st;
        // Reads the link and not its target, which is missing.
        ASSERT_EQ(lstat((x.path + "/l").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
}

} // namespace

namespace {

// A pattern that matches files only below the restore point: the
// directories they lie in were not listed, and are asked for afterwards.
TEST_F(NoQueryRestore, ByListTheDirectoriesTheObjectsLieInComeWithTheirAttributes)
{
    TempDir t, x;
    ASSERT_EQ(std::system(("mkdir -p '" + t.path + "/sub/deep'").c_str()), 0);
    writeFile(t.path + "/sub/deep/f1", bytesOf("one"));
    writeFile(t.path + "/sub/g", bytesOf("not matched"));
    // "/sub" and "/sub/deep" do not match "/f*", so they are created only because f1 lies beneath
    // them. The unusual mode and the old date show whether they kept what creation gave them or
    // received the stored attributes.
    for (const char* d : {"/sub", "/sub/deep"}) {
        ASSERT_EQ(chmod((t.path + d).c_str(), 0705), 0);
        ASSERT_EQ(std::system(("touch -d '2020-02-02' '" + t.path + d + "'").c_str()), 0);
    }
    backUp(t.path);
    size_t queriesBefore = verbsIn(71);
    Script script;
    // The pattern applies at every level below the source: f1 matches two levels down, while
    // "/sub/g" does not and must stay away although its directory is created.
    EXPECT_EQ(restoreByList(sess_, t.path, "/f*", x.path.c_str(), RM_REPLACE_NO, script, RM_MAP_NOBASE, 1), 0);
    EXPECT_EQ(readFile(x.path + "/sub/deep/f1"), "one");
    EXPECT_NE(access((x.path + "/sub/g").c_str(), F_OK), 0);
    for (const char* d : {"/sub", "/sub/deep"}) {
        SCOPED_TRACE(d);
        struct stat made, orig;
        ASSERT_EQ(stat((x.path + d).c_str(), &made), 0);
        ASSERT_EQ(stat((t.path + d).c_str(), &orig), 0);
        EXPECT_EQ(made.st_mode, orig.st_mode);
        EXPECT_EQ(made.st_mtime, orig.st_mtime);
    }
    // The two listings and one query for each directory not listed.
    EXPECT_GE(verbsIn(71) - queriesBefore, 4u);
    EXPECT_EQ(script.count(REST_EVT_OBJ_FAILED), 0);
}

TEST_F(NoQueryRestore, ByListVolumeInformationListsTheFileSpaceRoot)
{
    TempDir t, x;
    writeFile(t.path + "/f", bytesOf("data"));
    backUp(t.path);
    attrib root = smallFile(0);
    root.type = ATTRIB_TYPE_DIR;
    root.mode = S_IFDIR | 0711;
    // The root of the file space is stored with an empty high-level name and "/" as the low-level
    // name.
    add("", "/", root, {});
    // The round without the option has to come first, as the other one changes the mode of the
    // destination for good. By the second round "/f" exists already, hence the replace option yes.
    for (u32 vol : {0u, 1u}) {
        SCOPED_TRACE(vol ? "with VOLINFORMATION" : "without");
        size_t queriesBefore = verbsIn(71);
        Script script;
        EXPECT_EQ(restoreByList(sess_, t.path, "/*", x.path.c_str(), RM_REPLACE_YES, script, RM_MAP_NOBASE, 0, 0, 0,
                                nullptr, vol),
                  0);
        EXPECT_EQ(readFile(x.path + "/f"), "data");
        EXPECT_EQ(verbsIn(71) - queriesBefore, vol ? 2u : 1u);
        // The root's attributes go onto the destination directory.
        struct stat st;
        ASSERT_EQ(stat(x.path.c_str(), &st), 0);
        // mkdtemp makes the directory with 0700, and the stored root has 0711. The one bit pattern
        // or the other shows whether the root's attributes were applied; asking for them costs one
        // more query, 2 instead of 1.
        EXPECT_EQ(st.st_mode & 07777, vol ? 0711u : 0700u);
        EXPECT_EQ(script.count(REST_EVT_OBJ_FAILED), 0);
    }
}

} // namespace

namespace {

// An object the caller knows already (names, attributes, server record):
// listed with the filters of a listing, or restored at once.
TEST_F(NoQueryRestore, AnObjectTheCallerKnowsIsListedOrRestoredAlone)
{
    TempDir t, x;
    add(t.path, "/f", smallFile(2), streamOf("ok"));
    attrib a = smallFile(2);
    ServerAttrib s{};
    // The server record is made by hand and not queried, so its id must be that of the object just
    // added; the data is requested by it.
    s.objId = nextId_;
    s.state = SA_STATE_ACTIVE;
    s.objType = 1;
    u32 listed = 0;
    auto run = [&](bool alone, Script& script) {
        RestoreObj* obj = new_RestoreObj(sess_, RM_TYPE_RESTORE, scriptedCallback, &script);
        Spec src(fmNewFileSpec("/", t.path.c_str(), "/f"));
        fmSetfsID(src.get(), FS);
        Spec dst(fmNewFileSpec("/", x.path.c_str(), ""));
        RestSpec spec;
        EXPECT_EQ(rmInitDefaultSpec(obj, &spec, src.get(), dst.get(), RM_KIND_RESTORE), 0);
        spec.replaceOption = RM_REPLACE_NO;
        spec.mappingType = RM_MAP_NOBASE;
        EXPECT_EQ(rmInitFinalSpec(obj, &spec), 0);
        rcSetOverWrite(&spec);
        int rc;
        if (alone) {
            rc = rpOneFile(obj, &spec, FS, t.path.c_str(), "/f", &a, &s);
        } else {
            rc = rpBuildOneFile(obj, &spec, &a, &s, 0);
            // Read before the list is processed, because processing may change the count. With
            // nothing listed rpDoIt is not called and the run still returns 0.
            listed = obj->entryCount;
            if (rc == 0 && listed > 0)
                rc = rpDoIt(obj, &spec);
        }
        rmDestroyRestSpec(&spec);
        delete_RestoreObj(obj);
        return rc;
    };
    Script first;
    EXPECT_EQ(run(false, first), 0);
    EXPECT_EQ(readFile(x.path + "/f"), "ok");
    EXPECT_EQ(listed, 1u);
    // REPLACE no: the local file leaves the object out of the list...
    Script second;
    EXPECT_EQ(run(false, second), 0);
    EXPECT_EQ(listed, 0u);
    // The event is raised once even though the option already says no. No reply is scripted, so
    // the default lets the option stand and the object is dropped while the list is built.
    EXPECT_EQ(second.count(REST_EVT_FILE_EXISTS), 1);
    // ... and alone it is asked about before its data is requested.
    writeFile(x.path + "/f", bytesOf("local"));
    Script third;
    third.replies[REST_EVT_FILE_EXISTS] = {EVR_REPLACE};
    EXPECT_EQ(run(true, third), 0);
    EXPECT_EQ(third.count(REST_EVT_FILE_EXISTS), 1);
    EXPECT_EQ(readFile(x.path + "/f"), "ok");
}

} // namespace
