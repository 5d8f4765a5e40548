// Windows. Linux and macOS: safe_replacement_posix.cpp.
//
// Written for NTFS on Windows 10 and 11, where Wine is kinder: every path reaches the system in
// its long form, the temporary file is renamed through its own handle, and what virus scanners
// and indexers do to a fresh file is waited out.

#include "safe_replacement.h"
#include "win32_support.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>
#include <winternl.h>

namespace file_layer {

using namespace win32;

namespace {

// The system deletes a file so marked when its last handle closes, the process's death included.
bool mark_for_deletion(HANDLE handle, bool deleted) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                        sizeof disposition);
}

// FileDispositionInfoEx and its flags (Windows 10 1607), FileRenameInfoEx and its flags (Windows 10
// 1809), which MinGW-w64 declares only for newer targets than the _WIN32_WINNT it builds for.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD disposition_do_not_delete = 0x0;
constexpr DWORD disposition_delete = 0x1;
constexpr DWORD disposition_on_close = 0x8;
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;
constexpr DWORD rename_ignore_readonly_attribute = 0x40;

// Sets or clears what FILE_FLAG_DELETE_ON_CLOSE asked for at the creation of `handle`'s file;
// FileDispositionInfo cannot clear that.
bool delete_on_close(HANDLE handle, bool deleted) {
    DWORD flags = (deleted ? disposition_delete : disposition_do_not_delete) | disposition_on_close;
    return ::SetFileInformationByHandle(handle, file_disposition_info_ex, &flags, sizeof flags);
}

// Whether the file system of `handle` can give a file a second name. Wine calls every volume
// NTFS without the flag and makes hard links where Linux can; on a Linux FAT or exFAT, Wine 8
// removes the file to be replaced before its link fails there.
bool has_hard_links(HANDLE handle) {
    DWORD flags = 0;
    std::array<wchar_t, MAX_PATH + 1> system{};
    if (!::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags,
                                         system.data(), static_cast<DWORD>(system.size())))
        return false;
    return (flags & FILE_SUPPORTS_HARD_LINKS) != 0 || std::wstring_view(system.data()) == L"NTFS";
}

// FILE_RENAME_INFO naming `target`; the native FILE_LINK_INFORMATION has the same layout. `flags`
// go where FileRenameInfo has its ReplaceIfExists byte: FileRenameInfoEx takes the same structure,
// a union there.
class name_info {
public:
    name_info(DWORD flags, std::wstring_view target)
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

// Renames the open file `handle` to `target` (a long path).
bool rename_by_handle(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, DWORD flags,
                      const std::wstring &target) {
    name_info info(flags, target);
    return ::SetFileInformationByHandle(handle, kind, info.data(), info.size());
}

// Gives the open file `handle` the further name `target` (a long path), replacing the file there;
// the name it was created under goes when the handle closes. Win32 has no such call.
bool link_by_handle(HANDLE handle, const std::wstring &target) {
    // The native form of the \\?\ prefix is \??\.
    std::wstring native = target;
    if (native.starts_with(LR"(\\?\)"))
        native[1] = L'?';
    name_info info(TRUE, native);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        ::NtSetInformationFile(handle, &io, info.data(), info.size(), FileLinkInformation);
    if (status >= 0)
        return true;
    ::SetLastError(::RtlNtStatusToDosError(status));
    return false;
}

// Errors with which a system or file system declines FileRenameInfoEx (Windows before 1809,
// FAT32, exFAT, network shares, Wine) rather than the rename itself.
bool declined(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION;
}

// The rename where FileRenameInfoEx is declined, or the hard link. These replace no read-only
// file, so the destination's flag goes for the step and comes back if the step fails.
template <class Step> bool replacing_read_only(const std::wstring &target, Step step) {
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    const bool read_only =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only && !::SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY))
        return false;
    if (step())
        return true;
    const DWORD error = ::GetLastError();
    if (read_only)
        ::SetFileAttributesW(target.c_str(), attributes);
    ::SetLastError(error);
    return false;
}

} // namespace

