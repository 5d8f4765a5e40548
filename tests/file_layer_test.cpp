#include "file.h"
#include "identity.h"
#include "long_path.h"
#include "test_files.h"

#include <QTemporaryDir>
#include <QTest>

// The file layer's own promises, below the conversion: which names lead to one file, and the
// form in which paths reach the Win32 calls.
class file_layer_test : public QObject {
    Q_OBJECT

private slots:
    void same_file_data();
    void same_file();
    void win32_path_data();
    void win32_path();
};

void file_layer_test::same_file_data() {
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("same");

    QTest::newRow("its own name") << "a.bin" << true;
    QTest::newRow("through dot-dot") << "sub/../a.bin" << true;
    QTest::newRow("hard link") << "hard.bin" << true;
#ifndef _WIN32
    QTest::newRow("symbolic link") << "soft.bin" << true;
#endif
    QTest::newRow("another file with the same bytes") << "b.bin" << false;
    QTest::newRow("a name that does not exist") << "missing.bin" << false;
}

void file_layer_test::same_file() {
    QFETCH(QString, other);
    QFETCH(bool, same);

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
    QVERIFY2(source, source.error().c_str());
    const auto answer = file_layer::is_same_file(source.value(), to_path(folder + "/" + other));
    QVERIFY2(answer, answer.error().c_str());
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

QTEST_GUILESS_MAIN(file_layer_test)
#include "file_layer_test.moc"
