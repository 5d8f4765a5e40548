#include "safe_replacement.h"

#include <random>

namespace file_layer {

namespace fs = std::filesystem;

fs::path temporary_name(const fs::path &folder) {
    std::random_device random;
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (int i = 0; i < 12; ++i)
        hex += digits[random() & 0xF];
    return folder / (".tvhf-converter-" + hex);
}

} // namespace file_layer
