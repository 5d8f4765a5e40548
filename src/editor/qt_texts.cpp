#include "qt_texts.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QTranslator>

bool use_arabic_qt_texts() {
    // Owned by the application, which uninstalls it when it is destroyed.
    auto *translator = new QTranslator(QCoreApplication::instance());
    const QString name = QStringLiteral("qtbase_ar");
    const bool loaded = translator->load(name, QCoreApplication::applicationDirPath() +
                                                   QStringLiteral("/translations")) ||
                        translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (!loaded || !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    // The window is drawn left to right, TV before HF; set explicitly, so that the translation's
    // own direction does not mirror it.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    return true;
}
