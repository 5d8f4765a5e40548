#pragma once

// The few file system operations the core needs that neither the standard library nor Qt does
// safely: opening without blocking on pipes, a kernel-side copy, a checked sync, same-file
// detection by identity and a rename that replaces the destination in one step.
// file_ops_posix.cpp implements them for Linux and macOS, file_ops_windows.cpp for Windows.

#include "signature.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <variant>

namespace signature::os {

using status = result<std::monostate>;

/// A path as UTF-8 text, for error descriptions; with backslashes on Windows.
std::string display(const std::filesystem::path &name);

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
};

struct source_file {
    file handle;
    source_attributes attributes;
};

/// Opens a file for reading without blocking, whatever it is (a pipe, a device, a folder).
result<file> open_for_reading(const std::filesystem::path &name);

/// Opens a regular file for reading with its attributes; anything else is refused at once
/// instead of blocking.
result<source_file> open_source(const std::filesystem::path &name);

/// A hidden name in `folder` for a temporary file, `.tvhf-converter-` and 12 random hex digits.
std::filesystem::path temporary_name(const std::filesystem::path &folder);

/// `opened` with its attributes, or why either failed; anything but a regular file is refused.
result<source_file> with_attributes(result<file> opened, const std::filesystem::path &name);

#ifdef _WIN32
/// As open_source, but other programs may go on writing or deleting the file meanwhile: enough
/// for a look at a few bytes.
result<source_file> open_source_shared(const std::filesystem::path &name);

/// `name` as the Win32 calls get it: absolute, with backslashes and the `\\?\` prefix
/// (`\\?\UNC\` for a share), so that it may pass MAX_PATH. Device names come out as `\\.\NUL`;
/// a path that has the prefix already is taken as it stands.
std::wstring win32_path(const std::filesystem::path &name);
#else
/// POSIX has no share modes: the same open as open_source.
inline result<source_file> open_source_shared(const std::filesystem::path &name) {
    return open_source(name);
}
#endif

/// What the open file `f` reports now, to tell whether it changed since it was opened.
result<source_attributes> attributes_of(const file &f, const std::filesystem::path &name);

/// Reads up to `buffer.size()` bytes at `offset`, fewer when the file ends first.
result<std::size_t> read_at(const file &f, std::uint64_t offset, std::span<std::uint8_t> buffer,
                            const std::filesystem::path &name);

/// True when `destination` (following links) is the very file `source` has open.
result<bool> is_same_file(const file &source, const std::filesystem::path &destination);

/// A file created next to its final name that disappears unless `commit` puts it in place, even
/// when the process is killed meanwhile.
class temporary_file {
public:
    /// Creates the file in the folder of `destination`; on POSIX, of the file that `destination`
    /// leads to when it is a symbolic link, so that the link stays and its target gets the copy.
    static result<temporary_file> create_beside(const std::filesystem::path &destination);
    temporary_file(temporary_file &&) noexcept = default;
    temporary_file &operator=(temporary_file &&) = delete;
    ~temporary_file();

    const file &handle() const { return handle_; }

    /// Syncs the file and puts it in place of `destination` in one step. A failure after that
    /// step says that the copy stands under the chosen name but may not be on disk yet.
    status commit(const std::filesystem::path &destination);

private:
    /// Set in a moved-from object, so that only one destructor removes the file.
    struct done_flag {
        bool value = false;
        done_flag() = default;
        done_flag(done_flag &&other) noexcept
            : value(std::exchange(other.value, true)) {}
        done_flag &operator=(bool set) {
            value = set;
            return *this;
        }
        explicit operator bool() const { return value; }
    };

    temporary_file() = default;
    temporary_file(file handle, std::filesystem::path path)
        : handle_(std::move(handle))
        , path_(std::move(path)) {}
    file handle_;
    /// Its name; empty while it has none (Linux's O_TMPFILE).
    std::filesystem::path path_;
#ifndef _WIN32
    /// The name it replaces: the destination, or where the destination's links lead.
    std::filesystem::path target_;
    /// Its folder, synced after the commit so that the new name survives a crash.
    file folder_;
    /// A child process that removes a named temporary file if this process dies before the
    /// commit: the end of `channel` without a word tells it to.
    struct guardian {
        int pid = 0;
        file channel;
        guardian() = default;
        guardian(guardian &&other) noexcept
            : pid(std::exchange(other.pid, 0))
            , channel(std::move(other.channel)) {}
        guardian &operator=(guardian &&) = delete;
        ~guardian();
        /// Starts the child; false, with errno set, when it cannot.
        bool start();
        /// Tells the child one thing: 'N', a name and '\0' before that file is created; 'K' when
        /// there is nothing for it to remove.
        bool tell(const std::string &message) const;
    };
    guardian guardian_;
#else
    /// How the commit keeps a file that the system deletes when this process ends.
    enum class keeping { clear_on_close, hard_link, clear_mark };
    keeping keeping_ = keeping::clear_mark;
#endif
    done_flag committed_;
};

/// Copies the whole content of `from` into `to` (both at offset 0) inside the kernel where it
/// can, without passing the data through this process.
status copy_contents(const file &from, const file &to, const std::filesystem::path &from_name,
                     const std::filesystem::path &to_name);

/// The same copy through a buffer in this process, for where the system cannot do it itself.
status copy_through_buffer(const file &from, const file &to, const std::filesystem::path &from_name,
                           const std::filesystem::path &to_name);

status write_at(const file &f, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                const std::filesystem::path &name);

/// Gives `f` the source's permission bits, its access time, and its modification time too when
/// `keep_mtime` (otherwise the time of the last write stays).
status apply_attributes(const file &f, const source_attributes &attributes, bool keep_mtime,
                        const std::filesystem::path &name);

} // namespace signature::os
