#include "error_text.h"
#include "file_operations.h"
#include "identity.h"
#include "long_path.h"
#include "safe_replacement.h"
#include "test_files.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <optional>
#include <span>

#ifdef _WIN32
#include <QProcess>

namespace {

/// Writes `content` into a temporary file for `destination` and commits it, which checks that the
/// name opens it afterwards.
file_layer::result<file_layer::file_identity_and_size> commit_copy(const QString &destination,
                                                                   const QByteArray &content) {
    using failed = file_layer::result<file_layer::file_identity_and_size>;
    auto temporary = file_layer::temporary_file::create_beside(to_path(destination));
    if (!temporary)
        return failed::failure(temporary.error());
    const auto written =
        file_layer::write_at(temporary.value().handle(), 0,
                             std::span(reinterpret_cast<const std::uint8_t *>(content.constData()),
                                       static_cast<std::size_t>(content.size())),
                             to_path(destination));
    if (!written)
        return failed::failure(written.error());
    return temporary.value().commit(to_path(destination));
}

} // namespace
#endif

// The file layer's own promises, below the conversion: which names lead to one file, the form in
// which paths reach the Win32 calls, and how Windows puts the temporary file in place.
class file_layer_test : public QObject {
    Q_OBJECT

private slots:
    void same_file_data();
    void same_file();
    void win32_path_data();
    void win32_path();
    void windows_commit_data();
    void windows_commit();
    void windows_killed_while_renaming();
    void windows_leftovers_data();
    void windows_leftovers();
    void windows_system_message();
};

void file_layer_test::same_file_data() {
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("same");
    QTest::addColumn<QString>("server");

    QTest::newRow("its own name") << "a.bin" << true << "";
    QTest::newRow("through dot-dot") << "sub/../a.bin" << true << "";
    QTest::newRow("hard link") << "hard.bin" << true << "";
#ifndef _WIN32
    QTest::newRow("symbolic link") << "soft.bin" << true << "";
#endif
    QTest::newRow("another file with the same bytes") << "b.bin" << false << "";
    QTest::newRow("a name that does not exist") << "missing.bin" << false << "";
#ifdef _WIN32
    // A file server that reports every file id as zero: the final paths decide. A second hard
    // link escapes them; the rename over the source is refused then (windows_commit).
    QTest::newRow("no ids, its own name") << "a.bin" << true << "no ids";
    QTest::newRow("no ids, through dot-dot") << "sub/../a.bin" << true << "no ids";
    QTest::newRow("no ids, another file") << "b.bin" << false << "no ids";
    QTest::newRow("no ids, hard link") << "hard.bin" << false << "no ids";
    QTest::newRow("no ids, a name that does not exist") << "missing.bin" << false << "no ids";
    // A share where a parent folder may not be listed refuses the final path: not the same, so
    // the conversion goes on.
    QTest::newRow("no ids, final path refused") << "b.bin" << false << "no final path";
#endif
}

void file_layer_test::same_file() {
    QFETCH(QString, other);
    QFETCH(bool, same);
    QFETCH(QString, server);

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
    plan.zero_file_ids = !server.isEmpty();
    plan.refuse_final_path = server == QLatin1String("no final path");
    const faults_in_force faults(plan);
#else
    QVERIFY(server.isEmpty());
#endif
    const auto answer = file_layer::is_same_file(source.value(), to_path(folder + "/" + other));
    QVERIFY2(answer, described(answer.error()).c_str());
    QCOMPARE(answer.value(), same);
}

