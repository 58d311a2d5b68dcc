/*
 * Builds the protocol 5 pickle of a text-to-integer dictionary one entry at a time. A Stream holds
 * finished frames in `done` and the open frame in `frame`. `save` cuts the open frame before an
 * object once it has reached the target size, and `commit` adds the frame's header and moves it
 * into `done`. The constructor and `add` build the stream up to an open MARK batch. `rest_with`
 * finishes a copy of the open frame, so `head()` followed by its result is the whole pickle and
 * this object is left unchanged.
 */
#include "names/pickled_mapping.hpp"

#include <stdexcept>

namespace velt::names {

namespace {

constexpr std::size_t kFrameTarget = 64 * 1024;
constexpr std::size_t kSmallestHeaderedFrame = 4;
constexpr std::size_t kBatch = 1000;

constexpr char kProto[] = {'\x80', '\x05'};
constexpr char kFrame = '\x95';
constexpr char kEmptyDict[] = {'}', '\x94'};  // EMPTY_DICT, MEMOIZE
constexpr char kMark = '(';
constexpr char kSetItems = 'u';
constexpr char kSetItem = 's';
constexpr char kStop = '.';

// Writes the low `bytes` bytes of value, least significant first; any higher bytes are dropped.
void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A key: SHORT_BINUNICODE or BINUNICODE by its length, then MEMOIZE.
void put_key(std::string& out, std::string_view key) {
    // The length check comes before anything is written to out, so a refused key leaves out as it
    // was.
    if (key.size() > PickledMapping::kLongestKey)
        throw std::length_error("pickled mapping: a key of 64 KiB or more is not framed");
    if (key.size() < 256) {
        out.push_back('\x8c');
        out.push_back(static_cast<char>(key.size()));
    } else {
        out.push_back('X');
        put_le(out, key.size(), 4);
    }
    out.append(key);
    out.push_back('\x94');
}

// An integer: BININT1, BININT2 or BININT where it fits, else LONG1 with
// the shortest two's complement the pickler takes.
void put_int(std::string& out, std::int64_t value) {
    if (value >= 0 && value < 256) {
        out.push_back('K');
        put_le(out, static_cast<std::uint64_t>(value), 1);
    } else if (value >= 0 && value < 65536) {
        out.push_back('M');
        put_le(out, static_cast<std::uint64_t>(value), 2);
    } else if (value >= INT32_MIN && value <= INT32_MAX) {
        out.push_back('J');
        // Going through int32_t keeps a negative value's two's complement in four bytes: -1
        // becomes ff ff ff ff.
        put_le(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)), 4);
    } else {
        // (bit length / 8) + 1 bytes; a negative number drops a top 0xff
        // byte when the byte below it keeps the sign
        const std::uint64_t magnitude =
            value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
        int bits = 0;
        for (std::uint64_t m = magnitude; m != 0; m >>= 1) ++bits;
        // For -2^39 the magnitude has 40 bits, so bytes is 6 and data is 00 00 00 00 80 ff. The
        // top ff is dropped because 0x80 below it already carries the sign, which leaves 5 bytes.
        int bytes = (bits >> 3) + 1;
        std::string data;
        put_le(data, static_cast<std::uint64_t>(value), 8);
        // Truncates or sign-extends the 8 little-endian bytes to the computed length. INT64_MIN
        // asks for 9 bytes, and the drop below brings it back to 8.
        data.resize(static_cast<std::size_t>(bytes), value < 0 ? '\xff' : '\0');
        if (value < 0 && bytes > 1 && static_cast<unsigned char>(data[bytes - 1]) == 0xff &&
            (static_cast<unsigned char>(data[bytes - 2]) & 0x80) != 0)
            data.pop_back();
        out.push_back('\x8a');
        out.push_back(static_cast<char>(data.size()));
        out.append(data);
    }
}

}  // namespace

const std::string PickledMapping::kNoHead;

