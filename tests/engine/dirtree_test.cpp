// The directory tree: ordering of directories and files under any insertion
// order (checked against a reference model, up to tens of thousands of
// entries), the attribute and server-record rules of dtInsDir, examination,
// the post-order walk, the pre-order enumeration, the missing-directory
// search and the compare modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/dirtree.h"
#include "filesys/fmfspec.h"
#include "tests/support/testcore.h"

namespace {

// All other fields stay zero. The tests use the inode as a tag that shows which insertion a stored
// set of attributes came from.
attrib attrOf(u32 inode)
{
    attrib a{};
    a.inode = inode;
    return a;
}

// The year is stored high byte first, so 2000 (0x07D0) becomes 0x07, 0xD0. Month and day are the
// same in each record, which leaves the year to decide which one is later; the id tells afterwards
// which record was kept.
ServerAttrib recordOf(u16 year, u64 id)
{
    ServerAttrib s{};
    s.objId = id;
    s.insDate.year[0] = (u8)(year >> 8);
    s.insDate.year[1] = (u8)year;
    s.insDate.month = 1;
    s.insDate.day = 1;
    return s;
}

// Reference model: nested maps ordered by strcmp (the C locale's compare).
struct RefDir {
    std::map<std::string, RefDir> dirs;
    std::map<std::string, u32> files;
    // Set for a directory that was inserted itself, not for one that refAt made on the way to
    // something deeper. refWalk gives no line for a directory without it.
    bool hasAttrib = false;
};

// Each component keeps its leading delimiter, as names in the tree do: "/a/b" gives "/a" and "/b".
// The search starts at i + 1 to step over the delimiter at i. An empty path gives no components,
// which makes refAt return the root.
std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i + 1);
        if (j == std::string::npos)
            j = path.size();
        out.push_back(path.substr(i, j - i));
        i = j;
    }
    return out;
}

// Missing directories on the path are created by the map's operator[], matching the parents that
// dtInsDir and dtInsFile create. The reference stays valid through later insertions because map
// nodes do not move.
RefDir& refAt(RefDir& root, const std::string& path)
{
    RefDir* d = &root;
    for (const std::string& c : components(path))
        d = &d->dirs[c];
    return *d;
}

// Pre-order "depth|parent|name" lines, as the enumeration gives them.
void refPreOrder(const RefDir& d, const std::string& parent, const std::string& name, u32 depth,
                 std::vector<std::string>& out)
{
    // The root has an empty parent and an empty name, so its line is "0||". Children get parent +
    // name as their parent: below "/b", whose parent is empty, "/x" gives "2|/b|/x".
    out.push_back(std::to_string(depth) + "|" + parent + "|" + name);
    for (const auto& [n, sub] : d.dirs)
        refPreOrder(sub, parent + name, n, depth + 1, out);
}

// Post-order walk lines "hl|ll|inode", as dtWalk gives them.
void refWalk(const RefDir& d, const std::string& path, std::vector<std::string>& out)
{
    // The files of a directory come before its subdirectories, whatever their names. A change to
    // this order breaks the comparison with dtWalk.
    for (const auto& [n, inode] : d.files)
        out.push_back(path + "|" + n + "|" + std::to_string(inode));
    for (const auto& [n, sub] : d.dirs) {
        refWalk(sub, path + n, out);
        // The directory's own line follows its contents, which makes the walk post-order. Its
        // inode is 0 because the large test inserts directories with attrOf(0). Without attributes
        // the line is left out, but the contents above are still listed. The directory the walk
        // starts from gets no line.
        if (sub.hasAttrib)
            out.push_back(path + "|" + n + "|0");
    }
}

