// Windows only.

#include "long_path.h"
#include "win32_support.h"

#include <cwctype>
#include <vector>

namespace file_layer {

namespace fs = std::filesystem;

namespace {

// What GetFullPathNameW makes of `given`, or empty when it fails.
std::wstring full_path(const std::wstring &given) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = TVHF_WIN32(GetFullPathNameW)(
            given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0)
            return {};
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);
    }
}

// The same by hand, where it fails on a path of MAX_PATH or more: "Maximum Path Length Limitation"
// frees GetFullPathNameW from that limit only where the manifest and the system's LongPathsEnabled
// are both on, and the setting is off by default. The current folder is never that long then.
std::wstring full_path_by_hand(std::wstring path) {
    for (auto &c : path)
        if (c == L'/')
            c = L'\\';
    std::wstring root;
    std::wstring rest;
    if (path.starts_with(LR"(\\)")) {
        // \\server\share\ stays as it is.
        std::size_t end = path.find(L'\\', 2);
        end = end == path.npos ? path.size() : path.find(L'\\', end + 1);
        end = end == path.npos ? path.size() : end;
        root = path.substr(0, end);
        rest = path.substr(end);
    } else if (path.size() >= 2 && path[1] == L':') {
        root = path.substr(0, 2);
        rest = path.substr(2);
        if (!rest.starts_with(L'\\')) {
            // "C:name" is relative to that drive's current folder, here taken as its root
            // unless it is the current drive.
            const std::wstring here = full_path(L".");
            rest = (here.size() >= 2 && std::towupper(here[0]) == std::towupper(root[0])
                        ? here.substr(2)
                        : L"") +
                   L'\\' + rest;
        }
    } else {
        const std::wstring here = full_path(L".");
        if (here.size() < 2)
            return {};
        if (path.starts_with(L'\\')) {
            root = here.substr(0, 2);
            rest = path;
        } else {
            return full_path_by_hand(here + L'\\' + path);
        }
    }
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find(L'\\', start);
        if (end == rest.npos)
            end = rest.size();
        std::wstring part = rest.substr(start, end - start);
        if (part == L"..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != L".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    // Trailing dots and blanks of the last name go, as Windows drops them.
    if (!parts.empty()) {
        auto &last = parts.back();
        while (!last.empty() && (last.back() == L'.' || last.back() == L' '))
            last.pop_back();
        if (last.empty())
            parts.pop_back();
    }
    std::wstring full = root;
    for (const auto &part : parts)
        full += L'\\' + part;
    if (parts.empty())
        full += L'\\';
    return full;
}

} // namespace

std::wstring win32_path(const fs::path &name) {
    const std::wstring &given = name.native();
    // Already in the form the system takes as it stands, or empty (which no call accepts).
    if (given.empty() || given.starts_with(LR"(\\?\)"))
        return given;
    // What Windows itself does to a path without the prefix: the current folder, "." and "..",
    // trailing dots and blanks, forward slashes. A device name such as NUL becomes \\.\NUL.
    std::wstring full = full_path(given);
    if (full.empty())
        full = full_path_by_hand(given);
    if (full.empty())
        return given;
    if (full.starts_with(LR"(\\?\)") || full.starts_with(LR"(\\.\)"))
        return full;
    if (full.starts_with(LR"(\\)"))
        return LR"(\\?\UNC\)" + full.substr(2);
    return LR"(\\?\)" + full;
}

} // namespace file_layer