void PickledMapping::Stream::save(std::string_view bytes) {
    // the pickler looks at the frame before every object it saves
    if (frame.size() >= kFrameTarget) commit();
    frame.append(bytes);
}

void PickledMapping::Stream::commit() {
    // A frame of 1 to 3 bytes is appended bare, without the FRAME opcode and 8-byte length.
    if (frame.size() >= kSmallestHeaderedFrame) {
        done.push_back(kFrame);
        put_le(done, frame.size(), 8);
    }
    done.append(frame);
    frame.clear();
}

PickledMapping::PickledMapping() {
    // The protocol mark goes straight to `done`, ahead of and outside every frame.
    stream_.done.assign(kProto, sizeof kProto);
    stream_.save({kEmptyDict, sizeof kEmptyDict});
    // written as for two entries or more; fewer are formed apart
    stream_.raw({&kMark, 1});
}

void PickledMapping::append_entry(Stream& stream, std::size_t position, std::string_view key,
                                  std::int64_t number) const {
    // After every 1000 entries, SETITEMS closes the batch and MARK opens the next. `raw` never
    // cuts a frame, so these two opcodes stay in the frame that holds the entry before them.
    if (position > 0 && position % kBatch == 0) stream.raw("u(");
    std::string bytes;
    put_key(bytes, key);
    stream.save(bytes);
    bytes.clear();
    put_int(bytes, number);
    stream.save(bytes);
}

void PickledMapping::add(std::string_view key, std::int64_t number) {
    // The first entry is kept because a mapping with only one entry is written with SETITEM and
    // without MARK.
    if (count_ == 0) first_ = {std::string(key), number};
    append_entry(stream_, count_, key, number);
    ++count_;
}

void PickledMapping::add_family(const FamilyNames& family) {
    family.for_each([&](const char* key, std::size_t size, std::int64_t number) {
        add(std::string_view(key, size), number);
    });
}

const std::string& PickledMapping::head() const { return count_ >= 2 ? stream_.done : kNoHead; }

std::string PickledMapping::rest_with(const std::vector<Entry>& more) const {
    const std::size_t total = count_ + more.size();
    // Fewer than two entries in all: the stream is formed apart by `small_stream`, and `head()`
    // has contributed nothing.
    if (total < 2) return small_stream(more);
    if (count_ < 2) {
        // the head is not this stream's yet: start one from the first two entries
        PickledMapping whole;
        if (count_ == 1) whole.add(first_.first, first_.second);
        auto next = more.begin();
        while (whole.count_ < 2) {
            whole.add(next->first, next->second);
            ++next;
        }
        return whole.stream_.done + whole.rest_with(std::vector<Entry>(next, more.end()));
    }
    // The tail starts with no finished frames, because they are in `head()`. It copies the open
    // frame so that stream_ keeps its state for the next call.
    Stream tail{std::string(), stream_.frame};
    std::size_t position = count_;
    for (const Entry& e : more) append_entry(tail, position++, e.first, e.second);
    tail.raw({&kSetItems, 1});
    // A total that is a multiple of 1000 ends with an empty batch, as the host's pickler writes
    // it.
    if (total % kBatch == 0) tail.raw("(u");
    tail.raw({&kStop, 1});
    tail.commit();
    return std::move(tail.done);
}

std::string PickledMapping::small_stream(const std::vector<Entry>& more) const {
    Stream s;
    s.done.assign(kProto, sizeof kProto);
    s.save({kEmptyDict, sizeof kEmptyDict});
    // The single entry is first_ if one was added, otherwise the front of more. With none at all,
    // only the empty dictionary and STOP are written.
    const Entry* only = count_ == 1 ? &first_ : (more.empty() ? nullptr : &more.front());
    if (only != nullptr) {
        append_entry(s, 0, only->first, only->second);
        s.raw({&kSetItem, 1});
    }
    s.raw({&kStop, 1});
    s.commit();
    return std::move(s.done);
}

}  // namespace velt::names
