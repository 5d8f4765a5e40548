#include "error_text.h"
#include "failure_fields.h"
#include "signature.h"
#include "test_files.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cerrno>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/xattr.h>
#endif

namespace fs = std::filesystem;

namespace {

using file_layer::operation;
using file_layer::reason;

/// The system's code for a file that is not there.
#ifdef _WIN32
constexpr int file_not_found = ERROR_FILE_NOT_FOUND;
#else
constexpr int file_not_found = ENOENT;
#endif

const signature::signature_type &target_named(const QString &name) {
    return name == QLatin1String("TV") ? signature::tv_type : signature::hf_type;
}

/// The 8 bytes a conversion to `name` writes.
const QByteArray &bytes_of(const QString &name) {
    return name == QLatin1String("TV") ? tv : hf;
}

} // namespace

class signature_test : public QObject {
    Q_OBJECT

private slots:
    void read_signature_data();
    void read_signature();
    void read_signature_refuses_what_is_not_a_file_data() { not_a_file_data(); }
    void read_signature_refuses_what_is_not_a_file();
    void stem_and_suggested_name_data();
    void stem_and_suggested_name();
    void convert_data();
    void convert();
    void convert_replaces_an_existing_destination();
    void convert_through_a_link_data();
    void convert_through_a_link();
    void convert_read_only_source();
    void convert_drops_special_bits_data();
    void convert_drops_special_bits();
    void convert_never_widens_access_data();
    void convert_never_widens_access();
    void convert_refuses_the_source_itself_data();
    void convert_refuses_the_source_itself();
    void convert_refuses_what_is_not_a_file_data() { not_a_file_data(); }
    void convert_refuses_what_is_not_a_file();
    void destination_kinds_data();
    void destination_kinds();
    void source_open_for_writing_elsewhere_data();
    void source_open_for_writing_elsewhere();
    void convert_over_a_destination_held_open_data();
    void convert_over_a_destination_held_open();
    void paths_past_max_path_data();
    void paths_past_max_path();
    void convert_where_a_windows_volume_differs_data();
    void convert_where_a_windows_volume_differs();
    void windows_read_back_meets_data();
    void windows_read_back_meets();

private:
    /// Paths that name no regular file, and how the system describes each.
    void not_a_file_data();
    /// Makes what a `not_a_file_data` row names in `folder` and returns its path.
    static QString make_not_a_file(const QString &kind, const QString &folder);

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
    const file_times before = times_of(file);

    const auto read = signature::read_signature(to_path(file));
    QVERIFY2(read, described(read.error()).c_str());
    const std::string read_hex = signature::to_hex(read.value());
    QCOMPARE(QString::fromStdString(read_hex), hex);
    const auto *read_type = signature::type_of(read_hex);
    QCOMPARE(read_type ? QString::fromLatin1(read_type->target_type) : QString(), type);

    QCOMPARE(times_of(file).modification, before.modification);
    QCOMPARE(QFileInfo(file).size(), size);
}

void signature_test::not_a_file_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<failure_fields>("reported"); // its file: the one made for the row

    const failure_fields not_regular{.what = operation::read, .why = reason::not_regular_file};
    QTest::newRow("missing") << "missing"
                             << failure_fields{.what = operation::open, .code = file_not_found};
#ifdef _WIN32
    // Windows opens a folder only with backup semantics, so it is refused at the open.
    QTest::newRow("folder") << "folder"
                            << failure_fields{.what = operation::open,
                                              .code = int(ERROR_ACCESS_DENIED)};
    QTest::newRow("NUL device") << "NUL" << not_regular;
#else
    QTest::newRow("folder") << "folder" << not_regular;
    QTest::newRow("named pipe") << "fifo" << not_regular;
#endif
}

QString signature_test::make_not_a_file(const QString &kind, const QString &folder) {
    if (kind == QLatin1String("folder"))
        return folder;
    if (kind == QLatin1String("NUL"))
        return kind;
    const QString file = folder + QStringLiteral("/") + kind;
#ifndef _WIN32
    if (kind == QLatin1String("fifo") && ::mkfifo(QFile::encodeName(file).constData(), 0600) != 0)
        return {};
#endif
    return file;
}

