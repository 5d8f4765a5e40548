#pragma once

// Which file an open file or a name is: identity_posix.cpp serves Linux and macOS,
// identity_windows.cpp Windows.

#include "file_layer/write_copy.h"

namespace file_layer {

/// True when `destination` (following links) is the very file `source` has open: by device and
/// inode, or volume and file id, so that other names of the file ("dir/../a.bin", symbolic and
/// hard links, bind mounts) count too. A destination that does not exist is not the source.
result<bool> is_same_file(const file &source, const std::filesystem::path &destination);

/// What `f` is now; `name` is for the error description.
result<file_identity_and_size> identity_and_size_of(const file &f,
                                                    const std::filesystem::path &name);

/// What `name` (following links) leads to now.
result<file_identity_and_size> identity_and_size_of(const std::filesystem::path &name);

} // namespace file_layer
