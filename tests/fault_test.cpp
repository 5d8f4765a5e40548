// Failures during a conversion: each must be reported, leave the source as it was, leave the
// destination as it was (absent, or its previous content) and leave no temporary file behind.

#include "signature.h"
#include "test_files.h"
#include "wrapped_calls.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace fs = std::filesystem;

// The core's system calls are linked through these wrappers (-Wl,--wrap=NAME): the armed one
// fails its nth call with the armed error instead of reaching the system.
namespace {

struct fault {
    std::string call;
    int nth = 1;
    int error = EIO;
    /// When set, runs before the call instead of failing it: another program's doing.
    std::function<void()> meanwhile = {};
    /// Reads and copies report the end of the data (0) instead of failing.
    bool ends = false;
    /// When set, the read runs and returns the byte at this index of its buffer inverted: a
    /// medium that gives back other bytes than it was given.
    long invert = -1;
    int seen = 0;
    bool fired = false;
};
std::vector<fault> armed;
// What the call of a fault that fired returns: -1 with its errno, or 0 for an early end.
int fired_result = -1;

// A guardian the test has stopped, and whether anything then waited for it: such a wait would
// never end, so the wrapper notes it and lets the guardian go on.
pid_t stopped_guardian_pid = 0;
bool waited_for_stopped_guardian = false;
// The index that the read now running must invert, from a fault that fired.
long inverting = -1;

// Each fault counts every call of its kind, so that two faults on one call take its nth and mth.
bool inject(const char *call) {
    for (fault &f : armed) {
        if (f.call == call)
            ++f.seen;
    }
    for (fault &f : armed) {
        if (f.call == call && !f.fired && f.seen == f.nth) {
            f.fired = true;
            if (f.meanwhile) {
                f.meanwhile();
                return false;
            }
            if (f.invert >= 0) {
                inverting = f.invert;
                return false;
            }
            errno = f.error;
            fired_result = f.ends ? 0 : -1;
            return true;
        }
    }
    return false;
}

// What ext4 answers to a reflink; declining it everywhere makes every file system take the same
// copy path.
const fault no_reflink{"ioctl", 1, EOPNOTSUPP};
// What FAT, exFAT, NTFS through FUSE and NFS answer to an unnamed file: the conversion then works
// with a named temporary file.
const fault no_unnamed_file{"openat", 1, EOPNOTSUPP};

} // namespace

extern "C" {
ssize_t __wrap_copy_file_range(int in, off64_t *in_off, int out, off64_t *out_off, size_t n,
                               unsigned flags) {
    return inject("copy_file_range") ? fired_result
                                     : __real_copy_file_range(in, in_off, out, out_off, n, flags);
}
ssize_t __wrap_sendfile(int out, int in, off_t *in_off, size_t n) {
    return inject("sendfile") ? fired_result : __real_sendfile(out, in, in_off, n);
}
ssize_t __wrap_pread(int fd, void *buffer, size_t n, off_t at) {
    if (inject("pread"))
        return fired_result;
    const ssize_t got = __real_pread(fd, buffer, n, at);
    if (inverting >= 0 && inverting < got)
        static_cast<unsigned char *>(buffer)[inverting] ^= 0xFF;
    inverting = -1;
    return got;
}
ssize_t __wrap_pwrite(int fd, const void *buffer, size_t n, off_t at) {
    return inject("pwrite") ? -1 : __real_pwrite(fd, buffer, n, at);
}
int __wrap_fsync(int fd) {
    return inject("fsync") ? -1 : __real_fsync(fd);
}
int __wrap_fdatasync(int fd) {
    return inject("fdatasync") ? -1 : __real_fdatasync(fd);
}
// The program passes an int, or nothing, after the command.
int __wrap_fcntl(int fd, int command, int argument) {
    return inject("fcntl") ? -1 : __real_fcntl(fd, command, argument);
}
// It returns the error rather than setting errno.
int __wrap_posix_fadvise(int fd, off_t at, off_t length, int advice) {
    return inject("posix_fadvise") ? errno : __real_posix_fadvise(fd, at, length, advice);
}
int __wrap_fchmod(int fd, mode_t mode) {
    return inject("fchmod") ? -1 : __real_fchmod(fd, mode);
}
int __wrap_futimens(int fd, const timespec *times) {
    return inject("futimens") ? -1 : __real_futimens(fd, times);
}
// Like Linux, a failing close() still releases the descriptor.
int __wrap_close(int fd) {
    const int rc = __real_close(fd);
    return inject("close") ? -1 : rc;
}
int __wrap_rename(const char *from, const char *to) {
    return inject("rename") ? -1 : __real_rename(from, to);
}
int __wrap_ioctl(int fd, unsigned long request, void *argument) {
    return inject("ioctl") ? -1 : __real_ioctl(fd, request, argument);
}
int __wrap_openat(int folder, const char *name, int flags, mode_t mode) {
    return inject("openat") ? -1 : __real_openat(folder, name, flags, mode);
}
int __wrap_linkat(int from_folder, const char *from, int to_folder, const char *to, int flags) {
    return inject("linkat") ? -1 : __real_linkat(from_folder, from, to_folder, to, flags);
}
int __wrap_renameat(int from_folder, const char *from, int to_folder, const char *to) {
    return inject("renameat") ? -1 : __real_renameat(from_folder, from, to_folder, to);
}
// A look at a name: what another program does meanwhile comes right after it.
int __wrap_stat(const char *name, struct stat *st) {
    const int rc = __real_stat(name, st);
    return inject("stat") ? -1 : rc;
}
// The guardian's first call of its own: where it can be seen or stopped.
int __wrap_sigaction(int signal, const struct sigaction *action, struct sigaction *old) {
    return inject("sigaction") ? -1 : __real_sigaction(signal, action, old);
}
pid_t __wrap_waitpid(pid_t pid, int *status, int options) {
    if (pid > 0 && pid == stopped_guardian_pid && (options & WNOHANG) == 0) {
        waited_for_stopped_guardian = true;
        ::kill(pid, SIGCONT);
    }
    return __real_waitpid(pid, status, options);
}
}