void signature_test::read_signature_refuses_what_is_not_a_file() {
    QFETCH(QString, kind);
    QFETCH(failure_fields, reported);

    QTemporaryDir folder;
    const QString file = make_not_a_file(kind, folder.path());
    QVERIFY(!file.isEmpty());

    // A pipe with no writer would block a plain open(); this must come back at once.
    const auto read = signature::read_signature(to_path(file));
    QVERIFY(!read);
    reported.file = to_path(file);
    const QString wrong = unless(reported, read.error());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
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
    // Times and bits that a fresh file would not have, so that copying them shows. Windows keeps
    // the times in 100 ns steps and has no bits but the read-only flag.
    QVERIFY(set_permissions(source, fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read));
    QVERIFY(set_times(source, {1000000000'123456789, 1000000500'987654321}));
    const file_times source_before = times_of(source);
    const fs::perms source_permissions = permissions_of(source);

    const auto converted =
        signature::convert_file(to_path(source), to_path(destination), target_named(target));
    QVERIFY2(converted, described(converted.error()).c_str());
    QCOMPARE(converted.value().already_of_type, already);
    QCOMPARE(QString::fromStdString(converted.value().previous_hex), previous);

    const QByteArray expected = already ? content : converted_bytes(content, bytes_of(target));
    // Before reading it back: under relatime that read moves the access time of an old file.
    const file_times copy = times_of(destination);
    QCOMPARE(read_file(destination), expected);
    QCOMPARE(permissions_of(destination), source_permissions);
    QCOMPARE(copy.access, source_before.access);
    QCOMPARE(copy.modification == source_before.modification, already);
#ifdef _WIN32
    // The temporary file is hidden and temporary while it is written; the copy is neither.
    QCOMPARE(attributes_of(destination) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY),
             DWORD{0});
#endif

    QCOMPARE(read_file(source), content);
    QCOMPARE(times_of(source).modification, source_before.modification);
    QCOMPARE(permissions_of(source), source_permissions);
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
    QVERIFY2(converted, described(converted.error()).c_str());
    QCOMPARE(read_file(destination), converted_bytes(content, hf));
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
}

void signature_test::convert_through_a_link_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("points_to");
    QTest::addColumn<bool>("target_exists");

    QTest::newRow("to an existing file") << "dst/link.bin"
                                         << "../other/target.bin" << true;
    QTest::newRow("to a file not there yet") << "dst/link.bin"
                                             << "../other/target.bin" << false;
    QTest::newRow("absolute") << "dst/link.bin"
                              << "@/other/target.bin" << true;
    QTest::newRow("through a second link") << "dst/link.bin"
                                           << "hop.bin" << true;
}

// The link stays and the file it leads to receives the copy, as editors and `cp` do it.
void signature_test::convert_through_a_link() {
#ifdef _WIN32
    QSKIP("symbolic links need a privilege on Windows; POSIX only");
#else
    QFETCH(QString, link);
    QFETCH(QString, points_to);
    QFETCH(bool, target_exists);

    QTemporaryDir folder;
    const QString root = folder.path();
    QVERIFY(QDir(root).mkpath(QStringLiteral("dst")) && QDir(root).mkpath(QStringLiteral("other")));
    const QString source = folder.filePath(QStringLiteral("source.bin"));
    const QString target = folder.filePath(QStringLiteral("other/target.bin"));
    const QByteArray content = image_bytes(offset + 5000, tv);
    QVERIFY(write_file(source, content));
    if (target_exists)
        QVERIFY(write_file(target, QByteArray(100, 'x')));
    const auto make_link = [&](const QString &at, QString to) {
        to.replace(QLatin1Char('@'), root);
        std::error_code error;
        fs::create_symlink(to_path(to), to_path(folder.filePath(at)), error);
        return !error;
    };
    if (points_to == QLatin1String("hop.bin"))
        QVERIFY(make_link(QStringLiteral("dst/hop.bin"), QStringLiteral("../other/target.bin")));
    QVERIFY(make_link(link, points_to));

    const auto converted = signature::convert_file(to_path(source), to_path(folder.filePath(link)),
                                                   signature::hf_type);
    QVERIFY2(converted, described(converted.error()).c_str());
    QVERIFY(QFileInfo(folder.filePath(link)).isSymLink());
    QCOMPARE(read_file(target), converted_bytes(content, hf));
    QCOMPARE(read_file(source), content);
    const QStringList links =
        points_to == QLatin1String("hop.bin")
            ? QStringList{QStringLiteral("hop.bin"), QStringLiteral("link.bin")}
            : QStringList{QStringLiteral("link.bin")};
    QCOMPARE(entries(folder.filePath(QStringLiteral("dst"))), links);
    QCOMPARE(entries(folder.filePath(QStringLiteral("other"))), QStringList{"target.bin"});
#endif
}

