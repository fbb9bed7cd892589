// Shared pieces of the message-layer and log tests: a fresh message object
// per test, a scratch directory, catalogs built from test texts with the
// platform's gencat, and output callbacks that record what they receive.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/bvtmem.h"
#include "runtime/messages/msgsource.h"
#include "runtime/nlmsg.h"
#include "runtime/nlsglobal.h"
#include "runtime/optaccess.h"
#include "tests/support/testfiles.h"

extern char** environ;

namespace nltest {

// Texts received by the output callbacks, by severity.
inline std::vector<std::string> g_received[NL_SEVERITY_COUNT];

template <int S>
int record(const char* text)
{
    g_received[S].push_back(text);
    return 0;
}

inline const NlsOutputFn recordingCallbacks[NL_SEVERITY_COUNT] = {
    record<0>, record<1>, record<2>, record<3>, record<4>, record<5>, record<6>, record<7>, record<8>};

using ::readFile;

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A fresh directory below the test temporary directory, removed at the end.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string tmpl = testing::TempDir() + "nltest.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        char* made = ::mkdtemp(buf.data());
        EXPECT_NE(made, nullptr);
        path_ = made ? made : "";
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs gencat on gencat input text, making dir/locale/bvtclientV3.cat.
inline void buildRawCatalog(const std::string& dir, const std::string& locale, const std::string& input)
{
    std::string catDir = dir + "/" + locale;
    ::mkdir(dir.c_str(), 0755);
    ::mkdir(catDir.c_str(), 0755);
    std::string msgFile = catDir + "/catalog.msg";
    writeFile(msgFile, input);
    std::string cat = catDir + "/" + NL_CATALOG_NAME;
    const char* argv[] = {BVT_GENCAT, "--new", cat.c_str(), msgFile.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, BVT_GENCAT, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << input;
}

// Builds a catalog from entries in the message-source format.
inline void buildCatalog(const std::string& dir, const std::string& locale, const std::string& source)
{
    std::string srcFile = dir + "/" + locale + ".msgs";
    ::mkdir(dir.c_str(), 0755);
    writeFile(srcFile, source);
    std::vector<msgsrc::Entry> entries;
    std::string error;
    ASSERT_TRUE(msgsrc::readSource(srcFile, entries, error)) << error;
    buildRawCatalog(dir, locale, msgsrc::gencatInput(entries, "test"));
}

// One gencat input line (set 1) with the text's control bytes escaped.
inline std::string rawLine(unsigned number, const std::string& text)
{
    std::string out = std::to_string(number) + " \"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += (char)ch;
        } else if (ch < 0x20) {
            char oct[8];
            std::snprintf(oct, sizeof oct, "\\%03o", ch);
            out += oct;
        } else {
            out += (char)ch;
        }
    }
    return out + "\"\n";
}
inline std::string rawHeader() { return "$quote \"\n$set 1\n"; }

// A fresh message object with recording callbacks (or none), option values
// for the given client type, and the locale of the C library.
class MessageTest : public testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("LC_ALL", "C", 1);
        ::unsetenv("NLSPATH");
        for (auto& v : g_received)
            v.clear();
        newNlsGlobalObject(useCallbacks() ? recordingCallbacks : nullptr);
        setOptions(ctCLBackup);
    }
    void TearDown() override
    {
        nlterm();
        destroyNlsGlobalObject();
        optAccessSet(nullptr);
    }
    virtual bool useCallbacks() const { return true; }

    void setOptions(u32 clientType, u16 retDays = OPT_ERRLOG_KEEP_ALL, u32 disposition = 'D',
                    const std::string& schedLog = "")
    {
        OptAccessValues v{};
        v.clientType = clientType;
        v.errorLogRetDays = retDays;
        v.errorLogDisposition = disposition;
        std::snprintf(v.schedLogName, sizeof v.schedLogName, "%s", schedLog.c_str());
        optAccessSet(&v);
    }

    // nlinit on installDir with the real or a test catalog.
    int init(const std::string& installDir, const char* errorLog = nullptr, u32 capacity = 10)
    {
        return nlinit(language_, capacity, errorLog, installDir.c_str());
    }
    NlsInstanceData* data() { return nlsGlobalObject.instData; }

    char language_[NL_LANGUAGE_FIELD_SIZE] = {};
};

} // namespace nltest