namespace {

/// A source and, beside it in `folder`, a destination that already holds other content.
struct scene {
    QString source;
    QString destination;
    QByteArray content;
    bool existing = true;

    scene(const QString &source_folder, const QString &folder, qint64 size, bool existing = true)
        : source(source_folder + QStringLiteral("/source.bin"))
        , destination(folder + QStringLiteral("/copy.bin"))
        , content(image_bytes(size, tv))
        , existing(existing) {}

    bool make() const {
        return write_file(source, content) &&
               (!existing || write_file(destination, previous_content));
    }

    signature::result<signature::conversion> convert() const {
        return signature::convert_file(to_path(source), to_path(destination), signature::hf_type);
    }

    /// Empty when a failed conversion left everything as it was; otherwise what is wrong.
    QString check_untouched(const QString &folder, const QStringList &folder_entries) const {
        if (read_file(source) != content)
            return QStringLiteral("the source changed");
        if (existing ? read_file(destination) != previous_content : QFile::exists(destination))
            return QStringLiteral("the destination changed");
        if (entries(folder) != folder_entries)
            return QStringLiteral("the folder holds ") + entries(folder).join(QLatin1Char(' '));
        return {};
    }
};

/// Runs `body` in a child process (for limits, privileges and mounts that must not reach the
/// test runner) and returns what it wrote: empty on success.
QString in_child(const std::function<QString()> &body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return QStringLiteral("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const QByteArray message = body().toUtf8();
        [[maybe_unused]] const auto written = ::write(pipe_fds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    QByteArray message;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return QStringLiteral("the child process died");
    return QString::fromUtf8(message);
}

/// Fails the nth call of `call` with EIO, with a named temporary file unless `unnamed`.
void arm_io_error(bool unnamed, const QString &call, int nth) {
    armed = {no_reflink};
    if (!unnamed)
        armed.push_back(no_unnamed_file);
    armed.push_back({call.toStdString(), nth, EIO});
}

/// Gives up root for good in a forked child, as user and group `id`.
bool become(uid_t id) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(id, id, id) == 0 &&
           ::setresuid(id, id, id) == 0;
}

/// A pipe whose ends close with it.
struct pipe_ends {
    int read = -1, write = -1;
    pipe_ends() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    pipe_ends(const pipe_ends &) = delete;
    pipe_ends &operator=(const pipe_ends &) = delete;
    ~pipe_ends() {
        close_write();
        if (read >= 0)
            ::close(read);
    }
    void close_write() {
        if (write >= 0)
            ::close(std::exchange(write, -1));
    }
};

/// Arms the guardian to write its process id to `report` as it starts.
fault guardian_reports_to(int report) {
    return {"sigaction", 1, 0, [report] {
                const pid_t self = ::getpid();
                [[maybe_unused]] const auto written = ::write(report, &self, sizeof self);
            }};
}

QString expect_failure(const scene &s, const QString &folder, const QStringList &folder_entries,
                       const char *description) {
    const auto converted = s.convert();
    if (converted)
        return QStringLiteral("the conversion reported success");
    if (!QString::fromStdString(converted.error()).contains(QLatin1String(description)))
        return QStringLiteral("unexpected description: ") +
               QString::fromStdString(converted.error());
    return s.check_untouched(folder, folder_entries);
}

} // namespace

class fault_test : public QObject {
    Q_OBJECT

private slots:
    void init() { armed = {}; }
    void io_error_data();
    void io_error();
    void failure_after_the_rename_data();
    void failure_after_the_rename();
    void read_back_mismatch_data();
    void read_back_mismatch();
    void read_back_without_direct_reads_data();
    void read_back_without_direct_reads();
    void name_checked_after_the_commit_data();
    void name_checked_after_the_commit();
    void copy_methods_fall_back_data();
    void copy_methods_fall_back();
    void kernel_copy_fails_after_part_of_the_file_data();
    void kernel_copy_fails_after_part_of_the_file();
    void metadata_the_file_system_cannot_hold_data();
    void metadata_the_file_system_cannot_hold();
    void source_changed_during_the_copy_data();
    void source_changed_during_the_copy();
    void copy_ends_early_data();
    void copy_ends_early();
    void folder_moved_during_the_copy_data();
    void folder_moved_during_the_copy();
    void killed_with_its_process_group_data();
    void killed_with_its_process_group();
    void stopped_guardian_data();
    void stopped_guardian();
    void folder_not_writable();
    void file_size_limit();
    void disk_full();
    void link_planted_in_a_shared_folder_data();
    void link_planted_in_a_shared_folder();
};

void fault_test::io_error_data() {
    QTest::addColumn<bool>("unnamed");
    QTest::addColumn<bool>("existing");
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("nth");

    // Every step of a conversion up to the moment its copy stands under the chosen name, in the
    // order they run; the second copy_file_range is the one that finds the end of the source.
    // The read-back syncs the data, reads the copy from the medium (pread #2) and the source
    // again (pread #3).
    const std::pair<const char *, int> copy_steps[] = {
        {"copy_file_range", 1}, {"copy_file_range", 2}, {"pread", 1}, {"pwrite", 1},
        {"fdatasync", 1},       {"pread", 2},           {"pread", 3}, {"fchmod", 1},
        {"futimens", 1},        {"fsync", 1},
    };
    // An unnamed temporary file is linked in: straight onto a new name; onto an existing file
    // through a name of its own (the first link finds the name taken), then renamed.
    const auto add = [](bool unnamed, bool existing, const char *call, int nth) {
        QTest::addRow("%s, %s, %s #%d", unnamed ? "unnamed" : "named",
                      existing ? "existing file" : "new name", call, nth)
            << unnamed << existing << QString::fromLatin1(call) << nth;
    };
    add(true, true, "openat", 1);
    for (const auto &[call, nth] : copy_steps)
        add(true, true, call, nth);
    add(true, true, "linkat", 2);
    add(true, true, "renameat", 1);
    add(true, false, "linkat", 1);
    // A named one: the first openat is the declined unnamed file, the first close the guardian's
    // end of their channel.
    add(false, true, "openat", 2);
    for (const auto &[call, nth] : copy_steps)
        add(false, true, call, nth);
    add(false, true, "close", 2);
    add(false, true, "renameat", 1);
}

void fault_test::io_error() {
    QFETCH(bool, unnamed);
    QFETCH(bool, existing);
    QFETCH(QString, call);
    QFETCH(int, nth);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 70000, existing);
    QVERIFY(s.make());
    const QStringList before = entries(folder.path());

