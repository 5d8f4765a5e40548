// Linux and macOS. Windows: safe_replacement_windows.cpp.

#include "posix_support.h"
#include "safe_replacement.h"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <sys/socket.h>
#include <sys/wait.h>

namespace file_layer {

using namespace posix;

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

} // namespace file_layer
