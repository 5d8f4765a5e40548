/*
 * Drives the converter's window the way a user does, through its buttons, keys and dialogs, and
 * compares the widgets, message boxes, log lines and files on disk with exact Arabic texts and
 * bytes. Qt Test runs init() and cleanup() around every test row, so each row starts with a fresh
 * window and an empty list of dialogs, while the temporary folder `dir` lasts for the whole run. A
 * command's dialogs are answered by handlers handed to the driver before the click, because the
 * click returns only when the command has ended. The handlers record what they saw, and the checks
 * follow after the click. Slots ending in `_data` fill the table for the slot of the same name.
 * The later tests build failures directly or make one system call fail, to check the wording and
 * what is left in the folder.
 */
#include "bin_file_editor.h"
#include "dialog_driver.h"
#include "failure_text.h"
#include "failure_words.h"
#include "qt_texts.h"
#include "test_files.h"
#ifdef Q_OS_LINUX
#include "system_calls.h"
#endif

#include <QDateTime>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

const QString error_title = QStringLiteral(u"خطأ");
const QString choose_first = QStringLiteral(u"يرجى اختيار ملف أولاً");
const QString read_error = QStringLiteral(u"حدث خطأ أثناء قراءة الملف: ");
const QString convert_error = QStringLiteral(u"حدث خطأ أثناء التحويل: ");
/// The image and the chosen name that failure_sentences' rows name.
const QString sentence_image = QStringLiteral(u"/media/stick/صور/image.bin");
const QString sentence_chosen = QStringLiteral(u"/media/stick/صور/نسخة.bin");

/// A path as the boxes show it: in the system's separators, isolated.
QString isolated_path(const QString &path) {
    // U+2068 opens an isolate that takes its direction from the first strong letter inside it, and
    // U+2069 closes it. Without the pair, the Arabic sentence around the path would decide where
    // its slashes and dots are drawn. The separators change only on Windows; elsewhere the path
    // passes through as it is.
    return u'\u2068' + QDir::toNativeSeparators(path) + u'\u2069';
}

/// Stands for a question the save dialog asked in its own words rather than the program's.
const QString dialog_asks = QStringLiteral("(the save dialog's own question)");

/// The six lines of a conversion to `type` ("TV" or "HF") that wrote `target`, whose base name is
/// `name`; `note`, when given, stands as a line of its own before the closing rule.
QString converted_to(const QString &type, const QString &name, const QString &target,
                     const QString &previous_hex, const QString &note = {}) {
    // Any `type` other than "TV" gets the HF signature, so callers must pass one of the two. The
    // log writes hex in capitals while toHex() gives small letters, hence toUpper().
    const QString new_hex =
        QString::fromLatin1((type == QLatin1String("TV") ? tv : hf).toHex()).toUpper();
    // The first line has the bare file name and the fifth the full path in native separators. The
    // text ends in a newline, as each logged line does, so a test can append it directly to the
    // log it captured earlier.
    return QStringLiteral(u"تم إنشاء الملف الجديد: ") + name +
           QStringLiteral(u"\nتم التحويل بنجاح إلى ") + type +
           QStringLiteral(u"\nالتوقع السابق: ") + previous_hex +
           QStringLiteral(u"\nالتوقع الجديد: ") + new_hex + QStringLiteral(u"\nتم الحفظ في: ") +
           QDir::toNativeSeparators(target) + QLatin1Char('\n') +
           (note.isEmpty() ? QString() : note + QLatin1Char('\n')) +
           QStringLiteral("--------------------------------------------------\n");
}

/// The line after a read-back that went through the system's cache only.
const QString cache_only_note =
    QStringLiteral(u"تنبيه: قُرئت النسخة من ذاكرة النظام المؤقتة لا من وسيط التخزين؛ أخرِجه بأمان "
                   u"قبل نزعه، ثم أعد توصيله واختر النسخة وافحص توقيعها");

QString converted_to_hf(const QString &name, const QString &target, const QString &previous_hex,
                        const QString &note = {}) {
    // The type is filled in for the tests that convert only to HF; the other arguments pass
    // through unchanged.
    return converted_to(QStringLiteral("HF"), name, target, previous_hex, note);
}

/// Types `text` over the focused field of a file dialog, as the user would: the name field has
/// the focus once the dialog is shown. Inserted rather than keyed, as QTest keys only Latin-1.
void type_name(QFileDialog *dialog, const QString &text) {
    // The cast gives null when the focus is on something else, such as the file list. QVERIFY2
    // then records the failure and returns from this helper only, so the caller still goes on to
    // accept the dialog and the command can end.
    auto *field = qobject_cast<QLineEdit *>(dialog->focusWidget());
    QVERIFY2(field, "the file dialog's focus is not on a text field");
    // With everything selected, insert() replaces the preset name instead of adding to it.
    field->selectAll();
    field->insert(text);
}

/// Puts `path` in an open or save dialog. selectFile() goes to the file's folder but leaves the
/// name field alone while the field has the focus, which it gets once the dialog is active: the
/// dialog would then accept its folder and stay open (seen with Qt 6.8 on Debian 13, now and
/// then). Where the field has the focus, the name is typed there as well.
void enter_path(QFileDialog *dialog, const QString &path) {
    // selectFile() comes first because it also moves the dialog to the file's folder. The name
    // typed afterwards is only the base name, so it is resolved in that folder.
    dialog->selectFile(path);
    if (auto *field = qobject_cast<QLineEdit *>(dialog->focusWidget())) {
        field->selectAll();
        field->insert(QFileInfo(path).fileName());
    }
}

/// The name a save dialog presets: what it would return if accepted as it is.
QString preset_name(const QFileDialog *dialog) {
    // value(0) gives an empty string when nothing is selected, so the result is then an empty name
    // that fails the caller's pattern, rather than an index out of range.
    return QFileInfo(dialog->selectedFiles().value(0)).fileName();
}

/// What a dialog showed the user, recorded before it was answered.
struct shown {
    // One of "open", "save", "confirm" or "box", or "unexpected " followed by the driver's own
    // word for the dialog. The tests tell the entries apart by it and by their position in the
    // list.
    QString kind;
    QString title;
    QString text;
};

} // namespace

// Each test works on a window that init() builds and cleanup() destroys, so nothing in the widgets
// carries over. Files in `dir` do carry over from one test and row to the next; tests that compare
// a whole folder listing make a QTemporaryDir of their own instead.
class editor_test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void initial_window();
    void resizing_gives_height_to_the_log();
    void commands_need_a_file_data();
    void commands_need_a_file();
    void choosing_files();
    void all_files_lists_names_without_a_dot();
    void size_that_cannot_be_read();
    void check_logs_signature_and_type_data();
    void check_logs_signature_and_type();
    void check_errors_data();
    void check_errors();
    void clear_removes_typed_text();
    void log_follows_its_end();
    void keys_in_the_log_data();
    void keys_in_the_log();
    void every_button_reached_by_keyboard();
    void save_dialog_and_conversion_log_data();
    void save_dialog_and_conversion_log();
    void save_dialog_adds_the_suffix_data();
    void save_dialog_adds_the_suffix();
    void cancelled_save_writes_nothing();
    void already_of_type();
    void names_beyond_ascii_data();
    void names_beyond_ascii();
    void converting_onto_the_source();
    void replace_question_reads_in_order_data();
    void replace_question_reads_in_order();
    void failure_sentences_data();
    void failure_sentences();
    void failure_text_reads_in_order_data();
    void failure_text_reads_in_order();
    void conversion_failure_boxes_data();
    void conversion_failure_boxes();
    void read_back_only_through_the_cache_data();
    void read_back_only_through_the_cache();
    void system_code_without_words();

private:
    // Looks through all descendants of the root window by object name, so these names are part of
    // what the window must keep. A missing or differently typed widget stops a debug build at the
    // assertion, before a caller uses the null pointer.
    template <class T> T *find(const char *name) const {
        auto *widget = root->findChild<T *>(QLatin1String(name));
        Q_ASSERT(widget);
        return widget;
    }
    // The text includes the newline after each logged line: one call of log_result("again") on an
    // empty log reads back as "again\n".
    QString log() const { return find<QPlainTextEdit>("result_text")->toPlainText(); }
    // The command runs inside this call, nested dialogs included. Whatever is to answer those
    // dialogs has to be registered before it, and the log can be read as soon as it returns.
    void click(const char *button) { find<QPushButton>(button)->click(); }
    /// Answers the open dialog with `path`, or cancels it when `path` is empty.
    void choose(const QString &path);
    /// Answers the next save dialog with `path`.
    void save_as(const QString &path);
    /// Answers an error box, recording it.
    void expect_box();

    // The editor holds a plain pointer to this widget, so the widget must outlive it. Declared
    // first, it is also destroyed last if the members go without cleanup().
    std::unique_ptr<QWidget> root;
    std::unique_ptr<BinFileEditor> editor;
    std::unique_ptr<dialog_driver> driver;
    // In the order shown, which the tests rely on: entry 0 is usually the open dialog from
    // choose() and entry 1 whatever the command under test brought up. The driver's callbacks
    // write to it through `this`.
    QList<shown> dialogs;
    // Made once with the test object and removed with it, so a file written by one row is still
    // there for the next unless that row removes or overwrites it.
    QTemporaryDir dir;
};

