// Windows. Linux and macOS: file_ops_posix.cpp.
//
// Written for NTFS on Windows 10 and 11, where Wine is kinder: every path reaches the system in
// its long form, the temporary file is renamed through its own handle, and what virus scanners
// and indexers do to a fresh file is waited out.

#include "file_ops.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>
#include <windows.h>
#include <winternl.h>

namespace signature::os {
namespace {

namespace fs = std::filesystem;

std::string utf8(std::wstring_view text) {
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
std::string system_message(DWORD error) {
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

status ok() {
    return status(std::monostate{});
}

file adopt(HANDLE handle) {
    return file(handle == INVALID_HANDLE_VALUE ? invalid_handle : handle);
}

// ReadFile and WriteFile take a 32-bit length.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

// FILETIME counts 100 ns ticks since 1601-01-01; source_attributes counts from 1970.
constexpr std::int64_t ticks_per_second = 10'000'000;
constexpr std::int64_t ticks_before_1970 = 116'444'736'000'000'000;

void from_filetime(FILETIME time, std::int64_t &sec, std::int64_t &nsec) {
    const std::int64_t ticks =
        static_cast<std::int64_t>(std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime) -
        ticks_before_1970;
    sec = ticks / ticks_per_second;
    std::int64_t rest = ticks % ticks_per_second;
    if (rest < 0) {
        sec -= 1;
        rest += ticks_per_second;
    }
    nsec = rest * 100;
}

FILETIME to_filetime(std::int64_t sec, std::int64_t nsec) {
    const auto ticks =
        static_cast<std::uint64_t>(sec * ticks_per_second + nsec / 100 + ticks_before_1970);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

bool is_folder(const std::wstring &path) {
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

result<file> open_with_sharing(const fs::path &name, DWORD sharing) {
    const std::wstring path = win32_path(name);
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Opening a pipe or a folder this way does not block (POSIX needs O_NONBLOCK for the pipe);
    // a folder fails here.
    const bool opened = retrying(path, [&] {
        handle = ::CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        return handle != INVALID_HANDLE_VALUE;
    });
    if (!opened)
        return fail<file>("cannot open", name);
    return adopt(handle);
}

// Attributes of 0 in FILE_BASIC_INFO mean "leave them as they are"; zero times likewise.
bool set_attributes(HANDLE handle, DWORD attributes) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
}

DWORD attributes_of_handle(HANDLE handle) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return INVALID_FILE_ATTRIBUTES;
    return basic.FileAttributes;
}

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

struct file_identity {
    std::uint64_t volume = 0;
    std::array<std::uint8_t, 16> id{};
    friend bool operator==(const file_identity &, const file_identity &) = default;
};

// The volume serial and 128-bit id play the part of POSIX's device and inode: ReFS (a Dev Drive)
// has ids that do not fit the 64-bit index. Empty where the file system offers no FileIdInfo.
std::optional<file_identity> identity_128(HANDLE handle) {
    FILE_ID_INFO info{};
    if (!::GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info))
        return std::nullopt;
    file_identity identity;
    identity.volume = info.VolumeSerialNumber;
    std::memcpy(identity.id.data(), &info.FileId, identity.id.size());
    return identity;
}

std::optional<file_identity> identity_64(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info))
        return std::nullopt;
    file_identity identity;
    identity.volume = info.dwVolumeSerialNumber;
    const std::uint64_t index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    std::memcpy(identity.id.data(), &index, sizeof index);
    return identity;
}

} // namespace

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

file &file::operator=(file &&other) noexcept {
    if (this != &other) {
        if (is_open())
            ::CloseHandle(handle_);
        handle_ = std::exchange(other.handle_, invalid_handle);
    }
    return *this;
}

file::~file() {
    if (is_open())
        ::CloseHandle(handle_);
}

status file::close(const fs::path &name) {
    if (!::CloseHandle(std::exchange(handle_, invalid_handle)))
        return fail<std::monostate>("cannot close", name);
    return ok();
}

