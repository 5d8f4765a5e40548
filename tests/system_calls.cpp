// The wrappers behind system_calls.h. Each one asks inject() what to do with its call.

#include "system_calls.h"

#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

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
int __real_fstatfs(int, struct statfs *);
int __real_statx(int, const char *, int, unsigned, struct statx *);
int __real_open(const char *, int, ...);
int __real_access(const char *, int);
DIR *__real_opendir(const char *);
int __real_clock_gettime(clockid_t, timespec *);
int __real_io_uring_queue_init(unsigned, io_uring *, unsigned);
int __real_io_uring_submit(io_uring *);
ssize_t __wrap_pread(int, void *, size_t, off_t);
}

namespace system_calls {

std::vector<fault> armed;
std::function<void(pid_t, int)> before_waitpid;
std::optional<file_system_answer> file_system;
std::string sysfs;
long clock_ahead = 0;
std::function<void(int, const void *, std::size_t)> before_pread;
std::string opening;
bool no_unnamed_files = false;

namespace {

pid_t recording_process = 0;
std::vector<std::string> recorded;
// What runs once the call now running has returned, from a fault that fired.
std::function<void()> after_the_call;
// The index that the read now running must invert, from a fault that fired.
long inverting = -1;

// A name in the case's own sysfs in place of the system's.
std::string in_sysfs(const char *name) {
    if (sysfs.empty() || !std::string_view(name).starts_with("/sys/dev/block/"))
        return name;
    return sysfs + name;
}

// What the call of a fault that fired does.
enum class outcome { through, fails, ends, done_then_fails };
// The error that a call done and then reported as failed gives.
int late_error = 0;

bool counts(const std::string &armed_call, const char *call) {
    const std::string_view name(call);
    return armed_call == name ||
           (armed_call == "copy" && (name == "copy_file_range" || name == "sendfile"));
}

// Each fault counts every call of its kind, so that two faults on one call take its nth and mth.
outcome inject(const char *call) {
    if (recording_process != 0 && recording_process == ::getpid())
        recorded.emplace_back(call);
    for (fault &f : armed) {
        if (counts(f.at.call, call))
            ++f.seen;
    }
    for (fault &f : armed) {
        if (!counts(f.at.call, call) || f.fired || f.seen != f.at.nth)
            continue;
        f.fired = true;
        if (f.meanwhile) {
            f.meanwhile();
            return outcome::through;
        }
        if (f.afterwards) {
            after_the_call = f.afterwards;
            return outcome::through;
        }
        if (f.invert >= 0) {
            inverting = f.invert;
            return outcome::through;
        }
        if (f.ends)
            return outcome::ends;
        if (f.done_first) {
            late_error = f.error;
            return outcome::done_then_fails;
        }
        errno = f.error;
        return outcome::fails;
    }
    return outcome::through;
}

// -1 with errno set for a failure, 0 for an early end.
ssize_t result_of(outcome o) {
    return o == outcome::ends ? 0 : -1;
}

// The call `real` as the fault that fired said, then what was to run once it returned.
template <class Call> auto steer(outcome o, Call real) -> decltype(real()) {
    if (o == outcome::fails || o == outcome::ends)
        return static_cast<decltype(real())>(result_of(o));
    auto rc = real();
    const int error = errno;
    if (auto action = std::exchange(after_the_call, {}))
        action();
    if (o == outcome::done_then_fails && rc >= 0) {
        errno = late_error;
        return -1;
    }
    errno = error;
    return rc;
}

} // namespace

void start_recording() {
    recorded.clear();
    recording_process = ::getpid();
}

std::vector<std::string> stop_recording() {
    recording_process = 0;
    return std::exchange(recorded, {});
}

} // namespace system_calls

using system_calls::in_sysfs;
using system_calls::inject;
using outcome = system_calls::outcome;