void editor_test::initTestCase() {
    // The translation has to be in place before any dialog is made, because the tests compare the
    // texts of Qt's own OK, Yes and No buttons in Arabic.
    QVERIFY2(use_arabic_qt_texts(), "Qt's Arabic translation qtbase_ar.qm was not found");
}

void editor_test::init() {
    // The root comes first because the editor builds its widgets into it. The list is emptied
    // before the new driver exists, so no entry of the earlier row can be taken for one of this
    // row.
    root = std::make_unique<QWidget>();
    editor = std::make_unique<BinFileEditor>(root.get());
    dialogs.clear();
    // Also in the list of what was shown, so that a check of its size fails at once.
    driver = std::make_unique<dialog_driver>([this](const dialog_driver::unexpected_dialog &seen) {
        dialogs.append({QStringLiteral("unexpected ") + seen.kind, seen.title, seen.text});
    });
    root->show();
    // Layout and geometry are settled only once the window is on screen; several tests read
    // positions and sizes straight away.
    QVERIFY(QTest::qWaitForWindowExposed(root.get()));
}

void editor_test::cleanup() {
    // The driver owns the record of unexpected dialogs, so it is copied into plain text before the
    // driver is destroyed.
    QStringList unexpected;
    for (const auto &seen : driver->unexpected())
        unexpected.append(seen.kind + QStringLiteral(" \"") + seen.title + QStringLiteral("\": ") +
                          seen.text);
    // All three go before the first QVERIFY2, which returns from the function when it fails: the
    // old window would otherwise stay up into the next row. The order is the reverse of init(), so
    // the editor is gone before the widget it was built in.
    driver.reset();
    editor.reset();
    root.reset();
    QVERIFY2(unexpected.isEmpty(),
             qPrintable(QStringLiteral("a dialog nobody expected was shown and closed: ") +
                        unexpected.join(QStringLiteral(" | "))));
    // With the root deleted, a top-level widget still alive here is a dialog or window that the
    // program left behind.
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

void editor_test::choose(const QString &path) {
    // `path` is captured by value because the handler runs later, from inside the click. The
    // driver takes one handler for one dialog, so each call of choose() answers exactly the dialog
    // that its own click opens.
    driver->on_next<QFileDialog>([this, path](QFileDialog *files) {
        // QFileDialog makes accept() protected while QDialog has it public, so the dialog is
        // answered through the base class. The casts to QDialog in the other handlers are there
        // for the same reason.
        QDialog *dialog = files;
        // Recorded before the answer, so a cancelled dialog counts in `dialogs` too. The filters
        // are joined with "|" to be compared as one string.
        dialogs.append({QStringLiteral("open"), dialog->windowTitle(),
                        files->nameFilters().join(QLatin1Char('|'))});
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        enter_path(files, path);
        dialog->accept();
    });
    click("select_button");
}

void editor_test::save_as(const QString &path) {
    driver->on_next<QFileDialog>([path](QFileDialog *dialog) {
        // Typed, as the user would: selectFile() leaves a focused field alone.
        const QFileInfo file(path);
        // The folder is set first and only the base name is typed, so the name reaches the program
        // just as a user would enter it, with or without an extension. The suffix tests depend on
        // that.
        dialog->setDirectory(file.path());
        type_name(dialog, file.fileName());
        // Unlike choose(), this records nothing in `dialogs` and does not click: the caller still
        // has to press the convert button, and the save dialog does not count in its list.
        static_cast<QDialog *>(dialog)->accept();
    });
}

void editor_test::expect_box() {
    driver->on_next<QMessageBox>([this](QMessageBox *box) {
        // The box is recorded before it is closed. If its OK button is missing or not in Arabic, a
        // second entry is added, so a test that compares the number or kinds of dialogs fails with
        // that text in view.
        dialogs.append({QStringLiteral("box"), box->windowTitle(), box->text()});
        // Qt's own button, in Arabic like the rest of the box.
        if (box->button(QMessageBox::Ok) == nullptr ||
            box->button(QMessageBox::Ok)->text() != QStringLiteral(u"حسنًا"))
            dialogs.append(
                {QStringLiteral("box without an Arabic OK button"), box->windowTitle(),
                 box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->text() : QString()});
        box->accept();
    });
}

void editor_test::initial_window() {
    QCOMPARE(root->windowTitle(), QStringLiteral(u"تحويل السوفت من تى فى الى اتش فى"));
    // The resizing test takes its differences from this size: a window of 1000 by 800 is 300
    // larger each way.
    QCOMPARE(root->size(), QSize(700, 500));
    QCOMPARE(find<QLabel>("file_label")->text(), QStringLiteral(u"لم يتم اختيار ملف"));
    QCOMPARE(log(), QString());

    const std::pair<const char *, QString> texts[] = {
        {"file_frame", QStringLiteral(u"تحكم الملف")},
        {"operation_frame", QStringLiteral(u"العمليات")},
        {"result_frame", QStringLiteral(u"النتائج")},
    };
    for (const auto &[name, title] : texts)
        QCOMPARE(find<QGroupBox>(name)->title(), title);
    const std::pair<const char *, QString> buttons[] = {
        {"select_button", QStringLiteral(u"اختر ملف bin")},
        {"check_button", QStringLiteral(u"فحص التوقع الحالي")},
        {"convert_tv_button", QStringLiteral(u"تحويل إلى TV عام")},
        {"convert_hf_button", QStringLiteral(u"تحويل إلى HF")},
        {"clear_button", QStringLiteral(u"مسح السجل")},
    };
    for (const auto &[name, text] : buttons) {
        // find() has already established that the button exists. The name also serves as the
        // failure message below, so a failing loop says which button it stopped at.
        auto *button = find<QPushButton>(name);
        QCOMPARE(button->text(), text);
        QVERIFY(button->isEnabled());
        // Whole and inside the window: nothing squeezed below its natural size or clipped.
        const QRect area(button->mapTo(root.get(), QPoint()), button->size());
        QVERIFY2(root->rect().contains(area), name);
        QVERIFY2(button->height() >= button->minimumSizeHint().height(), name);
        QVERIFY2(button->width() >= button->minimumSizeHint().width(), name);
    }
    for (const char *name : {"file_frame", "operation_frame", "result_frame", "result_text"}) {
        // Looked up as a plain QWidget because the list mixes group boxes with the text field.
        // mapTo() turns the position inside the parent into one inside the root window, which is
        // what root->rect() is measured in.
        auto *widget = find<QWidget>(name);
        QVERIFY2(root->rect().contains(QRect(widget->mapTo(root.get(), QPoint()), widget->size())),
                 name);
    }
    // The two convert buttons stand side by side, TV on the left.
    auto *tv_button = find<QPushButton>("convert_tv_button");
    auto *hf_button = find<QPushButton>("convert_hf_button");
    // The same top edge puts them in one row. TV's right edge may at most touch HF's left edge,
    // which fixes the order even though the texts read from right to left.
    QCOMPARE(tv_button->y(), hf_button->y());
    QVERIFY(tv_button->x() + tv_button->width() <= hf_button->x());
    QVERIFY(find<QPlainTextEdit>("result_text")->height() > 50);

    // Qt's translation is right to left; the window stays as drawn, the log's scroll bar on the
    // right.
    auto *text = find<QPlainTextEdit>("result_text");
    // A hundred lines are more than the log can show at this size, so the vertical scroll bar has
    // to appear. It comes with a later layout pass, which is why its visibility is waited for.
    for (int line = 0; line < 100; ++line)
        editor->log_result(QString::number(line));
    QTRY_VERIFY(text->verticalScrollBar()->isVisible());
    // The bar's left edge in the log's own coordinates: past the middle means that the bar is on
    // the right.
    QVERIFY2(text->verticalScrollBar()->mapTo(text, QPoint()).x() > text->width() / 2,
             "the log's scroll bar is on the left");
}

void editor_test::resizing_gives_height_to_the_log() {
    // The index matters: 0 and 1 are the frames of fixed height, 2 is the log's frame and 3 the
    // clear button, which is checked by position and not by width.
    const QStringList names{"file_frame", "operation_frame", "result_frame", "clear_button"};
    QList<QRect> before;
    for (const QString &name : names)
        before.append(root->findChild<QWidget *>(name)->geometry());

    root->resize(1000, 800);
    QTRY_COMPARE(root->size(), QSize(1000, 800));
    // The window already has its new size, but the children are moved by layout events that may
    // still be queued. One turn of the event loop delivers them before the geometry is read.
    QTest::qWait(0);

    for (int i = 0; i < 3; ++i) {
        const QRect after = root->findChild<QWidget *>(names[i])->geometry();
        // All three frames take the full gain in width, 1000 - 700 = 300, so the margins at the
        // sides stay as they were.
        QCOMPARE(after.width(), before[i].width() + 300);
    }
    QCOMPARE(root->findChild<QWidget *>(names[0])->height(), before[0].height());
    QCOMPARE(root->findChild<QWidget *>(names[1])->height(), before[1].height());
    // The log's frame takes the whole gain in height, 800 - 500 = 300. Together with the two
    // unchanged heights above, this leaves nothing for the other rows.
    QCOMPARE(root->findChild<QWidget *>(names[2])->height(), before[2].height() + 300);
    const QRect clear = root->findChild<QWidget *>(names[3])->geometry();
    // The clear button rides down by the same 300, so its distance to the window's lower edge is
    // kept.
    QCOMPARE(clear.bottom(), before[3].bottom() + 300);
    QVERIFY(clear.top() > root->findChild<QWidget *>(names[2])->geometry().bottom());
}

void editor_test::commands_need_a_file_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("check") << "check_button";
    QTest::newRow("convert to TV") << "convert_tv_button";
    QTest::newRow("convert to HF") << "convert_hf_button";
}

