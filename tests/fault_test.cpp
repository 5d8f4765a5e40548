// Failures during a conversion: each must be reported, leave the source as it was, leave the
// destination as it was (absent, or its previous content) and leave no temporary file behind.

#include "error_text.h"
#include "failure_fields.h"
#include "failure_text.h"
#include "failure_words.h"
#include "signature.h"
#include "system_calls.h"
#include "test_files.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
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

namespace {

using namespace system_calls;
using conversion_steps::way;
using file_layer::destination_state;
using file_layer::operation;
using file_layer::reason;

// What ext4 answers to a reflink; declining it everywhere makes every file system take the same
// copy path.
const fault no_reflink = fail(call("ioctl"), EOPNOTSUPP);
// What FAT, exFAT, NTFS through FUSE and NFS answer to an unnamed file: the conversion then works
// with a named temporary file.
const fault no_unnamed_file = fail(call("openat"), EOPNOTSUPP);

/// The faults that make a conversion take `w`: no reflink, and no unnamed file for a named one.
std::vector<fault> taking(const way &w) {
    if (w.unnamed)
        return {no_reflink};
    return {no_reflink, no_unnamed_file};
}

const char *name_of(const way &w) {
    static const char *const names[] = {"named, new name", "named, existing file",
                                        "unnamed, new name", "unnamed, existing file"};
    return names[(w.unnamed ? 2 : 0) + (w.existing ? 1 : 0)];
}

// A guardian the test has stopped, and whether anything then waited for it: such a wait would
// never end, so the wrapper notes it and lets the guardian go on.
pid_t stopped_guardian_pid = 0;
bool waited_for_stopped_guardian = false;
// The process that converts, where a guardian forked from it runs the same wrappers.
pid_t converting_process = 0;

} // namespace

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

/// Fails the step called `step` of `w` with EIO; false when `w` has no such step.
bool arm_io_error(const way &w, const QString &step) {
    armed = taking(w);
    armed.push_back(fail(conversion_steps::at(w, step.toStdString())));
    return !armed.back().at.call.empty();
}

/// Gives up root for good in a forked child, as user and group `id`, also a member of `group`
/// when one is given.
bool become(uid_t id, gid_t group = 0) {
    return (group == 0 ? ::setgroups(0, nullptr) : ::setgroups(1, &group)) == 0 &&
           ::setresgid(id, id, id) == 0 && ::setresuid(id, id, id) == 0;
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
    return meanwhile(call("sigaction"), [report] {
        const pid_t self = ::getpid();
        [[maybe_unused]] const auto written = ::write(report, &self, sizeof self);
    });
}

/// Converts in a process group of its own, with `setup` armed, and kills the whole group with
/// `signal` just before the first of `kill_points` that comes; then
/// waits for that process and for every guardian it started, and returns how many there were.
int converted_in_a_killed_group(const scene &s, bool unnamed, int signal,
                                const std::vector<fault> &setup,
                                const std::vector<call_ref> &kill_points) {
    // Orphaned guardians come to this process, which can then wait for their end.
    [&] {
        QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }();
    const auto not_reaper = qScopeGuard([] { ::prctl(PR_SET_CHILD_SUBREAPER, 0); });
    pipe_ends reports;
    const pid_t conversion = ::fork();
    if (conversion == 0) {
        ::close(reports.read);
        // A group of its own, as a program started from a shell has; no core file for SIGQUIT,
        // and none of the test library's handlers.
        ::setpgid(0, 0);
        ::prctl(PR_SET_DUMPABLE, 0);
        std::signal(signal, SIG_DFL);
        converting_process = ::getpid();
        armed = {no_reflink};
        if (!unnamed)
            armed.push_back(no_unnamed_file);
        armed.push_back(guardian_reports_to(reports.write));
        armed.insert(armed.end(), setup.begin(), setup.end());
        for (const call_ref &point : kill_points)
            armed.push_back(meanwhile(point, [signal] { ::kill(0, signal); }));
        [[maybe_unused]] const auto converted = s.convert();
        ::_exit(0);
    }
    reports.close_write();
    int status = 0;
    [&] {
        QVERIFY2(conversion > 0 && reports.read >= 0, "fork");
        QCOMPARE(::waitpid(conversion, &status, 0), conversion);
        QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == signal,
                 "the conversion was not killed at the chosen moment");
    }();
    // The reports end when every guardian has either died or closed its copy of the pipe.
    int guardians = 0;
    for (pid_t guardian = 0; ::read(reports.read, &guardian, sizeof guardian) == sizeof guardian;
         ++guardians)
        ::waitpid(guardian, nullptr, 0);
    return guardians;
}

/// What is wrong with the box the window shows for `failed` in the conversion `s`: an English word
/// of the program's own after the fixed prefix (only paths, numbers and, on Linux, the system's
/// English text for a rare code stand in their isolates), a system error from the common ones
/// without its Arabic words, or a file it does not name: the one that failed, and the chosen one,
/// whose state the box must tell.
QString box_problem(const file_layer::error &failed, const scene &s) {
    QString text = failure_text(failed, to_path(s.destination));
    const QString shown = text;
    static const QRegularExpression isolated(QStringLiteral(u"[\u2066\u2068][^\u2069]*\u2069"));
    text.remove(isolated);
    static const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
    if (text.contains(latin))
        return QStringLiteral("English in the box: ") + shown;
    // The codes these tests provoke, each with its Arabic description.
    static const std::pair<int, QString> arabic[] = {
        {EIO, failure_words::io_error},
        {ENOSPC, failure_words::no_space},
        {EACCES, failure_words::permission_denied},
        {EFBIG, failure_words::too_large},
        {EROFS, failure_words::read_only_medium},
        {EDQUOT, failure_words::over_quota},
        {ENOENT, failure_words::not_found},
    };
    if (failed.why == file_layer::reason::system)
        for (const auto &[code, words] : arabic)
            if (code_of(failed) == code && !text.contains(words))
                return QStringLiteral("no Arabic description of the system's error: ") + shown;
    if (!shown.contains(
            QChar(0x2068) +
            QDir::toNativeSeparators(QString::fromStdU16String(failed.file.u16string())) +
            QChar(0x2069)))
        return QStringLiteral("the file is not named, isolated: ") + shown;
    const QString chosen = QChar(0x2068) + QDir::toNativeSeparators(s.destination) + QChar(0x2069);
    if (!shown.contains(chosen))
        return QStringLiteral("the chosen name is not named, isolated: ") + shown;
    // A failure that left the name as it was says what it holds: the file that stood there, or
    // none.
    if (failed.state == file_layer::destination_state::as_before &&
        failed.why != file_layer::reason::same_as_source &&
        !shown.contains(
            (s.existing ? failure_words::nothing_changed_in : failure_words::no_file_made_as)
                .arg(chosen)))
        return QStringLiteral("the box says otherwise what the chosen name holds (%1): ")
                   .arg(s.existing ? QStringLiteral("it held a file") : QStringLiteral("none")) +
               shown;
    return {};
}

