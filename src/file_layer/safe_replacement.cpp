#include "file_layer/safe_replacement.h"

#include <random>
#include <string_view>

namespace file_layer {

namespace fs = std::filesystem;

namespace {

// The one rule for the temporary file's name, by which it is made and recognised.
constexpr std::string_view prefix = ".tvhf-converter-";
constexpr std::string_view digits = "0123456789ABCDEF";
constexpr std::size_t digit_count = 12;

} // namespace

fs::path temporary_name(const fs::path &folder) {
    std::random_device random;
    std::string name(prefix);
    for (std::size_t i = 0; i < digit_count; ++i)
        name += digits[random() & 0xF];
    return folder / name;
}

bool is_temporary_name(std::string_view name) {
    return name.size() == prefix.size() + digit_count && name.starts_with(prefix) &&
           name.find_first_not_of(digits, prefix.size()) == name.npos;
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
