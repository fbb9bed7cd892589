// Console fixtures of the command-line client's tests: run a piece of code
// with standard input fed from a text and standard output and standard
// error caught in files, and hand back what was written.
#pragma once

#include <gtest/gtest.h>

#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

struct ConsoleRun {
    std::string out;
    std::string err;
};

namespace clitest {

inline std::string slurp(FILE* f)
{
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    return s;
}

// Runs fn with input on standard input (then end of input) and returns what
// went to standard output and standard error.
inline ConsoleRun withConsole(const std::string& input, const std::function<void()>& fn)
{
    ConsoleRun run;
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    if (in == nullptr || out == nullptr || err == nullptr) {
        ADD_FAILURE() << "no scratch files";
        return run;
    }
    std::fwrite(input.data(), 1, input.size(), in);
    std::fflush(in);
    std::rewind(in);
    std::fflush(stdout);
    std::fflush(stderr);
    int savedIn = dup(STDIN_FILENO), savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
    dup2(fileno(in), STDIN_FILENO);
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    __fpurge(stdin);
    clearerr(stdin);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    __fpurge(stdin);
    clearerr(stdin);
    dup2(savedIn, STDIN_FILENO);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedIn);
    close(savedOut);
    close(savedErr);
    run.out = slurp(out);
    run.err = slurp(err);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    return run;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of a text, each without its newline (a last line without one is
// left out).
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        out.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return out;
}

// Characters of a text in the C library's current locale; -1 when one is
// cut.
inline long characters(const std::string& s)
{
    std::mbstate_t st{};
    long n = 0;
    for (size_t i = 0; i < s.size();) {
        size_t k = std::mbrlen(s.data() + i, s.size() - i, &st);
        if (k == (size_t)-1 || k == (size_t)-2)
            return -1;
        i += k;
        ++n;
    }
    return n;
}

} // namespace clitest