/// What a failed conversion must have left as it was: the source, the destination (absent, or its
/// previous content) and the entries of its folder.
struct untouched {
    QString folder;
    QStringList entries;
};

/// Converts `s` and says what is wrong, empty when nothing is: the armed fault `ran` (when given)
/// never acted, the conversion reported success, its failure lacks a field of `wanted`, the box
/// the window shows for it is wrong (box_problem), or, with `as_before`, something changed.
QString expect_failure(const scene &s, const failure_fields &wanted,
                       const std::optional<untouched> &as_before = {}, const fault *ran = nullptr) {
    const auto converted = s.convert();
    if (ran && !ran->fired)
        return QStringLiteral("the armed call never ran: %1 #%2")
            .arg(QString::fromStdString(ran->at.call))
            .arg(ran->at.nth);
    if (converted)
        return QStringLiteral("the conversion reported success");
    if (const QString wrong = unless(wanted, converted.error()); !wrong.isEmpty())
        return wrong;
    if (const QString problem = box_problem(converted.error(), s); !problem.isEmpty())
        return problem;
    return as_before ? s.check_untouched(as_before->folder, as_before->entries) : QString();
}

} // namespace

Q_DECLARE_METATYPE(system_calls::file_system_answer)

class fault_test : public QObject {
    Q_OBJECT

private slots:
    void init() { armed = {}; }
    void steps_in_order_data();
    void steps_in_order();
    void io_error_data();
    void io_error();
    void failure_after_the_rename_data();
    void failure_after_the_rename();
    void read_back_mismatch_data();
    void read_back_mismatch();
    void read_back_without_direct_reads_data();
    void read_back_without_direct_reads();
    void reach_by_the_kernels_word_data();
    void reach_by_the_kernels_word();
    void read_back_into_a_buffer_faulted_in();
    void read_back_without_asynchronous_reads_data();
    void read_back_without_asynchronous_reads();
    void read_back_asks_for_the_next_block_first();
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
    void guardian_leaves_another_file_of_its_name_data();
    void guardian_leaves_another_file_of_its_name();
    void times_given_again_through_the_open_file();
    void sweep_data();
    void sweep();
    void folder_not_writable();
    void temporary_file_its_owners_alone_data();
    void temporary_file_its_owners_alone();
    void image_its_owner_cannot_read_data();
    void image_its_owner_cannot_read();
    void file_size_limit();
    void disk_full();
    void link_planted_in_a_shared_folder_data();
    void link_planted_in_a_shared_folder();
};

const way unnamed_existing{.unnamed = true, .existing = true};
const way unnamed_new{.unnamed = true, .existing = false};
const way named_existing{.unnamed = false, .existing = true};
const way named_new{.unnamed = false, .existing = false};

void fault_test::steps_in_order_data() {
    QTest::addColumn<bool>("unnamed");
    QTest::addColumn<bool>("existing");
    for (const way &w : {unnamed_existing, unnamed_new, named_existing, named_new})
        QTest::addRow("%s", name_of(w)) << w.unnamed << w.existing;
}

// The step table against the calls a conversion makes: where the file layer changes its order,
// this fails, naming the first call that differs, and the table is what changes.
void fault_test::steps_in_order() {
    QFETCH(bool, unnamed);
    QFETCH(bool, existing);

    QTemporaryDir folder;
    const way w{.unnamed = unnamed, .existing = existing};
    const scene s(folder.path(), folder.path(), offset + 70000, existing);
    QVERIFY(s.make());
    armed = taking(w);
    start_recording();
    const bool converted = bool(s.convert());
    const std::vector<std::string> made = stop_recording();
    QVERIFY(converted);

    const auto steps = conversion_steps::steps_of(w);
    QStringList listed, seen;
    for (const auto &step : steps)
        listed << QString::fromStdString(step.at.call == "copy" ? "copy_file_range" : step.at.call);
    for (const std::string &made_call : made)
        seen << QString::fromStdString(made_call);
    for (qsizetype i = 0; i < std::max(listed.size(), seen.size()); ++i) {
        const QString step = i < qsizetype(steps.size())
                                 ? QString::fromStdString(steps[std::size_t(i)].name)
                                 : QStringLiteral("(none)");
        QVERIFY2(listed.value(i) == seen.value(i),
                 qPrintable(QStringLiteral("call %1: the table has %2 (%3), the conversion made "
                                           "%4; the calls made: %5")
                                .arg(i + 1)
                                .arg(listed.value(i, QStringLiteral("nothing")), step,
                                     seen.value(i, QStringLiteral("nothing")),
                                     seen.join(QLatin1Char(' ')))));
    }
}

void fault_test::io_error_data() {
    QTest::addColumn<bool>("unnamed");
    QTest::addColumn<bool>("existing");
    QTest::addColumn<QString>("step");

    // Every step of a conversion up to the moment its copy stands under the chosen name that an
    // I/O error fails.
    const char *const copy_steps[] = {
        "copying the first slice",  "finding the source's end", "reading the old signature",
        "writing the signature",    "syncing the copy's data",  "reading the copy back",
        "reading the source again", "taking the times",         "syncing the copy",
    };
    const auto add = [](const way &w, const char *step) {
        QTest::addRow("%s, %s", name_of(w), step)
            << w.unnamed << w.existing << QString::fromLatin1(step);
    };
    add(unnamed_existing, "creating the unnamed file");
    for (const char *step : copy_steps)
        add(unnamed_existing, step);
    add(unnamed_existing, "linking it under a fresh name");
    add(unnamed_existing, "renaming it into place");
    add(unnamed_new, "linking it in");
    add(named_existing, "creating the named file");
    for (const char *step : copy_steps)
        add(named_existing, step);
    add(named_existing, "opening it again to hold it");
    add(named_existing, "closing it");
    add(named_existing, "renaming it into place");
}

void fault_test::io_error() {
    QFETCH(bool, unnamed);
    QFETCH(bool, existing);
    QFETCH(QString, step);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 70000, existing);
    QVERIFY(s.make());
    const QStringList before = entries(folder.path());

    QVERIFY2(arm_io_error({.unnamed = unnamed, .existing = existing}, step), "no such step");
    const QString wrong =
        expect_failure(s, {.code = EIO}, untouched{folder.path(), before}, &armed.back());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void fault_test::failure_after_the_rename_data() {
    QTest::addColumn<bool>("unnamed");
    QTest::addColumn<QString>("step");

    QTest::newRow("unnamed, closing the copy") << true << "closing it in place";
    QTest::newRow("unnamed, syncing the folder") << true << "syncing the folder";
    QTest::newRow("named, syncing the folder") << false << "syncing the folder";
    // Only its owner may open the copy until it stands under its name.
    QTest::newRow("unnamed, taking the permissions") << true << "taking the permissions";
    QTest::newRow("unnamed, syncing its permissions") << true << "syncing its permissions";
    QTest::newRow("named, taking the permissions") << false << "taking the permissions";
    QTest::newRow("named, syncing its permissions") << false << "syncing its permissions";
}

