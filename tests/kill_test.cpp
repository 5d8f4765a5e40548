// A conversion ended from outside (SIGKILL, the Task Manager's End task) at any moment: the chosen
// name holds its old content or the whole new copy, and no other file appears in its folder.
//
// The conversions run in convert_once, a separate process, so that the test can kill it. The
// destination folder is a fresh temporary folder, or one under TVHF_TEST_DIR (a mounted USB-stick
// file system, say); TVHF_KILL_TEST_MIB sets the image's size.

#include "test_files.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <memory>
#include <optional>

namespace {

const QByteArray tv = QByteArray::fromHex("1352FF0000000000");
const QByteArray hf = QByteArray::fromHex("F452FF0000000000");
const QByteArray previous_content("the file the user agreed to replace");

/// True once `pid` has a file of `folder` open: the conversion's temporary file, named or not.
bool temporary_file_open(qint64 pid, const QString &folder) {
#ifdef Q_OS_LINUX
    // An unnamed temporary file has no entry in the folder, but its descriptor names the folder.
    const QString prefix = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
    QDirIterator fds(QStringLiteral("/proc/%1/fd").arg(pid), QDir::System | QDir::Files);
    while (fds.hasNext()) {
        if (QFileInfo(fds.next()).symLinkTarget().startsWith(prefix))
            return true;
    }
    return false;
#else
    Q_UNUSED(pid);
    for (const QString &name : entries(folder)) {
        if (name.startsWith(QLatin1String(".tvhf-converter-")))
            return true;
    }
    return false;
#endif
}

#ifdef _WIN32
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
#endif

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
    const qint64 mib = qEnvironmentVariableIsSet("TVHF_KILL_TEST_MIB")
                           ? qEnvironmentVariableIntValue("TVHF_KILL_TEST_MIB")
                           : 64;
    content = image_bytes(mib << 20, tv);
    converted = converted_bytes(content, hf);
    source = source_folder.filePath(QStringLiteral("source.bin"));
    QVERIFY(write_file(source, content));
}

namespace {

void add_columns() {
    QTest::addColumn<int>("wait_ms");
    QTest::addColumn<bool>("existing");
    // Windows: how the temporary file is kept ("" as the volume decides), and whether another
    // program holds the destination open without sharing deletion, so that the commit waits for it
    // until it gives up.
    QTest::addColumn<QString>("keeping");
    QTest::addColumn<bool>("held");
}

} // namespace

void kill_test::killed_conversion_data() {
    add_columns();
    // -1: as soon as the process runs, before it has opened anything; -2: never, it runs to its
    // end. Other values count from the moment its temporary file exists.
    const std::pair<const char *, int> moments[] = {
        {"at its start", -1},        {"as the copy starts", 0}, {"10 ms into the copy", 10},
        {"50 ms into the copy", 50}, {"150 ms later", 150},     {"400 ms later", 400},
        {"not killed", -2},
    };
    for (const auto &[moment, wait_ms] : moments) {
        QTest::addRow("new name, %s", moment) << wait_ms << false << QString() << false;
        QTest::addRow("existing file, %s", moment) << wait_ms << true << QString() << false;
    }
}

// Each way Windows keeps the temporary file, forced: Wine reports no hard links, so by itself it
// takes the rename after the lifted mark, and the link (Windows on NTFS) runs only so.
void kill_test::killed_windows_commit_data() {
    add_columns();
#ifdef _WIN32
    // -3: 1 s after the commit has begun; the held destination keeps it waiting for 2 s.
    const std::pair<const char *, int> windows_moments[] = {
        {"as the copy starts", 0}, {"150 ms later", 150}, {"not killed", -2}};
    for (const char *way : {"link", "clear_mark"}) {
        for (const auto &[moment, wait_ms] : windows_moments)
            QTest::addRow("%s, existing file, %s", way, moment)
                << wait_ms << true << QString::fromLatin1(way) << false;
        QTest::addRow("%s, existing file held open, killed while the commit waits for it", way)
            << -3 << true << QString::fromLatin1(way) << true;
        QTest::addRow("%s, existing file held open, not killed", way)
            << -2 << true << QString::fromLatin1(way) << true;
    }
#endif
}

void kill_test::killed_windows_commit() {
#ifndef _WIN32
    QSKIP("the ways of keeping a file that the system deletes on close are Windows' own");
#else
    killed_conversion();
#endif
}

