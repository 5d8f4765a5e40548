#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace file_layer {

/// The value of a call that can fail, or the system's description of why it failed.
template <class T> class [[nodiscard]] result {
public:
    result(T value)
        : value_(std::move(value)) {}
    static result failure(std::string description) {
        result r;
        r.error_ = std::move(description);
        return r;
    }

    explicit operator bool() const { return value_.has_value(); }
    const T &value() const { return *value_; }
    T &value() { return *value_; }
    const std::string &error() const { return error_; }

private:
    result() = default;
    std::optional<T> value_;
    std::string error_;
};

/// A call that has no value to return.
using status = result<std::monostate>;

inline status ok() {
    return status(std::monostate{});
}

} // namespace file_layer