// Once the copy stands under the chosen name, a failure must not read as if nothing had happened.
void fault_test::failure_after_the_rename() {
    QFETCH(bool, unnamed);
    QFETCH(QString, step);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 70000);
    QVERIFY(s.make());
    QVERIFY2(arm_io_error({.unnamed = unnamed, .existing = true}, step), "no such step");

    const QString wrong = expect_failure(
        s,
        {.file = to_path(s.destination), .code = EIO, .state = destination_state::copy_unconfirmed},
        {}, &armed.back());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
    QCOMPARE(read_file(s.source), s.content);
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
}

void fault_test::read_back_mismatch_data() {
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("index");
    QTest::addColumn<qint64>("reported");

    // The image is smaller than one read: the index is the offset in the file.
    QTest::newRow("copy, signature's place")
        << "reading the copy back" << 0x1A000 << qint64(106496);
    QTest::newRow("copy, last byte")
        << "reading the copy back" << 0x1A000 + 70000 - 1 << qint64(176495);
    QTest::newRow("source read again, first byte") << "reading the source again" << 0 << qint64(0);
}

// The medium hands back other bytes than it was given, without an error.
void fault_test::read_back_mismatch() {
    QFETCH(QString, step);
    QFETCH(int, index);
    QFETCH(qint64, reported);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 70000);
    QVERIFY(s.make());
    const QStringList before = entries(folder.path());
    armed = {no_reflink,
             invert_byte(conversion_steps::at(unnamed_existing, step.toStdString()), index)};

    const QString wrong = expect_failure(s,
                                         {.what = operation::read_back,
                                          .file = to_path(s.destination),
                                          .why = reason::medium_differs,
                                          .at = std::uint64_t(reported)},
                                         untouched{folder.path(), before}, &armed.back());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void fault_test::read_back_without_direct_reads_data() {
    QTest::addColumn<QString>("step");

    // File systems without direct I/O refuse O_DIRECT as it is set; others at the first read when
    // its alignment does not suit them.
    QTest::newRow("O_DIRECT refused") << "reading past the cache";
    QTest::newRow("direct read refused") << "reading the copy back";
}

// Where the copy cannot be read past the cache, its pages are dropped and it is read again, from
// the medium if the kernel dropped them; the conversion does not count that as proof.
void fault_test::read_back_without_direct_reads() {
    QFETCH(QString, step);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 3000000);
    QVERIFY(s.make());
    armed = {no_reflink, fail(conversion_steps::at(unnamed_existing, step.toStdString()), EINVAL),
             observe(call("posix_fadvise"))};

    const auto converted = s.convert();
    QVERIFY2(converted, described(converted.error()).c_str());
    QVERIFY2(armed[1].fired, "the direct read was never tried");
    QVERIFY2(armed[2].fired, "the cached pages were not dropped");
    // Still compared, but no proof that the medium holds the copy: the log says so.
    QVERIFY2(!converted.value().checked_on_medium,
             "a read-back through the cache counted as read from the medium");
    QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
}

namespace {

/// A sysfs of the case's own under `root`: the block devices 7:0 (loop0, reading its backing
/// file with direct I/O when `loop_dio`), 259:0 (a partition of loop0), 253:0 (a device-mapper
/// device over loop0), 253:1 (a device-mapper device with nothing under it) and 254:0 (a disk).
bool make_sysfs(const QString &root, bool loop_dio) {
    QDir dir(root);
    const QString block = QStringLiteral("sys/devices/virtual/block/");
    const QString loop = block + QStringLiteral("loop0");
    const QString disk = QStringLiteral("sys/devices/pci0000:00/block/vda");
    const auto link = [&](const QString &target, const QString &name) {
        return ::symlink(QFile::encodeName(target).constData(),
                         QFile::encodeName(dir.filePath(name)).constData()) == 0;
    };
    return dir.mkpath(loop + QStringLiteral("/loop")) &&
           dir.mkpath(loop + QStringLiteral("/slaves")) &&
           dir.mkpath(loop + QStringLiteral("/loop0p1")) &&
           write_file(dir.filePath(loop + QStringLiteral("/loop0p1/partition")), "1\n") &&
           write_file(dir.filePath(loop + QStringLiteral("/loop/dio")), loop_dio ? "1\n" : "0\n") &&
           dir.mkpath(block + QStringLiteral("dm-0/slaves")) &&
           dir.mkpath(block + QStringLiteral("dm-0/dm")) &&
           link(QStringLiteral("../../loop0"), block + QStringLiteral("dm-0/slaves/loop0")) &&
           dir.mkpath(block + QStringLiteral("dm-1/slaves")) &&
           dir.mkpath(block + QStringLiteral("dm-1/dm")) &&
           dir.mkpath(disk + QStringLiteral("/slaves")) &&
           dir.mkpath(QStringLiteral("sys/dev/block")) &&
           link(QStringLiteral("../../devices/virtual/block/loop0"),
                QStringLiteral("sys/dev/block/7:0")) &&
           link(QStringLiteral("../../devices/virtual/block/loop0/loop0p1"),
                QStringLiteral("sys/dev/block/259:0")) &&
           link(QStringLiteral("../../devices/virtual/block/dm-0"),
                QStringLiteral("sys/dev/block/253:0")) &&
           link(QStringLiteral("../../devices/virtual/block/dm-1"),
                QStringLiteral("sys/dev/block/253:1")) &&
           link(QStringLiteral("../../devices/pci0000:00/block/vda"),
                QStringLiteral("sys/dev/block/254:0"));
}

} // namespace

void fault_test::reach_by_the_kernels_word_data() {
    QTest::addColumn<file_system_answer>("said");
    QTest::addColumn<bool>("loop_dio");
    QTest::addColumn<bool>("medium");

    const file_system_answer ext4_on_loop0;
    const auto with = [&](auto change) {
        file_system_answer said = ext4_on_loop0;
        change(said);
        return said;
    };
    QTest::newRow("ext4, loop device with direct I/O") << ext4_on_loop0 << true << true;
    QTest::newRow("ext4, loop device reading through the host's cache")
        << ext4_on_loop0 << false << false;
    QTest::newRow("ext4, a disk") << with([](auto &a) { a.major = 254; }) << false << true;
    QTest::newRow("ext4, partition of a loop device with direct I/O")
        << with([](auto &a) { a.major = 259; }) << true << true;
    QTest::newRow("ext4, partition of a loop device through the cache")
        << with([](auto &a) { a.major = 259; }) << false << false;
    QTest::newRow("ext4, device-mapper over a loop device with direct I/O")
        << with([](auto &a) { a.major = 253; }) << true << true;
    QTest::newRow("ext4, device-mapper over a loop device through the cache")
        << with([](auto &a) { a.major = 253; }) << false << false;
    QTest::newRow("ext4, device-mapper with no device under it") << with([](auto &a) {
        a.major = 253;
        a.minor = 1;
    }) << true << false;
    QTest::newRow("no block device (NFS, overlay)") << with([](auto &a) {
        a.major = 0;
        a.minor = 42;
    }) << true << false;
    QTest::newRow("FUSE") << with([](auto &a) { a.type = 0x65735546; }) << true << false;
    QTest::newRow("tmpfs") << with([](auto &a) { a.type = 0x01021994; }) << true << false;
    QTest::newRow("btrfs") << with([](auto &a) { a.type = 0x9123683e; }) << true << false;
    QTest::newRow("direct-I/O alignment 0 (data=journal)")
        << with([](auto &a) { a.alignment = 0; }) << true << false;
    QTest::newRow("no direct-I/O alignment in the answer")
        << with([](auto &a) { a.alignment.reset(); }) << true << false;
    QTest::newRow("statx fails") << with([](auto &a) { a.statx_error = ENOSYS; }) << true << false;
}