void editor_test::commands_need_a_file() {
    QFETCH(QString, button);
    // No file has been chosen in this fresh window, so each command has to stop at one box. The
    // size of 1 also rules out a save dialog opened before the check for a file.
    expect_box();
    click(qPrintable(button));
    QCOMPARE(dialogs.size(), 1);
    QCOMPARE(dialogs[0].kind, QStringLiteral("box"));
    QCOMPARE(dialogs[0].title, error_title);
    QCOMPARE(dialogs[0].text, choose_first);
    QCOMPARE(log(), QString());
}

void editor_test::choosing_files() {
    const QString first = dir.filePath(QStringLiteral("first.bin"));
    const QString second = dir.filePath(QStringLiteral(u"سوفت 'جديد' 2.bin"));
    // The image ends with its 8-byte signature. The logged size of 106504 bytes follows from that:
    // the offset of 106496 plus 8.
    QVERIFY(write_file(first, image_bytes(offset + 8, tv)));
    QVERIFY(write_file(second, image_bytes(100000, {})));

    choose(first);
    QCOMPARE(dialogs.size(), 1);
    QCOMPARE(dialogs[0].title, QStringLiteral(u"اختر ملف bin"));
    QCOMPARE(dialogs[0].text, QStringLiteral("BIN files (*.bin)|All files (*)"));
    QCOMPARE(find<QLabel>("file_label")->text(), QStringLiteral("first.bin"));
    const QString first_lines = QStringLiteral(u"تم اختيار الملف: first.bin\n"
                                               u"حجم الملف: 106504 بايت\n");
    QCOMPARE(log(), first_lines);

    // An empty path cancels the dialog. The dialog is counted, but the label and the log must stay
    // with the first file.
    choose(QString());
    QCOMPARE(dialogs.size(), 2);
    QCOMPARE(find<QLabel>("file_label")->text(), QStringLiteral("first.bin"));
    QCOMPARE(log(), first_lines);

    choose(second);
    const QString second_name = QStringLiteral(u"سوفت 'جديد' 2.bin");
    QCOMPARE(find<QLabel>("file_label")->text(), second_name);
    const QString both = first_lines + QStringLiteral(u"تم اختيار الملف: ") + second_name +
                         QStringLiteral(u"\nحجم الملف: 100000 بايت\n");
    QCOMPARE(log(), both);

    // The check reads the second file now: it is too short for a signature.
    click("check_button");
    // The image of 100000 bytes ends before the signature's offset of 106496, so no byte is read.
    // The hex part is empty and the two spaces around it meet, and a short file counts as an
    // unknown type, not as an error.
    QCOMPARE(log(), both + QStringLiteral(u"التوقع الحالي:  - نوع غير معروف\n"));
}

void editor_test::all_files_lists_names_without_a_dot() {
    QTemporaryDir folder;
    // "firmware" is the name that matters: a pattern such as "*.*" would not match it because it
    // has no dot, while "*" does.
    for (const char *name : {"firmware", "image.bin", "notes.txt"})
        QVERIFY(write_file(folder.filePath(QLatin1String(name)), image_bytes(offset + 8, tv)));

    // What each filter the dialog offers lets through: the patterns in its parentheses, matched
    // as the dialog matches them.
    QStringList under_bin, under_all;
    // Takes the last pair of parentheses in the filter and splits it at spaces: "BIN files
    // (*.bin)" gives the one pattern "*.bin". QDir::Name sorts the result, so it can be compared
    // with a fixed list.
    const auto listed = [&](const QString &filter) {
        const auto patterns = QRegularExpression(QStringLiteral("\\(([^()]*)\\)$")).match(filter);
        return QDir(folder.path())
            .entryList(patterns.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts),
                       QDir::Files, QDir::Name);
    };
    // The filters are read while the dialog is open, then the second one is selected before the
    // name is typed, as a user looking for a file without an extension would do. The results are
    // kept in outer variables and compared after the click.
    driver->on_next<QFileDialog>([&](QFileDialog *files) {
        under_bin = listed(files->nameFilters().value(0));
        under_all = listed(files->nameFilters().value(1));
        files->setDirectory(folder.path());
        files->selectNameFilter(files->nameFilters().value(1));
        type_name(files, QStringLiteral("firmware"));
        static_cast<QDialog *>(files)->accept();
    });
    click("select_button");

    QCOMPARE(under_bin, QStringList({"image.bin"}));
    QCOMPARE(under_all, QStringList({"firmware", "image.bin", "notes.txt"}));
    QCOMPARE(find<QLabel>("file_label")->text(), QStringLiteral("firmware"));
    QCOMPARE(log(), QStringLiteral(u"تم اختيار الملف: firmware\n"
                                   u"حجم الملف: 106504 بايت\n"));
}

void editor_test::size_that_cannot_be_read() {
#ifdef _WIN32
    QSKIP("named pipes in a folder exist only on POSIX");
#else
    // A named pipe has no size; the name line still comes, then nothing, and no box.
    const QString fifo = dir.filePath(QStringLiteral("pipe.bin"));
    // Mode 0600 lets the owner read and write. Nobody writes to the pipe, so a choice that waited
    // for data would hang in the next step instead of returning.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    choose(fifo);
    // Removed before the comparisons, since the first one to fail leaves the function and the pipe
    // would stay in the folder shared by all tests.
    QFile::remove(fifo);
    QCOMPARE(dialogs.size(), 1);
    QCOMPARE(find<QLabel>("file_label")->text(), QStringLiteral("pipe.bin"));
    QCOMPARE(log(), QStringLiteral(u"تم اختيار الملف: pipe.bin\n"));
#endif
}

void editor_test::check_logs_signature_and_type_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("at_offset");
    QTest::addColumn<QString>("line");

    // The first row has bytes after the signature and still logs just 8 of them, as 16 hex digits.
    QTest::newRow("TV") << offset + 100 << tv
                        << QStringLiteral(u"التوقع الحالي: 1352FF0000000000 - نوع TV");
    // The tail matches no stored signature, so the type has to follow from the leading F452 alone,
    // while the log still gives all eight bytes.
    QTest::newRow("HF, any tail") << offset + 8 << QByteArray::fromHex("F452ABCDEF012345")
                                  << QStringLiteral(u"التوقع الحالي: F452ABCDEF012345 - نوع HF");
    // Eight bytes are there but begin with neither pair, so the hex is logged in full and only the
    // type is unknown.
    QTest::newRow("unknown") << offset + 8 << QByteArray::fromHex("0000000000000000")
                             << QStringLiteral(u"التوقع الحالي: 0000000000000000 - نوع غير معروف");
    QTest::newRow("ends at the offset")
        << offset << QByteArray() << QStringLiteral(u"التوقع الحالي:  - نوع غير معروف");
    // The image stops after two of the signature's bytes. Those two, 1352, are all that is logged,
    // and they are enough for the type.
    QTest::newRow("ends 2 bytes past")
        << offset + 2 << tv << QStringLiteral(u"التوقع الحالي: 1352 - نوع TV");
}

void editor_test::check_logs_signature_and_type() {
    QFETCH(qint64, size);
    QFETCH(QByteArray, at_offset);
    QFETCH(QString, line);

    const QString file = dir.filePath(QStringLiteral("image.bin"));
    QVERIFY(write_file(file, image_bytes(size, at_offset)));
    choose(file);
    // The log already holds the lines from choosing the file. Keeping them lets the comparison
    // cover the whole log, so an extra line anywhere would show.
    const QString chosen = log();
    click("check_button");
    QCOMPARE(log(), chosen + line + QLatin1Char('\n'));
    // Only the open dialog was shown. An unknown or cut-off signature must not bring up an error
    // box.
    QCOMPARE(dialogs.size(), 1);
}

void editor_test::check_errors_data() {
    QTest::addColumn<bool>("pipe");
    // Holds a %1 where the file's path goes, as the path is not known until the test itself runs.
    QTest::addColumn<QString>("description");
    // After the fixed prefix, the program's own Arabic sentence with the path isolated, then the
    // system's description: in Arabic for the common codes on Linux, Windows' own words (in the
    // user's language) there.
#ifdef _WIN32
    const QString not_found = u'\u2068' + file_not_found_text + u'\u2069';
#else
    const QString not_found = failure_words::not_found;
#endif
    using namespace failure_words;
    // Filling the phrase with an isolated "%1" leaves a placeholder in place: the marks are set
    // now and the path is put between them by arg() in check_errors(). The same phrase can thus go
    // through could_not_open or could_not_read first.
    const QString file = the_file.arg(QStringLiteral(u"\u2068%1\u2069"));
    QTest::newRow("file removed after it was chosen")
        << false << because(could_not_open.arg(file), not_found);
#ifndef _WIN32
    QTest::newRow("named pipe") << true << because(could_not_read.arg(file), not_a_regular_file);
#endif
}

