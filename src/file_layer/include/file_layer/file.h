#pragma once

// Open files and their bytes: a source opened without blocking on pipes, with the attributes a
// copy takes over from it, and read at an offset. The calls neither the standard library nor Qt
// make safely; file_posix.cpp serves Linux and macOS, file_windows.cpp Windows.

#include "file_layer/result.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

namespace file_layer {

#ifdef _WIN32
/// A Win32 HANDLE; this code keeps INVALID_HANDLE_VALUE out and uses null for "none".
using native_handle = void *;
inline constexpr native_handle invalid_handle = nullptr;
#else
/// A file descriptor.
using native_handle = int;
inline constexpr native_handle invalid_handle = -1;
#endif

/// An open file, closed when it goes out of scope.
class file {
public:
    file() = default;
    explicit file(native_handle handle)
        : handle_(handle) {}
    file(file &&other) noexcept
        : handle_(std::exchange(other.handle_, invalid_handle)) {}
    file &operator=(file &&other) noexcept;
    file(const file &) = delete;
    file &operator=(const file &) = delete;
    ~file();

    native_handle native() const { return handle_; }
    bool is_open() const { return handle_ != invalid_handle; }
    /// Closes now and reports what the system says, since some file systems report write errors
    /// only there.
    status close(const std::filesystem::path &name);

private:
    native_handle handle_ = invalid_handle;
};

/// What the copy takes over from its source, read before the source's content is.
struct source_attributes {
    /// Permission bits. Windows has only a read-only flag: 0444 when it is set, 0666 otherwise,
    /// as its C runtime's stat() reports it.
    std::uint32_t mode = 0;
    /// Seconds and nanoseconds since 1970-01-01 UTC.
    std::int64_t atime_sec = 0, atime_nsec = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0;
    /// Size in bytes.
    std::uint64_t size = 0;
    /// When the file's content or attributes last changed, which no program can set back (POSIX
    /// only; 0 on Windows).
    std::int64_t ctime_sec = 0, ctime_nsec = 0;
    /// The owning group, and whether an access ACL grants more than the permission bits show
    /// (POSIX only; 0 and false on Windows).
    std::uint32_t group = 0;
    bool extended_acl = false;
};

struct source_file {
    file handle;
    source_attributes attributes;
};

/// Opens a regular file for reading with its attributes; anything else is refused at once
/// instead of blocking.
result<source_file> open_source(const std::filesystem::path &name);

#ifdef _WIN32
/// As open_source, but other programs may go on writing or deleting the file meanwhile: enough
/// for a look at a few bytes.
result<source_file> open_source_shared(const std::filesystem::path &name);
#else
/// POSIX has no share modes: the same open as open_source.
inline result<source_file> open_source_shared(const std::filesystem::path &name) {
    return open_source(name);
}
#endif

/// Reads up to `buffer.size()` bytes at `offset`, fewer when the file ends first.
result<std::size_t> read_at(const file &f, std::uint64_t offset, std::span<std::uint8_t> buffer,
                            const std::filesystem::path &name);

} // namespace file_layer
