// Converts one image as the window does once the save dialog has returned, so that a test can end
// the process at any moment of a conversion.
// Usage: convert_once SOURCE DESTINATION TV|HF [--no-unnamed] [--die-at CALL N]
//   --no-unnamed   declines the unnamed temporary file, as FAT or NFS does (Linux)
//   --die-at       ends the process with SIGKILL just before the core's Nth call of CALL (Linux);
//                  CALL "copy" counts copy_file_range and sendfile together
// Exit status 0 on success, 1 when the conversion failed, 2 on a usage error, 3 when the call to
// die at never came.

#include "error_text.h"
#include "signature.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <filesystem>
#include <string>

#ifdef __linux__
#include "wrapped_calls.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

// The core's system calls are linked through these wrappers (-Wl,--wrap=NAME).
namespace {

std::string die_at;
int die_at_nth = 0;
int seen = 0;
bool no_unnamed = false;
// The guardian is a fork of this process and runs the same wrappers: only this process dies.
pid_t converting_process = 0;

void step(const char *call) {
    if (die_at.empty() || ::getpid() != converting_process)
        return;
    const std::string name(call);
    const bool copy = name == "copy_file_range" || name == "sendfile";
    if ((name == die_at || (copy && die_at == "copy")) && ++seen == die_at_nth)
        ::kill(::getpid(), SIGKILL);
}

} // namespace

extern "C" {
ssize_t __wrap_copy_file_range(int in, off64_t *in_off, int out, off64_t *out_off, size_t n,
                               unsigned flags) {
    step("copy_file_range");
    return __real_copy_file_range(in, in_off, out, out_off, n, flags);
}
ssize_t __wrap_sendfile(int out, int in, off_t *in_off, size_t n) {
    step("sendfile");
    return __real_sendfile(out, in, in_off, n);
}
ssize_t __wrap_pread(int fd, void *buffer, size_t n, off_t at) {
    step("pread");
    return __real_pread(fd, buffer, n, at);
}
ssize_t __wrap_pwrite(int fd, const void *buffer, size_t n, off_t at) {
    step("pwrite");
    return __real_pwrite(fd, buffer, n, at);
}
int __wrap_fsync(int fd) {
    step("fsync");
    return __real_fsync(fd);
}
int __wrap_fchmod(int fd, mode_t mode) {
    step("fchmod");
    return __real_fchmod(fd, mode);
}
int __wrap_futimens(int fd, const timespec *times) {
    step("futimens");
    return __real_futimens(fd, times);
}
int __wrap_close(int fd) {
    step("close");
    return __real_close(fd);
}
int __wrap_rename(const char *from, const char *to) {
    step("rename");
    return __real_rename(from, to);
}
int __wrap_renameat(int from_folder, const char *from, int to_folder, const char *to) {
    step("rename");
    return __real_renameat(from_folder, from, to_folder, to);
}
// The only ioctl is the reflink. Declined whenever a kill point is chosen: a reflink has no
// moment in the middle of the copy, and ext4 declines it anyway.
int __wrap_ioctl(int fd, unsigned long request, void *argument) {
    step("ioctl");
    if (!die_at.empty()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return __real_ioctl(fd, request, argument);
}
int __wrap_openat(int folder, const char *name, int flags, mode_t mode) {
    step("openat");
    if (no_unnamed && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return __real_openat(folder, name, flags, mode);
}
int __wrap_linkat(int from_folder, const char *from, int to_folder, const char *to, int flags) {
    step("linkat");
    return __real_linkat(from_folder, from, to_folder, to, flags);
}
// What the named file's guardian is told: its name, then that the copy is in place.
ssize_t __wrap_send(int fd, const void *buffer, size_t n, int flags) {
    step("send");
    return __real_send(fd, buffer, n, flags);
}
}
#endif

int main(int argc, char **argv) {
    // Arguments through Qt: main's char** comes in the ANSI code page on Windows.
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    const auto usage = [] {
        std::fputs("usage: convert_once SOURCE DESTINATION TV|HF [--no-unnamed] "
                   "[--die-at CALL N]\n",
                   stderr);
        return 2;
    };
#ifdef __linux__
    converting_process = ::getpid();
    if (const auto at = arguments.indexOf(QLatin1String("--no-unnamed")); at > 0) {
        no_unnamed = true;
        arguments.removeAt(at);
    }
    if (const auto at = arguments.indexOf(QLatin1String("--die-at")); at > 0) {
        bool number = false;
        die_at_nth = arguments.value(at + 2).toInt(&number);
        if (!number || die_at_nth < 1)
            return usage();
        die_at = arguments.value(at + 1).toStdString();
        arguments.remove(at, 3);
    }
#endif
    if (arguments.size() != 4 ||
        (arguments[3] != QLatin1String("TV") && arguments[3] != QLatin1String("HF")))
        return usage();
    const auto &target =
        arguments[3] == QLatin1String("TV") ? signature::tv_type : signature::hf_type;
    const auto converted =
        signature::convert_file(std::filesystem::path(arguments[1].toStdU16String()),
                                std::filesystem::path(arguments[2].toStdU16String()), target);
#ifdef __linux__
    if (!die_at.empty()) {
        std::fprintf(stderr, "never reached %s #%d\n", die_at.c_str(), die_at_nth);
        return 3;
    }
#endif
    if (!converted) {
        std::fprintf(stderr, "%s\n", described(converted.error()).c_str());
        return 1;
    }
    std::puts(converted.value().already_of_type ? "already" : "converted");
    return 0;
}
