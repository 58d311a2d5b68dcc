// A text file read front to back in large blocks into one reused buffer.
// A reader that stops near the end of a block keeps the bytes it has not
// used (a token cut by the block's end) and gets them back in front of the
// next block, so no token is ever seen in two pieces, however long. The byte
// after the data is always '\0': a scan for digits or blanks stops there
// without a bounds check of its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velt::answers {

class TextBlocks {
public:
    // Opens the file; a file that cannot be opened throws std::system_error
    // with its errno.
    explicit TextBlocks(const std::string& path, std::size_t block_size = std::size_t{1} << 22);
    ~TextBlocks();
    TextBlocks(const TextBlocks&) = delete;
    TextBlocks& operator=(const TextBlocks&) = delete;

    // Moves the unread bytes [keep, end()) to the front of the buffer and
    // reads what follows them; returns where those bytes now begin. At the
    // end of the file nothing is added and at_end() becomes true. The buffer
    // grows when the kept bytes leave no room for a block (a token longer
    // than half a block), so begin() and end() move. A failed read throws
    // std::system_error.
    const char* refill(const char* keep);

    const char* begin() const { return buffer_.data(); }
    const char* end() const { return buffer_.data() + size_; }
    bool at_end() const { return at_end_; }

private:
    int fd_ = -1;
    std::vector<char> buffer_;
    std::size_t block_size_;
    std::size_t size_ = 0;
    bool at_end_ = false;
};

}  // namespace velt::answers