// The read-back counts as proof only where the kernel says that a direct read of the copy reaches
// the medium: the file system, the file's direct-I/O alignment and every block device down to the
// medium, as fstatfs, statx and sysfs describe them (here as each row describes them, wherever
// the suite runs). The comparison runs all the same.
void fault_test::reach_by_the_kernels_word() {
    QFETCH(file_system_answer, said);
    QFETCH(bool, loop_dio);
    QFETCH(bool, medium);

    QTemporaryDir folder, root;
    QVERIFY(make_sysfs(root.path(), loop_dio));
    const scene s(folder.path(), folder.path(), offset + 3000000);
    QVERIFY(s.make());
    armed = {no_reflink};
    file_system = said;
    sysfs = root.path().toStdString();
    const auto as_it_is = qScopeGuard([] {
        file_system.reset();
        sysfs.clear();
    });

    const auto converted = s.convert();
    QVERIFY2(converted, described(converted.error()).c_str());
    QCOMPARE(converted.value().checked_on_medium, medium);
    QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
}

// Every read of the copy goes into memory that is there already: btrfs serves a direct read into
// pages not yet faulted in from its cache.
void fault_test::read_back_into_a_buffer_faulted_in() {
    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 3000000);
    QVERIFY(s.make());
    armed = {no_reflink};
    QStringList absent;
    before_pread = [&](int, const void *buffer, std::size_t n) {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto first = reinterpret_cast<std::uintptr_t>(buffer) / page * page;
        const auto end = reinterpret_cast<std::uintptr_t>(buffer) + n;
        std::vector<unsigned char> resident((end - first + page - 1) / page);
        if (::mincore(reinterpret_cast<void *>(first), end - first, resident.data()) != 0)
            absent << QStringLiteral("mincore: ") + QString::fromLocal8Bit(std::strerror(errno));
        const auto missing = std::count_if(resident.begin(), resident.end(),
                                           [](unsigned char r) { return (r & 1) == 0; });
        if (missing > 0)
            absent << QStringLiteral("%1 of %2 pages of a read of %3 bytes")
                          .arg(missing)
                          .arg(resident.size())
                          .arg(n);
    };
    const auto no_hook = qScopeGuard([] { before_pread = {}; });

    const auto converted = s.convert();
    QVERIFY2(converted, described(converted.error()).c_str());
    QVERIFY2(absent.isEmpty(),
             qPrintable(QStringLiteral("read into memory not yet there: ") + absent.join("; ")));
}

void fault_test::read_back_without_asynchronous_reads_data() {
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("error");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("bad_byte"); // the byte the medium inverts, or -1
    QTest::addColumn<qint64>("reported");

    const QString ring = QStringLiteral("setting up the kernel's reading ring");
    const QString first = QStringLiteral("asking for the copy's first block");
    const qint64 small = offset + 3000000, two_blocks = (qint64{8} << 20) + 5000;
    // A kernel without io_uring, or one (io_uring_disabled) or a seccomp filter that refuses it.
    QTest::newRow("no io_uring") << ring << ENOSYS << small << qint64(-1) << qint64(-1);
    QTest::newRow("io_uring refused") << ring << EPERM << small << qint64(-1) << qint64(-1);
    // A read the ring will not take: this block and the next are read when waited for.
    QTest::newRow("a read refused, two blocks")
        << first << EAGAIN << two_blocks << qint64(-1) << qint64(-1);
    QTest::newRow("no io_uring, the medium alters a byte")
        << ring << ENOSYS << small << qint64(0x1A000) << qint64(106496);
}

// Where the kernel's ring is refused, each block is read when it is waited for: still past the
// cache, still proof where the kernel says a direct read reaches the medium (here a disk on a
// loop device with direct I/O, as the case's sysfs says), and still compared.
void fault_test::read_back_without_asynchronous_reads() {
    QFETCH(QString, step);
    QFETCH(int, error);
    QFETCH(qint64, size);
    QFETCH(qint64, bad_byte);
    QFETCH(qint64, reported);

    QTemporaryDir folder, root;
    QVERIFY(make_sysfs(root.path(), true));
    const scene s(folder.path(), folder.path(), size);
    QVERIFY(s.make());
    const QStringList before = entries(folder.path());
    armed = {no_reflink, fail(conversion_steps::at(unnamed_existing, step.toStdString()), error)};
    if (bad_byte >= 0)
        armed.push_back(
            invert_byte(conversion_steps::at(unnamed_existing, "reading the copy back"), bad_byte));
    file_system = file_system_answer{};
    sysfs = root.path().toStdString();
    const auto as_it_is = qScopeGuard([] {
        file_system.reset();
        sysfs.clear();
    });

    if (bad_byte >= 0) {
        const QString wrong = expect_failure(s,
                                             {.what = operation::read_back,
                                              .file = to_path(s.destination),
                                              .why = reason::medium_differs,
                                              .at = std::uint64_t(reported)},
                                             untouched{folder.path(), before}, &armed.back());
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        return;
    }
    start_recording();
    const auto converted = s.convert();
    const std::vector<std::string> made = stop_recording();
    QVERIFY2(armed[1].fired, qPrintable(QStringLiteral("never reached: ") + step));
    QVERIFY2(converted, described(converted.error()).c_str());
    QVERIFY2(converted.value().checked_on_medium,
             "a read-back without the kernel's ring no longer counted as read from the medium");
    QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
    // Once refused, the ring is asked nothing more.
    const auto asked = std::count(made.begin(), made.end(), std::string("io_uring_submit"));
    QCOMPARE(int(asked), step == QLatin1String("asking for the copy's first block") ? 1 : 0);
}

// The medium reads the next block while the last one is compared: the second block is asked for
// before the source is read again to compare the first.
void fault_test::read_back_asks_for_the_next_block_first() {
    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), (qint64{8} << 20) + 5000);
    QVERIFY(s.make());
    armed = {no_reflink};
    start_recording();
    const auto converted = s.convert();
    const std::vector<std::string> made = stop_recording();
    QVERIFY2(converted, described(converted.error()).c_str());

    QStringList seen;
    for (const std::string &call : made)
        seen << QString::fromStdString(call);
    const qsizetype first = seen.indexOf(QStringLiteral("io_uring_submit"));
    QVERIFY2(first >= 0, qPrintable(QStringLiteral("no read asked of the kernel's ring; the calls "
                                                   "made: ") +
                                    seen.join(QLatin1Char(' '))));
    // The first block, the second, then the source's first piece to compare the first block with.
    QCOMPARE(seen.mid(first, 5),
             QStringList({"io_uring_submit", "pread", "io_uring_submit", "pread", "pread"}));
    QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
}