// The copy of a read-only image is read-only too, and converting again onto it (the user agreed
// to replace it) must replace it. Windows refuses to rename over a read-only file unless told to
// ignore the flag; Wine 8 replaces it anyway, so under Wine this passes even without that.
void signature_test::convert_read_only_source() {
    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("source.bin"));
    const QString destination = folder.filePath(QStringLiteral("copy.bin"));
    const QByteArray content = image_bytes(offset + 100, hf);
    QVERIFY(write_file(source, content));
    // On Windows, the read-only flag.
    QVERIFY(set_permissions(source, fs::perms::owner_read | fs::perms::group_read |
                                        fs::perms::others_read));
    QVERIFY(!writable(permissions_of(source)));

    for (const QString &target : {QStringLiteral("TV"), QStringLiteral("HF")}) {
        const auto converted =
            signature::convert_file(to_path(source), to_path(destination), target_named(target));
        QVERIFY2(converted, described(converted.error()).c_str());
        QCOMPARE(read_file(destination), converted_bytes(content, bytes_of(target)));
        QCOMPARE(permissions_of(destination), permissions_of(source));
        QVERIFY(!writable(permissions_of(destination)));
    }
    QCOMPARE(read_file(source), content);
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
}

void signature_test::convert_drops_special_bits_data() {
    QTest::addColumn<int>("source_mode");
    QTest::addColumn<int>("copy_mode");
    QTest::newRow("setuid") << 04755 << 0755;
    QTest::newRow("setgid") << 02750 << 0750;
    QTest::newRow("sticky") << 01644 << 0644;
    QTest::newRow("all three, read-only") << 07444 << 0444;
}

// The copy belongs to whoever converts: a setuid image of another user would run as them. The
// other permission bits stay as the source has them.
void signature_test::convert_drops_special_bits() {
#ifdef _WIN32
    QSKIP("Windows has no setuid, setgid or sticky bits");
#else
    QFETCH(int, source_mode);
    QFETCH(int, copy_mode);

    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("source.bin"));
    const QString destination = folder.filePath(QStringLiteral("copy.bin"));
    const QByteArray content = image_bytes(offset + 100, tv);
    QVERIFY(write_file(source, content));
    QCOMPARE(::chmod(QFile::encodeName(source).constData(), static_cast<mode_t>(source_mode)), 0);

    const auto converted =
        signature::convert_file(to_path(source), to_path(destination), signature::hf_type);
    QVERIFY2(converted, described(converted.error()).c_str());
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(destination).constData(), &st), 0);
    QCOMPARE(QString::number(st.st_mode & 07777, 8), QString::number(copy_mode, 8));
    QCOMPARE(read_file(destination), converted_bytes(content, hf));
#endif
}

void signature_test::convert_never_widens_access_data() {
    QTest::addColumn<int>("source_mode");
    QTest::addColumn<QString>("acl"); // given to the source with setfacl; empty: none
    QTest::addColumn<bool>("setgid_folder_of_another_group");
    QTest::addColumn<int>("copy_mode");

    QTest::newRow("plain bits") << 0640 << "" << false << 0640;
    // st_mode shows the mask (rw) as the group's bits, though the owning group has none.
    QTest::newRow("ACL with a named user")
        << 0600 << "u::rw-,u:3003:rw-,g::---,m::rw-,o::---" << false << 0600;
    QTest::newRow("ACL, readable by others")
        << 0644 << "u::rw-,u:3003:rw-,g::r--,m::rw-,o::r--" << false << 0600;
    QTest::newRow("setgid folder of another group") << 0640 << "" << true << 0600;
    QTest::newRow("setgid folder of another group, readable by others")
        << 0644 << "" << true << 0604;
}