// Gives each test a started core and an empty tree. The tree is created after the core starts and
// destroyed before it stops; keep that order when adding to the fixture.
class DirTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("dirtree"));
        tree_ = dtCreate(7, "/fs");
        ASSERT_NE(tree_, nullptr);
    }
    void TearDown() override
    {
        // The pointer is null when SetUp failed early or when a test destroyed the tree itself.
        if (tree_ != nullptr) {
            EXPECT_EQ(dtDestroy(tree_), 0);
        }
        // The compare mode is set without naming a tree, so it outlives this one. Without the
        // reset, the case-insensitive test would change the ordering in tests that run after it in
        // the same process.
        dtSetCompare(DT_COMPARE_SENSITIVE);
        core_.stop();
    }

    // The first call names the tree and the later ones pass null to go on from the previous
    // position. Any non-zero result ends the loop, so an error shows up as a list that is too
    // short.
    std::vector<std::string> enumerate()
    {
        std::vector<std::string> out;
        const char *parent = nullptr, *name = nullptr;
        u32 depth = 0, last = 0;
        for (int rc = dtGetSubDir(tree_, &parent, &name, nullptr, nullptr, &depth, &last); rc == 0;
             rc = dtGetSubDir(nullptr, &parent, &name, nullptr, nullptr, &depth, &last))
            out.push_back(std::to_string(depth) + "|" + parent + "|" + name);
        return out;
    }

    // Walk callback: data is the vector that walk() passes through dtWalk. Returning 0 keeps the
    // walk going.
    static int collect(void* data, FileSpec* spec, attrib* attr)
    {
        static_cast<std::vector<std::string>*>(data)->push_back(std::string(spec->hl) + "|" + spec->ll + "|" +
                                                                std::to_string(attr->inode));
        return 0;
    }
    // hl and ll together name the directory to start from; both empty means the root. A start that
    // does not exist still has to return 0 and gives an empty list.
    std::vector<std::string> walk(const char* hl, const char* ll)
    {
        std::vector<std::string> out;
        FileSpec* spec = fmNewFileSpec("/fs", hl, ll);
        EXPECT_EQ(dtWalk(tree_, spec, collect, &out), 0);
        fmDeleteFileSpec(spec);
        return out;
    }

    // dtStrtExam sets the position that dtGetNext then advances, so it must come first; null marks
    // the end of the subdirectories.
    std::vector<std::string> subdirNames(const char* path)
    {
        std::vector<std::string> out;
        EXPECT_EQ(dtStrtExam(tree_, path), 1) << path;
        while (const char* n = dtGetNext(tree_, DT_KIND_DIR, nullptr))
            out.emplace_back(n);
        return out;
    }

    TestCore core_;
    // Owned by the fixture. A test that destroys the tree must store a new one or null here, or
    // TearDown destroys it a second time.
    DirTree* tree_ = nullptr;
};

// One case inserts "/a/b" twice, which must return 0 both times and add no second entry. In the
// last case '-' and '.' sort below '/', so a compare of whole paths could order "/b" and "/b-c"
// differently from a compare of single names. Expected is "/b" first as the prefix, and "/B"
// before it by byte value.
TEST_F(DirTreeTest, DirectoriesStaySortedWhateverTheInsertionOrder)
{
    struct Case {
        const char* what;
        std::vector<const char*> paths;
        std::vector<const char*> expect; // subdirectories of /a
    } cases[] = {
        {"ascending", {"/a/b", "/a/c", "/a/d"}, {"/b", "/c", "/d"}},
        {"descending", {"/a/d", "/a/c", "/a/b"}, {"/b", "/c", "/d"}},
        {"out of order, then after the greatest", {"/a/c", "/a/b", "/a/b", "/a/d"}, {"/b", "/c", "/d"}},
        {"between hints", {"/a/a", "/a/z", "/a/m", "/a/c", "/a/x", "/a/n"}, {"/a", "/c", "/m", "/n", "/x", "/z"}},
        {"prefixes and bytes below the delimiter", {"/a/b-c", "/a/b", "/a/b.", "/a/B"}, {"/B", "/b", "/b-c", "/b."}},
    };
    for (const Case& c : cases) {
        // A fresh tree for each case, since all of them use "/a" and the count below covers the
        // whole tree.
        dtDestroy(tree_);
        tree_ = dtCreate(1, nullptr);
        ASSERT_NE(tree_, nullptr);
        for (const char* p : c.paths)
            ASSERT_EQ(dtInsDir(tree_, p, nullptr, nullptr), 0) << c.what << " " << p;
        std::vector<std::string> want(c.expect.begin(), c.expect.end());
        EXPECT_EQ(subdirNames("/a"), want) << c.what;
        for (const char* p : c.paths)
            EXPECT_EQ(dtStrtExam(tree_, p), 1) << c.what << " " << p;
        EXPECT_EQ(dtStrtExam(tree_, "/a/q"), 0) << c.what;
        // The 2 are the root and "/a": the ascending case counts 5 directories.
        EXPECT_EQ(dtCountSubDirs(tree_), 2 + want.size()) << c.what;
    }
}