void fault_test::name_checked_after_the_commit_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<failure_fields>("reported");

    const auto unconfirmed = destination_state::copy_unconfirmed;
    QTest::newRow("removed") << "remove"
                             << failure_fields{.what = operation::read_attributes,
                                               .code = ENOENT,
                                               .state = unconfirmed};
    QTest::newRow("another file") << "replace"
                                  << failure_fields{.why = reason::other_file_in_place,
                                                    .state = unconfirmed};
    QTest::newRow("cut short") << "truncate"
                               << failure_fields{.why = reason::other_size_in_place,
                                                 .at = 100,
                                                 .expected = 176496,
                                                 .state = unconfirmed};
}

// What a system that ignores the request to keep the file, or another program, does between the
// commit and the end: the chosen name no longer leads to the copy that was read back.
void fault_test::name_checked_after_the_commit() {
    QFETCH(QString, change);
    QFETCH(failure_fields, reported);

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
    armed = {no_reflink, system_calls::meanwhile(
                             conversion_steps::at(unnamed_new, "syncing the folder"), meanwhile)};

    reported.file = to_path(s.destination);
    const QString wrong = expect_failure(s, reported, {}, &armed.back());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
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
    for (const QString &method : declined)
        armed.push_back(
            fail(call(method.toStdString()), method == QLatin1String("sendfile") ? EINVAL
                                             : method == QLatin1String("openat") ? EOPNOTSUPP
                                                                                 : EXDEV));

    const auto converted = s.convert();
    QVERIFY2(converted, described(converted.error()).c_str());
    for (const fault &f : armed)
        QVERIFY2(f.fired, f.at.call.c_str());
    QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
}

void fault_test::kernel_copy_fails_after_part_of_the_file_data() {
    QTest::addColumn<int>("error");
    // What a file system answers to decline the method, and a failing medium.
    QTest::newRow("EXDEV") << EXDEV;
    QTest::newRow("EIO") << EIO;
}

// The first slice of the kernel copy is in the temporary file when the next call fails. Even an
// answer that declines the method at the start is a failure of the copy now: the next method
// starting again would tear the copy, and only the read-back would then see it, as a failing
// medium. The user reads what happened, and nothing changes.
void fault_test::kernel_copy_fails_after_part_of_the_file() {
    QFETCH(int, error);

    QTemporaryDir folder;
    // Past the kernel copy's first slice of 32 MiB.
    const scene s(folder.path(), folder.path(), (qint64{32} << 20) + offset + 70000);
    QVERIFY(s.make());
    const QStringList before = entries(folder.path());
    armed = {no_reflink,
             fail(conversion_steps::at({.two_slices = true}, "copying the next slice"), error),
             observe(call("sendfile"))};

    const QString wrong = expect_failure(
        s, {.what = operation::copy_to, .file = to_path(s.destination), .code = error},
        untouched{folder.path(), before}, &armed[1]);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    QVERIFY2(!armed[2].fired, "sendfile started the copy again after a part of it was copied");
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
    armed = {no_reflink, fail(system_calls::call(call.toStdString()), error)};

    const auto converted = s.convert();
    QVERIFY2(armed.back().fired, "the step never ran");
    QVERIFY2(converted, described(converted.error()).c_str());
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
    // The copy is whole and read back; the source, read again to compare, differs from it.
    QTest::newRow("rewrite with its times put back, during the read-back") << "read-back" << true;
}

// A writer between two steps of the copy: one appends to the image and puts its times back, as
// `cp -p` would (only the size shows it), one rewrites part of it in place (only the modification
// time shows it), one rewrites it during the read-back and puts its times back (only the change
// time shows it: the mismatch is the image's, not the medium's).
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
            file.close();
            if (change == QLatin1String("read-back"))
                QCOMPARE(
                    ::utimensat(AT_FDCWD, QFile::encodeName(s.source).constData(), old_times, 0),
                    0);
        }
    };
    // The second read of each method is the one that finds the end of the first pass.
    if (change == QLatin1String("read-back"))
        armed = {
            no_reflink,
            meanwhile(conversion_steps::at(unnamed_existing, "reading the source again"), writer)};
    else if (kernel_copy)
        armed = {
            no_reflink,
            meanwhile(conversion_steps::at(unnamed_existing, "finding the source's end"), writer)};
    else
        armed = {no_reflink, fail(call("copy_file_range"), EXDEV), fail(call("sendfile"), EINVAL),
                 meanwhile(call("pread", 2), writer)};

    // The source is not as it was: the writer changed it.
    const QString wrong = expect_failure(s, {.why = reason::source_changed}, {}, &armed.back());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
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
        armed.push_back(fail(system_calls::call(method.toStdString()),
                             method == QLatin1String("sendfile") ? EINVAL : EXDEV));
    armed.push_back(end_early(system_calls::call(call.toStdString(), nth)));

    if (converts) {
        const auto converted = s.convert();
        QVERIFY2(armed.back().fired, "the step never ran");
        QVERIFY2(converted, described(converted.error()).c_str());
        QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
        QCOMPARE(entries(folder.path()), before);
    } else {
        const QString wrong =
            expect_failure(s, {.why = reason::copy_ended_early, .expected = std::uint64_t(size)},
                           untouched{folder.path(), before}, &armed.back());
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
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
    const way w{.unnamed = unnamed, .existing = existing};
    armed = taking(w);
    armed.push_back(meanwhile(conversion_steps::at(w, "copying the first slice"), move_the_folder));

    // The copy goes into the folder held from the start; the chosen name, now in another folder,
    // does not lead to it, and the check after the commit says so.
    const QString wrong = expect_failure(s,
                                         {.what = operation::read_attributes,
                                          .file = to_path(s.destination),
                                          .code = ENOENT,
                                          .state = destination_state::copy_unconfirmed},
                                         {}, &armed.back());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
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

    const way w{.unnamed = unnamed, .existing = existing};
    const int guardians = converted_in_a_killed_group(
        s, unnamed, signal, {}, {conversion_steps::at(w, "renaming it into place")});
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(guardians > 0, "no guardian started");

    QCOMPARE(entries(folder.path()), before);
    if (existing)
        QCOMPARE(read_file(s.destination), previous_content);
    QCOMPARE(read_file(s.source), s.content);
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
    QByteArray guardian_name;
    const auto stop_the_guardian = [&] {
        pid_t pid = 0;
        QCOMPARE(::read(reports.read, &pid, sizeof pid), ssize_t(sizeof pid));
        guardian = ::pidfd_open(pid, 0);
        QVERIFY2(guardian >= 0, "pidfd_open of the guardian");
        QCOMPARE(::pidfd_send_signal(guardian, SIGSTOP, nullptr, 0), 0);
        stopped_guardian_pid = pid;
        // A name of its own, which pkill and killall aimed at the program do not match.
        guardian_name = read_file(QStringLiteral("/proc/%1/comm").arg(pid));
    };
    waited_for_stopped_guardian = false;
    before_waitpid = [](pid_t pid, int options) {
        if (pid > 0 && pid == stopped_guardian_pid && (options & WNOHANG) == 0) {
            waited_for_stopped_guardian = true;
            ::kill(pid, SIGCONT);
        }
    };
    const auto no_hook = qScopeGuard([] { before_waitpid = {}; });
    const way w{.unnamed = false, .existing = existing};
    armed = taking(w);
    armed.push_back(guardian_reports_to(reports.write));
    armed.push_back(
        meanwhile(conversion_steps::at(w, "copying the first slice"), stop_the_guardian));

    const auto converted = s.convert();
    stopped_guardian_pid = 0;
    QVERIFY2(guardian >= 0, "the guardian was never stopped");
    QCOMPARE(guardian_name, QByteArray("tvhf-guardian\n"));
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
    QVERIFY2(converted, described(converted.error()).c_str());
    QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));

    QCOMPARE(resume_and_wait(), 1);
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
    QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
}