// The copy never grants a group or others more than the source grants them: not the ACL mask as
// the owning group's bits, and not the source group's bits to the group of a setgid folder.
void signature_test::convert_never_widens_access() {
#ifndef __linux__
    QSKIP("ACLs and groups as Linux has them");
#else
    QFETCH(int, source_mode);
    QFETCH(QString, acl);
    QFETCH(bool, setgid_folder_of_another_group);
    QFETCH(int, copy_mode);

    if (setgid_folder_of_another_group && ::geteuid() != 0)
        QSKIP("needs root to give the folder another group");
    QTemporaryDir folder, sources;
    const QString source = sources.filePath(QStringLiteral("source.bin"));
    const QString destination = folder.filePath(QStringLiteral("copy.bin"));
    const QByteArray content = image_bytes(offset + 100, tv);
    QVERIFY(write_file(source, content));
    const QByteArray source_name = QFile::encodeName(source);
    QCOMPARE(::chown(source_name.constData(), ::geteuid(), ::getegid()), 0);
    QCOMPARE(::chmod(source_name.constData(), static_cast<mode_t>(source_mode)), 0);
    if (!acl.isEmpty()) {
        QProcess setfacl;
        setfacl.start(QStringLiteral("setfacl"), {QStringLiteral("--set"), acl, source});
        if (!setfacl.waitForFinished() || setfacl.exitStatus() != QProcess::NormalExit)
            QSKIP("setfacl cannot run (package acl)");
        if (setfacl.exitCode() != 0)
            QSKIP(qPrintable(QStringLiteral("no ACLs here: ") +
                             QString::fromLocal8Bit(setfacl.readAllStandardError())));
    }
    if (setgid_folder_of_another_group) {
        const QByteArray folder_name = QFile::encodeName(folder.path());
        QCOMPARE(::chown(folder_name.constData(), 0, 3001), 0);
        QCOMPARE(::chmod(folder_name.constData(), 02775), 0);
    }

    const auto converted =
        signature::convert_file(to_path(source), to_path(destination), signature::hf_type);
    QVERIFY2(converted, described(converted.error()).c_str());
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(destination).constData(), &st), 0);
    QCOMPARE(QString::number(st.st_mode & 07777, 8), QString::number(copy_mode, 8));
    // No ACL of its own beyond the bits either.
    QVERIFY(::getxattr(QFile::encodeName(destination).constData(), "system.posix_acl_access",
                       nullptr, 0) < 0);
    QCOMPARE(read_file(destination), converted_bytes(content, hf));
#endif
}

void signature_test::convert_refuses_the_source_itself_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("same path") << "path";
    QTest::newRow("through ..") << "dotdot";
    QTest::newRow("hard link") << "hardlink";
#ifdef _WIN32
    // Other spellings of one name; Qt's own paths use forward slashes.
    QTest::newRow("backslashes") << "backslashes";
    QTest::newRow("other letter case") << "case";
#else
    // Windows makes symbolic links only with a privilege that users do not have by default.
    QTest::newRow("symbolic link") << "symlink";
#endif
}

void signature_test::convert_refuses_the_source_itself() {
    QFETCH(QString, how);

    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("sub")));
    const QString source = folder.filePath(QStringLiteral("source.bin"));
    const QByteArray content = image_bytes(offset + 100, tv);
    QVERIFY(write_file(source, content));
    QVERIFY(set_times(source, {1000000000'000000000, 1000000500'000000000}));
    const file_times source_before = times_of(source);

    QString destination = source;
    std::error_code error;
    if (how == QLatin1String("dotdot")) {
        destination = folder.filePath(QStringLiteral("sub/../source.bin"));
    } else if (how == QLatin1String("symlink")) {
        destination = folder.filePath(QStringLiteral("link.bin"));
        fs::create_symlink(to_path(source), to_path(destination), error);
    } else if (how == QLatin1String("hardlink")) {
        destination = folder.filePath(QStringLiteral("hard.bin"));
        fs::create_hard_link(to_path(source), to_path(destination), error);
    } else if (how == QLatin1String("backslashes")) {
        destination = QDir::toNativeSeparators(source);
    } else if (how == QLatin1String("case")) {
        destination = folder.filePath(QStringLiteral("SOURCE.BIN"));
    }
    QVERIFY2(!error, error.message().c_str());
    const QStringList before = entries(folder.path());

    const auto converted =
        signature::convert_file(to_path(source), to_path(destination), signature::hf_type);
    QVERIFY(!converted);
    const QString wrong =
        unless({.file = to_path(destination), .why = reason::same_as_source}, converted.error());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    QCOMPARE(read_file(source), content);
    QCOMPARE(times_of(source).modification, source_before.modification);
    QCOMPARE(entries(folder.path()), before);
}

void signature_test::convert_refuses_what_is_not_a_file() {
    QFETCH(QString, kind);
    QFETCH(failure_fields, reported);

    QTemporaryDir folder, destination_folder;
    const QString file = make_not_a_file(kind, folder.path());
    QVERIFY(!file.isEmpty());

    const auto converted = signature::convert_file(
        to_path(file), to_path(destination_folder.filePath(QStringLiteral("copy.bin"))),
        signature::tv_type);
    QVERIFY(!converted);
    reported.file = to_path(file);
    const QString wrong = unless(reported, converted.error());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    QCOMPARE(entries(destination_folder.path()), QStringList());
}

