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

status temporary_file::confirm_in_place(const std::filesystem::path &destination,
                                        const file_identity_and_size &verified) const {
    const auto unconfirmed = [this](error failed) {
        return not_confirmed(failure<std::monostate>(std::move(failed)).error());
    };
    const auto now = identity_and_size_of(destination);
    if (!now)
        return unconfirmed(now.error());
    const file_identity_and_size &found = now.value();
    if (found.volume != verified.volume || found.id != verified.id)
        return unconfirmed({operation::replace, destination, reason::other_file_in_place});
    if (found.size != verified.size)
        return unconfirmed({operation::replace, destination, reason::other_size_in_place, 0,
                            found.size, verified.size});
    return ok();
}

} // namespace file_layer
