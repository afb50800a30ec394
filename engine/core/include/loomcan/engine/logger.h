#pragma once
// TLoggerAPI: the engine's log-file writer. Every WriteLog opens the file, appends one entry
// "<date time>  <text>" and closes it again, so a file deleted or renamed between writes
// simply starts again. Callers end their texts with CR LF. Date and time are the C
// locale's short date and long time ("%x %X", e.g. "12/15/26 14:03:59").
// Log files are opened without following a symlink at their name and created 0600; the
// directories made for them 0700.
#include <array>
#include <functional>
#include <mutex>
#include <string>

namespace loomcan::engine {

class TLoggerAPI {
public:
    TLoggerAPI();
    TLoggerAPI(const TLoggerAPI&) = delete;
    TLoggerAPI& operator=(const TLoggerAPI&) = delete;

    // Stores the file name and creates every missing directory on its path, shortest
    // first; the file itself is not created.
    void SetFileName(const std::string& fileName);
    // Appends one entry; creates missing directories and the file when it does not exist.
    // Never reports a failure: the entry is then lost (so is every entry of a logger with
    // no file name, such as the default one when there is no state directory).
    void WriteLog(const std::string& text);

    std::string fileName() const;

    // The date-time text of an entry ("%x %X" in the C locale), for tests and callers.
    static std::string dateTimeText(std::time_t when);

    // Creates the directories of `path` up to its last '/', shortest first; -1 at the first
    // that cannot be created (later ones are not attempted), else 0.
    static int CreateDirectories(const std::string& path);

private:
    mutable std::mutex m_lock;  // serialises SetFileName and WriteLog on this object
    std::string m_fileName;     // guarded by m_lock
};

// The engine-wide logger; the main window gives it "<state dir>/Logger.txt".
TLoggerAPI& engineLogger();

}  // namespace loomcan::engine
