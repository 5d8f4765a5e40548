// Conversions onto the file systems of USB sticks and Windows drives (FAT32, exFAT, NTFS), run by
// removable_fs_test.sh on each one mounted through FUSE: TVHF_TEST_DIR is the mounted folder and
// TVHF_TEST_FS its kind. The content must be exact everywhere; permission bits and times are
// checked against what each file system can keep, not against what ext4 keeps.

#include "error_text.h"
#include "signature.h"
#include "test_files.h"

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

/// What a file system keeps of a copy's metadata.
struct medium {
    /// Every file reads with these bits, whatever was asked for.
    fs::perms mode;
    /// Modification times are kept to this step, rounded down.
    std::int64_t mtime_step_ns;
};

// FAT has no permission bits (fusefat shows 0700) and keeps times to 2 s; exFAT to 1 s; NTFS to
// 100 ns. exFAT and NTFS through FUSE show every file as 0777.
medium medium_of(const QString &kind) {
    if (kind == QLatin1String("fat32"))
        return {fs::perms(0700), 2'000'000'000};
    if (kind == QLatin1String("exfat"))
        return {fs::perms(0777), 1'000'000'000};
    return {fs::perms(0777), 100};
}

// An old modification time with every digit set, so that each step of precision shows.
constexpr std::int64_t source_mtime_ns = 1'577'934'245'123'456'789; // 2020-01-02 03:04:05.123...

} // namespace

class removable_fs_test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void convert_data();
    void convert();
    void failure_leaves_nothing();
    void changed_behind_the_cache_data();
    void changed_behind_the_cache();

private:
    QString mounted;
    medium expected{};
    QTemporaryDir sources;
};

void removable_fs_test::initTestCase() {
    mounted = qEnvironmentVariable("TVHF_TEST_DIR");
    if (mounted.isEmpty())
        QSKIP("TVHF_TEST_DIR names no mounted file system; removable_fs_test.sh sets it");
    // The other functions know FAT, exFAT and NTFS; ext4 runs changed_behind_the_cache only.
    expected = medium_of(qEnvironmentVariable("TVHF_TEST_FS"));
    QVERIFY(sources.isValid());
    if (qEnvironmentVariable("TVHF_TEST_FS") == QLatin1String("fat32")) {
        // fusefat shows every file as 0700 on Debian 12 and as 0755 on Debian 13.
        const QString probe = mounted + QStringLiteral("/mode-probe");
        QVERIFY(write_file(probe, "1"));
        const fs::perms shown = permissions_of(probe);
        QVERIFY(QFile::remove(probe));
        QVERIFY2(
            shown == fs::perms(0700) || shown == fs::perms(0755),
            qPrintable(QStringLiteral("fusefat shows a new file as %1").arg(int(shown), 0, 8)));
        expected.mode = shown;
    }
}

void removable_fs_test::convert_data() {
    QTest::addColumn<int>("source_mode");
    QTest::addColumn<bool>("existing");
    QTest::addColumn<QString>("target");

    QTest::newRow("new copy") << 0644 << false << "HF";
    QTest::newRow("replaced file") << 0644 << true << "HF";
    QTest::newRow("already of type") << 0644 << false << "TV";
    QTest::newRow("already of type, replaced file") << 0644 << true << "TV";
    QTest::newRow("read-only image") << 0444 << false << "HF";
    QTest::newRow("image of mode 0600") << 0600 << true << "HF";
}

