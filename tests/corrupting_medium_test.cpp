// Conversions onto a medium that stores one chosen byte inverted while the kernel's cache keeps
// the bytes as written (corrupting_fs, mounted by corrupting_medium_test.sh): the conversion must
// see the difference, fail, and leave the destination as it was. TVHF_MEDIUM_DIR is the mount,
// TVHF_MEDIUM the folder below it (what the medium holds), TVHF_MEDIUM_CONTROL the file that
// chooses the byte.

#include "error_text.h"
#include "signature.h"
#include "test_files.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

// Whole pages: FUSE keeps a page that a write filled in its cache, but reads a partly written one
// from the medium again, which would show the last byte's fault through the cache too.
constexpr qint64 image_size = offset + 17 * 4096;

} // namespace

class corrupting_medium_test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void convert_data();
    void convert();

private:
    bool corrupt_at(qint64 byte);

    QString mounted, medium, control;
    QTemporaryDir sources;
};

void corrupting_medium_test::initTestCase() {
    mounted = qEnvironmentVariable("TVHF_MEDIUM_DIR");
    medium = qEnvironmentVariable("TVHF_MEDIUM");
    control = qEnvironmentVariable("TVHF_MEDIUM_CONTROL");
    if (mounted.isEmpty() || medium.isEmpty() || control.isEmpty())
        QSKIP("run by corrupting_medium_test.sh, which mounts the medium");
    QVERIFY(sources.isValid());
}

// The byte that the medium stores inverted in every file written from now on; -1 for none.
bool corrupting_medium_test::corrupt_at(qint64 byte) {
    return write_file(control, byte < 0 ? QByteArray("none") : QByteArray::number(byte));
}

void corrupting_medium_test::convert_data() {
    QTest::addColumn<bool>("existing");
    QTest::addColumn<bool>("already_hf");
    QTest::addColumn<qint64>("bad_byte");
    QTest::addColumn<QString>("first_difference");

    struct bad_byte {
        const char *name;
        qint64 at;
        const char *reported;
    };
    const bad_byte bytes[] = {
        {"signature's place", offset, "106496 (0x1A000)"},
        {"first byte", 0, "0 (0x0)"},
        {"last byte", image_size - 1, "176127 (0x2AFFF)"},
    };
    for (const auto &kind : destination_kinds) {
        for (const auto &byte : bytes)
            QTest::addRow("%s, %s", kind.name, byte.name)
                << kind.existing << kind.already_hf << byte.at
                << QString::fromLatin1(byte.reported);
        // The same medium storing what it is given.
        QTest::addRow("%s, sound medium", kind.name)
            << kind.existing << kind.already_hf << qint64(-1) << QString();
    }
}

void corrupting_medium_test::convert() {
    QFETCH(bool, existing);
    QFETCH(bool, already_hf);
    QFETCH(qint64, bad_byte);
    QFETCH(QString, first_difference);

    // A name of its own per row: nothing of an earlier row stays in the kernel's cache for it.
    const QString name = QString::fromLatin1(QTest::currentDataTag())
                             .replace(QLatin1Char(' '), QLatin1Char('_'))
                             .remove(QLatin1Char(','))
                             .remove(QLatin1Char('\'')) +
                         QStringLiteral(".bin");
    const QString destination = mounted + QLatin1Char('/') + name;
    const QString on_medium = medium + QLatin1Char('/') + name;
    const QString source = sources.filePath(name);
    const QByteArray content = image_bytes(image_size, already_hf ? hf : tv);
    QVERIFY(write_file(source, content));
    QVERIFY(corrupt_at(-1));
    if (existing)
        QVERIFY(write_file(destination, previous_content));
    const QStringList before = entries(mounted);

    QVERIFY(corrupt_at(bad_byte));
    const auto converted =
        signature::convert_file(to_path(source), to_path(destination), signature::hf_type);
    QVERIFY(corrupt_at(-1));

    if (bad_byte < 0) {
        QVERIFY2(converted, described(converted.error()).c_str());
        QCOMPARE(converted.value().already_of_type, already_hf);
        QCOMPARE(read_file(on_medium), converted_bytes(content, hf));
        QStringList after = before;
        if (!existing) {
            after.append(name);
            after.sort();
        }
        QCOMPARE(entries(mounted), after);
        return;
    }
    QVERIFY2(!converted, "the conversion reported success");
    const std::string expected = "the copy for '" + to_path(destination).string() +
                                 "' read back from the medium differs from what was written, "
                                 "first at byte " +
                                 first_difference.toStdString() +
                                 ": the medium may be failing, so the copy was not kept";
    QCOMPARE(described(converted.error()), expected);
    if (existing) {
        // What the medium holds, and what the cache shows.
        QCOMPARE(read_file(on_medium), previous_content);
        QCOMPARE(read_file(destination), previous_content);
    } else {
        QVERIFY(!QFile::exists(on_medium));
        QVERIFY(!QFile::exists(destination));
    }
    QCOMPARE(entries(mounted), before);
    QCOMPARE(entries(medium), before);
    QCOMPARE(read_file(source), content);
}

QTEST_GUILESS_MAIN(corrupting_medium_test)
#include "corrupting_medium_test.moc"
