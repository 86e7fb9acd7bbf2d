// Telling cheaply whether anything in a folder changed since the last look, so a folder read on
// every frame need not be re-read while nothing happens.
#pragma once

#include <filesystem>
#include <memory>

namespace platform {

class DirWatch {
public:
    // Watches the folder's entries: files created, written (Everything only), renamed, removed, or
    // the folder itself going away. An invalid watch (no such folder, no watch facility) reports a change every time.
    enum class Kind {
        Everything,  // entries and what is written into them
        Entries,     // which names there are and where they lead: not writes into the files
    };
    explicit DirWatch(const std::filesystem::path& dir, Kind kind = Kind::Everything);
    DirWatch(DirWatch&&) noexcept;
    DirWatch& operator=(DirWatch&&) noexcept;
    ~DirWatch();

    bool valid() const;
    // Never waits. True when something changed since the last call (or the watch is not valid).
    bool changed();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
