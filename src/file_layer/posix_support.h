#pragma once

// What the POSIX files of the file layer share: failures in one form, and the checked sync.

#include "file.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file_layer::posix {

namespace fs = std::filesystem;

template <class T> result<T> fail(operation what, const fs::path &name, int error = errno) {
    return result<T>::failure({what, name, reason::system, error});
}

inline std::array<timespec, 2> access_and_modification(const struct stat &st) {
#ifdef __APPLE__
    // macOS names the nanosecond times st_atimespec and st_mtimespec.
    return {st.st_atimespec, st.st_mtimespec};
#else
    return {st.st_atim, st.st_mtim};
#endif
}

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
