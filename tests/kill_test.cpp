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

namespace {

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

} // namespace

class kill_test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void killed_conversion_data();
    void killed_conversion();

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

void kill_test::killed_conversion_data() {
    QTest::addColumn<int>("wait_ms");
    QTest::addColumn<bool>("existing");

    // -1: as soon as the process runs, before it has opened anything; -2: never, it runs to its
    // end. Other values count from the moment its temporary file exists.
    const std::pair<const char *, int> moments[] = {
        {"at its start", -1},        {"as the copy starts", 0}, {"10 ms into the copy", 10},
        {"50 ms into the copy", 50}, {"150 ms later", 150},     {"400 ms later", 400},
        {"not killed", -2},
    };
    for (const auto &[moment, wait_ms] : moments) {
        QTest::addRow("new name, %s", moment) << wait_ms << false;
        QTest::addRow("existing file, %s", moment) << wait_ms << true;
    }
}

void kill_test::killed_conversion() {
    QFETCH(int, wait_ms);
    QFETCH(bool, existing);

    const QString root = qEnvironmentVariable("TVHF_TEST_DIR");
    QTemporaryDir folder_holder(root.isEmpty() ? QDir::tempPath() + QStringLiteral("/kill-XXXXXX")
                                               : root + QStringLiteral("/kill-XXXXXX"));
    QVERIFY2(folder_holder.isValid(), qPrintable(folder_holder.errorString()));
    const QString folder = folder_holder.path();
    const QString destination = folder + QStringLiteral("/copy.bin");
    if (existing)
        QVERIFY(write_file(destination, previous_content));

    QProcess conversion;
    conversion.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/convert_once"));
    conversion.setArguments({source, destination, QStringLiteral("HF")});
    conversion.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    conversion.start();
    QVERIFY2(conversion.waitForStarted(), qPrintable(conversion.errorString()));

    if (wait_ms == -2) {
        QVERIFY(conversion.waitForFinished(120000));
        QCOMPARE(conversion.exitCode(), 0);
    } else {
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

    const QByteArray now = read_file(destination);
    if (QFileInfo::exists(destination))
        QVERIFY2(now == converted || (existing && now == previous_content),
                 "the chosen name holds neither its old content nor the whole new copy");
    else
        QVERIFY2(!existing, "the file the user chose to replace is gone");
    // A named temporary file is removed by a process that outlives the killed one, a moment later.
    const QStringList expected =
        QFileInfo::exists(destination) ? QStringList{QStringLiteral("copy.bin")} : QStringList();
    QTRY_COMPARE_WITH_TIMEOUT(entries(folder), expected, 10000);
    QCOMPARE(read_file(source), content);
}

QTEST_GUILESS_MAIN(kill_test)
#include "kill_test.moc"
