#include "signature.h"

#include "file_layer/file.h"
#include "file_layer/identity.h"
#include "file_layer/read_back.h"
#include "file_layer/safe_replacement.h"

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
        return result<std::vector<std::uint8_t>>::failure(got.error());
    bytes.resize(got.value());
    return bytes;
}

template <class T, class U> result<T> forward_failure(const result<U> &failed) {
    return result<T>::failure(failed.error());
}

result<conversion> source_changed(const fs::path &source) {
    return file_layer::finding<conversion>(file_layer::operation::copy, source,
                                           file_layer::reason::source_changed);
}

} // namespace

result<std::vector<std::uint8_t>> read_signature(const fs::path &file) {
    auto source = file_layer::open_source_shared(file);
    if (!source)
        return forward_failure<std::vector<std::uint8_t>>(source);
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
    auto opened = file_layer::open_source(source);
    if (!opened)
        return forward_failure<conversion>(opened);
    const file_layer::file &from = opened.value().handle;

    // A rename onto the source would replace it, so refuse by identity rather than by name:
    // "dir/../a.bin", symbolic and hard links all name the same file.
    const auto same = file_layer::is_same_file(from, destination);
    if (!same)
        return forward_failure<conversion>(same);
    if (same.value())
        return file_layer::finding<conversion>(file_layer::operation::write, destination,
                                               file_layer::reason::same_as_source);

    auto temporary = file_layer::temporary_file::create_beside(destination);
    if (!temporary)
        return forward_failure<conversion>(temporary);
    const file_layer::file &to = temporary.value().handle();

    if (auto copied = file_layer::copy_contents(from, to, source, destination); !copied)
        return forward_failure<conversion>(copied);
    // Another program still writing the image (a copy in from a stick, a tool saving it) leaves a
    // mix of old and new content in the copy, which must not be flashed.
    const auto &attributes = opened.value().attributes;
    const auto after = file_layer::attributes_of(from, source);
    if (!after)
        return forward_failure<conversion>(after);
    if (file_layer::changed(attributes, after.value()))
        return source_changed(source);

    conversion outcome;
    const auto previous = read_at_offset(to, destination);
    if (!previous)
        return forward_failure<conversion>(previous);
    outcome.previous_hex = to_hex(previous.value());
    outcome.already_of_type = outcome.previous_hex.starts_with(target.prefix);

    const auto bytes = from_hex(target.new_signature_hex);
    file_layer::patch changed;
    if (!outcome.already_of_type) {
        if (auto written = file_layer::write_at(to, signature_offset, bytes, destination); !written)
            return forward_failure<conversion>(written);
        changed = {signature_offset, bytes};
    }
    // A worn or counterfeit stick can store other bytes than it was given, without an error, while
    // every read through the cache shows the right ones: the copy counts only once the medium has
    // returned it whole.
    const auto verified =
        file_layer::read_back(to, from, attributes.size, changed, source, destination);
    if (!verified) {
        // The source is read again for the comparison: a writer meanwhile, even one that puts
        // the modification time back, is not the medium's fault.
        if (const auto now = file_layer::attributes_of(from, source);
            now && file_layer::changed(attributes, now.value()))
            return source_changed(source);
        return forward_failure<conversion>(verified);
    }
    outcome.checked_on_medium = verified.value() == file_layer::reach::medium;
    // After the read-back, which moves the copy's access time.
    if (auto applied =
            temporary.value().take_attributes(attributes, outcome.already_of_type, destination);
        !applied)
        return forward_failure<conversion>(applied);
    const auto committed = temporary.value().commit(destination);
    if (!committed)
        return forward_failure<conversion>(committed);
    if (auto in_place = temporary.value().confirm_in_place(destination, committed.value());
        !in_place)
        return forward_failure<conversion>(in_place);
    return outcome;
}

} // namespace signature
