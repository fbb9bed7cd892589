// The pick list bound to a restore object whose list was built as the
// engine builds it (rpAdd): every hard-link member listed once, rows of the
// three modes with the programming interface's size field, marks in the
// entries' done flags, and the whole dialogue on a pseudo-terminal (the
// replies, a reply line too long, a window too small, the end of input).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/bvcpick.h"
#include "engine/restproc.h"
#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "tests/cli/clitestkit.h"
#include "tests/cli/ptykit.h"
#include "tests/support/testcore.h"

using clitest::has;
using clitest::withConsole;
using ptytest::countOf;
using ptytest::PtySetup;
using ptytest::runOnPty;

namespace {

// Checks the pick list from its building to the user's replies, using restore objects filled with
// the rows described here. The fixture's add() turns such a row into attributes and a file spec
// and passes them to rpAdd; pkInitEntries then makes the numbered list from what was added, so the
// tests that format or mark entries directly call it after their last add(). row() reads an
// entry's text and marks() the state of the marks, both from the shared obj_. The last test runs
// the whole handler on a pseudo-terminal instead.
struct Version {
    const char* hl;
    const char* ll;
    u64 size;
    u8 source;
    bool active;
    u32 inode; // non-zero: hard-linked with every other version of the same inode
};

class PickList : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("bvcpick"));
        obj_ = new_RestoreObj(nullptr, RM_TYPE_RESTORE, nullptr, nullptr);
        ASSERT_NE(obj_, nullptr);
    }
    void TearDown() override
    {
        delete_RestoreObj(obj_);
        core_.stop();
    }
    void add(const Version& v)
    {
        attrib a{};
        a.size = v.size;
        a.source = v.source;
        // The hard-link flag and the inode go together: inode 0 leaves the flag off, so such
        // versions are not grouped.
        a.type = ATTRIB_TYPE_FILE | ATTRIB_TYPE_ORDINARY | (v.inode != 0 ? ATTRIB_TYPE_HARDLINKED : 0);
        a.inode = v.inode;
        a.mode = 0100644;
        // The year takes two bytes, high byte first (0x07EA is 2026); month, day, hour, minute and
        // second follow in one byte each.
        const u8 when[7] = {0x07, 0xEA, 12, 27, 18, 30, 5}; // 2026-12-27 18:30:05
        std::memcpy(a.insertDate, when, sizeof when);
        ServerAttrib sa{};
        // Counts up from 1, so no two versions in a test share an object id.
        sa.objId = ++ids_;
        sa.state = v.active ? SA_STATE_ACTIVE : 0;
        std::memcpy(&sa.insDate, when, sizeof when);
        FileSpec* target = fmNewFileSpec("/home", v.hl, v.ll);
        ASSERT_NE(target, nullptr);
        // A failed assertion leaves add() only, not the calling test, which then goes on with a
        // shorter list.
        ASSERT_EQ(rpAdd(obj_, &spec_, 1, v.hl, v.ll, target, &a, &sa), 0);
        fmDeleteFileSpec(target);
    }
    // Marks as a bit mask (bit n-1 for entry n).
    u32 marks()
    {
        u32 m = 0;
        auto** list = static_cast<RestListEntry**>(obj_->pickList);
        // The flag works the other way round from the mark: done == 0 means marked, so the entry
        // is still to be processed. Entries past the 32nd do not fit the mask and are left out.
        for (u32 i = 0; i < obj_->pickCount && i < 32; ++i)
            if (list[i]->done == 0)
                m |= 1u << i;
        return m;
    }
    std::string row(u32 mode, u32 n, int* marked = nullptr)
    {
        std::string text;
        // Entry numbers start at 1; the return value tells whether the entry is marked, while the
        // row itself comes back in text.
        int m = pkFormatEntry(obj_, &spec_, mode, text, "/home", n);
        if (marked != nullptr)
            *marked = m;
        return text;
    }

    TestCore core_;
    RestoreObj* obj_ = nullptr;
    RestSpec spec_{};
    u64 ids_ = 0;
};

