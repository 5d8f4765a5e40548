// Alone in its object file, so that a test's own read_back_seam takes its place at link time and
// this one is never pulled from the library.

#include "file_layer/read_back.h"

namespace file_layer {

int read_back_seam(std::uint64_t, std::span<std::uint8_t>, std::size_t &) {
    return 0;
}

} // namespace file_layer
