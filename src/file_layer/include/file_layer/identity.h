#pragma once

#include "file_layer/file.h"

#include <array>
#include <cstdint>

namespace file_layer {

/// True when `destination` (following links) is the very file `source` has open: by device and
/// inode, or volume and file id, so that other names of the file ("dir/../a.bin", symbolic and
/// hard links, bind mounts) count too. A destination that does not exist is not the source.
result<bool> is_same_file(const file &source, const std::filesystem::path &destination);

/// Which file an open file is (device and inode, or volume and file id) and how long it is, kept
/// to tell later whether a name still leads to it.
struct file_identity_and_size {
    std::uint64_t volume = 0;
    std::array<std::uint8_t, 16> id{};
    std::uint64_t size = 0;
    friend bool operator==(const file_identity_and_size &,
                           const file_identity_and_size &) = default;
};

/// What `f` is now; `name` is for the error description.
result<file_identity_and_size> identity_and_size_of(const file &f,
                                                    const std::filesystem::path &name);

/// What `name` (following links) leads to now.
result<file_identity_and_size> identity_and_size_of(const std::filesystem::path &name);

} // namespace file_layer