// Every path reaches the Win32 calls in one form: absolute, backslashes, \\?\ in front; also
// where GetFullPathNameW fails past MAX_PATH, as it does without the system's long-path setting.
void file_layer_test::win32_path_data() {
#ifdef _WIN32
    QTest::addColumn<QString>("given");
    QTest::addColumn<bool>("limited");
    QTest::addColumn<QString>("expected");

    const QString here = QDir::toNativeSeparators(QDir::currentPath());
    const QString above = QDir::toNativeSeparators(QDir::cleanPath(QDir::currentPath() + "/.."));
    const QString long_name(300, QLatin1Char('x'));
    QTest::newRow("drive") << R"(C:\images\a.bin)" << false << R"(\\?\C:\images\a.bin)";
    QTest::newRow("forward slashes") << "C:/images/a.bin" << false << R"(\\?\C:\images\a.bin)";
    QTest::newRow("dot and dot-dot")
        << R"(C:\images\old\.\..\a.bin)" << false << R"(\\?\C:\images\a.bin)";
    QTest::newRow("share") << R"(\\server\share\images\a.bin)" << false
                           << R"(\\?\UNC\server\share\images\a.bin)";
    QTest::newRow("share, forward slashes")
        << "//server/share/a.bin" << false << R"(\\?\UNC\server\share\a.bin)";
    QTest::newRow("relative") << R"(images\a.bin)" << false
                              << R"(\\?\)" + here + R"(\images\a.bin)";
    QTest::newRow("relative, dot-dot") << "../a.bin" << false << R"(\\?\)" + above + R"(\a.bin)";
    QTest::newRow("past MAX_PATH") << "C:/" + long_name << false << R"(\\?\C:\)" + long_name;
    // Taken as it stands: the prefix turns off every change, forward slashes included.
    QTest::newRow("already prefixed")
        << R"(\\?\C:\images/a.bin)" << false << R"(\\?\C:\images/a.bin)";
    QTest::newRow("share already prefixed")
        << R"(\\?\UNC\server\share\a.bin)" << false << R"(\\?\UNC\server\share\a.bin)";
    QTest::newRow("device") << "NUL" << false << R"(\\.\NUL)";
    QTest::newRow("past MAX_PATH, no setting")
        << "C:/" + long_name + "/./a.bin." << true << R"(\\?\C:\)" + long_name + R"(\a.bin)";
    QTest::newRow("past MAX_PATH, dot-dot, no setting")
        << "C:/images/" + long_name + "/../a.bin" << true << R"(\\?\C:\images\a.bin)";
    QTest::newRow("past MAX_PATH, share, no setting")
        << "//server/share/" + long_name << true << R"(\\?\UNC\server\share\)" + long_name;
    QTest::newRow("past MAX_PATH, relative, no setting")
        << long_name + "/a.bin" << true << R"(\\?\)" + here + "\\" + long_name + R"(\a.bin)";
#endif
}

void file_layer_test::win32_path() {
#ifndef _WIN32
    QSKIP("the \\\\?\\ form is Windows' own");
#else
    QFETCH(QString, given);
    QFETCH(bool, limited);
    QFETCH(QString, expected);
    file_layer::windows_faults::plan plan;
    plan.limit_full_path = limited;
    const faults_in_force faults(plan);
    QCOMPARE(QString::fromStdWString(file_layer::win32_path(to_path(given))), expected);
#endif
}

// The one way Windows puts the copy in place: a rename through its handle. Under Wine
// FileRenameInfoEx is declined, so FileRenameInfo runs with the read-only flag lifted around it;
// the Ex class itself runs only on Windows 10 1809 and later. Faults that Wine cannot show come
// from the test plan.
void file_layer_test::windows_commit_data() {
#ifdef _WIN32
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("new name") << "none"
                              << "none"
                              << "replaced";
    QTest::newRow("over a file") << "file"
                                 << "none"
                                 << "replaced";
    QTest::newRow("over a read-only file") << "read-only"
                                           << "none"
                                           << "replaced";
    QTest::newRow("over a read-only file, Ex class declined") << "read-only"
                                                              << "decline ex"
                                                              << "replaced";
    // As the source is open while its copy is written: another of its hard links escapes the
    // identity check where a server reports no file ids, and is refused here.
    QTest::newRow("over a file open without sharing deletion") << "held"
                                                               << "none"
                                                               << "kept";
    QTest::newRow("rename refused") << "file"
                                    << "refuse"
                                    << "kept";
    QTest::newRow("rename refused, read-only file") << "read-only"
                                                    << "refuse"
                                                    << "kept";
    // A failure after the rename: the copy stands, and the message says so.
    QTest::newRow("flush after the rename fails") << "file"
                                                  << "flush"
                                                  << "not confirmed";
    // FAT renumbers a file renamed to a longer name: the identity the commit returns is the one
    // the name opens afterwards.
    QTest::newRow("new id at the rename") << "file"
                                          << "new id"
                                          << "replaced";
#endif
}

