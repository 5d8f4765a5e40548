#include "bin_file_editor.h"

#include "failure_text.h"

#include <QApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>
#include <filesystem>
#include <new>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Through UTF-16, which names Arabic paths correctly on every platform; the 8-bit form does not
// on Windows, where it is read in the ANSI code page.
fs::path to_path(const QString &text) {
    return fs::path(text.toStdU16String());
}
QString from_path(const fs::path &path) {
    return QString::fromStdU16String(path.u16string());
}

QString from_utf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The file work of a command runs under one guard, so that nothing it throws (a path that does
// not convert, memory) escapes into the event loop. Returns the words for what failed, or
// nothing.
template <class Work> std::optional<QString> guarded(Work &&work) {
    try {
        return work();
    } catch (const std::bad_alloc &) {
        return QStringLiteral(u"لا تتوفر ذاكرة كافية");
    } catch (const std::exception &error) {
        return unexpected_failure_text(from_utf8(error.what()));
    }
}

// Asks for room for 12 lines of 80 average characters, the log's natural size; the layout may
// still give it less when the window is small.
//
// Tab types a tab, as the user may type anything here; Ctrl+Tab and Ctrl+Shift+Tab leave the log
// for the next and previous control, so that a keyboard user is not held in it.
class log_view : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        const int frame = 2 * frameWidth();
        const QMargins margins = contentsMargins();
        const int text_margin = 2 * static_cast<int>(document()->documentMargin());
        return {80 * metrics.averageCharWidth() + text_margin + frame + margins.left() +
                    margins.right() + verticalScrollBar()->sizeHint().width(),
                12 * metrics.lineSpacing() + text_margin + frame + margins.top() +
                    margins.bottom()};
    }

protected:
    void keyPressEvent(QKeyEvent *event) override {
        const bool tab = event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab;
        if (!tab || !event->modifiers().testFlag(Qt::ControlModifier)) {
            QPlainTextEdit::keyPressEvent(event);
            return;
        }
        const bool backwards =
            event->key() == Qt::Key_Backtab || event->modifiers().testFlag(Qt::ShiftModifier);
        // QPlainTextEdit's own override refuses to move while the text is editable.
        QWidget::focusNextPrevChild(!backwards);
    }
};

const QString save_title = QStringLiteral(u"احفظ الملف الجديد");

QPushButton *add_centred_button(QBoxLayout *layout, const QString &text, const QString &name) {
    auto *button = new QPushButton(text);
    button->setObjectName(name);
    layout->addWidget(button, 0, Qt::AlignHCenter);
    return button;
}

QGroupBox *add_frame(QBoxLayout *layout, const QString &title, const QString &name) {
    auto *frame = new QGroupBox(title);
    frame->setObjectName(name);
    layout->addWidget(frame);
    return frame;
}

} // namespace

BinFileEditor::BinFileEditor(QWidget *root)
    : QObject(root)
    , root(root) {
    root->setWindowTitle(QStringLiteral(u"تحويل السوفت من تى فى الى اتش فى"));
    root->resize(700, 500);
    setup_ui();
}