void fault_test::guardian_leaves_another_file_of_its_name_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("nth");

    // The second try at a name, the guardian's second message, and the rename.
    QTest::newRow("openat #3") << "openat" << 3;
    QTest::newRow("send #2") << "send" << 2;
    QTest::newRow("rename #1") << "renameat" << 1;
}

// The name first tried for the named file is taken by another file meanwhile, so its O_EXCL
// create fails and another name is taken: the guardian must never remove that other file, however
// the program is killed after.
void fault_test::guardian_leaves_another_file_of_its_name() {
    QFETCH(QString, call);
    QFETCH(int, nth);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 70000, false);
    QVERIFY(s.make());
    const QByteArray other_content("another program's file that took the name first");
    // The first named create (openat #1 is the declined unnamed file).
    const fault take_the_name =
        meanwhile(conversion_steps::at(named_new, "creating the named file"), [&] {
            if (::getpid() != converting_process)
                return;
            QVERIFY(write_file(folder.filePath(QString::fromStdString(
                                   std::filesystem::path(opening).filename().string())),
                               other_content));
        });
    converted_in_a_killed_group(s, false, SIGKILL, {take_the_name},
                                {system_calls::call(call.toStdString(), nth)});
    if (QTest::currentTestFailed())
        return;

    QStringList left = entries(folder.path());
    const QStringList taken = left.filter(QStringLiteral(".tvhf-converter-"));
    QVERIFY2(taken.size() == 1,
             qPrintable(QStringLiteral("the folder holds ") + left.join(QLatin1Char(' '))));
    QCOMPARE(read_file(folder.filePath(taken.first())), other_content);
    const QByteArray copy = read_file(s.destination);
    QVERIFY2(!QFile::exists(s.destination) || copy == converted_bytes(s.content, hf),
             "the chosen name holds a partial copy");
    left.removeAll(taken.first());
    left.removeAll(QStringLiteral("copy.bin"));
    QCOMPARE(left, QStringList{"source.bin"});
}

// Another file put under the chosen name right after the commit (another conversion into the
// same name, say) keeps its own times: the copy's are given again through its open file, never
// by the name.
void fault_test::times_given_again_through_the_open_file() {
    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 70000, false);
    QVERIFY(s.make());
    QVERIFY(set_times(s.source, {1000000000'000000000, 1000000500'000000000}));
    const QString other = folder.filePath(QStringLiteral("other.bin"));
    const file_times other_times{1200000000'000000000, 1200000500'000000000};
    const auto put_another_file_there = [&] {
        QVERIFY(write_file(other, previous_content) && set_times(other, other_times));
        QCOMPARE(::rename(QFile::encodeName(other).constData(),
                          QFile::encodeName(s.destination).constData()),
                 0);
    };
    armed = taking(named_new);
    armed.push_back(
        meanwhile(conversion_steps::at(named_new, "syncing the folder"), put_another_file_there));

    const auto converted = s.convert();
    QVERIFY2(armed.back().fired, "the folder was never synced");
    QVERIFY2(!converted, "the conversion did not see the other file under its name");
    // Before its content is read, which may move its access time.
    QCOMPARE(times_of(s.destination).modification, other_times.modification);
    QCOMPARE(times_of(s.destination).access, other_times.access);
    QCOMPARE(read_file(s.destination), previous_content);
}

void fault_test::sweep_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("age"); // seconds the sweeping conversion's clock runs ahead
    QTest::addColumn<bool>("removed");

    QTest::newRow("abandoned") << "file" << 120 << true;
    QTest::newRow("changed a moment ago") << "file" << 0 << false;
    QTest::newRow("changed 50 s ago") << "file" << 50 << false;
    QTest::newRow("another user's") << "another user's" << 120 << false;
    QTest::newRow("a link") << "link" << 120 << false;
    QTest::newRow("a folder") << "folder" << 120 << false;
    QTest::newRow("a look-alike lower-case name") << "lower-case" << 120 << false;
    QTest::newRow("a name one digit longer") << "longer" << 120 << false;
    QTest::newRow("locked by another process") << "locked" << 120 << false;
    QTest::newRow("with a second link") << "second link" << 120 << false;
    QTest::newRow("the copy another conversion is writing") << "conversion" << 120 << false;
}

