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

// One byte of the copy changed in the backing image after the conversion's sync, before its
// read-back: where a direct read reaches the medium (ext4 on a loop device) the conversion fails
// with the byte; where it cannot (FUSE drivers, which read the device through the host's cache,
// and ext4 with data=journal) it may fail too, but never reports a bare success: the success
// carries the note that the copy was checked only through the cache. TVHF_TEST_IMAGE names the
// image file behind TVHF_TEST_DIR.
void removable_fs_test::changed_behind_the_cache() {
    const QString kind = qEnvironmentVariable("TVHF_TEST_FS");
    const QString image = qEnvironmentVariable("TVHF_TEST_IMAGE");
    if (image.isEmpty())
        QSKIP("TVHF_TEST_IMAGE names no image file; removable_fs_test.sh sets it");
    QTemporaryDir folder_holder(mounted + QStringLiteral("/changed-XXXXXX"));
    QVERIFY2(folder_holder.isValid(), qPrintable(folder_holder.errorString()));
    const QString destination = folder_holder.path() + QStringLiteral("/copy.bin");
    // A marker, found in the image as the copy's, at a page of its own past the signature.
    const QByteArray marker =
        "TVHF-MEDIUM-MARK-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    QByteArray content = image_bytes(offset + 300000, tv);
    constexpr qsizetype marked = 0x30000;
    content.replace(marked, marker.size(), marker);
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

    // Every copy of the marker the image holds (ext4's journal may hold one more) gets one byte
    // inverted, written to the image file, behind the mounted file system's cache.
    int changed = 0;
    {
        QFile backing(image);
        QVERIFY2(backing.open(QIODevice::ReadWrite), qPrintable(backing.errorString()));
        constexpr qint64 chunk = qint64{4} << 20;
        for (qint64 at = 0; at < backing.size(); at += chunk - marker.size()) {
            QVERIFY(backing.seek(at));
            const QByteArray bytes = backing.read(chunk);
            for (qsizetype found = bytes.indexOf(marker); found >= 0;
                 found = bytes.indexOf(marker, found + 1)) {
                QVERIFY(backing.seek(at + found));
                QVERIFY(backing.putChar(static_cast<char>(~marker[0])));
                ++changed;
            }
        }
        QVERIFY(backing.flush());
    }
    QVERIFY2(conversion.write("go\n") == 3, "letting the conversion go");
    conversion.closeWriteChannel();
    QVERIFY2(conversion.waitForFinished(120000), "the conversion did not end");
    const QString said = QString::fromLocal8Bit(conversion.readAllStandardOutput()).trimmed();
    const QString error = QString::fromLocal8Bit(conversion.readAllStandardError()).trimmed();
    qInfo("%s: %d copies of the marker changed; exit %d; \"%s\" %s", qPrintable(kind), changed,
          conversion.exitCode(), qPrintable(said), qPrintable(error));
    QCOMPARE(conversion.exitStatus(), QProcess::NormalExit);
    if (kind == QLatin1String("ext4")) {
        QVERIFY2(changed > 0, "the copy was not found in the image after its sync");
        QCOMPARE(conversion.exitCode(), 1);
        QVERIFY2(error.contains(QLatin1String("read back from the medium differs")) &&
                     error.contains(QLatin1String("first at byte 196608 (0x30000)")),
                 qPrintable(error));
        QVERIFY(!QFile::exists(destination));
    } else if (conversion.exitCode() == 0) {
        QCOMPARE(said, QStringLiteral("converted cache-only"));
    } else {
        QCOMPARE(conversion.exitCode(), 1);
        QVERIFY2(error.contains(QLatin1String("read back from the medium differs")),
                 qPrintable(error));
    }
}

QTEST_GUILESS_MAIN(removable_fs_test)
#include "removable_fs_test.moc"
