// Windows. Linux and macOS: safe_replacement_posix.cpp.
//
// Written for NTFS on Windows 10 and 11, where Wine is kinder: every path reaches the system in
// its long form, the temporary file is put in place through its own handle, and what virus
// scanners and indexers do to a fresh file is waited out.

#include "safe_replacement.h"
#include "win32_support.h"

#include <cstddef>
#include <vector>
#include <winternl.h>

namespace file_layer {

using namespace win32;

windows_faults::plan *windows_faults::active = nullptr;

namespace {

using windows_faults::active;

// Classes and flags that MinGW-w64 declares only for newer targets than the _WIN32_WINNT it
// builds for: FileDispositionInfoEx (Windows 10 1607), FileRenameInfoEx and FileLinkInformationEx
// (Windows 10 1809).
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD disposition_do_not_delete = 0x0;
constexpr DWORD disposition_delete = 0x1;
constexpr DWORD disposition_on_close = 0x8;
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;
constexpr DWORD rename_ignore_readonly_attribute = 0x40;
constexpr auto file_link_information_ex = static_cast<FILE_INFORMATION_CLASS>(72);
constexpr DWORD link_replace_if_exists = 0x1;
constexpr DWORD link_posix_semantics = 0x2;
constexpr DWORD link_ignore_readonly_attribute = 0x40;

bool dropped() {
    return active && active->drop_cleared_deletion;
}

// The system deletes a file so marked when its last handle closes, the process's death included.
bool mark_for_deletion(HANDLE handle, bool deleted) {
    if (!deleted && dropped())
        return true;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                        sizeof disposition);
}

// Sets or clears what FILE_FLAG_DELETE_ON_CLOSE asked for at the creation of `handle`'s file;
// FileDispositionInfo cannot clear that.
bool delete_on_close(HANDLE handle, bool deleted) {
    if (!deleted && dropped())
        return true;
    DWORD flags = (deleted ? disposition_delete : disposition_do_not_delete) | disposition_on_close;
    return ::SetFileInformationByHandle(handle, file_disposition_info_ex, &flags, sizeof flags);
}

// Whether the file system of `handle` says it can give a file a second name. The flag alone:
// a file server may call itself NTFS without it, and one that replaces by unlinking first and
// then fails the link loses the file it was to replace.
bool has_hard_links(HANDLE handle) {
    DWORD flags = 0;
    return ::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr,
                                           0) &&
           (flags & FILE_SUPPORTS_HARD_LINKS) != 0;
}

