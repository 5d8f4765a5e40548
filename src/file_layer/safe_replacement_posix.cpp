// Linux and macOS. Windows: safe_replacement_windows.cpp.

#include "posix_support.h"
#include "safe_replacement.h"
#include "temporary_name.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <optional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace file_layer {

using namespace posix;

namespace {

#ifdef O_PATH
// Enough to name a folder in later calls, or to have the kernel follow a link, without the right
// to read what it opens.
constexpr int folder_reference = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int follow_only = O_PATH | O_CLOEXEC;
#else
constexpr int folder_reference = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int follow_only = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#endif
// What the folder of the copy needs: openat, linkat and renameat in it, and fsync.
constexpr int folder_to_write = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The target of the link `name` in `folder`; empty, with errno set (EINVAL when it is no link any
// more), when it cannot be read.
std::optional<std::string> link_text(const file &folder, const std::string &name) {
    for (std::size_t size = 256;; size *= 2) {
        std::string text(size, '\0');
        const ssize_t n = ::readlinkat(folder.native(), name.c_str(), text.data(), text.size());
        if (n < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
    }
}

struct place {
    file folder;
    std::string name;
    /// The file as the user's links spell it, for error messages only.
    fs::path shown;
    /// Whether something stands under `name`.
    bool exists = false;
};

// The folder that holds the file `destination` leads to, open, and that file's name in it (the
// file need not exist yet). A link that another user may have planted, on the way or at the
// name, is refused before it is followed (another_users_link). From here on the folder is named
// by what is held, never by a path that someone could change meanwhile.
result<place> resolve(const fs::path &destination) {
    fs::path folder_name = destination.parent_path();
    if (folder_name.empty())
        folder_name = ".";
    if (const auto link = another_users_link_on(folder_name))
        return finding<place>(operation::follow_link, *link, reason::another_users_link);
    place at{file(::open(folder_name.c_str(), folder_to_write)), destination.filename().native(),
             destination};
    fs::path &shown = at.shown;
    if (!at.folder.is_open()) {
        const int error = errno;
        // Planted meanwhile, and refused by the kernel's own guard.
        if (error == EACCES)
            if (const auto link = another_users_link_on(folder_name))
                return finding<place>(operation::follow_link, *link, reason::another_users_link);
        return fail<place>(operation::open_folder, folder_name, error);
    }
    bool writable_folder = true;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::fstatat(at.folder.native(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return fail<place>(operation::read_attributes, shown);
            st.st_mode = 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            // Only a regular file is replaced: a device node, FIFO or socket would become a plain
            // file in its place (root choosing a stick's device node), and a folder cannot.
            if (st.st_mode != 0 && !S_ISREG(st.st_mode))
                return finding<place>(operation::replace, shown, reason::not_regular_file);
            at.exists = st.st_mode != 0;
            if (!writable_folder) {
                at.folder = file(::openat(at.folder.native(), ".", folder_to_write));
                if (!at.folder.is_open())
                    return fail<place>(operation::open_folder, shown.parent_path());
            }
            return at;
        }
        if (another_users_link(st, folder_attributes(at.folder)))
            return finding<place>(operation::follow_link, shown, reason::another_users_link);
        // The kernel follows the link first, and answers as it would to any program; ENOENT only
        // says that where it leads is not there yet.
        if (file followed(::openat(at.folder.native(), at.name.c_str(), follow_only));
            !followed.is_open() && errno != ENOENT) {
            const int error = errno;
            if (error == EACCES && another_users_link(st, folder_attributes(at.folder)))
                return finding<place>(operation::follow_link, shown, reason::another_users_link);
            return fail<place>(operation::follow_link, shown, error);
        }
        const auto text = link_text(at.folder, at.name);
        if (!text) {
            if (errno == EINVAL) // replaced by a file meanwhile: look again
                continue;
            return fail<place>(operation::read_link, shown);
        }
        const fs::path next(*text);
        shown = next.is_absolute() ? next : shown.parent_path() / next;
        at.name = next.filename().native();
        if (at.name.empty() || at.name == "." || at.name == "..")
            return fail<place>(operation::replace, destination, EISDIR);
        // An absolute path ignores the folder it is opened from.
        file folder(::openat(at.folder.native(),
                             next.has_parent_path() ? next.parent_path().c_str() : ".",
                             folder_reference));
        if (!folder.is_open())
            return fail<place>(operation::open_folder, shown.parent_path());
        at.folder = std::move(folder);
        writable_folder = folder_reference == folder_to_write;
    }
    return fail<place>(operation::follow_links_of, destination, ELOOP);
}

#ifdef __linux__
// How a file system or an old kernel declines an unnamed file (FUSE drivers, NFS, FAT).
bool no_unnamed_files(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

// Gives the unnamed file open as `fd` the name `name` in `folder`; fails with EEXIST when it is
// taken.
int link_unnamed(int fd, const file &folder, const std::string &name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), folder.native(), name.c_str(), AT_SYMLINK_FOLLOW);
}
#endif

// Calls `make` with fresh names until one is not taken, and returns it; empty, with errno set,
// when `make` fails otherwise (it returns false with errno set).
template <class Make> std::optional<std::string> first_free_name(Make make) {
    for (int attempt = 0;; ++attempt) {
        std::string name = temporary_names::make();
        if (make(name))
            return name;
        if (errno != EEXIST || attempt == 100)
            return std::nullopt;
    }
}

// Closes every descriptor but the two the guardian needs: it must not keep the image, the copy
// or another program's pipe open while it waits.
void close_all_but(int one, int other) {
#ifdef __linux__
    unsigned from = 0;
    for (const int keep : {std::min(one, other), std::max(one, other)}) {
        const auto kept = static_cast<unsigned>(keep);
        if (kept > from)
            ::close_range(from, kept - 1, 0);
        from = kept + 1;
    }
    ::close_range(from, ~0U, 0);
#else
    (void)one;
    (void)other;
#endif
}

// The identity the guardian is told with a name: a file put under that name by anyone else is
// not one it may remove.
struct identity {
    std::uint64_t device = 0, inode = 0;
};

identity identity_of(const struct stat &st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool same(const identity &a, const identity &b) {
    return a.device == b.device && a.inode == b.inode;
}

// How long the guardian waits for another process's lock on its file (another conversion's sweep
// looking at it) before it leaves the file to a later sweep.
constexpr int guardian_tries = 200;
constexpr long guardian_pause_ns = 50'000'000;

// Removes `name` from `folder` if it is still the regular file `expected`, once no one holds its
// lock: `wait` waits a while for that, otherwise a locked file is left alone. The name is opened
// without following a link, for writing (NFS takes an exclusive lock only on such a descriptor),
// and looked at again just before it goes.
void remove_if_still(int folder, const char *name, const identity &expected, bool wait) {
    const int fd = ::openat(folder, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // The guardian's own file with bits that deny its owner (the source's): no lock to take,
        // the identity decides.
        struct stat now {};
        if (wait && errno == EACCES && ::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(now.st_mode) && same(identity_of(now), expected))
            ::unlinkat(folder, name, 0);
        return;
    }
    struct stat held {};
    struct stat now {};
    int locked;
    for (int tries = wait ? guardian_tries : 1;;) {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
        if (locked == 0 || (errno != EINTR && errno != EWOULDBLOCK) || --tries <= 0)
            break;
        if (errno == EWOULDBLOCK) {
            const timespec pause{0, guardian_pause_ns};
            ::nanosleep(&pause, nullptr);
        }
    }
    // A file system without locks (ENOLCK, EINVAL) leaves the identity to decide for the guardian.
    const bool free = locked == 0 || (wait && errno != EWOULDBLOCK && errno != EINTR);
    if (free && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        same(identity_of(held), expected) &&
        ::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same(identity_of(now), expected))
        ::unlinkat(folder, name, 0);
    // Not file's destructor: this also runs in the guardian, where only plain calls are safe.
    ::close(fd);
}

// The guardian leaves the program's control group for the root one where the system lets it (root
// on cgroup v2, or on systemd's hybrid layout): killing the program's cgroup (systemctl kill,
// systemd-oomd) must not take it along. Elsewhere it stays, and docs/file-safety.md says so.
void leave_the_programs_cgroup() {
#ifdef __linux__
    for (const char *procs :
         {"/sys/fs/cgroup/cgroup.procs", "/sys/fs/cgroup/unified/cgroup.procs"}) {
        const int fd = ::open(procs, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        const bool moved = ::write(fd, "0", 1) == 1;
        ::close(fd);
        if (moved)
            return;
    }
#endif
}

// The guardian's side: after each file is created it learns its name and identity ('N', the
// device and inode as two 64-bit numbers, the name, '\0'). 'K' means that the file is in place or
// gone; the end of the channel without it, that the parent died or gave up. Only
// async-signal-safe calls here: the parent may have other threads.
[[noreturn]] void guard(int channel, int folder) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, nullptr);
    ::sigaction(SIGHUP, &ignore, nullptr);
    ::sigaction(SIGTERM, &ignore, nullptr);
    close_all_but(channel, folder);
    char name[256] = {};
    std::size_t length = 0;
    unsigned char id_bytes[sizeof(identity)] = {};
    std::size_t id_length = 0;
    enum { idle, reading_id, reading_name } state = idle;
    bool named = false, kept = false;
    for (;;) {
        char bytes[512];
        const ssize_t n = ::read(channel, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (state == reading_id) {
                id_bytes[id_length++] = static_cast<unsigned char>(bytes[i]);
                if (id_length == sizeof id_bytes)
                    state = reading_name;
            } else if (state == reading_name) {
                if (bytes[i] == '\0') {
                    name[length] = '\0';
                    state = idle;
                    named = true;
                    kept = false;
                } else if (length + 1 < sizeof name) {
                    name[length++] = bytes[i];
                }
            } else if (bytes[i] == 'N') {
                state = reading_id;
                named = false;
                length = 0;
                id_length = 0;
            } else if (bytes[i] == 'K') {
                kept = true;
            }
        }
    }
    // By the folder, which may have been moved or renamed meanwhile; once the dying parent's lock
    // is gone.
    if (named && !kept) {
        identity expected;
        std::memcpy(&expected, id_bytes, sizeof expected);
        remove_if_still(folder, name, expected, true);
    }
    ::_exit(0);
}

// How long a temporary file must have stood unchanged before a sweep takes it for abandoned: a
// conversion locks its file only after creating it, and a sweep in between must not take it.
constexpr time_t abandoned_after_s = 60;

// What a conversion into this folder left when its guardian was killed with it (SIGKILL to every
// process of the program, a power cut): exactly the names this program makes, regular files of
// this user's with no other link, unchanged for a while, that no running conversion holds locked.
void sweep_leftovers(const file &folder) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        return;
    // A descriptor of its own for the listing: the folder's is used by name in every later call.
    DIR *listing = ::fdopendir(::dup(folder.native()));
    if (listing == nullptr)
        return;
    ::rewinddir(listing);
    while (const dirent *entry = ::readdir(listing)) {
        if (!temporary_names::recognised(entry->d_name))
            continue;
        struct stat st {};
        if (::fstatat(folder.native(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
            now.tv_sec - change_time(st).tv_sec >= abandoned_after_s)
            remove_if_still(folder.native(), entry->d_name, identity_of(st), false);
    }
    ::closedir(listing);
}

// Removes `name`, the fresh random name of a create that was reported as failed, if it was made all
// the same: an empty regular file of this user's with no other link. The sweep would spare it for a
// minute, as it spares every file that may still be about to be locked.
void remove_if_just_made(int folder, const std::string &name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid() && st.st_nlink == 1 && st.st_size == 0)
        remove_if_still(folder, name.c_str(), identity_of(st), false);
}

#ifdef __linux__
// Removes every temporary name in `folder` that leads to the unnamed file `f`: only this process
// can have made one.
void remove_temporary_names_of(const file &folder, const file &f) {
    struct stat ours {};
    DIR *listing = ::fstat(f.native(), &ours) == 0 ? ::fdopendir(::dup(folder.native())) : nullptr;
    if (listing == nullptr)
        return;
    ::rewinddir(listing);
    while (const dirent *entry = ::readdir(listing)) {
        struct stat st {};
        if (temporary_names::recognised(entry->d_name) &&
            ::fstatat(folder.native(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            same(identity_of(st), identity_of(ours)))
            ::unlinkat(folder.native(), entry->d_name, 0);
    }
    ::closedir(listing);
}
#endif

// Takes a shared lock on the temporary file: other conversions' sweeps leave it alone while any
// descriptor of this process holds one. A file system without locks leaves only the guardian.
void hold(const file &f) {
    while (::flock(f.native(), LOCK_SH) != 0 && errno == EINTR) {
    }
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

bool temporary_file::guardian::start(const file &folder) {
    int ends[2];
    if (!channel_pair(ends))
        return false;
    file listening(ends[0]);
    channel = file(ends[1]);
    // The guardian is a grandchild, orphaned at once and reaped by the system: this process waits
    // only for the child in between, which does nothing but fork, so that a guardian stopped or
    // slow cannot hold up the window.
    const pid_t middle = ::fork();
    if (middle < 0) {
        channel = file();
        return false;
    }
    if (middle == 0) {
        // A session of its own, which the guardian is in from its first instruction: what a
        // terminal or a signal to the program's process group (Ctrl+C, Ctrl+\, kill -9 -PGID)
        // ends must not end it before its work.
        ::setsid();
        // Done here, before the guardian exists, so that it is done by the time this process has
        // ended: the program waits for that before it creates the file.
        leave_the_programs_cgroup();
#ifdef __linux__
        // A name of its own, so that pkill and killall aimed at the program leave it running.
        ::prctl(PR_SET_NAME, "tvhf-guardian", 0, 0, 0);
#endif
        const pid_t child = ::fork();
        if (child == 0)
            guard(ends[0], folder.native());
        ::_exit(child < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0) {
        // ECHILD: SIGCHLD is ignored and the system reaped it; a guardian that never started
        // shows as the first message that cannot be sent.
        if (errno != EINTR)
            return true;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        channel = file();
        errno = EAGAIN;
        return false;
    }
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

bool temporary_file::guardian::tell_created(const std::string &name, const file &created) const {
    struct stat st {};
    if (::fstat(created.native(), &st) != 0)
        return false;
    const identity id = identity_of(st);
    std::string message = "N";
    message.append(reinterpret_cast<const char *>(&id), sizeof id);
    message += name;
    message += '\0';
    return tell(message);
}

result<temporary_file> temporary_file::create_beside(const fs::path &destination) {
    auto target = resolve(destination);
    if (!target)
        return result<temporary_file>::failure(target.error());
    // In the folder of the file it replaces, so that the final rename stays on one file system.
    temporary_file created;
    created.folder_ = std::move(target.value().folder);
    created.name_ = std::move(target.value().name);
    created.destination_existed_ = target.value().exists;
    const int folder = created.folder_.native();
    fs::path folder_shown = target.value().shown.parent_path();
    if (folder_shown.empty())
        folder_shown = ".";
    sweep_leftovers(created.folder_);
#ifdef __linux__
    // Unnamed until the commit, so that nothing is left if the process dies before. Naming it then
    // goes through /proc, which a chroot may lack.
    if (::access("/proc/self/fd", X_OK) == 0) {
        created.handle_ = file(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!created.handle_.is_open() && !no_unnamed_files(errno))
            return fail<temporary_file>(operation::create_file_in, folder_shown);
    }
#endif
    if (!created.handle_.is_open()) {
        // A named file, hidden, and watched over by a child process that removes it if this one
        // dies first. The child learns its name and identity once the file is there, and locked:
        // if this process dies in between, the next conversion into the folder sweeps it.
        if (!created.guardian_.start(created.folder_))
            return fail<temporary_file>(operation::create_file_in, folder_shown);
        std::string tried;
        auto name = first_free_name([&](const std::string &candidate) {
            tried = candidate;
            created.handle_ = file(
                ::openat(folder, candidate.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
            return created.handle_.is_open();
        });
        if (!name) {
            // A create reported as failed may have made the file all the same (a server whose
            // answer was lost). Not for EEXIST: then the name was another's before the call.
            const int error = errno;
            if (error != EEXIST)
                remove_if_just_made(folder, tried);
            return fail<temporary_file>(operation::create_file_in, folder_shown, error);
        }
        created.path_ = std::move(*name);
        hold(created.handle_);
        if (!created.guardian_.tell_created(created.path_, created.handle_)) {
            const int error = errno;
            ::unlinkat(folder, created.path_.c_str(), 0);
            created.path_.clear();
            return fail<temporary_file>(operation::create_file_in, folder_shown, error);
        }
        // Opened a second time now, while only its owner's bits are set and it can read it: the
        // source's bits, given before the commit, may deny that (an image its owner cannot read,
        // converted by someone who can). The commit closes the first descriptor before its
        // rename and keeps this one, locked.
        created.held_ = file(
            ::openat(folder, created.path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        struct stat again {};
        if (!created.held_.is_open() || ::fstat(created.handle_.native(), &st) != 0 ||
            ::fstat(created.held_.native(), &again) != 0 ||
            !same(identity_of(again), identity_of(st)))
            return fail<temporary_file>(operation::create_file_in, folder_shown);
        hold(created.held_);
    } else {
        hold(created.handle_);
    }
    return created;
}

temporary_file::~temporary_file() {
    if (committed_ || path_.empty())
        return;
    if (::unlinkat(folder_.native(), path_.c_str(), 0) == 0)
        guardian_.tell("K");
}

status temporary_file::take_attributes(const source_attributes &attributes, bool keep_mtime,
                                       const fs::path &name) {
    permissions_ = attributes;
    return apply_attributes(handle_, attributes, keep_mtime, name);
}

result<file_identity_and_size> temporary_file::put_in_place(const fs::path &destination) {
    if (sync_to_disk(handle_.native()) != 0)
        return failure<file_identity_and_size>(
            fail<std::monostate>(operation::sync, destination).error());
    // What the file is, read from its own handle while it is open; a rename keeps the inode.
    auto placed = identity_and_size_of(handle_, destination);
    if (!placed)
        return failure<file_identity_and_size>(placed.error());
#ifdef __linux__
    const auto committed = path_.empty() ? commit_unnamed(destination) : commit_named(destination);
#else
    const auto committed = commit_named(destination);
#endif
    if (!committed)
        return failure<file_identity_and_size>(committed.error());
    return placed;
}

// Why the rename or link onto the chosen name failed, with errno set by it. A call reported as
// failed may have done its work all the same (a server that lost its answer): where the name now
// leads to the copy (`copy`, open), the copy is there. In a shared sticky folder, another user's
// link put there since the conversion started cannot be replaced (EPERM).
status temporary_file::rename_failed(const fs::path &destination, const file &copy) {
    const int error = errno;
    struct stat ours {};
    struct stat there {};
    if (::fstat(copy.native(), &ours) == 0 &&
        ::fstatat(folder_.native(), name_.c_str(), &there, 0) == 0 &&
        same(identity_of(ours), identity_of(there))) {
        committed_ = true;
        return not_confirmed(system_failure(operation::replace, destination, error));
    }
    if (error == EPERM && another_users_link_at(folder_.native(), name_.c_str()))
        return finding(operation::follow_link, destination, reason::another_users_link);
    return fail<std::monostate>(operation::replace, destination, error);
}

// A link that another user may have put under the chosen name since the conversion began is not
// replaced: in a folder that is not sticky the rename would do it without a word.
status temporary_file::no_link_planted(const fs::path &destination) const {
    if (another_users_link_at(folder_.native(), name_.c_str()))
        return finding(operation::follow_link, destination, reason::another_users_link);
    return ok();
}

// The source's bits, given once the copy stands under its name (until then it is its owner's
// alone, so that no one else can open it, read it or hold its lock), and synced, as a change of
// the file's own that the folder's sync does not carry.
status temporary_file::permissions_once_in_place(const file &copy, const fs::path &destination) {
    if (!permissions_)
        return ok();
    if (auto given = give_permissions(copy, *permissions_, destination); !given)
        return not_confirmed(given.error());
    if (sync_to_disk(copy.native()) != 0)
        return not_confirmed(system_failure(operation::sync, destination));
    return ok();
}

status temporary_file::commit_named(const fs::path &destination) {
    const int folder = folder_.native();
    // Some FUSE drivers (FAT's among them) stamp the time of the last write when they get to the
    // close, which they do after close() has returned: the times are given again at the end,
    // through the second descriptor, which also keeps the file locked once the first is closed.
    struct stat st {};
    if (::fstat(handle_.native(), &st) != 0)
        return fail<std::monostate>(operation::read_attributes, destination);
    const auto times = access_and_modification(st);
    if (auto closed = handle_.close(destination); !closed)
        return closed;
    if (auto planted = no_link_planted(destination); !planted)
        return planted;
    if (::renameat(folder, path_.c_str(), folder, name_.c_str()) != 0)
        return rename_failed(destination, held_);
    committed_ = true;
    guardian_.tell("K");
    if (auto given = permissions_once_in_place(held_, destination); !given)
        return given;
    // Makes the new name itself survive a crash.
    if (sync_to_disk(folder) != 0)
        return not_confirmed(system_failure(operation::sync_folder, destination));
    // The driver has handled the close by the time the folder's sync returns. Only a second
    // chance: the times were set, with every error checked, on the open file.
    ::futimens(held_.native(), times.data());
    return ok();
}

#ifdef __linux__
status temporary_file::commit_unnamed(const fs::path &destination) {
    const int folder = folder_.native();
    // A new name is linked straight in. An existing file is replaced by a rename, which a link
    // cannot do, from a name of its own that lives only for that moment, and is watched over for
    // that moment as a named file is for its whole life.
    if (link_unnamed(handle_.native(), folder_, name_) != 0) {
        if (const int error = errno; error != EEXIST) {
            auto failed = rename_failed(destination, handle_);
            if (failed.error().state == destination_state::as_before)
                return fail<std::monostate>(operation::create, destination, error);
            return failed;
        }
        if (!guardian_.start(folder_))
            return fail<std::monostate>(operation::create, destination);
        const auto named = first_free_name([&](const std::string &name) {
            return link_unnamed(handle_.native(), folder_, name) == 0;
        });
        if (!named) {
            // A link reported as failed may have been made all the same.
            const int error = errno;
            remove_temporary_names_of(folder_, handle_);
            return fail<std::monostate>(operation::create, destination, error);
        }
        if (!guardian_.tell_created(*named, handle_)) {
            const int error = errno;
            ::unlinkat(folder, named->c_str(), 0);
            return fail<std::monostate>(operation::create, destination, error);
        }
        auto planted = no_link_planted(destination);
        if (!planted || ::renameat(folder, named->c_str(), folder, name_.c_str()) != 0) {
            auto failed = planted ? rename_failed(destination, handle_) : planted;
            if (::unlinkat(folder, named->c_str(), 0) == 0)
                guardian_.tell("K");
            return failed;
        }
        guardian_.tell("K");
    }
    committed_ = true;
    if (auto given = permissions_once_in_place(handle_, destination); !given)
        return given;
    if (auto closed = handle_.close(destination); !closed)
        return not_confirmed(closed.error());
    // Makes the new name itself survive a crash.
    if (sync_to_disk(folder) != 0)
        return not_confirmed(system_failure(operation::sync_folder, destination));
    return ok();
}
#endif

} // namespace file_layer