TEST_F(DirTreeTest, LargeTreesMatchTheReferenceInAnyOrder)
{
    // About 30,000 directories and 30,000 files over three levels, names
    // drawn from an alphabet with bytes on both sides of the delimiter.
    const std::string alphabet = "-.0AZab_z";
    // The fixed seed gives the same data on each run of a build, so a failure can be repeated.
    std::mt19937 rng(20240611);
    // With 9 characters to draw from, a first-level name of 1 or 2 characters has at most 90
    // forms. Names therefore repeat often, and directories get many children.
    auto randomName = [&](size_t len) {
        std::string s = "/";
        for (size_t i = 0; i < len; ++i)
            s += alphabet[rng() % alphabet.size()];
        return s;
    };
    struct Item {
        bool dir;
        std::string path, name;
        u32 inode;
    };
    std::vector<Item> items;
    u32 inode = 1;
    for (int i = 0; i < 30000; ++i) {
        std::string p = randomName(1 + rng() % 2) + randomName(1 + rng() % 3) + randomName(1 + rng() % 4);
        items.push_back({true, p, "", 0});
        // The file goes into the parent of the directory just added: "/a/b/c" puts it in "/a/b".
        // Its inode is unique, so when a name repeats, the lookup below can tell which insertion
        // won.
        items.push_back({false, p.substr(0, p.rfind('/')), randomName(1 + rng() % 5), inode++});
    }
    // The order of this list matters: "reversed" turns round what "sorted" left behind, so it must
    // come directly after it.
    for (const char* order : {"shuffled", "sorted", "reversed"}) {
        SCOPED_TRACE(order);
        if (std::strcmp(order, "sorted") == 0)
            std::sort(items.begin(), items.end(),
                      [](const Item& a, const Item& b) { return a.path + a.name < b.path + b.name; });
        else if (std::strcmp(order, "reversed") == 0)
            std::reverse(items.begin(), items.end());
        else
            std::shuffle(items.begin(), items.end(), rng);
        dtDestroy(tree_);
        tree_ = dtCreate(2, "/fs");
        ASSERT_NE(tree_, nullptr);
        RefDir ref;
        for (const Item& it : items) {
            if (it.dir) {
                attrib a = attrOf(0);
                // Masking the lowest bit accepts 0 and 1. Random paths repeat, and inserting a
                // directory that already has attributes, with no record given, does not return 0.
                ASSERT_EQ(dtInsDir(tree_, it.path.c_str(), &a, nullptr) & ~1, 0);
                refAt(ref, it.path).hasAttrib = true;
            } else {
                attrib a = attrOf(it.inode);
                ASSERT_EQ(dtInsFile(tree_, it.path.c_str(), it.name.c_str(), &a), 0);
                refAt(ref, it.path).files[it.name] = it.inode; // a repeated name keeps the last
            }
        }
        std::vector<std::string> want;
        refPreOrder(ref, "", "", 0, want);
        EXPECT_EQ(enumerate(), want);
        // The enumeration includes the root and so does the count, hence no correction here.
        EXPECT_EQ(dtCountSubDirs(tree_), want.size());
        std::vector<std::string> walked;
        refWalk(ref, "", walked);
        EXPECT_EQ(walk("", ""), walked);
        // Failed lookups are counted rather than reported one by one, which keeps a broken tree
        // from printing thousands of messages. The expected inode comes from the model, which
        // holds the last one inserted under that name.
        size_t misses = 0;
        for (const Item& it : items) {
            attrib a{};
            if (!it.dir && (dtFindFile(tree_, it.path.c_str(), it.name.c_str(), &a, 1) != 1 ||
                            a.inode != refAt(ref, it.path).files[it.name]))
                ++misses;
        }
        EXPECT_EQ(misses, 0u);
    }
}