result<source_attributes> attributes_of(const file &f, const fs::path &name) {
    const auto not_a_file = [&name] {
        return result<source_attributes>::failure("cannot read '" + display(name) +
                                                  "': not a regular file");
    };
    // The times first: Wine's GetFileType() reads the file, which moves its access time.
    BY_HANDLE_FILE_INFORMATION info{};
    const bool have_info = ::GetFileInformationByHandle(f.native(), &info);
    const DWORD error = ::GetLastError();
    // Devices such as NUL have no file information at all.
    if (::GetFileType(f.native()) != FILE_TYPE_DISK ||
        (have_info && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0))
        return not_a_file();
    if (!have_info)
        return fail<source_attributes>("cannot read the attributes of", name, error);
    source_attributes attributes;
    attributes.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    from_filetime(info.ftLastAccessTime, attributes.atime_sec, attributes.atime_nsec);
    from_filetime(info.ftLastWriteTime, attributes.mtime_sec, attributes.mtime_nsec);
    attributes.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    return attributes;
}

result<file> open_for_reading(const fs::path &name) {
    // Others may read the image meanwhile but not change it.
    return open_with_sharing(name, FILE_SHARE_READ);
}

result<source_file> open_source_shared(const fs::path &name) {
    // Eight bytes are read and nothing is written: whoever else has the image open, for writing
    // or deleting, may go on.
    return with_attributes(
        open_with_sharing(name, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE), name);
}

result<std::size_t> read_at(const file &f, std::uint64_t offset, std::span<std::uint8_t> buffer,
                            const fs::path &name) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        OVERLAPPED at = at_offset(offset + done);
        const auto wanted = static_cast<DWORD>(std::min(buffer.size() - done, max_transfer));
        DWORD got = 0;
        if (!::ReadFile(f.native(), buffer.data() + done, wanted, &got, &at)) {
            // A read that starts at or past the end reports this rather than 0 bytes.
            if (::GetLastError() == ERROR_HANDLE_EOF)
                break;
            return fail<std::size_t>("cannot read", name);
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

result<bool> is_same_file(const file &source, const fs::path &destination) {
    // Attribute access takes no part in sharing, so the source's own share mode cannot refuse
    // this. Links are followed, as stat() follows them; folders open only with backup semantics.
    file other = adopt(::CreateFileW(win32_path(destination).c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!other.is_open()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return false;
        return fail<bool>("cannot read the attributes of", destination, error);
    }
    auto src = identity_128(source.native());
    auto dst = identity_128(other.native());
    if (!src || !dst) {
        src = identity_64(source.native());
        dst = identity_64(other.native());
    }
    if (!src || !dst)
        return fail<bool>("cannot read the attributes of", destination);
    return *src == *dst;
}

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
        file handle = adopt(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                          nullptr, CREATE_NEW, flags, nullptr));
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

status copy_contents(const file &from, const file &to, const fs::path &from_name,
                     const fs::path &to_name) {
    // CopyFileExW copies by name and cannot fill a file that is already open, as the temporary
    // file is; Linux copies between the two descriptors in the kernel.
    return copy_through_buffer(from, to, from_name, to_name);
}

status write_at(const file &f, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                const fs::path &name) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED at = at_offset(offset + done);
        const auto wanted = static_cast<DWORD>(std::min(bytes.size() - done, max_transfer));
        DWORD written = 0;
        if (!::WriteFile(f.native(), bytes.data() + done, wanted, &written, &at))
            return fail<std::monostate>("cannot write", name);
        if (written == 0)
            return fail<std::monostate>("cannot write", name, ERROR_WRITE_FAULT);
        done += written;
    }
    return ok();
}

status apply_attributes(const file &f, const source_attributes &attributes, bool keep_mtime,
                        const fs::path &name) {
    // Only the read-only flag stands for POSIX's permission bits. The open handle keeps its write
    // access after the flag is set.
    if ((attributes.mode & 0222) == 0) {
        const DWORD current = attributes_of_handle(f.native());
        if (current == INVALID_FILE_ATTRIBUTES)
            return fail<std::monostate>("cannot read the attributes of", name);
        if (!set_attributes(f.native(),
                            (current & ~DWORD{FILE_ATTRIBUTE_NORMAL}) | FILE_ATTRIBUTE_READONLY))
            return fail<std::monostate>("cannot set the permissions of", name);
    }
    const FILETIME atime = to_filetime(attributes.atime_sec, attributes.atime_nsec);
    const FILETIME mtime = to_filetime(attributes.mtime_sec, attributes.mtime_nsec);
    // A null time is left as it is: the time of the last write when the copy was changed.
    if (!::SetFileTime(f.native(), nullptr, &atime, keep_mtime ? &mtime : nullptr))
        return fail<std::monostate>("cannot set the times of", name);
    return ok();
}

} // namespace signature::os