void removable_fs_test::convert() {
    QFETCH(int, source_mode);
    QFETCH(bool, existing);
    QFETCH(QString, target);

    QTemporaryDir folder_holder(mounted + QStringLiteral("/convert-XXXXXX"));
    QVERIFY2(folder_holder.isValid(), qPrintable(folder_holder.errorString()));
    const QString folder = folder_holder.path();
    const QString source = sources.filePath(QStringLiteral("source.bin"));
    const QString destination = folder + QStringLiteral("/copy.bin");
    const QByteArray content = image_bytes(offset + 300000, tv);
    QFile::remove(source);
    QVERIFY(write_file(source, content));
    QVERIFY(set_times(source, {source_mtime_ns, source_mtime_ns}));
    QVERIFY(set_permissions(source, fs::perms(source_mode)));
    // Where a rename will not replace the old file, the conversion fails there and keeps it.
    const bool refused = existing && !rename_replaces(folder);
    if (existing)
        QVERIFY(write_file(destination, QByteArray(1000, 'x')));

    const std::int64_t started = QDateTime::currentMSecsSinceEpoch() * 1'000'000;
    const bool already = target == QLatin1String("TV");
    const auto converted = signature::convert_file(
        to_path(source), to_path(destination), already ? signature::tv_type : signature::hf_type);
    if (refused) {
        QVERIFY2(!converted, "converted although this file system refuses to rename over a file");
        QCOMPARE(QString::fromStdString(described(converted.error())),
                 QStringLiteral("cannot replace '") + destination +
                     QStringLiteral("': File exists"));
        QVERIFY(converted.error().state == file_layer::destination_state::as_before);
        QCOMPARE(read_file(destination), QByteArray(1000, 'x'));
        QCOMPARE(entries(folder), QStringList{QStringLiteral("copy.bin")});
        QCOMPARE(read_file(source), content);
        QVERIFY(set_permissions(source, fs::perms(0644)));
        return;
    }
    QVERIFY2(converted, described(converted.error()).c_str());
    QCOMPARE(converted.value().already_of_type, already);

    QCOMPARE(read_file(destination), already ? content : converted_bytes(content, hf));
    QCOMPARE(entries(folder), QStringList{QStringLiteral("copy.bin")});
    QCOMPARE(permissions_of(destination), expected.mode);
    const std::int64_t mtime = times_of(destination).modification;
    if (already) {
        QCOMPARE(mtime, source_mtime_ns / expected.mtime_step_ns * expected.mtime_step_ns);
    } else {
        // The time of the conversion, to the medium's step.
        const std::int64_t ended = QDateTime::currentMSecsSinceEpoch() * 1'000'000;
        const QString times =
            QStringLiteral(": the copy's time %1 ns, the conversion from %2 to %3")
                .arg(mtime)
                .arg(started)
                .arg(ended);
        QVERIFY2(mtime >= started / expected.mtime_step_ns * expected.mtime_step_ns - 1'000'000'000,
                 qPrintable(QStringLiteral("the converted copy carries a time before the "
                                           "conversion") +
                            times));
        QVERIFY2(
            mtime <= ended + 1'000'000'000,
            qPrintable(QStringLiteral("the converted copy carries a time after the conversion") +
                       times));
    }
    QCOMPARE(read_file(source), content);
    QVERIFY(set_permissions(source, fs::perms(0644)));
}

// A conversion that fails once the whole copy is written (the chosen name is a folder) leaves no
// temporary file on a medium that has no unnamed files.
void removable_fs_test::failure_leaves_nothing() {
    QTemporaryDir folder_holder(mounted + QStringLiteral("/failure-XXXXXX"));
    QVERIFY2(folder_holder.isValid(), qPrintable(folder_holder.errorString()));
    const QString folder = folder_holder.path();
    QVERIFY(QDir(folder).mkdir(QStringLiteral("copy.bin")));
    const QString source = sources.filePath(QStringLiteral("failing.bin"));
    QVERIFY(write_file(source, image_bytes(offset + 300000, tv)));

    const auto converted = signature::convert_file(
        to_path(source), to_path(folder + QStringLiteral("/copy.bin")), signature::hf_type);
    QVERIFY(!converted);
    QVERIFY2(described(converted.error()).find("cannot replace") != std::string::npos,
             described(converted.error()).c_str());
    QCOMPARE(entries(folder), QStringList{QStringLiteral("copy.bin")});
    QVERIFY(QFileInfo(folder + QStringLiteral("/copy.bin")).isDir());
}

