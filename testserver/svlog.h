// Verb log of the storage-server stand-in: every verb received and sent, in
// decoded form, and notes on connections and faults, kept in memory for the
// tests and optionally appended to a file. Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "runtime/bvttypes.h"

namespace standin {

enum class LogDir {
    In,   // client to stand-in
    Out,  // stand-in to client
    Note, // an event: connection opened or closed, fault struck, malformed verb
};

struct VerbLogEntry {
    u64 seq = 0;   // 1, 2, ... in the order entries were added
    int conn = 0;  // connection number, 1 for the first; 0 for the server itself
    LogDir dir = LogDir::Note;
    u32 code = 0;  // verb code (0 for notes)
    std::string name;    // verb name from the verb table (empty for notes)
    u32 length = 0;      // the length the header states
    std::string summary; // decoded summary, or the note's text
    std::chrono::system_clock::time_point when;

    // One line: "#2 C>S Ping(24) len=4", "#2 note connection closed".
    std::string text() const;
};

class VerbLog {
public:
    VerbLog() = default;
    VerbLog(const VerbLog&) = delete;
    VerbLog& operator=(const VerbLog&) = delete;
    ~VerbLog();

    // Keeps at most limit entries in memory (the oldest go first).
    void setLimit(size_t limit);
    // Appends every later entry to the file as a line as well. False and
    // error set when the file cannot be opened.
    bool openFile(const std::string& path, std::string& error);
    void closeFile();

    void add(VerbLogEntry entry);
    void note(int conn, std::string text);

    std::vector<VerbLogEntry> entries() const;
    // The summaries of the client's verbs of a code, oldest first.
    std::vector<std::string> summaries(u32 code) const;
    void clear();
    // Waits until at least count entries satisfy match; false on time-out.
    bool waitFor(const std::function<bool(const VerbLogEntry&)>& match, std::chrono::milliseconds timeout,
                 size_t count = 1) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<VerbLogEntry> entries_;
    size_t limit_ = 100000;
    u64 seq_ = 0;
    FILE* file_ = nullptr;
};

} // namespace standin
