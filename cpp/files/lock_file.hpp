// The lock file of a name's builds.
//
// Builds of one name serialise on an advisory lock (flock) of a file beside
// their outputs. A descriptor left open keeps the lock of the name for good,
// in this process and in every other, so it is owned by a `LockFile`, which
// closes it on every way out. A `BuildLock` is a build's hold on the name:
// made before the build starts, it opens and locks the file when the build
// writes its first output, and gives it up (the file removed while still
// locked, then closed) in one call when the build ends. The host runs that
// call as the exit of a `with` block, where no handler of its own can cut in
// before it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace velt {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
};

class LockFile {
public:
    enum class Wait { locked, interrupted };

    // Opens (creates) the file where it stands, never through a link, and
    // never blocking on a FIFO; none when the name holds anything but a
    // regular file. Other failures throw std::system_error.
    static std::optional<LockFile> open(const std::string& path);

    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    // Takes the lock unless another descriptor holds it.
    bool try_lock();
    // Waits for the lock; a signal ends the wait with `interrupted`, so that
    // the caller can run the host's handlers and wait again.
    Wait wait_for_lock();
    // Whether the path still leads to this file: a holder removes the file
    // when it is done, and a lock on a removed file locks nothing.
    bool still_named() const;
    FileIdentity identity() const;
    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // Gives the lock up: with `remove`, the file goes first, while still
    // locked and only while its path still leads to it (a build waiting on
    // it then sees it gone); then the descriptor is closed.
    void release(bool remove) noexcept;
    // Closes the descriptor alone: for a forked child, whose copy would
    // otherwise keep its parent's lock.
    void close() noexcept;

private:
    LockFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::string path_;
    int fd_ = -1;
};

class BuildLock {
public:
    explicit BuildLock(std::string path) : path_(std::move(path)) {}

    // Opens the lock file (again, after its holder removed it); false when
    // the name holds anything but a regular file.
    bool open();
    LockFile& file();  // the open file; throws std::logic_error when none
    bool is_open() const { return file_.has_value() && file_->is_open(); }
    // From now on this build removes the file when it gives the lock up.
    void hold() { held_ = true; }
    bool held() const { return held_; }
    const std::string& path() const { return path_; }

    // Gives the lock up: the file goes first when this build holds it.
    void release() noexcept;
    // Closes the descriptor alone (a forked child's copy of it).
    void close() noexcept;

private:
    std::string path_;
    std::optional<LockFile> file_;
    bool held_ = false;
};

}  // namespace velt