void editor_test::check_errors() {
    QFETCH(bool, pipe);
    QFETCH(QString, description);

    // The name mixes Arabic and Latin letters, so the message is compared with a path whose
    // direction is not uniform.
    const QString file = dir.filePath(QStringLiteral(u"ملف gone.bin"));
#ifndef _WIN32
    // The `else` pairs with the QVERIFY after the #endif. On Windows both the test and the `else`
    // are left out, and the image is written unconditionally.
    if (pipe)
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    else
#endif
        QVERIFY(write_file(file, image_bytes(offset + 8, tv)));
    choose(file);
    // The removal comes after the choice, so the file's size could still be logged and only the
    // later check finds the file gone. A pipe stays in place until the check has been refused.
    if (!pipe)
        QVERIFY(QFile::remove(file));
    const QString before = log();

    expect_box();
    click("check_button");
    // The pipe has the same path as the other row's file and lies in the shared folder, so it goes
    // before any comparison can end the function.
    if (pipe)
        QFile::remove(file);
    // In the order shown, so that a dialog nobody expected says where it came.
    QStringList kinds;
    for (const auto &seen : dialogs)
        kinds.append(seen.kind + u' ' + seen.title);
    QCOMPARE(kinds,
             QStringList({QStringLiteral(u"open اختر ملف bin"), QStringLiteral(u"box خطأ")}));
    QCOMPARE(dialogs[1].title, error_title);
    QCOMPARE(dialogs[1].text, read_error + description.arg(QDir::toNativeSeparators(file)));
    // A failed check is told in the box alone and adds no line to the log.
    QCOMPARE(log(), before);
}

void editor_test::clear_removes_typed_text() {
    auto *text = find<QPlainTextEdit>("result_text");
    // The log can be edited by the user, so clearing has to remove typed text as well as logged
    // lines.
    QVERIFY(!text->isReadOnly());
    editor->log_result(QStringLiteral("first"));
    text->setFocus();
    // After a logged line the end of the text is an empty new line, which is why the typed words
    // come out below "first" and not behind it.
    text->moveCursor(QTextCursor::End);
    QTest::keyClicks(text, QStringLiteral("typed by hand"));
    QCOMPARE(log(), QStringLiteral("first\ntyped by hand"));
    click("clear_button");
    QCOMPARE(log(), QString());
    editor->log_result(QStringLiteral("again"));
    // The new line starts at the very top: clearing leaves no blank line or rest of the old text.
    QCOMPARE(log(), QStringLiteral("again\n"));
}

void editor_test::log_follows_its_end() {
    auto *bar = find<QPlainTextEdit>("result_text")->verticalScrollBar();
    for (int i = 0; i < 100; ++i)
        editor->log_result(QStringLiteral("line %1").arg(i));
    // Guards the next comparison. In a log that does not overflow, value and maximum would both be
    // 0 and the check would pass without showing anything.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    // Even after the user scrolled up, a new line brings the end back into view.
    bar->setValue(0);
    editor->log_result(QStringLiteral("last"));
    QCOMPARE(bar->value(), bar->maximum());
}

void editor_test::keys_in_the_log_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QString>("focus");
    QTest::addColumn<QString>("typed");

    // The empty `typed` in the rows after this one means that the key moved the focus without
    // leaving a character in the log.
    QTest::newRow("Tab types a tab") << int(Qt::Key_Tab) << Qt::KeyboardModifiers() << "result_text"
                                     << "\t";
    QTest::newRow("Ctrl+Tab, to the clear button")
        << int(Qt::Key_Tab) << Qt::KeyboardModifiers(Qt::ControlModifier) << "clear_button"
        << "";
    QTest::newRow("Ctrl+Shift+Tab, back to the HF button")
        << int(Qt::Key_Tab) << (Qt::ControlModifier | Qt::ShiftModifier) << "convert_hf_button"
        << "";
    // X11 reports Shift+Tab as Backtab.
    QTest::newRow("Ctrl+Backtab, back to the HF button")
        << int(Qt::Key_Backtab) << (Qt::ControlModifier | Qt::ShiftModifier) << "convert_hf_button"
        << "";
}

void editor_test::keys_in_the_log() {
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QString, focus);
    QFETCH(QString, typed);

    // Without an active window QApplication::focusWidget() is null, and keys would not move the
    // focus.
    root->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(root.get()));
    auto *text = find<QPlainTextEdit>("result_text");
    editor->log_result(QStringLiteral("line"));
    text->setFocus();
    text->moveCursor(QTextCursor::End);
    QCOMPARE(QApplication::focusWidget(), text);

    QTest::keyClick(text, Qt::Key(key), modifiers);
    // Checked before the pointer is used on the next line, since a key may have taken the focus
    // out of the window.
    QVERIFY(QApplication::focusWidget());
    QCOMPARE(QApplication::focusWidget()->objectName(), focus);
    QCOMPARE(log(), QStringLiteral("line\n") + typed);
}

// Tab walks the controls into the log, Ctrl+Tab leaves it, and Space presses the clear button.
void editor_test::every_button_reached_by_keyboard() {
    root->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(root.get()));
    editor->log_result(QStringLiteral("line"));
    find<QPushButton>("select_button")->setFocus();

    // Four Tabs lead from the first button into the log. There Tab would type a character, so the
    // fifth step has to be Ctrl+Tab to get on to the clear button.
    QStringList visited{QApplication::focusWidget()->objectName()};
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.append(QApplication::focusWidget()->objectName());
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
    visited.append(QApplication::focusWidget()->objectName());
    QCOMPARE(visited, QStringList({"select_button", "check_button", "convert_tv_button",
                                   "convert_hf_button", "result_text", "clear_button"}));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // The line logged at the start is gone, so Space did press the clear button and was not merely
    // accepted by it.
    QCOMPARE(log(), QString());
    // And on round to the first button again.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("select_button"));
}

void editor_test::save_dialog_and_conversion_log_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("at_offset");
    QTest::addColumn<QByteArray>("written");

    // The image starts with the other type's two leading bytes and a tail unlike either stored
    // signature. Both the old and the new hex in the log can therefore come only from the right
    // place, and the copy shows that all 8 bytes were replaced.
    QTest::newRow("to TV") << "convert_tv_button"
                           << "TV" << QByteArray::fromHex("F452AABBCCDDEEFF") << tv;
    QTest::newRow("to HF") << "convert_hf_button"
                           << "HF" << QByteArray::fromHex("1352AABBCCDDEEFF") << hf;
}

void editor_test::save_dialog_and_conversion_log() {
    QFETCH(QString, button);
    QFETCH(QString, type);
    QFETCH(QByteArray, at_offset);
    QFETCH(QByteArray, written);

    const QString source = dir.filePath(QStringLiteral("image.bin"));
    // 4096 bytes from the offset leave data behind the signature as well as before it, so the
    // comparison of the copy covers both sides.
    const QByteArray content = image_bytes(offset + 4096, at_offset);
    QVERIFY(write_file(source, content));
    choose(source);
    const QString chosen = log();
    const QString copy_name = QStringLiteral(u"نسخة ") + type + QStringLiteral(".bin");
    const QString target = dir.filePath(copy_name);

    // Filled in by the handler and checked after the click. A failing QVERIFY inside the handler
    // would return only from the handler and leave the dialog open.
    QString preset, filters;
    bool saving = false, confirms = false;
    driver->on_next<QFileDialog>([&](QFileDialog *files) {
        dialogs.append({QStringLiteral("save"), files->windowTitle(), QString()});
        preset = preset_name(files);
        filters = files->nameFilters().join(QLatin1Char('|'));
        saving = files->acceptMode() == QFileDialog::AcceptSave;
        // With this option off, the dialog itself asks before it accepts an existing name. The
        // program relies on that for names typed with their extension.
        confirms = !files->testOption(QFileDialog::DontConfirmOverwrite);
        enter_path(files, target);
        static_cast<QDialog *>(files)->accept();
    });
    // The preset name has whole seconds only, so it can lie up to 999 ms before the click. A click
    // at 12:00:00.700 gives a stamp of 12:00:00; the limit is then 11:59:59.701, and the stamp
    // still falls inside it.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-999);
    click(qPrintable(button));
    const QDateTime after = QDateTime::currentDateTime();

    QCOMPARE(dialogs.size(), 2);
    QCOMPARE(dialogs[1].title, QStringLiteral(u"احفظ الملف الجديد"));
    // Base name, type, date and time, as in image_TV_20240305_160709.bin. The one captured group
    // is the stamp, which is parsed below to show that it is a real time and not just fourteen
    // digits.
    const auto match = QRegularExpression(QStringLiteral("^image_") + type +
                                          QStringLiteral("_(\\d{8}_\\d{6})\\.bin$"))
                           .match(preset);
    QVERIFY2(match.hasMatch(), qPrintable(preset));
    // Run by CTest (editor_test.afternoon) under faketime from 2024-03-05 16:07:09 with TZ=UTC:
    // the hour is the local one, from 00 to 23, whatever time the suite runs at.
    if (qEnvironmentVariableIsSet("TVHF_TEST_AFTERNOON")) {
        QVERIFY2(
            preset.startsWith(QStringLiteral("image_") + type + QStringLiteral("_20240305_16")),
            qPrintable(QStringLiteral("not the hour of 16:07:09 on 2024-03-05 (UTC): ") + preset));
    }
    const QDateTime stamp =
        QDateTime::fromString(match.captured(1), QStringLiteral("yyyyMMdd_HHmmss"));
    QVERIFY2(stamp >= before && stamp <= after, qPrintable(match.captured(1)));
    QCOMPARE(filters, QStringLiteral("BIN files (*.bin)"));
    QVERIFY(saving);
    QVERIFY(confirms);

    QCOMPARE(log(), chosen + converted_to(type, copy_name, target,
                                          QString::fromLatin1(at_offset.toHex()).toUpper()));
    QCOMPARE(read_file(target), converted_bytes(content, written));
    // The image is read again after the conversion: only the copy may differ.
    QCOMPARE(read_file(source), content);
}

