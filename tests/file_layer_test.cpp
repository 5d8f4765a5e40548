#include "error_text.h"
#include "file.h"
#include "identity.h"
#include "long_path.h"
#include "safe_replacement.h"
#include "test_files.h"
#ifdef _WIN32
#include "windows_faults.h"
#endif

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <optional>
#include <span>

#ifdef _WIN32
namespace {

/// Puts `plan` in force for the Windows file layer for as long as it lives.
class faults_in_force {
public:
    explicit faults_in_force(file_layer::windows_faults::plan plan)
        : plan_(plan) {
        file_layer::windows_faults::active = &plan_;
    }
    faults_in_force(const faults_in_force &) = delete;
    faults_in_force &operator=(const faults_in_force &) = delete;
    ~faults_in_force() { file_layer::windows_faults::active = nullptr; }

private:
    file_layer::windows_faults::plan plan_;
};

} // namespace

Q_DECLARE_METATYPE(file_layer::windows_faults::keeping)
#endif

// The file layer's own promises, below the conversion: which names lead to one file, the form in
// which paths reach the Win32 calls, and how Windows keeps the temporary file.
class file_layer_test : public QObject {
    Q_OBJECT

private slots:
    void same_file_data();
    void same_file();
    void win32_path_data();
    void win32_path();
    void windows_commit_data();
    void windows_commit();
    void windows_leftovers_removed();
};

void file_layer_test::same_file_data() {
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("same");
    QTest::addColumn<bool>("without_ids");

    QTest::newRow("its own name") << "a.bin" << true << false;
    QTest::newRow("through dot-dot") << "sub/../a.bin" << true << false;
    QTest::newRow("hard link") << "hard.bin" << true << false;
#ifndef _WIN32
    QTest::newRow("symbolic link") << "soft.bin" << true << false;
#endif
    QTest::newRow("another file with the same bytes") << "b.bin" << false << false;
    QTest::newRow("a name that does not exist") << "missing.bin" << false << false;
#ifdef _WIN32
    // A file server that reports every file id as zero: the final paths decide. A second hard
    // link escapes them; the replace is refused then (windows_commit).
    QTest::newRow("no ids, its own name") << "a.bin" << true << true;
    QTest::newRow("no ids, through dot-dot") << "sub/../a.bin" << true << true;
    QTest::newRow("no ids, another file") << "b.bin" << false << true;
    QTest::newRow("no ids, hard link") << "hard.bin" << false << true;
    QTest::newRow("no ids, a name that does not exist") << "missing.bin" << false << true;
#endif
}

void file_layer_test::same_file() {
    QFETCH(QString, other);
    QFETCH(bool, same);
    QFETCH(bool, without_ids);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "creating the temporary folder");
    const QString folder = dir.path();
    QVERIFY(write_file(folder + "/a.bin", "same bytes"));
    QVERIFY(write_file(folder + "/b.bin", "same bytes"));
    QVERIFY(QDir(folder).mkdir("sub"));
    std::error_code error;
    std::filesystem::create_hard_link(to_path(folder + "/a.bin"), to_path(folder + "/hard.bin"),
                                      error);
    QVERIFY2(!error, ("creating the hard link: " + error.message()).c_str());
#ifndef _WIN32
    std::filesystem::create_symlink("a.bin", to_path(folder + "/soft.bin"), error);
    QVERIFY2(!error, ("creating the symbolic link: " + error.message()).c_str());
#endif

    const auto source = file_layer::open_for_reading(to_path(folder + "/a.bin"));
    QVERIFY2(source, described(source.error()).c_str());
#ifdef _WIN32
    file_layer::windows_faults::plan plan;
    plan.zero_file_ids = without_ids;
    const faults_in_force faults(plan);
#else
    QVERIFY(!without_ids);
#endif
    const auto answer = file_layer::is_same_file(source.value(), to_path(folder + "/" + other));
    QVERIFY2(answer, described(answer.error()).c_str());
    QCOMPARE(answer.value(), same);
}

