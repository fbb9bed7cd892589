// Secrets on the command line: the wiper on argument arrays, the masking of
// echoed lines, and the exit-status mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/kxcore.h"
#include "runtime/psargs.h"

namespace {

// The numbers behind the keywords are the shortest abbreviations that count: -pas is taken for
// -PASSWORD and -pa is not, SET needs its three letters, and the word after it may shrink to one,
// so SET PA matches. The two closing zeros leave the operands unrestricted, so every non-option
// operand after SET PASSWORD is secret; the rule named second below uses 1, 1 to pick out a single
// one.
const PsSecretRule kRule = {"PASSWORD", 3, "-", "SET", 3, "PASSWORD", 1, 0, 0};

// An argument vector laid out like the kernel's: one block of texts.
struct Argv {
    // Must be filled completely before argv takes addresses from it, since a growing vector moves
    // its bytes. A copied Argv would still point into the block of the first one.
    std::vector<char> block;
    std::vector<char*> argv;
    explicit Argv(const std::vector<std::string>& args)
    {
        // The extra byte carries each text's terminating NUL, so "prog" and "-x" take eight bytes
        // and the second pointer is at offset 5.
        for (const auto& a : args)
            block.insert(block.end(), a.c_str(), a.c_str() + a.size() + 1);
        size_t at = 0;
        for (const auto& a : args) {
            argv.push_back(block.data() + at);
            at += a.size() + 1;
        }
        argv.push_back(nullptr);
    }
    int argc() const { return (int)argv.size() - 1; }
    // The block as /proc/PID/cmdline would show it.
    std::string cmdline() const { return std::string(block.begin(), block.end()); }
};

struct WipeCase {
    std::vector<std::string> args;
    std::vector<std::string> shown; // what each argument reads as afterwards
};

TEST(PsWipeSecretArgs, SecretsLeaveTheArgumentListTheCopyKeepsThem)
{
    const WipeCase cases[] = {
        {{"bvtc", "-password=secret", "incremental"}, {"bvtc", "-password=", "incremental"}},
        {{"bvtc", "-PASS=Secret"}, {"bvtc", "-PASS="}},
        {{"bvtc", "-pas=x1"}, {"bvtc", "-pas="}},
        {{"bvtc", "-pa=notsecret"}, {"bvtc", "-pa=notsecret"}},           // below the minimum
        {{"bvtc", "-passwordaccess=generate"}, {"bvtc", "-passwordaccess=generate"}}, // another keyword
        {{"bvtc", "set", "password", "old1", "new1", "new1"}, {"bvtc", "set", "password", "", "", ""}},
        {{"bvtc", "-quiet", "SET", "PA", "old1", "-x", "new1"}, {"bvtc", "-quiet", "SET", "PA", "", "-x", ""}},
        {{"bvtc", "set", "access", "backup", "/x"}, {"bvtc", "set", "access", "backup", "/x"}},
        {{"bvtc", "selective", "password"}, {"bvtc", "selective", "password"}},
        {{"bvtc", "se", "password", "p"}, {"bvtc", "se", "password", "p"}}, // "SE" is not SET
    };
    for (const WipeCase& c : cases) {
        Argv a(c.args);
        std::string before = a.cmdline();
        char** copy = psWipeSecretArgs(a.argc(), a.argv.data(), &kRule);
        ASSERT_NE(copy, nullptr);
        for (size_t i = 0; i < c.args.size(); ++i) {
            EXPECT_STREQ(copy[i], c.args[i].c_str()) << "the copy is whole";
            EXPECT_STREQ(a.argv[i], c.shown[i].c_str()) << c.args[i];
        }
        EXPECT_EQ(copy[c.args.size()], nullptr);
        EXPECT_EQ(a.cmdline().size(), before.size()) << "overwritten in place, nothing moved";
        // Cases without a wipe are left out because -pa=notsecret keeps the word being searched
        // for. The search spans the whole block, so it also sees bytes behind a NUL, where
        // EXPECT_STREQ stops reading.
        if (c.shown != c.args) {
            for (const char* secret : {"secret", "Secret", "x1", "old1", "new1"})
                EXPECT_EQ(a.cmdline().find(secret), std::string::npos) << secret;
        }
        psFreeArgCopy(copy);
    }
}

TEST(PsMaskSecrets, ARuleCanNameWhichOperandsAreSecret)
{
    // The second operand after the command words, as in "register node name password".
    const PsSecretRule second = {nullptr, 0, "-", "REGISTER", 3, "NODE", 1, 1, 1};
    struct Case {
        const char* line;
        const char* shown;
    } cases[] = {
        {"register node n1 pw1 contact=x", "register node n1 **** contact=x"},
        {"reg n n1", "reg n n1"},
        {"re node n1 pw1", "re node n1 pw1"},
        {"register admin a1 pw1", "register admin a1 pw1"},
    };
    for (const Case& c : cases) {
        char out[128];
        psMaskSecrets(c.line, &second, out, sizeof out);
        EXPECT_STREQ(out, c.shown) << c.line;
    }
    // The command words are found behind the option at index 1. Of the operands n1, pw1 and more,
    // the rule passes over one and takes one, so index 5 alone is emptied.
    Argv a({"prog", "-id=x", "register", "node", "n1", "pw1", "more"});
    psFreeArgCopy(psWipeSecretArgs(a.argc(), a.argv.data(), &second));
    EXPECT_STREQ(a.argv[5], "");
    EXPECT_STREQ(a.argv[4], "n1");
    EXPECT_STREQ(a.argv[6], "more");
}

TEST(PsMaskSecrets, EchoedLinesShowNoSecret)
{
    struct Case {
        const char* line;
        const char* shown;
        int masked;
    };
    // Each secret turns into four stars whatever its length, and the blanks, tabs and newline
    // around it are kept. A quoted value counts as one secret, quotes included: 'o l d' gives one
    // mask, not three.
    const Case cases[] = {
        {"set password old new", "set password **** ****", 2},
        {"  SET  PASSWORD  a\tb\n", "  SET  PASSWORD  ****\t****\n", 2},
        {"incr /home -password=abc -quiet", "incr /home -password=**** -quiet", 1},
        {"incr -password=\"a b c\" /x", "incr -password=**** /x", 1},
        {"set password 'o l d' new", "set password **** ****", 2},
        {"selective /etc/password", "selective /etc/password", 0},
        {"query password", "query password", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        char out[256];
        EXPECT_EQ(psMaskSecrets(c.line, &kRule, out, sizeof out), c.masked) << c.line;
        EXPECT_STREQ(out, c.shown) << c.line;
        EXPECT_EQ(psHoldsSecret(c.line, &kRule), c.masked > 0 ? 1 : 0) << c.line;
    }
    char small[8];
    psMaskSecrets("set password verylongsecret", &kRule, small, sizeof small);
    EXPECT_STREQ(small, "set pas") << "cut to the buffer, still terminated";
}

TEST(PsExitStatus, EveryCodeMapsIntoAByteAndNoFailureToZero)
{
    // The status is the low byte of the code: 400 - 256 = 144, 1000 - 768 = 232, and -2 gives 254.
    // When that byte is 0 for a non-zero code, as for 256 or -32768, the result is 255, so a shell
    // does not see success.
    const std::pair<int, int> cases[] = {{0, 0},     {4, 4},       {255, 255}, {-1, 255},  {400, 144},
                                         {256, 255}, {512, 255},   {-2, 254},  {-256, 255}, {1000, 232},
                                         {11, 11},   {-32768, 255}};
    for (auto [rc, status] : cases)
        EXPECT_EQ(psExitStatus(rc), status) << rc;
}

TEST(KxStop, TheFlagIsSetOnceAndStaysSet)
{
    // The flag is global to the process, so it is cleared before and after to keep tests
    // independent.
    kxClearStop();
    EXPECT_EQ(kxStopRequested(), 0);
    kxRequestStop();
    kxRequestStop();
    EXPECT_EQ(kxStopRequested(), 1);
    kxClearStop();
    EXPECT_EQ(kxStopRequested(), 0);
}

} // namespace
