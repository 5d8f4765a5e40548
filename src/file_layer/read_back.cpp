#include "read_back.h"

#include "file_operations.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace file_layer {

namespace fs = std::filesystem;

namespace {

/// Bytes compared at a time, read from the source into a buffer that fits a processor's cache.
constexpr std::size_t piece_size = std::size_t{256} << 10;

/// A buffer aligned for reads past the cache.
class aligned_buffer {
public:
    explicit aligned_buffer(std::size_t size)
        : data_(static_cast<std::uint8_t *>(
              ::operator new (size, std::align_val_t{read_back_alignment})))
        , size_(size) {}
    aligned_buffer(const aligned_buffer &) = delete;
    aligned_buffer &operator=(const aligned_buffer &) = delete;
    ~aligned_buffer() { ::operator delete (data_, std::align_val_t{read_back_alignment}); }
    std::span<std::uint8_t> bytes() const { return {data_, size_}; }

private:
    std::uint8_t *data_;
    std::size_t size_;
};

/// Compares the copy, block after block in file order, with its source and the patch.
class comparison {
public:
    comparison(const file &source, std::uint64_t source_size, const patch &changed,
               const fs::path &source_name, const fs::path &destination);

    /// `block` holds the copy's bytes from `offset` on.
    status check(std::uint64_t offset, std::span<const std::uint8_t> block);
    /// The copy ended at `end`.
    status check_end(std::uint64_t end) const;

private:
    status check_piece(std::uint64_t offset, std::span<const std::uint8_t> piece);
    status differs_at(std::uint64_t offset) const;

    const file &source_;
    std::uint64_t source_size_;
    patch changed_;
    std::uint64_t expected_size_;
    const fs::path &source_name_;
    const fs::path &destination_;
    std::vector<std::uint8_t> expected_;
};

comparison::comparison(const file &source, std::uint64_t source_size, const patch &changed,
                       const fs::path &source_name, const fs::path &destination)
    : source_(source)
    , source_size_(source_size)
    , changed_(changed)
    , expected_size_(changed.bytes.empty()
                         ? source_size
                         : std::max(source_size, changed.offset + changed.bytes.size()))
    , source_name_(source_name)
    , destination_(destination)
    , expected_(piece_size) {}

status comparison::check(std::uint64_t offset, std::span<const std::uint8_t> block) {
    // A copy longer than it must be differs where it should have ended.
    const std::size_t length = offset >= expected_size_
                                   ? 0
                                   : static_cast<std::size_t>(std::min<std::uint64_t>(
                                         block.size(), expected_size_ - offset));
    // In pieces that stay in the processor's cache between their read and their comparison.
    for (std::size_t done = 0; done < length; done += expected_.size()) {
        const std::size_t piece = std::min(expected_.size(), length - done);
        if (auto same = check_piece(offset + done, block.subspan(done, piece)); !same)
            return same;
    }
    if (length < block.size())
        return differs_at(offset + length);
    return ok();
}

status comparison::check_piece(std::uint64_t offset, std::span<const std::uint8_t> piece) {
    const std::size_t length = piece.size();
    const std::span<std::uint8_t> expected = std::span(expected_).first(length);

    // The source read again, rather than a digest taken during the copy, so that the copy stays
    // in the kernel; the source is most likely still in the cache.
    const std::size_t from_source =
        offset >= source_size_
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(length, source_size_ - offset));
    if (from_source > 0) {
        const auto got = read_at(source_, offset, expected.first(from_source), source_name_);
        if (!got)
            return status::failure(got.error());
        if (got.value() != from_source)
            return finding(operation::copy, source_name_, reason::source_changed);
    }
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(from_source), expected.end(),
              std::uint8_t{0});
    // Where the patch falls into this piece.
    const std::uint64_t patch_end = changed_.offset + changed_.bytes.size();
    if (!changed_.bytes.empty() && changed_.offset < offset + length && patch_end > offset) {
        const std::uint64_t first = std::max(changed_.offset, offset);
        const std::uint64_t last = std::min(patch_end, offset + length);
        std::memcpy(expected.data() + (first - offset),
                    changed_.bytes.data() + (first - changed_.offset), last - first);
    }

    if (std::memcmp(expected.data(), piece.data(), length) != 0) {
        const auto at = std::mismatch(expected.begin(), expected.end(), piece.begin()).first;
        return differs_at(offset + static_cast<std::uint64_t>(at - expected.begin()));
    }
    return ok();
}

status comparison::check_end(std::uint64_t end) const {
    if (end < expected_size_)
        return differs_at(end);
    return ok();
}

status comparison::differs_at(std::uint64_t offset) const {
    return finding(operation::read_back, destination_, reason::medium_differs, offset);
}

} // namespace

result<reach> read_back(const file &copy, const file &source, std::uint64_t source_size,
                        const patch &changes, const fs::path &source_name,
                        const fs::path &destination) {
    // Two buffers: the medium fills one while the other is compared. Made before the reader, so
    // that a read still in flight when this returns has ended before they are freed.
    const aligned_buffer buffers[2] = {aligned_buffer(read_back_block),
                                       aligned_buffer(read_back_block)};
    for (const aligned_buffer &buffer : buffers)
        medium_reader::make_present(buffer.bytes());
    auto opened = medium_reader::open(copy, destination);
    if (!opened)
        return opened.error();
    medium_reader &reader = opened.value();
    comparison compare(source, source_size, changes, source_name, destination);
    std::uint64_t offset = 0;
    std::size_t filling = 0;
    reader.start(offset, buffers[filling].bytes());
    for (;;) {
        const auto got = reader.wait();
        if (!got)
            return got.error();
        if (got.value() == 0)
            break;
        const std::span<const std::uint8_t> block = buffers[filling].bytes().first(got.value());
        const bool full = got.value() == read_back_block;
        filling = 1 - filling;
        // The next block is on its way while this one is compared; after a short read, only
        // once it is known that the copy may go on.
        if (full)
            reader.start(offset + got.value(), buffers[filling].bytes());
        if (auto same = compare.check(offset, block); !same)
            return same.error();
        offset += got.value();
        if (!full) {
            if (reader.short_read_is_the_end())
                break;
            reader.start(offset, buffers[filling].bytes());
        }
    }
    if (auto whole = compare.check_end(offset); !whole)
        return whole.error();
    return reader.reached();
}

} // namespace file_layer