const Version kThree[] = {
    {"/ann", "/a.txt", 42, 1, true, 0},
    {"/ann", "/b.txt", 7, 1, false, 0},
    {"/ann", "/c.txt", 9, 1, true, 0},
};

TEST_F(PickList, AHardLinkedFileIsListedOncePerMemberAndAllStartUnmarked)
{
    add({"/ann", "/plain", 1, 1, true, 0});
    add({"/ann", "/link1", 5, 1, true, 77});
    add({"/bob", "/link2", 5, 1, true, 77});
    add({"/bob", "/link3", 5, 1, true, 77});
    // The three members of inode 77 share one entry beside the plain file, hence 2; pkInitEntries
    // spreads them out again into 4 rows.
    EXPECT_EQ(obj_->entryCount, 2u);
    EXPECT_EQ(pkInitEntries(obj_), 4u);
    std::vector<std::string> names;
    for (u32 n = 1; n <= 4; ++n) {
        std::string r = row(PK_MODE_RESTORE, n);
        // The name ends the row, so what follows the last slash is the bare file name. Names are
        // counted, not compared by position, which leaves the order of the members open.
        names.push_back(r.substr(r.rfind('/') + 1));
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "plain"), 1);
    for (const char* l : {"link1", "link2", "link3"})
        EXPECT_EQ(std::count(names.begin(), names.end(), l), 1) << l;
    EXPECT_EQ(marks(), 0u);
}

TEST_F(PickList, RowsOfEachModeWithTheInterfacesSizes)
{
    add({"/ann", "/plain.txt", 12345, 1, true, 0});
    // For entries of the interface, the largest 32-bit value is shown as UNKNOWN instead of as a
    // number, while 150000000 is shown in thousands, as 150000K.
    add({"/api", "/unknown", 4294967295ULL, PK_SOURCE_API, false, 0});
    add({"/api", "/big", 150000000ULL, PK_SOURCE_API, true, 0});
    ASSERT_EQ(pkInitEntries(obj_), 3u);
    // Row numbers follow the list, not the order of adding: /big was added last but is entry 2,
    // and /unknown is entry 3.
    std::string plain = row(PK_MODE_RESTORE, 1), unknown = row(PK_MODE_RESTORE, 3), big = row(PK_MODE_RESTORE, 2);
    EXPECT_TRUE(has(plain, "        12345  A   /home/ann/plain.txt")) << plain;
    EXPECT_TRUE(has(unknown, "API  UNKNOWN   I   /home/api/unknown")) << unknown;
    EXPECT_TRUE(has(big, "API   150000K  A   /home/api/big")) << big;
    EXPECT_TRUE(has(plain, "18:30:05")) << plain;
    std::string retrieve = row(PK_MODE_RETRIEVE, 1), del = row(PK_MODE_DELETE_ARCHIVE, 1);
    EXPECT_TRUE(has(retrieve, "        12345   /home/ann/plain.txt")) << retrieve;
    EXPECT_EQ(retrieve, del);
    // The list has three entries, so 0 and 4 lie just outside it on either side and give an empty
    // row.
    EXPECT_EQ(row(PK_MODE_RESTORE, 0), "");
    EXPECT_EQ(row(PK_MODE_RESTORE, 4), "");

    for (u32 mode : {PK_MODE_RESTORE, PK_MODE_RETRIEVE, PK_MODE_DELETE_ARCHIVE}) {
        ConsoleRun run = withConsole("", [&] { DisplayList(obj_, &spec_, mode, "/home", 1, 22, 79, 0); });
        const char* title = mode == PK_MODE_RESTORE    ? "Restore: mark"
                            : mode == PK_MODE_RETRIEVE ? "Retrieve: mark"
                                                       : "Delete archive: mark";
        EXPECT_TRUE(has(run.out, title)) << run.out;
        EXPECT_EQ(has(run.out, "A/I"), mode == PK_MODE_RESTORE) << run.out;
    }
}

