#pragma once

// What the Windows files of the file layer share: the system's error texts, the waiting out of
// scanners, and a file's attribute flags.

#include "file.h"
#include "long_path.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <algorithm>
#include <string>
#include <string_view>
#include <windows.h>

namespace file_layer::win32 {

namespace fs = std::filesystem;

inline std::string utf8(std::wstring_view text) {
    if (text.empty())
        return {};
    const int length = static_cast<int>(text.size());
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string converted(static_cast<std::size_t>(std::max(size, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, converted.data(), size, nullptr,
                          nullptr);
    return converted;
}

// The system's wording, trimmed like strerror()'s: "The system cannot find the file specified".
inline std::string system_message(DWORD error) {
    wchar_t *buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    if (length == 0)
        return "error " + std::to_string(error);
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.'))
        text.remove_suffix(1);
    std::string message = utf8(text);
    ::LocalFree(buffer);
    return message;
}

// "cannot open 'C:\images\a.bin': The system cannot find the file specified". The path is the
// one the user chose, not its long form.
template <class T>
result<T> fail(std::string_view what, const fs::path &name, DWORD error = ::GetLastError()) {
    return result<T>::failure(std::string(what) + " '" + display(name) +
                              "': " + system_message(error));
}

inline status ok() {
    return status(std::monostate{});
}

inline file adopt(HANDLE handle) {
    return file(handle == INVALID_HANDLE_VALUE ? invalid_handle : handle);
}

inline bool is_folder(const std::wstring &path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Windows Defender, the search indexer and sync clients open a file for a moment just after it
// was written or renamed; what they cause is a sharing violation or "Access is denied" that a
// little later is gone. `attempt` returns false with the system's error set, as Win32 calls do.
template <class Attempt> bool retrying(const std::wstring &path, Attempt attempt) {
    constexpr ULONGLONG patience_ms = 2000;
    constexpr DWORD pause_ms = 50;
    const ULONGLONG deadline = ::GetTickCount64() + patience_ms;
    for (;;) {
        if (attempt())
            return true;
        const DWORD error = ::GetLastError();
        // A folder is refused with "Access is denied" for good.
        const bool passing =
            error == ERROR_SHARING_VIOLATION || (error == ERROR_ACCESS_DENIED && !is_folder(path));
        if (!passing || ::GetTickCount64() >= deadline) {
            ::SetLastError(error);
            return false;
        }
        ::Sleep(pause_ms);
    }
}

// Attributes of 0 in FILE_BASIC_INFO mean "leave them as they are"; zero times likewise.
inline bool set_attributes(HANDLE handle, DWORD attributes) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
}

inline DWORD attributes_of_handle(HANDLE handle) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return INVALID_FILE_ATTRIBUTES;
    return basic.FileAttributes;
}

} // namespace file_layer::win32
