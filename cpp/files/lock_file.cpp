/*
 * LockFile owns one POSIX descriptor: it takes an flock on it and checks by device and inode
 * whether its path still names the same file. BuildLock keeps an optional LockFile and a held
 * flag; release removes the file only when that flag is set. The expected order is open, then
 * try_lock or wait_for_lock on file(), then hold, then release. open can be called again once
 * still_named reports the file gone. Failures other than the anticipated errno values throw
 * std::system_error.
 */
#include "files/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace velt {

namespace {

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::generic_category()); }

}  // namespace

std::optional<LockFile> LockFile::open(const std::string& path) {
    // O_NOFOLLOW turns a symlink into ELOOP, and O_NONBLOCK keeps the open from blocking on a FIFO
    // with no writer. O_CLOEXEC keeps exec'd programs from inheriting the descriptor and its lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
                          0666);
    if (fd < 0) {
        // a link (never followed, its target never created), a folder, a socket
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return std::nullopt;
        throw_errno();
    }
    // The file object is made before fstat, so its destructor closes the descriptor if fstat
    // throws or the type check returns none.
    LockFile file(path, fd);
    struct stat status;
    if (::fstat(fd, &status) != 0) throw_errno();
    if (!S_ISREG(status.st_mode)) return std::nullopt;  // a FIFO, a device
    return file;
}

LockFile::LockFile(LockFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LockFile::~LockFile() { close(); }

bool LockFile::try_lock() {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    throw_errno();
}

LockFile::Wait LockFile::wait_for_lock() {
    if (::flock(fd_, LOCK_EX) == 0) return Wait::locked;
    if (errno == EINTR) return Wait::interrupted;
    throw_errno();
}

FileIdentity LockFile::identity() const {
    struct stat status;
    if (::fstat(fd_, &status) != 0) throw_errno();
    return {status.st_dev, status.st_ino};
}

bool LockFile::still_named() const {
    struct stat status;
    if (::lstat(path_.c_str(), &status) != 0) {
        if (errno == ENOENT) return false;
        throw_errno();
    }
    return FileIdentity{status.st_dev, status.st_ino} == identity();
}

void LockFile::release(bool remove) noexcept {
    if (fd_ < 0) return;
    if (remove) {
        struct stat named, held;
        // The path is unlinked only while it names the locked file itself. A file another build
        // created after a removal is left alone.
        if (::lstat(path_.c_str(), &named) == 0 && ::fstat(fd_, &held) == 0
            && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            ::unlink(path_.c_str());
        }
    }
    close();
}

void LockFile::close() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool BuildLock::open() {
    file_.reset();
    held_ = false;
    file_ = LockFile::open(path_);
    return file_.has_value();
}

LockFile& BuildLock::file() {
    if (!is_open()) throw std::logic_error("the lock file of " + path_ + " is not open");
    return *file_;
}

void BuildLock::release() noexcept {
    if (file_) file_->release(held_);
    file_.reset();
    held_ = false;
}

void BuildLock::close() noexcept {
    if (file_) file_->close();
    file_.reset();
    held_ = false;
}

}  // namespace velt
