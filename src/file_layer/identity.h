#pragma once

#include "file.h"

namespace file_layer {

/// True when `destination` (following links) is the very file `source` has open: by device and
/// inode, or volume and file id, so that other names of the file ("dir/../a.bin", symbolic and
/// hard links, bind mounts) count too. A destination that does not exist is not the source.
result<bool> is_same_file(const file &source, const std::filesystem::path &destination);

} // namespace file_layer