void editor_test::save_dialog_adds_the_suffix_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("existing"); // a file there before, or none
    QTest::addColumn<bool>("existing_is_dangling_link");
    QTest::addColumn<bool>("yes"); // the answer to any question
    QTest::addColumn<QStringList>("questions");
    QTest::addColumn<QString>("written"); // the converted copy, or none

    // The question has the completed name, with ".bin", since that is the file that would be
    // replaced and not the name the user typed.
    const auto program_asks = [](const QString &name) {
        return QStringList{QStringLiteral(u"الملف \u2068") + name +
                           QStringLiteral(u"\u2069 موجود بالفعل. هل تريد استبداله؟")};
    };
    // With nothing under the completed name there is nothing to ask, so the list of questions is
    // empty.
    QTest::newRow("new name without .bin") << "fresh"
                                           << "" << false << true << QStringList() << "fresh.bin";
    // Declining leaves `written` empty: the test then expects the old file unchanged and the log
    // without a new line.
    QTest::newRow("without .bin onto a file, declined")
        << "keep"
        << "keep.bin" << false << false << program_asks("keep.bin") << "";
    QTest::newRow("without .bin onto a file, accepted")
        << "keep"
        << "keep.bin" << false << true << program_asks("keep.bin") << "keep.bin";
    QTest::newRow("Arabic name without .bin onto a file, accepted")
        << QStringLiteral(u"نسخة") << QStringLiteral(u"نسخة.bin") << false << true
        << program_asks(QStringLiteral(u"نسخة.bin")) << QStringLiteral(u"نسخة.bin");
    // The dialog itself asked about the name as typed, in its own words; the program does not
    // ask again.
    QTest::newRow("with .bin onto a file, asked once")
        << "keep.bin"
        << "keep.bin" << false << true << QStringList{dialog_asks} << "keep.bin";
    // The name already has an extension, so no ".bin" is added. "keep.bin" in the same folder is
    // then another file, which must neither be asked about nor touched.
    QTest::newRow("another extension is kept")
        << "keep.img"
        << "keep.bin" << false << true << QStringList() << "keep.img";
#ifndef _WIN32
    // A link that leads nowhere is still a name there (POSIX only: links need no privilege).
    QTest::newRow("without .bin onto a link to nothing, declined")
        << "keep"
        << "keep.bin" << true << false << program_asks("keep.bin") << "";
#endif
}

void editor_test::save_dialog_adds_the_suffix() {
    QFETCH(QString, typed);
    QFETCH(QString, existing);
    QFETCH(bool, existing_is_dangling_link);
    QFETCH(bool, yes);
    QFETCH(QStringList, questions);
    QFETCH(QString, written);

    // A folder for each row, because the test ends by comparing the complete list of names in it.
    // A leftover temporary file or a copy under a wrong name would show there.
    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("image.bin"));
    const QByteArray content = image_bytes(offset + 8, tv);
    QVERIFY(write_file(source, content));
    // The 8 bytes "old copy" stand where the signature goes, so a file that was kept cannot be
    // mistaken for the converted copy or for the source.
    const QByteArray old_content = image_bytes(offset + 8, QByteArray("old copy"));
    const QString existing_path = folder.filePath(existing);
    if (existing_is_dangling_link)
        QVERIFY(QFile::link(folder.filePath(QStringLiteral("missing.bin")), existing_path));
    else if (!existing.isEmpty())
        QVERIFY(write_file(existing_path, old_content));
    choose(source);
    // Taken after the choice and before the save, so a declined question can be checked as a log
    // that has not changed at all.
    const QString chosen = log();

    save_as(folder.filePath(typed));
    // Each question, the dialog's or the program's: the save title, Yes and No, No the default.
    QStringList asked, malformed;
    // Answers as many boxes as come, none included, so a question asked twice or not at all shows
    // in the comparison with `questions` and does not hang the test.
    driver->on_every_box([&](QMessageBox *box) {
        // A question put by the dialog has the file dialog as its parent. Its wording is Qt's, so
        // only a marker is kept for it, while the program's own question is kept word for word.
        asked.append(qobject_cast<QFileDialog *>(box->parentWidget()) ? dialog_asks : box->text());
        if (box->windowTitle() != QStringLiteral(u"احفظ الملف الجديد") ||
            box->standardButtons() != (QMessageBox::Yes | QMessageBox::No) ||
            box->defaultButton() != box->button(QMessageBox::No) ||
            box->button(QMessageBox::Yes)->text() != QStringLiteral(u"&نعم") ||
            box->button(QMessageBox::No)->text() != QStringLiteral(u"&لا"))
            malformed.append(box->text() + u' ' + box->button(QMessageBox::Yes)->text() + u' ' +
                             box->button(QMessageBox::No)->text());
        // A click on the button, not accept() or reject(), so that the box reports which standard
        // button was chosen.
        box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    click("convert_hf_button");

    QCOMPARE(asked, questions);
    QVERIFY2(malformed.isEmpty(), qPrintable(malformed.join(QLatin1Char('|'))));
    QStringList expected_entries{QStringLiteral("image.bin")};
    if (!existing.isEmpty())
        expected_entries.append(existing);
    // A copy that replaced the existing file has the same name, which must be counted once.
    if (!written.isEmpty() && written != existing)
        expected_entries.append(written);
    if (existing_is_dangling_link)
        QVERIFY(QFileInfo(existing_path).isSymLink());
    else if (!existing.isEmpty() && existing != written)
        QCOMPARE(read_file(existing_path), old_content);
    if (written.isEmpty()) {
        QCOMPARE(log(), chosen);
    } else {
        const QString target = folder.filePath(written);
        QCOMPARE(read_file(target), converted_bytes(content, hf));
        QCOMPARE(log(),
                 chosen + converted_to_hf(written, target, QStringLiteral("1352FF0000000000")));
    }
    // The names were collected by role and not by name. For "fresh.bin" the list starts as
    // image.bin, fresh.bin and has to be put in order before it is compared.
    expected_entries.sort();
    QCOMPARE(entries(folder.path()), expected_entries);
}

void editor_test::cancelled_save_writes_nothing() {
    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("image.bin"));
    QVERIFY(write_file(source, image_bytes(offset + 8, tv)));
    choose(source);
    const QString chosen = log();

    // The dialog is sent to the private folder before it is cancelled, so a file created too early
    // would appear in the listing below.
    driver->on_next<QFileDialog>([&](QFileDialog *dialog) {
        dialog->setDirectory(folder.path());
        static_cast<QDialog *>(dialog)->reject();
    });
    click("convert_hf_button");
    QCOMPARE(log(), chosen);
    QCOMPARE(entries(folder.path()), QStringList{QStringLiteral("image.bin")});
}

void editor_test::already_of_type() {
    const QString source = dir.filePath(QStringLiteral("tv.bin"));
    // The leading 1352 makes it TV although the tail differs from the stored signature, so the
    // program has to go by the two bytes and not by all eight.
    const QByteArray content = image_bytes(offset + 8, QByteArray::fromHex("1352000000000001"));
    QVERIFY(write_file(source, content));
    choose(source);
    const QString chosen = log();
    const QString target = dir.filePath(QStringLiteral("same.bin"));

    save_as(target);
    click("convert_tv_button");
    QCOMPARE(log(), chosen + QStringLiteral(u"الملف بالفعل من نوع TV، لا حاجة للتحويل\n"));
    // The user still gets the file asked for, as an exact copy. Its own tail, ending in 01, is
    // kept and not replaced by the stored TV signature.
    QCOMPARE(read_file(target), content);
}

