// Linux and macOS. Windows: file_ops_windows.cpp.

#include "file_ops.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

std::array<timespec, 2> access_and_modification(const struct stat &st) {
#ifdef __APPLE__
    // macOS names the nanosecond times st_atimespec and st_mtimespec.
    return {st.st_atimespec, st.st_mtimespec};
#else
    return {st.st_atim, st.st_mtim};
#endif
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
    const auto [atime, mtime] = access_and_modification(st);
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

namespace {

// The file that a chain of symbolic links ends at (which need not exist yet), or `name` itself
// when it is no link.
result<fs::path> final_target(const fs::path &name) {
    fs::path current = name;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT)
                return current;
            return fail<fs::path>("cannot read the attributes of", current);
        }
        if (!S_ISLNK(st.st_mode))
            return current;
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
        if (n < 0)
            return fail<fs::path>("cannot read the link", current);
        if (static_cast<std::size_t>(n) == link.size()) // it grew meanwhile: read it again
            continue;
        link.resize(static_cast<std::size_t>(n));
        const fs::path next(link);
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return fail<fs::path>("cannot follow the links of", name, ELOOP);
}

// The copy stands under the chosen name, so a failure now must not read as if nothing happened.
std::string not_confirmed(const fs::path &destination, const std::string &description) {
    return "the copy was written to '" + display(destination) +
           "', but the system did not confirm that it is on disk: " + description;
}

