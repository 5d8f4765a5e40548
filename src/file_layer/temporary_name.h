#pragma once

// The one rule for the temporary file's name, by which it is made and recognised on every system:
// `.tvhf-converter-` and 12 random upper-case hex digits, hidden on POSIX by its leading dot.

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace file_layer::temporary_names {

inline constexpr std::string_view prefix = ".tvhf-converter-";
inline constexpr std::string_view digits = "0123456789ABCDEF";
inline constexpr std::size_t digit_count = 12;

/// A fresh name, in the characters of `Char` (char on POSIX, wchar_t for Win32's names).
template <class Char = char> std::basic_string<Char> make() {
    std::random_device random;
    std::basic_string<Char> name(prefix.begin(), prefix.end());
    for (std::size_t i = 0; i < digit_count; ++i)
        name += static_cast<Char>(digits[random() & 0xF]);
    return name;
}

/// What a listing of a folder is asked for to find such names: the prefix and `*`.
template <class Char> std::basic_string<Char> wildcard() {
    std::basic_string<Char> pattern(prefix.begin(), prefix.end());
    return pattern + static_cast<Char>('*');
}

/// Whether `name` is one that make() makes: the upper-case digits, and nothing else.
template <class Char> bool recognised(std::basic_string_view<Char> name) {
    if (name.size() != prefix.size() + digit_count)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const Char c = name[i];
        const bool fits = i < prefix.size() ? c == static_cast<Char>(prefix[i])
                                            : static_cast<unsigned>(c) < 0x80 &&
                                                  digits.find(static_cast<char>(c)) != digits.npos;
        if (!fits)
            return false;
    }
    return true;
}

inline bool recognised(const char *name) {
    return recognised(std::string_view(name));
}
inline bool recognised(const wchar_t *name) {
    return recognised(std::wstring_view(name));
}

} // namespace file_layer::temporary_names
