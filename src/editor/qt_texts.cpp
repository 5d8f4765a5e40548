#include "qt_texts.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <cstdio>

bool use_arabic_qt_texts() {
    // Owned by the application, which uninstalls it when it is destroyed.
    auto *translator = new QTranslator(QCoreApplication::instance());
    const QString name = QStringLiteral("qtbase_ar");
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/translations");
    const QString qt_folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const bool loaded = translator->load(name, beside) || translator->load(name, qt_folder);
    if (!loaded || !QCoreApplication::installTranslator(translator)) {
        delete translator;
        // A program copied by hand without its translations folder: its boxes' buttons read OK,
        // Yes and No with no word anywhere else of why.
        std::fprintf(stderr,
                     "tvhf-converter: Qt's Arabic texts (qtbase_ar.qm) were not found in %s or %s; "
                     "Qt's buttons and dialogs stay in English\n",
                     qUtf8Printable(QDir::toNativeSeparators(beside)),
                     qUtf8Printable(QDir::toNativeSeparators(qt_folder)));
        return false;
    }
    // The window is drawn left to right, TV before HF; set explicitly, so that the translation's
    // own direction does not mirror it.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    return true;
}
