#include "signature.h"
#include "test_files.h"

#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path to_path(const QString &text) {
    return fs::path(text.toStdU16String());
}

const QByteArray tv = QByteArray::fromHex("1352FF0000000000");
const QByteArray hf = QByteArray::fromHex("F452FF0000000000");

const signature::signature_type &target_named(const QString &name) {
    return name == QLatin1String("TV") ? signature::tv_type : signature::hf_type;
}

} // namespace

class signature_test : public QObject {
    Q_OBJECT

private slots:
    void read_signature_data();
    void read_signature();
    void read_signature_refuses_what_is_not_a_file_data();
    void read_signature_refuses_what_is_not_a_file();
    void stem_and_suggested_name_data();
    void stem_and_suggested_name();
    void convert_data();
    void convert();
    void convert_replaces_an_existing_destination();
    void convert_read_only_source();
    void convert_refuses_the_source_itself_data();
    void convert_refuses_the_source_itself();
    void convert_refuses_what_is_not_a_file();

private:
    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.filePath(name); }
};

void signature_test::read_signature_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("at_offset");
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("type");

    const qint64 full = offset + 8;
    QTest::newRow("full TV") << full + 4096 << tv << "1352FF0000000000"
                             << "TV";
    QTest::newRow("HF with any tail")
        << full << QByteArray::fromHex("F4520123456789AB") << "F4520123456789AB"
        << "HF";
    QTest::newRow("TV with another tail")
        << full << QByteArray::fromHex("1352DEADBEEF0001") << "1352DEADBEEF0001"
        << "TV";
    QTest::newRow("unknown") << full << QByteArray::fromHex("5213FF0000000000")
                             << "5213FF0000000000"
                             << "";
    QTest::newRow("HF prefix only in the tail")
        << full << QByteArray::fromHex("00F452FF00000000") << "00F452FF00000000"
        << "";
    QTest::newRow("empty file") << qint64(0) << QByteArray() << ""
                                << "";
    QTest::newRow("ends at the offset") << offset << QByteArray() << ""
                                        << "";
    QTest::newRow("ends 1 byte past") << offset + 1 << tv << "13"
                                      << "";
    QTest::newRow("ends 2 bytes past") << offset + 2 << tv << "1352"
                                       << "TV";
}

void signature_test::read_signature() {
    QFETCH(qint64, size);
    QFETCH(QByteArray, at_offset);
    QFETCH(QString, hex);
    QFETCH(QString, type);

    const QString file = path(QStringLiteral("image.bin"));
    QVERIFY(write_file(file, image_bytes(size, at_offset)));
    const auto before = stat_of(file);

    const auto read = signature::read_signature(to_path(file));
    QVERIFY2(read, read.error().c_str());
    const std::string read_hex = signature::to_hex(read.value());
    QCOMPARE(QString::fromStdString(read_hex), hex);
    const auto *read_type = signature::type_of(read_hex);
    QCOMPARE(read_type ? QString::fromLatin1(read_type->target_type) : QString(), type);

    const auto after = stat_of(file);
    QVERIFY(same_time(before.st_mtim, after.st_mtim));
    QCOMPARE(after.st_size, before.st_size);
}

void signature_test::read_signature_refuses_what_is_not_a_file_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("description");
    QTest::newRow("missing") << "missing"
                             << "No such file or directory";
    QTest::newRow("named pipe") << "fifo"
                                << "not a regular file";
    QTest::newRow("folder") << "folder"
                            << "not a regular file";
}

void signature_test::read_signature_refuses_what_is_not_a_file() {
    QFETCH(QString, kind);
    QFETCH(QString, description);

    QString file = path(kind);
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    else if (kind == QLatin1String("folder"))
        file = dir.path();

    // A pipe with no writer would block a plain open(); this must come back at once.
    const auto read = signature::read_signature(to_path(file));
    QVERIFY(!read);
    QVERIFY2(QString::fromStdString(read.error()).contains(description), read.error().c_str());
    QVERIFY2(QString::fromStdString(read.error()).contains(file), read.error().c_str());
    QFile::remove(file);
}