    arm_io_error(unnamed, call, nth);
    const auto converted = s.convert();
    QVERIFY2(armed.back().fired, "the step never ran");
    QVERIFY(!converted);
    QVERIFY2(converted.error().find("Input/output error") != std::string::npos,
             converted.error().c_str());
    const QString untouched = s.check_untouched(folder.path(), before);
    QVERIFY2(untouched.isEmpty(), qPrintable(untouched));
}

void fault_test::failure_after_the_rename_data() {
    QTest::addColumn<bool>("unnamed");
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("nth");

    // The second fsync is the folder's. Onto an existing file the first close is the parent's end
    // of the guardian's channel, started for the moment between the fresh name and the rename.
    QTest::newRow("unnamed, closing the copy") << true << "close" << 2;
    QTest::newRow("unnamed, syncing the folder") << true << "fsync" << 2;
    QTest::newRow("named, syncing the folder") << false << "fsync" << 2;
}

// Once the copy stands under the chosen name, a failure must not read as if nothing had happened.
void fault_test::failure_after_the_rename() {
    QFETCH(bool, unnamed);
    QFETCH(QString, call);
    QFETCH(int, nth);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 70000);
    QVERIFY(s.make());
    arm_io_error(unnamed, call, nth);

    const auto converted = s.convert();
    QVERIFY2(armed.back().fired, "the step never ran");
    QVERIFY(!converted);
    const std::string expected = "the copy was written to '" + to_path(s.destination).string() +
                                 "', but the system did not confirm that it is on disk: ";
    QVERIFY2(converted.error().starts_with(expected), converted.error().c_str());
    QVERIFY2(converted.error().find("Input/output error") != std::string::npos,
             converted.error().c_str());
    QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
    QCOMPARE(read_file(s.source), s.content);
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
}

void fault_test::read_back_mismatch_data() {
    QTest::addColumn<int>("nth");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("reported");

    // The image is smaller than one read: the index is the offset in the file.
    QTest::newRow("copy, signature's place") << 2 << 0x1A000 << "106496 (0x1A000)";
    QTest::newRow("copy, last byte") << 2 << 0x1A000 + 70000 - 1 << "176495 (0x2B16F)";
    QTest::newRow("source read again, first byte") << 3 << 0 << "0 (0x0)";
}

// The medium hands back other bytes than it was given, without an error.
void fault_test::read_back_mismatch() {
    QFETCH(int, nth);
    QFETCH(int, index);
    QFETCH(QString, reported);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 70000);
    QVERIFY(s.make());
    const QStringList before = entries(folder.path());
    armed = {no_reflink, {"pread", nth, 0, {}, false, index}};

    const auto converted = s.convert();
    QVERIFY2(armed.back().fired, "the read never ran");
    QVERIFY(!converted);
    QCOMPARE(converted.error(), "the copy for '" + to_path(s.destination).string() +
                                    "' read back from the medium differs from what was written, "
                                    "first at byte " +
                                    reported.toStdString() +
                                    ": the medium may be failing, so the copy was not kept");
    const QString untouched = s.check_untouched(folder.path(), before);
    QVERIFY2(untouched.isEmpty(), qPrintable(untouched));
}

