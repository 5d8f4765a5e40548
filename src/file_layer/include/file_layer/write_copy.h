#pragma once

// Writing a copy of an image safely: built in a temporary file beside its final name, read back
// from the medium itself and compared, and put in place in one step, or not at all, even when this
// process is killed meanwhile. write_copy.cpp holds the order of the steps; the files named
// _posix and _windows hold each system's way of doing them.

#include "file_layer/file.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

namespace file_layer {

/// Bytes that a copy holds at `offset` in place of its source's; zero bytes fill any gap between
/// the source's end and `offset`.
struct patch {
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> bytes;
};

/// Where a read-back's bytes came from.
enum class reach : std::uint8_t {
    medium,     // every byte read past the system's cache
    cache_only, // the system may have answered from its cache: no proof of what the medium holds
};

/// Which file an open file is (device and inode, or volume and file id) and how long it is.
struct file_identity_and_size {
    std::uint64_t volume = 0;
    std::array<std::uint8_t, 16> id{};
    std::uint64_t size = 0;
    friend bool operator==(const file_identity_and_size &,
                           const file_identity_and_size &) = default;
};

/// The copy as it stands under its name.
struct written_copy {
    file_identity_and_size identity;
    /// Whether the read-back reached the medium itself.
    reach proof = reach::medium;
};

/// Writes at `destination` a copy of `source` (opened as `source_name`) with `changes` written
/// over it, and returns it once the system confirms that the name opens it. The source is never
/// written, and a destination that is the source itself is refused. The copy is synced, read back
/// from the medium (Linux: O_DIRECT where the file system takes it, or after dropping its cached
/// pages; macOS: F_NOCACHE; Windows: a second handle without buffering) and compared with the
/// source, read again, before it takes its name; a source that changed meanwhile fails the copy.
/// It takes the source's permissions and access time, and its modification time when `changes`
/// is empty (the copy is then identical to it).
///
/// A failure before the copy takes its name leaves the destination as it was; one after it says
/// that the copy stands there without the system's confirmation that it is on disk.
result<written_copy> write_copy(const source_file &source, const std::filesystem::path &source_name,
                                const std::filesystem::path &destination, const patch &changes);

} // namespace file_layer
