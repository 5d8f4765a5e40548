// A conversion ended from outside (SIGKILL, the Task Manager's End task) at any moment: the chosen
// name holds its old content or the whole new copy, and no other file appears in its folder.
//
// The conversions run in convert_once, a separate process, which ends itself with SIGKILL just
// before a chosen call of the core (Linux; see convert_once.cpp): every step of the conversion,
// from the table in conversion_steps.h, is hit exactly, whatever the machine's speed. Every wait
// ends on what it waits for (the process's end, the commit seen), never on a deadline. The
// destination folder is a fresh temporary folder, or one under TVHF_TEST_DIR (a mounted USB-stick
// file system, say); TVHF_KILL_TEST_MIB sets the image's size.

#include "conversion_steps.h"
#include "orphans.h"
#include "test_files.h"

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
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_LINUX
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
    if (!next.waitForFinished(-1) || next.exitCode() != 0)
        return {QStringLiteral("the next conversion into the folder failed")};
    expected.append(QStringLiteral("next.bin"));
    expected.sort();
    return expected;
}
#endif

/// The image's size: above the kernel copy's slice of 32 MiB, so that one kill falls between two
/// slices, unless TVHF_KILL_TEST_MIB says otherwise.
qint64 image_mib() {
    return qEnvironmentVariableIsSet("TVHF_KILL_TEST_MIB")
               ? qEnvironmentVariableIntValue("TVHF_KILL_TEST_MIB")
               : 40;
}

/// What a process printed, after the command that started it: for the message of a failing row.
QString said(const QString &command, QProcess &process) {
    return command + QStringLiteral("\n  it said: ") +
           QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

/// The pattern of a fresh folder for one conversion: in the system's temporary folder, or under
/// TVHF_TEST_DIR when it is set.
QString conversion_folder_pattern() {
    const QString root = qEnvironmentVariable("TVHF_TEST_DIR");
    return (root.isEmpty() ? QDir::tempPath() : root) + QStringLiteral("/kill-XXXXXX");
}

/// Empty when the chosen name holds what it must once the conversion has ended: the whole new
/// copy where it was put in place, else the old content, else nothing; otherwise what is wrong,
/// with what the conversion said.
QString chosen_name_problem(const QString &destination, bool in_place, bool existing,
                            const QByteArray &converted, const QString &words) {
    if (in_place)
        return read_file(destination) == converted
                   ? QString()
                   : QStringLiteral("the chosen name does not hold the whole new copy: ") + words;
    if (existing)
        return read_file(destination) == previous_content
                   ? QString()
                   : QStringLiteral("the file the user chose to replace lost its old content: ") +
                         words;
    return QFileInfo::exists(destination)
               ? QStringLiteral("a file appeared under the chosen name: ") + words
               : QString();
}

} // namespace

class kill_test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void killed_linux_conversion_data();
    void killed_linux_conversion();
    void killed_windows_conversion_data();
    void killed_windows_conversion();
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
#ifdef Q_OS_LINUX
    // The conversions' guardians, orphaned, come to this process, which can then wait for them.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
#endif
    content = image_bytes(image_mib() << 20, tv);
    converted = converted_bytes(content, hf);
    source = source_folder.filePath(QStringLiteral("source.bin"));
    QVERIFY(write_file(source, content));
}