// How a file system answers a kind of metadata that it cannot store at all: FAT has no permission
// bits (FUSE's driver implements no chmod, the kernel's refuses modes it cannot hold), some FUSE
// drivers no times. Only the file this program has just created is asked, so EPERM means that too.
bool metadata_unsupported(int error) {
    return error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

#ifdef __linux__
// How a file system or an old kernel declines an unnamed file (FUSE drivers, NFS, FAT).
bool no_unnamed_files(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

// Gives the unnamed file open as `fd` the name `name`; fails with EEXIST when it is taken.
int link_unnamed(int fd, const fs::path &name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
}
#endif

// Calls `make` with fresh names in `folder` until one is not taken, and returns it; empty, with
// errno set, when `make` fails otherwise (it returns false with errno set).
template <class Make> std::optional<fs::path> first_free_name(const fs::path &folder, Make make) {
    for (int attempt = 0;; ++attempt) {
        fs::path name = temporary_name(folder);
        if (make(name))
            return name;
        if (errno != EEXIST || attempt == 100)
            return std::nullopt;
    }
}

// The guardian's side: it learns each name ('N', the name, '\0') before the file is created, so
// that no moment exists in which the file is there and unknown to it. 'K' means that the file is
// in place; the end of the channel without it, that the parent died or gave up. Only
// async-signal-safe calls here: the parent may have other threads.
[[noreturn]] void guard(int channel) {
    // An interrupt or hang-up sent to the whole process group must not stop it before its work.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, nullptr);
    ::sigaction(SIGHUP, &ignore, nullptr);
    ::sigaction(SIGTERM, &ignore, nullptr);
    char name[4096] = {};
    std::size_t length = 0;
    bool reading_name = false, named = false, kept = false;
    for (;;) {
        char bytes[512];
        const ssize_t n = ::read(channel, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (reading_name) {
                if (bytes[i] == '\0') {
                    name[length] = '\0';
                    reading_name = false;
                    named = true;
                } else if (length + 1 < sizeof name) {
                    name[length++] = bytes[i];
                }
            } else if (bytes[i] == 'N') {
                reading_name = true;
                named = false;
                length = 0;
            } else if (bytes[i] == 'K') {
                kept = true;
            }
        }
    }
    if (named && !kept)
        ::unlink(name);
    ::_exit(0);
}

// A connected pair of sockets that are not inherited by programs this one starts, and whose
// writer gets an error rather than SIGPIPE when the other end is gone.
bool channel_pair(int ends[2]) {
#ifdef __APPLE__
    // macOS has neither SOCK_CLOEXEC nor MSG_NOSIGNAL.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        return false;
    const int on = 1;
    for (int i = 0; i < 2; ++i)
        ::fcntl(ends[i], F_SETFD, FD_CLOEXEC);
    ::setsockopt(ends[1], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
    return true;
#else
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
#endif
}

} // namespace

temporary_file::guardian::~guardian() {
    if (pid <= 0)
        return;
    channel = file();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool temporary_file::guardian::start() {
    int ends[2];
    if (!channel_pair(ends))
        return false;
    file listening(ends[0]);
    channel = file(ends[1]);
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::close(ends[1]);
        guard(ends[0]);
    }
    pid = child;
    return true;
}

// It may be gone already: an error, not SIGPIPE.
bool temporary_file::guardian::tell(const std::string &message) const {
#ifdef __APPLE__
    constexpr int flags = 0;
#else
    constexpr int flags = MSG_NOSIGNAL;
#endif
    return ::send(channel.native(), message.data(), message.size(), flags) ==
           static_cast<ssize_t>(message.size());
}

result<temporary_file> temporary_file::create_beside(const fs::path &destination) {
    auto target = final_target(destination);
    if (!target)
        return result<temporary_file>::failure(target.error());
    fs::path folder = target.value().parent_path();
    if (folder.empty())
        folder = ".";
    file folder_handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_handle.is_open())
        return fail<temporary_file>("cannot open the folder", folder);

    // In the folder of the file it replaces, so that the final rename stays on one file system.
    temporary_file created;
    created.target_ = std::move(target.value());
#ifdef __linux__
    // Unnamed until the commit, so that nothing is left if the process dies before. Naming it then
    // goes through /proc, which a chroot may lack.
    if (::access("/proc/self/fd", X_OK) == 0) {
        created.handle_ =
            file(::openat(folder_handle.native(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!created.handle_.is_open() && !no_unnamed_files(errno))
            return fail<temporary_file>("cannot create a file in", folder);
    }
#endif
    if (!created.handle_.is_open()) {
        // A named file, hidden, and watched over by a child process that removes it if this one
        // dies first. The child starts before the file exists, and learns its name before it does.
        if (!created.guardian_.start())
            return fail<temporary_file>("cannot create a file in", folder);
        auto name = first_free_name(folder, [&](const fs::path &candidate) {
            if (!created.guardian_.tell('N' + candidate.native() + '\0'))
                return false;
            created.handle_ = file(::openat(folder_handle.native(), candidate.filename().c_str(),
                                            O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
            return created.handle_.is_open();
        });
        if (!name) {
            const int error = errno;
            // Nothing of ours to remove: the last name may be another file's.
            created.guardian_.tell("K");
            return fail<temporary_file>("cannot create a file in", folder, error);
        }
        created.path_ = std::move(*name);
    }
    created.folder_ = std::move(folder_handle);
    return created;
}

temporary_file::~temporary_file() {
    if (!committed_ && !path_.empty())
        ::unlink(path_.c_str());
}

status temporary_file::commit(const fs::path &destination) {
    if (sync_to_disk(handle_.native()) != 0)
        return fail<std::monostate>("cannot write", destination);
    std::optional<std::array<timespec, 2>> times;
    if (!path_.empty()) {
        // Some FUSE drivers (FAT's among them) stamp the time of the last write when they get to
        // the close, which they do after close() has returned: the times are given again below.
        struct stat st {};
        if (::fstat(handle_.native(), &st) != 0)
            return fail<std::monostate>("cannot read the attributes of", destination);
        times = access_and_modification(st);
        if (auto closed = handle_.close(destination); !closed)
            return closed;
        if (::rename(path_.c_str(), target_.c_str()) != 0)
            return fail<std::monostate>("cannot replace", destination);
        committed_ = true;
        guardian_.tell("K");
    }
#ifdef __linux__
    else {
        // A new name is linked straight in. An existing file is replaced by a rename, which a link
        // cannot do, from a name of its own that lives only for that moment.
        if (link_unnamed(handle_.native(), target_) != 0) {
            if (errno != EEXIST)
                return fail<std::monostate>("cannot create", destination);
            const auto named = first_free_name(target_.parent_path(), [&](const fs::path &name) {
                return link_unnamed(handle_.native(), name) == 0;
            });
            if (!named)
                return fail<std::monostate>("cannot create", destination);
            if (::rename(named->c_str(), target_.c_str()) != 0) {
                const int error = errno;
                ::unlink(named->c_str());
                return fail<std::monostate>("cannot replace", destination, error);
            }
        }
        committed_ = true;
        if (auto closed = handle_.close(destination); !closed)
            return status::failure(not_confirmed(destination, closed.error()));
    }
#endif
    // Makes the new name itself survive a crash.
    if (sync_to_disk(folder_.native()) != 0)
        return status::failure(
            not_confirmed(destination, describe("cannot sync the folder of", destination, errno)));
    // The driver has handled the close by the time the folder's sync returns. Only a second
    // chance: the times were set, with every error checked, on the open file.
    if (times)
        ::utimensat(AT_FDCWD, target_.c_str(), times->data(), 0);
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
    // Where the bits cannot be stored, a read-only image still gives a read-only copy wherever the
    // file system has such a flag: FAT's kernel driver maps taking the write bits away onto it.
    if (::fchmod(f.native(), static_cast<mode_t>(attributes.mode)) != 0) {
        if (!metadata_unsupported(errno))
            return fail<std::monostate>("cannot set the permissions of", name);
        struct stat st {};
        if ((attributes.mode & 0222) == 0 && ::fstat(f.native(), &st) == 0 &&
            ::fchmod(f.native(), st.st_mode & 07555) != 0 && !metadata_unsupported(errno))
            return fail<std::monostate>("cannot set the permissions of", name);
    }
    timespec times[2]{};
    times[0].tv_sec = static_cast<time_t>(attributes.atime_sec);
    times[0].tv_nsec = static_cast<long>(attributes.atime_nsec);
    if (keep_mtime) {
        times[1].tv_sec = static_cast<time_t>(attributes.mtime_sec);
        times[1].tv_nsec = static_cast<long>(attributes.mtime_nsec);
    } else {
        times[1].tv_nsec = UTIME_OMIT;
    }
    if (::futimens(f.native(), times) != 0 && !metadata_unsupported(errno))
        return fail<std::monostate>("cannot set the times of", name);
    return ok();
}

} // namespace signature::os