TEST_F(DirTreeTest, FilesAreSortedAndAnEqualNameTakesTheNewAttributes)
{
    const char* names[] = {"/m", "/z", "/a", "/m", "/b", "/zz", "/a"};
    // Numbers the insertions 1 to 7. "/m" goes in as 1 and again as 4, "/a" as 3 and again as 7;
    // the later number must be the one found, with a single entry for each name.
    u32 inode = 1;
    for (const char* n : names) {
        attrib a = attrOf(inode++);
        ASSERT_EQ(dtInsFile(tree_, "/d", n, &a), 0);
    }
    ASSERT_EQ(dtStrtExam(tree_, "/d"), 1);
    std::vector<std::string> got;
    attrib a{};
    while (const char* n = dtGetNext(tree_, DT_KIND_FILE, &a))
        got.push_back(std::string(n) + ":" + std::to_string(a.inode));
    EXPECT_EQ(got, (std::vector<std::string>{"/a:7", "/b:5", "/m:4", "/z:2", "/zz:6"}));
}

// The attributes given first always stay; what can change is the server record. It is replaced by
// one with a later date, or filled in if there was none, even with a record from 1990. An equal
// date keeps the old one. Giving no record at all is what returns DT_RC_HAS_ATTRIB.
TEST_F(DirTreeTest, InsertingADirectoryThatHasAttributes)
{
    struct Case {
        const char* what;
        bool firstRecord;
        u16 firstYear;
        bool secondRecord;
        u16 secondYear;
        int rc;
        u64 keptId; // 0: no record
    } cases[] = {
        {"no record given", true, 2000, false, 0, DT_RC_HAS_ATTRIB, 1},
        {"older record", true, 2000, true, 1999, 0, 1},
        {"same date", true, 2000, true, 2000, 0, 1},
        {"later record", true, 2000, true, 2001, 0, 2},
        {"first without record", false, 0, true, 1990, 0, 2},
    };
    for (const Case& c : cases) {
        // The case's description doubles as a top-level directory name, so the cases share one
        // tree without meeting. A description must therefore be unique and contain no '/'.
        std::string path = std::string("/") + c.what;
        attrib first = attrOf(1), second = attrOf(2);
        ServerAttrib r1 = recordOf(c.firstYear, 1), r2 = recordOf(c.secondYear, 2);
        ASSERT_EQ(dtInsDir(tree_, path.c_str(), &first, c.firstRecord ? &r1 : nullptr), 0) << c.what;
        EXPECT_EQ(dtInsDir(tree_, path.c_str(), &second, c.secondRecord ? &r2 : nullptr), c.rc) << c.what;
        const char *parent, *name;
        attrib* attr = nullptr;
        ServerAttrib* rec = nullptr;
        ASSERT_EQ(dtGetSubDir(tree_, &parent, &name, &attr, &rec, nullptr, nullptr), 0);
        // Passing the tree above restarted the enumeration for this case. If the directory is not
        // there, the assertion fails on RC_FINISHED and ends the loop.
        while (std::string(name) != path)
            ASSERT_EQ(dtGetSubDir(nullptr, &parent, &name, &attr, &rec, nullptr, nullptr), 0) << c.what;
        ASSERT_NE(attr, nullptr);
        EXPECT_EQ(attr->inode, 1u) << c.what << ": the first attributes stay";
        ASSERT_NE(rec, nullptr) << c.what;
        EXPECT_EQ(rec->objId, c.keptId) << c.what;
    }
    // A directory made only as a parent takes attributes later.
    attrib a = attrOf(9);
    ASSERT_EQ(dtInsDir(tree_, "/p/q", nullptr, nullptr), 0);
    EXPECT_EQ(dtInsDir(tree_, "/p", &a, nullptr), 0);
}