void file_layer_test::windows_commit() {
#ifndef _WIN32
    QSKIP("the rename through a handle is Windows' own");
#else
    QFETCH(QString, destination);
    QFETCH(QString, fault);
    QFETCH(QString, outcome);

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

    using file_layer::windows_faults::rename_fault;
    file_layer::windows_faults::plan plan;
    plan.decline_rename_ex = fault == QLatin1String("decline ex");
    plan.rename = fault == QLatin1String("refuse")        ? rename_fault::refused
                  : fault == QLatin1String("lost answer") ? rename_fault::failed_after_replacing
                                                          : rename_fault::none;
    plan.fail_flush_after_rename = fault == QLatin1String("flush");
    plan.new_id_at_rename = fault == QLatin1String("new id");
    std::optional<file_layer::result<file_layer::file_identity_and_size>> committed;
    {
        const faults_in_force faults(plan);
        committed = commit_copy(copy, content);
    }
    holder.reset();
    const QString error = QString::fromStdString(described(committed->error()));
    const auto &failed = committed->error();

    if (outcome == QLatin1String("replaced")) {
        QVERIFY2(*committed, qPrintable(error));
        QCOMPARE(committed->value().size, quint64(content.size()));
        QCOMPARE(read_file(copy), content);
        // Shown, and without the read-only flag of the file it replaced.
        QCOMPARE(attributes_of(copy) & DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY},
                 DWORD{0});
    } else if (outcome == QLatin1String("not confirmed")) {
        QVERIFY(!*committed);
        QVERIFY2(failed.state == file_layer::destination_state::copy_unconfirmed &&
                     failed.what == file_layer::operation::sync &&
                     code_of(failed) == ERROR_WRITE_FAULT,
                 qPrintable(error));
        QCOMPARE(read_file(copy), content);
    } else if (outcome == QLatin1String("kept")) {
        QVERIFY(!*committed);
        QVERIFY2(failed.what == file_layer::operation::replace &&
                     failed.state == file_layer::destination_state::as_before,
                 qPrintable(error));
        QCOMPARE(read_file(copy), previous);
        // The flag lifted for the rename came back.
        const bool read_only = destination == QLatin1String("read-only");
        QCOMPARE((attributes_of(copy) & FILE_ATTRIBUTE_READONLY) != 0, read_only);
    } else {
        QFAIL(qPrintable(QStringLiteral("no such outcome: ") + outcome));
    }
    // Nothing of the temporary file is left, whatever the outcome.
    const QStringList left = QFileInfo::exists(copy) ? QStringList{"copy.bin"} : QStringList{};
    QCOMPARE(entries(dir.path()), left);
#endif
}

// A rename onto a file that another program holds with an oplock or a lease waits inside the call
// until the holder lets go; the process is killed there (in a child: this program, run again for
// this function with TVHF_KILL_IN_RENAME naming the folder). Nothing visible is left: the chosen
// name holds its old file, the copy is a hidden leftover, and the next commit into the folder
// removes it.
void file_layer_test::windows_killed_while_renaming() {
#ifndef _WIN32
    QSKIP("Linux and macOS leave no named temporary file behind a killed conversion");
#else
    const QString child_folder = qEnvironmentVariable("TVHF_KILL_IN_RENAME");
    if (!child_folder.isEmpty()) {
        file_layer::windows_faults::plan plan;
        plan.during_rename = [] {
            ::TerminateProcess(::GetCurrentProcess(), 9);
        };
        const faults_in_force faults(plan);
        const auto committed = commit_copy(child_folder + "/copy.bin", image_bytes(100000));
        QFAIL(committed ? "the rename went through" : described(committed.error()).c_str());
    }

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "creating the temporary folder");
    const QString copy = dir.filePath(QStringLiteral("copy.bin"));
    const QByteArray previous("the file the user agreed to replace");
    QVERIFY(write_file(copy, previous));

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TVHF_KILL_IN_RENAME"), dir.path());
    child.setProcessEnvironment(environment);
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({QStringLiteral("windows_killed_while_renaming")});
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start();
    QVERIFY2(child.waitForFinished(120000), "the child did not end");
    QCOMPARE(child.exitCode(), 9);

    QCOMPARE(read_file(copy), previous);
    const QStringList left = entries(dir.path());
    QCOMPARE(left.size(), 2);
    const QString leftover = dir.filePath(left.first());
    QVERIFY2(left.first().startsWith(".tvhf-converter-"), qPrintable(left.join(", ")));
    QVERIFY2(attributes_of(leftover) & FILE_ATTRIBUTE_HIDDEN, "the leftover is not hidden");

    const auto committed = commit_copy(dir.filePath(QStringLiteral("next.bin")), "next");
    QVERIFY2(committed, described(committed.error()).c_str());
    QCOMPARE(entries(dir.path()), QStringList({"copy.bin", "next.bin"}));
