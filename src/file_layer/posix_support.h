#pragma once

// What the POSIX files of the file layer share: failures in one form, and the checked sync.

#include "file_operations.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace file_layer::posix {

namespace fs = std::filesystem;

// What failed, with the system's code.
inline error system_failure(operation what, const fs::path &name, int code = errno) {
    return {what, name, reason::system, system_code(code)};
}

template <class T> result<T> fail(operation what, const fs::path &name, int code = errno) {
    return system_failure(what, name, code);
}

inline std::array<timespec, 2> access_and_modification(const struct stat &st) {
#ifdef __APPLE__
    // macOS names the nanosecond times st_atimespec and st_mtimespec.
    return {st.st_atimespec, st.st_mtimespec};
#else
    return {st.st_atim, st.st_mtim};
#endif
}

inline timespec change_time(const struct stat &st) {
#ifdef __APPLE__
    return st.st_ctimespec;
#else
    return st.st_ctim;
#endif
}

// Whether someone other than this user (and root) can put names into `dir`: its group or everyone
// may write there (a shared project folder, /tmp), or it is another user's.
inline bool writable_by_others(const struct stat &dir) {
    return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
           (dir.st_uid != ::geteuid() && dir.st_uid != 0);
}

// Whether `link` is one that someone else may have put into `dir` to make this program write
// where they choose: a link there that neither this user nor root owns. Such a link is neither
// followed nor replaced, whatever the kernel's own guard (fs.protected_symlinks, which is off by
// the kernel's default and covers only sticky world-writable folders) says.
inline bool another_users_link(const struct stat &link, const struct stat &dir) {
    return S_ISLNK(link.st_mode) && writable_by_others(dir) && link.st_uid != ::geteuid() &&
           link.st_uid != 0;
}

// The attributes of the open folder `folder`; all zero when they cannot be read.
inline struct stat folder_attributes(const file &folder) {
    struct stat dir {};
    if (::fstat(folder.native(), &dir) != 0)
        dir = {};
    return dir;
}

// Whether `name` in the open folder `folder` is such a link.
inline bool another_users_link_at(int folder, const char *name) {
    struct stat link {};
    struct stat dir {};
    return ::fstatat(folder, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(folder, &dir) == 0 &&
           another_users_link(link, dir);
}

// The first component of `path` that is such a link, if any: why a look at `path` was refused.
inline std::optional<fs::path> another_users_link_on(const fs::path &path) {
    fs::path at = path.root_path();
    for (const fs::path &part : path.relative_path()) {
        const fs::path folder = at.empty() ? fs::path(".") : at;
        at /= part;
        struct stat link {};
        struct stat dir {};
        if (::lstat(at.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
            ::fstatat(AT_FDCWD, folder.c_str(), &dir, 0) == 0 && another_users_link(link, dir))
            return at;
    }
    return std::nullopt;
}

// Gives `f` the source's permission bits, as far as its file system can hold them, but never
// more for a group or others than the source grants them (see apply_attributes in file.h).
status give_permissions(const file &f, const source_attributes &attributes, const fs::path &name);

// fsync, not fdatasync: the permission bits and times must be durable as well.
inline int sync_to_disk(int fd) {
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

} // namespace file_layer::posix
