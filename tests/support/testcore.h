// A started core as most tests need it: a scratch directory, core start-up,
// option values for the message layer, the built message catalog with an
// error log in the scratch directory, and the trace object. Header-only so
// that BVT_TEST_INSTALL_DIR, a definition of the test programs, applies.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/optaccess.h"
#include "runtime/trace.h"

class TestCore {
public:
    // name is the scratch directory's prefix. The error log is
    // <dir>/error.log; the catalog is the one the build made.
    ::testing::AssertionResult start(const char* name)
    {
        char tmpl[512];
        std::snprintf(tmpl, sizeof tmpl, "%s%s.XXXXXX", testing::TempDir().c_str(), name);
        if (mkdtemp(tmpl) == nullptr)
            return ::testing::AssertionFailure() << "no scratch directory " << tmpl;
        dir_ = tmpl;
        errorLog_ = dir_ + "/error.log";
        setenv("LC_ALL", "C", 1);
        if (kxCoreInit() != 0)
            return ::testing::AssertionFailure() << "core start-up failed";
        started_ = true;
        OptAccessValues v{};
        v.clientType = ctCLBackup;
        v.errorLogRetDays = OPT_ERRLOG_KEEP_ALL;
        optAccessSet(&v);
        if (int rc = nlinit(language_, 10, errorLog_.c_str(), BVT_TEST_INSTALL_DIR); rc != 0)
            return ::testing::AssertionFailure() << "nlinit gave " << rc;
        if (int rc = new_TraceObject(); rc != 0)
            return ::testing::AssertionFailure() << "new_TraceObject gave " << rc;
        return ::testing::AssertionSuccess();
    }

    // Ends everything start began, in reverse, and removes the directory.
    void stop()
    {
        if (!started_)
            return;
        trClose();
        delete_TraceObject();
        nlterm();
        optAccessSet(nullptr);
        kxCoreCleanUp();
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir_;
        started_ = false;
    }

    const std::string& dir() const { return dir_; }
    const std::string& errorLog() const { return errorLog_; }

private:
    std::string dir_;
    std::string errorLog_;
    char language_[NL_LANGUAGE_FIELD_SIZE] = {};
    bool started_ = false;
};
