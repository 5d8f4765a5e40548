// Windows. Linux and macOS: file_ops_posix.cpp.

#include "file_ops.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <algorithm>
#include <random>
#include <windows.h>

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

// "cannot open 'C:\images\a.bin': The system cannot find the file specified"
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

} // namespace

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
    // Others may read the image meanwhile but not change it. Opening a pipe or a folder this way
    // does not block (POSIX needs O_NONBLOCK for the pipe); a folder fails here.
    file f = adopt(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.is_open())
        return fail<file>("cannot open", name);
    return f;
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
    BY_HANDLE_FILE_INFORMATION src{}, dst{};
    if (!::GetFileInformationByHandle(source.native(), &src))
        return fail<bool>("cannot read the attributes of", destination);
    // Attribute access takes no part in sharing, so the source's own share mode cannot refuse
    // this. Links are followed, as stat() follows them; folders open only with backup semantics.
    file other = adopt(::CreateFileW(destination.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!other.is_open()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return false;
        return fail<bool>("cannot read the attributes of", destination, error);
    }
    if (!::GetFileInformationByHandle(other.native(), &dst))
        return fail<bool>("cannot read the attributes of", destination);
    // The volume serial and file index play the part of POSIX's device and inode.
    return src.dwVolumeSerialNumber == dst.dwVolumeSerialNumber &&
           src.nFileIndexHigh == dst.nFileIndexHigh && src.nFileIndexLow == dst.nFileIndexLow;
}

result<temporary_file> temporary_file::create_beside(const fs::path &destination) {
    fs::path folder = destination.parent_path();
    if (folder.empty())
        folder = ".";
    // In the destination's folder so that the final move stays on one volume. CREATE_NEW never
    // opens an existing file; a name already taken is just drawn again.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<std::uint8_t, 6> bytes{};
        for (auto &byte : bytes)
            byte = static_cast<std::uint8_t>(random());
        fs::path name = folder / (".tvhf-converter-" + to_hex(bytes));
        file handle = adopt(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (handle.is_open())
            return temporary_file(std::move(handle), std::move(name), file());
        if (::GetLastError() != ERROR_FILE_EXISTS)
            return fail<temporary_file>("cannot create a file in", folder);
    }
    return fail<temporary_file>("cannot create a file in", folder, ERROR_FILE_EXISTS);
}

temporary_file::~temporary_file() {
    if (committed_)
        return;
    // Windows deletes neither an open file (shared without delete access) nor a read-only one;
    // POSIX unlinks both.
    handle_ = file();
    ::SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(path_.c_str());
}

status temporary_file::commit(const fs::path &destination) {
    if (!::FlushFileBuffers(handle_.native()))
        return fail<std::monostate>("cannot write", destination);
    if (auto closed = handle_.close(destination); !closed)
        return closed;
    // Write-through returns once the new name is on disk: what the folder's fsync does on POSIX,
    // so there is no folder handle to sync here.
    if (!::MoveFileExW(path_.c_str(), destination.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail<std::monostate>("cannot replace", destination);
    committed_ = true;
    return ok();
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
        FILE_BASIC_INFO basic{};
        if (!::GetFileInformationByHandleEx(f.native(), FileBasicInfo, &basic, sizeof basic))
            return fail<std::monostate>("cannot read the attributes of", name);
        // Zero times leave them as they are; the times are set below.
        FILE_BASIC_INFO changed{};
        changed.FileAttributes =
            (basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_NORMAL}) | FILE_ATTRIBUTE_READONLY;
        if (!::SetFileInformationByHandle(f.native(), FileBasicInfo, &changed, sizeof changed))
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