void removable_fs_test::changed_behind_the_cache_data() {
    QTest::addColumn<qint64>("at");

    // The first read of the copy holds the signature's block; btrfs served the first read from
    // its cache while it read later ones from the device.
    QTest::newRow("in the first read") << qint64(0x30000);
    QTest::newRow("at 20 MiB, in a later read") << qint64(20 << 20);
}

namespace {

// Sectors read from the block device `device` (loop0, say) so far; -1 when it has no counts.
qint64 sectors_read(const QString &device) {
    QFile stat(QStringLiteral("/sys/block/") + device + QStringLiteral("/stat"));
    if (device.isEmpty() || !stat.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = stat.readAll().simplified().split(' ');
    return fields.size() > 2 ? fields[2].toLongLong() : -1;
}

} // namespace

// One row of the reach table that removable_fs_test.sh runs: one byte of a 24 MiB copy changed
// in the backing image after the conversion's sync, before its read-back, at `at`. Each file
// system is held to the outcome the script expects of it (TVHF_TEST_EXPECT), never to "either"
// unless the script says so for a row whose file system's own cache decides ("A|B");
// "A,B" expects A of the first row and B of the second:
// "differs": the error box with that byte, nothing under the chosen name;
// "unreadable": the read-back fails with the system's error (btrfs's checksum), nothing there;
// "cache-only": a success that says the check went through the cache.
// TVHF_TEST_IMAGE names the image file behind TVHF_TEST_DIR (empty for tmpfs, which has none),
// TVHF_TEST_DEVICE the block device whose reads are counted.
void removable_fs_test::changed_behind_the_cache() {
    QFETCH(qint64, at);
    const QString kind = qEnvironmentVariable("TVHF_TEST_FS");
    const QString image = qEnvironmentVariable("TVHF_TEST_IMAGE");
    const QStringList expected_by_row = qEnvironmentVariable("TVHF_TEST_EXPECT").split(u',');
    const QStringList alternatives =
        expected_by_row.value(expected_by_row.size() > 1 && at > (8 << 20) ? 1 : 0).split(u'|');
    const QString device = qEnvironmentVariable("TVHF_TEST_DEVICE");
    if (alternatives.front().isEmpty())
        QSKIP("TVHF_TEST_EXPECT names no outcome; removable_fs_test.sh sets it");
    QTemporaryDir folder_holder(mounted + QStringLiteral("/changed-XXXXXX"));
    QVERIFY2(folder_holder.isValid(), qPrintable(folder_holder.errorString()));
    const QString destination = folder_holder.path() + QStringLiteral("/copy.bin");
    // A marker, found in the image as the copy's, at a page of its own past the signature.
    const QByteArray marker =
        "TVHF-MEDIUM-MARK-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    QByteArray content = image_bytes(24 << 20, tv);
    content.replace(at, marker.size(), marker);
    const QString source = sources.filePath(QStringLiteral("marked.bin"));
    QFile::remove(source);
    QVERIFY(write_file(source, content));

    QProcess conversion;
    conversion.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/convert_once"));
    conversion.setArguments({source, destination, QStringLiteral("HF"),
                             QStringLiteral("--hold-after"), QStringLiteral("fdatasync"),
                             QStringLiteral("1")});
    conversion.start();
    QVERIFY2(conversion.waitForStarted(), qPrintable(conversion.errorString()));
    while (!conversion.canReadLine()) {
        QVERIFY2(conversion.state() == QProcess::Running,
                 qPrintable(QStringLiteral("the conversion ended before its sync: ") +
                            QString::fromLocal8Bit(conversion.readAllStandardError())));
        conversion.waitForReadyRead(1000);
    }
    QCOMPARE(conversion.readLine().trimmed(), QByteArray("held"));

    // Every copy of the marker the image holds (a journal may hold one more) gets one byte
    // inverted, written to the image file, behind the mounted file system's cache.
    int changed = 0;
    if (!image.isEmpty()) {
        ::sync();
        QFile backing(image);
        QVERIFY2(backing.open(QIODevice::ReadWrite), qPrintable(backing.errorString()));
        constexpr qint64 chunk = qint64{4} << 20;
        for (qint64 from = 0; from < backing.size(); from += chunk - marker.size()) {
            QVERIFY(backing.seek(from));
            const QByteArray bytes = backing.read(chunk);
            for (qsizetype found = bytes.indexOf(marker); found >= 0;
                 found = bytes.indexOf(marker, found + 1)) {
                QVERIFY(backing.seek(from + found));
                QVERIFY(backing.putChar(static_cast<char>(~marker[0])));
                ++changed;
            }
        }
        QVERIFY(backing.flush());
    }
    const qint64 sectors_before = sectors_read(device);
    QVERIFY2(conversion.write("go\n") == 3, "letting the conversion go");
    conversion.closeWriteChannel();
    QVERIFY2(conversion.waitForFinished(120000), "the conversion did not end");
    const qint64 sectors_after = sectors_read(device);
    const QString said = QString::fromLocal8Bit(conversion.readAllStandardOutput()).trimmed();
    // The program's own words are its last line: Qt may warn before them (Qt 6.8 of a locale
    // that is not UTF-8).
    const QString error = QString::fromLocal8Bit(conversion.readAllStandardError())
                              .trimmed()
                              .section(u'\n', -1)
                              .trimmed();
    const QString outcome =
        conversion.exitCode() == 0 ? said
        : error.contains(QLatin1String("read back from the medium differs"))
            ? QStringLiteral("differs")
        : error.startsWith(QLatin1String("cannot read back"))
            ? QStringLiteral("read-back failed: ") + error.section(QLatin1String(": "), -1)
            : QStringLiteral("failed: ") + error;
    const QString read =
        sectors_before < 0
            ? QStringLiteral("-")
            : QString::number((sectors_after - sectors_before) / 2) + QStringLiteral(" KiB");
    // Of two alternatives, the one this run's outcome names, held to all of its checks.
    const QString expect = alternatives.size() > 1 && outcome != QLatin1String("differs")
                               ? alternatives.back()
                               : alternatives.front();
    // One line of the table removable_fs_test.sh prints at its end.
    qInfo("REACH %s|%s|%s|%s|%d|%s", qPrintable(kind), QTest::currentDataTag(),
          qPrintable(alternatives.join(u'|')), qPrintable(outcome), changed, qPrintable(read));
    QCOMPARE(conversion.exitStatus(), QProcess::NormalExit);
    if (expect == QLatin1String("differs")) {
        QVERIFY2(changed > 0, "the copy was not found in the image after its sync");
        QVERIFY2(conversion.exitCode() == 1 &&
                     error.contains(QStringLiteral("first at byte %1 (0x%2)")
                                        .arg(at)
                                        .arg(QString::number(at, 16).toUpper())),
                 qPrintable(QStringLiteral("expected the error box naming the byte; got ") +
                            (said + QLatin1Char(' ') + error)));
        QVERIFY(!QFile::exists(destination));
    } else if (expect == QLatin1String("unreadable")) {
        QVERIFY2(changed > 0, "the copy was not found in the image after its sync");
        QVERIFY2(conversion.exitCode() == 1 && error.startsWith(QLatin1String("cannot read back")),
                 qPrintable(QStringLiteral("expected the read-back to fail; got ") + said +
                            QLatin1Char(' ') + error));
        QVERIFY(!QFile::exists(destination));
    } else {
        QCOMPARE(expect, QStringLiteral("cache-only"));
        QVERIFY2(conversion.exitCode() == 0 && said == QLatin1String("converted cache-only"),
                 qPrintable(QStringLiteral("expected a success through the cache; got ") + said +
                            QLatin1Char(' ') + error));
    }
}

QTEST_GUILESS_MAIN(removable_fs_test)
#include "removable_fs_test.moc"