extern "C" {
ssize_t __wrap_copy_file_range(int in, off64_t *in_off, int out, off64_t *out_off, size_t n,
                               unsigned flags) {
    return system_calls::steer(inject("copy_file_range"), [&] {
        return __real_copy_file_range(in, in_off, out, out_off, n, flags);
    });
}
ssize_t __wrap_sendfile(int out, int in, off_t *in_off, size_t n) {
    return system_calls::steer(inject("sendfile"),
                               [&] { return __real_sendfile(out, in, in_off, n); });
}
ssize_t __wrap_pread(int fd, void *buffer, size_t n, off_t at) {
    if (system_calls::before_pread)
        system_calls::before_pread(fd, buffer, n);
    return system_calls::steer(inject("pread"), [&] {
        const ssize_t got = __real_pread(fd, buffer, n, at);
        long &inverting = system_calls::inverting;
        if (inverting >= 0 && inverting < got)
            static_cast<unsigned char *>(buffer)[inverting] ^= 0xFF;
        inverting = -1;
        return got;
    });
}
// io_uring's calls answer -errno where the others answer -1 and set errno.
int __wrap_io_uring_queue_init(unsigned entries, io_uring *ring, unsigned flags) {
    const int rc = system_calls::steer(inject("io_uring_queue_init"), [&] {
        const int done = __real_io_uring_queue_init(entries, ring, flags);
        errno = done < 0 ? -done : errno;
        return done < 0 ? -1 : done;
    });
    return rc < 0 ? -errno : rc;
}
// A read asked of the ring is made at once, through the pread wrapper, so that every fault and
// watch on a read of the copy acts on it as on a pread, and in the order of the calls. The ring
// then gets a no-op in its place, whose answer, once the kernel gives it, is made the read's.
// The overlap itself is left to the processes that do not link these wrappers
// (corrupting_medium, removable_fs, the other tests).
int __wrap_io_uring_submit(io_uring *ring) {
    const int rc = system_calls::steer(inject("io_uring_submit"), [&] {
        // The file layer asks for one read at a time, by readv of one buffer.
        if (ring->sq.sqe_tail - ring->sq.sqe_head != 1) {
            errno = EINVAL;
            return -1;
        }
        io_uring_sqe *const request = &ring->sq.sqes[ring->sq.sqe_head & *ring->sq.kring_mask];
        const auto *const asked = reinterpret_cast<const iovec *>(request->addr);
        if (request->opcode != IORING_OP_READV || request->len != 1) {
            errno = EINVAL;
            return -1;
        }
        const ssize_t got = __wrap_pread(request->fd, asked->iov_base, asked->iov_len,
                                         static_cast<off_t>(request->off));
        const int answer = got >= 0 ? static_cast<int>(got) : -errno;
        ::io_uring_prep_nop(request);
        const int submitted = __real_io_uring_submit(ring);
        io_uring_cqe *done = nullptr;
        if (submitted != 1 || ::io_uring_wait_cqe(ring, &done) != 0) {
            errno = submitted < 0 ? -submitted : EIO;
            return -1;
        }
        done->res = answer;
        return submitted;
    });
    return rc < 0 ? -errno : rc;
}
ssize_t __wrap_pwrite(int fd, const void *buffer, size_t n, off_t at) {
    return system_calls::steer(inject("pwrite"), [&] { return __real_pwrite(fd, buffer, n, at); });
}
int __wrap_fsync(int fd) {
    return system_calls::steer(inject("fsync"), [&] { return __real_fsync(fd); });
}
int __wrap_fdatasync(int fd) {
    return system_calls::steer(inject("fdatasync"), [&] { return __real_fdatasync(fd); });
}
// The program passes an int, or nothing, after the command.
int __wrap_fcntl(int fd, int command, int argument) {
    return system_calls::steer(inject("fcntl"),
                               [&] { return __real_fcntl(fd, command, argument); });
}
// It returns the error rather than setting errno.
int __wrap_posix_fadvise(int fd, off_t at, off_t length, int advice) {
    return inject("posix_fadvise") != outcome::through
               ? errno
               : __real_posix_fadvise(fd, at, length, advice);
}
int __wrap_fchmod(int fd, mode_t mode) {
    return system_calls::steer(inject("fchmod"), [&] { return __real_fchmod(fd, mode); });
}
int __wrap_futimens(int fd, const timespec *times) {
    return system_calls::steer(inject("futimens"), [&] { return __real_futimens(fd, times); });
}
// Like Linux, a failing close() still releases the descriptor.
int __wrap_close(int fd) {
    const outcome o = inject("close");
    const int error = errno;
    const int rc = system_calls::steer(o == outcome::fails ? outcome::through : o,
                                       [&] { return __real_close(fd); });
    if (o != outcome::fails)
        return rc;
    errno = error;
    return -1;
}
int __wrap_rename(const char *from, const char *to) {
    return system_calls::steer(inject("rename"), [&] { return __real_rename(from, to); });
}
int __wrap_renameat(int from_folder, const char *from, int to_folder, const char *to) {
    return system_calls::steer(inject("renameat"),
                               [&] { return __real_renameat(from_folder, from, to_folder, to); });
}
int __wrap_ioctl(int fd, unsigned long request, void *argument) {
    return system_calls::steer(inject("ioctl"),
                               [&] { return __real_ioctl(fd, request, argument); });
}
int __wrap_openat(int folder, const char *name, int flags, mode_t mode) {
    system_calls::opening = name;
    return system_calls::steer(inject("openat"), [&] {
        if (system_calls::no_unnamed_files && (flags & O_TMPFILE) == O_TMPFILE) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return __real_openat(folder, name, flags, mode);
    });
}
int __wrap_linkat(int from_folder, const char *from, int to_folder, const char *to, int flags) {
    return system_calls::steer(
        inject("linkat"), [&] { return __real_linkat(from_folder, from, to_folder, to, flags); });
}
// A look at a name: what another program does meanwhile comes right after it.
int __wrap_stat(const char *name, struct stat *st) {
    const int rc = __real_stat(name, st);
    const int error = errno;
    return system_calls::steer(inject("stat"), [&] {
        errno = error;
        return rc;
    });
}
// The guardian's first call of its own: where it can be seen or stopped.
int __wrap_sigaction(int signal, const struct sigaction *action, struct sigaction *old) {
    return system_calls::steer(inject("sigaction"),
                               [&] { return __real_sigaction(signal, action, old); });
}
pid_t __wrap_waitpid(pid_t pid, int *status, int options) {
    if (system_calls::before_waitpid)
        system_calls::before_waitpid(pid, options);
    return system_calls::steer(inject("waitpid"),
                               [&] { return __real_waitpid(pid, status, options); });
}
// What a named file's guardian is told: its name, then that the copy is in place.
ssize_t __wrap_send(int fd, const void *buffer, size_t n, int flags) {
    return system_calls::steer(inject("send"), [&] { return __real_send(fd, buffer, n, flags); });
}
int __wrap_fstatfs(int fd, struct statfs *fs) {
    const int rc = __real_fstatfs(fd, fs);
    if (rc == 0 && system_calls::file_system)
        fs->f_type = system_calls::file_system->type;
    return rc;
}
int __wrap_statx(int folder, const char *name, int flags, unsigned mask, struct statx *st) {
    const auto &said = system_calls::file_system;
    if (said && said->statx_error != 0) {
        errno = said->statx_error;
        return -1;
    }
    const int rc = __real_statx(folder, name, flags, mask, st);
    if (rc != 0 || !said)
        return rc;
    st->stx_mask &= ~STATX_DIOALIGN;
    if (said->alignment) {
        st->stx_mask |= STATX_DIOALIGN;
        st->stx_dio_offset_align = st->stx_dio_mem_align = *said->alignment;
    }
    st->stx_dev_major = said->major;
    st->stx_dev_minor = said->minor;
    return rc;
}
// The program passes a mode only with O_CREAT or O_TMPFILE.
int __wrap_open(const char *name, int flags, mode_t mode) {
    return __real_open(in_sysfs(name).c_str(), flags, mode);
}
int __wrap_access(const char *name, int how) {
    return __real_access(in_sysfs(name).c_str(), how);
}
DIR *__wrap_opendir(const char *name) {
    return __real_opendir(in_sysfs(name).c_str());
}
int __wrap_clock_gettime(clockid_t clock, timespec *now) {
    const int rc = __real_clock_gettime(clock, now);
    if (rc == 0 && clock == CLOCK_REALTIME)
        now->tv_sec += system_calls::clock_ahead;
    return rc;
}
}
