// A scratch installation of the trusted agent for the tests that run it
// set-user-id root: a fresh directory of root's (mode 0700 for a copy of the
// test build, 0755 when another user must run it) holding a copy of the
// program with mode 04755, the built en_US catalog below it, and the system
// options file the test writes. The directory goes when the object does,
// also when the test fails. Header-only so that BVT_TEST_INSTALL_DIR, a
// definition of the test programs, applies.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <memory>

#include "runtime/nlmsg.h"
#include "runtime/optfile.h"
#include "testserver/standin.h"

class AgentInstall {
public:
    AgentInstall() = default;
    AgentInstall(const AgentInstall&) = delete;
    AgentInstall& operator=(const AgentInstall&) = delete;
    ~AgentInstall() { remove(); }

    // Makes the directory below the system's temporary directory (never in
    // the build tree) and copies program and the catalog into it.
    ::testing::AssertionResult make(const std::string& program, mode_t dirMode)
    {
        remove();
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/bvttca-install.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            return ::testing::AssertionFailure() << "no scratch directory " << tmpl;
        dir_ = tmpl;
        std::error_code ec;
        std::string catDir = dir_ + "/en_US";
        std::filesystem::copy_file(program, agent(), ec);
        if (!ec)
            std::filesystem::create_directory(catDir, ec);
        if (!ec)
            std::filesystem::copy_file(std::string(BVT_TEST_INSTALL_DIR) + "/en_US/" + NL_CATALOG_NAME,
                                       catDir + "/" + NL_CATALOG_NAME, ec);
        if (ec)
            return ::testing::AssertionFailure() << "cannot install into " << dir_ << ": " << ec.message();
        if (chown(dir_.c_str(), 0, 0) != 0 || chmod(dir_.c_str(), dirMode) != 0 || chmod(catDir.c_str(), 0755) != 0 ||
            chmod((catDir + "/" + NL_CATALOG_NAME).c_str(), 0644) != 0 || chown(agent().c_str(), 0, 0) != 0 ||
            chmod(agent().c_str(), 04755) != 0)
            return ::testing::AssertionFailure() << "cannot set the modes in " << dir_;
        return ::testing::AssertionSuccess();
    }

    // The system options file beside the program: root's, mode 0644.
    ::testing::AssertionResult writeSystemOptions(const std::string& text)
    {
        std::string path = dir_ + "/" + OPT_SYSTEM_FILE_NAME;
        {
            std::ofstream out(path, std::ios::trunc);
            out << text;
            if (!out)
                return ::testing::AssertionFailure() << "cannot write " << path;
        }
        if (chmod(path.c_str(), 0644) != 0)
            return ::testing::AssertionFailure() << "cannot set the mode of " << path;
        return ::testing::AssertionSuccess();
    }

    // A stanza for a server on this machine.
    static std::string stanza(const std::string& server, int port, const std::string& passwordDir)
    {
        return "SERVERNAME " + server + "\n  COMMMETHOD TCPIP\n  TCPSERVERADDRESS 127.0.0.1\n  TCPPORT " +
               std::to_string(port) + "\n  PASSWORDDIR " + passwordDir + "\n";
    }

    // A started stand-in on a port the option layer takes in the system
    // options file (1000 to 32767); null when none could be bound.
    static std::unique_ptr<standin::StandIn> startStandIn(standin::StandInConfig cfg, std::string* error)
    {
        for (int tries = 0, port = 20000 + (int)(getpid() * 7 % 12000); tries < 64; ++tries, ++port) {
            cfg.port = (u16)(port > 32767 ? port - 12000 : port);
            auto srv = std::make_unique<standin::StandIn>(cfg);
            if (srv->start(error))
                return srv;
        }
        return nullptr;
    }

    const std::string& dir() const { return dir_; }
    std::string agent() const { return dir_ + "/bvttca"; }

    void remove()
    {
        if (dir_.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
    }

private:
    std::string dir_;
};