void fault_test::read_back_without_direct_reads_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("nth");

    // fcntl #1 reads the descriptor's flags, #2 adds O_DIRECT: file systems without direct I/O
    // refuse it there; others at the first read when its alignment does not suit them.
    QTest::newRow("O_DIRECT refused") << "fcntl" << 2;
    QTest::newRow("direct read refused") << "pread" << 2;
}

// Where the copy cannot be read past the cache, its pages are dropped and it is read again from
// the medium.
void fault_test::read_back_without_direct_reads() {
    QFETCH(QString, call);
    QFETCH(int, nth);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 3000000);
    QVERIFY(s.make());
    const auto observe = [] {
    };
    armed = {no_reflink, {call.toStdString(), nth, EINVAL}, {"posix_fadvise", 1, 0, observe}};

    const auto converted = s.convert();
    QVERIFY2(converted, converted.error().c_str());
    QVERIFY2(armed[1].fired, "the direct read was never tried");
    QVERIFY2(armed[2].fired, "the cached pages were not dropped");
    QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
}

void fault_test::name_checked_after_the_commit_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("description");

    QTest::newRow("removed") << "remove"
                             << "cannot read the attributes of '%1': No such file or directory";
    QTest::newRow("another file") << "replace"
                                  << "'%1' opens another file than the one read back";
    QTest::newRow("cut short") << "truncate"
                               << "'%1' holds 100 bytes, not the 176496 read back";
}

// What a system that ignores the request to keep the file, or another program, does between the
// commit and the end: the chosen name no longer leads to the copy that was read back.
void fault_test::name_checked_after_the_commit() {
    QFETCH(QString, change);
    QFETCH(QString, description);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 70000, false);
    QVERIFY(s.make());
    const auto meanwhile = [&] {
        const QByteArray name = QFile::encodeName(s.destination);
        if (change == QLatin1String("remove"))
            QCOMPARE(::unlink(name.constData()), 0);
        else if (change == QLatin1String("truncate"))
            QCOMPARE(::truncate(name.constData(), 100), 0);
        else
            // Made before the copy's name goes, so that it cannot get the copy's inode number.
            QVERIFY(
                write_file(s.destination + QStringLiteral(".other"), s.content) &&
                ::rename(QFile::encodeName(s.destination + QStringLiteral(".other")).constData(),
                         name.constData()) == 0);
    };
    // The second fsync is the folder's, after the copy took its name.
    armed = {no_reflink, {"fsync", 2, 0, meanwhile}};

    const auto converted = s.convert();
    QVERIFY2(armed.back().fired, "the folder was never synced");
    QVERIFY(!converted);
    const QString expected = QStringLiteral("the copy was written to '%1', but the system did not "
                                            "confirm that it is on disk: ")
                                 .arg(s.destination) +
                             description.arg(s.destination);
    QCOMPARE(QString::fromStdString(converted.error()), expected);
    QCOMPARE(read_file(s.source), s.content);
}

void fault_test::copy_methods_fall_back_data() {
    QTest::addColumn<QStringList>("declined");
    QTest::addColumn<bool>("existing");

    const QStringList kernel_copies{QStringLiteral("copy_file_range"), QStringLiteral("sendfile")};
    QTest::newRow("no copy_file_range") << QStringList{kernel_copies[0]} << true;
    QTest::newRow("neither copy_file_range nor sendfile") << kernel_copies << true;
    for (const bool existing : {true, false})
        QTest::addRow("no unnamed file, %s", existing ? "existing file" : "new name")
            << QStringList{QStringLiteral("openat")} << existing;
}

// File systems that decline a kernel copy or an unnamed file still get a whole copy the next way,
// and no temporary file stays behind.
void fault_test::copy_methods_fall_back() {
    QFETCH(QStringList, declined);
    QFETCH(bool, existing);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 3000000, existing);
    QVERIFY(s.make());
    armed = {no_reflink};
    for (const QString &call : declined)
        armed.push_back({call.toStdString(), 1,
                         call == QLatin1String("sendfile") ? EINVAL
                         : call == QLatin1String("openat") ? EOPNOTSUPP
                                                           : EXDEV});

    const auto converted = s.convert();
    QVERIFY2(converted, converted.error().c_str());
    for (const fault &f : armed)
        QVERIFY2(f.fired, f.call.c_str());
    QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
}

void fault_test::kernel_copy_fails_after_part_of_the_file_data() {
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("system_text");
    // What a file system answers to decline the method, and a failing medium.
    QTest::newRow("EXDEV") << EXDEV << "Invalid cross-device link";
    QTest::newRow("EIO") << EIO << "Input/output error";
}

// The first slice of the kernel copy is in the temporary file when the next call fails. Even an
// answer that declines the method at the start is a failure of the copy now: the next method
// starting again would tear the copy, and only the read-back would then see it, as a failing
// medium. The user reads what happened, and nothing changes.
void fault_test::kernel_copy_fails_after_part_of_the_file() {
    QFETCH(int, error);
    QFETCH(QString, system_text);

    QTemporaryDir folder;
    // Past the kernel copy's first slice of 32 MiB.
    const scene s(folder.path(), folder.path(), (qint64{32} << 20) + offset + 70000);
    QVERIFY(s.make());
    const QStringList before = entries(folder.path());
    const auto observe = [] {
    };
    armed = {no_reflink, {"copy_file_range", 2, error}, {"sendfile", 1, 0, observe}};

    const auto converted = s.convert();
    QVERIFY2(armed[1].fired, "the second copy_file_range never ran");
    QVERIFY2(!converted, "the conversion reported success");
    QCOMPARE(QString::fromStdString(converted.error()),
             QStringLiteral("cannot copy to '%1': %2").arg(s.destination, system_text));
    QVERIFY2(!armed[2].fired, "sendfile started the copy again after a part of it was copied");
    const QString untouched = s.check_untouched(folder.path(), before);
    QVERIFY2(untouched.isEmpty(), qPrintable(untouched));
}

