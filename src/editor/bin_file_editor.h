#pragma once

#include "signature.h"

#include <QObject>
#include <QString>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QWidget;

/// The program's window: builds the controls on `root`, keeps the chosen file and the results
/// log, and turns each button into a call of the signature core.
class BinFileEditor : public QObject {
    Q_OBJECT

public:
    /// `root` is the top-level window; it must outlive the editor.
    explicit BinFileEditor(QWidget *root);

    void select_file();
    void check_signature();
    void convert_signature(const signature::signature_type &target);
    void log_result(const QString &message);
    void clear_log();

private:
    void setup_ui();
    void show_error(const QString &message);
    void log_if_unverified(const signature::conversion &converted);
    /// True when nothing is at `path`, or the user agreed to replace what is there.
    bool may_replace(const QString &path);

    QWidget *root;
    std::optional<QString> file_path;
    QLabel *file_label = nullptr;
    QPlainTextEdit *result_text = nullptr;
};