result<temporary_file> temporary_file::create_beside(const fs::path &destination) {
    fs::path folder = destination.parent_path();
    if (folder.empty())
        folder = ".";
    // In the destination's folder so that the final move stays on one volume. CREATE_NEW never
    // opens an existing file; a name already taken is just drawn again. Hidden and temporary
    // while it is written (the leading dot hides nothing on Windows); DELETE access for the
    // deletion and the rename through this handle.
    //
    // Deleted when its handle closes, the process's death included, from its creation on: a mark
    // set by a second call would leave the file behind a process ended between the two. The
    // commit undoes that with FileDispositionInfoEx, which Windows before 10 1607, Wine 8 and
    // some file systems decline; there, where the volume has hard links, the commit links the
    // file to its final name and only the temporary name goes. Elsewhere the mark follows the
    // creation, with the moment between the two uncovered.
    bool on_close = true;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path name = temporary_name(folder);
        const std::wstring path = win32_path(name);
        const DWORD flags = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY |
                            (on_close ? FILE_FLAG_DELETE_ON_CLOSE : 0);
        // Reading is shared for the read-back's own handle without buffering (read_back.h).
        file handle = adopt(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                          FILE_SHARE_READ, nullptr, CREATE_NEW, flags, nullptr));
        if (handle.is_open() && on_close) {
            // Setting what is set already tells whether the commit may clear it.
            std::optional<keeping> way;
            if (delete_on_close(handle.native(), true))
                way = keeping::clear_on_close;
            else if (has_hard_links(handle.native()))
                way = keeping::hard_link;
            if (way) {
                temporary_file made(std::move(handle), std::move(name));
                made.keeping_ = *way;
                return made;
            }
            // Gone with its handle; the next name is made the other way.
            on_close = false;
            continue;
        }
        if (handle.is_open()) {
            if (!mark_for_deletion(handle.native(), true)) {
                const DWORD error = ::GetLastError();
                handle = file();
                ::DeleteFileW(path.c_str());
                return fail<temporary_file>("cannot create a file in", folder, error);
            }
            temporary_file made(std::move(handle), std::move(name));
            made.keeping_ = keeping::clear_mark;
            return made;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS)
            return fail<temporary_file>("cannot create a file in", folder);
    }
    return fail<temporary_file>("cannot create a file in", folder, ERROR_FILE_EXISTS);
}

temporary_file::~temporary_file() {
    if (committed_ || path_.empty())
        return;
    // Marked again in case a failed commit had cleared the deletion; a read-only file cannot be
    // marked.
    if (handle_.is_open()) {
        const HANDLE handle = handle_.native();
        const bool marked =
            set_attributes(handle, FILE_ATTRIBUTE_NORMAL) && mark_for_deletion(handle, true);
        handle_ = file();
        if (marked)
            return;
    }
    const std::wstring path = win32_path(path_);
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(path.c_str());
}

status temporary_file::commit(const fs::path &destination) {
    const HANDLE handle = handle_.native();
    // The data on disk while the deletion mark still covers a kill: the flush takes long. Then
    // shown and kept, which leaves only the moment up to the rename.
    if (!::FlushFileBuffers(handle))
        return fail<std::monostate>("cannot write", destination);
    const DWORD attributes = attributes_of_handle(handle);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        !set_attributes(handle,
                        attributes & ~DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY}))
        return fail<std::monostate>("cannot write", destination);
    const bool kept = keeping_ == keeping::clear_on_close ? delete_on_close(handle, false)
                      : keeping_ == keeping::clear_mark   ? mark_for_deletion(handle, false)
                                                          : true;
    if (!kept)
        return fail<std::monostate>("cannot write", destination);

    // POSIX semantics replace a destination that another program holds open (if it shares
    // deletion), as a rename does on Linux; the read-only flag of an earlier copy does not stop it.
    const std::wstring target = win32_path(destination);
    bool use_ex = true;
    const bool renamed = retrying(target, [&] {
        // The file stays under the new name when the handle closes and deletes the old one.
        if (keeping_ == keeping::hard_link)
            return replacing_read_only(target, [&] { return link_by_handle(handle, target); });
        if (use_ex) {
            if (rename_by_handle(handle, file_rename_info_ex,
                                 rename_replace_if_exists | rename_posix_semantics |
                                     rename_ignore_readonly_attribute,
                                 target))
                return true;
            if (!declined(::GetLastError()))
                return false;
            use_ex = false;
        }
        return replacing_read_only(
            target, [&] { return rename_by_handle(handle, FileRenameInfo, TRUE, target); });
    });
    if (!renamed)
        return fail<std::monostate>("cannot replace", destination);
    committed_ = true;
    // The cleared attributes and the new name: NTFS writes its journal up to this file's last
    // change, what MOVEFILE_WRITE_THROUGH did, so there is no folder handle to sync here.
    if (!::FlushFileBuffers(handle))
        return fail<std::monostate>("cannot write", destination);
    return handle_.close(destination);
}

} // namespace file_layer