void fault_test::metadata_the_file_system_cannot_hold_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("read_only");

    // FAT through FUSE implements no chmod, the kernel's FAT driver refuses modes it cannot hold.
    for (const int error : {ENOSYS, EOPNOTSUPP, EPERM}) {
        QTest::addRow("fchmod %s", strerrorname_np(error)) << "fchmod" << error << false;
        QTest::addRow("futimens %s", strerrorname_np(error)) << "futimens" << error << false;
    }
    QTest::newRow("fchmod EPERM, read-only image") << "fchmod" << EPERM << true;
}

// Permission bits and times are kept as far as the destination can hold them; the content is
// never given up for them.
void fault_test::metadata_the_file_system_cannot_hold() {
    QFETCH(QString, call);
    QFETCH(int, error);
    QFETCH(bool, read_only);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 70000, false);
    QVERIFY(s.make());
    QVERIFY(set_permissions(s.source, read_only ? fs::perms(0444) : fs::perms(0640)));
    armed = {no_reflink, {call.toStdString(), 1, error}};

    const auto converted = s.convert();
    QVERIFY2(armed.back().fired, "the step never ran");
    QVERIFY2(converted, converted.error().c_str());
    QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
    // A refused mode leaves the new file's own 0600, less its write bits for a read-only image:
    // what FAT's kernel driver turns into its read-only flag.
    const fs::perms expected = call == QLatin1String("fchmod")
                                   ? (read_only ? fs::perms(0400) : fs::perms(0600))
                                   : fs::perms(0640);
    QCOMPARE(permissions_of(s.destination), expected);
}

void fault_test::source_changed_during_the_copy_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("kernel_copy");

    for (const char *change : {"append", "rewrite"}) {
        QTest::addRow("%s, kernel copy", change) << QString::fromLatin1(change) << true;
        QTest::addRow("%s, copy through a buffer", change) << QString::fromLatin1(change) << false;
    }
}

// A writer between two steps of the copy: one appends to the image and puts its times back, as
// `cp -p` would (only the size shows it), one rewrites part of it in place (only the modification
// time shows it).
void fault_test::source_changed_during_the_copy() {
    QFETCH(QString, change);
    QFETCH(bool, kernel_copy);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 70000);
    QVERIFY(s.make());
    // An old time, so that a rewrite in the same clock tick as the file's creation still shows.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(s.source).constData(), old_times, 0), 0);
    const QStringList before = entries(folder.path());

    const auto writer = [&] {
        QFile file(s.source);
        if (change == QLatin1String("append")) {
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write("more"), qint64(4));
            file.close();
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(s.source).constData(), old_times, 0),
                     0);
        } else {
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(100));
            QCOMPARE(file.write("new!"), qint64(4));
        }
    };
    // The second read of each method is the one that finds the end of the first pass.
    if (kernel_copy)
        armed = {no_reflink, {"copy_file_range", 2, 0, writer}};
    else
        armed = {no_reflink,
                 {"copy_file_range", 1, EXDEV},
                 {"sendfile", 1, EINVAL},
                 {"pread", 2, 0, writer}};

    const auto converted = s.convert();
    QVERIFY2(armed.back().fired, "the writer never ran");
    QVERIFY2(!converted, "the conversion reported success");
    QVERIFY2(converted.error().find("changed while it was being copied") != std::string::npos,
             converted.error().c_str());
    QCOMPARE(read_file(s.destination), previous_content);
    QCOMPARE(entries(folder.path()), before);
}

void fault_test::copy_ends_early_data() {
    QTest::addColumn<QStringList>("declined");
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("nth");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("converts");

    // A kernel copy copies up to 32 MiB a call, the buffer 1 MiB a read.
    const qint64 small = offset + 70000, medium = offset + 3000000,
                 large = (qint64{33} << 20) + 5000;
    const QStringList none,
        no_kernel_copy{QStringLiteral("copy_file_range"), QStringLiteral("sendfile")};
    // At its start an early end only declines the method: the next one copies it all.
    QTest::newRow("copy_file_range ends at once")
        << none << "copy_file_range" << 1 << small << true;
    QTest::newRow("sendfile ends at once")
        << QStringList{no_kernel_copy[0]} << "sendfile" << 1 << small << true;
    QTest::newRow("copy_file_range ends after a slice")
        << none << "copy_file_range" << 2 << large << false;
    QTest::newRow("sendfile ends after a slice")
        << QStringList{no_kernel_copy[0]} << "sendfile" << 2 << large << false;
    QTest::newRow("read ends after a buffer") << no_kernel_copy << "pread" << 2 << medium << false;
}