void signature_test::destination_kinds_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("through_a_link");
    QTest::addColumn<bool>("converted");

    QTest::newRow("new name") << "none" << false << true;
    QTest::newRow("regular file") << "file" << false << true;
    QTest::newRow("regular file through a link") << "file" << true << true;
    QTest::newRow("folder") << "folder" << false << false;
    QTest::newRow("named pipe") << "fifo" << false << false;
    QTest::newRow("socket") << "socket" << false << false;
    QTest::newRow("character device node") << "char" << false << false;
    QTest::newRow("block device node") << "block" << false << false;
    QTest::newRow("block device node through a link") << "block" << true << false;
}

// What the chosen name may be: a new name or a regular file, which the copy replaces. Anything
// else is refused before a file is made: a device node, named pipe or socket would otherwise
// become a plain file in memory while the conversion reported success (root choosing a stick's
// device node), and a folder cannot be replaced.
void signature_test::destination_kinds() {
#ifdef _WIN32
    QSKIP("device nodes, named pipes and sockets in a folder exist only on POSIX");
#else
    QFETCH(QString, kind);
    QFETCH(bool, through_a_link);
    QFETCH(bool, converted);
    if ((kind == QLatin1String("char") || kind == QLatin1String("block")) && ::geteuid() != 0)
        QSKIP("only root makes device nodes");
    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("source.bin"));
    const QString target = folder.filePath(QStringLiteral("target"));
    const QByteArray name = QFile::encodeName(target);
    const QByteArray content = image_bytes(offset + 5000, tv);
    QVERIFY(write_file(source, content));
    // Device numbers that no driver here answers to (an unnamed char major, a loop minor past
    // any set up): opening them could not touch a real device.
    if (kind == QLatin1String("file")) {
        QVERIFY(write_file(target, previous_content));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("target")));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    } else if (kind == QLatin1String("socket")) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(name.size() < qsizetype(sizeof address.sun_path));
        std::copy(name.begin(), name.end(), address.sun_path);
        QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
    } else if (kind == QLatin1String("char")) {
        QCOMPARE(::mknod(name.constData(), S_IFCHR | 0600, makedev(240, 77)), 0);
    } else if (kind == QLatin1String("block")) {
        QCOMPARE(::mknod(name.constData(), S_IFBLK | 0600, makedev(7, 250)), 0);
    }
    struct stat before {};
    const bool existed = ::lstat(name.constData(), &before) == 0;
    QString destination = target;
    if (through_a_link) {
        destination = folder.filePath(QStringLiteral("link"));
        QCOMPARE(::symlink("target", QFile::encodeName(destination).constData()), 0);
    }
    const QStringList before_entries = entries(folder.path());

    const auto result =
        signature::convert_file(to_path(source), to_path(destination), signature::hf_type);
    if (converted) {
        QVERIFY2(result, described(result.error()).c_str());
        QCOMPARE(read_file(target), converted_bytes(content, hf));
        return;
    }
    QVERIFY2(!result, "a destination that is no regular file was reported converted");
    // The file where the links lead, as the user can find it.
    const QString wrong = unless(
        {.what = operation::replace, .file = to_path(target), .why = reason::not_regular_file},
        result.error());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    struct stat after {};
    QCOMPARE(::lstat(name.constData(), &after), 0);
    QVERIFY(existed);
    QCOMPARE(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(entries(folder.path()), before_entries);
#endif
}

// Another program has the image open for writing (a copy in from a stick, a tool saving it). The
// check reads 8 bytes and changes nothing, so it shares writing and reads them anyway; the
// conversion opens the image so that nobody may write it during the copy, so it is refused at once
// (after the wait for scanners). POSIX has no share modes; there a write during the copy is caught
// afterwards (fault_test).
void signature_test::source_open_for_writing_elsewhere_data() {
#ifdef _WIN32
    QTest::addColumn<DWORD>("access");
    QTest::addColumn<DWORD>("sharing");
    QTest::newRow("writer that shares reading") << DWORD{GENERIC_WRITE} << DWORD{FILE_SHARE_READ};
    // As QFile opens a file for writing.
    QTest::newRow("reader and writer that shares writing")
        << DWORD{GENERIC_READ | GENERIC_WRITE} << DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE};
    QTest::newRow("writer that shares everything")
        << DWORD{GENERIC_WRITE} << DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};
#endif
}

