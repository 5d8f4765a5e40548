/*
 * Commits a temporary file in two steps: the system's own part puts it under its final name, then
 * that name is looked up afresh and must lead to the same file at the same size.
 */
#include "safe_replacement.h"

namespace file_layer {

namespace fs = std::filesystem;

result<file_identity_and_size> temporary_file::commit(const fs::path &destination) {
    auto placed = put_in_place(destination);
    if (!placed)
        return placed;
    if (auto confirmed = confirm_in_place(destination, placed.value()); !confirmed)
        return confirmed.error();
    return placed;
}

status temporary_file::confirm_in_place(const std::filesystem::path &destination,
                                        const file_identity_and_size &placed) const {
    // Goes through failure() only for the destination_existed it fills in, before not_confirmed
    // takes the error.
    const auto unconfirmed = [this](error failed) {
        return not_confirmed(failure<std::monostate>(std::move(failed)).error());
    };
    const auto now = identity_and_size_of(destination);
    if (!now)
        return unconfirmed(now.error());
    const file_identity_and_size &found = now.value();
    // Both parts count, since an id is unique only within its volume; equal sizes alone would not
    // tell another file apart.
    if (found.volume != placed.volume || found.id != placed.id)
        return unconfirmed({operation::replace, destination, reason::other_file_in_place, {}});
    // The error carries the size found first, then the one expected.
    if (found.size != placed.size)
        return unconfirmed({operation::replace,
                            destination,
                            reason::other_size_in_place,
                            {},
                            found.size,
                            placed.size});
    return ok();
}

} // namespace file_layer