void kill_test::killed_conversion() {
    QFETCH(int, wait_ms);
    QFETCH(bool, existing);
    QFETCH(QString, keeping);
    QFETCH(bool, held);

    const QString root = qEnvironmentVariable("TVHF_TEST_DIR");
    QTemporaryDir folder_holder(root.isEmpty() ? QDir::tempPath() + QStringLiteral("/kill-XXXXXX")
                                               : root + QStringLiteral("/kill-XXXXXX"));
    QVERIFY2(folder_holder.isValid(), qPrintable(folder_holder.errorString()));
    const QString folder = folder_holder.path();
    const QString destination = folder + QStringLiteral("/copy.bin");
    if (existing)
        QVERIFY(write_file(destination, previous_content));

#ifdef _WIN32
    if (wait_ms == -3)
        QVERIFY(set_times(source, {commit_marker, commit_marker}));
    // Shares reading and writing, not deletion, as an editor that has the file open might.
    std::optional<held_open> holder;
    if (held) {
        holder.emplace(destination, GENERIC_READ, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE});
        QVERIFY2(holder->is_open(), "opening the destination as another program would");
    }
#endif

    QProcess conversion;
    if (!keeping.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TVHF_TEST_KEEPING"), keeping);
        conversion.setProcessEnvironment(environment);
    }
    conversion.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/convert_once"));
    conversion.setArguments({source, destination, QStringLiteral("HF")});
    conversion.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    conversion.start();
    QVERIFY2(conversion.waitForStarted(), qPrintable(conversion.errorString()));

    if (wait_ms == -2) {
        QVERIFY(conversion.waitForFinished(120000));
        // A held destination is not replaced: the commit gives up.
        QCOMPARE(conversion.exitCode(), held ? 1 : 0);
    } else {
#ifdef _WIN32
        if (wait_ms == -3) {
            QElapsedTimer waited;
            waited.start();
            while (!in_the_commit(folder)) {
                QVERIFY2(conversion.state() == QProcess::Running,
                         "the conversion ended before its commit was seen");
                QVERIFY2(waited.elapsed() < 60000, "no commit within 60 s");
                QThread::usleep(200);
            }
            // Into the 2 s for which the commit waits for the holder, past the flush before it.
            QThread::msleep(1000);
        }
#endif
        if (wait_ms >= 0) {
            QElapsedTimer waited;
            waited.start();
            while (!temporary_file_open(conversion.processId(), folder)) {
                QVERIFY2(conversion.state() == QProcess::Running,
                         "the conversion ended before its temporary file was seen");
                QVERIFY2(waited.elapsed() < 60000, "no temporary file within 60 s");
                QThread::usleep(200);
            }
            QThread::msleep(static_cast<unsigned long>(wait_ms));
        }
        conversion.kill();
        QVERIFY(conversion.waitForFinished(60000));
    }
#ifdef _WIN32
    if (holder) {
        QCOMPARE(holder->read_all(), previous_content);
        holder.reset();
    }
#endif

    const QByteArray now = read_file(destination);
    if (QFileInfo::exists(destination))
        QVERIFY2(now == converted || (existing && now == previous_content),
                 "the chosen name holds neither its old content nor the whole new copy");
    else
        QVERIFY2(!existing, "the file the user chose to replace is gone");
    // A named temporary file is removed by a process that outlives the killed one, a moment later.
    QStringList expected =
        QFileInfo::exists(destination) ? QStringList{QStringLiteral("copy.bin")} : QStringList();
#ifdef _WIN32
    // Where a cleared delete-on-close is declined (FAT32, exFAT, and Wine, which reports no hard
    // links), the file is marked just after its creation: a kill in between leaves it, empty, and
    // the next conversion into the folder removes it.
    const QStringList left = entries(folder).filter(QStringLiteral(".tvhf-converter-"));
    if (left.size() == 1 && keeping != QLatin1String("link")) {
        QCOMPARE(QFileInfo(folder + QLatin1Char('/') + left.first()).size(), qint64{0});
        QProcess next;
        next.setProgram(conversion.program());
        next.setArguments({source, folder + QStringLiteral("/next.bin"), QStringLiteral("HF")});
        next.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        next.start();
        QVERIFY2(next.waitForFinished(120000), "the next conversion into the folder");
        QCOMPARE(next.exitCode(), 0);
        expected.append(QStringLiteral("next.bin"));
        expected.sort();
    }
#endif
    QTRY_COMPARE_WITH_TIMEOUT(entries(folder), expected, 10000);
    QCOMPARE(read_file(source), content);
}

QTEST_GUILESS_MAIN(kill_test)
#include "kill_test.moc"
