// Linux and macOS. Windows: file_windows.cpp.

#include "posix_support.h"

#include <optional>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/xattr.h>
#endif

namespace file_layer {

using namespace posix;

namespace {

// A copy that ended before the source's end, which no caller may take for the whole image.
status short_copy(const fs::path &from_name, off_t copied, off_t size) {
    return finding(operation::copy, from_name, reason::copy_ended_early,
                   static_cast<std::uint64_t>(copied), static_cast<std::uint64_t>(size));
}

#ifdef __linux__
// Error codes with which the kernel declines a copy method rather than failing the copy.
bool method_unsupported(int error) {
    return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
}

// Repeats one kernel copy `step` until `size` bytes are copied. Empty when the kernel declines
// the method before anything was copied, so that the next method can start from the beginning.
template <class Step>
std::optional<status> kernel_copy(Step step, const off_t &copied, off_t size, int to,
                                  const fs::path &from_name, const fs::path &to_name) {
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
        if (n == 0) {
            // Some virtual file systems answer copy_file_range with 0 before their end (kernels
            // 5.3 to 5.18): at the start that declines the method, later it is a short copy.
            if (copied >= size)
                return ok();
            if (copied == 0)
                return std::nullopt;
            return short_copy(from_name, copied, size);
        }
        if (copied != 0 || !method_unsupported(errno))
            return fail<std::monostate>(operation::copy_to, to_name);
        return std::nullopt;
    }
}
#endif

// How a file system answers a kind of metadata that it cannot store at all: FAT has no permission
// bits (FUSE's driver implements no chmod, the kernel's refuses modes it cannot hold), some FUSE
// drivers no times. Only the file this program has just created is asked, so EPERM means that too.
bool metadata_unsupported(int error) {
    return error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

// Whether the file has an access ACL beyond its permission bits: its group bits are then the
// ACL's mask, which may be what named users or groups get, not what the owning group gets.
bool has_extended_acl([[maybe_unused]] int fd) {
#ifdef __linux__
    return ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) > 0;
#else
    return false;
#endif
}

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
        return fail<std::monostate>(operation::close, name);
    return ok();
}

result<source_attributes> attributes_of(const file &f, const fs::path &name) {
    struct stat st {};
    if (::fstat(f.native(), &st) != 0)
        return fail<source_attributes>(operation::read_attributes, name);
    if (!S_ISREG(st.st_mode))
        return finding<source_attributes>(operation::read, name, reason::not_regular_file);
    const auto [atime, mtime] = access_and_modification(st);
    return source_attributes{static_cast<std::uint32_t>(st.st_mode & 07777),
                             atime.tv_sec,
                             atime.tv_nsec,
                             mtime.tv_sec,
                             mtime.tv_nsec,
                             static_cast<std::uint64_t>(st.st_size),
                             change_time(st).tv_sec,
                             change_time(st).tv_nsec,
                             static_cast<std::uint32_t>(st.st_gid),
                             has_extended_acl(f.native())};
}

result<file> open_for_reading(const fs::path &name) {
    // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer.
    file f(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!f.is_open())
        return fail<file>(operation::open, name);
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
            return fail<std::size_t>(operation::read, name);
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

status copy_contents(const file &from, const file &to, const fs::path &from_name,
                     const fs::path &to_name) {
    // Every method below takes an early end for the end, so each copy is measured against this.
    struct stat source {};
    if (::fstat(from.native(), &source) != 0)
        return fail<std::monostate>(operation::read_attributes, from_name);
    const off_t size = source.st_size;
#ifdef __linux__
    // A reflink shares the blocks on file systems that offer it (btrfs, XFS): no data moves.
    if (::ioctl(to.native(), FICLONE, from.native()) == 0)
        return ok();

    // Slices rather than one call, so that each can be handed to the disk as soon as it is copied.
    constexpr std::size_t chunk = std::size_t{32} << 20;
    off_t in = 0, out = 0;
    if (auto copied = kernel_copy(
            [&] { return ::copy_file_range(from.native(), &in, to.native(), &out, chunk, 0); }, in,
            size, to.native(), from_name, to_name))
        return *copied;
    if (auto copied =
            kernel_copy([&] { return ::sendfile(to.native(), from.native(), &in, chunk); }, in,
                        size, to.native(), from_name, to_name))
        return *copied;
#endif
    // macOS has no copy between two open descriptors that this could use (its sendfile writes
    // only to sockets), so it always copies through the buffer; on Linux that is the last resort.
    if (auto copied = copy_through_buffer(from, to, from_name, to_name); !copied)
        return copied;
    struct stat copy {};
    if (::fstat(to.native(), &copy) != 0)
        return fail<std::monostate>(operation::read_attributes, to_name);
    if (copy.st_size < size)
        return short_copy(from_name, copy.st_size, size);
    return ok();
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
            return fail<std::monostate>(operation::write, name);
        }
        done += static_cast<std::size_t>(n);
    }
    return ok();
}

status posix::give_permissions(const file &f, const source_attributes &attributes,
                               const fs::path &name) {
    // Never setuid, setgid or sticky: the copy belongs to whoever converts, not to the source's
    // owner, so a setuid image would run as the converting user (cp -p drops them likewise).
    auto mode = static_cast<mode_t>(attributes.mode & 0777);
    // Never more for a group or others than the source grants them. With an ACL the group bits
    // are its mask, which would give the owning group what only named users had: the copy is
    // its owner's alone. A copy that took its folder's group (setgid) gives that group nothing.
    struct stat copy {};
    if (::fstat(f.native(), &copy) != 0)
        return fail<std::monostate>(operation::read_attributes, name);
    if (attributes.extended_acl)
        mode &= 0700;
    else if (static_cast<std::uint32_t>(copy.st_gid) != attributes.group)
        mode &= 0707;
    // Where the bits cannot be stored, a read-only image still gives a read-only copy wherever the
    // file system has such a flag: FAT's kernel driver maps taking the write bits away onto it.
    if (::fchmod(f.native(), mode) != 0) {
        if (!metadata_unsupported(errno))
            return fail<std::monostate>(operation::set_permissions, name);
        struct stat st {};
        if ((mode & 0222) == 0 && ::fstat(f.native(), &st) == 0 &&
            ::fchmod(f.native(), st.st_mode & 0555) != 0 && !metadata_unsupported(errno))
            return fail<std::monostate>(operation::set_permissions, name);
    }
    return ok();
}

status apply_attributes(const file &f, const source_attributes &attributes, bool keep_mtime,
                        const fs::path &name) {
    timespec times[2]{};
    times[0].tv_sec = static_cast<time_t>(attributes.atime_sec);
    times[0].tv_nsec = static_cast<long>(attributes.atime_nsec);
    if (keep_mtime) {
        times[1].tv_sec = static_cast<time_t>(attributes.mtime_sec);
        times[1].tv_nsec = static_cast<long>(attributes.mtime_nsec);
    } else {
        // The copy's own time, given again rather than left with UTIME_OMIT: Debian 13's
        // exfat-fuse and fusefat do not honour UTIME_OMIT and store another time (1970 on exFAT,
        // 2098 on FAT).
        struct stat st {};
        if (::fstat(f.native(), &st) != 0)
            return fail<std::monostate>(operation::read_attributes, name);
        times[1] = st.st_mtim;
    }
    if (::futimens(f.native(), times) != 0 && !metadata_unsupported(errno))
        return fail<std::monostate>(operation::set_times, name);
    return ok();
}

} // namespace file_layer