void kill_test::killed_linux_conversion_data() {
    QTest::addColumn<bool>("unnamed");
    QTest::addColumn<bool>("existing");
    QTest::addColumn<QString>("call"); // empty: not killed
    QTest::addColumn<int>("nth");
    QTest::addColumn<bool>("in_place");
    QTest::addColumn<bool>("swept");
    QTest::addColumn<QString>("die_with"); // what is killed with it: "guardian", "cgroup"

#ifdef Q_OS_LINUX
    // Every step of each way, in the order they run. Above 32 MiB the kernel copy takes two
    // slices, so that one kill falls between them.
    const auto add = [](const conversion_steps::way &way, const conversion_steps::step &step,
                        const char *die_with = "") {
        QTest::addRow("%s, %s, %s #%d (%s)%s%s", way.unnamed ? "unnamed" : "named",
                      way.existing ? "existing file" : "new name", step.at.call.c_str(),
                      step.at.nth, step.name.c_str(), *die_with ? ", killed with its " : "",
                      die_with)
            << way.unnamed << way.existing << QString::fromStdString(step.at.call) << step.at.nth
            << step.in_place << (step.left_to_sweep || std::string_view(die_with) == "guardian")
            << QString::fromLatin1(die_with);
    };
    const bool two_slices = image_mib() > 32;
    for (const bool unnamed : {true, false}) {
        for (const bool existing : {false, true}) {
            const conversion_steps::way way{
                .unnamed = unnamed, .existing = existing, .two_slices = two_slices};
            for (const auto &step : conversion_steps::steps_of(way))
                add(way, step);
        }
    }
    // Every process of the program killed at once (pkill -9 on both names, a power cut): the
    // guardian too, so the next conversion into the folder sweeps what is left. A kill of the
    // program's cgroup leaves the guardian, which has left that group.
    const auto at = [two_slices](bool unnamed, bool existing, std::string_view name) {
        const conversion_steps::way way{
            .unnamed = unnamed, .existing = existing, .two_slices = two_slices};
        for (const auto &step : conversion_steps::steps_of(way)) {
            if (step.name == name)
                return std::pair{way, step};
        }
        return std::pair{way, conversion_steps::step{std::string(name), {"(no such step)", 1}}};
    };
    for (const char *die_with : {"guardian", "cgroup"}) {
        const auto [named_new, written] = at(false, false, "copying the first slice");
        add(named_new, written, die_with);
        const auto [unnamed_existing, fresh_name] = at(true, true, "renaming it into place");
        add(unnamed_existing, fresh_name, die_with);
    }
    const auto [named_existing, renaming] = at(false, true, "renaming it into place");
    add(named_existing, renaming, "guardian");
    for (const bool existing : {false, true}) {
        for (const bool unnamed : {true, false}) {
            QTest::addRow("%s, %s, not killed", unnamed ? "unnamed" : "named",
                          existing ? "existing file" : "new name")
                << unnamed << existing << QString() << 0 << true << false << QString();
        }
    }
#endif
}