// A copy method that reports the end before the source's size (copy_file_range does on some
// virtual file systems) gives no short copy under the chosen name.
void fault_test::copy_ends_early() {
    QFETCH(QStringList, declined);
    QFETCH(QString, call);
    QFETCH(int, nth);
    QFETCH(qint64, size);
    QFETCH(bool, converts);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), size);
    QVERIFY(s.make());
    const QStringList before = entries(folder.path());
    armed = {no_reflink};
    for (const QString &method : declined)
        armed.push_back(
            {method.toStdString(), 1, method == QLatin1String("sendfile") ? EINVAL : EXDEV});
    armed.push_back({call.toStdString(), nth, 0, {}, true});

    const auto converted = s.convert();
    QVERIFY2(armed.back().fired, "the step never ran");
    if (converts) {
        QVERIFY2(converted, converted.error().c_str());
        QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
        QCOMPARE(entries(folder.path()), before);
    } else {
        QVERIFY2(!converted, "the conversion reported success");
        QVERIFY2(converted.error().find("the copy ended after") != std::string::npos,
                 converted.error().c_str());
        const QString untouched = s.check_untouched(folder.path(), before);
        QVERIFY2(untouched.isEmpty(), qPrintable(untouched));
    }
}

void fault_test::folder_moved_during_the_copy_data() {
    QTest::addColumn<bool>("unnamed");
    QTest::addColumn<bool>("existing");

    for (const bool unnamed : {true, false}) {
        for (const bool existing : {true, false})
            QTest::addRow("%s, %s", unnamed ? "unnamed" : "named",
                          existing ? "existing file" : "new name")
                << unnamed << existing;
    }
}

// The folder the copy goes to is the one opened at the start: moved away and replaced by a new
// one meanwhile (`mv d d.old; mkdir d`), it still gets the copy, whole, and nothing else; the new
// folder gets nothing.
void fault_test::folder_moved_during_the_copy() {
    QFETCH(bool, unnamed);
    QFETCH(bool, existing);

    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("d"));
    const QString moved = root.filePath(QStringLiteral("d.old"));
    QVERIFY(QDir(root.path()).mkdir(QStringLiteral("d")));
    const scene s(root.path(), folder, offset + 70000, existing);
    QVERIFY(s.make());
    const auto move_the_folder = [&] {
        QVERIFY2(QDir(root.path()).rename(QStringLiteral("d"), QStringLiteral("d.old")),
                 "mv d d.old");
        QVERIFY2(QDir(root.path()).mkdir(QStringLiteral("d")), "mkdir d");
    };
    armed = {no_reflink};
    if (!unnamed)
        armed.push_back(no_unnamed_file);
    armed.push_back({"copy_file_range", 1, 0, move_the_folder});

    const auto converted = s.convert();
    QVERIFY2(armed.back().fired, "the folder was never moved");
    // The copy goes into the folder held from the start; the chosen name, now in another folder,
    // does not lead to it, and the check after the commit says so.
    QVERIFY2(!converted, "the conversion reported success, though the chosen name is elsewhere");
    QVERIFY2(QString::fromStdString(converted.error())
                 .contains(QLatin1String("but the system did not confirm that it is on disk")),
             converted.error().c_str());
    QCOMPARE(entries(moved), QStringList{"copy.bin"});
    QCOMPARE(read_file(moved + QStringLiteral("/copy.bin")), converted_bytes(s.content, hf));
    QCOMPARE(entries(folder), QStringList());
}

void fault_test::killed_with_its_process_group_data() {
    QTest::addColumn<bool>("unnamed");
    QTest::addColumn<bool>("existing");
    QTest::addColumn<int>("signal");

    // SIGQUIT is what Ctrl+\ sends to the terminal's foreground process group.
    for (const int signal : {SIGKILL, SIGQUIT}) {
        const char *name = sigabbrev_np(signal);
        QTest::addRow("unnamed, existing file, SIG%s", name) << true << true << signal;
        QTest::addRow("named, existing file, SIG%s", name) << false << true << signal;
        QTest::addRow("named, new name, SIG%s", name) << false << false << signal;
    }
}

// The whole process group killed as the copy is about to be put in place: the named file, or the
// fresh name an unnamed one takes before its rename over an existing file, is removed all the
// same, by the guardian, which no signal to the group reaches.
void fault_test::killed_with_its_process_group() {
    QFETCH(bool, unnamed);
    QFETCH(bool, existing);
    QFETCH(int, signal);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 70000, existing);
    QVERIFY(s.make());
    const QStringList before = entries(folder.path());

    // Orphaned guardians come to this process, which can then wait for their end.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto not_reaper = qScopeGuard([] { ::prctl(PR_SET_CHILD_SUBREAPER, 0); });
    pipe_ends reports;
    QVERIFY(reports.read >= 0);
    const pid_t conversion = ::fork();
    QVERIFY2(conversion >= 0, "fork");
    if (conversion == 0) {
        ::close(reports.read);
        // A group of its own, as a program started from a shell has; no core file for SIGQUIT,
        // and none of the test library's handlers.
        ::setpgid(0, 0);
        ::prctl(PR_SET_DUMPABLE, 0);
        std::signal(signal, SIG_DFL);
        const auto kill_the_group = [signal] {
            ::kill(0, signal);
        };
        armed = {no_reflink};
        if (!unnamed)
            armed.push_back(no_unnamed_file);
        armed.push_back(guardian_reports_to(reports.write));
        armed.push_back({"rename", 1, 0, kill_the_group});
        armed.push_back({"renameat", 1, 0, kill_the_group});
        [[maybe_unused]] const auto converted = s.convert();
        ::_exit(0);
    }
    reports.close_write();
    int status = 0;
    QCOMPARE(::waitpid(conversion, &status, 0), conversion);
    QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == signal,
             "the conversion was not killed as it was about to rename");
    // The reports end when every guardian has either died or closed its copy of the pipe.
    pid_t guardian = 0;
    while (::read(reports.read, &guardian, sizeof guardian) == sizeof guardian)
        QCOMPARE(::waitpid(guardian, nullptr, 0), guardian);

    QCOMPARE(entries(folder.path()), before);
    if (existing)
        QCOMPARE(read_file(s.destination), previous_content);
    QCOMPARE(read_file(s.source), s.content);
    QVERIFY2(guardian != 0, "no guardian started");
}