TEST_F(DirTreeTest, EnumerationOfARootOnlyTreeAndAfterDestruction)
{
    const char *parent = nullptr, *name = nullptr;
    // Starts as a valid pointer, and depth and last as 9, so that the checks prove the call wrote
    // them. The root has no attributes, so the pointer must come back null.
    attrib* attr = &tree_->root->attr;
    u32 depth = 9, last = 9;
    ASSERT_EQ(dtGetSubDir(tree_, &parent, &name, &attr, nullptr, &depth, &last), 0);
    EXPECT_STREQ(parent, "");
    EXPECT_STREQ(name, "");
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(depth, 0u);
    EXPECT_EQ(last, 1u);
    EXPECT_EQ(dtGetSubDir(nullptr, &parent, &name, &attr, nullptr, &depth, &last), RC_FINISHED);
    // Asking again after the end must keep giving RC_FINISHED, not start over.
    EXPECT_EQ(dtGetSubDir(nullptr, &parent, &name, &attr, nullptr, &depth, &last), RC_FINISHED);

    // Two directories are still to come after the root, so the RC_FINISHED below can come only
    // from the destruction of the tree in mid-enumeration, not from reaching the end.
    ASSERT_EQ(dtInsDir(tree_, "/x/y", nullptr, nullptr), 0);
    ASSERT_EQ(dtGetSubDir(tree_, &parent, &name, nullptr, nullptr, &depth, &last), 0);
    dtDestroy(tree_);
    tree_ = nullptr;
    EXPECT_EQ(dtGetSubDir(nullptr, &parent, &name, nullptr, nullptr, &depth, &last), RC_FINISHED);
}

TEST_F(DirTreeTest, EnumerationGivesDepthsParentsAndLastSiblings)
{
    for (const char* p : {"/b/y", "/a", "/b/x/deep", "/c"})
        ASSERT_EQ(dtInsDir(tree_, p, nullptr, nullptr), 0);
    std::vector<std::string> got;
    const char *parent, *name;
    u32 depth, last;
    for (int rc = dtGetSubDir(tree_, &parent, &name, nullptr, nullptr, &depth, &last); rc == 0;
         rc = dtGetSubDir(nullptr, &parent, &name, nullptr, nullptr, &depth, &last))
        got.push_back(std::to_string(depth) + std::string(parent) + "|" + name + (last ? "." : ""));
    // Each entry reads depth, parent, "|", name, and a "." for the last of its siblings.
    // "3/b/x|/deep." is "/deep" at depth 3 below "/b/x", with no sibling after it. "/b" has no dot
    // because "/c" follows it.
    EXPECT_EQ(got, (std::vector<std::string>{"0|.", "1|/a", "1|/b", "2/b|/x", "3/b/x|/deep.", "2/b|/y.",
                                             "1|/c."}));
}