// Every path reaches the Win32 calls in one form: absolute, backslashes, \\?\ in front.
void file_layer_test::win32_path_data() {
#ifdef _WIN32
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("expected");

    const QString here = QDir::toNativeSeparators(QDir::currentPath());
    const QString above = QDir::toNativeSeparators(QDir::cleanPath(QDir::currentPath() + "/.."));
    const QString long_name(300, QLatin1Char('x'));
    QTest::newRow("drive") << R"(C:\images\a.bin)"
                           << R"(\\?\C:\images\a.bin)";
    QTest::newRow("forward slashes") << "C:/images/a.bin"
                                     << R"(\\?\C:\images\a.bin)";
    QTest::newRow("dot and dot-dot") << R"(C:\images\old\.\..\a.bin)"
                                     << R"(\\?\C:\images\a.bin)";
    QTest::newRow("share") << R"(\\server\share\images\a.bin)"
                           << R"(\\?\UNC\server\share\images\a.bin)";
    QTest::newRow("share, forward slashes") << "//server/share/a.bin"
                                            << R"(\\?\UNC\server\share\a.bin)";
    QTest::newRow("relative") << R"(images\a.bin)"
                              << R"(\\?\)" + here + R"(\images\a.bin)";
    QTest::newRow("relative, dot-dot") << "../a.bin"
                                       << R"(\\?\)" + above + R"(\a.bin)";
    QTest::newRow("past MAX_PATH") << "C:/" + long_name << R"(\\?\C:\)" + long_name;
    // Taken as it stands: the prefix turns off every change, forward slashes included.
    QTest::newRow("already prefixed") << R"(\\?\C:\images/a.bin)"
                                      << R"(\\?\C:\images/a.bin)";
    QTest::newRow("share already prefixed") << R"(\\?\UNC\server\share\a.bin)"
                                            << R"(\\?\UNC\server\share\a.bin)";
    QTest::newRow("device") << "NUL"
                            << R"(\\.\NUL)";
#endif
}

void file_layer_test::win32_path() {
#ifndef _WIN32
    QSKIP("the \\\\?\\ form is Windows' own");
#else
    QFETCH(QString, given);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdWString(file_layer::win32_path(to_path(given))), expected);
#endif
}

// Each way Windows keeps the temporary file, forced: Wine takes the link by itself, and the
// renames run only so. Under Wine the Ex classes are declined, so the link and the rename run in
// their older forms (FileLinkInformation, FileRenameInfo) with the read-only flag lifted around
// them; FileLinkInformationEx and FileRenameInfoEx themselves run only on Windows 10 1809 and
// later. Faults that Wine cannot show come from the test plan.
void file_layer_test::windows_commit_data() {
#ifdef _WIN32
    using file_layer::windows_faults::keeping;
    QTest::addColumn<keeping>("way");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("outcome");

    const std::pair<const char *, keeping> ways[] = {
        {"link", keeping::link},
        {"rename after the mark is lifted", keeping::clear_mark},
        {"rename after delete-on-close is cleared", keeping::clear_on_close},
    };
    for (const auto &[name, way] : ways) {
        QTest::addRow("%s, new name", name) << way << "none"
                                            << "none"
                                            << "replaced";
        QTest::addRow("%s, over a file", name) << way << "file"
                                               << "none"
                                               << "replaced";
        QTest::addRow("%s, over a read-only file", name) << way << "read-only"
                                                         << "none"
                                                         << "replaced";
        // As the source is open while its copy is written: another of its hard links escapes
        // the identity check where a server reports no file ids, and is refused here.
        QTest::addRow("%s, over a file open without sharing deletion", name) << way << "held"
                                                                             << "none"
                                                                             << "kept";
        // A failure after the step: the copy stands, and the message says so.
        QTest::addRow("%s, flush after the step fails", name) << way << "file"
                                                              << "flush"
                                                              << "not confirmed";
    }
    // A server that says it has hard links and refuses them: the old file stays.
    QTest::newRow("link refused") << keeping::link << "file"
                                  << "refuse links"
                                  << "kept";
    // A server that drops the cleared deletion: the close removes the copy under its new name,
    // and the check after the close reports it instead of a success.
    QTest::newRow("cleared mark dropped") << keeping::clear_mark << "file"
                                          << "drop cleared deletion"
                                          << "gone";
#endif
}

