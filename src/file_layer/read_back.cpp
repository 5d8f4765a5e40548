#include "read_back_support.h"
#include "safe_replacement.h"

#include <algorithm>
#include <cstring>

namespace file_layer::read_back_support {

namespace fs = std::filesystem;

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

} // namespace file_layer::read_back_support

namespace file_layer {

status confirm_in_place(const std::filesystem::path &destination,
                        const file_identity_and_size &verified) {
    const auto now = identity_and_size_of(destination);
    if (!now)
        return not_confirmed(now.error());
    const file_identity_and_size &found = now.value();
    if (found.volume != verified.volume || found.id != verified.id)
        return not_confirmed({operation::replace, destination, reason::other_file_in_place});
    if (found.size != verified.size)
        return not_confirmed({operation::replace, destination, reason::other_size_in_place, 0,
                              found.size, verified.size});
    return ok();
}

} // namespace file_layer