TEST_F(DirTreeTest, TheWalkIsPostOrderAndStopsAtTheFirstNonZeroResult)
{
    attrib d = attrOf(0);
    ASSERT_EQ(dtInsDir(tree_, "/top/sub", &d, nullptr), 0);
    ASSERT_EQ(dtInsDir(tree_, "/top/bare/inner", &d, nullptr), 0); // /top/bare has no attributes
    for (auto [dir, name, inode] : {std::tuple{"/top", "/f2", 2u}, {"/top", "/f1", 1u}, {"/top/sub", "/s1", 3u},
                                    {"/top/bare/inner", "/i1", 4u}, {"", "/rootfile", 5u}}) {
        attrib a = attrOf(inode);
        ASSERT_EQ(dtInsFile(tree_, dir, name, &a), 0);
    }
    // "/top/bare" has no line of its own, yet what lies below it is reported. "/rootfile" lies
    // outside the start directory and is absent.
    EXPECT_EQ(walk("", "/top"),
              (std::vector<std::string>{"/top|/f1|1", "/top|/f2|2", "/top/bare/inner|/i1|4", "/top/bare|/inner|0",
                                        "/top/sub|/s1|3", "/top|/sub|0"}));
    // "/top/sub" has attributes but is the start of this walk, so it is not reported itself.
    EXPECT_EQ(walk("/top", "/sub"), (std::vector<std::string>{"/top/sub|/s1|3"}));
    EXPECT_TRUE(walk("/top", "/missing").empty());

    int calls = 0;
    // The same start gave six entries above; a single call shows that the walk ended at once, and
    // dtWalk hands the callback's result back unchanged.
    auto stopAtOnce = [](void* data, FileSpec*, attrib*) -> int {
        ++*static_cast<int*>(data);
        return 77;
    };
    FileSpec* spec = fmNewFileSpec("/fs", "", "/top");
    EXPECT_EQ(dtWalk(tree_, spec, stopAtOnce, &calls), 77);
    EXPECT_EQ(calls, 1);
    fmDeleteFileSpec(spec);
}

TEST_F(DirTreeTest, AnExaminationDoesNotMisdirectTheNextInsertion)
{
    attrib a = attrOf(1);
    ASSERT_EQ(dtInsDir(tree_, "/d/child", nullptr, nullptr), 0);
    ASSERT_EQ(dtInsFile(tree_, "/d", "/one", &a), 0);
    // Places the examination on "/d" before the insertion. "/two" must still land in "/d" and not
    // in "/child", and the examination must then go on to "/child".
    ASSERT_EQ(dtStrtExam(tree_, "/d"), 1);
    ASSERT_EQ(dtInsFile(tree_, "/d", "/two", &a), 0);
    EXPECT_STREQ(dtGetNext(tree_, DT_KIND_DIR, nullptr), "/child");
    EXPECT_EQ(dtFindFile(tree_, "/d", "/two", nullptr, 1), 1);
    EXPECT_EQ(dtFindFile(tree_, "/d/child", "/two", nullptr, 1), 0);
    EXPECT_EQ(dtGetNext(tree_, 3, nullptr), nullptr);

    // A file cursor of one directory is not used for another.
    ASSERT_EQ(dtInsFile(tree_, "/e", "/a", &a), 0);
    ASSERT_EQ(dtStrtExam(tree_, "/d"), 1);
    EXPECT_EQ(dtFindFile(tree_, "/e", "/a", nullptr, 1), 1);
    EXPECT_EQ(dtFindFile(tree_, "/d", "/one", nullptr, 1), 1);
}

