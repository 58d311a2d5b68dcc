#include "answers/text_blocks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace velt::answers {

TextBlocks::TextBlocks(const std::string& path, std::size_t block_size)
    // Room for a block, the bytes kept from the one before, and the '\0'.
    : buffer_(block_size + block_size / 2 + 1, '\0'), block_size_(block_size) {
    do fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category());
}

TextBlocks::~TextBlocks() { ::close(fd_); }

const char* TextBlocks::refill(const char* keep) {
    assert(keep >= begin() && keep <= end());
    const std::size_t kept = static_cast<std::size_t>(end() - keep);
    std::memmove(buffer_.data(), keep, kept);
    size_ = kept;
    if (!at_end_) {
        // Usually a few bytes are kept and a block follows them. A token
        // longer than half a block is read on with reads as long as itself,
        // so that its bytes are moved a logarithmic number of times.
        const std::size_t wanted = std::max(block_size_, kept);
        if (buffer_.size() < kept + wanted + 1) buffer_.resize(kept + wanted + 1);
        // A pipe gives a few KiB a read: read on until the block is full.
        while (size_ < kept + wanted) {
            const ssize_t n = ::read(fd_, buffer_.data() + size_, kept + wanted - size_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category());
            if (n == 0) {
                at_end_ = true;
                break;
            }
            size_ += static_cast<std::size_t>(n);
        }
    }
    buffer_[size_] = '\0';
    return buffer_.data();
}

}  // namespace velt::answers
