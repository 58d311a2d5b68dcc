// The pickle of a dictionary from text to integer, formed entry by entry in
// the bytes the host's pickler gives for the same dictionary at protocol 5:
// the protocol mark, then frames of the opcode stream, each cut at the first
// object boundary past 64 KiB (a frame under 4 bytes goes without its
// header); an empty dictionary, memoised; the entries in batches of 1000
// between MARK and SETITEMS (one entry alone takes SETITEM, and a count that
// is a multiple of 1000 ends with an empty batch); every key memoised.
//
// A mapping file is such a dictionary. Forming its stream here lets a build
// keep the entries that do not change (the declared families' display names)
// as finished bytes and add only the entries that follow them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "names/family_names.hpp"

namespace velt::names {

using Entry = std::pair<std::string, std::int64_t>;

class PickledMapping {
public:
    // Keys as long as a frame are written outside the frames by the host's
    // pickler; they are refused here (std::length_error) and never needed.
    static constexpr std::size_t kLongestKey = 64 * 1024 - 1;

    PickledMapping();

    // Appends one entry. Keys are UTF-8 and not yet in the mapping: the
    // caller merges, this only writes.
    void add(std::string_view key, std::int64_t number);
    void add_family(const FamilyNames& family);

    std::size_t count() const { return count_; }

    // The stream of every entry added and then of `more`, in order, closed,
    // in two pieces to be written one after the other: `head()` and the
    // returned text. Nothing here changes, so the next call can add others.
    const std::string& head() const;
    std::string rest_with(const std::vector<Entry>& more) const;

private:
    // The output so far: finished frames, and the frame being filled.
    struct Stream {
        std::string done;
        std::string frame;
        // One object: the frame is cut first if it has reached its size.
        void save(std::string_view bytes);
        void raw(std::string_view bytes) { frame.append(bytes); }
        void commit();
    };

    void append_entry(Stream& stream, std::size_t position, std::string_view key, std::int64_t number) const;
    std::string small_stream(const std::vector<Entry>& more) const;

    Stream stream_;
    std::size_t count_ = 0;
    Entry first_;  // the first entry: one alone is written otherwise
    static const std::string kNoHead;
};

}  // namespace velt::names
