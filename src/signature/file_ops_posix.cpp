// Linux and macOS. Windows: file_ops_windows.cpp.

#include "file_ops.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#endif

namespace signature::os {
namespace {

namespace fs = std::filesystem;

// "cannot open '/images/a.bin': No such file or directory"
std::string describe(std::string_view what, const fs::path &name, int error) {
    return std::string(what) + " '" + display(name) + "': " + std::strerror(error);
}

template <class T> result<T> fail(std::string_view what, const fs::path &name, int error = errno) {
    return result<T>::failure(describe(what, name, error));
}

status ok() {
    return status(std::monostate{});
}

// fsync, not fdatasync: the permission bits and times must be durable as well.
int sync_to_disk(int fd) {
#ifdef __APPLE__
    // macOS's fsync only hands the data to the drive; F_FULLFSYNC also empties the drive's cache,
    // which Linux's fsync does by itself. File systems without it refuse it.
    if (::fcntl(fd, F_FULLFSYNC) == 0)
        return 0;
    if (errno != ENOTSUP && errno != EINVAL)
        return -1;
#endif
    return ::fsync(fd);
}

#ifdef __linux__
// Error codes with which the kernel declines a copy method rather than failing the copy.
bool method_unsupported(int error) {
    return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
}

// Repeats one kernel copy `step` until the end of the source. Empty when the kernel declines the
// method before anything was copied, so that the next method can start from the beginning.
template <class Step>
std::optional<status> kernel_copy(Step step, const off_t &copied, int to, const fs::path &to_name) {
    for (;;) {
        const ssize_t n = step();
        if (n > 0) {
            // Start writing the slice just copied while the next one is, so that the final fsync
            // has little left to wait for. Only a hint: a write error still shows in that fsync.
            ::sync_file_range(to, copied - n, n, SYNC_FILE_RANGE_WRITE);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return ok();
        if (copied != 0 || !method_unsupported(errno))
            return fail<std::monostate>("cannot copy to", to_name);
        return std::nullopt;
    }
}
#endif

} // namespace

file &file::operator=(file &&other) noexcept {
    if (this != &other) {
        if (handle_ >= 0)
            ::close(handle_);
        handle_ = std::exchange(other.handle_, invalid_handle);
    }
    return *this;
}

file::~file() {
    if (handle_ >= 0)
        ::close(handle_);
}

status file::close(const fs::path &name) {
    // Linux releases the descriptor even when close() fails, so it must not be retried.
    const int rc = ::close(std::exchange(handle_, invalid_handle));
    if (rc != 0 && errno != EINTR)
        return fail<std::monostate>("cannot close", name);
    return ok();
}

result<source_attributes> attributes_of(const file &f, const fs::path &name) {
    struct stat st {};
    if (::fstat(f.native(), &st) != 0)
        return fail<source_attributes>("cannot read the attributes of", name);
    if (!S_ISREG(st.st_mode))
        return result<source_attributes>::failure("cannot read '" + display(name) +
                                                  "': not a regular file");
#ifdef __APPLE__
    // macOS names the nanosecond times st_atimespec and st_mtimespec.
    const timespec &atime = st.st_atimespec, &mtime = st.st_mtimespec;
#else
    const timespec &atime = st.st_atim, &mtime = st.st_mtim;
#endif
    return source_attributes{static_cast<std::uint32_t>(st.st_mode & 07777),
                             atime.tv_sec,
                             atime.tv_nsec,
                             mtime.tv_sec,
                             mtime.tv_nsec,
                             static_cast<std::uint64_t>(st.st_size)};
}

result<file> open_for_reading(const fs::path &name) {
    // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer.
    file f(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!f.is_open())
        return fail<file>("cannot open", name);
    return f;
}

result<std::size_t> read_at(const file &f, std::uint64_t offset, std::span<std::uint8_t> buffer,
                            const fs::path &name) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::pread(f.native(), buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail<std::size_t>("cannot read", name);
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

result<bool> is_same_file(const file &source, const fs::path &destination) {
    struct stat src {};
    struct stat dst {};
    if (::fstat(source.native(), &src) != 0)
        return fail<bool>("cannot read the attributes of", destination);
    if (::stat(destination.c_str(), &dst) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        return fail<bool>("cannot read the attributes of", destination);
    }
    return src.st_dev == dst.st_dev && src.st_ino == dst.st_ino;
}

result<temporary_file> temporary_file::create_beside(const fs::path &destination) {
    fs::path folder = destination.parent_path();
    if (folder.empty())
        folder = ".";
    file folder_handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_handle.is_open())
        return fail<temporary_file>("cannot open the folder", folder);

    // Hidden, and in the destination's folder so that the final rename stays on one file system.
    std::string pattern = (folder / ".tvhf-converter-XXXXXX").string();
    file handle(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!handle.is_open())
        return fail<temporary_file>("cannot create a file in", folder);
    return temporary_file(std::move(handle), fs::path(pattern), std::move(folder_handle));
}

temporary_file::~temporary_file() {
    if (!committed_)
        ::unlink(path_.c_str());
}

status temporary_file::commit(const fs::path &destination) {
    if (sync_to_disk(handle_.native()) != 0)
        return fail<std::monostate>("cannot write", destination);
    if (auto closed = handle_.close(destination); !closed)
        return closed;
    if (::rename(path_.c_str(), destination.c_str()) != 0)
        return fail<std::monostate>("cannot replace", destination);
    committed_ = true;
    // Makes the new name itself survive a crash.
    if (sync_to_disk(folder_.native()) != 0)
        return fail<std::monostate>("cannot sync the folder of", destination);
    return ok();
}

status copy_contents(const file &from, const file &to, const fs::path &from_name,
                     const fs::path &to_name) {
#ifdef __linux__
    // A reflink shares the blocks on file systems that offer it (btrfs, XFS): no data moves.
    if (::ioctl(to.native(), FICLONE, from.native()) == 0)
        return ok();

    // Slices rather than one call, so that each can be handed to the disk as soon as it is copied.
    constexpr std::size_t chunk = std::size_t{32} << 20;
    off_t in = 0, out = 0;
    if (auto copied = kernel_copy(
            [&] { return ::copy_file_range(from.native(), &in, to.native(), &out, chunk, 0); }, in,
            to.native(), to_name))
        return *copied;
    if (auto copied =
            kernel_copy([&] { return ::sendfile(to.native(), from.native(), &in, chunk); }, in,
                        to.native(), to_name))
        return *copied;
#endif
    // macOS has no copy between two open descriptors that this could use (its sendfile writes
    // only to sockets), so it always copies through the buffer; on Linux that is the last resort.
    return copy_through_buffer(from, to, from_name, to_name);
}

status write_at(const file &f, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                const fs::path &name) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(f.native(), bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail<std::monostate>("cannot write", name);
        }
        done += static_cast<std::size_t>(n);
    }
    return ok();
}

status apply_attributes(const file &f, const source_attributes &attributes, bool keep_mtime,
                        const fs::path &name) {
    if (::fchmod(f.native(), static_cast<mode_t>(attributes.mode)) != 0)
        return fail<std::monostate>("cannot set the permissions of", name);
    timespec times[2]{};
    times[0].tv_sec = static_cast<time_t>(attributes.atime_sec);
    times[0].tv_nsec = static_cast<long>(attributes.atime_nsec);
    if (keep_mtime) {
        times[1].tv_sec = static_cast<time_t>(attributes.mtime_sec);
        times[1].tv_nsec = static_cast<long>(attributes.mtime_nsec);
    } else {
        times[1].tv_nsec = UTIME_OMIT;
    }
    if (::futimens(f.native(), times) != 0)
        return fail<std::monostate>("cannot set the times of", name);
    return ok();
}

} // namespace signature::os
