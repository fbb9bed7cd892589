// The options string of the programming interface: its five own keywords,
// other keywords through the option layer, refusals with the error record,
// over-long tokens, and a password that never reaches the record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/apiopt.h"
#include "runtime/optobj.h"
#include "tests/support/testcore.h"

namespace {

// Each test parses into a fresh option object through ParseOptString, with err_ receiving the
// error record. The test core is started before the two objects are made and stopped after they
// are deleted, so TearDown runs in reverse order.
class ApiOptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("apiopt"));
        obj_ = new_optionObject(ctCLAPI, nullptr);
        ASSERT_NE(obj_, nullptr);
        err_ = new_optError();
        ASSERT_NE(err_, nullptr);
    }
    void TearDown() override
    {
        delete_optError(err_);
        delete_optionObject(obj_);
        core_.stop();
    }
    TestCore core_;
    optionObject* obj_ = nullptr;
    optError* err_ = nullptr;
};

// One string shows what the parser tolerates: leading blanks, a tab between tokens, keywords in
// lower case, and quotes that are dropped while the blank inside them stays. The "x" before
// FROMOWNER shows that the character in the dash's place may be another one.
TEST_F(ApiOptTest, OwnKeywordsSetTheirFields)
{
    ASSERT_EQ(ParseOptString(obj_, "  -FROMNODE=NODEA\t-fastquerybackup=no xFROMOWNER='ann b' -E2AOBJNAME=YES ",
                             err_),
              0);
    const optionBlock* b = obj_->optionsP;
    EXPECT_STREQ(b->fromNode, "NODEA");
    EXPECT_STREQ(b->fromOwner, "ann b");
    EXPECT_EQ(b->fastQueryBackup, API_OPT_NO);
    EXPECT_EQ(b->e2aObjName, API_OPT_YES);
}

// The two FROMNODE names mark the limit: 63 characters are taken, 64 are refused. In the row with
// COMPRESSION=maybe the record must name the second token, not the valid one before it.
TEST_F(ApiOptTest, RefusedTokensGive400WithTheKeyword)
{
    const std::string name64(64, 'N');
    const std::string name63(63, 'N');
    struct Case {
        std::string text;
        int rc;
        const char* token;
    } cases[] = {
        {"-fastquerybackup=Yes", 400, "FASTQUERYBACKUP"},
        {"-ALLOWWILDCARDCH", 400, "ALLOWWILDCARDCH"},
        {"-FROMOWNER=", 400, "FROMOWNER"},
        {"-FROMNODE=" + name64, 400, "FROMNODE"},
        {"-FROMNODE=" + name63, 0, ""},
        {"-NOSUCHOPTION=1", 400, "NOSUCHOPTION"},
        {"-FROMNODE=A -COMPRESSION=maybe", 400, "COMPRESSION"},
        {"-COMPRESSION=yes", 0, ""},
        {"-FROMNODE='open", RC_UNCLOSED_QUOTE, "FROMNODE"},
        {"-" + std::string(2000, 'K') + "=1", 400, nullptr},
        {"-FROMNODE=" + std::string(1500, 'v'), 400, "FROMNODE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // All rows share one record, so a token left from an earlier row could otherwise satisfy a
        // later check.
        err_->optErrorReset(err_);
        EXPECT_EQ(ParseOptString(obj_, c.text.c_str(), err_), c.rc);
        if (c.rc == 400) {
            EXPECT_EQ(err_->lineNumber, 1u);
            // A null token means that the recorded keyword is not compared, as for the one of 2000
            // characters.
            if (c.token != nullptr) {
                EXPECT_STREQ(err_->token, c.token);
            }
            // The recorded text must end within its field even for the tokens of 1500 and 2000
            // characters.
            EXPECT_LT(std::strlen(err_->lineText), sizeof err_->lineText);
        }
    }
}

// The password itself is accepted; the empty FROMNODE after it causes the record. The last check
// makes sure that the rest of the line is still there and was not blanked out along with the
// password.
TEST_F(ApiOptTest, APasswordInTheStringIsMaskedInTheRecord)
{
    EXPECT_EQ(ParseOptString(obj_, "-password=Hush1secret -FROMNODE=", err_), 400);
    EXPECT_STREQ(err_->token, "FROMNODE");
    EXPECT_EQ(std::string(err_->lineText).find("Hush1secret"), std::string::npos) << err_->lineText;
    EXPECT_NE(std::string(err_->lineText).find("-FROMNODE="), std::string::npos) << err_->lineText;
}

// A quote of the other kind inside a quoted part is plain text. In the last row the buffer holds 4
// bytes, so "-AB" and the terminator fit, yet the cursor moves past the whole token to " rest".
TEST(ApiOptToken, QuotesStayAndBlanksInsideThemDoNotEnd)
{
    struct Case {
        const char* in;
        const char* token;
        const char* rest;
        int rc;
    } cases[] = {
        {"-A='x y' -B", "-A='x y'", " -B", 0},
        {"-A=\"x 'y\" z", "-A=\"x 'y\"", " z", 0},
        {"-A='x y", "-A='x y", "", RC_UNCLOSED_QUOTE},
        {"-ABCDEFGH rest", "-AB", " rest", RC_TEXT_TOO_LONG},
    };
    for (const Case& c : cases) {
        char out[4096];
        const char* cursor = c.in;
        const size_t size = c.rc == RC_TEXT_TOO_LONG ? 4 : sizeof out;
        EXPECT_EQ(GetFullToken(&cursor, out, size), c.rc) << c.in;
        EXPECT_STREQ(out, c.token);
        EXPECT_STREQ(cursor, c.rest);
    }
}

} // namespace
