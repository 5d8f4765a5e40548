#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace file_layer {

/// The step that failed. The window words each one; the file layer builds no sentence.
enum class operation : std::uint8_t {
    open,
    read,
    write,
    create_file_in, // a new file in the folder `file`
    create,
    copy,
    copy_to,
    read_attributes,
    set_permissions,
    set_times,
    close,
    sync,
    sync_folder, // the folder that holds `file`
    replace,
    open_folder,
    read_link,
    follow_link,
    follow_links_of,
    read_back,
    unhide, // the copy in place, still hidden: clearing its hidden attribute (Windows)
};

/// Why it failed: the system's error, or a finding of the program's own.
enum class reason : std::uint8_t {
    system,              // `code` holds the system's error
    copy_ended_early,    // the source ended after `at` bytes of the `expected`
    source_changed,      // the image changed while it was being copied or read back
    medium_differs,      // the copy read back differs from what was written, first at byte `at`
    same_as_source,      // the destination is the source file itself
    not_regular_file,    // a pipe, a device or a folder, which could block or mean nothing
    another_users_link,  // a symbolic link another user planted in a folder others can write to
    other_file_in_place, // after the commit, the name opens another file than the one read back
    other_size_in_place, // after the commit, the file holds `at` bytes, not the `expected`
};

/// What the chosen destination holds after the failure.
enum class destination_state : std::uint8_t {
    as_before,            // nothing changed there
    copy_unconfirmed,     // the copy is there, but the system did not confirm it is on disk
    previous_may_be_lost, // a failed replacement that the system may have half done
};

/// What failed, on which file, and the numbers that matter.
struct error {
    operation what = operation::open;
    std::filesystem::path file;
    reason why = reason::system;
    /// errno in the generic category on POSIX, GetLastError() in win32_category() on Windows: a
    /// caller words it from the code itself (message(), default_error_condition()).
    std::error_code code;
    std::uint64_t at = 0;
    std::uint64_t expected = 0;
    destination_state state = destination_state::as_before;
    /// Whether a file stood under the chosen name when the conversion began.
    bool destination_existed = false;
};

#ifdef _WIN32
/// GetLastError()'s codes, worded by the system in the language of its interface, empty where it
/// has no words of its own for one.
const std::error_category &win32_category();
#endif

/// A code the system gave: errno on POSIX, GetLastError() on Windows.
inline std::error_code system_code(int value) {
#ifdef _WIN32
    return {value, win32_category()};
#else
    return {value, std::generic_category()};
#endif
}

/// The value of a call that can fail, or what failed.
template <class T> class [[nodiscard]] result {
public:
    result(T value)
        : value_(std::move(value)) {}
    result(file_layer::error failed)
        : error_(std::move(failed)) {}
    static result failure(file_layer::error failed) {
        result r;
        r.error_ = std::move(failed);
        return r;
    }

    explicit operator bool() const { return value_.has_value(); }
    const T &value() const { return *value_; }
    T &value() { return *value_; }
    const file_layer::error &error() const { return error_; }

private:
    result() = default;
    std::optional<T> value_;
    file_layer::error error_;
};

/// A call that has no value to return.
using status = result<std::monostate>;

inline status ok() {
    return status(std::monostate{});
}

/// A failure of the program's own finding, with no system code.
template <class T = std::monostate>
result<T> finding(operation what, const std::filesystem::path &file, reason why,
                  std::uint64_t at = 0, std::uint64_t expected = 0) {
    return result<T>::failure({what, file, why, {}, at, expected, destination_state::as_before});
}

/// The failure of a step after the copy took its name: the copy stands there, so the failure must
/// not read as if nothing happened.
template <class T = std::monostate> result<T> not_confirmed(error failed) {
    failed.state = destination_state::copy_unconfirmed;
    return result<T>::failure(std::move(failed));
}

} // namespace file_layer