void signature_test::source_open_for_writing_elsewhere() {
#ifndef _WIN32
    QSKIP("only Windows has share modes");
#else
    QFETCH(DWORD, access);
    QFETCH(DWORD, sharing);

    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("source.bin"));
    const QString destination = folder.filePath(QStringLiteral("copy.bin"));
    const QByteArray content = image_bytes(offset + 100, tv);
    QVERIFY(write_file(source, content));
    held_open writer(source, access, sharing);
    QVERIFY(writer.is_open());

    const auto read = signature::read_signature(to_path(source));
    QVERIFY2(read, described(read.error()).c_str());
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(read.value().data()),
                        static_cast<qsizetype>(read.value().size())),
             tv);

    const auto converted =
        signature::convert_file(to_path(source), to_path(destination), signature::hf_type);
    QVERIFY(!converted);
    const QString wrong =
        unless({.file = to_path(source), .code = int(ERROR_SHARING_VIOLATION)}, converted.error());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    writer.release();
    QCOMPARE(read_file(source), content);
    QCOMPARE(entries(folder.path()), QStringList({"source.bin"}));
#endif
}

// Another program holds the file the user agreed to replace open. If it shares deletion (as
// programs that expect files to be replaced under them do), the rename with POSIX semantics
// replaces the name and the holder keeps reading the old file, as on Linux. If it does not, the
// rename is refused, and that file must keep what it had.
void signature_test::convert_over_a_destination_held_open_data() {
#ifdef _WIN32
    QTest::addColumn<DWORD>("sharing");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("holder shares deletion")
        << DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE} << true;
    QTest::newRow("holder does not share deletion")
        << DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE} << false;
#endif
}

void signature_test::convert_over_a_destination_held_open() {
#ifndef _WIN32
    QSKIP("POSIX replaces a name whoever has the file open");
#else
    QFETCH(DWORD, sharing);
    QFETCH(bool, replaced);
    if (replaced && running_under_wine())
        QSKIP("Wine 8 declines FileRenameInfoEx and renames over no file that is open; only "
              "Windows 10 1809 and later with NTFS show this");

    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("source.bin"));
    const QString destination = folder.filePath(QStringLiteral("copy.bin"));
    const QByteArray content = image_bytes(offset + 100, tv);
    QVERIFY(write_file(source, content));
    QVERIFY(write_file(destination, previous_content));
    held_open holder(destination, GENERIC_READ, sharing);
    QVERIFY(holder.is_open());

    const auto converted =
        signature::convert_file(to_path(source), to_path(destination), signature::hf_type);
    QCOMPARE(holder.read_all(), previous_content);
    holder.release();
    if (replaced) {
        QVERIFY2(converted, described(converted.error()).c_str());
        QCOMPARE(read_file(destination), converted_bytes(content, hf));
    } else {
        QVERIFY(!converted);
        // The name still leads to the held file: nothing changed there.
        const QString wrong =
            unless({.what = operation::replace, .file = to_path(destination)}, converted.error());
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QCOMPARE(read_file(destination), previous_content);
    }
    QCOMPARE(read_file(source), content);
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
#endif
}

// A deep folder: the check, the conversion and the refusal of the source itself all work past
// Windows' MAX_PATH (260). The temporary name is longer than "copy.bin", so a destination a
// little under it fails too without the long form. Wine 8 accepts long paths in any form, so
// under Wine this passes even without it; GetFullPathNameW is made to fail past MAX_PATH, as it
// does without the system's long-path setting, in the rows that say so.
void signature_test::paths_past_max_path_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("limited");
    QTest::newRow("destination a little under 260 characters") << 250 << false;
    QTest::newRow("destination past 300 characters") << 320 << false;
#ifdef _WIN32
    QTest::newRow("destination past 300 characters, no long-path setting") << 320 << true;
#endif
}

void signature_test::paths_past_max_path() {
    QFETCH(int, length);
    QFETCH(bool, limited);
#ifdef _WIN32
    file_layer::windows_faults::plan plan;
    plan.limit_full_path = limited;
    const faults_in_force faults(plan);
#else
    QVERIFY(!limited);
#endif

    QTemporaryDir top;
    const QString name = QStringLiteral("copy.bin");
    QString folder = top.path();
    // Folders of at most 60 characters, as file systems limit a name to 255.
    while (folder.size() + 1 + name.size() < length) {
        const qsizetype missing = length - (folder.size() + 1 + name.size()) - 1;
        folder +=
            QLatin1Char('/') + QString(std::clamp<qsizetype>(missing, 1, 60), QLatin1Char('d'));
    }
    QVERIFY(QDir().mkpath(folder));
    const QString source = folder + QStringLiteral("/s.bin");
    const QString destination = folder + QLatin1Char('/') + name;
    QCOMPARE(destination.size(), length);
    const QByteArray content = image_bytes(offset + 100, tv);
    QVERIFY(write_file(source, content));

    const auto read = signature::read_signature(to_path(source));
    QVERIFY2(read, described(read.error()).c_str());
    QCOMPARE(signature::to_hex(read.value()), std::string("1352FF0000000000"));

    const auto converted =
        signature::convert_file(to_path(source), to_path(destination), signature::hf_type);
    QVERIFY2(converted, described(converted.error()).c_str());
    QCOMPARE(read_file(destination), converted_bytes(content, hf));

    const auto itself =
        signature::convert_file(to_path(destination), to_path(destination), signature::tv_type);
    QVERIFY(!itself);
    // The error names the path as the user chose it, not its long form.
    const QString wrong =
        unless({.file = to_path(destination), .why = reason::same_as_source}, itself.error());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    QCOMPARE(read_file(destination), converted_bytes(content, hf));
    QCOMPARE(entries(folder), QStringList({"copy.bin", "s.bin"}));
}

