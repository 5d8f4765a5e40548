// Windows only.

#include "long_path.h"
#include "win32_support.h"

namespace file_layer {

namespace fs = std::filesystem;

std::wstring win32_path(const fs::path &name) {
    const std::wstring &given = name.native();
    // Already in the form the system takes as it stands, or empty (which no call accepts).
    if (given.empty() || given.starts_with(LR"(\\?\)"))
        return given;
    // What Windows itself does to a path without the prefix: the current folder, "." and "..",
    // trailing dots and blanks, forward slashes. A device name such as NUL becomes \\.\NUL.
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()),
                                                full.data(), nullptr);
        if (length == 0)
            return given;
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length);
    }
    if (full.starts_with(LR"(\\?\)") || full.starts_with(LR"(\\.\)"))
        return full;
    if (full.starts_with(LR"(\\)"))
        return LR"(\\?\UNC\)" + full.substr(2);
    return LR"(\\?\)" + full;
}

} // namespace file_layer