void editor_test::names_beyond_ascii_data() {
    QTest::addColumn<QString>("source_name");
    QTest::addColumn<QString>("copy_name");
    // The quotes and the space are part of the test: the names must reach the disk, the label and
    // the log without being escaped or split.
    QTest::newRow("Arabic") << QStringLiteral(u"سوفت 'قديم'.bin") << QStringLiteral(u"سوفت HF.bin");
    QTest::newRow("Latin accents, Chinese")
        << QStringLiteral(u"Gerät 固件.bin") << QStringLiteral(u"Kopie ü 副本.bin");
    QTest::newRow("outside the Basic Multilingual Plane")
        << QStringLiteral(u"📦 صورة.bin") << QStringLiteral(u"𝔥𝔣 📦.bin");
}

// From the open dialog through the check and the save dialog to the copy on disk.
void editor_test::names_beyond_ascii() {
    QFETCH(QString, source_name);
    QFETCH(QString, copy_name);

    QTemporaryDir folder;
    // The folder gets the unusual name too, so the whole path is tested and not only its last
    // part.
    QVERIFY(QDir(folder.path()).mkdir(source_name + QStringLiteral(" folder")));
    const QString source = folder.filePath(source_name + QStringLiteral(" folder/") + source_name);
    const QString target = folder.filePath(copy_name);
    const QByteArray content = image_bytes(offset + 8, tv);
    QVERIFY(write_file(source, content));

    choose(source);
    click("check_button");
    QString preset;
    driver->on_next<QFileDialog>([&](QFileDialog *dialog) {
        preset = preset_name(dialog);
        enter_path(dialog, target);
        static_cast<QDialog *>(dialog)->accept();
    });
    click("convert_hf_button");

    QCOMPARE(find<QLabel>("file_label")->text(), source_name);
    // chopped(4) takes off ".bin", so the preset has to begin with the untouched base name
    // followed by "_HF_". The time after that is covered by another test.
    QVERIFY2(preset.startsWith(source_name.chopped(4) + QStringLiteral("_HF_")),
             qPrintable(preset));
    QCOMPARE(log(), QStringLiteral(u"تم اختيار الملف: ") + source_name +
                        QStringLiteral(u"\nحجم الملف: 106504 بايت\n"
                                       u"التوقع الحالي: 1352FF0000000000 - نوع TV\n") +
                        converted_to_hf(copy_name, target, QStringLiteral("1352FF0000000000")));
    QCOMPARE(read_file(target), converted_bytes(content, hf));
    QCOMPARE(read_file(source), content);
}

void editor_test::converting_onto_the_source() {
    const QString source = dir.filePath(QStringLiteral("self.bin"));
    const QByteArray content = image_bytes(offset + 8, tv);
    QVERIFY(write_file(source, content));
    choose(source);
    const QString chosen = log();

    // The dialog asks before replacing an existing file; agreeing leads to the error box.
    driver->on_next<QFileDialog>([&](QFileDialog *dialog) {
        // The handlers are nested in the order of the dialogs. accept() brings up the question
        // while this handler is still running, and the Yes in turn leads to the error box, so each
        // answer is registered just before the step that needs it.
        driver->on_next<QMessageBox>([&](QMessageBox *confirm) {
            dialogs.append({QStringLiteral("confirm"), confirm->windowTitle(), confirm->text()});
            expect_box();
            confirm->button(QMessageBox::Yes)->click();
        });
        enter_path(dialog, source);
        static_cast<QDialog *>(dialog)->accept();
    });
    click("convert_hf_button");

    // Open dialog, the question about replacing, error box. The save dialog itself is not recorded
    // here.
    QCOMPARE(dialogs.size(), 3);
    QCOMPARE(dialogs[1].kind, QStringLiteral("confirm"));
    QCOMPARE(dialogs[2].title, error_title);
    QVERIFY2(dialogs[2].text.startsWith(convert_error), qPrintable(dialogs[2].text));
    QCOMPARE(dialogs[2].text,
             convert_error + failure_words::sentence(failure_words::is_the_image.arg(
                                 u'\u2068' + QDir::toNativeSeparators(source) + u'\u2069')));
    QCOMPARE(log(), chosen);
    // Agreeing to replace the file must not cost the user the image: it is refused before a byte
    // of it changes.
    QCOMPARE(read_file(source), content);
}

// Where a change to a label's text shows: the leftmost column that differs between the two
// renderings, the text drawn from the label's left edge.
int first_change(const QString &before, const QString &after) {
    // Draws the text in a label of its own, off the screen, so the result depends on the text
    // alone and not on the layout of a message box.
    const auto render = [](const QString &text) {
        QLabel label(text);
        // AlignLeft by itself is mirrored when the layout runs from right to left, as it does
        // under Qt's Arabic translation. AlignAbsolute keeps it at the real left edge, so columns
        // in two renderings can be compared.
        label.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
        // 100 spare pixels to the right, so a changed letter that is a little wider still fits and
        // does not shift the text.
        label.resize(label.sizeHint().width() + 100, label.sizeHint().height());
        return label.grab().toImage();
    };
    const QImage a = render(before), b = render(after);
    // The columns are the outer loop, so the first differing pixel found lies in the leftmost
    // differing column. Only the width common to both images is searched.
    for (int x = 0; x < std::min(a.width(), b.width()); ++x)
        for (int y = 0; y < std::min(a.height(), b.height()); ++y)
            if (a.pixel(x, y) != b.pixel(x, y))
                return x;
    // No difference in sight. The callers check for a value of at least 0, or a replacement that
    // matched nothing would count as a position left of everything.
    return -1;
}

// The program's own question about a name it completed: the name stands isolated, so that it reads
// in its own direction, that of its first letter, and its extension is drawn at the end it reads
// to, not pulled apart from it by the Arabic sentence around it.
void editor_test::replace_question_reads_in_order_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("first_word");
    QTest::addColumn<QString>("first_word_changed");
    QTest::addColumn<bool>("left_to_right");

    // The changed word differs in its first letter only, which places that letter in the drawing.
    // In a name that reads from right to left the extension must then lie further left than it.
    QTest::newRow("Arabic first") << QStringLiteral(u"سوفت 2 (1)") << QStringLiteral(u"سوفت")
                                  << QStringLiteral(u"صوفت") << false;
    // Here H becomes K, again at the start of the name. The Latin letter comes first, so the name
    // runs from left to right and its extension has to be on the right, although Arabic stands
    // inside.
    QTest::newRow("Latin first, Arabic inside")
        << QStringLiteral(u"HF سوفت 2 (1)") << QStringLiteral("HF") << QStringLiteral("KF") << true;
}

void editor_test::replace_question_reads_in_order() {
    QFETCH(QString, typed);
    QFETCH(QString, first_word);
    QFETCH(QString, first_word_changed);
    QFETCH(bool, left_to_right);

    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("image.bin"));
    QVERIFY(write_file(source, image_bytes(offset + 8, tv)));
    const QString name = typed + QStringLiteral(".bin");
    const QByteArray old_content = image_bytes(offset + 8, QByteArray("old copy"));
    // A file already under the completed name is what makes the program ask at all.
    QVERIFY(write_file(folder.filePath(name), old_content));
    choose(source);
    const QString chosen = log();

    save_as(folder.filePath(typed));
    QString question;
    driver->on_next<QMessageBox>([&](QMessageBox *box) {
        question = box->text();
        box->button(QMessageBox::No)->click();
    });
    click("convert_hf_button");

    // Changes one spot in a copy of the question and returns the column where the drawing changes,
    // which is where that spot is drawn.
    const auto changed = [&](const QString &from, const QString &to) {
        QString other = question;
        return first_change(question, other.replace(from, to));
    };
    // Only the last letter changes, n to m, so the column found belongs to the end of the
    // extension.
    const int extension = changed(QStringLiteral(".bin"), QStringLiteral(".bim"));
    const int first_letter = changed(first_word, first_word_changed);
    QVERIFY2(extension >= 0 && first_letter >= 0, "a change to the name did not show");
    QVERIFY2(left_to_right ? extension > first_letter : extension < first_letter,
             qPrintable(QStringLiteral("the name's extension is drawn at x=%1, its first letter at "
                                       "x=%2: %3")
                            .arg(extension)
                            .arg(first_letter)
                            .arg(question)));
    QCOMPARE(question, QStringLiteral(u"الملف \u2068") + name +
                           QStringLiteral(u"\u2069 موجود بالفعل. هل تريد استبداله؟"));
    QCOMPARE(log(), chosen);
    // The answer was No, so the file that was there keeps its content.
    QCOMPARE(read_file(folder.filePath(name)), old_content);
}

