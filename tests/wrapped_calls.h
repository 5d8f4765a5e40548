#pragma once

// Linux only: the system's own functions behind the calls that tests link through wrappers
// (-Wl,--wrap=NAME), which a wrapper calls to let a call through.
#ifdef __linux__

#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>

extern "C" {
ssize_t __real_copy_file_range(int, off64_t *, int, off64_t *, size_t, unsigned);
ssize_t __real_sendfile(int, int, off_t *, size_t);
ssize_t __real_pread(int, void *, size_t, off_t);
ssize_t __real_pwrite(int, const void *, size_t, off_t);
int __real_fsync(int);
int __real_fdatasync(int);
int __real_fcntl(int, int, ...);
int __real_posix_fadvise(int, off_t, off_t, int);
int __real_fchmod(int, mode_t);
int __real_futimens(int, const timespec *);
int __real_close(int);
int __real_rename(const char *, const char *);
int __real_renameat(int, const char *, int, const char *);
int __real_ioctl(int, unsigned long, ...);
int __real_openat(int, const char *, int, ...);
int __real_linkat(int, const char *, int, const char *, int);
int __real_stat(const char *, struct stat *);
int __real_sigaction(int, const struct sigaction *, struct sigaction *);
pid_t __real_waitpid(pid_t, int *, int);
ssize_t __real_send(int, const void *, size_t, int);
}

#endif