// A conversion removes from its folder only what a killed conversion of this user's left there:
// the exact name the program makes, a regular file of its own with no other link, unchanged for
// a minute, that no running conversion holds locked. Everything else stays as it was.
void fault_test::sweep() {
    QFETCH(QString, kind);
    QFETCH(int, age);
    QFETCH(bool, removed);

    if (kind == QLatin1String("another user's") && ::geteuid() != 0)
        QSKIP("needs root to give a file to another user");
    QTemporaryDir folder, sources;
    const scene s(sources.path(), folder.path(), offset + 70000, false);
    QVERIFY(s.make());
    const QString name = kind == QLatin1String("lower-case") ? ".tvhf-converter-deadbeefcafe"
                         : kind == QLatin1String("longer")   ? ".tvhf-converter-0123456789ABC"
                                                             : ".tvhf-converter-0123456789AB";
    const QString left = folder.filePath(name);
    const QByteArray left_name = QFile::encodeName(left);
    QStringList others;
    pipe_ends locked, holding;
    pid_t holder = -1;
    if (kind == QLatin1String("link")) {
        const QString precious = folder.filePath(QStringLiteral("precious.txt"));
        QVERIFY(write_file(precious, previous_content));
        QCOMPARE(::symlink("precious.txt", left_name.constData()), 0);
        others << QStringLiteral("precious.txt");
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir(folder.path()).mkdir(name));
    } else if (kind != QLatin1String("conversion")) {
        QVERIFY(write_file(left, "left behind"));
    }
    if (kind == QLatin1String("another user's"))
        QCOMPARE(::chown(left_name.constData(), 2002, 2002), 0);
    if (kind == QLatin1String("second link")) {
        QCOMPARE(::link(left_name.constData(),
                        QFile::encodeName(folder.filePath(QStringLiteral("kept.txt"))).constData()),
                 0);
        others << QStringLiteral("kept.txt");
    }
    if (kind == QLatin1String("locked")) {
        holder = ::fork();
        QVERIFY2(holder >= 0, "fork");
        if (holder == 0) {
            const int fd = ::open(left_name.constData(), O_RDONLY | O_CLOEXEC);
            const char ready = fd >= 0 && ::flock(fd, LOCK_SH) == 0 ? 'L' : 'E';
            [[maybe_unused]] const auto written = ::write(locked.write, &ready, 1);
            char end = 0;
            [[maybe_unused]] const auto read = ::read(holding.read, &end, 1);
            ::_exit(0);
        }
        holding.close_write();
        char ready = 0;
        QCOMPARE(::read(locked.read, &ready, 1), ssize_t(1));
        QCOMPARE(ready, 'L');
    }
    const auto holder_ends = qScopeGuard([&] {
        if (holder > 0) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        }
        clock_ahead = 0;
    });

    if (kind == QLatin1String("conversion")) {
        // This conversion's named copy is synced when another one into the folder, whose clock
        // is two minutes on, sweeps it.
        QString other_conversion = QStringLiteral("never ran");
        QStringList seen;
        armed = taking(named_new);
        armed.push_back(afterwards(call("fdatasync"), [&] {
            seen = entries(folder.path());
            other_conversion = in_child([&] {
                armed = {no_reflink};
                clock_ahead = age;
                const auto converted = signature::convert_file(
                    to_path(s.source), to_path(folder.filePath(QStringLiteral("other.bin"))),
                    signature::hf_type);
                return converted ? QString() : QString::fromStdString(described(converted.error()));
            });
        }));
        const auto converted = s.convert();
        QVERIFY2(converted, described(converted.error()).c_str());
        QVERIFY2(other_conversion.isEmpty(), qPrintable(other_conversion));
        QCOMPARE(seen.filter(QStringLiteral(".tvhf-converter-")).size(), 1);
        QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
        QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "other.bin"}));
        return;
    }
    armed = {no_reflink};
    clock_ahead = age;
    const auto converted = s.convert();
    QVERIFY2(converted, described(converted.error()).c_str());
    QStringList expected = others;
    expected << QStringLiteral("copy.bin");
    if (!removed)
        expected << name;
    expected.sort();
    QCOMPARE(entries(folder.path()), expected);
    if (kind == QLatin1String("link"))
        QCOMPARE(read_file(folder.filePath(QStringLiteral("precious.txt"))), previous_content);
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
        return expect_failure(s, {.code = EACCES}, untouched{folder.path(), before});
    });
    ::chmod(QFile::encodeName(folder.path()).constData(), 0700);
    QVERIFY2(outcome.isEmpty(), qPrintable(outcome));
}

void fault_test::temporary_file_its_owners_alone_data() {
    QTest::addColumn<bool>("existing");
    QTest::addColumn<QString>("step");

    for (const bool existing : {false, true}) {
        for (const char *step : {"taking the times", "syncing the copy", "renaming it into place"})
            QTest::addRow("%s, %s", existing ? "existing file" : "new name", step)
                << existing << QString::fromLatin1(step);
    }
}

// The named temporary file can be opened by anyone its bits allow, to read it or to hold its lock:
// until it stands under the chosen name, only its owner may. The copy then has the source's bits.
void fault_test::temporary_file_its_owners_alone() {
    QFETCH(bool, existing);
    QFETCH(QString, step);

    QTemporaryDir folder;
    const scene s(folder.path(), folder.path(), offset + 70000, existing);
    QVERIFY(s.make());
    QVERIFY(set_permissions(s.source, fs::perms(0644)));
    const way w{.unnamed = false, .existing = existing};
    QString seen = QStringLiteral("the step never ran");
    armed = taking(w);
    armed.push_back(meanwhile(conversion_steps::at(w, step.toStdString()), [&] {
        const QStringList named = entries(folder.path()).filter(QStringLiteral(".tvhf-converter-"));
        seen =
            named.size() != 1
                ? QStringLiteral("the folder holds ") + entries(folder.path()).join(' ')
                : QString::number(static_cast<int>(permissions_of(folder.filePath(named[0]))), 8);
    }));

    const auto converted = s.convert();
    QVERIFY2(converted, described(converted.error()).c_str());
    QCOMPARE(seen, QStringLiteral("600"));
    QCOMPARE(permissions_of(s.destination), fs::perms(0644));
}

void fault_test::image_its_owner_cannot_read_data() {
    QTest::addColumn<bool>("unnamed");

    QTest::newRow("named temporary file") << false;
    QTest::newRow("unnamed temporary file") << true;
}

// An image whose owner may not read it (mode 0044), converted by someone who may: the copy takes
// the source's bits before it is put in place, and they deny the copy's own owner too. The
// conversion must still succeed, and a failure must never name a file that is not there.
void fault_test::image_its_owner_cannot_read() {
    QFETCH(bool, unnamed);
    if (::geteuid() != 0)
        QSKIP("needs root: an image of another user's");

    QTemporaryDir source_folder, folder;
    const scene s(source_folder.path(), folder.path(), offset + 70000, false);
    QVERIFY(s.make());
    const auto owned = [](const QString &path, uid_t uid, mode_t mode) {
        const QByteArray name = QFile::encodeName(path);
        return ::chown(name.constData(), uid, uid) == 0 && ::chmod(name.constData(), mode) == 0;
    };
    QVERIFY(owned(source_folder.path(), 2002, 0755) && owned(s.source, 2002, 0044) &&
            owned(folder.path(), 2001, 0700));

    const QString outcome = in_child([&]() -> QString {
        if (!become(2001))
            return QStringLiteral("cannot become uid 2001");
        armed = {no_reflink};
        if (!unnamed)
            armed.push_back(no_unnamed_file);
        const auto converted = s.convert();
        if (!converted)
            return QString::fromStdString(described(converted.error()));
        return {};
    });
    QVERIFY2(outcome.isEmpty(), qPrintable(outcome));
    QCOMPARE(read_file(s.destination), converted_bytes(s.content, hf));
    // The source's bits for others; its group's go with a group that is not the source's.
    QCOMPARE(permissions_of(s.destination), fs::perms(0004));
    QCOMPARE(entries(folder.path()), QStringList{"copy.bin"});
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
        return expect_failure(s, {.code = EFBIG}, untouched{folder.path(), before});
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
        return expect_failure(s, {.code = ENOSPC},
                              untouched{folder.path(), {QStringLiteral("copy.bin")}});
    });
    if (outcome.startsWith(QLatin1String("SKIP: ")))
        QSKIP(qPrintable(outcome.mid(6)));
    QVERIFY2(outcome.isEmpty(), qPrintable(outcome));
}