// The result is the topmost directory on the path that is absent or has no attributes: "/a/e/f"
// gives "/a/e", and "/a/b/c" gives "/a/b", which exists but merely as a parent. The root is not
// held to this, so an empty path returns 0.
TEST_F(DirTreeTest, FindMissingDirectory)
{
    attrib a = attrOf(1);
    ASSERT_EQ(dtInsDir(tree_, "/a", &a, nullptr), 0);
    ASSERT_EQ(dtInsDir(tree_, "/a/b/c", &a, nullptr), 0); // /a/b only as a parent
    ASSERT_EQ(dtInsDir(tree_, "/a/d", &a, nullptr), 0);
    struct Case {
        const char* path;
        int rc;
        const char* out;
    } cases[] = {
        {"/a", 0, ""},   {"/a/d", 0, ""},        {"/a/b/c", DT_RC_MISSING_DIR, "/a/b"},
        {"", 0, ""},     {"/a/e/f", DT_RC_MISSING_DIR, "/a/e"}, {"/0", DT_RC_MISSING_DIR, "/0"},
    };
    for (const Case& c : cases) {
        // Filled beforehand to show that the buffer is emptied when nothing is missing.
        char out[64] = "junk";
        EXPECT_EQ(dtFindMissingDir(tree_, c.path, out, sizeof out), c.rc) << c.path;
        EXPECT_STREQ(out, c.out) << c.path;
    }
    // "/a/d" needs 5 bytes with its terminator. The call is refused although no directory is
    // missing and nothing would have to be copied out.
    char small[4];
    EXPECT_EQ(dtFindMissingDir(tree_, "/a/d", small, sizeof small), RC_INVALID_PARM);
}

TEST_F(DirTreeTest, CaseInsensitiveMode)
{
    EXPECT_EQ(dtSetCompare(DT_COMPARE_INSENSITIVE), DT_COMPARE_SENSITIVE);
    // dtSetCompare returns the mode that was in force. An unknown value such as 5 changes nothing,
    // as the next call in this test again reports the insensitive mode.
    EXPECT_EQ(dtSetCompare(5), DT_COMPARE_INSENSITIVE);
    EXPECT_EQ(caseSensitive, 0);
    for (const char* p : {"/x/B", "/x/a", "/x/C", "/X/b"})
        ASSERT_EQ(dtInsDir(tree_, p, nullptr, nullptr), 0);
    // "/X/b" meets the existing "/x" and "/B", and the spelling inserted first is kept. That
    // leaves five directories: the root, "/x" and these three.
    EXPECT_EQ(subdirNames("/x"), (std::vector<std::string>{"/a", "/B", "/C"}));
    EXPECT_EQ(dtCountSubDirs(tree_), 5u);
    EXPECT_EQ(dtSetCompare(DT_COMPARE_SENSITIVE), DT_COMPARE_INSENSITIVE);
    // Back in the sensitive mode "/x/b" no longer matches the stored "/B".
    EXPECT_EQ(dtStrtExam(tree_, "/x/b"), 0);
}

TEST_F(DirTreeTest, DeepAndLongPathsAreWalkedAndEnumeratedFully)
{
    // Far more than 511 levels and a path far longer than 1,024 bytes.
    std::string path;
    const int levels = 3000;
    // The names run from "/level0" to "/level2999", which makes a path of 28,890 bytes.
    for (int i = 0; i < levels; ++i)
        path += "/level" + std::to_string(i);
    attrib a = attrOf(0);
    ASSERT_EQ(dtInsDir(tree_, path.c_str(), &a, nullptr), 0);
    attrib f = attrOf(42);
    ASSERT_EQ(dtInsFile(tree_, path.c_str(), "/leaf", &f), 0);
    EXPECT_EQ(dtCountSubDirs(tree_), (u32)levels + 1);
    std::vector<std::string> got = enumerate();
    ASSERT_EQ(got.size(), (size_t)levels + 1);
    // The root has depth 0, so the deepest directory has depth 3000 while its name ends in 2999.
    EXPECT_EQ(got.back(), std::to_string(levels) + "|" + path.substr(0, path.rfind('/')) + "|/level" +
                              std::to_string(levels - 1));
    std::vector<std::string> walked = walk("", "");
    // Two entries: the leaf file and the deepest directory, the one directory given attributes.
    // The 2,999 above it exist as parents and are not reported.
    ASSERT_EQ(walked.size(), 2u);
    EXPECT_EQ(walked[0], path + "|/leaf|42");
}

} // namespace