// What some Windows volumes and servers do that Wine does not, through the file layer's fault
// plan: the conversion completes all the same.
void signature_test::convert_where_a_windows_volume_differs_data() {
    QTest::addColumn<QString>("volume");
    QTest::addColumn<bool>("on_medium");
#ifdef _WIN32
    // FAT renumbers a file renamed to a longer name (BY_HANDLE_FILE_INFORMATION, Remarks).
    QTest::newRow("the file id changes at the rename") << "new id" << true;
    // A server without file ids whose parent folders may not be listed.
    QTest::newRow("no file ids, final path refused") << "no final path" << true;
    // A redirector that refuses the handle without buffering: the copy is read back through the
    // cache, and the conversion says so rather than count it as proof.
    QTest::newRow("no unbuffered handle") << "cache only" << false;
    // A share: the server reads past its own cache only when asked, which the client does from
    // SMB 3.0.2 on ([MS-SMB2] 3.2.4.6).
    QTest::newRow("SMB 2.1 share") << "smb 2.1.0" << false;
    QTest::newRow("SMB 3.0 share") << "smb 3.0.0" << false;
    QTest::newRow("SMB 3.0.2 share") << "smb 3.0.2" << true;
    QTest::newRow("SMB 3.1.1 share") << "smb 3.1.1" << true;
    QTest::newRow("NFS share") << "nfs 4.1.0" << false;
#endif
}

void signature_test::convert_where_a_windows_volume_differs() {
#ifndef _WIN32
    QSKIP("the fault plan stands for Windows volumes");
#else
    QFETCH(QString, volume);
    QFETCH(bool, on_medium);
    QTemporaryDir folder;
    QVERIFY2(folder.isValid(), "creating the temporary folder");
    const QString source = folder.filePath(QStringLiteral("source.bin"));
    // A stem long enough that the rename gives the copy a longer name than its temporary one.
    const QString destination = folder.filePath(QStringLiteral("firmware-image_HF.bin"));
    const QByteArray content = image_bytes(offset + 100, tv);
    QVERIFY(write_file(source, content));
    QVERIFY(write_file(destination, previous_content));

    file_layer::windows_faults::plan plan;
    plan.new_id_at_rename = volume == QLatin1String("new id");
    plan.zero_file_ids = plan.refuse_final_path = volume == QLatin1String("no final path");
    plan.refuse_unbuffered = volume == QLatin1String("cache only");
    if (volume.startsWith(QLatin1String("smb ")) || volume.startsWith(QLatin1String("nfs "))) {
        const QStringList version = volume.mid(4).split(QLatin1Char('.'));
        plan.remote = file_layer::windows_faults::remote_protocol{
            .protocol = volume.startsWith(QLatin1String("smb"))
                            ? 0x00020000UL  // WNNC_NET_SMB
                            : 0x00070000UL, // WNNC_NET_SUN_PC_NFS
            .major = version.value(0).toUShort(),
            .minor = version.value(1).toUShort(),
            .revision = version.value(2).toUShort()};
    }
    const faults_in_force faults(plan);
    const auto converted =
        signature::convert_file(to_path(source), to_path(destination), signature::hf_type);
    QVERIFY2(converted, described(converted.error()).c_str());
    QCOMPARE(converted.value().checked_on_medium, on_medium);
    QCOMPARE(read_file(destination), converted_bytes(content, hf));
    QCOMPARE(entries(folder.path()), QStringList({"firmware-image_HF.bin", "source.bin"}));
#endif
}

