// A conversion ended from outside (SIGKILL, the Task Manager's End task) at any moment: the chosen
// name holds its old content or the whole new copy, and no other file appears in its folder.
//
// The conversions run in convert_once, a separate process, which ends itself with SIGKILL just
// before a chosen call of the core (Linux; see convert_once.cpp): every moment between two steps
// is hit exactly, whatever the machine's speed. The destination folder is a fresh temporary
// folder, or one under TVHF_TEST_DIR (a mounted USB-stick file system, say); TVHF_KILL_TEST_MIB
// sets the image's size.

#include "test_files.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <optional>
#include <utility>

#ifdef Q_OS_LINUX
#include <QScopeGuard>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_LINUX
/// A pipe whose write end the conversion's processes inherit: its read end sees the end of the
/// pipe once all of them have ended. The guardian of a named temporary file closes every
/// descriptor but its own two as it starts, so it is not among them.
class lifeline {
public:
    lifeline() {
        if (::pipe2(fds, O_CLOEXEC) == 0)
            ::fcntl(fds[1], F_SETFD, 0);
    }
    lifeline(const lifeline &) = delete;
    lifeline &operator=(const lifeline &) = delete;
    ~lifeline() {
        for (const int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    bool is_valid() const { return fds[0] >= 0 && fds[1] >= 0; }
    /// Call once the conversion has started: only its processes hold the write end then.
    void let_go() { ::close(std::exchange(fds[1], -1)); }
    /// True once every holder has ended, false if one still runs after `timeout_ms`.
    bool wait_for_all_ended(int timeout_ms) const {
        pollfd end{fds[0], POLLIN, 0};
        char byte;
        for (;;) {
            const int ready = ::poll(&end, 1, timeout_ms);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            const ssize_t n = ::read(fds[0], &byte, 1);
            if (n == 0)
                return true;
            if (n < 0 && errno != EINTR)
                return false;
        }
    }

private:
    int fds[2] = {-1, -1};
};

/// Whether the file system of `folder` gives unnamed files (O_TMPFILE); FAT, exFAT and NTFS
/// through FUSE do not.
bool has_unnamed_files(const QString &folder) {
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

/// A fresh cgroup v2 group for one conversion, as root; empty, with the reason in `why`, where the
/// system offers none.
QString new_cgroup(QString &why) {
    if (::geteuid() != 0) {
        why = QStringLiteral("needs root to make a cgroup and move processes into it");
        return {};
    }
    for (const char *mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        const QString root = QString::fromLatin1(mount);
        if (!QFileInfo::exists(root + QStringLiteral("/cgroup.procs")))
            continue;
        const QString group = root + QStringLiteral("/tvhf-kill-test-%1").arg(::getpid());
        if (::mkdir(QFile::encodeName(group).constData(), 0755) != 0 && errno != EEXIST) {
            why = QStringLiteral("cannot make a cgroup under %1: %2")
                      .arg(root, QString::fromLocal8Bit(std::strerror(errno)));
            return {};
        }
        if (!QFileInfo::exists(group + QStringLiteral("/cgroup.kill"))) {
            ::rmdir(QFile::encodeName(group).constData());
            why = QStringLiteral("this kernel has no cgroup.kill (before Linux 5.14)");
            return {};
        }
        return group;
    }
    why = QStringLiteral("no cgroup v2 hierarchy at /sys/fs/cgroup or /sys/fs/cgroup/unified");
    return {};
}
#else
/// True once `folder` holds the conversion's temporary file.
bool temporary_file_seen(const QString &folder) {
    for (const QString &name : entries(folder)) {
        if (name.startsWith(QLatin1String(".tvhf-converter-")))
            return true;
    }
    return false;
}

/// The source's access time in the rows that wait for the commit: the copy takes it over just
/// before its commit begins, so a temporary file that has it is about to be put in place, and
/// with the destination held it waits there for the holder to let go. (Wine hides every name
/// that starts with a dot, so the hidden flag that the commit clears cannot tell.)
constexpr std::int64_t commit_marker = 1'000'000'000'000'000'000;

bool in_the_commit(const QString &folder) {
    for (const QString &name : entries(folder)) {
        if (name.startsWith(QLatin1String(".tvhf-converter-")) &&
            times_of(folder + QLatin1Char('/') + name).access == commit_marker)
            return true;
    }
    return false;
}

/// A conversion killed before its rename leaves its temporary file, hidden (any size); the next
/// conversion into the folder must remove it. Returns the names then expected.
QStringList after_a_leftover_is_swept(const QString &program, const QString &source,
                                      const QString &folder, QStringList expected) {
    const QStringList left = entries(folder).filter(QStringLiteral(".tvhf-converter-"));
    if (left.size() != 1)
        return expected;
    QProcess next;
    next.setProgram(program);
    next.setArguments({source, folder + QStringLiteral("/next.bin"), QStringLiteral("HF")});
    next.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    next.start();
    if (!next.waitForFinished(120000) || next.exitCode() != 0)
        return {QStringLiteral("the next conversion into the folder failed")};
    expected.append(QStringLiteral("next.bin"));
    expected.sort();
    return expected;
}
#endif

/// One moment to end a conversion at: just before the core's nth call of `call`.
struct kill_point {
    const char *call;
    int nth;
    const char *moment;
    /// Whether the copy stands under the chosen name by then.
    bool in_place;
    /// Whether a temporary file may stay until the next conversion into the folder sweeps it:
    /// killed before its guardian knows it, or with its guardian.
    bool swept = false;
};

} // namespace

class kill_test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void killed_conversion_data();
    void killed_conversion();
    void killed_windows_commit_data();
    void killed_windows_commit();

private:
    QTemporaryDir source_folder;
    QString source;
    QByteArray content;
    QByteArray converted;
};

void kill_test::initTestCase() {
    QVERIFY(source_folder.isValid());
    // Above the kernel copy's slice of 32 MiB, so that one kill falls between two slices.
    const qint64 mib = qEnvironmentVariableIsSet("TVHF_KILL_TEST_MIB")
                           ? qEnvironmentVariableIntValue("TVHF_KILL_TEST_MIB")
                           : 40;
    content = image_bytes(mib << 20, tv);
    converted = converted_bytes(content, hf);
    source = source_folder.filePath(QStringLiteral("source.bin"));
    QVERIFY(write_file(source, content));
}

void kill_test::killed_conversion_data() {
    QTest::addColumn<bool>("unnamed");
    QTest::addColumn<bool>("existing");
    QTest::addColumn<QString>("call"); // empty: not killed; "seen": once its temporary file is
    QTest::addColumn<int>("nth");
    QTest::addColumn<bool>("in_place");
    QTest::addColumn<bool>("swept");
    QTest::addColumn<QString>("die_with"); // what is killed with it: "guardian", "cgroup"

    const auto add = [](bool unnamed, bool existing, const kill_point &point,
                        const char *die_with = "") {
        QTest::addRow("%s, %s, %s #%d (%s)%s%s", unnamed ? "unnamed" : "named",
                      existing ? "existing file" : "new name", point.call, point.nth, point.moment,
                      *die_with ? ", killed with its " : "", die_with)
            << unnamed << existing << QString::fromLatin1(point.call) << point.nth << point.in_place
            << point.swept << QString::fromLatin1(die_with);
    };
    // Every step up to the commit, in the order they run. "copy" counts the kernel copy's calls:
    // with 40 MiB, the first copies the first slice, the second the next, the third finds the end.
    const kill_point copying[] = {
        {"copy", 1, "the copy starts", false},
        {"copy", 2, "between two slices of the copy", false},
        {"copy", 3, "the content is copied", false},
        {"pread", 1, "reading the old signature", false},
        {"pwrite", 1, "writing the signature", false},
        {"fchmod", 1, "taking the permissions", false},
        {"futimens", 1, "taking the times", false},
        {"fsync", 1, "syncing the copy", false},
    };
    for (const bool existing : {false, true}) {
        add(true, existing, {"openat", 1, "creating the unnamed file", false});
        for (const kill_point &point : copying)
            add(true, existing, point);
    }
    // An unnamed file is linked straight onto a new name; onto an existing file, it is linked
    // under a fresh hidden name (the first link finds the name taken), then renamed over it.
    add(true, false, {"linkat", 1, "linking it in", false});
    add(true, false, {"close", 1, "closing it in place", true});
    add(true, false, {"fsync", 2, "syncing the folder", true});
    // That fresh name is watched over by a guardian started for the moment, as a named file's is.
    add(true, true, {"linkat", 1, "linking it in", false});
    add(true, true, {"close", 1, "starting the guardian", false});
    add(true, true, {"linkat", 2, "linking it under a fresh name", false});
    add(true, true, {"send", 1, "telling the guardian the fresh name", false, true});
    add(true, true, {"rename", 1, "between the fresh name and the rename", false});
    add(true, true, {"send", 2, "telling the guardian to keep it", true});
    add(true, true, {"close", 2, "closing it in place", true});
    add(true, true, {"fsync", 2, "syncing the folder", true});
    // A named file: it is created, then its guardian learns its name and identity; once it is
    // renamed into place, the guardian is told to keep it.
    for (const bool existing : {false, true}) {
        add(false, existing, {"openat", 2, "creating the named file", false});
        add(false, existing, {"send", 1, "telling the guardian the name", false, true});
        for (const kill_point &point : copying)
            add(false, existing, point);
        add(false, existing, {"close", 2, "closing it", false});
        add(false, existing, {"rename", 1, "renaming it into place", false});
        add(false, existing, {"send", 2, "telling the guardian to keep it", true});
        add(false, existing, {"fsync", 2, "syncing the folder", true});
    }
    // Every process of the program killed at once (pkill -9 on both names, a power cut): the
    // guardian too, so the next conversion into the folder sweeps what is left. A kill of the
    // program's cgroup leaves the guardian, which has left that group.
    const kill_point named_file_written{"copy", 1, "the named file is written", false, true};
    const kill_point fresh_name{"rename", 1, "between the fresh name and the rename", false, true};
    add(false, false, named_file_written, "guardian");
    add(false, true, {"rename", 1, "renaming it into place", false, true}, "guardian");
    add(true, true, fresh_name, "guardian");
    add(false, false, {"copy", 1, "the named file is written", false}, "cgroup");
    add(true, true, {"rename", 1, "between the fresh name and the rename", false}, "cgroup");
#ifdef Q_OS_WIN
    // The moment its temporary file appears, identified by its name in the folder.
    for (const bool existing : {false, true})
        QTest::addRow("%s, once its temporary file is seen",
                      existing ? "existing file" : "new name")
            << false << existing << "seen" << 0 << false << false << QString();
#endif
    for (const bool existing : {false, true}) {
        for (const bool unnamed : {true, false}) {
            QTest::addRow("%s, %s, not killed", unnamed ? "unnamed" : "named",
                          existing ? "existing file" : "new name")
                << unnamed << existing << QString() << 0 << true << false << QString();
        }
    }
}

void kill_test::killed_conversion() {
    QFETCH(bool, unnamed);
    QFETCH(bool, existing);
    QFETCH(QString, call);
    QFETCH(int, nth);
    QFETCH(bool, in_place);
    QFETCH(bool, swept);
    QFETCH(QString, die_with);

    const QString root = qEnvironmentVariable("TVHF_TEST_DIR");
    QTemporaryDir folder_holder(root.isEmpty() ? QDir::tempPath() + QStringLiteral("/kill-XXXXXX")
                                               : root + QStringLiteral("/kill-XXXXXX"));
    QVERIFY2(folder_holder.isValid(), qPrintable(folder_holder.errorString()));
    const QString folder = folder_holder.path();
    const QString destination = folder + QStringLiteral("/copy.bin");
    if (existing)
        QVERIFY(write_file(destination, previous_content));

    QStringList arguments{source, destination, QStringLiteral("HF")};
#ifdef Q_OS_LINUX
    if (unnamed && !has_unnamed_files(folder))
        QSKIP("this file system has no unnamed files");
    if (!unnamed)
        arguments << QStringLiteral("--no-unnamed");
    if (!call.isEmpty())
        arguments << QStringLiteral("--die-at") << call << QString::number(nth);
    if (!die_with.isEmpty())
        arguments << QStringLiteral("--die-with") << die_with;
    QString cgroup;
    if (die_with == QLatin1String("cgroup")) {
        QString why;
        cgroup = new_cgroup(why);
        if (cgroup.isEmpty())
            QSKIP(qPrintable(why));
    }
    const auto remove_cgroup = qScopeGuard([&] {
        if (!cgroup.isEmpty())
            ::rmdir(QFile::encodeName(cgroup).constData());
    });
    lifeline conversion_ended;
    QVERIFY2(conversion_ended.is_valid(), std::strerror(errno));
#else
    Q_UNUSED(nth);
    Q_UNUSED(swept);
    Q_UNUSED(die_with);
    if (!call.isEmpty() && call != QLatin1String("seen"))
        QSKIP("convert_once ends itself at a call through GNU ld's --wrap, which does not reach "
              "Windows' own calls (they are imported from DLLs)");
    if (unnamed)
        QSKIP("only Linux has unnamed files");
#endif

    QProcess conversion;
    conversion.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/convert_once"));
    conversion.setArguments(arguments);
    conversion.setProcessChannelMode(QProcess::ForwardedErrorChannel);
#ifdef Q_OS_LINUX
    // Into its own cgroup before it runs a single instruction of its own.
    const QByteArray procs = QFile::encodeName(cgroup + QStringLiteral("/cgroup.procs"));
    if (!cgroup.isEmpty())
        conversion.setChildProcessModifier([&procs] {
            const int fd = ::open(procs.constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::write(fd, "0", 1) != 1)
                ::_exit(5);
            ::close(fd);
        });
#endif
    conversion.start();
    QVERIFY2(conversion.waitForStarted(), qPrintable(conversion.errorString()));
    const QString command = QStringLiteral("convert_once ") + arguments.join(QLatin1Char(' '));

#ifdef Q_OS_LINUX
    conversion_ended.let_go();
    QVERIFY2(conversion.waitForFinished(120000), qPrintable(command));
    if (conversion.exitStatus() == QProcess::NormalExit && conversion.exitCode() == 3 &&
        !root.isEmpty())
        QSKIP(qPrintable(QStringLiteral("this file system never makes the call: ") + command));
    QVERIFY2(conversion_ended.wait_for_all_ended(60000),
             qPrintable(QStringLiteral("a process of the conversion still runs 60 s after it "
                                       "ended: ") +
                        command));
    if (call.isEmpty()) {
        QVERIFY2(conversion.exitStatus() == QProcess::NormalExit && conversion.exitCode() == 0,
                 qPrintable(QStringLiteral("the conversion failed: ") + command));
    } else {
        // Qt reports a process ended by a signal as crashed, with the signal as its exit code.
        QVERIFY2(
            conversion.exitStatus() == QProcess::CrashExit && conversion.exitCode() == SIGKILL,
            qPrintable(QStringLiteral("not killed (exit status %1): ").arg(conversion.exitCode()) +
                       command));
    }
#else
    if (call == QLatin1String("seen")) {
        QElapsedTimer waited;
        waited.start();
        while (!temporary_file_seen(folder)) {
            QVERIFY2(conversion.state() == QProcess::Running,
                     "the conversion ended before its temporary file was seen");
            QVERIFY2(waited.elapsed() < 60000, "no temporary file within 60 s");
            QThread::usleep(200);
        }
        conversion.kill();
    }
    QVERIFY2(conversion.waitForFinished(120000), qPrintable(command));
    if (call.isEmpty())
        QVERIFY2(conversion.exitStatus() == QProcess::NormalExit && conversion.exitCode() == 0,
                 qPrintable(QStringLiteral("the conversion failed: ") + command));
    else
        QVERIFY2(conversion.exitStatus() == QProcess::CrashExit,
                 qPrintable(QStringLiteral("it ended by itself before it was killed: ") + command));
#endif

    if (in_place)
        QVERIFY2(read_file(destination) == converted,
                 "the chosen name does not hold the whole new copy");
    else if (existing)
        QVERIFY2(read_file(destination) == previous_content,
                 "the file the user chose to replace lost its old content");
    else
        QVERIFY2(!QFileInfo::exists(destination), "a file appeared under the chosen name");
    QCOMPARE(read_file(source), content);

    // Joined, so that a failure names what was left.
    QString expected = in_place || existing ? QStringLiteral("copy.bin") : QString();
#ifdef Q_OS_LINUX
    if (swept) {
        QProcess next;
        QStringList next_arguments{source, folder + QStringLiteral("/next.bin"),
                                   QStringLiteral("HF")};
        if (!unnamed)
            next_arguments << QStringLiteral("--no-unnamed");
        next.setProgram(conversion.program());
        next.setArguments(next_arguments);
        next.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        next.start();
        QVERIFY2(next.waitForFinished(120000) && next.exitStatus() == QProcess::NormalExit &&
                     next.exitCode() == 0,
                 "the next conversion into the folder failed");
        expected = expected.isEmpty() ? QStringLiteral("next.bin")
                                      : expected + QStringLiteral(" next.bin");
    }
    // A named temporary file is removed by its guardian, which outlives the killed process and
    // holds nothing the test could wait on: the folder is watched until it is as expected.
    QTRY_COMPARE_WITH_TIMEOUT(entries(folder).join(QLatin1Char(' ')), expected, 30000);
#else
    // The system deletes the temporary file as the killed process's handles close; a hidden
    // leftover goes with the next conversion into the folder.
    Q_UNUSED(swept);
    const QStringList after_the_sweep =
        after_a_leftover_is_swept(conversion.program(), source, folder,
                                  expected.isEmpty() ? QStringList() : QStringList{expected});
    QTRY_COMPARE_WITH_TIMEOUT(entries(folder), after_the_sweep, 10000);
#endif
}

// The Windows commit killed: with the destination held open by another program, the commit waits
// for it and then gives up; a kill meanwhile leaves the old file and a hidden leftover.
void kill_test::killed_windows_commit_data() {
    QTest::addColumn<bool>("held");
    QTest::addColumn<bool>("killed");
#ifdef Q_OS_WIN
    QTest::newRow("existing file, killed in the commit") << false << true;
    QTest::newRow("existing file, not killed") << false << false;
    QTest::newRow("existing file held open, killed while the commit waits for it") << true << true;
    QTest::newRow("existing file held open, not killed") << true << false;
#endif
}

void kill_test::killed_windows_commit() {
#ifndef Q_OS_WIN
    QSKIP("the Windows commit's leftover and its sweep are Windows' own");
#else
    QFETCH(bool, held);
    QFETCH(bool, killed);

    QTemporaryDir folder_holder(QDir::tempPath() + QStringLiteral("/kill-XXXXXX"));
    QVERIFY2(folder_holder.isValid(), qPrintable(folder_holder.errorString()));
    const QString folder = folder_holder.path();
    const QString destination = folder + QStringLiteral("/copy.bin");
    QVERIFY(write_file(destination, previous_content));
    const QString marked = source_folder.filePath(QStringLiteral("marked.bin"));
    QVERIFY(QFile::exists(marked) || write_file(marked, content));
    QVERIFY(set_times(marked, {commit_marker, commit_marker}));
    // Shares reading and writing, not deletion, as an editor that has the file open might.
    std::optional<held_open> holder;
    if (held) {
        holder.emplace(destination, GENERIC_READ, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE});
        QVERIFY2(holder->is_open(), "opening the destination as another program would");
    }