void signature_test::stem_and_suggested_name_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("stem");

    QTest::newRow("extension") << "/images/image.bin"
                               << "image";
    QTest::newRow("two dots") << "/images/a.b.bin"
                              << "a.b";
    QTest::newRow("no dot") << "/images/image"
                            << "image";
    QTest::newRow("dot in the folder only") << "/im.ages/image"
                                            << "image";
    QTest::newRow("only an extension") << "/images/.bin"
                                       << ".bin";
    QTest::newRow("two leading dots") << "/images/..bin"
                                      << "..bin";
    QTest::newRow("hidden with extension") << "/images/.image.bin"
                                           << ".image";
    QTest::newRow("trailing dot") << "/images/image."
                                  << "image";
    QTest::newRow("Arabic with blanks")
        << QStringLiteral(u"/صور/سوفت 'جديد'.bin") << QStringLiteral(u"سوفت 'جديد'");
}

void signature_test::stem_and_suggested_name() {
    QFETCH(QString, source);
    QFETCH(QString, stem);

    QCOMPARE(QString::fromStdU16String(signature::stem_of(to_path(source)).u16string()), stem);
    const auto name = signature::suggested_name(to_path(source), "HF", "20261216_093005");
    QCOMPARE(QString::fromStdU16String(name.u16string()),
             stem + QStringLiteral("_HF_20261216_093005.bin"));
}

void signature_test::convert_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("at_offset");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("already");
    QTest::addColumn<QString>("previous");

    const qint64 large = offset + 8 + 300000;
    const QByteArray hf_tail = QByteArray::fromHex("F452123456789ABC");
    const QByteArray unknown = QByteArray::fromHex("0102030405060708");
    QTest::newRow("TV to HF") << large << tv << "HF" << false << "1352FF0000000000";
    // The kernel copies in slices of 32 MiB.
    QTest::newRow("TV to HF, several copy slices")
        << qint64(70) * 1024 * 1024 + 5 << tv << "HF" << false << "1352FF0000000000";
    QTest::newRow("HF to TV") << large << hf_tail << "TV" << false << "F452123456789ABC";
    QTest::newRow("unknown to TV") << large << unknown << "TV" << false << "0102030405060708";
    QTest::newRow("unknown to HF") << large << unknown << "HF" << false << "0102030405060708";
    QTest::newRow("already TV, other tail")
        << large << QByteArray::fromHex("1352AABBCCDDEEFF") << "TV" << true << "1352AABBCCDDEEFF";
    QTest::newRow("already HF") << large << hf_tail << "HF" << true << "F452123456789ABC";
    QTest::newRow("empty to HF") << qint64(0) << QByteArray() << "HF" << false << "";
    QTest::newRow("100 bytes to TV") << qint64(100) << QByteArray() << "TV" << false << "";
    QTest::newRow("ends at the offset to HF") << offset << QByteArray() << "HF" << false << "";
    QTest::newRow("ends 3 bytes past, to HF") << offset + 3 << tv << "HF" << false << "1352FF";
    QTest::newRow("ends 3 bytes past, already TV") << offset + 3 << tv << "TV" << true << "1352FF";
    QTest::newRow("ends at offset + 8, to TV")
        << offset + 8 << hf << "TV" << false << "F452FF0000000000";
}

void signature_test::convert() {
    QFETCH(qint64, size);
    QFETCH(QByteArray, at_offset);
    QFETCH(QString, target);
    QFETCH(bool, already);
    QFETCH(QString, previous);

    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("source.bin"));
    const QString destination = folder.filePath(QStringLiteral("copy.bin"));
    const QByteArray content = image_bytes(size, at_offset);
    QVERIFY(write_file(source, content));
    // Times and bits that a fresh file would not have, so that copying them shows.
    QCOMPARE(::chmod(QFile::encodeName(source).constData(), 0640), 0);
    const timespec old_times[2] = {{1000000000, 123456789}, {1000000500, 987654321}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(source).constData(), old_times, 0), 0);
    const auto source_before = stat_of(source);

    const auto &type = target_named(target);
    const auto converted = signature::convert_file(to_path(source), to_path(destination), type);
    QVERIFY2(converted, converted.error().c_str());
    QCOMPARE(converted.value().already_of_type, already);
    QCOMPARE(QString::fromStdString(converted.value().previous_hex), previous);

    const QByteArray expected =
        already ? content
                : converted_bytes(content, QByteArray::fromHex(type.new_signature_hex.data()));
    // Before reading it back: under relatime that read moves the access time of an old file.
    const auto copy = stat_of(destination);
    QCOMPARE(read_file(destination), expected);
    QCOMPARE(copy.st_mode & 07777, mode_t(0640));
    QVERIFY(same_time(copy.st_atim, old_times[0]));
    QCOMPARE(same_time(copy.st_mtim, old_times[1]), already);

    QCOMPARE(read_file(source), content);
    const auto source_after = stat_of(source);
    QVERIFY(same_time(source_after.st_mtim, source_before.st_mtim));
    QCOMPARE(source_after.st_mode, source_before.st_mode);
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
}