void file_layer_test::windows_commit() {
#ifndef _WIN32
    QSKIP("the ways of keeping a file that the system deletes on close are Windows' own");
#else
    using file_layer::windows_faults::keeping;
    QFETCH(keeping, way);
    QFETCH(QString, destination);
    QFETCH(QString, fault);
    QFETCH(QString, outcome);
    if (way == keeping::clear_on_close && running_under_wine())
        QSKIP("Wine 8 declines FileDispositionInfoEx; only Windows 10 1607 and later clear a "
              "delete-on-close");

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "creating the temporary folder");
    const QString copy = dir.filePath(QStringLiteral("copy.bin"));
    const QByteArray previous("the file the user agreed to replace");
    if (destination != QLatin1String("none"))
        QVERIFY(write_file(copy, previous));
    if (destination == QLatin1String("read-only"))
        QVERIFY(::SetFileAttributesW(detail::native(copy).c_str(), FILE_ATTRIBUTE_READONLY));
    std::optional<held_open> holder;
    if (destination == QLatin1String("held"))
        holder.emplace(copy, GENERIC_READ, DWORD{FILE_SHARE_READ});
    const QByteArray content = image_bytes(100000);

    file_layer::windows_faults::plan plan;
    plan.forced = way;
    plan.refuse_links = fault == QLatin1String("refuse links");
    plan.drop_cleared_deletion = fault == QLatin1String("drop cleared deletion");
    plan.fail_flush_after_the_step = fault == QLatin1String("flush");
    const faults_in_force faults(plan);

    std::optional<file_layer::status> committed;
    {
        auto temporary = file_layer::temporary_file::create_beside(to_path(copy));
        QVERIFY2(temporary, described(temporary.error()).c_str());
        const auto written = file_layer::write_at(
            temporary.value().handle(), 0,
            std::span(reinterpret_cast<const std::uint8_t *>(content.constData()),
                      static_cast<std::size_t>(content.size())),
            to_path(copy));
        QVERIFY2(written, described(written.error()).c_str());
        committed = temporary.value().commit(to_path(copy));
    }
    holder.reset();
    const QString error = QString::fromStdString(described(committed->error()));

    if (outcome == QLatin1String("replaced")) {
        QVERIFY2(*committed, qPrintable(error));
        QCOMPARE(read_file(copy), content);
        // Shown, and without the read-only flag of the file it replaced.
        QCOMPARE(attributes_of(copy) & DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY |
                                             FILE_ATTRIBUTE_READONLY},
                 DWORD{0});
    } else if (outcome == QLatin1String("not confirmed")) {
        QVERIFY(!*committed);
        QVERIFY2(error.startsWith("the copy was written to '" + QDir::toNativeSeparators(copy) +
                                  "', but the system did not confirm that it is on disk: "),
                 qPrintable(error));
        QCOMPARE(read_file(copy), content);
    } else if (outcome == QLatin1String("kept")) {
        QVERIFY(!*committed);
        QVERIFY2(error.startsWith("cannot replace '" + QDir::toNativeSeparators(copy) + "'"),
                 qPrintable(error));
        QCOMPARE(read_file(copy), previous);
    } else {
        QVERIFY(!*committed);
        QVERIFY2(error.startsWith("cannot replace '" + QDir::toNativeSeparators(copy) + "': "),
                 qPrintable(error));
        QVERIFY(!QFileInfo::exists(copy));
    }
    const QStringList left = QFileInfo::exists(copy) ? QStringList{"copy.bin"} : QStringList{};
    QCOMPARE(entries(dir.path()), left);
#endif
}

// What a conversion cut off by a crash (or ended on FAT32 between its file's creation and the
// mark) leaves goes with the next conversion into the folder; a running conversion's file, open
// without sharing, stays.
void file_layer_test::windows_leftovers_removed() {
#ifndef _WIN32
    QSKIP("Linux and macOS leave no named temporary file behind a killed conversion");
#else
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "creating the temporary folder");
    const QString stale = dir.filePath(QStringLiteral(".tvhf-converter-0123456789AB"));
    const QString running = dir.filePath(QStringLiteral(".tvhf-converter-BA9876543210"));
    const QString look_alike = dir.filePath(QStringLiteral(".tvhf-converter-notours.bin"));
    for (const QString &name : {stale, running, look_alike})
        QVERIFY(write_file(name, "left behind"));
    QVERIFY(::SetFileAttributesW(detail::native(stale).c_str(),
                                 FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    held_open writer(running, GENERIC_READ | GENERIC_WRITE | DELETE, 0);
    QVERIFY(writer.is_open());

    const QString copy = dir.filePath(QStringLiteral("copy.bin"));
    auto temporary = file_layer::temporary_file::create_beside(to_path(copy));
    QVERIFY2(temporary, described(temporary.error()).c_str());
    const auto committed = temporary.value().commit(to_path(copy));
    QVERIFY2(committed, described(committed.error()).c_str());
    writer.release();
    QCOMPARE(entries(dir.path()), QStringList({".tvhf-converter-BA9876543210",
                                               ".tvhf-converter-notours.bin", "copy.bin"}));
#endif
}

QTEST_GUILESS_MAIN(file_layer_test)
#include "file_layer_test.moc"
