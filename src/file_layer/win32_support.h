#pragma once

// What the Windows files of the file layer share: the system's error texts, failures in one form,
// the waiting out of scanners, a file's attribute flags and what identifies a file.

#include "file_operations.h"
#include "long_path.h"
#include "win32_calls.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <windows.h>

namespace file_layer::win32 {

namespace fs = std::filesystem;

inline std::string utf8(std::wstring_view text) {
    if (text.empty())
        return {};
    const int length = static_cast<int>(text.size());
    const int size = TVHF_WIN32(WideCharToMultiByte)(CP_UTF8, 0, text.data(), length, nullptr, 0,
                                                     nullptr, nullptr);
    std::string converted(static_cast<std::size_t>(std::max(size, 0)), '\0');
    TVHF_WIN32(WideCharToMultiByte)
    (CP_UTF8, 0, text.data(), length, converted.data(), size, nullptr, nullptr);
    return converted;
}

// Whether a message holds an insert ("%1", "%hs", ...) that FORMAT_MESSAGE_IGNORE_INSERTS left
// as it stands; "%%", "%n", "%r", "%t", "%0", "%." and "%!" are only escapes.
inline bool has_insert(std::wstring_view text) {
    for (std::size_t at = text.find(L'%'); at != text.npos && at + 1 < text.size();
         at = text.find(L'%', at + 2)) {
        if (std::wstring_view(L"%nrt0.! ").find(text[at + 1]) == std::wstring_view::npos)
            return true;
    }
    return false;
}

// The system's wording, trimmed like strerror()'s: "The system cannot find the file specified".
// Empty where the system has none, or only a template whose inserts no one filled in (error 317,
// which RtlNtStatusToDosError gives for a status it cannot map: "message number 0x%1"): the
// window then shows the code in its own words.
inline std::string system_message(DWORD error) {
    wchar_t *buffer = nullptr;
    const DWORD length = TVHF_WIN32(FormatMessageW)(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring_view text(buffer, buffer ? length : 0);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.'))
        text.remove_suffix(1);
    const std::string message = has_insert(text) ? std::string() : utf8(text);
    if (buffer)
        TVHF_WIN32(LocalFree)(buffer);
    return message;
}

// What failed, with the system's code.
inline error system_failure(operation what, const fs::path &name,
                            DWORD code = TVHF_WIN32(GetLastError)()) {
    return {what, name, reason::system, system_code(static_cast<int>(code))};
}

// The path is the one the user chose, not its long form.
template <class T>
result<T> fail(operation what, const fs::path &name, DWORD error = TVHF_WIN32(GetLastError)()) {
    return system_failure(what, name, error);
}

/// Where a ReadFile or WriteFile with an OVERLAPPED starts.
inline OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

inline file adopt(HANDLE handle) {
    return file(handle == INVALID_HANDLE_VALUE ? invalid_handle : handle);
}

// `name` opened to read its attributes and ids, whoever else has it open: attribute access takes
// no part in sharing. Links are followed, as stat() follows them; folders open only with backup
// semantics.
inline file open_for_attributes(const fs::path &name) {
    return adopt(TVHF_WIN32(CreateFileW)(win32_path(name).c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                         nullptr));
}

inline bool is_folder(const std::wstring &path) {
    const DWORD attributes = TVHF_WIN32(GetFileAttributesW)(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Windows Defender, the search indexer and sync clients open a file for a moment just after it
// was written or renamed; what they cause is a sharing violation or "Access is denied" that a
// little later is gone. `attempt` returns false with the system's error set, as Win32 calls do.
template <class Attempt> bool retrying(const std::wstring &path, Attempt attempt) {
    constexpr ULONGLONG patience_ms = 2000;
    constexpr DWORD pause_ms = 50;
    const ULONGLONG deadline = TVHF_WIN32(GetTickCount64)() + patience_ms;
    for (;;) {
        if (attempt())
            return true;
        const DWORD error = TVHF_WIN32(GetLastError)();
        // A folder is refused with "Access is denied" for good.
        const bool passing =
            error == ERROR_SHARING_VIOLATION || (error == ERROR_ACCESS_DENIED && !is_folder(path));
        if (!passing || TVHF_WIN32(GetTickCount64)() >= deadline) {
            TVHF_WIN32(SetLastError)(error);
            return false;
        }
        TVHF_WIN32(Sleep)(pause_ms);
    }
}

// Attributes of 0 in FILE_BASIC_INFO mean "leave them as they are"; zero times likewise.
inline bool set_attributes(HANDLE handle, DWORD attributes) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return TVHF_WIN32(SetFileInformationByHandle)(handle, FileBasicInfo, &basic, sizeof basic);
}

inline DWORD attributes_of_handle(HANDLE handle) {
    FILE_BASIC_INFO basic{};
    if (!TVHF_WIN32(GetFileInformationByHandleEx)(handle, FileBasicInfo, &basic, sizeof basic))
        return INVALID_FILE_ATTRIBUTES;
    return basic.FileAttributes;
}

struct file_identity {
    std::uint64_t volume = 0;
    std::array<std::uint8_t, 16> id{};
    friend bool operator==(const file_identity &, const file_identity &) = default;
};

// A file's 128-bit id (ReFS's do not fit 64 bits) and its 64-bit index, each with its volume's
// serial, and each empty where the file system reports zero: FILE_ID_INFORMATION says a file
// system without 128-bit ids sets 0 "and must be ignored", and some file servers give 0 for both.
// Ids are unique only on one computer (FILE_ID_INFO), so they decide nothing alone across servers.
struct file_ids {
    std::optional<file_identity> wide, narrow;
};

inline file_ids ids_of(HANDLE handle) {
    file_ids ids;
    FILE_ID_INFO wide{};
    if (TVHF_WIN32(GetFileInformationByHandleEx)(handle, FileIdInfo, &wide, sizeof wide)) {
        file_identity identity;
        identity.volume = wide.VolumeSerialNumber;
        std::memcpy(identity.id.data(), &wide.FileId, identity.id.size());
        if (identity.id != std::array<std::uint8_t, 16>{})
            ids.wide = identity;
    }
    BY_HANDLE_FILE_INFORMATION narrow{};
    if (TVHF_WIN32(GetFileInformationByHandle)(handle, &narrow)) {
        const std::uint64_t index =
            std::uint64_t{narrow.nFileIndexHigh} << 32 | narrow.nFileIndexLow;
        file_identity identity;
        identity.volume = narrow.dwVolumeSerialNumber;
        std::memcpy(identity.id.data(), &index, sizeof index);
        if (index != 0)
            ids.narrow = identity;
    }
    return ids;
}

// Whether two files are one by the ids both report in the same kind; empty when they have none
// in common.
inline std::optional<bool> same_ids(const file_ids &a, const file_ids &b) {
    if (a.wide && b.wide)
        return *a.wide == *b.wide;
    if (a.narrow && b.narrow)
        return *a.narrow == *b.narrow;
    return std::nullopt;
}

// The name the system resolves an open file to, with the volume in its device form so that drive
// letters, SUBST and mount points of one volume agree; empty, with the error set, when it cannot.
inline std::optional<std::wstring> final_path(HANDLE handle) {
    constexpr DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_NT;
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = TVHF_WIN32(GetFinalPathNameByHandleW)(
            handle, path.data(), static_cast<DWORD>(path.size()), flags);
        if (length == 0)
            return std::nullopt;
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length);
    }
}

} // namespace file_layer::win32