// convert_once ends itself with SIGKILL just before the chosen call of the core.
void kill_test::killed_linux_conversion() {
#ifndef Q_OS_LINUX
    QSKIP("convert_once ends itself at a call through GNU ld's --wrap, which does not reach "
          "Windows' own calls (they are imported from DLLs)");
#else
    QFETCH(bool, unnamed);
    QFETCH(bool, existing);
    QFETCH(QString, call);
    QFETCH(int, nth);
    QFETCH(bool, in_place);
    QFETCH(bool, swept);
    QFETCH(QString, die_with);

    QTemporaryDir folder_holder(conversion_folder_pattern());
    QVERIFY2(folder_holder.isValid(), qPrintable(folder_holder.errorString()));
    const QString folder = folder_holder.path();
    const QString destination = folder + QStringLiteral("/copy.bin");
    if (existing)
        QVERIFY(write_file(destination, previous_content));

    QStringList arguments{source, destination, QStringLiteral("HF")};
    if (unnamed && !has_unnamed_files(folder))
        QSKIP("this file system has no unnamed files");
    // Where a rename will not replace the old file, a conversion that would have put its copy in
    // place fails at the rename instead: the old file stays, and the error says so.
    const bool refused = existing && in_place && !rename_replaces(folder);
    if (refused) {
        qInfo("this file system refuses a rename over an existing name: the conversion must fail "
              "at the rename and leave the old file");
        in_place = false;
    }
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

    QProcess conversion;
    conversion.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/convert_once"));
    conversion.setArguments(arguments);
    // Its words and its errors together, shown by a failing row.
    conversion.setProcessChannelMode(QProcess::MergedChannels);
    // Into its own cgroup before it runs a single instruction of its own.
    const QByteArray procs = QFile::encodeName(cgroup + QStringLiteral("/cgroup.procs"));
    if (!cgroup.isEmpty())
        conversion.setChildProcessModifier([&procs] {
            const int fd = ::open(procs.constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::write(fd, "0", 1) != 1)
                ::_exit(5);
            ::close(fd);
        });
    conversion.start();
    QVERIFY2(conversion.waitForStarted(), qPrintable(conversion.errorString()));
    const QString command = QStringLiteral("convert_once ") + arguments.join(QLatin1Char(' '));

    QVERIFY2(conversion.waitForFinished(-1), qPrintable(command));
    const QString words = said(command, conversion);
    QVERIFY2(wait_for_its_other_processes(),
             qPrintable(QStringLiteral("waiting for the conversion's guardians: ") +
                        QString::fromLocal8Bit(std::strerror(errno))));
    if (refused) {
        // It fails at the rename; killed at a later call, it ends by itself without reaching it
        // (status 3), or reaches it while it cleans up after the failure.
        const bool killed =
            conversion.exitStatus() == QProcess::CrashExit && conversion.exitCode() == SIGKILL;
        QVERIFY2(killed ? !call.isEmpty()
                        : conversion.exitStatus() == QProcess::NormalExit &&
                              conversion.exitCode() == (call.isEmpty() ? 1 : 3),
                 qPrintable(QStringLiteral("not ended by the refused rename: ") + words));
        const QString error =
            QStringLiteral("cannot replace '") + destination + QStringLiteral("': File exists");
        QVERIFY2(killed || words.contains(error),
                 qPrintable(QStringLiteral("no '") + error + QStringLiteral("' in what it said: ") +
                            words));
    } else if (conversion.exitStatus() == QProcess::NormalExit && conversion.exitCode() == 3 &&
               !qEnvironmentVariable("TVHF_TEST_DIR").isEmpty()) {
        QSKIP(qPrintable(QStringLiteral("this file system never makes the call: ") + words));
    } else if (call.isEmpty()) {
        QVERIFY2(conversion.exitStatus() == QProcess::NormalExit && conversion.exitCode() == 0,
                 qPrintable(QStringLiteral("the conversion failed: ") + words));
    } else {
        // Qt reports a process ended by a signal as crashed, with the signal as its exit code.
        QVERIFY2(
            conversion.exitStatus() == QProcess::CrashExit && conversion.exitCode() == SIGKILL,
            qPrintable(QStringLiteral("not killed (exit status %1): ").arg(conversion.exitCode()) +
                       words));
    }

    const QString chosen = chosen_name_problem(destination, in_place, existing, converted, words);
    QVERIFY2(chosen.isEmpty(), qPrintable(chosen));
    QCOMPARE(read_file(source), content);

    // Joined, so that a failure names what was left.
    QString expected = in_place || existing ? QStringLiteral("copy.bin") : QString();
    if (swept) {
        QProcess next;
        // Its clock two minutes on: the leftover has stood that long, as an abandoned one has.
        QStringList next_arguments{source, folder + QStringLiteral("/next.bin"),
                                   QStringLiteral("HF"), QStringLiteral("--clock-ahead"),
                                   QStringLiteral("120")};
        if (!unnamed)
            next_arguments << QStringLiteral("--no-unnamed");
        next.setProgram(conversion.program());
        next.setArguments(next_arguments);
        next.setProcessChannelMode(QProcess::MergedChannels);
        next.start();
        QVERIFY2(next.waitForFinished(-1) && next.exitStatus() == QProcess::NormalExit &&
                     next.exitCode() == 0,
                 qPrintable(QStringLiteral("the next conversion into the folder failed: ") +
                            said(next.arguments().join(QLatin1Char(' ')), next)));
        QVERIFY2(wait_for_its_other_processes(), "waiting for the next conversion's guardians");
        expected = expected.isEmpty() ? QStringLiteral("next.bin")
                                      : expected + QStringLiteral(" next.bin");
    }
    // A named temporary file is removed by its guardian, whose end was waited for.
    QCOMPARE(entries(folder).join(QLatin1Char(' ')), expected);
#endif
}

void kill_test::killed_windows_conversion_data() {
    QTest::addColumn<bool>("existing");
    QTest::addColumn<bool>("killed");

#ifdef Q_OS_WIN
    // Killed the moment its temporary file appears, identified by its name in the folder; and
    // not killed at all.
    for (const bool killed : {true, false}) {
        for (const bool existing : {false, true})
            QTest::addRow("%s, %s", existing ? "existing file" : "new name",
                          killed ? "once its temporary file is seen" : "not killed")
                << existing << killed;
    }
#endif
}

