#include "signature.h"

#include "file_layer/file.h"
#include "file_layer/write_copy.h"

#include <algorithm>

namespace signature {

namespace fs = std::filesystem;

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    const auto value = [](char digit) {
        return static_cast<std::uint8_t>(digit <= '9' ? digit - '0' : (digit | 0x20) - 'a' + 10);
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(value(hex[i]) << 4 | value(hex[i + 1])));
    return bytes;
}

const signature_type *type_of(std::string_view hex) {
    const auto match =
        std::find_if(signature_types.begin(), signature_types.end(),
                     [hex](const auto &type) { return hex.starts_with(type.prefix); });
    return match == signature_types.end() ? nullptr : &*match;
}

namespace {

// The bytes at the signature's place in an open file; fewer when the file ends first.
result<std::vector<std::uint8_t>> read_at_offset(const file_layer::file &f, const fs::path &name) {
    std::vector<std::uint8_t> bytes(signature_length);
    const auto got = file_layer::read_at(f, signature_offset, bytes, name);
    if (!got)
        return got.error();
    bytes.resize(got.value());
    return bytes;
}

/// A failure that left the chosen name as it was, with whether a file stands there: the box
/// says "nothing changed in" it or "no file was made" under it.
file_layer::error as_left(file_layer::error failed, const fs::path &destination) {
    if (failed.state == file_layer::destination_state::as_before) {
        std::error_code unknown;
        const auto type = fs::symlink_status(destination, unknown).type();
        failed.destination_existed =
            type != fs::file_type::not_found && type != fs::file_type::none;
    }
    return failed;
}

} // namespace

result<std::vector<std::uint8_t>> read_signature(const fs::path &file) {
    auto source = file_layer::open_source_shared(file);
    if (!source)
        return source.error();
    return read_at_offset(source.value().handle, file);
}

fs::path stem_of(const fs::path &file) {
    const auto name = file.filename().native();
    const auto dot = name.rfind('.');
    // ".bin" and "..bin" are names without an extension.
    if (dot == name.npos || name.find_first_not_of('.') >= dot)
        return name;
    return name.substr(0, dot);
}

fs::path suggested_name(const fs::path &source, std::string_view target_type,
                        std::string_view timestamp) {
    fs::path name = stem_of(source);
    name += "_";
    name += target_type;
    name += "_";
    name += timestamp;
    name += ".bin";
    return name;
}

result<conversion> convert_file(const fs::path &source, const fs::path &destination,
                                const signature_type &target) {
    const auto opened = file_layer::open_source(source);
    if (!opened)
        return as_left(opened.error(), destination);
    // Read from the source kept open, which the copy is checked against until it stands in place.
    const auto previous = read_at_offset(opened.value().handle, source);
    if (!previous)
        return as_left(previous.error(), destination);

    conversion outcome;
    outcome.previous_hex = to_hex(previous.value());
    outcome.already_of_type = outcome.previous_hex.starts_with(target.prefix);
    const auto bytes = from_hex(target.new_signature_hex);
    // An image already of the type is copied as it is.
    const file_layer::patch changes =
        outcome.already_of_type ? file_layer::patch{} : file_layer::patch{signature_offset, bytes};

    const auto written = file_layer::write_copy(opened.value(), source, destination, changes);
    if (!written)
        return as_left(written.error(), destination);
    outcome.checked_on_medium = written.value().proof == file_layer::reach::medium;
    return outcome;
}

} // namespace signature