void fault_test::link_planted_in_a_shared_folder_data() {
    QTest::addColumn<int>("folder_mode");
    QTest::addColumn<QByteArray>("protected_symlinks");
    QTest::addColumn<bool>("by_another_user");
    QTest::addColumn<bool>("folder_on_the_way");
    QTest::addColumn<QString>("step"); // empty: planted before the conversion starts
    QTest::addColumn<QString>("refused_with");

    // One message whenever it is planted. The first look at the destination is the check that it
    // is not the source itself.
    const QString refused = QStringLiteral("cannot follow the link");
    const int sticky = 01777, group = 02775;
    QTest::newRow("sticky, another user's link, before the start")
        << sticky << QByteArray("1") << true << false << "" << refused;
    QTest::newRow("sticky, another user's link to a folder on the way, before the start")
        << sticky << QByteArray("1") << true << true << "" << refused;
    QTest::newRow("sticky, another user's link, right after the first look")
        << sticky << QByteArray("1") << true << false << "stat" << refused;
    QTest::newRow("sticky, another user's link, during the copy")
        << sticky << QByteArray("1") << true << false << "copy_file_range" << refused;
    QTest::newRow("sticky, the user's own link, before the start")
        << sticky << QByteArray("1") << false << false << ""
        << "";
    QTest::newRow("sticky, the user's own link, right after the first look")
        << sticky << QByteArray("1") << false << false << "stat"
        << "";
    // The kernel's own default: it follows every link, and the program must not.
    QTest::newRow("sticky, protected_symlinks=0, another user's link, before the start")
        << sticky << QByteArray("0") << true << false << "" << refused;
    QTest::newRow("sticky, protected_symlinks=0, another user's link to a folder on the way")
        << sticky << QByteArray("0") << true << true << "" << refused;
    QTest::newRow("sticky, protected_symlinks=0, another user's link, during the copy")
        << sticky << QByteArray("0") << true << false << "copy_file_range" << refused;
    // A shared project folder, which no setting of the kernel covers.
    QTest::newRow("group folder, another user's link, before the start")
        << group << QByteArray("1") << true << false << "" << refused;
    QTest::newRow("group folder, another user's link to a folder on the way")
        << group << QByteArray("1") << true << true << "" << refused;
    QTest::newRow("group folder, another user's link, during the copy")
        << group << QByteArray("1") << true << false << "copy_file_range" << refused;
    QTest::newRow("group folder, the user's own link, before the start")
        << group << QByteArray("1") << false << false << ""
        << "";
}

// Another local user plants a symbolic link at the destination in a folder others can write to
// (/tmp, or a group's shared folder) while the conversion runs, to make it overwrite a file of the
// user's. Whatever fs.protected_symlinks says, the conversion neither follows nor replaces such a
// link; the user's own link there is followed as anywhere else.
void fault_test::link_planted_in_a_shared_folder() {
    QFETCH(int, folder_mode);
    QFETCH(QByteArray, protected_symlinks);
    QFETCH(bool, by_another_user);
    QFETCH(bool, folder_on_the_way);
    QFETCH(QString, step);
    QFETCH(QString, refused_with);

    if (::geteuid() != 0)
        QSKIP("needs root: two users of its own and the fs.protected_symlinks setting");
    const char *setting = "/proc/sys/fs/protected_symlinks";
    const QByteArray before_setting = read_file(QString::fromLatin1(setting));
    if (before_setting.isEmpty() ||
        !write_file(QString::fromLatin1(setting), protected_symlinks + '\n'))
        QSKIP("fs.protected_symlinks cannot be set here");
    const auto restore =
        qScopeGuard([&] { QVERIFY(write_file(QString::fromLatin1(setting), before_setting)); });

    constexpr uid_t user = 2001, other_user = 2002;
    constexpr gid_t shared_group = 3001;
    QTemporaryDir base;
    const QString home = base.filePath(QStringLiteral("home"));
    const QString shared = base.filePath(QStringLiteral("shared"));
    const QString own_file = home + QStringLiteral("/important.txt");
    const QByteArray own_content("a file only its owner may change");
    // Through a folder on the way, the link leads to the user's own folder.
    const QString planted = shared + QStringLiteral("/dir");
    const scene s(home, folder_on_the_way ? planted : shared, offset + 70000, false);
    QVERIFY(QDir(base.path()).mkdir(QStringLiteral("home")) &&
            QDir(base.path()).mkdir(QStringLiteral("shared")));
    QVERIFY(s.make() && write_file(own_file, own_content));
    const auto owned = [](const QString &path, uid_t uid, mode_t mode) {
        const QByteArray name = QFile::encodeName(path);
        return ::chown(name.constData(), uid, uid) == 0 && ::chmod(name.constData(), mode) == 0;
    };
    QVERIFY(::chown(QFile::encodeName(shared).constData(), 0, shared_group) == 0 &&
            ::chmod(QFile::encodeName(shared).constData(), static_cast<mode_t>(folder_mode)) == 0);
    QVERIFY(owned(base.path(), 0, 0755) && owned(home, user, 0700) && owned(own_file, user, 0600) &&
            owned(s.source, user, 0600));
    const QByteArray link_target = QFile::encodeName(folder_on_the_way ? home : own_file);
    const QByteArray link_name = QFile::encodeName(folder_on_the_way ? planted : s.destination);

    // The other user, in a process of its own, plants the link when told to and says when done.
    pipe_ends orders, done;
    QVERIFY(orders.read >= 0 && done.read >= 0);
    const pid_t planter = ::fork();
    QVERIFY2(planter >= 0, "fork");
    if (planter == 0) {
        ::close(orders.write);
        ::close(done.read);
        char order = 0;
        const int error = !become(other_user, shared_group) ? EPERM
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
        if (!become(user, shared_group))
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
        armed = {no_reflink};
        if (step.isEmpty())
            plant();
        else
            armed.push_back(meanwhile(call(step.toStdString()), plant));
        const auto converted = s.convert();
        if (!QFileInfo(QString::fromLocal8Bit(link_name)).isSymLink())
            return QStringLiteral("the link was never planted");
        if (converted)
            return refused_with.isEmpty() ? QString() : QStringLiteral("converted");
        if (refused_with.isEmpty())
            return QStringLiteral("failed: ") +
                   QString::fromStdString(described(converted.error()));
        return unless({.what = operation::follow_link, .why = reason::another_users_link},
                      converted.error());
    });

    if (refused_with.isEmpty()) {
        QVERIFY2(outcome.isEmpty(), qPrintable(outcome));
        QCOMPARE(read_file(own_file), converted_bytes(s.content, hf));
    } else {
        QVERIFY2(outcome.isEmpty(), qPrintable(outcome));
        QCOMPARE(read_file(own_file), own_content);
    }
    QVERIFY(QFileInfo(QString::fromLocal8Bit(link_name)).isSymLink());
    QCOMPARE(entries(shared), QStringList{folder_on_the_way ? "dir" : "copy.bin"});
    QCOMPARE(entries(home), QStringList({"important.txt", "source.bin"}));
}

QTEST_GUILESS_MAIN(fault_test)
#include "fault_test.moc"