// Spacing follows the packing margins: a frame's inner margin is 10 and each child keeps its own
// outer margins, so neighbours stand apart by the sum of theirs.
void BinFileEditor::setup_ui() {
    auto *window_layout = new QVBoxLayout(root);
    window_layout->setContentsMargins(10, 5, 10, 5);
    window_layout->setSpacing(10);

    auto *file_frame =
        add_frame(window_layout, QStringLiteral(u"تحكم الملف"), QStringLiteral(u"file_frame"));
    auto *file_layout = new QVBoxLayout(file_frame);
    file_layout->setContentsMargins(10, 15, 10, 15);
    file_layout->setSpacing(10);
    auto *select_button = add_centred_button(file_layout, QStringLiteral(u"اختر ملف bin"),
                                             QStringLiteral(u"select_button"));
    file_label = new QLabel(QStringLiteral(u"لم يتم اختيار ملف"));
    file_label->setObjectName(QStringLiteral(u"file_label"));
    file_layout->addWidget(file_label, 0, Qt::AlignHCenter);

    auto *operation_frame =
        add_frame(window_layout, QStringLiteral(u"العمليات"), QStringLiteral(u"operation_frame"));
    auto *operation_layout = new QVBoxLayout(operation_frame);
    operation_layout->setContentsMargins(10, 15, 10, 20);
    operation_layout->setSpacing(15);
    auto *check_button = add_centred_button(operation_layout, QStringLiteral(u"فحص التوقع الحالي"),
                                            QStringLiteral(u"check_button"));
    auto *convert_frame = new QFrame;
    convert_frame->setObjectName(QStringLiteral(u"convert_frame"));
    operation_layout->addWidget(convert_frame, 0, Qt::AlignHCenter);
    auto *convert_layout = new QHBoxLayout(convert_frame);
    convert_layout->setContentsMargins(5, 0, 5, 0);
    convert_layout->setSpacing(10);
    auto *tv_button = new QPushButton(QStringLiteral(u"تحويل إلى TV عام"));
    tv_button->setObjectName(QStringLiteral(u"convert_tv_button"));
    convert_layout->addWidget(tv_button);
    auto *hf_button = new QPushButton(QStringLiteral(u"تحويل إلى HF"));
    hf_button->setObjectName(QStringLiteral(u"convert_hf_button"));
    convert_layout->addWidget(hf_button);

    auto *result_frame =
        add_frame(window_layout, QStringLiteral(u"النتائج"), QStringLiteral(u"result_frame"));
    window_layout->setStretchFactor(result_frame, 1);
    auto *result_layout = new QHBoxLayout(result_frame);
    result_layout->setContentsMargins(10, 10, 10, 10);
    result_text = new log_view;
    result_text->setObjectName(QStringLiteral(u"result_text"));
    result_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    result_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    result_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    result_text->setWordWrapMode(QTextOption::WrapAnywhere);
    result_layout->addWidget(result_text);

    auto *clear_button = add_centred_button(window_layout, QStringLiteral(u"مسح السجل"),
                                            QStringLiteral(u"clear_button"));

    connect(select_button, &QPushButton::clicked, this, &BinFileEditor::select_file);
    connect(check_button, &QPushButton::clicked, this, &BinFileEditor::check_signature);
    connect(tv_button, &QPushButton::clicked, this,
            [this] { convert_signature(signature::tv_type); });
    connect(hf_button, &QPushButton::clicked, this,
            [this] { convert_signature(signature::hf_type); });
    connect(clear_button, &QPushButton::clicked, this, &BinFileEditor::clear_log);
}

void BinFileEditor::log_result(const QString &message) {
    QTextCursor end(result_text->document());
    end.movePosition(QTextCursor::End);
    end.insertText(message + u'\n');
    // Follow the end even when the user had scrolled up.
    QScrollBar *bar = result_text->verticalScrollBar();
    bar->setValue(bar->maximum());
    // Paint the line now, but hold back clicks so that no handler starts inside another.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void BinFileEditor::clear_log() {
    result_text->clear();
}

// A medium read back only through the system's cache proved nothing about what it stores: said
// inside the conversion's own lines, with the step that still checks it.
void BinFileEditor::log_if_unverified(const signature::conversion &converted) {
    if (!converted.checked_on_medium)
        log_result(QStringLiteral(
            u"تنبيه: قُرئت النسخة من ذاكرة النظام المؤقتة لا من وسيط التخزين؛ أخرِجه بأمان قبل "
            u"نزعه، ثم أعد توصيله واختر النسخة وافحص توقيعها"));
}

void BinFileEditor::show_error(const QString &message) {
    QMessageBox::critical(root, QStringLiteral(u"خطأ"), message);
}

void BinFileEditor::select_file() {
    // "*", not "*.*": outside Windows' own dialog, "*.*" matches only names with a dot, and an
    // image saved as "firmware" would show under neither filter.
    const QString path =
        QFileDialog::getOpenFileName(root, QStringLiteral(u"اختر ملف bin"), QString(),
                                     QStringLiteral(u"BIN files (*.bin);;All files (*)"));
    if (path.isEmpty())
        return;
    file_path = path;
    const QString base_name = QFileInfo(path).fileName();
    file_label->setText(base_name);
    log_result(QStringLiteral(u"تم اختيار الملف: ") + base_name);

    // A size that cannot be read leaves the name line alone, without a message.
    std::error_code error;
    std::uintmax_t size = 0;
    try {
        size = fs::file_size(to_path(path), error);
    } catch (const std::exception &) {
        return;
    }
    if (error)
        return;
    log_result(QStringLiteral(u"حجم الملف: ") + QString::number(size) + QStringLiteral(u" بايت"));
}