// The read-back's overlapped reads on Windows, as Microsoft documents their answers, through the
// fault plan: a failure as a read starts (ReadFile) or as it ends (GetOverlappedResult), the end
// of the file from either, a sector larger than the alignment taken, and a medium that alters a
// byte, in the first read or in the second while the comparison of the first is on.
void signature_test::windows_read_back_meets_data() {
    QTest::addColumn<int>("nth");
    QTest::addColumn<int>("what"); // windows_faults::read_fault
    QTest::addColumn<int>("error");
    QTest::addColumn<qint64>("byte");
    QTest::addColumn<qint64>("size");
    // What the conversion gives: -1 converted with proof, -2 converted through the cache, else the
    // failure's reason (file_layer::reason) and, for a difference, its byte.
    QTest::addColumn<int>("outcome");
    QTest::addColumn<qint64>("at");
#ifdef _WIN32
    enum { starts, ends, inverts };
    constexpr int proof = -1, cache_only = -2, system = int(file_layer::reason::system),
                  differs = int(file_layer::reason::medium_differs);
    const qint64 small = offset + 100, one_read = qint64{4} << 20, two_reads = one_read + 5000;
    // ERROR_CRC: the data error a failing medium reports.
    QTest::newRow("a data error as the read starts")
        << 1 << int(starts) << 23 << qint64(0) << small << system << qint64(0);
    QTest::newRow("a data error as the read ends")
        << 1 << int(ends) << 23 << qint64(0) << small << system << qint64(0);
    QTest::newRow("a data error as the second read starts")
        << 2 << int(starts) << 23 << qint64(0) << two_reads << system << qint64(0);
    QTest::newRow("a data error as the second read ends")
        << 2 << int(ends) << 23 << qint64(0) << two_reads << system << qint64(0);
    // ERROR_HANDLE_EOF (38), for a read that starts at the end, from either call.
    QTest::newRow("the end as the read starts")
        << 2 << int(starts) << 38 << qint64(0) << one_read << proof << qint64(0);
    QTest::newRow("the end as the read ends")
        << 2 << int(ends) << 38 << qint64(0) << one_read << proof << qint64(0);
    // ERROR_INVALID_PARAMETER (87): the copy is read again through its own handle, the cache.
    QTest::newRow("a sector larger than the alignment")
        << 1 << int(starts) << 87 << qint64(0) << two_reads << cache_only << qint64(0);
    QTest::newRow("the medium alters the signature's byte")
        << 1 << int(inverts) << 0 << qint64(0x1A000) << two_reads << differs << qint64(0x1A000);
    QTest::newRow("the medium alters a byte of the second read")
        << 2 << int(inverts) << 0 << qint64(60) << two_reads << differs << (one_read + 60);
#endif
}

void signature_test::windows_read_back_meets() {
#ifndef _WIN32
    QSKIP("the fault plan stands for Windows volumes");
#else
    QFETCH(int, nth);
    QFETCH(int, what);
    QFETCH(int, error);
    QFETCH(qint64, byte);
    QFETCH(qint64, size);
    QFETCH(int, outcome);
    QFETCH(qint64, at);
    QTemporaryDir folder;
    QVERIFY2(folder.isValid(), "creating the temporary folder");
    const QString source = folder.filePath(QStringLiteral("source.bin"));
    const QString destination = folder.filePath(QStringLiteral("copy.bin"));
    const QByteArray content = image_bytes(size, tv);
    QVERIFY(write_file(source, content));
    QVERIFY(write_file(destination, previous_content));

    file_layer::windows_faults::plan plan;
    plan.uncached_read = file_layer::windows_faults::uncached_read_fault{
        .nth = nth,
        .what = file_layer::windows_faults::read_fault(what),
        .error = DWORD(error),
        .byte = DWORD(byte)};
    const faults_in_force faults(plan);
    const auto converted =
        signature::convert_file(to_path(source), to_path(destination), signature::hf_type);
    QVERIFY2(file_layer::windows_faults::active->uncached_read->fired,
             "the read the row names was never made");
    if (outcome < 0) {
        QVERIFY2(converted, described(converted.error()).c_str());
        QCOMPARE(converted.value().checked_on_medium, outcome == -1);
        QCOMPARE(read_file(destination), converted_bytes(content, hf));
    } else {
        QVERIFY2(!converted, "a read-back that failed or differed was taken as converted");
        failure_fields wanted{.what = file_layer::operation::read_back,
                              .file = to_path(destination),
                              .why = file_layer::reason(outcome)};
        if (wanted.why == file_layer::reason::system)
            wanted.code = error;
        else
            wanted.at = std::uint64_t(at);
        const QString wrong = unless(wanted, converted.error());
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QCOMPARE(read_file(destination), previous_content);
    }
    QCOMPARE(entries(folder.path()), QStringList({"copy.bin", "source.bin"}));
#endif
}

QTEST_GUILESS_MAIN(signature_test)
#include "signature_test.moc"