// Each sentence a conversion's failure gives: the step names the copy where it acted on the copy,
// one clause says what the chosen name holds now, and advice ends it where there is some. `S` is
// the image, `D` the name chosen in the save dialog.
void editor_test::failure_sentences_data() {
    using file_layer::destination_state;
    using file_layer::operation;
    using file_layer::reason;
    using namespace failure_words;
    // The enums go through the table as plain int, which needs no registration with Qt's type
    // system, and are cast back in failure_sentences().
    QTest::addColumn<int>("what");
    QTest::addColumn<int>("why");
    QTest::addColumn<bool>(
        "on_destination"); // the failure's file is the chosen name, not the image
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("existed");
    QTest::addColumn<QString>("sentence");

    // Does the casts in one place, so each row below can name the enum values themselves.
    const auto row = [](const char *name, operation what, reason why, bool on_destination, int code,
                        destination_state state, bool existed, const QString &sentence) {
        QTest::newRow(name) << int(what) << int(why) << on_destination << code << int(state)
                            << existed << sentence;
    };
    const auto as_before = destination_state::as_before;
    const auto unconfirmed = destination_state::copy_unconfirmed;
    const QString image = isolated_path(sentence_image), chosen = isolated_path(sentence_chosen);
    // The failure's numbers, 4096 and 8192, left to right.
    const QString at = QStringLiteral(u"\u20664096\u2069"),
                  of = QStringLiteral(u"\u20668192\u2069");
    // 4096 is 0x1000. The whole of it stands between U+2066 and U+2069, a left-to-right isolate,
    // so the brackets stay on the right side of the number inside an Arabic sentence.
    const QString first_byte = QStringLiteral(u"\u20664096 (0x1000)\u2069");
    row("the image changed, onto a file", operation::copy, reason::source_changed, false, 0,
        as_before, true,
        sentence(image_changed.arg(image), nothing_changed_in.arg(chosen), wait_for_the_writer));
    // This row and the next differ only in whether a file stood under the name before. That alone
    // turns "nothing changed in it" into "no file was made".
    row("the medium differs, onto a file", operation::read_back, reason::medium_differs, true, 0,
        as_before, true,
        sentence(read_back_differs.arg(the_copy, first_byte), nothing_changed_in.arg(chosen),
                 try_another_medium));
    row("the medium differs, a new name", operation::read_back, reason::medium_differs, true, 0,
        as_before, false,
        sentence(read_back_differs.arg(the_copy, first_byte), no_file_made_as.arg(chosen),
                 try_another_medium));
    // A failure on the image's side names the image, with the two numbers as how far the copy got
    // out of how much: 4096 of 8192. There is no advice, so the sentence ends with the state.
    row("the image ended early, a new name", operation::copy, reason::copy_ended_early, false, 0,
        as_before, false,
        sentence(because(could_not_copy.arg(the_file.arg(image)), copy_ended.arg(at, of)),
                 no_file_made_as.arg(chosen)));
    // The one row without a clause about the chosen name: that the name is the image already says
    // why nothing was done.
    row("the destination is the image", operation::write, reason::same_as_source, true, 0,
        as_before, true, sentence(is_the_image.arg(chosen)));
    row("another user's link", operation::follow_link, reason::another_users_link, true, 0,
        as_before, true,
        sentence(another_users_link.arg(chosen), nothing_changed_in.arg(chosen), save_elsewhere));
    // The failure comes at the replacing step, so the sentence may not promise that the old file
    // is intact. It says that the copy is unconfirmed and ends with the advice to check it.
    row("another file under the name", operation::replace, reason::other_file_in_place, true, 0,
        unconfirmed, true,
        sentence(another_file_in_place.arg(chosen), copy_unconfirmed.arg(chosen), check_the_copy));
#ifndef _WIN32
    // The system's description of these codes is the program's own Arabic on Linux only.
    row("writing the copy, onto a file", operation::write, reason::system, true, ENOSPC, as_before,
        true,
        sentence(because(could_not_write_in.arg(the_copy), no_space),
                 nothing_changed_in.arg(chosen)));
    row("writing the copy, a new name", operation::write, reason::system, true, ENOSPC, as_before,
        false,
        sentence(because(could_not_write_in.arg(the_copy), no_space), no_file_made_as.arg(chosen)));
    // Where operation::copy names the image, copy_to is the same step failing on the copy's side,
    // and its phrase takes no file at all.
    row("copying into the copy", operation::copy_to, reason::system, true, ENOSPC, as_before, true,
        sentence(because(could_not_write_the_copy, no_space), nothing_changed_in.arg(chosen)));
    row("the copy's dates", operation::set_times, reason::system, true, EIO, as_before, true,
        sentence(because(could_not_set_times.arg(the_copy), io_error),
                 nothing_changed_in.arg(chosen)));
    row("syncing the copy", operation::sync, reason::system, true, EIO, as_before, true,
        sentence(because(could_not_sync.arg(the_copy), io_error), nothing_changed_in.arg(chosen)));
    row("opening the image", operation::open, reason::system, false, ENOENT, as_before, true,
        sentence(because(could_not_open.arg(the_file.arg(image)), not_found),
                 nothing_changed_in.arg(chosen)));
    // The failure's file is the chosen name, yet the sentence names that file and not the copy:
    // reading its attributes concerns what already stands there.
    row("the chosen name's attributes", operation::read_attributes, reason::system, true, EACCES,
        as_before, true,
        sentence(because(could_not_read_attributes.arg(the_file.arg(chosen)), permission_denied),
                 nothing_changed_in.arg(chosen)));
    row("the folder's sync after the rename", operation::sync_folder, reason::system, true, EIO,
        unconfirmed, true,
        sentence(because(could_not_sync_the_folder_of.arg(chosen), io_error),
                 copy_unconfirmed.arg(chosen), check_the_copy));
    // As the Windows commit reports it: after the rename, so not confirmed either.
    row("the copy in place, still hidden", operation::unhide, reason::system, true, EACCES,
        unconfirmed, true,
        sentence(because(could_not_unhide.arg(the_copy), permission_denied),
                 still_hidden.arg(chosen), unhide_it));
    // The state is the same as in the next row, and `existed` decides the meaning: a file that was
    // there may be gone, while under a new name it is another file that has appeared.
    row("a replacement half done", operation::replace, reason::system, true, EACCES,
        destination_state::previous_may_be_lost, true,
        sentence(because(could_not_save_as.arg(chosen), permission_denied), replaced_may_be_gone,
                 check_the_folder));
    row("another file appeared under a new name", operation::replace, reason::system, true, EACCES,
        destination_state::previous_may_be_lost, false,
        sentence(because(could_not_save_as.arg(chosen), permission_denied),
                 another_file_as.arg(chosen), check_the_folder));
#endif
}

void editor_test::failure_sentences() {
    QFETCH(int, what);
    QFETCH(int, why);
    QFETCH(bool, on_destination);
    QFETCH(int, code);
    QFETCH(int, state);
    QFETCH(bool, existed);
    QFETCH(QString, sentence);

    // The fields go by position: step, file, reason, system code, the two numbers, state. 4096 and
    // 8192 are set for every row, so a sentence that should not mention numbers is also shown to
    // leave them out.
    file_layer::error failed{static_cast<file_layer::operation>(what),
                             to_path(on_destination ? sentence_chosen : sentence_image),
                             static_cast<file_layer::reason>(why),
                             file_layer::system_code(code),
                             4096,
                             8192,
                             static_cast<file_layer::destination_state>(state)};
    failed.destination_existed = existed;
    // The chosen name is passed separately because the failure's own file may be the image, while
    // the second clause is about the chosen name in either case.
    QCOMPARE(failure_text(failed, to_path(sentence_chosen)), sentence);
}

// The path in an Arabic box reads left to right as drawn: its first character left of its last.
// Without isolation, a path's leading "/" is drawn at its right end, by the sentence's direction.
void editor_test::failure_text_reads_in_order_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("first_changed");
    QTest::addColumn<QString>("last_changed");
    // Each variant changes one character at one end, "/" to "-" at the start and n to m at the
    // end, so the column where the drawing changes gives the place of that end.
    QTest::newRow("POSIX path") << QStringLiteral("/media/stick/new.bin")
                                << QStringLiteral("-media/stick/new.bin")
                                << QStringLiteral("/media/stick/new.bim");
    QTest::newRow("Arabic folder")
        << QStringLiteral(u"/media/صور/new.bin") << QStringLiteral(u"-media/صور/new.bin")
        << QStringLiteral(u"/media/صور/new.bim");
}

void editor_test::failure_text_reads_in_order() {
    QFETCH(QString, path);
    QFETCH(QString, first_changed);
    QFETCH(QString, last_changed);
    // The full message with its Arabic prefix, as the box would show it: the sentence's direction
    // is what could move the slash, so the path alone would prove nothing.
    const auto box = [](const QString &file) {
        return convert_error + failure_text({file_layer::operation::read_back,
                                             to_path(file),
                                             file_layer::reason::medium_differs,
                                             {},
                                             4096},
                                            to_path(file));
    };
    const int first = first_change(box(path), box(first_changed));
    const int last = first_change(box(path), box(last_changed));
    QVERIFY2(first >= 0 && last >= 0, "a change to the path did not show");
    // Both rows expect left to right, the Arabic folder too, since the first strong letter in each
    // path is the Latin m of "media".
    QVERIFY2(first < last, qPrintable(QStringLiteral("the path's first character is drawn at x=%1, "
                                                     "right of its last at x=%2: %3")
                                          .arg(first)
                                          .arg(last)
                                          .arg(box(path))));
}