// FILE_RENAME_INFO naming `target`; the native FILE_LINK_INFORMATION has the same layout. `flags`
// go where FileRenameInfo has its ReplaceIfExists byte: the Ex classes take the same structure,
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
bool link_by_handle(HANDLE handle, FILE_INFORMATION_CLASS kind, DWORD flags,
                    const std::wstring &target) {
    if (active && active->refuse_links) {
        ::SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    // The native form of the \\?\ prefix is \??\.
    std::wstring native = target;
    if (native.starts_with(LR"(\\?\)"))
        native[1] = L'?';
    name_info info(flags, native);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ::NtSetInformationFile(handle, &io, info.data(), info.size(), kind);
    if (status >= 0)
        return true;
    ::SetLastError(::RtlNtStatusToDosError(status));
    return false;
}

// Errors with which a system or file system declines an Ex class (Windows before 10 1809, FAT32,
// exFAT, network shares, Wine) rather than the step itself.
bool declined(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// The step where the Ex class is declined. It replaces no read-only file, so the destination's
// flag goes for the step and comes back if the step fails.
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

// After the close: the chosen name leads to the file the commit put there, with its size. A file
// system that drops the cleared deletion removes the copy at the close, and the rename has taken
// the file it replaced. Where neither file reports ids, the size alone is compared.
status confirm_in_place(const fs::path &destination, const file_ids &ids, std::uint64_t size) {
    file placed = open_for_attributes(destination);
    if (!placed.is_open())
        return fail<std::monostate>(operation::replace, destination);
    LARGE_INTEGER placed_size{};
    if (!::GetFileSizeEx(placed.native(), &placed_size))
        return fail<std::monostate>(operation::replace, destination);
    if (static_cast<std::uint64_t>(placed_size.QuadPart) != size)
        return finding(operation::replace, destination, reason::other_size_in_place,
                       static_cast<std::uint64_t>(placed_size.QuadPart), size);
    if (same_ids(ids, ids_of(placed.native())) == false)
        return finding(operation::replace, destination, reason::other_file_in_place);
    return ok();
}

// ".tvhf-converter-" and the 12 digits of temporary_name().
bool is_temporary_name(std::wstring_view name) {
    constexpr std::wstring_view prefix = L".tvhf-converter-";
    return name.size() == prefix.size() + 12 && name.starts_with(prefix) &&
           name.find_first_not_of(L"0123456789ABCDEF", prefix.size()) == name.npos;
}

// What a conversion ended between its file's creation and the mark leaves (FAT32, exFAT), or one
// cut off by a crash or power loss on any volume (a deletion on close lives in memory): removed by
// the next conversion into the folder. A file that a running conversion writes is open without
// sharing, so the open here fails on it and it is left alone.
void remove_leftovers(const fs::path &folder) {
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = win32_path(folder / L".tvhf-converter-*");
    const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if (!is_temporary_name(found.cFileName) ||
            (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            continue;
        file leftover = adopt(::CreateFileW(win32_path(folder / found.cFileName).c_str(),
                                            DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                            0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (leftover.is_open() && set_attributes(leftover.native(), FILE_ATTRIBUTE_NORMAL))
            mark_for_deletion(leftover.native(), true);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

} // namespace

result<temporary_file> temporary_file::create_beside(const fs::path &destination) {
    fs::path folder = destination.parent_path();
    if (folder.empty())
        folder = ".";
    remove_leftovers(folder);
    const auto forced = active ? active->forced : windows_faults::keeping::chosen;
    // In the destination's folder so that the final step stays on one volume. CREATE_NEW never
    // opens an existing file; a name already taken is just drawn again. Hidden and temporary
    // while it is written (the leading dot hides nothing on Windows); DELETE access for the
    // deletion and the rename through this handle; shared with nobody.
    //
    // Deleted when its handle closes, the process's death included, from its creation on. Where
    // the volume has hard links the commit links it to its final name and only the temporary
    // name goes at the close (in [MS-FSA] a deletion acts on the link the handle was opened by),
    // so nothing is ever cleared. Elsewhere the commit clears the
    // delete-on-close with FileDispositionInfoEx, which Windows before 10 1607, FAT32, exFAT and
    // Wine 8 decline; there the file is made anew and marked with FileDispositionInfo right
    // after its creation, and the commit lifts the mark (FileDispositionInformation in the
    // file-system algorithms of [MS-FSA] clears it with FALSE).
    //
    // Write-through: CreateFileW's "Caching Behavior" says that a write-through request makes
    // NTFS flush the metadata changes it causes, "such as a time stamp update or a rename
    // operation"; the link and the rename are requests on this handle.
    bool on_close = forced != windows_faults::keeping::clear_mark;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path name = temporary_name(folder);
        const std::wstring path = win32_path(name);
        const DWORD flags = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY |
                            FILE_FLAG_WRITE_THROUGH | (on_close ? FILE_FLAG_DELETE_ON_CLOSE : 0);
        // Reading is shared for the read-back's own handle without buffering (read_back.h); no
        // one else may write or delete it, so the sweep of leftovers leaves it alone.
        file handle = adopt(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                          FILE_SHARE_READ, nullptr, CREATE_NEW, flags, nullptr));
        if (!handle.is_open()) {
            if (::GetLastError() != ERROR_FILE_EXISTS)
                return fail<temporary_file>(operation::create_file_in, folder);
            continue;
        }
        std::optional<keeping> way;
        if (!on_close) {
            if (!mark_for_deletion(handle.native(), true)) {
                const DWORD error = ::GetLastError();
                handle = file();
                ::DeleteFileW(path.c_str());
                return fail<temporary_file>(operation::create_file_in, folder, error);
            }
            way = keeping::clear_mark;
        } else if (forced == windows_faults::keeping::link ||
                   (forced == windows_faults::keeping::chosen && has_hard_links(handle.native()))) {
            way = keeping::link;
        } else if (delete_on_close(handle.native(), true)) {
            // Setting what is set already tells whether the commit may clear it.
            way = keeping::clear_on_close;
        } else if (forced == windows_faults::keeping::clear_on_close) {
            return fail<temporary_file>(operation::create_file_in, folder);
        }
        if (way) {
            temporary_file made(std::move(handle), std::move(name));
            made.keeping_ = *way;
            return made;
        }
        // Gone with its handle; the next name is made the other way.
        on_close = false;
    }
    return fail<temporary_file>(operation::create_file_in, folder, ERROR_FILE_EXISTS);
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

bool temporary_file::keep(bool kept) const {
    if (keeping_ == keeping::link)
        return true;
    const HANDLE handle = handle_.native();
    const auto deleted = [&](bool value) {
        return keeping_ == keeping::clear_on_close ? delete_on_close(handle, value)
                                                   : mark_for_deletion(handle, value);
    };
    if (deleted(!kept))
        return true;
    if (kept)
        return false;
    // A read-only copy (of a read-only source) cannot be marked: the flag goes for the mark.
    const DWORD error = ::GetLastError();
    const DWORD attributes = attributes_of_handle(handle);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        ::SetLastError(error);
        return false;
    }
    return set_attributes(handle, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) && deleted(true) &&
           set_attributes(handle, attributes);
}

bool temporary_file::put_in_place(const std::wstring &target) {
    const HANDLE handle = handle_.native();
    // POSIX semantics replace a destination that another program holds open (if it shares
    // deletion), as a rename does on Linux; the read-only flag of an earlier copy does not stop
    // them. Windows before 10 1809 and the file systems without them take the older classes.
    if (keeping_ == keeping::link) {
        if (link_by_handle(handle, file_link_information_ex,
                           link_replace_if_exists | link_posix_semantics |
                               link_ignore_readonly_attribute,
                           target))
            return true;
        if (!declined(::GetLastError()))
            return false;
        return replacing_read_only(
            target, [&] { return link_by_handle(handle, FileLinkInformation, TRUE, target); });
    }
    if (rename_by_handle(handle, file_rename_info_ex,
                         rename_replace_if_exists | rename_posix_semantics |
                             rename_ignore_readonly_attribute,
                         target))
        return true;
    if (!declined(::GetLastError()))
        return false;
    return replacing_read_only(
        target, [&] { return rename_by_handle(handle, FileRenameInfo, TRUE, target); });
}

status temporary_file::commit(const fs::path &destination) {
    const HANDLE handle = handle_.native();
    // The data on disk while the deletion still covers a kill: the flush takes long. Then shown,
    // still deleted if this process ends before the step below.
    if (!::FlushFileBuffers(handle))
        return fail<std::monostate>(operation::sync, destination);
    const DWORD attributes = attributes_of_handle(handle);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        !set_attributes(handle,
                        attributes & ~DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY}))
        return fail<std::monostate>(operation::write, destination);

    // A link leaves the deletion armed on the temporary name. A rename needs it lifted first;
    // while a scanner holding the destination is waited out it stands again, so that a kill in
    // the wait leaves nothing.
    const std::wstring target = win32_path(destination);
    const bool placed = retrying(target, [&] {
        if (!keep(true))
            return false;
        if (put_in_place(target))
            return true;
        const DWORD error = ::GetLastError();
        if (keep(false))
            ::SetLastError(error);
        return false;
    });
    if (!placed)
        return fail<std::monostate>(operation::replace, destination);
    committed_ = true;

    // The request above went through on a write-through handle; this flush asks the device to
    // empty its own cache too. Neither is documented to make a rename durable on FAT32, exFAT or
    // a file server.
    const bool flushed = active && active->fail_flush_after_the_step
                             ? (::SetLastError(ERROR_WRITE_FAULT), false)
                             : ::FlushFileBuffers(handle) != 0;
    if (!flushed)
        return not_confirmed(
            {operation::sync, destination, reason::system, static_cast<int>(::GetLastError())});
    const file_ids ids = ids_of(handle);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle, &size))
        return not_confirmed({operation::read_attributes, destination, reason::system,
                              static_cast<int>(::GetLastError())});
    if (auto closed = handle_.close(destination); !closed)
        return not_confirmed(closed.error());
    return confirm_in_place(destination, ids, static_cast<std::uint64_t>(size.QuadPart));
}

} // namespace file_layer
