#pragma once

#include "file_layer/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace signature {

/// Where the signature starts, counted in bytes from the start of the image.
inline constexpr std::uint64_t signature_offset = 0x1A000;
/// How many bytes the signature has.
inline constexpr std::size_t signature_length = 8;

/// One known image variant: the tag it goes by, the hex prefix that identifies it and the full
/// signature a conversion writes.
struct signature_type {
    std::string_view target_type;
    std::string_view prefix;
    std::string_view new_signature_hex;
};

inline constexpr signature_type tv_type{"TV", "1352", "1352FF0000000000"};
inline constexpr signature_type hf_type{"HF", "F452", "F452FF0000000000"};
/// Tested in this order; only the first two bytes decide.
inline constexpr std::array<signature_type, 2> signature_types{tv_type, hf_type};

using file_layer::result;

/// Bytes in file order, two upper-case hex digits each, no separators.
std::string to_hex(std::span<const std::uint8_t> bytes);

/// Decodes a string of hex digit pairs; the caller passes well-formed text.
std::vector<std::uint8_t> from_hex(std::string_view hex);

/// The known type whose prefix `hex` begins with, or nullptr for an unknown type.
const signature_type *type_of(std::string_view hex);

/// Reads up to `signature_length` bytes at `signature_offset`; fewer (or none) when the file ends
/// first. Refuses anything but a regular file, so a pipe or a device cannot block the caller.
result<std::vector<std::uint8_t>> read_signature(const std::filesystem::path &file);

/// The base name less its extension: from the last dot on, unless only dots stand before it.
std::filesystem::path stem_of(const std::filesystem::path &file);

/// `<stem>_<target_type>_<timestamp>.bin`, the name suggested for a converted copy.
std::filesystem::path suggested_name(const std::filesystem::path &source,
                                     std::string_view target_type, std::string_view timestamp);

struct conversion {
    /// The source already had the target's prefix; the copy is identical to it.
    bool already_of_type = false;
    /// Hex form of what stood at the offset before (empty when the source ends before it).
    std::string previous_hex;
    /// The read-back reached the medium itself; false when only the system's cache could be read.
    bool checked_on_medium = true;
};

/// Writes a copy of `source` at `destination` carrying `target`'s signature. The copy is built in
/// a temporary file beside the destination, synced, read back from the medium and compared, then
/// renamed over it. The source is never written. A failure before the rename leaves the
/// destination as it was; one after it (syncing the folder, closing the copy, the check that the
/// name opens the copy read back) says that the copy stands under the name without the system's
/// confirmation that it is on disk.
result<conversion> convert_file(const std::filesystem::path &source,
                                const std::filesystem::path &destination,
                                const signature_type &target);

} // namespace signature