TEST_F(PickList, MarksAreTheDoneFlags)
{
    for (const Version& v : kThree)
        add(v);
    ASSERT_EQ(pkInitEntries(obj_), 3u);
    ProcessAnswer(obj_, "2:3+");
    EXPECT_EQ(marks(), 0b110u);
    int marked = -1;
    row(PK_MODE_RESTORE, 2, &marked);
    EXPECT_EQ(marked, 1);
    // Entry 2 was marked, so the toggle clears it; 1 is added, and 0 and 4 are ignored as out of
    // range. With entry 3 still marked, the mask is 0b101.
    pkHighlightEntry(obj_, 2, PK_TOGGLE);
    pkHighlightEntry(obj_, 1, PK_MARK);
    pkHighlightEntry(obj_, 0, PK_MARK);
    pkHighlightEntry(obj_, 4, PK_MARK);
    EXPECT_EQ(marks(), 0b101u);
    // A number without a sign toggles, so 1 goes off. 4294967297 is 2^32 + 1: cut to 32 bits it
    // would be 1 again and turn the mark back on. The range 3:9 runs past the end but still clears
    // entry 3.
    ProcessAnswer(obj_, "1 4294967297 3:9-");
    EXPECT_EQ(marks(), 0u);
}

TEST_F(PickList, TheDialogueOnAPseudoTerminal)
{
    for (const Version& v : kThree)
        add(v);
    struct {
        const char* name;
        std::string input;
        unsigned short rows, cols;
        // 1 when the user goes on with O, in either case; 0 for cancel, quit, end of input or a
        // window too small. Marks made before a cancel stay set.
        int result;
        u32 marks;
        // Times the list is drawn: once at the start and again after each reply that does not end
        // the dialogue, even a rejected one. 0 stands for a window too small, where the message
        // GRZ1828E must appear instead.
        int pages;
    } cases[] = {
        {"mark one and go on", "2+\nO\n", 24, 80, 1, 0b010, 2},
        {"mark all and cancel", "+\nC\n", 24, 80, 0, 0b111, 2},
        {"a reversed range", "3:1+\no\n", 24, 80, 1, 0b111, 2},
        {"toggled twice", "2\n2\nO\n", 24, 80, 1, 0, 3},
        {"quit", "q\n", 24, 80, 0, 0, 1},
        {"end of input cancels", "1+\n", 24, 80, 0, 0b001, 2},
        {"a reply line too long is not used", "1+" + std::string(300, ' ') + "\nO\n", 24, 80, 1, 0, 2},
        {"a 15x8 window is too small", "O\n", 8, 15, 0, 0, 0},
    };
    for (const auto& c : cases) {
        PtySetup setup;
        setup.rows = c.rows;
        setup.cols = c.cols;
        ptytest::PtyRun run = runOnPty(setup, c.input, [&] {
            int rc = pkPickHandler(obj_, &spec_, "/home", PK_MODE_RESTORE);
            // Both results travel in one integer: the handler's code above the low four bits, the
            // marks of the three entries within them. Going on with entry 2 marked gives 16 + 2 =
            // 18.
            return (rc << 4) | (int)marks();
        });
        EXPECT_EQ(run.result >> 4, c.result) << c.name << "\n" << run.screen;
        EXPECT_EQ((u32)(run.result & 0xF), c.marks) << c.name << "\n" << run.screen;
        EXPECT_EQ(countOf(run.screen, "Restore: mark"), c.pages) << c.name << "\n" << run.screen;
        EXPECT_EQ(has(run.screen, "GRZ1828E"), c.pages == 0) << c.name;
    }
    // A marked row shows "x".
    ptytest::PtyRun run = runOnPty({}, "2+\nC\n", [&] { return pkPickHandler(obj_, &spec_, "/home", 0); });
    EXPECT_TRUE(has(run.screen, "x    2. | ")) << run.screen;
    EXPECT_TRUE(has(run.screen, "     1. | ")) << run.screen;
}

} // namespace
