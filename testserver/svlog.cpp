// Verb log of the storage-server stand-in: the in-memory list, its line form
// and the optional log file.
#include "testserver/svlog.h"

#include <ctime>

namespace standin {

// The line leaves out seq and when; add() puts the time in front of it in the log file.
std::string VerbLogEntry::text() const
{
    std::string line = "#" + std::to_string(conn) + " ";
    switch (dir) {
    case LogDir::In:
        line += "C>S ";
        break;
    case LogDir::Out:
        line += "S>C ";
        break;
    case LogDir::Note:
        // A note ends here because it has no verb name, code or length to print.
        return line + "note " + summary;
    }
    line += name + "(" + std::to_string(code) + ") len=" + std::to_string(length);
    if (!summary.empty())
        line += " " + summary;
    return line;
}

VerbLog::~VerbLog() { closeFile(); }

void VerbLog::setLimit(size_t limit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A limit of 0 becomes 1, since add() trims after it appends and would otherwise drop the
    // entry just added.
    limit_ = limit ? limit : 1;
    while (entries_.size() > limit_)
        entries_.pop_front();
}

bool VerbLog::openFile(const std::string& path, std::string& error)
{
    // Opened before the old file is closed, so a failure leaves the current log file in use.
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) {
        error = path + ": cannot be opened for writing";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_)
        std::fclose(file_);
    file_ = f;
    return true;
}

void VerbLog::closeFile()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_)
        std::fclose(file_);
    // The null pointer stops add() from writing and makes a second close, such as the
    // destructor's, do nothing.
    file_ = nullptr;
}

void VerbLog::add(VerbLogEntry entry)
{
    entry.when = std::chrono::system_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Numbered under the lock, so seq follows the order of the list and the file; clear() does
        // not restart it.
        entry.seq = ++seq_;
        if (file_) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(entry.when.time_since_epoch()).count();
            // For example, 1700000000123 ms gives 1700000000 seconds here and .123 in the line.
            std::time_t secs = (std::time_t)(ms / 1000);
            std::tm tm{};
            localtime_r(&secs, &tm);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
            std::fprintf(file_, "%s.%03d %s\n", stamp, (int)(ms % 1000), entry.text().c_str());
            std::fflush(file_);
        }
        entries_.push_back(std::move(entry));
        // One removal is enough: the list was within the limit before this single entry.
        if (entries_.size() > limit_)
            entries_.pop_front();
    }
    changed_.notify_all();
}

void VerbLog::note(int conn, std::string text)
{
    VerbLogEntry e;
    e.conn = conn;
    e.dir = LogDir::Note;
    e.summary = std::move(text);
    add(std::move(e));
}

std::vector<VerbLogEntry> VerbLog::entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<VerbLogEntry>(entries_.begin(), entries_.end());
}

std::vector<std::string> VerbLog::summaries(u32 code) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const VerbLogEntry& e : entries_)
        if (e.dir == LogDir::In && e.code == code)
            out.push_back(e.summary);
    return out;
}

void VerbLog::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

bool VerbLog::waitFor(const std::function<bool(const VerbLogEntry&)>& match, std::chrono::milliseconds timeout,
                      size_t count) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs before the first wait, so entries already logged count. Each run recounts
    // from zero what is still in memory. It holds mutex_, so match must not call this log or it
    // deadlocks. A count of 0 still needs one match.
    return changed_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto& e : entries_)
            if (match(e) && ++n >= count)
                return true;
        return false;
    });
}

} // namespace standin