    QProcess conversion;
    conversion.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/convert_once"));
    conversion.setArguments({marked, destination, QStringLiteral("HF")});
    conversion.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    conversion.start();
    QVERIFY2(conversion.waitForStarted(), qPrintable(conversion.errorString()));
    if (killed) {
        QElapsedTimer waited;
        waited.start();
        while (!in_the_commit(folder)) {
            QVERIFY2(conversion.state() == QProcess::Running,
                     "the conversion ended before its commit was seen");
            QVERIFY2(waited.elapsed() < 60000, "no commit within 60 s");
            QThread::usleep(200);
        }
        // Into the 2 s for which the commit waits for the holder, past the flush before it. Where
        // the kill lands changes what is covered, never what is expected.
        if (held)
            QThread::msleep(1000);
        conversion.kill();
    }
    QVERIFY2(conversion.waitForFinished(120000), "the conversion did not end");
    if (killed)
        QVERIFY2(conversion.exitStatus() == QProcess::CrashExit,
                 "it ended by itself before it was killed");
    else // A held destination is not replaced: the commit gives up.
        QCOMPARE(conversion.exitCode(), held ? 1 : 0);
    if (holder) {
        QCOMPARE(holder->read_all(), previous_content);
        holder.reset();
    }

    const QByteArray now = read_file(destination);
    QVERIFY2(now == previous_content || (!held && now == converted_bytes(content, hf)),
             "the chosen name holds neither its old content nor the whole copy");
    const QStringList swept = after_a_leftover_is_swept(conversion.program(), marked, folder,
                                                        {QStringLiteral("copy.bin")});
    QTRY_COMPARE_WITH_TIMEOUT(entries(folder), swept, 10000);
#endif
}

QTEST_GUILESS_MAIN(kill_test)
#include "kill_test.moc"
