#pragma once

// Windows only: the block that a rename through a handle (SetFileInformationByHandle) takes, built
// in one place.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>
#include <windows.h>

namespace file_layer {

// FileRenameInfoEx and its flags, which MinGW-w64 declares only for Windows 10 1809 and later
// targets ("FILE_RENAME_INFO": the Ex class takes the same structure, a Flags member in place of
// ReplaceIfExists).
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;
constexpr DWORD rename_ignore_readonly_attribute = 0x40;

// FILE_RENAME_INFO naming `target` with `flags` where FileRenameInfo has its ReplaceIfExists byte.
class rename_info {
public:
    rename_info(DWORD flags, std::wstring_view target)
        : size_(offsetof(FILE_RENAME_INFO, FileName) + (target.size() + 1) * sizeof(wchar_t))
        , storage_(size_ / sizeof(std::max_align_t) + 1) {
        static_assert(offsetof(FILE_RENAME_INFO, RootDirectory) >= sizeof(DWORD));
        auto *info = data();
        std::memcpy(info, &flags, sizeof flags);
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
        std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
        info->FileName[target.size()] = L'\0';
    }
    FILE_RENAME_INFO *data() { return reinterpret_cast<FILE_RENAME_INFO *>(storage_.data()); }
    DWORD size() const { return static_cast<DWORD>(size_); }

private:
    std::size_t size_;
    std::vector<std::max_align_t> storage_;
};

} // namespace file_layer

#endif