void editor_test::conversion_failure_boxes_data() {
#ifdef Q_OS_LINUX
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("named");    // a named temporary file, as on FAT, exFAT and NTFS
    QTest::addColumn<int>("error");     // 0: the read returns one byte inverted; -1: the temporary
                                        // file is removed then, by someone else
    QTest::addColumn<QString>("words"); // after the prefix; %1 the chosen name, %2 its folder
    QTest::addColumn<bool>("kept");     // whether the converted copy stands under the name

    using namespace failure_words;
    // Placeholders are passed through the phrases and come out inside the finished sentence. The
    // folder of each row is made only when the test runs, so the real paths are filled in there.
    const QString name = QStringLiteral("%1"), folder = QStringLiteral("%2");
    QTest::newRow("writing the signature")
        << "writing the signature" << false << ENOSPC
        << sentence(because(could_not_write_in.arg(the_copy), no_space), no_file_made_as.arg(name))
        << false;
    QTest::newRow("syncing the copy's data")
        << "syncing the copy's data" << false << EIO
        << sentence(because(could_not_sync.arg(the_copy), io_error), no_file_made_as.arg(name))
        << false;
    // The byte turned over in the read is at 4096, hence 0x1000 in the words. The write itself
    // succeeded, so only reading the copy back can find this.
    QTest::newRow("the medium gives back another byte")
        << "reading the copy back" << false << 0
        << sentence(read_back_differs.arg(the_copy, QStringLiteral(u"\u20664096 (0x1000)\u2069")),
                    no_file_made_as.arg(name), try_another_medium)
        << false;
    // Once the copy stands under its name, a failure must not read as if nothing had happened,
    // nor as a success.
    QTest::newRow("syncing the folder")
        << "syncing the folder" << false << EIO
        << sentence(because(could_not_sync_the_folder_of.arg(name), io_error),
                    copy_unconfirmed.arg(name), check_the_copy)
        << true;
    // The named file removed by someone else the moment it is made (no sweep takes a file that
    // young): opening it a second time, for its lock, finds it gone.
    QTest::newRow("the named file removed as it is made")
        << "telling the guardian the name" << true << -1
        << sentence(because(could_not_create_a_file_in.arg(folder), not_found),
                    no_file_made_as.arg(name))
        << false;
#endif
}

// A failure at a chosen step of a real conversion into a new name, through the window: the box's
// words, and what the folder holds.
void editor_test::conversion_failure_boxes() {
#ifndef Q_OS_LINUX
    QSKIP("the steps are made to fail through GNU ld's --wrap, which reaches Linux's calls only");
#else
    QFETCH(QString, step);
    QFETCH(bool, named);
    QFETCH(int, error);
    QFETCH(QString, words);
    QFETCH(bool, kept);

    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("image.bin"));
    // 8192 bytes from the offset, so the image reaches well beyond position 4096, where one of the
    // rows inverts a byte.
    const QByteArray content = image_bytes(offset + 8192, tv);
    QVERIFY(write_file(source, content));
    choose(source);
    const QString chosen = log();
    const QString target = folder.filePath(QStringLiteral(u"نسخة.bin"));

    // Both answers are registered in the order in which they will be needed: the save dialog
    // first, then the error box.
    save_as(target);
    expect_box();
    using namespace system_calls;
    // Turns the step's name into the call that performs it in a conversion to a new name. The
    // sequence differs between unnamed and named temporary files, so `named` must select the same
    // one that the program is made to take below.
    const call_ref at =
        conversion_steps::at({.unnamed = !named, .existing = false}, step.toStdString());
    // An empty call means that no step has this name. Found here, it is told apart from a step
    // that exists but is not reached.
    QVERIFY2(!at.call.empty(), qPrintable(step));
    // Plays the other party that removes the temporary file. The name begins with a dot, so it is
    // listed only with QDir::Hidden.
    const auto sweep = [&folder] {
        for (const QString &name :
             QDir(folder.path())
                 .entryList({QStringLiteral(".tvhf-converter-*")}, QDir::Files | QDir::Hidden))
            QFile::remove(folder.filePath(name));
    };
    // The error column selects the fault: 0 inverts a byte of the data read, -1 runs the removal
    // at that moment, and any other value is the error code with which the call fails.
    armed = {error == 0    ? invert_byte(at, 4096)
             : error == -1 ? meanwhile(at, sweep)
                           : fail(at, error)};
    no_unnamed_files = named;
    click("convert_hf_button");
    // This switch and `armed` are global, so both are put back before the first check that could
    // leave the function; otherwise the fault would reach into the next row.
    no_unnamed_files = false;
    // Copied before the list is emptied. Without it, a step that the conversion no longer takes
    // would only show as a missing error box.
    const bool fired = armed.back().fired;
    armed = {};

    QVERIFY2(fired, qPrintable(QStringLiteral("the step was never reached: ") + step));
    QCOMPARE(dialogs.size(), 2);
    QCOMPARE(dialogs[1].title, error_title);
    // arg() fills the lowest placeholder first, so %1 is the chosen name and the second call, made
    // only where a %2 is left, puts in the folder.
    QString expected_words = words.arg(u'\u2068' + target + u'\u2069');
    if (expected_words.contains(QLatin1String("%2")))
        expected_words = expected_words.arg(u'\u2068' + folder.path() + u'\u2069');
    QCOMPARE(dialogs[1].text, convert_error + expected_words);
    QCOMPARE(log(), chosen);
    QStringList expected_entries{QStringLiteral("image.bin")};
    // A failure after the copy got its name leaves the copy there, complete. In the other rows the
    // folder must hold the image alone, with no temporary file left.
    if (kept) {
        QCOMPARE(read_file(target), converted_bytes(content, hf));
        expected_entries.append(QStringLiteral(u"نسخة.bin"));
    }
    QCOMPARE(entries(folder.path()), expected_entries);
#endif
}

void editor_test::read_back_only_through_the_cache_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("already");

    // The image is TV, so the same file takes both ways through the program: the HF button
    // converts it and the TV button copies it as it is.
    QTest::newRow("converted") << "convert_hf_button" << false;
    QTest::newRow("already of the type") << "convert_tv_button" << true;
}

// Where the copy can be read back only through the system's cache, the conversion completes and
// the log says so inside its own lines, before the closing rule. Linux: the descriptor refuses
// O_DIRECT (as tmpfs before 6.6 does); Windows: a redirector that refuses the handle without
// buffering, through the file layer's fault plan.
void editor_test::read_back_only_through_the_cache() {
    QFETCH(QString, button);
    QFETCH(bool, already);

    const QString source = dir.filePath(QStringLiteral("image.bin"));
    const QByteArray content = image_bytes(offset + 4096, tv);
    QVERIFY(write_file(source, content));
    choose(source);
    const QString chosen = log();
    const QString copy_name = QStringLiteral("copy.bin");
    const QString target = dir.filePath(copy_name);
    // The folder is shared and the row before has left its copy under this name. Without the
    // removal the dialog would ask about replacing it, and the steps would be those of an existing
    // destination, not of a new one.
    QFile::remove(target);

    save_as(target);
#ifdef Q_OS_WIN
    file_layer::windows_faults::plan plan;
    plan.refuse_unbuffered = true;
    // Stays alive until the end of the test, so the plan covers the click that follows.
    const faults_in_force faults(plan);
    click(qPrintable(button));
#elif defined(Q_OS_LINUX)
    using namespace system_calls;
    // The error given is EINVAL, with which Linux refuses O_DIRECT where the file system does not
    // support it.
    armed = {
        fail(conversion_steps::at({.unnamed = true, .existing = false}, "reading past the cache"),
             EINVAL)};
    click(qPrintable(button));
    const bool refused = armed.back().fired;
    armed = {};
    // The note in the log would not be explained by the refusal if the call had not been reached,
    // so this comes before the log is compared.
    QVERIFY2(refused, "the copy was never read past the cache");
#else
    QSKIP("the read past the cache is refused through Linux's wrappers or Windows' fault plan");
#endif

    if (already) {
        // There is no closing rule in this case, so the note simply follows the one sentence as a
        // line of its own.
        QCOMPARE(log(), chosen + QStringLiteral(u"الملف بالفعل من نوع TV، لا حاجة للتحويل\n") +
                            cache_only_note + QLatin1Char('\n'));
        QCOMPARE(read_file(target), content);
    } else {
        QCOMPARE(log(),
                 chosen + converted_to_hf(copy_name, target, QStringLiteral("1352FF0000000000"),
                                          cache_only_note));
        // Being unable to read past the cache is no failure: the copy is complete, and no error
        // box was expected or answered.
        QCOMPARE(read_file(target), converted_bytes(content, hf));
    }
}

// Error 317 has only a template with inserts ("message number 0x%1"): the box gives the code in
// Arabic words, not the template and not an English "error 317".
void editor_test::system_code_without_words() {
#ifndef Q_OS_WIN
    QSKIP("strerror() has words for every code; FormatMessageW has none for some");
#else
    // The number stands in a left-to-right isolate, as the other numbers in Arabic sentences do.
    QCOMPARE(system_error_text(file_layer::system_code(317)),
             QStringLiteral(u"رمز الخطأ \u2066317\u2069"));
#endif
}

int main(int argc, char *argv[]) {
    // Widget dialogs on every desktop, so the test can reach into them.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    // The application must exist before the first widget. Declared before the test object, it is
    // also destroyed after it.
    QApplication app(argc, argv);
    editor_test test;
    // The result is the number of failed tests, so the process ends with 0 only when none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "editor_test.moc"