void fault_test::stopped_guardian_data() {
    QTest::addColumn<bool>("existing");
    QTest::newRow("existing file") << true;
    QTest::newRow("new name") << false;
}

// A guardian stopped (SIGSTOP) from its start: the conversion still ends, without waiting for it,
// and once it goes on it leaves the copy alone.
void fault_test::stopped_guardian() {
    QFETCH(bool, existing);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 70000, existing);
    QVERIFY(s.make());
    pipe_ends reports;
    QVERIFY(reports.read >= 0);
    int guardian = -1;
    const auto stop_the_guardian = [&] {
        pid_t pid = 0;
        QCOMPARE(::read(reports.read, &pid, sizeof pid), ssize_t(sizeof pid));
        guardian = ::pidfd_open(pid, 0);
        QVERIFY2(guardian >= 0, "pidfd_open of the guardian");
        QCOMPARE(::pidfd_send_signal(guardian, SIGSTOP, nullptr, 0), 0);
        stopped_guardian_pid = pid;
    };
    waited_for_stopped_guardian = false;
    armed = {no_reflink,
             no_unnamed_file,
             guardian_reports_to(reports.write),
             {"copy_file_range", 1, 0, stop_the_guardian}};

    const auto converted = s.convert();
    stopped_guardian_pid = 0;
    QVERIFY2(guardian >= 0, "the guardian was never stopped");
    // Continued, and waited for until it has ended: on every way out, so that none is left.
    const auto resume_and_wait = [guardian] {
        ::pidfd_send_signal(guardian, SIGCONT, nullptr, 0);
        pollfd ended{guardian, POLLIN, 0};
        return ::poll(&ended, 1, -1);
    };
    const auto let_it_end = qScopeGuard([&] {
        resume_and_wait();
        ::close(guardian);
    });
    QVERIFY2(!waited_for_stopped_guardian,
             "the conversion waited (waitpid) for its stopped guardian");
    QVERIFY2(converted, converted.error().c_str());
    QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));

    QCOMPARE(resume_and_wait(), 1);
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
    QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
}

void fault_test::folder_not_writable() {
    QTemporaryDir source_folder, folder;
    const scene s(source_folder.path(), folder.path(), offset + 100);
    QVERIFY(s.make());
    const QStringList before = entries(folder.path());
    ::chmod(QFile::encodeName(source_folder.path()).constData(), 0755);
    ::chmod(QFile::encodeName(s.source).constData(), 0644);
    ::chmod(QFile::encodeName(folder.path()).constData(), 0555);

    const QString outcome = in_child([&] {
        // Root writes anywhere; an ordinary user does not.
        if (::getuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0))
            return QStringLiteral("cannot drop privileges");
        return expect_failure(s, folder.path(), before, "Permission denied");
    });
    ::chmod(QFile::encodeName(folder.path()).constData(), 0700);
    QVERIFY2(outcome.isEmpty(), qPrintable(outcome));
}

void fault_test::file_size_limit() {
    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 100);
    QVERIFY(s.make());
    const QStringList before = entries(folder.path());

    const QString outcome = in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return QStringLiteral("cannot set the limit");
        return expect_failure(s, folder.path(), before, "File too large");
    });
    QVERIFY2(outcome.isEmpty(), qPrintable(outcome));
}

void fault_test::disk_full() {
    QTemporaryDir source_folder, folder;
    const scene s(source_folder.path(), folder.path(), offset + 200000);
    QVERIFY(write_file(s.source, s.content));

    const QString outcome = in_child([&] {
        // A private mount namespace, so the small file system is gone with the child.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return QStringLiteral("SKIP: no private mount namespace: ") +
                   QString::fromLocal8Bit(std::strerror(errno));
        if (::mount("tvhf-test", QFile::encodeName(folder.path()).constData(), "tmpfs", 0,
                    "size=64k") != 0)
            return QStringLiteral("SKIP: cannot mount a tmpfs: ") +
                   QString::fromLocal8Bit(std::strerror(errno));
        if (!write_file(s.destination, previous_content))
            return QStringLiteral("cannot write the previous destination");
        return expect_failure(s, folder.path(), {QStringLiteral("copy.bin")},
                              "No space left on device");
    });
    if (outcome.startsWith(QLatin1String("SKIP: ")))
        QSKIP(qPrintable(outcome.mid(6)));
    QVERIFY2(outcome.isEmpty(), qPrintable(outcome));
}

