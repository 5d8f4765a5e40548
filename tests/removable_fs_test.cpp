// Conversions onto the file systems of USB sticks and Windows drives (FAT32, exFAT, NTFS), run by
// removable_fs_test.sh on each one mounted through FUSE: TVHF_TEST_DIR is the mounted folder and
// TVHF_TEST_FS its kind. The content must be exact everywhere; permission bits and times are
// checked against what each file system can keep, not against what ext4 keeps.

#include "error_text.h"
#include "signature.h"
#include "test_files.h"

#include <QDateTime>
#include <QDir>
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

private:
    QString mounted;
    medium expected{};
    QTemporaryDir sources;
};

void removable_fs_test::initTestCase() {
    mounted = qEnvironmentVariable("TVHF_TEST_DIR");
    if (mounted.isEmpty())
        QSKIP("TVHF_TEST_DIR names no mounted file system; removable_fs_test.sh sets it");
    expected = medium_of(qEnvironmentVariable("TVHF_TEST_FS"));
    QVERIFY(sources.isValid());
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
    if (existing)
        QVERIFY(write_file(destination, QByteArray(1000, 'x')));

    const std::int64_t started = QDateTime::currentMSecsSinceEpoch() * 1'000'000;
    const bool already = target == QLatin1String("TV");
    const auto converted = signature::convert_file(
        to_path(source), to_path(destination), already ? signature::tv_type : signature::hf_type);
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
        QVERIFY2(mtime >= started / expected.mtime_step_ns * expected.mtime_step_ns - 1'000'000'000,
                 "the converted copy carries a time before the conversion");
        QVERIFY2(mtime <= QDateTime::currentMSecsSinceEpoch() * 1'000'000 + 1'000'000'000,
                 "the converted copy carries a time after the conversion");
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

QTEST_GUILESS_MAIN(removable_fs_test)
#include "removable_fs_test.moc"