#endif
}

// The next commit into a folder removes what a killed one left there, and only that: not a file
// that merely looks like one, a running conversion's file, a read-only file, a second name of
// someone's file (attributes belong to the file), nor a link to another file.
void file_layer_test::windows_leftovers_data() {
#ifdef _WIN32
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("removed");

    const QString ours = QStringLiteral(".tvhf-converter-0123456789AB");
    QTest::newRow("hidden leftover") << ours << "plain" << true;
    QTest::newRow("a look-alike name") << ".tvhf-converter-notours.bin"
                                       << "plain" << false;
    QTest::newRow("a running conversion's file") << ours << "held" << false;
    QTest::newRow("read-only") << ours << "read-only" << false;
    QTest::newRow("a second link of the user's read-only file") << ours << "hard link" << false;
    QTest::newRow("a symbolic link to the user's file") << ours << "symbolic link" << false;
#endif
}

void file_layer_test::windows_leftovers() {
#ifndef _WIN32
    QSKIP("Linux and macOS leave no named temporary file behind a killed conversion");
#else
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, removed);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "creating the temporary folder");
    const QString user_file = dir.filePath(QStringLiteral("mine.bin"));
    const QByteArray mine("the user's own file");
    QVERIFY(write_file(user_file, mine));
    const QString leftover = dir.filePath(name);
    const std::wstring native_leftover = detail::native(leftover);
    if (kind == QLatin1String("hard link")) {
        QVERIFY(::SetFileAttributesW(detail::native(user_file).c_str(), FILE_ATTRIBUTE_READONLY));
        QVERIFY2(
            ::CreateHardLinkW(native_leftover.c_str(), detail::native(user_file).c_str(), nullptr),
            "creating the hard link");
    } else if (kind == QLatin1String("symbolic link")) {
        // Wine 8 reports success and makes nothing.
        if (!::CreateSymbolicLinkW(native_leftover.c_str(), detail::native(user_file).c_str(), 0) ||
            attributes_of(leftover) == INVALID_FILE_ATTRIBUTES)
            QSKIP("this system makes no symbolic link here (Wine 8 does not); only Windows "
                  "shows the link skipped");
    } else {
        QVERIFY(write_file(leftover, "left behind"));
        QVERIFY(::SetFileAttributesW(
            native_leftover.c_str(),
            FILE_ATTRIBUTE_HIDDEN |
                (kind == QLatin1String("read-only") ? FILE_ATTRIBUTE_READONLY : 0)));
    }
    std::optional<held_open> writer;
    if (kind == QLatin1String("held"))
        writer.emplace(leftover, GENERIC_READ | GENERIC_WRITE | DELETE, 0);
    const DWORD leftover_attributes = attributes_of(leftover);
    const DWORD user_attributes = attributes_of(user_file);

    const auto committed = commit_copy(dir.filePath(QStringLiteral("copy.bin")), "copy");
    QVERIFY2(committed, described(committed.error()).c_str());
    writer.reset();

    QStringList expected{"copy.bin", "mine.bin"};
    if (!removed)
        expected.append(name);
    expected.sort();
    QCOMPARE(entries(dir.path()), expected);
    QCOMPARE(read_file(user_file), mine);
    QCOMPARE(attributes_of(user_file), user_attributes);
    if (!removed)
        QCOMPARE(attributes_of(leftover), leftover_attributes);
#endif
}

// The system's words for an error; error 317, which a status that cannot be mapped becomes, has
// no words of its own but a template with inserts: none are given, and the window shows the code.
void file_layer_test::windows_system_message() {
#ifndef _WIN32
    QSKIP("FormatMessageW is Windows' own");
#else
    QCOMPARE(QString::fromStdString(file_layer::system_code(ERROR_FILE_NOT_FOUND).message()),
             system_text(ERROR_FILE_NOT_FOUND));
    QCOMPARE(QString::fromStdString(file_layer::system_code(317).message()), QString());
#endif
}

QTEST_GUILESS_MAIN(file_layer_test)
#include "file_layer_test.moc"