void signature_test::convert_replaces_an_existing_destination() {
    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("source.bin"));
    const QString destination = folder.filePath(QStringLiteral("copy.bin"));
    const QByteArray content = image_bytes(offset + 5000, tv);
    QVERIFY(write_file(source, content));
    QVERIFY(write_file(destination, QByteArray(2 * content.size(), 'x')));

    const auto converted =
        signature::convert_file(to_path(source), to_path(destination), signature::hf_type);
    QVERIFY2(converted, converted.error().c_str());
    QCOMPARE(read_file(destination), converted_bytes(content, hf));
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
}

void signature_test::convert_read_only_source() {
    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("source.bin"));
    const QString destination = folder.filePath(QStringLiteral("copy.bin"));
    const QByteArray content = image_bytes(offset + 100, tv);
    QVERIFY(write_file(source, content));
    QCOMPARE(::chmod(QFile::encodeName(source).constData(), 0444), 0);

    const auto converted =
        signature::convert_file(to_path(source), to_path(destination), signature::hf_type);
    QVERIFY2(converted, converted.error().c_str());
    QCOMPARE(read_file(destination), converted_bytes(content, hf));
    QCOMPARE(stat_of(destination).st_mode & 07777, mode_t(0444));
    QCOMPARE(read_file(source), content);
}

void signature_test::convert_refuses_the_source_itself_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("same path") << "path";
    QTest::newRow("through ..") << "dotdot";
    QTest::newRow("symbolic link") << "symlink";
    QTest::newRow("hard link") << "hardlink";
}

void signature_test::convert_refuses_the_source_itself() {
    QFETCH(QString, how);

    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("sub")));
    const QString source = folder.filePath(QStringLiteral("source.bin"));
    const QByteArray content = image_bytes(offset + 100, tv);
    QVERIFY(write_file(source, content));
    const timespec old_times[2] = {{1000000000, 0}, {1000000500, 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(source).constData(), old_times, 0), 0);

    QString destination = source;
    if (how == QLatin1String("dotdot")) {
        destination = folder.filePath(QStringLiteral("sub/../source.bin"));
    } else if (how == QLatin1String("symlink")) {
        destination = folder.filePath(QStringLiteral("link.bin"));
        QVERIFY(QFile::link(source, destination));
    } else if (how == QLatin1String("hardlink")) {
        destination = folder.filePath(QStringLiteral("hard.bin"));
        QCOMPARE(::link(QFile::encodeName(source).constData(),
                        QFile::encodeName(destination).constData()),
                 0);
    }
    const QStringList before = entries(folder.path());

    const auto converted =
        signature::convert_file(to_path(source), to_path(destination), signature::hf_type);
    QVERIFY(!converted);
    QVERIFY2(QString::fromStdString(converted.error()).contains("source file itself"),
             converted.error().c_str());
    QCOMPARE(read_file(source), content);
    QVERIFY(same_time(stat_of(source).st_mtim, old_times[1]));
    QCOMPARE(entries(folder.path()), before);
}

void signature_test::convert_refuses_what_is_not_a_file() {
    QTemporaryDir folder;
    const QString fifo = folder.filePath(QStringLiteral("pipe.bin"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    const auto converted = signature::convert_file(
        to_path(fifo), to_path(folder.filePath(QStringLiteral("copy.bin"))), signature::tv_type);
    QVERIFY(!converted);
    QVERIFY2(QString::fromStdString(converted.error()).contains("not a regular file"),
             converted.error().c_str());
    QCOMPARE(entries(folder.path()), QStringList({"pipe.bin"}));
}

QTEST_GUILESS_MAIN(signature_test)
#include "signature_test.moc"