void BinFileEditor::check_signature() {
    if (!file_path) {
        show_error(QStringLiteral(u"يرجى اختيار ملف أولاً"));
        return;
    }
    const auto error = guarded([this]() -> std::optional<QString> {
        const auto signature = signature::read_signature(to_path(*file_path));
        if (!signature)
            return failure_text(signature.error());
        const std::string hex_signature = signature::to_hex(signature.value());
        const signature::signature_type *type = signature::type_of(hex_signature);
        const QString suffix = type ? QStringLiteral(u" - نوع ") + from_utf8(type->target_type)
                                    : QStringLiteral(u" - نوع غير معروف");
        log_result(QStringLiteral(u"التوقع الحالي: ") + from_utf8(hex_signature) + suffix);
        return {};
    });
    if (error)
        show_error(QStringLiteral(u"حدث خطأ أثناء قراءة الملف: ") + *error);
}

bool BinFileEditor::may_replace(const QString &path) {
    // A link counts as there even when it leads nowhere: it is a name the user may not want lost.
    std::error_code error;
    if (!fs::exists(fs::symlink_status(to_path(path), error)))
        return true;
    const QString question = QStringLiteral(u"الملف ") + isolated_name(QFileInfo(path).fileName()) +
                             QStringLiteral(u" موجود بالفعل. هل تريد استبداله؟");
    return QMessageBox::question(root, save_title, question, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

void BinFileEditor::convert_signature(const signature::signature_type &target) {
    if (!file_path) {
        show_error(QStringLiteral(u"يرجى اختيار ملف أولاً"));
        return;
    }
    const auto error = guarded([this, &target]() -> std::optional<QString> {
        const fs::path source = to_path(*file_path);
        const QString target_type = from_utf8(target.target_type);
        // Taken before the dialog opens: the name records when the user asked for the copy.
        const QString timestamp =
            QDateTime::currentDateTime().toString(QStringLiteral(u"yyyyMMdd_HHmmss"));
        const QString new_filename = from_path(
            signature::suggested_name(source, target.target_type, timestamp.toStdString()));

        // The dialog gets no default suffix: Qt adds one only after a native dialog (GTK's, the
        // portal's) has returned, and those ask about replacing the name as typed, so "keep"
        // would replace "keep.bin" with no question. The program completes the name itself and
        // asks when the completed name exists; a name typed whole was asked about by the dialog.
        QFileDialog dialog(root, save_title);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilter(QStringLiteral(u"BIN files (*.bin)"));
        dialog.selectFile(new_filename);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return {};
        QString save_path = dialog.selectedFiles().constFirst();
        if (QFileInfo(save_path).suffix().isEmpty()) {
            save_path += QStringLiteral(u".bin");
            if (!may_replace(save_path))
                return {};
        }

        const fs::path destination = to_path(save_path);
        const auto converted = signature::convert_file(source, destination, target);
        if (!converted)
            return failure_text(converted.error(), destination);
        if (converted.value().already_of_type) {
            log_result(QStringLiteral(u"الملف بالفعل من نوع ") + target_type +
                       QStringLiteral(u"، لا حاجة للتحويل"));
            log_if_unverified(converted.value());
            return {};
        }
        // Only now: the copy is complete and in place under its name.
        log_result(QStringLiteral(u"تم إنشاء الملف الجديد: ") + QFileInfo(save_path).fileName());
        log_result(QStringLiteral(u"تم التحويل بنجاح إلى ") + target_type);
        log_result(QStringLiteral(u"التوقع السابق: ") + from_utf8(converted.value().previous_hex));
        log_result(QStringLiteral(u"التوقع الجديد: ") + from_utf8(target.new_signature_hex));
        log_result(QStringLiteral(u"تم الحفظ في: ") + QDir::toNativeSeparators(save_path));
        // Before the rule, which closes the conversion's lines.
        log_if_unverified(converted.value());
        log_result(QString(50, u'-'));
        return {};
    });
    if (error)
        show_error(QStringLiteral(u"حدث خطأ أثناء التحويل: ") + *error);
}