// Windows has no unnamed files, and --wrap does not reach its calls: the conversion is killed
// from outside (TerminateProcess, as End task does) once its temporary file is seen.
void kill_test::killed_windows_conversion() {
#ifndef Q_OS_WIN
    QSKIP("killed from outside once its temporary file is seen: Linux kills each step itself");
#else
    QFETCH(bool, existing);
    QFETCH(bool, killed);

    QTemporaryDir folder_holder(conversion_folder_pattern());
    QVERIFY2(folder_holder.isValid(), qPrintable(folder_holder.errorString()));
    const QString folder = folder_holder.path();
    const QString destination = folder + QStringLiteral("/copy.bin");
    if (existing)
        QVERIFY(write_file(destination, previous_content));

    const QStringList arguments{source, destination, QStringLiteral("HF")};
    QProcess conversion;
    conversion.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/convert_once"));
    conversion.setArguments(arguments);
    // Its words and its errors together, shown by a failing row.
    conversion.setProcessChannelMode(QProcess::MergedChannels);
    conversion.start();
    QVERIFY2(conversion.waitForStarted(), qPrintable(conversion.errorString()));
    const QString command = QStringLiteral("convert_once ") + arguments.join(QLatin1Char(' '));

    if (killed) {
        while (!temporary_file_seen(folder)) {
            if (conversion.state() != QProcess::Running)
                QFAIL(qPrintable(QStringLiteral("the conversion ended before its temporary file "
                                                "was seen: ") +
                                 said(command, conversion)));
            QThread::usleep(200);
        }
        conversion.kill();
    }
    QVERIFY2(conversion.waitForFinished(-1), qPrintable(command));
    const QString words = said(command, conversion);
    if (killed)
        QVERIFY2(conversion.exitStatus() == QProcess::CrashExit,
                 qPrintable(QStringLiteral("it ended by itself before it was killed: ") + words));
    else
        QVERIFY2(conversion.exitStatus() == QProcess::NormalExit && conversion.exitCode() == 0,
                 qPrintable(QStringLiteral("the conversion failed: ") + words));

    const QString chosen = chosen_name_problem(destination, !killed, existing, converted, words);
    QVERIFY2(chosen.isEmpty(), qPrintable(chosen));
    QCOMPARE(read_file(source), content);

    // The system deletes the temporary file as the killed process's handles close; a hidden
    // leftover goes with the next conversion into the folder.
    const QStringList expected =
        !killed || existing ? QStringList{QStringLiteral("copy.bin")} : QStringList();
    const QStringList after_the_sweep =
        after_a_leftover_is_swept(conversion.program(), source, folder, expected);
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
    QStringList arguments{marked, destination, QStringLiteral("HF")};
    // Unheld, the commit lasts a few calls, too short to be caught from outside: the fault plan
    // ends the process right after its flush before the rename, as a kill then would.
    const bool by_the_plan = killed && !held;
    if (by_the_plan)
        arguments << QStringLiteral("--die-after") << QStringLiteral("FlushFileBuffers")
                  << QStringLiteral("2");
    conversion.setArguments(arguments);
    conversion.setProcessChannelMode(QProcess::MergedChannels);
    conversion.start();
    QVERIFY2(conversion.waitForStarted(), qPrintable(conversion.errorString()));
    if (killed && !by_the_plan) {
        while (!in_the_commit(folder)) {
            // state() is not refreshed without an event loop; waiting for no time is.
            if (conversion.waitForFinished(0))
                QFAIL(
                    qPrintable(QStringLiteral("the conversion ended before its commit was seen: ") +
                               QString::fromLocal8Bit(conversion.readAllStandardOutput())));
            QThread::usleep(200);
        }
        // Into the 2 s for which the commit waits for the holder, past the flush before it. Where
        // the kill lands changes what is covered, never what is expected.
        QThread::msleep(1000);
        conversion.kill();
    }
    QVERIFY2(conversion.waitForFinished(-1), "the conversion did not end");
    const QString words = QString::fromLocal8Bit(conversion.readAllStandardOutput());
    // The plan ends it with TerminateProcess(…, 9), an exit that Qt counts as normal.
    if (killed)
        QVERIFY2(conversion.exitStatus() == QProcess::CrashExit ||
                     (by_the_plan && conversion.exitCode() == 9),
                 qPrintable(QStringLiteral("it ended by itself before it was killed: ") + words));
    else // A held destination is not replaced: the commit gives up.
        QVERIFY2(conversion.exitCode() == (held ? 1 : 0),
                 qPrintable(QStringLiteral("exit status %1: ").arg(conversion.exitCode()) + words));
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