void fault_test::link_planted_in_a_shared_folder_data() {
    QTest::addColumn<bool>("by_another_user");
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("refused_with");

    // The first look at the destination is the check that it is not the source itself.
    QTest::newRow("another user's link, right after the first look") << true << "stat"
                                                                     << "cannot follow the link";
    QTest::newRow("another user's link, during the copy") << true << "copy_file_range"
                                                          << "cannot replace";
    QTest::newRow("the user's own link, right after the first look") << false << "stat"
                                                                     << "";
}

// Another local user plants a symbolic link at the destination in a world-writable sticky folder
// (/tmp, say) while the conversion runs, to make it overwrite a file of the user's. With
// fs.protected_symlinks=1, as Debian and Ubuntu ship it, the kernel follows no such link, and the
// conversion must not either; the user's own link there is followed as anywhere else.
void fault_test::link_planted_in_a_shared_folder() {
    QFETCH(bool, by_another_user);
    QFETCH(QString, step);
    QFETCH(QString, refused_with);

    if (::geteuid() != 0)
        QSKIP("needs root: two users of its own and the fs.protected_symlinks setting");
    const char *setting = "/proc/sys/fs/protected_symlinks";
    const QByteArray before_setting = read_file(QString::fromLatin1(setting));
    if (before_setting.isEmpty() || !write_file(QString::fromLatin1(setting), "1\n"))
        QSKIP("fs.protected_symlinks cannot be set here");
    const auto restore =
        qScopeGuard([&] { QVERIFY(write_file(QString::fromLatin1(setting), before_setting)); });

    constexpr uid_t user = 2001, other_user = 2002;
    QTemporaryDir base;
    const QString home = base.filePath(QStringLiteral("home"));
    const QString shared = base.filePath(QStringLiteral("shared"));
    const QString own_file = home + QStringLiteral("/important.txt");
    const QByteArray own_content("a file only its owner may change");
    const scene s(home, shared, offset + 70000, false);
    QVERIFY(QDir(base.path()).mkdir(QStringLiteral("home")) &&
            QDir(base.path()).mkdir(QStringLiteral("shared")));
    QVERIFY(s.make() && write_file(own_file, own_content));
    const auto owned = [](const QString &path, uid_t uid, mode_t mode) {
        const QByteArray name = QFile::encodeName(path);
        return ::chown(name.constData(), uid, uid) == 0 && ::chmod(name.constData(), mode) == 0;
    };
    QVERIFY(owned(base.path(), 0, 0755) && owned(shared, 0, 01777) && owned(home, user, 0700) &&
            owned(own_file, user, 0600) && owned(s.source, user, 0600));
    const QByteArray link_target = QFile::encodeName(own_file);
    const QByteArray link_name = QFile::encodeName(s.destination);

    // The other user, in a process of its own, plants the link when told to and says when done.
    pipe_ends orders, done;
    QVERIFY(orders.read >= 0 && done.read >= 0);
    const pid_t planter = ::fork();
    QVERIFY2(planter >= 0, "fork");
    if (planter == 0) {
        ::close(orders.write);
        ::close(done.read);
        char order = 0;
        const int error = !become(other_user) ? EPERM
                          : ::read(orders.read, &order, 1) != 1
                              ? 0
                              : (::symlink(link_target, link_name) == 0 ? 0 : errno);
        [[maybe_unused]] const auto written = ::write(done.write, &error, sizeof error);
        ::_exit(0);
    }
    const auto planter_ends = qScopeGuard([&] {
        orders.close_write();
        ::waitpid(planter, nullptr, 0);
    });

    const QString outcome = in_child([&]() -> QString {
        ::close(orders.read);
        ::close(done.write);
        if (!become(user))
            return QStringLiteral("cannot become uid 2001");
        const auto plant = [&] {
            if (!by_another_user) {
                QCOMPARE(::symlink(link_target, link_name), 0);
                return;
            }
            int error = -1;
            QCOMPARE(::write(orders.write, "L", 1), ssize_t(1));
            QCOMPARE(::read(done.read, &error, sizeof error), ssize_t(sizeof error));
            QCOMPARE(error, 0);
        };
        armed = {no_reflink, {step.toStdString(), 1, 0, plant}};
        const auto converted = s.convert();
        if (!armed.back().fired)
            return QStringLiteral("the link was never planted");
        if (converted)
            return refused_with.isEmpty() ? QString() : QStringLiteral("converted");
        return QStringLiteral("failed: ") + QString::fromStdString(converted.error());
    });

    if (refused_with.isEmpty()) {
        QVERIFY2(outcome.isEmpty(), qPrintable(outcome));
        QCOMPARE(read_file(own_file), converted_bytes(s.content, hf));
    } else {
        QVERIFY2(outcome.startsWith(QStringLiteral("failed: ") + refused_with),
                 qPrintable(outcome));
        QCOMPARE(read_file(own_file), own_content);
    }
    QVERIFY(QFileInfo(s.destination).isSymLink());
    QCOMPARE(entries(shared), QStringList{"copy.bin"});
    QCOMPARE(entries(home), QStringList({"important.txt", "source.bin"}));
}

QTEST_GUILESS_MAIN(fault_test)
#include "fault_test.moc"
